/*
 * Chains the state draws backwards in time: the terminal draws become `next`, and each earlier
 * step turns `next` into `cur` and hands it on. Slice s stands for the same path in every cube, so
 * Sigma is drawn once, with the terminal state, and reused unchanged. Within a step the order is
 * fixed: draw model indices, group them, read the moments of the drawn models, prepare their
 * kernels, then sample.
 */
#include "pass.h"

#include <stdexcept>
#include <utility>

#include "../checks.h"

namespace tessera {

arma::cube backward_step_drawn(const BackwardPassArgs& a, const StepReader& read,
                               const arma::cube& theta_next, const arma::cube& Sigma_draws,
                               SpatialKernels& kernels, const DrawModels& draw,
                               arma::Col<arma::u64>* drawn) {
  // The explicit reference return type matters: a plain `return kernels` would yield a copy, and
  // kernels built in this step would not reach the caller's object.
  return backward_step_drawn(
      a, read, theta_next, Sigma_draws,
      [&kernels](const ModelGroups&) -> SpatialKernels& { return kernels; }, draw, drawn);
}

arma::cube backward_step_drawn(const BackwardPassArgs& a, const StepReader& read,
                               const arma::cube& theta_next, const arma::cube& Sigma_draws,
                               const KernelsFor& kernels_for, const DrawModels& draw,
                               arma::Col<arma::u64>* drawn) {
  const arma::uword p = a.G.n_rows, n = a.D.n_rows;
  const int S = static_cast<int>(theta_next.n_slices);
  // No index is drawn for S = 0, so the draw rule's stream is left alone.
  const arma::Col<arma::u64> idx = S > 0 ? draw(a.weights, S) : arma::Col<arma::u64>();
  if (drawn) *drawn = idx;
  const ModelGroups groups = group_by_model(idx);
  const std::vector<ModelState> states = read(groups.models, false, theta_next.n_cols);
  SpatialKernels& kernels = kernels_for(groups);
  prepare_kernels(kernels, groups.models, a.D, a.n_threads);
  arma::cube out;
  backward_step(out, groups, states, kernels, theta_next, Sigma_draws, a.G, a.models,
                a.n_threads);
  // With no draws there are no groups, so backward_step takes its row count as 0; this restores
  // the p + n rows.
  if (S == 0) out.zeros(p + n, theta_next.n_cols, 0);
  return out;
}

void backward_pass(const BackwardPassArgs& a, arma::uword T, int n_draws,
                   const std::function<StepReader(arma::uword t)>& reader_at,
                   const std::function<std::string(arma::uword t)>& label_at,
                   const DrawModels& draw, const Permute& permute,
                   const std::function<void(arma::uword t, const arma::cube& draws)>& on_step,
                   const InterruptHook& hook, PathModels* paths) {
  const arma::uword p = a.G.n_rows, n = a.D.n_rows, e = p + n;
  const ModelGroups groups = group_by_model(draw(a.weights, n_draws));
  // Needs T >= 1, since T - 1 is unsigned, and at least one draw, since terminal[0] is read next.
  const std::vector<ModelState> terminal = reader_at(T - 1)(groups.models, true, 0);
  const arma::uword q = terminal[0].m.n_cols;
  if (q == 0)
    fail(a.routine, "'" + label_at(T - 1) + "[[" + std::to_string(groups.models[0] + 1) +
                        "]]$m' must have at least one column");
  arma::cube Theta_all, Sigma_all;
  terminal_draws(Theta_all, Sigma_all, terminal, groups.counts, e, q, a.n_threads);
  // One permutation serves both cubes, which keeps each Theta slice with the Sigma it was drawn
  // under.
  const arma::uvec perm = permute(static_cast<arma::uword>(n_draws));
  arma::cube next = permute_slices(Theta_all, perm);
  const arma::cube Sigma = permute_slices(Sigma_all, perm);
  Theta_all.reset();
  Sigma_all.reset();
  if (paths) {
    // The terminal draws come grouped by model, in the order of groups.models.
    arma::uvec sorted(static_cast<arma::uword>(n_draws));
    for (arma::uword g = 0, at = 0; g < groups.models.n_elem; ++g)
      for (arma::uword c = 0; c < groups.counts[g]; ++c) sorted[at++] = groups.models[g];
    paths->models.set_size(T, static_cast<arma::uword>(n_draws));
    // With models {0, 4} and counts {2, 1}, sorted is {0, 0, 4}; perm {2, 0, 1} then gives path 0
    // model 4.
    for (arma::uword s = 0; s < perm.n_elem; ++s) paths->models(T - 1, s) = sorted[perm[s]];
    paths->Sigma = Sigma;
  }

  // Sigma and the kernels with their factors are shared by every step.
  on_step(T - 1, next);
  // Declared outside the loop so that the `ready` flags persist and a kernel built at one step is
  // skipped at later ones.
  SpatialKernels kernels = kernels_of_models(a.models);
  arma::Col<arma::u64> drawn;
  for (arma::uword k = 1; k < T; ++k) {
    // For T = 4, k = 1, 2, 3 visits t = 2, 1, 0; counting k upwards avoids an unsigned t passing
    // below zero.
    const arma::uword t = T - 1 - k;
    poll(hook);
    arma::cube cur = backward_step_drawn(a, reader_at(t), next, Sigma, kernels, draw,
                                         paths ? &drawn : nullptr);
    if (paths)
      for (arma::uword s = 0; s < drawn.n_elem; ++s) paths->models(t, s) = drawn[s];
    // Must come before the move, which gives up the contents of `cur`.
    on_step(t, cur);
    next = std::move(cur);
  }
}

}  // namespace tessera

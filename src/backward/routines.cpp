#include "routines.h"

#include <functional>
#include <string>
#include <vector>

#include "../checks.h"
#include "../filter/model_grid.h"
#include "../numerics/chol.h"
#include "../random/r_stream.h"
#include "../registration/convert.h"
#include "../registration/interrupt.h"
#include "../registration/list_states.h"
#include "../parallel.h"
#include "../store/checks.h"
#include "../store/store_states.h"
#include "backward_core.h"
#include "pass.h"

namespace tessera {

namespace {

const char* const kStep = "weighted_backward_sample_v2";
const char* const kPass = "weighted_backward_sample_T_v2";

// Arguments every routine here shares; they fix p, n and M for everything
// after. rho: the scalar of a seed routine, null where the grid carries it.
void check_common(const char* routine, const arma::mat& G, const double* rho, const arma::mat& D,
                  const ModelSet& models, const arma::vec& weights, int n_threads) {
  check_threads(routine, n_threads);
  check_square(routine, "G", G);
  if (G.n_rows == 0) fail(routine, "'G' must be at least 1 x 1 (one regression coefficient)");
  check_finite(routine, "G", G);
  if (rho) check_finite(routine, "rho", *rho);
  check_square(routine, "D", D);
  if (D.n_rows == 0) fail(routine, "'D' must be at least 1 x 1 (one location)");
  check_finite(routine, "D", D);
  if (models.empty()) fail(routine, "'grid' must have at least one row (one candidate model)");
  check_grid(routine, models);
  if (weights.n_elem != models.size())
    fail(routine, "'weights' must have one entry per grid row (" + std::to_string(models.size()) +
                      "), got " + std::to_string(weights.n_elem));
  check_finite(routine, "weights", weights);
  if (arma::any(weights < 0)) fail(routine, "'weights' must be non-negative");
  if (!(arma::accu(weights) > 0)) fail(routine, "'weights' must have at least one positive entry");
}

// Caller-supplied inverse kernels: only the sampled models' entries are
// read. Sampling needs the kernel itself, so an empty entry (a kernel that
// could not be inverted) cannot serve a sampled model.
void supply_kernel_inverses(const char* routine, SEXP K_inv_list, const arma::uvec& models,
                            arma::uword M, arma::uword n, std::vector<arma::mat>& K_inv) {
  const Rcpp::List l(K_inv_list);
  if (static_cast<arma::uword>(l.size()) != M)
    fail(routine, "'K_inv_list' must be NULL or a list of one inverse kernel per grid row (" +
                      std::to_string(M) + "), got length " + std::to_string(l.size()));
  K_inv.assign(M, arma::mat());
  for (arma::uword r : models) {
    const std::string at = nth("K_inv_list", r);
    arma::mat K = matrix_view(routine, l[r], at);
    if (K.n_rows != n || K.n_cols != n)
      fail(routine, "'" + at + "' must be " + dims(n, n) + " (n x n, the inverse kernel of a " +
                        "sampled model), got " + dims(K.n_rows, K.n_cols));
    check_finite(routine, at, K);
    K_inv[r] = std::move(K);
  }
}

// The arguments of one backward step beside the grid: one model per grid
// row, theta_next e x q x S, at least S column-covariance draws, all finite.
void check_model_count(const char* routine, const Rcpp::List& filtered_results, arma::uword M) {
  if (static_cast<arma::uword>(filtered_results.size()) != M)
    fail(routine, "'filtered_results' must hold one model per grid row (" + std::to_string(M) +
                      "), got " + std::to_string(filtered_results.size()));
}

void check_step_draws(const char* routine, const arma::cube& theta_next,
                      const arma::cube& Sigma_draws, arma::uword e) {
  const arma::uword q = theta_next.n_cols, S = theta_next.n_slices;
  if (theta_next.n_rows < e || q == 0)
    fail(routine, "'theta_next' must be " + dims(e, q) + " x S (p + n rows, at least one " +
                      "column), got " + dims(theta_next.n_rows, q) + " x " + std::to_string(S));
  check_finite(routine, "theta_next", theta_next);
  if (Sigma_draws.n_rows != q || Sigma_draws.n_cols != q || Sigma_draws.n_slices < S)
    fail(routine, "'Sigma_draws' must be " + dims(q, q) + " x S with at least S = " +
                      std::to_string(S) + " slices, got " +
                      dims(Sigma_draws.n_rows, Sigma_draws.n_cols) + " x " +
                      std::to_string(Sigma_draws.n_slices));
  check_finite(routine, "Sigma_draws", Sigma_draws);
}

// The rule of every backward draw: model indices from R's stream.
arma::Col<arma::u64> r_draw(const arma::vec& weights, int count) {
  return sample_index_v2(static_cast<int>(weights.n_elem), count, weights);
}

// One backward step of the single-step routine: the core's step, or with
// caller-supplied inverse kernels, the same with the kernels from them.
arma::cube sample_step(const BackwardPassArgs& a, const StepReader& read,
                       const arma::cube& theta_next, const arma::cube& Sigma_draws,
                       SpatialKernels& kernels, SEXP K_inv_list) {
  if (Rf_isNull(K_inv_list))
    return backward_step_drawn(a, read, theta_next, Sigma_draws, kernels, r_draw);
  // The supplied inverses are checked against the models drawn, so they are
  // taken once the draw is made; `supplied` points into K_inv.
  std::vector<arma::mat> K_inv;
  SpatialKernels supplied;
  return backward_step_drawn(
      a, read, theta_next, Sigma_draws,
      [&](const ModelGroups& groups) -> SpatialKernels& {
        supply_kernel_inverses(a.routine.c_str(), K_inv_list, groups.models, a.models.size(),
                               a.D.n_rows, K_inv);
        supplied = kernels_from_inverses(K_inv);
        return supplied;
      },
      r_draw);
}

// Kernel factors a caller kept from an earlier step: NULL, or a finite n x n
// matrix whose lower triangle is a factor with a positive diagonal.
void adopt_kernel_factors(const char* routine, const Rcpp::List& factors, const arma::mat& D,
                          SpatialKernels& kernels) {
  const arma::uword M = kernels.kernel_of.size(), n = D.n_rows;
  if (static_cast<arma::uword>(factors.size()) != M)
    fail(routine, "'kernel_factors' must be a list with one entry per grid row (" +
                      std::to_string(M) + "), got length " + std::to_string(factors.size()));
  for (arma::uword r = 0; r < M; ++r) {
    SEXP x = factors[r];
    const arma::uword kern = kernels.kernel_of[r];
    if (Rf_isNull(x) || kernels.ready[kern]) continue;
    const std::string at = nth("kernel_factors", r);
    arma::mat L = numeric_matrix(routine, x, at);
    if (L.n_rows != n || L.n_cols != n)
      fail(routine, "'" + at + "' must be " + dims(n, n) + ", got " + dims(L.n_rows, L.n_cols));
    check_finite(routine, at, L);
    if (!arma::all(L.diag() > 0))
      fail(routine, "'" + at + "' must be a lower factor with a positive diagonal");
    kernels.K[kern] = sym(model_kernel(D, kernels.phi[kern], kernels.nu[kern]));
    kernels.L_K[kern] = std::move(L);
    kernels.ready[kern] = 1;
  }
}

}  // namespace

namespace {

// One backward step for draws whose models were drawn before the call; the
// kernel factors built go back for the next step.
Rcpp::List given_step(const char* routine, const arma::mat& G, const arma::mat& D,
                      const StepReader& read, const arma::cube& theta_next,
                      const arma::cube& Sigma_draws, const ModelSet& set,
                      const Rcpp::IntegerVector& models, const Rcpp::List& kernel_factors,
                      int n_threads) {
  const arma::uword M = set.size(), p = G.n_rows, n = D.n_rows, e = p + n;
  const arma::uword q = theta_next.n_cols, S = theta_next.n_slices;
  if (static_cast<arma::uword>(models.size()) != S)
    fail(routine, "'models' must hold one grid row per draw (" + std::to_string(S) + "), got " +
                      std::to_string(models.size()));
  const arma::Col<arma::u64> idx = indices_from_r(routine, "models", models, M, "grid rows");

  SpatialKernels kernels = kernels_of_models(set);
  adopt_kernel_factors(routine, kernel_factors, D, kernels);
  const std::vector<char> had = kernels.ready;
  const ModelGroups groups = group_by_model(idx);
  const std::vector<ModelState> states = read(groups.models, false, q);
  prepare_kernels(kernels, groups.models, D, n_threads);
  arma::cube theta;
  backward_step(theta, groups, states, kernels, theta_next, Sigma_draws, G, set, n_threads);
  if (S == 0) theta.zeros(e, q, 0);

  // The factors built here go back to the caller, once per grid row that
  // shares them, so that the next step does not factor them again.
  Rcpp::List built(static_cast<int>(M));
  std::vector<SEXP> wrapped(kernels.phi.size(), R_NilValue);
  for (arma::uword r = 0; r < M; ++r) {
    const arma::uword kern = kernels.kernel_of[r];
    if (!kernels.ready[kern] || had[kern]) continue;
    if (Rf_isNull(wrapped[kern])) {
      built[r] = Rcpp::wrap(kernels.L_K[kern]);
      wrapped[kern] = built[r];
    } else {
      built[r] = wrapped[kern];
    }
  }
  return Rcpp::List::create(Rcpp::Named("theta") = theta, Rcpp::Named("kernel_factors") = built);
}

// Terminal draws of models drawn before the call, back in the draws' order.
Rcpp::List terminal_given(const std::vector<ModelState>& states, const ModelGroups& groups,
                          arma::uword S, arma::uword e, arma::uword q, int n_threads) {
  arma::cube Theta, Sigma;
  terminal_draws(Theta, Sigma, states, groups.counts, e, q, n_threads);
  std::vector<arma::uword> next(groups.models.n_elem, 0);
  for (arma::uword j = 1; j < next.size(); ++j) next[j] = next[j - 1] + groups.counts[j - 1];
  arma::uvec perm(S);
  for (arma::uword s = 0; s < S; ++s) perm[s] = next[groups.slot[s]]++;
  return Rcpp::List::create(Rcpp::Named("theta") = permute_slices(Theta, perm),
                            Rcpp::Named("Sigma") = permute_slices(Sigma, perm));
}

// The whole backward pass over T steps into an R list of steps, the model
// indices drawn from R's stream.
Rcpp::List backward_pass_to_r(const BackwardPassArgs& args, arma::uword T, int n_draws,
                              const std::function<StepReader(arma::uword t)>& reader_at,
                              const std::function<std::string(arma::uword t)>& label_at,
                              PathModels* paths = nullptr) {
  const InterruptHook hook = r_interrupt_hook();
  Rcpp::List out(T);
  backward_pass(args, T, n_draws, reader_at, label_at, r_draw, randperm_r,
                [&](arma::uword t, const arma::cube& draws) { out[t] = Rcpp::wrap(draws); },
                hook, paths);
  return out;
}

}  // namespace

Rcpp::List store_backward_given(const NativeStore& store, int t, const arma::mat& G,
                                const arma::mat& D, const arma::cube& theta_next,
                                const arma::cube& Sigma_draws, const arma::mat& grid,
                                const Rcpp::IntegerVector& models,
                                const Rcpp::List& kernel_factors, int n_threads) {
  const char* const routine = "store_backward_given";
  const ModelSet set = decode_models(grid, G);
  const arma::uword M = set.size();
  check_common(routine, G, nullptr, D, set, arma::ones<arma::vec>(M), n_threads);
  check_store_shape(routine, store, G.n_rows, D.n_rows, M);
  if (t < 1 || static_cast<arma::uword>(t) > store.n_steps())
    fail(routine, "'t' must be a step from 1 to " + std::to_string(store.n_steps()));
  check_step_draws(routine, theta_next, Sigma_draws, G.n_rows + D.n_rows);
  if (theta_next.n_cols != store.q())
    fail(routine, "'theta_next' must have the store's q = " + std::to_string(store.q()) +
                      " columns");
  return given_step(routine, G, D, store_step_reader(store, t - 1, n_threads), theta_next,
                    Sigma_draws, set, models, kernel_factors, n_threads);
}

arma::cube weighted_backward_sample_v2(const arma::mat& G, double rho, bool identity_evolution,
                                       const arma::mat& D, const Rcpp::List& filtered_results,
                                       const arma::cube& theta_next, const arma::cube& Sigma_draws,
                                       const arma::mat& grid, const arma::vec& weights,
                                       int n_threads, SEXP K_inv_list) {
  const ModelSet set = decode_models(grid, rho, identity_evolution);
  check_common(kStep, G, &rho, D, set, weights, n_threads);
  const arma::uword M = set.size(), e = G.n_rows + D.n_rows;
  check_model_count(kStep, filtered_results, M);
  check_step_draws(kStep, theta_next, Sigma_draws, e);
  if (!Rf_isNull(K_inv_list) && !Rf_isNewList(K_inv_list))
    fail(kStep, "'K_inv_list' must be NULL or a list of matrices");

  const std::string routine = kStep;
  const BackwardPassArgs args{routine, set, G, D, weights, n_threads};
  SpatialKernels kernels = kernels_of_models(set);
  return sample_step(args,
                     list_step_reader(kStep, filtered_results, "filtered_results", G.n_rows, D.n_rows),
                     theta_next, Sigma_draws, kernels, K_inv_list);
}

Rcpp::List store_terminal_given(const NativeStore& store, const Rcpp::IntegerVector& models,
                                int n_threads, int t, double nu_shift) {
  const char* const routine = "store_terminal_given";
  check_threads(routine, n_threads);
  if (t < 0 || static_cast<arma::uword>(t) > store.n_steps())
    fail(routine, "'t' must be 0 (the last step) or a step from 1 to " +
                      std::to_string(store.n_steps()));
  const arma::uword step = t == 0 ? store.n_steps() - 1 : static_cast<arma::uword>(t - 1);
  const arma::Col<arma::u64> idx =
      indices_from_r(routine, "models", models, store.n_models(), "models of the store,");
  const ModelGroups groups = group_by_model(idx);
  std::vector<ModelState> states =
      store_step_reader(store, step, n_threads)(groups.models, true, store.q());
  check_finite(routine, "nu_shift", nu_shift);
  for (arma::uword j = 0; j < states.size(); ++j) {
    states[j].nu += nu_shift;
    check_inverse_wishart_df(routine, "the shifted nu of model " +
                                          std::to_string(groups.models[j] + 1), states[j].nu,
                             store.q());
  }
  return terminal_given(states, groups, models.size(), store.p() + store.n(), store.q(),
                        n_threads);
}

// An upper bound of a backward pass's bytes per draw: its e x q state at
// every step, partly held twice while the steps are handed to R (1.2 to 2.3
// times the output at the peak, bench/bench_memory_model.R), a few steps'
// more in flight, and its Sigma with the factors.
static double backward_draw_bytes(arma::uword e, arma::uword q, arma::uword T) {
  return 8.0 * static_cast<double>(e) * q * (1.5 * T + 12.0) + 32.0 * q * q + 64.0;
}

Rcpp::List weighted_backward_sample_T_v2(const arma::mat& G, double rho, const arma::mat& D,
                                         const Rcpp::List& filter_output, int n_draws,
                                         const arma::mat& grid, const arma::vec& weights,
                                         int n_threads) {
  const ModelSet set = decode_models(grid, rho, G);
  check_common(kPass, G, &rho, D, set, weights, n_threads);
  if (n_draws < 1)
    fail(kPass, "'n_draws' must be a positive count, got " + std::to_string(n_draws));
  const arma::uword M = set.size(), p = G.n_rows, n = D.n_rows, e = p + n;
  const arma::uword T = filter_output.size();
  if (T == 0) fail(kPass, "'filter_output' must hold at least one time step");
  // Every step's model list is located and sized before any draw is made.
  std::vector<Rcpp::List> steps(T);
  for (arma::uword t = 0; t < T; ++t) {
    const std::string at = nth("filter_output", t);
    const Rcpp::List step(filter_output[t]);
    steps[t] = Rcpp::List(element(kPass, step, "filtered_results", at));
    if (static_cast<arma::uword>(steps[t].size()) != M)
      fail(kPass, "'" + at + "$filtered_results' must hold one model per grid row (" +
                      std::to_string(M) + "), got " + std::to_string(steps[t].size()));
  }
  // q from the last step's first model (its own checks come with the draws).
  arma::uword q = 1;
  if (M > 0 && TYPEOF(static_cast<SEXP>(steps[T - 1][0])) == VECSXP) {
    const Rcpp::List first(steps[T - 1][0]);
    if (first.containsElementNamed("m") && Rf_isMatrix(first["m"]))
      q = std::max(1, Rf_ncols(first["m"]));
  }
  check_result_memory(kPass, "n_draws", n_draws, backward_draw_bytes(e, q, T));
  const std::string routine = kPass;
  const BackwardPassArgs args{routine, set, G, D, weights, n_threads};
  const auto label_at = [](arma::uword t) { return nth("filter_output", t) + "$filtered_results"; };
  return backward_pass_to_r(args, T, n_draws,
                       [&](arma::uword t) {
                         return list_step_reader(kPass, steps[t], label_at(t), p, n);
                       },
                       label_at);
}

Rcpp::List store_backward(const NativeStore& store, const arma::mat& G, const arma::mat& D,
                          int n_draws, const arma::mat& grid, const arma::vec& weights,
                          int n_threads) {
  const char* const routine = "store_backward";
  const ModelSet set = decode_models(grid, G);
  check_common(routine, G, nullptr, D, set, weights, n_threads);
  if (n_draws < 1)
    fail(routine, "'n_draws' must be a positive count, got " + std::to_string(n_draws));
  const arma::uword M = set.size(), p = G.n_rows, n = D.n_rows;
  check_store_shape(routine, store, p, n, M);
  const arma::uword T = store.n_steps();
  check_result_memory(routine, "n_draws", n_draws, backward_draw_bytes(p + n, store.q(), T));
  const std::string name = routine;
  const BackwardPassArgs args{name, set, G, D, weights, n_threads};
  PathModels paths;
  Rcpp::List theta = backward_pass_to_r(
      args, T, n_draws, [&](arma::uword t) { return store_step_reader(store, t, n_threads); },
      [](arma::uword) { return std::string("store"); }, &paths);
  Rcpp::IntegerMatrix models(static_cast<int>(T), n_draws);
  for (arma::uword i = 0; i < paths.models.n_elem; ++i)
    models[static_cast<R_xlen_t>(i)] = static_cast<int>(paths.models[i]) + 1;
  return Rcpp::List::create(Rcpp::Named("theta") = theta, Rcpp::Named("models") = models,
                            Rcpp::Named("Sigma") = paths.Sigma);
}

}  // namespace tessera

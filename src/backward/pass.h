// The backward pass under model averaging, R-free: terminal draws from the
// mixture of the last step's filtered laws, then at each earlier step every
// path's model drawn afresh from the weights and its state drawn given the
// path's next state. Where the states come from (R lists, the native store)
// and how model indices are drawn (R's stream in the package) are the
// caller's; the steps, the grouping by model and the kernels are here.
#ifndef TESSERA_BACKWARD_PASS_H
#define TESSERA_BACKWARD_PASS_H

#include <functional>
#include <string>
#include <vector>

#include "../core/state_source.h"
#include "../core/types.h"
#include "../filter/model_grid.h"
#include "../parallel.h"
#include "../tessera_arma.h"
#include "backward_core.h"

namespace tessera {

// The draw rule: `count` model indices (from 0) with probabilities
// proportional to `weights`.
using DrawModels = std::function<arma::Col<arma::u64>(const arma::vec& weights, int count)>;

// A permutation of 0..count-1.
using Permute = std::function<arma::uvec(arma::uword count)>;

// Which model each path used at each step (T x S, from 0) and each path's
// Sigma: what a path's later draws (the imputation noise) must be
// conditioned on.
struct PathModels {
  arma::umat models;
  arma::cube Sigma;
};

struct BackwardPassArgs {
  const std::string& routine;
  const ModelSet& models;
  const arma::mat& G;
  const arma::mat& D;
  const arma::vec& weights;  // one per model
  int n_threads;
};

// One backward step for the S = slices of theta_next draws: each draw's
// model from `draw`, the drawn models' moments read once, their kernels
// prepared (kept in `kernels` for later steps), then backward_step. The
// drawn indices go to *drawn when given. S = 0 draws nothing.
arma::cube backward_step_drawn(const BackwardPassArgs& a, const StepReader& read,
                               const arma::cube& theta_next, const arma::cube& Sigma_draws,
                               SpatialKernels& kernels, const DrawModels& draw,
                               arma::Col<arma::u64>* drawn = nullptr);

// The same with the kernels supplied per step by kernels_for(drawn models),
// called once the drawn models' moments are read (a caller that brings its
// own kernel inverses checks them against the models drawn).
using KernelsFor = std::function<SpatialKernels&(const ModelGroups& groups)>;
arma::cube backward_step_drawn(const BackwardPassArgs& a, const StepReader& read,
                               const arma::cube& theta_next, const arma::cube& Sigma_draws,
                               const KernelsFor& kernels_for, const DrawModels& draw,
                               arma::Col<arma::u64>* drawn = nullptr);

// The whole pass over T steps for n_draws paths; step t's draws (e x q x S)
// go to on_step(t, draws) from t = T - 1 down to 0. label_at(t) names step
// t's states in errors. The terminal draws are grouped by model and then
// shuffled by `permute`, so the slices do not come sorted by model.
void backward_pass(const BackwardPassArgs& a, arma::uword T, int n_draws,
                   const std::function<StepReader(arma::uword t)>& reader_at,
                   const std::function<std::string(arma::uword t)>& label_at,
                   const DrawModels& draw, const Permute& permute,
                   const std::function<void(arma::uword t, const arma::cube& draws)>& on_step,
                   const InterruptHook& hook, PathModels* paths = nullptr);

}  // namespace tessera

#endif

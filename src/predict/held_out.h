// Scores of the candidate models as interpolators: each fold of sites is
// left out, every model is filtered on the other sites, and at every step the
// held-out sites' observations are scored under the law that kriging at new
// sites draws from. Stacking these scores weighs the models by how well
// they predict sites they never saw, which the in-sample one-step scores of
// the filter cannot tell.
#ifndef TESSERA_PREDICT_HELD_OUT_H
#define TESSERA_PREDICT_HELD_OUT_H

#include <vector>

#include "../filter/model_grid.h"
#include "../core/types.h"
#include "../parallel.h"
#include "../tessera_arma.h"

namespace tessera {

// One model's kriging map from the fitted sites to the held-out ones:
// P = K_no K_oo^-1 and the diagonal of K_nn - P K_no', the new effects'
// variance in kernel units that s(rho, t) scales. P is empty where K_oo has
// no SPD inverse (interpolation cannot run that model either).
struct KrigingMap {
  // The map, or (knots) its transpose Pt alone: with many held-out rows and
  // few columns, P' read down its columns scores them without a transposed
  // copy per model and step.
  arma::mat P, Pt;
  arma::vec residual;
  // A level per site predicted from the other sites errs too: row j's
  // error is N(0, level_factor_j S_L) with S_L = level_cov (q x q). Folded
  // into the row scale as level_factor_j tr(E[Sigma^-1] S_L) / q, so that
  // the score stays a matrix-t. Empty: the level is not scored as an error.
  arma::vec level_factor;
  arma::mat level_cov;
};

KrigingMap kriging_map(const arma::mat& D, const arma::uvec& fitted, const arma::uvec& held,
                       double phi, double nu);

// Log predictive density of the held-out rows `held` of Y at time index t
// (from 1) under one model's kriging law from its filtered state on the
// fitted sites: row j has mean x_j b + P_j w, row scale
// [x_j, P_j] C [x_j, P_j]' + s(rho, t) residual_j + (1 - alpha) / alpha (plus
// the level's error, when the map has one), and
// the column law of Sigma ~ IW(nu, Psi) with the state's nu and Psi, so each
// row is a multivariate t with nu - q + 1 degrees of freedom. A row with a
// missing response is not scored (left as it is in `out`); a non-positive
// scale, or a model without a map, scores -1e15. Writes out(held[j], col).
void score_held_out(arma::mat& out, arma::uword col, const arma::mat& Y, const arma::mat& X,
                    const arma::uvec& held, const KrigingMap& map, const ModelState& state,
                    double rho, double noise_ratio, long long t);

// The held-out densities of every site and model: a list over the T steps
// of n x M matrices. folds[j] = f >= 1 holds site j out in fold f (and
// nowhere else); 0 keeps it in every fold's fit. Sites never scored, and
// missing rows, are NA. Every fold must leave a fitted site; inputs must
// have been checked as for the filter. Folds run in batches large enough to
// fill the team, every (fold, model) pair of a batch in one region per step.
std::vector<arma::mat> held_out_densities(const arma::cube& Y, const arma::cube& X,
                                          const arma::mat& D, const ModelSet& models,
                                          const ModelState& prior, const arma::mat& G,
                                          const arma::uvec& folds, int n_threads,
                                          const InterruptHook& hook);

}  // namespace tessera

#endif

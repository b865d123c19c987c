// Held-out kriging scores of the models on knots: each fold of sites is
// dropped from the observation (its rows read as missing), every model is
// filtered on the other sites, and at every step a held-out site is scored
// under the law kriging with knots draws from: mean x_j b + A_j w*, row
// scale [x_j, A_j] C [x_j, A_j]' + (1 - alpha) / alpha + d_j (plus the error
// of its predicted level, when given). The folds
// share the knots' kernels, the sites' rows of A and A' V^-1 A; a fold's
// step is only the update, O(n p r + (p + r)^3).
#ifndef TESSERA_PREDICT_KNOTS_HELD_OUT_H
#define TESSERA_PREDICT_KNOTS_HELD_OUT_H

#include <vector>

#include "../filter/knots.h"
#include "../core/types.h"
#include "../parallel.h"
#include "../tessera_arma.h"

namespace tessera {

// A list over the T steps of n x M held-out log densities; folds[j] = f >= 1
// holds site j out in fold f, 0 keeps it in every fold's fit. Sites never
// scored and missing rows are NA. Inputs checked as for the knots filter.
// A non-empty level_factor (n) and level_cov (q x q x T) add the error of a
// held-out site's predicted level at step t, level_factor_j level_cov_t,
// to its law (see KrigingMap).
std::vector<arma::mat> knots_held_out_densities(const arma::cube& Y, const arma::cube& X,
                                                const KnotModels& models,
                                                const ModelState& prior, const arma::mat& G,
                                                const arma::uvec& folds,
                                                const arma::vec& level_factor,
                                                const arma::cube& level_cov, int n_threads,
                                                const InterruptHook& hook);

}  // namespace tessera

#endif

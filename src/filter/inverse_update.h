// The complete-data filter update through one SPD inverse of the forecast
// covariance, about n^3 flop per model and step instead of the (7/3) n^3 of
// the factor-and-solve form.
#ifndef TESSERA_FILTER_INVERSE_UPDATE_H
#define TESSERA_FILTER_INVERSE_UPDATE_H

#include "../tessera_arma.h"
#include "filter_step.h"
#include "../core/types.h"
#include "workspace.h"

namespace tessera {

// One model's step (same arguments and result as filter_model). Returns
// false, leaving out.C_ww overwritten but nothing else of value, when this
// form does not apply or would lose accuracy: the forecast covariance is not
// numerically positive definite (the fallback factor's L L' is not Q, which
// the identities below need), the noise ratio is not a finite non-negative
// number, or cancellation in the update exceeds kInverseUpdateLimit. The
// caller then runs the factor-and-solve form.
bool filter_model_inverse_update(FilteredState& out, const arma::mat& Y, const arma::mat& X,
                                 const arma::mat& G, double rho, bool identity_evolution,
                                 const arma::mat& K, double noise_ratio, const ModelState& s,
                                 double beta = 1.0);

// The same with the step's temporaries in `ws`.
bool filter_model_inverse_update(FilteredState& out, const arma::mat& Y, const arma::mat& X,
                                 const arma::mat& G, double rho, bool identity_evolution,
                                 const arma::mat& K, double noise_ratio, const ModelState& s,
                                 double beta, FilterWorkspace& ws);

// Largest tolerated ratio of the size of the terms that cancel in a filtered
// variance to the variance itself: round-off of order 1e-16 times this ratio
// stays well under the 1e-10 agreement asked of the filter.
constexpr double kInverseUpdateLimit = 1e4;
// Estimated relative error of the coefficient covariance above which the
// products with Q^-1 are refined.
constexpr double kRefineLimit = 1e-12;

}  // namespace tessera

#endif

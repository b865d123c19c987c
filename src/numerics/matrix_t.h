// The one-row matrix-variate t log density, the scoring rule of the model
// comparison, and the log-gamma helpers that its callers need.
#ifndef TESSERA_NUMERICS_MATRIX_T_H
#define TESSERA_NUMERICS_MATRIX_T_H

#include "../tessera_arma.h"

namespace tessera {

constexpr double kLogPi = 1.1447298858494002;

// log f of a 1 x q matrix-t at Y_row with location M_row, row scale a,
// column scale L_col L_col' and df degrees of freedom. The factor, its
// log-determinant and the two log multivariate gammas come from the caller,
// who computes them once for many rows.
// Called from R: every argument must be finite (a NaN would come back as a
// NaN density); row_scale is not tested for its sign.
double log_matrix_t_density_v2(const arma::mat& Y_row, const arma::mat& M_row, double row_scale,
                               const arma::mat& L_col, double log_det, double lgamma_num,
                               double lgamma_den, double df);

// The same without the finiteness checks, for callers whose inputs are
// already checked (the filter's density region scores every location).
double log_matrix_t_density_unchecked(const arma::mat& Y_row, const arma::mat& M_row,
                                      double row_scale, const arma::mat& L_col, double log_det,
                                      double lgamma_num, double lgamma_den, double df);

// log Gamma(x), safe to call from several threads at once (std::lgamma
// writes the global signgam).
double log_gamma(double x);

// log Gamma_q(x) = q(q-1)/4 log(pi) + sum_{k<q} log Gamma(x - k/2).
double log_multi_gamma(int q, double x);

}  // namespace tessera

#endif

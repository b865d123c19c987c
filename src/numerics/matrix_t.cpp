/*
 * Scores one row under a matrix-t law from a factor and constants the caller supplies, and offers
 * the log-gamma functions that yield such constants. The checked entry point tests its arguments,
 * then hands them to the unchecked one, which does all the arithmetic.
 */
#include "matrix_t.h"

#include <cmath>

#include "../checks.h"

namespace tessera {

double log_matrix_t_density_v2(const arma::mat& Y_row, const arma::mat& M_row, double row_scale,
                               const arma::mat& L_col, double log_det, double lgamma_num,
                               double lgamma_den, double df) {
  const char* routine = "log_matrix_t_density_v2";
  check_finite(routine, "Y_row", Y_row);
  check_finite(routine, "M_row", M_row);
  check_finite(routine, "row_scale", row_scale);
  check_finite(routine, "L_col", L_col);
  check_finite(routine, "log_det", log_det);
  check_finite(routine, "lgamma_num", lgamma_num);
  check_finite(routine, "lgamma_den", lgamma_den);
  check_finite(routine, "df", df);
  return log_matrix_t_density_unchecked(Y_row, M_row, row_scale, L_col, log_det, lgamma_num,
                                        lgamma_den, df);
}

double log_matrix_t_density_unchecked(const arma::mat& Y_row, const arma::mat& M_row,
                                      double row_scale, const arma::mat& L_col, double log_det,
                                      double lgamma_num, double lgamma_den, double df) {
  const double log_a = std::log(row_scale);
  const arma::mat D = Y_row - M_row;  // "subtraction" size error on mismatch
  // Whitened residual: forward substitution only, no inverse of the scale.
  const arma::mat Z = arma::solve(arma::trimatl(L_col), D.t());
  const double Q = arma::as_scalar(Z.t() * Z);  // needs Y_row to be one row
  const double q = static_cast<double>(static_cast<int>(Y_row.n_cols));
  // log(Q + a) - log a is log(1 + Q/a). With q = df = a = 1, a unit factor and Q = 0, the gammas
  // give 0 - 0.572 and the last term -0.572: -1.145, the log of the Cauchy peak 1/pi.
  return (lgamma_num - lgamma_den) - 0.5 * (std::log(Q + row_scale) - log_a) * (q + df) -
         log_a * (0.5 * q) - 0.5 * log_det - (0.5 * q) * kLogPi;
}

double log_gamma(double x) {
#if defined(__GLIBC__) || defined(__APPLE__) || defined(__FreeBSD__)
  int sign;
  // The sign goes to a local and is dropped, so a negative x gives log |Gamma(x)|.
  return ::lgamma_r(x, &sign);
#else
  return std::lgamma(x);
#endif
}

double log_multi_gamma(int q, double x) {
  double s = static_cast<double>(q * (q - 1)) * 0.25 * kLogPi;
  // Dividing by 2.0 keeps the half steps: q = 2 adds the terms at x and x - 0.5.
  for (int k = 0; k < q; ++k) s += log_gamma(x - k / 2.0);
  return s;
}

}  // namespace tessera

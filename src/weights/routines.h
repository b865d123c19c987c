#ifndef TESSERA_WEIGHTS_ROUTINES_H
#define TESSERA_WEIGHTS_ROUTINES_H

#include "../registration/rcpp.h"

namespace tessera {

Rcpp::NumericVector optimize_weights_proj_v2(Rcpp::NumericMatrix P, double step_size, int n_iter);

Rcpp::NumericMatrix compute_Wt_cpp_v2(Rcpp::List log_dens, int n_loc, int t, double step_size,
                                      int n_iter, int n_threads);

// Stacking weights solved to the optimality gap `tol`: over time (column t
// uses the steps up to t, warm-started from column t - 1) and per location.
Rcpp::List stack_weights_v2(Rcpp::List log_dens, double tol, int max_iter);
Rcpp::List stack_weights_by_location_v2(Rcpp::List log_dens, double tol, int max_iter,
                                        int n_threads);

}  // namespace tessera

#endif

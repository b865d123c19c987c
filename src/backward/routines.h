#ifndef TESSERA_BACKWARD_ROUTINES_H
#define TESSERA_BACKWARD_ROUTINES_H

#include "../registration/rcpp.h"
#include "../store/native_store.h"

namespace tessera {

arma::cube weighted_backward_sample_v2(const arma::mat& G, double rho, bool identity_evolution,
                                       const arma::mat& D, const Rcpp::List& filtered_results,
                                       const arma::cube& theta_next, const arma::cube& Sigma_draws,
                                       const arma::mat& grid, const arma::vec& weights,
                                       int n_threads, SEXP K_inv_list);

Rcpp::List weighted_backward_sample_T_v2(const arma::mat& G, double rho, const arma::mat& D,
                                         const Rcpp::List& filter_output, int n_draws,
                                         const arma::mat& grid, const arma::vec& weights,
                                         int n_threads);

// Over a native store: the whole pass (theta, the list over steps; models,
// each path's grid row per step, T x S from 1; Sigma, each path's q x q x S
// column covariance); one backward step of draws whose models were drawn
// before (t from 1; models[s] the grid row of draw s, from 1; per grid row
// NULL or the lower kernel factor an earlier call handed back, and the
// result's "kernel_factors" those this call built, for the next step); and
// such draws' terminal draws (from the filtered law of step t, 0 for the
// last; the column law's degrees of freedom moved by nu_shift, for a store
// of some of the responses standing for their marginal law). Each model's
// rho is the grid's (1 without a rho column).
Rcpp::List store_backward(const NativeStore& store, const arma::mat& G, const arma::mat& D,
                          int n_draws, const arma::mat& grid, const arma::vec& weights,
                          int n_threads);
Rcpp::List store_backward_given(const NativeStore& store, int t, const arma::mat& G,
                                const arma::mat& D, const arma::cube& theta_next,
                                const arma::cube& Sigma_draws, const arma::mat& grid,
                                const Rcpp::IntegerVector& models,
                                const Rcpp::List& kernel_factors, int n_threads);
Rcpp::List store_terminal_given(const NativeStore& store, const Rcpp::IntegerVector& models,
                                int n_threads, int t, double nu_shift);

}  // namespace tessera

#endif

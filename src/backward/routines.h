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

// One backward step whose draws picked their models before the call
// (models[s]: grid row, from 1). kernel_factors holds, per grid row, NULL or
// the lower kernel factor that an earlier call returned; the result's
// "kernel_factors" holds those this call built, for the next step.
Rcpp::List backward_given_v2(const arma::mat& G, double rho, const arma::mat& D,
                             const Rcpp::List& filtered_results, const arma::cube& theta_next,
                             const arma::cube& Sigma_draws, const arma::mat& grid,
                             const Rcpp::IntegerVector& models, const Rcpp::List& kernel_factors,
                             int n_threads);

// The terminal draws (theta, Sigma) of a backward pass for draws whose
// models were drawn before the call: models[s] indexes filtered_results
// (from 1), a list of filtered states with their column laws.
Rcpp::List terminal_given_v2(const Rcpp::List& filtered_results, const Rcpp::IntegerVector& models,
                             int n_threads);

Rcpp::List weighted_backward_sample_T_v2(const arma::mat& G, double rho, const arma::mat& D,
                                         const Rcpp::List& filter_output, int n_draws,
                                         const arma::mat& grid, const arma::vec& weights,
                                         int n_threads);

// The same three over a native store: the whole pass, one step of draws
// whose models were drawn before (t from 1), and their terminal draws
// (from the filtered law of step t, 0 for the last; the column law's
// degrees of freedom moved by nu_shift, for a store of some of the
// responses standing for their marginal law). With `with_models` the pass
// comes back as list(draws, models), models[s] the grid row (from 1) of draw
// s: a store on knots needs it to take each draw to the sites.
Rcpp::List store_backward(const NativeStore& store, const arma::mat& G, double rho,
                          const arma::mat& D, int n_draws, const arma::mat& grid,
                          const arma::vec& weights, int n_threads, bool with_models = false);
Rcpp::List store_backward_given(const NativeStore& store, int t, const arma::mat& G, double rho,
                                const arma::mat& D, const arma::cube& theta_next,
                                const arma::cube& Sigma_draws, const arma::mat& grid,
                                const Rcpp::IntegerVector& models,
                                const Rcpp::List& kernel_factors, int n_threads);
Rcpp::List store_terminal_given(const NativeStore& store, const Rcpp::IntegerVector& models,
                                int n_threads, int t, double nu_shift);

}  // namespace tessera

#endif

#ifndef TESSERA_PREDICT_ROUTINES_H
#define TESSERA_PREDICT_ROUTINES_H

#include "../registration/rcpp.h"

namespace tessera {

Rcpp::List predict_ffbs_v2(const arma::mat& G, double rho, bool identity_evolution,
                           const arma::mat& X, const arma::mat& K, double noise_ratio,
                           const arma::mat& m, const arma::mat& C_bb, const arma::mat& C_bw,
                           const arma::mat& C_ww, double nu, const arma::mat& Psi, int n_draws,
                           int n_threads, double beta = 1.0);

Rcpp::List temporal_forecast_v2(const arma::mat& G, double rho, const arma::mat& D,
                                const arma::mat& grid, const Rcpp::List& filter_output,
                                const arma::cube& X_cube, const arma::mat& W, int n_ahead,
                                int n_draws, int n_threads);

// A forecast whose draws picked their models before the call: models[[i]]
// holds the grid rows (from 1) of step i's draws, which may be none. Each
// step returns one slice per entry. n_weights is the number of weight
// columns the models were drawn with, which fixes where the chains start.
Rcpp::List forecast_given_v2(const arma::mat& G, double rho, const arma::mat& D,
                             const arma::mat& grid, const Rcpp::List& filter_output,
                             const arma::cube& X_cube, int n_weights, int n_ahead,
                             const Rcpp::List& models, int n_threads);

Rcpp::List spatial_interpolation_v2(const arma::mat& G, double rho, const arma::mat& X_new,
                                    const arma::mat& D_obs, const arma::mat& D_new,
                                    const arma::mat& D_cross, const arma::mat& grid,
                                    const Rcpp::List& filter_output, const arma::mat& W, int t,
                                    int n_draws, int n_threads);

// Held-out kriging densities: a list over the steps of Y_cube of n x M
// log densities, site j scored in fold folds[j] (from 1; 0 never held out),
// NA where not scored. Same data, prior and evolution as spFF3_v2.
Rcpp::List kriging_density_v2(const arma::cube& Y_cube, const arma::cube& X_cube,
                              const arma::mat& D, const arma::mat& grid, const Rcpp::List& prior,
                              const arma::mat& G, double rho, const Rcpp::IntegerVector& folds,
                              int n_threads);

}  // namespace tessera

#endif

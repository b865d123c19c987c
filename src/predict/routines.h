#ifndef TESSERA_PREDICT_ROUTINES_H
#define TESSERA_PREDICT_ROUTINES_H

#include "../registration/rcpp.h"
#include "../store/native_store.h"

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

Rcpp::List spatial_interpolation_v2(const arma::mat& G, double rho, const arma::mat& X_new,
                                    const arma::mat& D_obs, const arma::mat& D_new,
                                    const arma::mat& D_cross, const arma::mat& grid,
                                    const Rcpp::List& filter_output, const arma::mat& W, int t,
                                    int n_draws, int n_threads);

// Held-out kriging densities: a list over the steps of Y_cube of n x M
// log densities, site j scored in fold folds[j] (from 1; 0 never held out),
// NA where not scored. Same data, prior and evolution as spFF3_v2, each
// model's rho the grid's (1 without a rho column), as in the routines below.
Rcpp::List kriging_density_v2(const arma::cube& Y_cube, const arma::cube& X_cube,
                              const arma::mat& D, const arma::mat& grid, const Rcpp::List& prior,
                              const arma::mat& G, const Rcpp::IntegerVector& folds,
                              int n_threads);

// Kriging draws from the store at time index t: the models drawn here by
// the kriging rule from W, or given (`models`, grid rows from 1, one per
// draw, in the order of the result).
Rcpp::List store_krige(const NativeStore& store, const arma::mat& G, const arma::mat& X_new,
                       const arma::mat& D_obs, const arma::mat& D_new, const arma::mat& D_cross,
                       const arma::mat& grid, const arma::mat& W, int t,
                       const Rcpp::IntegerVector& models, int n_draws, int n_threads);

// A forecast from the store: over the fitted period (from = 0; as
// temporal_forecast_v2 on the whole output) or from the filtered states of
// step `from` (n_ahead + 1 steps, each after the one before, every draw's
// model from W's last column). `models` empty: drawn here by the rule;
// else one integer vector of grid rows per step (a worker's share).
Rcpp::List store_forecast(const NativeStore& store, const arma::mat& G, const arma::mat& D,
                          const arma::mat& grid, const arma::cube& X_cube, const arma::mat& W,
                          int n_ahead, int n_draws, int from, const Rcpp::List& models,
                          int n_threads);

// Forecasts and kriging of draws made before the call (the factored store
// composes them): theta (p + n) x q x S, Sigma q x q x S and each draw's
// grid row (from 1). Each model's rho is the grid's (1 without the column).
// The forecast returns one n x q x S cube per slice of X_cube, the steps
// after the draws' step; kriging at time index t of draws at step `from`
// returns S matrices 2 n_new x q (observations over spatial effects).
Rcpp::List forecast_given_draws(const arma::mat& G, const arma::mat& D, const arma::mat& grid,
                                const arma::cube& X_cube, const arma::cube& theta,
                                const arma::cube& Sigma, const Rcpp::IntegerVector& models,
                                int n_threads);
Rcpp::List krige_given_draws(const arma::mat& G, const arma::mat& X_new, const arma::mat& D_obs,
                             const arma::mat& D_new, const arma::mat& D_cross,
                             const arma::mat& grid, const arma::cube& theta,
                             const arma::cube& Sigma, const Rcpp::IntegerVector& models, int t,
                             int from, int n_threads);

// The rule's model draws (grid rows from 1) of every forecast step, and of
// kriging at time index t, from R's stream exactly as the routines draw them.
Rcpp::List forecast_models(const arma::mat& W, int M, int n_ahead, int n_draws, bool from_step);
Rcpp::IntegerVector kriging_models(const arma::mat& W, int M, int t, int n_draws);

// Held-out kriging densities with knots: a list over steps of n x M
// matrices (folds as kriging_density_v2 takes them).
// A held-out site is scored as a new site, with c = 1; `scale` holds the
// fitted sites' noise scales (or is empty).
Rcpp::List knots_held_out(const arma::cube& Y_cube, const arma::cube& X_cube, const arma::mat& D_kk,
                          const arma::mat& D_sk, const arma::mat& grid, const Rcpp::List& prior,
                          const arma::mat& G, const arma::vec& scale, const arma::ivec& folds,
                          const arma::vec& level_factor, const arma::cube& level_cov,
                          int n_threads);

}  // namespace tessera

#endif

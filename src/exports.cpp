// The routines as R reaches them. Rcpp::compileAttributes() reads the
// declarations below and writes RcppExports.cpp (the wrappers and the
// registration table, in the order of this file) and R/RcppExports.R; run
// tools/attributes after changing a signature here. The functions sit in the
// global namespace because the generated wrappers call them unqualified, and
// in src/ itself because compileAttributes reads no subfolder.
//
// Each one only resolves its thread count (which also caps the calling
// thread's BLAS) and hands over to the library's routine of the same name.
// The R functions carry a leading dot: the package's R entry points of the
// same names check their arguments first and then call these.
#include "registration/rcpp.h"

#include "backward/routines.h"
#include "filter/model_grid.h"
#include "filter/routines.h"
#include "numerics/matrix_t.h"
#include "predict/routines.h"
#include "random/r_stream.h"
#include "random/rng.h"
#include "checks.h"
#include "registration/convert.h"
#include "registration/interrupt.h"
#include "registration/threads.h"
#include "store/knots_routines.h"
#include "store/routines.h"
#include "weights/routines.h"

// [[Rcpp::export(.seed_rng_v2)]]
void seed_rng_v2(double a, double b) { tessera::seed_rng_v2(a, b); }

// [[Rcpp::export(.log_matrix_t_density_v2)]]
double log_matrix_t_density_v2(const arma::mat& Y_row, const arma::mat& M_row, double row_scale,
                               const arma::mat& L_col, double log_det, double lgamma_num,
                               double lgamma_den, double df) {
  return tessera::log_matrix_t_density_v2(Y_row, M_row, row_scale, L_col, log_det, lgamma_num,
                                          lgamma_den, df);
}

// [[Rcpp::export(.unified_parallel_function_v2)]]
Rcpp::List unified_parallel_function_v2(const arma::mat& Y_t, const arma::mat& X_t,
                                        const arma::mat& G, double rho, bool identity_evolution,
                                        const arma::mat& D, const arma::mat& grid,
                                        Rcpp::List priors, int n_models, int unused, int n,
                                        int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::unified_parallel_function_v2(Y_t, X_t, G, rho, identity_evolution, D, grid,
                                               priors, n_models, unused, n, threads.count());
}

// [[Rcpp::export(.spFF3_v2)]]
Rcpp::List spFF3_v2(const arma::cube& Y_cube, const arma::cube& X_cube, const arma::mat& D,
                    const arma::mat& grid, const Rcpp::List& prior, const arma::mat& G,
                    double rho, int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::spFF3_v2(Y_cube, X_cube, D, grid, prior, G, rho, threads.count());
}

// Indices go back as a one-column double matrix, as R's callers expect.
// [[Rcpp::export(.sample_index_v2)]]
Rcpp::NumericMatrix sample_index_v2(const int& n, const int& size, const arma::vec& probs) {
  return tessera::index_column_to_r(tessera::sample_index_v2(n, size, probs));
}

// [[Rcpp::export(.weighted_backward_sample_v2)]]
arma::cube weighted_backward_sample_v2(const arma::mat& G, double rho, bool identity_evolution,
                                       const arma::mat& D, const Rcpp::List& filtered_results,
                                       const arma::cube& theta_next, const arma::cube& Sigma_draws,
                                       const arma::mat& grid, const arma::vec& weights,
                                       int n_threads, SEXP K_inv_list) {
  tessera::ThreadScope threads(n_threads);
  return tessera::weighted_backward_sample_v2(G, rho, identity_evolution, D, filtered_results,
                                              theta_next, Sigma_draws, grid, weights,
                                              threads.count(), K_inv_list);
}

// [[Rcpp::export(.weighted_backward_sample_T_v2)]]
Rcpp::List weighted_backward_sample_T_v2(const arma::mat& G, double rho, const arma::mat& D,
                                         const Rcpp::List& filter_output, int n_draws,
                                         const arma::mat& grid, const arma::vec& weights,
                                         int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::weighted_backward_sample_T_v2(G, rho, D, filter_output, n_draws, grid, weights,
                                                threads.count());
}

// One BLAS thread: thousands of small products, each too small for a team.
// [[Rcpp::export(.optimize_weights_proj_v2)]]
Rcpp::NumericVector optimize_weights_proj_v2(Rcpp::NumericMatrix P, double step_size, int n_iter) {
  tessera::ThreadScope threads(1);
  return tessera::optimize_weights_proj_v2(P, step_size, n_iter);
}

// [[Rcpp::export(.compute_Wt_cpp_v2)]]
Rcpp::NumericMatrix compute_Wt_cpp_v2(Rcpp::List log_dens, int n_loc, int t, double step_size,
                                      int n_iter, int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::compute_Wt_cpp_v2(log_dens, n_loc, t, step_size, n_iter, threads.count());
}

// [[Rcpp::export(.predict_ffbs_v2)]]
Rcpp::List predict_ffbs_v2(const arma::mat& G, double rho, bool identity_evolution,
                           const arma::mat& X, const arma::mat& K, double noise_ratio,
                           const arma::mat& m, const arma::mat& C_bb, const arma::mat& C_bw,
                           const arma::mat& C_ww, double nu, const arma::mat& Psi, int n_draws,
                           int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::predict_ffbs_v2(G, rho, identity_evolution, X, K, noise_ratio, m, C_bb, C_bw,
                                  C_ww, nu, Psi, n_draws, threads.count());
}

// [[Rcpp::export(.temporal_forecast_v2)]]
Rcpp::List temporal_forecast_v2(const arma::mat& G, double rho, const arma::mat& D,
                                const arma::mat& grid, const Rcpp::List& filter_output,
                                const arma::cube& X_cube, const arma::mat& W, int n_ahead,
                                int n_draws, int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::temporal_forecast_v2(G, rho, D, grid, filter_output, X_cube, W, n_ahead,
                                       n_draws, threads.count());
}

// [[Rcpp::export(.spatial_interpolation_v2)]]
Rcpp::List spatial_interpolation_v2(const arma::mat& G, double rho, const arma::mat& X_new,
                                    const arma::mat& D_obs, const arma::mat& D_new,
                                    const arma::mat& D_cross, const arma::mat& grid,
                                    const Rcpp::List& filter_output, const arma::mat& W, int t,
                                    int n_draws, int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::spatial_interpolation_v2(G, rho, X_new, D_obs, D_new, D_cross, grid,
                                           filter_output, W, t, n_draws, threads.count());
}

// Serial whatever is asked: its steps are too small for a BLAS team.
// [[Rcpp::export(.stack_weights_v2)]]
Rcpp::List stack_weights_v2(Rcpp::List log_dens, double tol, int max_iter) {
  tessera::ThreadScope threads(1);
  return tessera::stack_weights_v2(log_dens, tol, max_iter);
}

// [[Rcpp::export(.stack_weights_by_location_v2)]]
Rcpp::List stack_weights_by_location_v2(Rcpp::List log_dens, double tol, int max_iter,
                                        int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::stack_weights_by_location_v2(log_dens, tol, max_iter, threads.count());
}

// [[Rcpp::export(.thread_count_v2)]]
int thread_count_v2(int n_threads) { return tessera::thread_count_v2(n_threads); }

// The routines below the seed ones take no scalar rho: each model's rho is
// the grid's third column (1 without one).

// The filter with each step's strict one-step scores beside its own.
// [[Rcpp::export(.spFF3_strict_v2)]]
Rcpp::List spFF3_strict_v2(const arma::cube& Y_cube, const arma::cube& X_cube,
                           const arma::mat& D, const arma::mat& grid, const Rcpp::List& prior,
                           const arma::mat& G, int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::spFF3_strict_v2(Y_cube, X_cube, D, grid, prior, G, threads.count());
}

// [[Rcpp::export(.kriging_density_v2)]]
Rcpp::List kriging_density_v2(const arma::cube& Y_cube, const arma::cube& X_cube,
                              const arma::mat& D, const arma::mat& grid, const Rcpp::List& prior,
                              const arma::mat& G, const Rcpp::IntegerVector& folds,
                              int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::kriging_density_v2(Y_cube, X_cube, D, grid, prior, G, folds, threads.count());
}

// The native store of a fit's model outputs: an external pointer that R's
// garbage collector frees. Every request reads the store in place.

// [[Rcpp::export(.store_filter)]]
SEXP store_filter(const arma::cube& Y_cube, const arma::cube& X_cube, const arma::mat& D,
                  const arma::mat& grid, const Rcpp::List& prior, const arma::mat& G,
                  int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::store_filter(Y_cube, X_cube, D, grid, prior, G, threads.count());
}

// [[Rcpp::export(.store_score)]]
SEXP store_score(const arma::cube& Y_cube, const arma::cube& X_cube, const arma::mat& D,
                 const arma::mat& grid, const Rcpp::List& prior, const arma::mat& G,
                 const Rcpp::LogicalVector& keep, int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::store_score(Y_cube, X_cube, D, grid, prior, G, keep, threads.count());
}

// [[Rcpp::export(.store_keep)]]
void store_keep(SEXP store, SEXP other, const Rcpp::IntegerVector& models) {
  tessera::store_keep(store, other, models);
}

// [[Rcpp::export(.store_from_outputs)]]
SEXP store_from_outputs(const Rcpp::List& filter_output) {
  return tessera::store_from_outputs(filter_output);
}

// [[Rcpp::export(.store_append)]]
void store_append(SEXP store, SEXP other) { tessera::store_append(store, other); }

// [[Rcpp::export(.store_densities)]]
Rcpp::List store_densities(SEXP store, bool strict) {
  return tessera::store_densities(store, strict);
}

// [[Rcpp::export(.store_column_law)]]
Rcpp::List store_column_law(SEXP store, int t) { return tessera::store_column_law(store, t); }

// [[Rcpp::export(.store_state)]]
Rcpp::List store_state(SEXP store, int model, int t) {
  return tessera::store_state(store, model, t);
}

// [[Rcpp::export(.store_outputs)]]
Rcpp::List store_outputs(SEXP store) { return tessera::store_outputs(store); }

// [[Rcpp::export(.store_horizon_densities)]]
Rcpp::List store_horizon_densities(SEXP store, const arma::cube& Y_cube, const arma::cube& X_cube,
                                   const arma::mat& G, const arma::mat& grid, int H,
                                   int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::store_horizon_densities(store, Y_cube, X_cube, G, grid, H, threads.count());
}

// [[Rcpp::export(.store_info)]]
Rcpp::NumericVector store_info(SEXP store) { return tessera::store_info(store); }

// The filter with the spatial effects on knots, into a store of (p + r)-row
// states.
// [[Rcpp::export(.store_knots_filter)]]
SEXP store_knots_filter(const arma::cube& Y_cube, const arma::cube& X_cube, const arma::mat& D_kk,
                        const arma::mat& D_sk, const arma::mat& grid, const Rcpp::List& prior,
                        const arma::mat& G, const arma::vec& scale, int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::store_knots_filter(Y_cube, X_cube, D_kk, D_sk, grid, prior, G, scale,
                                     threads.count());
}

// [[Rcpp::export(.store_backward)]]
Rcpp::List store_backward(SEXP store, const arma::mat& G, const arma::mat& D, int n_draws,
                          const arma::mat& grid, const arma::vec& weights, int n_threads) {
  const tessera::NativeStore& s = tessera::store_of(store, "store_backward");
  tessera::ThreadScope threads(n_threads);
  return tessera::store_backward(s, G, D, n_draws, grid, weights, threads.count());
}

// Held-out kriging densities of the models on knots, the folds filtered apart,
// with the error of the held-out sites' predicted levels when given.
// [[Rcpp::export(.knots_held_out)]]
Rcpp::List knots_held_out(const arma::cube& Y_cube, const arma::cube& X_cube,
                          const arma::mat& D_kk, const arma::mat& D_sk, const arma::mat& grid,
                          const Rcpp::List& prior, const arma::mat& G, const arma::vec& scale,
                          const arma::ivec& folds, const arma::vec& level_factor,
                          const arma::cube& level_cov, int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::knots_held_out(Y_cube, X_cube, D_kk, D_sk, grid, prior, G, scale, folds,
                                 level_factor, level_cov, threads.count());
}

// The h-step densities of the models on knots, for the forecast weights.
// [[Rcpp::export(.store_knots_horizon_densities)]]
Rcpp::List store_knots_horizon_densities(SEXP store, const arma::cube& Y_cube,
                                         const arma::cube& X_cube, const arma::mat& D_kk,
                                         const arma::mat& D_sk, const arma::mat& G,
                                         const arma::mat& grid, const arma::vec& scale, int H,
                                         int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::store_knots_horizon_densities(store, Y_cube, X_cube, D_kk, D_sk, G, grid, scale,
                                                H, threads.count());
}

// [[Rcpp::export(.store_backward_given)]]
Rcpp::List store_backward_given(SEXP store, int t, const arma::mat& G, const arma::mat& D,
                                const arma::cube& theta_next, const arma::cube& Sigma_draws,
                                const arma::mat& grid, const Rcpp::IntegerVector& models,
                                const Rcpp::List& kernel_factors, int n_threads) {
  const tessera::NativeStore& s = tessera::store_of(store, "store_backward_given");
  tessera::ThreadScope threads(n_threads);
  return tessera::store_backward_given(s, t, G, D, theta_next, Sigma_draws, grid, models,
                                       kernel_factors, threads.count());
}

// [[Rcpp::export(.store_terminal_given)]]
Rcpp::List store_terminal_given(SEXP store, const Rcpp::IntegerVector& models, int n_threads,
                                int t = 0, double nu_shift = 0) {
  const tessera::NativeStore& s = tessera::store_of(store, "store_terminal_given");
  tessera::ThreadScope threads(n_threads);
  return tessera::store_terminal_given(s, models, threads.count(), t, nu_shift);
}

// A model's spatial kernel on the distances D, as the routines build it.
// [[Rcpp::export(.model_kernel)]]
arma::mat model_kernel(const arma::mat& D, double phi, double nu) {
  tessera::check_finite("model_kernel", "D", D);
  return tessera::model_kernel(D, phi, nu);
}

// [[Rcpp::export(.store_forecast)]]
Rcpp::List store_forecast(SEXP store, const arma::mat& G, const arma::mat& D,
                          const arma::mat& grid, const arma::cube& X_cube, const arma::mat& W,
                          int n_ahead, int n_draws, int from, const Rcpp::List& models,
                          int n_threads) {
  const tessera::NativeStore& s = tessera::store_of(store, "store_forecast");
  tessera::ThreadScope threads(n_threads);
  return tessera::store_forecast(s, G, D, grid, X_cube, W, n_ahead, n_draws, from, models,
                                 threads.count());
}

// [[Rcpp::export(.store_krige)]]
Rcpp::List store_krige(SEXP store, const arma::mat& G, const arma::mat& X_new,
                       const arma::mat& D_obs, const arma::mat& D_new, const arma::mat& D_cross,
                       const arma::mat& grid, const arma::mat& W, int t,
                       const Rcpp::IntegerVector& models, int n_draws, int n_threads) {
  const tessera::NativeStore& s = tessera::store_of(store, "store_krige");
  tessera::ThreadScope threads(n_threads);
  return tessera::store_krige(s, G, X_new, D_obs, D_new, D_cross, grid, W, t, models,
                              n_draws, threads.count());
}

// [[Rcpp::export(.forecast_given_draws)]]
Rcpp::List forecast_given_draws(const arma::mat& G, const arma::mat& D, const arma::mat& grid,
                                const arma::cube& X_cube, const arma::cube& theta,
                                const arma::cube& Sigma, const Rcpp::IntegerVector& models,
                                int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::forecast_given_draws(G, D, grid, X_cube, theta, Sigma, models,
                                       threads.count());
}

// [[Rcpp::export(.krige_given_draws)]]
Rcpp::List krige_given_draws(const arma::mat& G, const arma::mat& X_new, const arma::mat& D_obs,
                             const arma::mat& D_new, const arma::mat& D_cross,
                             const arma::mat& grid, const arma::cube& theta,
                             const arma::cube& Sigma, const Rcpp::IntegerVector& models, int t,
                             int from, int n_threads) {
  tessera::ThreadScope threads(n_threads);
  return tessera::krige_given_draws(G, X_new, D_obs, D_new, D_cross, grid, theta, Sigma, models,
                                    t, from, threads.count());
}

// [[Rcpp::export(.forecast_models)]]
Rcpp::List forecast_models(const arma::mat& W, int M, int n_ahead, int n_draws, bool from_step) {
  return tessera::forecast_models(W, M, n_ahead, n_draws, from_step);
}

// [[Rcpp::export(.kriging_models)]]
Rcpp::IntegerVector kriging_models(const arma::mat& W, int M, int t, int n_draws) {
  return tessera::kriging_models(W, M, t, n_draws);
}

// The core reads the memory cap through a hook, so that every routine
// honours options(tessera.max_memory) without an argument for it.
// [[Rcpp::init]]
void tessera_memory_cap_hook(DllInfo* /*dll*/) { tessera::memory_cap_hook() = tessera::r_memory_cap; }

// What the system lets a request take, in bytes: the address space left
// under the process's limit (RLIMIT_AS less VmSize) and MemAvailable; the R
// layer takes the least of these and the option.
// [[Rcpp::export(.memory_limits)]]
Rcpp::NumericVector memory_limits() {
  return Rcpp::NumericVector::create(Rcpp::Named("address_space") = tessera::address_space_left(),
                                     Rcpp::Named("available") = tessera::memory_available_bytes());
}

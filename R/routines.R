# Thin R entry points: one per registered routine, same argument order.
# Argument shapes and results are documented on each function's help page.

seed_rng_v2 <- function(a, b) {
    .Call(`_tessera_seed_rng_v2`, a, b)
}

log_matrix_t_density_v2 <- function(Y_row, M_row, row_scale, L_col, log_det, lgamma_num, lgamma_den, df) {
    .Call(`_tessera_log_matrix_t_density_v2`, Y_row, M_row, row_scale, L_col, log_det, lgamma_num, lgamma_den, df)
}

unified_parallel_function_v2 <- function(Y_t, X_t, G, rho, identity_evolution, D, grid, priors, n_models, unused, n, n_threads) {
    .Call(`_tessera_unified_parallel_function_v2`, Y_t, X_t, G, rho, identity_evolution, D, grid, priors, n_models, unused, n, n_threads)
}

spFF3_v2 <- function(Y_cube, X_cube, D, grid, prior, G, rho, n_threads) {
    .Call(`_tessera_spFF3_v2`, Y_cube, X_cube, D, grid, prior, G, rho, n_threads)
}

sample_index_v2 <- function(n, size, probs) {
    .Call(`_tessera_sample_index_v2`, n, size, probs)
}

weighted_backward_sample_v2 <- function(G, rho, identity_evolution, D, filtered_results, theta_next, Sigma_draws, grid, weights, n_threads, K_inv_list) {
    .Call(`_tessera_weighted_backward_sample_v2`, G, rho, identity_evolution, D, filtered_results, theta_next, Sigma_draws, grid, weights, n_threads, K_inv_list)
}

weighted_backward_sample_T_v2 <- function(G, rho, D, filter_output, n_draws, grid, weights, n_threads) {
    .Call(`_tessera_weighted_backward_sample_T_v2`, G, rho, D, filter_output, n_draws, grid, weights, n_threads)
}

optimize_weights_proj_v2 <- function(P, step_size, n_iter) {
    .Call(`_tessera_optimize_weights_proj_v2`, P, step_size, n_iter)
}

compute_Wt_cpp_v2 <- function(log_dens, n_loc, t, step_size, n_iter, n_threads) {
    .Call(`_tessera_compute_Wt_cpp_v2`, log_dens, n_loc, t, step_size, n_iter, n_threads)
}

predict_ffbs_v2 <- function(G, rho, identity_evolution, X, K, noise_ratio, m, C_bb, C_bw, C_ww, nu, Psi, n_draws, n_threads) {
    .Call(`_tessera_predict_ffbs_v2`, G, rho, identity_evolution, X, K, noise_ratio, m, C_bb, C_bw, C_ww, nu, Psi, n_draws, n_threads)
}

temporal_forecast_v2 <- function(G, rho, D, grid, filter_output, X_cube, W, n_ahead, n_draws, n_threads) {
    .Call(`_tessera_temporal_forecast_v2`, G, rho, D, grid, filter_output, X_cube, W, n_ahead, n_draws, n_threads)
}

spatial_interpolation_v2 <- function(G, rho, X_new, D_obs, D_new, D_cross, grid, filter_output, W, t, n_draws, n_threads) {
    .Call(`_tessera_spatial_interpolation_v2`, G, rho, X_new, D_obs, D_new, D_cross, grid, filter_output, W, t, n_draws, n_threads)
}

stack_weights_v2 <- function(log_dens, tol = 1e-8, max_iter = 500L) {
    .Call(`_tessera_stack_weights_v2`, log_dens, tol, max_iter)
}

stack_weights_by_location_v2 <- function(log_dens, tol = 1e-8, max_iter = 500L, n_threads = 0L) {
    .Call(`_tessera_stack_weights_by_location_v2`, log_dens, tol, max_iter, n_threads)
}

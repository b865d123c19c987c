# Thin R entry points: one per registered routine, same argument order.
# Argument shapes and results are documented on each function's help page.
# Each checks the kind of its arguments (matrix, three-way array, list,
# single value) before the native call, so that a wrong kind is an error
# naming the argument; sizes and values are checked by the routine itself.
# The dot-prefixed callers they end in are generated (R/RcppExports.R).

describe_value <- function(x) {
  if (inherits(x, "dist")) return("a 'dist' object (use as.matrix())")
  if (is.data.frame(x)) return("a data frame (use as.matrix())")
  d <- dim(x)
  if (is.null(d)) return(sprintf("a %s vector of length %d", typeof(x), length(x)))
  sprintf("a %s array of dimensions %s", typeof(x), paste(d, collapse = " x "))
}

kind_error <- function(routine, arg, what, x) {
  stop(sprintf("%s(): '%s' must be %s, got %s", routine, arg, what, describe_value(x)),
       call. = FALSE)
}

is_num <- function(x) is.numeric(x) || is.logical(x)

need_matrix <- function(routine, ...) {
  args <- list(...)
  for (a in names(args)) {
    x <- args[[a]]
    if (!is.matrix(x) || !is_num(x)) kind_error(routine, a, "a numeric matrix", x)
    if (a == "grid") need_grid_positions(routine, x)
  }
}

# The routines read a grid's columns by position (alpha, phi, rho, nu); a
# named column elsewhere would be read as another parameter, e.g. a nu
# column in a grid without a rho column as every model's rho.
need_grid_positions <- function(routine, grid) {
  if (ncol(grid) == 4 && (is.null(colnames(grid)) || !all(nzchar(colnames(grid)))))
    stop(sprintf(paste0("%s(): 'grid' has 4 unnamed columns: name them (colnames(grid) <- ",
                        "c(\"alpha\", \"phi\", \"rho\", \"nu\")), since the fourth could be ",
                        "nu or beta; 3 or 5 unnamed columns are read by position"), routine),
         call. = FALSE)
  at <- match(c("alpha", "phi", "rho", "nu"), colnames(grid))
  wrong <- which(!is.na(at) & at != seq_along(at))
  if (length(wrong)) {
    nm <- c("alpha", "phi", "rho", "nu")[wrong[1]]
    stop(sprintf(paste0("%s(): 'grid' column \"%s\" must be column %d (columns by position: ",
                        "alpha, phi, rho, nu), got column %d%s"),
                 routine, nm, wrong[1], at[wrong[1]],
                 if (nm == "nu" && !"rho" %in% colnames(grid)) "; a nu column needs a rho column before it" else ""),
         call. = FALSE)
  }
}

# The routines take a fourth column only beside a fifth (check_grid): a
# named (alpha, phi, rho, nu) grid goes on with their default beta of 1.
routine_grid <- function(grid) {
  if (is.matrix(grid) && ncol(grid) == 4) grid <- cbind(grid, beta = 1)
  grid
}

need_cube <- function(routine, ...) {
  args <- list(...)
  for (a in names(args)) {
    x <- args[[a]]
    if (!is.array(x) || length(dim(x)) != 3 || !is_num(x))
      kind_error(routine, a, "a numeric array with three dimensions", x)
  }
}

need_scalar <- function(routine, ...) {
  args <- list(...)
  for (a in names(args)) {
    x <- args[[a]]
    if (!is_num(x) || length(x) != 1)
      kind_error(routine, a, "a single number", x)
  }
}

need_vector <- function(routine, ...) {
  args <- list(...)
  for (a in names(args)) {
    x <- args[[a]]
    if (!is_num(x)) kind_error(routine, a, "a numeric vector", x)
  }
}

# A state list (prior, or a model of a filter output): its matrices must be
# matrices, "nu" one number; absent names are left to the routine's message.
need_state <- function(routine, arg, x) {
  if (!is.list(x)) kind_error(routine, arg, "a list of matrices", x)
  for (nm in intersect(c("m", "C_bb", "C_bw", "C_ww", "Psi"), names(x)))
    if (!is.matrix(x[[nm]]) || !is_num(x[[nm]]))
      kind_error(routine, sprintf("%s$%s", arg, nm), "a numeric matrix", x[[nm]])
  if ("nu" %in% names(x) && (!is_num(x$nu) || length(x$nu) != 1))
    kind_error(routine, sprintf("%s$nu", arg), "a single number", x$nu)
}

# The values of a prior the routine would otherwise compute with silently
# (symmetry and Psi, see check_prior_blocks), once its kinds are right; a prior of the wrong
# shape or with non-finite entries is left to the routine's own messages.
need_prior_values <- function(routine, arg, x) {
  bl <- x[c("C_bb", "C_bw", "C_ww", "Psi")]
  if (!is.list(x) || any(vapply(bl, function(v) !is.matrix(v) || !is_num(v), TRUE)) ||
      !all(vapply(bl, function(v) all(is.finite(v)), TRUE)) ||
      nrow(bl$C_bb) != ncol(bl$C_bb) || nrow(bl$C_ww) != ncol(bl$C_ww) ||
      nrow(bl$Psi) != ncol(bl$Psi) || any(dim(bl$C_bw) != c(nrow(bl$C_bb), nrow(bl$C_ww))))
    return(invisible())
  check_prior_blocks(lapply(bl, function(v) { storage.mode(v) <- "double"; v }),
                     function(nm, ...) stop(sprintf("%s(): '%s$%s' %s", routine, arg, nm,
                                                    paste0(...)), call. = FALSE),
                     covariances = FALSE)
}

need_list <- function(routine, ...) {
  args <- list(...)
  for (a in names(args))
    if (!is.list(args[[a]]) || is.data.frame(args[[a]]))
      kind_error(routine, a, "a list", args[[a]])
}

seed_rng_v2 <- function(a, b) {
    need_scalar("seed_rng_v2", a = a, b = b)
    .seed_rng_v2(a, b)
}

log_matrix_t_density_v2 <- function(Y_row, M_row, row_scale, L_col, log_det, lgamma_num, lgamma_den, df) {
    r <- "log_matrix_t_density_v2"
    need_matrix(r, Y_row = Y_row, M_row = M_row, L_col = L_col)
    need_scalar(r, row_scale = row_scale, log_det = log_det, lgamma_num = lgamma_num,
                lgamma_den = lgamma_den, df = df)
    .log_matrix_t_density_v2(Y_row, M_row, row_scale, L_col, log_det, lgamma_num, lgamma_den, df)
}

unified_parallel_function_v2 <- function(Y_t, X_t, G, rho, identity_evolution, D, grid, priors, n_models, unused, n, n_threads) {
    r <- "unified_parallel_function_v2"
    need_matrix(r, Y_t = Y_t, X_t = X_t, G = G, D = D, grid = grid)
    need_scalar(r, rho = rho, identity_evolution = identity_evolution, n_models = n_models,
                n = n, n_threads = n_threads)
    if (is.list(priors) && is.finite(n_models))
      for (k in seq_len(min(length(priors), max(0, n_models))))
        need_prior_values(r, sprintf("priors[[%d]]", k), priors[[k]])
    grid <- routine_grid(grid)
    .unified_parallel_function_v2(Y_t, X_t, G, rho, identity_evolution, D, grid, priors, n_models, unused, n, n_threads)
}

spFF3_v2 <- function(Y_cube, X_cube, D, grid, prior, G, rho, n_threads) {
    r <- "spFF3_v2"
    need_cube(r, Y_cube = Y_cube, X_cube = X_cube)
    need_matrix(r, D = D, grid = grid, G = G)
    need_state(r, "prior", prior)
    need_prior_values(r, "prior", prior)
    need_scalar(r, rho = rho, n_threads = n_threads)
    grid <- routine_grid(grid)
    .spFF3_v2(Y_cube, X_cube, D, grid, prior, G, rho, n_threads)
}

# Internal: spFF3_v2's list, each step also holding the strict one-step
# scores ("strict_density_evaluations") that the fit stacks.
spFF3_strict_v2 <- function(Y_cube, X_cube, D, grid, prior, G, n_threads) {
    r <- "spFF3_strict_v2"
    need_cube(r, Y_cube = Y_cube, X_cube = X_cube)
    need_matrix(r, D = D, grid = grid, G = G)
    need_state(r, "prior", prior)
    need_scalar(r, n_threads = n_threads)
    grid <- routine_grid(grid)
    .spFF3_strict_v2(Y_cube, X_cube, D, grid, prior, G, n_threads)
}

sample_index_v2 <- function(n, size, probs) {
    need_scalar("sample_index_v2", n = n, size = size)
    need_vector("sample_index_v2", probs = probs)
    .sample_index_v2(n, size, probs)
}

weighted_backward_sample_v2 <- function(G, rho, identity_evolution, D, filtered_results, theta_next, Sigma_draws, grid, weights, n_threads, K_inv_list) {
    r <- "weighted_backward_sample_v2"
    need_matrix(r, G = G, D = D, grid = grid)
    need_cube(r, theta_next = theta_next, Sigma_draws = Sigma_draws)
    need_vector(r, weights = weights)
    need_scalar(r, rho = rho, identity_evolution = identity_evolution, n_threads = n_threads)
    grid <- routine_grid(grid)
    .weighted_backward_sample_v2(G, rho, identity_evolution, D, filtered_results, theta_next, Sigma_draws, grid, weights, n_threads, K_inv_list)
}

weighted_backward_sample_T_v2 <- function(G, rho, D, filter_output, n_draws, grid, weights, n_threads) {
    r <- "weighted_backward_sample_T_v2"
    need_matrix(r, G = G, D = D, grid = grid)
    need_vector(r, weights = weights)
    need_scalar(r, rho = rho, n_draws = n_draws, n_threads = n_threads)
    grid <- routine_grid(grid)
    .weighted_backward_sample_T_v2(G, rho, D, filter_output, n_draws, grid, weights, n_threads)
}

optimize_weights_proj_v2 <- function(P, step_size, n_iter) {
    need_matrix("optimize_weights_proj_v2", P = P)
    need_scalar("optimize_weights_proj_v2", step_size = step_size, n_iter = n_iter)
    .optimize_weights_proj_v2(P, step_size, n_iter)
}

compute_Wt_cpp_v2 <- function(log_dens, n_loc, t, step_size, n_iter, n_threads) {
    need_scalar("compute_Wt_cpp_v2", n_loc = n_loc, t = t, step_size = step_size,
                n_iter = n_iter, n_threads = n_threads)
    .compute_Wt_cpp_v2(log_dens, n_loc, t, step_size, n_iter, n_threads)
}

predict_ffbs_v2 <- function(G, rho, identity_evolution, X, K, noise_ratio, m, C_bb, C_bw, C_ww, nu, Psi, n_draws, n_threads) {
    r <- "predict_ffbs_v2"
    need_matrix(r, G = G, X = X, K = K, m = m, C_bb = C_bb, C_bw = C_bw, C_ww = C_ww, Psi = Psi)
    need_scalar(r, rho = rho, identity_evolution = identity_evolution, noise_ratio = noise_ratio,
                nu = nu, n_draws = n_draws, n_threads = n_threads)
    .predict_ffbs_v2(G, rho, identity_evolution, X, K, noise_ratio, m, C_bb, C_bw, C_ww, nu, Psi, n_draws, n_threads)
}

temporal_forecast_v2 <- function(G, rho, D, grid, filter_output, X_cube, W, n_ahead, n_draws, n_threads) {
    r <- "temporal_forecast_v2"
    need_matrix(r, G = G, D = D, grid = grid, W = W)
    need_cube(r, X_cube = X_cube)
    need_scalar(r, rho = rho, n_ahead = n_ahead, n_draws = n_draws, n_threads = n_threads)
    grid <- routine_grid(grid)
    .temporal_forecast_v2(G, rho, D, grid, filter_output, X_cube, W, n_ahead, n_draws, n_threads)
}

spatial_interpolation_v2 <- function(G, rho, X_new, D_obs, D_new, D_cross, grid, filter_output, W, t, n_draws, n_threads) {
    r <- "spatial_interpolation_v2"
    need_matrix(r, G = G, X_new = X_new, D_obs = D_obs, D_new = D_new, D_cross = D_cross,
                grid = grid, W = W)
    need_scalar(r, rho = rho, t = t, n_draws = n_draws, n_threads = n_threads)
    grid <- routine_grid(grid)
    .spatial_interpolation_v2(G, rho, X_new, D_obs, D_new, D_cross, grid, filter_output, W, t, n_draws, n_threads)
}

stack_weights_v2 <- function(log_dens, tol = 1e-8, max_iter = 500L) {
    need_list("stack_weights_v2", log_dens = log_dens)
    need_scalar("stack_weights_v2", tol = tol, max_iter = max_iter)
    .stack_weights_v2(log_dens, tol, max_iter)
}

stack_weights_by_location_v2 <- function(log_dens, tol = 1e-8, max_iter = 500L, n_threads = 0L) {
    r <- "stack_weights_by_location_v2"
    need_list(r, log_dens = log_dens)
    need_scalar(r, tol = tol, max_iter = max_iter, n_threads = n_threads)
    .stack_weights_by_location_v2(log_dens, tol, max_iter, n_threads)
}

# Internal: held-out kriging densities of every site (the fit's kriging
# weights stack them); folds[j] is site j's fold, 0 for never held out.
kriging_density_v2 <- function(Y_cube, X_cube, D, grid, prior, G, folds, n_threads) {
    r <- "kriging_density_v2"
    need_cube(r, Y_cube = Y_cube, X_cube = X_cube)
    need_matrix(r, D = D, grid = grid, G = G)
    need_state(r, "prior", prior)
    need_vector(r, folds = folds)
    need_scalar(r, n_threads = n_threads)
    grid <- routine_grid(grid)
    .kriging_density_v2(Y_cube, X_cube, D, grid, prior, G, as.integer(folds), n_threads)
}

# The store of model outputs: the one seam through which a fit reaches the
# per-model filter outputs. Everything else asks the store (the densities,
# the state of model k at step t, a backward, forecast or kriging batch) and
# never indexes the filter's list itself. This store keeps the list in this
# process; a store spread over the workers of a cluster answers the same
# requests with each worker holding its own share of the models.

new_local_store <- function(filter_output) {
  structure(list(ff = filter_output), class = c("tessera_store_local", "tessera_store"))
}

# Context of a request: what the routines need besides the model outputs.
store_context <- function(fit) {
  list(G = fit$evolution$G, rho = fit$evolution$rho, D = fit$record$D, grid = fit$grid,
       n_threads = fit$n_threads)
}

store_n_steps <- function(store) UseMethod("store_n_steps")
# The one-step scores the fit stacks: y_t's density under each model's law
# before y_t (strict), not the filter output's own densities, which score
# y_t with the column law it has already taken in.
store_densities <- function(store) UseMethod("store_densities")
store_state <- function(store, model, t) UseMethod("store_state")
# Every model's column law (nu, Psi) at step t: small, whatever n is.
store_column_law <- function(store, t) UseMethod("store_column_law")
# Frees what the store holds outside this process (a fit that failed).
store_release <- function(store) UseMethod("store_release")
store_release.tessera_store <- function(store) invisible(FALSE)
store_backward <- function(store, ctx, n_draws, weights) UseMethod("store_backward")
store_forecast <- function(store, ctx, X_cube, W, n_ahead, n_draws, from) UseMethod("store_forecast")
store_krige <- function(store, ctx, X_new, D_new, D_cross, W, t, n_draws) UseMethod("store_krige")

# Models filtered later over the same steps (a grid extended past its edge)
# join the store after the ones it holds, in the order of their grid rows.
store_append <- function(store, filter_output) UseMethod("store_append")

store_n_steps.tessera_store_local <- function(store) length(store$ff)

# Per step, per-model columns are bound and per-model lists joined, so any
# per-model output the filter gives is carried the same way.
store_append.tessera_store_local <- function(store, filter_output) {
  if (length(filter_output) != length(store$ff))
    stop("the models to append cover ", length(filter_output), " steps, the store ",
         length(store$ff), call. = FALSE)
  store$ff <- Map(function(a, b) {
    for (nm in names(a)) a[[nm]] <- if (is.matrix(a[[nm]])) cbind(a[[nm]], b[[nm]])
                                    else c(a[[nm]], b[[nm]])
    a
  }, store$ff, filter_output)
  store
}

store_densities.tessera_store_local <- function(store) {
  lapply(store$ff, function(s) {
    if (is.null(s$strict_density_evaluations)) s$density_evaluations
    else s$strict_density_evaluations
  })
}

store_state.tessera_store_local <- function(store, model, t) {
  store$ff[[t]]$filtered_results[[model]]
}

store_column_law.tessera_store_local <- function(store, t) {
  lapply(store$ff[[t]]$filtered_results, function(s) list(nu = s$nu, Psi = s$Psi))
}

# Backward draws of the state path: a list over steps of (p + n) x q x S.
store_backward.tessera_store_local <- function(store, ctx, n_draws, weights) {
  weighted_backward_sample_T_v2(ctx$G, ctx$rho, ctx$D, store$ff, n_draws, ctx$grid, weights,
                                ctx$n_threads)
}

# Predictive draws of the observations for the steps after step `from`:
# the forecast routine starts at the filtered states of `from` (given twice:
# its step 0 is a throw-away draw under uniform weights, its step 1 the
# first step ahead) and carries them n_ahead further steps. X_cube holds the
# designs of steps from + 1, ..., from + 1 + n_ahead; W (M x 1) the weights.
store_forecast.tessera_store_local <- function(store, ctx, X_cube, W, n_ahead, n_draws, from) {
  if (is.null(from)) {
    # One-step predictions over the whole fitted period and beyond.
    return(temporal_forecast_v2(ctx$G, ctx$rho, ctx$D, ctx$grid, store$ff, X_cube, W, n_ahead,
                                n_draws, ctx$n_threads))
  }
  ff <- store$ff[c(from, from)]
  X <- array(c(X_cube[, , 1], X_cube), dim(X_cube) + c(0, 0, 1))
  out <- temporal_forecast_v2(ctx$G, ctx$rho, ctx$D, ctx$grid, ff, X, W, n_ahead, n_draws,
                              ctx$n_threads)
  out[-1]
}

# Kriging draws at new sites for step t (beyond the filter when t > steps).
store_krige.tessera_store_local <- function(store, ctx, X_new, D_new, D_cross, W, t, n_draws) {
  spatial_interpolation_v2(ctx$G, ctx$rho, X_new, ctx$D, D_new, D_cross, ctx$grid,
                           store$ff[seq_len(min(t, length(store$ff)))], W, t, n_draws,
                           ctx$n_threads)
}

# The store of model outputs: the one seam through which a fit reaches the
# per-model filter outputs. A store is made by new_store(), which runs the
# filter for the fit, and answers every later request (the densities, the
# state of model k at step t, backward, forecast and kriging draws). Its
# models live in native memory: in this process (the local backend), or
# spread over the workers of a `parallel` cluster, each holding its own
# share (R/store_cluster.R). Both backends call the same native entries,
# and the models of forecast and kriging draws come from one native rule.

# The store of a fit: the filter of every model of `grid` on the record.
# Rows observing nested sets of the responses (rec$partial) are modelled by
# a store of one local store per set (R/store_factored.R).
# scored_only: every model is filtered and scored, but its n x n covariances
# are kept only at the steps store_keep() asks for (in this process; a
# cluster's workers keep every model).
new_store <- function(rec, grid, prior, evo, n_threads, cluster = NULL, verbose = FALSE,
                      scored_only = FALSE) {
  if (!is.null(cluster)) return(new_cluster_store(cluster, rec, grid, prior, evo, n_threads))
  if (!is.null(rec$partial))
    return(new_factored_store(rec, grid, prior, evo, n_threads, verbose, scored_only))
  new_local_store(rec, grid, prior, evo, n_threads, verbose, scored_only)
}

# A fit keeps a model's covariances at a step only where a request can draw
# the model from that step's state with weight above this (option
# tessera.keep_threshold; a negative value keeps all); elsewhere the model is
# scored only, and filtered again if a request draws it there.
keep_threshold <- function() {
  x <- getOption("tessera.keep_threshold", 1e-6)
  if (!is.numeric(x) || length(x) != 1 || is.na(x))
    arg_error("tessera.keep_threshold", "(an option) must be one number")
  x
}

# The slots (steps x models) whose states the fit's requests read with
# weight above the threshold: backward paths draw every step's model from
# the global weights; kriging at step t >= 2 reads step t by column t of the
# kriging weights, at step 1 by their last column (T = 1: by equal weights);
# forecasts, and kriging past the fit, start from step T by a horizon's
# weights.
weight_mask <- function(global, kriging, horizon) {
  thr <- keep_threshold()
  TT <- ncol(kriging); M <- length(global)
  mask <- matrix(global > thr, TT, M, byrow = TRUE) | t(kriging > thr)
  mask[1, ] <- if (TT == 1) TRUE else global > thr | kriging[, TT] > thr
  mask[TT, ] <- mask[TT, ] | apply(horizon > thr, 1, any)
  mask
}

# The slots (steps x models, logical) a request for `models` at `steps`
# (every step when NULL) reads; `models` may itself be such a matrix.
keep_slots <- function(n_steps, n_models, models, steps = NULL) {
  if (is.matrix(models)) {
    if (!is.logical(models) || anyNA(models) || !identical(dim(models), c(n_steps, n_models)))
      arg_error("models", sprintf("must be grid rows, or a %d x %d matrix of TRUE or FALSE (steps x models)",
                                  n_steps, n_models))
    return(models)
  }
  models <- unique(as.integer(models))
  if (anyNA(models) || any(models < 1 | models > n_models))
    arg_error("models", "must be grid rows from 1 to ", n_models)
  if (is.null(steps)) steps <- seq_len(n_steps)
  steps <- unique(as.integer(steps))
  if (anyNA(steps) || any(steps < 1 | steps > n_steps))
    arg_error("steps", "must be steps from 1 to ", n_steps)
  mask <- matrix(FALSE, n_steps, n_models)
  mask[steps, models] <- TRUE
  mask
}

# Which model each of n draws uses: grid rows by weight, from R's stream,
# by the native rule the backward pass follows at every step. Every
# backend's draws of paths and of Sigma take their models from here, as
# integers like the native pass's.
draw_models <- function(weights, n) {
  if (!is.numeric(weights) || !length(weights) || !all(is.finite(weights)) || any(weights < 0) ||
      !any(weights > 0))
    arg_error("weights", "must be finite numbers >= 0, not all 0 (a model's weight)")
  as.integer(sample_index_v2(length(weights), n, weights)) + 1L
}

# Sigma's posterior under each model at step t: list(par), par[[k]] the
# law of model k (list(df, S), an inverse Wishart), or what a store that
# composes Sigma keeps instead. The filter's (nu, Psi) count each row half,
# so the conjugate law IW(nu0 + rows, Psi0 + sum of squared errors) is
# IW(2 nu - nu0, 2 Psi - Psi0).
store_sigma_law <- function(store, t) UseMethod("store_sigma_law")
store_sigma_law.tessera_store <- function(store, t) {
  prior <- store_prior(store)
  list(par = lapply(store_column_law(store, t), function(s) {
    list(df = 2 * s$nu - prior$nu, S = 2 * s$Psi - prior$Psi)
  }))
}
# Draws of Sigma from `law` (store_sigma_law()), draw s under model
# models[s]: one Wishart batch per model, inverted.
store_sigma_draws <- function(store, law, models) UseMethod("store_sigma_draws")
store_sigma_draws.tessera_store <- function(store, law, models) {
  q <- nrow(law$par[[1]]$S)
  draws <- array(0, c(q, q, length(models)))
  for (m in unique(models)) {
    at <- which(models == m)
    Wd <- stats::rWishart(length(at), law$par[[m]]$df, solve(law$par[[m]]$S))
    for (j in seq_along(at)) draws[, , at[j]] <- solve(Wd[, , j])
  }
  draws
}
# The prior the store's models were filtered from.
store_prior <- function(store) UseMethod("store_prior")
store_prior.tessera_store <- function(store) store$env$recipe$prior

# What the routines need besides the model outputs.
store_context <- function(fit) {
  list(G = fit$evolution$G, D = fit$record$D, grid = fit$grid, n_threads = fit$n_threads)
}

store_n_steps <- function(store) UseMethod("store_n_steps")
# The one-step scores the fit stacks: y_t's density under each model's law
# before y_t (strict), not the filter's own densities, which score y_t
# with the column law it has already taken in.
store_densities <- function(store) UseMethod("store_densities")
store_state <- function(store, model, t) UseMethod("store_state")
# Every model's column law (nu, Psi) at step t: small, whatever n is.
store_column_law <- function(store, t) UseMethod("store_column_law")
# The whole filter output as R lists (n x n blocks and all), in the layout
# of the filter routine with strict scores.
store_outputs <- function(store) UseMethod("store_outputs")
# Frees what the store holds outside this process (a fit that failed).
store_release <- function(store) UseMethod("store_release")
store_release.tessera_store <- function(store) invisible(FALSE)
# Backward draws of the state path: list(theta = a list over steps of
# (p + n) x q x S, models = each path's grid row at each step (T x S),
# Sigma = each path's q x q column covariance), so that what is drawn later
# for a path is conditioned on that path's models and Sigma.
store_backward <- function(store, ctx, n_draws, weights) UseMethod("store_backward")
# Predictive draws of the observations. from = NULL: over the fitted period
# (step i predicts from the filtered states of step i + 1, weights from
# column i of [uniform | W]) and n_ahead steps past it. from = a step: the
# n_ahead + 1 steps after it, every draw's model from W's last column;
# X_cube then holds the designs of steps from + 1, ..., from + 1 + n_ahead.
store_forecast <- function(store, ctx, X_cube, W, n_ahead, n_draws, from) UseMethod("store_forecast")
# Kriging draws at new sites for step t (beyond the filter when t > steps).
# `models`: each draw's model when the caller drew them (.kriging_models(),
# the rule every backend follows), else NULL.
store_krige <- function(store, ctx, X_new, D_new, D_cross, W, t, n_draws, models = NULL)
  UseMethod("store_krige")
# Models filtered later over the same steps (a grid extended past its edge)
# join the store after the ones it holds, in the order of their rows. Every
# backend extends; the caller keeps the store returned.
store_extend <- function(store, rows, verbose = FALSE) UseMethod("store_extend")
# The n x n covariances of `models` at `steps` (every step when NULL; or
# `models` a steps x models logical matrix of slots) kept from now on:
# slots that were scored only are filtered again (to the bit the same
# filter). Every request that reads a model's covariances asks for them first.
store_keep <- function(store, models, steps = NULL) UseMethod("store_keep")
store_keep.tessera_store <- function(store, models, steps = NULL) invisible(store)
# Which slots keep their covariances: steps x models, logical.
store_kept <- function(store) UseMethod("store_kept")
store_kept.tessera_store <- function(store) {
  d <- store_densities(store)
  matrix(TRUE, length(d), ncol(d[[1]]))
}
# Held-out kriging densities of every site, the folds filtered apart; Y, when
# given, in place of the store's responses (a held-out site's own level
# taken off as a new site's would be); rows, when given, the grid's models
# to score (the columns of the result); a store may take more (knots: the
# held-out levels' error).
store_held_out <- function(store, folds, Y = NULL, rows = NULL, ...) UseMethod("store_held_out")

# ---- the local backend ----------------------------------------------------

# The recipe of the store (data, prior, evolution, grid) stays beside the
# native pointer: a fit read back from a file has only a null pointer, and
# its store is filtered again from the recipe the first time it is asked,
# with the same results (the filter is deterministic).
new_local_store <- function(rec, grid, prior, evo, n_threads, verbose = FALSE,
                            scored_only = FALSE) {
  keep <- if (scored_only) matrix(FALSE, dim(rec$Y)[3], nrow(grid))
  store <- local_store(rec, grid, prior, evo, n_threads,
                       function(recipe) filter_native(recipe, grid, verbose, keep))
  store$env$keep <- keep
  store
}

# A local store over filter outputs given as R lists (collected from a cluster).
local_store_from_outputs <- function(ff, rec, grid, prior, evo, n_threads) {
  local_store(rec, grid, prior, evo, n_threads, function(recipe) .store_from_outputs(ff))
}

# The store's environment: its recipe, grid and the pointer `fill(recipe)` makes.
local_store <- function(rec, grid, prior, evo, n_threads, fill) {
  env <- new.env(parent = emptyenv())
  env$recipe <- list(Y = rec$Y, X = rec$X, D = rec$D, prior = prior, G = evo$G,
                     n_threads = n_threads)
  env$grid <- grid
  env$ptr <- fill(env$recipe)
  structure(list(env = env), class = c("tessera_store_local", "tessera_store"))
}

# The strict filter of `grid`'s models into a new native store, with a
# progress bar for long filters; keep: NULL keeps every model's
# covariances, else only those of the models (a vector) or slots (a steps x
# models matrix) marked TRUE. steps: the filter stops after this many steps
# (a store of those steps only).
filter_native <- function(recipe, grid, verbose = FALSE, keep = NULL, steps = NULL) {
  old <- options(tessera.progress = filter_progress(verbose))
  on.exit(options(old))
  Y <- recipe$Y; X <- recipe$X
  if (!is.null(steps) && steps < dim(Y)[3]) {
    Y <- Y[, , seq_len(steps), drop = FALSE]
    X <- X[, , seq_len(steps), drop = FALSE]
  }
  if (is.null(keep))
    return(.store_filter(Y, X, recipe$D, grid, recipe$prior, recipe$G,
                         recipe$n_threads))
  .store_score(Y, X, recipe$D, grid, recipe$prior, recipe$G, keep, recipe$n_threads)
}

store_alive <- function(ptr) {
  !is.null(ptr) && !inherits(tryCatch(.store_info(ptr), error = function(e) e), "error")
}

local_ptr <- function(store, quiet = FALSE) {
  env <- store$env
  if (!store_alive(env$ptr)) {
    if (!quiet)
      message(sprintf(paste0("tessera: a saved fit does not keep its model store; ",
                             "filtering its %d models again"), nrow(env$grid)))
    env$ptr <- if (is.null(env$recipe$D_kk)) filter_native(env$recipe, env$grid, keep = env$keep)
               else knots_filter_native(env$recipe, env$grid)
  }
  env$ptr
}

# The models that lack a slot asked for are filtered again, each only as
# far as its last step asked for (the models that stop at the same step
# together), keeping the blocks of the missing slots only.
store_keep.tessera_store_local <- function(store, models, steps = NULL) {
  env <- store$env
  if (is.null(env$keep)) return(invisible(store))
  need <- keep_slots(nrow(env$keep), ncol(env$keep), models, steps) & !env$keep
  rows <- which(colSums(need) > 0)
  if (!length(rows)) return(invisible(store))
  ptr <- local_ptr(store)
  last <- apply(need[, rows, drop = FALSE], 2, function(x) max(which(x)))
  for (L in sort(unique(last))) {
    at <- rows[last == L]
    more <- filter_native(env$recipe, env$grid[at, , drop = FALSE],
                          keep = need[seq_len(L), at, drop = FALSE], steps = L)
    .store_keep(ptr, more, at)
    env$keep[, at] <- env$keep[, at] | need[, at]
  }
  invisible(store)
}

store_kept.tessera_store_local <- function(store) {
  if (is.null(store$env$keep)) matrix(TRUE, store_n_steps(store), nrow(store$env$grid))
  else store$env$keep
}

store_extend.tessera_store_local <- function(store, rows, verbose = FALSE) {
  env <- store$env
  ptr <- local_ptr(store)
  # The new models are scored as the first ones were.
  more <- filter_native(env$recipe, rows, verbose, if (!is.null(env$keep)) rep(FALSE, nrow(rows)))
  .store_append(ptr, more)
  if (!is.null(env$keep)) env$keep <- cbind(env$keep, matrix(FALSE, nrow(env$keep), nrow(rows)))
  env$grid <- rbind(env$grid, rows)
  store
}

store_n_steps.tessera_store_local <- function(store) as.integer(.store_info(local_ptr(store))[["steps"]])

store_densities.tessera_store_local <- function(store) .store_densities(local_ptr(store), TRUE)

store_state.tessera_store_local <- function(store, model, t) {
  # A bad model or step is left to the routine, which names it.
  if (valid_step(t, store_n_steps(store)) && valid_step(model, nrow(store$env$grid)))
    store_keep(store, model, t)
  .store_state(local_ptr(store), model, t)
}

store_column_law.tessera_store_local <- function(store, t) {
  .store_column_law(local_ptr(store), t)
}

store_outputs.tessera_store_local <- function(store) {
  store_keep(store, seq_len(nrow(store$env$grid)))
  .store_outputs(local_ptr(store))
}

store_backward.tessera_store_local <- function(store, ctx, n_draws, weights) {
  store_keep(store, which(weights > 0))
  .store_backward(local_ptr(store), ctx$G, ctx$D, n_draws, ctx$grid, weights, ctx$n_threads)
}

store_forecast.tessera_store_local <- function(store, ctx, X_cube, W, n_ahead, n_draws, from) {
  keep_forecast_slots(store, W, from)
  .store_forecast(local_ptr(store), ctx$G, ctx$D, ctx$grid, X_cube, W, n_ahead,
                        n_draws, if (is.null(from)) 0L else from, list(), ctx$n_threads)
}

store_krige.tessera_store_local <- function(store, ctx, X_new, D_new, D_cross, W, t, n_draws,
                                            models = NULL) {
  keep_kriging_slots(store, W, t, models)
  .store_krige(local_ptr(store), ctx$G, X_new, ctx$D, D_new, D_cross, ctx$grid,
                     W, t, if (is.null(models)) integer(0) else as.integer(models), n_draws,
                     ctx$n_threads)
}

# One whole number from 1 to TT (a step, or a grid row).
valid_step <- function(t, TT) {
  is.numeric(t) && length(t) == 1 && !is.na(t) && t == round(t) && t >= 1 && t <= TT
}

# The slots a forecast reads. from = a step: that step, every draw's model
# by W's last column. Over the fitted period (from = NULL): step i + 1 by
# column i of W for i >= 1, and step 1 by equal weights (every model);
# the steps past the fit continue from the last of these.
keep_forecast_slots <- function(store, W, from) {
  if (!is.matrix(W) || !is.numeric(W) || anyNA(W)) return(invisible())
  TT <- store_n_steps(store); M <- nrow(W)
  if (M != nrow(store$env$grid)) return(invisible())
  if (!is.null(from)) {
    if (ncol(W) && valid_step(from, TT)) store_keep(store, which(W[, ncol(W)] > 0), from)
    return(invisible())
  }
  steps <- min(ncol(W) + 1L, TT)
  mask <- matrix(FALSE, TT, M)
  mask[1, ] <- TRUE
  if (steps > 1) mask[2:steps, ] <- t(W[, seq_len(steps - 1), drop = FALSE] > 0)
  store_keep(store, mask)
}

# The slots kriging at step t reads: step min(t, T), by the models drawn or
# by every model W can draw there.
keep_kriging_slots <- function(store, W, t, models) {
  TT <- store_n_steps(store)
  if (!is.numeric(t) || length(t) != 1 || is.na(t) || t < 1) return(invisible())
  if (is.null(models)) {
    if (!is.matrix(W) || !is.numeric(W) || anyNA(W)) return(invisible())
    models <- if (ncol(W)) which(rowSums(W > 0) > 0) else seq_len(nrow(store$env$grid))
  }
  store_keep(store, models, min(t, TT))
}

store_held_out.tessera_store_local <- function(store, folds, Y = NULL, rows = NULL, ...) {
  r <- store$env$recipe
  grid <- store$env$grid
  if (!is.null(rows)) grid <- grid[rows, , drop = FALSE]
  kriging_density_v2(if (is.null(Y)) r$Y else Y, r$X, r$D, grid, r$prior, r$G, folds, r$n_threads)
}

print.tessera_native_store <- function(x, ...) {
  info <- tryCatch(.store_info(x), error = function(e) NULL)
  if (is.null(info)) cat("<tessera native store: empty (not kept in a saved fit)>\n")
  else cat(sprintf("<tessera native store: %d models x %d steps, n = %d, q = %d, %s>\n",
                   info[["models"]], info[["steps"]], info[["n"]], info[["q"]],
                   format_bytes(info[["bytes"]])))
  invisible(x)
}

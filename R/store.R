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
new_store <- function(rec, grid, prior, evo, n_threads, cluster = NULL, verbose = FALSE) {
  if (!is.null(cluster)) return(new_cluster_store(cluster, rec, grid, prior, evo, n_threads))
  if (!is.null(rec$partial)) return(new_factored_store(rec, grid, prior, evo, n_threads, verbose))
  new_local_store(rec, grid, prior, evo, n_threads, verbose)
}

# What the routines need besides the model outputs.
store_context <- function(fit) {
  list(G = fit$evolution$G, rho = fit$evolution$rho, D = fit$record$D, grid = fit$grid,
       n_threads = fit$n_threads)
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
# join the store after the ones it holds, in the order of their rows.
store_extend <- function(store, rows, verbose = FALSE) UseMethod("store_extend")
# Whether the store can take more models (a grid extension).
store_extensible <- function(store) UseMethod("store_extensible")
store_extensible.tessera_store <- function(store) FALSE
# Held-out kriging densities of every site, the folds filtered apart; Y, when
# given, in place of the store's responses (a held-out site's own level
# taken off as a new site's would be); rows, when given, the grid's models
# to score (the columns of the result).
store_held_out <- function(store, folds, Y = NULL, rows = NULL) UseMethod("store_held_out")

# ---- the local backend ----------------------------------------------------

# The recipe of the store (data, prior, evolution, grid) stays beside the
# native pointer: a fit read back from a file has only a null pointer, and
# its store is filtered again from the recipe the first time it is asked,
# with the same results (the filter is deterministic).
new_local_store <- function(rec, grid, prior, evo, n_threads, verbose = FALSE) {
  local_store(rec, grid, prior, evo, n_threads, function(recipe) filter_native(recipe, grid, verbose))
}

# A local store over filter outputs given as R lists (collected from a cluster).
local_store_from_outputs <- function(ff, rec, grid, prior, evo, n_threads) {
  local_store(rec, grid, prior, evo, n_threads, function(recipe) .store_from_outputs(ff))
}

# The store's environment: its recipe, grid and the pointer `fill(recipe)` makes.
local_store <- function(rec, grid, prior, evo, n_threads, fill) {
  env <- new.env(parent = emptyenv())
  env$recipe <- list(Y = rec$Y, X = rec$X, D = rec$D, prior = prior, G = evo$G, rho = evo$rho,
                     n_threads = n_threads)
  env$grid <- grid
  env$ptr <- fill(env$recipe)
  structure(list(env = env), class = c("tessera_store_local", "tessera_store"))
}

# The strict filter of `grid`'s models into a new native store, with a
# progress bar for long filters.
filter_native <- function(recipe, grid, verbose = FALSE) {
  old <- options(tessera.progress = filter_progress(verbose))
  on.exit(options(old))
  .store_filter(recipe$Y, recipe$X, recipe$D, grid, recipe$prior, recipe$G, recipe$rho,
               recipe$n_threads)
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
    env$ptr <- if (is.null(env$recipe$D_kk)) filter_native(env$recipe, env$grid)
               else knots_filter_native(env$recipe, env$grid)
  }
  env$ptr
}

store_extensible.tessera_store_local <- function(store) TRUE

store_extend.tessera_store_local <- function(store, rows, verbose = FALSE) {
  env <- store$env
  ptr <- local_ptr(store)
  more <- filter_native(env$recipe, rows, verbose)
  .store_append(ptr, more)
  env$grid <- rbind(env$grid, rows)
  store
}

store_n_steps.tessera_store_local <- function(store) as.integer(.store_info(local_ptr(store))[["steps"]])

store_densities.tessera_store_local <- function(store) .store_densities(local_ptr(store), TRUE)

store_state.tessera_store_local <- function(store, model, t) {
  .store_state(local_ptr(store), model, t)
}

store_column_law.tessera_store_local <- function(store, t) {
  .store_column_law(local_ptr(store), t)
}

store_outputs.tessera_store_local <- function(store) .store_outputs(local_ptr(store))

# Backward draws of the state path: a list over steps of (p + n) x q x S.
store_backward.tessera_store_local <- function(store, ctx, n_draws, weights) {
  .store_backward(local_ptr(store), ctx$G, ctx$rho, ctx$D, n_draws, ctx$grid, weights,
                        ctx$n_threads)
}

store_forecast.tessera_store_local <- function(store, ctx, X_cube, W, n_ahead, n_draws, from) {
  .store_forecast(local_ptr(store), ctx$G, ctx$rho, ctx$D, ctx$grid, X_cube, W, n_ahead,
                        n_draws, if (is.null(from)) 0L else from, list(), ctx$n_threads)
}

store_krige.tessera_store_local <- function(store, ctx, X_new, D_new, D_cross, W, t, n_draws,
                                            models = NULL) {
  .store_krige(local_ptr(store), ctx$G, ctx$rho, X_new, ctx$D, D_new, D_cross, ctx$grid,
                     W, t, if (is.null(models)) integer(0) else as.integer(models), n_draws,
                     ctx$n_threads)
}

store_held_out.tessera_store_local <- function(store, folds, Y = NULL, rows = NULL) {
  r <- store$env$recipe
  grid <- store$env$grid
  if (!is.null(rows)) grid <- grid[rows, , drop = FALSE]
  kriging_density_v2(if (is.null(Y)) r$Y else Y, r$X, r$D, grid, r$prior, r$G, r$rho, folds,
                     r$n_threads)
}

print.tessera_native_store <- function(x, ...) {
  info <- tryCatch(.store_info(x), error = function(e) NULL)
  if (is.null(info)) cat("<tessera native store: empty (not kept in a saved fit)>\n")
  else cat(sprintf("<tessera native store: %d models x %d steps, n = %d, q = %d, %s>\n",
                   info[["models"]], info[["steps"]], info[["n"]], info[["q"]],
                   format_bytes(info[["bytes"]])))
  invisible(x)
}

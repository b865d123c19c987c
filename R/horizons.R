# Stacking weights per forecast horizon. The one-step scores reward the
# models that follow the last few steps best, which are not those that
# forecast a week ahead best (near-noise random walks win at one step and
# lose at seven). Each horizon h gets weights stacked over time, as the
# one-step ones, from every model's h-step-ahead densities of every
# observed row at every fitted step.

# A horizon's weights need scores from this many steps; with fewer, the
# weights of the last horizon that has them serve it.
min_horizon_steps <- 10L

# Per origin and horizon h = 1..H, the n x M densities of the step h ahead,
# or NULL where the store cannot give them (the factored store of partly
# observed rows).
store_horizon_densities <- function(store, H, n_threads) UseMethod("store_horizon_densities")
store_horizon_densities.default <- function(store, H, n_threads) NULL
store_horizon_densities.tessera_store_local <- function(store, H, n_threads) {
  r <- store$env$recipe
  .store_horizon_densities(local_ptr(store), r$Y, r$X, r$G, store$env$grid, H, n_threads)
}

# M x H weights, column h for forecasts h steps ahead (column 1: the
# one-step weights w1), and for each horizon the horizon whose scores it
# took (`from`) and how many steps scored it.
horizon_weights <- function(store, H, w1, tol, n_threads) {
  M <- length(w1)
  out <- list(W = matrix(w1, M, H), from = rep(1L, H), steps = rep(NA_integer_, H), note = NULL)
  if (H == 1) return(out)
  dens <- store_horizon_densities(store, H, n_threads)
  if (is.null(dens)) {
    out$note <- "the one-step weights serve every horizon (partly observed rows)"
    return(out)
  }
  last <- 1L
  for (h in seq_len(H)[-1]) {
    d <- dens[[h]]
    out$steps[h] <- sum(vapply(d, function(m) any(!is.na(m[, 1])), TRUE))
    if (out$steps[h] >= min_horizon_steps) {
      sw <- stack_weights_v2(d, tol, 500L)
      out$W[, h] <- sw$W[, ncol(sw$W)]
      last <- h
    } else {
      out$W[, h] <- out$W[, last]
    }
    out$from[h] <- last
  }
  short <- which(out$from != seq_len(H))
  if (length(short))
    out$note <- sprintf("horizon(s) %s scored at fewer than %d steps take the weights of %s",
                        paste(short, collapse = ", "), min_horizon_steps,
                        paste(unique(out$from[short]), collapse = ", "))
  out
}

check_horizons <- function(horizons) check_count_arg(horizons, "horizons", 1)

# The weights of forecasts h steps ahead (h >= 1); past the last scored
# horizon, those of the last. A fit made before horizons had weights uses
# its one-step weights.
forecast_weights <- function(fit, h) {
  W <- fit$weights$horizon
  if (is.null(W)) return(fit$weights$global)
  W[, min(h, ncol(W))]
}

# predict(): forecasts at fitted sites, kriging at new sites, both from the
# native routines through the store; a long table in the user's units out.

# Steps beyond the fit for times after the last fitted one: by the regular
# step where the axis has one, else by rank among the new times.
steps_ahead <- function(rec, tv) {
  L <- length(rec$times)
  last <- rec$times[L]
  if (!is_time_like(tv) || !is_time_like(last))
    arg_error("newdata", "has times that are not fitted times: ",
              paste(first_few(unique(format(tv)), 3), collapse = ", "))
  after <- as.numeric(tv) - as.numeric(last)
  if (any(after <= 0))
    arg_error("newdata", "has time ", format(tv[after <= 0][1]),
              ", which is neither a fitted time nor after the last one")
  if (!is.na(rec$time_step)) {
    h <- after / rec$time_step
    if (any(abs(h - round(h)) > 1e-8))
      arg_error("newdata", "has times off the fit's regular step of ", format(rec$time_step))
    return(as.integer(round(h)))
  }
  match(as.numeric(tv), sort(unique(as.numeric(tv))))
}

new_site_coordinates <- function(rec, newdata, rows) {
  if (inherits(newdata, "sf")) {
    xy <- sf::st_coordinates(newdata)[rows, 1:2, drop = FALSE]
  } else {
    miss <- setdiff(rec$coord_cols, names(newdata))
    if (length(miss))
      arg_error("newdata", "must give the coordinates (", paste(rec$coord_cols, collapse = ", "),
                ") of sites not in the fit")
    xy <- as.matrix(as.data.frame(newdata)[rows, rec$coord_cols, drop = FALSE])
  }
  check_coordinates(xy, rec$distance, "newdata", paste("row", rows))
  xy
}

# The design of every fitted site for `H` steps ahead, with the rows asked
# for filled in; other rows stay 0 (a site's draw depends only on its own row).
forecast_design <- function(rec, i, h, Xrows, H) {
  X <- array(0, c(length(rec$sites), dim(rec$X)[2], H))
  for (r in seq_along(i)) X[i[r], , h[r]] <- Xrows[r, ]
  X
}

# The draws of a prediction: S per row asked for, and a forecast's S per
# fitted site at every step up to the furthest (with its design).
check_predict_memory <- function(rows, H, n, q, p, S, arg, value) {
  bytes <- 8 * (as.numeric(rows) * q * S + as.numeric(H) * n * (q * S + p))
  check_request_memory(arg, value, bytes, sprintf(
    "the predictive draws (%s rows x %d responses x %s draws%s)", format(rows, big.mark = ","),
    q, format(S, big.mark = ","),
    if (H > 0) sprintf(", and %s forecast steps of %d sites", format(H, big.mark = ","), n) else ""))
}

empty_draws <- function(rows, q, S) array(NA_real_, c(rows, q, S))

predict.tessera_fit <- function(object, newdata = NULL, h = 0, level = object$level,
                                n_draws = object$n_draws, draws = FALSE, seed = NULL, ...) {
  fit <- object
  rec <- fit$record
  level <- check_level(level)
  h <- check_count_arg(h, "h", 0)
  n_draws <- check_count_arg(n_draws, "n_draws", 1)
  if (!is.logical(draws) || length(draws) != 1 || is.na(draws))
    arg_error("draws", "must be TRUE or FALSE")
  L <- length(rec$times); n <- length(rec$sites); q <- length(rec$responses)
  if (is.null(newdata) && h > 0) check_predict_memory(n * h, h, n, q, dim(rec$X)[2], n_draws,
                       if (h >= n_draws / fit$n_draws) "h" else "n_draws",
                       if (h >= n_draws / fit$n_draws) h else n_draws)
  if (is.null(newdata)) {
    if (h == 0) {
      tab <- fitted(fit, level)
      tab$type <- ifelse(tab$imputed, "imputed", "fitted")
      tab$imputed <- NULL
      tab$h <- 0L
      return(structure(tab, class = c("tessera_prediction", "data.frame"), level = level))
    }
    if (!all(rec$x_constant))
      arg_error("newdata", "must give the covariates of the formula for forecasts (",
                paste(rec$covariates[!rec$x_constant], collapse = ", "), ")")
    g <- expand.grid(i = seq_len(n), h = seq_len(h))
    newdata <- data.frame(site_key(rec, g$i), time_key(rec, L + g$h))
    names(newdata) <- c(rec$site_col, rec$time_col)
    i <- g$i; hh <- g$h; t <- L + g$h
  } else {
    if (!is.data.frame(newdata) || nrow(newdata) == 0)
      arg_error("newdata", "must be a data frame with one row per site and time to predict")
    for (col in c(rec$site_col, rec$time_col))
      if (!col %in% names(newdata)) arg_error("newdata", "lacks the column '", col, "'")
    i <- match_keys(newdata[[rec$site_col]], rec$sites)
    t <- match_keys(newdata[[rec$time_col]], rec$times)
    hh <- integer(nrow(newdata))
    later <- is.na(t)
    if (any(later)) {
      hh[later] <- steps_ahead(rec, newdata[[rec$time_col]][later])
      t[later] <- L + hh[later]
    }
  }
  # The error names what grew most beyond its usual size: the forecast's
  # reach (h, or the times of newdata) or the draws.
  H <- max(c(0L, hh[!is.na(i)]))
  by_steps <- H > 1 && H >= n_draws / fit$n_draws
  check_predict_memory(length(i), H, n, q, dim(rec$X)[2], n_draws,
                       if (!by_steps) "n_draws" else if (h > 0) "h" else "newdata",
                       if (!by_steps) n_draws else H)
  u <- set_streams(seed)
  Xrows <- if (all(rec$x_constant) && is.null(rec$terms)) matrix(1, length(i), dim(rec$X)[2])
           else if (all(rec$x_constant) && length(all.vars(rec$terms)) == 0)
             matrix(1, length(i), dim(rec$X)[2])
           else new_design(rec, newdata)
  ctx <- store_context(fit)
  out <- empty_draws(length(i), q, n_draws)
  type <- character(length(i))

  # Fitted sites at fitted times: the posterior of the signal.
  fitted_rows <- which(!is.na(i) & t <= L)
  for (tt in unique(t[fitted_rows])) {
    r <- fitted_rows[t[fitted_rows] == tt]
    a <- signal_draws(fit, tt)
    out[r, , ] <- a[i[r], , rep_len(seq_len(dim(a)[3]), n_draws), drop = FALSE]
    type[r] <- "fitted"
  }
  # Fitted sites later: one forecast for every step up to the furthest.
  fc_rows <- which(!is.na(i) & t > L)
  if (length(fc_rows)) {
    H <- max(hh[fc_rows])
    X <- forecast_design(rec, i[fc_rows], hh[fc_rows], Xrows[fc_rows, , drop = FALSE], H)
    W <- matrix(fit$weights$global, ncol = 1)
    fc <- store_forecast(fit$store, ctx, X, W, H - 1L, n_draws, from = L)
    for (r in fc_rows) out[r, , ] <- fc[[hh[r]]][i[r], , ]
    type[fc_rows] <- "forecast"
  }
  # New sites: kriging, one call per step, all new sites of that step at once.
  kr_rows <- which(is.na(i))
  coords <- rec$xy[pmax(i, 1L), , drop = FALSE]
  if (length(kr_rows)) {
    xy <- new_site_coordinates(rec, newdata, kr_rows)
    coords[kr_rows, ] <- xy
    # Kriging weights (held-out sites) where the fit has them: column t for step t.
    Wk <- if (!is.null(fit$weights$kriging)) fit$weights$kriging else fit$weights$time
    W <- Wk[, -1, drop = FALSE]
    for (tt in unique(t[kr_rows])) {
      r <- kr_rows[t[kr_rows] == tt]
      pts <- xy[match(r, kr_rows), , drop = FALSE]
      D_new <- cross_distance(pts, pts, rec$distance)
      D_cross <- cross_distance(pts, rec$xy, rec$distance)
      kd <- store_krige(fit$store, ctx, Xrows[r, , drop = FALSE], D_new, D_cross, W, tt, n_draws)
      for (s in seq_len(n_draws)) out[r, , s] <- kd[[s]][seq_along(r), , drop = FALSE]
    }
    type[kr_rows] <- "kriging"
  }

  y <- unscale_response(rec, out)
  s <- draw_summary(y, level)
  keys <- as.data.frame(newdata)[, c(rec$site_col, rec$time_col), drop = FALSE]
  rows <- rep(seq_along(i), q)
  tab <- data.frame(keys[rows, , drop = FALSE], response = rep(rec$responses, each = length(i)),
                    mean = as.vector(s$mean), sd = as.vector(s$sd), lower = as.vector(s$lower),
                    upper = as.vector(s$upper), type = type[rows], h = hh[rows],
                    row.names = NULL, stringsAsFactors = FALSE)
  if (draws) attr(tab, "draws") <- matrix(y, length(i) * q, n_draws)
  attr(tab, "level") <- level
  attr(tab, "coords") <- coords
  attr(tab, "seeds") <- u
  class(tab) <- c("tessera_prediction", "data.frame")
  tab
}

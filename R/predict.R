# predict(): forecasts at fitted sites, kriging at new sites, both from the
# native routines through the store; a long table in the user's units out.

time_class <- function(x) {
  if (inherits(x, "Date")) "Date"
  else if (inherits(x, "POSIXct")) "POSIXct"
  else if (is.numeric(x)) "numeric"
  else class(x)[1]
}

# The times of `newdata` in the fit's time class. ISO dates as text, and a
# Date or POSIXct naming the same calendar instants as the fit's class, are
# converted; anything else is refused here, before a count of steps is made
# from values on another scale (seconds read as days gave a horizon of 1e9).
newdata_times <- function(rec, tv, col) {
  if (is.factor(tv)) tv <- as.character(tv)
  bad <- which(is.na(tv))
  if (length(bad))
    arg_error("newdata", "has a missing time in column '", col, "', row ", bad[1],
              if (length(bad) > 1) sprintf(" (and %d more rows)", length(bad) - 1))
  fit_cls <- time_class(rec$times); new_cls <- time_class(tv)
  mismatch <- function(why = "")
    arg_error("newdata", "has times of class ", new_cls, " in column '", col,
              "', but the fit's times are of class ", fit_cls, why)
  unparsed <- function(v)
    arg_error("newdata", "has time '", format(tv[which(is.na(v))[1]]), "' in column '", col,
              "', which is not a ", fit_cls, " like the fit's times (e.g. ",
              format(rec$times[1]), ")")
  tz <- attr(rec$times, "tzone"); if (is.null(tz)) tz <- ""
  if (fit_cls == new_cls) return(if (is.integer(rec$times) && all(tv == round(tv)))
                                    as.integer(tv) else tv)
  if (fit_cls == "Date") {
    if (new_cls == "character") {
      v <- as.Date(tv, format = "%Y-%m-%d", optional = TRUE)
      if (anyNA(v)) unparsed(v)
      return(v)
    }
    if (new_cls == "POSIXct") {
      ntz <- attr(tv, "tzone"); if (is.null(ntz)) ntz <- ""
      v <- as.Date(format(tv, "%Y-%m-%d", tz = ntz))
      if (any(as.numeric(as.POSIXct(format(v), tz = ntz)) != as.numeric(tv)))
        mismatch(" (a POSIXct time between midnights is not a date)")
      return(v)
    }
  } else if (fit_cls == "POSIXct") {
    if (new_cls == "character") {
      v <- as.POSIXct(tv, tz = tz, optional = TRUE,
                      tryFormats = c("%Y-%m-%d %H:%M:%OS", "%Y-%m-%dT%H:%M:%OS",
                                     "%Y-%m-%d %H:%M", "%Y-%m-%d"))
      if (anyNA(v)) unparsed(v)
      return(v)
    }
    if (new_cls == "Date") return(as.POSIXct(format(tv), tz = tz))
  } else if (fit_cls == "numeric") {
    if (new_cls == "character") {
      v <- suppressWarnings(as.numeric(tv))
      if (anyNA(v)) unparsed(v)
      if (is.integer(rec$times) && all(v == round(v))) v <- as.integer(v)
      return(v)
    }
  } else if (fit_cls == "character" && new_cls == "numeric") {
    return(as.character(tv))
  }
  mismatch()
}

# Steps beyond the fit for times after the last fitted one: by the regular
# step where the axis has one, else by rank among the new times.
steps_ahead <- function(rec, tv) {
  L <- length(rec$times)
  last <- rec$times[L]
  if (!is_time_like(tv) || !is_time_like(last))
    arg_error("newdata", "has times that are not fitted times, and the fit's time axis ",
              "(", time_class(rec$times), " keys) has no order to forecast along: ",
              paste(first_few(unique(format(tv)), 3), collapse = ", "))
  after <- as.numeric(tv) - as.numeric(last)
  if (any(after <= 0))
    arg_error("newdata", "has time ", format(tv[after <= 0][1]),
              ", which is neither a fitted time nor after the last one")
  if (!is.na(rec$time_step)) {
    h <- after / rec$time_step
    if (any(abs(h - round(h)) > 1e-8))
      arg_error("newdata", "has times off the fit's regular step of ", format(rec$time_step))
    return(round(h))
  }
  match(as.numeric(tv), sort(unique(as.numeric(tv))))
}

# A horizon must be a count R can index; the memory its draws take is
# checked with the rest of the request (check_predict_memory).
check_horizon <- function(H, arg) {
  if (H > .Machine$integer.max)
    arg_error(arg, "asks for a forecast ", format(H, big.mark = ",", scientific = FALSE),
              " steps ahead, beyond the ", .Machine$integer.max, " steps R can index")
  as.integer(H)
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

# A fitted site's key with coordinates that are not the fitted ones names
# two places at once; which one the user meant is not guessed. The
# tolerance, 1e-6 of the fitted sites' extent (their largest coordinate
# range), passes round-off and reprojection, not a move.
check_fitted_site_coordinates <- function(rec, newdata, i) {
  at <- which(!is.na(i))
  if (!length(at)) return(invisible())
  xy <- if (inherits(newdata, "sf")) sf::st_coordinates(newdata)[, 1:2, drop = FALSE]
        else if (all(rec$coord_cols %in% names(newdata)))
          as.matrix(as.data.frame(newdata)[, rec$coord_cols, drop = FALSE])
  if (is.null(xy) || !is.numeric(xy)) return(invisible())
  tol <- 1e-6 * max(apply(rec$xy, 2, function(v) diff(range(v))), 1e-300)
  off <- abs(xy[at, , drop = FALSE] - rec$xy[i[at], , drop = FALSE])
  bad <- which(rowSums(off > tol) > 0)
  if (length(bad)) {
    r <- at[bad[1]]
    arg_error("newdata", "gives fitted site ", format(rec$sites[i[r]]), " (row ", r, ") at (",
              paste(format(xy[r, ]), collapse = ", "), "), but it was fitted at (",
              paste(format(rec$xy[i[r], ]), collapse = ", "), "): a fitted site's coordinates ",
              "must match to 1e-6 of the sites' extent; give a new site key to krige there",
              if (length(bad) > 1) sprintf(" (%d rows differ)", length(bad)))
  }
}

# The design of every fitted site for `H` steps ahead, with the rows asked
# for filled in; other rows stay 0 (a site's draw depends only on its own row).
forecast_design <- function(rec, i, h, Xrows, H) {
  X <- array(0, c(length(rec$sites), dim(rec$X)[2], H))
  for (r in seq_along(i)) X[i[r], , h[r]] <- Xrows[r, ]
  X
}

# An upper bound of a prediction's peak, in bytes, from the sizes: the draws
# of the rows asked for (A = rows x q x S doubles), and again in the user's
# units (a third time for draws = TRUE); the native forecast of every fitted
# site at every step up to the furthest (F, up to 3.3 F at its peak with each
# draw's state, bench/bench_memory_model.R), or the kriging draws of the
# largest step (`kriged` new sites), one small matrix per draw (R's and
# Armadillo's headers: about 432 bytes). Memory the native side frees stays
# with the process, so the phases add up.
check_predict_memory <- function(rows, H, n, q, p, S, arg, value, kriged = 0, draws = FALSE) {
  A <- 8 * as.numeric(rows) * q * S
  F <- 8 * as.numeric(H) * n * q * S
  state <- 8 * as.numeric(S) * (p + n) * q
  K <- as.numeric(S) * (432 + 16 * kriged * q) + state
  bytes <- A + max(4 * F + 2 * state, if (kriged > 0) K else 0) + (1 + draws) * A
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
      tab <- structure(tab, class = c("tessera_prediction", "data.frame"), level = level)
      return(as_spatial_prediction(tab, rec,
                                   rec$xy[match_keys(tab[[rec$site_col]], rec$sites), ,
                                          drop = FALSE]))
    }
    if (!all(rec$x_constant))
      arg_error("newdata", "must give the covariates of the formula for forecasts (",
                paste(rec$covariates[!rec$x_constant], collapse = ", "), ")")
    if (is.na(rec$time_step))
      arg_error("newdata", "must give the times to forecast: the fit's time axis is ",
                "irregular, so 'h' steps ahead name no times")
    h <- check_horizon(h, "h")
    g <- expand.grid(i = seq_len(n), h = seq_len(h))
    newdata <- data.frame(site_key(rec, g$i), time_key(rec, L + g$h))
    names(newdata) <- c(rec$site_col, rec$time_col)
    i <- g$i; hh <- g$h; t <- L + g$h
  } else {
    if (inherits(newdata, "ST") || (inherits(newdata, "sf") && !is.null(rec$spatial)))
      newdata <- spatial_newdata(rec, newdata)
    if (!is.data.frame(newdata) || nrow(newdata) == 0)
      arg_error("newdata", "must be a data frame with one row per site and time to predict")
    for (col in c(rec$site_col, rec$time_col))
      if (!col %in% names(newdata)) arg_error("newdata", "lacks the column '", col, "'")
    bad <- which(is.na(newdata[[rec$site_col]]))
    if (length(bad))
      arg_error("newdata", "has a missing site in column '", rec$site_col, "', row ", bad[1])
    newdata[[rec$time_col]] <- newdata_times(rec, newdata[[rec$time_col]], rec$time_col)
    i <- match_keys(newdata[[rec$site_col]], rec$sites)
    check_fitted_site_coordinates(rec, newdata, i)
    t <- match_keys(newdata[[rec$time_col]], rec$times)
    hh <- integer(nrow(newdata))
    later <- is.na(t)
    if (any(later)) {
      ahead <- steps_ahead(rec, newdata[[rec$time_col]][later])
      check_horizon(max(ahead), "newdata")
      hh[later] <- as.integer(ahead)
      t[later] <- L + hh[later]
    }
  }
  # The error names what grew most beyond its usual size: the forecast's
  # reach (h, or the times of newdata) or the draws.
  H <- max(c(0L, hh[!is.na(i)]))
  by_steps <- H > 1 && H >= n_draws / fit$n_draws
  check_predict_memory(length(i), H, n, q, dim(rec$X)[2], n_draws,
                       if (!by_steps) "n_draws" else if (h > 0) "h" else "newdata",
                       if (!by_steps) n_draws else H,
                       max(c(0L, tabulate(t[is.na(i)]))), draws)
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
    # Each horizon's draws take their models from that horizon's weights:
    # one forecast per distinct set of weights, as far as its last horizon.
    hs <- sort(unique(hh[fc_rows]))
    wh <- lapply(hs, function(h) forecast_weights(fit, h))
    set <- match(wh, unique(wh))
    for (g in unique(set)) {
      reach <- max(hs[set == g])
      Xg <- X[, , seq_len(reach), drop = FALSE]
      Wg <- matrix(wh[[which(set == g)[1]]], ncol = 1)
      fc <- if (is.null(fit$knots)) store_forecast(fit$store, ctx, Xg, Wg, reach - 1L, n_draws,
                                                   from = L)
            else knots_forecast(fit, Xg, Wg, reach - 1L, n_draws, L)
      for (r in fc_rows[hh[fc_rows] %in% hs[set == g]]) out[r, , ] <- fc[[hh[r]]][i[r], , ]
    }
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
    level_fits <- new.env()  # knots: each kernel's level fit, shared by the steps
    for (tt in unique(t[kr_rows])) {
      r <- kr_rows[t[kr_rows] == tt]
      pts <- xy[match(r, kr_rows), , drop = FALSE]
      # Past the fit, a step h ahead is weighted as the forecasts h ahead.
      Wt <- if (tt > L) matrix(forecast_weights(fit, tt - L), ncol = 1) else W
      if (!is.null(fit$knots)) {
        # On knots: the new sites' own rows of A and d, no distances to the sites.
        models <- .kriging_models(Wt, nrow(fit$grid), tt, n_draws)
        D_nk <- cross_distance(pts, fit$knots$coords, rec$distance)
        out[r, , ] <- knots_krige(fit, Xrows[r, , drop = FALSE], D_nk, tt, models) +
          knots_site_level(fit, models, tt, D_nk, level_fits)
        next
      }
      D_new <- cross_distance(pts, pts, rec$distance)
      D_cross <- cross_distance(pts, rec$xy, rec$distance)
      models <- .kriging_models(Wt, nrow(fit$grid), tt, n_draws)
      kd <- store_krige(fit$store, ctx, Xrows[r, , drop = FALSE], D_new, D_cross, Wt, tt,
                        n_draws, models)
      for (s in seq_len(n_draws)) out[r, , s] <- kd[[s]][seq_along(r), , drop = FALSE]
      if (!is.null(rec$site_terms)) {
        # Each draw's level is kriged by the model that drew its effects.
        gk <- grid_kernels(fit$grid)
        key <- gk$key[models]
        for (k in unique(key)) {
          kn <- gk$kernels[gk$kernels$key == k, ]
          lv <- predicted_level(rec, D_cross, rep(tt, length(r)), kn$phi, kn$nu)
          for (s in which(key == k)) out[r, , s] <- out[r, , s] + lv
        }
      }
    }
    type[kr_rows] <- "kriging"
  }

  # The draws are held once more in the user's units; what the steps above
  # made is let go first (check_predict_memory counts on it).
  rm(list = intersect(c("fc", "kd"), ls()))
  y <- unscale_response(rec, restore_site_terms(rec, out, i, t, Xrows))
  rm(out)
  s <- draw_summary(y, level)
  keys <- as.data.frame(newdata)[, c(rec$site_col, rec$time_col), drop = FALSE]
  rows <- rep(seq_along(i), q)
  tab <- data.frame(keys[rows, , drop = FALSE], response = rep(rec$responses, each = length(i)),
                    mean = as.vector(s$mean), sd = as.vector(s$sd), lower = as.vector(s$lower),
                    upper = as.vector(s$upper), type = type[rows], h = hh[rows],
                    row.names = NULL, stringsAsFactors = FALSE)
  if (draws) attr(tab, "draws") <- matrix(y, length(i) * q, n_draws)
  attr(tab, "level") <- level
  attr(tab, "coords") <- coords[rows, , drop = FALSE]
  attr(tab, "coord_names") <- rec$coord_cols
  attr(tab, "seeds") <- u
  class(tab) <- c("tessera_prediction", "data.frame")
  as_spatial_prediction(tab, rec, attr(tab, "coords"))
}

# Pictures of a fit and of predictions, in base graphics.

weight_colours <- function(k) grDevices::hcl.colors(k, "YlOrRd", rev = TRUE)

# The decay read as a distance: where the correlation has fallen to 0.05,
# in the units of the data's coordinates (km for great-circle distances).
range_label <- function(fit) {
  u <- if (identical(fit$record$distance, "great_circle")) ", km" else ""
  sprintf("phi (effective range%s)", u)
}

# One panel per rho (and per nu when the grid has several), alpha across and
# phi up, on a common colour scale, phi labelled with its effective range.
# Models that differ only in beta share a cell, which shows their total.
plot_weights <- function(fit, main, w = fit$weights$global) {
  ms <- fit_models(fit)
  nu <- ms$nu
  al <- sort(unique(ms$alpha))
  panels <- unique(data.frame(rho = ms$rho, nu = nu))
  panels <- panels[order(panels$nu, panels$rho), , drop = FALSE]
  several_nu <- length(unique(nu)) > 1
  top <- max(w)
  if (nrow(panels) > 1) {
    old <- graphics::par(mfrow = rev(grDevices::n2mfrow(nrow(panels))), oma = c(0, 0, 2, 0))
    on.exit(graphics::par(old))
  }
  for (k in seq_len(nrow(panels))) {
    r <- panels$rho[k]; v <- panels$nu[k]
    at <- ms$rho == r & nu == v
    ph <- sort(unique(ms$phi[at]))
    z <- unname(tapply(w[at], list(factor(ms$alpha[at], levels = al),
                                   factor(ms$phi[at], levels = ph)), sum))
    label <- paste(c(if (length(unique(ms$rho)) > 1) sprintf("rho = %s", format(r)),
                     if (several_nu) sprintf("nu = %s", format(v))), collapse = ", ")
    graphics::image(seq_along(al), seq_along(ph), z, axes = FALSE, col = weight_colours(30),
                    xlab = "alpha", ylab = range_label(fit), zlim = c(0, top),
                    main = if (nrow(panels) > 1) sprintf("%s (total %.2f)", label, sum(w[at]))
                           else main)
    graphics::axis(1, seq_along(al), format(al))
    graphics::axis(2, seq_along(ph), sprintf("%s\n(%s)", format(ph),
                                             format(signif(effective_range(ph, v), 3))),
                   las = 1, cex.axis = 0.8)
    graphics::box()
    ok <- which(!is.na(z), arr.ind = TRUE)
    graphics::text(ok[, 1], ok[, 2], sprintf("%.2f", z[ok]),
                   col = ifelse(z[ok] > 0.5 * top, "white", "black"))
  }
  if (nrow(panels) > 1) graphics::mtext(main, outer = TRUE, font = 2)
}

band <- function(x, lo, hi, col) {
  graphics::polygon(c(x, rev(x)), c(lo, rev(hi)), col = col, border = NA)
}

# Where times sit on a horizontal axis: at their own values on a date or
# numeric axis (an irregular axis keeps its gaps), else at their step.
time_position <- function(rec, tv, h = NULL) {
  if (is_time_like(rec$times)) return(as.numeric(tv))
  if (is.null(h)) match_keys(tv, rec$times) else length(rec$times) + h
}

# The horizontal axis in the times' own terms: dates as dates.
draw_time_axis <- function(times, at) {
  if (inherits(times, "Date")) {
    # Short spans read better as days of the month than as weekdays.
    d <- as.Date(range(at), origin = "1970-01-01")
    if (diff(as.numeric(d)) <= 60) {
      ticks <- pretty(d)
      graphics::axis.Date(1, at = ticks, format = "%b %d")
    } else {
      graphics::axis.Date(1, d)
    }
  } else if (inherits(times, "POSIXct")) {
    tz <- attr(times, "tzone")
    graphics::axis.POSIXct(1, as.POSIXct(range(at), origin = "1970-01-01",
                                          tz = if (is.null(tz)) "" else tz))
  } else if (is_time_like(times)) {
    graphics::axis(1)
  } else {
    k <- unique(round(pretty(seq_along(times))))
    k <- k[k >= 1 & k <= length(times)]
    graphics::axis(1, k, format(times[k]))
  }
}

# A band below zero for a response never observed below zero is worth a word:
# the model is Gaussian on the scale given, so a log scale may serve better.
below_zero_note <- function(y, lower) {
  if (any(is.finite(y)) && min(y, na.rm = TRUE) >= 0 && any(lower < 0, na.rm = TRUE)) {
    graphics::mtext("intervals reach below 0, a value never observed (consider a log scale)",
                    side = 3, line = 0.2, cex = 0.7, col = "grey30")
    return(TRUE)
  }
  FALSE
}

plot_series <- function(fit, site, response, h, newdata, level, main) {
  rec <- fit$record
  i <- match_keys(site, rec$sites)
  if (length(i) != 1 || is.na(i)) arg_error("site", "must be one fitted site")
  j <- if (is.character(response)) match(response, rec$responses) else response
  if (length(j) != 1 || is.na(j) || j < 1 || j > length(rec$responses))
    arg_error("response", "must name or number one response")
  tab <- fitted(fit, level)
  tab <- tab[tab[[rec$site_col]] == rec$sites[i] & tab$response == rec$responses[j], ]
  L <- length(rec$times)
  x <- time_position(rec, rec$times)
  y <- unscale_response(rec, restore_all_steps(rec, observed_values(rec)))[i, j, ]
  # The forecasts asked for first: their size is the user's (predict checks it).
  fc <- NULL
  if (!is.null(newdata)) {
    fc <- predict(fit, newdata[newdata[[rec$site_col]] == rec$sites[i], , drop = FALSE],
                  level = level)
  } else if (h > 0) {
    fc <- predict(fit, h = h, level = level)
  }
  # One-step predictions: the forecast routine over the fitted period, step
  # s predicting step s + 1 from the filtered states of step s.
  check_predict_memory(0, L, length(rec$sites), length(rec$responses), dim(rec$X)[2], 200L,
                       "type", "\"series\"")
  ctx <- store_context(fit)
  X <- array(0, c(length(rec$sites), dim(rec$X)[2], L))
  X[, , seq_len(L - 1)] <- rec$X[, , -1]
  one <- store_forecast(fit$store, ctx, X, fit$weights$time[, -L, drop = FALSE][, -1, drop = FALSE],
                        0L, 200L, from = NULL)
  os <- vapply(seq_len(L - 1), function(s) {
    a <- restore_site_terms(rec, one[[s]][i, , , drop = FALSE], i, s + 1,
                            matrix(rec$X[i, , s + 1], 1))
    v <- rec$y_center[j] + rec$y_scale[j] * a[1, j, ]
    stats::quantile(v, c((1 - level) / 2, 1 - (1 - level) / 2), names = FALSE)
  }, numeric(2))
  if (!is.null(fc)) {
    fc <- as.data.frame(fc)
    fc <- fc[fc[[rec$site_col]] == rec$sites[i] & fc$response == rec$responses[j] &
               fc$type == "forecast", ]
    fc <- fc[order(fc$h), ]
  }
  xf <- if (!is.null(fc) && nrow(fc)) time_position(rec, fc[[rec$time_col]], fc$h)
  xr <- range(c(x, xf))
  yr <- range(c(y, tab$lower, tab$upper, os, fc$lower, fc$upper), na.rm = TRUE)
  graphics::plot(xr, yr, type = "n", xlab = rec$time_col, ylab = rec$responses[j], main = main,
                 xaxt = "n")
  draw_time_axis(rec$times, xr)
  band(x[-1], os[1, ], os[2, ], "grey88")
  band(x, tab$lower, tab$upper, grDevices::adjustcolor("steelblue", 0.35))
  graphics::lines(x, tab$mean, col = "steelblue4", lwd = 2)
  if (length(xf)) {
    band(c(x[L], xf), c(tab$mean[L], fc$lower), c(tab$mean[L], fc$upper),
         grDevices::adjustcolor("darkorange", 0.35))
    graphics::lines(c(x[L], xf), c(tab$mean[L], fc$mean), col = "darkorange3", lwd = 2)
    graphics::abline(v = (x[L] + xf[1]) / 2, lty = 2)
  }
  graphics::points(x, y, pch = 19, cex = 0.6)
  below_zero_note(y, c(tab$lower, fc$lower))
  graphics::legend("topleft", bty = "n", cex = 0.8,
                   fill = c("grey88", grDevices::adjustcolor("steelblue", 0.35),
                            grDevices::adjustcolor("darkorange", 0.35)),
                   legend = c("one-step prediction", "smoothed signal", "forecast"))
}

map_palette <- function() grDevices::hcl.colors(40, "Spectral", rev = TRUE)

map_colours <- function(v, zlim) {
  pal <- map_palette()
  pal[cut(v, seq(zlim[1], zlim[2], length.out = length(pal) + 1), include.lowest = TRUE)]
}

# Points coloured by value, with a colour key titled by what the values are
# (the response as the formula names it) in a widened right margin.
plot_map <- function(xy, v, main, key, pch = 19, xlab = "x", ylab = "y") {
  zlim <- range(v, finite = TRUE)
  if (diff(zlim) == 0) zlim <- zlim + c(-1, 1)
  old <- graphics::par(mar = pmax(graphics::par("mar"), c(0, 0, 0, 8)))
  on.exit(graphics::par(old))
  graphics::plot(xy, col = map_colours(v, zlim), pch = pch, cex = 2, main = main,
                 xlab = xlab, ylab = ylab, asp = 1)
  at <- pretty(zlim, 6)
  at <- at[at >= zlim[1] & at <= zlim[2]]
  labels <- format(at)
  graphics::legend("left", inset = c(1.02, 0), xpd = TRUE, bty = "n", title = key,
                   legend = rev(labels), pch = 15, pt.cex = 2,
                   col = rev(map_colours(at, zlim)))
  invisible(list(key = key, labels = labels, xlab = xlab, ylab = ylab))
}

plot.tessera_fit <- function(x, type = c("weights", "series", "map"), site = x$record$sites[1],
                             response = 1, time = NULL, h = 0, newdata = NULL, level = x$level,
                             main = NULL, ...) {
  type <- match.arg(type)
  level <- check_level(level)
  rec <- x$record
  if (type == "weights") {
    # Two pictures: the weights of forecasts, then those of kriging at new sites.
    plot_weights(x, if (is.null(main)) "Stacking weights over the model grid" else main)
    if (!is.null(x$folds))
      plot_weights(x, if (is.null(main)) "Kriging weights (held-out sites)" else main,
                   last_kriging_weights(x))
    # Then how the forecast weights move with the horizon, by rho: how fast
    # the models chosen for each lead let their spatial effects fade.
    hw <- horizon_rho_weights(x)
    if (!is.null(hw)) {
      graphics::barplot(as.matrix(hw[, -1]), names.arg = seq_len(ncol(hw) - 1),
                        col = weight_colours(nrow(hw) + 1)[-1], xlab = "horizon (steps ahead)",
                        ylab = "weight", ylim = c(0, 1.25),
                        main = if (is.null(main)) "Forecast weights by horizon" else main,
                        legend.text = sprintf("rho = %s", format(hw$rho)),
                        args.legend = list(x = "top", horiz = TRUE, bty = "n", cex = 0.8))
    }
  } else if (type == "series") {
    h <- check_count_arg(h, "h", 0)
    plot_series(x, site, response, h, newdata, level,
                if (is.null(main)) sprintf("Site %s", format(site)) else main)
  } else {
    t <- step_index(x, time)
    j <- if (is.character(response)) match(response, rec$responses) else response
    if (length(j) != 1 || is.na(j) || j < 1 || j > length(rec$responses))
      arg_error("response", "must name or number one response")
    p <- dim(rec$X)[2]
    w <- if (is.null(x$knots)) x$draws[[t]][p + seq_along(rec$sites), j, ]
         else knots_to_sites(x, x$draws[[t]][p + seq_len(nrow(x$knots$coords)), j, ,
                                             drop = FALSE], x$paths$models[t, ])[, 1, ]
    v <- rec$y_scale[j] * rowMeans(w)
    if (!is.null(rec$site_terms)) v <- v * data_scale(rec$site_terms)[, j]
    plot_map(rec$xy, v, if (is.null(main))
      sprintf("Smoothed spatial effect, %s, time %s", rec$responses[j], format(rec$times[t]))
      else main, key = sprintf("effect on\n%s", rec$responses[j]),
      xlab = rec$coord_cols[1], ylab = rec$coord_cols[2])
  }
  invisible(x)
}

# Predictions: a map when they are one time at several sites with their
# coordinates given, otherwise each site's predictive band over time.
plot.tessera_prediction <- function(x, response = NULL, main = NULL, ...) {
  # An sf table carries its points (and keeps them through subsetting); a
  # plain one its coordinates as an attribute, which subsetting drops.
  xy <- if (inherits(x, "sf")) sf::st_coordinates(x)[, 1:2, drop = FALSE] else attr(x, "coords")
  tab <- if (inherits(x, "sf")) sf::st_drop_geometry(x) else x
  tab <- as.data.frame(unclass(tab), stringsAsFactors = FALSE)
  if (!is.null(xy) && nrow(xy) != nrow(tab)) xy <- NULL
  if (is.null(response)) response <- tab$response[1]
  keep <- tab$response == response
  if (!any(keep)) arg_error("response", "must be one of the predicted responses")
  labs <- attr(x, "coord_names")
  if (is.null(labs)) labs <- c("x", "y")
  if (!is.null(xy)) xy <- xy[keep, , drop = FALSE]
  tab <- tab[keep, ]
  site <- tab[[1]]; tm <- tab[[2]]
  if (length(unique(tm)) == 1 && length(unique(site)) > 1 && !is.null(xy)) {
    plot_map(xy, tab$mean, if (is.null(main))
               sprintf("Predicted %s, %s", response, format(tm[1])) else main,
             key = sprintf("predicted\n%s", response), xlab = labs[1], ylab = labs[2])
    return(invisible(x))
  }
  sites <- unique(site)
  yr <- range(tab$lower, tab$upper, finite = TRUE)
  xr <- range(as.numeric(tm))
  if (diff(xr) == 0) xr <- xr + c(-1, 1)
  graphics::plot(xr, yr, type = "n", xlab = names(tab)[2], ylab = response, xaxt = "n",
                 main = if (is.null(main)) sprintf("Predictions of %s", response) else main)
  draw_time_axis(tm, xr)
  cols <- grDevices::hcl.colors(max(2, length(sites)), "Dark 3")
  for (k in seq_along(sites)) {
    r <- which(site == sites[k])
    r <- r[order(as.numeric(tm[r]))]
    xs <- as.numeric(tm[r])
    if (length(r) > 1) band(xs, tab$lower[r], tab$upper[r], grDevices::adjustcolor(cols[k], 0.25))
    graphics::segments(xs, tab$lower[r], xs, tab$upper[r], col = cols[k])
    graphics::points(xs, tab$mean[r], pch = 19, col = cols[k])
  }
  invisible(x)
}

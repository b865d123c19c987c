# Pictures of a fit and of predictions, in base graphics.

weight_colours <- function(k) grDevices::hcl.colors(k, "YlOrRd", rev = TRUE)

# One panel per rho, alpha across and phi up, on a common colour scale.
plot_weights <- function(fit, main) {
  g <- fit$grid
  al <- sort(unique(g[, 1])); ph <- sort(unique(g[, 2])); rh <- sort(unique(g[, 3]))
  w <- fit$weights$global
  top <- max(w)
  if (length(rh) > 1) {
    old <- graphics::par(mfrow = rev(grDevices::n2mfrow(length(rh))), oma = c(0, 0, 2, 0))
    on.exit(graphics::par(old))
  }
  for (r in rh) {
    at <- g[, 3] == r
    # Summed over the other dimensions (beta) the grid may cross them with.
    z <- unname(tapply(w[at], list(factor(g[at, 1], al), factor(g[at, 2], ph)), sum))
    graphics::image(seq_along(al), seq_along(ph), z, axes = FALSE, col = weight_colours(30),
                    xlab = "alpha", ylab = "phi", zlim = c(0, top),
                    main = if (length(rh) > 1) sprintf("rho = %s (total %.2f)", format(r), sum(w[at]))
                           else main)
    graphics::axis(1, seq_along(al), format(al)); graphics::axis(2, seq_along(ph), format(ph))
    graphics::box()
    ok <- which(!is.na(z), arr.ind = TRUE)
    graphics::text(ok[, 1], ok[, 2], sprintf("%.2f", z[ok]),
                   col = ifelse(z[ok] > 0.5 * top, "white", "black"))
  }
  if (length(rh) > 1) graphics::mtext(main, outer = TRUE, font = 2)
}

band <- function(x, lo, hi, col) {
  graphics::polygon(c(x, rev(x)), c(lo, rev(hi)), col = col, border = NA)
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
  x <- seq_along(rec$times)
  y <- unscale_response(rec, rec$Y)[i, j, ]
  # One-step predictions: the forecast routine over the fitted period, step
  # s predicting step s + 1 from the filtered states of step s.
  ctx <- store_context(fit)
  L <- length(x)
  X <- array(0, c(length(rec$sites), dim(rec$X)[2], L))
  X[, , seq_len(L - 1)] <- rec$X[, , -1]
  one <- store_forecast(fit$store, ctx, X, fit$weights$time[, -L, drop = FALSE][, -1, drop = FALSE],
                        0L, 200L, from = NULL)
  os <- vapply(one[seq_len(L - 1)], function(a) {
    v <- rec$y_center[j] + rec$y_scale[j] * a[i, j, ]
    stats::quantile(v, c((1 - level) / 2, 1 - (1 - level) / 2), names = FALSE)
  }, numeric(2))
  fc <- NULL
  if (!is.null(newdata)) {
    fc <- predict(fit, newdata[newdata[[rec$site_col]] == rec$sites[i], , drop = FALSE],
                  level = level)
  } else if (h > 0) {
    fc <- predict(fit, h = h, level = level)
  }
  if (!is.null(fc)) {
    fc <- fc[fc[[rec$site_col]] == rec$sites[i] & fc$response == rec$responses[j] &
               fc$type == "forecast", ]
    fc <- fc[order(fc$h), ]
  }
  xr <- c(1, L + max(0, fc$h))
  yr <- range(c(y, tab$lower, tab$upper, os, fc$lower, fc$upper), na.rm = TRUE)
  graphics::plot(xr, yr, type = "n", xlab = "step", ylab = rec$responses[j], main = main)
  band(x[-1], os[1, ], os[2, ], "grey88")
  band(x, tab$lower, tab$upper, grDevices::adjustcolor("steelblue", 0.35))
  graphics::lines(x, tab$mean, col = "steelblue4", lwd = 2)
  if (!is.null(fc) && nrow(fc)) {
    band(c(L, L + fc$h), c(tab$mean[L], fc$lower), c(tab$mean[L], fc$upper),
         grDevices::adjustcolor("darkorange", 0.35))
    graphics::lines(c(L, L + fc$h), c(tab$mean[L], fc$mean), col = "darkorange3", lwd = 2)
    graphics::abline(v = L + 0.5, lty = 2)
  }
  graphics::points(x, y, pch = 19, cex = 0.6)
  graphics::legend("topleft", bty = "n", cex = 0.8,
                   fill = c("grey88", grDevices::adjustcolor("steelblue", 0.35),
                            grDevices::adjustcolor("darkorange", 0.35)),
                   legend = c("one-step prediction", "smoothed signal", "forecast"))
}

map_colours <- function(v, zlim) {
  pal <- grDevices::hcl.colors(40, "Spectral", rev = TRUE)
  pal[cut(v, seq(zlim[1], zlim[2], length.out = 41), include.lowest = TRUE)]
}

plot_map <- function(xy, v, main, pch = 19, xlab = "x", ylab = "y") {
  zlim <- range(v, finite = TRUE)
  if (diff(zlim) == 0) zlim <- zlim + c(-1, 1)
  graphics::plot(xy, col = map_colours(v, zlim), pch = pch, cex = 2, main = main,
                 xlab = xlab, ylab = ylab, asp = 1)
}

plot.tessera_fit <- function(x, type = c("weights", "series", "map"), site = x$record$sites[1],
                             response = 1, time = NULL, h = 0, newdata = NULL, level = x$level,
                             main = NULL, ...) {
  type <- match.arg(type)
  level <- check_level(level)
  rec <- x$record
  if (type == "weights") {
    plot_weights(x, if (is.null(main)) "Stacking weights over the model grid" else main)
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
    w <- x$draws[[t]][p + seq_along(rec$sites), j, ]
    v <- rec$y_scale[j] * rowMeans(w)
    plot_map(rec$xy, v, if (is.null(main))
      sprintf("Smoothed spatial effect, %s, time %s", rec$responses[j], format(rec$times[t]))
      else main, xlab = rec$coord_cols[1], ylab = rec$coord_cols[2])
  }
  invisible(x)
}

# Predictions: a map when they are one time at several sites with their
# coordinates given, otherwise each site's predictive band over time.
plot.tessera_prediction <- function(x, response = NULL, main = NULL, ...) {
  tab <- as.data.frame(x)
  if (is.null(response)) response <- tab$response[1]
  keep <- tab$response == response
  if (!any(keep)) arg_error("response", "must be one of the predicted responses")
  xy <- attr(x, "coords")
  tab <- tab[keep, ]
  site <- tab[[1]]; tm <- tab[[2]]
  if (length(unique(tm)) == 1 && length(unique(site)) > 1) {
    if (!is.null(xy)) {
      plot_map(xy, tab$mean, if (is.null(main)) sprintf("Predicted %s", response) else main)
      return(invisible(x))
    }
  }
  sites <- unique(site)
  yr <- range(tab$lower, tab$upper, finite = TRUE)
  xr <- range(as.numeric(tm))
  graphics::plot(xr, yr, type = "n", xlab = names(tab)[2], ylab = response,
                 main = if (is.null(main)) sprintf("Predictions of %s", response) else main)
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

# Real-data scores: kriging at held-out stations and forecasts of held-out
# final days, tessera at its defaults against the tools a user would pick
# instead, on the same held-out cells, in one table.
#
#   Rscript scores.R              (needs gstat and spacetime)
#
# TESSERA_FOLDS and TESSERA_SITE_LEVEL set tessera_fit()'s `folds` and
# `site_level` (defaults 5 and "static"), to compare them on the same cells.
#
# Data (both from the gstat package): daily mean wind speeds at 12 Irish
# stations (`wind`, Haslett and Raftery 1989; square-root knots), and daily
# PM10 at German rural background stations in 2005 (`DE_RB_2005`, gaps kept
# as missing site-days; log(1 + ug/m3)). Scores are on those modelled
# scales, where every method's predictive law is stated:
#   tessera      tessera_fit() and predict() at their defaults, from draws
#   gstat OK     ordinary kriging of each day with one exponential variogram
#                fitted to the pooled day-centred fitted data (Gaussian law)
#   climatology  kriging: the day's values at the fitted stations; forecast:
#                the station's fitted values within 30 days of the same day
#                of the year (wind) or all its fitted values (PM10)
#   persistence  the last observed value plus the station's own errors at
#                the same lead over the fitted days
# CRPS from draws (for gstat, from 1000 draws of its Gaussian), log score
# (gstat: its Gaussian; otherwise a Gaussian kernel density of the draws),
# RMSE of the predictive mean, and coverage and width of the central 95%
# interval.
suppressPackageStartupMessages(library(tessera))
for (pkg in c("gstat", "spacetime", "sp"))
  if (!requireNamespace(pkg, quietly = TRUE))
    stop("this example needs the packages gstat and spacetime (Debian: apt-get install ",
         "r-cran-gstat r-cran-spacetime)")
suppressPackageStartupMessages(library(spacetime))
threads <- as.integer(Sys.getenv("TESSERA_THREADS", "0"))
# Folds of the kriging weights (the fit's default unless set).
folds <- as.integer(Sys.getenv("TESSERA_FOLDS", "5"))
site_level <- Sys.getenv("TESSERA_SITE_LEVEL", "static")
t_start <- proc.time()[["elapsed"]]
set.seed(21)

# ---- scores of a predictive law given by draws ------------------------------
# crps_draws() and ensemble() are shared with origins.R: beside this script
# when it is sourced or run from the source tree, else the installed copy.
source(local({
  own <- c(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)),
           unlist(lapply(sys.frames(), function(f) f$ofile)))
  near <- file.path(dirname(own), "scoring_helpers.R")
  near <- near[file.exists(near)]
  if (length(near)) near[length(near)]
  else system.file("scripts", "scoring_helpers.R", package = "tessera", mustWork = TRUE)
}))
log_score_draws <- function(x, y) {
  bw <- stats::bw.nrd0(x)
  log(mean(stats::dnorm(y, x, bw)))
}
# One row per held-out cell: the draws (a matrix, cells x draws), the
# observation, and optionally a Gaussian law (mean, sd) for the log score.
score <- function(draws, y, mu = NULL, sd = NULL) {
  ok <- !is.na(y)
  draws <- draws[ok, , drop = FALSE]; y <- y[ok]
  lo <- apply(draws, 1, stats::quantile, 0.025, names = FALSE)
  hi <- apply(draws, 1, stats::quantile, 0.975, names = FALSE)
  ls <- if (!is.null(mu)) stats::dnorm(y, mu[ok], sd[ok], log = TRUE)
        else vapply(seq_along(y), function(i) log_score_draws(draws[i, ], y[i]), 0)
  c(crps = mean(vapply(seq_along(y), function(i) crps_draws(y[i], draws[i, ]), 0)),
    log_score = mean(ls), rmse = sqrt(mean((rowMeans(draws) - y)^2)),
    coverage = mean(y >= lo & y <= hi), width = mean(hi - lo), n = length(y))
}
gauss_draws <- function(mu, sd, S = 1000) {
  mu + sd * matrix(stats::rnorm(length(mu) * S), length(mu))
}

# ---- gstat: one exponential variogram from the pooled fitted days ----------
# Each day's values are centred on that day's mean, so the variogram holds
# the spatial part shared by all days; each day is then kriged (ordinary
# kriging: its own mean) with that variogram.
pooled_variogram <- function(Z, xy) {
  D <- as.matrix(stats::dist(xy))
  Zc <- sweep(Z, 2, colMeans(Z, na.rm = TRUE))
  up <- which(upper.tri(D), arr.ind = TRUE)
  g <- vapply(seq_len(nrow(up)), function(k)
    0.5 * mean((Zc[up[k, 1], ] - Zc[up[k, 2], ])^2, na.rm = TRUE), 0)
  d <- D[up]
  br <- unique(stats::quantile(d, seq(0, 1, length.out = 9)))
  bin <- cut(d, br, include.lowest = TRUE)
  ev <- data.frame(np = as.numeric(table(bin)), dist = as.vector(tapply(d, bin, mean)),
                   gamma = as.vector(tapply(g, bin, mean)), dir.hor = 0, dir.ver = 0,
                   id = factor("var1"))
  class(ev) <- c("gstatVariogram", "data.frame")
  sill <- stats::var(as.vector(Zc), na.rm = TRUE)
  suppressWarnings(gstat::fit.variogram(ev, gstat::vgm(0.7 * sill, "Exp", stats::median(d) / 2,
                                                       0.3 * sill)))
}
krige_day <- function(z, xy, xy_new, model) {
  ok <- !is.na(z)
  obs <- data.frame(z = z[ok], x = xy[ok, 1], y = xy[ok, 2])
  new <- data.frame(x = xy_new[, 1], y = xy_new[, 2])
  k <- gstat::krige(z ~ 1, locations = ~ x + y, data = obs, newdata = new, model = model,
                    debug.level = 0)
  cbind(mu = k$var1.pred, sd = sqrt(pmax(k$var1.var, 1e-12)))
}

# ---- one data set: fit, forecast the last days, krige the held-out sites ---
# Z: stations x days on the modelled scale (NA: missing); xy: coordinates
# (planar units); fit_days, ahead: day indices; held: held-out stations;
# clim_window: days either side of the same day of the year for the
# forecast climatology (NULL: every fitted day); kr_days: the fitted days kriged.
run_data <- function(name, Z, xy, days, fit_days, ahead, held, clim_window, kr_days) {
  obs <- setdiff(seq_len(nrow(Z)), held)
  ids <- sprintf("s%03d", seq_len(nrow(Z)))
  long <- function(st, dd) {
    i <- rep(st, length(dd)); t <- rep(dd, each = length(st))
    data.frame(station = ids[i], day = days[t], z = Z[cbind(i, t)], x = xy[i, 1], y = xy[i, 2])
  }
  train <- long(obs, fit_days)
  fit <- tessera_fit(z ~ 1, train, site = "station", time = "day", coords = c("x", "y"),
                     n_threads = threads, seed = 1, verbose = FALSE, folds = folds,
                     site_level = site_level)
  cat(sprintf("%s: %d stations x %d days fitted, %d models, %.1f s\n", name, length(obs),
              length(fit_days), nrow(fit$grid), sum(fit$timings)))
  rows <- list()
  # Forecasts of the held-out final days at the fitted stations.
  fut <- long(obs, ahead)
  p <- predict(fit, fut[, c("station", "day")], draws = TRUE, seed = 2)
  rows$fc_tessera <- score(attr(p, "draws"), fut$z)
  Zf <- Z[obs, fit_days, drop = FALSE]
  last <- vapply(seq_along(obs), function(j) max(which(!is.na(Zf[j, ]))), 0)
  pers <- list(); clim <- list()
  for (r in seq_len(nrow(fut))) {
    j <- match(fut$station[r], ids[obs]); dd <- match(fut$day[r], days)
    lead <- dd - fit_days[last[j]]
    errs <- Zf[j, -seq_len(lead)] - Zf[j, seq_len(length(fit_days) - lead)]
    pers[[r]] <- Zf[j, last[j]] + errs[!is.na(errs)]
    if (is.null(clim_window)) {
      clim[[r]] <- Zf[j, ]
    } else {
      doy <- as.numeric(format(days[fit_days], "%j")); d0 <- as.numeric(format(days[dd], "%j"))
      gap <- pmin(abs(doy - d0), 365 - abs(doy - d0))
      clim[[r]] <- Zf[j, gap <= clim_window]
    }
  }
  rows$fc_persistence <- score(ensemble(pers), fut$z)
  rows$fc_climatology <- score(ensemble(clim), fut$z)
  # Kriging of the held-out stations on the kriged fitted days.
  tgt <- long(held, kr_days)
  p <- predict(fit, tgt, draws = TRUE, seed = 3)
  rows$kr_tessera <- score(attr(p, "draws"), tgt$z)
  vg <- pooled_variogram(Zf, xy[obs, , drop = FALSE])
  g <- matrix(NA_real_, nrow(tgt), 2)
  for (dd in unique(tgt$day)) {
    r <- which(tgt$day == dd)
    g[r, ] <- krige_day(Z[obs, match(dd, days)], xy[obs, , drop = FALSE],
                        xy[match(tgt$station[r], ids), , drop = FALSE], vg)
  }
  rows$kr_gstat <- score(gauss_draws(g[, 1], g[, 2]), tgt$z, g[, 1], g[, 2])
  rows$kr_climatology <- score(ensemble(lapply(match(tgt$day, days), function(dd) Z[obs, dd])),
                               tgt$z)
  data.frame(data = name, task = sub("_.*", "", names(rows)),
             method = sub("^[a-z]+_", "", names(rows)), do.call(rbind, rows), row.names = NULL)
}

# ---- wind: one year at 10 stations, 2 held out, first week of 1962 ---------
env <- new.env()
utils::data("wind", package = "gstat", envir = env)
wind <- env$wind; wl <- env$wind.loc
dms <- function(s) {
  deg <- as.numeric(sub("d.*", "", s)); min <- as.numeric(sub(".*d([0-9]+)'.*", "\\1", s))
  (deg + min / 60) * ifelse(grepl("[WS]", s), -1, 1)
}
codes <- as.character(wl$Code)
lon <- dms(as.character(wl$Longitude)); lat <- dms(as.character(wl$Latitude))
# Kilometres on a local plane, so that gstat and tessera measure alike.
xy_w <- cbind(x = 111.32 * cos(mean(lat) * pi / 180) * lon, y = 110.57 * lat)
day_w <- as.Date(sprintf("19%02d-%02d-%02d", wind$year, wind$month, wind$day))
rows_w <- which(wind$year == 61 | (wind$year == 62 & wind$month == 1 & wind$day <= 7))
Zw <- t(sqrt(as.matrix(wind[rows_w, codes])))
fit_w <- which(wind$year[rows_w] == 61)
res_w <- run_data("wind", Zw, xy_w, day_w[rows_w], fit_w, setdiff(seq_along(rows_w), fit_w),
                  held = match(c("BIR", "MUL"), codes), clim_window = 30,
                  kr_days = utils::tail(fit_w, 60))

# ---- PM10: 100 days of 2005, 8 stations held out, days 94-100 ahead --------
env <- new.env()
utils::data("DE_RB_2005", package = "gstat", envir = env)
full <- as(env$DE_RB_2005, "STFDF")
days_p <- as.Date(zoo::index(full@time))[1:100]
Zp <- matrix(full$PM10, length(full@sp))[, 1:100]
xy_p <- sp::coordinates(full@sp) / 1000                        # UTM, km
keep <- which(rowSums(!is.na(Zp[, 1:93])) > 0)
Zp <- log1p(Zp[keep, ]); xy_p <- xy_p[keep, ]
cand <- which(rowMeans(is.na(Zp[, 1:93])) <= 0.1)
res_p <- run_data("PM10", Zp, xy_p, days_p, 1:93, 94:100, held = sort(sample(cand, 8)),
                  clim_window = NULL, kr_days = 1:93)

tab <- rbind(res_w, res_p)
cat("\nHeld-out scores (wind: sqrt knots; PM10: log(1 + ug/m3)); CRPS and RMSE lower is better,\n",
    "log score higher is better, coverage of the central 95% interval:\n", sep = "")
old <- options(width = 120)
print(format(tab, digits = 3), row.names = FALSE)
options(old)
cat(sprintf("Total run time %.1f s\n", proc.time()[["elapsed"]] - t_start))

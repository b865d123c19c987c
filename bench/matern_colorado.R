# Does a smooth kernel help kriging on smooth data? Spring (March-May) mean
# daily maximum temperatures at Colorado stations, 1968-1997 (fields'
# COmonthlyMet), stations observed in at least 80% of those years, gaps
# kept. 25 stations are held out and kriged in every year; the rest are
# fitted with the default grid (exponential) and with nu in {0.5, 1.5, 2.5}.
# Scores on held-out station-years: RMSE of the predictive mean, CRPS from
# the draws, coverage and width of the 95% interval; gstat's universal
# kriging on elevation (exponential and Matern 1.5 variograms, one per year)
# beside them.
#   Rscript bench/matern_colorado.R [library path]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(tessera))
threads <- as.integer(Sys.getenv("TESSERA_THREADS", "1"))
env <- new.env()
utils::data("COmonthlyMet", package = "fields", envir = env)
yrs <- which(env$CO.years >= 1968 & env$CO.years <= 1997)
Y <- env$CO.tmax.MAM[yrs, ]
keep <- which(colMeans(!is.na(Y)) >= 0.8)
Y <- Y[, keep]; loc <- env$CO.loc[keep, ]; elev <- env$CO.elev[keep] / 1000
set.seed(1968)
held <- sort(sample(seq_along(keep), 25))
obs <- setdiff(seq_along(keep), held)
long <- function(st) {
  g <- expand.grid(year = seq_along(yrs), i = st)
  data.frame(station = sprintf("s%03d", g$i), year = g$year, tmax = Y[cbind(g$year, g$i)],
             elev = elev[g$i], lon = loc[g$i, 1], lat = loc[g$i, 2])
}
train <- long(obs); target <- long(held)
truth <- target$tmax; ok <- !is.na(truth)
cat(sprintf("Colorado spring tmax 1968-1997: %d fitted stations, %d held out (%d station-years scored); %.1f%% of fitted station-years missing\n",
            length(obs), length(held), sum(ok), 100 * mean(is.na(train$tmax))))

crps <- function(draws, y) {
  # E|X - y| - E|X - X'|/2 from the draws, the second term by sorted order.
  S <- length(draws); x <- sort(draws)
  mean(abs(x - y)) - sum((2 * seq_len(S) - S - 1) * x) / S^2
}
score <- function(mean, lo, hi, dr = NULL) {
  c(rmse = sqrt(mean((mean[ok] - truth[ok])^2)),
    crps = if (is.null(dr)) NA else mean(vapply(which(ok), function(r) crps(dr[r, ], truth[r]), 0)),
    cover = mean(truth[ok] >= lo[ok] & truth[ok] <= hi[ok]), width = mean(hi[ok] - lo[ok]))
}
res <- list()
for (set in list(0.5, c(0.5, 1.5, 2.5))) {
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(tessera_fit(tmax ~ elev, train, site = "station", time = "year",
                                      coords = c("lon", "lat"), distance = "great_circle",
                                      n_draws = 300, n_threads = threads, seed = 1, verbose = FALSE,
                                      nu = set))
  p <- predict(fit, target, draws = TRUE, seed = 2)
  lab <- sprintf("tessera, nu in {%s}", paste(set, collapse = ", "))
  res[[lab]] <- score(p$mean, p$lower, p$upper, attr(p, "draws"))
  s <- summary(fit, top = 3)
  cat(sprintf("%s: %d models, %.1f s; top models:\n", lab, nrow(fit$grid),
              proc.time()[["elapsed"]] - t0))
  print(s$models, digits = 3, row.names = FALSE)
  if (!is.null(s$nu)) print(s$nu, digits = 3, row.names = FALSE)
}
if (requireNamespace("gstat", quietly = TRUE) && requireNamespace("sp", quietly = TRUE)) {
  for (model in c("Exp", "Mat")) {
    pm <- pl <- ph <- rep(NA_real_, nrow(target))
    for (t in seq_along(yrs)) {
      tr <- train[train$year == t & !is.na(train$tmax), ]
      te <- which(target$year == t)
      xy_tr <- cbind(tr$lon * 85, tr$lat * 111); xy_te <- cbind(target$lon[te] * 85, target$lat[te] * 111)
      d_tr <- data.frame(tmax = tr$tmax, elev = tr$elev, x = xy_tr[, 1], y = xy_tr[, 2])
      d_te <- data.frame(elev = target$elev[te], x = xy_te[, 1], y = xy_te[, 2])
      sp::coordinates(d_tr) <- ~ x + y; sp::coordinates(d_te) <- ~ x + y
      v <- gstat::variogram(tmax ~ elev, d_tr)
      vm <- tryCatch(suppressWarnings(gstat::fit.variogram(
        v, gstat::vgm(NA, model, 100, NA, kappa = 1.5))), error = function(e) NULL)
      if (is.null(vm)) next
      k <- suppressWarnings(gstat::krige(tmax ~ elev, d_tr, d_te, vm, debug.level = 0))
      se <- sqrt(pmax(k$var1.var, 0))
      pm[te] <- k$var1.pred; pl[te] <- k$var1.pred - 1.96 * se; ph[te] <- k$var1.pred + 1.96 * se
    }
    keep_ok <- ok; ok <- ok & !is.na(pm)
    res[[sprintf("gstat universal kriging on elevation (%s)", model)]] <- score(pm, pl, ph)
    ok <- keep_ok
  }
}
tab <- do.call(rbind, res)
print(round(tab, 3))
cat("Scores in degrees C on held-out station-years; crps from 300 predictive draws (tessera only).\n",
    "gstat: planar km (lon x 85, lat x 111), one variogram per year (Exp: exponential, Mat: Matern kappa 1.5).\n",
    sep = "")

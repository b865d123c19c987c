# Real-data example: daily mean wind speeds at 12 Irish meteorological
# stations, 1961-1978 (the `wind` and `wind.loc` data of the gstat package;
# Haslett and Raftery, 1989, Applied Statistics 38, 1-50).
#
#   Rscript wind.R [OUTPUT_FOLDER]        (tools/wind runs it)
#
# One year of days (1961) at 11 stations is filtered under a grid of models
# (q = 1: square-root wind speed; covariates: intercept and a yearly cycle);
# the first week of 1962 is forecast at those stations, and the left-out
# station is kriged on the last day of 1961. Both are scored against the
# held-out observations.
suppressPackageStartupMessages(library(tessera))
if (!requireNamespace("gstat", quietly = TRUE))
  stop("this example needs the gstat package (Debian: apt-get install r-cran-gstat)")
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[[1]] else "out"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
threads <- as.integer(Sys.getenv("TESSERA_THREADS", "0"))
set.seed(7)
seed_rng_v2(0.5, 0.25)

env <- new.env()
utils::data("wind", package = "gstat", envir = env)
wind <- env$wind; wind.loc <- env$wind.loc
cat("Data: daily mean wind speeds (knots) at 12 Irish stations, 1961-1978, from the gstat\n",
    "package (data sets `wind` and `wind.loc`; Haslett and Raftery 1989).\n", sep = "")

dms <- function(s) {   # "51d56'N" -> 51.933; west and south negative
  deg <- as.numeric(sub("d.*", "", s))
  min <- as.numeric(sub(".*d([0-9]+)'.*", "\\1", s))
  (deg + min / 60) * ifelse(grepl("[WS]", s), -1, 1)
}
codes <- as.character(wind.loc$Code)
lat <- dms(as.character(wind.loc$Latitude)); lon <- dms(as.character(wind.loc$Longitude))
# Great-circle distances in units of 100 km.
rad <- pi / 180
hav <- function(i, j) {
  a <- sin((lat[i] - lat[j]) * rad / 2)^2 +
    cos(lat[i] * rad) * cos(lat[j] * rad) * sin((lon[i] - lon[j]) * rad / 2)^2
  2 * 6371 * asin(pmin(1, sqrt(a))) / 100
}
D_all <- outer(seq_along(codes), seq_along(codes), hav)

year <- wind$year == 61
ahead <- which(wind$year == 62)[1:7]
left_out <- "BIR"
obs <- setdiff(codes, left_out)
io <- match(obs, codes); il <- match(left_out, codes)
y_all <- sqrt(as.matrix(wind[, codes]))
doy <- seq_len(nrow(wind))
design <- function(rows, k) {
  X <- array(1, c(k, 3, length(rows)))
  for (s in seq_along(rows)) {
    X[, 2, s] <- sin(2 * pi * doy[rows[s]] / 365.25)
    X[, 3, s] <- cos(2 * pi * doy[rows[s]] / 365.25)
  }
  X
}
fit_rows <- which(year)
TT <- length(fit_rows); n <- length(obs); p <- 3; q <- 1
Y <- array(t(y_all[fit_rows, io]), c(n, q, TT))
X <- design(fit_rows, n)
D <- D_all[io, io]
cat(sprintf("Fitting: %d stations x %d days of 1961 (sqrt wind speed); held out: station %s and the first week of 1962\n",
            n, TT, left_out))

alphas <- c(0.2, 0.4, 0.6, 0.8, 0.95)
phis <- c(0.03, 0.1, 0.3, 1, 3)   # per 100 km
grid <- as.matrix(expand.grid(alpha = alphas, phi = phis))
M <- nrow(grid)
G <- diag(p); rho <- 1
nu0 <- q + 4
prior <- list(m = matrix(c(mean(Y), rep(0, p + n - 1)), p + n, q), C_bb = diag(p),
              C_bw = matrix(0, p, n), C_ww = 0.25 * diag(n),
              Psi = 0.1 * (nu0 - q - 1) * diag(q), nu = nu0)

t0 <- proc.time()[["elapsed"]]
ff <- spFF3_v2(Y, X, D, grid, prior, G, rho, threads)
dens <- lapply(ff, `[[`, "density_evaluations")
ld <- do.call(rbind, dens)
ld <- ld[stats::complete.cases(ld), , drop = FALSE]   # rows not observed have NA densities
w_global <- optimize_weights_proj_v2(exp(ld - apply(ld, 1, max)), 0.1, 500L)
cat(sprintf("Filter and weights: %d models in %.1f s\n", M, proc.time()[["elapsed"]] - t0))
top <- order(w_global, decreasing = TRUE)[1:3]
print(data.frame(alpha = grid[top, 1], phi_per_100km = grid[top, 2], weight = round(w_global[top], 3)),
      row.names = FALSE)

S <- 400L
W <- matrix(w_global, M, TT - 1)
X_fc <- array(c(X[, , -1], design(ahead, n)), c(n, p, TT - 1 + length(ahead)))
fc <- temporal_forecast_v2(G, rho, D, grid, ff, X_fc, W, length(ahead) - 1L, S, threads)
fut <- fc[TT - 1 + seq_along(ahead)]
truth_fut <- y_all[ahead, io]
score <- function(draws, truth) {
  mu <- mean(draws); lo <- quantile(draws, 0.025); hi <- quantile(draws, 0.975)
  c(err = mu - truth, inside = truth >= lo && truth <= hi)
}
sc <- do.call(rbind, lapply(seq_along(ahead), function(h)
  t(sapply(seq_len(n), function(j) score(fut[[h]][j, 1, ], truth_fut[h, j])))))
cat(sprintf("Forecast of 1-7 January 1962 at %d stations: RMSE %.3f (sqrt knots), 95%% coverage %.3f\n",
            n, sqrt(mean(sc[, 1]^2)), mean(sc[, 2])))
naive <- sqrt(mean((truth_fut - matrix(Y[, 1, TT], length(ahead), n, byrow = TRUE))^2))
cat(sprintf("   (persistence forecast, last observed day carried forward: RMSE %.3f)\n", naive))

krig <- spatial_interpolation_v2(G, rho, matrix(design(fit_rows[TT], 1)[, , 1], 1), D,
                                 matrix(0, 1, 1), matrix(D_all[il, io], 1), grid, ff, W, TT, S,
                                 threads)
kd <- sapply(krig, function(m) m[1, 1])
ks <- score(kd, y_all[fit_rows[TT], il])
cat(sprintf("Kriging %s on 31 December 1961: predictive mean %.2f, observed %.2f, 95%% interval [%.2f, %.2f]\n",
            left_out, mean(kd), y_all[fit_rows[TT], il], quantile(kd, 0.025), quantile(kd, 0.975)))
cat("   (the interval is wide by construction: under random-walk spatial effects the kriging\n",
    "   variance at a new site grows with the number of steps, here 365)\n", sep = "")

png(file.path(out, "wind_forecast.png"), 1000, 600)
par(mfrow = c(1, 2))
for (j in 1:2) {
  days <- 30
  idx <- (TT - days):(TT - 1 + length(ahead))
  mu <- sapply(fc[idx], function(a) mean(a[j, 1, ]))
  lo <- sapply(fc[idx], function(a) quantile(a[j, 1, ], 0.025))
  hi <- sapply(fc[idx], function(a) quantile(a[j, 1, ], 0.975))
  obsv <- y_all[c(fit_rows, ahead)[idx + 1], io[j]]
  plot(seq_along(idx), obsv, type = "n", ylim = range(lo, hi, obsv), xlab = "day",
       ylab = "sqrt wind speed", main = sprintf("%s: last month of 1961 and first week of 1962", obs[j]))
  polygon(c(seq_along(idx), rev(seq_along(idx))), c(lo, rev(hi)), col = "grey85", border = NA)
  lines(seq_along(idx), mu, lwd = 2)
  held <- idx + 1 > TT
  points(which(!held), obsv[!held], pch = 19, cex = 0.6)
  points(which(held), obsv[held], pch = 4, col = "red", lwd = 2)
}
dev.off()
cat(sprintf("Picture written to %s\n", normalizePath(file.path(out, "wind_forecast.png"))))

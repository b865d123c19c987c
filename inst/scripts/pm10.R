# Real-data example with gaps: daily mean PM10 at German rural background
# stations in 2005 (data set `DE_RB_2005` of the gstat package, a spacetime
# STSDF object; Graeler, Pebesma and Heuvelink 2016, The R Journal 8/1).
#
#   Rscript pm10.R [OUTPUT_FOLDER]        (tools/pm10 runs it)
#
# The first 100 days of 2005 at every station with data in them, the data's
# own missing days left in (NA rows of Y, which the filter skips exactly).
# Eight stations are held out entirely and kriged on every fitted day; the
# other stations are filtered over days 1-93 under a grid of models (q = 1:
# log(1 + PM10) less its mean over the fitted data; covariates: intercept
# and station altitude; G = rho I with rho the lag-1 autocorrelation of the
# fitted data, so that anomalies fade as they do in the data), and days
# 94-100 are forecast. Forecast and kriging are scored on the PM10 scale
# (ug/m3) against the held-out observations, next to simple baselines whose
# 95% intervals come from their own errors on the fitted days.
suppressPackageStartupMessages(library(tessera))
for (pkg in c("gstat", "spacetime"))
  if (!requireNamespace(pkg, quietly = TRUE))
    stop("this example needs the packages gstat and spacetime (Debian: apt-get install ",
         "r-cran-gstat r-cran-spacetime)")
suppressPackageStartupMessages(library(spacetime))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[[1]] else "out"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
threads <- as.integer(Sys.getenv("TESSERA_THREADS", "0"))
set.seed(2005)
seed_rng_v2(0.31, 0.77)
t_start <- proc.time()[["elapsed"]]

env <- new.env()
utils::data("DE_RB_2005", package = "gstat", envir = env)
full <- as(env$DE_RB_2005, "STFDF")   # every station x day, NA where not measured
stations <- row.names(full@sp)
days_all <- as.Date(zoo::index(full@time))
pm_all <- matrix(full$PM10, length(stations), length(days_all))   # space runs fastest
xy_all <- sp::coordinates(full@sp) / 1e5                             # UTM 32N, units of 100 km
alt_all <- full@sp$station_altitude
cat(sprintf("Data: daily mean PM10 (ug/m3) at %d German rural background stations, %d days of 2005,\n",
            length(stations), length(days_all)),
    sprintf("%.1f%% of station-days missing (data set DE_RB_2005 of the gstat package).\n",
            100 * mean(is.na(pm_all))), sep = "")

# Subset: days 1-100; every station measured on at least one of the fitted days.
win <- 1:100
fit_days <- 1:93; ahead <- 94:100
keep <- which(rowSums(!is.na(pm_all[, fit_days])) > 0)
pm <- pm_all[keep, win]
xy <- xy_all[keep, ]; alt <- alt_all[keep]; ids <- stations[keep]
# Held out for kriging: 8 stations drawn among those missing at most 10% of the fitted days.
cand <- which(rowMeans(is.na(pm[, fit_days])) <= 0.1)
held <- sort(sample(cand, 8))
obs <- setdiff(seq_along(keep), held)
n <- length(obs); TT <- length(fit_days); q <- 1; p <- 2
cat(sprintf("Subset: %d stations x %d days (%s - %s); %.1f%% of these station-days are missing\n",
            length(keep), length(win), sub("^0", "", format(days_all[min(win)], "%d %B")),
            sub("^0", "", format(days_all[max(win)], "%d %B")), 100 * mean(is.na(pm))),
    sprintf("Filtered: %d stations x days 1-%d (%.1f%% missing, kept as gaps: the filter skips them);\n",
            n, TT, 100 * mean(is.na(pm[obs, fit_days]))),
    sprintf("held out: %d stations (kriged on every fitted day) and days %d-%d (forecast)\n",
            length(held), min(ahead), max(ahead)), sep = "")

# The model's scale: log(1 + PM10) less its mean over the fitted data.
centre <- mean(log1p(pm[obs, fit_days]), na.rm = TRUE)
tr <- function(x) log1p(x) - centre
untr <- function(z) expm1(z + centre)   # back to ug/m3
D_all <- as.matrix(dist(xy)); dimnames(D_all) <- NULL
D <- D_all[obs, obs]
alt_s <- (alt - mean(alt)) / sd(alt)
Y <- array(tr(pm[obs, fit_days]), c(n, q, TT))
X <- array(cbind(1, alt_s[obs]), c(n, p, TT))
# Day-to-day persistence of the anomalies, from the fitted data alone.
ar <- round(stats::cor(as.vector(Y[, 1, -1]), as.vector(Y[, 1, -TT]), use = "complete.obs"), 2)

alphas <- c(0.3, 0.5, 0.7, 0.85, 0.95)
phis <- c(0.1, 0.3, 1, 3)          # per 100 km
grid <- as.matrix(expand.grid(alpha = alphas, phi = phis))
M <- nrow(grid)
G <- ar * diag(p); rho <- ar
nu0 <- q + 4
prior <- list(m = matrix(c(mean(Y, na.rm = TRUE), rep(0, p + n - 1)), p + n, q),
              C_bb = diag(p), C_bw = matrix(0, p, n), C_ww = 0.25 * diag(n),
              Psi = 0.1 * (nu0 - q - 1) * diag(q), nu = nu0)

t0 <- proc.time()[["elapsed"]]
ff <- spFF3_v2(Y, X, D, grid, prior, G, rho, threads)
dens <- lapply(ff, `[[`, "density_evaluations")
ld <- do.call(rbind, dens)
ld <- ld[stats::complete.cases(ld), , drop = FALSE]   # missing rows have NA densities: not scored
w_global <- optimize_weights_proj_v2(exp(ld - apply(ld, 1, max)), 0.1, 500L)
W_loc <- compute_Wt_cpp_v2(dens, n, TT + 1L, 0.1, 500L, threads)  # per station, its observed days
cat(sprintf("Evolution G = rho I with rho = %.2f (lag-1 autocorrelation of the fitted anomalies)\n", ar),
    sprintf("Filter (%d models) and weights: %.1f s; %d of %d station-days scored, the rest NA\n",
            M, proc.time()[["elapsed"]] - t0, nrow(ld), n * TT), sep = "")
top <- order(w_global, decreasing = TRUE)[1:3]
print(data.frame(alpha = grid[top, 1], phi_per_100km = grid[top, 2], weight = round(w_global[top], 3)),
      row.names = FALSE)

S <- 300L
W <- matrix(w_global, M, TT - 1)
level <- c(0.025, 0.975)
summ <- function(draws_log) {   # predictive median and 95% interval on the PM10 scale
  qs <- quantile(draws_log, c(0.5, level), names = FALSE)
  untr(qs)
}
score_rows <- function(point, lo, hi, truth) {
  ok <- !is.na(truth)
  c(rmse = sqrt(mean((point[ok] - truth[ok])^2)),
    coverage = mean(truth[ok] >= lo[ok] & truth[ok] <= hi[ok]), width = mean(hi[ok] - lo[ok]),
    n = sum(ok))
}

# --- Forecast of days 94-100 at the filtered stations -----------------------
X_fc <- array(cbind(1, alt_s[obs]), c(n, p, TT - 1 + length(ahead)))
fc <- temporal_forecast_v2(G, rho, D, grid, ff, X_fc, W, length(ahead) - 1L, S, threads)
fut <- fc[TT - 1 + seq_along(ahead)]        # element TT + h - 1: day TT + h
truth_fc <- pm[obs, ahead]                  # stations x days
fc_q <- array(NA_real_, c(n, length(ahead), 3))
for (h in seq_along(ahead)) for (j in seq_len(n)) fc_q[j, h, ] <- summ(fut[[h]][j, 1, ])
res_model_fc <- score_rows(fc_q[, , 1], fc_q[, , 2], fc_q[, , 3], truth_fc)
# The same draws over the fitted days: element i + 1 predicts day i + 1 from
# the filtered day i (at stations and days that were observed).
in_cov <- unlist(lapply(seq_len(TT - 1), function(i) {
  qs <- apply(fc[[i + 1]][, 1, ], 1, quantile, level, names = FALSE)
  y <- Y[, 1, i + 1]; ok <- !is.na(y)
  (y >= qs[1, ] & y <= qs[2, ])[ok]
}))

fit_pm <- pm[obs, fit_days]
# Persistence: the last observed value of each station; interval from the
# fitted days' errors of the same horizon (counted from the last observation).
last_obs <- apply(fit_pm, 1, function(v) { i <- max(which(!is.na(v))); c(v[i], i) })
pers_pt <- pers_lo <- pers_hi <- matrix(NA_real_, n, length(ahead))
for (j in seq_len(n)) for (h in seq_along(ahead)) {
  lag <- ahead[h] - last_obs[2, j]
  errs <- as.vector(fit_pm[, (lag + 1):TT] - fit_pm[, 1:(TT - lag)])
  qe <- quantile(errs, level, na.rm = TRUE, names = FALSE)
  pers_pt[j, h] <- last_obs[1, j]
  pers_lo[j, h] <- last_obs[1, j] + qe[1]; pers_hi[j, h] <- last_obs[1, j] + qe[2]
}
res_pers <- score_rows(pers_pt, pers_lo, pers_hi, truth_fc)
# Station mean over the fitted days; interval from the stations' deviations.
st_mean <- rowMeans(fit_pm, na.rm = TRUE)
qe <- quantile(fit_pm - st_mean, level, na.rm = TRUE, names = FALSE)
mean_pt <- matrix(st_mean, n, length(ahead))
res_mean <- score_rows(mean_pt, mean_pt + qe[1], mean_pt + qe[2], truth_fc)

# --- Kriging of the held-out stations on every fitted day -------------------
D_new <- D_all[held, held]; D_cross <- D_all[held, obs, drop = FALSE]
X_new <- cbind(1, alt_s[held])
W_k <- matrix(w_global, M, TT)
kr_q <- array(NA_real_, c(length(held), TT, 3))
for (t in seq_len(TT)) {
  kd <- spatial_interpolation_v2(G, rho, X_new, D, D_new, D_cross, grid, ff, W_k, t, S, threads)
  z <- vapply(kd, function(m) m[seq_along(held), 1], numeric(length(held)))  # held x draws
  for (j in seq_along(held)) kr_q[j, t, ] <- summ(z[j, ])
}
truth_kr <- pm[held, fit_days]
res_model_kr <- score_rows(kr_q[, , 1], kr_q[, , 2], kr_q[, , 3], truth_kr)

# Inverse-distance weighting (power 2) of the stations observed that day, and
# the mean of the stations observed that day; intervals from their
# leave-one-station-out errors among the filtered stations.
idw_day <- function(values, d) { ok <- !is.na(values); w <- 1 / d[ok]^2; sum(w * values[ok]) / sum(w) }
loo_err <- function(predict_one) {
  e <- matrix(NA_real_, n, TT)
  for (t in seq_len(TT)) for (j in seq_len(n)) if (!is.na(fit_pm[j, t]))
    e[j, t] <- fit_pm[j, t] - predict_one(fit_pm[-j, t], D[j, -j])
  quantile(e, level, na.rm = TRUE, names = FALSE)
}
q_idw <- loo_err(idw_day)
q_dm <- loo_err(function(v, d) mean(v, na.rm = TRUE))
idw_pt <- dm_pt <- matrix(NA_real_, length(held), TT)
for (t in seq_len(TT)) for (j in seq_along(held)) {
  idw_pt[j, t] <- idw_day(fit_pm[, t], D_cross[j, ])
  dm_pt[j, t] <- mean(fit_pm[, t], na.rm = TRUE)
}
res_idw <- score_rows(idw_pt, idw_pt + q_idw[1], idw_pt + q_idw[2], truth_kr)
res_dm <- score_rows(dm_pt, dm_pt + q_dm[1], dm_pt + q_dm[2], truth_kr)

# --- Table -------------------------------------------------------------------
fmt <- function(r) if (is.null(r)) c("-", "-", "-") else
  c(sprintf("%.2f", r[["rmse"]]), sprintf("%.3f", r[["coverage"]]), sprintf("%.1f", r[["width"]]))
rows <- list(
  list("tessera (model average)", res_model_fc, res_model_kr),
  list("persistence (last observed day)", res_pers, NULL),
  list("station mean (fitted days)", res_mean, NULL),
  list("inverse-distance weighting", NULL, res_idw),
  list("mean of the day's stations", NULL, res_dm))
tab <- do.call(rbind, lapply(rows, function(r) c(r[[1]], fmt(r[[2]]), fmt(r[[3]]))))
colnames(tab) <- c("method", "fc RMSE", "fc cover", "fc width", "kr RMSE", "kr cover", "kr width")
cat(sprintf("\nScores on the PM10 scale (ug/m3); forecast: %d station-days (days %d-%d at %d stations),\n",
            res_model_fc[["n"]], min(ahead), max(ahead), n),
    sprintf("kriging: %d station-days (%d held-out stations x days 1-%d, where observed)\n",
            res_model_kr[["n"]], length(held), TT), sep = "")
old <- options(width = 120)
print(as.data.frame(tab), row.names = FALSE, right = FALSE)
options(old)
cat("fc = forecast, kr = kriging; cover = share of observations inside the 95% interval, width = its mean\n",
    "width (ug/m3). The model's points are predictive medians of draws back-transformed from the log\n",
    "scale; a baseline's interval is the baseline plus the 2.5% and 97.5% quantiles of its own errors on\n",
    "the fitted days. The kriging routine takes the random-walk variance of the new sites' effects\n",
    "(t steps of K_nn - P K_no') whatever rho is, so its intervals are wide.\n", sep = "")
cat(sprintf(paste0("One-step predictions over the fitted days: 95%% coverage %.3f (%d station-days). The\n",
                   "model's fixed evolution variances (I for the coefficients, K for the spatial effects,\n",
                   "in units of the column scale) leave its intervals wider than these data need.\n"),
            mean(in_cov), length(in_cov)))

# --- Picture: one station with gaps, filtered and forecast ------------------
gappy <- obs[which.max(rowSums(is.na(fit_pm)))]
j <- match(gappy, obs)
band <- t(sapply(c(fc[seq_len(TT - 1)], fut), function(a) quantile(a[j, 1, ], c(0.5, level), names = FALSE)))
png(file.path(out, "pm10_station.png"), 1000, 500)
days_plot <- 2:max(ahead)
yv <- pm[gappy, days_plot]
plot(days_plot, yv, type = "n", ylim = range(untr(band), yv, na.rm = TRUE), xlab = "day of 2005",
     ylab = "PM10 (ug/m3)",
     main = sprintf("Station %s: one-step predictions and forecast (95%%), %d missing days marked",
                    ids[gappy], sum(is.na(fit_pm[j, ]))))
polygon(c(days_plot, rev(days_plot)), untr(c(band[, 2], rev(band[, 3]))), col = "grey85", border = NA)
lines(days_plot, untr(band[, 1]), lwd = 2)
rug(which(is.na(pm[gappy, ])), col = "red", lwd = 2)
points(days_plot, yv, pch = ifelse(days_plot %in% ahead, 4, 19), cex = 0.7,
       col = ifelse(days_plot %in% ahead, "blue", "black"))
abline(v = TT + 0.5, lty = 2)
dev.off()
cat(sprintf("Picture written to %s\nTotal run time %.1f s\n",
            normalizePath(file.path(out, "pm10_station.png")), proc.time()[["elapsed"]] - t_start))

# Real-data example with gaps: daily mean PM10 at German rural background
# stations in 2005 (data set `DE_RB_2005` of the gstat package, a spacetime
# STSDF object; Graeler, Pebesma and Heuvelink 2016, The R Journal 8/1).
#
#   Rscript pm10.R [OUTPUT_FOLDER]        (tools/pm10 runs it)
#
# The first 100 days of 2005 at every station with data in them, the data's
# own missing days left in (missing site-days, which the filter skips
# exactly). Eight stations are held out entirely and kriged on every fitted
# day; the other stations are fitted by tessera_fit() over days 1-93 under
# the default grid of candidate models, rho (the day-to-day factor of the
# spatial effects) among its dimensions (q = 1: log(1 + PM10); covariates:
# intercept and station altitude; G = a I with a the lag-1 autocorrelation
# of the fitted data, so that the coefficients fade as the data do), and
# days 94-100 are forecast. Forecast and kriging are scored on the PM10 scale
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
# Matern smoothnesses of the grid, e.g. TESSERA_NU=0.5,1.5,2.5 (default: the exponential).
nu_set <- as.numeric(strsplit(Sys.getenv("TESSERA_NU", "0.5"), ",")[[1]])
set.seed(2005)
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
n <- length(obs); TT <- length(fit_days)
cat(sprintf("Subset: %d stations x %d days (%s - %s); %.1f%% of these station-days are missing\n",
            length(keep), length(win), sub("^0", "", format(days_all[min(win)], "%d %B")),
            sub("^0", "", format(days_all[max(win)], "%d %B")), 100 * mean(is.na(pm))),
    sprintf("Fitted: %d stations x days 1-%d (%.1f%% missing, kept as gaps: the filter skips them);\n",
            n, TT, 100 * mean(is.na(pm[obs, fit_days]))),
    sprintf("held out: %d stations (kriged on every fitted day) and days %d-%d (forecast)\n",
            length(held), min(ahead), max(ahead)), sep = "")

# Long data: one row per station and day (missing days as NA responses).
long_rows <- function(st, dd) {
  g <- expand.grid(i = st, d = dd)
  data.frame(station = ids[g$i], day = days_all[win][g$d], pm10 = pm[cbind(g$i, g$d)],
             altitude = alt[g$i], x = xy[g$i, 1], y = xy[g$i, 2])
}
train <- long_rows(obs, fit_days)
train$lpm <- log1p(train$pm10)
# Day-to-day persistence of the log anomalies, from the fitted data alone.
Yl <- matrix(train$lpm, n) - mean(train$lpm, na.rm = TRUE)
ar <- round(stats::cor(as.vector(Yl[, -1]), as.vector(Yl[, -TT]), use = "complete.obs"), 2)

fit <- tessera_fit(lpm ~ altitude, train, site = "station", time = "day", coords = c("x", "y"),
                   evolution = list(G = ar), n_draws = 300, n_threads = threads, seed = 2005,
                   verbose = FALSE, nu = nu_set)
cat(sprintf("Evolution of the coefficients G = a I with a = %.2f (lag-1 autocorrelation of the fitted anomalies)\n", ar),
    sprintf("Fit (%d models, 3 alpha x 3 phi x 3 rho): %.1f s, filter %.1f s\n",
            nrow(fit$grid), sum(fit$timings), fit$timings[["filter"]]), sep = "")
s <- summary(fit, top = 3)
print(s$models, digits = 3, row.names = FALSE)
cat("Weight by rho (day-to-day factor of the spatial effects):\n")
print(s$rho, digits = 3, row.names = FALSE)
if (!is.null(s$nu)) {
  cat("Weight by nu (Matern smoothness):\n")
  print(s$nu, digits = 3, row.names = FALSE)
}

level <- c(0.025, 0.975)
# Predictive median and 95% interval on the PM10 scale, from the draws.
pm_scale <- function(p) {
  dr <- attr(p, "draws")
  qs <- t(apply(dr, 1, stats::quantile, c(0.5, level), names = FALSE))
  expm1(qs)
}
score_rows <- function(point, lo, hi, truth) {
  ok <- !is.na(truth)
  c(rmse = sqrt(mean((point[ok] - truth[ok])^2)),
    coverage = mean(truth[ok] >= lo[ok] & truth[ok] <= hi[ok]), width = mean(hi[ok] - lo[ok]),
    n = sum(ok))
}

# --- Forecast of days 94-100 at the fitted stations -------------------------
future <- long_rows(obs, ahead)
fq <- pm_scale(predict(fit, future, draws = TRUE, seed = 1))
res_model_fc <- score_rows(fq[, 1], fq[, 2], fq[, 3], future$pm10)

fit_pm <- pm[obs, fit_days]
truth_fc <- pm[obs, ahead]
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
target <- long_rows(held, fit_days)
kq <- pm_scale(predict(fit, target, draws = TRUE, seed = 2))
res_model_kr <- score_rows(kq[, 1], kq[, 2], kq[, 3], target$pm10)
truth_kr <- pm[held, fit_days]

# Inverse-distance weighting (power 2) of the stations observed that day, and
# the mean of the stations observed that day; intervals from their
# leave-one-station-out errors among the fitted stations.
D_all <- as.matrix(dist(xy)); dimnames(D_all) <- NULL
D <- D_all[obs, obs]; D_cross <- D_all[held, obs, drop = FALSE]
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
    "the fitted days.\n", sep = "")
# A kriging interval early and late in the fitted period, at the first held-out station.
k1 <- which(target$station == ids[held[1]] & target$day %in% days_all[win][c(5, TT)])
cat(sprintf("Kriging interval at held-out station %s on day %d: [%.1f, %.1f] ug/m3 (observed %s)\n",
            ids[held[1]], match(target$day[k1], days_all[win]), kq[k1, 2], kq[k1, 3],
            format(round(target$pm10[k1], 1))), sep = "")

# --- Picture: one station with gaps, one-step predictions and forecast ------
gappy <- ids[obs[which.max(rowSums(is.na(fit_pm)))]]
png(file.path(out, "pm10_station.png"), 1000, 500)
plot(fit, "series", site = gappy, newdata = future,
     main = sprintf("Station %s (log(1 + PM10)): one-step predictions and forecast (95%%)", gappy))
dev.off()
cat(sprintf("Picture written to %s\nTotal run time %.1f s\n",
            normalizePath(file.path(out, "pm10_station.png")), proc.time()[["elapsed"]] - t_start))

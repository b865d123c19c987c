# Real-data example: daily mean wind speeds at 12 Irish meteorological
# stations, 1961-1978 (the `wind` and `wind.loc` data of the gstat package;
# Haslett and Raftery, 1989, Applied Statistics 38, 1-50).
#
#   Rscript wind.R [OUTPUT_FOLDER]        (tools/wind runs it)
#
# One year of days (1961) at 11 stations is fitted by tessera_fit() under the
# default grid of candidate models, rho (the day-to-day factor of the
# spatial effects) among its dimensions (q = 1: square-root wind speed;
# covariates: intercept and a yearly cycle); the first week of 1962 is
# forecast at those stations, and the left-out station is kriged on the last
# day of 1961. Both are scored against the held-out observations, and the
# kriging interval is set beside that of the random-walk model (rho = 1).
suppressPackageStartupMessages(library(tessera))
if (!requireNamespace("gstat", quietly = TRUE))
  stop("this example needs the gstat package (Debian: apt-get install r-cran-gstat)")
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[[1]] else "out"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
threads <- as.integer(Sys.getenv("TESSERA_THREADS", "0"))
# Matern smoothnesses of the grid, e.g. TESSERA_NU=0.5,1.5,2.5 (default: the exponential).
nu_set <- as.numeric(strsplit(Sys.getenv("TESSERA_NU", "0.5"), ",")[[1]])
t_start <- proc.time()[["elapsed"]]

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
stations <- data.frame(station = codes, lon = dms(as.character(wind.loc$Longitude)),
                       lat = dms(as.character(wind.loc$Latitude)))
day <- as.Date(sprintf("19%02d-%02d-%02d", wind$year, wind$month, wind$day))
doy <- seq_along(day)

# Long data: one row per station and day, sqrt wind speed and the yearly cycle.
long_rows <- function(rows, sites) {
  g <- expand.grid(r = rows, station = sites, stringsAsFactors = FALSE)
  data.frame(station = g$station, day = day[g$r],
             speed = sqrt(wind[cbind(g$r, match(g$station, names(wind)))]),
             s = sin(2 * pi * doy[g$r] / 365.25), c = cos(2 * pi * doy[g$r] / 365.25),
             stations[match(g$station, stations$station), c("lon", "lat")], row.names = NULL)
}
left_out <- "BIR"
obs <- setdiff(codes, left_out)
fit_rows <- which(wind$year == 61)
ahead <- which(wind$year == 62)[1:7]
train <- long_rows(fit_rows, obs)
cat(sprintf("Fitting: %d stations x %d days of 1961 (sqrt wind speed); held out: station %s and the first week of 1962\n",
            length(obs), length(fit_rows), left_out))

fit_with <- function(...) {
  tessera_fit(speed ~ s + c, train, site = "station", time = "day", coords = c("lon", "lat"),
              distance = "great_circle", n_draws = 400, n_threads = threads, seed = 7,
              verbose = FALSE, nu = nu_set, ...)
}
fit <- fit_with()
cat(sprintf("Fit: %d candidate models (3 alpha x 3 phi x 3 rho) in %.1f s (filter %.1f s)\n",
            nrow(fit$grid), sum(fit$timings), fit$timings[["filter"]]))
s <- summary(fit, top = 3)
print(s$models, digits = 3, row.names = FALSE)
cat("Weight by rho (day-to-day factor of the spatial effects):\n")
print(s$rho, digits = 3, row.names = FALSE)
if (!is.null(s$nu)) {
  cat("Weight by nu (Matern smoothness):\n")
  print(s$nu, digits = 3, row.names = FALSE)
}

# --- Forecast of 1-7 January 1962 at the fitted stations --------------------
future <- long_rows(ahead, obs)
fc <- predict(fit, future, seed = 1)
inside <- future$speed >= fc$lower & future$speed <= fc$upper
cat(sprintf("Forecast of 1-7 January 1962 at %d stations: RMSE %.3f (sqrt knots), 95%% coverage %.3f\n",
            length(obs), sqrt(mean((fc$mean - future$speed)^2)), mean(inside)))
last <- train[train$day == max(train$day), ]
naive <- last$speed[match(future$station, last$station)]
cat(sprintf("   (persistence forecast, last observed day carried forward: RMSE %.3f)\n",
            sqrt(mean((naive - future$speed)^2))))

# --- Kriging the left-out station on 31 December 1961 -----------------------
target <- long_rows(fit_rows[length(fit_rows)], left_out)
walk <- fit_with(evolution = list(rho = 1))
kr <- rbind(cbind(model = "model average over rho", predict(fit, target, seed = 2)),
            cbind(model = "random walk only (rho = 1)", predict(walk, target, seed = 2)))
cat(sprintf("Kriging %s on 31 December 1961 (observed %.2f), predictive mean and 95%% interval:\n",
            left_out, target$speed))
for (k in seq_len(nrow(kr)))
  cat(sprintf("   %-28s %.2f  [%.2f, %.2f]  width %.2f\n", kr$model[k], kr$mean[k], kr$lower[k],
              kr$upper[k], kr$upper[k] - kr$lower[k]))
cat("   (under random-walk spatial effects the kriging variance at a new site grows with the\n",
    "   number of steps, here 365; with rho < 1 it settles after a few steps)\n", sep = "")

png(file.path(out, "wind_forecast.png"), 1000, 600)
par(mfrow = c(1, 2))
for (st in obs[1:2]) {
  recent <- train[train$station == st & train$day > max(train$day) - 30, ]
  f <- fc[fc$station == st, ]
  fut <- future[future$station == st, ]
  plot(c(recent$day, f$day), c(recent$speed, f$mean), type = "n",
       ylim = range(recent$speed, f$lower, f$upper, fut$speed), xlab = "day",
       ylab = "sqrt wind speed", main = sprintf("%s: last month of 1961 and first week of 1962", st))
  polygon(c(f$day, rev(f$day)), c(f$lower, rev(f$upper)), col = "grey85", border = NA)
  lines(f$day, f$mean, lwd = 2)
  points(recent$day, recent$speed, pch = 19, cex = 0.6)
  points(fut$day, fut$speed, pch = 4, col = "red", lwd = 2)
}
dev.off()
png(file.path(out, "wind_weights.png"), 1200, 450)
plot(fit, "weights")
dev.off()
cat(sprintf("Pictures written to %s (forecasts) and wind_weights.png (weights, one panel per rho)\nTotal run time %.1f s\n",
            normalizePath(file.path(out, "wind_forecast.png")), proc.time()[["elapsed"]] - t_start))

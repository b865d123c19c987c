# Forecasts of a seasonal cycle given as harmonic covariates, against a
# station-by-month climatology, on held-out final months of monthly Colorado
# maximum temperatures (COmonthlyMet of the 'fields' package; on Debian,
# apt-get install r-cran-fields). Every fit runs the default grid and
# interface; only the coefficients' step variance beta changes.
#
#   Rscript bench/bench_seasonal.R [N_SITES] [TRAIN_YEARS] [HELD_MONTHS]
#
# Scores on the held-out site-months, in degrees C: CRPS (from the draws for
# the fits, closed form for the Gaussian climatology), RMSE of the mean, the
# 95% interval's coverage and mean width.
suppressPackageStartupMessages({
  library(tessera)
  library(fields)
})
args <- as.integer(commandArgs(trailingOnly = TRUE))
n_sites <- if (length(args) >= 1) args[1] else 40L
train_years <- if (length(args) >= 2) args[2] else 8L
held <- if (length(args) >= 3) args[3] else 12L
threads <- as.integer(Sys.getenv("TESSERA_THREADS", "0"))

data(COmonthlyMet)
years <- CO.years
last_year <- max(years)
use_years <- (last_year - train_years - ceiling(held / 12) + 1):last_year
yi <- match(use_years, years)
x <- CO.tmax[yi, , , drop = FALSE]                  # year x month x station
complete <- which(apply(!is.na(x), 3, all))
set.seed(1)
st <- sort(sample(complete, min(n_sites, length(complete))))
TT <- length(yi) * 12
month <- rep(1:12, length(yi))
y <- t(apply(x[, , st], 3, function(m) as.vector(t(m))))   # station x time, time in order
coords <- unname(as.matrix(CO.loc[st, c("lon", "lat")]))
long <- data.frame(site = rep(sprintf("S%03d", st), TT), time = rep(seq_len(TT), each = length(st)),
                   lon = rep(coords[, 1], TT), lat = rep(coords[, 2], TT), y = as.vector(y),
                   elev = rep(CO.elev[st] / 1000, TT), month = rep(month, each = length(st)))
w <- 2 * pi * long$month / 12
long$s1 <- sin(w); long$c1 <- cos(w); long$s2 <- sin(2 * w); long$c2 <- cos(2 * w)
T_fit <- TT - held
train <- long[long$time <= T_fit, ]
test <- long[long$time > T_fit, ]
cat(sprintf("COmonthlyMet tmax: %d stations, %d fitted months (%d-%d), %d held-out months\n\n",
            length(st), T_fit, min(use_years), last_year, held))

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                   value = TRUE)[1])), "scoring.R"))

# Climatology: each station's mean and sd of the month over the fitted years.
key <- paste(train$site, train$month)
clim_mu <- tapply(train$y, key, mean); clim_sd <- tapply(train$y, key, sd)
k <- paste(test$site, test$month)
mu <- clim_mu[k]; sd <- clim_sd[k]
rows <- list(data.frame(
  method = "climatology (station x month)", beta = NA,
  crps = mean(crps_norm(test$y, mu, sd)), rmse = sqrt(mean((test$y - mu)^2)),
  coverage_95 = mean(abs(test$y - mu) <= qnorm(0.975) * sd),
  width_95 = mean(2 * qnorm(0.975) * sd), seconds = NA))

# The seasonal cycle as harmonics: shared by all stations, with elevation (km),
# whose lapse rate sets most of the stations' level and, through the
# interactions, their amplitude; or each station's own level and annual
# harmonic (the covariates a climatology has, as a regression).
train$station <- factor(train$site); test$station <- factor(test$site, levels(train$station))
formulas <- list(harmonics = y ~ s1 + c1 + s2 + c2,
                 `harmonics + elevation` = y ~ (s1 + c1) * elev + s2 + c2,
                 `station harmonics` = y ~ station * (s1 + c1) + s2 + c2,
                 `station harmonics 1-2` = y ~ station * (s1 + c1 + s2 + c2))
grids <- list(default = tessera_grid(),
              wider = tessera_grid(alpha = c(0.1, 0.2, 0.4, 0.7), rho = c(0, 0.5, 0.9, 1)))
run <- function(label, beta, formula, grid) {
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(tessera_fit(formula, data = train, site = "site",
                                      time = "time", coords = c("lon", "lat"),
                                      distance = "great_circle", beta = beta, n_draws = 400,
                                      grid = grid, n_threads = threads, seed = 1,
                                      verbose = FALSE))
  p <- predict(fit, test, draws = TRUE, seed = 2)
  D <- attr(p, "draws")
  secs <- proc.time()[["elapsed"]] - t0
  data.frame(method = paste("tessera:", label), beta = paste(format(beta), collapse = ","),
             crps = mean(vapply(seq_len(nrow(p)), function(r) crps_draws(test$y[r], D[r, ]), 1)),
             rmse = sqrt(mean((p$mean - test$y)^2)),
             coverage_95 = mean(test$y >= p$lower & test$y <= p$upper),
             width_95 = mean(p$upper - p$lower), seconds = secs)
}
# (formula, grid, beta) of each fit.
runs <- list(list("harmonics", "default", 1), list("harmonics", "default", 0.001),
             list("harmonics + elevation", "default", 1),
             list("harmonics + elevation", "default", 0.001),
             list("harmonics + elevation", "default", 0),
             list("station harmonics", "default", 1), list("station harmonics", "default", 0.001),
             list("station harmonics", "default", 0),
             list("station harmonics", "wider", 1), list("station harmonics", "wider", 0.001),
             list("station harmonics", "wider", 1e-4), list("station harmonics", "wider", 0),
             list("station harmonics", "wider", c(0, 1e-4, 0.001, 0.01)),
             list("station harmonics 1-2", "wider", 1e-4))
only <- Sys.getenv("TESSERA_RUNS")
if (nzchar(only)) runs <- runs[eval(parse(text = only))]
for (r in runs) {
  rows[[length(rows) + 1]] <- run(sprintf("%s, %s grid", r[[1]], r[[2]]), r[[3]],
                                  formulas[[r[[1]]]], grids[[r[[2]]]])
  message(sprintf("%s: CRPS %.3f", rows[[length(rows)]]$method, rows[[length(rows)]]$crps))
}
cat("\n")
tab <- do.call(rbind, rows)
print(tab, digits = 3, row.names = FALSE)

# Rows that observe one response of two: monthly maximum and minimum
# temperatures at Colorado stations (COmonthlyMet of the 'fields' package; on
# Debian, apt-get install r-cran-fields), with the minimum removed at a share
# of the fitted station-months. Two fits on the same data: the rows that
# observe the maximum only used exactly (their observed value enters the
# fit), and the same rows dropped whole, as before. Scored on held-out truth
# against what a user would pick instead:
#   - the removed minima (imputations at the partly observed rows): the
#     fits' fitted values, a station-by-month climatology, and a per-station
#     regression of the minimum on the maximum of the same month;
#   - the final months, held out whole (forecasts of both responses): the
#     fits and the climatology.
# CRPS and log score (Gaussian at the fitted values' mean and sd for the
# imputations, from the draws for the forecasts), the 95% interval's
# coverage and mean width, in degrees C.
#
#   Rscript bench/bench_partial.R [N_SITES] [YEARS] [HELD_MONTHS] [SHARE_REMOVED]
suppressPackageStartupMessages({
  library(tessera)
  library(fields)
})
args <- as.numeric(commandArgs(trailingOnly = TRUE))
n_sites <- if (length(args) >= 1) args[1] else 30
years_n <- if (length(args) >= 2) args[2] else 4
held <- if (length(args) >= 3) args[3] else 6
share <- if (length(args) >= 4) args[4] else 0.3
threads <- as.integer(Sys.getenv("TESSERA_THREADS", "0"))

data(COmonthlyMet)
yi <- match((max(CO.years) - years_n + 1):max(CO.years), CO.years)
hi <- CO.tmax[yi, , , drop = FALSE]; lo <- CO.tmin[yi, , , drop = FALSE]
complete <- which(apply(!is.na(hi) & !is.na(lo), 3, all))
set.seed(1)
st <- sort(sample(complete, min(n_sites, length(complete))))
TT <- length(yi) * 12
series <- function(x) t(apply(x[, , st], 3, function(m) as.vector(t(m))))  # station x month
coords <- unname(as.matrix(CO.loc[st, c("lon", "lat")]))
long <- data.frame(site = rep(sprintf("S%03d", st), TT), time = rep(seq_len(TT), each = length(st)),
                   lon = rep(coords[, 1], TT), lat = rep(coords[, 2], TT),
                   tmax = as.vector(series(hi)), tmin = as.vector(series(lo)),
                   elev = rep(CO.elev[st] / 1000, TT),
                   month = rep(rep(1:12, length(yi)), each = length(st)))
w <- 2 * pi * long$month / 12
long$s1 <- sin(w); long$c1 <- cos(w); long$s2 <- sin(2 * w); long$c2 <- cos(2 * w)
T_fit <- TT - held
train <- long[long$time <= T_fit, ]
test <- long[long$time > T_fit, ]
gone <- sample(nrow(train), round(share * nrow(train)))
truth <- train$tmin[gone]
train$tmin[gone] <- NA
cat(sprintf(paste("COmonthlyMet: %d stations, %d fitted months, %d held out; the minimum",
                  "removed at %d of %d fitted station-months\n\n"),
            length(st), T_fit, held, length(gone), nrow(train)))

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                   value = TRUE)[1])), "scoring.R"))
# Log score of draws: a normal at their mean and sd.
score_norm <- function(label, z, mu, sd) {
  data.frame(method = label, crps = mean(crps_norm(z, mu, sd)),
             log_score = -mean(dnorm(z, mu, sd, log = TRUE)),
             rmse = sqrt(mean((z - mu)^2)), coverage_95 = mean(abs(z - mu) <= 1.96 * sd),
             width_95 = mean(2 * 1.96 * sd))
}

# Baselines.
key <- paste(train$site, train$month)
# A station-month seen once has no sd of its own: the station's pooled sd
# of the deviations from its monthly means stands in.
clim <- function(y) {
  mu <- tapply(y, key, mean, na.rm = TRUE)
  # A station-month never seen: the month's mean over the stations.
  by_month <- tapply(y, train$month, mean, na.rm = TRUE)
  mo <- as.integer(sub(".* ", "", names(mu)))
  mu[is.nan(mu)] <- by_month[mo[is.nan(mu)]]
  s <- tapply(y, key, sd, na.rm = TRUE)
  dev <- tapply(y - mu[key], train$site, sd, na.rm = TRUE)
  st_of <- sub(" .*", "", names(s))
  bad <- is.na(s) | s < 1e-8
  s[bad] <- dev[st_of[bad]]
  list(mu = mu, sd = s)
}
c_lo <- clim(train$tmin); c_hi <- clim(train$tmax)
kg <- key[gone]
imp <- list(score_norm("climatology (station x month)", truth, c_lo$mu[kg], c_lo$sd[kg]))
reg <- lapply(split(seq_len(nrow(train)), train$site), function(r) {
  d <- train[r, ]
  fit <- lm(tmin ~ tmax + s1 + c1, data = d)
  g <- intersect(r, gone)
  if (!length(g)) return(NULL)
  pr <- predict(fit, train[g, ], se.fit = TRUE)
  data.frame(row = g, mu = pr$fit, sd = sqrt(pr$se.fit^2 + pr$residual.scale^2))
})
reg <- do.call(rbind, reg)
reg <- reg[match(gone, reg$row), ]
imp[[2]] <- score_norm("per-station regression on the maximum", truth, reg$mu, reg$sd)

formula <- cbind(tmax, tmin) ~ (s1 + c1) * elev + s2 + c2
fit_with <- function(data) {
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressMessages(suppressWarnings(tessera_fit(
    formula, data = data, site = "site", time = "time", coords = c("lon", "lat"),
    distance = "great_circle", n_draws = 400, n_threads = threads, seed = 1, verbose = FALSE)))
  list(fit = fit, seconds = proc.time()[["elapsed"]] - t0)
}
dropped <- train
dropped$tmax[gone] <- NA
fits <- list(`tessera: partly observed rows used` = fit_with(train),
             `tessera: partly observed rows dropped` = fit_with(dropped))

fc <- list(score_norm("climatology (station x month)", c(test$tmax, test$tmin),
                      c(c_hi$mu[paste(test$site, test$month)], c_lo$mu[paste(test$site, test$month)]),
                      c(c_hi$sd[paste(test$site, test$month)], c_lo$sd[paste(test$site, test$month)])))
for (nm in names(fits)) {
  fit <- fits[[nm]]$fit
  tab <- fitted(fit)
  at <- match(paste(train$site[gone], train$time[gone], "tmin"),
              paste(tab$site, tab$time, tab$response))
  imp[[length(imp) + 1]] <- score_norm(nm, truth, tab$mean[at], tab$sd[at])
  p <- predict(fit, test, draws = TRUE, seed = 2)
  D <- attr(p, "draws")
  z <- ifelse(p$response == "tmax", test$tmax[match(paste(p$site, p$time), paste(test$site, test$time))],
              test$tmin[match(paste(p$site, p$time), paste(test$site, test$time))])
  s <- score_norm(nm, z, apply(D, 1, mean), apply(D, 1, sd))
  s$crps <- mean(vapply(seq_len(nrow(p)), function(r) crps_draws(z[r], D[r, ]), 1))
  s$coverage_95 <- mean(z >= p$lower & z <= p$upper)
  s$width_95 <- mean(p$upper - p$lower)
  fc[[length(fc) + 1]] <- s
  message(sprintf("%s: %.1f s (%d models)", nm, fits[[nm]]$seconds, nrow(fit$grid)))
}
cat("Imputation of the removed minima (the partly observed rows):\n")
print(do.call(rbind, imp), digits = 3, row.names = FALSE)
cat("\nForecasts of the held-out months (both responses):\n")
print(do.call(rbind, fc), digits = 3, row.names = FALSE)

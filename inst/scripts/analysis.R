# End-to-end analysis on the package's built-in simulated data set, through
# the analyst's interface.
#
#   Rscript analysis.R [OUTPUT_FOLDER]        (tools/main runs it)
#
# The data go in as a long data frame (one row per site and step); the fit
# runs the filter over a grid of candidate models, the stacking weights and
# the backward draws; predict() forecasts the held-out steps and krigs the
# held-out sites. The summary is compared with the truth, and pictures are
# written to the output folder.
suppressPackageStartupMessages(library(tessera))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[[1]] else "out"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
threads <- as.integer(Sys.getenv("TESSERA_THREADS", "0"))

data("tessera_sim", package = "tessera", envir = environment())
dat <- tessera_sim
n <- dim(dat$Y)[1]; TT <- dim(dat$Y)[3]
n_new <- nrow(dat$new$coords); T_ahead <- dim(dat$future$Y)[3]
long <- function(Y, X, coords, sites, times) {
  data.frame(site = rep(sites, length(times)), time = rep(times, each = length(sites)),
             y1 = as.vector(Y[, 1, ]), y2 = as.vector(Y[, 2, ]), x = as.vector(X[, 2, ]),
             east = coords[, 1], north = coords[, 2])
}
sites <- sprintf("S%02d", seq_len(n))
obs <- long(dat$Y, dat$X, dat$coords, sites, seq_len(TT))
cat(sprintf("Data: %d sites x %d steps, 2 responses, covariate x; held out: %d sites, %d steps\n",
            n, TT, n_new, T_ahead))
cat(sprintf("Truth: alpha = %.2f, phi = %.1f, rho = %g\n\n", dat$truth$alpha, dat$truth$phi,
            dat$truth$rho))

# The default grid: where the weights pile up on an edge of its levels, the
# fit extends it past that edge (print() lists the levels it added).
fit <- tessera_fit(cbind(y1, y2) ~ x, data = obs, site = "site", time = "time",
                   coords = c("east", "north"),
                   n_draws = 300, n_threads = threads, seed = 1)
print(summary(fit))

# ---- predictions against the held-out truth ---------------------------------
future <- long(dat$future$Y, dat$future$X, dat$coords, sites, TT + seq_len(T_ahead))
fc <- predict(fit, future)
truth_fc <- c(future$y1, future$y2)
new_sites <- sprintf("N%02d", seq_len(n_new))
held <- long(dat$new$Y[, , TT, drop = FALSE], dat$new$X[, , TT, drop = FALSE],
             dat$new$coords, new_sites, TT)
kr <- predict(fit, held)
truth_kr <- c(held$y1, held$y2)
score <- function(p, truth) c(rmse = sqrt(mean((p$mean - truth)^2)),
                              coverage_95 = mean(truth >= p$lower & truth <= p$upper))
cat("\nForecasts of the held-out steps:\n")
print(do.call(rbind, lapply(split(seq_len(nrow(fc)), fc$h), function(r)
  round(c(step_ahead = fc$h[r[1]], score(fc[r, ], truth_fc[r])), 3))), row.names = FALSE)
cat("\nKriging at the held-out sites, last step:\n")
print(round(score(kr, truth_kr), 3))
cat("\nFirst rows of the forecast table:\n")
print(head(fc[, 1:8]), row.names = FALSE, digits = 4)

# ---- pictures --------------------------------------------------------------
# One page per picture: forecast weights, kriging weights, weights by horizon.
png(file.path(out, "weights-%d.png"), 1200, 450); plot(fit, "weights"); dev.off()
png(file.path(out, "map.png"), 700, 600); plot(fit, "map"); dev.off()
png(file.path(out, "forecast.png"), 1100, 700)
par(mfrow = c(2, 2))
for (s in sites[1:4]) plot(fit, "series", site = s, newdata = future)
dev.off()
png(file.path(out, "kriging.png"), 700, 600); plot(kr); dev.off()
cat(sprintf("\nPictures written to %s: weights-1..3.png, map.png, forecast.png, kriging.png\n",
            normalizePath(out)))

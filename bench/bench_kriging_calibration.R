# Kriging at new sites on data simulated from the model (true rho = 0.8,
# alpha = 0.7, phi = 4): 95% interval width against the exact width (a fit
# with the true model alone) and coverage of the simulated values, with the
# default fit's weights over time (before) and with its kriging weights from
# held-out sites (after). Also the width at the last steps of the record
# against the first steps (stationary data: it should settle).
#   Rscript bench/bench_kriging_calibration.R [library] [replicates]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) && nzchar(args[1])) .libPaths(c(args[1], .libPaths()))
reps <- if (length(args) > 1) as.integer(args[2]) else 3L
suppressMessages(library(tessera))

n <- 60L; n_new <- 15L; TT <- 40L
one <- function(seed) {
  d <- simulate_tessera_data(n = n, n_new = n_new, T = TT, T_ahead = 0, rho = 0.8, seed = seed)
  long <- data.frame(site = rep(seq_len(n), TT), time = rep(seq_len(TT), each = n),
                     y1 = as.vector(d$Y[, 1, ]), y2 = as.vector(d$Y[, 2, ]),
                     x = as.vector(d$X[, 2, ]), lon = d$coords[, 1], lat = d$coords[, 2])
  new <- data.frame(site = rep(sprintf("new%d", seq_len(n_new)), TT),
                    time = rep(seq_len(TT), each = n_new), x = as.vector(d$new$X[, 2, ]),
                    lon = d$new$coords[, 1], lat = d$new$coords[, 2])
  truth <- c(as.vector(d$new$Y[, 1, ]), as.vector(d$new$Y[, 2, ]))  # rows of predict: response-major
  fit <- function(...) suppressWarnings(tessera_fit(cbind(y1, y2) ~ x, long, site = "site",
                                                    time = "time", coords = c("lon", "lat"),
                                                    n_draws = 400, seed = seed, verbose = FALSE,
                                                    ...))
  f_def <- fit()
  f_true <- fit(grid = cbind(alpha = 0.7, phi = 4, rho = 0.8), folds = 0)
  f_before <- f_def
  f_before$weights$kriging <- f_def$weights$time
  pr <- function(f) predict(f, new, seed = seed, n_draws = 1000)
  p_true <- pr(f_true); p_after <- pr(f_def); p_before <- pr(f_before)
  width <- function(p) p$upper - p$lower
  cover <- function(p) mean(truth >= p$lower & truth <= p$upper)
  step <- rep(new$time, 2)
  summ <- function(p, label) {
    w <- width(p); r <- w / width(p_true)
    data.frame(seed = seed, weights = label, width_ratio = mean(r),
               width_ratio_last5 = mean(r[step > TT - 5]), coverage = cover(p),
               last_vs_first = mean(w[step > TT - 5]) / mean(w[step %in% 2:6]))
  }
  kw <- f_def$weights$kriging[, TT]; tw <- f_def$weights$time[, TT]
  rbind(summ(p_true, "true model"), summ(p_before, "time (before)"),
        summ(p_after, "kriging (after)"))[, , drop = FALSE] -> out
  attr(out, "rho") <- rbind(time = tapply(tw, f_def$grid[, 3], sum),
                            kriging = tapply(kw, f_def$grid[, 3], sum))
  out
}
all <- lapply(seq_len(reps), function(r) one(100 + r))
tab <- do.call(rbind, all)
print(tab, digits = 3, row.names = FALSE)
cat("\nMean over replicates:\n")
print(aggregate(cbind(width_ratio, width_ratio_last5, coverage, last_vs_first) ~ weights, tab,
                mean), digits = 3, row.names = FALSE)
cat("\nWeight by rho at the last step (replicate 1):\n")
print(attr(all[[1]], "rho"), digits = 3)

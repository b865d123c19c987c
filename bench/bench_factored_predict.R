# Forecasts and kriging of a fit whose rows observe nested sets of responses
# (the factored store): one fit on simulated data with the second response
# missing at a share of the rows, then the store's forecast from the last
# step and its kriging at new sites, timed. Run it under two builds to
# compare them (R_LIBS=<library> Rscript ...); each prints the draws' mean
# and sd per step as a check that the builds agree in law.
#
#   Rscript bench/bench_factored_predict.R [N_SITES] [T] [N_DRAWS] [N_NEW] [THREADS]
suppressPackageStartupMessages(library(tessera))
args <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 150
TT <- if (length(args) >= 2) args[2] else 15
S <- as.integer(if (length(args) >= 3) args[3] else 200)
n_new <- if (length(args) >= 4) args[4] else 50
threads <- as.integer(if (length(args) >= 5) args[5] else 2)
n_ahead <- 4L

d <- simulate_tessera_data(n = n, T = TT, q = 2, seed = 3)
long <- data.frame(site = rep(seq_len(n), TT), time = rep(seq_len(TT), each = n),
                   x = as.vector(d$X[, 2, ]), lon = d$coords[, 1], lat = d$coords[, 2],
                   y1 = as.vector(d$Y[, 1, ]), y2 = as.vector(d$Y[, 2, ]))
set.seed(4)
long$y2[sample(nrow(long), round(0.3 * nrow(long)))] <- NA
fit_time <- system.time(
  fit <- suppressWarnings(tessera_fit(cbind(y1, y2) ~ x, long, site = "site", time = "time",
                                      coords = c("lon", "lat"), n_draws = 20, seed = 1,
                                      grid = tessera_grid(alpha = c(0.4, 0.7, 0.95),
                                                          phi = c(2, 4, 8), rho = 1),
                                      n_threads = threads, verbose = FALSE, folds = 0)))
stopifnot(inherits(fit$store, "tessera_store_factored"))
ns <- asNamespace("tessera")
ctx <- ns$store_context(fit)
rec <- fit$record
W <- unname(fit$weights$time)
X <- rec$X[, , rep(TT, n_ahead + 1L), drop = FALSE]
xy <- matrix(runif(2 * n_new), n_new)
D_new <- as.matrix(dist(xy))
D_cross <- as.matrix(dist(rbind(xy, d$coords)))[seq_len(n_new), -seq_len(n_new)]
X_new <- cbind(1, rnorm(n_new))

seed_rng_v2(1, 2); set.seed(5)
t_fc <- system.time(fc <- ns$store_forecast(fit$store, ctx, X, W, n_ahead, S, TT))[["elapsed"]]
seed_rng_v2(1, 2); set.seed(6)
t_kr <- system.time(kr <- ns$store_krige(fit$store, ctx, X_new, D_new, D_cross, W, TT + 2L,
                                         S))[["elapsed"]]
cat(sprintf("n = %d, T = %d, q = 2, M = %d, S = %d, n_new = %d, threads = %d, BLAS: %s\n",
            n, TT, nrow(fit$grid), S, n_new, threads, extSoftVersion()[["BLAS"]]))
cat(sprintf("fit %.1f s; forecast (%d steps) %.2f s; kriging (t = T + 2) %.2f s\n",
            fit_time[["elapsed"]], n_ahead + 1L, t_fc, t_kr))
for (h in seq_along(fc))
  cat(sprintf("forecast step %d: mean %.4f sd %.4f\n", h, mean(fc[[h]]), sd(fc[[h]])))
k <- simplify2array(kr)
cat(sprintf("kriging: mean %.4f sd %.4f\n", mean(k), sd(k)))

# A fit held on a local cluster of two one-thread workers against the same
# fit in one process with two threads: time per stage (filter, weights,
# backward draws, a forecast and kriging) and the peak resident memory
# (VmHWM) of every process. Each configuration runs in a fresh R process
# (callr), so that one's peak does not carry over into the other's.
#   Rscript bench/bench_cluster.R [library path] [n] [M] [T] [n_draws]
# Defaults: n = 1000, M = 25, T = 30, n_draws = 200. A quick run: ... 200 9 10 100.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1 && nzchar(args[1])) args[1] else .libPaths()[1]
num <- function(i, default) if (length(args) >= i) as.integer(args[i]) else default
n <- num(2, 1000L); M <- num(3, 25L); TT <- num(4, 30L); S <- num(5, 200L)
stopifnot(requireNamespace("callr", quietly = TRUE))

run_case <- function(lib, n, M, TT, S, workers) {
  .libPaths(c(lib, .libPaths()))
  library(tessera)
  peak <- function() {
    st <- readLines("/proc/self/status")
    as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", st, value = TRUE))) / 1024
  }
  d <- simulate_tessera_data(n = n, n_new = 5, T = TT, T_ahead = 3, seed = 1)
  # A grid whose weights concentrate on a few models, as they usually do.
  # phi from effective ranges (correlation 0.05) at quantiles of the distances.
  a <- seq(0.3, 0.95, length.out = ceiling(sqrt(M)))
  D <- as.matrix(stats::dist(d$coords))
  r <- stats::quantile(D[upper.tri(D)], seq(0.05, 0.95, length.out = ceiling(M / length(a))))
  grid <- as.matrix(expand.grid(alpha = a, phi = unname(3 / r)))
  grid <- grid[seq_len(M), , drop = FALSE]
  cl <- NULL
  if (workers > 0) {
    cl <- parallel::makeCluster(workers, type = "PSOCK")
    on.exit(parallel::stopCluster(cl))
  }
  long <- data.frame(site = rep(seq_len(n), TT), time = rep(seq_len(TT), each = n),
                     y1 = c(d$Y[, 1, ]), y2 = c(d$Y[, 2, ]), x = c(d$X[, 2, ]),
                     east = d$coords[, 1], north = d$coords[, 2])
  t_fit <- system.time(fit <- suppressWarnings(
    tessera_fit(cbind(y1, y2) ~ x, long, site = "site", time = "time",
                coords = c("east", "north"), grid = grid, n_draws = S,
                n_threads = if (workers > 0) 1L else 2L, seed = 1, verbose = FALSE,
                cluster = cl)))[["elapsed"]]
  future <- data.frame(site = rep(seq_len(n), 3), time = rep(TT + 1:3, each = n),
                       x = c(d$future$X[, 2, ]))
  t_fc <- system.time(predict(fit, future, n_draws = S, seed = 2))[["elapsed"]]
  new_s <- data.frame(site = n + 1:5, time = TT, x = d$new$X[, 2, TT],
                      east = d$new$coords[, 1], north = d$new$coords[, 2])
  t_kr <- system.time(predict(fit, new_s, n_draws = S, seed = 3))[["elapsed"]]
  w <- sort(fit$weights$global, decreasing = TRUE)
  mem <- c(coordinator = peak())
  if (!is.null(cl))
    mem <- c(mem, setNames(unlist(parallel::clusterCall(cl, peak)),
                           paste0("worker ", seq_along(cl))))
  list(times = c(fit$timings, fit_total = t_fit, forecast = t_fc, kriging = t_kr), mem = mem,
       top_weights = round(w[1:min(3, length(w))], 3))
}

cat(sprintf("n = %d, M = %d, T = %d, n_draws = %d | BLAS: %s | cores: %d\n", n, M, TT, S,
            extSoftVersion()[["BLAS"]], parallel::detectCores()))
one <- callr::r(run_case, list(lib, n, M, TT, S, 0L))
two <- callr::r(run_case, list(lib, n, M, TT, S, 2L))
cat("largest global weights:", one$top_weights, "\n\n")
stages <- names(one$times)
tab <- data.frame(stage = stages, one_process_2_threads_s = round(one$times, 2),
                  cluster_2x1_thread_s = round(two$times[stages], 2),
                  ratio = round(two$times[stages] / one$times, 2), row.names = NULL)
print(tab, row.names = FALSE)
cat("\npeak resident memory (VmHWM, MB)\n")
mem <- data.frame(process = c("one process", names(two$mem)),
                  MB = round(c(one$mem, two$mem)),
                  of_single = round(c(one$mem, two$mem) / one$mem, 2))
print(mem, row.names = FALSE)

# Time of compute_Wt_cpp_v2 for n = 500 locations, K = 20 models, t = 50
# (49 steps enter), 500 iterations, at 1 and 2 threads.
# Run from the package root against an installed build:
#   Rscript bench/bench_weights.R [library path, default: the usual ones]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
library(tessera)

n <- 500L; K <- 20L; t <- 50L; n_iter <- 500L; step <- 0.2; reps <- 3L
set.seed(1)
log_dens <- lapply(seq_len(t - 1), function(s) matrix(rnorm(n * K, -3, 2), n, K))

cat("BLAS:", extSoftVersion()[["BLAS"]], "| LAPACK:", La_library(), "\n")
cat("cores:", parallel::detectCores(), "| OMP_NUM_THREADS:", Sys.getenv("OMP_NUM_THREADS", "(unset)"),
    "| load average:", tryCatch(readLines("/proc/loadavg"), error = function(e) "?"), "\n")
cat(sprintf("n = %d, K = %d, t = %d (%d steps), n_iter = %d, step_size = %g, best of %d\n",
            n, K, t, t - 1L, n_iter, step, reps))

run <- function(threads) compute_Wt_cpp_v2(log_dens, n, t, step, n_iter, threads)
ref <- run(1L)
stopifnot(identical(run(2L), ref), isTRUE(all.equal(rowSums(ref), rep(1, n))))

# CPU over elapsed time shows whether both threads were busy when the
# machine is shared and the speed-up alone says little.
times <- c()
for (threads in 1:2) {
  st <- lapply(seq_len(reps), function(r) system.time(run(threads)))
  best <- st[[which.min(vapply(st, function(x) x[["elapsed"]], 0))]]
  el <- best[["elapsed"]]
  times[threads] <- el
  cat(sprintf("threads = %d: %.3f s  (%.2f us per location-iteration, CPU/elapsed %.2f)\n",
              threads, el, 1e6 * el / (n * n_iter),
              (best[["user.self"]] + best[["sys.self"]]) / el))
}
cat(sprintf("speed-up 2 vs 1 threads: %.2f\n", times[1] / times[2]))

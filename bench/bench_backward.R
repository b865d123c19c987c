# Backward sampling (weighted_backward_sample_T_v2) for n = 200, p = 3, q = 2,
# M = 16 models, T = 10 steps, S = 200 paths, at 1 and 2 threads: wall time,
# state draws per second (S x T) and the share of the time spent on the
# per-model work (inverse kernels, caches, terminal factors) against the
# per-draw work. The split comes from a second run at 5 S: the per-model work
# does not depend on S (every model is sampled at both sizes), so the growth
# is the draws' cost.
#
# Also the one-step routine at one time step, with the inverse kernels
# computed inside (K_inv_list NULL, only the sampled models) against passed
# in, and with the weight on two models only.
#
# Run from the package root against an installed build:
#   Rscript bench/bench_backward.R [library path]
# With an OpenMP build of OpenBLAS, without changing the system BLAS:
#   LD_PRELOAD="/usr/lib/x86_64-linux-gnu/openblas-openmp/libblas.so.3 \
#     /usr/lib/x86_64-linux-gnu/openblas-openmp/liblapack.so.3" \
#     Rscript bench/bench_backward.R [library path]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
library(tessera)

n <- 200L; p <- 3L; q <- 2L; M <- 16L; Tn <- 10L; S <- 200L; reps <- 3L

cat("BLAS:", extSoftVersion()[["BLAS"]], "| LAPACK:", La_library(), "\n")
cat("cores:", parallel::detectCores(), "| OMP_NUM_THREADS:", Sys.getenv("OMP_NUM_THREADS", "(unset)"),
    "| load average:", tryCatch(readLines("/proc/loadavg"), error = function(e) "?"), "\n")
cat(sprintf("n = %d, p = %d, q = %d, M = %d, T = %d, S = %d\n\n", n, p, q, M, Tn, S))

# The forward filter's output is set-up, not timed.
set.seed(1)
D <- unname(as.matrix(dist(matrix(runif(2 * n), n))))
grid <- as.matrix(expand.grid(alpha = c(0.2, 0.4, 0.6, 0.8), phi = c(1, 3, 6, 10)))
prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
              C_ww = exp(-3 * D), Psi = diag(q), nu = 3)
G <- 0.95 * diag(p); rho <- 0.9
fo <- spFF3_v2(array(rnorm(n * q * Tn), c(n, q, Tn)), array(rnorm(n * p * Tn), c(n, p, Tn)),
               D, grid, prior, G, rho, 2L)
weights <- rep(1, M)

time_median <- function(f) {
  median(vapply(seq_len(reps), function(r) system.time(f())[["elapsed"]], 0))
}
pass <- function(draws, threads) {
  set.seed(3); seed_rng_v2(0.1, 0.2)
  weighted_backward_sample_T_v2(G, rho, D, fo, draws, grid, weights, threads)
}

# The two thread counts must draw from the same law before their times
# mean anything: the path means of the first spatial effect agree within
# the standard error of their difference.
a <- pass(S, 1L); b <- pass(S, 2L)
x1 <- a[[1]][p + 1, 1, ]; x2 <- b[[1]][p + 1, 1, ]
cat(sprintf("agreement, 1 vs 2 threads: mean %.4f vs %.4f (difference / se = %.2f)\n\n",
            mean(x1), mean(x2), (mean(x1) - mean(x2)) / sqrt(var(x1) / S + var(x2) / S)))

cat("weighted_backward_sample_T_v2\n")
res <- list()
for (threads in c(1L, 2L)) {
  t_S <- time_median(function() pass(S, threads))
  t_5S <- time_median(function() pass(5L * S, threads))
  per_draw <- (t_5S - t_S) / (4 * S)
  fixed <- max(t_S - per_draw * S, 0)
  res[[threads]] <- t_S
  cat(sprintf(paste0("  %d thread(s): %.3f s, %.0f state draws/s; per-model work %.0f%%, ",
                     "draws %.0f%% (%.1f us per path over %d steps)\n"),
              threads, t_S, S * Tn / t_S, 100 * fixed / t_S, 100 * per_draw * S / t_S,
              1e6 * per_draw, Tn))
}
cat(sprintf("  speed-up at 2 threads: %.2f\n\n", res[[1]] / res[[2]]))

cat("weighted_backward_sample_v2, one step (t = T - 1)\n")
fr <- fo[[Tn - 1]]$filtered_results
theta_next <- pass(S, 2L)[[Tn]]
Sigma <- array(diag(q), c(q, q, S))
K_inv <- lapply(grid[, 2], function(phi) chol2inv(chol(exp(-phi * D))))
step <- function(threads, K, w = weights) {
  set.seed(4); seed_rng_v2(0.3, 0.4)
  weighted_backward_sample_v2(G, rho, FALSE, D, fr, theta_next, Sigma, grid, w, threads, K)
}
two_models <- replace(rep(0, M), c(2, 11), 1)
for (threads in c(1L, 2L)) {
  cat(sprintf("  %d thread(s): K_inv_list NULL %.3f s, given %.3f s; weight on 2 models: NULL %.3f s\n",
              threads, time_median(function() step(threads, NULL)),
              time_median(function() step(threads, K_inv)),
              time_median(function() step(threads, NULL, two_models))))
}

status <- readLines("/proc/self/status")
cat("\npeak resident memory:", sub("VmHWM:\\s*", "", grep("^VmHWM", status, value = TRUE)), "\n")

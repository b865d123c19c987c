# Draw rates of the prediction routines at 1 and 2 threads:
#   temporal_forecast_v2:     n = 200, M = 16, T = 10, n_ahead = 5, 200 draws per step
#   spatial_interpolation_v2: n_obs = 200, n_new = 100, M = 16, 500 draws
# Run from the package root against an installed build:
#   Rscript bench/bench_predict.R [library path, default: the usual ones]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
library(tessera)

n <- 200L; n_new <- 100L; M <- 16L; Tw <- 10L; n_ahead <- 5L; q <- 2L; p <- 2L
fc_draws <- 200L; ip_draws <- 500L; reps <- 3L

cat("BLAS:", extSoftVersion()[["BLAS"]], "| LAPACK:", La_library(), "\n")
cat("cores:", parallel::detectCores(), "| OMP_NUM_THREADS:", Sys.getenv("OMP_NUM_THREADS", "(unset)"),
    "| load average:", tryCatch(readLines("/proc/loadavg"), error = function(e) "?"), "\n")

# Data and a forward-filter output with T + 1 elements (the forecast reads
# element T too); the filter run is set-up, not timed.
set.seed(1)
pts <- matrix(runif(2 * (n + n_new)), ncol = 2)
Dall <- as.matrix(dist(pts)); o <- seq_len(n); w <- n + seq_len(n_new)
D <- Dall[o, o]
S_steps <- Tw + n_ahead + 1L
X_cube <- array(c(rep(1, n * S_steps), rnorm(n * S_steps)), c(n, S_steps, p))
X_cube <- aperm(X_cube, c(1, 3, 2))  # n x p x steps
Y_cube <- array(rnorm(n * q * (Tw + 1), 1, 0.3), c(n, q, Tw + 1))
grid <- as.matrix(expand.grid(alpha = c(0.3, 0.5, 0.7, 0.9), phi = c(1, 3, 6, 10)))
prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
              C_ww = diag(n), Psi = diag(q), nu = q + 2)
fo <- spFF3_v2(Y_cube, X_cube, D, grid, prior, diag(p), 1, 2L)
W <- matrix(1 / M, M, Tw)
X_new <- cbind(1, rnorm(n_new))

forecast <- function(threads)
  temporal_forecast_v2(diag(p), 1, D, grid, fo, X_cube, W, n_ahead, fc_draws, threads)
interpolate <- function(threads)
  spatial_interpolation_v2(diag(p), 1, X_new, D, Dall[w, w], Dall[w, o], grid, fo, W, Tw + 1L,
                           ip_draws, threads)

# Same seeds and thread count repeat; shapes and values sane on both counts.
for (threads in 1:2) {
  set.seed(2); seed_rng_v2(0.3, 0.6); a <- forecast(threads)
  set.seed(2); seed_rng_v2(0.3, 0.6); b <- forecast(threads)
  stopifnot(identical(a, b), length(a) == S_steps, all(is.finite(unlist(a))))
  set.seed(3); seed_rng_v2(0.3, 0.6); a <- interpolate(threads)
  set.seed(3); seed_rng_v2(0.3, 0.6); b <- interpolate(threads)
  stopifnot(identical(a, b), length(a) == ip_draws, all(is.finite(unlist(a))))
}
rm(a, b)

time_best <- function(f) {
  st <- lapply(seq_len(reps), function(r) { set.seed(r); system.time(f()) })
  st[[which.min(vapply(st, function(x) x[["elapsed"]], 0))]]
}
report <- function(name, f, draws) {
  el <- numeric(2)
  for (threads in 1:2) {
    best <- time_best(function() f(threads))
    el[threads] <- best[["elapsed"]]
    cat(sprintf("%-26s threads = %d: %.3f s, %8.0f draws/s (CPU/elapsed %.2f)\n", name, threads,
                el[threads], draws / el[threads],
                (best[["user.self"]] + best[["sys.self"]]) / el[threads]))
  }
  cat(sprintf("%-26s speed-up 2 vs 1 threads: %.2f\n", name, el[1] / el[2]))
}

cat(sprintf("forecast: n = %d, q = %d, p = %d, M = %d, T = %d, n_ahead = %d, %d draws x %d steps; best of %d\n",
            n, q, p, M, Tw, n_ahead, fc_draws, S_steps, reps))
report("temporal_forecast_v2", forecast, fc_draws * S_steps)
cat(sprintf("interpolation: n_obs = %d, n_new = %d, q = %d, M = %d, %d draws, t = %d; best of %d\n",
            n, n_new, q, M, ip_draws, Tw + 1L, reps))
report("spatial_interpolation_v2", interpolate, ip_draws)

hwm <- tryCatch(grep("^VmHWM", readLines("/proc/self/status"), value = TRUE), error = function(e) "?")
cat("peak resident memory of this R process:", sub("^VmHWM:\\s*", "", hwm), "\n")

# Pipeline stages on an idle machine and beside two busy-loop processes.
#
#   Rscript bench/bench_contention.R [n] [M] [T] [reps]      (defaults 150 25 20 3)
#
# Each stage runs at n_threads = 0 (the package default) first with the
# machine as it is, then while two R processes spin (started here and stopped
# by their process ids). A fair share of two cores beside two busy processes
# is half of them, so a slowdown near 2 is what sharing costs; much more means
# threads wait on each other (spinning workers, regions opened for crumbs).
# The BLAS in use is printed; run under each BLAS you care about, e.g. with
# LD_PRELOAD=/usr/lib/x86_64-linux-gnu/openblas-openmp/libopenblas.so.0.
suppressPackageStartupMessages(library(tessera))
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 150L
M_side <- if (length(args) >= 2) round(sqrt(args[2])) else 5L
TT <- if (length(args) >= 3) args[3] else 20L
reps <- if (length(args) >= 4) args[4] else 3L
q <- 2L; p <- 2L; S <- 200L; n_ahead <- 5L; n_new <- 50L

set.seed(7)
xy <- matrix(runif(2 * (n + n_new)), ncol = 2)
Dall <- as.matrix(dist(xy))
obs <- seq_len(n); new <- n + seq_len(n_new)
D <- Dall[obs, obs]
X <- array(1, c(n, p, TT + n_ahead + 1)); X[, 2, ] <- rnorm(n * (TT + n_ahead + 1))
Y <- array(rnorm(n * q * TT), c(n, q, TT))
grid <- as.matrix(expand.grid(alpha = seq(0.3, 0.95, length.out = M_side),
                              phi = seq(1, 16, length.out = M_side)))
M <- nrow(grid)
prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
              C_ww = 0.1 * diag(n), Psi = diag(q), nu = q + 3)
G <- diag(p)

stack <- function(ld) { ld <- do.call(rbind, ld); exp(ld - apply(ld, 1, max)) }
stages <- list(
  filter = function() ff <<- spFF3_v2(Y, X[, , 1:TT], D, grid, prior, G, 1, 0L),
  weights = function() {
    dens <- lapply(ff, `[[`, "density_evaluations")
    w <<- optimize_weights_proj_v2(stack(dens), 0.1, 500L)
    Wt <<- sapply(seq_len(TT - 1), function(i)
      optimize_weights_proj_v2(stack(dens[1:(i + 1)]), 0.1, 300L))
    compute_Wt_cpp_v2(dens, n, TT + 1L, 0.1, 300L, 0L)
  },
  backward = function() weighted_backward_sample_T_v2(G, 1, D, ff, S, grid, w, 0L),
  forecast = function() temporal_forecast_v2(G, 1, D, grid, ff, X[, , -1], Wt, n_ahead, S, 0L),
  kriging = function() spatial_interpolation_v2(G, 1, matrix(1, n_new, p), D, Dall[new, new],
                                                Dall[new, obs], grid, ff, Wt, TT, S, 0L))

time_stages <- function() {
  sapply(names(stages), function(s) {
    median(replicate(reps, system.time(stages[[s]]())[["elapsed"]]))
  })
}

busy_start <- function(k) {
  r <- file.path(R.home("bin"), "Rscript")
  vapply(seq_len(k), function(i)
    as.integer(system(sprintf("'%s' -e 'repeat {}' >/dev/null 2>&1 & echo $!", r), intern = TRUE)),
    1L)
}
busy_stop <- function(pids) for (pid in pids) tools::pskill(pid)

cat(sprintf("n = %d, q = %d, p = %d, M = %d, T = %d, S = %d; n_threads = 0 -> %d threads\n",
            n, q, p, M, TT, S,
            if (exists("tessera_threads")) tessera_threads() else NA_integer_))
cat(sprintf("BLAS/LAPACK: %s\n", La_library()))
ff <- NULL; w <- NULL; Wt <- NULL
invisible(time_stages())                 # warm-up: page in, first-touch allocations
idle <- time_stages()
pids <- busy_start(2L)
Sys.sleep(1)
busy <- tryCatch(time_stages(), finally = busy_stop(pids))
res <- data.frame(stage = names(stages), idle_s = round(idle, 3), busy_s = round(busy, 3),
                  slowdown = round(busy / idle, 2))
res <- rbind(res, data.frame(stage = "total", idle_s = round(sum(idle), 3),
                             busy_s = round(sum(busy), 3),
                             slowdown = round(sum(busy) / sum(idle), 2)))
print(res, row.names = FALSE)

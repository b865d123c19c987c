# Per-site stacking against the global stacking as the grid grows: the
# per-site weights solve one small problem per site (T observations over M
# models), so their cost should stay near n times one global solve.
# Densities come from the filter on simulated data, n = 30 sites, T = 15.
# Run from the package root against an installed build:
#   Rscript bench/bench_stack_sites.R [library path] [models, e.g. 100,400,1000]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
Ms <- if (length(args) > 1) as.integer(strsplit(args[2], ",")[[1]]) else c(100L, 400L, 1000L)
library(tessera)

n <- 30L; TT <- 15L; q <- 1L; threads <- 1L
set.seed(3)
xy <- matrix(runif(2 * n), n)
D <- unname(as.matrix(dist(xy)))
Y <- array(rnorm(n * q * TT), c(n, q, TT)) + as.vector(sin(3 * xy[, 1]))
X <- array(1, c(n, 1, TT))
prior <- list(m = matrix(0, n + 1, q), C_bb = diag(1), C_bw = matrix(0, 1, n),
              C_ww = matrix(0, n, n), Psi = diag(q), nu = q + 3)

cat("BLAS:", extSoftVersion()[["BLAS"]], "| load average:",
    tryCatch(readLines("/proc/loadavg"), error = function(e) "?"), "\n")
cat(sprintf("n = %d, T = %d, q = %d, threads = %d\n", n, TT, q, threads))
for (M in Ms) {
  a <- ceiling(sqrt(M / 4))
  grid <- as.matrix(expand.grid(alpha = seq(0.3, 0.99, length.out = a),
                                phi = seq(1, 30, length.out = ceiling(M / a))))[seq_len(M), ]
  ff <- spFF3_v2(Y, X, D, grid, prior, diag(1), 1, threads)
  dens <- lapply(ff, `[[`, "density_evaluations")
  tg <- system.time(g <- stack_weights_v2(dens, 1e-8, 500L))[["elapsed"]]
  tl <- system.time(l <- stack_weights_by_location_v2(dens, 1e-8, 500L, threads))[["elapsed"]]
  cat(sprintf("M = %5d: global %.2f s, per site %.2f s (%.1f x global, n = %d); max gap %.1e, mean iterations %.1f\n",
              M, tg, tl, tl / tg, n, max(l$gap), mean(l$iterations)))
}

# Cost of the kriging weights: the held-out densities of 5 folds of sites
# (kriging_density_v2: each fold's 27 models filtered on 0.8 n sites, the
# held-out rows scored at every step) against the filter of the full fit
# (spFF3_v2), at n = 200, q = 2, p = 2, M = 27 (3 alpha x 3 phi x rho in
# {0.7, 0.9, 1}), T = 50, on data simulated from the model (rho = 0.8).
# Target: at most 3 times the full filter. The stacking of the held-out
# densities (stack_weights_v2) is timed as well; it is the stacking the fit
# already does for the one-step densities.
#
# Run with one BLAS thread (both routines split work by model, one serial
# BLAS per thread):
#   OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 Rscript bench/bench_kriging_weights.R [library]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
suppressMessages(library(tessera))
ns <- asNamespace("tessera")
kriging_density_v2 <- get("kriging_density_v2", ns)

n <- 200L; TT <- 50L; n_folds <- 5L
d <- simulate_tessera_data(n = n, n_new = 0, T = TT, T_ahead = 0, rho = 0.8, seed = 7)
q <- dim(d$Y)[2]; p <- dim(d$X)[2]
dd <- d$D[upper.tri(d$D)]
phi <- signif(-log(0.05) / quantile(dd, c(0.1, 0.5, 0.9), names = FALSE), 3)
grid <- as.matrix(expand.grid(alpha = c(0.4, 0.7, 0.95), phi = phi, rho = c(0.7, 0.9, 1)))
prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
              C_ww = exp(-phi[2] * d$D), Psi = diag(q) * 0.03, nu = q + 2)
G <- diag(p)
set.seed(1)
folds <- sample(rep_len(seq_len(n_folds), n))

best_of <- function(k, f) min(replicate(k, system.time(f())[["elapsed"]]))
cat(sprintf("n = %d, q = %d, p = %d, M = %d, T = %d, folds = %d; BLAS: %s\n", n, q, p,
            nrow(grid), TT, n_folds, sessionInfo()$BLAS))
res <- NULL
for (threads in c(1L, 2L)) {
  t_filter <- best_of(2, function() spFF3_v2(d$Y, d$X, d$D, grid, prior, G, 1, threads))
  kd <- NULL
  t_krig <- best_of(2, function() kd <<- kriging_density_v2(d$Y, d$X, d$D, grid, prior, G, folds,
                                                            threads))
  t_stack <- best_of(2, function() stack_weights_v2(kd, 1e-8, 500L))
  res <- rbind(res, data.frame(threads = threads, filter_s = t_filter, kriging_s = t_krig,
                               stacking_s = t_stack,
                               ratio = (t_krig + t_stack) / t_filter))
}
print(res, digits = 3, row.names = FALSE)
cat(sprintf("speed-up of the held-out densities at 2 threads: %.2f\n",
            res$kriging_s[1] / res$kriging_s[2]))

# Time of the stacking-weights stage of tessera_fit() (weights over time,
# warm-started and solved to gap 1e-8, plus per location) against the
# filter it follows, at n = 100, T = 50, M = 25 and, with "large", at
# n = 1000, T = 30, M = 25. The weights over time by an R loop of the
# fixed-step optimiser, as an analysis had to do before, are timed beside.
#   Rscript bench/bench_fit.R [library path] [large]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] != "large") .libPaths(c(args[1], .libPaths()))
library(tessera)
large <- "large" %in% args
threads <- as.integer(Sys.getenv("TESSERA_THREADS", "2"))

cat("BLAS:", extSoftVersion()[["BLAS"]], "| threads:", threads, "| load average:",
    tryCatch(readLines("/proc/loadavg"), error = function(e) "?"), "\n")

case <- function(n, TT, old_loop) {
  d <- simulate_tessera_data(n = n, n_new = 0, T = TT, T_ahead = 0, seed = 1)
  grid <- as.matrix(expand.grid(alpha = c(0.3, 0.5, 0.7, 0.85, 0.95), phi = c(1, 2, 4, 8, 16)))
  p <- 2; q <- 2
  prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
                C_ww = matrix(0, n, n), Psi = 0.2 * diag(q), nu = q + 3)
  t_filter <- system.time(ff <- spFF3_v2(d$Y, d$X, d$D, grid, prior, diag(p), 1, threads))
  dens <- lapply(ff, `[[`, "density_evaluations")
  rm(ff); invisible(gc())
  t_time <- system.time(sw <- stack_weights_v2(dens, 1e-8, 500L))
  t_loc <- system.time(sl <- stack_weights_by_location_v2(dens, 1e-8, 500L, threads))
  cat(sprintf("n = %d, T = %d, M = %d: filter %.2f s | weights over time %.3f s (max gap %.1e, %d Newton steps) | per location %.3f s | weights / filter = %.3f\n",
              n, TT, nrow(grid), t_filter[["elapsed"]], t_time[["elapsed"]], max(sw$gap),
              sum(sw$iterations), t_loc[["elapsed"]],
              (t_time[["elapsed"]] + t_loc[["elapsed"]]) / t_filter[["elapsed"]]))
  if (old_loop) {
    stack <- function(ld) { ld <- do.call(rbind, ld); exp(ld - apply(ld, 1, max)) }
    t_old <- system.time(sapply(seq_len(TT - 1), function(i)
      optimize_weights_proj_v2(stack(dens[1:(i + 1)]), 0.1, 300L)))
    cat(sprintf("  the R loop of the fixed-step optimiser (300 steps per column): %.3f s\n",
                t_old[["elapsed"]]))
  }
}
case(100, 50, TRUE)
if (large) case(1000, 30, FALSE)

# Time of every stage on an exponential-only grid at n = 500 (filter, weights,
# backward pass, forecast, kriging) for two builds of the library, run in
# alternating child processes so both see the same machine load; then the
# cost of smooth kernels (nu = 1.5, 2.5) in the new build. The two builds
# must agree on the exponential grid: their results' checksums are printed
# and compared first.
#   [BENCH_CLOCK=cpu] [TESSERA_THREADS=k] Rscript bench/bench_matern.R NEW_LIB OLD_LIB [reps]
# e.g. Rscript bench/bench_matern.R /tmp/tessera-lib-i23 /tmp/tessera-lib-main 5
args <- commandArgs(trailingOnly = TRUE)

stages <- function(lib, nu) {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(tessera))
  threads <- as.integer(Sys.getenv("TESSERA_THREADS", "2"))
  n <- 500; TT <- 5; S <- 100L; p <- 2; q <- 2
  d <- simulate_tessera_data(n = n, n_new = 20, T = TT, T_ahead = 2, seed = 1)
  grid <- as.matrix(expand.grid(alpha = c(0.5, 0.9), phi = c(2, 6, 12)))
  if (nu != 0.5) grid <- cbind(grid, rho = 1, nu = nu)
  prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
                C_ww = matrix(0, n, n), Psi = 0.2 * diag(q), nu = q + 3)
  tessera:::seed_rng_v2(0.1, 0.2); set.seed(1)
  # BENCH_CLOCK=cpu times user + system CPU of the process instead of the
  # wall clock: steadier on a machine shared with other jobs.
  cpu <- Sys.getenv("BENCH_CLOCK") == "cpu"
  el <- function(expr) {
    tm <- system.time(expr)
    if (cpu) tm[["user.self"]] + tm[["sys.self"]] else tm[["elapsed"]]
  }
  t <- c(filter = el(ff <- spFF3_v2(d$Y, d$X, d$D, grid, prior, diag(p), 1, threads)))
  dens <- lapply(ff, `[[`, "density_evaluations")
  t["weights"] <- el(sw <- stack_weights_v2(dens, 1e-8, 500L))
  W <- sw$W
  t["backward"] <- el(bw <- weighted_backward_sample_T_v2(diag(p), 1, d$D, ff, S, grid,
                                                          W[, TT], threads))
  X <- array(d$future$X[, , 1], c(n, p, TT + 3))
  t["forecast"] <- el(fc <- temporal_forecast_v2(diag(p), 1, d$D, grid, ff, X, W[, -TT, drop = FALSE],
                                                    2L, S, threads))
  t["kriging"] <- el(kr <- spatial_interpolation_v2(diag(p), 1, d$new$X[, , TT], d$D, d$new$D_new,
                                                    d$new$D_cross, grid, ff, W, TT, S, threads))
  sums <- c(sum(dens[[TT]]), sum(W), sum(unlist(bw)), sum(unlist(fc)), sum(unlist(kr)))
  cat("TIMES", t, "\nSUMS", sprintf("%.17g", sums), "\n")
}

if (length(args) >= 3 && args[1] == "--child") {
  stages(args[2], as.numeric(args[3]))
  quit(save = "no")
}

new_lib <- args[1]; old_lib <- args[2]
reps <- if (length(args) >= 3) as.integer(args[3]) else 5L
run <- function(lib, nu = 0.5) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("--vanilla", "bench/bench_matern.R", "--child", lib, nu), stdout = TRUE)
  tm <- as.numeric(strsplit(sub("^TIMES ", "", grep("^TIMES", out, value = TRUE)), " ")[[1]])
  sums <- strsplit(sub("^SUMS ", "", grep("^SUMS", out, value = TRUE)), " ")[[1]]
  list(times = tm, sums = sums)
}
names_st <- c("filter", "weights", "backward", "forecast", "kriging")
cat("n = 500, T = 5, q = 2, p = 2, M = 6, S = 100 draws, threads:",
    Sys.getenv("TESSERA_THREADS", "2"), "| clock:",
    if (Sys.getenv("BENCH_CLOCK") == "cpu") "CPU" else "wall", "| load average:",
    readLines("/proc/loadavg"), "\n")
new <- old <- matrix(NA_real_, reps, 5, dimnames = list(NULL, names_st))
for (r in seq_len(reps)) {
  a <- run(old_lib); b <- run(new_lib)
  if (r == 1) cat("results agree:", identical(a$sums, b$sums), "\n")
  old[r, ] <- a$times; new[r, ] <- b$times
}
tab <- data.frame(stage = names_st, old_median = apply(old, 2, median),
                  new_median = apply(new, 2, median), old_min = apply(old, 2, min),
                  new_min = apply(new, 2, min))
tab$ratio_median <- tab$new_median / tab$old_median
tab$ratio_min <- tab$new_min / tab$old_min
print(tab, digits = 3, row.names = FALSE)
for (nu in c(1.5, 2.5)) {
  m <- do.call(rbind, lapply(seq_len(max(1, reps %/% 2)), function(r) run(new_lib, nu)$times))
  cat(sprintf("new build, every model nu = %.1f (median s): %s\n", nu,
              paste(sprintf("%s %.3f", names_st, apply(m, 2, median)), collapse = ", ")))
}
cat("load average at the end:", readLines("/proc/loadavg"), "\n")

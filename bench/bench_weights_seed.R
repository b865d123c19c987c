# The seed routines' weights as the pipeline calls them (bench/bench_scale.R
# at n = 1000: the global optimiser on all n T rows, then one per step), for
# one or more installed builds in the same run, each in a fresh R process
# with OMP_NUM_THREADS=1 and OPENBLAS_NUM_THREADS=1. Also prints the one-thread
# dgemm rate of the run, the ceiling the machine gave meanwhile.
#   LD_PRELOAD=/usr/lib/x86_64-linux-gnu/openblas-openmp/libopenblas.so.0 \
#     Rscript bench/bench_weights_seed.R [--n=1000] LIB [LIB ...]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "--child") {
  n <- as.integer(args[2]); lib <- args[3]
  if (lib == "dgemm") {
    A <- matrix(rnorm(1e6), 1000); invisible(A %*% A)
    el <- system.time(for (r in 1:5) B <- A %*% A)[["elapsed"]]
    cat(5 * 2e9 / el / 1e9, "\n")
    quit(save = "no")
  }
  .libPaths(c(lib, .libPaths()))
  suppressMessages(library(tessera))
  M <- 25L; Tn <- 30L
  set.seed(1)
  # Log densities of 25 models whose best mixture is inside the simplex.
  dens <- lapply(seq_len(Tn), function(t) matrix(rnorm(n * M, -1, 0.5), n, M))
  el <- system.time({
    P_all <- do.call(rbind, dens)
    w <- optimize_weights_proj_v2(exp(P_all - max(P_all)), 0.2, 200L)
    W <- sapply(seq_len(Tn), function(t) {
      P <- do.call(rbind, dens[seq_len(t)])
      optimize_weights_proj_v2(exp(P - max(P)), 0.2, 200L)
    })
  })[["elapsed"]]
  cat(el, sum(w * seq_along(w)), "\n")
  quit(save = "no")
}
n <- 1000L
hit <- grep("^--n=", args, value = TRUE)
if (length(hit)) n <- as.integer(sub(".*=", "", hit[1]))
libs <- grep("^--", args, value = TRUE, invert = TRUE)
env <- c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1")
run <- function(lib) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "bench/bench_weights_seed.R",
                 "--child", n, lib), stdout = TRUE, env = env)
  as.numeric(strsplit(trimws(out[length(out)]), " ")[[1]])
}
cat("BLAS:", Sys.getenv("LD_PRELOAD", "(R's default)"), "| load average:",
    readLines("/proc/loadavg"), "\n")
cat(sprintf("n = %d, M = 25, T = 30: the global weights (n T rows) and one per step, 200 steps each\n", n))
cat(sprintf("one-thread dgemm rate of this run: %.1f GFLOP/s\n", run("dgemm")[1]))
for (round in 1:2) for (lib in libs) {
  r <- run(lib)
  cat(sprintf("%-28s %6.2f s   (weights checksum %.12f)\n", lib, r[1], r[2]))
}

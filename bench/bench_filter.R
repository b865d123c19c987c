# Forward filter (spFF3_v2) at n = 200 and 500 locations, p = 3, q = 2,
# M = 16 models, T = 10 steps: wall time at 1 and 2 threads, achieved GFLOP/s
# counting (7/3) n^3 per model and step (Cholesky n^3/3, triangular solve of
# n right-hand sides n^3, rank-n update n^3), the ceiling (one-thread dgemm
# rate of an n x n product times the thread count), and peak memory against
# the returned list and the inputs. Then the same data with 10% of the
# location-step rows missing (NA in Y, drawn at random), timed against the
# complete data: a step with gaps updates on its observed rows only and must
# not cost more than a complete step.
#
# Each measure runs in a fresh R process so that its peak resident size
# (VmHWM) belongs to that call alone. BLAS is pinned to one thread in every
# child: the filter splits the work by model, one serial BLAS per thread.
# OMP_NUM_THREADS=1 as well: an OpenMP build of OpenBLAS follows the OpenMP
# default outside an active region, and a one-thread region is not active,
# so "1 thread" would otherwise run a two-thread BLAS. The filter's regions
# name their thread count, so 2 threads still means 2.
# With an OpenMP build of OpenBLAS, without changing the system BLAS:
#   LD_PRELOAD="/usr/lib/x86_64-linux-gnu/openblas-openmp/libblas.so.3 \
#     /usr/lib/x86_64-linux-gnu/openblas-openmp/liblapack.so.3" \
#     Rscript bench/bench_filter.R [library path]
args <- commandArgs(trailingOnly = TRUE)
child <- length(args) > 0 && args[1] == "--child"
lib <- if (child) args[2] else if (length(args)) args[1] else ""
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))

p <- 3L; q <- 2L; M <- 16L; T <- 10L

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

make_data <- function(n, seed = 1, missing = 0) {
  set.seed(seed)
  D <- unname(as.matrix(dist(matrix(runif(2 * n), n))))
  Y <- array(rnorm(n * q * T), c(n, q, T))
  X <- array(rnorm(n * p * T), c(n, p, T))
  if (missing > 0) {  # the same data, whole rows (location x step) removed
    gone <- matrix(runif(n * T) < missing, n, T)
    for (t in seq_len(T)) Y[gone[, t], , t] <- NA
  }
  list(Y = Y, X = X, D = D,
       grid = as.matrix(expand.grid(alpha = c(0.2, 0.4, 0.6, 0.8), phi = c(1, 3, 6, 10))),
       prior = list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
                    C_ww = exp(-3 * D), Psi = diag(q), nu = 3),
       G = 0.95 * diag(p), rho = 0.9)
}

if (child) {
  what <- args[3]; n <- as.integer(args[4])
  if (what == "check") {
    # The figures mean something only if the thread counts agree.
    library(tessera)
    d <- make_data(n)
    r1 <- spFF3_v2(d$Y, d$X, d$D, d$grid, d$prior, d$G, d$rho, 1L)
    r2 <- spFF3_v2(d$Y, d$X, d$D, d$grid, d$prior, d$G, d$rho, 2L)
    cat(as.numeric(identical(r1, r2)), "\n")
  } else if (what == "dgemm") {
    set.seed(2)
    A <- matrix(rnorm(n * n), n); B <- matrix(rnorm(n * n), n)
    invisible(A %*% B)
    reps <- max(3L, as.integer(2e9 / (2 * n^3)))
    el <- system.time(for (r in seq_len(reps)) C <- A %*% B)[["elapsed"]]
    cat(2 * n^3 * reps / el / 1e9, "\n")
  } else {
    threads <- as.integer(args[5]); reps <- as.integer(args[6])
    missing <- if (length(args) >= 7) as.numeric(args[7]) else 0
    library(tessera)
    base_kb <- status_kb("VmRSS")
    d <- make_data(n, missing = missing)
    input_mb <- sum(vapply(d, function(x) as.numeric(object.size(x)), 0)) / 2^20
    els <- numeric(reps); cpus <- numeric(reps)
    for (r in seq_len(reps)) {
      st <- system.time(res <- spFF3_v2(d$Y, d$X, d$D, d$grid, d$prior, d$G, d$rho, threads))
      els[r] <- st[["elapsed"]]; cpus[r] <- st[["user.self"]] + st[["sys.self"]]
      if (r == 1) peak_mb <- (status_kb("VmHWM") - base_kb) / 1024
      if (r < reps) rm(res)
    }
    list_mb <- as.numeric(object.size(res)) / 2^20
    cat(min(els), peak_mb, list_mb, input_mb, cpus[which.min(els)], "\n")
  }
  quit(save = "no")
}

library(tessera)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
Sys.setenv(OPENBLAS_NUM_THREADS = "1", MKL_NUM_THREADS = "1", OMP_NUM_THREADS = "1")
run_child <- function(...) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--child", shQuote(lib), ...),
                 stdout = TRUE)
  as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
}

cat("BLAS:", extSoftVersion()[["BLAS"]], "| LAPACK:", La_library(), "\n")
cat("LD_PRELOAD:", Sys.getenv("LD_PRELOAD", "(unset)"), "\n")
cat("cores:", parallel::detectCores(), "| children: OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1",
    "| load average:", readLines("/proc/loadavg"), "\n")
cat(sprintf("p = %d, q = %d, M = %d, T = %d; time = best of the repeats\n", p, q, M, T))

if (run_child("check", 40L) != 1) stop("1 and 2 threads disagree")

for (n in c(200L, 500L)) {
  dgemm <- run_child("dgemm", n)
  flops <- 7 / 3 * n^3 * M * T
  reps <- if (n <= 200) 3L else 2L
  cat(sprintf("\nn = %d: one-thread dgemm %.2f GFLOP/s\n", n, dgemm))
  t1 <- NA
  for (threads in 1:2) {
    r <- run_child("filter", n, threads, reps)
    el <- r[1]; gf <- flops / el / 1e9
    if (threads == 1) t1 <- el
    # CPU / elapsed below the thread count means the machine was shared.
    cat(sprintf(paste("  threads = %d: %6.2f s (CPU/elapsed %.2f)  %6.2f GFLOP/s  ceiling %6.2f",
                      " ratio %.2f  speed-up %.2f | peak +%.0f MB, list %.0f MB, inputs %.1f MB,",
                      "peak / (list + inputs) %.2f\n"),
                threads, el, r[5] / el, gf, dgemm * threads, gf / (dgemm * threads), t1 / el,
                r[2], r[3], r[4], r[2] / (r[3] + r[4])))
    g <- run_child("filter", n, threads, reps, 0.1)
    cat(sprintf("    10%% of rows missing: %6.2f s (CPU/elapsed %.2f), %.2f of the complete-data time\n",
                g[1], g[5] / g[1], g[1] / el))
  }
}

# The whole pipeline at scale, stage by stage, for one or more installed
# builds in the same run: n locations (default 1000), q = 2, p = 2, M = 25
# models (5 x 5 grid), T = 30 steps, 200 backward paths, a 5-step forecast
# with 200 draws and kriging at 200 new sites with 200 draws, on 2 threads.
#
# Per build and stage: wall time; for the filter and the backward pass the
# GFLOP/s counted at the floor, n^3 flop per model and step, against the
# two-core dgemm rate measured in the same run (two single-thread R
# processes multiplying n x n matrices at once); peak resident memory of the
# pipeline against the filter output plus the inputs.
#
# The backward pass uses equal model weights, so every model is sampled at
# every step (the most work; stacking weights often leave a few models).
# A build with the native store runs the stages through it (filter into the
# store, the requests reading it in place); an older build runs the
# routines on the filter output as R lists. --fit adds, per build, a whole
# tessera_fit() on the same data (the 25 models as given, no held-out
# folds, 200 draws): its wall time and peak memory.
# Each build runs in a fresh R process: its VmHWM belongs to that run alone.
# Children run with OMP_NUM_THREADS=1 and OPENBLAS_NUM_THREADS=1: the
# routines name their thread counts, and BLAS stays serial inside them.
#
#   LD_PRELOAD=/usr/lib/x86_64-linux-gnu/openblas-openmp/libopenblas.so.0 \
#     Rscript bench/bench_scale.R [--n=1000] [--threads=2] [--speedup] [--fit|--fit-only] LIB [LIB ...]
# --n=300 is a quick run; --speedup adds the filter at 1 thread.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) as.integer(sub(".*=", "", hit[1])) else default
}
child <- length(args) > 0 && args[1] == "--child"
q <- 2L; p <- 2L; M <- 25L; Tn <- 30L; S <- 200L; n_ahead <- 5L; n_new <- 200L

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

if (child) {
  what <- args[2]; n <- as.integer(args[3])
  if (what == "dgemm") {
    set.seed(2)
    A <- matrix(rnorm(n * n), n); B <- matrix(rnorm(n * n), n)
    invisible(A %*% B)
    reps <- max(3L, as.integer(2e10 / (2 * n^3)))
    el <- system.time(for (r in seq_len(reps)) C <- A %*% B)[["elapsed"]]
    cat(2 * n^3 * reps / el / 1e9, "\n")
    quit(save = "no")
  }
  lib <- args[4]; threads <- as.integer(args[5]); filter_only <- what == "filter"
  .libPaths(c(lib, .libPaths()))
  suppressMessages(library(tessera))
  base_kb <- status_kb("VmRSS")
  set.seed(1)
  pts <- matrix(runif(2 * (n + n_new)), ncol = 2)
  Dall <- unname(as.matrix(dist(pts))); o <- seq_len(n); w <- n + seq_len(n_new)
  D <- Dall[o, o]
  steps <- Tn + n_ahead + 1L
  X_cube <- aperm(array(c(rep(1, n * steps), rnorm(n * steps)), c(n, steps, p)), c(1, 3, 2))
  grid <- as.matrix(expand.grid(alpha = seq(0.2, 0.9, length.out = 5),
                                phi = c(1, 2, 4, 8, 16)))
  # Data from one member of the grid, so that the weights have something to find.
  K <- exp(-4 * D); Lk <- t(chol(K + 1e-8 * diag(n)))
  wsp <- Lk %*% matrix(rnorm(n * q), n) * 0.7
  Y_cube <- array(0, c(n, q, Tn))
  for (t in seq_len(Tn)) {
    wsp <- 0.95 * wsp + Lk %*% matrix(rnorm(n * q), n) * 0.3
    Y_cube[, , t] <- X_cube[, , t] %*% matrix(c(1, 0.5, -0.5, 0.2), p) + wsp +
      matrix(rnorm(n * q, sd = 0.4), n)
  }
  prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
                C_ww = exp(-2 * D), Psi = diag(q), nu = q + 2)
  G <- diag(p); rho <- 0.95
  inputs_mb <- sum(vapply(list(Y_cube, X_cube, D, prior), function(x) as.numeric(object.size(x)),
                          0)) / 2^20
  tm <- function(expr) system.time(expr)[["elapsed"]]

  ns <- asNamespace("tessera")
  # The store's routines by argument name: builds before the grid carried
  # every model's rho also take it as a scalar.
  store_call <- function(f, ...) {
    fn <- ns[[f]]
    a <- list(...)
    if (!"rho" %in% names(formals(fn))) a$rho <- NULL
    do.call(fn, a)
  }
  grid_rho <- cbind(grid, rho = rho)
  if (what == "fit") {
    grid_fit <- cbind(grid, rho = rho)
    el <- tm(fit <- tessera_fit(Y = Y_cube, X = X_cube[, , seq_len(Tn)], coords = pts[o, ],
                                grid = grid_fit, n_draws = S, n_threads = threads, folds = 0L,
                                seed = 1, verbose = FALSE))
    cat(el, (status_kb("VmHWM") - base_kb) / 1024, "\n")
    quit(save = "no")
  }
  native <- exists(".store_filter", envir = ns)
  if (native) {
    t_filter <- tm(st <- store_call(".store_filter", Y_cube = Y_cube, X_cube = X_cube, D = D,
                                    grid = grid_rho, prior = prior, G = G, rho = rho,
                                    n_threads = threads))
    fo_mb <- ns$.store_info(st)[["bytes"]] / 2^20
    dens <- ns$.store_densities(st, FALSE)
  } else {
    t_filter <- tm(fo <- spFF3_v2(Y_cube, X_cube, D, grid, prior, G, rho, threads))
    fo_mb <- as.numeric(object.size(fo)) / 2^20
    dens <- lapply(fo, function(s) s$density_evaluations)
  }
  if (filter_only) {
    cat(t_filter, "\n")
    quit(save = "no")
  }
  t_weights <- tm({
    P_all <- exp(do.call(rbind, dens) - max(unlist(dens)))
    w_global <- optimize_weights_proj_v2(P_all, 0.2, 200L)
    W <- matrix(0, M, Tn)
    for (t in seq_len(Tn)) {
      P <- do.call(rbind, dens[seq_len(t)])
      W[, t] <- optimize_weights_proj_v2(exp(P - max(P)), 0.2, 200L)
    }
  })
  set.seed(3); seed_rng_v2(0.3, 0.6)
  t_backward <- tm(bw <- if (native) store_call(".store_backward", store = st, G = G, rho = rho,
                                                D = D, n_draws = S, grid = grid_rho,
                                                weights = rep(1, M), n_threads = threads)$theta
                         else weighted_backward_sample_T_v2(G, rho, D, fo, S, grid, rep(1, M),
                                                            threads))
  rm(bw)
  set.seed(4)
  Wf <- W[, -Tn, drop = FALSE]
  t_forecast <- tm(fc <- if (native) store_call(".store_forecast", store = st, G = G, rho = rho,
                                                D = D, grid = grid_rho, X_cube = X_cube, W = Wf,
                                                n_ahead = n_ahead, n_draws = S, from = 0L,
                                                models = list(), n_threads = threads)
                         else temporal_forecast_v2(G, rho, D, grid, fo, X_cube, Wf, n_ahead, S,
                                                   threads))
  rm(fc)
  X_new <- cbind(1, rnorm(n_new))
  set.seed(5)
  t_krige <- tm(kr <- if (native) store_call(".store_krige", store = st, G = G, rho = rho,
                                             X_new = X_new, D_obs = D, D_new = Dall[w, w],
                                             D_cross = Dall[w, o], grid = grid_rho, W = W,
                                             t = Tn, models = integer(0), n_draws = S,
                                             n_threads = threads)
                      else spatial_interpolation_v2(G, rho, X_new, D, Dall[w, w], Dall[w, o],
                                                    grid, fo, W, Tn, S, threads))
  rm(kr)
  peak_mb <- (status_kb("VmHWM") - base_kb) / 1024
  cat(t_filter, t_weights, t_backward, t_forecast, t_krige, peak_mb, fo_mb, inputs_mb, "\n")
  quit(save = "no")
}

n <- opt("n", 1000L); threads <- opt("threads", 2L); speedup <- "--speedup" %in% args
with_fit <- "--fit" %in% args || "--fit-only" %in% args
fit_only <- "--fit-only" %in% args
libs <- args[!grepl("^--", args)]
if (!length(libs)) stop("give at least one library path")
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
Sys.setenv(OPENBLAS_NUM_THREADS = "1", MKL_NUM_THREADS = "1", OMP_NUM_THREADS = "1")
rscript <- file.path(R.home("bin"), "Rscript")
run_child <- function(...) {
  out <- system2(rscript, c(shQuote(script), "--child", ...), stdout = TRUE)
  as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
}

cat("BLAS:", extSoftVersion()[["BLAS"]], "| LAPACK:", La_library(), "\n")
cat("LD_PRELOAD:", Sys.getenv("LD_PRELOAD", "(unset)"), "| cores:", parallel::detectCores(),
    "| load average:", readLines("/proc/loadavg"), "\n")
cat(sprintf("n = %d, q = %d, p = %d, M = %d, T = %d, S = %d, n_ahead = %d, new sites = %d,",
            n, q, p, M, Tn, S, n_ahead, n_new), "threads =", threads, "\n")

if (!fit_only) {
# Two single-thread dgemm processes at once: the two-core ceiling.
files <- replicate(2, tempfile())
for (f in files) system2(rscript, c(shQuote(script), "--child", "dgemm", n), stdout = f,
                         wait = FALSE)
while (!all(vapply(files, function(f) file.exists(f) && length(readLines(f)) > 0, TRUE)))
  Sys.sleep(0.2)
ceiling_gf <- sum(vapply(files, function(f) as.numeric(readLines(f)[1]), 0))
cat(sprintf("two-core dgemm ceiling at n = %d: %.1f GFLOP/s\n\n", n, ceiling_gf))

floor_gflop <- n^3 * M * Tn / 1e9          # filter: every model, every step
floor_gflop_bw <- n^3 * M * (Tn - 1) / 1e9 # backward: every model at T - 1 steps
res <- lapply(libs, function(lib) run_child("pipeline", n, shQuote(lib), threads))
one <- if (speedup) vapply(libs, function(lib) run_child("filter", n, shQuote(lib), 1L), 0)

stages <- c("forward filter", "stacking weights (global + over time)", "backward pass",
            "forecast", "kriging")
tab <- data.frame(stage = c(stages, "total"))
for (k in seq_along(libs)) {
  r <- res[[k]]
  tab[[paste0("s_", k)]] <- c(r[1:5], sum(r[1:5]))
}
if (length(libs) > 1) tab$ratio <- tab[[paste0("s_", length(libs))]] / tab$s_1
cat("libraries:", paste(sprintf("[%d] %s", seq_along(libs), libs), collapse = "  "), "\n")
print(format(tab, digits = 3), row.names = FALSE)
cat("\n")
for (k in seq_along(libs)) {
  r <- res[[k]]
  gf <- floor_gflop / r[1]; gb <- floor_gflop_bw / r[3]
  cat(sprintf(paste("[%d] filter %.1f GFLOP/s at the floor (%.2f of the ceiling), backward",
                    "%.1f GFLOP/s (%.2f); peak +%.0f MB, filter output %.0f MB, inputs %.1f MB,",
                    "peak / (output + inputs) %.2f\n"),
              k, gf, gf / ceiling_gf, gb, gb / ceiling_gf, r[6], r[7], r[8], r[6] / (r[7] + r[8])))
  if (speedup)
    cat(sprintf("    filter at 1 thread %.2f s: speed-up at %d threads %.2f\n", one[k], threads,
                one[k] / r[1]))
}
}
if (with_fit) {
  cat("\ntessera_fit() on the same data (25 models as given, folds = 0, S = 200):\n")
  for (k in seq_along(libs)) {
    r <- run_child("fit", n, shQuote(libs[k]), threads)
    cat(sprintf("[%d] %.1f s, peak +%.0f MB\n", k, r[1], r[2]))
  }
}

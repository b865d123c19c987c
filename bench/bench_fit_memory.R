# Whole default tessera_fit() runs: peak resident memory (VmHWM) and time,
# with every model's covariances kept (option tessera.keep_threshold = -1)
# and with the covariances kept only where they carry weight (the default),
# in one run; with TESSERA_BEFORE_LIB set, the default fit of that build too
# (an earlier build, to compare against). Each fit runs in a fresh R process
# (callr) so one's peak does not carry over. Beside them, the held-out
# kriging densities against one filter pass of the same models (scores only).
#   Rscript bench/bench_fit_memory.R [library path] [n ...]
# Defaults: n = 500 and 1000; simulate_tessera_data(n, T = 30), the default
# grid (with its extension), n_draws = 200, 5 folds, two threads.
# TESSERA_SKIP_ALL=1 leaves out the fit that keeps everything (at n = 2,000
# it needs some 22 GB); TESSERA_SKIP_HELD_OUT=1 the held-out comparison.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1 && nzchar(args[1])) args[1] else .libPaths()[1]
ns <- if (length(args) >= 2) as.integer(args[-1]) else c(500L, 1000L)
threads <- as.integer(Sys.getenv("TESSERA_THREADS", "2"))
before_lib <- Sys.getenv("TESSERA_BEFORE_LIB", "")
skip_all <- nzchar(Sys.getenv("TESSERA_SKIP_ALL", ""))
stopifnot(requireNamespace("callr", quietly = TRUE))

run_fit <- function(lib, n, threshold, threads) {
  .libPaths(c(lib, .libPaths()))
  library(tessera)
  options(tessera.keep_threshold = threshold)
  peak <- function() {
    st <- readLines("/proc/self/status")
    as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", st, value = TRUE))) / 1024^2
  }
  d <- simulate_tessera_data(n = n, T = 30, seed = 1)
  t <- system.time(fit <- suppressWarnings(
    tessera_fit(Y = d$Y, X = d$X, coords = d$coords, n_draws = 200L, n_threads = threads,
                seed = 1, verbose = FALSE)))[["elapsed"]]
  ns <- asNamespace("tessera")
  # A build that keeps whole models says so per model, a later one per step
  # and model.
  kept <- ns$store_kept(fit$store)
  TT <- dim(d$Y)[3]
  slots <- if (is.matrix(kept)) sum(kept) else TT * sum(kept)
  models_kept <- if (is.matrix(kept)) sum(colSums(kept) > 0) else sum(kept)
  info <- ns$.store_info(ns$local_ptr(fit$store))
  list(seconds = t, peak_gb = peak(), models = nrow(fit$grid), kept = models_kept,
       slots = slots, all_slots = TT * nrow(fit$grid),
       store_gb = info[["bytes"]] / 1e9, timings = fit$timings, weights = fit$weights,
       draws_1 = fit$draws[[1]][1:3, , 1:3])
}

# One filter pass of the fit's models (scores only) against the held-out
# densities of 5 folds, on the same record and grid.
run_held_out <- function(lib, n, threads) {
  .libPaths(c(lib, .libPaths()))
  library(tessera)
  ns <- asNamespace("tessera")
  d <- simulate_tessera_data(n = n, T = 30, seed = 1)
  fit <- suppressWarnings(tessera_fit(Y = d$Y, X = d$X, coords = d$coords, n_draws = 10L,
                                      n_threads = threads, seed = 1, verbose = FALSE))
  r <- fit$store$env$recipe
  g <- fit$grid
  t_filter <- system.time(ns$.store_score(r$Y, r$X, r$D, g, r$prior, r$G, rep(FALSE, nrow(g)),
                                          threads))[["elapsed"]]
  t_held <- system.time(ns$kriging_density_v2(r$Y, r$X, r$D, g, r$prior, r$G, fit$folds,
                                              threads))[["elapsed"]]
  c(models = nrow(g), filter = t_filter, held_out = t_held, ratio = t_held / t_filter)
}

cat(sprintf("default tessera_fit(), T = 30, n_draws = 200, %d threads | BLAS: %s | load: %s\n",
            threads, extSoftVersion()[["BLAS"]], readLines("/proc/loadavg")))
row_of <- function(r) c(r$seconds, r$peak_gb, r$kept, r$slots, r$store_gb)
for (n in ns) {
  runs <- list()
  if (!skip_all) runs$`every model kept` <- callr::r(run_fit, list(lib, n, -1, threads))
  if (nzchar(before_lib))
    runs$`before: models with weight kept` <- callr::r(run_fit, list(before_lib, n, 1e-6, threads))
  runs$`slots with weight kept` <- callr::r(run_fit, list(lib, n, 1e-6, threads))
  after <- runs[[length(runs)]]
  same <- vapply(runs, function(r) identical(r$weights, after$weights) &&
                   identical(r$draws_1, after$draws_1), TRUE)
  cat(sprintf("\nn = %d: %d models after extension, %d steps x models; weights and draws identical: %s\n",
              n, after$models, after$all_slots, all(same)))
  tab <- do.call(rbind, lapply(runs, row_of))
  colnames(tab) <- c("time (s)", "peak (GB)", "models kept", "slots kept", "store (GB)")
  print(round(tab, 2))
  for (nm in names(runs)) {
    cat(sprintf("stages (s), %s:\n", nm)); print(round(runs[[nm]]$timings, 1))
  }
  if (nzchar(Sys.getenv("TESSERA_SKIP_HELD_OUT", ""))) next
  ho <- callr::r(run_held_out, list(lib, n, threads))
  cat(sprintf("held-out densities (5 folds) %.1f s against one filter pass of the %d models %.1f s: %.2f passes\n",
              ho[["held_out"]], ho[["models"]], ho[["filter"]], ho[["ratio"]]))
}

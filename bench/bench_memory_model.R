# The memory model against measured peaks. Every request (a fit, predict(),
# plot(), the seed routines) is checked before it allocates against an
# upper bound of what it holds at its peak; this script runs a few requests,
# each in a child R process, and sets the bound beside the measured peak:
#   bound: the largest size the request was checked at (R checks traced;
#          a seed routine's from its refusal under a 1-byte cap),
#   peak:  VmHWM after the request less VmRSS before it, the high-water mark
#          reset just before (/proc/self/clear_refs).
# The bound should never be below the peak and at most 2x above it.
#   Rscript bench/bench_memory_model.R [library path]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else ""

child <- tempfile(fileext = ".R")
writeLines(r"--(
args <- commandArgs(TRUE); lib <- args[1]; case <- args[2]
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tessera))
status <- function(key) {
  l <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  1024 * as.numeric(gsub("[^0-9]", "", l))
}
sim <- function(n, T) simulate_tessera_data(n = n, n_new = 1, T = T, T_ahead = 0, q = 1,
                                            Sigma = matrix(0.04), seed = 1)
fit_of <- function(d, ...) suppressWarnings(tessera_fit(
  Y = d$Y, X = d$X, coords = d$coords, verbose = FALSE, n_threads = 1, seed = 1, ...))
bounds <- numeric(0)
trace("check_request_memory", where = asNamespace("tessera"), print = FALSE,
      tracer = quote(bounds <<- c(bounds, bytes)))
# What a seed routine was checked at: its refusal under a 1-byte cap.
native_bound <- function(call) {
  old <- options(tessera.max_memory = 1); on.exit(options(old))
  msg <- tryCatch({ eval(call); "" }, error = function(e) conditionMessage(e))
  as.numeric(sub(".*needs about ([0-9.e+]+) GB.*", "\\1", msg)) * 1e9
}
d <- sim(10, 12)
small <- if (grepl("^predict", case)) fit_of(d, n_draws = 20)
small1 <- if (grepl("^plot", case)) fit_of(within(d, X <- X[, 1, , drop = FALSE]), n_draws = 2000)
nd_krige <- data.frame(site = "new", time = 12, x = d$new$coords[1, 1], y = d$new$coords[1, 2],
                       x1 = 1, x2 = 0)
big <- if (case %in% c("spFF3_v2", "backward")) {
  dd <- sim(300, 20)
  list(d = dd, grid = cbind(alpha = rep(c(0.5, 0.9), 5), phi = rep(1:5, each = 2), rho = 1),
       prior = list(m = matrix(0, 302, 1), C_bb = diag(2), C_bw = matrix(0, 2, 300),
                    C_ww = matrix(0, 300, 300), Psi = diag(1) * 0.1, nu = 4))
}
ff <- if (case == "backward") with(big, spFF3_v2(d$Y, d$X, d$D, grid[1:2, ], prior, diag(2), 1, 1L))
request <- switch(case,
  fit_draws = quote(fit_of(d, n_draws = 2e5)),
  fit_filter = quote(fit_of(sim(250, 30), n_draws = 50)),
  predict_h = quote(predict(small, newdata = data.frame(site = rep(1:10, 4000),
                                                       time = 12 + rep(1:4000, each = 10),
                                                       x1 = 1, x2 = 0), n_draws = 500)),
  predict_draws = quote(predict(small, data.frame(site = 1:10, time = 13, x1 = 1, x2 = 0),
                                n_draws = 1e6)),
  predict_krige = quote(predict(small, nd_krige, n_draws = 1e6)),
  plot_series = quote({ pdf(NULL); plot(small1, "series", h = 3000); dev.off() }),
  spFF3_v2 = quote(with(big, spFF3_v2(d$Y, d$X, d$D, grid, prior, diag(2), 1, 1L))),
  backward = quote(with(big, weighted_backward_sample_T_v2(diag(2), 1, d$D, ff, 3000L, grid[1:2, ],
                                                           c(0.5, 0.5), 1L))))
native <- case %in% c("spFF3_v2", "backward")
bound <- if (native) native_bound(request) else NA
invisible(gc()); invisible(gc())
reset <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
before <- status("VmRSS")
value <- eval(request)
peak <- status("VmHWM") - before
if (!native) bound <- max(bounds)
cat(sprintf("RESULT %s %.0f %.0f %s\n", case, bound, peak, reset))
)--", child)

cases <- c(fit_draws = "tessera_fit(n = 10, T = 12, default grid, n_draws = 2e5)",
           fit_filter = "tessera_fit(n = 250, T = 30, default grid, n_draws = 50)",
           predict_h = "predict(h = 4000 steps ahead of 10 sites as newdata, n_draws = 500)",
           predict_draws = "predict(1 step ahead of 10 sites, n_draws = 1e6)",
           predict_krige = "predict(kriging one new site, n_draws = 1e6)",
           plot_series = "plot(fit of 2000 draws, \"series\", h = 3000)",
           spFF3_v2 = "spFF3_v2(n = 300, T = 20, M = 10)",
           backward = "weighted_backward_sample_T_v2(n = 300, T = 20, M = 2, 3000 draws)")
cat("R:", R.version.string, "| BLAS:", extSoftVersion()[["BLAS"]], "| one thread\n")
cat(sprintf("%-70s %10s %10s %7s\n", "request", "bound MB", "peak MB", "ratio"))
only <- Sys.getenv("BENCH_CASES")
for (k in if (nzchar(only)) strsplit(only, ",")[[1]] else names(cases)) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(child, shQuote(lib), k), stdout = TRUE,
                 stderr = TRUE)
  line <- grep("^RESULT", out, value = TRUE)
  if (!length(line)) { cat(k, "failed:", tail(out, 5), sep = "\n"); next }
  r <- strsplit(line, " ")[[1]]
  b <- as.numeric(r[3]); pk <- as.numeric(r[4])
  cat(sprintf("%-70s %10.1f %10.1f %7.2f%s\n", cases[[k]], b / 1e6, pk / 1e6, b / pk,
              if (r[5] != "TRUE") " (peak not reset)" else ""))
}

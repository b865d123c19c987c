# Fits with spatial effects on knots: time and peak memory at scale, and
# accuracy against the full model.
#
# Scale: n = 2,000 and 20,000 sites (100,000 with TESSERA_BENCH_BIG=1), q = 2,
# T = 30, r = 256 knots, the default grid (27 models and its extension), 5
# folds, 500 draws, 2 threads. Each fit runs in a fresh R process, whose
# peak resident memory (VmHWM) is read at its end. The data are a field of
# random Fourier features (a smooth stationary field with an exponential
# spectrum's look), a random walk in time, plus noise: no n x n matrix is
# needed to simulate them.
#
# Accuracy: n = 1,000 sites simulated from the full model (simulate_tessera_data,
# phi = 4, rho = 1) with 200 more sites held out for kriging and 3 steps
# ahead for forecasts; the full model against knots = 250 (n / 4): CRPS of
# kriging (held-out sites at the last fitted step) and of 1-3 step forecasts
# at the fitted sites, and the coverage of 95% intervals.
#
# Run from the package root against an installed build:
#   Rscript bench/bench_knots.R [library path] [scale|accuracy|all]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1 && nzchar(args[1])) args[1] else ""
what <- if (length(args) >= 2) args[2] else "all"
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
library(tessera)

cat("BLAS:", extSoftVersion()[["BLAS"]], "| LAPACK:", La_library(), "\n")
cat("cores:", parallel::detectCores(), "| load average:",
    tryCatch(readLines("/proc/loadavg"), error = function(e) "?"), "\n\n")

# One fit in a fresh process: seconds per stage, total, peak memory (GB).
fit_in_child <- function(make_data, fit_args) {
  callr::r(function(lib, make_data, fit_args) {
    if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
    library(tessera)
    d <- make_data()
    t0 <- proc.time()[["elapsed"]]
    fit <- do.call(tessera_fit, c(list(Y = d$Y, X = d$X, coords = d$coords), fit_args))
    total <- proc.time()[["elapsed"]] - t0
    st <- readLines("/proc/self/status")
    hwm <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", st, value = TRUE))) / 1024^2
    list(timings = fit$timings, total = total, peak_gb = hwm, M = nrow(fit$grid))
  }, args = list(lib = lib, make_data = make_data, fit_args = fit_args))
}

# A smooth field from J random Fourier features, its amplitudes a random
# walk over the T steps, q responses, covariates (1, x) and noise.
fourier_data <- function(n, TT = 30, q = 2, J = 200, seed = 1) {
  force(n); force(TT); force(q); force(J); force(seed)
  function() {
    set.seed(seed)
    coords <- matrix(runif(2 * n), n)
    omega <- matrix(rt(2 * J, df = 1), J) * 4  # Cauchy frequencies: an exponential kernel
    phase <- runif(J, 0, 2 * pi)
    basis <- sqrt(2 / J) * cos(coords %*% t(omega) + rep(phase, each = n))
    X <- array(1, c(n, 2, TT)); X[, 2, ] <- rnorm(n * TT)
    Y <- array(0, c(n, q, TT))
    amp <- matrix(rnorm(J * q), J, q)
    for (t in seq_len(TT)) {
      amp <- amp + 0.3 * matrix(rnorm(J * q), J, q)
      Y[, , t] <- X[, , t] %*% matrix(c(1, 0.5), 2, q) + basis %*% amp * 0.3 +
        matrix(rnorm(n * q, sd = 0.2), n, q)
    }
    list(Y = Y, X = X, coords = coords)
  }
}

if (what %in% c("scale", "all")) {
  sizes <- as.integer(strsplit(Sys.getenv("TESSERA_BENCH_SIZES", "2000,20000"), ",")[[1]])
  if (identical(Sys.getenv("TESSERA_BENCH_BIG"), "1")) sizes <- c(sizes, 100000L)
  cat("Scale: q = 2, p = 2, T = 30, r = 256, default grid with extension, 5 folds, ",
      "500 draws\n", sep = "")
  for (n in sizes) for (threads in c(2L)) {
    res <- fit_in_child(fourier_data(n), list(knots = 256L, n_threads = threads, seed = 1,
                                              verbose = FALSE))
    cat(sprintf("n = %6d, %d threads, M = %d: total %7.1f s, peak %5.2f GB | %s\n", n, threads,
                res$M, res$total, res$peak_gb,
                paste(sprintf("%s %.1f", names(res$timings), res$timings), collapse = ", ")))
  }
  cat("\n")
}

# CRPS of each row from its draws (rows x S): E|X - y| - E|X - X'| / 2, the
# second term from the sorted draws.
crps_draws <- function(y, draws) {
  S <- ncol(draws)
  e1 <- rowMeans(abs(draws - y))
  srt <- t(apply(draws, 1, sort))
  w <- (2 * seq_len(S) - S - 1) / S^2
  e1 - as.vector(srt %*% w)
}

if (what %in% c("accuracy", "all")) {
  n <- as.integer(Sys.getenv("TESSERA_BENCH_N", "1000")); n_new <- n %/% 5; TT <- 30L; H <- 3L
  d <- simulate_tessera_data(n = n, n_new = n_new, T = TT, T_ahead = H, seed = 7)
  long <- function(Y, X, coords, times, prefix) {
    nn <- dim(X)[1]
    out <- data.frame(site = sprintf("%s%04d", prefix, rep(seq_len(nn), length(times))),
                      time = rep(times, each = nn), x = as.vector(X[, 2, ]),
                      east = coords[, 1], north = coords[, 2])
    if (!is.null(Y)) { out$y1 <- as.vector(Y[, 1, ]); out$y2 <- as.vector(Y[, 2, ]) }
    out
  }
  obs <- long(d$Y, d$X, d$coords, seq_len(TT), "s")
  krig <- long(NULL, d$new$X[, , TT, drop = FALSE], d$new$coords, TT, "n")
  fut <- long(NULL, d$future$X, d$coords, TT + seq_len(H), "s")
  y_krig <- c(d$new$Y[, 1, TT], d$new$Y[, 2, TT])
  y_fut <- c(as.vector(d$future$Y[, 1, ]), as.vector(d$future$Y[, 2, ]))
  score <- function(fit, nd, y) {
    pr <- predict(fit, nd, draws = TRUE, seed = 2)
    dr <- attr(pr, "draws")
    # The table's rows are (rows of nd) x responses, response-major as y.
    c(crps = mean(crps_draws(y, dr)), coverage = mean(y >= pr$lower & y <= pr$upper))
  }
  run <- function(knots) {
    t0 <- proc.time()[["elapsed"]]
    fit <- tessera_fit(cbind(y1, y2) ~ x, obs, site = "site", time = "time",
                       coords = c("east", "north"), n_threads = 2L, seed = 1, verbose = FALSE,
                       knots = knots)
    secs <- proc.time()[["elapsed"]] - t0
    c(seconds = secs, kriging = score(fit, krig, y_krig), forecast = score(fit, fut, y_fut))
  }
  full <- run(NULL)
  kn <- run(n %/% 4L)
  tab <- rbind(full = full, knots = kn)
  cat(sprintf("Accuracy at n = %d (%d held-out sites at step %d, %d steps ahead):\n", n, n_new,
              TT, H))
  print(round(tab, 4))
  cat(sprintf("CRPS ratio knots / full: kriging %.3f, forecast %.3f\n",
              kn[["kriging.crps"]] / full[["kriging.crps"]],
              kn[["forecast.crps"]] / full[["forecast.crps"]]))
}

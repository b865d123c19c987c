# Fits with spatial effects on knots: time and peak memory at scale, and
# accuracy against the full model.
#
# Scale: n = 2,000 and 20,000 sites (TESSERA_BENCH_SIZES, comma-separated;
# 100,000 added with TESSERA_BENCH_BIG=1), q = 2, T = 30, r = 256 knots, the
# default grid (27 models and its extension), 5 folds, 500 draws, 2
# threads, site_level = "none" (the site scale on). Each fit runs in a fresh
# R process, whose peak resident memory (VmHWM) is read at its end, and the
# load average is printed before each (the machine may be shared). The data
# are a field of random Fourier features (a smooth stationary field with an
# exponential spectrum's look), a random walk in time, plus noise: no n x n
# matrix is needed to simulate them.
#
# Accuracy: the full model against knots = n / 4 on
#   sim     n = 1,000 sites simulated from the full model (simulate_tessera_data,
#           phi = 4, rho = 1 or TESSERA_BENCH_RHO) with 200 more sites held out for kriging at
#           each of the last 12 fitted steps and 3 steps ahead for forecasts;
#   netemp  spBayes' NETemp.dat (356 stations, monthly mean temperatures; when
#           spBayes is installed): 20% of the stations held out and kriged at
#           the last 12 fitted months, the last 6 months forecast, the 60
#           months before them fitted; temp ~ elev + yearly harmonics.
# CRPS from the predictive draws and the coverage of 95% intervals. With
# TESSERA_BENCH_FULL_CACHE=dir the full model's scores are kept there and
# reused by later runs (for changes that touch the knots alone).
#
# Run from the package root against an installed build:
#   Rscript bench/bench_knots.R [library path] [scale|accuracy|all] [sim,netemp]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1 && nzchar(args[1])) args[1] else ""
what <- if (length(args) >= 2) args[2] else "all"
sets <- if (length(args) >= 3) strsplit(args[3], ",")[[1]] else c("sim", "netemp")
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
    cat("load average before the fit:", readLines("/proc/loadavg"), "\n")
    res <- fit_in_child(fourier_data(n), list(knots = 256L, n_threads = threads, seed = 1,
                                              site_level = "none", verbose = FALSE))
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

# Where a fit's weights sit, by phi, rho and alpha (global, kriging, and
# forecasts at the last horizon).
weight_notes <- function(f, nm, notes = NULL) {
  if (is.null(f)) return(notes)
  out <- character(0)
  for (w in c("global", "kriging", "horizon")) {
    ww <- switch(w, global = f$weights$global,
                 kriging = f$weights$kriging[, ncol(f$weights$kriging)],
                 horizon = f$weights$horizon[, ncol(f$weights$horizon)])
    if (is.null(ww)) next
    mass <- function(col) round(tapply(ww, f$grid[, col], sum), 3)
    out <- c(out, sprintf("  %s, %s weights: phi %s | rho %s | alpha %s\n", nm, w,
                          paste(names(mass("phi")), mass("phi"), sep = ":", collapse = " "),
                          paste(names(mass("rho")), mass("rho"), sep = ":", collapse = " "),
                          paste(names(mass("alpha")), mass("alpha"), sep = ":", collapse = " ")))
  }
  out
}

# One comparison: the full model and knots = n / 4 fitted to `obs`, scored
# on kriging rows `krig` (observed values y_krig) and forecast rows `fut`
# (y_fut), each response-major as predict() returns its rows.
compare <- function(label, fit_args, n, krig, y_krig, fut, y_fut) {
  score <- function(fit, nd, y) {
    pr <- predict(fit, nd, draws = TRUE, seed = 2)
    dr <- attr(pr, "draws")
    c(crps = mean(crps_draws(y, dr)), coverage = mean(y >= pr$lower & y <= pr$upper))
  }
  run <- function(knots) {
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(do.call(tessera_fit, c(fit_args, list(
      n_threads = 2L, seed = 1, verbose = FALSE, knots = knots))))
    secs <- proc.time()[["elapsed"]] - t0
    list(fit = fit, row = c(seconds = secs, kriging = score(fit, krig, y_krig),
                            forecast = score(fit, fut, y_fut)))
  }
  # The full model's scores can be kept between runs that change only the
  # knots (TESSERA_BENCH_FULL_CACHE: a directory), keyed by the data set.
  cache <- Sys.getenv("TESSERA_BENCH_FULL_CACHE")
  file <- if (nzchar(cache)) file.path(cache, sprintf("full-%s-n%d.rds", gsub("[^A-Za-z0-9]+", "-", label), n))
  full <- if (!is.null(file) && file.exists(file)) readRDS(file) else run(NULL)
  full$notes <- weight_notes(full$fit, "full", full$notes)
  full$fit <- NULL
  if (!is.null(file) && !file.exists(file)) saveRDS(full, file)
  kn <- run(n %/% 4L)
  tab <- rbind(full = full$row, knots = kn$row)
  cat(sprintf("%s: n = %d fitted sites, %d kriging and %d forecast values, r = %d\n", label, n,
              length(y_krig), length(y_fut), n %/% 4L))
  print(round(tab, 4))
  cat(sprintf("CRPS ratio knots / full: kriging %.3f, forecast %.3f\n",
              kn$row[["kriging.crps"]] / full$row[["kriging.crps"]],
              kn$row[["forecast.crps"]] / full$row[["forecast.crps"]]))
  # Where the weights sit, and what the knots leave to white noise there.
  cat(full$notes, weight_notes(kn$fit, "knots"), sep = "")
  b <- kn$fit$knots$bases
  cat("  knots: mean d_s at the fitted sites per phi:",
      paste(vapply(b, function(x) sprintf("%.3g: %.3f", x$phi, mean(x$d)), ""), collapse = ", "),
      "\n\n")
  invisible(tab)
}

if (what %in% c("accuracy", "all") && "sim" %in% sets) {
  n <- as.integer(Sys.getenv("TESSERA_BENCH_N", "1000")); n_new <- n %/% 5; TT <- 30L; H <- 3L
  rho <- as.numeric(Sys.getenv("TESSERA_BENCH_RHO", "1"))
  d <- simulate_tessera_data(n = n, n_new = n_new, T = TT, T_ahead = H, seed = 7, rho = rho)
  long <- function(Y, X, coords, times, prefix) {
    nn <- dim(X)[1]
    out <- data.frame(site = sprintf("%s%04d", prefix, rep(seq_len(nn), length(times))),
                      time = rep(times, each = nn), x = as.vector(X[, 2, ]),
                      east = coords[, 1], north = coords[, 2])
    if (!is.null(Y)) { out$y1 <- as.vector(Y[, 1, ]); out$y2 <- as.vector(Y[, 2, ]) }
    out
  }
  obs <- long(d$Y, d$X, d$coords, seq_len(TT), "s")
  # Kriging at each of the last 12 fitted steps (origins), as for NETemp.
  ks <- (TT - 11L):TT
  krig <- do.call(rbind, lapply(ks, function(tt)
    long(NULL, d$new$X[, , tt, drop = FALSE], d$new$coords, tt, "n")))
  fut <- long(NULL, d$future$X, d$coords, TT + seq_len(H), "s")
  compare(sprintf("simulated from the full model (phi = 4, rho = %g), T = %d, %d steps ahead",
                  rho, TT, H),
          list(formula = cbind(y1, y2) ~ x, data = obs, site = "site", time = "time",
               coords = c("east", "north")), n, krig,
          c(as.vector(d$new$Y[, 1, ks]), as.vector(d$new$Y[, 2, ks])), fut,
          c(as.vector(d$future$Y[, 1, ]), as.vector(d$future$Y[, 2, ])))
}

if (what %in% c("accuracy", "all") && "netemp" %in% sets) {
  if (!requireNamespace("spBayes", quietly = TRUE)) {
    cat("netemp: skipped, spBayes is not installed\n")
  } else {
    env <- new.env()
    utils::data("NETemp.dat", package = "spBayes", envir = env)
    ne <- env$NETemp.dat
    ycols <- grep("^y\\.[0-9]+$", names(ne), value = TRUE)
    n_all <- nrow(ne); months <- seq_along(ycols)
    fitted_months <- 64:123; ahead <- 124:129; krig_months <- 112:123
    set.seed(356)
    held <- sort(sample(n_all, round(0.2 * n_all)))
    keep <- setdiff(seq_len(n_all), held)
    long <- function(st, mo, with_y = TRUE) {
      out <- data.frame(station = rep(st, length(mo)), month = rep(mo, each = length(st)),
                        elev = ne$elev[st] / 1000, x = ne$UTMX[st] / 1000, y = ne$UTMY[st] / 1000)
      if (with_y) out$temp <- as.vector(as.matrix(ne[st, ycols[mo]]))
      out
    }
    obs <- long(keep, fitted_months)
    krig <- long(held, krig_months, FALSE)
    fut <- long(keep, ahead, FALSE)
    compare(sprintf("NETemp, %d months fitted, %d held-out stations at the last %d, %d ahead",
                    length(fitted_months), length(held), length(krig_months), length(ahead)),
            list(formula = temp ~ elev + sinpi(month / 6) + cospi(month / 6), data = obs,
                 site = "station", time = "month", coords = c("x", "y")),
            length(keep), krig, as.vector(as.matrix(ne[held, ycols[krig_months]])), fut,
            as.vector(as.matrix(ne[keep, ycols[ahead]])))
  }
}

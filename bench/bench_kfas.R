# One model's forward filter beside general state-space filters: KFAS (and
# FKF where it is installed) on the same model, one thread, each timing in a
# fresh R process, with the heap warm (glibc's default, which keeps freed
# large blocks for reuse after the first) and cold (MALLOC_MMAP_THRESHOLD_ =
# 131072: every block above 128 KiB is mapped fresh, its pages faulted in
# and zeroed on first touch, as in a process that has just started or that
# gave its memory back).
#
# The model, a univariate response (q = 1) at n locations and p
# coefficients, state (beta_t, w_t) of dimension p + n:
#   y_t = X_t beta_t + w_t + e_t,            e_t ~ N(0, r I_n)
#   beta_t = G beta_{t-1} + u_t,             u_t ~ N(0, I_p)
#   w_t = rho w_{t-1} + v_t,                 v_t ~ N(0, exp(-phi D))
# with r = (1 - alpha) / alpha. tessera's column scale Psi leaves the
# filtered means and the scaled covariances those of the Kalman filter with
# unit scale, so KFAS's (univariate treatment, diagonal r I_n) and FKF's
# (n x n forecast covariance inverted) filtered moments must match its own;
# the script checks that first. KFAS and FKF are given the predicted prior
# of step 1, E m_0 and E C_0 E' + W, for tessera's prior (m_0, C_0).
#
#   Rscript bench/bench_kfas.R LIB [LIB ...]      (a tessera library per build)
#   tools/with-blas openblas Rscript bench/bench_kfas.R /tmp/tessera-lib-base /tmp/tessera-lib-buffers
# Bench-only: KFAS and FKF are not dependencies; without KFAS it says so and
# stops with status 0.
args <- commandArgs(trailingOnly = TRUE)
child <- length(args) > 0 && args[1] == "--child"

p <- 3L; alpha <- 0.6; phi <- 3; rho <- 0.9
G <- 0.95 * diag(p)
sizes <- c(200L, 500L)
steps <- function(n) if (n <= 200) 40L else 15L
repeats <- 5L  # fresh processes per cell; the best is reported

make_data <- function(n, T, seed = 1) {
  set.seed(seed)
  D <- unname(as.matrix(dist(matrix(runif(2 * n), n))))
  X <- array(rnorm(n * p * T), c(n, p, T))
  Y <- array(rnorm(n * T), c(n, 1L, T))
  prior <- list(m = matrix(0, p + n, 1), C_bb = diag(p), C_bw = matrix(0, p, n),
                C_ww = exp(-3 * D), Psi = diag(1), nu = 3)
  list(n = n, T = T, D = D, X = X, Y = Y, prior = prior)
}

# The same model as a general state space: transition E, state noise W,
# predicted prior of step 1 (a1, P1), observation matrices Z_t = [X_t I_n].
state_space <- function(d) {
  n <- d$n; m <- p + n
  E <- matrix(0, m, m); E[1:p, 1:p] <- G; E[cbind(p + 1:n, p + 1:n)] <- rho
  W <- matrix(0, m, m); W[1:p, 1:p] <- diag(p); W[p + 1:n, p + 1:n] <- exp(-phi * d$D)
  C0 <- matrix(0, m, m); C0[1:p, 1:p] <- d$prior$C_bb; C0[p + 1:n, p + 1:n] <- d$prior$C_ww
  Z <- array(0, c(n, m, d$T))
  for (t in seq_len(d$T)) Z[, , t] <- cbind(d$X[, , t], diag(n))
  list(E = E, W = W, a1 = drop(E %*% d$prior$m), P1 = E %*% C0 %*% t(E) + W, Z = Z,
       y = matrix(d$Y, n, d$T), r = (1 - alpha) / alpha)
}

run_tessera <- function(d) {
  grid <- matrix(c(alpha, phi), 1, dimnames = list(NULL, c("alpha", "phi")))
  tessera::spFF3_v2(d$Y, d$X, d$D, grid, d$prior, G, rho, 1L)
}

# The filter as a fit runs it: into the native store (packed covariances),
# where the build has one.
run_tessera_store <- function(d) {
  grid <- cbind(alpha = alpha, phi = phi, rho = rho, nu = 0.5, beta = 1)
  f <- asNamespace("tessera")$.store_filter
  # Builds before the grid carried every model's rho also take it as a scalar.
  if ("rho" %in% names(formals(f))) f(d$Y, d$X, d$D, grid, d$prior, G, rho, 1L)
  else f(d$Y, d$X, d$D, grid, d$prior, G, 1L)
}

run_kfas <- function(ss) {
  m <- nrow(ss$E); n <- nrow(ss$y)
  # SSModel recognises its components by their bare names in the formula.
  suppressPackageStartupMessages(library(KFAS))
  model <- SSModel(t(ss$y) ~ -1 + SSMcustom(Z = ss$Z, T = ss$E, R = diag(m), Q = ss$W,
                                            a1 = ss$a1, P1 = ss$P1),
                   H = array(ss$r * diag(n), c(n, n, 1)))
  list(model = model, run = function() KFAS::KFS(model, filtering = "state", smoothing = "none"))
}

run_fkf <- function(ss) {
  m <- nrow(ss$E); n <- nrow(ss$y)
  function() FKF::fkf(a0 = ss$a1, P0 = ss$P1, dt = matrix(0, m, 1), ct = matrix(0, n, 1),
                      Tt = array(ss$E, c(m, m, 1)), Zt = ss$Z, HHt = array(ss$W, c(m, m, 1)),
                      GGt = array(ss$r * diag(n), c(n, n, 1)), yt = ss$y)
}

if (child) {
  what <- args[2]; n <- as.integer(args[3]); lib <- if (length(args) >= 4) args[4] else ""
  if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
  if (what == "check") {
    # Filtered mean and covariance of the last step against KFAS and FKF.
    d <- make_data(n, 5L); ss <- state_space(d)
    res <- run_tessera(d)[[d$T]]$filtered_results[[1]]
    C <- rbind(cbind(res$C_bb, res$C_bw), cbind(t(res$C_bw), res$C_ww))
    k <- run_kfas(ss)$run()
    err <- c(max(abs(res$m - k$att[d$T, ])), max(abs(C - k$Ptt[, , d$T])))
    if (requireNamespace("FKF", quietly = TRUE)) {
      f <- run_fkf(ss)()
      err <- c(err, max(abs(res$m - f$att[, d$T])), max(abs(C - f$Ptt[, , d$T])))
    }
    cat(err, "\n")
  } else {
    d <- make_data(n, steps(n))
    if (what == "tessera") {
      library(tessera)
      el <- system.time(res <- run_tessera(d))[["elapsed"]]
    } else if (what == "store") {
      library(tessera)
      el <- system.time(res <- run_tessera_store(d))[["elapsed"]]
    } else if (what == "KFAS") {
      k <- run_kfas(state_space(d))
      el <- system.time(res <- k$run())[["elapsed"]]
    } else {
      f <- run_fkf(state_space(d))
      el <- system.time(res <- f())[["elapsed"]]
    }
    cat(el, "\n")
  }
  quit(save = "no")
}

if (!requireNamespace("KFAS", quietly = TRUE)) {
  message("bench_kfas.R: KFAS is not installed; nothing to compare against, skipped")
  quit(save = "no", status = 0)
}
libs <- if (length(args)) args else ""
has_fkf <- requireNamespace("FKF", quietly = TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
Sys.setenv(OPENBLAS_NUM_THREADS = "1", MKL_NUM_THREADS = "1", OMP_NUM_THREADS = "1")
run_child <- function(cold, ...) {
  env <- if (cold) "MALLOC_MMAP_THRESHOLD_=131072" else character()
  out <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--child", ...),
                 stdout = TRUE, env = env)
  as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
}
label <- function(lib) if (nzchar(lib)) paste0("tessera ", basename(lib)) else "tessera"

cat("BLAS:", extSoftVersion()[["BLAS"]], "| LAPACK:", La_library(), "\n")
cat("LD_PRELOAD:", Sys.getenv("LD_PRELOAD", "(unset)"), "\n")
cat("KFAS", format(packageVersion("KFAS")),
    if (has_fkf) paste("| FKF", format(packageVersion("FKF"))) else "| FKF not installed",
    "| children: OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 | load average:",
    readLines("/proc/loadavg"), "\n")
cat(sprintf("q = 1, p = %d, one model (alpha = %g, phi = %g), rho = %g; seconds = best of %d",
            p, alpha, phi, rho, repeats), "fresh processes, the filter call alone\n")

for (lib in libs) {
  err <- run_child(FALSE, "check", 60L, shQuote(lib))
  cat(sprintf("check, %s at n = 60: max |diff| mean %.1e, covariance %.1e vs KFAS%s\n",
              label(lib), err[1], err[2],
              if (length(err) > 2) sprintf("; %.1e, %.1e vs FKF", err[3], err[4]) else ""))
  if (max(err) > 1e-6) stop("the filters disagree: the timings would compare different things")
}

# Builds with a native store also run the filter into it.
has_store <- vapply(libs, function(lib) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("-e", shQuote(sprintf(paste0(".libPaths(c('%s', .libPaths())); ",
                                                "cat(exists('.store_filter', asNamespace('tessera')))"),
                                         lib))), stdout = TRUE)
  identical(tail(out, 1), "TRUE")
}, TRUE)
tessera_runs <- c(lapply(libs, function(lib) c("tessera", lib)),
                  lapply(libs[has_store], function(lib) c("store", lib)))
engines <- c(vapply(tessera_runs, function(r) paste0(label(r[2]), if (r[1] == "store") " (store)"),
                    ""), "KFAS", if (has_fkf) "FKF")
rows <- list()
for (n in sizes) for (cold in c(FALSE, TRUE)) {
  # Rounds of every engine in turn, so that a drift in the machine's state
  # (its free pages are not all equally cheap to fault in) spreads evenly.
  secs <- rep(Inf, length(engines))
  for (r in seq_len(repeats)) for (i in seq_along(engines)) {
    what <- if (i <= length(tessera_runs)) c(tessera_runs[[i]][1], n, shQuote(tessera_runs[[i]][2]))
            else c(engines[i], n)
    secs[i] <- min(secs[i], run_child(cold, what))
  }
  kfas <- secs[engines == "KFAS"]
  rows[[length(rows) + 1]] <- data.frame(n = n, T = steps(n), heap = if (cold) "cold" else "warm",
                                         engine = engines, seconds = round(secs, 3),
                                         KFAS_over = round(kfas / secs, 1))
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE)

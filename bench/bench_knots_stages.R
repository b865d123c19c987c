# Two stages of a fit on knots alone, at n sites and r knots: the held-out
# kriging scores (the kriging weights' stage: 5 folds of a few models over a
# few steps) and the h-step densities of the forecast weights (7 horizons
# from every origin). Seconds for each, and the largest difference of their
# results between two builds.
#   Rscript bench/bench_knots_stages.R LIB_A [LIB_B]
#   (TESSERA_BENCH_N, default 100000; r = 256, q = 2, 4 models, 2 threads;
#   3 steps for the held-out scores, 8 for the horizons)
args <- commandArgs(trailingOnly = TRUE)
n <- as.integer(Sys.getenv("TESSERA_BENCH_N", "100000"))
r <- 256L; q <- 2L; p <- 2L; TT <- 3L
set.seed(1)
s <- matrix(runif(2 * n), n)
k <- matrix(runif(2 * r), r)
D_kk <- unname(as.matrix(dist(k)))
D_sk <- sqrt(outer(s[, 1], k[, 1], "-")^2 + outer(s[, 2], k[, 2], "-")^2)
X <- array(1, c(n, p, TT)); X[, 2, ] <- rnorm(n * TT)
Y <- array(rnorm(n * q * TT), c(n, q, TT))
X8 <- array(1, c(n, p, 8)); X8[, 2, ] <- rnorm(n * 8)
Y8 <- array(rnorm(n * q * 8), c(n, q, 8))
prior <- list(m = matrix(0, p + r, q), C_bb = diag(p), C_bw = matrix(0, p, r),
              C_ww = diag(r), Psi = diag(q), nu = q + 2)
grid <- cbind(alpha = c(0.5, 0.9, 0.5, 0.9), phi = c(3, 3, 8, 8), rho = 0.9, nu = 0.5, beta = 0.1)
folds <- rep_len(1:5, n)
one <- function(lib) {
  callr::r(function(lib, a) {
    .libPaths(c(lib, .libPaths()))
    ns <- asNamespace("tessera")
    f <- ns$.knots_held_out
    extra <- if (length(formals(f)) == 12) list(numeric(0), array(0, c(0, 0, 0))) else list()
    t0 <- proc.time()[["elapsed"]]
    held <- do.call(f, c(list(a$Y, a$X, a$D_kk, a$D_sk, a$grid, a$prior, diag(2), numeric(0),
                              a$folds), extra, list(2L)))
    t1 <- proc.time()[["elapsed"]]
    ptr <- ns$.store_knots_filter(a$Y8, a$X8, a$D_kk, a$D_sk, a$grid, a$prior, diag(2),
                                  numeric(0), 2L)
    t2 <- proc.time()[["elapsed"]]
    hor <- ns$.store_knots_horizon_densities(ptr, a$Y8, a$X8, a$D_kk, a$D_sk, diag(2), a$grid,
                                             numeric(0), 7L, 2L)
    t3 <- proc.time()[["elapsed"]]
    list(secs = c(held_out = t1 - t0, horizons = t3 - t2), out = c(held, unlist(hor, FALSE)))
  }, args = list(lib = lib, a = list(Y = Y, X = X, Y8 = Y8, X8 = X8, D_kk = D_kk, D_sk = D_sk,
                                     grid = grid, prior = prior, folds = folds)))
}
res <- lapply(args, one)
for (i in seq_along(args))
  cat(sprintf("%s: held-out scores %.1f s, horizons %.1f s\n", args[i], res[[i]]$secs[1],
              res[[i]]$secs[2]))
if (length(res) == 2) {
  d <- max(unlist(Map(function(a, b) max(abs(a - b) / pmax(1, abs(b)), na.rm = TRUE),
                      res[[1]]$out, res[[2]]$out)))
  cat(sprintf("largest relative difference of the results: %.2e\n", d))
}

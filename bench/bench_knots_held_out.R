# The knots' held-out kriging scores alone (the kriging weights' stage of a
# fit on knots), at n sites and r knots: seconds for 5 folds of a few models
# over a few steps, and the largest difference of the scores between two
# builds.
#   Rscript bench/bench_knots_held_out.R LIB_A [LIB_B]
#   (TESSERA_BENCH_N, default 100000; r = 256, q = 2, 4 models, 3 steps, 2 threads)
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
prior <- list(m = matrix(0, p + r, q), C_bb = diag(p), C_bw = matrix(0, p, r),
              C_ww = diag(r), Psi = diag(q), nu = q + 2)
grid <- cbind(alpha = c(0.5, 0.9, 0.5, 0.9), phi = c(3, 3, 8, 8), rho = 0.9, nu = 0.5, beta = 0.1)
folds <- rep_len(1:5, n)
one <- function(lib) {
  callr::r(function(lib, a) {
    .libPaths(c(lib, .libPaths()))
    f <- tessera:::.knots_held_out
    extra <- if (length(formals(f)) == 12) list(numeric(0), array(0, c(0, 0, 0))) else list()
    t0 <- proc.time()[["elapsed"]]
    out <- do.call(f, c(list(a$Y, a$X, a$D_kk, a$D_sk, a$grid, a$prior, diag(2), numeric(0),
                             a$folds), extra, list(2L)))
    list(secs = proc.time()[["elapsed"]] - t0, out = out)
  }, args = list(lib = lib, a = list(Y = Y, X = X, D_kk = D_kk, D_sk = D_sk, grid = grid,
                                     prior = prior, folds = folds)))
}
res <- lapply(args, one)
for (i in seq_along(args)) cat(sprintf("%s: %.1f s\n", args[i], res[[i]]$secs))
if (length(res) == 2) {
  d <- max(unlist(Map(function(a, b) max(abs(a - b) / pmax(1, abs(b)), na.rm = TRUE),
                      res[[1]]$out, res[[2]]$out)))
  cat(sprintf("largest relative difference of the scores: %.2e\n", d))
}

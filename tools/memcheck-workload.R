# A small workload of every routine, good paths and error paths, for
# valgrind's memcheck (tools/memcheck). Sizes are tiny: memcheck is slow.
lib <- Sys.getenv("TESSERA_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tessera))
set.seed(3)
seed_rng_v2(0.1, 0.2)
try_quiet <- function(expr) invisible(tryCatch(expr, error = function(e) conditionMessage(e)))

n <- 4; p <- 2; q <- 2; TT <- 3; M <- 3
xy <- matrix(runif(2 * n), n)
D <- as.matrix(dist(xy)); dimnames(D) <- NULL
grid <- cbind(alpha = c(0.5, 0.8, 0.95), phi = c(1, 3, 8))
Y <- array(rnorm(n * q * TT), c(n, q, TT))
X <- array(1, c(n, p, TT)); X[, 2, ] <- rnorm(n * TT)
prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
              C_ww = diag(n), Psi = diag(q), nu = q + 3)
G <- diag(p)

ff <- spFF3_v2(Y, X, D, grid, prior, G, 1, 2L)
ff2 <- spFF3_v2(Y, X, D, grid, prior, 0.9 * G, 0.8, 1L)
up <- unified_parallel_function_v2(Y[, , 1], X[, , 1], G, 1, TRUE, D, grid,
                                   rep(list(prior), M), M, 0L, n, 2L)
# Gaps: a missing row, a partially missing row, a whole step, NA in X there.
Yg <- Y; Yg[2, , 1] <- NA; Yg[3, 1, 2] <- NaN; Yg[, , 3] <- NA
Xg <- X; Xg[2, 2, 1] <- NA
ffg <- spFF3_v2(Yg, Xg, D, grid, prior, 0.9 * G, 0.8, 2L)
upg <- unified_parallel_function_v2(Yg[, , 1], Xg[, , 1], G, 1, TRUE, D, grid,
                                    rep(list(prior), M), M, 0L, n, 1L)
Wtg <- compute_Wt_cpp_v2(lapply(ffg, `[[`, "density_evaluations"), n, TT + 1L, 0.1, 20L, 2L)
bsg <- weighted_backward_sample_T_v2(0.9 * G, 0.8, D, ffg, 4L, grid, rep(1, M), 2L)
dens <- lapply(ff, `[[`, "density_evaluations")
w <- optimize_weights_proj_v2(exp(do.call(rbind, dens)), 0.1, 50L)
Wt <- compute_Wt_cpp_v2(dens, n, TT, 0.1, 20L, 2L)
idx <- sample_index_v2(M, 10L, w)
ld <- log_matrix_t_density_v2(matrix(1, 1, q), matrix(0, 1, q), 1, diag(q), 0, 1, 0.5, 4)
bs <- weighted_backward_sample_T_v2(G, 1, D, ff, 6L, grid, w, 2L)
bs2 <- weighted_backward_sample_T_v2(0.9 * G, 0.8, D, ff2, 5L, grid, w, 1L)
fr <- ff[[2]]$filtered_results
th <- array(rnorm((p + n) * q * 5), c(p + n, q, 5))
Sg <- array(diag(q), c(q, q, 5))
b1 <- weighted_backward_sample_v2(G, 1, TRUE, D, fr, th, Sg, grid, w, 2L, NULL)
st <- fr[[1]]
pf <- predict_ffbs_v2(G, 1, TRUE, X[, , 1], exp(-D), 0.5, st$m, st$C_bb, st$C_bw, st$C_ww,
                      st$nu, st$Psi, 5L, 2L)
pf1 <- predict_ffbs_v2(0.9 * G, 0.8, FALSE, X[, , 1], exp(-D), 0.5, st$m, st$C_bb, st$C_bw,
                       st$C_ww, st$nu, st$Psi, 3L, 1L)
Wm <- matrix(w, M, TT - 1)
Xf <- array(1, c(n, p, TT + 2))
fc <- temporal_forecast_v2(G, 1, D, grid, ff, Xf, Wm, 2L, 4L, 2L)
nn <- 2
Dn <- matrix(c(0, 0.3, 0.3, 0), 2); Dc <- matrix(runif(nn * n), nn, n)
si <- spatial_interpolation_v2(G, 1, matrix(1, nn, p), D, Dn, Dc, grid, ff, Wm, 2L, 5L, 2L)

# The native store and its requests; one freed by the garbage collector.
ns <- asNamespace("tessera")
g5 <- cbind(grid, rho = 1, nu = 0.5, beta = 1)
st <- ns$.store_filter(Y, X, D, g5, prior, G, 2L)
sb <- ns$.store_backward(st, G, D, 5L, g5, w, 2L)
sf <- ns$.store_forecast(st, G, D, g5, Xf[, , 1:3], matrix(w), 2L, 4L, TT, list(), 2L)
sk <- ns$.store_krige(st, G, matrix(1, nn, p), D, Dn, Dc, g5, Wm, TT + 1L, integer(0), 5L, 2L)
st2 <- ns$.store_from_outputs(ns$.store_outputs(st))
ns$.store_append(st2, ns$.store_filter(Y, X, D, g5[1, , drop = FALSE], prior, G, 1L))
stg <- ns$.store_terminal_given(st2, c(4L, 1L), 2L, 1L, -0.5)
# Draws whose models were drawn before the call (a cluster worker's share).
bwf <- ns$.store_backward_given(st, 2L, 0.9 * G, D, th, Sg, g5, c(1L, 3L, 3L, 1L, 2L),
                                vector("list", M), 2L)
bwg <- ns$.store_backward_given(st, 2L, 0.9 * G, D, th, Sg, g5, c(1L, 3L, 3L, 1L, 2L),
                                bwf$kernel_factors, 1L)
tg <- ns$.store_terminal_given(st, c(2L, 1L, 2L, 3L), 2L, 0L, 0)
fcg <- ns$.store_forecast(st, G, D, g5, Xf, Wm, 2L, 4L, 0L,
                          list(1:3, integer(0), 2L, c(1L, 1L), 3L), 2L)
rm(st2); invisible(gc())
# A fit whose rows observe nested sets of responses, saved and read back.
Yp <- Y; Yp[2, 2, 1] <- NA; Yp[3, 2, 2] <- NA
fp <- tessera_fit(Y = Yp, coords = matrix(runif(2 * n), n), grid = grid[1:2, ],
                  n_draws = 5, n_threads = 2, seed = 1, verbose = FALSE, folds = 0)
tf <- tempfile(); saveRDS(fp, tf); fp2 <- suppressMessages(readRDS(tf))
pp <- suppressMessages(predict(fp2, h = 1))
# A fit on knots, its held-out scores with the levels' error, kriged at a new site.
lk <- data.frame(site = rep(1:12, 6), time = rep(1:6, each = 12), east = runif(12),
                 north = runif(12), y = rnorm(72))
fk <- suppressWarnings(tessera_fit(y ~ 1, data = lk, site = "site", time = "time",
                                   coords = c("east", "north"), knots = 4, n_draws = 5,
                                   n_threads = 2, seed = 1, verbose = FALSE, folds = 3))
pk <- predict(fk, data.frame(site = 99, time = 6, east = 0.5, north = 0.5))

# Error paths: each must end in an R error, with nothing left behind.
bad <- list(
  quote(spFF3_v2(Y, X, D[-1, ], grid, prior, G, 1, 1L)),
  quote(spFF3_v2(Y, X, D, grid, prior[-1], G, 1, 1L)),
  quote(spFF3_v2(Y * Inf, X, D, grid, prior, G, 1, 1L)),
  quote(spFF3_v2(Yg, replace(Xg, 1, NA), D, grid, prior, G, 1, 1L)),
  quote(compute_Wt_cpp_v2(list(replace(dens[[1]], 1, NA), dens[[2]]), n, TT, 0.1, 5L, 1L)),
  quote(spFF3_v2(Y, X, D, grid, prior, G, 1, -1L)),
  quote(unified_parallel_function_v2(Y[, , 1], X[, , 1], G, 1, TRUE, D, grid, list(prior), M, 0L, n, 1L)),
  quote(optimize_weights_proj_v2(matrix(NA_real_, 2, 2), 0.1, 5L)),
  quote(compute_Wt_cpp_v2(dens, n + 5, TT, 0.1, 5L, 1L)),
  quote(sample_index_v2(M, 5L, c(-1, 1, 1))),
  quote(weighted_backward_sample_T_v2(G, 1, D, ff, 0L, grid, w, 1L)),
  quote(weighted_backward_sample_v2(G, 1, TRUE, D, fr, th, Sg[, , 1:2, drop = FALSE], grid, w, 2L, NULL)),
  quote(predict_ffbs_v2(G, 1, TRUE, X[, , 1], exp(-D), 0.5, st$m, st$C_bb, st$C_bw, st$C_ww, 0.5, st$Psi, 3L, 2L)),
  quote(temporal_forecast_v2(G, 1, D, grid, ff, Xf[, , 1:2, drop = FALSE], Wm, 2L, 4L, 1L)),
  quote(spatial_interpolation_v2(G, 1, matrix(1, nn, p), D, Dn, Dc, grid, ff, Wm, 0L, 5L, 1L)),
  quote(log_matrix_t_density_v2(matrix(1, 1, 3), matrix(1, 1, 2), 1, diag(2), 0, 0, 0, 3)),
  quote(ns$.store_backward_given(st, 2L, G, D, th, Sg, g5, c(1L, 9L, 1L, 1L, 1L), vector("list", M), 1L)),
  quote(ns$.store_backward_given(st, 2L, G, D, th, Sg, g5, rep(1L, 5), list(-diag(n), NULL, NULL), 1L)),
  quote(ns$.store_forecast(st, G, D, g5, Xf, Wm, 2L, 4L, 0L, list(1L, 4L, 1L, 1L, 1L), 1L)),
  quote(ns$.store_terminal_given(st, c(1L, NA), 1L, 0L, 0)),
  quote(ns$.store_backward(st, G, D, 5L, g5[1:2, ], w[1:2], 1L)),
  quote(ns$.store_forecast(st, G, D, g5, Xf, matrix(w), 2L, 4L, TT + 1L, list(), 1L)),
  quote(ns$.store_terminal_given(st, c(1L, 9L), 1L, 0L, 0)),
  quote(ns$.forecast_given_draws(G, D, g5, Xf[, , 1:2], array(0, c(p + n, q, 2)),
                                 array(diag(q), c(q, q, 2)), c(1L, 9L), 1L)),
  quote(ns$.krige_given_draws(G, matrix(1, nn, p), D, Dn, Dc, g5, array(0, c(p + n, q, 2)),
                              array(diag(q), c(q, q, 2)), c(1L, 1L), 2L, 3L, 1L)),
  quote(ns$.store_state(new("externalptr"), 1L, 1L)))
for (e in bad) {
  r <- tryCatch({ eval(e); "no error" }, error = function(err) "error")
  if (r != "error") stop("expected an error from: ", deparse(e)[1])
}
cat("memcheck workload: done\n")

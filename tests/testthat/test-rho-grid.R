# A grid's optional third column gives each model its own rho; without it
# every model takes the routines' `rho` argument.

rho_fixture <- function() {
  set.seed(61)
  n <- 5; p <- 2; q <- 2; TT <- 4
  D <- as.matrix(dist(matrix(runif(2 * n), n)))
  X <- array(1, c(n, p, TT + 3)); X[, 2, ] <- rnorm(n * (TT + 3))
  prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
                C_ww = diag(n), Psi = diag(q), nu = q + 3)
  list(n = n, p = p, q = q, TT = TT, D = D, X = X, prior = prior,
       Y = array(rnorm(n * q * TT), c(n, q, TT)), G = matrix(c(0.9, 0.1, 0, 0.8), 2),
       grid2 = cbind(alpha = c(0.5, 0.8, 0.3), phi = c(1, 3, 2)),
       rhos = c(0.7, 1, 0.9),
       D_new = matrix(c(0, 0.2, 0.2, 0), 2), D_cross = matrix(runif(2 * n), 2))
}

test_that("a third grid column equals one run per model with that rho as the argument", {
  f <- rho_fixture()
  grid3 <- cbind(f$grid2, rho = f$rhos)
  ff3 <- spFF3_v2(f$Y, f$X[, , 1:f$TT], f$D, grid3, f$prior, f$G, 0.5, 2L)
  for (k in seq_along(f$rhos)) {
    ff1 <- spFF3_v2(f$Y, f$X[, , 1:f$TT], f$D, f$grid2[k, , drop = FALSE], f$prior, f$G,
                    f$rhos[k], 1L)
    for (t in seq_len(f$TT)) {
      expect_identical(ff3[[t]]$filtered_results[[k]], ff1[[t]]$filtered_results[[1]],
                       info = paste(k, t))
      expect_identical(ff3[[t]]$density_evaluations[, k], ff1[[t]]$density_evaluations[, 1])
    }
  }
  # the one-step routine with the caller's identity flag
  pri <- rep(list(f$prior), 3)
  u3 <- unified_parallel_function_v2(f$Y[, , 1], f$X[, , 1], f$G, 0.5, FALSE, f$D, grid3, pri,
                                     3L, 0L, f$n, 1L)
  expect_identical(u3$filtered_results, lapply(ff3[[1]]$filtered_results, identity))

  # backward draws and kriging: one-hot weights on model k against a
  # one-model grid run with rho_k, same seeds
  for (k in seq_along(f$rhos)) {
    w <- replace(numeric(3), k, 1)
    one <- function(ff, grid, rho, w) {
      set.seed(5); seed_rng_v2(0.3, 0.4)
      weighted_backward_sample_T_v2(f$G, rho, f$D, ff, 30L, grid, w, 2L)
    }
    ff1 <- spFF3_v2(f$Y, f$X[, , 1:f$TT], f$D, f$grid2[k, , drop = FALSE], f$prior, f$G,
                    f$rhos[k], 1L)
    expect_identical(one(ff3, grid3, 0.5, w), one(ff1, f$grid2[k, , drop = FALSE], f$rhos[k], 1),
                     info = k)
    krig <- function(ff, grid, rho, W, t) {
      set.seed(6); seed_rng_v2(0.5, 0.6)
      spatial_interpolation_v2(f$G, rho, f$X[1:2, , 1], f$D, f$D_new, f$D_cross, grid, ff, W,
                               t, 20L, 2L)
    }
    for (t in c(f$TT, f$TT + 3L))
      expect_identical(krig(ff3, grid3, 0.5, matrix(w, 3, f$TT), t),
                       krig(ff1, f$grid2[k, , drop = FALSE], f$rhos[k], matrix(1, 1, f$TT), t),
                       info = paste(k, t))
  }
})

test_that("a constant third column is the two-column grid with that rho", {
  f <- rho_fixture()
  rho <- 0.8
  grid3 <- cbind(f$grid2, rho)
  ff2 <- spFF3_v2(f$Y, f$X[, , 1:f$TT], f$D, f$grid2, f$prior, f$G, rho, 2L)
  ff3 <- spFF3_v2(f$Y, f$X[, , 1:f$TT], f$D, grid3, f$prior, f$G, 0.1, 2L)
  expect_identical(ff3, ff2)
  W <- matrix(c(0.2, 0.5, 0.3), 3, f$TT - 1)
  fc <- function(grid, arg) {
    set.seed(8); seed_rng_v2(0.7, 0.8)
    temporal_forecast_v2(f$G, arg, f$D, grid, ff2, f$X, W, 2L, 25L, 2L)
  }
  expect_identical(fc(grid3, 0.1), fc(f$grid2, rho))
  bw <- function(grid, arg) {
    set.seed(9); seed_rng_v2(0.1, 0.2)
    weighted_backward_sample_T_v2(f$G, arg, f$D, ff2, 25L, grid, c(0.2, 0.5, 0.3), 2L)
  }
  expect_identical(bw(grid3, 0.1), bw(f$grid2, rho))
  expect_error(spFF3_v2(f$Y, f$X[, , 1:f$TT], f$D, cbind(f$grid2, c(1, NA, 1)), f$prior, f$G, 1,
                        1L), "'grid' row 2 must hold a finite rho")
})

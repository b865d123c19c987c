# Matern smoothness as the grid's fourth column: the exponential grid is
# unchanged bit for bit, every routine that builds a kernel builds the Matern
# one, bad smoothnesses are refused naming the column, and the fit weighs nu.

mt_fixture <- function() {
  bw_fixture(n = 5, T = 3, G = matrix(c(0.9, 0.2, -0.3, 0.7), 2), rho = 0.8,
             grid = cbind(alpha = c(0.7, 0.5, 0.9), phi = c(0.8, 2, 0.8)))
}

# Every routine that takes a grid, on one grid, its draws from fixed seeds.
mt_run_all <- function(fx, grid, threads = 2L) {
  M <- nrow(grid); S <- 20L
  prior <- list(m = matrix(0, fx$e, fx$q), C_bb = diag(fx$p), C_bw = matrix(0, fx$p, fx$n),
                C_ww = diag(fx$n), Psi = diag(fx$q), nu = fx$q + 2)
  ff <- spFF3_v2(fx$Y, fx$X, fx$D, grid, prior, fx$G, fx$rho, threads)
  one <- unified_parallel_function_v2(fx$Y[, , 1], fx$X[, , 1], fx$G, fx$rho, FALSE, fx$D, grid,
                                      rep(list(prior), M), M, 0L, fx$n, threads)
  w <- seq_len(M) / sum(seq_len(M))
  W <- matrix(w, M, 2)
  set.seed(1); seed_rng_v2(0.3, 0.6)
  pass <- weighted_backward_sample_T_v2(fx$G, fx$rho, fx$D, ff, S, grid, w, threads)
  theta <- array(rnorm(fx$e * fx$q * S), c(fx$e, fx$q, S))
  Sigma <- array(diag(fx$q) * 0.5, c(fx$q, fx$q, S))
  set.seed(2); seed_rng_v2(0.3, 0.6)
  step <- weighted_backward_sample_v2(fx$G, fx$rho, FALSE, fx$D, ff[[2]]$filtered_results, theta,
                                      Sigma, grid, w, threads, NULL)
  # The store's routines take each model's rho from the grid.
  st <- store_of_outputs(ff)
  sg <- ns$routine_grid(if (ncol(grid) == 2) cbind(grid, rho = fx$rho) else grid)
  seed_rng_v2(0.3, 0.6)
  given <- .store_backward_given(st, 2L, fx$G, fx$D, theta, Sigma, sg,
                                 rep(seq_len(M), length.out = S), vector("list", M), threads)
  X <- array(rnorm(fx$n * fx$p * 5), c(fx$n, fx$p, 5))
  set.seed(3); seed_rng_v2(0.3, 0.6)
  fc <- temporal_forecast_v2(fx$G, fx$rho, fx$D, grid, ff, X, W, 2L, S, threads)
  seed_rng_v2(0.3, 0.6)
  fg <- .store_forecast(st, fx$G, fx$D, sg, X, W, 1L, S, 0L,
                        rep(list(rep(seq_len(M), length.out = S)), 4), threads)
  D_all <- as.matrix(dist(matrix(runif(2 * (fx$n + 2)), ncol = 2)))
  set.seed(4); seed_rng_v2(0.3, 0.6)
  kr <- spatial_interpolation_v2(fx$G, fx$rho, matrix(rnorm(2 * fx$p), 2), fx$D,
                                 D_all[1:2, 1:2], D_all[1:2, 2 + seq_len(fx$n)], grid, ff, W,
                                 2L, S, threads)
  list(ff = ff, one = one, pass = pass, step = step, given = given, fc = fc, fg = fg, kr = kr)
}

test_that("a smoothness column of 0.5 everywhere repeats the grid without one bit for bit", {
  fx <- mt_fixture()
  g2 <- fx$grid
  ref2 <- mt_run_all(fx, g2)
  g3 <- cbind(g2, rho = fx$rho)
  ref3 <- mt_run_all(fx, g3)
  expect_identical(ref3, ref2)
  for (g in list(cbind(g3, nu = 0.5), cbind(unname(g3), 0.5, 1)))
    expect_identical(mt_run_all(fx, g), ref2)
  # Four columns without names could be (..., nu) or (..., beta): refused
  # in R and by the routines themselves.
  expect_error(mt_run_all(fx, cbind(unname(g3), 0.5)), "'grid' has 4 unnamed columns: name them")
  prior <- list(m = matrix(0, fx$e, fx$q), C_bb = diag(fx$p), C_bw = matrix(0, fx$p, fx$n),
                C_ww = diag(fx$n), Psi = diag(fx$q), nu = fx$q + 2)
  expect_error(tessera:::.spFF3_v2(fx$Y, fx$X, fx$D, cbind(unname(g3), 0.5), prior, fx$G,
                                   fx$rho, 1L),
               "spFF3_v2\\(\\): 'grid' has 4 unnamed columns")
})

test_that("with a smoothness column every routine builds the Matern kernel", {
  fx <- mt_fixture()
  grid <- cbind(fx$grid, rho = fx$rho, nu = c(2.5, 1.5, 1.5))
  M <- nrow(grid); S <- 30L
  ff <- mt_run_all(fx, grid)
  # The one-step routine is the filter's first step.
  expect_identical(ff$one, ff$ff[[1]])
  # The backward step from D against the same step given the inverse kernels
  # built here: the same normals, so the draws agree to rounding.
  K <- lapply(seq_len(M), function(i) matern_ref(fx$D, grid[i, 2], grid[i, 4]))
  set.seed(2)
  theta <- array(rnorm(fx$e * fx$q * S), c(fx$e, fx$q, S))
  Sigma <- array(diag(fx$q) * 0.5, c(fx$q, fx$q, S))
  w <- c(0.2, 0.5, 0.3)
  fr <- ff$ff[[2]]$filtered_results
  draws <- function(K_inv) {
    set.seed(5); seed_rng_v2(0.1, 0.2)
    weighted_backward_sample_v2(fx$G, fx$rho, FALSE, fx$D, fr, theta, Sigma, grid, w, 1L, K_inv)
  }
  expect_equal(draws(NULL), draws(lapply(K, solve)), tolerance = 1e-8)
  # The workers' entry: kernels shared by (phi, nu), factors of the Matern
  # kernels. Rows 1 and 3 share phi but not nu; rows 2 and 3 share neither.
  given <- .store_backward_given(store_of_outputs(ff$ff), 2L, fx$G, fx$D, theta, Sigma,
                                 ns$routine_grid(grid), rep(seq_len(M), length.out = S), vector("list", M), 1L)
  for (i in seq_len(M)) {
    L <- given$kernel_factors[[i]] * lower.tri(given$kernel_factors[[i]], TRUE)
    expect_equal(tcrossprod(L), K[[i]], tolerance = 1e-12, ignore_attr = TRUE, info = i)
  }
  # A forecast's first step is the one-step prediction with the Matern
  # kernel of the model drawn (a one-model grid; no weight columns).
  X <- array(rnorm(fx$n * fx$p), c(fx$n, fx$p, 1))
  s <- ff$ff[[1]]$filtered_results[[1]]
  seed_rng_v2(0.7, 0.7)
  fc <- temporal_forecast_v2(fx$G, fx$rho, fx$D, grid[1, , drop = FALSE], ff$ff, X,
                             matrix(0, 1, 0), 0L, S, 1L)
  seed_rng_v2(0.7, 0.7)
  one <- predict_ffbs_v2(fx$G, fx$rho, FALSE, X[, , 1], K[[1]], (1 - grid[1, 1]) / grid[1, 1],
                         s$m, s$C_bb, s$C_bw, s$C_ww, s$nu, s$Psi, S, 1L)
  expect_equal(fc[[1]], one$Y, tolerance = 1e-10)
})

test_that("bad smoothnesses and misplaced columns are refused naming the grid column", {
  fx <- mt_fixture()
  g3 <- cbind(fx$grid, rho = fx$rho)
  prior <- list(m = matrix(0, fx$e, fx$q), C_bb = diag(fx$p), C_bw = matrix(0, fx$p, fx$n),
                C_ww = diag(fx$n), Psi = diag(fx$q), nu = fx$q + 2)
  ff <- fx$filter_output
  W <- matrix(1 / 3, 3, 2)
  X <- array(1, c(fx$n, fx$p, 4))
  calls <- list(
    filter = function(g) spFF3_v2(fx$Y, fx$X, fx$D, g, prior, fx$G, fx$rho, 1L),
    pass = function(g) weighted_backward_sample_T_v2(fx$G, fx$rho, fx$D, ff, 5L, g, W[, 1], 1L),
    forecast = function(g) temporal_forecast_v2(fx$G, fx$rho, fx$D, g, ff, X, W, 1L, 5L, 1L),
    kriging = function(g) spatial_interpolation_v2(fx$G, fx$rho, matrix(1, 1, fx$p), fx$D,
                                                   matrix(0, 1, 1), matrix(1, 1, fx$n), g, ff,
                                                   W, 2L, 5L, 1L))
  bad_nu <- list(one = 1, half_integer = 3.5, negative = -0.5, na = NA, nan = NaN, inf = Inf)
  for (routine in names(calls)) {
    for (case in names(bad_nu)) {
      g <- cbind(g3, nu = c(0.5, bad_nu[[case]], 1.5))
      expect_error(calls[[routine]](g), "'grid' row 2 must hold a Matern smoothness nu of 0.5, 1.5 or 2.5 in column 4",
                   fixed = TRUE, info = paste(routine, case))
    }
    # A nu column where rho belongs would be read as every model's rho.
    expect_error(calls[[routine]](cbind(fx$grid, nu = 1.5)),
                 "'grid' column \"nu\" must be column 4", fixed = TRUE, info = routine)
  }
  expect_error(tessera_grid(nu = c(0.5, 1)), "'nu'")
  expect_error(tessera_grid(nu = NA), "'nu'")
  d <- fit_data()
  expect_error(quick_fit(as_long(d), nu = 3), "'nu'")
  expect_error(tessera_fit(cbind(y1, y2) ~ x, as_long(d), site = "site", time = "time",
                           coords = c("lon", "lat"), grid = cbind(alpha = 0.7, phi = 2, nu = 1.5),
                           nu = 2.5, verbose = FALSE), "'nu'")
})

test_that("the effective range is where each kernel falls to 0.05", {
  for (nu in c(0.5, 1.5, 2.5)) {
    phi <- c(0.5, 3)
    r <- tessera:::effective_range(phi, nu)
    expect_equal(diag(matern_ref(outer(r, r * 0 + 1), phi, nu)), rep(0.05, 2), tolerance = 1e-9,
                 info = nu)
  }
})

test_that("weights favour nu = 2.5 on a smooth field, and the fit reports nu and ranges", {
  d <- simulate_tessera_data(n = 50, n_new = 0, T = 15, T_ahead = 0, q = 1, alpha = 0.98,
                             phi = 6, nu = 2.5, Sigma = matrix(0.05), seed = 7)
  fit <- suppressWarnings(tessera_fit(Y = d$Y, X = d$X, coords = d$coords,
                                      grid = tessera_grid(alpha = c(0.9, 0.98), rho = 1,
                                                          nu = c(0.5, 1.5, 2.5)),
                                      n_draws = 20, n_threads = 1, seed = 3, verbose = FALSE))
  expect_equal(colnames(fit$grid), c("alpha", "phi", "rho", "nu", "beta"))
  w <- weights(fit)
  expect_named(w, c("alpha", "phi", "rho", "nu", "weight"))
  by_nu <- tapply(w$weight, w$nu, sum)
  expect_gt(by_nu[["2.5"]], 0.5)
  s <- summary(fit)
  expect_equal(s$nu$weight, as.vector(by_nu), tolerance = 1e-12)
  expect_equal(s$models$range, tessera:::effective_range(s$models$phi, s$models$nu))
  expect_output(print(s), "Weight by nu")
  expect_output(print(fit), "weight by nu")
  # Decays set from the distances give every nu the same effective ranges.
  g <- fit$grid
  ranges <- tapply(tessera:::effective_range(g[, 2], g[, 4]), g[, 4], function(r) sort(unique(r)))
  expect_equal(ranges[["2.5"]], ranges[["0.5"]], tolerance = 1e-2)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_error(plot(fit, "weights"))
})

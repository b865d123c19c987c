# The coefficients' step variance beta (grid column 5; W = blockdiag(beta I_p,
# K)) and the strict one-step scores, against dense references in plain R.

# A grid with (nu, beta) columns: nu = 0.5 is the exponential kernel.
with_beta <- function(grid, beta) {
  cbind(grid[, 1:2, drop = FALSE], rho = if (ncol(grid) >= 3) grid[, 3] else 1,
        nu = 0.5, beta = beta)
}

test_that("strict scores are the one-step predictive before y_t; the filter's own are unchanged", {
  fx <- gap_fixture()
  betas <- c(1, 0.2, 0)
  grid <- with_beta(fx$grid, betas)
  grid[, "rho"] <- fx$rho
  out <- spFF3_strict_v2(fx$Y, fx$X, fx$D, grid, fx$prior, fx$G, 2L)
  plain <- spFF3_v2(fx$Y, fx$X, fx$D, grid, fx$prior, fx$G, fx$rho, 2L)
  for (i in seq_len(fx$M)) {
    ref <- gap_ref_filter(fx$Y, fx$X, fx$D, fx$grid[i, 1], fx$grid[i, 2], fx$prior, fx$G,
                          fx$rho, beta = betas[i])
    for (t in seq_len(fx$T)) {
      info <- sprintf("model %d (beta = %g), step %d", i, betas[i], t)
      s <- out[[t]]
      # NA exactly where the row was missing, the dense predictive elsewhere.
      expect_identical(is_na_real(s$strict_density_evaluations[, i]), is.na(ref[[t]]$strict),
                       info = info)
      expect_equal(s$strict_density_evaluations[, i], ref[[t]]$strict, tolerance = 1e-9,
                   info = info)
      expect_equal(s$filtered_results[[i]]$m, ref[[t]]$m, tolerance = 1e-9, info = info)
      expect_equal(s$filtered_results[[i]]$C_bb, ref[[t]]$C_bb, tolerance = 1e-9, info = info)
    }
  }
  # Beside the strict scores, the list is the routine's own, bit for bit.
  for (t in seq_len(fx$T)) {
    expect_identical(out[[t]][c("filtered_results", "density_evaluations")], plain[[t]])
    expect_identical(names(out[[t]]),
                     c("filtered_results", "density_evaluations", "strict_density_evaluations"))
  }
})

test_that("beta = 1 in column 5 gives today's results bit for bit in every routine", {
  fx <- bw_fixture(n = 4, p = 2, q = 2, T = 3, G = G2 <- matrix(c(0.9, 0.2, -0.3, 0.7), 2),
                   rho = 0.8, grid = cbind(alpha = c(0.7, 0.4), phi = c(0.8, 3)))
  g3 <- cbind(fx$grid, rho = c(0.8, 1))
  g5 <- with_beta(g3, 1)
  prior <- list(m = matrix(0, fx$e, fx$q), C_bb = diag(fx$p), C_bw = matrix(0, fx$p, fx$n),
                C_ww = diag(fx$n), Psi = diag(fx$q), nu = 5)
  Xc <- array(fx$X[, , 1], c(fx$n, fx$p, 8))
  W <- matrix(c(0.3, 0.7), 2, fx$T)
  set.seed(3)
  Dn <- as.matrix(dist(rbind(matrix(runif(2 * fx$n), fx$n), matrix(runif(4), 2))))
  D_new <- Dn[fx$n + 1:2, fx$n + 1:2]; D_cross <- Dn[fx$n + 1:2, 1:fx$n]
  X_new <- matrix(rnorm(2 * fx$p), 2)
  run <- function(grid) {
    ff <- spFF3_v2(fx$Y, fx$X, fx$D, grid, prior, G2, 1, 2L)
    seeded <- function(expr) { set.seed(9); seed_rng_v2(0.1, 0.2); expr }
    list(ff = ff,
         strict = spFF3_strict_v2(fx$Y, fx$X, fx$D, grid, prior, G2, 1L),
         one = unified_parallel_function_v2(fx$Y[, , 1], fx$X[, , 1], G2, 1, FALSE, fx$D, grid,
                                            list(prior, prior), 2L, 0L, fx$n, 1L),
         bw = seeded(weighted_backward_sample_T_v2(G2, 1, fx$D, ff, 50L, grid, c(1, 2), 2L)),
         fc = seeded(temporal_forecast_v2(G2, 1, fx$D, grid, ff, Xc, W[, 1:2], 3L, 20L, 2L)),
         kr = seeded(spatial_interpolation_v2(G2, 1, X_new, fx$D, D_new, D_cross, grid, ff, W,
                                              fx$T + 2L, 20L, 2L)))
  }
  expect_identical(run(g5), run(g3))
})

# Static coefficients by conditioning the joint Gaussian of everything at
# once (no recursion): with beta = 0 and G = I the coefficients stay put,
# w_t = rho w_{t-1} + omega_t, y_t = X_t b + w_t + eps_t. Rows of the state
# and observations share one column covariance, so means and row
# covariances follow from the row-space joint law; the filter's column law
# takes in half of every squared standardised error.
static_reference <- function(Y, X, D, alpha, phi, rho, prior) {
  n <- dim(Y)[1]; q <- dim(Y)[2]; p <- dim(X)[2]; T <- dim(Y)[3]; e <- p + n
  K <- exp(-phi * D); r <- (1 - alpha) / alpha
  # u = (b, w_0, omega_1..T, eps_1..T), independent blocks.
  nu_ <- e + 2 * n * T
  U <- matrix(0, nu_, nu_)
  C0 <- rbind(cbind(prior$C_bb, prior$C_bw), cbind(t(prior$C_bw), prior$C_ww))
  U[1:e, 1:e] <- C0
  for (t in seq_len(T)) {
    o <- e + (t - 1) * n + 1:n; s <- e + n * T + (t - 1) * n + 1:n
    U[o, o] <- K; U[s, s] <- r * diag(n)
  }
  mu_u <- rbind(prior$m, matrix(0, 2 * n * T, q))
  Ay <- matrix(0, n * T, nu_); Aw <- matrix(0, n, nu_)
  Aw[, p + 1:n] <- diag(n)  # w_0
  for (t in seq_len(T)) {
    Aw <- rho * Aw
    Aw[, e + (t - 1) * n + 1:n] <- diag(n)
    rows <- (t - 1) * n + 1:n
    Ay[rows, 1:p] <- X[, , t]
    Ay[rows, ] <- Ay[rows, ] + Aw
    Ay[rows, e + n * T + (t - 1) * n + 1:n] <- diag(n)
  }
  At <- rbind(cbind(diag(p), matrix(0, p, nu_ - p)), Aw)  # theta_T = (b, w_T)
  y <- do.call(rbind, lapply(seq_len(T), function(t) matrix(Y[, , t], n, q)))
  Syy <- Ay %*% U %*% t(Ay); Sty <- At %*% U %*% t(Ay)
  err <- y - Ay %*% mu_u
  m <- At %*% mu_u + Sty %*% solve(Syy, err)
  C <- At %*% U %*% t(At) - Sty %*% solve(Syy, t(Sty))
  list(m = m, C = C, Psi = prior$Psi + 0.5 * t(err) %*% solve(Syy, err),
       nu = prior$nu + n * T / 2)
}

test_that("beta = 0 keeps the coefficients static: the filter matches the joint conditioning", {
  set.seed(21)
  n <- 4; p <- 2; q <- 2; T <- 6
  D <- as.matrix(dist(matrix(runif(2 * n), n)))
  X <- array(rnorm(n * p * T), c(n, p, T))
  b <- matrix(c(1, -0.5, 0.3, 2), p)
  Y <- array(0, c(n, q, T))
  for (t in seq_len(T)) Y[, , t] <- X[, , t] %*% b + matrix(rnorm(n * q, sd = 0.5), n)
  prior <- list(m = matrix(0.1, p + n, q), C_bb = diag(c(2, 1)) + 0.3,
                C_bw = matrix(0.1, p, n), C_ww = diag(n) + 0.2, Psi = diag(q) + 0.1, nu = 4)
  cases <- list(list(alpha = 0.6, phi = 2, rho = 0.7), list(alpha = 0.9, phi = 0.7, rho = 1))
  for (cs in cases) {
    grid <- cbind(alpha = cs$alpha, phi = cs$phi, rho = cs$rho, nu = 0.5, beta = 0)
    ff <- spFF3_v2(Y, X, D, grid, prior, diag(p), cs$rho, 1L)
    got <- ff[[T]]$filtered_results[[1]]
    ref <- static_reference(Y, X, D, cs$alpha, cs$phi, cs$rho, prior)
    info <- sprintf("rho = %g", cs$rho)
    expect_equal(got$m, ref$m, tolerance = 1e-9, info = info)
    C <- rbind(cbind(got$C_bb, got$C_bw), cbind(t(got$C_bw), got$C_ww))
    expect_equal(C, ref$C, tolerance = 1e-9, info = info)
    expect_equal(got$Psi, ref$Psi, tolerance = 1e-9, info = info)
    expect_equal(got$nu, ref$nu)
    # One step at a time reaches the same state.
    st <- prior
    for (t in seq_len(T))
      st <- unified_parallel_function_v2(Y[, , t], X[, , t], diag(p), cs$rho, cs$rho == 1, D,
                                         grid, list(st), 1L, 0L, n, 1L)$filtered_results[[1]]
    expect_equal(st$m, ref$m, tolerance = 1e-9, info = info)
  }
})

test_that("forecasts and kriging beyond the filter carry the coefficients with beta", {
  # One model, q = 1: the draws' variance is the dense predictive row
  # variance times E[Sigma] = Psi / (nu - 2) under the inverse-Wishart.
  fx <- bw_fixture(n = 3, p = 2, q = 1, T = 2, G = matrix(c(0.9, 0.2, -0.3, 0.7), 2),
                   rho = 0.8, grid = cbind(alpha = 0.7, phi = 0.8))
  beta <- 0.3
  grid <- with_beta(cbind(fx$grid, rho = 0.8), beta)
  ev <- bw_evolution(fx$G, 0.8, fx$D, 0.8)
  ev$W[1:2, 1:2] <- beta * diag(2)
  # Enough degrees of freedom for the draws' fourth moments to settle.
  fx$filter_output[[fx$T]]$filtered_results[[1]]$nu <- 30
  last <- fx$filt[[1]][[fx$T]]
  last$nu <- 30
  E_Sigma <- drop(last$Psi) / (last$nu - 2)
  S <- 40000L
  check <- function(draws, mean, var, info) {
    x <- matrix(unlist(draws), ncol = S)
    se_m <- sqrt(diag(var) * E_Sigma / S)
    expect_true(all(abs(rowMeans(x) - mean) < 5 * se_m), info = paste(info, "mean"))
    v <- apply(x, 1, var)
    # Heavy tails: the standard error of a variance from the draws' fourth moment.
    se_v <- sqrt((apply(x, 1, function(z) mean((z - mean(z))^4)) - v^2) / S)
    expect_true(all(abs(v - diag(var) * E_Sigma) < 5 * se_v), info = paste(info, "variance"))
  }
  # Forecast: its last step is h + 1 evolutions past the last filtered state
  # (one weight column, so the chain starts at the last element).
  h <- 3
  Xc <- array(fx$X[, , 1], c(fx$n, fx$p, h + 2))
  set.seed(4); seed_rng_v2(0.2, 0.9)
  fc <- temporal_forecast_v2(fx$G, 0.8, fx$D, grid, fx$filter_output, Xc, matrix(1, 1, 1),
                             h, S, 2L)
  m <- last$m; C <- last$C
  for (k in seq_len(h + 1)) { m <- ev$Gt %*% m; C <- ev$Gt %*% C %*% t(ev$Gt) + ev$W }
  F <- cbind(fx$X[, , 1], diag(fx$n))
  check(fc[[h + 2]], F %*% m, F %*% C %*% t(F) + 3 / 7 * diag(fx$n), "forecast")
  # Kriging two steps past the filter: the state carried by the evolution.
  # The fixture's sites (its seed) and one new site.
  set.seed(1)
  Dn <- as.matrix(dist(rbind(matrix(runif(2 * fx$n), fx$n), c(0.5, 0.5))))
  expect_equal(unname(Dn[1:fx$n, 1:fx$n]), unname(fx$D))
  X_new <- matrix(c(0.4, -1), 1)
  t_new <- fx$T + 2L
  set.seed(6); seed_rng_v2(0.3, 0.1)
  kr <- spatial_interpolation_v2(fx$G, 0.8, X_new, fx$D, Dn[4, 4, drop = FALSE],
                                 Dn[4, 1:3, drop = FALSE], grid, fx$filter_output,
                                 matrix(1, 1, fx$T), t_new, S, 2L)
  m <- last$m; C <- last$C
  for (k in 1:2) { m <- ev$Gt %*% m; C <- ev$Gt %*% C %*% t(ev$Gt) + ev$W }
  K <- exp(-0.8 * Dn)
  P <- K[4, 1:3, drop = FALSE] %*% solve(K[1:3, 1:3])
  s_rt <- sum(0.8^(2 * (seq_len(t_new) - 1)))
  cnew <- s_rt * drop(K[4, 4] - P %*% K[1:3, 4])
  J <- rbind(cbind(X_new, P), cbind(matrix(0, 1, 2), P))
  check(kr, J %*% m, J %*% C %*% t(J) + matrix(c(cnew + 3 / 7, cnew, cnew, cnew), 2),
        "kriging")
})

test_that("a bad beta column is refused before any work, naming the grid", {
  fx <- gap_fixture()
  for (b in list(-0.1, NA, Inf)) {
    grid <- with_beta(fx$grid, b)
    expect_error(spFF3_v2(fx$Y, fx$X, fx$D, grid, fx$prior, fx$G, 1, 1L), "'grid' row 1.*beta")
  }
})

test_that("the fit takes beta from one place, crosses several with the grid and stacks them", {
  long <- as_long(fit_data())
  one <- suppressWarnings(quick_fit(long))
  # The default: one small step variance for every model, nu = 0.5.
  expect_equal(colnames(one$grid), c("alpha", "phi", "rho", "nu", "beta"))
  expect_true(all(one$grid[, "beta"] == tessera:::default_beta & one$grid[, "nu"] == 0.5))
  ev <- suppressWarnings(quick_fit(long, evolution = list(beta = 0)))
  arg <- suppressWarnings(quick_fit(long, beta = 0))
  expect_identical(ev$draws, arg$draws)
  expect_true(all(arg$grid[, "beta"] == 0))
  # Two betas double the models; their weights sum to one across both.
  two <- suppressWarnings(quick_fit(long, beta = c(0, 1)))
  expect_equal(nrow(two$grid), 2 * nrow(one$grid))
  expect_equal(sort(unique(two$grid[, "beta"])), c(0, 1))
  bw <- tessera:::beta_weights(two)
  expect_equal(sum(bw$weight), 1, tolerance = 1e-12)
  expect_output(print(two), "weight by beta")
  # A matrix grid may carry its own beta per row.
  fit_with <- function(...)
    tessera_fit(cbind(y1, y2) ~ x, long, site = "site", time = "time",
                coords = c("lon", "lat"), n_draws = 20, n_threads = 1, seed = 11,
                verbose = FALSE, ...)
  g <- cbind(alpha = c(0.5, 0.9), phi = c(2, 4), beta = c(0, 0.5))
  mg <- suppressWarnings(fit_with(grid = g))
  expect_equal(unname(mg$grid[, "beta"]), c(0, 0.5))
  bad <- list(list(beta = -1, msg = "'beta'"), list(beta = NA, msg = "'beta'"),
              list(evolution = list(beta = "a"), msg = "'evolution'"),
              list(beta = 0, evolution = list(beta = 1), msg = "one place"),
              list(beta = 0, grid = tessera_grid(beta = 1), msg = "one place"))
  for (b in bad)
    expect_error(suppressWarnings(do.call(fit_with, b[names(b) != "msg"])), b$msg,
                 info = paste(deparse(b), collapse = ""))
  expect_error(tessera_grid(beta = -2), "'beta'")
})

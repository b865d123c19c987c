# Backward sampling under model averaging, checked against the dense filter
# and smoother of helper-backward.R. Sampler tolerances are 5 standard errors
# estimated from the draws themselves, at fixed seeds.

bw_pass <- function(fx, S, threads, weights = rep(1, nrow(fx$grid)), seed = 11) {
  set.seed(seed); seed_rng_v2(0.3, 0.6)
  weighted_backward_sample_T_v2(fx$G, fx$rho, fx$D, fx$filter_output, S, fx$grid, weights,
                                threads)
}

bw_step <- function(fx, t, theta_next, Sigma_draws, threads = 1L,
                    weights = rep(1, nrow(fx$grid)), K_inv_list = NULL, identity = NULL,
                    G = fx$G, rho = fx$rho, seed = 5) {
  if (is.null(identity)) identity <- isTRUE(all.equal(G, diag(nrow(G)))) && rho == 1
  set.seed(seed); seed_rng_v2(0.7, 0.2)
  weighted_backward_sample_v2(G, rho, identity, fx$D, fx$filter_output[[t]]$filtered_results,
                              theta_next, Sigma_draws, fx$grid, weights, threads, K_inv_list)
}

expect_moments <- function(draws, mean, cov, info) {
  mo <- bw_moments(draws)
  expect_true(all(abs(mo$mean - c(mean)) < 5 * mo$mean_se), info = paste(info, "mean"))
  expect_true(all(abs(mo$cov - cov) < 5 * mo$cov_se), info = paste(info, "covariance"))
}

G2 <- matrix(c(0.9, 0.2, -0.3, 0.7), 2)

test_that("a whole pass draws from the smoothing law at every step, on 1 and 2 threads", {
  cases <- list(
    list(name = "identity evolution", T = 4, G = diag(2), rho = 1, threads = 1L),
    list(name = "identity evolution", T = 4, G = diag(2), rho = 1, threads = 2L),
    list(name = "general G and rho", T = 4, G = G2, rho = 0.6, threads = 1L),
    list(name = "general G and rho", T = 4, G = G2, rho = 0.6, threads = 2L),
    list(name = "one time step", T = 1, G = G2, rho = 0.6, threads = 2L),
    # The coefficients' step variance in grid column 5; 0 keeps them static.
    list(name = "beta = 0.3", T = 4, G = G2, rho = 0.6, threads = 2L, beta = 0.3),
    list(name = "beta = 0", T = 4, G = G2, rho = 0.6, threads = 1L, beta = 0),
    list(name = "beta = 0, identity", T = 3, G = diag(2), rho = 1, threads = 2L, beta = 0))
  for (cs in cases) {
    grid <- cbind(alpha = 0.7, phi = 0.8)
    if (!is.null(cs$beta)) grid <- cbind(grid, rho = cs$rho, nu = 0.5, beta = cs$beta)
    fx <- bw_fixture(T = cs$T, G = cs$G, rho = cs$rho, grid = grid)
    out <- bw_pass(fx, 2500L, cs$threads)
    expect_length(out, cs$T)
    sm <- bw_rts(fx)
    last <- fx$filt[[1]][[cs$T]]
    # Sigma ~ inverse-Wishart(nu, Psi) of the last step, shared by the path.
    E_Sigma <- last$Psi / (last$nu - fx$q - 1)
    for (t in seq_len(cs$T)) {
      expect_equal(dim(out[[t]]), c(fx$e, fx$q, 2500L))
      expect_moments(out[[t]], sm$mean[[t]], kronecker(E_Sigma, sm$cov[[t]]),
                     sprintf("%s, %d thread(s), t = %d", cs$name, cs$threads, t))
    }
  }
})

test_that("one step draws from the backward conditional, mixed over models by weight", {
  cases <- list(
    list(name = "identity, one model", G = diag(2), rho = 1, grid = cbind(0.7, 0.8), w = 1),
    list(name = "general, one model", G = G2, rho = 0.6, grid = cbind(0.7, 0.8), w = 1),
    list(name = "general, two models", G = G2, rho = 0.6, grid = cbind(c(0.7, 0.4), c(0.8, 3)),
         w = c(1, 3)))
  S <- 3000L
  Sigma <- matrix(c(1.5, 0.4, 0.4, 0.8), 2)
  for (cs in cases) {
    fx <- bw_fixture(T = 3, G = cs$G, rho = cs$rho, grid = cs$grid)
    set.seed(2)
    theta_next <- matrix(rnorm(fx$e * fx$q), fx$e)
    draws <- bw_step(fx, 2, array(theta_next, c(fx$e, fx$q, S)), array(Sigma, c(2, 2, S)),
                     threads = 2L, weights = cs$w)
    expect_equal(dim(draws), c(fx$e, fx$q, S))
    w <- cs$w / sum(cs$w)
    parts <- lapply(seq_along(w), function(i) bw_conditional(fx, 2, theta_next, i))
    mu <- Reduce(`+`, Map(function(pt, wi) wi * c(pt$mean), parts, w))
    second <- Reduce(`+`, Map(function(pt, wi) wi * (kronecker(Sigma, pt$H) + tcrossprod(c(pt$mean))),
                              parts, w))
    expect_moments(draws, mu, second - tcrossprod(mu), cs$name)
  }
})

test_that("a single positive weight uses that model alone", {
  fx <- bw_fixture(T = 2, grid = cbind(c(0.7, 0.5, 0.4), c(0.8, 2, 4)))
  one <- fx
  one$grid <- fx$grid[3, , drop = FALSE]
  one$filter_output <- lapply(fx$filter_output, function(s)
    list(filtered_results = s$filtered_results[3]))
  theta_next <- array(rnorm(fx$e * fx$q * 50), c(fx$e, fx$q, 50))
  Sigma <- array(diag(2), c(2, 2, 50))
  # Same normals on each thread, so equal draws mean model 3 served every draw.
  expect_identical(bw_step(fx, 1, theta_next, Sigma, threads = 2L, weights = c(0, 0, 2)),
                   bw_step(one, 1, theta_next, Sigma, threads = 2L, weights = 1))
})

test_that("the same seeds and thread count repeat a pass exactly", {
  fx <- bw_fixture(T = 3, G = G2, rho = 0.6, grid = cbind(c(0.7, 0.4), c(0.8, 3)))
  for (threads in c(1L, 2L))
    expect_identical(bw_pass(fx, 40L, threads, weights = c(1, 2)),
                     bw_pass(fx, 40L, threads, weights = c(1, 2)), info = threads)
  expect_false(identical(bw_pass(fx, 40L, 1L, seed = 1), bw_pass(fx, 40L, 1L, seed = 2)))
})

test_that("equivalent inputs give the same draws", {
  fx <- bw_fixture(T = 2, grid = cbind(c(0.7, 0.4), c(0.8, 3)))
  theta_next <- array(rnorm(fx$e * fx$q * 30), c(fx$e, fx$q, 30))
  Sigma <- array(diag(2), c(2, 2, 30))
  base <- bw_step(fx, 1, theta_next, Sigma, weights = c(1, 1))
  K_inv <- lapply(fx$grid[, 2], function(phi) solve(exp(-phi * fx$D)))
  expect_equal(bw_step(fx, 1, theta_next, Sigma, weights = c(1, 1), K_inv_list = K_inv), base,
               tolerance = 1e-9)
  # The identity flag skips G and rho; the general branch with I and 1 agrees.
  expect_equal(bw_step(fx, 1, theta_next, Sigma, weights = c(1, 1), identity = TRUE,
                       G = matrix(5, 2, 2), rho = 3), base, tolerance = 1e-12)
  expect_equal(bw_step(fx, 1, theta_next, Sigma, weights = c(1, 1), identity = FALSE), base,
               tolerance = 1e-9)
})

test_that("no draws: an empty array, and R's stream is left alone", {
  fx <- bw_fixture(T = 2)
  set.seed(9)
  before <- .Random.seed
  out <- weighted_backward_sample_v2(fx$G, 1, TRUE, fx$D, fx$filter_output[[1]]$filtered_results,
                                     array(0, c(fx$e, fx$q, 0)), array(0, c(2, 2, 0)), fx$grid,
                                     1, 1L, NULL)
  expect_equal(dim(out), c(fx$e, fx$q, 0))
  expect_identical(.Random.seed, before)
})

test_that("bad input is refused with a message naming the argument", {
  fx <- bw_fixture(T = 2)
  fr <- fx$filter_output[[1]]$filtered_results
  th <- array(0, c(fx$e, fx$q, 3)); sg <- array(diag(2), c(2, 2, 3))
  step <- list(G = fx$G, rho = 1, identity_evolution = TRUE, D = fx$D, filtered_results = fr,
               theta_next = th, Sigma_draws = sg, grid = fx$grid, weights = 1, n_threads = 1L,
               K_inv_list = NULL)
  with_nu <- function(nu) { x <- fr; x[[1]]$nu <- nu; x }
  with_C <- function(C_ww) { x <- fr; x[[1]]$C_ww <- C_ww; x }
  bad_step <- list(
    list(list(n_threads = -1L), "n_threads"),
    list(list(G = matrix(1, 2, 3)), "'G'"),
    list(list(rho = NA_real_), "'rho'"),
    list(list(D = fx$D[, -1]), "'D'"),
    list(list(grid = fx$grid[, 1, drop = FALSE]), "'grid'"),
    list(list(weights = c(1, 1)), "'weights'"),
    list(list(weights = NA_real_), "'weights'"),
    list(list(weights = 0), "'weights'"),
    list(list(filtered_results = list()), "'filtered_results'"),
    list(list(filtered_results = with_C(diag(3))), "filtered_results\\[\\[1\\]\\]\\$C_ww"),
    list(list(filtered_results = with_C(diag(NA_real_, fx$n))), "filtered_results\\[\\[1\\]\\]\\$C_ww"),
    list(list(filtered_results = list(fr[[1]][c("m", "C_bb", "C_bw")])), "\"C_ww\""),
    list(list(theta_next = th[-1, , , drop = FALSE]), "'theta_next'"),
    list(list(theta_next = replace(th, 5, Inf)), "'theta_next'"),
    list(list(Sigma_draws = sg[, , 1:2]), "'Sigma_draws'"),
    list(list(Sigma_draws = array(diag(3), c(3, 3, 3))), "'Sigma_draws'"),
    list(list(K_inv_list = list()), "'K_inv_list'"),
    list(list(K_inv_list = list(diag(2))), "K_inv_list\\[\\[1\\]\\]"),
    # An inverse kernel that failed (empty) cannot give the sampled model its kernel.
    list(list(K_inv_list = list(matrix(0, 0, 0))), "K_inv_list\\[\\[1\\]\\].*0 x 0"),
    list(list(K_inv_list = list(-diag(fx$n))), "not symmetric positive definite"))
  for (b in bad_step)
    expect_error(do.call(weighted_backward_sample_v2, replace(step, names(b[[1]]), b[[1]])), b[[2]],
                 info = names(b[[1]]))

  fo_nu <- function(nu) { x <- fx$filter_output; x[[2]]$filtered_results[[1]]$nu <- nu; x }
  pass <- list(G = fx$G, rho = 1, D = fx$D, filter_output = fx$filter_output, n_draws = 5L,
               grid = fx$grid, weights = 1, n_threads = 1L)
  bad_pass <- list(
    list(list(n_threads = -2L), "n_threads"),
    list(list(n_draws = -1L), "n_draws"),
    list(list(n_draws = 0L), "n_draws"),
    list(list(filter_output = list()), "'filter_output'"),
    list(list(filter_output = list(list(x = 1))), "filtered_results"),
    list(list(grid = cbind(c(0.7, 0.5), c(1, 2)), weights = c(1, 1)), "filtered_results"),
    list(list(filter_output = fo_nu(0.5)), "\\$nu"),
    list(list(filter_output = fo_nu(NaN)), "\\$nu"),
    list(list(D = fx$D * NA), "'D'"))
  for (b in bad_pass)
    expect_error(do.call(weighted_backward_sample_T_v2, replace(pass, names(b[[1]]), b[[1]])), b[[2]],
                 info = names(b[[1]]))
})

test_that("a pass reads the forward filter's own output as it reads the dense one", {
  fx <- bw_fixture(T = 3, G = G2, rho = 0.6, grid = cbind(c(0.7, 0.4), c(0.8, 3)))
  prior <- list(m = matrix(0, fx$e, fx$q), C_bb = diag(fx$p), C_bw = matrix(0, fx$p, fx$n),
                C_ww = diag(fx$n), Psi = diag(fx$q), nu = fx$q + 2)
  fo <- spFF3_v2(fx$Y, fx$X, fx$D, fx$grid, prior, fx$G, fx$rho, 1L)
  fm <- fo[[3]]$filtered_results[[2]]
  expect_equal(fm$m, fx$filter_output[[3]]$filtered_results[[2]]$m, tolerance = 1e-8)
  dense <- bw_pass(fx, 200L, 2L, weights = c(1, 2))
  fx$filter_output <- fo
  expect_equal(bw_pass(fx, 200L, 2L, weights = c(1, 2)), dense, tolerance = 1e-7)
})

# The store's steps for draws whose models were drawn before the call (what
# a cluster worker runs). With the same models and the same generator state
# they must give exactly what the routines that draw the models themselves
# give, so the laws checked for those carry over.

gm_fixture <- function() {
  fx <- bw_fixture(n = 5, T = 3, G = matrix(c(0.9, 0.2, -0.3, 0.7), 2), rho = 0.8,
                   grid = cbind(alpha = c(0.7, 0.5, 0.9), phi = c(0.8, 2, 0.8)))
  # The store's routines take each model's rho from the grid.
  fx$grid3 <- cbind(fx$grid, rho = fx$rho)
  fx$store <- store_of_outputs(fx$filter_output)
  fx
}

test_that("a backward step on given models equals the step that draws them", {
  fx <- gm_fixture()
  S <- 40L; M <- nrow(fx$grid)
  set.seed(3)
  theta_next <- array(rnorm(fx$e * fx$q * S), c(fx$e, fx$q, S))
  Sigma <- array(diag(fx$q) * 0.5, c(fx$q, fx$q, S))
  w <- c(0.2, 0.5, 0.3)
  set.seed(8); models <- as.vector(sample_index_v2(M, S, w)) + 1L
  given <- function(models, kf, threads, th = theta_next, Sg = Sigma)
    .store_backward_given(fx$store, 2L, fx$G, fx$D, th, Sg, fx$grid3, models, kf, threads)
  for (threads in c(1L, 2L)) {
    fr <- fx$filter_output[[2]]$filtered_results
    set.seed(8); seed_rng_v2(0.4, 0.1)
    ref <- weighted_backward_sample_v2(fx$G, fx$rho, FALSE, fx$D, fr, theta_next, Sigma,
                                       fx$grid, w, threads, NULL)
    seed_rng_v2(0.4, 0.1)
    got <- given(models, vector("list", M), threads)
    expect_identical(got$theta, ref, info = paste(threads, "threads"))
    # Models 1 and 3 share phi: one factor, handed back for both rows.
    kf <- got$kernel_factors
    expect_identical(kf[[1]], kf[[3]])
    expect_equal(tcrossprod(kf[[1]] * lower.tri(kf[[1]], TRUE)), exp(-0.8 * fx$D),
                 tolerance = 1e-12, ignore_attr = TRUE)
    # Given back, the factors are used instead of being built again.
    seed_rng_v2(0.4, 0.1)
    again <- given(models, kf, threads)
    expect_identical(again$theta, ref)
    expect_true(all(vapply(again$kernel_factors, is.null, TRUE)))
  }
  # No draws: an empty result of the right shape.
  none <- given(integer(0), vector("list", M), 1L, theta_next[, , 0, drop = FALSE],
                Sigma[, , 0, drop = FALSE])
  expect_equal(dim(none$theta), c(fx$e, fx$q, 0))
})

test_that("a forecast on given models equals the forecast that draws them, a share of them too", {
  fx <- gm_fixture()
  M <- nrow(fx$grid); n_ahead <- 2L; S <- 30L
  W <- matrix(c(0.2, 0.5, 0.3, 0.6, 0.1, 0.3), M)  # T - 1 = 2 weight columns
  X <- array(rnorm(fx$n * fx$p * 5), c(fx$n, fx$p, 5))
  fc <- function(models, threads = 2L)
    .store_forecast(fx$store, fx$G, fx$D, fx$grid3, X, W, n_ahead, S, 0L, models, threads)
  set.seed(4)
  picks <- .forecast_models(W, M, n_ahead, S, FALSE)
  set.seed(4); seed_rng_v2(0.2, 0.9)
  ref <- temporal_forecast_v2(fx$G, fx$rho, fx$D, fx$grid, fx$filter_output, X, W, n_ahead, S, 2L)
  seed_rng_v2(0.2, 0.9)
  expect_identical(fc(picks), ref)
  # A share of the draws, a step without any: one slice per given entry.
  part <- lapply(seq_along(picks), function(i) if (i == 2) integer(0) else picks[[i]][1:7])
  got <- fc(part, 1L)
  expect_equal(lapply(got, dim), lapply(lengths(part), function(k) c(fx$n, fx$q, k)))
  expect_true(all(is.finite(unlist(got))))
})

test_that("terminal draws on given models follow each model's filtered law, in the draws' order", {
  fx <- gm_fixture()
  S <- 3000L
  models <- rep(c(3L, 1L), c(S, S))[order(rep(1:2, S))]  # alternating 3, 1, 3, 1, ...
  seed_rng_v2(0.5, 0.25)
  d <- .store_terminal_given(fx$store, models, 2L, 0L, 0)
  expect_equal(dim(d$theta), c(fx$e, fx$q, 2 * S))
  expect_equal(dim(d$Sigma), c(fx$q, fx$q, 2 * S))
  for (k in c(1L, 3L)) {
    f <- fx$filt[[k]][[fx$T]]
    at <- which(models == k)
    # Sigma ~ inverse-Wishart(nu, Psi); theta ~ MN(m, C, Sigma) given it.
    E_Sigma <- f$Psi / (f$nu - fx$q - 1)
    sig <- apply(d$Sigma[, , at], 1:2, mean)
    se <- apply(d$Sigma[, , at], 1:2, sd) / sqrt(S)
    expect_true(all(abs(sig - E_Sigma) < 5 * se), info = paste("Sigma, model", k))
    mo <- bw_moments(d$theta[, , at])
    expect_true(all(abs(mo$mean - c(f$m)) < 5 * mo$mean_se), info = paste("mean, model", k))
    expect_true(all(abs(mo$cov - kronecker(E_Sigma, f$C)) < 5 * mo$cov_se),
                info = paste("covariance, model", k))
  }
  # From an earlier step: that step's law, the same draws as from a store of it alone.
  seed_rng_v2(0.5, 0.25)
  early <- .store_terminal_given(fx$store, models[1:50], 1L, 2L, 0)
  seed_rng_v2(0.5, 0.25)
  expect_identical(early, .store_terminal_given(store_of_outputs(fx$filter_output[1:2]), models[1:50],
                                                1L, 0L, 0))
  expect_error(.store_terminal_given(fx$store, c(1L, 5L), 1L, 0L, 0),
               "'models' must hold models of the store")
  expect_equal(dim(.store_terminal_given(fx$store, integer(0), 1L, 0L, 0)$theta)[3], 0)
})

test_that("bad given models and kernel factors are errors naming the argument", {
  fx <- gm_fixture()
  M <- nrow(fx$grid); S <- 3L
  th <- array(0, c(fx$e, fx$q, S)); Sg <- array(diag(fx$q), c(fx$q, fx$q, S))
  L <- t(chol(exp(-0.8 * fx$D)))
  bw <- function(models = c(1L, 2L, 3L), kf = vector("list", M))
    .store_backward_given(fx$store, 1L, fx$G, fx$D, th, Sg, fx$grid3, as.integer(models),
                          kf, 1L)
  bad_kf <- function(x) replace(vector("list", M), 1, list(x))
  cases <- list(
    list(quote(bw(c(1, 4, 2))), "'models' must hold grid rows from 1 to 3"),
    list(quote(bw(c(1, NA, 2))), "'models' must hold grid rows"),
    list(quote(bw(c(1, 2))), "'models' must hold one grid row per draw \\(3\\)"),
    list(quote(bw(kf = list(NULL))), "'kernel_factors' must be a list with one entry per grid row"),
    list(quote(bw(kf = bad_kf(L[-1, ]))), "'kernel_factors\\[\\[1\\]\\]' must be 5 x 5"),
    list(quote(bw(kf = bad_kf(-L))), "positive diagonal"),
    list(quote(bw(kf = bad_kf(replace(L, 2, NaN)))), "kernel_factors\\[\\[1\\]\\]"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  X <- array(0, c(fx$n, fx$p, 4))
  fc <- function(models) .store_forecast(fx$store, fx$G, fx$D, fx$grid3, X,
                                         matrix(1 / 3, M, 2), 1L, 1L, 0L, models, 1L)
  expect_error(fc(list(1L, 2L)), "'models' must hold one vector of grid rows per step \\(4\\)")
  expect_error(fc(list(1L, 2L, 0L, 1L)), "'models\\[\\[3\\]\\]' must hold grid rows from 1 to 3")
})

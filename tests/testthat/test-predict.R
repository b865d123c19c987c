# Prediction: moments against the dense state-space formula, draws against
# their closed-form laws, and the model choice of forecasts and kriging.

spd <- function(k, ridge = 1) {
  A <- matrix(rnorm(k * k), k)
  crossprod(A) / k + ridge * diag(k)
}

# A model state with a joint positive definite row covariance and a
# non-diagonal column scale.
state_fixture <- function(n, p, q, nu) {
  C <- spd(p + n, 0.5)
  b <- seq_len(p); w <- p + seq_len(n)
  list(m = matrix(rnorm((p + n) * q), p + n), C_bb = C[b, b, drop = FALSE],
       C_bw = C[b, w, drop = FALSE], C_ww = C[w, w, drop = FALSE], nu = nu, Psi = spd(q))
}

locations <- function(n) as.matrix(dist(matrix(runif(2 * n), n)))

# One step of the model in full state form: theta' = E theta + noise of row
# covariance blockdiag(I_p, K); y = F theta' + noise of row covariance ratio I.
dense_step <- function(G, rho, identity, X, K, ratio, s) {
  p <- nrow(G); n <- nrow(K); N <- p + n
  E <- matrix(0, N, N)
  E[1:p, 1:p] <- if (identity) diag(p) else G
  E[p + 1:n, p + 1:n] <- (if (identity) 1 else rho) * diag(n)
  C <- rbind(cbind(s$C_bb, s$C_bw), cbind(t(s$C_bw), s$C_ww))
  Wev <- matrix(0, N, N); Wev[1:p, 1:p] <- diag(p); Wev[p + 1:n, p + 1:n] <- K
  a <- E %*% s$m
  R <- E %*% C %*% t(E) + Wev
  Fm <- cbind(X, diag(n))
  list(a = a, R_bb = R[1:p, 1:p, drop = FALSE], R_bw = R[1:p, p + 1:n, drop = FALSE],
       R_ww = R[p + 1:n, p + 1:n, drop = FALSE], f = Fm %*% a,
       Q = Fm %*% R %*% t(Fm) + ratio * diag(n))
}

# Replaces whole arguments (modifyList would merge list-valued ones).
with_args <- function(args, new) { args[names(new)] <- new; args }

predict_args <- function(s, G, rho, identity, X, K, ratio, n_draws, n_threads = 1L)
  list(G = G, rho = rho, identity_evolution = identity, X = X, K = K, noise_ratio = ratio,
       m = s$m, C_bb = s$C_bb, C_bw = s$C_bw, C_ww = s$C_ww, nu = s$nu, Psi = s$Psi,
       n_draws = n_draws, n_threads = n_threads)

# Tolerance for a sample mean: z standard errors of the draws' own spread.
expect_mean_near <- function(x, target, sd, S, z = 4.5, info = "") {
  expect_true(all(abs(x - target) < z * sd / sqrt(S)), info = info)
}

# Sample covariance of the columns of Y (S x q) against Sigma; the standard
# error of each entry is that of the mean of centred products.
expect_cov_near <- function(Y, Sigma, z = 5, info = "") {
  S <- nrow(Y); Yc <- sweep(Y, 2, colMeans(Y))
  for (k in seq_len(ncol(Y))) for (l in k:ncol(Y)) {
    prod <- Yc[, k] * Yc[, l]
    expect_lt(abs(mean(prod) - Sigma[k, l]), z * sd(prod) / sqrt(S))
  }
}

test_that("predict_ffbs_v2 moments match the dense state-space formula", {
  set.seed(11)
  cases <- expand.grid(identity = c(TRUE, FALSE), p = c(1, 3), q = c(1, 2))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]; n <- 4; p <- cs$p; q <- cs$q
    s <- state_fixture(n, p, q, nu = q + 3)
    G <- diag(p) + matrix(rnorm(p * p, sd = 0.3), p); rho <- 0.7
    X <- matrix(rnorm(n * p), n); K <- exp(-2 * locations(n))
    r <- do.call(predict_ffbs_v2, predict_args(s, G, rho, cs$identity, X, K, 0.4, 0L))
    ref <- dense_step(G, rho, cs$identity, X, K, 0.4, s)
    info <- paste(names(cs), unlist(cs), collapse = " ")
    expect_named(r, c("Y", "a", "R_bb", "R_bw", "R_ww"))
    expect_equal(dim(r$Y), c(n, q, 0))
    for (nm in c("a", "R_bb", "R_bw", "R_ww"))
      expect_equal(r[[nm]], ref[[nm]], tolerance = 1e-10, info = paste(info, nm))
  }
  # With the identity flag, G and rho serve for nothing but p.
  s <- state_fixture(3, 2, 2, 5); X <- matrix(rnorm(6), 3); K <- diag(3)
  r1 <- do.call(predict_ffbs_v2, predict_args(s, diag(2), 1, TRUE, X, K, 1, 0L))
  r2 <- do.call(predict_ffbs_v2, predict_args(s, matrix(7, 2, 2), NaN, TRUE, X, K, 1, 0L))
  r3 <- do.call(predict_ffbs_v2, predict_args(s, diag(2), 1, FALSE, X, K, 1, 0L))
  expect_identical(r1, r2)
  expect_equal(r1, r3, tolerance = 1e-14)
})

test_that("predict_ffbs_v2 draws have mean f and covariance Q_jj Psi / (nu - q - 1)", {
  set.seed(12); seed_rng_v2(0.25, 0.5)
  S <- 6000
  sets <- list(list(identity = TRUE, q = 2, nu = 9), list(identity = FALSE, q = 3, nu = 12))
  for (cs in sets) {
    n <- 3; p <- 2; q <- cs$q
    s <- state_fixture(n, p, q, cs$nu)
    s$Psi <- s$Psi + 0.5  # plainly non-diagonal
    G <- diag(p) + matrix(rnorm(p * p, sd = 0.3), p)
    X <- matrix(rnorm(n * p), n); K <- exp(-3 * locations(n))
    r <- do.call(predict_ffbs_v2, predict_args(s, G, 0.8, cs$identity, X, K, 0.3, S, 2L))
    ref <- dense_step(G, 0.8, cs$identity, X, K, 0.3, s)
    ESigma <- s$Psi / (cs$nu - q - 1)
    info <- paste("q =", q)
    for (j in seq_len(n)) {
      Yj <- t(r$Y[j, , ])  # S x q
      expect_mean_near(colMeans(Yj), ref$f[j, ], sqrt(ref$Q[j, j] * diag(ESigma)), S, info = info)
      expect_cov_near(Yj, ref$Q[j, j] * ESigma, info = info)
    }
  }
})

test_that("predict_ffbs_v2 draws repeat for a seed and thread count, and survive an indefinite Q", {
  set.seed(13)
  s <- state_fixture(4, 2, 2, 6); X <- matrix(rnorm(8), 4); K <- diag(4)
  run <- function(threads, ratio = 0.5) {
    seed_rng_v2(0.1, 0.9)
    do.call(predict_ffbs_v2, predict_args(s, diag(2), 1, TRUE, X, K, ratio, 7L, threads))$Y
  }
  expect_identical(run(1L), run(1L))
  expect_identical(run(2L), run(2L))
  expect_identical(run(0L), run(tessera_threads()))  # 0 is the package default
  expect_equal(dim(run(2L)), c(4, 2, 7))
  Y <- run(1L, ratio = -1e3)  # Q far from positive definite: the fallback factor
  expect_true(all(is.finite(Y)))
})

test_that("predict_ffbs_v2 rejects bad input, naming the argument", {
  set.seed(14)
  s <- state_fixture(3, 2, 2, 5)
  good <- predict_args(s, diag(2), 0.9, FALSE, matrix(rnorm(6), 3), diag(3), 0.5, 3L)
  na <- function(x) { x[1] <- NA; x }
  bad <- list(
    list(list(n_draws = -1L), "n_draws"), list(list(n_threads = -2L), "n_threads"),
    list(list(nu = 1), "nu"), list(list(nu = NaN), "nu"), list(list(nu = Inf), "nu"),
    list(list(Psi = diag(3)), "Psi"), list(list(Psi = na(s$Psi)), "Psi"),
    list(list(m = na(s$m)), "'m'"), list(list(C_ww = na(s$C_ww)), "C_ww"),
    list(list(X = na(good$X)), "'X'"), list(list(K = na(good$K)), "'K'"),
    list(list(noise_ratio = Inf), "noise_ratio"), list(list(rho = NA_real_), "rho"),
    # shapes the moments meet on the calling thread: the matrix library's messages
    list(list(G = matrix(1, 2, 3)), "matrix multiplication"),
    list(list(K = diag(4)), "addition"),
    list(list(m = s$m[1:2, ]), "Mat::rows"))
  for (b in bad)
    expect_error(do.call(predict_ffbs_v2, with_args(good, b[[1]])), b[[2]], fixed = TRUE,
                 info = names(b[[1]]))
})

test_that("a column scale that cannot be inverted is refused before any draw", {
  # Denormal, indefinite and numerically singular scales: each would reach the
  # inverse-Wishart draw only through jittered fallbacks, with draws of no
  # meaning that differ from one BLAS to another.
  set.seed(15)
  s <- state_fixture(3, 1, 2, 6)
  bad <- list(denormal = diag(1e-310, 2), indefinite = matrix(c(1, 2, 2, 1), 2),
              singular = matrix(1, 2, 2), tiny_pivot = diag(c(1, 1e-18)))
  for (case in names(bad)) for (threads in c(1L, 2L)) {
    s$Psi <- bad[[case]]
    args <- predict_args(s, diag(1), 1, TRUE, matrix(1, 3, 1), diag(3), 1, 4L, threads)
    expect_error(do.call(predict_ffbs_v2, args), "'Psi' must be a symmetric positive definite",
                 fixed = TRUE, info = paste(case, threads))
  }
  s$Psi <- diag(c(1e-150, 1e-150))  # tiny but well conditioned: a valid scale
  args <- predict_args(s, diag(1), 1, TRUE, matrix(1, 3, 1), diag(3), 1, 4L, 1L)
  expect_true(all(is.finite(do.call(predict_ffbs_v2, args)$Y)))
})

# A filter output in the layout of the forward filter: elements over time,
# each with one state per model.
filter_output_of <- function(states)  # states[[t]][[model]]
  lapply(states, function(st) list(filtered_results = lapply(st, function(s)
    s[c("m", "C_bb", "C_bw", "C_ww", "nu", "Psi")]), density_evaluations = matrix(0, 1, 1)))

test_that("temporal_forecast_v2 carries the last filtered state forward by repeated evolution", {
  set.seed(21); seed_rng_v2(0.3, 0.7)
  n <- 3; p <- 2; q <- 2; Tw <- 2; n_ahead <- 3; S <- 4000
  D <- locations(n); grid <- matrix(c(0.6, 2), 1)
  states <- replicate(Tw + 1, list(state_fixture(n, p, q, 9)), simplify = FALSE)
  G <- diag(p) + matrix(rnorm(p * p, sd = 0.2), p); rho <- 0.9
  X_cube <- array(rnorm(n * p * (Tw + n_ahead + 1)), c(n, p, Tw + n_ahead + 1))
  out <- temporal_forecast_v2(G, rho, D, grid, filter_output_of(states), X_cube,
                              matrix(1, 1, Tw), n_ahead, S, 2L)
  expect_length(out, Tw + n_ahead + 1)
  expect_null(names(out))
  K <- exp(-2 * D); ratio <- (1 - 0.6) / 0.6
  last <- states[[Tw + 1]][[1]]
  ESigma <- last$Psi / (last$nu - q - 1)
  s <- last
  for (i in (Tw + 1):(Tw + n_ahead + 1)) {  # 1-based steps from the last filtered one
    ref <- dense_step(G, rho, FALSE, X_cube[, , i], K, ratio, s)
    for (j in seq_len(n)) {
      Yj <- t(out[[i]][j, , ])
      info <- paste("step", i - 1, "location", j)
      expect_mean_near(colMeans(Yj), ref$f[j, ], sqrt(ref$Q[j, j] * diag(ESigma)), S, info = info)
      expect_cov_near(Yj, ref$Q[j, j] * ESigma, info = info)
    }
    s <- list(m = ref$a, C_bb = ref$R_bb, C_bw = ref$R_bw, C_ww = ref$R_ww)
  }
})

# Two models told apart by their draws: model 0 centred at 0 with a tiny
# column scale, model 1 centred at 100 with a large one.
two_model_output <- function(n, p, q, Tw) {
  s0 <- state_fixture(n, p, q, 10); s1 <- s0
  s0$m[] <- 0; s0$Psi <- diag(1e-4, q)
  s1$m[] <- 100; s1$Psi <- diag(1e2, q)
  filter_output_of(replicate(Tw + 1, list(s0, s1), simplify = FALSE))
}

test_that("temporal_forecast_v2 draws the model of each step from the right weight column", {
  set.seed(22)
  n <- 2; p <- 1; q <- 1; Tw <- 2; n_ahead <- 2
  D <- locations(n); grid <- cbind(c(0.9, 0.9), c(1, 1))
  fo <- two_model_output(n, p, q, Tw)
  X_cube <- array(0, c(n, p, Tw + n_ahead + 1))
  spread <- function(y) sd(as.vector(y))
  centre <- function(y) mean(y)
  run <- function(W, seed) {
    set.seed(seed); seed_rng_v2(0.5, 0.5)
    temporal_forecast_v2(diag(p), 1, D, grid, fo, X_cube, W, n_ahead, 200L, 1L)
  }
  # Column 0 picks model 1, the last column model 0: so step 1 sits at 100,
  # step 2 and every later step use model 0's small scale on a state near 0.
  out <- run(cbind(c(0, 1), c(1, 0)), 1)
  expect_gt(centre(out[[2]]), 90)
  for (i in 3:5) {
    expect_lt(abs(centre(out[[i]])), 5)
    expect_lt(spread(out[[i]]), 1)
  }
  # Last column on model 1: the later steps take its large scale.
  out <- run(cbind(c(0, 1), c(0, 1)), 2)
  for (i in 4:5) expect_gt(spread(out[[i]]), 2)
  # Step 0 weighs the models equally whatever W says.
  picks <- vapply(1:40, function(seed) centre(run(cbind(c(1, 0), c(1, 0)), seed)[[1]]) > 50, TRUE)
  expect_true(sum(picks) >= 8 && sum(picks) <= 32)
})

test_that("temporal_forecast_v2 repeats for a seed and thread count, n_ahead = 0 gives T + 1 steps", {
  set.seed(23)
  n <- 3; p <- 1; q <- 2; Tw <- 2
  fo <- two_model_output(n, p, q, Tw)
  D <- locations(n); grid <- cbind(c(0.5, 0.8), c(1, 3))
  X_cube <- array(rnorm(n * p * 6), c(n, p, 6)); W <- matrix(c(0.3, 0.7, 0.6, 0.4), 2)
  run <- function(threads, n_ahead = 2L) {
    set.seed(5); seed_rng_v2(0.2, 0.4)
    temporal_forecast_v2(diag(p), 0.95, D, grid, fo, X_cube, W, n_ahead, 5L, threads)
  }
  expect_identical(run(1L), run(1L))
  expect_identical(run(2L), run(2L))
  expect_length(run(1L, 0L), Tw + 1)
  expect_equal(dim(run(2L)[[5]]), c(n, q, 5))
})

test_that("temporal_forecast_v2 rejects bad input, naming the argument", {
  set.seed(24)
  n <- 3; p <- 1; q <- 2; Tw <- 2
  fo <- two_model_output(n, p, q, Tw)
  good <- list(G = diag(p), rho = 1, D = locations(n), grid = cbind(c(0.5, 0.8), c(1, 3)),
               filter_output = fo, X_cube = array(1, c(n, p, 5)),
               W = matrix(0.5, 2, Tw), n_ahead = 2L, n_draws = 3L, n_threads = 1L)
  bad_nu <- fo; for (k in 1:2) bad_nu[[3]]$filtered_results[[k]]$nu <- 0.5
  bad <- list(
    list(list(n_ahead = -1L), "n_ahead"), list(list(n_draws = -1L), "n_draws"),
    list(list(n_threads = -1L), "n_threads"), list(list(X_cube = array(1, c(n, p, 4))), "X_cube"),
    list(list(X_cube = array(1, c(n, 2, 5))), "X_cube"), list(list(W = matrix(0.5, 3, Tw)), "W"),
    list(list(W = matrix(c(NA, 1, 1, 1), 2)), "W"), list(list(W = matrix(-1, 2, 2)), "W"),
    list(list(W = matrix(0, 2, 0)), "W"), list(list(grid = matrix(0.5, 2, 1)), "grid"),
    list(list(grid = matrix(0, 0, 2)), "grid"), list(list(D = matrix(1, 3, 2)), "D"),
    list(list(filter_output = fo[1:2]), "filter_output"),
    list(list(filter_output = bad_nu), "filter_output[[3]]$filtered_results"))
  for (b in bad)
    expect_error(do.call(temporal_forecast_v2, with_args(good, b[[1]])), b[[2]], fixed = TRUE,
                 info = names(b[[1]]))
})

# Dense kriging of one model: mean J m and row covariance J C J' + B.
dense_kriging <- function(X_new, D_obs, D_new, D_cross, alpha, phi, s, t, L) {
  p <- ncol(X_new); n_new <- nrow(D_new)
  K_oo <- exp(-phi * D_obs); K_nn <- exp(-phi * D_new); K_no <- exp(-phi * D_cross)
  P <- K_no %*% solve(K_oo)
  Cnew <- t * (K_nn - P %*% t(K_no))
  C_ww <- s$C_ww + if (t > L) (t - L) * K_oo else 0
  C <- rbind(cbind(s$C_bb, s$C_bw), cbind(t(s$C_bw), C_ww))
  J <- rbind(cbind(X_new, P), cbind(matrix(0, n_new, p), P))
  B <- rbind(cbind(Cnew + (1 - alpha) / alpha * diag(n_new), Cnew), cbind(Cnew, Cnew))
  list(mean = J %*% s$m, S = J %*% C %*% t(J) + B)
}

kriging_fixture <- function(n_obs, n_new, p) {
  pts <- matrix(runif(2 * (n_obs + n_new)), ncol = 2)
  D <- as.matrix(dist(pts)); o <- seq_len(n_obs); w <- n_obs + seq_len(n_new)
  list(X_new = matrix(rnorm(n_new * p), n_new), D_obs = D[o, o], D_new = D[w, w],
       D_cross = D[w, o, drop = FALSE])
}

test_that("spatial_interpolation_v2 with one model draws around J m with row covariance J C J' + B", {
  set.seed(31); seed_rng_v2(0.6, 0.1)
  S <- 5000; n_obs <- 5; n_new <- 3; p <- 2; q <- 2; L <- 2
  kf <- kriging_fixture(n_obs, n_new, p)
  grid <- matrix(c(0.7, 1.5), 1)
  states <- replicate(L, list(state_fixture(n_obs, p, q, 10)), simplify = FALSE)
  fo <- filter_output_of(states)
  for (t in c(1L, L + 2L)) {  # first filtered time, and two steps past the last
    out <- spatial_interpolation_v2(diag(p), 1, kf$X_new, kf$D_obs, kf$D_new, kf$D_cross, grid,
                                    fo, matrix(1, 1, L), t, S, 2L)
    s <- states[[min(L, t)]][[1]]
    ref <- dense_kriging(kf$X_new, kf$D_obs, kf$D_new, kf$D_cross, 0.7, 1.5, s, t, L)
    ESigma <- s$Psi / (s$nu - q - 1)
    draws <- simplify2array(out)  # 2 n_new x q x S
    for (r in seq_len(2 * n_new)) {
      Yr <- t(draws[r, , ])
      info <- paste("t =", t, "row", r)
      expect_mean_near(colMeans(Yr), ref$mean[r, ], sqrt(ref$S[r, r] * diag(ESigma)), S, info = info)
      expect_cov_near(Yr, ref$S[r, r] * ESigma, info = info)
    }
  }
})

test_that("spatial_interpolation_v2 takes t = 1 as uniform weights on the first filtered time", {
  set.seed(32)
  n_obs <- 4; n_new <- 2; q <- 1
  kf <- kriging_fixture(n_obs, n_new, 1); kf$X_new[] <- 1
  # Observations centre on m_b: model 0 at 0 / 100, model 1 at 10 / 110
  # at filtered times 1 / 2; spatial effects centre on 0.
  st <- function(level) {
    s <- state_fixture(n_obs, 1, q, 8)
    s$m[] <- 0; s$m[1, ] <- level; s$Psi <- diag(1e-4, q); s
  }
  fo <- filter_output_of(list(list(st(0), st(10)), list(st(100), st(110))))
  grid <- cbind(c(0.99, 0.99), c(2, 2)); W <- cbind(c(1, 0))
  level <- function(t) {
    out <- spatial_interpolation_v2(diag(1), 1, kf$X_new, kf$D_obs, kf$D_new, kf$D_cross, grid,
                                    fo, W, t, 300L, 1L)
    round(vapply(out, function(y) mean(y[seq_len(n_new), ]), 1) / 10) * 10
  }
  l1 <- level(1L)
  expect_setequal(unique(l1), c(0, 10))
  expect_gt(min(table(l1)), 100)
  expect_true(all(level(2L) == 100))  # W's only column: model 0
  expect_true(all(level(5L) == 100))
})

test_that("spatial_interpolation_v2 ignores rho and G's entries, repeats for a seed and thread count", {
  set.seed(33)
  n_obs <- 4; n_new <- 3; p <- 2; q <- 2
  kf <- kriging_fixture(n_obs, n_new, p)
  grid <- cbind(c(0.5, 0.8, 0.9), c(1, 2, 4))
  fo <- filter_output_of(list(replicate(3, state_fixture(n_obs, p, q, 7), simplify = FALSE)))
  W <- matrix(c(0.2, 0.3, 0.5), 3)
  run <- function(G = diag(p), rho = 1, threads = 1L, n_draws = 9L) {
    set.seed(8); seed_rng_v2(0.9, 0.3)
    spatial_interpolation_v2(G, rho, kf$X_new, kf$D_obs, kf$D_new, kf$D_cross, grid, fo, W, 2L,
                             n_draws, threads)
  }
  r <- run()
  expect_length(r, 9)
  expect_null(names(r))
  expect_equal(dim(r[[1]]), c(2 * n_new, q))
  G_other <- matrix(rnorm(2 * p), p)  # drawn here: run() reseeds R's stream
  expect_identical(run(G = G_other, rho = -3), r)
  expect_identical(run(threads = 1L), r)
  expect_identical(run(threads = 2L), run(threads = 2L))
  expect_identical(run(n_draws = 0L), list())
})

test_that("spatial_interpolation_v2 rejects bad input, naming the argument", {
  set.seed(34)
  n_obs <- 4; n_new <- 2; p <- 1; q <- 2
  kf <- kriging_fixture(n_obs, n_new, p)
  fo <- filter_output_of(list(list(state_fixture(n_obs, p, q, 6))))
  good <- c(list(G = diag(p), rho = 1), kf, list(grid = matrix(c(0.5, 1), 1), filter_output = fo,
            W = matrix(1, 1, 1), t = 1L, n_draws = 3L, n_threads = 1L))
  with_state <- function(...) {
    f <- fo; f[[1]]$filtered_results[[1]] <- modifyList(f[[1]]$filtered_results[[1]], list(...)); f
  }
  dup <- kf$D_obs; dup[2, ] <- dup[1, ]; dup[, 2] <- dup[, 1]; dup[1, 2] <- dup[2, 1] <- 0
  bad <- list(
    list(list(t = 0L), "'t'"), list(list(n_draws = -1L), "n_draws"),
    list(list(n_threads = -1L), "n_threads"), list(list(W = matrix(1, 2, 1)), "W"),
    list(list(grid = matrix(0.5, 1, 1)), "grid"), list(list(D_new = matrix(0, 2, 3)), "D_new"),
    list(list(D_cross = t(kf$D_cross)), "D_cross"), list(list(D_obs = matrix(0, 3, 3)), "D_cross"),
    list(list(X_new = matrix(1, n_new, 2)), "X_new"), list(list(D_obs = kf$D_obs * NA), "D_obs"),
    list(list(filter_output = list()), "filter_output"),
    list(list(filter_output = with_state(nu = 1)), "$nu"),
    list(list(filter_output = with_state(C_ww = diag(3))), "$C_ww"),
    list(list(filter_output = with_state(Psi = diag(3))), "$Psi"),
    list(list(grid = cbind(c(0.5, 0.5), c(1, 1)), W = matrix(c(0, 1), 2), t = 2L),
         "filtered_results"),
    # two observed sites at one place: no kriging weights (the library's message)
    list(list(D_obs = dup), "matrix multiplication"))
  for (b in bad)
    expect_error(do.call(spatial_interpolation_v2, with_args(good, b[[1]])), b[[2]],
                 fixed = TRUE, info = names(b[[1]]))
  # a scale that cannot be inverted is refused on every thread count
  for (threads in c(1L, 2L))
    expect_error(do.call(spatial_interpolation_v2, with_args(good, list(
      filter_output = with_state(Psi = diag(1e-310, q)), n_threads = threads))),
      "$Psi' must be a symmetric positive definite", fixed = TRUE, info = threads)
})

test_that("forecasts and kriging follow their laws on a forward-filter output", {
  set.seed(41); seed_rng_v2(0.7, 0.2)
  S <- 3000; n <- 5; n_new <- 2; q <- 2; p <- 1; Tn <- 3
  pts <- matrix(runif(2 * (n + n_new)), ncol = 2)
  Dall <- as.matrix(dist(pts)); o <- seq_len(n); w <- n + seq_len(n_new)
  D <- Dall[o, o]; grid <- matrix(c(0.6, 2), 1)
  X <- array(1, c(n, p, Tn + 1))
  prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
                C_ww = diag(n), Psi = diag(q), nu = q + 4)
  fo <- spFF3_v2(array(rnorm(n * q * Tn, 2), c(n, q, Tn)), X, D, grid, prior, diag(p), 1, 1L)
  s <- fo[[Tn]]$filtered_results[[1]]
  ESigma <- s$Psi / (s$nu - q - 1)

  # W covers Tn - 1 filtered times: step Tn - 1 predicts from the last
  # filtered state, step Tn from that step's prior.
  out <- temporal_forecast_v2(diag(p), 1, D, grid, fo, X, matrix(1, 1, Tn - 1), 1L, S, 2L)
  K <- exp(-2 * D); ratio <- (1 - 0.6) / 0.6
  one <- dense_step(diag(p), 1, TRUE, X[, , Tn], K, ratio, s)
  two <- dense_step(diag(p), 1, TRUE, X[, , Tn + 1], K, ratio,
                    list(m = one$a, C_bb = one$R_bb, C_bw = one$R_bw, C_ww = one$R_ww))
  for (j in seq_len(n)) {
    Yj <- t(out[[Tn + 1]][j, , ])
    expect_mean_near(colMeans(Yj), two$f[j, ], sqrt(two$Q[j, j] * diag(ESigma)), S, info = j)
    expect_cov_near(Yj, two$Q[j, j] * ESigma, info = j)
  }

  draws <- simplify2array(spatial_interpolation_v2(diag(p), 1, matrix(1, n_new, p), D,
                                                   Dall[w, w], Dall[w, o], grid, fo,
                                                   matrix(1, 1, Tn), Tn, S, 2L))
  ref <- dense_kriging(matrix(1, n_new, p), D, Dall[w, w], Dall[w, o], 0.6, 2, s, Tn, Tn)
  for (r in seq_len(2 * n_new)) {
    Yr <- t(draws[r, , ])
    expect_mean_near(colMeans(Yr), ref$mean[r, ], sqrt(ref$S[r, r] * diag(ESigma)), S, info = r)
    expect_cov_near(Yr, ref$S[r, r] * ESigma, info = r)
  }
})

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

test_that("temporal_forecast_v2 takes each step's weights from the right column", {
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
  # Step 0 weighs the models equally whatever W says: half its draws each.
  out <- run(cbind(c(1, 0), c(1, 0)), 3)
  high <- apply(out[[1]], 3, mean) > 50
  expect_lt(abs(mean(high) - 0.5), 4.5 * sqrt(0.25 / 200))
  expect_true(all(apply(out[[2]], 3, mean) < 50))
})

# Two models whose predictive laws lie far apart: model 1's spatial effects
# sit 40 above model 0's at every filtered time.
mixture_fixture <- function(n, p, q, Tw) {
  states <- lapply(seq_len(Tw + 1), function(i) {
    s0 <- state_fixture(n, p, q, 10); s1 <- state_fixture(n, p, q, 12)
    s1$m[p + seq_len(n), ] <- s1$m[p + seq_len(n), ] + 40
    list(s0, s1)
  })
  list(states = states, fo = filter_output_of(states))
}

test_that("temporal_forecast_v2 draws of one step are a sample of the weighted mixture", {
  set.seed(25); seed_rng_v2(0.15, 0.35)
  n <- 3; p <- 1; q <- 2; Tw <- 2; n_ahead <- 2; S <- 4000
  mf <- mixture_fixture(n, p, q, Tw)
  D <- locations(n); grid <- cbind(c(0.6, 0.8), c(1.5, 3))
  G <- matrix(0.95); rho <- 0.9
  X_cube <- array(rnorm(n * p * (Tw + n_ahead + 1)), c(n, p, Tw + n_ahead + 1))
  # Step 0: equal weights; step 1: (0.5, 0.5); steps 2 (= T) to 4: (0.25, 0.75).
  W <- cbind(c(0.5, 0.5), c(0.25, 0.75))
  out <- temporal_forecast_v2(G, rho, D, grid, mf$fo, X_cube, W, n_ahead, S, 2L)
  share <- c(0.5, 0.5, 0.75, 0.75, 0.75)  # of model 1, by step
  # Per model: steps before T predict from the model's own filtered state at
  # the step, later steps along its own chain from its state at T.
  chain <- lapply(1:2, function(k) mf$states[[Tw + 1]][[k]])
  for (i in seq_along(out)) {  # 1-based: step i - 1
    refs <- lapply(1:2, function(k) {
      s <- if (i - 1 < Tw) mf$states[[i]][[k]] else chain[[k]]
      dense_step(G, rho, FALSE, X_cube[, , i], exp(-grid[k, 2] * D),
                 (1 - grid[k, 1]) / grid[k, 1], s)
    })
    if (i - 1 >= Tw) chain <- lapply(1:2, function(k) {
      r <- refs[[k]]; s <- chain[[k]]
      s[c("m", "C_bb", "C_bw", "C_ww")] <- list(r$a, r$R_bb, r$R_bw, r$R_ww); s
    })
    # Each draw belongs to the model whose predictive mean is nearer.
    d1 <- apply(out[[i]], 3, function(y) sum((y - refs[[2]]$f)^2) < sum((y - refs[[1]]$f)^2))
    info <- paste("step", i - 1)
    expect_lt(abs(mean(d1) - share[i]), 4.5 * sqrt(share[i] * (1 - share[i]) / S), label = info)
    for (k in 1:2) {
      Yk <- out[[i]][, , d1 == (k == 2), drop = FALSE]
      s <- mf$states[[min(i, Tw + 1)]][[k]]  # nu and Psi of the step, or of T
      ESigma <- s$Psi / (s$nu - q - 1)
      for (j in seq_len(n)) {
        Yj <- t(Yk[j, , ])
        expect_mean_near(colMeans(Yj), refs[[k]]$f[j, ],
                         sqrt(refs[[k]]$Q[j, j] * diag(ESigma)), nrow(Yj),
                         info = paste(info, "model", k, "location", j))
        expect_cov_near(Yj, refs[[k]]$Q[j, j] * ESigma, info = paste(info, "model", k))
      }
    }
  }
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
    list(list(rho = Inf), "'rho'"),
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

# Dense kriging of one model: mean J m and row covariance J C J' + B, with
# the state carried t - L steps by the evolution past the filter output and
# sum_{j < t} rho^(2j) in place of t in the new effects' covariance.
dense_kriging <- function(X_new, D_obs, D_new, D_cross, alpha, phi, s, t, L,
                          G = diag(ncol(X_new)), rho = 1) {
  p <- ncol(X_new); n_new <- nrow(D_new)
  K_oo <- exp(-phi * D_obs); K_nn <- exp(-phi * D_new); K_no <- exp(-phi * D_cross)
  P <- K_no %*% solve(K_oo)
  Cnew <- sum(rho^(2 * (seq_len(t) - 1))) * (K_nn - P %*% t(K_no))
  for (h in seq_len(max(0, t - L)))
    s <- with(dense_step(G, rho, FALSE, matrix(0, nrow(D_obs), p), K_oo, 0, s),
              list(m = a, C_bb = R_bb, C_bw = R_bw, C_ww = R_ww))
  C <- rbind(cbind(s$C_bb, s$C_bw), cbind(t(s$C_bw), s$C_ww))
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
  evolutions <- list(list(G = diag(p), rho = 1),
                     list(G = diag(p) + matrix(rnorm(p * p, sd = 0.2), p), rho = 0.9))
  cases <- expand.grid(ev = 1:2, t = c(1L, L, L + 2L))  # first, last, two past the last time
  for (k in seq_len(nrow(cases))) {
    t <- cases$t[k]; G <- evolutions[[cases$ev[k]]]$G; rho <- evolutions[[cases$ev[k]]]$rho
    out <- spatial_interpolation_v2(G, rho, kf$X_new, kf$D_obs, kf$D_new, kf$D_cross, grid,
                                    fo, matrix(1, 1, L), t, S, 2L)
    s <- states[[min(L, t)]][[1]]
    ref <- dense_kriging(kf$X_new, kf$D_obs, kf$D_new, kf$D_cross, 0.7, 1.5, s, t, L, G, rho)
    ESigma <- s$Psi / (s$nu - q - 1)
    draws <- simplify2array(out)  # 2 n_new x q x S
    for (r in seq_len(2 * n_new)) {
      Yr <- t(draws[r, , ])
      info <- paste("rho =", rho, "t =", t, "row", r)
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

test_that("spatial_interpolation_v2 reads G only past the filter output, repeats for a seed and thread count", {
  set.seed(33)
  n_obs <- 4; n_new <- 3; p <- 2; q <- 2
  kf <- kriging_fixture(n_obs, n_new, p)
  grid <- cbind(c(0.5, 0.8, 0.9), c(1, 2, 4))
  fo <- filter_output_of(replicate(2, replicate(3, state_fixture(n_obs, p, q, 7),
                                                simplify = FALSE), simplify = FALSE))
  W <- matrix(c(0.2, 0.3, 0.5), 3)
  run <- function(G = diag(p), rho = 1, threads = 1L, n_draws = 9L, t = 2L) {
    set.seed(8); seed_rng_v2(0.9, 0.3)
    spatial_interpolation_v2(G, rho, kf$X_new, kf$D_obs, kf$D_new, kf$D_cross, grid, fo, W, t,
                             n_draws, threads)
  }
  r <- run()
  expect_length(r, 9)
  expect_null(names(r))
  expect_equal(dim(r[[1]]), c(2 * n_new, q))
  G_other <- matrix(rnorm(p * p), p)  # drawn here: run() reseeds R's stream
  # Within the filter output G serves for p only; rho enters from t = 2 on
  # (s(rho, 1) = 1), G past the output.
  expect_identical(run(G = G_other), r)
  expect_identical(run(G = matrix(1, p, 5)), r)
  expect_identical(run(rho = 0.3, t = 1L), run(t = 1L))
  expect_false(isTRUE(all.equal(run(rho = 0.7), r)))
  expect_false(isTRUE(all.equal(run(G = G_other, t = 3L), run(t = 3L))))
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
    list(list(rho = NA_real_), "'rho'"), list(list(rho = 10, t = 400L), "'rho'"),
    list(list(G = matrix(1, p, 2), t = 2L), "'G'"), list(list(G = diag(NA, p), t = 2L), "'G'"),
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

# The generative model densely, for one location set split into observed and
# new sites: b_0 ~ N(m0, C0), w_0 = 0, b_t = G b_{t-1} + N(0, I_p),
# w_t = rho w_{t-1} + N(0, K) over all sites, y_t = X_t b_t + w_t + N(0, ratio I)
# at the observed sites (column covariance 1: row moments only). Returns the
# conditional mean and row covariance of (y_new, w_new) at time t given the
# data y_1..y_min(t, L).
dense_generative_kriging <- function(Y, X, X_new, D_all, o, w, G, rho, alpha, phi, m0, C0, t,
                                     nu = 0.5) {
  p <- nrow(G); n_all <- nrow(D_all); n_obs <- length(o); n_new <- length(w)
  L <- dim(Y)[3]; tf <- min(t, L); ratio <- (1 - alpha) / alpha; K <- matern_ref(D_all, phi, nu)
  # innovations: b_0, then (omega_j, eta_j) for j = 1..t, eps_j for j = 1..tf, eps_new
  om <- function(j) p + (j - 1) * (p + n_all) + seq_len(p)
  et <- function(j) p + (j - 1) * (p + n_all) + p + seq_len(n_all)
  ep <- function(j) p + t * (p + n_all) + (j - 1) * n_obs + seq_len(n_obs)
  en <- p + t * (p + n_all) + tf * n_obs + seq_len(n_new)
  dim_u <- max(en)
  V <- matrix(0, dim_u, dim_u); V[1:p, 1:p] <- C0
  for (j in seq_len(t)) { V[om(j), om(j)] <- diag(p); V[et(j), et(j)] <- K }
  for (j in seq_len(tf)) V[ep(j), ep(j)] <- ratio * diag(n_obs)
  V[en, en] <- ratio * diag(n_new)
  mu <- matrix(0, dim_u, ncol(m0)); mu[1:p, ] <- m0
  b_map <- function(j) {
    B <- cbind(diag(p), matrix(0, p, dim_u - p))
    for (i in seq_len(j)) { B <- G %*% B; B[, om(i)] <- B[, om(i)] + diag(p) }
    B
  }
  w_map <- function(j) {
    A <- matrix(0, n_all, dim_u)
    for (i in seq_len(j)) { A <- rho * A; A[, et(i)] <- A[, et(i)] + diag(n_all) }
    A
  }
  Ymap <- do.call(rbind, lapply(seq_len(tf), function(j) {
    A <- X[, , j] %*% b_map(j) + w_map(j)[o, ]; A[, ep(j)] <- A[, ep(j)] + diag(n_obs); A
  }))
  y <- do.call(rbind, lapply(seq_len(tf), function(j) matrix(Y[, , j], dim(Y)[1])))
  A_w <- w_map(t)[w, , drop = FALSE]
  A_y <- X_new %*% b_map(t) + A_w; A_y[, en] <- A_y[, en] + diag(n_new)
  A <- rbind(A_y, A_w)
  gain <- A %*% V %*% t(Ymap) %*% solve(Ymap %*% V %*% t(Ymap))
  list(mean = A %*% mu + gain %*% (y - Ymap %*% mu), S = A %*% V %*% t(A) - gain %*% Ymap %*% V %*% t(A))
}

test_that("spatial_interpolation_v2 draws follow the generative model's conditional for rho < 1, G != I", {
  set.seed(35); seed_rng_v2(0.45, 0.05)
  S <- 4000; n_obs <- 4; n_new <- 2; p <- 2; q <- 2; L <- 4
  pts <- matrix(runif(2 * (n_obs + n_new)), ncol = 2); D_all <- as.matrix(dist(pts))
  o <- seq_len(n_obs); w <- n_obs + seq_len(n_new)
  G <- matrix(c(0.8, -0.1, 0.2, 0.9), p); rho <- 0.9; alpha <- 0.7; phi <- 2
  X <- array(c(rep(1, n_obs * L), rnorm(n_obs * L)), c(n_obs, L, p))
  X <- aperm(X, c(1, 3, 2))  # n_obs x p x L: an intercept and a covariate
  X_new <- cbind(1, rnorm(n_new))
  Y <- array(rnorm(n_obs * q * L, 1), c(n_obs, q, L))
  m0 <- matrix(rnorm(p * q), p); C0 <- diag(c(1, 0.5))
  # w_0 = 0 at every site: the prior's spatial block has no variance.
  prior <- list(m = rbind(m0, matrix(0, n_obs, q)), C_bb = C0, C_bw = matrix(0, p, n_obs),
                C_ww = matrix(0, n_obs, n_obs), Psi = diag(q), nu = q + 4)
  fo <- spFF3_v2(Y, X, D_all[o, o], matrix(c(alpha, phi), 1), prior, G, rho, 1L)
  for (t in c(2L, L, L + 3L)) {  # within, at the end of and past the filtered period
    draws <- simplify2array(spatial_interpolation_v2(
      G, rho, X_new, D_all[o, o], D_all[w, w], D_all[w, o], matrix(c(alpha, phi), 1), fo,
      matrix(1, 1, L), t, S, 2L))
    ref <- dense_generative_kriging(Y, X, X_new, D_all, o, w, G, rho, alpha, phi, m0, C0, t)
    s <- fo[[min(t, L)]]$filtered_results[[1]]
    ESigma <- s$Psi / (s$nu - q - 1)
    for (r in seq_len(2 * n_new)) {
      Yr <- t(draws[r, , ])
      info <- paste("t =", t, "row", r)
      expect_mean_near(colMeans(Yr), ref$mean[r, ], sqrt(ref$S[r, r] * diag(ESigma)), S, info = info)
      expect_cov_near(Yr, ref$S[r, r] * ESigma, info = info)
    }
  }
})

test_that("kriging a smooth (nu = 2.5) model follows the generative model's conditional", {
  # The smooth kernel enters the filter, the kriging weights, the new sites'
  # kernel and the carried state past the filter output: every one of them
  # must be the Matern kernel for the draws to match the dense conditional.
  set.seed(36); seed_rng_v2(0.25, 0.75)
  S <- 4000; n_obs <- 5; n_new <- 2; p <- 2; q <- 2; L <- 3
  pts <- matrix(runif(2 * (n_obs + n_new)), ncol = 2); D_all <- as.matrix(dist(pts))
  o <- seq_len(n_obs); w <- n_obs + seq_len(n_new)
  G <- matrix(c(0.9, 0.1, -0.1, 0.95), p); rho <- 0.8; alpha <- 0.6; phi <- 5; nu <- 2.5
  X <- aperm(array(c(rep(1, n_obs * L), rnorm(n_obs * L)), c(n_obs, L, p)), c(1, 3, 2))
  X_new <- cbind(1, rnorm(n_new))
  Y <- array(rnorm(n_obs * q * L, 1), c(n_obs, q, L))
  m0 <- matrix(rnorm(p * q), p); C0 <- diag(c(1, 0.5))
  prior <- list(m = rbind(m0, matrix(0, n_obs, q)), C_bb = C0, C_bw = matrix(0, p, n_obs),
                C_ww = matrix(0, n_obs, n_obs), Psi = diag(q), nu = q + 4)
  grid <- cbind(alpha = alpha, phi = phi, rho = rho, nu = nu)
  fo <- spFF3_v2(Y, X, D_all[o, o], grid, prior, G, rho, 1L)
  for (t in c(L, L + 2L)) {
    draws <- simplify2array(spatial_interpolation_v2(
      G, rho, X_new, D_all[o, o], D_all[w, w], D_all[w, o], grid, fo, matrix(1, 1, L), t, S, 2L))
    ref <- dense_generative_kriging(Y, X, X_new, D_all, o, w, G, rho, alpha, phi, m0, C0, t,
                                    nu = nu)
    s <- fo[[min(t, L)]]$filtered_results[[1]]
    ESigma <- s$Psi / (s$nu - q - 1)
    for (r in seq_len(2 * n_new)) {
      Yr <- t(draws[r, , ])
      info <- paste("t =", t, "row", r)
      expect_mean_near(colMeans(Yr), ref$mean[r, ], sqrt(ref$S[r, r] * diag(ESigma)), S, info = info)
      expect_cov_near(Yr, ref$S[r, r] * ESigma, info = info)
    }
  }
})

test_that("kriging with rho = 1, G = I within the filtered period and one-hot forecasts are unchanged", {
  # Draws stored from the earlier library (kriging scaled by t, one model per
  # forecast step); see fixtures/make-parent-predict.R. On the machine that
  # wrote them they repeat bit for bit.
  fx <- dget(test_path("fixtures", "parent-predict.txt"))
  kr <- fx$kriging
  for (t in seq_along(kr$args$filter_output)) for (threads in 1:2) {
    set.seed(100 + t); seed_rng_v2(0.25 * t, 0.5)
    a <- kr$args; a$t <- t; a$n_draws <- 6L; a$n_threads <- threads
    expect_equal(do.call(spatial_interpolation_v2, a),
                 kr$out[[sprintf("t%d_threads%d", t, threads)]], tolerance = 1e-13,
                 info = paste("t", t, "threads", threads))
  }
  # The forecast's weight columns are one-hot; step 0 (equal weights) is a
  # mixture now, and with equal nu the later steps see the same random numbers.
  fc <- fx$forecast
  for (threads in 1:2) {
    set.seed(7); seed_rng_v2(0.75, 0.125)
    a <- fc$args; a$n_threads <- threads
    out <- do.call(temporal_forecast_v2, a)
    ref <- fc$out[[sprintf("threads%d", threads)]]
    expect_equal(length(out), length(ref))
    expect_equal(out[-1], ref[-1], tolerance = 1e-13, info = paste("threads", threads))
  }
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

# Draws made before the call (the factored store composes its own): each
# draw's state is a point, its Sigma given, so its forecast is the dense
# step from a state without covariance and its kriging the dense kriging of
# that state, both under its own Sigma. Two draws with distinct states,
# Sigmas and models, interleaved: a draw read with another's column, Sigma
# or model would show.
given_draws_fixture <- function(N) {
  n <- 3; p <- 2; q <- 2
  kf <- kriging_fixture(n, 2, p)
  list(n = n, p = p, q = q, N = N, kf = kf, D = kf$D_obs,
       G = diag(p) + matrix(rnorm(p * p, sd = 0.2), p),
       grid = cbind(alpha = c(0.6, 0.8), phi = c(2, 0.7), rho = c(0.9, 1), nu = 0.5, beta = 1),
       theta = list(matrix(rnorm((p + n) * q), p + n), matrix(rnorm((p + n) * q, 3), p + n)),
       Sigma = list(matrix(c(1, 0.5, 0.5, 2), 2), matrix(c(0.3, -0.1, -0.1, 0.5), 2)),
       model = c(2L, 1L), who = rep(1:2, N))
}

test_that("forecasts and kriging of given draws follow each draw's state, Sigma and model", {
  set.seed(41); seed_rng_v2(0.2, 0.9)
  fx <- given_draws_fixture(3000)
  n <- fx$n; p <- fx$p; H <- 3
  th <- simplify2array(fx$theta[fx$who]); Sg <- simplify2array(fx$Sigma[fx$who])
  models <- fx$model[fx$who]
  X_cube <- array(rnorm(n * p * H), c(n, p, H))
  fc <- tessera:::.forecast_given_draws(fx$G, fx$D, fx$grid, X_cube, th, Sg, models, 2L)
  expect_length(fc, H)
  point <- function(m) list(m = m, C_bb = matrix(0, p, p), C_bw = matrix(0, p, n),
                            C_ww = matrix(0, n, n))
  for (j in 1:2) {
    g <- fx$grid[fx$model[j], ]
    Sig <- fx$Sigma[[j]]
    s <- point(fx$theta[[j]])
    for (h in seq_len(H)) {
      ref <- dense_step(fx$G, g[["rho"]], FALSE, X_cube[, , h], exp(-g[["phi"]] * fx$D),
                        (1 - g[["alpha"]]) / g[["alpha"]], s)
      s <- list(m = ref$a, C_bb = ref$R_bb, C_bw = ref$R_bw, C_ww = ref$R_ww)
      Y <- fc[[h]][, , fx$who == j]
      for (i in seq_len(n)) {
        info <- paste("forecast, draw", j, "step", h, "row", i)
        Yi <- t(Y[i, , ])
        expect_mean_near(colMeans(Yi), ref$f[i, ], sqrt(ref$Q[i, i] * diag(Sig)), fx$N,
                         info = info)
        expect_cov_near(Yi, ref$Q[i, i] * Sig, info = info)
      }
      # Across rows too: the row factor is the whole Q, not its diagonal.
      expect_cov_near(cbind(Y[1, 1, ], Y[2, 1, ]), ref$Q[1:2, 1:2] * Sig[1, 1],
                      info = paste("forecast, draw", j, "step", h, "rows 1, 2"))
    }
  }
  kf <- fx$kf
  for (t in c(2L, 4L)) {  # at the draws' step, and two steps past it
    kr <- simplify2array(tessera:::.krige_given_draws(fx$G, kf$X_new, fx$D, kf$D_new, kf$D_cross,
                                                      fx$grid, th, Sg, models, t, 2L, 2L))
    for (j in 1:2) {
      g <- fx$grid[fx$model[j], ]
      ref <- dense_kriging(kf$X_new, fx$D, kf$D_new, kf$D_cross, g[["alpha"]], g[["phi"]],
                           point(fx$theta[[j]]), t, 2L, fx$G, g[["rho"]])
      for (r in seq_len(nrow(ref$mean))) {
        info <- paste("kriging, t", t, "draw", j, "row", r)
        Yr <- t(kr[r, , fx$who == j])
        expect_mean_near(colMeans(Yr), ref$mean[r, ], sqrt(ref$S[r, r] * diag(fx$Sigma[[j]])),
                         fx$N, info = info)
        expect_cov_near(Yr, ref$S[r, r] * fx$Sigma[[j]], info = info)
      }
    }
  }
})

test_that("forecasts and kriging of given draws refuse bad draws, naming the argument", {
  set.seed(42)
  fx <- given_draws_fixture(1)
  kf <- fx$kf
  th <- simplify2array(fx$theta); Sg <- simplify2array(fx$Sigma)
  fc <- list(G = fx$G, D = fx$D, grid = fx$grid, X_cube = array(1, c(fx$n, fx$p, 2)),
             theta = th, Sigma = Sg, models = fx$model, n_threads = 1L)
  kr <- list(G = fx$G, X_new = kf$X_new, D_obs = fx$D, D_new = kf$D_new, D_cross = kf$D_cross,
             grid = fx$grid, theta = th, Sigma = Sg, models = fx$model, t = 3L, from = 2L,
             n_threads = 1L)
  expect_length(do.call(tessera:::.forecast_given_draws, fc), 2)
  expect_length(do.call(tessera:::.krige_given_draws, kr), 2)
  nan <- th; nan[1, 1, 2] <- NaN
  flat <- Sg; flat[, , 2] <- matrix(1, 2, 2)
  shared <- list(
    list(list(theta = th[-1, , , drop = FALSE]), "'theta' must be \\(p \\+ n\\) x q x S"),
    list(list(theta = nan), "'theta'"),
    list(list(Sigma = Sg[, , 1, drop = FALSE]), "'Sigma' must be q x q x S"),
    list(list(Sigma = flat), "'Sigma\\[, , 2\\]'"),
    list(list(models = 1L), "'models' must give one grid row per draw"),
    list(list(models = c(1L, 3L)), "'models'"),
    list(list(models = c(1L, NA)), "'models'"),
    list(list(grid = fx$grid[0, , drop = FALSE]), "'grid'"),
    list(list(grid = replace(fx$grid, 1, 0)), "'grid'"),
    list(list(G = diag(3)), "'theta'"),
    list(list(n_threads = -1L), "n_threads"))
  for (b in shared) {
    expect_error(do.call(tessera:::.forecast_given_draws, modifyList(fc, b[[1]])), b[[2]],
                 info = paste("forecast", b[[2]]))
    at <- b[[1]]
    if (!is.null(at$G)) at$X_new <- matrix(1, nrow(kf$X_new), 3)
    expect_error(do.call(tessera:::.krige_given_draws, modifyList(kr, at)), b[[2]],
                 info = paste("kriging", b[[2]]))
  }
  expect_error(do.call(tessera:::.forecast_given_draws,
                       modifyList(fc, list(X_cube = array(1, c(fx$n, fx$p, 0))))), "'X_cube'")
  expect_error(do.call(tessera:::.forecast_given_draws,
                       modifyList(fc, list(X_cube = array(NA_real_, c(fx$n, fx$p, 1))))),
               "'X_cube'")
  for (b in list(list(list(from = 0L), "'from'"), list(list(from = 4L), "'from'"),
                 list(list(t = 0L, from = 0L), "'from'"),
                 list(list(X_new = kf$X_new[, 1, drop = FALSE]), "'X_new'"),
                 list(list(D_cross = t(kf$D_cross)), "'D_cross'")))
    expect_error(do.call(tessera:::.krige_given_draws, modifyList(kr, b[[1]])), b[[2]],
                 info = paste("kriging", b[[2]]))
})

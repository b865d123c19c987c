# Forward filter: spFF3_v2 and unified_parallel_function_v2 against a dense
# textbook Kalman filter of the full (p + n) x (p + n) state.

# Dense reference, one model: state theta = [beta; w], F = [X, I_n],
# evolution blockdiag(G, rho I_n) with row covariance blockdiag(I_p, K),
# observation row covariance ratio * I_n. `factor` maps the forecast
# covariance Q to the L with L L' used in place of Q (the plain Cholesky
# unless a test forces the fallback). With `array_form` the moments come from
# the square-root (array) update instead: one QR of
#   [sqrt(r) I, F S; 0, S],  S S' = R,
# whose lower-triangular post-array holds Q^(1/2), the gain and C'^(1/2).
# Only orthogonal transformations, so no difference of nearly equal
# covariances is formed: the reference where the textbook form cancels
# (noise far above or far below the state variances, a near-singular K).
ref_filter <- function(Y, X, D, alpha, phi, prior, G, rho,
                       factor = function(Q) t(chol(Q)), array_form = FALSE, nu = 0.5) {
  n <- dim(Y)[1]; q <- dim(Y)[2]; p <- nrow(G); e <- p + n
  K <- matern_ref(D, phi, nu); ratio <- (1 - alpha) / alpha
  Gf <- rbind(cbind(G, matrix(0, p, n)), cbind(matrix(0, n, p), rho * diag(n)))
  Wf <- rbind(cbind(diag(p), matrix(0, p, n)), cbind(matrix(0, n, p), K))
  Fm <- cbind(X[, , 1], diag(n))
  m <- prior$m[seq_len(e), , drop = FALSE]
  C <- rbind(cbind(prior$C_bb, prior$C_bw), cbind(t(prior$C_bw), prior$C_ww))
  Psi <- prior$Psi; nu <- prior$nu; out_Psi <- Psi
  out <- vector("list", dim(Y)[3])
  for (t in seq_along(out)) {
    Fm <- cbind(X[, , t], diag(n))
    a <- Gf %*% m
    R <- Gf %*% C %*% t(Gf) + Wf
    f <- Fm %*% a
    Q <- Fm %*% R %*% t(Fm) + ratio * diag(n)
    L <- factor(Q)
    Qinv <- chol2inv(t(L))  # (L L')^-1
    err <- Y[, , t] - f
    A <- R %*% t(Fm) %*% Qinv
    m <- a + A %*% err
    C <- R - A %*% (L %*% t(L)) %*% t(A)
    nu <- nu + n / 2
    Psi <- Psi + 0.5 * t(err) %*% Qinv %*% err
    if (array_form) {
      S <- t(chol((R + t(R)) / 2))
      pre <- rbind(cbind(sqrt(ratio) * diag(n), Fm %*% S), cbind(matrix(0, e, n), S))
      post <- t(qr.R(qr(t(pre))))
      z <- forwardsolve(post[1:n, 1:n], err)
      m <- a + post[n + 1:e, 1:n] %*% z
      C <- tcrossprod(post[n + 1:e, n + 1:e])
      Psi <- out_Psi + 0.5 * crossprod(z)
    }
    out_Psi <- Psi
    # Location j under the matrix-t: a multivariate t with df nu and scale
    # Q_jj Psi / nu.
    dens <- vapply(seq_len(n), function(j) {
      if (Q[j, j] <= 0) return(-1e15)
      V <- Q[j, j] * Psi / nu
      d <- err[j, ]
      lgamma((nu + q) / 2) - lgamma(nu / 2) - q / 2 * log(nu * pi) -
        0.5 * as.numeric(determinant(V)$modulus) -
        (nu + q) / 2 * log1p(drop(d %*% solve(V, d)) / nu)
    }, numeric(1))
    b <- seq_len(p); w <- p + seq_len(n)
    out[[t]] <- list(m = m, C_bb = C[b, b, drop = FALSE], C_bw = C[b, w, drop = FALSE],
                     C_ww = C[w, w], nu = nu, Psi = Psi,
                     density = dens)
  }
  out
}

# A small data set; `sd_w` sets the prior spread of the spatial block.
make_fixture <- function(n = 6, q = 2, p = 2, T = 3, M = 3, seed = 1) {
  set.seed(seed)
  coords <- matrix(runif(2 * n), n)
  D <- unname(as.matrix(dist(coords)))
  X <- array(rnorm(n * p * T), c(n, p, T))
  Y <- array(rnorm(n * q * T), c(n, q, T))
  grid <- cbind(alpha = seq(0.3, 0.9, length.out = M), phi = seq(1, 4, length.out = M))
  B <- matrix(rnorm((p + n)^2), p + n)
  C0 <- crossprod(B) / (p + n) + diag(p + n)
  prior <- list(m = matrix(rnorm((p + n) * q), p + n), C_bb = C0[1:p, 1:p, drop = FALSE],
                C_bw = C0[1:p, p + 1:n, drop = FALSE], C_ww = C0[p + 1:n, p + 1:n],
                Psi = diag(q) + 0.2, nu = 3)
  G <- diag(p) + matrix(c(0.1, -0.05, 0.02, -0.1), 2, 2)[seq_len(p), seq_len(p)]
  list(Y = Y, X = X, D = D, grid = grid, prior = prior, G = G, rho = 0.9)
}

expect_matches_ref <- function(res, fx, G, rho, tol, label, factor = function(Q) t(chol(Q)),
                               array_form = FALSE) {
  M <- nrow(fx$grid)
  for (i in seq_len(M)) {
    ref <- ref_filter(fx$Y, fx$X, fx$D, fx$grid[i, 1], fx$grid[i, 2], fx$prior, G, rho, factor,
                      array_form, nu = if (ncol(fx$grid) >= 4) fx$grid[i, 4] else 0.5)
    for (t in seq_along(ref)) {
      got <- res[[t]]$filtered_results[[i]]
      info <- sprintf("%s, model %d, step %d", label, i, t)
      expect_named(got, c("m", "C_bb", "C_bw", "C_ww", "nu", "Psi"))
      for (k in c("m", "C_bb", "C_bw", "C_ww", "Psi"))
        expect_equal(got[[k]], ref[[t]][[k]], tolerance = tol, info = paste(info, k))
      expect_identical(got$nu, ref[[t]]$nu)
      expect_equal(res[[t]]$density_evaluations[, i], ref[[t]]$density, tolerance = tol,
                   info = paste(info, "density"))
    }
  }
}

test_that("spFF3_v2 matches the dense Kalman filter, general and identity evolution", {
  fx <- make_fixture()
  # Relative tolerance: a handful of solves of well-conditioned 8 x 8 systems.
  cases <- list(general = list(G = fx$G, rho = fx$rho), identity = list(G = diag(2), rho = 1))
  for (label in names(cases)) {
    G <- cases[[label]]$G; rho <- cases[[label]]$rho
    res <- spFF3_v2(fx$Y, fx$X, fx$D, fx$grid, fx$prior, G, rho, 1L)
    expect_length(res, 3)
    expect_named(res[[1]], c("filtered_results", "density_evaluations"))
    expect_null(names(res[[1]]$filtered_results))
    expect_equal(dim(res[[1]]$density_evaluations), c(6, 3))
    expect_matches_ref(res, fx, G, rho, 1e-10, label)
  }
})

test_that("each Matern smoothness matches the dense filter with its kernel", {
  fx <- make_fixture(M = 3)
  # Smooth kernels over close sites are worse conditioned than the
  # exponential; the data stay at a handful of 8 x 8 solves, so 1e-10
  # relative still holds. Equal phi with different nu must not share a kernel.
  fx$grid <- cbind(fx$grid[c(1, 1, 2, 3), ], rho = fx$rho, nu = c(0.5, 1.5, 2.5, 1.5))
  fx$grid[, "phi"] <- c(2, 2, 3, 4.5)
  for (label in c("general", "identity")) {
    G <- if (label == "general") fx$G else diag(2)
    rho <- if (label == "general") fx$rho else 1
    fx$grid[, "rho"] <- rho
    res <- spFF3_v2(fx$Y, fx$X, fx$D, fx$grid, fx$prior, G, rho, 2L)
    expect_matches_ref(res, fx, G, rho, 1e-10, paste("Matern", label))
  }
})

test_that("q = 1, extra X slices and extra rows of m are ignored", {
  fx <- make_fixture(n = 4, q = 1, p = 1, T = 2, M = 3, seed = 3)
  fx$G <- matrix(0.8)
  X_long <- array(c(fx$X, rnorm(4)), c(4, 1, 3))
  prior_long <- fx$prior
  prior_long$m <- rbind(fx$prior$m, 99)
  res <- spFF3_v2(fx$Y, X_long, fx$D, fx$grid, prior_long, fx$G, 0.7, 1L)
  expect_matches_ref(res, fx, fx$G, 0.7, 1e-10, "q = 1")
  expect_equal(dim(res[[2]]$filtered_results[[1]]$m), c(5, 1))
})

test_that("a forecast covariance that is not positive definite is absorbed by the fallback factor", {
  fx <- make_fixture(n = 4, q = 2, p = 1, T = 1, M = 3, seed = 5)
  fx$G <- matrix(1); fx$grid[, 1] <- 1  # no noise: Q is R's w block plus rank one
  fx$prior$C_bw[] <- 0
  fx$prior$C_ww <- diag(c(2, -30, 1, 1.5))  # location 2 gets a negative forecast variance
  res <- spFF3_v2(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, 1, 2L)
  # Both jitters are far too small here, so the diagonal fallback is what
  # robust_chol returns.
  diag_factor <- function(Q) diag(sqrt(pmax(abs(diag(Q)), 1e-10)))
  dens <- res[[1]]$density_evaluations
  expect_true(all(dens[2, ] == -1e15))
  expect_true(all(is.finite(dens[-2, ])))
  # Moments follow the dense formulas with Q replaced by the factor's L L'.
  for (i in seq_len(3)) {
    ref <- ref_filter(fx$Y, fx$X, fx$D, 1, fx$grid[i, 2], fx$prior, fx$G, 1, diag_factor)[[1]]
    got <- res[[1]]$filtered_results[[i]]
    for (k in c("m", "C_bb", "C_bw", "C_ww", "Psi"))
      expect_equal(got[[k]], ref[[k]], tolerance = 1e-10, info = paste("model", i, k))
    expect_equal(dens[, i], ref$density, tolerance = 1e-10)
  }
})

test_that("the filter keeps its accuracy where the update cancels", {
  # Noise ratios from 1e8 (alpha near 0: the filtered variances are a tiny
  # difference of the prior ones and r) to 1e-9 (alpha near 1: Q is nearly
  # the prior, the gain nearly the identity), and a smooth kernel over close
  # sites (small phi: K's condition number up to 2e6 at n = 20). Against the
  # array-form reference; the cheap form alone is off by ~1e-8 at r = 1e8.
  # Where K is ill-conditioned the problem itself moves by about
  # eps * kappa(K) (the factor-and-solve form and the array form differ by
  # that much), so the tolerance grows with it.
  close <- function(fx) {
    set.seed(4)
    fx$D <- unname(as.matrix(dist(matrix(runif(2 * nrow(fx$D)) * 0.01, ncol = 2))))
    fx
  }
  fx <- make_fixture(n = 20, T = 3, M = 3)
  cases <- list(
    "alpha near 0" = list(fx = fx, grid = cbind(c(1e-8, 1e-6, 1e-3), 2)),
    "alpha near 1" = list(fx = fx, grid = cbind(c(1 - 1e-9, 1 - 1e-6, 0.999), 2)),
    "small phi, close sites" = list(fx = close(fx),
                                    grid = cbind(c(0.5, 0.9, 0.1), c(0.5, 0.05, 0.005))),
    "close sites, extreme alpha" = list(fx = close(fx), grid = cbind(c(1e-8, 1 - 1e-9, 0.5), 0.005)),
    # Past 64 locations the SPD inverse is computed by blocks.
    "n = 70" = list(fx = make_fixture(n = 70, T = 2, M = 2), grid = cbind(c(0.3, 0.8), c(1, 4))))
  for (label in names(cases)) {
    f <- cases[[label]]$fx
    f$grid <- cases[[label]]$grid
    kappa_K <- max(vapply(f$grid[, 2], function(phi) kappa(exp(-phi * f$D), exact = TRUE), 0))
    tol <- max(1e-10, 10 * .Machine$double.eps * kappa_K)
    for (threads in 1:2) {
      res <- spFF3_v2(f$Y, f$X, f$D, f$grid, f$prior, f$G, f$rho, threads)
      expect_matches_ref(res, f, f$G, f$rho, tol, paste(label, threads), array_form = TRUE)
    }
  }
})

test_that("chaining unified_parallel_function_v2 reproduces spFF3_v2; threads do not change numbers", {
  fx <- make_fixture(n = 7, q = 3, p = 2, T = 3, M = 4, seed = 2)
  for (ev in list(list(G = fx$G, rho = fx$rho), list(G = diag(2), rho = 1))) {
    full1 <- spFF3_v2(fx$Y, fx$X, fx$D, fx$grid, fx$prior, ev$G, ev$rho, 1L)
    full2 <- spFF3_v2(fx$Y, fx$X, fx$D, fx$grid, fx$prior, ev$G, ev$rho, 2L)
    expect_identical(full1, full2)
    priors <- rep(list(fx$prior), 4)
    ident <- ev$rho == 1 && isTRUE(all.equal(ev$G, diag(2), tolerance = 0))
    for (t in 1:3) {
      step <- unified_parallel_function_v2(fx$Y[, , t], fx$X[, , t], ev$G, ev$rho, ident, fx$D,
                                           fx$grid, priors, 4L, 123L, 7L, 2L)
      expect_identical(step, full1[[t]])
      priors <- step$filtered_results
    }
  }
})

test_that("empty cases: T = 0, M = 0, n below the rows of Y_t", {
  fx <- make_fixture()
  expect_identical(spFF3_v2(fx$Y[, , 0, drop = FALSE], fx$X, fx$D, fx$grid, fx$prior, fx$G, 1, 1L),
                   list())
  # With no model the prior is not read at all.
  res <- spFF3_v2(fx$Y, fx$X, fx$D, fx$grid[0, , drop = FALSE], list(), fx$G, 1, 1L)
  expect_length(res, 3)
  expect_identical(res[[2]]$filtered_results, list())
  expect_equal(dim(res[[2]]$density_evaluations), c(6, 0))
  step <- unified_parallel_function_v2(fx$Y[, , 1], fx$X[, , 1], fx$G, 1, FALSE, fx$D, fx$grid,
                                       list(), 0L, 0L, 6L, 1L)
  expect_identical(step$filtered_results, list())
  expect_equal(dim(step$density_evaluations), c(6, 0))
  # Only the first n locations are scored; the moments are unaffected.
  full <- unified_parallel_function_v2(fx$Y[, , 1], fx$X[, , 1], fx$G, 1, FALSE, fx$D, fx$grid,
                                       rep(list(fx$prior), 3), 3L, 0L, 6L, 1L)
  part <- unified_parallel_function_v2(fx$Y[, , 1], fx$X[, , 1], fx$G, 1, FALSE, fx$D, fx$grid,
                                       rep(list(fx$prior), 3), 3L, 0L, 4L, 1L)
  expect_identical(part$density_evaluations, full$density_evaluations[1:4, , drop = FALSE])
  expect_identical(part$filtered_results, full$filtered_results)
})

test_that("bad input is refused before filtering, naming the argument", {
  fx <- make_fixture(T = 2)
  good <- list(Y_cube = fx$Y, X_cube = fx$X, D = fx$D, grid = fx$grid, prior = fx$prior,
               G = fx$G, rho = 0.9, n_threads = 1L)
  with_na <- function(x) { x[2] <- NA; x }
  bad <- list(
    list(list(grid = fx$grid[, 1, drop = FALSE]), "'grid' must have at least 2 columns"),
    list(list(grid = cbind(c(0.5, 0, 0.2), 1)), "alpha = 0"),
    list(list(grid = with_na(fx$grid)), "'grid' row 2 must hold finite"),
    list(list(D = fx$D[, -1]), "'D' must be square"),
    list(list(D = fx$D[-1, -1]), "'Y_cube\\[, , 1\\]' must be 5 x 2"),
    list(list(D = with_na(fx$D)), "'D' must hold finite"),
    list(list(Y_cube = replace(fx$Y, 2, Inf)), "'Y_cube\\[, , 1\\]' must hold finite values or NA"),
    list(list(X_cube = fx$X[, -1, , drop = FALSE]), "'X_cube\\[, , 1\\]' must be 6 x 2"),
    list(list(X_cube = fx$X[, , 1, drop = FALSE]), "'X_cube' must have a slice for each"),
    list(list(X_cube = array(c(fx$X[, , 1], NaN, fx$X[-1, , 2]), dim(fx$X))),
         "'X_cube\\[, , 2\\]' must hold finite"),
    list(list(G = matrix(1, 2, 3)), "'G' must be square"),
    list(list(G = with_na(fx$G)), "'G' must hold finite"),
    list(list(rho = Inf), "'rho' must be finite"),
    list(list(n_threads = -1L), "'n_threads'"),
    list(list(prior = modifyList(fx$prior, list(C_bw = t(fx$prior$C_bw)))), "'prior\\$C_bw' must be 2 x 6"),
    list(list(prior = modifyList(fx$prior, list(m = fx$prior$m[-1, ]))), "'prior\\$m' must have at least"),
    list(list(prior = modifyList(fx$prior, list(Psi = diag(3)))), "'prior\\$Psi' must be 2 x 2"),
    list(list(prior = modifyList(fx$prior, list(C_ww = with_na(fx$prior$C_ww)))), "'prior\\$C_ww' must hold finite"),
    list(list(prior = modifyList(fx$prior, list(nu = NaN))), "'prior\\$nu' must be finite"),
    list(list(prior = fx$prior[-2]), "Index out of bounds: \\[index='C_bb'\\]"),
    list(list(prior = modifyList(fx$prior, list(Psi = c(1, 0, 0, 1)))),
         "'prior\\$Psi' must be a numeric matrix")
  )
  # Arguments are replaced whole (modifyList would merge the prior lists).
  with_args <- function(args, new) { args[names(new)] <- new; args }
  for (case in bad)
    expect_error(do.call(spFF3_v2, with_args(good, case[[1]])), case[[2]],
                 info = paste(names(case[[1]]), collapse = ","))

  ugood <- list(Y_t = fx$Y[, , 1], X_t = fx$X[, , 1], G = fx$G, rho = 0.9,
                identity_evolution = FALSE, D = fx$D, grid = fx$grid,
                priors = rep(list(fx$prior), 3), n_models = 3L, unused = 0L, n = 6L,
                n_threads = 1L)
  ubad <- list(
    list(list(n = 7L), "'n' \\(7\\) must not exceed the 6 rows of 'Y_t'"),
    list(list(n = -1L), "'n' must be a non-negative count"),
    list(list(n_models = -2L), "'n_models' must be a non-negative count"),
    list(list(n_models = 4L), "'grid' must have a row for each"),
    list(list(priors = rep(list(fx$prior), 2)), "'priors' must hold one prior per model"),
    list(list(priors = c(rep(list(fx$prior), 2), list(fx$prior[-1]))), "index='m'"),
    list(list(priors = c(rep(list(fx$prior), 2), list(modifyList(fx$prior, list(C_bb = diag(3)))))),
         "'priors\\[\\[3\\]\\]\\$C_bb' must be 2 x 2"),
    list(list(Y_t = fx$Y[-1, , 1]), "'Y_t' must be 6 x 2"),
    list(list(X_t = with_na(fx$X[, , 1])), "'X_t' must hold finite"),
    list(list(n_threads = -3L), "'n_threads'")
  )
  for (case in ubad)
    expect_error(do.call(unified_parallel_function_v2, with_args(ugood, case[[1]])), case[[2]],
                 info = paste(names(case[[1]]), collapse = ","))
})

test_that("a long run stops between time steps on an interrupt", {
  # R's elapsed-time limit is checked where user interrupts are; the run
  # would take several seconds.
  set.seed(4); n <- 150; T <- 1500
  D <- unname(as.matrix(dist(matrix(runif(2 * n), n))))
  Y <- array(rnorm(n * 2 * T), c(n, 2, T)); X <- array(1, c(n, 1, T))
  prior <- list(m = matrix(0, n + 1, 2), C_bb = diag(1), C_bw = matrix(0, 1, n), C_ww = diag(n),
                Psi = diag(2), nu = 3)
  # R prints the limit's own error as it turns into an interrupt; keep it
  # out of the test log.
  capture.output(type = "message", got <- tryCatch({
    setTimeLimit(elapsed = 0.2, transient = TRUE)
    spFF3_v2(Y, X, D, cbind(0.5, 2), prior, diag(1), 0.9, 1L)
    "finished"
  }, interrupt = function(e) "interrupted", error = function(e) conditionMessage(e)))
  setTimeLimit()
  expect_identical(got, "interrupted")
})

# Missing observations: the filter on data with missing rows against the
# dense Kalman filter that drops those rows (helper-missing.R), the weights
# per location on each location's observed steps, and everything downstream
# of the filter on an output with gaps.

expect_matches_gap_ref <- function(res, fx, G, rho, tol, label) {
  for (i in seq_len(nrow(fx$grid))) {
    ref <- gap_ref_filter(fx$Y, fx$X, fx$D, fx$grid[i, 1], fx$grid[i, 2], fx$prior, G, rho)
    for (t in seq_along(ref)) {
      got <- res[[t]]$filtered_results[[i]]
      info <- sprintf("%s, model %d, step %d", label, i, t)
      expect_named(got, c("m", "C_bb", "C_bw", "C_ww", "nu", "Psi"))
      for (k in c("m", "C_bb", "C_bw", "C_ww", "Psi"))
        expect_equal(got[[k]], ref[[t]][[k]], tolerance = tol, info = paste(info, k))
      expect_identical(got$nu, ref[[t]]$nu, info = paste(info, "nu"))
      d <- res[[t]]$density_evaluations[, i]
      obs <- ref[[t]]$observed
      expect_true(all(is_na_real(d[-obs])), info = paste(info, "NA densities"))
      expect_true(all(is.finite(d[obs])), info = paste(info, "observed densities"))
      expect_equal(d[obs], ref[[t]]$density[obs], tolerance = tol, info = paste(info, "density"))
    }
  }
}

test_that("with missing rows the filter equals the dense filter that drops them", {
  fx <- gap_fixture()
  # The cases the fixture holds, so that the test covers what it says.
  miss <- apply(fx$Y, c(1, 3), function(r) any(is.na(r)))
  expect_true(all(miss[, 1]) && all(miss[, 4]))        # first step and a later step missing
  expect_true(all(miss[5, ]))                          # a location missing at every step
  expect_true(sum(!is.na(fx$Y[2, , 2])) == 2 && sum(!is.na(fx$Y[6, , 5])) == 1)  # partial rows
  for (ev in list(list(label = "general", G = fx$G, rho = fx$rho),
                  list(label = "identity", G = diag(fx$p), rho = 1))) {
    res <- spFF3_v2(fx$Y, fx$X, fx$D, fx$grid, fx$prior, ev$G, ev$rho, 1L)
    expect_length(res, fx$T)
    expect_matches_gap_ref(res, fx, ev$G, ev$rho, 1e-10, ev$label)
    # nu grows by half the number of observed rows of each step.
    nu <- vapply(res, function(s) s$filtered_results[[1]]$nu, 0)
    expect_identical(nu, fx$prior$nu + cumsum(colSums(!miss)) / 2)
  }
})

test_that("a step with no observed row is a pure evolution step", {
  fx <- gap_fixture()
  res <- spFF3_v2(fx$Y[, , 1:2, drop = FALSE], fx$X, fx$D, fx$grid, fx$prior, fx$G, fx$rho, 1L)
  s1 <- res[[1]]$filtered_results[[2]]
  p <- fx$p; n <- fx$n
  K <- exp(-fx$grid[2, 2] * fx$D)
  sym <- function(A) (A + t(A)) / 2
  expect_equal(s1$m, rbind(fx$G %*% fx$prior$m[1:p, ], fx$rho * fx$prior$m[p + 1:n, ]),
               tolerance = 1e-13)
  expect_equal(s1$C_bb, sym(fx$G %*% fx$prior$C_bb %*% t(fx$G) + diag(p)), tolerance = 1e-13)
  expect_equal(s1$C_bw, fx$rho * fx$G %*% fx$prior$C_bw, tolerance = 1e-13)
  expect_equal(s1$C_ww, sym(fx$rho^2 * fx$prior$C_ww + K), tolerance = 1e-13)
  expect_identical(s1$nu, fx$prior$nu)
  expect_identical(s1$Psi, fx$prior$Psi)
  expect_true(all(is_na_real(res[[1]]$density_evaluations)))
})

test_that("a location never observed leaves the others' filter as if it did not exist", {
  # Its spatial effect enters no observation, so marginally the rest of the
  # state follows the model without that location: the sub-blocks of the
  # moments and the other locations' densities equal a run on the data with
  # the location removed (the complete-data path, where no step is empty).
  fx <- gap_fixture()
  keep <- setdiff(seq_len(fx$n), 5)
  Y <- fx$Y[, , c(2, 3, 5, 6)]; X <- fx$X[, , c(2, 3, 5, 6)]
  Y[1, , 2] <- rnorm(fx$q); Y[2, 3, 1] <- 0.3; Y[6, 1:2, 3] <- c(-0.2, 0.5)
  X[2, 1, 1] <- 0.4
  expect_true(!anyNA(Y[keep, , ]))
  full <- spFF3_v2(Y, X, fx$D, fx$grid, fx$prior, fx$G, fx$rho, 2L)
  pr <- fx$prior
  w <- fx$p + keep
  sub_prior <- list(m = pr$m[c(seq_len(fx$p), w), , drop = FALSE], C_bb = pr$C_bb,
                    C_bw = pr$C_bw[, keep, drop = FALSE], C_ww = pr$C_ww[keep, keep],
                    Psi = pr$Psi, nu = pr$nu)
  sub <- spFF3_v2(Y[keep, , ], X[keep, , ], fx$D[keep, keep], fx$grid, sub_prior, fx$G, fx$rho, 1L)
  for (t in seq_along(full)) for (i in seq_len(fx$M)) {
    a <- full[[t]]$filtered_results[[i]]; b <- sub[[t]]$filtered_results[[i]]
    info <- sprintf("step %d, model %d", t, i)
    expect_equal(a$m[c(seq_len(fx$p), w), ], b$m, tolerance = 1e-10, info = info)
    expect_equal(a$C_bb, b$C_bb, tolerance = 1e-10, info = info)
    expect_equal(a$C_bw[, keep], b$C_bw, tolerance = 1e-10, info = info)
    expect_equal(a$C_ww[keep, keep], b$C_ww, tolerance = 1e-10, info = info)
    expect_equal(a$Psi, b$Psi, tolerance = 1e-10, info = info)
    expect_identical(a$nu, b$nu, info = info)
    expect_equal(full[[t]]$density_evaluations[keep, i], sub[[t]]$density_evaluations[, i],
                 tolerance = 1e-10, info = info)
    expect_true(is_na_real(full[[t]]$density_evaluations[5, i]))
  }
})

test_that("chained one-step calls with gaps reproduce spFF3_v2; threads do not change numbers", {
  fx <- gap_fixture()
  full1 <- spFF3_v2(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, fx$rho, 1L)
  expect_identical(spFF3_v2(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, fx$rho, 2L), full1)
  priors <- rep(list(fx$prior), fx$M)
  for (t in seq_len(fx$T)) {
    step <- unified_parallel_function_v2(fx$Y[, , t], fx$X[, , t], fx$G, fx$rho, FALSE, fx$D,
                                         fx$grid, priors, fx$M, 0L, fx$n, 2L)
    expect_identical(step, full1[[t]], info = paste("step", t))
    priors <- step$filtered_results
  }
})

test_that("Inf in Y, and NA in X at an observed row, stay errors", {
  fx <- gap_fixture()
  Y <- fx$Y; Y[3, 2, 2] <- Inf
  expect_error(spFF3_v2(Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, fx$rho, 1L),
               "'Y_cube\\[, , 2\\]' must hold finite values or NA")
  Y[3, 2, 2] <- -Inf
  expect_error(unified_parallel_function_v2(Y[, , 2], fx$X[, , 2], fx$G, fx$rho, FALSE, fx$D,
                                            fx$grid, rep(list(fx$prior), 3), 3L, 0L, fx$n, 1L),
               "'Y_t' must hold finite values or NA")
  X <- fx$X; X[3, 1, 2] <- NA                     # location 3 is observed at step 2
  expect_error(spFF3_v2(fx$Y, X, fx$D, fx$grid, fx$prior, fx$G, fx$rho, 1L),
               "'X_cube\\[, , 2\\]' must hold finite values \\(NA only at rows where")
  X <- fx$X; X[5, 1, 2] <- Inf                    # a missing row, but Inf is no NA
  expect_error(spFF3_v2(fx$Y, X, fx$D, fx$grid, fx$prior, fx$G, fx$rho, 1L), "'X_cube\\[, , 2\\]'")
  D <- fx$D; D[1, 2] <- NA
  expect_error(spFF3_v2(fx$Y, fx$X, D, fx$grid, fx$prior, fx$G, fx$rho, 1L), "'D' must hold finite")
  pr <- fx$prior; pr$m[1] <- NA
  expect_error(spFF3_v2(fx$Y, fx$X, fx$D, fx$grid, pr, fx$G, fx$rho, 1L), "'prior\\$m' must hold finite")
})

test_that("weights per location use that location's observed steps alone", {
  fx <- gap_fixture()
  res <- spFF3_v2(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, fx$rho, 1L)
  L <- lapply(res, `[[`, "density_evaluations")
  for (t in c(3L, fx$T + 1L)) {
    W <- compute_Wt_cpp_v2(L, fx$n, t, 0.2, 300L, 2L)
    expect_identical(compute_Wt_cpp_v2(L, fx$n, t, 0.2, 300L, 1L), W)
    for (i in seq_len(fx$n)) {
      rows <- do.call(rbind, lapply(L[seq_len(t - 1)], function(m) m[i, ]))
      rows <- rows[stats::complete.cases(rows), , drop = FALSE]
      info <- sprintf("t = %d, location %d", t, i)
      if (nrow(rows) == 0) {
        expect_identical(W[i, ], rep(1 / fx$M, fx$M), info = info)
      } else {
        P <- exp(rows - apply(rows, 1, max))
        expect_equal(W[i, ], optimize_weights_proj_v2(P, 0.2, 300L), tolerance = 1e-12, info = info)
      }
    }
    expect_identical(W[5, ], rep(1 / fx$M, fx$M))  # never observed: the optimiser's start
  }
  # The stacked densities: NA rows are refused, with the way out in the message.
  ld <- do.call(rbind, L)
  expect_error(optimize_weights_proj_v2(exp(ld), 0.1, 10L), "'P' has a missing density \\(NA\\).*drop those rows")
  ok <- ld[stats::complete.cases(ld), ]
  expect_length(optimize_weights_proj_v2(exp(ok - apply(ok, 1, max)), 0.1, 10L), fx$M)
})

test_that("the weights refuse NA under some models only, other NaNs and +Inf", {
  set.seed(2)
  L <- lapply(1:4, function(s) matrix(rnorm(12, -2), 4, 3))
  L[[2]][3, ] <- NA
  expect_identical(dim(compute_Wt_cpp_v2(L, 4L, 4L, 0.1, 20L, 1L)), c(4L, 3L))
  bad <- L; bad[[2]][3, 2] <- 0
  expect_error(compute_Wt_cpp_v2(bad, 4L, 4L, 0.1, 20L, 1L), "'log_dens' element 2 row 3 is NA under some models")
  bad <- L; bad[[3]][1, 1] <- NaN
  expect_error(compute_Wt_cpp_v2(bad, 4L, 4L, 0.1, 20L, 1L), "'log_dens' element 3 must hold log densities")
  bad <- L; bad[[1]][2, 3] <- Inf
  expect_error(compute_Wt_cpp_v2(bad, 4L, 4L, 0.1, 20L, 1L), "'log_dens' element 1 must hold log densities")
  # An integer NA is a missing value, not a number.
  Li <- lapply(L, function(m) { m[is.na(m)] <- 0; storage.mode(m) <- "integer"; m })
  Li[[2]][3, ] <- NA_integer_
  Ld <- lapply(Li, function(m) m + 0)
  expect_identical(compute_Wt_cpp_v2(Li, 4L, 4L, 0.1, 20L, 1L), compute_Wt_cpp_v2(Ld, 4L, 4L, 0.1, 20L, 1L))
  # Negative densities stay errors in P.
  expect_error(optimize_weights_proj_v2(matrix(c(1, -1, 1, 1), 2), 0.1, 5L), "'P' must hold densities")
})

test_that("the backward pass on a filter output with gaps draws from the smoothing law", {
  # One model, so that the law of a pass is the smoother of the dense gapped
  # filter: the state of a location-step that was not observed is drawn too.
  fx <- gap_fixture(seed = 4)
  n <- 4; q <- 2; p <- 2; T <- 4
  Y <- fx$Y[1:n, 1:q, 1:T]; X <- fx$X[1:n, , 1:T]
  Y[, , 1] <- rnorm(n * q); X[, , 1] <- rnorm(n * p)   # start observed, gaps later
  Y[2, 1, 2] <- NA; Y[, , 3] <- NA; Y[4, , ] <- NA
  D <- fx$D[1:n, 1:n]
  grid <- fx$grid[2, , drop = FALSE]
  prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n), C_ww = diag(n),
                Psi = diag(q), nu = q + 4)
  ff <- spFF3_v2(Y, X, D, grid, prior, fx$G, fx$rho, 1L)
  ref <- gap_ref_filter(Y, X, D, grid[1, 1], grid[1, 2], prior, fx$G, fx$rho)
  filt <- list(lapply(ref, function(r) list(
    m = r$m, C = rbind(cbind(r$C_bb, r$C_bw), cbind(t(r$C_bw), r$C_ww)), nu = r$nu, Psi = r$Psi)))
  bw <- list(filt = filt, G = fx$G, rho = fx$rho, D = D, grid = grid)
  sm <- bw_rts(bw)
  set.seed(9); seed_rng_v2(0.4, 0.1)
  S <- 2500L
  out <- weighted_backward_sample_T_v2(fx$G, fx$rho, D, ff, S, grid, 1, 2L)
  E_Sigma <- ref[[T]]$Psi / (ref[[T]]$nu - q - 1)
  for (t in seq_len(T)) {
    expect_equal(dim(out[[t]]), c(p + n, q, S))
    mo <- bw_moments(out[[t]])
    info <- paste("t =", t)
    expect_true(all(abs(mo$mean - c(sm$mean[[t]])) < 5 * mo$mean_se), info = paste(info, "mean"))
    expect_true(all(abs(mo$cov - kronecker(E_Sigma, sm$cov[[t]])) < 5 * mo$cov_se),
                info = paste(info, "covariance"))
  }
})

test_that("forecast and kriging run on a filter output with gaps", {
  fx <- gap_fixture()
  ff <- spFF3_v2(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, fx$rho, 1L)
  # Weights for steps 1 .. T - 1: the filtered period of the forecast.
  W <- matrix(1 / fx$M, fx$M, fx$T - 1)
  Xf <- array(rnorm(fx$n * fx$p * (fx$T + 2)), c(fx$n, fx$p, fx$T + 2))
  set.seed(1); seed_rng_v2(0.2, 0.3)
  fc <- temporal_forecast_v2(fx$G, fx$rho, fx$D, fx$grid, ff, Xf, W, 2L, 50L, 2L)
  expect_length(fc, fx$T + 2)
  for (a in fc) {
    expect_equal(dim(a), c(fx$n, fx$q, 50L))
    expect_true(all(is.finite(a)))
  }
  # Kriging at two new places, at a missing step, the first step and the last.
  Dn <- matrix(c(0, 0.2, 0.2, 0), 2); Dc <- matrix(runif(2 * fx$n, 0.1, 1), 2)
  for (t in c(1L, 4L, fx$T)) {
    kr <- spatial_interpolation_v2(fx$G, fx$rho, matrix(1, 2, fx$p), fx$D, Dn, Dc, fx$grid, ff, W,
                                   t, 40L, 2L)
    expect_length(kr, 40L)
    expect_true(all(vapply(kr, function(m) all(is.finite(m)) && all(dim(m) == c(4, fx$q)), TRUE)))
  }
})

# The dense reference for partly observed rows (helper-partial.R) checked
# where exact answers exist: the conjugate filter when rows are observed whole
# or missing whole, and a Kalman smoother of the vectorised state at a fixed
# Sigma when single entries are missing.

# log p(y_obs) of the conjugate model as the sum of its one-step matrix-t
# predictives, from the filter's moments: y_t | past is matrix-t with row
# scale Q_t = F R_t F' + r I and column law IW(2 nu, 2 Psi) of the step before.
conjugate_log_evidence <- function(res, fx) {
  e <- fx$p + fx$n; q <- fx$q
  E <- bw_blockdiag(fx$G, fx$rho * diag(fx$n))
  H <- bw_blockdiag(fx$beta * diag(fx$p), exp(-fx$phi * fx$D))
  pr <- fx$prior
  m <- pr$m; C <- rbind(cbind(pr$C_bb, pr$C_bw), cbind(t(pr$C_bw), pr$C_ww))
  d <- 2 * pr$nu; S <- 2 * pr$Psi
  ld <- function(A) as.numeric(determinant(A)$modulus)
  total <- 0
  for (t in seq_len(fx$T)) {
    obs <- which(rowSums(is.na(fx$Y[, , t])) == 0)
    if (length(obs) > 0) {
      k <- length(obs)
      F <- cbind(matrix(fx$X[obs, , t], k, fx$p), diag(fx$n)[obs, , drop = FALSE])
      Q <- F %*% (E %*% C %*% t(E) + H) %*% t(F) + (1 - fx$alpha) / fx$alpha * diag(k)
      err <- matrix(fx$Y[obs, , t], k, q) - F %*% E %*% m
      total <- total + lmvgamma(q, (d + k) / 2) - lmvgamma(q, d / 2) - k * q / 2 * log(pi) -
        q / 2 * ld(Q) + d / 2 * ld(S) - (d + k) / 2 * ld(S + t(err) %*% solve(Q, err))
    }
    f <- res[[t]]$filtered_results[[1]]
    m <- f$m; C <- rbind(cbind(f$C_bb, f$C_bw), cbind(t(f$C_bw), f$C_ww))
    d <- 2 * f$nu; S <- 2 * f$Psi
  }
  total
}

test_that("with rows observed or missing whole, the reference is the conjugate filter's posterior", {
  for (cs in list(list(label = "all observed", gaps = FALSE, wide = FALSE),
                  list(label = "rows missing, exact proposal", gaps = TRUE, wide = FALSE),
                  list(label = "rows missing, wider proposal", gaps = TRUE, wide = TRUE))) {
    fx <- partial_fixture(gaps = cs$gaps)
    grid <- cbind(alpha = fx$alpha, phi = fx$phi, rho = fx$rho, nu = 0.5, beta = fx$beta)
    res <- spFF3_v2(fx$Y, fx$X, fx$D, grid, fx$prior, fx$G, fx$rho, 1L)
    fin <- res[[fx$T]]$filtered_results[[1]]
    exact <- list(df = 2 * fin$nu, S = 2 * fin$Psi)
    # A proposal with heavier tails on both sides makes the weights carry the
    # likelihood; the filter's own posterior makes them constant.
    prop <- if (cs$wide) list(df = exact$df - 4, S = 0.7 * exact$S)
    ref <- partial_ref_of(fx, proposal = prop, seed = 5)
    info <- cs$label
    if (cs$wide) {
      expect_gt(ref$ess, 1000, label = info)
    } else {
      # log p(y | Sigma) has exactly the Sigma-dependence of the IW update.
      expect_equal(ref$proposal$df, exact$df, info = info)
      expect_equal(ref$proposal$S, exact$S, tolerance = 1e-10, info = info)
      expect_equal(ref$ess, 20000, tolerance = 1e-8, info = info)
    }
    # Half units: Sigma | y ~ IW(2 nu, 2 Psi), whose mean is S / (df - q - 1).
    z <- abs(ref$Sigma_mean - exact$S / (exact$df - fx$q - 1)) / ref$Sigma_se
    expect_lt(max(z), 4, label = paste(info, "Sigma_mean, largest gap in SE"))
    # Reading nu and Psi as whole units would be far off on this fixture.
    expect_gt(max(abs(ref$Sigma_mean - fin$Psi / (fin$nu - fx$q - 1)) / ref$Sigma_se), 20,
              label = info)
    # With whole rows the state's conditional mean does not depend on Sigma.
    expect_equal(ref$theta_mean[[fx$T]], fin$m, tolerance = 1e-9, info = info)
    expect_lt(abs(ref$log_evidence - conjugate_log_evidence(res, fx)),
              4 * ref$log_evidence_se + 1e-9, label = paste(info, "log evidence"))
  }
})

test_that("with single entries missing, the dense conditioning is the vectorised Kalman smoother", {
  fx <- partial_fixture(gaps = TRUE, partial = TRUE)
  J <- partial_joint(fx$Y, fx$X, fx$D, fx$alpha, fx$phi, fx$rho, fx$beta, fx$G, fx$prior)
  e <- J$e
  for (Sigma in list(matrix(c(1.2, 0.5, 0.5, 0.8), 2), diag(c(0.3, 2)))) {
    got <- partial_given_sigma(J, Sigma)
    kal <- partial_kalman_ref(fx$Y, fx$X, fx$D, fx$alpha, fx$phi, fx$rho, fx$beta, fx$G,
                              fx$prior, Sigma)
    expect_equal(got$loglik, kal$loglik, tolerance = 1e-10)
    for (t in seq_len(fx$T))
      expect_equal(got$states[t * e + seq_len(e), ], kal$theta_mean[[t]], tolerance = 1e-9,
                   info = sprintf("step %d", t))
  }
  # Two proposals give the same posterior within their standard errors.
  a <- partial_ref_of(fx, seed = 7)
  b <- partial_ref_of(fx, seed = 8, proposal = list(df = a$proposal$df - 4, S = 0.7 * a$proposal$S))
  expect_gt(a$ess, 10000)
  gap <- function(x, y, sx, sy) max(abs(x - y) / sqrt(sx^2 + sy^2))
  expect_lt(gap(a$Sigma_mean, b$Sigma_mean, a$Sigma_se, b$Sigma_se), 4.5)
  for (t in c(1, fx$T))
    expect_lt(gap(a$theta_mean[[t]], b$theta_mean[[t]], a$theta_se[[t]], b$theta_se[[t]]), 4.5,
              label = sprintf("theta step %d", t))
  expect_lt(gap(a$log_evidence, b$log_evidence, a$log_evidence_se, b$log_evidence_se), 4.5)
})

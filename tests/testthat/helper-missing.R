# Dense reference for the filter on data with missing rows: the textbook
# Kalman filter of the full (p + n) x (p + n) state in which, at each step,
# the rows of the observation matrix F = [X, I_n] (and of Y, and of the noise
# covariance) that were not observed are dropped. A row is missing when any
# of its responses is NA. Shares nothing with the library's block algebra.
#
# Returns per step the filtered moments in the layout of the filter output,
# the observed rows and the predictive log density of every location (NA
# where the row was not observed): `density` under the column law after the
# step, as the filter output scores, `strict` under the law before it, the
# one-step predictive of y_t given the past alone. beta is the coefficients'
# step variance (W = blockdiag(beta I_p, K)).
gap_ref_filter <- function(Y, X, D, alpha, phi, prior, G, rho, beta = 1) {
  n <- dim(Y)[1]
  dense_ref_filter(Y, X, diag(n), rep((1 - alpha) / alpha, n), exp(-phi * D), prior, G, rho,
                   beta)
}

# The textbook filter of the state [B; W] (W with s rows) behind both
# references: observation matrix [X_t, H] (H n x s), noise covariance
# diag(V), evolution blockdiag(G, rho I_s), step variance blockdiag(beta I_p,
# K).
dense_ref_filter <- function(Y, X, H, V, K, prior, G, rho, beta) {
  n <- dim(Y)[1]; q <- dim(Y)[2]; p <- nrow(G); s <- ncol(H); e <- p + s
  Gf <- rbind(cbind(G, matrix(0, p, s)), cbind(matrix(0, s, p), rho * diag(s)))
  Wf <- rbind(cbind(beta * diag(p), matrix(0, p, s)), cbind(matrix(0, s, p), K))
  m <- prior$m[seq_len(e), , drop = FALSE]
  C <- rbind(cbind(prior$C_bb, prior$C_bw), cbind(t(prior$C_bw), prior$C_ww))
  Psi <- prior$Psi; nu <- prior$nu
  b <- seq_len(p); w <- p + seq_len(s)
  # A location under the matrix-t: a multivariate t with df nu and scale
  # Q_jj Psi / nu.
  mvt <- function(d, Qjj, nu, Psi) {
    S <- Qjj * Psi / nu
    lgamma((nu + q) / 2) - lgamma(nu / 2) - q / 2 * log(nu * pi) -
      0.5 * as.numeric(determinant(S)$modulus) -
      (nu + q) / 2 * log1p(drop(d %*% solve(S, d)) / nu)
  }
  out <- vector("list", dim(Y)[3])
  for (t in seq_along(out)) {
    Yt <- matrix(Y[, , t], n, q)
    obs <- which(rowSums(is.na(Yt)) == 0)
    a <- Gf %*% m
    R <- Gf %*% C %*% t(Gf) + Wf
    dens <- rep(NA_real_, n)
    strict <- rep(NA_real_, n)
    if (length(obs) == 0) {
      m <- a; C <- R
    } else {
      Fo <- cbind(matrix(X[obs, , t], length(obs), p), H[obs, , drop = FALSE])
      Q <- Fo %*% R %*% t(Fo) + diag(V[obs], length(obs))
      err <- Yt[obs, , drop = FALSE] - Fo %*% a
      strict[obs] <- vapply(seq_along(obs), function(k) mvt(err[k, ], Q[k, k], nu, Psi), 1)
      A <- R %*% t(Fo) %*% solve(Q)
      m <- a + A %*% err
      C <- R - A %*% Q %*% t(A)
      nu <- nu + length(obs) / 2
      Psi <- Psi + 0.5 * t(err) %*% solve(Q, err)
      # With the moments after this step, as the filter output does.
      dens[obs] <- vapply(seq_along(obs), function(k) mvt(err[k, ], Q[k, k], nu, Psi), 1)
    }
    C <- (C + t(C)) / 2
    out[[t]] <- list(m = m, C_bb = C[b, b, drop = FALSE], C_bw = C[b, w, drop = FALSE],
                     C_ww = C[w, w, drop = FALSE], nu = nu, Psi = (Psi + t(Psi)) / 2,
                     density = dens, strict = strict, observed = obs)
  }
  out
}

# A data set with gaps of every kind: n = 7 locations, q = 3 responses,
# p = 2, T = 6 steps, M = 3 models, a non-identity evolution. Step 1 is
# missing entirely (the first step), so is step 4; location 5 is missing at
# every step; location 2 lacks one response at step 2 and location 6 two at
# step 5 (partially missing rows); location 1 is missing at step 3; X is NA
# at some missing rows.
gap_fixture <- function(seed = 11) {
  set.seed(seed)
  n <- 7; q <- 3; p <- 2; T <- 6; M <- 3
  D <- unname(as.matrix(dist(matrix(runif(2 * n), n))))
  X <- array(rnorm(n * p * T), c(n, p, T))
  Y <- array(rnorm(n * q * T), c(n, q, T))
  Y[, , 1] <- NA
  Y[, , 4] <- NaN
  Y[5, , ] <- NA
  Y[2, 3, 2] <- NA
  Y[6, 1:2, 5] <- NA
  Y[1, , 3] <- NA
  X[5, 2, 3] <- NA
  X[, , 4] <- NA
  X[2, 1, 2] <- NaN
  grid <- cbind(alpha = c(0.35, 0.6, 0.9), phi = c(1, 2.5, 5))
  B <- matrix(rnorm((p + n)^2), p + n)
  C0 <- crossprod(B) / (p + n) + diag(p + n)
  prior <- list(m = matrix(rnorm((p + n) * q), p + n), C_bb = C0[1:p, 1:p, drop = FALSE],
                C_bw = C0[1:p, p + 1:n, drop = FALSE], C_ww = C0[p + 1:n, p + 1:n],
                Psi = diag(q) + 0.2, nu = 4)
  G <- matrix(c(0.9, -0.1, 0.2, 0.8), 2, 2)
  list(Y = Y, X = X, D = D, grid = grid, prior = prior, G = G, rho = 0.85, n = n, q = q, p = p,
       T = T, M = M)
}

# R's NA_real_ and no other NaN.
is_na_real <- function(x) is.na(x) & !is.nan(x)

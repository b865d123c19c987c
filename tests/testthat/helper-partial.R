# Dense reference for the posterior of one model when single entries of Y are
# missing (a row with some responses observed and others not).
#
# Given Sigma every state row and every observation row is a linear map A of
# independent matrix-normal noises [Theta_0; Omega_1..T; V_1..T] with a common
# column covariance Sigma, so the stacked rows Z satisfy
# vec(Z) ~ N(vec(A mu), Sigma (x) U), U = A blockdiag(C0, H, .., H, r I) A',
# and the observed entries are conditioned on as one dense Gaussian. Sigma is
# integrated out by self-normalised importance sampling. Nothing here follows
# the library's sequential block algebra.
#
# The prior list holds nu and Psi in half units: Sigma ~ IW(2 nu, 2 Psi) with
# density proportional to |Sigma|^(-(df + q + 1) / 2) exp(-tr(S Sigma^-1) / 2).

# The pieces of the joint law that do not depend on Sigma. Y rows with no
# observed entry are left out of Z (their X may be NA); states Theta_0..T are
# rows 1 .. e (T + 1) of Z.
partial_joint <- function(Y, X, D, alpha, phi, rho, beta, G, prior) {
  n <- dim(Y)[1]; q <- dim(Y)[2]; T <- dim(Y)[3]; p <- nrow(G); e <- p + n
  stopifnot(dim(X)[1] == n, dim(X)[2] == p, dim(X)[3] >= T, all(dim(D) == n),
            alpha > 0, alpha <= 1, 2 * prior$nu > q - 1)
  E <- bw_blockdiag(G, rho * diag(n))
  H <- bw_blockdiag(beta * diag(p), exp(-phi * D))
  C0 <- rbind(cbind(prior$C_bb, prior$C_bw), cbind(t(prior$C_bw), prior$C_ww))
  ratio <- (1 - alpha) / alpha
  seen <- apply(!is.na(Y), c(1, 3), any)            # n x T: row has an observed entry
  kept <- which(seen, arr.ind = TRUE)               # (loc, t), t-major
  kept <- kept[order(kept[, 2], kept[, 1]), , drop = FALSE]
  k <- nrow(kept)
  n_noise <- e * (T + 1) + k
  # States: Theta_t = E Theta_{t-1} + Omega_t, Theta_0 the first noise block.
  A_state <- vector("list", T + 1)
  A_state[[1]] <- cbind(diag(e), matrix(0, e, n_noise - e))
  for (t in seq_len(T)) {
    A_state[[t + 1]] <- E %*% A_state[[t]]
    A_state[[t + 1]][, e * t + seq_len(e)] <- diag(e)
  }
  # Observations: y_t[loc, ] = X_t[loc, ] B_t + W_t[loc, ] + V_t[loc, ].
  A_obs <- matrix(0, k, n_noise)
  for (r in seq_len(k)) {
    loc <- kept[r, 1]; t <- kept[r, 2]
    f <- c(X[loc, , t], replace(numeric(n), loc, 1))
    if (!all(is.finite(f)))
      stop(sprintf("X[%d, , %d] must be finite: Y has an observed entry in that row", loc, t))
    A_obs[r, ] <- f %*% A_state[[t + 1]]
    A_obs[r, e * (T + 1) + r] <- 1
  }
  A <- rbind(do.call(rbind, A_state), A_obs)
  Dn <- bw_blockdiag(bw_blockdiag(C0, kronecker(diag(T), H)), ratio * diag(k))
  U <- A %*% Dn %*% t(A)
  U <- (U + t(U)) / 2
  M <- A[, seq_len(e), drop = FALSE] %*% prior$m[seq_len(e), , drop = FALSE]
  Yk <- t(vapply(seq_len(k), function(r) Y[kept[r, 1], , kept[r, 2]], numeric(q)))
  Yk <- matrix(Yk, k, q)
  # Observed entries, as (row of Z, column).
  ob <- which(!is.na(Yk), arr.ind = TRUE)
  io <- e * (T + 1) + ob[, 1]; jo <- ob[, 2]
  states <- seq_len(e * (T + 1))
  full <- e * (T + 1) + which(rowSums(is.na(Yk)) == 0)
  list(n = n, q = q, p = p, e = e, T = T, io = io, jo = jo,
       resid = Yk[ob] - M[cbind(io, jo)], U_oo = U[io, io, drop = FALSE],
       U_so = U[states, io, drop = FALSE], M_s = M[states, , drop = FALSE],
       U_ff = U[full, full, drop = FALSE],
       R_f = matrix(Yk[full - e * (T + 1), ], length(full), q) - M[full, , drop = FALSE],
       df0 = 2 * prior$nu, S0 = 2 * prior$Psi)
}

# log p(y_obs | Sigma) and the states' conditional means E[Theta_0..T | y_obs,
# Sigma] (e (T + 1) x q). The cross-covariance of state entry (i, j) with
# observed entry b is Sigma[j, jo_b] U[i, io_b], hence the product form.
partial_given_sigma <- function(J, Sigma) {
  if (length(J$io) == 0) return(list(loglik = 0, states = J$M_s))
  V <- Sigma[J$jo, J$jo, drop = FALSE] * J$U_oo
  R <- chol(V)
  z <- backsolve(R, J$resid, transpose = TRUE)
  g <- backsolve(R, z)
  list(loglik = -0.5 * (length(z) * log(2 * pi) + 2 * sum(log(diag(R))) + sum(z^2)),
       states = J$M_s + J$U_so %*% (g * Sigma[J$jo, , drop = FALSE]))
}

# log IW(Sigma; df, S) for the draws Sigma = solve(W[, , s]), from the
# precisions W and their log determinants (normalised, so that the weights
# also give log p(y_obs)).
partial_log_iw <- function(W, logdet_W, df, S) {
  q <- nrow(S)
  df / 2 * as.numeric(determinant(S)$modulus) - df * q / 2 * log(2) - lmvgamma(q, df / 2) +
    (df + q + 1) / 2 * logdet_W - colSums(matrix(W, q * q) * c(S)) / 2
}

# The posterior of Sigma given the fully observed rows alone: Y_f is
# MN(M_f, U_ff, Sigma), so Sigma | Y_f ~ IW(df0 + k, S0 + R_f' U_ff^-1 R_f).
# Used as the proposal; only the partly observed entries then move weights.
partial_rows_posterior <- function(J) {
  k <- nrow(J$R_f)
  S <- J$S0
  if (k > 0) S <- S + t(J$R_f) %*% solve(J$U_ff, J$R_f)
  list(df = J$df0 + k, S = (S + t(S)) / 2)
}

# E[Sigma | y_obs] and E[Theta_t | y_obs] (t = 1..T, the smoothed means; the
# last is the filtered mean at T) by importance sampling over Sigma, with the
# effective sample size of the weights, the Monte-Carlo standard error of
# every entry (delta method for a ratio estimator) and log p(y_obs).
# `proposal`: NULL for the posterior given the fully observed rows, or
# list(df, S) for IW(df, S).
partial_posterior_ref <- function(Y, X, D, alpha, phi, rho, beta, G, prior,
                                  n_sigma = 20000, seed = 1, proposal = NULL) {
  J <- partial_joint(Y, X, D, alpha, phi, rho, beta, G, prior)
  q <- J$q; e <- J$e; T <- J$T
  prop <- if (is.null(proposal)) partial_rows_posterior(J) else proposal
  if (exists(".Random.seed", envir = globalenv())) {
    old_seed <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old_seed, envir = globalenv()))
  }
  set.seed(seed)
  W <- stats::rWishart(n_sigma, prop$df, solve(prop$S))
  states <- seq_len(e * T) + e                      # Theta_1..T
  sig <- matrix(0, n_sigma, q * q)
  th <- matrix(0, n_sigma, e * T * q)
  logdet_W <- apply(W, 3, function(w) as.numeric(determinant(w)$modulus))
  lw <- partial_log_iw(W, logdet_W, J$df0, J$S0) - partial_log_iw(W, logdet_W, prop$df, prop$S)
  for (s in seq_len(n_sigma)) {
    Sigma <- solve(W[, , s])
    Sigma <- (Sigma + t(Sigma)) / 2
    g <- partial_given_sigma(J, Sigma)
    lw[s] <- lw[s] + g$loglik
    sig[s, ] <- Sigma
    th[s, ] <- g$states[states, ]
  }
  top <- max(lw)
  w <- exp(lw - top)
  w_n <- w / sum(w)
  summarise <- function(x) {
    mu <- colSums(x * w_n)
    list(mean = mu, se = sqrt(colSums(w_n^2 * sweep(x, 2, mu)^2)))
  }
  a <- summarise(sig); b <- summarise(th)
  per_step <- function(v) {
    v <- matrix(v, e * T, q)
    lapply(seq_len(T), function(t) v[(t - 1) * e + seq_len(e), , drop = FALSE])
  }
  list(Sigma_mean = matrix(a$mean, q, q), Sigma_se = matrix(a$se, q, q),
       theta_mean = per_step(b$mean), theta_se = per_step(b$se),
       ess = 1 / sum(w_n^2), log_evidence = top + log(mean(w)),
       log_evidence_se = stats::sd(w) / (mean(w) * sqrt(n_sigma)), proposal = prop)
}

# Independent check of partial_given_sigma: the Kalman filter and
# Rauch-Tung-Striebel smoother of the vectorised state vec(Theta_t) (length
# e q) at a fixed Sigma, observing only the entries that are not NA. Returns
# log p(y_obs | Sigma) by the prediction-error decomposition and the smoothed
# means of Theta_1..T.
partial_kalman_ref <- function(Y, X, D, alpha, phi, rho, beta, G, prior, Sigma) {
  n <- dim(Y)[1]; q <- dim(Y)[2]; T <- dim(Y)[3]; p <- nrow(G); e <- p + n
  Eq <- kronecker(diag(q), bw_blockdiag(G, rho * diag(n)))
  Hq <- kronecker(Sigma, bw_blockdiag(beta * diag(p), exp(-phi * D)))
  C0 <- rbind(cbind(prior$C_bb, prior$C_bw), cbind(t(prior$C_bw), prior$C_ww))
  m <- c(prior$m[seq_len(e), ]); C <- kronecker(Sigma, C0)
  ratio <- (1 - alpha) / alpha
  filt <- vector("list", T); ll <- 0
  for (t in seq_len(T)) {
    a <- drop(Eq %*% m); R <- Eq %*% C %*% t(Eq) + Hq
    y <- c(Y[, , t]); o <- which(!is.na(y))
    m <- a; C <- R
    if (length(o) > 0) {
      F <- kronecker(diag(q), cbind(matrix(X[, , t], n, p), diag(n)))[o, , drop = FALSE]
      Q <- F %*% R %*% t(F) + kronecker(Sigma, ratio * diag(n))[o, o, drop = FALSE]
      err <- y[o] - drop(F %*% a)
      ll <- ll - 0.5 * (length(o) * log(2 * pi) + as.numeric(determinant(Q)$modulus) +
                          sum(err * solve(Q, err)))
      K <- R %*% t(F) %*% solve(Q)
      m <- a + drop(K %*% err); C <- R - K %*% Q %*% t(K)
    }
    filt[[t]] <- list(m = m, C = (C + t(C)) / 2, a = a, R = R)
  }
  s <- filt[[T]]$m
  out <- vector("list", T); out[[T]] <- matrix(s, e, q)
  for (t in rev(seq_len(T - 1))) {
    f <- filt[[t]]; nx <- filt[[t + 1]]
    s <- f$m + drop(f$C %*% t(Eq) %*% solve(nx$R, s - nx$a))
    out[[t]] <- matrix(s, e, q)
  }
  list(loglik = ll, theta_mean = out)
}

# A small model for the reference: n = 4 locations, q = 2 responses, p = 2,
# T = 4 steps, a non-identity evolution and a coefficient drift beta != 1.
# `gaps` empties whole rows (a whole step, one location at another step);
# `partial` also removes single entries, leaving their rows partly observed.
partial_fixture <- function(gaps = FALSE, partial = FALSE, seed = 3) {
  set.seed(seed)
  n <- 4; q <- 2; p <- 2; T <- 4; e <- p + n
  D <- unname(as.matrix(dist(matrix(runif(2 * n), n))))
  X <- array(rnorm(n * p * T), c(n, p, T))
  Y <- array(rnorm(n * q * T), c(n, q, T))
  B <- matrix(rnorm(e * e), e)
  C0 <- crossprod(B) / e + diag(e)
  prior <- list(m = matrix(rnorm(e * q), e), C_bb = C0[1:p, 1:p], C_bw = C0[1:p, p + 1:n],
                C_ww = C0[p + 1:n, p + 1:n], Psi = diag(q) + 0.2, nu = 3)
  if (gaps) {
    Y[, , 2] <- NA
    Y[3, , 4] <- NA
    X[3, 1, 4] <- NA
  }
  if (partial) {
    Y[2, 1, 1] <- NA
    Y[4, 2, 3] <- NA
    Y[1, 1, 4] <- NA
  }
  list(Y = Y, X = X, D = D, prior = prior, G = matrix(c(0.9, -0.1, 0.2, 0.8), 2),
       alpha = 0.6, phi = 1.5, rho = 0.85, beta = 0.5, n = n, q = q, p = p, T = T)
}

# partial_posterior_ref() on a fixture.
partial_ref_of <- function(fx, ...) {
  partial_posterior_ref(fx$Y, fx$X, fx$D, fx$alpha, fx$phi, fx$rho, fx$beta, fx$G, fx$prior, ...)
}

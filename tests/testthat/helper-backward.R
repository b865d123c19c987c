# Dense reference for backward sampling: a plain Kalman filter of the
# matrix-variate DLM (one model per grid row) that returns its moments in the
# layout of the forward-filter output, and the Rauch-Tung-Striebel smoother
# of the same model. Everything is written with full (p + n) x (p + n)
# matrices so that it shares nothing with the library's block algebra.

bw_blockdiag <- function(A, B) {
  out <- matrix(0, nrow(A) + nrow(B), ncol(A) + ncol(B))
  out[seq_len(nrow(A)), seq_len(ncol(A))] <- A
  out[nrow(A) + seq_len(nrow(B)), ncol(A) + seq_len(ncol(B))] <- B
  out
}

# Evolution Gt = blockdiag(G, rho I_n) and noise W = blockdiag(beta I_p, K).
bw_evolution <- function(G, rho, D, phi, beta = 1) {
  n <- nrow(D)
  list(Gt = bw_blockdiag(G, rho * diag(n)),
       W = bw_blockdiag(beta * diag(nrow(G)), exp(-phi * D)))
}

# The coefficients' step variance of grid row i: column 5 when present.
bw_beta <- function(grid, i) if (ncol(grid) >= 5) grid[i, 5] else 1

# Simulated data and the filtered moments of every grid model at every step.
bw_fixture <- function(n = 4, p = 2, q = 2, T = 4, G = diag(p), rho = 1,
                       grid = cbind(alpha = 0.7, phi = 0.8), seed = 1) {
  set.seed(seed)
  e <- p + n
  D <- as.matrix(dist(matrix(runif(2 * n), n)))
  X <- array(rnorm(n * p * T), c(n, p, T))
  Y <- array(rnorm(n * q * T), c(n, q, T))
  M <- nrow(grid)
  filt <- vector("list", M)  # filt[[i]][[t]]: list(m, C, nu, Psi) of model i
  for (i in seq_len(M)) {
    ev <- bw_evolution(G, rho, D, grid[i, 2], bw_beta(grid, i))
    r <- (1 - grid[i, 1]) / grid[i, 1]
    m <- matrix(0, e, q); C <- diag(e); nu <- q + 2; Psi <- diag(q)
    filt[[i]] <- vector("list", T)
    for (t in seq_len(T)) {
      a <- ev$Gt %*% m
      R <- ev$Gt %*% C %*% t(ev$Gt) + ev$W
      F <- cbind(X[, , t], diag(n))
      Q <- F %*% R %*% t(F) + r * diag(n)
      err <- Y[, , t] - F %*% a
      K <- R %*% t(F) %*% solve(Q)
      m <- a + K %*% err
      C <- R - K %*% Q %*% t(K)
      C <- (C + t(C)) / 2
      nu <- nu + n / 2
      Psi <- Psi + 0.5 * t(err) %*% solve(Q, err)
      Psi <- (Psi + t(Psi)) / 2
      filt[[i]][[t]] <- list(m = m, C = C, nu = nu, Psi = Psi)
    }
  }
  b <- seq_len(p); w <- p + seq_len(n)
  filter_output <- lapply(seq_len(T), function(t) list(
    filtered_results = lapply(seq_len(M), function(i) {
      f <- filt[[i]][[t]]
      list(m = f$m, C_bb = f$C[b, b, drop = FALSE], C_bw = f$C[b, w, drop = FALSE],
           C_ww = f$C[w, w, drop = FALSE], nu = f$nu, Psi = f$Psi)
    }),
    density_evaluations = matrix(0, n, M)))
  list(filter_output = filter_output, filt = filt, D = D, G = G, rho = rho, grid = grid,
       n = n, p = p, q = q, e = e, T = T, X = X, Y = Y)
}

# Smoothed means s_t and row covariances S_t of model i, given Sigma.
bw_rts <- function(fx, i = 1) {
  ev <- bw_evolution(fx$G, fx$rho, fx$D, fx$grid[i, 2], bw_beta(fx$grid, i))
  f <- fx$filt[[i]]
  T <- length(f)
  s <- vector("list", T); S <- vector("list", T)
  s[[T]] <- f[[T]]$m; S[[T]] <- f[[T]]$C
  for (t in rev(seq_len(T - 1))) {
    C <- f[[t]]$C
    R <- ev$Gt %*% C %*% t(ev$Gt) + ev$W
    J <- C %*% t(ev$Gt) %*% solve(R)
    s[[t]] <- f[[t]]$m + J %*% (s[[t + 1]] - ev$Gt %*% f[[t]]$m)
    S[[t]] <- C + J %*% (S[[t + 1]] - R) %*% t(J)
  }
  list(mean = s, cov = S)
}

# Law of theta_t given theta_{t+1} = theta_next under model i at step t:
# matrix-normal(h, H, Sigma).
bw_conditional <- function(fx, t, theta_next, i = 1) {
  ev <- bw_evolution(fx$G, fx$rho, fx$D, fx$grid[i, 2])
  f <- fx$filt[[i]][[t]]
  Winv <- solve(ev$W)
  H <- solve(solve(f$C) + t(ev$Gt) %*% Winv %*% ev$Gt)
  list(mean = H %*% (solve(f$C, f$m) + t(ev$Gt) %*% Winv %*% theta_next), H = H)
}

# Sample mean and covariance of the vectorised slices of an e x q x S array,
# with the standard error of every entry estimated from the draws.
bw_moments <- function(draws) {
  x <- t(matrix(draws, ncol = dim(draws)[3]))  # S x (e q)
  S <- nrow(x)
  xc <- sweep(x, 2, colMeans(x))
  k <- ncol(x)
  prod_sd <- matrix(0, k, k)
  for (a in seq_len(k)) prod_sd[a, ] <- apply(xc * xc[, a], 2, sd)
  list(mean = colMeans(x), mean_se = apply(x, 2, sd) / sqrt(S),
       cov = crossprod(xc) / (S - 1), cov_se = prod_sd / sqrt(S))
}

# A native store holding a filter output given as R lists; one without the
# strict scores takes its densities in their place.
store_of_outputs <- function(ff) {
  .store_from_outputs(lapply(ff, function(s) {
    if (is.null(s$strict_density_evaluations))
      s$strict_density_evaluations <- s$density_evaluations
    s
  }))
}

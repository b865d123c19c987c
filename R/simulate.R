simulate_tessera_data <- function(n = 60, n_new = 15, T = 30, T_ahead = 3, q = 2,
                                  alpha = 0.7, phi = 4,
                                  Sigma = matrix(c(0.04, 0.012, 0.012, 0.02), 2),
                                  beta0 = NULL, seed = 2026, rho = 1, nu = 0.5) {
  stopifnot(n >= 1, n_new >= 0, T >= 1, T_ahead >= 0, q >= 1,
            alpha > 0, alpha <= 1, phi >= 0, is.numeric(rho), length(rho) == 1,
            is.finite(rho),
            is.matrix(Sigma), nrow(Sigma) == q, ncol(Sigma) == q,
            length(nu) == 1, nu %in% matern_nu)
  p <- 2
  if (is.null(beta0)) beta0 <- matrix(rep(c(1, 0.5), q), p, q)
  stopifnot(is.matrix(beta0), nrow(beta0) == p, ncol(beta0) == q)

  # Leave the caller's random stream as it was.
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) old <- get(".Random.seed", envir = globalenv())
  on.exit(if (had_seed) assign(".Random.seed", old, envir = globalenv())
          else rm(".Random.seed", envir = globalenv()))
  set.seed(seed)

  N <- n + n_new
  TT <- T + T_ahead
  coords <- matrix(runif(2 * N), N, 2, dimnames = list(NULL, c("x", "y")))
  D_all <- unname(as.matrix(dist(coords)))
  K <- matern_correlation(phi * D_all, nu)
  ratio <- (1 - alpha) / alpha
  L_K <- t(chol(K + 1e-10 * diag(N)))
  L_S <- t(chol(Sigma))
  mn <- function(L_row, r) L_row %*% matrix(rnorm(r * q), r, q) %*% t(L_S)

  # Coefficients a random walk (G = I), spatial effects decaying by rho (a
  # random walk at rho = 1): row covariances I_p and K, column
  # covariance Sigma; observation noise ratio * I.
  X <- array(1, c(N, p, TT))
  Y <- array(0, c(N, q, TT))
  beta <- array(0, c(p, q, TT))
  w <- array(0, c(N, q, TT))
  b <- beta0
  ws <- matrix(0, N, q)
  for (t in seq_len(TT)) {
    X[, 2, t] <- sin(2 * pi * coords[, 1]) * cos(2 * pi * t / 12) + rnorm(N, sd = 0.3)
    b <- b + mn(diag(p), p)
    ws <- rho * ws + mn(L_K, N)
    beta[, , t] <- b
    w[, , t] <- ws
    Y[, , t] <- X[, , t] %*% b + ws + sqrt(ratio) * mn(diag(N), N)
  }
  obs <- seq_len(n)
  new <- n + seq_len(n_new)
  fit <- seq_len(T)
  list(Y = Y[obs, , fit, drop = FALSE], X = X[obs, , fit, drop = FALSE],
       coords = coords[obs, , drop = FALSE], D = D_all[obs, obs, drop = FALSE],
       new = list(Y = Y[new, , fit, drop = FALSE], X = X[new, , fit, drop = FALSE],
                  coords = coords[new, , drop = FALSE], w = w[new, , fit, drop = FALSE],
                  D_new = D_all[new, new, drop = FALSE],
                  D_cross = D_all[new, obs, drop = FALSE]),
       future = list(Y = Y[obs, , T + seq_len(T_ahead), drop = FALSE],
                     X = X[obs, , T + seq_len(T_ahead), drop = FALSE]),
       truth = list(alpha = alpha, phi = phi, nu = nu, Sigma = Sigma, G = diag(p), rho = rho,
                    beta = beta, w = w[obs, , , drop = FALSE]))
}

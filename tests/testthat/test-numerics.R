test_that("q = 1 is a scaled Student t density", {
  cases <- expand.grid(d = c(-2.3, 0, 0.7), a = c(0.5, 3), sigma = c(0.4, 2), nu = c(1.5, 7))
  for (k in seq_len(nrow(cases))) {
    with(cases[k, ], {
      s <- sqrt(a * sigma^2 / nu)
      expected <- dt(d / s, nu, log = TRUE) - log(s)
      got <- log_matrix_t_density_v2(matrix(1 + d, 1), matrix(1, 1), a, matrix(sigma),
                                     2 * log(sigma), lgamma((nu + 1) / 2), lgamma(nu / 2), nu)
      expect_equal(got, expected, tolerance = 1e-12, info = paste(names(cases), cases[k, ], collapse = " "))
    })
  }
})

test_that("q > 1 matches the dense multivariate t formula", {
  set.seed(1)
  for (q in 2:4) {
    B <- matrix(rnorm(q * q), q)
    Sigma <- crossprod(B) + diag(q)
    y <- matrix(rnorm(q), 1); mu <- matrix(rnorm(q), 1)
    a <- 1.7; nu <- 4.5
    # As a multivariate t: df nu, scale a * Sigma / nu.
    V <- a * Sigma / nu
    d <- drop(y - mu)
    expected <- lgamma((nu + q) / 2) - lgamma(nu / 2) - q / 2 * log(nu * pi) -
      0.5 * determinant(V)$modulus - (nu + q) / 2 * log1p(drop(d %*% solve(V, d)) / nu)
    L <- t(chol(Sigma))
    got <- log_matrix_t_density_v2(y, mu, a, L, 2 * sum(log(diag(L))),
                                   lmvgamma(q, (nu + q) / 2), lmvgamma(q, (nu + q - 1) / 2), nu)
    expect_equal(got, as.numeric(expected), tolerance = 1e-11, info = paste("q =", q))
  }
})

test_that("size errors come from the matrix library", {
  expect_error(log_matrix_t_density_v2(matrix(1, 1, 3), matrix(1, 1, 2), 1, diag(2), 0, 0, 0, 3),
               "subtraction")
  expect_error(log_matrix_t_density_v2(matrix(1, 2, 2), matrix(1, 2, 2), 1, diag(2), 0, 0, 0, 3),
               "as_scalar")
  expect_error(log_matrix_t_density_v2(matrix(1, 1, 2), matrix(1, 1, 2), 1, diag(3), 0, 0, 0, 3),
               "solve")
})

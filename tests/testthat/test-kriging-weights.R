# Held-out kriging densities: each fold of sites is left out of the fit and
# scored, step by step, under the law kriging at new sites draws from.

# Dense reference: the textbook filter of the fitted sites (gap_ref_filter),
# then for each held-out site the kriging predictive of its row, written as
# a multivariate t: y | Sigma ~ N(J m, a Sigma) with Sigma ~ IW(nu, Psi)
# integrates to a t with nu - q + 1 degrees of freedom and scale
# a Psi / (nu - q + 1).
kw_ref_densities <- function(fx, grid, folds) {
  n <- fx$n; q <- dim(fx$Y)[2]; p <- fx$p; TT <- dim(fx$Y)[3]
  out <- replicate(TT, matrix(NA_real_, n, nrow(grid)), simplify = FALSE)
  for (f in setdiff(unique(folds), 0)) {
    fit_s <- which(folds != f); held <- which(folds == f)
    pr <- fx$prior
    prior <- list(m = pr$m[c(seq_len(p), p + fit_s), , drop = FALSE], C_bb = pr$C_bb,
                  C_bw = pr$C_bw[, fit_s, drop = FALSE],
                  C_ww = pr$C_ww[fit_s, fit_s, drop = FALSE], Psi = pr$Psi, nu = pr$nu)
    for (k in seq_len(nrow(grid))) {
      alpha <- grid[k, 1]; phi <- grid[k, 2]; rho <- grid[k, 3]
      ref <- gap_ref_filter(fx$Y[fit_s, , , drop = FALSE], fx$X[fit_s, , , drop = FALSE],
                            fx$D[fit_s, fit_s], alpha, phi, prior, fx$G, rho)
      K_oo <- exp(-phi * fx$D[fit_s, fit_s]); K_no <- exp(-phi * fx$D[held, fit_s, drop = FALSE])
      K_nn <- exp(-phi * fx$D[held, held, drop = FALSE])
      P <- K_no %*% solve(K_oo)
      for (t in seq_len(TT)) {
        s_t <- sum(rho^(2 * (seq_len(t) - 1)))
        st <- ref[[t]]
        C <- rbind(cbind(st$C_bb, st$C_bw), cbind(t(st$C_bw), st$C_ww))
        for (h in seq_along(held)) {
          y <- fx$Y[held[h], , t]
          if (anyNA(y)) next
          J <- c(fx$X[held[h], , t], P[h, ])
          a <- drop(t(J) %*% C %*% J) + s_t * (K_nn[h, h] - sum(P[h, ] * K_no[h, ])) +
            (1 - alpha) / alpha
          d <- y - drop(J %*% st$m)
          df <- st$nu - q + 1
          V <- a * st$Psi / df
          out[[t]][held[h], k] <- lgamma((df + q) / 2) - lgamma(df / 2) - q / 2 * log(df * pi) -
            0.5 * as.numeric(determinant(V)$modulus) -
            (df + q) / 2 * log1p(drop(d %*% solve(V, d)) / df)
        }
      }
    }
  }
  out
}

# q = 2, a non-identity G, rho < 1 (and one random walk), gaps of every kind
# (whole steps, a site missing throughout, partial rows, NA covariates).
kw_fixture <- function() {
  fx <- gap_fixture()
  fx$Y <- fx$Y[, 1:2, , drop = FALSE]
  fx$Y[2, 2, 2] <- NA  # the partial row whose covariate is NaN stays missing
  fx$prior$m <- fx$prior$m[, 1:2]
  fx$prior$Psi <- fx$prior$Psi[1:2, 1:2]
  fx$grid <- cbind(fx$grid, rho = c(0.85, 0.5, 1))
  fx
}

test_that("held-out densities match a dense kriging predictive, with gaps", {
  fx <- kw_fixture()
  for (folds in list(c(1, 2, 1, 0, 2, 1, 2), c(3, 1, 2, 3, 1, 2, 1))) {
    got <- kriging_density_v2(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, folds, 1L)
    ref <- kw_ref_densities(fx, fx$grid, folds)
    expect_length(got, fx$T)
    for (t in seq_len(fx$T)) {
      expect_identical(is.na(got[[t]]), is.na(ref[[t]]), info = sprintf("step %d", t))
      expect_equal(got[[t]], ref[[t]], tolerance = 1e-8, info = sprintf("step %d", t))
    }
    # Never scored: sites of fold 0, site 5 (always missing), whole missing steps.
    expect_true(all(is.na(got[[1]])) && all(is.na(got[[4]])))
    expect_true(all(is_na_real(unlist(lapply(got, function(d) d[5, ])))))
  }
  two <- kriging_density_v2(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, c(3, 1, 2, 3, 1, 2, 1),
                            2L)
  expect_identical(two, kriging_density_v2(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G,
                                           c(3, 1, 2, 3, 1, 2, 1), 1L))
})

test_that("the scored law is the law interpolation draws from", {
  # Fit the fold with the filter, draw kriging at the held-out sites, and
  # compare the draws' moments with the scored law's mean J m and variance
  # a Psi / (nu - q - 1) (a from the density itself: the t's scale).
  set.seed(3)
  fx <- kw_fixture()
  Y <- fx$Y; Y[is.na(Y)] <- rnorm(sum(is.na(Y)))
  X <- fx$X; X[is.na(X)] <- rnorm(sum(is.na(X)))
  folds <- c(1, 0, 0, 1, 0, 0, 0); fit_s <- which(folds == 0); held <- which(folds == 1)
  g <- fx$grid[1, , drop = FALSE]; tt <- 5; q <- 2; p <- fx$p
  pr <- fx$prior
  prior <- list(m = pr$m[c(seq_len(p), p + fit_s), ], C_bb = pr$C_bb, C_bw = pr$C_bw[, fit_s],
                C_ww = pr$C_ww[fit_s, fit_s], Psi = pr$Psi, nu = pr$nu)
  ff <- spFF3_v2(Y[fit_s, , ], X[fit_s, , ], fx$D[fit_s, fit_s], g, prior, fx$G, 1, 1L)
  seed_rng_v2(1, 2)
  S <- 40000
  dr <- spatial_interpolation_v2(fx$G, 1, X[held, , tt], fx$D[fit_s, fit_s],
                                 fx$D[held, held], fx$D[held, fit_s], g, ff,
                                 matrix(1, 1, fx$T), tt, S, 2L)
  y <- simplify2array(lapply(dr, function(d) d[seq_along(held), , drop = FALSE]))
  fx2 <- fx; fx2$Y <- Y; fx2$X <- X
  ref_mean <- ref_var <- matrix(0, length(held), q)
  st <- ff[[tt]]$filtered_results[[1]]
  K_no <- exp(-g[2] * fx$D[held, fit_s]); P <- K_no %*% solve(exp(-g[2] * fx$D[fit_s, fit_s]))
  C <- rbind(cbind(st$C_bb, st$C_bw), cbind(t(st$C_bw), st$C_ww))
  for (h in seq_along(held)) {
    J <- c(X[held[h], , tt], P[h, ])
    a <- drop(t(J) %*% C %*% J) + sum(g[3]^(2 * (seq_len(tt) - 1))) * (1 - sum(P[h, ] * K_no[h, ])) +
      (1 - g[1]) / g[1]
    ref_mean[h, ] <- drop(J %*% st$m)
    ref_var[h, ] <- a * diag(st$Psi) / (st$nu - q - 1)
  }
  emp_mean <- apply(y, c(1, 2), mean); emp_var <- apply(y, c(1, 2), var)
  expect_true(all(abs(emp_mean - ref_mean) < 4 * sqrt(ref_var / S)))
  # Sample variance of a t with df = nu - q + 1 (> 8 here): SE from its kurtosis.
  df <- st$nu - q + 1
  kurt <- 3 + 6 / (df - 4)
  expect_true(all(abs(emp_var - ref_var) < 4 * ref_var * sqrt((kurt - 1) / S)))
  # and the routine scores exactly that law
  d <- kriging_density_v2(Y, X, fx$D, g, fx$prior, fx$G, folds, 1L)[[tt]]
  ref <- kw_ref_densities(fx2, g, folds)[[tt]]
  expect_equal(d[held, ], ref[held, ], tolerance = 1e-8)
})

test_that("kriging_density_v2 rejects bad folds and bad data, naming the argument", {
  fx <- kw_fixture()
  run <- function(...) {
    a <- modifyList(list(Y_cube = fx$Y, X_cube = fx$X, D = fx$D, grid = fx$grid,
                         prior = fx$prior, G = fx$G, folds = rep(1:2, length.out = 7),
                         n_threads = 1L), list(...))
    do.call(kriging_density_v2, a)
  }
  bad <- list(folds = list(folds = 1:3), folds = list(folds = c(1, 2, NA, 1, 2, 1, 2)),
              folds = list(folds = c(1, 2, -1, 1, 2, 1, 2)), folds = list(folds = rep(2, 7)),
              folds = list(folds = "a"), D = list(D = fx$D[-1, ]),
              grid = list(grid = fx$grid[, 1, drop = FALSE]), n_threads = list(n_threads = -1L),
              prior = list(prior = within(fx$prior, nu <- -1)))
  for (i in seq_along(bad))
    expect_error(do.call(run, bad[[i]]), names(bad)[i], info = names(bad)[i])
  # No fold at all: nothing held out, nothing scored.
  none <- run(folds = rep(0, 7))
  expect_true(all(vapply(none, function(d) all(is_na_real(d)), logical(1))))
})

test_that("a fit stacks the held-out densities into kriging weights that predict() uses", {
  d <- fit_data(n = 10, T = 6)
  long <- as_long(d)
  fit <- suppressWarnings(quick_fit(long, folds = 3))
  M <- nrow(fit$grid); TT <- 6
  W <- weights(fit, "kriging")
  expect_equal(dim(W), c(M, TT))
  expect_true(all(W >= 0))
  expect_equal(unname(colSums(W)), rep(1, TT), tolerance = 1e-10)
  expect_identical(sort(unique(fit$folds)), 1:3)
  expect_identical(sort(as.vector(table(fit$folds))), c(3L, 3L, 4L))
  # They are the stacking of the routine's held-out densities, each fold
  # filtered with its held-out sites as new sites: their scale 1 and their
  # level predicted from the other sites' levels by each model's own
  # kernel, K_ho K_oo^-1 l_o (no nugget with 10 sites).
  rec <- fit$record; terms <- rec$site_terms
  expect_true(all(unlist(terms$nugget) == 0))
  n <- 10; M <- nrow(fit$grid)
  key <- paste(fit$grid[, "phi"], fit$grid[, "nu"])
  y_std <- (array(c(d$Y), dim(d$Y)) - rep(rec$y_center, each = n)) / rep(rec$y_scale, each = n)
  kd <- lapply(1:TT, function(t) matrix(NA_real_, n, M))
  for (f in 1:3) {
    h <- fit$folds == f
    for (k in unique(key)) {
      rows <- which(key == k)
      g <- fit$grid[rows[1], ]
      K <- matern_ref(rec$D, g[["phi"]], g[["nu"]])
      lev_hat <- K[h, !h] %*% solve(K[!h, !h], terms$A[!h, , 1])
      Yf <- rec$Y
      for (t in 1:TT) Yf[h, , t] <- y_std[h, , t] - lev_hat
      part <- kriging_density_v2(Yf, rec$X, rec$D, fit$grid[rows, , drop = FALSE], fit$prior,
                                 fit$evolution$G, ifelse(h, f, 0L), 1L)
      for (t in 1:TT) kd[[t]][h, rows] <- part[[t]][h, ]
    }
  }
  expect_equal(unname(W), stack_weights_v2(kd, fit$weights$tol, 500L)$W, tolerance = 1e-10,
               ignore_attr = TRUE)

  # New sites follow the kriging weights, fitted sites' forecasts the
  # weights over time: each set to all weight on one model, then swapped.
  new <- data.frame(site = c("n1", "n2"), time = c(3, 7), x = d$new$X[1:2, 2, 3],
                    lon = d$new$coords[1:2, 1], lat = d$new$coords[1:2, 2])
  one_hot <- function(k) { w <- matrix(0, M, TT); w[k, ] <- 1; w }
  a <- b <- fit
  a$weights$kriging <- one_hot(1); a$weights$time <- one_hot(M)
  b$weights$kriging <- one_hot(1); b$weights$time <- one_hot(2)
  pa <- predict(a, new, seed = 9, draws = TRUE)
  expect_identical(attr(pa, "draws"), attr(predict(b, new, seed = 9, draws = TRUE), "draws"))
  b$weights$kriging <- one_hot(M)
  expect_false(identical(attr(pa, "draws"), attr(predict(b, new, seed = 9, draws = TRUE), "draws")))

  # folds = 0: no held-out fits, kriging with the weights over time.
  f0 <- suppressWarnings(quick_fit(long, folds = 0))
  expect_null(f0$folds)
  expect_identical(weights(f0, "kriging"), weights(f0, "time"))
  expect_error(quick_fit(long, folds = -1), "folds")
  expect_output(print(summary(fit)), "Kriging weights")
})

test_that("kriging at the first fitted step takes the whole record's weights, later steps their own", {
  # The fit's rule: W's column t - 1 for step t, its last column at step 1
  # (which has no column of its own). Draw frequencies against the column,
  # within 5 standard errors.
  M <- 3L; S <- 20000L
  W <- cbind(c(0.6, 0.3, 0.1), c(0.2, 0.2, 0.6), c(0.1, 0.8, 0.1))
  set.seed(4)
  for (cs in list(list(t = 1L, w = W[, 3]), list(t = 2L, w = W[, 1]), list(t = 3L, w = W[, 2]),
                  list(t = 9L, w = W[, 3]))) {
    k <- tessera:::.kriging_models(W, M, cs$t, S)
    f <- tabulate(k, M) / S
    expect_true(all(abs(f - cs$w) < 5 * sqrt(cs$w * (1 - cs$w) / S)), info = paste("t =", cs$t))
  }
  # In a fit: kriging draws at step 1 are those of the last column's models.
  d <- fit_data(n = 10, T = 6)
  fit <- suppressWarnings(quick_fit(as_long(d), folds = 3))
  M <- nrow(fit$grid)
  one_hot <- function(k) { w <- matrix(0, M, 6); w[k, ] <- 1; w }
  new <- data.frame(site = "n1", time = 1, x = d$new$X[1, 2, 1], lon = d$new$coords[1, 1],
                    lat = d$new$coords[1, 2])
  a <- b <- fit
  a$weights$kriging <- one_hot(2)
  b$weights$kriging <- one_hot(1); b$weights$kriging[, 6] <- c(0, 1, rep(0, M - 2))
  expect_identical(attr(predict(a, new, seed = 3, draws = TRUE), "draws"),
                   attr(predict(b, new, seed = 3, draws = TRUE), "draws"))
})

test_that("the levels' nugget follows how well the fitted levels predict each other", {
  set.seed(4)
  n <- 60
  xy <- cbind(runif(n), runif(n))
  D <- as.matrix(dist(xy))
  grid <- cbind(alpha = 0.7, phi = c(2, 20), rho = 1, nu = 0.5, beta = 1)
  rec_of <- function(lev) list(Y = array(0, c(n, 1, 2)), D = D,
                               site_terms = list(A = array(lev, c(n, 1, 1))))
  # Levels drawn from a field are interpolated nearly as they are; levels
  # that are pure noise are shrunk to the regression; below 30 sites
  # nothing is chosen.
  field <- drop(t(chol(exp(-2 * D) + diag(1e-8, n))) %*% rnorm(n))
  tau <- lapply(list(field = field, noise = rnorm(n)),
                function(lev) unlist(tessera:::level_nuggets(rec_of(lev), grid)))
  expect_named(tau$field, c("2 0.5", "20 0.5"))
  expect_lte(tau$field[["2 0.5"]], 0.3)
  expect_gte(min(tau$noise), 1)
  expect_true(all(tau$field < tau$noise))
  few <- list(Y = array(0, c(10, 1, 2)), D = D[1:10, 1:10],
              site_terms = list(A = array(rnorm(10), c(10, 1, 1))))
  expect_true(all(unlist(tessera:::level_nuggets(few, grid)) == 0))
})

# Scores at longer leads and the weights built on them; the per-site level
# and scale that forecasts revert to.

horizon_fixture <- function() {
  d <- simulate_tessera_data(n = 12, T = 14, seed = 3, rho = 0.8)
  Y <- d$Y
  Y[7, , 6] <- NA   # a missing row
  Y[3, 1, 9] <- NA  # a row with one response missing counts as missing
  grid <- cbind(alpha = c(0.5, 0.8, 0.95), phi = c(2, 5, 3), rho = c(0.8, 1, 0.5),
                nu = c(0.5, 1.5, 2.5), beta = c(1e-4, 0.1, 0))
  G <- diag(2); G[1, 2] <- 0.1
  n <- 12
  prior <- list(m = matrix(0.1, 2 + n, 2), C_bb = diag(2), C_bw = matrix(0, 2, n),
                C_ww = 0.2 * exp(-3 * d$D), Psi = 0.1 * diag(2), nu = 5)
  ptr <- ns$.store_filter(Y, d$X, d$D, grid, prior, G, 1L)
  list(d = d, Y = Y, grid = grid, G = G, ptr = ptr, n = n)
}

# The h-step law by the textbook recursion on the full state [B; W]:
# a <- E a, C <- E C E' + W, then Q = F C F' + ratio I, and each row scored
# under the origin's matrix-t column law.
horizon_reference <- function(fx, j, h, k) {
  s <- ns$.store_state(fx$ptr, k, j)
  n <- fx$n; p <- 2; q <- 2; g <- fx$grid[k, ]
  K <- matern_ref(fx$d$D, g[["phi"]], g[["nu"]])
  E <- rbind(cbind(fx$G, matrix(0, p, n)), cbind(matrix(0, n, p), g[["rho"]] * diag(n)))
  Wv <- rbind(cbind(g[["beta"]] * diag(p), matrix(0, p, n)), cbind(matrix(0, n, p), K))
  C <- rbind(cbind(s$C_bb, s$C_bw), cbind(t(s$C_bw), s$C_ww))
  a <- s$m
  for (i in seq_len(h)) {
    a <- E %*% a
    C <- E %*% C %*% t(E) + Wv
  }
  F <- cbind(fx$d$X[, , j + h], diag(n))
  f <- F %*% a
  Q <- F %*% C %*% t(F) + (1 - g[["alpha"]]) / g[["alpha"]] * diag(n)
  vapply(seq_len(n), function(i) {
    y <- fx$Y[i, , j + h]
    if (anyNA(y)) return(NA_real_)
    e <- y - f[i, ]
    lmvgamma(q, (q + s$nu) / 2) - lmvgamma(q, (q + s$nu - 1) / 2) -
      0.5 * (q + s$nu) * log(1 + drop(t(e) %*% solve(s$Psi, e)) / Q[i, i]) -
      q / 2 * log(Q[i, i]) - 0.5 * as.numeric(determinant(s$Psi)$modulus) - q / 2 * log(pi)
  }, 0)
}

test_that("h-step densities match the dense recursion, and h = 1 the strict one-step scores", {
  fx <- horizon_fixture()
  hd <- ns$.store_horizon_densities(fx$ptr, fx$Y, fx$d$X, fx$G, fx$grid, 4L, 2L)
  expect_length(hd, 4)
  expect_equal(lengths(hd), 14 - 1:4)
  for (k in 1:3) for (h in 1:4) for (j in c(1, 5, 14 - h)) {
    ref <- horizon_reference(fx, j, h, k)
    got <- hd[[h]][[j]][, k]
    expect_identical(is.na(got), is.na(ref))
    expect_lt(max(abs(got - ref) / abs(ref), na.rm = TRUE), 1e-8)
  }
  strict <- ns$.store_densities(fx$ptr, TRUE)
  for (j in 1:13) expect_equal(hd[[1]][[j]], strict[[j + 1]], tolerance = 1e-12)
})

test_that("the h-step routine refuses inputs that do not fit its store", {
  fx <- horizon_fixture()
  f <- function(...) {
    a <- list(fx$ptr, fx$Y, fx$d$X, fx$G, fx$grid, 3L, 1L)
    b <- list(...)
    a[as.integer(names(b))] <- b
    do.call(ns$.store_horizon_densities, a)
  }
  cases <- list(
    list(args = list(`6` = 0L), msg = "'H' must be a horizon"),
    list(args = list(`2` = fx$Y[, , 1:5]), msg = "'Y_cube' must be"),
    list(args = list(`3` = fx$d$X[, 1, , drop = FALSE]), msg = "'X_cube' must be"),
    list(args = list(`4` = diag(3)), msg = "'G' must be"),
    list(args = list(`5` = fx$grid[1:2, ]), msg = "one row per stored model"),
    list(args = list(`1` = NULL), msg = "not a native model store"),
    list(args = list(`7` = -1L), msg = "thread"))
  for (cs in cases) expect_error(do.call(f, cs$args), cs$msg)
})

site_fixture <- function(T = 40) {
  set.seed(11)
  n <- 20
  xy <- cbind(x = runif(n), y = runif(n))
  D <- as.matrix(dist(xy))
  L <- t(chol(exp(-3 * D)))
  # Sites with their own level and their own spread around it; a field
  # that forgets 30% a step, and noise.
  lev <- seq(-2, 2, length.out = n)
  spread <- rep(c(0.5, 2), length.out = n)
  e <- matrix(0, n, T)
  w <- drop(L %*% rnorm(n))
  for (t in seq_len(T)) {
    w <- 0.7 * w + 0.7 * drop(L %*% rnorm(n))
    e[, t] <- w + 0.5 * rnorm(n)
  }
  obs <- data.frame(site = rep(seq_len(n), T), time = rep(seq_len(T), each = n),
                    x = xy[rep(seq_len(n), T), 1], y = xy[rep(seq_len(n), T), 2],
                    z = as.vector(lev + spread * e))
  obs$z[c(5, 77, 300)] <- NA
  list(obs = obs, lev = lev, spread = spread)
}

test_that("site terms come off before the filter and go back exactly on the way out", {
  sf <- site_fixture()
  # The fixture's small grid leaves its weights on an edge: not what is tested here.
  fit <- suppressWarnings(tessera_fit(z ~ 1, sf$obs, site = "site", time = "time",
                                      coords = c("x", "y"), n_draws = 50, seed = 2,
                                      verbose = FALSE, grid = tessera_grid(extend = 0)))
  terms <- fit$record$site_terms
  expect_equal(terms$kind, "static")
  # A static level is the site's mean less the regression's, standardised;
  # the scales follow the sites' spread.
  rec <- fit$record
  site_means <- tapply(sf$obs$z, sf$obs$site, mean, na.rm = TRUE)
  expect_equal(terms$A[, 1, 1], as.vector((site_means - rec$y_center) / rec$y_scale) -
                 drop(terms$b), tolerance = 1e-10)
  expect_gt(cor(terms$c[, 1], sf$spread), 0.9)
  # The observed column of fitted() is the data as given.
  tab <- residuals(fit)
  o <- sf$obs[!is.na(sf$obs$z), ]
  m <- match(paste(o$site, o$time), paste(tab$site, tab$time))
  expect_equal(tab$observed[m], o$z, tolerance = 1e-12)
  # Restoring is the inverse of the transform at any draws.
  a <- array(rnorm(20 * 3), c(20, 1, 3))
  at <- tessera:::restore_site_terms(rec, a, 1:20, rep(4L, 20), matrix(rec$X[, , 4], 20))
  g <- drop(rec$X[, , 4] %*% terms$b)
  expect_equal(as.vector((at[, 1, ] - g - terms$A[, 1, 1]) / terms$c[, 1] + g), as.vector(a))
})

test_that("forecasts revert to each site's level and their spread follows each site's scale", {
  sf <- site_fixture(T = 60)
  fit_with <- function(...)
    suppressWarnings(tessera_fit(z ~ 1, sf$obs, site = "site", time = "time",
                                 coords = c("x", "y"), n_draws = 200, seed = 2, verbose = FALSE,
                                 grid = tessera_grid(extend = 0), ...))
  on <- fit_with()
  off <- fit_with(site_level = "none", site_scale = FALSE)
  far <- function(fit) {
    p <- predict(fit, h = 7)
    p[p$h == 7, ]
  }
  p_on <- far(on); p_off <- far(off)
  site_means <- tapply(sf$obs$z, sf$obs$site, mean, na.rm = TRUE)
  # Seven steps ahead with rho <= 0.9 mostly forgotten: the level, not the grand mean.
  expect_lt(mean(abs(p_on$mean - site_means)), 0.5 * mean(abs(p_off$mean - site_means)))
  ratio <- tapply(p_on$sd, sf$spread, mean)
  expect_gt(ratio[["2"]] / ratio[["0.5"]], 2)
  expect_lt(diff(range(tapply(p_off$sd, sf$spread, mean))) / mean(p_off$sd), 0.3)
})

test_that("forecast weights per horizon are stored, read and used", {
  sf <- site_fixture()
  fit <- suppressWarnings(tessera_fit(z ~ 1, sf$obs, site = "site", time = "time",
                                      coords = c("x", "y"), n_draws = 50, seed = 2,
                                      verbose = FALSE, horizons = 4,
                                      grid = tessera_grid(extend = 0)))
  W <- weights(fit, "forecast")
  expect_equal(dim(W), c(nrow(fit$grid), 4))
  expect_equal(unname(W[, 1]), unname(fit$weights$global))
  expect_equal(colSums(W), c(h1 = 1, h2 = 1, h3 = 1, h4 = 1), tolerance = 1e-8)
  # Horizon 3's weights from the stacked 3-step scores, as the fit made them.
  hd <- tessera:::store_horizon_densities(fit$store, 4L, 1L)
  sw <- stack_weights_v2(hd[[3]], fit$weights$tol, 500L)
  expect_equal(unname(W[, 3]), sw$W[, ncol(sw$W)], tolerance = 1e-10)
  expect_equal(weights(fit, "forecast", h = 9)$weight, unname(W[, 4]))
  expect_output(print(fit), "forecast weights per horizon")
  expect_error(weights(fit, "time", h = 2), "'h'")
  # A horizon with too few scored steps borrows from the last that has them.
  short <- suppressWarnings(tessera_fit(z ~ 1, sf$obs[sf$obs$time <= 14, ], site = "site",
                                        time = "time", coords = c("x", "y"), n_draws = 20,
                                        seed = 2, verbose = FALSE, horizons = 6,
                                        grid = tessera_grid(extend = 0)))
  expect_equal(short$horizons$from, c(1:4, 4L, 4L))
  expect_output(print(short), "take the weights of 4")
  expect_error(tessera_fit(z ~ 1, sf$obs, site = "site", time = "time", coords = c("x", "y"),
                           horizons = 0), "'horizons'")
  expect_error(tessera_fit(z ~ 1, sf$obs, site = "site", time = "time", coords = c("x", "y"),
                           site_level = "monthly"), "'site_level'")
  expect_error(tessera_fit(z ~ 1, sf$obs, site = "site", time = "time", coords = c("x", "y"),
                           site_level = "seasonal"), "'season'")
})

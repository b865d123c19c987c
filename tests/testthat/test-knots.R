# The filter with spatial effects on knots against a textbook Kalman filter
# of the vectorised state [B; W*] in plain R: F_t = [X_t, A], A = K_sk
# K_kk^-1, evolution blockdiag(G, rho I_r), step variance blockdiag(beta I_p,
# K_kk), noise diag(c_s (1 - alpha) / alpha + d_s), d_s = 1 - (A K_ks)_ss. Every
# n x n matrix is formed here on purpose; rows with any NA are dropped.
knots_ref_filter <- function(Y, X, D_kk, D_sk, alpha, phi, smooth, prior, G, rho, beta,
                             scale = 1) {
  K_kk <- matern_ref(D_kk, phi, smooth)
  K_sk <- matern_ref(D_sk, phi, smooth)
  A <- K_sk %*% solve(K_kk)
  d <- pmax(1 - rowSums(A * K_sk), 0)
  V <- scale * (1 - alpha) / alpha + d
  lapply(dense_ref_filter(Y, X, A, V, K_kk, prior, G, rho, beta),
         function(st) st[names(st) != "observed"])
}

# 14 sites, 5 knots (one of them on site 3), q = 2, p = 2, T = 6: step 2
# unobserved, site 4 never observed, rows with one response missing.
knots_fixture <- function(seed = 3) {
  set.seed(seed)
  n <- 14; r <- 5; q <- 2; p <- 2; TT <- 6
  s <- matrix(runif(2 * n), n)
  k <- rbind(s[3, ], matrix(runif(2 * (r - 1)), r - 1))
  D_kk <- unname(as.matrix(dist(k)))
  D_sk <- sqrt(outer(s[, 1], k[, 1], "-")^2 + outer(s[, 2], k[, 2], "-")^2)
  X <- array(c(rep(1, n * TT), rnorm(n * TT)), c(n, TT, p))
  X <- aperm(X, c(1, 3, 2))
  Y <- array(rnorm(n * q * TT), c(n, q, TT))
  Y[, , 2] <- NA
  Y[4, , ] <- NA
  Y[7, 1, 3] <- NA
  Y[9, 2, 5] <- NA
  X[4, 2, 1] <- NA
  prior <- list(m = matrix(0.1, p + r, q), C_bb = diag(p), C_bw = matrix(0, p, r),
                C_ww = 0.5 * diag(r), Psi = diag(q) + 0.2, nu = 3)
  list(Y = Y, X = X, D_kk = D_kk, D_sk = D_sk, prior = prior, n = n, r = r, p = p, q = q, TT = TT,
       knots = k)
}

test_that("the knots filter matches the dense Kalman filter of [B; W*], gaps included", {
  fx <- knots_fixture()
  cases <- list(
    list(name = "exponential, G != I", G = matrix(c(0.9, 0.1, 0, 0.8), 2), rho = 0.9,
         grid = cbind(alpha = c(0.5, 0.8, 0.95), phi = c(3, 3, 8), rho = c(0.9, 0.6, 1),
                      nu = 0.5, beta = c(1, 1e-2, 0.3))),
    list(name = "Matern, identity evolution", G = diag(2), rho = 1,
         grid = cbind(alpha = c(0.7, 0.3), phi = c(4, 10), rho = 1, nu = c(1.5, 2.5),
                      beta = c(1e-4, 1))),
    list(name = "a noise scale per site", G = diag(2), rho = 0.9, scale = seq(0.4, 2.5, length.out = fx$n),
         grid = cbind(alpha = c(0.5, 0.9), phi = c(3, 6), rho = c(0.9, 1), nu = 0.5, beta = 0.1)))
  for (cs in cases) {
    sc <- if (is.null(cs$scale)) numeric(0) else cs$scale
    ptr <- tessera:::.store_knots_filter(fx$Y, fx$X, fx$D_kk, fx$D_sk, cs$grid, fx$prior, cs$G,
                                         sc, 1L)
    info <- tessera:::.store_info(ptr)
    expect_equal(unname(info[c("p", "n", "q", "steps", "models")]),
                 c(fx$p, fx$r, fx$q, fx$TT, nrow(cs$grid)), info = cs$name)
    dens <- tessera:::.store_densities(ptr, FALSE)
    strict <- tessera:::.store_densities(ptr, TRUE)
    for (i in seq_len(nrow(cs$grid))) {
      g <- cs$grid[i, ]
      ref <- knots_ref_filter(fx$Y, fx$X, fx$D_kk, fx$D_sk, g[["alpha"]], g[["phi"]], g[["nu"]],
                              fx$prior, cs$G, g[["rho"]], g[["beta"]],
                              if (length(sc)) sc else 1)
      for (t in seq_len(fx$TT)) {
        lab <- sprintf("%s, model %d, step %d", cs$name, i, t)
        st <- tessera:::.store_state(ptr, i, t)
        for (nm in c("m", "C_bb", "C_bw", "C_ww", "Psi", "nu"))
          expect_equal(unname(st[[nm]]), unname(ref[[t]][[nm]]), tolerance = 1e-8,
                       info = paste(lab, nm))
        expect_equal(is.na(strict[[t]][, i]), is.na(ref[[t]]$strict), info = lab)
        expect_equal(strict[[t]][, i], ref[[t]]$strict, tolerance = 1e-8, info = paste(lab, "strict"))
        expect_equal(dens[[t]][, i], ref[[t]]$density, tolerance = 1e-8, info = paste(lab, "density"))
      }
    }
  }
})

test_that("one and two threads give the same knots filter", {
  fx <- knots_fixture(5)
  grid <- cbind(alpha = c(0.5, 0.8, 0.9), phi = c(3, 5, 5), rho = c(0.9, 1, 0.7), nu = 0.5, beta = 1)
  run <- function(th) tessera:::.store_knots_filter(fx$Y, fx$X, fx$D_kk, fx$D_sk, grid, fx$prior,
                                                    diag(2), numeric(0), th)
  a <- run(1L); b <- run(2L)
  expect_identical(tessera:::.store_densities(a, TRUE), tessera:::.store_densities(b, TRUE))
  expect_identical(tessera:::.store_state(a, 3, 6), tessera:::.store_state(b, 3, 6))
})

test_that("the knots filter refuses bad input, naming the argument or grid value", {
  fx <- knots_fixture()
  grid <- cbind(alpha = 0.5, phi = 3, rho = 1, nu = 0.5, beta = 1)
  good <- list(Y_cube = fx$Y, X_cube = fx$X, D_kk = fx$D_kk, D_sk = fx$D_sk, grid = grid,
               prior = fx$prior, G = diag(2), scale = numeric(0), n_threads = 1L)
  bad <- list(
    D_kk = list(D_kk = fx$D_kk[-1, ]),
    D_sk = list(D_sk = fx$D_sk[, -1]),
    D_sk = list(D_sk = replace(fx$D_sk, 5, NA)),
    Y_cube = list(Y_cube = fx$Y[-1, , ]),
    Y_cube = list(Y_cube = replace(fx$Y, 3, Inf)),
    X_cube = list(X_cube = fx$X[, , 1:2]),
    `prior\\$C_ww` = list(prior = modifyList(fx$prior, list(C_ww = diag(3)))),
    n_threads = list(n_threads = -1L),
    scale = list(scale = rep(1, 3)),
    scale = list(scale = replace(rep(1, fx$n), 2, 0)),
    scale = list(scale = replace(rep(1, fx$n), 2, NA)),
    `phi = 0` = list(grid = replace(grid, 2, 0)),
    `alpha = 1.*site 3` = list(grid = replace(grid, 1, 1)))
  for (i in seq_along(bad))
    expect_error(do.call(tessera:::.store_knots_filter, modifyList(good, bad[[i]])),
                 names(bad)[i], info = names(bad)[i])
})

test_that("held-out scores on knots refuse bad folds and level errors, naming them", {
  fx <- knots_fixture()
  grid <- cbind(alpha = 0.5, phi = 3, rho = 1, nu = 0.5, beta = 1)
  q <- fx$q; n <- fx$n; TT <- fx$TT
  good <- list(Y_cube = fx$Y, X_cube = fx$X, D_kk = fx$D_kk, D_sk = fx$D_sk, grid = grid,
               prior = fx$prior, G = diag(2), scale = numeric(0),
               folds = rep(1:2, length.out = n), level_factor = rep(0.1, n),
               level_cov = array(diag(q), c(q, q, TT)), n_threads = 1L)
  expect_length(do.call(tessera:::.knots_held_out, good), TT)
  bad <- list(
    folds = list(folds = 1:2),
    folds = list(folds = rep(-1L, n)),
    level_factor = list(level_factor = rep(0.1, n - 1)),
    level_factor = list(level_factor = replace(rep(0.1, n), 2, NA)),
    level_factor = list(level_factor = replace(rep(0.1, n), 2, -1)),
    level_cov = list(level_cov = array(diag(q), c(q, q, TT - 1))),
    level_cov = list(level_cov = array(0, c(0, 0, 0))),
    level_cov = list(level_cov = replace(array(diag(q), c(q, q, TT)), 1, Inf)),
    `one \\(phi, nu\\)` = list(grid = rbind(grid, replace(grid, 2, 6))))
  for (i in seq_along(bad))
    expect_error(do.call(tessera:::.knots_held_out, modifyList(good, bad[[i]])),
                 names(bad)[i], info = names(bad)[i])
})

test_that("a fit on knots runs every stage, reproducibly, and reads like a full fit", {
  d <- fit_data(n = 30, T = 8, n_new = 3, T_ahead = 2)
  long <- as_long(d)
  long$y1[c(5, 40)] <- NA
  long$y2[c(5, 41)] <- NA
  # This small grid puts its weight on an edge; the warning is not the point here.
  f1 <- suppressMessages(suppressWarnings(quick_fit(long, knots = 8)))
  f2 <- suppressMessages(suppressWarnings(quick_fit(long, knots = 8)))
  expect_identical(f1$knots$coords, f2$knots$coords)
  expect_equal(dim(f1$knots$coords), c(8, 2))
  expect_null(f1$record$D)
  expect_equal(dim(f1$draws[[8]]), c(2 + 8, 2, 60))
  expect_true(all(f1$paths$models %in% seq_len(nrow(f1$grid))))
  expect_equal(sum(f1$weights$global), 1, tolerance = 1e-6)
  expect_true(all(is.finite(f1$weights$kriging)))
  expect_identical(fitted(f1), fitted(f2))
  expect_match(paste(capture.output(print(f1)), collapse = " "), "on 8 knots")
  expect_match(paste(capture.output(print(summary(f1))), collapse = " "), "8 knots")
  fv <- fitted(f1)
  expect_true(all(is.finite(fv$mean)))

  new <- data.frame(site = rep(c("n1", "n2", "n3"), 2), time = rep(c(8, 10), each = 3),
                    x = 0.2, lon = rep(d$new$coords[, 1], 2), lat = rep(d$new$coords[, 2], 2))
  fut <- data.frame(site = sprintf("s%02d", rep(1:30, 2)), time = rep(9:10, each = 30),
                    x = as.vector(d$future$X[, 2, ]))
  pk <- predict(f1, new, seed = 3)
  pf <- predict(f1, fut, seed = 3)
  expect_setequal(unique(pk$type), "kriging")
  expect_setequal(unique(pf$type), "forecast")
  for (p in list(pk, pf)) expect_true(all(is.finite(p$mean) & p$sd > 0 & p$lower < p$upper))
  # Forecasts further ahead are wider on a random walk.
  expect_gt(mean(pf$sd[pf$h == 2]), mean(pf$sd[pf$h == 1]))
  expect_identical(predict(f1, new, seed = 3), pk)

  # Knots given as coordinates are kept as they are.
  k <- as.matrix(unique(long[, c("lon", "lat")]))[c(2, 9, 17, 25), ]
  f3 <- suppressMessages(suppressWarnings(quick_fit(long, knots = k)))
  expect_equal(f3$knots$coords, unname(k))
})

test_that("knots on the sphere are k-means of unit vectors projected back", {
  set.seed(1)
  xy <- cbind(c(runif(40, -10, 0), runif(40, 170, 180)), runif(80, 40, 60))
  k <- tessera:::place_knots(xy, 2L, "great_circle", c(0.3, 0.6))
  expect_equal(dim(k), c(2, 2))
  expect_true(all(k[, 2] > 40 & k[, 2] < 60))
  # One centre per cluster of longitudes, on its side of the sphere.
  expect_equal(sort(round(k[, 1] / 90)), c(-0, 2))
  expect_identical(k, tessera:::place_knots(xy, 2L, "great_circle", c(0.3, 0.6)))
})

test_that("tessera_fit refuses bad knots, naming the argument", {
  long <- as_long(fit_data(n = 10, T = 4))
  bad <- list(0, 10, 2.5, -1, NA, "a", c(2, 3), matrix(c(0, 1, NA, 1), 2),
              matrix(0, 2, 3), matrix(c(0, 0, 1, 1), 2))
  for (k in bad)
    expect_error(quick_fit(long, knots = k), "knots", info = paste(format(k), collapse = " "))
})

test_that("kriging and forecast draws on knots follow the dense reference's predictive law", {
  fx <- knots_fixture(9)
  G <- matrix(c(0.9, 0.1, 0, 0.8), 2)
  grid <- cbind(alpha = 0.6, phi = 3, rho = 0.8, nu = 0.5, beta = 0.5)
  ptr <- tessera:::.store_knots_filter(fx$Y, fx$X, fx$D_kk, fx$D_sk, grid, fx$prior, G,
                                       numeric(0), 1L)
  env <- new.env()
  env$ptr <- ptr; env$grid <- grid; env$recipe <- list()
  store <- structure(list(env = env),
                     class = c("tessera_store_knots", "tessera_store_local", "tessera_store"))
  set.seed(4)
  kn <- list(D_kk = fx$D_kk, D_sk = fx$D_sk)
  fit <- list(store = store, grid = grid, n_threads = 1L, evolution = list(G = G),
              knots = list(coords = matrix(0, fx$r, 2), bases = tessera:::knot_bases(kn, grid)))
  ref <- knots_ref_filter(fx$Y, fx$X, fx$D_kk, fx$D_sk, 0.6, 3, 0.5, fx$prior, G, 0.8, 0.5)
  last <- ref[[fx$TT]]
  p <- fx$p; r <- fx$r; q <- fx$q
  C <- rbind(cbind(last$C_bb, last$C_bw), cbind(t(last$C_bw), last$C_ww))
  E_sigma <- diag(last$Psi) / (last$nu - q - 1)
  K_kk <- matern_ref(fx$D_kk, 3, 0.5)
  # New sites: their distances to the knots, rows of A and d from the dense kernel.
  new_xy <- matrix(runif(4), 2)
  D_nk <- sqrt(outer(new_xy[, 1], fx$knots[, 1], "-")^2 + outer(new_xy[, 2], fx$knots[, 2], "-")^2)
  K_nk <- matern_ref(D_nk, 3, 0.5)
  A_new <- K_nk %*% solve(K_kk); d_new <- 1 - rowSums(A_new * K_nk)
  X_new <- cbind(1, c(0.3, -1))
  S <- 20000
  tessera:::seed_rng_v2(0.2, 0.7); set.seed(8)
  models <- rep(1L, S)
  kd <- tessera:::knots_krige(fit, X_new, D_nk, fx$TT, models)
  Gt <- rbind(cbind(G, matrix(0, p, r)), cbind(matrix(0, r, p), 0.8 * diag(r)))
  R <- Gt %*% C %*% t(Gt) + rbind(cbind(0.5 * diag(p), matrix(0, p, r)),
                                   cbind(matrix(0, r, p), K_kk))
  X_f <- matrix(fx$X[, , 1], fx$n)  # any design for the step ahead
  A_s <- matern_ref(fx$D_sk, 3, 0.5) %*% solve(K_kk)
  d_s <- 1 - rowSums(A_s * matern_ref(fx$D_sk, 3, 0.5))
  X_f[4, ] <- c(1, 0.5)
  fc <- tessera:::knots_forecast(fit, array(X_f, c(fx$n, p, 1)), matrix(1), 0L, S, fx$TT)[[1]]
  cases <- list(
    kriging = list(draws = kd, F = cbind(X_new, A_new), Cov = C, d = d_new, m = last$m),
    forecast = list(draws = fc, F = cbind(X_f, A_s), Cov = R, d = d_s, m = Gt %*% last$m))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    a <- rowSums((cs$F %*% cs$Cov) * cs$F) + (1 - 0.6) / 0.6 + cs$d
    mu <- cs$F %*% cs$m
    for (j in seq_len(q)) {
      x <- matrix(cs$draws[, j, ], nrow(cs$F))
      v <- a * E_sigma[j]
      expect_true(all(abs(rowMeans(x) - mu[, j]) < 4.5 * sqrt(v / S)), info = paste(nm, j))
      # The variance of a t with many degrees of freedom: within 6% at S = 20,000.
      expect_true(all(abs(apply(x, 1, var) / v - 1) < 0.06), info = paste(nm, j))
    }
  }
})

test_that("held-out densities on knots are the dense filter's without the fold, scored per site", {
  fx <- knots_fixture(4)
  q <- fx$q; p <- fx$p
  grid <- cbind(alpha = c(0.6, 0.8), phi = c(3, 6), rho = c(0.9, 1), nu = 0.5, beta = c(1, 0.1))
  folds <- rep(c(1L, 2L, 0L), length.out = fx$n)
  # The fitted sites' noise has their own scale; a held-out site is scored
  # as a new one, with c = 1.
  sc <- exp(sin(seq_len(fx$n)))
  none <- list(numeric(0), array(0, c(0, 0, 0)))
  ho <- tessera:::.knots_held_out(fx$Y, fx$X, fx$D_kk, fx$D_sk, grid, fx$prior, diag(p), sc,
                                  folds, none[[1]], none[[2]], 1L)
  # A predicted level's error N(0, v_j S_L(t)) joins a held-out row's law as
  # v_j tr(E[Sigma^-1] S_L(t)) / q times Sigma (one kernel a call).
  v_lev <- seq(0.1, 1, length.out = fx$n)
  S_lev <- array(0, c(q, q, fx$TT))
  for (t in seq_len(fx$TT)) S_lev[, , t] <- crossprod(matrix(sin(t + 1:(2 * q)), 2, q)) + diag(q)
  ho_lev <- lapply(seq_len(nrow(grid)), function(i)
    tessera:::.knots_held_out(fx$Y, fx$X, fx$D_kk, fx$D_sk, grid[i, , drop = FALSE], fx$prior,
                              diag(p), sc, folds, v_lev, S_lev, 1L))
  # Sigma ~ IW(nu, Psi) and a row ~ N(mean, a Sigma): a multivariate t with
  # nu - q + 1 degrees of freedom and scale a Psi / (nu - q + 1).
  mvt <- function(dev, a, nu, Psi) {
    df <- nu - q + 1; S <- a * Psi / df
    lgamma((df + q) / 2) - lgamma(df / 2) - q / 2 * log(df * pi) -
      0.5 * as.numeric(determinant(S)$modulus) - (df + q) / 2 * log1p(drop(dev %*% solve(S, dev)) / df)
  }
  for (i in seq_len(nrow(grid))) for (f in 1:2) {
    held <- which(folds == f)
    Yf <- fx$Y; Yf[held, , ] <- NA
    g <- grid[i, ]
    ref <- knots_ref_filter(Yf, fx$X, fx$D_kk, fx$D_sk, g[["alpha"]], g[["phi"]], 0.5, fx$prior,
                            diag(p), g[["rho"]], g[["beta"]], sc)
    K_sk <- matern_ref(fx$D_sk, g[["phi"]], 0.5)
    A <- K_sk %*% solve(matern_ref(fx$D_kk, g[["phi"]], 0.5))
    d <- pmax(1 - rowSums(A * K_sk), 0)
    for (t in seq_len(fx$TT)) {
      st <- ref[[t]]
      C <- rbind(cbind(st$C_bb, st$C_bw), cbind(t(st$C_bw), st$C_ww))
      for (j in held) {
        lab <- sprintf("model %d, fold %d, step %d, site %d", i, f, t, j)
        y <- fx$Y[j, , t]
        if (anyNA(y)) {
          expect_true(is.na(ho[[t]][j, i]), info = lab)
          next
        }
        Fj <- c(fx$X[j, , t], A[j, ])
        a <- drop(Fj %*% C %*% Fj) + (1 - g[["alpha"]]) / g[["alpha"]] + d[j]
        expect_equal(ho[[t]][j, i], mvt(y - drop(Fj %*% st$m), a, st$nu, st$Psi),
                     tolerance = 1e-8, info = lab)
        a_lev <- a + v_lev[j] * st$nu * sum(diag(solve(st$Psi, S_lev[, , t]))) / q
        expect_equal(ho_lev[[i]][[t]][j, 1], mvt(y - drop(Fj %*% st$m), a_lev, st$nu, st$Psi),
                     tolerance = 1e-8, info = lab)
      }
    }
    expect_true(all(is.na(vapply(ho, function(h) h[folds == 0, i], numeric(sum(folds == 0))))))
  }
})

test_that("h-step densities on knots are the dense reference's h-step law from each origin", {
  fx <- knots_fixture(6)
  p <- fx$p; r <- fx$r; q <- fx$q; H <- 3L
  G <- matrix(c(0.9, 0.1, 0, 0.8), 2)
  grid <- cbind(alpha = c(0.6, 0.85), phi = c(3, 7), rho = c(0.8, 1), nu = c(0.5, 1.5),
                beta = c(0.5, 1e-2))
  sc <- exp(cos(seq_len(fx$n)))
  ptr <- tessera:::.store_knots_filter(fx$Y, fx$X, fx$D_kk, fx$D_sk, grid, fx$prior, G, sc, 1L)
  hd <- tessera:::.store_knots_horizon_densities(ptr, fx$Y, fx$X, fx$D_kk, fx$D_sk, G, grid, sc,
                                                 H, 1L)
  expect_equal(lengths(hd), fx$TT - seq_len(H))
  mvt <- function(dev, Qjj, nu, Psi) {
    S <- Qjj * Psi / nu
    lgamma((nu + q) / 2) - lgamma(nu / 2) - q / 2 * log(nu * pi) -
      0.5 * as.numeric(determinant(S)$modulus) - (nu + q) / 2 * log1p(drop(dev %*% solve(S, dev)) / nu)
  }
  for (i in seq_len(nrow(grid))) {
    g <- grid[i, ]
    ref <- knots_ref_filter(fx$Y, fx$X, fx$D_kk, fx$D_sk, g[["alpha"]], g[["phi"]], g[["nu"]],
                            fx$prior, G, g[["rho"]], g[["beta"]], sc)
    K_kk <- matern_ref(fx$D_kk, g[["phi"]], g[["nu"]])
    K_sk <- matern_ref(fx$D_sk, g[["phi"]], g[["nu"]])
    A <- K_sk %*% solve(K_kk)
    V <- sc * (1 - g[["alpha"]]) / g[["alpha"]] + pmax(1 - rowSums(A * K_sk), 0)
    Gf <- rbind(cbind(G, matrix(0, p, r)), cbind(matrix(0, r, p), g[["rho"]] * diag(r)))
    Wf <- rbind(cbind(g[["beta"]] * diag(p), matrix(0, p, r)), cbind(matrix(0, r, p), K_kk))
    for (j in seq_len(fx$TT - 1)) {
      st <- ref[[j]]
      a <- st$m
      R <- rbind(cbind(st$C_bb, st$C_bw), cbind(t(st$C_bw), st$C_ww))
      for (h in seq_len(min(H, fx$TT - j))) {
        a <- Gf %*% a
        R <- Gf %*% R %*% t(Gf) + Wf
        Fh <- cbind(matrix(fx$X[, , j + h], fx$n, p), A)
        Qd <- rowSums((Fh %*% R) * Fh) + V
        err <- matrix(fx$Y[, , j + h], fx$n, q) - Fh %*% a
        want <- vapply(seq_len(fx$n), function(s)
          if (anyNA(err[s, ])) NA_real_ else mvt(err[s, ], Qd[s], st$nu, st$Psi), 1)
        expect_equal(hd[[h]][[j]][, i], want, tolerance = 1e-8,
                     info = sprintf("model %d, origin %d, h = %d", i, j, h))
      }
    }
  }
})

test_that("grid extension on knots stops alpha below 1 and drops rows the grid holds", {
  grid <- cbind(alpha = c(0.9, 0.999), phi = 2, rho = 1, nu = 0.5, beta = 1)
  # 3 significant digits past alpha = 0.994 round to 1, which knots refuse.
  ext <- list(rows = cbind(alpha = c(1, 1, 0.5), phi = c(2, 3, 2), rho = 1, nu = 0.5, beta = 1),
              edges = "alpha 0.994 -> 1")
  out <- tessera:::knots_extension(ext, grid)$rows
  expect_equal(unname(out[, c("alpha", "phi")]), rbind(c(0.999, 3), c(0.5, 2)))
  expect_equal(nrow(tessera:::knots_extension(list(rows = grid[0, , drop = FALSE]), grid)$rows), 0)
})

test_that("the knots' level map is the kriging map of their own covariance, with its error", {
  fx <- knots_fixture(8)
  n <- fx$n; q <- fx$q
  set.seed(2)
  rec <- list(Y = array(0, c(n, q, 1)),
              site_terms = list(kind = "static", A = array(rnorm(n * q), c(n, q, 1))))
  from <- c(1:3, 5:12)                       # site 3 sits on a knot (d = 0)
  D_nk <- rbind(fx$D_sk[c(4, 13), ], 0.7 * fx$D_sk[14, ] + 0.1)
  for (cs in list(list(phi = 3, nu = 0.5, tau = 0), list(phi = 6, nu = 1.5, tau = 0.3))) {
    b <- tessera:::knot_kernel_factor(fx$D_kk, cs$phi, cs$nu)
    b <- c(b, tessera:::knot_rows_r(b, fx$D_sk, cs$phi, cs$nu))
    A_new <- tessera:::knot_rows_r(b, D_nk, cs$phi, cs$nu)$A
    got <- tessera:::knots_level_map(rec, b, A_new, from, cs$tau)
    # Dense: K_oo = A K_kk A' + diag(d + tau) (the 1e-6 floor as the map's),
    # K_no = A_new K_kk A_o'.
    K <- b$K
    Ao <- b$A[from, ]
    K_oo <- Ao %*% K %*% t(Ao) + diag(b$d[from] + cs$tau + 1e-6)
    want <- A_new %*% K %*% t(Ao) %*% solve(K_oo, matrix(rec$site_terms$A, n)[from, ])
    expect_equal(got, want, tolerance = 1e-8, info = sprintf("phi %g", cs$phi))
    # Its error: v = k_new + tau - K_no K_oo^-1 K_on at the targets, and S_L
    # from the leave-one-site-out errors e_i = (K^-1 l)_i / (K^-1)_ii.
    d_new <- tessera:::knot_rows_r(b, D_nk, cs$phi, cs$nu)$d
    law <- tessera:::knots_level_law(rec, b, A_new, d_new, from, cs$tau)
    K_no <- A_new %*% K %*% t(Ao)
    v <- diag(A_new %*% K %*% t(A_new)) + d_new + cs$tau - rowSums((K_no %*% solve(K_oo)) * K_no)
    expect_equal(law$v, v, tolerance = 1e-8)
    Ki <- solve(K_oo)
    E <- (Ki %*% matrix(rec$site_terms$A, n)[from, ]) / diag(Ki)
    expect_equal(law$Q, crossprod(E * sqrt(diag(Ki))) / length(from), tolerance = 1e-8)
  }
  # Harmonic levels: S_L at a step is the error of sum_k B_k(t) coef_k.
  rec_s <- list(Y = array(0, c(n, q, 4)), times = 1:4, time_step = 1,
                site_terms = list(kind = "seasonal", season = 4))
  Q <- crossprod(matrix(rnorm(20 * 5 * q), 20))
  B <- tessera:::season_basis((1:6) / 4, "seasonal")
  got <- tessera:::level_error_cov(rec_s, Q, 1:6)
  for (t in 1:6) {
    J <- kronecker(B[t, ], diag(q))
    expect_equal(got[, , t], crossprod(J, Q %*% J), tolerance = 1e-12)
  }
  rec$site_terms$kind <- "none"
  expect_null(tessera:::knots_level_map(rec, b, A_new, from))
})

test_that("a new site's level on knots is drawn with the error its map makes", {
  d <- fit_data(n = 24, T = 8)
  static <- suppressMessages(suppressWarnings(quick_fit(as_long(d), knots = 6, folds = 3)))
  # A seasonal level, drawn at a fitted step and 2 steps past the fit.
  set.seed(1)
  xy <- matrix(runif(60), 30)
  long <- expand.grid(site = 1:30, time = 1:36)
  long$east <- xy[long$site, 1]; long$north <- xy[long$site, 2]
  long$y <- sinpi(long$time / 6) * (1 + long$east) + rnorm(nrow(long), sd = 0.3)
  seasonal <- suppressWarnings(tessera_fit(y ~ 1, data = long, site = "site", time = "time",
                                           coords = c("east", "north"), knots = 6, folds = 3,
                                           n_draws = 20, seed = 1, verbose = FALSE,
                                           site_level = "seasonal", season = 12))
  S <- 20000L
  set.seed(3)
  for (cs in list(list(f = static, t = 8L), list(f = seasonal, t = 27L),
                  list(f = seasonal, t = 38L))) {
    f <- cs$f
    n <- dim(f$record$Y)[1]
    D_nk <- tessera:::cross_distance(rbind(c(0.2, 0.3), c(0.7, 0.9)), f$knots$coords,
                                     f$record$distance)
    for (m in c(1L, nrow(f$grid))) {
      lab <- sprintf("%s level, step %d, model %d", f$record$site_terms$kind, cs$t, m)
      lev <- tessera:::knots_site_level(f, rep(m, S), cs$t, D_nk)
      key <- tessera:::fit_models(f)$kernel[m]
      b <- f$knots$bases[[key]]
      rows <- tessera:::knot_rows_r(b, D_nk, b$phi, b$nu)
      law <- tessera:::knots_level_law(f$record, b, rows$A, rows$d, seq_len(n),
                                       tessera:::level_nugget(f$record, key))
      mu <- tessera:::level_of_map(f$record, law$coef, rep(cs$t, 2))
      S_L <- tessera:::level_error_cov(f$record, law$Q, cs$t)[, , 1]
      V <- outer(law$v, diag(as.matrix(S_L)))
      expect_true(all(abs(apply(lev, 1:2, mean) - mu) < 4.5 * sqrt(V / S)), info = lab)
      expect_true(all(abs(apply(lev, 1:2, var) / V - 1) < 0.06), info = lab)
      # The responses' errors are correlated as the levels' are.
      if (ncol(mu) > 1)
        expect_lt(abs(cor(lev[1, 1, ], lev[1, 2, ]) - cov2cor(S_L)[1, 2]), 0.03)
    }
  }
})

test_that("held-out sites on knots are scored with their level predicted from the other sites", {
  d <- fit_data(n = 24, T = 8)
  f <- suppressMessages(suppressWarnings(quick_fit(as_long(d), knots = 6, folds = 3)))
  expect_equal(f$record$site_terms$kind, "static")
  dens <- function(rec) tessera:::held_out_densities(f$store, rec, f$folds, f$grid, f$knots$bases)
  base <- dens(f$record)
  # Site j's own level moved: its data are those of a site 3 higher. Scored
  # with its own level it would not notice; predicted from the others it
  # must, and its fold-mates, whose levels come from the other folds, must not.
  j <- 5
  rec <- f$record
  rec$site_terms$A[j, , 1] <- rec$site_terms$A[j, , 1] + 3
  moved <- dens(rec)
  mates <- setdiff(which(f$folds == f$folds[j]), j)
  for (t in seq_along(base)) {
    expect_true(all(moved[[t]][j, ] < base[[t]][j, ] - 0.5), info = sprintf("step %d", t))
    expect_equal(moved[[t]][mates, ], base[[t]][mates, ], tolerance = 1e-12)
  }
})

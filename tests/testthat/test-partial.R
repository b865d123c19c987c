# Rows that observe some responses and not others. When the observed sets
# are nested, the column law factors along them and every observed value
# enters the fit (R/store_factored.R); these tests check the record's sets,
# that the factored store reproduces the joint store where nothing is
# partly observed, and the fit's handling of the partly observed rows.

test_that("the record finds the nested sets of responses, or says there are none", {
  obs <- function(q, rows) {
    Y <- array(1, c(length(rows), q, 1))
    for (i in seq_along(rows)) Y[i, setdiff(seq_len(q), rows[[i]]), 1] <- NA
    Y
  }
  cases <- list(
    list(q = 2, rows = list(1:2, 1, 1:2, integer(0)), order = 1:2, sizes = 1:2),
    list(q = 2, rows = list(2, 1:2), order = 2:1, sizes = 1:2),
    list(q = 3, rows = list(1, c(1, 3), 1:3, c(1, 3)), order = c(1, 3, 2), sizes = 1:3),
    list(q = 3, rows = list(c(2, 3), 3), order = c(3, 2, 1), sizes = 1:3),
    list(q = 3, rows = list(1, 2, 1:3), order = NULL),
    list(q = 3, rows = list(c(1, 2), c(1, 3)), order = NULL))
  for (cs in cases) {
    ch <- tessera:::response_chain(obs(cs$q, cs$rows))
    info <- paste(vapply(cs$rows, paste, "", collapse = ""), collapse = "|")
    if (is.null(cs$order)) {
      expect_null(ch, info = info)
      next
    }
    expect_equal(ch$order, cs$order, info = info)
    expect_equal(vapply(ch$levels, function(l) length(l$cols), 0), cs$sizes, info = info)
    # Level l's rows observe its responses, and no row is left out of level 1.
    for (l in ch$levels)
      expect_equal(as.vector(l$rows),
                   vapply(cs$rows, function(r) all(l$cols %in% r), TRUE), info = info)
  }
})

test_that("with every row observed, the factored store gives the joint store's scores, Sigma and laws", {
  d <- fit_data(n = 8, T = 5)
  fit <- suppressWarnings(quick_fit(as_long(d)))
  rec <- fit$record
  # The sets of a chain that splits the responses, on data that observes both.
  rec$partial <- list(order = c(2L, 1L), Y = rec$Y,
                      levels = list(list(cols = 2L, rows = rec$observed),
                                    list(cols = c(2L, 1L), rows = rec$observed)))
  fs <- tessera:::new_factored_store(rec, fit$grid, fit$prior, fit$evolution, 1L)
  expect_equal(tessera:::store_densities(fs), tessera:::store_densities(fit$store),
               tolerance = 1e-12)
  w <- fit$weights$global
  sp <- tessera:::sigma_posterior(fit$store, w, 10)
  sf <- tessera:::sigma_posterior(fs, w, 4000)
  expect_equal(sf$mean, sp$mean, tolerance = 1e-12)
  expect_equal(lapply(sf$par, `[[`, "mean"), lapply(sp$par, tessera:::sigma_law_mean),
               tolerance = 1e-12)
  # The composed draws of Sigma have the joint law's mean.
  se <- apply(sf$draws, 1:2, sd) / sqrt(4000)
  expect_lt(max(abs(apply(sf$draws, 1:2, mean) - sp$mean) / se), 4.5)

  ctx <- tessera:::store_context(fit)
  S <- 3000L
  set.seed(1); a <- tessera:::store_backward(fit$store, ctx, S, w)$theta
  set.seed(1); b <- tessera:::store_backward(fs, ctx, S, w)$theta
  for (t in c(1, 5)) expect_same_law(b[[t]], a[[t]], info = paste("backward, step", t))
  W <- matrix(w, ncol = 1)
  X <- rec$X[, , c(5, 5, 5)]
  set.seed(2); a <- tessera:::store_forecast(fit$store, ctx, X, W, 2L, S, 5L)
  set.seed(2); b <- tessera:::store_forecast(fs, ctx, X, W, 2L, S, 5L)
  for (h in 1:3) expect_same_law(b[[h]], a[[h]], info = paste("forecast, step", h))
  Wt <- unname(fit$weights$time[, 1:4])
  set.seed(2); a <- tessera:::store_forecast(fit$store, ctx, rec$X[, , c(1:5, 5)], Wt, 1L, S, NULL)
  set.seed(2); b <- tessera:::store_forecast(fs, ctx, rec$X[, , c(1:5, 5)], Wt, 1L, S, NULL)
  expect_length(b, length(a))
  for (h in c(1, 4, 6)) expect_same_law(b[[h]], a[[h]], info = paste("one-step, step", h))
  xy <- matrix(c(0.2, 0.7, 0.4, 0.1), 2)
  D_new <- as.matrix(dist(xy))
  D_cross <- as.matrix(dist(rbind(xy, d$coords)))[1:2, -(1:2)]
  X_new <- cbind(1, c(0.3, -0.2))
  for (t in c(3L, 7L)) {
    set.seed(3); a <- tessera:::store_krige(fit$store, ctx, X_new, D_new, D_cross, Wt, t, S)
    set.seed(3); b <- tessera:::store_krige(fs, ctx, X_new, D_new, D_cross, Wt, t, S)
    expect_equal(dim(b[[1]]), dim(a[[1]]))
    expect_same_law(simplify2array(b), simplify2array(a), info = paste("kriging, t", t))
  }
})

test_that("a fit uses the observed values of partly observed rows and imputes only the others", {
  long <- partial_long()
  expect_message(fit <- suppressWarnings(quick_fit(long)), NA)
  expect_s3_class(fit$store, "tessera_store_factored")
  # The scores of a partly observed row are those of its observed response:
  # finite, where the joint store would have none.
  part <- which(is.na(long$y2) & !is.na(long$y1))
  i <- match(long$site[part], sort(unique(long$site))); t <- long$time[part]
  dens <- tessera:::store_densities(fit$store)
  expect_true(all(vapply(seq_along(part), function(j) all(is.finite(dens[[t[j]]][i[j], ])), TRUE)))
  tab <- fitted(fit)
  key <- paste(tab$site, tab$time, tab$response)
  expect_true(all(tab$imputed[match(paste(long$site[part], long$time[part], "y2"), key)]))
  expect_false(any(tab$imputed[match(paste(long$site[part], long$time[part], "y1"), key)]))
  expect_true(all(tab$imputed[match(paste(long$site[3], long$time[3], c("y1", "y2")), key)]))
  expect_equal(sum(tab$imputed), length(part) + 2)
  # Everything downstream answers, with finite draws.
  p <- predict(fit, data.frame(site = c("s03", "s04", "new"), time = c(7, 8, 6), x = 0.1,
                               lon = c(NA, NA, 0.5), lat = c(NA, NA, 0.5)))
  expect_true(all(is.finite(p$mean)) && all(p$upper > p$lower))
  expect_equal(sort(unique(p$type)), c("forecast", "kriging"))
  expect_output(print(summary(fit)), "Sigma")
  # Read back from a file: every set's store filtered again, one message.
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(fit, path)
  back <- readRDS(path)
  nd <- data.frame(site = c("s03", "new"), time = c(7, 6), x = 0.1, lon = c(NA, 0.5),
                   lat = c(NA, 0.5))
  expect_message(b <- predict(back, nd, seed = 4), "filtering its 9 models again for each of 2")
  expect_identical(b, predict(fit, nd, seed = 4))
})

test_that("the imputation noise of a path follows that path's model at the step and its Sigma", {
  # Paths whose Sigma and models differ widely: noise drawn under another
  # path's Sigma or model would not standardise to N(0, 1).
  set.seed(21)
  n <- 40; q <- 2; p <- 1; TT <- 3; S <- 300
  grid <- cbind(alpha = c(0.2, 0.8), phi = 1, rho = 1, nu = 0.5, beta = 1)
  models <- matrix(sample(1:2, TT * S, replace = TRUE), TT, S)
  Sigma <- array(0, c(q, q, S))
  for (s in seq_len(S)) {
    sd <- c(exp(stats::runif(1, -1.5, 1.5)), exp(stats::runif(1, -1.5, 1.5)))
    r <- stats::runif(1, -0.8, 0.8)
    Sigma[, , s] <- diag(sd) %*% matrix(c(1, r, r, 1), 2) %*% diag(sd)
  }
  # Rows 1..20 miss both responses at every step; rows 21..40 observe y1 only.
  Yp <- array(stats::rnorm(n * q * TT), c(n, q, TT))
  Yp[21:40, 2, ] <- NA
  Y <- Yp
  Y[1:20, , ] <- NA
  Y[21:40, , ] <- NA
  rec <- list(Y = Y, X = array(1, c(n, p, TT)), observed = matrix(FALSE, n, TT),
              partial = list(Y = Yp[, , , drop = FALSE]))
  rec$partial$Y[1:20, , ] <- NA
  # Zero states: the observed responses' noise is then the value itself.
  draws <- rep(list(array(0, c(p + n, q, S))), TT)
  noise <- tessera:::gap_noise(rec, grid, list(models = models, Sigma = Sigma), draws)
  miss <- which(!rec$observed)
  i <- (miss - 1) %% n + 1; t <- (miss - 1) %/% n + 1
  a <- grid[, "alpha"]
  full <- NULL; cond <- NULL
  for (s in seq_len(S)) {
    sc <- sqrt((1 - a[models[t, s]]) / a[models[t, s]])
    whole <- i <= 20
    Ri <- solve(chol(Sigma[, , s]))
    full <- rbind(full, (noise[whole, , s] %*% Ri) / sc[whole])
    Sg <- Sigma[, , s]
    g <- Sg[1, 2] / Sg[1, 1]
    v <- Yp[cbind(i[!whole], 1, t[!whole])]
    expect_equal(noise[!whole, 1, s], rep(0, sum(!whole)))
    cond <- c(cond, (noise[!whole, 2, s] - v * g) / (sc[!whole] * sqrt(Sg[2, 2] - Sg[1, 2] * g)))
  }
  N <- nrow(full)
  expect_true(all(abs(colMeans(full)) < 4 / sqrt(N)))
  C <- crossprod(full) / N
  expect_true(all(abs(diag(C) - 1) < 4 * sqrt(2 / N)))
  expect_lt(abs(C[1, 2]), 4 / sqrt(N))
  expect_lt(abs(mean(cond)), 4 / sqrt(length(cond)))
  expect_lt(abs(stats::var(cond) - 1), 4 * sqrt(2 / length(cond)))
})

test_that("a fit hands the imputation the backward paths' models and Sigma", {
  fit <- suppressWarnings(quick_fit(partial_long()))
  TT <- length(fit$draws)
  expect_equal(dim(fit$paths$models), c(TT, fit$n_draws))
  expect_true(all(fit$paths$models %in% seq_len(nrow(fit$grid))))
  expect_equal(dim(fit$paths$Sigma), c(2, 2, fit$n_draws))
  # A path's own Sigma standardises its noise at wholly missing cells.
  rec <- fit$record
  miss <- which(!rec$observed)
  n <- dim(rec$Y)[1]
  i <- (miss - 1) %% n + 1; t <- (miss - 1) %/% n + 1
  whole <- which(is.na(rec$partial$Y[cbind(i, 1, t)]))
  expect_gt(length(whole), 0)
  a <- fit$grid[, "alpha"]
  z <- unlist(lapply(seq_len(fit$n_draws), function(s) {
    sc <- sqrt((1 - a[fit$paths$models[t[whole], s]]) / a[fit$paths$models[t[whole], s]])
    fit$gap_noise[whole, , s, drop = FALSE][, , 1] %*% solve(chol(fit$paths$Sigma[, , s])) / sc
  }))
  expect_lt(abs(mean(z^2) - 1), 4 * sqrt(2 / length(z)))
})

test_that("covariates must be given where a partly observed row observes a response", {
  long <- partial_long()
  j <- which(is.na(long$y2) & !is.na(long$y1))[1]
  long$x[j] <- NA
  expect_error(suppressWarnings(quick_fit(long)),
               "'data' has missing or infinite covariates where the response is observed")
})

# A factored store of the fixture's one model, its record built as the
# fit builds it.
fixture_store <- function(fx) {
  chain <- tessera:::response_chain(fx$Y)
  Yc <- fx$Y
  whole <- apply(!is.na(fx$Y), c(1, 3), all)
  for (j in seq_len(fx$q)) { s <- Yc[, j, ]; s[!whole] <- NA; Yc[, j, ] <- s }
  X <- fx$X; X[!is.finite(X)] <- 0
  rec <- list(Y = Yc, X = X, D = fx$D, observed = whole, partial = c(chain, list(Y = fx$Y)))
  grid <- cbind(alpha = fx$alpha, phi = fx$phi, rho = fx$rho, nu = 0.5, beta = fx$beta)
  evo <- list(G = fx$G)
  list(chain = chain, grid = grid,
       store = tessera:::new_factored_store(rec, grid, fx$prior, evo, 1L))
}

# The partial fixture (whole rows missing too) with rows that observe the
# first response only: nested sets.
nested_fixture <- function() {
  fx <- partial_fixture(gaps = TRUE)
  fx$Y[2, 2, 1] <- NA; fx$Y[4, 2, 3] <- NA; fx$Y[1, 2, 4] <- NA
  fx
}

test_that("with partly observed rows the posterior is the dense reference's", {
  fx <- nested_fixture()
  ns <- fixture_store(fx)
  st <- ns$store; TT <- fx$T
  expect_equal(ns$chain$order, 1:2)
  expect_length(ns$chain$levels, 2)
  ref <- partial_ref_of(fx, n_sigma = 20000)
  expect_gt(ref$ess, 5000)
  # Filtered mean at T in closed form: E[Theta_a] from the first level;
  # E[Theta_b] = m_b - m_a G0 of the second plus E[Theta_a] G0, G0 its Psi_aa^-1 Psi_ab.
  a <- tessera:::store_state(st, 1, TT)
  lo <- a[[1]]; hi <- a[[2]]
  G0 <- hi$Psi[1, 2] / hi$Psi[1, 1]
  mean_T <- cbind(lo$m, hi$m[, 2] + (lo$m - hi$m[, 1]) * G0)
  # (The first response's mean is exact in both: a floor on its zero error.)
  expect_lt(max(abs(mean_T - ref$theta_mean[[TT]]) / (ref$theta_se[[TT]] + 1e-9)), 4.5)
  # Smoothed means from the composed backward draws.
  S <- 6000L
  ctx <- list(G = fx$G, D = fx$D, grid = ns$grid, n_threads = 1L)
  set.seed(8)
  bw <- tessera:::store_backward(st, ctx, S, 1)$theta
  for (t in seq_len(TT)) {
    got <- apply(bw[[t]], 1:2, mean)
    se <- sqrt(apply(bw[[t]], 1:2, var) / S + ref$theta_se[[t]]^2)
    expect_lt(max(abs(got - ref$theta_mean[[t]]) / se), 4.5,
              label = paste("smoothed mean, step", t))
  }
  # Sigma under the prior IW(nu, Psi) that the fit's summary of Sigma reads
  # (the reference takes the prior in half units).
  fx2 <- fx
  fx2$prior$nu <- fx$prior$nu / 2; fx2$prior$Psi <- fx$prior$Psi / 2
  ref2 <- partial_ref_of(fx2, n_sigma = 20000)
  sig <- tessera:::sigma_posterior(st, 1, 10, TT)
  expect_lt(max(abs(sig$mean - ref2$Sigma_mean) / ref2$Sigma_se), 4.5)
})

# The native store of a fit's model outputs against the routines that take
# the filter output as R lists.

store_fixture <- function() {
  d <- fit_data(n = 9, T = 6)
  Y <- d$Y
  Y[2, , 3] <- NA          # a whole missing row
  Y[5, , 1] <- NA
  grid <- cbind(alpha = c(0.5, 0.9, 0.7), phi = c(2, 5, 3), rho = c(1, 0.8, 0.9),
                nu = c(0.5, 0.5, 1.5), beta = c(1e-4, 1e-4, 1))
  q <- 2; p <- 2; n <- 9
  list(Y = Y, X = d$X, D = as.matrix(dist(d$coords)), grid = grid, G = diag(p), rho = 1,
       prior = list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
                    C_ww = diag(n), nu = 3, Psi = diag(q)))
}

with_seeds <- function(expr) {
  set.seed(21)
  seed_rng_v2(0.3, 0.6)
  expr
}

test_that("the store keeps the filter output exactly, and answers as the routines on R lists", {
  fx <- store_fixture()
  ff <- spFF3_strict_v2(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, 2L)
  st <- .store_filter(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, 2L)
  info <- .store_info(st)
  expect_equal(unname(info[1:5]), c(2, 9, 2, 6, 3))
  # Packed to the lower triangle: about half the full blocks' bytes.
  expect_lt(info[["bytes"]], 0.7 * 8 * 3 * 6 * (9^2 + 9 * 2 + 2 * 9 + 4 + 9 * 3 * 2))
  expect_identical(.store_outputs(st), ff)
  expect_identical(.store_state(st, 2L, 4L), ff[[4]]$filtered_results[[2]])
  expect_identical(.store_column_law(st, 6L)[[3]],
                   ff[[6]]$filtered_results[[3]][c("nu", "Psi")])

  w <- c(0.2, 0.5, 0.3)
  W <- matrix(w, 3, 5)
  expect_identical(with_seeds(.store_backward(st, fx$G, fx$D, 40L, fx$grid, w, 2L))$theta,
                   with_seeds(weighted_backward_sample_T_v2(fx$G, fx$rho, fx$D, ff, 40L, fx$grid,
                                                            w, 2L)))
  X <- fx$X[, , c(1:6, 6, 6)]
  ref <- with_seeds(temporal_forecast_v2(fx$G, fx$rho, fx$D, fx$grid, ff, X, W, 2L, 25L, 2L))
  expect_identical(with_seeds(.store_forecast(st, fx$G, fx$D, fx$grid, X, W, 2L, 25L,
                                              0L, list(), 2L)), ref)
  # The rule's draws handed back in: the same forecast (a worker's path).
  picks <- with_seeds(.forecast_models(W, 3L, 2L, 25L, FALSE))
  expect_identical(with_seeds(.store_forecast(st, fx$G, fx$D, fx$grid, X, W, 2L, 25L,
                                              0L, picks, 2L)), ref)
  X_new <- cbind(1, c(0.2, -0.4))
  xy <- matrix(c(0.3, 0.5, 0.6, 0.1), 2)
  D_new <- as.matrix(dist(xy))
  D_cross <- matrix(runif(18), 2, 9)
  for (t in c(3L, 8L)) {
    ref <- with_seeds(spatial_interpolation_v2(fx$G, fx$rho, X_new, fx$D, D_new, D_cross,
                                               fx$grid, ff, W, t, 30L, 2L))
    expect_identical(with_seeds(.store_krige(st, fx$G, X_new, fx$D, D_new, D_cross,
                                             fx$grid, W, t, integer(0), 30L, 2L)), ref)
    k <- with_seeds(.kriging_models(W, 3L, t, 30L))
    expect_identical(with_seeds(.store_krige(st, fx$G, X_new, fx$D, D_new, D_cross,
                                             fx$grid, W, t, k, 0L, 2L)), ref)
  }

  # A store made from the R lists, and models appended after the store's own.
  st2 <- .store_from_outputs(ff)
  expect_identical(.store_outputs(st2), ff)
  more <- .store_filter(fx$Y, fx$X, fx$D, fx$grid[2, , drop = FALSE], fx$prior, fx$G, 1L)
  .store_append(st2, more)
  expect_equal(.store_info(st2)[["models"]], 4)
  expect_identical(.store_state(st2, 4L, 5L), ff[[5]]$filtered_results[[2]])
})

test_that("a forecast from a step has the law of the filtered state's chains", {
  fx <- store_fixture()
  ff <- spFF3_strict_v2(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, 2L)
  st <- .store_filter(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, 2L)
  w <- matrix(c(0.6, 0.1, 0.3), 3)
  X <- fx$X[, , c(5, 6, 6)]
  S <- 4000L
  got <- with_seeds(.store_forecast(st, fx$G, fx$D, fx$grid, X, w, 2L, S, 4L, list(),
                                    2L))
  expect_length(got, 3)
  # The same law by the routine on R lists: step 4's state given twice, its
  # first step (uniform weights) thrown away.
  ref <- with_seeds(temporal_forecast_v2(fx$G, fx$rho, fx$D, fx$grid, ff[c(4, 4)],
                                         fx$X[, , c(5, 5, 6, 6)], w, 2L, S, 2L))[-1]
  for (h in 1:3) expect_same_law(got[[h]], ref[[h]], info = paste("step", h))
})

test_that("bad stores and requests are refused with a message naming what is wrong", {
  fx <- store_fixture()
  st <- .store_filter(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, 1L)
  expect_error(.store_info(NULL), "'store' is not a native model store")
  expect_error(.store_info(new("externalptr")), "'store' is not a native model store")
  expect_error(.store_backward(st, fx$G, fx$D, 5L, fx$grid[1:2, ], c(1, 1), 1L),
               "the store holds 3 models .* the request has 2 grid rows")
  expect_error(.store_state(st, 4L, 1L), "'model' must be from 1 to 3")
  expect_error(.store_column_law(st, 7L), "'t' must be a step from 1 to 6")
  expect_error(.store_forecast(st, fx$G, fx$D, fx$grid, fx$X, matrix(1 / 3, 3, 1), 0L, 5L,
                               9L, list(), 1L), "'from' must be 0 .* or a step from 1 to 6")
  expect_error(.store_append(st, st), "cannot be appended to itself")
  other <- .store_filter(fx$Y[1:8, , ], fx$X[1:8, , ], fx$D[1:8, 1:8], fx$grid, 
                         list(m = matrix(0, 10, 2), C_bb = diag(2), C_bw = matrix(0, 2, 8),
                              C_ww = diag(8), nu = 3, Psi = diag(2)), fx$G, 1L)
  expect_error(.store_append(st, other), "store_append")
  expect_error(.store_from_outputs(list(list(filtered_results = list()))),
               "must hold \"filtered_results\", \"density_evaluations\"")
})

test_that("a fit read back from a file filters its models again and answers as before", {
  fit <- suppressWarnings(quick_fit(as_long(fit_data())))
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(fit, path)
  back <- readRDS(path)
  nd <- data.frame(site = "s03", time = 7:8, x = 0.1)
  a <- predict(fit, nd, seed = 4)
  expect_message(b <- predict(back, nd, seed = 4), "filtering its 9 models again")
  expect_identical(a, b)
  # Once: the rebuilt store is kept.
  expect_silent(predict(back, nd, seed = 4))
  expect_identical(tessera:::store_outputs(back$store), tessera:::store_outputs(fit$store))
})

# Which slots of a native store hold their covariances (steps x models):
# those whose states can be read.
kept_slots <- function(st) {
  info <- .store_info(st)
  TT <- info[["steps"]]; M <- info[["models"]]
  out <- matrix(FALSE, TT, M)
  for (t in seq_len(TT)) for (k in seq_len(M))
    out[t, k] <- !inherits(try(.store_state(st, k, t), silent = TRUE), "try-error")
  out
}

test_that("a store that scores only keeps the models asked for; the others join filtered again, to the bit", {
  fx <- store_fixture()
  full <- .store_filter(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, 2L)
  st <- .store_score(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, c(FALSE, TRUE, FALSE), 2L)
  expect_identical(kept_slots(st), matrix(rep(c(FALSE, TRUE, FALSE), each = 6), 6))
  # Scores, column laws and the horizon scores need no covariances.
  for (strict in c(TRUE, FALSE))
    expect_identical(.store_densities(st, strict), .store_densities(full, strict))
  expect_identical(.store_column_law(st, 4L), .store_column_law(full, 4L))
  expect_identical(.store_horizon_densities(st, fx$Y, fx$X, fx$G, fx$grid, 3L, 2L),
                   .store_horizon_densities(full, fx$Y, fx$X, fx$G, fx$grid, 3L, 2L))
  expect_identical(.store_state(st, 2L, 5L), .store_state(full, 2L, 5L))
  # A model scored only cannot be drawn from until it is kept.
  expect_error(.store_state(st, 1L, 5L), "model 1 at step 5 is scored only")
  expect_error(.store_backward(st, fx$G, fx$D, 5L, fx$grid, c(1, 1, 1), 1L),
               "scored only")
  # Two models' packed 9 x 9 blocks at 6 steps, less their diagonals.
  expect_equal(.store_info(full)[["bytes"]] - .store_info(st)[["bytes"]], 2 * 6 * 8 * (45 - 9))
  again <- .store_filter(fx$Y, fx$X, fx$D, fx$grid[c(1, 3), ], fx$prior, fx$G, 1L)
  .store_keep(st, again, c(1L, 3L))
  expect_identical(kept_slots(st), matrix(TRUE, 6, 3))
  expect_identical(.store_outputs(st), .store_outputs(full))
  # Bad requests.
  for (keep in list(TRUE, matrix(TRUE, 5, 3), matrix(TRUE, 6, 2)))
    expect_error(.store_score(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, keep, 1L),
                 "'keep' must hold one TRUE or FALSE per grid row \\(3\\), or be a steps x grid rows matrix \\(6 x 3\\)")
  expect_error(.store_score(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, c(NA, TRUE, TRUE),
                            1L), "'keep' must not be NA")
  one <- .store_filter(fx$Y, fx$X, fx$D, fx$grid[1, , drop = FALSE], fx$prior, fx$G, 1L)
  expect_error(.store_keep(st, one, 4L), "'models' must be models of the store, from 1 to 3")
  expect_error(.store_keep(st, one, c(1L, 2L)), "one model per slot")
  longer <- .store_filter(fx$Y[, , c(1:6, 6)], fx$X[, , c(1:6, 6)], fx$D, fx$grid[1, , drop = FALSE],
                          fx$prior, fx$G, 1L)
  expect_error(.store_keep(st, longer, 1L), "cover 1 to 6 of the store's steps")
  expect_error(.store_keep(st, st, 1L), "cannot keep its own models")
})

test_that("a store keeps blocks per step and model; a shorter filter fills the missing slots only", {
  fx <- store_fixture()
  full <- .store_filter(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, 2L)
  mask <- matrix(FALSE, 6, 3)
  mask[6, 1] <- TRUE; mask[c(2, 5), 2] <- TRUE
  st <- .store_score(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, mask, 2L)
  expect_identical(kept_slots(st), mask)
  expect_identical(.store_densities(st, TRUE), .store_densities(full, TRUE))
  expect_identical(.store_state(st, 2L, 5L), .store_state(full, 2L, 5L))
  expect_error(.store_state(st, 2L, 4L), "model 2 at step 4 is scored only")
  # Fifteen slots without their packed 9 x 9 blocks, less the diagonals kept.
  expect_equal(.store_info(full)[["bytes"]] - .store_info(st)[["bytes"]], 15 * 8 * (45 - 9))
  # Model 2 filtered again over steps 1-3 keeping step 3 only: step 3 joins,
  # steps 2 and 5 stay as they were, steps 4 and 6 stay scored.
  short <- .store_score(fx$Y[, , 1:3], fx$X[, , 1:3], fx$D, fx$grid[2, , drop = FALSE], fx$prior,
                        fx$G, matrix(c(FALSE, FALSE, TRUE), 3), 1L)
  .store_keep(st, short, 2L)
  mask[3, 2] <- TRUE
  expect_identical(kept_slots(st), mask)
  for (t in c(2L, 3L, 5L)) expect_identical(.store_state(st, 2L, t), .store_state(full, 2L, t))
  .store_keep(st, .store_filter(fx$Y, fx$X, fx$D, fx$grid, fx$prior, fx$G, 1L), 1:3)
  expect_identical(.store_outputs(st), .store_outputs(full))
})

test_that("a fit keeps a model's covariances only at the steps where it carries weight, and draws as if it kept all", {
  long <- as_long(fit_data())
  fit_with <- function(threshold) {
    old <- options(tessera.keep_threshold = threshold)
    on.exit(options(old))
    suppressWarnings(tessera_fit(cbind(y1, y2) ~ x, long, site = "site", time = "time",
                                 coords = c("lon", "lat"), n_draws = 60, n_threads = 1,
                                 seed = 11, verbose = FALSE,
                                 grid = tessera_grid(alpha = c(0.4, 0.7, 0.95), phi = c(2, 4, 8),
                                                     rho = c(0.7, 1))))
  }
  all <- fit_with(-1)
  fit <- fit_with(1e-6)
  TT <- 6; M <- nrow(fit$grid)
  expect_true(all(tessera:::store_kept(all$store)))
  kept <- tessera:::store_kept(fit$store)
  # Every path draws its model from the global weights at every step.
  expect_true(all(kept[, fit$weights$global > 1e-6]))
  # Some models are kept at some steps only, some at none.
  some <- colSums(kept) > 0
  expect_lt(sum(kept), TT * sum(some))
  expect_true(any(!some))
  expect_identical(fit$weights, all$weights)
  expect_identical(fit$draws, all$draws)
  expect_identical(fit$gap_noise, all$gap_noise)
  expect_identical(fit$sigma, all$sigma)
  # Kriging at the first steps (by other columns of the kriging weights),
  # in the middle and past the fit; forecasts from the last step.
  nd <- data.frame(site = c("s03", "s05", "new", "new", "new2", "new3"), time = c(8, 7, 1, 2, 5, 8),
                   x = 0.1, lon = c(NA, NA, 0.4, 0.4, 0.1, 0.7), lat = c(NA, NA, 0.4, 0.4, 0.9, 0.2))
  expect_identical(predict(fit, nd, seed = 4), predict(all, nd, seed = 4))
  ctx <- tessera:::store_context(fit)
  same <- function(f) {
    set.seed(2); seed_rng_v2(0.1, 0.2)
    a <- f(fit$store)
    set.seed(2); seed_rng_v2(0.1, 0.2)
    expect_identical(a, f(all$store))
  }
  # A forecast from an earlier step, and the one-step forecasts over the
  # fitted period (the series plot), whose first step draws every model.
  X <- fit$record$X[, , c(4:6, 6), drop = FALSE]
  same(function(st) tessera:::store_forecast(st, ctx, X, fit$weights$horizon, 1L, 30L, 3L))
  same(function(st) tessera:::store_forecast(st, ctx, fit$record$X[, , -1, drop = FALSE],
                                             fit$weights$time[, 2:4, drop = FALSE], 0L, 30L, NULL))
  # A slot no request has read is filtered again when asked for, alone.
  kept <- tessera:::store_kept(fit$store)
  slot <- which(!kept, arr.ind = TRUE)[1, ]
  expect_identical(tessera:::store_state(fit$store, slot[["col"]], slot[["row"]]),
                   tessera:::store_state(all$store, slot[["col"]], slot[["row"]]))
  kept[slot[["row"]], slot[["col"]]] <- TRUE
  expect_identical(tessera:::store_kept(fit$store), kept)
  # Kriging by models without weight, at a step they were not kept at.
  lost <- which(!some)[1]
  Xn <- matrix(c(1, 0.1), 1)
  Dc <- matrix(0.3, 1, nrow(fit$record$D))
  same(function(st) tessera:::store_krige(st, ctx, Xn, matrix(0, 1, 1), Dc, matrix(0, 0, 0), 2L,
                                          5L, rep(lost, 5L)))
  expect_identical(tessera:::store_outputs(fit$store), tessera:::store_outputs(all$store))
  expect_true(all(tessera:::store_kept(fit$store)))
  # A saved fit filters again keeping the same slots.
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(fit_with(1e-6), path)
  back <- readRDS(path)
  expect_message(p <- predict(back, nd, seed = 4), "filtering its 18 models again")
  expect_identical(p, predict(all, nd, seed = 4))
  kept <- tessera:::store_kept(back$store)
  expect_identical(kept_slots(tessera:::local_ptr(back$store)), kept)
  expect_false(all(kept))
  # Bad requests name the argument.
  expect_error(tessera:::store_keep(fit$store, 0L), "'models' must be grid rows from 1 to 18")
  expect_error(tessera:::store_keep(fit$store, 1L, 7L), "'steps' must be steps from 1 to 6")
  expect_error(tessera:::store_keep(fit$store, matrix(TRUE, 6, 3)), "'models' must be grid rows")
})

test_that("Sigma's draws follow each model's conjugate law, their models the draws' native rule", {
  fit <- suppressWarnings(quick_fit(as_long(fit_data())))
  law <- tessera:::store_sigma_law(fit$store, 6L)
  q <- 2
  # Per model: the inverse Wishart's mean S / (df - q - 1) and the variance
  # of a diagonal entry 2 S_ii^2 / ((df - q - 1)^2 (df - q - 3)).
  set.seed(5)
  S <- 20000
  for (k in c(1, 9)) {
    p <- law$par[[k]]
    dr <- tessera:::store_sigma_draws(fit$store, law, rep(k, S))
    mu <- p$S / (p$df - q - 1)
    se <- apply(dr, 1:2, sd) / sqrt(S)
    expect_lt(max(abs(apply(dr, 1:2, mean) - mu) / se), 4.5, label = paste("mean, model", k))
    v <- 2 * diag(p$S)^2 / ((p$df - q - 1)^2 * (p$df - q - 3))
    got <- apply(dr, 3, diag)
    se_v <- sqrt(apply((got - rowMeans(got))^2, 1, var) / S)
    expect_lt(max(abs(apply(got, 1, var) - v) / se_v), 4.5, label = paste("variance, model", k))
  }
  # The models of the draws now come from the native rule of the backward
  # paths, where R's sample.int chose them before: the same law (model
  # frequencies at the weights, the mixture's moments), another stream.
  for (w in list(c(0.5, 0.3, 0.15, 0.05), fit$weights$global)) {
    M <- length(w)
    set.seed(7)
    new <- tabulate(tessera:::draw_models(w, S), M) / S
    old <- tabulate(sample.int(M, S, replace = TRUE, prob = w), M) / S
    se <- sqrt(w * (1 - w) / S) + 1e-12
    expect_lt(max(abs(new - w) / se), 4.5)
    expect_lt(max(abs(new - old) / (sqrt(2) * se)), 4.5)
  }
  set.seed(8)
  sig <- tessera:::sigma_posterior(fit$store, fit$weights$global, S)
  k_old <- sample.int(9, S, replace = TRUE, prob = fit$weights$global)
  old <- tessera:::store_sigma_draws(fit$store, law, k_old)
  se <- sqrt(apply(sig$draws, 1:2, var) / S + apply(old, 1:2, var) / S)
  expect_lt(max(abs(apply(sig$draws, 1:2, mean) - apply(old, 1:2, mean)) / se), 4.5)
  expect_equal(sig$mean, Reduce(`+`, Map(function(p, wk) wk * p$S / (p$df - q - 1), law$par,
                                        fit$weights$global)), tolerance = 1e-14)
  # Bad weights name the argument of the rule.
  for (bad in list(c(0.5, NA), c(0, 0), c(1, -1), numeric(0)))
    expect_error(tessera:::draw_models(bad, 3), "'weights'")
})

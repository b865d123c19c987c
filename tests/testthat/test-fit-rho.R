# rho as a dimension of the candidate models: the fit's `rho`, how it meets
# `evolution`, and what the weights and kriging make of data with rho < 1.

test_that("a single rho is the two-column grid run with that rho", {
  d <- fit_data()
  long <- as_long(d)
  # beta = 1: the coefficients' step variance of a grid without its column.
  fit <- suppressWarnings(quick_fit(long, rho = 0.8, beta = 1))
  expect_equal(dim(fit$grid), c(9L, 5L))
  expect_true(all(fit$grid[, "rho"] == 0.8))
  expect_true(all(fit$grid[, "beta"] == 1))
  rec <- fit$record
  grid2 <- fit$grid[, 1:2]
  set.seed(11)
  u <- runif(2)
  seed_rng_v2(u[1], u[2])
  # The scalar rho of the filter is the grid's rho column; the strict
  # filter reads it from the column.
  ff <- spFF3_strict_v2(rec$Y, rec$X, rec$D, cbind(grid2, rho = 0.8), fit$prior,
                        fit$evolution$G, 1L)
  expect_identical(tessera:::store_outputs(fit$store), ff)
  plain <- spFF3_v2(rec$Y, rec$X, rec$D, grid2, fit$prior, fit$evolution$G, 0.8, 1L)
  expect_identical(lapply(plain, `[[`, "filtered_results"), lapply(ff, `[[`, "filtered_results"))
  sw <- stack_weights_v2(lapply(ff, `[[`, "strict_density_evaluations"), 1e-8, 500L)
  expect_identical(unname(fit$weights$time), sw$W)
  bs <- weighted_backward_sample_T_v2(fit$evolution$G, 0.8, rec$D, ff, 60L, grid2, sw$W[, 6], 1L)
  expect_identical(fit$draws, bs)
  # evolution = list(rho = ) is the same single rho
  ev <- suppressWarnings(quick_fit(long, evolution = list(rho = 0.8, beta = 1)))
  expect_identical(ev$draws, fit$draws)
  expect_identical(ev$weights$global, fit$weights$global)
})

test_that("rho combines with alpha and phi, and conflicting rho settings are refused", {
  d <- fit_data()
  long <- as_long(d)
  fit <- suppressWarnings(quick_fit(long, rho = c(1, 0.5)))
  g <- fit$grid
  expect_equal(nrow(g), 18)
  expect_equal(nrow(unique(g)), 18)
  expect_equal(sort(unique(g[, "rho"])), c(0.5, 1))
  w <- weights(fit)
  expect_named(w, c("alpha", "phi", "rho", "weight"))
  expect_equal(sum(w$weight), 1, tolerance = 1e-12)
  s <- summary(fit)
  expect_equal(s$rho$weight, as.vector(tapply(w$weight, w$rho, sum)), tolerance = 1e-12)
  expect_output(print(s), "Weight by rho")
  expect_output(print(fit), "weight by rho")
  # the default grid: 3 alphas x 3 phis x 3 rhos, 1 among them; models past
  # an edge, if the data ask for them, come after those
  def <- suppressWarnings(tessera_fit(cbind(y1, y2) ~ x, long, site = "site", time = "time",
                                      coords = c("lon", "lat"), n_draws = 10, n_threads = 1,
                                      seed = 1, verbose = FALSE))
  first <- def$grid[seq_len(27), , drop = FALSE]
  expect_equal(nrow(unique(first)), 27)
  expect_equal(vapply(1:3, function(j) length(unique(first[, j])), 0), c(3, 3, 3))
  expect_equal(nrow(def$grid), 27 + def$extension$added)
  expect_true(1 %in% def$grid[, "rho"])
  # a matrix grid: its rho column, or each row under every rho given
  m <- cbind(alpha = c(0.5, 0.9), phi = c(2, 4))
  expect_equal(resolve_grid(m, NULL, c(0.7, 1))[, 1:3],
               cbind(alpha = c(0.5, 0.9, 0.5, 0.9), phi = c(2, 4, 2, 4), rho = c(0.7, 0.7, 1, 1)))
  good <- list(formula = cbind(y1, y2) ~ x, data = long, site = "site", time = "time",
               coords = c("lon", "lat"), n_draws = 10, verbose = FALSE)
  bad <- list(
    list(list(rho = NA), "'rho'"),
    list(list(rho = "0.9"), "'rho'"),
    list(list(rho = 0.9, evolution = list(rho = 0.8)), "'rho'.*one place"),
    list(list(rho = 0.9, grid = cbind(m, rho = 1)), "'rho'.*one place"),
    list(list(evolution = list(rho = 0.9), grid = cbind(m, rho = 1)), "'evolution'.*one place"),
    list(list(grid = cbind(m, rho = c(1, Inf))), "'grid'.*rho"))
  for (b in bad)
    expect_error(do.call(tessera_fit, replace(good, names(b[[1]]), b[[1]])), b[[2]], info = b[[2]])
  expect_error(tessera_grid(rho = numeric(0)), "'rho'")
})

test_that("on data with rho = 0.8 the weights prefer 0.8 to 1 and kriging intervals stop widening", {
  TT <- 60
  d <- simulate_tessera_data(n = 25, n_new = 4, T = TT, T_ahead = 0, q = 1, alpha = 0.7, phi = 4,
                             rho = 0.8, Sigma = matrix(0.04), beta0 = matrix(c(1, 0.5), 2),
                             seed = 31)
  long <- as_long(d)
  fit_rho <- function(rho)
    suppressWarnings(tessera_fit(y1 ~ x, long, site = "site", time = "time",
                                 coords = c("lon", "lat"), rho = rho, n_draws = 400, beta = 1,
                                 grid = tessera_grid(alpha = c(0.4, 0.7, 0.95), phi = c(2, 4, 8)),
                                 n_threads = 1, seed = 3, verbose = FALSE))
  fit <- fit_rho(c(0.6, 0.8, 1))
  by_rho <- summary(fit)$rho
  expect_gt(by_rho$weight[by_rho$rho == 0.8], by_rho$weight[by_rho$rho == 1])

  # Interval widths at the held-out sites, an early and a late step: under
  # rho = 0.8 the effects' variance settles at 1 / (1 - 0.64) steps' worth
  # (from step 4 on, within 20% of it in sd), under a random walk it keeps
  # growing like t (sqrt(60 / 4) = 3.9 in sd, less the share of the noise).
  new <- data.frame(site = rep(sprintf("new%d", 1:4), 2), time = rep(c(4, TT), each = 4),
                    x = c(d$new$X[, 2, 4], d$new$X[, 2, TT]),
                    lon = d$new$coords[, 1], lat = d$new$coords[, 2])
  width_ratio <- function(f) {
    p <- predict(f, new, seed = 4)
    w <- p$upper - p$lower
    mean(w[p$time == TT]) / mean(w[p$time == 4])
  }
  r_decay <- width_ratio(fit_rho(0.8))
  r_walk <- width_ratio(fit_rho(1))
  expect_lt(r_decay, 1.3)
  expect_gt(r_walk, 2)
  # The average keeps some weight on rho = 1 (stacking rewards a wide
  # component), so its intervals still widen, but less than the walk's.
  expect_lt(width_ratio(fit), r_walk)
})

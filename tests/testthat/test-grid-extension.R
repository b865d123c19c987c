# The default grid follows the data past its edges; summary's covariances
# compare like with like across models.

test_that("new levels go past the edge by the grid's own spacing, crossed with the edge's rows", {
  g <- as.matrix(expand.grid(alpha = c(0.4, 0.7, 0.95), phi = c(2, 4, 8), rho = c(0.7, 0.9, 1)))
  on <- function(dim, level) as.numeric(g[, dim] == level)
  logit <- function(a) log(a / (1 - a))
  cases <- list(
    # weights, expected new levels per dimension (NULL: none)
    list(w = on("alpha", 0.4) * on("phi", 4) * on("rho", 0.9),
         new = list(alpha = signif(plogis(2 * logit(0.4) - logit(0.7)), 3))),
    list(w = on("alpha", 0.95) * on("phi", 8) * on("rho", 0.9),
         new = list(alpha = signif(plogis(2 * logit(0.95) - logit(0.7)), 3), phi = 16)),
    list(w = on("alpha", 0.7) * on("phi", 2) * on("rho", 0.7),
         new = list(phi = 1, rho = 0.5)),
    # alpha = 1 and rho = 1 are bounds, not edges; interior tops add nothing
    list(w = on("alpha", 0.7) * on("phi", 4) * on("rho", 1), new = list()))
  for (cs in cases) {
    w <- cs$w / sum(cs$w)
    ext <- grid_extension(g, w)
    info <- paste(names(cs$new), collapse = ",")
    for (d in c("alpha", "phi", "rho")) {
      got <- setdiff(unique(ext$rows[, d]), g[, d])
      want <- if (is.null(cs$new[[d]])) numeric(0) else cs$new[[d]]
      expect_equal(sort(got), want, tolerance = 1e-12, info = paste(info, d))
    }
    # the weighted cell with the new levels in every non-empty subset of the
    # extended dimensions (corners included)
    expect_equal(nrow(ext$rows), 2^length(cs$new) - 1, info = info)
    expect_false(any(duplicated(rbind(g, ext$rows))), info = info)
  }
  # Crossed with the levels of the other dimensions that carry weight, even
  # in combinations that had none: 2 phi x 2 rho at the new alpha.
  w <- 0.5 * on("alpha", 0.4) * (on("phi", 4) * on("rho", 0.9) + on("phi", 8) * on("rho", 1))
  ext <- grid_extension(g, w)
  expect_equal(ext$rows[order(ext$rows[, 2], ext$rows[, 3]), ],
               cbind(alpha = 0.16, phi = c(4, 4, 8, 8), rho = c(0.9, 1, 0.9, 1)))
  # Within a budget of models fewer levels are crossed: at the last, the top
  # level of each other dimension alone.
  expect_equal(nrow(tessera:::grid_extension_within(g, w, 4)$rows), 4)
  expect_equal(tessera:::grid_extension_within(g, w, 2)$rows,
               cbind(alpha = 0.16, phi = 4, rho = 0.9))
  # further columns (smoothness, drift) ride along unchanged
  g5 <- cbind(g, 2.5, 0.1)
  ext5 <- grid_extension(g5, cases[[3]]$w / sum(cases[[3]]$w))
  expect_equal(ncol(ext5$rows), 5)
  expect_true(all(ext5$rows[, 4] == 2.5 & ext5$rows[, 5] == 0.1))
  # Only the dimensions left free are extended; a later round past the
  # same edge takes a longer step (stretch, on each dimension's scale).
  w <- cases[[3]]$w / sum(cases[[3]]$w)          # phi 2 and rho 0.7 edges
  for (cs in list(list(free = "phi", stretch = NULL, new = list(phi = 1)),
                  list(free = "rho", stretch = list(rho = 2), new = list(rho = 0.3)),
                  list(free = c("phi", "rho"), stretch = list(phi = 4),
                       new = list(phi = 2 * (2 / 4)^4, rho = 0.5)),
                  list(free = "alpha", stretch = NULL, new = list()))) {
    ext <- grid_extension(g, w, free = cs$free, stretch = cs$stretch)
    info <- paste(cs$free, collapse = ",")
    for (d in c("alpha", "phi", "rho"))
      expect_equal(sort(setdiff(unique(ext$rows[, d]), g[, d])),
                   if (is.null(cs$new[[d]])) numeric(0) else cs$new[[d]], info = paste(info, d))
    expect_identical(ext$dims, as.character(names(cs$new)), info = info)
  }
  # levels bounded: phi 0 cannot shrink, rho stays >= 0
  expect_true(is.na(level_past_edge("phi", 0, 1)))
  expect_equal(level_past_edge("rho", 0.2, 0.6), 0)
  expect_true(is.na(level_past_edge("alpha", 1, 0.9)))
})

sim_rho <- function(rho, seed) {
  simulate_tessera_data(n = 25, n_new = 0, T = 25, T_ahead = 0, q = 1, Sigma = matrix(0.04),
                        alpha = 0.9, rho = rho, phi = 6, seed = seed)
}

# The simulated coefficients drift with a unit step variance: the fits take
# that beta unless a matrix grid carries its own.
fit_caught <- function(d, ...) {
  warn <- character(0)
  args <- list(...)
  if (!is.matrix(args$grid)) args$beta <- 1
  # The simulated fields have no level of their own: the grid is read on the
  # model that made them.
  if (is.null(args$site_level)) args$site_level <- "none"
  if (is.null(args$site_scale)) args$site_scale <- FALSE
  fit <- withCallingHandlers(
    do.call(tessera_fit, c(list(Y = d$Y, X = d$X, coords = d$coords, n_draws = 10, seed = 1,
                                verbose = FALSE, n_threads = 1), args)),
    warning = function(w) {
      warn <<- c(warn, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(fit = fit, warn = warn)
}

test_that("the default grid reaches a rho below its edge, and its weights are those of one pass", {
  d <- sim_rho(0.5, 3)
  r <- fit_caught(d)
  fit <- r$fit
  # The truth lies below the default rho levels (0.7, 0.9, 1): the extension
  # reaches it, then a longer step (0.1) gains less than extension_gain of
  # stacked log score per observation, so it stops there without a warning.
  ext <- fit$extension
  expect_true(all(c(0.5, 0.1) %in% fit$grid[, 3]))
  expect_gt(ext$gain[1], tessera:::extension_gain)
  expect_lte(ext$gain[ext$done], tessera:::extension_gain)
  expect_null(ext$capped)
  rw <- tapply(fit$weights$global, fit$grid[, 3], sum)
  expect_gt(sum(rw[c("0.5", "0.7")]), 0.8)
  expect_false(any(grepl("edge of the grid", r$warn)))
  expect_output(print(fit), "grid extended past its edges.*rho 0.7 -> 0.5")
  # The same models filtered in one pass as a matrix grid (never extended)
  # give the same densities and weights: the appended store is the whole fit.
  one <- fit_caught(d, grid = fit$grid)$fit
  expect_equal(nrow(one$grid), nrow(fit$grid))
  expect_equal(one$weights$global, fit$weights$global, tolerance = 1e-10)
  expect_equal(one$weights$time, fit$weights$time, tolerance = 1e-10)
  expect_equal(store_densities(one$store), store_densities(fit$store), tolerance = 1e-12)
})

test_that("levels the user gave are kept; only the others are extended, and print says so", {
  d <- sim_rho(0.1, 3)
  # rho from the grid's own levels, the fit's argument, evolution$rho
  cases <- list(
    list(args = list(grid = tessera_grid(rho = c(0.7, 0.9, 1))), rho = c(0.7, 0.9, 1),
         warn = "edge of the grid: .*the smallest rho \\(0.7\\)"),
    list(args = list(rho = c(0.3, 0.5, 0.7, 0.9)), rho = c(0.3, 0.5, 0.7, 0.9),
         warn = "edge of the grid: .*the smallest rho \\(0.3\\)"),
    list(args = list(evolution = list(rho = 0.5)), rho = 0.5, warn = NA))
  for (cs in cases) {
    r <- do.call(fit_caught, c(list(d), cs$args))
    info <- names(cs$args)
    expect_identical(sort(unique(r$fit$grid[, 3])), cs$rho, info = info)
    expect_false("rho" %in% r$fit$extension$free, info = info)
    if (!is.na(cs$warn)) expect_true(any(grepl(cs$warn, r$warn)), info = info)
    expect_output(print(r$fit), "levels of rho kept as given", info = info)
  }
  # What a grid leaves at its default, and what print says.
  for (cs in list(
    list(tessera_grid(), c("alpha", "phi", "rho"), "alpha, phi, rho \\(left at the default\\)"),
    list(tessera_grid(rho = c(0.5, 1)), c("alpha", "phi"), "alpha, phi \\(left.*; rho kept as given"),
    list(tessera_grid(range_quantiles = c(0.2, 0.8)), c("alpha", "rho"), "; phi kept as given"),
    list(tessera_grid(alpha = 0.5, phi = 1:3, rho = 1), character(0),
         "not extended \\(every level given\\)"),
    list(tessera_grid(extend = 0), character(0), "not extended \\(extend = 0\\)"))) {
    expect_identical(tessera:::grid_free(cs[[1]]), cs[[2]], info = cs[[3]])
    expect_output(print(cs[[1]]), cs[[3]])
  }
  expect_identical(tessera:::grid_free(tessera_grid(), rho = 0.5), c("alpha", "phi"))
  expect_identical(tessera:::grid_free(cbind(alpha = 0.5, phi = 1)), character(0))
})

test_that("an edge warning only when a cap stops an extension that still pays", {
  d <- sim_rho(0, 3)
  # rho = 0 is reached in three rounds (0.7 -> 0.5, then longer steps to
  # 0.1 and to 0, a bound): no warning.
  r <- fit_caught(d)
  expect_true(0 %in% r$fit$grid[, 3])
  expect_null(r$fit$extension$capped)
  expect_lte(nrow(r$fit$grid), 2 * 27)
  expect_false(any(grepl("edge of the grid", r$warn)))
  # One round allowed: the cap stops it while the weight still piles up.
  r1 <- fit_caught(d, grid = tessera_grid(extend = 1))
  expect_identical(r1$fit$extension$capped, "1 round(s)")
  expect_true(any(grepl(paste0("edge of the grid after 1 round\\(s\\) of extension, stopped at ",
                               "the cap of 1 round\\(s\\).*the smallest rho \\(0.5\\)"), r1$warn)))
  expect_output(print(r1$fit), "extension stopped at its cap of 1 round")
  # No extension: the default 27 models and the plain warning.
  r0 <- fit_caught(d, grid = tessera_grid(extend = 0))
  expect_equal(nrow(r0$fit$grid), 27)
  expect_true(any(grepl("edge of the grid: .*the smallest rho \\(0.7\\)", r0$warn)))
  expect_error(tessera_grid(extend = -1), "'extend'")
})

test_that("summary's Sigma / alpha and per-model Sigma follow the model's conjugate law", {
  d <- simulate_tessera_data(n = 12, n_new = 0, T = 8, T_ahead = 0, q = 2, alpha = 0.6,
                             rho = 0.8, phi = 4, seed = 9)
  a <- 0.6
  fit <- tessera_fit(Y = d$Y, X = d$X, coords = d$coords, grid = cbind(alpha = a, phi = 4, rho = 0.8),
                     n_draws = 10, seed = 4, verbose = FALSE, n_threads = 1)
  s <- summary(fit)
  # Closed form under the single model: Sigma ~ IW(df, S) with df = 2 nu -
  # nu0 and S = 2 Psi - Psi0 (standardised units), so E[Sigma] = S / (df -
  # q - 1), and Sigma_jj / s_j^2 ~ inverse gamma((df - q + 1) / 2, S_jj / 2).
  st <- store_state(fit$store, 1, 8)
  q <- 2
  df <- 2 * st$nu - fit$prior$nu
  S <- 2 * st$Psi - fit$prior$Psi
  sy <- fit$record$y_scale
  E <- S / (df - q - 1) * outer(sy, sy)
  up <- upper.tri(E, diag = TRUE)
  expect_equal(s$total$mean, E[up] / a, tolerance = 1e-12)
  expect_equal(s$sigma_models$mean, E[up], tolerance = 1e-12)
  expect_equal(s$alpha$weight, 1)
  # Interval ends of the diagonal against the inverse gamma's quantiles,
  # within 5 standard errors of a sample quantile (sqrt(p (1 - p) / n) / f).
  n_sig <- dim(fit$sigma$draws)[3]
  for (j in 1:2) {
    shape <- (df - q + 1) / 2; rate <- S[j, j] / 2
    for (p in c(0.025, 0.975)) {
      x <- 1 / qgamma(1 - p, shape, rate)
      dens <- dgamma(1 / x, shape, rate) / x^2
      se <- sqrt(p * (1 - p) / n_sig) / dens * sy[j]^2
      row <- which(s$total$row == paste0("y", j) & s$total$col == paste0("y", j))
      col <- if (p < 0.5) "lower" else "upper"
      expect_lt(abs(s$total[[col]][row] - x * sy[j]^2 / a), 5 * se / a)
      expect_lt(abs(s$sigma_models[[col]][row] - x * sy[j]^2), 5 * se)
    }
  }
  # A summary leaves the session's random stream where it was.
  set.seed(3); u0 <- runif(1); set.seed(3); invisible(summary(fit)); expect_equal(runif(1), u0)
  expect_output(print(s), "Sigma / alpha")
})

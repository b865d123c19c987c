test_that("the fit reproduces the native routines run on its own record, seeds and all", {
  d <- fit_data()
  # Without site terms the record holds the data as given, standardised.
  fit <- suppressWarnings(quick_fit(as_long(d), site_level = "none", site_scale = FALSE))
  rec <- fit$record
  # The record: the responses centred and scaled, the covariate too, the
  # intercept left at 1, distances between the sites.
  y1 <- d$Y[, 1, ]
  expect_equal(rec$Y[, 1, ], (y1 - mean(y1)) / sd(y1), tolerance = 1e-12)
  x <- d$X[, 2, ]
  expect_equal(rec$X[, 2, ], (x - mean(x)) / sd(x), tolerance = 1e-12)
  expect_true(all(rec$X[, 1, ] == 1))
  expect_equal(rec$D, unname(as.matrix(dist(d$coords))), tolerance = 1e-12)

  set.seed(11)
  u <- runif(2)
  seed_rng_v2(u[1], u[2])
  ff <- spFF3_strict_v2(rec$Y, rec$X, rec$D, fit$grid, fit$prior, fit$evolution$G, 1L)
  expect_identical(ff, tessera:::store_outputs(fit$store))
  # The weights stack the strict one-step scores.
  dens <- lapply(ff, `[[`, "strict_density_evaluations")
  sw <- stack_weights_v2(dens, 1e-8, 500L)
  expect_identical(unname(fit$weights$time), sw$W)
  expect_identical(unname(fit$weights$location),
                   stack_weights_by_location_v2(dens, 1e-8, 500L, 1L)$W)
  bs <- weighted_backward_sample_T_v2(fit$evolution$G, 1, rec$D, ff, 60L, fit$grid,
                                      sw$W[, 6], 1L)
  expect_identical(bs, fit$draws)

  # fitted(): the draws of X beta + w, back in the data's units.
  t <- 4
  sig <- sapply(seq_len(60), function(s) {
    th <- bs[[t]][, , s]
    rec$X[, , t] %*% th[1:2, ] + th[-(1:2), ]
  }, simplify = "array")
  m2 <- mean(d$Y[, 2, ]) + sd(d$Y[, 2, ]) * rowMeans(sig[, 2, ])
  tab <- fitted(fit)
  expect_equal(tab$mean[tab$time == t & tab$response == "y2"], m2, tolerance = 1e-10)

  # coef(): slope in the data's units is sd(y) / sd(x) times the standardised one.
  expect_equal(coef(fit)["x", "y1"], mean(bs[[6]][2, 1, ]) * sd(y1) / sd(x), tolerance = 1e-10)
})

test_that("long data and arrays give the same fit", {
  d <- fit_data()
  a <- suppressWarnings(quick_fit(as_long(d)))
  dimnames(d$Y) <- list(sprintf("s%02d", 1:10), c("y1", "y2"), NULL)
  dimnames(d$X) <- list(NULL, c("(Intercept)", "x"), NULL)
  b <- suppressWarnings(tessera_fit(Y = d$Y, X = d$X, coords = d$coords,
                                    grid = tessera_grid(alpha = c(0.4, 0.7, 0.95),
                                                        phi = c(2, 4, 8), rho = 1),
                                    n_draws = 60, n_threads = 1, seed = 11, verbose = FALSE))
  expect_identical(tessera:::store_outputs(a$store), tessera:::store_outputs(b$store))
  expect_identical(a$draws, b$draws)
  expect_equal(coef(a), coef(b), tolerance = 1e-12)
  # Shuffled rows are the same data.
  long <- as_long(d)
  c2 <- suppressWarnings(quick_fit(long[sample(nrow(long)), ]))
  expect_identical(tessera:::store_outputs(a$store), tessera:::store_outputs(c2$store))
})

test_that("results do not depend on the units of the response or of a covariate", {
  d <- fit_data()
  long <- as_long(d)
  base <- suppressWarnings(quick_fit(long))
  mg <- long; mg$y1 <- mg$y1 * 1000
  cm <- long; cm$x <- cm$x * 10 + 3
  new <- data.frame(site = c("s01", "s02", "zz"), time = c(7, 8, 6), x = c(0.1, -0.2, 0.3),
                    lon = c(NA, NA, 0.5), lat = c(NA, NA, 0.5))
  pb <- predict(base, new, seed = 3)
  for (case in list(list(data = mg, scale = c(1000, 1), new = new),
                    list(data = cm, scale = c(1, 1), new = transform(new, x = x * 10 + 3)))) {
    f <- suppressWarnings(quick_fit(case$data))
    expect_equal(f$weights$global, base$weights$global, tolerance = 1e-8)
    # At the first step a site's strict score sees only its own forecast
    # variance, the same for every phi, so the weights of that column are not
    # unique; their stacked score is.
    expect_equal(f$weights$time[, -1], base$weights$time[, -1], tolerance = 1e-8)
    expect_equal(f$weights$score, base$weights$score, tolerance = 1e-8)
    p <- predict(f, case$new, seed = 3)
    s <- case$scale[match(p$response, c("y1", "y2"))]
    expect_equal(p$mean, pb$mean * s, tolerance = 1e-6)
    expect_equal(p$upper - p$lower, (pb$upper - pb$lower) * s, tolerance = 1e-6)
  }
})

test_that("missing observations: gaps in long data and NA responses are the same fit", {
  d <- fit_data()
  long <- as_long(d)
  drop <- c(3, 17, 18, 40)
  gaps <- suppressWarnings(quick_fit(long[-drop, ]))
  nas <- long; nas$y1[drop] <- NA; nas$y2[drop] <- NA
  b <- suppressWarnings(quick_fit(nas))
  expect_identical(tessera:::store_outputs(gaps$store), tessera:::store_outputs(b$store))
  tab <- fitted(gaps)
  expect_equal(sum(tab$imputed), 2 * length(drop))
  expect_true(all(tab$upper[tab$imputed] > tab$lower[tab$imputed]))
  expect_equal(nrow(residuals(gaps)), 2 * (nrow(long) - length(drop)))
})

test_that("predict: shapes, keys and coverage on simulated data", {
  d <- fit_data(n = 30, T = 15, n_new = 12, T_ahead = 3, seed = 8)
  long <- as_long(d)
  fit <- suppressWarnings(tessera_fit(cbind(y1, y2) ~ x, long, site = "site", time = "time",
                                      coords = c("lon", "lat"), n_draws = 200, seed = 2,
                                      verbose = FALSE))
  fut <- data.frame(site = sprintf("s%02d", rep(1:30, 3)), time = rep(16:18, each = 30),
                    x = as.vector(d$future$X[, 2, ]))
  p <- predict(fit, fut)
  expect_s3_class(p, "tessera_prediction")
  expect_identical(names(p)[1:7], c("site", "time", "response", "mean", "sd", "lower", "upper"))
  expect_equal(nrow(p), 2 * nrow(fut))
  expect_true(all(p$type == "forecast"))
  expect_equal(p$h, rep(rep(1:3, each = 30), 2))
  truth <- c(as.vector(d$future$Y[, 1, ]), as.vector(d$future$Y[, 2, ]))
  expect_gt(mean(truth >= p$lower & truth <= p$upper), 0.8)

  new <- data.frame(site = rep(sprintf("n%02d", 1:12), 2), time = rep(c(10, 15), each = 12),
                    x = c(d$new$X[, 2, 10], d$new$X[, 2, 15]),
                    lon = d$new$coords[, 1], lat = d$new$coords[, 2])
  k <- predict(fit, new, draws = TRUE)
  expect_true(all(k$type == "kriging"))
  expect_equal(dim(attr(k, "draws")), c(48, 200))
  expect_equal(k$mean, rowMeans(attr(k, "draws")), tolerance = 1e-12)
  truth <- c(d$new$Y[, 1, 10], d$new$Y[, 1, 15], d$new$Y[, 2, 10], d$new$Y[, 2, 15])
  expect_gt(mean(truth >= k$lower & truth <= k$upper), 0.8)

  # Without covariates, h alone forecasts every site; a design is refused.
  f0 <- suppressWarnings(tessera_fit(cbind(y1, y2) ~ 1, long, site = "site", time = "time",
                                     coords = c("lon", "lat"), n_draws = 50, seed = 2,
                                     verbose = FALSE))
  expect_equal(nrow(predict(f0, h = 2)), 30 * 2 * 2)
  expect_error(predict(fit, h = 2), "'newdata'")
})

test_that("summary, weights and Sigma's posterior follow the filter's outputs", {
  d <- fit_data()
  fit <- suppressWarnings(quick_fit(as_long(d)))
  s <- summary(fit)
  expect_equal(sum(weights(fit)$weight), 1, tolerance = 1e-12)
  expect_true(fit$weights$gap$time[6] <= 1e-8)
  # Sigma: the mixture of IW(2 nu - nu0, 2 Psi - Psi0) over the models.
  q <- 2; sy <- c(sd(d$Y[, 1, ]), sd(d$Y[, 2, ]))
  mix <- Reduce(`+`, lapply(seq_len(nrow(fit$grid)), function(k) {
    st <- tessera:::store_outputs(fit$store)[[6]]$filtered_results[[k]]
    fit$weights$global[k] * (2 * st$Psi - fit$prior$Psi) / (2 * st$nu - fit$prior$nu - q - 1)
  })) * outer(sy, sy)
  expect_equal(s$sigma$mean, mix[upper.tri(mix, diag = TRUE)], tolerance = 1e-12)
  # its draws have that mean, within a few standard errors
  dr <- fit$sigma$draws * as.vector(outer(sy, sy))
  se <- apply(dr, 1:2, sd) / sqrt(dim(dr)[3])
  expect_true(all(abs(apply(dr, 1:2, mean) - mix) < 5 * se))
  out <- capture.output(print(s))
  expect_true(any(grepl("Sigma", out)) && any(grepl("Coefficients", out)))
  expect_output(print(fit), "candidate models")
})

test_that("a grid whose best models sit on its edge warns, naming the edge", {
  d <- fit_data()
  # The simulated coefficients drift with unit step variance (beta = 1).
  expect_warning(tessera_fit(cbind(y1, y2) ~ x, as_long(d), site = "site", time = "time",
                             coords = c("lon", "lat"), n_draws = 20, verbose = FALSE, seed = 1,
                             grid = tessera_grid(alpha = 0.7, phi = c(40, 80, 160)), beta = 1),
                 "edge of the grid: the smallest phi")
})

test_that("bad input is an R error that names the argument", {
  d <- fit_data()
  long <- as_long(d)
  good <- list(formula = cbind(y1, y2) ~ x, data = long, site = "site", time = "time",
               coords = c("lon", "lat"), n_draws = 10, verbose = FALSE)
  nosite <- data.frame(site = sprintf("s%02d", 1:9), lon = 1:9, lat = 1:9)
  chr <- long; chr$y1 <- as.character(chr$y1)
  bad <- list(
    list(list(formula = cbind(y1, y9) ~ x), "'formula'.*y9"),
    list(list(formula = "y1"), "'formula'"),
    list(list(formula = cbind(y1, y2) ~ x, data = chr), "'formula'.*numeric"),
    list(list(site = "station"), "'site'"),
    list(list(time = 3), "'time'"),
    list(list(data = rbind(long, long[1, ])), "'data'.*duplicated"),
    list(list(coords = "lon"), "'coords'"),
    list(list(coords = nosite), "'coords'.*s10"),
    list(list(data = long[long$time == 1, ]), "'data'.*2 time steps"),
    list(list(data = long[long$site == "s01", ]), "'data'.*2 sites"),
    list(list(n_draws = 0), "'n_draws'"),
    list(list(n_threads = -1), "'n_threads'"),
    list(list(seed = NA), "'seed'"),
    list(list(grid = cbind(alpha = 1.2, phi = 1)), "'grid'"),
    list(list(grid = cbind(alpha = 0.5, phi = -1)), "'grid'"),
    list(list(distance = "manhattan"), "'distance'"),
    list(list(prior = list(Psi = "a")), "'prior'"),
    list(list(evolution = list(rho = NA)), "'evolution'"),
    list(list(level = 2), "'level'"),
    list(list(data = "long"), "'data'"))
  for (b in bad)
    expect_error(do.call(tessera_fit, replace(good, names(b[[1]]), b[[1]])), b[[2]], info = b[[2]])
  expect_error(tessera_fit(Y = d$Y[, 1, ], coords = d$coords), "'Y'")
  expect_error(tessera_fit(Y = d$Y, coords = d$coords[-1, ]), "'coords'")
  expect_error(tessera_grid(alpha = 0), "'alpha'")
  expect_error(tessera_grid(phi = -1), "'phi'")

  fit <- suppressWarnings(quick_fit(long))
  pbad <- list(
    list(list(newdata = data.frame(site = "s01", time = 0.5, x = 1)), "'newdata'.*0.5"),
    list(list(newdata = data.frame(site = "s01", x = 1)), "'newdata'.*time"),
    list(list(newdata = data.frame(site = "new", time = 3, x = 1)), "'newdata'.*coordinates"),
    list(list(newdata = data.frame(site = "s01", time = 7)), "'newdata'.*x"),
    list(list(newdata = data.frame(site = "s01", time = 7, x = NA)), "'newdata'"),
    list(list(h = -1), "'h'"), list(list(level = 0), "'level'"),
    list(list(newdata = data.frame(site = "s01", time = 7, x = 1), n_draws = 0), "'n_draws'"))
  for (b in pbad)
    expect_error(do.call(predict, c(list(fit), b[[1]])), b[[2]], info = b[[2]])
  expect_error(plot(fit, "series", site = "nowhere"), "'site'")
})

test_that("the filter reports progress per step when asked, quiet under verbose = FALSE", {
  long <- as_long(fit_data())
  old <- options(tessera.progress_after = 0, tessera.progress = "kept")
  on.exit(options(old))
  msgs <- character(0)
  withCallingHandlers(suppressWarnings(
    tessera_fit(cbind(y1, y2) ~ x, long, site = "site", time = "time", coords = c("lon", "lat"),
                grid = tessera_grid(alpha = 0.7, phi = 4, rho = 1), n_draws = 10, seed = 1)),
                      message = function(m) {
                        msgs <<- c(msgs, conditionMessage(m)); invokeRestart("muffleMessage")
                      })
  steps <- regmatches(msgs, regexpr("filter: step [0-9]+ of [0-9]+", msgs))
  expect_identical(steps, sprintf("filter: step %d of 6", 1:6))
  expect_identical(getOption("tessera.progress"), "kept")
  expect_silent(fit <- suppressWarnings(quick_fit(long)))

  # The native hook: called once per step, on the calling thread; an error
  # in it is an R error from the filter, not a crash.
  rec <- fit$record
  seen <- integer(0)
  options(tessera.progress = function(done, total) seen <<- c(seen, done, total))
  spFF3_v2(rec$Y, rec$X, rec$D, fit$grid, fit$prior, fit$evolution$G, fit$evolution$rho, 1L)
  expect_identical(seen, as.integer(rbind(1:6, 6)))
  options(tessera.progress = function(done, total) stop("progress broke"))
  expect_error(spFF3_v2(rec$Y, rec$X, rec$D, fit$grid, fit$prior, fit$evolution$G,
                        fit$evolution$rho, 1L), "progress broke")
})

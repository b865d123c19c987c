# spacetime and sf objects in, sf out: the fit must be the one the same data
# give as a long table flattened by hand.

small_grid <- function() tessera_grid(alpha = c(0.5, 0.9), phi = c(2, 6), rho = 1)

test_that("spacetime STFDF, STSDF and STIDF fit as their long table does", {
  skip_if_not_installed("spacetime"); skip_if_not_installed("sp")
  d <- fit_data(n = 10, T = 6)
  long <- as_long(d)
  long$day <- as.Date("2022-05-01") + long$time - 1
  ref <- tessera_fit(cbind(y1, y2) ~ x, long, site = "site", time = "day",
                     coords = c("lon", "lat"), grid = small_grid(), n_draws = 20, seed = 4,
                     verbose = FALSE)
  pts <- sp::SpatialPoints(d$coords)
  row.names(pts) <- sprintf("s%02d", 1:10)
  days <- as.Date("2022-05-01") + 0:5
  vals <- long[, c("y1", "y2", "x")]
  keep <- seq_len(nrow(long))[-c(3, 17, 25)]          # three site-days missing
  objects <- list(
    STFDF = spacetime::STFDF(pts, days, vals),
    STSDF = spacetime::STSDF(pts, days, vals[keep, ], cbind((keep - 1) %% 10 + 1,
                                                           (keep - 1) %/% 10 + 1)),
    STIDF = spacetime::STIDF(pts[(keep - 1) %% 10 + 1], days[(keep - 1) %/% 10 + 1],
                             vals[keep, ]))
  for (k in names(objects)) {
    fit <- tessera_fit(cbind(y1, y2) ~ x, objects[[k]], grid = small_grid(), n_draws = 20,
                       seed = 4, verbose = FALSE)
    rec <- fit$record
    expect_s3_class(rec$times, "Date")
    expect_equal(sum(!rec$observed), if (k == "STFDF") 0 else 3, info = k)
    if (k == "STFDF") {
      expect_equal(fit$weights$global, ref$weights$global, tolerance = 1e-10, info = k)
      expect_equal(unname(rec$xy), unname(ref$record$xy), info = k)
    }
    expect_identical(rec$coord_cols, c("easting", "northing"), info = k)
    if (k != "STIDF") expect_identical(rec$sites, sprintf("s%02d", 1:10), info = k)
  }
  gap <- long; gap[c(3, 17, 25), c("y1", "y2")] <- NA
  ref_gap <- tessera_fit(cbind(y1, y2) ~ x, gap, site = "site", time = "day",
                         coords = c("lon", "lat"), grid = small_grid(), n_draws = 20, seed = 4,
                         verbose = FALSE)
  sdf <- tessera_fit(cbind(y1, y2) ~ x, objects$STSDF, grid = small_grid(), n_draws = 20,
                     seed = 4, verbose = FALSE)
  expect_equal(sdf$weights$global, ref_gap$weights$global, tolerance = 1e-10)
})

test_that("PM10 STSDF in: log(PM10) in the formula, daily times come back as Dates with the CRS", {
  skip_if_not_installed("gstat"); skip_if_not_installed("spacetime"); skip_if_not_installed("sf")
  env <- new.env()
  utils::data("DE_RB_2005", package = "gstat", envir = env)
  pm <- env$DE_RB_2005[1:20, 1:15]
  fit <- tessera_fit(log(PM10) ~ 1, pm, grid = small_grid(), n_draws = 20, seed = 5,
                     verbose = FALSE)
  rec <- fit$record
  expect_identical(rec$responses, "log(PM10)")
  expect_s3_class(rec$times, "Date")
  expect_equal(rec$times, as.Date("2005-01-01") + 0:14)
  # The same data flattened by hand give the same weights.
  df <- as.data.frame(pm)
  df$day <- as.Date(df$time)
  hand <- tessera_fit(log(PM10) ~ 1, df, site = "sp.ID", time = "day",
                      coords = c("coords.x1", "coords.x2"), grid = small_grid(), n_draws = 20,
                      seed = 5, verbose = FALSE)
  expect_equal(fit$weights$global, hand$weights$global, tolerance = 1e-10)

  p <- predict(fit, h = 2)
  expect_s3_class(p, "sf")
  expect_s3_class(p$time, "Date")
  expect_equal(sort(unique(p$time)), as.Date("2005-01-16") + 0:1)
  expect_equal(sf::st_crs(p)$epsg, 32632L)
  xy <- sp::coordinates(pm@sp)
  expect_equal(unname(sf::st_coordinates(p)[, 1:2]), unname(xy[match(p$site, row.names(xy)), ]))
  expect_true(all(p$type == "forecast"))
})

test_that("sf points in, sf out: sites by column or by point, newdata sf in another CRS", {
  skip_if_not_installed("sf")
  d <- fit_data(n = 10, T = 6, n_new = 3)
  long <- as_long(d)
  long$day <- as.Date("2022-05-01") + long$time - 1
  long$time <- NULL
  # Coordinates as metres of a projected system around the unit square.
  long$e <- 5e5 + 1e5 * long$lon; long$n <- 5.5e6 + 1e5 * long$lat
  pts <- sf::st_as_sf(long, coords = c("e", "n"), crs = 32632)
  ref <- tessera_fit(cbind(y1, y2) ~ x, long, site = "site", time = "day", coords = c("e", "n"),
                     grid = small_grid(), n_draws = 30, seed = 6, verbose = FALSE)
  by_col <- tessera_fit(cbind(y1, y2) ~ x, pts, site = "site", grid = small_grid(),
                        n_draws = 30, seed = 6, verbose = FALSE)
  pts$site <- NULL
  by_point <- tessera_fit(cbind(y1, y2) ~ x, pts, grid = small_grid(), n_draws = 30, seed = 6,
                          verbose = FALSE)
  for (fit in list(by_col, by_point)) {
    expect_equal(fit$weights$global, ref$weights$global, tolerance = 1e-10)
    expect_identical(fit$record$time_col, "day")
  }
  expect_identical(by_col$record$sites, ref$record$sites)

  new <- data.frame(day = as.Date("2022-05-06"), x = d$new$X[, 2, 6],
                    e = 5e5 + 1e5 * d$new$coords[, 1], n = 5.5e6 + 1e5 * d$new$coords[, 2])
  new <- rbind(new, data.frame(day = as.Date("2022-05-07"), x = 0.3, e = long$e[1],
                               n = long$n[1]))
  nd <- sf::st_as_sf(new, coords = c("e", "n"), crs = 32632)
  p <- predict(by_point, nd, seed = 9)
  expect_s3_class(p, "sf")
  expect_equal(p$type[1:4], c("kriging", "kriging", "kriging", "forecast"))
  expect_equal(unname(sf::st_coordinates(p)[1:4, 1:2]), unname(as.matrix(new[, c("e", "n")])))
  p_ll <- predict(by_point, sf::st_transform(nd, 4326), seed = 9)
  expect_equal(p_ll$mean, p$mean, tolerance = 1e-6)
  expect_equal(sf::st_crs(p_ll), sf::st_crs(32632))
  # newdata without a CRS is read in the fit's, and the user is told.
  bare <- sf::st_set_crs(nd, NA)
  expect_message(p_na <- predict(by_point, bare, seed = 9), "no coordinate reference.*EPSG:32632")
  expect_equal(p_na$mean, p$mean)
  expect_message(predict(by_point, nd, seed = 9), NA)
})

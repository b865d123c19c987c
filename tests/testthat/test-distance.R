test_that("great-circle distances of a fit are an n x n matrix in km", {
  # One degree along the equator or a meridian is 6371.0088 * pi / 180 km;
  # the fourth site is 60 degrees up the meridian, a hair east.
  site <- data.frame(site = c("a", "b", "c", "d"), lon = c(0, 1, 0, 0.01),
                     lat = c(0, 0, 1, 60))
  long <- merge(expand.grid(site = site$site, time = 1:3), site)
  long$y <- seq_len(nrow(long)) %% 5
  fit <- suppressWarnings(tessera_fit(y ~ 1, long, site = "site", time = "time",
                                      coords = c("lon", "lat"), distance = "great_circle",
                                      grid = cbind(alpha = 0.5, phi = 0.01), n_draws = 5,
                                      n_threads = 1, verbose = FALSE, seed = 1))
  D <- fit$record$D
  km <- 6371.0088 * pi / 180
  expect_equal(dim(D), c(4L, 4L))
  expect_equal(D[1, 2], km, tolerance = 1e-12)
  expect_equal(D[1, 3], km, tolerance = 1e-12)
  expect_equal(D[1, 4], 60 * km, tolerance = 1e-6)
  expect_equal(D, t(D))
})

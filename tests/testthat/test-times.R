# Times of newdata against the fit's time axis: conversions between the
# classes users hold, and refusals that name newdata and both classes.

time_fit <- function(times, formula = cbind(y1, y2) ~ x) {
  long <- as_long(fit_data())
  long$time <- times[long$time]
  suppressWarnings(quick_fit(long, formula = formula))
}

test_that("newdata times are converted to the fit's class or refused, naming both classes", {
  day <- as.Date("2020-01-01") + 0:5
  hour <- as.POSIXct("2020-01-01 00:00:00", tz = "UTC") + 3600 * 0:5
  fits <- list(Date = time_fit(day), POSIXct = time_fit(hour), numeric = time_fit(1:6))
  # fit, newdata time, expected step ahead (0: a fitted time) or an error pattern
  cases <- list(
    list("Date", as.Date("2020-01-07"), 1),
    list("Date", "2020-01-08", 2),
    list("Date", "2020-01-03", 0, day[3]),
    list("Date", as.POSIXct("2020-01-07", tz = "UTC"), 1),
    list("Date", as.POSIXct("2020-01-07", tz = "Asia/Tokyo"), 1),
    list("Date", factor("2020-01-07"), 1),
    list("Date", as.POSIXct("2020-01-07 12:00", tz = "UTC"),
         "'newdata'.*POSIXct.*'time'.*class Date.*between midnights"),
    list("Date", 18268, "'newdata'.*class numeric.*class Date"),
    list("Date", "07/01/2020", "'newdata'.*'07/01/2020'.*not a Date"),
    list("POSIXct", "2020-01-01 07:00:00", 2),
    list("POSIXct", "2020-01-01T08:00:00", 3),
    list("POSIXct", as.Date("2020-01-01"), 0, hour[1]),
    list("POSIXct", 1577840400, "'newdata'.*class numeric.*class POSIXct"),
    list("POSIXct", "tomorrow", "'newdata'.*'tomorrow'.*not a POSIXct"),
    list("numeric", "7", 1),
    list("numeric", 8L, 2),
    list("numeric", as.Date("2020-01-07"), "'newdata'.*class Date.*class numeric"))
  for (cs in cases) {
    fit <- fits[[cs[[1]]]]
    nd <- data.frame(site = "s01", x = 0.1)
    nd$time <- cs[[2]]
    info <- paste(cs[[1]], "fit, newdata", format(cs[[2]]))
    if (is.character(cs[[3]])) {
      expect_error(predict(fit, nd, n_draws = 5), cs[[3]], info = info)
      next
    }
    p <- predict(fit, nd, n_draws = 5)
    expect_identical(class(p$time), class(fit$record$times), info = info)
    expect_equal(p$h, rep(cs[[3]], 2), info = info)
    expect_equal(p$type[1], if (cs[[3]] == 0) "fitted" else "forecast", info = info)
    rec <- fit$record
    want <- if (cs[[3]] > 0) rec$times[6] + cs[[3]] * rec$time_step else cs[[4]]
    expect_equal(as.numeric(p$time[1]), as.numeric(want), info = info)
  }
})

test_that("missing times and sites, infinite coordinates and runaway horizons are refused up front", {
  day <- as.Date("2020-01-01") + 0:5
  fit <- time_fit(day)
  # (a fitted site's coordinates left NA: not given, so not compared)
  nd <- data.frame(site = c("s01", "s02", "s03"), time = day[6] + c(1, NA, 1), x = 0.1,
                   lon = c(NA, 0.5, 0.5), lat = c(NA, 0.5, 0.5))
  expect_error(predict(fit, nd), "'newdata' has a missing time in column 'time', row 2")
  nd$time[2] <- day[6] + 1; nd$site[3] <- NA
  expect_error(predict(fit, nd), "'newdata' has a missing site in column 'site', row 3")
  nd$site <- c("s01", "new1", "new2"); nd$lon[3] <- Inf
  expect_error(predict(fit, nd), "'newdata' has an infinite coordinate in column 'lon', row 3")
  nd$lon[3] <- NA
  expect_error(predict(fit, nd), "'newdata' has a missing coordinate in column 'lon', row 3")

  # A far date is a long horizon: its size is named before anything is drawn.
  far <- data.frame(site = "s01", time = as.Date("9999-01-01"), x = 0.1)
  expect_error(predict(fit, far), "'newdata' = 2,9.* needs about .* GB")
  old <- options(tessera.max_memory = 1e6); on.exit(options(old))
  expect_error(predict(time_fit(day, cbind(y1, y2) ~ 1), h = 1e5), "'h' = 100,000 needs about .* MB")
})

test_that("an irregular time axis forecasts at the times newdata gives, and h alone is refused", {
  tm <- c(1, 2, 3.5, 5, 7.25, 9)
  fit <- time_fit(tm)
  expect_true(is.na(fit$record$time_step))
  expect_error(predict(time_fit(tm, cbind(y1, y2) ~ 1), h = 1),
               "'newdata' must give the times to forecast.*irregular")
  nd <- data.frame(site = "s01", time = c("12", "10.5"), x = 0.1)
  p <- predict(fit, nd, n_draws = 5)
  expect_identical(p$time[1:2], c(12, 10.5))
  expect_equal(p$h[1:2], c(2, 1))
  expect_false(anyNA(p$time))
})

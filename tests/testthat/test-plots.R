# Pictures are checked by what they draw: the device's display list is
# recorded and its strings read (axis labels, titles, legend keys).

drawn <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(expr)
  rp <- grDevices::recordPlot()
  strings <- function(x) {
    if (is.character(x)) x
    else if (is.expression(x)) as.character(x)
    else if (is.list(x)) unlist(lapply(x, strings))
  }
  # One entry per graphics call: its routine's name, then its strings.
  lapply(rp[[1]], function(e) {
    s <- strings(e)
    op <- s[grepl("^C_", s)][1]
    list(op = unname(op), text = unname(s[!grepl("^C_|\\.so$|^grDevices$|^graphics$", s)]))
  })
}
texts_of <- function(d, op) unique(unlist(lapply(Filter(function(e) identical(e$op, op), d),
                                                 `[[`, "text")))

plot_fit <- function() {
  d <- fit_data(n = 12, T = 8, n_new = 4)
  long <- as_long(d)
  day <- as.Date("2021-03-01") + 0:7
  long$day <- day[long$time]; long$time <- NULL
  fit <- suppressWarnings(tessera_fit(cbind(y1, y2) ~ x, long, site = "site", time = "day",
                                      coords = c("lon", "lat"), grid = tessera_grid(
                                        alpha = c(0.5, 0.9), phi = c(2, 6), rho = 1),
                                      n_draws = 40, n_threads = 1, seed = 3, verbose = FALSE))
  list(d = d, fit = fit, day = day)
}

test_that("time axes show dates and the time column's name, never step numbers", {
  f <- plot_fit()
  fut <- data.frame(site = "s01", day = f$day[8] + 1:2, x = 0.1)
  series <- drawn(plot(f$fit, "series", site = "s01", response = "y2", newdata = fut))
  ax <- texts_of(series, "C_axis")
  expect_true(any(ax %in% format(f$day, "%b %d")), info = paste(ax, collapse = " "))
  expect_false(any(ax %in% as.character(as.numeric(f$day))))
  expect_true(all(c("day", "y2") %in% texts_of(series, "C_title")))
  expect_false("step" %in% texts_of(series, "C_title"))

  p <- predict(f$fit, data.frame(site = c("s01", "s01", "s02"),
                                 day = c("2021-03-09", "2021-03-10", "2021-03-09"), x = 0.2))
  band <- drawn(plot(p))
  expect_true(any(texts_of(band, "C_axis") %in% c("Mar 09", "Mar 10")))
  expect_true("day" %in% texts_of(band, "C_title"))
})

test_that("maps carry a colour key titled by the response and the data's coordinate names", {
  f <- plot_fit()
  m <- drawn(plot(f$fit, "map", response = "y2"))
  expect_true(all(c("lon", "lat") %in% texts_of(m, "C_title")))
  expect_true(any(grepl("y2", unlist(lapply(m, `[[`, "text")))))
  keys <- texts_of(m, "C_text")
  expect_true(any(grepl("effect on\ny2", keys, fixed = TRUE)))
  expect_gte(sum(suppressWarnings(!is.na(as.numeric(keys)))), 2)

  new <- data.frame(site = sprintf("n%d", 1:4), day = f$day[8], x = f$d$new$X[, 2, 8],
                    lon = f$d$new$coords[, 1], lat = f$d$new$coords[, 2])
  kr <- predict(f$fit, new)
  m2 <- drawn(plot(kr, response = "y1"))
  expect_true(all(c("lon", "lat") %in% texts_of(m2, "C_title")))
  k2 <- texts_of(m2, "C_text")
  expect_true(any(grepl("predicted\ny1", k2, fixed = TRUE)))
  # The key's labels are values in the range of the predictions.
  v <- suppressWarnings(as.numeric(k2)); v <- v[!is.na(v)]
  mean1 <- kr$mean[kr$response == "y1"]
  expect_true(all(v >= min(mean1) & v <= max(mean1)))
})

test_that("the weights picture reads phi also as an effective range", {
  f <- plot_fit()
  # The grid pictures come first; the last page is the weights by horizon.
  hb <- drawn(plot(f$fit, "weights"))
  expect_true("Forecast weights by horizon" %in% texts_of(hb, "C_title"))
  g <- f$fit
  g$weights$horizon <- NULL
  w <- drawn(plot(g, "weights"))
  expect_true(any(grepl("effective range", texts_of(w, "C_title"))))
  ticks <- texts_of(w, "C_axis")
  want <- sprintf("%s\n(%s)", format(c(2, 6)), format(signif(-log(0.05) / c(2, 6), 3)))
  expect_true(all(want %in% ticks), info = paste(ticks, collapse = " | "))
})

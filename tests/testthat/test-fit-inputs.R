# Bad or oversized requests to the interface: each is an R error naming the
# argument, raised before any work (R's random stream, which a fit or a
# prediction draws from first, is left untouched).

refused_before_work <- function(call, pattern, info = pattern) {
  set.seed(1)
  before <- .Random.seed
  expect_error(call, pattern, info = info)
  expect_identical(.Random.seed, before, info = info)
}

with_option <- function(opts, expr) {
  old <- options(opts)
  on.exit(options(old))
  expr
}

test_that("priors are checked as the filter uses them, naming the block", {
  d <- fit_data()
  long <- as_long(d)
  n <- 10; p <- 2
  asym <- diag(n); asym[1, 2] <- 0.5
  joint <- matrix(0, p, n); joint[1, 1] <- 2
  bad <- list(
    list(list(Psi = matrix(-1)), "'prior' element 'Psi' must be positive definite"),
    list(list(Psi = 0), "'Psi' must be positive definite"),
    list(list(Psi = matrix(c(1, 2, 2, 1), 2)), "'Psi' must be positive definite"),
    list(list(Psi = matrix(c(1, 0.5, 0, 1), 2)), "'Psi' must be symmetric"),
    list(list(C_bb = diag(c(1, -1))), "'C_bb' must be positive semi-definite"),
    list(list(C_ww = asym), "'C_ww' must be symmetric"),
    list(list(C_ww = diag(c(-1, rep(1, n - 1)))), "'C_ww' must be positive semi-definite"),
    list(list(C_ww = diag(n), C_bw = joint), "'C_bw' must make the joint covariance"))
  for (b in bad)
    refused_before_work(quick_fit(long, prior = b[[1]]), b[[2]])

  # Sound priors pass as given: zero and rank-one blocks (semi-definite),
  # round-off asymmetry.
  rec <- tessera:::tessera_record(cbind(y1, y2) ~ x, long, "site", "time", c("lon", "lat"),
                                  NULL, NULL, NULL)
  ok <- list(list(C_ww = matrix(0, n, n)), list(C_bb = matrix(0, p, p)),
             list(C_ww = tcrossprod(seq_len(n))),
             list(Psi = matrix(c(1, 0.3, 0.3 + 1e-14, 1), 2)))
  for (pr in ok)
    expect_identical(tessera:::resolve_prior(pr, rec)[names(pr)], pr, info = names(pr))
})

test_that("the semi-definite line sits at a relative sqrt(eps), checked against eigenvalues", {
  set.seed(4)
  Q <- qr.Q(qr(matrix(rnorm(36), 6)))
  for (low in c(-1e-3, -1e-6, -1e-10, -1e-12, 0, 1e-9)) {
    A <- Q %*% diag(c(low, 0.1, 0.5, 1, 2, 3)) %*% t(Q)
    A <- (A + t(A)) / 2
    ev <- min(eigen(A, TRUE, TRUE)$values)
    pr <- list(C_bb = diag(1), C_bw = matrix(0, 1, 6), C_ww = A, Psi = diag(1))
    refuse <- ev < -sqrt(.Machine$double.eps) * max(diag(A))
    res <- tryCatch(tessera:::check_prior_blocks(pr, function(nm, ...) stop(nm)),
                    error = function(e) conditionMessage(e))
    expect_identical(identical(res, "C_ww"), refuse, info = low)
  }
})

test_that("the filter routines refuse asymmetric priors and a Psi that is not positive definite", {
  f <- rb_fixture()
  bad_psi <- replace(f$prior, "Psi", list(matrix(c(1, 2, 2, 1), 2)))
  expect_error(spFF3_v2(f$Y, f$X, f$D, f$grid, bad_psi, f$G, 1, 1L),
               "spFF3_v2\\(\\): 'prior\\$Psi' must be positive definite")
  asym <- f$prior$C_ww
  asym[1, 2] <- asym[1, 2] + 0.1
  expect_error(spFF3_v2(f$Y, f$X, f$D, f$grid, replace(f$prior, "C_ww", list(asym)), f$G, 1, 1L),
               "'prior\\$C_ww' must be symmetric")
  # An indefinite state covariance stays the fallback factor's business
  # there (scored at the floor), as the filter tests show.
  expect_length(spFF3_v2(f$Y, f$X, f$D, f$grid, replace(f$prior, "C_bb", list(diag(c(1, -1)))),
                         f$G, 1, 1L), f$TT)
  pri <- rep(list(f$prior), f$M)
  pri[[2]] <- bad_psi
  expect_error(unified_parallel_function_v2(f$Y[, , 1], f$X[, , 1], f$G, 1, TRUE, f$D, f$grid,
                                            pri, f$M, 0L, f$n, 1L), "'priors\\[\\[2\\]\\]\\$Psi'")
})

test_that("grid columns are alpha, phi, rho, nu, beta by position, or by name", {
  a <- c(0.5, 0.7); ph <- c(1, 2); r <- c(0.8, 0.9)
  rg <- function(g, ...) tessera:::resolve_grid(g, NULL, ...)
  # columns a grid leaves out take the exponential kernel and the fit's default beta
  full <- function(g, nu = 0.5) cbind(g, nu = nu, beta = tessera:::default_beta)
  ref <- cbind(alpha = a, phi = ph, rho = r)
  expect_identical(rg(unname(cbind(a, ph, r))), full(ref))
  expect_identical(rg(cbind(rho = r, phi = ph, alpha = a)), full(ref))
  expect_identical(rg(as.data.frame(ref)), full(ref))
  expect_identical(rg(cbind(alpha = a, phi = ph, rho = r, nu = 1.5)), full(ref, 1.5))
  expect_identical(rg(unname(cbind(a, ph, r, 1.5, tessera:::default_beta))), full(ref, 1.5))
  expect_identical(rg(cbind(alpha = a, phi = ph, beta = 0.1)),
                   cbind(alpha = a, phi = ph, rho = 1, nu = 0.5, beta = 0.1))
  # without a rho column every row runs under each rho given
  expect_identical(rg(unname(cbind(a, ph)), rho = c(0.9, 1)),
                   full(cbind(alpha = rep(a, 2), phi = rep(ph, 2), rho = rep(c(0.9, 1), each = 2))))
  bad <- list(
    list(list(grid = unname(cbind(a, ph, r)), rho = 0.9), "'rho'.*one place"),
    list(list(grid = unname(cbind(a, ph, r, 0.5, 1, 7))), "'grid' has 6 columns"),
    list(list(grid = cbind(alpha = a, phi = ph, rh0 = r)), "'grid'.*'rh0'"),
    list(list(grid = cbind(alpha = a, c(1, 2), c(0.8, 0.9))), "'grid' names some columns"),
    list(list(grid = cbind(alpha = a, phi = ph, phi = r)), "'grid' names column 'phi' twice"),
    list(list(grid = cbind(alpha = a, rho = r)), "'grid' must have columns alpha and phi"),
    list(list(grid = cbind(alpha = a, phi = ph, rho = r, nu = 1)),
         "'grid' row 1 must have a Matern smoothness nu"),
    # a fourth column alone could be nu or beta: no guess
    list(list(grid = unname(cbind(a, ph, r, 1.5))), "'grid' has 4 unnamed columns: name them"),
    list(list(grid = unname(cbind(a, ph, r, 1e-4))), "'grid' has 4 unnamed columns: name them"),
    list(list(grid = cbind(alpha = a, phi = ph, beta = c(1, -1))), "'grid' row 2 must have a finite beta"))
  for (b in bad) expect_error(do.call(rg, b[[1]]), b[[2]], info = b[[2]])

  # An unnamed three-column grid fits as the named one: rho is kept.
  long <- as_long(fit_data())
  g <- cbind(alpha = c(0.5, 0.9), phi = c(2, 6), rho = c(0.8, 1))
  fit <- function(grid) tessera_fit(cbind(y1, y2) ~ x, long, site = "site", time = "time",
                                    coords = c("lon", "lat"), grid = grid, n_draws = 5,
                                    n_threads = 1, seed = 3, verbose = FALSE)
  f_unnamed <- suppressWarnings(fit(unname(g)))
  expect_identical(f_unnamed$grid, full(g))
  expect_identical(f_unnamed$weights, suppressWarnings(fit(g))$weights)
})

test_that("counts beyond the integer range or the memory are refused before any work", {
  long <- as_long(fit_data())
  good <- list(formula = cbind(y1, y2) ~ x, data = long, site = "site", time = "time",
               coords = c("lon", "lat"), n_draws = 10, verbose = FALSE)
  for (b in list(list(list(n_draws = 3e9), "'n_draws' must be at most 2147483647"),
                 list(list(n_threads = 1e10), "'n_threads' must be at most"),
                 list(list(n_draws = 2e9), "'n_draws' = 2,000,000,000 needs about [0-9,]+ GB for the state draws")))
    refused_before_work(do.call(tessera_fit, replace(good, names(b[[1]]), b[[1]])), b[[2]])
  with_option(list(tessera.max_memory = 5e4),
                      refused_before_work(quick_fit(long), "'grid' = 9 needs about .* filter's output"))

  fit <- suppressWarnings(quick_fit(long))
  nd <- data.frame(site = "s01", time = 7, x = 0)
  for (b in list(list(list(h = 3e9), "'h' must be at most"),
                 list(list(h = 2e8), "'h' = 200,000,000 needs about [0-9,]+ GB"),
                 list(list(n_draws = 1e9, h = 1), "'n_draws' = 1,000,000,000 needs"),
                 list(list(n_draws = 1e9, newdata = nd), "'n_draws' = 1,000,000,000 needs"),
                 list(list(newdata = transform(nd, time = 5e8)), "'newdata' = 499,999,994 needs")))
    refused_before_work(do.call(predict, c(list(fit), b[[1]])), b[[2]])
  expect_error(tessera_threads(1e10), "'n' must be a single positive whole number")
  with_option(list(tessera.max_memory = "a"),
                      expect_error(predict(fit, h = 1), "tessera.max_memory"))
})

test_that("non-finite coordinates are errors naming the column and the row", {
  d <- fit_data()
  long <- as_long(d)
  inf <- long; inf$lat[5] <- Inf
  refused_before_work(quick_fit(inf), "'coords' has an infinite coordinate in column 'lat', row 5 of 'data'")
  co <- d$coords; co[3, 1] <- -Inf
  expect_error(tessera_fit(Y = d$Y, coords = co, verbose = FALSE),
               "'coords' has an infinite coordinate in column 'x', site 3")
  fit <- suppressWarnings(quick_fit(long))
  expect_error(predict(fit, newdata = data.frame(site = c("new", "new2"), time = 2, x = 0,
                                                 lon = c(Inf, 0), lat = 0)),
               "'newdata' has an infinite coordinate in column 'lon', row 1")
})

test_that("partly observed rows whose responses are not nested are dropped whole, with a message counting the values", {
  d <- fit_data(q = 3)
  Y <- d$Y
  Y[2, 1, 3] <- NA                 # two of three responses observed
  Y[5, 2:3, 4] <- NA               # one of three observed: not nested in the first
  Y[7, , 2] <- NA                  # wholly missing: not counted
  fit <- function(Y) tessera_fit(Y = Y, coords = d$coords, grid = cbind(c(0.5, 0.9), c(2, 6)),
                                 n_draws = 5, n_threads = 1, seed = 2, verbose = FALSE)
  expect_message(a <- suppressWarnings(fit(Y)),
                 "3 observed response value\\(s\\) in 2 partly observed site-time row\\(s\\)")
  Yd <- Y
  Yd[2, , 3] <- NA; Yd[5, , 4] <- NA
  expect_message(b <- suppressWarnings(fit(Yd)), NA)
  expect_identical(a$weights, b$weights)
  expect_identical(a$record$observed, b$record$observed)
})

test_that("a formula may use constants of its environment, not outside covariates", {
  long <- as_long(fit_data())
  period <- 12
  f <- suppressWarnings(quick_fit(long, formula = cbind(y1, y2) ~ x + sin(2 * pi * time / period)))
  expect_equal(f$record$covariates, c("(Intercept)", "x", "sin(2 * pi * time/period)"))
  p <- predict(f, data.frame(site = "s01", time = 7, x = 0.2))
  expect_true(all(is.finite(p$mean)))
  outside <- rnorm(nrow(long))
  expect_error(quick_fit(long, formula = cbind(y1, y2) ~ x + outside), "not in 'data': outside")
})

test_that("every request is checked against the least of the cap, the address space and the memory available", {
  long <- as_long(fit_data())
  fit <- suppressWarnings(quick_fit(long))
  lim <- tessera:::memory_limits()
  expect_named(lim, c("option", "address_space", "available"))
  expect_true(all(lim > 0))
  # Each request refused under a small cap before any work, naming the
  # argument, its size and the cap; the seed routines read the same cap.
  fx <- list(Y = fit$record$Y, X = fit$record$X, D = fit$record$D, grid = fit$grid[1:2, ],
             prior = fit$prior, G = diag(2))
  ff <- with(fx, spFF3_v2(Y, X, D, grid, prior, G, 1, 1L))
  cases <- list(
    list(quote(quick_fit(long)), "^'grid' = 9 needs about .* MB for the filter's output"),
    list(quote(predict(fit, h = 50)), "^'h' = 50 needs about .* MB"),
    list(quote(plot(fit, "series", h = 50)), "^'h' = 50 needs about"),
    list(quote(with(fx, spFF3_v2(Y, X, D, grid, prior, G, 1, 1L))),
         "^spFF3_v2\\(\\): 'grid' = 2 needs about .* GB at its peak"),
    list(quote(with(fx, weighted_backward_sample_T_v2(G, 1, D, ff, 500L, grid, c(0.5, 0.5), 1L))),
         "^weighted_backward_sample_T_v2\\(\\): 'n_draws' = 500 needs about"),
    list(quote(sample_index_v2(3L, 1e6L, rep(1 / 3, 3))), "^sample_index_v2\\(\\): 'size' = 1000000 needs about"))
  with_option(list(tessera.max_memory = 2e4), for (cs in cases) {
    set.seed(1); before <- .Random.seed
    expect_error(eval(cs[[1]]), paste0(cs[[2]], ".*(cap options\\(tessera.max_memory\\))"),
                 info = cs[[2]])
    expect_identical(.Random.seed, before, info = cs[[2]])
  })
  # One filter step of two models takes about 10 KB.
  with_option(list(tessera.max_memory = 1000), expect_error(
    with(fx, unified_parallel_function_v2(Y[, , 1], X[, , 1], G, 1, FALSE, D, grid,
                                          rep(list(prior), 2), 2L, 0L, nrow(D), 1L)),
    "^unified_parallel_function_v2\\(\\): 'n_models' = 2 needs about .*cap options"))
  # A bad cap is refused by the R functions and the routines alike.
  with_option(list(tessera.max_memory = -1), {
    expect_error(predict(fit, h = 1), "'tessera.max_memory'")
    expect_error(with(fx, spFF3_v2(Y, X, D, grid, prior, G, 1, 1L)), "tessera.max_memory")
  })
  # Under an address-space limit (ulimit -v) the limit is read and a request
  # beyond it named, in a child process that has the limit.
  skip_on_os("windows")
  lib <- dirname(system.file(package = "tessera"))
  code <- sprintf(paste0(".libPaths(c('%s', .libPaths())); library(tessera); ",
                         "l <- tessera:::memory_limits(); cat('LIMIT', l[['address_space']], '\\n'); ",
                         "d <- simulate_tessera_data(n = 5, n_new = 0, T = 4, T_ahead = 0, q = 1, ",
                         "Sigma = matrix(0.04)); r <- tryCatch(tessera_fit(Y = d$Y, X = d$X, ",
                         "coords = d$coords, n_draws = 1e7, verbose = FALSE), error = conditionMessage); ",
                         "cat(r, '\\n')"), lib)
  out <- system2("bash", c("-c", shQuote(sprintf("ulimit -v 3000000; %s -e %s",
                                                 file.path(R.home("bin"), "Rscript"), shQuote(code)))),
                 stdout = TRUE, stderr = TRUE)
  left <- as.numeric(sub("LIMIT ", "", grep("^LIMIT", out, value = TRUE)))
  expect_true(length(left) == 1 && left > 0 && left < 3000000 * 1024, info = paste(out, collapse = "\n"))
  expect_true(any(grepl("'n_draws' = 10,000,000 needs about .* address space left", out)),
              info = paste(out, collapse = "\n"))
})

test_that("folds, responses never observed and rows that break the nesting are named", {
  d <- fit_data()
  long <- as_long(d)
  # folds: at most one per site when given; the default 5 fits fewer sites
  for (cs in list(list(11, "'folds' = 11 is more than the 10 sites"),
                  list(1e6, "'folds' = 1000000 is more than the 10 sites"),
                  list(10, NA), list(0, NA)))
    expect_error(suppressWarnings(quick_fit(long, folds = cs[[1]])), cs[[2]], info = cs[[1]])
  three <- long[long$site %in% c("s01", "s02", "s03"), ]
  expect_identical(max(suppressWarnings(quick_fit(three))$folds), 3L)
  # A response with no value at all, in long data and in arrays.
  gone <- long; gone$y2 <- NA_real_
  Y <- d$Y; Y[, 2, ] <- NA
  for (cs in list(list(quote(quick_fit(gone)), "'data' has no observed value of response 'y2'"),
                  list(quote(tessera_fit(Y = Y, coords = d$coords, verbose = FALSE)),
                       "'Y' has no observed value of response 'y2'")))
    refused_before_work(eval(cs[[1]]), cs[[2]])
  # Rows observing {y1, y2} and {y1} are nested; the one row observing {y3}
  # alone breaks the nesting, and it is the row the message names, beside
  # one it clashes with (the first partly observed row is not at fault).
  d3 <- fit_data(q = 3)
  Y <- d3$Y
  Y[1, 3, 1] <- NA; Y[4, 3, 2] <- NA; Y[6, 3, 5] <- NA     # {y1, y2}
  Y[2, 2:3, 2] <- NA                                     # {y1}
  Y[8, 1:2, 4] <- NA                                     # {y3}: breaks it
  expect_message(suppressWarnings(tessera_fit(Y = Y, coords = d3$coords,
                                              grid = cbind(alpha = c(0.5, 0.9), phi = c(2, 6)),
                                              n_draws = 5, n_threads = 1, verbose = FALSE)),
                 "e.g. site 8 at time 4 observes y3 while site 1 at time 1 observes y1, y2")
})

test_that("a fitted site's key with moved coordinates is an error beyond the tolerance", {
  d <- fit_data()
  long <- as_long(d)
  fit <- suppressWarnings(quick_fit(long))
  extent <- max(apply(fit$record$xy, 2, function(v) diff(range(v))))
  at <- function(site, dx) data.frame(site = site, time = 7, x = 0, lon = d$coords[1, 1] + dx,
                                      lat = d$coords[1, 2])
  for (cs in list(list("s01", 3, "'newdata' gives fitted site s01 \\(row 1\\) at \\(.*fitted at"),
                  list("s01", 2e-6 * extent, "'newdata' gives fitted site s01"),
                  list("s01", 1e-8 * extent, NA),       # round-off: the fitted site
                  list("s01", NA, NA),                  # not given: nothing to compare
                  list("new", 3, NA)))                   # a new key: kriged there
    expect_error(predict(fit, at(cs[[1]], cs[[2]])), cs[[3]], info = paste(cs[1:2]))
  expect_identical(predict(fit, at("s01", 1e-8 * extent))$type, c("forecast", "forecast"))
})

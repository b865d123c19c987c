# Thread counts: the package default, its option and OpenMP's limit, and one
# core for a one-thread call whatever BLAS R has.

test_that("n_threads = 0 follows the option and OpenMP's limit", {
  skip_if_not_installed("callr")
  probe <- function(limit, option) {
    if (!is.null(option)) options(tessera.threads = option)
    c(default = tessera::tessera_threads(),
      big = tessera::tessera_threads(64),  # returns the previous option
      after = tessera::tessera_threads())
  }
  run <- function(limit, option)
    callr::r(probe, args = list(limit, option), libpath = .libPaths(),
             env = c(callr::rcmd_safe_env(), OMP_THREAD_LIMIT = limit, OMP_NUM_THREADS = "3"))
  r <- run("8", NULL)
  expect_equal(r[["default"]], 3)                  # OMP_NUM_THREADS
  expect_equal(r[["after"]], 8)                    # 64 capped by OMP_THREAD_LIMIT
  r <- run("8", 2L)
  expect_equal(r[["default"]], 2)                  # the option wins over OpenMP's count
  expect_equal(r[["big"]], 2)
  r <- run("1", 5L)
  expect_equal(r[["default"]], 1)                  # the limit wins over the option
})

test_that("bad thread counts and options are refused", {
  old <- options(tessera.threads = -2)
  on.exit(options(old))
  expect_error(tessera_threads(), "option 'tessera.threads' must be a single positive")
  f <- rb_fixture()
  expect_error(spFF3_v2(f$Y, f$X, f$D, f$grid, f$prior, diag(2), 1, 0L),
               "option 'tessera.threads'")
  options(tessera.threads = NULL)
  for (bad in list(0, -1, 1.5, NA, "a", c(1, 2)))
    expect_error(tessera_threads(bad), "'n' must be a single positive whole number")
  expect_error(spFF3_v2(f$Y, f$X, f$D, f$grid, f$prior, diag(2), 1, -1L), "n_threads")
})

test_that("a one-thread call keeps to one core under a threaded BLAS", {
  # Under a threaded BLAS, large products outside our regions would use every
  # core unless the call caps the BLAS. CPU time over elapsed time then stays
  # near 1; a busy machine only lowers the ratio.
  skip_if_not_installed("callr")
  probe <- function() {
    set.seed(1)
    n <- 400; q <- 2; p <- 1; TT <- 3
    D <- as.matrix(dist(matrix(runif(2 * n), n)))
    prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
                  C_ww = diag(n), Psi = diag(q), nu = q + 3)
    Y <- array(rnorm(n * q * TT), c(n, q, TT)); X <- array(1, c(n, p, TT))
    grid <- cbind(0.5, 3)
    before <- tessera::tessera_threads()
    tm <- system.time(for (i in 1:3) ff <- tessera::spFF3_v2(Y, X, D, grid, prior, diag(p), 1, 1L))
    c(ratio = unname((tm[["user.self"]] + tm[["sys.self"]]) / max(tm[["elapsed"]], 1e-3)),
      before = before, after = tessera::tessera_threads())
  }
  r <- callr::r(probe, libpath = .libPaths(),
                env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "2"))
  expect_lt(r[["ratio"]], 1.35)
  expect_equal(r[["after"]], r[["before"]])  # the BLAS setting is restored
})

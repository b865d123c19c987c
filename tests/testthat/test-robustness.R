# Malformed calls of every routine, one argument replaced at a time (see
# rb_table), each run in a child R process so that a crash or a hang fails
# the test instead of ending the run.

rb_routines <- c("seed_rng_v2", "sample_index_v2", "log_matrix_t_density_v2",
                 "unified_parallel_function_v2", "spFF3_v2", "weighted_backward_sample_v2",
                 "weighted_backward_sample_T_v2", "optimize_weights_proj_v2", "compute_Wt_cpp_v2",
                 "predict_ffbs_v2", "temporal_forecast_v2", "spatial_interpolation_v2")

test_that("every malformed call ends in an R error that says what is wrong", {
  skip_if_not_installed("callr")
  tried <- 0; errors <- 0; crashes <- 0
  for (r in rb_routines) {
    log <- tempfile()
    run <- tryCatch(
      in_child(rb_run, list(routines = r, fixture = `environment<-`(rb_fixture, globalenv()),
                            table = `environment<-`(rb_table, globalenv()), log = log)),
      error = function(e) {
        last <- if (file.exists(log)) tail(readLines(log), 1) else "before the first row"
        structure(paste0(conditionMessage(e), " (last row started: ", last, ")"), class = "crash")
      })
    if (inherits(run, "crash")) {
      crashes <- crashes + 1
      fail(paste(r, "crashed or hung:", run))
      next
    }
    tried <- tried + nrow(run)
    errors <- errors + sum(startsWith(run$got, "error: "))
    pattern <- ifelse(is.na(run$expect) | run$expect == "ok", "", run$expect)
    met <- ifelse(run$expect %in% "ok", run$got == "ok",
                  startsWith(run$got, "error: ") & mapply(grepl, pattern, run$got))
    expect_identical(sprintf("%s row %d (%s, expected %s): %s", r, run$row, run$arg,
                             run$expect, run$got)[!met], character(0))
  }
  message(sprintf("robustness table: %d calls tried, %d errors raised, %d crashes",
                  tried, errors, crashes))
  expect_equal(crashes, 0)
})

test_that("same seeds give the same results; the filter and the weights at any thread count", {
  fx <- rb_fixture()
  th <- test_threads()
  calls <- with(fx, list(
    spFF3_v2 = function(k) spFF3_v2(Y, X, D, grid, prior, 0.9 * G, 0.8, k),
    unified_parallel_function_v2 = function(k) unified_parallel_function_v2(
      Y[, , 1], X[, , 1], G, 1, TRUE, D, grid, rep(list(prior), M), M, 0L, n, k),
    compute_Wt_cpp_v2 = function(k) compute_Wt_cpp_v2(dens, n, TT, 0.1, 30L, k),
    sample_index_v2 = function(k) sample_index_v2(M, 20L, w),
    weighted_backward_sample_v2 = function(k) weighted_backward_sample_v2(
      G, 1, TRUE, D, fr, theta, Sigma, grid, w, k, NULL),
    weighted_backward_sample_T_v2 = function(k) weighted_backward_sample_T_v2(G, 1, D, ff, 9L,
                                                                              grid, w, k),
    predict_ffbs_v2 = function(k) predict_ffbs_v2(G, 1, TRUE, X[, , 1], exp(-D), 0.5, st$m, st$C_bb,
                                                  st$C_bw, st$C_ww, st$nu, st$Psi, 9L, k),
    temporal_forecast_v2 = function(k) temporal_forecast_v2(G, 1, D, grid, ff, Xf, W, 2L, 9L, k),
    spatial_interpolation_v2 = function(k) spatial_interpolation_v2(
      G, 1, X_new, D, D_new, D_cross, grid, ff, W, 2L, 9L, k)))
  seeded <- function(f, k) { set.seed(21); seed_rng_v2(0.4, 0.6); f(k) }
  independent <- c("spFF3_v2", "unified_parallel_function_v2", "compute_Wt_cpp_v2")
  for (r in names(calls)) {
    first <- seeded(calls[[r]], th)
    expect_identical(seeded(calls[[r]], th), first, info = r)
    if (r %in% independent)
      for (k in c(1L, 2L, 4L)) expect_identical(seeded(calls[[r]], k), first, info = paste(r, k))
  }
})

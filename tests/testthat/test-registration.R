test_that("exactly the twelve routines and the thread query are registered", {
  calls <- getDLLRegisteredRoutines("tessera")$.Call
  counts <- vapply(calls, function(r) r$numParameters, 1L)
  expected <- c(seed_rng_v2 = 2, log_matrix_t_density_v2 = 8, unified_parallel_function_v2 = 12,
                spFF3_v2 = 8, sample_index_v2 = 3, weighted_backward_sample_v2 = 11,
                weighted_backward_sample_T_v2 = 8, optimize_weights_proj_v2 = 3,
                compute_Wt_cpp_v2 = 6, predict_ffbs_v2 = 14, temporal_forecast_v2 = 10,
                spatial_interpolation_v2 = 12, thread_count_v2 = 1)
  names(expected) <- paste0("_tessera_", names(expected))
  expect_identical(names(counts), names(expected))
  expect_equal(unname(counts), unname(expected))
  # R itself refuses a call with the wrong number of arguments
  expect_error(.Call(ns[["_tessera_log_matrix_t_density_v2"]], 1, 2), "arguments")
})

test_that("arguments are converted by kind, with the interface library's messages", {
  y <- matrix(c(1, 2), 1)
  L <- diag(2)
  good <- list(Y_row = y, M_row = y, row_scale = 1, L_col = L, log_det = 0,
               lgamma_num = 0, lgamma_den = 0, df = 3)
  call <- function(...) do.call(log_matrix_t_density_v2, modifyList(good, list(...)))
  r <- call()
  expect_identical(attributes(r), NULL)
  expect_length(r, 1)
  expect_equal(call(Y_row = matrix(1:2, 1), M_row = matrix(1:2, 1)), r)  # integer coerced
  expect_error(call(Y_row = c(1, 2)), "Not a matrix.", fixed = TRUE)
  expect_error(call(row_scale = c(1, 2)), "Expecting a single value: [extent=2].", fixed = TRUE)
  expect_error(call(df = "a"), "Not compatible|not compatible")
  expect_error(spFF3_v2(matrix(1), array(1, c(1, 1, 1)), diag(1), matrix(1, 1, 2), list(),
                        diag(1), 1, 1L), "exactly 3 dimensions", fixed = TRUE)
})

test_that("exactly the registered routines, with their argument counts", {
  calls <- getDLLRegisteredRoutines("tessera")$.Call
  counts <- vapply(calls, function(r) r$numParameters, 1L)
  expected <- c(seed_rng_v2 = 2, log_matrix_t_density_v2 = 8, unified_parallel_function_v2 = 12,
                spFF3_v2 = 8, sample_index_v2 = 3, weighted_backward_sample_v2 = 11,
                weighted_backward_sample_T_v2 = 8, optimize_weights_proj_v2 = 3,
                compute_Wt_cpp_v2 = 6, predict_ffbs_v2 = 14, temporal_forecast_v2 = 10,
                spatial_interpolation_v2 = 12, stack_weights_v2 = 3,
                stack_weights_by_location_v2 = 4, thread_count_v2 = 1,
                spFF3_strict_v2 = 7, kriging_density_v2 = 8,
                # the native store of a fit and its requests
                store_filter = 7, store_score = 8, store_keep = 3,
                store_from_outputs = 1, store_append = 2, store_densities = 2,
                store_column_law = 2, store_state = 3, store_outputs = 1,
                store_horizon_densities = 7, store_info = 1,
                store_knots_filter = 9, store_backward = 7, knots_held_out = 12,
                store_knots_horizon_densities = 10,
                store_backward_given = 10, store_terminal_given = 5,
                model_kernel = 3, store_forecast = 11, store_krige = 12,
                forecast_given_draws = 8, krige_given_draws = 12, forecast_models = 5,
                kriging_models = 4, memory_limits = 0)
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
  # The registered routine itself, below the R function's own checks.
  call <- function(...) do.call(.Call, c(list(ns[["_tessera_log_matrix_t_density_v2"]]),
                                         unname(modifyList(good, list(...)))))
  r <- call()
  expect_identical(attributes(r), NULL)
  expect_length(r, 1)
  expect_equal(call(Y_row = matrix(1:2, 1), M_row = matrix(1:2, 1)), r)  # integer coerced
  expect_error(call(Y_row = c(1, 2)), "Not a matrix.", fixed = TRUE)
  expect_error(call(row_scale = c(1, 2)), "Expecting a single value: [extent=2].", fixed = TRUE)
  expect_error(call(df = "a"), "Not compatible|not compatible")
  expect_error(.Call(ns[["_tessera_spFF3_v2"]], matrix(1), array(1, c(1, 1, 1)), diag(1),
                     matrix(1, 1, 2), list(), diag(1), 1, 1L), "exactly 3 dimensions", fixed = TRUE)
})

test_that("the R functions check the kind of each argument first, naming it", {
  fx <- list(Y = array(1, c(2, 1, 2)), X = array(1, c(2, 1, 2)), D = matrix(c(0, 1, 1, 0), 2),
             grid = cbind(0.5, 1), prior = list(m = matrix(0, 3, 1), C_bb = diag(1),
             C_bw = matrix(0, 1, 2), C_ww = diag(2), Psi = diag(1), nu = 4))
  ff <- function(...) do.call(spFF3_v2, modifyList(list(Y_cube = fx$Y, X_cube = fx$X, D = fx$D,
    grid = fx$grid, prior = fx$prior, G = diag(1), rho = 1, n_threads = 1L), list(...)))
  bad <- list(list(list(Y_cube = fx$Y[, , 1]), "'Y_cube' must be a numeric array with three"),
              list(list(D = dist(1:2)), "'D' must be a numeric matrix, got a 'dist' object"),
              list(list(grid = data.frame(alpha = 0.5, phi = 1)), "'grid'.*data frame"),
              list(list(prior = modifyList(fx$prior, list(Psi = 1))), "'prior\\$Psi'"),
              list(list(rho = c(1, 1)), "'rho' must be a single number"))
  for (b in bad) expect_error(do.call(ff, b[[1]]), b[[2]], info = b[[2]])
  expect_error(log_matrix_t_density_v2(c(1, 2), matrix(1, 1, 2), 1, diag(2), 0, 0, 0, 3), "'Y_row'")
})

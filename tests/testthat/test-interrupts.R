# A long call stops on a user interrupt between its steps, returns nothing,
# and leaves the session as a fresh one would be. R's elapsed-time limit is
# checked where user interrupts are, so it stands in for the user. Each
# workload takes a few seconds uninterrupted.

# In a child: optionally interrupt the long call of `routine` after 0.3 s,
# then run a small seeded call of the same routine.
int_run <- function(routine, interrupt) {
  suppressPackageStartupMessages(library(tessera))
  set.seed(5)
  data <- function(n, TT, q = 2) {
    D <- unname(as.matrix(dist(matrix(runif(2 * n), n))))
    list(D = D, Y = array(rnorm(n * q * TT), c(n, q, TT)), X = array(1, c(n, 1, TT)),
         prior = list(m = matrix(0, n + 1, q), C_bb = diag(1), C_bw = matrix(0, 1, n),
                      C_ww = diag(n), Psi = diag(q), nu = 3))
  }
  grid <- cbind(c(0.5, 0.9), c(2, 6))
  filter <- function(d, g = grid) spFF3_v2(d$Y, d$X, d$D, g, d$prior, diag(1), 0.9, 1L)
  big <- data(40, 200); small <- data(5, 4)
  ff_big <- filter(big); ff_small <- filter(small)
  calls <- list(
    spFF3_v2 = list(
      long = { f <- data(120, 1500); function() filter(f, grid[1, , drop = FALSE]) },
      small = function() filter(small)),
    weighted_backward_sample_T_v2 = list(
      long = function() weighted_backward_sample_T_v2(diag(1), 0.9, big$D, ff_big, 1500L, grid,
                                                      c(0.5, 0.5), 1L),
      small = function() weighted_backward_sample_T_v2(diag(1), 0.9, small$D, ff_small, 7L, grid,
                                                       c(0.3, 0.7), 1L)),
    temporal_forecast_v2 = list(
      long = function() temporal_forecast_v2(diag(1), 0.9, big$D, grid, ff_big,
                                             array(1, c(40, 1, 8006)), matrix(0.5, 2, 5), 8000L,
                                             50L, 1L),
      small = function() temporal_forecast_v2(diag(1), 0.9, small$D, grid, ff_small,
                                              array(1, c(5, 1, 6)), matrix(0.5, 2, 3), 2L, 4L, 1L)),
    # Per-site stacking weights of many sites: every site's problem is
    # small, and the call polls between blocks of sites.
    stack_weights_by_location_v2 = list(
      long = {
        L <- rep(lapply(1:3, function(k) matrix(rnorm(12000 * 60, -2, 1), 12000, 60)), 4)
        function() stack_weights_by_location_v2(L, 1e-10, 500L, 1L)
      },
      small = function() stack_weights_by_location_v2(lapply(ff_small, `[[`, "density_evaluations"),
                                                      1e-8, 500L, 1L)),
    # Weights that cycle between two points and never settle, so every one
    # of the two billion steps would run.
    optimize_weights_proj_v2 = list(
      long = function() optimize_weights_proj_v2(
        matrix(c(0.650656026788056, 0.627391347661614, 0.076630816923428, 0.138004161883146,
                 2.95237978531008, 1.55333097730179), 3), 1, 2000000000L),
      small = function() optimize_weights_proj_v2(exp(ff_small[[2]]$density_evaluations), 0.2, 30L)))
  call <- calls[[routine]]
  outcome <- "not interrupted"
  if (interrupt) {
    # R prints the limit's own error as it turns into an interrupt.
    utils::capture.output(type = "message", outcome <- tryCatch({
      setTimeLimit(elapsed = 0.3, transient = TRUE)
      res <- call$long()
      "finished"
    }, interrupt = function(e) "interrupted", error = function(e) conditionMessage(e)))
    setTimeLimit()
  }
  set.seed(11)
  seed_rng_v2(0.25, 0.5)
  list(outcome = outcome, partial = exists("res", inherits = FALSE), after = call$small())
}

test_that("long calls stop on an interrupt and leave the session as a fresh one", {
  skip_if_not_installed("callr")
  for (r in c("spFF3_v2", "weighted_backward_sample_T_v2", "temporal_forecast_v2",
              "optimize_weights_proj_v2", "stack_weights_by_location_v2")) {
    hit <- in_child(int_run, list(routine = r, interrupt = TRUE))
    fresh <- in_child(int_run, list(routine = r, interrupt = FALSE))
    expect_match(hit$outcome, "^interrupted$|time limit", info = r)
    expect_false(hit$partial, info = r)
    expect_identical(hit$after, fresh$after, info = r)
  }
})

# A fit spread over a local socket cluster of two workers against the same
# fit in one process.

local_cluster <- function() {
  skip_on_cran()
  parallel::makeCluster(2, type = "PSOCK")
}

# The fit of quick_fit() with more draws.
fit_draws <- function(data, S, ...) {
  tessera_fit(cbind(y1, y2) ~ x, data, site = "site", time = "time", coords = c("lon", "lat"),
              grid = tessera_grid(alpha = c(0.4, 0.7, 0.95), phi = c(2, 4, 8)), rho = 1,
              n_draws = S, n_threads = 1, seed = 11, verbose = FALSE, ...)
}

test_that("a fit on two workers: the filter, densities and weights equal the local fit's, the draws share its law", {
  cl <- local_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  long <- as_long(fit_data())
  S <- 400
  loc <- suppressWarnings(fit_draws(long, S))
  dis <- suppressWarnings(fit_draws(long, S, cluster = cl))
  expect_s3_class(dis$store, "tessera_store_cluster")
  # Balanced by count: 9 models, 5 on one worker and 4 on the other.
  expect_equal(sort(tabulate(dis$store$owner)), c(4, 5))
  # The coordinator holds no model outputs: only the densities and the last column laws.
  expect_null(dis$store$env)
  expect_lt(as.numeric(object.size(dis$store$densities)), 1e5)
  # The weights' strict scores, and the filter's own densities beside them.
  expect_identical(dis$store$densities,
                   lapply(tessera:::store_outputs(loc$store), `[[`, "strict_density_evaluations"))
  expect_identical(dis$store$densities_updated,
                   lapply(tessera:::store_outputs(loc$store), `[[`, "density_evaluations"))
  expect_identical(dis$weights, loc$weights)
  # collect(): the workers' outputs reassembled are the local filter output.
  col <- collect(dis)
  expect_s3_class(col$store, "tessera_store_local")
  expect_identical(tessera:::store_outputs(col$store), tessera:::store_outputs(loc$store))
  # The store's other requests answer from the workers as the local store does.
  expect_identical(tessera:::store_state(dis$store, 4, 3), tessera:::store_outputs(loc$store)[[3]]$filtered_results[[4]])
  expect_identical(tessera:::store_column_law(dis$store, 2),
                   tessera:::store_column_law(loc$store, 2))

  # Backward draws: every step's state and the posterior of Sigma.
  for (t in c(1, 3, 6)) expect_same_law(dis$draws[[t]], loc$draws[[t]], info = paste("step", t))
  expect_identical(dis$sigma$mean, loc$sigma$mean)
  # Each path's model at each step comes from the one rule: the weights'
  # law on both backends, as integers.
  for (f in list(loc, dis)) {
    k <- f$paths$models
    expect_type(k, "integer")
    w <- f$weights$global
    se <- sqrt(w * (1 - w) / length(k)) + 1e-12
    expect_lt(max(abs(tabulate(k, length(w)) / length(k) - w) / se), 4.5)
  }

  # predict(): forecasts of fitted sites and kriging at new sites.
  d <- fit_data()
  new <- data.frame(site = c("s01", "s05", "n1", "n2"), time = c(7, 8, 6, 3),
                    x = c(0.1, -0.3, 0.2, 0.4),
                    lon = c(d$coords[c(1, 5), 1], d$coords[1, 1] + 0.05, 0.5),
                    lat = c(d$coords[c(1, 5), 2], d$coords[1, 2], 0.5))
  p_loc <- predict(loc, new, n_draws = S, draws = TRUE, seed = 3)
  p_dis <- predict(dis, new, n_draws = S, draws = TRUE, seed = 3)
  expect_identical(p_dis$type, p_loc$type)
  expect_same_law(attr(p_dis, "draws"), attr(p_loc, "draws"), info = "predict")
  # The same seed and cluster size give the same results.
  expect_identical(predict(dis, new, n_draws = 50, draws = TRUE, seed = 4),
                   predict(dis, new, n_draws = 50, draws = TRUE, seed = 4))
  # One-step predictions over the fitted period (the series plot's path).
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_silent(plot(dis, "series", site = "s02"))

  # A seed fixes a distributed fit.
  again <- suppressWarnings(fit_draws(long, S, cluster = cl))
  expect_identical(again$draws, dis$draws)
  # The same request to both workers with the same stream base: the draws
  # of the two workers are uncorrelated.
  draw <- function(job) stats::rnorm(2000)
  environment(draw) <- baseenv()
  z <- tessera:::cluster_request(dis$store, 1:2, list(list(), list()), draw, "a test")
  expect_lt(abs(stats::cor(z[[1]], z[[2]])), 4.5 / sqrt(2000))

  # A fit that is gone leaves the workers' memory at the next request.
  held <- function() parallel::clusterEvalQ(cl, length(ls(tessera:::.worker_fits)))
  n_held <- unlist(held())
  rm(again)
  gc()
  predict(dis, new, n_draws = 5, seed = 1)
  expect_equal(unlist(held()), n_held - 1)

  # collect() refuses when the outputs would not fit.
  expect_error(collect(dis, max_bytes = 1000), "collect\\(\\): the model outputs take .* GB")
  expect_error(collect(dis, max_bytes = -1), "'max_bytes'")
})

test_that("a stopped cluster, a worker that fails and a worker that dies end with errors naming them", {
  cl <- local_cluster()
  # One of its workers is killed below.
  on.exit({
    try(parallel::stopCluster(cl), silent = TRUE)
    for (node in cl) try(close(node$con), silent = TRUE)
  }, add = TRUE)
  long <- as_long(fit_data())
  later <- data.frame(site = "s01", time = 7, x = 0.1)
  expect_error(quick_fit(long, cluster = "localhost"), "'cluster' must be a cluster")

  dis <- suppressWarnings(quick_fit(long, cluster = cl))
  owner <- dis$store$owner
  expect_equal(owner, rep_len(1:2, 9))
  second <- "worker 2 \\(models 2, 4, 6, 8\\)"

  # A worker that lost the fit's outputs fails the request, naming itself.
  parallel::clusterCall(cl[2], tessera:::worker_release, dis$store$id)
  expect_error(collect(dis), paste0(second, " failed .*holds no models of the fit"))

  # A worker that dies in the middle of a request (here it quits while the
  # other works): the call ends with an error naming it and its models, and
  # every later request on the fit says the cluster failed.
  dis <- suppressWarnings(quick_fit(long, cluster = cl))
  work <- function(job) if (job$die) quit(save = "no") else Sys.sleep(0.3)
  environment(work) <- baseenv()
  expect_error(tessera:::cluster_request(dis$store, 1:2, list(list(die = FALSE), list(die = TRUE)),
                                         work, "the backward draws"),
               paste0(second, " stopped answering during the backward draws"))
  expect_error(predict(dis, later), "cluster failed earlier")
  # The session stays usable.
  expect_s3_class(suppressWarnings(quick_fit(long)), "tessera_fit")

  # A fit whose cluster was stopped answers methods with an error saying so.
  cl2 <- parallel::makeCluster(1, type = "PSOCK")
  fit2 <- suppressWarnings(quick_fit(long, cluster = cl2))
  parallel::stopCluster(cl2)
  expect_error(predict(fit2, later), "cluster that has been stopped")
  expect_error(collect(fit2), "cluster that has been stopped")
  # What the coordinator holds still answers.
  expect_no_error(weights(fit2))
})


test_that("a cluster fit extends the grid as one process does: the same grid and weights", {
  cl <- local_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  long <- as_long(fit_data())
  fit <- function(grid, ...) {
    suppressWarnings(tessera_fit(cbind(y1, y2) ~ x, long, site = "site", time = "time",
                                 coords = c("lon", "lat"), grid = grid, n_draws = 200,
                                 n_threads = 1, seed = 3, verbose = FALSE, ...))
  }
  # The defaults, and a grid whose weight sits at its smallest phi (its
  # levels free to extend, as if left at their default).
  edge <- tessera_grid(alpha = 0.7, phi = c(40, 80, 160), rho = 1, beta = 1, extend = 2)
  edge$free <- "phi"
  cases <- list(defaults = tessera_grid(), edge = edge)
  for (case in names(cases)) {
    loc <- fit(cases[[case]])
    dis <- fit(cases[[case]], cluster = cl)
    expect_identical(dis$grid, loc$grid, info = case)
    expect_identical(dis$extension, loc$extension, info = case)
    for (w in c("time", "location", "kriging", "horizon"))
      expect_equal(dis$weights[[w]], loc$weights[[w]], tolerance = 1e-10, info = paste(case, w))
    expect_identical(dis$store$densities, tessera:::store_densities(loc$store), info = case)
    # The owners answer for the models they were given by the extension.
    M <- nrow(loc$grid)
    expect_identical(tessera:::store_state(dis$store, M, 4),
                     tessera:::store_state(loc$store, M, 4), info = case)
  }
  expect_gt(loc$extension$added, 0)
  expect_lt(min(dis$grid[, "phi"]), 40)
  # Draws through the added models follow the local fit's law.
  expect_gt(max(dis$weights$global[-(1:3)]), 0.5)
  for (t in c(1, 6)) expect_same_law(dis$draws[[t]], loc$draws[[t]], info = paste("step", t))
  new <- data.frame(site = c("s01", "n1"), time = c(7, 6), x = 0.1, lon = c(NA, 0.3),
                    lat = c(NA, 0.3))
  expect_same_law(attr(predict(dis, new, n_draws = 200, draws = TRUE, seed = 2), "draws"),
                  attr(predict(loc, new, n_draws = 200, draws = TRUE, seed = 2), "draws"),
                  info = "predict")
})

test_that("an interrupted fit or a killed worker leaves the cluster drained and reusable, or refused with one message", {
  cl <- local_cluster()
  on.exit({
    try(parallel::stopCluster(cl), silent = TRUE)
    for (node in cl) try(close(node$con), silent = TRUE)
  }, add = TRUE)
  # Wait for workers still on an abandoned filter rather than refuse them.
  old <- options(tessera.cluster_wait = 120)
  on.exit(options(old), add = TRUE)
  long <- as_long(fit_data())
  # A filter that runs for seconds on each worker, long enough to be cut.
  big <- as_long(fit_data(n = 240, T = 120))
  ref <- suppressWarnings(quick_fit(long, cluster = cl))
  held <- function() unlist(parallel::clusterEvalQ(cl, length(ls(tessera:::.worker_fits))))
  # A signal from outside after 1 s, as a user's interrupt would come.
  signal_later <- function(pid, sig) {
    system(sprintf("(sleep 1; kill -%s %d) >/dev/null 2>&1 &", sig, pid))
  }
  # Run once, into a variable: an expectation may evaluate its argument again.
  outcome <- function(expr) {
    tryCatch(expr, interrupt = function(e) "an interrupt outside the cluster's calls",
             error = function(e) conditionMessage(e))
  }

  # An interrupt of the coordinator during a fit (how far the fit got by then
  # depends on the machine and its BLAS): the next fit drains late answers, gives the reference fit's numbers, and the
  # abandoned fit's outputs do not stay in the workers' memory.
  signal_later(Sys.getpid(), "INT")
  cut <- outcome(quick_fit(big, cluster = cl))
  expect_match(cut, "^(interrupted during (the|a|kriging)|an interrupt outside the cluster)")
  again <- suppressWarnings(quick_fit(long, cluster = cl))
  expect_identical(again$weights, ref$weights)
  expect_identical(again$draws, ref$draws)
  expect_identical(predict(again, data.frame(site = "s01", time = 7, x = 0.1), seed = 2),
                   predict(ref, data.frame(site = "s01", time = 7, x = 0.1), seed = 2))
  expect_equal(held(), c(2, 2))

  # Still busy past the wait: refused at once with what to do, and usable
  # again once the workers are done.
  signal_later(Sys.getpid(), "INT")
  cut <- outcome(quick_fit(big, cluster = cl))
  expect_match(cut, "^(interrupted during (the|a|kriging)|an interrupt outside the cluster)")
  options(tessera.cluster_wait = 0)
  # (The fit may get as far as the grid's edge warning before a busy worker stops it.)
  expect_error(suppressWarnings(quick_fit(long, cluster = cl)),
               "of this cluster (is|are) still busy .* start a new one")
  options(tessera.cluster_wait = 120)
  expect_identical(suppressWarnings(quick_fit(long, cluster = cl))$draws, ref$draws)

  # A worker killed during the filter: the error names it and its models;
  # every later fit and every request on a fit of this cluster is refused
  # with one message, without waiting on the worker that is still busy.
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  signal_later(pids[2], "9")
  killed <- outcome(suppressWarnings(quick_fit(big, cluster = cl)))
  expect_match(killed, "^worker 2 \\(models 2, 4,.*\\) (stopped answering during|of this cluster has stopped)")
  dead <- "worker 2 .*of this cluster has stopped, so the cluster cannot be used again: stop it"
  expect_error(quick_fit(long, cluster = cl), dead)
  # A request of an earlier fit that reaches the dead worker is refused with
  # the same message (one its surviving worker can answer alone may still be
  # served), and from then on every request on that fit says it failed.
  expect_error(tessera:::cluster_request(ref$store, 2L, list(ref$store$id), "worker_size",
                                         "a size query"), dead)
  expect_error(predict(ref, data.frame(site = "s01", time = 7, x = 0.1)), "failed earlier")
})

test_that("messages about a large grid name a few models and count the rest", {
  cases <- list(list(4L, "model 4"), list(c(1:3, 7L), "models 1-3, 7"),
                list(seq(2L, 2000L, 2L), "models 2, 4, ..., 2000 (1,000 models)"),
                list(c(1:10, 21:30, 41:50, 61:70, 81:90), "models 1-10, 21-30, ..., 81-90 (50 models)"))
  for (cs in cases) expect_identical(tessera:::describe_models(cs[[1]]), cs[[2]])
  name <- function(j) sprintf("worker %d", j)
  expect_identical(tessera:::describe_workers(1:2, name), "worker 1 and worker 2")
  expect_identical(tessera:::describe_workers(1:40, name), "worker 1, worker 2, worker 3 and 37 more")
})

test_that("on a cluster, partly observed rows are left out with a message counting them", {
  cl <- local_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  expect_message(fit <- suppressWarnings(quick_fit(partial_long(), cluster = cl)),
                 "on a cluster the 8 partly observed site-time row\\(s\\) are not used \\(8 observed")
  expect_s3_class(fit$store, "tessera_store_cluster")
  expect_null(fit$record$partial)
})

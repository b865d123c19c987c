# What a worker of a `parallel` cluster runs for a fit spread over the
# cluster (R/store_cluster.R): the filter on its share of the grid, whose
# output it keeps in its own memory keyed by the fit's id, and the requests
# that read it. Failures come back as values, so the coordinator can name the
# worker.

# Fits held by this process as a worker, by fit id.
.worker_fits <- new.env(parent = emptyenv())

# ---- worker side ---------------------------------------------------------
# These run on the workers; they are called through the cluster as functions
# of the package's namespace, so the worker resolves them in its own copy.
# Every failure comes back as a value, so the coordinator can name the worker.

worker_fail <- function(e) {
  structure(list(message = conditionMessage(e)), class = "tessera_worker_error")
}

# Every request enters here: the worker's R stream and native generators
# from the request's stream, then the request itself.
worker_entry <- function(x) {
  fun <- if (is.character(x$fun)) get(x$fun, envir = asNamespace("tessera")) else x$fun
  seeded <- tryCatch({
    set.seed(x$stream[1] + x$stream[2], kind = "L'Ecuyer-CMRG", normal.kind = "Inversion")
    u <- stats::runif(2)
    seed_rng_v2(u[1], u[2])
    TRUE
  }, error = worker_fail)
  if (!isTRUE(seeded)) return(seeded)
  fun(x$job)
}

worker_held <- function(id) {
  held <- .worker_fits[[id]]
  if (is.null(held))
    stop("this worker holds no models of the fit (it was restarted, or the fit was released)",
         call. = FALSE)
  held
}

worker_filter <- function(job) {
  tryCatch({
    ptr <- .store_filter(job$Y, job$X, job$D, job$grid, job$prior, job$G, job$n_threads)
    .worker_fits[[job$id]] <- list(store = ptr, grid = job$grid, G = job$G, D = job$D,
                                   n_threads = job$n_threads)
    list(densities = .store_densities(ptr, TRUE),
         densities_updated = .store_densities(ptr, FALSE),
         column_law = .store_column_law(ptr, .store_info(ptr)[["steps"]]),
         pid = Sys.getpid())
  }, error = worker_fail)
}

# On a worker: more models filtered over the same data, appended after the
# ones it holds; their scores and last column laws go back.
worker_extend <- function(job) {
  tryCatch({
    held <- worker_held(job$id)
    more <- .store_filter(job$Y, job$X, held$D, job$grid, job$prior, held$G, held$n_threads)
    out <- list(densities = .store_densities(more, TRUE),
                densities_updated = .store_densities(more, FALSE),
                column_law = .store_column_law(more, .store_info(more)[["steps"]]))
    .store_append(held$store, more)
    held$grid <- rbind(held$grid, job$grid)
    if (!is.null(held$kernel_factors))
      held$kernel_factors <- c(held$kernel_factors, vector("list", nrow(job$grid)))
    .worker_fits[[job$id]] <- held
    out
  }, error = worker_fail)
}

# On a worker: the h-step densities of its own models.
worker_horizons <- function(job) {
  tryCatch({
    held <- worker_held(job$id)
    .store_horizon_densities(held$store, job$Y, job$X, held$G, held$grid, job$H, held$n_threads)
  }, error = worker_fail)
}

# On a worker: the held-out densities of the folds given.
worker_kriging_density <- function(job) {
  tryCatch(kriging_density_v2(job$rec$Y, job$rec$X, job$rec$D, job$grid, job$prior, job$G,
                              job$folds, job$n_threads), error = worker_fail)
}

worker_release <- function(id) {
  if (exists(id, envir = .worker_fits, inherits = FALSE)) rm(list = id, envir = .worker_fits)
  invisible(TRUE)
}

worker_state_job <- function(job) {
  tryCatch(.store_state(worker_held(job$id)$store, job$k, job$t), error = worker_fail)
}

worker_column_law_job <- function(job) {
  tryCatch(.store_column_law(worker_held(job$id)$store, job$t), error = worker_fail)
}

worker_size <- function(id) {
  tryCatch(.store_info(worker_held(id)$store)[["bytes"]], error = worker_fail)
}

worker_outputs <- function(id) tryCatch(.store_outputs(worker_held(id)$store), error = worker_fail)

# job: local model of each path (`local`), and for a step, the paths' next
# states and Sigma draws. Returns the new draws in the order of the paths.
worker_backward <- function(job) {
  tryCatch({
    held <- worker_held(job$id)
    if (is.null(job$t))
      return(.store_terminal_given(held$store, job$local, job_threads(job, held)))
    # One call for all of this step's local draws; the kernel factors it
    # builds are kept for the later steps of this and every other request.
    kf <- held$kernel_factors
    if (is.null(kf)) kf <- vector("list", nrow(held$grid))
    r <- .store_backward_given(held$store, job$t, held$G, held$D, job$theta_next, job$Sigma,
                               held$grid, job$local, kf, job_threads(job, held))
    built <- !vapply(r$kernel_factors, is.null, TRUE)
    if (any(built)) {
      kf[built] <- r$kernel_factors[built]
      .worker_fits[[job$id]]$kernel_factors <- kf
    }
    list(theta = r$theta)
  }, error = worker_fail)
}

# The threads of a request: what the coordinator gave this worker for it,
# else the fit's per-worker count.
job_threads <- function(job, held) if (is.null(job$n_threads)) held$n_threads else job$n_threads

# job: the local grid rows of this worker's draws at every forecast step
# (`models`, a list over steps; a step may have none), drawn by the
# coordinator with the forecast's rule.
worker_forecast <- function(job) {
  tryCatch({
    held <- worker_held(job$id)
    M <- nrow(held$grid)
    W <- matrix(1 / M, M, if (job$from > 0) 1L else job$n_weights)
    .store_forecast(held$store, held$G, held$D, held$grid, job$X, W, job$n_ahead, 0L, job$from,
                    job$models, job_threads(job, held))
  }, error = worker_fail)
}

# job: the local grid row of each of this worker's kriging draws.
worker_krige <- function(job) {
  tryCatch({
    held <- worker_held(job$id)
    .store_krige(held$store, held$G, job$X_new, held$D, job$D_new, job$D_cross, held$grid,
                 matrix(0, 0, 0), job$t, job$models, 0L, job_threads(job, held))
  }, error = worker_fail)
}

# What travels with every request: a small closure of the base environment
# that finds the entry in the worker's own copy of the package. (Sending a
# byte-compiled namespace function costs a larger message on every call.)
worker_dispatch <- local(function(x) {
  get("worker_entry", envir = asNamespace("tessera"))(x)
}, baseenv())

# Runs before the package is loaded on the worker, so it lives in the base
# environment: the coordinator's library paths first, then the package.
worker_bootstrap <- local(function(paths) {
  .libPaths(c(paths, .libPaths()))
  ok <- requireNamespace("tessera", quietly = TRUE)
  list(ok = ok, pid = Sys.getpid(), host = Sys.info()[["nodename"]],
       paths = paste(.libPaths(), collapse = ", "))
}, baseenv())

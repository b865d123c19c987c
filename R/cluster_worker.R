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

# One model's outputs at the given steps, in the shape of a filter output.
worker_one_model <- function(held, k, steps) {
  lapply(held$ff[steps], function(s)
    list(filtered_results = s$filtered_results[k],
         density_evaluations = s$density_evaluations[, k, drop = FALSE]))
}

worker_filter <- function(job) {
  tryCatch({
    ff <- spFF3_strict_v2(job$Y, job$X, job$D, job$grid, job$prior, job$G, job$rho,
                          job$n_threads)
    TT <- length(ff)
    .worker_fits[[job$id]] <- list(ff = ff, grid = job$grid, G = job$G, rho = job$rho,
                                   D = job$D, n_threads = job$n_threads)
    last <- ff[[TT]]$filtered_results
    list(densities = lapply(ff, `[[`, "strict_density_evaluations"),
         densities_updated = lapply(ff, `[[`, "density_evaluations"),
         column_law = lapply(last, function(s) list(nu = s$nu, Psi = s$Psi)),
         pid = Sys.getpid())
  }, error = worker_fail)
}

worker_release <- function(id) {
  if (exists(id, envir = .worker_fits, inherits = FALSE)) rm(list = id, envir = .worker_fits)
  invisible(TRUE)
}

worker_state_job <- function(job) {
  tryCatch(worker_held(job$id)$ff[[job$t]]$filtered_results[[job$k]], error = worker_fail)
}

worker_column_law_job <- function(job) {
  tryCatch(lapply(worker_held(job$id)$ff[[job$t]]$filtered_results,
                  function(s) list(nu = s$nu, Psi = s$Psi)),
           error = worker_fail)
}

worker_size <- function(id) {
  tryCatch(8 * sum(as.numeric(rapply(worker_held(id)$ff, length, how = "unlist"))),
           error = worker_fail)
}

worker_outputs <- function(id) tryCatch(worker_held(id)$ff, error = worker_fail)

model_rho <- function(held, k) if (ncol(held$grid) >= 3) held$grid[k, 3] else held$rho

# The evolution is the identity exactly when G is and the model's rho is 1.
is_identity_evolution <- function(G, rho) {
  rho == 1 && all(G == diag(nrow(G)))
}

# job: local model of each path (`local`), and for a step, the paths' next
# states and Sigma draws. Returns the new draws in the order of the paths.
worker_backward <- function(job) {
  tryCatch({
    held <- worker_held(job$id)
    if (is.null(job$t))
      return(terminal_given_v2(held$ff[[length(held$ff)]]$filtered_results, job$local,
                               job_threads(job, held)))
    # One call for all of this step's local draws; the kernel factors it
    # builds are kept for the later steps of this and every other request.
    kf <- held$kernel_factors
    if (is.null(kf)) kf <- vector("list", nrow(held$grid))
    r <- backward_given_v2(held$G, held$rho, held$D, held$ff[[job$t]]$filtered_results,
                           job$theta_next, job$Sigma, held$grid, job$local, kf,
                           job_threads(job, held))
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
# (`models`, a list over steps; a step may have none).
worker_forecast <- function(job) {
  tryCatch({
    held <- worker_held(job$id)
    forecast_given_v2(held$G, held$rho, held$D, held$grid, held$ff[job$steps], job$X,
                      job$n_weights, job$n_ahead, job$models, job_threads(job, held))
  }, error = worker_fail)
}

worker_krige <- function(job) {
  tryCatch({
    held <- worker_held(job$id)
    steps <- seq_len(min(job$t, length(held$ff)))
    lapply(seq_along(job$models), function(j) {
      k <- job$models[j]
      spatial_interpolation_v2(held$G, held$rho, job$X_new, held$D, job$D_new, job$D_cross,
                               held$grid[k, , drop = FALSE], worker_one_model(held, k, steps),
                               matrix(1, 1, job$n_weights), job$t, job$counts[j],
                               job_threads(job, held))
    })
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

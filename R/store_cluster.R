# The store of model outputs spread over the workers of a `parallel`
# cluster. Each worker runs the filter on its share of the grid and keeps
# the output in its own memory, keyed by the fit's id; the coordinator holds
# only small things: the density matrices, each model's column law at the
# last step, and which worker owns which model.
#
# Requests that need draws (backward, forecast, kriging) follow the local
# path's law: the coordinator draws the model of every draw from R's stream,
# and each owner runs the native step for the draws that picked its models
# (one call per owner and step, with the models already drawn), so only
# state draws and predictive draws travel. A worker keeps the kernel
# factors of its backward steps, so each distinct (phi, nu) is factored once.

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

# ---- coordinator side ----------------------------------------------------

describe_models <- function(models) {
  if (!length(models)) return("no models")
  models <- sort(models)
  runs <- split(models, cumsum(c(1, diff(models) != 1)))
  parts <- vapply(runs, function(r) if (length(r) == 1) format(r)
                  else paste0(r[1], "-", r[length(r)]), "")
  paste0(if (length(models) == 1) "model " else "models ", paste(parts, collapse = ", "))
}

describe_worker <- function(store, j) {
  sprintf("worker %d (%s)", j, describe_models(which(store$owner == j)))
}

check_cluster_arg <- function(cluster) {
  if (!inherits(cluster, "cluster") || length(cluster) < 1)
    arg_error("cluster", "must be a cluster from parallel::makeCluster() with at least one ",
              "worker, got ", describe_value(cluster))
  cluster
}

# Connections of a stopped socket cluster are closed; asking them is cheap
# and reads nothing. Other kinds of node are taken to be up.
cluster_stopped <- function(cl) {
  any(vapply(cl, function(node) {
    if (is.null(node$con)) return(FALSE)
    !isTRUE(tryCatch(isOpen(node$con), error = function(e) FALSE))
  }, NA))
}

# Whether a worker on this host is still running; NA when it cannot be told.
worker_running <- function(pid, host) {
  if (is.null(pid) || is.na(pid)) return(NA)
  here <- c("localhost", "127.0.0.1", Sys.info()[["nodename"]])
  if (!host %in% here || .Platform$OS.type != "unix") return(NA)
  status <- sprintf("/proc/%d/status", as.integer(pid))
  if (file.exists(status)) {
    lines <- tryCatch(readLines(status, warn = FALSE), error = function(e) character(0))
    state <- grep("^State:", lines, value = TRUE)
    return(length(state) == 1 && !grepl("^State:\\s*[ZX]", state))
  }
  isTRUE(tools::pskill(pid, 0L))
}

store_usable <- function(store) {
  if (!is.null(store$status$broken))
    stop("this fit's cluster failed earlier (", store$status$broken, "); its model outputs ",
         "are lost: stop the cluster and fit again", call. = FALSE)
  if (cluster_stopped(store$cl))
    stop("this fit's model outputs lived on the workers of a cluster that has been stopped; ",
         "fit again, or call collect(fit) before stopping the cluster next time",
         call. = FALSE)
}

# Fits whose objects were garbage-collected: their outputs are released on
# the workers at the next request to a cluster, since a finalizer runs at
# any moment, perhaps while a cluster is in the middle of another call.
.released <- new.env(parent = emptyenv())

queue_release <- function(status) {
  if (is.null(status$broken))
    .released$queue <- c(.released$queue, list(list(cl = status$cl, id = status$id)))
}

flush_releases <- function() {
  queue <- .released$queue
  .released$queue <- NULL
  for (r in queue)
    if (!cluster_stopped(r$cl))
      tryCatch(parallel::clusterCall(r$cl, worker_release, r$id), error = function(e) NULL)
  invisible(length(queue))
}

# Sends job[[j]] to worker workers[j], all at once, to be run by `fun` (the
# name of a worker function of the package, or a function), and returns the answers;
# any failure is an R error naming the worker and its models. A worker that
# dies leaves the cluster's connections out of step, so the store is marked
# broken and every later request says so.
cluster_request <- function(store, workers, jobs, fun, stage) {
  if (!length(workers)) return(list())
  flush_releases()
  # Each request seeds every worker's streams from R's stream here and the
  # worker's index, so a seed fixes a distributed fit's draws as it does a
  # local one's, and no two workers share a stream.
  base <- sample.int(.Machine$integer.max %/% 2L, 1L)
  jobs <- Map(function(job, j) list(job = job, stream = c(base, j), fun = fun), jobs, workers)
  res <- tryCatch(parallel::clusterApply(store$cl[workers], jobs, worker_dispatch),
                  error = function(e) e,
                  interrupt = function(e) {
                    # The workers' answers are still on their way: the
                    # connections are out of step from here on.
                    store$status$broken <- sprintf("a call was interrupted during %s", stage)
                    stop("interrupted during ", stage, "; the fit's cluster is no longer usable",
                         call. = FALSE)
                  })
  if (inherits(res, "error")) {
    dead <- which(vapply(workers, function(j)
      identical(worker_running(store$pids[j], store$hosts[j]), FALSE), NA))
    who <- if (length(dead)) paste(vapply(workers[dead], describe_worker, "", store = store),
                                   collapse = " and ")
           else paste("one of", paste(vapply(workers, describe_worker, "", store = store),
                                      collapse = ", "))
    msg <- sprintf("%s stopped answering during %s", who, stage)
    store$status$broken <- msg
    stop(msg, ": ", conditionMessage(res), call. = FALSE)
  }
  bad <- which(vapply(res, inherits, NA, "tessera_worker_error"))
  if (length(bad)) {
    j <- bad[1]
    stop(sprintf("%s failed during %s: %s", describe_worker(store, workers[j]), stage,
                 res[[j]]$message), call. = FALSE)
  }
  res
}

# Threads for one request: the workers on a host share its threads (the
# per-worker count times its workers) in proportion to their work, each at
# least its own count. When the weights leave most of the work on one
# worker's models, that worker takes the threads the others would leave idle.
# (n_threads = 0 leaves each worker its own default.)
stage_threads <- function(store, workers, loads) {
  per <- store$n_threads
  if (is.null(per) || per == 0) return(rep(list(NULL), length(workers)))
  hosts <- store$hosts[workers]
  all_hosts <- store$hosts
  out <- integer(length(workers))
  for (h in unique(hosts)) {
    at <- which(hosts == h)
    budget <- per * sum(all_hosts == h)
    share <- loads[at] / max(sum(loads[at]), 1)
    out[at] <- pmax(per, as.integer(round(budget * share)))
  }
  as.list(out)
}

# Balanced by count, dealt round the workers: neighbouring models of a grid
# tend to share the weight, and dealing them out spreads the draws of the
# few heavy models over the workers instead of queueing them on one.
split_models <- function(M, n_workers) {
  ((seq_len(M) - 1L) %% min(n_workers, M)) + 1L
}

# Unique per coordinator process and call, without touching R's stream.
.fit_counter <- new.env(parent = emptyenv())

new_fit_id <- function() {
  .fit_counter$n <- if (is.null(.fit_counter$n)) 1 else .fit_counter$n + 1
  paste0("fit-", Sys.info()[["nodename"]], "-", Sys.getpid(), "-",
         format(as.numeric(Sys.time()) * 1e6, scientific = FALSE), "-", .fit_counter$n)
}

# Starts the workers' share of the fit: the package on every worker, each
# worker's generators from the fit's seed and its index, the filter on its
# models. Nothing is returned until every worker has its share; on failure
# the shares already made are released.
new_cluster_store <- function(cluster, rec, grid, prior, evo, n_threads) {
  cl <- cluster
  M <- nrow(grid)
  owner <- split_models(M, length(cl))
  workers <- sort(unique(owner))
  store <- structure(list(cl = cl, id = new_fit_id(), owner = owner,
                          local = stats::ave(seq_len(M), owner, FUN = seq_along),
                          pids = rep(NA_integer_, length(cl)),
                          hosts = rep(NA_character_, length(cl)),
                          n_threads = n_threads,
                          status = new.env(parent = emptyenv())),
                     class = c("tessera_store_cluster", "tessera_store"))
  if (cluster_stopped(cl)) arg_error("cluster", "has been stopped")
  boot <- tryCatch(parallel::clusterCall(cl, worker_bootstrap, .libPaths()),
                   error = function(e)
                     stop("a worker of 'cluster' did not answer while loading tessera: ",
                          conditionMessage(e), call. = FALSE))
  for (j in seq_along(boot)) {
    store$pids[j] <- boot[[j]]$pid
    store$hosts[j] <- boot[[j]]$host
    if (!isTRUE(boot[[j]]$ok))
      stop(sprintf("worker %d of 'cluster' (host %s) cannot load tessera from %s", j,
                   boot[[j]]$host, boot[[j]]$paths), call. = FALSE)
  }

  jobs <- lapply(workers, function(j) {
    list(id = store$id, Y = rec$Y, X = rec$X, D = rec$D,
         grid = grid[owner == j, , drop = FALSE], prior = prior, G = evo$G, rho = evo$rho,
         n_threads = n_threads)
  })
  res <- tryCatch(cluster_request(store, workers, jobs, "worker_filter", "the filter"),
                  error = function(e) {
                    release_cluster_store(store)
                    stop(e)
                  })
  TT <- length(res[[1]]$densities)
  gather <- function(key) lapply(seq_len(TT), function(t) {
    d <- do.call(cbind, lapply(res, function(r) r[[key]][[t]]))
    d[, order(unlist(lapply(workers, function(j) which(owner == j)))), drop = FALSE]
  })
  store$densities <- gather("densities")
  store$densities_updated <- gather("densities_updated")
  law <- vector("list", M)
  for (i in seq_along(workers)) law[owner == workers[i]] <- res[[i]]$column_law
  store$column_law_last <- law
  # Every copy of the fit shares `status`: when the last one is gone, the
  # workers may drop the outputs.
  store$status$cl <- cl
  store$status$id <- store$id
  reg.finalizer(store$status, queue_release)
  store
}

# Best effort: a fit that failed leaves nothing on the workers still up.
store_release.tessera_store_cluster <- function(store) release_cluster_store(store)

release_cluster_store <- function(store) {
  if (!is.null(store$status$broken) || cluster_stopped(store$cl)) return(invisible(FALSE))
  tryCatch(parallel::clusterCall(store$cl, worker_release, store$id), error = function(e) NULL)
  invisible(TRUE)
}

store_n_steps.tessera_store_cluster <- function(store) length(store$densities)

store_densities.tessera_store_cluster <- function(store) store$densities

store_column_law.tessera_store_cluster <- function(store, t) {
  if (t == length(store$densities)) return(store$column_law_last)
  store_usable(store)
  workers <- sort(unique(store$owner))
  jobs <- lapply(workers, function(j) list(id = store$id, t = t))
  res <- cluster_request(store, workers, jobs, "worker_column_law_job",
                         "a request for the column laws")
  law <- vector("list", length(store$owner))
  for (i in seq_along(workers)) law[store$owner == workers[i]] <- res[[i]]
  law
}

# One model's state: its n x n blocks travel to the coordinator, so the
# methods never ask for it; it is here for inspection.
store_state.tessera_store_cluster <- function(store, model, t) {
  store_usable(store)
  j <- store$owner[model]
  cluster_request(store, j, list(list(id = store$id, k = store$local[model], t = t)),
                  "worker_state_job", "a request for a model's state")[[1]]
}

# The model of every path and step is drawn here from R's stream as in one
# process; each owner draws the states of the paths that picked its models.
store_backward.tessera_store_cluster <- function(store, ctx, n_draws, weights) {
  store_usable(store)
  M <- length(store$owner)
  TT <- length(store$densities)
  draw_models <- function() as.vector(sample_index_v2(M, n_draws, weights)) + 1L
  run <- function(k, t, theta_next = NULL, Sigma = NULL) {
    workers <- sort(unique(store$owner[k]))
    # A worker's work: its draws, and two factors per distinct model, which
    # cost about as much as (p + n) / 8 draws.
    nw <- length(store$cl)
    per_model <- if (is.null(theta_next)) 0 else dim(theta_next)[1] / 8
    loads <- tabulate(store$owner[k], nw) + per_model * tabulate(store$owner[unique(k)], nw)
    threads <- stage_threads(store, workers, loads[workers])
    jobs <- Map(function(j, nt) {
      at <- which(store$owner[k] == j)
      job <- list(id = store$id, t = t, local = store$local[k[at]], n_threads = nt)
      if (!is.null(theta_next)) {
        job$theta_next <- theta_next[, , at, drop = FALSE]
        job$Sigma <- Sigma[, , at, drop = FALSE]
      }
      job
    }, workers, threads)
    res <- cluster_request(store, workers, jobs, "worker_backward",
                           if (is.null(t)) "the terminal draws" else
                             sprintf("the backward draws of step %d", t))
    list(workers = workers, res = res)
  }
  place <- function(r, k, name, d) {
    out <- array(0, c(d, n_draws))
    for (i in seq_along(r$workers)) out[, , store$owner[k] == r$workers[i]] <- r$res[[i]][[name]]
    out
  }
  out <- vector("list", TT)
  k <- draw_models()
  r <- run(k, NULL)
  e <- dim(r$res[[1]]$theta)[1]; q <- dim(r$res[[1]]$theta)[2]
  out[[TT]] <- place(r, k, "theta", c(e, q))
  Sigma <- place(r, k, "Sigma", c(q, q))
  for (t in rev(seq_len(TT - 1))) {
    k <- draw_models()
    r <- run(k, t, out[[t + 1]], Sigma)
    out[[t]] <- place(r, k, "theta", c(e, q))
  }
  out
}

# Per step i of a forecast (0 based), the model of each draw: uniform at
# step 0, then column min(i, ncol(W)) of W, as the forecast routine does.
forecast_models <- function(M, W, n_steps, n_draws) {
  lapply(seq_len(n_steps) - 1L, function(i) {
    w <- if (i == 0) rep(1 / M, M) else W[, min(i, ncol(W))]
    as.vector(sample_index_v2(M, n_draws, w)) + 1L
  })
}

store_forecast.tessera_store_cluster <- function(store, ctx, X_cube, W, n_ahead, n_draws, from) {
  store_usable(store)
  M <- length(store$owner)
  if (is.null(from)) {
    steps <- seq_len(length(store$densities))
  } else {
    steps <- c(from, from)
    X_cube <- array(c(X_cube[, , 1], X_cube), dim(X_cube) + c(0, 0, 1))
  }
  n_steps <- n_ahead + ncol(W) + 1L
  picks <- forecast_models(M, W, n_steps, n_draws)
  # A forecast from a step throws its first step away: its models are drawn
  # (R's stream stays as in one process), but nothing is computed for them.
  live <- if (is.null(from)) seq_len(n_steps) else seq_len(n_steps)[-1]
  owners <- store$owner[unlist(picks[live])]
  workers <- sort(unique(owners))
  threads <- stage_threads(store, workers, tabulate(owners, length(store$cl))[workers])
  jobs <- Map(function(j, nt) {
    models <- lapply(seq_len(n_steps), function(i) {
      k <- picks[[i]]
      if (i %in% live) store$local[k[store$owner[k] == j]] else integer(0)
    })
    list(id = store$id, models = models, steps = steps, X = X_cube, n_weights = ncol(W),
         n_ahead = n_ahead, n_threads = nt)
  }, workers, threads)
  res <- cluster_request(store, workers, jobs, "worker_forecast", "a forecast")
  n <- dim(X_cube)[1]
  q <- nrow(store$column_law_last[[1]]$Psi)
  out <- lapply(seq_len(n_steps), function(i) {
    a <- array(0, c(n, q, n_draws))
    if (i %in% live)
      for (w in seq_along(workers)) a[, , store$owner[picks[[i]]] == workers[w]] <- res[[w]][[i]]
    a
  })
  if (is.null(from)) out else out[-1]
}

store_krige.tessera_store_cluster <- function(store, ctx, X_new, D_new, D_cross, W, t, n_draws) {
  store_usable(store)
  M <- length(store$owner)
  i <- min(t, ncol(W) + 1L) - 1L
  w <- if (i == 0) rep(1 / M, M) else W[, i]
  k <- as.vector(sample_index_v2(M, n_draws, w)) + 1L
  drawn <- sort(unique(k))
  workers <- sort(unique(store$owner[drawn]))
  jobs <- lapply(workers, function(j) {
    mine <- drawn[store$owner[drawn] == j]
    list(id = store$id, models = store$local[mine], counts = tabulate(match(k, mine), length(mine)),
         X_new = X_new, D_new = D_new, D_cross = D_cross, t = t, n_weights = ncol(W))
  })
  res <- cluster_request(store, workers, jobs, "worker_krige", "kriging")
  out <- vector("list", n_draws)
  for (w in seq_along(workers)) {
    mine <- drawn[store$owner[drawn] == workers[w]]
    for (j in seq_along(mine)) out[which(k == mine[j])] <- res[[w]][[j]]
  }
  out
}

# ---- collect() -----------------------------------------------------------

collect <- function(x, ...) UseMethod("collect")

collect.tessera_fit <- function(x, max_bytes = NULL, ...) {
  fit <- x
  store <- fit$store
  if (!inherits(store, "tessera_store_cluster")) return(fit)
  if (!is.null(max_bytes) && (!is.numeric(max_bytes) || length(max_bytes) != 1 ||
                              is.na(max_bytes) || max_bytes <= 0))
    arg_error("max_bytes", "must be NULL or one positive number of bytes")
  store_usable(store)
  workers <- sort(unique(store$owner))
  ids <- rep(list(store$id), length(workers))
  bytes <- sum(unlist(cluster_request(store, workers, ids, "worker_size",
                                      "a request for the size of its outputs")))
  limit <- if (is.null(max_bytes)) available_memory() else max_bytes
  if (!is.na(limit) && bytes > limit)
    stop(sprintf(paste0("collect(): the model outputs take %.3g GB, more than the %.3g GB ",
                        "this process can hold; keep the fit on its cluster, or raise ",
                        "'max_bytes' if the memory is there"), bytes / 1e9, limit / 1e9),
         call. = FALSE)
  parts <- cluster_request(store, workers, ids, "worker_outputs", "the collection of its outputs")
  TT <- length(store$densities)
  ff <- lapply(seq_len(TT), function(t) {
    fr <- vector("list", length(store$owner))
    for (i in seq_along(workers))
      fr[store$owner == workers[i]] <- parts[[i]][[t]]$filtered_results
    list(filtered_results = fr, density_evaluations = store$densities_updated[[t]],
         strict_density_evaluations = store$densities[[t]])
  })
  fit$store <- new_local_store(ff)
  fit
}

# Memory this process may still take, from the kernel's estimate; NA where
# there is none (then collect() does not refuse).
available_memory <- function() {
  info <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character(0))
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

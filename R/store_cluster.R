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

store_usable <- function(store) {
  if (!is.null(store$status$broken))
    stop("this fit's cluster failed earlier (", store$status$broken, "); its model outputs ",
         "are lost: stop the cluster and fit again", call. = FALSE)
  if (cluster_stopped(store$cl))
    stop("this fit's model outputs lived on the workers of a cluster that has been stopped; ",
         "fit again, or call collect(fit) before stopping the cluster next time",
         call. = FALSE)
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
  # A cluster left out of step by an earlier request is drained here, or
  # refused with one message, before anything of this fit is sent.
  cluster_sync(cl)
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
         grid = grid[owner == j, , drop = FALSE], prior = prior, G = evo$G,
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
  # What held-out fits and a collected store need; shared, not copied.
  store$recipe <- list(Y = rec$Y, X = rec$X, D = rec$D, prior = prior, G = evo$G,
                       n_threads = n_threads)
  store$grid <- grid
  # Every copy of the fit shares `status`: when the last one is gone, the
  # workers may drop the outputs.
  store$status$cl <- cl
  store$status$id <- store$id
  reg.finalizer(store$status, queue_release)
  store
}

# The new models are dealt on from where the grid's dealing stopped; each
# owner filters its share and appends it to the models it holds, so the
# store's models stay in grid order however they are spread. The filter of
# a model does not depend on the others beside it, so the densities are
# those of one process, to the bit. The store is a list: the caller keeps
# the value returned.
store_extend.tessera_store_cluster <- function(store, rows, verbose = FALSE) {
  store_usable(store)
  M0 <- length(store$owner)
  add <- nrow(rows)
  if (!add) return(store)
  owner <- c(store$owner, split_models(M0 + add, length(store$cl))[M0 + seq_len(add)])
  new_owner <- owner[M0 + seq_len(add)]
  workers <- sort(unique(new_owner))
  r <- store$recipe
  jobs <- lapply(workers, function(j)
    list(id = store$id, Y = r$Y, X = r$X, prior = r$prior,
         grid = rows[new_owner == j, , drop = FALSE]))
  res <- cluster_request(store, workers, jobs, "worker_extend", "the grid extension")
  # Each worker's new columns in the order of its rows, then all in grid order.
  ord <- order(unlist(lapply(workers, function(j) which(new_owner == j))))
  gather <- function(old, key) Map(function(d, t) {
    cbind(d, do.call(cbind, lapply(res, function(x) x[[key]][[t]]))[, ord, drop = FALSE])
  }, old, seq_along(old))
  store$densities <- gather(store$densities, "densities")
  store$densities_updated <- gather(store$densities_updated, "densities_updated")
  law <- vector("list", add)
  for (i in seq_along(workers)) law[new_owner == workers[i]] <- res[[i]]$column_law
  store$column_law_last <- c(store$column_law_last, law)
  store$owner <- owner
  store$local <- stats::ave(seq_along(owner), owner, FUN = seq_along)
  store$grid <- rbind(store$grid, rows)
  store
}

# Best effort: a fit that failed leaves nothing on the workers still up.
store_release.tessera_store_cluster <- function(store) release_cluster_store(store)

release_cluster_store <- function(store) {
  if (!is.null(store$status$broken)) return(invisible(FALSE))
  release_on_workers(store$cl, store$id)
}

store_n_steps.tessera_store_cluster <- function(store) length(store$densities)

store_densities.tessera_store_cluster <- function(store) store$densities

store_prior.tessera_store_cluster <- function(store) store$recipe$prior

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
  TT <- length(store$densities)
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
  models <- matrix(0L, TT, n_draws)
  k <- draw_models(weights, n_draws)
  models[TT, ] <- k
  r <- run(k, NULL)
  e <- dim(r$res[[1]]$theta)[1]; q <- dim(r$res[[1]]$theta)[2]
  out[[TT]] <- place(r, k, "theta", c(e, q))
  Sigma <- place(r, k, "Sigma", c(q, q))
  for (t in rev(seq_len(TT - 1))) {
    k <- draw_models(weights, n_draws)
    models[t, ] <- k
    r <- run(k, t, out[[t + 1]], Sigma)
    out[[t]] <- place(r, k, "theta", c(e, q))
  }
  list(theta = out, models = models, Sigma = Sigma)
}

# The models of every draw come from the native rule the local backend
# follows (drawn here from R's stream as in one process); each owner
# computes the draws that picked its models.
store_forecast.tessera_store_cluster <- function(store, ctx, X_cube, W, n_ahead, n_draws, from) {
  store_usable(store)
  M <- length(store$owner)
  from <- if (is.null(from)) 0L else as.integer(from)
  picks <- .forecast_models(W, M, n_ahead, n_draws, from > 0)
  owners <- store$owner[unlist(picks)]
  workers <- sort(unique(owners))
  threads <- stage_threads(store, workers, tabulate(owners, length(store$cl))[workers])
  jobs <- Map(function(j, nt) {
    models <- lapply(picks, function(k) store$local[k[store$owner[k] == j]])
    list(id = store$id, models = models, from = from, X = X_cube, n_weights = ncol(W),
         n_ahead = n_ahead, n_threads = nt)
  }, workers, threads)
  res <- cluster_request(store, workers, jobs, "worker_forecast", "a forecast")
  n <- dim(X_cube)[1]
  q <- nrow(store$column_law_last[[1]]$Psi)
  lapply(seq_along(picks), function(i) {
    a <- array(0, c(n, q, n_draws))
    for (w in seq_along(workers)) a[, , store$owner[picks[[i]]] == workers[w]] <- res[[w]][[i]]
    a
  })
}

store_krige.tessera_store_cluster <- function(store, ctx, X_new, D_new, D_cross, W, t, n_draws,
                                              models = NULL) {
  store_usable(store)
  k <- if (is.null(models)) .kriging_models(W, length(store$owner), t, n_draws) else models
  workers <- sort(unique(store$owner[k]))
  jobs <- lapply(workers, function(j) {
    list(id = store$id, models = store$local[k[store$owner[k] == j]], X_new = X_new,
         D_new = D_new, D_cross = D_cross, t = t)
  })
  res <- cluster_request(store, workers, jobs, "worker_krige", "kriging")
  out <- vector("list", n_draws)
  for (w in seq_along(workers)) out[store$owner[k] == workers[w]] <- res[[w]]
  out
}

# Each worker scores its own models; the columns are put back in grid order.
store_horizon_densities.tessera_store_cluster <- function(store, H, n_threads) {
  store_usable(store)
  workers <- sort(unique(store$owner))
  r <- store$recipe
  jobs <- lapply(workers, function(j) list(id = store$id, Y = r$Y, X = r$X, H = H))
  res <- cluster_request(store, workers, jobs, "worker_horizons", "the horizon scores")
  ord <- order(unlist(lapply(workers, function(j) which(store$owner == j))))
  lapply(seq_len(H), function(h) lapply(seq_along(res[[1]][[h]]), function(o)
    do.call(cbind, lapply(res, function(x) x[[h]][[o]]))[, ord, drop = FALSE]))
}

# Folds are independent fits: each worker takes a share of them (sites of
# the other folds count as fitted sites there), and a site's density comes
# from the worker that held it out.
store_held_out.tessera_store_cluster <- function(store, folds, Y = NULL, rows = NULL, ...) {
  store_usable(store)
  r <- store$recipe
  if (!is.null(Y)) r$Y <- Y
  grid <- if (is.null(rows)) store$grid else store$grid[rows, , drop = FALSE]
  ids <- sort(unique(folds))
  share <- split(ids, rep_len(seq_len(min(length(store$cl), length(ids))), length(ids)))
  # Through the cluster's one request path, so that an interrupt or a lost
  # worker here is handled as in every other stage of a fit.
  jobs <- lapply(share, function(keep)
    list(folds = ifelse(folds %in% keep, folds, 0L), rec = r[c("Y", "X", "D")], grid = grid,
         prior = r$prior, G = r$G, n_threads = store$n_threads))
  parts <- cluster_request(store, seq_along(jobs), jobs, "worker_kriging_density",
                           "the kriging weights")
  out <- parts[[1]]
  for (part in parts[-1])
    for (t in seq_along(out)) {
      got <- !is.na(part[[t]])
      out[[t]][got] <- part[[t]][got]
    }
  out
}

# Every worker's outputs, gathered into one filter output in grid order.
store_outputs.tessera_store_cluster <- function(store) {
  store_usable(store)
  workers <- sort(unique(store$owner))
  ids <- rep(list(store$id), length(workers))
  parts <- cluster_request(store, workers, ids, "worker_outputs", "the collection of its outputs")
  lapply(seq_along(store$densities), function(t) {
    fr <- vector("list", length(store$owner))
    for (i in seq_along(workers))
      fr[store$owner == workers[i]] <- parts[[i]][[t]]$filtered_results
    list(filtered_results = fr, density_evaluations = store$densities_updated[[t]],
         strict_density_evaluations = store$densities[[t]])
  })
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
  limit <- if (is.null(max_bytes)) memory_available() else max_bytes
  # They travel as R lists of full n x n blocks, twice the packed bytes,
  # before this process packs them again.
  need <- 3 * bytes
  if (need > limit)
    stop(sprintf(paste0("collect(): the model outputs take %.3g GB (%.3g GB while they are ",
                        "gathered), more than the %.3g GB this process can hold; keep the fit ",
                        "on its cluster, or raise 'max_bytes' if the memory is there"),
                 bytes / 1e9, need / 1e9, limit / 1e9),
         call. = FALSE)
  ff <- store_outputs(store)
  fit$store <- local_store_from_outputs(ff, fit$record, fit$grid, fit$prior, fit$evolution,
                                       fit$n_threads)
  fit
}


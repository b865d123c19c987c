# Talking to the workers of a cluster: sending a request to several workers
# at once, naming a worker and its models in errors, telling a stopped or dead
# worker, and keeping the cluster's connections in step after a request that
# was interrupted or failed.

# "models 1-3, 7": runs of consecutive models; past a few runs, the first
# two, the last and the count ("models 2, 4, ..., 2000 (1,000 models)"), so
# that a message about a large grid stays readable when R cuts it short.
describe_models <- function(models, max_runs = 4L) {
  if (!length(models)) return("no models")
  models <- sort(models)
  runs <- split(models, cumsum(c(1, diff(models) != 1)))
  parts <- vapply(runs, function(r) if (length(r) == 1) format(r)
                  else paste0(r[1], "-", r[length(r)]), "")
  listed <- if (length(parts) <= max_runs) paste(parts, collapse = ", ")
            else sprintf("%s, ..., %s (%s models)", paste(parts[1:2], collapse = ", "),
                         parts[length(parts)], format(length(models), big.mark = ","))
  paste0(if (length(models) == 1) "model " else "models ", listed)
}

describe_worker <- function(store, j) {
  sprintf("worker %d (%s)", j, describe_models(which(store$owner == j)))
}

# Several workers in one phrase, at most `max_shown` of them named.
describe_workers <- function(workers, name, max_shown = 3L) {
  shown <- vapply(workers[seq_len(min(length(workers), max_shown))], name, "")
  more <- length(workers) - length(shown)
  if (more > 0) return(paste0(paste(shown, collapse = ", "), " and ", more, " more"))
  if (length(shown) == 1) return(shown)
  paste(paste(shown[-length(shown)], collapse = ", "), "and", shown[length(shown)])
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
  for (r in queue) release_on_workers(r$cl, r$id)
  invisible(length(queue))
}

# Drops a fit's outputs on the workers once they are in step. Workers still
# busy with an abandoned request would store its outputs after a release
# sent now, so the release waits in the queue for the next request.
release_on_workers <- function(cl, id) {
  if (cluster_stopped(cl)) return(invisible(FALSE))
  done <- tryCatch({
    cluster_sync(cl, wait = 0.5)
    parallel::clusterCall(cl, worker_release, id)
    TRUE
  }, error = function(e) if (grepl("still busy", conditionMessage(e))) NA else FALSE)
  if (is.na(done)) .released$queue <- c(.released$queue, list(list(cl = cl, id = id)))
  invisible(isTRUE(done))
}

# ---- keeping a cluster in step -------------------------------------------
# A request that is interrupted, or that fails on one worker, leaves answers
# unread on the other workers' connections, and the next call on the cluster
# would take them for its own. So every use of a cluster first brings each
# node back in step: it sends a call that returns a fresh token, then reads
# and drops answers until the token comes back. A worker that has died, or is
# still busy after `wait` seconds, stops the use with one message saying
# what to do; nothing is sent to the other workers' jobs meanwhile.
#
# The workers are not interrupted: a signal that lands while a worker writes
# its answer would leave half a message on the connection, and reading it
# would hang the coordinator.

.sync_counter <- new.env(parent = emptyenv())

sync_token <- local(function(token) token, baseenv())

cluster_wait <- function() {
  w <- getOption("tessera.cluster_wait", 10)
  if (!is.numeric(w) || length(w) != 1 || is.na(w) || w < 0) 10 else w
}

# `name(j)` names node j in messages. Nodes without a socket connection
# (other cluster kinds) are left as they are.
cluster_sync <- function(cl, nodes = seq_along(cl), name = function(j) sprintf("worker %d", j),
                         wait = cluster_wait()) {
  .sync_counter$n <- if (is.null(.sync_counter$n)) 1 else .sync_counter$n + 1
  token <- paste("tessera-sync", Sys.getpid(), .sync_counter$n, sep = "-")
  msg <- list(type = "EXEC", data = list(fun = sync_token, args = list(token), return = TRUE,
                                          tag = NULL), tag = NULL)
  state <- rep("ok", length(nodes))
  for (i in seq_along(nodes)) {
    con <- cl[[nodes[i]]]$con
    if (is.null(con)) next
    sent <- tryCatch({ serialize(msg, con); TRUE }, error = function(e) FALSE)
    if (!sent) state[i] <- "dead"
  }
  deadline <- proc.time()[["elapsed"]] + wait
  # All nodes at once, so a dead one is told without waiting on busy ones.
  pending <- which(state == "ok" & !vapply(cl[nodes], function(node) is.null(node$con), NA))
  while (length(pending) && !any(state == "dead")) {
    left <- max(0, deadline - proc.time()[["elapsed"]])
    cons <- lapply(cl[nodes[pending]], `[[`, "con")
    ready <- tryCatch(socketSelect(cons, write = FALSE, timeout = left),
                      error = function(e) rep(NA, length(cons)))
    if (!any(ready %in% TRUE)) {
      state[pending[is.na(ready)]] <- "dead"
      if (!anyNA(ready)) state[pending] <- "busy"
      break
    }
    for (i in pending[ready %in% TRUE]) {
      answer <- tryCatch(unserialize(cl[[nodes[i]]]$con), error = function(e) e)
      if (inherits(answer, "error")) state[i] <- "dead"
      else if (is.list(answer) && identical(answer$value, token)) state[i] <- "synced"
    }
    pending <- pending[state[pending] == "ok"]
  }
  dead <- nodes[state == "dead"]
  busy <- nodes[state == "busy"]
  if (length(dead))
    stop(sprintf(paste0("%s of this cluster %s stopped, so the cluster cannot be used again: ",
                        "stop it with parallel::stopCluster() and start a new one"),
                 describe_workers(dead, name), if (length(dead) == 1) "has" else "have"),
         call. = FALSE)
  if (length(busy))
    stop(sprintf(paste0("%s of this cluster %s still busy with an earlier request that was ",
                        "interrupted or failed (no answer within %g s): wait and try again, ",
                        "or stop the cluster with parallel::stopCluster() and start a new one"),
                 describe_workers(busy, name), if (length(busy) == 1) "is" else "are", wait),
         call. = FALSE)
  invisible(TRUE)
}

# Sends job[[j]] to worker workers[j], all at once, to be run by `fun` (the
# name of a worker function of the package, or a function), and returns the
# answers; any failure is an R error naming the worker and its models. The
# workers are brought in step first, so answers left over from an earlier
# request that was interrupted or failed are never taken for this one's. A
# worker that dies takes its share of the fit with it: the store is marked
# broken and every later request on the fit says so.
cluster_request <- function(store, workers, jobs, fun, stage) {
  if (!length(workers)) return(list())
  flush_releases()
  name <- function(j) describe_worker(store, j)
  synced <- tryCatch(cluster_sync(store$cl, workers, name), error = function(e) e)
  if (inherits(synced, "error")) {
    if (grepl("stopped", conditionMessage(synced)))
      store$status$broken <- conditionMessage(synced)
    stop(synced)
  }
  # Each request seeds every worker's streams from R's stream here and the
  # worker's index, so a seed fixes a distributed fit's draws as it does a
  # local one's, and no two workers share a stream.
  base <- sample.int(.Machine$integer.max %/% 2L, 1L)
  jobs <- Map(function(job, j) list(job = job, stream = c(base, j), fun = fun), jobs, workers)
  res <- tryCatch(parallel::clusterApply(store$cl[workers], jobs, worker_dispatch),
                  error = function(e) e,
                  interrupt = function(e) {
                    # The workers finish what they were sent; the next use
                    # of the cluster drops their answers.
                    stop("interrupted during ", stage, "; the cluster's workers finish the ",
                         "request on their own and the next use of the cluster waits for them",
                         call. = FALSE)
                  })
  if (inherits(res, "error")) {
    dead <- which(vapply(workers, function(j)
      identical(worker_running(store$pids[j], store$hosts[j]), FALSE), NA))
    who <- if (length(dead)) describe_workers(workers[dead], name)
           else paste("one of", describe_workers(workers, name))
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

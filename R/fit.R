# tessera_fit(): the stages in order, on the canonical record.

check_count_arg <- function(x, arg, min = 0) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x) || x < min || x != round(x))
    arg_error(arg, "must be one whole number >= ", min, ", got ",
              paste(format(x), collapse = " "))
  # Beyond R's integer range a count would wrap or turn NA on its way to
  # the routines, and fail only after the work before it had run.
  if (x > .Machine$integer.max)
    arg_error(arg, "must be at most ", .Machine$integer.max, ", got ", format(x))
  as.integer(x)
}

# What a request may take, in bytes, by source: the option
# tessera.max_memory (Inf when unset), the address space left under the
# process's limit (ulimit -v: the limit less the virtual size now) and what
# the system says is available without swapping (MemAvailable). The native
# routines read the same three (src/checks.h) before they allocate.
memory_limits <- function() {
  opt <- getOption("tessera.max_memory")
  if (!is.null(opt) && (!is.numeric(opt) || length(opt) != 1 || is.na(opt) || opt <= 0))
    arg_error("tessera.max_memory", "(an option) must be one number of bytes > 0")
  c(option = if (is.null(opt)) Inf else as.numeric(opt), .memory_limits())
}

memory_available <- function() min(memory_limits())

memory_sources <- c(option = "the cap options(tessera.max_memory)",
                    address_space = "the address space left under the process's limit",
                    available = "the memory available")

format_bytes <- function(b) {
  paste(format(signif(b / if (b >= 1e9) 1e9 else 1e6, 3), big.mark = ",", scientific = FALSE),
        if (b >= 1e9) "GB" else "MB")
}

# Refuses, before anything is allocated, a request whose peak (an upper
# bound from the sizes, `bytes`) would not fit under the least limit: left
# to run it climbs for minutes and ends in bad_alloc. The message names
# the argument, the size and the limit.
check_request_memory <- function(arg, value, bytes, what) {
  lim <- memory_limits()
  k <- which.min(lim)
  if (bytes > lim[[k]])
    arg_error(arg, "= ", format(value, big.mark = ",", scientific = FALSE), " needs about ",
              format_bytes(bytes), " for ", what, " at its peak, more than the ",
              format_bytes(max(lim[[k]], 0)), " of ", memory_sources[[names(lim)[k]]])
  invisible(bytes)
}

# An upper bound of a fit's peak, in bytes. The filter keeps every model's
# filtered state at every step (the lower triangle of an n x n covariance
# each, in this process unless on a cluster) and works on two sets of n x n
# blocks and a kernel per model; the held-out folds filter again, a set at
# a time. The backward pass holds its draws, (p + n) x q per step and draw,
# twice while it hands them over (bench/bench_memory_model.R: 2.3 times at
# the peak), with a few steps' more in flight; Sigma's draws and the noise
# at missing site-steps add q x q and q per draw.
check_fit_memory <- function(n, q, p, TT, M, S, local, missing = 0) {
  filter <- if (local) 8 * M * (TT * (n * (n + 1) / 2 + (p + n) * (p + q) + q^2 + 2 * n) + 4 * n^2)
            else 0
  draws <- 8 * as.numeric(S) * ((2 * TT + 8) * (p + n) * q + 3 * q^2 + 2 * missing * q)
  check_request_memory("grid", M, filter, sprintf(paste0(
    "the filter's output (%d models x %d steps of %d x %d covariances; for many sites, ",
    "fit on knots: tessera_fit(knots = 256), say)"), M, TT, n, n))
  check_request_memory("n_draws", S, filter + draws, sprintf(
    "the state draws (%s draws x %d steps of %d x %d states)", format(S, big.mark = ","),
    TT, p + n, q))
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1 || !is.finite(level) || level <= 0 || level >= 1)
    arg_error("level", "must be one probability in (0, 1)")
  level
}

# R's stream, and the library's generators from it: a seed fixes both.
set_streams <- function(seed) {
  if (!is.null(seed)) {
    if (!is.numeric(seed) || length(seed) != 1 || !is.finite(seed))
      arg_error("seed", "must be NULL or one finite number")
    set.seed(seed)
  }
  u <- stats::runif(2)
  seed_rng_v2(u[1], u[2])
  u
}

progress <- function(verbose) {
  t0 <- proc.time()[["elapsed"]]
  function(fmt, ...) {
    if (verbose) {
      message(sprintf("[%6.1f s] ", proc.time()[["elapsed"]] - t0), sprintf(fmt, ...))
    }
  }
}

timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

# Per-step progress of the filter, once it has run for a few seconds (option
# tessera.progress_after, default 3): a bar in an interactive session, a
# message at every tenth of the steps otherwise. The native filter calls it
# after each step through option tessera.progress.
filter_progress <- function(verbose) {
  if (!verbose) return(NULL)
  after <- getOption("tessera.progress_after", 3)
  t0 <- proc.time()[["elapsed"]]
  bar <- NULL; shown <- -1L
  function(done, total) {
    el <- proc.time()[["elapsed"]] - t0
    if (el < after) return(invisible())
    if (interactive()) {
      if (is.null(bar)) bar <<- utils::txtProgressBar(0, total, style = 3)
      utils::setTxtProgressBar(bar, done)
      if (done == total) close(bar)
    } else if (floor(10 * done / total) > shown) {
      shown <<- floor(10 * done / total)
      message(sprintf("  filter: step %d of %d, %.0f s", done, total, el))
    }
    invisible()
  }
}

# Stacked one-step log score per observation a round of grid extension must
# gain to go on: below a thousandth of a nat per observation the wider grid
# leaves the stacked predictive as it was, to the precision a user can see.
extension_gain <- 1e-3

# The largest weight on an edge of the grid says the grid may not reach the
# data's preferred model; the warning names the edge.
# Only `dims` are looked at; `why` says what the edges survived.
edge_warning <- function(ms, w, dims = c("alpha", "phi", "rho"), why = "") {
  if (!length(dims)) return(invisible())
  # Each smoothness has its own decays for the same reach: with several, the
  # edges of the reach are those of the effective range. nu has no edge to
  # extend beyond.
  if ("phi" %in% dims && length(unique(ms$nu)) > 1) dims <- c(dims, "range")
  edges <- character(0)
  for (e in model_edges(ms, w, intersect(c("alpha", "phi", "range", "rho"), dims))) {
    if (e$low) edges <- c(edges, sprintf("the smallest %s (%s)", e$dim, format(e$edge)))
    else if (!(e$dim %in% c("alpha", "rho") && e$edge == 1))
      edges <- c(edges, sprintf("the largest %s (%s)", e$dim, format(e$edge)))
  }
  if (length(edges))
    warning("the largest weights sit on an edge of the grid", why, ": ",
            paste(edges, collapse = " and "), "; consider extending 'grid' beyond it",
            call. = FALSE)
}

# Posterior of Sigma at step t (the last by default) under the model
# mixture of weights w: its mean, and n_sig draws whose models follow the
# draws' rule (draw_models), each from its model's law as the store gives it.
sigma_posterior <- function(store, w, n_sig, t = store_n_steps(store)) {
  law <- store_sigma_law(store, t)
  mean <- Reduce(`+`, Map(function(p, wk) {
    if (!is.null(p$mean)) p$mean * wk else wk * p$S / (p$df - nrow(p$S) - 1)
  }, law$par, w))
  k <- draw_models(w, n_sig)
  c(list(mean = mean, draws = store_sigma_draws(store, law, k), model = k), law)
}

# Observation noise for the draws at missing site-steps, so that signal plus
# noise there is a draw of the missing value: path s at step t takes the
# model it used there and its own Sigma (paths$models, paths$Sigma, from the
# backward pass), and noise of covariance (1 - alpha) / alpha Sigma. At a
# row that observes some responses, only the others get noise, drawn given
# the observed ones' noise (the value less the path's signal).
gap_noise <- function(rec, ms, paths, draws) {
  miss <- which(!rec$observed)
  q <- dim(rec$Y)[2]
  S <- ncol(paths$models)
  noise <- array(0, c(length(miss), q, S))
  if (!length(miss)) return(noise)
  n <- dim(rec$Y)[1]; p <- dim(rec$X)[2]
  i <- (miss - 1) %% n + 1; t <- (miss - 1) %/% n + 1
  a <- model_set(ms)$alpha
  # The noise scale of every path at every step, T x S.
  scale <- matrix(sqrt((1 - a) / a)[paths$models], nrow(paths$models))
  for (s in seq_len(S)) {
    z <- matrix(stats::rnorm(length(miss) * q), length(miss), q)
    noise[, , s] <- scale[t, s] * z %*% chol(paths$Sigma[, , s])
  }
  if (is.null(rec$partial)) return(noise)
  Yp <- rec$partial$Y
  # Rows grouped by their observed responses; per path, Sigma's split for
  # each group once, its rows at once.
  pattern <- vapply(seq_along(miss), function(g)
    paste(which(!is.na(Yp[i[g], , t[g]])), collapse = ","), "")
  for (pat in setdiff(unique(pattern), "")) {
    o <- as.integer(strsplit(pat, ",")[[1]])
    m <- setdiff(seq_len(q), o)
    rows <- which(pattern == pat)
    for (s in seq_len(S)) {
      Sg <- paths$Sigma[, , s]
      Gm <- solve(Sg[o, o, drop = FALSE], Sg[o, m, drop = FALSE])
      R <- chol(Sg[m, m, drop = FALSE] - Sg[m, o, drop = FALSE] %*% Gm)
      v <- matrix(0, length(rows), length(o))
      for (tt in unique(t[rows])) {
        at <- rows[t[rows] == tt]
        th <- draws[[tt]][, , s, drop = FALSE]
        dim(th) <- dim(th)[1:2]
        signal <- matrix(rec$X[i[at], , tt], length(at)) %*% th[seq_len(p), o, drop = FALSE] +
          th[p + i[at], o, drop = FALSE]
        v[match(at, rows), ] <- matrix(Yp[cbind(rep(i[at], length(o)), rep(o, each = length(at)),
                                                 rep(tt, length(at) * length(o)))],
                                       length(at)) - signal
      }
      noise[rows, o, s] <- 0
      noise[rows, m, s] <- v %*% Gm + scale[t[rows], s] *
        matrix(stats::rnorm(length(rows) * length(m)), length(rows)) %*% R
    }
  }
  noise
}

# Folds of sites for the kriging weights: k about equal folds in a random
# order, on a stream of their own seeded from the fit's library seed u, so
# that they depend on the fit's seed alone (not on how many draws a cluster
# took from R's stream) and leave the caller's stream as it was. None with
# fewer than 2 sites or folds.
site_folds <- function(n, n_folds, u) {
  k <- min(n_folds, n)
  if (k < 2) return(NULL)
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = globalenv())
  on.exit(if (had) assign(".Random.seed", old, envir = globalenv())
          else rm(".Random.seed", envir = globalenv()))
  set.seed(floor(u[1] * .Machine$integer.max))
  sample(rep_len(seq_len(k), n))
}

# Held-out kriging densities. With site terms each fold is filtered with its
# held-out sites' levels predicted from the other sites (held_out_Y) by each
# model's own kernel, as a new site's would be: one call per fold and
# kernel, for that kernel's models (on knots, by the knots' level map with
# the kernel's `bases`, and with that map's error in the held-out law). The
# factored store of partly observed rows scores them with their own levels.
held_out_densities <- function(store, rec, folds, grid, bases = NULL) {
  knots <- inherits(store, "tessera_store_knots")
  # Knots keep the scale in the noise, so without a level the data are as
  # a new site's.
  if (is.null(rec$site_terms) || inherits(store, "tessera_store_factored") ||
      (knots && rec$site_terms$kind == "none"))
    return(store_held_out(store, folds))
  gk <- grid_kernels(grid)
  out <- NULL
  for (f in sort(unique(folds))) {
    held <- folds == f
    for (k in seq_len(nrow(gk$kernels))) {
      kn <- gk$kernels[k, ]
      rows <- which(gk$key == kn$key)
      if (!knots) {
        part <- store_held_out(store, ifelse(held, f, 0L), held_out_Y(rec, held, kn$phi, kn$nu),
                               rows = rows)
      } else {
        b <- bases[[kn$key]]
        law <- knots_level_law(rec, b, b$A[held, , drop = FALSE], b$d[held], which(!held),
                               level_nugget(rec, kn$key))
        factor <- numeric(length(held))
        factor[held] <- law$v
        part <- store_held_out(store, ifelse(held, f, 0L),
                               held_out_Y(rec, held, coef = law$coef), rows = rows,
                               level = list(factor = factor, cov = level_error_cov(
                                 rec, law$Q, seq_len(dim(rec$Y)[3]))))
      }
      if (is.null(out)) out <- lapply(part, function(d) matrix(NA_real_, nrow(d), nrow(grid)))
      for (t in seq_along(out)) out[[t]][held, rows] <- part[[t]][held, ]
    }
  }
  out
}

tessera_fit <- function(formula = NULL, data = NULL, site = NULL, time = NULL, coords = NULL,
                        Y = NULL, X = NULL, distance = NULL, grid = tessera_grid(), rho = NULL,
                        prior = NULL, evolution = list(G = NULL, rho = NULL), n_draws = 500L,
                        n_threads = 0L, seed = NULL, tol = 1e-8, level = 0.95,
                        verbose = TRUE, cluster = NULL, folds = 5L, nu = NULL, beta = NULL,
                        site_level = "static", site_scale = TRUE, season = NULL,
                        horizons = 7L, knots = NULL) {
  call <- match.call()
  folds_given <- !missing(folds)
  # On a cluster the thread count is per worker: one each by default, so
  # workers sharing a host do not oversubscribe its cores.
  if (!is.null(cluster)) {
    check_cluster_arg(cluster)
    if (missing(n_threads)) n_threads <- 1L
  }
  if (is.array(formula) && is.null(Y)) { Y <- formula; formula <- NULL }
  if (is.null(formula) && is.null(Y))
    arg_error("formula", "is missing: give a formula and long data, or the arrays Y (and X)")
  n_draws <- check_count_arg(n_draws, "n_draws", 1)
  n_threads <- check_count_arg(n_threads, "n_threads", 0)
  folds <- check_count_arg(folds, "folds", 0)
  horizons <- check_horizons(horizons)
  site_level <- check_site_level(site_level)
  level <- check_level(level)
  if (!is.numeric(tol) || length(tol) != 1 || !is.finite(tol) || tol < 0)
    arg_error("tol", "must be one number >= 0")
  if (!is.logical(verbose) || length(verbose) != 1 || is.na(verbose))
    arg_error("verbose", "must be TRUE or FALSE")
  if (!is.null(distance) && (!is.character(distance) || length(distance) != 1 ||
                             !distance %in% c("euclidean", "great_circle")))
    arg_error("distance", "must be \"euclidean\" or \"great_circle\"")
  say <- progress(verbose)

  if (!is.null(knots) && !is.null(cluster))
    arg_error("knots", "runs in this process: drop 'cluster' for a fit on knots")
  rec <- tessera_record(formula, data, site, time, coords, Y, X, distance,
                        dense = is.null(knots))
  knots <- check_knots_arg(knots, dim(rec$Y)[1])
  evo <- resolve_evolution(evolution, rec)
  rounds <- grid_rounds(grid)
  free <- grid_free(grid, rho, evo$rho)
  grid <- resolve_grid(grid, rec, rho, evo$rho, nu, beta, evo$beta)
  evo$beta <- NULL
  # Each model's rho rides in the grid's third column, where every routine
  # reads it; the fit's evolution keeps the models' common rho (1 when they
  # differ), as saved fits always had it.
  ms <- model_set(grid)
  evo$rho <- if (length(unique(ms$rho)) == 1) ms$rho[1] else 1
  prior <- if (is.null(knots)) resolve_prior(prior, rec)
           else knots_prior(prior, rec, if (is.matrix(knots)) nrow(knots) else knots)
  n <- dim(rec$Y)[1]; q <- dim(rec$Y)[2]; p <- dim(rec$X)[2]; TT <- dim(rec$Y)[3]
  M <- nrow(grid)
  # The default asks for at most 5; a count the user gave is taken at its word.
  if (folds_given && folds > n)
    arg_error("folds", "= ", folds, " is more than the ", n, " sites: a fold holds out at ",
              "least one site, so give at most ", n, " (0 or 1: no folds)")
  # A cluster's workers hold the models of whole rows only.
  if (!is.null(rec$partial) && (!is.null(cluster) || !is.null(knots))) {
    message(sprintf(paste0("tessera: ", if (is.null(knots)) "on a cluster" else "on knots",
                           " the %d partly observed site-time row(s) are ",
                           "not used (%d observed value(s)); fit without '",
                           if (is.null(knots)) "cluster" else "knots", "' to use them"),
                    partly_observed(rec), sum(!is.na(rec$partial$Y)) - sum(!is.na(rec$Y))))
    rec$partial <- NULL
  }
  rec <- apply_site_terms(rec, site_terms(rec, site_level, site_scale, season),
                         in_noise = !is.null(knots))
  n_levels <- if (is.null(rec$partial)) 1L else length(rec$partial$levels)
  if (is.null(knots)) check_fit_memory(n, q, p, TT, M * n_levels, n_draws, is.null(cluster),
                                         sum(!rec$observed))
  else check_knots_memory(n, if (is.matrix(knots)) nrow(knots) else knots, q, p, TT, M, n_draws,
                          length(unique(ms$kernel)))
  u <- set_streams(seed)
  kn <- if (!is.null(knots)) knots_geometry(rec, knots, u)
  say("data: %d sites x %d steps, %d response(s), %d covariate column(s), %d missing site-steps",
      n, TT, q, p, sum(!rec$observed))
  if (n_levels > 1)
    say("partly observed rows: %d, modelled exactly by %d nested sets of responses",
        partly_observed(rec), n_levels)

  say("filter: %d models x %d steps%s", M, TT,
      if (!is.null(kn)) sprintf(" on %d knots", nrow(kn$coords))
      else if (is.null(cluster)) "" else sprintf(" on %d workers", min(M, length(cluster))))
  # Scores first, covariances later for the models that carry weight (a
  # negative threshold keeps every model's from the first pass).
  f <- timed(if (is.null(kn)) new_store(rec, grid, prior, evo, n_threads, cluster, verbose,
                                        scored_only = keep_threshold() >= 0)
             else new_knots_store(rec, grid, prior, evo, n_threads, kn, verbose))
  store <- f$value
  # A fit that stops half-way leaves no model outputs on a cluster's workers.
  kept <- FALSE
  on.exit(if (!kept) store_release(store), add = TRUE)

  say("stacking weights: over %d steps (warm-started), per site", TT)
  # Extension reads only the weights over time; the per-site ones (n small
  # problems) are solved once, on the final grid.
  stack <- function(store) list(time = stack_weights_v2(store_densities(store), tol, 500L))
  wt <- timed(stack(store))
  # The default grid follows the data past an edge where the weight piles
  # up: only the new models are filtered, then all are stacked afresh. It
  # goes on, in longer steps past an edge it has passed, while a round
  # gains more than extension_gain of stacked one-step log score per
  # observation; below that a wider grid would not change the answer. Only
  # a cap that stops it (the rounds, twice the grid's models) is warned of.
  extension <- list(rounds = rounds, done = 0L, edges = character(0), added = 0L, note = NULL,
                    free = free, gain = numeric(0), capped = NULL)
  M0 <- M; stretch <- list()
  while (length(free) && rounds > 0) {
    if (length(extension$gain) && !(extension$gain[extension$done] > extension_gain)) break
    # A round takes at most half the models still allowed, so that later
    # rounds (in longer steps) can still go further.
    ext <- grid_extension_within(grid, wt$value$time$W[, TT], (2 * M0 - M) / 2, free = free,
                                 stretch = stretch)
    if (!is.null(kn)) ext <- knots_extension(ext, grid)
    if (!nrow(ext$rows)) break
    if (extension$done >= rounds || M + nrow(ext$rows) > 2 * M0) {
      extension$capped <- if (extension$done >= rounds) sprintf("%d round(s)", rounds)
                          else sprintf("twice the grid's %d models", M0)
      break
    }
    if (is.null(kn)) check_fit_memory(n, q, p, TT, (M + nrow(ext$rows)) * n_levels, n_draws,
                                      TRUE, sum(!rec$observed))
    else check_knots_memory(n, nrow(kn$coords), q, p, TT, M + nrow(ext$rows), n_draws,
                            nrow(unique(rbind(grid, ext$rows)[, c("phi", "nu"), drop = FALSE])))
    score0 <- wt$value$time$score[TT]
    say("grid extension: %d new models (%s)", nrow(ext$rows), paste(ext$edges, collapse = ", "))
    f2 <- timed(store_extend(store, ext$rows))
    store <- f2$value
    f$seconds <- f$seconds + f2$seconds
    grid <- rbind(grid, ext$rows)
    ms <- model_set(grid)
    M <- nrow(grid)
    w2 <- timed(stack(store))
    wt <- list(value = w2$value, seconds = wt$seconds + w2$seconds)
    extension$done <- extension$done + 1L
    extension$edges <- c(extension$edges, ext$edges)
    extension$added <- extension$added + nrow(ext$rows)
    extension$gain <- c(extension$gain, wt$value$time$score[TT] - score0)
    for (d in ext$dims) stretch[[d]] <- 2 * (if (is.null(stretch[[d]])) 1 else stretch[[d]])
  }
  wl <- timed(stack_weights_by_location_v2(store_densities(store), tol, 500L, n_threads))
  wt$seconds <- wt$seconds + wl$seconds
  sw <- wt$value$time; sl <- wl$value
  w_global <- sw$W[, TT]
  if (sw$gap[TT] > tol)
    warning(sprintf("the stacking weights stopped at optimality gap %.3g, above tol = %.3g",
                    sw$gap[TT], tol), call. = FALSE)
  # Levels the fit cannot extend (given by the user, or on a cluster) keep
  # the plain warning: no wider grid was tried there.
  edge_warning(ms, w_global, setdiff(c("alpha", "phi", "rho"),
                                       if (is.null(extension$note)) free))
  if (!is.null(extension$capped))
    edge_warning(ms, w_global, free, sprintf(paste0(
      " after %d round(s) of extension, stopped at the cap of %s while the last round gained ",
      "%.3g nats of stacked one-step log score per observation"), extension$done,
      extension$capped, if (length(extension$gain)) extension$gain[extension$done] else NA))
  if (horizons > 1) say("forecast weights: horizons 2 to %d, from every fitted step", horizons)
  hz <- timed(horizon_weights(store, horizons, w_global, tol, n_threads))

  if (!is.null(kn)) kn$bases <- knot_bases(kn, ms)
  if (!is.null(rec$site_terms) && !is.null(rec$D))
    rec$site_terms$nugget <- level_nuggets(rec, grid)
  else if (!is.null(rec$site_terms) && !is.null(kn))
    rec$site_terms$nugget <- level_nuggets(rec, grid, kernel_at = knots_level_kernel(kn$bases))
  fold_of <- site_folds(n, folds, u)
  if (is.null(fold_of)) {
    say("kriging weights: the weights over time (no folds of sites)")
    kw <- list(value = sw, seconds = 0)
  } else {
    say("kriging weights: %d folds of sites held out, every model filtered without each",
        max(fold_of))
    kw <- timed(stack_weights_v2(held_out_densities(store, rec, fold_of, grid, kn$bases), tol, 500L))
  }
  # Every weight set is known: a model keeps its covariances only at the
  # steps where it carries weight, filtered again now; the draws need no
  # others.
  carry <- weight_mask(w_global, kw$value$W, hz$value$W)
  if (is.null(cluster) && keep_threshold() >= 0)
    say("keeping the covariances of %d of %d models at %d of %d steps x models, weight above %g",
        sum(colSums(carry) > 0), M, sum(carry), length(carry), keep_threshold())
  f3 <- timed(store_keep(store, carry))
  f$seconds <- f$seconds + f3$seconds

  say("backward draws: %d paths over %d steps", n_draws, TT)
  ctx <- list(G = evo$G, D = rec$D, grid = grid, n_threads = n_threads)
  b <- timed(store_backward(store, ctx, n_draws, w_global))
  sig <- sigma_posterior(store, w_global, max(4000L, n_draws), TT)
  paths <- b$value[c("models", "Sigma")]
  noise <- if (is.null(kn)) gap_noise(rec, ms, paths, b$value$theta)
           else knots_gap_noise(rec, ms, paths, kn$bases)

  say("done")

  model_names <- model_labels(ms)
  W_time <- sw$W
  dimnames(W_time) <- list(model_names, NULL)
  W_krig <- kw$value$W
  dimnames(W_krig) <- list(model_names, NULL)
  W_loc <- sl$W
  dimnames(W_loc) <- list(as.character(rec$sites), model_names)
  W_hz <- hz$value$W
  dimnames(W_hz) <- list(model_names, paste0("h", seq_len(horizons)))
  kept <- TRUE
  structure(list(
    call = call, record = rec, grid = grid, prior = prior, evolution = evo, store = store,
    weights = list(global = w_global, time = W_time, location = W_loc, kriging = W_krig,
                   horizon = W_hz,
                   gap = list(time = sw$gap, location = sl$gap, kriging = kw$value$gap),
                   iterations = list(time = sw$iterations, location = sl$iterations),
                   score = sw$score, n_obs = sw$n_obs, tol = tol),
    horizons = list(H = horizons, from = hz$value$from, steps = hz$value$steps,
                    note = hz$value$note),
    extension = extension, draws = b$value$theta, paths = paths, gap_noise = noise, sigma = sig,
    n_draws = n_draws, knots = kn,
    n_threads = n_threads, level = level,
    folds = fold_of, seeds = list(seed = seed, library = u),
    timings = c(filter = f$seconds, weights = wt$seconds, horizons = hz$seconds,
                backward = b$seconds,
                kriging_weights = kw$seconds)),
    class = "tessera_fit")
}

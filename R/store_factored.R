# A store for data whose rows observe nested sets of responses (some rows
# all of them, others only the first few of one order). The column law
# factors along those sets: with a the responses of one level and b those
# the next level adds, Sigma splits into Sigma_aa, Gamma = Sigma_aa^-1
# Sigma_ab and Sigma_b|a, and Theta_b - Theta_a Gamma is a state of its own
# with column covariance Sigma_b|a. The posterior is then the product of
#   level 1: the filter of the first responses on every row observing them,
#   level l: the part b | a of the filter of the responses of level l on the
#            rows observing all of them,
# each under the prior's marginal law of its responses, so every observed
# value enters exactly once and nothing is approximated. Each level is a
# local store of its own; draws are composed level by level, and the
# one-step scores are level 1's plus, at each later level, its scores less
# those of its first responses alone on its rows (a third filter, whose
# scores alone are kept).

# The prior of the responses `cols` (of q): the blocks of those columns.
level_prior <- function(prior, cols, q) {
  out <- prior
  out$m <- prior$m[, cols, drop = FALSE]
  out$Psi <- prior$Psi[cols, cols, drop = FALSE]
  out
}

# The filter scores a row by the matrix-t of its (nu, Psi), whose block of
# some columns keeps nu: a level's filter starts from the prior's nu as it
# stands. The samplers draw Sigma from IW(nu, Psi), whose block of r of
# the q responses loses q - r degrees: a level's draws do.
level_shift <- function(lv, q) -(q - length(lv$cols))

level_record <- function(P, cols, rows, rec) {
  Y <- P$Y[, cols, , drop = FALSE]
  for (j in seq_along(cols)) {
    s <- Y[, j, ]
    s[!rows] <- NA
    Y[, j, ] <- s
  }
  list(Y = Y, X = rec$X, D = rec$D)
}

# The one-step scores of the rows: level 1's, plus at each later level its
# own less those of its first responses alone (0 where a level has no row).
combine_level_densities <- function(levels) {
  out <- levels[[1]]$densities
  for (l in seq_along(levels)[-1]) {
    lv <- levels[[l]]
    out <- Map(function(d, full, below) {
      add <- full - below
      add[is.na(add)] <- 0
      d + add
    }, out, lv$densities, lv$below)
  }
  out
}

new_factored_store <- function(rec, grid, prior, evo, n_threads, verbose = FALSE,
                               scored_only = FALSE) {
  P <- rec$partial
  q <- dim(rec$Y)[2]
  levels <- lapply(seq_along(P$levels), function(l) {
    lv <- P$levels[[l]]
    r <- level_record(P, lv$cols, lv$rows, rec)
    pr <- level_prior(prior, lv$cols, q)
    store <- new_local_store(r, grid, pr, evo, n_threads, verbose, scored_only)
    out <- list(cols = lv$cols, rows = lv$rows, store = store, record = r, prior = pr,
                densities = store_densities(store))
    if (l > 1) {
      prev <- P$levels[[l - 1]]$cols
      out$below_record <- level_record(P, prev, lv$rows, rec)
      out$below_prior <- level_prior(prior, prev, q)
      out$below <- below_densities(out, grid, evo, n_threads)
    }
    out
  })
  env <- new.env(parent = emptyenv())
  env$levels <- levels
  env$densities <- combine_level_densities(levels)
  env$grid <- grid
  structure(list(env = env, order = P$order, q = q),
            class = c("tessera_store_factored", "tessera_store"))
}

# Scores of level l's first responses alone on its rows, for the models of
# `grid`: the filter runs into a store of its own that is dropped at once.
below_densities <- function(lv, grid, evo, n_threads) {
  r <- lv$below_record
  pr <- lv$below_prior
  ptr <- .store_score(r$Y, r$X, r$D, grid, pr, evo$G, rep(FALSE, nrow(grid)), n_threads)
  on.exit(rm(ptr))
  .store_densities(ptr, TRUE)
}

store_n_steps.tessera_store_factored <- function(store) length(store$env$densities)
store_densities.tessera_store_factored <- function(store) store$env$densities

store_extend.tessera_store_factored <- function(store, rows, verbose = FALSE) {
  revive_levels(store)
  env <- store$env
  evo <- level_evolution(store)
  env$levels <- lapply(env$levels, function(lv) {
    store_extend(lv$store, rows, verbose)
    lv$densities <- store_densities(lv$store)
    if (!is.null(lv$below))
      lv$below <- Map(cbind, lv$below, below_densities(lv, rows, evo, recipe_of(lv)$n_threads))
    lv
  })
  env$densities <- combine_level_densities(env$levels)
  env$grid <- rbind(env$grid, rows)
  store
}

store_keep.tessera_store_factored <- function(store, models, steps = NULL) {
  for (lv in store$env$levels) store_keep(lv$store, models, steps)
  invisible(store)
}

store_kept.tessera_store_factored <- function(store) store_kept(store$env$levels[[1]]$store)

recipe_of <- function(lv) lv$store$env$recipe
level_evolution <- function(store) {
  r <- recipe_of(store$env$levels[[1]])
  list(G = r$G)
}

store_state.tessera_store_factored <- function(store, model, t) {
  revive_levels(store)
  lapply(store$env$levels, function(lv) c(list(responses = lv$cols), store_state(lv$store, model, t)))
}

store_outputs.tessera_store_factored <- function(store) {
  revive_levels(store)
  lapply(store$env$levels, function(lv) store_outputs(lv$store))
}

# Its levels' records are built from the responses once; Y is not taken.
store_held_out.tessera_store_factored <- function(store, folds, Y = NULL, rows = NULL, ...) {
  levels <- lapply(store$env$levels, function(lv) {
    r <- recipe_of(lv)
    dens <- function(rec, pr) kriging_density_v2(rec$Y, rec$X, rec$D, store$env$grid, pr, r$G,
                                                 folds, r$n_threads)
    out <- list(densities = dens(lv$record, lv$prior))
    if (!is.null(lv$below_record)) out$below <- dens(lv$below_record, lv$below_prior)
    out
  })
  combine_level_densities(levels)
}

# A fit read back from a file: every level's store filtered again, with
# one message.
revive_levels <- function(store) {
  levels <- store$env$levels
  dead <- !vapply(levels, function(lv) store_alive(lv$store$env$ptr), TRUE)
  if (!any(dead)) return(invisible(store))
  message(sprintf(paste0("tessera: a saved fit does not keep its model store; filtering its ",
                         "%d models again for each of %d sets of responses"),
                  nrow(store$env$grid), length(levels)))
  for (lv in levels[dead]) local_ptr(lv$store, quiet = TRUE)
  invisible(store)
}

# ---- composing draws -------------------------------------------------------

# Level draws of the column covariances (each r_l x r_l x S) composed into
# draws of Sigma in the order of the responses' chain, with each later
# level's Gamma kept for the states.
compose_sigma <- function(Sigmas) {
  S <- dim(Sigmas[[1]])[3]
  Sig <- Sigmas[[1]]
  gammas <- vector("list", length(Sigmas))
  for (l in seq_along(Sigmas)[-1]) {
    ra <- dim(Sig)[1]
    rl <- dim(Sigmas[[l]])[1]
    a <- seq_len(ra); b <- ra + seq_len(rl - ra)
    G <- array(0, c(ra, rl - ra, S))
    out <- array(0, c(rl, rl, S))
    for (s in seq_len(S)) {
      L <- Sigmas[[l]][, , s]
      g <- solve(L[a, a, drop = FALSE], L[a, b, drop = FALSE])
      cond <- L[b, b, drop = FALSE] - L[b, a, drop = FALSE] %*% g
      Saa <- Sig[, , s]
      Sab <- Saa %*% g
      out[a, a, s] <- Saa
      out[a, b, s] <- Sab
      out[b, a, s] <- t(Sab)
      out[b, b, s] <- cond + t(g) %*% Sab
      G[, , s] <- g
    }
    Sig <- out
    gammas[[l]] <- G
  }
  list(Sigma = Sig, gammas = gammas)
}

# Level draws of the state (each e x r_l x S, the same paths) composed with
# the Gammas of those paths: Theta_b = (Theta_b - Theta_a Gamma) of level l
# + Theta_a of the levels before it times Gamma.
compose_theta <- function(thetas, gammas) {
  th <- thetas[[1]]
  for (l in seq_along(thetas)[-1]) {
    ra <- dim(th)[2]
    lev <- thetas[[l]]
    rl <- dim(lev)[2]
    a <- seq_len(ra); b <- ra + seq_len(rl - ra)
    out <- array(0, c(dim(th)[1], rl, dim(th)[3]))
    out[, a, ] <- th
    for (s in seq_len(dim(th)[3])) {
      g <- gammas[[l]][, , s, drop = FALSE]
      dim(g) <- dim(g)[1:2]
      e <- dim(th)[1]
      out[, b, s] <- matrix(lev[, b, s], e) + (matrix(th[, , s], e) - matrix(lev[, a, s], e)) %*% g
    }
    th <- out
  }
  th
}

# From the chain's order of the responses back to the data's.
unorder_theta <- function(store, th) th[, order(store$order), , drop = FALSE]
unorder_sigma <- function(store, Sig) {
  o <- order(store$order)
  Sig[o, o, , drop = FALSE]
}

# Draws of (Theta_t, Sigma) from the composed filtered law of step t, the
# model of draw s being models[s].
factored_filtered_draws <- function(store, t, models, n_threads) {
  revive_levels(store)
  # t = 0 reads the last step.
  store_keep(store, models, if (t >= 1) t else store_n_steps(store))
  parts <- lapply(store$env$levels, function(lv)
    .store_terminal_given(local_ptr(lv$store), models, n_threads, t, level_shift(lv, store$q)))
  sig <- compose_sigma(lapply(parts, `[[`, "Sigma"))
  th <- compose_theta(lapply(parts, `[[`, "theta"), sig$gammas)
  list(theta = th, Sigma = sig$Sigma, gammas = sig$gammas)
}

store_backward.tessera_store_factored <- function(store, ctx, n_draws, weights) {
  revive_levels(store)
  store_keep(store, which(weights > 0))
  M <- nrow(ctx$grid)
  TT <- store_n_steps(store)
  levels <- store$env$levels
  k <- draw_models(weights, n_draws)
  parts <- lapply(levels, function(lv)
    .store_terminal_given(local_ptr(lv$store), k, ctx$n_threads, 0L, level_shift(lv, store$q)))
  Sigmas <- lapply(parts, `[[`, "Sigma")
  sig <- compose_sigma(Sigmas)
  nxt <- lapply(parts, `[[`, "theta")
  out <- vector("list", TT)
  out[[TT]] <- unorder_theta(store, compose_theta(nxt, sig$gammas))
  models <- matrix(0L, TT, n_draws)
  models[TT, ] <- k
  # Every level's kernels are the grid's: their factors are shared.
  kf <- vector("list", M)
  for (t in rev(seq_len(TT - 1))) {
    k <- draw_models(weights, n_draws)
    models[t, ] <- k
    for (l in seq_along(levels)) {
      r <- .store_backward_given(local_ptr(levels[[l]]$store), t, ctx$G, ctx$D, nxt[[l]],
                                 Sigmas[[l]], ctx$grid, k, kf, ctx$n_threads)
      built <- !vapply(r$kernel_factors, is.null, TRUE)
      kf[built] <- r$kernel_factors[built]
      nxt[[l]] <- r$theta
    }
    out[[t]] <- unorder_theta(store, compose_theta(nxt, sig$gammas))
  }
  list(theta = out, models = models, Sigma = unorder_sigma(store, sig$Sigma))
}

# ---- forecasts and kriging of composed draws --------------------------------

# Draws of (Theta_t, Sigma) from the composed law at step t, in the data's
# order of the responses, for the native routines that carry given draws.
filtered_draws_ordered <- function(store, ctx, t, models) {
  d <- factored_filtered_draws(store, t, models, ctx$n_threads)
  list(theta = unorder_theta(store, d$theta), Sigma = unorder_sigma(store, d$Sigma))
}

# The same rule for the models of the draws as the other stores (one
# native rule); each draw's composed state and Sigma are then carried and
# observed by the native forecast's moments. Past the filtered steps a draw
# keeps its model along its chain.
store_forecast.tessera_store_factored <- function(store, ctx, X_cube, W, n_ahead, n_draws, from) {
  M <- nrow(ctx$grid)
  picks <- .forecast_models(W, M, n_ahead, n_draws, !is.null(from))
  chain <- function(start, k, slices) {
    d <- filtered_draws_ordered(store, ctx, start, k)
    .forecast_given_draws(ctx$G, ctx$D, ctx$grid, X_cube[, , slices, drop = FALSE], d$theta,
                          d$Sigma, k, ctx$n_threads)
  }
  if (!is.null(from)) return(chain(from, picks[[1]], seq_len(n_ahead + 1L)))
  T_w <- ncol(W)
  out <- lapply(seq_len(T_w), function(i) chain(i, picks[[i]], i)[[1]])
  c(out, chain(T_w + 1L, picks[[T_w + 1L]], T_w + seq_len(n_ahead + 1L)))
}

# Kriging under the law of the other stores, by the native kriging of the
# composed draws at step min(t, L).
store_krige.tessera_store_factored <- function(store, ctx, X_new, D_new, D_cross, W, t, n_draws,
                                               models = NULL) {
  M <- nrow(ctx$grid)
  from <- min(t, store_n_steps(store))
  k <- if (is.null(models)) .kriging_models(W, M, t, n_draws) else as.integer(models)
  d <- filtered_draws_ordered(store, ctx, from, k)
  .krige_given_draws(ctx$G, X_new, ctx$D, D_new, D_cross, ctx$grid, d$theta, d$Sigma, k,
                     as.integer(t), as.integer(from), ctx$n_threads)
}

# ---- the column law ---------------------------------------------------------

# Each level's conjugate law of its responses at step t, as
# sigma_posterior() reads the joint one: IW(2 nu - nu0, 2 Psi - Psi0) of the
# filter's (nu, Psi), the law of r of the q responses losing q - r degrees.
level_laws <- function(store, t, nu0) {
  revive_levels(store)
  lapply(store$env$levels, function(lv) {
    lapply(store_column_law(lv$store, t), function(s)
      list(df = 2 * s$nu - nu0 + level_shift(lv, store$q), S = 2 * s$Psi - lv$prior$Psi))
  })
}

# Mean of the composed Sigma of model k: per level, Sigma_b|a ~ IW(df, S_b|a)
# and Gamma | Sigma_b|a ~ MN(S_aa^-1 S_ab, S_aa^-1, Sigma_b|a), independent
# of the Sigma_aa of the levels before, so E[Sigma_ab] = E[Sigma_aa] G0 and
# E[Sigma_bb] = E[Sigma_b|a] (1 + tr(E[Sigma_aa] S_aa^-1)) + G0' E[Sigma_aa] G0.
composed_sigma_mean <- function(laws, k) {
  l1 <- laws[[1]][[k]]
  E <- l1$S / (l1$df - nrow(l1$S) - 1)
  for (l in seq_along(laws)[-1]) {
    lw <- laws[[l]][[k]]
    ra <- nrow(E); rl <- nrow(lw$S)
    a <- seq_len(ra); b <- ra + seq_len(rl - ra)
    Saa <- lw$S[a, a, drop = FALSE]
    G0 <- solve(Saa, lw$S[a, b, drop = FALSE])
    Scond <- lw$S[b, b, drop = FALSE] - t(lw$S[a, b, drop = FALSE]) %*% G0
    Econd <- Scond / (lw$df - length(b) - 1)
    out <- matrix(0, rl, rl)
    out[a, a] <- E
    out[a, b] <- E %*% G0
    out[b, a] <- t(out[a, b])
    out[b, b] <- Econd * (1 + sum(diag(E %*% solve(Saa)))) + t(G0) %*% E %*% G0
    E <- out
  }
  E
}

# Draws of the composed Sigma of the models `models` from the levels'
# conjugate laws, in the data's order of the responses.
composed_sigma_draws <- function(store, laws, models) {
  S <- length(models)
  Sigmas <- lapply(laws, function(lw) {
    r <- nrow(lw[[1]]$S)
    out <- array(0, c(r, r, S))
    for (m in unique(models)) {
      at <- which(models == m)
      Wd <- stats::rWishart(length(at), lw[[m]]$df, solve(lw[[m]]$S))
      for (j in seq_along(at)) out[, , at[j]] <- solve(Wd[, , j])
    }
    out
  })
  unorder_sigma(store, compose_sigma(Sigmas)$Sigma)
}

# The composed law: per model its mean (par), and the levels' laws the
# draws are composed from.
store_sigma_law.tessera_store_factored <- function(store, t) {
  laws <- level_laws(store, t, store$env$levels[[1]]$prior$nu)
  o <- order(store$order)
  means <- lapply(seq_along(laws[[1]]), function(k)
    composed_sigma_mean(laws, k)[o, o, drop = FALSE])
  list(par = lapply(means, function(m) list(mean = m)), laws = laws)
}

store_sigma_draws.tessera_store_factored <- function(store, law, models) {
  composed_sigma_draws(store, law$laws, models)
}

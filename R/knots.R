# Spatial effects on knots: where the knots go, their distances and bases,
# the store that filters on them, and the draws that take them to the sites.
# A fit with knots keeps no n x n matrix: the sites reach the knots through
# A = K_sk K_kk^-1 (n x r per distinct kernel) and d_s, the variance the
# knots miss at site s, which the model carries as white noise.

# Runs `expr` on a stream of its own seeded from the fit's library seed, and
# leaves the caller's stream as it was (as site_folds does).
with_fit_stream <- function(u, expr) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = globalenv())
  on.exit(if (had) assign(".Random.seed", old, envir = globalenv())
          else rm(".Random.seed", envir = globalenv()))
  set.seed(floor(u[2] * .Machine$integer.max))
  expr
}

check_knots_arg <- function(knots, n) {
  if (is.null(knots)) return(NULL)
  if (is.data.frame(knots)) knots <- as.matrix(knots)
  if (is.matrix(knots)) {
    if (!is.numeric(knots) || ncol(knots) != 2 || nrow(knots) < 1 || !all(is.finite(knots)))
      arg_error("knots", "must be one whole number of knots or an r x 2 matrix of finite ",
                "knot coordinates, got a ", nrow(knots), " x ", ncol(knots), " ",
                if (is.numeric(knots)) "matrix with non-finite values or the wrong shape"
                else "non-numeric matrix")
    if (anyDuplicated(round(knots, 12)))
      arg_error("knots", "must be distinct: two knots share a location")
    return(unname(knots))
  }
  if (!is.numeric(knots) || length(knots) != 1 || !is.finite(knots) || knots != round(knots) ||
      knots < 1)
    arg_error("knots", "must be one whole number of knots >= 1 or an r x 2 coordinate matrix, got ",
              paste(format(knots), collapse = " "))
  if (knots >= n)
    arg_error("knots", "= ", knots, " must be fewer than the ", n, " sites (the full model, ",
              "without 'knots', already carries one effect per site)")
  as.integer(knots)
}

# r knots spread over the sites: the centres of k-means of the coordinates
# (at most 50 iterations, one start, on the fit's own stream so that a seed
# fixes them). For great-circle distances the sites are clustered as unit
# vectors in 3-D and the centres projected back onto the sphere.
place_knots <- function(xy, r, distance, u) {
  if (is.matrix(r)) return(r)
  cluster <- function(v) {
    suppressWarnings(stats::kmeans(v, v[sample.int(nrow(v), r), , drop = FALSE],
                                   iter.max = 50L)$centers)
  }
  with_fit_stream(u, {
    if (distance == "great_circle") {
      rad <- pi / 180
      v <- cbind(cos(xy[, 2] * rad) * cos(xy[, 1] * rad), cos(xy[, 2] * rad) * sin(xy[, 1] * rad),
                 sin(xy[, 2] * rad))
      c3 <- cluster(v)
      c3 <- c3 / sqrt(rowSums(c3^2))
      unname(cbind(atan2(c3[, 2], c3[, 1]) / rad, asin(pmin(pmax(c3[, 3], -1), 1)) / rad))
    } else {
      unname(cluster(xy))
    }
  })
}

# The knots of a fit and their distances: r x r among them, n x r to the sites.
knots_geometry <- function(rec, knots, u) {
  k <- place_knots(rec$xy, knots, rec$distance, u)
  check_coordinates(k, rec$distance, "knots", paste("knot", seq_len(nrow(k))))
  D_kk <- cross_distance(k, k, rec$distance)
  D_kk <- (D_kk + t(D_kk)) / 2; diag(D_kk) <- 0
  list(coords = k, D_kk = D_kk, D_sk = cross_distance(rec$xy, k, rec$distance))
}

# The kernel of the knots and the rows of A and d for sites at distances
# D_sk from them, as the native filter builds them: K_kk jittered by 1e-8
# of its mean diagonal only when it does not factor.
knot_kernel_factor <- function(D_kk, phi, nu) {
  K <- .model_kernel(D_kk, phi, nu)
  K <- (K + t(K)) / 2
  R <- tryCatch(chol(K), error = function(e) NULL)
  if (is.null(R)) {
    K <- K + diag(1e-8 * mean(diag(K)), nrow(K))
    R <- chol(K)
  }
  list(K = K, R = R)
}

knot_rows_r <- function(kf, D_sk, phi, nu) {
  Z <- backsolve(kf$R, t(.model_kernel(D_sk, phi, nu)), transpose = TRUE)  # R^-T K_ks
  list(A = t(backsolve(kf$R, Z)), d = pmax(1 - colSums(Z^2), 0))
}

# One basis per distinct (phi, nu) of the grid, named "phi nu": list(K, R,
# A, d, phi, nu).
knot_bases <- function(kn, ms) {
  ms <- model_set(ms)
  out <- list()
  for (m in kernel_models(ms)) {
    kf <- knot_kernel_factor(kn$D_kk, ms$phi[m], ms$nu[m])
    out[[ms$kernel[m]]] <- c(kf, knot_rows_r(kf, kn$D_sk, ms$phi[m], ms$nu[m]),
                             phi = ms$phi[m], nu = ms$nu[m])
  }
  out
}

basis_of_model <- function(fit, m) fit$knots$bases[[fit_models(fit)$kernel[m]]]

# The default phi levels need quantiles of the inter-site distances: with
# knots, from the pairs of at most 2,000 sites taken evenly along the site
# order (no random stream: the grid is set before the fit's seed is).
sampled_pair_distances <- function(rec, size = 2000L) {
  n <- nrow(rec$xy)
  at <- if (n > size) unique(round(seq(1, n, length.out = size))) else seq_len(n)
  D <- cross_distance(rec$xy[at, , drop = FALSE], rec$xy[at, , drop = FALSE], rec$distance)
  D[upper.tri(D)]
}

# The prior on the knots: the same defaults and checks as the full model's,
# with r rows of spatial effects.
knots_prior <- function(prior, rec, r) {
  shim <- list(Y = array(NA_real_, c(r, dim(rec$Y)[2], 1)), X = array(NA_real_, c(1, dim(rec$X)[2], 1)))
  resolve_prior(prior, shim)
}

# Memory of a fit on knots: the stored states ((p + r)-row, r x r blocks),
# the sites' bases (A per distinct kernel) and the draws on the knots.
check_knots_memory <- function(n, r, q, p, TT, M, S, n_kernels) {
  filter <- 8 * M * TT * (r * (r + 1) / 2 + (p + r) * (p + q) + q^2 + 2 * n)
  bases <- 8 * n_kernels * n * (r + 1) * 2
  draws <- 8 * S * TT * (p + r) * q
  check_request_memory("knots", r, filter + bases + draws, sprintf(
    "the filter's output and draws on %d knots (%d models x %d steps)", r, M, TT))
}

# ---- the store on knots ----------------------------------------------------

# The sites' noise scales c of a recipe (numeric(0): c = 1 at every site).
knots_noise_scale <- function(recipe) {
  if (is.null(recipe$scale)) numeric(0) else recipe$scale
}

knots_filter_native <- function(recipe, grid, verbose = FALSE) {
  old <- options(tessera.progress = filter_progress(verbose))
  on.exit(options(old))
  .store_knots_filter(recipe$Y, recipe$X, recipe$D_kk, recipe$D_sk, grid, recipe$prior,
                      recipe$G, knots_noise_scale(recipe), recipe$n_threads)
}

# A local store whose states are on the knots: it answers the local store's
# requests (densities, states, column laws, extension) from its own native
# pointer, and its own backward, held-out, forecast and kriging requests.
new_knots_store <- function(rec, grid, prior, evo, n_threads, kn, verbose = FALSE) {
  st <- local_store(rec, grid, prior, evo, n_threads, function(recipe) NULL)
  env <- st$env
  env$recipe$D <- NULL
  env$recipe$D_kk <- kn$D_kk
  env$recipe$D_sk <- kn$D_sk
  env$recipe$scale <- rec$site_terms$noise
  env$ptr <- knots_filter_native(env$recipe, grid, verbose)
  class(st) <- c("tessera_store_knots", class(st))
  st
}

store_extend.tessera_store_knots <- function(store, rows, verbose = FALSE) {
  env <- store$env
  ptr <- local_ptr(store)
  .store_append(ptr, knots_filter_native(env$recipe, rows, verbose))
  env$grid <- rbind(env$grid, rows)
  store
}

# A round of grid extension on knots: a new alpha past the top edge is
# rounded to 3 digits and can reach 1, which knots refuse (a site on a knot
# would have no noise); it stops at 0.999, and rows the grid already holds
# are dropped.
knots_extension <- function(ext, grid) {
  if (!nrow(ext$rows)) return(ext)
  ext$rows[, "alpha"] <- pmin(ext$rows[, "alpha"], 0.999)
  key <- function(g) apply(signif(g, 12), 1, paste, collapse = " ")
  ext$rows <- ext$rows[!key(ext$rows) %in% key(grid) & !duplicated(key(ext$rows)), , drop = FALSE]
  ext
}

# Backward draws of [B; W*] (theta: a list over steps of (p + r) x q x S),
# with each path's models over the steps and its Sigma.
store_backward.tessera_store_knots <- function(store, ctx, n_draws, weights) {
  .store_backward(local_ptr(store), ctx$G, store$env$recipe$D_kk, n_draws, ctx$grid, weights,
                  ctx$n_threads)
}

# `level`: list(factor, cov) of the held-out sites' level errors (see
# knots_level_law()), for models of one kernel.
store_held_out.tessera_store_knots <- function(store, folds, Y = NULL, rows = NULL, ...,
                                               level = NULL) {
  r <- store$env$recipe
  grid <- store$env$grid
  if (!is.null(rows)) grid <- grid[rows, , drop = FALSE]
  if (is.null(level)) level <- list(factor = numeric(0), cov = array(0, c(0, 0, 0)))
  .knots_held_out(if (is.null(Y)) r$Y else Y, r$X, r$D_kk, r$D_sk, grid, r$prior, r$G,
                  knots_noise_scale(r), as.integer(folds), level$factor, level$cov, r$n_threads)
}

# ---- draws at the sites ----------------------------------------------------

# W at sites `rows` (n_rows x q x S) from draws of W* (r x q x S) whose
# models are `models`: A W*, one product per distinct kernel.
knots_to_sites <- function(fit, w, models, rows = NULL) {
  q <- dim(w)[2]; S <- dim(w)[3]; r <- dim(w)[1]
  nr <- if (is.null(rows)) nrow(fit$knots$D_sk) else length(rows)
  out <- array(0, c(nr, q, S))
  key <- fit_models(fit)$kernel[models]
  for (k in unique(key)) {
    at <- which(key == k)
    A <- fit$knots$bases[[k]]$A
    if (!is.null(rows)) A <- A[rows, , drop = FALSE]
    out[, , at] <- A %*% matrix(w[, , at, drop = FALSE], r, q * length(at))
  }
  out
}

# Signal X_t B_t + A W*_t of step t at every site, n x q x S.
knots_signal_draws <- function(fit, t) {
  th <- fit$draws[[t]]
  p <- dim(fit$record$X)[2]; r <- nrow(fit$knots$coords)
  q <- dim(th)[2]; S <- dim(th)[3]; n <- dim(fit$record$Y)[1]
  beta <- matrix(th[seq_len(p), , , drop = FALSE], p, q * S)
  xb <- matrix(fit$record$X[, , t], n, p)
  array(xb %*% beta, c(n, q, S)) +
    knots_to_sites(fit, th[p + seq_len(r), , , drop = FALSE], fit$paths$models[t, ])
}

# Draws of (theta, Sigma) on the knots for draws of the given models: from
# the filtered law of step t, carried `ahead` steps by each model's
# evolution (B = G B + N(0, beta I, Sigma), W* = rho W* + MN(0, K_kk, Sigma)).
# Returns the states of every step from t + 1 to t + ahead (or of t alone).
knots_state_path <- function(fit, models, t, ahead) {
  tg <- .store_terminal_given(local_ptr(fit$store, quiet = TRUE), as.integer(models),
                              fit$n_threads, as.integer(t), 0)
  th <- tg$theta; Sig <- tg$Sigma
  if (ahead == 0) return(list(theta = list(th), Sigma = Sig))
  p <- nrow(fit$evolution$G); r <- nrow(fit$knots$coords); q <- dim(th)[2]
  G <- fit$evolution$G
  Lsig <- lapply(seq_along(models), function(s) chol(Sig[, , s]))
  ms <- fit_models(fit)
  path <- vector("list", ahead)
  for (h in seq_len(ahead)) {
    for (s in seq_along(models)) {
      m <- models[s]
      b <- basis_of_model(fit, m)
      zb <- matrix(stats::rnorm(p * q), p, q) %*% Lsig[[s]]
      zw <- crossprod(b$R, matrix(stats::rnorm(r * q), r, q)) %*% Lsig[[s]]
      th[seq_len(p), , s] <- G %*% matrix(th[seq_len(p), , s], p, q) +
        sqrt(ms$beta[m]) * zb
      th[p + seq_len(r), , s] <- ms$rho[m] * matrix(th[p + seq_len(r), , s], r, q) + zw
    }
    path[[h]] <- th
  }
  list(theta = path, Sigma = Sig)
}

# Observations at sites from states on the knots: X B + A W* + noise of row
# variance c_s (1 - alpha) / alpha + d_s, each draw with its own Sigma. A and
# d come from `rows_of(basis)`, so the same code serves fitted and new
# sites; `scale` is c of the rows (1 at new sites).
knots_observation_draws <- function(fit, theta, Sigma, models, X, rows_of, scale = 1) {
  p <- ncol(X); r <- nrow(fit$knots$coords); q <- dim(theta)[2]; S <- dim(theta)[3]
  nr <- nrow(X)
  out <- array(0, c(nr, q, S))
  ms <- fit_models(fit)
  key <- ms$kernel[models]
  for (k in unique(key)) {
    at <- which(key == k)
    ad <- rows_of(fit$knots$bases[[k]])
    w <- ad$A %*% matrix(theta[p + seq_len(r), , at, drop = FALSE], r, q * length(at))
    xb <- X %*% matrix(theta[seq_len(p), , at, drop = FALSE], p, q * length(at))
    out[, , at] <- xb + w
    for (j in seq_along(at)) {
      s <- at[j]
      a <- ms$alpha[models[s]]
      sd <- sqrt(scale * (1 - a) / a + ad$d)
      out[, , s] <- out[, , s] + sd * matrix(stats::rnorm(nr * q), nr, q) %*% chol(Sigma[, , s])
    }
  }
  out
}

# c of the fitted sites: their noise scales, or 1.
knots_site_scale <- function(rec) {
  if (is.null(rec$site_terms$noise)) 1 else rec$site_terms$noise
}

# Forecast draws at every fitted site for steps from + 1, ..., from + 1 +
# n_ahead (a list over them of n x q x S), the models from W's last column.
knots_forecast <- function(fit, X_cube, W, n_ahead, n_draws, from) {
  models <- .kriging_models(W, nrow(fit$grid), ncol(W), n_draws)
  path <- knots_state_path(fit, models, from, n_ahead + 1L)
  lapply(seq_len(n_ahead + 1L), function(h)
    knots_observation_draws(fit, path$theta[[h]], path$Sigma, models,
                            matrix(X_cube[, , h], dim(X_cube)[1]), function(b) b,
                            knots_site_scale(fit$record)))
}

# Kriging draws at new sites (distances D_nk to the knots) for step t, an
# n_new x q x S array: from the filtered law of step t, or of the last step
# carried forward past the fit.
knots_krige <- function(fit, X_new, D_nk, t, models) {
  L <- store_n_steps(fit$store)
  path <- if (t <= L) knots_state_path(fit, models, t, 0L)
          else knots_state_path(fit, models, L, t - L)
  th <- path$theta[[length(path$theta)]]
  knots_observation_draws(fit, th, path$Sigma, models, X_new,
                          function(b) knot_rows_r(b, D_nk, b$phi, b$nu))
}

# The level map of the knots (see level_map()): the levels as a field with
# the knots' own covariance, K = U U' + diag(d) with U = A R' (R the factor
# of K_kk), plus the kernel's nugget tau. Rows A_new of A reach the targets;
# the cross covariance is U_new U'. By the push-through identity
# K_no K_oo^-1 = U_new (I + U' D^-1 U)^-1 U' D^-1, D = diag(d + tau): r x r
# work only, and I + ... stays well conditioned however smooth the kernel.
# A floor of 1e-6 on D keeps sites on a knot (d = 0) finite.
knots_level_map <- function(rec, b, A_new, from, tau = 0) {
  knots_level_law(rec, b, A_new, NULL, from, tau)$coef
}

# The level map with the error it makes. On knots the field's fine scale is
# white noise, so what a site keeps of it for good goes into its level, and
# a new site's predicted level misses it with no growing spatial variance to
# cover it (the full model's kriging variance grows with the steps). Taking
# the levels as a field l ~ MN(0, K, S_L), the error at a target is
# N(0, v S_L) with v = d_new + tau + U_new (I + M)^-1 U_new', M = U' D^-1 U,
# and S_L comes from the leave-one-site-out errors of the sites `from`,
# e_i = (K^-1 l)_i / (K^-1)_ii of variance S_L / (K^-1)_ii: S_L is their
# mean of e_i e_i' (K^-1)_ii. Returns coef (as knots_level_map()), v at the
# targets (when d_new is given) and Q, the (q k) x (q k) S_L of the level's
# k coefficients, whence S_L at a step by level_error_cov().
knots_level_law <- function(rec, b, A_new, d_new, from, tau = 0) {
  knots_level_reach(knots_level_fit(rec, b, from, tau), A_new, d_new)
}

# The part of knots_level_law() that depends on the sites `from` alone (the
# O(n r^2) work), so that targets at several steps share it: the factor of
# I + M, (I + M)^-1 U' D^-1 l, Q and the nugget.
knots_level_fit <- function(rec, b, from, tau = 0) {
  terms <- rec$site_terms
  n <- dim(rec$Y)[1]
  if (is.null(terms) || terms$kind == "none" || !length(from)) return(NULL)
  L <- matrix(terms$A, n)[from, , drop = FALSE]
  U <- b$A[from, , drop = FALSE] %*% t(b$R)
  di <- 1 / (b$d[from] + tau + 1e-6)
  mid <- crossprod(U, di * U)
  diag(mid) <- diag(mid) + 1
  mf <- chol(mid)
  # (I + M)^-1 U' D^-1 L through its factor; K^-1 L = D^-1 L - D^-1 U w.
  DiL <- di * L
  w <- backsolve(mf, backsolve(mf, crossprod(U, DiL), transpose = TRUE))
  Kinv_L <- DiL - di * (U %*% w)
  # diag(K^-1) = di - di^2 diag(U (I + M)^-1 U')
  V <- backsolve(mf, t(U), transpose = TRUE)
  kinv_diag <- di - di^2 * colSums(V^2)
  E <- Kinv_L / kinv_diag
  list(R = b$R, mf = mf, w = w, tau = tau,
       Q = crossprod(E * sqrt(kinv_diag)) / length(from))
}

# A level fit's map and error at targets with rows A_new of A (and d_new).
knots_level_reach <- function(lf, A_new, d_new = NULL) {
  if (is.null(lf)) return(NULL)
  Un <- A_new %*% t(lf$R)
  v <- if (!is.null(d_new))
    d_new + lf$tau + colSums(backsolve(lf$mf, t(Un), transpose = TRUE)^2)
  list(coef = Un %*% lf$w, v = v, Q = lf$Q)
}

# S_L at steps t (q x q x length(t)) from a level law's Q: the level at t is
# sum_k B_k(t) coef_k, so its error covariance is (B(t)' x I_q) Q (B(t) x I_q).
level_error_cov <- function(rec, Q, t) {
  q <- dim(rec$Y)[2]
  B <- season_basis(season_phase(rec, t, rec$site_terms), rec$site_terms$kind)
  out <- array(0, c(q, q, length(t)))
  for (i in seq_along(t)) {
    J <- kronecker(matrix(B[i, ], ncol = 1), diag(q))
    out[, , i] <- crossprod(J, Q %*% J)
  }
  out
}

# The knots' covariance of the levels at sites `at` under basis `key`, for
# the choice of its nugget (level_nuggets()).
knots_level_kernel <- function(bases) {
  function(at, key, phi, nu) {
    b <- bases[[key]]
    U <- b$A[at, , drop = FALSE] %*% t(b$R)
    K <- tcrossprod(U)
    diag(K) <- diag(K) + b$d[at]
    K
  }
}

# The static level at new sites with knots, as the full model predicts it:
# each draw's level comes from the map of the kernel that drew its effects,
# with that kernel's nugget, from every fitted site, plus a draw of that
# map's error (knots_level_law()). The kriging weights scored each model
# with this same prediction and error at its held-out sites. `fits`, an
# environment, keeps each kernel's level fit for the next step's call.
knots_site_level <- function(fit, models, t, D_new_knots, fits = new.env()) {
  rec <- fit$record
  terms <- rec$site_terms
  S <- length(models); nn <- nrow(D_new_knots); q <- dim(rec$Y)[2]; n <- dim(rec$Y)[1]
  out <- array(0, c(nn, q, S))
  if (is.null(terms) || terms$kind == "none") return(out)
  key <- fit_models(fit)$kernel[models]
  for (k in unique(key)) {
    b <- fit$knots$bases[[k]]
    rows <- knot_rows_r(b, D_new_knots, b$phi, b$nu)
    if (is.null(fits[[k]]))
      fits[[k]] <- knots_level_fit(rec, b, seq_len(n), level_nugget(rec, k))
    law <- knots_level_reach(fits[[k]], rows$A, rows$d)
    lev <- level_of_map(rec, law$coef, rep(t, nn))
    Ls <- chol_lower(level_error_cov(rec, law$Q, t)[, , 1])
    for (s in which(key == k))
      out[, , s] <- lev + sqrt(law$v) * matrix(stats::rnorm(nn * q), nn, q) %*% t(Ls)
  }
  out
}

store_horizon_densities.tessera_store_knots <- function(store, H, n_threads) {
  r <- store$env$recipe
  .store_knots_horizon_densities(local_ptr(store), r$Y, r$X, r$D_kk, r$D_sk, r$G, store$env$grid,
                                 knots_noise_scale(r), H, n_threads)
}

# Noise for the draws at missing site-steps on knots: row variance
# c_s (1 - alpha) / alpha + d_s, with the model path s used at that step and
# its Sigma.
knots_gap_noise <- function(rec, ms, paths, bases) {
  miss <- which(!rec$observed)
  q <- dim(rec$Y)[2]; n <- dim(rec$Y)[1]
  S <- ncol(paths$models)
  noise <- array(0, c(length(miss), q, S))
  if (!length(miss)) return(noise)
  i <- (miss - 1) %% n + 1; t <- (miss - 1) %/% n + 1
  ms <- model_set(ms)
  key <- ms$kernel
  # d_s of every site under every kernel, and each model's column there.
  dk <- vapply(unique(key), function(k) bases[[k]]$d, numeric(n))
  col <- match(key, unique(key))
  cs <- knots_site_scale(rec)
  cs <- if (length(cs) > 1) cs[i] else 1
  for (s in seq_len(S)) {
    m <- paths$models[t, s]
    a <- ms$alpha[m]
    d <- dk[cbind(i, col[m])]
    z <- matrix(stats::rnorm(length(miss) * q), length(miss), q)
    noise[, , s] <- sqrt(cs * (1 - a) / a + d) * z %*% chol(paths$Sigma[, , s])
  }
  noise
}

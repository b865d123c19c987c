# A level and a scale per site: what each site's own record says about where
# it sits and how much it moves. Without a level every forecast reverts to
# the regression mean X B as the spatial effects fade (rho < 1), which loses
# to a station's own climatology a few steps ahead; without a scale a quiet
# and a volatile station get the same interval.
#
# Both are estimated once from the fitted period, in the record's
# standardised units, and plugged in: with g = X b the pooled least-squares
# regression and l_i(t) the level of site i, the filter sees
#   y*_it = g_it + (y_it - g_it - l_i(t)) / c_i,
# so the conjugate filter, its scores and its draws are unchanged, and every
# draw at a fitted site is put back as y = g + l_i(t) + c_i (y* - g).
# The regression keeps its meaning (the coefficients still describe the
# covariates); the level and scale describe what is left of each site.

site_level_kinds <- c("static", "seasonal", "none")

check_site_level <- function(site_level) {
  if (isTRUE(site_level)) return("static")
  if (isFALSE(site_level)) return("none")
  if (!is.character(site_level) || length(site_level) != 1 || !site_level %in% site_level_kinds)
    arg_error("site_level", "must be \"static\", \"seasonal\" or \"none\" (or TRUE / FALSE)")
  site_level
}

check_season <- function(season, rec, site_level) {
  if (site_level != "seasonal") return(NULL)
  yearly <- inherits(rec$times, "Date") || inherits(rec$times, "POSIXct")
  if (is.null(season)) {
    if (!yearly)
      arg_error("season", "must give the length of a season in the units of the times ",
                "(e.g. 12 for monthly steps numbered 1, 2, ...): the times are not dates")
    return(NULL)
  }
  if (!is.numeric(season) || length(season) != 1 || !is.finite(season) || season <= 0)
    arg_error("season", "must be one positive number (the length of a season in the ",
              "units of the times), got ", paste(format(season), collapse = " "))
  if (yearly) arg_error("season", "must be NULL for date times: their season is the year")
  as.numeric(season)
}

# Harmonics of the season: two pairs fit a yearly cycle with an unequal
# summer and winter, with five numbers per site where a mean per calendar
# month takes twelve.
season_basis <- function(phase, kind) {
  if (kind != "seasonal") return(matrix(1, length(phase), 1))
  a <- 2 * pi * phase
  cbind(1, sin(a), cos(a), sin(2 * a), cos(2 * a))
}

# Each step's place in the season: the fraction of the year for date times,
# time / season otherwise. Steps past the fit follow the regular step.
season_phase <- function(rec, t, terms) {
  if (terms$kind != "seasonal") return(numeric(length(t)))
  tv <- time_key(rec, t)
  if (anyNA(tv)) stop("the season of a step past an irregular time axis is not known", call. = FALSE)
  if (inherits(tv, "Date") || inherits(tv, "POSIXct")) {
    lt <- as.POSIXlt(tv)
    (lt$yday + (lt$hour * 3600 + lt$min * 60 + lt$sec) / 86400) / 365.25
  } else {
    as.numeric(tv) / terms$season
  }
}

# Sites need this many observed steps for their own scale, and a seasonal
# level twice its coefficients; fewer keep the pooled scale 1, or a static
# level (none at a site never observed).
min_scale_steps <- 10L

site_terms <- function(rec, site_level = "static", site_scale = TRUE, season = NULL) {
  site_level <- check_site_level(site_level)
  if (!is.logical(site_scale) || length(site_scale) != 1 || is.na(site_scale))
    arg_error("site_scale", "must be TRUE or FALSE")
  season <- check_season(season, rec, site_level)
  if (site_level == "none" && !site_scale) return(NULL)
  n <- dim(rec$Y)[1]; q <- dim(rec$Y)[2]; TT <- dim(rec$Y)[3]; p <- dim(rec$X)[2]
  if (site_level == "seasonal" && is.na(rec$time_step))
    arg_error("site_level", "\"seasonal\" needs a regular time axis, so that the season of ",
              "every forecast step is known")
  terms <- list(kind = site_level, season = season, scaled = site_scale)
  obs <- rec$observed
  rows <- which(obs)  # (site, step) pairs with every response observed
  Xm <- matrix(aperm(rec$X, c(1, 3, 2)), n * TT)[rows, , drop = FALSE]
  Ym <- matrix(aperm(rec$Y, c(1, 3, 2)), n * TT)[rows, , drop = FALSE]
  b <- qr.coef(qr(Xm), Ym)
  b[is.na(b)] <- 0
  terms$b <- matrix(b, p, q)
  r <- rec$Y
  for (t in seq_len(TT)) r[, , t] <- rec$Y[, , t] - rec$X[, , t] %*% terms$b
  B <- season_basis(season_phase(rec, seq_len(TT), terms), site_level)
  k <- ncol(B)
  A <- array(0, c(n, q, k))
  if (site_level != "none") {
    for (i in seq_len(n)) {
      ok <- obs[i, ]
      if (!any(ok)) next
      ri <- matrix(t(matrix(r[i, , ok], q)), sum(ok))
      if (k > 1 && sum(ok) >= 2 * k) {
        A[i, , ] <- t(qr.coef(qr(B[ok, , drop = FALSE]), ri))
      } else {
        A[i, , 1] <- colMeans(ri)
      }
    }
  }
  terms$A <- A
  terms$c <- matrix(1, n, q)
  if (site_scale && TT >= min_scale_steps) {
    e <- r - site_level_at(terms, B, seq_len(n))
    ss <- matrix(NA_real_, n, q)
    for (i in seq_len(n)) if (sum(obs[i, ]) >= min_scale_steps)
      ss[i, ] <- sqrt(rowMeans(matrix(e[i, , obs[i, ]], q)^2))
    # Relative to the sites' typical spread, so that a site without a scale
    # of its own (a new one, or one seen too rarely) takes 1.
    for (j in seq_len(q)) {
      ok <- is.finite(ss[, j]) & ss[, j] > 0
      if (sum(ok) >= 2) terms$c[ok, j] <- ss[ok, j] / exp(mean(log(ss[ok, j])))
    }
  }
  terms
}

# Levels of sites i at the steps whose season basis rows are B: n_i x q x T.
site_level_at <- function(terms, B, i) {
  q <- dim(terms$A)[2]
  out <- array(0, c(length(i), q, nrow(B)))
  for (j in seq_len(q)) out[, j, ] <- matrix(terms$A[i, j, ], length(i)) %*% t(B)
  out
}

# On knots the scale enters the model, not the data: site s has noise
# variance c_s (1 - alpha) / alpha + d_s, one number per site (V is
# diagonal over sites), c_s the geometric mean of its responses' squared
# scales. The data then keep their spread and only lose their level.
data_scale <- function(terms) {
  if (isTRUE(terms$in_noise)) array(1, dim(terms$c)) else terms$c
}

noise_scale <- function(c) exp(rowMeans(log(c^2)))

# The record the filter sees: levels off, deviations scaled (on knots,
# `in_noise`, the scale goes to terms$noise instead).
apply_site_terms <- function(rec, terms, in_noise = FALSE) {
  if (!is.null(terms) && in_noise) {
    terms$in_noise <- TRUE
    if (terms$scaled && any(terms$c != 1)) terms$noise <- noise_scale(terms$c)
  }
  rec$site_terms <- terms
  if (is.null(terms)) return(rec)
  cs <- data_scale(terms)
  TT <- dim(rec$Y)[3]; n <- dim(rec$Y)[1]
  lev <- site_level_at(terms, season_basis(season_phase(rec, seq_len(TT), terms), terms$kind),
                       seq_len(n))
  move <- function(Y) {
    for (t in seq_len(TT)) {
      g <- rec$X[, , t] %*% terms$b
      Y[, , t] <- g + (Y[, , t] - g - lev[, , t]) / cs
    }
    Y
  }
  rec$Y <- move(rec$Y)
  if (!is.null(rec$partial)) rec$partial$Y <- move(rec$partial$Y)
  rec
}

# Draws a (rows x q x S, standardised units as the filter sees them) at
# fitted sites i and steps t with standardised design rows X back to the
# standardised units of the data. Rows of new sites (i NA) are left as
# they are: their level is added by predict() (predicted_level()).
restore_site_terms <- function(rec, a, i, t, X) {
  terms <- rec$site_terms
  if (is.null(terms)) return(a)
  at <- which(!is.na(i))
  if (!length(at)) return(a)
  q <- dim(a)[2]
  g <- matrix(X[at, , drop = FALSE] %*% terms$b, length(at), q)
  B <- season_basis(season_phase(rec, t[at], terms), terms$kind)
  for (j in seq_len(q)) {
    lev <- rowSums(matrix(terms$A[i[at], j, ], length(at)) * B)
    cj <- data_scale(terms)[i[at], j]
    a[at, j, ] <- g[, j] + lev + cj * (a[at, j, , drop = FALSE] - g[, j])
  }
  a
}

# restore_site_terms() for every site and step of an n x q x T array.
restore_all_steps <- function(rec, a) {
  if (is.null(rec$site_terms)) return(a)
  n <- dim(a)[1]
  for (t in seq_len(dim(a)[3])) {
    at <- a[, , t, drop = FALSE]
    a[, , t] <- restore_site_terms(rec, at, seq_len(n), rep(t, n),
                                   matrix(rec$X[, , t], n))
  }
  a
}

# The level of sites the fit has no level of (a new site in predict(), a
# held-out site in the kriging weights): the fitted sites' levels
# interpolated by a model's own kriging map, K_no K_oo^-1 l_o with the
# kernel (phi, nu) of the model a draw uses, at steps t (one per new site).
# The level is then kriged exactly as the model krigs its spatial effects
# (as if they still carried the level), so a model that suits the field
# suits its level. One rule serves predict() and the kriging weights' held-
# out fits, so the weights score every model with the error its level
# prediction makes. A nugget per kernel (level_nuggets()) keeps a site's
# own idiosyncrasy from being copied to its neighbours.
predicted_level <- function(rec, D_cross, t, phi, nu, from = NULL,
                            coef = level_map(rec, D_cross, phi, nu, from)) {
  if (is.null(coef)) return(matrix(0, nrow(D_cross), dim(rec$Y)[2]))
  level_of_map(rec, coef, t)
}

# The levels at steps t (one per row) of the rows a level map `coef` reaches.
level_of_map <- function(rec, coef, t) {
  terms <- rec$site_terms
  q <- dim(rec$Y)[2]
  out <- matrix(0, nrow(coef), q)
  B <- season_basis(season_phase(rec, t, terms), terms$kind)
  for (k in seq_len(ncol(B))) out <- out + B[, k] * coef[, (k - 1) * q + seq_len(q), drop = FALSE]
  out
}

# The lower Cholesky factor of a symmetric A, with a jitter growing from
# 1e-12 of its mean diagonal for a kernel that is only semi-definite at
# working precision (sites at equal distances, a smooth kernel).
chol_lower <- function(A) {
  A <- (A + t(A)) / 2
  jitter <- 0
  scale <- max(mean(diag(A)), .Machine$double.eps)
  repeat {
    L <- tryCatch(t(chol(A + diag(jitter, nrow(A)))), error = function(e) NULL)
    if (!is.null(L)) return(L)
    jitter <- if (jitter == 0) 1e-12 * scale else 10 * jitter
    if (jitter > 1e-4 * scale) stop("a spatial covariance is not positive definite", call. = FALSE)
  }
}

# The kriging map of the levels' coefficients to the rows of D_cross (NULL
# when there is no level): the part of predicted_level() that does not
# change with the step, made once for every step of a held-out fit.
level_map <- function(rec, D_cross, phi, nu, from = NULL) {
  terms <- rec$site_terms
  n <- dim(rec$Y)[1]
  if (is.null(terms) || terms$kind == "none") return(NULL)
  if (is.null(from)) from <- seq_len(n)
  if (!length(from)) return(NULL)
  L <- matrix(terms$A, n)[from, , drop = FALSE]
  tau <- level_nugget(rec, paste(phi, nu))
  Lo <- chol_lower(.model_kernel(rec$D[from, from, drop = FALSE], phi, nu) +
                   diag(tau, length(from)))
  Kno <- .model_kernel(D_cross[, from, drop = FALSE], phi, nu)
  Kno %*% backsolve(t(Lo), forwardsolve(Lo, L))
}

# The levels' nugget of kernel `key` (0 before one is chosen).
level_nugget <- function(rec, key) {
  tau <- rec$site_terms$nugget[[key]]
  if (is.null(tau)) 0 else tau
}

# The levels' nugget under each kernel of the grid, named by its key: the
# ratio tau whose leave-one-site-out predictions of the fitted levels,
# (K + tau I)^-1 l / diag((K + tau I)^-1), err least (one eigen-
# decomposition per kernel serves every tau). Below `min_sites` sites that
# choice is too noisy to beat plain interpolation (on 10 wind stations it
# shrank every level away and doubled the kriging CRPS), so tau is 0.
# Above `max_sites` sites the choice is made on an evenly spaced subset.
level_nuggets <- function(rec, grid, taus = c(0, 0.01, 0.03, 0.1, 0.3, 1, 3),
                          min_sites = 30L, max_sites = 600L,
                          kernel_at = function(at, key, phi, nu)
                            .model_kernel(rec$D[at, at, drop = FALSE], phi, nu)) {
  gk <- grid_kernels(grid)
  out <- stats::setNames(as.list(rep(0, nrow(gk$kernels))), gk$kernels$key)
  n <- dim(rec$Y)[1]
  at <- if (n > max_sites) unique(round(seq(1, n, length.out = max_sites))) else seq_len(n)
  L <- matrix(rec$site_terms$A, n)[at, , drop = FALSE]
  if (length(at) < min_sites || !any(L != 0)) return(out)
  for (k in seq_len(nrow(gk$kernels))) {
    K <- kernel_at(at, gk$kernels$key[k], gk$kernels$phi[k], gk$kernels$nu[k])
    e <- eigen((K + t(K)) / 2, symmetric = TRUE)
    lam <- pmax(e$values, 0)
    UL <- crossprod(e$vectors, L)
    U2 <- e$vectors^2
    # tau = 0 with a nearly singular K: a floor keeps the closed form finite.
    err <- vapply(taus, function(tau) {
      d <- 1 / (lam + max(tau, 1e-8))
      sum(((e$vectors %*% (d * UL)) / drop(U2 %*% d))^2)
    }, 0)
    if (any(is.finite(err))) out[[k]] <- taus[which.min(err)]
  }
  out
}

# The distinct kernels (phi, nu) of a grid: key, one per model, and the
# kernels' table.
grid_kernels <- function(grid) {
  ms <- model_set(grid)
  first <- kernel_models(ms)
  list(key = ms$kernel, kernels = data.frame(key = names(first), phi = ms$phi[first],
                                             nu = ms$nu[first], stringsAsFactors = FALSE))
}

# The responses of fold `held` (a logical over sites) as its held-out fit
# must see them: a held-out site is a new site to the fit, so its level is
# predicted from the other sites and its scale is 1; the others keep their
# own. Without this a held-out site's own level, taken from its own data,
# would be scored as known. `coef` maps the other sites' levels to the held
# ones (knots give their own map: no n x n kernel there).
held_out_Y <- function(rec, held, phi, nu,
                       coef = level_map(rec, rec$D[which(held), , drop = FALSE], phi, nu,
                                        which(!held))) {
  terms <- rec$site_terms
  Y <- rec$Y
  if (is.null(terms) || !any(held)) return(Y)
  TT <- dim(Y)[3]; q <- dim(Y)[2]
  h <- which(held)
  own <- site_level_at(terms, season_basis(season_phase(rec, seq_len(TT), terms), terms$kind), h)
  cs <- data_scale(terms)[h, , drop = FALSE]
  for (t in seq_len(TT)) {
    g <- matrix(rec$X[h, , t], length(h)) %*% terms$b
    lev_hat <- if (is.null(coef)) 0 else level_of_map(rec, coef, rep(t, length(h)))
    Y[h, , t] <- g + cs * (Y[h, , t] - g) + matrix(own[, , t], length(h), q) - lev_hat
  }
  Y
}

# log c summed over the responses of each observed site-step, averaged: the
# Jacobian of the scale in a score per observation.
site_scale_jacobian <- function(rec) {
  terms <- rec$site_terms
  if (is.null(terms)) return(0)
  per_site <- rowSums(log(data_scale(terms)))
  sum(per_site * rowSums(rec$observed)) / max(1, sum(rec$observed))
}

# What print() and summary() say about the site terms.
site_terms_note <- function(rec) {
  terms <- rec$site_terms
  if (is.null(terms)) return(NULL)
  lv <- switch(terms$kind, static = "a static level per site",
               seasonal = "a seasonal level per site (two yearly harmonics)", none = NULL)
  sc <- if (terms$scaled) {
    r <- range(terms$c)
    if (all(terms$c == 1)) "no scale per site (too few steps)"
    else sprintf("a scale per site (%.2f to %.2f%s)", r[1], r[2],
                 if (isTRUE(terms$in_noise)) ", of the noise" else "")
  }
  paste(c(lv, sc), collapse = " and ")
}

# From the user's data to one canonical record: the Y cube (NA where a site
# was not observed at a step), the X cube, coordinates and distances, the
# site and time keys, and the scaling applied. Everything downstream reads
# the record, never the user's data frame; keys and scaling are undone on the
# way out (as.data.frame, predict).

arg_error <- function(arg, ...) {
  stop(sprintf("'%s' %s", arg, paste0(...)), call. = FALSE)
}

first_few <- function(x, k) x[seq_len(min(k, length(x)))]

is_time_like <- function(x) {
  is.numeric(x) || inherits(x, "Date") || inherits(x, "POSIXct")
}

# Sorted distinct times; on a regular numeric or date axis (every gap a
# multiple of the smallest), steps that no row mentions are put back as
# fully missing steps, so one step always means the same lag.
time_axis <- function(tv) {
  keys <- sort(unique(tv))
  step <- NA_real_
  if (is_time_like(tv) && length(keys) >= 2) {
    d <- diff(as.numeric(keys))
    s <- min(d)
    k <- d / s
    if (all(abs(k - round(k)) < 1e-8)) {
      step <- s
      if (any(round(k) > 1)) {
        full <- as.numeric(keys[1]) + s * (0:round(sum(k)))
        keys <- keys[1] + (full - as.numeric(keys[1]))
      }
    }
  }
  list(keys = keys, step = step)
}

# Rows of `x` among `keys`: times by value on a numeric or date axis, and
# anything else (sites always) by its printed key.
match_keys <- function(x, keys) {
  if (is_time_like(keys) && is_time_like(x))
    return(match(round(as.numeric(x), 8), round(as.numeric(keys), 8)))
  match(as.character(x), as.character(keys))
}

# Coordinates in a site-level table, one row per site key.
site_coordinates <- function(coords, data, site, keys) {
  if (is.null(coords)) {
    if (inherits(data, "sf")) {
      if (!requireNamespace("sf", quietly = TRUE))
        arg_error("data", "is an sf object, but package 'sf' is not installed")
      xy <- sf::st_coordinates(data)
      if (ncol(xy) < 2 || nrow(xy) != nrow(data))
        arg_error("data", "must have point geometries (one point per row)")
      return(list(xy = xy[, 1:2, drop = FALSE], by_row = TRUE,
                  longlat = isTRUE(sf::st_is_longlat(data))))
    }
    arg_error("coords", "is missing: name the two coordinate columns of 'data', ",
              "or give a data frame with one row per site")
  }
  if (is.character(coords)) {
    if (length(coords) != 2)
      arg_error("coords", "must name exactly two coordinate columns, got ", length(coords))
    miss <- setdiff(coords, names(data))
    if (length(miss))
      arg_error("coords", "names columns not in 'data': ", paste(miss, collapse = ", "))
    xy <- as.matrix(as.data.frame(data)[, coords])
    if (!is.numeric(xy)) arg_error("coords", "must name numeric columns")
    return(list(xy = xy, by_row = TRUE, longlat = FALSE))
  }
  if (is.data.frame(coords)) {
    cf <- as.data.frame(coords)
    if (!site %in% names(cf))
      arg_error("coords", "must have a column '", site, "' with the site keys")
    num <- setdiff(names(cf)[vapply(cf, is.numeric, TRUE)], site)
    if (length(num) < 2) arg_error("coords", "must have two numeric coordinate columns")
    i <- match_keys(keys, cf[[site]])
    if (anyNA(i))
      arg_error("coords", "has no coordinates for site(s) ",
                paste(first_few(keys[is.na(i)], 5), collapse = ", "))
    return(list(xy = as.matrix(cf[i, num[1:2]]), by_row = FALSE, longlat = FALSE))
  }
  arg_error("coords", "must be two column names of 'data' or a data frame with one row per site")
}

great_circle_km <- function(a, b = a) {
  rad <- pi / 180
  la1 <- a[, 2] * rad; la2 <- b[, 2] * rad
  dla <- outer(la1, la2, "-"); dlo <- outer(a[, 1] * rad, b[, 1] * rad, "-")
  h <- sin(dla / 2)^2 + outer(cos(la1), cos(la2)) * sin(dlo / 2)^2
  # pmin keeps the attributes of its first argument: the matrix first
  2 * 6371.0088 * asin(pmin(sqrt(h), 1))
}

cross_distance <- function(a, b, distance) {
  if (distance == "great_circle") return(great_circle_km(a, b))
  sqrt(outer(a[, 1], b[, 1], "-")^2 + outer(a[, 2], b[, 2], "-")^2)
}

# `rows` names the rows of xy in the message (site keys, or rows of the
# user's data).
check_coordinates <- function(xy, distance, arg = "coords", rows = NULL) {
  bad <- which(!is.finite(xy), arr.ind = TRUE)
  if (length(bad)) {
    r <- bad[1, 1]; j <- bad[1, 2]
    col <- if (!is.null(colnames(xy)) && nzchar(colnames(xy)[j])) sprintf("'%s'", colnames(xy)[j])
           else j
    arg_error(arg, "has ", if (is.na(xy[r, j])) "a missing" else "an infinite",
              " coordinate in column ", col, ", ",
              if (is.null(rows)) paste("row", r) else rows[r],
              if (nrow(bad) > 1) sprintf(" (%d non-finite in all)", nrow(bad)) else "",
              ": coordinates must be finite")
  }
  if (distance == "great_circle" &&
      (any(abs(xy[, 2]) > 90) || any(abs(xy[, 1]) > 360)))
    arg_error(arg, "must be longitude and latitude in degrees for distance = \"great_circle\"")
}

# Per-column centre and scale. With an intercept, covariates are centred and
# scaled to unit sd; without one only scaled (a centre would add a constant
# the model does not have). A constant column becomes 1. Only the site-steps
# whose response is observed count: covariates at a gap never enter the fit,
# so a gap given as NA and one given as a missing row scale alike.
design_scaling <- function(X, intercept, observed) {
  p <- dim(X)[2]
  center <- numeric(p); scale <- rep(1, p); constant <- logical(p)
  for (k in seq_len(p)) {
    v <- X[, k, ][observed]
    v <- v[is.finite(v)]
    if (!length(v)) next
    if (max(v) - min(v) <= 1e-12 * max(1, abs(v))) {
      constant[k] <- TRUE
      scale[k] <- if (v[1] != 0) v[1] else 1
    } else if (intercept) {
      center[k] <- mean(v); scale[k] <- stats::sd(v)
    } else {
      scale[k] <- sqrt(mean(v^2))
    }
  }
  list(center = center, scale = scale, constant = constant)
}

apply_design_scaling <- function(X, sc) {
  for (k in seq_len(dim(X)[2])) X[, k, ] <- (X[, k, ] - sc$center[k]) / sc$scale[k]
  X
}

response_scaling <- function(Y, intercept) {
  q <- dim(Y)[2]
  center <- numeric(q); scale <- rep(1, q)
  for (j in seq_len(q)) {
    v <- Y[, j, ]
    v <- v[!is.na(v)]
    if (intercept) center[j] <- mean(v)
    s <- if (intercept) stats::sd(v) else sqrt(mean(v^2))
    if (is.finite(s) && s > 0) scale[j] <- s
  }
  list(center = center, scale = scale)
}

# The long form: one row per site and time.
record_from_long <- function(formula, data, site, time, coords) {
  if (!inherits(formula, "formula") || length(formula) != 3)
    arg_error("formula", "must be a two-sided formula such as cbind(y1, y2) ~ x1 + x2")
  if (!is.data.frame(data)) arg_error("data", "must be a data frame (one row per site and time)")
  for (a in c("site", "time")) {
    v <- get(a)
    if (!is.character(v) || length(v) != 1)
      arg_error(a, "must be the name of a column of 'data'")
    if (!v %in% names(data)) arg_error(a, "names no column of 'data': '", v, "'")
  }
  df <- as.data.frame(data)
  if (inherits(data, "sf")) df[[attr(data, "sf_column")]] <- NULL
  vars <- all.vars(formula)
  miss <- setdiff(vars, names(df))
  # A constant of the formula's environment (pi, a period the user set) is
  # no column; anything longer would be a covariate from outside the data.
  env <- environment(formula)
  constant <- vapply(miss, function(v) {
    x <- if (!is.null(env)) get0(v, envir = env, inherits = TRUE)
    is.numeric(x) && length(x) == 1 && is.null(dim(x))
  }, TRUE)
  miss <- miss[!constant]
  if (length(miss)) arg_error("formula", "uses columns not in 'data': ", paste(miss, collapse = ", "))
  if (nrow(df) == 0) arg_error("data", "has no rows")
  tm <- stats::terms(formula, data = df)
  mf <- stats::model.frame(tm, df, na.action = stats::na.pass)
  y <- stats::model.response(mf)
  if (!is.numeric(y)) arg_error("formula", "must have a numeric response, got ", class(y)[1])
  y <- as.matrix(y)
  if (any(is.infinite(y))) arg_error("data", "has infinite response values")
  responses <- colnames(y)
  if (is.null(responses)) responses <- deparse(formula[[2]])
  if (length(responses) != ncol(y)) responses <- paste0("y", seq_len(ncol(y)))
  rhs <- stats::delete.response(tm)
  Xr <- stats::model.matrix(rhs, mf)
  intercept <- attr(tm, "intercept") == 1

  sv <- df[[site]]; tv <- df[[time]]
  if (anyNA(sv)) arg_error("site", "column has missing keys")
  if (anyNA(tv)) arg_error("time", "column has missing keys")
  site_keys <- if (is.factor(sv)) levels(droplevels(sv)) else sort(unique(sv))
  ax <- time_axis(tv)
  i <- match_keys(sv, site_keys); t <- match_keys(tv, ax$keys)
  dup <- duplicated(cbind(i, t))
  if (any(dup)) {
    k <- which(dup)[1]
    arg_error("data", "has ", sum(dup), " duplicated site-time row(s), e.g. site ",
              format(sv[k]), " at time ", format(tv[k]))
  }
  n <- length(site_keys); TT <- length(ax$keys); q <- ncol(y); p <- ncol(Xr)
  if (n < 2) arg_error("data", "must hold at least 2 sites, got ", n)
  if (TT < 2) arg_error("data", "must hold at least 2 time steps, got ", TT)

  Y <- array(NA_real_, c(n, q, TT))
  X <- array(NA_real_, c(n, p, TT))
  for (j in seq_len(q)) Y[cbind(i, j, t)] <- y[, j]
  for (k in seq_len(p)) X[cbind(i, k, t)] <- Xr[, k]

  cs <- site_coordinates(coords, data, site, site_keys)
  xy <- cs$xy
  if (any(is.infinite(xy)))
    check_coordinates(xy, "euclidean", if (inherits(data, "sf")) "data" else "coords",
                      if (cs$by_row) paste("row", seq_len(nrow(xy)), "of 'data'")
                      else paste("site", site_keys))
  if (cs$by_row) {
    first <- match(seq_len(n), i)
    xy_site <- xy[first, , drop = FALSE]
    moved <- rowSums(abs(xy - xy_site[i, , drop = FALSE]), na.rm = FALSE)
    if (any(is.na(moved))) {
      bad <- unique(sv[is.na(moved)])
      arg_error("coords", "are missing for site(s) ", paste(first_few(bad, 5), collapse = ", "))
    }
    if (any(moved > 1e-9 * (1 + rowSums(abs(xy)))))
      arg_error("coords", "must be the same at every row of a site; site ",
                format(sv[which(moved > 1e-9 * (1 + rowSums(abs(xy))))[1]]), " moves")
    xy <- xy_site
  }
  colnames(xy) <- if (is.character(coords)) coords else c("x", "y")
  list(Y = Y, X = X, xy = xy, longlat = cs$longlat, sites = site_keys, times = ax$keys,
       time_step = ax$step, responses = responses, covariates = colnames(Xr),
       intercept = intercept, terms = rhs, xlevels = stats::.getXlevels(tm, mf),
       contrasts = attr(Xr, "contrasts"), site_col = site, time_col = time,
       coord_cols = colnames(xy))
}

# The array form: Y n x q x T, X n x p x T (an intercept when missing).
record_from_arrays <- function(Y, X, coords) {
  if (!is.array(Y) || length(dim(Y)) != 3 || !is.numeric(Y))
    arg_error("Y", "must be a numeric array of sites x responses x steps (n x q x T)")
  d <- dim(Y); n <- d[1]; q <- d[2]; TT <- d[3]
  if (n < 2) arg_error("Y", "must hold at least 2 sites, got ", n)
  if (TT < 2) arg_error("Y", "must hold at least 2 time steps, got ", TT)
  if (q < 1) arg_error("Y", "must hold at least one response")
  if (any(is.infinite(Y))) arg_error("Y", "has infinite values")
  if (is.null(X)) {
    X <- array(1, c(n, 1, TT), dimnames = list(NULL, "(Intercept)", NULL))
  } else if (!is.array(X) || length(dim(X)) != 3 || !is.numeric(X) ||
             dim(X)[1] != n || dim(X)[3] < TT) {
    arg_error("X", "must be a numeric array of sites x covariates x steps, ", n, " x p x ", TT)
  }
  X <- X[, , seq_len(TT), drop = FALSE]
  storage.mode(X) <- "double"; storage.mode(Y) <- "double"
  if (is.data.frame(coords)) coords <- as.matrix(coords)
  if (!is.matrix(coords) || !is.numeric(coords) || nrow(coords) != n || ncol(coords) != 2)
    arg_error("coords", "must be an n x 2 numeric matrix of site coordinates (n = ", n, ")")
  dn <- dimnames(Y)
  sites <- if (!is.null(dn[[1]])) dn[[1]] else seq_len(n)
  times <- if (!is.null(dn[[3]])) dn[[3]] else seq_len(TT)
  responses <- if (!is.null(dn[[2]])) dn[[2]] else paste0("y", seq_len(q))
  covariates <- dimnames(X)[[2]]
  if (is.null(covariates)) covariates <- paste0("x", seq_len(dim(X)[2]))
  const <- vapply(seq_len(dim(X)[2]), function(k) {
    v <- X[, k, ]; v <- v[is.finite(v)]
    length(v) > 0 && max(v) - min(v) <= 1e-12 * max(1, abs(v)) && v[1] != 0
  }, TRUE)
  xy <- unname(coords)
  colnames(xy) <- if (!is.null(colnames(coords))) colnames(coords) else c("x", "y")
  list(Y = unname(Y), X = unname(X), xy = xy, longlat = FALSE, sites = sites, times = times,
       time_step = if (is.numeric(times)) 1 else NA_real_, responses = responses,
       covariates = covariates, intercept = any(const), terms = NULL, xlevels = NULL,
       contrasts = NULL, site_col = "site", time_col = "time", coord_cols = colnames(xy))
}

# The canonical record. Missing responses stay NA in Y; a covariate may be
# missing only where the whole response row is (it is then never used).
tessera_record <- function(formula, data, site, time, coords, Y, X, distance, dense = TRUE) {
  spatial <- NULL
  # sf with coordinate columns named is read as the table it also is.
  if (is.null(Y) && is_spatial_input(data) && (is.null(coords) || inherits(data, "ST"))) {
    sl <- spatial_long(data, site, time)
    spatial <- list(kind = sl$kind, crs = sl$crs,
                    site_made = if (is.null(site)) sl$site)
    data <- sl$data; site <- sl$site; time <- sl$time; coords <- sl$coords
  }
  raw <- if (!is.null(Y)) record_from_arrays(Y, X, coords)
         else record_from_long(formula, data, site, time, coords)
  if (!is.null(spatial)) raw$longlat <- sl$longlat
  if (is.null(distance)) distance <- if (isTRUE(raw$longlat)) "great_circle" else "euclidean"
  distance <- match.arg(distance, c("euclidean", "great_circle"))
  check_coordinates(raw$xy, distance, rows = paste("site", raw$sites))
  n <- dim(raw$Y)[1]
  if (anyDuplicated(round(raw$xy, 12)))
    arg_error("coords", "must be distinct per site: two sites share a location")
  # A response with no value anywhere would leave every row partly observed
  # and the fit with nothing it can model; the cause is that response.
  never <- which(apply(is.na(raw$Y), 2, all))
  if (length(never) && length(never) < dim(raw$Y)[2])
    arg_error(if (is.null(raw$terms)) "Y" else "data", "has no observed value of response '",
              raw$responses[never[1]], "'", if (length(never) > 1)
                sprintf(" (nor of %d other response(s))", length(never) - 1),
              ": every site and time misses it; leave it out of the ",
              if (is.null(raw$terms)) "array" else "formula")

  missing_row <- apply(is.na(raw$Y), c(1, 3), any)
  any_obs <- apply(!is.na(raw$Y), c(1, 3), any)
  partly <- missing_row & any_obs
  chain <- if (any(partly)) response_chain(raw$Y) else NULL
  # Covariates are needed wherever a response enters the fit.
  used <- if (is.null(chain)) !missing_row else any_obs
  x_gap <- apply(!is.finite(raw$X), c(1, 3), any)
  if (any(x_gap & used)) {
    k <- which(x_gap & used, arr.ind = TRUE)[1, ]
    arg_error(if (is.null(raw$terms)) "X" else "data",
              "has missing or infinite covariates where the response is observed ",
              "(site ", format(raw$sites[k[1]]), ", time ", format(raw$times[k[2]]), ")")
  }
  # The matrix-normal law shares one row covariance across the responses.
  # Rows with some of them observed are modelled exactly when the observed
  # responses are nested (every such row observes a first few responses of
  # one order): the fit then factors the column law by those sets. Otherwise
  # such rows count as missing, and the user is told how many values that
  # leaves out.
  if (any(partly) && is.null(chain)) {
    k <- unnested_rows(raw$Y, partly)
    at <- function(r) sprintf("site %s at time %s observes %s", format(raw$sites[k[r, 1]]),
                              format(raw$times[k[r, 2]]),
                              paste(raw$responses[!is.na(raw$Y[k[r, 1], , k[r, 2]])],
                                    collapse = ", "))
    message(sprintf(paste0(
      "tessera: %d observed response value(s) in %d partly observed site-time row(s) are not ",
      "used: the responses observed in them are not nested (no order of the responses in ",
      "which every row observes a first few), so such a row is modelled only with all %d ",
      "responses, e.g. %s while %s"),
      sum(vapply(seq_len(dim(raw$Y)[2]), function(j) sum(!is.na(raw$Y[, j, ]) & partly), 0)),
      sum(partly), dim(raw$Y)[2], at(2), at(1)))
  }
  Y_all <- raw$Y
  for (j in seq_len(dim(raw$Y)[2])) {
    s <- raw$Y[, j, ]; s[missing_row] <- NA; raw$Y[, j, ] <- s
  }
  if (all(missing_row)) arg_error("data", "has no observed response")

  ys <- response_scaling(raw$Y, raw$intercept)
  xs <- design_scaling(raw$X, raw$intercept, !missing_row)
  Ys <- raw$Y
  for (j in seq_along(ys$center)) {
    Ys[, j, ] <- (Ys[, j, ] - ys$center[j]) / ys$scale[j]
    Y_all[, j, ] <- (Y_all[, j, ] - ys$center[j]) / ys$scale[j]
  }
  partial <- if (!is.null(chain)) c(chain, list(Y = Y_all))
  Xs <- apply_design_scaling(raw$X, xs)
  Xs[!is.finite(Xs)] <- 0
  # A fit on knots keeps no n x n matrix (dense = FALSE).
  D <- NULL
  if (dense) {
    # Several n x n copies live while the distances are made: refused up
    # front when they cannot fit, with the way out for many sites.
    n_sites <- nrow(raw$xy)
    if (3 * 8 * n_sites^2 > memory_available())
      arg_error("coords", "gives ", format(n_sites, big.mark = ","), " sites, whose n x n ",
                "distances alone need about ", format_bytes(3 * 8 * n_sites^2), ", more than the ",
                format_bytes(memory_available()), " of memory available; fit on knots ",
                "(tessera_fit(knots = 256), say), which keeps no n x n matrix")
    D <- cross_distance(raw$xy, raw$xy, distance)
    D <- (D + t(D)) / 2; diag(D) <- 0
  }

  structure(c(raw[setdiff(names(raw), c("Y", "X", "longlat"))],
              list(Y = Ys, X = Xs, D = D, distance = distance, observed = !missing_row,
                   partial = partial,
                   y_center = ys$center, y_scale = ys$scale,
                   x_center = xs$center, x_scale = xs$scale, x_constant = xs$constant,
                   spatial = spatial)),
            class = "tessera_record")
}

# A design for new rows, scaled as the fit's.
new_design <- function(rec, newdata) {
  if (is.null(rec$terms)) {
    if (length(rec$covariates) == 1 && rec$x_constant[1]) return(matrix(1, nrow(newdata), 1))
    miss <- setdiff(rec$covariates, names(newdata))
    if (length(miss)) arg_error("newdata", "lacks the covariates ", paste(miss, collapse = ", "))
    Xr <- as.matrix(newdata[, rec$covariates, drop = FALSE])
  } else {
    vars <- all.vars(rec$terms)
    env <- environment(rec$terms)
    miss <- Filter(function(v) {
      x <- if (!is.null(env)) get0(v, envir = env, inherits = TRUE)
      !(is.numeric(x) && length(x) == 1 && is.null(dim(x)))
    }, setdiff(vars, names(newdata)))
    if (length(miss)) arg_error("newdata", "lacks the covariates ", paste(miss, collapse = ", "))
    mf <- stats::model.frame(rec$terms, newdata, na.action = stats::na.pass,
                             xlev = rec$xlevels)
    Xr <- stats::model.matrix(rec$terms, mf, contrasts.arg = rec$contrasts)
  }
  if (!all(is.finite(Xr))) arg_error("newdata", "has missing or infinite covariates")
  sweep(sweep(Xr, 2, rec$x_center), 2, rec$x_scale, "/")
}

# Keys of the user's data from the record's indices; a step beyond the fit
# gets the key one regular step further each (NA on an irregular axis).
site_key <- function(rec, i) rec$sites[i]
time_key <- function(rec, t) {
  L <- length(rec$times)
  out <- rec$times[pmin(t, L)]
  beyond <- t > L
  if (any(beyond)) {
    if (is.na(rec$time_step)) {
      out[beyond] <- NA
    } else {
      out[beyond] <- rec$times[L] + (t[beyond] - L) * rec$time_step
    }
  }
  out
}

# The nested sets of responses that rows observe, when they are nested: an
# order of the responses in which every row observes a first few, and the
# levels of the fit's factored column law. Level l models the first
# length(cols) responses of that order on the rows (an n x T mask) that
# observe at least those; the last level holds every response and the rows
# that observe them all. NULL when the sets are not nested.
response_chain <- function(Y) {
  q <- dim(Y)[2]
  obs <- !is.na(Y)
  count <- apply(obs, c(1, 3), sum)
  # Per response, the rows observing it; nested sets give nested row sets,
  # and the order by decreasing count lists every row's set first.
  seen <- vapply(seq_len(q), function(j) sum(obs[, j, ]), 0)
  ord <- order(-seen, seq_len(q))
  for (r in seq_len(q)) {
    has <- count >= r
    first <- apply(obs[, ord[seq_len(r)], , drop = FALSE], c(1, 3), all)
    if (!identical(has, first)) return(NULL)
  }
  sizes <- sort(unique(c(count[count > 0], q)))
  list(order = ord,
       levels = lapply(sizes, function(r) list(cols = ord[seq_len(r)], rows = count >= r)))
}

# Two partly observed rows (an n x T mask) whose sets of observed responses
# break the nesting (neither holds the other), as the (site, step) rows of
# a 2-row matrix: the first has the most common set among those that clash,
# the second the set it clashes with. Such a pair exists whenever the sets
# are not nested (a family of sets is a chain when every two are comparable).
unnested_rows <- function(Y, partly) {
  rows <- which(partly, arr.ind = TRUE)
  sets <- t(apply(rows, 1, function(r) !is.na(Y[r[1], , r[2]])))
  if (ncol(Y) == 1) sets <- t(sets)
  key <- apply(sets, 1, function(v) paste(as.integer(v), collapse = ""))
  pats <- names(sort(table(key), decreasing = TRUE))
  first <- match(pats, key)
  holds <- function(a, b) all(sets[b, ] <= sets[a, ])
  for (i in first) for (j in first)
    if (!holds(i, j) && !holds(j, i)) return(rows[c(i, j), , drop = FALSE])
  rows[c(1, 1), , drop = FALSE]
}

# The candidate models of a fit as one value. A fit keeps its grid as the
# M x 5 matrix the routines take (users and saved fits read it); everything
# else reaches the models through model_set(), the one decoder of that
# matrix: a new field of a model is then one column here, not a read at
# every call site.

# The grid matrix's columns: by name where a column is named, else by its
# position among alpha, phi, rho, nu, beta (the routines' order).
grid_column_index <- function(grid) {
  k <- ncol(grid)
  nm <- colnames(grid)
  if (is.null(nm)) nm <- character(k)
  nm[is.na(nm)] <- ""
  nm <- ifelse(nzchar(nm), nm, grid_columns[seq_len(k)])
  at <- stats::setNames(match(grid_columns, nm), grid_columns)
  at[!is.na(at)]
}

# The models of a grid matrix: each field a vector over the models (rho,
# nu and beta at the routines' defaults where the matrix has no such
# column), `given` the fields the matrix carries and `kernel` the key of
# the spatial kernel ("phi nu": models that share it share the kernel and
# its factor).
model_set <- function(grid) {
  if (inherits(grid, "tessera_models")) return(grid)
  if (is.data.frame(grid)) grid <- as.matrix(grid)
  if (!is.matrix(grid) || !is.numeric(grid) || !ncol(grid))
    arg_error("grid", "must be a numeric matrix of models (columns alpha, phi, rho, nu, beta)")
  at <- grid_column_index(grid)
  if (!all(c("alpha", "phi") %in% names(at)))
    arg_error("grid", "must have columns alpha and phi")
  col <- function(name, default) {
    if (name %in% names(at)) as.vector(unname(grid[, at[[name]]]))
    else rep(default, nrow(grid))
  }
  ms <- list(alpha = col("alpha", NA_real_), phi = col("phi", NA_real_), rho = col("rho", 1),
             nu = col("nu", 0.5), beta = col("beta", 1), given = names(at))
  ms$kernel <- paste(ms$phi, ms$nu)
  structure(ms, class = "tessera_models")
}

n_models <- function(ms) length(ms$alpha)

# A field by name; "range" is the effective range of (phi, nu), to three
# digits, the reach by which models of different smoothness compare.
model_field <- function(ms, dim) {
  if (dim == "range") signif(effective_range(ms$phi, ms$nu), 3) else ms[[dim]]
}

# Whether the set has several smoothnesses, and several betas: the labels
# and tables name a field only when it tells the models apart.
several_nu <- function(ms) any(ms$nu != 0.5)
several_beta <- function(ms) length(unique(ms$beta)) > 1

# The models' names, as the fit's weight matrices carry them.
model_labels <- function(ms) {
  out <- sprintf("alpha=%s,phi=%s,rho=%s", format(ms$alpha), format(ms$phi), format(ms$rho))
  if (several_nu(ms)) out <- paste0(out, ",nu=", format(ms$nu))
  if (several_beta(ms)) out <- sprintf("%s,beta=%s", out, format(ms$beta))
  out
}

# Models `rows` as a table (alpha, phi, rho, and nu and beta where the set
# has several), in the order of `rows`.
model_table <- function(ms, rows = seq_len(n_models(ms))) {
  tab <- data.frame(alpha = ms$alpha[rows], phi = ms$phi[rows], rho = ms$rho[rows])
  if (several_nu(ms)) tab$nu <- ms$nu[rows]
  if (several_beta(ms)) tab$beta <- ms$beta[rows]
  tab
}

# Total weight on each level of one field, one column per weight vector
# given (named in `...`): the marginal weights every table, edge and
# extension reads.
marginal_weights <- function(ms, dim, ...) {
  x <- model_field(ms, dim)
  lv <- sort(unique(x))
  f <- factor(x, levels = lv)
  out <- data.frame(lv)
  names(out) <- dim
  ws <- list(...)
  for (nm in names(ws)) out[[nm]] <- as.vector(tapply(ws[[nm]], f, sum))
  out
}

# The fields of `dims` (of at least three levels) whose marginal weight
# peaks at an end level: the edge, its inner neighbour and which end.
model_edges <- function(ms, w, dims) {
  out <- list()
  for (d in dims) {
    mw <- marginal_weights(ms, d, weight = w)
    lv <- mw[[d]]
    if (length(lv) < 3) next
    top <- which.max(mw$weight)
    if (top == 1) out[[d]] <- list(dim = d, low = TRUE, edge = lv[1], inner = lv[2])
    else if (top == length(lv))
      out[[d]] <- list(dim = d, low = FALSE, edge = lv[top], inner = lv[top - 1])
  }
  out
}

# The levels of every field that carry at least `live` of the weight, and
# the top level of each: the other fields' levels a new edge level is
# crossed with.
live_levels <- function(ms, w, live) {
  lapply(stats::setNames(ms$given, ms$given), function(d) {
    mw <- marginal_weights(ms, d, weight = w)
    mw[[d]][mw$weight >= live | seq_len(nrow(mw)) == which.max(mw$weight)]
  })
}

# The first model of each kernel, named by its key.
kernel_models <- function(ms) {
  first <- !duplicated(ms$kernel)
  stats::setNames(which(first), ms$kernel[first])
}

# The checks of a fit's grid, with the messages a user sees.
check_model_set <- function(ms) {
  bad <- !is.finite(ms$alpha) | !is.finite(ms$phi) | ms$alpha <= 0 | ms$alpha > 1 | ms$phi < 0
  if (any(bad))
    arg_error("grid", "row ", which(bad)[1], " must have alpha in (0, 1] and phi >= 0, got (",
              ms$alpha[which(bad)[1]], ", ", ms$phi[which(bad)[1]], ")")
  if (!all(is.finite(ms$rho)))
    arg_error("grid", "row ", which(!is.finite(ms$rho))[1], " must have a finite rho")
  if (!all(ms$nu %in% matern_nu))
    arg_error("grid", "row ", which(!ms$nu %in% matern_nu)[1],
              " must have a Matern smoothness nu of 0.5, 1.5 or 2.5 in column 4 (nu), got ",
              ms$nu[which(!ms$nu %in% matern_nu)[1]])
  okb <- is.finite(ms$beta) & ms$beta >= 0
  if (!all(okb))
    arg_error("grid", "row ", which(!okb)[1], " must have a finite beta >= 0 in column 5 ",
              "(the coefficients' step variance), got ", ms$beta[which(!okb)[1]])
  invisible(ms)
}

# The models of a fit and of a store.
fit_models <- function(fit) model_set(fit$grid)

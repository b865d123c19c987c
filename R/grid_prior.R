# The default grid of candidate models and the default priors, both read off
# the canonical record. The priors live in the record's standardised units,
# which is what makes a fit independent of the units of the data.

# Correlation left at the effective range: exp(-phi * range) = 0.05.
effective_range_phi <- function(range) -log(0.05) / range

tessera_grid <- function(alpha = c(0.4, 0.7, 0.95), phi = NULL,
                         range_quantiles = c(0.1, 0.5, 0.9), rho = c(0.7, 0.9, 1)) {
  if (!is.numeric(alpha) || !length(alpha) || anyNA(alpha) || any(alpha <= 0 | alpha > 1))
    arg_error("alpha", "must be numbers in (0, 1] (the spatial share of the variance)")
  if (!is.null(phi) && (!is.numeric(phi) || !length(phi) || !all(is.finite(phi)) || any(phi < 0)))
    arg_error("phi", "must be finite decays >= 0, or NULL for a range set from the distances")
  if (!is.numeric(range_quantiles) || !length(range_quantiles) || anyNA(range_quantiles) ||
      any(range_quantiles <= 0 | range_quantiles > 1))
    arg_error("range_quantiles", "must be probabilities in (0, 1]")
  rho <- check_rho(rho, "rho")
  structure(list(alpha = sort(unique(alpha)), phi = if (!is.null(phi)) sort(unique(phi)),
                 range_quantiles = range_quantiles, rho = rho), class = "tessera_grid")
}

check_rho <- function(rho, arg) {
  if (!is.numeric(rho) || !length(rho) || !all(is.finite(rho)))
    arg_error(arg, "must be finite numbers (the spatial effects' factor per step), got ",
              paste(format(rho), collapse = " "))
  sort(unique(as.vector(rho)))
}

print.tessera_grid <- function(x, ...) {
  cat("Candidate models: alpha in {", paste(format(x$alpha), collapse = ", "), "}\n", sep = "")
  if (is.null(x$phi)) {
    cat("  phi: effective ranges at the quantiles ",
        paste(format(x$range_quantiles), collapse = ", "), " of the inter-site distances\n", sep = "")
  } else {
    cat("  phi in {", paste(format(x$phi), collapse = ", "), "}\n", sep = "")
  }
  if (!is.null(x$rho)) cat("  rho in {", paste(format(x$rho), collapse = ", "), "}\n", sep = "")
  invisible(x)
}

# Columns of a grid matrix, by position, and the value a column takes when
# a grid leaves it out: the rho set of the fit, the exponential kernel
# (nu = 0.5), today's coefficient step variance (beta = 1).
grid_columns <- c("alpha", "phi", "rho", "nu", "beta")
grid_defaults <- c(nu = 0.5, beta = 1)

# A matrix grid as the routines take it: columns alpha, phi, rho and, when
# the grid gives them, nu and beta, in that order. Columns are read by
# name when the grid names them all, else by position; a column that would
# be dropped (an unknown name, a sixth column, names on some columns only)
# is an error rather than a model quietly run with a default.
grid_by_position <- function(grid, rho, evo_rho) {
  if (is.data.frame(grid)) grid <- as.matrix(grid)
  if (!is.matrix(grid) || !is.numeric(grid) || ncol(grid) < 2 || nrow(grid) < 1)
    arg_error("grid", "must be tessera_grid(...) or a numeric matrix with columns alpha and phi")
  k <- ncol(grid)
  nm <- colnames(grid)
  if (is.null(nm) || all(!nzchar(nm) | is.na(nm))) {
    if (k > length(grid_columns))
      arg_error("grid", "has ", k, " columns; by position they are ",
                paste(grid_columns, collapse = ", "), " (at most ", length(grid_columns), ")")
    nm <- grid_columns[seq_len(k)]
  } else {
    if (any(!nzchar(nm) | is.na(nm)))
      arg_error("grid", "names some columns and not others: name all of them (",
                paste(grid_columns, collapse = ", "), ") or none (then they are read by position)")
    unknown <- setdiff(nm, grid_columns)
    if (length(unknown))
      arg_error("grid", "has column(s) ", paste0("'", unknown, "'", collapse = ", "),
                " that no model reads; columns are ", paste(grid_columns, collapse = ", "))
    if (anyDuplicated(nm)) arg_error("grid", "names column '", nm[anyDuplicated(nm)], "' twice")
    if (!all(c("alpha", "phi") %in% nm)) arg_error("grid", "must have columns alpha and phi")
  }
  colnames(grid) <- nm
  g <- grid[, c("alpha", "phi"), drop = FALSE]
  if ("rho" %in% nm) {
    if (!is.null(rho) || !is.null(evo_rho))
      arg_error(if (!is.null(rho)) "rho" else "evolution",
                "is given while 'grid' has its own rho column: set rho in one place only")
    g <- cbind(g, rho = grid[, "rho"])
    extra <- grid
  } else {
    # Every row of the matrix under every rho.
    rhos <- if (!is.null(rho)) rho else if (!is.null(evo_rho)) evo_rho else 1
    rows <- rep(seq_len(nrow(g)), length(rhos))
    g <- cbind(g[rows, , drop = FALSE], rho = rep(rhos, each = nrow(g)))
    extra <- grid[rows, , drop = FALSE]
  }
  # nu and beta ride along up to the last one given; a gap before it takes
  # its default, so every column keeps its position.
  last <- max(match(nm, grid_columns))
  for (col in grid_columns[4:5][seq_len(max(0, last - 3))])
    g <- cbind(g, if (col %in% nm) extra[, col] else grid_defaults[[col]])
  colnames(g) <- grid_columns[seq_len(ncol(g))]
  if (ncol(g) >= 4 && !all(g[, "nu"] %in% c(0.5, 1.5, 2.5)))
    arg_error("grid", "row ", which(!g[, "nu"] %in% c(0.5, 1.5, 2.5))[1],
              " must have nu (the Matern smoothness) 0.5, 1.5 or 2.5")
  if (ncol(g) >= 5 && !all(is.finite(g[, "beta"]) & g[, "beta"] > 0))
    arg_error("grid", "row ", which(!(is.finite(g[, "beta"]) & g[, "beta"] > 0))[1],
              " must have a finite beta > 0 (the coefficients' step variance)")
  g
}

# The M x 3 matrix (alpha, phi, rho) the routines take: a model's rho is its
# own third column. `rho` (the fit's argument) and `evo_rho` (a single rho of
# `evolution`) are the two other ways to set it; at most one may be given.
resolve_grid <- function(grid, rec, rho = NULL, evo_rho = NULL) {
  if (!is.null(rho)) rho <- check_rho(rho, "rho")
  if (!is.null(rho) && !is.null(evo_rho))
    arg_error("rho", "and evolution$rho are both given: set rho in one place only")
  if (inherits(grid, "tessera_grid")) {
    phi <- grid$phi
    if (is.null(phi)) {
      d <- rec$D[upper.tri(rec$D)]
      d <- d[d > 0]
      phi <- sort(unique(signif(effective_range_phi(
        stats::quantile(d, grid$range_quantiles, names = FALSE)), 3)))
    }
    rhos <- if (!is.null(rho)) rho else if (!is.null(evo_rho)) evo_rho
            else if (!is.null(grid$rho)) grid$rho else 1
    g <- as.matrix(expand.grid(alpha = grid$alpha, phi = phi, rho = rhos))
  } else {
    g <- grid_by_position(grid, rho, evo_rho)
  }
  bad <- !is.finite(g[, 1]) | !is.finite(g[, 2]) | g[, 1] <= 0 | g[, 1] > 1 | g[, 2] < 0
  if (any(bad))
    arg_error("grid", "row ", which(bad)[1], " must have alpha in (0, 1] and phi >= 0, got (",
              g[which(bad)[1], 1], ", ", g[which(bad)[1], 2], ")")
  if (!all(is.finite(g[, 3])))
    arg_error("grid", "row ", which(!is.finite(g[, 3]))[1], " must have a finite rho")
  rownames(g) <- NULL
  g
}

# Prior of the state at step 0, in standardised units: coefficients around 0
# with unit variance (relative to Sigma), spatial effects starting at 0 (the
# first evolution step gives them the model's kernel), and a weak
# inverse-Wishart on Sigma centred on a tenth of a unit variance.
default_prior <- function(rec) {
  n <- dim(rec$Y)[1]; q <- dim(rec$Y)[2]; p <- dim(rec$X)[2]
  nu0 <- q + 3
  list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
       C_ww = matrix(0, n, n), Psi = 0.1 * (nu0 - q - 1) * diag(q), nu = nu0)
}

resolve_prior <- function(prior, rec) {
  base <- default_prior(rec)
  if (is.null(prior)) return(base)
  if (!is.list(prior) || is.null(names(prior)) || any(!names(prior) %in% names(base)))
    arg_error("prior", "must be a named list with some of ", paste(names(base), collapse = ", "))
  for (nm in names(prior)) {
    v <- prior[[nm]]
    if (nm == "nu") {
      if (!is.numeric(v) || length(v) != 1 || !is.finite(v) || v <= dim(rec$Y)[2] - 1)
        arg_error("prior", "element 'nu' must be one number above q - 1")
    } else {
      if (is.numeric(v) && length(v) == 1 && nm %in% c("C_bb", "C_ww", "Psi"))
        v <- c(v) * diag(nrow(base[[nm]]))
      if (!is.matrix(v) || !is.numeric(v) || any(dim(v) != dim(base[[nm]])) || !all(is.finite(v)))
        arg_error("prior", "element '", nm, "' must be a finite ", nrow(base[[nm]]), " x ",
                  ncol(base[[nm]]), " matrix (standardised units)")
    }
    base[[nm]] <- v
  }
  check_prior_blocks(base, function(nm, ...) arg_error("prior", "element '", nm, "' ", ...))
  base
}

# A prior is checked as the filter will use it. Symmetry to a relative
# sqrt(eps) of the block's largest entry: far above the round-off of a
# matrix built by products, far below any asymmetry a user means. Psi must
# be positive definite (the inverse-Wishart scale is factored and its log
# determinant enters every density). The state covariance C = [C_bb C_bw;
# C_bw' C_ww] need only be positive semi-definite: the first evolution adds
# W = blockdiag(I_p, K), which is positive definite, so a zero block (the
# default C_ww = 0: spatial effects start at their mean) is a sound prior.
# Semi-definiteness is tested by a Cholesky factor of A + tau I with tau a
# relative sqrt(eps) of A's largest diagonal entry, so an eigenvalue below
# -tau fails and round-off does not. `covariances = FALSE` checks only the
# symmetry of the blocks and Psi: the filter routines called directly keep
# their contract that a forecast covariance which is not positive definite
# is absorbed by the fallback factor and scored at the floor (numerical
# trouble is not an error there), whereas an asymmetric block would be
# symmetrised in silence and an indefinite Psi has no log determinant.
# `err(block, ...)` raises the caller's error.
check_prior_blocks <- function(prior, err, covariances = TRUE) {
  tol <- sqrt(.Machine$double.eps)
  asym <- function(A) max(abs(A - t(A)), 0)
  factor_ok <- function(A, tau) {
    L <- tryCatch(chol(A + diag(tau, nrow(A))), error = function(e) NULL)
    if (is.null(L) || tau > 0) return(!is.null(L))
    # Psi: positive definite at working precision, as the samplers that
    # factor and invert it need
    d <- diag(L)^2
    all(is.finite(1 / d)) && min(d) >= nrow(A) * .Machine$double.eps * max(d)
  }
  psd_ok <- function(A) factor_ok(A, tol * max(abs(diag(A)), .Machine$double.xmin / tol))
  for (nm in c("Psi", "C_bb", "C_ww")) {
    A <- prior[[nm]]
    if (asym(A) > tol * max(abs(A)))
      err(nm, "must be symmetric (to a relative ", signif(tol, 2), "), largest asymmetry ",
          signif(asym(A), 3))
  }
  if (!factor_ok(prior$Psi, 0))
    err("Psi", "must be positive definite (the scale of Sigma's inverse-Wishart law), ",
        "smallest eigenvalue ", signif(min(eigen(prior$Psi, TRUE, TRUE)$values), 3))
  if (!covariances) return(invisible(prior))
  if (!psd_ok(prior$C_bb)) err("C_bb", "must be positive semi-definite (a covariance)")
  # One factorisation of the joint C when it is sound; the blocks are
  # looked at apart only to name the one at fault.
  C <- rbind(cbind(prior$C_bb, prior$C_bw), cbind(t(prior$C_bw), prior$C_ww))
  if (!psd_ok((C + t(C)) / 2)) {
    if (!psd_ok(prior$C_ww)) err("C_ww", "must be positive semi-definite (a covariance)")
    err("C_bw", "must make the joint covariance [C_bb C_bw; t(C_bw) C_ww] positive ",
        "semi-definite (no covariance beyond what the two variances allow)")
  }
  invisible(prior)
}

resolve_evolution <- function(evolution, rec) {
  p <- dim(rec$X)[2]
  if (!is.list(evolution)) arg_error("evolution", "must be a list(G = , rho = )")
  G <- if (is.null(evolution$G)) diag(p) else evolution$G
  if (is.numeric(G) && length(G) == 1) G <- G * diag(p)
  if (!is.matrix(G) || !is.numeric(G) || any(dim(G) != p) || !all(is.finite(G)))
    arg_error("evolution", "element 'G' must be a finite ", p, " x ", p, " matrix")
  rho <- evolution$rho
  if (!is.null(rho) && (!is.numeric(rho) || length(rho) != 1 || !is.finite(rho)))
    arg_error("evolution", "element 'rho' must be one finite number (or NULL: the grid's rho)")
  list(G = G, rho = rho)
}

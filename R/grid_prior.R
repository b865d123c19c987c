# The default grid of candidate models and the default priors, both read off
# the canonical record. The priors live in the record's standardised units,
# which is what makes a fit independent of the units of the data.

# The Matern smoothnesses with a closed-form kernel.
matern_nu <- c(0.5, 1.5, 2.5)

# Correlation at the scaled distance x = phi d.
matern_correlation <- function(x, nu) {
  switch(as.character(nu),
         "0.5" = exp(-x),
         "1.5" = (1 + x) * exp(-x),
         "2.5" = (1 + x + x^2 / 3) * exp(-x))
}

# The scaled distance at which the correlation falls to 0.05: the same for
# every phi, so the effective range of (phi, nu) is this over phi.
range_factor <- function(nu) {
  vapply(nu, function(v) {
    if (v == 0.5) return(-log(0.05))
    stats::uniroot(function(x) matern_correlation(x, v) - 0.05, c(1, 20), tol = 1e-12)$root
  }, numeric(1))
}

# The distance at which a model's spatial correlation has fallen to 0.05: how
# a decay phi reads in the units of the coordinates.
effective_range_phi <- function(range, nu = 0.5) range_factor(nu) / range
effective_range <- function(phi, nu = 0.5) range_factor(nu) / phi

check_nu <- function(nu, arg) {
  if (!is.numeric(nu) || !length(nu) || anyNA(nu) || !all(nu %in% matern_nu))
    arg_error(arg, "must hold Matern smoothnesses among 0.5, 1.5 and 2.5, got ",
              paste(format(nu), collapse = " "))
  sort(unique(as.vector(nu)))
}

tessera_grid <- function(alpha = c(0.4, 0.7, 0.95), phi = NULL,
                         range_quantiles = c(0.1, 0.5, 0.9), rho = c(0.7, 0.9, 1), nu = 0.5,
                         beta = NULL, extend = 4L) {
  # Levels the user chose are taken as given; the default levels are a guess
  # and may follow the data past their edges.
  free <- c(alpha = missing(alpha), phi = missing(phi) && missing(range_quantiles),
            rho = missing(rho))
  extend <- check_count_arg(extend, "extend", 0)
  if (!is.numeric(alpha) || !length(alpha) || anyNA(alpha) || any(alpha <= 0 | alpha > 1))
    arg_error("alpha", "must be numbers in (0, 1] (the spatial share of the variance)")
  if (!is.null(phi) && (!is.numeric(phi) || !length(phi) || !all(is.finite(phi)) || any(phi < 0)))
    arg_error("phi", "must be finite decays >= 0, or NULL for a range set from the distances")
  if (!is.numeric(range_quantiles) || !length(range_quantiles) || anyNA(range_quantiles) ||
      any(range_quantiles <= 0 | range_quantiles > 1))
    arg_error("range_quantiles", "must be probabilities in (0, 1]")
  rho <- check_rho(rho, "rho")
  nu <- check_nu(nu, "nu")
  if (!is.null(beta)) beta <- check_beta(beta, "beta")
  structure(list(alpha = sort(unique(alpha)), phi = if (!is.null(phi)) sort(unique(phi)),
                 range_quantiles = range_quantiles, rho = rho, nu = nu, beta = beta,
                 extend = extend, free = names(free)[free]),
            class = "tessera_grid")
}

# Step variance of the coefficients' random walk, relative to Sigma in the
# record's standardised units: W = blockdiag(beta I_p, K). At beta = 1 a
# seasonal cycle given as harmonics drifts away from the data and forecast
# intervals are 3 times a climatology's; on monthly temperatures
# (bench/bench_seasonal.R) 1e-4 scores as well as static coefficients and
# better than 1e-3, while still letting a relationship move over a long
# record (a variance of 0.1 Sigma in 1000 steps).
default_beta <- 1e-4

check_beta <- function(beta, arg) {
  if (!is.numeric(beta) || !length(beta) || !all(is.finite(beta)) || any(beta < 0))
    arg_error(arg, "must be finite numbers >= 0 (the coefficients' step variance relative ",
              "to Sigma; 0 keeps them fixed), got ", paste(format(beta), collapse = " "))
  sort(unique(as.vector(beta)))
}

# Every model of the (alpha, phi, rho) grid under every beta, as columns 4
# (nu, the Matern smoothness: 0.5 is the exponential kernel) and 5 (beta)
# of the matrix the routines take.
add_beta_column <- function(g, betas) {
  g <- g[, setdiff(colnames(g), "beta"), drop = FALSE]
  if (!"nu" %in% colnames(g)) g <- cbind(g, nu = 0.5)
  M <- nrow(g)
  g <- cbind(g[rep(seq_len(M), length(betas)), , drop = FALSE], beta = rep(betas, each = M))
  rownames(g) <- NULL
  g
}

# The betas of a fit: the fit's argument, evolution$beta or the grid's, at
# most one of them; else the default.
resolve_betas <- function(grid, beta = NULL, evo_beta = NULL) {
  if (!is.null(beta)) beta <- check_beta(beta, "beta")
  if (!is.null(evo_beta)) evo_beta <- check_beta(evo_beta, "evolution")
  gb <- if (inherits(grid, "tessera_grid")) grid$beta
  if (is.matrix(grid) && "beta" %in% colnames(grid)) gb <- grid[, "beta"]
  given <- !vapply(list(beta, evo_beta, gb), is.null, TRUE)
  if (sum(given) > 1)
    arg_error(c("beta", "evolution", "grid")[given][2],
              "sets beta while another argument does too: set beta in one place only")
  if (!is.null(beta)) beta else if (!is.null(evo_beta)) evo_beta
  else if (!is.null(gb)) gb else default_beta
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
  if (!is.null(x$nu) && !identical(x$nu, 0.5))
    cat("  nu (Matern smoothness) in {", paste(format(x$nu), collapse = ", "), "}\n", sep = "")
  if (!is.null(x$beta)) cat("  beta in {", paste(format(x$beta), collapse = ", "), "}\n", sep = "")
  free <- grid_free(x)
  if (isTRUE(x$extend > 0) && length(free))
    cat("  ", paste(free, collapse = ", "), " (left at the default) extended past an edge where ",
        "the weights pile up, at most ", x$extend, " round(s)",
        if (length(free) < 3) paste0("; ", paste(setdiff(c("alpha", "phi", "rho"), free),
                                               collapse = ", "), " kept as given"),
        "\n", sep = "")
  else cat("  not extended (", if (isTRUE(x$extend > 0)) "every level given" else "extend = 0",
           ")\n", sep = "")
  invisible(x)
}

# Rounds of extension a grid argument asks for: none for a matrix.
grid_rounds <- function(grid) {
  if (inherits(grid, "tessera_grid") && !is.null(grid$extend)) grid$extend else 0L
}

# The dimensions whose levels the user left at their default (a grid made
# before they were recorded extended all three), less rho when the fit
# sets it (its argument or evolution$rho): only those may be extended.
grid_free <- function(grid, rho = NULL, evo_rho = NULL) {
  if (!inherits(grid, "tessera_grid") || !isTRUE(grid$extend > 0)) return(character(0))
  free <- if (is.null(grid$free)) c("alpha", "phi", "rho") else grid$free
  if (!is.null(rho) || !is.null(evo_rho)) free <- setdiff(free, "rho")
  free
}

# One level past an edge of a dimension, by the grid's own spacing at that
# edge: alpha on the logit scale (so it stays in (0, 1)), phi on the log
# scale (the default levels are ranges at quantiles, roughly geometric), rho
# as it is, kept in [0, 1]: an explosive or oscillating evolution is not a
# candidate. NA where the dimension cannot go further.
# `stretch` multiplies the step: a later round past the same edge goes
# further, so that a few rounds reach a model far outside the grid.
level_past_edge <- function(dim, edge, inner, stretch = 1) {
  logit <- function(a) log(a / (1 - a))
  switch(dim,
         alpha = if (edge >= 1) NA_real_
                 else signif(stats::plogis(logit(edge) + stretch *
                                             (logit(edge) - logit(min(inner, 1 - 1e-6)))), 3),
         phi = if (edge <= 0 || inner <= 0) NA_real_ else signif(edge * (edge / inner)^stretch, 3),
         rho = {
           v <- edge + stretch * (edge - inner)
           if (edge >= 1 || edge <= 0) NA_real_ else min(1, max(0, signif(v, 3)))
         })
}

# Models past the edges where the weights pile up: for each of alpha, phi
# and rho with at least three levels whose largest marginal weight is an
# end level (but not alpha = 1 or rho = 1, the natural bounds), one new level
# past it, crossed with the other columns of the rows at that edge (and
# with each other, so a corner is reached too). Only levels of the other
# columns that carry weight (`live`, of the marginal mass) are crossed: a
# new pass costs a filter per model, and levels the data gave nothing are
# not worth it. Further columns of the grid ride along unchanged.
# Only the dimensions in `free` are extended; `stretch` (named by
# dimension) scales a dimension's step (level_past_edge).
grid_extension <- function(grid, w, live = 0.01, free = c("alpha", "phi", "rho"),
                           stretch = NULL) {
  ms <- model_set(grid)
  col <- grid_column_index(grid)
  keep <- live_levels(ms, w, live)
  rows <- grid
  edges <- moved <- character(0)
  for (e in model_edges(ms, w, intersect(c("alpha", "phi", "rho"), free))) {
    d <- e$dim
    k <- stretch[[d]]
    v <- level_past_edge(d, e$edge, e$inner, if (is.null(k)) 1 else k)
    if (is.na(v) || v %in% ms[[d]]) next
    have <- model_set(rows)
    ok <- have[[d]] == e$edge
    for (j in setdiff(ms$given, d)) ok <- ok & have[[j]] %in% keep[[j]]
    at <- rows[ok, , drop = FALSE]
    at[, col[[d]]] <- v
    keep[[d]] <- c(keep[[d]], v)
    rows <- rbind(rows, at)
    edges <- c(edges, sprintf("%s %s -> %s", d, format(e$edge), format(v)))
    moved <- c(moved, d)
  }
  new <- rows[-seq_len(nrow(grid)), , drop = FALSE]
  rownames(new) <- NULL
  list(rows = new, edges = edges, dims = moved)
}

# One round's rows within `most` models where it can: the new levels
# crossed with fewer of the other dimensions' levels (those carrying at
# least `live` of the weight, raised step by step up to each dimension's
# top level alone). The smallest such round when none fits; the caller
# holds it against its own cap.
grid_extension_within <- function(grid, w, most, ...) {
  for (live in c(0.01, 0.05, 0.1, 0.25, 1)) {
    ext <- grid_extension(grid, w, live = live, ...)
    if (nrow(ext$rows) <= most) break
  }
  ext
}

# Columns of a grid matrix, by position, and the value a column takes when
# a grid leaves it out: the rho set of the fit, the exponential kernel
# (nu = 0.5), the fit's default coefficient step variance.
grid_columns <- c("alpha", "phi", "rho", "nu", "beta")
four_column_grid <- paste0(
  "has 4 unnamed columns: name them (colnames(grid) <- c(\"alpha\", \"phi\", \"rho\", ",
  "\"nu\") or with \"beta\" last), since the fourth could be nu or beta; 3 or 5 unnamed ",
  "columns are read by position")
grid_defaults <- c(nu = 0.5, beta = default_beta)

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
    # A fourth column may be meant as nu or as beta: only a name tells.
    if (k == 4) arg_error("grid", four_column_grid)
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
  g
}

# The M x 5 matrix (alpha, phi, rho, nu, beta) the routines take: every
# model carries its own rho, Matern smoothness and coefficient step
# variance. Each of rho, nu and beta is set in one place only: the fit's
# argument, `evolution` (rho, beta), or the grid (a tessera_grid's sets, or
# a matrix's columns); a set crosses every row of the grid.
resolve_grid <- function(grid, rec, rho = NULL, evo_rho = NULL, nu = NULL, beta = NULL,
                         evo_beta = NULL) {
  if (!is.null(rho)) rho <- check_rho(rho, "rho")
  if (!is.null(nu)) nu <- check_nu(nu, "nu")
  if (!is.null(rho) && !is.null(evo_rho))
    arg_error("rho", "and evolution$rho are both given: set rho in one place only")
  if (inherits(grid, "tessera_grid")) {
    nus <- if (!is.null(nu)) nu else if (!is.null(grid$nu)) grid$nu else 0.5
    rhos <- if (!is.null(rho)) rho else if (!is.null(evo_rho)) evo_rho
            else if (!is.null(grid$rho)) grid$rho else 1
    # Decays from the distances give every smoothness the same effective
    # ranges, so that the weights compare shapes of one reach.
    g <- do.call(rbind, lapply(nus, function(v) {
      phi <- grid$phi
      if (is.null(phi)) {
        d <- if (!is.null(rec$D)) rec$D[upper.tri(rec$D)] else sampled_pair_distances(rec)
        d <- d[d > 0]
        phi <- sort(unique(signif(effective_range_phi(
          stats::quantile(d, grid$range_quantiles, names = FALSE), v), 3)))
      }
      cbind(as.matrix(expand.grid(alpha = grid$alpha, phi = phi, rho = rhos)), nu = v)
    }))
    g <- add_beta_column(g, resolve_betas(grid, beta, evo_beta))
  } else {
    g <- grid_by_position(grid, rho, evo_rho)
    if (ncol(g) >= 4 && !is.null(nu))
      arg_error("nu", "is given while 'grid' has its own nu column: set nu in one place only")
    if (ncol(g) < 4) {
      nus <- if (!is.null(nu)) nu else 0.5
      g <- cbind(g[rep(seq_len(nrow(g)), length(nus)), , drop = FALSE],
                 nu = rep(nus, each = nrow(g)))
    }
    if (ncol(g) >= 5) {
      if (!is.null(beta) || !is.null(evo_beta))
        arg_error(if (!is.null(beta)) "beta" else "evolution",
                  "is given while 'grid' has its own beta column: set beta in one place only")
    } else {
      g <- add_beta_column(g, resolve_betas(grid, beta, evo_beta))
    }
  }
  check_model_set(model_set(g))
  colnames(g) <- grid_columns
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
  if (!is.list(evolution)) arg_error("evolution", "must be a list(G = , rho = , beta = )")
  G <- if (is.null(evolution$G)) diag(p) else evolution$G
  if (is.numeric(G) && length(G) == 1) G <- G * diag(p)
  if (!is.matrix(G) || !is.numeric(G) || any(dim(G) != p) || !all(is.finite(G)))
    arg_error("evolution", "element 'G' must be a finite ", p, " x ", p, " matrix")
  rho <- evolution$rho
  if (!is.null(rho) && (!is.numeric(rho) || length(rho) != 1 || !is.finite(rho)))
    arg_error("evolution", "element 'rho' must be one finite number (or NULL: the grid's rho)")
  beta <- evolution$beta
  if (!is.null(beta) && (!is.numeric(beta) || !length(beta) || !all(is.finite(beta)) ||
                         any(beta < 0)))
    arg_error("evolution", "element 'beta' must be finite numbers >= 0 (the coefficients' ",
              "step variance relative to Sigma), or NULL for the default")
  list(G = G, rho = rho, beta = beta)
}

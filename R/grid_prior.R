# The default grid of candidate models and the default priors, both read off
# the canonical record. The priors live in the record's standardised units,
# which is what makes a fit independent of the units of the data.

# Correlation left at the effective range: exp(-phi * range) = 0.05.
effective_range_phi <- function(range) -log(0.05) / range

tessera_grid <- function(alpha = c(0.4, 0.7, 0.95), phi = NULL,
                         range_quantiles = c(0.1, 0.5, 0.9), rho = c(0.7, 0.9, 1),
                         beta = NULL) {
  if (!is.numeric(alpha) || !length(alpha) || anyNA(alpha) || any(alpha <= 0 | alpha > 1))
    arg_error("alpha", "must be numbers in (0, 1] (the spatial share of the variance)")
  if (!is.null(phi) && (!is.numeric(phi) || !length(phi) || !all(is.finite(phi)) || any(phi < 0)))
    arg_error("phi", "must be finite decays >= 0, or NULL for a range set from the distances")
  if (!is.numeric(range_quantiles) || !length(range_quantiles) || anyNA(range_quantiles) ||
      any(range_quantiles <= 0 | range_quantiles > 1))
    arg_error("range_quantiles", "must be probabilities in (0, 1]")
  rho <- check_rho(rho, "rho")
  if (!is.null(beta)) beta <- check_beta(beta, "beta")
  structure(list(alpha = sort(unique(alpha)), phi = if (!is.null(phi)) sort(unique(phi)),
                 range_quantiles = range_quantiles, rho = rho, beta = beta),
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
  if (!is.null(x$beta)) cat("  beta in {", paste(format(x$beta), collapse = ", "), "}\n", sep = "")
  invisible(x)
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
    if (is.data.frame(grid)) grid <- as.matrix(grid)
    if (!is.matrix(grid) || !is.numeric(grid) || ncol(grid) < 2 || nrow(grid) < 1)
      arg_error("grid", "must be tessera_grid(...) or a numeric matrix with columns alpha and phi")
    named <- all(c("alpha", "phi") %in% colnames(grid))
    has_rho <- named && "rho" %in% colnames(grid)
    g <- grid[, if (named) c("alpha", "phi") else 1:2, drop = FALSE]
    colnames(g) <- c("alpha", "phi")
    if (has_rho) {
      if (!is.null(rho) || !is.null(evo_rho))
        arg_error(if (!is.null(rho)) "rho" else "evolution",
                  "is given while 'grid' has its own rho column: set rho in one place only")
      g <- cbind(g, rho = grid[, "rho"])
    } else {
      # Every row of the matrix under every rho.
      rhos <- if (!is.null(rho)) rho else if (!is.null(evo_rho)) evo_rho else 1
      g <- cbind(g[rep(seq_len(nrow(g)), length(rhos)), , drop = FALSE],
                 rho = rep(rhos, each = nrow(g)))
    }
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
        v <- v * diag(nrow(base[[nm]]))
      if (!is.matrix(v) || !is.numeric(v) || any(dim(v) != dim(base[[nm]])) || !all(is.finite(v)))
        arg_error("prior", "element '", nm, "' must be a finite ", nrow(base[[nm]]), " x ",
                  ncol(base[[nm]]), " matrix (standardised units)")
    }
    base[[nm]] <- v
  }
  base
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

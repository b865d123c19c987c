# What reads a fit: print, summary, coef, fitted, residuals, weights,
# as.data.frame. Draws are kept in the record's standardised units; they are
# turned back into the user's units here, in one place per quantity.

# Signal X_t beta + w_t of step t, n x q x S, standardised units.
signal_draws <- function(fit, t) {
  if (!is.null(fit$knots)) return(knots_signal_draws(fit, t))
  th <- fit$draws[[t]]
  n <- dim(fit$record$Y)[1]; p <- dim(fit$record$X)[2]
  q <- dim(th)[2]; S <- dim(th)[3]
  beta <- matrix(th[seq_len(p), , , drop = FALSE], p, q * S)
  xb <- fit$record$X[, , t, drop = FALSE]
  dim(xb) <- dim(xb)[1:2]
  array(xb %*% beta, c(n, q, S)) + th[p + seq_len(n), , , drop = FALSE]
}

# Site-steps with some responses observed that the fit uses.
partly_observed <- function(rec) {
  if (is.null(rec$partial)) return(0L)
  sum(!rec$observed & apply(!is.na(rec$partial$Y), c(1, 3), any))
}

# The responses as observed, in the record's units: with rows observing
# nested sets of responses, their observed values too.
observed_values <- function(rec) if (!is.null(rec$partial)) rec$partial$Y else rec$Y

# One new array for any q: the scales recycle over the first two dimensions
# (and the product, a temporary, takes the sum in place).
unscale_response <- function(rec, a) {
  n <- dim(a)[1]
  a * rep(rec$y_scale, each = n) + rep(rec$y_center, each = n)
}

# Coefficients of the user's covariates from the standardised ones, draw by
# draw: slopes scale by sd(y) / scale(x); the intercept takes the centres.
coef_draws <- function(fit, t) {
  rec <- fit$record
  p <- dim(rec$X)[2]
  b <- fit$draws[[t]][seq_len(p), , , drop = FALSE]
  out <- b
  for (j in seq_along(rec$y_scale)) {
    bj <- matrix(b[, j, ], nrow = p)
    slope <- rec$y_scale[j] * bj / rec$x_scale
    icpt <- which(rec$x_constant)[1]
    if (!is.na(icpt)) {
      offset <- rec$y_center[j] - colSums(slope * rec$x_center)
      slope[icpt, ] <- slope[icpt, ] + offset / rec$x_scale[icpt] * 1
    }
    out[, j, ] <- slope
  }
  dimnames(out) <- list(rec$covariates, rec$responses, NULL)
  out
}

# Per cell of all dimensions but the last (the draws): mean, sd and the
# central interval. Cells are taken a block at a time, so that the work
# copies stay near `block` values whatever the size of `a` (apply over the
# whole array copies it once per summary).
draw_summary <- function(a, level, block = 2^20) {
  d <- dim(a); S <- d[length(d)]; cells <- prod(d[-length(d)])
  lo <- (1 - level) / 2
  # The shape apply() gives: a named vector over one dimension, else an array.
  shape <- function(v) {
    if (length(d) == 2) return(stats::setNames(v, dimnames(a)[[1]]))
    array(v, d[-length(d)], dimnames(a)[-length(d)])
  }
  out <- lapply(c(mean = 0, sd = 0, lower = 0, upper = 0), function(.) numeric(cells))
  step <- max(1, floor(block / S))
  for (from in seq(1, cells, by = step)) {
    r <- from:min(cells, from + step - 1)
    x <- matrix(a[rep(r, S) + rep(cells * (seq_len(S) - 1), each = length(r))], length(r))
    out$mean[r] <- apply(x, 1, mean)
    out$sd[r] <- apply(x, 1, stats::sd)
    qs <- apply(x, 1, stats::quantile, c(lo, 1 - lo), names = FALSE)
    out$lower[r] <- qs[1, ]; out$upper[r] <- qs[2, ]
  }
  lapply(out, shape)
}

step_index <- function(fit, time) {
  if (is.null(time)) return(length(fit$record$times))
  t <- match_keys(time, fit$record$times)
  if (length(t) != 1 || is.na(t)) arg_error("time", "must be one of the fitted times")
  t
}

coef.tessera_fit <- function(object, time = NULL, ...) {
  apply(coef_draws(object, step_index(object, time)), 1:2, mean)
}

# Long table over sites, steps and responses: keys in the user's columns.
long_frame <- function(rec, t_idx, values) {
  n <- length(rec$sites); q <- length(rec$responses)
  g <- expand.grid(i = seq_len(n), t = t_idx, j = seq_len(q))
  out <- data.frame(site_key(rec, g$i), time_key(rec, g$t), rec$responses[g$j],
                    stringsAsFactors = FALSE)
  names(out) <- c(rec$site_col, rec$time_col, "response")
  cbind(out, values)
}

# Posterior of the signal at every site and step; at a missing site-step the
# draws carry the observation noise as well, so there they are imputations.
fitted_table <- function(fit, level) {
  rec <- fit$record
  n <- dim(rec$Y)[1]; q <- dim(rec$Y)[2]; TT <- dim(rec$Y)[3]
  miss <- which(!rec$observed)
  cols <- lapply(c("mean", "sd", "lower", "upper"), function(.) array(0, c(n, TT, q)))
  names(cols) <- c("mean", "sd", "lower", "upper")
  for (t in seq_len(TT)) {
    a <- signal_draws(fit, t)
    gap_t <- which(!rec$observed[, t])
    if (length(gap_t)) {
      g <- match((t - 1) * n + gap_t, miss)
      a[gap_t, , ] <- a[gap_t, , , drop = FALSE] + fit$gap_noise[g, , , drop = FALSE]
    }
    a <- restore_site_terms(rec, a, seq_len(n), rep(t, n), matrix(rec$X[, , t], n))
    s <- draw_summary(unscale_response(rec, a), level)
    for (nm in names(cols)) cols[[nm]][, t, ] <- s[[nm]]
  }
  observed <- observed_values(rec)
  y <- aperm(unscale_response(rec, restore_all_steps(rec, observed)), c(1, 3, 2))
  long_frame(rec, seq_len(TT), data.frame(
    observed = as.vector(y), mean = as.vector(cols$mean), sd = as.vector(cols$sd),
    lower = as.vector(cols$lower), upper = as.vector(cols$upper),
    imputed = as.vector(aperm(is.na(observed), c(1, 3, 2)))))
}

fitted.tessera_fit <- function(object, level = object$level, ...) {
  tab <- fitted_table(object, check_level(level))
  tab$observed <- NULL
  tab
}

residuals.tessera_fit <- function(object, ...) {
  tab <- fitted_table(object, object$level)
  tab <- tab[!tab$imputed, ]
  data.frame(tab[, 1:3], observed = tab$observed, fitted = tab$mean,
             residual = tab$observed - tab$mean, row.names = NULL)
}

as.data.frame.tessera_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  tab <- fitted_table(x, x$level)
  names(tab)[names(tab) == "mean"] <- "fitted"
  rownames(tab) <- row.names
  tab
}

weights.tessera_fit <- function(object, type = c("global", "time", "location", "kriging",
                                                 "forecast"), h = NULL, ...) {
  type <- match.arg(type)
  if (!is.null(h) && type != "forecast") arg_error("h", "is for type = \"forecast\" only")
  switch(type,
         forecast = {
           W <- object$weights$horizon
           if (is.null(W)) W <- matrix(object$weights$global, ncol = 1,
                                       dimnames = list(NULL, "h1"))
           if (is.null(h)) return(W)
           h <- check_count_arg(h, "h", 1)
           w <- weights(object, "global")
           w$weight <- forecast_weights(object, h)
           w
         },
         global = {
           w <- model_table(fit_models(object))
           w$weight <- object$weights$global
           w
         },
         time = ,
         kriging = {
           W <- kriging_or_time(object, type)
           colnames(W) <- format(object$record$times)
           W
         },
         location = object$weights$location)
}

# Mean log predictive density per observed site-step, in the user's units
# (the standardisation's Jacobian taken off): stacked and per model.
scores <- function(fit) {
  rec <- fit$record
  dens <- store_densities(fit$store)
  L <- do.call(rbind, dens)
  L <- L[stats::complete.cases(L), , drop = FALSE]
  jac <- sum(log(rec$y_scale)) + site_scale_jacobian(rec)
  per_model <- colMeans(L) - jac
  c(stacked = fit$weights$score[length(fit$weights$score)] - jac,
    best_model = max(per_model))
}

# A fit made before kriging weights existed kriges with the weights over time.
kriging_or_time <- function(fit, type) {
  if (type == "kriging" && !is.null(fit$weights$kriging)) fit$weights$kriging
  else fit$weights$time
}

top_models <- function(fit, top, w = fit$weights$global) {
  o <- order(w, decreasing = TRUE)[seq_len(min(top, length(w)))]
  ms <- fit_models(fit)
  tab <- model_table(ms, o)
  # A decay per distance unit says little; the distance at which the
  # correlation falls to 0.05 reads in the data's own units.
  tab$range <- effective_range(ms$phi[o], ms$nu[o])
  tab$weight <- w[o]
  tab
}

# Total weight of each candidate smoothness; NULL for an exponential grid.
nu_weights <- function(fit) {
  ms <- fit_models(fit)
  if (!several_nu(ms)) return(NULL)
  marginal_weights(ms, "nu", weight = fit$weights$global)
}

# Total weight of each candidate beta (the coefficients' step variance);
# none for a grid without the column.
beta_weights <- function(fit) {
  ms <- fit_models(fit)
  if (!"beta" %in% ms$given) return(data.frame(beta = numeric(0), weight = numeric(0)))
  marginal_weights(ms, "beta", weight = fit$weights$global)
}

last_kriging_weights <- function(fit) {
  W <- kriging_or_time(fit, "kriging")
  W[, ncol(W)]
}

# The forecast weights' mass on each rho, one column per horizon: how the
# models chosen for longer leads fade their spatial effects. NULL without
# horizon weights.
horizon_rho_weights <- function(fit) {
  W <- fit$weights$horizon
  if (is.null(W) || ncol(W) < 2) return(NULL)
  cols <- lapply(seq_len(ncol(W)), function(h) W[, h])
  names(cols) <- paste0("h", seq_len(ncol(W)))
  do.call(marginal_weights, c(list(fit_models(fit), "rho"), cols))
}

# Total weight of each candidate rho: what the data say about the decay,
# for forecasts (global) and for kriging at new sites.
rho_weights <- function(fit) {
  marginal_weights(fit_models(fit), "rho", weight = fit$weights$global,
                   kriging = last_kriging_weights(fit))
}

sigma_table <- function(fit, level) {
  rec <- fit$record
  q <- length(rec$y_scale)
  sc <- outer(rec$y_scale, rec$y_scale)
  dr <- fit$sigma$draws * as.vector(sc)
  s <- draw_summary(dr, level)
  idx <- which(upper.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  data.frame(row = rec$responses[idx[, 1]], col = rec$responses[idx[, 2]],
             mean = (fit$sigma$mean * sc)[idx], lower = s$lower[idx], upper = s$upper[idx])
}

# Upper triangle of q x q summaries as a long table in the user's units.
cov_frame <- function(rec, mean, draws, level) {
  q <- length(rec$y_scale)
  sc <- outer(rec$y_scale, rec$y_scale)
  s <- draw_summary(draws * as.vector(sc), level)
  idx <- which(upper.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  data.frame(row = rec$responses[idx[, 1]], col = rec$responses[idx[, 2]],
             mean = (mean * sc)[idx], lower = s$lower[idx], upper = s$upper[idx])
}

# Sigma alone means a different share of the variance under each alpha: the
# spatial innovation has covariance Sigma and the noise (1 - alpha) / alpha
# Sigma, so their sum Sigma / alpha is what every model estimates alike, and
# the one covariance worth averaging over models.
total_table <- function(fit, level) {
  sig <- fit$sigma
  a <- fit_models(fit)$alpha
  mean <- Reduce(`+`, Map(function(p, wk, ak) wk * sigma_law_mean(p) / ak,
                          sig$par, fit$weights$global, a))
  draws <- sig$draws / rep(a[sig$model], each = dim(sig$draws)[1] * dim(sig$draws)[2])
  cov_frame(fit$record, mean, draws, level)
}

# Mean of one model's Sigma: its inverse Wishart's, or the composed mean of
# a fit whose rows observe nested sets of responses.
sigma_law_mean <- function(p) {
  if (!is.null(p$mean)) p$mean else p$S / (p$df - nrow(p$S) - 1)
}

alpha_weights <- function(fit) {
  marginal_weights(fit_models(fit), "alpha", weight = fit$weights$global)
}

# Sigma under each of the top models alone, from its own conjugate law. The
# draws come from a stream of the fit's own seeds, so a summary is
# reproducible and leaves the session's random stream as it was.
model_sigma_tables <- function(fit, models, level, n_sig = 4000L) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = globalenv())
  on.exit(if (had) assign(".Random.seed", old, envir = globalenv())
          else rm(".Random.seed", envir = globalenv()))
  set.seed(floor(fit$seeds$library[1] * .Machine$integer.max))
  ms <- fit_models(fit)
  do.call(rbind, lapply(models, function(k) {
    p <- fit$sigma$par[[k]]
    draws <- store_sigma_draws(fit$store, fit$sigma, rep(k, n_sig))
    data.frame(model = k, alpha = ms$alpha[k], phi = ms$phi[k], rho = ms$rho[k],
               cov_frame(fit$record, sigma_law_mean(p), draws, level), row.names = NULL)
  }))
}

coef_table <- function(fit, level, t = length(fit$record$times)) {
  s <- draw_summary(coef_draws(fit, t), level)
  rec <- fit$record
  g <- expand.grid(k = seq_along(rec$covariates), j = seq_along(rec$responses))
  data.frame(covariate = rec$covariates[g$k], response = rec$responses[g$j],
             mean = as.vector(s$mean), sd = as.vector(s$sd), lower = as.vector(s$lower),
             upper = as.vector(s$upper))
}

print.tessera_fit <- function(x, ...) {
  rec <- x$record
  cat("tessera fit: ", length(rec$sites), " sites x ", length(rec$times), " steps, ",
      length(rec$responses), " response(s) (", paste(rec$responses, collapse = ", "), "), ",
      length(rec$covariates), " covariate column(s)", "\n", sep = "")
  part <- partly_observed(rec)
  if (any(!rec$observed))
    cat("  ", sum(!rec$observed), " missing site-steps (skipped by the filter)",
        if (part > 0) sprintf("; of them %d partly observed, their observed responses used", part),
        "\n", sep = "")
  gap <- x$weights$gap$time
  cat("  ", nrow(x$grid), " candidate models; stacking weights to optimality gap ",
      format(gap[length(gap)], digits = 2), " (tol ", format(x$weights$tol), ")\n", sep = "")
  ext <- x$extension
  if (length(ext$edges))
    cat("  grid extended past its edges in ", ext$done, " round(s), ", ext$added, " models added: ",
        paste(ext$edges, collapse = ", "), "\n", sep = "")
  if (!is.null(ext$note)) cat("  grid ", ext$note, "\n", sep = "")
  if (!is.null(ext$free) && ext$rounds > 0) {
    kept <- setdiff(c("alpha", "phi", "rho"), ext$free)
    if (length(kept))
      cat("  levels of ", paste(kept, collapse = ", "), " kept as given (only levels left at ",
          "their default are extended)\n", sep = "")
    if (!is.null(ext$capped)) cat("  extension stopped at its cap of ", ext$capped, "\n", sep = "")
  }
  tm <- top_models(x, 3)
  cat("  top models: ", paste(sprintf("alpha = %s, phi = %s (range %s)%s, rho = %s: %.3f",
                                      format(tm$alpha), format(tm$phi),
                                      format(signif(tm$range, 3)),
                                      if (is.null(tm$nu)) "" else sprintf(", nu = %s", format(tm$nu)),
                                      format(tm$rho), tm$weight),
                              collapse = "; "), "\n", sep = "")
  rw <- rho_weights(x)
  if (nrow(rw) > 1)
    cat("  weight by rho: ", paste(sprintf("%s: %.3f", format(rw$rho), rw$weight),
                                   collapse = ", "), "\n", sep = "")
  nw <- nu_weights(x)
  if (!is.null(nw) && nrow(nw) > 1)
    cat("  weight by nu: ", paste(sprintf("%s: %.3f", format(nw$nu), nw$weight),
                                  collapse = ", "), "\n", sep = "")
  bw <- beta_weights(x)
  if (nrow(bw) > 1)
    cat("  weight by beta: ", paste(sprintf("%s: %.3f", format(bw$beta), bw$weight),
                                    collapse = ", "), "\n", sep = "")
  else if (nrow(bw) == 1)
    cat("  coefficients' step variance beta = ", format(bw$beta), "\n", sep = "")
  hw <- horizon_rho_weights(x)
  if (!is.null(hw)) {
    cat("  forecast weights per horizon (", ncol(hw) - 1, " scored), weight by rho: ",
        paste(sprintf("h%d {%s}", seq_len(ncol(hw) - 1), vapply(seq_len(ncol(hw) - 1), function(h)
          paste(sprintf("%s: %.2f", format(hw$rho), hw[[h + 1]]), collapse = ", "), "")),
          collapse = "; "), "\n", sep = "")
  }
  if (!is.null(x$horizons$note)) cat("  forecast weights: ", x$horizons$note, "\n", sep = "")
  st <- site_terms_note(x$record)
  if (!is.null(st)) cat("  per site: ", st, "\n", sep = "")
  if (!is.null(x$knots))
    cat("  spatial effects on ", nrow(x$knots$coords), " knots (the rest of each site's ",
        "spatial variance as white noise)\n", sep = "")
  if (!is.null(x$folds)) {
    km <- top_models(x, 3, last_kriging_weights(x))
    cat("  kriging weights (", max(x$folds), " folds of held-out sites), top models: ",
        paste(sprintf("alpha = %s, phi = %s, rho = %s: %.3f", format(km$alpha), format(km$phi),
                      format(km$rho), km$weight), collapse = "; "), "\n", sep = "")
  }
  cat("  ", x$n_draws, " backward draws; stage times (s): ",
      paste(sprintf("%s %.2f", names(x$timings), x$timings), collapse = ", "), "\n", sep = "")
  invisible(x)
}

summary.tessera_fit <- function(object, level = object$level, top = 5, ...) {
  level <- check_level(level)
  top <- check_count_arg(top, "top", 1)
  res <- residuals(object)
  rmse <- tapply(res$residual, factor(res$response, levels = object$record$responses),
                 function(r) sqrt(mean(r^2)))
  structure(list(call = object$call, level = level, models = top_models(object, top),
                 kriging_models = top_models(object, top, last_kriging_weights(object)),
                 folds = if (is.null(object$folds)) 0L else max(object$folds),
                 rho = rho_weights(object), nu = nu_weights(object),
                 horizon_rho = horizon_rho_weights(object),
                 site_terms = site_terms_note(object$record),
                 n_models = nrow(object$grid), gap = object$weights$gap$time,
                 tol = object$weights$tol, coefficients = coef_table(object, level),
                 sigma = sigma_table(object, level), total = total_table(object, level),
                 alpha = alpha_weights(object),
                 sigma_models = model_sigma_tables(
                   object, order(object$weights$global, decreasing = TRUE)[
                     seq_len(min(3L, top, nrow(object$grid)))], level),
                 scores = scores(object), rmse = rmse,
                 time = object$record$times[length(object$record$times)],
                 knots = if (!is.null(object$knots)) nrow(object$knots$coords),
                 dims = c(sites = length(object$record$sites),
                          steps = length(object$record$times),
                          missing = sum(!object$record$observed))),
            class = "summary.tessera_fit")
}

print.summary.tessera_fit <- function(x, digits = 4, ...) {
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(x$dims[["sites"]], " sites x ", x$dims[["steps"]], " steps (", x$dims[["missing"]],
      " missing site-steps)", if (!is.null(x$knots)) sprintf(", spatial effects on %d knots", x$knots),
      "\n\n", sep = "")
  cat("Stacking weights, top ", nrow(x$models), " of ", x$n_models, " models (optimality gap ",
      format(x$gap[length(x$gap)], digits = 2), ", tol ", format(x$tol), "):\n", sep = "")
  print(x$models, digits = digits, row.names = FALSE)
  if (!is.null(x$kriging_models) && isTRUE(x$folds > 0)) {
    cat("\nKriging weights (new sites; stacked held-out densities, ", x$folds,
        " folds of sites), top ", nrow(x$kriging_models), ":\n", sep = "")
    print(x$kriging_models, digits = digits, row.names = FALSE)
  }
  if (!is.null(x$rho)) {
    cat("\nWeight by rho (the spatial effects' factor per step):\n")
    print(x$rho, digits = digits, row.names = FALSE)
  }
  if (!is.null(x$horizon_rho)) {
    cat("\nForecast weights by horizon h (stacked h-step-ahead scores), weight by rho:\n")
    print(x$horizon_rho, digits = digits, row.names = FALSE)
  }
  if (!is.null(x$site_terms)) cat("\nPer site: ", x$site_terms, "\n", sep = "")
  if (!is.null(x$nu)) {
    cat("\nWeight by nu (the Matern smoothness of the spatial field):\n")
    print(x$nu, digits = digits, row.names = FALSE)
  }
  cat("(range: the distance at which a model's spatial correlation falls to 0.05, ",
      "in the units of the distances)\n", sep = "")
  pct <- paste0(format(100 * x$level), "%")
  cat("\nCoefficients at the last step (", format(x$time), "), posterior mean and ", pct,
      " interval:\n", sep = "")
  print(x$coefficients, digits = digits, row.names = FALSE)
  cat("\nTotal column covariance Sigma / alpha (spatial innovation plus noise), averaged over\n",
      "models; posterior mean and ", pct, " interval:\n", sep = "")
  print(x$total, digits = digits, row.names = FALSE)
  cat("\nWeight by alpha (the spatial share of that covariance):\n")
  print(x$alpha, digits = digits, row.names = FALSE)
  cat("\nSigma (the spatial innovation's column covariance) under each top model alone:\n")
  print(x$sigma_models[, names(x$sigma_models) != "model"], digits = digits, row.names = FALSE)
  cat("\nIn-sample: mean log predictive density per site-step ",
      format(x$scores[["stacked"]], digits = digits), " (stacked), ",
      format(x$scores[["best_model"]], digits = digits), " (best single model)\n", sep = "")
  cat("Residual RMSE of the smoothed signal: ",
      paste(sprintf("%s %s", names(x$rmse), format(x$rmse, digits = digits)), collapse = ", "),
      "\n", sep = "")
  invisible(x)
}

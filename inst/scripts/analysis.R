# End-to-end analysis on the package's built-in simulated data set.
#
#   Rscript analysis.R [OUTPUT_FOLDER]        (tools/main runs it)
#
# Stages: a grid of candidate models, the forward filter, stacking weights
# (global and per location), backward sampling of the states, forecasts of
# the held-out future steps and kriging at the held-out locations; then a
# summary against the truth and pictures in the output folder.
suppressPackageStartupMessages(library(tessera))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[[1]] else "out"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
threads <- as.integer(Sys.getenv("TESSERA_THREADS", "0"))

stage <- local({
  t0 <- NULL
  function(msg) {
    now <- proc.time()[["elapsed"]]
    if (!is.null(t0)) cat(sprintf("   done in %.2f s\n", now - t0))
    t0 <<- now
    if (!is.null(msg)) cat(msg, "\n", sep = "")
  }
})

set.seed(1)
seed_rng_v2(0.25, 0.75)   # the library's own per-thread generators

stage("[1/7] Data: the built-in simulated set (see ?tessera_sim)")
data("tessera_sim", package = "tessera", envir = environment())
dat <- tessera_sim
n <- dim(dat$Y)[1]; q <- dim(dat$Y)[2]; TT <- dim(dat$Y)[3]; p <- dim(dat$X)[2]
n_new <- nrow(dat$new$coords); T_ahead <- dim(dat$future$Y)[3]
cat(sprintf("   n = %d locations, q = %d responses, p = %d covariates, T = %d steps;\n", n, q, p, TT),
    sprintf("  held out: %d locations and %d future steps; truth alpha = %.2f, phi = %.1f\n",
            n_new, T_ahead, dat$truth$alpha, dat$truth$phi), sep = "")

stage("[2/7] Model grid: 5 alphas x 5 phis")
alphas <- c(0.3, 0.5, 0.7, 0.85, 0.95)
phis <- c(1, 2, 4, 8, 16)
grid <- as.matrix(expand.grid(alpha = alphas, phi = phis))
M <- nrow(grid)
G <- diag(p); rho <- 1
nu0 <- q + 4
prior <- list(m = matrix(0, p + n, q), C_bb = 4 * diag(p), C_bw = matrix(0, p, n),
              C_ww = 0.01 * diag(n), Psi = 0.03 * (nu0 - q - 1) * diag(q), nu = nu0)

stage(sprintf("[3/7] Forward filter: %d models x %d steps (spFF3_v2)", M, TT))
ff <- spFF3_v2(dat$Y, dat$X, dat$D, grid, prior, G, rho, threads)
dens <- lapply(ff, `[[`, "density_evaluations")

stage("[4/7] Stacking weights: global (optimize_weights_proj_v2) and per location (compute_Wt_cpp_v2)")
# Rows may be rescaled freely (the gradient P / (P w) does not change), which
# keeps exp() of log densities away from underflow. Rows that were not
# observed (NA in Y) have NA densities and are left out.
stack <- function(ld) {
  ld <- do.call(rbind, ld)
  ld <- ld[stats::complete.cases(ld), , drop = FALSE]
  exp(ld - apply(ld, 1, max))
}
w_global <- optimize_weights_proj_v2(stack(dens), 0.1, 500L)
W_loc <- compute_Wt_cpp_v2(dens, n, TT + 1L, 0.1, 500L, threads)
# Weights over time: column i from the densities of steps 1 .. i + 1.
W_time <- sapply(seq_len(TT - 1), function(i) optimize_weights_proj_v2(stack(dens[1:(i + 1)]), 0.1, 300L))

stage("[5/7] Backward sampling of the states under model averaging (weighted_backward_sample_T_v2)")
S <- 300L
bs <- weighted_backward_sample_T_v2(G, rho, dat$D, ff, S, grid, w_global, threads)
w_last <- bs[[TT]][p + seq_len(n), , , drop = FALSE]
w_smooth <- apply(w_last, c(1, 2), mean)
beta_path <- sapply(bs, function(a) apply(a[seq_len(p), , , drop = FALSE], c(1, 2), mean))

stage(sprintf("[6/7] Forecast of the %d held-out steps (temporal_forecast_v2)", T_ahead))
# Step i predicts step i + 1 from the filtered state of step i, with the
# design of step i + 1; the last T_ahead steps are the held-out future.
X_fc <- array(c(dat$X[, , -1], dat$future$X), c(n, p, TT - 1 + T_ahead))
fc <- temporal_forecast_v2(G, rho, dat$D, grid, ff, X_fc, W_time, T_ahead - 1L, S, threads)
future_draws <- fc[TT - 1 + seq_len(T_ahead)]

stage(sprintf("[7/7] Kriging at the %d held-out locations (spatial_interpolation_v2)", n_new))
krig <- spatial_interpolation_v2(G, rho, dat$new$X[, , TT], dat$D, dat$new$D_new, dat$new$D_cross,
                                 grid, ff, W_time, TT, S, threads)
krig <- simplify2array(krig)          # 2 n_new x q x S
y_new_draws <- krig[seq_len(n_new), , , drop = FALSE]
w_new_draws <- krig[n_new + seq_len(n_new), , , drop = FALSE]
stage(NULL)

# ---- summary ---------------------------------------------------------------
score <- function(draws, truth) {
  mu <- apply(draws, c(1, 2), mean)
  lo <- apply(draws, c(1, 2), quantile, 0.025)
  hi <- apply(draws, c(1, 2), quantile, 0.975)
  c(rmse = sqrt(mean((mu - truth)^2)), coverage = mean(truth >= lo & truth <= hi))
}
cat("\nSummary\n-------\n")
top <- order(w_global, decreasing = TRUE)[1:5]
cat(sprintf("Models with the largest global weight (truth: alpha = %.2f, phi = %.1f):\n",
            dat$truth$alpha, dat$truth$phi))
print(data.frame(alpha = grid[top, 1], phi = grid[top, 2], weight = round(w_global[top], 3)),
      row.names = FALSE)
fs <- t(sapply(seq_len(T_ahead), function(h) score(future_draws[[h]], dat$future$Y[, , h])))
cat("\nForecasts of the held-out steps (posterior predictive mean and 95% intervals):\n")
print(data.frame(step_ahead = seq_len(T_ahead), rmse = round(fs[, 1], 3),
                 coverage_95 = round(fs[, 2], 3)), row.names = FALSE)
ks <- score(y_new_draws, dat$new$Y[, , TT])
kw <- score(w_new_draws, dat$new$w[, , TT])
cat(sprintf("\nKriging at the held-out locations, last step: observations RMSE %.3f, coverage %.3f;\n",
            ks[1], ks[2]),
    sprintf("  spatial effects RMSE %.3f, coverage %.3f\n", kw[1], kw[2]), sep = "")
cat(sprintf("Smoothed spatial effects at the observed locations, last step: RMSE %.3f (sd of truth %.3f)\n",
            sqrt(mean((w_smooth - dat$truth$w[, , TT])^2)), sd(dat$truth$w[, , TT])))
cat(sprintf("Per-location weights: the true model has the largest weight at %d of %d locations\n",
            sum(apply(W_loc, 1, which.max) == which(grid[, 1] == dat$truth$alpha &
                                                     grid[, 2] == dat$truth$phi)), n))

# ---- pictures --------------------------------------------------------------
png(file.path(out, "weights.png"), 700, 600)
image(seq_along(alphas), seq_along(phis), matrix(w_global, length(alphas)), axes = FALSE,
      col = hcl.colors(30, "YlOrRd", rev = TRUE), xlab = "alpha", ylab = "phi",
      main = "Global stacking weights over the model grid (blue frame: truth)")
axis(1, seq_along(alphas), alphas); axis(2, seq_along(phis), phis); box()
text(rep(seq_along(alphas), length(phis)), rep(seq_along(phis), each = length(alphas)),
     sprintf("%.2f", w_global), col = ifelse(w_global > 0.5 * max(w_global), "white", "black"))
ta <- match(dat$truth$alpha, alphas); tp <- match(dat$truth$phi, phis)
rect(ta - 0.5, tp - 0.5, ta + 0.5, tp + 0.5, border = "blue", lwd = 4)
dev.off()

png(file.path(out, "surface.png"), 1100, 550)
par(mfrow = c(1, 2))
truth_all <- c(dat$truth$w[, 1, TT], dat$new$w[, 1, TT])
est_all <- c(w_smooth[, 1], apply(w_new_draws, c(1, 2), mean)[, 1])
xy <- rbind(dat$coords, dat$new$coords)
pal <- hcl.colors(40, "Spectral", rev = TRUE)
col_of <- function(v) pal[cut(v, seq(min(truth_all, est_all), max(truth_all, est_all), length.out = 41),
                             include.lowest = TRUE)]
shape <- c(rep(19, n), rep(17, n_new))
plot(xy, col = col_of(truth_all), pch = shape, cex = 2.2, main = "True spatial effect, last step (response 1)",
     xlab = "x", ylab = "y")
plot(xy, col = col_of(est_all), pch = shape, cex = 2.2,
     main = "Estimated: smoothed (circles) and kriged at held-out sites (triangles)", xlab = "x", ylab = "y")
dev.off()

png(file.path(out, "forecast.png"), 1100, 700)
par(mfrow = c(2, 2))
steps <- length(fc)
for (loc in 1:4) {
  mu <- sapply(fc, function(a) mean(a[loc, 1, ]))
  lo <- sapply(fc, function(a) quantile(a[loc, 1, ], 0.025))
  hi <- sapply(fc, function(a) quantile(a[loc, 1, ], 0.975))
  obs <- c(dat$Y[loc, 1, -1], dat$future$Y[loc, 1, ])
  time <- 1 + seq_len(steps)
  plot(time, obs, type = "n", ylim = range(lo, hi, obs), xlab = "step", ylab = "response 1",
       main = sprintf("Location %d: one-step predictions and forecast", loc))
  polygon(c(time, rev(time)), c(lo, rev(hi)), col = "grey85", border = NA)
  lines(time, mu, lwd = 2)
  held <- time > TT
  points(time[!held], obs[!held], pch = 19, cex = 0.7)
  points(time[held], obs[held], pch = 4, col = "red", cex = 1.6, lwd = 2)
  abline(v = TT + 0.5, lty = 2)
}
dev.off()
cat(sprintf("\nPictures written to %s: weights.png, surface.png, forecast.png\n", normalizePath(out)))

# How often the default grid warns that its weights sit on an edge, with and
# without the extension past the edges, on data simulated inside the default
# grid (alpha 0.7, phi 6 = the middle level's range, rho 0.9); and how the
# summary's Sigma / alpha interval covers its truth, under the default grid
# and under the true model alone (the exact width), for a true alpha on the
# grid (0.7) and off it (0.55).
# Run from the package root against an installed build:
#   Rscript bench/bench_grid_edges.R [library path] [fits, default 30]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
n_fits <- if (length(args) > 1) as.integer(args[2]) else 30L
suppressPackageStartupMessages(library(tessera))

fit_quiet <- function(d, grid, seed) {
  warn <- character(0)
  fit <- withCallingHandlers(
    tessera_fit(Y = d$Y, X = d$X, coords = d$coords, grid = grid, n_draws = 10, n_threads = 1,
                seed = seed, verbose = FALSE),
    warning = function(w) {
      warn <<- c(warn, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(fit = fit, edge = any(grepl("edge of the grid", warn)))
}

cat(sprintf("Edge warnings over %d fits (n = 60 sites, T = 40 steps, q = 2; truth alpha 0.7, phi 6, rho 0.9):\n",
            n_fits))
edge <- matrix(FALSE, n_fits, 2, dimnames = list(NULL, c("default, not extended", "default, extended")))
added <- integer(n_fits)
for (r in seq_len(n_fits)) {
  d <- simulate_tessera_data(n = 60, n_new = 0, T = 40, T_ahead = 0, q = 2, alpha = 0.7, phi = 6,
                             rho = 0.9, seed = 100 + r)
  edge[r, 1] <- fit_quiet(d, tessera_grid(extend = 0), r)$edge
  e <- fit_quiet(d, tessera_grid(), r)
  edge[r, 2] <- e$edge
  added[r] <- e$fit$extension$added
}
print(colMeans(edge))
cat(sprintf("models added by the extension: mean %.1f, max %d (of 27)\n", mean(added), max(added)))

cat(sprintf("\nSigma / alpha, %d fits per truth (n = 40, T = 30, q = 2, rho 0.9, phi 6):\n", n_fits))
for (alpha in c(0.7, 0.55)) {
  out <- NULL
  for (r in seq_len(n_fits)) {
    d <- simulate_tessera_data(n = 40, n_new = 0, T = 30, T_ahead = 0, alpha = alpha, rho = 0.9,
                               phi = 6, seed = 500 + r)
    tot <- (d$truth$Sigma / alpha)[upper.tri(diag(2), diag = TRUE)]
    one <- function(grid) {
      s <- summary(fit_quiet(d, grid, r)$fit)
      c(cover = s$total$lower <= tot & tot <= s$total$upper,
        width = (s$total$upper - s$total$lower) / tot, bias = s$total$mean / tot - 1)
    }
    out <- rbind(out, c(default = one(tessera_grid()),
                        exact = one(cbind(alpha = alpha, phi = 6, rho = 0.9))))
  }
  m <- colMeans(out)
  for (g in c("default", "exact"))
    cat(sprintf("  alpha %.2f %-7s: coverage %s; width / truth %s; mean / truth - 1 %s (entries 11, 12, 22)\n",
                alpha, g, paste(sprintf("%.2f", m[paste0(g, ".cover", 1:3)]), collapse = " "),
                paste(sprintf("%.3f", m[paste0(g, ".width", 1:3)]), collapse = " "),
                paste(sprintf("%+.3f", m[paste0(g, ".bias", 1:3)]), collapse = " ")))
}

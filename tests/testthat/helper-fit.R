# Fixtures of the interface tests: a small simulated data set in long form
# and in arrays, and a quick fit.

fit_data <- function(n = 10, T = 6, q = 2, n_new = 3, T_ahead = 2, seed = 5) {
  Sigma <- if (q == 2) matrix(c(0.04, 0.012, 0.012, 0.02), 2) else diag(0.04, q)
  simulate_tessera_data(n = n, n_new = n_new, T = T, T_ahead = T_ahead, q = q, Sigma = Sigma,
                        beta0 = matrix(rep(c(1, 0.5), q), 2, q), seed = seed)
}

# One row per site and step; sites "s1", ... and steps 1..T.
as_long <- function(d) {
  n <- dim(d$Y)[1]; TT <- dim(d$Y)[3]; q <- dim(d$Y)[2]
  out <- data.frame(site = sprintf("s%02d", rep(seq_len(n), TT)), time = rep(seq_len(TT), each = n),
                    x = as.vector(d$X[, 2, ]), lon = d$coords[, 1], lat = d$coords[, 2])
  for (j in seq_len(q)) out[[paste0("y", j)]] <- as.vector(d$Y[, j, ])
  out
}

# The random-walk grid of 9 models unless `rho` is given.
quick_fit <- function(data, ..., formula = cbind(y1, y2) ~ x) {
  tessera_fit(formula, data, site = "site", time = "time", coords = c("lon", "lat"),
              grid = tessera_grid(alpha = c(0.4, 0.7, 0.95), phi = c(2, 4, 8), rho = 1),
              n_draws = 60, n_threads = 1, seed = 11, verbose = FALSE, ...)
}

# Long data with rows that observe y1 only, and one wholly missing row.
partial_long <- function() {
  long <- as_long(fit_data(n = 10, T = 6))
  set.seed(2)
  long$y2[sample(nrow(long), 8)] <- NA      # rows observing y1 only
  long$y1[3] <- NA; long$y2[3] <- NA        # one wholly missing row
  long
}

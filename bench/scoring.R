# Proper scores shared by the real-data benchmarks (sourced by them).

# CRPS of a sample of draws at the value z: E|X - z| - E|X - X'| / 2, the
# second term by the sorted-sample identity.
crps_draws <- function(z, draws) {
  s <- sort(draws); m <- length(s)
  mean(abs(s - z)) - sum((2 * seq_len(m) - m - 1) * s) / m^2
}

# CRPS of a normal law, in closed form.
crps_norm <- function(z, mu, sd) {
  u <- (z - mu) / sd
  sd * (u * (2 * pnorm(u) - 1) + 2 * dnorm(u) - 1 / sqrt(pi))
}

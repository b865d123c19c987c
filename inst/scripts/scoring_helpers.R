# Scores of predictive laws given by draws, shared by the real-data scripts
# (scores.R, origins.R), which source this file.

# CRPS of a sample of draws at the value z: E|X - z| - E|X - X'| / 2, the
# second term by the sorted-sample identity.
crps_draws <- function(z, draws) {
  s <- sort(draws); m <- length(s)
  mean(abs(s - z)) - sum((2 * seq_len(m) - m - 1) * s) / m^2
}

# A list of value vectors, one per cell, to a cells x draws matrix; shorter
# ensembles are recycled to the longest one's size.
ensemble <- function(rows) {
  S <- max(lengths(rows))
  t(vapply(rows, function(v) { v <- v[!is.na(v)]; v[rep_len(seq_along(v), S)] }, numeric(S)))
}

# Per cell: the CRPS, and whether the central interval at `level` covers the
# observation and its width. `draws` is a cells x draws matrix or a list of
# draw vectors (ensembles of unequal sizes score as they are, unrecycled).
cell_scores <- function(draws, z, level = 0.95) {
  if (is.matrix(draws)) draws <- lapply(seq_len(nrow(draws)), function(r) draws[r, ])
  stopifnot(length(draws) == length(z))
  p <- c((1 - level) / 2, (1 + level) / 2)
  out <- t(vapply(seq_along(z), function(r) {
    x <- draws[[r]][!is.na(draws[[r]])]
    if (is.na(z[r]) || !length(x)) return(c(NA_real_, NA_real_, NA_real_))
    q <- stats::quantile(x, p, names = FALSE)
    c(crps_draws(z[r], x), z[r] >= q[1] && z[r] <= q[2], q[2] - q[1])
  }, numeric(3)))
  data.frame(crps = out[, 1], covered = out[, 2], width = out[, 3])
}

# Index sampling on R's stream and the seeding routine. The per-thread
# generators and the matrix-variate draws are tested in the core program.

# Proportions of 0..n-1 in `draws` within k binomial standard errors of p.
expect_proportions <- function(draws, p, k = 5, info = NULL) {
  p <- p / sum(p)
  N <- length(draws)
  freq <- tabulate(draws + 1, nbins = length(p)) / N
  se <- sqrt(p * (1 - p) / N)
  expect_true(all(abs(freq - p) <= k * pmax(se, 1e-12)), info = info)
}

test_that("weighted draws are R's own sample.int on the same stream", {
  # Distinct positive weights only: both sort the weights before the
  # inversion, and R's sort orders ties differently (same law, other indices).
  cases <- list(c(1, 2, 3, 4, 5), c(0.1, 0.7, 0.2), c(2, 6), c(0, 0, 5), 1,
                c(1e-3, 1, 1e3, 0, 4))
  for (w in cases) {
    set.seed(11)
    got <- sample_index_v2(length(w), 50L, w)
    set.seed(11)
    expected <- sample.int(length(w), 50, replace = TRUE, prob = w) - 1
    expect_true(is.double(got) && identical(dim(got), c(50L, 1L)))
    expect_identical(as.vector(got), as.numeric(expected), info = paste(w, collapse = " "))
  }
})

test_that("equal weights are floor(n * U) on R's stream", {
  # R's default sampler rejects instead of rounding since 3.6; the old
  # rounding kind is the independent reference for this stream.
  old <- RNGkind()
  on.exit(suppressWarnings(RNGkind(old[1], old[2], old[3])))
  suppressWarnings(RNGkind(sample.kind = "Rounding"))
  for (n in c(1L, 4L, 9L)) {
    set.seed(5)
    got <- sample_index_v2(n, 40L, numeric(0))
    set.seed(5)
    expect_identical(as.vector(got), as.numeric(sample.int(n, 40, replace = TRUE) - 1),
                     info = paste("n =", n))
  }
})

test_that("draws follow the weights, also past 200 candidates", {
  set.seed(2)
  N <- 40000L
  cases <- list(two = c(2, 6), uniform = numeric(0), zeros = c(0, 3, 0, 1),
                many = (1:300)^1.5, many_flat = rep(1, 250))
  for (nm in names(cases)) {
    w <- cases[[nm]]
    n <- if (length(w)) length(w) else 4L
    draws <- as.vector(sample_index_v2(n, N, w))
    expect_true(all(draws %in% (seq_len(n) - 1)), info = nm)
    expect_proportions(draws, if (length(w)) w else rep(1, n), info = nm)
  }
  expect_true(all(sample_index_v2(3L, 100L, c(0, 0, 5)) == 2))
  expect_true(all(sample_index_v2(1L, 100L, numeric(0)) == 0))
})

test_that("size 0 draws nothing from R's stream", {
  set.seed(9)
  before <- .Random.seed
  got <- sample_index_v2(3L, 0L, c(1, 2, 3))
  expect_identical(dim(got), c(0L, 1L))
  expect_identical(.Random.seed, before)
})

test_that("the library's own seed does not touch index sampling", {
  set.seed(21); seed_rng_v2(0.1, 0.2)
  a <- sample_index_v2(6L, 30L, c(3, 1, 4, 1, 5, 9))
  set.seed(21); seed_rng_v2(0.9, 0.4)
  b <- sample_index_v2(6L, 30L, c(3, 1, 4, 1, 5, 9))
  expect_identical(a, b)
})

test_that("bad index-sampling input gives an error naming what is wrong", {
  bad <- list(
    list(-1L, 5L, numeric(0), "'n'"),
    list(3L, -2L, numeric(0), "'size'"),
    list(0L, 5L, numeric(0), "'n'"),
    list(3L, 5L, c(1, 2), "Number of probabilities must equal input vector length"),
    list(2L, 5L, c(1, NA), "NAs not allowed in probability"),
    list(2L, 5L, c(1, Inf), "NAs not allowed in probability"),
    list(2L, 5L, c(1, -1), "Negative probabilities not allowed"),
    list(2L, 5L, c(0, 0), "Not enough positive probabilities"))
  for (b in bad)
    expect_error(sample_index_v2(b[[1]], b[[2]], b[[3]]), b[[4]], fixed = TRUE, info = b[[4]])
})

test_that("seed_rng_v2 accepts seeds in [0, 1] and refuses what has no 64-bit word", {
  expect_null(seed_rng_v2(0.5, 0.25))
  expect_null(seed_rng_v2(0, 1))
  bad <- list(a = list(NaN, 0.5), a = list(NA_real_, 0.5), b = list(0.5, Inf),
              a = list(-0.5, 0.5), b = list(0.5, -1e-9), b = list(0.5, 1e20))
  for (k in seq_along(bad))
    expect_error(do.call(seed_rng_v2, bad[[k]]), paste0("'", names(bad)[k], "'"),
                 info = paste(names(bad)[k], bad[[k]]))
})

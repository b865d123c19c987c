# Weights on the simplex: the optimiser against worked examples, a plain R
# version of the same steps and independent optimisers; the weights over time
# against the optimiser run location by location.

# Textbook sort-based projection onto the simplex and the ascent step, in R.
simplex_project <- function(v) {
  u <- sort(v, decreasing = TRUE)
  cs <- cumsum(u)
  rho <- max(which(u > (cs - 1) / seq_along(u)))
  pmax(v - (cs[rho] - 1) / rho, 0)
}
proj_grad_r <- function(P, step, n_iter) {
  w <- rep(1 / ncol(P), ncol(P))
  for (it in seq_len(n_iter)) {
    s <- drop(P %*% w)
    g <- colSums(P[s > 0, , drop = FALSE] / s[s > 0]) / nrow(P)
    w <- simplex_project(w + step * g)
  }
  w
}
avg_log_score <- function(P, w) mean(log(drop(P %*% w)))

# Random log densities of T steps with two extra rows, and after the first
# step (whose columns give K) one extra column: extras must be ignored.
log_dens_fixture <- function(n, K, T, seed) {
  set.seed(seed)
  lapply(seq_len(T), function(s) {
    k <- if (s == 1) K else K + 1
    matrix(rnorm((n + 2) * k, -2, 1.5), n + 2, k)
  })
}
series_of <- function(L, i, t, K) {
  t(vapply(seq_len(t - 1), function(s) exp(L[[s]][i, seq_len(K)]), numeric(K)))
}

test_that("the optimiser gives the worked answers", {
  set.seed(3)
  P3 <- matrix(runif(12), 4, 3)
  cases <- list(
    "no iteration"        = list(P = P3, step = 1, it = 0L, w = rep(1 / 3, 3)),
    "negative n_iter"     = list(P = P3, step = 1, it = -4L, w = rep(1 / 3, 3)),
    "one model"           = list(P = matrix(c(2, 0.3, 5), 3), step = 0.5, it = 1L, w = 1),
    "all-zero densities"  = list(P = matrix(0, 5, 4), step = 1, it = 30L, w = rep(0.25, 4)),
    "two rows (1, 0)"     = list(P = rbind(c(1, 0), c(1, 0)), step = 1, it = 1L, w = c(1, 0)),
    "one row (1, 1)"      = list(P = matrix(1, 1, 2), step = 1, it = 10L, w = c(0.5, 0.5)),
    "no rows: no score"   = list(P = matrix(0, 0, 3), step = 1, it = 1L, w = rep(1 / 3, 3)),
    "no rows, no step"    = list(P = matrix(0, 0, 3), step = 1, it = 0L, w = rep(1 / 3, 3)),
    "no models"           = list(P = matrix(0, 4, 0), step = 1, it = 5L, w = numeric(0))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_identical(optimize_weights_proj_v2(cs$P, cs$step, cs$it), cs$w, info = nm)
  }
})

test_that("each step matches a plain R projected-gradient step", {
  for (cs in list(list(n = 30, K = 4, step = 0.3, it = 7L, seed = 1),
                  list(n = 5, K = 6, step = 2, it = 25L, seed = 2),
                  list(n = 50, K = 2, step = 0.05, it = 1L, seed = 3))) {
    set.seed(cs$seed)
    P <- matrix(rexp(cs$n * cs$K), cs$n, cs$K)
    P[2, ] <- 0                                   # a row that only counts in n
    P[3, 1] <- 0
    w <- optimize_weights_proj_v2(P, cs$step, cs$it)
    info <- paste(names(cs), cs, collapse = " ")
    expect_equal(w, proj_grad_r(P, cs$step, cs$it), tolerance = 1e-12, info = info)
    expect_true(all(w >= 0), info = info)
    expect_equal(sum(w), 1, tolerance = 1e-14, info = info)
  }
})

test_that("with enough iterations the optimiser reaches the optimum", {
  # KKT on the simplex: the gradient of the average log score is 1 on the
  # support and at most 1 off it (sum_k w_k g_k = 1 always).
  kkt_gap <- function(P, w) {
    g <- colMeans(P / drop(P %*% w))
    max(abs(g[w > 0] - 1), pmax(g[w == 0] - 1, 0))
  }
  # K = 2: a dense grid over the segment.
  set.seed(11)
  P <- cbind(rexp(40, 1), rexp(40, 2))
  w <- optimize_weights_proj_v2(P, 0.2, 3000L)
  grid <- seq(0, 1, by = 1e-5)
  best <- max(vapply(grid, function(a) avg_log_score(P, c(a, 1 - a)), 0))
  expect_gte(avg_log_score(P, w), best - 1e-9)
  expect_lt(kkt_gap(P, w), 1e-6)
  # K = 3 and K = 5, one with a model the optimum drops: a softmax
  # parametrisation under BFGS.
  for (cs in list(list(K = 3, seed = 5, drop = FALSE), list(K = 5, seed = 6, drop = TRUE))) {
    set.seed(cs$seed)
    P <- matrix(rexp(60 * cs$K), 60, cs$K)
    if (cs$drop) P[, cs$K] <- P[, cs$K] * 0.05
    w <- optimize_weights_proj_v2(P, 0.2, 5000L)
    fit <- optim(rep(0, cs$K), function(z) -avg_log_score(P, exp(z) / sum(exp(z))),
                 method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))
    info <- paste("K =", cs$K)
    expect_gte(avg_log_score(P, w), -fit$value - 1e-9, label = info)
    expect_lt(kkt_gap(P, w), 1e-6, label = info)
    if (cs$drop) expect_identical(w[cs$K], 0, label = info)
  }
})

test_that("row i of the weights over time is the optimiser on location i's series", {
  n <- 4; K <- 3; t <- 6
  L <- log_dens_fixture(n, K, t + 2, seed = 21)
  L[[2]][1, ] <- -1e15                          # a step with no density at location 1
  L[[3]][2, 1] <- -Inf; L[[4]][3, 2] <- -1e15   # single models with density 0
  W <- compute_Wt_cpp_v2(L, n, t, 0.3, 200L, 1L)
  expect_identical(dim(W), as.integer(c(n, K)))
  for (i in seq_len(n))
    expect_equal(W[i, ], optimize_weights_proj_v2(series_of(L, i, t, K), 0.3, 200L),
                 tolerance = 1e-10, info = paste("location", i))
  expect_equal(rowSums(W), rep(1, n), tolerance = 1e-14)
  # t = 2: a single step per location.
  W2 <- compute_Wt_cpp_v2(L, n, 2L, 0.5, 50L, 1L)
  expect_equal(W2[3, ], optimize_weights_proj_v2(series_of(L, 3, 2, K), 0.5, 50L),
               tolerance = 1e-12)
})

test_that("a step whose log densities are all very low or very high is not lost", {
  # exp() of log densities near -800 underflows to 0 and near +800 overflows;
  # the optimiser does not depend on a row's scale, so shifting a whole step's
  # row must not change the weights.
  n <- 3; K <- 4; t <- 5
  L <- log_dens_fixture(n, K, t, seed = 31)
  W <- compute_Wt_cpp_v2(L, n, t, 0.3, 100L, 1L)
  for (shift in c(-800, 800)) {
    Ls <- L
    Ls[[2]] <- Ls[[2]] + shift
    expect_equal(compute_Wt_cpp_v2(Ls, n, t, 0.3, 100L, 1L), W, tolerance = 1e-10,
                 info = paste("shift", shift))
  }
})

test_that("edge sizes: t = 1, no locations", {
  # At t = 1 no step precedes: the uniform weights, not NaN.
  L <- log_dens_fixture(3, 2, 2, seed = 41)
  expect_identical(compute_Wt_cpp_v2(L, 3L, 1L, 0.1, 0L, 1L), matrix(0.5, 3, 2))
  expect_identical(compute_Wt_cpp_v2(L, 3L, 1L, 0.1, 5L, 1L), matrix(0.5, 3, 2))
  expect_identical(compute_Wt_cpp_v2(L[1], 3L, 1L, 0.1, 5L, 1L), matrix(0.5, 3, 2))
  expect_identical(compute_Wt_cpp_v2(L, 0L, 3L, 0.1, 5L, 1L), matrix(0, 0, 2))
})

test_that("1 and 2 threads give identical weights", {
  L <- log_dens_fixture(37, 5, 12, seed = 51)
  expect_identical(compute_Wt_cpp_v2(L, 37L, 12L, 0.2, 300L, 2L),
                   compute_Wt_cpp_v2(L, 37L, 12L, 0.2, 300L, 1L))
})

test_that("bad input gives an error naming the argument", {
  L <- log_dens_fixture(3, 2, 4, seed = 61)
  good <- list(log_dens = L, n_loc = 3L, t = 4L, step_size = 0.1, n_iter = 10L, n_threads = 1L)
  with_el <- function(s, m) { L[[s]] <- m; L }
  nan_at <- L[[2]]; nan_at[2, 1] <- NaN
  inf_at <- L[[3]]; inf_at[1, 2] <- Inf
  bad <- list(
    list(arg = "t", t = 0L), list(arg = "t", t = -3L),
    list(arg = "n_loc", n_loc = -1L), list(arg = "n_threads", n_threads = -1L),
    list(arg = "step_size", step_size = NaN), list(arg = "step_size", step_size = Inf),
    list(arg = "log_dens", log_dens = L[1:2]), list(arg = "log_dens", log_dens = list()),
    list(arg = "log_dens", log_dens = with_el(2, L[[2]][1:2, ])),
    list(arg = "log_dens", log_dens = with_el(3, L[[3]][, 1, drop = FALSE])),
    list(arg = "log_dens", log_dens = with_el(1, "a")),
    list(arg = "log_dens", log_dens = with_el(2, as.vector(L[[2]]))),
    list(arg = "log_dens", log_dens = with_el(2, nan_at)),
    list(arg = "log_dens", log_dens = with_el(3, inf_at)),
    # NA under one model only: a location is observed under all or none.
    list(arg = "log_dens", log_dens = with_el(2, matrix(c(-1L, NA, -2L, -1L, -1L, -2L), 3, 2))))
  for (b in bad) {
    args <- good
    args[names(b)[-1]] <- b[-1]
    expect_error(do.call(compute_Wt_cpp_v2, args), paste0("'", b$arg, "'"),
                 info = paste(b$arg, deparse(b[-1])[1]))
  }
  P <- matrix(1, 2, 2)
  bad_P <- list(P = replace(P, 3, NaN), P = replace(P, 2, Inf), P = replace(P, 1, -0.5),
                step_size = NA_real_, step_size = -Inf)
  for (k in seq_along(bad_P)) {
    args <- list(P = P, step_size = 1, n_iter = 3L)
    args[names(bad_P)[k]] <- bad_P[k]
    expect_error(do.call(optimize_weights_proj_v2, args), paste0("'", names(bad_P)[k], "'"),
                 info = deparse(bad_P[[k]]))
  }
  expect_error(optimize_weights_proj_v2(1:4, 1, 1L), "'P' must be a numeric matrix")
  # Integer log densities are numbers like any other.
  Li <- lapply(L, function(m) { storage.mode(m) <- "integer"; m })
  expect_identical(compute_Wt_cpp_v2(Li, 3L, 4L, 0.1, 10L, 1L),
                   compute_Wt_cpp_v2(lapply(Li, function(m) m + 0), 3L, 4L, 0.1, 10L, 1L))
})

# Mean log score and its simplex optimality gap, computed plainly in R.
score_and_gap <- function(P, w) {
  s <- drop(P %*% w)
  g <- colMeans(P / s)
  c(score = mean(log(s)), gap = max(g) - sum(w * g))
}

stack_fixture <- function(seed, T = 12, n = 20, K = 6) {
  set.seed(seed)
  mu <- seq(-0.5, 1, length.out = K); sd <- seq(0.6, 2, length.out = K)
  lapply(seq_len(T), function(t) {
    y <- rnorm(n, 0.3, 1.1)
    sapply(seq_len(K), function(k) dnorm(y, mu[k], sd[k], log = TRUE))
  })
}

test_that("stacking weights reach the optimum: gap below tol, reported, and the fixed-step answer's limit", {
  for (seed in 1:3) {
    L <- stack_fixture(seed)
    r <- stack_weights_v2(L, 1e-8, 500L)
    for (t in c(1, 5, 12)) {
      P <- exp(do.call(rbind, L[seq_len(t)]))
      sg <- score_and_gap(P, r$W[, t])
      expect_lte(sg[["gap"]], 1e-8)
      expect_lt(abs(r$gap[t] - sg[["gap"]]), 1e-9)
      expect_equal(r$score[t], sg[["score"]], tolerance = 1e-12)
      expect_equal(sum(r$W[, t]), 1, tolerance = 1e-14)
      expect_true(all(r$W[, t] >= 0))
      # the warm start reaches the same optimum as a cold solve of step t alone
      cold <- stack_weights_v2(list(do.call(rbind, L[seq_len(t)])), 1e-10, 500L)
      expect_equal(r$score[t], cold$score, tolerance = 1e-9)
    }
    # a long fixed-step run gets close to it from below
    P <- exp(do.call(rbind, L))
    w <- optimize_weights_proj_v2(P, 0.05, 20000L)
    expect_lte(score_and_gap(P, w)[["score"]], r$score[12] + 1e-12)
    expect_equal(score_and_gap(P, w)[["score"]], r$score[12], tolerance = 1e-5)
  }
})

test_that("stacking leaves out rows not observed, and per location uses each location's rows", {
  L <- stack_fixture(4, T = 8, n = 5, K = 4)
  La <- L
  La[[3]][2, ] <- NA
  La[[5]][, ] <- NA            # a step with nothing observed repeats the last column
  La[[6]][1, ] <- -Inf         # no model explains it: left out
  r <- stack_weights_v2(La)
  kept <- lapply(seq_along(L), function(t) La[[t]][stats::complete.cases(La[[t]]) &
                                                    apply(La[[t]], 1, max) > -Inf, , drop = FALSE])
  ref <- stack_weights_v2(list(do.call(rbind, kept)), 1e-10)
  expect_equal(r$W[, 8], ref$W[, 1], tolerance = 1e-6)
  expect_equal(r$W[, 5], r$W[, 4])
  expect_equal(r$n_obs, cumsum(sapply(kept, nrow)))

  b <- stack_weights_by_location_v2(La, n_threads = 2L)
  for (i in 1:5) {
    rows <- do.call(rbind, lapply(La, function(m) m[i, , drop = FALSE]))
    rows <- rows[stats::complete.cases(rows) & apply(rows, 1, max) > -Inf, , drop = FALSE]
    ref <- stack_weights_v2(list(rows))
    expect_equal(b$W[i, ], ref$W[, 1], tolerance = 1e-6, info = i)
    expect_equal(b$score[i], ref$score, tolerance = 1e-9, info = i)
  }
  expect_identical(b, stack_weights_by_location_v2(La, n_threads = 1L))
  # a location never observed keeps the uniform start
  Lz <- lapply(L, function(m) { m[3, ] <- NA; m })
  bz <- stack_weights_by_location_v2(Lz)
  expect_equal(bz$W[3, ], rep(0.25, 4))
  expect_true(is.na(bz$score[3]))
})

test_that("stacking routines refuse bad input, naming the argument", {
  L <- stack_fixture(5, T = 3, n = 4, K = 3)
  bad <- list(list(list(log_dens = "x"), "'log_dens'"),
              list(list(log_dens = list()), "'log_dens'"),
              list(list(log_dens = list(L[[1]], L[[2]][, -1])), "'log_dens' element 2"),
              list(list(log_dens = list(L[[1]], replace(L[[2]], 1, Inf))), "'log_dens' element 2"),
              list(list(log_dens = list(replace(L[[1]], 2, NaN))), "'log_dens' element 1"),
              list(list(tol = -1), "'tol'"), list(list(tol = NA_real_), "'tol'"),
              list(list(max_iter = -1L), "'max_iter'"), list(list(tol = c(1, 2)), "'tol'"))
  for (b in bad) {
    expect_error(do.call(stack_weights_v2, replace(list(log_dens = L), names(b[[1]]), b[[1]])), b[[2]],
                 info = b[[2]])
    expect_error(do.call(stack_weights_by_location_v2, replace(list(log_dens = L), names(b[[1]]), b[[1]])),
                 b[[2]], info = b[[2]])
  }
  expect_error(stack_weights_by_location_v2(list(L[[1]], L[[2]][-1, ])), "'log_dens' element 2")
  expect_error(stack_weights_by_location_v2(L, n_threads = -1L), "'n_threads'")
})

test_that("a grid far larger than the observations reaches the optimum per location and globally", {
  # K = 150 models against 12 observations per location: the Newton face
  # is capped by the observations and models join it one by one. The
  # reference is plain EM on the mixture weights (monotone, slow), in R.
  L <- stack_fixture(7, T = 12, n = 4, K = 150)
  em <- function(P, iter = 20000) {
    w <- rep(1 / ncol(P), ncol(P))
    for (i in seq_len(iter)) w <- w * colMeans(P / drop(P %*% w))
    w
  }
  b <- stack_weights_by_location_v2(L, 1e-9, 500L, 2L)
  for (i in 1:4) {
    P <- exp(do.call(rbind, lapply(L, function(m) m[i, , drop = FALSE])))
    sg <- score_and_gap(P, b$W[i, ])
    expect_lte(sg[["gap"]], 1e-9)
    # the gap bounds the distance to the optimum; EM, still short of it
    # after 20000 steps, must not beat the solver
    ref <- score_and_gap(P, em(P))[["score"]]
    expect_gte(sg[["score"]], ref - 1e-12)
    expect_equal(sg[["score"]], ref, tolerance = 1e-4)
    expect_equal(b$score[i], sg[["score"]] + 0, tolerance = 1e-12)
  }
  g <- stack_weights_v2(L, 1e-9, 500L)
  P <- exp(do.call(rbind, L))
  expect_lte(score_and_gap(P, g$W[, 12])[["gap"]], 1e-9)
  expect_gte(g$score[12], score_and_gap(P, em(P, 5000))[["score"]] - 1e-12)
})

# Shared by the test files: the package's routines without the namespace
# prefix, and small dense reference formulas.
ns <- asNamespace("tessera")
for (f in c("seed_rng_v2", "log_matrix_t_density_v2", "unified_parallel_function_v2",
            "spFF3_v2", "sample_index_v2", "weighted_backward_sample_v2",
            "weighted_backward_sample_T_v2", "optimize_weights_proj_v2",
            "compute_Wt_cpp_v2", "predict_ffbs_v2", "temporal_forecast_v2",
            "spatial_interpolation_v2")) {
  if (exists(f, envir = ns, inherits = FALSE)) assign(f, get(f, envir = ns))
}

# log Gamma_q(x)
lmvgamma <- function(q, x) q * (q - 1) / 4 * log(pi) + sum(lgamma(x - (seq_len(q) - 1) / 2))

# Matern correlation of decay phi and half-integer smoothness nu at the
# distances D, from the general form 2^(1 - nu) / Gamma(nu) (sqrt(2 nu) d /
# l)^nu K_nu(sqrt(2 nu) d / l) with l = sqrt(2 nu) / phi, so that the
# package's closed forms are checked against Bessel functions. nu = 0.5 is
# written exp(-phi * D), the expression of the exponential kernel.
matern_ref <- function(D, phi, nu) {
  if (nu == 0.5) return(exp(-phi * D))
  x <- phi * D
  K <- 2^(1 - nu) / gamma(nu) * x^nu * besselK(x, nu)
  K[x == 0] <- 1
  K
}

# Entries of two samples of draws (arrays whose last dimension is the draw)
# agree in mean within `z` standard errors and in sd within a factor.
expect_same_law <- function(a, b, z = 4.5, sd_factor = 1.45, info = NULL) {
  d <- length(dim(a))
  S_a <- dim(a)[d]; S_b <- dim(b)[d]
  keep <- seq_len(d - 1)
  m_a <- apply(a, keep, mean); m_b <- apply(b, keep, mean)
  s_a <- apply(a, keep, stats::sd); s_b <- apply(b, keep, stats::sd)
  se <- sqrt(s_a^2 / S_a + s_b^2 / S_b)
  expect_lt(max(abs(m_a - m_b) / se), z, label = paste("largest mean gap in SE", info))
  r <- s_a / s_b
  expect_true(all(r < sd_factor & r > 1 / sd_factor), info = info)
}

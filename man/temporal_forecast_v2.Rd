\name{temporal_forecast_v2}
\alias{temporal_forecast_v2}
\title{Forecasts with a model drawn per step}
\description{
Predictive draws of the observation matrix over the filtered period and
\code{n_ahead} steps beyond it, averaging over the candidate models by drawing
one model per step from the model weights. Up to the last filtered time a step
starts from the drawn model's filtered state; after it, from the prior
moments of the step before, so the forecast is carried forward through the
state evolution.
}
\usage{
temporal_forecast_v2(G, rho, D, grid, filter_output, X_cube, W, n_ahead,
                     n_draws, n_threads)
}
\arguments{
  \item{G}{numeric \eqn{p \times p}{p x p} evolution matrix of the coefficients.}
  \item{rho}{evolution factor of the spatial effects. With \code{rho == 1} and
    \code{G} within 1e-12 of the identity the evolution is skipped.}
  \item{D}{numeric \eqn{n \times n}{n x n} distances between the locations.}
  \item{grid}{numeric matrix, one row per model (at least one row and 2
    columns): \code{alpha}, \code{phi}.}
  \item{filter_output}{the list returned by \code{\link{spFF3_v2}}, with at
    least \eqn{T + 1} elements.}
  \item{X_cube}{numeric array \eqn{n \times p \times}{n x p x} (at least
    \code{n_ahead} \eqn{+ T + 1}{+ T + 1}): slice \code{i} is the design of step
    \code{i}.}
  \item{W}{numeric \eqn{M \times T}{M x T} matrix of non-negative model weights,
    one column per filtered time; \eqn{T}, its column count, fixes the filtered
    period. It may have no column only when \code{n_ahead} is 0.}
  \item{n_ahead}{number of steps beyond the filtered period, a non-negative integer.}
  \item{n_draws}{draws per step, a non-negative integer.}
  \item{n_threads}{threads for the draws of each step, as in
    \code{\link{predict_ffbs_v2}}.}
}
\value{
An unnamed list of \code{n_ahead} \eqn{+ T + 1}{+ T + 1} numeric arrays
\eqn{n \times q \times}{n x q x} \code{n_draws}. Element \code{i + 1} holds the
draws of step \code{i}:
\itemize{
  \item the model of step 0 is drawn with equal weights, that of step
    \eqn{i \ge 1}{i >= 1} with column \eqn{\min(i, T)}{min(i, T)} of \code{W}
    (every step from \eqn{T} on uses the last column);
  \item steps \eqn{i \le T}{i <= T} predict one step ahead from the drawn
    model's state in \code{filter_output[[i + 1]]};
  \item later steps take the previous step's prior moments as the state, with
    \code{nu} and \code{Psi} of the newly drawn model at
    \code{filter_output[[T + 1]]}.
}
}
\details{
Model draws come from R's stream (\code{set.seed}), the predictive draws from
the library's generators (\code{\link{seed_rng_v2}}). Sizes, counts, weights
and the states met on the way are checked on the calling thread; errors name
the argument, or the element of \code{filter_output} at fault. Kernels are
built once per drawn model. The call can be interrupted between steps.
}
\seealso{\code{\link{predict_ffbs_v2}}, \code{\link{spFF3_v2}},
  \code{\link{compute_Wt_cpp_v2}}.}
\examples{
set.seed(2); seed_rng_v2(0.4, 0.1)
n <- 5; q <- 2; p <- 1; T <- 3
D <- as.matrix(dist(matrix(runif(2 * n), n)))
Y <- array(rnorm(n * q * T), c(n, q, T))
X <- array(1, c(n, p, T + 3))
grid <- cbind(alpha = c(0.5, 0.9), phi = c(1, 3))
prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
              C_ww = diag(n), Psi = diag(q), nu = 3)
fo <- spFF3_v2(Y, X, D, grid, prior, diag(p), 1, 1L)
# W covers T - 1 filtered times: steps 0..T - 1 start from the filtered
# states fo[[1]]..fo[[T]], and the two steps after them forecast beyond.
W <- matrix(0.5, 2, T - 1)
out <- temporal_forecast_v2(diag(p), 1, D, grid, fo, X, W, n_ahead = 2L,
                            n_draws = 100L, n_threads = 1L)
length(out)
apply(out[[length(out)]], 2, mean)
}

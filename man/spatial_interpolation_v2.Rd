\name{spatial_interpolation_v2}
\alias{spatial_interpolation_v2}
\title{Kriging at new locations with a model drawn per draw}
\description{
Draws, for one time, the observations and the spatial effects at new
locations. Each draw picks a candidate model from the weights of that time,
so the draws are a sample of the weighted mixture of the models' predictive
laws of the new sites at time \code{t} given the data up to
\eqn{\min(t, L)}{min(t, L)}. For one model, the new effects are conditioned on
the observed ones under the model's spatial evolution (\code{rho}), combined
with the model's filtered state (carried forward by \code{G} and \code{rho}
past the filter output) and drawn as one matrix-variate sample.
}
\usage{
spatial_interpolation_v2(G, rho, X_new, D_obs, D_new, D_cross, grid,
                         filter_output, W, t, n_draws, n_threads)
}
\arguments{
  \item{G}{numeric \eqn{p \times p}{p x p} evolution matrix of the coefficients.
    For \eqn{t \le L}{t <= L} only its row count \eqn{p} is used (and it may
    have any number of columns); for \eqn{t > L}{t > L} it carries the
    coefficients forward.}
  \item{rho}{evolution factor of the spatial effects,
    \eqn{w_t = \rho w_{t-1} + \eta_t}{w_t = rho w_(t-1) + eta_t}, the same for
    every model; finite.}
  \item{X_new}{numeric \eqn{n_{new} \times p}{n_new x p} design at the new locations.}
  \item{D_obs}{numeric \eqn{n_{obs} \times n_{obs}}{n_obs x n_obs} distances among the
    observed locations.}
  \item{D_new}{numeric \eqn{n_{new} \times n_{new}}{n_new x n_new} distances among the
    new locations.}
  \item{D_cross}{numeric \eqn{n_{new} \times n_{obs}}{n_new x n_obs} distances from
    each new location (row) to each observed one (column).}
  \item{grid}{numeric matrix, one row per model (at least one row and 2
    columns): \code{alpha}, \code{phi}, optionally \code{rho} and the Matern
    smoothness \code{nu} (see \code{\link{spFF3_v2}}; 4 columns must be named).}
  \item{filter_output}{the list returned by \code{\link{spFF3_v2}} (\eqn{L}
    elements, at least one).}
  \item{W}{numeric \eqn{M \times T}{M x T} matrix of non-negative model weights
    (or a \eqn{0 \times 0}{0 x 0} matrix: equal weights).}
  \item{t}{time index, counted from 1.}
  \item{n_draws}{number of draws, a non-negative integer.}
  \item{n_threads}{threads of the parallel region of the draws; 0 leaves the
    choice to OpenMP.}
}
\value{
An unnamed list of \code{n_draws} numeric matrices
\eqn{2 n_{new} \times q}{2 n_new x q}: rows \eqn{1, \dots, n_{new}}{1..n_new}
are the drawn observations at the new locations, the rows below them the
drawn spatial effects.
}
\details{
The weights are equal for \code{t = 1} and column
\eqn{\min(t, T + 1) - 1}{min(t, T + 1) - 1} of \code{W} otherwise. A drawn model
\eqn{k} is read from \code{filter_output[[min(L, t)]]}. With
\eqn{K_{oo}, K_{nn}, K_{no}}{K_oo, K_nn, K_no} its kernels \code{exp(-phi * D)}
on \code{D_obs}, \code{D_new}, \code{D_cross}, the kriging weights are
\eqn{P = K_{no} K_{oo}^{-1}}{P = K_no K_oo^-1}, the new effects' conditional
covariance is
\eqn{C_{new} = s(\rho, t) (K_{nn} - P K_{no}^T)}{Cnew = s(rho, t) (K_nn - P K_no')} with
\eqn{s(\rho, t) = 1 + \rho^2 + \dots + \rho^{2(t-1)}}{s(rho, t) = 1 + rho^2 + ... + rho^(2(t - 1))},
the variance that \eqn{t} steps of the spatial evolution accumulate from the
known start \eqn{w_0 = 0}{w_0 = 0} (\eqn{s = t}{s = t} for \code{rho = 1}, the
random walk): given the path of the observed effects, the new ones at time
\eqn{t} are \eqn{P w_t}{P w_t} plus independent noise of that covariance.
For \eqn{t > L}{t > L} the state is first carried \eqn{h = t - L}{h = t - L} steps
forward by the model's evolution: its mean \eqn{m}{m} becomes
\eqn{\mathrm{blockdiag}(G^h, \rho^h I) m}{blockdiag(G^h, rho^h I) m} and its row
covariance \eqn{C}{C} goes through \eqn{h}{h} steps of
\eqn{C \to E C E^T + \mathrm{blockdiag}(\beta I_p, K_{oo})}{C -> E C E' + blockdiag(beta I_p, K_oo)} (\eqn{\beta}{beta} from column 5 of \code{grid}, 1 without it),
\eqn{E = \mathrm{blockdiag}(G, \rho I)}{E = blockdiag(G, rho I)}.
A draw is matrix normal with mean \eqn{J m}{J m}, where
\eqn{J = [X_{new}, P; 0, P]}{J = [X_new, P; 0, P]}, row covariance
\eqn{J C J^T + [C_{new} + V, C_{new}; C_{new}, C_{new}]}{J C J' + [Cnew + V, Cnew; Cnew, Cnew]}
with \eqn{V}{V} the noise ratio times the identity, and an
inverse-Wishart column covariance with the model's \code{nu} and \code{Psi}.

With \code{G} the identity, \code{rho = 1} and \eqn{t \le L}{t <= L} the
results are those of the earlier versions, which used \eqn{t}{t} in place of
\eqn{s(\rho, t)}{s(rho, t)} whatever \code{rho} was.

Everything that depends on the model is computed once per distinct drawn
model. Model draws come from R's stream (\code{set.seed}), the predictive
draws from the library's generators (\code{\link{seed_rng_v2}}). Sizes,
counts, weights and the states read are checked before the draws; errors
name the argument. Observed locations at one place make \eqn{K_{oo}}{K_oo}
singular: there are no kriging weights and the call fails with the matrix
library's \code{"matrix multiplication"} size error.
}
\seealso{\code{\link{spFF3_v2}}, \code{\link{temporal_forecast_v2}}.}
\examples{
set.seed(3); seed_rng_v2(0.8, 0.3)
n <- 6; n_new <- 2; q <- 2; p <- 1; T <- 3
pts <- matrix(runif(2 * (n + n_new)), ncol = 2)
Dall <- as.matrix(dist(pts)); o <- 1:n; w <- n + 1:n_new
Y <- array(rnorm(n * q * T), c(n, q, T))
grid <- cbind(alpha = c(0.5, 0.9), phi = c(1, 3))
prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
              C_ww = diag(n), Psi = diag(q), nu = 3)
fo <- spFF3_v2(Y, array(1, c(n, p, T)), Dall[o, o], grid, prior, diag(p), 1, 1L)
W <- matrix(0.5, 2, T)
draws <- spatial_interpolation_v2(diag(p), 1, matrix(1, n_new, p), Dall[o, o],
                                  Dall[w, w], Dall[w, o], grid, fo, W, t = T,
                                  n_draws = 200L, n_threads = 1L)
dim(draws[[1]])
Reduce(`+`, draws) / length(draws)  # observations on top, effects below
}

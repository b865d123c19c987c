\name{temporal_forecast_v2}
\alias{temporal_forecast_v2}
\title{Model-averaged forecasts, a model drawn per draw}
\description{
Predictive draws of the observation matrix over the filtered period and
\code{n_ahead} steps beyond it, averaged over the candidate models: every draw
picks its own model from the step's model weights, so the draws of one step
are a sample of the weighted mixture of the models' predictive laws,
\eqn{\sum_k w_k\, p_k(Y_i)}{sum_k w_k p_k(Y_i)}. Up to the last filtered time a
model predicts one step ahead from its filtered state; after it, each model
carries its own state forward through its own evolution.
}
\usage{
temporal_forecast_v2(G, rho, D, grid, filter_output, X_cube, W, n_ahead,
                     n_draws, n_threads)
}
\arguments{
  \item{G}{numeric \eqn{p \times p}{p x p} evolution matrix of the coefficients.}
  \item{rho}{evolution factor of the spatial effects, the same for every model.
    With \code{rho == 1} and \code{G} within 1e-12 of the identity the
    evolution is skipped.}
  \item{D}{numeric \eqn{n \times n}{n x n} distances between the locations.}
  \item{grid}{numeric matrix, one row per model (at least one row and 2
    columns): \code{alpha}, \code{phi}, optionally \code{rho} and the Matern
    smoothness \code{nu} (see \code{\link{spFF3_v2}}; 4 columns must be named).}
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
draws of step \code{i}; slice \code{d} is drawn from the model that draw
\code{d} picked:
\itemize{
  \item the models of step 0 are drawn with equal weights, those of step
    \eqn{i \ge 1}{i >= 1} with column \eqn{\min(i, T)}{min(i, T)} of \code{W}
    (every step from \eqn{T} on uses the last column), one per draw;
  \item at steps \eqn{i < T}{i < T} model \eqn{k} predicts one step ahead from
    its state in \code{filter_output[[i + 1]]};
  \item from step \eqn{T} on model \eqn{k} follows its own chain: its state in
    \code{filter_output[[T + 1]]} carried \eqn{i - T}{i - T} steps forward, so
    step \eqn{T + h}{T + h} draws from its \eqn{(h + 1)}{(h + 1)}-step-ahead
    predictive law, with \code{nu} and \code{Psi} of
    \code{filter_output[[T + 1]]}. The chain of a model runs whether or not
    the model was drawn at the steps in between.
}
With one-hot weight columns every draw of a step takes the same model and
the law of each step is that model's.
}
\details{
How \code{G} and \code{rho} enter: under model \eqn{k} (\code{alpha},
\code{phi}) the state \eqn{\theta = (b, w)} evolves as
\eqn{b_t = G b_{t-1} + \omega_t}{b_t = G b_(t-1) + omega_t},
\eqn{w_t = \rho w_{t-1} + \eta_t}{w_t = rho w_(t-1) + eta_t}, with row
covariances \eqn{I_p}{I_p} for \eqn{\omega}{omega} and
\eqn{K_k = \exp(-\phi D)}{K_k = exp(-phi D)} for \eqn{\eta}{eta}: one step
takes the moments \eqn{(m, C)}{(m, C)} to \eqn{a = E m}{a = E m},
\eqn{R = E C E^T + \mathrm{blockdiag}(\beta_k I_p, K_k)}{R = E C E' + blockdiag(beta_k I_p, K_k)} (\eqn{\beta_k}{beta_k} from column 5 of \code{grid}, 1 without it) with
\eqn{E = \mathrm{blockdiag}(G, \rho I_n)}{E = blockdiag(G, rho I_n)}. A draw of
model \eqn{k} is matrix normal with mean \eqn{X_i a_b + a_w}{X_i a_b + a_w}, row
covariance \eqn{X_i R_{bb} X_i^T + X_i R_{bw} + R_{bw}^T X_i^T + R_{ww} + v_k I}{X_i R_bb X_i' + X_i R_bw + R_bw' X_i' + R_ww + v_k I}
(\eqn{v_k = (1 - \alpha)/\alpha}{v_k = (1 - alpha) / alpha}) and an
inverse-Wishart column covariance with the model's \code{nu} and \code{Psi},
as in \code{\link{predict_ffbs_v2}}.

Model draws come from R's stream (\code{set.seed}), \code{n_draws} indices
per step; the predictive draws from the library's generators
(\code{\link{seed_rng_v2}}). The moments of a step are computed once per
distinct drawn model (in parallel over those models), and the draws share
them. Sizes, counts, weights and the states met on the way are checked on the
calling thread; errors name the argument, or the element of
\code{filter_output} at fault. Kernels are built once per drawn model. The
call can be interrupted between steps.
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

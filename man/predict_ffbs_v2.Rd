\name{predict_ffbs_v2}
\alias{predict_ffbs_v2}
\title{One-step-ahead predictive draws of one model}
\description{
Carries the state of one candidate model one step ahead through the state
evolution and draws observation matrices at the \eqn{n} locations from the
matrix-variate predictive distribution. The one-step prior moments come back
with the draws, so they can serve as the state of the next step.
}
\usage{
predict_ffbs_v2(G, rho, identity_evolution, X, K, noise_ratio, m, C_bb, C_bw,
                C_ww, nu, Psi, n_draws, n_threads)
}
\arguments{
  \item{G}{numeric \eqn{p \times p}{p x p} evolution matrix of the coefficients;
    \eqn{p} is its row count.}
  \item{rho}{evolution factor of the spatial effects.}
  \item{identity_evolution}{logical: \code{TRUE} when \code{G} is the identity and
    \code{rho} is 1; the evolution is then skipped and \code{G} serves only for
    \eqn{p}.}
  \item{X}{numeric \eqn{n \times p}{n x p} design of the predicted time.}
  \item{K}{numeric \eqn{n \times n}{n x n} evolution covariance of the spatial
    effects, normally the model's kernel \code{exp(-phi * D)}.}
  \item{noise_ratio}{observation noise relative to the column scale, normally
    \code{(1 - alpha) / alpha}.}
  \item{m}{numeric \eqn{(p + n) \times q}{(p + n) x q} state mean: coefficients
    on top, one row of spatial effects per location below.}
  \item{C_bb, C_bw, C_ww}{row covariance blocks of the state:
    \eqn{p \times p}{p x p}, \eqn{p \times n}{p x n}, \eqn{n \times n}{n x n}.}
  \item{nu}{degrees of freedom of the column covariance; finite and above
    \eqn{q - 1}{q - 1}.}
  \item{Psi}{numeric \eqn{q \times q}{q x q} scale of the column covariance.}
  \item{n_draws}{number of draws, a non-negative integer.}
  \item{n_threads}{threads for the draws: 0 or 1 draw in order on the calling
    thread; more open one parallel region (and set OpenMP's nesting limit to
    one level, which stays in force).}
}
\value{
A named list:
\describe{
  \item{\code{Y}}{numeric array \eqn{n \times q \times}{n x q x} \code{n_draws};
    slice \code{j} is draw \code{j}.}
  \item{\code{a}}{\eqn{(p + n) \times q}{(p + n) x q} prior state mean
    \eqn{(G m_b, \rho m_w)}{(G m_b, rho m_w)}.}
  \item{\code{R_bb}}{\eqn{G C_{bb} G^T + I_p}{G C_bb G' + I}.}
  \item{\code{R_bw}}{\eqn{\rho G C_{bw}}{rho G C_bw}.}
  \item{\code{R_ww}}{\eqn{\rho^2 C_{ww} + K}{rho^2 C_ww + K}.}
}
Each draw is matrix normal with mean \eqn{f = X a_b + a_w}{f = X a_b + a_w},
row covariance
\eqn{Q = X R_{bb} X^T + X R_{bw} + R_{bw}^T X^T + R_{ww} + }{Q = X R_bb X' + X R_bw + R_bw' X' + R_ww + noise_ratio I}\code{noise_ratio}\eqn{\,I}{}
and its own column covariance \eqn{\Sigma}{Sigma} drawn from the
inverse-Wishart law with \code{nu} degrees of freedom and scale \code{Psi}, so
\eqn{E[\Sigma] = \Psi / (\nu - q - 1)}{E[Sigma] = Psi / (nu - q - 1)}.
}
\details{
The draws use the library's own generators (\code{\link{seed_rng_v2}}); the
same seed and thread count give the same draws. A missing or infinite value,
a negative count, a \code{Psi} that is not \eqn{q \times q}{q x q} or a
\code{nu} not above \eqn{q - 1} is an error naming the argument; other size
mismatches raise the matrix library's size errors. A predictive covariance
that is not positive definite is factored with jitter instead of failing.
}
\seealso{\code{\link{temporal_forecast_v2}}, which chains this step over time.}
\examples{
set.seed(1); seed_rng_v2(0.2, 0.7)
n <- 4; p <- 1; q <- 2
D <- as.matrix(dist(matrix(runif(2 * n), n)))
r <- predict_ffbs_v2(G = diag(p), rho = 1, identity_evolution = TRUE,
                     X = matrix(1, n, p), K = exp(-3 * D), noise_ratio = 0.5,
                     m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
                     C_ww = diag(n), nu = 8, Psi = diag(q), n_draws = 500L, n_threads = 1L)
dim(r$Y)
apply(r$Y, c(1, 2), var)[1, ]  # about Q[1, 1] / (nu - q - 1)
}

\name{log_matrix_t_density_v2}
\alias{log_matrix_t_density_v2}
\title{Log density of a one-row matrix-variate t distribution}
\description{
Evaluates the log density of a \eqn{1 \times q}{1 x q} matrix-variate t
distribution at an observed row. This is the scoring rule by which the forward
filter compares candidate models. The caller supplies the Cholesky factor of
the column scale and the log-gamma terms, so that many rows scored against one
scale pay for them once.
}
\usage{
log_matrix_t_density_v2(Y_row, M_row, row_scale, L_col, log_det,
                        lgamma_num, lgamma_den, df)
}
\arguments{
  \item{Y_row}{numeric matrix, \eqn{1 \times q}{1 x q}: the observed row.}
  \item{M_row}{numeric matrix, \eqn{1 \times q}{1 x q}: the location (predictive mean).}
  \item{row_scale}{positive number \eqn{a}: the scalar row scale.}
  \item{L_col}{numeric \eqn{q \times q}{q x q} lower-triangular matrix: Cholesky
    factor of the column scale \eqn{\Sigma = L L^T}{Sigma = L L'}.}
  \item{log_det}{\eqn{\log|\Sigma|}{log|Sigma|}, normally \code{2 * sum(log(diag(L_col)))}.}
  \item{lgamma_num}{\eqn{\log\Gamma_q((\nu+q)/2)}{log Gamma_q((nu + q)/2)}.}
  \item{lgamma_den}{\eqn{\log\Gamma_q((\nu+q-1)/2)}{log Gamma_q((nu + q - 1)/2)}.}
  \item{df}{degrees of freedom \eqn{\nu}{nu}.}
}
\value{A numeric vector of length 1:
\deqn{\log\Gamma_q(\tfrac{\nu+q}{2}) - \log\Gamma_q(\tfrac{\nu+q-1}{2}) - \tfrac{q}{2}\log\pi
 - \tfrac{q}{2}\log a - \tfrac12\log|\Sigma| - \tfrac{\nu+q}{2}\log(1 + Q/a)}{see Details}
with \eqn{Q = (y - m)\Sigma^{-1}(y - m)^T}{Q = (y - m) Sigma^-1 (y - m)'}.
}
\details{
As the filter scores a row, it is the predictive density of \eqn{y} given
\eqn{y \mid \Sigma \sim N(m, a\Sigma)}{y | Sigma ~ N(m, a Sigma)} and
\eqn{\Sigma \sim IW(\nu + q - 1, \Psi)}{Sigma ~ IW(nu + q - 1, Psi)}: a
multivariate t with \eqn{\nu}{nu} degrees of freedom and scale
\eqn{a\Psi/\nu}{a Psi / nu}. Which (\eqn{\nu}{nu}, \eqn{\Psi}{Psi})
that is decides what the score means: \code{\link{spFF3_v2}} passes the
column law after the step has taken in the scored row (its
\code{density_evaluations}), while the weights of \code{\link{tessera_fit}}
stack the law before the step, the strict one-step predictive (see
\sQuote{Which density is scored} in \code{\link{spFF3_v2}}).

Arguments 5 to 8 are used as given and are not checked against \code{L_col}.
Mismatched row sizes raise the matrix library's \code{"subtraction"} size
error; more than one row raises an \code{as_scalar} error.
}
\examples{
# q = 1: a Student t density with scale sqrt(a * sigma^2 / nu)
a <- 2; sigma <- 1.5; nu <- 5; d <- 0.8
log_matrix_t_density_v2(matrix(d, 1), matrix(0, 1), a, matrix(sigma), 2 * log(sigma),
                        lgamma((nu + 1) / 2), lgamma(nu / 2), nu)
s <- sqrt(a * sigma^2 / nu)
dt(d / s, nu, log = TRUE) - log(s)
}

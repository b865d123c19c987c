\name{optimize_weights_proj_v2}
\alias{optimize_weights_proj_v2}
\title{Stacking weights on the simplex by projected gradient ascent}
\description{
Finds mixture weights \eqn{w} on the probability simplex that raise the
average log score
\deqn{F(w) = \frac{1}{n}\sum_{r=1}^{n} \log \sum_{k=1}^{K} w_k P_{rk}}{F(w) = (1/n) sum_r log(sum_k w_k P[r, k])}
of \eqn{K} candidate models over \eqn{n} observations. Each iteration takes a
fixed gradient step and projects back onto the simplex (Euclidean projection).
}
\usage{
optimize_weights_proj_v2(P, step_size, n_iter)
}
\arguments{
  \item{P}{numeric matrix, \eqn{n \times K}{n x K}: predictive densities (not
    log densities), row \eqn{r} an observation or time step, column \eqn{k} a
    model. Entries must be finite and non-negative: rows of observations that
    were not made (\code{NA} densities of the filter's missing rows) are to be
    dropped first, e.g. \code{P[stats::complete.cases(P), , drop = FALSE]}.}
  \item{step_size}{finite number: the fixed gradient step; there is no line
    search.}
  \item{n_iter}{integer: the exact number of iterations (no convergence test);
    0 or less returns the uniform start.}
}
\value{
A numeric vector of length \eqn{K}: non-negative weights summing to 1, starting
from the uniform point \eqn{1/K}. Rows whose mixture density is 0 add nothing
to the gradient but still count in \eqn{n}. A \code{P} with no rows has no
score to raise: the uniform start is returned.
}
\details{
The gradient is \eqn{g_k = \frac{1}{n}\sum_r P_{rk} / (Pw)_r}{g_k = (1/n) sum_r P[r, k] / (P w)[r]};
at the optimum \eqn{g_k = 1} on the support of \eqn{w} and \eqn{g_k \le 1}
off it. The step must be small enough for the densities' scale: rows of
\code{P} may be rescaled freely (the iteration does not depend on a row's
scale), which is how \code{\link{compute_Wt_cpp_v2}} keeps them near 1.

A \code{P} with \code{NA} (the message says to drop those rows), \code{NaN},
infinite or negative entries, or a non-finite \code{step_size}, is an error
naming the argument; an argument that is not a
matrix fails with \code{"Not a matrix."}.
}
\seealso{\code{\link{compute_Wt_cpp_v2}} for weights per location over time.}
\examples{
# Two observations that only the first model explains: all weight on it.
optimize_weights_proj_v2(rbind(c(1, 0), c(1, 0)), step_size = 1, n_iter = 1)

# Densities of 50 observations under three candidate normal models.
set.seed(1)
y <- rnorm(50, 0.2, 1.2)
P <- cbind(dnorm(y, 0, 1), dnorm(y, 0.5, 1), dnorm(y, 0, 3))
w <- optimize_weights_proj_v2(P, step_size = 0.2, n_iter = 2000)
w
sum(w)
colMeans(P / drop(P \%*\% w))  # about 1 where w > 0
}

\name{stack_weights_v2}
\alias{stack_weights_v2}
\alias{stack_weights_by_location_v2}
\title{Stacking weights solved to an optimality gap, over time and per location}
\description{
Mixture weights on the simplex that maximise the average log score
\eqn{F(w) = \frac{1}{N}\sum_r \log \sum_k w_k p_{rk}}{F(w) = (1/N) sum_r log(sum_k w_k p[r, k])}
of the observed rows, solved until the optimality gap
\eqn{\max_k g_k - w^\top g}{max_k g_k - w'g} (with \eqn{g} the gradient of
\eqn{F}) is at most \code{tol}. The gap bounds how far \eqn{F(w)} is below
the optimum, and is 0 exactly there.
}
\usage{
stack_weights_v2(log_dens, tol = 1e-8, max_iter = 500L)
stack_weights_by_location_v2(log_dens, tol = 1e-8, max_iter = 500L, n_threads = 0L)
}
\arguments{
  \item{log_dens}{a list over steps of log density matrices (rows locations,
    columns models), as the filter's \code{density_evaluations}. A row holding
    \code{NA} was not observed and is left out; so is a row that no model
    explains (every entry \code{-Inf} or at the filter's floor -1e15). For
    \code{stack_weights_by_location_v2} every matrix has the same size.}
  \item{tol}{the optimality gap at which to stop.}
  \item{max_iter}{the largest number of Newton steps per problem.}
  \item{n_threads}{threads over locations; 0 is the package default.}
}
\details{
Each problem is solved by Newton steps on the simplex: the quadratic model
of \eqn{F} is maximised exactly over the simplex by an active-set method
(the grid is small), followed by a backtracking line search. Over time,
column \eqn{t} solves the problem on the rows of steps \eqn{1..t}, started
from column \eqn{t - 1}'s optimum, so that each column takes a step or two.
}
\value{
\code{stack_weights_v2}: a list with \code{W} (models x steps: column
\eqn{t} the weights on steps \eqn{1..t}), \code{gap}, \code{iterations},
\code{score} (the mean log score of the stacked mixture on the rows used, in
log density units) and \code{n_obs} (rows used), each per step.
\code{stack_weights_by_location_v2}: \code{W} (locations x models),
\code{gap}, \code{iterations} and \code{score} per location (uniform weights
and an \code{NA} score where a location has no observed step).
}
\seealso{\code{\link{optimize_weights_proj_v2}} for the fixed-step optimiser.}
\examples{
set.seed(1)
y <- rnorm(200, 0.2, 1.2)
ld <- log(cbind(dnorm(y, 0, 1), dnorm(y, 0.5, 1), dnorm(y, 0, 3)))
steps <- split(as.data.frame(ld), rep(1:4, each = 50))
r <- stack_weights_v2(lapply(steps, as.matrix))
r$W[, 4]
r$gap
}

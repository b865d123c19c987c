\name{tessera_grid}
\alias{tessera_grid}
\alias{print.tessera_grid}
\title{The grid of candidate spatial models}
\description{
Describes the candidate models of \code{\link{tessera_fit}}: every pair of a
spatial share \code{alpha}, a spatial decay \code{phi} and a factor
\code{rho} of the spatial effects per step, and optionally a Matern
smoothness \code{nu} of the spatial field. The default is 3 x 3 x 3 = 27
exponential models.
}
\usage{
tessera_grid(alpha = c(0.4, 0.7, 0.95), phi = NULL,
             range_quantiles = c(0.1, 0.5, 0.9), rho = c(0.7, 0.9, 1), nu = 0.5,
             beta = NULL, extend = 4L)
}
\arguments{
  \item{alpha}{spatial shares in (0, 1]: the noise ratio is
    \code{(1 - alpha) / alpha}.}
  \item{phi}{decays of the spatial kernel (in 1 / the units of the
    distances), or \code{NULL} to set them from the data.}
  \item{range_quantiles}{with \code{phi = NULL}: the \code{phi} values give
    effective ranges (the distance at which the correlation falls to 0.05,
    \code{-log(0.05) / phi} for the exponential) at these quantiles of the
    inter-site distances, for every \code{nu} alike.}
  \item{rho}{factors of the spatial effects per step,
    \eqn{w_t = \rho w_{t-1} + \xi_t}{w_t = rho w_{t-1} + xi_t}: 1 is a random
    walk (effects drift without bound, so kriging intervals widen with
    \eqn{t}); below 1 the effects revert to 0 and their variance settles at
    \eqn{1 / (1 - \rho^2)}{1 / (1 - rho^2)} steps' worth. The fit's own
    \code{rho} or \code{evolution$rho}, when given, replace these.}
  \item{nu}{Matern smoothnesses of the spatial field, among 0.5, 1.5 and
    2.5. With \eqn{x = \phi d}{x = phi d} the correlation at distance
    \eqn{d} is \eqn{e^{-x}}{exp(-x)} (0.5, the exponential kernel: rough
    fields), \eqn{(1 + x) e^{-x}}{(1 + x) exp(-x)} (1.5) and
    \eqn{(1 + x + x^2/3) e^{-x}}{(1 + x + x^2/3) exp(-x)} (2.5, smooth
    fields). Several values make \code{nu} a dimension of the grid, weighed
    like the others. The fit's own \code{nu}, when given, replaces these.}
  \item{beta}{\code{NULL} (the fit's default, see \code{\link{tessera_fit}}),
    or step variances (\eqn{\ge 0}{>= 0}, relative to \eqn{\Sigma}{Sigma})
    of the coefficients' random walk, each crossed with the grid and stacked
    like \code{rho}; 0 keeps the coefficients static.}
  \item{extend}{the most rounds in which the fit extends the grid past an
    edge where the stacking weight piles up (see Details); only the
    dimensions among \code{alpha}, \code{phi} (with \code{range_quantiles})
    and \code{rho} left at their default are extended, since levels the user
    chose are taken as given. \code{extend = 0} turns the extension off.}
}
\details{
The grid records which of \code{alpha}, \code{phi} and \code{rho} were left
at their default; \code{print} names them, and only they are extended (a
fit's own \code{rho} or \code{evolution$rho} keeps \code{rho} as given too).
When the largest marginal weight of such a dimension (with at least three
levels) falls on an end level, the fit adds a level past it by the grid's
own spacing at that edge: \code{alpha} on the logit scale, \code{phi} on the
log scale, \code{rho} as it is (kept in [0, 1]); \code{alpha = 1} and
\code{rho = 1} are bounds, not edges. A later round past the same edge
takes twice the step of the one before, so that a few rounds reach a model
far outside the grid. The new levels are crossed with the other levels of
the rows at that edge that carry weight (corners included); only the new
models are filtered, and the weights are stacked again over all models.

The extension goes on while the weight piles up at an edge and the last
round improved the stacked one-step log score by more than
\eqn{10^{-3}}{1e-3} nats per observation; below that a wider grid would not
change the answer. It stops at \code{extend} rounds and at twice the
grid's models; the edge warning of \code{\link{tessera_fit}} is given only
when one of these caps stops it. \code{print} of the fit lists the levels
added, the levels kept as given, and a cap that stopped it. On a cluster
fit the grid is not extended; \code{print} says so and names the edges.
}
\value{An object of class \code{tessera_grid}; the fit expands it into the
matrix of all (\code{alpha}, \code{phi}, \code{rho}, \code{nu}, \code{beta}) combinations.}
\examples{
tessera_grid()
tessera_grid(alpha = c(0.5, 0.9), phi = c(1, 4, 16))
tessera_grid(rho = c(0.5, 0.8, 0.95, 1))
tessera_grid(nu = c(0.5, 1.5, 2.5))
tessera_grid(beta = c(0, 0.001, 0.01))
tessera_grid(rho = c(0.5, 0.8, 0.95, 1))  # rho kept; alpha and phi may extend
tessera_grid(extend = 0)                  # never extended
}

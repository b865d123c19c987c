\name{predict.tessera_fit}
\alias{predict.tessera_fit}
\title{Forecasts and kriging from a fit}
\description{
Predictive draws of the observations at fitted sites in later steps
(forecasts) and at new sites (kriging), averaged over the candidate models.
}
\usage{
\method{predict}{tessera_fit}(object, newdata = NULL, h = 0, level = object$level,
        n_draws = object$n_draws, draws = FALSE, seed = NULL, ...)
}
\arguments{
  \item{object}{a \code{tessera_fit}.}
  \item{newdata}{a data frame like the fitting data: one row per (site,
    time) to predict, with the site and time columns, the covariates of the
    formula and, for sites not in the fit, their coordinates. A fitted site
    at a later time is a forecast; a new site at a fitted time is kriging; a
    new site at a later time is kriging carried forward by the model's
    evolution; a fitted site at a fitted time gives the posterior of the
    signal there.}
  \item{h}{without \code{newdata}: forecast every fitted site \code{h} steps
    ahead (for models without covariates). With \code{h = 0} and no
    \code{newdata}, the fitted values.}
  \item{level}{level of the intervals.}
  \item{n_draws}{number of predictive draws. A request whose draws would
    not fit in memory (\eqn{8 S q} bytes per row asked for, and
    \eqn{8 n (S q + p)} per forecast step, \eqn{S} the draws) is refused
    before any work, naming \code{h}, \code{newdata} or \code{n_draws}
    (see \sQuote{Memory} in \code{\link{tessera_fit}}).}
  \item{draws}{also return the draws, as the attribute \code{"draws"} (one
    row per row of the result).}
  \item{seed}{as in \code{\link{tessera_fit}}.}
  \item{...}{unused.}
}
\details{
Later times are counted in steps of the fit's regular time step (or, on an
irregular axis, by their rank among the new times). Forecasts start from the
filtered states of the last fitted step with its stacking weights; kriging
at step \eqn{t} uses the kriging weights of step \eqn{t} (\code{weights(fit,
"kriging")}, from sites held out of the fit; uniform at the first step; past
the last step those of the last step).
}
\value{
A data frame of class \code{tessera_prediction}: the site and time keys,
\code{response}, \code{mean}, \code{sd}, \code{lower}, \code{upper} (equal-tail
interval at \code{level}), \code{type} (\code{"forecast"}, \code{"kriging"},
\code{"fitted"}) and \code{h} (steps beyond the fit), in the units of the
data. It has a \code{plot} method.
}
\examples{
d <- simulate_tessera_data(n = 12, n_new = 2, T = 8, T_ahead = 2, q = 1,
                           Sigma = matrix(0.04))
fit <- tessera_fit(Y = d$Y, X = d$X[, 1, , drop = FALSE], coords = d$coords,
                   grid = tessera_grid(alpha = c(0.5, 0.9)), n_draws = 40,
                   seed = 3, verbose = FALSE)
predict(fit, h = 2)[1:4, ]
new <- data.frame(site = c("a", "b"), time = 8, x = d$new$coords[, 1],
                  y = d$new$coords[, 2])
predict(fit, new)
}

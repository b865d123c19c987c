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
    signal there. For a fit from \pkg{sf} or \pkg{spacetime} data,
    \code{newdata} may be of either class too (in another coordinate
    reference it is transformed); without a site column its points are
    matched to the fitted sites, and unmatched points are new sites.}
  \item{h}{without \code{newdata}: forecast every fitted site \code{h} steps
    ahead (for models without covariates, on a regular time axis: an
    irregular axis needs the times in \code{newdata}). With \code{h = 0} and
    no \code{newdata}, the fitted values.}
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
"kriging")}, from sites held out of the fit; at the first step, which has
none of its own, those of the whole record; past the last step those of
the last step).

\strong{Fitted sites in \code{newdata}.} A row whose site key is a fitted
site may give coordinates; they must be the fitted ones to within
\eqn{10^{-6}}{1e-6} of the fitted sites' extent (their largest coordinate
range), else it is an error naming the site: a moved site is not guessed to
be either place (give it a new key to krige there). An \code{sf}
\code{newdata} without a coordinate reference is read in the fit's, with a
message.

\strong{Times of \code{newdata}.} They are read in the class of the fit's
times. ISO dates as text (\code{"2005-01-20"}; date-times as
\code{"2005-01-20 06:00:00"}), and a \code{Date} or \code{POSIXct} naming the
same instants as the fit's class (a \code{POSIXct} midnight for a date, a date
as the midnight of the fit's time zone), are converted; any other mix of
classes, a missing time or site, and an infinite or missing coordinate of a
new site are errors naming \code{newdata}, the column and the row. A
request whose peak would exceed the memory limit (the least of option
\code{tessera.max_memory}, the address space left under the process's limit
and the memory available) is refused before anything is drawn, naming
\code{n_draws}, \code{h} or \code{newdata}, the size and the limit. The
bound counts the draws of the rows asked for (twice, three times with
\code{draws = TRUE}) and the forecast (four times the forecast's draws, with
each draw's state) or kriging draws (about 432 bytes of headers per draw).
}
\value{
A data frame of class \code{tessera_prediction}: the site and time keys,
\code{response}, \code{mean}, \code{sd}, \code{lower}, \code{upper} (equal-tail
interval at \code{level}), \code{type} (\code{"forecast"}, \code{"kriging"},
\code{"fitted"}) and \code{h} (steps beyond the fit), in the units of the
data. It has a \code{plot} method. For a fit from \pkg{sf} or
\pkg{spacetime} data it is also an \pkg{sf} object of points in the data's
coordinate reference.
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

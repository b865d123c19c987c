\name{plot.tessera_fit}
\alias{plot.tessera_fit}
\alias{plot.tessera_prediction}
\title{Pictures of a fit and of predictions}
\description{
The stacking weights over the grid (alpha across, phi up; one panel per
candidate \code{rho}, titled with its total weight; first the stacking
weights of forecasts, then the kriging weights of new sites, then the forecast
weights of each horizon by \code{rho} as stacked bars), a site's series with its one-step
predictive and forecast bands, or a map of the smoothed spatial effects; for
predictions, a map (one time, several sites) or the predictive bands over
time.

Time axes show the fit's times in their own terms (dates as dates, an
irregular axis with its gaps) and are labelled with the time column's name;
maps carry a colour key titled with the response as the formula names it,
and their axes are labelled with the data's coordinate names (\code{lon},
\code{lat} for geographic \pkg{sf} or \pkg{spacetime} data). The weights'
phi axis also gives each decay as an effective range, the distance at which
the spatial correlation has fallen to 0.05 (\eqn{-\log(0.05)/\phi}{-log(0.05)/phi}
for the exponential kernel). A series whose intervals reach below zero while
the response was never observed below zero says so under its title.
}
\usage{
\method{plot}{tessera_fit}(x, type = c("weights", "series", "map"),
     site = x$record$sites[1], response = 1, time = NULL, h = 0,
     newdata = NULL, level = x$level, main = NULL, ...)
\method{plot}{tessera_prediction}(x, response = NULL, main = NULL, ...)
}
\arguments{
  \item{x}{a \code{tessera_fit} or the result of \code{predict}.}
  \item{type}{which picture.}
  \item{site}{the site of the series.}
  \item{response}{the response (name or number).}
  \item{time}{the time of the map; the last step by default.}
  \item{h}{steps of forecast added to the series (models without covariates).}
  \item{newdata}{rows for later steps, as for \code{\link{predict.tessera_fit}}:
    the forecast band of the series (models with covariates).}
  \item{level}{level of the bands.}
  \item{main}{a title.}
  \item{...}{unused.}
}
\value{\code{x}, invisibly.}
\examples{
d <- simulate_tessera_data(n = 12, n_new = 0, T = 8, T_ahead = 0, q = 1,
                           Sigma = matrix(0.04))
fit <- tessera_fit(Y = d$Y, X = d$X[, 1, , drop = FALSE], coords = d$coords,
                   grid = tessera_grid(alpha = c(0.5, 0.9)), n_draws = 40,
                   seed = 4, verbose = FALSE)
plot(fit)
plot(fit, "series", site = 2, h = 2)
plot(fit, "map")
plot(predict(fit, h = 1))
}

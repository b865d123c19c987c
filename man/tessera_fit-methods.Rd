\name{tessera_fit-methods}
\alias{tessera_fit-methods}
\alias{print.tessera_fit}
\alias{summary.tessera_fit}
\alias{print.summary.tessera_fit}
\alias{coef.tessera_fit}
\alias{fitted.tessera_fit}
\alias{residuals.tessera_fit}
\alias{weights.tessera_fit}
\alias{as.data.frame.tessera_fit}
\title{What a fit holds: summaries, coefficients, fitted values, weights}
\description{
Methods for the result of \code{\link{tessera_fit}}. All values are in the
user's units and keys.
}
\usage{
\method{print}{tessera_fit}(x, ...)
\method{summary}{tessera_fit}(object, level = object$level, top = 5, ...)
\method{coef}{tessera_fit}(object, time = NULL, ...)
\method{fitted}{tessera_fit}(object, level = object$level, ...)
\method{residuals}{tessera_fit}(object, ...)
\method{weights}{tessera_fit}(object, type = c("global", "time", "location", "kriging",
        "forecast"), h = NULL, ...)
\method{as.data.frame}{tessera_fit}(x, row.names = NULL, optional = FALSE, ...)
}
\arguments{
  \item{x, object}{a \code{tessera_fit}.}
  \item{level}{level of the posterior intervals (equal tails).}
  \item{top}{number of models listed by \code{summary}.}
  \item{time}{a fitted time key; \code{NULL} for the last step.}
  \item{type}{\code{"global"}: a data frame of \code{alpha}, \code{phi},
    \code{rho} and the weight of every model (used by the backward draws); \code{"time"}: the
    \eqn{M \times T}{M x T} matrix whose column \eqn{t} is stacked on steps
    \eqn{1..t} (used by forecasts); \code{"location"}: the
    \eqn{n \times M}{n x M} matrix of weights per site; \code{"kriging"}: the
    \eqn{M \times T}{M x T} matrix whose column \eqn{t} stacks the held-out
    sites' kriging densities of steps \eqn{1..t} (used for new sites; see
    \code{\link{tessera_fit}}, argument \code{folds}); \code{"forecast"}: the
    \eqn{M \times H}{M x H} matrix whose column \eqn{h} stacks every model's
    \eqn{h}-step-ahead predictive densities over the fitted steps (used by
    forecasts \eqn{h} steps ahead, column \eqn{H} beyond; column 1 is the
    one-step weight of \code{"global"}; see \code{\link{tessera_fit}},
    argument \code{horizons}), or with \code{h} given the table of
    \code{"global"} with the weights of horizon \code{h}.}
  \item{h}{with \code{type = "forecast"}: a horizon (steps ahead), or
    \code{NULL} for the matrix of every horizon.}
  \item{row.names, optional}{as for \code{as.data.frame}; \code{optional} is
    ignored.}
  \item{...}{unused.}
}
\value{
\code{summary}: the top models with their weights and the optimality gap,
and the top models by kriging weight (last step);
the total weight of each candidate \code{rho} (column \code{weight}) and its
kriging weight (column \code{kriging}) (what the data say about how
fast the spatial effects decay; \code{print} of the fit shows it too);
the coefficients at the last step (posterior mean, sd and interval from the
backward draws); the total column covariance \eqn{\Sigma / \alpha}{Sigma / alpha}
(the spatial innovation's \eqn{\Sigma}{Sigma} plus the noise's
\eqn{(1 - \alpha) / \alpha \, \Sigma}{(1 - alpha) / alpha Sigma}: what every model
estimates on the same scale) averaged over the models by weight, with its
posterior mean and interval (element \code{total}); the weight of each
\code{alpha} (\code{alpha}); \eqn{\Sigma}{Sigma} under each of the top three
models alone, from its own conjugate law (\code{sigma_models}; the draws use
a stream of the fit's seeds and leave the session's stream as it was); and
the mixture of \eqn{\Sigma}{Sigma} over models (\code{sigma}, kept for
reference: models of different \code{alpha} give \eqn{\Sigma}{Sigma}
different meanings, so its interval is not a calibrated one); the in-sample mean log predictive
density per site-step of the stacked model and of the best single model; and
the RMSE of the residuals from the smoothed signal.

\code{coef}: the \eqn{p \times q}{p x q} posterior means of the coefficients
at one step.

\code{fitted}: a long data frame (site, time, response, \code{mean},
\code{sd}, \code{lower}, \code{upper}, \code{imputed}): the posterior of the
signal \eqn{X_t \beta_t + w_t} at every site and step; where the observation
is missing (\code{imputed}) the draws include the observation noise, so they
are the imputations of the missing values.

\code{residuals}: a data frame of the observed rows with the observation,
the fitted mean and their difference.

\code{as.data.frame}: the fitted table with the observations beside it.
}
\examples{
d <- simulate_tessera_data(n = 10, n_new = 0, T = 6, T_ahead = 0, q = 1,
                           Sigma = matrix(0.04))
fit <- tessera_fit(Y = d$Y, X = d$X, coords = d$coords,
                   grid = tessera_grid(alpha = c(0.5, 0.9)), n_draws = 40,
                   seed = 2, verbose = FALSE)
coef(fit)
head(fitted(fit))
head(residuals(fit))
weights(fit)
dim(weights(fit, "time"))
weights(fit, "forecast")   # one column per horizon
}

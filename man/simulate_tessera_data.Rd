\name{simulate_tessera_data}
\alias{simulate_tessera_data}
\title{Simulate a spatio-temporal data set from the matrix-variate dynamic model}
\description{
Draws locations in the unit square and a series of \eqn{n \times q}{n x q}
observation matrices from the model that the forward filter assumes, with
random-walk coefficients (\code{G} the identity), spatial effects that
decay by \code{rho} per step (a random walk at \code{rho = 1}), a spatial
kernel \code{exp(-phi * D)} (or a smoother Matern kernel, \code{nu}) and observation noise ratio
\code{(1 - alpha) / alpha}. Some locations and the last steps are held out,
so that kriging and forecasts can be checked against the truth. The
built-in data set \code{\link{tessera_sim}} is \code{simulate_tessera_data()}.
}
\usage{
simulate_tessera_data(n = 60, n_new = 15, T = 30, T_ahead = 3, q = 2,
                      alpha = 0.7, phi = 4,
                      Sigma = matrix(c(0.04, 0.012, 0.012, 0.02), 2),
                      beta0 = NULL, seed = 2026, rho = 1, nu = 0.5)
}
\arguments{
  \item{n}{number of locations used for fitting.}
  \item{n_new}{number of held-out locations (for kriging).}
  \item{T}{number of time steps used for fitting.}
  \item{T_ahead}{number of held-out future steps (for forecasts).}
  \item{q}{number of response variables (the columns of \code{Sigma}).}
  \item{alpha}{true spatial share, in (0, 1].}
  \item{phi}{true spatial decay, \code{>= 0}.}
  \item{Sigma}{true \eqn{q \times q}{q x q} column covariance.}
  \item{beta0}{initial \eqn{2 \times q}{2 x q} coefficients (intercept and
    covariate); default \code{(1, 0.5)} in every column.}
  \item{seed}{seed of R's generator for this draw; the caller's random
    stream is left as it was.}
  \item{rho}{true factor of the spatial effects per step: \eqn{w_t = \rho
    w_{t-1} + E_w}{w_t = rho w_{t-1} + E_w}; 1 (the default) is a random walk,
    below 1 the effects are stationary.}
  \item{nu}{Matern smoothness of the spatial kernel, 0.5 (the exponential),
    1.5 or 2.5 (see \code{\link{tessera_grid}}).}
}
\details{
With \eqn{p = 2} covariates (an intercept and a seasonal covariate that
varies in space), each step draws
\deqn{\beta_t = \beta_{t-1} + E_b,\quad w_t = \rho w_{t-1} + E_w,\quad
Y_t = X_t\beta_t + w_t + E_y,}{beta_t = beta_{t-1} + E_b, w_t = rho w_{t-1} + E_w, Y_t = X_t beta_t + w_t + E_y,}
where \eqn{E_b}, \eqn{E_w} and \eqn{E_y} are matrix-normal with column
covariance \code{Sigma} and row covariances \eqn{I_p}, \code{exp(-phi * D)}
and \code{(1 - alpha) / alpha} \eqn{I_n}; \eqn{w_0 = 0}.
}
\value{
A list:
\item{Y, X}{observation (\eqn{n \times q \times T}{n x q x T}) and design
  (\eqn{n \times 2 \times T}{n x 2 x T}) arrays of the fitting locations.}
\item{coords, D}{coordinates (\eqn{n \times 2}{n x 2}) and distances
  (\eqn{n \times n}{n x n}).}
\item{new}{held-out locations: \code{Y}, \code{X}, \code{coords}, the true
  spatial effects \code{w}, \code{D_new} (\eqn{n_{new} \times n_{new}}{n_new x n_new})
  and \code{D_cross} (\eqn{n_{new} \times n}{n_new x n}).}
\item{future}{the held-out steps at the fitting locations: \code{Y} and \code{X}.}
\item{truth}{\code{alpha}, \code{phi}, \code{Sigma}, \code{G}, \code{rho},
  the coefficient path \code{beta} and the spatial effects \code{w} at the fitting
  locations for all \code{T + T_ahead} steps.}
}
\examples{
d <- simulate_tessera_data(n = 10, n_new = 2, T = 5, T_ahead = 1)
str(d$Y)
}

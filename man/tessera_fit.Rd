\name{tessera_fit}
\alias{tessera_fit}
\title{Fit a grid of spatio-temporal models and average them by stacking}
\description{
Fits the matrix-variate dynamic linear model of \code{\link{tessera}} for every
candidate model of a grid of spatial shares \code{alpha}, decays
\code{phi} and factors \code{rho} of the spatial effects per step, weighs the models by stacking their one-step predictive
densities, and draws the states (coefficients and spatial effects) under the
model average. Takes long data (one row per site and time) with a formula, or
arrays.
}
\usage{
tessera_fit(formula = NULL, data = NULL, site = NULL, time = NULL, coords = NULL,
            Y = NULL, X = NULL, distance = NULL, grid = tessera_grid(), rho = NULL,
            prior = NULL, evolution = list(G = NULL, rho = NULL), n_draws = 500L,
            n_threads = 0L, seed = NULL, tol = 1e-8, level = 0.95, verbose = TRUE,
            cluster = NULL)
}
\arguments{
  \item{formula}{a two-sided formula, \code{y ~ x1 + x2} or
    \code{cbind(y1, y2) ~ x1 + x2} for \eqn{q} responses; an intercept is
    included unless removed with \code{- 1}.}
  \item{data}{a data frame with one row per site and time (an \pkg{sf}
    points data frame is accepted: its geometry gives the coordinates).}
  \item{site, time}{names of the columns of \code{data} holding the site and
    time keys. Times are ordered; on a regular numeric or date axis, times
    that no row mentions become fully missing steps.}
  \item{coords}{the two coordinate columns of \code{data} (names), or a data
    frame with one row per site (the \code{site} column and two numeric
    coordinate columns); in the array form an \eqn{n \times 2}{n x 2} matrix.
    Not needed with an \pkg{sf} \code{data}.}
  \item{Y, X}{the array form: \code{Y} an \eqn{n \times q \times T}{n x q x T}
    array of responses (sites x responses x steps), \code{X} an optional
    \eqn{n \times p \times T}{n x p x T} design (an intercept when
    \code{NULL}). Dimnames, when present, give the keys.}
  \item{distance}{\code{"euclidean"} (in the units of the coordinates) or
    \code{"great_circle"} (km, for longitude and latitude in degrees); the
    default is euclidean, or great circle for an \pkg{sf} object in
    geographic coordinates.}
  \item{grid}{\code{\link{tessera_grid}()} or a matrix with columns
    \code{alpha} and \code{phi}, and optionally \code{rho} (each row one
    model).}
  \item{rho}{\code{NULL}, or the candidate factors of the spatial effects
    per step: every (\code{alpha}, \code{phi}) of the grid is crossed with
    every \code{rho} (see Details).}
  \item{prior}{\code{NULL} for the default, or a named list replacing some of
    \code{m}, \code{C_bb}, \code{C_bw}, \code{C_ww}, \code{Psi}, \code{nu}
    (standardised units, see Details).}
  \item{evolution}{\code{list(G, rho)}: the evolution matrix of the
    (standardised) coefficients, the identity by default, one matrix for all
    models; and optionally one factor \code{rho} of the spatial effects for
    every model, in place of the grid's set (see Details).}
  \item{n_draws}{number of backward draws of the state path.}
  \item{n_threads}{the threads of the whole call; 0 is the package default.
    With a \code{cluster}, the threads of each worker (1 when not given).}
  \item{seed}{\code{NULL}, or a number that sets both R's stream
    (\code{set.seed}) and the library's generators, so that the fit is
    reproducible. Without it the library's generators are seeded from R's
    current stream, so \code{set.seed} before the call does the same.}
  \item{tol}{the optimality gap at which the stacking weights stop.}
  \item{level}{the default level of the intervals of the methods.}
  \item{verbose}{report the stages as they run (messages).}
  \item{cluster}{\code{NULL} (the fit in this process), or a cluster from
    \code{\link[parallel]{makeCluster}} that holds the models' outputs; see
    \sQuote{On a cluster}.}
}
\details{
\strong{The stages.} (1) The data become one canonical record: the response
cube with \code{NA} at missing site-steps (a missing site-time row, or a row
with any response missing, is a missing observation), the design, the
distances. (2) The filter (\code{\link{spFF3_v2}}) runs every model through
all steps. (3) Stacking weights are computed from the one-step predictive
densities by \code{\link{stack_weights_v2}}: over time (column \eqn{t} uses the
observations of steps \eqn{1..t}, each column warm-started from the one
before), the global weights (the last of those columns) and per site
(\code{\link{stack_weights_by_location_v2}}); every one is solved to the
optimality gap \code{tol}, and a warning says when the gap was not reached or
when the largest weights sit on an edge of the grid. (4) The backward pass
(\code{\link{weighted_backward_sample_T_v2}}) draws \code{n_draws} state
paths under the \strong{global} weights. Forecasts and kriging
(\code{\link{predict.tessera_fit}}) use the \strong{weights over time}: the
column of the last fitted step for forecasts, the column of the kriged step
for kriging (uniform at the first step).

\strong{rho.} The spatial effects evolve as \eqn{w_t = \rho w_{t-1} +
\xi_t}{w_t = rho w_{t-1} + xi_t}. With \eqn{\rho = 1} they are a random walk
and the kriging variance at a new site grows with the number of steps; with
\eqn{\rho < 1} it settles. Rather than a guess, \code{rho} is a dimension of
the candidate models: by default the grid crosses 3 \code{alpha} x 3
\code{phi} with \code{rho} in \{0.7, 0.9, 1\} (27 models), all filtered in one
call and stacked together, so the weights, the backward draws, forecasts and
kriging average over \code{rho} too, and \code{summary} reports the weight of
each \code{rho}. The set comes from the first of: the \code{rho} argument, a
single \code{evolution$rho} (the two-dimensional grid of earlier versions,
every model with that \code{rho}), a \code{rho} column of a matrix
\code{grid}, the \code{rho} of \code{\link{tessera_grid}} (1 for a matrix
grid without one). Giving \code{rho} in two of these places is an error.
\code{evolution$G} is one matrix for every model: it drives the coefficients,
not the spatial effects.

\strong{Units.} Responses are centred and scaled by their mean and sd
(scaled only, without an intercept); covariates are centred and scaled to
unit sd, and a constant column becomes 1. The priors, \code{G} and the
grid's noise ratios act in these standardised units, so the results do not
depend on the units of the data: a response in mg instead of g gives the
same weights and predictions in mg, and rescaling a covariate changes no
prediction. Every method reports in the user's units. The default prior has
coefficients around 0 with unit variance relative to \eqn{\Sigma}, spatial
effects starting at 0, and \eqn{\Sigma \sim IW(q + 3, 0.2 I)}{Sigma ~ IW(q + 3, 0.2 I)}.
The default \code{phi} values give effective ranges (correlation 0.05) at
quantiles of the inter-site distances (see \code{\link{tessera_grid}}).

\strong{Sigma.} The filter counts each observed row as half a degree of
freedom in its (\eqn{\nu}, \eqn{\Psi}); the posterior summaries of
\eqn{\Sigma} use the conjugate law \eqn{IW(2\nu - \nu_0, 2\Psi - \Psi_0)}{IW(2 nu - nu0, 2 Psi - Psi0)}
of each model, mixed by the global weights.

\strong{Missing observations} are modelled by the filter when it supports
them; their fitted values are draws of the missing values (signal plus
observation noise, with the noise of a model and \eqn{\Sigma} drawn by the
global weights).

\strong{On a cluster.} The filter output takes memory of order
\eqn{M T n^2}{M T n^2} (every model and step keeps an \eqn{n \times n}{n x n}
covariance). With \code{cluster}, the grid is dealt round the workers
(equal counts); each worker loads \pkg{tessera} (from the
coordinator's \code{.libPaths()} first), runs the filter on its models and
keeps their outputs in its own memory. The coordinator gathers only the
density matrices and each model's \eqn{(\nu, \Psi)}, and computes the
weights exactly as in one process: filter outputs, densities and weights
equal the single-process fit's. For the backward draws, forecasts and
kriging the coordinator draws the model of every draw from R's stream, and
each worker draws, for the draws that picked its models, the new states or
predictions from those models alone; only state draws and predictive draws
travel, and the draws follow the single-process law. For each request the
workers on one host share its threads (\code{n_threads} times its workers) in
proportion to their draws. Each request seeds the
workers' generators from R's stream and the worker's index, so \code{seed}
fixes the results for a given cluster size. A worker that fails or dies ends
the call with an error naming it and its models; a fit whose cluster was
stopped answers methods with an error saying so. A call on the cluster that is
interrupted or fails leaves the workers to finish what they were sent; every
later use of the cluster first waits for them (up to
\code{getOption("tessera.cluster_wait", 10)} seconds) and drops their late
answers, and a cluster with a worker that died, or is still busy after that
wait, is refused with one error saying to start a new cluster.
\code{\link{collect}} brings
the outputs into this process (for \code{saveRDS}, or before stopping the
cluster). The workers drop a fit's outputs when the cluster stops, or at the
next request to a cluster once every copy of the fit object is gone.

Errors name the argument at fault: unknown columns, duplicated site-time
rows, sites without coordinates, a non-numeric response, fewer than 2 sites
or steps.
}
\value{
An object of class \code{tessera_fit}; see \code{\link{tessera_fit-methods}},
\code{\link{predict.tessera_fit}} and \code{\link{plot.tessera_fit}}.
}
\seealso{\code{\link{tessera}} for the model.}
\examples{
d <- simulate_tessera_data(n = 12, n_new = 0, T = 8, T_ahead = 0)
long <- data.frame(site = rep(1:12, 8), time = rep(1:8, each = 12),
                   y1 = as.vector(d$Y[, 1, ]), y2 = as.vector(d$Y[, 2, ]),
                   x = as.vector(d$X[, 2, ]),
                   lon = d$coords[, 1], lat = d$coords[, 2])
fit <- tessera_fit(cbind(y1, y2) ~ x, long, site = "site", time = "time",
                   coords = c("lon", "lat"), grid = tessera_grid(alpha = c(0.5, 0.9)),
                   n_draws = 50, seed = 1, verbose = FALSE)
fit
summary(fit)
# only two candidate decays of the spatial effects, 12 models
fit2 <- tessera_fit(cbind(y1, y2) ~ x, long, site = "site", time = "time",
                    coords = c("lon", "lat"), grid = tessera_grid(alpha = c(0.5, 0.9)),
                    rho = c(0.8, 1), n_draws = 50, seed = 1, verbose = FALSE)
summary(fit2)$rho
\donttest{
# The same fit with the models' outputs held by a one-worker cluster.
cl <- parallel::makeCluster(1)
fit_cl <- tessera_fit(cbind(y1, y2) ~ x, long, site = "site", time = "time",
                      coords = c("lon", "lat"), grid = tessera_grid(alpha = c(0.5, 0.9)),
                      n_draws = 50, seed = 1, verbose = FALSE, cluster = cl)
all.equal(weights(fit_cl), weights(fit))
local_fit <- collect(fit_cl)   # now independent of the cluster
parallel::stopCluster(cl)
}
}

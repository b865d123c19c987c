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
            cluster = NULL, folds = 5L, nu = NULL, beta = NULL,
            site_level = "static", site_scale = TRUE, season = NULL, horizons = 7L,
            knots = NULL)
}
\arguments{
  \item{formula}{a two-sided formula, \code{y ~ x1 + x2} or
    \code{cbind(y1, y2) ~ x1 + x2} for \eqn{q} responses; an intercept is
    included unless removed with \code{- 1}.}
  \item{data}{a data frame with one row per site and time; or \pkg{sf}
    points with a time column (the geometry gives the coordinates); or a
    \pkg{spacetime} \code{STFDF}, \code{STSDF} or \code{STIDF} object (sites,
    times and coordinates from the object; the attributes of its spatial part,
    a station's altitude say, are covariates like the time-varying columns).
    A fit from \pkg{sf} or \pkg{spacetime} data predicts \pkg{sf} points in the
    data's coordinate reference. A daily \pkg{spacetime} series held as
    \code{POSIXct} midnights is read as \code{Date}s.}
  \item{site, time}{names of the columns of \code{data} holding the site and
    time keys. Times are ordered; on a regular numeric or date axis, times
    that no row mentions become fully missing steps. With \pkg{spacetime}
    data both are optional (the sites are the spatial part's row names, the
    columns are called \code{site} and \code{time}); with \pkg{sf} points the
    site is optional (one site per distinct point) and the time is the only
    date-time column unless named.}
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
  \item{grid}{\code{\link{tessera_grid}()} or a matrix (or data frame) with
    one row per model and columns, by position, \code{alpha}, \code{phi}
    and optionally \code{rho}, \code{nu} (the Matern smoothness, 0.5, 1.5
    or 2.5; 0.5 is the exponential kernel) and \code{beta} (the
    coefficients' step variance; the fit's default when absent). When every column is named
    they are read by name, in any order; a column no model would read (an
    unknown name, a sixth column, names on some columns only) is an error,
    and so are 4 unnamed columns (the fourth could be \code{nu} or
    \code{beta}): 2, 3 or 5 unnamed columns are read by position.}
  \item{rho}{\code{NULL}, or the candidate factors of the spatial effects
    per step: every (\code{alpha}, \code{phi}) of the grid is crossed with
    every \code{rho} (see Details). Levels given here are kept as they are:
    the grid extension never adds a \code{rho}.}
  \item{prior}{\code{NULL} for the default, or a named list replacing some of
    \code{m}, \code{C_bb}, \code{C_bw}, \code{C_ww}, \code{Psi}, \code{nu}
    (standardised units, see Details). \code{Psi} must be symmetric and
    positive definite; \code{C_bb}, \code{C_ww} and the joint covariance
    \code{[C_bb C_bw; t(C_bw) C_ww]} symmetric and positive semi-definite
    (a zero block is allowed: the first evolution step adds a positive
    definite variance), both to a relative tolerance of
    \eqn{\sqrt{\epsilon}}{sqrt(eps)}.}
  \item{evolution}{\code{list(G, rho, beta)}: the evolution matrix of the
    (standardised) coefficients, the identity by default, one matrix for all
    models; optionally one factor \code{rho} of the spatial effects for
    every model, in place of the grid's set; and optionally the coefficients'
    step variance \code{beta} (see Details).}
  \item{n_draws}{number of backward draws of the state path. A request
    whose results cannot fit in memory (see \sQuote{Memory}) is refused
    before any work.}
  \item{n_threads}{the threads of the whole call; 0 is the package default.
    With a \code{cluster}, the threads of each worker (1 when not given).}
  \item{seed}{\code{NULL}, or a number that sets both R's stream
    (\code{set.seed}) and the library's generators, so that the fit is
    reproducible. Without it the library's generators are seeded from R's
    current stream, so \code{set.seed} before the call does the same.}
  \item{tol}{the optimality gap at which the stacking weights stop.}
  \item{level}{the default level of the intervals of the methods.}
  \item{verbose}{report the stages as they run (messages). A filter that runs
    longer than a few seconds (option \code{tessera.progress_after}, default
    3) also reports its progress per step: a progress bar in an interactive
    session, a message at every tenth of the steps otherwise. \code{FALSE}
    is quiet. (A fit on a \code{cluster} reports its stages only.)}
  \item{cluster}{\code{NULL} (the fit in this process), or a cluster from
    \code{\link[parallel]{makeCluster}} that holds the models' outputs; see
    \sQuote{On a cluster}.}
  \item{folds}{the number of folds of sites held out to weigh the models for
    kriging at new sites; 0 or 1 krige with the weights over time instead.
    A \code{folds} given above the number of sites is an error (a fold
    holds out at least one site); the default asks for at most 5, fewer
    with fewer sites.}
  \item{nu}{\code{NULL}, or the candidate Matern smoothnesses of the spatial
    field, among 0.5 (the exponential kernel), 1.5 and 2.5: every model of
    the grid is crossed with every \code{nu} (see Details).}
  \item{beta}{\code{NULL} for the default, or the candidate step variances
    (\eqn{\ge 0}{>= 0}) of the coefficients' random walk: every model of the
    grid is crossed with every \code{beta} (see Details).}
  \item{site_level}{\code{"static"} (the default), \code{"seasonal"} or
    \code{"none"} (\code{TRUE}/\code{FALSE} for \code{"static"}/\code{"none"}):
    a level per site that forecasts revert to; see Site level and scale.}
  \item{site_scale}{\code{TRUE} (the default) for a scale per site of its
    deviations; see Site level and scale.}
  \item{season}{with \code{site_level = "seasonal"} and numeric times, the
    length of a season in the units of the times (12 for monthly steps
    numbered 1, 2, ...); \code{NULL} for date times, whose season is the year.}
  \item{horizons}{the number \eqn{H \ge 1}{H >= 1} of forecast horizons with
    weights of their own (default 7); see Forecast weights per horizon.}
  \item{knots}{\code{NULL} (the default: one spatial effect per site), a
    number \eqn{r} of knots placed by the fit, or an \eqn{r \times 2}{r x 2}
    matrix of knot coordinates in the sites' units; see Spatial effects on
    knots.}
}
\details{
\strong{The stages.} (1) The data become one canonical record: the response
cube with \code{NA} at missing site-steps (a missing site-time row, or a row
with any response missing, is a missing observation; see Partly observed
rows), the design, the
distances. (2) The filter (\code{\link{spFF3_v2}}) runs every model through
all steps. (3) Stacking weights are computed from the one-step predictive
densities by \code{\link{stack_weights_v2}}. The densities stacked are
the strict one-step scores: the density of \eqn{y_t} under each model's
law given the steps before \eqn{t} alone (forecast mean and variance and the
column law \eqn{(\nu, \Psi)} before step \eqn{t}), not the
\code{density_evaluations} of \code{\link{spFF3_v2}}, which score
\eqn{y_t} with the column law that has already taken \eqn{y_t} in. The
weights are computed over time (column \eqn{t} uses the
observations of steps \eqn{1..t}, each column warm-started from the one
before), the global weights (the last of those columns) and per site
(\code{\link{stack_weights_by_location_v2}}); every one is solved to the
optimality gap \code{tol}, and a warning says when the gap was not reached.
Levels of the grid left at their default follow the data past an edge
where the weights pile up (new levels, only their models filtered, all
models stacked again; see \code{\link{tessera_grid}}) for as long as that
improves the stacked one-step log score, and an edge warning is given only
when a cap stops it; levels the user gave (in the grid, or as \code{rho}
or \code{evolution$rho}) are kept, and for them the warning says when the
largest weights sit on their edge. (4) The backward pass
(\code{\link{weighted_backward_sample_T_v2}}) draws \code{n_draws} state
paths under the \strong{global} weights. Forecasts and kriging
(\code{\link{predict.tessera_fit}}) use the \strong{weights over time}: the
column of the last fitted step for forecasts. (5) Kriging at new sites
uses its own weights: the sites are dealt at random (from \code{seed}) into
\code{folds} folds; for each fold every model is filtered on the other
sites, and at every step the held-out sites' observations are scored by
their exact predictive density under the kriging law of
\code{\link{spatial_interpolation_v2}} from that fit (the state filtered at
the step, the cross-kernel, the spatial variance factor of \code{rho}, and
\eqn{\Sigma \sim IW(\nu_t, \Psi_t)}{Sigma ~ IW(nu_t, Psi_t)} as the draws
take it). These held-out densities, missing site-steps left out, are stacked
over time like the one-step densities (\code{weights(fit, "kriging")});
kriging at step \eqn{t} uses column \eqn{t}. One-step densities at the fitted
sites cannot tell how a model interpolates: a random walk of the spatial
effects (\eqn{\rho = 1}{rho = 1}) keeps a fitted site pinned by its own past
while its kriging variance at a new site grows with every step. The folds
cost about \code{folds} times 0.5 filters of the full fit; on a cluster they
are shared among the workers.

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

\strong{nu.} The spatial kernel is a Matern correlation of decay \code{phi}
and smoothness \code{nu} (see \code{\link{tessera_grid}}); 0.5, the
exponential, suits rough fields and is the default, 1.5 and 2.5 smoother
ones (monthly temperatures, say). Like \code{rho}, several values make
\code{nu} a dimension of the grid, weighed by stacking; \code{summary} and
\code{plot(fit, "weights")} then report the weight of each \code{nu}. The
set comes from the \code{nu} argument, a \code{nu} column of a matrix
\code{grid}, or the \code{nu} of \code{\link{tessera_grid}}. With decays set
from the data, each \code{nu} gets the decays of the same effective ranges.
\code{summary} gives every top model's effective range, the distance (in
the units of the distances) at which its correlation falls to 0.05.
\code{evolution$G} is one matrix for every model: it drives the coefficients,
not the spatial effects.

\strong{beta.} The coefficients evolve as a random walk
\eqn{\beta_t = G\beta_{t-1} + \omega_t}{b_t = G b_{t-1} + omega_t} whose
step has row covariance \code{beta} \eqn{I_p}{I_p} relative to
\eqn{\Sigma}{Sigma}, in the standardised units: \code{beta = 0} keeps the
coefficients static (the regression is learned once from the whole record),
\code{beta = 1} lets them drift by as much as the noise in one step (the
behaviour of earlier versions). The default, \code{1e-4}, suits data whose
relationships change slowly: on monthly temperatures with seasonal harmonics
as covariates, \code{beta = 1} lets the seasonal cycle drift and makes the
forecast intervals three times as wide as a station-by-month climatology's
(coverage 1.00), while a small \code{beta} keeps their coverage near 0.95
and their width near the climatology's (the benchmark
\file{bench/bench_seasonal.R} of the package's sources gives the figures). The set comes from the first of: the
\code{beta} argument, \code{evolution$beta}, a \code{beta} column of a
matrix \code{grid}, the \code{beta} of \code{\link{tessera_grid}}; giving
it in two places is an error. Several values are crossed with the grid and
stacked like \code{rho}. The routines take \code{beta} as the fifth column
of the model grid (the fourth is the kernel's smoothness, 0.5 here).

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

\strong{Memory.} Every model is filtered and scored, but the \eqn{n \times n}{n x n}
covariance of a model's filtered state at a step, the bulk of a fit's memory,
is kept only where the fit's draws can read it with weight above
\code{getOption("tessera.keep_threshold", 1e-6)}: at every step for a model
whose global weight (the last column of the weights over time) exceeds it,
since the backward paths draw each step's model by those weights; at step
\eqn{t \ge 2}{t >= 2} for a model whose kriging weight at \eqn{t} exceeds
it, and at step 1 for one whose last kriging weight does (kriging at a
fitted step reads that step); at the last step for a model whose weight at
some forecast horizon exceeds it (forecasts, and kriging past the fit,
start there). Those states are filtered a second time, once the weights are
known, into the fit's store. A request that reads a model at a step not kept
(a model drawn below the threshold, the one-step forecasts of
\code{plot(type = "series")}) filters that model again
then, as far as the step, and keeps what it read (the same numbers: the
filter is deterministic). A negative threshold keeps every model at every
step from the first pass. In this process only: a cluster's workers keep all
their models.

Before any work the fit bounds what it will hold at its
peak (every model kept): \eqn{8 M (T (n(n+1)/2 + (p + n)(p + q) + q^2 + 2n) + 4 n^2)}{8 M (T (n(n+1)/2 + (p + n)(p + q) + q^2 + 2n) + 4 n^2)}
bytes for the filter (not counted with a \code{cluster}) and
\eqn{8 S ((2T + 8)(p + n) q + 3 q^2 + 2 m q)}{8 S ((2T + 8)(p + n) q + 3 q^2 + 2 m q)}
for \eqn{S} = \code{n_draws} state draws (\eqn{m} missing site-steps),
checked again before each round of grid extension. The bound is compared
with the least of \code{getOption("tessera.max_memory")} (bytes), the
address space left under the process's limit (\code{ulimit -v}: the limit
less the process's current virtual size) and \code{MemAvailable} of
\file{/proc/meminfo}; a request above it is an error naming \code{grid}
or \code{n_draws}, the size and the limit. The routines the fit calls check
the same limit. The package's \file{bench/bench_memory_model.R} sets the
bounds beside measured peaks (never below, at most twice above). Counts
must be whole numbers within R's integer range.

\strong{Partly observed rows.} With two or more responses, a site-step
where some responses are observed and others missing is used exactly when
the observed sets are nested: there is an order of the responses in which
every such row observes the first few (for instance a second response
recorded at fewer sites, or from a later date). The column covariance
\eqn{\Sigma}{Sigma} then factors along those sets: the first responses are
filtered on every row that observes them (under the prior's marginal law of
those responses), and each further set's responses given the ones before
come from the filter of that set on the rows that observe all of it. Every
observed value enters once; the weights stack the resulting one-step
scores, the state draws and \eqn{\Sigma}{Sigma} are composed set by set,
forecasts and kriging are simulated from the composed law, and
\code{fitted()} imputes only the missing responses of such a row (given its
observed ones). The fit keeps one store of models per set, so it takes that
many times the memory. When the sets are not nested, or on a cluster, such
a row is modelled as missing: its observed values are not used, and a
message says how many values were left out.

\strong{Missing observations} are modelled by the filter when it supports
them; their fitted values are draws of the missing values (signal plus
observation noise): the noise of a path follows the model that path used at
that step and the path's own \eqn{\Sigma}{Sigma}, both returned by the
backward pass (\code{fit$paths}: \code{models}, steps x draws, and
\code{Sigma}, q x q x draws).

\strong{On a cluster.} The filter output takes memory of order
\eqn{M T n^2 / 2}{M T n^2 / 2} (every model and step keeps the lower triangle
of an \eqn{n \times n}{n x n} covariance, in native memory that a saved fit
does not hold: a fit read back with \code{readRDS()} filters its models again,
with a message, the first time it needs them). With \code{cluster}, the grid is dealt round the workers
(equal counts); each worker loads \pkg{tessera} (from the
coordinator's \code{.libPaths()} first), runs the filter on its models and
keeps their outputs in its own memory. The coordinator gathers only the
density matrices and each model's \eqn{(\nu, \Psi)}, and computes the
weights exactly as in one process: filter outputs, densities and weights
equal the single-process fit's. A grid extension deals its new models on
round the workers, which filter them and add them to the models they hold,
so the grid and the weights are those of one process as well. For the backward draws, forecasts and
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
\section{Site level and scale}{
Without a level of its own, a site's forecast reverts to the regression mean
\eqn{X B} as the spatial effects fade (\eqn{\rho < 1}), which loses to the
site's own climatology a few steps ahead. The fit therefore estimates, from
the fitted period and in the standardised units of the data, the pooled
least-squares regression \eqn{g = X b} and, per site \eqn{i} and response, a
level \eqn{l_i(t)}: the mean of the site's \eqn{y - g} (\code{"static"}), or
its least-squares fit on two yearly harmonics of the step's place in the
season (\code{"seasonal"}; a site with fewer than 10 observed steps keeps a
static level). With a scale \eqn{c_i} per site and response (the root mean
square of \eqn{y - g - l_i}, relative to the geometric mean of the sites';
1 for a site with fewer than 10 observed steps, and for every site when the
fit has fewer than 10 steps), the filter sees
\deqn{y^*_{it} = g_{it} + (y_{it} - g_{it} - l_i(t)) / c_i,}{y*_it = g_it + (y_it - g_it - l_i(t)) / c_i,}
and every draw at a fitted site is put back as \eqn{g + l_i(t) + c_i (y^* - g)}{g + l_i(t) + c_i (y* - g)}.
Both are plugged in (their estimation error is not propagated): with tens
of steps per site it is small beside the forecast spread. The coefficients
keep their meaning; \eqn{\Sigma} is the column covariance of a site of
scale 1. At a new site the scale is 1 and the level is kriged by the model
of each kriging draw, as that model krigs its spatial effects: the mean
\eqn{K_{no} (K_{oo} + \tau I)^{-1} l_o}{K_no (K_oo + tau I)^-1 l_o} with the
draw's kernel. The nugget \eqn{\tau}{tau} of each kernel (0 to 3) is the
one whose leave-one-site-out predictions of the fitted levels err least; it
is 0 with fewer than 30 sites, where that choice is too noisy. The held-out
fits behind the kriging weights predict a held-out site's level the same
way from the other sites, model by model (scale 1), so the weights score
the error the level's prediction makes. With \code{knots} the same rule
runs on the knots' own covariance of the field,
\eqn{K = A K_{kk} A' + \mathrm{diag}(d)}{K = A K_kk A' + diag(d)}, through
\eqn{r \times r}{r x r} matrices only: the same mean with that \eqn{K}, its
nugget chosen as above, for new sites and for the held-out sites of the
kriging weights alike. On knots the predicted level also carries its error:
the fine scale of the field is white noise there, so what a site keeps of it
for good goes into its level, and a new site's kriging variance does not
grow to cover a level it cannot see (the full model's does). Taking the
levels as a field of covariance \eqn{(K + \tau I) \otimes S_L}{(K + tau I) x S_L}, a
new site's level is drawn about its mean with variance
\eqn{v S_L}{v S_L}, \eqn{v} its kriging variance under \eqn{K + \tau I}{K + tau I} and
\eqn{S_L} estimated from the fitted sites' leave-one-site-out errors; the
kriging weights score held-out sites with the same error, as
\eqn{v \, \mathrm{tr}(E[\Sigma^{-1}] S_L) / q}{v tr(E[Sigma^-1] S_L) / q} added to
each row's variance factor, so that the score stays conjugate.
}
\section{Forecast weights per horizon}{
The one-step weights reward the models that follow the last steps best,
which are not those that forecast several steps ahead best. For
\eqn{h = 2, \dots, H}{h = 2, ..., H} the fit scores every model's
\eqn{h}-step-ahead predictive density of every observed row from every
fitted step (the row-wise matrix-\eqn{t} of the state evolved \eqn{h} steps,
under the origin's column law; at \eqn{h = 1} the strict one-step scores)
and stacks them over time as the one-step scores. A forecast \eqn{h} steps
ahead draws its models from the weights of \eqn{h} (beyond \eqn{H}, those of
\eqn{H}), and so does kriging at a new site \eqn{h} steps past the fit. A
horizon scored at fewer than 10 steps takes the weights of the last horizon
that has them (said by \code{print}); partly observed rows keep the one-step
weights for every horizon. The grid extension and the edge warning read the
one-step weights. See \code{weights(fit, "forecast")}.
}
\section{Spatial effects on knots}{
The full model keeps an \eqn{n \times n}{n x n} covariance per model and
step, which caps it at a few thousand sites. With \code{knots} the spatial
effects are carried by \eqn{r} knots \eqn{\kappa}: the state is
\eqn{[B_t; W^*_t]}, \eqn{(p + r) \times q}{(p + r) x q}, with
\eqn{W^*_t = \rho W^*_{t-1} + MN(0, K_{kk}, \Sigma)}{W*_t = rho W*_{t-1} + MN(0, K_kk, Sigma)},
and \eqn{Y_t = X_t B_t + A W^*_t + E_t}{Y_t = X_t B_t + A W*_t + E_t} with
\eqn{A = K_{sk} K_{kk}^{-1}}{A = K_sk K_kk^-1} (the model's kernel between
sites and knots) and \eqn{E_t} of row variance
\eqn{(1 - \alpha)/\alpha + d_s}{(1 - alpha) / alpha + d_s}, where
\eqn{d_s = 1 - (K_{sk} K_{kk}^{-1} K_{ks})_{ss}}{d_s = 1 - (K_sk K_kk^-1 K_ks)_ss}
is the variance the knots miss at site \eqn{s}. Each site's one-step
variance is then the full model's, but the \eqn{d_s} part is white noise:
the stationary and \eqn{h}-step variances fall short of the full model's
by about \eqn{d_s \rho^2 / (1 - \rho^2)}{d_s rho^2 / (1 - rho^2)} (at
\eqn{\rho = 1}{rho = 1}, \eqn{h(1 - d_s) + d_s}{h (1 - d_s) + d_s} against
\eqn{h}). Knots that are close under a long range are jittered
(\eqn{10^{-8}}{1e-8} of the kernel's diagonal); \eqn{\phi = 0}{phi = 0} and
\eqn{\alpha = 1}{alpha = 1} with a site on a knot are refused.

A number \eqn{r} places the knots at the centres of k-means of the site
coordinates (one start from \eqn{r} sites, at most 50 iterations), on a
random stream seeded from the fit's \code{seed}, so a seed fixes them; with
great-circle distances the sites are clustered as 3-D unit vectors and the
centres projected back to longitude and latitude. The filter costs
\eqn{O(n (p + r)^2 + (p + r)^3)}{O(n (p + r)^2 + (p + r)^3)} per model and
step and keeps no \eqn{n \times n}{n x n} matrix (the default decays come
from the distances among at most 2,000 sites). Stacking, kriging weights
(the folds' rows are dropped from the observation, and a held-out site is
scored by its own row of \eqn{A} and \eqn{d_s}), the grid extension and the
backward draws of \eqn{[B; W^*]} work as in the full model; \code{fitted()}
reads \eqn{A W^*} at the sites, forecasts and kriging draw observations
\eqn{X B + A W^* +}{X B + A W* +} noise of row variance
\eqn{(1 - \alpha)/\alpha + d_s}{(1 - alpha) / alpha + d_s} from each
draw's model (kriging from the filtered law of the step). The forecast
weights per horizon score the \eqn{h}-step laws of the knots model (one
\eqn{O(n r^2)}{O(n r^2)} product per model and origin), rows with some
responses missing count as missing, and a fit on knots runs in this
process (no \code{cluster}).

On knots the scale per site (\code{site_scale}) enters the model instead of
the data: site \eqn{s} has noise of row variance
\eqn{c_s (1 - \alpha)/\alpha + d_s}{c_s (1 - alpha) / alpha + d_s}, with
\eqn{c_s} the geometric mean over the responses of the site's squared
scales (the row variance is one number per site), and the data keep their
spread once the level is taken off. A new site, and a held-out site of the
kriging weights, take \eqn{c_s = 1}{c_s = 1}.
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
# spatial effects on 4 knots placed by k-means of the sites
fit_k <- tessera_fit(cbind(y1, y2) ~ x, long, site = "site", time = "time",
                     coords = c("lon", "lat"), grid = tessera_grid(alpha = c(0.5, 0.9)),
                     n_draws = 50, seed = 1, verbose = FALSE, knots = 4)
fit_k$knots$coords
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

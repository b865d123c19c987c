\name{tessera-package}
\alias{tessera-package}
\alias{tessera}
\docType{package}
\title{Bayesian spatio-temporal model averaging over a grid of spatial models}
\description{
\code{tessera} runs a grid of candidate spatial models side by side through a
matrix-variate dynamic linear model. A candidate is a pair of hyperparameters,
a spatial share \code{alpha} and a spatial decay \code{phi}: they fix the
spatial kernel \code{exp(-phi * D)} and the observation noise ratio
\code{(1 - alpha) / alpha}. At each of \eqn{T} steps the data are an
\eqn{n \times q}{n x q} observation matrix (\eqn{n} locations, \eqn{q}
responses) and an \eqn{n \times p}{n x p} design; the state is a
\eqn{(p + n) \times q}{(p + n) x q} matrix of coefficients (rows
\eqn{1..p}) and spatial effects (one row per location).
}
\section{The pipeline, in order}{
\enumerate{
  \item \code{\link{spFF3_v2}}: forward filter of every model through all
    steps; per step, each model's filtered moments and the \eqn{n \times M}{n x M}
    matrix of one-step predictive log densities
    (\code{\link{unified_parallel_function_v2}} does one step with per-model
    priors).
  \item \code{\link{optimize_weights_proj_v2}} (global) and
    \code{\link{compute_Wt_cpp_v2}} (per location): stacking weights on the
    simplex from those densities.
  \item \code{\link{weighted_backward_sample_T_v2}}: joint draws of the state
    path under model averaging (\code{\link{weighted_backward_sample_v2}}
    for one step).
  \item \code{\link{temporal_forecast_v2}} (forecasts over the filtered period
    and beyond, built on \code{\link{predict_ffbs_v2}}) and
    \code{\link{spatial_interpolation_v2}} (kriging at new locations).
}
Utilities: \code{\link{seed_rng_v2}}, \code{\link{sample_index_v2}},
\code{\link{log_matrix_t_density_v2}}; data: \code{\link{tessera_sim}},
\code{\link{simulate_tessera_data}}.
}
\section{Threads and reproducibility}{
Every routine that works over models, locations or draws takes a thread count
(\code{0} lets the OpenMP runtime choose; negative counts are refused). Draws
inside parallel loops come from per-thread generators seeded by
\code{\link{seed_rng_v2}}; model indices come from R's own stream. The same
\code{set.seed}, the same \code{seed_rng_v2} call and the same thread count
give the same draws. The filter and the weights do not depend on the thread
count.
}
\section{Main example}{
\code{system.file("scripts", "analysis.R", package = "tessera")} runs the whole
pipeline on \code{\link{tessera_sim}} and writes pictures; \code{wind.R} beside it
does the same on real wind-speed data (needs \pkg{gstat}).
}
\keyword{package}

\name{tessera-package}
\alias{tessera-package}
\alias{tessera}
\docType{package}
\title{Bayesian spatio-temporal model averaging over a grid of spatial models}
\description{
\code{tessera} runs a grid of candidate spatial models side by side through a
matrix-variate dynamic linear model. A candidate is a spatial share
\code{alpha} and a spatial decay \code{phi}, which fix the spatial kernel
\code{exp(-phi * D)} and the observation noise ratio
\code{(1 - alpha) / alpha}, and optionally its own factor \code{rho} of the
spatial effects per step (a third column of the grid). At each of \eqn{T} steps the data are an
\eqn{n \times q}{n x q} observation matrix (\eqn{n} locations, \eqn{q}
responses) and an \eqn{n \times p}{n x p} design; the state is a
\eqn{(p + n) \times q}{(p + n) x q} matrix of coefficients (rows
\eqn{1..p}) and spatial effects (one row per location).
}
\section{The model}{
For a candidate \eqn{(\alpha, \phi, \rho)}{(alpha, phi, rho)}, at steps \eqn{t = 1..T},
with matrix-normal noise \eqn{MN(0, \mathrm{rows}, \Sigma)}{MN(0, rows, Sigma)}:
\deqn{Y_t = X_t \beta_t + w_t + \epsilon_t, \quad \epsilon_t \sim MN(0, \tfrac{1 - \alpha}{\alpha} I_n, \Sigma)}{Y_t = X_t beta_t + w_t + eps_t,  eps_t ~ MN(0, (1 - alpha)/alpha I_n, Sigma)}
\deqn{\beta_t = G \beta_{t-1} + \eta_t, \quad \eta_t \sim MN(0, I_p, \Sigma)}{beta_t = G beta_{t-1} + eta_t,  eta_t ~ MN(0, I_p, Sigma)}
\deqn{w_t = \rho w_{t-1} + \xi_t, \quad \xi_t \sim MN(0, K_\phi, \Sigma), \quad K_\phi = \exp(-\phi D)}{w_t = rho w_{t-1} + xi_t,  xi_t ~ MN(0, K_phi, Sigma),  K_phi = exp(-phi D)}
with \eqn{\Sigma \sim IW(\nu_0, \Psi_0)}{Sigma ~ IW(nu0, Psi0)} (\eqn{q \times q}{q x q},
the covariance between responses) and a matrix-normal prior on the state
\eqn{(\beta_0, w_0)}. The models are averaged with stacking weights of their
one-step predictive densities. \eqn{G} is one matrix for all candidates;
\eqn{\rho} is the candidate's own when the grid has a third column, else the
routines' \code{rho} argument.
}
\section{The analyst's interface}{
\code{\link{tessera_fit}} takes long data (or arrays), builds the grid and
priors, runs the stages below and returns a fit with \code{print},
\code{summary}, \code{coef}, \code{fitted}, \code{residuals},
\code{weights}, \code{as.data.frame} (\link{tessera_fit-methods}),
\code{\link[=predict.tessera_fit]{predict}} and
\code{\link[=plot.tessera_fit]{plot}} methods.
}
\section{The pipeline, in order}{
\enumerate{
  \item \code{\link{spFF3_v2}}: forward filter of every model through all
    steps; per step, each model's filtered moments and the \eqn{n \times M}{n x M}
    matrix of one-step predictive log densities
    (\code{\link{unified_parallel_function_v2}} does one step with per-model
    priors).
  \item \code{\link{stack_weights_v2}} (over time and global) and
    \code{\link{stack_weights_by_location_v2}}: stacking weights on the simplex
    from those densities, solved to an optimality gap
    (\code{\link{optimize_weights_proj_v2}} and \code{\link{compute_Wt_cpp_v2}}
    take fixed gradient steps).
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
analysis through \code{\link{tessera_fit}} on \code{\link{tessera_sim}} and writes pictures; \code{wind.R} beside it
does the same on real wind-speed data (needs \pkg{gstat}).
}
\keyword{package}

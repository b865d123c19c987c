\name{unified_parallel_function_v2}
\alias{unified_parallel_function_v2}
\title{One forward-filter step for a grid of models with per-model priors}
\description{
Runs one step of the forward filter for the first \code{n_models} models of
\code{grid}, each from its own prior. The priors have the layout of the
per-model results, so one call's \code{filtered_results} is the next call's
\code{priors}, and data can be filtered one step per call.
}
\usage{
unified_parallel_function_v2(Y_t, X_t, G, rho, identity_evolution, D, grid,
                             priors, n_models, unused, n, n_threads)
}
\arguments{
  \item{Y_t}{numeric \eqn{n \times q}{n x q} matrix: this step's observations. A
    row holding \code{NA} or \code{NaN} is missing as a whole; see
    \sQuote{Missing observations} in \code{\link{spFF3_v2}}.}
  \item{X_t}{numeric \eqn{n \times p}{n x p} matrix: this step's covariates; may
    hold \code{NA} only at rows missing in \code{Y_t}.}
  \item{G}{numeric \eqn{p \times p}{p x p} evolution matrix of the coefficients.}
  \item{rho}{evolution factor of the spatial effects.}
  \item{identity_evolution}{logical: skip the evolution (identity \code{G},
    \code{rho = 1}). Taken as given; \code{\link{spFF3_v2}} uses \code{rho == 1}
    and \code{G} within 1e-12 of the identity.}
  \item{D}{numeric \eqn{n \times n}{n x n} matrix of distances.}
  \item{grid}{numeric matrix with at least \code{n_models} rows and 2 columns
    (\code{alpha}, \code{phi}; optionally \code{rho} and the Matern smoothness
    \code{nu}, see \code{\link{spFF3_v2}}; 4 columns must be named).}
  \item{priors}{list of at least \code{n_models} priors, each a named list with
    \code{m}, \code{C_bb}, \code{C_bw}, \code{C_ww}, \code{Psi}, \code{nu} as
    for \code{\link{spFF3_v2}}.}
  \item{n_models}{number of models \eqn{M}.}
  \item{unused}{ignored.}
  \item{n}{number of locations scored in the density matrix, at most \code{nrow(Y_t)}.}
  \item{n_threads}{number of threads; 0 leaves the choice to OpenMP.}
}
\value{
A list with \code{filtered_results} (an unnamed list of \eqn{M} per-model lists
\code{m}, \code{C_bb}, \code{C_bw}, \code{C_ww}, \code{nu}, \code{Psi}) and
\code{density_evaluations} (numeric \eqn{n \times M}{n x M}, \code{NA} at missing
rows), as one element of the result of \code{\link{spFF3_v2}}.
}
\examples{
set.seed(2)
n <- 4; q <- 2; p <- 2
D <- as.matrix(dist(matrix(runif(2 * n), n)))
Y <- array(rnorm(n * q * 2), c(n, q, 2)); X <- array(rnorm(n * p * 2), c(n, p, 2))
grid <- cbind(c(0.5, 0.8), c(1, 2))
prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
              C_ww = diag(n), Psi = diag(q), nu = 3)
s1 <- unified_parallel_function_v2(Y[, , 1], X[, , 1], diag(p), 1, TRUE, D, grid,
                                   list(prior, prior), 2L, 0L, n, 1L)
s2 <- unified_parallel_function_v2(Y[, , 2], X[, , 2], diag(p), 1, TRUE, D, grid,
                                   s1$filtered_results, 2L, 0L, n, 1L)
all.equal(s2, spFF3_v2(Y, X, D, grid, prior, diag(p), 1, 1L)[[2]])
}

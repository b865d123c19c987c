\name{compute_Wt_cpp_v2}
\alias{compute_Wt_cpp_v2}
\title{Model weights per location from the past predictive densities}
\description{
For every location separately, runs \code{\link{optimize_weights_proj_v2}} on
the predictive densities of that location's observations at the time steps
before \code{t}, under each of the \eqn{K} models. Locations are processed in
parallel.
}
\usage{
compute_Wt_cpp_v2(log_dens, n_loc, t, step_size, n_iter, n_threads)
}
\arguments{
  \item{log_dens}{list of numeric matrices: element \eqn{s} holds the
    \eqn{n \times K}{n x K} log predictive densities of time step \eqn{s}
    (rows locations, columns models), as \code{"density_evaluations"} of
    \code{spFF3_v2}. \eqn{K} is the column count of the first element.
    Elements \eqn{1, \dots, t - 1}{1, ..., t - 1} are used; each must have at
    least \code{n_loc} rows and \eqn{K} columns (further rows and columns are
    ignored) and hold finite values, \code{-Inf} or \code{NA}. The filter's
    floor \code{-1e15} and \code{-Inf} mean density 0; \code{NA} (in a whole
    row, as the filter gives for a missing row) means the location was not
    observed at that step.}
  \item{n_loc}{non-negative integer \eqn{n}: the number of locations.}
  \item{t}{integer \eqn{\ge 1}{>= 1}: the current time step; the \eqn{t - 1}
    steps before it enter.}
  \item{step_size}{finite number, passed to the optimiser.}
  \item{n_iter}{integer, passed to the optimiser (0 or less: uniform weights).}
  \item{n_threads}{integer: threads of the parallel region; 0 leaves the choice
    to the OpenMP runtime.}
}
\value{
A numeric \eqn{n \times K}{n x K} matrix: row \eqn{i} holds the weights of
location \eqn{i} (non-negative, summing to 1). With \code{t = 1} no step
enters and every row is uniform; so is the row of a location not observed at
any of the steps that enter. The result does not depend on \code{n_threads}.
}
\details{
Each step's densities are taken as \code{exp(log_dens[[s]])} with every row
divided by its largest entry. The optimiser's steps do not depend on a row's
scale, so this changes nothing where \code{exp()} is representable, and it
keeps a step whose log densities are all far below 0 (where \code{exp()}
underflows) from silently dropping out. A row with nothing above the floor
still counts in the average but adds nothing to the gradient.

Each location's series holds only the steps at which it was observed: a step
whose log densities are \code{NA} for location \eqn{i} is left out of
location \eqn{i}'s average (it is neither a density of 0 nor a row that counts
in \eqn{n}), so row \eqn{i} equals \code{\link{optimize_weights_proj_v2}} on
that location's observed steps alone.

A \code{t} below 1, a negative \code{n_loc} or \code{n_threads}, a non-finite
\code{step_size}, a \code{log_dens} that is too short, an element that is not
a numeric matrix or is smaller than \code{n_loc} by \eqn{K}, a \code{NaN} that
is not \code{NA}, a \code{+Inf} log density, or a row that is \code{NA} under
some models and not others is an error naming the argument.
}
\seealso{\code{\link{optimize_weights_proj_v2}}.}
\examples{
set.seed(2)
n <- 5; K <- 3; T <- 8
log_dens <- lapply(seq_len(T), function(s) matrix(rnorm(n * K, -2), n, K))
W <- compute_Wt_cpp_v2(log_dens, n_loc = n, t = T, step_size = 0.2,
                       n_iter = 500, n_threads = 1)
W
rowSums(W)

# Row 2 is the optimiser on location 2's series of past steps:
P2 <- t(sapply(log_dens[seq_len(T - 1)], function(L) exp(L[2, ])))
optimize_weights_proj_v2(P2, 0.2, 500)
}

\name{weighted_backward_sample_T_v2}
\alias{weighted_backward_sample_T_v2}
\title{Backward sampling of whole state paths under model averaging}
\description{
Draws \code{n_draws} joint paths of the state \eqn{\theta_0, \dots, \theta_{T-1}}{theta_0, ..., theta_{T-1}}
from the output of \code{\link{spFF3_v2}}. Each path starts from a terminal
draw: a model picked by weight, \eqn{\Sigma \sim \mathcal{IW}(\nu, \Psi)}{Sigma ~ IW(nu, Psi)}
and \eqn{\theta_{T-1} \sim \mathcal{MN}(m, C, \Sigma)}{theta_{T-1} ~ MN(m, C, Sigma)}
from that model's filtered moments at the last step. Then, for
\eqn{t = T-2, \dots, 0}{t = T-2, ..., 0}, each draw picks a model afresh and
draws \eqn{\theta_t}{theta_t} from its backward conditional given
\eqn{\theta_{t+1}}{theta_{t+1}} and the path's \eqn{\Sigma}{Sigma}, as
\code{\link{weighted_backward_sample_v2}} does.
}
\usage{
weighted_backward_sample_T_v2(G, rho, D, filter_output, n_draws, grid,
                              weights, n_threads)
}
\arguments{
  \item{G}{\eqn{p \times p}{p x p} evolution matrix of the coefficient block.}
  \item{rho}{evolution factor of the spatial block. The evolution counts as
    the identity when \code{rho == 1} and \code{G} is the identity within 1e-12.}
  \item{D}{\eqn{n \times n}{n x n} distances between the locations.}
  \item{filter_output}{the list returned by \code{\link{spFF3_v2}} (T >= 1
    steps). At the last step each model's list also needs \code{"Psi"}
    (\eqn{q \times q}{q x q}) and \code{"nu"} (finite, above q - 1).}
  \item{n_draws}{number of paths S, at least 1.}
  \item{grid}{model grid, one row per model: column 1 \code{alpha}, column 2 \code{phi},
    optionally column 3 \code{rho} and column 4 the Matern smoothness \code{nu}
    (see \code{\link{spFF3_v2}}; 4 columns must be named).}
  \item{weights}{non-negative model weights, one per grid row; at least one positive.}
  \item{n_threads}{number of threads; 0 for the OpenMP default. With
    \code{n_threads >= 2} the terminal draws run in parallel, and nested
    OpenMP regions are switched off for the rest of the session
    (\code{omp_set_max_active_levels(1)}).}
}
\value{
An unnamed list of T numeric arrays, each \eqn{(p+n) \times q \times S}{(p+n) x q x S};
slice s of element t is path s at time step t. Element T is the terminal
draws themselves.
}
\details{
Model indices and the shuffle of the terminal draws use R's random stream;
the normal, gamma and inverse-Wishart draws use the package's per-thread
generators (\code{\link{seed_rng_v2}}). The same seeds and the same
\code{n_threads} give the same paths; a different thread count gives draws
from the same law but not the same numbers.

Each model's inverse kernel \eqn{\exp(-\phi D)^{-1}}{exp(-phi D)^-1} is
computed once per call, the first time the model is sampled; models that
are never sampled cost nothing. The interrupt key is honoured between time
steps.
}
\seealso{\code{\link{weighted_backward_sample_v2}}, \code{\link{spFF3_v2}},
  \code{\link{optimize_weights_proj_v2}}}
\examples{
set.seed(1)
n <- 5; q <- 2; p <- 1; T <- 3
D <- as.matrix(dist(matrix(runif(2 * n), n)))
Y <- array(rnorm(n * q * T), c(n, q, T))
X <- array(1, c(n, p, T))
grid <- cbind(alpha = c(0.5, 0.9), phi = c(1, 3))
prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
              C_ww = diag(n), Psi = diag(q), nu = 3)
fo <- spFF3_v2(Y, X, D, grid, prior, diag(p), 0.9, 1L)
paths <- weighted_backward_sample_T_v2(diag(p), 0.9, D, fo, 100L, grid, c(0.3, 0.7), 1L)
length(paths)
# smoothed mean of the spatial effects at the first step
rowMeans(paths[[1]][p + seq_len(n), 1, ])
}

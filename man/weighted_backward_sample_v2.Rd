\name{weighted_backward_sample_v2}
\alias{weighted_backward_sample_v2}
\title{One backward sampling step under model averaging}
\description{
Draws the state at one time step for a set of draws, given each draw's state
at the next step and its column covariance. Each draw first picks a candidate
model with probability proportional to \code{weights}, then draws from that
model's backward conditional
\deqn{\theta_t \mid \theta_{t+1}, \Sigma \sim \mathcal{MN}(h, H, \Sigma),\quad
H = (C^{-1} + \tilde G^T W^{-1} \tilde G)^{-1},\quad
h = H (C^{-1} m + \tilde G^T W^{-1} \theta_{t+1}),}{theta_t | theta_{t+1}, Sigma ~ MN(h, H, Sigma),
H = (C^-1 + Gt' W^-1 Gt)^-1, h = H (C^-1 m + Gt' W^-1 theta_{t+1}),}
where \eqn{m, C} are the model's filtered moments at step t,
\eqn{\tilde G = \mathrm{blockdiag}(G, \rho I_n)}{Gt = blockdiag(G, rho I_n)}
and \eqn{W = \mathrm{blockdiag}(\beta I_p, K)}{W = blockdiag(beta I_p, K)} (\eqn{\beta}{beta} from column 5 of \code{grid}, 1 without it) with the
model's kernel \eqn{K = \exp(-\phi D)}{K = exp(-phi D)}. Called once per
step from the last step backward, it samples whole state paths;
\code{\link{weighted_backward_sample_T_v2}} does that in one call.
}
\usage{
weighted_backward_sample_v2(G, rho, identity_evolution, D, filtered_results,
                            theta_next, Sigma_draws, grid, weights, n_threads,
                            K_inv_list)
}
\arguments{
  \item{G}{\eqn{p \times p}{p x p} evolution matrix of the coefficient block; \eqn{p \ge 1}.}
  \item{rho}{evolution factor of the spatial block.}
  \item{identity_evolution}{logical: the evolution is the identity; \code{G}
    and \code{rho} are then not used (they must still be finite).}
  \item{D}{\eqn{n \times n}{n x n} distances between the locations.}
  \item{filtered_results}{the \code{"filtered_results"} list of one step of
    \code{\link{spFF3_v2}}'s output: one list per grid row with the filtered
    \code{"m"} (\eqn{(p+n) \times q}{(p+n) x q}), \code{"C_bb"}, \code{"C_bw"}
    and \code{"C_ww"}; other elements are ignored.}
  \item{theta_next}{array \eqn{(p+n) \times q \times S}{(p+n) x q x S}: slice s is
    draw s of the state at the next step. S may be 0.}
  \item{Sigma_draws}{array \eqn{q \times q \times S'}{q x q x S'}, \eqn{S' \ge S}:
    slice s is draw s's column covariance.}
  \item{grid}{model grid, one row per model: column 1 \code{alpha}, column 2 \code{phi},
    optionally column 3 \code{rho} and column 4 the Matern smoothness \code{nu}
    (see \code{\link{spFF3_v2}}; 4 columns must be named).}
  \item{weights}{non-negative model weights, one per grid row, not
    necessarily summing to one; at least one positive.}
  \item{n_threads}{number of threads; 0 for the OpenMP default.}
  \item{K_inv_list}{\code{NULL}, or a list with one inverse kernel
    \eqn{\exp(-\phi D)^{-1}}{exp(-phi D)^-1} per grid row (an empty matrix
    for a kernel that cannot be inverted). With \code{NULL} the inverses
    of the sampled models are computed.}
}
\value{
A numeric array \eqn{(p+n) \times q \times S}{(p+n) x q x S}; slice s is
draw s of the state at the current step.
}
\details{
Model indices are drawn from R's random stream (\code{set.seed} governs
them); the normal draws come from the package's per-thread generators
(\code{\link{seed_rng_v2}}), so results repeat for the same seeds and the
same \code{n_threads}. The expensive work (inverses, \eqn{H} and its
Cholesky factor) is done once per distinct sampled model.

Shapes, non-finite values, a wrong number of weights or models and a
negative \code{n_threads} are refused with an error naming the argument. A
sampled model whose inverse kernel is empty ends in the matrix library's
size error.
}
\seealso{\code{\link{weighted_backward_sample_T_v2}}, \code{\link{spFF3_v2}}}
\examples{
set.seed(1)
n <- 4; q <- 2; p <- 1; S <- 5
D <- as.matrix(dist(matrix(runif(2 * n), n)))
fr <- list(list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
                C_ww = diag(n)))
theta_next <- array(rnorm((p + n) * q * S), c(p + n, q, S))
Sigma <- array(diag(q), c(q, q, S))
draws <- weighted_backward_sample_v2(diag(p), 1, TRUE, D, fr, theta_next, Sigma,
                                     cbind(0.7, 1), 1, 1L, NULL)
dim(draws)
}

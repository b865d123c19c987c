\name{spFF3_v2}
\alias{spFF3_v2}
\title{Forward filter of a grid of spatial models}
\description{
Runs the forward filter of the matrix-variate dynamic linear model through all
time steps, for every candidate model of \code{grid} at once, and returns for
each step every model's filtered moments and the one-step predictive log
density of every location under every model.
}
\usage{
spFF3_v2(Y_cube, X_cube, D, grid, prior, G, rho, n_threads)
}
\arguments{
  \item{Y_cube}{numeric array \eqn{n \times q \times T}{n x q x T}: slice \code{t}
    holds the observations of step \code{t} (rows are locations). \code{NA} (or
    \code{NaN}) marks a value that was not observed; \code{Inf} is an error.
    See \sQuote{Missing observations}.}
  \item{X_cube}{numeric array \eqn{n \times p \times T'}{n x p x T'} with
    \eqn{T' \ge T}{T' >= T}: the regression designs; extra slices are ignored.
    Finite, except that a row whose observation in \code{Y_cube} is missing may
    hold \code{NA} (it is not used).}
  \item{D}{numeric \eqn{n \times n}{n x n} matrix of distances between the locations.}
  \item{grid}{numeric matrix, one row per model (\eqn{M} rows, at least 2 columns):
    column 1 the spatial share \code{alpha} (non-zero), column 2 the decay \code{phi}.
    The noise ratio is \code{(1 - alpha) / alpha}.
    Optional columns by position: 3 the model's own \code{rho}, 4 the kernel's
    Matern smoothness \code{nu} (0.5, 1.5 or 2.5; 0.5 when absent): the spatial
    kernel is \code{exp(-phi * D)} for 0.5, and with
    \eqn{x = \phi d}{x = phi d} \eqn{(1 + x) e^{-x}}{(1 + x) exp(-x)} for 1.5 and
    \eqn{(1 + x + x^2/3) e^{-x}}{(1 + x + x^2/3) exp(-x)} for 2.5; 5 the
    coefficients' step variance \code{beta} \eqn{\ge 0}{>= 0} relative to
    \eqn{\Sigma}: the coefficients evolve with noise of row covariance
    \code{beta} \eqn{I_p}{I_p} (1 when absent; 0 keeps them static). Three
    or five columns are read by position; a fourth column alone could be
    \code{nu} or \code{beta}, so a 4-column grid must name its columns
    (\code{alpha}, \code{phi}, \code{rho}, \code{nu}), else it is an error
    asking for names.}
  \item{prior}{the initial state shared by all models: a named list with matrices
    \code{m} (\eqn{(p+n) \times q}{(p+n) x q}), \code{C_bb} (\eqn{p \times p}{p x p}),
    \code{C_bw} (\eqn{p \times n}{p x n}), \code{C_ww} (\eqn{n \times n}{n x n}),
    \code{Psi} (\eqn{q \times q}{q x q}) and a number \code{nu}. Not read when
    \code{grid} has no rows. \code{C_bb}, \code{C_ww} and \code{Psi} must be
    symmetric to a relative \eqn{\sqrt{\epsilon}}{sqrt(eps)} and \code{Psi}
    positive definite, else an error names the block; a state covariance
    that is not positive semi-definite is not refused here (its forecast
    covariance takes the fallback factor), only by \code{\link{tessera_fit}}.}
  \item{G}{numeric \eqn{p \times p}{p x p} evolution matrix of the coefficients.}
  \item{rho}{evolution factor of the spatial effects. With \code{rho == 1} and
    \code{G} within 1e-12 of the identity the evolution step is skipped.}
  \item{n_threads}{number of threads; 0 leaves the choice to OpenMP.}
}
\value{
An unnamed list of length \eqn{T}. Element \code{t} is a list with
\describe{
  \item{\code{filtered_results}}{an unnamed list of \eqn{M} elements, one per grid
    row, each a list with elements \code{m}, \code{C_bb}, \code{C_bw},
    \code{C_ww}, \code{nu}, \code{Psi} in this order: the moments after step
    \code{t} has been taken in.}
  \item{\code{density_evaluations}}{numeric \eqn{n \times M}{n x M} matrix: entry
    \code{[j, i]} is the one-step predictive log density of row \code{j} of
    step \code{t} under model \code{i}; \code{-1e15} where the forecast variance
    is not positive; \code{NA} (\code{NA_real_}, under every model) where row
    \code{j} of step \code{t} was missing.}
}
}
\section{Which density is scored}{
Each entry of \code{density_evaluations} is the matrix-variate t density
(\code{\link{log_matrix_t_density_v2}}) of the observed row with the step's
forecast mean and variance, taken from the state before step \code{t}, but
with the column law (\code{nu}, \code{Psi}) \emph{after} step \code{t} has
been taken in (the \code{nu} and \code{Psi} of \code{filtered_results} of the
same step). The observation therefore takes part in its own score: it is not
strictly out of sample. This is the routine's output and stays so.
\code{\link{tessera_fit}} stacks the strict one-step scores instead: the
same forecast mean and variance under the column law before step \code{t},
the one-step predictive density of \eqn{y_t} given the steps before it.
}
\section{Missing observations}{
A row of a step (one location, all \eqn{q} responses) that holds an \code{NA}
or \code{NaN} is missing, and so is a row with only some of its responses
missing: the matrix-variate conjugate update takes whole rows, so the observed
part of such a row is not used. The step then updates on its observed rows
\eqn{O_t} alone, exactly as if the other rows had been dropped from the
observation matrix: the forecast covariance, its Cholesky factor and the gains
are those of the \eqn{|O_t| \times |O_t|}{|O_t| x |O_t|} observed block,
\code{nu} grows by \eqn{|O_t|/2}{|O_t| / 2} instead of \eqn{n/2}{n / 2}, and
\code{Psi} takes in the errors of the observed rows only. Every location's
spatial effect, observed or not, is still evolved and updated through the
spatial covariance, so the filtered moments (and everything that reads them:
backward sampling, forecasts, kriging) cover every location at every step.
A step with no observed row is a pure evolution step: the filtered moments are
the prior of the step, \code{nu} and \code{Psi} unchanged. Missing rows get
\code{NA} densities, never a number that would be scored; stack the densities
with \code{stats::complete.cases} before \code{\link{optimize_weights_proj_v2}},
while \code{\link{compute_Wt_cpp_v2}} skips them by itself. Data without
missing values take the same path as before gaps were modelled, to the bit.
A step with gaps costs no more than a complete one: its factorisation works on
the observed block, the covariance update of all \eqn{n} locations costs about
\eqn{n^2 |O_t|}{n^2 |O_t|}.
}
\details{
\strong{Memory.} This routine and the others of the package check, before
they allocate their results, an upper bound of the memory the call holds
at its peak against the least of \code{getOption("tessera.max_memory")}
(bytes), the address space left under the process's limit (\code{ulimit -v},
less the process's current virtual size) and the memory available
(\code{MemAvailable}); a call above it is an error naming the argument that
sets its size (\code{grid} for the filters, \code{n_draws} or \code{size}
for the samplers), the size and the limit.

The model of one grid row, with \eqn{K = \exp(-\phi D)}{K = exp(-phi D)} and
matrix-normal noise \eqn{MN(0, \mathrm{rows}, \Sigma)}{MN(0, rows, Sigma)}:
\deqn{Y_t = X_t \beta_t + w_t + \epsilon_t, \quad \epsilon_t \sim MN(0, \tfrac{1 - \alpha}{\alpha} I_n, \Sigma),}{Y_t = X_t beta_t + w_t + eps_t,  eps_t ~ MN(0, (1 - alpha)/alpha I_n, Sigma),}
\deqn{\beta_t = G \beta_{t-1} + MN(0, I_p, \Sigma), \quad w_t = \rho w_{t-1} + MN(0, K, \Sigma),}{beta_t = G beta_{t-1} + MN(0, I_p, Sigma),  w_t = rho w_{t-1} + MN(0, K, Sigma),}
with \eqn{\Sigma}{Sigma} inverse-Wishart. The filter's (\code{nu}, \code{Psi})
grow by \eqn{n/2}{n/2} and half the squared standardised errors per step.

Every argument is checked before any filtering; an infinite observation, a
missing value anywhere but in \code{Y_cube} (and in \code{X_cube} at a missing
row), a mismatched size, an \code{alpha} outside (0, 1], a negative \code{phi} or a negative thread count is
an error naming the argument. The call can be interrupted between time steps. The list holds every
model's \eqn{n \times n}{n x n} \code{C_ww} for every step: memory grows as
\eqn{T M (p + n)^2}{T M (p + n)^2}.
}
\seealso{\code{\link{unified_parallel_function_v2}} for one step with per-model priors.}
\examples{
set.seed(1)
n <- 5; q <- 2; p <- 1; T <- 3
D <- as.matrix(dist(matrix(runif(2 * n), n)))
Y <- array(rnorm(n * q * T), c(n, q, T))
X <- array(1, c(n, p, T))
grid <- cbind(alpha = c(0.5, 0.9), phi = c(1, 3))
prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
              C_ww = diag(n), Psi = diag(q), nu = 3)
out <- spFF3_v2(Y, X, D, grid, prior, diag(p), 0.9, 1L)
names(out[[T]]$filtered_results[[1]])
colSums(out[[T]]$density_evaluations)

# Gaps: location 2 missing at step 2 (partly, so wholly), all of step 3.
Y[2, 1, 2] <- NA
Y[, , 3] <- NA
gaps <- spFF3_v2(Y, X, D, grid, prior, diag(p), 0.9, 1L)
gaps[[2]]$density_evaluations          # NA in row 2
sapply(gaps, function(s) s$filtered_results[[1]]$nu)  # 3 + 5/2, + 4/2, + 0
}

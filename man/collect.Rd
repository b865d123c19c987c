\name{collect}
\alias{collect}
\alias{collect.tessera_fit}
\title{Bring a fit held on a cluster into this process}
\description{
A fit made with \code{tessera_fit(..., cluster = cl)} keeps the models'
filter outputs in the memory of the cluster's workers. \code{collect()}
copies them into this process, so that the fit no longer needs the cluster
(it can be saved with \code{saveRDS}, and the cluster stopped). A fit held in
this process is returned as it is.
}
\usage{
collect(x, ...)
\method{collect}{tessera_fit}(x, max_bytes = NULL, ...)
}
\arguments{
  \item{x}{a \code{tessera_fit}.}
  \item{max_bytes}{the most memory the outputs may take in this process, in
    bytes; \code{NULL} takes the memory the system reports as available
    (where it reports none, there is no limit).}
  \item{...}{unused.}
}
\details{
The size of the outputs is asked of the workers first; when it exceeds the
limit, \code{collect()} refuses with an error giving both sizes, and the fit
stays on its cluster. The workers keep their copies.
}
\value{
The fit, with its model outputs in this process.
}
\seealso{\code{\link{tessera_fit}}}
\examples{
d <- simulate_tessera_data(n = 8, n_new = 0, T = 5, T_ahead = 0)
fit <- tessera_fit(Y = d$Y, X = d$X, coords = d$coords,
                   grid = tessera_grid(alpha = c(0.5, 0.9), phi = 2),
                   n_draws = 20, seed = 1, verbose = FALSE)
identical(collect(fit), fit)   # already in this process
\donttest{
cl <- parallel::makeCluster(1)
fit_cl <- tessera_fit(Y = d$Y, X = d$X, coords = d$coords,
                      grid = tessera_grid(alpha = c(0.5, 0.9), phi = 2),
                      n_draws = 20, seed = 1, verbose = FALSE, cluster = cl)
fit_here <- collect(fit_cl)
parallel::stopCluster(cl)
summary(fit_here)
}
}
\keyword{models}

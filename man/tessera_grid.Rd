\name{tessera_grid}
\alias{tessera_grid}
\alias{print.tessera_grid}
\title{The grid of candidate spatial models}
\description{
Describes the candidate models of \code{\link{tessera_fit}}: every pair of a
spatial share \code{alpha} and a spatial decay \code{phi}.
}
\usage{
tessera_grid(alpha = c(0.3, 0.5, 0.7, 0.85, 0.95), phi = NULL,
             range_quantiles = c(0.05, 0.25, 0.5, 0.75, 0.95))
}
\arguments{
  \item{alpha}{spatial shares in (0, 1]: the noise ratio is
    \code{(1 - alpha) / alpha}.}
  \item{phi}{decays of the kernel \code{exp(-phi * d)} (in 1 / the units of
    the distances), or \code{NULL} to set them from the data.}
  \item{range_quantiles}{with \code{phi = NULL}: the \code{phi} values give
    effective ranges (the distance at which the correlation falls to 0.05,
    \code{-log(0.05) / phi}) at these quantiles of the inter-site distances.}
}
\value{An object of class \code{tessera_grid}; the fit expands it into the
matrix of all (\code{alpha}, \code{phi}) pairs.}
\examples{
tessera_grid()
tessera_grid(alpha = c(0.5, 0.9), phi = c(1, 4, 16))
}

\name{tessera_sim}
\alias{tessera_sim}
\docType{data}
\title{Built-in simulated spatio-temporal data set}
\description{
A data set simulated from the model with known hyperparameters
(\code{alpha = 0.7}, \code{phi = 4}): 60 locations in the unit square observed
over 30 steps with \eqn{q = 2} responses and \eqn{p = 2} covariates, plus 15
held-out locations and 3 held-out future steps. It is
\code{simulate_tessera_data()}; see there for the layout.
}
\usage{data("tessera_sim")}
\format{A list as returned by \code{\link{simulate_tessera_data}}.}
\examples{
data("tessera_sim")
dim(tessera_sim$Y)
}
\keyword{datasets}

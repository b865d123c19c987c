\name{seed_rng_v2}
\alias{seed_rng_v2}
\title{Seed the library's own random generators}
\description{
Sets the base seed from which every thread's generator is derived, so that
later draws of the samplers and prediction routines repeat. Each thread
reseeds itself lazily at its next draw, from the base seed and its thread
number; a normal value left pending from before is discarded then.
}
\usage{
seed_rng_v2(a, b)
}
\arguments{
  \item{a, b}{numbers in \eqn{[0, 1]}, for example two draws of
    \code{runif(2)}. Each is scaled by \eqn{2^{32} - 1}{2^32 - 1} and truncated
    to an integer; the two integers make the 64-bit base seed. NaN, infinite or
    negative values, or values whose scaled product reaches \eqn{2^{64}}{2^64},
    are an error naming the argument.}
}
\value{\code{NULL}; the call is made for its effect.}
\details{
The generators here are separate from R's: \code{set.seed} does not reach
them, and \code{seed_rng_v2} does not change R's stream. Index sampling
(\code{\link{sample_index_v2}}) uses R's stream. To make a whole analysis
repeatable, call \code{set.seed} and then \code{seed_rng_v2} with numbers
drawn from R's stream.

Draws repeat only when the same thread count is used: each thread has its
own stream and the work it receives depends on the thread count.
}
\seealso{\code{\link{sample_index_v2}}}
\examples{
set.seed(1)
u <- runif(2)
seed_rng_v2(u[1], u[2])
seed_rng_v2(0.5, 0.25)
try(seed_rng_v2(NaN, 0.25))  # error naming 'a'
}

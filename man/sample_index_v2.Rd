\name{sample_index_v2}
\alias{sample_index_v2}
\title{Weighted index sampling on R's random stream}
\description{
Draws \code{size} indices from \eqn{0, \dots, n - 1}{0, ..., n - 1} with
replacement, index \eqn{i} with probability proportional to
\code{probs[i + 1]}. This is how the samplers pick a candidate model per
draw. The draws come from R's uniform stream, so \code{set.seed} governs
them.
}
\usage{
sample_index_v2(n, size, probs)
}
\arguments{
  \item{n}{number of candidates, a positive integer.}
  \item{size}{number of draws, a non-negative integer.}
  \item{probs}{numeric vector of \code{n} non-negative finite weights, not
    necessarily summing to 1, at least one positive; or \code{numeric(0)} for
    equal weights.}
}
\value{
A numeric (double) matrix with \code{size} rows and one column: the drawn
0-based indices, in draw order.
}
\details{
With distinct positive weights and a small \code{n} the draws equal
\code{sample.int(n, size, replace = TRUE, prob = probs) - 1} after the same
\code{set.seed}; tied weights and more than 200 candidates give the same law
by a different route through the stream. With equal weights the draws are
\code{floor(n * U)}, R's sampling under
\code{RNGkind(sample.kind = "Rounding")}.

The library's own generators (\code{\link{seed_rng_v2}}) play no part here.
Bad weights give an error: \code{"Number of probabilities must equal input
vector length"}, \code{"NAs not allowed in probability"}, \code{"Negative
probabilities not allowed"}, \code{"Not enough positive probabilities"}.
}
\seealso{\code{\link{seed_rng_v2}}}
\examples{
set.seed(3)
sample_index_v2(3L, 5L, c(0.2, 0.5, 0.3))
set.seed(3)
sample.int(3, 5, replace = TRUE, prob = c(0.2, 0.5, 0.3)) - 1

table(sample_index_v2(2L, 1000L, c(2, 6)))  # index 1 about 3 times as often
sample_index_v2(4L, 3L, numeric(0))         # equal weights
}

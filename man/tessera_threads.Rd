\name{tessera_threads}
\alias{tessera_threads}
\title{Threads used by default}
\description{
Gets or sets the number of threads that every routine of the package uses when
it is called with \code{n_threads = 0}.
}
\usage{
tessera_threads(n)
}
\arguments{
  \item{n}{a positive whole number of threads, or \code{NULL} to return to the
    OpenMP default. Omit it to query the count in force.}
}
\details{
The default is the option \code{tessera.threads} when it is set (this function
sets it; \code{options(tessera.threads = )} does the same), and otherwise the
OpenMP runtime's count (\code{OMP_NUM_THREADS}, else the number of cores). It
never exceeds \code{OMP_THREAD_LIMIT}. A positive \code{n_threads} passed to a
routine is used as it stands.

A call also caps the threads of R's BLAS at its own count while it runs, so a
call with one thread uses one core whether R's BLAS is the reference BLAS or a
threaded one (an OpenMP build of OpenBLAS, or a pthread build reached through
its own thread setter); the BLAS setting is restored when the call returns.
Inside the package's parallel regions the BLAS always runs on one thread.

On a machine shared with other work, fewer threads than cores often finish
sooner: threads waiting for a busy core hold up the whole team.
}
\value{
Without \code{n}: the number of threads a call with \code{n_threads = 0} uses.
With \code{n}: the previous value of the option, invisibly.
}
\examples{
tessera_threads()
old <- tessera_threads(1)
tessera_threads()
tessera_threads(old)
}

# The package's default thread count, used by every routine called with
# n_threads = 0.

tessera_threads <- function(n) {
    if (missing(n)) return(.thread_count_v2(0L))
    if (!is.null(n) && (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 1 ||
                        n != round(n) || n > .Machine$integer.max))
        stop("'n' must be a single positive whole number of threads, or NULL for the ",
             "OpenMP default", call. = FALSE)
    old <- options(tessera.threads = if (is.null(n)) NULL else as.integer(n))
    invisible(old$tessera.threads)
}

# End-to-end analysis on the package's built-in data. Run through tools/main.
library(tessera)
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[[1]] else "out"

cat("tessera: scoring one observed row under a one-row matrix-variate t\n")
Sigma <- matrix(c(2, 0.5, 0.5, 1), 2)
L <- t(chol(Sigma))
nu <- 6; q <- 2
lmvg <- function(q, x) q * (q - 1) / 4 * log(pi) + sum(lgamma(x - (seq_len(q) - 1) / 2))
ld <- log_matrix_t_density_v2(matrix(c(0.3, -0.2), 1), matrix(0, 1, 2), 1.5, L,
                              2 * sum(log(diag(L))), lmvg(q, (nu + q) / 2),
                              lmvg(q, (nu + q - 1) / 2), nu)
cat(sprintf("log predictive density: %.6f\n", ld))
cat("output folder:", normalizePath(out), "\n")

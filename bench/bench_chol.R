# The factor of the forecast, kriging, backward and filter covariances:
# dpotrf against the package's factor by halves (most flops in dgemm), with
# the dgemm rate of the same run as the ceiling. One thread (OMP and BLAS).
# Builds a small C++ program from the package's sources and runs it under
# each BLAS that tools/with-blas offers.
# Run from the package root: Rscript bench/bench_chol.R
arma_inc <- system.file("include", package = "RcppArmadillo")
exe <- file.path(tempdir(), "bench_chol")
src <- c("bench/bench_chol.cpp", "src/numerics/dense_ops.cpp", "src/numerics/chol.cpp")
cmd <- sprintf("g++ -std=c++14 -O2 -fopenmp -Isrc -isystem %s %s -o %s -llapack -lblas",
               arma_inc, paste(src, collapse = " "), exe)
if (system(cmd) != 0) stop("build failed: ", cmd)
cat("cores:", parallel::detectCores(), "\n")
for (blas in c("openblas", "reference")) {
  cat("BLAS:", blas, "\n")
  sizes <- if (blas == "reference") c(500, 1000) else c(500, 1000, 2000)
  for (n in sizes) {
    reps <- if (n <= 500) 10 else if (n <= 1000) 4 else 2
    out <- system2("tools/with-blas", c(blas, exe, n, reps), stdout = TRUE,
                   env = c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"))
    cat(out, sep = "\n")
  }
}

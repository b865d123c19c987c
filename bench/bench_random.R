# Draw rate of the joint matrix-variate draw (rinvwishart + rmatnorm) per
# thread. These are not R-callable, so the script builds a small C++ program
# from the package's sources and runs it at 1 and 2 threads.
# Run from the package root: Rscript bench/bench_random.R
arma_inc <- system.file("include", package = "RcppArmadillo")
exe <- file.path(tempdir(), "bench_random")
src <- c("bench/bench_random.cpp", "src/random/rng.cpp", "src/random/matrix_draws.cpp",
         "src/numerics/chol.cpp", "src/numerics/dense_ops.cpp")
# -O2 as R builds the package by default; the reference BLAS/LAPACK of the system.
cmd <- sprintf("g++ -std=c++14 -O2 -fopenmp -Isrc -isystem %s %s -o %s -llapack -lblas",
               arma_inc, paste(src, collapse = " "), exe)
if (system(cmd) != 0) stop("build failed: ", cmd)
cat("BLAS/LAPACK:", La_library(), "\n")
cat("cores:", parallel::detectCores(), "\n")
sizes <- list(c(e = 12, q = 2, draws = 20000), c(e = 52, q = 3, draws = 4000),
              c(e = 202, q = 5, draws = 300))
for (s in sizes) {
  for (threads in 1:2) {
    out <- system2(exe, c(s[["e"]], s[["q"]], s[["draws"]], threads), stdout = TRUE,
                   env = "OMP_NUM_THREADS=1")
    cat(out, "\n")
  }
}

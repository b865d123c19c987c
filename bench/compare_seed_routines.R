# Before/after check of the seed routines: runs one fixed workload under each
# of two installed builds (each in a fresh R process) and compares every
# result with identical(), so a refactoring of the native code can show that
# the routines' results did not change by a bit.
#
#   Rscript bench/compare_seed_routines.R OLD_LIB NEW_LIB
#
# The workload covers the exported routines (spFF3_v2, spFF3_strict_v2,
# unified_parallel_function_v2, the backward step and pass, the forecast and
# interpolation, the held-out densities), the store's routines over the same
# filter output (draws given drawn models, the backward pass, kriging) on
# grids of 2, 3 and 5 columns, with missing rows, at 1 and 2 threads, and a
# whole tessera_fit() with its predictions.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 1 && args[1] == "--workload") {
  run_workload <- function() {
    library(tessera)
    ns <- asNamespace("tessera")
    get_r <- function(f) get(f, envir = ns)
    # A routine beside the seed ones, called by argument name: a build whose
    # routine takes no scalar rho (each model's rho is in the grid) is
    # called without it.
    native <- function(f, ...) {
      fn <- get_r(f)
      args <- list(...)
      if (!"rho" %in% names(formals(fn))) args$rho <- NULL
      do.call(fn, args)
    }
    out <- list()
    set.seed(11)
    n <- 12; p <- 2; q <- 2; T <- 5
    coords <- matrix(runif(2 * n), n)
    D <- as.matrix(dist(coords))
    Y <- array(rnorm(n * q * T), c(n, q, T))
    Y[3, 1, 2] <- NA                          # a missing row
    X <- array(rnorm(n * p * (T + 4)), c(n, p, T + 4))
    X[, 1, ] <- 1
    G <- diag(p)
    prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
                  C_ww = exp(-2 * D), Psi = diag(q), nu = q + 2)
    grids <- list(
      two = cbind(c(0.5, 0.8, 0.5), c(1, 1, 3)),
      three = cbind(c(0.5, 0.8, 0.5, 0.9), c(1, 1, 3, 3), c(0.7, 1, 1, 0.9)),
      five = cbind(c(0.5, 0.8, 0.5), c(1, 1, 3), c(0.7, 1, 1), c(0.5, 1.5, 2.5), c(1, 0, 0.5)))
    for (g in names(grids)) {
      grid <- grids[[g]]
      # The routines beside the seed ones read each model's rho from the grid.
      g_rho <- if (ncol(grid) == 2) cbind(grid, 0.9) else grid
      M <- nrow(grid)
      w <- seq_len(M) / sum(seq_len(M))
      for (threads in 1:2) {
        key <- paste(g, threads)
        ff <- spFF3_v2(Y, X, D, grid, prior, G, 0.9, threads)
        out[[paste("spFF3_v2", key)]] <- ff
        out[[paste("spFF3_strict_v2", key)]] <- native("spFF3_strict_v2", Y_cube = Y, X_cube = X,
          D = D, grid = g_rho, prior = prior, G = G, rho = 0.9, n_threads = threads)
        priors <- rep(list(prior), M)
        for (id in c(FALSE, TRUE))
          out[[paste("unified", key, id)]] <-
            unified_parallel_function_v2(Y[, , 1], X[, , 1], G, 0.9, id, D, grid, priors, M, 0L, n, threads)
        seed_rng_v2(1, 2); set.seed(3)
        S <- 7
        theta_next <- array(rnorm((p + n) * q * S), c(p + n, q, S))
        Sigma <- array(diag(q), c(q, q, S))
        for (id in c(FALSE, TRUE)) {
          seed_rng_v2(1, 2); set.seed(3)
          out[[paste("wbs_step", key, id)]] <- weighted_backward_sample_v2(
            G, 0.9, id, D, ff[[T]]$filtered_results, theta_next, Sigma, grid, w, threads, NULL)
        }
        seed_rng_v2(1, 2); set.seed(4)
        out[[paste("wbs_T", key)]] <- weighted_backward_sample_T_v2(G, 0.9, D, ff, 9L, grid, w, threads)
        W <- matrix(w, M, T - 1)
        seed_rng_v2(1, 2); set.seed(5)
        out[[paste("forecast", key)]] <- temporal_forecast_v2(G, 0.9, D, grid, ff, X, W, 3L, 6L, threads)
        new_xy <- matrix(runif(6), 3)
        D_new <- as.matrix(dist(new_xy))
        D_cross <- as.matrix(dist(rbind(new_xy, coords)))[1:3, 3 + seq_len(n)]
        X_new <- cbind(1, rnorm(3))
        for (t in c(2L, T + 2L)) {
          seed_rng_v2(1, 2); set.seed(6)
          out[[paste("interp", key, t)]] <- spatial_interpolation_v2(
            G, 0.9, X_new, D, D_new, D_cross, grid, ff, W, t, 5L, threads)
        }
        # The store's routines on the same filter output, given drawn models
        # and drawing them (each model's rho in the grid).
        st <- get_r(".store_from_outputs")(out[[paste("spFF3_strict_v2", key)]])
        models <- c(1L, M, 1L, 2L)
        seed_rng_v2(1, 2)
        out[[paste("terminal_given", key)]] <- native(".store_terminal_given", store = st,
          models = models, n_threads = threads, t = 0L, nu_shift = 0)
        seed_rng_v2(1, 2)
        th <- array(rnorm((p + n) * q * 4), c(p + n, q, 4))
        out[[paste("backward_given", key)]] <- native(".store_backward_given", store = st,
          t = T - 1L, G = G, rho = 0.9, D = D, theta_next = th,
          Sigma_draws = array(diag(q), c(q, q, 4)), grid = g_rho, models = models,
          kernel_factors = vector("list", M), n_threads = threads)
        seed_rng_v2(1, 2)
        out[[paste("forecast_given", key)]] <- native(".store_forecast", store = st, G = G,
          rho = 0.9, D = D, grid = g_rho, X_cube = X, W = matrix(w, M, 2), n_ahead = 1L,
          n_draws = 4L, from = 0L, models = rep(list(models), 4), n_threads = threads)
        seed_rng_v2(1, 2); set.seed(4)
        out[[paste("store_backward", key)]] <- native(".store_backward", store = st, G = G,
          rho = 0.9, D = D, n_draws = 9L, grid = g_rho, weights = w, n_threads = threads)
        seed_rng_v2(1, 2); set.seed(6)
        out[[paste("store_krige", key)]] <- native(".store_krige", store = st, G = G, rho = 0.9,
          X_new = X_new, D_obs = D, D_new = D_new, D_cross = D_cross, grid = g_rho, W = W,
          t = T + 2L, models = integer(0), n_draws = 5L, n_threads = threads)
        out[[paste("kriging_density", key)]] <- native("kriging_density_v2", Y_cube = Y,
          X_cube = X, D = D, grid = g_rho, prior = prior, G = G, rho = 0.9,
          folds = rep(1:3, length.out = n), n_threads = threads)
      }
    }
    d <- simulate_tessera_data(n = 20, T = 8)
    obs <- data.frame(site = rep(1:20, 8), time = rep(1:8, each = 20),
                      y1 = c(d$Y[, 1, ]), y2 = c(d$Y[, 2, ]), x = c(d$X[, 2, ]),
                      east = d$coords[, 1], north = d$coords[, 2])
    fit <- tessera_fit(cbind(y1, y2) ~ x, obs, site = "site", time = "time",
                       coords = c("east", "north"), seed = 1, n_draws = 20, verbose = FALSE,
                       n_threads = 2)
    future <- data.frame(site = rep(1:20, 2), time = rep(9:10, each = 20), x = rnorm(40))
    set.seed(9)
    out$fit_weights <- weights(fit)
    out$fit_coef <- coef(fit)
    out$fit_predict <- predict(fit, future)
    out
  }
  saveRDS(run_workload(), Sys.getenv("TESSERA_COMPARE_OUT"))
  quit(save = "no")
}
if (length(args) != 2) stop("usage: Rscript bench/compare_seed_routines.R OLD_LIB NEW_LIB")
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
run_in <- function(lib) {
  out <- tempfile(fileext = ".rds")
  status <- system2("Rscript", c(self, "--workload"),
                    env = c(paste0("R_LIBS=", lib), paste0("TESSERA_COMPARE_OUT=", out)))
  if (status != 0) stop("the workload failed under ", lib)
  readRDS(out)
}
old <- run_in(args[1])
new <- run_in(args[2])
stopifnot(identical(names(old), names(new)))
same <- vapply(names(old), function(k) identical(old[[k]], new[[k]]), logical(1))
cat(sprintf("%-32s %s\n", names(old), ifelse(same, "identical", "DIFFERENT")), sep = "")
cat(sprintf("%d of %d results identical\n", sum(same), length(same)))
if (!all(same)) quit(status = 1)

# Helpers of the robustness, interrupt and thread tests. Everything that runs
# in a child R process is a self-contained function: callr sends it without
# its environment, so it may use only its arguments and the package.

# Thread count the thread tests use: TESSERA_TEST_THREADS, or 2.
test_threads <- function() {
  v <- suppressWarnings(as.integer(Sys.getenv("TESSERA_TEST_THREADS", "2")))
  if (is.na(v) || v < 1L) 2L else v
}

# Runs f(...) in a fresh R session with this package's library path; a crash
# or a hang of the child is a test failure, not the end of the run.
in_child <- function(f, args = list(), timeout = 120) {
  environment(f) <- globalenv()
  callr::r(f, args = args, libpath = .libPaths(), timeout = timeout,
           env = c(callr::rcmd_safe_env(), OMP_THREAD_LIMIT = "8"))
}

# Small data set, its filter output, and everything the twelve routines take.
# "ff_n" and "ff_q" are filter outputs of other data sets (one more location,
# one more response).
rb_fixture <- function() {
  set.seed(3)
  n <- 4; p <- 2; q <- 2; TT <- 3; M <- 3
  make <- function(n, q) {
    D <- unname(as.matrix(dist(matrix(runif(2 * n), n))))
    X <- array(1, c(n, p, TT)); X[, 2, ] <- rnorm(n * TT)
    prior <- list(m = matrix(0, p + n, q), C_bb = diag(p), C_bw = matrix(0, p, n),
                  C_ww = diag(n), Psi = diag(q), nu = q + 3)
    list(D = D, X = X, Y = array(rnorm(n * q * TT), c(n, q, TT)), prior = prior)
  }
  d <- make(n, q)
  grid <- cbind(alpha = c(0.5, 0.8, 0.95), phi = c(1, 3, 8))
  G <- diag(p)
  ff <- spFF3_v2(d$Y, d$X, d$D, grid, d$prior, G, 1, 1L)
  dn <- make(n + 1, q); dq <- make(n, q + 1)
  fr <- ff[[2]]$filtered_results
  list(n = n, p = p, q = q, TT = TT, M = M, D = d$D, X = d$X, Y = d$Y, prior = d$prior,
       grid = grid, G = G, ff = ff, fr = fr, st = fr[[1]], w = c(0.2, 0.3, 0.5),
       ff_n = spFF3_v2(dn$Y, dn$X, dn$D, grid, dn$prior, G, 1, 1L),
       ff_q = spFF3_v2(dq$Y, dq$X, dq$D, grid, dq$prior, G, 1, 1L),
       dens = lapply(ff, `[[`, "density_evaluations"),
       theta = array(rnorm((p + n) * q * 5), c(p + n, q, 5)), Sigma = array(diag(q), c(q, q, 5)),
       W = matrix(1 / M, M, TT - 1), Xf = array(1, c(n, p, TT + 2)),
       X_new = matrix(1, 2, p), D_new = matrix(c(0, 0.3, 0.3, 0), 2),
       D_cross = matrix(runif(2 * n), 2, n))
}

# The malformed-call table: per routine, one valid call ("good", its
# arguments by name) and rows that replace one argument. A row's "expect" is
# a pattern the error message must match, NA for any error, or "ok" where
# the input is legitimate and a result is the right answer.
rb_table <- function(fx) {
  big <- .Machine$integer.max
  row <- function(arg, value, expect = NA) list(arg = arg, value = value, expect = expect)
  set1 <- function(x, v) { x[1] <- v; x }
  # Replaces the element at `path` (a list of names and positions) of a
  # nested list; at every model when the path holds "*".
  poke <- function(l, path, value) {
    if (length(path) == 0) return(value)
    k <- path[[1]]
    ks <- if (identical(k, "*")) seq_along(l) else list(k)
    for (j in ks) l[[j]] <- poke(l[[j]], path[-1], value)
    l
  }
  poke1 <- function(l, path, v) poke(l, path, set1(Reduce(`[[`, path, l), v))
  with(fx, {
    fr_all <- function(name, value) poke(fr, list("*", name), value)
    ff_all <- function(name, value) poke(ff, list("*", "filtered_results", "*", name), value)
    ff_step <- function(t, name, value) poke(ff, list(t, "filtered_results", "*", name), value)
    prior_nu <- function(v) poke(prior, list("nu"), v)
    # Shared rows for the matrix arguments that hold data, distances or
    # grids: non-finite entries, wrong type, empty.
    numeric_rows <- function(arg, x, name = arg, empty = NA) list(
      row(arg, set1(x, NA), name), row(arg, set1(x, NaN), name), row(arg, set1(x, Inf), name),
      row(arg, set1(x, -Inf), name), row(arg, array(as.character(x), dim(x))),
      row(arg, as.list(x)), row(arg, x[0, , drop = FALSE], empty))
    thread_rows <- list(row("n_threads", -1L, "n_threads"), row("n_threads", NA_integer_, "n_threads"),
                        row("n_threads", "two"), row("n_threads", big, "ok"))
    list(
      seed_rng_v2 = list(good = list(a = 0.1, b = 0.2), bad = list(
        row("a", NA_real_, "'a'"), row("a", NaN, "'a'"), row("b", Inf, "'b'"), row("a", -1, "'a'"),
        row("b", 1e300, "'b'"), row("a", "x"), row("a", list()), row("a", numeric(0)),
        row("a", c(0.1, 0.2)), row("a", 1, "ok"), row("b", 0L, "ok"))),
      sample_index_v2 = list(good = list(n = 3L, size = 5L, probs = fx$w), bad = list(
        row("n", 0L, "'n'"), row("n", -1L, "'n'"), row("n", NA_integer_, "'n'"), row("n", 2L),
        row("size", -1L, "'size'"), row("size", NA_integer_, "'size'"), row("size", big, "'size'"),
        row("size", 0L, "ok"), row("probs", c(0.5, 0.5)), row("probs", c(NA, 1, 1), "probab"),
        row("probs", c(Inf, 1, 1), "prob"), row("probs", c(-1, 1, 1), "probab"),
        row("probs", c(0, 0, 0), "probab"), row("probs", "a"), row("probs", numeric(0), "ok"))),
      log_matrix_t_density_v2 = list(
        good = list(Y_row = matrix(1, 1, 2), M_row = matrix(0, 1, 2), row_scale = 1,
                    L_col = diag(2), log_det = 0, lgamma_num = 1, lgamma_den = 0.5, df = 4),
        bad = list(
          row("Y_row", matrix(1, 2, 2), "subtraction"), row("M_row", matrix(0, 1, 3), "subtraction"),
          row("L_col", diag(3), "solve"), row("L_col", matrix(1, 2, 3), "solve"),
          row("Y_row", matrix(NA_real_, 1, 2), "'Y_row'"), row("M_row", matrix(Inf, 1, 2), "'M_row'"),
          row("L_col", set1(diag(2), NaN), "'L_col'"), row("df", NaN, "'df'"),
          row("log_det", Inf, "'log_det'"), row("lgamma_num", NA_real_, "'lgamma_num'"),
          row("Y_row", "a"), row("L_col", list(1)), row("Y_row", matrix(0, 1, 0)),
          row("row_scale", NA_real_, "'row_scale'"))),
      unified_parallel_function_v2 = list(
        good = list(Y_t = Y[, , 1], X_t = X[, , 1], G = G, rho = 1, identity_evolution = TRUE, D = D,
                    grid = grid, priors = rep(list(prior), M), n_models = M, unused = 0L, n = n,
                    n_threads = 1L),
        # NA and NaN in Y_t mark a missing row (an observation not made).
        bad = c(lapply(numeric_rows("Y_t", Y[, , 1]), function(r)
                  if (identical(r$expect, "Y_t") && anyNA(r$value) && !any(is.infinite(r$value)))
                    replace(r, "expect", list("ok")) else r),
                numeric_rows("X_t", X[, , 1]),
                numeric_rows("D", D), numeric_rows("grid", grid), thread_rows, list(
          row("Y_t", Y[-1, , 1], "'Y_t'"), row("X_t", matrix(X[, 1, 1]), "'X_t'"),
          row("G", diag(3), "'X_t'|'G'"), row("G", set1(G, NaN), "'G'"), row("rho", NA_real_, "'rho'"),
          row("D", D[-1, ], "'D'"), row("grid", grid[, 1, drop = FALSE], "'grid'"),
          row("grid", set1(grid, 0), "'grid'"), row("identity_evolution", NA, "ok"),
          row("priors", rep(list(prior), M - 1), "'priors'"), row("priors", list(), "'priors'"),
          row("priors", lapply(rep(list(prior), M), unname)), row("priors", "prior"),
          row("priors", rep(list(prior[-1]), M)),
          row("priors", rep(list(poke(prior, list("C_ww"), diag(n + 1))), M), "C_ww"),
          row("priors", rep(list(poke1(prior, list("m"), NaN)), M), "priors"),
          row("priors", rep(list(poke1(prior, list("Psi"), Inf)), M), "priors"),
          row("priors", rep(list(prior_nu(NaN)), M), "priors"),
          row("priors", rep(list(prior_nu(-5)), M), "priors"),
          row("n_models", -1L, "n_models"), row("n_models", big, "'grid'"), row("n_models", 0L, "ok"),
          row("n", -1L, "'n'"), row("n", n + 1L, "'n'"), row("n", NA_integer_, "'n'")))),
      spFF3_v2 = list(
        good = list(Y_cube = Y, X_cube = X, D = D, grid = grid, prior = prior, G = G, rho = 1,
                    n_threads = 1L),
        bad = c(numeric_rows("D", D), numeric_rows("grid", grid, empty = "ok"), thread_rows, list(
          row("Y_cube", set1(Y, NA), "ok"), row("Y_cube", set1(Y, NaN), "ok"),
          row("Y_cube", Y * NA, "ok"), row("Y_cube", set1(Y, Inf), "Y_cube"),
          row("Y_cube", set1(Y, -Inf), "Y_cube"),
          row("X_cube", set1(X, NaN), "X_cube"), row("Y_cube", Y[, , 1]), row("Y_cube", Y[-1, , ], "Y_cube"),
          row("Y_cube", Y[, , 0, drop = FALSE], "ok"), row("X_cube", X[, , 1:2], "X_cube"),
          row("X_cube", as.list(X)), row("D", D[, -1], "'D'"),
          row("grid", grid[, 1, drop = FALSE], "'grid'"), row("G", matrix(1, 1, 2), "'G'"),
          row("G", set1(G, NA), "'G'"), row("rho", NaN, "'rho'"), row("rho", Inf, "'rho'"),
          row("prior", prior[-1]), row("prior", unname(prior)), row("prior", list()),
          row("prior", 1), row("prior", poke(prior, list("m"), matrix(0, n, 2)), "prior"),
          row("prior", poke1(prior, list("m"), NaN), "prior"),
          row("prior", poke1(prior, list("C_ww"), Inf), "prior"),
          row("prior", poke1(prior, list("C_bw"), NA), "prior"),
          row("prior", prior_nu(NA_real_), "prior"), row("prior", prior_nu(-5), "prior"),
          row("prior", prior_nu(c(1, 2))), row("prior", poke(prior, list("Psi"), "x"))))),
      weighted_backward_sample_v2 = list(
        good = list(G = G, rho = 1, identity_evolution = TRUE, D = D, filtered_results = fr,
                    theta_next = theta, Sigma_draws = Sigma, grid = grid, weights = w,
                    n_threads = 1L, K_inv_list = NULL),
        bad = c(numeric_rows("D", D), numeric_rows("grid", grid), thread_rows, list(
          row("filtered_results", ff_n[[2]]$filtered_results, "filtered_results"),
          row("filtered_results", ff_q[[2]]$filtered_results, "filtered_results"),
          row("filtered_results", fr[-1], "filtered_results"), row("filtered_results", list()),
          row("filtered_results", lapply(fr, unname), "filtered_results"),
          row("filtered_results", fr_all("m", NULL), "filtered_results"),
          row("filtered_results", poke(fr, list("*"), 1), "filtered_results"),
          row("filtered_results", poke1(fr, list("*", "m"), NaN), "filtered_results"),
          row("filtered_results", poke1(fr, list("*", "C_ww"), Inf), "filtered_results"),
          row("filtered_results", fr_all("C_bb", "a"), "filtered_results"),
          row("theta_next", set1(theta, NA), "theta_next"), row("theta_next", theta[-1, , ], "theta_next"),
          row("theta_next", theta[, , 0, drop = FALSE], "ok"), row("theta_next", theta[, , 1]),
          row("Sigma_draws", Sigma[, , 1:2], "Sigma_draws"), row("Sigma_draws", set1(Sigma, NaN), "Sigma_draws"),
          row("weights", set1(w, NA), "weights"), row("weights", set1(w, -1), "weights"),
          row("weights", c(0, 0, 0), "weights"), row("weights", w[-1], "weights"),
          row("weights", set1(w, Inf), "weights"), row("G", set1(G, Inf), "'G'"),
          row("G", matrix(1, 2, 3), "'G'"), row("rho", NA_real_, "'rho'"),
          row("K_inv_list", list(diag(n)), "K_inv_list"), row("K_inv_list", "x", "K_inv_list"),
          row("K_inv_list", rep(list(set1(diag(n), NaN)), M), "K_inv_list"),
          row("K_inv_list", rep(list(diag(n + 1)), M), "K_inv_list"),
          row("K_inv_list", rep(list(matrix(0, 0, 0)), M), "K_inv_list")))),
      weighted_backward_sample_T_v2 = list(
        good = list(G = G, rho = 1, D = D, filter_output = ff, n_draws = 6L, grid = grid, weights = w,
                    n_threads = 1L),
        bad = c(numeric_rows("D", D), numeric_rows("grid", grid), thread_rows, list(
          row("n_draws", 0L, "n_draws"), row("n_draws", -1L, "n_draws"), row("n_draws", NA_integer_, "n_draws"),
          row("n_draws", big, "n_draws"), row("filter_output", list(), "filter_output"),
          row("filter_output", ff_n, "filter_output"), row("filter_output", ff_q, "ok"),
          row("filter_output", c(ff_q[1], ff[-1]), "filter_output"),
          row("filter_output", lapply(ff, unname), "filter_output"),
          row("filter_output", poke(ff, list(2, "filtered_results"), fr[-1]), "filter_output"),
          row("filter_output", ff_all("m", NULL), "filter_output"),
          row("filter_output", ff_step(1, "m", set1(fr[[1]]$m, NaN)), "filter_output"),
          row("filter_output", ff_step(3, "Psi", set1(fr[[1]]$Psi, Inf)), "filter_output"),
          row("filter_output", ff_step(3, "nu", NaN), "filter_output"),
          row("filter_output", ff_step(3, "nu", 0.5), "filter_output"),
          row("filter_output", ff_step(2, "C_ww", diag(n + 1)), "filter_output"),
          row("filter_output", 1:3), row("filter_output", list(1, 2, 3)),
          row("weights", set1(w, NaN), "weights"), row("weights", c(w, 1), "weights"),
          row("G", set1(G, NaN), "'G'"), row("rho", Inf, "'rho'")))),
      optimize_weights_proj_v2 = list(
        good = list(P = exp(do.call(rbind, dens)), step_size = 0.1, n_iter = 50L),
        bad = c(numeric_rows("P", exp(do.call(rbind, dens)))[-7], list(
          row("P", -exp(do.call(rbind, dens)), "'P'"), row("P", 1:3),
          row("P", matrix(0, 0, 3), "ok"), row("P", matrix(0, 0, 0), "ok"), row("P", matrix(0, 2, 3), "ok"),
          row("step_size", NaN, "step_size"), row("step_size", Inf, "step_size"),
          row("step_size", "a"), row("n_iter", -1L, "ok"), row("n_iter", NA_integer_, "ok"),
          row("n_iter", big, "ok")))),
      compute_Wt_cpp_v2 = list(
        good = list(log_dens = dens, n_loc = n, t = TT, step_size = 0.1, n_iter = 20L, n_threads = 1L),
        bad = c(thread_rows, list(
          row("log_dens", list(), "log_dens"), row("log_dens", dens[1], "log_dens"),
          row("log_dens", poke1(dens, list(2), NaN), "log_dens"),
          row("log_dens", poke1(dens, list(1), Inf), "log_dens"),
          row("log_dens", poke1(dens, list(1), -Inf), "ok"),
          row("log_dens", poke(dens, list(2), (function(m) { m[1, ] <- NA; m })(dens[[2]])), "ok"),
          row("log_dens", poke1(dens, list(2), NA), "log_dens"),
          row("log_dens", poke(dens, list(2), dens[[2]][, 1:2]), "log_dens"),
          row("log_dens", poke(dens, list(2), "x"), "log_dens"), row("log_dens", "x"),
          row("log_dens", list(1, 2, 3), "log_dens"),
          row("n_loc", -1L, "n_loc"), row("n_loc", n + 1L, "log_dens"), row("n_loc", big, "log_dens"),
          row("n_loc", 0L, "ok"), row("t", 0L, "'t'"), row("t", -5L, "'t'"), row("t", big, "log_dens"),
          row("t", 1L, "ok"), row("t", NA_integer_, "'t'"), row("step_size", NA_real_, "step_size"),
          row("n_iter", big, "ok")))),
      predict_ffbs_v2 = list(
        good = list(G = G, rho = 1, identity_evolution = TRUE, X = X[, , 1], K = exp(-D), noise_ratio = 0.5,
                    m = st$m, C_bb = st$C_bb, C_bw = st$C_bw, C_ww = st$C_ww, nu = st$nu, Psi = st$Psi,
                    n_draws = 5L, n_threads = 1L),
        bad = c(numeric_rows("X", X[, , 1]), numeric_rows("K", exp(-D)), numeric_rows("m", st$m),
                numeric_rows("C_ww", st$C_ww), numeric_rows("Psi", st$Psi), thread_rows, list(
          row("X", X[-1, , 1]), row("K", exp(-D)[-1, ]), row("m", st$m[-1, ]), row("C_bb", diag(3)),
          row("C_bw", t(st$C_bw)), row("C_ww", diag(n + 1)), row("Psi", diag(3)),
          row("C_bb", set1(st$C_bb, NaN), "C_bb"), row("C_bw", set1(st$C_bw, Inf), "C_bw"),
          row("noise_ratio", NaN, "noise_ratio"), row("noise_ratio", Inf, "noise_ratio"),
          row("nu", NA_real_, "nu"), row("nu", 0.5, "nu"), row("nu", Inf, "nu"),
          # With identity_evolution G serves for its row count only.
          row("G", set1(G, NaN), "ok"), row("rho", NaN, "ok"),
          row("n_draws", -1L, "n_draws"), row("n_draws", NA_integer_, "n_draws"), row("n_draws", 0L, "ok"),
          row("n_draws", big, "n_draws")))),
      temporal_forecast_v2 = list(
        good = list(G = G, rho = 1, D = D, grid = grid, filter_output = ff, X_cube = Xf, W = W,
                    n_ahead = 2L, n_draws = 4L, n_threads = 1L),
        bad = c(numeric_rows("D", D), numeric_rows("grid", grid), numeric_rows("W", W), thread_rows, list(
          row("X_cube", set1(Xf, NaN), "X_cube"), row("X_cube", Xf[, , 1:2], "X_cube"),
          row("X_cube", Xf[-1, , ], "X_cube"), row("W", -W, "'W'"), row("W", W[-1, ], "'W'"),
          row("W", W[, 0, drop = FALSE], "'W'"), row("filter_output", ff[1:2], "filter_output"),
          row("filter_output", list(), "filter_output"), row("filter_output", ff_n, "filter_output"),
          row("filter_output", ff_q, "ok"),
          row("filter_output", ff_all("m", NULL)), row("filter_output", lapply(ff, unname)),
          row("filter_output", ff_all("m", set1(fr[[1]]$m, NaN)), "filter_output"),
          row("filter_output", ff_all("nu", Inf), "filter_output"),
          row("filter_output", ff_all("Psi", diag(3)), "filter_output"),
          row("G", set1(G, NaN), "'G'"), row("rho", NA_real_, "'rho'"),
          row("n_ahead", -1L, "n_ahead"), row("n_ahead", big, "X_cube"), row("n_ahead", 0L, "ok"),
          row("n_draws", -1L, "n_draws"), row("n_draws", big, "n_draws"), row("n_draws", 0L, "ok")))),
      spatial_interpolation_v2 = list(
        good = list(G = G, rho = 1, X_new = X_new, D_obs = D, D_new = D_new, D_cross = D_cross, grid = grid,
                    filter_output = ff, W = W, t = 2L, n_draws = 5L, n_threads = 1L),
        bad = c(numeric_rows("X_new", X_new), numeric_rows("D_obs", D), numeric_rows("D_new", D_new),
                numeric_rows("D_cross", D_cross), numeric_rows("grid", grid), numeric_rows("W", W),
                thread_rows, list(
          row("D_obs", D[-1, -1]), row("D_new", diag(3), "D_cross|D_new"), row("D_cross", t(D_cross), "D_cross"),
          row("X_new", X_new[, 1, drop = FALSE], "X_new"), row("W", W[-1, ], "'W'"),
          row("W", matrix(0, 0, 0), "ok"), row("W", -W, "'W'"),
          row("filter_output", list(), "filter_output"), row("filter_output", ff_n, "filter_output"),
          row("filter_output", ff_q, "ok"), row("filter_output", ff_all("m", NULL)),
          row("filter_output", ff_all("C_ww", set1(fr[[1]]$C_ww, NaN)), "filter_output"),
          row("filter_output", ff_all("nu", -1), "filter_output"),
          row("t", 0L, "'t'"), row("t", NA_integer_, "'t'"), row("t", big, "ok"),
          row("n_draws", -1L, "n_draws"), row("n_draws", 0L, "ok"), row("n_draws", big, "n_draws"))))
    )
  })
}

# Runs the table of `routines` in the calling (child) process: each row
# ends as "ok" or "error: <message>". Rows are logged to `log` first, so a
# crash names the row it died on.
rb_run <- function(routines, fixture, table, log) {
  suppressPackageStartupMessages(library(tessera))
  tab <- table(fixture())[routines]
  out <- list()
  for (r in routines) {
    for (i in seq_along(tab[[r]]$bad)) {
      case <- tab[[r]]$bad[[i]]
      cat(r, i, case$arg, "\n", file = log, append = TRUE)
      args <- tab[[r]]$good
      args[case$arg] <- list(case$value)
      got <- tryCatch({ do.call(r, args); "ok" },
                      error = function(e) paste("error:", conditionMessage(e)))
      out[[length(out) + 1]] <- data.frame(routine = r, row = i, arg = case$arg,
                                           expect = case$expect, got = got)
    }
  }
  do.call(rbind, out)
}

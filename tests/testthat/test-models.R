# The model set: the one decoder of a grid matrix, and the labels, tables,
# marginal weights and edges every reader of a fit takes from it.

test_that("a grid matrix decodes alike by name, by position or both, with the routines' defaults", {
  named <- cbind(alpha = c(0.4, 0.9), phi = c(2, 8), rho = c(0.7, 1), nu = c(0.5, 1.5),
                 beta = c(0, 1e-4))
  cases <- list(named = named, unnamed = unname(named),
                reordered = named[, c("beta", "rho", "alpha", "nu", "phi")],
                partly = cbind(named[, 1:3], named[, 4], named[, 5]),
                frame = as.data.frame(named))
  for (nm in names(cases)) {
    ms <- tessera:::model_set(cases[[nm]])
    for (f in colnames(named)) expect_identical(ms[[f]], unname(named[, f]), info = paste(nm, f))
    expect_identical(ms$kernel, c("2 0.5", "8 1.5"), info = nm)
  }
  # A field the matrix leaves out takes the routines' value: rho 1, the
  # exponential kernel, beta 1.
  ms <- tessera:::model_set(named[, c("phi", "alpha")])
  expect_identical(ms[c("alpha", "rho", "nu", "beta")],
                   list(alpha = c(0.4, 0.9), rho = c(1, 1), nu = c(0.5, 0.5), beta = c(1, 1)))
  expect_identical(ms$given, c("alpha", "phi"))
  for (bad in list("a", matrix(1, 2, 1), cbind(alpha = 1, rho = 1), matrix(numeric(0), 2, 0),
                   list(alpha = 1)))
    expect_error(tessera:::model_set(bad), "'grid' must")
  # Models that share (phi, nu) share a kernel: one entry each, first model.
  g <- cbind(alpha = c(0.4, 0.7, 0.9), phi = c(2, 2, 4), rho = 1, nu = 0.5, beta = 1)
  expect_identical(tessera:::kernel_models(tessera:::model_set(g)), c("2 0.5" = 1L, "4 0.5" = 3L))
})

test_that("labels and tables name a field only where the models differ in it", {
  base <- cbind(alpha = c(0.4, 0.9), phi = c(2, 8), rho = c(0.7, 1), nu = 0.5, beta = 1e-4)
  cases <- list(
    list(g = base, cols = c("alpha", "phi", "rho")),
    list(g = replace(base, cbind(2, 4), 1.5), cols = c("alpha", "phi", "rho", "nu")),
    list(g = replace(base, cbind(2, 5), 0), cols = c("alpha", "phi", "rho", "beta")))
  for (cs in cases) {
    ms <- tessera:::model_set(cs$g)
    info <- paste(cs$cols, collapse = ",")
    expect_identical(names(tessera:::model_table(ms)), cs$cols, info = info)
    lab <- tessera:::model_labels(ms)
    expect_false(anyDuplicated(lab) > 0, info = info)
    # every label reads back its model's value of each field it names
    for (f in cs$cols)
      expect_equal(as.numeric(sub(paste0(".*\\b", f, "=([^,]+).*"), "\\1", lab)), cs$g[, f],
                   info = paste(info, f))
    expect_identical(tessera:::model_table(ms, 2:1)$alpha, c(0.9, 0.4), info = info)
  }
})

test_that("marginal weights sum each level's models; edges are where they peak at an end", {
  g <- as.matrix(expand.grid(alpha = c(0.4, 0.7, 0.95), phi = c(1, 3, 9), rho = c(0.7, 0.9, 1),
                             nu = c(0.5, 1.5)))
  g <- cbind(g, beta = 1e-4)
  ms <- tessera:::model_set(g)
  set.seed(1)
  w <- stats::rexp(nrow(g))
  w <- w / sum(w)
  for (d in c("alpha", "phi", "rho", "nu")) {
    ref <- stats::aggregate(w, list(level = g[, d]), sum)
    mw <- tessera:::marginal_weights(ms, d, weight = w, twice = 2 * w)
    expect_equal(mw[[d]], ref$level, info = d)
    expect_equal(mw$weight, ref$x, tolerance = 1e-14, info = d)
    expect_equal(mw$twice, 2 * ref$x, tolerance = 1e-14, info = d)
  }
  # A point mass on one model: the fields at an end level are edges. The
  # effective range of phi = 9 under nu = 0.5 (3.0 / 9) is the shortest of
  # both smoothnesses (4.74 / 9 under nu = 1.5).
  on <- function(a, p, r, v) as.numeric(g[, "alpha"] == a & g[, "phi"] == p & g[, "rho"] == r &
                                           g[, "nu"] == v)
  dims <- c("alpha", "phi", "range", "rho")
  cases <- list(
    list(w = on(0.4, 3, 0.9, 0.5), edges = list(alpha = c(TRUE, 0.4, 0.7))),
    list(w = on(0.95, 9, 1, 0.5), edges = list(alpha = c(FALSE, 0.95, 0.7),
                                               phi = c(FALSE, 9, 3), range = c(TRUE, 0.333, 0.527),
                                               rho = c(FALSE, 1, 0.9))),
    list(w = on(0.7, 3, 0.9, 1.5), edges = list()))
  for (cs in cases) {
    e <- tessera:::model_edges(ms, cs$w, dims)
    info <- paste(names(cs$edges), collapse = ",")
    expect_identical(names(e), names(cs$edges), info = info)
    for (d in names(e))
      expect_equal(c(e[[d]]$low, e[[d]]$edge, e[[d]]$inner), cs$edges[[d]], info = paste(info, d))
  }
  # Fewer than three levels make no edge.
  expect_length(tessera:::model_edges(ms, on(0.4, 3, 0.9, 0.5), "nu"), 0)
})

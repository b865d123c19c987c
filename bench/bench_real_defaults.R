# Default fits on real data: does the edge warning fire, how far did the grid
# extension go (rounds, models added, the stacked one-step log score gained
# per observation in each round), and how wide is kriging at a held-out
# station at the first fitted step against its median step (the ratio of the
# 95% interval widths). Data sets, where their packages are installed:
#   wind      gstat `wind`: 11 Irish stations, daily sqrt speed, 1961 (BIR held out)
#   PM10      gstat `DE_RB_2005`: German rural stations, log(1 + PM10), days 1-93 of 2005
#   air       spacetime `air`: German rural PM10, log(1 + PM10), first 90 days of 2005
#   NETemp    spBayes `NETemp.dat`: north-east US monthly temperature, 60 stations, 36 months
#   ozone2    fields `ozone2`: Midwest daily ozone, stations observed on >= 80% of 89 days
#   Colorado  fields `COmonthlyMet`: monthly maximum temperature, 30 stations, 4 years
# Run from the package root against an installed build (one thread):
#   Rscript bench/bench_real_defaults.R [library path]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(tessera))
threads <- as.integer(Sys.getenv("TESSERA_THREADS", "1"))
has <- function(p) requireNamespace(p, quietly = TRUE)
load_data <- function(name, pkg) { e <- new.env(); utils::data(list = name, package = pkg, envir = e); e }

# Long table from a station x step matrix, with the held-out station apart.
long_from <- function(Z, xy, times, extra = NULL, held) {
  n <- nrow(Z); TT <- ncol(Z)
  g <- expand.grid(i = seq_len(n), t = seq_len(TT))
  df <- data.frame(site = sprintf("s%03d", g$i), time = times[g$t], z = Z[cbind(g$i, g$t)],
                   cx = xy[g$i, 1], cy = xy[g$i, 2])
  if (!is.null(extra)) for (nm in names(extra)) df[[nm]] <- extra[[nm]](g$i, g$t)
  list(train = df[g$i != held, ], held = df[g$i == held, ])
}

sets <- list()
if (has("gstat")) {
  sets$wind <- function() {
    e <- load_data("wind", "gstat")
    dms <- function(s) (as.numeric(sub("d.*", "", s)) + as.numeric(sub(".*d([0-9]+)'.*", "\\1", s)) / 60) *
      ifelse(grepl("[WS]", s), -1, 1)
    codes <- as.character(e$wind.loc$Code)
    xy <- cbind(dms(as.character(e$wind.loc$Longitude)), dms(as.character(e$wind.loc$Latitude)))
    rows <- which(e$wind$year == 61)
    Z <- t(sqrt(as.matrix(e$wind[rows, codes])))
    doy <- seq_along(rows)
    extra <- list(s = function(i, t) sin(2 * pi * doy[t] / 365.25),
                  c = function(i, t) cos(2 * pi * doy[t] / 365.25))
    c(long_from(Z, xy, doy, extra, match("BIR", codes)),
      list(formula = z ~ s + c, distance = "great_circle"))
  }
  sets$PM10 <- function() {
    e <- load_data("DE_RB_2005", "gstat")
    full <- as(e$DE_RB_2005, "STFDF")
    days <- 1:93
    Z <- matrix(full$PM10, length(full@sp))[, days]
    keep <- which(rowMeans(is.na(Z)) < 0.5)
    Z <- log1p(Z[keep, ])
    xy <- sp::coordinates(full@sp)[keep, ] / 1e5
    alt <- full@sp$station_altitude[keep]
    held <- which.min(rowMeans(is.na(Z)))
    c(long_from(Z, xy, days, list(altitude = function(i, t) alt[i]), held),
      list(formula = z ~ altitude, distance = "euclidean"))
  }
}
if (has("spacetime")) sets$air <- function() {
  e <- load_data("air", "spacetime")
  days <- which(format(e$dates, "%Y") == "2005")[1:90]
  Z <- e$air[, days]
  keep <- which(rowMeans(is.na(Z)) < 0.2)
  Z <- log1p(Z[keep, ])
  xy <- sp::coordinates(e$stations)[keep, ]
  c(long_from(Z, xy, seq_along(days), NULL, which.min(rowMeans(is.na(Z)))),
    list(formula = z ~ 1, distance = "great_circle"))
}
if (has("spBayes")) sets$NETemp <- function() {
  e <- load_data("NETemp.dat", "spBayes")
  d <- e$NETemp.dat
  set.seed(1)
  st <- sort(sample(nrow(d), 60))
  Z <- as.matrix(d[st, grep("^y\\.", names(d))[1:36]])
  xy <- as.matrix(d[st, c("UTMX", "UTMY")]) / 1e5
  elev <- d$elev[st] / 1000
  month <- rep(1:12, 3)
  extra <- list(elev = function(i, t) elev[i], s = function(i, t) sin(2 * pi * month[t] / 12),
                c = function(i, t) cos(2 * pi * month[t] / 12))
  c(long_from(Z, xy, 1:36, extra, 1), list(formula = z ~ elev + s + c, distance = "euclidean"))
}
if (has("fields")) {
  sets$ozone2 <- function() {
    e <- load_data("ozone2", "fields")
    Z <- t(e$ozone2$y)
    keep <- which(rowMeans(is.na(Z)) < 0.2)
    c(long_from(Z[keep, ], e$ozone2$lon.lat[keep, ], seq_len(ncol(Z)), NULL,
                which.min(rowMeans(is.na(Z[keep, ])))),
      list(formula = z ~ 1, distance = "great_circle"))
  }
  sets$Colorado <- function() {
    e <- load_data("COmonthlyMet", "fields")
    yi <- match((max(e$CO.years) - 3):max(e$CO.years), e$CO.years)
    hi <- e$CO.tmax[yi, , , drop = FALSE]
    complete <- which(apply(!is.na(hi), 3, all))
    set.seed(1)
    st <- sort(sample(complete, 30))
    Z <- t(apply(hi[, , st], 3, function(m) as.vector(t(m))))
    xy <- as.matrix(e$CO.loc[st, c("lon", "lat")])
    elev <- e$CO.elev[st] / 1000
    month <- rep(1:12, length(yi))
    extra <- list(elev = function(i, t) elev[i], s = function(i, t) sin(2 * pi * month[t] / 12),
                  c = function(i, t) cos(2 * pi * month[t] / 12))
    c(long_from(Z, xy, seq_along(month), extra, 1),
      list(formula = z ~ elev + s + c, distance = "great_circle"))
  }
}

cat("tessera", format(utils::packageVersion("tessera")), "from", find.package("tessera"), "\n")
rows <- list()
for (nm in names(sets)) {
  d <- sets[[nm]]()
  warn <- character(0)
  t0 <- proc.time()[["elapsed"]]
  fit <- withCallingHandlers(
    tessera_fit(d$formula, d$train, site = "site", time = "time", coords = c("cx", "cy"),
                distance = d$distance, n_threads = threads, seed = 1, verbose = FALSE),
    warning = function(w) { warn <<- c(warn, conditionMessage(w)); invokeRestart("muffleWarning") })
  secs <- proc.time()[["elapsed"]] - t0
  nd <- d$held
  nd$site <- "held"
  p <- predict(fit, nd, seed = 2)
  width <- p$upper - p$lower
  ok <- is.finite(width)
  ext <- fit$extension
  edge <- grep("edge of the grid", warn, value = TRUE)
  rows[[nm]] <- data.frame(
    data = nm, sites = length(fit$record$sites), steps = length(fit$record$times),
    models = nrow(fit$grid), rounds = ext$done,
    gains = if (length(ext$gain)) paste(signif(ext$gain, 2), collapse = "/") else "-",
    capped = if (is.null(ext$capped)) "-" else ext$capped, edge_warning = length(edge) > 0,
    krige_w1_over_median = width[1] / stats::median(width[ok]), seconds = round(secs, 1))
  if (length(edge)) cat(nm, ": ", edge, "\n", sep = "")
}
out <- do.call(rbind, rows)
print(out, digits = 3, row.names = FALSE)
cat(sprintf("default fits with an edge warning: %d of %d\n", sum(out$edge_warning), nrow(out)))

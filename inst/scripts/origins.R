# Forecast scores over rolling origins on real data: at each origin a fresh
# tessera_fit() on the window before it, forecasts 1..H steps ahead at the
# fitted stations, scored against the baselines a user would pick instead,
# fitted on the same window.
#
#   Rscript origins.R [OUTPUT_FOLDER] [--configs=NAME,...] [--sets=NAME,...]
#   (tools/origins runs it)
#
# Environment: TESSERA_CONFIGS (as --configs; default "defaults"), TESSERA_SETS
# (as --sets; default "wind,pm10,netemp"), TESSERA_THREADS (default 0: the
# runtime's choice), TESSERA_ORIGINS (only the first k origins of each set).
#
# Data sets, each scored on its modelled scale:
#   wind    gstat `wind`: daily mean wind speed (knots) at the 10 Irish stations
#           other than BIR and MUL; sqrt(knots). Window: the 365 days up to
#           and including the origin; origins 31 December 1961 and every 61
#           days after (6); 1-7 days ahead; z ~ 1, great-circle distances on
#           the stations' longitude and latitude.
#   pm10    gstat `DE_RB_2005`: daily mean PM10 (ug/m3) at German rural
#           background stations, 2005; log1p(PM10). Window: the 93 days up to
#           and including the origin, every station with a value in it (gaps
#           left as missing site-days); origins days 93, 136, 179, 222, 265
#           and 308 of 2005; 1-7 days ahead; z ~ 1, UTM coordinates in km.
#   netemp  spBayes `NETemp.dat`: a data frame of 356 weather stations in the
#           north-eastern US, one row each: `elev` (elevation, m), `UTMX`,
#           `UTMY` (projected coordinates, m; used in km), then `y.1` ..
#           `y.129`, the monthly mean temperatures (degrees C) of January 2000
#           to September 2010, none missing. 150 stations are drawn after
#           set.seed(2003) (the first 150 of one permutation; its next 120
#           are the kriging stations, not scored here). Window: months
#           1..origin; origins months 36 and 42; 1-6 months ahead;
#           z ~ elev + sin(2 pi month / 12) + cos(2 pi month / 12). Optional:
#           skipped with a message when spBayes is not installed.
#
# Baselines, from the same window as the fit:
#   persistence  the station's last observed value plus its own observed
#                changes over the lead from that value to the target (an
#                ensemble); a station without such a pair takes the pooled
#                changes of all stations at that lead.
#   climatology  wind: the station's values whose day of the year is within
#                30 days of the target's (on the 365-day window these are
#                the last 3-4 weeks before the origin and the window's first
#                month, the same season a year earlier); pm10: all the
#                station's values; netemp: the station's mean of the target's
#                calendar month plus the deviations from such means pooled
#                over the stations for that month, each widened by
#                sqrt((k + 1) / (k - 1)) for a mean of k values, so that the
#                spread also carries the error of a mean of 3 or 4 years.
#
# Scores: CRPS from the draws (tessera: its predictive draws; a baseline: its
# ensemble), coverage and width of the central 95% interval from their
# quantiles; means over origins x stations x horizons where observed. The
# table gives, per data set and method, the all-horizon CRPS, h = 1, h 5-7
# (netemp: h 5-6), coverage and width, and for tessera the ratio of its CRPS
# to the better baseline's. PM10 coverage is also given in thirds of the
# stations by their day-to-day variability (sd of first differences in the
# window, thirds at each origin).
#
# tessera configurations: named lists of extra arguments of tessera_fit()
# (`tessera_configs` below, or TESSERA_CONFIGS="list(name = list(...), ...)"
# as an R expression), so that a before/after comparison is one run with the
# same seeds. An argument the installed tessera_fit() does not take is
# dropped with a message.
suppressPackageStartupMessages(library(tessera))
for (pkg in c("gstat", "spacetime", "sp", "zoo"))
  if (!requireNamespace(pkg, quietly = TRUE))
    stop("origins.R needs the packages gstat and spacetime (Debian: apt-get install ",
         "r-cran-gstat r-cran-spacetime)")
suppressPackageStartupMessages(library(spacetime))
source(local({   # the shared scores: beside this script, else the installed copy
  own <- c(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)),
           unlist(lapply(sys.frames(), function(f) f$ofile)))
  near <- file.path(dirname(own), "scoring_helpers.R")
  near <- near[file.exists(near)]
  if (length(near)) near[length(near)]
  else system.file("scripts", "scoring_helpers.R", package = "tessera", mustWork = TRUE)
}))
t_start <- proc.time()[["elapsed"]]

tessera_configs <- list(
  defaults = list(),
  before = list(site_level = "none", site_scale = FALSE, horizons = 1),
  after = list())

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, env, default) {
  hit <- sub(sprintf("^--%s=", name), "", grep(sprintf("^--%s=", name), args, value = TRUE))
  if (length(hit)) return(hit[length(hit)])
  v <- Sys.getenv(env, ""); if (nzchar(v)) v else default
}
pos <- grep("^--", args, value = TRUE, invert = TRUE)
out <- if (length(pos)) pos[[1]] else "out"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
threads <- as.integer(Sys.getenv("TESSERA_THREADS", "0"))
n_origins <- as.integer(Sys.getenv("TESSERA_ORIGINS", "0"))
sets <- strsplit(opt("sets", "TESSERA_SETS", "wind,pm10,netemp"), ",")[[1]]

# The configurations asked for, each checked against the installed fit.
configs <- local({
  asked <- opt("configs", "TESSERA_CONFIGS", "defaults")
  cf <- if (grepl("^\\s*list\\(", asked)) eval(parse(text = asked), baseenv()) else {
    nm <- trimws(strsplit(asked, ",")[[1]])
    if (!all(nm %in% names(tessera_configs)))
      stop("configs: unknown name(s) ", paste(setdiff(nm, names(tessera_configs)), collapse = ", "),
           "; known: ", paste(names(tessera_configs), collapse = ", "))
    tessera_configs[nm]
  }
  if (!is.list(cf) || is.null(names(cf)) || any(!nzchar(names(cf))))
    stop("configs: must be a named list of argument lists")
  accepted <- setdiff(names(formals(tessera::tessera_fit)),
                      c("formula", "data", "site", "time", "coords", "Y", "X"))
  for (k in names(cf)) {
    drop <- setdiff(names(cf[[k]]), accepted)
    if (length(drop))
      message(sprintf("config %s: dropped %s (not an argument this tessera_fit() takes)", k,
                      paste(drop, collapse = ", ")))
    cf[[k]] <- cf[[k]][setdiff(names(cf[[k]]), drop)]
  }
  cf
})
cat(sprintf("tessera %s; configurations: %s; threads %d\n", utils::packageVersion("tessera"),
            paste(sprintf("%s = %s", names(configs), vapply(configs, function(a)
              if (length(a)) paste(deparse(a, width.cutoff = 500L), collapse = "") else "defaults",
              "")), collapse = "; "), threads))

# ---- data sets ---------------------------------------------------------------
# Each: Z (stations x times, modelled scale, NA where missing), the stations'
# table (id, coordinates, covariates), the time axis, the origins (index of
# the last fitted time), window(o) (fitted time indices), H, the model
# formula and fit arguments, and climatology(Zw, win, t) (per station of the
# window matrix Zw, the values standing for time t).

wind_set <- function() {
  env <- new.env()
  utils::data("wind", package = "gstat", envir = env)
  wind <- env$wind; wl <- env$wind.loc
  dms <- function(s) {   # "51d56'N" -> 51.933; west and south negative
    deg <- as.numeric(sub("d.*", "", s)); min <- as.numeric(sub(".*d([0-9]+)'.*", "\\1", s))
    (deg + min / 60) * ifelse(grepl("[WS]", s), -1, 1)
  }
  keep <- !as.character(wl$Code) %in% c("BIR", "MUL")
  codes <- as.character(wl$Code)[keep]
  st <- data.frame(station = codes, lon = dms(as.character(wl$Longitude))[keep],
                   lat = dms(as.character(wl$Latitude))[keep])
  day <- as.Date(sprintf("19%02d-%02d-%02d", wind$year, wind$month, wind$day))
  doy <- as.numeric(format(day, "%j"))
  list(name = "wind", scale = "sqrt(knots)", Z = t(sqrt(as.matrix(wind[, codes]))), sites = st,
       times = day, time_col = "day", coords = c("lon", "lat"), formula = z ~ 1,
       fit_args = list(distance = "great_circle"),
       origins = match(as.Date("1961-12-31") + 61 * 0:5, day),
       window = function(o) (o - 364):o, H = 7,
       climatology = function(Zw, win, t) {
         gap <- abs(doy[win] - doy[t]); gap <- pmin(gap, 365 - gap)
         lapply(seq_len(nrow(Zw)), function(j) Zw[j, gap <= 30])
       })
}

pm10_set <- function() {
  env <- new.env()
  utils::data("DE_RB_2005", package = "gstat", envir = env)
  full <- as(env$DE_RB_2005, "STFDF")   # every station x day, NA where not measured
  xy <- sp::coordinates(full@sp) / 1000
  st <- data.frame(station = row.names(full@sp), x = xy[, 1], y = xy[, 2])
  list(name = "pm10", scale = "log1p(ug/m3)",
       Z = log1p(matrix(full$PM10, length(full@sp))), sites = st,
       times = as.Date(zoo::index(full@time)), time_col = "day", coords = c("x", "y"),
       formula = z ~ 1, fit_args = list(), origins = c(93, 136, 179, 222, 265, 308),
       window = function(o) (o - 92):o, H = 7,
       climatology = function(Zw, win, t) lapply(seq_len(nrow(Zw)), function(j) Zw[j, ]))
}

netemp_set <- function() {
  if (!requireNamespace("spBayes", quietly = TRUE)) {
    message("netemp: skipped, the spBayes package is not installed ",
            "(Rscript -e 'install.packages(\"spBayes\")')")
    return(NULL)
  }
  env <- new.env()
  utils::data("NETemp.dat", package = "spBayes", envir = env)
  d <- env$NETemp.dat
  ycols <- grep("^y\\.[0-9]+$", names(d), value = TRUE)
  stopifnot(identical(ycols, paste0("y.", seq_along(ycols))))
  set.seed(2003)
  pick <- sample(nrow(d))[1:150]   # [151:270]: the kriging stations
  st <- data.frame(station = sprintf("ne%03d", pick), x = d$UTMX[pick] / 1000,
                   y = d$UTMY[pick] / 1000, elev = d$elev[pick])
  cal <- (seq_along(ycols) - 1) %% 12 + 1   # y.1 is January 2000
  list(name = "netemp", scale = "degrees C", Z = as.matrix(d[pick, ycols]), sites = st,
       times = seq_along(ycols), time_col = "month", coords = c("x", "y"),
       # sinpi(month / 6) is sin(2 pi month / 12): tessera_fit() reads every
       # name in a formula as a column of the data, `pi` too.
       formula = z ~ elev + sinpi(month / 6) + cospi(month / 6),
       fit_args = list(), origins = c(36, 42), window = function(o) seq_len(o), H = 6,
       climatology = function(Zw, win, t) {
         same <- Zw[, cal[win] == cal[t], drop = FALSE]
         k <- rowSums(!is.na(same)); m <- rowMeans(same, na.rm = TRUE)
         dev <- (same - m) * sqrt((k + 1) / (k - 1))
         dev <- dev[is.finite(dev)]
         lapply(m, function(mj) mj + dev)
       })
}

# ---- baselines -----------------------------------------------------------------
# Persistence h steps past the window: the last value plus the changes over
# the same lead. Returns per station the ensemble, and counts the stations
# that fell back to pooled changes (or, with none at that lead, to their values).
persistence <- function(Zw, h) {
  W <- ncol(Zw)
  changes <- function(v, lead) {
    if (lead >= W) return(numeric(0))
    x <- v[-seq_len(lead)] - v[seq_len(W - lead)]
    x[!is.na(x)]
  }
  last <- apply(Zw, 1, function(v) max(which(!is.na(v))))
  fell <- 0L
  ens <- lapply(seq_len(nrow(Zw)), function(j) {
    lead <- W + h - last[j]
    chg <- changes(Zw[j, ], lead)
    if (!length(chg)) {
      fell <<- fell + 1L
      chg <- unlist(lapply(seq_len(nrow(Zw)), function(i) changes(Zw[i, ], lead)))
      if (!length(chg)) return(Zw[j, !is.na(Zw[j, ])])
    }
    Zw[j, last[j]] + chg
  })
  attr(ens, "fallbacks") <- fell
  ens
}

# ---- one origin ------------------------------------------------------------------
long_rows <- function(ds, st, tt) {
  i <- rep(st, length(tt)); t <- rep(tt, each = length(st))
  df <- data.frame(ds$sites[i, , drop = FALSE], time = ds$times[t], z = ds$Z[cbind(i, t)],
                   row.names = NULL)
  names(df)[names(df) == "time"] <- ds$time_col
  df
}

run_origin <- function(ds, k) {
  o <- ds$origins[k]; win <- ds$window(o)
  st <- which(rowSums(!is.na(ds$Z[, win, drop = FALSE])) > 0)
  Zw <- ds$Z[st, win, drop = FALSE]
  train <- long_rows(ds, st, win)
  fut <- long_rows(ds, st, o + seq_len(ds$H))
  h <- rep(seq_len(ds$H), each = length(st))
  # Stations' day-to-day variability in the window, split in thirds.
  sdd <- apply(Zw, 1, function(v) stats::sd(diff(v), na.rm = TRUE))
  third <- cut(rank(sdd, na.last = "keep", ties.method = "first"), 3,
               labels = c("calm", "middle", "variable"))
  cells <- data.frame(data = ds$name, origin = format(ds$times[o]), station = fut$station, h = h,
                      z = fut$z, third = third[rep(seq_along(st), ds$H)])
  scored <- list()
  fell <- 0L
  pers <- unlist(lapply(seq_len(ds$H), function(hh) {
    e <- persistence(Zw, hh); fell <<- fell + attr(e, "fallbacks"); e
  }), recursive = FALSE)
  clim <- unlist(lapply(o + seq_len(ds$H), function(t) ds$climatology(Zw, win, t)),
                 recursive = FALSE)
  scored$persistence <- cell_scores(pers, fut$z)
  scored$climatology <- cell_scores(clim, fut$z)
  seed <- 1000 * match(ds$name, c("wind", "pm10", "netemp")) + k
  times <- list()
  for (cfg in names(configs)) {
    fa <- c(list(formula = ds$formula, data = train, site = "station", time = ds$time_col,
                 coords = ds$coords, n_threads = threads, seed = seed, verbose = FALSE),
            ds$fit_args)
    fa <- utils::modifyList(fa, configs[[cfg]])
    t0 <- proc.time()[["elapsed"]]
    warned <- character(0)
    res <- tryCatch({
      fit <- withCallingHandlers(do.call(tessera_fit, fa), warning = function(w) {
        warned <<- c(warned, conditionMessage(w)); invokeRestart("muffleWarning")
      })
      t1 <- proc.time()[["elapsed"]]
      p <- predict(fit, fut, draws = TRUE, seed = seed + 500)
      list(draws = attr(p, "draws"), fit = t1 - t0, predict = proc.time()[["elapsed"]] - t1,
           M = nrow(fit$grid))
    }, error = function(e) {
      message(sprintf("%s origin %s [%s]: failed: %s", ds$name, format(ds$times[o]), cfg,
                      conditionMessage(e)))
      NULL
    })
    method <- paste0("tessera:", cfg)
    scored[[method]] <- if (is.null(res)) cell_scores(vector("list", nrow(fut)), fut$z)
                        else cell_scores(res$draws, fut$z)
    times[[cfg]] <- data.frame(data = ds$name, origin = format(ds$times[o]), config = cfg,
                               stations = length(st), times = length(win),
                               models = if (is.null(res)) NA else res$M,
                               fit_s = if (is.null(res)) NA else res$fit,
                               predict_s = if (is.null(res)) NA else res$predict,
                               warnings = paste(warned, collapse = " / "))
    cat(sprintf("%-6s origin %s [%s]: %d stations x %d times, %s models, fit %.1f s, predict %.1f s\n",
                ds$name, format(ds$times[o]), cfg, length(st), length(win),
                format(times[[cfg]]$models), times[[cfg]]$fit_s, times[[cfg]]$predict_s))
    # The grid-edge warnings say where the weights sit; one line each, not a pile at the end.
    for (w in unique(warned)) cat("       warning:", w, "\n")
  }
  if (fell) cat(sprintf("       persistence: %d station-horizons took pooled changes\n", fell))
  list(cells = do.call(rbind, lapply(names(scored), function(m)
         data.frame(cells, method = m, scored[[m]]))),
       times = do.call(rbind, times))
}

# ---- run -------------------------------------------------------------------------
makers <- list(wind = wind_set, pm10 = pm10_set, netemp = netemp_set)
if (!all(sets %in% names(makers)))
  stop("sets: unknown name(s) ", paste(setdiff(sets, names(makers)), collapse = ", "),
       "; known: ", paste(names(makers), collapse = ", "))
runs <- list()
for (s in sets) {
  ds <- makers[[s]]()
  if (is.null(ds)) next
  if (n_origins > 0) ds$origins <- utils::head(ds$origins, n_origins)
  for (k in seq_along(ds$origins)) runs[[length(runs) + 1]] <- run_origin(ds, k)
}
cells <- do.call(rbind, lapply(runs, `[[`, "cells"))
timing <- do.call(rbind, lapply(runs, `[[`, "times"))

# ---- tables ----------------------------------------------------------------------
methods <- c("persistence", "climatology", paste0("tessera:", names(configs)))
cells$method <- factor(cells$method, methods)
cells$data <- factor(cells$data, intersect(c("wind", "pm10", "netemp"), unique(cells$data)))
summarise <- function(d) {
  ok <- !is.na(d$crps)
  c(crps = mean(d$crps[ok]), covered = mean(d$covered[ok]), width = mean(d$width[ok]),
    n = sum(ok))
}
by_groups <- function(d, keys) {
  g <- split(d, d[keys], drop = TRUE)
  r <- do.call(rbind, lapply(g, function(x) cbind(x[1, keys, drop = FALSE], t(summarise(x)))))
  r <- r[do.call(order, unname(as.list(r[keys]))), , drop = FALSE]
  rownames(r) <- NULL
  r
}
main <- by_groups(cells, c("data", "method"))
h1 <- by_groups(cells[cells$h == 1, ], c("data", "method"))
late <- by_groups(cells[cells$h >= 5, ], c("data", "method"))
tab <- data.frame(data = main$data, method = main$method, crps = main$crps,
                  crps_h1 = h1$crps[match(paste(main$data, main$method), paste(h1$data, h1$method))],
                  crps_h5_7 = late$crps[match(paste(main$data, main$method),
                                              paste(late$data, late$method))],
                  coverage = main$covered, width = main$width, n = main$n)
# A tessera row over the better baseline of its data set, column by column.
for (col in c("crps", "crps_h1", "crps_h5_7")) {
  best <- tapply(ifelse(grepl("^tessera", tab$method), NA, tab[[col]]), tab$data, min, na.rm = TRUE)
  tab[[paste0("ratio", sub("crps", "", col))]] <-
    ifelse(grepl("^tessera", tab$method), tab[[col]] / best[as.character(tab$data)], NA)
}
tab <- tab[, c("data", "method", "crps", "crps_h1", "crps_h5_7", "coverage", "width", "ratio",
               "ratio_h1", "ratio_h5_7", "n")]
by_h <- by_groups(cells, c("data", "method", "h"))
names(by_h)[names(by_h) == "covered"] <- "coverage"
pm <- cells[cells$data == "pm10" & !is.na(cells$third), ]
thirds <- if (nrow(pm)) by_groups(pm, c("method", "third")) else
  data.frame(method = character(0), third = character(0), covered = numeric(0),
             width = numeric(0), crps = numeric(0), n = numeric(0))
names(thirds)[names(thirds) == "covered"] <- "coverage"

md <- function(d, digits = 3) {
  f <- vapply(d, function(x) {
    if (!is.numeric(x)) return(as.character(x))
    whole <- all(x == round(x), na.rm = TRUE)
    ifelse(is.na(x), "-", formatC(x, if (whole) 0 else digits, format = "f"))
  }, character(nrow(d)))
  if (!is.matrix(f)) f <- matrix(f, 1, dimnames = list(NULL, names(d)))
  cat(paste0("| ", paste(names(d), collapse = " | "), " |\n"),
      paste0("|", paste(rep("---", ncol(d)), collapse = "|"), "|\n"),
      paste0("| ", apply(f, 1, paste, collapse = " | "), " |\n"), sep = "")
}
cat("\nForecast scores over rolling origins, on the modelled scales (wind: sqrt(knots);\n",
    "pm10: log1p(ug/m3); netemp: degrees C). CRPS (lower is better) over origins x stations x\n",
    "horizons; h5_7 is h 5-7 (netemp: h 5-6); coverage and width of the central 95% interval;\n",
    "ratio: tessera's CRPS over the better baseline's (below 1: tessera is better).\n\n", sep = "")
md(tab)
cat("\nCRPS by horizon:\n\n")
wide <- stats::reshape(by_h[, c("data", "method", "h", "crps")], idvar = c("data", "h"),
                       timevar = "method", direction = "wide")
names(wide) <- sub("^crps\\.", "", names(wide))
md(wide[order(wide$data, wide$h), ])
if (nrow(thirds)) {
  cat("\nPM10: coverage of the 95% interval in thirds of the stations by day-to-day variability\n",
      "(sd of the first differences in the window, thirds at each origin):\n\n", sep = "")
  md(thirds[, c("method", "third", "coverage", "width", "crps", "n")])
}
utils::write.csv(tab, file.path(out, "origins.csv"), row.names = FALSE)
utils::write.csv(by_h, file.path(out, "origins_by_horizon.csv"), row.names = FALSE)
utils::write.csv(thirds, file.path(out, "origins_pm10_thirds.csv"), row.names = FALSE)
utils::write.csv(timing, file.path(out, "origins_timing.csv"), row.names = FALSE)
utils::write.csv(cells, file.path(out, "origins_cells.csv"), row.names = FALSE)
cat("\nFit and predict times by data set and configuration (s):\n\n")
tt <- stats::aggregate(cbind(fit_s, predict_s) ~ data + config, timing, sum)
md(tt, 1)
cat(sprintf("\nTables written to %s (origins*.csv)\nTotal run time %.1f s\n",
            normalizePath(out), proc.time()[["elapsed"]] - t_start))

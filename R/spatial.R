# Spatial classes in and out: spacetime STFDF/STSDF/STIDF objects and sf
# points become the long table the record is built from (site, time and
# coordinate columns), and the fit remembers their coordinate reference so
# that predict() can hand back sf points. sf and spacetime are suggested
# only: nothing here runs unless the user's data already are of their class.

is_spatial_input <- function(x) inherits(x, "ST") || inherits(x, "sf")

need_package <- function(pkg, arg) {
  if (!requireNamespace(pkg, quietly = TRUE))
    arg_error(arg, "is a ", pkg, " object, but package '", pkg, "' is not installed")
}

# Names for the coordinate columns: longitude and latitude where the data are
# geographic, the data's own names otherwise (sp's generic coords.x1/x2 read
# better as easting/northing); never a name the data already use.
coordinate_names <- function(xy_names, longlat, taken) {
  nm <- if (longlat) c("lon", "lat")
        else if (is.null(xy_names) || identical(xy_names[1:2], c("coords.x1", "coords.x2")) ||
                 identical(toupper(xy_names[1:2]), c("X", "Y")))
          c("easting", "northing")
        else xy_names[1:2]
  while (any(nm %in% taken)) nm <- paste0(".", nm)
  nm
}

# Site keys from coordinates alone (STIDF, sf without a site column): one key
# per distinct point, numbered in order of first appearance.
keys_by_point <- function(xy) {
  k <- paste(format(xy[, 1], digits = 15), format(xy[, 2], digits = 15))
  match(k, unique(k))
}

# A daily series is often kept as POSIXct midnights (xts indexes do that);
# it reads as Dates when every time is a midnight and every interval a day.
daily_as_date <- function(tm, end = NULL) {
  if (!inherits(tm, "POSIXct")) return(tm)
  tz <- attr(tm, "tzone"); if (is.null(tz)) tz <- ""
  day <- as.Date(format(tm, "%Y-%m-%d", tz = tz))
  midnight <- all(as.numeric(as.POSIXct(format(day), tz = tz)) == as.numeric(tm))
  daily <- if (!is.null(end)) all(abs(as.numeric(end) - as.numeric(tm) - 86400) < 1e-6)
           else length(tm) > 1 && all(diff(sort(unique(as.numeric(day)))) >= 1)
  if (midnight && daily) day else tm
}

crs_of_sp <- function(sp_obj) {
  if (!requireNamespace("sf", quietly = TRUE)) return(NULL)
  wkt <- comment(methods::slot(sp_obj, "proj4string"))
  p4 <- methods::slot(methods::slot(sp_obj, "proj4string"), "projargs")
  # An "+init=epsg:" string is read by its code: the proj4 route loses the
  # code and warns that it is deprecated.
  epsg <- regmatches(p4, regexec("\\+init=epsg:([0-9]+)", p4))[[1]]
  crs <- if (!is.null(wkt)) sf::st_crs(wkt)
         else if (length(epsg) == 2) sf::st_crs(as.integer(epsg[2]))
         else if (!is.na(p4)) suppressWarnings(sf::st_crs(p4))
         else NULL
  if (is.null(crs) || is.na(crs)) NULL else crs
}

# spacetime: one row per data row, the sp part's attributes (a station's
# altitude, say) repeated over its times; time-varying columns win a clash.
spacetime_long <- function(x, site, time, arg) {
  need_package("spacetime", arg)
  sp_obj <- x@sp
  xy <- sp::coordinates(sp_obj)
  tm <- zoo::index(x@time)
  end <- if (methods::.hasSlot(x, "endTime")) x@endTime
  nsp <- nrow(xy); nt <- length(tm)
  idx <- if (inherits(x, "STFDF")) cbind(rep(seq_len(nsp), nt), rep(seq_len(nt), each = nsp))
         else if (inherits(x, "STSDF")) x@index
         else cbind(seq_len(nsp), seq_len(nt))
  if (length(end) != nt) end <- NULL
  tm <- daily_as_date(tm, end)
  df <- as.data.frame(x@data)
  if (methods::.hasSlot(sp_obj, "data")) {
    extra <- setdiff(names(sp_obj@data), names(df))
    df <- cbind(df, sp_obj@data[idx[, 1], extra, drop = FALSE])
  }
  longlat <- isTRUE(!sp::is.projected(sp_obj))
  cn <- coordinate_names(colnames(xy), longlat, names(df))
  if (is.null(site)) {
    site <- if ("site" %in% names(df)) ".site" else "site"
    df[[site]] <- if (inherits(x, "STIDF")) keys_by_point(xy)
                  else {
                    ids <- row.names(sp_obj)
                    if (is.null(ids)) seq_len(nsp) else ids
                  }[idx[, 1]]
  }
  if (is.null(time)) time <- if ("time" %in% names(df)) ".time" else "time"
  df[[time]] <- tm[idx[, 2]]
  df[[cn[1]]] <- xy[idx[, 1], 1]; df[[cn[2]]] <- xy[idx[, 1], 2]
  rownames(df) <- NULL
  list(data = df, site = site, time = time, coords = cn, longlat = longlat,
       crs = crs_of_sp(sp_obj), kind = "spacetime")
}

# sf points: the time column is the one named, or the only date-time column.
sf_long <- function(x, site, time, arg) {
  need_package("sf", arg)
  xy <- sf::st_coordinates(x)
  if (ncol(xy) < 2 || nrow(xy) != nrow(x))
    arg_error(arg, "must have point geometries (one point per row)")
  longlat <- isTRUE(sf::st_is_longlat(x))
  df <- sf::st_drop_geometry(x)
  if (is.null(time)) {
    tcols <- names(df)[vapply(df, function(v) inherits(v, c("Date", "POSIXct")), TRUE)]
    if (length(tcols) != 1)
      arg_error("time", "is missing: name the time column of 'data'",
                if (length(tcols)) paste0(" (one of ", paste(tcols, collapse = ", "), ")"))
    time <- tcols
  }
  if (is.null(site)) {
    site <- if ("site" %in% names(df)) ".site" else "site"
    df[[site]] <- keys_by_point(xy)
  }
  cn <- coordinate_names(colnames(xy), longlat, names(df))
  df[[cn[1]]] <- xy[, 1]; df[[cn[2]]] <- xy[, 2]
  crs <- sf::st_crs(x)
  list(data = df, site = site, time = time, coords = cn, longlat = longlat,
       crs = if (is.na(crs)) NULL else crs, kind = "sf")
}

spatial_long <- function(x, site = NULL, time = NULL, arg = "data") {
  if (inherits(x, "ST")) spacetime_long(x, site, time, arg) else sf_long(x, site, time, arg)
}

# newdata of a spatial class, in the fit's columns and coordinate reference.
# Sites come from the site column (a spacetime object's sp row names) where
# there is one, else by matching points with the fitted sites; unmatched
# points are new sites to krige.
spatial_newdata <- function(rec, newdata) {
  sp <- rec$spatial
  if (inherits(newdata, "sf") && !is.null(sp$crs) && is.na(sf::st_crs(newdata)))
    message("tessera: 'newdata' has no coordinate reference; its coordinates are taken in ",
            "the fit's (", sp$crs$input, ")")
  if (inherits(newdata, "sf") && !is.null(sp$crs) && !is.na(sf::st_crs(newdata)) &&
      sf::st_crs(newdata) != sp$crs)
    newdata <- sf::st_transform(newdata, sp$crs)
  st <- inherits(newdata, "ST")
  has_site <- st || (rec$site_col %in% names(newdata) && !identical(rec$site_col, sp$site_made))
  nd <- if (st) spatial_long(newdata, NULL, NULL, "newdata")
        else spatial_long(newdata, if (has_site) rec$site_col,
                          if (rec$time_col %in% names(newdata)) rec$time_col, "newdata")
  df <- nd$data
  df[c(rec$site_col, rec$time_col, rec$coord_cols)] <- df[c(nd$site, nd$time, nd$coords)]
  if (st && inherits(newdata, "STIDF")) has_site <- FALSE
  if (!has_site) {
    xy <- as.matrix(df[, rec$coord_cols])
    d <- cross_distance(xy, rec$xy, "euclidean")
    near <- apply(d, 1, which.min)
    tol <- 1e-9 * (1 + max(abs(rec$xy)))
    fitted <- d[cbind(seq_len(nrow(d)), near)] <= tol
    key <- rec$sites[near]
    key[!fitted] <- paste0("new", keys_by_point(xy[!fitted, , drop = FALSE]))
    df[[rec$site_col]] <- key
  }
  df
}

# Predictions as sf points in the fit's coordinate reference.
as_spatial_prediction <- function(tab, rec, coords) {
  if (is.null(rec$spatial) || !requireNamespace("sf", quietly = TRUE)) return(tab)
  cls <- class(tab)
  df <- as.data.frame(unclass(tab), stringsAsFactors = FALSE)
  pts <- sf::st_as_sf(data.frame(x = coords[, 1], y = coords[, 2]), coords = c("x", "y"),
                      crs = if (is.null(rec$spatial$crs)) NA else rec$spatial$crs)
  out <- sf::st_sf(df, geometry = sf::st_geometry(pts))
  for (a in c("level", "coords", "coord_names", "seeds", "draws")) attr(out, a) <- attr(tab, a)
  class(out) <- c(cls[1], class(out))
  out
}

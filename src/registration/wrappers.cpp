// One wrapper per routine, in the shape of Rcpp's generated export layer:
// open the random-number scope, convert every argument (views of R's
// storage for read-only matrices, cubes and columns), call, convert the
// result; any exception becomes an R error with its message and a user
// interrupt an R interrupt. Wrappers hold no loops and no arithmetic.
#include "rcpp.h"

#include "../backward/routines.h"
#include "../filter/routines.h"
#include "../numerics/matrix_t.h"
#include "../predict/routines.h"
#include "../random/r_stream.h"
#include "../random/rng.h"
#include "../weights/routines.h"
#include "convert.h"
#include "threads.h"

// Hands R a NULL, so no R object is built here and there is no rcpp_result_gen to protect one. As
// in the other wrappers, the function has C linkage and deals only in SEXP, the form .Call needs.
// R passes arguments by position, so the order of this parameter list is a contract with the R
// code that calls it.
RcppExport SEXP _tessera_seed_rng_v2(SEXP aSEXP, SEXP bSEXP) {
BEGIN_RCPP
    Rcpp::RNGScope rcpp_rngScope_gen;
    // A scalar taken by value only stores its SEXP here; the conversion to double runs when the
    // parameter is used, in the call below. A vector whose length is not 1 fails at that point,
    // still inside the block that turns exceptions into R errors.
    Rcpp::traits::input_parameter<double>::type a(aSEXP);
    Rcpp::traits::input_parameter<double>::type b(bSEXP);
    tessera::seed_rng_v2(a, b);
    return R_NilValue;
END_RCPP
}

// Five of the eight arguments are plain doubles (row_scale, log_det, lgamma_num, lgamma_den, df).
// The compiler cannot tell them apart, so a change of order must be made alike in the parameter
// list, in the call below and on the R side, or values land in the wrong place without any error.
RcppExport SEXP _tessera_log_matrix_t_density_v2(SEXP Y_rowSEXP, SEXP M_rowSEXP, SEXP row_scaleSEXP, SEXP L_colSEXP, SEXP log_detSEXP, SEXP lgamma_numSEXP, SEXP lgamma_denSEXP, SEXP dfSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    // This must stay below rcpp_result_gen. Locals are destroyed in reverse order, so the scope
    // closes first and writes the generator's state back to R, which can allocate and start a
    // garbage collection. The result object is still alive then and protects what is being
    // returned; with the two lines swapped, R could collect it during that write.
    Rcpp::RNGScope rcpp_rngScope_gen;
    // A const reference parameter is built on this line, not at the call. For a double matrix the
    // routine reads the caller's own R memory, which is why it is const: a write would change an
    // object R code may still hold. An integer matrix is first converted to a double copy, which
    // lives until the wrapper returns.
    Rcpp::traits::input_parameter<const arma::mat&>::type Y_row(Y_rowSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type M_row(M_rowSEXP);
    Rcpp::traits::input_parameter<double>::type row_scale(row_scaleSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type L_col(L_colSEXP);
    Rcpp::traits::input_parameter<double>::type log_det(log_detSEXP);
    Rcpp::traits::input_parameter<double>::type lgamma_num(lgamma_numSEXP);
    Rcpp::traits::input_parameter<double>::type lgamma_den(lgamma_denSEXP);
    Rcpp::traits::input_parameter<double>::type df(dfSEXP);
    rcpp_result_gen = Rcpp::wrap(tessera::log_matrix_t_density_v2(Y_row, M_row, row_scale, L_col, log_det, lgamma_num, lgamma_den, df));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _tessera_unified_parallel_function_v2(SEXP Y_tSEXP, SEXP X_tSEXP, SEXP GSEXP, SEXP rhoSEXP, SEXP identity_evolutionSEXP, SEXP DSEXP, SEXP gridSEXP, SEXP priorsSEXP, SEXP n_modelsSEXP, SEXP unusedSEXP, SEXP nSEXP, SEXP n_threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const arma::mat&>::type Y_t(Y_tSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type X_t(X_tSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type G(GSEXP);
    Rcpp::traits::input_parameter<double>::type rho(rhoSEXP);
    // Any nonzero number converts to true, and so does NA, because the flag is read as an integer
    // and compared with zero.
    Rcpp::traits::input_parameter<bool>::type identity_evolution(identity_evolutionSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type D(DSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type grid(gridSEXP);
    // Passing the list by value copies only the handle, not the matrices inside it.
    Rcpp::traits::input_parameter<Rcpp::List>::type priors(priorsSEXP);
    Rcpp::traits::input_parameter<int>::type n_models(n_modelsSEXP);
    Rcpp::traits::input_parameter<int>::type unused(unusedSEXP);
    Rcpp::traits::input_parameter<int>::type n(nSEXP);
    Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
    // Using n_threads here converts it, so a bad thread argument fails before the routine starts.
    // The scope has to be a named local declared ahead of the call: an unnamed temporary would end
    // with its own statement, before any work ran. Being the last local declared, it is also the
    // first one destroyed, after the result has been converted.
    tessera::ThreadScope thread_scope(n_threads);
    // The routine gets thread_scope.count(), not n_threads, so it never sees the 0 that asks for
    // the default: with tessera.threads set to 4 and an OpenMP limit of 2, a request of 0 arrives
    // as 2. Only 0 is replaced, so -3 arrives as -3.
    rcpp_result_gen = Rcpp::wrap(tessera::unified_parallel_function_v2(Y_t, X_t, G, rho, identity_evolution, D, grid, priors, n_models, unused, n, thread_scope.count()));
    return rcpp_result_gen;
// An exception first unwinds the wrapper, so the thread scope and the random-number scope are
// destroyed just as on a normal return; the R error is raised only after that. An error raised
// inside the routine with R's own C function Rf_error would jump past those destructors, so
// routines should throw instead.
END_RCPP
}

// Here G and rho come after the data, the grid and the prior, whereas unified_parallel_function_v2
// takes them before D and grid. D and grid are neighbours of the same type, so exchanging them
// would still compile.
RcppExport SEXP _tessera_spFF3_v2(SEXP Y_cubeSEXP, SEXP X_cubeSEXP, SEXP DSEXP, SEXP gridSEXP, SEXP priorSEXP, SEXP GSEXP, SEXP rhoSEXP, SEXP n_threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const arma::cube&>::type Y_cube(Y_cubeSEXP);
    Rcpp::traits::input_parameter<const arma::cube&>::type X_cube(X_cubeSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type D(DSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type grid(gridSEXP);
    Rcpp::traits::input_parameter<const Rcpp::List&>::type prior(priorSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type G(GSEXP);
    Rcpp::traits::input_parameter<double>::type rho(rhoSEXP);
    Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
    tessera::ThreadScope thread_scope(n_threads);
    rcpp_result_gen = Rcpp::wrap(tessera::spFF3_v2(Y_cube, X_cube, D, grid, prior, G, rho, thread_scope.count()));
    return rcpp_result_gen;
END_RCPP
}

// Takes the same arguments in the same order, with the same conversions, as the spFF3_v2 wrapper;
// only the routine called differs. While the two signatures stay equal, R code can switch between
// them by symbol name alone.
RcppExport SEXP _tessera_spFF3_strict_v2(SEXP Y_cubeSEXP, SEXP X_cubeSEXP, SEXP DSEXP, SEXP gridSEXP, SEXP priorSEXP, SEXP GSEXP, SEXP rhoSEXP, SEXP n_threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const arma::cube&>::type Y_cube(Y_cubeSEXP);
    Rcpp::traits::input_parameter<const arma::cube&>::type X_cube(X_cubeSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type D(DSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type grid(gridSEXP);
    Rcpp::traits::input_parameter<const Rcpp::List&>::type prior(priorSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type G(GSEXP);
    Rcpp::traits::input_parameter<double>::type rho(rhoSEXP);
    Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
    tessera::ThreadScope thread_scope(n_threads);
    rcpp_result_gen = Rcpp::wrap(tessera::spFF3_strict_v2(Y_cube, X_cube, D, grid, prior, G, rho, thread_scope.count()));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _tessera_sample_index_v2(SEXP nSEXP, SEXP sizeSEXP, SEXP probsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    // The const reference makes n and size convert here rather than at the call. The int lives
    // inside the parameter object, so a reference to it stays valid for the whole call. A fraction
    // is cut off, not rounded: 3.7 becomes 3.
    Rcpp::traits::input_parameter<const int&>::type n(nSEXP);
    Rcpp::traits::input_parameter<const int&>::type size(sizeSEXP);
    Rcpp::traits::input_parameter<const arma::vec&>::type probs(probsSEXP);
    // The draw goes through index_column_to_r instead of Rcpp::wrap, so that function decides the
    // form in which R receives the indices.
    rcpp_result_gen = tessera::index_column_to_r(tessera::sample_index_v2(n, size, probs));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _tessera_weighted_backward_sample_v2(SEXP GSEXP, SEXP rhoSEXP, SEXP identity_evolutionSEXP, SEXP DSEXP, SEXP filtered_resultsSEXP, SEXP theta_nextSEXP, SEXP Sigma_drawsSEXP, SEXP gridSEXP, SEXP weightsSEXP, SEXP n_threadsSEXP, SEXP K_inv_listSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const arma::mat&>::type G(GSEXP);
    Rcpp::traits::input_parameter<double>::type rho(rhoSEXP);
    Rcpp::traits::input_parameter<bool>::type identity_evolution(identity_evolutionSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type D(DSEXP);
    // The list object refers to R's own list, so the filtered matrices are not copied by this
    // conversion.
    Rcpp::traits::input_parameter<const Rcpp::List&>::type filtered_results(filtered_resultsSEXP);
    Rcpp::traits::input_parameter<const arma::cube&>::type theta_next(theta_nextSEXP);
    Rcpp::traits::input_parameter<const arma::cube&>::type Sigma_draws(Sigma_drawsSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type grid(gridSEXP);
    Rcpp::traits::input_parameter<const arma::vec&>::type weights(weightsSEXP);
    Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
    tessera::ThreadScope thread_scope(n_threads);
    // K_inv_listSEXP is handed over raw, with no parameter object above. R can therefore pass NULL
    // or any other type without an error at this level, and the routine decides what it accepts.
    // The pointer stays valid because R keeps the arguments of .Call alive until it returns.
    rcpp_result_gen = Rcpp::wrap(tessera::weighted_backward_sample_v2(G, rho, identity_evolution, D, filtered_results, theta_next, Sigma_draws, grid, weights, thread_scope.count(), K_inv_listSEXP));
    return rcpp_result_gen;
END_RCPP
}

// Starts from a filter output and a number of draws, where weighted_backward_sample_v2 takes one
// step's filtered_results with theta_next and Sigma_draws. It has no identity_evolution flag and
// no K_inv_list either, so the two parameter lists are not interchangeable.
RcppExport SEXP _tessera_weighted_backward_sample_T_v2(SEXP GSEXP, SEXP rhoSEXP, SEXP DSEXP, SEXP filter_outputSEXP, SEXP n_drawsSEXP, SEXP gridSEXP, SEXP weightsSEXP, SEXP n_threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const arma::mat&>::type G(GSEXP);
    Rcpp::traits::input_parameter<double>::type rho(rhoSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type D(DSEXP);
    Rcpp::traits::input_parameter<const Rcpp::List&>::type filter_output(filter_outputSEXP);
    Rcpp::traits::input_parameter<int>::type n_draws(n_drawsSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type grid(gridSEXP);
    Rcpp::traits::input_parameter<const arma::vec&>::type weights(weightsSEXP);
    Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
    tessera::ThreadScope thread_scope(n_threads);
    rcpp_result_gen = Rcpp::wrap(tessera::weighted_backward_sample_T_v2(G, rho, D, filter_output, n_draws, grid, weights, thread_scope.count()));
    return rcpp_result_gen;
END_RCPP
}

// There is no thread argument and no ThreadScope here, so this call leaves the BLAS thread setting
// as it finds it.
RcppExport SEXP _tessera_optimize_weights_proj_v2(SEXP PSEXP, SEXP step_sizeSEXP, SEXP n_iterSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    // Only the handle is passed by value. For a double matrix P refers to the caller's R object,
    // and the type carries no const, so a write to P inside the routine would show up in R. Copy
    // it with Rcpp::clone before changing it.
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type P(PSEXP);
    Rcpp::traits::input_parameter<double>::type step_size(step_sizeSEXP);
    Rcpp::traits::input_parameter<int>::type n_iter(n_iterSEXP);
    rcpp_result_gen = Rcpp::wrap(tessera::optimize_weights_proj_v2(P, step_size, n_iter));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _tessera_compute_Wt_cpp_v2(SEXP log_densSEXP, SEXP n_locSEXP, SEXP tSEXP, SEXP step_sizeSEXP, SEXP n_iterSEXP, SEXP n_threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::List>::type log_dens(log_densSEXP);
    // n_loc and t are handed on just as R gave them. Any shift between R's 1-based and C++'s
    // 0-based counting belongs in the routine, not here.
    Rcpp::traits::input_parameter<int>::type n_loc(n_locSEXP);
    Rcpp::traits::input_parameter<int>::type t(tSEXP);
    Rcpp::traits::input_parameter<double>::type step_size(step_sizeSEXP);
    Rcpp::traits::input_parameter<int>::type n_iter(n_iterSEXP);
    Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
    tessera::ThreadScope thread_scope(n_threads);
    rcpp_result_gen = Rcpp::wrap(tessera::compute_Wt_cpp_v2(log_dens, n_loc, t, step_size, n_iter, thread_scope.count()));
    return rcpp_result_gen;
END_RCPP
}

// The thread count is the last argument but one: beta follows it both in this list and in the
// call. Eight matrices and four doubles are told apart by position alone, so a new argument has to
// go in at the same place in both.
RcppExport SEXP _tessera_predict_ffbs_v2(SEXP GSEXP, SEXP rhoSEXP, SEXP identity_evolutionSEXP, SEXP XSEXP, SEXP KSEXP, SEXP noise_ratioSEXP, SEXP mSEXP, SEXP C_bbSEXP, SEXP C_bwSEXP, SEXP C_wwSEXP, SEXP nuSEXP, SEXP PsiSEXP, SEXP n_drawsSEXP, SEXP n_threadsSEXP, SEXP betaSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const arma::mat&>::type G(GSEXP);
    Rcpp::traits::input_parameter<double>::type rho(rhoSEXP);
    Rcpp::traits::input_parameter<bool>::type identity_evolution(identity_evolutionSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type X(XSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type K(KSEXP);
    Rcpp::traits::input_parameter<double>::type noise_ratio(noise_ratioSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type m(mSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type C_bb(C_bbSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type C_bw(C_bwSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type C_ww(C_wwSEXP);
    Rcpp::traits::input_parameter<double>::type nu(nuSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type Psi(PsiSEXP);
    Rcpp::traits::input_parameter<int>::type n_draws(n_drawsSEXP);
    Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
    Rcpp::traits::input_parameter<double>::type beta(betaSEXP);
    tessera::ThreadScope thread_scope(n_threads);
    rcpp_result_gen = Rcpp::wrap(tessera::predict_ffbs_v2(G, rho, identity_evolution, X, K, noise_ratio, m, C_bb, C_bw, C_ww, nu, Psi, n_draws, thread_scope.count(), beta));
    return rcpp_result_gen;
END_RCPP
}

// n_ahead, n_draws and n_threads are three ints in a row, so a mix-up among them compiles and
// shows only in the results.
RcppExport SEXP _tessera_temporal_forecast_v2(SEXP GSEXP, SEXP rhoSEXP, SEXP DSEXP, SEXP gridSEXP, SEXP filter_outputSEXP, SEXP X_cubeSEXP, SEXP WSEXP, SEXP n_aheadSEXP, SEXP n_drawsSEXP, SEXP n_threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const arma::mat&>::type G(GSEXP);
    Rcpp::traits::input_parameter<double>::type rho(rhoSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type D(DSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type grid(gridSEXP);
    Rcpp::traits::input_parameter<const Rcpp::List&>::type filter_output(filter_outputSEXP);
    Rcpp::traits::input_parameter<const arma::cube&>::type X_cube(X_cubeSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type W(WSEXP);
    Rcpp::traits::input_parameter<int>::type n_ahead(n_aheadSEXP);
    Rcpp::traits::input_parameter<int>::type n_draws(n_drawsSEXP);
    Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
    tessera::ThreadScope thread_scope(n_threads);
    rcpp_result_gen = Rcpp::wrap(tessera::temporal_forecast_v2(G, rho, D, grid, filter_output, X_cube, W, n_ahead, n_draws, thread_scope.count()));
    return rcpp_result_gen;
END_RCPP
}

// No shapes are compared here. Whatever agreement X_new, D_obs, D_new and D_cross need between
// their rows and columns is left to the routine, which sees the dimensions R gave them.
RcppExport SEXP _tessera_spatial_interpolation_v2(SEXP GSEXP, SEXP rhoSEXP, SEXP X_newSEXP, SEXP D_obsSEXP, SEXP D_newSEXP, SEXP D_crossSEXP, SEXP gridSEXP, SEXP filter_outputSEXP, SEXP WSEXP, SEXP tSEXP, SEXP n_drawsSEXP, SEXP n_threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const arma::mat&>::type G(GSEXP);
    Rcpp::traits::input_parameter<double>::type rho(rhoSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type X_new(X_newSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type D_obs(D_obsSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type D_new(D_newSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type D_cross(D_crossSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type grid(gridSEXP);
    Rcpp::traits::input_parameter<const Rcpp::List&>::type filter_output(filter_outputSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type W(WSEXP);
    Rcpp::traits::input_parameter<int>::type t(tSEXP);
    Rcpp::traits::input_parameter<int>::type n_draws(n_drawsSEXP);
    Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
    tessera::ThreadScope thread_scope(n_threads);
    rcpp_result_gen = Rcpp::wrap(tessera::spatial_interpolation_v2(G, rho, X_new, D_obs, D_new, D_cross, grid, filter_output, W, t, n_draws, thread_scope.count()));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _tessera_thread_count_v2(SEXP n_threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
    // The raw request goes in, because thread_count_v2 checks and resolves it itself, through the
    // same function ThreadScope uses. The limit caps only the default: with no option set, an
    // OpenMP maximum of 8 and a limit of 4, a request of 0 gives 4, while a request of 6 that
    // passes the check gives 6.
    rcpp_result_gen = Rcpp::wrap(tessera::thread_count_v2(n_threads));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _tessera_stack_weights_v2(SEXP log_densSEXP, SEXP tolSEXP, SEXP max_iterSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::List>::type log_dens(log_densSEXP);
    Rcpp::traits::input_parameter<double>::type tol(tolSEXP);
    Rcpp::traits::input_parameter<int>::type max_iter(max_iterSEXP);
    // A request of 1 is not 0, so it is used as it stands and the tessera.threads option is never
    // read. Nothing refers to the variable afterwards, but it must keep its name to live through
    // the call.
    tessera::ThreadScope thread_scope(1);  // serial: no BLAS team for its small steps
    rcpp_result_gen = Rcpp::wrap(tessera::stack_weights_v2(log_dens, tol, max_iter));
    return rcpp_result_gen;
END_RCPP
}

// Takes the arguments of stack_weights_v2 plus a thread count, so here the BLAS cap follows the
// caller's request instead of being fixed at 1.
RcppExport SEXP _tessera_stack_weights_by_location_v2(SEXP log_densSEXP, SEXP tolSEXP, SEXP max_iterSEXP, SEXP n_threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::List>::type log_dens(log_densSEXP);
    Rcpp::traits::input_parameter<double>::type tol(tolSEXP);
    Rcpp::traits::input_parameter<int>::type max_iter(max_iterSEXP);
    Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
    tessera::ThreadScope thread_scope(n_threads);
    rcpp_result_gen = Rcpp::wrap(tessera::stack_weights_by_location_v2(log_dens, tol, max_iter, thread_scope.count()));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _tessera_backward_given_v2(SEXP GSEXP, SEXP rhoSEXP, SEXP DSEXP, SEXP filtered_resultsSEXP, SEXP theta_nextSEXP, SEXP Sigma_drawsSEXP, SEXP gridSEXP, SEXP modelsSEXP, SEXP kernel_factorsSEXP, SEXP n_threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const arma::mat&>::type G(GSEXP);
    Rcpp::traits::input_parameter<double>::type rho(rhoSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type D(DSEXP);
    Rcpp::traits::input_parameter<const Rcpp::List&>::type filtered_results(filtered_resultsSEXP);
    Rcpp::traits::input_parameter<const arma::cube&>::type theta_next(theta_nextSEXP);
    Rcpp::traits::input_parameter<const arma::cube&>::type Sigma_draws(Sigma_drawsSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type grid(gridSEXP);
    // An integer vector is used in place; a double one, such as c(1, 2) typed without the L
    // suffix, becomes a new integer vector. The values keep the numbering R gave them, and no
    // range is checked at this level.
    Rcpp::traits::input_parameter<const Rcpp::IntegerVector&>::type models(modelsSEXP);
    // Converted to a list here, unlike the raw K_inv_listSEXP of weighted_backward_sample_v2.
    Rcpp::traits::input_parameter<const Rcpp::List&>::type kernel_factors(kernel_factorsSEXP);
    Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
    tessera::ThreadScope thread_scope(n_threads);
    // Assigned without an explicit Rcpp::wrap: the assignment itself makes the RObject hold and
    // protect the returned value until the random-number scope has closed.
    rcpp_result_gen = tessera::backward_given_v2(G, rho, D, filtered_results, theta_next, Sigma_draws, grid, models, kernel_factors, thread_scope.count());
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _tessera_forecast_given_v2(SEXP GSEXP, SEXP rhoSEXP, SEXP DSEXP, SEXP gridSEXP, SEXP filter_outputSEXP, SEXP X_cubeSEXP, SEXP n_weightsSEXP, SEXP n_aheadSEXP, SEXP modelsSEXP, SEXP n_threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const arma::mat&>::type G(GSEXP);
    Rcpp::traits::input_parameter<double>::type rho(rhoSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type D(DSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type grid(gridSEXP);
    Rcpp::traits::input_parameter<const Rcpp::List&>::type filter_output(filter_outputSEXP);
    Rcpp::traits::input_parameter<const arma::cube&>::type X_cube(X_cubeSEXP);
    // A count, where temporal_forecast_v2 takes the matrix W; this routine has no n_draws argument
    // either.
    Rcpp::traits::input_parameter<int>::type n_weights(n_weightsSEXP);
    Rcpp::traits::input_parameter<int>::type n_ahead(n_aheadSEXP);
    // A list here, not the integer vector that backward_given_v2 and terminal_given_v2 take under
    // the same name. Its elements are not converted or checked in the wrapper.
    Rcpp::traits::input_parameter<const Rcpp::List&>::type models(modelsSEXP);
    Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
    tessera::ThreadScope thread_scope(n_threads);
    rcpp_result_gen = tessera::forecast_given_v2(G, rho, D, grid, filter_output, X_cube, n_weights, n_ahead, models, thread_scope.count());
    return rcpp_result_gen;
END_RCPP
}

// Needs only the filtered results, the models and a thread count; G, rho, D and grid, which
// backward_given_v2 also takes, play no part.
RcppExport SEXP _tessera_terminal_given_v2(SEXP filtered_resultsSEXP, SEXP modelsSEXP, SEXP n_threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const Rcpp::List&>::type filtered_results(filtered_resultsSEXP);
    Rcpp::traits::input_parameter<const Rcpp::IntegerVector&>::type models(modelsSEXP);
    Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
    tessera::ThreadScope thread_scope(n_threads);
    rcpp_result_gen = tessera::terminal_given_v2(filtered_results, models, thread_scope.count());
    return rcpp_result_gen;
END_RCPP
}

// The arguments are those of spFF3_v2 in the same order, with folds placed before the thread
// count.
RcppExport SEXP _tessera_kriging_density_v2(SEXP Y_cubeSEXP, SEXP X_cubeSEXP, SEXP DSEXP, SEXP gridSEXP, SEXP priorSEXP, SEXP GSEXP, SEXP rhoSEXP, SEXP foldsSEXP, SEXP n_threadsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<const arma::cube&>::type Y_cube(Y_cubeSEXP);
    Rcpp::traits::input_parameter<const arma::cube&>::type X_cube(X_cubeSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type D(DSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type grid(gridSEXP);
    Rcpp::traits::input_parameter<const Rcpp::List&>::type prior(priorSEXP);
    Rcpp::traits::input_parameter<const arma::mat&>::type G(GSEXP);
    Rcpp::traits::input_parameter<double>::type rho(rhoSEXP);
    // An R factor is stored as integers, so it passes through as its codes: factor(c("b", "a"))
    // arrives as 2, 1.
    Rcpp::traits::input_parameter<const Rcpp::IntegerVector&>::type folds(foldsSEXP);
    Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
    tessera::ThreadScope thread_scope(n_threads);
    rcpp_result_gen = Rcpp::wrap(tessera::kriging_density_v2(Y_cube, X_cube, D, grid, prior, G, rho, folds, thread_scope.count()));
    return rcpp_result_gen;
END_RCPP
}

// Load-time registration: the twelve routines of the filter pipeline, the
// filter that also returns strict one-step scores, the two stacking
// routines, the thread-count query, the three steps that a
// cluster worker runs on models drawn for it, the held-out kriging
// densities, and no lookup of
// unregistered symbols. It sits at the top of src/ because R looks for
// sources there before it reads Makevars.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {

SEXP _tessera_seed_rng_v2(SEXP, SEXP);
SEXP _tessera_log_matrix_t_density_v2(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _tessera_unified_parallel_function_v2(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _tessera_spFF3_v2(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _tessera_spFF3_strict_v2(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _tessera_sample_index_v2(SEXP, SEXP, SEXP);
SEXP _tessera_weighted_backward_sample_v2(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _tessera_weighted_backward_sample_T_v2(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _tessera_optimize_weights_proj_v2(SEXP, SEXP, SEXP);
SEXP _tessera_compute_Wt_cpp_v2(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _tessera_predict_ffbs_v2(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _tessera_temporal_forecast_v2(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _tessera_spatial_interpolation_v2(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _tessera_stack_weights_v2(SEXP, SEXP, SEXP);
SEXP _tessera_stack_weights_by_location_v2(SEXP, SEXP, SEXP, SEXP);
SEXP _tessera_thread_count_v2(SEXP);
SEXP _tessera_backward_given_v2(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _tessera_forecast_given_v2(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _tessera_terminal_given_v2(SEXP, SEXP, SEXP);
SEXP _tessera_kriging_density_v2(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
}

// Cast through void (*)(void), the generic function pointer type, as R's
// registration table needs DL_FUNC.
#define CALLDEF(name, n) {#name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&name)), n}

static const R_CallMethodDef call_methods[] = {
    CALLDEF(_tessera_seed_rng_v2, 2),
    CALLDEF(_tessera_log_matrix_t_density_v2, 8),
    CALLDEF(_tessera_unified_parallel_function_v2, 12),
    CALLDEF(_tessera_spFF3_v2, 8),
    CALLDEF(_tessera_spFF3_strict_v2, 8),
    CALLDEF(_tessera_sample_index_v2, 3),
    CALLDEF(_tessera_weighted_backward_sample_v2, 11),
    CALLDEF(_tessera_weighted_backward_sample_T_v2, 8),
    CALLDEF(_tessera_optimize_weights_proj_v2, 3),
    CALLDEF(_tessera_compute_Wt_cpp_v2, 6),
    CALLDEF(_tessera_predict_ffbs_v2, 15),
    CALLDEF(_tessera_temporal_forecast_v2, 10),
    CALLDEF(_tessera_spatial_interpolation_v2, 12),
    CALLDEF(_tessera_stack_weights_v2, 3),
    CALLDEF(_tessera_stack_weights_by_location_v2, 4),
    CALLDEF(_tessera_thread_count_v2, 1),
    CALLDEF(_tessera_backward_given_v2, 10),
    CALLDEF(_tessera_forecast_given_v2, 10),
    CALLDEF(_tessera_terminal_given_v2, 3),
    CALLDEF(_tessera_kriging_density_v2, 9),
    {NULL, NULL, 0}};

extern "C" void R_init_tessera(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

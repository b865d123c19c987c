/*
 * Connects the core to the running R session, polling for interrupts and reading the options that
 * hold a progress function and a memory cap.
 */
#include "rcpp.h"

#include "interrupt.h"

namespace tessera {

namespace {
void check_interrupt(void*) { R_CheckUserInterrupt(); }
}  // namespace

InterruptHook r_interrupt_hook() {
  return [] {
    if (R_ToplevelExec(check_interrupt, nullptr) == FALSE)
      throw Rcpp::internal::InterruptedException();
  };
}

ProgressHook r_progress_hook() {
  SEXP option = Rf_GetOption1(Rf_install("tessera.progress"));
  // An unset option is NULL and gives an empty hook; calling an empty std::function throws, so
  // callers must test it first.
  if (!Rf_isFunction(option)) return ProgressHook();
  Rcpp::Function report(option);
  return [report](int done, int total) { report(done, total); };
}

double r_memory_cap() {
  SEXP option = Rf_GetOption1(Rf_install("tessera.max_memory"));
  if (Rf_isNull(option)) return R_PosInf;
  if (!(Rf_isReal(option) || Rf_isInteger(option)) || Rf_length(option) != 1)
    return R_NaN;
  const double cap = Rf_asReal(option);
  return (cap > 0.0) ? cap : R_NaN;  // NA and NaN fail the comparison
}

}  // namespace tessera

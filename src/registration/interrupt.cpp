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
  if (!Rf_isFunction(option)) return ProgressHook();
  Rcpp::Function report(option);
  return [report](int done, int total) { report(done, total); };
}

}  // namespace tessera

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

}  // namespace tessera

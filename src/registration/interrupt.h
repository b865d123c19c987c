#ifndef TESSERA_REGISTRATION_INTERRUPT_H
#define TESSERA_REGISTRATION_INTERRUPT_H

#include "../parallel.h"

namespace tessera {

// A hook for the core's long loops: polls R for a user interrupt (or an
// elapsed-time limit) without letting R longjmp over C++ frames, and throws
// so that destructors run; the wrapper turns it into an R interrupt.
// Calling thread only.
InterruptHook r_interrupt_hook();

// Reports that `done` of `total` steps have run, to the function the R layer
// set as option "tessera.progress" for the duration of a call; nothing when
// none is set. An error or interrupt in that function becomes a C++
// exception. Calling thread only, between regions.
using ProgressHook = std::function<void(int done, int total)>;
ProgressHook r_progress_hook();

// The core's memory cap (checks.h, memory_cap_hook): option
// "tessera.max_memory" in bytes, infinity when unset, NaN when it is not
// one number > 0. Read at each check, so a cap set between calls holds.
// Calling thread only.
double r_memory_cap();

}  // namespace tessera

#endif

#ifndef TESSERA_REGISTRATION_INTERRUPT_H
#define TESSERA_REGISTRATION_INTERRUPT_H

#include "../parallel.h"

namespace tessera {

// A hook for the core's long loops: polls R for a user interrupt (or an
// elapsed-time limit) without letting R longjmp over C++ frames, and throws
// so that destructors run; the wrapper turns it into an R interrupt.
// Calling thread only.
InterruptHook r_interrupt_hook();

}  // namespace tessera

#endif

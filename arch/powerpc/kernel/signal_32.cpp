// The 32-bit signal frames a handler runs on.  This build writes no frame: each builder reports
// that the frame could not be written, and delivery then forces SIGSEGV.
#include <vorel/signal.h>

namespace vorel {

int handle_rt_signal32(ksignal *, sigset *, task_struct *) { return 1; }
int handle_signal32(ksignal *, sigset *, task_struct *) { return 1; }

} // namespace vorel

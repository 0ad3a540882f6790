// Hang-up of the calling task's controlling terminal (vhangup).  No terminal driver registers
// in this kernel, so no task has a controlling terminal to hang up.
#include <vorel/file.h>

namespace vorel {

void tty_vhangup_self() {}

} // namespace vorel

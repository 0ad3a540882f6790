// /proc/tty: the tty drivers' side of /proc.
#include <vorel/proc_fs.h>

namespace vorel {

// The tty directories are not made in this kernel.
void proc_tty_init() {}

} // namespace vorel

// /proc/sys: the sysctl tree's side of /proc.
#include <vorel/proc_fs.h>

namespace vorel {

// /proc/sys is not made in this kernel.
int proc_sys_init() { return 0; }

} // namespace vorel

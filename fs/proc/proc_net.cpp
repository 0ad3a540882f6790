// /proc/net: the network namespaces' side of /proc.
#include <vorel/proc_fs.h>

namespace vorel {

// No network namespace has files under /proc in this kernel: nothing to hook in at start-up.
int proc_net_init() { return 0; }

} // namespace vorel

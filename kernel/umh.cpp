// The user-mode helper.  No program can be executed by this kernel yet, so no helper starts:
// every request fails as a missing program would, and closing the gate has no helper to wait
// for.
#include <vorel/errno.h>
#include <vorel/umh.h>

namespace vorel {

int call_usermodehelper(const char *, char **, char **, int) { return -ENOENT; }

int usermodehelper_disable() { return 0; }

} // namespace vorel

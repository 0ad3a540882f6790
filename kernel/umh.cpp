// The user-mode helper: whether the kernel may start user-mode programs (not before the initial
// root file system is being unpacked: a program would find nothing to run), and the helper
// requests.  No helper starts: every request fails as a missing program would, and closing the
// gate has no helper to wait for.
#include <vorel/errno.h>
#include <vorel/umh.h>
#include <vorel/wait.h>

namespace vorel {

constinit int usermodehelper_disabled = 1;
static constinit DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);

int __usermodehelper_set_disable_depth(int depth)
{
    WRITE_ONCE(usermodehelper_disabled, depth);
    wake_up_all(&usermodehelper_disabled_waitq);
    return 0;
}

int call_usermodehelper(const char *, char **, char **, int) { return -ENOENT; }

// Closes the gate; no helper runs, so there is none to wait for.
int usermodehelper_disable() { return __usermodehelper_set_disable_depth(1); }

} // namespace vorel

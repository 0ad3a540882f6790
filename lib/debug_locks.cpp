// Switches thrown on the way to a crash: lock debugging goes off (once), and console drivers
// are told to ignore their locks while an oops prints.
#include <vorel/atomic.h>
#include <vorel/console.h>
#include <vorel/crash_services.h>
#include <vorel/printk.h>

namespace vorel {

// Whether lock debugging is active, and whether turning it off stays quiet.
constinit int debug_locks = 1;
constinit int debug_locks_silent = 0;

int debug_locks_off()
{
    if (debug_locks && xchg(&debug_locks, 0)) {
        if (!debug_locks_silent) {
            console_verbose();
            return 1;
        }
    }
    return 0;
}

void bust_spinlocks(int yes)
{
    if (yes) {
        ++oops_in_progress;
        return;
    }
    console_unblank();
    if (--oops_in_progress == 0)
        wake_up_klogd();
}

} // namespace vorel

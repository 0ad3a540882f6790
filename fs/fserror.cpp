// Error reports of file-system instances: a pending-report counter per super block, 1 plus the
// reports in flight while reports are accepted and 0 once they are refused; unmount drops the
// initial count and waits for the reports in flight.
#include <vorel/atomic.h>
#include <vorel/fs.h>
#include <vorel/sched.h>
#include <vorel/wait_bit.h>

#include "internal.h"

namespace vorel {

void fserror_mount(super_block *sb) { atomic_set(&sb->s_pending_errors, 1); }

void fserror_unmount(super_block *sb)
{
    if (atomic_dec_and_test(&sb->s_pending_errors))
        return;
    fs_wait_var(&sb->s_pending_errors, TASK_UNINTERRUPTIBLE, [sb] { return !atomic_read(&sb->s_pending_errors); });
}

} // namespace vorel

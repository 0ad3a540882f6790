// Error reports of file-system instances: a pending-report counter per super block, 1 plus the
// reports in flight while reports are accepted and 0 once they are refused; unmount drops the
// initial count and waits for the reports in flight.
#include <vorel/atomic.h>
#include <vorel/fs.h>
#include <vorel/sched.h>
#include <vorel/wait_bit.h>

namespace vorel {

void fserror_mount(super_block *sb) { atomic_set(&sb->s_pending_errors, 1); }

void fserror_unmount(super_block *sb)
{
    if (atomic_dec_and_test(&sb->s_pending_errors))
        return;
    wait_bit_queue_entry wqe;
    init_wait_var_entry(&wqe, &sb->s_pending_errors, 0);
    wait_queue_head *wq = __var_waitqueue(&sb->s_pending_errors);
    for (;;) {
        prepare_to_wait_event(wq, &wqe.wq_entry, TASK_UNINTERRUPTIBLE);
        if (!atomic_read(&sb->s_pending_errors))
            break;
        schedule();
    }
    finish_wait(wq, &wqe.wq_entry);
}

} // namespace vorel

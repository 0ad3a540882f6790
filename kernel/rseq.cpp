// Restartable sequences: the update request of a thread with a registered area.
#include <vorel/rseq.h>
#include <vorel/sched.h>
#include <vorel/thread_info.h>

namespace vorel {

void rseq_force_update()
{
    task_struct *t = current;
    if (!t->rseq)
        return;
    WRITE_ONCE(t->rseq_event[0], u8(1));
    WRITE_ONCE(t->rseq_event[1], u8(1));
    set_tsk_thread_flag(t, tif_notify_resume);
}

} // namespace vorel

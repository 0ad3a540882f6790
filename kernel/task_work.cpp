// Task work (see task_work.h).  Pushes are a compare-and-swap on the list head; cancel and run
// serialise with interrupts off on this processor, so a run never takes the list while a
// cancel is walking it.
#include <asm/test_points.h>
#include <vorel/atomic.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/irq_work.h>
#include <vorel/irqflags.h>
#include <vorel/task_work.h>
#include <vorel/thread_info.h>

namespace vorel {

// The head of a task that has run its exit-time work.
static constinit callback_head task_work_exited = {};

// Nothing to do: queuing it only makes the interrupted context's return notice the
// notify-resume flag.
static void task_work_nmi_resume(irq_work *) {}
static constinit irq_work irq_work_nmi_resume = IRQ_WORK_INIT(task_work_nmi_resume);

int task_work_add(task_struct *task, callback_head *work, task_work_notify_mode notify)
{
    if (notify == TWA_NMI_CURRENT && WARN_ON_ONCE(task != current))
        return -EINVAL;
    callback_head *head = READ_ONCE(task->task_works);
    do {
        if (unlikely(head == &task_work_exited))
            return -ESRCH;
        work->next = head;
    } while (!try_cmpxchg(&task->task_works, &head, work));

    switch (notify) {
    case TWA_NONE:
        break;
    case TWA_RESUME:
        if (!test_and_set_tsk_thread_flag(task, tif_notify_resume))
            kick_process(task);
        break;
    case TWA_SIGNAL:
        if (!test_and_set_tsk_thread_flag(task, tif_notify_signal) && !wake_up_state(task, TASK_INTERRUPTIBLE))
            kick_process(task);
        break;
    case TWA_SIGNAL_NO_KICK:
        if (!test_and_set_tsk_thread_flag(task, tif_notify_signal))
            wake_up_state(task, TASK_INTERRUPTIBLE);
        break;
    case TWA_NMI_CURRENT:
        set_tsk_thread_flag(current, tif_notify_resume);
        irq_work_queue(&irq_work_nmi_resume);
        break;
    default:
        WARN_ON_ONCE(1);
        break;
    }
    return 0;
}

callback_head *task_work_cancel_match(task_struct *task, bool (*match)(callback_head *, void *), void *data)
{
    if (!READ_ONCE(task->task_works))
        return nullptr;
    irq_save_guard irqs;
    callback_head **pprev = &task->task_works;
    callback_head *work = READ_ONCE(*pprev);
    while (work && work != &task_work_exited) {
        if (!match(work, data)) {
            pprev = &work->next;
            work = READ_ONCE(*pprev);
            continue;
        }
        arch_task_work_cancel_point();
        if (try_cmpxchg(pprev, &work, work->next))
            return work;
        // A failed exchange left the entry now found in work: look at it.
    }
    return nullptr;
}

static bool task_work_func_match(callback_head *cb, void *data)
{
    return cb->func == reinterpret_cast<task_work_func_t>(data);
}

callback_head *task_work_cancel_func(task_struct *task, task_work_func_t func)
{
    return task_work_cancel_match(task, task_work_func_match, reinterpret_cast<void *>(func));
}

static bool task_work_match(callback_head *cb, void *data) { return cb == data; }

bool task_work_cancel(task_struct *task, callback_head *cb)
{
    return task_work_cancel_match(task, task_work_match, cb) == cb;
}

void task_work_run()
{
    task_struct *task = current;
    for (;;) {
        callback_head *work = READ_ONCE(task->task_works);
        callback_head *head;
        do {
            head = nullptr;
            if (!work) {
                if (task->flags & PF_EXITING)
                    head = &task_work_exited;
                else
                    break;
            }
        } while (!try_cmpxchg(&task->task_works, &work, head));
        if (!work)
            break;
        // A cancel runs with interrupts off: once they have been off here it is done.
        { irq_save_guard irqs; }
        do {
            callback_head *next = work->next;
            work->func(work);
            work = next;
        } while (work);
    }
}

} // namespace vorel

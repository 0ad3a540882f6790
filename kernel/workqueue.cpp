// Work items with one pool (id 0) and no worker threads: queued items wait on the pool's list
// in queueing order and run at the next sleepable point or when a flush needs them.  The data
// word keeps its two layouts: queued, it points at the workqueue (which stands for its own
// pool workqueue, hence the 256-byte alignment) with WORK_PWQ and WORK_PENDING set; taken for
// execution, it becomes the off-queue word of pool 0 with pending clear, so the function may
// queue its own item again.
//
// A flush inserts a barrier item and runs the list up to it.  An item never runs twice at once:
// while its function runs (in this task, or in one it preempted), a new instance is passed over
// and stays queued, as it would wait behind the running one for the same worker.
// No worker thread exists, so no task has a worker description to add to its reports; workers
// are the tasks with the worker flag.
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/crash_services.h>
#include <vorel/irqflags.h>
#include <vorel/kernel.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/workqueue.h>

namespace vorel {

struct alignas(256) workqueue {
    const char *name;
    unsigned flags;
};

namespace {

constinit workqueue system_events = {.name = "events", .flags = WQ_PERCPU};

constexpr u32 POOL_ID = 0;
// The pool's items ready to run; changed with interrupts off.
constinit list_head worklist = LIST_HEAD_INIT(worklist);

// The items whose functions are running, each with the task running it, newest first; changed
// with interrupts off.  Frames live on the running tasks' stacks.
struct executing_frame {
    work_item *work;
    task_struct *task;
    executing_frame *next;
};
constinit executing_frame *executing = nullptr;

bool is_executing(const work_item *work)
{
    for (executing_frame *f = executing; f; f = f->next)
        if (f->work == work)
            return true;
    return false;
}

bool current_executes()
{
    for (executing_frame *f = executing; f; f = f->next)
        if (f->task == current)
            return true;
    return false;
}

u32 work_data(const work_item *work) { return u32(atomic_long_read(&work->data)); }
volatile unsigned long *work_data_bits(work_item *work)
{
    return reinterpret_cast<volatile unsigned long *>(&work->data.counter);
}
u32 offq_disable_depth(u32 data) { return (data >> WORK_OFFQ_DISABLE_SHIFT) & WORK_OFFQ_DISABLE_MAX; }

// Called with interrupts off and WORK_PENDING owned by the caller.
void __queue_work(workqueue *wq, work_item *work)
{
    // An item already on a list would be linked twice.
    if (WARN_ON_ONCE(!list_empty(&work->entry)))
        return;
    atomic_long_set(&work->data, long(reinterpret_cast<uintptr_t>(wq) | WORK_PWQ | WORK_PENDING));
    list_add_tail(&work->entry, &worklist);
}

// Runs the first queued item that is not running already; false when there is none.
bool process_next_work()
{
    unsigned long flags;
    local_irq_save(flags);
    work_item *work = nullptr;
    for (list_head *p = worklist.next; p != &worklist; p = p->next) {
        auto *w = list_entry(p, &work_item::entry);
        if (!is_executing(w)) {
            work = w;
            break;
        }
    }
    if (!work) {
        local_irq_restore(flags);
        return false;
    }
    list_del_init(&work->entry);
    atomic_long_set(&work->data, long(POOL_ID << WORK_OFFQ_POOL_SHIFT));
    executing_frame frame = {work, current, executing};
    executing = &frame;
    local_irq_restore(flags);

    work->func(work);

    local_irq_save(flags);
    executing_frame **pp = &executing;
    while (*pp != &frame)
        pp = &(*pp)->next;
    *pp = frame.next;
    local_irq_restore(flags);
    return true;
}

// A barrier runs after everything ahead of it on the list and marks that it did.
struct wq_barrier {
    work_item work;
    bool done;
};

void wq_barrier_func(work_item *work) { container_of(work, wq_barrier, work)->done = true; }

void init_barrier(wq_barrier *b)
{
    INIT_WORK(&b->work, wq_barrier_func);
    atomic_long_set(&b->work.data, long(WORK_DATA_INIT | WORK_PENDING | WORK_INACTIVE));
    b->done = false;
}

// Runs the list until the barrier has run.
void run_until(wq_barrier *b)
{
    while (!READ_ONCE(b->done))
        if (!process_next_work())
            break;
}

// Inserts a barrier at the tail (after is null) or right behind the queued item after.
void run_through(work_item *after)
{
    wq_barrier b;
    init_barrier(&b);
    unsigned long flags;
    local_irq_save(flags);
    if (after)
        list_add(&b.work.entry, &after->entry);
    else
        list_add_tail(&b.work.entry, &worklist);
    local_irq_restore(flags);
    run_until(&b);
    // The barrier itself is never running, so it has run; should it not have, it must still
    // leave the list before this frame goes.
    local_irq_save(flags);
    list_del_init(&b.work.entry);
    local_irq_restore(flags);
}

} // namespace

workqueue *const system_wq = &system_events;

bool queue_work_on(int, workqueue *wq, work_item *work)
{
    if (!wq)
        wq = system_wq;
    bool queued = false;
    unsigned long flags;
    local_irq_save(flags);
    if (!test_and_set_bit(0, work_data_bits(work))) {
        u32 data = work_data(work);
        if (!(data & WORK_PWQ) && offq_disable_depth(data)) {
            // Disabled: refuse, leaving the word as it was with pending clear.
            atomic_long_set(&work->data, long(data & ~WORK_PENDING));
        } else {
            __queue_work(wq, work);
            queued = true;
        }
    }
    local_irq_restore(flags);
    return queued;
}

bool flush_work(work_item *work)
{
    if (WARN_ON_ONCE(!work->func))
        return false;
    unsigned long flags;
    local_irq_save(flags);
    bool queued = (work_data(work) & (WORK_PWQ | WORK_PENDING)) == (WORK_PWQ | WORK_PENDING) &&
                  !list_empty(&work->entry);
    local_irq_restore(flags);
    if (!queued)
        return false;
    run_through(work);
    return true;
}

void __flush_workqueue(workqueue *)
{
    if (!list_empty(&worklist))
        run_through(nullptr);
}

bool cancel_work_sync(work_item *work)
{
    unsigned long flags;
    local_irq_save(flags);
    u32 data = work_data(work);
    bool pending = data & WORK_PENDING;
    if (pending) {
        if (data & WORK_PWQ) {
            list_del_init(&work->entry);
            data = POOL_ID << WORK_OFFQ_POOL_SHIFT;
        }
        atomic_long_set(&work->data, long(data & ~WORK_PENDING));
    }
    local_irq_restore(flags);
    // Nothing runs beside the caller, so a running instance is the caller's own (or one it
    // was called from) and cannot be waited for.
    return pending;
}

void print_worker_info(const char *, task_struct *) {}

bool current_is_workqueue_worker() { return (current->flags & PF_WQ_WORKER) != 0; }

void run_queued_work()
{
    if (list_empty(&worklist) || !preemptible() || current_executes())
        return;
    run_through(nullptr);
}

} // namespace vorel

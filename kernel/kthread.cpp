// Kernel threads (see kthread.h).
//
// Creation is a hand-over between three tasks: the requester queues a request and waits
// killably; kthreadd makes the task; the new thread takes the request's data and tells the
// requester.  The pointer to the requester's completion is taken with an atomic exchange by
// whichever side gives up on the other first, so exactly one of them frees the request: a
// requester that finds the pointer already gone waits until the other side has completed it.
//
// Records live as long as their task; the affinity list and the threads' preferred masks are
// guarded by the affinity mutex.
#include <asm/test_points.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/cpuhotplug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kasprintf.h>
#include <vorel/kthread.h>
#include <vorel/mutex.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/thread_info.h>

namespace vorel {

namespace {

struct kthread_create_request {
    char *full_name;
    int (*threadfn)(void *data);
    void *data;
    int node;
    task_struct *result;
    completion *done; // the requester's, until one side gives up
    list_head list;
};

constexpr int NO_NODE = -1;

} // namespace

constinit task_struct *kthreadd_task = nullptr;

static DEFINE_SPINLOCK(kthread_create_lock);
static constinit LIST_HEAD(kthread_create_list);

static DEFINE_MUTEX(kthread_affinity_lock);
static constinit LIST_HEAD(kthread_affinity_list);

// ---- the record -----------------------------------------------------------------------------

kthread_record *to_kthread(task_struct *p)
{
    if (!(p->flags & PF_KTHREAD))
        return nullptr;
    return static_cast<kthread_record *>(p->worker_private);
}

int tsk_fork_get_node(task_struct *) { return NO_NODE; }

bool set_kthread_struct(task_struct *p)
{
    if (WARN_ON_ONCE(p->worker_private))
        return true;
    auto *kthread = static_cast<kthread_record *>(kzalloc(sizeof(kthread_record), GFP_KERNEL));
    if (!kthread)
        return false;
    init_completion(&kthread->exited);
    init_completion(&kthread->parked);
    INIT_LIST_HEAD(&kthread->affinity_node);
    p->vfork_done = &kthread->exited;
    kthread->task = p;
    kthread->node = tsk_fork_get_node(current);
    p->worker_private = kthread;
    return true;
}

void free_kthread_struct(task_struct *p)
{
    auto *kthread = static_cast<kthread_record *>(p->worker_private);
    if (!kthread)
        return;
    p->worker_private = nullptr;
    kfree(kthread->full_name);
    kfree(kthread->preferred_affinity);
    kfree(kthread);
}

void kthread_set_per_cpu(task_struct *p, int cpu)
{
    kthread_record *kthread = to_kthread(p);
    if (!kthread)
        return;
    WARN_ON_ONCE(!(p->flags & PF_NO_SETAFFINITY));
    if (cpu < 0) {
        clear_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
        return;
    }
    kthread->cpu = unsigned(cpu);
    set_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

bool kthread_is_per_cpu(task_struct *p)
{
    kthread_record *kthread = to_kthread(p);
    return kthread && test_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

// ---- queries and accessors ------------------------------------------------------------------

static bool current_kthread_flag(unsigned bit)
{
    kthread_record *self = to_kthread(current);
    return self && test_bit(bit, &self->flags);
}

bool kthread_should_stop() { return current_kthread_flag(KTHREAD_SHOULD_STOP); }
bool kthread_should_park() { return current_kthread_flag(KTHREAD_SHOULD_PARK); }

bool kthread_should_stop_or_park()
{
    kthread_record *self = to_kthread(current);
    return self && (READ_ONCE(self->flags) & (1ul << KTHREAD_SHOULD_STOP | 1ul << KTHREAD_SHOULD_PARK));
}

// Nothing is ever frozen here.
bool kthread_freezable_should_stop(bool *was_frozen)
{
    if (was_frozen)
        *was_frozen = false;
    return kthread_should_stop();
}

int (*kthread_func(task_struct *k))(void *)
{
    kthread_record *kthread = to_kthread(k);
    return kthread ? kthread->threadfn : nullptr;
}

void *kthread_data(task_struct *k) { return to_kthread(k)->data; }

// For reports about any task: the record of a kernel thread lives as long as its task, so the
// read cannot fault; other tasks have none.
void *kthread_probe_data(task_struct *k)
{
    kthread_record *kthread = to_kthread(k);
    return kthread ? READ_ONCE(kthread->data) : nullptr;
}

void get_kthread_comm(char *buf, size_t buf_size, task_struct *tsk)
{
    kthread_record *kthread = to_kthread(tsk);
    if (!buf_size)
        return;
    memset(buf, 0, buf_size);
    strscpy(buf, kthread && kthread->full_name ? kthread->full_name : tsk->comm, buf_size);
}

// ---- exit -----------------------------------------------------------------------------------

void kthread_do_exit(kthread_record *kthread, int result)
{
    kthread->result = result;
    if (!list_empty(&kthread->affinity_node)) {
        mutex_lock(&kthread_affinity_lock);
        list_del_init(&kthread->affinity_node);
        mutex_unlock(&kthread_affinity_lock);
        kfree(kthread->preferred_affinity);
        kthread->preferred_affinity = nullptr;
    }
}

[[noreturn]] void kthread_exit(long result) { do_exit(result); }

[[noreturn]] void kthread_complete_and_exit(completion *comp, long code)
{
    if (comp)
        complete(comp);
    kthread_exit(code);
}

// ---- affinity -------------------------------------------------------------------------------

// Kernel threads may run on every possible CPU (all are housekeeping CPUs), and the one memory
// node holds them all.
static const cpumask *housekeeping_cpumask() { return cpu_possible_mask; }
static const cpumask *node_cpumask(int) { return cpu_possible_mask; }

static void kthread_fetch_affinity(kthread_record *kthread, cpumask *affinity)
{
    const cpumask *pref;
    if (kthread->preferred_affinity)
        pref = kthread->preferred_affinity;
    else if (kthread->node == NO_NODE)
        pref = housekeeping_cpumask();
    else
        pref = node_cpumask(kthread->node);
    if (!cpumask_and(affinity, pref, housekeeping_cpumask()))
        cpumask_copy(affinity, housekeeping_cpumask());
}

static void kthread_affine_node()
{
    kthread_record *kthread = to_kthread(current);
    if (WARN_ON_ONCE(kthread_is_per_cpu(current)) || WARN_ON_ONCE(!list_empty(&kthread->affinity_node)))
        return;
    cpumask affinity;
    mutex_lock(&kthread_affinity_lock);
    list_add_tail(&kthread->affinity_node, &kthread_affinity_list);
    kthread_fetch_affinity(kthread, &affinity);
    set_cpus_allowed_ptr(current, &affinity);
    mutex_unlock(&kthread_affinity_lock);
}

// A second call replaces the mask in place (with a warning): the thread stays on the list once
// and the old mask is not lost.
int kthread_affine_preferred(task_struct *p, const cpumask *mask)
{
    kthread_record *kthread = to_kthread(p);
    if (!wait_task_inactive(p, TASK_UNINTERRUPTIBLE) || kthread->started) {
        WARN_ON(1);
        return -EINVAL;
    }
    cpumask *preferred = kthread->preferred_affinity;
    bool replacing = WARN_ON_ONCE(preferred);
    if (!replacing) {
        preferred = static_cast<cpumask *>(kzalloc(sizeof(cpumask), GFP_KERNEL));
        if (!preferred)
            return -ENOMEM;
    }
    cpumask affinity;
    mutex_lock(&kthread_affinity_lock);
    cpumask_copy(preferred, mask);
    kthread->preferred_affinity = preferred;
    if (list_empty(&kthread->affinity_node))
        list_add_tail(&kthread->affinity_node, &kthread_affinity_list);
    else
        WARN_ON_ONCE(!replacing);
    kthread_fetch_affinity(kthread, &affinity);
    {
        irq_save_guard irqs; // the task is inactive
        set_cpus_allowed_force(p, &affinity);
    }
    mutex_unlock(&kthread_affinity_lock);
    return 0;
}

static int kthreads_update_affinity(bool force)
{
    int ret = 0;
    cpumask affinity;
    mutex_guard g(kthread_affinity_lock);
    for (auto *k : list_entries(&kthread_affinity_list, &kthread_record::affinity_node)) {
        if (WARN_ON_ONCE((k->task->flags & PF_NO_SETAFFINITY) || kthread_is_per_cpu(k->task))) {
            ret = -EINVAL;
            continue;
        }
        if (force || k->preferred_affinity || k->node != NO_NODE) {
            kthread_fetch_affinity(k, &affinity);
            set_cpus_allowed_ptr(k->task, &affinity);
        }
    }
    return ret;
}

int kthreads_update_housekeeping() { return kthreads_update_affinity(true); }

int kthreads_online_cpu(unsigned int) { return kthreads_update_affinity(false); }

static int kthreads_init() { return cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "kthreads:online", kthreads_online_cpu, nullptr); }
early_initcall(kthreads_init);

// ---- binding --------------------------------------------------------------------------------

static void __kthread_bind_mask(task_struct *p, const cpumask *mask, unsigned int state)
{
    if (!wait_task_inactive(p, state)) {
        WARN_ON(1);
        return;
    }
    {
        irq_save_guard irqs; // the task is inactive
        set_cpus_allowed_force(p, mask);
    }
    p->flags |= PF_NO_SETAFFINITY;
}

static void __kthread_bind(task_struct *p, unsigned int cpu, unsigned int state)
{
    __kthread_bind_mask(p, cpumask_of(cpu), state);
}

void kthread_bind_mask(task_struct *p, const cpumask *mask)
{
    if (WARN_ON_ONCE(to_kthread(p)->started))
        return;
    __kthread_bind_mask(p, mask, TASK_UNINTERRUPTIBLE);
}

void kthread_bind(task_struct *p, unsigned int cpu)
{
    if (WARN_ON_ONCE(to_kthread(p)->started))
        return;
    __kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE);
}

// ---- parking --------------------------------------------------------------------------------

static void __kthread_parkme(kthread_record *self)
{
    for (;;) {
        // A special state: only kthread_unpark's wake-up ends it.
        WRITE_ONCE(current->state, TASK_PARKED);
        if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags))
            break;
        preempt_disable();
        complete(&self->parked);
        schedule_preempt_disabled();
        preempt_enable();
    }
    WRITE_ONCE(current->state, TASK_RUNNING);
}

void kthread_parkme() { __kthread_parkme(to_kthread(current)); }

// The parked completion is reset before the request, so that the wait sees this park and not
// one the thread did on its own before.
int kthread_park(task_struct *k)
{
    kthread_record *kthread = to_kthread(k);
    if (WARN_ON(k->flags & PF_EXITING))
        return -ENOSYS;
    if (WARN_ON_ONCE(test_bit(KTHREAD_SHOULD_PARK, &kthread->flags)))
        return -EBUSY;
    if (k != current)
        reinit_completion(&kthread->parked);
    set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
    if (k != current) {
        wake_up_process(k);
        wait_for_completion(&kthread->parked);
        WARN_ON_ONCE(!wait_task_inactive(k, TASK_PARKED));
    }
    return 0;
}

void kthread_unpark(task_struct *k)
{
    kthread_record *kthread = to_kthread(k);
    if (!test_bit(KTHREAD_SHOULD_PARK, &kthread->flags))
        return;
    // A per-CPU thread is bound again: its binding may have been lost while it was parked.
    if (test_bit(KTHREAD_IS_PER_CPU, &kthread->flags))
        __kthread_bind(k, kthread->cpu, TASK_PARKED);
    clear_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
    wake_up_state(k, TASK_PARKED);
}

// ---- stopping -------------------------------------------------------------------------------

int kthread_stop(task_struct *k)
{
    get_task_struct(k);
    kthread_record *kthread = to_kthread(k);
    set_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
    kthread_unpark(k);
    set_tsk_thread_flag(k, tif_notify_signal);
    wake_up_process(k);
    wait_for_completion(&kthread->exited);
    int ret = kthread->result;
    put_task_struct(k);
    return ret;
}

int kthread_stop_put(task_struct *k)
{
    int ret = kthread_stop(k);
    put_task_struct(k);
    return ret;
}

// ---- creation -------------------------------------------------------------------------------

// The first function of every kernel thread.
static int kthread(void *arg)
{
    auto *create = static_cast<kthread_create_request *>(arg);
    int (*threadfn)(void *) = create->threadfn;
    void *data = create->data;
    kthread_record *self = to_kthread(current);

    arch_kthread_create_point("start");
    completion *done = xchg(&create->done, static_cast<completion *>(nullptr));
    if (!done) {
        // The requester was killed and has gone: the request is this thread's to free.
        kfree(create->full_name);
        kfree(create);
        kthread_exit(-EINTR);
    }
    arch_kthread_create_point("start_taken");
    self->full_name = create->full_name;
    self->threadfn = threadfn;
    self->data = data;

    // The thread inherited kthreadd's scheduling settings.
    static constexpr sched_param param = {0};
    sched_setscheduler_nocheck(current, int(SCHED_NORMAL), &param);

    // Told the requester, sleep until someone wakes the thread; not preempted in between, so
    // the requester's wait for it to be inactive is short.
    WRITE_ONCE(current->state, TASK_UNINTERRUPTIBLE);
    create->result = current;
    preempt_disable();
    complete(done);
    schedule_preempt_disabled();
    preempt_enable();

    self->started = 1;
    if (!(current->flags & PF_NO_SETAFFINITY) && !self->preferred_affinity)
        kthread_affine_node();

    int ret = -EINTR;
    if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
        current->no_cgroup_migration = 0;
        __kthread_parkme(self);
        ret = threadfn(data);
    }
    kthread_exit(ret);
}

static void create_kthread(kthread_create_request *create)
{
    arch_kthread_create_point("create");
    int pid = kernel_thread(kthread, create, create->full_name, CLONE_SHARE_FS | CLONE_SHARE_FILES | SIGCHLD);
    if (pid >= 0)
        return;
    arch_kthread_create_point("create_failed");
    completion *done = xchg(&create->done, static_cast<completion *>(nullptr));
    kfree(create->full_name);
    if (!done) {
        kfree(create);
        return;
    }
    arch_kthread_create_point("create_taken");
    create->result = static_cast<task_struct *>(ERR_PTR(pid));
    complete(done);
}

int kthreadd(void *)
{
    task_struct *tsk = current;
    // A clean context for the children to inherit.
    set_task_comm(tsk, "kthreadd");
    ignore_signals(tsk);
    tsk->flags |= PF_NOFREEZE;
    tsk->no_cgroup_migration = 1;
    kthread_affine_node();

    for (;;) {
        WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
        if (list_empty(&kthread_create_list))
            schedule();
        WRITE_ONCE(current->state, TASK_RUNNING);

        spin_lock(&kthread_create_lock);
        while (!list_empty(&kthread_create_list)) {
            auto *create = list_first_entry(&kthread_create_list, &kthread_create_request::list);
            list_del_init(&create->list);
            spin_unlock(&kthread_create_lock);
            create_kthread(create);
            spin_lock(&kthread_create_lock);
        }
        spin_unlock(&kthread_create_lock);
    }
}

task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char *namefmt,
                                      va_list args)
{
    DECLARE_COMPLETION_ONSTACK(done);
    auto *create = static_cast<kthread_create_request *>(kmalloc(sizeof(kthread_create_request), GFP_KERNEL));
    if (!create)
        return static_cast<task_struct *>(ERR_PTR(-ENOMEM));
    create->threadfn = threadfn;
    create->data = data;
    create->node = node;
    create->result = nullptr;
    create->done = &done;
    task_struct *task;
    create->full_name = kvasprintf(GFP_KERNEL, namefmt, args);
    if (!create->full_name) {
        task = static_cast<task_struct *>(ERR_PTR(-ENOMEM));
        goto free_create;
    }

    spin_lock(&kthread_create_lock);
    list_add_tail(&create->list, &kthread_create_list);
    spin_unlock(&kthread_create_lock);
    wake_up_process(kthreadd_task);

    if (unlikely(wait_for_completion_killable(&done))) {
        // Killed: if the other side has not taken the completion yet, it frees the request.
        if (xchg(&create->done, static_cast<completion *>(nullptr)))
            return static_cast<task_struct *>(ERR_PTR(-EINTR));
        // It has, and is about to complete it.
        wait_for_completion(&done);
    }
    task = create->result;
free_create:
    kfree(create);
    return task;
}

task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char *namefmt, ...)
{
    va_list args;
    va_start(args, namefmt);
    task_struct *task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
    va_end(args);
    return task;
}

task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu, const char *namefmt)
{
    task_struct *p = kthread_create_on_node(threadfn, data, NO_NODE, namefmt, cpu);
    if (IS_ERR(p))
        return p;
    kthread_bind(p, cpu);
    // Unparking binds it again to this CPU.
    to_kthread(p)->cpu = cpu;
    return p;
}

// ---- kthread workers -----------------------------------------------------------------------

void __kthread_init_worker(kthread_worker *worker, const char *, void *)
{
    memset(worker, 0, sizeof(*worker));
    raw_spin_lock_init(&worker->lock);
    INIT_LIST_HEAD(&worker->work_list);
    INIT_LIST_HEAD(&worker->delayed_work_list);
}

int kthread_worker_fn(void *worker_ptr)
{
    auto *worker = static_cast<kthread_worker *>(worker_ptr);
    WARN_ON(worker->task && worker->task != current);
    worker->task = current;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            unsigned long flags;
            raw_spin_lock_irqsave(&worker->lock, flags);
            worker->task = nullptr;
            raw_spin_unlock_irqrestore(&worker->lock, flags);
            return 0;
        }
        kthread_work *work = nullptr;
        unsigned long flags;
        raw_spin_lock_irqsave(&worker->lock, flags);
        if (!list_empty(&worker->work_list)) {
            work = list_first_entry(&worker->work_list, &kthread_work::node);
            list_del_init(&work->node);
        }
        worker->current_work = work;
        raw_spin_unlock_irqrestore(&worker->lock, flags);
        if (work) {
            __set_current_state(TASK_RUNNING);
            work->func(work);
        } else {
            schedule();
        }
    }
}

static kthread_worker *__kthread_create_worker_on_node(unsigned int flags, int node, const char *namefmt,
                                                       va_list args)
{
    auto *worker = static_cast<kthread_worker *>(kzalloc(sizeof(kthread_worker), GFP_KERNEL));
    if (!worker)
        return static_cast<kthread_worker *>(ERR_PTR(-ENOMEM));
    kthread_init_worker(worker);
    task_struct *task = __kthread_create_on_node(kthread_worker_fn, worker, node, namefmt, args);
    if (IS_ERR(task)) {
        kfree(worker);
        return ERR_CAST<kthread_worker>(task);
    }
    worker->flags = flags;
    worker->task = task;
    return worker;
}

kthread_worker *kthread_create_worker_on_node(unsigned int flags, int node, const char *namefmt, ...)
{
    va_list args;
    va_start(args, namefmt);
    kthread_worker *w = __kthread_create_worker_on_node(flags, node, namefmt, args);
    va_end(args);
    return w;
}

static kthread_worker *kthread_create_worker_on_cpu_va(unsigned int flags, const char *namefmt, ...)
{
    va_list args;
    va_start(args, namefmt);
    kthread_worker *w = __kthread_create_worker_on_node(flags, 0, namefmt, args);
    va_end(args);
    return w;
}

kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char *namefmt)
{
    kthread_worker *w = kthread_create_worker_on_cpu_va(flags, namefmt, cpu);
    if (!IS_ERR(w))
        kthread_bind(w->task, unsigned(cpu));
    return w;
}

static bool queuing_blocked(kthread_worker *, kthread_work *work)
{
    return !list_empty(&work->node) || work->canceling;
}

static void kthread_insert_work_sanity_check(kthread_worker *worker, kthread_work *work)
{
    WARN_ON_ONCE(!list_empty(&work->node));
    WARN_ON_ONCE(work->worker && work->worker != worker);
}

static void kthread_insert_work(kthread_worker *worker, kthread_work *work, list_head *pos)
{
    kthread_insert_work_sanity_check(worker, work);
    list_add_tail(&work->node, pos);
    work->worker = worker;
    if (!worker->current_work && worker->task)
        wake_up_process(worker->task);
}

bool kthread_queue_work(kthread_worker *worker, kthread_work *work)
{
    bool ret = false;
    unsigned long flags;
    raw_spin_lock_irqsave(&worker->lock, flags);
    if (!queuing_blocked(worker, work)) {
        kthread_insert_work(worker, work, &worker->work_list);
        ret = true;
    }
    raw_spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

void kthread_delayed_work_timer_fn(timer_list *t)
{
    auto *dwork = container_of(t, kthread_delayed_work, timer);
    kthread_work *work = &dwork->work;
    kthread_worker *worker = work->worker;
    if (WARN_ON_ONCE(!worker))
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&worker->lock, flags);
    WARN_ON_ONCE(work->worker != worker);
    WARN_ON_ONCE(list_empty(&work->node));
    list_del_init(&work->node);
    if (!work->canceling)
        kthread_insert_work(worker, work, &worker->work_list);
    raw_spin_unlock_irqrestore(&worker->lock, flags);
}

static void __kthread_queue_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay)
{
    timer_list *timer = &dwork->timer;
    kthread_work *work = &dwork->work;
    WARN_ON_ONCE(timer->function != kthread_delayed_work_timer_fn);
    if (!delay) {
        kthread_insert_work(worker, work, &worker->work_list);
        return;
    }
    kthread_insert_work_sanity_check(worker, work);
    list_add(&work->node, &worker->delayed_work_list);
    work->worker = worker;
    timer->expires = jiffies + delay;
    add_timer(timer);
}

bool kthread_queue_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay)
{
    bool ret = false;
    unsigned long flags;
    raw_spin_lock_irqsave(&worker->lock, flags);
    if (!queuing_blocked(worker, &dwork->work)) {
        __kthread_queue_delayed_work(worker, dwork, delay);
        ret = true;
    }
    raw_spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

struct kthread_flush_work {
    kthread_work work;
    completion done;
};

static void kthread_flush_work_fn(kthread_work *work)
{
    complete(&container_of(work, struct kthread_flush_work, work)->done);
}

void kthread_flush_work(kthread_work *work)
{
    struct kthread_flush_work fwork;
    kthread_init_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    kthread_worker *worker = work->worker;
    if (!worker)
        return;
    bool noop = false;
    unsigned long flags;
    raw_spin_lock_irqsave(&worker->lock, flags);
    WARN_ON_ONCE(work->worker != worker);
    bool on_delayed = false;
    for (auto *w : list_entries(&worker->delayed_work_list, &kthread_work::node))
        if (w == work)
            on_delayed = true;
    if (!list_empty(&work->node) && !on_delayed)
        kthread_insert_work(worker, &fwork.work, work->node.next);
    else if (worker->current_work == work && !on_delayed)
        kthread_insert_work(worker, &fwork.work, worker->work_list.next);
    else
        noop = true; // idle, or waiting for its timer: a flush item behind it would never run
    raw_spin_unlock_irqrestore(&worker->lock, flags);
    if (!noop)
        wait_for_completion(&fwork.done);
}

// Called with the lock held (flags saved by the caller); drops and retakes it.
static void kthread_cancel_delayed_work_timer(kthread_work *work, unsigned long *flags)
{
    auto *dwork = container_of(work, kthread_delayed_work, work);
    kthread_worker *worker = work->worker;
    work->canceling++;
    raw_spin_unlock_irqrestore(&worker->lock, *flags);
    timer_delete_sync(&dwork->timer);
    raw_spin_lock_irqsave(&worker->lock, *flags);
    work->canceling--;
}

static bool __kthread_cancel_work(kthread_work *work)
{
    if (!list_empty(&work->node)) {
        list_del_init(&work->node);
        return true;
    }
    return false;
}

bool kthread_mod_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay)
{
    kthread_work *work = &dwork->work;
    bool ret;
    unsigned long flags;
    raw_spin_lock_irqsave(&worker->lock, flags);
    if (!work->worker) {
        ret = false;
        goto fast_queue;
    }
    WARN_ON_ONCE(work->worker != worker);
    kthread_cancel_delayed_work_timer(work, &flags);
    if (work->canceling) {
        ret = true;
        goto out;
    }
    ret = __kthread_cancel_work(work);
fast_queue:
    __kthread_queue_delayed_work(worker, dwork, delay);
out:
    raw_spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

static bool __kthread_cancel_work_sync(kthread_work *work, bool is_dwork)
{
    kthread_worker *worker = work->worker;
    if (!worker)
        return false;
    unsigned long flags;
    raw_spin_lock_irqsave(&worker->lock, flags);
    WARN_ON_ONCE(work->worker != worker);
    if (is_dwork)
        kthread_cancel_delayed_work_timer(work, &flags);
    bool ret = __kthread_cancel_work(work);
    if (worker->current_work == work) {
        work->canceling++;
        raw_spin_unlock_irqrestore(&worker->lock, flags);
        kthread_flush_work(work);
        raw_spin_lock_irqsave(&worker->lock, flags);
        work->canceling--;
    }
    raw_spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

bool kthread_cancel_work_sync(kthread_work *work) { return __kthread_cancel_work_sync(work, false); }
bool kthread_cancel_delayed_work_sync(kthread_delayed_work *dwork)
{
    return __kthread_cancel_work_sync(&dwork->work, true);
}

void kthread_flush_worker(kthread_worker *worker)
{
    struct kthread_flush_work fwork;
    kthread_init_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    kthread_queue_work(worker, &fwork.work);
    wait_for_completion(&fwork.done);
}

void kthread_destroy_worker(kthread_worker *worker)
{
    task_struct *task = worker->task;
    if (WARN_ON(!task))
        return;
    kthread_flush_worker(worker);
    kthread_stop(task);
    WARN_ON(!list_empty(&worker->delayed_work_list));
    WARN_ON(!list_empty(&worker->work_list));
    kfree(worker);
}

} // namespace vorel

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

} // namespace vorel

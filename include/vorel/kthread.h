// Kernel threads: tasks that run a kernel function, all made by kthreadd on request, with the
// record each one carries (reached through the task's worker-private pointer), and their stop
// and park protocols, CPU binding and preferred affinity.
//
// A new thread sleeps uninterruptibly until it is first woken (wake_up_process, or
// kthread_stop, which then makes it exit with -EINTR without running its function).  Stop and
// park are requests in the record's flags followed by a wake-up; the thread honours them at
// kthread_should_stop / kthread_parkme.
#pragma once

#include <stdarg.h>
#include <vorel/compiler.h>
#include <vorel/completion.h>
#include <vorel/cpumask.h>
#include <vorel/list.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/types.h>

namespace vorel {

struct task_struct;

constexpr unsigned KTHREAD_IS_PER_CPU = 0;
constexpr unsigned KTHREAD_SHOULD_STOP = 1;
constexpr unsigned KTHREAD_SHOULD_PARK = 2;

struct kthread_record {
    unsigned long flags; // KTHREAD_* bits, changed atomically
    unsigned int cpu;    // the CPU of a per-CPU thread
    int node;            // preferred memory node, -1 for none
    int started;         // woken for the first time
    int result;          // exit code
    int (*threadfn)(void *);
    void *data;
    completion parked;   // completed each time the thread parks
    completion exited;   // the task's exit-notification completion
    char *full_name;     // the whole formatted name (owned)
    task_struct *task;
    list_head affinity_node;    // on the list of threads whose affinity is maintained
    cpumask *preferred_affinity; // owned, or null
};

// The process 2 task that makes every kernel thread.
extern task_struct *kthreadd_task;
int kthreadd(void *unused);

// A new thread running fn(data), named by the format, not yet running; an error pointer
// (-ENOMEM, the task-creation error, or -EINTR when the caller was killed meanwhile).
__printf(4, 5) task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                                   const char *namefmt, ...);
task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char *namefmt,
                                      va_list args);
#define kthread_create(threadfn, data, namefmt, ...)                                               \
    ::vorel::kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)
// The same, named with the CPU as the format's argument, bound to that CPU.
task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu, const char *namefmt);

// Binding a thread that has not started: its allowed CPUs fixed (task flag PF_NO_SETAFFINITY).
void kthread_bind(task_struct *k, unsigned int cpu);
void kthread_bind_mask(task_struct *k, const cpumask *mask);
// A preferred affinity for a thread that has not started: 0, -EINVAL or -ENOMEM.
int kthread_affine_preferred(task_struct *p, const cpumask *mask);

// The thread's exit code.  kthread_stop_put also drops a task reference the caller held.
int kthread_stop(task_struct *k);
int kthread_stop_put(task_struct *k);

// 0, -ENOSYS for an exiting task or -EBUSY when a park is already asked for.  Parking another
// thread returns once it is parked; parking the current one only sets the request.
int kthread_park(task_struct *k);
void kthread_unpark(task_struct *k);
void kthread_parkme();

// Queries of the current thread (false for a task that is not a kernel thread).
bool kthread_should_stop();
bool kthread_should_park();
bool kthread_should_stop_or_park();
bool kthread_freezable_should_stop(bool *was_frozen);

// Accessors.
void *kthread_data(task_struct *k);
void *kthread_probe_data(task_struct *k);
int (*kthread_func(task_struct *k))(void *);
// The full name, zero-padded to buf_size, or the command name when there is none.
void get_kthread_comm(char *buf, size_t buf_size, task_struct *tsk);

[[noreturn]] void kthread_complete_and_exit(completion *comp, long code);
[[noreturn]] void kthread_exit(long result);

// Life-cycle hooks of task creation and exit.  set_kthread_struct gives the task a zeroed
// record (false when it cannot be allocated; a task that already has one keeps it, with a
// warning).
bool set_kthread_struct(task_struct *p);
void free_kthread_struct(task_struct *p);
void kthread_do_exit(kthread_record *kthread, int result);
int tsk_fork_get_node(task_struct *tsk);
kthread_record *to_kthread(task_struct *p);

// Marks a kernel thread as bound to cpu, or (cpu < 0) clears the mark.
void kthread_set_per_cpu(task_struct *p, int cpu);
bool kthread_is_per_cpu(task_struct *p);

// Affinity maintenance: the start-up callback of the "kthreads:online" hotplug state, and a
// forced recomputation after the housekeeping CPUs changed.  0, or -EINVAL when a thread on the
// list had a fixed or per-CPU affinity (it is skipped).
int kthreads_online_cpu(unsigned int cpu);
int kthreads_update_housekeeping();

// Kthread workers: one thread that runs kthread_work items in queueing order.
struct kthread_work;
using kthread_work_func_t = void (*)(kthread_work *work);

struct kthread_worker {
    unsigned int flags;
    raw_spinlock_t lock;
    list_head work_list;
    list_head delayed_work_list;
    task_struct *task;
    kthread_work *current_work;
};

struct kthread_work {
    list_head node; // self-linked when not queued
    kthread_work_func_t func;
    kthread_worker *worker;
    int canceling;
};

struct kthread_delayed_work {
    kthread_work work;
    timer_list timer;
};

void kthread_delayed_work_timer_fn(timer_list *t);
void __kthread_init_worker(kthread_worker *worker, const char *name, void *key);
inline void kthread_init_worker(kthread_worker *worker) { __kthread_init_worker(worker, nullptr, nullptr); }
inline void kthread_init_work(kthread_work *work, kthread_work_func_t fn)
{
    INIT_LIST_HEAD(&work->node);
    work->func = fn;
    work->worker = nullptr;
    work->canceling = 0;
}
inline void kthread_init_delayed_work(kthread_delayed_work *dwork, kthread_work_func_t fn)
{
    kthread_init_work(&dwork->work, fn);
    timer_setup(&dwork->timer, kthread_delayed_work_timer_fn, TIMER_IRQSAFE);
}

int kthread_worker_fn(void *worker_ptr);
__printf(3, 4) kthread_worker *kthread_create_worker_on_node(unsigned int flags, int node, const char *namefmt, ...);
kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char *namefmt);
bool kthread_queue_work(kthread_worker *worker, kthread_work *work);
bool kthread_queue_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay);
bool kthread_mod_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay);
void kthread_flush_work(kthread_work *work);
void kthread_flush_worker(kthread_worker *worker);
bool kthread_cancel_work_sync(kthread_work *work);
bool kthread_cancel_delayed_work_sync(kthread_delayed_work *dwork);
void kthread_destroy_worker(kthread_worker *worker);

} // namespace vorel

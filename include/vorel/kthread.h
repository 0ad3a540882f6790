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

} // namespace vorel

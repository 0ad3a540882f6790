// Kernel threads: the record each one carries (reached through the task's worker-private
// pointer) and its per-CPU mark.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct task_struct;

constexpr unsigned KTHREAD_IS_PER_CPU = 0;
constexpr unsigned KTHREAD_SHOULD_STOP = 1;
constexpr unsigned KTHREAD_SHOULD_PARK = 2;

struct kthread_record {
    unsigned long flags; // KTHREAD_* bits, changed atomically
    unsigned int cpu;
    int node;
    int started;
    int result;
    int (*threadfn)(void *);
    void *data;
    char *full_name;
    task_struct *task;
};

// Gives the task a zeroed record; false when it cannot be allocated.  A task that already has
// one keeps it (with a warning).
bool set_kthread_struct(task_struct *p);
void free_kthread_struct(task_struct *p);
kthread_record *to_kthread(task_struct *p);
// Marks a kernel thread as bound to cpu, or (cpu < 0) clears the mark.
void kthread_set_per_cpu(task_struct *p, int cpu);
bool kthread_is_per_cpu(task_struct *p);
// The current kernel thread has been asked to stop or to park (false for other tasks).
bool kthread_should_stop_or_park();

} // namespace vorel

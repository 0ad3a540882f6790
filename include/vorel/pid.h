// Process ids: numbers handed out cyclically in the initial pid namespace, and the lookup of a
// task by its number.  Each number names its task directly (there are no pid records or
// child namespaces in this build); lookups run under RCU.
#pragma once

#include <vorel/idr.h>

namespace vorel {

struct task_struct;

constexpr int PID_MAX_DEFAULT = 32768;
constexpr int PID_MAX_LIMIT = 32768;
constexpr int RESERVED_PIDS = 300; // skipped once the cyclic cursor has passed them
constexpr unsigned PIDNS_ACCEPTING = 0x80000000;

struct pid_namespace {
    struct idr idr;              // number -> task; null while reserved
    unsigned int pid_allocated;  // numbers in use, with PIDNS_ACCEPTING
    int pid_max;
    unsigned int level;
};
extern pid_namespace init_pid_ns;
extern int pid_max_min;

// Start-up: the limits (reported) and the empty allocator.
void pid_idr_init();

// A number for a new task, reserved but not yet visible: -EAGAIN when every number is in use,
// -ENOMEM when the allocator has no memory or the namespace takes no more.
int pid_alloc_nr(pid_namespace *ns);
// Makes the reserved number name the task; pid_free_nr gives a number back.
void pid_attach_task(pid_namespace *ns, int nr, task_struct *task);
void pid_free_nr(pid_namespace *ns, int nr);

// Under RCU: the task with the number, or null.
task_struct *find_task_by_pid_ns(int nr, pid_namespace *ns);
task_struct *find_task_by_vpid(int nr);
int task_pid_nr(task_struct *task);

} // namespace vorel

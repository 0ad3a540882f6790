// A task's and a process's CPU times as they are reported: the tick's sampled user/system split
// scaled to the precise run time, never decreasing, the two summing to the run time.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct task_struct;
struct prev_cputime;

struct task_cputime {
    u64 stime;
    u64 utime;
    u64 sum_exec_runtime;
};

// The process's times: those of its exited threads and of every live one.
void thread_group_cputime(task_struct *p, task_cputime *times);
// Scales curr's split to its run time against the last report prev, which it updates.
void cputime_adjust(const task_cputime *curr, prev_cputime *prev, u64 *ut, u64 *st);
void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st);
void thread_group_cputime_adjusted(task_struct *p, u64 *ut, u64 *st);
// Run time of p added to its process's accumulator while that runs.
void account_group_exec_runtime(task_struct *p, u64 ns);

} // namespace vorel

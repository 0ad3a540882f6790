// Points in kernel paths where tests step in (the console's version is empty):
// - before each compare-and-swap of the log's ring buffer, hosted_prb_cas_hook (when set) runs
//   with the field's name, so that a test can run another writer at that moment;
// - between the steps of a maple-tree store that replaces nodes (built, linked, adopted,
//   replaced nodes dead), hosted_maple_write_hook (when set) runs with the step's name, so that
//   a test can run a lockless reader there;
// - the reclaim stand-in's answers come from hosted_reclaim: `reclaim` (given the 1-based round)
//   returns the pages a round reports, none when null; every zone reports `reclaimable`
//   reclaimable pages; `calls` counts the rounds;
// - a sequence-counter reader calls hosted_seqcount_hook (when set) with the counter right after
//   its sample (retry false) and right before its retry test (retry true), so that a test can
//   run a writer in the middle of the read;
// - a system call's dispatch calls hosted_syscall_handler_hook (when set) with the number right
//   before the table's handler is called, on the stack the handler gets.
#pragma once

#include <vorel/compiler.h>

namespace vorel {

extern void (*hosted_prb_cas_hook)(const char *field);

inline void arch_prb_cas_point(const char *field)
{
    if (hosted_prb_cas_hook)
        hosted_prb_cas_hook(field);
}

extern void (*hosted_maple_write_hook)(const char *step);

inline void arch_maple_write_point(const char *step)
{
    if (hosted_maple_write_hook)
        hosted_maple_write_hook(step);
}

struct hosted_reclaim_control {
    unsigned long (*reclaim)(unsigned round);
    unsigned long reclaimable;
    unsigned calls;
};
extern hosted_reclaim_control hosted_reclaim;

inline unsigned long arch_reclaim_round()
{
    unsigned round = ++hosted_reclaim.calls;
    return hosted_reclaim.reclaim ? hosted_reclaim.reclaim(round) : 0;
}
inline unsigned long arch_zone_reclaimable_pages() { return hosted_reclaim.reclaimable; }

extern void (*hosted_seqcount_hook)(const void *seqcount, bool retry);

inline void arch_seqcount_read_point(const void *seqcount, bool retry)
{
    if (hosted_seqcount_hook)
        hosted_seqcount_hook(seqcount, retry);
}

extern void (*hosted_syscall_handler_hook)(unsigned long nr);

// Inlined, so the hook's frame is where the handler's will be and chains back to the entry body's.
__always_inline void arch_syscall_handler_point(unsigned long nr)
{
    if (hosted_syscall_handler_hook)
        hosted_syscall_handler_hook(nr);
}

// At each step of a kernel thread's creation where requester, kthreadd and the new thread hand
// the request over ("create", "create_failed", "create_taken" in kthreadd, "start",
// "start_taken" in the new thread), hosted_kthread_create_hook (when set) runs with the step's
// name, so that a test can kill the requester at that moment.
extern void (*hosted_kthread_create_hook)(const char *where);

inline void arch_kthread_create_point(const char *where)
{
    if (hosted_kthread_create_hook)
        hosted_kthread_create_hook(where);
}

// In a task-work cancel's walk, right before the compare-and-swap that unlinks the entry found,
// hosted_task_work_cancel_hook (when set) runs, so that a test can queue work at that moment as
// an interrupt would.
extern void (*hosted_task_work_cancel_hook)();

inline void arch_task_work_cancel_point()
{
    if (hosted_task_work_cancel_hook)
        hosted_task_work_cancel_hook();
}

} // namespace vorel

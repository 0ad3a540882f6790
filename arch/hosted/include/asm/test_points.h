// Points in kernel paths where tests step in (the console's version is empty):
// - before each compare-and-swap of the log's ring buffer, hosted_prb_cas_hook (when set) runs
//   with the field's name, so that a test can run another writer at that moment;
// - between the steps of a maple-tree store that replaces nodes (built, linked, adopted,
//   replaced nodes dead), hosted_maple_write_hook (when set) runs with the step's name, so that
//   a test can run a lockless reader there;
// - a sequence-counter reader calls hosted_seqcount_hook (when set) with the counter right after
//   its sample (retry false) and right before its retry test (retry true), so that a test can
//   run a writer in the middle of the read;
// - a system call's dispatch calls hosted_syscall_handler_hook (when set) with the number right
//   before the table's handler is called, on the stack the handler gets;
// - the block layer's answers to a path lookup and an open of a block-device file by number, and
//   the release of such a file, come from hosted_block (without a hook the answer is the
//   console's: no path names a block device and no device opens);
// - a module request's helper run is answered by hosted_request_module (without it the answer
//   is the console's: the helper cannot run);
// - the page cache's insertion and lookup steps call hosted_filemap_hook (when set).
// The answering points return whether a test answered, and the answer through their last
// argument.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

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

extern int (*hosted_request_module)(const char *name, bool wait);

inline bool arch_request_module(const char *name, bool wait, int *ret)
{
    if (!hosted_request_module)
        return false;
    *ret = hosted_request_module(name, wait);
    return true;
}

// Between a page table's allocation and its installation in __pte_alloc, hosted_pte_alloc_hook
// (when set) runs with the address space and the directory entry, so that a test can install
// another table there first.
struct mm_struct;
extern void (*hosted_pte_alloc_hook)(mm_struct *mm, u32 *pmd);

inline void arch_pte_alloc_point(mm_struct *mm, u32 *pmd)
{
    if (hosted_pte_alloc_hook)
        hosted_pte_alloc_hook(mm, pmd);
}

// At each address-space switch (switch_mm_irqs_off), hosted_switch_mm_hook (when set) runs with
// its three arguments.
struct task_struct;
extern void (*hosted_switch_mm_hook)(mm_struct *prev, mm_struct *next, task_struct *tsk);

inline void arch_switch_mm_point(mm_struct *prev, mm_struct *next, task_struct *tsk)
{
    if (hosted_switch_mm_hook)
        hosted_switch_mm_hook(prev, next, tsk);
}

// At the page cache's steps ("add_locked" with the page-cache lock just taken and
// "add_unlocked" just after it was released in each round of an insertion, "get_found" between
// a lookup's finding a folio and locking it, "create_alloc" with the allocation flags of a
// folio a lookup creates), hosted_filemap_hook (when set) runs with the step's name, the folio
// and the allocation flags.
struct folio;
extern void (*hosted_filemap_hook)(const char *step, folio *f, u32 gfp);

inline void arch_filemap_point(const char *step, folio *f, u32 gfp)
{
    if (hosted_filemap_hook)
        hosted_filemap_hook(step, f, gfp);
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

// At each step of a fork that can fail (each allocation and hook of copy_process, by name:
// "task_struct", "stack", "copy_creds", "sched_fork", ...), hosted_fork_fault_hook (when set)
// returns 0 to let the step run, or the error the step is to fail with.
extern int (*hosted_fork_fault_hook)(const char *step);

inline int arch_fork_fault_point(const char *step) { return hosted_fork_fault_hook ? hosted_fork_fault_hook(step) : 0; }

// In a multigrain change-time update, right before the compare-and-exchange of the change
// time's nanoseconds word, hosted_ctime_cas_hook (when set) runs with the inode, so that a test
// can run a reader or another writer at that moment.
struct inode;
extern void (*hosted_ctime_cas_hook)(inode *inode);

inline void arch_ctime_cas_point(inode *inode)
{
    if (hosted_ctime_cas_hook)
        hosted_ctime_cas_hook(inode);
}

// At the steps of a page fault where another fault may race it ("anon_alloc": an anonymous
// write fault's folio allocated, the table not yet locked), hosted_fault_hook (when set) runs
// with the step's name, the fault request and the folio, so that a test can run another fault
// there.
struct vm_fault;
extern void (*hosted_fault_hook)(const char *step, vm_fault *vmf, folio *f);

inline void arch_fault_point(const char *step, vm_fault *vmf, folio *f)
{
    if (hosted_fault_hook)
        hosted_fault_hook(step, vmf, f);
}

} // namespace vorel

// Points in kernel paths where the hosted build lets a test step in (arch/hosted's version of
// this header): just before each compare-and-swap of the log's ring buffer, between the steps
// of a maple-tree store that replaces nodes, the steps of a
// sequence-counter read, a system call's handler call, a page table's installation, an
// address-space switch, a task-work cancel's walk, the page cache's insertion and lookup steps
// and each step of a fork that can fail, and where tests answer for the block layer and the
// module-request helper.  On the console every point is empty and costs no code.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

__always_inline void arch_prb_cas_point(const char *) {}
__always_inline void arch_maple_write_point(const char *) {}

// Inside a sequence-counter read: after the sample and before the retry test.
__always_inline void arch_seqcount_read_point(const void *, bool) {}

// A system call's dispatch, right before the table's handler for nr is called.
__always_inline void arch_syscall_handler_point(unsigned long) {}

__always_inline void arch_kthread_create_point(const char *) {}

// Module requests give their own answers: no test answers for them on the console.
__always_inline bool arch_request_module(const char *, bool, int *) { return false; }
struct mm_struct;
struct task_struct;
__always_inline void arch_pte_alloc_point(mm_struct *, u32 *) {}
__always_inline void arch_switch_mm_point(mm_struct *, mm_struct *, task_struct *) {}
struct folio;
__always_inline void arch_filemap_point(const char *, folio *, u32) {}
// In a task-work cancel's walk, before the entry found is unlinked.
__always_inline void arch_task_work_cancel_point() {}
// At each allocation and hook of a fork: 0, or the error that step fails with.
__always_inline int arch_fork_fault_point(const char *) { return 0; }

// Before the compare-and-exchange of a multigrain change time.
struct inode;
__always_inline void arch_ctime_cas_point(inode *) {}

// At the steps of a page fault where another fault may race it.
struct vm_fault;
__always_inline void arch_fault_point(const char *, vm_fault *, folio *) {}

} // namespace vorel

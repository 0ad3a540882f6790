// membarrier: the registration state bits of an address space (its membarrier_state word, and
// the run queue's copy for the address space now running), the call itself and the hooks of
// exec and of address-space changes (kernel/sched/membarrier.cpp).
#pragma once

#include <uapi/vorel/membarrier.h>
#include <vorel/types.h>

namespace vorel {

struct mm_struct;
struct pt_regs;

constexpr u32 MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY = 0x01;
constexpr u32 MEMBARRIER_STATE_PRIVATE_EXPEDITED = 0x02;
constexpr u32 MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY = 0x04;
constexpr u32 MEMBARRIER_STATE_GLOBAL_EXPEDITED = 0x08;
constexpr u32 MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY = 0x10;
constexpr u32 MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE = 0x20;
constexpr u32 MEMBARRIER_STATE_PRIVATE_EXPEDITED_RSEQ_READY = 0x40;
constexpr u32 MEMBARRIER_STATE_PRIVATE_EXPEDITED_RSEQ = 0x80;

// The call: a result or a negative error number; only the caller's address space changes.
long sys_membarrier(int cmd, unsigned int flags, int cpu_id);
long sys_membarrier(const pt_regs *regs);

// exec: the new address space starts with no registration.
void membarrier_exec_mmap(mm_struct *mm);
// The running address space changed (exit, a kernel thread adopting one): the run queue's copy
// follows next_mm's word (0 for none).
void membarrier_update_current_mm(mm_struct *next_mm);

// The per-CPU functions of the expedited commands.
void ipi_mb(void *info);
void ipi_sync_core(void *info);
void ipi_rseq(void *info);

} // namespace vorel

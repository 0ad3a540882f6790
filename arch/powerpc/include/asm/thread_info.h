// The thread-information words at the head of every task record: the preemption count, the
// local flags and the thread flags.  The exception entry and exit code tests them, so their
// place and bits are the processor layer's.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct thread_info {
    // Bits 0-7 preemption depth, 8-15 softirq (0x100 while one runs, 0x200 per bottom-half
    // disable), 16-19 hard-interrupt depth, 20-23 NMI depth; 0 means preemptible.
    s32 preempt_count;
    u32 local_flags;
    unsigned long flags; // thread flags, changed with atomic bit operations
};
static_assert(sizeof(thread_info) == 12);
static_assert(__builtin_offsetof(thread_info, preempt_count) == 0);

// Local flags.
constexpr u32 tlf_napping = 0x1;  // the idle loop entered nap or doze
constexpr u32 tlf_sleeping = 0x2; // sleeping in a low-power state; resume at the saved return

// Thread-flag bit numbers.
enum : unsigned {
    tif_syscall_trace = 0,
    tif_sigpending = 1,
    tif_need_resched = 2,
    tif_notify_signal = 3,
    tif_syscall_emu = 4,
    tif_patch_pending = 6,
    tif_syscall_audit = 7,
    tif_singlestep = 8,
    tif_need_resched_lazy = 9,
    tif_seccomp = 10,
    tif_restoreall = 11,
    tif_noerror = 12,
    tif_notify_resume = 13,
    tif_uprobe = 14,
    tif_syscall_tracepoint = 15,
    tif_emulate_stack_store = 16,
    tif_memdie = 17,
    tif_polling_nrflag = 19,
};

constexpr unsigned long tif_mask(unsigned bit) { return 1UL << bit; }

// Masks of the entry and exit code.
constexpr unsigned long tif_syscall_work_mask = 0x8491; // trace, emu, audit, seccomp, tracepoint
constexpr unsigned long tif_user_work_mask = 0x624e;
constexpr unsigned long tif_resched_mask = 0x204;
constexpr unsigned long tif_restore_mask = 0x1800;
static_assert(tif_syscall_work_mask == (tif_mask(tif_syscall_trace) | tif_mask(tif_syscall_emu) |
                                        tif_mask(tif_syscall_audit) | tif_mask(tif_seccomp) |
                                        tif_mask(tif_syscall_tracepoint)));
static_assert(tif_user_work_mask == (tif_mask(tif_sigpending) | tif_mask(tif_need_resched) |
                                     tif_mask(tif_notify_signal) | tif_mask(tif_patch_pending) |
                                     tif_mask(tif_need_resched_lazy) | tif_mask(tif_notify_resume) |
                                     tif_mask(tif_uprobe)));
static_assert(tif_resched_mask == (tif_mask(tif_need_resched) | tif_mask(tif_need_resched_lazy)));
static_assert(tif_restore_mask == (tif_mask(tif_restoreall) | tif_mask(tif_noerror)));

// Each task's kernel stack: 8 KiB, aligned to 16 KiB so that bit 0x2000 of a valid stack
// pointer is clear; the user register block sits at base + 0x1f50 under a 16-byte frame.
constexpr u32 THREAD_SIZE = 0x2000;
constexpr u32 THREAD_ALIGN = 0x4000;
constexpr u32 THREAD_USER_REGS_OFFSET = 0x1f50;
constexpr u32 THREAD_USER_FRAME_OFFSET = 0x1f40;
constexpr u32 THREAD_KERNEL_TOP_OFFSET = 0x1ff0;

} // namespace vorel

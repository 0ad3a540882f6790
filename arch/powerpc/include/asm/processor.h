// The per-task processor record, embedded in the task record and reached from r2 (and, while
// the task runs, through SPRG3's physical address).  The fields are in the order the entry,
// switch and hash-table code address them.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct pt_regs;

// Floating-point registers as doubles, then FPSCR in the low word of a double.
struct thread_fp_state {
    u64 fpr[32];
    u64 fpscr;
};
static_assert(sizeof(thread_fp_state) == 33 * 8);

// A data breakpoint; flag 0x1 = disabled.
struct arch_hw_breakpoint {
    unsigned long address;
    u16 type;
    u16 len;
    u8 hw_len;
    u8 flags;
};
constexpr u8 HW_BRK_FLAG_DISABLED = 0x1;
// Breakpoint types: the low three bits go into DABR, the next three into its extension.
constexpr u16 HW_BRK_TYPE_READ = 0x1;
constexpr u16 HW_BRK_TYPE_WRITE = 0x2;
constexpr u16 HW_BRK_TYPE_TRANSLATE = 0x4;
constexpr u16 HW_BRK_TYPE_DABR = HW_BRK_TYPE_READ | HW_BRK_TYPE_WRITE | HW_BRK_TYPE_TRANSLATE;
// Which contexts the breakpoint watches, and the mark of a hit outside the watched range (the
// hardware matches 8-byte granules).
constexpr u16 HW_BRK_TYPE_USER = 0x8;
constexpr u16 HW_BRK_TYPE_KERNEL = 0x10;
constexpr u16 HW_BRK_TYPE_EXTRANEOUS_IRQ = 0x80;

// The shadow area a virtualisation module gives a thread that runs a guest: while in_guest is
// non-zero an exception belongs to the guest (KVM_GUEST_SKIP: step over the interrupted
// instruction; anything else: leave the guest through exit_handler, a physical address).
struct kvm_shadow_area {
    u8 in_guest;
    u32 cr;
    u32 r12;
    u32 exit_handler;
};

struct arch_thread {
    unsigned long ksp;       // saved kernel stack pointer while not running
    pt_regs *regs;           // user register block, null for pure kernel threads
    unsigned long pgdir;     // current page directory (kernel virtual), read by the hash path
    unsigned long srr0, srr1, dar, dsisr; // copies made by the vectors
    unsigned long hash_save[10]; // r0, r3, r4, r5, r6, r8, r9, r11, LR, CTR
    thread_fp_state fp_state;
    thread_fp_state *fp_save_area;
    u32 gqr[8];
    u32 *gqr_save_area;
    unsigned long fpexc_mode; // FE0/FE1 to apply while the task owns the FPU
    unsigned long align_ctl;
    arch_hw_breakpoint hw_brk;
    unsigned long trap_nr;
    u8 load_vec, load_fp;
    void *kvm_shadow; // guest-state pointer, null unless a guest runs in this thread
    // CR, r10 and r11 of the interrupted context, stored by a vector before it turns
    // translation on, so that a hash miss on the kernel stack in the continuation (which may
    // use SPRG0-SPRG2) finds nothing of the outer entry in the scratch registers.
    unsigned long entry_cr, entry_r10, entry_r11;
    // What an exception return puts into SRR0, SRR1, r0 (which carries the others to the
    // special registers) and r1, and the scratch of the emulated stack store: copied out of the
    // frame before the frame's registers are reloaded, so that a hash miss on a page-mapped
    // stack during the reload (which rewrites SRR0 and SRR1) cannot change where the return
    // goes.  The task record is block-mapped.
    unsigned long exit_nip, exit_msr, exit_r0, exit_last, exit_r9, exit_r10;
    // The second (ps1) half of each FPR as a double: with paired singles enabled for every task
    // it is user state too, saved and loaded with fp_state (whose layout signal frames and
    // debuggers read, so it stays as it is).
    u64 fp_ps1[32];
};
static_assert(__builtin_offsetof(arch_thread, srr0) == 12);
static_assert(__builtin_offsetof(arch_thread, hash_save) == 28);
static_assert(__builtin_offsetof(arch_thread, fp_state) == 72);
static_assert(__builtin_offsetof(arch_thread, fp_save_area) == 72 + 264);
static_assert(__builtin_offsetof(arch_thread, fp_ps1) == 448);

} // namespace vorel

/* The common exits of the exception vectors, the hand-over to a handler, the system call's
   entry and exit, the switch between tasks' kernel stacks, the first code of new tasks and the
   calls on the interrupt stacks.
   The frame is the 192-byte exception frame (asm_offsets.h); r1 points at it on every exit.

   _switch(prev_thread r3, next_thread r4) pushes a 192-byte frame of the exception-frame
   shape (back chain, LR save word, then the register block at +16): r13-r31 in their gpr
   slots and CR in the ccr slot; the return address is in the caller's LR save word, just
   above the frame.  It stores r1 in prev's ksp, points SPRG3 at next's processor record
   (physical), loads next's ksp, makes next current (r2) and returns the previous task in r3
   to the address above next's frame: into next's own earlier _switch call, or, for a new
   task, into the routine copy_thread put there (and in the nip slot). */
#include <asm/ppc_asm.h>
#include <asm/asm_offsets.h>
#include <asm/feature_fixups.h>

#define SRR0 SPRN_SRR0_ASM
#define SRR1 SPRN_SRR1_ASM
#define SPRG3 SPRN_SPRG3_ASM
#define SPRG0 SPRN_SPRG0_ASM

#define interrupt_exit_user_prepare _ZN5vorel27interrupt_exit_user_prepareEPNS_7pt_regsE
#define exit_user_work _ZN5vorel14exit_user_workEmPNS_7pt_regsEm
#define interrupt_exit_kernel_prepare _ZN5vorel29interrupt_exit_kernel_prepareEPNS_7pt_regsE
#define unrecoverable_exception _ZN5vorel23unrecoverable_exceptionEPNS_7pt_regsE
#define power_save_ppc32_restore _ZN5vorel24power_save_ppc32_restoreEPNS_7pt_regsE
#define schedule_tail _ZN5vorel13schedule_tailEPNS_11task_structE
#define system_call_exception _ZN5vorel21system_call_exceptionEPNS_7pt_regsEm
#define syscall_exit_rseq_debug _ZN5vorel23syscall_exit_rseq_debugEmPNS_7pt_regsE
#define syscall_exit_requests _ZN5vorel21syscall_exit_requestsEmPNS_7pt_regsEm
#define rseq_debug_enabled _ZN5vorel18rseq_debug_enabledE
#define tophys(rd, rs) addis rd, rs, -KERNELBASE@h

/* Offsets in pt_regs itself (asm_offsets.h gives them in the frame). */
#define PT(off) ((off) - STACK_INT_FRAME_REGS)

/* Clear any reservation the interrupted code holds: a store-conditional of r6 to the frame's
   back chain word (the frame is dead from here on, whatever the word ends up holding), after
   a load-reserve on processors that need the pair; then r0 = 0 for the marker's clearing. */
.macro CLEAR_RESERVATION
FTR_SECTION_BEGIN
    lwarx   r3, 0, r1
CPU_FTR_SECTION_END(CPU_FTR_NEED_PAIRED_STWCX, CPU_FTR_NEED_PAIRED_STWCX)
    stwcx.  r6, 0, r1
    li      r0, 0
.endm

/* The end of every exception return.  A page-mapped kernel stack may miss in the hash table
   while the frame's registers are reloaded, and the miss's own exception rewrites SRR0 and
   SRR1; so the values for SRR0, SRR1 and the last register (reg) were copied into the task's
   processor record first, and only that record (block-mapped: it cannot miss) is read once
   SRR0 and SRR1 are set.  reg is the only register left: the record's address is taken each
   time from SPRG3 (its physical address) turned into the linear-map address. */
.macro EXIT_THROUGH_THREAD reg
    mfspr   \reg, SPRG3
    addis   \reg, \reg, KERNELBASE@h
    lwz     \reg, THREAD_EXIT_NIP(\reg)
    mtspr   SRR0, \reg
    mfspr   \reg, SPRG3
    addis   \reg, \reg, KERNELBASE@h
    lwz     \reg, THREAD_EXIT_MSR(\reg)
    mtspr   SRR1, \reg
    mfspr   \reg, SPRG3
    addis   \reg, \reg, KERNELBASE@h
    lwz     \reg, THREAD_EXIT_LAST(\reg)
    rfi
.endm

/* The same end with r0 as the carrier and r1 as the record's address, which is then taken once:
   the values for SRR0, SRR1, r0 and r1 were copied into the record first (STASH_EXIT_STATE). */
.macro EXIT_THROUGH_THREAD_R0
    mfspr   r1, SPRG3
    addis   r1, r1, KERNELBASE@h
    lwz     r0, THREAD_EXIT_NIP(r1)
    mtspr   SRR0, r0
    lwz     r0, THREAD_EXIT_MSR(r1)
    mtspr   SRR1, r0
    lwz     r0, THREAD_EXIT_R0(r1)
    lwz     r1, THREAD_EXIT_LAST(r1)
    rfi
.endm

/* The frame's nip, msr, r0 and r1 into the task's processor record for EXIT_THROUGH_THREAD_R0:
   the frame's pairs (nip and msr, r0 and r1) by two string loads, the record's four words
   (in that order) by one string store; r3-r6, r11 and r12 are used (r2 is current on every
   exit). */
.macro STASH_EXIT_STATE
    addi    r11, r1, _NIP
    lswi    r3, r11, 8                      /* nip, msr */
    addi    r11, r1, GPR0
    lswi    r5, r11, 8                      /* r0, r1 */
    addi    r12, r2, TASK_THREAD + THREAD_EXIT_NIP
    stswi   r3, r12, 16
.endm

/* Every register but r13-r31 from the frame, up to r6, which holds CR from the block: the
   record gets what the end of the return needs (STASH_EXIT_STATE), the reservation is
   cleared, the frame's marker too. */
/* CTR, LR, XER and r7-r12 from the frame, and its marker cleared (r0 = 0); r4-r6 are used. */
.macro RESTORE_CTR_LR_XER_R7_R12
    addi    r7, r1, _CTR
    lswi    r4, r7, 12                      /* CTR, LR, XER */
    mtctr   r4
    mtlr    r5
    mtxer   r6
    stw     r0, STACK_FRAME_MARKER(r1)
    addi    r6, r1, GPR7
    lswi    r7, r6, 24                      /* r7-r12 */
.endm

.macro RESTORE_FRAME
    STASH_EXIT_STATE
    CLEAR_RESERVATION                       /* r0 = 0 from here to the marker's store */
    RESTORE_CTR_LR_XER_R7_R12
    addi    r6, r1, GPR2
    lswi    r2, r6, 16                      /* r2-r5 */
    lwz     r6, _CCR(r1)
.endm

/* Back to user space, the steps of interrupt_exit_user_prepare in line: the saved state must
   be recoverable with interrupts enabled (the C function reports it otherwise); EE and RI go
   off in one MSR write (one mask, of the bits between EE and RI, as the kernel runs with no
   MSR bit above EE and not little-endian), and the flags read under it decide whether the work
   loop runs, with RI back on first.  r13-r31 are the interrupted code's own, unless the work
   loop or a handler rewrote the block (.Lrestore_user_block). */
_GLOBAL(interrupt_return)
    lwz     r4, _MSR(r1)
    andi.   r0, r4, MSR_PR_ASM | MSR_RI_ASM | MSR_EE_ASM
    cmplwi  r0, MSR_PR_ASM | MSR_RI_ASM | MSR_EE_ASM
    bne-    .Lkernel_or_bad                 /* to the kernel, or a bad user state */
    mfmsr   r5
    rlwinm  r5, r5, 0, 17, 29               /* EE (bit 16) and RI (bit 30) off */
    mtmsr   r5
    lwz     r6, TI_FLAGS(r2)
    andi.   r0, r6, TIF_USER_WORK_ASM
    bne-    .Luser_work
/* The return proper.  r2 is current until the end, so it addresses the record, which gets the
   frame's nip, msr, r0 and r2 first; r1 is the frame's last read, and SRR0, SRR1, r0 and r2
   come from the record after it (block-mapped: no miss there can rewrite SRR0 and SRR1). */
.Lrestore_user:
    addi    r11, r1, _NIP
    lswi    r4, r11, 8                      /* nip, msr */
    lwz     r6, GPR0(r1)
    lwz     r7, GPR2(r1)
    addi    r12, r2, TASK_THREAD + THREAD_EXIT_NIP
    stswi   r4, r12, 16                     /* the record's nip, msr, r0 and last (r2) */
    CLEAR_RESERVATION
    RESTORE_CTR_LR_XER_R7_R12
    addi    r6, r1, GPR3
    lswi    r3, r6, 12                      /* r3-r5 */
    lwz     r6, _CCR(r1)
    mtcrf   0xff, r6
    lwz     r6, GPR6(r1)
    lwz     r1, GPR1(r1)
    lwz     r0, TASK_THREAD + THREAD_EXIT_NIP(r2)
    mtspr   SRR0, r0
    lwz     r0, TASK_THREAD + THREAD_EXIT_MSR(r2)
    mtspr   SRR1, r0
    lwz     r0, TASK_THREAD + THREAD_EXIT_R0(r2)
    lwz     r2, TASK_THREAD + THREAD_EXIT_LAST(r2)
    rfi
/* The work loop (exit_user_work(0, regs, flags)); a non-zero result: the block may have been
   rewritten. */
.Luser_work:
    ori     r5, r5, MSR_RI_ASM
    mtmsr   r5
    li      r3, 0
    addi    r4, r1, STACK_INT_FRAME_REGS
    mr      r5, r6
    bl      exit_user_work
    cmpwi   r3, 0
    beq     .Lrestore_user
/* Every register from the block, r13-r31 included (also the system call's full restore). */
.Lrestore_user_block:
    lmw     r13, GPR13(r1)
    b       .Lrestore_user
.Lkernel_or_bad:
    andi.   r0, r4, MSR_PR_ASM
    beq     .Lkernel_return
    addi    r3, r1, STACK_INT_FRAME_REGS
    bl      interrupt_exit_user_prepare     /* reports the state: does not return */
    trap

/* Back to the kernel.  r13-r31 are the interrupted code's own (handlers that change them in
   the block reload them before coming here). */
.Lkernel_return:
    addi    r3, r1, STACK_INT_FRAME_REGS
    bl      interrupt_exit_kernel_prepare
    cmpwi   cr1, r3, 0                      /* non-zero: an emulated stwu to r1 to finish */
    RESTORE_FRAME
    bne     cr1, .Lemulate_stack_store
    mtcrf   0xff, r6
    lwz     r6, GPR6(r1)
    EXIT_THROUGH_THREAD_R0

/* The store half of the emulated stwu: the old stack pointer (frame + 192, kept in r0, whose
   own value waits in the record) goes to the word the updated r1 points at.  That word may
   lie in this very frame, so it is written after the frame's last read, with r9 and r10
   waiting in the task's processor record. */
.Lemulate_stack_store:
    mtcrf   0xff, r6
    lwz     r6, GPR6(r1)
    addi    r0, r1, INT_FRAME_SIZE
    mfspr   r1, SPRG3
    addis   r1, r1, KERNELBASE@h
    stw     r9, THREAD_EXIT_R9(r1)
    stw     r10, THREAD_EXIT_R10(r1)
    mr      r9, r0
    lwz     r10, THREAD_EXIT_LAST(r1)
    stw     r9, 0(r10)
    lwz     r9, THREAD_EXIT_R9(r1)
    lwz     r10, THREAD_EXIT_R10(r1)
    EXIT_THROUGH_THREAD_R0

/* Back from a decrementer interrupt that woke the idle routine (Decrementer_doze): to its
   caller, which keeps only what a call keeps, r1, r2, r13-r31 and CR's fields 2-4 (the handler
   kept r13-r31 too): so only CR, nip, msr and r1 come from the frame, with the steps of
   interrupt_exit_kernel_prepare in line.  A reschedule request or an emulated stack store to
   finish takes the common return (with RI back on), which also reports a state that is not
   recoverable.  EE and RI go off in one MSR write, as at the return to user space.  Every read
   of the frame comes before SRR0 and SRR1 are set, so a hash miss on the stack cannot rewrite
   them. */
_GLOBAL(doze_interrupt_return)
    lwz     r4, _MSR(r1)
    andi.   r0, r4, MSR_RI_ASM
    beq-    interrupt_return
    mfmsr   r5
    rlwinm  r5, r5, 0, 17, 29               /* EE (bit 16) and RI (bit 30) off */
    mtmsr   r5
    lwz     r6, TI_FLAGS(r2)
    andi.   r0, r6, TIF_NEED_RESCHED_ASM
    bne-    1f
    andis.  r0, r6, TIF_EMULATE_STACK_STORE_ASM@h
    bne-    1f
    CLEAR_RESERVATION
    stw     r0, STACK_FRAME_MARKER(r1)
    lwz     r6, _CCR(r1)
    lwz     r7, _NIP(r1)
    lwz     r1, GPR1(r1)
    mtcrf   0xff, r6
    mtspr   SRR0, r7
    mtspr   SRR1, r4
    rfi
1:  ori     r5, r5, MSR_RI_ASM
    mtmsr   r5
    b       interrupt_return
_END(doze_interrupt_return)

/* Return restoring only what the prologue clobbered: r11 = frame, r9 = the MSR to return
   with, r12 = the return address; r2 = current. */
_GLOBAL(fast_exception_return)
    andi.   r10, r9, MSR_RI_ASM
    beq-    3f
    addi    r10, r2, TASK_THREAD
    stw     r12, THREAD_EXIT_NIP(r10)
    stw     r9, THREAD_EXIT_MSR(r10)
    lwz     r12, GPR11(r11)
    stw     r12, THREAD_EXIT_LAST(r10)
    lwz     r10, _CCR(r11)
    mtcrf   0xff, r10
    lwz     r1, GPR1(r11)
    lwz     r2, GPR2(r11)
    lwz     r3, GPR3(r11)
    lwz     r4, GPR4(r11)
    lwz     r5, GPR5(r11)
    lwz     r6, GPR6(r11)
    lwz     r10, _LINK(r11)
    mtlr    r10
    li      r10, 0
    stw     r10, STACK_FRAME_MARKER(r11)
    lwz     r9, GPR9(r11)
    lwz     r10, GPR10(r11)
    lwz     r12, GPR12(r11)
    EXIT_THROUGH_THREAD r11
/* The state to return to is not recoverable. */
3:  li      r10, -1
    stw     r10, _TRAP(r11)
    addi    r3, r11, STACK_INT_FRAME_REGS
    andi.   r10, r9, MSR_PR_ASM
    bne     4f
    bl      prepare_transfer_to_handler
4:  bl      unrecoverable_exception
    trap

/* Called by the vector before the handler of an entry from the kernel: r2 = current,
   r3 = the block, r11 = the frame; when it returns, r1, r2 and r3 are as they were.  An
   interrupt that woke the idle loop returns to the idle routine's caller; one that found the
   task sleeping in a low-power state resumes it at the saved return address without running
   the handler. */
_GLOBAL(prepare_transfer_to_handler)
    lwz     r12, TI_LOCAL_FLAGS(r2)
    andi.   r0, r12, TLF_NAPPING | TLF_SLEEPING
    beqlr+
    andi.   r0, r12, TLF_SLEEPING
    bne     1f
    rlwinm  r12, r12, 0, 0, 30              /* clear napping */
    stw     r12, TI_LOCAL_FLAGS(r2)
    b       power_save_ppc32_restore        /* returns the block in r3 */
1:  rlwinm  r12, r12, 0, 31, 29             /* clear sleeping */
    stw     r12, TI_LOCAL_FLAGS(r2)
    lwz     r9, _MSR(r11)
    rlwinm  r9, r9, 0, 17, 15               /* without EE */
    lwz     r12, _LINK(r11)
    b       fast_exception_return
_END(prepare_transfer_to_handler)

/* Call fn(arg) on another stack: r3 = arg, r4 = fn, r5 = the stack pointer to use, which
   must hold a free frame; the frame's back chain leads back to the caller's stack. */
_GLOBAL(call_on_stack)
    mflr    r0
    stw     r0, 4(r1)
    stw     r1, 0(r5)
    mr      r1, r5
    mtctr   r4
    bctrl
    lwz     r1, 0(r1)
    lwz     r0, 4(r1)
    mtlr    r0
    blr
_END(call_on_stack)

/* void ppc_save_regs(pt_regs *regs): a leaf, so r1 is the caller's frame and LR its return
   address; the caller's own return address is in its caller's frame (the back chain's LR
   save word). */
_GLOBAL(ppc_save_regs)
_ALIAS(_ZN5vorel13ppc_save_regsEPNS_7pt_regsE, ppc_save_regs)
    stw     r0, PT(GPR0)(r3)
    stw     r1, PT(GPR1)(r3)
    stw     r2, PT(GPR2)(r3)
    stmw    r3, PT(GPR3)(r3)
    mflr    r0
    stw     r0, PT(_NIP)(r3)
    lwz     r4, 0(r1)
    lwz     r4, 4(r4)
    stw     r4, PT(_LINK)(r3)
    mfmsr   r0
    stw     r0, PT(_MSR)(r3)
    mfctr   r0
    stw     r0, PT(_CTR)(r3)
    mfxer   r0
    stw     r0, PT(_XER)(r3)
    mfcr    r0
    stw     r0, PT(_CCR)(r3)
    li      r0, 0
    stw     r0, PT(_TRAP)(r3)
    stw     r0, PT(ORIG_GPR3)(r3)
    blr
_END(ppc_save_regs)

_GLOBAL(_switch)
_ALIAS(_ZN5vorel7_switchEPNS_11arch_threadES1_, _switch)
    stwu    r1, -INT_FRAME_SIZE(r1)
    mflr    r0
    stw     r0, INT_FRAME_SIZE + 4(r1)   /* the caller's LR save word: the return address */
    stmw    r13, GPR13(r1)
    mfcr    r10
    stw     r10, _CCR(r1)
    stw     r1, THREAD_KSP(r3)
    tophys(r0, r4)
    mtspr   SPRG3, r0
    lwz     r1, THREAD_KSP(r4)
    mr      r3, r2                          /* last: the task switched away from */
    addi    r2, r4, -TASK_THREAD
    lwz     r0, _CCR(r1)
    mtcrf   0xff, r0
    lmw     r13, GPR13(r1)
    lwz     r0, INT_FRAME_SIZE + 4(r1)
    mtlr    r0
    addi    r1, r1, INT_FRAME_SIZE
    blr
_END(_switch)

/* A new kernel thread's first run: finish the switch for the previous task (r3), then call
   the thread function (r14) with its argument (r15).  The function must not return. */
_GLOBAL(start_kernel_thread)
    bl      schedule_tail
    mtctr   r14
    mr      r3, r15
    bctrl
1:  trap
    BUG_ENTRY(1b, 0)
    b       1b
_END(start_kernel_thread)

/* The system call, from SystemCall_virt: r1 = the frame at the top of the task's stack (nip and
   CR are in it), r9 = the caller's MSR, r10 = the processor record, r11 = the caller's r1, and
   the caller's r0 (the number), r2, r3-r8, r13-r31 and LR as the sc left them.  The block gets
   what the call and its exit need; r9-r12, CTR, XER, DAR and DSISR are not saved (the ABI
   does not keep them). */
/* The system call's continuation (r1 = the frame, r9 = the caller's MSR, r10 = the processor
   record, r11 = the caller's r1, r12 = the caller's CR, r13 = the address after the sc, the
   caller's r13 in SPRG0): nip, r13 back (the store before can take only a hash miss, whose
   fast path leaves SPRG0 alone), and CR with CR0.SO cleared (success, unless the exit sets it
   again); transfer_to_syscall, right after it, saves the rest. */
_GLOBAL(SystemCall_virt)
    stw     r13, _NIP(r1)
    mfspr   r13, SPRG0
    rlwinm  r12, r12, 0, 4, 2                /* CR without 0x10000000 */
    stw     r12, _CCR(r1)
_GLOBAL(transfer_to_syscall)
    stw     r3, ORIG_GPR3(r1)
    stw     r11, GPR1(r1)
    stw     r11, 0(r1)                      /* back chain: the caller's stack */
    mflr    r12
    stw     r12, _LINK(r1)
    stw     r9, _MSR(r1)
    lis     r12, STACK_FRAME_REGS_MARKER@ha
    addi    r12, r12, STACK_FRAME_REGS_MARKER@l
    stw     r12, STACK_FRAME_MARKER(r1)
    li      r12, 0xc00
    stw     r12, _TRAP(r1)
    stw     r0, GPR0(r1)
    addi    r12, r1, GPR2
    stswi   r2, r12, 28                     /* r2-r8 */
    stmw    r13, GPR13(r1)
    subi    r2, r10, TASK_THREAD            /* current */
    addi    r3, r1, STACK_INT_FRAME_REGS
    mr      r4, r0
    bl      system_call_exception           /* which checks the caller's MSR in r9 */
    /* fall through: r3 = the result */
_END(transfer_to_syscall)

/* The system call's raw result in r3 converted as the caller sees it and stored in the block's
   r3: an error (-MAX_ERRNO..-1) made positive, with CR0.SO set in the block's CR.  r8 is
   used. */
.macro STORE_SYSCALL_RESULT
    li      r8, -MAX_ERRNO_ASM
    cmplw   r3, r8
    blt+    .Lsyscall_result\@
    lwz     r8, _CCR(r1)
    oris    r8, r8, CR0_SO_ASM@h
    stw     r8, _CCR(r1)
    neg     r3, r3
.Lsyscall_result\@:
    stw     r3, GPR3(r1)
.endm

/* The exit of a system call, and the first return to user space of a new task: r3 = the
   result, r1 = the frame, r2 = current.  The preparation converts the result into the block's
   r3 and CR and turns EE and RI off; from then on any exception is unrecoverable.  A hash miss
   on a page-mapped stack while the frame is read rewrites SRR0 and SRR1, so every word the
   return needs is loaded into a register first (r4-r12 are free: the ABI leaves them
   undefined, and they are zeroed before the rfi), and SRR0 and SRR1 are set only after the
   frame's last read. */
_GLOBAL(ret_from_syscall)
    /* The steps of syscall_exit_prepare, its usual path in line: the raw result kept, the
       restartable-sequence debug check's site (patched into a branch to label 2 when the key
       is on), then EE and RI off in one MSR write (the flag word read under it is in the
       linear map and takes no fault; one mask, of the bits between EE and RI, as the kernel
       runs with no MSR bit above EE and not little-endian) and one read of the flags, whose one
       test covers restore requests, system-call work and user work.  With none of them the
       result is converted and stored, and the restore follows.  The flags cannot gain a request
       or system-call work bit between the read and the rfi (only the task itself sets those),
       and no user-work bit either, with interrupts off. */
    stw     r3, RESULT(r1)
1:  nop
    .pushsection __jump_table, "aw"
    .balign 4
    .long   1b - ., 2f - ., rseq_debug_enabled - .
    .popsection
    mfmsr   r6
    rlwinm  r7, r6, 0, 17, 29               /* EE (bit 16) and RI (bit 30) off */
    mtmsr   r7
    lwz     r5, TI_FLAGS(r2)
    andi.   r8, r5, TIF_EXIT_WORK_ASM
    bne-    .Lsyscall_work
    STORE_SYSCALL_RESULT
_GLOBAL(syscall_exit_fast)
    /* The block's words from nip to CR in one string load: r4 = nip, r5 = msr, r8 = LR and
       r10 = CR (r6, r7 and r9 get orig_gpr3, CTR and XER, which are not used); the caller's
       r1 waits in r0. */
    addi    r11, r1, _NIP
    lswi    r4, r11, 28
    lwz     r0, GPR1(r1)
    lwz     r2, GPR2(r1)
    /* Clear any reservation with a store-conditional to the frame's back chain, of the value
       it holds (the caller's r1; the frame is dead from here on whatever it holds), then clear
       the marker. */
    li      r12, 0
FTR_SECTION_BEGIN
    lwarx   r11, 0, r1
CPU_FTR_SECTION_END(CPU_FTR_NEED_PAIRED_STWCX, CPU_FTR_NEED_PAIRED_STWCX)
    stwcx.  r0, 0, r1
    stw     r12, STACK_FRAME_MARKER(r1)
    mtlr    r8
    mtcrf   0xff, r10
    /* The registers the ABI leaves undefined get no kernel value: r0 and r4-r12 are zeroed
       (r4-r11 by one string load of eight zero words, which lie in block-mapped kernel data
       and so cannot miss once SRR0 and SRR1 are set), and CTR and XER too. */
    mtctr   r12
    mtxer   r12
    mtspr   SRR0, r4
    mtspr   SRR1, r5
    lis     r1, syscall_exit_zeros@ha
    addi    r1, r1, syscall_exit_zeros@l
    lswi    r4, r1, 0                   /* 0: 32 bytes */
    mr      r1, r0
    li      r0, 0
    rfi
    /* The debug check, then the exit in C. */
2:  addi    r4, r1, STACK_INT_FRAME_REGS
    bl      syscall_exit_rseq_debug
    b       syscall_exit_finish
    /* Work or a request (r6 = the MSR before, r7 = with EE and RI off, r5 = the flags).  User
       work alone: the result converted and stored, RI back on, the work loop with 0 and the
       flags.  A restore-all request alone (a sigreturn's): the bits cleared (interrupts are
       off), then the full restore or, with user work, RI back on and the work loop with 0x800.
       Any other request or system-call work: the MSR as it was, then the C exit with the
       flags. */
.Lsyscall_work:
    addi    r4, r1, STACK_INT_FRAME_REGS
    andi.   r8, r5, TIF_EXIT_REQUESTS_ASM
    bne-    3f
    STORE_SYSCALL_RESULT
    li      r3, 0
5:  ori     r7, r7, MSR_RI_ASM
    mtmsr   r7
    bl      exit_user_work
    b       syscall_exit_finish
3:  cmplwi  r8, TIF_RESTOREALL_ASM
    bne-    6f
    rlwinm  r5, r5, 0, 21, 18               /* restore-all and no-error (0x1800) cleared */
    stw     r5, TI_FLAGS(r2)
    andi.   r8, r5, TIF_USER_WORK_ASM
    li      r3, 0x800
    beq+    .Lrestore_user_block
    b       5b
6:  mtmsr   r6
    bl      syscall_exit_requests
    /* The rare paths return here; r3 non-zero (a rewritten block: a signal, a tracer, a
       handler asking for it): every register comes from the block, as in interrupt_return. */
_GLOBAL(syscall_exit_finish)
    cmpwi   r3, 0
    bne     .Lrestore_user_block
    lwz     r3, GPR3(r1)
    b       syscall_exit_fast
_END(ret_from_syscall)

/* The eight zero words the system call's exit loads into r4-r11. */
    .section .rodata
    .balign 4
syscall_exit_zeros:
    .space  32
    .previous

/* The first code of a kernel thread that becomes a user process (r14 = the function, r15 its
   argument, from copy_thread's switch frame): finish the switch for the previous task (r3),
   run the function (an exec fills the user block), and leave through the system-call exit
   with r3 = 0. */
_GLOBAL(ret_from_kernel_user_thread)
    bl      schedule_tail
    mtctr   r14
    mr      r3, r15
    bctrl
    li      r3, 0
    b       ret_from_syscall
_END(ret_from_kernel_user_thread)

/* The first code of a forked task: r1 = its user frame (the copy of the parent's block that
   copy_thread made), whose r13-r31 are the parent's; finish the switch and return 0 from the
   fork through the system-call exit. */
_GLOBAL(ret_from_fork)
    lmw     r13, GPR13(r1)
    bl      schedule_tail
    li      r3, 0
    b       ret_from_syscall
_END(ret_from_fork)

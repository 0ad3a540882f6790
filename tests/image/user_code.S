/* Code the console test image runs in contexts of its own: the entry into another context
   (image_enter), the register probes of the exception tests, small user programs and the
   triggers of the fatal routines.  Everything from image_user_code_start to
   image_user_code_end is position independent and only addresses memory through registers or
   absolute addresses below 0x8000, so the routines copy pieces of it into user pages and run
   them there; the kernel-mode probes run in place.  Each probe and program ends with a trap
   at its _exit label, which the routines' trap notifier turns back into a return from
   image_enter. */
#include <asm/ppc_asm.h>

#define SRR0 26
#define SRR1 27

/* The probe's blocks, at absolute addresses of the routines' user data page (0x1000): the
   registers to load (r0-r31, CR, LR, CTR, XER), the registers found afterwards (the same
   layout, then CR after a store-conditional), and the reservation word. */
#define PAT 0x1000
#define OUT 0x1100
#define OUT_RESV (OUT + 144)

/* void image_enter(image_context *ctx, unsigned long nip, unsigned long msr): saves the
   caller's non-volatile state in ctx, loads r1 and r3-r10 from it, and returns from an
   exception into nip with msr.  The context returns to the caller when the notifier has put
   the saved state back into the register block of the ending trap. */
#define CTX_R1 0
#define CTX_R2 4
#define CTX_CR 8
#define CTX_LR 12
#define CTX_MSR 16
#define CTX_R13 20
#define CTX_ARGS 96
#define CTX_USER_R1 128

_GLOBAL(image_enter)
    mflr    r0
    stw     r0, CTX_LR(r3)
    mfcr    r0
    stw     r0, CTX_CR(r3)
    stw     r1, CTX_R1(r3)
    stw     r2, CTX_R2(r3)
    stmw    r13, CTX_R13(r3)
    mfmsr   r0
    stw     r0, CTX_MSR(r3)
    rlwinm  r0, r0, 0, 17, 15               /* EE off until the rfi */
    mtmsr   r0
    mtspr   SRR0, r4
    mtspr   SRR1, r5
    mr      r11, r3
    lwz     r1, CTX_USER_R1(r11)
    lwz     r3, CTX_ARGS + 0(r11)
    lwz     r4, CTX_ARGS + 4(r11)
    lwz     r5, CTX_ARGS + 8(r11)
    lwz     r6, CTX_ARGS + 12(r11)
    lwz     r7, CTX_ARGS + 16(r11)
    lwz     r8, CTX_ARGS + 20(r11)
    lwz     r9, CTX_ARGS + 24(r11)
    lwz     r10, CTX_ARGS + 28(r11)
    li      r0, 0
    mtlr    r0                              /* nothing of the kernel's for the code */
    mtctr   r0
    li      r11, 0
    li      r12, 0
    rfi
_END(image_enter)

    .balign 4096
    .globl image_user_code_start
image_user_code_start:

/* Every register from PAT, and every register to OUT. */
.macro LOAD_PAT
    lwz     r3, PAT + 128(0)
    mtcrf   0xff, r3
    lwz     r3, PAT + 132(0)
    mtlr    r3
    lwz     r3, PAT + 136(0)
    mtctr   r3
    lwz     r3, PAT + 140(0)
    mtxer   r3
    lwz     r0, PAT(0)
    lmw     r1, PAT + 4(0)
.endm

.macro STORE_OUT
    stmw    r0, OUT(0)
    mfcr    r3
    stw     r3, OUT + 128(0)
    mflr    r3
    stw     r3, OUT + 132(0)
    mfctr   r3
    stw     r3, OUT + 136(0)
    mfxer   r3
    stw     r3, OUT + 140(0)
.endm

/* A register probe: every register from PAT, a reservation on the word r5 points at (which
   holds r4's value, so r4 keeps it), the trigger, a slide of no-ops for an interrupt to land
   in, every register to OUT, and a store-conditional that only succeeds if the reservation
   survived. */
.macro PROBE name
    .globl image_probe_\name
image_probe_\name:
    LOAD_PAT
    lwarx   r4, 0, r5
    .globl image_probe_\name\()_trigger
image_probe_\name\()_trigger:
.endm

.macro PROBE_END name
    .globl image_probe_\name\()_slide
image_probe_\name\()_slide:
    .rept 256
    nop
    .endr
    .globl image_probe_\name\()_slide_end
image_probe_\name\()_slide_end:
    STORE_OUT
    stwcx.  r3, 0, r5
    mfcr    r3
    stw     r3, OUT_RESV(0)
    .globl image_probe_\name\()_exit
image_probe_\name\()_exit:
    trap
.endm

/* The store probe: r28 to the word r29 points at (a page that misses in the hash table, or
   the GPIO interrupt mask that raises a device line). */
    PROBE   store
    stw     r28, 0(r29)
    PROBE_END store

/* No trigger: the decrementer fires in the slide, or nothing happens (the reservation then
   survives). */
    PROBE   nop
    nop
    PROBE_END nop

/* A trap that the notifier steps over (a user breakpoint). */
    PROBE   trap
    trap
    PROBE_END trap

/* A kernel warning site. */
    PROBE   warn
1:  twi     31, 0, 0
    BUG_ENTRY(1b, BUGFLAGS_WARNING)
    PROBE_END warn

/* A system call with every register loaded from PAT (the number in r0), and every register
   to OUT after it.  No reservation: the call leaves r5 undefined. */
    .globl image_probe_sc
image_probe_sc:
    LOAD_PAT
    sc
    STORE_OUT
    .globl image_probe_sc_exit
image_probe_sc_exit:
    trap

/* r3 system calls with number r4 in a loop, and the same loop without the sc.  The count and
   the number live in r31 and r30, which a system call keeps. */
.macro SC_LOOP name, op
    .globl image_user_\name
image_user_\name:
    mr      r31, r3
    mr      r30, r4
1:  mr      r0, r30
    \op
    addic.  r31, r31, -1
    bne     1b
    .globl image_user_\name\()_exit
image_user_\name\()_exit:
    trap
.endm
    SC_LOOP sc_loop, sc
    SC_LOOP nosc_loop, nop

/* r3 system calls with number r4 and the arguments r5 and r6 in a loop, and the same loop
   without the sc.  The count, the number and the arguments live in r31-r28. */
.macro SC2_LOOP name, op
    .globl image_user_\name
image_user_\name:
    mr      r31, r3
    mr      r30, r4
    mr      r29, r5
    mr      r28, r6
1:  mr      r0, r30
    mr      r3, r29
    mr      r4, r28
    \op
    addic.  r31, r31, -1
    bne     1b
    .globl image_user_\name\()_exit
image_user_\name\()_exit:
    trap
.endm
    SC2_LOOP sc2_loop, sc
    SC2_LOOP nosc2_loop, nop

/* r3 rounds of mmap2(0, 4096, read and write, private anonymous, -1, 0) and the munmap of the
   page it gave.  The count lives in r31, which a system call keeps. */
    .globl image_user_mmap_loop
image_user_mmap_loop:
    mr      r31, r3
1:  li      r0, 192
    li      r3, 0
    li      r4, 4096
    li      r5, 3
    li      r6, 0x22
    li      r7, -1
    li      r8, 0
    sc
    li      r0, 91
    li      r4, 4096
    sc
    addic.  r31, r31, -1
    bne     1b
    .globl image_user_mmap_loop_exit
image_user_mmap_loop_exit:
    trap
/* r3 rounds of making a child with system call r4 (fork, vfork or clone3, whose arguments are
   r5 and r6) and waiting for it (wait4(pid, r7, 0, 0)); the child exits with 0x2a at once.
   r26 counts the rounds whose wait gave the child's pid; a failed call ends the loop with its
   r3 and CR0. */
    .globl image_user_fork_loop
image_user_fork_loop:
    mr      r31, r3
    mr      r30, r4
    mr      r29, r5
    mr      r28, r6
    mr      r27, r7
    li      r26, 0
1:  mr      r0, r30
    mr      r3, r29
    mr      r4, r28
    sc
    bso     2f
    cmpwi   r3, 0
    beq     3f
    mr      r25, r3
    mr      r4, r27
    li      r5, 0
    li      r6, 0
    li      r0, 114
    sc
    bso     2f
    cmpw    r3, r25
    bne     2f
    addi    r26, r26, 1
    addic.  r31, r31, -1
    bne     1b
2:
    .globl image_user_fork_loop_exit
image_user_fork_loop_exit:
    trap
3:  li      r3, 0x2a
    li      r0, 1
    sc
    b       3b
/* r3 calls of kill(r4, r5): with a handler for the signal, each delivers it; the handler
   image_sig_return returns at once. */
    .globl image_user_kill_loop
image_user_kill_loop:
    mr      r31, r3
    mr      r30, r4
    mr      r29, r5
1:  mr      r3, r30
    mr      r4, r29
    li      r0, 37
    sc
    addic.  r31, r31, -1
    bne     1b
    .globl image_user_kill_loop_exit
image_user_kill_loop_exit:
    trap
    .globl image_sig_return
image_sig_return:
    blr

/* User programs (r3 = an address, r4 = a value). */
    .globl image_user_load
image_user_load:
    lwz     r4, 0(r3)
    .globl image_user_load_exit
image_user_load_exit:
    trap

    .globl image_user_store
image_user_store:
    stw     r4, 0(r3)
    .globl image_user_store_exit
image_user_store_exit:
    trap

/* A user breakpoint, then a store (to a page the fault hook maps), then the end. */
    .globl image_user_trap_store
image_user_trap_store:
    .globl image_user_trap_store_trap
image_user_trap_store_trap:
    trap
    .globl image_user_trap_store_store
image_user_trap_store_store:
    stw     r4, 0(r3)
    .globl image_user_trap_store_exit
image_user_trap_store_exit:
    trap

/* Marks that it ran: r4 to the word r3 points at. */
    .globl image_user_mark
image_user_mark:
    stw     r4, 0(r3)
    .globl image_user_mark_exit
image_user_mark_exit:
    trap

/* r4 rounds of an FP store to the word r3 points at: a task switched out between rounds takes
   the FP-unavailable exception and loads its state again on its next round. */
    .globl image_user_fp_spin
image_user_fp_spin:
    mtctr   r4
1:  stfd    31, 0(r3)
    bdnz    1b
    .globl image_user_fp_spin_exit
image_user_fp_spin_exit:
    trap

/* The same rounds with an integer store: never an FP instruction. */
    .globl image_user_spin
image_user_spin:
    mtctr   r4
1:  stw     r4, 0(r3)
    bdnz    1b
    .globl image_user_spin_exit
image_user_spin_exit:
    trap

/* Counts for ever: adds 1 to the word r3 points at, again and again. */
    .globl image_user_count
image_user_count:
1:  lwz     r5, 0(r3)
    addi    r5, r5, 1
    stw     r5, 0(r3)
    b       1b
    .globl image_user_count_exit
image_user_count_exit:
    trap

/* r4 rounds of a store to the word r3 points at, each followed by a trap that is stepped over:
   an FP store (image_user_fp_reload) or an integer one (image_user_int_reload). */
    .globl image_user_fp_reload
image_user_fp_reload:
    mtctr   r4
1:  stfd    31, 0(r3)
    .globl image_user_fp_reload_trap
image_user_fp_reload_trap:
    trap
    bdnz    1b
    .globl image_user_fp_reload_exit
image_user_fp_reload_exit:
    trap

    .globl image_user_int_reload
image_user_int_reload:
    mtctr   r4
1:  stw     r4, 0(r3)
    .globl image_user_int_reload_trap
image_user_int_reload_trap:
    trap
    bdnz    1b
    .globl image_user_int_reload_exit
image_user_int_reload_exit:
    trap

/* Instructions the kernel emulates for user programs (encoded as words: the assembler does not
   take them for this processor).  image_user_emulate: r5 = PVR, r8 = popcntb of r7, a dcba of
   r3's block, r9 = isel(EQ of r6 == 0: r5, r6); image_user_pvr: r3 = PVR. */
    .globl image_user_emulate
image_user_emulate:
    mfspr   r5, 287
    li      r6, 0
    lis     r7, 0xf001
    ori     r7, r7, 0x0307
    .long   0x7ce800f4                      /* popcntb r8, r7 */
    .long   0x7c0019ec                      /* dcba 0, r3 */
    cmpwi   r6, 0
    .long   0x7d25309e                      /* isel r9, r5, r6, 2 */
    .globl image_user_emulate_exit
image_user_emulate_exit:
    trap

    .globl image_user_pvr
image_user_pvr:
    mfspr   r3, 287
    .globl image_user_pvr_exit
image_user_pvr_exit:
    trap

/* GQR moves: r5 = GQR3 before the task owns the FPU, then an FP store (r3 = a word) makes it
   the owner; GQR6 = r4, r6 = GQR6, r7 = GQR3. */
    .globl image_user_gqr
image_user_gqr:
    .long   0x7cb3e2a6                      /* mfspr r5, GQR3 */
    stfd    0, 0(r3)
    .long   0x7c96e3a6                      /* mtspr GQR6, r4 */
    .long   0x7cd6e2a6                      /* mfspr r6, GQR6 */
    .long   0x7cf3e2a6                      /* mfspr r7, GQR3 */
    .globl image_user_gqr_exit
image_user_gqr_exit:
    trap

/* Misaligned FP loads (r3 = an 8-byte aligned block): f1 from r3 + 2, the single f2 from
   r3 + 10; f1 to r3 + 16 and f2's ps1 half to r3 + 24. */
    .globl image_user_align
image_user_align:
    lfd     1, 2(r3)
    lfs     2, 10(r3)
    .long   0x106214e0                      /* ps_merge11 f3, f2, f2 */
    stfd    1, 16(r3)
    stfd    3, 24(r3)
    .globl image_user_align_exit
image_user_align_exit:
    trap

/* Programs that end in a signal: a privileged instruction, an illegal word, a reservation
   of r3 (misaligned), a division by zero with the zero-divide exception enabled (r3 = a 1.0). */
    .globl image_user_mfmsr
image_user_mfmsr:
    mfmsr   r3
    .globl image_user_mfmsr_exit
image_user_mfmsr_exit:
    trap

    .globl image_user_illegal
image_user_illegal:
    .long   0
    .globl image_user_illegal_exit
image_user_illegal_exit:
    trap

    .globl image_user_lwarx
image_user_lwarx:
    lwarx   r4, 0, r3
    .globl image_user_lwarx_exit
image_user_lwarx_exit:
    trap

    .globl image_user_fdiv0
image_user_fdiv0:
    lfd     2, 0(r3)
    fsub    3, 3, 3
    mtfsb1  27
    fdiv    1, 2, 3
    .globl image_user_fdiv0_exit
image_user_fdiv0_exit:
    trap

/* Benchmark loops of r4 rounds (r3 = an 8-byte aligned block): an emulated mfspr of the PVR,
   a misaligned lfd, an aligned lfd, and the bare loop. */
.macro BENCH_LOOP name, insn
    .globl image_user_\name
image_user_\name:
    mtctr   r4
1:  \insn
    bdnz    1b
    .globl image_user_\name\()_exit
image_user_\name\()_exit:
    trap
.endm
    BENCH_LOOP bench_pvr, "mfspr 5, 287"
    BENCH_LOOP bench_lfd_misaligned, "lfd 1, 2(3)"
    BENCH_LOOP bench_lfd, "lfd 1, 0(3)"
    BENCH_LOOP bench_nop, "nop"

/* A kernel read of address 0x10 (copied to the first word of a page of its own). */
    .globl image_null_read
image_null_read:
    lwz     r3, 0x10(0)
    trap

/* A call of a vDSO entry point: the routine at r10 with r3-r9 as its arguments; the result is
   in the registers of the ending trap (r3, r4 and CR). */
    .globl image_user_vdso_call
image_user_vdso_call:
    mtctr   r10
    bctrl
    .globl image_user_vdso_call_exit
image_user_vdso_call_exit:
    trap

/* r3 calls of the routine at r10 with r4 and r5 as its arguments (kept in r28-r31, which a
   call keeps), and a routine that returns at once. */
    .globl image_user_call_loop
image_user_call_loop:
    mr      r31, r3
    mr      r30, r4
    mr      r29, r5
    mr      r28, r10
1:  mr      r3, r30
    mr      r4, r29
    mtctr   r28
    bctrl
    addic.  r31, r31, -1
    bne     1b
    .globl image_user_call_loop_exit
image_user_call_loop_exit:
    trap
    .globl image_user_return
image_user_return:
    blr

/* r5 rounds of: a load of the word r3 points at, sched_yield, the load again; each load must
   give r4.  Ends with r29 = the rounds left (0: every load gave r4) and r28 = the word last
   read.  The address, the value and the count live in r31, r30 and r29, which a system call
   keeps. */
    .globl image_user_yield_check
image_user_yield_check:
    mr      r31, r3
    mr      r30, r4
    mr      r29, r5
1:  lwz     r28, 0(r31)
    cmpw    r28, r30
    bne     2f
    li      r0, 158
    sc
    lwz     r28, 0(r31)
    cmpw    r28, r30
    bne     2f
    addic.  r29, r29, -1
    bne     1b
2:
    .globl image_user_yield_check_exit
image_user_yield_check_exit:
    trap

/* Signals from user mode (r3 = the data page, which holds the records at SIG_*): four handlers
   installed with rt_sigaction, the alternate stack set, r13-r30 and both halves of every FPR
   loaded with patterns, kill(getpid(), SIGUSR1) (whose handler raises SIGUSR2 and loads every
   FPR with lfs), the registers and FPR halves stored after it, a store to an unmapped address
   (the SIGSEGV handler steps over it), and a last getpid for a pending SIGCHLD.  An FPR gets
   its halves from an lfs (both halves) and an lfd (ps0 only); ps_merge11 brings ps1 into ps0
   for the store after the signal. */
#define SIG_ACT 0x400       /* four 20-byte actions: SIGUSR1, SIGSEGV, SIGUSR2, SIGCHLD */
#define SIG_SS 0x480        /* the alternate-stack record */
#define SIG_RES 0x500       /* result words */
#define SIG_GPR_OUT 0x600   /* r13-r30 after the signal */
#define SIG_GPR_PAT 0x680   /* r13-r30 before it */
#define SIG_FP_PAT 0x700    /* 32 doubles: ps0 before */
#define SIG_PS1_PAT 0x300   /* 32 singles: ps1 before */
#define SIG_FP_OUT 0x100    /* 32 doubles: ps0 after */
#define SIG_PS1_OUT 0xb00   /* 32 doubles: ps1 after */
#define SIG_FP_JUNK 0x900   /* the single the handler loads into every FPR */
#define SIG_BAD_ADDR 0xab0  /* unmapped: page 0 */
#define PS_MERGE11(d, a, b) .long (4 << 26) | ((d) << 21) | ((a) << 16) | ((b) << 11) | (624 << 1)

.macro SYSCALL nr
    li      r0, \nr
    sc
.endm

    .globl image_user_signals
image_user_signals:
    mr      r31, r3
    li      r29, 0
1:  li      r3, 10                          /* the signals of the four actions, in order */
    cmpwi   r29, 1
    bne     2f
    li      r3, 11
2:  cmpwi   r29, 2
    bne     3f
    li      r3, 12
3:  cmpwi   r29, 3
    bne     4f
    li      r3, 17
4:  mulli   r4, r29, 20
    addi    r4, r4, SIG_ACT
    add     r4, r4, r31
    li      r5, 0
    li      r6, 8
    SYSCALL 173
    slwi    r5, r29, 2
    add     r5, r5, r31
    stw     r3, SIG_RES + 0x40(r5)          /* rt_sigaction results */
    addi    r29, r29, 1
    cmpwi   r29, 4
    bne     1b
    addi    r3, r31, SIG_SS
    li      r4, 0
    SYSCALL 185
    stw     r3, SIG_RES + 0x50(r31)
    .irp n, 13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30
    lwz     \n, SIG_GPR_PAT + 4 * (\n - 13)(r31)
    .endr
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lfs     \n, SIG_PS1_PAT + 4 * \n(r31)
    lfd     \n, SIG_FP_PAT + 8 * \n(r31)
    .endr
    SYSCALL 20                              /* getpid */
    li      r4, 10
    SYSCALL 37                              /* kill(pid, SIGUSR1) */
    stw     r3, SIG_RES + 0x54(r31)
    .irp n, 13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30
    stw     \n, SIG_GPR_OUT + 4 * (\n - 13)(r31)
    .endr
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    stfd    \n, SIG_FP_OUT + 8 * \n(r31)
    PS_MERGE11(\n, \n, \n)
    stfd    \n, SIG_PS1_OUT + 8 * \n(r31)
    .endr
    li      r10, SIG_BAD_ADDR
    .globl image_user_signals_bad_store
image_user_signals_bad_store:
    stw     r10, 0(r10)
    stw     r10, SIG_RES + 0x58(r31)        /* reached after the SIGSEGV handler */
    SYSCALL 20
    .globl image_user_signals_exit
image_user_signals_exit:
    trap

/* The handlers: r3 = signal, r4 = siginfo, r5 = ucontext, LR = the return trampoline.  Each
   counts its runs and records what it was given in the result words. */
    .globl image_sig_usr1
image_sig_usr1:
    li      r9, 0x1000
    lwz     r10, SIG_RES + 0x00(r9)
    addi    r10, r10, 1
    stw     r10, SIG_RES + 0x00(r9)
    stw     r1, SIG_RES + 0x04(r9)
    stw     r3, SIG_RES + 0x08(r9)
    lwz     r10, 0(r4)
    stw     r10, SIG_RES + 0x0c(r9)
    lwz     r10, 8(r4)
    stw     r10, SIG_RES + 0x10(r9)
    stw     r5, SIG_RES + 0x14(r9)
    mflr    r30
    SYSCALL 20
    li      r4, 12
    SYSCALL 37                              /* kill(pid, SIGUSR2): a nested handler */
    li      r9, 0x1000
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lfs     \n, SIG_FP_JUNK(r9)
    .endr
    li      r13, 0
    li      r14, 0
    mtlr    r30
    blr

    .globl image_sig_usr2
image_sig_usr2:
    li      r9, 0x1000
    lwz     r10, SIG_RES + 0x18(r9)
    addi    r10, r10, 1
    stw     r10, SIG_RES + 0x18(r9)
    stw     r1, SIG_RES + 0x1c(r9)
    stw     r3, SIG_RES + 0x20(r9)
    blr

    .globl image_sig_segv
image_sig_segv:
    li      r9, 0x1000
    lwz     r10, SIG_RES + 0x24(r9)
    addi    r10, r10, 1
    stw     r10, SIG_RES + 0x24(r9)
    stw     r3, SIG_RES + 0x28(r9)
    lwz     r10, 12(r4)                     /* si_addr */
    stw     r10, SIG_RES + 0x2c(r9)
    lwz     r10, 8(r4)
    stw     r10, SIG_RES + 0x30(r9)
    lwz     r11, 0x30(r5)                   /* uc_regs: the mcontext */
    lwz     r10, 128(r11)                   /* its NIP: past the faulting store */
    addi    r10, r10, 4
    stw     r10, 128(r11)
    blr

    .globl image_sig_chld
image_sig_chld:
    li      r9, 0x1000
    lwz     r10, SIG_RES + 0x34(r9)
    addi    r10, r10, 1
    stw     r10, SIG_RES + 0x34(r9)
    lwz     r10, 8(r4)                      /* si_code */
    stw     r10, SIG_RES + 0x38(r9)
    lwz     r10, 20(r4)                     /* si_status */
    stw     r10, SIG_RES + 0x3c(r9)
    blr

/* Copy-on-write after fork from user mode (r3 = the area, r4 = its pages; the page after them
   holds the child's wait status): word 1 + i to page i, read back; fork; the child writes 0x10000 + i,
   reads its own values back and exits with the count of those that differ; the parent writes
   0x20000 + i, waits for the child and reads its own back (SIGCHLD at its default first, so
   that the child is not reaped at its exit).  Ends with r29 = the parent's count
   of differing words (0: every one its own), r28 = the child's pid, r26 = wait4's result. */
.macro FF_FILL
    mr      r9, r31
    mtctr   r30
1:  stw     r10, 0(r9)
    addi    r10, r10, 1
    addi    r9, r9, 4096
    bdnz    1b
.endm
.macro FF_CHECK
    mr      r9, r31
    mtctr   r30
1:  lwz     r11, 0(r9)
    cmpw    r11, r10
    beq     2f
    addi    r29, r29, 1
2:  addi    r10, r10, 1
    addi    r9, r9, 4096
    bdnz    1b
.endm
    .globl image_user_fault_fork
image_user_fault_fork:
    mr      r31, r3
    mr      r30, r4
    slwi    r27, r4, 12
    add     r27, r27, r3
    li      r29, 0
    li      r10, 1
    FF_FILL
    li      r10, 1
    FF_CHECK
    li      r3, 17                          /* SIGCHLD to its default: the child is waited for */
    mr      r4, r27                         /* (the status page, still zero: SIG_DFL, no flags) */
    li      r5, 0
    li      r6, 8
    li      r0, 173                         /* rt_sigaction */
    sc
    li      r0, 2                           /* fork */
    sc
    mr      r28, r3
    bns     3f
    neg     r28, r3                         /* failed: -errno */
    b       5f
3:  cmpwi   r3, 0
    bne     4f
    lis     r10, 1                          /* the child */
    FF_FILL
    lis     r10, 1
    FF_CHECK
    mr      r3, r29
    li      r0, 1                           /* exit */
    sc
4:  lis     r10, 2                          /* the parent */
    FF_FILL
    mr      r3, r28
    mr      r4, r27
    li      r5, 0
    li      r6, 0
    li      r0, 114                         /* wait4 */
    sc
    mr      r26, r3
    lis     r10, 2
    FF_CHECK
5:
    .globl image_user_fault_fork_exit
image_user_fault_fork_exit:
    trap

/* A store to (a load from) the first word of each of r4 pages from r3. */
    .globl image_user_store_pages
image_user_store_pages:
    mtctr   r4
1:  stw     r4, 0(r3)
    addi    r3, r3, 4096
    bdnz    1b
    .globl image_user_store_pages_exit
image_user_store_pages_exit:
    trap
    .globl image_user_load_pages
image_user_load_pages:
    mtctr   r4
1:  lwz     r5, 0(r3)
    addi    r3, r3, 4096
    bdnz    1b
    .globl image_user_load_pages_exit
image_user_load_pages_exit:
    trap
/* POSIX timers from user mode (r3 = the data page, which holds the records at PT_*): a SIGALRM
   handler installed with rt_sigaction, a CLOCK_MONOTONIC timer made with timer_create and armed
   with timer_settime, pause until the handler has counted ten signals, timer_delete; then
   clock_gettime(CLOCK_MONOTONIC) around a clock_nanosleep, clock_gettime(CLOCK_REALTIME) with
   time and gettimeofday, and clock_gettime(CLOCK_PROCESS_CPUTIME_ID).  Every call's r3 goes
   to a result word; the routine checks them. */
#define PT_ACT 0x400        /* the SIGALRM action */
#define PT_SEV 0x440        /* the sigevent */
#define PT_ID 0x480         /* the timer id */
#define PT_ITS 0x4a0        /* the itimerspec: interval, value */
#define PT_COUNT 0x4f0      /* the handler's count of signals */
#define PT_RES 0x500        /* result words */
#define PT_MONO_A 0x600     /* CLOCK_MONOTONIC before the sleep */
#define PT_MONO_B 0x610     /* and after */
#define PT_REQ 0x620        /* the sleep's request */
#define PT_REAL 0x630       /* CLOCK_REALTIME */
#define PT_TV 0x640         /* gettimeofday's record */
#define PT_CPU 0x650        /* CLOCK_PROCESS_CPUTIME_ID */
#define PT_TARGET 10        /* signals to count */
    .globl image_user_posix_timers
image_user_posix_timers:
    mr      r31, r3
    li      r3, 14                          /* SIGALRM */
    addi    r4, r31, PT_ACT
    li      r5, 0
    li      r6, 8
    SYSCALL 173
    stw     r3, PT_RES + 0x00(r31)
    li      r3, 1                           /* CLOCK_MONOTONIC */
    addi    r4, r31, PT_SEV
    addi    r5, r31, PT_ID
    SYSCALL 240                             /* timer_create */
    stw     r3, PT_RES + 0x04(r31)
    bso     2f                              /* no timer: nothing to wait for */
    lwz     r3, PT_ID(r31)
    li      r4, 0
    addi    r5, r31, PT_ITS
    li      r6, 0
    SYSCALL 409                             /* timer_settime */
    stw     r3, PT_RES + 0x08(r31)
    bso     2f
1:  lwz     r3, PT_COUNT(r31)
    cmpwi   r3, PT_TARGET
    bge     2f
    SYSCALL 29                              /* pause: a handler ends it */
    lwz     r4, PT_RES + 0x0c(r31)
    addi    r4, r4, 1
    stw     r4, PT_RES + 0x0c(r31)          /* pauses */
    b       1b
2:  lwz     r3, PT_ID(r31)
    SYSCALL 244                             /* timer_delete */
    stw     r3, PT_RES + 0x10(r31)
    li      r3, 1
    addi    r4, r31, PT_MONO_A
    SYSCALL 403
    li      r3, 1
    li      r4, 0
    addi    r5, r31, PT_REQ
    li      r6, 0
    SYSCALL 407                             /* clock_nanosleep, relative */
    stw     r3, PT_RES + 0x14(r31)
    li      r3, 1
    addi    r4, r31, PT_MONO_B
    SYSCALL 403
    li      r3, 0
    addi    r4, r31, PT_REAL
    SYSCALL 403                             /* clock_gettime(CLOCK_REALTIME) */
    stw     r3, PT_RES + 0x18(r31)
    li      r3, 0
    SYSCALL 13                              /* time */
    stw     r3, PT_RES + 0x1c(r31)
    addi    r3, r31, PT_TV
    li      r4, 0
    SYSCALL 78                              /* gettimeofday */
    stw     r3, PT_RES + 0x20(r31)
    li      r3, 2
    addi    r4, r31, PT_CPU
    SYSCALL 403                             /* clock_gettime(CLOCK_PROCESS_CPUTIME_ID) */
    stw     r3, PT_RES + 0x24(r31)
    .globl image_user_posix_timers_exit
image_user_posix_timers_exit:
    trap

/* The SIGALRM handler: counts its runs and records the last siginfo's code and timer id. */
    .globl image_sig_alrm_count
image_sig_alrm_count:
    li      r9, 0x1000
    lwz     r10, PT_COUNT(r9)
    addi    r10, r10, 1
    stw     r10, PT_COUNT(r9)
    lwz     r10, 8(r4)                      /* si_code */
    stw     r10, PT_RES + 0x28(r9)
    lwz     r10, 12(r4)                     /* si_tid */
    stw     r10, PT_RES + 0x2c(r9)
    blr

/* The timer benchmark (r3 = the data page, records at PT_* as above and the round count at
   PTB_ROUNDS): PTB_ROUNDS times, arms the timer one-shot with PT_ITS and pauses until the
   handler above has counted its SIGALRM; results at PT_RES as above, and the performance
   monitor's instruction count (UPMC1) read before and after the loop at PT_RES + 0x30 and
   + 0x34. */
#define PTB_ROUNDS 0x700
    .globl image_user_ptimer_bench
image_user_ptimer_bench:
    mr      r31, r3
    li      r3, 14                          /* SIGALRM */
    addi    r4, r31, PT_ACT
    li      r5, 0
    li      r6, 8
    SYSCALL 173
    stw     r3, PT_RES + 0x00(r31)
    li      r3, 1                           /* CLOCK_MONOTONIC */
    addi    r4, r31, PT_SEV
    addi    r5, r31, PT_ID
    SYSCALL 240                             /* timer_create */
    stw     r3, PT_RES + 0x04(r31)
    bso     3f
    lwz     r30, PTB_ROUNDS(r31)
    lwz     r29, PT_COUNT(r31)              /* signals expected so far */
    mfspr   r10, 937                        /* UPMC1 */
    stw     r10, PT_RES + 0x30(r31)
1:  cmpwi   r30, 0
    beq     5f
    lwz     r3, PT_ID(r31)
    li      r4, 0
    addi    r5, r31, PT_ITS
    li      r6, 0
    SYSCALL 409                             /* timer_settime */
    stw     r3, PT_RES + 0x08(r31)
    bso     3f
    addi    r29, r29, 1
2:  lwz     r3, PT_COUNT(r31)
    cmpw    r3, r29
    bge     4f
    SYSCALL 29                              /* pause: the handler ends it */
    b       2b
4:  addi    r30, r30, -1
    b       1b
5:  mfspr   r10, 937
    stw     r10, PT_RES + 0x34(r31)
3:  lwz     r3, PT_ID(r31)
    SYSCALL 244                             /* timer_delete */
    stw     r3, PT_RES + 0x10(r31)
    .globl image_user_ptimer_bench_exit
image_user_ptimer_bench_exit:
    trap

/* Copies r5 words from r3 to r4. */
    .globl image_user_copy_words
image_user_copy_words:
    mtctr   r5
1:  lwz     r6, 0(r3)
    stw     r6, 0(r4)
    addi    r3, r3, 4
    addi    r4, r4, 4
    bdnz    1b
    .globl image_user_copy_words_exit
image_user_copy_words_exit:
    trap

/* Loads one word from each of r4 pages from r3 on. */
    .globl image_user_touch_pages
image_user_touch_pages:
    mtctr   r4
1:  lwz     r6, 0(r3)
    addi    r3, r3, 0x1000
    bdnz    1b
    .globl image_user_touch_pages_exit
image_user_touch_pages_exit:
    trap

/* A program its parent traces (r3 = its data area D): it asks to be traced and stops itself
   with SIGSTOP; five single instructions follow for the tracer to step, then getpid (its entry
   and exit stops), a store to D + 0x40 (the tracer's data breakpoint), and a restartable
   sequence: the area at D + 0x100, the descriptor at D + 0x140, a section that spins until the
   tick preempts it.  Its abort address ends the program with exit(42); a section never
   preempted within its bound ends it with exit(1). */
#define PTR_SIG_HI 0x5305
#define PTR_SIG_LO 0x3053
    .globl image_user_ptrace
image_user_ptrace:
    mr      r31, r3
    li      r3, 0
    li      r4, 0
    li      r5, 0
    li      r6, 0
    SYSCALL 26                              /* ptrace(PTRACE_TRACEME) */
    SYSCALL 20
    li      r4, 19
    SYSCALL 37                              /* kill(getpid(), SIGSTOP) */
    .globl image_user_ptrace_step
image_user_ptrace_step:
    addi    r5, r5, 1
    addi    r5, r5, 1
    addi    r5, r5, 1
    addi    r5, r5, 1
    addi    r5, r5, 1
    SYSCALL 20
    li      r6, 0x77
    .globl image_user_ptrace_store
image_user_ptrace_store:
    stw     r6, 0x40(r31)
    addi    r3, r31, 0x100
    li      r4, 32
    li      r5, 0
    lis     r6, PTR_SIG_HI
    ori     r6, r6, PTR_SIG_LO
    SYSCALL 387                             /* rseq(D + 0x100, 32, 0, signature) */
    stw     r3, 0x44(r31)
    bl      1f
1:  mflr    r7
    li      r9, 0
    stw     r9, 0x140(r31)                  /* version, flags */
    stw     r9, 0x144(r31)
    addi    r8, r7, 2f - 1b
    stw     r9, 0x148(r31)                  /* start_ip */
    stw     r8, 0x14c(r31)
    li      r10, 3f - 2f
    stw     r9, 0x150(r31)                  /* post_commit_offset */
    stw     r10, 0x154(r31)
    addi    r11, r7, 4f - 1b
    stw     r9, 0x158(r31)                  /* abort_ip */
    stw     r11, 0x15c(r31)
    addi    r12, r31, 0x140
    stw     r9, 0x108(r31)                  /* rseq_cs */
    stw     r12, 0x10c(r31)
    lis     r5, 0x80
    .globl image_user_ptrace_section
image_user_ptrace_section:
2:  addic.  r5, r5, -1
    bne     2b
3:  li      r3, 1
    SYSCALL 1
    .long   (PTR_SIG_HI << 16) | PTR_SIG_LO
4:  li      r3, 42
    SYSCALL 1
    .globl image_user_ptrace_exit
image_user_ptrace_exit:
    trap

/* Shared memory across fork from user mode (r3 = a shared map, r4 = a status page): the
   parent stores 0x12345678 to word 0 and forks; the child loads word 0, stores 0x5ca1ab1e to
   word 1 and exits with 1 when it saw the parent's store (else 0); the parent waits for it
   (SIGCHLD at its default first) and loads word 1.  Ends with r29 = the word the parent loaded,
   r28 = the child's pid (or -errno), r26 = wait4's result. */
    .globl image_user_shared_fork
image_user_shared_fork:
    mr      r31, r3
    mr      r27, r4
    lis     r10, 0x1234
    ori     r10, r10, 0x5678
    stw     r10, 0(r31)
    li      r3, 17                          /* SIGCHLD to its default */
    mr      r4, r27
    li      r5, 0
    li      r6, 8
    li      r0, 173                         /* rt_sigaction */
    sc
    li      r0, 2                           /* fork */
    sc
    mr      r28, r3
    bns     1f
    neg     r28, r3
    b       4f
1:  cmpwi   r3, 0
    bne     3f
    lwz     r11, 0(r31)                     /* the child */
    lis     r10, 0x5ca1
    ori     r10, r10, 0xab1e
    stw     r10, 4(r31)
    lis     r12, 0x1234
    ori     r12, r12, 0x5678
    li      r3, 0
    cmpw    r11, r12
    bne     2f
    li      r3, 1
2:  li      r0, 1                           /* exit */
    sc
3:  mr      r3, r28                         /* the parent */
    mr      r4, r27
    li      r5, 0
    li      r6, 0
    li      r0, 114                         /* wait4 */
    sc
    mr      r26, r3
    lwz     r29, 4(r31)
4:
    .globl image_user_shared_fork_exit
image_user_shared_fork_exit:
    trap

    .globl image_user_code_end
image_user_code_end:

/* void image_overflow(unsigned long sp): takes an exception with r1 = sp. */
_GLOBAL(image_overflow)
    mr      r1, r3
    trap
    b       .
_END(image_overflow)

/* void image_jump(unsigned long sp, unsigned long pc): continues at pc with r1 = sp. */
_GLOBAL(image_jump)
    mr      r1, r3
    mtctr   r4
    bctr
_END(image_jump)

/* void image_warn_real_mode(void): a warning site reached with translation off. */
_GLOBAL(image_warn_real_mode)
    mfmsr   r9
    rlwinm  r10, r9, 0, 28, 25              /* IR and DR off */
    rlwinm  r10, r10, 0, 17, 15             /* and EE */
    lis     r11, 1f@ha
    addi    r11, r11, 1f@l
    addis   r11, r11, -0xc000               /* the physical address */
    mtspr   SRR0, r11
    mtspr   SRR1, r10
    rfi
1:  twi     31, 0, 0
    BUG_ENTRY(1b, BUGFLAGS_WARNING)
    lis     r11, 2f@ha
    addi    r11, r11, 2f@l
    mtspr   SRR0, r11
    mtspr   SRR1, r9
    rfi
2:  blr
_END(image_warn_real_mode)

/* unsigned long image_loads(unsigned long first, unsigned long stride, unsigned long n):
   loads one word at each of n addresses stride apart; returns their sum. */
_GLOBAL(image_loads)
    mtctr   r5
    mr      r6, r3
    li      r3, 0
1:  lwz     r7, 0(r6)
    add     r3, r3, r7
    add     r6, r6, r4
    bdnz    1b
    blr
_END(image_loads)

/* void image_stores(unsigned long addr, unsigned long value, unsigned long n): n stores of
   value to addr. */
_GLOBAL(image_stores)
    mtctr   r5
1:  stw     r4, 0(r3)
    eieio
    bdnz    1b
    blr
_END(image_stores)

/* void image_save_regs(pt_regs *regs): ppc_save_regs with r13-r31 holding 0x5a5a0000 + n. */
_GLOBAL(image_save_regs)
    mflr    r0
    stw     r0, 4(r1)
    stwu    r1, -96(r1)
    stmw    r13, 20(r1)
    .irp n, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
    lis     \n, 0x5a5a
    ori     \n, \n, \n
    .endr
    bl      ppc_save_regs
    .globl image_save_regs_ret
image_save_regs_ret:
    lmw     r13, 20(r1)
    addi    r1, r1, 96
    lwz     r0, 4(r1)
    mtlr    r0
    blr
_END(image_save_regs)

/* unsigned long image_switch_keep(const u32 *pattern, unsigned long rounds, void (*yield)()):
   loads r14-r31 from pattern[0..17] and CR from pattern[18], then calls yield rounds times and
   after each call compares the registers and CR's non-volatile fields (cr2-cr4) with the
   pattern.  Returns 0, or the number of the round after which one differed.  The frame: CR
   at 8, pattern at 12, rounds at 16, yield at 20, the round at 24, the caller's r14-r31 at 32. */
#define KEEP_FRAME 128
_GLOBAL(image_switch_keep)
    stwu    r1, -KEEP_FRAME(r1)
    mflr    r0
    stw     r0, KEEP_FRAME + 4(r1)
    mfcr    r0
    stw     r0, 8(r1)
    stmw    r14, 32(r1)
    stw     r3, 12(r1)
    stw     r4, 16(r1)
    stw     r5, 20(r1)
    li      r0, 0
    stw     r0, 24(r1)
    lwz     r0, 72(r3)
    mtcrf   0xff, r0
    lmw     r14, 0(r3)
1:  lwz     r0, 20(r1)
    mtctr   r0
    bctrl
    lwz     r3, 12(r1)
    lwz     r4, 24(r1)
    addi    r4, r4, 1
    stw     r4, 24(r1)
    mfcr    r5
    lwz     r6, 72(r3)
    xor     r5, r5, r6
    rlwinm. r0, r5, 0, 8, 19                /* cr2-cr4: 0x00fff000 */
    bne     3f
    .irp n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lwz     r6, ((\n - 14) * 4)(r3)
    cmpw    r6, \n
    bne     3f
    .endr
    lwz     r5, 16(r1)
    cmplw   r4, r5
    blt     1b
    li      r3, 0
    b       4f
3:  mr      r3, r4
4:  lmw     r14, 32(r1)
    lwz     r0, 8(r1)
    mtcrf   0xff, r0
    lwz     r0, KEEP_FRAME + 4(r1)
    mtlr    r0
    addi    r1, r1, KEEP_FRAME
    blr
_END(image_switch_keep)

/* unsigned long image_bad_port_read(unsigned long addr): an I/O read with an exception-table
   entry at its twi; a machine check on the read resumes at the fix-up, which returns ~0. */
_GLOBAL(image_bad_port_read)
    sync
    lwzx    r3, 0, r3
1:  twi     0, r3, 0
    isync
    blr
2:  li      r3, -1
    blr
    .pushsection __ex_table, "a"
    .balign 4
    .long   1b - .
    .long   2b - .
    .popsection

/* The same read without an entry. */
_GLOBAL(image_bad_port_read_unprotected)
    sync
    lwzx    r3, 0, r3
    twi     0, r3, 0
    isync
    blr

/* A kernel block zero (r3 = the address). */
_GLOBAL(image_dcbz)
    dcbz    0, r3
    blr

/* A breakpoint whose handler emulates stwu r1,-32(r1), then the stored word and r1 to r3's
   block; r1 back. */
_GLOBAL(image_kernel_stack_store)
    .globl image_kernel_stack_store_step
image_kernel_stack_store_step:
    trap
    stw     r1, 0(r3)
    lwz     r5, 0(r1)
    stw     r5, 4(r3)
    addi    r1, r1, 32
    .globl image_kernel_stack_store_exit
image_kernel_stack_store_exit:
    trap

/* The floating-point state moves: the lazy load of a task's state on its first FP instruction
   (load_up_fpu, from the 0x800 vector), the save of a task's state (save_fpu), and the moves of
   f0-f31 and FPSCR into and out of a state block (store_fp_state, load_fp_state).

   On the 750CL every FPR holds two values, ps0 (the double that lfd and stfd move) and ps1,
   and paired singles are enabled for every task, so a task's state also has the 32 ps1 halves
   (arch_thread's fp_ps1) and the quantization registers GQR0-GQR7.  The ps1 halves move
   through ps_merge, which copies a half unchanged (no rounding, no FPSCR change) whatever its
   value: saving merges ps1 into both halves of the register and stores it with stfd, then
   reloads the register's ps0; loading does the reverse.  Those parts are kept by the feature
   fix-ups only on processors with paired singles (feature bit 0x80000000).  The assembler
   does not know ps_merge: it is emitted as words. */
#include <asm/ppc_asm.h>
#include <asm/asm_offsets.h>
#include <asm/feature_fixups.h>

#define CPU_FTR_PAIRED_SINGLES CPU_FTR_PPCAS_ARCH_V2
#define SPRN_GQR(n) (SPRN_GQR0_ASM + (n))

/* ps_mergeXY frD, frA, frB: ps0 from half X of frA, ps1 from half Y of frB (opcode 4). */
#define PS_MERGE(xo, d, a, b) .long (4 << 26) | ((d) << 21) | ((a) << 16) | ((b) << 11) | ((xo) << 1)
#define PS_MERGE00(d, a, b) PS_MERGE(528, d, a, b)
#define PS_MERGE11(d, a, b) PS_MERGE(624, d, a, b)

#define ALL_FPRS 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31

/* f0-f31 (their ps0) to or from the state block at base. */
.macro SAVE_FPRS base
    .irp n, ALL_FPRS
    stfd    \n, (\n * 8)(\base)
    .endr
.endm
.macro REST_FPRS base
    .irp n, ALL_FPRS
    lfd     \n, (\n * 8)(\base)
    .endr
.endm

/* Every register's ps1 to ps, the register kept (its ps0 reloaded from the saved block fp). */
.macro SAVE_PS1 ps, fp
    .irp n, ALL_FPRS
    PS_MERGE11(\n, \n, \n)
    stfd    \n, (\n * 8)(\ps)
    lfd     \n, (\n * 8)(\fp)
    .endr
.endm
/* Every register's ps1 from ps (ps0 gets the same value; the FPRs are loaded afterwards). */
.macro REST_PS1 ps
    .irp n, ALL_FPRS
    lfd     \n, (\n * 8)(\ps)
    PS_MERGE00(\n, \n, \n)
    .endr
.endm

/* The FP-unavailable fast path from user mode (the 0x800 continuation): r2 = current, r9 = the
   MSR to return with, which gets FP and the task's FE0/FE1; r11 = the frame.  Uses r4, r5 and
   r10 only (fast_exception_return restores them) and returns with blr. */
_GLOBAL(load_up_fpu)
    mfmsr   r5
    ori     r5, r5, MSR_FP_ASM
    mtmsr   r5
    isync
    addi    r5, r2, TASK_THREAD
    lwz     r4, THREAD_FPEXC_MODE(r5)
    ori     r9, r9, MSR_FP_ASM
    or      r9, r9, r4
    li      r4, 1
    stb     r4, THREAD_LOAD_FP(r5)
FTR_SECTION_BEGIN
    addi    r10, r5, THREAD_PS1
    REST_PS1 r10
CPU_FTR_SECTION_END(CPU_FTR_PAIRED_SINGLES, CPU_FTR_PAIRED_SINGLES)
    addi    r10, r5, THREAD_FPSTATE
    lfd     0, FPSTATE_FPSCR(r10)
    mtfsf   0xff, 0
    REST_FPRS r10
FTR_SECTION_BEGIN
    blr
CPU_FTR_SECTION_END(CPU_FTR_PAIRED_SINGLES, 0)
    .irp n, 0,1,2,3,4,5,6,7
    lwz     r4, (THREAD_GQR + \n * 4)(r5)
    mtspr   SPRN_GQR(\n), r4
    .endr
    blr
_END(load_up_fpu)

/* void save_fpu(task_struct *task): f0-f31 and FPSCR to fp_save_area or else fp_state, then
   the ps1 halves and the GQRs (to gqr_save_area or else gqr).  The registers are left as they
   were. */
_GLOBAL(save_fpu)
_ALIAS(_ZN5vorel8save_fpuEPNS_11task_structE, save_fpu)
    addi    r3, r3, TASK_THREAD
    lwz     r5, THREAD_FPSAVEAREA(r3)
    cmpwi   r5, 0
    bne     1f
    addi    r5, r3, THREAD_FPSTATE
1:  SAVE_FPRS r5
    mffs    0
    stfd    0, FPSTATE_FPSCR(r5)
    lfd     0, 0(r5)
FTR_SECTION_BEGIN
    blr
CPU_FTR_SECTION_END(CPU_FTR_PAIRED_SINGLES, 0)
    addi    r4, r3, THREAD_PS1
    SAVE_PS1 r4, r5
    lwz     r6, THREAD_GQRSAVEAREA(r3)
    cmpwi   r6, 0
    bne     2f
    addi    r6, r3, THREAD_GQR
2:  .irp n, 0,1,2,3,4,5,6,7
    mfspr   r4, SPRN_GQR(\n)
    stw     r4, (\n * 4)(r6)
    .endr
    blr
_END(save_fpu)

/* void store_fp_state(thread_fp_state *fp), void load_fp_state(const thread_fp_state *fp). */
_GLOBAL(store_fp_state)
_ALIAS(_ZN5vorel14store_fp_stateEPNS_14thread_fp_stateE, store_fp_state)
    SAVE_FPRS r3
    mffs    0
    stfd    0, FPSTATE_FPSCR(r3)
    lfd     0, 0(r3)
    blr
_END(store_fp_state)

_GLOBAL(load_fp_state)
_ALIAS(_ZN5vorel13load_fp_stateEPKNS_14thread_fp_stateE, load_fp_state)
    lfd     0, FPSTATE_FPSCR(r3)
    mtfsf   0xff, 0
    REST_FPRS r3
    blr
_END(load_fp_state)

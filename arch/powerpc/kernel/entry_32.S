/* The switch between tasks' kernel stacks and the first code of new tasks.

   _switch(prev_thread r3, next_thread r4) pushes a 192-byte frame of the exception-frame
   shape (back chain, LR save word, then the register block at +16): r13-r31 in their gpr
   slots, the return address in the nip slot and CR in the ccr slot.  It stores r1 in prev's
   ksp, points SPRG3 at next's processor record (physical), loads next's ksp, makes next
   current (r2) and returns the previous task in r3 from next's frame: into next's own earlier
   _switch call, or, for a new task, into the routine copy_thread put in the nip slot. */
#include <asm/ppc_asm.h>

#define KERNELBASE 0xc0000000
#define SPRN_SPRG3 275
#define TASK_THREAD 40          /* offset of the processor record in the task record */
#define THREAD_KSP 0            /* offset of ksp in the processor record */
#define SWITCH_FRAME_SIZE 192
#define GPR13 (16 + 13 * 4)
#define NIP (16 + 32 * 4)
#define CCR (16 + 38 * 4)
#define tophys(rd, rs) addis rd, rs, -KERNELBASE@h

_GLOBAL(_switch)
_ALIAS(_ZN5vorel7_switchEPNS_11arch_threadES1_, _switch)
    stwu    r1, -SWITCH_FRAME_SIZE(r1)
    mflr    r0
    stw     r0, SWITCH_FRAME_SIZE + 4(r1)   /* the caller's LR save word */
    stw     r0, NIP(r1)
    stmw    r13, GPR13(r1)
    mfcr    r10
    stw     r10, CCR(r1)
    stw     r1, THREAD_KSP(r3)
    tophys(r0, r4)
    mtspr   SPRN_SPRG3, r0
    lwz     r1, THREAD_KSP(r4)
    mr      r3, r2                          /* last: the task switched away from */
    addi    r2, r4, -TASK_THREAD
    lwz     r0, CCR(r1)
    mtcrf   0xff, r0
    lmw     r13, GPR13(r1)
    lwz     r0, NIP(r1)
    mtlr    r0
    addi    r1, r1, SWITCH_FRAME_SIZE
    blr
_END(_switch)

/* A new kernel thread's first run: finish the switch for the previous task (r3), then call
   the thread function (r14) with its argument (r15).  The function must not return. */
_GLOBAL(start_kernel_thread)
    bl      _ZN5vorel13schedule_tailEPNS_11task_structE
    mtctr   r14
    mr      r3, r15
    bctrl
1:  trap
    BUG_ENTRY(1b, 0)
    b       1b
_END(start_kernel_thread)

/* The first code of a kernel thread that becomes a user process (r14 = the function, r15 its
   argument) and of a forked user task: finish the switch, run the function (the first only),
   and return 0 in r3.  From there the way to user mode is the system-call exit, which this
   image does not have: both stop at a bug trap. */
_GLOBAL(ret_from_kernel_user_thread)
    bl      _ZN5vorel13schedule_tailEPNS_11task_structE
    mtctr   r14
    mr      r3, r15
    bctrl
    li      r3, 0
1:  trap
    BUG_ENTRY(1b, 0)
    b       1b
_END(ret_from_kernel_user_thread)

_GLOBAL(ret_from_fork)
    bl      _ZN5vorel13schedule_tailEPNS_11task_structE
    li      r3, 0
1:  trap
    BUG_ENTRY(1b, 0)
    b       1b
_END(ret_from_fork)

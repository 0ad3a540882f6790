/* Non-local jump and the current stack frame.  The jump buffer (asm/setjmp.h) holds 23 words:
   return address, stack pointer, r2, condition register, r13-r31. */
#include <asm/ppc_asm.h>

/* int setjmp(jmp_buf buf) */
_GLOBAL(setjmp)
_ALIAS(_ZN5vorel6setjmpEPl, setjmp)
    mflr    r0
    stw     r0, 0(r3)
    stw     r1, 4(r3)
    stw     r2, 8(r3)
    mfcr    r0
    stw     r0, 12(r3)
    stmw    r13, 16(r3)
    li      r3, 0
    blr
_END(setjmp)

/* void longjmp(jmp_buf buf, int value): back into setjmp's caller with value (1 for 0); only
   condition fields 2-4 are restored, the others being volatile across calls. */
_GLOBAL(longjmp)
_ALIAS(_ZN5vorel7longjmpEPli, longjmp)
    cmpwi   r4, 0
    bne     1f
    li      r4, 1
1:  lmw     r13, 16(r3)
    lwz     r5, 12(r3)
    mtcrf   0x38, r5
    lwz     r0, 0(r3)
    mtlr    r0
    lwz     r1, 4(r3)
    lwz     r2, 8(r3)
    mr      r3, r4
    blr
_END(longjmp)

/* unsigned long current_stack_frame(void): a leaf without its own frame, so r1 is the caller's
   frame and its back-chain word the caller's caller's frame. */
_GLOBAL(current_stack_frame)
_ALIAS(_ZN5vorel19current_stack_frameEv, current_stack_frame)
    lwz     r3, 0(r1)
    blr
_END(current_stack_frame)

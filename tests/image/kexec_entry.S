/* The kexec routine's pieces in assembly: an entry for the "new image" (copied into place by
   the relocation code, it records what it was given and returns to the kernel), and a call that
   the entry can come back to although the callee never returns. */
#include <asm/ppc_asm.h>

/* Runs with translation off at its destination.  Its page holds, at 0x800, the words it writes
   (r3, r4, its own address) and, at 0x810, what it reads (the kernel address to return to, the
   machine state for it, and the save area handed back in r3). */
_GLOBAL(image_kexec_entry)
    bl      1f
1:  mflr    r10
    addi    r10, r10, -4
    stw     r3, 0x800(r10)
    stw     r4, 0x804(r10)
    stw     r10, 0x808(r10)
    dcbst   0, r10
    sync
    lwz     r11, 0x810(r10)
    lwz     r12, 0x814(r10)
    lwz     r3, 0x818(r10)
    mtspr   26, r11
    mtspr   27, r12
    sync
    rfi
    .globl  image_kexec_entry_end
image_kexec_entry_end:
_END(image_kexec_entry)

/* image_kexec_call(fn, arg, save): saves the link register, stack, r2, the condition register
   and r13..r31 in save (23 words), then calls fn(arg).  Returns 0 when fn returns, 1 when
   image_kexec_back(save) is entered instead. */
_GLOBAL(image_kexec_call)
    mflr    r0
    stw     r0, 0(r5)
    stw     r1, 4(r5)
    stw     r2, 8(r5)
    mfcr    r0
    stw     r0, 12(r5)
    stmw    r13, 16(r5)
    mr      r31, r5
    mtctr   r3
    mr      r3, r4
    bctrl
    mr      r3, r31
    li      r4, 0
    b       2f
    .globl  image_kexec_back
image_kexec_back:
    li      r4, 1
2:  lwz     r0, 0(r3)
    mtlr    r0
    lwz     r1, 4(r3)
    lwz     r2, 8(r3)
    lwz     r0, 12(r3)
    mtcrf   0xff, r0
    lmw     r13, 16(r3)
    mr      r3, r4
    blr
_END(image_kexec_call)

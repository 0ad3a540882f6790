/* Whole words of one pattern along a line of a packed-pixel screen: the copy fill's middle.

   void cfb_fill_words(u32 *dst, unsigned long words, u32 pattern)

   Stores pattern into the words words from dst (word aligned; none when words is 0): sixteen
   words a store-multiple of r16-r31 while sixteen remain, then four at a time, then singly.

   r3 = destination cursor, r4 = words left, CTR = steps left. */
#include <asm/ppc_asm.h>

#define FRAME 80

_GLOBAL(cfb_fill_words)
    srwi.   r0, r4, 4
    beq     .Lfours
    stwu    r1, -FRAME(r1)
    stmw    r16, 16(r1)
    mr      r16, r5
    mr      r17, r5
    mr      r18, r5
    mr      r19, r5
    mr      r20, r5
    mr      r21, r5
    mr      r22, r5
    mr      r23, r5
    mr      r24, r5
    mr      r25, r5
    mr      r26, r5
    mr      r27, r5
    mr      r28, r5
    mr      r29, r5
    mr      r30, r5
    mr      r31, r5
    mtctr   r0
1:  stmw    r16, 0(r3)
    addi    r3, r3, 64
    bdnz    1b
    lmw     r16, 16(r1)
    addi    r1, r1, FRAME
.Lfours:
    rlwinm. r0, r4, 30, 30, 31
    beq     .Lsingles
    mtctr   r0
2:  stw     r5, 0(r3)
    stw     r5, 4(r3)
    stw     r5, 8(r3)
    stw     r5, 12(r3)
    addi    r3, r3, 16
    bdnz    2b
.Lsingles:
    andi.   r0, r4, 3
    beqlr
    mtctr   r0
3:  stw     r5, 0(r3)
    addi    r3, r3, 4
    bdnz    3b
    blr
    .size cfb_fill_words, . - cfb_fill_words

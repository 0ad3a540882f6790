/* The retrace's conversion of the video interface's 5-6-5 shadow buffer into its YUV external
   framebuffer, in blocks of 16 source words (32 pixels, four glyph columns of the console).

   unsigned long vi_xfb_rgbp_blocks(const u32 *src, u32 *xfb, unsigned long blocks,
                                    vi_pair_entry *cache)

   A block is one load-multiple into r16-r31.  A block of black words (the most common content
   of a console screen) is stored as one store-multiple of the black block.  In any other block
   each black word stores the black pair; each other word is looked for in three registers
   holding the last three different words met with their pairs (a screen of text in one colour
   beside black has just three: the colour left, right and on both sides), then in the
   caller's pair cache, found by the hash its C code uses.  A word in neither ends the call:
   the return value is the number of words left from that word on, the caller converting it
   in C (filling the cache) and the rest of its block; 0 when all are done.  The 64 bytes
   before the cache hold 16 black pairs, loaded into r16-r31 to store a black block.  Black
   words are 0 and a cache key of 0 is an empty entry, so three zero registers start empty.

   r3 = source cursor, r4 = destination cursor, r6 = the cache, r7 = the black pair,
   r8 = the hash multiplier, r9/r10, r11/r12, r14/r15 = the three recent words and pairs
   (most recent first), r0 and r5 = scratch, CTR = blocks left. */
#include <asm/ppc_asm.h>

#define BLACK_HI 0x0080
#define BLACK_LO 0x0080
#define HASH_HI 0x9e37
#define HASH_LO 0x79b1
#define FRAME 96

/* The in-line part of a word in a mixed block: black stores the black pair, anything else goes
   out of line and comes back to .Lnext_##i. */
#define WORD_IN(reg, i)                                                                            \
    cmpwi   reg, 0;                                                                                \
    bne     .Lcolour_##i;                                                                          \
    stw     r7, 4 * i(r4);                                                                         \
.Lnext_##i:

/* The out-of-line part: the three recent words, then the cache (a hit becomes the most recent
   word, the oldest one is dropped), else the call ends at this block. */
#define WORD_OUT(reg, i)                                                                           \
.Lcolour_##i:                                                                                      \
    cmpw    reg, r9;                                                                               \
    bne     1f;                                                                                    \
    stw     r10, 4 * i(r4);                                                                        \
    b       .Lnext_##i;                                                                            \
1:  cmpw    reg, r11;                                                                              \
    bne     2f;                                                                                    \
    stw     r12, 4 * i(r4);                                                                        \
    b       .Lnext_##i;                                                                            \
2:  cmpw    reg, r14;                                                                              \
    bne     3f;                                                                                    \
    stw     r15, 4 * i(r4);                                                                        \
    b       .Lnext_##i;                                                                            \
3:  srwi    r0, reg, 15;                                                                           \
    xor     r0, r0, reg;                                                                           \
    mullw   r0, r0, r8;                                                                            \
    rlwinm  r5, r0, 9, 23, 28;                                                                     \
    lwzux   r0, r5, r6;                                                                            \
    cmpw    r0, reg;                                                                               \
    li      r0, i;                                                                                 \
    bne     .Lmiss;                                                                                \
    lwz     r0, 4(r5);                                                                             \
    stw     r0, 4 * i(r4);                                                                         \
    mr      r14, r11;                                                                              \
    mr      r15, r12;                                                                              \
    mr      r11, r9;                                                                               \
    mr      r12, r10;                                                                              \
    mr      r9, reg;                                                                               \
    mr      r10, r0;                                                                               \
    b       .Lnext_##i

_GLOBAL(vi_xfb_rgbp_blocks)
    cmpwi   r5, 0
    bne     1f
    li      r3, 0
    blr
1:  stwu    r1, -FRAME(r1)
    stmw    r14, FRAME - 72(r1)
    mtctr   r5
    lis     r7, BLACK_HI
    ori     r7, r7, BLACK_LO
    lis     r8, HASH_HI
    ori     r8, r8, HASH_LO
    li      r9, 0
    li      r11, 0
    li      r14, 0
.Lblock:
    lmw     r16, 0(r3)
    or      r0, r16, r17
    or      r0, r0, r18
    or      r0, r0, r19
    or      r0, r0, r20
    or      r0, r0, r21
    or      r0, r0, r22
    or      r0, r0, r23
    or      r0, r0, r24
    or      r0, r0, r25
    or      r0, r0, r26
    or      r0, r0, r27
    or      r0, r0, r28
    or      r0, r0, r29
    or      r0, r0, r30
    or.     r0, r0, r31
    bne     .Lmixed
    lmw     r16, -64(r6)
    stmw    r16, 0(r4)
.Lstep:
    addi    r3, r3, 64
    addi    r4, r4, 64
    bdnz    .Lblock
    li      r3, 0
    b       .Lreturn
.Lmixed:
    WORD_IN(r16, 0)
    WORD_IN(r17, 1)
    WORD_IN(r18, 2)
    WORD_IN(r19, 3)
    WORD_IN(r20, 4)
    WORD_IN(r21, 5)
    WORD_IN(r22, 6)
    WORD_IN(r23, 7)
    WORD_IN(r24, 8)
    WORD_IN(r25, 9)
    WORD_IN(r26, 10)
    WORD_IN(r27, 11)
    WORD_IN(r28, 12)
    WORD_IN(r29, 13)
    WORD_IN(r30, 14)
    WORD_IN(r31, 15)
    b       .Lstep
    /* A word found nowhere, its index in the block in r0: the words left from it on. */
.Lmiss:
    mfctr   r3
    slwi    r3, r3, 4
    subf    r3, r0, r3
.Lreturn:
    lmw     r14, FRAME - 72(r1)
    addi    r1, r1, FRAME
    blr
    WORD_OUT(r16, 0)
    WORD_OUT(r17, 1)
    WORD_OUT(r18, 2)
    WORD_OUT(r19, 3)
    WORD_OUT(r20, 4)
    WORD_OUT(r21, 5)
    WORD_OUT(r22, 6)
    WORD_OUT(r23, 7)
    WORD_OUT(r24, 8)
    WORD_OUT(r25, 9)
    WORD_OUT(r26, 10)
    WORD_OUT(r27, 11)
    WORD_OUT(r28, 12)
    WORD_OUT(r29, 13)
    WORD_OUT(r30, 14)
    WORD_OUT(r31, 15)

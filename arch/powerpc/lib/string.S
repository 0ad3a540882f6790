/* Compare, length and byte search for the 750CL: memcmp, strlen and memchr.  All bytes are
   unsigned; memcmp and strlen work a word at a time. */
#include <asm/ppc_asm.h>

/* int memcmp(const void *a, const void *b, size_t n): whole words first, as unsigned 32-bit
   values (a differing word gives exactly 1 or -1); then a trailing half-word gives the
   difference of the two unsigned 16-bit values and a trailing byte that of the two bytes. */
_GLOBAL(memcmp)
_ALIAS(_ZN5vorel6memcmpEPKvS1_m, memcmp)
    srwi.   r6, r5, 2
    beq     2f
    mtctr   r6
1:  lwz     r7, 0(r3)
    lwz     r8, 0(r4)
    addi    r3, r3, 4
    addi    r4, r4, 4
    cmplw   r7, r8
    bne     9f
    bdnz    1b
2:  andi.   r5, r5, 3
    cmplwi  r5, 2
    blt     3f
    lhz     r7, 0(r3)
    lhz     r8, 0(r4)
    subf.   r9, r8, r7
    bne     8f
    addi    r3, r3, 2
    addi    r4, r4, 2
    addi    r5, r5, -2
3:  cmpwi   r5, 0
    li      r9, 0
    beq     8f
    lbz     r7, 0(r3)
    lbz     r8, 0(r4)
    subf    r9, r8, r7
8:  mr      r3, r9
    blr
9:  li      r3, 1
    bgtlr
    li      r3, -1
    blr
_END(memcmp)

/* size_t strlen(const char *s): aligned words from the one holding s[0], whose bytes before s
   are forced to non-zero.  A word w holds a zero byte when (w - 0x01010101) & ~w & 0x80808080
   is non-zero; the first zero byte is the leading-zero count of
   ~(((w & 0x7f7f7f7f) + 0x7f7f7f7f) | w | 0x7f7f7f7f), divided by 8. */
_GLOBAL(strlen)
_ALIAS(_ZN5vorel6strlenEPKc, strlen)
    clrrwi  r4, r3, 2
    lis     r6, 0xfefe
    ori     r6, r6, 0xfeff          /* -0x01010101 */
    lis     r7, 0x7f7f
    ori     r7, r7, 0x7f7f
    lwz     r5, 0(r4)
    rlwinm  r8, r3, 3, 27, 28       /* 8 * (s & 3) */
    li      r9, -1
    srw     r9, r9, r8
    orc     r5, r5, r9              /* bytes before s: 0xff */
1:  add     r10, r5, r6
    andc    r10, r10, r5
    andc.   r10, r10, r7            /* & 0x80808080 */
    bne     2f
    lwzu    r5, 4(r4)
    b       1b
2:  and     r10, r5, r7
    add     r10, r10, r7
    or      r10, r10, r5
    nor     r10, r10, r7
    cntlzw  r10, r10
    subf    r4, r3, r4
    srwi    r10, r10, 3
    add     r3, r4, r10
    blr
_END(strlen)

/* void *memchr(const void *s, int c, size_t n): each byte is compared with the whole int c, so
   a c outside 0..255 matches nothing. */
_GLOBAL(memchr)
_ALIAS(_ZN5vorel6memchrEPKvim, memchr)
    cmpwi   r5, 0
    beq     2f
    mtctr   r5
    addi    r3, r3, -1
1:  lbzu    r6, 1(r3)
    cmpw    r6, r4
    beqlr
    bdnz    1b
2:  li      r3, 0
    blr
_END(memchr)

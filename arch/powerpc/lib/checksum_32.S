/* The checksumming copy: csum_partial_copy_generic copies len bytes from src to dst and returns
   their ones'-complement partial sum, in the order of the user copy (bytes and words up to the
   destination's next 32-byte line, whole lines, words, a half-word, a byte).  Either side may
   be user memory: every load and store has an exception-table entry, and a fault ends the copy
   with the result 0 (a completed copy never sums to 0: the sum starts at 0xffffffff).

   Units are summed as lib/checksum.cpp's csum_partial_copy_sum places them, so the two give the
   same 32-bit value: leading bytes gathered at their places in their destination word, words
   whole, the half-word in the low half, the last byte in bits 8-15; an odd destination rotates
   the result left by 8 bits. */
#include <asm/ppc_asm.h>

#define LINE 32

/* Adds the register to the sum in r12 with the end-around carry. */
#define SUM(reg)                                                                                   \
    addc    r12, r12, reg;                                                                         \
    addze   r12, r12

/* Half a line (16 bytes) at offset off: four loads, four stores, four sums. */
#define CSUM_HALF(off)                                                                             \
    EX(.Lcs_fault, lwz r0, off(r6));                                                               \
    EX(.Lcs_fault, lwz r8, off + 4(r6));                                                           \
    EX(.Lcs_fault, lwz r9, off + 8(r6));                                                           \
    EX(.Lcs_fault, lwz r10, off + 12(r6));                                                         \
    EX(.Lcs_fault, stw r0, off(r7));                                                               \
    EX(.Lcs_fault, stw r8, off + 4(r7));                                                           \
    EX(.Lcs_fault, stw r9, off + 8(r7));                                                           \
    EX(.Lcs_fault, stw r10, off + 12(r7));                                                         \
    addc    r12, r12, r0;                                                                          \
    adde    r12, r12, r8;                                                                          \
    adde    r12, r12, r9;                                                                          \
    adde    r12, r12, r10;                                                                         \
    addze   r12, r12

/* One destination line, allocated in the cache with dcbz first. */
#define CSUM_LINE                                                                                  \
    EX(.Lcs_fault, dcbz 0, r7);                                                                    \
    CSUM_HALF(0);                                                                                  \
    CSUM_HALF(16);                                                                                 \
    addi    r6, r6, LINE;                                                                          \
    addi    r7, r7, LINE

/* wsum csum_partial_copy_generic(const void *src, void *dst, int len)
   r6 = source cursor, r7 = destination cursor, r5 = bytes left, r12 = the sum, r11 = the
   destination's odd bit. */
_GLOBAL(csum_partial_copy_generic)
_ALIAS(_ZN5vorel25csum_partial_copy_genericEPKvPvi, csum_partial_copy_generic)
    mr      r6, r3
    mr      r7, r4
    li      r12, -1
    andi.   r11, r4, 1
    cmpwi   r5, 0
    ble     .Lcs_done
    /* Leading bytes up to the destination's word boundary, gathered into r9. */
    neg     r8, r4
    andi.   r8, r8, 3
    beq     .Lcs_to_line
    cmplw   r8, r5
    ble     1f
    mr      r8, r5
1:  subf    r5, r8, r5
    li      r9, 0
    mtctr   r8
2:  EX(.Lcs_fault, lbz r0, 0(r6))
    EX(.Lcs_fault, stb r0, 0(r7))
    rlwinm  r10, r7, 3, 27, 28      /* (dst & 3) * 8 */
    subfic  r10, r10, 24            /* the byte's shift in its word */
    slw     r0, r0, r10
    or      r9, r9, r0
    addi    r6, r6, 1
    addi    r7, r7, 1
    bdnz    2b
    SUM(r9)
.Lcs_to_line:
    /* Words up to the destination's next line, while whole words remain. */
    neg     r8, r7
    rlwinm. r8, r8, 30, 29, 31      /* ((-dst) & 31) / 4 */
    beq     .Lcs_lines
    srwi.   r9, r5, 2
    beq     .Lcs_tail
    cmplw   r8, r9
    ble     3f
    mr      r8, r9
3:  mtctr   r8
4:  EX(.Lcs_fault, lwz r0, 0(r6))
    EX(.Lcs_fault, stw r0, 0(r7))
    SUM(r0)
    addi    r6, r6, 4
    addi    r7, r7, 4
    addi    r5, r5, -4
    bdnz    4b
.Lcs_lines:
    /* Whole lines, the source prefetched ahead as the user copy does. */
    srwi.   r8, r5, 5
    beq     .Lcs_words
    COPY_LINES_PREFETCHED(r8, r3, r4, r10, r6, CSUM_LINE)
    andi.   r5, r5, LINE - 1
.Lcs_words:
    srwi.   r8, r5, 2
    beq     .Lcs_tail
    mtctr   r8
9:  EX(.Lcs_fault, lwz r0, 0(r6))
    EX(.Lcs_fault, stw r0, 0(r7))
    SUM(r0)
    addi    r6, r6, 4
    addi    r7, r7, 4
    bdnz    9b
    andi.   r5, r5, 3
.Lcs_tail:
    cmplwi  r5, 2
    blt     10f
    EX(.Lcs_fault, lhz r0, 0(r6))
    EX(.Lcs_fault, sth r0, 0(r7))
    SUM(r0)
    addi    r6, r6, 2
    addi    r7, r7, 2
    addi    r5, r5, -2
10: cmpwi   r5, 0
    beq     .Lcs_done
    EX(.Lcs_fault, lbz r0, 0(r6))
    EX(.Lcs_fault, stb r0, 0(r7))
    slwi    r0, r0, 8
    SUM(r0)
.Lcs_done:
    mr      r3, r12
    cmpwi   r11, 0
    beqlr
    rotlwi  r3, r3, 8
    blr
    /* Any faulting access: the copy is abandoned. */
.Lcs_fault:
    li      r3, 0
    blr
_END(csum_partial_copy_generic)

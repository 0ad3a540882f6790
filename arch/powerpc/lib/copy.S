/* Memory copy and fill for the 750CL: memcpy, memmove, backwards_memcpy, memset,
   fill_linked_records and copy_page.  Data-cache lines are 32 bytes.  The forward copy, the zero
   fill, the record fill and the page copy allocate whole destination lines with dcbz, so those
   lines are never read from memory; dcbz is not allowed before the data cache is on, so memcpy,
   memset and fill_linked_records pass through boot-time patch sites (asm/patch_site.h) that keep
   them on their plain paths until then.  copy_page is only used once the cache is on.

   Arguments: r3 = dest (also the result), r4 = src or fill byte, r5 = length. */
#include <asm/ppc_asm.h>

#define LINE 32
#define LINE_STRING 0                   /* a string length of 0 moves 32 bytes */

/* Records one patch site: the word at name holds the offset from itself to instruction lbl. */
#define PATCH_SITE(lbl, name)                                                                      \
    .pushsection __dcache_patch_sites, "a";                                                        \
    .balign 4;                                                                                     \
    .globl name;                                                                                   \
    name: .long lbl - name;                                                                        \
    .popsection

/* void *memcpy(void *dest, const void *src, size_t n)
   Up to a line, the whole copy is one string load into r5..r12 and one string store of the
   length in XER (which also makes it safe for overlapping ranges).  Above a line: the head
   to the destination's next line boundary and the tail after the last whole line the same
   way, the lines between allocated with dcbz and moved by 32-byte string loads and stores. */
_GLOBAL(memcpy)
_ALIAS(_ZN5vorel6memcpyEPvPKvm, memcpy)
0:  b       generic_memcpy          /* no-op once the data cache is on */
    PATCH_SITE(0b, patch__memcpy_nocache)
    cmplwi  r5, LINE
    bgt     1f
    mtxer   r5
    LSWX(r5, 0, r4)
    STSWX(r5, 0, r3)
    blr
    /* Overlapping ranges take the plain copy: dcbz must not clear source bytes. */
1:  add     r7, r3, r5
    add     r8, r4, r5
    cmplw   cr0, r4, r7             /* src < dest + n */
    cmplw   cr1, r3, r8             /* dest < src + n */
    crand   0, 0, 4
    blt     generic_memcpy
    /* dest and n wait in a frame; r3 is the destination cursor, r5..r12 carry the data. */
    stwu    r1, -16(r1)
    stw     r3, 8(r1)
    stw     r5, 12(r1)
    neg     r0, r3
    andi.   r0, r0, LINE - 1        /* the head */
    subf    r9, r0, r5
    srwi    r9, r9, 5               /* the whole lines after it, in the counter */
    cmplwi  cr1, r9, 0
    mtctr   r9
    beq     2f
    mtxer   r0
    LSWX(r5, 0, r4)
    STSWX(r5, 0, r3)
    add     r4, r4, r0
    add     r3, r3, r0
2:  beq     cr1, 3f
4:  dcbz    0, r3
    lswi    r5, r4, LINE_STRING
    stswi   r5, r3, LINE_STRING
    addi    r4, r4, LINE
    addi    r3, r3, LINE
    bdnz    4b
    /* The tail: what the end address has past the last line boundary. */
3:  lwz     r7, 8(r1)
    lwz     r8, 12(r1)
    add     r0, r7, r8
    andi.   r0, r0, LINE - 1
    beq     5f
    mtxer   r0
    LSWX(r5, 0, r4)
    STSWX(r5, 0, r3)
5:  lwz     r3, 8(r1)
    addi    r1, r1, 16
    blr
_END(memcpy)

/* The plain forward copy: for n >= 8 align dest to a word with bytes, then two words per step;
   then one word when 4 or more bytes remain; then bytes.  Also safe for overlapping ranges with
   dest below src. */
_GLOBAL(generic_memcpy)
    mr      r6, r3
    cmplwi  r5, 8
    blt     3f
    andi.   r0, r6, 3
    beq     1f
    subfic  r0, r0, 4
    mtctr   r0
    subf    r5, r0, r5
0:  lbz     r7, 0(r4)
    addi    r4, r4, 1
    stb     r7, 0(r6)
    addi    r6, r6, 1
    bdnz    0b
1:  srwi.   r0, r5, 3
    beq     3f
    mtctr   r0
2:  lwz     r7, 0(r4)
    lwz     r8, 4(r4)
    addi    r4, r4, 8
    stw     r7, 0(r6)
    stw     r8, 4(r6)
    addi    r6, r6, 8
    bdnz    2b
    andi.   r5, r5, 7
3:  cmplwi  r5, 4
    blt     4f
    lwz     r7, 0(r4)
    addi    r4, r4, 4
    stw     r7, 0(r6)
    addi    r6, r6, 4
    addi    r5, r5, -4
4:  cmpwi   r5, 0
    beqlr
    mtctr   r5
5:  lbz     r7, 0(r4)
    addi    r4, r4, 1
    stb     r7, 0(r6)
    addi    r6, r6, 1
    bdnz    5b
    blr
_END(generic_memcpy)

/* The plain copy run from the end: align the end of dest to a word, two words per step, one
   word, then bytes.  Safe for overlapping ranges with dest above src. */
_GLOBAL(backwards_memcpy)
    add     r6, r3, r5
    add     r4, r4, r5
    cmplwi  r5, 8
    blt     3f
    andi.   r0, r6, 3
    beq     1f
    mtctr   r0
    subf    r5, r0, r5
0:  lbzu    r7, -1(r4)
    stbu    r7, -1(r6)
    bdnz    0b
1:  srwi.   r0, r5, 3
    beq     3f
    mtctr   r0
2:  lwz     r7, -4(r4)
    lwz     r8, -8(r4)
    addi    r4, r4, -8
    stw     r7, -4(r6)
    stw     r8, -8(r6)
    addi    r6, r6, -8
    bdnz    2b
    andi.   r5, r5, 7
3:  cmplwi  r5, 4
    blt     4f
    lwzu    r7, -4(r4)
    stwu    r7, -4(r6)
    addi    r5, r5, -4
4:  cmpwi   r5, 0
    beqlr
    mtctr   r5
5:  lbzu    r7, -1(r4)
    stbu    r7, -1(r6)
    bdnz    5b
    blr
_END(backwards_memcpy)

/* void *memmove(void *dest, const void *src, size_t n): backwards when dest lies above src. */
_GLOBAL(memmove)
_ALIAS(_ZN5vorel7memmoveEPvPKvm, memmove)
    cmplw   r3, r4
    bgt     backwards_memcpy
    b       memcpy
_END(memmove)

/* void *memset(void *dest, int c, size_t n) */
_GLOBAL(memset)
_ALIAS(_ZN5vorel6memsetEPvim, memset)
    clrlwi  r4, r4, 24              /* the byte, four times */
    rlwimi  r4, r4, 8, 16, 23
    rlwimi  r4, r4, 16, 0, 15
    cmplwi  r5, 4
    blt     .Lset_short
    stw     r4, 0(r3)               /* the first word, at any alignment */
    add     r7, r3, r5              /* end */
    addi    r6, r3, 3
    clrrwi  r6, r6, 2               /* the first aligned word from dest: the store above covers
                                       the bytes before it, and a line-aligned dest starts its
                                       lines at once */
    subf    r5, r6, r7              /* what is left from there */
0:  b       .Lset_words             /* no-op once the data cache is on */
    PATCH_SITE(0b, patch__memset_nocache)
    cmplwi  r4, 0
    bne     .Lset_words
    /* A zero fill covering a whole line: words up to the line boundary, then dcbz per line. */
    neg     r9, r6
    andi.   r9, r9, LINE - 1
    addi    r8, r9, LINE
    cmplw   cr1, r5, r8
    blt     cr1, .Lset_words
    subf    r5, r9, r5
    srwi.   r8, r9, 2
    beq     2f
    mtctr   r8
1:  stw     r4, 0(r6)
    addi    r6, r6, 4
    bdnz    1b
2:  srwi    r8, r5, 5           /* whole lines: the odd ones, then four per step */
    andi.   r9, r8, 3
    beq     .Lset_quads
    mtctr   r9
3:  dcbz    0, r6
    addi    r6, r6, LINE
    bdnz    3b
.Lset_quads:
    srwi.   r8, r8, 2
    beq     .Lset_lines_done
    mtctr   r8
    li      r9, LINE
    li      r10, 2 * LINE
    li      r11, 3 * LINE
4:  dcbz    0, r6
    dcbz    r9, r6
    dcbz    r10, r6
    dcbz    r11, r6
    addi    r6, r6, 4 * LINE
    bdnz    4b
.Lset_lines_done:
    andi.   r5, r5, LINE - 1
.Lset_words:
    /* Eight words per step, then single words, then bytes. */
    srwi.   r8, r5, 5
    beq     5f
    mtctr   r8
4:  stw     r4, 0(r6)
    stw     r4, 4(r6)
    stw     r4, 8(r6)
    stw     r4, 12(r6)
    stw     r4, 16(r6)
    stw     r4, 20(r6)
    stw     r4, 24(r6)
    stw     r4, 28(r6)
    addi    r6, r6, LINE
    bdnz    4b
5:  rlwinm. r8, r5, 30, 29, 31      /* (n >> 2) & 7 */
    beq     5f
    mtctr   r8
4:  stw     r4, 0(r6)
    addi    r6, r6, 4
    bdnz    4b
5:  andi.   r5, r5, 3
    beqlr
    mtctr   r5
6:  stb     r4, 0(r6)
    addi    r6, r6, 1
    bdnz    6b
    blr
.Lset_short:
    cmpwi   r5, 0
    beqlr
    mtctr   r5
    mr      r6, r3
7:  stb     r4, 0(r6)
    addi    r6, r6, 1
    bdnz    7b
    blr
_END(memset)

/* One record at off(r3) from r24-r31, then the list head moved on to the next record. */
#define FILL_RECORD(off)                                                                           \
    stmw    r24, off(r3);                                                                          \
    addi    r25, r25, LINE;                                                                        \
    addi    r26, r26, LINE

/* void fill_linked_records(void *dest, const u32 *tmpl, size_t n): n records of eight words from
   the word-aligned dest, each the template's eight words but for words 1 and 2, which hold the
   address of the record's own word 1 (an empty list head there).  One stmw writes a record from
   r24-r31; only the list head moves from one record to the next.  Once the data cache is on, a
   line-aligned dest has each record's line zero-allocated with dcbz first, so it is never read
   from memory. */
_GLOBAL(fill_linked_records)
_ALIAS(_ZN5vorel19fill_linked_recordsEPvPKjm, fill_linked_records)
    cmplwi  r5, 0
    beqlr
    stwu    r1, -48(r1)
    stmw    r24, 16(r1)
    lmw     r24, 0(r4)
    addi    r25, r3, 4
    mr      r26, r25
    li      r9, LINE
    li      r10, 2 * LINE
    li      r11, 3 * LINE
    andi.   r7, r5, 3               /* records before the groups of four */
    srwi    r8, r5, 2               /* groups of four */
    andi.   r0, r3, LINE - 1
0:  b       .Lfr_plain              /* no-op once the data cache is on */
    PATCH_SITE(0b, patch__fill_records_nocache)
    bne     .Lfr_plain
    cmplwi  r7, 0
    beq     2f
    mtctr   r7
1:  dcbz    0, r3
    FILL_RECORD(0)
    addi    r3, r3, LINE
    bdnz    1b
2:  cmplwi  r8, 0
    beq     .Lfr_done
    mtctr   r8
3:  dcbz    0, r3
    dcbz    r9, r3
    dcbz    r10, r3
    dcbz    r11, r3
    FILL_RECORD(0)
    FILL_RECORD(LINE)
    FILL_RECORD(2 * LINE)
    FILL_RECORD(3 * LINE)
    addi    r3, r3, 4 * LINE
    bdnz    3b
    b       .Lfr_done
.Lfr_plain:
    cmplwi  r7, 0
    beq     2f
    mtctr   r7
1:  FILL_RECORD(0)
    addi    r3, r3, LINE
    bdnz    1b
2:  cmplwi  r8, 0
    beq     .Lfr_done
    mtctr   r8
3:  FILL_RECORD(0)
    FILL_RECORD(LINE)
    FILL_RECORD(2 * LINE)
    FILL_RECORD(3 * LINE)
    addi    r3, r3, 4 * LINE
    bdnz    3b
.Lfr_done:
    lmw     r24, 16(r1)
    addi    r1, r1, 48
    blr
_END(fill_linked_records)

/* void copy_page(void *dest, const void *src): 128 lines of 32 bytes.  The first four source
   lines are prefetched, then each step prefetches the line four ahead; the last four steps
   prefetch nothing beyond the page.  A destination that is not line aligned is a warning; the
   copy then proceeds without dcbz, which would clear the bytes that share the first and last
   lines with the page. */
_GLOBAL(copy_page)
_ALIAS(_ZN5vorel9copy_pageEPvPKv, copy_page)
    andi.   r0, r3, LINE - 1
0:  twnei   r0, 0
    BUG_ENTRY(0b, BUGFLAGS_WARNING)
    beq     1f
    li      r5, 4096
    b       generic_memcpy
1:
    /* Each line goes as eight words through r5..r12: one string load, one string store. */
    li      r5, LINE
    li      r6, 2 * LINE
    li      r7, 3 * LINE
    dcbt    0, r4
    dcbt    r5, r4
    dcbt    r6, r4
    dcbt    r7, r4
    li      r0, 128 - 4
    mtctr   r0
    li      r0, 4 * LINE
2:  dcbt    r4, r0
    dcbz    0, r3
    lswi    r5, r4, LINE_STRING
    stswi   r5, r3, LINE_STRING
    addi    r4, r4, LINE
    addi    r3, r3, LINE
    bdnz    2b
    li      r0, 4
    mtctr   r0
3:  dcbz    0, r3
    lswi    r5, r4, LINE_STRING
    stswi   r5, r3, LINE_STRING
    addi    r4, r4, LINE
    addi    r3, r3, LINE
    bdnz    3b
    blr
_END(copy_page)

/* The raw user-memory routines: the copy for both directions, the clear, single user words and
   the nofault loads and stores.  Every access that may touch user memory (or, for the nofault
   forms, any memory) has an exception-table entry: when the page-fault handler cannot resolve
   the fault it resumes at the entry's fix-up, which works out what was left.

   The copy and the clear keep the start of the current unit (a byte, a word, a 32-byte
   line or a copy's 64-byte unit) in their cursors and move them only after the unit is done, so a fix-up knows
   how far the routine got from the cursor alone (the copy's whole-line pass moves only the
   destination cursor and keeps the source as its distance from it).  Data-cache lines are 32 bytes; these
   routines run only after the cache is on (dcbz). */
#include <asm/ppc_asm.h>

#define LINE 32
#define EFAULT 14
#define USER_LIMIT_HI 0xafc0            /* the user address limit, 0xafc00000, >> 16 */
#define FRAME 96                        /* the copy's frame: to, n and r13..r31 at 16 */
#define PAIR_MIN 16                     /* lines from which the copy moves them in pairs */
#define SHORT_MAX 512                   /* bytes from which the copy prefetches the source */
#define MID_MIN 64                      /* bytes from which a shorter copy moves 64-byte units */

/* ctr units of width bytes from r4 to r6 through r9, a load and a store each; the cursors move
   after each unit.  Faulting loads resume at ldfix, faulting stores at stfix. */
#define COPY_UNITS(ld, st, width, ldfix, stfix)                                                    \
    99: EX(ldfix, ld r9, 0(r4));                                                                   \
    EX(stfix, st r9, 0(r6));                                                                       \
    addi    r4, r4, width;                                                                         \
    addi    r6, r6, width;                                                                         \
    bdnz    99b

/* ctr 64-byte string units from r3 + r4 to r3 through r14..r29 (XER = 64), then the last
   r5 & 63 bytes (from label 96 for no whole unit); r3 moves after each whole unit, r10 is
   used.  Faulting loads and stores resume at fix. */
#define COPY_STRING_UNITS(fix)                                                                     \
    95: EX(fix, LSWX(r14, r4, r3));                                                                \
    EX(fix, STSWX(r14, 0, r3));                                                                    \
    addi    r3, r3, 64;                                                                            \
    bdnz    95b;                                                                                   \
    96: clrlwi  r10, r5, 26;                                                                       \
    mtxer   r10;                                                                                   \
    EX(fix, LSWX(r14, r4, r3));                                                                    \
    EX(fix, STSWX(r14, 0, r3))

/* The whole-line pass: ctr lines to r3, each destination line allocated with dcbz and the
   line moved as eight words through r5..r12 by one string load and one string store of the 32
   bytes in XER.  Only the destination cursor moves: r4 holds the source's distance from it
   (source - destination), so the load's address is r4 + r3, and pf's is r3 + r0 (r0: that
   distance plus the prefetch distance).  The destination is line aligned, so a line never
   straddles a page and a store fault leaves the whole line to do; the fix-ups turn r4 back
   into the source cursor.  COPY_LINE moves one line, its faults resuming at ldfix and stfix;
   pf is the prefetch instruction (or nothing); labels 97. */
#define PREFETCH_AHEAD dcbt r3, r0       /* the source line the prefetch distance ahead */
#define COPY_LINE(ldfix, stfix, pf...)                                                             \
    pf;                                                                                            \
    EX(stfix, dcbz 0, r3);                                                                         \
    EX(ldfix, LSWX(r5, r4, r3));                                                                   \
    EX(stfix, STSWX(r5, 0, r3));                                                                   \
    addi    r3, r3, LINE
#define COPY_LINES_STRING(pf)                                                                      \
    97: COPY_LINE(.Lcu_lines_ld, .Lcu_lines_st, pf);                                               \
    bdnz    97b

/* The pieces of a copy that stay within one destination line (the head up to the first line
   boundary, the tail after the last whole line, or a copy that ends before the boundary): r0
   bytes (0..31) from r4 to r3 through r5..r12 by one string load and one string store of the
   length in XER.  The destination piece never straddles a page, so a store fault stores none
   of it; a load fault leaves the cursors at the piece's start. */
#define COPY_PIECE_STRING                                                                          \
    mtxer   r0;                                                                                    \
    EX(.Lcu_line_ld, LSWX(r5, 0, r4));                                                              \
    EX(.Lcu_line_st, STSWX(r5, 0, r3));                                                             \
    add     r4, r4, r0;                                                                            \
    add     r3, r3, r0

/* unsigned long __copy_tofrom_user(void *to, const void *from, unsigned long n)
   While copying, to and n wait in a frame, r3 is the destination cursor and r4 the source
   cursor, and r5..r12 (r5..r20 for line pairs, r14..r29 for 64-byte units) carry the data; the fix-ups restore r3 = to, r5 = n, r6 = to cursor.
   Returns the bytes not copied in r3. */
_GLOBAL(__copy_tofrom_user)
_ALIAS(_ZN5vorel18__copy_tofrom_userEPvPKvm, __copy_tofrom_user)
    stwu    r1, -FRAME(r1)
    stw     r3, 8(r1)
    stw     r5, 12(r1)
    cmplwi  r5, SHORT_MAX
    blt     .Lcu_short_or_mid
    /* The head: up to the destination's next line boundary, or all of n when it ends first. */
    neg     r0, r3
    andi.   r0, r0, LINE - 1
    beq     1f
    cmplw   r5, r0
    bge     2f
    mr      r0, r5
2:  COPY_PIECE_STRING
1:  lwz     r7, 8(r1)
    lwz     r8, 12(r1)
    subf    r7, r7, r3
    subf    r7, r7, r8              /* bytes left */
    srwi.   r8, r7, 5               /* whole lines */
    beq     .Lcu_tail
    /* Source lines prefetched ahead: none for a single line, one for up to four, else four. */
    li      r9, 0
    cmplwi  r8, 1
    beq     2f
    li      r9, 1
    cmplwi  r8, 4
    ble     1f
    li      r9, 4
1:  mtctr   r9
    mr      r10, r4
3:  dcbt    0, r10
    addi    r10, r10, LINE
    bdnz    3b
2:  slwi    r0, r9, 5               /* the prefetch distance in bytes */
    subf    r10, r9, r8             /* lines of the prefetching pass (at least one) */
    mtctr   r10
    li      r11, LINE
    mtxer   r11                     /* the string length of a line */
    subf    r4, r3, r4              /* the source's distance from the destination */
    add     r0, r0, r4
    cmplwi  r10, PAIR_MIN
    bge     .Lcu_pairs
    COPY_LINES_STRING(PREFETCH_AHEAD)
.Lcu_last:
    /* The end in r0 (the string loads overwrite r5..r12); the last lines, up to its line
       boundary, without prefetching past the source. */
    lwz     r7, 8(r1)
    lwz     r8, 12(r1)
    add     r0, r7, r8
    clrrwi  r8, r0, 5
    subf    r8, r3, r8
    srwi.   r8, r8, 5
    beq     3f
    mtctr   r8
    COPY_LINES_STRING()
    /* The lines end on a line boundary: the tail is what the end address has past one. */
3:  mr      r7, r0
    add     r4, r4, r3              /* the source cursor again */
.Lcu_tail:
    andi.   r0, r7, LINE - 1        /* the bytes after the last whole line */
    beq     4f
    COPY_PIECE_STRING
4:  addi    r1, r1, FRAME
    li      r3, 0
    blr

    /* A mid-sized copy (MID_MIN up to SHORT_MAX bytes): 64-byte units, each one string load
       and one string store through r14..r29 (saved in the frame), without dcbz or prefetch,
       the last unit carrying what is left below 64 bytes (a string move of 0 bytes touches no
       memory).  Only the destination cursor r3 moves: r4 holds the source's distance from it,
       as in the line pass.  A unit may straddle a page on either side: a fault in it, on its
       load or its store, goes over the unit again a byte at a time from its start (the line
       pass's load fix-up once r14 on are back), so that every byte before the faulting one is
       copied and the result counts the bytes from it. */
.Lcu_short_or_mid:
    cmplwi  r5, MID_MIN
    blt     .Lcu_short
    stmw    r14, 16(r1)
    subf    r4, r3, r4              /* the source's distance from the destination */
    srwi    r0, r5, 6               /* at least one unit */
    li      r8, 64
    mtctr   r0
    mtxer   r8
    COPY_STRING_UNITS(.Lcu_mid_fault)
    lmw     r14, 16(r1)
    addi    r1, r1, FRAME
    li      r3, 0
    blr
.Lcu_mid_fault:
    lmw     r14, 16(r1)
    b       .Lcu_lines_ld

    /* A short copy (below MID_MIN bytes): the same units (the head piece, whole lines
       allocated with dcbz, the tail piece) and fix-ups, without the source prefetch.  From the
       head on every unit is moved in the distance form of the line pass (r4 = source -
       destination, faults resuming at the line pass's fix-ups), so the head moves the
       destination cursor to the line boundary alone; the tail's length waits in r0 (free
       through the lines) and goes to XER with no test, since a string move of 0 bytes
       touches no memory.  cr5: no whole lines. */
.Lcu_short:
    neg     r0, r3
    andi.   r0, r0, LINE - 1        /* the head */
    cmplw   cr1, r0, r5
    bge     cr1, .Lcu_short_one
    mtxer   r0
    subf    r9, r0, r5              /* the bytes after the head */
    subf    r4, r3, r4              /* the source's distance from the destination */
    srwi    r11, r9, 5              /* whole lines */
    clrlwi  r0, r9, 27              /* the tail */
    cmplwi  cr5, r11, 0
    mtctr   r11
    beq     1f                      /* no head: the destination is line aligned */
    EX(.Lcu_lines_ld, LSWX(r5, r4, r3))
    EX(.Lcu_lines_st, STSWX(r5, 0, r3))
    addi    r3, r3, LINE - 1
    clrrwi  r3, r3, 5               /* the line boundary the head ends at */
1:  beq     cr5, 2f
    li      r5, LINE
    mtxer   r5
    COPY_LINES_STRING()
2:  mtxer   r0
    EX(.Lcu_lines_ld, LSWX(r5, r4, r3))
    EX(.Lcu_lines_st, STSWX(r5, 0, r3))
3:  addi    r1, r1, FRAME
    li      r3, 0
    blr
    /* All of it within the destination's first line: one piece of n (none for 0). */
.Lcu_short_one:
    mr.     r0, r5
    beq     3b
    COPY_PIECE_STRING
    addi    r1, r1, FRAME
    li      r3, 0
    blr

    /* Many lines: two at a time (one 64-byte string load and store through r5..r20, the
       registers from r13 saved in the frame: r13 is the interrupted program's own, which the
       system call's exit hands back as it is), 64-byte aligned on the destination so that a
       pair never straddles a page and a store fault leaves the whole pair to do.  A line
       first when the destination is between pairs, one last when the count is odd; then the
       lines without prefetching as for a short copy.  r23 counts the lines, r21 holds 32 and
       r22 the second line's prefetch offset. */
.Lcu_pairs:
    stmw    r13, 16(r1)
    mr      r23, r10
    andi.   r11, r3, LINE
    beq     1f
    COPY_LINE(.Lcu_pairs_ld, .Lcu_pairs_st, PREFETCH_AHEAD)
    addi    r23, r23, -1
1:  srwi    r11, r23, 1
    mtctr   r11
    li      r21, LINE
    addi    r22, r0, LINE
    li      r11, 2 * LINE
    mtxer   r11
97: PREFETCH_AHEAD
    dcbt    r3, r22
    EX(.Lcu_pairs_st, dcbz 0, r3)
    EX(.Lcu_pairs_st, dcbz r21, r3)
    EX(.Lcu_pairs_ld, LSWX(r5, r4, r3))
    EX(.Lcu_pairs_st, STSWX(r5, 0, r3))
    addi    r3, r3, 2 * LINE
    bdnz    97b
    li      r11, LINE
    mtxer   r11
    andi.   r11, r23, 1
    beq     2f
    COPY_LINE(.Lcu_pairs_ld, .Lcu_pairs_st, PREFETCH_AHEAD)
2:  lmw     r13, 16(r1)
    b       .Lcu_last
.Lcu_pairs_ld:
    lmw     r13, 16(r1)
    b       .Lcu_lines_ld
.Lcu_pairs_st:
    lmw     r13, 16(r1)
    b       .Lcu_lines_st

    /* Faults in the whole-line pass: the source cursor from its distance. */
.Lcu_lines_ld:
    add     r4, r4, r3
    b       .Lcu_line_ld
.Lcu_lines_st:
    add     r4, r4, r3
    b       .Lcu_line_st
    /* Faults in a line or a piece: the cursors still hold its start. */
.Lcu_line_ld:
    mr      r6, r3
    lwz     r3, 8(r1)
    lwz     r5, 12(r1)
    addi    r1, r1, FRAME
    b       .Lcu_ld
.Lcu_line_st:
    mr      r6, r3
    lwz     r3, 8(r1)
    lwz     r5, 12(r1)
    addi    r1, r1, FRAME
    b       .Lcu_st
    /* A load faulted: copy byte by byte from the unit's start until the next fault or the
       end, so that every readable byte before the faulting one is copied. */
.Lcu_ld:
    subf    r7, r3, r6
    subf.   r7, r7, r5
    beq     .Lcu_done
    mtctr   r7
    COPY_UNITS(lbz, stb, 1, .Lcu_retry_end, .Lcu_retry_end)
.Lcu_done:
    li      r3, 0
    blr
.Lcu_retry_end:
    mfctr   r3                      /* the faulting byte and those after it */
    blr
    /* A store faulted: what is left from the unit's start. */
.Lcu_st:
    subf    r7, r3, r6
    subf    r3, r7, r5
    blr
_END(__copy_tofrom_user)

/* unsigned long __copy_user_pieces(const user_copy_piece *p, unsigned long count)
   count pieces ({to, from, n} each, count at least 1), moved one after another in one call as
   the mid-sized copy moves its bytes (64-byte units through r14..r29, the last carrying what
   is left below 64 bytes; any size).  The result is that of one copy of the pieces joined: 0,
   or after a fault (on a load or a store) the bytes not copied of the faulting piece, found as
   the mid-sized copy finds them, every byte before the faulting one copied, and all of the
   pieces after it.  r30 = the piece, r31 = the pieces left (with it), r8 = 64. */
_GLOBAL(__copy_user_pieces)
_ALIAS(_ZN5vorel18__copy_user_piecesEPKNS_15user_copy_pieceEm, __copy_user_pieces)
    stwu    r1, -FRAME(r1)
    stmw    r14, 16(r1)
    mr      r30, r3
    mr      r31, r4
    li      r8, 64
.Lcp_piece:
    lswi    r3, r30, 12             /* to, from, n */
    subf    r4, r3, r4              /* the source's distance from the destination */
    srwi.   r0, r5, 6
    mtxer   r8
    beq     96f
    mtctr   r0
    COPY_STRING_UNITS(.Lcp_fault)
    subic.  r31, r31, 1
    addi    r30, r30, 12
    bne     .Lcp_piece
    lmw     r14, 16(r1)
    addi    r1, r1, FRAME
    li      r3, 0
    blr
    /* A fault: the piece's own remainder from the copy's byte pass over the unit (r3 = to,
       r5 = n, r6 = the destination cursor, r4 = the source cursor; it returns here), then
       the later pieces' lengths.  r29 keeps the return address. */
.Lcp_fault:
    mflr    r29
    add     r4, r4, r3
    mr      r6, r3
    lwz     r3, 0(r30)
    lwz     r5, 8(r30)
    bl      .Lcu_ld
    mtlr    r29
    subic.  r31, r31, 1
    beq     2f
    mtctr   r31
    addi    r30, r30, 8             /* the piece's n */
1:  lwzu    r5, 12(r30)             /* the next piece's n */
    add     r3, r3, r5
    bdnz    1b
2:  lmw     r14, 16(r1)
    addi    r1, r1, FRAME
    blr
_END(__copy_user_pieces)

/* unsigned long __arch_clear_user(void *addr, unsigned long n)
   The fill of memset with zero: bytes for n < 4; else the first word at any alignment, words
   to a line boundary, whole lines with dcbz, words, bytes.  A range that is not below the
   user limit is refused whole.  Returns 0, or after a fault the bytes from the faulting
   store on (n when the first word faults).  r3 = addr (kept), r4 = n (kept), r6 = cursor,
   r7 = end. */
_GLOBAL(__arch_clear_user)
_ALIAS(_ZN5vorel17__arch_clear_userEPvm, __arch_clear_user)
    lis     r0, USER_LIMIT_HI
    cmplw   r4, r0
    bgt     .Lcl_refuse
    subf    r0, r4, r0
    cmplw   r3, r0
    bgt     .Lcl_refuse
    li      r0, 0
    mr      r6, r3
    add     r7, r3, r4
    cmplwi  r4, 4
    blt     .Lcl_bytes
    EX(.Lcl_refuse, stw r0, 0(r3))
    addi    r6, r3, 4
    clrrwi  r6, r6, 2               /* the next aligned word */
    subf    r5, r6, r7              /* bytes left from there */
    /* A fill covering a whole line: words up to the line boundary, then lines. */
    neg     r8, r6
    andi.   r8, r8, LINE - 1
    addi    r9, r8, LINE
    cmplw   r5, r9
    blt     .Lcl_words
    srwi.   r9, r8, 2
    beq     2f
    mtctr   r9
1:  EX(.Lcl_fault, stw r0, 0(r6))
    addi    r6, r6, 4
    bdnz    1b
2:  subf    r5, r6, r7
    srwi    r9, r5, 5
    mtctr   r9
3:  EX(.Lcl_fault, dcbz 0, r6)
    addi    r6, r6, LINE
    bdnz    3b
.Lcl_words:
    subf    r5, r6, r7
    srwi.   r9, r5, 2
    beq     .Lcl_bytes
    mtctr   r9
4:  EX(.Lcl_fault, stw r0, 0(r6))
    addi    r6, r6, 4
    bdnz    4b
.Lcl_bytes:
    subf.   r5, r6, r7
    beq     .Lcl_done
    mtctr   r5
5:  EX(.Lcl_fault, stb r0, 0(r6))
    addi    r6, r6, 1
    bdnz    5b
.Lcl_done:
    li      r3, 0
    blr
.Lcl_fault:
    subf    r3, r6, r7
    blr
.Lcl_refuse:
    mr      r3, r4
    blr
_END(__arch_clear_user)

/* int __get_user_word(u32 *val, const void *uaddr, unsigned size): one naturally aligned load
   of 1, 2 or 4 bytes into *val; 0 or -EFAULT. */
_GLOBAL(__get_user_word)
_ALIAS(_ZN5vorel15__get_user_wordEPjPKvj, __get_user_word)
    cmplwi  r5, 2
    blt     1f
    beq     2f
    EX(.Lword_fault, lwz r6, 0(r4))
    b       3f
1:  EX(.Lword_fault, lbz r6, 0(r4))
    b       3f
2:  EX(.Lword_fault, lhz r6, 0(r4))
3:  stw     r6, 0(r3)
    li      r3, 0
    blr
.Lword_fault:
    li      r3, -EFAULT
    blr
_END(__get_user_word)

/* int __put_user_word(u32 val, void *uaddr, unsigned size) */
_GLOBAL(__put_user_word)
_ALIAS(_ZN5vorel15__put_user_wordEjPvj, __put_user_word)
    cmplwi  r5, 2
    blt     1f
    beq     2f
    EX(.Lword_fault, stw r3, 0(r4))
    b       3f
1:  EX(.Lword_fault, stb r3, 0(r4))
    b       3f
2:  EX(.Lword_fault, sth r3, 0(r4))
3:  li      r3, 0
    blr
_END(__put_user_word)

/* int __get_kernel_nofault(void *dst, const void *src, unsigned size): one load of 1, 2 or 4
   bytes at any alignment from src, which may fault, stored to dst; 0 or -EFAULT.  dst may be
   unaligned too: the value is stored a byte at a time. */
_GLOBAL(__get_kernel_nofault)
_ALIAS(_ZN5vorel20__get_kernel_nofaultEPvPKvj, __get_kernel_nofault)
    cmplwi  r5, 2
    blt     1f
    beq     2f
    EX(.Lword_fault, lwz r6, 0(r4))
    b       3f
1:  EX(.Lword_fault, lbz r6, 0(r4))
    stb     r6, 0(r3)
    li      r3, 0
    blr
2:  EX(.Lword_fault, lhz r6, 0(r4))
    srwi    r7, r6, 8
    stb     r7, 0(r3)
    stb     r6, 1(r3)
    li      r3, 0
    blr
3:  srwi    r7, r6, 24
    stb     r7, 0(r3)
    srwi    r7, r6, 16
    stb     r7, 1(r3)
    srwi    r7, r6, 8
    stb     r7, 2(r3)
    stb     r6, 3(r3)
    li      r3, 0
    blr
_END(__get_kernel_nofault)

/* int __put_kernel_nofault(void *dst, const void *src, unsigned size): the value read from src
   a byte at a time, then one store of 1, 2 or 4 bytes to dst, which may fault. */
_GLOBAL(__put_kernel_nofault)
_ALIAS(_ZN5vorel20__put_kernel_nofaultEPvPKvj, __put_kernel_nofault)
    lbz     r6, 0(r4)
    cmplwi  r5, 2
    blt     1f
    lbz     r7, 1(r4)
    rlwimi  r7, r6, 8, 16, 23
    beq     2f
    lbz     r6, 2(r4)
    lbz     r8, 3(r4)
    rlwimi  r8, r6, 8, 16, 23
    rlwimi  r8, r7, 16, 0, 15
    EX(.Lword_fault, stw r8, 0(r3))
    li      r3, 0
    blr
1:  EX(.Lword_fault, stb r6, 0(r3))
    li      r3, 0
    blr
2:  EX(.Lword_fault, sth r7, 0(r3))
    li      r3, 0
    blr
_END(__put_kernel_nofault)

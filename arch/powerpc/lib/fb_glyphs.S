/* The glyphs of a run of console cells in an 8x16 font, copied into a monochrome image: glyph
   j's 16 rows (one byte each) go down byte column j of the image.

   void fb_glyphs_8x16(const u16 *cells, unsigned long count, u8 *dst, unsigned long pitch,
                       const u8 *font, unsigned long charmask, unsigned long charcount)

   For each of the count cells (at least one): the glyph number is cell & charmask, glyph 0 when
   it is not below charcount; its 16 bytes at font + 16 x glyph are stored at dst, dst + pitch,
   ... dst + 15 x pitch; dst then moves one byte right.

   With a mask of 0xff and at least 256 glyphs (no glyph number is replaced), four cells at a
   time: their glyphs are loaded with one load-string each into r16-r19, r20-r23, r24-r27 and
   r28-r31 (word w of a glyph holding its rows 4w to 4w + 3), and each of the 16 image rows of
   the four columns is gathered from byte k of word w of the four glyphs (row 4w + k) into one
   word, stored at its row (any alignment).  The last cells, or all of them otherwise, go one
   at a time.

   Four at a time: r3 = cell cursor, r5 = the four columns, r11 = the row cursor, r10/r12 = two
   cells and a glyph address, r4 = the cells left after the groups, CTR = groups left.
   One at a time: r3 = cell cursor, r5 = the column, r10 = the glyph, r11 = the row cursor,
   CTR = cells left. */
#include <asm/ppc_asm.h>

#define FRAME 80

/* The glyph of the cell in bits sh..sh + 7 of r (rotation 20 for the first cell of a word, 4 for
   the second) into the four registers from reg. */
#define GLYPH(r, sh, reg)                                                                          \
    rlwinm  r12, r, sh, 20, 27;                                                                    \
    add     r12, r12, r7;                                                                          \
    lswi    reg, r12, 16

_GLOBAL(fb_glyphs_8x16)
    cmplwi  r8, 0xff
    bne     .Lsingle
    cmplwi  r9, 256
    blt     .Lsingle
    srwi.   r0, r4, 2
    beq     .Lsingle
    stwu    r1, -FRAME(r1)
    stmw    r16, FRAME - 64(r1)
    mtctr   r0
    andi.   r4, r4, 3
.Lgroup:
    lwz     r10, 0(r3)
    GLYPH(r10, 20, r16)
    GLYPH(r10, 4, r20)
    lwz     r10, 4(r3)
    GLYPH(r10, 20, r24)
    GLYPH(r10, 4, r28)
    addi    r3, r3, 8
    mr      r11, r5
    rlwinm  r0, r16, 0, 0, 7
    rlwimi  r0, r20, 24, 8, 15
    rlwimi  r0, r24, 16, 16, 23
    rlwimi  r0, r28, 8, 24, 31
    stw     r0, 0(r11)
    rlwinm  r0, r16, 8, 0, 7
    rlwimi  r0, r20, 0, 8, 15
    rlwimi  r0, r24, 24, 16, 23
    rlwimi  r0, r28, 16, 24, 31
    stwux   r0, r11, r6
    rlwinm  r0, r16, 16, 0, 7
    rlwimi  r0, r20, 8, 8, 15
    rlwimi  r0, r24, 0, 16, 23
    rlwimi  r0, r28, 24, 24, 31
    stwux   r0, r11, r6
    rlwinm  r0, r16, 24, 0, 7
    rlwimi  r0, r20, 16, 8, 15
    rlwimi  r0, r24, 8, 16, 23
    rlwimi  r0, r28, 0, 24, 31
    stwux   r0, r11, r6
    rlwinm  r0, r17, 0, 0, 7
    rlwimi  r0, r21, 24, 8, 15
    rlwimi  r0, r25, 16, 16, 23
    rlwimi  r0, r29, 8, 24, 31
    stwux   r0, r11, r6
    rlwinm  r0, r17, 8, 0, 7
    rlwimi  r0, r21, 0, 8, 15
    rlwimi  r0, r25, 24, 16, 23
    rlwimi  r0, r29, 16, 24, 31
    stwux   r0, r11, r6
    rlwinm  r0, r17, 16, 0, 7
    rlwimi  r0, r21, 8, 8, 15
    rlwimi  r0, r25, 0, 16, 23
    rlwimi  r0, r29, 24, 24, 31
    stwux   r0, r11, r6
    rlwinm  r0, r17, 24, 0, 7
    rlwimi  r0, r21, 16, 8, 15
    rlwimi  r0, r25, 8, 16, 23
    rlwimi  r0, r29, 0, 24, 31
    stwux   r0, r11, r6
    rlwinm  r0, r18, 0, 0, 7
    rlwimi  r0, r22, 24, 8, 15
    rlwimi  r0, r26, 16, 16, 23
    rlwimi  r0, r30, 8, 24, 31
    stwux   r0, r11, r6
    rlwinm  r0, r18, 8, 0, 7
    rlwimi  r0, r22, 0, 8, 15
    rlwimi  r0, r26, 24, 16, 23
    rlwimi  r0, r30, 16, 24, 31
    stwux   r0, r11, r6
    rlwinm  r0, r18, 16, 0, 7
    rlwimi  r0, r22, 8, 8, 15
    rlwimi  r0, r26, 0, 16, 23
    rlwimi  r0, r30, 24, 24, 31
    stwux   r0, r11, r6
    rlwinm  r0, r18, 24, 0, 7
    rlwimi  r0, r22, 16, 8, 15
    rlwimi  r0, r26, 8, 16, 23
    rlwimi  r0, r30, 0, 24, 31
    stwux   r0, r11, r6
    rlwinm  r0, r19, 0, 0, 7
    rlwimi  r0, r23, 24, 8, 15
    rlwimi  r0, r27, 16, 16, 23
    rlwimi  r0, r31, 8, 24, 31
    stwux   r0, r11, r6
    rlwinm  r0, r19, 8, 0, 7
    rlwimi  r0, r23, 0, 8, 15
    rlwimi  r0, r27, 24, 16, 23
    rlwimi  r0, r31, 16, 24, 31
    stwux   r0, r11, r6
    rlwinm  r0, r19, 16, 0, 7
    rlwimi  r0, r23, 8, 8, 15
    rlwimi  r0, r27, 0, 16, 23
    rlwimi  r0, r31, 24, 24, 31
    stwux   r0, r11, r6
    rlwinm  r0, r19, 24, 0, 7
    rlwimi  r0, r23, 16, 8, 15
    rlwimi  r0, r27, 8, 16, 23
    rlwimi  r0, r31, 0, 24, 31
    stwux   r0, r11, r6
    addi    r5, r5, 4
    bdnz    .Lgroup
    lmw     r16, FRAME - 64(r1)
    addi    r1, r1, FRAME
    /* cr0 is still andi.'s test of the cells left. */
    beqlr

.Lsingle:
    mtctr   r4
.Lglyph:
    lhz     r10, 0(r3)
    addi    r3, r3, 2
    and     r10, r10, r8
    cmplw   r10, r9
    blt     1f
    li      r10, 0
1:  slwi    r10, r10, 4
    add     r10, r7, r10
    mr      r11, r5
    lbz     r0, 0(r10)
    stb     r0, 0(r11)
    lbz     r0, 1(r10)
    stbux   r0, r11, r6
    lbz     r0, 2(r10)
    stbux   r0, r11, r6
    lbz     r0, 3(r10)
    stbux   r0, r11, r6
    lbz     r0, 4(r10)
    stbux   r0, r11, r6
    lbz     r0, 5(r10)
    stbux   r0, r11, r6
    lbz     r0, 6(r10)
    stbux   r0, r11, r6
    lbz     r0, 7(r10)
    stbux   r0, r11, r6
    lbz     r0, 8(r10)
    stbux   r0, r11, r6
    lbz     r0, 9(r10)
    stbux   r0, r11, r6
    lbz     r0, 10(r10)
    stbux   r0, r11, r6
    lbz     r0, 11(r10)
    stbux   r0, r11, r6
    lbz     r0, 12(r10)
    stbux   r0, r11, r6
    lbz     r0, 13(r10)
    stbux   r0, r11, r6
    lbz     r0, 14(r10)
    stbux   r0, r11, r6
    lbz     r0, 15(r10)
    stbux   r0, r11, r6
    addi    r5, r5, 1
    bdnz    .Lglyph
    blr
    .size fb_glyphs_8x16, . - fb_glyphs_8x16

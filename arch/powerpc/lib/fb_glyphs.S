/* The glyphs of a run of console cells in an 8x16 font, copied into a monochrome image: glyph
   j's 16 rows (one byte each) go down byte column j of the image.

   void fb_glyphs_8x16(const u16 *cells, unsigned long count, u8 *dst, unsigned long pitch,
                       const u8 *font, unsigned long charmask, unsigned long charcount)

   For each of the count cells (at least one): the glyph number is cell & charmask, glyph 0 when
   it is not below charcount; its 16 bytes at font + 16 x glyph are stored at dst, dst + pitch,
   ... dst + 15 x pitch; dst then moves one byte right.

   r3 = cell cursor, r5 = the column, r10 = the glyph, r11 = the row cursor, CTR = cells left. */
#include <asm/ppc_asm.h>

_GLOBAL(fb_glyphs_8x16)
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

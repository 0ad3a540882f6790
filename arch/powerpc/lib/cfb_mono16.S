/* Monochrome bitmap lines into a 16-bit-per-pixel screen, eight pixels (four words) a byte.

   void cfb_mono16_lines(const u8 *src, unsigned long spitch, u32 *dst, unsigned long dpitch,
                         unsigned long bytes, unsigned long lines, const u32 *table)

   For each of `lines` lines (at least one), the `bytes` bitmap bytes (at least one) at src
   become the words of their table entry: table holds 256 entries of four words, entry b being
   the eight pixels of byte b, and an entry is one load-multiple into r28-r31 and one
   store-multiple to the screen.  src advances by spitch and dst (word aligned) by dpitch
   bytes a line.

   r3 = source line, r5 = destination line, r10 = source cursor, r11 = destination cursor,
   r12 = the entry, CTR = bytes left in the line, r8 = lines left. */
#include <asm/ppc_asm.h>

#define FRAME 32

_GLOBAL(cfb_mono16_lines)
    stwu    r1, -FRAME(r1)
    stmw    r28, FRAME - 16(r1)
.Lline:
    mtctr   r7
    addi    r10, r3, -1
    mr      r11, r5
.Lbyte:
    lbzu    r0, 1(r10)
    rlwinm  r0, r0, 4, 20, 27
    add     r12, r9, r0
    lmw     r28, 0(r12)
    stmw    r28, 0(r11)
    addi    r11, r11, 16
    bdnz    .Lbyte
    add     r3, r3, r4
    add     r5, r5, r6
    addic.  r8, r8, -1
    bne     .Lline
    lmw     r28, FRAME - 16(r1)
    addi    r1, r1, FRAME
    blr
    .size cfb_mono16_lines, . - cfb_mono16_lines

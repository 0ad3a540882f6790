/* Monochrome bitmap lines into a 16-bit-per-pixel screen, eight pixels (four words) a byte.

   void cfb_mono16_lines(const u8 *src, unsigned long spitch, u32 *dst, unsigned long dpitch,
                         unsigned long bytes, unsigned long lines, const u32 *table)

   For each of `lines` lines (at least one), the `bytes` bitmap bytes (at least one) at src
   become the words of their table entry: table holds 256 entries of four words, entry b being
   the eight pixels of byte b, followed by one spare entry.  Two bytes at a time: the first
   byte's entry and the one after it are loaded into r24-r31, the second byte's entry into
   r28-r31 over the spare half, and the eight words go to the screen in one store-multiple; an
   odd last byte goes through r28-r31 alone.  src advances by
   spitch and dst (word aligned) by dpitch bytes a line.

   r3 = source line, r5 = destination line, r10 = source cursor, r11 = destination cursor,
   r12 = an entry, r0 = the second byte, r7 = pairs of bytes a line, CTR = pairs left in the line,
   r8 = lines left, cr1.eq = the line has no odd last byte. */
#include <asm/ppc_asm.h>

#define FRAME 48

_GLOBAL(cfb_mono16_lines)
    stwu    r1, -FRAME(r1)
    stmw    r24, FRAME - 32(r1)
    andi.   r0, r7, 1
    crmove  6, 2
    srwi    r7, r7, 1
.Lline:
    addi    r10, r3, -1
    mr      r11, r5
    cmpwi   r7, 0
    beq     .Lodd
    mtctr   r7
.Lpair:
    lbz     r12, 1(r10)
    lbzu    r0, 2(r10)
    rlwinm  r12, r12, 4, 20, 27
    add     r12, r9, r12
    lmw     r24, 0(r12)
    rlwinm  r12, r0, 4, 20, 27
    add     r12, r9, r12
    lmw     r28, 0(r12)
    stmw    r24, 0(r11)
    addi    r11, r11, 32
    bdnz    .Lpair
.Lodd:
    bt      6, .Lnext
    lbz     r0, 1(r10)
    rlwinm  r0, r0, 4, 20, 27
    add     r12, r9, r0
    lmw     r28, 0(r12)
    stmw    r28, 0(r11)
.Lnext:
    add     r3, r3, r4
    add     r5, r5, r6
    addic.  r8, r8, -1
    bne     .Lline
    lmw     r24, FRAME - 32(r1)
    addi    r1, r1, FRAME
    blr
    .size cfb_mono16_lines, . - cfb_mono16_lines

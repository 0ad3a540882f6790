/* Monochrome bitmap lines into a 16-bit-per-pixel screen, eight pixels (four words) a byte.

   void cfb_mono16_lines(const u8 *src, unsigned long spitch, u32 *dst, unsigned long dpitch,
                         unsigned long bytes, unsigned long lines, const u32 *table)

   For each of `lines` lines (at least one), the `bytes` bitmap bytes (at least one) at src
   become the words of their table entry: table holds 256 entries of four words, entry b being
   the eight pixels of byte b, followed by three spare entries, and starts on a 4 KiB boundary,
   so that an entry's address is the table's with the byte inserted at bits 20-27 (one
   rotate-and-insert).  Four bytes at a time: one load of the four bytes (any alignment), the
   first byte's entry and the three after it loaded into r16-r31, the second byte's entry into
   r20-r31, the third's into r24-r31 and the fourth's into r28-r31, each over what the one
   before loaded past its own entry, and the sixteen words go to the screen in one
   store-multiple.  The last one to three bytes of a line are loaded by a halfword load (the
   first two) and a byte load and stored the same way from r20, r24 or r28.  src advances by
   spitch and dst (word aligned) by dpitch bytes a line.  Each combination of a line's groups of
   four (none, one, two or more) and its last bytes (0-3) has its own line loop, chosen once;
   lines of at most two groups are unrolled whole.

   r3 = source cursor less 4, r5 = destination cursor, r4/r6 = what they advance by after a
   line's groups (the pitch less the groups' bytes; the whole pitch for lines of at most two
   groups), r12 = the table with the current byte inserted, r0 = the bytes loaded, r14 = groups
   of four a line, CTR = groups left in the line, r8 = lines left (CTR for lines of at most two
   groups). */
#include <asm/ppc_asm.h>

#define FRAME 80

/* Byte `sh` of r0 (rotation 12, 20, 28 or 4 for bytes 0-3 of a word: 28 and 4 for the two
   bytes of a loaded halfword, 4 for a loaded byte) selects the entry loaded into reg and the
   registers after it. */
#define ENTRY(sh, reg)                                                                             \
    rlwimi  r12, r0, sh, 20, 27;                                                                   \
    lmw     reg, 0(r12)

/* The four entries of the four bytes in r0 into r16-r31. */
#define ENTRIES4                                                                                   \
    ENTRY(12, r16);                                                                                \
    ENTRY(20, r20);                                                                                \
    ENTRY(28, r24);                                                                                \
    ENTRY(4, r28)

#define GROUPS                                                                                     \
    mtctr   r14;                                                                                   \
1:  lwzu    r0, 4(r3);                                                                             \
    ENTRIES4;                                                                                      \
    stmw    r16, 0(r5);                                                                            \
    addi    r5, r5, 64;                                                                            \
    bdnz    1b

/* Four bytes at off(r3) into the 16 words at doff(r5), neither cursor moving. */
#define GROUP_AT(off, doff)                                                                        \
    lwz     r0, off(r3);                                                                           \
    ENTRIES4;                                                                                      \
    stmw    r16, doff(r5)

/* The last one to three bytes of a line, at off(r3), into the words at doff(r5). */
#define TAIL1_AT(off, doff)                                                                        \
    lbz     r0, off(r3);                                                                           \
    ENTRY(4, r28);                                                                                 \
    stmw    r28, doff(r5)

#define TAIL2_AT(off, doff)                                                                        \
    lhz     r0, off(r3);                                                                           \
    ENTRY(28, r24);                                                                                \
    ENTRY(4, r28);                                                                                 \
    stmw    r24, doff(r5)

#define TAIL3_AT(off, doff)                                                                        \
    lhz     r0, off(r3);                                                                           \
    ENTRY(28, r20);                                                                                \
    ENTRY(4, r24);                                                                                 \
    lbz     r0, off + 2(r3);                                                                       \
    ENTRY(4, r28);                                                                                 \
    stmw    r20, doff(r5)

#define TAIL1 TAIL1_AT(4, 0)
#define TAIL2 TAIL2_AT(4, 0)
#define TAIL3 TAIL3_AT(4, 0)

#define NEXT_LINE(label)                                                                           \
    add     r3, r3, r4;                                                                            \
    add     r5, r5, r6;                                                                            \
    addic.  r8, r8, -1;                                                                            \
    bne     label;                                                                                 \
    b       .Ldone

#define NARROW_NEXT                                                                                \
    add     r3, r3, r4;                                                                            \
    add     r5, r5, r6;                                                                            \
    bdnz    1b;                                                                                    \
    b       .Ldone

_GLOBAL(cfb_mono16_lines)
    stwu    r1, -FRAME(r1)
    stmw    r14, FRAME - 72(r1)
    srwi    r14, r7, 2
    addi    r3, r3, -4
    mr      r12, r9
    andi.   r0, r7, 3
    cmplwi  cr1, r14, 2
    cmpwi   cr5, r0, 2
    ble     cr1, .Lsmall
    slwi    r0, r14, 2
    subf    r4, r0, r4
    slwi    r0, r14, 6
    subf    r6, r0, r6
    beq     cr0, .Lg0
    blt     cr5, .Lg1
    beq     cr5, .Lg2
    b       .Lg3
    /* Lines of at most two groups (the short runs of a console's redraw): each line's groups
       and last bytes at fixed offsets from the cursors, which advance by the whole pitches;
       the lines are counted in CTR. */
.Lsmall:
    mtctr   r8
    cmplwi  cr6, r14, 1
    blt     cr6, .Lnogroups
    beq     cr6, .Lone
    beq     cr0, .Lt0
    blt     cr5, .Lt1
    beq     cr5, .Lt2
    b       .Lt3
.Lone:
    beq     cr0, .Lo0
    blt     cr5, .Lo1
    beq     cr5, .Lo2
    b       .Lo3
.Lnogroups:
    blt     cr5, .Ln1
    beq     cr5, .Ln2
    b       .Ln3

.Lg0:
    GROUPS
    NEXT_LINE(.Lg0)
.Lg1:
    GROUPS
    TAIL1
    NEXT_LINE(.Lg1)
.Lg2:
    GROUPS
    TAIL2
    NEXT_LINE(.Lg2)
.Lg3:
    GROUPS
    TAIL3
    NEXT_LINE(.Lg3)
    /* Lines of one to three bytes. */
.Ln1:
1:  TAIL1
    NARROW_NEXT
.Ln2:
1:  TAIL2
    NARROW_NEXT
.Ln3:
1:  TAIL3
    NARROW_NEXT
    /* Lines of one group and 0-3 bytes. */
.Lo0:
1:  GROUP_AT(4, 0)
    NARROW_NEXT
.Lo1:
1:  GROUP_AT(4, 0)
    TAIL1_AT(8, 64)
    NARROW_NEXT
.Lo2:
1:  GROUP_AT(4, 0)
    TAIL2_AT(8, 64)
    NARROW_NEXT
.Lo3:
1:  GROUP_AT(4, 0)
    TAIL3_AT(8, 64)
    NARROW_NEXT
    /* Lines of two groups and 0-3 bytes. */
.Lt0:
1:  GROUP_AT(4, 0)
    GROUP_AT(8, 64)
    NARROW_NEXT
.Lt1:
1:  GROUP_AT(4, 0)
    GROUP_AT(8, 64)
    TAIL1_AT(12, 128)
    NARROW_NEXT
.Lt2:
1:  GROUP_AT(4, 0)
    GROUP_AT(8, 64)
    TAIL2_AT(12, 128)
    NARROW_NEXT
.Lt3:
1:  GROUP_AT(4, 0)
    GROUP_AT(8, 64)
    TAIL3_AT(12, 128)
    NARROW_NEXT

.Ldone:
    lmw     r14, FRAME - 72(r1)
    addi    r1, r1, FRAME
    blr
    .size cfb_mono16_lines, . - cfb_mono16_lines

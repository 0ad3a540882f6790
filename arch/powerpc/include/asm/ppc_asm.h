/* Assembly helpers: register names (the assembler takes bare numbers), function symbols with
   their C++ aliases, exception-table entries and warning-site entries for hand-written code. */
#pragma once

#define r0 0
#define r1 1
#define r2 2
#define r3 3
#define r4 4
#define r5 5
#define r6 6
#define r7 7
#define r8 8
#define r9 9
#define r10 10
#define r11 11
#define r12 12
#define r13 13
#define r14 14
#define r15 15
#define r16 16
#define r17 17
#define r18 18
#define r19 19
#define r20 20
#define r21 21
#define r22 22
#define r23 23
#define r24 24
#define r25 25
#define r26 26
#define r27 27
#define r28 28
#define r29 29
#define r30 30
#define r31 31
#define cr0 0
#define cr1 1
#define cr2 2
#define cr3 3
#define cr4 4
#define cr5 5
#define cr6 6
#define cr7 7

/* A global function under its plain name. */
#define _GLOBAL(name)                                                                              \
    .text;                                                                                         \
    .balign 4;                                                                                     \
    .globl name;                                                                                   \
    .type name, @function;                                                                         \
    name:

#define _END(name) .size name, . - name

/* Another global name for the same code, such as the C++ name of a routine written here, so
   that C++ callers reach it without a call in between.  The C++ names are written mangled; on
   this target size_t is unsigned long ("m") and u32 unsigned int ("j").  A mismatch with the
   declaration shows as an undefined symbol at link time. */
#define _ALIAS(alias, name)                                                                        \
    .globl alias;                                                                                  \
    .type alias, @function;                                                                        \
    .set alias, name

/* The indexed string load and store (the byte count in XER's low seven bits), which the
   assembler does not take by name: registers from rt upwards, the address (ra|0) + rb. */
#define LSWX(rt, ra, rb) .long (31 << 26) | ((rt) << 21) | ((ra) << 16) | ((rb) << 11) | (533 << 1)
#define STSWX(rs, ra, rb) .long (31 << 26) | ((rs) << 21) | ((ra) << 16) | ((rb) << 11) | (661 << 1)

/* The __bug_table entry of the trap instruction at label lbl (a warning site when flags has
   the warning bit); the layout is struct bug_entry of <vorel/bug.h>. */
#define BUG_ENTRY(lbl, flags)                                                                      \
    .pushsection __bug_table, "aw";                                                                \
    .balign 4;                                                                                     \
    98: .long lbl - 98b;                                                                           \
    .long 99f - .;                                                                                 \
    .short __LINE__, flags;                                                                        \
    .popsection;                                                                                   \
    .pushsection .rodata.bugfile, "a";                                                             \
    99: .asciz __FILE__;                                                                           \
    .popsection

/* An exception-table entry: the instruction at insn resumes at fixup when it faults.  Both
   fields are relative to themselves. */
#define EX_TABLE(insn, fixup)                                                                      \
    .pushsection __ex_table, "a";                                                                  \
    .balign 4;                                                                                     \
    .long insn - .;                                                                                \
    .long fixup - .;                                                                               \
    .popsection

/* One access with its entry: the instruction gets a local label and the entry. */
#define EX(fixup, insn...)                                                                         \
    98: insn;                                                                                      \
    EX_TABLE(98b, fixup)

/* The whole 32-byte lines of a copy: `lines` of them (not 0) from the source cursor `src`, each
   done by LINE_BODY (which moves the cursors).  `ahead` source lines are prefetched ahead: 0
   for a single line, 1 for up to four, else 4; the last `ahead` lines are done without
   prefetching past the source.  Uses ahead, dist and tmp (and lines, which LINE_BODY may then
   clobber) and the counter; labels 80-85. */
#define COPY_LINES_PREFETCHED(lines, ahead, dist, tmp, src, LINE_BODY)                             \
    li      ahead, 0;                                                                              \
    cmplwi  lines, 1;                                                                              \
    beq     81f;                                                                                   \
    li      ahead, 1;                                                                              \
    cmplwi  lines, 4;                                                                              \
    ble     80f;                                                                                   \
    li      ahead, 4;                                                                              \
80: mtctr   ahead;                                                                                 \
    mr      tmp, src;                                                                              \
82: dcbt    0, tmp;                                                                                \
    addi    tmp, tmp, 32;                                                                          \
    bdnz    82b;                                                                                   \
81: slwi    dist, ahead, 5;                 /* the prefetch distance in bytes */                   \
    subf    tmp, ahead, lines;              /* lines of the prefetching pass (at least one) */     \
    mtctr   tmp;                                                                                   \
83: dcbt    dist, src;                                                                             \
    LINE_BODY;                                                                                     \
    bdnz    83b;                                                                                   \
    cmpwi   ahead, 0;                                                                              \
    beq     85f;                                                                                   \
    mtctr   ahead;                                                                                 \
84: LINE_BODY;                                                                                     \
    bdnz    84b;                                                                                   \
85:

/* Warning flags with the warning taint, as __WARN() uses them. */
#define BUGFLAGS_WARNING 0x0901

/* The vDSO's entry points.  Each follows the system-call convention: result in r3, and on
   failure the summary-overflow bit of CR0 set with the positive error number in r3.  The data
   pages lie below the image: the time page 0x4000, the random page 0x2000 and the
   architecture page 0x1000 below its first byte (the ELF header). */
#include <asm/feature_fixups.h>

#define TIME_PAGE (-0x4000)
#define RNG_PAGE (-0x2000)
#define ARCH_PAGE (-0x1000)
#define ARCH_TB_FREQ 0
#define ARCH_SYSCALL_MAP 8
#define NR_SYSCALLS 472

/* reg = the run-time address of the image; LR is lost. */
.macro get_image reg
    bcl     20, 31, 0f
0:  mflr    \reg
    addis   \reg, \reg, (__ehdr_start - 0b)@ha
    addi    \reg, \reg, (__ehdr_start - 0b)@l
.endm

.macro entry name
    .globl  \name
    .type   \name, @function
    .balign 4
\name:
.endm

.macro end name
    .size   \name, . - \name
.endm

    .text

/* The signal trampolines: the frame the kernel built is on the stack. */
    nop
entry __kernel_sigtramp32
    li      0, 119
    sc
end __kernel_sigtramp32

    nop
entry __kernel_sigtramp_rt32
    li      0, 172
    sc
end __kernel_sigtramp_rt32

/* A call of helper(image, r3, r4, r5, r6, r7) that serves the request from the data pages,
   returning 0 (the result is in place) or 1 (the kernel must serve it: system call nr with the
   caller's arguments). */
/* The frame of such a call: the caller's r3-r7 saved at 8-24, helper(image, r3, ..., r7)
   called; on return r3 is the helper's result and LR the caller's again. */
.macro call_helper helper
    stwu    1, -48(1)
    .cfi_def_cfa_offset 48
    mflr    0
    stw     0, 52(1)
    .cfi_offset lr, 4
    stw     3, 8(1)
    stw     4, 12(1)
    stw     5, 16(1)
    stw     6, 20(1)
    stw     7, 24(1)
    mr      8, 7
    mr      7, 6
    mr      6, 5
    mr      5, 4
    mr      4, 3
    get_image 3
    bl      \helper
    lwz     0, 52(1)
    mtlr    0
.endm

.macro cvdso name, helper, nr
entry \name
    .cfi_startproc
    call_helper \helper
    cmpwi   3, 0
    bne     1f
    addi    1, 1, 48
    crclr   so
    blr
1:  lwz     3, 8(1)
    lwz     4, 12(1)
    lwz     5, 16(1)
    lwz     6, 20(1)
    lwz     7, 24(1)
    addi    1, 1, 48
    li      0, \nr
    sc
    blr
    .cfi_endproc
end \name
.endm

cvdso __kernel_clock_gettime, vdso_clock_gettime32, 246
cvdso __kernel_clock_gettime64, vdso_clock_gettime64, 403
cvdso __kernel_clock_getres, vdso_clock_getres32, 247
cvdso __kernel_clock_getres_time64, vdso_clock_getres64, 406
cvdso __kernel_gettimeofday, vdso_gettimeofday, 78

/* time(pointer): the seconds of real time, also stored through a non-null pointer. */
entry __kernel_time
    .cfi_startproc
    stwu    1, -16(1)
    .cfi_def_cfa_offset 16
    mflr    0
    stw     0, 20(1)
    .cfi_offset lr, 4
    mr      4, 3
    get_image 3
    bl      vdso_time
    lwz     0, 20(1)
    mtlr    0
    addi    1, 1, 16
    crclr   so
    blr
    .cfi_endproc
end __kernel_time

/* getrandom(buffer, length, flags, state, state length): bytes given, a negative error, or
   1 << 31 when the kernel must serve the request (system call 359). */
entry __kernel_getrandom
    .cfi_startproc
    call_helper vdso_getrandom
    lis     0, 0x8000
    cmpw    3, 0
    beq     2f
    addi    1, 1, 48
    cmpwi   3, 0
    blt     1f
    crclr   so
    blr
1:  neg     3, 3
    crset   so
    blr
2:  lwz     3, 8(1)
    lwz     4, 12(1)
    lwz     5, 16(1)
    addi    1, 1, 48
    li      0, 359
    sc
    blr
    .cfi_endproc
end __kernel_getrandom

/* get_syscall_map(count pointer): the address of the bitmap of implemented calls; stores the
   number of calls it covers through a non-null pointer. */
entry __kernel_get_syscall_map
    mflr    12
    mr      4, 3
    get_image 3
    mtlr    12
    addi    3, 3, ARCH_PAGE + ARCH_SYSCALL_MAP
    cmpwi   4, 0
    beq     1f
    li      0, NR_SYSCALLS
    stw     0, 0(4)
1:  crclr   so
    blr
end __kernel_get_syscall_map

/* get_tbfreq(): the time-base frequency, high word in r3, low word in r4. */
entry __kernel_get_tbfreq
    mflr    12
    get_image 4
    mtlr    12
    lwz     3, ARCH_PAGE + ARCH_TB_FREQ(4)
    lwz     4, ARCH_PAGE + ARCH_TB_FREQ + 4(4)
    crclr   so
    blr
end __kernel_get_tbfreq

/* sync_dicache(start, end): instruction fetch sees the data stored in [start, end).  A
   processor whose instruction cache snoops stores keeps the first instruction (the short
   path); the boot replaces it with a no-op on the others, which write back and drop each
   32-byte line. */
entry __kernel_sync_dicache
FTR_SECTION_BEGIN
    b       3f
CPU_FTR_SECTION_END(CPU_FTR_COHERENT_ICACHE, CPU_FTR_COHERENT_ICACHE)
    cmplw   3, 4
    bge     2f
    rlwinm  6, 3, 0, 0, 26
    mr      7, 6
1:  dcbst   0, 7
    addi    7, 7, 32
    cmplw   7, 4
    blt     1b
    sync
    mr      7, 6
4:  icbi    0, 7
    addi    7, 7, 32
    cmplw   7, 4
    blt     4b
    isync
2:  li      3, 0
    crclr   so
    blr
3:  sync
    icbi    0, 3
    isync
    li      3, 0
    crclr   so
    blr
end __kernel_sync_dicache

/* getcpu(cpu pointer, node pointer): one processor, one node. */
entry __kernel_getcpu
    li      0, 0
    cmpwi   3, 0
    beq     1f
    stw     0, 0(3)
1:  cmpwi   4, 0
    beq     2f
    stw     0, 0(4)
2:  li      3, 0
    crclr   so
    blr
end __kernel_getcpu

/* The image's notes: the kernel version code, and the one-byte marker note. */
    .pushsection .note.Vorel, "a", @note
    .balign 4
    .long   6, 4, 0
    .asciz  "Vorel"
    .balign 4
    .long   0x00070103
    .long   6, 1, 0x100
    .asciz  "Vorel"
    .balign 4
    .byte   0
    .balign 4
    .popsection

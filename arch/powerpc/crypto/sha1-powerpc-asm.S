/* The SHA-1 block function for the 750CL: the 80 steps over one 64-byte block in a single
   unrolled sequence.  The sixteen message words live in r16-r31 and are extended in place
   (W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]) replaces W[t-16]), so no schedule array
   exists in memory; the working variables a..e rotate through r5-r9 from step to step instead
   of being moved, and r10 holds the constant of the current twenty steps.  The block is read
   with ordinary (big-endian, any alignment) word loads.

   void powerpc_sha_transform(u32 state[5], const u8 block[64]): adds the block's compression
   into the state; touches nothing but the state, the block and its own stack frame. */
#include <asm/ppc_asm.h>

/* The round functions of b, c, d, added into e (r11, r12 scratch). */
#define F_CH(b, c, d, e)                                                                           \
    xor     r11, c, d;                                                                             \
    and     r11, r11, b;                                                                           \
    xor     r11, r11, d;                                                                           \
    add     e, e, r11
#define F_PARITY(b, c, d, e)                                                                       \
    xor     r11, b, c;                                                                             \
    xor     r11, r11, d;                                                                           \
    add     e, e, r11
/* (b & c) | (d & (b | c)), as the sum of the disjoint (b & c) and (d & (b ^ c)). */
#define F_MAJ(b, c, d, e)                                                                          \
    and     r11, b, c;                                                                             \
    xor     r12, b, c;                                                                             \
    and     r12, r12, d;                                                                           \
    add     e, e, r11;                                                                             \
    add     e, e, r12

/* One step with message word w: e += rol5(a) + f(b, c, d) + K + w; b = rol30(b).  The caller
   renames the variables for the next step (e becomes a). */
#define STEP(f, a, b, c, d, e, w)                                                                  \
    rotlwi  r0, a, 5;                                                                              \
    add     e, e, w;                                                                               \
    add     e, e, r0;                                                                              \
    F_##f(b, c, d, e);                                                                             \
    add     e, e, r10;                                                                             \
    rotlwi  b, b, 30

/* Steps 0-15 load their message word; steps 16-79 extend the schedule first. */
#define STEP_LOAD(f, a, b, c, d, e, w, off)                                                        \
    lwz     w, off(r4);                                                                            \
    STEP(f, a, b, c, d, e, w)
#define STEP_SCHED(f, a, b, c, d, e, w, w3, w8, w14)                                               \
    xor     w, w, w3;                                                                              \
    xor     w, w, w8;                                                                              \
    xor     w, w, w14;                                                                             \
    rotlwi  w, w, 1;                                                                               \
    STEP(f, a, b, c, d, e, w)

_GLOBAL(powerpc_sha_transform)
    stwu    r1, -80(r1)
    stmw    r16, 16(r1)
    lwz     r5, 0(r3)
    lwz     r6, 4(r3)
    lwz     r7, 8(r3)
    lwz     r8, 12(r3)
    lwz     r9, 16(r3)
    lis     r10, 0x5a82
    ori     r10, r10, 0x7999
    STEP_LOAD(CH, r5, r6, r7, r8, r9, r16, 0)
    STEP_LOAD(CH, r9, r5, r6, r7, r8, r17, 4)
    STEP_LOAD(CH, r8, r9, r5, r6, r7, r18, 8)
    STEP_LOAD(CH, r7, r8, r9, r5, r6, r19, 12)
    STEP_LOAD(CH, r6, r7, r8, r9, r5, r20, 16)
    STEP_LOAD(CH, r5, r6, r7, r8, r9, r21, 20)
    STEP_LOAD(CH, r9, r5, r6, r7, r8, r22, 24)
    STEP_LOAD(CH, r8, r9, r5, r6, r7, r23, 28)
    STEP_LOAD(CH, r7, r8, r9, r5, r6, r24, 32)
    STEP_LOAD(CH, r6, r7, r8, r9, r5, r25, 36)
    STEP_LOAD(CH, r5, r6, r7, r8, r9, r26, 40)
    STEP_LOAD(CH, r9, r5, r6, r7, r8, r27, 44)
    STEP_LOAD(CH, r8, r9, r5, r6, r7, r28, 48)
    STEP_LOAD(CH, r7, r8, r9, r5, r6, r29, 52)
    STEP_LOAD(CH, r6, r7, r8, r9, r5, r30, 56)
    STEP_LOAD(CH, r5, r6, r7, r8, r9, r31, 60)
    STEP_SCHED(CH, r9, r5, r6, r7, r8, r16, r29, r24, r18)
    STEP_SCHED(CH, r8, r9, r5, r6, r7, r17, r30, r25, r19)
    STEP_SCHED(CH, r7, r8, r9, r5, r6, r18, r31, r26, r20)
    STEP_SCHED(CH, r6, r7, r8, r9, r5, r19, r16, r27, r21)
    lis     r10, 0x6ed9
    ori     r10, r10, 0xeba1
    STEP_SCHED(PARITY, r5, r6, r7, r8, r9, r20, r17, r28, r22)
    STEP_SCHED(PARITY, r9, r5, r6, r7, r8, r21, r18, r29, r23)
    STEP_SCHED(PARITY, r8, r9, r5, r6, r7, r22, r19, r30, r24)
    STEP_SCHED(PARITY, r7, r8, r9, r5, r6, r23, r20, r31, r25)
    STEP_SCHED(PARITY, r6, r7, r8, r9, r5, r24, r21, r16, r26)
    STEP_SCHED(PARITY, r5, r6, r7, r8, r9, r25, r22, r17, r27)
    STEP_SCHED(PARITY, r9, r5, r6, r7, r8, r26, r23, r18, r28)
    STEP_SCHED(PARITY, r8, r9, r5, r6, r7, r27, r24, r19, r29)
    STEP_SCHED(PARITY, r7, r8, r9, r5, r6, r28, r25, r20, r30)
    STEP_SCHED(PARITY, r6, r7, r8, r9, r5, r29, r26, r21, r31)
    STEP_SCHED(PARITY, r5, r6, r7, r8, r9, r30, r27, r22, r16)
    STEP_SCHED(PARITY, r9, r5, r6, r7, r8, r31, r28, r23, r17)
    STEP_SCHED(PARITY, r8, r9, r5, r6, r7, r16, r29, r24, r18)
    STEP_SCHED(PARITY, r7, r8, r9, r5, r6, r17, r30, r25, r19)
    STEP_SCHED(PARITY, r6, r7, r8, r9, r5, r18, r31, r26, r20)
    STEP_SCHED(PARITY, r5, r6, r7, r8, r9, r19, r16, r27, r21)
    STEP_SCHED(PARITY, r9, r5, r6, r7, r8, r20, r17, r28, r22)
    STEP_SCHED(PARITY, r8, r9, r5, r6, r7, r21, r18, r29, r23)
    STEP_SCHED(PARITY, r7, r8, r9, r5, r6, r22, r19, r30, r24)
    STEP_SCHED(PARITY, r6, r7, r8, r9, r5, r23, r20, r31, r25)
    lis     r10, 0x8f1b
    ori     r10, r10, 0xbcdc
    STEP_SCHED(MAJ, r5, r6, r7, r8, r9, r24, r21, r16, r26)
    STEP_SCHED(MAJ, r9, r5, r6, r7, r8, r25, r22, r17, r27)
    STEP_SCHED(MAJ, r8, r9, r5, r6, r7, r26, r23, r18, r28)
    STEP_SCHED(MAJ, r7, r8, r9, r5, r6, r27, r24, r19, r29)
    STEP_SCHED(MAJ, r6, r7, r8, r9, r5, r28, r25, r20, r30)
    STEP_SCHED(MAJ, r5, r6, r7, r8, r9, r29, r26, r21, r31)
    STEP_SCHED(MAJ, r9, r5, r6, r7, r8, r30, r27, r22, r16)
    STEP_SCHED(MAJ, r8, r9, r5, r6, r7, r31, r28, r23, r17)
    STEP_SCHED(MAJ, r7, r8, r9, r5, r6, r16, r29, r24, r18)
    STEP_SCHED(MAJ, r6, r7, r8, r9, r5, r17, r30, r25, r19)
    STEP_SCHED(MAJ, r5, r6, r7, r8, r9, r18, r31, r26, r20)
    STEP_SCHED(MAJ, r9, r5, r6, r7, r8, r19, r16, r27, r21)
    STEP_SCHED(MAJ, r8, r9, r5, r6, r7, r20, r17, r28, r22)
    STEP_SCHED(MAJ, r7, r8, r9, r5, r6, r21, r18, r29, r23)
    STEP_SCHED(MAJ, r6, r7, r8, r9, r5, r22, r19, r30, r24)
    STEP_SCHED(MAJ, r5, r6, r7, r8, r9, r23, r20, r31, r25)
    STEP_SCHED(MAJ, r9, r5, r6, r7, r8, r24, r21, r16, r26)
    STEP_SCHED(MAJ, r8, r9, r5, r6, r7, r25, r22, r17, r27)
    STEP_SCHED(MAJ, r7, r8, r9, r5, r6, r26, r23, r18, r28)
    STEP_SCHED(MAJ, r6, r7, r8, r9, r5, r27, r24, r19, r29)
    lis     r10, 0xca62
    ori     r10, r10, 0xc1d6
    STEP_SCHED(PARITY, r5, r6, r7, r8, r9, r28, r25, r20, r30)
    STEP_SCHED(PARITY, r9, r5, r6, r7, r8, r29, r26, r21, r31)
    STEP_SCHED(PARITY, r8, r9, r5, r6, r7, r30, r27, r22, r16)
    STEP_SCHED(PARITY, r7, r8, r9, r5, r6, r31, r28, r23, r17)
    STEP_SCHED(PARITY, r6, r7, r8, r9, r5, r16, r29, r24, r18)
    STEP_SCHED(PARITY, r5, r6, r7, r8, r9, r17, r30, r25, r19)
    STEP_SCHED(PARITY, r9, r5, r6, r7, r8, r18, r31, r26, r20)
    STEP_SCHED(PARITY, r8, r9, r5, r6, r7, r19, r16, r27, r21)
    STEP_SCHED(PARITY, r7, r8, r9, r5, r6, r20, r17, r28, r22)
    STEP_SCHED(PARITY, r6, r7, r8, r9, r5, r21, r18, r29, r23)
    STEP_SCHED(PARITY, r5, r6, r7, r8, r9, r22, r19, r30, r24)
    STEP_SCHED(PARITY, r9, r5, r6, r7, r8, r23, r20, r31, r25)
    STEP_SCHED(PARITY, r8, r9, r5, r6, r7, r24, r21, r16, r26)
    STEP_SCHED(PARITY, r7, r8, r9, r5, r6, r25, r22, r17, r27)
    STEP_SCHED(PARITY, r6, r7, r8, r9, r5, r26, r23, r18, r28)
    STEP_SCHED(PARITY, r5, r6, r7, r8, r9, r27, r24, r19, r29)
    STEP_SCHED(PARITY, r9, r5, r6, r7, r8, r28, r25, r20, r30)
    STEP_SCHED(PARITY, r8, r9, r5, r6, r7, r29, r26, r21, r31)
    STEP_SCHED(PARITY, r7, r8, r9, r5, r6, r30, r27, r22, r16)
    STEP_SCHED(PARITY, r6, r7, r8, r9, r5, r31, r28, r23, r17)
    /* After 80 steps the variables have rotated back: a..e are in r5..r9 again. */
    lwz     r11, 0(r3)
    lwz     r12, 4(r3)
    add     r5, r5, r11
    add     r6, r6, r12
    lwz     r11, 8(r3)
    lwz     r12, 12(r3)
    add     r7, r7, r11
    add     r8, r8, r12
    lwz     r11, 16(r3)
    stw     r5, 0(r3)
    stw     r6, 4(r3)
    add     r9, r9, r11
    stw     r7, 8(r3)
    stw     r8, 12(r3)
    stw     r9, 16(r3)
    lmw     r16, 16(r1)
    addi    r1, r1, 80
    blr
_END(powerpc_sha_transform)

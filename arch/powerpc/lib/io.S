/* String accessors for memory-mapped and port I/O (asm/io_string.h).  sync orders them against
   the memory accesses around them; eieio orders device accesses among themselves; the inputs
   end with a trap-never that depends on the last value read, then isync, so that read has
   completed before any later instruction runs. */
#include <asm/ppc_asm.h>

/* void _memset_io(volatile void *addr, int c, unsigned long n): bytes up to a word boundary,
   words of the byte four times, then the remaining bytes. */
_GLOBAL(_memset_io)
_ALIAS(_ZN5vorel10_memset_ioEPVvim, _memset_io)
    sync
    clrlwi  r4, r4, 24
    rlwimi  r4, r4, 8, 16, 23
    rlwimi  r4, r4, 16, 0, 15
1:  cmpwi   r5, 0
    beq     9f
    andi.   r0, r3, 3
    beq     2f
    stb     r4, 0(r3)
    addi    r3, r3, 1
    addi    r5, r5, -1
    b       1b
2:  srwi.   r0, r5, 2
    beq     4f
    mtctr   r0
3:  stw     r4, 0(r3)
    addi    r3, r3, 4
    bdnz    3b
4:  andi.   r5, r5, 3
    beq     9f
    mtctr   r5
5:  stb     r4, 0(r3)
    addi    r3, r3, 1
    bdnz    5b
9:  sync
    blr
_END(_memset_io)

/* Copy between memory and I/O space: bytes until both addresses are word aligned, then words,
   then the remaining bytes.  EIEIO is what follows each store: eieio from device space, nothing
   to it. */
#define MEMCPY_IO(name, alias, EIEIO)                                                              \
_GLOBAL(name);                                                                                     \
_ALIAS(alias, name);                                                                               \
    sync;                                                                                          \
1:  cmpwi   r5, 0;                                                                                 \
    beq     9f;                                                                                    \
    or      r0, r3, r4;                                                                            \
    andi.   r0, r0, 3;                                                                             \
    beq     2f;                                                                                    \
    lbz     r6, 0(r4);                                                                             \
    stb     r6, 0(r3);                                                                             \
    EIEIO;                                                                                         \
    addi    r3, r3, 1;                                                                             \
    addi    r4, r4, 1;                                                                             \
    addi    r5, r5, -1;                                                                            \
    b       1b;                                                                                    \
2:  srwi.   r0, r5, 2;                                                                             \
    beq     4f;                                                                                    \
    mtctr   r0;                                                                                    \
3:  lwz     r6, 0(r4);                                                                             \
    stw     r6, 0(r3);                                                                             \
    EIEIO;                                                                                         \
    addi    r3, r3, 4;                                                                             \
    addi    r4, r4, 4;                                                                             \
    bdnz    3b;                                                                                    \
4:  andi.   r5, r5, 3;                                                                             \
    beq     9f;                                                                                    \
    mtctr   r5;                                                                                    \
5:  lbz     r6, 0(r4);                                                                             \
    stb     r6, 0(r3);                                                                             \
    EIEIO;                                                                                         \
    addi    r3, r3, 1;                                                                             \
    addi    r4, r4, 1;                                                                             \
    bdnz    5b;                                                                                    \
9:  sync;                                                                                          \
    blr;                                                                                           \
_END(name)

/* void _memcpy_fromio(void *dest, const volatile void *src, unsigned long n) */
MEMCPY_IO(_memcpy_fromio, _ZN5vorel14_memcpy_fromioEPvPVKvm, eieio)
/* void _memcpy_toio(volatile void *dest, const void *src, unsigned long n) */
MEMCPY_IO(_memcpy_toio, _ZN5vorel12_memcpy_toioEPVvPKvm, )

/* _insX(port, buf, count): count reads of one port into consecutive elements, eieio after
   each; nothing when count <= 0. */
#define INS(name, alias, LOAD, STOREU, SIZE)                                                       \
_GLOBAL(name);                                                                                     \
_ALIAS(alias, name);                                                                               \
    cmpwi   r5, 0;                                                                                 \
    blelr;                                                                                         \
    sync;                                                                                          \
    mtctr   r5;                                                                                    \
    addi    r4, r4, -SIZE;                                                                         \
1:  LOAD    r6, 0(r3);                                                                             \
    eieio;                                                                                         \
    STOREU  r6, SIZE(r4);                                                                          \
    bdnz    1b;                                                                                    \
    twi     0, r6, 0;                                                                              \
    isync;                                                                                         \
    blr;                                                                                           \
_END(name)

/* _outsX(port, buf, count): count writes of consecutive elements to one port; nothing when
   count <= 0. */
#define OUTS(name, alias, LOADU, STORE, SIZE)                                                      \
_GLOBAL(name);                                                                                     \
_ALIAS(alias, name);                                                                               \
    cmpwi   r5, 0;                                                                                 \
    blelr;                                                                                         \
    sync;                                                                                          \
    mtctr   r5;                                                                                    \
    addi    r4, r4, -SIZE;                                                                         \
1:  LOADU   r6, SIZE(r4);                                                                          \
    STORE   r6, 0(r3);                                                                             \
    bdnz    1b;                                                                                    \
    sync;                                                                                          \
    blr;                                                                                           \
_END(name)

INS(_insb, _ZN5vorel5_insbEPVKhPvl, lbz, stbu, 1)
INS(_insw, _ZN5vorel5_inswEPVKtPvl, lhz, sthu, 2)
INS(_insl, _ZN5vorel5_inslEPVKjPvl, lwz, stwu, 4)
OUTS(_outsb, _ZN5vorel6_outsbEPVhPKvl, lbzu, stb, 1)
OUTS(_outsw, _ZN5vorel6_outswEPVtPKvl, lhzu, sth, 2)
OUTS(_outsl, _ZN5vorel6_outslEPVjPKvl, lwzu, stw, 4)

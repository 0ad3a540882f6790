// Shared by the floating-point differential programs: operand tables (IEEE double bit
// patterns) and a register block the assembly sequences load from and store to.
#pragma once

#include "diff.h"

namespace diff {

// In: FPSCR image (low word), frA, frB, frC, the target's old value.  Out: target, FPSCR.
struct fpio {
    u64 fpscr, a, b, c, t;
    u64 out_t, out_fpscr;
    u64 one = 0x3ff0000000000000ull, bound = 0x3f40000000000000ull; // 1.0, 2^-11
};

#define FP_CLOBBERS "memory", "xer", "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", "cr7"

// Runs `insn` with f1 = frA, f2 = frB, f3 = frC, f4 = target, after setting the FPSCR and
// clearing the CR; returns the CR.
#define FP_OP(fn, insn)                                                                            \
    static u32 fn(fpio *p)                                                                         \
    {                                                                                              \
        u32 cr, zero = 0;                                                                          \
        asm volatile("mtcrf 0xff,%[z]\n\tlfd 0,0(%[p])\n\tmtfsf 0xff,0\n\tlfd 1,8(%[p])\n\t"       \
                     "lfd 2,16(%[p])\n\tlfd 3,24(%[p])\n\tlfd 4,32(%[p])\n\t" insn "\n\t"           \
                     "stfd 4,40(%[p])\n\tmffs 5\n\tstfd 5,48(%[p])\n\tmfcr %[c]"                    \
                     : [c] "=&r"(cr)                                                               \
                     : [p] "b"(p), [z] "r"(zero), [one] "i"(56), [bound] "i"(64)                  \
                     : FP_CLOBBERS);                                                               \
        return cr;                                                                                 \
    }

constexpr u64 SENTINEL = 0x5555555555555555ull;

inline const u64 fp_vals[] = {
    0x0000000000000000, 0x8000000000000000, 0x3ff0000000000000, 0xbff0000000000000,
    0x3ff8000000000000, 0x4008000000000000, 0x3fb999999999999a, 0x3fd5555555555555,
    0x7fefffffffffffff, 0x0010000000000000, 0x0000000000000001, 0x800fffffffffffff,
    0x7ff0000000000000, 0xfff0000000000000, 0x7ff8000000000000, 0x7ff4000000000001,
    0xfff8000000000123, 0x3ff0000000000001, 0x47efffffe0000000, 0x3810000000000000,
    0x36a0000000000000, 0x4340000000000000, 0xc7efffffe0000000, 0x7fe0000000000000,
    0x3ff0000010000000, 0x380fffffffffffff,
};

// FPSCR images: the four rounding modes.  Not compared here, because qemu-ppc departs from
// the architecture the 750 implements (the processor tests cover them): enabled exceptions
// (qemu runs user programs with MSR[FE0/FE1] set, so they end in SIGFPE), FX with the
// exception bit already set (qemu raises FX again; the 750 only on a 0 -> 1 change) and FR
// (qemu never sets it; the 750 sets it when rounding incremented the fraction).
inline const u32 fpscrs[] = {0, 1, 2, 3};
constexpr u32 FPSCR_FR = 0x00040000;

inline void fp_line(const char *name, const fpio &io, u32 cr, bool three)
{
    put(name);
    sp();
    hex64(io.a);
    sp();
    hex64(io.b);
    if (three) {
        sp();
        hex64(io.c);
    }
    sp();
    hex(u32(io.fpscr));
    put(" ->");
    sp();
    hex64(io.out_t);
    sp();
    hex(u32(io.out_fpscr) & ~FPSCR_FR);
    sp();
    hex(cr);
    nl();
}

} // namespace diff

// The other floating-point classes: rounding to single (frsp), conversion to integer (fctiw,
// fctiwz), compares (fcmpu, fcmpo into a CR field and FPCC), fsel, the sign moves, the FPSCR
// moves (mffs, mtfsf, mtfsfi, mtfsb0/1, mcrfs), single-precision load/store conversion and
// stfiwx.  fres and frsqrte are estimates on the 750 (within 1/4096) while qemu computes them
// exactly, so for finite nonzero results only the error bound and the FPSCR without FR and FI
// are compared; special operands (zeros, infinities, NaNs) compare exactly.  Also masked,
// being undefined or a qemu departure: the high word and FPRF after fctiw/fctiwz (undefined),
// and FPRF[C] after an invalid fcmpo (qemu sets the QNaN class; fcmpo writes only FPCC), the
// high word of mffs (undefined), FX/XX of the estimates (inexact by nature; for finite
// estimates also their rounding flags and class), and fres of a
// zero (qemu returns 0.5; the 750 returns the signed infinity, checked by the processor tests).
#include <vorel/utility.h>

#include "fp.h"

using namespace diff;
using vorel::u32;
using vorel::u64;

namespace {

FP_OP(frsp, "frsp. 4,2")
FP_OP(fctiw, "fctiw. 4,2")
FP_OP(fctiwz, "fctiwz. 4,2")
FP_OP(fcmpu, "fcmpu 3,1,2")
FP_OP(fcmpo, "fcmpo 6,1,2")
FP_OP(fsel, "fsel. 4,1,3,2")
FP_OP(fmr, "fmr. 4,2")
FP_OP(fneg, "fneg 4,2")
FP_OP(fabs_, "fabs. 4,2")
FP_OP(fnabs, "fnabs 4,2")
FP_OP(fsmoves, "mtfsfi 7,5\n\tmtfsb1 3\n\tmtfsb1 21\n\tmtfsb0 30\n\tmcrfs 2,0\n\tmcrfs 5,7\n\tmtfsf 0xf0,1\n\tmffs. 4")
// fres/frsqrte: f6 = |estimate * x - 1| (fres) or |estimate^2 * x - 1| (frsqrte); cr7 = compare with 2^-11.
FP_OP(fres, "fres. 4,2\n\tlfd 6,%c[one](%[p])\n\tfmsub 6,4,2,6\n\tfabs 6,6\n\tlfd 7,%c[bound](%[p])\n\tfcmpu 7,6,7")
FP_OP(frsqrte, "frsqrte. 4,2\n\tfmul 6,4,4\n\tlfd 7,%c[one](%[p])\n\tfmsub 6,6,2,7\n\tfabs 6,6\n\tlfd 7,%c[bound](%[p])\n\tfcmpu 7,6,7")

struct op {
    const char *name;
    u32 (*f)(fpio *);
};
const op ops[] = {{"frsp", frsp}, {"fctiw", fctiw}, {"fctiwz", fctiwz}, {"fcmpu", fcmpu},
                  {"fcmpo", fcmpo}, {"fsel", fsel}, {"fmr", fmr}, {"fneg", fneg}, {"fabs", fabs_},
                  {"fnabs", fnabs}, {"fsmoves", fsmoves}};

const u64 extra[] = {0x41dfffffffc00000, 0x41dfffffffe00000, 0xc1e0000000000000, 0xc1e0000000100000,
                     0x3fe0000000000000, 0x4004000000000000, 0xc004000000000000, 0x41e0000000000000};

const u32 singles[] = {0x00000000, 0x80000000, 0x3f800000, 0x00000001, 0x007fffff, 0x00800000,
                       0x7f7fffff, 0x7f800000, 0xff800000, 0x7fc00000, 0x7fa00001, 0x80400000};

// FP load/store forms: each moves through f1 and reports the value and the updated base.
alignas(8) u32 area[16];
struct moved {
    u64 v;
    u32 ea;
};
#define FLD(fn, insn, idx)                                                                         \
    moved fn(u32 base)                                                                             \
    {                                                                                              \
        moved m;                                                                                   \
        u32 x = 8;                                                                                 \
        asm volatile("mr %[e],%[b]\n\t" insn "\n\tstfd 1,%[v]"                                    \
                     : [v] "=m"(m.v), [e] "=&b"(m.ea)                                               \
                     : [b] "r"(base), [x] "r"(x)                                                   \
                     : "memory");                                                                  \
        return m;                                                                                  \
    }
FLD(lfs_, "lfs 1,4(%[e])", 0) FLD(lfsu_, "lfsu 1,4(%[e])", 0) FLD(lfsx_, "lfsx 1,%[e],%[x]", 1)
FLD(lfsux_, "lfsux 1,%[e],%[x]", 1) FLD(lfd_, "lfd 1,8(%[e])", 0) FLD(lfdu_, "lfdu 1,8(%[e])", 0)
FLD(lfdx_, "lfdx 1,%[e],%[x]", 1) FLD(lfdux_, "lfdux 1,%[e],%[x]", 1)
#define FST(fn, insn)                                                                              \
    moved fn(u32 base)                                                                             \
    {                                                                                              \
        moved m{0, 0};                                                                             \
        u32 x = 12;                                                                                \
        u64 v = 0x400921fb54442d18ull;                                                             \
        asm volatile("mr %[e],%[b]\n\tlfd 1,%[v]\n\t" insn                                         \
                     : [e] "=&b"(m.ea)                                                             \
                     : [b] "r"(base), [x] "r"(x), [v] "m"(v)                                       \
                     : "memory");                                                                  \
        return m;                                                                                  \
    }
FST(stfs_, "stfs 1,4(%[e])") FST(stfsu_, "stfsu 1,4(%[e])") FST(stfsx_, "stfsx 1,%[e],%[x]")
FST(stfsux_, "stfsux 1,%[e],%[x]") FST(stfd_, "stfd 1,8(%[e])") FST(stfdu_, "stfdu 1,8(%[e])")
FST(stfdx_, "stfdx 1,%[e],%[x]") FST(stfdux_, "stfdux 1,%[e],%[x]")

struct mover {
    const char *name;
    moved (*f)(u32);
};
const mover movers[] = {{"lfs", lfs_}, {"lfsu", lfsu_}, {"lfsx", lfsx_}, {"lfsux", lfsux_},
                        {"lfd", lfd_}, {"lfdu", lfdu_}, {"lfdx", lfdx_}, {"lfdux", lfdux_},
                        {"stfs", stfs_}, {"stfsu", stfsu_}, {"stfsx", stfsx_}, {"stfsux", stfsux_},
                        {"stfd", stfd_}, {"stfdu", stfdu_}, {"stfdx", stfdx_}, {"stfdux", stfdux_}};

bool special(u64 b) { return !(b << 1) || ((b >> 52) & 0x7ff) == 0x7ff; }

} // namespace

extern "C" int tt_main()
{
    fpio io;
    for (const op &o : ops)
        for (int t = 0; t < 2; t++)
            for (u64 a : fp_vals)
                for (unsigned j = 0; j < (t ? ARRAY_SIZE(extra) : ARRAY_SIZE(fp_vals)); j++)
                    for (u32 f : fpscrs) {
                        u64 b = t ? extra[j] : fp_vals[j];
                        if (t && a != fp_vals[0])
                            continue;
                        io = fpio{f | 0x90000700u, a, b, b, SENTINEL, 0, 0};
                        if (o.f != fsmoves)
                            io.fpscr = f;
                        u32 cr = o.f(&io);
                        if (o.f == fctiw || o.f == fctiwz) {
                            io.out_t &= 0xffffffff;
                            io.out_fpscr &= ~0x1f000ull;
                        }
                        if (o.f == fsmoves)
                            io.out_t &= 0xffffffff;
                        if (o.f == fcmpo)
                            io.out_fpscr &= ~0x10000ull;
                        fp_line(o.name, io, cr, false);
                    }
    // Estimates.
    for (int k = 0; k < 2; k++)
        for (u64 b : fp_vals)
            for (u32 f : fpscrs) {
                if (!k && !(b << 1))
                    continue;
                io = fpio{f, 0, b, 0, SENTINEL, 0, 0};
                u32 cr = k ? frsqrte(&io) : fres(&io);
                put(k ? "frsqrte " : "fres ");
                hex64(b);
                sp();
                hex(f);
                put(" -> ");
                bool exact = special(io.out_t) || special(b);
                if (exact)
                    hex64(io.out_t);
                else
                    put((cr & 0xf) == 8 ? "within-bound" : "OUT-OF-BOUND");
                sp();
                // A finite estimate: only the bound and the invalid/zero-divide bits.
                hex(u32(io.out_fpscr) & (exact ? ~0x82060000u : 0x25f80700u));
                sp();
                hex(exact ? cr & 0x07000000 : 0);
                nl();
            }
    // Single-precision load/store conversion and stfiwx.
    for (u32 w : singles) {
        u32 in = w, back = 0, iw = 0;
        u64 dbl;
        asm volatile("lfs 1,%[i]\n\tstfd 1,%[d]\n\tstfs 1,%[b]\n\tstfiwx 1,0,%[pw]"
                     : [d] "=m"(dbl), [b] "=m"(back), "=m"(iw)
                     : [i] "m"(in), [pw] "b"(&iw)
                     : "memory");
        put("lfs/stfs ");
        hex(w);
        put(" -> ");
        hex64(dbl);
        sp();
        hex(back);
        sp();
        hex(iw);
        nl();
    }
    for (const mover &m : movers) {
        for (unsigned i = 0; i < 16; i++)
            area[i] = 0x3f800000u + i * 0x00123457u;
        u32 base = u32(reinterpret_cast<unsigned long>(area));
        moved r = m.f(base);
        put(m.name);
        put(" -> ");
        if (m.name[0] == 'l')
            hex64(r.v);
        sp();
        hex(r.ea - base);
        for (u32 w : area)
            sp(), hex(w);
        nl();
    }
    for (u64 b : fp_vals) {
        u32 s = 0;
        asm volatile("lfd 1,%[i]\n\tstfs 1,%[o]" : [o] "=m"(s) : [i] "m"(b) : "memory");
        put("stfs ");
        hex64(b);
        put(" -> ");
        hex(s);
        nl();
    }
    flush();
    return 0;
}

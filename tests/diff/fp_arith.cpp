// Floating-point arithmetic in double and single precision (add, subtract, multiply, divide
// and the four fused multiply-add forms), record forms, over a table of edge operands
// (signed zeros, denormals, extremes, infinities, quiet and signalling NaNs, single-precision
// limits) in every rounding mode: results, FPSCR (FX, VX and its causes, OX, UX, ZX, XX, FR,
// FI, FPRF) and CR1.
#include "fp.h"

using namespace diff;
using vorel::u32;
using vorel::u64;

namespace {

FP_OP(fadd, "fadd. 4,1,2")
FP_OP(fsub, "fsub. 4,1,2")
FP_OP(fmul, "fmul. 4,1,3")
FP_OP(fdiv, "fdiv. 4,1,2")
FP_OP(fadds, "fadds. 4,1,2")
FP_OP(fsubs, "fsubs. 4,1,2")
FP_OP(fmuls, "fmuls. 4,1,3")
FP_OP(fdivs, "fdivs. 4,1,2")
FP_OP(fmadd, "fmadd. 4,1,3,2")
FP_OP(fmsub, "fmsub. 4,1,3,2")
FP_OP(fnmadd, "fnmadd. 4,1,3,2")
FP_OP(fnmsub, "fnmsub. 4,1,3,2")
FP_OP(fmadds, "fmadds. 4,1,3,2")
FP_OP(fmsubs, "fmsubs. 4,1,3,2")
FP_OP(fnmadds, "fnmadds. 4,1,3,2")
FP_OP(fnmsubs, "fnmsubs. 4,1,3,2")

struct op {
    const char *name;
    u32 (*f)(fpio *);
};
const op binary[] = {{"fadd", fadd}, {"fsub", fsub}, {"fmul", fmul}, {"fdiv", fdiv},
                     {"fadds", fadds}, {"fsubs", fsubs}, {"fmuls", fmuls}, {"fdivs", fdivs}};
const op ternary[] = {{"fmadd", fmadd}, {"fmsub", fmsub}, {"fnmadd", fnmadd}, {"fnmsub", fnmsub},
                      {"fmadds", fmadds}, {"fmsubs", fmsubs}, {"fnmadds", fnmadds}, {"fnmsubs", fnmsubs}};

// A smaller table for three operands: cancellation, overflow, underflow and NaN order.
const u64 fma_vals[] = {0x0000000000000000, 0x8000000000000000, 0x3ff0000000000000,
                        0xbff0000000000000, 0x3fb999999999999a, 0x7fefffffffffffff,
                        0x0010000000000000, 0x0000000000000001, 0x7ff0000000000000,
                        0xfff0000000000000, 0x7ff8000000000000, 0x7ff4000000000001,
                        0x3ff0000000000001, 0xbcb0000000000000};

} // namespace

extern "C" int tt_main()
{
    fpio io;
    for (const op &o : binary)
        for (u64 a : fp_vals)
            for (u64 b : fp_vals)
                for (u32 f : fpscrs) {
                    io = fpio{f, a, b, b, SENTINEL, 0, 0};
                    u32 cr = o.f(&io);
                    fp_line(o.name, io, cr, false);
                }
    for (const op &o : ternary)
        for (u64 a : fma_vals)
            for (u64 b : fma_vals)
                for (u64 c : fma_vals)
                    for (u32 f : fpscrs) {
                        // The 750 rounds fnmadd/fnmsub before negating (as fmadd/fmsub, then
                        // negate); qemu rounds the negated value, which differs when rounding
                        // toward +infinity or -infinity.  Only the symmetric modes are compared.
                        if (o.name[1] == 'n' && (f & 3) >= 2)
                            continue;
                        // Infinity times zero plus a signalling NaN: the 750 sets both causes
                        // (VXIMZ and VXSNAN); qemu only VXIMZ.
                        bool inf_zero = ((a & ~(1ull << 63)) == 0x7ff0000000000000 && !(c << 1)) ||
                                        (!(a << 1) && (c & ~(1ull << 63)) == 0x7ff0000000000000);
                        if (inf_zero && b == 0x7ff4000000000001)
                            continue;
                        io = fpio{f, a, b, c, SENTINEL, 0, 0};
                        u32 cr = o.f(&io);
                        fp_line(o.name, io, cr, true);
                    }
    flush();
    return 0;
}

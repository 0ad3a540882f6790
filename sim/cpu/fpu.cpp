// Floating-point instructions with the FPSCR, and the 750CL's paired singles and quantized
// loads and stores.  Arithmetic is computed once in x87 extended precision rounded to odd
// (toward zero, low bit set when inexact), which keeps enough bits for a single correct
// rounding to double or single precision done here in software; that rounding decides FR, FI,
// overflow and underflow (tininess before rounding) exactly, and applies the exponent
// adjustment of enabled overflow and underflow.  The estimates fres, frsqrte, ps_res and
// ps_rsqrte return the correctly rounded reciprocal (square root), well within the 750's
// bounds.  fsqrt/fsqrts are absent on the 750 and raise the illegal-instruction exception.
//
// Each FPR holds two values: ps0 (cpu_state::fpr) and ps1 (cpu_state::ps1).  Single-precision
// loads and arithmetic (lfs forms, opcode 59, frsp) write their result to both; every other
// instruction outside opcode 4 and the quantized forms writes ps0 only and stores read ps0.
#include <cfenv>
#include <cmath>

#include "sim/cpu/core.h"

namespace sim {

using core = cpu::core;

constexpr uint32_t FX = 0x80000000;
constexpr uint32_t FEX = 0x40000000;
constexpr uint32_t VX = 0x20000000;
constexpr uint32_t OX = 0x10000000;
constexpr uint32_t UX = 0x08000000;
constexpr uint32_t ZX = 0x04000000;
constexpr uint32_t XX = 0x02000000;
constexpr uint32_t VXSNAN = 0x01000000;
constexpr uint32_t VXISI = 0x00800000;
constexpr uint32_t VXIDI = 0x00400000;
constexpr uint32_t VXZDZ = 0x00200000;
constexpr uint32_t VXIMZ = 0x00100000;
constexpr uint32_t VXVC = 0x00080000;
constexpr uint32_t FR = 0x00040000;
constexpr uint32_t FI = 0x00020000;
constexpr uint32_t FPRF = 0x0001f000;
constexpr uint32_t FPCC = 0x0000f000;
constexpr uint32_t VXSOFT = 0x400;
constexpr uint32_t VXSQRT = 0x200;
constexpr uint32_t VXCVI = 0x100;
constexpr uint32_t VE = 0x80;
constexpr uint32_t OE = 0x40;
constexpr uint32_t UE = 0x20;
constexpr uint32_t ZE = 0x10;
constexpr uint32_t XE = 0x8;
constexpr uint32_t VX_ALL = 0x01f80700;
constexpr uint32_t EXC_ALL = 0x1ff80700;

constexpr uint64_t DEXP = 0x7ff0000000000000ull, DFRAC = 0x000fffffffffffffull,
                   DQUIET = 0x0008000000000000ull, DSIGN = 0x8000000000000000ull,
                   DEFAULT_NAN = 0x7ff8000000000000ull;

static bool is_nan(uint64_t b) { return (b & DEXP) == DEXP && (b & DFRAC); }
static bool is_snan(uint64_t b) { return is_nan(b) && !(b & DQUIET); }
static bool is_inf(uint64_t b) { return (b & ~DSIGN) == DEXP; }
static bool is_zero(uint64_t b) { return !(b & ~DSIGN); }
static double as_double(uint64_t b) { double d; std::memcpy(&d, &b, 8); return d; }

static uint32_t summary(uint32_t f)
{
    f &= ~(FEX | VX);
    if (f & VX_ALL)
        f |= VX;
    if ((f >> 22) & f & 0xf8)
        f |= FEX;
    return f;
}

static void raise(uint32_t &f, uint32_t bits)
{
    if (bits & ~f & EXC_ALL)
        f |= FX;
    f |= bits;
}

// FPRF class of a double-format value.
static uint32_t fprf_of(uint64_t b)
{
    bool neg = b >> 63;
    if (is_nan(b))
        return 0x11;
    if (is_inf(b))
        return neg ? 0x09 : 0x05;
    if (is_zero(b))
        return neg ? 0x12 : 0x02;
    if (!(b & DEXP))
        return neg ? 0x18 : 0x14;
    return neg ? 0x08 : 0x04;
}

// ---- conversions of the load/store single-precision format ----

static uint64_t single_to_double(uint32_t w)
{
    uint64_t sign = uint64_t(w >> 31) << 63;
    uint32_t exp = (w >> 23) & 0xff, frac = w & 0x7fffff;
    if (exp == 255)
        return sign | DEXP | uint64_t(frac) << 29;
    if (exp == 0) {
        if (!frac)
            return sign;
        int e = -126;
        while (!(frac & 0x800000)) {
            frac <<= 1;
            e--;
        }
        frac &= 0x7fffff;
        return sign | uint64_t(e + 1023) << 52 | uint64_t(frac) << 29;
    }
    return sign | uint64_t(exp - 127 + 1023) << 52 | uint64_t(frac) << 29;
}

static uint32_t double_to_single(uint64_t b)
{
    unsigned exp = (b >> 52) & 0x7ff;
    if (exp > 896 || !(b & ~DSIGN))
        return uint32_t((b >> 32) & 0xc0000000) | uint32_t((b >> 29) & 0x3fffffff);
    if (exp >= 874) {
        int e = int(exp) - 1023;
        uint64_t frac = (b & DFRAC) | (1ull << 52);
        while (e < -126) {
            frac >>= 1;
            e++;
        }
        return uint32_t(b >> 63) << 31 | (uint32_t(frac >> 29) & 0x7fffff);
    }
    return uint32_t(b >> 63) << 31;
}

// ---- rounding ----

struct rounded {
    uint64_t bits; // double-format bits of the result
    bool inexact, up, tiny, overflow;
};

struct ext {
    uint64_t m;
    int e;     // value = m * 2^(e - 63), m normalised (bit 63 set)
    bool neg;
};

static ext unpack(long double x)
{
    unsigned char raw[16] = {};
    std::memcpy(raw, &x, 10);
    ext r;
    std::memcpy(&r.m, raw, 8);
    uint16_t se;
    std::memcpy(&se, raw + 8, 2);
    r.neg = se >> 15;
    r.e = int(se & 0x7fff) - 16383;
    return r;
}

// Rounds the nonzero finite value (m, e) to the format (single or double) with rounding mode
// rn, without exponent-range adjustment.  Returns the format's encoding in `enc`.
static void round_fmt(const ext &x, bool single, unsigned rn, uint64_t &enc, bool &inexact, bool &up,
                      bool &tiny, bool &overflow)
{
    const int p = single ? 24 : 53, emin = single ? -126 : -1022, bias = single ? 127 : 1023;
    const int fracbits = p - 1;
    const uint64_t maxexp = single ? 255 : 2047;
    tiny = x.e < emin;
    int keep = tiny ? p - (emin - x.e) : p;
    uint64_t q, rem, half;
    bool sticky_only = false;
    if (keep <= 0) {
        q = 0;
        if (keep == 0) {
            rem = x.m;
            half = 1ull << 63;
        } else {
            sticky_only = true;
            rem = 1;
            half = 0;
        }
    } else {
        int drop = 64 - keep;
        q = x.m >> drop;
        rem = x.m & ((1ull << drop) - 1);
        half = 1ull << (drop - 1);
    }
    bool inc = false;
    switch (rn) {
    case 0: inc = !sticky_only && (rem > half || (rem == half && (q & 1))); break;
    case 1: break;
    case 2: inc = !x.neg && rem; break;
    case 3: inc = x.neg && rem; break;
    }
    inexact = rem != 0;
    up = inc;
    q += inc;
    if (tiny)
        enc = q;
    else
        enc = (uint64_t(x.e + bias) << fracbits) + (q - (1ull << fracbits));
    overflow = enc >= (maxexp << fracbits);
    if (overflow) {
        inexact = true;
        bool to_inf = rn == 0 || (rn == 2 && !x.neg) || (rn == 3 && x.neg);
        enc = to_inf ? (maxexp << fracbits) : (maxexp << fracbits) - 1;
        up = to_inf;
    }
    enc |= uint64_t(x.neg) << (single ? 31 : 63);
}

static uint64_t single_enc_to_double(uint64_t enc) { return single_to_double(uint32_t(enc)); }

// Rounds x and works out the FPSCR exception bits it raises (OX, UX, XX), applying the
// exponent adjustment when overflow or underflow is enabled.
static rounded round_value(long double x, bool single, uint32_t fpscr, uint32_t &exc)
{
    unsigned rn = fpscr & 3;
    rounded r{};
    if (x == 0) {
        r.bits = std::signbit(x) ? DSIGN : 0;
        return r;
    }
    if (std::isinf(x)) {
        r.bits = std::signbit(x) ? (DSIGN | DEXP) : DEXP;
        return r;
    }
    ext e = unpack(x);
    uint64_t enc;
    round_fmt(e, single, rn, enc, r.inexact, r.up, r.tiny, r.overflow);
    const int adjust = single ? 192 : 1536;
    if (r.overflow && (fpscr & OE)) {
        e.e -= adjust;
        bool t, o;
        round_fmt(e, single, rn, enc, r.inexact, r.up, t, o);
        exc |= OX;
    } else if (r.overflow) {
        exc |= OX | XX;
    } else if (r.tiny && (fpscr & UE)) {
        e.e += adjust;
        bool t, o;
        round_fmt(e, single, rn, enc, r.inexact, r.up, t, o);
        exc |= UX;
    } else if (r.tiny && r.inexact) {
        exc |= UX;
    }
    if (r.inexact)
        exc |= XX;
    r.bits = single ? single_enc_to_double(enc) : enc;
    return r;
}

static const int host_modes[4] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};

// Evaluates f() in extended precision rounded to odd.  An exact zero takes its sign from the
// evaluation in the instruction's own rounding mode.
template <class F>
static long double eval_odd(F f, unsigned rn)
{
    std::feclearexcept(FE_ALL_EXCEPT);
    std::fesetround(FE_TOWARDZERO);
    volatile long double vr = f(); // the volatile store orders the evaluation before the test
    long double r = vr;
    bool inexact = std::fetestexcept(FE_INEXACT);
    std::fesetround(FE_TONEAREST);
    if (r == 0) {
        std::fesetround(host_modes[rn]);
        vr = f();
        std::fesetround(FE_TONEAREST);
        return vr;
    }
    if (inexact && !std::isinf(r)) {
        unsigned char raw[16] = {};
        std::memcpy(raw, &r, 10);
        raw[0] |= 1;
        std::memcpy(&r, raw, 10);
    }
    return r;
}

// ---- FPSCR completion ----

// Ends an FP instruction: FPSCR bits, CR1 for record forms, the enabled-exception program
// interrupt (target already written as the architecture says), else the next instruction.
static void fp_complete(core &c, const dinsn &d, uint32_t f)
{
    f = summary(f);
    c.s.fpscr = f;
    if (d.insn & 1)
        set_cr_field(c.s, 1, f >> 28);
    if ((f & FEX) && (c.s.msr & (MSR_FE0 | MSR_FE1)))
        return c.program(SRR1_FP_ENABLED);
    c.s.pc += 4;
}

static bool fp_ok(core &c)
{
    if (!(c.s.msr & MSR_FP)) {
        c.fp_unavailable();
        return false;
    }
    return true;
}

#define F(n) c.s.fpr[n]
#define P(n) c.s.ps1[n]

// The outcome of one operation on one value: a double, or one half of a paired single.
struct fp_out {
    uint64_t bits;
    bool up, inexact;
    uint32_t exc; // FPSCR exception bits raised
};

static fp_out exact(uint64_t bits, uint32_t exc = 0) { return fp_out{bits, false, false, exc}; }

static fp_out rounded_out(long double x, bool single, uint32_t fpscr, uint32_t exc)
{
    rounded r = round_value(x, single, fpscr, exc);
    return fp_out{r.bits, r.up, r.inexact, exc};
}

// Ends an arithmetic instruction: ps0 takes r0 and, with `both`, ps1 takes r1.  FPRF, FR and
// FI describe r0, the exception bits are those of both; an enabled invalid-operation or
// zero-divide exception leaves the whole target unchanged.
static void fp_result(core &c, const dinsn &d, const fp_out &r0, const fp_out &r1, bool both)
{
    uint32_t f = c.s.fpscr & ~(FR | FI), exc = r0.exc | r1.exc;
    raise(f, exc);
    bool suppressed = ((exc & VX_ALL) && (f & VE)) || ((exc & ZX) && (f & ZE));
    if (!suppressed) {
        F(d.d) = r0.bits;
        if (both)
            P(d.d) = r1.bits;
        if (r0.up)
            f |= FR;
        if (r0.inexact)
            f |= FI;
        f = (f & ~FPRF) | fprf_of(r0.bits) << 12;
    }
    fp_complete(c, d, f);
}

static uint64_t nan_result(uint64_t b, bool single)
{
    b |= DQUIET;
    return single ? (b & 0xffffffffe0000000ull) : b;
}

enum { OP_ADD, OP_SUB, OP_MUL, OP_DIV, OP_MADD, OP_MSUB, OP_NMADD, OP_NMSUB };

// One arithmetic operation.  Operands: a (frA), b (frB, the addend or divisor), m (frC, the
// multiplier); f is the FPSCR (rounding mode, enables).
template <int OP, bool SINGLE>
static fp_out arith_op(uint64_t a, uint64_t b, uint64_t m, uint32_t f)
{
    const bool fma = OP >= OP_MADD;
    uint32_t exc = 0;
    // NaN operands: the first of frA, frB, frC (in that order) that is a NaN, quieted.
    bool uses_b = OP != OP_MUL, uses_c = OP == OP_MUL || fma;
    if (is_snan(a) || (uses_b && is_snan(b)) || (uses_c && is_snan(m)))
        exc |= VXSNAN;
    uint64_t nan = 0;
    bool have_nan = true;
    if (is_nan(a))
        nan = a;
    else if (uses_b && is_nan(b))
        nan = b;
    else if (uses_c && is_nan(m))
        nan = m;
    else
        have_nan = false;
    // A multiply-add of infinity by zero is invalid even when the addend is a NaN.
    if (fma && !is_nan(a) && !is_nan(m) && ((is_inf(a) && is_zero(m)) || (is_zero(a) && is_inf(m))))
        exc |= VXIMZ;
    if (have_nan)
        return exact(nan_result(nan, SINGLE), exc);

    double da = as_double(a), db = as_double(b), dm = as_double(m);
    bool sub_b = OP == OP_SUB || OP == OP_MSUB || OP == OP_NMSUB;
    // Invalid operations.
    switch (OP) {
    case OP_ADD:
    case OP_SUB:
        if (is_inf(a) && is_inf(b) && ((a ^ b) >> 63) != sub_b)
            exc |= VXISI;
        break;
    case OP_MUL:
        if ((is_inf(a) && is_zero(m)) || (is_zero(a) && is_inf(m)))
            exc |= VXIMZ;
        break;
    case OP_DIV:
        if (is_inf(a) && is_inf(b))
            exc |= VXIDI;
        else if (is_zero(a) && is_zero(b))
            exc |= VXZDZ;
        else if (is_zero(b) && !is_inf(a))
            exc |= ZX;
        break;
    default:
        if ((is_inf(a) && is_zero(m)) || (is_zero(a) && is_inf(m)))
            exc |= VXIMZ;
        else if ((is_inf(a) || is_inf(m)) && is_inf(b) && (((a ^ m ^ b) >> 63) != sub_b))
            exc |= VXISI;
        break;
    }
    if (exc & VX_ALL)
        return exact(DEFAULT_NAN, exc);
    if (exc & ZX)
        return exact(DEXP | ((a ^ b) & DSIGN), exc);

    unsigned rn = f & 3;
    volatile long double va = da, vb = db, vm = dm;
    long double x = eval_odd(
        [&]() -> long double {
            switch (OP) {
            case OP_ADD: return va + vb;
            case OP_SUB: return va - vb;
            case OP_MUL: return va * vm;
            case OP_DIV: return va / vb;
            case OP_MADD: case OP_NMADD: return std::fmal(va, vm, vb);
            default: return std::fmal(va, vm, -vb);
            }
        },
        rn);
    rounded r = round_value(x, SINGLE, f, exc);
    uint64_t bits = r.bits;
    if (OP == OP_NMADD || OP == OP_NMSUB)
        bits ^= DSIGN;
    return fp_out{bits, r.up, r.inexact, exc};
}

template <int OP, bool SINGLE>
static void f_arith(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    fp_out r = arith_op<OP, SINGLE>(F(d.a), F(d.b), F(d.c), c.s.fpscr);
    fp_result(c, d, r, r, SINGLE);
}

static void f_frsp(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    uint64_t b = F(d.b);
    fp_out r = is_nan(b) ? exact(nan_result(b, true), is_snan(b) ? VXSNAN : 0)
                         : rounded_out((long double)as_double(b), true, c.s.fpscr, 0);
    fp_result(c, d, r, r, true);
}

// The reciprocal of b, rounded to single precision (fres, ps_res).
static fp_out reciprocal(uint64_t b, uint32_t f)
{
    if (is_nan(b))
        return exact(nan_result(b, true), is_snan(b) ? VXSNAN : 0);
    if (is_zero(b))
        return exact(DEXP | (b & DSIGN), ZX);
    if (is_inf(b))
        return exact(b & DSIGN);
    volatile long double vb = as_double(b);
    long double x = eval_odd([&]() -> long double { return 1.0L / vb; }, f & 3);
    return rounded_out(x, true, f, 0);
}

// The reciprocal square root of b, rounded to double (frsqrte) or single (ps_rsqrte) precision.
static fp_out reciprocal_sqrt(uint64_t b, uint32_t f, bool single)
{
    if (is_nan(b))
        return exact(nan_result(b, single), is_snan(b) ? VXSNAN : 0);
    if (is_zero(b))
        return exact(DEXP | (b & DSIGN), ZX);
    if (b >> 63)
        return exact(DEFAULT_NAN, VXSQRT);
    if (is_inf(b))
        return exact(0);
    long double x = 1.0L / sqrtl((long double)as_double(b));
    return rounded_out(x, single, f, 0);
}

static void f_fres(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    fp_out r = reciprocal(F(d.b), c.s.fpscr);
    fp_result(c, d, r, r, true);
}

static void f_frsqrte(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    fp_out r = reciprocal_sqrt(F(d.b), c.s.fpscr, false);
    fp_result(c, d, r, r, false);
}

// fctiw/fctiwz: the integer in the low word; the high word reads 0xfff80000 as on the 750.
template <bool Z>
static void f_fctiw(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    uint32_t f = c.s.fpscr & ~(FR | FI);
    uint64_t b = F(d.b);
    uint32_t exc = 0, word;
    bool up = false, inexact = false;
    if (is_nan(b)) {
        exc = VXCVI | (is_snan(b) ? VXSNAN : 0);
        word = 0x80000000;
    } else {
        long double v = as_double(b);
        volatile long double vv = v;
        std::fesetround(host_modes[Z ? 1 : (f & 3)]);
        volatile long double vri = rintl(vv); // volatile: keeps rintl inside the mode change
        std::fesetround(FE_TONEAREST);
        long double ri = vri;
        if (ri > 2147483647.0L) {
            exc = VXCVI;
            word = 0x7fffffff;
        } else if (ri < -2147483648.0L) {
            exc = VXCVI;
            word = 0x80000000;
        } else {
            word = uint32_t(int32_t(ri));
            inexact = ri != v;
            up = fabsl(ri) > fabsl(v);
            if (inexact)
                exc = XX;
        }
    }
    raise(f, exc);
    if (!((exc & VX_ALL) && (f & VE))) {
        F(d.d) = 0xfff8000000000000ull | word;
        if (up)
            f |= FR;
        if (inexact)
            f |= FI;
    }
    fp_complete(c, d, f);
}

// fsel and ps_sel: a >= 0 picks frC, anything else (a NaN too) frB; -0 counts as >= 0.
static bool select_c(uint64_t a) { return !is_nan(a) && ((a >> 63) == 0 || is_zero(a)); }

static void f_fsel(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    F(d.d) = select_c(F(d.a)) ? F(d.c) : F(d.b);
    fp_complete(c, d, c.s.fpscr);
}

enum { MV_MR, MV_NEG, MV_ABS, MV_NABS };
template <int OP>
static uint64_t moved(uint64_t b)
{
    return OP == MV_MR ? b : OP == MV_NEG ? b ^ DSIGN : OP == MV_ABS ? b & ~DSIGN : b | DSIGN;
}

template <int OP>
static void f_move(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    F(d.d) = moved<OP>(F(d.b));
    fp_complete(c, d, c.s.fpscr);
}

// fcmpu/fcmpo, and ps_cmpu0/1, ps_cmpo0/1 on one half.
template <bool ORDERED>
static void compare(core &c, const dinsn &d, uint64_t a, uint64_t b)
{
    uint32_t f = c.s.fpscr;
    uint32_t cc;
    if (is_nan(a) || is_nan(b)) {
        cc = 1;
        uint32_t exc = 0;
        bool snan = is_snan(a) || is_snan(b);
        if (snan)
            exc |= VXSNAN;
        if (ORDERED && (!snan || !(f & VE)))
            exc |= VXVC;
        raise(f, exc);
    } else {
        double x = as_double(a), y = as_double(b);
        cc = x < y ? 8 : x > y ? 4 : 2;
    }
    f = (f & ~FPCC) | cc << 12;
    set_cr_field(c.s, d.d >> 2, cc);
    f = summary(f);
    c.s.fpscr = f;
    if ((f & FEX) && (c.s.msr & (MSR_FE0 | MSR_FE1)))
        return c.program(SRR1_FP_ENABLED);
    c.s.pc += 4;
}

template <bool ORDERED>
static void f_fcmp(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    compare<ORDERED>(c, d, F(d.a), F(d.b));
}

static void f_mffs(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    F(d.d) = 0xfff8000000000000ull | c.s.fpscr;
    fp_complete(c, d, c.s.fpscr);
}

static void f_mtfsf(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    unsigned fm = (d.insn >> 17) & 0xff;
    uint32_t mask = 0;
    for (int i = 0; i < 8; i++)
        if (fm & (0x80 >> i))
            mask |= 0xf0000000u >> (4 * i);
    mask &= ~(FEX | VX);
    uint32_t v = uint32_t(F(d.b));
    fp_complete(c, d, (c.s.fpscr & ~mask) | (v & mask));
}

static void f_mtfsfi(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    unsigned field = d.d >> 2;
    uint32_t imm = (d.insn >> 12) & 0xf;
    uint32_t mask = 0xf0000000u >> (4 * field), v = (imm << 28) >> (4 * field);
    if (field == 0)
        mask &= ~(FEX | VX);
    fp_complete(c, d, (c.s.fpscr & ~mask) | (v & mask));
}

template <bool SET>
static void f_mtfsb(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    uint32_t bit = 0x80000000u >> d.d, f = c.s.fpscr;
    if (bit & (FEX | VX))
        bit = 0;
    if (SET)
        raise(f, bit);
    else
        f &= ~bit;
    fp_complete(c, d, f);
}

static void f_mcrfs(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    unsigned sf = d.a >> 2;
    uint32_t f = c.s.fpscr;
    set_cr_field(c.s, d.d >> 2, (f >> (28 - 4 * sf)) & 0xf);
    f &= ~((0xf0000000u >> (4 * sf)) & (FX | EXC_ALL));
    c.s.fpscr = summary(f);
    c.s.pc += 4;
}

// ---- loads and stores ----

template <bool SINGLE, bool UPD, bool IDX>
static void f_load(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    uint32_t ea = (UPD ? c.s.gpr[d.a] : (d.a ? c.s.gpr[d.a] : 0)) + (IDX ? c.s.gpr[d.b] : uint32_t(d.imm));
    if (ea & 3)
        return c.alignment(ea, d.insn);
    uint64_t v;
    if (SINGLE) {
        uint32_t w;
        if (!c.load<4>(ea, w))
            return;
        v = single_to_double(w);
    } else if (!c.load64(ea, v)) {
        return;
    }
    F(d.d) = v;
    if (SINGLE)
        P(d.d) = v;
    if (UPD)
        c.s.gpr[d.a] = ea;
    c.s.pc += 4;
}

enum { ST_DOUBLE, ST_SINGLE, ST_IWX };
template <int KIND, bool UPD, bool IDX>
static void f_store(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    uint32_t ea = (UPD ? c.s.gpr[d.a] : (d.a ? c.s.gpr[d.a] : 0)) + (IDX ? c.s.gpr[d.b] : uint32_t(d.imm));
    if (ea & 3)
        return c.alignment(ea, d.insn);
    uint64_t v = F(d.d);
    bool ok = KIND == ST_DOUBLE ? c.store64(ea, v)
                                : c.store<4>(ea, KIND == ST_SINGLE ? double_to_single(v) : uint32_t(v));
    if (!ok)
        return;
    if (UPD)
        c.s.gpr[d.a] = ea;
    c.s.pc += 4;
}

// ---- paired singles ----

// HID2 enables them (PSE opcode 4, LSQE the quantized loads and stores of opcodes 56-61), as
// each one runs; disabled, they are illegal whatever MSR[FP] says.
static bool ps_ok(core &c, uint32_t gate)
{
    if (!(c.s.hid2 & gate)) {
        c.illegal();
        return false;
    }
    return fp_ok(c);
}

// ps_add, ps_sub, ps_mul, ps_div and the multiply-adds: the operation on each half, rounded
// to single precision as the matching single-precision instruction.
template <int OP>
static void ps_arith(core &c, const dinsn &d)
{
    if (!ps_ok(c, HID2_PSE))
        return;
    uint32_t f = c.s.fpscr;
    fp_out r0 = arith_op<OP, true>(F(d.a), F(d.b), F(d.c), f);
    fp_out r1 = arith_op<OP, true>(P(d.a), P(d.b), P(d.c), f);
    fp_result(c, d, r0, r1, true);
}

// ps_muls0/1 (OP_MUL) and ps_madds0/1 (OP_MADD): each half of frA times one half of frC
// (plus the same half of frB).
template <int OP, bool C1>
static void ps_scalar(core &c, const dinsn &d)
{
    if (!ps_ok(c, HID2_PSE))
        return;
    uint32_t f = c.s.fpscr;
    uint64_t m = C1 ? P(d.c) : F(d.c);
    fp_out r0 = arith_op<OP, true>(F(d.a), F(d.b), m, f);
    fp_out r1 = arith_op<OP, true>(P(d.a), P(d.b), m, f);
    fp_result(c, d, r0, r1, true);
}

// ps_sum0: (A.ps0 + B.ps1, C.ps1); ps_sum1: (C.ps0, A.ps0 + B.ps1).  The copied half raises
// nothing, and FPRF, FR and FI describe ps0 as for every paired-single result.
template <bool SUM1>
static void ps_sum(core &c, const dinsn &d)
{
    if (!ps_ok(c, HID2_PSE))
        return;
    fp_out sum = arith_op<OP_ADD, true>(F(d.a), P(d.b), 0, c.s.fpscr);
    if (SUM1)
        fp_result(c, d, exact(F(d.c)), sum, true);
    else
        fp_result(c, d, sum, exact(P(d.c)), true);
}

// ps_res and ps_rsqrte: the estimate of each half, rounded to single precision.
template <bool RSQRT>
static void ps_estimate(core &c, const dinsn &d)
{
    if (!ps_ok(c, HID2_PSE))
        return;
    uint32_t f = c.s.fpscr;
    fp_out r0 = RSQRT ? reciprocal_sqrt(F(d.b), f, true) : reciprocal(F(d.b), f);
    fp_out r1 = RSQRT ? reciprocal_sqrt(P(d.b), f, true) : reciprocal(P(d.b), f);
    fp_result(c, d, r0, r1, true);
}

// Writes both halves of a move, merge or select (values copied unchanged, no FPSCR change).
static void ps_copy(core &c, const dinsn &d, uint64_t ps0, uint64_t ps1)
{
    F(d.d) = ps0;
    P(d.d) = ps1;
    fp_complete(c, d, c.s.fpscr);
}

static void ps_sel(core &c, const dinsn &d)
{
    if (!ps_ok(c, HID2_PSE))
        return;
    ps_copy(c, d, select_c(F(d.a)) ? F(d.c) : F(d.b), select_c(P(d.a)) ? P(d.c) : P(d.b));
}

template <int OP>
static void ps_move(core &c, const dinsn &d)
{
    if (!ps_ok(c, HID2_PSE))
        return;
    ps_copy(c, d, moved<OP>(F(d.b)), moved<OP>(P(d.b)));
}

// ps_mergeXY: ps0 from half X of frA, ps1 from half Y of frB.
template <bool A1, bool B1>
static void ps_merge(core &c, const dinsn &d)
{
    if (!ps_ok(c, HID2_PSE))
        return;
    ps_copy(c, d, A1 ? P(d.a) : F(d.a), B1 ? P(d.b) : F(d.b));
}

template <bool ORDERED, bool HALF1>
static void ps_cmp(core &c, const dinsn &d)
{
    if (!ps_ok(c, HID2_PSE))
        return;
    compare<ORDERED>(c, d, HALF1 ? P(d.a) : F(d.a), HALF1 ? P(d.b) : F(d.b));
}

// ---- quantized loads and stores ----

// An element format of a GQR: load scale in bits 29-24 and load type in 18-16, store scale in
// 13-8 and store type in 2-0, scales 6-bit signed.  Types 4, 5, 6, 7 are u8, u16, s8, s16; 0
// is a single-precision float, unscaled, and so are the reserved types 1-3.
struct quant_format {
    unsigned type, size; // size of one element in bytes
    int scale;
};

static quant_format format_of(unsigned type, int scale)
{
    return quant_format{type, type < 4 ? 4u : (type & 1) ? 2u : 1u, scale};
}
static quant_format load_format(uint32_t gqr) { return format_of((gqr >> 16) & 7, int32_t(gqr << 2) >> 26); }
static quant_format store_format(uint32_t gqr) { return format_of(gqr & 7, int32_t(gqr << 18) >> 26); }

// An element as loaded: a float as lfs converts it, an integer times 2^-scale (exact).
static uint64_t dequantize(uint32_t raw, const quant_format &q)
{
    if (q.size == 4)
        return single_to_double(raw);
    int32_t v = q.type == 4 ? int32_t(raw & 0xff)
              : q.type == 5 ? int32_t(raw & 0xffff)
              : q.type == 6 ? int32_t(int8_t(raw))
                            : int32_t(int16_t(raw));
    double x = std::ldexp(double(v), -q.scale);
    uint64_t bits;
    std::memcpy(&bits, &x, 8);
    return bits;
}

// An element as stored: a float as stfs converts it, an integer as value times 2^scale
// converted toward zero and saturated to the type's range (a NaN stores 0).
static uint32_t quantize(uint64_t bits, const quant_format &q)
{
    if (q.size == 4)
        return double_to_single(bits);
    bool sign = q.type & 2;
    double lo = sign ? (q.size == 1 ? -128.0 : -32768.0) : 0.0;
    double hi = q.size == 1 ? (sign ? 127.0 : 255.0) : (sign ? 32767.0 : 65535.0);
    double x = std::ldexp(as_double(bits), q.scale);
    int32_t v = is_nan(bits) ? 0 : x <= lo ? int32_t(lo) : x >= hi ? int32_t(hi) : int32_t(x);
    return uint32_t(v) & (q.size == 1 ? 0xffu : 0xffffu);
}

// One access of 1, 2, 4 or 8 bytes: a fault leaves memory (stores) as it was.
static bool load_bytes(core &c, uint32_t ea, unsigned n, uint64_t &v)
{
    uint32_t w;
    bool ok = n == 8 ? c.load64(ea, v) : n == 4 ? c.load<4>(ea, w) : n == 2 ? c.load<2>(ea, w) : c.load<1>(ea, w);
    if (ok && n != 8)
        v = w;
    return ok;
}

static bool store_bytes(core &c, uint32_t ea, unsigned n, uint64_t v)
{
    return n == 8 ? c.store64(ea, v) : n == 4 ? c.store<4>(ea, uint32_t(v)) : n == 2 ? c.store<2>(ea, uint32_t(v))
                                                                              : c.store<1>(ea, uint32_t(v));
}

// psq_l, psq_lu, psq_st, psq_stu (D-form, LSQE) and psq_lx, psq_lux, psq_stx, psq_stux
// (indexed, PSE).  d.c holds W (8) and the GQR number I.  ps0 is at EA, ps1 right after it;
// W = 1 moves ps0 alone (a load sets ps1 to 1.0).  The elements are one access.
template <bool STORE, bool UPD, bool IDX>
static void f_psq(core &c, const dinsn &d)
{
    if (!ps_ok(c, IDX ? HID2_PSE : HID2_LSQE))
        return;
    uint32_t ea = (UPD ? c.s.gpr[d.a] : (d.a ? c.s.gpr[d.a] : 0)) + (IDX ? c.s.gpr[d.b] : uint32_t(d.imm));
    uint32_t gqr = c.s.gqr[d.c & 7];
    bool single = d.c & 8;
    quant_format q = STORE ? store_format(gqr) : load_format(gqr);
    if (q.size == 4 && (ea & 3))
        return c.alignment(ea, d.insn);
    unsigned n = single ? q.size : 2 * q.size, bits = 8 * q.size;
    if (STORE) {
        uint64_t v = quantize(F(d.d), q);
        if (!single)
            v = v << bits | quantize(P(d.d), q);
        if (!store_bytes(c, ea, n, v))
            return;
    } else {
        uint64_t v;
        if (!load_bytes(c, ea, n, v))
            return;
        if (single) {
            F(d.d) = dequantize(uint32_t(v), q);
            P(d.d) = 0x3ff0000000000000ull; // 1.0
        } else {
            F(d.d) = dequantize(uint32_t(v >> bits), q);
            P(d.d) = dequantize(uint32_t(v), q);
        }
    }
    if (UPD)
        c.s.gpr[d.a] = ea;
    c.s.pc += 4;
}

static void f_illegal(core &c, const dinsn &d) { c.illegal(); }

// Primary opcode 4.  dcbz_l (extended opcode 1014) needs the locked cache, which is not
// modelled: it stays illegal, as does every undefined encoding.
static handler ps_handler(uint32_t insn, dinsn &d)
{
    unsigned xo5 = (insn >> 1) & 0x1f, xo = (insn >> 1) & 0x3ff;
    bool update = insn & 0x40; // the 6-bit extended opcode of the indexed quantized forms
    switch (xo5) {
    case 6: d.c = (insn >> 7) & 15; return update ? f_psq<false, true, true> : f_psq<false, false, true>;
    case 7: d.c = (insn >> 7) & 15; return update ? f_psq<true, true, true> : f_psq<true, false, true>;
    case 10: return ps_sum<false>;
    case 11: return ps_sum<true>;
    case 12: return ps_scalar<OP_MUL, false>;
    case 13: return ps_scalar<OP_MUL, true>;
    case 14: return ps_scalar<OP_MADD, false>;
    case 15: return ps_scalar<OP_MADD, true>;
    case 18: return ps_arith<OP_DIV>;
    case 20: return ps_arith<OP_SUB>;
    case 21: return ps_arith<OP_ADD>;
    case 23: return ps_sel;
    case 24: return ps_estimate<false>;
    case 25: return ps_arith<OP_MUL>;
    case 26: return ps_estimate<true>;
    case 28: return ps_arith<OP_MSUB>;
    case 29: return ps_arith<OP_MADD>;
    case 30: return ps_arith<OP_NMSUB>;
    case 31: return ps_arith<OP_NMADD>;
    }
    switch (xo) {
    case 0: return ps_cmp<false, false>;
    case 32: return ps_cmp<true, false>;
    case 64: return ps_cmp<false, true>;
    case 96: return ps_cmp<true, true>;
    case 40: return ps_move<MV_NEG>;
    case 72: return ps_move<MV_MR>;
    case 136: return ps_move<MV_NABS>;
    case 264: return ps_move<MV_ABS>;
    case 528: return ps_merge<false, false>;
    case 560: return ps_merge<false, true>;
    case 592: return ps_merge<true, false>;
    case 624: return ps_merge<true, true>;
    }
    return f_illegal;
}

handler fp_handler(uint32_t insn, dinsn &d)
{
    unsigned op = insn >> 26;
    unsigned xo5 = (insn >> 1) & 0x1f, xo = (insn >> 1) & 0x3ff;
    switch (op) {
    case 4: return ps_handler(insn, d);
    case 56: case 57: case 60: case 61:
        d.imm = int32_t(insn << 20) >> 20; // 12-bit displacement
        d.c = (insn >> 12) & 15;           // W, I
        return op == 56 ? f_psq<false, false, false> : op == 57 ? f_psq<false, true, false>
             : op == 60 ? f_psq<true, false, false> : f_psq<true, true, false>;
    case 48: return f_load<true, false, false>;
    case 49: return f_load<true, true, false>;
    case 50: return f_load<false, false, false>;
    case 51: return f_load<false, true, false>;
    case 52: return f_store<ST_SINGLE, false, false>;
    case 53: return f_store<ST_SINGLE, true, false>;
    case 54: return f_store<ST_DOUBLE, false, false>;
    case 55: return f_store<ST_DOUBLE, true, false>;
    case 31:
        switch (xo) {
        case 535: return f_load<true, false, true>;
        case 567: return f_load<true, true, true>;
        case 599: return f_load<false, false, true>;
        case 631: return f_load<false, true, true>;
        case 663: return f_store<ST_SINGLE, false, true>;
        case 695: return f_store<ST_SINGLE, true, true>;
        case 727: return f_store<ST_DOUBLE, false, true>;
        case 759: return f_store<ST_DOUBLE, true, true>;
        case 983: return f_store<ST_IWX, false, true>;
        }
        break;
    case 59:
        switch (xo5) {
        case 18: return f_arith<OP_DIV, true>;
        case 20: return f_arith<OP_SUB, true>;
        case 21: return f_arith<OP_ADD, true>;
        case 24: return f_fres;
        case 25: return f_arith<OP_MUL, true>;
        case 28: return f_arith<OP_MSUB, true>;
        case 29: return f_arith<OP_MADD, true>;
        case 30: return f_arith<OP_NMSUB, true>;
        case 31: return f_arith<OP_NMADD, true>;
        }
        break;
    case 63:
        switch (xo5) {
        case 18: return f_arith<OP_DIV, false>;
        case 20: return f_arith<OP_SUB, false>;
        case 21: return f_arith<OP_ADD, false>;
        case 23: return f_fsel;
        case 25: return f_arith<OP_MUL, false>;
        case 26: return f_frsqrte;
        case 28: return f_arith<OP_MSUB, false>;
        case 29: return f_arith<OP_MADD, false>;
        case 30: return f_arith<OP_NMSUB, false>;
        case 31: return f_arith<OP_NMADD, false>;
        }
        switch (xo) {
        case 0: return f_fcmp<false>;
        case 32: return f_fcmp<true>;
        case 12: return f_frsp;
        case 14: return f_fctiw<false>;
        case 15: return f_fctiw<true>;
        case 38: return f_mtfsb<true>;
        case 70: return f_mtfsb<false>;
        case 40: return f_move<MV_NEG>;
        case 72: return f_move<MV_MR>;
        case 136: return f_move<MV_NABS>;
        case 264: return f_move<MV_ABS>;
        case 64: return f_mcrfs;
        case 134: return f_mtfsfi;
        case 583: return f_mffs;
        case 711: return f_mtfsf;
        }
        break;
    }
    return f_illegal;
}

} // namespace sim

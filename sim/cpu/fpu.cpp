// Floating-point instructions with the FPSCR.  Arithmetic is computed once in x87 extended
// precision rounded to odd (toward zero, low bit set when inexact), which keeps enough bits
// for a single correct rounding to double or single precision done here in software; that
// rounding decides FR, FI, overflow and underflow (tininess before rounding) exactly, and
// applies the exponent adjustment of enabled overflow and underflow.  The estimates fres and
// frsqrte return the correctly rounded reciprocal (square root), well within the 750's bounds.
// fsqrt/fsqrts are absent on the 750 and raise the illegal-instruction exception.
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

// Stores an arithmetic result with its FPRF/FR/FI (or nothing when an enabled invalid or
// zero-divide exception suppresses it).
static void fp_result(core &c, const dinsn &d, uint32_t f, uint64_t bits, bool up, bool inexact,
                      uint32_t exc)
{
    f &= ~(FR | FI);
    raise(f, exc);
    bool suppressed = ((exc & VX_ALL) && (f & VE)) || ((exc & ZX) && (f & ZE));
    if (!suppressed) {
        F(d.d) = bits;
        if (up)
            f |= FR;
        if (inexact)
            f |= FI;
        f = (f & ~FPRF) | fprf_of(bits) << 12;
    }
    fp_complete(c, d, f);
}

static uint64_t nan_result(uint64_t b, bool single)
{
    b |= DQUIET;
    return single ? (b & 0xffffffffe0000000ull) : b;
}

enum { OP_ADD, OP_SUB, OP_MUL, OP_DIV, OP_MADD, OP_MSUB, OP_NMADD, OP_NMSUB };

template <int OP, bool SINGLE>
static void f_arith(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    uint32_t f = c.s.fpscr;
    const bool fma = OP >= OP_MADD;
    // Operands: a (frA), b (frB, the addend or divisor), m (frC, the multiplier).
    uint64_t a = F(d.a), b = F(d.b), m = F(d.c);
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
        return fp_result(c, d, f, nan_result(nan, SINGLE), false, false, exc);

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
        return fp_result(c, d, f, DEFAULT_NAN, false, false, exc);
    if (exc & ZX) {
        uint64_t inf = DEXP | ((a ^ b) & DSIGN);
        return fp_result(c, d, f, inf, false, false, exc);
    }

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
    fp_result(c, d, f, bits, r.up, r.inexact, exc);
}

static void f_frsp(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    uint32_t f = c.s.fpscr;
    uint64_t b = F(d.b);
    if (is_nan(b))
        return fp_result(c, d, f, nan_result(b, true), false, false, is_snan(b) ? VXSNAN : 0);
    uint32_t exc = 0;
    rounded r = round_value((long double)as_double(b), true, f, exc);
    fp_result(c, d, f, r.bits, r.up, r.inexact, exc);
}

// fres: the reciprocal, rounded to single precision.
static void f_fres(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    uint32_t f = c.s.fpscr;
    uint64_t b = F(d.b);
    if (is_nan(b))
        return fp_result(c, d, f, nan_result(b, true), false, false, is_snan(b) ? VXSNAN : 0);
    if (is_zero(b))
        return fp_result(c, d, f, DEXP | (b & DSIGN), false, false, ZX);
    if (is_inf(b))
        return fp_result(c, d, f, b & DSIGN, false, false, 0);
    uint32_t exc = 0;
    volatile long double vb = as_double(b);
    long double x = eval_odd([&]() -> long double { return 1.0L / vb; }, f & 3);
    rounded r = round_value(x, true, f, exc);
    fp_result(c, d, f, r.bits, r.up, r.inexact, exc);
}

// frsqrte: the reciprocal square root, rounded to double precision.
static void f_frsqrte(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    uint32_t f = c.s.fpscr;
    uint64_t b = F(d.b);
    if (is_nan(b))
        return fp_result(c, d, f, nan_result(b, false), false, false, is_snan(b) ? VXSNAN : 0);
    if (is_zero(b))
        return fp_result(c, d, f, DEXP | (b & DSIGN), false, false, ZX);
    if (b >> 63)
        return fp_result(c, d, f, DEFAULT_NAN, false, false, VXSQRT);
    if (is_inf(b))
        return fp_result(c, d, f, 0, false, false, 0);
    uint32_t exc = 0;
    long double x = 1.0L / sqrtl((long double)as_double(b));
    rounded r = round_value(x, false, f, exc);
    fp_result(c, d, f, r.bits, r.up, r.inexact, exc);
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

static void f_fsel(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    uint64_t a = F(d.a);
    bool ge = !is_nan(a) && ((a >> 63) == 0 || is_zero(a));
    F(d.d) = ge ? F(d.c) : F(d.b);
    fp_complete(c, d, c.s.fpscr);
}

enum { MV_MR, MV_NEG, MV_ABS, MV_NABS };
template <int OP>
static void f_move(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    uint64_t b = F(d.b);
    F(d.d) = OP == MV_MR ? b : OP == MV_NEG ? b ^ DSIGN : OP == MV_ABS ? b & ~DSIGN : b | DSIGN;
    fp_complete(c, d, c.s.fpscr);
}

template <bool ORDERED>
static void f_fcmp(core &c, const dinsn &d)
{
    if (!fp_ok(c))
        return;
    uint32_t f = c.s.fpscr;
    uint64_t a = F(d.a), b = F(d.b);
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

static void f_illegal(core &c, const dinsn &d) { c.illegal(); }

handler fp_handler(uint32_t insn, dinsn &d)
{
    unsigned op = insn >> 26;
    unsigned xo5 = (insn >> 1) & 0x1f, xo = (insn >> 1) & 0x3ff;
    switch (op) {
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

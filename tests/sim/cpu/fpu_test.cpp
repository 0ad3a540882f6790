// Floating-point behaviour the differential tests cannot compare with qemu-ppc: enabled
// exceptions (suppressed results, exponent adjustment, the FP-enabled program exception),
// FX only on a 0 -> 1 change, FR, fnmadd rounding before negation, fres of zero.
#include <cstring>

#include "cpu_test.h"

using namespace cputest;
using sim::stop_reason;

namespace {

// Feeds raw operand bits and an initial FPSCR to single floating-point instructions and compares
// the result bits and the final FPSCR. Operands pass through memory from 0x3000 on, written by
// put64() and loaded with lfd, and the result returns through stfd and get64(). The table cases
// run with the MSR FE bits clear, so an enabled exception shows only in FPSCR and the target; the
// last two tests set FE0 and expect the program exception at 0x700.
constexpr uint64_t ONE = 0x3ff0000000000000, TENTH = 0x3fb999999999999a, MAX = 0x7fefffffffffffff,
                   MIN_NORMAL = 0x0010000000000000, SENTINEL = 0x5555555555555555;
constexpr uint32_t FX = 0x80000000, FEX = 0x40000000, VX = 0x20000000, OX = 0x10000000,
                   UX = 0x08000000, ZX = 0x04000000, XX = 0x02000000, VXIMZ = 0x00100000,
                   FR = 0x00040000, FI = 0x00020000, VE = 0x80, OE = 0x40, UE = 0x20, ZE = 0x10;

// Fields are not masked, so each must fit its width. A multiply takes its second operand from frC:
// A(63, 4, 1, 0, 3, 25) is fmul f4,f1,f3.
uint32_t A(unsigned op, unsigned d, unsigned a, unsigned b, unsigned c, unsigned xo)
{
    return op << 26 | d << 21 | a << 16 | b << 11 | c << 6 | xo << 1;
}

struct fp_case {
    const char *what;
    uint32_t insn; // frD = f4, frA = f1, frB = f2, frC = f3
    uint64_t a, b, c;
    uint32_t fpscr_in;
    // SENTINEL here means that the instruction must not write its target.
    uint64_t result;
    // Includes the result class: 0x4000 positive normal, 0x5000 +infinity, 0x8000 negative normal,
    // 0x9000 -infinity.
    uint32_t fpscr_out;
};

// Adjusted exponents, worked through: MAX has biased exponent 2046, doubling makes it 2047, and
// less 1536 that is 511 (0x1ff). MIN_NORMAL has 1, halving makes it 0, and plus 1536 that is
// 0x600.
const fp_case cases[] = {
    {"invalid with VE: target unchanged", A(63, 4, 1, 0, 3, 25), 0x7ff0000000000000, 0, 0, VE,
     SENTINEL, FX | FEX | VX | VXIMZ | VE},
    {"divide by zero with ZE: target unchanged", A(63, 4, 1, 2, 0, 18), ONE, 0, 0, ZE, SENTINEL,
     FX | FEX | ZX | ZE},
    {"divide by zero without ZE: infinity", A(63, 4, 1, 2, 0, 18), ONE, 0, 0, 0, 0x7ff0000000000000,
     FX | ZX | 0x5000},
    {"overflow with OE: exponent less 1536", A(63, 4, 1, 0, 3, 25), MAX, 0, 0x4000000000000000, OE,
     0x1fffffffffffffff, FX | FEX | OX | OE | 0x4000},
    {"underflow with UE: exponent plus 1536", A(63, 4, 1, 0, 3, 25), MIN_NORMAL, 0, 0x3fe0000000000000,
     UE, 0x6000000000000000, FX | FEX | UX | UE | 0x4000},
    {"inexact with XX already set: FX stays clear", A(63, 4, 1, 2, 0, 21), ONE, TENTH, 0, XX,
     0x3ff199999999999a, XX | FR | FI | 0x4000},
    {"FR: rounding incremented the fraction", A(63, 4, 1, 2, 0, 21), ONE, TENTH, 0, 0,
     0x3ff199999999999a, FX | XX | FR | FI | 0x4000},
    // -(1 + 2^-60) rounded toward +infinity: the 750 rounds 1 + 2^-60 up to 1 + 2^-52, then negates.
    {"fnmadd rounds before negating", A(63, 4, 1, 2, 3, 31), ONE, 0x3c30000000000000, ONE, 2,
     0xbff0000000000001, FX | XX | FR | FI | 0x8000 | 2},
    {"fres of +0 is +infinity with ZX", A(59, 4, 0, 2, 0, 24), 0, 0, 0, 0, 0x7ff0000000000000,
     FX | ZX | 0x5000},
    {"fres of -0 is -infinity with ZX", A(59, 4, 0, 2, 0, 24), 0, 0x8000000000000000, 0, 0,
     0xfff0000000000000, FX | ZX | 0x9000},
};

class fpu_test : public cpu_test {
protected:
    void SetUp() override
    {
        cpu_test::SetUp();
        trap_vectors();
    }
    void put64(uint32_t pa, uint64_t v)
    {
        // High word first, the big-endian order in which lfd reads a double.
        bus.w32(pa, uint32_t(v >> 32));
        bus.w32(pa + 4, uint32_t(v));
    }
    uint64_t get64(uint32_t pa) { return uint64_t(bus.r32(pa)) << 32 | bus.r32(pa + 4); }
};

} // namespace

TEST_F(fpu_test, enabled_exceptions_fx_fr_and_the_750s_own_rules)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        make();
        trap_vectors();
        // mtfsf takes the low word of the register, which is where put64() leaves a 32-bit value.
        put64(0x3000, c.fpscr_in);
        put64(0x3008, c.a);
        put64(0x3010, c.b);
        put64(0x3018, c.c);
        put64(0x3020, SENTINEL);
        s().gpr[3] = 0x3000;
        // FPSCR is set first because the loads and the final stfd leave it alone, so what the test
        // reads at the end comes from the tested instruction at 0x1018.
        code(0x1000, {lfd(0, 3, 0), 0xfdfe058e /* mtfsf 0xff,0 */, lfd(1, 3, 8), lfd(2, 3, 16),
                      lfd(3, 3, 24), lfd(4, 3, 32), c.insn, stfd(4, 3, 40), b(0)});
        EXPECT_EQ(run(100), stop_reason::halted);
        EXPECT_EQ(s().pc, 0x1020u);
        EXPECT_EQ(get64(0x3028), c.result);
        EXPECT_EQ(s().fpscr, c.fpscr_out);
    }
}

TEST_F(fpu_test, enabled_exception_with_fe_bits_raises_the_program_exception)
{
    put64(0x3000, ZE);
    put64(0x3008, ONE);
    put64(0x3010, 0);
    s().gpr[3] = 0x3000;
    s().msr |= 0x800; // FE0
    // ZE without ZX leaves FEX clear, so mtfsf does not trap and the divide at 0x1010 is the first
    // instruction that can.
    code(0x1000, {lfd(0, 3, 0), 0xfdfe058e, lfd(1, 3, 8), lfd(2, 3, 16), A(63, 4, 1, 2, 0, 18), b(0)});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x700u);
    EXPECT_EQ(s().srr0, 0x1010u);
    EXPECT_EQ(s().srr1 & 0xffff0000, 0x00100000u);
}

TEST_F(fpu_test, enabling_fe_with_fex_already_set_traps_before_the_next_instruction)
{
    // FPSCR: ZX and ZE, so FEX is set; then mtmsr turns FE0 on.
    put64(0x3000, ZX | ZE);
    s().gpr[3] = 0x3000;
    // ME, FP and FE0: mtmsr replaces the whole MSR, so FP has to be included to stay on.
    s().gpr[4] = 0x1000 | 0x2000 | 0x800;
    code(0x1000, {lfd(0, 3, 0), 0xfdfe058e, mtmsr(4), li(5, 1), b(0)});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x700u);
    // SRR0 is the instruction after mtmsr, which has not run, whereas a trapping divide saves its
    // own address.
    EXPECT_EQ(s().srr0, 0x100cu);
    EXPECT_EQ(s().srr1 & 0xffff0000, 0x00100000u);
    EXPECT_EQ(s().gpr[5], 0u);
}

// Paired singles: the arithmetic, moves, merges and compares of opcode 4 on both halves of
// the FPRs, the quantized loads and stores with the GQRs, the HID2 gates, which plain FP
// instructions write ps1, and that every word of the paired-single opcodes decodes to an
// instruction or the illegal-instruction exception.  qemu-ppc does not implement them: every
// expected value is worked out by hand (rounded values with exact rational arithmetic).
#include <cmath>
#include <cstring>
#include <utility>

#include "cpu_test.h"

using namespace cputest;
using sim::stop_reason;

namespace {

// The whole file uses these as bit masks. PSE and LSQE are HID2 enables and the next three are MSR
// bits. ILLEGAL and FP_ENABLED are the SRR1 cause bits of the program exception, compared after
// masking with 0xffff0000 because the low half of SRR1 holds saved MSR bits.
constexpr uint32_t PSE = 0x20000000, LSQE = 0x80000000, MSR_FP = 0x2000, MSR_FE0 = 0x800, MSR_DR = 0x10;
constexpr uint32_t ILLEGAL = 0x00080000, FP_ENABLED = 0x00100000;
// FPSCR is compared as a whole word, so an expected value must also carry the summary bits: VX
// beside any VXxxx cause, FEX once a raised exception is enabled, and FX when a sticky bit is
// newly set.
constexpr uint32_t FX = 0x80000000, FEX = 0x40000000, VX = 0x20000000, OX = 0x10000000, ZX = 0x04000000,
                   XX = 0x02000000, VXSNAN = 0x01000000, VXISI = 0x00800000, VXVC = 0x00080000,
                   FR = 0x00040000, FI = 0x00020000, VXSQRT = 0x200, VE = 0x80, ZE = 0x10;
constexpr uint32_t POS = 0x4000, NEG = 0x8000; // FPRF of a positive / negative normal number
// SENTINEL is a pattern that none of the expected results uses, so finding it afterwards proves a
// half was not written. SIG_NAN with its quiet bit 0x0008000000000000 set becomes
// 0x7ffc000000000000, the result expected wherever a signalling NaN is an operand of arithmetic.
constexpr uint64_t SENTINEL = 0x5555555555555555, QUIET_NAN = 0x7ff8000000000000, SIG_NAN = 0x7ff4000000000000,
                   PLUS_INF = 0x7ff0000000000000, MINUS_INF = 0xfff0000000000000, MINUS_ZERO = 0x8000000000000000;

// Expected values are held as bit patterns because comparing doubles would treat -0 and +0 as
// equal and a NaN as different from itself. memcpy reads the bits without breaking the aliasing
// rules.
uint64_t fb(double x)
{
    uint64_t b;
    std::memcpy(&b, &x, 8);
    return b;
}
double bf(uint64_t b)
{
    double x;
    std::memcpy(&x, &b, 8);
    return x;
}

using pair = std::pair<uint64_t, uint64_t>;
// In every pair the first member is ps0 and the second is ps1.
pair P(double a, double b) { return {fb(a), fb(b)}; }

// Encoders of opcode 4 (A-form and X-form fields as the assembler writes them) and of the
// quantized loads and stores.
uint32_t PA(unsigned xo, unsigned d, unsigned a, unsigned b, unsigned c, unsigned rc = 0)
{
    // Fields are not masked, so a register number above 31 would spill into its neighbour. As an
    // example, ps_add(4, 1, 2) gives 0x10000000 | 0x00800000 | 0x00010000 | 0x00001000 | 21 << 1 =
    // 0x1081102a.
    return 4u << 26 | d << 21 | a << 16 | b << 11 | c << 6 | xo << 1 | rc;
}
uint32_t PX(unsigned xo, unsigned d, unsigned a, unsigned b, unsigned rc = 0)
{
    // Here xo is ten bits wide and covers the place where the A-form keeps its C register, which
    // is why this form has no C operand.
    return 4u << 26 | d << 21 | a << 16 | b << 11 | xo << 1 | rc;
}
uint32_t ps_add(unsigned d, unsigned a, unsigned b) { return PA(21, d, a, b, 0); }
uint32_t ps_sub(unsigned d, unsigned a, unsigned b) { return PA(20, d, a, b, 0); }
uint32_t ps_div(unsigned d, unsigned a, unsigned b, unsigned rc = 0) { return PA(18, d, a, b, 0, rc); }
uint32_t ps_mul(unsigned d, unsigned a, unsigned c) { return PA(25, d, a, 0, c); }
// The multiply-add encoders take A, C, B in assembler order, while PA takes A, B, C. The swap in
// each of these lines is intended; passing the arguments straight through would exchange the
// multiplier and the addend.
uint32_t ps_madd(unsigned d, unsigned a, unsigned c, unsigned b) { return PA(29, d, a, b, c); }
uint32_t ps_msub(unsigned d, unsigned a, unsigned c, unsigned b) { return PA(28, d, a, b, c); }
uint32_t ps_nmadd(unsigned d, unsigned a, unsigned c, unsigned b) { return PA(31, d, a, b, c); }
uint32_t ps_nmsub(unsigned d, unsigned a, unsigned c, unsigned b) { return PA(30, d, a, b, c); }
uint32_t ps_sum0(unsigned d, unsigned a, unsigned c, unsigned b) { return PA(10, d, a, b, c); }
uint32_t ps_sum1(unsigned d, unsigned a, unsigned c, unsigned b) { return PA(11, d, a, b, c); }
uint32_t ps_muls0(unsigned d, unsigned a, unsigned c) { return PA(12, d, a, 0, c); }
uint32_t ps_muls1(unsigned d, unsigned a, unsigned c) { return PA(13, d, a, 0, c); }
uint32_t ps_madds0(unsigned d, unsigned a, unsigned c, unsigned b) { return PA(14, d, a, b, c); }
uint32_t ps_madds1(unsigned d, unsigned a, unsigned c, unsigned b) { return PA(15, d, a, b, c); }
uint32_t ps_sel(unsigned d, unsigned a, unsigned c, unsigned b) { return PA(23, d, a, b, c); }
uint32_t ps_res(unsigned d, unsigned b) { return PA(24, d, 0, b, 0); }
uint32_t ps_rsqrte(unsigned d, unsigned b) { return PA(26, d, 0, b, 0); }
uint32_t ps_neg(unsigned d, unsigned b) { return PX(40, d, 0, b); }
uint32_t ps_mr(unsigned d, unsigned b) { return PX(72, d, 0, b); }
uint32_t ps_nabs(unsigned d, unsigned b) { return PX(136, d, 0, b); }
uint32_t ps_abs(unsigned d, unsigned b) { return PX(264, d, 0, b); }
// xy is a two-bit number from 0 to 3: its high bit picks the half of A that goes to ps0, its low
// bit the half of B that goes to ps1. ps_merge10 is xy = 2, so xo = 528 + 64 = 592.
uint32_t ps_merge(unsigned xy, unsigned d, unsigned a, unsigned b) { return PX(528 + 32 * xy, d, a, b); }
// The CR field number sits in the upper three bits of the five-bit D field, hence the shift by
// two: field 6 is encoded as 24.
uint32_t ps_cmp(unsigned xo, unsigned crf, unsigned a, unsigned b) { return PX(xo, crf << 2, a, b); }
constexpr unsigned CMPU0 = 0, CMPO0 = 32, CMPU1 = 64, CMPO1 = 96;
// psq_l (56), psq_lu (57), psq_st (60), psq_stu (61) frS, d(rA), W, I
uint32_t psq(unsigned op, unsigned f, unsigned a, int disp, unsigned w, unsigned i)
{
    // The displacement is a signed 12-bit number. Without the mask the sign bits of a negative one
    // would overwrite I, W, rA and the opcode; -4 becomes 0xffc.
    return op << 26 | f << 21 | a << 16 | w << 15 | i << 12 | (uint32_t(disp) & 0xfff);
}
// psq_lx (6), psq_stx (7), psq_lux (38), psq_stux (39) frS, rA, rB, W, I
uint32_t psqx(unsigned xo, unsigned f, unsigned a, unsigned b, unsigned w, unsigned i)
{
    return 4u << 26 | f << 21 | a << 16 | b << 11 | w << 10 | i << 7 | xo << 1;
}
uint32_t A(unsigned op, unsigned d, unsigned a, unsigned b, unsigned c, unsigned xo)
{
    return op << 26 | d << 21 | a << 16 | b << 11 | c << 6 | xo << 1;
}

// Fixture for all the tests. Table-driven tests call fresh() again for each case, since FPSCR bits
// are sticky and a bit left by one case would falsify the next. Several tests compare FPSCR with
// an exact value without writing it first, so they depend on fresh() leaving it zero.
class paired_test : public cpu_test {
protected:
    void SetUp() override { fresh(); }
    // Both gates are open by default, so only the tests about HID2 need to pass a value. HID2 is
    // assigned after make(), as part of the state each case starts from.
    void fresh(uint32_t hid2 = PSE | LSQE)
    {
        make();
        trap_vectors();
        s().hid2 = hid2;
    }
    // Writes both halves directly into the CPU state, without an instruction, so values that no
    // single-precision load could produce, such as -1e-300, can be set up too. The one-argument
    // overload reads them back in the same order.
    void fpr(unsigned n, pair v)
    {
        s().fpr[n] = v.first;
        s().ps1[n] = v.second;
    }
    pair fpr(unsigned n) { return {s().fpr[n], s().ps1[n]}; }
    // Runs one instruction at 0x1000; true when it completed (pc moved on to the halt).
    bool run_one(uint32_t insn)
    {
        // The instruction is followed by a branch to itself, which is where a completed
        // instruction halts, at 0x1004. An exception halts at its vector instead, so the result is
        // false and the caller can check pc, SRR0 and SRR1. Only pc and the code words are set
        // here; registers keep what the caller put there.
        code(0x1000, {insn, b(0)});
        s().pc = 0x1000;
        EXPECT_EQ(run(100), stop_reason::halted);
        return s().pc == 0x1004;
    }
};

// Tests compare these strings instead of the pairs so that a failure prints both halves in hex.
// Sixteen fixed digits per half make equal strings mean equal bits. The text needs 37 bytes with
// its terminator, well within the buffer.
std::string show(pair p)
{
    char t[64];
    snprintf(t, sizeof t, "(%016llx, %016llx)", (unsigned long long)p.first, (unsigned long long)p.second);
    return t;
}

} // namespace

// f1 = A, f2 = B, f3 = C; the result in f4 (which holds SENTINEL in both halves before).
TEST_F(paired_test, arithmetic_on_each_half_rounded_to_single)
{
    // The two halves differ in every operand so that a mix-up shows in the result. ps_sum0 adds
    // A's ps0 to B's ps1, 2.5 + 51 = 53.5, and takes ps1 = 1.0 from C. ps_madds0 uses C's ps0 for
    // both halves: 2.5 * 1.5 + 4 = 7.75 and 50 * 1.5 + 51 = 126.
    const pair a = P(2.5, 50.0), b = P(4.0, 51.0), c = P(1.5, 1.0), m = P(-2.5, 50.0);
    // Sticky exception bits are collected from both halves, while FPRF, FR and FI describe ps0
    // alone. Moves start with XX set to show that they neither clear nor add a bit. If an enabled
    // exception occurs in either half, neither half of the target is written and FPRF stays as it
    // was, which is why those rows lack POS.
    struct {
        const char *what;
        uint32_t insn;
        pair a, b, c;
        uint32_t fpscr_in;
        pair result;
        uint32_t fpscr;
    } cases[] = {
        {"ps_add", ps_add(4, 1, 2), a, b, c, 0, P(6.5, 101.0), POS},
        {"ps_sub", ps_sub(4, 1, 2), a, b, c, 0, P(-1.5, -1.0), NEG},
        {"ps_mul A*C", ps_mul(4, 1, 3), a, b, c, 0, P(3.75, 50.0), POS},
        // 50/51 rounds up to 0x3f7afafb: the rounding is in ps1 alone (XX, no FR/FI).
        {"ps_div, inexact ps1", ps_div(4, 1, 2), a, b, c, 0, {fb(0.625), 0x3fef5f5f60000000}, FX | XX | POS},
        // 1/3 rounds up to 0x3eaaaaab: FR and FI describe ps0.
        {"ps_div, inexact ps0", ps_div(4, 1, 2), P(1.0, 2.5), P(3.0, 4.0), c, 0, {0x3fd5555560000000, fb(0.625)},
         FX | XX | FR | FI | POS},
        // 1 + 2^-30 rounds down to 1.0 in single precision.
        {"ps_add, ps0 rounded down", ps_add(4, 1, 2), P(1.0, 1.0), {0x3e10000000000000, fb(1.0)}, c, 0,
         P(1.0, 2.0), FX | XX | FI | POS},
        {"ps_madd A*C+B", ps_madd(4, 1, 3, 2), a, b, c, 0, P(7.75, 101.0), POS},
        {"ps_msub A*C-B", ps_msub(4, 1, 3, 2), a, b, c, 0, P(-0.25, -1.0), NEG},
        {"ps_nmadd", ps_nmadd(4, 1, 3, 2), a, b, c, 0, P(-7.75, -101.0), NEG},
        {"ps_nmsub", ps_nmsub(4, 1, 3, 2), a, b, c, 0, P(0.25, 1.0), POS},
        {"ps_sum0", ps_sum0(4, 1, 3, 2), a, b, c, 0, P(53.5, 1.0), POS},
        {"ps_sum1", ps_sum1(4, 1, 3, 2), a, b, c, 0, P(1.5, 53.5), POS},
        {"ps_muls0", ps_muls0(4, 1, 3), a, b, c, 0, P(3.75, 75.0), POS},
        {"ps_muls1", ps_muls1(4, 1, 3), a, b, c, 0, P(2.5, 50.0), POS},
        {"ps_madds0", ps_madds0(4, 1, 3, 2), a, b, c, 0, P(7.75, 126.0), POS},
        {"ps_madds1", ps_madds1(4, 1, 3, 2), a, b, c, 0, P(6.5, 101.0), POS},
        // 2^127 * 4 overflows single precision in ps1 alone.
        {"ps_mul, overflow in ps1", ps_mul(4, 1, 3), {fb(1.0), 0x47e0000000000000}, b, P(1.0, 4.0), 0,
         {fb(1.0), PLUS_INF}, FX | OX | XX | POS},
        // Moves and merges copy values and leave the FPSCR alone.
        {"ps_merge00", ps_merge(0, 4, 1, 3), a, b, c, XX, P(2.5, 1.5), XX},
        {"ps_merge01", ps_merge(1, 4, 1, 3), a, b, c, XX, P(2.5, 1.0), XX},
        {"ps_merge10", ps_merge(2, 4, 1, 3), a, b, c, XX, P(50.0, 1.5), XX},
        {"ps_merge11", ps_merge(3, 4, 1, 3), a, b, c, XX, P(50.0, 1.0), XX},
        {"ps_neg", ps_neg(4, 2), a, m, c, XX, P(2.5, -50.0), XX},
        {"ps_abs", ps_abs(4, 2), a, m, c, XX, P(2.5, 50.0), XX},
        {"ps_nabs", ps_nabs(4, 2), a, m, c, XX, P(-2.5, -50.0), XX},
        {"ps_mr", ps_mr(4, 2), a, {fb(-2.5), SIG_NAN}, c, XX, {fb(-2.5), SIG_NAN}, XX},
        // Exceptions: the bits of both halves, FPRF from ps0.
        {"invalid (inf - inf) in ps1 alone sets VX", ps_add(4, 1, 2), {fb(1.0), PLUS_INF}, {fb(1.0), MINUS_INF}, c, 0,
         {fb(2.0), QUIET_NAN}, FX | VX | VXISI | POS},
        {"... with VE: target unchanged", ps_add(4, 1, 2), {fb(1.0), PLUS_INF}, {fb(1.0), MINUS_INF}, c, VE,
         {SENTINEL, SENTINEL}, FX | FEX | VX | VXISI | VE},
        {"signalling NaN in ps1", ps_mul(4, 1, 3), {fb(2.0), SIG_NAN}, b, P(1.0, 1.0), 0, {fb(2.0), 0x7ffc000000000000},
         FX | VX | VXSNAN | POS},
        {"zero divide in ps1", ps_div(4, 1, 2), P(1.0, 1.0), P(1.0, 0.0), c, 0, {fb(1.0), PLUS_INF}, FX | ZX | POS},
        {"... with ZE: target unchanged", ps_div(4, 1, 2), P(1.0, 1.0), P(1.0, 0.0), c, ZE, {SENTINEL, SENTINEL},
         FX | FEX | ZX | ZE},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        fresh();
        fpr(1, k.a);
        fpr(2, k.b);
        fpr(3, k.c);
        // The target is filled after fresh() and before the run, so the rows with VE or ZE can
        // tell an untouched register from one that received a result.
        fpr(4, {SENTINEL, SENTINEL});
        s().fpscr = k.fpscr_in;
        // Rows with an enabled exception complete as well, because this test does not set
        // MSR[FE0]. The next test sets it and expects the trap.
        EXPECT_TRUE(run_one(k.insn));
        EXPECT_EQ(show(fpr(4)), show(k.result));
        EXPECT_EQ(s().fpscr, k.fpscr);
    }
}

TEST_F(paired_test, record_form_copies_fpscr_to_cr1_and_enabled_exceptions_trap)
{
    fpr(1, P(2.5, 50.0));
    fpr(2, P(4.0, 51.0));
    s().cr = 0;
    // 50/51 is inexact, so FPSCR becomes FX | XX | POS. The record form copies only its top four
    // bits, which are 8 (FX alone; XX lies lower), into CR1, the second nibble of CR.
    EXPECT_TRUE(run_one(ps_div(4, 1, 2, 1)));
    EXPECT_EQ(s().cr, 0x08000000u); // CR1 = FX FEX VX OX
    // An enabled zero divide in ps1 with MSR[FE0]: the FP-enabled program exception at the
    // instruction, the target unchanged.
    fresh();
    s().msr |= MSR_FE0;
    fpr(1, P(1.0, 1.0));
    fpr(2, P(1.0, 0.0));
    fpr(4, {SENTINEL, SENTINEL});
    s().fpscr = ZE;
    EXPECT_FALSE(run_one(ps_div(4, 1, 2)));
    EXPECT_EQ(s().pc, 0x700u);
    // SRR0 holds the address of the ps_div itself, not of the next instruction, so a handler can
    // examine or restart it.
    EXPECT_EQ(s().srr0, 0x1000u);
    EXPECT_EQ(s().srr1 & 0xffff0000, FP_ENABLED);
    EXPECT_EQ(show(fpr(4)), show({SENTINEL, SENTINEL}));
}

// Each half of A decides separately: C if it is greater than or equal to zero, otherwise B. For
// the first row, -0 selects 1.5 from C and the NaN selects 51 from B. The -1e-300 row shows that
// the test looks at the full double: rounded to single it would turn into -0 and select C.
TEST_F(paired_test, select_treats_minus_zero_as_nonnegative_and_nan_as_not)
{
    const pair b = P(4.0, 51.0), c = P(1.5, 1.0);
    struct {
        pair a, result;
    } cases[] = {
        {{MINUS_ZERO, QUIET_NAN}, P(1.5, 51.0)},
        {{fb(-1.0), 0}, P(4.0, 1.0)},
        {{MINUS_INF, PLUS_INF}, P(4.0, 1.0)},
        {{SIG_NAN, fb(-1e-300)}, P(4.0, 51.0)},
        {{fb(2.0), fb(3.0)}, P(1.5, 1.0)},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(show(k.a));
        fresh();
        fpr(1, k.a);
        fpr(2, b);
        fpr(3, c);
        EXPECT_TRUE(run_one(ps_sel(4, 1, 3, 2)));
        EXPECT_EQ(show(fpr(4)), show(k.result));
        EXPECT_EQ(s().fpscr, 0u) << "no exception, not even for a signalling NaN";
    }
}

TEST_F(paired_test, compares_set_the_cr_field_and_fpcc_from_one_half)
{
    // cc is the CR nibble: 8 less, 4 greater, 2 equal, 1 unordered. The same four bits appear in
    // FPSCR shifted left by 12, so less is 0x8000. The unused half often holds values that would
    // compare differently, so reading the wrong half fails. Only the ordered form raises VXVC for
    // a quiet NaN.
    struct {
        const char *what;
        unsigned xo;
        pair a, b;
        uint32_t cc, fpscr;
    } cases[] = {
        {"ps_cmpu0 1 < 2", CMPU0, P(1.0, 5.0), P(2.0, 5.0), 8, 0x8000},
        {"ps_cmpu1 5 == 5", CMPU1, P(1.0, 5.0), P(2.0, 5.0), 2, 0x2000},
        {"ps_cmpo1 3 > 2", CMPO1, P(9.0, 3.0), P(1.0, 2.0), 4, 0x4000},
        {"ps_cmpo0 -0 == +0", CMPO0, {MINUS_ZERO, 0}, {0, 0}, 2, 0x2000},
        {"ps_cmpu0 with a quiet NaN: unordered, no exception", CMPU0, {QUIET_NAN, 0}, P(1.0, 1.0), 1, 0x1000},
        {"ps_cmpo0 with a quiet NaN: VXVC", CMPO0, {QUIET_NAN, 0}, P(1.0, 1.0), 1, FX | VX | VXVC | 0x1000},
        {"ps_cmpu1 with a signalling NaN in ps1", CMPU1, P(1.0, 1.0), {0, SIG_NAN}, 1, FX | VX | VXSNAN | 0x1000},
        {"ps_cmpu0 ignores a NaN in ps1", CMPU0, {fb(1.0), QUIET_NAN}, {fb(1.0), SIG_NAN}, 2, 0x2000},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        fresh();
        fpr(1, k.a);
        fpr(2, k.b);
        // CR starts as all ones so that a write outside field 6 would show. Field 6 is the second
        // nibble from the right; for less the expected word is 0xffffff0f | 8 << 4 = 0xffffff8f.
        s().cr = 0xffffffff;
        EXPECT_TRUE(run_one(ps_cmp(k.xo, 6, 1, 2)));
        EXPECT_EQ(s().cr, 0xffffff0fu | k.cc << 4);
        EXPECT_EQ(s().fpscr, k.fpscr);
    }
}

// The estimates may differ from the true value by 1/4096 of it (correctly rounded is allowed);
// their special cases are exact.
TEST_F(paired_test, estimates_within_the_bound_and_their_special_cases)
{
    // Besides the relative bound, the value must survive a round trip through float, since the
    // estimates deliver single-precision results. For 1/51 the allowed error is about 4.8e-6. A
    // NaN fails both comparisons, and want must not be zero or the bound would shrink to nothing.
    auto near = [](uint64_t got, double want) {
        double g = bf(got);
        return std::fabs(g - want) <= std::fabs(want) / 4096 && double(float(g)) == g;
    };
    fpr(2, P(4.0, 51.0));
    EXPECT_TRUE(run_one(ps_res(4, 2)));
    EXPECT_TRUE(near(s().fpr[4], 0.25) && near(s().ps1[4], 1.0 / 51)) << show(fpr(4));
    EXPECT_TRUE(run_one(ps_rsqrte(4, 2)));
    EXPECT_TRUE(near(s().fpr[4], 0.5) && near(s().ps1[4], 1.0 / std::sqrt(51.0))) << show(fpr(4));

    // ps0 is +infinity throughout, whose estimate is exactly +0 (FPRF 0x02).
    struct {
        const char *what;
        uint32_t insn;
        uint64_t b1, result1;
        uint32_t fpscr;
    } cases[] = {
        {"ps_res of +0 in ps1", ps_res(4, 2), 0, PLUS_INF, FX | ZX | 0x2000},
        {"ps_res of -inf in ps1", ps_res(4, 2), MINUS_INF, MINUS_ZERO, 0x2000},
        {"ps_res of a signalling NaN in ps1", ps_res(4, 2), SIG_NAN, 0x7ffc000000000000, FX | VX | VXSNAN | 0x2000},
        {"ps_rsqrte of -1 in ps1", ps_rsqrte(4, 2), fb(-1.0), QUIET_NAN, FX | VX | VXSQRT | 0x2000},
        {"ps_rsqrte of -0 in ps1", ps_rsqrte(4, 2), MINUS_ZERO, MINUS_INF, FX | ZX | 0x2000},
        {"ps_rsqrte of +inf in ps1", ps_rsqrte(4, 2), PLUS_INF, 0, 0x2000},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        fresh();
        // With ps0 fixed at +infinity, FPRF is always that of +0, 0x2000, whatever ps1 gives. The
        // exception bits in the expected word can therefore come only from ps1.
        fpr(2, {PLUS_INF, k.b1});
        EXPECT_TRUE(run_one(k.insn));
        EXPECT_EQ(show(fpr(4)), show({0, k.result1}));
        EXPECT_EQ(s().fpscr, k.fpscr);
    }
}

// Plain FP instructions: single-precision loads and arithmetic write both halves, everything
// else ps0 only, whatever HID2 holds.
TEST_F(paired_test, single_precision_results_reach_ps1_and_others_keep_it)
{
    // The flag both says whether ps1 must receive a copy of the ps0 result or keep its sentinel.
    struct {
        const char *what;
        uint32_t insn;
        bool both;
    } cases[] = {
        {"lfs", D(48, 4, 3, 0), true},
        {"lfsu", D(49, 4, 3, 0), true},
        {"lfsx", X(4, 3, 5, 535), true},
        {"lfsux", X(4, 3, 5, 567), true},
        {"fadds", A(59, 4, 1, 2, 0, 21), true},
        {"fmadds", A(59, 4, 1, 2, 2, 29), true},
        {"fres", A(59, 4, 0, 2, 0, 24), true},
        {"frsp", A(63, 4, 0, 1, 0, 12), true},
        {"lfd", lfd(4, 3, 0), false},
        {"lfdx", X(4, 3, 5, 599), false},
        {"fadd", A(63, 4, 1, 2, 0, 21), false},
        {"fmr", A(63, 4, 0, 1, 0, 72), false},
        {"fneg", A(63, 4, 0, 1, 0, 40), false},
        {"fsel", A(63, 4, 1, 2, 2, 23), false},
        {"fctiwz", A(63, 4, 0, 1, 0, 15), false},
        {"frsqrte", A(63, 4, 0, 2, 0, 26), false},
        {"mffs", A(63, 4, 0, 0, 0, 583), false},
    };
    // The copying must not depend on the paired-single enable, so the whole table runs with the
    // bit clear and again with it set.
    for (uint32_t hid2 : {0u, PSE}) {
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(k.what) + (hid2 ? " with PSE" : " with HID2 = 0"));
            fresh(hid2);
            bus.w32(0x3000, 0x40200000); // 2.5f, and the double 2.5 after it
            bus.w32(0x3008, 0x40040000);
            bus.w32(0x300c, 0);
            s().gpr[3] = 0x3000;
            s().gpr[5] = 0;
            // The ps1 inputs differ from ps0 so that a paired operation done by mistake is
            // visible: fadds must give 1.5 + 4 = 5.5 in both halves, where adding the ps1 halves
            // would give -16.
            fpr(1, P(1.5, -7.0));
            fpr(2, P(4.0, -9.0));
            fpr(4, {SENTINEL, SENTINEL});
            // The choice affects only lfd and lfdx; the other rows with both false do not use r3.
            // With r5 = 0 the indexed forms address the same place as the displacement forms.
            if (!k.both)
                s().gpr[3] = 0x3008; // the double-precision loads read the double
            EXPECT_TRUE(run_one(k.insn));
            EXPECT_NE(s().fpr[4], SENTINEL);
            EXPECT_EQ(s().ps1[4], k.both ? s().fpr[4] : SENTINEL) << show(fpr(4));
        }
    }
    // Stores read ps0.
    fresh(PSE);
    fpr(1, P(1.5, -7.0));
    s().gpr[3] = 0x3000;
    EXPECT_TRUE(run_one(D(52, 1, 3, 0))); // stfs
    // 0x3fc00000 is 1.5 as a single, the ps0 value. Had the store taken ps1, the word would be
    // that of -7, 0xc0e00000.
    EXPECT_EQ(bus.r32(0x3000), 0x3fc00000u);
    EXPECT_TRUE(run_one(stfd(1, 3, 8)));
    EXPECT_EQ(bus.r32(0x3008), 0x3ff80000u);
}

// The indexed quantized forms belong to opcode 4 and need PSE, while the displacement forms have
// their own opcodes and need LSQE. Each instruction runs with neither gate, with each alone and
// with both, so accepting the wrong bit fails.
TEST_F(paired_test, hid2_gates_are_checked_when_the_instruction_runs)
{
    struct {
        const char *what;
        uint32_t insn;
        uint32_t gate; // 0: illegal under every HID2
    } insns[] = {
        {"ps_add", ps_add(4, 1, 2), PSE},
        {"ps_merge10", ps_merge(2, 4, 1, 2), PSE},
        {"ps_cmpo1", ps_cmp(CMPO1, 1, 1, 2), PSE},
        {"psq_lx", psqx(6, 4, 3, 0, 0, 0), PSE},
        {"psq_stux", psqx(39, 4, 3, 0, 0, 0), PSE},
        {"psq_l", psq(56, 4, 3, 0, 0, 0), LSQE},
        {"psq_lu", psq(57, 4, 3, 0, 0, 0), LSQE},
        {"psq_st", psq(60, 4, 3, 0, 0, 0), LSQE},
        {"psq_stu", psq(61, 4, 3, 0, 0, 0), LSQE},
        {"dcbz_l (the locked cache is not modelled)", PX(1014, 0, 3, 0), 0},
    };
    for (const auto &k : insns)
        for (uint32_t hid2 : {0u, PSE, LSQE, PSE | LSQE, 0xffffffffu})
            for (bool fp : {true, false}) {
                SCOPED_TRACE(std::string(k.what) + " HID2 " + std::to_string(hid2) + (fp ? " FP" : " no FP"));
                fresh(hid2);
                if (!fp)
                    s().msr &= ~MSR_FP;
                s().gpr[3] = 0x3000;
                // A gate of 0 makes this false for every HID2, including all ones, which is how
                // dcbz_l is expected to be illegal throughout.
                bool enabled = k.gate && (hid2 & k.gate);
                bool ran = run_one(k.insn);
                EXPECT_EQ(ran, enabled && fp);
                // The gate takes precedence over MSR[FP]: with the gate closed and FP off, the
                // exception is the illegal instruction at 0x700, not FP unavailable at 0x800. The
                // second branch covers an open gate with FP off.
                if (!enabled) {
                    EXPECT_EQ(s().pc, 0x700u);
                    EXPECT_EQ(s().srr1 & 0xffff0000, ILLEGAL);
                } else if (!fp) {
                    EXPECT_EQ(s().pc, 0x800u);
                    EXPECT_EQ(s().srr0, 0x1000u);
                }
            }

    // A decoded ps_add runs, HID2 is cleared, and the same decoded word is illegal next time.
    fresh(PSE);
    s().gpr[5] = 0;
    // The loop is ps_add at 0x1000, the move of r5 = 0 to HID2 (SPR 920) at 0x1004, and a branch
    // back by 8 bytes from 0x1008. A gate checked only at decoding would let the second pass
    // through ps_add succeed.
    code(0x1000, {ps_add(4, 1, 2), mtspr(920, 5), b(-8)});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x700u);
    EXPECT_EQ(s().srr0, 0x1000u);
    EXPECT_EQ(s().srr1 & 0xffff0000, ILLEGAL);
}

// GQR2 = 0x02040307: loads u8 with scale 2, stores s16 with scale 3.
TEST_F(paired_test, quantized_loads_dequantize_every_type)
{
    // Loads use the upper half of the GQR: the type in bits 0x00070000 and a signed six-bit scale
    // in 0x3f000000. An integer is divided by 2^scale, so the byte 10 with scale 2 gives 2.5, and
    // 0xff as s8 with scale field 0x3e, which is -2, gives -1 * 4 = -4. With W = 1 one element is
    // loaded and ps1 becomes 1.0.
    struct {
        const char *what;
        uint32_t gqr; // GQR2
        uint32_t insn; // r3 = 0x3000, r4 = 0x10
        uint32_t ea;
        std::vector<uint8_t> bytes;
        pair result;
        uint32_t r3;
    } cases[] = {
        {"u8, scale 2", 0x02040307, psq(56, 4, 3, 0, 0, 2), 0x3000, {10, 200}, P(2.5, 50.0), 0x3000},
        {"u8, W = 1", 0x02040307, psq(56, 4, 3, 0, 1, 2), 0x3000, {10, 200}, P(2.5, 1.0), 0x3000},
        {"float", 0, psq(56, 4, 3, 0, 0, 2), 0x3000, {0x40, 0x20, 0, 0, 0xc2, 0x48, 0, 0}, P(2.5, -50.0), 0x3000},
        {"float, W = 1", 0, psq(56, 4, 3, 0, 1, 2), 0x3000, {0x40, 0x20, 0, 0, 0xff, 0xff, 0xff, 0xff}, P(2.5, 1.0),
         0x3000},
        {"float ignores the scale", 0x3f000000, psq(56, 4, 3, 0, 0, 2), 0x3000, {0x40, 0x20, 0, 0, 0x3f, 0, 0, 0},
         P(2.5, 0.5), 0x3000},
        {"reserved type 3 loads as float", 0x00030000, psq(56, 4, 3, 0, 0, 2), 0x3000,
         {0x40, 0x20, 0, 0, 0x3f, 0, 0, 0}, P(2.5, 0.5), 0x3000},
        {"s8, scale -2", 0x3e060000, psq(56, 4, 3, 0, 0, 2), 0x3000, {0xff, 0x80}, P(-4.0, -512.0), 0x3000},
        {"u16, scale 8", 0x08050000, psq(56, 4, 3, 0, 0, 2), 0x3000, {0xff, 0xff, 0, 1},
         P(65535.0 / 256, 1.0 / 256), 0x3000},
        {"s16, scale 31", 0x1f070000, psq(56, 4, 3, 0, 0, 2), 0x3000, {0x80, 0, 0x7f, 0xff},
         P(-1.0 / 65536, 32767.0 / 2147483648.0), 0x3000},
        {"u8, scale -32", 0x20040000, psq(56, 4, 3, 0, 0, 2), 0x3000, {1, 255}, P(4294967296.0, 255 * 4294967296.0),
         0x3000},
        {"s16, W = 1", 0x00070000, psq(56, 4, 3, 0, 1, 2), 0x3000, {0xff, 0xfe, 0x7f, 0xff}, P(-2.0, 1.0), 0x3000},
        {"u16 at an odd address", 0x00050000, psq(56, 4, 3, 1, 0, 2), 0x3001, {0x12, 0x34, 0, 7},
         P(4660.0, 7.0), 0x3000},
        {"negative displacement", 0x00040000, psq(56, 4, 3, -4, 0, 2), 0x2ffc, {3, 4}, P(3.0, 4.0), 0x3000},
        {"rA = 0: absolute", 0x00040000, psq(56, 4, 0, 0x7f0, 0, 2), 0x7f0, {5, 6}, P(5.0, 6.0), 0x3000},
        {"psq_lu writes EA to rA", 0x00040000, psq(57, 4, 3, 8, 0, 2), 0x3008, {1, 2}, P(1.0, 2.0), 0x3008},
        {"psq_lx", 0x00040000, psqx(6, 4, 3, 4, 0, 2), 0x3010, {9, 8}, P(9.0, 8.0), 0x3000},
        {"psq_lx, W = 1", 0x00040000, psqx(6, 4, 3, 4, 1, 2), 0x3010, {9, 8}, P(9.0, 1.0), 0x3000},
        {"psq_lux", 0x00040000, psqx(38, 4, 3, 4, 0, 2), 0x3010, {9, 8}, P(9.0, 8.0), 0x3010},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        fresh();
        s().gqr[2] = k.gqr;
        s().gqr[0] = 0x00060006; // not the one named
        s().gpr[3] = 0x3000;
        s().gpr[4] = 0x10;
        for (size_t i = 0; i < k.bytes.size(); i++)
            bus.mem[k.ea + i] = k.bytes[i];
        fpr(4, {SENTINEL, SENTINEL});
        EXPECT_TRUE(run_one(k.insn));
        EXPECT_EQ(show(fpr(4)), show(k.result));
        EXPECT_EQ(s().gpr[3], k.r3);
        // A quantized load raises no floating-point exception and does not touch FPRF, so FPSCR
        // stays zero in every row.
        EXPECT_EQ(s().fpscr, 0u);
    }
}

// Stores use the lower half of the GQR and multiply by 2^scale before converting. With scale 3,
// 7.75 becomes 62 = 0x3e and 126 becomes 1008 = 0x3f0. Scaling must come first: 1.5 with scale 4
// stores 24, whereas truncating first would give 16. Out-of-range results take the nearest limit
// of the type, so 4096 * 16 = 65536 stores 0xffff as u16.
TEST_F(paired_test, quantized_stores_convert_toward_zero_and_saturate)
{
    struct {
        const char *what;
        uint32_t gqr; // GQR2
        uint32_t insn; // f1 stored; r3 = 0x3000, r4 = 0x10
        pair value;
        uint32_t ea;
        std::vector<uint8_t> bytes; // at ea; memory held 0xaa before
        uint32_t r3;
    } cases[] = {
        {"s16, scale 3", 0x02040307, psq(60, 1, 3, 0, 0, 2), P(7.75, 126.0), 0x3000, {0, 0x3e, 0x03, 0xf0, 0xaa}, 0x3000},
        {"u8 saturates", 0x00000004, psq(60, 1, 3, 0, 0, 2), P(300.0, -5.0), 0x3000, {0xff, 0, 0xaa}, 0x3000},
        {"s8 converts toward zero", 0x00000006, psq(60, 1, 3, 0, 0, 2), P(-1.9, 127.9), 0x3000, {0xff, 0x7f, 0xaa},
         0x3000},
        {"s8 saturates", 0x00000006, psq(60, 1, 3, 0, 0, 2), P(-200.0, 1e300), 0x3000, {0x80, 0x7f, 0xaa}, 0x3000},
        {"s16, scale -1", 0x00003f07, psq(60, 1, 3, 0, 0, 2), P(-7.0, 100.0), 0x3000, {0xff, 0xfd, 0, 0x32, 0xaa},
         0x3000},
        {"s16 saturates", 0x00000007, psq(60, 1, 3, 0, 0, 2), P(40000.0, -40000.0), 0x3000,
         {0x7f, 0xff, 0x80, 0, 0xaa}, 0x3000},
        {"u16, scale 4", 0x00000405, psq(60, 1, 3, 0, 0, 2), P(1.5, 4096.0), 0x3000, {0, 0x18, 0xff, 0xff, 0xaa},
         0x3000},
        {"u16: a negative value stores 0", 0x00000005, psq(60, 1, 3, 0, 0, 2), P(-0.5, -1e9), 0x3000,
         {0, 0, 0, 0, 0xaa}, 0x3000},
        {"a NaN stores 0, infinities saturate", 0x00000007, psq(60, 1, 3, 0, 0, 2), {QUIET_NAN, MINUS_INF}, 0x3000,
         {0, 0, 0x80, 0, 0xaa}, 0x3000},
        {"float", 0, psq(60, 1, 3, 0, 0, 2), P(2.5, -1.0), 0x3000, {0x40, 0x20, 0, 0, 0xbf, 0x80, 0, 0, 0xaa}, 0x3000},
        {"float ignores the scale", 0x00000300, psq(60, 1, 3, 0, 0, 2), P(2.5, -1.0), 0x3000,
         {0x40, 0x20, 0, 0, 0xbf, 0x80, 0, 0}, 0x3000},
        {"float, W = 1 stores ps0 alone", 0, psq(60, 1, 3, 0, 1, 2), P(2.5, -1.0), 0x3000,
         {0x40, 0x20, 0, 0, 0xaa, 0xaa, 0xaa, 0xaa}, 0x3000},
        {"u8, W = 1", 0x00000004, psq(60, 1, 3, 0, 1, 2), P(7.0, 9.0), 0x3000, {7, 0xaa}, 0x3000},
        {"s16 at an odd address", 0x00000007, psq(60, 1, 3, 1, 0, 2), P(-1.0, 2.0), 0x3001,
         {0xff, 0xff, 0, 2, 0xaa}, 0x3000},
        {"psq_stu writes EA to rA", 0x00000004, psq(61, 1, 3, -8, 0, 2), P(1.0, 2.0), 0x2ff8, {1, 2, 0xaa}, 0x2ff8},
        {"psq_stx", 0x00000004, psqx(7, 1, 3, 4, 0, 2), P(3.0, 4.0), 0x3010, {3, 4, 0xaa}, 0x3000},
        {"psq_stux", 0x00000004, psqx(39, 1, 3, 4, 1, 2), P(3.0, 4.0), 0x3010, {3, 0xaa}, 0x3010},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        fresh();
        s().gqr[2] = k.gqr;
        s().gpr[3] = 0x3000;
        s().gpr[4] = 0x10;
        // The filled range 0x2f00 to 0x30ff covers every address the table stores to. The 0xaa at
        // the end of most rows, and the check of the byte before ea, show that no neighbouring
        // byte was written.
        std::memset(&bus.mem[0x2f00], 0xaa, 0x200);
        fpr(1, k.value);
        EXPECT_TRUE(run_one(k.insn));
        std::vector<uint8_t> got(bus.mem.begin() + k.ea, bus.mem.begin() + k.ea + k.bytes.size());
        EXPECT_EQ(got, k.bytes);
        EXPECT_EQ(bus.mem[k.ea - 1], 0xaa);
        EXPECT_EQ(s().gpr[3], k.r3);
    }
}

// A float element not word-aligned takes the alignment exception, as lfs and stfs do; an
// access whose second element faults stores nothing and changes no register.
TEST_F(paired_test, quantized_faults_leave_memory_and_registers_alone)
{
    // DSISR in the architected layout: D-form opcode bits 14 and 10-13, X-form (the indexed
    // forms) extended-opcode bits 15-16, 14, 10-13; then frD/frS and rA.
    const std::pair<uint32_t, uint32_t> misaligned[] = {
        {psq(56, 4, 3, 2, 0, 0), 12u << 10 | 4 << 5 | 3},
        {psq(61, 4, 3, 2, 1, 0), 1u << 14 | 14u << 10 | 4 << 5 | 3},
        {psqx(6, 4, 3, 5, 0, 0), 2u << 15 | 4 << 5 | 3},
    };
    // All three instructions address 0x3002 and use GQR0, which must be zero here so that the
    // elements are floats; integer types may be unaligned. For psq_l the expected DSISR is 12 <<
    // 10 | 4 << 5 | 3 = 0x3083. The psq_stu row also shows that rA is not updated when the access
    // faults.
    for (auto [insn, dsisr] : misaligned) {
        SCOPED_TRACE(insn);
        fresh();
        s().gpr[3] = 0x3000;
        s().gpr[5] = 2;
        fpr(4, {SENTINEL, SENTINEL});
        bus.w32(0x3000, 0x11111111);
        bus.w32(0x3004, 0x22222222);
        EXPECT_FALSE(run_one(insn));
        EXPECT_EQ(s().pc, 0x600u);
        EXPECT_EQ(s().dar, 0x3002u);
        EXPECT_EQ(s().dsisr, dsisr);
        EXPECT_EQ(show(fpr(4)), show({SENTINEL, SENTINEL}));
        EXPECT_EQ(s().gpr[3], 0x3000u);
        EXPECT_EQ(bus.r32(0x3000), 0x11111111u);
    }

    // Data translation on: the page at 0x40000000 is mapped, the next one is not.
    const uint32_t page = 0x40000000, last = page + 0xffc;
    // The base is four bytes before the page end, and each offset places the second element past
    // it. For u8, r5 = 3 puts ps0 at 0x40000fff and ps1 at 0x40001000. In the psq_lux row even the
    // first halfword straddles the boundary.
    struct {
        const char *what;
        uint32_t gqr;
        uint32_t insn; // r3 = base
        uint32_t base;
    } cases[] = {
        {"float psq_st, ps1 on the next page", 0, psq(60, 4, 3, 0, 0, 0), last},
        {"float psq_stu", 0, psq(61, 4, 3, 0, 0, 0), last},
        {"s16 psq_st, ps1 on the next page", 7, psq(60, 4, 3, 2, 0, 0), last},
        {"u8 psq_stx, ps1 on the next page", 4, psqx(7, 4, 3, 5, 0, 0), last},
        {"float psq_lu, ps1 on the next page", 0, psq(57, 4, 3, 0, 0, 0), last},
        {"s16 psq_lux", 0x00070000, psqx(38, 4, 3, 5, 0, 0), last},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        fresh();
        s().sdr1 = 0x100000;
        // The top four bits of 0x40000000 select segment register 4, so its value 0x42 has to
        // match the segment ID given to add_pte. Only data translation is switched on, so the code
        // at 0x1000 is still fetched untranslated.
        s().sr[4] = 0x42;
        add_pte(page, 0x42, 0x200000, 2);
        s().msr |= MSR_DR;
        s().gqr[0] = k.gqr;
        s().gpr[3] = k.base;
        s().gpr[5] = 3;
        fpr(4, P(1.0, 2.0));
        // These are the last 16 bytes of the physical page behind the mapped one. A store that
        // wrote ps0 before finding the fault on ps1 would change them, from 0x200ffc for a float.
        std::memset(&bus.mem[0x200ff0], 0xaa, 0x10);
        EXPECT_FALSE(run_one(k.insn));
        EXPECT_EQ(s().pc, 0x300u);
        EXPECT_EQ(s().dsisr & 0x40000000, 0x40000000u);
        // The faulting address is checked only as a lower bound, because it is not the same in all
        // rows: it has to lie in the unmapped page, not at the start of the access.
        EXPECT_GE(s().dar, page + 0x1000);
        EXPECT_EQ(show(fpr(4)), show(P(1.0, 2.0)));
        EXPECT_EQ(s().gpr[3], k.base);
        for (uint32_t i = 0x200ff0; i < 0x201000; i++)
            EXPECT_EQ(bus.mem[i], 0xaa) << std::hex << i;
    }
}

// Every word of opcodes 4, 56, 57, 60 and 61 is an instruction or raises the illegal-
// instruction exception: the defined extended opcodes of opcode 4 are exactly these.
TEST_F(paired_test, every_word_decodes_to_an_instruction_or_the_illegal_exception)
{
    auto defined = [](uint32_t insn) {
        unsigned xo5 = (insn >> 1) & 0x1f, xo = (insn >> 1) & 0x3ff;
        for (unsigned a : {6u, 7u, 10u, 11u, 12u, 13u, 14u, 15u, 18u, 20u, 21u, 23u, 24u, 25u, 26u, 28u, 29u, 30u, 31u})
            if (xo5 == a)
                return true;
        for (unsigned x : {0u, 32u, 64u, 96u, 40u, 72u, 136u, 264u, 528u, 560u, 592u, 624u})
            if (xo == x)
                return true;
        return false;
    };
    std::vector<uint32_t> words;
    // This gives 1024 * 4 * 2 = 8192 words, covering each extended opcode with register fields
    // from all zeros to all ones, both with and without the record bit.
    for (uint32_t xo = 0; xo < 1024; xo++)
        for (uint32_t fields : {0u, 0x03fff800u, 0x01294000u, 0x03e0f000u}) // register fields
            for (uint32_t rc : {0u, 1u})
                words.push_back(4u << 26 | fields | xo << 1 | rc);
    for (uint32_t op : {56u, 57u, 60u, 61u})
        for (uint32_t low : {0u, 0x0000ffffu, 0x00218ffcu, 0x03ff7001u, 0x01e5a7ffu})
            words.push_back(op << 26 | low);
    for (uint32_t w : words) {
        SCOPED_TRACE(w);
        fresh();
        // The bases are multiples of 64 starting at 0x4000, so an indexed access adds two of them
        // and lands well above the code at 0x1000.
        for (unsigned r = 0; r < 32; r++)
            s().gpr[r] = 0x4000 + 0x40 * r;
        // The eight GQRs run through all types, loads upward and stores downward: GQR i loads type
        // i and stores type 7 - i with scale i.
        for (unsigned i = 0; i < 8; i++)
            s().gqr[i] = i << 16 | (i << 8) | (7 - i);
        code(0x1000, {w, b(0)});
        s().pc = 0x1000;
        // ASSERT ends the test at the first word that does not halt, since pc would mean nothing
        // for the checks below.
        ASSERT_EQ(run(100), stop_reason::halted);
        unsigned op = w >> 26;
        if (op == 4 && !defined(w)) {
            EXPECT_EQ(s().pc, 0x700u);
            EXPECT_EQ(s().srr1 & 0xffff0000, ILLEGAL);
        } else {
            // Runs, or takes the alignment exception (a float element not word-aligned) or the
            // machine check (rA = 0 with a negative displacement: no memory there).
            EXPECT_TRUE(s().pc == 0x1004 || s().pc == 0x600 || s().pc == 0x200) << std::hex << s().pc;
        }
    }
}

// The dump prints ps0 before ps1 in raw hex, two registers to a line. f0 is checked together with
// f1, which must still be zero, and f31 must close its line. Different values in the two halves
// reveal a swap.
TEST_F(paired_test, dump_prints_both_halves_of_every_fpr)
{
    fpr(0, {0x3ff0000000000000, 0x4000000000000000});
    fpr(31, {0x0123456789abcdef, 0xfedcba9876543210});
    std::string out = captured([&](FILE *f) { cpu->dump(f); });
    EXPECT_NE(out.find("f0  3ff0000000000000 4000000000000000  f1  0000000000000000 0000000000000000\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("f31 0123456789abcdef fedcba9876543210\n"), std::string::npos) << out;
}

// Multi-precision integers against python3's integers: random operands of 0 to 70 limbs (the
// Karatsuba threshold's 15, 16 and 17 and RSA-2048's 64 among them, with carry-heavy all-ones
// and sparse limbs), mixed signs, every arithmetic operation; and the importers and exporters
// on buffers, scatterlists across entry boundaries and the OpenPGP form.
#include <gtest/gtest.h>

#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <vorel/err.h>
#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/mpi.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>

#include "oracle.h"

using namespace vorel;
using namespace crypto_test;

namespace {

// The booted kernel, for the allocator.
struct multiprecision : testing::Test {
    // Runs before each test, since the numbers, buffers and pages used below come from the
    // kernel's allocator.
    void SetUp() override { test_kernel::boot(); }
};

// The test's own form of a number, kept apart from the MPI so that it survives operations that
// overwrite their operands. A zero magnitude may carry neg; both text and make then treat it as
// plain zero.
struct num {
    std::vector<u8> mag; // big-endian magnitude
    bool neg = false;
};

// Leading zeros go in two steps, first whole bytes and then the one zero digit that may remain:
// the bytes 00 05 become "05" and then "5". An empty or all-zero magnitude gives "0" without a
// sign, which matches how python prints zero.
std::string text(const num &n)
{
    size_t i = 0;
    while (i < n.mag.size() && !n.mag[i])
        i++;
    if (i == n.mag.size())
        return "0";
    std::string h = hex(n.mag.data() + i, n.mag.size() - i);
    size_t z = h.find_first_not_of('0');
    return (n.neg ? "-" : "") + h.substr(z);
}

// Raw import reads a magnitude, so the sign is set afterwards, and only on a number that has
// limbs, which avoids a negative zero. The caller frees the result.
MPI make(const num &n)
{
    MPI a = mpi_read_raw_data(n.mag.data(), n.mag.size());
    a->sign = n.neg && a->nlimbs;
    return a;
}

// Exports the number and passes it through the text form above, so results and operands are
// printed by the same rules. The extra byte keeps the buffer from being empty when the number has
// no limbs.
std::string text(MPI a)
{
    std::vector<u8> buf(a->nlimbs * 4 + 1);
    unsigned len = 0;
    int sign = 0;
    EXPECT_EQ(mpi_read_buffer(a, buf.data(), unsigned(buf.size()), &len, &sign), 0);
    num n{std::vector<u8>(buf.begin(), buf.begin() + len), sign != 0};
    return text(n);
}

// xorshift operands of a limb count, with all-ones and sparse patterns mixed in.
struct gen {
    // The state must start non-zero, because xorshift maps 0 to 0. The seeds are fixed, so a given
    // build repeats the same operands on each run.
    uint32_t x;
    uint32_t next()
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    // Builds the magnitude from the top limb down. Kind 0 is plain random, kind 1 makes about
    // three limbs in four all ones for long carries, kind 2 makes about two in three zero, and
    // kind 3 sets the top limb to 0x80000000 or 0x80000001.
    num operand(unsigned limbs, bool may_neg = true)
    {
        num n;
        unsigned kind = next() % 4;
        for (unsigned i = 0; i < limbs; i++) {
            uint32_t l = next();
            if (kind == 1)
                l = (next() % 4) ? 0xffffffffu : l;
            else if (kind == 2)
                l = (next() % 3) ? 0 : l;
            else if (kind == 3 && i == 0)
                l = 0x80000000u | (next() % 2);
            // A zero top limb would make the number shorter than asked for, so it becomes 1. It
            // also means that an operand of one or more limbs is not zero, which the divisors and
            // moduli below rely on.
            if (i == 0 && limbs && !l)
                l = 1;
            for (int b = 3; b >= 0; b--)
                n.mag.push_back(u8(l >> (8 * b)));
        }
        // When may_neg is false no random value is drawn here, so changing that argument in one
        // call shifts the operands of all later ones.
        n.neg = may_neg && (next() & 1);
        return n;
    }
};

// Used in pairs, these sizes give 256 combinations, with limb counts on both sides of 16, 32 and
// 64. The largest, 70 limbs, is 2240 bits, well below the import limit of 16384.
const unsigned sizes[] = {0, 1, 2, 3, 5, 8, 15, 16, 17, 31, 32, 33, 48, 64, 65, 70};

// Runs python3 over lines of "op a b [c]" (hexadecimal with an optional minus) and returns its
// line per case.
std::vector<std::string> python(const std::vector<std::string> &lines)
{
    // mkstemp writes the chosen name into this array, so it has to be a writable copy and not a
    // pointer to the literal.
    char path[] = "/tmp/vorel_mpi_XXXXXX";
    int fd = mkstemp(path);
    FILE *f = fdopen(fd, "w");
    for (auto &l : lines)
        fprintf(f, "%s\n", l.c_str());
    fclose(f);
    // Python's division floors, so tq divides the magnitudes and then sets the sign: -7 by 3 gives
    // -2, with remainder -1. The fdiv_r, addm and subm lines use %, which is floored, while mulm
    // keeps the sign of the product. The shift works on the magnitude, so -5 shifted by 1 is -2,
    // where python's own shift would give -3.
    const char *prog = R"(
import sys
def h(x): return ('-' if x < 0 else '') + format(abs(x), 'x')
def tq(a, b):
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q
for l in open(sys.argv[1]):
    f = l.split(); op = f[0]; v = [int(x, 16) for x in f[1:]]
    a = v[0]; b = v[1] if len(v) > 1 else 0; m = v[2] if len(v) > 2 else 0
    if op == 'add': r = h(a + b)
    elif op == 'sub': r = h(a - b)
    elif op == 'sub_ui': r = h(a - b)
    elif op == 'mul': r = h(a * b)
    elif op == 'tdiv_qr': q = tq(a, b); r = h(q) + ' ' + h(a - q * b)
    elif op == 'fdiv_r': r = h(a % b)
    elif op == 'addm': r = h((a + b) % m)
    elif op == 'subm': r = h((a - b) % m)
    elif op == 'mulm': p = a * b; r = h(p - tq(p, m) * m)
    elif op == 'cmp': r = str((a > b) - (a < b))
    elif op == 'cmp_ui': r = str((a > b) - (a < b))
    elif op == 'rshift': r = h((abs(a) >> b) * (-1 if a < 0 else 1))
    elif op == 'nbits': r = str(abs(a).bit_length())
    elif op == 'powm': r = h(pow(a, b, m))
    print(r)
)";
    char script[] = "/tmp/vorel_mpi_py_XXXXXX";
    int sfd = mkstemp(script);
    FILE *sf = fdopen(sfd, "w");
    fputs(prog, sf);
    fclose(sf);
    std::string cmd = std::string("python3 ") + script + " " + path;
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<std::string> out;
    // The longest answers are products of two 70-limb numbers, at most 1120 hex digits and a sign,
    // so a line fits in one read.
    char line[8192];
    // If python3 cannot be started the list stays short or empty, and the callers' size checks
    // report it.
    while (p && fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        out.push_back(s);
    }
    // pclose waits for python3 to end, so the two files are removed after it has finished with
    // them.
    if (p)
        pclose(p);
    unlink(path);
    unlink(script);
    return out;
}

// A number's text with a leading "-" marking the sign, for python's int(x, 16).
std::string arg(const num &n) { return text(n); }

} // namespace

TEST_F(multiprecision, arithmetic_equals_python3_on_random_operands_of_0_to_70_limbs)
{
    // The expected values come from one python3 run at the end. Each case adds one entry to lines
    // and one to got, and the two lists must stay in step.
    gen g{0x1234567};
    std::vector<std::string> lines, got;
    auto run2 = [&](const char *op, const num &a, const num &b, int (*fn)(MPI, MPI, MPI), bool alias) {
        MPI x = make(a), y = make(b);
        // With alias set the result goes over the first operand, which the function must allow.
        // Otherwise the target starts with no limbs and has to be grown.
        MPI w = alias ? x : mpi_alloc(0);
        ASSERT_EQ(fn(w, x, y), 0);
        // The operands are printed from a and b, not from x, which may hold the result by now.
        lines.push_back(std::string(op) + " " + arg(a) + " " + arg(b));
        got.push_back(text(w));
        // In the alias case w and x are the same number, which must be freed just once.
        if (w != x)
            mpi_free(w);
        mpi_free(x);
        mpi_free(y);
    };
    for (unsigned us : sizes) {
        for (unsigned vs : sizes) {
            num a = g.operand(us), b = g.operand(vs);
            bool alias = g.next() & 1;
            run2("add", a, b, mpi_add, alias);
            run2("sub", a, b, mpi_sub, alias);
            run2("mul", a, b, mpi_mul, alias);
            MPI x = make(a), y = make(b);
            lines.push_back("cmp " + arg(a) + " " + arg(b));
            got.push_back(std::to_string(mpi_cmp(x, y)));
            // An operand of 0 limbs is zero and cannot be a divisor, so the division and modular
            // cases are skipped for it.
            if (vs) {
                MPI q = mpi_alloc(0), r = mpi_alloc(0);
                ASSERT_EQ(mpi_tdiv_qr(q, r, x, y), 0);
                lines.push_back("tdiv_qr " + arg(a) + " " + arg(b));
                got.push_back(text(q) + " " + text(r));
                // The target r still holds the previous remainder, so this call and the ones after
                // it also check that an old value is fully replaced.
                ASSERT_EQ(mpi_fdiv_r(r, x, y), 0);
                lines.push_back("fdiv_r " + arg(a) + " " + arg(b));
                got.push_back(text(r));
                // The modulus is drawn non-negative and, with at least one limb, is not zero.
                num m = g.operand(vs, false);
                MPI mm = make(m);
                ASSERT_EQ(mpi_addm(r, x, y, mm), 0);
                lines.push_back("addm " + arg(a) + " " + arg(b) + " " + arg(m));
                got.push_back(text(r));
                ASSERT_EQ(mpi_subm(r, x, y, mm), 0);
                lines.push_back("subm " + arg(a) + " " + arg(b) + " " + arg(m));
                got.push_back(text(r));
                // The result takes the sign of the product: -7 times 1 modulo 5 gives -2 here,
                // while the floored form would give 3.
                ASSERT_EQ(mpi_mulm(r, x, y, mm), 0);
                lines.push_back("mulm " + arg(a) + " " + arg(b) + " " + arg(m));
                got.push_back(text(r));
                mpi_free(mm);
                mpi_free(q);
                mpi_free(r);
            }
            mpi_free(x);
            mpi_free(y);
        }
        num a = g.operand(us);
        // Half of the draws give a value from 0 to 3, so that small limbs, zero included, turn up
        // as well as full-size ones.
        mpi_limb_t v = (g.next() & 1) ? g.next() : g.next() % 4;
        MPI x = make(a), w = mpi_alloc(0);
        ASSERT_EQ(mpi_sub_ui(w, x, v), 0);
        char vh[16];
        snprintf(vh, sizeof vh, "%x", v);
        lines.push_back("sub_ui " + arg(a) + " " + vh);
        got.push_back(text(w));
        lines.push_back("cmp_ui " + arg(a) + " " + vh);
        got.push_back(std::to_string(mpi_cmp_ui(x, v)));
        // Shifts by nothing, by less than a limb, by whole limbs, and to just before, at and past
        // the top of the number. For us = 0 the count us * 32 - 1 wraps to 0xffffffff, and a shift
        // of zero by that must still be zero.
        for (unsigned n : {0u, 1u, 31u, 32u, 33u, 100u, us * 32 - 1, us * 32, us * 32 + 5}) {
            ASSERT_EQ(mpi_rshift(w, x, n), 0);
            lines.push_back("rshift " + arg(a) + " " + std::to_string(n));
            char nh[16];
            snprintf(nh, sizeof nh, "%x", n);
            // The script reads each operand as hexadecimal, so the count has to be written that
            // way: a decimal 100 would be taken as 256. This replaces the line just added.
            lines.back() = "rshift " + arg(a) + " " + nh;
            got.push_back(text(w));
        }
        lines.push_back("nbits " + arg(a));
        got.push_back(std::to_string(mpi_get_nbits(x)));
        mpi_free(x);
        mpi_free(w);
    }
    auto want = python(lines);
    // The sizes are compared first because the loop below indexes want by the position in lines.
    ASSERT_EQ(want.size(), lines.size());
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(got[i], want[i]) << lines[i];
}

TEST_F(multiprecision, in_place_division_and_shifts_equal_python3)
{
    gen g{777};
    std::vector<std::string> lines, got;
    for (unsigned us : sizes) {
        for (unsigned vs : {1u, 2u, 3u, 16u, 33u}) {
            num a = g.operand(us), b = g.operand(vs);
            MPI x = make(a), y = make(b);
            ASSERT_EQ(mpi_tdiv_r(x, x, y), 0); // the remainder over the numerator
            // A single python line answers for two calls: the remainder comes from mpi_tdiv_r
            // above and the quotient from mpi_tdiv_qr below.
            lines.push_back("tdiv_qr " + arg(a) + " " + arg(b));
            MPI q = make(a), x2 = make(a);
            // Both targets overlap an input that is still needed: q starts with the numerator's
            // value, and y is read as the divisor and written as the remainder.
            ASSERT_EQ(mpi_tdiv_qr(q, y, x2, y), 0); // quotient over the numerator's copy, remainder over the divisor
            got.push_back(text(q) + " " + text(x));
            EXPECT_EQ(text(y), text(x)) << "remainder over the divisor";
            mpi_free(q);
            mpi_free(x2);
            mpi_free(x);
            mpi_free(y);
            // The floored remainder over the divisor itself.
            x = make(a);
            y = make(b);
            // When the signs differ, a non-zero floored remainder is the truncated one plus the
            // divisor: for -7 and 3 it is -1 + 3 = 2. The divisor's value is thus needed after the
            // division, even though y is also the target.
            ASSERT_EQ(mpi_fdiv_r(y, x, y), 0);
            lines.push_back("fdiv_r " + arg(a) + " " + arg(b));
            got.push_back(text(y));
            mpi_free(x);
            mpi_free(y);
        }
        num a = g.operand(us);
        MPI x = make(a);
        // 45 is one whole limb and 13 bits, so both the limb move and the bit shift happen over
        // the source. In the python line the count is 2d in hexadecimal.
        ASSERT_EQ(mpi_rshift(x, x, 45), 0);
        lines.push_back("rshift " + arg(a) + " 2d");
        got.push_back(text(x));
        mpi_free(x);
    }
    auto want = python(lines);
    ASSERT_EQ(want.size(), lines.size());
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(got[i], want[i]) << lines[i];
}

TEST_F(multiprecision, powm_equals_python3_for_odd_and_even_moduli)
{
    gen g{4242};
    std::vector<std::string> lines, got;
    auto one = [&](const num &b, const num &e, const num &m, int alias) {
        MPI x = make(b), y = make(e), z = make(m);
        // The alias value picks where the result goes: 0 to a new number, 1 over the base, 2 over
        // the exponent, 3 over the modulus.
        MPI r = alias == 1 ? x : alias == 2 ? y : alias == 3 ? z : mpi_alloc(0);
        ASSERT_EQ(mpi_powm(r, x, y, z), 0);
        lines.push_back("powm " + arg(b) + " " + arg(e) + " " + arg(m));
        got.push_back(text(r));
        // Only in case 0 is r a number of its own; otherwise one of the three frees below releases
        // it.
        if (!alias)
            mpi_free(r);
        mpi_free(x);
        mpi_free(y);
        mpi_free(z);
    };
    for (unsigned ms : {1u, 2u, 3u, 15u, 16u, 17u, 32u, 64u, 70u}) {
        for (unsigned bs : {1u, 2u, 15u, 16u, 17u, 64u, 70u}) {
            num m = g.operand(ms, false);
            // Odd and even moduli are drawn about equally often, and the lowest bit of the last
            // byte decides which one it is.
            if (g.next() & 1)
                m.mag.back() |= 1; // odd
            else
                m.mag.back() &= 0xfe; // even
            // Clearing the low bit can turn a one-limb modulus of 1 into 0, which mpi_powm refuses
            // and python rejects too. Such a modulus becomes 2.
            if (text(m) == "0")
                m.mag.back() = 2;
            num e = g.operand(1 + g.next() % 3, false);
            one(g.operand(bs), e, m, int(g.next() % 4));
        }
    }
    // A 2048-bit exponent and modulus, as RSA decryption has.
    for (int i = 0; i < 3; i++) {
        num m = g.operand(64, false);
        // Sets the top bit, so that 64 limbs are exactly 2048 significant bits, and the next line
        // makes the modulus odd, as an RSA modulus is.
        m.mag[0] |= 0x80;
        m.mag.back() |= 1;
        one(g.operand(64, false), g.operand(64, false), m, 0);
    }
    // Exponents 0 and 1, modulus 1, a base that is a multiple of the modulus, a negative base.
    num one_{{1}}, zero_{{}}, seven{{7}}, big = g.operand(20, false);
    one(big, zero_, big, 0);
    // Anything modulo 1 is 0, so the exponent 0 must give 0 here and not 1.
    one(big, zero_, one_, 0);
    one(big, one_, one_, 0);
    one(big, seven, one_, 0);
    one(big, one_, big, 0);
    // An odd power of a negative base is negative, and python returns the residue from 0 to m - 1,
    // so the result has to be brought into that range.
    one(num{big.mag, true}, seven, g.operand(5, false), 0);
    num six{{6}}, three{{3}};
    // 6 is twice 3, so the power is 0 modulo 3 although neither the base nor the exponent is zero.
    one(six, seven, three, 0);
    auto want = python(lines);
    ASSERT_EQ(want.size(), lines.size());
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(got[i], want[i]) << lines[i];
}

TEST_F(multiprecision, the_parts_edge_cases)
{
    // A zero modulus.
    MPI b = mpi_read_raw_data("\x05", 1), e = mpi_read_raw_data("\x03", 1), m = mpi_alloc(0), r = mpi_alloc(0);
    // A modulus without limbs is refused with an error code. The target r remains a valid number
    // and is used again below.
    EXPECT_EQ(mpi_powm(r, b, e, m), -EINVAL);
    mpi_free(m);
    mpi_free(e);
    // The exponent 0 with modulus 1.
    e = mpi_alloc(0);
    m = mpi_read_raw_data("\x01", 1);
    ASSERT_EQ(mpi_powm(r, b, e, m), 0);
    EXPECT_EQ(r->nlimbs, 0u);

    // -7 by 3: floored 2, truncated -1.
    MPI n = mpi_read_raw_data("\x07", 1), d = mpi_read_raw_data("\x03", 1);
    // Raw import has no sign, so it is set on the record directly.
    n->sign = 1;
    // -7 is -3 times 3 plus 2 when the quotient is floored, and -2 times 3 minus 1 when it is
    // truncated.
    ASSERT_EQ(mpi_fdiv_r(r, n, d), 0);
    EXPECT_EQ(text(r), "2");
    ASSERT_EQ(mpi_tdiv_r(r, n, d), 0);
    EXPECT_EQ(text(r), "-1");

    // cmp_ui of zero.
    MPI z = mpi_alloc(0);
    EXPECT_EQ(mpi_cmp_ui(z, 0), 0);
    EXPECT_EQ(mpi_cmp_ui(z, 5), -1);
    // A zero divisor is refused.
    EXPECT_EQ(mpi_tdiv_r(r, n, z), -EINVAL);
    for (MPI x : {b, e, m, r, n, d, z})
        mpi_free(x);
}

TEST_F(multiprecision, raw_import_skips_leading_zeros_and_refuses_numbers_past_16384_bits)
{
    // The bytes are big-endian, so 00 00 01 00 is 256: nine significant bits in one limb.
    MPI a = mpi_read_raw_data("\x00\x00\x01\x00", 4);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->nlimbs, 1u);
    EXPECT_EQ(a->d[0], 0x100u);
    EXPECT_EQ(a->nbits, 9u);
    mpi_free(a);

    // The limit applies to bits: 2048 bytes are 16384 and pass, 2049 are 16392 and do not. The
    // fill byte 0xa5 has its top bit set, so all eight bits of the first byte count.
    struct {
        size_t len;
        bool ok;
    } cases[] = {{2048, true}, {2049, false}};
    for (auto &c : cases) {
        std::vector<u8> big(c.len, 0xa5);
        // Empties the log, so that a message found below belongs to this length.
        test_log::clear();
        a = mpi_read_raw_data(big.data(), big.size());
        EXPECT_EQ(a != nullptr, c.ok) << c.len;
        if (a) {
            EXPECT_EQ(a->nbits, 16384u);
            EXPECT_EQ(a->nlimbs, 512u);
        } else {
            EXPECT_NE(test_log::plain().find("MPI: mpi too large (16392 bits)"), std::string::npos) << test_log::plain();
        }
        // After a refused import a is null, which mpi_free accepts.
        mpi_free(a);
    }
    // Leading zeros do not count against the limit.
    std::vector<u8> padded(4000, 0);
    padded.back() = 1;
    a = mpi_read_raw_data(padded.data(), padded.size());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->nbits, 1u);
    mpi_free(a);
    // No bytes at all: zero.
    a = mpi_read_raw_data("", 0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->nlimbs, 0u);
    mpi_free(a);
}

TEST_F(multiprecision, buffer_exports_and_their_errors)
{
    // Five significant bytes take two limbs, so the export has to drop the zero bytes at the top
    // of the second limb.
    MPI a = mpi_read_raw_data("\x00\x01\x02\x03\x04\x05", 6);
    u8 buf[8];
    unsigned len = 99;
    int sign = 7;
    EXPECT_EQ(mpi_read_buffer(a, nullptr, 8, &len, &sign), -EINVAL);
    EXPECT_EQ(mpi_read_buffer(a, buf, 8, nullptr, &sign), -EINVAL);
    // One byte too few. The length is still reported, so a caller can learn the size needed and
    // try again.
    EXPECT_EQ(mpi_read_buffer(a, buf, 4, &len, &sign), -EOVERFLOW);
    EXPECT_EQ(len, 5u); // stored before the size check
    ASSERT_EQ(mpi_read_buffer(a, buf, 5, &len, &sign), 0);
    EXPECT_EQ(hex(buf, len), "0102030405");
    EXPECT_EQ(sign, 0);
    // This export allocates the buffer itself and passes it to the caller, who releases it with
    // kfree.
    auto *p = static_cast<u8 *>(mpi_get_buffer(a, &len, &sign));
    ASSERT_TRUE(p);
    EXPECT_EQ(hex(p, len), "0102030405");
    kfree(p);
    MPI z = mpi_alloc(0);
    p = static_cast<u8 *>(mpi_get_buffer(z, &len, &sign));
    // Zero gives a real buffer with length 0, so a null result can be told apart from it.
    ASSERT_TRUE(p);
    EXPECT_EQ(len, 0u);
    kfree(p);
    mpi_free(z);
    mpi_free(a);
}

TEST_F(multiprecision, openpgp_numbers_and_their_errors)
{
    // The form is a two-byte big-endian bit count followed by the bytes that hold that many bits.
    // 0x0009 means 9 bits, or two bytes, so four bytes are read and the trailing 0xff is left
    // alone. 0x4001 is 16385, one bit past the limit, and 0x0011 asks for three bytes where two
    // follow.
    struct {
        std::vector<u8> in;
        unsigned len;
        int err;
        const char *value, *message;
        unsigned nread;
    } cases[] = {
        {{0x00, 0x09, 0x01, 0x23, 0xff}, 5, 0, "123", nullptr, 4},
        {{0x00, 0x00}, 2, 0, "0", nullptr, 2},
        {{0x00}, 1, -EINVAL, nullptr, nullptr, 0},
        {{0x40, 0x01}, 2, -EINVAL, nullptr, "MPI: mpi too large (16385 bits)", 0},
        {{0x00, 0x11, 0x01, 0x02}, 4, -EINVAL, nullptr, "MPI: mpi larger than buffer nbytes=3 ret_nread=4", 0},
    };
    for (auto &c : cases) {
        test_log::clear();
        // Exactly sized, so a read past the end is caught.
        auto *buf = static_cast<u8 *>(kmalloc(c.in.size(), GFP_KERNEL));
        memcpy(buf, c.in.data(), c.in.size());
        // Goes in as the number of bytes available and comes back as the number read.
        unsigned n = c.len;
        MPI a = mpi_read_from_buffer(buf, &n);
        if (c.err) {
            // A failure comes back as an error code inside the pointer, so there is no number to
            // free on this branch.
            EXPECT_EQ(PTR_ERR(a), c.err) << hex(c.in);
            if (c.message)
                EXPECT_NE(test_log::plain().find(c.message), std::string::npos) << test_log::plain();
        } else {
            ASSERT_FALSE(IS_ERR(a));
            EXPECT_EQ(text(a), c.value);
            EXPECT_EQ(n, c.nread);
            mpi_free(a);
        }
        kfree(buf);
    }
}

namespace {

// A list of entries of the given lengths, each on a page of its own near the page's end, so
// numbers cross entry and page boundaries.
struct sglist {
    std::vector<page *> pages;
    std::vector<scatterlist> sg;
    std::vector<unsigned> lens;
    // Entries start 64 bytes before the end of their page, so no length may exceed 64. A length of
    // 0 is allowed and still gets a page.
    explicit sglist(std::vector<unsigned> l) : sg(l.size()), lens(l)
    {
        sg_init_table(sg.data(), unsigned(sg.size()));
        for (size_t i = 0; i < l.size(); i++) {
            pages.push_back(alloc_page(GFP_KERNEL));
            sg_set_page(&sg[i], pages[i], l[i], unsigned(PAGE_SIZE - 64));
        }
    }
    ~sglist()
    {
        for (auto *p : pages)
            __free_page(p);
    }
    // Must use the same offset as sg_set_page in the constructor; otherwise the test would look at
    // bytes other than those the list describes.
    u8 *entry(size_t i) { return static_cast<u8 *>(page_address(pages[i])) + PAGE_SIZE - 64; }
    // Spreads the bytes over the entries in order. Room left after the last byte gets 0xee, a
    // marker that shows later writes.
    void fill(const std::vector<u8> &bytes)
    {
        size_t k = 0;
        for (size_t i = 0; i < lens.size(); i++)
            for (unsigned j = 0; j < lens[i]; j++)
                entry(i)[j] = k < bytes.size() ? bytes[k++] : 0xee;
    }
    // Joins the entries again and returns the first n bytes, or fewer if the list is shorter.
    std::vector<u8> contents(size_t n)
    {
        std::vector<u8> v;
        for (size_t i = 0; i < lens.size(); i++)
            for (unsigned j = 0; j < lens[i] && v.size() < n; j++)
                v.push_back(entry(i)[j]);
        return v;
    }
};

} // namespace

TEST_F(multiprecision, scatterlist_imports_and_exports_cross_entry_boundaries)
{
    // Leading zeros that run over two entries, then the value over three.
    std::vector<u8> bytes = {0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    // All cases read the same 14 bytes, five zeros and then 01 to 09. The fourth has an empty
    // entry in the middle and stops after nine bytes, so it sees 01 to 04; the last covers just
    // the five zeros and gives 0.
    struct {
        std::vector<unsigned> lens;
        unsigned n;
        const char *value;
    } imports[] = {
        {{3, 1, 4, 6}, 14, "10203040506070809"},
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 14, "10203040506070809"},
        {{14}, 14, "10203040506070809"},
        {{2, 0, 3, 9}, 9, "1020304"},
        {{3, 2}, 5, "0"},
    };
    for (auto &c : imports) {
        sglist l(c.lens);
        l.fill(bytes);
        MPI a = mpi_read_raw_from_sgl(l.sg.data(), c.n);
        ASSERT_TRUE(a);
        EXPECT_EQ(text(a), c.value);
        mpi_free(a);
    }
    // A list shorter than the length asked for.
    sglist shortl({3, 4});
    // The entries hold 7 bytes and 8 are asked for, so the import returns null instead of a
    // partial number.
    EXPECT_EQ(mpi_read_raw_from_sgl(shortl.sg.data(), 8), nullptr);

    // Exports: zero padding, then every used limb (its leading zero bytes too).
    MPI one = mpi_read_raw_data("\x01", 1);
    sglist six({2, 1, 3});
    int sign = 5;
    // The number has one limb, exported as 00 00 00 01, with two zero bytes in front to fill the
    // six asked for.
    ASSERT_EQ(mpi_write_to_sgl(one, six.sg.data(), 6, &sign), 0);
    EXPECT_EQ(hex(six.contents(6)), "000000000001");
    EXPECT_EQ(sign, 0);
    // Room is needed for the whole limb, so three bytes are too few even though the value fits in
    // one. The next call asks for seven bytes from a list of six, which is a different error.
    EXPECT_EQ(mpi_write_to_sgl(one, six.sg.data(), 3, &sign), -EOVERFLOW);
    EXPECT_EQ(mpi_write_to_sgl(one, six.sg.data(), 7, &sign), -EINVAL);
    MPI v = mpi_read_raw_data(bytes.data(), bytes.size());
    // 17 bytes of room for a number of nine significant bytes, which take three limbs or 12 bytes.
    // An export of 16 therefore starts with four padding bytes and the three zero bytes of the top
    // limb.
    sglist many({5, 1, 7, 4});
    many.fill(std::vector<u8>(17, 0xee));
    ASSERT_EQ(mpi_write_to_sgl(v, many.sg.data(), 16, &sign), 0);
    EXPECT_EQ(hex(many.contents(16)), "00000000000000010203040506070809");
    // The first three entries hold 13 bytes, so index 3 of the last one is the 17th byte, the
    // first past the length.
    EXPECT_EQ(many.entry(3)[3], 0xeeu) << "nothing past the length asked for";
    many.fill(std::vector<u8>(17, 0xee));
    // Exactly the size of the limbs, so there is no padding; the 13th byte must keep its marker.
    ASSERT_EQ(mpi_write_to_sgl(v, many.sg.data(), 12, &sign), 0);
    EXPECT_EQ(hex(many.contents(13)), "000000010203040506070809ee");
    mpi_free(v);
    mpi_free(one);
}

TEST_F(multiprecision, records_copies_bits_and_resizes)
{
    MPI a = mpi_alloc(0);
    EXPECT_EQ(a->d, nullptr);
    EXPECT_EQ(a->alloced, 0u);
    EXPECT_EQ(mpi_alloc_limb_space(0), nullptr);
    // Bit 70 is bit 6 of limb 2, so a number without limbs has to grow to three.
    ASSERT_EQ(mpi_set_bit(a, 70), 0);
    EXPECT_EQ(a->nlimbs, 3u);
    EXPECT_EQ(mpi_test_bit(a, 70), 1);
    EXPECT_EQ(mpi_test_bit(a, 69), 0);
    // A bit beyond the last limb reads as 0 and is not an error.
    EXPECT_EQ(mpi_test_bit(a, 1000), 0);
    EXPECT_EQ(mpi_get_nbits(a), 71u);
    EXPECT_EQ(mpi_resize(a, 0x40000000u), -ENOMEM); // 4 × n overflows
    // The failed resize must leave the number as it was, because it is still used below.
    EXPECT_EQ(a->nlimbs, 3u);
    // Sets the secret flag together with other bits. The copy keeps just the secret flag, which
    // the check on b->flags shows.
    a->flags = 0x30 | MPI_FLAG_SECRET;
    a->sign = 1;
    MPI b = mpi_copy(a);
    EXPECT_EQ(b->flags, MPI_FLAG_SECRET);
    EXPECT_EQ(b->alloced, 3u);
    // 70 is 4 times 17 plus 2, so the value is a 4 followed by 17 zeros, and the sign is copied
    // too.
    EXPECT_EQ(text(b), "-400000000000000000");
    EXPECT_EQ(mpi_copy(nullptr), nullptr);
    test_log::clear();
    // Freeing a reports the other flag bits in the log, while b, which did not inherit them, is
    // freed without that message. The log is cleared before each so that the two are judged apart.
    mpi_free(a);
    EXPECT_NE(test_log::plain().find("invalid flag value in mpi"), std::string::npos);
    test_log::clear();
    mpi_free(b);
    EXPECT_EQ(test_log::plain().find("invalid flag value in mpi"), std::string::npos);
    mpi_free(nullptr);
}

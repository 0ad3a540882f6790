// Integer arithmetic: every add/subtract/multiply/divide form, plain, with overflow (o),
// record (.) and both, over a table of edge operands and carry/summary-overflow inputs.
// Division by zero and 0x80000000 / -1 leave the quotient (and so CR0's LT/GT/EQ) undefined:
// qemu returns the dividend, wiisim zero or all ones (negative signed dividend).  For those
// cases only XER (OV, SO) and CR0[SO] are compared.
#include "diff.h"

using namespace diff;
using vorel::u32;

namespace {

// Machine state read back straight after the tested instruction: the destination register, then
// XER, then all eight CR fields as one word.
struct res {
    u32 r, xer, cr;
};

// The sequences rewrite XER and, through mtcrf 0xff, every CR field. Without these entries the
// compiler could keep a live carry or comparison across the asm and then act on a destroyed value.
#define CLOBBERS "xer", "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", "cr7"

// rD = op(rA, rB) with XER and CR preset.
#define RRR(fn, insn)                                                                              \
    res fn(u32 a, u32 b, u32 x)                                                                    \
    {                                                                                              \
        res o;                                                                                     \
        u32 zero = 0;                                                                              \
        asm volatile("mtxer %[x]\n\tmtcrf 0xff,%[z]\n\t" insn " %[r],%[a],%[b]\n\tmfxer %[xo]\n\tmfcr %[c]" \
                     : [r] "=&r"(o.r), [xo] "=&r"(o.xer), [c] "=&r"(o.cr)                         \
                     : [a] "r"(a), [b] "r"(b), [x] "r"(x), [z] "r"(zero)                           \
                     : CLOBBERS);                                                                  \
        return o;                                                                                  \
    }
// One-source counterpart of RRR. The second parameter stays in the signature, unnamed and unused,
// so that these functions fit the same fn pointer type and table as the two-source ones.
#define RR(fn, insn)                                                                               \
    res fn(u32 a, u32, u32 x)                                                                      \
    {                                                                                              \
        res o;                                                                                     \
        u32 zero = 0;                                                                              \
        asm volatile("mtxer %[x]\n\tmtcrf 0xff,%[z]\n\t" insn " %[r],%[a]\n\tmfxer %[xo]\n\tmfcr %[c]" \
                     : [r] "=&r"(o.r), [xo] "=&r"(o.xer), [c] "=&r"(o.cr)                         \
                     : [a] "r"(a), [x] "r"(x), [z] "r"(zero)                                       \
                     : CLOBBERS);                                                                  \
        return o;                                                                                  \
    }
// Pastes a suffix per variant: FORMS(RRR, add) defines add_p, add_o, add_r and add_or, which run
// add, addo, add. and addo. in that order.
#define FORMS(F, base) F(base##_p, #base) F(base##_o, #base "o") F(base##_r, #base ".") F(base##_or, #base "o.")

// The high-word multiplies are instantiated one by one because the architecture gives them no
// overflow form, so FORMS would produce a mnemonic that does not assemble.
FORMS(RRR, add) FORMS(RRR, addc) FORMS(RRR, adde) FORMS(RR, addme) FORMS(RR, addze)
FORMS(RRR, subf) FORMS(RRR, subfc) FORMS(RRR, subfe) FORMS(RR, subfme) FORMS(RR, subfze)
FORMS(RR, neg) FORMS(RRR, mullw) FORMS(RRR, divw) FORMS(RRR, divwu)
RRR(mulhw_p, "mulhw") RRR(mulhw_r, "mulhw.") RRR(mulhwu_p, "mulhwu") RRR(mulhwu_r, "mulhwu.")

using fn = res (*)(u32, u32, u32);
struct insn {
    const char *name;
    // Order is plain, overflow, record, both. The results are printed in this order without
    // labels, so the position alone tells a reader which form a group belongs to.
    fn forms[4];
    // Set when the instruction has no rB; the main loop then runs it for b == 0 only.
    bool unary;
};
#define ENTRY(base, un) {#base, {base##_p, base##_o, base##_r, base##_or}, un}
// The high-word multiplies fill the overflow slots with their plain and record functions again,
// which keeps four result groups on every line.
const insn insns[] = {
    ENTRY(add, false), ENTRY(addc, false), ENTRY(adde, false), ENTRY(addme, true),
    ENTRY(addze, true), ENTRY(subf, false), ENTRY(subfc, false), ENTRY(subfe, false),
    ENTRY(subfme, true), ENTRY(subfze, true), ENTRY(neg, true), ENTRY(mullw, false),
    ENTRY(divw, false), ENTRY(divwu, false),
    {"mulhw", {mulhw_p, mulhw_p, mulhw_r, mulhw_r}, false},
    {"mulhwu", {mulhwu_p, mulhwu_p, mulhwu_r, mulhwu_r}, false},
};

// Pairs of these reach the carry and overflow edges: 0x7fffffff + 1 overflows as signed without a
// carry, while 0xffffffff + 1 carries out without signed overflow.
const u32 vals[] = {0, 1, 2, 3, 0x7fffffff, 0x80000000, 0x80000001, 0xffffffff, 0xfffffffe,
                    0x12345678, 0xedcba988, 0x0000ffff, 0xffff0000, 0x00010000, 0x40000000, 7};
// Nothing set, CA alone, SO alone, then SO, OV and CA together with a byte count of 0x7f. CA feeds
// the extended forms such as adde, and SO shows up in CR0 of the record forms.
const u32 xers[] = {0, 0x20000000, 0x80000000, 0xe000007f};

// Prints one result group. A fixed run of dashes replaces an undefined quotient, so the columns
// stay aligned and the text does not depend on which value the processor produced.
void out(const res &r, bool undefined)
{
    sp();
    if (undefined)
        put("--------");
    else
        hex(r.r);
    sp();
    hex(r.xer);
    sp();
    // The mask keeps bit 3 of CR0, the SO copy: 0x50000000 (GT and SO) prints as 0x10000000. The
    // other CR fields were preset to zero, so nothing defined is lost.
    hex(undefined ? r.cr & 0x10000000 : r.cr);
}

// Immediate forms, one operand table, with fixed immediates.
#define IMM(fn, insn, imm)                                                                         \
    res fn(u32 a, u32 x)                                                                           \
    {                                                                                              \
        res o;                                                                                     \
        u32 zero = 0;                                                                              \
        asm volatile("mtxer %[x]\n\tmtcrf 0xff,%[z]\n\t" insn " %[r],%[a]," #imm "\n\tmfxer %[xo]\n\tmfcr %[c]" \
                     : [r] "=&r"(o.r), [xo] "=&r"(o.xer), [c] "=&r"(o.cr)                         \
                     : [a] "b"(a), [x] "r"(x), [z] "r"(zero)                                       \
                     : CLOBBERS);                                                                  \
        return o;                                                                                  \
    }
// The immediate is encoded in the instruction, hence one function per value. IMM takes its operand
// with the "b" constraint because addi and addis read r0 as the constant zero, not as the
// register. As subfic computes immediate minus operand, subfic 0 on a = 0 gives 0 with CA set.
IMM(addi_1, "addi", -1) IMM(addi_2, "addi", 32767) IMM(addis_1, "addis", -32768) IMM(addis_2, "addis", 1)
IMM(addic_1, "addic", -1) IMM(addic_2, "addic", 1) IMM(addicr_1, "addic.", -1) IMM(addicr_2, "addic.", 32767)
IMM(subfic_1, "subfic", 0) IMM(subfic_2, "subfic", -1) IMM(subfic_3, "subfic", 100)
IMM(mulli_1, "mulli", -32768) IMM(mulli_2, "mulli", 32767) IMM(mulli_3, "mulli", -1)

struct imm_insn {
    const char *name;
    res (*f)(u32, u32);
};
const imm_insn imms[] = {
    {"addi -1", addi_1}, {"addi 32767", addi_2}, {"addis -32768", addis_1}, {"addis 1", addis_2},
    {"addic -1", addic_1}, {"addic 1", addic_2}, {"addic. -1", addicr_1}, {"addic. 32767", addicr_2},
    {"subfic 0", subfic_1}, {"subfic -1", subfic_2}, {"subfic 100", subfic_3},
    {"mulli -32768", mulli_1}, {"mulli 32767", mulli_2}, {"mulli -1", mulli_3},
};

} // namespace

extern "C" int tt_main()
{
    // A two-source instruction prints 16 * 16 * 4 = 1024 lines and a one-source instruction 16 * 4
    // = 64.
    for (const insn &in : insns)
        for (u32 a : vals)
            for (u32 b : vals)
                for (u32 x : xers) {
                    // This relies on vals holding zero exactly once; a second zero would print
                    // every one-source line twice.
                    if (in.unary && b != 0)
                        continue;
                    put(in.name);
                    sp();
                    hex(a);
                    sp();
                    hex(b);
                    sp();
                    hex(x);
                    put(" ->");
                    bool div = in.name[0] == 'd';
                    // The div test must come first, since name[4] lies past the end of a short
                    // name such as "add". For "divw" it is the terminator and for "divwu" it is
                    // 'u', so the 0x80000000 / -1 case applies to the signed divide only;
                    // unsigned, that quotient is a defined 0.
                    bool undefined = div && (b == 0 || (in.name[4] == 0 && a == 0x80000000 && b == 0xffffffff));
                    // Each form starts again from the same a, b and x, so an overflow set by one
                    // form does not leak into the next.
                    for (fn f : in.forms)
                        out(f(a, b, x), undefined);
                    nl();
                }
    for (const imm_insn &in : imms)
        for (u32 a : vals)
            for (u32 x : xers) {
                put(in.name);
                sp();
                hex(a);
                sp();
                hex(x);
                put(" ->");
                out(in.f(a, x), false);
                nl();
            }
    flush();
    // The status is 0 whatever was computed; the results are visible only in the printed text.
    return 0;
}

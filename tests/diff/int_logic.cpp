// Logical, rotate, shift, sign-extend, count-leading-zeros, compare and condition-register
// instructions, plain and record forms, with XER (carry of the algebraic shifts, SO copied
// into CR fields) preset.
#include "diff.h"

using namespace diff;
using vorel::u32;

namespace {

// Every sequence reports these three words, even one that changes only some of them, so an
// unexpected side effect on XER or CR is printed too.
struct res {
    u32 r, xer, cr;
};

#define CLOBBERS "xer", "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", "cr7"
// Wraps an instruction sequence between presetting XER and CR and reading them back. The body must
// write %[r] itself, which is why the compares end in li %[r],0. The early clobber on r matters:
// the rlwimi bodies copy b into r before they read a, so r must not share a register with a.
#define SEQ(fn, body, ...)                                                                         \
    res fn(u32 a, u32 b, u32 x)                                                                    \
    {                                                                                              \
        res o;                                                                                     \
        u32 zero = 0;                                                                              \
        asm volatile("mtxer %[x]\n\tmtcrf 0xff,%[z]\n\t" body "\n\tmfxer %[xo]\n\tmfcr %[c]"       \
                     : [r] "=&r"(o.r), [xo] "=&r"(o.xer), [c] "=&r"(o.cr)                         \
                     : [a] "r"(a), [b] "r"(b), [x] "r"(x), [z] "r"(zero)                           \
                     : CLOBBERS);                                                                  \
        return o;                                                                                  \
    }
// rA = op(rS, rB) and the record form.
#define X2(base) SEQ(base##_p, #base " %[r],%[a],%[b]") SEQ(base##_r, #base ". %[r],%[a],%[b]")
// These ignore b, so their lines repeat the same result for every b in the table.
#define X1(base) SEQ(base##_p, #base " %[r],%[a]") SEQ(base##_r, #base ". %[r],%[a]")

// Pasting turns the C++ operator words and, or and xor into ordinary identifiers such as and_p. In
// the rotates below, a mask whose start lies after its end wraps: 4,28,3 selects 0xf000000f, so
// 0x12345678 rotates to 0x23456781 and yields 0x20000001. The mask 16,15 wraps to all ones.
X2(and) X2(andc) X2(or) X2(orc) X2(xor) X2(nand) X2(nor) X2(eqv) X2(slw) X2(srw) X2(sraw)
X1(extsb) X1(extsh) X1(cntlzw)
SEQ(srawi_0, "srawi. %[r],%[a],0") SEQ(srawi_1, "srawi. %[r],%[a],1") SEQ(srawi_31, "srawi. %[r],%[a],31")
SEQ(srawi_4, "srawi %[r],%[a],4")
SEQ(rlwinm_a, "rlwinm. %[r],%[a],8,24,31") SEQ(rlwinm_b, "rlwinm %[r],%[a],31,0,30")
SEQ(rlwinm_w, "rlwinm. %[r],%[a],4,28,3") SEQ(rlwinm_c, "rlwinm %[r],%[a],0,16,15")
SEQ(rlwnm_a, "rlwnm. %[r],%[a],%[b],0,31") SEQ(rlwnm_w, "rlwnm %[r],%[a],%[b],30,1")
SEQ(rlwimi_a, "mr %[r],%[b]\n\trlwimi. %[r],%[a],16,8,15") SEQ(rlwimi_w, "mr %[r],%[b]\n\trlwimi %[r],%[a],3,29,2")
SEQ(andi, "andi. %[r],%[a],0x8001") SEQ(andis, "andis. %[r],%[a],0x8001")
SEQ(ori, "ori %[r],%[a],0x8001") SEQ(oris, "oris %[r],%[a],0x8001")
SEQ(xori, "xori %[r],%[a],0xffff") SEQ(xoris, "xoris %[r],%[a],0xffff")
SEQ(cmp, "cmpw 3,%[a],%[b]\n\tli %[r],0") SEQ(cmpl, "cmplw 5,%[a],%[b]\n\tli %[r],0")
SEQ(cmpi, "cmpwi 7,%[a],-1\n\tli %[r],0") SEQ(cmpli, "cmplwi 1,%[a],0x8000\n\tli %[r],0")
SEQ(cmpi0, "cmpwi %[a],0\n\tli %[r],0")
// CR logic on bits set by two compares, and the CR/XER moves.
SEQ(crops, "cmpw 0,%[a],%[b]\n\tcmplw 1,%[a],%[b]\n\tcrand 8,0,5\n\tcror 9,1,4\n\tcrxor 10,2,6\n\t"
           "crnand 11,0,4\n\tcrnor 12,1,5\n\tcreqv 13,2,6\n\tcrandc 14,0,5\n\tcrorc 15,1,4\n\t"
           "mcrf 4,0\n\tmcrf 5,1\n\tli %[r],0")
SEQ(mtcrf_a, "mtcrf 0x81,%[a]\n\tmtcrf 0x24,%[b]\n\tmfcr %[r]")
SEQ(mcrxr, ".long 0x7f000400 # mcrxr 6 (LLVM cannot assemble it)\n\tmfcr %[r]")

using fn = res (*)(u32, u32, u32);
struct op {
    const char *name;
    fn f;
};
// Gives the plain and record forms of one mnemonic as two entries, so each prints its own lines.
#define P(base) {#base, base##_p}, {#base ".", base##_r}
// For mtcrf, a supplies CR0 and CR7 and b supplies CR2 and CR5: a = 0x12345678 with b = 0xffffffff
// reads back as 0x10f00f08. The mcrxr entry moves the top four XER bits into CR6 and clears them,
// so a preset of 0xe000007f gives r = 0x000000e0 and XER = 0x0000007f.
const op ops[] = {
    P(and), P(andc), P(or), P(orc), P(xor), P(nand), P(nor), P(eqv), P(slw), P(srw), P(sraw),
    P(extsb), P(extsh), P(cntlzw),
    {"srawi. 0", srawi_0}, {"srawi. 1", srawi_1}, {"srawi. 31", srawi_31}, {"srawi 4", srawi_4},
    {"rlwinm. 8,24,31", rlwinm_a}, {"rlwinm 31,0,30", rlwinm_b}, {"rlwinm. 4,28,3", rlwinm_w},
    {"rlwinm 0,16,15", rlwinm_c}, {"rlwnm. 0,31", rlwnm_a}, {"rlwnm 30,1", rlwnm_w},
    {"rlwimi. 16,8,15", rlwimi_a}, {"rlwimi 3,29,2", rlwimi_w},
    {"andi.", andi}, {"andis.", andis}, {"ori", ori}, {"oris", oris}, {"xori", xori}, {"xoris", xoris},
    {"cmpw", cmp}, {"cmplw", cmpl}, {"cmpwi", cmpi}, {"cmplwi", cmpli}, {"cmpwi0", cmpi0},
    {"crops", crops}, {"mtcrf", mtcrf_a}, {"mcrxr", mcrxr},
};

// The small values straddle the shift limit. slw, srw and sraw use the low six bits of the count,
// so 0x20 to 0x3f shift everything out, while 0x80000000 counts as no shift at all.
const u32 vals[] = {0, 1, 0x1f, 0x20, 0x21, 0x3f, 0x7fffffff, 0x80000000, 0x80000001, 0xffffffff,
                    0xfffffffe, 0x12345678, 0xedcba987, 0x0000ffff, 0xffff8000, 0x00008000};
// XER values keep to the bits the 750 implements (SO, OV, CA, byte count): qemu also keeps
// reserved bits that the 750 reads as zero.
const u32 xers[] = {0, 0x20000000, 0x80000000, 0xe000007f};

} // namespace

extern "C" int tt_main()
{
    for (const op &o : ops)
        for (u32 a : vals)
            for (u32 b : vals)
                for (u32 x : xers) {
                    res r = o.f(a, b, x);
                    put(o.name);
                    sp();
                    hex(a);
                    sp();
                    hex(b);
                    sp();
                    hex(x);
                    put(" -> ");
                    hex(r.r);
                    sp();
                    // CA is set by an algebraic right shift only if the source is negative and one
                    // bits fall off: srawi by 1 sets it for 0x80000001 but not for 0x80000000.
                    hex(r.xer);
                    sp();
                    // All fields are printed because the compares target different ones: cmpw on a
                    // = 1, b = 0 with SO preset leaves GT and SO in CR3, which reads 0x00050000.
                    hex(r.cr);
                    nl();
                }
    flush();
    return 0;
}

// Instruction analysis and emulation: analyse_instr decodes one 32-bit instruction against a
// register block into an instruction_op; emulate_update_regs performs the register-only
// operations, emulate_loadstore the memory accesses (piecewise at any alignment, byte-reversed
// for exactly one of the byte-reversing forms and a little-endian context), emulate_dcbz the
// block zero and emulate_step the whole of one instruction.  Decoding never fails: a word it
// does not know is UNKNOWN.  No user access ever reaches at or above the user limit; faults
// come back as -EFAULT with dar set.
#include <asm/barrier.h>
#include <asm/cputable.h>
#include <asm/layout.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/sstep.h>
#include <asm/thread_info.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/thread_info.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// XER_SO is copied into every CR field that a comparison or a record form builds. XER_CA is the
// carry that the add and subtract forms and the algebraic shifts replace.
constexpr u32 XER_SO = 0x80000000, XER_CA = 0x20000000;
// These reach the caller in op->val when the type is INTERRUPT_PROGRAM, and tell a trap that fired
// from a privileged instruction met in user mode.
constexpr u32 REASON_TRAP_BIT = 0x20000, REASON_PRIV_BIT = 0x40000;
constexpr u32 SPR_XER = 1, SPR_LR = 8, SPR_CTR = 9;

// A count of 0 is handled apart because v >> 32 is undefined in C++. Callers pass 0 to 31.
inline u32 rotl32(u32 v, u32 n) { return n ? (v << n) | (v >> (32 - n)) : v; }

// The mask of bits mb..me (big-endian bit numbers), wrapping when mb > me.
inline u32 mask32(u32 mb, u32 me)
{
    // Here a has ones from mb down to bit 31 and b has ones from bit 0 to me. With me == 31 the
    // shift count would be 32, hence the special case. Mask 24..31 gives 0xff; the wrapped mask
    // 30..1 gives 3 | 0xc0000000 = 0xc0000003.
    u32 a = 0xffffffffu >> mb, b = me == 31 ? 0xffffffffu : ~(0xffffffffu >> (me + 1));
    return mb <= me ? a & b : a | b;
}

// Bit 0 is the most significant, so bit 2, the EQ bit of field 0, is read from 0x20000000.
inline u32 cr_bit(const pt_regs *regs, u32 bit) { return (regs->ccr >> (31 - bit)) & 1; }

// The CR bits of the fields an mtcrf or mfocrf word selects (FXM, word bits 12-19).
inline u32 crf_mask(u32 instr)
{
    // The top FXM bit stands for CR field 0, the top four bits of the register. An FXM of 0x81
    // selects fields 0 and 7 and gives 0xf000000f.
    u32 fxm = (instr >> 12) & 0xff, m = 0;
    for (int f = 0; f < 8; f++)
        if (fxm & (0x80 >> f))
            m |= 0xf0000000u >> (4 * f);
    return m;
}

// The CR field value (LT, GT, EQ, SO) of a comparison.
inline u32 cmp_field(bool lt, bool gt, const pt_regs *regs)
{
    // Exactly one of the three order bits is set, and "equal" is what remains when neither lt nor
    // gt holds. The summary overflow bit comes from the XER as it was before the instruction.
    return (lt ? 8u : gt ? 4u : 2u) | ((regs->xer & XER_SO) ? 1u : 0u);
}

void do_cmp(const pt_regs *regs, instruction_op *op, u32 crfd, bool lt, bool gt)
{
    // Field 0 is at the top, so crfd 0 shifts by 28 and crfd 7 by 0. The other seven fields
    // survive because analyse_instr preloads ccval with the current CR. The class bits are left as
    // cleared, so this relies on COMPUTE being the class with value zero.
    u32 shift = 28 - 4 * crfd;
    op->ccval = (op->ccval & ~(0xfu << shift)) | (cmp_field(lt, gt, regs) << shift);
    op->type |= SETCC;
}

// Whether a trap with condition TO holds for a and b.
bool trap_compare(u32 to, u32 a, u32 b)
{
    // TO has one bit for each of signed less, signed greater, equal, unsigned less and unsigned
    // greater, and any one that holds is enough. TO = 31 therefore traps for every pair of
    // operands and TO = 0 for none. For a = 0xffffffff and b = 1, both the signed-less and the
    // unsigned-greater bits match.
    auto sa = s32(a), sb = s32(b);
    return ((to & 0x10) && sa < sb) || ((to & 0x08) && sa > sb) || ((to & 0x04) && a == b) ||
           ((to & 0x02) && a < b) || ((to & 0x01) && a > b);
}

void set_cr0(const pt_regs *regs, instruction_op *op)
{
    // Compares the finished result with zero as a signed number. It must run after op->val and
    // op->type are set: it reads the first and only adds a flag to the second, which a later
    // assignment would wipe out.
    s32 v = s32(op->val);
    op->type |= SETCC;
    op->ccval = (op->ccval & 0x0fffffff) | (cmp_field(v < 0, v > 0, regs) << 28);
}

void add_with_carry(const pt_regs *regs, instruction_op *op, u32 rd, u32 a, u32 b, u32 carry)
{
    // The sum wraps modulo 2^32 and a carry out shows as v < a. With a carry in there is one more
    // case: b = 0xffffffff brings v back to exactly a. Subtraction passes ~a and a carry of 1: for
    // 5 - 3 that is 0xfffffffc + 5 + 1, giving 2 with CA set, which means no borrow.
    u32 v = a + b + carry;
    op->type = COMPUTE | SETREG | SETXER;
    op->reg = rd;
    op->val = v;
    op->xerval = regs->xer & ~XER_CA;
    if (v < a || (carry && v == a))
        op->xerval |= XER_CA;
}

unsigned long dform_ea(u32 instr, const pt_regs *regs)
{
    // In the address forms an rA of 0 means the value zero and not the content of r0. The
    // displacement is sign-extended first, so 0xfff8 moves the address back by 8.
    u32 ra = (instr >> 16) & 31;
    unsigned long ea = u32(s32(s16(instr & 0xffff)));
    return ra ? ea + regs->gpr[ra] : ea;
}

unsigned long xform_ea(u32 instr, const pt_regs *regs)
{
    // An rA of 0 again counts as zero, while rB is read even when it is r0.
    u32 ra = (instr >> 16) & 31, rb = (instr >> 11) & 31;
    return ra ? regs->gpr[ra] + regs->gpr[rb] : regs->gpr[rb];
}

int branch_taken(u32 instr, const pt_regs *regs, instruction_op *op)
{
    // Works on the CTR before its decrement, since emulate_update_regs does that later: ctr == 1
    // here means it will reach zero. BO bit 2 asks for a branch on zero. With BO = 16 and ctr = 1
    // the branch is not taken, but DECCTR is already set, so the counter still falls to 0. The
    // caller must have set op->type to BRANCH first, as this only adds to it.
    u32 bo = (instr >> 21) & 0x1f, bi = (instr >> 16) & 0x1f;
    if (!(bo & 4)) {
        op->type |= DECCTR;
        if ((regs->ctr == 1) != ((bo & 2) != 0))
            return 0;
    }
    // BO bit 0x10 means the condition is ignored. Otherwise the chosen CR bit must equal BO bit 8,
    // so the same code serves branch-if-true and branch-if-false.
    if (!(bo & 0x10) && cr_bit(regs, bi) != ((bo >> 3) & 1))
        return 0;
    return 1;
}

u32 do_byterev(u32 v, u32 size)
{
    // For size 2 the upper half of v is dropped, so 0x12345678 gives 0x7856. Any other size
    // reverses all four bytes, so callers leave single bytes out.
    if (size == 2)
        return ((v & 0xff) << 8) | ((v >> 8) & 0xff);
    return byterev_4(v);
}

void do_byte_reverse(u8 *p, u32 size)
{
    // An unexpected size leaves the buffer as it was, after one warning.
    if (size != 2 && size != 4 && size != 8) {
        WARN_ON_ONCE(1);
        return;
    }
    // Swaps the ends inwards, so half the size is enough steps: four for a double.
    for (u32 i = 0; i < size / 2; i++) {
        u8 t = p[i];
        p[i] = p[size - 1 - i];
        p[size - 1 - i] = t;
    }
}

// A register result, with CR0 when asked.
int set_result(instruction_op *op, const pt_regs *regs, u32 reg, u32 v, bool cr0)
{
    // Assigns the type instead of adding to it, so flags set earlier are lost and set_cr0 has to
    // follow. The returned 1 tells the caller that emulate_update_regs can finish the instruction.
    op->type = COMPUTE | SETREG;
    op->reg = reg;
    op->val = v;
    if (cr0)
        set_cr0(regs, op);
    return 1;
}

// A memory form: its class, flags and size; the register, its value, ea and update register.
int mem_op(instruction_op *op, const pt_regs *regs, u32 instr, u32 cls, u32 flags, u32 size, unsigned long ea)
{
    // The register's old value is stored in op->val for loads too, but only the integer store path
    // uses it as data. update_reg is likewise filled in for every form and counts only when UPDATE
    // is among the flags. The 0 returned sends the caller on to the memory or cache step.
    u32 rd = (instr >> 21) & 31;
    op->type = MKOP(cls, flags, size);
    op->reg = rd;
    op->val = regs->gpr[rd];
    op->ea = ea;
    op->update_reg = (instr >> 16) & 31;
    return 0;
}

int unknown(instruction_op *op)
{
    // Overwrites whatever type was set before. emulate_step answers 0 for it and leaves the
    // registers alone.
    op->type = UNKNOWN;
    return 0;
}

int interrupt(instruction_op *op, u32 reason)
{
    // Nothing is delivered here: the decoder only reports the reason, and emulate_step returns 0
    // for this type without moving nip.
    op->type = INTERRUPT_PROGRAM;
    op->val = reason;
    return 0;
}

// Primary 31: the X- and XO-form compute, cache, barrier and memory instructions.
int analyse_31(instruction_op *op, const pt_regs *regs, u32 instr)
{
    // The rd field is the target of arithmetic but the source of logical, shift and store forms,
    // which is why its register is read as s. For those logical and shift forms the target is ra.
    u32 rd = (instr >> 21) & 31, ra = (instr >> 16) & 31, rb = (instr >> 11) & 31;
    // These ten bits include the overflow-enable bit of the arithmetic forms. An add that records
    // overflow has 778 here instead of 266, matches no case and ends as unknown.
    u32 xo = (instr >> 1) & 0x3ff;
    u32 a = regs->gpr[ra], b = regs->gpr[rb], s = regs->gpr[rd];
    u32 ca = (regs->xer & XER_CA) ? 1 : 0;
    bool rc = instr & 1;
    bool user = user_mode(regs);

    // isel has a five-bit extended opcode, with BC above it.
    if ((instr & 0x3e) == 0x1e) {
        // The BC field lies in the upper half of what xo covers, so isel would show up under 32
        // different xo values and has to be picked out before the switch. An rA of 0 selects the
        // value zero, not r0.
        u32 bc = (instr >> 6) & 31;
        return set_result(op, regs, rd, cr_bit(regs, bc) ? (ra ? a : 0) : b, false);
    }

    // A result for rD (arith) or rA (logical), with CR0 when Rc is set.
    auto to_rd = [&](u32 v) { return set_result(op, regs, rd, v, rc); };
    // Passes rc on, so forms that must leave CR0 alone call set_result directly with false.
    auto to_ra = [&](u32 v) { return set_result(op, regs, ra, v, rc); };
    auto carry_rd = [&](u32 x, u32 y, u32 c) {
        add_with_carry(regs, op, rd, x, y, c);
        if (rc)
            set_cr0(regs, op);
        return 1;
    };
    // The count may be up to 63, and from 32 on the result is all sign bits and every bit of s is
    // lost. CA is set only when a negative value loses one bits, which lets a following addze
    // round towards zero: -5 >> 1 is -3 with CA set, and adding CA gives -2, the quotient of -5 /
    // 2.
    auto sra = [&](u32 sh) {
        u32 v, lost;
        if (sh < 32) {
            v = u32(s32(s) >> sh);
            lost = sh ? (s & ((1u << sh) - 1)) : 0;
        } else {
            v = s32(s) < 0 ? 0xffffffffu : 0;
            lost = s;
        }
        op->type = COMPUTE | SETREG | SETXER;
        op->reg = ra;
        op->val = v;
        op->xerval = regs->xer & ~XER_CA;
        if (s32(s) < 0 && lost)
            op->xerval |= XER_CA;
        if (rc)
            set_cr0(regs, op);
        return 1;
    };

    switch (xo) {
    // The CR field number is the upper three bits of the rd field, hence rd >> 2 here and in the
    // immediate compares.
    case 0: // cmp
        do_cmp(regs, op, rd >> 2, s32(a) < s32(b), s32(a) > s32(b));
        return 1;
    case 32: // cmpl
        do_cmp(regs, op, rd >> 2, a < b, a > b);
        return 1;
    case 4: // tw
        if (trap_compare(rd, a, b))
            return interrupt(op, REASON_TRAP_BIT);
        // A trap whose condition fails has no effect but the step to the next instruction: COMPUTE
        // without any flags makes emulate_update_regs move nip alone.
        op->type = COMPUTE;
        return 1;
    case 8: // subfc
        // Subtract-from computes rB - rA as ~rA + rB + 1, so that the carry out comes from the
        // same addition.
        return carry_rd(~a, b, 1);
    case 10: // addc
        return carry_rd(a, b, 0);
    case 11: // mulhwu
        return to_rd(u32((u64(a) * u64(b)) >> 32));
    case 19: // mfcr, mfocrf
        // Word bit 0x100000 marks the form that reads selected fields. The fields not selected
        // read as zero here.
        return set_result(op, regs, rd, (instr & 0x100000) ? regs->ccr & crf_mask(instr) : regs->ccr, false);
    case 24: // slw
        // Bit 0x20 of the count means a shift of 32 to 63, which clears the result and would be
        // undefined as a C++ shift. Higher count bits are ignored, so a count of 0x40 shifts by
        // nothing.
        return to_ra((b & 0x20) ? 0 : s << (b & 31));
    case 26: // cntlzw
        // __builtin_clz is undefined for zero, so the answer 32 is given by hand.
        return to_ra(s ? u32(__builtin_clz(s)) : 32);
    case 28:
        return to_ra(s & b);
    case 40: // subf
        return to_rd(b - a);
    case 60:
        return to_ra(s & ~b);
    case 75: // mulhw
        // Sign-extends both factors to 64 bits before multiplying. The low word would be the same
        // either way, but the high word taken here depends on the signs.
        return to_rd(u32(u64(s64(s32(a)) * s64(s32(b))) >> 32));
    case 83: // mfmsr
        // Privileged: user mode gets a program interrupt as the decoded result. In the kernel the
        // answer is 0 because emulate_step, not emulate_update_regs, reads the MSR.
        if (user)
            return interrupt(op, REASON_PRIV_BIT);
        op->type = MFMSR;
        op->reg = rd;
        return 0;
    case 104: // neg
        return to_rd(0 - a);
    case 122: { // popcntb
        u32 v = 0;
        // Each byte of the result holds the count for the same byte of the source, so 0xff000301
        // gives 0x08000201.
        for (int i = 0; i < 32; i += 8)
            v |= u32(__builtin_popcount((s >> i) & 0xff)) << i;
        return set_result(op, regs, ra, v, false);
    }
    case 124:
        return to_ra(~(s | b));
    case 136: // subfe
        return carry_rd(~a, b, ca);
    case 138: // adde
        return carry_rd(a, b, ca);
    case 144: { // mtcrf, mtocrf
        // Fields outside the mask keep their present value, so one path serves both the full and
        // the single-field form.
        u32 m = crf_mask(instr);
        op->type = COMPUTE | SETCC;
        op->ccval = (regs->ccr & ~m) | (s & m);
        return 1;
    }
    case 146: // mtmsr
        if (user)
            return interrupt(op, REASON_PRIV_BIT);
        op->type = MTMSR;
        op->reg = rd;
        // The mask of MSR bits the instruction may change. emulate_step keeps the old value of the
        // two bits it leaves out, 0x1000 and 0x1.
        op->val = 0xffffeffe;
        return 0;
    case 154:   // prtyw
    case 186: { // the parity of the low bits of the bytes, as prtyw on this word
        // Folds the lowest bit of each of the four bytes into one parity bit; the other bits of
        // the bytes play no part.
        u32 v = (s ^ (s >> 8) ^ (s >> 16) ^ (s >> 24)) & 1;
        return set_result(op, regs, ra, v, false);
    }
    case 200: // subfze
        return carry_rd(~a, 0, ca);
    case 202: // addze
        return carry_rd(a, 0, ca);
    case 232: // subfme
        // Adding 0xffffffff is subtracting one, so the "minus one" forms share the carry logic:
        // the result is ~rA + CA - 1.
        return carry_rd(~a, 0xffffffffu, ca);
    case 234: // addme
        return carry_rd(a, 0xffffffffu, ca);
    case 235: // mullw
        return to_rd(a * b);
    case 266:
        return to_rd(a + b);
    case 284:
        return to_ra(~(s ^ b));
    case 316:
        return to_ra(s ^ b);
    case 339:   // mfspr
    case 467: { // mtspr
        // The instruction stores the two five-bit halves of the register number swapped, so they
        // are put back in order here. LR, number 8, has its 8 in the field at bit 16 and zero in
        // the other.
        u32 spr = ((instr >> 16) & 0x1f) | ((instr >> 6) & 0x3e0);
        op->type = xo == 339 ? MFSPR : MTSPR;
        op->reg = rd;
        op->spr = spr;
        op->val = s;
        // Answers 1 just for the three registers kept in pt_regs that emulate_update_regs can
        // handle. For other numbers the 0 makes emulate_step decline the instruction, which keeps
        // it out of the warning branches there.
        return spr == SPR_XER || spr == SPR_LR || spr == SPR_CTR;
    }
    case 378: { // popcntw
        return set_result(op, regs, ra, u32(__builtin_popcount(s)), false);
    }
    case 412:
        return to_ra(s | ~b);
    case 444:
        return to_ra(s | b);
    case 459: // divwu (a zero divisor leaves 0)
        return to_rd(b ? a / b : 0);
    case 476:
        return to_ra(~(s & b));
    case 491: // divw (a zero divisor or the overflowing quotient leave 0)
        // Both excluded cases are undefined in C++: division by zero and -2^31 / -1, whose
        // quotient does not fit in 32 bits.
        return to_rd((b == 0 || (a == 0x80000000u && b == 0xffffffffu)) ? 0 : u32(s32(a) / s32(b)));
    case 508: { // cmpb
        u32 v = 0;
        for (int i = 0; i < 32; i += 8)
            if (((s >> i) & 0xff) == ((b >> i) & 0xff))
                v |= 0xffu << i;
        return set_result(op, regs, ra, v, false);
    }
    case 536: // srw
        return to_ra((b & 0x20) ? 0 : s >> (b & 31));
    case 792: // sraw
        // Keeps six bits of the count so that 32 to 63 reach the sign-fill branch of sra instead
        // of being reduced to a small shift.
        return sra(b & 0x3f);
    case 824: // srawi
        return sra(rb);
    case 922:
        return to_ra(u32(s32(s16(s))));
    case 954:
        return to_ra(u32(s32(s8(s))));

    // Cache operations and barriers.
    case 54:
        // Cache operations have size 0 and carry their kind in the flag bits, which emulate_step
        // extracts with 0x700.
        return mem_op(op, regs, instr, CACHEOP, DCBST, 0, xform_ea(instr, regs));
    case 86:
        return mem_op(op, regs, instr, CACHEOP, DCBF, 0, xform_ea(instr, regs));
    case 246:
        return mem_op(op, regs, instr, CACHEOP, DCBTST, 0, xform_ea(instr, regs));
    case 278:
        return mem_op(op, regs, instr, CACHEOP, DCBT, 0, xform_ea(instr, regs));
    case 982:
        return mem_op(op, regs, instr, CACHEOP, ICBI, 0, xform_ea(instr, regs));
    case 1014:
        return mem_op(op, regs, instr, CACHEOP, DCBZ, 0, xform_ea(instr, regs));
    case 598:
        // Barriers return 1 although they touch no register, because emulate_update_regs executes
        // them and then moves nip.
        op->type = BARRIER | BARRIER_SYNC;
        return 1;
    case 854:
        op->type = BARRIER | BARRIER_EIEIO;
        return 1;
    }

    // Memory forms.
    unsigned long ea = xform_ea(instr, regs);
    switch (xo) {
    case 20:
        return mem_op(op, regs, instr, LARX, 0, 4, ea);
    case 150:
        return mem_op(op, regs, instr, STCX, 0, 4, ea);
    case 23:
    case 55:
        // Throughout this switch the update form of an access is its plain form plus 32 in xo, so
        // each pair shares one line and differs in the UPDATE flag.
        return mem_op(op, regs, instr, LOAD, xo == 55 ? UPDATE : 0, 4, ea);
    case 87:
    case 119:
        return mem_op(op, regs, instr, LOAD, xo == 119 ? UPDATE : 0, 1, ea);
    case 279:
    case 311:
        return mem_op(op, regs, instr, LOAD, xo == 311 ? UPDATE : 0, 2, ea);
    case 343:
    case 375:
        return mem_op(op, regs, instr, LOAD, SIGNEXT | (xo == 375 ? UPDATE : 0), 2, ea);
    case 151:
    case 183:
        return mem_op(op, regs, instr, STORE, xo == 183 ? UPDATE : 0, 4, ea);
    case 215:
    case 247:
        return mem_op(op, regs, instr, STORE, xo == 247 ? UPDATE : 0, 1, ea);
    case 407:
    case 439:
        return mem_op(op, regs, instr, STORE, xo == 439 ? UPDATE : 0, 2, ea);
    case 534:
        return mem_op(op, regs, instr, LOAD, BYTEREV, 4, ea);
    case 790:
        return mem_op(op, regs, instr, LOAD, BYTEREV, 2, ea);
    case 662:
        mem_op(op, regs, instr, STORE, BYTEREV, 4, ea);
        // The stored value is reversed already at decoding. The STORE path therefore doesn't look
        // at BYTEREV and swaps again only for a little-endian context, where the two swaps cancel
        // out.
        op->val = byterev_4(s);
        return 0;
    case 918:
        mem_op(op, regs, instr, STORE, BYTEREV, 2, ea);
        op->val = do_byterev(s, 2);
        return 0;
    case 597:
    case 725:
        // In the immediate string forms rb is a byte count, with 0 meaning 32, so it must not be
        // added to the address. That is why ea is not used here.
        return mem_op(op, regs, instr, xo == 597 ? LOAD_MULTI : STORE_MULTI, 0, rb ? rb : 32, ra ? a : 0);
    case 533:
    case 661:
        // The indexed string forms take their count from the low seven bits of XER. That is at
        // most 127 bytes, which fits the 128-byte buffer, and a count of 0 moves nothing.
        return mem_op(op, regs, instr, xo == 533 ? LOAD_MULTI : STORE_MULTI, 0, regs->xer & 0x7f, ea);
    case 535:
    case 567:
        // FPCONV marks single precision: four bytes in memory, but a double in the register.
        return mem_op(op, regs, instr, LOAD_FP, FPCONV | (xo == 567 ? UPDATE : 0), 4, ea);
    case 599:
    case 631:
        return mem_op(op, regs, instr, LOAD_FP, xo == 631 ? UPDATE : 0, 8, ea);
    case 663:
    case 695:
        return mem_op(op, regs, instr, STORE_FP, FPCONV | (xo == 695 ? UPDATE : 0), 4, ea);
    case 727:
    case 759:
        return mem_op(op, regs, instr, STORE_FP, xo == 759 ? UPDATE : 0, 8, ea);
    }
    return unknown(op);
}

// Primary 19: CR logic, branches to LR and CTR, isync and the return from interrupt.
int analyse_19(instruction_op *op, const pt_regs *regs, u32 instr)
{
    u32 xo = (instr >> 1) & 0x3ff;
    u32 bd = (instr >> 21) & 31, ba = (instr >> 16) & 31, bb = (instr >> 11) & 31;
    switch (xo) {
    case 16:
    case 528:
        op->type = BRANCH;
        if (instr & 1)
            op->type |= SETLK;
        // The target is taken at decoding, so a branch to LR that also sets LR goes to the old
        // address. The low two bits are cleared because instructions are word aligned.
        op->val = (xo == 16 ? regs->link : regs->ctr) & ~3ul;
        if (branch_taken(instr, regs, op))
            op->type |= BRTAKEN;
        return 1;
    case 0: { // mcrf
        u32 d = (instr >> 23) & 7, s = (instr >> 18) & 7;
        // Moves the source field down to bits 0-3 and then up to the target's place. With s = 1
        // and d = 0, the bits 0x0f000000 are copied to 0xf0000000.
        u32 field = (regs->ccr >> (28 - 4 * s)) & 0xf;
        op->type = COMPUTE | SETCC;
        op->ccval = (regs->ccr & ~(0xfu << (28 - 4 * d))) | (field << (28 - 4 * d));
        return 1;
    }
    case 33:
    case 129:
    case 193:
    case 225:
    case 257:
    case 289:
    case 417:
    case 449: {
        // x and y are 0 or 1, so the logical not gives the complement of a single bit, where ~
        // would set the upper bits too.
        u32 x = cr_bit(regs, ba), y = cr_bit(regs, bb), r;
        switch (xo) {
        case 33: r = !(x | y); break;  // crnor
        case 129: r = x & !y; break;   // crandc
        case 193: r = x ^ y; break;    // crxor
        case 225: r = !(x & y); break; // crnand
        case 257: r = x & y; break;    // crand
        case 289: r = !(x ^ y); break; // creqv
        case 417: r = x | !y; break;   // crorc
        default: r = x | y; break;     // cror
        }
        // Only CR bit bd changes. Naming one bit for both sources makes crxor clear the target and
        // creqv set it.
        u32 m = 0x80000000u >> bd;
        op->type = COMPUTE | SETCC;
        op->ccval = r ? (regs->ccr | m) : (regs->ccr & ~m);
        return 1;
    }
    case 150:
        op->type = BARRIER | BARRIER_ISYNC;
        return 1;
    case 18:
        // User mode gets the privileged-instruction reason. In the kernel the return is only
        // reported, and emulate_step refuses it with -1.
        if (user_mode(regs))
            return interrupt(op, REASON_PRIV_BIT);
        op->type = RFI;
        return 0;
    }
    return unknown(op);
}

} // namespace

u32 byterev_4(u32 x) { return __builtin_bswap32(x); }

// The result tells the caller who finishes the job: 1 means emulate_update_regs can complete it, 0
// means op->type has to be examined further. The registers are const here, so decoding can be done
// without performing anything.
int analyse_instr(instruction_op *op, const pt_regs *regs, u32 instr)
{
    memset(op, 0, sizeof(*op));
    // The helpers that change one CR field edit ccval in place, so it has to start from the
    // current CR and not from zero.
    op->ccval = regs->ccr;
    u32 opcode = instr >> 26;
    u32 rd = (instr >> 21) & 31, ra = (instr >> 16) & 31, rb = (instr >> 11) & 31;
    u32 uimm = instr & 0xffff;
    // The same 16 bits serve in two readings: 0xffff is 65535 as uimm and -1 as simm.
    u32 simm = u32(s32(s16(uimm)));
    u32 a = regs->gpr[ra], s = regs->gpr[rd];
    bool rc = instr & 1;

    auto set = [&](u32 reg, u32 v, bool cr0) { return set_result(op, regs, reg, v, cr0); };

    switch (opcode) {
    case 18: { // b
        // The two low bits are the link and absolute flags and are masked off the displacement.
        // Bit 0x02000000 is its sign: 0x03fffffc becomes 0xfffffffc, a branch back by 4. With the
        // absolute flag the displacement itself is the target.
        u32 imm = instr & 0x03fffffc;
        if (imm & 0x02000000)
            imm |= 0xfc000000;
        op->type = BRANCH | BRTAKEN;
        if (instr & 1)
            op->type |= SETLK;
        op->val = (instr & 2) ? imm : regs->nip + imm;
        return 1;
    }
    case 16: { // bc
        // Masking with 0xfffc before the sign extension keeps the absolute and link flags out of
        // the target.
        u32 imm = u32(s32(s16(instr & 0xfffc)));
        op->type = BRANCH;
        if (instr & 1)
            op->type |= SETLK;
        op->val = (instr & 2) ? imm : regs->nip + imm;
        if (branch_taken(instr, regs, op))
            op->type |= BRTAKEN;
        return 1;
    }
    case 17:
        // Accepts the word only when bit 1 is set and bits 5 to 11 are clear; any other word under
        // this opcode is unknown.
        if ((instr & 0xfe2) == 2) {
            op->type = SYSCALL;
            return 0;
        }
        return unknown(op);
    case 19:
        return analyse_19(op, regs, instr);
    case 3: // twi
        if (trap_compare(rd, a, simm))
            return interrupt(op, REASON_TRAP_BIT);
        op->type = COMPUTE;
        return 1;
    case 7: // mulli
        // The low 32 bits of a product don't depend on signedness, so the unsigned multiply also
        // serves negative immediates.
        return set(rd, a * simm, false);
    case 8: // subfic
        // Computes simm - rA as ~rA + simm + 1, with the carry that comes out of it.
        add_with_carry(regs, op, rd, ~a, simm, 1);
        return 1;
    case 10: // cmpli
        do_cmp(regs, op, rd >> 2, a < uimm, a > uimm);
        return 1;
    case 11: // cmpi
        do_cmp(regs, op, rd >> 2, s32(a) < s32(simm), s32(a) > s32(simm));
        return 1;
    case 12: // addic
    case 13: // addic.
        // Unlike addi and addis below, these read r0 when rA is 0, so a is passed without the zero
        // rule.
        add_with_carry(regs, op, rd, a, simm, 0);
        if (opcode == 13)
            set_cr0(regs, op);
        return 1;
    case 14: // addi
        // With rA of 0 this loads the immediate alone.
        return set(rd, (ra ? a : 0) + simm, false);
    case 15: // addis
        return set(rd, (ra ? a : 0) + (uimm << 16), false);
    case 20:   // rlwimi
    case 21:   // rlwinm
    case 23: { // rlwnm
        u32 mb = (instr >> 6) & 31, me = (instr >> 1) & 31;
        u32 sh = opcode == 23 ? regs->gpr[rb] & 31 : rb;
        // Rotates first and masks after. Rotating 0x12345678 by 8 gives 0x34567812, and the mask
        // 24..31 leaves 0x12, the former top byte.
        u32 m = mask32(mb, me), r = rotl32(s, sh);
        // rlwimi fills the bits outside the mask from the old rA; the other two clear them.
        return set(ra, opcode == 20 ? (r & m) | (a & ~m) : r & m, rc);
    }
    case 24:
        return set(ra, s | uimm, false);
    case 25:
        return set(ra, s | (uimm << 16), false);
    case 26:
        return set(ra, s ^ uimm, false);
    case 27:
        return set(ra, s ^ (uimm << 16), false);
    case 28:
        // The and-immediate forms set CR0 without having a record bit, hence the constant true.
        return set(ra, s & uimm, true);
    case 29:
        return set(ra, s & (uimm << 16), true);
    case 31:
        return analyse_31(op, regs, instr);
    }

    // D-form memory instructions: odd opcodes (below lmw) and their FP counterparts update.
    unsigned long ea = dform_ea(instr, regs);
    u32 upd = (opcode & 1) ? UPDATE : 0;
    switch (opcode) {
    case 32:
    case 33:
        return mem_op(op, regs, instr, LOAD, upd, 4, ea);
    case 34:
    case 35:
        return mem_op(op, regs, instr, LOAD, upd, 1, ea);
    case 40:
    case 41:
        return mem_op(op, regs, instr, LOAD, upd, 2, ea);
    case 42:
    case 43:
        return mem_op(op, regs, instr, LOAD, SIGNEXT | upd, 2, ea);
    case 36:
    case 37:
        return mem_op(op, regs, instr, STORE, upd, 4, ea);
    case 38:
    case 39:
        return mem_op(op, regs, instr, STORE, upd, 1, ea);
    case 44:
    case 45:
        return mem_op(op, regs, instr, STORE, upd, 2, ea);
    case 46: // lmw: rA must not be among the registers loaded
        // Loading starts at rd and runs to r31, so an rA at or above rd would be overwritten.
        if (rd <= ra)
            return unknown(op);
        // Four bytes for each register from rd to r31: rd = 29 gives 12 bytes, and rd = 0 the full
        // 128 that the multiple buffers hold.
        return mem_op(op, regs, instr, LOAD_MULTI, 0, (32 - rd) * 4, ea);
    case 47:
        return mem_op(op, regs, instr, STORE_MULTI, 0, (32 - rd) * 4, ea);
    case 48:
    case 49:
        return mem_op(op, regs, instr, LOAD_FP, FPCONV | upd, 4, ea);
    case 50:
    case 51:
        return mem_op(op, regs, instr, LOAD_FP, upd, 8, ea);
    case 52:
    case 53:
        return mem_op(op, regs, instr, STORE_FP, FPCONV | upd, 4, ea);
    case 54:
    case 55:
        return mem_op(op, regs, instr, STORE_FP, upd, 8, ea);
    }
    return unknown(op);
}

// Meant for operations for which analyse_instr returned 1. Other classes end in a warning, yet nip
// still moves on.
void emulate_update_regs(pt_regs *regs, instruction_op *op)
{
    // The address after this instruction. In a branch it goes into LR before a taken target
    // replaces it, so the order of those two steps matters.
    unsigned long next = regs->nip + 4;
    switch (GETTYPE(op->type)) {
    case COMPUTE:
        // The three flags are independent: a compare sets the CR without a register, and an add
        // with carry sets the register and XER, plus the CR in its record form.
        if (op->type & SETREG)
            regs->gpr[op->reg] = op->val;
        if (op->type & SETCC)
            regs->ccr = op->ccval;
        if (op->type & SETXER)
            regs->xer = op->xerval;
        break;
    case BRANCH:
        if (op->type & SETLK)
            regs->link = next;
        if (op->type & BRTAKEN)
            next = op->val;
        if (op->type & DECCTR)
            regs->ctr--;
        break;
    case BARRIER:
        // The barrier kind is kept in these flag bits next to the class.
        switch (op->type & 0xe0) {
        case BARRIER_SYNC:
            mb();
            break;
        case BARRIER_ISYNC:
            isync();
            break;
        case BARRIER_EIEIO:
            eieio();
            break;
        }
        break;
    case MFSPR:
        switch (op->spr) {
        case SPR_XER:
            regs->gpr[op->reg] = regs->xer;
            break;
        case SPR_LR:
            regs->gpr[op->reg] = regs->link;
            break;
        case SPR_CTR:
            regs->gpr[op->reg] = regs->ctr;
            break;
        default:
            WARN_ON_ONCE(1);
        }
        break;
    case MTSPR:
        switch (op->spr) {
        case SPR_XER:
            regs->xer = op->val & 0xffffffffu;
            break;
        case SPR_LR:
            regs->link = op->val;
            break;
        case SPR_CTR:
            regs->ctr = op->val;
            break;
        default:
            WARN_ON_ONCE(1);
        }
        break;
    default:
        WARN_ON_ONCE(1);
    }
    regs->nip = next;
}

bool address_ok(pt_regs *regs, unsigned long ea, unsigned long nb)
{
    // Kernel contexts may use any address; a bad one is caught later by the nofault accessors.
    if (!user_mode(regs))
        return true;
    // Testing nb first keeps the subtraction from wrapping, and subtracting instead of adding
    // keeps ea + nb from overflowing near the top of the address space.
    if (nb <= user_addr_limit && ea <= user_addr_limit - nb)
        return true;
    // Reports the first address the process may not reach when ea itself is beyond the limit, and
    // otherwise the last address below the limit: an access of 4 bytes at limit - 2 leaves dar at
    // limit - 1.
    regs->dar = ea < user_addr_limit ? user_addr_limit - 1 : ea;
    return false;
}

namespace {

// The largest piece of 1, 2 or 4 bytes that ea's alignment and the count allow.
inline u32 piece(unsigned long ea, unsigned long left)
{
    // Pieces are naturally aligned, so none of them crosses a page. Four bytes at an address
    // ending in 3 are moved as 1, 2 and 1.
    if (!(ea & 3) && left >= 4)
        return 4;
    if (!(ea & 1) && left >= 2)
        return 2;
    return 1;
}

inline u32 load_be(const u8 *p, u32 n)
{
    // Treats the first byte as the most significant, whatever the context's byte order; callers
    // swap afterwards. Good for up to four bytes.
    u32 v = 0;
    for (u32 i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

inline void store_be(u8 *p, u32 v, u32 n)
{
    // Writes the low n bytes of v, highest first: 0x1234 with n = 2 becomes 12 34.
    for (u32 i = 0; i < n; i++)
        p[i] = u8(v >> (8 * (n - 1 - i)));
}

// A user access's value (1, 2 or 4 bytes, as the processor loads them) and its memory bytes.
inline void piece_to_bytes(u8 *p, u32 v, u32 n)
{
    if (n == 1) {
        p[0] = u8(v);
    } else if (n == 2) {
        // Going through a u16 and memcpy restores the bytes exactly as the processor loaded them
        // and puts no alignment demand on p.
        u16 h = u16(v);
        memcpy(p, &h, 2);
    } else {
        memcpy(p, &v, 4);
    }
}
inline u32 bytes_to_piece(const u8 *p, u32 n)
{
    if (n == 1)
        return p[0];
    if (n == 2) {
        u16 h;
        memcpy(&h, p, 2);
        return h;
    }
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

} // namespace

// Both copy memory bytes in memory order, piece by piece; a piece of user memory is one user
// access, its value put back into memory order.
int copy_mem_in(u8 *dest, unsigned long ea, unsigned long nb, pt_regs *regs)
{
    // The user limit is not checked here; emulate_loadstore and emulate_dcbz call address_ok
    // first.
    bool user = user_mode(regs);
    while (nb) {
        u32 n = piece(ea, nb);
        int err;
        if (user) {
            u32 v = 0;
            err = __get_user_word(&v, reinterpret_cast<const void *>(ea), n);
            if (!err)
                piece_to_bytes(dest, v, n);
        } else {
            err = __get_kernel_nofault(dest, reinterpret_cast<const void *>(ea), n);
        }
        if (err) {
            // dar names the piece that failed, not the start of the access. dest may be partly
            // filled by then, so callers read into a local buffer and touch registers only on
            // success.
            regs->dar = ea;
            return -EFAULT;
        }
        dest += n;
        ea += n;
        nb -= n;
    }
    return 0;
}

int copy_mem_out(const u8 *src, unsigned long ea, unsigned long nb, pt_regs *regs)
{
    bool user = user_mode(regs);
    while (nb) {
        u32 n = piece(ea, nb);
        int err;
        if (user)
            err = __put_user_word(bytes_to_piece(src, n), reinterpret_cast<void *>(ea), n);
        else
            err = __put_kernel_nofault(reinterpret_cast<void *>(ea), src, n);
        if (err) {
            // Pieces written before the fault stay written; there is no undo.
            regs->dar = ea;
            return -EFAULT;
        }
        src += n;
        ea += n;
        nb -= n;
    }
    return 0;
}

void conv_sp_to_dp(const u32 *sp, u64 *dp)
{
    // Works on the bits alone, without the floating-point unit. Infinities and NaNs keep their
    // fraction, and normal numbers change their exponent bias from 127 to 1023: 0x3f800000 (1.0)
    // becomes 0x3ff0000000000000.
    u32 s = *sp;
    u64 sign = u64(s >> 31) << 63;
    u32 exp = (s >> 23) & 0xff, frac = s & 0x7fffff;
    if (exp == 0xff) {
        *dp = sign | (u64(0x7ff) << 52) | (u64(frac) << 29);
    } else if (exp) {
        *dp = sign | (u64(exp - 127 + 1023) << 52) | (u64(frac) << 29);
    } else if (!frac) {
        *dp = sign;
    } else { // a denormal single is a normal double
        int e = -126;
        // Shifts until the leading one reaches bit 23; this ends because frac is not zero. The
        // smallest single, 0x00000001, takes 23 shifts, giving e = -149 and a stored exponent of
        // 874.
        while (!(frac & 0x800000)) {
            frac <<= 1;
            e--;
        }
        *dp = sign | (u64(e + 1023) << 52) | (u64(frac & 0x7fffff) << 29);
    }
}

// As stfs stores a double: the exponent's range kept by dropping bits, denormalised below it.
void conv_dp_to_sp(const u64 *dp, u32 *sp)
{
    u64 d = *dp;
    u32 exp = u32(d >> 52) & 0x7ff;
    // Exponent 897 is the smallest normal single, 2^-126. From there up, and for zeroes, the top
    // two bits are kept, the next three dropped and the following 30 taken as they are, without
    // rounding. For 1.0, 0x3ff0000000000000 becomes 0x3f800000.
    if (exp > 896 || !(d & 0x7fffffffffffffffull)) {
        *sp = u32(d >> 32 & 0xc0000000u) | u32((d >> 29) & 0x3fffffff);
        return;
    }
    // Makes the implied leading one explicit, since a denormal single has to show it.
    u64 frac = (u64(1) << 52) | (d & ((u64(1) << 52) - 1));
    int e = int(exp) - 1023;
    // Halves the fraction until the exponent is -126. For 2^-127 one shift puts the leading one at
    // bit 51, and the result is 0x00400000. Values too small end with a fraction of 0, which also
    // stops the loop.
    while (e < -126 && frac) {
        frac >>= 1;
        e++;
    }
    *sp = u32(d >> 32 & 0x80000000u) | u32((frac >> 29) & 0x7fffff);
}

namespace {

int do_fp_load(pt_regs *regs, instruction_op *op, u32 size, bool cross)
{
    // The buffer holds two doubles. Size 16 stands for a register pair, whose second half is
    // register reg | 1.
    if (size > 16)
        return -EINVAL;
    u8 buf[16];
    // All of memory is read before any register changes, and outside the section with preemption
    // disabled below, since a user access can fault.
    int err = copy_mem_in(buf, op->ea, size, regs);
    if (err)
        return err;
    u64 val[2] = {};
    u32 nregs = size == 16 ? 2 : 1;
    for (u32 i = 0; i < nregs; i++) {
        u8 *p = buf + 8 * i;
        u32 n = size == 4 ? 4 : 8;
        // Brings little-endian data into the big-endian order that load_be expects, element by
        // element.
        if (cross)
            do_byte_reverse(p, n);
        if (op->type & FPCONV) {
            u32 sp = load_be(p, 4);
            conv_sp_to_dp(&sp, &val[i]);
        } else {
            val[i] = (u64(load_be(p, 4)) << 32) | load_be(p + 4, 4);
        }
    }
    bool single = op->type & FPCONV;
    // Whether the value belongs in the processor or in the thread's saved state is decided per
    // register, and a task switch between that test and the write could put it in the wrong place.
    preempt_disable();
    for (u32 i = 0; i < nregs; i++) {
        int n = int(i ? op->reg | 1 : op->reg);
        if (regs->msr & MSR_FP) {
            if (single)
                put_fpr_single(n, &val[i]);
            else
                put_fpr(n, &val[i]);
        } else {
            // A single load writes both paired-single halves, as the processor's does.
            current->thread.fp_state.fpr[n] = val[i];
            if (single)
                current->thread.fp_ps1[n] = val[i];
        }
    }
    preempt_enable();
    return 0;
}

int do_fp_store(pt_regs *regs, instruction_op *op, u32 size, bool cross)
{
    if (size > 16)
        return -EINVAL;
    u32 nregs = size == 16 ? 2 : 1;
    u64 val[2] = {};
    // Registers are collected first with preemption off; conversion and the memory access, which
    // can fault, follow after it is on again.
    preempt_disable();
    for (u32 i = 0; i < nregs; i++) {
        int n = int(i ? op->reg | 1 : op->reg);
        if (regs->msr & MSR_FP)
            get_fpr(n, &val[i]);
        else
            val[i] = current->thread.fp_state.fpr[n];
    }
    preempt_enable();
    u8 buf[16];
    for (u32 i = 0; i < nregs; i++) {
        u8 *p = buf + 8 * i;
        u32 n = size == 4 ? 4 : 8;
        if (op->type & FPCONV) {
            u32 sp;
            // Converts the register's double back to the single that memory holds, so only four of
            // the buffer's bytes are used.
            conv_dp_to_sp(&val[i], &sp);
            store_be(p, sp, 4);
        } else {
            store_be(p, u32(val[i] >> 32), 4);
            store_be(p + 4, u32(val[i]), 4);
        }
        if (cross)
            do_byte_reverse(p, n);
    }
    return copy_mem_out(buf, op->ea, size, regs);
}

} // namespace

// Performs the access and the base register update but leaves nip alone; the caller steps over the
// instruction on success.
int emulate_loadstore(pt_regs *regs, instruction_op *op)
{
    u32 type = GETTYPE(op->type), size = GETSIZE(op->type);
    // The byte order belongs to the interrupted context, so it is read from the saved MSR.
    bool cross = regs->msr & MSR_LE;
    unsigned long ea = op->ea;
    int err = 0;
    // A range test, which depends on the memory classes being numbered without a break from LOAD
    // to STCX.
    if (type < LOAD || type > STCX)
        return -EINVAL;
    if (!address_ok(regs, ea, size))
        return -EFAULT;

    switch (type) {
    case LARX:
    case STCX: {
        // Unlike the plain accesses, these are not split up when misaligned but refused with their
        // own error.
        if (ea & (size - 1))
            return -EACCES;
        if (size != 4)
            return -EINVAL;
        if (type == LARX) {
            u8 buf[4];
            err = copy_mem_in(buf, ea, 4, regs);
            if (err)
                return err;
            u32 v = load_be(buf, 4);
            regs->gpr[op->reg] = cross ? byterev_4(v) : v;
        } else {
            // No reservation survives the exception that brought the instruction here (the
            // exit path clears it), so the store-conditional fails, storing nothing.
            regs->ccr = (regs->ccr & 0x0fffffff) | ((regs->xer & XER_SO) ? 0x10000000 : 0);
        }
        break;
    }
    case LOAD: {
        if (size != 1 && size != 2 && size != 4)
            return -EINVAL;
        u8 buf[4];
        err = copy_mem_in(buf, ea, size, regs);
        if (err)
            return err;
        u32 v = load_be(buf, size);
        // Buffer bytes are read as big-endian, so a swap is needed when exactly one of the two
        // conditions holds. A byte-reversed load in a little-endian context needs none.
        if (size > 1 && (((op->type & BYTEREV) != 0) != cross))
            v = do_byterev(v, size);
        // Has to follow the swap, because the sign bit is known only once the bytes are in order:
        // 0x8001 becomes 0xffff8001.
        if ((op->type & SIGNEXT) && size == 2)
            v = u32(s32(s16(v)));
        regs->gpr[op->reg] = v;
        break;
    }
    case LOAD_MULTI: {
        u8 buf[128];
        if (size > sizeof(buf))
            return -EINVAL;
        err = copy_mem_in(buf, ea, size, regs);
        if (err)
            return err;
        u32 r = op->reg;
        for (u32 off = 0; off < size; off += 4) {
            u32 n = size - off < 4 ? size - off : 4;
            // A last group of fewer than four bytes is left-justified with zeroes below: two bytes
            // ab cd load 0xabcd0000.
            u32 v = load_be(buf + off, n) << (8 * (4 - n));
            regs->gpr[r] = cross ? byterev_4(v) : v;
            // String forms may run past r31 and continue at r0.
            r = (r + 1) & 31;
        }
        break;
    }
    case STORE_MULTI: {
        u8 buf[128];
        if (size > sizeof(buf))
            return -EINVAL;
        u32 r = op->reg;
        for (u32 off = 0; off < size; off += 4) {
            u32 n = size - off < 4 ? size - off : 4;
            u32 v = regs->gpr[r];
            if (cross)
                v = byterev_4(v);
            // The mirror of the load: a short last group stores the register's upper bytes.
            store_be(buf + off, v >> (8 * (4 - n)), n);
            r = (r + 1) & 31;
        }
        err = copy_mem_out(buf, ea, size, regs);
        if (err)
            return err;
        break;
    }
    case LOAD_FP:
    case STORE_FP:
        if (!user_mode(regs) && !(regs->msr & MSR_FP))
            return 0;
        err = type == LOAD_FP ? do_fp_load(regs, op, size, cross) : do_fp_store(regs, op, size, cross);
        if (err)
            return err;
        break;
    case STORE: {
        if (size != 1 && size != 2 && size != 4)
            return -EINVAL;
        // The kernel's own stack push: the store would go below the interrupted r1 into the
        // exception frame being returned through, so the exit path does it.
        if (!user_mode(regs) && (op->type & UPDATE) && size == 4 && op->reg == 1 && op->update_reg == 1 &&
            ea >= regs->gpr[1] - INT_FRAME_SIZE) {
            // The flag hands the skipped store to the exit path, and the warning fires if an
            // earlier one is still pending. Leaving by break lets the update at the end still set
            // r1 to the new stack address.
            WARN_ON(test_and_set_tsk_thread_flag(current, tif_emulate_stack_store));
            break;
        }
        u32 v = u32(op->val);
        // Cuts the register to the bytes stored. Size 4 is left out since the shift by 32 would be
        // undefined.
        if (size < 4)
            v &= (1u << (8 * size)) - 1;
        if (cross && size > 1)
            v = do_byterev(v, size);
        u8 buf[4];
        store_be(buf, v, size);
        err = copy_mem_out(buf, ea, size, regs);
        if (err)
            return err;
        break;
    }
    default:
        return -EINVAL;
    }
    // Reached only when the access raised no error, so after a fault the base register is
    // unchanged and the instruction can be run again.
    if (op->type & UPDATE)
        regs->gpr[op->update_reg] = ea;
    return 0;
}

int emulate_dcbz(unsigned long ea, pt_regs *regs)
{
    // Any address within the 32-byte block clears the whole block.
    ea &= ~31ul;
    if (!address_ok(regs, ea, 32))
        return -EFAULT;
    static const u8 zero[32] = {};
    int err = copy_mem_out(zero, ea, 32, regs);
    if (err)
        regs->dar = ea;
    return err;
}

// Returns 1 when the instruction is done and nip has moved, 0 when it was not emulated, and -1 for
// a system call, a return from interrupt or an mtmsr that would clear RI. In the last two cases
// nip stays where it was.
int emulate_step(pt_regs *regs, u32 instr)
{
    instruction_op op;
    int r = analyse_instr(&op, regs, instr);
    if (r > 0) {
        emulate_update_regs(regs, &op);
        return 1;
    }
    u32 type = GETTYPE(op.type);
    if (type >= LOAD && type <= STCX) {
        // The error code is reduced to 0 here; for a fault the address remains in regs->dar.
        if (emulate_loadstore(regs, &op))
            return 0;
        regs->nip += 4;
        return 1;
    }
    switch (type) {
    case CACHEOP: {
        unsigned long ea = op.ea;
        if (!address_ok(regs, ea, 8))
            return 0;
        u32 kind = op.type & 0x700;
        // dcbz writes memory, so it goes through the checked copy routine instead of issuing the
        // cache instruction on the address.
        if (kind == DCBZ) {
            if (emulate_dcbz(ea, regs))
                return 0;
            break;
        }
        // The cache instructions fault like loads: a user block is read first, so that the
        // kernel's own instruction finds it mapped.
        if (user_mode(regs) && kind != DCBT && kind != DCBTST) {
            u32 v;
            // Reading the aligned word that contains ea is enough, as it lies in the same page and
            // cache block. The value read is thrown away.
            if (__get_user_word(&v, reinterpret_cast<const void *>(ea & ~3ul), 4)) {
                regs->dar = ea;
                return 0;
            }
        }
        const void *p = reinterpret_cast<const void *>(ea);
        switch (kind) {
        case DCBST:
            dcbst(p);
            break;
        case DCBF:
            dcbf(p);
            break;
        case DCBT:
        case DCBTST:
            // A touch is a hint and never faults.
            if (op.reg == 0 && ea)
                dcbt(p);
            break;
        case ICBI:
            icbi(p);
            break;
        }
        break;
    }
    case MFMSR:
        // Only the MSR bits inside this mask become visible in the register; the others read as
        // zero.
        regs->gpr[op.reg] = regs->msr & 0x87c0ffff;
        break;
    case MTMSR: {
        unsigned long v = regs->gpr[op.reg];
        // Without RI an interrupt could not be recovered from, so such a value is refused before
        // anything changes.
        if (!(v & MSR_RI))
            return -1;
        // op.val is the mask set at decoding: bits inside it come from the register, bits outside
        // keep the old MSR value.
        regs->msr = (regs->msr & ~op.val) | (v & op.val);
        break;
    }
    case SYSCALL:
    case RFI:
        return -1;
    default:
        // Covers unknown words, program interrupts and special registers other than XER, LR and
        // CTR; the register block is left as it was.
        return 0;
    }
    // Shared by the cache operations and the two MSR moves, which have not gone through
    // emulate_update_regs.
    regs->nip += 4;
    return 1;
}

} // namespace vorel

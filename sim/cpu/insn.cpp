// Integer, branch, condition-register, load/store and supervisor instructions, and the
// decoder that picks each word's link and handler.  The frequent instructions run natively
// in the chain: integer arithmetic, logic, rotates, compares and CR operations (handlers that
// neither branch nor fault, wrapped by `seq`), loads and stores (the fast path inline, the
// handler as the slow path), traps not taken, and branches (specialised by BO form; a direct
// branch within its page enters its target's entry without translation).  The rest run
// through their handlers.  Specialisations are fixed by the word alone (record and overflow
// bits, rA = 0, BO, the branch's place in its page), never by state that can change.
// Floating-point, paired-single and quantized load/store opcodes (primary 4, 56, 57, 60, 61)
// go to the floating-point decoder (fpu.cpp); everything the 750CL lacks decodes to the
// illegal-instruction handler.
#include "sim/cpu/core.h"

namespace sim {

using core = cpu::core;

#define R(n) c.s.gpr[n]
#define RA0(n) ((n) ? c.s.gpr[n] : 0u)

// CR fields of results and compares are built without branching on the values (which the
// host could not predict): LT 8, GT 4, EQ 2, and SO from XER.
static inline void cr0(core &c, uint32_t r)
{
    int32_t v = int32_t(r);
    uint32_t bits = uint32_t(v < 0) << 3 | uint32_t(v > 0) << 2 | uint32_t(v == 0) << 1 | (c.s.xer >> 31);
    c.s.cr = (c.s.cr & 0x0fffffff) | bits << 28;
}

static inline void set_ov(core &c, bool ov)
{
    c.s.xer = (c.s.xer & ~XER_OV) | uint32_t(ov) * (XER_OV | XER_SO);
}

static inline void set_ca(core &c, bool ca)
{
    c.s.xer = (c.s.xer & ~XER_CA) | uint32_t(ca) * XER_CA;
}

static void i_illegal(core &c, const dinsn &d) { c.illegal(); }

// The link of a handler that neither branches nor faults: it runs inline, then the next one.
template <handler F>
static void seq(core &c, const dinsn *d, uint32_t pc, int64_t budget)
{
    F(c, *d);
    return chain_next(c, d, pc, budget);
}

// ---- arithmetic ----

enum { Y_B, Y_ZERO, Y_M1 };
enum { CIN_0, CIN_1, CIN_CA };

template <bool NOTA, int Y, int CIN, bool SETCA, bool OE, bool RC>
static void i_arith(core &c, const dinsn &d)
{
    uint32_t x = NOTA ? ~R(d.a) : R(d.a);
    uint32_t y = Y == Y_B ? R(d.b) : Y == Y_ZERO ? 0 : 0xffffffffu;
    uint32_t cin = CIN == CIN_0 ? 0 : CIN == CIN_1 ? 1 : (c.s.xer >> 29) & 1;
    uint64_t t = uint64_t(x) + y + cin;
    uint32_t r = uint32_t(t);
    if (SETCA)
        set_ca(c, t >> 32);
    if (OE)
        set_ov(c, ((x ^ r) & (y ^ r)) >> 31);
    R(d.d) = r;
    if (RC)
        cr0(c, r);
}

static void i_addi(core &c, const dinsn &d) { R(d.d) = R(d.a) + uint32_t(d.imm); }
static void i_li(core &c, const dinsn &d) { R(d.d) = uint32_t(d.imm); } // addi, addis with rA = 0

template <bool RC>
static void i_addic(core &c, const dinsn &d)
{
    uint32_t a = R(d.a), r = a + uint32_t(d.imm);
    set_ca(c, r < a);
    R(d.d) = r;
    if (RC)
        cr0(c, r);
}

static void i_subfic(core &c, const dinsn &d)
{
    uint64_t t = uint64_t(~R(d.a)) + uint32_t(d.imm) + 1;
    set_ca(c, t >> 32);
    R(d.d) = uint32_t(t);
}

static void i_mulli(core &c, const dinsn &d) { R(d.d) = uint32_t(int32_t(R(d.a)) * int64_t(d.imm)); }

template <bool OE, bool RC>
static void i_mullw(core &c, const dinsn &d)
{
    int64_t p = int64_t(int32_t(R(d.a))) * int32_t(R(d.b));
    uint32_t r = uint32_t(p);
    if (OE)
        set_ov(c, p != int64_t(int32_t(r)));
    R(d.d) = r;
    if (RC)
        cr0(c, r);
}

template <bool RC>
static void i_mulhw(core &c, const dinsn &d)
{
    uint32_t r = uint32_t(uint64_t(int64_t(int32_t(R(d.a))) * int32_t(R(d.b))) >> 32);
    R(d.d) = r;
    if (RC)
        cr0(c, r);
}

template <bool RC>
static void i_mulhwu(core &c, const dinsn &d)
{
    uint32_t r = uint32_t((uint64_t(R(d.a)) * R(d.b)) >> 32);
    R(d.d) = r;
    if (RC)
        cr0(c, r);
}

// Division by zero and 0x80000000 / -1 leave an undefined quotient; this model gives what the
// 750 gives: all ones when the dividend is negative (signed) and zero otherwise.
template <bool OE, bool RC>
static void i_divw(core &c, const dinsn &d)
{
    int32_t a = int32_t(R(d.a)), b = int32_t(R(d.b));
    bool bad = b == 0 || (a == INT32_MIN && b == -1);
    uint32_t r = bad ? (a < 0 ? 0xffffffffu : 0) : uint32_t(a / b);
    if (OE)
        set_ov(c, bad);
    R(d.d) = r;
    if (RC)
        cr0(c, r);
}

template <bool OE, bool RC>
static void i_divwu(core &c, const dinsn &d)
{
    uint32_t a = R(d.a), b = R(d.b);
    uint32_t r = b ? a / b : 0;
    if (OE)
        set_ov(c, b == 0);
    R(d.d) = r;
    if (RC)
        cr0(c, r);
}

// ---- logical, rotate, shift ----

enum { L_AND, L_ANDC, L_OR, L_ORC, L_XOR, L_NAND, L_NOR, L_EQV };

template <int OP, bool RC>
static void i_logic(core &c, const dinsn &d)
{
    uint32_t s = R(d.d), b = R(d.b), r;
    switch (OP) {
    case L_AND: r = s & b; break;
    case L_ANDC: r = s & ~b; break;
    case L_OR: r = s | b; break;
    case L_ORC: r = s | ~b; break;
    case L_XOR: r = s ^ b; break;
    case L_NAND: r = ~(s & b); break;
    case L_NOR: r = ~(s | b); break;
    default: r = ~(s ^ b); break;
    }
    R(d.a) = r;
    if (RC)
        cr0(c, r);
}

enum { LI_OR, LI_XOR, LI_AND };
template <int OP>
static void i_logic_imm(core &c, const dinsn &d)
{
    uint32_t s = R(d.d), r;
    if (OP == LI_OR)
        r = s | uint32_t(d.imm);
    else if (OP == LI_XOR)
        r = s ^ uint32_t(d.imm);
    else
        r = s & uint32_t(d.imm);
    R(d.a) = r;
    if (OP == LI_AND)
        cr0(c, r);
}

static void i_nop(core &c, const dinsn &d) { }

enum { U_EXTSB, U_EXTSH, U_CNTLZW };
template <int OP, bool RC>
static void i_unary(core &c, const dinsn &d)
{
    uint32_t s = R(d.d), r;
    if (OP == U_EXTSB)
        r = uint32_t(int32_t(int8_t(s)));
    else if (OP == U_EXTSH)
        r = uint32_t(int32_t(int16_t(s)));
    else
        r = s ? __builtin_clz(s) : 32;
    R(d.a) = r;
    if (RC)
        cr0(c, r);
}

static inline uint32_t rotl(uint32_t v, unsigned n) { n &= 31; return (v << n) | (v >> ((32 - n) & 31)); }

static uint32_t rot_mask(unsigned mb, unsigned me)
{
    uint32_t a = 0xffffffffu >> mb, b = me == 31 ? 0xffffffffu : ~(0xffffffffu >> (me + 1));
    return mb <= me ? (a & b) : (a | b);
}

template <bool RC>
static void i_rlwinm(core &c, const dinsn &d)
{
    uint32_t r = rotl(R(d.d), d.b) & uint32_t(d.imm);
    R(d.a) = r;
    if (RC)
        cr0(c, r);
}

template <bool RC>
static void i_rlwnm(core &c, const dinsn &d)
{
    uint32_t r = rotl(R(d.d), R(d.b)) & uint32_t(d.imm);
    R(d.a) = r;
    if (RC)
        cr0(c, r);
}

template <bool RC>
static void i_rlwimi(core &c, const dinsn &d)
{
    uint32_t m = uint32_t(d.imm);
    uint32_t r = (rotl(R(d.d), d.b) & m) | (R(d.a) & ~m);
    R(d.a) = r;
    if (RC)
        cr0(c, r);
}

enum { SH_SLW, SH_SRW, SH_SRAW, SH_SRAWI };
template <int OP, bool RC>
static void i_shift(core &c, const dinsn &d)
{
    uint32_t s = R(d.d), r;
    unsigned n = OP == SH_SRAWI ? d.b : (R(d.b) & 0x3f);
    if (OP == SH_SLW)
        r = n > 31 ? 0 : s << n;
    else if (OP == SH_SRW)
        r = n > 31 ? 0 : s >> n;
    else {
        bool neg = int32_t(s) < 0;
        if (n > 31) {
            r = neg ? 0xffffffffu : 0;
            set_ca(c, neg);
        } else {
            r = uint32_t(int32_t(s) >> n);
            set_ca(c, neg && n && (s & ((1u << n) - 1)));
        }
    }
    R(d.a) = r;
    if (RC)
        cr0(c, r);
}

// ---- compare and trap ----

static inline uint32_t cmp_bits(core &c, bool lt, bool gt) { return (2 + 6 * uint32_t(lt) + 2 * uint32_t(gt)) | (c.s.xer >> 31); }

// A compare sets its CR field at the shift the decoder keeps in d.c (28 - 4 * crfD); F0: the
// field is CR0 (the common case, whose shift is then a constant).
template <bool F0>
static inline void set_cmp_field(core &c, const dinsn &d, uint32_t bits)
{
    unsigned sh = F0 ? 28 : d.c;
    c.s.cr = (c.s.cr & ~(0xfu << sh)) | bits << sh;
}
template <bool F0>
static void i_cmp(core &c, const dinsn &d)
{
    int32_t a = int32_t(R(d.a)), b = int32_t(R(d.b));
    set_cmp_field<F0>(c, d, cmp_bits(c, a < b, a > b));
}
template <bool F0>
static void i_cmpl(core &c, const dinsn &d)
{
    uint32_t a = R(d.a), b = R(d.b);
    set_cmp_field<F0>(c, d, cmp_bits(c, a < b, a > b));
}
template <bool F0>
static void i_cmpi(core &c, const dinsn &d)
{
    int32_t a = int32_t(R(d.a)), b = d.imm;
    set_cmp_field<F0>(c, d, cmp_bits(c, a < b, a > b));
}
template <bool F0>
static void i_cmpli(core &c, const dinsn &d)
{
    uint32_t a = R(d.a), b = uint32_t(d.imm);
    set_cmp_field<F0>(c, d, cmp_bits(c, a < b, a > b));
}

static inline bool trap_cond(unsigned to, uint32_t a, uint32_t b)
{
    return ((to & 16) && int32_t(a) < int32_t(b)) || ((to & 8) && int32_t(a) > int32_t(b)) ||
           ((to & 4) && a == b) || ((to & 2) && a < b) || ((to & 1) && a > b);
}
static void i_tw(core &c, const dinsn &d)
{
    if (trap_cond(d.d, R(d.a), R(d.b)))
        c.program(SRR1_TRAP);
    else
        c.s.pc += 4;
}
static void i_twi(core &c, const dinsn &d)
{
    if (trap_cond(d.d, R(d.a), uint32_t(d.imm)))
        c.program(SRR1_TRAP);
    else
        c.s.pc += 4;
}

// The chain's tw and twi (assertions, mostly not taken): a trap goes through the handler.
template <bool IMM>
static void t_trap(core &c, const dinsn *d, uint32_t pc, int64_t budget)
{
    if (trap_cond(d->d, R(d->a), IMM ? uint32_t(d->imm) : R(d->b))) [[unlikely]]
        return run_exec(c, d, pc, budget);
    return chain_next(c, d, pc, budget);
}

// ---- branches ----

// A taken branch to itself with MSR[EE] clear halts the processor (the run ends there); with
// EE set it spins until an interrupt.
static void self_branch(core &c, const dinsn *d, uint32_t pc, int64_t budget)
{
    if (!(c.s.msr & MSR_EE)) {
        chain_leave(c, d, pc, budget);
        c.halt = true;
        c.end_batch();
        return;
    }
    return chain_jump(c, pc, budget);
}

enum { CTR_NONE, CTR_NZ, CTR_Z };       // BO: CTR untouched, bdnz (CTR != 0 after --), bdz
enum { IF_ALWAYS, IF_TRUE, IF_FALSE }; // BO: no CR test, CR[BI] set, CR[BI] clear

template <int CTR, int COND>
static inline bool bc_cond(core &c, const dinsn *d)
{
    bool ok = true;
    if (CTR != CTR_NONE) {
        uint32_t ctr = --c.s.ctr;
        ok = CTR == CTR_NZ ? ctr != 0 : ctr == 0;
    }
    if (COND != IF_ALWAYS) {
        bool bit = c.s.cr & d->mask;
        ok = ok && (COND == IF_TRUE ? bit : !bit);
    }
    return ok;
}

// Where a direct branch goes: within the page (the target's entry is d + displacement),
// elsewhere relative to pc (never pc itself), to itself, or absolute.
enum { TO_NEAR, TO_REL, TO_SELF, TO_ABS };

template <int TO>
static inline void branch_direct(core &c, const dinsn *d, uint32_t pc, int64_t budget)
{
    if (TO == TO_NEAR)
        return chain_enter(c, d + (d->imm >> 2), pc + uint32_t(d->imm), budget);
    if (TO == TO_SELF)
        return self_branch(c, d, pc, budget);
    uint32_t tpc = (TO == TO_ABS ? 0 : pc) + uint32_t(d->imm);
    if (TO == TO_ABS && tpc == pc) [[unlikely]]
        return self_branch(c, d, pc, budget);
    return chain_jump(c, tpc, budget);
}

template <bool LK, int TO>
static void t_b(core &c, const dinsn *d, uint32_t pc, int64_t budget)
{
    if (LK)
        c.s.lr = pc + 4;
    return branch_direct<TO>(c, d, pc, budget);
}

template <int CTR, int COND, bool LK, int TO>
static void t_bc(core &c, const dinsn *d, uint32_t pc, int64_t budget)
{
    if (LK)
        c.s.lr = pc + 4;
    if (!bc_cond<CTR, COND>(c, d))
        return chain_enter(c, d + 1, pc + 4, budget);
    return branch_direct<TO>(c, d, pc, budget);
}

// bclr (TO_LR) and bcctr (TO_CTR, which never counts).
enum { TO_LR, TO_CTR };
template <int CTR, int COND, bool LK, int TO>
static void t_bcreg(core &c, const dinsn *d, uint32_t pc, int64_t budget)
{
    uint32_t tpc = (TO == TO_LR ? c.s.lr : c.s.ctr) & ~3u;
    if (LK)
        c.s.lr = pc + 4;
    if (!bc_cond<CTR, COND>(c, d))
        return chain_enter(c, d + 1, pc + 4, budget);
    if (tpc == pc) [[unlikely]]
        return self_branch(c, d, pc, budget);
    return chain_jump(c, tpc, budget);
}

// ---- condition register ----

static inline unsigned crbit(core &c, unsigned n) { return (c.s.cr >> (31 - n)) & 1; }

template <int OP>
static void i_crop(core &c, const dinsn &d)
{
    unsigned a = crbit(c, d.a), b = crbit(c, d.b), r;
    switch (OP) {
    case 257: r = a & b; break;        // crand
    case 129: r = a & !b; break;       // crandc
    case 289: r = !(a ^ b); break;     // creqv
    case 225: r = !(a & b); break;     // crnand
    case 33: r = !(a | b); break;      // crnor
    case 449: r = a | b; break;        // cror
    case 417: r = a | !b; break;       // crorc
    default: r = a ^ b; break;         // crxor
    }
    uint32_t m = 1u << (31 - d.d);
    c.s.cr = r ? (c.s.cr | m) : (c.s.cr & ~m);
}

static void i_mcrf(core &c, const dinsn &d)
{
    set_cr_field(c.s, d.d >> 2, (c.s.cr >> (28 - 4 * (d.a >> 2))) & 0xf);
}
static void i_mfcr(core &c, const dinsn &d) { R(d.d) = c.s.cr; }
static void i_mtcrf(core &c, const dinsn &d)
{
    uint32_t m = uint32_t(d.imm);
    c.s.cr = (c.s.cr & ~m) | (R(d.d) & m);
}
static void i_mcrxr(core &c, const dinsn &d)
{
    set_cr_field(c.s, d.d >> 2, c.s.xer >> 28);
    c.s.xer &= 0x0fffffff;
}

// ---- loads and stores ----

// What a load of the value v from ea writes to the registers, byte-reversed, sign-extended and
// with update as its form says; and the value a store writes.
template <unsigned N, bool SIGN, bool UPD, bool BR>
static inline void load_result(core &c, const dinsn &d, uint32_t v, uint32_t ea)
{
    if (BR)
        v = N == 4 ? __builtin_bswap32(v) : uint32_t(__builtin_bswap16(uint16_t(v)));
    if (SIGN)
        v = uint32_t(int32_t(int16_t(v)));
    R(d.d) = v;
    if (UPD)
        R(d.a) = ea;
}

template <unsigned N, bool BR>
static inline uint32_t store_value(core &c, const dinsn &d)
{
    uint32_t v = R(d.d);
    return BR ? (N == 4 ? __builtin_bswap32(v) : uint32_t(__builtin_bswap16(uint16_t(v)))) : v;
}

template <unsigned N, bool SIGN, bool UPD, bool IDX, bool BR>
static void i_load(core &c, const dinsn &d)
{
    uint32_t ea = (UPD ? R(d.a) : RA0(d.a)) + (IDX ? R(d.b) : uint32_t(d.imm));
    uint32_t v;
    if (!c.load<N>(ea, v))
        return;
    load_result<N, SIGN, UPD, BR>(c, d, v, ea);
    c.s.pc += 4;
}

template <unsigned N, bool UPD, bool IDX, bool BR>
static void i_store(core &c, const dinsn &d)
{
    uint32_t ea = (UPD ? R(d.a) : RA0(d.a)) + (IDX ? R(d.b) : uint32_t(d.imm));
    if (!c.store<N>(ea, store_value<N, BR>(c, d)))
        return;
    if (UPD)
        R(d.a) = ea;
    c.s.pc += 4;
}

// The chain's loads and stores: the fast path (a page in the fast cache) inline, else the
// handler above.  A0: rA = 0, so the address is the displacement (or rB) alone.
template <unsigned N>
static inline uint32_t host_read(const uint8_t *p)
{
    if constexpr (N == 1)
        return p[0];
    else if constexpr (N == 2)
        return uint32_t(p[0]) << 8 | p[1];
    uint32_t w;
    std::memcpy(&w, p, 4);
    return __builtin_bswap32(w);
}

template <unsigned N>
static inline void host_write(uint8_t *p, uint32_t v)
{
    if constexpr (N == 1) {
        p[0] = uint8_t(v);
    } else if constexpr (N == 2) {
        p[0] = uint8_t(v >> 8);
        p[1] = uint8_t(v);
    } else {
        uint32_t w = __builtin_bswap32(v);
        std::memcpy(p, &w, 4);
    }
}

// The fast entry of ea's page in the cache tab: tab[(ea >> 12) % FAST_SIZE], the index taken as
// a byte offset straight from ea.
static inline const fast_entry &fast_slot(const fast_entry *tab, uint32_t ea)
{
    static_assert(FAST_SIZE == 256 && sizeof(fast_entry) == 16);
    return *reinterpret_cast<const fast_entry *>(reinterpret_cast<const char *>(tab) + ((ea >> 8) & 0xff0));
}

// Whether [ea, ea + N) is in the fast entry e (of ea's slot): a span that crosses into the
// next page misses, that page's tag differing in the index bits.
template <unsigned N>
static inline bool fast_hit(const fast_entry &e, uint32_t ea)
{
    return e.tag == ((ea + N - 1) & ~0xfffu);
}

// Whether [ea, ea + N) is in the device page of the fast entry e, with no debugger attached
// (whose watchpoints the slow path checks): the access then goes to the device directly.
template <unsigned N>
static inline bool device_hit(const core &c, const fast_entry &e, uint32_t ea)
{
    return e.tag == (((ea + N - 1) & ~0xfffu) | FAST_DEVICE) && !c.dbg;
}

// ---- polling loops ----

// Whether w changes no state at all (as the chain runs it): sync, eieio, isync, ori 0,0,0 and
// the traps that never trap (TO = 0).
static bool no_effect(uint32_t w)
{
    unsigned op = w >> 26, xo = (w >> 1) & 0x3ff;
    return w == 0x60000000 || (op == 3 && !((w >> 21) & 31)) || (op == 19 && xo == 150) ||
           (op == 31 && (xo == 598 || xo == 854 || (xo == 4 && !((w >> 21) & 31))));
}

// The loop a device load ld heads, if it is a polling loop whose every pass does the same
// given the same loaded value: a conditional branch (no CTR, no link) back to an entry at or
// before ld in ld's page, nothing but no_effect words from there to ld, and after ld up to
// the branch only tests of the loaded value: andi., andis., cmpli, cmpi (32-bit) whose source
// is ld's target or a register an earlier test of the pass wrote, and whose target is not
// ld's base register.  Every pass then writes the same registers and CR bits with the same
// values, and the branch goes the same way.  Returns the loop's length in instructions (0
// when ld heads none) and its branch in br.
static unsigned poll_loop(const dinsn *ld, unsigned index, const dinsn *&br)
{
    unsigned op = ld->insn >> 26;
    if ((op != 32 && op != 34 && op != 40) || !ld->a || ld->a == ld->d)
        return 0;
    uint32_t derived = 1u << ld->d; // registers holding what this pass loaded, or values of it
    const dinsn *e = ld + 1;
    for (unsigned i = index + 1;; i++, e++) {
        if (i >= 1024 || e->kind == DK_UNDECODED || i > index + 8)
            return 0;
        uint32_t w = e->insn;
        if (e->kind == DK_BRANCH)
            break;
        if (no_effect(w))
            continue;
        unsigned wop = w >> 26, rs = (w >> 21) & 31, ra = (w >> 16) & 31;
        if ((wop == 28 || wop == 29) && (derived >> rs & 1) && ra != ld->a)
            derived |= 1u << ra; // andi., andis.: rA and CR0 from rS
        else if ((wop == 10 || wop == 11) && !(w & 0x00200000) && (derived >> ra & 1))
            ; // cmpli, cmpi: a CR field from rA
        else
            return 0;
    }
    // The branch: bc with BO's "ignore CTR" bit, relative, no link, back into the page.
    uint32_t w = e->insn;
    if (w >> 26 != 16 || (w & 3) || !((w >> 21) & 4))
        return 0;
    int32_t disp = int16_t(w & 0xfffc);
    unsigned last = unsigned(e - ld) + index;
    if (disp > 0 || int64_t(last) + disp / 4 < 0 || last + disp / 4 > index)
        return 0;
    unsigned first = unsigned(int64_t(last) + disp / 4);
    for (const dinsn *p = ld - (index - first); p < ld; p++)
        if (p->kind != DK_SEQ || !no_effect(p->insn))
            return 0;
    br = e;
    return last - first + 1;
}

// Whether the pass of a loop poll_loop accepted, run from just after its load (its value in
// the registers), ends by branching back: its tests on a copy of the registers and CR, with
// the fields the decoder gave them, then the branch's condition.
static bool poll_loops_back(const core &c, const dinsn *ld, const dinsn *br)
{
    uint32_t r[32];
    std::memcpy(r, c.s.gpr, sizeof r);
    uint32_t cr = c.s.cr, so = c.s.xer >> 31;
    for (const dinsn *e = ld + 1; e < br; e++) {
        unsigned wop = e->insn >> 26, sh = 28;
        bool lt, gt;
        if (wop == 28 || wop == 29) { // andi., andis.
            uint32_t v = r[e->d] & uint32_t(e->imm);
            r[e->a] = v;
            lt = int32_t(v) < 0;
            gt = int32_t(v) > 0;
        } else if (wop == 10) { // cmpli
            lt = r[e->a] < uint32_t(e->imm);
            gt = r[e->a] > uint32_t(e->imm);
            sh = e->c;
        } else if (wop == 11) { // cmpi
            lt = int32_t(r[e->a]) < e->imm;
            gt = int32_t(r[e->a]) > e->imm;
            sh = e->c;
        } else {
            continue; // no effect
        }
        uint32_t bits = (lt ? 8u : gt ? 4u : 2u) | so;
        cr = (cr & ~(0xfu << sh)) | bits << sh;
    }
    unsigned bo = (br->insn >> 21) & 31, bi = (br->insn >> 16) & 31;
    return (bo & 0x10) || ((cr >> (31 - bi)) & 1) == ((bo >> 3) & 1);
}

// A device register access in the chain (what the handler's slow path does for a page in the
// fast cache as a device page): the state goes back to the core first, the chain goes on
// unless the access needs the run loop (see device_read).
template <unsigned N, bool SIGN, bool UPD, bool BR>
[[gnu::noinline]] static void device_load(core &c, const dinsn *d, uint32_t pc, int64_t budget, uint32_t ea,
                                          uint32_t pa)
{
    uint32_t v;
    // A polling loop's status read: nothing to sync, nothing to check.  Until the batch ends
    // every pass of a loop poll_loop accepts does the same as this one, so when this pass
    // branches back, the passes that fit in what the batch has left after this block are
    // counted as executed at once (without the batch's last instruction, whose read may see
    // an event).
    if (c.pure_hit(pa, N, v, budget + d->left - 1 + c.bias)) {
        load_result<N, SIGN, UPD, BR>(c, *d, v, ea);
        if (c.poll_ld != d || c.poll_flow != c.flow) {
            c.poll_ld = d;
            c.poll_flow = c.flow;
            c.poll_len = poll_loop(d, (pc >> 2) & 1023, c.poll_br);
        }
        if (c.poll_len && budget >= int64_t(c.poll_len) && poll_loops_back(c, d, c.poll_br))
            budget -= budget / c.poll_len * c.poll_len;
        return chain_next(c, d, pc, budget);
    }
    chain_leave(c, d, pc, budget);
    uint32_t flow = c.flow;
    if (!c.device_read(pa, N, v))
        return;
    load_result<N, SIGN, UPD, BR>(c, *d, v, ea);
    c.s.pc = pc + 4;
    if (c.flow != flow)
        return;
    return chain_next(c, d, pc, budget);
}

template <unsigned N, bool UPD, bool BR>
[[gnu::noinline]] static void device_store(core &c, const dinsn *d, uint32_t pc, int64_t budget, uint32_t ea,
                                           uint32_t pa)
{
    chain_leave(c, d, pc, budget);
    uint32_t flow = c.flow;
    if (!c.device_write(pa, N, store_value<N, BR>(c, *d)))
        return;
    if (UPD)
        R(d->a) = ea;
    c.s.pc = pc + 4;
    if (c.flow != flow)
        return;
    return chain_next(c, d, pc, budget);
}

// A load or store whose page is not in the fast cache as RAM: a device page's register
// access, else the handler's slow path.  Out of line, so that the fast path keeps nothing of
// the entry once its tag compared.
template <unsigned N, bool SIGN, bool UPD, bool BR>
[[gnu::noinline]] static void load_miss(core &c, const dinsn *d, uint32_t pc, int64_t budget, uint32_t ea)
{
    const fast_entry &e = c.fl[(ea >> 12) & (FAST_SIZE - 1)];
    if (device_hit<N>(c, e, ea))
        return device_load<N, SIGN, UPD, BR>(c, d, pc, budget, ea, uint32_t(e.delta) | (ea & 0xfff));
    return run_exec(c, d, pc, budget);
}

template <unsigned N, bool UPD, bool BR>
[[gnu::noinline]] static void store_miss(core &c, const dinsn *d, uint32_t pc, int64_t budget, uint32_t ea)
{
    const fast_entry &e = c.fs[(ea >> 12) & (FAST_SIZE - 1)];
    if (device_hit<N>(c, e, ea))
        return device_store<N, UPD, BR>(c, d, pc, budget, ea, uint32_t(e.delta) | (ea & 0xfff));
    return run_exec(c, d, pc, budget);
}

template <unsigned N, bool SIGN, bool UPD, bool IDX, bool BR, bool A0>
static void t_load(core &c, const dinsn *d, uint32_t pc, int64_t budget)
{
    uint32_t ea = (A0 ? 0 : R(d->a)) + (IDX ? R(d->b) : uint32_t(d->imm));
    const fast_entry &e = fast_slot(c.fl, ea);
    if (!fast_hit<N>(e, ea)) [[unlikely]]
        return load_miss<N, SIGN, UPD, BR>(c, d, pc, budget, ea);
    load_result<N, SIGN, UPD, BR>(c, *d, host_read<N>(e.at(ea)), ea);
    return chain_next(c, d, pc, budget);
}

template <unsigned N, bool UPD, bool IDX, bool BR, bool A0>
static void t_store(core &c, const dinsn *d, uint32_t pc, int64_t budget)
{
    uint32_t ea = (A0 ? 0 : R(d->a)) + (IDX ? R(d->b) : uint32_t(d->imm));
    const fast_entry &e = fast_slot(c.fs, ea);
    if (!fast_hit<N>(e, ea)) [[unlikely]]
        return store_miss<N, UPD, BR>(c, d, pc, budget, ea);
    host_write<N>(e.at(ea), store_value<N, BR>(c, *d));
    if (UPD)
        R(d->a) = ea;
    return chain_next(c, d, pc, budget);
}

static void i_lmw(core &c, const dinsn &d)
{
    uint32_t ea = RA0(d.a) + uint32_t(d.imm);
    if (ea & 3)
        return c.alignment(ea, d.insn);
    for (unsigned r = d.d; r < 32; r++, ea += 4) {
        uint32_t v;
        if (!c.load<4>(ea, v))
            return;
        R(r) = v;
    }
    c.s.pc += 4;
}

static void i_stmw(core &c, const dinsn &d)
{
    uint32_t ea = RA0(d.a) + uint32_t(d.imm);
    if (ea & 3)
        return c.alignment(ea, d.insn);
    for (unsigned r = d.d; r < 32; r++, ea += 4)
        if (!c.store<4>(ea, R(r)))
            return;
    c.s.pc += 4;
}

// The string's bytes when they all lie in one page the fast cache (loads or stores) holds:
// each byte's own access would hit there, with no other effect.
static uint8_t *string_bytes(const fast_entry *cache, uint32_t ea, unsigned n)
{
    const fast_entry &e = cache[(ea >> 12) & (FAST_SIZE - 1)];
    return n && e.tag == (ea & ~0xfffu) && (ea & 0xfff) + n <= 0x1000 ? e.at(ea) : nullptr;
}
static bool load_string(core &c, uint32_t ea, unsigned n, unsigned rd)
{
    unsigned r = rd, shift = 24;
    uint32_t acc = 0;
    const uint8_t *p = string_bytes(c.fl, ea, n);
    for (unsigned i = 0; i < n; i++) {
        uint32_t b;
        if (p)
            b = p[i];
        else if (!c.load<1>(ea + i, b))
            return false;
        acc |= b << shift;
        if (shift == 0) {
            R(r) = acc;
            r = (r + 1) & 31;
            acc = 0;
            shift = 24;
        } else {
            shift -= 8;
        }
    }
    if (shift != 24)
        R(r) = acc;
    return true;
}

static bool store_string(core &c, uint32_t ea, unsigned n, unsigned rs)
{
    unsigned r = rs, shift = 24;
    uint8_t *p = string_bytes(c.fs, ea, n);
    for (unsigned i = 0; i < n; i++) {
        if (p)
            p[i] = uint8_t(R(r) >> shift);
        else if (!c.store<1>(ea + i, (R(r) >> shift) & 0xff))
            return false;
        if (shift == 0) {
            r = (r + 1) & 31;
            shift = 24;
        } else {
            shift -= 8;
        }
    }
    return true;
}

static void i_lswi(core &c, const dinsn &d)
{
    if (load_string(c, RA0(d.a), d.b ? d.b : 32, d.d))
        c.s.pc += 4;
}
static void i_lswx(core &c, const dinsn &d)
{
    if (load_string(c, RA0(d.a) + R(d.b), c.s.xer & 0x7f, d.d))
        c.s.pc += 4;
}
static void i_stswi(core &c, const dinsn &d)
{
    if (store_string(c, RA0(d.a), d.b ? d.b : 32, d.d))
        c.s.pc += 4;
}
static void i_stswx(core &c, const dinsn &d)
{
    if (store_string(c, RA0(d.a) + R(d.b), c.s.xer & 0x7f, d.d))
        c.s.pc += 4;
}

static void i_lwarx(core &c, const dinsn &d)
{
    uint32_t ea = RA0(d.a) + R(d.b), pa, wimg;
    if (ea & 3)
        return c.alignment(ea, d.insn);
    if (!c.access_pa(ea, ACC_LOAD, pa, wimg))
        return;
    if (wimg & (WIMG_W | WIMG_I))
        return c.dsi(ea, DSISR_RESERVE_WI);
    uint32_t v;
    if (!c.load<4>(ea, v))
        return;
    R(d.d) = v;
    c.reserve(pa);
    c.s.pc += 4;
}

static void i_stwcx(core &c, const dinsn &d)
{
    uint32_t ea = RA0(d.a) + R(d.b), pa, wimg;
    if (ea & 3)
        return c.alignment(ea, d.insn);
    // A forced page-table miss here would cost the reservation (the kernel's exception exit
    // clears it) and, with the TLBs emptied after every instruction, could fall on the store of
    // every retry of the lwarx loop; the processor's TLB keeps the lwarx's translation instead.
    c.htab_miss_exempt = c.s.reserved;
    bool mapped = c.access_pa(ea, ACC_STORE, pa, wimg);
    c.htab_miss_exempt = false;
    if (!mapped)
        return;
    if (wimg & (WIMG_W | WIMG_I))
        return c.dsi(ea, DSISR_RESERVE_WI | DSISR_STORE);
    bool ok = c.s.reserved && c.s.reserve_pa == (pa & ~31u);
    // The store, to RAM, straight through the translation just made: the store caches never
    // hold the reserved page, so the store's own path would only translate it again (a TLB
    // or BAT hit now, which changes nothing) before the same bytes and the same check for
    // decoded code.  With a debugger attached, or to a device, it takes that path.
    if (uint8_t *p = ok && !c.dbg ? c.bus.ram(pa) : nullptr) {
        uint32_t w = __builtin_bswap32(R(d.d));
        std::memcpy(p, &w, 4);
        c.stored_to(pa, 4);
    } else if (ok && !c.store<4>(ea, R(d.d))) {
        return;
    }
    c.drop_reservation();
    c.s.cr = (c.s.cr & 0x0fffffff) | (ok ? 0x20000000u : 0) | (c.s.xer >> 31) << 28;
    c.s.pc += 4;
}

// ---- cache control ----

enum { CB_DCBST, CB_DCBF, CB_DCBI, CB_DCBT };
template <int OP>
static void i_dcache(core &c, const dinsn &d)
{
    if (OP == CB_DCBI && (c.s.msr & MSR_PR))
        return c.privileged();
    if (OP != CB_DCBT) {
        uint32_t ea = RA0(d.a) + R(d.b), pa, wimg;
        if (!c.translate(ea, OP == CB_DCBI ? ACC_STORE : ACC_LOAD, pa, wimg))
            return;
    }
    c.s.pc += 4;
}

static void i_dcbz(core &c, const dinsn &d)
{
    uint32_t ea = RA0(d.a) + R(d.b), pa, wimg;
    uint32_t blk = ea & ~31u;
    if (c.dbg && c.debug_watch(blk, 32, ACC_STORE)) // the debugger's watchpoints
        return;
    if (!c.access_pa(blk, ACC_STORE, pa, wimg))
        return;
    if (!(c.s.hid0 & HID0_DCE) || (wimg & (WIMG_W | WIMG_I)))
        return c.alignment(ea, d.insn);
    if (uint8_t *p = c.bus.ram(pa)) {
        std::memset(p, 0, 32);
        c.stored_to(pa, 32);
        c.cache_store_page(blk, pa, p, wimg);
    } else {
        for (unsigned i = 0; i < 32; i += 4)
            if (!c.store<4>(blk + i, 0))
                return;
    }
    c.s.pc += 4;
}

// The chain's dcbz: a block of a page in the store cache (RAM, neither code nor the reserved
// page, no data breakpoint or watchpoint on it) with the data cache on and the page neither
// write-through nor cache-inhibited is zeroed at once; everything else goes through i_dcbz.
static void t_dcbz(core &c, const dinsn *d, uint32_t pc, int64_t budget)
{
    uint32_t blk = (RA0(d->a) + R(d->b)) & ~31u;
    const fast_entry &e = c.fs[(blk >> 12) & (FAST_SIZE - 1)];
    if (e.tag != (blk & ~0xfffu) || (e.wimg & (WIMG_W | WIMG_I)) || !(c.s.hid0 & HID0_DCE)) [[unlikely]]
        return run_exec(c, d, pc, budget);
    std::memset(e.at(blk), 0, 32);
    return chain_next(c, d, pc, budget);
}

static void i_icbi(core &c, const dinsn &d)
{
    uint32_t ea = RA0(d.a) + R(d.b), pa, wimg;
    if (c.translate(ea, ACC_LOAD, pa, wimg, false))
        c.drop_decoded_block(pa);
    if (c.translate(ea, ACC_FETCH, pa, wimg, false))
        c.drop_decoded_block(pa);
    c.s.pc += 4;
}

static void i_eciwx(core &c, const dinsn &d)
{
    uint32_t ea = RA0(d.a) + R(d.b);
    bool store = ((d.insn >> 1) & 0x3ff) == 438;
    if (!(c.s.ear & 0x80000000))
        return c.dsi(ea, DSISR_EAR | (store ? DSISR_STORE : 0));
    if (ea & 3)
        return c.alignment(ea, d.insn);
    if (store) {
        if (!c.store<4>(ea, R(d.d)))
            return;
    } else {
        uint32_t v;
        if (!c.load<4>(ea, v))
            return;
        R(d.d) = v;
    }
    c.s.pc += 4;
}

// ---- system ----

static void i_sc(core &c, const dinsn &d) { c.take(VEC_SYSCALL, c.s.pc + 4, 0); }

static void i_mfmsr(core &c, const dinsn &d)
{
    if (c.s.msr & MSR_PR)
        return c.privileged();
    R(d.d) = c.s.msr;
    c.s.pc += 4;
}

// Enabling FE0/FE1 while FPSCR[FEX] is set raises the FP-enabled exception at once, before
// the next instruction.
static void check_fp_enable(core &c, uint32_t old)
{
    uint32_t fe = MSR_FE0 | MSR_FE1;
    if ((c.s.msr & fe) && !(old & fe) && (c.s.fpscr & 0x40000000))
        c.take(VEC_PROGRAM, c.s.pc, SRR1_FP_ENABLED);
}

static void i_mtmsr(core &c, const dinsn &d)
{
    if (c.s.msr & MSR_PR)
        return c.privileged();
    uint32_t old = c.s.msr;
    c.s.pc += 4;
    c.set_msr(R(d.d));
    check_fp_enable(c, old);
}

static void i_rfi(core &c, const dinsn &d)
{
    if (c.s.msr & MSR_PR)
        return c.privileged();
    uint32_t old = c.s.msr;
    c.s.pc = c.s.srr0 & ~3u;
    c.set_msr((c.s.msr & (MSR_ILE | MSR_PM)) | (c.s.srr1 & MSR_RFI_MASK));
    c.end_batch();
    check_fp_enable(c, old);
}

template <bool IN>
static void i_mfsr(core &c, const dinsn &d)
{
    if (c.s.msr & MSR_PR)
        return c.privileged();
    R(d.d) = c.s.sr[IN ? R(d.b) >> 28 : d.a & 15];
    c.s.pc += 4;
}

template <bool IN>
static void i_mtsr(core &c, const dinsn &d)
{
    if (c.s.msr & MSR_PR)
        return c.privileged();
    c.s.sr[IN ? R(d.b) >> 28 : d.a & 15] = R(d.d);
    c.flush_translation();
    c.s.pc += 4;
}

static void i_tlbie(core &c, const dinsn &d)
{
    if (c.s.msr & MSR_PR)
        return c.privileged();
    c.tlbie(R(d.b));
    c.s.pc += 4;
}

static void i_tlbsync(core &c, const dinsn &d)
{
    if (c.s.msr & MSR_PR)
        return c.privileged();
    c.s.pc += 4;
}

static void i_mfspr(core &c, const dinsn &d)
{
    unsigned spr = unsigned(d.imm);
    if ((spr & 0x10) && (c.s.msr & MSR_PR))
        return c.privileged();
    uint32_t v;
    if (!c.mfspr(spr, v))
        return c.illegal();
    R(d.d) = v;
    c.s.pc += 4;
}

static void i_mtspr(core &c, const dinsn &d)
{
    unsigned spr = unsigned(d.imm);
    if ((spr & 0x10) && (c.s.msr & MSR_PR))
        return c.privileged();
    uint32_t v = R(d.d);
    c.s.pc += 4;
    if (!c.mtspr(spr, v)) {
        c.s.pc -= 4;
        c.illegal();
    }
}

// mfspr and mtspr of XER, LR and CTR (user registers: never privileged).
template <int SPR>
static void i_mfspr_user(core &c, const dinsn &d) { R(d.d) = SPR == 1 ? c.s.xer : SPR == 8 ? c.s.lr : c.s.ctr; }
template <int SPR>
static void i_mtspr_user(core &c, const dinsn &d)
{
    uint32_t v = R(d.d);
    if (SPR == 1)
        c.s.xer = v & XER_MASK;
    else if (SPR == 8)
        c.s.lr = v;
    else
        c.s.ctr = v;
}

// mftb of TBL (268) or TBU (269), in the chain: the time base with this instruction counted
// (what the budget written back here would say, see chain_leave).  Other TBR numbers are
// illegal.
template <bool UPPER>
static void t_mftb(core &c, const dinsn *d, uint32_t pc, int64_t budget)
{
    uint64_t tb = c.tb_at(budget + d->left - 1 + c.bias);
    R(d->d) = UPPER ? uint32_t(tb >> 32) : uint32_t(tb);
    return chain_next(c, d, pc, budget);
}

// ---- decoder ----

// What the decoder picks for a word: its link, its handler (for those run through one) and
// its kind.
struct impl {
    link_fn run;
    handler exec;
    uint8_t kind;
};
static impl via(handler h) { return {run_exec, h, DK_SEQ}; }
template <handler F>
static impl pure() { return {seq<F>, nullptr, DK_SEQ}; }

#define RC_PURE(f) ((insn & 1) ? pure<f<true>>() : pure<f<false>>())
#define OE_RC_PURE(...)                                                                            \
    ((insn & 0x400) ? ((insn & 1) ? pure<__VA_ARGS__<true, true>>() : pure<__VA_ARGS__<true, false>>())  \
                    : ((insn & 1) ? pure<__VA_ARGS__<false, true>>() : pure<__VA_ARGS__<false, false>>()))

template <unsigned N, bool SIGN, bool UPD, bool IDX, bool BR>
static impl load_impl(unsigned ra)
{
    if (!UPD && ra == 0)
        return {t_load<N, SIGN, UPD, IDX, BR, true>, i_load<N, SIGN, UPD, IDX, BR>, DK_SEQ};
    return {t_load<N, SIGN, UPD, IDX, BR, false>, i_load<N, SIGN, UPD, IDX, BR>, DK_SEQ};
}

template <unsigned N, bool UPD, bool IDX, bool BR>
static impl store_impl(unsigned ra)
{
    if (!UPD && ra == 0)
        return {t_store<N, UPD, IDX, BR, true>, i_store<N, UPD, IDX, BR>, DK_SEQ};
    return {t_store<N, UPD, IDX, BR, false>, i_store<N, UPD, IDX, BR>, DK_SEQ};
}

// A branch's BO field: what it does to CTR and which CR test it makes.
static int bo_ctr(unsigned bo) { return (bo & 4) ? CTR_NONE : (bo & 2) ? CTR_Z : CTR_NZ; }
static int bo_cond(unsigned bo) { return (bo & 0x10) ? IF_ALWAYS : (bo & 8) ? IF_TRUE : IF_FALSE; }

// The link of every BO form of a conditional branch, by what BO does to CTR and its CR test.
template <int CTR, int COND, bool LK, int TO>
struct bc_form {
    static constexpr link_fn link = t_bc<CTR, COND, LK, TO>;
};
template <int CTR, int COND, bool LK, int TO>
struct bcreg_form {
    static constexpr link_fn link = t_bcreg<CTR, COND, LK, TO>;
};

template <template <int, int, bool, int> class F, bool LK, int TO>
static link_fn bo_link(int ctr, int cond)
{
    static constexpr link_fn links[3][3] = {
        {F<CTR_NONE, IF_ALWAYS, LK, TO>::link, F<CTR_NONE, IF_TRUE, LK, TO>::link, F<CTR_NONE, IF_FALSE, LK, TO>::link},
        {F<CTR_NZ, IF_ALWAYS, LK, TO>::link, F<CTR_NZ, IF_TRUE, LK, TO>::link, F<CTR_NZ, IF_FALSE, LK, TO>::link},
        {F<CTR_Z, IF_ALWAYS, LK, TO>::link, F<CTR_Z, IF_TRUE, LK, TO>::link, F<CTR_Z, IF_FALSE, LK, TO>::link},
    };
    return links[ctr][cond];
}

template <bool LK, int TO>
static link_fn bc_link(unsigned bo)
{
    return bo_link<bc_form, LK, TO>(bo_ctr(bo), bo_cond(bo));
}

// bclr and bcctr; bcctr never counts (its CTR-decrementing forms are invalid).
template <bool LK, int TO>
static link_fn bcreg_link(unsigned bo)
{
    return bo_link<bcreg_form, LK, TO>(TO == TO_CTR ? CTR_NONE : bo_ctr(bo), bo_cond(bo));
}

// Direct branches: within the page of the branch (at `offset` in it) when the target is,
// else relative (to itself with displacement 0) or absolute.
static int branch_to_kind(uint32_t insn, int32_t disp, uint32_t offset)
{
    if (insn & 2)
        return TO_ABS;
    if (disp == 0)
        return TO_SELF;
    int64_t t = int64_t(offset) + disp;
    return t >= 0 && t < 4096 ? TO_NEAR : TO_REL;
}

template <bool LK>
static link_fn b_link(int to)
{
    return to == TO_NEAR ? t_b<LK, TO_NEAR> : to == TO_REL ? t_b<LK, TO_REL> : to == TO_SELF ? t_b<LK, TO_SELF>
                                                                                          : t_b<LK, TO_ABS>;
}

template <bool LK>
static link_fn bc_pick(int to, unsigned bo)
{
    return to == TO_NEAR  ? bc_link<LK, TO_NEAR>(bo)
         : to == TO_REL   ? bc_link<LK, TO_REL>(bo)
         : to == TO_SELF  ? bc_link<LK, TO_SELF>(bo)
                          : bc_link<LK, TO_ABS>(bo);
}

template <bool NOTA, int Y, int CIN, bool SETCA>
struct arith {
    template <bool OE, bool RC>
    static void f(core &c, const dinsn &d) { i_arith<NOTA, Y, CIN, SETCA, OE, RC>(c, d); }
};

template <int OP>
struct logic {
    template <bool RC>
    static void f(core &c, const dinsn &d) { i_logic<OP, RC>(c, d); }
};
template <int OP>
struct unary {
    template <bool RC>
    static void f(core &c, const dinsn &d) { i_unary<OP, RC>(c, d); }
};
template <int OP>
struct shift {
    template <bool RC>
    static void f(core &c, const dinsn &d) { i_shift<OP, RC>(c, d); }
};

static impl decode31(uint32_t insn, dinsn &d)
{
    unsigned xo9 = (insn >> 1) & 0x1ff, xo = (insn >> 1) & 0x3ff;
    switch (xo9) {
    case 266: return OE_RC_PURE(arith<false, Y_B, CIN_0, false>::f);
    case 10: return OE_RC_PURE(arith<false, Y_B, CIN_0, true>::f);
    case 138: return OE_RC_PURE(arith<false, Y_B, CIN_CA, true>::f);
    case 234: return OE_RC_PURE(arith<false, Y_M1, CIN_CA, true>::f);
    case 202: return OE_RC_PURE(arith<false, Y_ZERO, CIN_CA, true>::f);
    case 40: return OE_RC_PURE(arith<true, Y_B, CIN_1, false>::f);
    case 8: return OE_RC_PURE(arith<true, Y_B, CIN_1, true>::f);
    case 136: return OE_RC_PURE(arith<true, Y_B, CIN_CA, true>::f);
    case 232: return OE_RC_PURE(arith<true, Y_M1, CIN_CA, true>::f);
    case 200: return OE_RC_PURE(arith<true, Y_ZERO, CIN_CA, true>::f);
    case 104: return OE_RC_PURE(arith<true, Y_ZERO, CIN_1, false>::f);
    case 235: return OE_RC_PURE(i_mullw);
    case 491: return OE_RC_PURE(i_divw);
    case 459: return OE_RC_PURE(i_divwu);
    case 75: if (!(insn & 0x400)) return RC_PURE(i_mulhw); break;
    case 11: if (!(insn & 0x400)) return RC_PURE(i_mulhwu); break;
    }
    switch (xo) {
    case 0: d.c = uint8_t(28 - 4 * (d.d >> 2)); return d.c == 28 ? pure<i_cmp<true>>() : pure<i_cmp<false>>();
    case 32: d.c = uint8_t(28 - 4 * (d.d >> 2)); return d.c == 28 ? pure<i_cmpl<true>>() : pure<i_cmpl<false>>();
    case 4: return d.d ? impl{t_trap<false>, i_tw, DK_SEQ} : pure<i_nop>(); // TO = 0 never traps
    case 19: return pure<i_mfcr>();
    case 20: return via(i_lwarx);
    case 23: return load_impl<4, false, false, true, false>(d.a);
    case 55: return load_impl<4, false, true, true, false>(d.a);
    case 87: return load_impl<1, false, false, true, false>(d.a);
    case 119: return load_impl<1, false, true, true, false>(d.a);
    case 279: return load_impl<2, false, false, true, false>(d.a);
    case 311: return load_impl<2, false, true, true, false>(d.a);
    case 343: return load_impl<2, true, false, true, false>(d.a);
    case 375: return load_impl<2, true, true, true, false>(d.a);
    case 534: return load_impl<4, false, false, true, true>(d.a);
    case 790: return load_impl<2, false, false, true, true>(d.a);
    case 151: return store_impl<4, false, true, false>(d.a);
    case 183: return store_impl<4, true, true, false>(d.a);
    case 215: return store_impl<1, false, true, false>(d.a);
    case 247: return store_impl<1, true, true, false>(d.a);
    case 407: return store_impl<2, false, true, false>(d.a);
    case 439: return store_impl<2, true, true, false>(d.a);
    case 662: return store_impl<4, false, true, true>(d.a);
    case 918: return store_impl<2, false, true, true>(d.a);
    case 150: return via(i_stwcx);
    case 24: return RC_PURE(shift<SH_SLW>::f);
    case 536: return RC_PURE(shift<SH_SRW>::f);
    case 792: return RC_PURE(shift<SH_SRAW>::f);
    case 824: return RC_PURE(shift<SH_SRAWI>::f);
    case 26: return RC_PURE(unary<U_CNTLZW>::f);
    case 922: return RC_PURE(unary<U_EXTSH>::f);
    case 954: return RC_PURE(unary<U_EXTSB>::f);
    case 28: return RC_PURE(logic<L_AND>::f);
    case 60: return RC_PURE(logic<L_ANDC>::f);
    case 444: return RC_PURE(logic<L_OR>::f);
    case 412: return RC_PURE(logic<L_ORC>::f);
    case 316: return RC_PURE(logic<L_XOR>::f);
    case 476: return RC_PURE(logic<L_NAND>::f);
    case 124: return RC_PURE(logic<L_NOR>::f);
    case 284: return RC_PURE(logic<L_EQV>::f);
    case 54: return via(i_dcache<CB_DCBST>);
    case 86: return via(i_dcache<CB_DCBF>);
    case 470: return via(i_dcache<CB_DCBI>);
    case 246: case 278: return via(i_dcache<CB_DCBT>);
    case 1014: return {t_dcbz, i_dcbz, DK_SEQ};
    case 982: return via(i_icbi);
    case 310: case 438: return via(i_eciwx);
    case 83: return via(i_mfmsr);
    case 146: return via(i_mtmsr);
    case 144: d.imm = 0; for (int i = 0; i < 8; i++) if (insn & (1u << (19 - i))) d.imm |= int32_t(0xf0000000u >> (4 * i)); return pure<i_mtcrf>();
    case 512: return pure<i_mcrxr>();
    case 595: return via(i_mfsr<false>);
    case 659: return via(i_mfsr<true>);
    case 210: return via(i_mtsr<false>);
    case 242: return via(i_mtsr<true>);
    case 306: return via(i_tlbie);
    case 566: return via(i_tlbsync);
    case 339:
        return d.imm == 1 ? pure<i_mfspr_user<1>>() : d.imm == 8 ? pure<i_mfspr_user<8>>()
             : d.imm == 9 ? pure<i_mfspr_user<9>>() : via(i_mfspr);
    case 467:
        return d.imm == 1 ? pure<i_mtspr_user<1>>() : d.imm == 8 ? pure<i_mtspr_user<8>>()
             : d.imm == 9 ? pure<i_mtspr_user<9>>() : via(i_mtspr);
    case 371:
        return d.imm == 268 ? impl{t_mftb<false>, nullptr, DK_SEQ}
             : d.imm == 269 ? impl{t_mftb<true>, nullptr, DK_SEQ} : via(i_illegal);
    case 598: case 854: return pure<i_nop>(); // sync, eieio
    case 533: return via(i_lswx);
    case 597: return via(i_lswi);
    case 661: return via(i_stswx);
    case 725: return via(i_stswi);
    case 535: case 567: case 599: case 631: case 663: case 695: case 727: case 759: case 983:
        return via(fp_handler(insn, d));
    }
    return via(i_illegal);
}

static impl decode19(uint32_t insn, dinsn &d)
{
    unsigned xo = (insn >> 1) & 0x3ff;
    switch (xo) {
    case 0: return pure<i_mcrf>();
    case 16: return {(insn & 1) ? bcreg_link<true, TO_LR>(d.d) : bcreg_link<false, TO_LR>(d.d), nullptr, DK_BRANCH};
    case 528: return {(insn & 1) ? bcreg_link<true, TO_CTR>(d.d) : bcreg_link<false, TO_CTR>(d.d), nullptr, DK_BRANCH};
    case 50: return via(i_rfi);
    case 150: return pure<i_nop>(); // isync
    case 257: return pure<i_crop<257>>();
    case 129: return pure<i_crop<129>>();
    case 289: return pure<i_crop<289>>();
    case 225: return pure<i_crop<225>>();
    case 33: return pure<i_crop<33>>();
    case 449: return pure<i_crop<449>>();
    case 417: return pure<i_crop<417>>();
    case 193: return pure<i_crop<193>>();
    }
    return via(i_illegal);
}

void decode(uint32_t insn, dinsn &d, uint32_t offset)
{
    d.insn = insn;
    d.d = (insn >> 21) & 31;
    d.a = (insn >> 16) & 31;
    d.b = (insn >> 11) & 31;
    d.c = (insn >> 6) & 31;
    int32_t simm = int16_t(insn & 0xffff);
    uint32_t uimm = insn & 0xffff;
    d.imm = simm;
    impl h = via(i_illegal);
    switch (insn >> 26) {
    case 3: h = d.d ? impl{t_trap<true>, i_twi, DK_SEQ} : pure<i_nop>(); break; // TO = 0: what MMIO reads end with
    case 7: h = pure<i_mulli>(); break;
    case 8: h = pure<i_subfic>(); break;
    case 10:
        d.imm = int32_t(uimm);
        d.c = uint8_t(28 - 4 * (d.d >> 2));
        h = d.c == 28 ? pure<i_cmpli<true>>() : pure<i_cmpli<false>>();
        break;
    case 11:
        d.c = uint8_t(28 - 4 * (d.d >> 2));
        h = d.c == 28 ? pure<i_cmpi<true>>() : pure<i_cmpi<false>>();
        break;
    case 12: h = pure<i_addic<false>>(); break;
    case 13: h = pure<i_addic<true>>(); break;
    case 14: h = d.a ? pure<i_addi>() : pure<i_li>(); break;
    case 15: d.imm = int32_t(uimm << 16); h = d.a ? pure<i_addi>() : pure<i_li>(); break;
    case 16: {
        d.imm = int16_t(insn & 0xfffc);
        d.c = (insn >> 1) & 1;
        int to = branch_to_kind(insn, d.imm, offset);
        h = {(insn & 1) ? bc_pick<true>(to, d.d) : bc_pick<false>(to, d.d), nullptr, DK_BRANCH};
        break;
    }
    case 17:
        if (insn & 2)
            h = via(i_sc);
        break;
    case 18: {
        d.imm = int32_t((insn & 0x03fffffc) << 6) >> 6;
        d.c = (insn >> 1) & 1;
        int to = branch_to_kind(insn, d.imm, offset);
        h = {(insn & 1) ? b_link<true>(to) : b_link<false>(to), nullptr, DK_BRANCH};
        break;
    }
    case 19: h = decode19(insn, d); break;
    case 20: d.imm = int32_t(rot_mask(d.c, (insn >> 1) & 31)); h = RC_PURE(i_rlwimi); break;
    case 21: d.imm = int32_t(rot_mask(d.c, (insn >> 1) & 31)); h = RC_PURE(i_rlwinm); break;
    case 23: d.imm = int32_t(rot_mask(d.c, (insn >> 1) & 31)); h = RC_PURE(i_rlwnm); break;
    case 24: d.imm = int32_t(uimm); h = pure<i_logic_imm<LI_OR>>(); break;
    case 25: d.imm = int32_t(uimm << 16); h = pure<i_logic_imm<LI_OR>>(); break;
    case 26: d.imm = int32_t(uimm); h = pure<i_logic_imm<LI_XOR>>(); break;
    case 27: d.imm = int32_t(uimm << 16); h = pure<i_logic_imm<LI_XOR>>(); break;
    case 28: d.imm = int32_t(uimm); h = pure<i_logic_imm<LI_AND>>(); break;
    case 29: d.imm = int32_t(uimm << 16); h = pure<i_logic_imm<LI_AND>>(); break;
    case 31:
        if (((insn >> 1) & 0x3ff) == 339 || ((insn >> 1) & 0x3ff) == 467 || ((insn >> 1) & 0x3ff) == 371)
            d.imm = int32_t(((insn >> 16) & 0x1f) | ((insn >> 6) & 0x3e0));
        h = decode31(insn, d);
        break;
    case 32: h = load_impl<4, false, false, false, false>(d.a); break;
    case 33: h = load_impl<4, false, true, false, false>(d.a); break;
    case 34: h = load_impl<1, false, false, false, false>(d.a); break;
    case 35: h = load_impl<1, false, true, false, false>(d.a); break;
    case 40: h = load_impl<2, false, false, false, false>(d.a); break;
    case 41: h = load_impl<2, false, true, false, false>(d.a); break;
    case 42: h = load_impl<2, true, false, false, false>(d.a); break;
    case 43: h = load_impl<2, true, true, false, false>(d.a); break;
    case 36: h = store_impl<4, false, false, false>(d.a); break;
    case 37: h = store_impl<4, true, false, false>(d.a); break;
    case 38: h = store_impl<1, false, false, false>(d.a); break;
    case 39: h = store_impl<1, true, false, false>(d.a); break;
    case 44: h = store_impl<2, false, false, false>(d.a); break;
    case 45: h = store_impl<2, true, false, false>(d.a); break;
    case 46: h = via(i_lmw); break;
    case 47: h = via(i_stmw); break;
    case 4: case 48: case 49: case 50: case 51: case 52: case 53: case 54: case 55: case 56: case 57:
    case 59: case 60: case 61: case 63:
        h = via(fp_handler(insn, d));
        break;
    }
    // ori 0,0,0 is the canonical no-op.
    if (insn == 0x60000000)
        h = pure<i_nop>();
    d.run = h.run;
    d.kind = h.kind;
    if (h.kind == DK_BRANCH)
        d.mask = 0x80000000u >> d.a; // BI, for the conditional forms
    else
        d.exec = h.exec;
}

} // namespace sim

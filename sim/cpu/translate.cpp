// The translator: runs of decoded instructions compiled to x86-64 host code with the xbyak
// assembler.
//
// A run is a stretch of consecutive decoded sequential entries of one page whose instructions
// the translator compiles (integer arithmetic without overflow, with carries, logic, rotates,
// shifts, compares, CR logic, moves of CR, XER, LR and CTR, mftb, mfmsr, the ordering no-ops,
// and loads and stores through the fast caches): none of them can end the chain, mftb reads
// the time base as the chain's link does, and an access whose fast path misses (or mfmsr in
// user state) leaves the host code for its own link, so the block's charge, made when it was
// entered, covers the run as it covers the links.  The run's first entry gets a link generated
// for it: it runs the whole run, the guest registers it uses most held in host registers
// (loaded at its entry, written back at each of its exits), and continues with the entry
// after the run, through that entry's own link, or with the branch after the run compiled
// with it (the other entries keep their links, so a branch into the middle of a run runs the
// links from there).  The one-instruction path (`bias` set) runs the entry's own link in place
// of the generated one (core::stepping_link), so stepping, tracing, profiling and short
// batches run the links alone.
//
// A run is complete when the word after it is decoded (or it reaches the page end): words are
// decoded only when they are about to run, so what is translated is what ran.  It is compiled
// once its first entry has been entered often enough (cpu_config::translate_after), through a
// counting link until then.
// Dropping decoded words drops every translation of a run that holds one; dropping all of
// them empties the code cache, and a full cache is emptied before the next translation.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>
#include <sys/mman.h>
#include <cpuid.h>

#include <xbyak/xbyak.h>

#include "sim/cpu/core.h"

namespace sim {

using core = cpu::core;

namespace {

using namespace Xbyak::util;
using Xbyak::Reg32;
using Xbyak::Reg64;

// The guest state a run keeps in host registers: r0-r31, then CR, LR, CTR and XER.
enum : unsigned { S_CR = 32, S_LR = 33, S_CTR = 34, S_XER = 35, NSLOTS = 36 };
// The host registers that may hold guest state within a run (r11 first; the others are
// callee-saved, which sim_enter_chain saves for the whole chain, so that a run takes them
// without saving them; only a checked run's function, called from C++, pushes them at entry
// and pops them at every exit).  rdi (the
// core), rsi (the entry), edx (pc) and rcx (the budget) are the link's arguments and pass on to
// the next link; rax and r8-r10 are scratch.
constexpr int POOL[] = {11, 3, 5, 12, 13, 14, 15};
// Condition codes the translator tests after a compare.
enum class cc { b, a, l, g };

// Emits x86-64 code for one run through the assembler, guest state being fields of the core
// (which rdi points to) or, for the slots the run uses most, host registers loaded at entry and
// written back at every exit.
struct emitter : Xbyak::CodeGenerator {
    const core &c;
    // Under --check-translation the run is a function returning the instructions it completed
    // (stores logged first); otherwise a link.
    bool check = false;
    int host[NSLOTS];
    std::vector<int> pushed; // the caller's registers taken, in push order
    uint64_t written = 0;    // slots written so far (bit n: slot n)
    unsigned j = 0; // the instruction being emitted, from the run's start
    struct miss {
        size_t at; // its jump (jfwd)
        unsigned j;
        uint64_t dirty;
    };
    std::vector<miss> misses;
    // The run's first instruction, its held slots loaded: where a branch back to the run's
    // start goes on (`loops` then), the slots staying in host registers.
    size_t top = 0;
    bool loops = false;
    // Loads (and, apart, stores) through one base register found in one fast-cache page
    // (plan_groups): per instruction of the run, the slot of its group's delta in the core
    // (-1: none), whether it looks the page up for the group, and then the span the group
    // covers around its effective address (lo to hi, both included).
    struct grouped {
        int slot = -1;
        bool leader = false;
        int32_t lo = 0, hi = 0;
    };
    std::vector<grouped> groups;
    // In a run that loops over itself: the groups of a base register the run never writes,
    // looked up once, before its first pass (lo and hi from the register's value).
    struct hoisted {
        unsigned reg;
        int slot;
        bool store;
        int32_t lo, hi;
    };
    std::vector<hoisted> before_top;
    // In a run that loops over itself: compares whose CR field nothing in the run reads, made
    // only where the loop is left (see defer_compares), and whether instruction j is one.
    std::vector<uint32_t> deferred;
    std::vector<bool> is_deferred;
    void deferred_compares();
    // In such a loop: the compare just before the loop's branch, when the branch tests its
    // field's LT, GT or EQ bit and nothing else in the run reads the field: made for its flags
    // alone in each pass (the branch testing them), and in full where the loop is left (-1:
    // none); whether it is a signed one; and whether cr_field builds nothing (while it is made).
    int flag_compare = -1;
    bool flag_signed = false, flags_only = false;
    // In such a loop: the time-base reads (mftb), their parts that no pass changes computed
    // once before the first pass into the core's jit_tb (the tick length's reciprocal checked
    // there, its absence leaving at the run's start): per instruction of the run, its slot in
    // jit_tb (-1: none).
    std::vector<int> tb_slot;

    // Over the whole code cache, made once (constructing the assembler costs more than
    // assembling many a run); start() readies it for each run.
    emitter(uint8_t *buf, size_t size, const core &cpu) : Xbyak::CodeGenerator(size, buf), c(cpu) { start(0); }
    // A new run at offset `at` of the code cache.
    void start(size_t at)
    {
        // (Not the assembler's reset, which readies its label tables: the translator uses no
        // labels, its jumps being patched by hand.)
        setSize(at);
        check = false;
        for (int &h : host)
            h = -1;
        pushed.clear();
        written = 0;
        j = 0;
        misses.clear();
        top = 0;
        loops = false;
        groups.clear();
        before_top.clear();
        write_first = 0;
        deferred.clear();
        is_deferred.clear();
        flag_compare = -1;
        flag_signed = flags_only = false;
        so_clear = false;
        tb_slot.clear();
    }

    // The moves and the arithmetic the translator emits most, between 32- or 64-bit
    // registers, a register and an immediate, or a register and memory at a base register
    // plus a displacement, are encoded here: the assembler's general path costs a few hundred
    // host instructions for each, which the boot's code, compiled once and run a few times,
    // pays for.  Every other form goes to the assembler.
    using CodeGenerator::add;
    using CodeGenerator::and_;
    using CodeGenerator::cmp;
    using CodeGenerator::mov;
    using CodeGenerator::or_;
    using CodeGenerator::sub;
    using CodeGenerator::xor_;
    void mov(const Xbyak::Operand &a, const Xbyak::Operand &b)
    {
        if (!quick_rm(a, b, 0x89, 0x8b))
            CodeGenerator::mov(a, b);
    }
    void add(const Xbyak::Operand &a, const Xbyak::Operand &b) { quick_rm(a, b, 0x01, 0x03) || (CodeGenerator::add(a, b), true); }
    void or_(const Xbyak::Operand &a, const Xbyak::Operand &b) { quick_rm(a, b, 0x09, 0x0b) || (CodeGenerator::or_(a, b), true); }
    void and_(const Xbyak::Operand &a, const Xbyak::Operand &b) { quick_rm(a, b, 0x21, 0x23) || (CodeGenerator::and_(a, b), true); }
    void sub(const Xbyak::Operand &a, const Xbyak::Operand &b) { quick_rm(a, b, 0x29, 0x2b) || (CodeGenerator::sub(a, b), true); }
    void xor_(const Xbyak::Operand &a, const Xbyak::Operand &b) { quick_rm(a, b, 0x31, 0x33) || (CodeGenerator::xor_(a, b), true); }
    void cmp(const Xbyak::Operand &a, const Xbyak::Operand &b) { quick_rm(a, b, 0x39, 0x3b) || (CodeGenerator::cmp(a, b), true); }
    void add(const Xbyak::Operand &a, uint32_t imm) { quick_imm(a, imm, 0) || (CodeGenerator::add(a, imm), true); }
    void or_(const Xbyak::Operand &a, uint32_t imm) { quick_imm(a, imm, 1) || (CodeGenerator::or_(a, imm), true); }
    void and_(const Xbyak::Operand &a, uint32_t imm) { quick_imm(a, imm, 4) || (CodeGenerator::and_(a, imm), true); }
    void sub(const Xbyak::Operand &a, uint32_t imm) { quick_imm(a, imm, 5) || (CodeGenerator::sub(a, imm), true); }
    void xor_(const Xbyak::Operand &a, uint32_t imm) { quick_imm(a, imm, 6) || (CodeGenerator::xor_(a, imm), true); }
    void cmp(const Xbyak::Operand &a, uint32_t imm) { quick_imm(a, imm, 7) || (CodeGenerator::cmp(a, imm), true); }
    // One instruction: the REX prefix (when one is needed), the opcode and the ModRM byte of
    // register number reg and either register rm (base < 0) or memory at 64-bit base register
    // `base` (not rsp or r12) plus disp, then an immediate of imm_size bytes (0, 1 or 4),
    // written straight into the code buffer.
    void raw(bool wide, unsigned reg, int base, unsigned rm, int32_t disp, uint8_t opcode, unsigned imm_size = 0,
             uint32_t imm = 0)
    {
        if (base < 0)
            enc({opcode}, reg, -1, -1, int32_t(rm), wide, false, false, imm_size, imm);
        else
            enc({opcode}, reg, base, -1, disp, wide, false, false, imm_size, imm);
    }
    // raw for operand rm (a register, or memory at a 64-bit base register other than rsp and
    // r12 plus a 32-bit displacement, no index); false (nothing emitted) for the others.
    bool quick_modrm(bool wide, unsigned reg, const Xbyak::Operand &rm, uint8_t opcode, unsigned imm_size = 0,
                     uint32_t imm = 0)
    {
        if (rm.isREG()) {
            raw(wide, reg, -1, rm.getIdx(), 0, opcode, imm_size, imm);
            return true;
        }
        if (!rm.isMEM())
            return false;
        const auto &ad = static_cast<const Xbyak::Address &>(rm);
        if (ad.getMode() != Xbyak::Address::M_ModRM || ad.isBroadcast() || ad.isVsib())
            return false;
        const Xbyak::RegExp x = ad.getRegExp(false);
        const Xbyak::Reg &base = x.getBase();
        int64_t disp = int64_t(x.getDisp());
        if (x.getIndex().getBit() != 0 || base.getBit() != 64 || (base.getIdx() & 7) == 4 || disp != int32_t(disp))
            return false;
        raw(wide, reg, base.getIdx(), 0, int32_t(disp), opcode, imm_size, imm);
        return true;
    }
    // op a, b for 32- or 64-bit operands of one size, one of them a register: to_rm the
    // opcode of the form writing the ModRM operand (a), to_reg of the one writing the register.
    bool quick_rm(const Xbyak::Operand &a, const Xbyak::Operand &b, uint8_t to_rm, uint8_t to_reg)
    {
        int bits = int(a.getBit());
        if ((bits != 32 && bits != 64) || int(b.getBit()) != bits)
            return false;
        if (b.isREG())
            return quick_modrm(bits == 64, b.getIdx(), a, to_rm);
        if (a.isREG())
            return quick_modrm(bits == 64, a.getIdx(), b, to_reg);
        return false;
    }
    // op a, imm (group 1: /ext) for a 32- or 64-bit register or memory operand (a 64-bit one
    // taking the immediate sign-extended, as the assembler encodes it).
    bool quick_imm(const Xbyak::Operand &a, uint32_t imm, unsigned ext)
    {
        if (a.getBit() != 32 && a.getBit() != 64)
            return false;
        bool small = int32_t(imm) == int8_t(imm);
        return quick_modrm(a.getBit() == 64, ext, a, small ? 0x83 : 0x81, small ? 1 : 4, imm);
    }
    using CodeGenerator::test;
    void test(const Xbyak::Operand &a, uint32_t imm)
    {
        if (a.getBit() != 32 || !quick_modrm(false, 0, a, 0xf7, 4, imm))
            CodeGenerator::test(a, imm);
    }
    // Bytes straight into the code buffer.
    void put(std::initializer_list<uint8_t> bytes)
    {
        if (size_ + bytes.size() > maxSize_)
            throw Xbyak::Error(Xbyak::ERR_CODE_IS_TOO_BIG);
        for (uint8_t x : bytes)
            top_[size_++] = x;
    }
    void put32(uint32_t v)
    {
        if (size_ + 4 > maxSize_)
            throw Xbyak::Error(Xbyak::ERR_CODE_IS_TOO_BIG);
        std::memcpy(top_ + size_, &v, 4);
        size_ += 4;
    }
    void ret_() { put({0xc3}); }
    void jmp_rsi() { put({0xff, 0x26}); } // jmp [rsi]
    // mov rax, imm64 (mov eax, imm32 when it fits), then jmp rax.
    void jmp_to(uintptr_t to)
    {
        if (to <= 0xffffffffu) {
            put({0xb8});
            put32(uint32_t(to));
        } else {
            put({0x48, 0xb8});
            put32(uint32_t(to));
            put32(uint32_t(uint64_t(to) >> 32));
        }
        put({0xff, 0xe0});
    }
    // lea r32, [rdx + disp] (the low 32 bits of pc + disp).
    void lea_pc(unsigned r, int32_t disp) { enc({0x8d}, r, 2, -1, disp); }

    // One instruction with a ModRM operand, written straight into the code buffer: an optional
    // 0x66 prefix, the REX prefix when one is needed (or, with byte_reg, when reg names spl,
    // bpl, sil or dil), opcode bytes, then either register rm (base < 0) or memory at 64-bit
    // register base plus 64-bit register index (index < 0: none; never rsp) plus disp, then an
    // immediate of imm_size bytes (0, 1 or 4).
    void enc(std::initializer_list<uint8_t> opcode, unsigned reg, int base, int index, int32_t disp, bool wide = false,
             bool p66 = false, bool byte_reg = false, unsigned imm_size = 0, uint32_t imm = 0)
    {
        if (size_ + 20 > maxSize_)
            throw Xbyak::Error(Xbyak::ERR_CODE_IS_TOO_BIG);
        uint8_t *p = top_ + size_;
        if (p66)
            *p++ = 0x66;
        unsigned b = base < 0 ? unsigned(disp) : unsigned(base), x = index < 0 ? 0 : unsigned(index);
        uint8_t rex = uint8_t(0x40 | (wide ? 8 : 0) | (reg >= 8 ? 4 : 0) | (x >= 8 ? 2 : 0) | (b >= 8 ? 1 : 0));
        if (rex != 0x40 || (byte_reg && reg >= 4 && reg < 8))
            *p++ = rex;
        for (uint8_t o : opcode)
            *p++ = o;
        if (base < 0) {
            *p++ = uint8_t(0xc0 | (reg & 7) << 3 | (b & 7));
        } else {
            unsigned mod = disp == 0 && (b & 7) != 5 ? 0 : disp == int8_t(disp) ? 1 : 2;
            bool sib = index >= 0 || (b & 7) == 4;
            *p++ = uint8_t(mod << 6 | (reg & 7) << 3 | (sib ? 4 : b & 7));
            if (sib)
                *p++ = uint8_t((index >= 0 ? x & 7 : 4) << 3 | (b & 7));
            if (mod == 1) {
                *p++ = uint8_t(disp);
            } else if (mod == 2) {
                std::memcpy(p, &disp, 4);
                p += 4;
            }
        }
        if (imm_size == 1) {
            *p++ = uint8_t(imm);
        } else if (imm_size == 4) {
            std::memcpy(p, &imm, 4);
            p += 4;
        }
        size_ = size_t(p - top_);
    }
    // The same for register operands alone: op reg, rm.
    void enc_rr(std::initializer_list<uint8_t> opcode, unsigned reg, unsigned rm, bool wide = false, bool p66 = false,
                unsigned imm_size = 0, uint32_t imm = 0)
    {
        enc(opcode, reg, -1, -1, int32_t(rm), wide, p66, false, imm_size, imm);
    }
    // mov r32, imm32; bswap r32.
    void mov_imm(unsigned r, uint32_t imm)
    {
        if (size_ + 8 > maxSize_)
            throw Xbyak::Error(Xbyak::ERR_CODE_IS_TOO_BIG);
        if (r >= 8)
            top_[size_++] = 0x41;
        top_[size_++] = uint8_t(0xb8 + (r & 7));
        std::memcpy(top_ + size_, &imm, 4);
        size_ += 4;
    }
    void bswap_r(unsigned r)
    {
        if (size_ + 4 > maxSize_)
            throw Xbyak::Error(Xbyak::ERR_CODE_IS_TOO_BIG);
        if (r >= 8)
            top_[size_++] = 0x41;
        top_[size_++] = 0x0f;
        top_[size_++] = uint8_t(0xc8 + (r & 7));
    }
    // Whether the host has movbe (loads and stores with the byte swap in one instruction).
    static bool host_movbe()
    {
        static const bool has = [] {
            unsigned a, b, c, d;
            return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_MOVBE);
        }();
        return has;
    }
    bool movbe_ok = host_movbe();

    int32_t off(const void *field) const
    {
        return int32_t(reinterpret_cast<const char *>(field) - reinterpret_cast<const char *>(&c));
    }
    int32_t slot_off(unsigned n) const
    {
        return n < 32 ? off(&c.s.gpr[n]) : n == S_CR ? off(&c.s.cr) : n == S_LR ? off(&c.s.lr) : n == S_CTR ? off(&c.s.ctr) : off(&c.s.xer);
    }
    Xbyak::Address field(const void *f) { return dword[rdi + off(f)]; }

    // Guest slot n into host register r, and back.
    void lg(const Reg32 &r, unsigned n)
    {
        if (host[n] >= 0)
            raw(false, unsigned(host[n]), -1, r.getIdx(), 0, 0x89);
        else
            raw(false, r.getIdx(), 7, 0, slot_off(n), 0x8b);
    }
    void sg(unsigned n, const Reg32 &r)
    {
        if (host[n] >= 0) {
            if (host[n] != r.getIdx())
                raw(false, r.getIdx(), -1, unsigned(host[n]), 0, 0x89);
            written |= uint64_t(1) << n;
        } else {
            raw(false, r.getIdx(), 7, 0, slot_off(n), 0x89);
        }
    }

    // Picks the slots held in host registers from their counts of uses, most used first: those
    // used at least twice, or, in a run that loops over itself (whose slots stay in host
    // registers from pass to pass), at least once.
    void allocate(const unsigned (&counted)[NSLOTS], bool loop)
    {
        // The slots used often enough, by count, most used first, ties in slot order (an
        // insertion sort of the few there are).
        unsigned order[NSLOTS], m = 0, least = loop ? 1u : 2u;
        for (unsigned n = 0; n < NSLOTS; n++) {
            if (counted[n] < least)
                continue;
            unsigned k = m++;
            for (; k > 0 && counted[order[k - 1]] < counted[n]; k--)
                order[k] = order[k - 1];
            order[k] = n;
        }
        unsigned k = 0;
        for (unsigned i = 0; i < m; i++) {
            unsigned n = order[i];
            if (k == std::size(POOL))
                break;
            host[n] = POOL[k++];
            if (POOL[k - 1] != 11)
                pushed.push_back(POOL[k - 1]);
        }
    }
    // Slots the run writes before it reads them (first_writes): not loaded at its entry.
    uint64_t write_first = 0;
    // Takes the caller's registers and loads the held slots.
    void enter()
    {
        if (check)
            for (int r : pushed)
                push(Reg64(r));
        for (unsigned n = 0; n < NSLOTS; n++)
            if (host[n] >= 0 && !(write_first >> n & 1))
                raw(false, unsigned(host[n]), 7, 0, slot_off(n), 0x8b);
    }
    // Writes the held slots written before this exit back and gives the caller's registers back.
    void leave(uint64_t slots)
    {
        for (unsigned n = 0; n < NSLOTS; n++)
            if (host[n] >= 0 && (slots >> n & 1))
                raw(false, unsigned(host[n]), 7, 0, slot_off(n), 0x89);
        if (check)
            for (size_t i = pushed.size(); i-- > 0;)
                pop(Reg64(pushed[i]));
    }

    void cmovcc(cc k, const Reg32 &d, const Reg32 &r)
    {
        switch (k) {
        case cc::b: cmovb(d, r); break;
        case cc::a: cmova(d, r); break;
        case cc::l: cmovl(d, r); break;
        case cc::g: cmovg(d, r); break;
        }
    }
    // The CR field at shift sh from the flags of a compare just made: LT by the condition
    // given, else EQ, else GT (exactly one holds), and SO from XER.  Uses r8 (the LT and EQ
    // values moved in from the core's constants, so that no register holds them first).
    void cr_field(unsigned sh, cc lt, cc)
    {
        if (flags_only)
            return;
        static constexpr uint8_t cmov_op[] = {0x42, 0x47, 0x4c, 0x4f}; // cmovb, cmova, cmovl, cmovg
        if (so_clear) { // the values at the field's place, SO clear
            mov_imm(8, 4u << sh);
            enc({0x0f, cmov_op[unsigned(lt)]}, 8, 7, -1, off(&c.jit_cr_at[sh / 4][0]));
            enc({0x0f, 0x44}, 8, 7, -1, off(&c.jit_cr_at[sh / 4][1])); // cmove
        } else {
            mov_imm(8, 4);
        enc({0x0f, cmov_op[unsigned(lt)]}, 8, 7, -1, off(&c.jit_cr[0]));
            enc({0x0f, 0x44}, 8, 7, -1, off(&c.jit_cr[1])); // cmove
            bt_so();
            enc_rr({0x83}, 2, 8, false, false, 1, 0); // adc r8d, 0
            if (sh)
                enc_rr({0xc1}, 4, 8, false, false, 1, sh); // shl r8d, sh
        }
        with(S_CR, [this, sh](const auto &x) {
            and_(x, ~(0xfu << sh));
            or_(x, r8d);
        });
        if (held(S_CR))
            written |= uint64_t(1) << S_CR;
    }
    // The carry flag = XER[SO].
    void bt_so()
    {
        if (host[S_XER] >= 0)
            enc_rr({0x0f, 0xba}, 4, unsigned(host[S_XER]), false, false, 1, 31); // bt x, 31
        else
            enc({0x0f, 0xba}, 4, 7, -1, slot_off(S_XER), false, false, false, 1, 31);
    }
    // A run that builds CR fields and does not write XER: XER[SO] is what it was at the run's
    // start in all of them, tested there (set, the run leaves at its start for the links), so
    // that they take it as clear.
    bool so_clear = false;
    void so_check()
    {
        bt_so();
        misses.push_back({jfwd(0x82), 0, written}); // jb
    }
    // XER[CA] from the host's carry flag (inverted: from its borrow).  Uses r8 and r9.
    void set_ca(bool borrow)
    {
        if (borrow)
            setae(r8b);
        else
            setc(r8b);
        movzx(r8d, r8b);
        put_ca();
    }
    // XER[CA] = r8d (0 or 1).  Uses r9.
    void put_ca()
    {
        shl(r8d, 29);
        lg(r9d, S_XER);
        and_(r9d, ~XER_CA);
        or_(r9d, r8d);
        sg(S_XER, r9d);
    }
    // The host's carry flag from XER[CA].  Uses r9.
    void get_ca()
    {
        lg(r9d, S_XER);
        bt(r9d, 29);
    }
    // A forward near jcc assembled by hand (cc its second opcode byte: 0x84 je, 0x85 jne, 0x8c
    // jl), its displacement patched by bind: the assembler's labels cost it hash tables' work,
    // and every load and store has an exit.  Returns the offset just past the displacement.
    size_t jfwd(uint8_t cc)
    {
        put({0x0f, cc});
        put32(0);
        return getSize();
    }
    // Makes the jump jfwd returned `at` go to the current offset.
    void bind(size_t at)
    {
        int32_t rel = int32_t(getSize() - at);
        std::memcpy(const_cast<uint8_t *>(getCode()) + at - 4, &rel, 4);
    }
    // A near jcc back to the offset `to` (cc as for jfwd; 0x8d jge).
    void jback(uint8_t cc, size_t to)
    {
        put({0x0f, cc});
        put32(uint32_t(int32_t(to - (getSize() + 4))));
    }
    // A jne (jz) to this instruction's exit (its fast path missed).
    void jne_miss(bool zero = false) { misses.push_back({jfwd(zero ? 0x84 : 0x85), j, written}); }
    // r8 = the fast-cache delta of the page of the effective address in eax (the byte at eax
    // is at r8 + rax: eax's 32-bit writes cleared rax's upper half), through the fast cache
    // whose pointer is at `table` in the core, when the bytes from eax + lo to eax + hi (at most
    // a page apart) lie in one page the cache holds; else to the instruction's exit.  The entry
    // of the first byte's page holding the last byte's page as its tag means one page: a tag is
    // always a page of its entry's index.  With a slot, the page's delta is kept there for the
    // group's other accesses.
    void fast_path(const void *table, int32_t lo, int32_t hi, int slot = -1)
    {
        if (lo)
            enc({0x8d}, 9, 0, -1, lo); // lea r9d, [rax + lo]
        else
            raw(false, 0, -1, 9, 0, 0x89); // mov r9d, eax
        shr(r9d, 8);
        and_(r9d, 0xff0);
        enc({0x8b}, 8, 7, -1, off(table), true); // mov r8, [rdi + table]
        enc({0x8d}, 10, 0, -1, hi);              // lea r10d, [rax + hi]
        and_(r10d, ~0xfffu);
        enc({0x3b}, 10, 8, 9, 0); // cmp r10d, [r8 + r9]: the entry's tag
        jne_miss();
        enc({0x8b}, 8, 8, 9, 8, true); // mov r8, [r8 + r9 + 8]: its delta
        if (slot >= 0)
            enc({0x89}, 8, 7, -1, off(&c.jit_delta[slot]), true);
    }
    // Under --check-translation: the bytes a store is about to change are logged (the link's
    // arguments, rax, r8, r10 and r11 kept around the call, the stack kept aligned).
    void log_store(unsigned n)
    {
        static const Reg64 kept[] = {rdi, rsi, rdx, rcx, rax, r8, r10, r11}; // an even count
        for (const Reg64 &r : kept)
            push(r);
        mov(rsi, r8);
        mov(edx, n);
        mov(rax, uint64_t(reinterpret_cast<uintptr_t>(log_hook)));
        call(rax);
        for (size_t i = std::size(kept); i-- > 0;)
            pop(kept[i]);
    }
    static void (*log_hook)(core *, uint8_t *, unsigned);

    // mftb: the time base with this instruction counted, as the chain reads it (the budget
    // written back there, in rcx plus what this entry's block was charged after it); a
    // reciprocal-less tick length leaves for the instruction's own link.
    void mftb(unsigned rd, bool upper)
    {
        if (j < tb_slot.size() && tb_slot[j] >= 0) { // ((jit_tb[1 + slot] - the budget) * tick_mul >> 40) + jit_tb[0]
            enc({0x8b}, 9, 7, -1, off(&c.jit_tb[1 + tb_slot[j]]), true); // mov r9, [A]
            sub(r9, rcx);
            enc({0x0f, 0xaf}, 9, 7, -1, off(&c.tick_mul), true); // imul r9, [tick_mul]
            shr(r9, 40);
            enc({0x03}, 9, 7, -1, off(&c.jit_tb[0]), true); // add r9, [B]
            if (upper)
                shr(r9, 32);
            sg(rd, r9d);
            return;
        }
        movzx(r8d, word[rsi + int(sizeof(dinsn) * j + offsetof(dinsn, left))]);
        lea(r8, ptr[rcx + r8 - 1]);
        mov(r9, qword[rdi + off(&c.batch)]);
        sub(r9, r8);
        add(r9, qword[rdi + off(&c.sub)]);
        mov(r8, qword[rdi + off(&c.tick_mul)]);
        test(r8, r8);
        jne_miss(true);
        imul(r9, r8);
        shr(r9, 40);
        add(r9, qword[rdi + off(&c.tb_offset)]);
        mov(r8, uint64_t(reinterpret_cast<uintptr_t>(c.clock.now_at())));
        add(r9, qword[r8]);
        if (upper)
            shr(r9, 32);
        sg(rd, r9d);
    }

    // CR0 from the result in r (eax, or the host register of the slot just written).
    void record(const Reg32 &r)
    {
        test(r, r);
        cr_field(28, cc::l, cc::g);
    }
    void record() { record(eax); }

    bool held(unsigned n) const { return host[n] >= 0; }
    // Slot d = slot n (straight into d's host register when it has one).
    void copy(unsigned d, unsigned n)
    {
        if (held(d)) {
            lg(Reg32(host[d]), n);
            written |= uint64_t(1) << d;
        } else {
            lg(eax, n);
            sg(d, eax);
        }
    }
    // f(the operand of slot n: its host register, or its field in the core).
    template <class F>
    void with(unsigned n, F f)
    {
        if (held(n))
            f(Reg32(host[n]));
        else
            f(dword[rdi + slot_off(n)]);
    }
    // Slot d = slot a OP slot b, op(x, y) emitting the host's two-operand form (x = x OP y),
    // computed in d's host register when it has one (with no copy through eax); returns the
    // register holding the result.
    template <class Op>
    Reg32 rr(unsigned d, unsigned a, unsigned b, bool commutative, Op op)
    {
        if (held(d) && (d == a || d != b || commutative)) {
            Reg32 r(host[d]);
            if (d == a) {
                with(b, [&](const auto &y) { op(r, y); });
            } else if (d == b) {
                with(a, [&](const auto &y) { op(r, y); });
            } else {
                with(a, [&](const auto &y) { mov(r, y); });
                with(b, [&](const auto &y) { op(r, y); });
            }
            written |= uint64_t(1) << d;
            return r;
        }
        lg(eax, a);
        with(b, [&](const auto &y) { op(eax, y); });
        sg(d, eax);
        return eax;
    }
    // Slot d = slot a OP imm, likewise.
    template <class Op>
    Reg32 ri(unsigned d, unsigned a, uint32_t imm, Op op)
    {
        Reg32 r = held(d) ? Reg32(host[d]) : eax;
        if (!held(d) || d != a)
            lg(r, a);
        op(r, imm);
        if (held(d))
            written |= uint64_t(1) << d;
        else
            sg(d, eax);
        return r;
    }
};

void (*emitter::log_hook)(core *, uint8_t *, unsigned) = nullptr;

// The loads and stores the translator compiles: size, sign extension, update, indexed, store.
struct mem_form {
    unsigned n;
    bool sign, upd, idx, store;
};

bool mem_op(uint32_t insn, mem_form &f)
{
    unsigned op = insn >> 26;
    if (op >= 32 && op <= 45 && op != 46) {
        static const int8_t size[14] = {4, 4, 1, 1, 4, 4, 1, 1, 2, 2, 2, 2, 2, 2};
        f = {unsigned(size[op - 32]), op == 42 || op == 43, bool(op & 1), false, (op >= 36 && op <= 39) || op >= 44};
        return true;
    }
    if (op != 31)
        return false;
    switch ((insn >> 1) & 0x3ff) {
    case 23: f = {4, false, false, true, false}; return true;
    case 55: f = {4, false, true, true, false}; return true;
    case 87: f = {1, false, false, true, false}; return true;
    case 119: f = {1, false, true, true, false}; return true;
    case 279: f = {2, false, false, true, false}; return true;
    case 311: f = {2, false, true, true, false}; return true;
    case 343: f = {2, true, false, true, false}; return true;
    case 375: f = {2, true, true, true, false}; return true;
    case 151: f = {4, false, false, true, true}; return true;
    case 183: f = {4, false, true, true, true}; return true;
    case 215: f = {1, false, false, true, true}; return true;
    case 247: f = {1, false, true, true, true}; return true;
    case 407: f = {2, false, false, true, true}; return true;
    case 439: f = {2, false, true, true, true}; return true;
    }
    return false;
}

// A load or store: the effective address, the fast path inline, and on a miss the exit to the
// instruction's own link (which takes the slow path, a device access or an exception exactly
// as it always does).
void emit_mem(uint32_t insn, const mem_form &f, emitter &e)
{
    unsigned rd = (insn >> 21) & 31, ra = (insn >> 16) & 31, rb = (insn >> 11) & 31;
    uint32_t simm = uint32_t(int32_t(int16_t(insn & 0xffff)));
    bool base = f.upd || ra; // the update forms add rA even when it is r0
    if (base && e.held(ra) && (f.idx ? e.held(rb) : simm != 0)) { // lea eax, [rA + rB or the displacement]
        if (f.idx)
            e.enc({0x8d}, 0, e.host[ra], e.host[rb], 0);
        else
            e.enc({0x8d}, 0, e.host[ra], -1, int32_t(simm));
    } else if (f.idx) {
        if (base)
            e.lg(eax, ra);
        if (base) {
            e.with(rb, [&e](const auto &y) { e.add(eax, y); });
        } else {
            e.lg(eax, rb);
        }
    } else if (base) {
        e.lg(eax, ra);
        if (simm)
            e.add(eax, simm);
    } else {
        e.mov(eax, simm);
    }
    const void *table = f.store ? static_cast<const void *>(&e.c.fs) : &e.c.fl;
    const emitter::grouped g = e.j < e.groups.size() ? e.groups[e.j] : emitter::grouped{};
    if (g.slot < 0) {
        e.fast_path(table, 0, int32_t(f.n - 1));
    } else if (g.leader) {
        e.fast_path(table, g.lo, g.hi, g.slot);
    } else { // the page its group's first access (or the run's start) found
        e.enc({0x8b}, 8, 7, -1, e.off(&e.c.jit_delta[g.slot]), true);
    }
    // The bytes at [r8 + rax]; a checked run logs a store's bytes through their address in r8.
    int index = 0;
    if (e.check) {
        e.add(r8, rax);
        index = -1;
    }
    if (f.store) { // from rS's host register when it has one (and no copy is swapped)
        unsigned v = 10;
        if (e.held(rd) && (e.movbe_ok || f.n == 1))
            v = unsigned(e.host[rd]);
        else
            e.lg(r10d, rd);
        if (e.check)
            e.log_store(f.n);
        if (f.n == 1) {
            e.enc({0x88}, v, 8, index, 0, false, false, true); // mov [m], v8
        } else if (e.movbe_ok) {
            e.enc({0x0f, 0x38, 0xf1}, v, 8, index, 0, false, f.n == 2); // movbe [m], v
        } else if (f.n == 4) {
            e.bswap_r(10);
            e.enc({0x89}, 10, 8, index, 0);
        } else {
            e.enc_rr({0xc1}, 0, 10, false, true, 1, 8); // rol r10w, 8
            e.enc({0x89}, 10, 8, index, 0, false, true);
        }
    } else { // into rD's host register when it has one
        unsigned v = e.held(rd) ? unsigned(e.host[rd]) : 10;
        if (f.n == 4) {
            if (e.movbe_ok) {
                e.enc({0x0f, 0x38, 0xf0}, v, 8, index, 0); // movbe v, [m]
            } else {
                e.enc({0x8b}, v, 8, index, 0);
                e.bswap_r(v);
            }
        } else if (f.n == 2 && f.sign && e.movbe_ok) {
            e.enc({0x0f, 0x38, 0xf0}, v, 8, index, 0, false, true); // movbe v16, [m]
            e.enc_rr({0x0f, 0xbf}, v, v);                          // movsx v, v16
        } else if (f.n == 2) {
            e.enc({0x0f, 0xb7}, v, 8, index, 0);     // movzx v, word [m]
            e.enc_rr({0xc1}, 0, v, false, true, 1, 8); // rol v16, 8
            if (f.sign)
                e.enc_rr({0x0f, 0xbf}, v, v); // movsx v, v16
        } else {
            e.enc({0x0f, 0xb6}, v, 8, index, 0); // movzx v, byte [m]
        }
        e.sg(rd, Reg32(int(v)));
    }
    if (f.upd)
        e.sg(ra, eax);
}

// lmw and stmw: rD (rS) to r31 at the effective address, word-aligned and in one page the
// fast cache holds, through its fast path, one look-up for them all; else (an unaligned
// address, a page end inside, a miss) to the instruction's exit, where its link raises the
// alignment exception or takes the slow path word by word.
void emit_multiple(uint32_t insn, emitter &e)
{
    unsigned rd = (insn >> 21) & 31, ra = (insn >> 16) & 31, n = 32 - rd;
    uint32_t simm = uint32_t(int32_t(int16_t(insn & 0xffff)));
    bool store = (insn >> 26) == 47;
    if (ra) {
        e.lg(eax, ra);
        if (simm)
            e.add(eax, simm);
    } else {
        e.mov(eax, simm);
    }
    e.test(eax, 3);
    e.jne_miss();
    e.fast_path(store ? static_cast<const void *>(&e.c.fs) : &e.c.fl, 0, int32_t(4 * n - 1));
    e.add(r8, rax);
    for (unsigned i = 0; i < n; i++) { // r8: the host address of word i
        if (i)
            e.add(r8, 4);
        if (store) {
            e.lg(r10d, rd + i);
            if (e.check)
                e.log_store(4);
            e.bswap(r10d);
            e.mov(e.dword[r8], r10d);
        } else {
            Reg32 v = e.held(rd + i) ? Reg32(e.host[rd + i]) : r10d;
            e.mov(v, e.dword[r8]);
            e.bswap(v);
            e.sg(rd + i, v);
        }
    }
}

uint32_t rot_mask(unsigned mb, unsigned me)
{
    uint32_t a = 0xffffffffu >> mb, b = me == 31 ? 0xffffffffu : ~(0xffffffffu >> (me + 1));
    return mb <= me ? (a & b) : (a | b);
}

// Groups the run's D-form loads, and apart its stores, through one base register whose value
// the run does not change between them (an update form, which moves it by its displacement,
// keeps the group going), spanning at most 256 bytes: the group's first access looks up the
// page of the whole span (a miss leaves there, the earlier instructions done, as its own miss
// would) and the others take the page's delta, nothing in host code changing the fast caches.
// In a run that loops over itself (loop), the groups through a register the run leaves as it
// found it are looked up once before the first pass, a miss leaving at the run's start.
void plan_groups(const dinsn *d, unsigned n, bool loop, emitter &e)
{
    constexpr int64_t SPAN = 256;
    constexpr int SLOTS = int(sizeof(core::jit_delta) / sizeof(uintptr_t));
    struct value {
        unsigned id; // a register's value at the run's start (its number), or a later one's
        int64_t off; // plus this
    } b[32];
    for (unsigned r = 0; r < 32; r++)
        b[r] = {r, 0};
    unsigned fresh = 32;
    struct access {
        unsigned j, id;
        bool store;
        int64_t at, n; // from the value id
        bool indexed;  // at most n - its size bytes above `at`: it cannot look a group's page up
    };
    std::vector<access> all;
    // The bits each register may have set, as the run computed it so far (from a byte or
    // halfword load, then rlwinm, andi. and andis.; li of a positive value): an index whose
    // bits lie below SPAN lets an indexed access through a base register join its group.
    uint32_t may[32];
    std::fill(std::begin(may), std::end(may), ~0u);
    for (unsigned j = 0; j < n; j++) {
        uint32_t w = d[j].insn;
        unsigned op = w >> 26, rd = (w >> 21) & 31, ra = (w >> 16) & 31, rb = (w >> 11) & 31;
        mem_form f;
        if (!mem_op(w, f)) { // whatever else writes rD's or rA's field
            uint32_t bits = ~0u;
            unsigned dest = ra;
            if (op == 21) {
                unsigned sh = rb;
                bits = (sh ? may[rd] << sh | may[rd] >> (32 - sh) : may[rd]) & rot_mask((w >> 6) & 31, (w >> 1) & 31);
            } else if (op == 28 || op == 29) {
                bits = may[rd] & (op == 28 ? (w & 0xffff) : (w & 0xffff) << 16);
            } else if (op == 14 && ra == 0 && !(w & 0x8000)) {
                dest = rd;
                bits = w & 0xffff;
                for (unsigned k = 1; k < 32; k <<= 1)
                    bits |= bits >> k;
            }
            b[rd] = {fresh++, 0};
            b[ra] = {fresh++, 0};
            may[rd] = may[ra] = ~0u;
            may[dest] = bits;
            if (op == 46) // lmw: rD to r31
                for (unsigned r = rd; r < 32; r++) {
                    b[r] = {fresh++, 0};
                    may[r] = ~0u;
                }
            continue;
        }
        if (f.idx && ra && (may[rb] < SPAN - f.n || may[ra] < SPAN - f.n)) {
            unsigned base = may[rb] < SPAN - f.n ? ra : rb, index = base == ra ? rb : ra;
            all.push_back({j, b[base].id, f.store, b[base].off, int64_t(may[index]) + f.n, true});
            if (f.upd)
                b[ra] = {fresh++, 0};
        } else if (!f.idx && ra) {
            int64_t disp = int16_t(w & 0xffff);
            // Not a push (an update form moving its base down: a new stack frame, whose
            // span with the accesses above it would straddle a page end whenever the frame
            // does, leaving at every pass where each access alone stays in host code).
            if (!f.upd || disp >= 0)
                all.push_back({j, b[ra].id, f.store, b[ra].off + disp, f.n, false});
            if (f.upd)
                b[ra].off += disp;
        } else if (f.upd) {
            b[ra] = {fresh++, 0};
        }
        if (f.upd)
            may[ra] = ~0u;
        if (!f.store) {
            b[rd] = {fresh++, 0};
            may[rd] = f.n == 1 ? 0xff : f.n == 2 && !f.sign ? 0xffff : ~0u;
        }
    }
    e.groups.assign(n, {});
    e.before_top.clear();
    int slots = 0;
    std::vector<bool> taken(all.size());
    for (size_t i = 0; i < all.size() && slots < SLOTS; i++) {
        if (taken[i])
            continue;
        const access &head = all[i];
        bool hoist = loop && head.id < 32 && b[head.id].id == head.id && b[head.id].off == 0;
        if (head.indexed && !hoist) // its offset from the base is known only as a range
            continue;
        // The accesses after head with its value and kind, while the span stays within SPAN.
        std::vector<size_t> members{i};
        int64_t lo = head.at, hi = head.at + head.n;
        for (size_t k = i + 1; k < all.size(); k++) {
            if (taken[k] || all[k].id != head.id || all[k].store != head.store)
                continue;
            int64_t nlo = std::min(lo, all[k].at), nhi = std::max(hi, all[k].at + all[k].n);
            if (nhi - nlo > SPAN)
                break;
            lo = nlo, hi = nhi;
            members.push_back(k);
        }
        if (members.size() < 2 && !hoist)
            continue;
        int slot = slots++;
        for (size_t k : members) {
            taken[k] = true;
            e.groups[all[k].j].slot = slot;
        }
        if (hoist) {
            e.before_top.push_back({head.id, slot, head.store, int32_t(lo), int32_t(hi - 1)});
        } else {
            emitter::grouped &g = e.groups[head.j];
            g.leader = true;
            g.lo = int32_t(lo - head.at);
            g.hi = int32_t(hi - 1 - head.at);
        }
    }
}

// The CR instructions of opcode 19 (and isync, which does nothing here); false for the others.
bool emit_cr(uint32_t insn, emitter *e)
{
    unsigned xo = (insn >> 1) & 0x3ff, bt = (insn >> 21) & 31, ba = (insn >> 16) & 31, bb = (insn >> 11) & 31;
    switch (xo) {
    case 150: // isync
        return true;
    case 0: // mcrf
        if (e) {
            unsigned to = 28 - 4 * (bt >> 2), from = 28 - 4 * (ba >> 2);
            e->lg(eax, S_CR);
            e->mov(r8d, eax);
            e->shr(r8d, uint8_t(from));
            e->and_(r8d, 0xf);
            e->shl(r8d, uint8_t(to));
            e->and_(eax, ~(0xfu << to));
            e->or_(eax, r8d);
            e->sg(S_CR, eax);
        }
        return true;
    case 257: case 129: case 289: case 225: case 33: case 449: case 417: case 193:
        // crand, crandc, creqv, crnand, crnor, cror, crorc, crxor
        if (e) {
            e->lg(eax, S_CR);
            e->mov(r8d, eax);
            e->shr(r8d, uint8_t(31 - ba));
            e->mov(r9d, eax);
            e->shr(r9d, uint8_t(31 - bb));
            if (xo == 129 || xo == 417)
                e->not_(r9d);
            if (xo == 257 || xo == 129 || xo == 225)
                e->and_(r8d, r9d);
            else if (xo == 449 || xo == 417 || xo == 33)
                e->or_(r8d, r9d);
            else
                e->xor_(r8d, r9d);
            if (xo == 289 || xo == 225 || xo == 33)
                e->not_(r8d);
            e->and_(r8d, 1);
            if (bt != 31)
                e->shl(r8d, uint8_t(31 - bt));
            e->and_(eax, ~(1u << (31 - bt)));
            e->or_(eax, r8d);
            e->sg(S_CR, eax);
        }
        return true;
    }
    return false;
}

// Emits insn (when e is set) and says whether it is one the translator compiles.
bool emit_insn(uint32_t insn, emitter *e)
{
    unsigned op = insn >> 26, rd = (insn >> 21) & 31, ra = (insn >> 16) & 31, rb = (insn >> 11) & 31;
    uint32_t uimm = insn & 0xffff, simm = uint32_t(int32_t(int16_t(insn & 0xffff)));
    bool rc = insn & 1;
    switch (op) {
    case 3: // twi with TO = 0: never traps
        return rd == 0;
    case 8: // subfic: CA is the carry of ~rA + imm + 1, no borrow of imm - rA
        if (e) {
            e->lg(r8d, ra);
            e->mov(eax, simm);
            e->sub(eax, r8d);
            e->set_ca(true);
            e->sg(rd, eax);
        }
        return true;
    case 12: case 13: // addic, addic.
        if (e) {
            e->lg(eax, ra);
            e->add(eax, simm);
            e->set_ca(false);
            e->sg(rd, eax);
            if (op == 13)
                e->record();
        }
        return true;
    case 19:
        return emit_cr(insn, e);
    case 7: // mulli
        if (e) {
            e->lg(eax, ra);
            e->imul(eax, eax, int(simm));
            e->sg(rd, eax);
        }
        return true;
    case 10: case 11: { // cmpli, cmpi
        if (e) {
            e->with(ra, [e, op, uimm, simm](const auto &x) { e->cmp(x, op == 10 ? uimm : simm); });
            e->cr_field(28 - 4 * (rd >> 2), op == 10 ? cc::b : cc::l, op == 10 ? cc::a : cc::g);
        }
        return true;
    }
    case 14: case 15: { // addi, addis
        uint32_t imm = op == 14 ? simm : uimm << 16;
        if (e) {
            if (ra && rd != ra && e->held(ra)) { // lea into rD's host register (or eax)
                unsigned r = e->held(rd) ? unsigned(e->host[rd]) : 0;
                e->enc({0x8d}, r, e->host[ra], -1, int32_t(imm));
                e->sg(rd, Reg32(int(r)));
            } else if (ra) {
                e->ri(rd, ra, imm, [e](const Reg32 &x, uint32_t y) { e->add(x, y); });
            } else {
                e->mov(eax, imm);
                e->sg(rd, eax);
            }
        }
        return true;
    }
    case 20: case 21: case 23: { // rlwimi, rlwinm, rlwnm
        uint32_t m = rot_mask((insn >> 6) & 31, (insn >> 1) & 31);
        if (e && op == 21 && e->held(ra)) { // rlwinm in rA's host register
            Reg32 r(e->host[ra]);
            if (ra != rd)
                e->lg(r, rd);
            if (rb)
                e->rol(r, uint8_t(rb));
            if (m != ~0u)
                e->and_(r, m);
            e->written |= uint64_t(1) << ra;
            if (rc)
                e->record(r);
        } else if (e) {
            e->lg(eax, rd);
            if (op == 23) {
                e->push(rcx); // the budget
                e->lg(ecx, rb);
                e->rol(eax, cl);
                e->pop(rcx);
            } else if (rb) {
                e->rol(eax, uint8_t(rb));
            }
            if (m != ~0u)
                e->and_(eax, m);
            if (op == 20) {
                e->lg(r8d, ra);
                e->and_(r8d, ~m);
                e->or_(eax, r8d);
            }
            e->sg(ra, eax);
            if (rc)
                e->record();
        }
        return true;
    }
    case 24: case 25: case 26: case 27: case 28: case 29: { // ori, oris, xori, xoris, andi., andis.
        uint32_t imm = (op & 1) ? uimm << 16 : uimm;
        if (e) {
            Reg32 r = e->ri(ra, rd, imm, [e, op](const Reg32 &x, uint32_t y) {
                if (op < 26)
                    e->or_(x, y);
                else if (op < 28)
                    e->xor_(x, y);
                else
                    e->and_(x, y);
            });
            if (op >= 28)
                e->record(r);
        }
        return true;
    }
    case 46: case 47: // lmw, stmw
        if (e)
            emit_multiple(insn, *e);
        return true;
    case 31:
        break;
    default:
        if (mem_form f; mem_op(insn, f)) {
            if (e)
                emit_mem(insn, f, *e);
            return true;
        }
        return false;
    }

    unsigned xo = (insn >> 1) & 0x3ff;
    if (mem_form f; mem_op(insn, f)) {
        if (e)
            emit_mem(insn, f, *e);
        return true;
    }
    switch (xo) {
    case 4: // tw with TO = 0: never traps
        return rd == 0;
    case 598: case 854: // sync, eieio: nothing to order in the model
        return true;
    case 83: // mfmsr; in user state its own link raises the privileged-instruction exception
        if (e) {
            e->mov(eax, e->field(&e->c.s.msr));
            e->test(eax, MSR_PR);
            e->jne_miss();
            e->sg(rd, eax);
        }
        return true;
    case 10: case 8: // addc, subfc (rB - rA, CA the carry of ~rA + rB + 1)
        if (e) {
            e->lg(eax, xo == 10 ? ra : rb);
            e->lg(r8d, xo == 10 ? rb : ra);
            if (xo == 10)
                e->add(eax, r8d);
            else
                e->sub(eax, r8d);
            e->set_ca(xo == 8);
            e->sg(rd, eax);
            if (rc)
                e->record();
        }
        return true;
    case 138: case 136: case 202: case 234: case 200: case 232:
        // adde, subfe, addze, addme, subfze, subfme: (~)rA + rB, 0 or -1, + CA
        if (e) {
            e->lg(eax, ra);
            if (xo == 136 || xo == 200 || xo == 232)
                e->not_(eax);
            if (xo == 138 || xo == 136)
                e->lg(r8d, rb);
            e->get_ca();
            if (xo == 138 || xo == 136)
                e->adc(eax, r8d);
            else
                e->adc(eax, xo == 202 || xo == 200 ? 0u : 0xffffffffu);
            e->set_ca(false);
            e->sg(rd, eax);
            if (rc)
                e->record();
        }
        return true;
    case 824: // srawi: CA when a negative value loses 1 bits
        if (e) {
            e->lg(eax, rd);
            if (rb) {
                e->mov(r10d, eax);
                e->sar(eax, uint8_t(rb));
                e->mov(r9d, r10d);
                e->shr(r9d, 31);
                e->test(r10d, (1u << rb) - 1);
                e->setne(r8b);
                e->movzx(r8d, r8b);
                e->and_(r8d, r9d);
            } else {
                e->mov(r8d, 0);
            }
            e->put_ca();
            e->sg(ra, eax);
            if (rc)
                e->record();
        }
        return true;
    case 792: // sraw: shifts of 32-63 fill with the sign (and CA is the sign)
        if (e) {
            e->push(rcx); // the budget
            e->lg(ecx, rb);
            e->and_(ecx, 0x3f);
            e->lg(eax, rd);
            e->mov(r10d, eax);
            e->mov(r8d, 1);
            e->shl(r8, cl);
            e->dec(r8); // the bits shifted out (all 32 for 32-63)
            e->test(r10d, r8d);
            e->setne(r8b);
            e->movzx(r8d, r8b);
            e->shr(r10d, 31);
            e->and_(r8d, r10d);
            e->mov(r9d, 31);
            e->cmp(ecx, 31);
            e->cmova(ecx, r9d);
            e->sar(eax, cl);
            e->pop(rcx);
            e->put_ca();
            e->sg(ra, eax);
            if (rc)
                e->record();
        }
        return true;
    case 75: case 11: // mulhw, mulhwu
        if (e) {
            e->lg(eax, ra);
            e->lg(r8d, rb);
            if (xo == 75) {
                e->movsxd(rax, eax);
                e->movsxd(r8, r8d);
            }
            e->imul(rax, r8);
            e->shr(rax, 32);
            e->sg(rd, eax);
            if (rc)
                e->record();
        }
        return true;
    case 371: { // mftb of TBL and TBU
        unsigned tbr = ((insn >> 16) & 0x1f) | ((insn >> 6) & 0x3e0);
        if (tbr != 268 && tbr != 269)
            return false;
        if (e)
            e->mftb(rd, tbr == 269);
        return true;
    }
    case 19: // mfcr
        if (e)
            e->copy(rd, S_CR);
        return true;
    case 144: { // mtcrf
        uint32_t m = 0;
        for (unsigned i = 0; i < 8; i++)
            if (insn & (1u << (19 - i)))
                m |= 0xf0000000u >> (4 * i);
        if (e) {
            e->lg(eax, rd);
            e->and_(eax, m);
            e->lg(r8d, S_CR);
            e->and_(r8d, ~m);
            e->or_(eax, r8d);
            e->sg(S_CR, eax);
        }
        return true;
    }
    case 266: case 40: // add, subf (rB - rA; not the OE forms)
        if (e) {
            Reg32 r = xo == 266 ? e->rr(rd, ra, rb, true, [e](const auto &x, const auto &y) { e->add(x, y); })
                                : e->rr(rd, rb, ra, false, [e](const auto &x, const auto &y) { e->sub(x, y); });
            if (rc)
                e->record(r);
        }
        return true;
    case 104: case 235: // neg, mullw (not the OE forms)
        if (e) {
            e->lg(eax, ra);
            if (xo == 104) {
                e->neg(eax);
            } else {
                e->lg(r8d, rb);
                e->imul(eax, r8d);
            }
            e->sg(rd, eax);
            if (rc)
                e->record();
        }
        return true;
    case 0: case 32: // cmp, cmpl
        if (e) {
            if (e->held(ra)) {
                e->with(rb, [e, ra](const auto &y) { e->cmp(Reg32(e->host[ra]), y); });
            } else if (e->held(rb)) {
                e->cmp(e->dword[rdi + e->slot_off(ra)], Reg32(e->host[rb]));
            } else {
                e->lg(eax, ra);
                e->lg(r8d, rb);
                e->cmp(eax, r8d);
            }
            e->cr_field(28 - 4 * (rd >> 2), xo ? cc::b : cc::l, xo ? cc::a : cc::g);
        }
        return true;
    case 28: case 444: case 316: // and, or, xor: rA = rS op rB
        if (e) {
            Reg32 r = e->rr(ra, rd, rb, true, [e, xo](const auto &x, const auto &y) {
                if (xo == 28)
                    e->and_(x, y);
                else if (xo == 444)
                    e->or_(x, y);
                else
                    e->xor_(x, y);
            });
            if (rc)
                e->record(r);
        }
        return true;
    case 60: case 412: case 476: case 124: case 284:
        // andc, orc, nand, nor, eqv: rA = rS op rB
        if (e) {
            e->lg(eax, rd);
            e->lg(r8d, rb);
            if (xo == 60 || xo == 412)
                e->not_(r8d);
            if (xo == 28 || xo == 60 || xo == 476)
                e->and_(eax, r8d);
            else if (xo == 316 || xo == 284)
                e->xor_(eax, r8d);
            else
                e->or_(eax, r8d);
            if (xo == 476 || xo == 124 || xo == 284)
                e->not_(eax);
            e->sg(ra, eax);
            if (rc)
                e->record();
        }
        return true;
    case 24: case 536: // slw, srw: a shift of 32-63 gives 0
        if (e) {
            e->lg(eax, rd);
            e->push(rcx); // the budget
            e->lg(ecx, rb);
            if (xo == 24)
                e->shl(eax, cl);
            else
                e->shr(eax, cl);
            e->and_(ecx, 0x20);
            e->mov(r8d, 0);
            e->cmovne(eax, r8d);
            e->pop(rcx);
            e->sg(ra, eax);
            if (rc)
                e->record();
        }
        return true;
    case 954: case 922: case 26: // extsb, extsh, cntlzw
        if (e) {
            e->lg(eax, rd);
            if (xo == 954) {
                e->movsx(eax, al);
            } else if (xo == 922) {
                e->movsx(eax, ax);
            } else {
                e->mov(r8d, 63);
                e->bsr(eax, eax);
                e->cmove(eax, r8d); // 63 ^ 31 = 32 for zero
                e->xor_(eax, 31);
            }
            e->sg(ra, eax);
            if (rc)
                e->record();
        }
        return true;
    case 339: case 467: { // mfspr, mtspr of XER, LR and CTR
        unsigned spr = ((insn >> 16) & 0x1f) | ((insn >> 6) & 0x3e0);
        if (spr != 1 && spr != 8 && spr != 9)
            return false;
        if (e) {
            unsigned slot = spr == 1 ? S_XER : spr == 8 ? S_LR : S_CTR;
            if (xo == 339) {
                e->copy(rd, slot);
            } else if (spr != 1) {
                e->copy(slot, rd);
            } else {
                e->lg(eax, rd);
                if (spr == 1)
                    e->and_(eax, XER_MASK);
                e->sg(slot, eax);
            }
        }
        return true;
    }
    }
    return false;
}

void emitter::deferred_compares()
{
    for (uint32_t w : deferred)
        emit_insn(w, this);
}

// A direct branch within its page that ends a run: b and bc, relative, to an entry of the page
// other than its own (a branch to itself halts or spins, which the chain's link handles).
struct near_branch {
    bool ctr, ctr_zero; // bc decrements CTR and branches while it is (not) zero
    bool test, if_set;  // bc tests CR bit `bit` and branches when it is set (clear)
    bool lk;
    unsigned bit;
    int32_t disp;
};

bool near_branch_at(const dinsn &e, unsigned k, near_branch &b)
{
    uint32_t w = e.insn;
    unsigned op = w >> 26;
    if (e.kind != DK_BRANCH || (op != 16 && op != 18) || (w & 2))
        return false;
    b = {};
    b.lk = w & 1;
    if (op == 18) {
        b.disp = int32_t((w & 0x03fffffc) << 6) >> 6;
    } else {
        unsigned bo = (w >> 21) & 31;
        b.disp = int32_t(int16_t(w & 0xfffc));
        b.ctr = !(bo & 4);
        b.ctr_zero = bo & 2;
        b.test = !(bo & 0x10);
        b.if_set = bo & 8;
        b.bit = (w >> 16) & 31;
    }
    int64_t t = int64_t(k) * 4 + b.disp;
    return b.disp != 0 && t >= 0 && t < 4096;
}

// A conditional branch's CTR decrement and CR test: to not_taken when it does not branch.
// The jumps to not taken (jfwd's, for bind; 0 where there is none).
struct not_taken_jumps {
    size_t at[2] = {0, 0};
    void bind(emitter &e) const
    {
        for (size_t a : at)
            if (a)
                e.bind(a);
    }
};
not_taken_jumps branch_test(const near_branch &b, emitter &e)
{
    not_taken_jumps out;
    if (b.ctr) {
        e.ri(S_CTR, S_CTR, 1, [&e](const Reg32 &x, uint32_t y) { e.sub(x, y); }); // the flags of the subtraction
        out.at[0] = e.jfwd(b.ctr_zero ? 0x85 : 0x84);
    }
    if (b.test) {
        e.with(S_CR, [&e, &b](const auto &x) { e.test(x, 0x80000000u >> b.bit); });
        out.at[1] = e.jfwd(b.if_set ? 0x84 : 0x85);
    }
    return out;
}

// Leaves host code before a block the batch cannot hold, as the chain does: pc edx, the
// budget rcx given back (the held slots already written back).
void leave_at_edx(emitter &e)
{
    e.mov(e.dword[rdi + e.off(&e.c.s.pc)], edx);
    e.add(rcx, e.qword[rdi + e.off(&e.c.bias)]);
    e.mov(e.qword[rdi + e.off(&e.c.budget)], rcx);
    e.ret_();
}

// Enters the block at entry t of the run (its entry rsi + 32 t, its pc edx + 4 t) as the
// chain enters it, the held slots written back: charged to the budget in rcx and continued
// through its link, or left at its pc when the batch cannot hold all of it.
void enter_entry(emitter &e, int32_t t)
{
    e.enc({0x0f, 0xb7}, 0, 6, -1, int(sizeof(dinsn)) * t + int(offsetof(dinsn, left))); // movzx eax, its left
    e.sub(rcx, rax);
    size_t short_batch = e.jfwd(0x8c); // jl: the budget was below it
    e.add(rsi, int(sizeof(dinsn)) * t);
    e.add(edx, 4 * t);
    e.jmp_rsi();
    e.bind(short_batch); // the batch ends before the block: the run loop goes on at its pc
    e.add(rcx, rax);
    e.add(edx, 4 * t);
    leave_at_edx(e);
}

// The branch at entry j of the run (its entry rsi + j, its pc edx + 4j): LR, CTR and the
// condition as the branch's link computes them, the held slots written back, then the block it
// goes to entered as the chain enters it: charged to the budget in rcx and continued through its
// entry's link (whatever that link is then), or, when the batch cannot hold all of it, left at
// its pc.  Under --check-translation the run's function stores the pc it goes to instead.
void emit_branch(const near_branch &b, emitter &e)
{
    unsigned j = e.j;
    if (b.lk) {
        e.lea_pc(0, 4 * (j + 1));
        e.sg(S_LR, eax);
    }
    bool cond = b.ctr || b.test;
    int32_t to = int32_t(j) + b.disp / 4;
    if (to == 0 && !e.check) {
        // A loop over the whole run: the condition tested, the run's block (its j + 1
        // instructions) charged as the chain would charge it, then the run again with the held
        // slots where they are; when the batch cannot hold it, the run loop goes on at its pc.
        not_taken_jumps out;
        if (e.flag_compare >= 0) { // the flags of the compare just made: not taken when the bit is not as tested
            static constexpr uint8_t set[2][3] = {{0x82, 0x87, 0x84}, {0x8c, 0x8f, 0x84}};   // jb ja je, jl jg je
            static constexpr uint8_t clear[2][3] = {{0x83, 0x86, 0x85}, {0x8d, 0x8e, 0x85}}; // jae jbe jne, jge jle jne
            out.at[1] = e.jfwd((b.if_set ? clear : set)[e.flag_signed][b.bit & 3]);
        } else {
            out = branch_test(b, e);
        }
        e.sub(rcx, int(j + 1));
        e.jback(0x8d, e.top); // jge
        e.add(rcx, int(j + 1)); // the batch cannot hold it: the charge given back
        e.deferred_compares();
        e.leave(e.written);
        leave_at_edx(e);
        e.loops = true;
        if (!cond)
            return;
        out.bind(e); // not taken: the next block
        e.deferred_compares();
        e.leave(e.written);
    }
    // One test (CTR or a CR bit) and no check: its flags choose the block once the held
    // slots are written back (by moves, which keep them).
    bool flags = cond && !e.loops && !e.check && b.ctr != b.test;
    if (flags && b.ctr) {
        e.ri(S_CTR, S_CTR, 1, [&e](const Reg32 &x, uint32_t y) { e.sub(x, y); });
    } else if (flags) {
        e.with(S_CR, [&e, &b](const auto &x) { e.test(x, 0x80000000u >> b.bit); });
    } else if (cond && !e.loops) {
        e.xor_(r8d, r8d); // 1: taken
        not_taken_jumps not_taken = branch_test(b, e);
        e.mov(r8d, 1);
        not_taken.bind(e);
    }
    if (e.check) {
        e.lea_pc(0, 4 * (j + 1));
        if (cond) {
            e.lea_pc(9, int32_t(4 * j) + b.disp);
            e.test(r8d, r8d);
            e.cmovne(eax, r9d);
        } else {
            e.lea_pc(0, int32_t(4 * j) + b.disp);
        }
        e.mov(e.dword[rdi + e.off(&e.c.s.pc)], eax);
        return;
    }
    if (!e.loops)
        e.leave(e.written);
    auto enter = [&](int32_t t) { enter_entry(e, t); };
    if (e.loops) {
        enter(int32_t(j + 1));
        return;
    }
    if (cond) {
        size_t taken;
        if (!flags) {
            e.test(r8d, r8d);
            taken = e.jfwd(0x85);
        } else { // taken on ZF when CTR counts to zero or the bit must be clear
            taken = e.jfwd(b.ctr ? b.ctr_zero ? 0x84 : 0x85 : b.if_set ? 0x85 : 0x84);
        }
        enter(int32_t(j + 1));
        e.bind(taken);
    }
    enter(to);
}

// A branch that ends a run and leaves its page, or may: b and bl relative to another page,
// and bclr and bcctr (with or without LK; always, or on a CR bit: the forms that count CTR
// are left to their links).  Its target is looked up as the chain's link looks it up.
struct far_branch {
    enum { REL, LR, CTR } to;
    bool lk;
    bool test, if_set; // bclr/bcctr on CR bit `bit` set (clear)
    unsigned bit;
    int32_t disp; // REL
};

bool far_branch_at(const dinsn &e, unsigned k, far_branch &b)
{
    uint32_t w = e.insn;
    unsigned op = w >> 26;
    if (e.kind != DK_BRANCH)
        return false;
    b = {};
    b.lk = w & 1;
    if (op == 18) {
        if (w & 2)
            return false;
        b.disp = int32_t((w & 0x03fffffc) << 6) >> 6;
        b.to = far_branch::REL;
        int64_t t = int64_t(k) * 4 + b.disp;
        return t < 0 || t >= 4096;
    }
    unsigned xo = (w >> 1) & 0x3ff, bo = (w >> 21) & 31;
    if (op != 19 || (xo != 16 && xo != 528) || !(bo & 4))
        return false;
    b.to = xo == 16 ? far_branch::LR : far_branch::CTR;
    b.test = !(bo & 0x10);
    b.if_set = bo & 8;
    b.bit = (w >> 16) & 31;
    return true;
}

// The far branch at entry j of the run: its target in eax (LR or CTR read before LK sets LR; a
// branch to itself, which halts or spins, leaves for its own link before anything is done),
// LR, the CR test, the held slots written back, then the target's entry found as chain_jump
// finds it (the current page, else the fetch cache, which then gives the current page) and
// entered as chain_enter enters it; a miss or a batch too short for the block leaves at the
// target's pc.  Not taken, the next entry is entered.  Under --check-translation the run's
// function stores the pc it goes to instead.
void emit_far_branch(const far_branch &b, emitter &e)
{
    unsigned j = e.j;
    const core &c = e.c;
    if (b.to == far_branch::REL) {
        e.lea_pc(0, int32_t(4 * j) + b.disp);
    } else {
        e.lg(eax, b.to == far_branch::LR ? S_LR : S_CTR);
        e.and_(eax, ~3u);
        e.lea_pc(8, int32_t(4 * j));
        e.cmp(eax, r8d);
        e.jne_miss(true);
    }
    if (b.lk) {
        e.lea_pc(8, 4 * (j + 1));
        e.sg(S_LR, r8d);
    }
    if (b.test && e.check) { // r8d = 1 when taken
        e.lg(r8d, S_CR);
        e.test(r8d, 0x80000000u >> b.bit);
        if (b.if_set)
            e.setne(r8b);
        else
            e.sete(r8b);
        e.movzx(r8d, r8b);
    }
    if (e.check) {
        if (b.test) {
            e.lea_pc(9, 4 * (j + 1));
            e.test(r8d, r8d);
            e.cmove(eax, r9d);
        }
        e.mov(e.dword[rdi + e.off(&c.s.pc)], eax);
        return;
    }
    e.leave(e.written);
    if (b.test) { // the CR bit tested in the held slot, which is written back but kept
        e.with(S_CR, [&e, &b](const auto &x) { e.test(x, 0x80000000u >> b.bit); });
        size_t taken = e.jfwd(b.if_set ? 0x85 : 0x84);
        enter_entry(e, int32_t(j + 1));
        e.bind(taken);
    }
    static_assert(offsetof(dpage, e) == 0 && sizeof(fetch_entry) == 16 && FETCH_SIZE == 256);
    e.mov(r9d, eax);
    e.and_(r9d, ~0xfffu);
    e.cmp(r9d, e.dword[rdi + e.off(&c.fetch_vpage)]);
    size_t same = e.jfwd(0x84);
    e.mov(r10d, eax); // &fc[(tpc >> 12) % FETCH_SIZE]
    e.shr(r10d, 8);
    e.and_(r10d, 0xff0);
    e.add(r10, e.qword[rdi + e.off(&c.fc)]);
    e.mov(r8d, eax);
    e.and_(r8d, ~0xffcu);
    e.cmp(r8d, e.dword[r10 + int(offsetof(fetch_entry, vpage))]);
    size_t miss = e.jfwd(0x85);
    e.mov(e.dword[rdi + e.off(&c.fetch_vpage)], r9d);
    e.mov(r10, e.qword[r10 + int(offsetof(fetch_entry, dp))]);
    e.mov(e.qword[rdi + e.off(&c.fetch_dp)], r10);
    e.bind(same);
    e.mov(r10, e.qword[rdi + e.off(&c.fetch_dp)]); // its entry: e[(tpc >> 2) % 1024]
    e.mov(r8d, eax);
    e.shl(r8d, 3);
    e.and_(r8d, 0x7fe0);
    e.add(r10, r8);
    e.enc({0x0f, 0xb7}, 8, 10, -1, int(offsetof(dinsn, left))); // movzx r8d, its left
    e.sub(rcx, r8);
    size_t short_batch = e.jfwd(0x8c); // jl: the budget was below it
    e.mov(rsi, r10);
    e.mov(edx, eax);
    e.jmp_rsi();
    e.bind(short_batch);
    e.add(rcx, r8);
    e.bind(miss);
    e.mov(edx, eax);
    leave_at_edx(e);
}

// Counts the guest slots insn reads or writes, from its fields (a register field counted that
// the form does not use only costs a host register a load): the choice of the slots held in
// host registers needs no assembling.
void count_uses(uint32_t insn, unsigned (&uses)[NSLOTS], bool so_clear)
{
    unsigned op = insn >> 26, xo = (insn >> 1) & 0x3ff;
    if (op == 16 || op == 18) { // a branch ending the run
        uses[S_LR] += insn & 1;
        if (op == 16) {
            unsigned bo = (insn >> 21) & 31;
            uses[S_CTR] += (bo & 4) ? 0 : 2;
            uses[S_CR] += (bo & 0x10) ? 0 : 1;
        }
        return;
    }
    if (op == 19) {
        uses[S_CR]++;
        if (xo == 16 || xo == 528) // bclr, bcctr: the target, LR set
            uses[xo == 16 ? S_LR : S_CTR]++, uses[S_LR] += insn & 1;
        return;
    }
    bool compare = op == 10 || op == 11 || (op == 31 && (xo == 0 || xo == 32)); // rD is a CR field
    if (!compare)
        uses[(insn >> 21) & 31]++;
    uses[(insn >> 16) & 31]++;
    if (op == 31 || op == 23)
        uses[(insn >> 11) & 31]++;
    bool record = (op == 31 || (op >= 20 && op <= 23)) && (insn & 1);
    if (record)
        uses[S_CR]++;
    if (compare || op == 28 || op == 29 || op == 13 || (op == 31 && (xo == 19 || xo == 144)))
        uses[S_CR]++;
    if ((compare || record || op == 28 || op == 29 || op == 13) && !so_clear) // a CR field copies XER[SO]
        uses[S_XER]++;
    if (op == 8 || op == 12 || op == 13 || (op == 31 && (xo == 10 || xo == 8 || xo == 138 || xo == 136 || xo == 202 ||
                                                         xo == 234 || xo == 200 || xo == 232 || xo == 824 || xo == 792)))
        uses[S_XER] += 2;
    if (op == 31 && (xo == 339 || xo == 467)) {
        unsigned spr = ((insn >> 16) & 0x1f) | ((insn >> 6) & 0x3e0);
        uses[spr == 1 ? S_XER : spr == 8 ? S_LR : S_CTR]++;
    }
}

// Whether insn may build a CR field (a compare or a record form), and whether it writes XER
// other than its CA bit (mtspr to XER).
bool builds_cr_field(uint32_t insn)
{
    unsigned op = insn >> 26, xo = (insn >> 1) & 0x3ff;
    return op == 10 || op == 11 || op == 13 || op == 28 || op == 29 || ((op == 31 || (op >= 20 && op <= 23)) && (insn & 1)) ||
           (op == 31 && (xo == 0 || xo == 32));
}
bool writes_xer(uint32_t insn)
{
    unsigned spr = ((insn >> 16) & 0x1f) | ((insn >> 6) & 0x3e0);
    return insn >> 26 == 31 && ((insn >> 1) & 0x3ff) == 467 && spr == 1;
}

// The field holding the GPR insn writes as its result (0: rD's, 1: rA's) when the form reads
// no other register than those its other fields name (the arithmetic forms, loads and moves
// from SPRs write rD's, the logic, shift and rotate forms but rlwimi rA's); -1 for the others.
int result_field(uint32_t insn)
{
    unsigned op = insn >> 26, xo = (insn >> 1) & 0x3ff;
    mem_form f;
    if (mem_op(insn, f))
        return f.store ? -1 : 0;
    if (op == 7 || op == 8 || op == 12 || op == 13 || op == 14 || op == 15)
        return 0;
    if (op == 21 || op == 23 || (op >= 24 && op <= 29))
        return 1;
    if (op != 31)
        return -1;
    switch (xo) {
    case 266: case 40: case 10: case 8: case 138: case 136: case 202: case 234: case 200: case 232:
    case 104: case 235: case 75: case 11: case 339: case 371: case 19: case 83:
        return 0;
    case 28: case 444: case 316: case 60: case 412: case 476: case 124: case 284: case 24: case 536:
    case 824: case 792: case 954: case 922: case 26:
        return 1;
    }
    return -1;
}

// The GPR slots the run's n instructions write before reading them: the first instruction
// naming the register names it only as its result.  Every field that may name a register
// counts (rB's also in the forms whose bits there are a shift or an immediate, but not in the
// D forms, rlwinm, srawi and the moves from SPRs, CR and MSR, whose other fields are no
// registers), and every other slot is read first.
uint64_t first_writes(const dinsn *d, unsigned n)
{
    uint64_t seen = 0, first = 0;
    for (unsigned j = 0; j < n; j++) {
        uint32_t w = d[j].insn;
        unsigned op = w >> 26, xo = (w >> 1) & 0x3ff;
        bool only_rd = op == 31 && (xo == 339 || xo == 371 || xo == 19 || xo == 83);
        bool no_rb = (op != 31 && op != 23) || xo == 824;
        const unsigned fields[3] = {(w >> 21) & 31, (w >> 16) & 31, (w >> 11) & 31};
        unsigned m = only_rd ? 1 : no_rb ? 2 : 3; // the fields that name registers
        int k = result_field(w);
        for (unsigned i = 0; i < m; i++) {
            unsigned r = fields[i];
            if (seen >> r & 1)
                continue;
            bool only_result = int(i) == k;
            for (unsigned o = 0; o < m; o++)
                only_result = only_result && (o == i || fields[o] != r);
            if (only_result)
                first |= uint64_t(1) << r;
        }
        for (unsigned i = 0; i < m; i++)
            seen |= uint64_t(1) << fields[i];
        if (op == 46 || op == 47) // lmw, stmw: rD (rS) to r31, all read first
            seen |= ~uint64_t(0) << fields[0] & 0xffffffffu;
    }
    return first;
}

// Whether insn only computes a GPR from GPRs (no CR, XER, SPR or memory access, no exit).
bool gpr_only(uint32_t insn)
{
    unsigned op = insn >> 26, xo = (insn >> 1) & 0x3ff;
    if (op == 7 || op == 14 || op == 15 || op == 21 || (op >= 24 && op <= 27))
        return op != 21 || !(insn & 1);
    if (op != 31 || (insn & 1))
        return false;
    switch (xo) {
    case 266: case 40: case 104: case 235: case 75: case 11: case 28: case 444: case 316: case 60: case 412:
    case 476: case 124: case 284: case 24: case 536: case 954: case 922: case 26:
        return true;
    }
    return false;
}

// Whether insn is mftb of TBL or TBU.
bool time_base_read(uint32_t insn)
{
    unsigned tbr = ((insn >> 16) & 0x1f) | ((insn >> 6) & 0x3e0);
    return insn >> 26 == 31 && ((insn >> 1) & 0x3ff) == 371 && (tbr == 268 || tbr == 269);
}

// In a run of n instructions that loops over itself through the branch b (bdnz, say) and has
// no other exit than the loop's own (no load, store, mftb or mfmsr, whose misses leave in the
// middle of a pass): a compare whose CR field nothing else in the run reads or writes, and
// whose operands nothing after it in the run changes, is made only where the loop is left
// (the batch ending at the branch, or the branch not taken), where it gives what the last
// pass's would have.  Every other instruction of the run must compute GPRs only.
void defer_compares(const dinsn *d, unsigned n, const near_branch &b, emitter &e)
{
    e.deferred.clear();
    e.is_deferred.assign(n, false);
    auto compare = [](uint32_t w) {
        unsigned op = w >> 26, xo = (w >> 1) & 0x3ff;
        return op == 10 || op == 11 || (op == 31 && (xo == 0 || xo == 32) && !(w & 1));
    };
    unsigned fields = 0; // the CR fields the run's compares write
    for (unsigned j = 0; j < n; j++) {
        uint32_t w = d[j].insn;
        if (compare(w)) {
            unsigned bit = 1u << ((w >> 23) & 7);
            if (fields & bit) // two compares into one field
                return;
            fields |= bit;
        } else if (!gpr_only(w) && !time_base_read(w)) { // (the loop's mftb reads cannot leave)
            return;
        }
    }
    if (b.test && (fields >> (b.bit >> 2) & 1)) { // the loop's branch reads one
        // Only the compare just before the branch, whose flags the branch then tests: LT, GT
        // or EQ (not SO) of its field, and no CTR count (whose flags would come between).
        uint32_t w = d[n - 1].insn;
        if (b.ctr || (b.bit & 3) == 3 || !compare(w) || ((w >> 23) & 7) != (b.bit >> 2))
            return;
        e.flag_compare = int(n - 1);
        e.flag_signed = (w >> 26) == 11 || ((w >> 26) == 31 && ((w >> 1) & 0x3ff) == 0);
    }
    for (unsigned j = 0; j < n; j++) {
        uint32_t w = d[j].insn;
        if (!compare(w))
            continue;
        unsigned ra = (w >> 16) & 31, rb = (w >> 11) & 31;
        bool reg = (w >> 26) == 31, kept = true;
        for (unsigned k = j + 1; k < n && kept; k++) {
            uint32_t x = d[k].insn;
            int f = compare(x) ? -1 : result_field(x);
            unsigned dest = f == 0 ? (x >> 21) & 31 : (x >> 16) & 31;
            kept = f < 0 || (dest != ra && (!reg || dest != rb));
        }
        if (kept) {
            e.deferred.push_back(w);
            e.is_deferred[j] = true;
        }
    }
}

constexpr size_t CODE_DEFAULT = size_t(32) << 20;

// Whether emit_insn compiles insn, from tables of its answers made once (at start-up), per
// primary opcode and, for opcodes 19 and 31, per extended opcode; the forms whose answer
// depends on other fields (twi and tw on TO, mftb on its TBR, mfspr and mtspr on their SPR)
// ask it.
enum : uint8_t { C_NO, C_YES, C_ASK };
struct compile_tables {
    uint8_t op[64], x19[1024], x31[1024];
    compile_tables()
    {
        for (uint32_t o = 0; o < 64; o++)
            op[o] = o == 3 || o == 19 || o == 31 ? C_ASK : emit_insn(o << 26, nullptr) ? C_YES : C_NO;
        for (uint32_t x = 0; x < 1024; x++) {
            x19[x] = emit_insn(19u << 26 | x << 1, nullptr) ? C_YES : C_NO;
            x31[x] = x == 4 || x == 371 || x == 339 || x == 467 ? C_ASK : emit_insn(31u << 26 | x << 1, nullptr) ? C_YES : C_NO;
        }
    }
};
const compile_tables compiled_forms;

inline bool compiles(uint32_t insn)
{
    unsigned op = insn >> 26, xo = (insn >> 1) & 0x3ff;
    uint8_t a = op == 19 ? compiled_forms.x19[xo] : op == 31 ? compiled_forms.x31[xo] : compiled_forms.op[op];
    return a == C_ASK ? emit_insn(insn, nullptr) : a == C_YES;
}

bool translatable(const dinsn &e) { return e.kind == DK_SEQ && compiles(e.insn); }

// The entry's own link, as decoding gives it.
link_fn own_link(const dinsn &e, uint32_t offset)
{
    dinsn t;
    decode(e.insn, t, offset);
    return t.run;
}

// What a checked run needs: the code of the run as a function, its length and the first
// entry's own link.
struct checked_run {
    unsigned (*body)(core *, const dinsn *, uint32_t, int64_t); // called as the link would be
    unsigned n;  // its instructions, the branch ending it included
    bool branch; // it ends with a branch (whose function stores the pc it goes to)
    bool far;    // that branch may leave the page
    link_fn own;
};

// The stores of a checked run: where, how many bytes, what they held before and after.
struct logged_store {
    uint8_t *p;
    unsigned n;
    uint8_t before[4], after[4];
};
std::vector<logged_store> store_log;

void log_store(core *, uint8_t *p, unsigned n)
{
    logged_store l{p, n, {}, {}};
    std::memcpy(l.before, p, n);
    store_log.push_back(l);
}

} // namespace

#if defined(__x86_64__)
// sim_enter_chain(c, d, pc, budget, link): the link called with the callee-saved registers
// saved around it (six pushes and a pad keep the stack aligned for the call).
asm(R"(
    .text
    .p2align 4
    .globl sim_enter_chain
    .hidden sim_enter_chain
    .type sim_enter_chain, @function
sim_enter_chain:
    .cfi_startproc
    push %rbx
    .cfi_adjust_cfa_offset 8
    push %rbp
    .cfi_adjust_cfa_offset 8
    push %r12
    .cfi_adjust_cfa_offset 8
    push %r13
    .cfi_adjust_cfa_offset 8
    push %r14
    .cfi_adjust_cfa_offset 8
    push %r15
    .cfi_adjust_cfa_offset 8
    sub $8, %rsp
    .cfi_adjust_cfa_offset 8
    call *%r8
    add $8, %rsp
    .cfi_adjust_cfa_offset -8
    pop %r15
    .cfi_adjust_cfa_offset -8
    pop %r14
    .cfi_adjust_cfa_offset -8
    pop %r13
    .cfi_adjust_cfa_offset -8
    pop %r12
    .cfi_adjust_cfa_offset -8
    pop %rbp
    .cfi_adjust_cfa_offset -8
    pop %rbx
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size sim_enter_chain, .-sim_enter_chain
)");
#endif

bool host_translates()
{
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

// The link of a run's first entry while the run is not compiled yet: counts the times it is
// entered and compiles the run at the `translate_after`th (off the one-instruction path),
// running its own link until then.
// (Its rare paths apart, so that the common one, a count and a jump, saves no registers.)
[[gnu::noinline]] static void run_cold_hot(core &c, dinsn *e, uint32_t pc, int64_t budget)
{
    dpage *dp = c.fetch_dp;
    c.translate_hot(dp, unsigned(e - dp->e));
    return e->run(c, e, pc, budget);
}
[[gnu::noinline]] static void run_cold_own(core &c, dinsn *e, uint32_t pc, int64_t budget)
{
    core::cold_link &k = c.cold_links[(reinterpret_cast<uintptr_t>(e) >> 5) % std::size(c.cold_links)];
    k = {e, e->insn, own_link(*e, pc & 0xffc)};
    return k.f(c, e, pc, budget);
}
static void run_cold(core &c, const dinsn *d, uint32_t pc, int64_t budget)
{
    dinsn *e = const_cast<dinsn *>(d);
    dpage *dp = c.fetch_dp; // the page of every entry a link runs
    auto at = reinterpret_cast<uintptr_t>(e), first = reinterpret_cast<uintptr_t>(dp->e);
    if (!c.bias && at - first < sizeof(dinsn) * 1024 && ++e->heat >= std::min(c.cfg.translate_after, 255u))
        return run_cold_hot(c, e, pc, budget);
    const core::cold_link &k = c.cold_links[(at >> 5) % std::size(c.cold_links)];
    if (k.e != e || k.insn != e->insn) [[unlikely]]
        return run_cold_own(c, e, pc, budget);
    return k.f(c, e, pc, budget);
}

bool cpu::core::translated(const dinsn &e) const
{
    auto *p = reinterpret_cast<const uint8_t *>(e.run);
    return e.run == run_cold || (code && p >= code && p < code + code_size);
}

link_fn cpu::core::stepping_link(const dinsn &e, uint32_t pc) const
{
    auto *p = reinterpret_cast<const uint8_t *>(e.run);
    return code && p >= code && p < code + code_size ? own_link(e, pc & 0xffc) : e.run;
}

void cpu::core::untranslate(dpage *dp, unsigned k)
{
    if (translated(dp->e[k])) {
        dp->e[k].run = own_link(dp->e[k], k * 4);
        untranslations++;
    }
}

// Empties the code cache: every run compiled (or waiting to be) waits again, from no entries.
void cpu::core::drop_translations()
{
    if (!code_used)
        return;
    for (uint32_t pn : dpage_list)
        for (dinsn &e : dpages[pn]->e)
            if (translated(e)) {
                e.run = run_cold;
                e.heat = 0;
            }
    code_used = 0;
    untranslations++;
    translation_flushes++;
}

// Entries below k (dropped) may belong to a run translated at an earlier entry.
void cpu::core::drop_translations_before(dpage *dp, unsigned k)
{
    if (!code_used)
        return;
    for (unsigned j = k; j-- > 0 && translatable(dp->e[j]);)
        untranslate(dp, j);
}

// Runs the checked run r at d as host code, then through its links from the same state (the
// translated stores undone first); false at a difference.  done: the instructions the host
// code completed (all of them, or up to the load or store whose fast path missed).
static bool jit_check_run(core &c, const dinsn *d, uint32_t pc, int64_t budget, const checked_run *r, unsigned &done)
{
    cpu_state before = c.s;
    store_log.clear();
    done = r->body(&c, d, pc, budget);
    cpu_state translated = c.s;
    for (logged_store &l : store_log)
        std::memcpy(l.after, l.p, l.n);
    for (size_t i = store_log.size(); i-- > 0;)
        std::memcpy(store_log[i].p, store_log[i].before, store_log[i].n);
    c.s = before;
    int64_t left = c.budget;
    // The links of the run, one at a time with the budget the run had (the next entry's link
    // stopped for the time each runs).
    // The branch ending the run stops before either block it may enter.
    bool branched = r->branch && done == r->n;
    for (unsigned j = 0; j < done; j++) {
        const dinsn *e = d + j;
        link_fn own = j ? own_link(*e, (pc + 4 * j) & 0xffc) : r->own;
        dinsn *next = const_cast<dinsn *>(e + 1), *target = next;
        near_branch b;
        if (branched && j + 1 == done && near_branch_at(*e, (pc + 4 * j) >> 2 & 1023, b))
            target = const_cast<dinsn *>(e + b.disp / 4);
        if (branched && j + 1 == done && r->far) {
            // The far branch: its link with the budget lowered by bias enters no block (the
            // chain leaves at the pc it goes to, as on the one-instruction path).
            c.bias = int64_t(1) << 40;
            own(c, e, pc + 4 * j, budget - c.bias);
            c.bias = 0;
            continue;
        }
        link_fn saved = next->run, saved_target = target->run;
        next->run = run_stop;
        target->run = run_stop;
        own(c, e, pc + 4 * j, budget);
        target->run = saved_target;
        next->run = saved;
    }
    c.budget = left;
    if (!branched)
        c.s.pc = before.pc;
    bool stores_same = true;
    for (const logged_store &l : store_log)
        stores_same = stores_same && std::memcmp(l.after, l.p, l.n) == 0;
    if (stores_same && std::memcmp(&translated, &c.s, sizeof(cpu_state)) == 0)
        return true;
    fprintf(stderr, "wiisim: --check-translation: the translated run of %u instructions at 0x%08x (%u completed) "
                    "differs from the interpreter:\n", r->n, pc, done);
    for (const logged_store &l : store_log)
        if (std::memcmp(l.after, l.p, l.n) != 0)
            fprintf(stderr, "wiisim:   a store of %u bytes wrote different bytes\n", l.n);
    for (int i = 0; i < 32; i++)
        if (translated.gpr[i] != c.s.gpr[i])
            fprintf(stderr, "wiisim:   r%d translated 0x%08x, interpreted 0x%08x\n", i, translated.gpr[i], c.s.gpr[i]);
    const struct {
        const char *name;
        uint32_t cpu_state::*f;
    } regs[] = {{"cr", &cpu_state::cr}, {"xer", &cpu_state::xer}, {"lr", &cpu_state::lr}, {"ctr", &cpu_state::ctr}};
    for (const auto &x : regs)
        if (translated.*x.f != c.s.*x.f)
            fprintf(stderr, "wiisim:   %s translated 0x%08x, interpreted 0x%08x\n", x.name, translated.*x.f, c.s.*x.f);
    return false;
}

// The link of a run under --check-translation: the run's code, then its links from the same
// state, and the run goes on only when both agree.
static void jit_check(core &c, const dinsn *d, uint32_t pc, int64_t budget, const checked_run *r)
{
    unsigned done;
    if (!jit_check_run(c, d, pc, budget, r, done)) {
        fflush(stdout);
        exit(70);
    }
    const dinsn *n = d + done;
    if (done < r->n) // the instruction whose fast path missed, by its own link
        return own_link(*n, (pc + 4 * done) & 0xffc)(c, n, pc + 4 * done, budget);
    if (r->branch) { // the block the branch goes to, in the same page or not
        uint32_t tpc = c.s.pc;
        if (r->far)
            return chain_jump(c, tpc, budget);
        return chain_enter(c, d + int32_t(tpc - pc) / 4, tpc, budget);
    }
    return n->run(c, n, pc + 4 * r->n, budget);
}

void cpu::core::translate_decoded(dinsn *d)
{
    if (!cfg_translate)
        return;
    dpage *dp = fetch_dp;
    unsigned k = unsigned(d - dp->e);
    auto closed_end = [dp](unsigned from, unsigned &last) {
        last = from;
        while (last + 1 < 1024 && translatable(dp->e[last + 1]))
            last++;
        return last + 1 == 1024 || dp->e[last + 1].kind != DK_UNDECODED;
    };
    // The run d completes: the one holding d when the word after it is decoded or the page
    // ends, or the one that ends before d.
    unsigned start = k, last = 0;
    bool complete = translatable(*d) ? closed_end(k, last) : k > 0 && translatable(dp->e[k - 1]);
    if (complete) {
        if (!translatable(*d))
            start = last = k - 1;
        while (start > 0 && translatable(dp->e[start - 1]))
            start--;
        for (unsigned j = start; j <= last; j++)
            untranslate(dp, j);
        mark_run(dp, start, last);
    }
    // A direct branch within the page into the middle of a run (the head of a loop, say): the
    // run from its target too, so that the branch enters host code there.
    uint32_t w = d->insn;
    unsigned op = w >> 26;
    if (d->kind == DK_BRANCH && (op == 16 || op == 18) && !(w & 2)) {
        int32_t disp = op == 18 ? int32_t((w & 0x03fffffc) << 6) >> 6 : int32_t(int16_t(w & 0xfffc));
        int64_t t = int64_t(k) + disp / 4;
        if (t > 0 && t < 1024 && translatable(dp->e[t]) && translatable(dp->e[t - 1]) && !translated(dp->e[t]) &&
            closed_end(unsigned(t), last))
            mark_run(dp, unsigned(t), last);
    }
}

// Whether the translator compiles the run dp->e[start..last]: at least two entries, or one
// followed by a branch it compiles with the run.
static bool worth_compiling(const dpage *dp, unsigned start, unsigned last)
{
    near_branch b;
    far_branch f;
    return last > start || (last + 1 < 1024 && (near_branch_at(dp->e[last + 1], last + 1, b) ||
                                                far_branch_at(dp->e[last + 1], last + 1, f)));
}

// A run complete (the word after it decoded, or the page end): compiled at once with
// translate_after 0, else given the link that counts its entries.
void cpu::core::mark_run(dpage *dp, unsigned start, unsigned last)
{
    if (!worth_compiling(dp, start, last))
        return;
    if (!cfg.translate_after)
        return translate_run(dp, start, last);
    dp->e[start].run = run_cold;
    dp->e[start].heat = 0;
}

// The run from entry k, entered often enough: compiled up to the first word the translator
// does not compile, else its entry's own link back.
void cpu::core::translate_hot(dpage *dp, unsigned k)
{
    unsigned last = k;
    if (translatable(dp->e[k])) {
        while (last + 1 < 1024 && translatable(dp->e[last + 1]))
            last++;
        translate_run(dp, k, last);
    }
    if (dp->e[k].run == run_cold)
        dp->e[k].run = own_link(dp->e[k], k * 4);
}

// Translates the run dp->e[start..last] (at least two entries), emptying a full code cache
// first.
void cpu::core::translate_run(dpage *dp, unsigned start, unsigned last)
{
    unsigned n = last - start + 1;
    if (!worth_compiling(dp, start, last))
        return;
    if (!code) {
        code_size = cfg.translation_cache ? cfg.translation_cache : CODE_DEFAULT;
        void *m = mmap(nullptr, code_size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) { // no host code then: the links run everything
            cfg_translate = false;
            return;
        }
        code = static_cast<uint8_t *>(m);
    }
    for (int attempt = 0; attempt < 2; attempt++) {
        if (emit_run(dp, start, n))
            return;
        drop_translations(); // full: start again with an empty cache
    }
}

// Emits the run of n entries from dp->e[start] and installs its link; false when the code
// cache had no room for it.
bool cpu::core::emit_run(dpage *dp, unsigned start, unsigned n)
{
    dinsn &first = dp->e[start];
    link_fn own = own_link(first, start * 4);
    // A direct branch within the page after the run, or a branch that may leave it, ends it in
    // host code.
    near_branch b;
    far_branch fb;
    bool near = start + n < 1024 && near_branch_at(dp->e[start + n], start + n, b);
    bool far = !near && start + n < 1024 && far_branch_at(dp->e[start + n], start + n, fb);
    bool branch = near || far;
    auto emit_end = [&](emitter &e) {
        if (near)
            emit_branch(b, e);
        else
            emit_far_branch(fb, e);
    };
    bool cr_fields = false, xer_written = false;
    for (unsigned j = 0; j < n; j++) {
        cr_fields = cr_fields || builds_cr_field(dp->e[start + j].insn);
        xer_written = xer_written || writes_xer(dp->e[start + j].insn);
    }
    bool so_clear = cr_fields && !xer_written;
    unsigned counted[NSLOTS] = {};
    for (unsigned j = 0; j < n + branch; j++)
        count_uses(dp->e[start + j].insn, counted, so_clear);

    size_t at = (code_used + 15) & ~size_t(15);
    checked_run *info = nullptr;
    if (cfg.check_translation) {
        if (at + sizeof(checked_run) >= code_size)
            return false;
        emitter::log_hook = log_store;
        info = reinterpret_cast<checked_run *>(code + at);
        at += sizeof(checked_run);
    }
    if (at >= code_size)
        return false;
    uint8_t *begin = code + at;
    try {
        if (!assembler)
            assembler = new emitter(code, code_size, *this);
        emitter &e = *static_cast<emitter *>(assembler);
        e.start(at);
        e.so_clear = so_clear;
        bool loop = near && int32_t(n) + b.disp / 4 == 0;
        e.allocate(counted, loop);
        plan_groups(&dp->e[start], n, loop && !info, e);
        // (A run that loops over itself loads every held slot: a miss in a later pass writes
        // back every slot the run writes.)
        e.write_first = loop && !info ? 0 : first_writes(&dp->e[start], n);
        if (loop && !info) {
            for (unsigned j = 0, k = 0; j < n; j++)
                if (time_base_read(dp->e[start + j].insn) && k + 1 < std::size(jit_tb)) {
                    e.tb_slot.resize(n, -1);
                    e.tb_slot[j] = int(k++);
                }
            defer_compares(&dp->e[start], n, b, e);
        }
        if (info) {
            e.check = true;
            // The run as a function: the stack aligned for the calls out, the instructions
            // completed returned.
            bool pad = e.pushed.size() % 2 == 0;
            e.enter();
            if (pad)
                e.sub(rsp, 8);
            if (e.so_clear)
                e.so_check();
            for (e.j = 0; e.j < n; e.j++)
                emit_insn(dp->e[start + e.j].insn, &e);
            if (branch)
                emit_end(e);
            auto finish = [&](unsigned done, uint64_t slots) {
                if (pad)
                    e.add(rsp, 8);
                e.leave(slots);
                e.mov(eax, done);
                e.ret();
            };
            finish(n + branch, e.written);
            for (auto &m : e.misses) { // a miss: the instructions completed
                e.bind(m.at);
                finish(m.j, m.dirty);
            }
            info->n = n + branch;
            info->branch = branch;
            info->far = far;
            info->own = own;
            info->body = reinterpret_cast<decltype(info->body)>(begin);
            e.check = false;
            e.misses.clear();
            e.written = 0;
        }
        const uint8_t *link = e.getCurr(); // (the one-instruction path runs the entry's own link)
        if (info) {
            e.mov(r8, uint64_t(reinterpret_cast<uintptr_t>(info)));
            e.mov(rax, uint64_t(reinterpret_cast<uintptr_t>(&jit_check)));
            e.jmp(rax);
        } else {
            e.enter();
            e.j = 0;
            if (e.so_clear)
                e.so_check();
            for (const emitter::hoisted &h : e.before_top) {
                e.lg(eax, h.reg);
                e.fast_path(h.store ? static_cast<const void *>(&fs) : &fl, h.lo, h.hi, h.slot);
            }
            if (!e.tb_slot.empty()) { // the time base's parts no pass changes
                e.mov(r8, e.qword[rdi + e.off(&tick_mul)]);
                e.test(r8, r8);
                e.jne_miss(true);
                e.mov(r9, e.qword[rdi + e.off(&tb_offset)]);
                e.mov(r8, uint64_t(reinterpret_cast<uintptr_t>(clock.now_at())));
                e.add(r9, e.qword[r8]);
                e.mov(e.qword[rdi + e.off(&jit_tb[0])], r9);
                for (unsigned j = 0; j < n; j++) {
                    if (e.tb_slot[j] < 0)
                        continue;
                    // batch + sub - (the entry's left - 1): the budget at the read is taken from it
                    e.movzx(r8d, e.word[rsi + int(sizeof(dinsn) * j + offsetof(dinsn, left))]);
                    e.mov(r9, e.qword[rdi + e.off(&batch)]);
                    e.add(r9, e.qword[rdi + e.off(&sub)]);
                    e.sub(r9, r8);
                    e.add(r9, 1);
                    e.mov(e.qword[rdi + e.off(&jit_tb[1 + e.tb_slot[j]])], r9);
                }
            }
            e.top = e.getSize();
            for (e.j = 0; e.j < n; e.j++)
                if (e.j >= e.is_deferred.size() || !e.is_deferred[e.j] || int(e.j) == e.flag_compare) {
                    e.flags_only = int(e.j) == e.flag_compare;
                    emit_insn(dp->e[start + e.j].insn, &e);
                    e.flags_only = false;
                }
            if (branch) {
                emit_end(e);
            } else {
                e.leave(e.written);
                e.add(rsi, int(sizeof(dinsn) * n)); // the entry after the run
                e.add(edx, 4 * n);                 // its pc
                e.jmp_rsi();               // its link
            }
            // A load or store whose fast path missed: its own link, with its entry and pc.
            for (auto &m : e.misses) {
                e.bind(m.at);
                e.leave(e.loops ? e.written : m.dirty); // a later pass: any slot may be written
                if (m.j) {
                    e.add(rsi, int(sizeof(dinsn) * m.j));
                    e.add(edx, 4 * m.j);
                }
                e.jmp_to(reinterpret_cast<uintptr_t>(own_link(dp->e[start + m.j], (start + m.j) * 4)));
            }
        }
        code_used = e.getSize();
        first.run = reinterpret_cast<link_fn>(const_cast<uint8_t *>(link));
    } catch (const Xbyak::Error &) { // the cache is full
        return false;
    }
    runs_translated++;
    return true;
}

void cpu::core::free_code()
{
    delete static_cast<emitter *>(assembler);
    assembler = nullptr;
    if (code)
        munmap(code, code_size);
    code = nullptr;
}

} // namespace sim

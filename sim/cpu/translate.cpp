// The translator: runs of decoded instructions compiled to x86-64 host code.
//
// A run is a stretch of consecutive decoded sequential entries of one page whose instructions
// only read and write registers (integer arithmetic without overflow or carry, logic, rotates,
// shifts, compares, moves of LR and CTR): none of them can fault, touch memory, read the time
// or end the chain, so the block's charge, made when it was entered, covers the run as it
// covers the links.  The run's first entry gets a link generated for it: it runs the whole
// run on the core's registers and continues with the entry after the run, through that
// entry's own link (the other entries keep theirs, so a branch into the middle of a run runs
// the links from there).  On the one-instruction path (`bias` set) the generated link gives
// way to the entry's own link, so stepping, tracing, profiling and short batches run the
// links alone.
//
// Runs are translated when the word after them is decoded (or they reach the page end):
// words are decoded only when they are about to run, so what is translated is what ran.
// Dropping decoded words drops every translation of a run that holds one; dropping all of
// them empties the code cache, and a full cache is emptied before the next translation.
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>
#include <sys/mman.h>

#include "sim/cpu/core.h"

namespace sim {

using core = cpu::core;

namespace {

// Host registers (the low three bits, plus 8 for r8-r15).
enum : uint8_t { RAX = 0, RCX = 1, RDX = 2, RSI = 6, RDI = 7, R8 = 8, R9 = 9, R10 = 10, R11 = 11 };
// Primary opcodes of 32-bit register-register operations (op r/m32, r32).
enum : uint8_t { X_ADD = 0x01, X_OR = 0x09, X_AND = 0x21, X_SUB = 0x29, X_XOR = 0x31, X_CMP = 0x39,
                 X_TEST = 0x85, X_MOV = 0x89 };
// The /digit of group-1 immediates (81 /n), of shifts (C1 /n, D3 /n) and of F7 /n.
enum : uint8_t { G_ADD = 0, G_OR = 1, G_AND = 4, G_SUB = 5, G_XOR = 6, G_CMP = 7 };
enum : uint8_t { S_ROL = 0, S_SHL = 4, S_SHR = 5, S_SAR = 7 };
enum : uint8_t { U_NOT = 2, U_NEG = 3 };
// Condition codes (the low nibble of Jcc / SETcc).
enum : uint8_t { CC_B = 2, CC_E = 4, CC_NE = 5, CC_A = 7, CC_L = 0xc, CC_G = 0xf };

// Emits x86-64 machine code into a buffer, guest registers being fields of the core, which
// rdi points to.
struct emitter {
    uint8_t *p;
    const uint8_t *end;
    const core &c;
    bool full = false;
    // Under --check-translation the run is a function returning the instructions it completed
    // (stores logged first); otherwise a link.
    bool check = false;
    unsigned j = 0; // the instruction being emitted, from the run's start
    struct miss {
        uint8_t *patch; // the rel32 of a jne to the exit
        unsigned j;
    };
    miss misses[1024];
    unsigned nmiss = 0;

    emitter(uint8_t *at, const uint8_t *limit, const core &cpu) : p(at), end(limit), c(cpu) {}

    void b(uint8_t v)
    {
        if (p < end)
            *p++ = v;
        else
            full = true;
    }
    void d32(uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            b(uint8_t(v >> (8 * i)));
    }
    void d64(uint64_t v)
    {
        d32(uint32_t(v));
        d32(uint32_t(v >> 32));
    }
    // A REX prefix when a register above 7 (or a 64-bit operand) needs one.
    void rex(bool w, unsigned reg, unsigned rm)
    {
        uint8_t r = uint8_t(0x40 | (w ? 8 : 0) | ((reg >> 3) << 2) | (rm >> 3));
        if (r != 0x40)
            b(r);
    }
    void modrm(unsigned mod, unsigned reg, unsigned rm) { b(uint8_t(mod << 6 | (reg & 7) << 3 | (rm & 7))); }
    // [rdi + disp32]
    void mem(unsigned reg, int32_t disp)
    {
        modrm(2, reg, RDI);
        d32(uint32_t(disp));
    }

    int32_t off(const void *field) const
    {
        return int32_t(reinterpret_cast<const char *>(field) - reinterpret_cast<const char *>(&c));
    }
    int32_t gpr(unsigned n) const { return off(&c.s.gpr[n]); }

    void load(unsigned r, int32_t disp) { rex(false, r, RDI); b(0x8b); mem(r, disp); }
    void store(int32_t disp, unsigned r) { rex(false, r, RDI); b(0x89); mem(r, disp); }
    void rr(uint8_t op, unsigned dst, unsigned src) { rex(false, src, dst); b(op); modrm(3, src, dst); }
    void ri(uint8_t ext, unsigned dst, uint32_t imm) { rex(false, 0, dst); b(0x81); modrm(3, ext, dst); d32(imm); }
    void movi(unsigned dst, uint32_t imm) { rex(false, 0, dst); b(uint8_t(0xb8 + (dst & 7))); d32(imm); }
    void unop(uint8_t ext, unsigned r) { rex(false, 0, r); b(0xf7); modrm(3, ext, r); }
    void shi(uint8_t ext, unsigned r, unsigned n) { rex(false, 0, r); b(0xc1); modrm(3, ext, r); b(uint8_t(n)); }
    void shcl(uint8_t ext, unsigned r) { rex(false, 0, r); b(0xd3); modrm(3, ext, r); }
    // 0F xx /r with reg the destination
    void op0f(uint8_t op, unsigned reg, unsigned rm) { rex(false, reg, rm); b(0x0f); b(op); modrm(3, reg, rm); }
    void imul(unsigned dst, unsigned src) { op0f(0xaf, dst, src); }
    void imuli(unsigned dst, unsigned src, uint32_t imm) { rex(false, dst, src); b(0x69); modrm(3, dst, src); d32(imm); }
    // setcc into the low byte of r (r8-r15 or rax-rbx: no REX-only byte registers), then
    // zero-extended
    void setcc(uint8_t cc, unsigned r)
    {
        rex(false, 0, r);
        b(0x0f);
        b(uint8_t(0x90 | cc));
        modrm(3, 0, r);
        rex(false, r, r);
        b(0x0f);
        b(0xb6);
        modrm(3, r, r);
    }
    void mov64(unsigned dst, uint64_t imm) { rex(true, 0, dst); b(uint8_t(0xb8 + (dst & 7))); d64(imm); }
    void mov_rr64(unsigned dst, unsigned src) { rex(true, src, dst); b(0x89); modrm(3, src, dst); }
    void jmp_reg(unsigned r) { rex(false, 0, r); b(0xff); modrm(3, 4, r); }

    // Guest register n into host register r, and back.  The value last written also stays in
    // r11 (`last` says whose), so that the next instruction reading it does not wait for the
    // store to memory.
    int last = -1;
    void lg(unsigned r, unsigned n)
    {
        if (int(n) == last)
            rr(X_MOV, r, R11);
        else
            load(r, gpr(n));
    }
    void sg(unsigned n, unsigned r)
    {
        store(gpr(n), r);
        rr(X_MOV, R11, r);
        last = int(n);
    }

    // The CR field at shift sh from the flags of a compare just made: LT, GT, EQ by the
    // conditions given, and SO from XER.  Uses r8-r10.
    void cr_field(unsigned sh, uint8_t lt, uint8_t gt)
    {
        setcc(lt, R8);
        setcc(gt, R9);
        setcc(CC_E, R10);
        shi(S_SHL, R8, 3);
        shi(S_SHL, R9, 2);
        rr(X_ADD, R10, R10);
        rr(X_OR, R8, R9);
        rr(X_OR, R8, R10);
        load(R9, off(&c.s.xer));
        shi(S_SHR, R9, 31);
        rr(X_OR, R8, R9);
        if (sh)
            shi(S_SHL, R8, sh);
        load(R9, off(&c.s.cr));
        ri(G_AND, R9, ~(0xfu << sh));
        rr(X_OR, R9, R8);
        store(off(&c.s.cr), R9);
    }
    // jne to this instruction's exit (its fast path missed), patched once the exits are emitted.
    void jne_miss()
    {
        b(0x0f);
        b(0x80 | CC_NE);
        if (nmiss < std::size(misses))
            misses[nmiss++] = {p, j};
        else
            full = true;
        d32(0);
    }
    // r8 = the host address of the N bytes at the effective address in eax, through the fast
    // cache whose pointer is at `table` in the core; else jne to the instruction's exit.
    void fast_path(int32_t table, unsigned n)
    {
        rr(X_MOV, R9, RAX);
        shi(S_SHR, R9, 8);
        ri(G_AND, R9, 0xff0);
        rex(true, R8, RDI); // mov r8, [rdi + table]
        b(0x8b);
        mem(R8, table);
        rex(true, R9, R8); // add r8, r9
        b(0x01);
        modrm(3, R9, R8);
        rr(X_MOV, R10, RAX);
        if (n > 1)
            ri(G_ADD, R10, n - 1);
        ri(G_AND, R10, ~0xfffu);
        rex(false, R10, R8); // cmp r10d, [r8]: the entry's tag
        b(0x3b);
        modrm(0, R10, R8);
        jne_miss();
        rex(true, R8, R8); // mov r8, [r8 + 8]: its delta
        b(0x8b);
        modrm(1, R8, R8);
        b(8);
        rr(X_MOV, R9, RAX);
        rex(true, R9, R8); // add r8, r9
        b(0x01);
        modrm(3, R9, R8);
    }
    // Under --check-translation: the bytes a store is about to change are logged (rdi, rax,
    // r8 and r10 kept around the call).
    void log_store(unsigned n)
    {
        b(0x57);             // push rdi
        b(0x50);             // push rax
        b(0x41), b(0x50);    // push r8
        b(0x41), b(0x52);    // push r10
        mov_rr64(RSI, R8);
        movi(RDX, n);
        mov64(RAX, uint64_t(reinterpret_cast<uintptr_t>(log_hook)));
        b(0xff), b(0xd0);    // call rax
        b(0x41), b(0x5a);    // pop r10
        b(0x41), b(0x58);    // pop r8
        b(0x58);             // pop rax
        b(0x5f);             // pop rdi
        last = -1;           // r11 did not survive the call
    }
    static void (*log_hook)(core *, uint8_t *, unsigned);

    // CR0 from the result in eax.
    void record()
    {
        rr(X_TEST, RAX, RAX);
        cr_field(28, CC_L, CC_G);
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
    if (base)
        e.lg(RAX, ra);
    if (f.idx) {
        if (base) {
            e.lg(R8, rb);
            e.rr(X_ADD, RAX, R8);
        } else {
            e.lg(RAX, rb);
        }
    } else if (base) {
        if (simm)
            e.ri(G_ADD, RAX, simm);
    } else {
        e.movi(RAX, simm);
    }
    e.fast_path(f.store ? e.off(&e.c.fs) : e.off(&e.c.fl), f.n);
    if (f.store) {
        e.lg(R10, rd);
        if (e.check)
            e.log_store(f.n);
        if (f.n == 4) {
            e.b(0x41), e.b(0x0f), e.b(0xca);                  // bswap r10d
            e.b(0x45), e.b(0x89), e.b(0x10);                  // mov [r8], r10d
        } else if (f.n == 2) {
            e.b(0x66), e.b(0x41), e.b(0xc1), e.b(0xc2), e.b(8); // rol r10w, 8
            e.b(0x66), e.b(0x45), e.b(0x89), e.b(0x10);       // mov [r8], r10w
        } else {
            e.b(0x45), e.b(0x88), e.b(0x10);                  // mov [r8], r10b
        }
    } else {
        if (f.n == 4) {
            e.b(0x45), e.b(0x8b), e.b(0x10);                  // mov r10d, [r8]
            e.b(0x41), e.b(0x0f), e.b(0xca);                  // bswap r10d
        } else if (f.n == 2) {
            e.b(0x45), e.b(0x0f), e.b(0xb7), e.b(0x10);       // movzx r10d, word [r8]
            e.b(0x66), e.b(0x41), e.b(0xc1), e.b(0xc2), e.b(8); // rol r10w, 8
            if (f.sign)
                e.b(0x45), e.b(0x0f), e.b(0xbf), e.b(0xd2);   // movsx r10d, r10w
        } else {
            e.b(0x45), e.b(0x0f), e.b(0xb6), e.b(0x10);       // movzx r10d, byte [r8]
        }
        e.sg(rd, R10);
    }
    if (f.upd)
        e.sg(ra, RAX);
}

uint32_t rot_mask(unsigned mb, unsigned me)
{
    uint32_t a = 0xffffffffu >> mb, b = me == 31 ? 0xffffffffu : ~(0xffffffffu >> (me + 1));
    return mb <= me ? (a & b) : (a | b);
}

// Emits insn (when e is set) and says whether it is one the translator compiles.
bool emit_insn(uint32_t insn, emitter *e)
{
    unsigned op = insn >> 26, rd = (insn >> 21) & 31, ra = (insn >> 16) & 31, rb = (insn >> 11) & 31;
    uint32_t uimm = insn & 0xffff, simm = uint32_t(int32_t(int16_t(insn & 0xffff)));
    bool rc = insn & 1;
    switch (op) {
    case 7: // mulli
        if (e) {
            e->lg(RAX, ra);
            e->imuli(RAX, RAX, simm);
            e->sg(rd, RAX);
        }
        return true;
    case 10: case 11: { // cmpli, cmpi
        if (e) {
            e->lg(RAX, ra);
            e->ri(G_CMP, RAX, op == 10 ? uimm : simm);
            e->cr_field(28 - 4 * (rd >> 2), op == 10 ? CC_B : CC_L, op == 10 ? CC_A : CC_G);
        }
        return true;
    }
    case 14: case 15: { // addi, addis
        uint32_t imm = op == 14 ? simm : uimm << 16;
        if (e) {
            if (ra) {
                e->lg(RAX, ra);
                e->ri(G_ADD, RAX, imm);
            } else {
                e->movi(RAX, imm);
            }
            e->sg(rd, RAX);
        }
        return true;
    }
    case 20: case 21: case 23: { // rlwimi, rlwinm, rlwnm
        uint32_t m = rot_mask((insn >> 6) & 31, (insn >> 1) & 31);
        if (e) {
            e->lg(RAX, rd);
            if (op == 23) {
                e->b(0x51); // push rcx (the budget)
                e->lg(RCX, rb);
                e->shcl(S_ROL, RAX);
                e->b(0x59); // pop rcx
            } else if (rb) {
                e->shi(S_ROL, RAX, rb);
            }
            e->ri(G_AND, RAX, m);
            if (op == 20) {
                e->lg(R8, ra);
                e->ri(G_AND, R8, ~m);
                e->rr(X_OR, RAX, R8);
            }
            e->sg(ra, RAX);
            if (rc)
                e->record();
        }
        return true;
    }
    case 24: case 25: case 26: case 27: case 28: case 29: { // ori, oris, xori, xoris, andi., andis.
        uint32_t imm = (op & 1) ? uimm << 16 : uimm;
        if (e) {
            e->lg(RAX, rd);
            e->ri(op < 26 ? G_OR : op < 28 ? G_XOR : G_AND, RAX, imm);
            e->sg(ra, RAX);
            if (op >= 28)
                e->record();
        }
        return true;
    }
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
    case 266: case 40: case 104: case 235: // add, subf, neg, mullw (not the OE forms)
        if (e) {
            if (xo == 40) { // rB - rA
                e->lg(RAX, rb);
                e->lg(R8, ra);
                e->rr(X_SUB, RAX, R8);
            } else {
                e->lg(RAX, ra);
                if (xo == 104) {
                    e->unop(U_NEG, RAX);
                } else {
                    e->lg(R8, rb);
                    if (xo == 266)
                        e->rr(X_ADD, RAX, R8);
                    else
                        e->imul(RAX, R8);
                }
            }
            e->sg(rd, RAX);
            if (rc)
                e->record();
        }
        return true;
    case 0: case 32: // cmp, cmpl
        if (e) {
            e->lg(RAX, ra);
            e->lg(R8, rb);
            e->rr(X_CMP, RAX, R8);
            e->cr_field(28 - 4 * (rd >> 2), xo ? CC_B : CC_L, xo ? CC_A : CC_G);
        }
        return true;
    case 28: case 60: case 444: case 412: case 316: case 476: case 124: case 284:
        // and, andc, or, orc, xor, nand, nor, eqv: rA = rS op rB
        if (e) {
            e->lg(RAX, rd);
            e->lg(R8, rb);
            if (xo == 60 || xo == 412)
                e->unop(U_NOT, R8);
            e->rr(xo == 28 || xo == 60 || xo == 476 ? X_AND : xo == 316 || xo == 284 ? X_XOR : X_OR, RAX, R8);
            if (xo == 476 || xo == 124 || xo == 284)
                e->unop(U_NOT, RAX);
            e->sg(ra, RAX);
            if (rc)
                e->record();
        }
        return true;
    case 24: case 536: // slw, srw: a shift of 32-63 gives 0
        if (e) {
            e->lg(RAX, rd);
            e->b(0x51); // push rcx (the budget)
            e->lg(RCX, rb);
            e->shcl(xo == 24 ? S_SHL : S_SHR, RAX);
            e->ri(G_AND, RCX, 0x20);
            e->movi(R8, 0);
            e->op0f(0x40 | CC_NE, RAX, R8); // cmovne eax, r8d
            e->b(0x59); // pop rcx
            e->sg(ra, RAX);
            if (rc)
                e->record();
        }
        return true;
    case 954: case 922: case 26: // extsb, extsh, cntlzw
        if (e) {
            e->lg(RAX, rd);
            if (xo == 954) {
                e->op0f(0xbe, RAX, RAX); // movsx eax, al
            } else if (xo == 922) {
                e->b(0x0f); // movsx eax, ax
                e->b(0xbf);
                e->modrm(3, RAX, RAX);
            } else {
                e->movi(R8, 63);
                e->op0f(0xbd, RAX, RAX);         // bsr eax, eax
                e->op0f(0x40 | CC_E, RAX, R8);  // cmove eax, r8d: 63 ^ 31 = 32 for zero
                e->ri(G_XOR, RAX, 31);
            }
            e->sg(ra, RAX);
            if (rc)
                e->record();
        }
        return true;
    case 339: case 467: { // mfspr, mtspr of LR and CTR
        unsigned spr = ((insn >> 16) & 0x1f) | ((insn >> 6) & 0x3e0);
        if (spr != 8 && spr != 9)
            return false;
        if (e) {
            int32_t field = spr == 8 ? e->off(&e->c.s.lr) : e->off(&e->c.s.ctr);
            if (xo == 339) {
                e->load(RAX, field);
                e->sg(rd, RAX);
            } else {
                e->lg(RAX, rd);
                e->store(field, RAX);
            }
        }
        return true;
    }
    }
    return false;
}

constexpr size_t CODE_DEFAULT = size_t(32) << 20;

bool translatable(const dinsn &e) { return e.kind == DK_SEQ && emit_insn(e.insn, nullptr); }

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
    unsigned (*body)(core *);
    unsigned n;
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

bool host_translates()
{
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

bool cpu::core::translated(const dinsn &e) const
{
    auto *p = reinterpret_cast<const uint8_t *>(e.run);
    return code && p >= code && p < code + code_size;
}

void cpu::core::untranslate(dpage *dp, unsigned k)
{
    if (translated(dp->e[k])) {
        dp->e[k].run = own_link(dp->e[k], k * 4);
        untranslations++;
    }
}

void cpu::core::drop_translations()
{
    if (!code_used)
        return;
    for (uint32_t pn : dpage_list)
        for (unsigned k = 0; k < 1024; k++)
            untranslate(dpages[pn], k);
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
static bool jit_check_run(core &c, const dinsn *d, uint32_t pc, const checked_run *r, unsigned &done)
{
    cpu_state before = c.s;
    store_log.clear();
    done = r->body(&c);
    cpu_state translated = c.s;
    for (logged_store &l : store_log)
        std::memcpy(l.after, l.p, l.n);
    for (size_t i = store_log.size(); i-- > 0;)
        std::memcpy(store_log[i].p, store_log[i].before, store_log[i].n);
    c.s = before;
    int64_t budget = c.budget, bias = c.bias;
    // The links of the run, one at a time (the next entry's link stopped for the time each
    // runs, as the one-instruction path does).
    for (unsigned j = 0; j < done; j++) {
        const dinsn *e = d + j;
        link_fn own = j ? own_link(*e, (pc + 4 * j) & 0xffc) : r->own;
        dinsn *next = const_cast<dinsn *>(e + 1);
        link_fn saved = next->run;
        next->run = run_stop;
        c.bias = int64_t(1) << 40;
        own(c, e, pc + 4 * j, int64_t(1) << 20);
        next->run = saved;
    }
    c.bias = bias;
    c.budget = budget;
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
    if (!jit_check_run(c, d, pc, r, done)) {
        fflush(stdout);
        exit(70);
    }
    const dinsn *n = d + done;
    if (done < r->n) // the instruction whose fast path missed, by its own link
        return own_link(*n, (pc + 4 * done) & 0xffc)(c, n, pc + 4 * done, budget);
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
        translate_run(dp, start, last);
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
            translate_run(dp, unsigned(t), last);
    }
}

// Translates the run dp->e[start..last] (at least two entries), emptying a full code cache
// first.
void cpu::core::translate_run(dpage *dp, unsigned start, unsigned last)
{
    unsigned n = last - start + 1;
    if (n < 2)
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
    uint8_t *at = code + ((code_used + 15) & ~size_t(15));
    auto e = std::make_unique<emitter>(at, code + code_size, *this);
    checked_run *info = nullptr;
    if (cfg.check_translation) {
        if (size_t(e->end - e->p) < sizeof(checked_run))
            return false;
        emitter::log_hook = log_store;
        info = reinterpret_cast<checked_run *>(e->p);
        e->p += sizeof(checked_run);
        info->n = n;
        info->own = own;
        info->body = reinterpret_cast<unsigned (*)(core *)>(e->p);
        e->check = true;
        e->b(0x48), e->b(0x83), e->b(0xec), e->b(8); // sub rsp, 8: calls out see an aligned stack
        e->last = -1;
        for (e->j = 0; e->j < n; e->j++)
            emit_insn(dp->e[start + e->j].insn, e.get());
        e->movi(RAX, n);
        e->b(0x48), e->b(0x83), e->b(0xc4), e->b(8); // add rsp, 8
        e->b(0xc3);
        for (unsigned m = 0; m < e->nmiss; m++) { // a miss: the instructions completed
            uint32_t rel = uint32_t(e->p - (e->misses[m].patch + 4));
            if (!e->full)
                std::memcpy(e->misses[m].patch, &rel, 4);
            e->movi(RAX, e->misses[m].j);
            e->b(0x48), e->b(0x83), e->b(0xc4), e->b(8);
            e->b(0xc3);
        }
        e->check = false;
        e->nmiss = 0;
    }
    uint8_t *link = e->p;
    // The one-instruction path runs the entry's own link.
    e->rex(true, 0, RDI); // cmp qword [rdi + bias], 0
    e->b(0x83);
    e->mem(7, e->off(&bias));
    e->b(0);
    e->b(0x0f); // jne own
    e->b(0x80 | CC_NE);
    uint8_t *patch = e->p;
    e->d32(0);
    if (info) {
        e->mov64(R8, uint64_t(reinterpret_cast<uintptr_t>(info)));
        e->mov64(RAX, uint64_t(reinterpret_cast<uintptr_t>(&jit_check)));
        e->jmp_reg(RAX);
    } else {
        e->last = -1;
        for (e->j = 0; e->j < n; e->j++)
            emit_insn(dp->e[start + e->j].insn, e.get());
        e->rex(true, 0, RSI); // add rsi, 32 * n: the entry after the run
        e->b(0x81);
        e->modrm(3, G_ADD, RSI);
        e->d32(uint32_t(sizeof(dinsn) * n));
        e->ri(G_ADD, RDX, 4 * n); // its pc
        e->b(0xff);               // jmp [rsi]: its link
        e->modrm(0, 4, RSI);
        // A load or store whose fast path missed: its own link, with its entry and pc.
        for (unsigned m = 0; m < e->nmiss; m++) {
            unsigned j = e->misses[m].j;
            uint32_t rel = uint32_t(e->p - (e->misses[m].patch + 4));
            if (!e->full)
                std::memcpy(e->misses[m].patch, &rel, 4);
            if (j) {
                e->rex(true, 0, RSI);
                e->b(0x81);
                e->modrm(3, G_ADD, RSI);
                e->d32(uint32_t(sizeof(dinsn) * j));
                e->ri(G_ADD, RDX, 4 * j);
            }
            e->mov64(RAX, uint64_t(reinterpret_cast<uintptr_t>(own_link(dp->e[start + j], (start + j) * 4))));
            e->jmp_reg(RAX);
        }
    }
    uint8_t *fallback = e->p;
    e->mov64(RAX, uint64_t(reinterpret_cast<uintptr_t>(own)));
    e->jmp_reg(RAX);
    if (e->full)
        return false;
    uint32_t rel = uint32_t(fallback - (patch + 4));
    std::memcpy(patch, &rel, 4);
    code_used = size_t(e->p - code);
    first.run = reinterpret_cast<link_fn>(link);
    runs_translated++;
    return true;
}

void cpu::core::free_code()
{
    if (code)
        munmap(code, code_size);
    code = nullptr;
}

} // namespace sim

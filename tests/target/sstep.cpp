// The instruction emulator against the processor itself under qemu-ppc: random instances of the
// 750's integer, branch, condition-register and integer load/store instructions (register
// fields among r0 and r3-r12, random immediates, random register values, memory operands
// pointed into a scratch buffer) run natively in a generated stub and through emulate_step on
// the same state; wherever emulate_step returns 1, the GPRs, CR, XER, LR, CTR, the next
// instruction address and the buffer must agree.
#include "ttest.h"
#include "tsys.h"

#include <asm/ptrace.h>
#include <asm/reg_defs.h>
#include <asm/sstep.h>
#include <vorel/sched.h>
#include <vorel/string.h>

using namespace vorel;

namespace {

task_struct fake_task; // the current task (r2) of the shared routines

struct cpu_state {
    u32 gpr[32];
    u32 cr, xer, ctr, lr;
    u32 taken; // the native branch went to slot + 8
};

// The generated stub: saves r13-r31 and LR, loads r0 and r3-r12, CR, XER, CTR and LR from the
// state (r31), runs the instruction at SLOT, and stores everything back; a branch to SLOT + 12
// marks itself taken.
constexpr u32 SLOT = 24; // word index of the instruction in the stub
u32 *stub;

u32 rand_state = 0x2545f491;
u32 rnd()
{
    rand_state ^= rand_state << 13;
    rand_state ^= rand_state >> 17;
    rand_state ^= rand_state << 5;
    return rand_state;
}

constexpr u32 D(u32 op, u32 rt, u32 ra, u32 d) { return op << 26 | rt << 21 | ra << 16 | (d & 0xffff); }
constexpr u32 X(u32 xo, u32 rt, u32 ra, u32 rb, u32 rc) { return 31u << 26 | rt << 21 | ra << 16 | rb << 11 | xo << 1 | rc; }

void build_stub()
{
    long p = tt::syscall6(__NR_mmap, 0, 0x1000, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    stub = reinterpret_cast<u32 *>(p);
    const u32 prologue[] = {
        0x9421ff80, // stwu r1,-128(r1)
        0x7c0802a6, // mflr r0
        0x90010084, // stw r0,132(r1)
        0xbda10008, // stmw r13,8(r1)
        0x7c7f1b78, // mr r31,r3
        0x801f0080, // lwz r0,128(r31)
        0x7c0ff120, // mtcr r0
        0x801f0084, // lwz r0,132(r31)
        0x7c0103a6, // mtxer r0
        0x801f0088, // lwz r0,136(r31)
        0x7c0903a6, // mtctr r0
        0x801f008c, // lwz r0,140(r31)
        0x7c0803a6, // mtlr r0
        0x801f0000, // lwz r0,0(r31)
        0x807f000c, // lwz r3,12(r31)
        0x809f0010, 0x80bf0014, 0x80df0018, 0x80ff001c, 0x811f0020, 0x813f0024, // r4-r9
    };
    u32 n = 0;
    for (u32 w : prologue)
        stub[n++] = w;
    stub[n++] = 0x815f0028; // r10-r12
    stub[n++] = 0x817f002c;
    stub[n++] = 0x819f0030;
    TT_EQ(n, SLOT);
}

// After the slot: +4 li r30,0 (fell through), +8 b +8, +12 li r30,1 (the branch forms are
// given the taken target slot + 12), then the common store.
void layout_tail()
{
    u32 s = SLOT;
    stub[s + 1] = 0x3bc00000; // li r30,0 (fell through)
    stub[s + 2] = 0x48000008; // b +8 -> s + 4
    stub[s + 3] = 0x3bc00001; // li r30,1 (taken: target slot + 12)
    u32 n = s + 4;
    stub[n++] = 0x93df0090; // stw r30,144(r31)
    stub[n++] = 0x901f0000; // stw r0,0(r31)
    for (u32 r = 3; r <= 12; r++)
        stub[n++] = 0x901f0000 | r << 21 | (r * 4);
    stub[n++] = 0x7c000026; // mfcr r0
    stub[n++] = 0x901f0080;
    stub[n++] = 0x7c0102a6; // mfxer r0
    stub[n++] = 0x901f0084;
    stub[n++] = 0x7c0902a6; // mfctr r0
    stub[n++] = 0x901f0088;
    stub[n++] = 0x7c0802a6; // mflr r0
    stub[n++] = 0x901f008c;
    stub[n++] = 0xb9a10008; // lmw r13,8(r1)
    stub[n++] = 0x80010084; // lwz r0,132(r1)
    stub[n++] = 0x7c0803a6; // mtlr r0
    stub[n++] = 0x38210080; // addi r1,r1,128
    stub[n++] = 0x4e800020; // blr
}

void put_insn(u32 w)
{
    u32 *p = &stub[SLOT];
    *p = w;
    __asm__ __volatile__("dcbst 0,%0; sync; icbi 0,%0; sync; isync" ::"r"(p) : "memory");
}

using stub_fn = void (*)(cpu_state *);

// Register fields: r0 or r3-r12.
u32 rf()
{
    u32 v = rnd() % 11;
    return v ? v + 2 : 0;
}

u8 buffer[512] __attribute__((aligned(16)));

struct templ {
    const char *name;
    u32 kind; // 0 D-form compute, 1 X-form compute, 2 rotate, 3 CR logic, 4 branch, 5 D-form memory, 6 X-form memory
    u32 op;   // primary opcode (kind 0, 2, 5) or extended opcode
    bool rc;  // Rc may be set
};

const templ templs[] = {
    {"mulli", 0, 7, false},   {"subfic", 0, 8, false},  {"cmpli", 0, 10, false}, {"cmpi", 0, 11, false},
    {"addic", 0, 12, false},  {"addic.", 0, 13, false}, {"addi", 0, 14, false},  {"addis", 0, 15, false},
    {"ori", 0, 24, false},    {"oris", 0, 25, false},   {"xori", 0, 26, false},  {"xoris", 0, 27, false},
    {"andi.", 0, 28, false},  {"andis.", 0, 29, false}, {"twi0", 0, 3, false},
    {"rlwimi", 2, 20, true},  {"rlwinm", 2, 21, true},  {"rlwnm", 2, 23, true},
    {"cmp", 1, 0, false},     {"subfc", 1, 8, true},    {"addc", 1, 10, true},   {"mulhwu", 1, 11, true},
    {"mfcr", 1, 19, false},   {"slw", 1, 24, true},     {"cntlzw", 1, 26, true}, {"and", 1, 28, true},
    {"cmpl", 1, 32, false},   {"subf", 1, 40, true},    {"andc", 1, 60, true},   {"mulhw", 1, 75, true},
    {"neg", 1, 104, true},    {"nor", 1, 124, true},    {"subfe", 1, 136, true}, {"adde", 1, 138, true},
    {"mtcrf", 1, 144, false}, {"subfze", 1, 200, true}, {"addze", 1, 202, true}, {"subfme", 1, 232, true},
    {"addme", 1, 234, true},  {"mullw", 1, 235, true},  {"add", 1, 266, true},   {"eqv", 1, 284, true},
    {"xor", 1, 316, true},    {"orc", 1, 412, true},    {"or", 1, 444, true},    {"divwu", 1, 459, true},
    {"nand", 1, 476, true},   {"divw", 1, 491, true},   {"srw", 1, 536, true},   {"sraw", 1, 792, true},
    {"srawi", 1, 824, true},  {"extsh", 1, 922, true},  {"extsb", 1, 954, true}, {"mfxer/lr/ctr", 1, 339, false},
    {"mtxer/lr/ctr", 1, 467, false},
    {"mcrf", 3, 0, false},    {"crnor", 3, 33, false},  {"crandc", 3, 129, false}, {"crxor", 3, 193, false},
    {"crnand", 3, 225, false}, {"crand", 3, 257, false}, {"creqv", 3, 289, false}, {"crorc", 3, 417, false},
    {"cror", 3, 449, false},
    {"b", 4, 18, false},      {"bc", 4, 16, false},     {"bclr", 4, 1016, false}, {"bcctr", 4, 1528, false},
    {"lwz", 5, 32, false},    {"lwzu", 5, 33, false},   {"lbz", 5, 34, false},   {"lbzu", 5, 35, false},
    {"stw", 5, 36, false},    {"stwu", 5, 37, false},   {"stb", 5, 38, false},   {"stbu", 5, 39, false},
    {"lhz", 5, 40, false},    {"lhzu", 5, 41, false},   {"lha", 5, 42, false},   {"lhau", 5, 43, false},
    {"sth", 5, 44, false},    {"sthu", 5, 45, false},   {"lmw", 5, 46, false},   {"stmw", 5, 47, false},
    {"lwzx", 6, 23, false},   {"lwzux", 6, 55, false},  {"lbzx", 6, 87, false},  {"lbzux", 6, 119, false},
    {"stwx", 6, 151, false},  {"stwux", 6, 183, false}, {"stbx", 6, 215, false}, {"stbux", 6, 247, false},
    {"lhzx", 6, 279, false},  {"lhzux", 6, 311, false}, {"lhax", 6, 343, false}, {"lhaux", 6, 375, false},
    {"sthx", 6, 407, false},  {"sthux", 6, 439, false}, {"lwbrx", 6, 534, false}, {"lhbrx", 6, 790, false},
    {"stwbrx", 6, 662, false}, {"sthbrx", 6, 918, false}, {"lswi", 6, 597, false}, {"stswi", 6, 725, false},
    {"lswx", 6, 533, false},  {"stswx", 6, 661, false},
};
constexpr u32 NTEMPL = sizeof(templs) / sizeof(templs[0]);

// One random instance; false when the draw is an invalid or undefined form to skip.
bool make(const templ &t, cpu_state &s, u32 &w, u32 slot_addr)
{
    u32 rd = rf(), ra = rf(), rb = rf(), rc = t.rc ? rnd() & 1 : 0;
    u32 buf = reinterpret_cast<u32>(buffer);
    switch (t.kind) {
    case 0:
        w = D(t.op, t.op == 10 || t.op == 11 ? (rnd() & 7) << 2 : t.op == 3 ? 0 : rd, ra, rnd());
        return true;
    case 1: {
        if (t.op == 339 || t.op == 467) {
            static const u32 sprs[] = {1, 8, 9};
            u32 spr = sprs[rnd() % 3];
            w = X(t.op, rd, spr & 31, spr >> 5, 0);
            if (t.op == 467 && spr == 1)
                s.gpr[rd] &= 0xe000007f; // the bits XER holds
            return true;
        }
        if (t.op == 0 || t.op == 32) {
            w = X(t.op, (rnd() & 7) << 2, ra, rb, 0);
            return true;
        }
        if (t.op == 144) {
            w = X(t.op, rd, 0, 0, 0) | (rnd() & 0xff) << 12;
            return true;
        }
        if (t.op == 824)
            rb = rnd() & 31;
        if (t.op == 19)
            ra = rb = 0;
        if (t.op == 26 || t.op == 104 || t.op == 922 || t.op == 954 || (t.op >= 200 && t.op <= 234 && t.op != 235))
            rb = 0;
        w = X(t.op, rd, ra, rb, rc);
        if (t.op == 459 || t.op == 491) {
            // A zero divisor or the overflowing quotient leave an undefined result.
            if (s.gpr[rb] == 0 || (t.op == 491 && s.gpr[ra] == 0x80000000 && s.gpr[rb] == 0xffffffff))
                return false;
        }
        return true;
    }
    case 2:
        w = t.op << 26 | rd << 21 | ra << 16 | (t.op == 23 ? rf() : rnd() & 31) << 11 | (rnd() & 31) << 6 |
            (rnd() & 31) << 1 | rc;
        return true;
    case 3:
        if (t.op == 0)
            w = 19u << 26 | (rnd() & 7) << 23 | (rnd() & 7) << 18;
        else
            w = 19u << 26 | (rnd() & 31) << 21 | (rnd() & 31) << 16 | (rnd() & 31) << 11 | t.op << 1;
        return true;
    case 4: {
        u32 lk = rnd() & 1;
        // BO without the reserved combinations: decrement or not, test CR or not.
        static const u32 bos[] = {0, 2, 4, 8, 10, 12, 16, 18, 20};
        u32 bo = bos[rnd() % 9], bi = rnd() & 31;
        if (t.op == 18) {
            w = 18u << 26 | 12 | lk;
        } else if (t.op == 16) {
            w = 16u << 26 | bo << 21 | bi << 16 | 12 | lk;
        } else if (t.op == 1016) {
            s.lr = slot_addr + 12 + (rnd() & 3);
            w = 19u << 26 | bo << 21 | bi << 16 | 16 << 1 | lk;
        } else {
            bo |= 4; // bcctr may not decrement
            s.ctr = slot_addr + 12 + (rnd() & 3);
            w = 19u << 26 | bo << 21 | bi << 16 | 528 << 1 | lk;
        }
        if ((bo & 4) == 0 && t.op != 1528 && (rnd() & 1))
            s.ctr = 1 + (rnd() & 1);
        return true;
    }
    case 5: {
        // lmw and stmw reach r13-r31, the stub's own registers.
        if (t.op == 46 || t.op == 47)
            return false;
        if (ra == 0)
            ra = 3 + rnd() % 10;
        bool update = (t.op & 1) && t.op < 46;
        bool load = t.op < 36 || (t.op >= 40 && t.op <= 43) || t.op == 46;
        if (update && (ra == rd && load))
            return false;
        u32 d = (rnd() & 0xff) - 0x80;
        u32 off = 160 + (rnd() & 63);
        s.gpr[ra] = buf + off - d;
        w = D(t.op, rd, ra, d);
        return true;
    }
    case 6: {
        if (ra == 0 && (t.op & 0x20) && t.op != 597 && t.op != 533 && t.op != 725 && t.op != 661)
            ra = 3 + rnd() % 10;
        bool update = (t.op & 0x20) && !(t.op == 534 || t.op == 790 || t.op == 662 || t.op == 918 || t.op == 597 ||
                                         t.op == 725 || t.op == 533 || t.op == 661);
        bool load = t.op == 23 || t.op == 55 || t.op == 87 || t.op == 119 || t.op == 279 || t.op == 311 || t.op == 343 ||
                    t.op == 375 || t.op == 534 || t.op == 790;
        if (update && load && ra == rd)
            return false;
        if (rb == 0)
            rb = 3;
        if (rb == ra)
            rb = ra == 12 ? 11 : ra == 0 ? 3 : ra + 1;
        u32 off = 160 + (rnd() & 63);
        if (t.op == 597 || t.op == 725) {
            // The string forms may not load the stub's own registers (r13 and up) or rA.
            u32 nbytes = (rnd() % 16) + 1;
            if (ra == 0 || rd == 0 || rd + (nbytes + 3) / 4 > 13 ||
                (t.op == 597 && ra >= rd && ra < rd + (nbytes + 3) / 4))
                return false;
            s.gpr[ra] = buf + off;
            w = X(t.op, rd, ra, nbytes & 31, 0);
            return true;
        }
        if (t.op == 533 || t.op == 661) {
            u32 nbytes = rnd() % 16 + 1;
            s.xer = (s.xer & ~0x7fu) | nbytes;
            if (rd + (nbytes + 3) / 4 > 13 || rd == 0)
                return false;
            if (t.op == 533 && ((ra >= rd && ra < rd + (nbytes + 3) / 4) || (rb >= rd && rb < rd + (nbytes + 3) / 4)))
                return false;
        }
        s.gpr[rb] = rnd() & 0x3f;
        if (ra)
            s.gpr[ra] = buf + off - s.gpr[rb];
        else
            s.gpr[rb] = buf + off;
        w = X(t.op, rd, ra, rb, 0);
        return true;
    }
    }
    return false;
}

} // namespace

extern "C" int tt_main()
{
    __asm__ __volatile__("mr 2,%0" ::"r"(&fake_task));
    build_stub();
    layout_tail();
    u32 slot_addr = reinterpret_cast<u32>(&stub[SLOT]);
    auto run = reinterpret_cast<stub_fn>(stub);
    u32 compared = 0, emulated_not = 0;
    for (u32 iter = 0; iter < 20000; iter++) {
        const templ &t = templs[rnd() % NTEMPL];
        cpu_state s = {};
        for (u32 r = 0; r < 13; r++)
            s.gpr[r] = rnd() & 1 ? rnd() : (rnd() & 0xff) - 0x80;
        s.cr = rnd();
        s.xer = rnd() & 0xe000007f;
        s.ctr = rnd();
        s.lr = rnd();
        u32 w;
        if (!make(t, s, w, slot_addr))
            continue;
        for (u32 i = 0; i < sizeof(buffer); i++)
            buffer[i] = u8(rnd());
        u8 before[sizeof(buffer)];
        memcpy(before, buffer, sizeof(buffer));

        pt_regs regs = {};
        for (u32 r = 0; r < 32; r++)
            regs.gpr[r] = s.gpr[r];
        regs.ccr = s.cr;
        regs.xer = s.xer;
        regs.ctr = s.ctr;
        regs.link = s.lr;
        regs.nip = slot_addr;
        regs.msr = MSR_USER;
        int r = emulate_step(&regs, w);
        if (r != 1) {
            emulated_not++;
            continue;
        }
        u8 emulated[sizeof(buffer)];
        memcpy(emulated, buffer, sizeof(buffer));
        memcpy(buffer, before, sizeof(buffer));

        put_insn(w);
        cpu_state n = s;
        run(&n);
        u32 native_nip = n.taken ? slot_addr + 12 : slot_addr + 4;
        bool ok = regs.nip == native_nip && regs.ccr == n.cr && regs.xer == n.xer && regs.ctr == n.ctr &&
                  regs.link == (n.lr) && !memcmp(emulated, buffer, sizeof(buffer));
        for (u32 g = 0; g < 13; g++)
            if (g != 1 && g != 2 && regs.gpr[g] != n.gpr[g])
                ok = false;
        if (!ok) {
            tt::puts(t.name);
            tt::puts(": ");
            tt::put_hex(w);
            tt::puts(" differs\n");
            tt::failures++;
        }
        tt::checks++;
        compared++;
    }
    TT_CHECK(compared > 10000);
    tt::puts("compared ");
    tt::put_dec(compared);
    tt::puts(", not emulated ");
    tt::put_dec(emulated_not);
    tt::puts("\n");
    return 0;
}

// The instruction decoder and its executors on built register blocks: the class, flags, size,
// address and update register of every load and store form, the trap, privileged and unknown
// decodings, branches; the piecewise, byte-reversing and cross-endian accesses over user
// memory, the user limit, reservations and the kernel's own stack push.
#include <cstring>
#include <random>

#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/sstep.h>
#include <asm/thread_info.h>
#include <hosted/cpu.h>
#include <hosted/harness.h>
#include <hosted/memory.h>
#include <asm/page.h>
#include <vorel/errno.h>
#include <vorel/sched.h>
#include <vorel/thread_info.h>

#include "shared/kernel_boot.h"
#include "shared/user_memory.h"

using namespace vorel;

namespace {

// Builds a D-form word: opcode, rt, ra and a 16-bit displacement. The mask keeps the sign bits of
// a negative displacement out of the other fields: D(33, 5, 3, -8) is 0x84a3fff8.
constexpr u32 D(u32 op, u32 rt, u32 ra, s32 d) { return op << 26 | rt << 21 | ra << 16 | (u32(d) & 0xffff); }
// Builds an X-form word under primary opcode 31. The extended opcode starts at bit 1, leaving bit
// 0 for rc: X(23, 5, 3, 4) is 0x7ca3202e.
constexpr u32 X(u32 xo, u32 rt, u32 ra, u32 rb, u32 rc = 0) { return 31u << 26 | rt << 21 | ra << 16 | rb << 11 | xo << 1 | rc; }

// Registers r0..r31 = 0x10000 + 0x100 * n; XER's byte count 13.
pt_regs base_regs(bool user)
{
    pt_regs r{};
    for (u32 i = 0; i < 32; i++)
        r.gpr[i] = 0x10000 + 0x100 * i;
    r.msr = user ? MSR_USER : MSR_KERNEL;
    // Every instruction is 4 bytes, so falling through to the next one shows as 0x10000104 in the
    // tests below.
    r.nip = 0x10000100;
    // The indexed string forms take their length from here, which is why lswx and stswx are
    // expected to have size 13.
    r.xer = 13;
    return r;
}
// The value base_regs puts in register n, so expected addresses can be written by register: R(3) +
// R(4) is 0x10300 + 0x10400 = 0x20700.
u32 R(u32 n) { return 0x10000 + 0x100 * n; }

// One instruction word and its expected decoding. For the multiple forms the size is the total
// byte count: lmw from r20 loads r20 to r31, 12 registers or 48 bytes. An immediate string count
// of 0 means 32 bytes.
struct mem_case {
    const char *name;
    u32 instr;
    u32 cls, flags, size;
    u32 ea;
    // The instruction's rA field, expected for every form whether or not UPDATE is set. Only the
    // flag says that the register is to be written.
    u32 update_reg;
};

// The expected values are those of the instruction set: ea = (rA or 0) + d or + rB.
const mem_case mem_cases[] = {
    {"lwz", D(32, 5, 3, 8), LOAD, 0, 4, R(3) + 8, 3},
    {"lwzu", D(33, 5, 3, -8), LOAD, UPDATE, 4, R(3) - 8, 3},
    {"lbz", D(34, 5, 3, 1), LOAD, 0, 1, R(3) + 1, 3},
    {"lbzu", D(35, 5, 3, 1), LOAD, UPDATE, 1, R(3) + 1, 3},
    {"lhz", D(40, 5, 0, 0x100), LOAD, 0, 2, 0x100, 0},
    {"lhzu", D(41, 5, 4, 2), LOAD, UPDATE, 2, R(4) + 2, 4},
    {"lha", D(42, 5, 4, 2), LOAD, SIGNEXT, 2, R(4) + 2, 4},
    {"lhau", D(43, 5, 4, 2), LOAD, SIGNEXT | UPDATE, 2, R(4) + 2, 4},
    {"stw", D(36, 5, 3, 4), STORE, 0, 4, R(3) + 4, 3},
    {"stwu", D(37, 5, 3, 4), STORE, UPDATE, 4, R(3) + 4, 3},
    {"stb", D(38, 5, 3, 4), STORE, 0, 1, R(3) + 4, 3},
    {"stbu", D(39, 5, 3, 4), STORE, UPDATE, 1, R(3) + 4, 3},
    {"sth", D(44, 5, 3, 4), STORE, 0, 2, R(3) + 4, 3},
    {"sthu", D(45, 5, 3, 4), STORE, UPDATE, 2, R(3) + 4, 3},
    {"lmw", D(46, 20, 3, 4), LOAD_MULTI, 0, 48, R(3) + 4, 3},
    {"stmw", D(47, 28, 3, 4), STORE_MULTI, 0, 16, R(3) + 4, 3},
    {"lfs", D(48, 1, 3, 4), LOAD_FP, FPCONV, 4, R(3) + 4, 3},
    {"lfsu", D(49, 1, 3, 4), LOAD_FP, FPCONV | UPDATE, 4, R(3) + 4, 3},
    {"lfd", D(50, 1, 3, 4), LOAD_FP, 0, 8, R(3) + 4, 3},
    {"lfdu", D(51, 1, 3, 4), LOAD_FP, UPDATE, 8, R(3) + 4, 3},
    {"stfs", D(52, 1, 3, 4), STORE_FP, FPCONV, 4, R(3) + 4, 3},
    {"stfsu", D(53, 1, 3, 4), STORE_FP, FPCONV | UPDATE, 4, R(3) + 4, 3},
    {"stfd", D(54, 1, 3, 4), STORE_FP, 0, 8, R(3) + 4, 3},
    {"stfdu", D(55, 1, 3, 4), STORE_FP, UPDATE, 8, R(3) + 4, 3},
    {"lwzx", X(23, 5, 3, 4), LOAD, 0, 4, R(3) + R(4), 3},
    {"lwzx rA=0", X(23, 5, 0, 4), LOAD, 0, 4, R(4), 0},
    {"lwzux", X(55, 5, 3, 4), LOAD, UPDATE, 4, R(3) + R(4), 3},
    {"lbzx", X(87, 5, 3, 4), LOAD, 0, 1, R(3) + R(4), 3},
    {"lbzux", X(119, 5, 3, 4), LOAD, UPDATE, 1, R(3) + R(4), 3},
    {"lhzx", X(279, 5, 3, 4), LOAD, 0, 2, R(3) + R(4), 3},
    {"lhzux", X(311, 5, 3, 4), LOAD, UPDATE, 2, R(3) + R(4), 3},
    {"lhax", X(343, 5, 3, 4), LOAD, SIGNEXT, 2, R(3) + R(4), 3},
    {"lhaux", X(375, 5, 3, 4), LOAD, SIGNEXT | UPDATE, 2, R(3) + R(4), 3},
    {"stwx", X(151, 5, 3, 4), STORE, 0, 4, R(3) + R(4), 3},
    {"stwux", X(183, 5, 3, 4), STORE, UPDATE, 4, R(3) + R(4), 3},
    {"stbx", X(215, 5, 3, 4), STORE, 0, 1, R(3) + R(4), 3},
    {"stbux", X(247, 5, 3, 4), STORE, UPDATE, 1, R(3) + R(4), 3},
    {"sthx", X(407, 5, 3, 4), STORE, 0, 2, R(3) + R(4), 3},
    {"sthux", X(439, 5, 3, 4), STORE, UPDATE, 2, R(3) + R(4), 3},
    {"lwbrx", X(534, 5, 3, 4), LOAD, BYTEREV, 4, R(3) + R(4), 3},
    {"lhbrx", X(790, 5, 3, 4), LOAD, BYTEREV, 2, R(3) + R(4), 3},
    {"stwbrx", X(662, 5, 3, 4), STORE, BYTEREV, 4, R(3) + R(4), 3},
    {"sthbrx", X(918, 5, 3, 4), STORE, BYTEREV, 2, R(3) + R(4), 3},
    {"lwarx", X(20, 5, 3, 4), LARX, 0, 4, R(3) + R(4), 3},
    {"stwcx.", X(150, 5, 3, 4, 1), STCX, 0, 4, R(3) + R(4), 3},
    {"lswi", X(597, 5, 3, 7), LOAD_MULTI, 0, 7, R(3), 3},
    {"lswi NB 0", X(597, 5, 3, 0), LOAD_MULTI, 0, 32, R(3), 3},
    {"stswi rA=0", X(725, 5, 0, 3), STORE_MULTI, 0, 3, 0, 0},
    {"lswx", X(533, 5, 3, 4), LOAD_MULTI, 0, 13, R(3) + R(4), 3},
    {"stswx", X(661, 5, 3, 4), STORE_MULTI, 0, 13, R(3) + R(4), 3},
    {"lfsx", X(535, 1, 3, 4), LOAD_FP, FPCONV, 4, R(3) + R(4), 3},
    {"lfsux", X(567, 1, 3, 4), LOAD_FP, FPCONV | UPDATE, 4, R(3) + R(4), 3},
    {"lfdx", X(599, 1, 3, 4), LOAD_FP, 0, 8, R(3) + R(4), 3},
    {"lfdux", X(631, 1, 3, 4), LOAD_FP, UPDATE, 8, R(3) + R(4), 3},
    {"stfsx", X(663, 1, 3, 4), STORE_FP, FPCONV, 4, R(3) + R(4), 3},
    {"stfsux", X(695, 1, 3, 4), STORE_FP, FPCONV | UPDATE, 4, R(3) + R(4), 3},
    {"stfdx", X(727, 1, 3, 4), STORE_FP, 0, 8, R(3) + R(4), 3},
    {"stfdux", X(759, 1, 3, 4), STORE_FP, UPDATE, 8, R(3) + R(4), 3},
};

} // namespace

TEST(sstep_decode, every_load_and_store_form)
{
    for (auto &c : mem_cases) {
        pt_regs regs = base_regs(true);
        instruction_op op;
        // The return value 0 means the decoder has only described the instruction and the memory
        // access is still to be done. Forms that need registers alone return 1.
        EXPECT_EQ(analyse_instr(&op, &regs, c.instr), 0) << c.name;
        EXPECT_EQ(GETTYPE(op.type), c.cls) << c.name;
        // The mask keeps bits 5 to 11, so the flags are compared apart from the class and the
        // size.
        EXPECT_EQ(op.type & 0xfe0, c.flags) << c.name;
        EXPECT_EQ(GETSIZE(op.type), c.size) << c.name;
        EXPECT_EQ(op.ea, c.ea) << c.name;
        EXPECT_EQ(op.update_reg, c.update_reg) << c.name;
        // The target or source register is the 5-bit field at bit 21, for general and
        // floating-point forms alike.
        EXPECT_EQ(op.reg, (c.instr >> 21) & 31) << c.name;
    }
}

// The reversal of a store is done while decoding, so op.val is already in swapped order. The
// halfword form swaps only the low half of r5: 0x3344 becomes 0x4433.
TEST(sstep_decode, byte_reversed_stores_carry_the_swapped_value)
{
    pt_regs regs = base_regs(true);
    regs.gpr[5] = 0x11223344;
    instruction_op op;
    analyse_instr(&op, &regs, X(662, 5, 3, 4));
    EXPECT_EQ(op.val, 0x44332211u);
    analyse_instr(&op, &regs, X(918, 5, 3, 4));
    EXPECT_EQ(op.val, 0x4433u);
}

TEST(sstep_decode, unknown_words)
{
    pt_regs regs = base_regs(true);
    instruction_op op;
    // The load-multiple words are refused because the base register lies in the loaded range, rt
    // to r31, and would be overwritten during the load: both r5 and r20 lie within r5 to r31.
    const u32 words[] = {
        D(46, 5, 5, 0),  // lmw r5,0(r5): rA among the registers loaded
        D(46, 5, 20, 0), // lmw r5,0(r20)
        X(128, 1, 2, 3), X(267, 1, 2, 3), X(538, 1, 2, 3), X(755, 1, 2, 3), X(779, 1, 2, 3),
        0x00000000, D(17, 0, 0, 0), // sc with the wrong bits
        D(4, 1, 2, 3),              // a paired-single word
    };
    for (u32 w : words) {
        EXPECT_EQ(analyse_instr(&op, &regs, w), 0) << std::hex << w;
        // An unknown word also returns 0, so a caller has to look at the type to tell it from a
        // described load or store.
        EXPECT_EQ(op.type, u32(UNKNOWN)) << std::hex << w;
    }
    // Differs by a single bit from the refused word of opcode 17 in the table.
    EXPECT_EQ(analyse_instr(&op, &regs, 0x44000002), 0); // sc
    EXPECT_EQ(op.type, u32(SYSCALL));
}

TEST(sstep_decode, traps_evaluate_their_condition)
{
    // The condition field is a set of bits, each naming a comparison. With 0xffffffff against 1,
    // bit 16 (signed less) traps because -1 < 1, while bit 2 (unsigned less) does not.
    struct {
        const char *name;
        u32 instr;
        u32 a, b;
        bool traps;
    } cases[] = {
        {"tw 31,0,0", X(4, 31, 0, 0), 0, 0, true},
        {"tw eq equal", X(4, 4, 3, 4), 7, 7, true},
        {"tw eq unequal", X(4, 4, 3, 4), 7, 8, false},
        {"tw lt signed", X(4, 16, 3, 4), 0xffffffff, 1, true},
        {"tw ltu signed-negative", X(4, 2, 3, 4), 0xffffffff, 1, false},
        {"tw gtu", X(4, 1, 3, 4), 0xffffffff, 1, true},
        {"tw gt", X(4, 8, 3, 4), 1, 2, false},
        {"tw 0 never", X(4, 0, 3, 4), 1, 1, false},
        {"twi lt", D(3, 16, 3, -1), 0xfffffffe, 0, true},
        {"twi 0 (every I/O read)", D(3, 0, 3, 0), 0, 0, false},
    };
    for (auto &c : cases) {
        pt_regs regs = base_regs(false);
        regs.gpr[3] = c.a;
        // The immediate forms ignore this register and compare r3 with the displacement: in the
        // twi lt row, -2 < -1 traps.
        regs.gpr[4] = c.b;
        instruction_op op;
        int r = analyse_instr(&op, &regs, c.instr);
        if (c.traps) {
            EXPECT_EQ(r, 0) << c.name;
            EXPECT_EQ(op.type, 0x717u) << c.name;
            // Traps and privileged instructions share one type; op.val tells them apart, 0x20000
            // here and 0x40000 for the privileged ones.
            EXPECT_EQ(op.val, 0x20000u) << c.name;
        } else {
            // A trap whose condition fails counts as a finished computation, so stepping over it
            // may change nothing but nip.
            EXPECT_EQ(r, 1) << c.name;
            EXPECT_EQ(op.type, u32(COMPUTE)) << c.name;
            u32 before[32];
            memcpy(before, regs.gpr, sizeof(before));
            EXPECT_EQ(emulate_step(&regs, c.instr), 1) << c.name;
            EXPECT_EQ(memcmp(before, regs.gpr, sizeof(before)), 0) << c.name;
            EXPECT_EQ(regs.nip, 0x10000104u) << c.name;
        }
    }
}

TEST(sstep_decode, supervisor_forms_are_privileged_from_user_and_classes_from_kernel)
{
    struct {
        const char *name;
        u32 instr;
        u32 kernel_class;
    } cases[] = {
        {"mfmsr", X(83, 3, 0, 0), MFMSR},
        {"mtmsr", X(146, 3, 0, 0), MTMSR},
        {"rfi", 19u << 26 | 18 << 1, RFI},
    };
    // The same word is decoded twice, with only the mode in the MSR changed between the two
    // register blocks.
    for (auto &c : cases) {
        instruction_op op;
        pt_regs user = base_regs(true);
        EXPECT_EQ(analyse_instr(&op, &user, c.instr), 0) << c.name;
        EXPECT_EQ(op.type, 0x717u) << c.name;
        EXPECT_EQ(op.val, 0x40000u) << c.name;
        pt_regs kern = base_regs(false);
        EXPECT_EQ(analyse_instr(&op, &kern, c.instr), 0) << c.name;
        EXPECT_EQ(op.type, c.kernel_class) << c.name;
    }
    pt_regs kern = base_regs(false);
    instruction_op op;
    analyse_instr(&op, &kern, X(146, 3, 0, 0));
    // The mask of MSR bits that mtmsr may change: every bit except 0x1000 (ME) and 0x1 (LE).
    EXPECT_EQ(op.val, 0xffffeffeu);
    // emulate_step: mfmsr masks the MSR; an mtmsr that would clear RI must not be emulated.
    kern.msr = 0xffffffff & ~MSR_PR;
    EXPECT_EQ(emulate_step(&kern, X(83, 3, 0, 0)), 1);
    // The MSR holds 0xffffbfff. The read gives 0x87c0bfff, so the bits 0x783f0000 are hidden from
    // the instruction's result.
    EXPECT_EQ(kern.gpr[3], 0x87c0bfffu);
    kern.msr = MSR_KERNEL;
    kern.gpr[3] = MSR_KERNEL & ~MSR_RI;
    // A result of -1 means the instruction must not be emulated at all. Besides clearing RI, the
    // system call and rfi at the end of this test get it too.
    EXPECT_EQ(emulate_step(&kern, X(146, 3, 0, 0)), -1);
    kern.gpr[3] = MSR_KERNEL | MSR_EE | MSR_ME;
    EXPECT_EQ(emulate_step(&kern, X(146, 3, 0, 0)), 1);
    EXPECT_EQ(kern.msr, MSR_KERNEL | MSR_EE);
    EXPECT_EQ(emulate_step(&kern, 0x44000002), -1);
    EXPECT_EQ(emulate_step(&kern, 19u << 26 | 18 << 1), -1);
}

TEST(sstep_decode, branches_with_ctr_and_lr)
{
    struct {
        const char *name;
        u32 instr;
        u32 ctr, cr;
        u32 flags;
        // The target is computed even when the branch is not taken, so the rows that fall through
        // still expect 0x10000140.
        u32 target;
    } cases[] = {
        {"b +0x20", 18u << 26 | 0x20, 0, 0, BRTAKEN, 0x10000120},
        {"b -4", 18u << 26 | 0x03fffffc, 0, 0, BRTAKEN, 0x100000fc},
        {"bla 0x100", 18u << 26 | 0x100 | 3, 0, 0, BRTAKEN | SETLK, 0x100},
        {"bdnz taken", 16u << 26 | 16 << 21 | 0x40, 5, 0, BRTAKEN | DECCTR, 0x10000140},
        {"bdnz falls through at ctr 1", 16u << 26 | 16 << 21 | 0x40, 1, 0, DECCTR, 0x10000140},
        {"bdz taken at ctr 1", 16u << 26 | 18 << 21 | 0x40, 1, 0, BRTAKEN | DECCTR, 0x10000140},
        {"beq taken", 16u << 26 | 12 << 21 | 2 << 16 | 0x40, 0, 0x20000000, BRTAKEN, 0x10000140},
        {"beq not taken", 16u << 26 | 12 << 21 | 2 << 16 | 0x40, 0, 0x40000000, 0, 0x10000140},
        {"bne- back", 16u << 26 | 4 << 21 | 2 << 16 | 0xfff0, 0, 0x40000000, BRTAKEN, 0x100000f0},
        {"blr", 19u << 26 | 20 << 21 | 16 << 1, 0, 0, BRTAKEN, 0x2000},
        {"bctrl", 19u << 26 | 20 << 21 | 528 << 1 | 1, 0x3003, 0, BRTAKEN | SETLK, 0x3000},
        {"bdnzlr at ctr 2", 19u << 26 | 16 << 21 | 16 << 1, 2, 0, BRTAKEN | DECCTR, 0x2000},
    };
    for (auto &c : cases) {
        pt_regs regs = base_regs(true);
        regs.ctr = c.ctr;
        regs.ccr = c.cr;
        // The low two bits are set on purpose. Branch targets are word aligned, so blr must go to
        // 0x2000; the CTR value 0x3003 checks the same for bctrl.
        regs.link = 0x2003;
        instruction_op op;
        EXPECT_EQ(analyse_instr(&op, &regs, c.instr), 1) << c.name;
        EXPECT_EQ(GETTYPE(op.type), u32(BRANCH)) << c.name;
        // Keeps bits 5 to 7, which hold the three branch flags used in the table.
        EXPECT_EQ(op.type & 0xe0, c.flags) << c.name;
        EXPECT_EQ(op.val, c.target) << c.name;
        // Decoding reports the outcome in op; this call applies it to nip, LR and CTR, and the
        // three checks after it look at each in turn.
        emulate_update_regs(&regs, &op);
        EXPECT_EQ(regs.nip, (c.flags & BRTAKEN) ? c.target : 0x10000104u) << c.name;
        EXPECT_EQ(regs.link, (c.flags & SETLK) ? 0x10000104u : 0x2003u) << c.name;
        // CTR is decremented whether or not the branch is taken, and the test is on the new value:
        // bdnz with CTR 1 reaches 0 and falls through, while CTR 5 becomes 4 and branches.
        EXPECT_EQ(regs.ctr, (c.flags & DECCTR) ? c.ctr - 1 : c.ctr) << c.name;
    }
}

TEST(sstep_decode, register_results)
{
    // Inputs for r3, r4 and XER with the expected result. Bit 0x20000000 of XER is the carry: sraw
    // of 0x80000001 by 1 shifts out a one-bit of a negative number and sets it, while srawi of
    // 0x80000000 by 4 loses only zeros and leaves it clear.
    struct {
        const char *name;
        u32 instr;
        u32 a, b, xer;
        u32 reg, val, cr0, xer_after; // cr0: 0xff when CR is not touched
    } cases[] = {
        {"addi rA=0", D(14, 5, 0, -2), 0, 0, 0, 5, 0xfffffffe, 0xff, 0},
        {"addis", D(15, 5, 3, 1), 0x10, 0, 0, 5, 0x10010, 0xff, 0},
        {"addic carries", D(12, 5, 3, 1), 0xffffffff, 0, 0, 5, 0, 0xff, 0x20000000},
        {"addic. sets cr0 eq and so", D(13, 5, 3, 1), 0xffffffff, 0, 0x80000000, 5, 0, 0x3, 0xa0000000},
        {"subfic", D(8, 5, 3, 5), 3, 0, 0, 5, 2, 0xff, 0x20000000},
        {"add.", X(266, 5, 3, 4, 1), 0x7fffffff, 1, 0, 5, 0x80000000, 0x8, 0},
        {"subf", X(40, 5, 3, 4), 5, 3, 0, 5, 0xfffffffe, 0xff, 0},
        {"adde with carry in", X(138, 5, 3, 4), 1, 1, 0x20000000, 5, 3, 0xff, 0},
        {"addze wraps", X(202, 5, 3, 0), 0xffffffff, 0, 0x20000000, 5, 0, 0xff, 0x20000000},
        {"mulhw", X(75, 5, 3, 4), 0xfffffffe, 3, 0, 5, 0xffffffff, 0xff, 0},
        {"mulhwu", X(11, 5, 3, 4), 0xfffffffe, 3, 0, 5, 2, 0xff, 0},
        {"divw", X(491, 5, 3, 4), 0xfffffff9, 2, 0, 5, 0xfffffffd, 0xff, 0},
        {"rlwinm", D(21, 3, 5, 0) | 8 << 11 | 24 << 6 | 31 << 1, 0x12345678, 0, 0, 5, 0x12, 0xff, 0},
        {"slw by 32", X(24, 3, 5, 4), 0x12345678, 32, 0, 5, 0, 0xff, 0},
        {"sraw loses one-bits", X(792, 3, 5, 4), 0x80000001, 1, 0, 5, 0xc0000000, 0xff, 0x20000000},
        {"srawi keeps", X(824, 3, 5, 4), 0x80000000, 0, 0, 5, 0xf8000000, 0xff, 0},
        {"cntlzw", X(26, 3, 5, 0), 0x00010000, 0, 0, 5, 15, 0xff, 0},
        {"popcntb", X(122, 3, 5, 0), 0xff0f0301, 0, 0, 5, 0x08040201, 0xff, 0},
        {"extsb.", X(954, 3, 5, 0, 1), 0x80, 0, 0, 5, 0xffffff80, 0x8, 0},
        {"andi. always sets cr0", D(28, 3, 5, 0), 0xffff, 0, 0, 5, 0, 0x2, 0},
        {"cmpb", X(508, 3, 5, 4), 0x11223344, 0x11003300, 0, 5, 0xff00ff00, 0xff, 0},
    };
    for (auto &c : cases) {
        pt_regs regs = base_regs(true);
        // rA of the arithmetic forms is r3; the logical forms take rS = r3.
        regs.gpr[3] = c.a;
        regs.gpr[4] = c.b;
        regs.xer = c.xer;
        // A nonzero value in all eight CR fields shows any field that is wrongly written. Record
        // forms may replace only the top one, so cr0 = 0x8 gives 0x85555555.
        regs.ccr = 0x55555555;
        instruction_op op;
        EXPECT_EQ(emulate_step(&regs, c.instr), 1) << c.name;
        EXPECT_EQ(regs.gpr[c.reg], c.val) << c.name;
        if (c.cr0 == 0xff)
            EXPECT_EQ(regs.ccr, 0x55555555u) << c.name;
        else
            EXPECT_EQ(regs.ccr, (c.cr0 << 28) | 0x05555555u) << c.name;
        // An xer_after of 0 stands for the input with its carry cleared. In the adde row, 1 + 1 +
        // carry = 3 uses up the carry and produces none, so XER ends as 0.
        EXPECT_EQ(regs.xer, c.xer_after ? c.xer_after : c.xer & ~0x20000000u) << c.name;
        (void)op;
    }
}

// ---- memory accesses over user memory ----

namespace {

// Puts 64 user bytes in place, byte i holding 0x10 + i, so a loaded value shows which addresses it
// came from. The data has to start on a 32-byte boundary: the dcbz check expects the line of ua +
// 37 to begin at ua + 32.
struct user_mem_fixture : testing::Test {
    u8 *data = nullptr;
    unsigned long ua = 0;
    void SetUp() override
    {
        test_kernel::boot();
        u8 buf[64];
        for (int i = 0; i < 64; i++)
            buf[i] = u8(0x10 + i);
        ua = reinterpret_cast<unsigned long>(test_user::place(buf, 64));
        // Thread flags outlast a test because the task is shared, and emulation can set one of
        // them.
        current->thread_info.flags = 0;
    }
    // Reads the bytes back through the user address, so stores are checked as the user program
    // would see them.
    std::string bytes(unsigned long at, size_t n) { return test_user::read(reinterpret_cast<void *>(at), n); }
    // The bytes of the pattern at offset off, big-endian.
    static u64 pattern(unsigned off, unsigned n)
    {
        // Builds the value most significant byte first: pattern(1, 4) is 0x11121314.
        u64 v = 0;
        for (unsigned i = 0; i < n; i++)
            v = (v << 8) | u64(0x10 + off + i);
        return v;
    }
};

} // namespace

TEST_F(user_mem_fixture, loads_at_every_misalignment_come_out_in_memory_order)
{
    // Offsets 0 to 7 cover every position within a doubleword, including accesses that cross a
    // word or doubleword boundary and have to be done in pieces.
    for (unsigned off = 0; off < 8; off++) {
        pt_regs regs = base_regs(true);
        regs.gpr[3] = ua + off;
        EXPECT_EQ(emulate_step(&regs, D(40, 5, 3, 0)), 1) << off; // lhz
        EXPECT_EQ(regs.gpr[5], pattern(off, 2)) << off;
        EXPECT_EQ(emulate_step(&regs, D(32, 5, 3, 0)), 1) << off; // lwz
        EXPECT_EQ(regs.gpr[5], pattern(off, 4)) << off;
        // base_regs leaves MSR_FP clear, so the task does not own the FPU and the value goes to
        // its saved record instead of the live registers.
        EXPECT_EQ(emulate_step(&regs, D(50, 7, 3, 0)), 1) << off; // lfd, task's FP state saved
        EXPECT_EQ(current->thread.fp_state.fpr[7], pattern(off, 8)) << off;
    }
}

TEST_F(user_mem_fixture, stores_at_every_misalignment)
{
    for (unsigned off = 0; off < 8; off++) {
        pt_regs regs = base_regs(true);
        // Each round writes the same place three times, with growing sizes, so every check sees
        // the store just made and not the one before it.
        regs.gpr[3] = ua + 16 + off;
        regs.gpr[5] = 0xa1b2c3d4;
        EXPECT_EQ(emulate_step(&regs, D(44, 5, 3, 0)), 1) << off; // sth
        EXPECT_EQ(bytes(ua + 16 + off, 2), std::string("\xc3\xd4", 2)) << off;
        EXPECT_EQ(emulate_step(&regs, D(36, 5, 3, 0)), 1) << off; // stw
        EXPECT_EQ(bytes(ua + 16 + off, 4), std::string("\xa1\xb2\xc3\xd4", 4)) << off;
        // With MSR_FP clear the store takes its source from the saved record too.
        current->thread.fp_state.fpr[9] = 0x0102030405060708ull;
        EXPECT_EQ(emulate_step(&regs, D(54, 9, 3, 0)), 1) << off; // stfd
        EXPECT_EQ(bytes(ua + 16 + off, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)) << off;
    }
}

TEST_F(user_mem_fixture, a_swap_exactly_when_one_of_byte_reversed_and_cross_endian_holds)
{
    // Byte-reversed and cross-endian cancel each other: lhbrx on a little-endian task returns
    // 0x1011, the same as a plain big-endian lhz, while either alone gives 0x1110.
    struct {
        const char *name;
        u32 instr;
        bool le;
        u32 expect;
    } cases[] = {
        {"lhz", X(279, 5, 3, 0), false, 0x1011},   {"lhz LE", X(279, 5, 3, 0), true, 0x1110},
        {"lhbrx", X(790, 5, 3, 0), false, 0x1110}, {"lhbrx LE", X(790, 5, 3, 0), true, 0x1011},
        {"lwz LE", X(23, 5, 3, 0), true, 0x13121110}, {"lwbrx LE", X(534, 5, 3, 0), true, 0x10111213},
        {"lha LE sign", X(343, 5, 3, 0), true, 0x1110},
    };
    for (auto &c : cases) {
        pt_regs regs = base_regs(true);
        regs.gpr[3] = ua;
        // r0 is the index register in these words. As rB it supplies its contents, unlike rA = 0
        // which means zero, so it must be cleared or the address would be off by 0x10000.
        regs.gpr[0] = 0;
        if (c.le)
            regs.msr |= MSR_LE;
        EXPECT_EQ(emulate_step(&regs, c.instr), 1) << c.name;
        EXPECT_EQ(regs.gpr[5], c.expect) << c.name;
    }
    // Stores mirror it.
    struct {
        const char *name;
        u32 instr;
        bool le;
        std::string expect;
    } stores[] = {
        {"sth", X(407, 5, 3, 0), false, std::string("\x12\x34", 2)},
        {"sth LE", X(407, 5, 3, 0), true, std::string("\x34\x12", 2)},
        {"sthbrx", X(918, 5, 3, 0), false, std::string("\x34\x12", 2)},
        {"sthbrx LE", X(918, 5, 3, 0), true, std::string("\x12\x34", 2)},
        {"stw LE", X(151, 5, 3, 0), true, std::string("\x34\x12\x00\x00", 4)},
        {"stwbrx LE", X(662, 5, 3, 0), true, std::string("\x00\x00\x12\x34", 4)},
    };
    for (auto &c : stores) {
        pt_regs regs = base_regs(true);
        regs.gpr[3] = ua + 32;
        regs.gpr[0] = 0;
        // For the word stores the upper half is zero, so the position of the zero bytes shows the
        // order: 34 12 00 00 for stw on a little-endian task.
        regs.gpr[5] = 0x1234;
        if (c.le)
            regs.msr |= MSR_LE;
        EXPECT_EQ(emulate_step(&regs, c.instr), 1) << c.name;
        EXPECT_EQ(bytes(ua + 32, c.expect.size()), c.expect) << c.name;
    }
}

TEST_F(user_mem_fixture, multiple_and_string_forms)
{
    pt_regs regs = base_regs(true);
    // An odd base address makes each register of a multiple transfer straddle a word boundary in
    // memory.
    regs.gpr[3] = ua + 1;
    // lmw r28,0(r3): four registers from a misaligned address.
    EXPECT_EQ(emulate_step(&regs, D(46, 28, 3, 0)), 1);
    // Consecutive registers take consecutive words: r28 gets 0x11121314 and r29 gets 0x15161718.
    for (u32 i = 0; i < 4; i++)
        EXPECT_EQ(regs.gpr[28 + i], pattern(1 + 4 * i, 4)) << i;
    // lswi r30,r3,7: r30 full, r31 three bytes at the top, zero-filled below.
    EXPECT_EQ(emulate_step(&regs, X(597, 30, 3, 7)), 1);
    EXPECT_EQ(regs.gpr[30], pattern(1, 4));
    // A partial last register is filled from the top: bytes 15 16 17 give 0x15161700.
    EXPECT_EQ(regs.gpr[31], pattern(5, 3) << 8);
    // lswi r31,r3,6 wraps into r0.
    EXPECT_EQ(emulate_step(&regs, X(597, 31, 3, 6)), 1);
    // The register number wraps from 31 to 0. The first four bytes go to r31 and the last two to
    // the top of r0, giving 0x15160000.
    EXPECT_EQ(regs.gpr[0], pattern(5, 2) << 16);
    // stmw r29,32(r3) writes r29..r31 back in memory order.
    regs.gpr[29] = 0x01020304;
    regs.gpr[30] = 0x05060708;
    regs.gpr[31] = 0x090a0b0c;
    EXPECT_EQ(emulate_step(&regs, D(47, 29, 3, 32)), 1);
    // The base is ua + 1, so a displacement of 32 lands on ua + 33.
    EXPECT_EQ(bytes(ua + 33, 12), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12));
    // stswx with XER count 5 from r29: five bytes.
    regs.xer = 5;
    // Base plus index is ua + 1 + 48 = ua + 49. The five bytes are the four of r29 followed by the
    // top byte of r30.
    regs.gpr[4] = 48;
    EXPECT_EQ(emulate_step(&regs, X(661, 29, 3, 4)), 1);
    EXPECT_EQ(bytes(ua + 49, 6), std::string("\x01\x02\x03\x04\x05", 5) + bytes(ua + 54, 1));
}

TEST_F(user_mem_fixture, single_loads_fill_both_halves_double_loads_and_stores_leave_ps1)
{
    // 1.5f at ua+4 (0x3fc00000), misaligned, into the saved state: ps0 and ps1 get 1.5.
    u8 one_half[4] = {0x3f, 0xc0, 0, 0};
    auto *f = static_cast<u8 *>(test_user::place(one_half, 4));
    pt_regs regs = base_regs(true);
    regs.gpr[3] = reinterpret_cast<unsigned long>(f);
    // Markers for the second halves: lfs to f2 has to replace its marker, lfd to f3 has to leave
    // its marker alone.
    current->thread.fp_ps1[2] = 0x1111;
    current->thread.fp_ps1[3] = 0x2222;
    EXPECT_EQ(emulate_step(&regs, D(48, 2, 3, 0)), 1); // lfs f2
    EXPECT_EQ(current->thread.fp_state.fpr[2], 0x3ff8000000000000ull);
    // A single load writes the converted double to both halves; 1.5 is 0x3fc00000 as a single and
    // 0x3ff8000000000000 as a double.
    EXPECT_EQ(current->thread.fp_ps1[2], 0x3ff8000000000000ull);
    regs.gpr[3] = ua;
    EXPECT_EQ(emulate_step(&regs, D(50, 3, 3, 0)), 1); // lfd f3
    EXPECT_EQ(current->thread.fp_ps1[3], 0x2222u);
    // With the FPU owned the live registers take them.
    regs.msr |= MSR_FP;
    regs.gpr[3] = reinterpret_cast<unsigned long>(f);
    // The same kind of markers in the live registers, as MSR_FP now makes the emulation work on
    // hosted_cpu.
    hosted_cpu.ps1[4] = 0x3333;
    hosted_cpu.ps1[5] = 0x4444;
    // rA is 0 here, so the address is r3 alone, given as the index.
    EXPECT_EQ(emulate_step(&regs, X(535, 4, 0, 3)), 1); // lfsx f4
    EXPECT_EQ(hosted_cpu.fpr[4], 0x3ff8000000000000ull);
    EXPECT_EQ(hosted_cpu.ps1[4], 0x3ff8000000000000ull);
    EXPECT_EQ(emulate_step(&regs, X(599, 5, 0, 3)), 1); // lfdx f5
    EXPECT_EQ(hosted_cpu.ps1[5], 0x4444u);
    // stfs of the live f4 writes the single; ps1 stays.
    regs.gpr[3] = ua + 40;
    // The register holds a double, so the store converts it back to the single 0x3fc00000 before
    // writing.
    EXPECT_EQ(emulate_step(&regs, D(52, 4, 3, 0)), 1);
    EXPECT_EQ(bytes(ua + 40, 4), std::string("\x3f\xc0\x00\x00", 4));
    EXPECT_EQ(hosted_cpu.ps1[4], 0x3ff8000000000000ull);
}

TEST(sstep_conv, single_and_double_patterns)
{
    // Each pair is converted in both directions. A denormal single becomes a normal double: 2^-149
    // has the exponent 1023 - 149 = 874, or 0x36a, with an empty fraction, and converting back
    // must restore the single 0x00000001.
    struct {
        u32 sp;
        u64 dp;
    } cases[] = {
        {0x3f800000, 0x3ff0000000000000ull}, {0xbfc00000, 0xbff8000000000000ull},
        {0x00000000, 0}, {0x80000000, 0x8000000000000000ull},
        {0x7f800000, 0x7ff0000000000000ull}, {0x7fc00000, 0x7ff8000000000000ull},
        {0x00000001, 0x36a0000000000000ull}, // the smallest denormal, 2^-149
        {0x00400000, 0x3800000000000000ull}, // 2^-127
        {0x7f7fffff, 0x47efffffe0000000ull},
    };
    for (auto &c : cases) {
        u64 d;
        conv_sp_to_dp(&c.sp, &d);
        EXPECT_EQ(d, c.dp) << std::hex << c.sp;
        u32 s;
        conv_dp_to_sp(&c.dp, &s);
        EXPECT_EQ(s, c.sp) << std::hex << c.sp;
    }
}

TEST_F(user_mem_fixture, reservations_and_the_user_limit)
{
    pt_regs regs = base_regs(true);
    // A reservation needs an aligned word, so ua + 2 is refused with -EACCES instead of being
    // split into pieces as a plain load would be.
    regs.gpr[3] = ua + 2;
    regs.gpr[0] = 0;
    instruction_op op;
    analyse_instr(&op, &regs, X(20, 5, 3, 0));
    // The executor is called directly, since its error code is what is being checked; emulate_step
    // has results of its own.
    EXPECT_EQ(emulate_loadstore(&regs, &op), -EACCES);
    regs.gpr[3] = ua + 4;
    analyse_instr(&op, &regs, X(20, 5, 3, 0));
    EXPECT_EQ(emulate_loadstore(&regs, &op), 0);
    EXPECT_EQ(regs.gpr[5], pattern(4, 4));

    // User addresses end below 0xafc00000. When the start is valid but the end is not, dar gets
    // the last user byte: 4 bytes at 0xafbffffd give 0xafbfffff. When the start itself is outside,
    // dar gets the start, also where the range would wrap past 0xffffffff.
    struct {
        unsigned long ea, nb;
        bool ok;
        unsigned long dar;
    } limits[] = {
        {0xafbffffc, 4, true, 0},          {0xafbffffd, 4, false, 0xafbfffff},
        {0xafc00000, 1, false, 0xafc00000}, {0xffffffff, 2, false, 0xffffffff},
        {0, 0xafc00000, true, 0},          {0, 0xafc00001, false, 0xafbfffff},
    };
    for (auto &l : limits) {
        // Cleared for each row, because an accepted range must leave dar untouched and is expected
        // to read 0.
        regs.dar = 0;
        EXPECT_EQ(address_ok(&regs, l.ea, l.nb), l.ok) << std::hex << l.ea;
        EXPECT_EQ(regs.dar, l.dar) << std::hex << l.ea;
    }
    // A load that would pass the limit touches nothing and reports -EFAULT.
    regs.gpr[3] = 0xafbffffe;
    analyse_instr(&op, &regs, D(32, 5, 3, 0));
    EXPECT_EQ(emulate_loadstore(&regs, &op), -EFAULT);
    EXPECT_EQ(regs.dar, 0xafbfffffu);
    // A fault on an unmapped user page: -EFAULT with dar at the address.
    regs.gpr[3] = reinterpret_cast<unsigned long>(test_user::unmapped()) + 2;
    analyse_instr(&op, &regs, D(32, 5, 3, 0));
    EXPECT_EQ(emulate_loadstore(&regs, &op), -EFAULT);
    EXPECT_EQ(regs.dar, regs.gpr[3]);
    // dcbz of a user line.
    regs.gpr[3] = ua + 37;
    // The address is rounded down to its 32-byte line, so ua + 37 clears ua + 32 to ua + 63.
    EXPECT_EQ(emulate_step(&regs, X(1014, 0, 0, 3)), 1);
    EXPECT_EQ(bytes(ua + 32, 32), std::string(32, '\0'));
}

TEST(sstep_kernel, the_kernel_stack_push_is_left_to_the_exit)
{
    test_kernel::boot();
    current->thread_info.flags = 0;
    // The allocation is turned into a kernel virtual address, as this test plays the part of a
    // kernel stack and needs no user memory.
    auto *stack = static_cast<u32 *>(__va(hosted_image_alloc(PAGE_SIZE, PAGE_SIZE)));
    for (int i = 0; i < 64; i++)
        stack[i] = 0x5a5a5a5a;
    pt_regs regs = base_regs(false);
    // The stack pointer starts in the middle of the marked words. A push of 32 bytes is 8 words
    // down, to &stack[40], with room on both sides to notice a stray write.
    regs.gpr[1] = reinterpret_cast<unsigned long>(&stack[48]);
    instruction_op op;
    analyse_instr(&op, &regs, D(37, 1, 1, -32));
    EXPECT_EQ(op.type, MKOP(STORE, UPDATE, 4));
    // Only r1 moves. The store of the old pointer is postponed by setting a thread flag, so the
    // whole block must still hold its marker.
    EXPECT_EQ(emulate_step(&regs, D(37, 1, 1, -32)), 1); // stwu r1,-32(r1)
    EXPECT_EQ(regs.gpr[1], reinterpret_cast<unsigned long>(&stack[40]));
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(stack[i], 0x5a5a5a5au);
    EXPECT_TRUE(test_thread_flag(tif_emulate_stack_store));
    // Cleared so that the last check can show that an ordinary store does not set the flag.
    current->thread_info.flags = 0;
    // Any other kernel store is done.
    regs.gpr[5] = 0x01020304;
    // One byte past a word boundary, so the kernel path has to handle a misaligned store as well.
    regs.gpr[3] = reinterpret_cast<unsigned long>(&stack[2]) + 1;
    EXPECT_EQ(emulate_step(&regs, D(36, 5, 3, 0)), 1);
    EXPECT_EQ(memcmp(reinterpret_cast<u8 *>(&stack[2]) + 1, "\x01\x02\x03\x04", 4), 0);
    EXPECT_FALSE(test_thread_flag(tif_emulate_stack_store));
}

// Any word, with any registers, decodes and is emulated or refused without touching kernel
// memory: user-mode accesses reach only user addresses (none mapped here, so every one faults).
TEST(sstep_random, any_word_from_user_is_safe)
{
    test_kernel::boot();
    // A fixed seed repeats the same words and registers on every run, so a failing iteration can
    // be reproduced.
    std::mt19937 rng(1234);
    for (int i = 0; i < 200000; i++) {
        pt_regs regs{};
        // About one register in four gets a value from 0xc0000000 to 0xc000ffff, so that many
        // generated accesses aim at kernel addresses; fully random values would seldom hit that
        // range.
        for (auto &g : regs.gpr)
            g = rng() % 4 ? rng() : 0xc0000000u + (rng() & 0xffff);
        regs.msr = MSR_USER | (rng() & 1 ? MSR_LE : 0);
        regs.ccr = rng();
        regs.xer = rng();
        regs.ctr = rng();
        regs.link = rng();
        regs.nip = 0x10000000;
        // Reset on every round, so a flag found set afterwards comes from this round's word.
        current->thread_info.flags = 0;
        u32 w = rng();
        instruction_op op;
        // The decoder is run alone first, then again inside emulate_step, starting from the same
        // registers.
        analyse_instr(&op, &regs, w);
        int r = emulate_step(&regs, w);
        EXPECT_TRUE(r >= -1 && r <= 1);
        // The postponed stack store is for kernel mode only, so no word run with user registers
        // may ask for it.
        EXPECT_FALSE(test_thread_flag(tif_emulate_stack_store));
    }
    // The last round's flags are dropped so that the shared task is handed on with none set.
    current->thread_info.flags = 0;
}

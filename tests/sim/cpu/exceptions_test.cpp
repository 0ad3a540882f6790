// Exceptions and their saved state: program checks (illegal, privileged, trap), system call,
// rfi, machine check on bus errors, alignment and FP unavailable, the halted end state.
#include "cpu_test.h"

using namespace cputest;
using sim::stop_reason;

namespace {

// Runs short programs placed at 0x1000 and checks where the simulated processor stops and what it
// saved on the way. With interrupts off a branch to itself ends the run as halted, so a halted run
// whose pc is a vector address shows which exception was taken, and one whose pc is the program's
// closing branch shows that none was. SRR0, SRR1 and MSR then tell what a handler would see. Tests
// with several scenarios call make() between them and set registers and MSR after it.
struct program_case {
    const char *what;
    uint32_t insn;
    bool user;
    // The reason bits are ORed onto the saved low half of MSR. System call has no reason bit, so
    // its entry holds 0 although it does take an exception.
    uint32_t vector, srr1_bits; // vector 0: no exception (runs on)
};

// SRR1 reason bits. They lie above the low 16 bits, so they cannot collide with the MSR bits saved
// there.
constexpr uint32_t ILLEGAL = 0x00080000, PRIV = 0x00040000, TRAP = 0x00020000;

// Operands are fixed by the test: r3 = 0, r4 = 1, r5 = 2. In user mode an SPR number with bit 0x10
// set is privileged, so 26, 287 and 912 give PRIV while 8 (LR) runs on.
const program_case program_cases[] = {
    {"paired-single add (opcode 4)", 0x10011015, false, 0x700, ILLEGAL},
    {"psq_l (opcode 56)", 0xe0210000, false, 0x700, ILLEGAL},
    {"psq_st (opcode 60)", 0xf0210000, false, 0x700, ILLEGAL},
    {"isel", 0x7c22185e, false, 0x700, ILLEGAL},
    {"popcntb", 0x7c2200f4, false, 0x700, ILLEGAL},
    {"fsqrt (absent on the 750)", 0xfc20102c, false, 0x700, ILLEGAL},
    {"tlbia (absent)", 0x7c0002e4, false, 0x700, ILLEGAL},
    {"mfspr HID1", mfspr(3, 1009), false, 0x700, ILLEGAL},
    {"mfspr 1012", mfspr(3, 1012), false, 0x700, ILLEGAL},
    {"mtspr MSSCR0", mtspr(1014, 3), false, 0x700, ILLEGAL},
    {"mfspr 1015", mfspr(3, 1015), false, 0x700, ILLEGAL},
    {"mfspr 1016", mfspr(3, 1016), false, 0x700, ILLEGAL},
    {"mtspr L3CR", mtspr(1018, 3), false, 0x700, ILLEGAL},
    {"mtspr SPRG4", mtspr(276, 3), false, 0x700, ILLEGAL},
    {"mfspr PIR", mfspr(3, 1023), false, 0x700, ILLEGAL},
    {"mfspr 268 (time base through mfspr)", mfspr(3, 268), false, 0x700, ILLEGAL},
    {"mtspr PVR (read-only)", mtspr(287, 3), false, 0x700, ILLEGAL},
    {"mftb 371", mftb(3, 268), true, 0, 0},
    {"mfmsr in user mode", mfmsr(3), true, 0x700, PRIV},
    {"mtmsr in user mode", mtmsr(3), true, 0x700, PRIV},
    {"rfi in user mode", RFI, true, 0x700, PRIV},
    {"mtsr in user mode", mtsr(3, 3), true, 0x700, PRIV},
    {"tlbie in user mode", tlbie(3), true, 0x700, PRIV},
    {"dcbi in user mode", X(0, 0, 3, 470), true, 0x700, PRIV},
    {"mfspr PVR in user mode", mfspr(3, 287), true, 0x700, PRIV},
    {"mfspr GQR0 in user mode", mfspr(3, 912), true, 0x700, PRIV},
    {"mfspr SRR0 in user mode", mfspr(3, 26), true, 0x700, PRIV},
    {"mfspr LR in user mode", mfspr(3, 8), true, 0, 0},
    {"tw 4 (equal) traps", tw(4, 3, 3), true, 0x700, TRAP},
    {"twi 0 never traps", twi(0, 3, 0), false, 0, 0},
    {"twi 31 always traps", twi(31, 0, 0), false, 0x700, TRAP},
    {"tw 16 (less than), 1 < 2", tw(16, 4, 5), false, 0x700, TRAP},
    {"tw 8 (greater), 1 < 2: no trap", tw(8, 4, 5), false, 0, 0},
    {"sc", SC, true, 0xc00, 0},
};

} // namespace

TEST_F(cpu_test, program_exceptions_save_srr0_srr1_and_enter_supervisor)
{
    for (const auto &c : program_cases) {
        SCOPED_TRACE(c.what);
        make();
        trap_vectors();
        code(0x1000, {c.insn, b(0)});
        // For a user case this is 0x7802, otherwise 0x3802. EE stays clear, or the closing branch
        // to itself would not halt the run.
        uint32_t msr = 0x1000 | 0x2000 | 0x800 | (c.user ? 0x4000 : 0) | 0x2; // ME FP FE0 (PR) RI
        s().msr = msr;
        s().gpr[3] = 0;
        s().gpr[4] = 1;
        s().gpr[5] = 2;
        EXPECT_EQ(run(100), stop_reason::halted);
        if (!c.vector) {
            // The instruction completed and the branch after it halted the run.
            EXPECT_EQ(s().pc, 0x1004u);
            continue;
        }
        EXPECT_EQ(s().pc, c.vector);
        // A system call saves the address after itself, so that rfi continues the program; a
        // program exception saves the address of the instruction that caused it.
        EXPECT_EQ(s().srr0, c.vector == 0xc00 ? 0x1004u : 0x1000u);
        // An illegal instruction in supervisor mode, for example, leaves 0x3802 | 0x80000 =
        // 0x83802.
        EXPECT_EQ(s().srr1, (msr & 0xffff) | c.srr1_bits);
        EXPECT_EQ(s().msr, 0x1000u); // only ME kept
    }
}

TEST_F(cpu_test, sprs_on_the_kernel_path_read_back_what_was_written)
{
    // Every SPR the kernel touches on the 750CL path reads back what was written.
    const unsigned sprs[] = {1, 8, 9, 18, 19, 25, 26, 27, 272, 273, 274, 275, 528, 543, 560, 575,
                             912, 919, 920, 952, 1008, 1011, 1013, 1019};
    for (unsigned spr : sprs) {
        SCOPED_TRACE(spr);
        make();
        trap_vectors();
        // XER (SPR 1) implements only its top three bits and the low byte count, so it gets a
        // value made of those. The other value has a zero low half, which keeps the enable bits of
        // DABR (1013) clear.
        uint32_t v = spr == 1 ? 0xe000007f : 0x12340000;
        s().gpr[3] = v;
        code(0x1000, {mtspr(spr, 3), mfspr(4, spr), b(0)});
        EXPECT_EQ(run(100), stop_reason::halted);
        // Reaching the third instruction proves that neither the move to nor the move from the SPR
        // trapped.
        EXPECT_EQ(s().pc, 0x1008u);
        EXPECT_EQ(s().gpr[4], v);
    }
    make();
    code(0x1000, {mfspr(4, 287), b(0)});
    run(10);
    EXPECT_EQ(s().gpr[4], 0x00087102u);
}

TEST_F(cpu_test, rfi_restores_only_the_architected_srr1_bits)
{
    code(0x1000, {RFI});
    code(0x2000, {b(0)});
    s().srr0 = 0x2000;
    // All high bits (POW, reason bits) and the low ones but EE, SE, BE, IP and translation.
    s().srr1 = 0xffff7909;
    // EE must be clear in the restored MSR for the branch at 0x2000 to halt, and IR clear for the
    // fetch to stay untranslated. Of the low half 0x7909 only the reserved bit 0x8 is dropped.
    EXPECT_EQ(run(10), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x2000u);
    EXPECT_EQ(s().msr, 0x7901u); // PR FP ME FE0 FE1 LE; no POW, no reserved bits
}

TEST_F(cpu_test, bus_error_raises_machine_check_after_the_access)
{
    trap_vectors();
    s().gpr[3] = 0x0d800000;
    code(0x1000, {lwz(4, 3, 0), NOP});
    EXPECT_EQ(run(10), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x200u);
    // SRR0 points past the load, unlike in a program exception, so a handler that returns with rfi
    // does not repeat the failing access.
    EXPECT_EQ(s().srr0, 0x1004u);
    EXPECT_EQ(s().srr1 & 0xffff0000, 0x00040000u);

    // A device access works and is seen by the device.
    make();
    s().gpr[3] = DEVICE;
    s().gpr[5] = 77;
    code(0x1000, {stw(5, 3, 0), lwz(4, 3, 0), b(0)});
    EXPECT_EQ(run(10), stop_reason::halted);
    EXPECT_EQ(s().gpr[4], 77u);
    EXPECT_EQ(bus.device_accesses, 2u);

    // With MSR[ME] clear the processor checkstops.
    make();
    s().msr = 0;
    s().gpr[3] = 0x0d800000;
    code(0x1000, {lwz(4, 3, 0)});
    EXPECT_EQ(run(10), stop_reason::checkstop);
}

TEST_F(cpu_test, alignment_and_fp_unavailable)
{
    trap_vectors();
    // lfd needs a word-aligned address, which 0x3002 is not. Opcode 50 is 110010 in binary: its
    // last bit gives 0 and its middle four 1001, or 9, so with rD 1 and rA 3 the expected DSISR is
    // 0x2423.
    s().gpr[3] = 0x3002;
    code(0x1000, {lfd(1, 3, 0)});
    EXPECT_EQ(run(10), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x600u);
    EXPECT_EQ(s().dar, 0x3002u);
    // D-form lfd (opcode 50): DSISR[17] = opcode bit 5, [18-21] = bits 1-4, then rD, rA.
    EXPECT_EQ(s().dsisr, (0u << 14) | (9u << 10) | (1u << 5) | 3u);
    EXPECT_EQ(s().srr1 & 0x30000000, 0u);

    // lmw with an unaligned address.
    make();
    trap_vectors();
    s().gpr[3] = 0x3001;
    code(0x1000, {D(46, 28, 3, 0)});
    run(10);
    EXPECT_EQ(s().pc, 0x600u);

    make();
    trap_vectors();
    s().msr = 0x1000; // FP off
    // The address is aligned here, so the missing FP bit is the only reason for an exception.
    s().gpr[3] = 0x3000;
    code(0x1000, {lfd(1, 3, 0)});
    run(10);
    EXPECT_EQ(s().pc, 0x800u);
    EXPECT_EQ(s().srr0, 0x1000u);
}

TEST_F(cpu_test, branch_to_itself_halts_only_with_interrupts_off)
{
    code(0x1000, {b(0)});
    EXPECT_EQ(run(1000), stop_reason::halted);
    // The branch is counted once: the run ends there instead of spinning up to its limit.
    EXPECT_EQ(cpu->instructions(), 1u);
    make();
    // With EE set an interrupt could still end the loop, so it must keep running until the limit
    // of 1000.
    s().msr |= 0x8000;
    s().pc = 0x1000;
    code(0x1000, {b(0)});
    EXPECT_EQ(run(1000), stop_reason::instruction_limit);
    EXPECT_EQ(cpu->instructions(), 1000u);
}

TEST_F(cpu_test, trace_exception_after_each_instruction_with_se)
{
    trap_vectors();
    s().msr |= 0x400;
    code(0x1000, {li(3, 1), li(4, 2)});
    EXPECT_EQ(run(10), stop_reason::halted);
    EXPECT_EQ(s().pc, 0xd00u);
    // The trace exception comes after the first li has completed, so SRR0 holds the next
    // instruction and r4 is still unset.
    EXPECT_EQ(s().srr0, 0x1004u);
    EXPECT_EQ(s().gpr[3], 1u);
    EXPECT_EQ(s().gpr[4], 0u);
}

TEST_F(cpu_test, instruction_breakpoint_stops_before_the_matching_instruction)
{
    trap_vectors();
    s().iabr = 0x1008 | 2; // BE, translation off
    code(0x1000, {li(3, 1), li(4, 2), li(5, 3), b(0)});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x1300u);
    // The breakpoint is taken before the instruction at 0x1008 runs: r4 is already written, r5 is
    // not, and SRR0 names the matching instruction itself.
    EXPECT_EQ(s().srr0, 0x1008u);
    EXPECT_EQ(s().gpr[4], 2u);
    EXPECT_EQ(s().gpr[5], 0u);
    // With TE set it matches only translated fetches.
    make();
    s().iabr = 0x1008 | 3;
    code(0x1000, {li(3, 1), li(4, 2), li(5, 3), b(0)});
    EXPECT_EQ(run(100), stop_reason::halted);
    // Translation is off, so nothing matches and the program reaches its closing branch.
    EXPECT_EQ(s().pc, 0x100cu);
}

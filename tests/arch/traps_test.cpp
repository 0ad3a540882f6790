// The program check, alignment, machine-check and watchpoint decisions on built register
// blocks: the user instructions emulated (the ones the console's processor runs itself are
// only reachable here), their signals, the FP-enabled codes, the NMI accounting and the
// data-breakpoint constraints.
#include <cstring>
#include <tests/shared/signal_queue.h>

#include <asm/cputable.h>
#include <asm/hardirq.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/sstep.h>
#include <asm/traps.h>
#include <hosted/cpu.h>
#include <hosted/harness.h>
#include <uapi/vorel/prctl.h>
#include <vorel/errno.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/thread_info.h>

#include "shared/kernel_boot.h"
#include "shared/user_memory.h"

using namespace vorel;

namespace {

// Feeds the exception code register blocks built by hand and judges it by what it leaves behind:
// registers, user memory and the signal queued on current. Instruction words come from two small
// encoders or are written out in full; user_at places one in user memory and points nip at it, and
// run takes it through program_check_exception and returns the signal number. The alignment cases
// call their handler directly, so they clear the queue themselves where an earlier signal would
// mislead. The FPSCR, NMI and watchpoint constraint tables need no instruction in memory.
constexpr u32 X(u32 xo, u32 rt, u32 ra, u32 rb, u32 rc = 0) { return 31u << 26 | rt << 21 | ra << 16 | rb << 11 | xo << 1 | rc; }
// The mask keeps a negative displacement from spilling into the register fields. D(50, 1, 3, 2) is
// 0xc8230002, lfd f1,2(r3).
constexpr u32 D(u32 op, u32 rt, u32 ra, s32 d) { return op << 26 | rt << 21 | ra << 16 | (u32(d) & 0xffff); }

struct prog_fixture : testing::Test {
    // Address of 64 user bytes in which byte i holds 0x40 + i, so a loaded value tells where it
    // was read: 0x42 comes from data + 2.
    unsigned long data = 0;
    void SetUp() override
    {
        test_kernel::boot();
        // The 750CL's row: paired singles and little-endian mode.
        if (!cur_cpu_spec)
            identify_cpu(0, HOSTED_PVR);
        u8 buf[64];
        for (int i = 0; i < 64; i++)
            buf[i] = u8(0x40 + i);
        data = reinterpret_cast<unsigned long>(test_user::place(buf, 64));
        current->thread_info.flags = 0;
        clear_queued_signals(current);
        // The programs are a user task's: their signals queue their information.
        was_kthread = current->flags & PF_KTHREAD;
        current->flags &= ~PF_KTHREAD;
    }
    void TearDown() override
    {
        current->thread_info.flags = 0;
        clear_queued_signals(current);
        if (was_kthread)
            current->flags |= PF_KTHREAD;
        mtmsr(MSR_KERNEL);
    }
    bool was_kthread = false;
    // A user block whose nip holds instr; reason in the saved MSR.
    pt_regs user_at(u32 instr, u32 reason)
    {
        pt_regs regs{};
        // The program check handler takes its cause from these saved MSR bits. Callers that test
        // something else pass 0 or another MSR bit, such as MSR_LE.
        regs.msr = MSR_USER | reason;
        regs.nip = reinterpret_cast<unsigned long>(test_user::place(&instr, 4));
        regs.trap = 0x700;
        return regs;
    }
    // The program check of instr from user mode: the signal sent (0 for none).
    int run(pt_regs &regs)
    {
        // A signal left by an earlier run in the same test would otherwise be reported for this
        // one.
        clear_queued_signals(current);
        program_check_exception(&regs);
        // Puts the live MSR back, whatever the handler left in it, before the test goes on.
        mtmsr(MSR_KERNEL);
        return queued_signal(current).si_signo;
    }
};

} // namespace

TEST_F(prog_fixture, pvr_read_is_emulated_and_continues)
{
    pt_regs regs = user_at(0x7c7f42a6, REASON_PRIVILEGED); // mfspr r3,287
    unsigned long nip = regs.nip;
    EXPECT_EQ(run(regs), 0);
    // SPR 287 is the processor version register, which user mode may not read, so the handler
    // supplies the value and steps past the instruction.
    EXPECT_EQ(regs.gpr[3], 0x00087102u);
    EXPECT_EQ(regs.nip, nip + 4);
}

TEST_F(prog_fixture, instructions_the_processor_lacks)
{
    // popcntb counts the ones of each byte apart, so 0xf0010307 gives 4, 1, 3 and 2 bits turned
    // into 0x04010203 byte by byte: 0xf0 has 4, 0x01 has 1, 0x03 has 2, 0x07 has 3. isel tests CR
    // bit 2, counted from the top and so 0x20000000, and takes rA when it is set, rB when clear;
    // an rA field of 0 means the value zero, not r0.
    struct {
        const char *name;
        u32 instr;
        u32 reason;
        u32 xer, cr, r3, r4, r5;
        u32 reg;       // the register to check
        u32 expect;
        // Zero stands for a register that keeps its input value. mcrxr moves the top four XER bits
        // into the named CR field and clears them: 0xa000007f leaves 0x7f, and field 2 of
        // 0xffffffff becomes 0xa, giving 0xffafffff.
        u32 xer_after, cr_after;
    } cases[] = {
        {"dcba", X(758, 0, 3, 4), REASON_ILLEGAL, 0, 0, 0, 0, 0, 3, 0, 0, 0},
        {"popcntb r3,r4", X(122, 4, 3, 0), REASON_ILLEGAL, 0, 0, 0, 0xf0010307, 0, 3, 0x04010203, 0, 0},
        {"isel r5,r3,r4,2 true", X(15, 5, 3, 4) | 2 << 6, REASON_ILLEGAL, 0, 0x20000000, 7, 9, 0, 5, 7, 0, 0x20000000},
        {"isel r5,r3,r4,2 false", X(15, 5, 3, 4) | 2 << 6, REASON_ILLEGAL, 0, 0, 7, 9, 0, 5, 9, 0, 0},
        {"isel r5,0,r4 true", X(15, 5, 0, 4) | 2 << 6, REASON_ILLEGAL, 0, 0x20000000, 7, 9, 0, 5, 0, 0, 0x20000000},
        {"mcrxr cr2", X(512, 2 << 2, 0, 0), REASON_ILLEGAL, 0xa000007f, 0xffffffff, 0, 0, 0, 3, 0, 0x7f, 0xffafffff},
        {"sync", X(598, 0, 0, 0), REASON_ILLEGAL, 0, 0, 0, 0, 0, 3, 0, 0, 0},
        {"lwsync", X(598, 1, 0, 0), REASON_ILLEGAL, 0, 0, 0, 0, 0, 3, 0, 0, 0},
    };
    for (auto &c : cases) {
        pt_regs regs = user_at(c.instr, c.reason);
        regs.xer = c.xer;
        regs.ccr = c.cr;
        regs.gpr[3] = c.r3;
        regs.gpr[4] = c.r4;
        regs.gpr[5] = c.r5;
        unsigned long nip = regs.nip;
        EXPECT_EQ(run(regs), 0) << c.name;
        EXPECT_EQ(regs.nip, nip + 4) << c.name;
        EXPECT_EQ(regs.gpr[c.reg], c.expect) << c.name;
        EXPECT_EQ(regs.xer, c.xer_after ? c.xer_after : c.xer) << c.name;
        EXPECT_EQ(regs.ccr, c.cr_after ? c.cr_after : c.cr) << c.name;
    }
}

TEST_F(prog_fixture, string_forms_through_user_memory)
{
    // lswi r5,r3,0: 32 bytes into r5..r12.
    pt_regs regs = user_at(X(597, 5, 3, 0), REASON_ILLEGAL);
    regs.gpr[3] = data;
    EXPECT_EQ(run(regs), 0);
    for (u32 i = 0; i < 8; i++) {
        // Bytes fill a register from its high end, so r5 gets 0x40414243.
        u32 b = 0x40 + 4 * i;
        EXPECT_EQ(regs.gpr[5 + i], b << 24 | (b + 1) << 16 | (b + 2) << 8 | (b + 3)) << i;
    }
    EXPECT_EQ(regs.gpr[13], 0u);
    // lswx r30,r3,r4 with XER 6: r30, then r31 two bytes (cleared first), nothing in r0.
    regs = user_at(X(533, 30, 3, 4), REASON_ILLEGAL);
    regs.gpr[3] = data;
    // The address is r3 + r4, data + 1, so the first byte is 0x41. Six bytes fill r30 and the
    // upper half of r31, whose old ones must be gone from the lower half.
    regs.gpr[4] = 1;
    regs.gpr[31] = 0xffffffff;
    regs.gpr[0] = 0x77;
    regs.xer = 6;
    EXPECT_EQ(run(regs), 0);
    EXPECT_EQ(regs.gpr[30], 0x41424344u);
    EXPECT_EQ(regs.gpr[31], 0x45460000u);
    EXPECT_EQ(regs.gpr[0], 0x77u);
    // stswi r30,r4,5 at data+40.
    regs = user_at(X(725, 30, 4, 5), REASON_ILLEGAL);
    regs.gpr[4] = data + 40;
    regs.gpr[30] = 0x01020304;
    regs.gpr[31] = 0x05060708;
    EXPECT_EQ(run(regs), 0);
    // Five bytes are all of r30 and the top byte of r31. The sixth, 0x40 + 45 = 0x6d, must still
    // be as it was placed.
    EXPECT_EQ(test_user::read(reinterpret_cast<void *>(data + 40), 6), std::string("\x01\x02\x03\x04\x05", 5) + "\x6d");
    // stswx wraps from r31 to r0.
    regs = user_at(X(661, 31, 4, 5), REASON_ILLEGAL);
    regs.gpr[4] = data + 48;
    regs.gpr[5] = 0;
    regs.gpr[31] = 0x11121314;
    regs.gpr[0] = 0x15161718;
    regs.xer = 6;
    EXPECT_EQ(run(regs), 0);
    EXPECT_EQ(test_user::read(reinterpret_cast<void *>(data + 48), 6), std::string("\x11\x12\x13\x14\x15\x16", 6));

    // lswx with rT equal to rA or rB is illegal.
    for (u32 instr : {X(533, 3, 3, 4), X(533, 4, 3, 4)}) {
        // The first word has rT equal to rA (r3), the second rT equal to rB (r4); either load
        // would overwrite part of its own address.
        regs = user_at(instr, REASON_ILLEGAL);
        regs.gpr[3] = data;
        regs.gpr[4] = 0;
        regs.xer = 4;
        EXPECT_EQ(run(regs), SIGILL);
        EXPECT_EQ(queued_signal(current).si_code, vorel::ILL_ILLOPC);
    }
    // No byte at or above the user limit: the whole range is refused before any access.
    regs = user_at(X(597, 5, 3, 0), REASON_ILLEGAL);
    regs.gpr[3] = 0xafbffff0; // 32 bytes would pass the limit
    EXPECT_EQ(run(regs), SIGSEGV);
    EXPECT_EQ(queued_signal(current).si_code, vorel::SEGV_MAPERR);
    // r5 still zero shows that nothing was loaded before the refusal.
    EXPECT_EQ(regs.gpr[5], 0u);
    regs = user_at(X(725, 5, 3, 0), REASON_ILLEGAL);
    regs.gpr[3] = 0xc0000000u;
    EXPECT_EQ(run(regs), SIGSEGV);
    // A user page that is not there: SIGSEGV code 1 at the instruction.
    regs = user_at(X(597, 5, 3, 4), REASON_ILLEGAL);
    regs.gpr[3] = reinterpret_cast<unsigned long>(test_user::unmapped());
    EXPECT_EQ(run(regs), SIGSEGV);
    EXPECT_EQ(queued_signal(current).fault.addr, regs.nip);
}

TEST_F(prog_fixture, gqr_moves_follow_fpu_ownership)
{
    // The GQRs have consecutive SPR numbers, and the low five bits of the number sit at bit 16.
    // The base word names GQR0 with 0x10 there, so or-ing in 3 makes it 0x13, GQR3.
    constexpr u32 MFSPR_GQR3_R5 = 0x7c10e2a6 | 5 << 21 | 3 << 16;
    constexpr u32 MTSPR_GQR6_R5 = 0x7c10e3a6 | 5 << 21 | 6 << 16;
    // The saved word and the live register get different values, so the result shows which one was
    // read.
    current->thread.gqr[3] = 0x33330000;
    hosted_cpu.spr[SPRN_GQR0 + 3] = 0x00003333;
    pt_regs regs = user_at(MFSPR_GQR3_R5, REASON_PRIVILEGED);
    EXPECT_EQ(run(regs), 0);
    EXPECT_EQ(regs.gpr[5], 0x33330000u) << "the saved word while the task does not own the FPU";
    regs = user_at(MFSPR_GQR3_R5, REASON_PRIVILEGED);
    regs.msr |= MSR_FP;
    EXPECT_EQ(run(regs), 0);
    EXPECT_EQ(regs.gpr[5], 0x00003333u) << "the register while it does";
    regs = user_at(MTSPR_GQR6_R5, REASON_PRIVILEGED);
    regs.gpr[5] = 0x66;
    EXPECT_EQ(run(regs), 0);
    EXPECT_EQ(current->thread.gqr[6], 0x66u);
    regs = user_at(MTSPR_GQR6_R5, REASON_PRIVILEGED);
    regs.msr |= MSR_FP;
    regs.gpr[5] = 0x6600;
    EXPECT_EQ(run(regs), 0);
    EXPECT_EQ(hosted_cpu.spr[SPRN_GQR0 + 6], 0x6600u);
    // Writing the live register must leave the saved word at the 0x66 of the case before.
    EXPECT_EQ(current->thread.gqr[6], 0x66u);
}

TEST_F(prog_fixture, refused_instructions_signal)
{
    struct {
        const char *name;
        u32 instr, reason;
        int sig, code;
    } cases[] = {
        {"mfmsr from user", X(83, 3, 0, 0), REASON_PRIVILEGED, SIGILL, vorel::ILL_PRVOPC},
        {"mfspr of HID0", 0x7c70faa6, REASON_PRIVILEGED, SIGILL, vorel::ILL_PRVOPC},
        {"an illegal word", 0x00000000, REASON_ILLEGAL, SIGILL, vorel::ILL_ILLOPC},
        {"a user trap", D(3, 31, 0, 0), REASON_TRAP, SIGTRAP, vorel::TRAP_BRKPT},
    };
    for (auto &c : cases) {
        pt_regs regs = user_at(c.instr, c.reason);
        unsigned long nip = regs.nip;
        EXPECT_EQ(run(regs), c.sig) << c.name;
        EXPECT_EQ(queued_signal(current).si_code, c.code) << c.name;
        // Nothing was emulated, so nip stays on the instruction, and the signal names that same
        // address.
        EXPECT_EQ(queued_signal(current).fault.addr, nip) << c.name;
        EXPECT_EQ(regs.nip, nip) << c.name;
    }
    // An instruction word that cannot be read: SIGSEGV code 1.
    pt_regs regs{};
    regs.msr = MSR_USER | REASON_ILLEGAL;
    regs.nip = reinterpret_cast<unsigned long>(test_user::unmapped());
    EXPECT_EQ(run(regs), SIGSEGV);
    EXPECT_EQ(queued_signal(current).si_code, vorel::SEGV_MAPERR);
}

TEST_F(prog_fixture, an_emulated_instruction_reports_its_step)
{
    pt_regs regs = user_at(0x7c7f42a6, REASON_PRIVILEGED);
    // The processor does not trace an instruction that the handler carries out in its place, so
    // the handler has to report the step. It does so after moving nip on, which is why the signal
    // names nip + 4, and it clears the trace bits in the saved MSR.
    regs.msr |= MSR_SE;
    unsigned long nip = regs.nip;
    EXPECT_EQ(run(regs), SIGTRAP);
    EXPECT_EQ(queued_signal(current).si_code, vorel::TRAP_TRACE);
    EXPECT_EQ(queued_signal(current).fault.addr, nip + 4);
    EXPECT_EQ(regs.msr & (MSR_SE | MSR_BE), 0u);
}

TEST(fp_enabled, codes_by_fpscr_state)
{
    struct {
        const char *name;
        // Each status bit is its enable bit shifted left by 22: zero divide is 0x04000000 with
        // enable 0x10. An exception counts when both are set, and rows with two such pairs fix
        // which is chosen. Zero-divide status with the inexact enable 0x08 forms no pair, so the
        // code is unknown.
        u32 fpscr;
        int code;
    } cases[] = {
        {"zero divide", 0x04000010, vorel::FPE_FLTDIV},
        {"zero divide before inexact", 0x04000010 | 0x02000008, vorel::FPE_FLTDIV},
        {"inexact", 0x02000008, vorel::FPE_FLTRES},
        {"invalid before overflow", 0x20000080 | 0x10000040, vorel::FPE_FLTINV},
        {"overflow", 0x10000040, vorel::FPE_FLTOVF},
        {"underflow", 0x08000020, vorel::FPE_FLTUND},
        {"overflow before underflow", 0x18000060, vorel::FPE_FLTOVF},
        {"exception without its enable", 0x04000000 | 0x08, vorel::FPE_FLTUNK},
        {"nothing enabled", 0x3e000000, vorel::FPE_FLTUNK},
    };
    for (auto &c : cases)
        EXPECT_EQ(__parse_fpscr(c.fpscr), c.code) << c.name;
}

TEST_F(prog_fixture, an_fp_enabled_exception_flushes_the_state_first)
{
    // The task owns the FPU: the live FPSCR (divide by zero, enabled) decides.
    mtmsr(MSR_KERNEL | MSR_FP);
    hosted_cpu.fpscr = 0x84000010;
    // A saved copy of zero would decode to FPE_FLTUNK, so the divide code below can appear only if
    // the live value was saved first.
    current->thread.fp_state.fpscr = 0;
    mtmsr(MSR_KERNEL);
    pt_regs regs = user_at(0, REASON_FP);
    regs.msr |= MSR_FP | MSR_FE0;
    current->thread.regs = &regs;
    EXPECT_EQ(run(regs), SIGFPE);
    EXPECT_EQ(queued_signal(current).si_code, vorel::FPE_FLTDIV);
    EXPECT_EQ(queued_signal(current).fault.addr, regs.nip);
    EXPECT_EQ(u32(current->thread.fp_state.fpscr), 0x84000010u);
    // regs is a local of this test, so the task must not keep a pointer to it.
    current->thread.regs = nullptr;
}

// ---- alignment ----

TEST_F(prog_fixture, alignment_fixes_refuses_and_signals)
{
    // lfd f1,2(r3) on a misaligned address: redone, nip + 4.
    pt_regs regs = user_at(D(50, 1, 3, 2), 0);
    regs.trap = 0x600;
    regs.gpr[3] = data;
    regs.dar = data + 2;
    unsigned long nip = regs.nip;
    alignment_exception(&regs);
    EXPECT_EQ(queued_signal(current).si_signo, 0);
    EXPECT_EQ(regs.nip, nip + 4);
    // The eight bytes from data + 2, 0x42 to 0x49, high end first.
    EXPECT_EQ(current->thread.fp_state.fpr[1], 0x4243444546474849ull);
    // A misaligned lwarx is a bus error.
    regs = user_at(X(20, 5, 3, 0), 0);
    regs.gpr[3] = data + 2;
    regs.dar = data + 2;
    alignment_exception(&regs);
    EXPECT_EQ(queued_signal(current).si_signo, SIGBUS);
    EXPECT_EQ(queued_signal(current).si_code, vorel::BUS_ADRALN);
    EXPECT_EQ(queued_signal(current).fault.addr, data + 2);
    // The task asked for SIGBUS: no emulation.
    clear_queued_signals(current);
    current->thread.align_ctl = PR_UNALIGN_SIGBUS;
    regs = user_at(D(50, 1, 3, 2), 0);
    regs.gpr[3] = data;
    regs.dar = data + 2;
    // The first case left its loaded value here; zero afterwards shows that this time nothing was
    // loaded.
    current->thread.fp_state.fpr[1] = 0;
    alignment_exception(&regs);
    // Reset at once, because the next case needs the emulation to be tried.
    current->thread.align_ctl = 0;
    EXPECT_EQ(queued_signal(current).si_signo, SIGBUS);
    EXPECT_EQ(current->thread.fp_state.fpr[1], 0u);
    // A fault while redoing it: SIGSEGV code 2.
    clear_queued_signals(current);
    regs = user_at(D(50, 1, 3, 2), 0);
    regs.gpr[3] = reinterpret_cast<unsigned long>(test_user::unmapped());
    alignment_exception(&regs);
    EXPECT_EQ(queued_signal(current).si_signo, SIGSEGV);
    EXPECT_EQ(queued_signal(current).si_code, vorel::SEGV_ACCERR);
    // Little-endian on a processor that runs little-endian itself: not redone.
    clear_queued_signals(current);
    regs = user_at(D(50, 1, 3, 2), MSR_LE);
    regs.gpr[3] = data;
    EXPECT_EQ(fix_alignment(&regs), -EIO);
    regs = user_at(X(1014, 0, 0, 3), 0); // dcbz from user: done
    // dcbz clears the whole 32-byte block that holds the address, so data + 33 rounds down to data
    // + 32. This relies on data itself lying on a 32-byte boundary.
    regs.gpr[3] = data + 33;
    EXPECT_EQ(fix_alignment(&regs), 1);
    EXPECT_EQ(test_user::read(reinterpret_cast<void *>(data + 32), 32), std::string(32, '\0'));
    regs = user_at(X(83, 3, 0, 0), 0); // not a memory form
    EXPECT_EQ(fix_alignment(&regs), -EINVAL);
}

// ---- NMI accounting ----

TEST(nmi, entry_at_the_deepest_nmi_level_is_a_bug_and_exit_restores_the_count)
{
    test_kernel::boot();
    pt_regs regs{};
    int before = preempt_count();
    interrupt_nmi_enter_prepare(&regs);
    // One NMI level, 0x100000, plus 0x10000 for one hard interrupt level.
    EXPECT_EQ(preempt_count(), before + 0x110000);
    EXPECT_TRUE(in_nmi());
    interrupt_nmi_exit_prepare(&regs);
    EXPECT_EQ(preempt_count(), before);
    // EXPECT_DEATH runs its statement in a child process, so the count set there does not reach
    // the tests that follow. 0xf00000 fills the four-bit NMI field, and one more level would carry
    // out of it.
    EXPECT_DEATH(
        {
            preempt_count_set(before | 0xf00000);
            interrupt_nmi_enter_prepare(&regs);
        },
        "bug trap at arch/powerpc/kernel/traps.cpp");
    // With a count of 0 there is no NMI level to leave, and taking one off would underflow.
    EXPECT_DEATH(
        {
            preempt_count_set(0);
            interrupt_nmi_exit_prepare(&regs);
        },
        "bug trap at arch/powerpc/kernel/traps.cpp");
}

// ---- watchpoints ----

TEST(watchpoint, constraints)
{
    test_kernel::boot();
    constexpr u16 R = HW_BRK_TYPE_READ, W = HW_BRK_TYPE_WRITE, U = HW_BRK_TYPE_USER, K = HW_BRK_TYPE_KERNEL;
    struct {
        const char *name;
        bool user;
        // Here 1 stands for a word that was read and 0 for one that could not be. Without the
        // instruction the hit is accepted, even though its address lies far from the watch.
        u32 instr;
        int type, size;
        // Access and watch are compared as ranges: a 32-byte cache operation at 0x1000 reaches
        // 0x101f and so hits 0x1010, while a 16-byte load at 0x1000 ends at 0x100f and misses
        // 0x101c.
        unsigned long ea;
        u16 brk_type;
        unsigned long addr, len;
        // extraneous marks an access that misses the watched bytes but shares their 8-byte
        // granule. With 0x1000 and 0x1001 watched, a load at 0x1004 is extraneous, while one at
        // 0x1008 is neither valid nor extraneous.
        bool valid, extraneous;
    } cases[] = {
        {"load in range", true, 1, LOAD, 4, 0x1000, R | U, 0x1000, 4, true, false},
        {"load, write-only watch", true, 1, LOAD, 4, 0x1000, W | U, 0x1000, 4, false, false},
        {"store, write watch", true, 1, STORE, 2, 0x1002, W | U, 0x1000, 4, true, false},
        {"reservation load", true, 1, LARX, 4, 0x1000, R | U, 0x1000, 4, true, false},
        {"conditional store needs write", true, 1, STCX, 4, 0x1000, R | U, 0x1000, 4, false, false},
        {"cache op needs write", true, 1, CACHEOP, 32, 0x1000, W | U, 0x1010, 4, true, false},
        {"user hit of a kernel-only watch", true, 1, LOAD, 4, 0x1000, R | K, 0x1000, 4, false, false},
        {"kernel hit of a user-only watch", false, 1, LOAD, 4, 0x1000, R | U, 0x1000, 4, false, false},
        {"kernel hit", false, 1, LOAD, 4, 0x1000, R | K, 0x1000, 4, true, false},
        {"no overlap, same granule", true, 1, LOAD, 4, 0x1004, R | U, 0x1000, 2, false, true},
        {"no overlap, other granule", true, 1, LOAD, 4, 0x1008, R | U, 0x1000, 2, false, false},
        {"16-byte access widens to 16", true, 1, LOAD_FP, 16, 0x1010, R | U, 0x1018, 2, true, false},
        {"16-byte near miss", true, 1, LOAD_FP, 16, 0x1000, R | U, 0x101c, 2, false, false},
        {"unknown type with the type allowed", true, 1, UNKNOWN, 0, 0x5000, R | U, 0x1000, 4, true, false},
        {"instruction not readable", false, 0, LOAD, 4, 0x5000, 0, 0x1000, 4, true, false},
    };
    for (auto &c : cases) {
        pt_regs regs{};
        regs.msr = c.user ? MSR_USER : MSR_KERNEL;
        // Built anew for each row, because wp_check_constraints reports an extraneous hit by
        // setting a bit in info.type.
        arch_hw_breakpoint info{};
        info.address = c.addr;
        info.len = u16(c.len);
        info.type = c.brk_type;
        EXPECT_EQ(wp_check_constraints(&regs, c.instr, c.ea, c.type, c.size, &info), c.valid) << c.name;
        EXPECT_EQ((info.type & HW_BRK_TYPE_EXTRANEOUS_IRQ) != 0, c.extraneous) << c.name;
    }
}

TEST_F(prog_fixture, watchpoint_detail_decodes_the_instruction_at_nip)
{
    pt_regs regs = user_at(X(1014, 0, 3, 4), 0); // dcbz r3,r4
    regs.gpr[3] = 0x1000;
    regs.gpr[4] = 0x2f;
    u32 instr;
    int type = -1, size = -1;
    unsigned long ea = 0;
    wp_get_instr_detail(&regs, &instr, &type, &size, &ea);
    EXPECT_EQ(instr, X(1014, 0, 3, 4));
    EXPECT_EQ(type, int(CACHEOP));
    EXPECT_EQ(size, 32);
    // r3 + r4 is 0x102f; for a cache operation the address is rounded down to the start of its
    // 32-byte block.
    EXPECT_EQ(ea, 0x1020u);
    regs.nip = reinterpret_cast<unsigned long>(test_user::unmapped());
    wp_get_instr_detail(&regs, &instr, &type, &size, &ea);
    // Zero is the value that the constraint check takes to mean an unreadable instruction.
    EXPECT_EQ(instr, 0u);
}

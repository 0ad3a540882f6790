// The processor side of a task in the hosted build: the lazy FP load on the FP-unavailable
// vector and the save when the task gives the FPU up (with the paired-single halves and the
// GQRs), the fatal kernel use of the FPU, the exec reset, the data breakpoint and its match,
// and the prctl back ends.
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/switch_to.h>
#include <asm/traps.h>
#include <hosted/cpu.h>
#include <hosted/fpu.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/user_memory.h>
#include <tests/shared/signal_queue.h>
#include <uapi/vorel/prctl.h>
#include <vorel/errno.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/signal.h>

using namespace vorel;

namespace {

// Gives each seed, register and half its own value, so a register that is missed, swapped or taken
// from the wrong half shows up. Seed 1, register 5, half 1 gives 0x40010105 in the high word and
// 0xfffffffa, the complement of 5, in the low word.
u64 fpr_pattern(u32 seed, int i, int half) { return (u64(0x40000000u + (seed << 16) + (u32(half) << 8) + u32(i)) << 32) | ~u32(i); }

// The booted kernel's current task with a user register block of its own in user mode.
struct user_task : testing::Test {
    // The task's register pointer is aimed at this member for the length of one test, so it has to
    // be put back before the fixture object is destroyed.
    pt_regs regs{};
    pt_regs *saved_regs = nullptr;
    void SetUp() override
    {
        test_kernel::boot();
        // Read after the boot, since current and its thread record belong to the booted kernel.
        saved_regs = current->thread.regs;
        regs.msr = MSR_USER;
        current->thread.regs = &regs;
        // Exception mode from an earlier test would otherwise carry over, because the same task
        // runs them all.
        current->thread.fpexc_mode = 0;
    }
    void TearDown() override { current->thread.regs = saved_regs; }
    // Writes only the task's saved record, never the live registers in hosted_cpu. A test can
    // therefore tell a load (record to CPU) from a save (CPU to record) by which side holds which
    // seed.
    static void fill(u32 seed)
    {
        arch_thread &t = current->thread;
        for (int i = 0; i < 32; i++) {
            t.fp_state.fpr[i] = fpr_pattern(seed, i, 0);
            t.fp_ps1[i] = fpr_pattern(seed, i, 1);
        }
        // The seed sits in the low bits, so seed 1 gives 0x02000001, and gqr[5] becomes 0x10005 in
        // the same way.
        t.fp_state.fpscr = 0x02000000u | seed;
        for (int i = 0; i < 8; i++)
            t.gqr[i] = (seed << 16) | u32(i);
    }
};

} // namespace

TEST_F(user_task, the_first_fp_use_loads_the_state_and_giving_up_saves_it_whole)
{
    arch_thread &t = current->thread;
    fill(1);
    // The mode is stored in the task first. The MSR bits FE0 and FE1 appear only when the vector
    // hands over the FPU, which the checks before and after the next call tell apart.
    ASSERT_EQ(set_fpexc_mode(current, PR_FP_EXC_PRECISE), 0);
    EXPECT_FALSE(regs.msr & (MSR_FE0 | MSR_FE1)) << "not applied while the task does not own the FPU";
    hosted_fp_unavailable(&regs);
    EXPECT_EQ(regs.msr & (MSR_FP | MSR_FE0 | MSR_FE1), MSR_FP | MSR_FE0 | MSR_FE1);
    EXPECT_EQ(t.load_fp, 1);
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(hosted_cpu.fpr[i], fpr_pattern(1, i, 0)) << i;
        EXPECT_EQ(hosted_cpu.ps1[i], fpr_pattern(1, i, 1)) << i;
    }
    EXPECT_EQ(hosted_cpu.fpscr, 0x02000001u);
    EXPECT_EQ(hosted_cpu.spr[SPRN_GQR0 + 5], 0x10005u);

    // The program changes its registers; the switch-out saves them over the record.
    for (int i = 0; i < 32; i++) {
        // Only the live registers move to seed 2. The record still holds seed 1, so finding seed 2
        // there later proves that the save happened.
        hosted_cpu.fpr[i] = fpr_pattern(2, i, 0);
        hosted_cpu.ps1[i] = fpr_pattern(2, i, 1);
    }
    // Just one GQR is changed: after the save, gqr[7] must be the new value while gqr[6] is still
    // 0x10006 from the load.
    hosted_cpu.spr[SPRN_GQR0 + 7] = 0xabcd;
    ASSERT_EQ(set_fpexc_mode(current, PR_FP_EXC_ASYNC), 0);
    EXPECT_EQ(regs.msr & (MSR_FE0 | MSR_FE1), MSR_FE0) << "replaced at once while it owns the FPU";
    // Ownership is read from MSR_FP in the task's registers. Giving up clears it with both
    // exception-mode bits, so the next FP instruction takes the unavailable vector again.
    giveup_all(current);
    EXPECT_FALSE(regs.msr & (MSR_FP | MSR_FE0 | MSR_FE1));
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(t.fp_state.fpr[i], fpr_pattern(2, i, 0)) << i;
        EXPECT_EQ(t.fp_ps1[i], fpr_pattern(2, i, 1)) << i;
    }
    EXPECT_EQ(t.gqr[7], 0xabcdu);
    EXPECT_EQ(t.gqr[6], 0x10006u);
    // A task that does not own the FPU has nothing to save: the record stays.
    t.fp_ps1[3] = 77;
    // MSR_FP is already clear here. If either call saved regardless, the live seed 2 value would
    // overwrite the 77.
    giveup_all(current);
    flush_fp_to_thread(current);
    EXPECT_EQ(t.fp_ps1[3], 77u);
}

TEST_F(user_task, kernel_fpu_use_saves_the_owner_first_and_is_fatal_with_msr_fp_clear)
{
    fill(3);
    hosted_fp_unavailable(&regs);
    // Changed in the live register alone, so 0x1234 can reach the task's record only through the
    // save made by enable_kernel_fp.
    hosted_cpu.ps1[9] = 0x1234;
    // Preemption stays off while the kernel holds the FPU, since a task switch in between could
    // hand the live registers to another task.
    preempt_disable();
    enable_kernel_fp();
    EXPECT_FALSE(regs.msr & MSR_FP) << "the task gave the FPU up";
    EXPECT_EQ(current->thread.fp_ps1[9], 0x1234u);
    EXPECT_TRUE(mfmsr() & MSR_FP);
    preempt_enable();

    pt_regs kregs{};
    // A register block without user mode makes the vector see a kernel-mode use, which has no task
    // state to load. The death check runs in a child process, so this process goes on.
    kregs.msr = MSR_KERNEL;
    EXPECT_DEATH(hosted_fp_unavailable(&kregs), "Unrecoverable FP Unavailable Exception");
    // enable_kernel_fp left MSR_FP set in the hosted CPU. It has to be cleared for the store below
    // to find the FPU unavailable.
    hosted_cpu.msr &= ~MSR_FP;
    thread_fp_state s{};
    EXPECT_DEATH(store_fp_state(&s), "floating-point unavailable in kernel mode");
}

TEST_F(user_task, start_thread_resets_the_registers_and_the_whole_fp_state)
{
    arch_thread &t = current->thread;
    fill(4);
    // The FP state and the load counter are made nonzero first, so that the zero checks after
    // start_thread mean something.
    t.load_fp = 1;
    for (int i = 0; i < 32; i++)
        regs.gpr[i] = 0x100 + u32(i);
    regs.ctr = regs.link = regs.xer = regs.ccr = 5;
    // FP and little-endian mode are set on purpose: the expected 0xd032 contains neither bit, so a
    // new program starts big-endian and without the FPU.
    regs.msr = MSR_USER | MSR_FP | MSR_LE;
    start_thread(&regs, 0x10000100, 0x7fff0000);
    EXPECT_EQ(regs.gpr[0], 0x100u) << "r0 is left as it is";
    EXPECT_EQ(regs.gpr[1], 0x7fff0000u);
    for (int i = 2; i < 32; i++)
        EXPECT_EQ(regs.gpr[i], 0u) << i;
    // One check covers four registers, as the OR is zero only if each of them is.
    EXPECT_EQ(regs.ctr | regs.link | regs.xer | regs.ccr, 0u);
    EXPECT_EQ(regs.nip, 0x10000100u);
    EXPECT_EQ(regs.msr, 0xd032u);
    EXPECT_EQ(t.load_fp, 0);
    static const thread_fp_state zero = {};
    EXPECT_EQ(memcmp(&t.fp_state, &zero, sizeof(zero)), 0);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(t.fp_ps1[i], 0u) << "ps1 of f" << i;
    EXPECT_EQ(t.fp_save_area, nullptr);
}

TEST_F(user_task, the_data_breakpoint_follows_the_task_and_a_match_sends_sigtrap)
{
    arch_hw_breakpoint brk = {};
    brk.address = 0x10002000;
    brk.type = HW_BRK_TYPE_DABR;
    brk.len = 8;
    current->thread.hw_brk = brk;
    // The record in the task and the register are set separately: this call loads the register,
    // and thread.hw_brk is what the match handler is later seen to clear.
    __set_breakpoint(0, &brk);
    // The type occupies the low three bits below the 8-byte aligned address, so 0x10002000 with
    // type 7 reads 0x10002007.
    EXPECT_EQ(mfspr<SPRN_DABR>(), 0x10002007u);
    suspend_breakpoints();
    EXPECT_EQ(mfspr<SPRN_DABR>(), 0u);
    restore_breakpoints();
    EXPECT_EQ(mfspr<SPRN_DABR>(), 0x10002007u);

    // The access hits 4 bytes into the watched range 0x10002000 to 0x10002007. The signal must
    // report this address and not the start of the range.
    regs.dar = 0x10002004;
    regs.dsisr = 0x00400000;
    clear_queued_signals(current);
    as_user_task user;
    do_break(&regs);
    EXPECT_EQ(current->thread.trap_nr, 4u);
    EXPECT_EQ(queued_signal(current).si_signo, SIGTRAP);
    EXPECT_EQ(queued_signal(current).si_code, vorel::TRAP_HWBKPT);
    EXPECT_EQ(queued_signal(current).fault.addr, 0x10002004u);
    EXPECT_EQ(mfspr<SPRN_DABR>(), 0u) << "disabled after the match";
    EXPECT_EQ(current->thread.hw_brk.address, 0u);
    EXPECT_TRUE(current->thread.hw_brk.flags & HW_BRK_FLAG_DISABLED);

    // The match above wiped the task's breakpoint, so it is armed again to give flush_thread
    // something to clear.
    current->thread.hw_brk = brk;
    __set_breakpoint(0, &brk);
    flush_thread();
    EXPECT_EQ(mfspr<SPRN_DABR>(), 0u) << "exec clears it";
    EXPECT_EQ(current->thread.hw_brk.address, 0u);
    // The queue belongs to the shared task. Emptying it keeps the SIGTRAP from reaching a later
    // test.
    clear_queued_signals(current);
}

namespace {

enum class op { set_fpexc, set_endian, set_unalign };
struct prctl_case {
    op what;
    unsigned val;
    int ret;        // of the set
    int read;       // what the get then reads (-1: the get is not checked)
    // The MSR_LE bit expected in the user registers, compared only for the set_endian rows.
    unsigned long msr_le;
};
// The rows run in order on one task, so a refused row expects what the last accepted one left.
// After PR_FP_EXC_NONRECOV reads back 1, the value 4 is refused and the get still reads 1.
// Reordering rows within a kind changes their expected results.
constexpr prctl_case prctl_cases[] = {
    {op::set_fpexc, PR_FP_EXC_PRECISE, 0, 3, 0},
    {op::set_fpexc, PR_FP_EXC_NONRECOV, 0, 1, 0},
    {op::set_fpexc, 4, -EINVAL, 1, 0},                     // unchanged: still 1
    {op::set_fpexc, PR_FP_EXC_SW_ENABLE, -EINVAL, 1, 0},
    {op::set_fpexc, PR_FP_EXC_SW_ENABLE | 1, -EINVAL, 1, 0},
    {op::set_endian, PR_ENDIAN_LITTLE, -EINVAL, 0, 0},
    {op::set_endian, PR_ENDIAN_PPC_LITTLE, 0, 2, MSR_LE},
    {op::set_endian, 3, -EINVAL, 2, MSR_LE},
    {op::set_endian, PR_ENDIAN_BIG, 0, 0, 0},
    {op::set_unalign, PR_UNALIGN_SIGBUS, 0, 2, 0},
    {op::set_unalign, PR_UNALIGN_NOPRINT | PR_UNALIGN_SIGBUS, 0, 3, 0},
};

} // namespace

TEST_F(user_task, prctl_back_ends_set_read_back_and_refuse_bad_values_and_pointers)
{
    task_struct *t = current;
    auto *word = static_cast<u32 *>(test_user::place(nullptr, 4));
    void *bad = test_user::unmapped();
    for (const auto &c : prctl_cases) {
        int ret = 0, got = 0;
        switch (c.what) {
        case op::set_fpexc:
            ret = set_fpexc_mode(t, c.val);
            // The get runs even after a refused set, which is how a row shows that the old value
            // survived.
            got = get_fpexc_mode(t, reinterpret_cast<unsigned long>(word));
            EXPECT_EQ(get_fpexc_mode(t, reinterpret_cast<unsigned long>(bad)), -EFAULT);
            break;
        case op::set_endian:
            ret = set_endian(t, c.val);
            got = get_endian(t, reinterpret_cast<unsigned long>(word));
            EXPECT_EQ(get_endian(t, reinterpret_cast<unsigned long>(bad)), -EFAULT);
            EXPECT_EQ(regs.msr & MSR_LE, c.msr_le) << c.val;
            break;
        case op::set_unalign:
            ret = set_unalign_ctl(t, c.val);
            got = get_unalign_ctl(t, reinterpret_cast<unsigned long>(word));
            EXPECT_EQ(get_unalign_ctl(t, reinterpret_cast<unsigned long>(bad)), -EFAULT);
            break;
        }
        EXPECT_EQ(ret, c.ret) << int(c.what) << " " << c.val;
        EXPECT_EQ(got, 0);
        u32 v = 0;
        // The result is fetched from user memory, since the get reports through the pointer and
        // returns only a status.
        memcpy(&v, test_user::read(word, 4).data(), 4);
        EXPECT_EQ(int(v), c.read) << int(c.what) << " " << c.val;
    }
    // Beyond the user limit, and without user registers.
    EXPECT_EQ(get_fpexc_mode(t, 0xfffffffe), -EFAULT);
    // Without a register block there is no MSR to hold the endian mode, so both calls refuse. This
    // comes last because the gets and sets above need the block; TearDown restores the pointer.
    current->thread.regs = nullptr;
    EXPECT_EQ(set_endian(t, PR_ENDIAN_BIG), -EINVAL);
    EXPECT_EQ(get_endian(t, reinterpret_cast<unsigned long>(word)), -EINVAL);
}

// The exception entry's shared parts on the host: the exit preparation's decisions (the work
// loop toward user space, the preemption point and the stack-store completion toward the
// kernel), the external interrupt's dispatch and stack choice, the architecture lines of
// /proc/interrupts, and the oops and fault texts.
#include <asm/hardirq.h>
#include <tests/shared/signal_queue.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <hosted/harness.h>
#include <hosted/irq.h>
#include <hosted/uaccess.h>
#include <vorel/panic.h>
#include <vorel/preempt.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/thread_info.h>

#include "shared/irq_source.h"
#include "shared/kernel_boot.h"
#include "shared/printk_capture.h"

using namespace vorel;

namespace {

constexpr unsigned long SIGPENDING = 1ul << tif_sigpending;
constexpr unsigned long RESCHED = 1ul << tif_need_resched;
constexpr unsigned long LAZY = 1ul << tif_need_resched_lazy;
constexpr unsigned long NOTIFY_RESUME = 1ul << tif_notify_resume;
constexpr unsigned long STACK_STORE = 1ul << tif_emulate_stack_store;

struct exit_case {
    const char *what;
    unsigned long flags;  // thread flags before the exit
    unsigned long ret;    // the preparation's result
    unsigned long after;  // thread flags after it
};

// Toward user space every work bit is served and the loop ends with none set; a pending signal
// asks for the whole register block to be reloaded (0x800).
constexpr exit_case user_cases[] = {
    {"no work", 0, 0, 0},
    {"reschedule", RESCHED, 0, 0},
    {"lazy reschedule counts toward user", LAZY, 0, 0},
    {"signal", SIGPENDING, 0x800, 0},
    {"notify resume", NOTIFY_RESUME, 0, 0},
    {"reschedule and signal", RESCHED | SIGPENDING, 0x800, 0},
    {"a bit that is no work stays", STACK_STORE, 0, STACK_STORE},
};

// The kernel is booted: the exit runs the scheduler's entry points.
struct exit_fixture : testing::Test {
    pt_regs *saved_regs = nullptr;
    void SetUp() override
    {
        test_kernel::boot();
        // The signal work takes the task's own saved user block.
        saved_regs = current->thread.regs;
        current->thread.regs = task_pt_regs(current);
        current->thread_info.flags = 0;
    }
    void TearDown() override
    {
        current->thread.regs = saved_regs;
        current->thread_info.flags = 0;
        preempt_count_set(0);
        mtmsr(MSR_KERNEL | MSR_EE);
    }
};

} // namespace

TEST_F(exit_fixture, user_work_loop_serves_every_bit_and_ends_with_interrupts_and_ri_off)
{
    for (auto &c : user_cases) {
        clear_queued_signals(current);
        current->thread_info.flags = c.flags;
        pt_regs &regs = *current->thread.regs;
        regs = {};
        regs.msr = MSR_USER;
        mtmsr(MSR_KERNEL);
        EXPECT_EQ(interrupt_exit_user_prepare(&regs), c.ret) << c.what;
        EXPECT_EQ(current->thread_info.flags, c.after) << c.what;
        EXPECT_EQ(mfmsr() & (MSR_EE | MSR_RI), 0u) << c.what;
    }
}

// Rescheduling always comes before a signal: the first pass only schedules, so a signal that
// the scheduling pass raised is still delivered on the next pass of the same loop.
TEST_F(exit_fixture, user_work_loop_reschedules_before_signals)
{
    static int passes;
    passes = 0;
    // The work of the first pass (schedule) raises a signal; the loop must see it.  The source
    // is set up first: installing its handler ends a descriptor-locked section, a preemption
    // point that would take the reschedule request.
    test_irq::set_external([](pt_regs *) {
        passes++;
        set_thread_flag(tif_sigpending);
        hosted_set_external_level(false);
    });
    current->thread_info.flags = RESCHED;
    hosted_set_external_level(true); // taken when the loop enables interrupts
    mtmsr(MSR_KERNEL);
    pt_regs &regs = *current->thread.regs;
    regs = {};
    regs.msr = MSR_USER;
    EXPECT_EQ(interrupt_exit_user_prepare(&regs), 0x800ul);
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(current->thread_info.flags, 0ul);
    test_irq::set_external(nullptr);
}

TEST_F(exit_fixture, user_exit_without_ri_or_ee_in_the_block_is_a_bug)
{
    pt_regs regs{};
    regs.msr = MSR_USER & ~MSR_EE;
    EXPECT_DEATH(interrupt_exit_user_prepare(&regs), "kernel BUG at arch/powerpc/kernel/interrupt.cpp");
    regs.msr = MSR_USER & ~MSR_RI;
    EXPECT_DEATH(interrupt_exit_user_prepare(&regs), "kernel BUG at arch/powerpc/kernel/interrupt.cpp");
}

struct kernel_case {
    const char *what;
    bool ee;            // EE in the interrupted msr
    unsigned long flags;
    s32 count;
    bool preempts;
};

// Kernel preemption needs all three: EE in the saved msr, need-resched (the lazy bit does not
// count) and a zero count.
constexpr kernel_case kernel_cases[] = {
    {"all three", true, RESCHED, 0, true},
    {"interrupts were off", false, RESCHED, 0, false},
    {"lazy only", true, LAZY, 0, false},
    {"count held", true, RESCHED, 1, false},
    {"softirq count", true, RESCHED, SOFTIRQ_OFFSET, false},
    {"nothing pending", true, 0, 0, false},
};

TEST_F(exit_fixture, kernel_return_preempts_only_when_the_interrupted_code_could_be)
{
    for (auto &c : kernel_cases) {
        current->thread_info.flags = c.flags;
        preempt_count_set(c.count);
        pt_regs regs{};
        regs.msr = MSR_KERNEL | (c.ee ? MSR_EE : 0);
        mtmsr(MSR_KERNEL);
        EXPECT_EQ(interrupt_exit_kernel_prepare(&regs), 0ul) << c.what;
        // The scheduler serves the request it was called for.
        EXPECT_EQ(!(current->thread_info.flags & RESCHED), c.preempts || !(c.flags & RESCHED)) << c.what;
        EXPECT_EQ(mfmsr() & (MSR_EE | MSR_RI), 0u) << c.what;
        EXPECT_EQ(preempt_count(), c.count) << c.what;
    }
}

TEST_F(exit_fixture, kernel_return_completes_an_emulated_stack_store_once)
{
    current->thread_info.flags = STACK_STORE | LAZY;
    pt_regs regs{};
    regs.msr = MSR_KERNEL;
    EXPECT_EQ(interrupt_exit_kernel_prepare(&regs), 1ul);
    EXPECT_EQ(current->thread_info.flags, LAZY) << "only the stack-store bit is cleared";
    EXPECT_EQ(interrupt_exit_kernel_prepare(&regs), 0ul);
}

TEST_F(exit_fixture, kernel_return_to_a_state_without_ri_is_unrecoverable)
{
    pt_regs regs{};
    regs.msr = MSR_KERNEL & ~MSR_RI;
    regs.trap = 0x500;
    regs.nip = 0x1234;
    EXPECT_DEATH(interrupt_exit_kernel_prepare(&regs),
                 "Unrecoverable exception 500 at 1234 \\(msr=1030\\)\n(.|\n)*Oops: Unrecoverable exception, sig: 6 \\[#1\\]");
}

// ---- the external interrupt ----

TEST(external_interrupt, nothing_pending_counts_only_as_spurious)
{
    hosted_entry_reset();
    pt_regs regs{};
    regs.msr = MSR_KERNEL | MSR_EE;
    regs.trap = 0x500;
    do_IRQ(&regs);
    do_IRQ(&regs);
    EXPECT_EQ(irq_stat.spurious_irqs, 2u);
    irq_cpustat_t others = irq_stat;
    others.spurious_irqs = 0;
    EXPECT_EQ(arch_irq_stat_cpu(0), 2u);
    EXPECT_EQ(others.timer_irqs_event + others.timer_irqs_others + others.pmu_irqs + others.mce_exceptions +
                  others.sreset_irqs + others.broadcast_irqs_event,
              0u);
    EXPECT_EQ(preempt_count(), 0);
}

TEST(external_interrupt, runs_the_reported_interrupt_in_hard_interrupt_context_with_its_registers)
{
    hosted_entry_reset();
    static pt_regs *seen;
    static s32 count;
    seen = nullptr;
    test_irq::set_external([](pt_regs *regs) {
        seen = regs;
        count = preempt_count();
        hosted_set_external_level(false);
    });
    pt_regs regs{};
    hosted_set_external_level(true);
    do_IRQ(&regs);
    EXPECT_EQ(seen, &regs);
    EXPECT_EQ(count, HARDIRQ_OFFSET);
    EXPECT_EQ(get_irq_regs(), nullptr) << "the previous interrupt registers come back";
    EXPECT_EQ(irq_stat.spurious_irqs, 0u);
    test_irq::set_external(nullptr);
}

// Calls __do_IRQ with the current 8 KiB stack block as the hard-interrupt stack, from the
// middle of the block, so that the call's own frames stay in it.
static noinline void do_irq_on_own_stack(pt_regs *regs)
{
    auto sp = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
    unsigned long below = (sp & (THREAD_SIZE - 1)) < THREAD_SIZE / 2 ? (sp & (THREAD_SIZE - 1)) + THREAD_SIZE / 2 : 0;
    volatile char *pad = static_cast<char *>(__builtin_alloca(below + 16));
    pad[0] = 0;
    auto at = reinterpret_cast<unsigned long>(pad);
    hardirq_ctx = reinterpret_cast<void *>(at & ~(THREAD_SIZE - 1));
    __do_IRQ(regs);
}

TEST(external_interrupt, switches_to_the_hard_interrupt_stack_unless_already_on_it)
{
    hosted_entry_reset();
    alignas(16384) static u8 other_stack[THREAD_SIZE];
    void *saved = hardirq_ctx;
    pt_regs regs{};
    hardirq_ctx = other_stack;
    __do_IRQ(&regs);
    EXPECT_EQ(hosted_stack_switches, 1u);
    // The stack this test runs on, taken as the interrupt stack: no switch.
    do_irq_on_own_stack(&regs);
    EXPECT_EQ(hosted_stack_switches, 1u);
    hardirq_ctx = saved;
}

TEST(external_interrupt, proc_interrupts_lines_are_byte_exact)
{
    hosted_entry_reset();
    irq_stat.timer_irqs_event = 1;
    irq_stat.broadcast_irqs_event = 0;
    irq_stat.timer_irqs_others = 22;
    irq_stat.spurious_irqs = 333;
    irq_stat.pmu_irqs = 4444;
    irq_stat.mce_exceptions = 55555;
    irq_stat.sreset_irqs = 4000000000u;
    char buf[1024];
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    EXPECT_EQ(arch_show_interrupts(&m, 3), 0);
    std::string got(buf, m.count);
    EXPECT_EQ(got, "LOC:          1  Local timer interrupts for timer event device\n"
                   "BCT:          0  Broadcast timer interrupts for timer event device\n"
                   "LOC:         22  Local timer interrupts for others\n"
                   "SPU:        333  Spurious interrupts\n"
                   "PMI:       4444  Performance monitoring interrupts\n"
                   "MCE:      55555  Machine check exceptions\n"
                   "NMI: 4000000000  System Reset interrupts\n");
    // A wider label column pads on the left; a full buffer is the overflow state.
    m.count = 0;
    arch_show_interrupts(&m, 5);
    EXPECT_EQ(std::string(buf, 6), "  LOC:");
    seq_file small{};
    small.buf = buf;
    small.size = 40;
    arch_show_interrupts(&small, 3);
    EXPECT_TRUE(seq_has_overflowed(&small));
    EXPECT_EQ(arch_irq_stat_cpu(0), 1ull + 22 + 333 + 4444 + 55555 + 4000000000ull);
    hosted_entry_reset();
}

// ---- the decrementer ----

TEST(decrementer, without_an_event_it_rearms_as_far_as_it_goes)
{
    hosted_entry_reset();
    pt_regs regs{};
    local_irq_disable(); // handlers run with interrupts off
    timer_interrupt(&regs);
    local_irq_enable();
    EXPECT_EQ(mfspr<SPRN_DEC>() & 0x80000000u, 0u);
    EXPECT_GE(mfspr<SPRN_DEC>(), 0x7fff0000u);
    EXPECT_EQ(irq_stat.timer_irqs_others, 1u);
    EXPECT_EQ(irq_stat.timer_irqs_event, 0u);
}

// ---- faults and oopses ----

TEST(kernel_fault, an_exception_table_site_resumes_at_its_fix_up)
{
    pt_regs regs{};
    regs.nip = reinterpret_cast<unsigned long>(hosted_uaccess_insn);
    regs.trap = 0x300;
    regs.dar = 0x10;
    test_log::clear();
    bad_page_fault(&regs, SIGSEGV);
    EXPECT_EQ(regs.nip, reinterpret_cast<unsigned long>(hosted_uaccess_fixup));
    EXPECT_EQ(test_log::plain(), "");
}

struct fault_text {
    u32 trap;
    unsigned long dar, dsisr, nip;
    const char *line;
};

constexpr fault_text fault_texts[] = {
    {0x300, 0x10, 0, 0x5000, "BUG: Kernel NULL pointer dereference on read at 0x00000010\n"},
    {0x300, 0xd0001000, 0x02000000, 0x5000, "BUG: Unable to handle kernel data access on write at 0xd0001000\n"},
    {0x400, 0x10, 0, 0x10, "BUG: Unable to handle kernel instruction fetch \\(NULL pointer\\?\\)\n"},
    {0x600, 0x1003, 0, 0x5000, "BUG: Unable to handle kernel unaligned access at 0x00001003\n"},
    {0x900, 0x42, 0, 0x5000, "BUG: Unable to handle unknown paging fault at 0x00000042\n"},
};

TEST(kernel_fault, reports_by_trap_then_oopses)
{
    for (auto &t : fault_texts) {
        pt_regs regs{};
        regs.trap = t.trap;
        regs.dar = t.dar;
        regs.dsisr = t.dsisr;
        regs.nip = t.nip;
        regs.msr = MSR_KERNEL;
        EXPECT_DEATH(bad_page_fault(&regs, SIGSEGV),
                     std::string(t.line) + "Faulting instruction address: 0x[0-9a-f]{8}\n(.|\n)*"
                                           "Oops: Kernel access of bad area, sig: 11 \\[#1\\]\n");
    }
}

TEST(oops, a_kernel_trap_names_the_signal_and_the_processor_and_kills_the_idle_task)
{
    pt_regs regs{};
    regs.trap = 0x700;
    regs.msr = MSR_KERNEL;
    // The hosted register file reports no processor record before identify_cpu: no MMU name.
    EXPECT_DEATH(
        {
            panic_on_oops = 0;
            _exception(SIGTRAP, &regs, vorel::TRAP_BRKPT, 0x1000);
        },
        "Oops: Exception in kernel mode, sig: 5 \\[#1\\]\nBE PAGE_SIZE=4K  (.|\n)*"
        "Code: XXXXXXXX (.|\n)*Kernel panic - not syncing: Attempted to kill the idle task!");
    EXPECT_DEATH(
        {
            panic_on_oops = 1;
            _exception(SIGTRAP, &regs, vorel::TRAP_BRKPT, 0x1000);
        },
        "Kernel panic - not syncing: Fatal exception");
}

TEST(user_fault, a_user_signal_is_logged_and_recorded)
{
    pt_regs regs{};
    regs.msr = MSR_USER;
    regs.nip = 0x10000100;
    regs.link = 0x10000200;
    clear_queued_signals(current);
    current->thread_info.flags = 0;
    test_log::clear();
    as_user_task user;
    _exception(SIGSEGV, &regs, vorel::SEGV_MAPERR, 0x1234);
    EXPECT_NE(test_log::plain().find("swapper[0]: segfault (11) at 1234 nip 10000100 lr 10000200 code 1\n"),
              std::string::npos)
        << test_log::plain();
    // No user memory is mapped: the code line shows every word as unreadable.
    EXPECT_NE(test_log::plain().find("swapper[0]: code: XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX "
                                     "XXXXXXXX XXXXXXXX \n"),
              std::string::npos)
        << test_log::plain();
    // Unbooted, there is no "sigqueue" cache: the signal is pending without its information.
    EXPECT_TRUE(sigismember(&current->pending.signal, SIGSEGV));
    EXPECT_TRUE(test_thread_flag(tif_sigpending));
    EXPECT_EQ(current->thread.trap_nr, static_cast<unsigned long>(vorel::SEGV_MAPERR));
    clear_queued_signals(current);
    current->thread_info.flags = 0;
}

// ---- the stack dump over a back chain ----

TEST(stack_dump, stops_after_64_frames_on_a_looping_chain)
{
    alignas(16384) static u8 stack[THREAD_SIZE];
    static task_struct task{};
    task.stack = stack;
    atomic_set(&task.stack_refcount, 1);
    auto base = reinterpret_cast<unsigned long>(stack);
    // Two frames that chain to each other.
    auto *a = reinterpret_cast<unsigned long *>(base + 0x1000);
    auto *b = reinterpret_cast<unsigned long *>(base + 0x1100);
    a[0] = base + 0x1100;
    a[1] = 0x1111;
    b[0] = base + 0x1000;
    b[1] = 0x2222;
    test_log::clear();
    show_stack_back_chain(&task, base + 0x1000, "");
    std::string log = test_log::plain();
    size_t frames = 0;
    for (size_t at = log.find("] ["); at != std::string::npos; at = log.find("] [", at + 1))
        frames++;
    EXPECT_EQ(frames, 64u) << log;
    EXPECT_NE(log.find("(unreliable)"), std::string::npos);
    // Outside every stack of the task, nothing is walked.
    test_log::clear();
    show_stack_back_chain(&task, 0x1000, "");
    EXPECT_EQ(test_log::plain(), "Call Trace:\n");
}

TEST(stack_dump, validates_frames_against_the_task_stack)
{
    alignas(16384) static u8 stack[THREAD_SIZE];
    static task_struct task{};
    task.stack = stack;
    auto base = reinterpret_cast<unsigned long>(stack);
    EXPECT_TRUE(validate_sp(base, &task));
    EXPECT_TRUE(validate_sp(base + THREAD_SIZE - 16, &task));
    EXPECT_FALSE(validate_sp(base + THREAD_SIZE - 15, &task));
    EXPECT_FALSE(validate_sp(base - 4, &task));
    EXPECT_FALSE(validate_sp(0x1000, &task)) << "below 8 KiB is never a stack";
    EXPECT_TRUE(validate_sp_size(base + THREAD_SIZE - 192, &task, 192));
    EXPECT_FALSE(validate_sp_size(base + THREAD_SIZE - 191, &task, 192));
}

TEST(stack_dump, a_stack_reference_is_refused_once_the_stack_is_gone)
{
    static task_struct task{};
    alignas(16384) static u8 stack[THREAD_SIZE];
    task.stack = stack;
    atomic_set(&task.stack_refcount, 0);
    EXPECT_EQ(try_get_task_stack(&task), nullptr);
    atomic_set(&task.stack_refcount, 1);
    EXPECT_EQ(try_get_task_stack(&task), stack);
    EXPECT_EQ(atomic_read(&task.stack_refcount), 2);
    // A sleeping task's wait channel: the second frame's return address (no address is a
    // scheduler function yet).
    auto base = reinterpret_cast<unsigned long>(stack);
    auto *f0 = reinterpret_cast<unsigned long *>(base + 0x1e00);
    auto *f1 = reinterpret_cast<unsigned long *>(base + 0x1e40);
    auto *f2 = reinterpret_cast<unsigned long *>(base + 0x1e80);
    f0[0] = base + 0x1e40;
    f1[0] = base + 0x1e80;
    f1[1] = 0xc0001000;
    f2[0] = 0;
    f2[1] = 0xc0002000;
    task.thread.ksp = base + 0x1e00;
    task.state = 1;
    EXPECT_EQ(__get_wchan(&task), 0xc0002000ul);
    task.state = 0;
    EXPECT_EQ(__get_wchan(&task), 0ul) << "a running task has no wait channel";
    EXPECT_EQ(atomic_read(&task.stack_refcount), 2) << "every reference taken is dropped";
}

// The hosted register save: the caller's frame as r1, its return address as nip, the return
// address of the caller's caller as link, the register file's machine state, trap 0.
static noinline void save_regs_here(pt_regs *regs, unsigned long *frame, unsigned long *ret)
{
    ppc_save_regs(regs);
    *frame = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
    *ret = reinterpret_cast<unsigned long>(__builtin_return_address(0));
}

TEST(save_regs, gives_the_callers_frame_and_return_addresses)
{
    pt_regs regs;
    memset(&regs, 0xee, sizeof(regs));
    unsigned long frame = 0, ret = 0;
    save_regs_here(&regs, &frame, &ret);
    EXPECT_EQ(regs.gpr[1], frame);
    EXPECT_EQ(regs.link, ret);
    EXPECT_NE(regs.nip, 0u);
    EXPECT_EQ(regs.msr, mfmsr());
    EXPECT_EQ(regs.trap, 0u);
    EXPECT_EQ(regs.orig_gpr3, 0u);
}

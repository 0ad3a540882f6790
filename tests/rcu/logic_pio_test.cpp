// The port-range registry on the hosted kernel with RCU running: placement of memory-mapped
// ranges, the refusals that change nothing, the translations and their messages, and removal
// after a grace period; with the system-call sample of a task sleeping in a system call.
#include "rcu_env.h"

#include <tests/shared/printk_capture.h>
#include <vorel/errno.h>
#include <vorel/irqdomain.h>
#include <vorel/kthread.h>
#include <vorel/logic_pio.h>
#include <vorel/syscall_info.h>

using namespace vorel;
using namespace rcu_test;

namespace {

using logic_pio_rcu = rcu_env;

// An empty table that is not null: an indirect range using it passes the check for operations and
// is refused for lack of token space instead.
constexpr logic_pio_host_ops some_ops = {};

} // namespace

// Builds a registry of three ranges, tries refused registrations in between, and then translates
// both ways. A token is the offset in its range plus the range's io_start, so each expected value
// follows from where the ranges were placed.
TEST_F(logic_pio_rcu, ranges_are_placed_in_order_and_bad_registrations_change_nothing)
{
    run([] {
        // The handles stay zeroed; lookups tell them apart by address alone.
        fwnode_handle fa = {}, fb = {}, fc = {}, fd = {}, fe = {};
        // The registry links these objects themselves, as the lookups returning &a and &b show, so
        // all three are unregistered before the body returns and its stack goes away.
        logic_pio_hwaddr a = {}, b = {}, c = {};
        a = {{}, &fa, 0x0d000000, 0, 0x1000, LOGIC_PIO_CPU_MMIO, nullptr, nullptr};
        ASSERT_EQ(logic_pio_register_range(&a), 0);
        EXPECT_EQ(a.io_start, 0u) << "the first range starts at token 0";
        // Starting exactly at a's end: accepted and placed after it.
        b = {{}, &fb, 0x0d001000, 0, 0x100, LOGIC_PIO_CPU_MMIO, nullptr, nullptr};
        ASSERT_EQ(logic_pio_register_range(&b), 0);
        // a covers tokens 0 to 0xfff, so the next free one is 0x1000.
        EXPECT_EQ(b.io_start, 0x1000u);

        // null makes the loop pass a null pointer instead of the range.
        struct bad_case {
            const char *name;
            logic_pio_hwaddr r;
            bool null;
            int err;
        };
        const bad_case bad[] = {
            {"no range", {}, true, -EINVAL},
            {"no firmware node", {{}, nullptr, 0x0e000000, 0, 0x10, LOGIC_PIO_CPU_MMIO, nullptr, nullptr}, false, -EINVAL},
            {"zero size", {{}, &fc, 0x0e000000, 0, 0, LOGIC_PIO_CPU_MMIO, nullptr, nullptr}, false, -EINVAL},
            {"indirect without operations", {{}, &fc, 0, 0, 0x10, LOGIC_PIO_INDIRECT, nullptr, nullptr}, false, -EINVAL},
            {"indirect: no token space", {{}, &fc, 0, 0, 0x10, LOGIC_PIO_INDIRECT, nullptr, &some_ops}, false, -EINVAL},
            {"bad flags", {{}, &fc, 0x0e000000, 0, 0x10, 7, nullptr, nullptr}, false, -EINVAL},
            {"same node twice", {{}, &fa, 0x0e000000, 0, 0x10, LOGIC_PIO_CPU_MMIO, nullptr, nullptr}, false, -EEXIST},
            // Its end (start + size) is a's start.
            {"ending at a's start", {{}, &fc, 0x0cfff000, 0, 0x1000, LOGIC_PIO_CPU_MMIO, nullptr, nullptr}, false, -EFAULT},
            {"inside a", {{}, &fc, 0x0d000800, 0, 0x10, LOGIC_PIO_CPU_MMIO, nullptr, nullptr}, false, -EFAULT},
        };
        for (const auto &x : bad) {
            // A fresh copy, because registration takes a writable range. It ends with the
            // iteration, so a refused range must not stay linked.
            logic_pio_hwaddr r = x.r;
            EXPECT_EQ(logic_pio_register_range(x.null ? nullptr : &r), x.err) << x.name;
        }
        EXPECT_EQ(find_io_range_by_fwnode(&fc), nullptr) << "none of them registered";
        EXPECT_EQ(find_io_range_by_fwnode(&fa), &a);
        EXPECT_EQ(find_io_range_by_fwnode(&fb), &b);

        // Below a, not touching it: placed after the last memory-mapped range.
        c = {{}, &fd, 0x0c000000, 0, 0x20, LOGIC_PIO_CPU_MMIO, nullptr, nullptr};
        ASSERT_EQ(logic_pio_register_range(&c), 0);
        // After a and b: 0x1000 + 0x100. Placement follows the order of registration, not the
        // hardware address.
        EXPECT_EQ(c.io_start, 0x1100u);

        EXPECT_EQ(logic_pio_to_hwaddr(0x10), 0x0d000010u);
        EXPECT_EQ(logic_pio_to_hwaddr(0x1010), 0x0d001010u);
        // Token 0x1105 is 5 past c's io_start of 0x1100, which gives 0x0c000000 + 5.
        EXPECT_EQ(logic_pio_to_hwaddr(0x1105), 0x0c000005u);
        EXPECT_EQ(logic_pio_trans_cpuaddr(0x0d000abc), 0xabcul);
        // The last byte of c: offset 0x1f plus 0x1100.
        EXPECT_EQ(logic_pio_trans_cpuaddr(0x0c00001f), 0x111ful);

        struct err_case {
            const char *name;
            unsigned long got;
            const char *msg;
        };
        // Must come before the array, since the calls under test run while it is being
        // initialized.
        test_log::clear();
        // The initializers run in order, so message i belongs to case i. Both numeric cases are
        // one past an end: 0x1120 is 0x1100 + 0x20, the end of c, and 0x0d001100 is the end of b.
        const err_case errs[] = {
            {"token past every range", logic_pio_to_hwaddr(0x1120), "LOGIC PIO: PIO entry token 0x1120 invalid\n"},
            {"unregistered address", logic_pio_trans_cpuaddr(0x0d001100),
             "LOGIC PIO: addr 0x0d001100 not registered in io_range_list\n"},
            {"a memory-mapped range is not indirect", logic_pio_trans_hwaddr(&fa, 0x0d000000, 0x10),
             "LOGIC PIO: IO range not found or invalid\n"},
            {"unknown node", logic_pio_trans_hwaddr(&fe, 0, 0x10), "LOGIC PIO: IO range not found or invalid\n"},
        };
        size_t i = 0;
        for (const auto &e : errs) {
            EXPECT_EQ(e.got, LOGIC_PIO_BAD) << e.name;
            // Guards the index below in case a call logged nothing.
            ASSERT_GT(test_log::lines().size(), i) << e.name;
            EXPECT_EQ(test_log::lines()[i], std::string(KERN_ERR) + e.msg) << e.name;
            i++;
        }

        logic_pio_unregister_range(&b);
        EXPECT_EQ(find_io_range_by_fwnode(&fb), nullptr);
        // LOGIC_PIO_BAD is converted to the return type, whose width may differ from that of
        // unsigned long. The tokens of b stay a gap; nothing moves down to fill them.
        EXPECT_EQ(logic_pio_to_hwaddr(0x1010), resource_size_t(LOGIC_PIO_BAD));
        logic_pio_unregister_range(&a);
        logic_pio_unregister_range(&c);
    });
}

namespace {

// Handshake with the threads below: a thread sets in_call when it is ready, and the test sets
// leave_call to let it go. Both are reset before each thread is created.
constinit bool in_call = false;
constinit bool leave_call = false;

// Enters a "system call": its registers as the system-call entry saves them, then sleeps.
int syscall_sleeper(void *)
{
    pt_regs *regs = task_pt_regs(current);
    regs->trap = TRAP_SYSCALL;
    regs->gpr[0] = 162;
    // The first argument is kept here as well, because the return value overwrites register 3
    // during the call.
    regs->orig_gpr3 = 11;
    regs->gpr[3] = 0xdead; // the return value's register, not the first argument any more
    for (int i = 4; i <= 8; i++)
        regs->gpr[i] = unsigned(10 + i);
    regs->gpr[1] = 0x7fff0000;
    regs->nip = 0x10000abc;
    // Set after all registers are written, so a test that sees it can sample a complete frame.
    WRITE_ONCE(in_call, true);
    while (!READ_ONCE(leave_call))
        schedule_timeout_uninterruptible(1);
    // Takes the system-call mark off the frame before the thread function returns.
    regs->trap = 0;
    return 0;
}

// Delays without sleeping, so its state stays TASK_RUNNING even while another thread has the CPU.
int busy_loop(void *)
{
    WRITE_ONCE(in_call, true);
    while (!READ_ONCE(leave_call))
        udelay(20);
    return 0;
}

} // namespace

TEST_F(logic_pio_rcu, task_current_syscall_samples_a_sleeping_task_and_refuses_a_running_one)
{
    run([] {
        in_call = leave_call = false;
        task_struct *t = kthread_create(syscall_sleeper, nullptr, "syscall-sleeper");
        ASSERT_FALSE(IS_ERR(t));
        // Taken before the thread first runs. It may exit as soon as leave_call is set, and the
        // reference keeps the task valid for kthread_stop().
        get_task_struct(t);
        wake_up_process(t);
        // in_call alone is not enough, because it is set shortly before the thread sleeps; the
        // sample needs a task that has left the running state.
        while (!READ_ONCE(in_call) || READ_ONCE(t->state) == TASK_RUNNING)
            schedule_timeout_uninterruptible(1);
        syscall_sample info;
        ASSERT_EQ(task_current_syscall(t, &info), 0);
        EXPECT_EQ(info.nr, 162);
        // 11 comes from orig_gpr3 and 14 to 18 from registers 4 to 8, set to 10 + i. The 0xdead in
        // register 3 must not appear.
        const u64 want_args[6] = {11, 14, 15, 16, 17, 18};
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(info.args[i], want_args[i]) << i;
        EXPECT_EQ(info.sp, 0x7fff0000u);
        EXPECT_EQ(info.instruction_pointer, 0x10000abcu);
        WRITE_ONCE(leave_call, true);
        kthread_stop(t);
        put_task_struct(t);

        // A task that is running (state 0) cannot be sampled.
        in_call = leave_call = false;
        task_struct *r = kthread_create(busy_loop, nullptr, "busy");
        ASSERT_FALSE(IS_ERR(r));
        get_task_struct(r);
        wake_up_process(r);
        while (!READ_ONCE(in_call))
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(READ_ONCE(r->state), TASK_RUNNING);
        EXPECT_EQ(task_current_syscall(r, &info), -EAGAIN);
        WRITE_ONCE(leave_call, true);
        kthread_stop(r);
        put_task_struct(r);

        // The caller itself, outside a system call.
        ASSERT_EQ(task_current_syscall(current, &info), 0);
        // Outside a system call the sample still succeeds, and the number -1 tells the two
        // situations apart.
        EXPECT_EQ(info.nr, -1);
    });
}

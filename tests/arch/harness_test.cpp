// The test harness: kernel code run in its own kernel context returns to the test with the
// status of how the run ended.
#include "shared/irq_source.h"
#include <asm/reg.h>
#include <hosted/clock.h>
#include <hosted/harness.h>
#include <hosted/irq.h>
#include <hosted/memory.h>
#include <hosted/task.h>
#include <vorel/preempt.h>

extern "C" {
#include <libfdt.h>
}

using namespace vorel;

// Runs small bodies through hosted_run and hosted_boot and checks the status that comes back,
// along with the state the caller finds afterwards. A body ends by returning, by
// hosted_machine_end or by waiting when nothing can wake it. Bodies are lambdas without captures,
// since they are passed as plain function pointers, and hand results back through their argument
// or a static. Misuse of the harness ends the process and is checked with death tests.
TEST(hosted_harness, runs_end_with_the_status_of_their_last_step)
{
    struct end_case {
        const char *name;
        void (*body)(void *);
        hosted_status want;
    };
    static const end_case cases[] = {
        {"returns", [](void *) {}, hosted_status::returned},
        {"halts", [](void *) { hosted_machine_end(hosted_status::halt); }, hosted_status::halt},
        {"restarts", [](void *) { hosted_machine_end(hosted_status::restart); }, hosted_status::restart},
        {"powers off", [](void *) { hosted_machine_end(hosted_status::power_off); }, hosted_status::power_off},
        {"panics", [](void *) { hosted_machine_end(hosted_status::panic); }, hosted_status::panic},
        {"idles with nothing left", [](void *) {
             // No timer is armed here, so the wait has no event to end it and the run is reported
             // as quiescent instead of hanging.
             local_irq_disable();
             hosted_wait_for_interrupt();
         },
         hosted_status::quiescent},
    };
    task_struct *test_task = current;
    for (auto &c : cases) {
        EXPECT_EQ(hosted_run(c.body, nullptr), c.want) << c.name;
        EXPECT_EQ(current, test_task) << c.name;
        // The test itself runs with interrupts enabled, so MSR_EE must be back even after the body
        // that disabled them.
        EXPECT_EQ(mfmsr(), MSR_KERNEL | MSR_EE) << c.name << ": the test's own state comes back";
        EXPECT_EQ(preempt_count(), 0) << c.name;
    }
}

TEST(hosted_harness, run_code_is_in_kernel_context_and_sees_time_pass)
{
    struct seen {
        task_struct *task;
        s32 count;
        bool irqs_on;
        u64 tb_after_idle;
    } s{};
    test_irq::set_tick([](pt_regs *) {});
    hosted_status st = hosted_run(
        [](void *p) {
            auto *s = static_cast<seen *>(p);
            s->task = current;
            s->count = preempt_count();
            s->irqs_on = !irqs_disabled();
            // The decrementer interrupts when it passes below zero, 999 + 1 = 1000 ticks later,
            // which is the time base value expected after the wait. It must be armed before the
            // wait, or nothing would end it.
            set_dec(999);
            local_irq_disable();
            hosted_wait_for_interrupt();
            s->tb_after_idle = get_tb();
        },
        &s);
    EXPECT_EQ(st, hosted_status::returned);
    EXPECT_NE(s.task, current) << "a kernel thread of its own";
    EXPECT_EQ(s.count, 0);
    EXPECT_TRUE(s.irqs_on);
    EXPECT_EQ(s.tb_after_idle, 1000u);
}

TEST(hosted_harness, boot_takes_memory_from_the_device_tree)
{
    std::vector<char> buf(4096);
    void *fdt = buf.data();
    ASSERT_EQ(fdt_create_empty_tree(fdt, int(buf.size())), 0);
    // One cell each for address and size, so the reg property below is read as one base and one
    // length, both 32 bits.
    fdt_setprop_u32(fdt, 0, "#address-cells", 1);
    fdt_setprop_u32(fdt, 0, "#size-cells", 1);
    int node = fdt_add_subnode(fdt, 0, "memory");
    fdt_setprop_string(fdt, node, "device_type", "memory");
    // Device tree values are big-endian and fdt_setprop copies bytes unchanged, so they are
    // converted here. The range starts at 0 and is 0x02000000 long, which puts the end of RAM at
    // 0x02000000.
    fdt32_t reg[] = {cpu_to_fdt32(0), cpu_to_fdt32(0x02000000)};
    fdt_setprop(fdt, node, "reg", reg, sizeof(reg));
    static u32 ram_end;
    EXPECT_EQ(hosted_boot(fdt, [](void *) { ram_end = hosted_ram_end(); hosted_machine_end(hosted_status::power_off); }, nullptr),
              hosted_status::power_off);
    EXPECT_EQ(ram_end, 0x02000000u);
    // Eight bytes in, the data no longer starts with the tree's header, so the boot must stop
    // before it runs the body.
    EXPECT_DEATH(hosted_boot(buf.data() + 8, [](void *) {}, nullptr), "memory map was refused");
}

TEST(hosted_harness, light_mode_has_no_run_to_end)
{
    // Outside a run there is nothing for the end to return to, so it is fatal, and so is starting
    // a run from within another.
    EXPECT_DEATH(hosted_machine_end(hosted_status::halt), "ended the run \\(halt\\) with no boot harness");
    EXPECT_DEATH(hosted_run([](void *) { hosted_run([](void *) {}, nullptr); }, nullptr), "inside a kernel run");
}

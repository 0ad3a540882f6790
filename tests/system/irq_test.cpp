// The interrupt core on the console: the product image's start-up creates the descriptor table,
// and the test image's irq routine delivers a test-domain line by software and the GPIO device
// line as a real external interrupt, each through a requested handler and a tasklet; its
// irq_idle_wake routine takes the display interrupt while the idle routine dozes.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

namespace {

size_t at(const std::string &out, const std::string &what)
{
    size_t p = out.find(what);
    EXPECT_NE(p, std::string::npos) << what << "\n" << out;
    return p;
}

} // namespace

TEST(irq, start_up_allocates_the_descriptor_table_before_the_power_off)
{
    // Process 1 runs the first program, which powers the console off.
    result r = boot({"--cmdline", "panic=-1", "--max-instructions", "1500000000"});
    EXPECT_EQ(r.status, 3) << r.err;
    size_t table = at(r.out, "NR_IRQS: 512, nr_irqs: 512, preallocated irqs: 16\r\n");
    size_t end = at(r.out, "reboot: Power down");
    EXPECT_LT(table, end);
}

TEST(irq, a_domain_line_and_the_device_line_run_their_handlers_and_a_tasklet)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=irq"});
    expect_routines_passed(r, {"irq"});
    // The boot mapped the Flipper line of the Hollywood cascade first, as irq 16.
    at(r.out, "irq-test: domain unknown-1 maps hwirq 2 to irq 17\r\n");
    at(r.out, "irq-test: soft delivery: handler 1 (hardirq 1), tasklet 1 (softirq 1), chip mask,ack,unmask\r\n");
    at(r.out, "irq-test: device line: handler 3, tasklet 4, deliveries 3\r\n");
    // /proc/interrupts: the header, then the two requested lines, byte for byte.
    // Three digits of precision for 512 lines: the header is 3 + 8 blanks and "CPU0" in 11 columns.
    at(r.out, "irq-test: /proc/interrupts: " + std::string(11, ' ') + "CPU0       \r\n");
    at(r.out, "irq-test: /proc/interrupts:  17:          1     soft   2 Edge    -level     soft-dev\r\n");
    at(r.out, "irq-test: /proc/interrupts:  42:          3    dummy     Edge    -level     gpio-line\r\n");
    for (const char *f : {"per_cpu_count: 1", "chip_name: soft", "hwirq: 2", "type: edge", "wakeup: disabled",
                          "name: level", "actions: soft-dev"})
        at(r.out, std::string("irq-test: /sys/kernel/irq/17/") + f + "\r\n");
    at(r.out, "irq-test: after the free, /sys/kernel/irq/17/type reads -2\r\n");
}

// An external interrupt that wakes the idle routine from doze reaches its handler with the
// interrupted register block: kernel mode, resuming at the idle routine's return address.
TEST(irq, an_interrupt_that_wakes_the_idle_routine_sees_the_interrupted_registers)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=irq_idle_wake"});
    expect_routines_passed(r, {"irq_idle_wake"});
    at(r.out, "irq-idle-wake: deliveries 1, in hardirq 1, irq regs set\r\n");
    at(r.out, "irq-idle-wake: interrupted kernel mode at arch_cpu_idle, nip == link\r\n");
}

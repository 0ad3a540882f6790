// The console's own device models (the ones wiisim uses) behind the hosted accessors: the
// cascaded interrupt controllers driving the processor's external interrupt, and the control
// and GPIO blocks ending a kernel run with restart and power-off.
#include "shared/irq_source.h"
#include <asm/io.h>
#include <hosted/bus.h>
#include <hosted/harness.h>
#include <hosted/irq.h>
#include <hosted/mmio.h>
#include <sim/hw/control.h>
#include <sim/hw/gpio.h>
#include <sim/hw/pic.h>
#include <vorel/irqflags.h>

using namespace vorel;

namespace {

constexpr u32 PI_BASE = 0x0c003000, HW_BASE = 0x0d000000;
constexpr u32 HW_PIC = 0x30, HW_GPIO = 0xc0, HW_CONTROL = 0x100; // offsets chosen for the test
constexpr unsigned CASCADE_LINE = 14, DEVICE_LINE = 10;

struct console_models : testing::Test {
    sim::flipper_pic pi{5, hosted_model_run_end()};
    sim::hollywood_pic hw;
    sim::hollywood_gpio gpio{hosted_model_run_end()};
    sim::hollywood_control control{hosted_model_run_end()};

    void SetUp() override
    {
        ASSERT_TRUE(hosted_attach_device(PI_BASE, sim::flipper_pic::block_size, &pi));
        ASSERT_TRUE(hosted_attach_device(HW_BASE + HW_PIC, sim::hollywood_pic::block_size, &hw));
        ASSERT_TRUE(hosted_attach_device(HW_BASE + HW_GPIO, sim::hollywood_gpio::block_size, &gpio));
        ASSERT_TRUE(hosted_attach_device(HW_BASE + HW_CONTROL, sim::hollywood_control::block_size, &control));
        hw.out.connect(pi.input(CASCADE_LINE));
        pi.cpu_int.connect(hosted_cpu_interrupt_input());
        // The Hollywood block through its BAT window, the processor interface linearly mapped.
        ASSERT_EQ(hosted_block_map(0xfffe0000, HW_BASE, 0x20000), 0);
        ASSERT_EQ(hosted_block_map(0xcc000000, 0x0c000000, 0x10000), 0);
    }
    static volatile u32 *reg(u32 va) { return reinterpret_cast<volatile u32 *>(va); }
};

} // namespace

TEST_F(console_models, a_device_line_reaches_the_processor_through_both_controllers)
{
    static std::vector<u32> causes;
    causes.clear();
    test_irq::set_external([](pt_regs *) {
        // The cascade: the Flipper cause names the Hollywood line; acknowledge at the source.
        u32 pic = in_be32(reg(0xcc003000));
        u32 hwc = in_be32(reg(0xfffe0000 + HW_PIC));
        causes.push_back(pic);
        causes.push_back(hwc);
        out_be32(reg(0xfffe0000 + HW_PIC + 0x04), 0); // mask the device at the Hollywood PIC
        out_be32(reg(0xfffe0000 + HW_PIC), hwc);       // acknowledge
        out_be32(reg(0xcc003000), pic);
    });
    local_irq_disable();
    out_be32(reg(0xcc003004), 1u << CASCADE_LINE);
    out_be32(reg(0xfffe0000 + HW_PIC + 0x04), 1u << DEVICE_LINE);
    hw.set_input(DEVICE_LINE, true);
    EXPECT_TRUE(hosted_external_level()) << "the level follows cause & mask through the cascade";
    EXPECT_TRUE(causes.empty());
    local_irq_enable();
    ASSERT_EQ(causes.size(), 2u);
    EXPECT_TRUE(causes[0] & (1u << CASCADE_LINE));
    EXPECT_EQ(causes[1], 1u << DEVICE_LINE);
    EXPECT_FALSE(hosted_external_level());
}

TEST_F(console_models, control_and_gpio_end_the_run)
{
    EXPECT_EQ(hosted_run(
                  [](void *) {
                      auto *resets = reinterpret_cast<volatile u32 *>(0xfffe0000 + HW_CONTROL + 0x94);
                      out_be32(resets, in_be32(resets) & ~1u);
                      hosted_machine_end(hosted_status::halt); // not reached
                  },
                  nullptr),
              hosted_status::restart);
    EXPECT_EQ(hosted_run(
                  [](void *) {
                      auto *g = reinterpret_cast<volatile u32 *>(0xfffe0000 + HW_GPIO);
                      out_be32(g + 0x3c / 4, in_be32(g + 0x3c / 4) & ~2u);
                      out_be32(g + 0x24 / 4, in_be32(g + 0x24 / 4) | 2u);
                      out_be32(g + 0x20 / 4, in_be32(g + 0x20 / 4) | 2u);
                      hosted_machine_end(hosted_status::halt); // not reached
                  },
                  nullptr),
              hosted_status::power_off);
    EXPECT_TRUE(gpio.powered_off());
}

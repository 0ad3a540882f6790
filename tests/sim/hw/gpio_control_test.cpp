// GPIO and control blocks: set-up, power-off and restart, and the level interrupt flags that
// the GPIO driver's level and emulated-edge triggers rely on.
#include "sim/hw/control.h"
#include "sim/hw/gpio.h"
#include "sim/machine/machine_table.h"
#include "sim/hw/pic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sim;

namespace {

using G = hollywood_gpio;

struct gpio : ::testing::Test {
    std::vector<std::string> ends;
    G g{[this](const char *s) { ends.push_back(s); }};
    bool parent = false;

    void SetUp() override
    {
        g.irq.connect([this](bool l) { parent = l; });
        // The driver's probe: own every line, all interrupts off, flags cleared.
        g.write(G::reg_owner, 4, 0xffffffff);
        g.write(G::reg_intmask, 4, 0);
        g.write(G::reg_intflag, 4, 0xffffffff);
    }
    void rmw(uint32_t reg, uint32_t set, uint32_t clear)
    {
        g.write(reg, 4, (g.read(reg, 4) & ~clear) | set);
    }
};

TEST_F(gpio, outputs_drive_input_register_wired_and)
{
    g.write(G::reg_out, 4, 0x1);
    g.write(G::reg_dir, 4, 0x3); // lines 0 and 1 outputs: 0 high, 1 low
    EXPECT_EQ(g.read(G::reg_in, 4) & 3u, 1u);
    g.set_input(0, false); // something outside pulls line 0 low
    EXPECT_EQ(g.read(G::reg_in, 4) & 1u, 0u);
    g.set_input(4, false);
    EXPECT_EQ(g.read(G::reg_in, 4) & 0x10u, 0u) << "inputs follow outside levels";
    // Set-up clears 0x20 and 0x100 of the output register, keeping the rest.
    g.write(G::reg_out, 4, 0x121);
    rmw(G::reg_out, 0, 0x120);
    EXPECT_EQ(g.read(G::reg_out, 4), 0x1u);
}

// A chip on the lines pulls one low when it sees another fall, as an I2C slave acknowledges: the
// pull is wired-AND with the bank's drive and shows from the next access on, never inside the
// write the chip answered.
TEST_F(gpio, a_models_pull_shows_at_the_next_access)
{
    const uint32_t clock = 1u << 3, data = 1u << 4;
    unsigned calls = 0;
    bool inside = false;
    std::vector<uint32_t> seen;
    g.watch([&](uint32_t levels) {
        EXPECT_FALSE(inside) << "not re-entered";
        inside = true;
        calls++;
        seen.push_back(levels);
        if (!(levels & clock))
            g.set_model_pull(data);
        else
            g.set_model_pull(0);
        inside = false;
    });
    rmw(G::reg_out, data, clock); // the data line driven high, the clock low
    rmw(G::reg_dir, clock | data, 0);
    ASSERT_EQ(calls, 1u);
    EXPECT_EQ(seen[0] & (clock | data), data) << "the write's own levels";
    EXPECT_EQ(g.levels() & data, data) << "the pull waits for the next access";
    EXPECT_EQ(g.read(G::reg_in, 4) & (clock | data), 0u) << "wired AND: the model wins over a driven high";
    EXPECT_EQ(calls, 2u) << "the watchers see the pull once";
    // Releasing the clock lets the model release the data line, from the access after.
    rmw(G::reg_out, clock, 0);
    EXPECT_EQ(g.read(G::reg_in, 4) & (clock | data), clock | data);
    // The interrupt flags see the pulled level too.
    g.write(G::reg_intflag, 4, data);
    g.write(G::reg_intlvl, 4, 0);
    rmw(G::reg_out, 0, clock);
    g.read(G::reg_in, 4);
    EXPECT_TRUE(g.read(G::reg_intflag, 4) & data);
}

TEST_F(gpio, power_off_sequence_ends_run)
{
    rmw(G::reg_owner, 0, 2);
    rmw(G::reg_starlet_dir, 2, 0);
    EXPECT_TRUE(ends.empty());
    rmw(G::reg_starlet_out, 2, 0);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], "power-off");
    EXPECT_TRUE(g.powered_off());
    rmw(G::reg_starlet_out, 2, 0); // once only
    EXPECT_EQ(ends.size(), 1u);
}

TEST_F(gpio, no_power_off_while_this_bank_owns_the_line)
{
    // Driving line 1 high from the processor's own bank, or from the Starlet's while it does
    // not own the line, is not a power-off.
    g.write(G::reg_out, 4, 2);
    g.write(G::reg_dir, 4, 2);
    g.write(G::reg_starlet_dir, 4, 2);
    g.write(G::reg_starlet_out, 4, 2);
    EXPECT_TRUE(ends.empty());
    rmw(G::reg_owner, 0, 2);
    EXPECT_EQ(ends.size(), 1u);
}

TEST_F(gpio, level_trigger_does_not_storm_once_condition_ends)
{
    const uint32_t b = 1u << 6; // input, high (pulled up)
    g.write(G::reg_intlvl, 4, b); // level high
    g.write(G::reg_intflag, 4, b); // enable: clear a stale latch
    g.write(G::reg_intmask, 4, b);
    EXPECT_TRUE(parent);
    // While the line stays high the flag cannot be cleared.
    g.write(G::reg_intflag, 4, b);
    EXPECT_TRUE(parent);
    EXPECT_NE(g.read(G::reg_intflag, 4) & b, 0u);
    // The condition ends: the flag stays latched until cleared, then stays clear.
    g.set_input(6, false);
    EXPECT_TRUE(parent);
    g.write(G::reg_intflag, 4, b);
    EXPECT_FALSE(parent);
    EXPECT_EQ(g.read(G::reg_intflag, 4) & b, 0u);
    // Masked lines latch but do not interrupt.
    g.write(G::reg_intmask, 4, 0);
    g.set_input(6, true);
    EXPECT_FALSE(parent);
    EXPECT_NE(g.read(G::reg_intflag, 4) & b, 0u);
}

TEST_F(gpio, both_edge_emulation_sees_each_transition)
{
    const unsigned line = 9;
    const uint32_t b = 1u << line;
    g.set_input(line, false);
    // Both-edge type on a low line arms "while high"; enable clears the flag and unmasks.
    rmw(G::reg_intlvl, (g.read(G::reg_in, 4) & b) ? 0 : b, (g.read(G::reg_in, 4) & b) ? b : 0);
    g.write(G::reg_intflag, 4, b);
    g.write(G::reg_intmask, 4, b);
    EXPECT_FALSE(parent);

    int rising = 0, falling = 0;
    auto handler = [&] {
        uint32_t pending = g.read(G::reg_intflag, 4) & g.read(G::reg_intmask, 4) & b;
        if (!pending)
            return;
        uint32_t lvl = g.read(G::reg_intlvl, 4);
        g.write(G::reg_intlvl, 4, lvl ^ pending);
        g.write(G::reg_intflag, 4, pending);
        if (lvl & b)
            rising++;
        else
            falling++;
    };
    g.set_input(line, true);
    ASSERT_TRUE(parent);
    handler();
    EXPECT_EQ(rising, 1);
    EXPECT_FALSE(parent) << "re-armed for low while high: nothing pending";
    g.set_input(line, false);
    ASSERT_TRUE(parent);
    handler();
    EXPECT_EQ(falling, 1);
    EXPECT_FALSE(parent);
    // A pulse shorter than the handler's reaction is still seen.
    g.set_input(line, true);
    g.set_input(line, false);
    EXPECT_TRUE(parent);
}

// A button on a GPIO line, through both controllers to the processor, handled the way the
// level flow does it: mask the line, run the handler, unmask; the flag is cleared at enable.
TEST(gpio_cascade, held_button_interrupts_once_per_enable_and_stops_when_released)
{
    G g(nullptr);
    hollywood_pic hw;
    flipper_pic fl(window("pi").irq, nullptr);
    bool cpu = false;
    fl.cpu_int.connect([&](bool l) { cpu = l; });
    hw.out.connect(fl.input(window("hlwd-pic").irq));
    g.irq.connect(hw.input(window("gpio").irq));
    fl.write(flipper_pic::reg_mask, 4, 1u << window("hlwd-pic").irq);
    hw.write(hollywood_pic::reg_enable, 4, 1u << window("gpio").irq);
    g.write(G::reg_owner, 4, 0xffffffff);
    g.write(G::reg_intmask, 4, 0);
    g.write(G::reg_intflag, 4, 0xffffffff);

    const unsigned line = 3;
    const uint32_t b = 1u << line;
    g.write(G::reg_intlvl, 4, 0);  // level low: pressed
    g.write(G::reg_intflag, 4, b); // enable
    g.write(G::reg_intmask, 4, b);
    EXPECT_FALSE(cpu) << "released: pulled up";

    auto take_interrupt = [&] {
        // Cascade: mask the Flipper line, handle the GPIO parent, ack both controllers.
        fl.write(flipper_pic::reg_mask, 4, 0);
        g.write(G::reg_intmask, 4, g.read(G::reg_intmask, 4) & ~b); // level flow: mask
        hw.write(hollywood_pic::reg_cause, 4, 1u << window("gpio").irq);
        fl.write(flipper_pic::reg_cause, 4, 1u << window("hlwd-pic").irq);
        fl.write(flipper_pic::reg_mask, 4, 1u << window("hlwd-pic").irq);
    };
    g.set_input(line, false);
    ASSERT_TRUE(cpu);
    take_interrupt();
    EXPECT_FALSE(cpu) << "masked while handled, even though still pressed";
    g.set_input(line, true); // released
    g.write(G::reg_intflag, 4, b); // re-enable
    g.write(G::reg_intmask, 4, b);
    EXPECT_FALSE(cpu) << "condition over: the acknowledged line stays quiet";
}

TEST(control, clearing_system_reset_bit_restarts)
{
    std::vector<std::string> ends;
    std::vector<bool> di;
    hollywood_control c([&](const char *s) { ends.push_back(s); });
    c.on_di_reset = [&](bool running) { di.push_back(running); };
    uint32_t v = c.read(hollywood_control::reg_resets, 4);
    EXPECT_EQ(v & 0x401u, 0x401u);
    // The disc driver pulses its reset line: held, then running.
    c.write(hollywood_control::reg_resets, 4, v & ~0x400u);
    c.write(hollywood_control::reg_resets, 4, v);
    EXPECT_EQ(di, (std::vector<bool>{false, true}));
    EXPECT_TRUE(ends.empty());
    // Restart: clear bit 0.
    c.write(hollywood_control::reg_resets, 4, c.read(hollywood_control::reg_resets, 4) & ~1u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], "restarted");
    c.reset();
    EXPECT_EQ(c.read(hollywood_control::reg_resets, 4), hollywood_control::resets_at_power_on);
}

} // namespace

// The interrupt controllers at register level, driven the way the platform code drives them.
#include "sim/machine/machine_table.h"
#include "sim/hw/pic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sim;

namespace {

constexpr uint32_t fl_cause = flipper_pic::reg_cause, fl_mask = flipper_pic::reg_mask;
constexpr uint32_t hw_cause = hollywood_pic::reg_cause, hw_enable = hollywood_pic::reg_enable,
                   hw_starlet = hollywood_pic::reg_starlet_enable;

// Both controllers wired as on the console, with a device line on each.
struct pics : ::testing::Test {
    std::vector<std::string> ends;
    flipper_pic fl{window("pi").irq, [this](const char *s) { ends.push_back(s); }};
    hollywood_pic hw;
    irq_line hw_dev;  // a Hollywood device on line 3
    irq_line fl_dev;  // a Flipper device on line 5
    bool cpu = false;

    void SetUp() override
    {
        fl.cpu_int.connect([this](bool l) { cpu = l; });
        hw.out.connect(fl.input(window("hlwd-pic").irq));
        hw_dev.connect(hw.input(3));
        fl_dev.connect(fl.input(5));
        // The controllers' probe: quiesce both.
        fl.write(fl_mask, 4, 0);
        fl.write(fl_cause, 4, 0xffffffff);
        hw.write(hw_enable, 4, 0);
        hw.write(hw_cause, 4, 0xffffffff);
    }
    void rmw(device &d, uint32_t reg, uint32_t set, uint32_t clear)
    {
        d.write(reg, 4, (d.read(reg, 4) & ~clear) | set);
    }
    // The interrupt core's operations on a line.
    void fl_unmask(unsigned l) { rmw(fl, fl_mask, 1u << l, 0); }
    void fl_mask_line(unsigned l) { rmw(fl, fl_mask, 0, 1u << l); }
    void fl_ack(unsigned l) { fl.write(fl_cause, 4, 1u << l); }
    void hw_unmask(unsigned l)
    {
        rmw(hw, hw_enable, 1u << l, 0);
        rmw(hw, hw_starlet, 0, 1u << l);
    }
    // Lowest pending enabled line, or -1.
    static int lowest(uint32_t pending) { return pending ? __builtin_ctz(pending) : -1; }
    int fl_pending() { return lowest(fl.read(fl_cause, 4) & fl.read(fl_mask, 4)); }
    int hw_pending() { return lowest(hw.read(hw_cause, 4) & hw.read(hw_enable, 4)); }
};

TEST_F(pics, start_quiet_with_button_released)
{
    EXPECT_FALSE(cpu);
    EXPECT_EQ(fl.read(fl_cause, 4), 1u << 16); // only the button state: released
    EXPECT_EQ(hw.read(hw_cause, 4), 0u);
}

TEST_F(pics, hollywood_line_holds_cascade_until_device_and_both_acks)
{
    fl_unmask(window("hlwd-pic").irq);
    hw_unmask(3);
    hw_dev.set(true);
    ASSERT_TRUE(cpu);
    ASSERT_EQ(fl_pending(), (int)window("hlwd-pic").irq);

    // The cascade handler: mask the cascade line, dispatch, ack and unmask.
    fl_mask_line(window("hlwd-pic").irq);
    EXPECT_FALSE(cpu);
    ASSERT_EQ(hw_pending(), 3);
    // Acking the Hollywood line while the device still asserts leaves it pending.
    hw.write(hw_cause, 4, 1u << 3);
    EXPECT_EQ(hw_pending(), 3);
    fl_ack(window("hlwd-pic").irq);
    fl_unmask(window("hlwd-pic").irq);
    EXPECT_TRUE(cpu) << "the cascade line must stay up while the Hollywood line is pending";

    // The device drops its line (its driver cleared its status): both lines were acknowledged
    // while it asserted, so nothing is pending any more and no empty entry follows.
    hw_dev.set(false);
    EXPECT_EQ(hw_pending(), -1);
    EXPECT_EQ(fl_pending(), -1);
    EXPECT_FALSE(cpu);
}

TEST_F(pics, a_rise_after_the_acknowledge_stays_latched_when_the_line_drops)
{
    fl_unmask(window("hlwd-pic").irq);
    hw_unmask(3);
    hw_dev.set(true);
    hw.write(hw_cause, 4, 1u << 3);
    hw_dev.set(false);
    EXPECT_EQ(hw_pending(), -1) << "acknowledged while up, then dropped";
    // A second event after the acknowledge, over before the handler looks: latched.
    hw_dev.set(true);
    hw_dev.set(false);
    EXPECT_EQ(hw_pending(), 3);
    EXPECT_TRUE(cpu);
    hw.write(hw_cause, 4, 1u << 3);
    EXPECT_EQ(hw_pending(), -1);
    fl_ack(window("hlwd-pic").irq);
    EXPECT_FALSE(cpu);
}

TEST_F(pics, masked_lines_stay_pending_and_fire_on_unmask)
{
    hw_dev.set(true);
    hw_dev.set(false); // a pulse is latched
    EXPECT_FALSE(cpu);
    EXPECT_EQ(hw.read(hw_cause, 4), 1u << 3);
    fl_unmask(window("hlwd-pic").irq);
    EXPECT_FALSE(cpu) << "Hollywood line not enabled yet";
    hw_unmask(3);
    EXPECT_TRUE(cpu);
    // Masking the Hollywood line drops the cascade level, but the Flipper cause stays latched.
    rmw(hw, hw_enable, 0, 1u << 3);
    EXPECT_FALSE(hw.out.level());
    EXPECT_TRUE(cpu);
    fl_ack(window("hlwd-pic").irq);
    EXPECT_FALSE(cpu);
}

TEST_F(pics, several_lines_lowest_first_and_line_zero)
{
    irq_line l0, l9;
    l0.connect(hw.input(0));
    l9.connect(hw.input(9));
    hw_unmask(0);
    hw_unmask(9);
    l9.set(true);
    l0.set(true);
    EXPECT_EQ(hw_pending(), 0);
    l0.set(false);
    hw.write(hw_cause, 4, 1);
    EXPECT_EQ(hw_pending(), 9);

    fl_unmask(5);
    fl_dev.set(true);
    fl_unmask(window("hlwd-pic").irq);
    EXPECT_EQ(fl_pending(), 5);
    fl_dev.set(false);
    fl_ack(5);
    EXPECT_EQ(fl_pending(), (int)window("hlwd-pic").irq);
}

TEST_F(pics, starlet_enable_cleared_by_unmask_not_restored_by_mask)
{
    hw.write(hw_starlet, 4, 0xffffffff);
    hw_unmask(3);
    EXPECT_EQ(hw.read(hw_starlet, 4), ~(1u << 3));
    rmw(hw, hw_enable, 0, 1u << 3);
    EXPECT_EQ(hw.read(hw_starlet, 4), ~(1u << 3));
    EXPECT_EQ(hw.read(hw_enable, 4), 0u);
}

TEST_F(pics, reset_button_latches_on_press_and_release_without_storm)
{
    const unsigned rsw = window("pi").irq;
    fl_unmask(rsw);
    fl.set_reset_button(true);
    ASSERT_TRUE(cpu);
    uint32_t c = fl.read(fl_cause, 4);
    EXPECT_EQ(c & (1u << 16), 0u) << "bit 16 reads 0 while pressed";
    EXPECT_NE(c & (1u << rsw), 0u);
    // The handler acks the line: held down, the button does not raise it again.
    fl_ack(rsw);
    EXPECT_FALSE(cpu);
    fl.write(fl_cause, 4, 1u << 16); // bit 16 is read-only
    EXPECT_EQ(fl.read(fl_cause, 4) & (1u << 16), 0u);

    fl.set_reset_button(false);
    ASSERT_TRUE(cpu) << "release latches the line too";
    c = fl.read(fl_cause, 4);
    EXPECT_NE(c & (1u << 16), 0u);
    fl_ack(rsw);
    EXPECT_FALSE(cpu);
    fl.set_reset_button(false); // no change, no event
    EXPECT_FALSE(cpu);
}

TEST_F(pics, tapped_button_releases_on_the_virtual_clock)
{
    event_clock clock;
    fl.tap_reset_button(clock, 1000);
    EXPECT_TRUE(fl.reset_button_pressed());
    clock.advance(999);
    EXPECT_EQ(fl.read(fl_cause, 4) & (1u << 16), 0u);
    clock.advance(1);
    EXPECT_NE(fl.read(fl_cause, 4) & (1u << 16), 0u);
}

TEST_F(pics, bit16_never_drives_the_processor)
{
    fl.write(fl_mask, 4, 1u << 16);
    EXPECT_FALSE(cpu);
    fl.set_reset_button(true);
    EXPECT_FALSE(cpu);
}

TEST_F(pics, reset_register_byte_zero_restarts)
{
    fl.write(flipper_pic::reg_reset, 1, 3);
    EXPECT_TRUE(ends.empty());
    fl.write(flipper_pic::reg_reset, 1, 0);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], "restarted");
}

TEST_F(pics, machine_reset_masks_all_but_keeps_live_inputs)
{
    fl_unmask(window("hlwd-pic").irq);
    hw_unmask(3);
    hw_dev.set(true);
    ASSERT_TRUE(cpu);
    hw.reset();
    fl.reset();
    EXPECT_FALSE(cpu);
    EXPECT_EQ(hw.read(hw_cause, 4), 1u << 3);
}

} // namespace

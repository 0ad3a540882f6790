// Accesses no register decodes, on every block: wrong widths and undefined offsets read as open
// bus, leave the registers alone, and are reported once per offset.
#include "sim/hw/control.h"
#include "sim/hw/gpio.h"
#include "sim/hw/ipc.h"
#include "sim/hw/otp.h"
#include "sim/hw/pic.h"
#include "sim/hw/rtc.h"
#include "sim/hw/vi.h"
#include "sim/machine/machine_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace sim;

namespace {

// Holds a factory instead of a device, so the loop below builds a fresh block per row and no row
// inherits register contents or already reported offsets from another.
struct block_case {
    const char *name;
    std::function<std::unique_ptr<device>()> make;
    uint32_t reg;        // a 32-bit register that reads back what is written
    // Accessed 32 bits wide below; 0x0a and 0x02 are not multiples of four, so those rows cover
    // misaligned offsets too.
    uint32_t undefined;  // an offset inside the block with no register
};

struct no_ram : phys_bus {
    uint8_t *ram(uint32_t) override { return nullptr; }
    bool mmio_read(uint32_t, unsigned, uint32_t &) override { return false; }
    bool mmio_write(uint32_t, unsigned, uint32_t) override { return false; }
};

const block_case cases[] = {
    {"flipper", [] { return std::make_unique<flipper_pic>(1, nullptr); }, flipper_pic::reg_mask, 0x08},
    {"hollywood-pic", [] { return std::make_unique<hollywood_pic>(); }, hollywood_pic::reg_enable, 0x08},
    {"control", [] { return std::make_unique<hollywood_control>(nullptr); }, hollywood_control::reg_resets, 0x40},
    {"gpio", [] { return std::make_unique<hollywood_gpio>(nullptr); }, hollywood_gpio::reg_intlvl, 0x18},
    {"ipc", [] { return std::make_unique<hollywood_ipc>(); }, hollywood_ipc::reg_ppc_indexes, 0x0a},
    {"srnprot", [] { return std::make_unique<hollywood_srnprot>(); }, 0, 0x02},
    {"otp", [] { return std::make_unique<hollywood_otp>(); }, hollywood_otp::reg_command, 0x02},
    {"vi",
     [] {
         // Static because the device outlives this lambda: a reference to an automatic clock would
         // dangle once the factory returned.
         static event_clock clock;
         return std::make_unique<video_interface>(clock, nullptr, video_interface::config{});
     },
     video_interface::reg_vte, 0x40},
};

TEST(bad_access, open_bus_without_side_effects_reported_once_per_offset)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto d = c.make();
        // Seeded at full width before the capture starts. No byte or halfword of 0x00000401 is all
        // ones, so the open-bus reads below cannot be confused with part of the register.
        d->write(c.reg, 4, 0x00000401);
        testing::internal::CaptureStderr();
        // Open bus fills just the width asked for: 0xff for one byte, 0xffff for two, 0xffffffff
        // for four.
        EXPECT_EQ(d->read(c.reg, 1), 0xffu);
        EXPECT_EQ(d->read(c.reg, 2), 0xffffu);
        d->write(c.reg, 2, 0x1234);
        d->write(c.reg, 1, 0x56);
        EXPECT_EQ(d->read(c.undefined, 4), 0xffffffffu);
        // Zero is the telling value here: if the write were stored, the next read would no longer
        // give all ones.
        d->write(c.undefined, 4, 0);
        EXPECT_EQ(d->read(c.undefined, 4), 0xffffffffu);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d->read(c.reg, 4), 0x00000401u) << "narrow writes were dropped";
        // One line per offset, naming the block.
        int lines = 0;
        for (char ch : err)
            lines += ch == '\n';
        // Four narrow accesses hit c.reg and three wide ones hit c.undefined, yet two lines are
        // expected: neither width nor direction earns an offset a second report.
        EXPECT_EQ(lines, c.reg == c.undefined ? 1 : 2) << err;
        EXPECT_NE(err.find(d->name()), std::string::npos) << err;
    }
}

TEST(bad_access, flipper_reset_register_takes_bytes_only)
{
    int resets = 0;
    flipper_pic fl(1, [&](const char *) { resets++; });
    testing::internal::CaptureStderr();
    fl.write(flipper_pic::reg_reset, 4, 0);
    EXPECT_EQ(fl.read(flipper_pic::reg_reset, 4), 0xffffffffu);
    // Ends the capture, since googletest allows one stderr capturer at a time; the text is dropped
    // because this test checks only the callback count and the register.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(fl.read(flipper_pic::reg_reset, 1), 1u);
}

TEST(bad_access, read_only_registers_ignore_writes)
{
    hollywood_gpio g(nullptr);
    hollywood_otp otp;
    testing::internal::CaptureStderr();
    uint32_t in = g.read(hollywood_gpio::reg_in, 4);
    // The complement differs from the old value in every bit, so a single writable bit would show
    // in the comparison below.
    g.write(hollywood_gpio::reg_in, 4, ~in);
    otp.write(hollywood_otp::reg_data, 4, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.read(hollywood_gpio::reg_in, 4), in);
    EXPECT_NE(otp.read(hollywood_otp::reg_data, 4), 1u);
    EXPECT_NE(err.find("hollywood-gpio"), std::string::npos);
}

// The machine's windows hold the models' register blocks, apart from each other.
TEST(nodes, windows_hold_the_models)
{
    const struct {
        const char *window;
        uint32_t block_size;
    } models[] = {
        {"pi", flipper_pic::block_size},        {"hlwd-pic", hollywood_pic::block_size},
        {"ipc", hollywood_ipc::block_size},     {"gpio", hollywood_gpio::block_size},
        {"control", hollywood_control::block_size}, {"otp", hollywood_otp::block_size},
        {"srnprot", hollywood_srnprot::block_size}, {"vi", video_interface::block_size},
    };
    for (auto &m : models) {
        SCOPED_TRACE(m.window);
        EXPECT_GE(window(m.window).size, m.block_size);
        EXPECT_STREQ(window(m.window).id, m.window);
    }
    // Ranges are half-open, so windows may touch: one ending at 0x100 and one starting at 0x100
    // pass. Comparing addresses skips only an entry paired with itself, so a duplicated entry
    // still fails.
    for (auto &n : device_windows)
        for (auto &o : device_windows)
            if (&n != &o)
                EXPECT_TRUE(n.base + n.size <= o.base || o.base + o.size <= n.base) << n.id << " overlaps " << o.id;
    EXPECT_NE(window("pi").irq, flipper_pic::reset_state_bit);
    EXPECT_GE(mini_ipc_size, mini_firmware::required_size(16, 16));
}

} // namespace

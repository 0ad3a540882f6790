// The RTC class and the console's clock driver on wiisim's EXI controller and clock-chip
// models: the calendar conversions and the validity rule, "rtc-gamecube" binding the
// "gamecube-rtc" device the controller makes for channel 0 device 1, reading and setting the
// counter through the register map (the bytes of a read message recorded between controller
// and model), the low-voltage state, and times outside the counter's reach refused with the
// counter untouched.
#include <tests/tty/tty_env.h>

#include <hosted/bus.h>
#include <sim/hw/clock.h>
#include <sim/hw/exi.h>
#include <sim/hw/rtc.h>

#include "drivers/rtc/rtc-gamecube.h"
#include "drivers/spi/spi-gamecube-exi.h"

#include <vorel/platform_device.h>
#include <vorel/rtc.h>
#include <vorel/spi.h>

#include <uapi/vorel/rtc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace vorel;
using namespace tty_test;

namespace {

// One row for rtc_valid_tm. tm_mon counts from 0 and tm_year from 1900, so {…, 29, 1, 123} is
// 2023-02-29 and month 12 is the first value past December. The last three zeros fill the weekday,
// day of year and daylight flag.
struct tm_case {
    const char *what;
    rtc_time tm;
    int result;
};

// sec, min, hour, mday, mon, year (since 1900).
const tm_case valid_cases[] = {
    {"month 12", {0, 0, 0, 1, 12, 120, 0, 0, 0}, -EINVAL},
    {"month -1", {0, 0, 0, 1, -1, 120, 0, 0, 0}, -EINVAL},
    {"day 0", {0, 0, 0, 0, 0, 120, 0, 0, 0}, -EINVAL},
    {"day 32 of January", {0, 0, 0, 32, 0, 120, 0, 0, 0}, -EINVAL},
    {"April 31", {0, 0, 0, 31, 3, 120, 0, 0, 0}, -EINVAL},
    {"2023-02-29", {0, 0, 0, 29, 1, 123, 0, 0, 0}, -EINVAL},
    {"1900-02-29", {0, 0, 0, 29, 1, 0, 0, 0, 0}, -EINVAL},
    {"negative seconds", {-1, 0, 0, 1, 0, 120, 0, 0, 0}, -EINVAL},
    {"second 60", {60, 0, 0, 1, 0, 120, 0, 0, 0}, -EINVAL},
    {"minute 60", {0, 60, 0, 1, 0, 120, 0, 0, 0}, -EINVAL},
    {"hour 24", {0, 0, 24, 1, 0, 120, 0, 0, 0}, -EINVAL},
    {"negative hour", {0, 0, -1, 1, 0, 120, 0, 0, 0}, -EINVAL},
    {"1969", {0, 0, 0, 1, 0, 69, 0, 0, 0}, -EINVAL},
    {"2024-02-29", {0, 0, 0, 29, 1, 124, 0, 0, 0}, 0},
    {"2000-02-29", {0, 0, 0, 29, 1, 100, 0, 0, 0}, 0},
    {"1970-01-01 00:00:00", {0, 0, 0, 1, 0, 70, 0, 0, 0}, 0},
    {"23:59:59 December 31", {59, 59, 23, 31, 11, 199, 0, 0, 0}, 0},
};

// Failures use EXPECT with the row's name, so one wrong row does not hide the rows after it. Leap
// years get cases from both sides: 2000 divides by 400 and has a February 29, 1900 divides only by
// 100 and has none.
TEST(rtc_lib, malformed_times_are_refused)
{
    for (const tm_case &c : valid_cases)
        EXPECT_EQ(rtc_valid_tm(&c.tm), c.result) << c.what;
}

// Day of the year is counted from 1 in tm_yday: 2000-02-29 is 31 + 29 = 60. rtc_year_days counts
// from 0, so it also gives 60 for the day after, March 1 of a leap year. Months are counted from 0
// in both helpers, so month 1 is February.
TEST(rtc_lib, seconds_convert_to_the_calendar)
{
    rtc_time tm;
    rtc_time64_to_tm(0, &tm);
    EXPECT_EQ(tm.tm_year, 70);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_wday, 4); // a Thursday
    EXPECT_EQ(tm.tm_yday, 1);
    rtc_time64_to_tm(951782400, &tm);
    EXPECT_EQ(tm.tm_year, 100);
    EXPECT_EQ(tm.tm_mon, 1);
    EXPECT_EQ(tm.tm_mday, 29);
    EXPECT_EQ(tm.tm_yday, 60);
    EXPECT_EQ(rtc_tm_to_time64(&tm), 951782400);
    EXPECT_EQ(rtc_month_days(1, 2000), 29);
    EXPECT_EQ(rtc_month_days(1, 2100), 28);
    EXPECT_EQ(rtc_year_days(1, 2, 2024), 60);
}

constexpr u32 EXI_BASE = 0x0d006800, EXI_SIZE = 3 * 0x14;
constexpr u32 BIAS_2000 = 0x386D4380; // 2000-01-01 00:00:00

// Between the controller and the clock chip: the bytes of every selection.
struct recorder : sim::exi_device {
    sim::rtc_sram *chip;
    // Entry i of both lists belongs to the same selection, and byte j of in is the reply clocked
    // while byte j of out was sent.
    std::vector<std::vector<uint8_t>> out, in;
    bool selected = false;
    explicit recorder(sim::rtc_sram *c) : chip(c) {}
    void select(bool asserted) override
    {
        // Only the change from inactive to active opens a new entry, so a repeated assert stays in
        // the same selection. The chip itself is told of every call.
        if (asserted && !selected) {
            out.emplace_back();
            in.emplace_back();
        }
        selected = asserted;
        chip->select(asserted);
    }
    uint8_t exchange(uint8_t b) override
    {
        uint8_t r = chip->exchange(b);
        // A byte clocked before any selection has no entry to go to, and back() on an empty vector
        // is undefined. Testing out alone is enough as long as nobody clears in by itself during a
        // selection.
        if (!out.empty()) {
            out.back().push_back(b);
            in.back().push_back(r);
        }
        return r;
    }
};

struct rtc_world {
    // Declaration order matters: the chip takes the clock and the recorder takes the chip's
    // address, so each must exist before its user. Destruction runs in reverse.
    sim::event_clock clock;
    sim::exi exi{nullptr, 0};
    sim::rtc_sram chip{clock, 1000, 0, nullptr};
    recorder rec{&chip};
    platform_device *pdev = nullptr;

    explicit rtc_world(u32 bias, u32 counter)
    {
        chip.set_bias(bias);
        chip.set_counter(counter);
        exi.attach(0, 1, &rec);
        // A constructor cannot use ASSERT, which returns from the function, so a failed attach is
        // reported and construction goes on.
        EXPECT_TRUE(hosted_attach_device(EXI_BASE, EXI_SIZE, &exi));
    }
    // Runs before the members are destroyed, so the hosted bus lets go of exi while it still
    // exists.
    ~rtc_world() { hosted_detach_devices(); }

    // Cores come first, then the drivers that register with them, and the controller's device
    // last, so that registering it can bind the whole chain down to rtc0. A failed ASSERT leaves
    // only this function, not the calling test.
    void up()
    {
        core_up();
        ASSERT_EQ(spi_init(), 0);
        ASSERT_EQ(rtc_init(), 0);
        ASSERT_EQ(exi_spi_driver_init(), 0);
        ASSERT_EQ(gamecube_rtc_driver_init(), 0);
        resource res = {};
        res.start = EXI_BASE;
        // A resource's end is its last byte: 0x0d006800 + 0x3c - 1 = 0x0d00683b.
        res.end = EXI_BASE + EXI_SIZE - 1;
        res.flags = IORESOURCE_MEM;
        pdev = platform_device_register_simple("exi-spi", -1, &res, 1);
        ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
    }
};

struct rtc_gamecube : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// The counter starts at 86400, one day, so the clock reads 946684800 + 86400 = 946771200, which is
// 2000-01-02.
TEST_F(rtc_gamecube, reads_bias_plus_counter_and_sets_the_counter)
{
    rtc_world w(BIAS_2000, 86400);
    fs_test::run([&] {
        test_log::clear();
        w.up();
        std::string log = test_log::text();
        EXPECT_NE(log.find("HW_SRNPROT not found, assuming a GameCube"), std::string::npos) << log;
        EXPECT_NE(log.find("registered as rtc0"), std::string::npos) << log;
        EXPECT_NE(log.find("setting system clock to 2000-01-02T00:00:00 UTC (946771200)"), std::string::npos) << log;
        rtc_device *rtc = rtc_class_open("rtc0");
        ASSERT_NE(rtc, nullptr);
        EXPECT_EQ(rtc->range_min, time64_t(BIAS_2000));
        // Widened to u64 before adding, since the sum 5241652095 would wrap in 32 bits.
        EXPECT_EQ(rtc->range_max, u64(BIAS_2000) + 0xffffffffu);

        // Bringing the clock up has already read the chip. Clearing both lists leaves just the
        // selection made by the read below.
        w.rec.out.clear();
        w.rec.in.clear();
        rtc_time tm = {};
        ASSERT_EQ(rtc_read_time(rtc, &tm), 0);
        EXPECT_EQ(tm.tm_year, 100);
        EXPECT_EQ(tm.tm_mon, 0);
        EXPECT_EQ(tm.tm_mday, 2);
        EXPECT_EQ(tm.tm_hour, 0);
        EXPECT_EQ(tm.tm_min, 0);
        EXPECT_EQ(tm.tm_sec, 0);
        // One selection: the command 0x200000 << 8, then four bytes clocked in.
        ASSERT_EQ(w.rec.out.size(), 1u);
        ASSERT_EQ(w.rec.out[0].size(), 8u);
        EXPECT_EQ(std::vector<uint8_t>(w.rec.out[0].begin(), w.rec.out[0].begin() + 4),
                  (std::vector<uint8_t>{0x20, 0x00, 0x00, 0x00}));
        EXPECT_EQ(w.rec.in[0][4], 0x00);
        EXPECT_EQ(w.rec.in[0][6], 0x51); // 86400 = 0x00015180
        EXPECT_EQ(w.rec.in[0][7], 0x80);

        // 2000-01-01 00:00:00 is the bias: counter 0.
        rtc_time start = {0, 0, 0, 1, 0, 100, 0, 0, 0};
        ASSERT_EQ(rtc_set_time(rtc, &start), 0);
        EXPECT_EQ(w.chip.counter(), 0u);

        // Outside [bias, bias + 2^32 - 1]: refused, the counter untouched.
        rtc_time before = {59, 59, 23, 31, 11, 99, 0, 0, 0}; // 1999-12-31 23:59:59
        EXPECT_EQ(rtc_set_time(rtc, &before), -ERANGE);
        rtc_time past;
        // This time would need counter 2^32, one more than 32 bits hold. The last accepted time, a
        // second earlier, gives 0xffffffff.
        rtc_time64_to_tm(time64_t(BIAS_2000) + 0x100000000ll, &past);
        EXPECT_EQ(rtc_set_time(rtc, &past), -ERANGE);
        rtc_time last;
        rtc_time64_to_tm(time64_t(BIAS_2000) + 0xffffffffll, &last);
        EXPECT_EQ(w.chip.counter(), 0u);
        ASSERT_EQ(rtc_set_time(rtc, &last), 0);
        EXPECT_EQ(w.chip.counter(), 0xffffffffu);
        // A malformed time is refused before the range.
        rtc_time bad = {0, 0, 0, 0, 0, 110, 0, 0, 0};
        EXPECT_EQ(rtc_set_time(rtc, &bad), -EINVAL);
        EXPECT_EQ(w.chip.counter(), 0xffffffffu);

        // The periodic frequency's limit.
        EXPECT_EQ(rtc_irq_set_freq(rtc, 8193), -EINVAL);
        EXPECT_EQ(rtc_irq_set_freq(rtc, 8192), 0);
        // No alarm without set_alarm.
        rtc_wkalrm alarm = {};
        EXPECT_EQ(rtc_read_alarm(rtc, &alarm), -EINVAL);

        // The controller gone: the device held open answers -ENODEV.
        platform_device_unregister(w.pdev);
        EXPECT_EQ(rtc_read_time(rtc, &tm), -ENODEV);
        EXPECT_EQ(rtc_set_time(rtc, &start), -ENODEV);
        rtc_class_close(rtc);
    });
}

TEST_F(rtc_gamecube, the_low_voltage_state_comes_from_control_register_0)
{
    rtc_world w(BIAS_2000, 0);
    fs_test::run([&] {
        w.up();
        rtc_device *rtc = rtc_class_open("rtc0");
        ASSERT_NE(rtc, nullptr);
        // The driver's ioctl stores the word into the caller's memory.
        struct vl_case {
            // The two bits map separately: 0x800 gives 1, 0x200 gives 2, and both together, 0xA00,
            // give 3.
            u32 control0, want;
        } cases[] = {{0xA00, 3}, {0x800, 1}, {0x200, 2}, {0, 0}};
        for (const vl_case &c : cases) {
            w.chip.set_control0(c.control0);
            // No row expects all ones, so a word the ioctl left unwritten fails even in the row
            // that wants 0.
            u32 init = 0xffffffff;
            void *word = test_user::place(&init, sizeof init);
            EXPECT_EQ(rtc->ops->ioctl(rtc->dev.parent, RTC_VL_READ, reinterpret_cast<unsigned long>(word)), 0);
            u32 got;
            std::string bytes = test_user::read(word, sizeof got);
            std::memcpy(&got, bytes.data(), sizeof got);
            EXPECT_EQ(got, c.want) << std::hex << c.control0;
        }
        EXPECT_EQ(rtc->ops->ioctl(rtc->dev.parent, RTC_VL_READ, reinterpret_cast<unsigned long>(test_user::unmapped())),
                  -EFAULT);
        // Called straight on the driver's ops, past the character device, so an unknown command
        // gives the driver's own -ENOIOCTLCMD rather than the -ENOTTY a user of /dev/rtc0 sees.
        EXPECT_EQ(rtc->ops->ioctl(rtc->dev.parent, 0x20007099, 0), -ENOIOCTLCMD);
        rtc_class_close(rtc);
    });
}

} // namespace

namespace {

// Finds the SPI device as the parent of rtc0, or null if there is no rtc0. The class reference is
// dropped before returning, so the pointer relies on the controller staying registered.
spi_device *clock_spi_device()
{
    rtc_device *rtc = rtc_class_open("rtc0");
    if (!rtc)
        return nullptr;
    spi_device *spi = to_spi_device(rtc->dev.parent);
    rtc_class_close(rtc);
    return spi;
}

TEST_F(rtc_gamecube, spi_messages_on_the_clock_device)
{
    // Four different counter bytes, so a swapped or shifted reply shows.
    rtc_world w(BIAS_2000, 0x01020304);
    fs_test::run([&] {
        w.up();
        spi_device *spi = clock_spi_device();
        ASSERT_NE(spi, nullptr);
        // Only out is cleared, so its indexes no longer match those of in. The replies are checked
        // through rx instead.
        w.rec.out.clear();

        // No transfers; a word size the controller lacks: refused before any selection.
        spi_message msg;
        spi_message_init(&msg);
        EXPECT_EQ(spi_sync(spi, &msg), -EINVAL);
        u8 tx[4] = {0x20, 0, 0, 0}, rx[40] = {};
        spi_transfer x;
        spi_transfer_init(&x, tx, nullptr, 4);
        x.bits_per_word = 16;
        EXPECT_EQ(spi_sync_transfer(spi, &x, 1), -EINVAL);
        EXPECT_TRUE(w.rec.out.empty());

        // A write then a read in one selection: the counter's command, then its four bytes.
        ASSERT_EQ(spi_write_then_read(spi, tx, 4, rx, 4), 0);
        ASSERT_EQ(w.rec.out.size(), 1u);
        EXPECT_EQ(rx[0], 0x01);
        EXPECT_EQ(rx[1], 0x02);
        EXPECT_EQ(rx[2], 0x03);
        EXPECT_EQ(rx[3], 0x04);
        // Longer than the shared buffer: 2 written and 40 read.
        ASSERT_EQ(spi_write_then_read(spi, tx, 2, rx, 40), 0);
        ASSERT_EQ(w.rec.out.size(), 2u);
        EXPECT_EQ(w.rec.out[1].size(), 42u);
    });
}

} // namespace

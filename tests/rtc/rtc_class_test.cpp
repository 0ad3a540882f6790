// The RTC class over a test clock with an alarm (a platform driver "rtc-test" whose chip is a
// seconds value the test moves): the offset that a "start-year" gives a clock's range, the
// timer queue firing a timer already due, the update interrupt emulated by the update timer,
// the alarm, and the interfaces: /dev/rtc0 (single open, reads of the event word, the ioctls
// and their capability checks) and the "wakealarm" and "max_user_freq" attributes.
#include "tests/rtc/sysfs_text.h"
#include <tests/shared/without_caps.h>
#include <tests/tty/tty_env.h>

#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/platform_device.h>
#include <vorel/property.h>
#include <vorel/rtc.h>

#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/rtc.h>

#include <cstring>
#include <string>

using namespace vorel;
using namespace tty_test;
using test_creds::without_caps;
using namespace rtc_test;

namespace {

// The test chip: its seconds, and the alarm the class programs into it.
struct test_chip {
    time64_t now = 0;
    rtc_wkalrm alarm = {};
    bool irq_enabled = false;
    int set_alarms = 0;
};
test_chip chip;

int tc_read_time(device *, rtc_time *tm)
{
    rtc_time64_to_tm(chip.now, tm);
    return 0;
}
int tc_set_time(device *, rtc_time *tm)
{
    chip.now = rtc_tm_to_time64(tm);
    return 0;
}
int tc_read_alarm(device *, rtc_wkalrm *a)
{
    *a = chip.alarm;
    return 0;
}
int tc_set_alarm(device *, rtc_wkalrm *a)
{
    chip.alarm = *a;
    chip.set_alarms++;
    return 0;
}
int tc_alarm_irq_enable(device *, unsigned int enabled)
{
    chip.irq_enabled = enabled;
    return 0;
}

const rtc_class_ops tc_ops = {
    .read_time = tc_read_time,
    .set_time = tc_set_time,
    .read_alarm = tc_read_alarm,
    .set_alarm = tc_set_alarm,
    .alarm_irq_enable = tc_alarm_irq_enable,
};

rtc_device *probed;

// A driver attribute added to the class device's.
vorel::ssize_t chip_alarms_show(device *, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", chip.set_alarms); }
DEVICE_ATTR_RO(chip_alarms);
sysfs_attribute *tc_attrs[] = {&dev_attr_chip_alarms.attr, nullptr};
const attribute_group tc_group = {.attrs = tc_attrs};
int add_group_result, add_none_result;

int tc_probe(platform_device *pdev)
{
    device_init_wakeup(&pdev->dev, true);
    rtc_device *rtc = devm_rtc_allocate_device(&pdev->dev);
    if (IS_ERR(rtc))
        return int(PTR_ERR(rtc));
    rtc->range_min = 0;
    rtc->range_max = 0xffffffffu;
    rtc->ops = &tc_ops;
    add_none_result = rtc_add_groups(rtc, nullptr);
    add_group_result = rtc_add_group(rtc, &tc_group);
    probed = rtc;
    return devm_rtc_register_device(rtc);
}

platform_driver tc_driver = {
    .probe = tc_probe,
    .driver = {.name = "rtc-test"},
};

struct clock_world {
    platform_device *pdev = nullptr;
    rtc_device *rtc = nullptr;

    void up(time64_t now, const property_entry *props = nullptr)
    {
        chip = {};
        chip.now = now;
        core_up();
        ASSERT_EQ(rtc_init(), 0);
        ASSERT_EQ(platform_driver_register(&tc_driver), 0);
        platform_device_info info = {};
        info.name = "rtc-test";
        info.id = -1;
        info.properties = props;
        pdev = platform_device_register_full(&info);
        ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
        rtc = probed;
        ASSERT_NE(rtc, nullptr);
    }
    void down()
    {
        platform_device_unregister(pdev);
        platform_driver_unregister(&tc_driver);
    }
    // The chip's second passes and its alarm interrupt runs the timers.
    void tick(time64_t to)
    {
        chip.now = to;
        rtc_update_irq(rtc, 1, RTC_IRQF | RTC_AF);
        flush_work(&rtc->irqwork);
    }
};

struct rtc_class : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

long ioc(struct file *f, unsigned cmd, unsigned long arg) { return f->f_op->ioctl(f, cmd, arg); }
unsigned long uptr(void *p) { return reinterpret_cast<unsigned long>(p); }

TEST_F(rtc_class, a_start_year_moves_the_range_by_its_size)
{
    const property_entry props[] = {property_entry_u32("start-year", 2000), {}};
    clock_world w;
    fs_test::run([&] {
        w.up(100, props);
        EXPECT_TRUE(w.rtc->set_start_time);
        EXPECT_EQ(w.rtc->start_secs, 946684800);
        EXPECT_EQ(w.rtc->offset_secs, 4294967296ll);
        struct read_case {
            time64_t hw, reads;
        } reads[] = {
            {100, 4294967396ll},      // before the start: moved by the range
            {946684800, 946684800},   // the start itself lies in both ranges
            {0xffffffffll, 0xffffffffll},
        };
        for (const read_case &c : reads) {
            chip.now = c.hw;
            rtc_time tm;
            ASSERT_EQ(rtc_read_time(w.rtc, &tm), 0);
            EXPECT_EQ(rtc_tm_to_time64(&tm), c.reads) << c.hw;
        }
        // Times are valid from the start on, for the size of the range; written moved back.
        struct set_case {
            time64_t t;
            int result;
            time64_t hw;
        } sets[] = {
            {946684799, -ERANGE, 7},
            {946684800, 0, 946684800},
            {4294967396ll, 0, 100},
            {946684800 + 0xffffffffll, 0, 946684799},
            {946684800 + 0x100000000ll, -ERANGE, 946684799},
        };
        for (const set_case &c : sets) {
            if (c.result)
                chip.now = c.hw;
            rtc_time tm;
            rtc_time64_to_tm(c.t, &tm);
            EXPECT_EQ(rtc_set_time(w.rtc, &tm), c.result) << c.t;
            EXPECT_EQ(chip.now, c.hw) << c.t;
        }
        w.down();
    });
}

int fired;
void count_fire(rtc_device *) { fired++; }

TEST_F(rtc_class, the_timer_queue_fires_due_timers_and_programs_the_next)
{
    clock_world w;
    fs_test::run([&] {
        w.up(1000000);
        fired = 0;
        // Already due: the work fires it at once, the hardware is not programmed for it.
        rtc_timer past;
        rtc_timer_init(&past, count_fire, w.rtc);
        int before = chip.set_alarms;
        EXPECT_EQ(rtc_timer_start(w.rtc, &past, ktime_t(999990) * 1000000000ll, 0), 0);
        flush_work(&w.rtc->irqwork);
        EXPECT_EQ(fired, 1);
        EXPECT_EQ(past.enabled, 0);
        EXPECT_EQ(chip.set_alarms, before);

        // A future timer is the hardware alarm; it fires when the chip reaches it.
        rtc_timer later;
        rtc_timer_init(&later, count_fire, w.rtc);
        EXPECT_EQ(rtc_timer_start(w.rtc, &later, ktime_t(1000010) * 1000000000ll, 0), 0);
        EXPECT_EQ(rtc_tm_to_time64(&chip.alarm.time), 1000010);
        EXPECT_TRUE(chip.alarm.enabled);
        w.tick(1000005);
        EXPECT_EQ(fired, 1);
        w.tick(1000010);
        EXPECT_EQ(fired, 2);
        EXPECT_FALSE(chip.irq_enabled); // the queue is empty: the alarm is off

        // The alarm through the class: read back as set, refused outside the range.
        rtc_wkalrm a = {};
        a.enabled = 1;
        rtc_time64_to_tm(1000100, &a.time);
        EXPECT_EQ(rtc_set_alarm(w.rtc, &a), 0);
        rtc_wkalrm r;
        ASSERT_EQ(rtc_read_alarm(w.rtc, &r), 0);
        EXPECT_EQ(r.enabled, 1);
        EXPECT_EQ(rtc_tm_to_time64(&r.time), 1000100);
        rtc_time64_to_tm(0x100000000ll, &a.time);
        EXPECT_EQ(rtc_set_alarm(w.rtc, &a), -ERANGE);
        rtc_timer_cancel(w.rtc, &later);
        w.down();
    });
}

TEST_F(rtc_class, dev_rtc0_reads_events_and_checks_its_callers)
{
    clock_world w;
    fs_test::run([&] {
        w.up(1700000000);
        node_dir nodes;
        dentry *d = nodes.mknod("rtc0", w.rtc->dev.devt);
        ASSERT_FALSE(IS_ERR(d));
        struct file *f = nodes.open(d);
        ASSERT_FALSE(IS_ERR(f));
        struct file *second = nodes.open(d);
        EXPECT_EQ(PTR_ERR(second), -EBUSY);

        void *word = test_user::place(nullptr, 4);
        loff_t pos = 0;
        EXPECT_EQ(f->f_op->read(f, static_cast<char *>(word), 2, &pos), -EINVAL);
        f->f_flags |= O_NONBLOCK;
        EXPECT_EQ(f->f_op->read(f, static_cast<char *>(word), 4, &pos), -EAGAIN);
        f->f_flags &= ~O_NONBLOCK;

        // The update interrupt, emulated once a second: two events before a read.
        ASSERT_EQ(ioc(f, RTC_UIE_ON, 0), 0);
        w.tick(1700000001);
        w.tick(1700000002);
        EXPECT_EQ(f->f_op->read(f, static_cast<char *>(word), 4, &pos), 4);
        u32 got;
        std::memcpy(&got, test_user::read(word, 4).data(), 4);
        EXPECT_EQ(got, 0x290u);
        ASSERT_EQ(ioc(f, RTC_UIE_OFF, 0), 0);
        w.tick(1700000003);
        f->f_flags |= O_NONBLOCK;
        EXPECT_EQ(f->f_op->read(f, static_cast<char *>(word), 4, &pos), -EAGAIN);
        f->f_flags &= ~O_NONBLOCK;

        // The time and its refusals.
        rtc_time tm = {};
        void *utm = test_user::place(&tm, sizeof tm);
        ASSERT_EQ(ioc(f, RTC_RD_TIME, uptr(utm)), 0);
        std::memcpy(&tm, test_user::read(utm, sizeof tm).data(), sizeof tm);
        EXPECT_EQ(rtc_tm_to_time64(&tm), 1700000003);
        // Every command that copies a record refuses memory nothing maps.
        const unsigned copying[] = {RTC_RD_TIME, RTC_SET_TIME, RTC_ALM_SET, RTC_ALM_READ, RTC_WKALM_SET,
                                    RTC_WKALM_RD, RTC_IRQP_READ, RTC_PARAM_GET, RTC_PARAM_SET};
        for (unsigned cmd : copying)
            EXPECT_EQ(ioc(f, cmd, uptr(test_user::unmapped())), -EFAULT) << std::hex << cmd;
        EXPECT_EQ(chip.now, 1700000003);
        struct bad_time {
            const char *what;
            rtc_time tm;
        } bad[] = {
            {"month 12", {0, 0, 0, 1, 12, 120, 0, 0, 0}},
            {"day 0", {0, 0, 0, 0, 0, 120, 0, 0, 0}},
            {"second 60", {60, 0, 0, 1, 0, 120, 0, 0, 0}},
        };
        for (const bad_time &b : bad) {
            EXPECT_EQ(ioc(f, RTC_SET_TIME, uptr(test_user::place(&b.tm, sizeof b.tm))), -EINVAL) << b.what;
            EXPECT_EQ(chip.now, 1700000003) << b.what;
        }
        rtc_time want;
        rtc_time64_to_tm(1937565296, &want);
        void *uwant = test_user::place(&want, sizeof want);
        without_caps([&] {
            EXPECT_EQ(ioc(f, RTC_SET_TIME, uptr(uwant)), -EACCES);
            EXPECT_EQ(ioc(f, RTC_IRQP_SET, 128), -EACCES);
            EXPECT_EQ(ioc(f, RTC_IRQP_SET, 64), 0);
        });
        EXPECT_EQ(chip.now, 1700000003);
        EXPECT_EQ(ioc(f, RTC_SET_TIME, uptr(uwant)), 0);
        EXPECT_EQ(chip.now, 1937565296);
        EXPECT_EQ(ioc(f, RTC_IRQP_SET, 128), 0);
        EXPECT_EQ(ioc(f, RTC_IRQP_SET, 8193), -EINVAL);
        u32 freq = 0;
        void *ufreq = test_user::place(&freq, 4);
        ASSERT_EQ(ioc(f, RTC_IRQP_READ, uptr(ufreq)), 0);
        std::memcpy(&freq, test_user::read(ufreq, 4).data(), 4);
        EXPECT_EQ(freq, 128u);
        EXPECT_EQ(ioc(f, 0x20007099, 0), -ENOTTY);

        // The alarm's time of day, on 2031-05-26 12:34:56: 13:00 is still today, 12:30 is
        // tomorrow.
        struct tod_case {
            int hour, min;
            time64_t at;
        } tods[] = {{13, 0, 1937566800}, {12, 30, 1937651400}};
        for (const tod_case &c : tods) {
            rtc_time tod = {0, c.min, c.hour, 0, 0, 0, 0, 0, 0};
            ASSERT_EQ(ioc(f, RTC_ALM_SET, uptr(test_user::place(&tod, sizeof tod))), 0);
            rtc_wkalrm a;
            ASSERT_EQ(rtc_read_alarm(w.rtc, &a), 0);
            EXPECT_EQ(rtc_tm_to_time64(&a.time), c.at) << c.hour << ":" << c.min;
            EXPECT_EQ(a.enabled, 0);
        }
        close_file(f);
        // Closed: it opens again.
        f = nodes.open(d);
        ASSERT_FALSE(IS_ERR(f));
        close_file(f);
        w.down();
    });
}

TEST_F(rtc_class, wakealarm_and_max_user_freq)
{
    clock_world w;
    fs_test::run([&] {
        w.up(1700000000);
        const std::string dir = "/class/rtc/rtc0/";
        EXPECT_EQ(sysfs_text(dir + "wakealarm"), "");
        EXPECT_EQ(sysfs_put(dir + "wakealarm", "+=30"), -EINVAL);
        EXPECT_EQ(sysfs_put(dir + "wakealarm", "+60"), 3);
        EXPECT_EQ(sysfs_text(dir + "wakealarm"), "1700000060\n");
        EXPECT_EQ(sysfs_put(dir + "wakealarm", "+60"), -EBUSY);
        EXPECT_EQ(sysfs_put(dir + "wakealarm", "+=30"), 4);
        EXPECT_EQ(sysfs_text(dir + "wakealarm"), "1700000090\n");
        EXPECT_EQ(sysfs_put(dir + "wakealarm", "0"), 1);
        EXPECT_EQ(sysfs_text(dir + "wakealarm"), "");
        EXPECT_EQ(sysfs_put(dir + "wakealarm", "junk"), -EINVAL);

        struct freq_case {
            const char *text;
            long result;
            const char *reads;
        } freqs[] = {
            {"4096", -EINVAL, "64\n"}, {"0", -EINVAL, "64\n"},   {"4095", 4, "4095\n"},
            {"0x10", 4, "16\n"},       {"-1", -EINVAL, "16\n"},  {"12ab", -EINVAL, "16\n"},
        };
        for (const freq_case &c : freqs) {
            EXPECT_EQ(sysfs_put(dir + "max_user_freq", c.text), c.result) << c.text;
            EXPECT_EQ(sysfs_text(dir + "max_user_freq"), c.reads) << c.text;
        }
        EXPECT_EQ(sysfs_text(dir + "range"), "[0,4294967295]\n");
        // The driver's own group sits beside the class's.
        EXPECT_EQ(add_none_result, -EINVAL);
        EXPECT_EQ(add_group_result, 0);
        EXPECT_EQ(sysfs_text(dir + "chip_alarms"), std::to_string(chip.set_alarms) + "\n");
        EXPECT_EQ(sysfs_text(dir + "name"), "rtc-test rtc-test\n");
        EXPECT_EQ(sysfs_text(dir + "since_epoch"), "1700000000\n");
        w.down();
    });
}

} // namespace

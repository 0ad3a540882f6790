// The PPS core on sources registered by the test: the assert and clear offsets, the fetch with
// and without a time-out, the parameter rules and the capability checks of the ioctls, the
// kernel-consumer binding, the attributes, the registration refusals (modes, the 17th source)
// and a file kept open after its source is gone.
#include "tests/rtc/sysfs_text.h"
#include <tests/shared/without_caps.h>
#include <tests/tty/tty_env.h>

#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/jiffies.h>
#include <vorel/pps_kernel.h>

#include <uapi/vorel/pps.h>

#include <cstring>
#include <string>

using namespace vorel;
using namespace tty_test;
using test_creds::without_caps;
using namespace rtc_test;

namespace {

// The driver core and the classes as the start-up makes them, once (in a kernel run).
void classes_up()
{
    core_up();
    static bool up = false;
    if (up)
        return;
    up = true;
        ASSERT_EQ(pps_init(), 0);
}

struct pps_core : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

pps_source_device *add_source(const char *name, int mode, int defaults)
{
    pps_source_desc info = {};
    std::strcpy(info.name, name);
    std::strcpy(info.path, "/test/path");
    info.mode = mode;
    return pps_register_source(&info, defaults);
}

long ioc(struct file *f, unsigned cmd, const void *arg)
{
    return f->f_op->ioctl(f, cmd, reinterpret_cast<unsigned long>(arg));
}

template <typename T> T read_back(const void *u)
{
    T v;
    std::memcpy(&v, test_user::read(u, sizeof v).data(), sizeof v);
    return v;
}

void event(pps_source_device *pps, time64_t sec, long nsec, int which)
{
    pps_event_time ts = {{sec, nsec}};
    pps_event(pps, &ts, which, nullptr);
}

void *params_rec(int mode, pps_timestamp assert_off = {}, pps_timestamp clear_off = {})
{
    pps_params_record p = {};
    p.mode = mode;
    p.assert_off_tu = assert_off;
    p.clear_off_tu = clear_off;
    return test_user::place(&p, sizeof p);
}

// A fetch with the given time-out: the result, and the record in *out.
long fetch(struct file *f, pps_timestamp timeout, pps_fetch_record *out)
{
    pps_fetch_record rec = {};
    rec.timeout = timeout;
    void *u = test_user::place(&rec, sizeof rec);
    long r = ioc(f, PPS_FETCH, u);
    *out = read_back<pps_fetch_record>(u);
    return r;
}

constexpr int TSPEC_ASSERT = PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_CANWAIT | PPS_TSFMT_TSPEC; // 0x1111

} // namespace

// Offsets are added nanoseconds first, normalised, then seconds; the clear offset is added to
// the same working time, after the assert offset.
TEST_F(pps_core, offsets_are_added_to_the_captured_times)
{
    fs_test::run([] {
        classes_up();
        struct offset_case {
            const char *what;
            int src_mode, mode, which;
            pps_timestamp assert_off, clear_off;
            time64_t sec;
            long nsec;
            pps_timestamp want_assert, want_clear;
        } cases[] = {
            {"0.7 s on 10.5 s", TSPEC_ASSERT, 0x11, PPS_CAPTUREASSERT, {0, 700000000, 0}, {}, 10, 500000000,
             {11, 200000000, 0}, {}},
            {"a negative offset", TSPEC_ASSERT, 0x11, PPS_CAPTUREASSERT, {-1, -600000000, 0}, {}, 10, 500000000,
             {8, 900000000, 0}, {}},
            {"no offset bit", TSPEC_ASSERT, 0x01, PPS_CAPTUREASSERT, {0, 700000000, 0}, {}, 10, 500000000,
             {10, 500000000, 0}, {}},
            {"both edges, both offsets", 0x1133, 0x33, PPS_CAPTUREASSERT | PPS_CAPTURECLEAR, {1, 0, 0}, {0, 600000000, 0},
             5, 500000000, {6, 500000000, 0}, {7, 100000000, 0}},
        };
        for (const offset_case &c : cases) {
            pps_source_device *pps = add_source("offsets", c.src_mode, 0);
            ASSERT_FALSE(IS_ERR(pps)) << c.what;
            node_dir nodes;
            struct file *f = nodes.open(nodes.mknod("pps", pps->dev.devt));
            ASSERT_FALSE(IS_ERR(f));
            ASSERT_EQ(ioc(f, PPS_SETPARAMS, params_rec(c.mode, c.assert_off, c.clear_off)), 0) << c.what;
            event(pps, c.sec, c.nsec, c.which);
            pps_fetch_record rec;
            ASSERT_EQ(fetch(f, {0, 0, 0}, &rec), 0) << c.what;
            EXPECT_EQ(rec.info.assert_tu.sec, c.want_assert.sec) << c.what;
            EXPECT_EQ(rec.info.assert_tu.nsec, c.want_assert.nsec) << c.what;
            EXPECT_EQ(rec.info.assert_sequence, 1u) << c.what;
            if (c.which & PPS_CAPTURECLEAR) {
                EXPECT_EQ(rec.info.clear_tu.sec, c.want_clear.sec) << c.what;
                EXPECT_EQ(rec.info.clear_tu.nsec, c.want_clear.nsec) << c.what;
                EXPECT_EQ(rec.info.clear_sequence, 1u) << c.what;
            }
            fput(f);
            fs_test::settle();
            pps_unregister_source(pps);
        }
    });
}

// Time-out 0 returns at once with the current data; 1.5 s with no event fails with -ETIMEDOUT
// after 1500 ticks; an event arriving during a wait ends it; a negative time-out is refused.
TEST_F(pps_core, fetch_waits_for_the_time_out)
{
    fs_test::run([] {
        classes_up();
        pps_source_device *pps = add_source("fetch", TSPEC_ASSERT, 0x11);
        ASSERT_FALSE(IS_ERR(pps));
        node_dir nodes;
        struct file *f = nodes.open(nodes.mknod("pps", pps->dev.devt));
        ASSERT_FALSE(IS_ERR(f));
        event(pps, 3, 0, PPS_CAPTUREASSERT);
        unsigned long start = jiffies;
        pps_fetch_record rec;
        EXPECT_EQ(fetch(f, {0, 0, 0}, &rec), 0);
        EXPECT_EQ(jiffies, start);
        EXPECT_EQ(rec.info.assert_sequence, 1u);
        EXPECT_EQ(rec.info.assert_tu.sec, 3);
        EXPECT_EQ(rec.info.current_mode, 0x11);

        start = jiffies;
        EXPECT_EQ(fetch(f, {1, 500000000, 0}, &rec), -ETIMEDOUT);
        // At least the 1500 ticks, and late by no more than the timer wheel's granularity at
        // that range (64 ticks).
        unsigned long waited = jiffies - start;
        EXPECT_GE(waited, 1500u);
        EXPECT_LE(waited, 1564u);

        // A pulse 100 ticks into a wait without limit ends it.
        timer_list pulse;
        static pps_source_device *pulse_src;
        pulse_src = pps;
        timer_setup(&pulse, [](timer_list *) { event(pulse_src, 4, 0, PPS_CAPTUREASSERT); }, 0);
        mod_timer(&pulse, jiffies + 100);
        start = jiffies;
        EXPECT_EQ(fetch(f, {0, 0, PPS_TIME_INVALID}, &rec), 0);
        EXPECT_GE(jiffies - start, 100u);
        EXPECT_EQ(rec.info.assert_sequence, 2u);
        EXPECT_EQ(rec.info.assert_tu.sec, 4);
        timer_delete_sync(&pulse);

        EXPECT_EQ(fetch(f, {-1, 0, 0}, &rec), -EINVAL);
        EXPECT_EQ(ioc(f, PPS_FETCH, test_user::unmapped()), -EFAULT);
        fput(f);
        fs_test::settle();
        pps_unregister_source(pps);
    });
}

// Parameters must capture an edge the source offers; the stored mode gains the time format and
// the wait bit; setting and binding need capability 25.
TEST_F(pps_core, parameters_capabilities_and_binding)
{
    fs_test::run([] {
        classes_up();
        pps_source_device *pps = add_source("params", TSPEC_ASSERT, 0x11);
        ASSERT_FALSE(IS_ERR(pps));
        node_dir nodes;
        struct file *f = nodes.open(nodes.mknod("pps", pps->dev.devt));
        ASSERT_FALSE(IS_ERR(f));
        void *out = test_user::place(nullptr, sizeof(pps_params_record));
        ASSERT_EQ(ioc(f, PPS_GETPARAMS, out), 0);
        EXPECT_EQ(read_back<pps_params_record>(out).mode, 0x11);
        EXPECT_EQ(read_back<pps_params_record>(out).api_version, 1);

        const struct {
            int mode;
            long result;
        } sets[] = {{0x4, -EINVAL}, {0x10, -EINVAL}, {0x2, -EINVAL}, {0x1, 0}};
        for (auto s : sets)
            EXPECT_EQ(ioc(f, PPS_SETPARAMS, params_rec(s.mode, {1, 2, 7})), s.result) << s.mode;
        ASSERT_EQ(ioc(f, PPS_GETPARAMS, out), 0);
        pps_params_record got = read_back<pps_params_record>(out);
        EXPECT_EQ(got.mode, 0x1101);
        EXPECT_EQ(got.assert_off_tu.flags, 0u);
        EXPECT_EQ(got.assert_off_tu.sec, 1);

        void *cap = test_user::place(nullptr, 4);
        ASSERT_EQ(ioc(f, PPS_GETCAP, cap), 0);
        EXPECT_EQ(read_back<int>(cap), 0x1111);

        const struct {
            pps_bind_record bind;
            long result;
        } binds[] = {
            {{PPS_TSFMT_TSPEC, PPS_CAPTURECLEAR, 0}, -EINVAL},  // an edge the source lacks
            {{PPS_TSFMT_NTPFP, PPS_CAPTUREASSERT, 0}, -EINVAL}, // another format
            {{PPS_TSFMT_TSPEC, PPS_CAPTUREASSERT, 1}, -EINVAL}, // another consumer
            {{PPS_TSFMT_TSPEC, PPS_CAPTUREASSERT, 0}, -EOPNOTSUPP},
        };
        for (auto b : binds)
            EXPECT_EQ(ioc(f, PPS_KC_BIND, test_user::place(&b.bind, sizeof b.bind)), b.result) << b.bind.edge;

        without_caps([&] {
            EXPECT_EQ(ioc(f, PPS_SETPARAMS, params_rec(0x11)), -EPERM);
            pps_bind_record b = {PPS_TSFMT_TSPEC, PPS_CAPTUREASSERT, 0};
            EXPECT_EQ(ioc(f, PPS_KC_BIND, test_user::place(&b, sizeof b)), -EPERM);
            EXPECT_EQ(ioc(f, PPS_GETPARAMS, out), 0);
        });
        const unsigned copying[] = {PPS_GETPARAMS, PPS_SETPARAMS, PPS_GETCAP, PPS_FETCH, PPS_KC_BIND};
        for (unsigned cmd : copying)
            EXPECT_EQ(ioc(f, cmd, test_user::unmapped()), -EFAULT) << std::hex << cmd;
        EXPECT_EQ(ioc(f, 0x400470A6u, out), -ENOTTY);
        fput(f);
        fs_test::settle();
        pps_unregister_source(pps);
    });
}

// The attributes, with "clear" empty for a source that cannot capture it.
TEST_F(pps_core, attributes_of_a_source)
{
    fs_test::run([] {
        classes_up();
        pps_source_device *pps = add_source("attrs", TSPEC_ASSERT, 0x11);
        ASSERT_FALSE(IS_ERR(pps));
        event(pps, 10, 500000000, PPS_CAPTUREASSERT);
        std::string dir = "/class/pps/" + std::string(dev_name(&pps->dev)) + "/";
        EXPECT_EQ(sysfs_text(dir + "assert"), "10.500000000#1\n");
        EXPECT_EQ(sysfs_text(dir + "clear"), "");
        EXPECT_EQ(sysfs_text(dir + "mode"), "1111\n");
        EXPECT_EQ(sysfs_text(dir + "echo"), "0\n");
        EXPECT_EQ(sysfs_text(dir + "name"), "attrs\n");
        EXPECT_EQ(sysfs_text(dir + "path"), "/test/path\n");
        pps_unregister_source(pps);

        // A source with an echo mode and no callback gets the default echo.
        pps = add_source("echoes", 0x1043, 0x41);
        ASSERT_FALSE(IS_ERR(pps));
        dir = "/class/pps/" + std::string(dev_name(&pps->dev)) + "/";
        EXPECT_EQ(sysfs_text(dir + "echo"), "1\n");
        EXPECT_EQ(sysfs_text(dir + "mode"), "1043\n");
        test_log::clear();
        event(pps, 1, 0, PPS_CAPTUREASSERT);
        EXPECT_NE(test_log::plain().find("echo assert \n"), std::string::npos) << test_log::plain();
        EXPECT_EQ(sysfs_text(dir + "clear"), "0.000000000#0\n");
        pps_unregister_source(pps);
    });
}

// Refused registrations log why; at most 16 sources exist; a file kept open after its source
// is gone refuses its calls and its close frees the record.
TEST_F(pps_core, registration_limits_and_removed_sources)
{
    fs_test::run([] {
        classes_up();
        test_log::clear();
        pps_source_device *bad = add_source("nofmt", PPS_CAPTUREASSERT, 0x1);
        EXPECT_EQ(PTR_ERR(bad), -EINVAL);
        bad = add_source("nodefault", TSPEC_ASSERT, 0x2);
        EXPECT_EQ(PTR_ERR(bad), -EINVAL);
        std::string log = test_log::plain();
        EXPECT_NE(log.find("pps_core: nofmt: unspecified time format"), std::string::npos) << log;
        EXPECT_NE(log.find("pps_core: nodefault: unsupported default parameters"), std::string::npos) << log;
        EXPECT_NE(log.find("pps_core: nodefault: unable to register source"), std::string::npos) << log;

        pps_source_device *all[PPS_MAX_SOURCES];
        for (unsigned i = 0; i < PPS_MAX_SOURCES; i++) {
            all[i] = add_source("many", TSPEC_ASSERT, 0x11);
            ASSERT_FALSE(IS_ERR(all[i])) << i;
            EXPECT_EQ(std::string(dev_name(&all[i]->dev)), "pps" + std::to_string(i));
        }
        test_log::clear();
        EXPECT_EQ(PTR_ERR(add_source("seventeenth", TSPEC_ASSERT, 0x11)), -EBUSY);
        EXPECT_NE(test_log::plain().find("pps_core: seventeenth: too many PPS sources in the system"), std::string::npos)
            << test_log::plain();

        EXPECT_EQ(pps_lookup_dev(nullptr), nullptr);
        static int cookie;
        all[3]->lookup_cookie = &cookie;
        EXPECT_EQ(pps_lookup_dev(&cookie), all[3]);

        node_dir nodes;
        dentry *d = nodes.mknod("pps3", all[3]->dev.devt);
        struct file *f = nodes.open(d);
        ASSERT_FALSE(IS_ERR(f));
        for (unsigned i = 0; i < PPS_MAX_SOURCES; i++)
            pps_unregister_source(all[i]);
        EXPECT_EQ(pps_lookup_dev(&cookie), nullptr);
        void *out = test_user::place(nullptr, sizeof(pps_fetch_record));
        EXPECT_EQ(ioc(f, PPS_GETPARAMS, out), -ENODEV);
        EXPECT_EQ(ioc(f, PPS_FETCH, out), -ENODEV);
        EXPECT_EQ(PTR_ERR(nodes.open(d)), -ENODEV);
        fput(f);
        fs_test::settle();
    });
}

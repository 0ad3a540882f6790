// The PTP clock class on a test clock driver registered by the test (time in a variable, one
// external time-stamp channel, a PPS output, two pins): the event queue of a file (the oldest
// dropped when full, reads of at most 30 events), the channel masks, the request rules of both
// ioctl versions and their refusals, the clock calls with their range checks, the pins, the
// PPS source the clock registers, virtual clocks through "n_vclocks" with the look-ups of
// network time-stamping, and a clock unregistered under a blocked reader and an open file.
#include "tests/rtc/sysfs_text.h"
#include <tests/shared/without_caps.h>
#include <tests/tty/tty_env.h>

#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/pps_kernel.h>
#include <vorel/ptp_clock_kernel.h>
#include <vorel/slab.h>

#include <uapi/vorel/poll.h>
#include <uapi/vorel/pps.h>
#include <uapi/vorel/ptp_clock.h>
#include <uapi/vorel/timex.h>

#include "drivers/ptp/ptp_private.h"

#include <cstring>
#include <string>
#include <vector>

using namespace vorel;
using namespace tty_test;
using test_creds::without_caps;
using namespace rtc_test;

namespace {

// The driver's state: its time and what enable() and verify() were given.
struct test_hw {
    // The clock starts at 100 s and stands still: it moves when a callback sets or shifts it or a
    // test writes it. That is why the tests can compare times exactly, such as 100 s in the offset
    // samples.
    timespec64 now = {100, 0};
    // Holds the last scaled ppm that reached the driver. It stays 65536 after the class refuses
    // plus and minus 131072, which shows that the range check comes before the callback.
    long freq = 0;
    struct call {
        int type;
        unsigned index, flags;
        int on;
    };
    // One entry for each request that got through to hw_enable(), in order of arrival. Requests
    // the class refuses leave no entry, so the tests use the size to prove that a refusal never
    // reached the driver.
    std::vector<call> enables;
    int refuse_pin = -1; // verify() refuses this pin
};
// The callbacks ignore their ptp_driver_info argument and work on this one object, so it describes
// a single clock at a time. SetUp() resets it before each test.
test_hw hw;

int hw_gettime(ptp_driver_info *, timespec64 *ts)
{
    *ts = hw.now;
    return 0;
}
int hw_settime(ptp_driver_info *, const timespec64 *ts)
{
    hw.now = *ts;
    return 0;
}
int hw_adjtime(ptp_driver_info *, s64 delta)
{
    // The sum goes through nanoseconds so that a negative delta borrows from the seconds: 200 s 5
    // ns moved by -500000000 ns becomes 199 s 500000005 ns.
    hw.now = ns_to_timespec64(timespec64_to_ns(&hw.now) + delta);
    return 0;
}
int hw_adjfine(ptp_driver_info *, long scaled_ppm)
{
    hw.freq = scaled_ppm;
    return 0;
}
int hw_enable(ptp_driver_info *, ptp_clock_request *rq, int on)
{
    // Whatever is not an external time-stamp request is read as a periodic output here. A PPS
    // request has neither an index nor flags, so both are set to zero below before the call is
    // recorded.
    unsigned index = rq->type == ptp_clock_request::PTP_CLK_REQ_EXTTS ? rq->extts.index : rq->perout.index;
    unsigned flags = rq->type == ptp_clock_request::PTP_CLK_REQ_EXTTS ? rq->extts.flags : rq->perout.flags;
    if (rq->type == ptp_clock_request::PTP_CLK_REQ_PPS)
        index = flags = 0;
    hw.enables.push_back({int(rq->type), index, flags, on});
    return 0;
}
int hw_verify(ptp_driver_info *, unsigned int pin, unsigned int, unsigned int)
{
    // A non-zero result makes the class refuse the pin; pins_take_functions sees it as
    // -EOPNOTSUPP. With refuse_pin at -1 neither of the two pins matches.
    return int(pin) == hw.refuse_pin ? -1 : 0;
}

// The class works on this array through info.pin_config and writes the functions into it, so tests
// read pins[].func directly to see what a request changed. It must outlive the registered clock.
ptp_pin_desc pins[2];

// Builds the description of the test driver and, as a side effect, clears and names the shared
// pins again. A call while a clock is registered would therefore wipe that clock's pin functions.
ptp_driver_info make_info()
{
    std::memset(pins, 0, sizeof pins);
    std::strcpy(pins[0].name, "sma0");
    std::strcpy(pins[1].name, "sma1");
    pins[1].index = 1;
    // Callbacks not set below stay null, among them gettimex64 and getcrosststamp. The refusals
    // with -EOPNOTSUPP in outputs_capabilities_and_samples depend on that.
    ptp_driver_info info = {};
    std::strcpy(info.name, "hosted test clock");
    info.max_adj = 1000;
    // With one channel of each kind, index 0 is the sole valid one, and the tests use channel 1 as
    // the first that is out of range.
    info.n_ext_ts = 1;
    info.n_per_out = 1;
    info.n_pins = 2;
    info.pps = 1;
    // The falling edge is left out on purpose for the request table: flags 0x5 then fail with
    // -EOPNOTSUPP while 0x3 and 0x1 pass. Changing these masks changes the expected results of
    // both request tests.
    info.supported_extts_flags = PTP_RISING_EDGE | PTP_STRICT_FLAGS;
    info.supported_perout_flags = PTP_PEROUT_DUTY_CYCLE;
    info.pin_config = pins;
    info.adjfine = hw_adjfine;
    info.adjtime = hw_adjtime;
    info.gettime64 = hw_gettime;
    info.settime64 = hw_settime;
    info.enable = hw_enable;
    info.verify = hw_verify;
    return info;
}
// Registration is given the address of this object, so it must stay in place while the clock
// exists. A test that needs other callbacks changes it after SetUp() and before registering.
ptp_driver_info info;

// The driver core and the classes as the start-up makes them, once (in a kernel run).
void classes_up()
{
    // This runs on each call, ahead of the guard; the class set-up below it runs once per process.
    // PPS comes before PTP because a clock with info.pps set registers a PPS source.
    core_up();
    static bool up = false;
    if (up)
        return;
    up = true;
        ASSERT_EQ(pps_init(), 0);
        ASSERT_EQ(ptp_init(), 0);
}

// Gives each test a booted test kernel, an empty call record and a fresh driver description.
// Registering is left to the test body, since it has to happen inside fs_test::run() after
// classes_up().
struct ptp_class_t : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        hw = {};
        info = make_info();
    }
};

// Calls the file operation directly and hands over arg as a plain number. It may be a user address
// from test_user::place() or a bare value, as in the PPS requests, which pass 1 itself.
long ioc(struct file *f, unsigned cmd, const void *arg)
{
    return f->f_op->ioctl(f, cmd, reinterpret_cast<unsigned long>(arg));
}
long ioc_word(struct file *f, unsigned cmd, u32 word) { return ioc(f, cmd, test_user::place(&word, sizeof word)); }
// The position is a throwaway local that starts at 0 for each call. Successive reads still move
// on, because reading takes events out of the file's queue.
long rd(struct file *f, void *u, size_t n)
{
    loff_t pos = 0;
    return f->f_op->read(f, static_cast<char *>(u), n, &pos);
}

// Copies the bytes out of user memory into a local object, which avoids reading a T at an address
// that may not be aligned for it. T must be trivially copyable.
template <typename T> T read_back(const void *u)
{
    T v;
    std::memcpy(&v, test_user::read(u, sizeof v).data(), sizeof v);
    return v;
}

// Feeds one external time-stamp event to the clock as a driver would. The index is not checked
// here, so a test can raise a channel that lies outside the mask, such as 4096.
void raise(ptp_clock_device *ptp, int index, u64 ns)
{
    ptp_clock_event_record ev = {};
    ev.type = PTP_CLOCK_EXTTS;
    ev.index = index;
    ev.timestamp = ns;
    ptp_clock_event(ptp, &ev);
}

// A device node for the clock, made from the device's name and number, through which tests open
// files. The order of members matters: d is initialised by a call on nodes, so nodes has to be
// declared first.
struct clock_node {
    ptp_clock_device *ptp;
    node_dir nodes;
    dentry *d;
    explicit clock_node(ptp_clock_device *p) : ptp(p), d(nodes.mknod(dev_name(&p->dev), p->dev.devt)) {}
    // Can return an error pointer instead of a file, so callers test it with IS_ERR() before use;
    // after the clock is unregistered it gives -ENODEV.
    struct file *open(int flags = O_RDWR) { return nodes.open(d, flags); }
};

// Runs body on the test clock registered as ptp0 with a file open for reading and writing;
// afterwards the file is closed and the clock unregistered.
template <typename F> void with_clock(F body)
{
    fs_test::run([&] {
        classes_up();
        ptp_clock_device *ptp = ptp_clock_register(&info, nullptr);
        ASSERT_FALSE(IS_ERR(ptp));
        EXPECT_EQ(std::string(dev_name(&ptp->dev)), "ptp0");
        {
            // The inner scope makes the node go away before the clock is unregistered. The settle
            // at its end lets a deferred release of the file finish first.
            clock_node n(ptp);
            struct file *f = n.open();
            ASSERT_FALSE(IS_ERR(f));
            body(ptp, n, f);
            fput(f);
            fs_test::settle();
        }
        EXPECT_EQ(ptp_clock_unregister(ptp), 0);
    });
}

void *extts_req(unsigned index, unsigned flags, unsigned rsv0 = 0)
{
    ptp_extts_request r = {index, flags, {rsv0, 0}};
    return test_user::place(&r, sizeof r);
}

} // namespace

// 128 events into a file's queue drop the oldest (127 held); a read of 4096 bytes returns
// 960 (30 events), oldest first; counts that are no multiple of 32 are refused.
TEST_F(ptp_class_t, the_event_queue_drops_the_oldest_and_reads_30_at_a_time)
{
    with_clock([](ptp_clock_device *ptp, clock_node &, struct file *f) {
        // Event i carries 5 s and i ns, so the nanoseconds of a record tell which event it is. The
        // ring keeps 127 entries, hence the 128th event pushes out event 0.
        for (u64 i = 0; i < 128; i++)
            raise(ptp, 0, 5000000000ull + i);
        // Each open file has a queue of its own, reached through the clock context in
        // private_data. Looking at it directly shows the fill level without consuming events.
        auto *q = static_cast<timestamp_event_queue *>(static_cast<posix_clock_context *>(f->private_data)->private_clkdata);
        EXPECT_EQ(queue_cnt(q), 127);

        void *buf = test_user::place(nullptr, 4096);
        // A record is 32 bytes. 40 and 33 are refused although events are waiting, and the count
        // of 97 further down shows that these two calls took nothing out.
        EXPECT_EQ(rd(f, buf, 40), -EINVAL);
        EXPECT_EQ(rd(f, buf, 33), -EINVAL);
        ASSERT_EQ(rd(f, buf, 4096), 960);
        std::string got = test_user::read(buf, 960);
        ptp_extts_record first, last;
        std::memcpy(&first, got.data(), 32);
        // The thirtieth record starts at byte 928. Since event 0 is gone, the batch holds events 1
        // to 30, and the last one has 30 ns.
        std::memcpy(&last, got.data() + 29 * 32, 32);
        EXPECT_EQ(first.t.sec, 5);
        EXPECT_EQ(first.t.nsec, 1u) << "event 0 was dropped";
        EXPECT_EQ(first.flags, unsigned(PTP_EXTTS_EVENT_VALID));
        EXPECT_EQ(first.index, 0u);
        EXPECT_EQ(last.t.nsec, 30u);
        EXPECT_EQ(queue_cnt(q), 97);
        EXPECT_EQ(rd(f, buf, 64), 64);
        EXPECT_EQ(queue_cnt(q), 95);

        // An offset event: signed, split into seconds and nanoseconds, flagged as an offset.
        ptp_clock_event_record off = {};
        // The queue holds 95 events, and this one makes 96. Three full reads take 90, so the
        // fourth returns 6 records, with the offset event, the newest, at index 5.
        off.type = PTP_CLOCK_EXTOFF;
        off.offset = -1500000000ll;
        ptp_clock_event(ptp, &off);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(rd(f, buf, 4096), 960);
        EXPECT_EQ(rd(f, buf, 4096), 6 * 32);
        ptp_extts_record o;
        std::memcpy(&o, test_user::read(static_cast<char *>(buf) + 5 * 32, 32).data(), 32);
        // The nanoseconds are unsigned, so a negative offset is rounded down to whole seconds and
        // the rest is added back: -1.5 s is -2 s plus 500000000 ns.
        EXPECT_EQ(o.t.sec, -2);
        EXPECT_EQ(o.t.nsec, 500000000u);
        EXPECT_EQ(o.flags, unsigned(PTP_EXTTS_EVENT_VALID | PTP_EXT_OFFSET));

        // The clock's own queue feeds "extts_fifo", oldest first: it was full too, and the
        // offset event pushed out another.
        std::string fifo = "/class/ptp/ptp0/extts_fifo";
        // The fields are channel, seconds and nanoseconds. Of the 128 time-stamps event 0 was
        // dropped, then the offset event dropped event 1, so event 2 comes first. Reading the
        // attribute consumes the entry, and the same file then shows event 3.
        EXPECT_EQ(sysfs_text(fifo), "0 5 2\n");
        EXPECT_EQ(sysfs_text(fifo), "0 5 3\n");
        test_log::clear();
        ptp_clock_event_record bad = {};
        bad.type = 9;
        ptp_clock_event(ptp, &bad);
        EXPECT_NE(test_log::plain().find("enqueue_external_timestamp: unknown type 9"), std::string::npos);
    });
}

// The channel mask: channel 2048 is -EFAULT, 2047 is accepted; a cleared mask takes nothing
// until a channel is enabled again.  Requests: the version rules, the index, write mode.
TEST_F(ptp_class_t, channel_masks_and_external_time_stamp_requests)
{
    with_clock([](ptp_clock_device *ptp, clock_node &n, struct file *f) {
        // The argument is a channel number and not a bit mask. Valid channels run from 0 to 2047,
        // so 2048 is the first one refused.
        EXPECT_EQ(ioc_word(f, PTP_MASK_EN_SINGLE, 2048), -EFAULT);
        EXPECT_EQ(ioc_word(f, PTP_MASK_EN_SINGLE, 2047), 0);
        EXPECT_EQ(ioc(f, PTP_MASK_EN_SINGLE, test_user::unmapped()), -EFAULT);
        EXPECT_EQ(ioc(f, PTP_MASK_CLEAR_ALL, nullptr), 0);
        // The file's mask is empty now, so this event is filtered out before it gets to the queue.
        // Enabling 2047 below lets that channel through and leaves channel 0 blocked until it is
        // enabled too.
        raise(ptp, 0, 1);
        auto *q = static_cast<timestamp_event_queue *>(static_cast<posix_clock_context *>(f->private_data)->private_clkdata);
        EXPECT_EQ(queue_cnt(q), 0);
        EXPECT_EQ(ioc_word(f, PTP_MASK_EN_SINGLE, 2047), 0);
        raise(ptp, 2047, 2);
        EXPECT_EQ(queue_cnt(q), 1);
        raise(ptp, 4096, 3); // a channel no mask has
        EXPECT_EQ(queue_cnt(q), 1);
        EXPECT_EQ(ioc_word(f, PTP_MASK_EN_SINGLE, 0), 0);
        raise(ptp, 0, 4);
        EXPECT_EQ(queue_cnt(q), 2);

        // The order of the rows matters. Three are accepted, the version 2 rising edge, the
        // version 1 request with high flags and the version 1 switch-off, and they must match
        // hw.enables[0] to [2] checked after the loop.
        struct req_case {
            const char *what;
            unsigned cmd, index, flags, rsv0;
            long result;
        } cases[] = {
            {"v2 enable without an edge", PTP_EXTTS_REQUEST2, 0, 0x1, 0, -EINVAL},
            {"v2 flags beyond 0x1f", PTP_EXTTS_REQUEST2, 0, 0x23, 0, -EINVAL},
            {"v2 reserved word", PTP_EXTTS_REQUEST2, 0, 0x3, 1, -EINVAL},
            {"v2 falling edge, unsupported", PTP_EXTTS_REQUEST2, 0, 0x5, 0, -EOPNOTSUPP},
            {"v2 rising edge", PTP_EXTTS_REQUEST2, 0, 0x3, 0, 0},
            {"v1 index 1", PTP_EXTTS_REQUEST, 1, 0x1, 0, -EINVAL},
            {"v1 drops flags above 0x7", PTP_EXTTS_REQUEST, 0, 0x31, 7, 0},
            {"v1 falling edge, unsupported", PTP_EXTTS_REQUEST, 0, 0x5, 0, -EOPNOTSUPP},
            {"v1 off", PTP_EXTTS_REQUEST, 0, 0x0, 0, 0},
        };
        for (const req_case &c : cases)
            EXPECT_EQ(ioc(f, c.cmd, extts_req(c.index, c.flags, c.rsv0)), c.result) << c.what;
        ASSERT_EQ(hw.enables.size(), 3u);
        // The request asked for 0x3, and the class added 0x8 before calling the driver.
        EXPECT_EQ(hw.enables[0].flags, 0xbu) << "the second version is strict";
        EXPECT_EQ(hw.enables[0].on, 1);
        // Version 1 keeps the low three bits, so 0x31 arrives as 0x1, and the 7 in its reserved
        // word is ignored. Version 2 refuses a reserved word that is not zero.
        EXPECT_EQ(hw.enables[1].flags, 0x1u);
        EXPECT_EQ(hw.enables[1].on, 1);
        EXPECT_EQ(hw.enables[2].on, 0);

        // Requests that change the clock need a file opened for writing. The zeroed periodic
        // output request below would pass on a writable file, where a zero period means off, so
        // its -EACCES can come only from the open mode.
        struct file *ro = n.open(O_RDONLY);
        ASSERT_FALSE(IS_ERR(ro));
        EXPECT_EQ(ioc(ro, PTP_EXTTS_REQUEST, extts_req(0, 1)), -EACCES);
        ptp_perout_request per = {};
        EXPECT_EQ(ioc(ro, PTP_PEROUT_REQUEST, test_user::place(&per, sizeof per)), -EACCES);
        EXPECT_EQ(ioc(ro, PTP_ENABLE_PPS, reinterpret_cast<void *>(1)), -EACCES);
        ptp_pin_desc pd = {};
        EXPECT_EQ(ioc(ro, PTP_PIN_SETFUNC, test_user::place(&pd, sizeof pd)), -EACCES);
        EXPECT_EQ(ioc(f, 0x20003D17u, nullptr), -ENOTTY);
        EXPECT_EQ(ioc(f, PTP_EXTTS_REQUEST, test_user::unmapped()), -EFAULT);
        fput(ro);
    });
}

// Periodic outputs (both versions' rules), the PPS output with its capability check, the
// capabilities, the offset samples, and the requests a driver without them refuses.
TEST_F(ptp_class_t, outputs_capabilities_and_samples)
{
    with_clock([](ptp_clock_device *, clock_node &, struct file *f) {
        // The time values are seconds, nanoseconds and a reserved word. Two rows are accepted, the
        // duty cycle and the version 1 request, and they become hw.enables[0] and [1].
        struct per_case {
            const char *what;
            unsigned cmd, flags;
            ptp_time_value start, period, on;
            long result;
        } pers[] = {
            {"v2 flags above 0x7", PTP_PEROUT_REQUEST2, 0x8, {}, {1, 0, 0}, {}, -EINVAL},
            {"v2 on time without duty cycle", PTP_PEROUT_REQUEST2, 0, {}, {1, 0, 0}, {0, 5, 0}, -EINVAL},
            {"v2 on time above the period", PTP_PEROUT_REQUEST2, 0x2, {}, {1, 0, 0}, {1, 1, 0}, -ERANGE},
            {"v2 phase not below the period", PTP_PEROUT_REQUEST2, 0x4, {1, 0, 0}, {1, 0, 0}, {}, -ERANGE},
            {"v2 duty cycle", PTP_PEROUT_REQUEST2, 0x2, {}, {1, 0, 0}, {0, 500000000, 0}, 0},
            {"v2 one-shot, unsupported", PTP_PEROUT_REQUEST2, 0x1, {}, {1, 0, 0}, {}, -EOPNOTSUPP},
            {"v1 clears flags and on time", PTP_PEROUT_REQUEST, 0x7, {}, {0, 0, 0}, {3, 3, 0}, 0},
        };
        for (const per_case &c : pers) {
            // Starting from zero keeps the index at 0 and the reserved words clear, so each row
            // fails for the reason it names. With flag 0x4 the start value is taken as the phase,
            // which must be less than the period of 1 s.
            ptp_perout_request r = {};
            r.start = c.start;
            r.period = c.period;
            r.flags = c.flags;
            r.on = c.on;
            EXPECT_EQ(ioc(f, c.cmd, test_user::place(&r, sizeof r)), c.result) << c.what;
        }
        ASSERT_EQ(hw.enables.size(), 2u);
        EXPECT_EQ(hw.enables[0].on, 1);
        EXPECT_EQ(hw.enables[1].on, 0) << "a zero period turns the output off";
        EXPECT_EQ(hw.enables[1].flags, 0u);

        // The file is writable, so the missing capability is what stops this call. The argument is
        // the value 1 for on, not a pointer.
        without_caps([&] { EXPECT_EQ(ioc(f, PTP_ENABLE_PPS, reinterpret_cast<void *>(1)), -EPERM); });
        EXPECT_EQ(ioc(f, PTP_ENABLE_PPS2, reinterpret_cast<void *>(1)), 0);
        EXPECT_EQ(hw.enables.back().type, int(ptp_clock_request::PTP_CLK_REQ_PPS));
        EXPECT_EQ(hw.enables.back().on, 1);

        void *caps = test_user::place(nullptr, sizeof(ptp_clock_caps));
        ASSERT_EQ(ioc(f, PTP_CLOCK_GETCAPS2, caps), 0);
        ptp_clock_caps c = read_back<ptp_clock_caps>(caps);
        // These values mirror the driver description. The last two are 0 because the driver sets
        // neither a cross time-stamp nor a phase adjustment callback.
        EXPECT_EQ(c.max_adj, 1000);
        EXPECT_EQ(c.n_ext_ts, 1);
        EXPECT_EQ(c.n_per_out, 1);
        EXPECT_EQ(c.pps, 1);
        EXPECT_EQ(c.n_pins, 2);
        EXPECT_EQ(c.cross_timestamping, 0);
        EXPECT_EQ(c.adjust_phase, 0);

        // System offsets: n pairs and a final system time, the device times the driver's.
        ptp_sys_offset so = {};
        // Three samples fill seven entries: system times at 0, 2, 4 and 6 with device times at 1,
        // 3 and 5. The device entries must read 100 s exactly, while the system ones are merely
        // required not to run backwards.
        so.n_samples = 3;
        void *uso = test_user::place(&so, sizeof so);
        ASSERT_EQ(ioc(f, PTP_SYS_OFFSET, uso), 0);
        so = read_back<ptp_sys_offset>(uso);
        EXPECT_EQ(so.ts[1].sec, 100);
        EXPECT_EQ(so.ts[5].sec, 100);
        EXPECT_LE(so.ts[0].sec, so.ts[6].sec);
        // The limit is 25 samples; extended_samples_and_cross_time_stamps accepts exactly that
        // many.
        so.n_samples = 26;
        EXPECT_EQ(ioc(f, PTP_SYS_OFFSET2, test_user::place(&so, sizeof so)), -EINVAL);
        // Without gettimex64, cross time-stamps or cycles these are refused.
        ptp_sys_offset_extended ext = {};
        ext.n_samples = 1;
        EXPECT_EQ(ioc(f, PTP_SYS_OFFSET_EXTENDED, test_user::place(&ext, sizeof ext)), -EOPNOTSUPP);
        EXPECT_EQ(ioc(f, PTP_SYS_OFFSET_EXTENDED_CYCLES, test_user::place(&ext, sizeof ext)), -EOPNOTSUPP);
        ptp_sys_offset_precise pre = {};
        EXPECT_EQ(ioc(f, PTP_SYS_OFFSET_PRECISE, test_user::place(&pre, sizeof pre)), -EOPNOTSUPP);
        EXPECT_EQ(ioc(f, PTP_SYS_OFFSET_PRECISE_CYCLES, test_user::place(&pre, sizeof pre)), -EOPNOTSUPP);
    });
    // Unregistering turned the channel and the PPS output off.
    ASSERT_GE(hw.enables.size(), 2u);
    // The clock is gone by now, but the record outlives it. The last two entries come from
    // unregistering, the external time-stamp channel first and the PPS output second.
    EXPECT_EQ(hw.enables[hw.enables.size() - 2].type, int(ptp_clock_request::PTP_CLK_REQ_EXTTS));
    EXPECT_EQ(hw.enables[hw.enables.size() - 2].on, 0);
    EXPECT_EQ(hw.enables.back().type, int(ptp_clock_request::PTP_CLK_REQ_PPS));
    EXPECT_EQ(hw.enables.back().on, 0);
}

// The time calls: getres, settime with its validity rules, adjtime's offset, frequency (with
// -ERANGE past max_adj) and the dialed frequency reported back.
TEST_F(ptp_class_t, clock_time_calls_and_their_ranges)
{
    fs_test::run([] {
        classes_up();
        ptp_clock_device *ptp = ptp_clock_register(&info, nullptr);
        ASSERT_FALSE(IS_ERR(ptp));
        // The test calls the operations of the embedded clock directly, without a file, so open
        // modes play no part in the results.
        posix_clock *pc = &ptp->clock;
        timespec64 ts;
        ASSERT_EQ(pc->ops.clock_getres(pc, &ts), 0);
        EXPECT_EQ(ts.tv_sec, 0);
        EXPECT_EQ(ts.tv_nsec, 1);
        ASSERT_EQ(pc->ops.clock_gettime(pc, &ts), 0);
        EXPECT_EQ(ts.tv_sec, 100);
        // The largest accepted time is 8277292035 s, and one second more is refused. The last row
        // has to stay last: it leaves the clock at 200 s 5 ns, where the offset steps below start.
        const struct {
            timespec64 t;
            int result;
        } sets[] = {{{-1, 0}, -EINVAL}, {{0, 1000000000}, -EINVAL}, {{8277292036ll, 0}, -EINVAL},
                    {{8277292035ll, 0}, 0}, {{200, 5}, 0}};
        for (auto s : sets)
            EXPECT_EQ(pc->ops.clock_settime(pc, &s.t), s.result) << s.t.tv_sec;
        EXPECT_EQ(hw.now.tv_sec, 200);

        ::__kernel_timex tx = {};
        tx.modes = ADJ_SETOFFSET;
        tx.time.tv_sec = -1;
        // The seconds carry the sign and the fraction is added on top: -1 s plus 500000
        // microseconds. From 200 s 5 ns this leads to 199 s 500000005 ns.
        tx.time.tv_usec = 500000; // -0.5 s
        ASSERT_EQ(pc->ops.clock_adjtime(pc, &tx), 0);
        EXPECT_EQ(hw.now.tv_sec, 199);
        EXPECT_EQ(hw.now.tv_nsec, 500000005);
        // The fraction must stay below one second, so a full 1000000 microseconds is refused even
        // though the seconds are valid.
        tx.time.tv_usec = 1000000;
        EXPECT_EQ(pc->ops.clock_adjtime(pc, &tx), -EINVAL);
        // With ADJ_NANO the tv_usec field counts nanoseconds, so the 7 set below moves the clock
        // from 500000005 to 500000012 ns.
        tx.modes = ADJ_SETOFFSET | ADJ_NANO;
        tx.time.tv_sec = 0;
        tx.time.tv_usec = 7;
        ASSERT_EQ(pc->ops.clock_adjtime(pc, &tx), 0);
        EXPECT_EQ(hw.now.tv_nsec, 500000012);
        tx.time.tv_sec = -300; // before the epoch
        EXPECT_EQ(pc->ops.clock_adjtime(pc, &tx), -EINVAL);

        // max_adj 1000 ppb: 65536 scaled ppm is 1000 ppb, twice that is past it.
        tx = {};
        tx.modes = ADJ_FREQUENCY;
        tx.freq = 65536;
        EXPECT_EQ(pc->ops.clock_adjtime(pc, &tx), 0);
        EXPECT_EQ(hw.freq, 65536);
        tx.freq = 2 * 65536;
        EXPECT_EQ(pc->ops.clock_adjtime(pc, &tx), -ERANGE);
        tx.freq = -2 * 65536;
        EXPECT_EQ(pc->ops.clock_adjtime(pc, &tx), -ERANGE);
        // The driver still has the earlier value, so neither refused frequency was passed on to
        // it.
        EXPECT_EQ(hw.freq, 65536);
        // With no mode set the call changes nothing and reports the frequency last accepted.
        tx = {};
        ASSERT_EQ(pc->ops.clock_adjtime(pc, &tx), 0);
        EXPECT_EQ(tx.freq, 65536);
        tx.modes = ADJ_OFFSET; // no phase adjustment in this driver
        EXPECT_EQ(pc->ops.clock_adjtime(pc, &tx), -EOPNOTSUPP);
        tx.modes = ADJ_STATUS;
        EXPECT_EQ(pc->ops.clock_adjtime(pc, &tx), -EOPNOTSUPP);
        ptp_clock_unregister(ptp);
    });
}

// Pins: get and set through both versions, another pin giving up a function it held, the
// driver's refusal, out-of-range pins and channels; the "pins" files.
TEST_F(ptp_class_t, pins_take_functions)
{
    with_clock([](ptp_clock_device *, clock_node &, struct file *f) {
        // Sends one pin request and returns the result of the ioctl. The optional rsv lands in a
        // reserved word, which version 2 requires to be zero.
        auto set = [&](unsigned cmd, unsigned index, unsigned func, unsigned chan, unsigned rsv = 0) {
            ptp_pin_desc pd = {};
            pd.index = index;
            pd.func = func;
            pd.chan = chan;
            pd.rsv[4] = rsv;
            return ioc(f, cmd, test_user::place(&pd, sizeof pd));
        };
        EXPECT_EQ(set(PTP_PIN_SETFUNC, 0, PTP_PF_EXTTS, 0), 0);
        EXPECT_EQ(pins[0].func, unsigned(PTP_PF_EXTTS));
        // Pin 1 takes the same function and channel: pin 0 gives them up.
        EXPECT_EQ(set(PTP_PIN_SETFUNC2, 1, PTP_PF_EXTTS, 0), 0);
        EXPECT_EQ(pins[0].func, unsigned(PTP_PF_NONE));
        EXPECT_EQ(pins[1].func, unsigned(PTP_PF_EXTTS));
        // The driver has two pins and one channel of each kind, so pin 2 and channel 1 are the
        // first beyond the range. The functions end at 3, which makes 4 unknown.
        const struct {
            const char *what;
            unsigned cmd, index, func, chan, rsv;
            long result;
        } bad[] = {
            {"pin 2", PTP_PIN_SETFUNC, 2, PTP_PF_NONE, 0, 0, -EINVAL},
            {"extts channel 1", PTP_PIN_SETFUNC, 0, PTP_PF_EXTTS, 1, 0, -EINVAL},
            {"perout channel 1", PTP_PIN_SETFUNC, 0, PTP_PF_PEROUT, 1, 0, -EINVAL},
            {"physync channel 1", PTP_PIN_SETFUNC, 0, PTP_PF_PHYSYNC, 1, 0, -EINVAL},
            {"function 4", PTP_PIN_SETFUNC, 0, 4, 0, 0, -EINVAL},
            {"v2 reserved word", PTP_PIN_SETFUNC2, 0, PTP_PF_PEROUT, 0, 1, -EINVAL},
        };
        for (auto b : bad)
            EXPECT_EQ(set(b.cmd, b.index, b.func, b.chan, b.rsv), b.result) << b.what;
        // The request that follows is valid in itself, pin 0 with channel 0, so the failure comes
        // from hw_verify(). The setting is undone afterwards because the write to sma0 further
        // down needs the pin accepted again.
        hw.refuse_pin = 0;
        test_log::clear();
        EXPECT_EQ(set(PTP_PIN_SETFUNC, 0, PTP_PF_PEROUT, 0), -EOPNOTSUPP);
        EXPECT_NE(test_log::plain().find("driver cannot use function 2 and channel 0 on pin 0"), std::string::npos);
        hw.refuse_pin = -1;

        // For a look-up the index is enough; the reply fills in the name and the function. Pin 1
        // still has its function, so the refused requests above did not disturb it.
        ptp_pin_desc pd = {};
        pd.index = 1;
        void *u = test_user::place(&pd, sizeof pd);
        ASSERT_EQ(ioc(f, PTP_PIN_GETFUNC, u), 0);
        pd = read_back<ptp_pin_desc>(u);
        EXPECT_STREQ(pd.name, "sma1");
        EXPECT_EQ(pd.func, unsigned(PTP_PF_EXTTS));

        std::string dir = "/class/ptp/ptp0/pins/";
        // A pin file shows the function and then the channel, and takes the same two numbers when
        // written. An accepted write returns the length of the text, 3 for "2 0".
        EXPECT_EQ(sysfs_text(dir + "sma1"), "1 0\n");
        EXPECT_EQ(sysfs_put(dir + "sma0", "2 0"), 3);
        EXPECT_EQ(sysfs_text(dir + "sma0"), "2 0\n");
        EXPECT_EQ(sysfs_put(dir + "sma0", "two"), -EINVAL);
        EXPECT_EQ(sysfs_put(dir + "sma0", "1 5"), -EINVAL);
    });
}

// The attributes and their writes; the PPS source "ptp0" with mode 0x1111 that the clock
// registers, fed by PPS events.
TEST_F(ptp_class_t, attributes_and_the_pps_source)
{
    fs_test::run([] {
        classes_up();
        ptp_clock_device *ptp = ptp_clock_register(&info, nullptr);
        ASSERT_FALSE(IS_ERR(ptp));
        std::string dir = "/class/ptp/ptp0/";
        // The text "error -2" means that there is no such file: this driver has no phase
        // adjustment, so the attribute is not created. The extts_fifo file exists but is empty, as
        // no event has been raised yet.
        const struct {
            const char *name, *text;
        } attrs[] = {{"clock_name", "hosted test clock\n"}, {"max_adjustment", "1000\n"}, {"n_alarms", "0\n"},
                     {"n_external_timestamps", "1\n"},      {"n_periodic_outputs", "1\n"}, {"n_programmable_pins", "2\n"},
                     {"pps_available", "1\n"},              {"n_vclocks", "0\n"},          {"max_vclocks", "20\n"},
                     {"extts_fifo", ""},                    {"max_phase_adjustment", "error -2"}};
        for (auto a : attrs)
            EXPECT_EQ(sysfs_text(dir + a.name), a.text) << a.name;
        EXPECT_EQ(sysfs_put(dir + "extts_enable", "0 1"), 3);
        EXPECT_EQ(hw.enables.back().on, 1);
        EXPECT_EQ(sysfs_put(dir + "extts_enable", "1 1"), -EINVAL);
        EXPECT_EQ(sysfs_put(dir + "extts_enable", "x"), -EINVAL);
        // The numbers are the output's index, then start and period, each as seconds and
        // nanoseconds. Here the output starts at 1 s 2 ns with a period of 3 s 4 ns; index 1 in
        // the next write is out of range.
        EXPECT_EQ(sysfs_put(dir + "period", "0 1 2 3 4"), 9);
        EXPECT_EQ(hw.enables.back().type, int(ptp_clock_request::PTP_CLK_REQ_PEROUT));
        EXPECT_EQ(sysfs_put(dir + "period", "1 1 2 3 4"), -EINVAL);
        EXPECT_EQ(sysfs_put(dir + "pps_enable", "1"), 1);
        // Root's files, written without the capability to set the time.
        without_caps([&] { EXPECT_EQ(sysfs_put(dir + "pps_enable", "1"), -EPERM); }, 0);
        EXPECT_EQ(sysfs_put(dir + "max_vclocks", "0"), -EINVAL);
        EXPECT_EQ(sysfs_put(dir + "max_vclocks", "1048577"), -EINVAL);
        EXPECT_EQ(sysfs_put(dir + "max_vclocks", "30"), 2);
        EXPECT_EQ(sysfs_text(dir + "max_vclocks"), "30\n");

        // The clock's pointer is the key under which its PPS source was registered, so the source
        // is found without knowing its name. After unregistering, the same look-up finds nothing.
        pps_source_device *pps = pps_lookup_dev(ptp);
        ASSERT_NE(pps, nullptr);
        EXPECT_EQ(std::string(pps->info.name), "ptp0");
        EXPECT_EQ(pps->info.mode, 0x1111);
        EXPECT_EQ(pps->params.mode, 0x11);
        ptp_clock_event_record ev = {};
        // This kind of event brings its own time, so the text can be compared exactly: 42000000007
        // ns is shown as 42.000000007, with #1 for the first assert.
        ev.type = PTP_CLOCK_PPSUSR;
        ev.pps_times_real = 42000000007ll;
        ptp_clock_event(ptp, &ev);
        std::string pdir = "/class/pps/" + std::string(dev_name(&pps->dev)) + "/";
        EXPECT_EQ(sysfs_text(pdir + "assert"), "42.000000007#1\n");
        // This kind is stamped with the system time when it arrives, so the test can check the
        // sequence number but not the time.
        ev.type = PTP_CLOCK_PPS;
        ptp_clock_event(ptp, &ev);
        EXPECT_EQ(pps->assert_sequence, 2u);
        ptp_clock_unregister(ptp);
        EXPECT_EQ(pps_lookup_dev(ptp), nullptr);
    });
}

// "n_vclocks" 3 makes ptp1..ptp3 for physical clock ptp0, 0 removes them newest first; above
// the maximum nothing is made; the physical clock runs free meanwhile; the time-stamping
// look-ups find their indexes.
TEST_F(ptp_class_t, virtual_clocks_through_n_vclocks)
{
    fs_test::run([] {
        classes_up();
        ptp_clock_device *ptp = ptp_clock_register(&info, nullptr);
        ASSERT_FALSE(IS_ERR(ptp));
        int *idx = reinterpret_cast<int *>(1);
        // All three give a count of 0: a negative index, a clock without virtual clocks and an
        // index with no clock. There is no array to free in these cases.
        EXPECT_EQ(ptp_get_vclocks_index(-1, &idx), 0);
        EXPECT_EQ(ptp_get_vclocks_index(0, &idx), 0);
        EXPECT_EQ(ptp_get_vclocks_index(7, &idx), 0);
        std::string dir = "/class/ptp/ptp0/";
        test_log::clear();
        // 21 is one above the default maximum of 20. The request is refused as a whole, which the
        // missing ptp1 below confirms.
        EXPECT_EQ(sysfs_put(dir + "n_vclocks", "21"), -EINVAL);
        EXPECT_NE(test_log::plain().find("max value is 20"), std::string::npos);
        EXPECT_EQ(sysfs_text("/class/ptp/ptp1/clock_name"), "error -2");
        EXPECT_EQ(sysfs_put(dir + "n_vclocks", "x"), -EINVAL);

        test_log::clear();
        ASSERT_EQ(sysfs_put(dir + "n_vclocks", "3"), 1);
        std::string log = test_log::plain();
        // The positions of the messages in the log show the order of creation, so a < b < c means
        // that ptp1 came first and ptp3 last.
        size_t a = log.find("new virtual clock ptp1"), b = log.find("new virtual clock ptp2"),
               c = log.find("new virtual clock ptp3");
        EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c) << log;
        EXPECT_NE(log.find("guarantee physical clock free running"), std::string::npos);
        EXPECT_EQ(sysfs_text(dir + "n_vclocks"), "3\n");
        for (int i = 1; i <= 3; i++) {
            std::string v = "/class/ptp/ptp" + std::to_string(i) + "/";
            EXPECT_EQ(sysfs_text(v + "clock_name"), "ptp0_virt\n");
            EXPECT_EQ(sysfs_text(v + "max_adjustment"), "500000000\n");
            EXPECT_EQ(sysfs_text(v + "n_vclocks"), "error -2") << "not on a virtual clock";
        }
        ASSERT_EQ(ptp_get_vclocks_index(0, &idx), 3);
        EXPECT_EQ(idx[0], 1);
        EXPECT_EQ(idx[1], 2);
        EXPECT_EQ(idx[2], 3);
        // A successful look-up allocates the array of indexes and the caller owns it.
        kfree(idx);

        // The physical clock is free running: no set, no adjustment.
        timespec64 t = {5, 0};
        EXPECT_EQ(ptp->clock.ops.clock_settime(&ptp->clock, &t), -EBUSY);
        ::__kernel_timex tx = {};
        tx.modes = ADJ_FREQUENCY;
        EXPECT_EQ(ptp->clock.ops.clock_adjtime(&ptp->clock, &tx), -EBUSY);
        // Three virtual clocks are in use, so the maximum cannot be lowered to 2.
        EXPECT_EQ(sysfs_put(dir + "max_vclocks", "2"), -EINVAL);

        // A virtual clock's time: set, read, moved, and the conversion of a physical time.
        ptp_vclock *v1 = ptp_vclock_of(to_ptp(class_find_device(&ptp_class, nullptr, "ptp1", device_match_name)));
        // class_find_device() took a reference, which is dropped at once. The clock stays
        // registered until "n_vclocks" is set to 0 below, so v1 must not be used beyond that
        // point.
        put_device(&v1->clock->dev);
        posix_clock *vpc = &v1->clock->clock;
        // Setting the virtual clock leaves the physical time alone. From here on it reads 1000 s
        // plus whatever the physical clock advances: 250 ns gives 1000 s 250 ns, and the offset of
        // 100 ns makes that 350.
        t = {1000, 0};
        ASSERT_EQ(vpc->ops.clock_settime(vpc, &t), 0);
        ASSERT_EQ(vpc->ops.clock_gettime(vpc, &t), 0);
        EXPECT_EQ(t.tv_sec, 1000);
        hw.now.tv_nsec += 250; // the physical counter moves on
        ASSERT_EQ(vpc->ops.clock_gettime(vpc, &t), 0);
        EXPECT_EQ(t.tv_nsec, 250);
        tx = {};
        tx.modes = ADJ_SETOFFSET | ADJ_NANO;
        tx.time.tv_usec = 100;
        ASSERT_EQ(vpc->ops.clock_adjtime(vpc, &tx), 0);
        ASSERT_EQ(vpc->ops.clock_gettime(vpc, &t), 0);
        EXPECT_EQ(t.tv_nsec, 350);
        // A hardware time 50 ns ahead of the physical clock converts to 50 ns ahead of the virtual
        // one: 1000 s 350 ns becomes 1000 s 400 ns. Index 9 belongs to no clock and yields 0.
        ktime_t hwts = timespec64_to_ktime(hw.now) + 50;
        EXPECT_EQ(ptp_convert_timestamp(&hwts, 1), ktime_t(1000ll * 1000000000 + 400));
        EXPECT_EQ(ptp_convert_timestamp(&hwts, 9), 0);

        test_log::clear();
        ASSERT_EQ(sysfs_put(dir + "n_vclocks", "0"), 1);
        log = test_log::plain();
        a = log.find("delete virtual clock ptp3"), b = log.find("delete virtual clock ptp2"),
        c = log.find("delete virtual clock ptp1");
        EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c) << log;
        EXPECT_NE(log.find("only physical clock in use now"), std::string::npos);
        EXPECT_EQ(sysfs_text("/class/ptp/ptp1/clock_name"), "error -2");
        EXPECT_EQ(ptp_get_vclocks_index(0, &idx), 0);
        // The same call gave -EBUSY while virtual clocks existed; with the last one removed the
        // physical clock can be set again.
        EXPECT_EQ(ptp->clock.ops.clock_settime(&ptp->clock, &t), 0);

        // Virtual clocks go with their physical clock.
        ASSERT_EQ(sysfs_put(dir + "n_vclocks", "2"), 1);
        EXPECT_EQ(ptp_clock_unregister(ptp), 0);
        EXPECT_EQ(sysfs_text("/class/ptp/ptp1/clock_name"), "error -2");
        EXPECT_EQ(sysfs_text("/class/ptp/ptp0/clock_name"), "error -2");
    });
}

// Unregistering wakes a blocked reader with -ENODEV; a file kept open refuses every call until
// its close frees the record; registration refuses drivers without their time calls.
TEST_F(ptp_class_t, unregistering_under_a_reader_and_an_open_file)
{
    fs_test::run([] {
        classes_up();
        ptp_driver_info bad = make_info();
        bad.settime64 = nullptr;
        EXPECT_EQ(PTR_ERR(ptp_clock_register(&bad, nullptr)), -EINVAL);
        // The description is rebuilt so that the number of alarms is the one thing wrong with it;
        // otherwise the missing settime64 would refuse it again.
        bad = make_info();
        bad.n_alarm = 5;
        EXPECT_EQ(PTR_ERR(ptp_clock_register(&bad, nullptr)), -EINVAL);

        ptp_clock_device *ptp = ptp_clock_register(&info, nullptr);
        ASSERT_FALSE(IS_ERR(ptp));
        // The node is kept beyond the unregistering, so that a late open can be tried on a node
        // whose device is gone.
        clock_node n(ptp);
        struct file *f = n.open();
        struct file *reader = n.open(O_RDONLY);
        ASSERT_FALSE(IS_ERR(f));
        ASSERT_FALSE(IS_ERR(reader));
        void *buf = test_user::place(nullptr, 64);
        fs_test::workers ws;
        fs_test::worker &w = ws.spawn();
        // A 32-byte read cannot return 1, so this starting value shows whether the worker's read
        // has really stored its result.
        long got = 1;
        // The read runs in a worker because the queue is empty and the call sleeps. The settle
        // after it lets the worker reach that wait, so the clock is unregistered under a reader
        // that is truly blocked.
        fs_test::workers::start(w, [&] { got = rd(reader, buf, 32); });
        fs_test::settle();
        EXPECT_TRUE(w.busy) << "the read waits";
        EXPECT_EQ(ptp_clock_unregister(ptp), 0);
        fs_test::settle();
        EXPECT_FALSE(w.busy);
        EXPECT_EQ(got, -ENODEV);

        EXPECT_EQ(rd(f, buf, 32), -ENODEV);
        EXPECT_EQ(ioc(f, PTP_CLOCK_GETCAPS, buf), -ENODEV);
        EXPECT_EQ(f->f_op->poll(f, nullptr), unsigned(POLLERR));
        EXPECT_EQ(PTR_ERR(n.open()), -ENODEV);
        // Both files still hold the clock's record, so they are closed last and ptp is not touched
        // afterwards. The final settle lets the releases finish inside the run.
        fput(reader);
        fput(f);
        fs_test::settle();
    });
}

namespace {

// The two system stamps enclose the reading of the device time. The extended samples rely on this
// order, as each must have its first system time no later than its second.
int hw_gettimex(ptp_driver_info *, timespec64 *ts, ptp_system_timestamp *sts)
{
    ptp_read_system_prets(sts);
    *ts = hw.now;
    ptp_read_system_postts(sts);
    return 0;
}
int hw_crosststamp(ptp_driver_info *, system_device_crosststamp *cts)
{
    // The three times differ in both seconds and nanoseconds, so a result copied into the wrong
    // field would show up in the checks.
    cts->device = 7000000001ll;
    cts->sys_realtime = 8000000002ll;
    cts->sys_monoraw = 9000000003ll;
    return 0;
}

} // namespace

// A driver with gettimex64 and cross time-stamps: the extended samples (with their clock and
// reserved-word checks) and the precise cross time-stamp; the cycle forms need a counter of
// the driver's own.
TEST_F(ptp_class_t, extended_samples_and_cross_time_stamps)
{
    // With the plain callback gone, the clock has to read its time through gettimex64. The changes
    // come before registration and last until the next SetUp() rebuilds the description.
    info.gettime64 = nullptr;
    info.gettimex64 = hw_gettimex;
    info.getcrosststamp = hw_crosststamp;
    with_clock([](ptp_clock_device *, clock_node &, struct file *f) {
        void *caps = test_user::place(nullptr, sizeof(ptp_clock_caps));
        ASSERT_EQ(ioc(f, PTP_CLOCK_GETCAPS, caps), 0);
        EXPECT_EQ(read_back<ptp_clock_caps>(caps).cross_timestamping, 1);

        // Clocks 0, 1 and 4 are accepted and 2 is not. 25 samples is the largest count, so 26 is
        // the first one refused.
        struct ext_case {
            const char *what;
            unsigned n;
            int clockid;
            unsigned rsv0;
            long result;
        } cases[] = {
            {"real time", 2, 0, 0, 0},        {"monotonic", 1, 1, 0, 0},      {"raw monotonic", 25, 4, 0, 0},
            {"clock 2", 1, 2, 0, -EINVAL},    {"26 samples", 26, 0, 0, -EINVAL}, {"reserved word", 1, 0, 1, -EINVAL},
        };
        for (const ext_case &c : cases) {
            auto *ext = new ptp_sys_offset_extended{};
            ext->n_samples = c.n;
            ext->clockid = c.clockid;
            ext->rsv[0] = c.rsv0;
            void *u = test_user::place(ext, sizeof *ext);
            EXPECT_EQ(ioc(f, PTP_SYS_OFFSET_EXTENDED2, u), c.result) << c.what;
            if (!c.result) {
                *ext = read_back<ptp_sys_offset_extended>(u);
                // Each sample is a triple: system time before, device time, system time after.
                // Nanoseconds are compared when the seconds are equal, since the two system stamps
                // may fall in the same second.
                for (unsigned i = 0; i < c.n; i++) {
                    EXPECT_EQ(ext->ts[i][1].sec, 100) << c.what;
                    const ptp_time_value &pre = ext->ts[i][0], &post = ext->ts[i][2];
                    EXPECT_TRUE(pre.sec < post.sec || (pre.sec == post.sec && pre.nsec <= post.nsec)) << c.what;
                }
            }
            delete ext;
        }
        ptp_sys_offset_precise pre = {};
        void *u = test_user::place(&pre, sizeof pre);
        ASSERT_EQ(ioc(f, PTP_SYS_OFFSET_PRECISE2, u), 0);
        pre = read_back<ptp_sys_offset_precise>(u);
        EXPECT_EQ(pre.device.sec, 7);
        EXPECT_EQ(pre.device.nsec, 1u);
        EXPECT_EQ(pre.sys_realtime.nsec, 2u);
        EXPECT_EQ(pre.sys_monoraw.sec, 9);
        // Having a cross time-stamp callback is not enough here: the cycle request needs a
        // callback of its own, so it fails right after the plain form succeeded on the same
        // buffer.
        EXPECT_EQ(ioc(f, PTP_SYS_OFFSET_PRECISE_CYCLES, u), -EOPNOTSUPP);
        ptp_sys_offset_extended ext = {};
        EXPECT_EQ(ioc(f, PTP_SYS_OFFSET_EXTENDED_CYCLES, test_user::place(&ext, sizeof ext)), -EOPNOTSUPP);
        EXPECT_EQ(ioc(f, PTP_SYS_OFFSET_EXTENDED, test_user::unmapped()), -EFAULT);
    });
}

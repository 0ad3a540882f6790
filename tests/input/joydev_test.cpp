// The joystick device on the booted kernel: test devices registered with the input core get
// their "js%d" devices from the real handler, opened through the VFS and read and asked with
// ioctls from user memory: the initial burst, correction, the ring's overflow, the 12-byte
// state read, the axis and button maps and corrections with their refusals, the other
// ioctls, and the devices the handler leaves alone.
#include "tests/input/chardev_env.h"

#include <uapi/vorel/joystick.h>

using namespace input_test;

namespace {

constexpr unsigned K = INPUT_TYPE_KEY, A = INPUT_TYPE_ABS, S = INPUT_TYPE_SYNC;

void run_js(std::function<void(files_test::tree &)> body) { run_chardev({joydev_init}, body); }

long open_js(files_test::tree &t, input_dev *dev, int flags = O_RDONLY | O_NONBLOCK)
{
    return open_handle(t, dev, "joydev", flags);
}

struct js {
    unsigned type, number;
    int value;
    bool operator==(const js &o) const { return type == o.type && number == o.number && value == o.value; }
};
std::ostream &operator<<(std::ostream &os, const js &v)
{
    return os << "(" << std::hex << v.type << std::dec << "," << v.number << "," << v.value << ")";
}
using records = std::vector<js>;

// A read of count bytes: the records, or the error as the only element with type 0xffff.
records read_js(long fd, size_t count = 1024)
{
    vorel::ssize_t n = ksys_read(unsigned(fd), ubuf(), count);
    if (n < 0)
        return {{0xffff, 0, int(n)}};
    std::string bytes = test_user::read(ubuf(), size_t(n));
    records out;
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        joystick_event_record r;
        vorel::memcpy(&r, bytes.data() + at, 8);
        out.push_back({r.type, r.number, r.value});
    }
    return out;
}
records error(int e) { return {{0xffff, 0, e}}; }

// An ioctl that fills len bytes of zeroed user memory, returned in out.
long ioctl_out(long fd, unsigned cmd, size_t len, std::string *out = nullptr)
{
    std::string zero(len, '\0');
    return ioctl_mem(fd, cmd, zero.data(), len, out);
}

// A gamepad with X and Y (0-255, fuzz 4, flat 8) and four buttons, one of them below the
// joystick range: the buttons are 288, 304 and 305 in code order, then 256.
input_dev *gamepad(const char *name)
{
    return key_device(name, {256, 288, 304, 305}, [](input_dev *d) {
        input_set_abs_params(d, 0, 0, 255, 4, 8);
        input_set_abs_params(d, 1, 0, 255, 4, 8);
    });
}

} // namespace

// A new reader gets one record per button (type 0x81: the held state) then per axis (0x82:
// the corrected value); the axes are corrected on a broken line through 127 with 8 either side
// flat: 200 gives (536870912 / 111) x 65 >> 14 = 19188, the middle 0, the ends +-32767.
TEST(joydev, initial_burst_then_corrected_values)
{
    run_js([](files_test::tree &t) {
        input_dev *dev = gamepad("js-burst");
        EXPECT_EQ(handle_name(dev, "joydev").rfind("js", 0), 0u);
        report(dev, {{K, 304, 1}, {A, 0, 200}, {A, 1, 128}, {S, 0, 0}});
        long fd = open_js(t, dev);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read_js(fd), (records{{0x81, 0, 0}, {0x81, 1, 1}, {0x81, 2, 0}, {0x81, 3, 0}, {0x82, 0, 19188},
                                        {0x82, 1, 0}}));
        EXPECT_EQ(read_js(fd), error(-EAGAIN));
        // The flat zone and both ends; an unchanged corrected value gives no record.
        report(dev, {{A, 0, 130}, {S, 0, 0}, {A, 0, 134}, {S, 0, 0}, {A, 0, 255}, {S, 0, 0}, {A, 1, 0}, {S, 0, 0},
                     {A, 1, 50}, {S, 0, 0}, {K, 256, 1}, {S, 0, 0}, {K, 304, 0}, {S, 0, 0}});
        EXPECT_EQ(read_js(fd), (records{{0x02, 0, 0}, {0x02, 0, 32767}, {0x02, 1, -32767}, {0x02, 1, -20370},
                                        {0x01, 3, 1}, {0x01, 1, 0}}));
        // A read shorter than a record.
        EXPECT_EQ(read_js(fd, 7), error(-EINVAL));
        // Whole records only: 20 bytes take two.
        report(dev, {{K, 288, 1}, {S, 0, 0}, {K, 288, 0}, {S, 0, 0}, {K, 288, 1}, {S, 0, 0}});
        EXPECT_EQ(read_js(fd, 20), (records{{0x01, 0, 1}, {0x01, 0, 0}}));
        EXPECT_EQ(read_js(fd), (records{{0x01, 0, 1}}));
        ksys_close(unsigned(fd));
        drop_device(dev);
    });
}

// A reader that lets the ring fill (the head meets the tail after 64 records) gets a fresh
// burst of the current state instead of a wrapped ring.
TEST(joydev, a_full_ring_gives_a_fresh_burst)
{
    run_js([](files_test::tree &t) {
        input_dev *dev = gamepad("js-full");
        long fd = open_js(t, dev);
        ASSERT_EQ(read_js(fd).size(), 6u);
        for (int i = 0; i < 63; i++)
            report(dev, {{K, 305, (i + 1) % 2}, {S, 0, 0}});
        records got = read_js(fd, 8 * 100);
        EXPECT_EQ(got.size(), 63u) << "63 records still fit";
        for (int i = 0; i < 64; i++)
            report(dev, {{K, 305, i % 2}, {S, 0, 0}});
        // 64 records: the ring would wrap; the burst tells the state now, 305 held and both
        // axes at 0 (the bottom of their range).
        EXPECT_EQ(read_js(fd), (records{{0x81, 0, 0}, {0x81, 1, 0}, {0x81, 2, 1}, {0x81, 3, 0}, {0x82, 0, -32767},
                                        {0x82, 1, -32767}}));
        EXPECT_EQ(read_js(fd), error(-EAGAIN));
        ksys_close(unsigned(fd));
        drop_device(dev);
    });
}

// The 12-byte read: the first 32 buttons' held bits and X and Y as (value / 256 + 128) shifted
// by the calibration; it discards what was queued and starts a new burst.
TEST(joydev, the_twelve_byte_read_gives_the_state_and_discards_the_queue)
{
    run_js([](files_test::tree &t) {
        input_dev *dev = gamepad("js-legacy");
        long fd = open_js(t, dev);
        ASSERT_EQ(read_js(fd).size(), 6u);
        report(dev, {{K, 305, 1}, {K, 256, 1}, {A, 0, 255}, {A, 1, 0}, {S, 0, 0}});
        EXPECT_EQ(ksys_read(unsigned(fd), ubuf(), 12), 12);
        joystick_legacy_state st;
        vorel::memcpy(&st, test_user::read(ubuf(), 12).data(), 12);
        EXPECT_EQ(st.buttons, 0b1100); // buttons 2 (305) and 3 (256)
        EXPECT_EQ(st.x, 32767 / 256 + 128);
        EXPECT_EQ(st.y, -32767 / 256 + 128);
        EXPECT_EQ(read_js(fd), (records{{0x81, 0, 0}, {0x81, 1, 0}, {0x81, 2, 1}, {0x81, 3, 1}, {0x82, 0, 32767},
                                        {0x82, 1, -32767}}));
        // The calibration's shifts: 2 and 7; shifts past 31 count as 31.
        joystick_legacy_state cal = {0, 2, 7};
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_LEGACY_SET_CAL, &cal, sizeof cal), 0);
        EXPECT_EQ(ksys_read(unsigned(fd), ubuf(), 12), 12);
        vorel::memcpy(&st, test_user::read(ubuf(), 12).data(), 12);
        EXPECT_EQ(st.x, 255 >> 2);
        EXPECT_EQ(st.y, 1 >> 7);
        cal = {0, 40, -3};
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_LEGACY_SET_CAL, &cal, sizeof cal), 0);
        EXPECT_EQ(ksys_read(unsigned(fd), ubuf(), 12), 12);
        vorel::memcpy(&st, test_user::read(ubuf(), 12).data(), 12);
        EXPECT_EQ(st.x, 0);
        EXPECT_EQ(st.y, 1);
        std::string out;
        EXPECT_EQ(ioctl_out(fd, JOYSTICK_LEGACY_GET_CAL, 12, &out), 0);
        EXPECT_EQ(vorel::memcmp(out.data(), &cal, 12), 0);
        ksys_close(unsigned(fd));
        drop_device(dev);
    });
}

// The axis map: an entry past the last axis code is refused and nothing changes; a swap sends
// X's values as joystick axis 1.  The button map: odd lengths and codes outside 256-767 are
// refused; a new map renumbers the buttons.
TEST(joydev, axis_and_button_maps_and_their_refusals)
{
    run_js([](files_test::tree &t) {
        input_dev *dev = gamepad("js-maps");
        long fd = open_js(t, dev);
        ASSERT_EQ(read_js(fd).size(), 6u);
        std::string before, after;
        u8 map[64] = {};
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_GET_AXMAP(64), map, 64, &before), 64);
        EXPECT_EQ(u8(before[0]), 0);
        EXPECT_EQ(u8(before[1]), 1);
        vorel::memcpy(map, before.data(), 64);
        map[1] = 64;
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_SET_AXMAP(64), map, 64), -EINVAL);
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_GET_AXMAP(64), map, 64, &after), 64);
        EXPECT_EQ(before, after);
        // Only the device's axes are checked: an entry past them may hold anything.
        u8 swap[3] = {1, 0, 200};
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_SET_AXMAP(3), swap, 3), 0);
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_GET_AXMAP(2), map, 2, &after), 2);
        EXPECT_EQ(after, std::string("\x01\x00", 2));
        report(dev, {{A, 0, 255}, {S, 0, 0}});
        EXPECT_EQ(read_js(fd), (records{{0x02, 1, 32767}}));

        u16 keys[4] = {256, 257, 258, 767};
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_SET_BTNMAP(7), keys, 7), -EINVAL);
        keys[1] = 255;
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_SET_BTNMAP(8), keys, 8), -EINVAL);
        keys[1] = 768;
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_SET_BTNMAP(8), keys, 8), -EINVAL);
        std::string bmap;
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_GET_BTNMAP(8), keys, 8, &bmap), 8);
        u16 was[4];
        vorel::memcpy(was, bmap.data(), 8);
        EXPECT_EQ(was[0], 288);
        EXPECT_EQ(was[3], 256);
        // Key 305 becomes button 0.
        u16 renumber[4] = {305, 304, 288, 256};
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_SET_BTNMAP(8), renumber, 8), 0);
        report(dev, {{K, 305, 1}, {S, 0, 0}});
        EXPECT_EQ(read_js(fd), (records{{0x01, 0, 1}}));
        ksys_close(unsigned(fd));
        drop_device(dev);
    });
}

// Corrections: read back as the broken line the connect made; a kind above 1 is refused and
// nothing changes; kind 0 passes raw values through (clamped).
TEST(joydev, corrections_and_the_other_ioctls)
{
    run_js([](files_test::tree &t) {
        input_dev *dev = gamepad("js-ioctl");
        long fd = open_js(t, dev);
        ASSERT_EQ(read_js(fd).size(), 6u);
        joystick_correction corr[2] = {};
        std::string got;
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_GET_CORR, corr, sizeof corr, &got), 0);
        vorel::memcpy(corr, got.data(), sizeof corr);
        EXPECT_EQ(corr[0].type, JOYSTICK_CORR_BROKEN);
        EXPECT_EQ(corr[0].prec, 4);
        EXPECT_EQ(corr[0].coef[0], 119);
        EXPECT_EQ(corr[0].coef[1], 135);
        EXPECT_EQ(corr[0].coef[2], (1 << 29) / 111);
        EXPECT_EQ(corr[0].coef[3], (1 << 29) / 111);
        joystick_correction bad[2];
        vorel::memcpy(bad, corr, sizeof bad);
        bad[1].type = 2;
        bad[0].type = JOYSTICK_CORR_NONE;
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_SET_CORR, bad, sizeof bad), -EINVAL);
        std::string again;
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_GET_CORR, corr, sizeof corr, &again), 0);
        EXPECT_EQ(got, again);
        bad[1].type = JOYSTICK_CORR_NONE;
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_SET_CORR, bad, sizeof bad), 0);
        report(dev, {{A, 0, 200}, {S, 0, 0}});
        EXPECT_EQ(read_js(fd), (records{{0x02, 0, 200}}));

        u32 version = 0;
        std::string v;
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_GET_VERSION, &version, 4, &v), 0);
        vorel::memcpy(&version, v.data(), 4);
        EXPECT_EQ(version, 0x00020100u);
        std::string n;
        EXPECT_EQ(ioctl_out(fd, JOYSTICK_GET_AXES, 1, &n), 0);
        EXPECT_EQ(u8(n[0]), 2);
        EXPECT_EQ(ioctl_out(fd, JOYSTICK_GET_BUTTONS, 1, &n), 0);
        EXPECT_EQ(u8(n[0]), 4);
        char name[32] = {};
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_GET_NAME(32), name, 32, &n), 9);
        EXPECT_EQ(std::string(n.c_str()), "js-ioctl");
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_GET_NAME(3), name, 3, &n), 3);
        EXPECT_EQ(n, "js-");
        joystick_legacy_settings all = {};
        all.timeout = 17;
        all.timelimit = 99;
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_LEGACY_SET_ALL, &all, sizeof all), 0);
        EXPECT_EQ(ioctl_out(fd, JOYSTICK_LEGACY_GET_TIMEOUT, 4, &n), 0);
        EXPECT_EQ(*reinterpret_cast<const s32 *>(n.data()), 17);
        EXPECT_EQ(ioctl_int(fd, JOYSTICK_LEGACY_SET_TIMELIMIT, 5), 0);
        EXPECT_EQ(ioctl_mem(fd, JOYSTICK_LEGACY_GET_ALL, &all, sizeof all, &n), 0);
        joystick_legacy_settings back;
        vorel::memcpy(&back, n.data(), sizeof back);
        EXPECT_EQ(back.timeout, 17);
        EXPECT_EQ(back.timelimit, 5);
        EXPECT_EQ(ioctl_on(fd, _IOR('j', 0x7f, int), 0), -EINVAL);
        EXPECT_EQ(ioctl_on(fd, 9, 0), -EINVAL);
        // A bad user address.
        EXPECT_EQ(ioctl_on(fd, JOYSTICK_GET_VERSION, 16), -EFAULT);
        EXPECT_EQ(ioctl_on(fd, JOYSTICK_SET_AXMAP(4), 16), -EFAULT);

        drop_device(dev);
        EXPECT_EQ(read_js(fd), error(-ENODEV));
        EXPECT_EQ(ioctl_out(fd, JOYSTICK_GET_AXES, 1), -ENODEV);
        ksys_close(unsigned(fd));
    });
}

// Touch devices, pens, the motion sensors of the listed controllers and absolute mice get no
// joystick device; an absolute mouse on bus 0x16 does, and so does a throttle alone.
TEST(joydev, the_devices_it_leaves_alone)
{
    run_js([](files_test::tree &) {
        auto abs_xy = [](input_dev *d) {
            input_set_abs_params(d, 0, 0, 100, 0, 0);
            input_set_abs_params(d, 1, 0, 100, 0, 0);
        };
        struct row {
            const char *name;
            std::initializer_list<unsigned> keys;
            std::function<void(input_dev *)> extra;
            bool joystick;
        } rows[] = {
            {"js-touch", {330}, abs_xy, false},
            {"js-pen", {320}, abs_xy, false},
            {"js-sensor",
             {304},
             [&](input_dev *d) {
                 abs_xy(d);
                 __set_bit(6, d->propbit);
                 d->id.vendor = 0x057e;
                 d->id.product = 0x2009;
             },
             false},
            {"js-sensor-other",
             {304},
             [&](input_dev *d) {
                 abs_xy(d);
                 __set_bit(6, d->propbit);
                 d->id.vendor = 0x057e;
                 d->id.product = 0x2010;
             },
             true},
            {"js-absmouse", {272, 273, 274}, abs_xy, false},
            {"js-absmouse-msc",
             {272, 273, 274},
             [&](input_dev *d) {
                 abs_xy(d);
                 input_set_capability(d, INPUT_TYPE_MISC, 4);
             },
             false},
            {"js-absmouse-bus",
             {272, 273, 274},
             [&](input_dev *d) {
                 abs_xy(d);
                 d->id.bustype = 0x16;
             },
             true},
            {"js-absmouse-more", {272, 273, 274, 275}, abs_xy, true},
            {"js-throttle", {}, [](input_dev *d) { input_set_abs_params(d, 6, 0, 10, 0, 0); }, true},
            {"js-keyboard", {30, 31}, {}, false},
        };
        for (row &r : rows) {
            input_dev *dev = key_device(r.name, r.keys, r.extra);
            EXPECT_EQ(handle_of(dev, "joydev") != nullptr, r.joystick) << r.name;
            drop_device(dev);
        }
    });
}

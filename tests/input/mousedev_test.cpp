// The mouse device on the booted kernel: test mice, touchpads, touchscreens and joysticks
// registered with the input core, read as PS/2 byte streams through "mouse%d", the mixed
// device "mice" and the miscellaneous device "psaux", opened through the VFS: packets split at
// 127, the sign bits, the wheel dialects and their sample-rate sequences, the replies to the
// PS/2 commands, touchpad taps and motion, absolute devices on the virtual screen, and the
// mixed device opening its members.
#include "tests/input/chardev_env.h"

#include <vorel/delay.h>
#include <vorel/miscdevice.h>

using namespace input_test;

namespace {

constexpr unsigned K = INPUT_TYPE_KEY, R = INPUT_TYPE_REL, A = INPUT_TYPE_ABS, S = INPUT_TYPE_SYNC;

void run_mouse(std::function<void(files_test::tree &)> body) { run_chardev({misc_init, mousedev_init}, body); }

using bytes = std::vector<int>;

// A read of count bytes, or the error as the only element.
bytes read_bytes(long fd, size_t count = 8)
{
    vorel::ssize_t n = ksys_read(unsigned(fd), ubuf(), count);
    if (n < 0)
        return {int(n)};
    std::string got = test_user::read(ubuf(), size_t(n));
    bytes out;
    for (char c : got)
        out.push_back(u8(c));
    return out;
}

long write_bytes(long fd, const bytes &b)
{
    std::string s;
    for (int v : b)
        s.push_back(char(v));
    void *u = test_user::place(s.data(), s.size());
    return ksys_write(unsigned(fd), static_cast<char *>(u), s.size());
}

// Every packet readable now, one read each.
std::vector<bytes> packets(long fd)
{
    std::vector<bytes> out;
    for (bytes b = read_bytes(fd); !(b.size() == 1 && b[0] == -EAGAIN); b = read_bytes(fd))
        out.push_back(b);
    return out;
}

long open_mouse(files_test::tree &t, input_dev *dev) { return open_handle(t, dev, "mousedev", O_RDWR | O_NONBLOCK); }
long open_mice(files_test::tree &t) { return open_node(t, devt_of("mice"), O_RDWR | O_NONBLOCK); }

// A three-button wheel mouse with side and extra buttons.
input_dev *mouse(const char *name)
{
    return key_device(name, {272, 273, 274, 275, 276}, [](input_dev *d) {
        input_set_capability(d, R, 0);
        input_set_capability(d, R, 1);
        input_set_capability(d, R, 8);
    });
}

} // namespace

// 300 to the right in one report: three packets, 127, 127 and 46; down 10 gives dy -10 with
// the Y sign bit; the mixed device carries the same.
TEST(mousedev, motion_splits_into_packets_of_at_most_127)
{
    run_mouse([](files_test::tree &t) {
        input_dev *dev = mouse("mouse-move");
        long fd = open_mouse(t, dev), mix = open_mice(t);
        ASSERT_GE(fd, 0);
        ASSERT_GE(mix, 0);
        EXPECT_EQ(read_bytes(fd), (bytes{-EAGAIN}));
        report(dev, {{R, 0, 300}, {S, 0, 0}});
        std::vector<bytes> want = {{0x08, 127, 0}, {0x08, 127, 0}, {0x08, 46, 0}};
        EXPECT_EQ(packets(fd), want);
        EXPECT_EQ(packets(mix), want);
        report(dev, {{R, 0, -5}, {R, 1, 10}, {K, 272, 1}, {S, 0, 0}});
        EXPECT_EQ(packets(fd), (std::vector<bytes>{{0x08 | 0x10 | 0x20 | 0x01, 0xfb, 0xf6}}));
        // A read of one byte takes the packet's first; the rest follow.
        report(dev, {{K, 272, 0}, {S, 0, 0}});
        EXPECT_EQ(read_bytes(fd, 1), (bytes{0x08}));
        EXPECT_EQ(read_bytes(fd, 8), (bytes{0, 0}));
        EXPECT_EQ(read_bytes(fd), (bytes{-EAGAIN}));
        ksys_close(unsigned(fd));
        ksys_close(unsigned(mix));
        drop_device(dev);
    });
}

// The sample-rate sequences: 200, 100, 80 selects the wheel mouse (identity 3), 200, 200, 80
// the five-button wheel mouse (4); reset answers fa aa 00 and returns to the plain protocol;
// status and read-data have their replies; any other byte is acknowledged alone and changes
// nothing.
TEST(mousedev, commands_and_the_wheel_dialects)
{
    run_mouse([](files_test::tree &t) {
        input_dev *dev = mouse("mouse-dialect");
        long fd = open_mouse(t, dev);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write_bytes(fd, {0xf2}), 1);
        EXPECT_EQ(read_bytes(fd), (bytes{0xfa, 0x00}));
        EXPECT_EQ(write_bytes(fd, {0xf3, 0xc8, 0xf3, 0x64, 0xf3, 0x50, 0xf2}), 7);
        EXPECT_EQ(read_bytes(fd), (bytes{0xfa, 0x03}));
        EXPECT_EQ(write_bytes(fd, {0x42, 0x00, 0xf2}), 3);
        EXPECT_EQ(read_bytes(fd), (bytes{0xfa, 0x03})) << "unknown bytes change nothing";
        EXPECT_EQ(write_bytes(fd, {0x42}), 1);
        EXPECT_EQ(read_bytes(fd), (bytes{0xfa}));
        // The wheel: 4-byte packets, up one notch is dz -1; the side button folds into middle.
        report(dev, {{R, 8, 1}, {K, 275, 1}, {S, 0, 0}});
        EXPECT_EQ(packets(fd), (std::vector<bytes>{{0x08 | 0x04, 0, 0, 0xff}}));
        EXPECT_EQ(write_bytes(fd, {0xf3, 0xc8, 0xf3, 0xc8, 0xf3, 0x50, 0xf2}), 7);
        EXPECT_EQ(read_bytes(fd), (bytes{0xfa, 0x04}));
        // Five buttons: dz within -7..7 in the low nibble, side and extra in bits 4 and 5.
        report(dev, {{R, 8, -9}, {K, 276, 1}, {S, 0, 0}});
        EXPECT_EQ(packets(fd), (std::vector<bytes>{{0x08, 0, 0, 0x07 | 0x30}, {0x08, 0, 0, 0x02 | 0x30}}));
        EXPECT_EQ(write_bytes(fd, {0xe9}), 1);
        EXPECT_EQ(read_bytes(fd), (bytes{0xfa, 0x60, 0x03, 0xc8}));
        report(dev, {{R, 0, 3}, {S, 0, 0}});
        EXPECT_EQ(write_bytes(fd, {0xeb}), 1);
        EXPECT_EQ(read_bytes(fd), (bytes{0xfa, 0x08, 3, 0, 0x30}));
        EXPECT_EQ(write_bytes(fd, {0xff}), 1);
        EXPECT_EQ(read_bytes(fd), (bytes{0xfa, 0xaa, 0x00}));
        EXPECT_EQ(write_bytes(fd, {0xf2}), 1);
        EXPECT_EQ(read_bytes(fd), (bytes{0xfa, 0x00}));
        // Plain again: the extra and side buttons fold into right and middle.
        report(dev, {{R, 0, 1}, {S, 0, 0}});
        EXPECT_EQ(packets(fd), (std::vector<bytes>{{0x08 | 0x02 | 0x04, 1, 0}}));
        // A bad user address.
        EXPECT_EQ(ksys_write(unsigned(fd), reinterpret_cast<char *>(16), 1), -EFAULT);
        // Released while open: the mixed device's buttons go up too.
        report(dev, {{K, 275, 0}, {K, 276, 0}, {S, 0, 0}});
        ksys_close(unsigned(fd));
        drop_device(dev);
    });
}

// A touch shorter than tap_time (200 ms) is a click of the left button on every reader; a
// longer one is not; motion while touching moves by (X - X two packets back) x 256 / range.
TEST(mousedev, touchpad_taps_and_motion)
{
    run_mouse([](files_test::tree &t) {
        input_dev *dev = key_device("mouse-pad", {325, 330, 272}, [](input_dev *d) {
            input_set_abs_params(d, 0, 0, 1000, 0, 0);
            input_set_abs_params(d, 1, 0, 1000, 0, 0);
            input_set_abs_params(d, 24, 0, 255, 0, 0);
            input_set_abs_params(d, 28, 0, 15, 0, 0);
        });
        long fd = open_mouse(t, dev), mix = open_mice(t);
        report(dev, {{K, 330, 1}, {S, 0, 0}});
        msleep(50);
        report(dev, {{K, 330, 0}, {S, 0, 0}});
        std::vector<bytes> tap = {{0x09, 0, 0}, {0x08, 0, 0}};
        EXPECT_EQ(packets(fd), tap);
        EXPECT_EQ(packets(mix), tap);
        report(dev, {{K, 330, 1}, {S, 0, 0}});
        msleep(250);
        report(dev, {{K, 330, 0}, {S, 0, 0}});
        EXPECT_EQ(packets(fd), (std::vector<bytes>{}));

        // Motion while touching: X from two packets back, in 1/128 units with the remainder
        // kept.  The pressure's changes end reports that move nothing (an unchanged position
        // is no value), and the newest X is carried into each new packet.
        report(dev, {{K, 330, 1}, {A, 0, 100}, {A, 1, 500}, {A, 24, 1}, {S, 0, 0}});
        report(dev, {{A, 24, 2}, {S, 0, 0}});
        EXPECT_EQ(packets(fd), (std::vector<bytes>{}));
        // (200 - 100) x 32768 / 1000 = 3276: dx 25, 76 left over.
        report(dev, {{A, 0, 200}, {A, 24, 3}, {S, 0, 0}});
        EXPECT_EQ(packets(fd), (std::vector<bytes>{{0x08, 25, 0}}));
        // (300 - 100) x 32768 / 1000 + 76 = 6629: dx 51, 101 left over.
        report(dev, {{A, 0, 300}, {S, 0, 0}});
        EXPECT_EQ(packets(fd), (std::vector<bytes>{{0x08, 51, 0}}));
        // Y down the pad is up the screen: -((400 - 500) x 32768 / 1000) = 3276: dy 25.
        report(dev, {{A, 1, 400}, {A, 24, 4}, {S, 0, 0}});
        EXPECT_EQ(packets(fd), (std::vector<bytes>{{0x08, 0, 25}}));
        // Two packets later X has been carried forward: (400 - 300) x 32768 / 1000 + 101 = 3377.
        report(dev, {{A, 24, 5}, {S, 0, 0}});
        report(dev, {{A, 0, 400}, {S, 0, 0}});
        EXPECT_EQ(packets(fd), (std::vector<bytes>{{0x08, 26, 0}}));
        // Long past tap_time: the release is no click.
        msleep(250);
        report(dev, {{K, 330, 0}, {S, 0, 0}});
        EXPECT_EQ(packets(fd), (std::vector<bytes>{}));
        ksys_close(unsigned(fd));
        ksys_close(unsigned(mix));
        drop_device(dev);
    });
}

// An absolute device maps its range onto the 1024 x 768 screen: its minimum Y is the bottom
// (768); the reader's cursor starts in the middle, so the first packets move it there.  A
// joystick's axes give no motion.
TEST(mousedev, absolute_devices_and_joysticks)
{
    run_mouse([](files_test::tree &t) {
        input_dev *dev = key_device("mouse-touch", {330}, [](input_dev *d) {
            input_set_abs_params(d, 0, 0, 4095, 0, 0);
            input_set_abs_params(d, 1, 0, 4095, 0, 0);
        });
        long fd = open_mouse(t, dev);
        ASSERT_GE(fd, 0);
        report(dev, {{A, 0, 1}, {A, 1, 1}, {S, 0, 0}});
        report(dev, {{A, 0, 0}, {A, 1, 0}, {S, 0, 0}});
        // x 0 - 512 = -512, y 768 - 384 = 384.
        EXPECT_EQ(packets(fd), (std::vector<bytes>{{0x18, 0x81, 127},
                                                   {0x18, 0x81, 127},
                                                   {0x18, 0x81, 127},
                                                   {0x18, 0x81, 3},
                                                   {0x18, 0xfc, 0}}));
        // The maximum: x 1024, y 0; motion past the screen is clamped.
        report(dev, {{A, 0, 4095}, {A, 1, 4095}, {S, 0, 0}});
        std::vector<bytes> got = packets(fd);
        int dx = 0, dy = 0;
        for (auto &p : got) {
            dx += s8(p[1]);
            dy += s8(p[2]);
        }
        EXPECT_EQ(dx, 1024);
        EXPECT_EQ(dy, -768);
        ksys_close(unsigned(fd));
        drop_device(dev);

        input_dev *stick = key_device("mouse-stick", {272, 288}, [](input_dev *d) {
            input_set_abs_params(d, 0, 0, 255, 0, 0);
            input_set_abs_params(d, 1, 0, 255, 0, 0);
        });
        fd = open_mouse(t, stick);
        ASSERT_GE(fd, 0);
        report(stick, {{A, 0, 255}, {A, 1, 0}, {S, 0, 0}});
        EXPECT_EQ(read_bytes(fd), (bytes{-EAGAIN}));
        ksys_close(unsigned(fd));
        drop_device(stick);
        // A keyboard is no pointer.
        input_dev *kbd = key_device("mouse-kbd", {30, 31});
        EXPECT_EQ(handle_of(kbd, "mousedev"), nullptr);
        drop_device(kbd);
    });
}

// The mixed device opens every member while it is open, a member that joins then too, and
// closes them with its last reader; "psaux" is the mixed device; a gone member's reader reads
// -ENODEV.
TEST(mousedev, the_mixed_device_opens_its_members)
{
    run_mouse([](files_test::tree &t) {
        input_dev *a = mouse("mouse-mix-a");
        EXPECT_EQ(a->users, 0u);
        long mix = open_mice(t);
        ASSERT_GE(mix, 0);
        EXPECT_EQ(a->users, 1u);
        input_dev *b = mouse("mouse-mix-b");
        EXPECT_EQ(b->users, 1u);
        long own = open_mouse(t, b);
        EXPECT_EQ(b->users, 1u) << "one handle, opened once";
        long psaux = open_node(t, MKDEV(MISC_MAJOR, 1), O_RDWR | O_NONBLOCK);
        ASSERT_GE(psaux, 0);
        report(b, {{K, 273, 1}, {S, 0, 0}});
        std::vector<bytes> right = {{0x0a, 0, 0}};
        EXPECT_EQ(packets(mix), right);
        EXPECT_EQ(packets(psaux), right);
        EXPECT_EQ(packets(own), right);
        EXPECT_EQ(write_bytes(psaux, {0xff}), 1);
        EXPECT_EQ(read_bytes(psaux), (bytes{0xfa, 0xaa, 0x00}));
        ksys_close(unsigned(psaux));
        ksys_close(unsigned(mix));
        files_test::settle_fput();
        EXPECT_EQ(a->users, 0u);
        EXPECT_EQ(b->users, 1u) << "its own reader keeps it open";
        // Going away, the device releases what is held: its reader reads that, then -ENODEV.
        drop_device(b);
        EXPECT_EQ(read_bytes(own), (bytes{0x08, 0, 0}));
        EXPECT_EQ(read_bytes(own), (bytes{-ENODEV}));
        ksys_close(unsigned(own));
        drop_device(a);
    });
}

// The serio bus, the PS/2 command engine and the AT keyboard on the booted kernel: scripted
// ports whose write operation records each byte and answers it as a table of replies says,
// the bus's event queue on the long-running workqueue, the real input core behind the
// keyboard, and the port and driver attributes read and written through sysfs.
#include "tests/input/input_env.h"

#include <tests/shared/printk_capture.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <vorel/delay.h>
#include <vorel/jiffies.h>
#include <vorel/libps2.h>
#include <vorel/property.h>
#include <vorel/serio.h>
#include <vorel/workqueue.h>

using input_test::batch;
using input_test::rec_handler;
using namespace vorel;

namespace {

constexpr unsigned K = INPUT_TYPE_KEY, S = INPUT_TYPE_SYNC, M = INPUT_TYPE_MISC;

bool bus_up;

// Runs body with the serio bus and the AT keyboard driver registered.
void run(std::function<void()> body)
{
    input_test::run([&] {
        if (!bus_up) {
            ASSERT_EQ(serio_init(), 0);
            ASSERT_EQ(atkbd_init(), 0);
            bus_up = true;
        }
        body();
    });
}

void settle() { flush_workqueue(system_long_wq); }

// A port whose device answers each byte sent with the bytes its table gives (none when the
// byte is not listed), delivered at once through serio_interrupt.
struct scripted {
    serio_port *port = nullptr;
    std::vector<u8> sent;
    std::map<u8, std::vector<u8>> replies;
    std::map<u8, std::vector<u8>> first; // the answer to a byte's first sending, when listed
    int write_error = 0;

    static int write(serio_port *port, u8 byte)
    {
        auto *s = static_cast<scripted *>(port->port_data);
        if (s->write_error)
            return s->write_error;
        s->sent.push_back(byte);
        auto once = s->first.find(byte);
        if (once != s->first.end()) {
            std::vector<u8> answer = once->second;
            s->first.erase(once);
            for (u8 r : answer)
                serio_interrupt(port, r, 0);
            return 0;
        }
        auto it = s->replies.find(byte);
        if (it != s->replies.end())
            for (u8 r : it->second)
                serio_interrupt(port, r, 0);
        return 0;
    }

    // A port of the given type (kzalloc'd: the bus frees it at release).
    serio_port *make(u8 type, u8 proto, bool writable, const char *phys)
    {
        port = static_cast<serio_port *>(kzalloc(sizeof(serio_port), GFP_KERNEL));
        strscpy(port->name, "Test port", sizeof port->name);
        strscpy(port->phys, phys, sizeof port->phys);
        port->id.type = type;
        port->id.proto = proto;
        port->port_data = this;
        if (writable)
            port->write = write;
        return port;
    }

    // A PS/2 keyboard that acknowledges everything, resets with 0xaa and says id ab 83.
    void keyboard()
    {
        for (unsigned b = 0; b < 256; b++)
            replies[u8(b)] = {0xfa};
        replies[0xff] = {0xfa, 0xaa};
        replies[0xf2] = {0xfa, 0xab, 0x83};
    }
};

std::string port_attr(serio_port *port, const char *name)
{
    std::string out;
    dcore_test::read_file(std::string("bus/serio/devices/") + dev_name(&port->dev) + "/" + name, &out);
    return out;
}
vorel::ssize_t set_port_attr(serio_port *port, const char *name, const std::string &text)
{
    return dcore_test::write_file(std::string("bus/serio/devices/") + dev_name(&port->dev) + "/" + name, text);
}

// A test driver on the bus: counts connects and disconnects, binds ports of its id.
struct test_driver {
    serio_driver drv = {};
    serio_id ids[2] = {};
    int connects = 0, disconnects = 0;
    std::vector<u8> bytes;
    static test_driver *of(serio_driver *d) { return container_of(d, test_driver, drv); }

    static int connect(serio_port *port, serio_driver *d)
    {
        of(d)->connects++;
        return serio_open(port, d);
    }
    static void disconnect(serio_port *port)
    {
        of(port->drv)->disconnects++;
        serio_close(port);
    }
    static irqreturn_t interrupt(serio_port *port, u8 byte, unsigned)
    {
        of(port->drv)->bytes.push_back(byte);
        return IRQ_HANDLED;
    }
    test_driver(const char *name, u8 type, bool manual = false)
    {
        ids[0] = {type, SERIO_ANY, SERIO_ANY, SERIO_ANY};
        drv.description = "test driver";
        drv.id_table = ids;
        drv.manual_bind = manual;
        drv.connect = connect;
        drv.disconnect = disconnect;
        drv.interrupt = interrupt;
        drv.driver.name = name;
    }
};

const char *bound_name(serio_port *port) { return port->dev.driver ? port->dev.driver->name : "(none)"; }

} // namespace

// A port binds to the driver of its type through the event queue; its attributes and uevent
// name it; two rescans asked for at once are one rescan.
TEST(serio, ports_bind_through_the_event_queue)
{
    run([] {
        test_driver d("sertest_a", 0x40);
        ASSERT_EQ(serio_register_driver(&d.drv), 0);
        scripted s;
        serio_port *port = s.make(0x40, 0x12, false, "test/serio0");
        port->id.id = 0x34;
        port->id.extra = 0x56;
        serio_register_port(port);
        // Nothing is visible before the worker handled the register event.
        EXPECT_FALSE(device_is_registered(&port->dev));
        settle();
        EXPECT_STREQ(bound_name(port), "sertest_a");
        EXPECT_EQ(d.connects, 1);
        EXPECT_EQ(port_attr(port, "id/type"), "40\n");
        EXPECT_EQ(port_attr(port, "id/proto"), "12\n");
        EXPECT_EQ(port_attr(port, "id/id"), "34\n");
        EXPECT_EQ(port_attr(port, "id/extra"), "56\n");
        EXPECT_EQ(port_attr(port, "modalias"), "serio:ty40pr12id34ex56\n");
        EXPECT_EQ(port_attr(port, "description"), "Test port\n");
        EXPECT_EQ(port_attr(port, "bind_mode"), "auto\n");
        std::string desc;
        dcore_test::read_file("bus/serio/drivers/sertest_a/description", &desc);
        EXPECT_EQ(desc, "test driver\n");

        serio_rescan(port);
        serio_rescan(port);
        settle();
        EXPECT_EQ(d.connects, 2);
        EXPECT_EQ(d.disconnects, 1);

        serio_unregister_port(port);
        EXPECT_EQ(d.disconnects, 2);
        serio_unregister_driver(&d.drv);
    });
}

// A byte on a port without a driver asks for a rescan; one with a parity error does not.
TEST(serio, a_byte_without_a_driver_rescans)
{
    run([] {
        test_driver d("sertest_b", 0x41, true);
        ASSERT_EQ(serio_register_driver(&d.drv), 0);
        scripted s;
        serio_port *port = s.make(0x41, 0, false, "test/serio0");
        serio_register_port(port);
        settle();
        EXPECT_STREQ(bound_name(port), "(none)");
        d.drv.manual_bind = false;
        EXPECT_EQ(serio_interrupt(port, 0x1c, SERIO_PARITY), IRQ_NONE);
        settle();
        EXPECT_STREQ(bound_name(port), "(none)");
        EXPECT_EQ(serio_interrupt(port, 0x1c, 0), IRQ_HANDLED);
        settle();
        EXPECT_STREQ(bound_name(port), "sertest_b");
        EXPECT_EQ(serio_interrupt(port, 0x2a, 0), IRQ_HANDLED);
        EXPECT_EQ(d.bytes, std::vector<u8>{0x2a});
        serio_unregister_port(port);
        serio_unregister_driver(&d.drv);
    });
}

// "manual" then "rescan" leaves the port unbound; naming a driver binds it directly; bad
// words and modes are refused.
TEST(serio, bind_mode_and_drvctl)
{
    run([] {
        test_driver d("sertest_c", 0x42);
        ASSERT_EQ(serio_register_driver(&d.drv), 0);
        scripted s;
        serio_port *port = s.make(0x42, 0, false, "test/serio0");
        serio_register_port(port);
        settle();
        ASSERT_STREQ(bound_name(port), "sertest_c");
        EXPECT_EQ(set_port_attr(port, "bind_mode", "manual"), 6);
        EXPECT_EQ(port_attr(port, "bind_mode"), "manual\n");
        EXPECT_EQ(set_port_attr(port, "drvctl", "rescan"), 6);
        EXPECT_STREQ(bound_name(port), "(none)");
        // A driver named by the port's user binds even in manual mode.
        EXPECT_EQ(set_port_attr(port, "drvctl", "sertest_c\n"), 10);
        EXPECT_STREQ(bound_name(port), "sertest_c");
        EXPECT_EQ(set_port_attr(port, "drvctl", "none"), 4);
        EXPECT_STREQ(bound_name(port), "(none)");
        EXPECT_EQ(d.disconnects, 2);
        for (const char *bad : {"nosuchdriver", "nonesuch", "x"})
            EXPECT_EQ(set_port_attr(port, "drvctl", bad), -EINVAL) << bad;
        for (const char *bad : {"sometimes", "manually", "autox"})
            EXPECT_EQ(set_port_attr(port, "bind_mode", bad), -EINVAL) << bad;
        EXPECT_EQ(dcore_test::write_file("bus/serio/drivers/sertest_c/bind_mode", "neither"), -EINVAL);
        EXPECT_EQ(port_attr(port, "bind_mode"), "manual\n");
        EXPECT_EQ(set_port_attr(port, "bind_mode", "auto"), 4);
        EXPECT_EQ(set_port_attr(port, "drvctl", "rescan"), 6);
        EXPECT_STREQ(bound_name(port), "sertest_c");
        serio_unregister_port(port);
        serio_unregister_driver(&d.drv);
    });
}

// Unregistering a driver hands its ports to another driver that matches them.
TEST(serio, driver_removal_rebinds_its_ports)
{
    run([] {
        test_driver first("sertest_d1", 0x43), second("sertest_d2", 0x43);
        ASSERT_EQ(serio_register_driver(&first.drv), 0);
        scripted s1, s2;
        serio_port *p1 = s1.make(0x43, 0, false, "test/serio0");
        serio_port *p2 = s2.make(0x43, 0, false, "test/serio1");
        serio_register_port(p1);
        serio_register_port(p2);
        settle();
        ASSERT_STREQ(bound_name(p1), "sertest_d1");
        ASSERT_STREQ(bound_name(p2), "sertest_d1");
        ASSERT_EQ(serio_register_driver(&second.drv), 0);
        settle();
        EXPECT_EQ(second.connects, 0);
        serio_unregister_driver(&first.drv);
        EXPECT_STREQ(bound_name(p1), "sertest_d2");
        EXPECT_STREQ(bound_name(p2), "sertest_d2");
        EXPECT_EQ(first.disconnects, 2);
        EXPECT_EQ(second.connects, 2);
        serio_unregister_port(p1);
        serio_unregister_port(p2);
        serio_unregister_driver(&second.drv);
    });
}

namespace {

// A PS/2 device record on a scripted port: the core's serio_interrupt delivers bytes to
// ps2_interrupt; bytes that are not command responses are kept.
struct ps2_fixture {
    scripted s;
    serio_driver drv = {};
    ps2dev dev = {};
    std::vector<u8> received;

    static ps2_disposition pre(ps2dev *, u8, unsigned) { return PS2_PROCESS; }
    static void receive(ps2dev *d, u8 data) { container_of(d, ps2_fixture, dev)->received.push_back(data); }

    ps2_fixture()
    {
        serio_port *port = s.make(0x44, 0, true, "test/serio0");
        spin_lock_init(&port->lock);
        drv.interrupt = ps2_interrupt;
        port->drv = &drv;
        ps2_init(&dev, port, pre, receive);
    }
    ~ps2_fixture() { kfree(s.port); }
};

} // namespace

// The command engine against devices that answer right, wrongly or not at all.
TEST(libps2, commands_against_scripted_devices)
{
    struct row {
        const char *name;
        std::map<u8, std::vector<u8>> replies;
        unsigned command;
        std::vector<u8> param; // in: what is sent and preloaded; out: the reply
        int result;
        std::vector<u8> want_param, want_sent, want_received;
        std::map<u8, std::vector<u8>> first = {};
    };
    const std::vector<row> rows = {
        {"get id of a keyboard", {{0xf2, {0xfa, 0xab, 0x83}}}, PS2_CMD_GETID, {0xa5, 0xa5}, 0, {0xab, 0x83}, {0xf2}, {}},
        {"get id of a mouse: one byte", {{0xf2, {0xfa, 0x00}}}, PS2_CMD_GETID, {0xa5, 0xa5}, 0, {0x00, 0xa5}, {0xf2}, {}},
        {"get id answered without acknowledgement", {{0xf2, {0x00}}}, PS2_CMD_GETID, {0xa5, 0xa5}, 0, {0x00, 0xa5},
         {0xf2}, {}},
        {"get id answered by a self test", {{0xf2, {0xfa, 0xaa}}}, PS2_CMD_GETID, {0xa5, 0xa5}, 0, {0xaa, 0xa5},
         {0xf2}, {}},
        {"reset with 0xaa alone", {{0xff, {0xfa, 0xaa}}}, PS2_CMD_RESET_BAT, {0, 0}, 0, {0xaa, 0}, {0xff}, {}},
        {"reset with both bytes", {{0xff, {0xfa, 0xaa, 0x00}}}, PS2_CMD_RESET_BAT, {0, 0}, 0, {0xaa, 0x00}, {0xff}, {}},
        {"reset without any byte", {{0xff, {0xfa}}}, PS2_CMD_RESET_BAT, {0, 0}, -EPROTO, {0, 0}, {0xff}, {}},
        {"two resend requests", {{0xf4, {0xfe}}}, 0x00f4, {}, -EPROTO, {}, {0xf4, 0xf4}, {}},
        {"resend, then an error", {{0xf4, {0xfc}}}, 0x00f4, {}, -EPROTO, {}, {0xf4, 0xf4}, {}, {{0xf4, {0xfe}}}},
        {"resend, then an acknowledgement", {{0xf4, {0xfa}}}, 0x00f4, {}, 0, {}, {0xf4, 0xf4}, {}, {{0xf4, {0xfe}}}},
        {"an error without a resend request", {{0xf4, {0xfc}}}, 0x00f4, {}, -EIO, {}, {0xf4}, {}},
        {"never acknowledges", {}, 0x00f4, {}, -EIO, {}, {0xf4}, {}},
        {"babbles instead of acknowledging", {{0xf4, {0x55, 0x66, 0x77}}}, 0x00f4, {}, -EIO, {}, {0xf4}, {}},
        {"scan code during set LEDs", {{0xed, {0x1c, 0xfa}}, {0x02, {0xfa}}}, PS2_CMD_SETLEDS, {0x02}, 0, {0x02},
         {0xed, 0x02}, {0x1c}},
        {"parameter never acknowledged", {{0xed, {0xfa}}}, PS2_CMD_SETLEDS, {0x02}, -EIO, {0x02}, {0xed, 0x02}, {}},
        {"reply too short", {{0xf0, {0xfa}}, {0x00, {0xfa}}}, 0x11f0, {0x00}, -EPROTO, {0x00}, {0xf0, 0x00}, {}},
    };
    run([&] {
        for (const row &r : rows) {
            ps2_fixture f;
            f.s.replies = r.replies;
            f.s.first = r.first;
            std::vector<u8> param = r.param;
            param.resize(8);
            EXPECT_EQ(ps2_command(&f.dev, param.data(), r.command), r.result) << r.name;
            param.resize(r.want_param.size());
            EXPECT_EQ(param, r.want_param) << r.name;
            EXPECT_EQ(f.s.sent, r.want_sent) << r.name;
            EXPECT_EQ(f.received, r.want_received) << r.name;
            EXPECT_EQ(f.dev.flags, 0ul) << r.name;
            // Input keeps flowing after the command, good or bad.
            f.received.clear();
            serio_interrupt(f.s.port, 0x1c, 0);
            EXPECT_EQ(f.received, std::vector<u8>{0x1c}) << r.name;
        }
    });
}

// A mouse's get id returns at once after its one byte; a port that cannot write fails with
// its write error; sliced commands send the byte two bits at a time.
TEST(libps2, short_replies_write_errors_and_sliced_commands)
{
    run([] {
        ps2_fixture f;
        f.s.replies = {{0xf2, {0xfa, 0x00}}};
        u8 param[2] = {0xa5, 0xa5};
        unsigned long start = jiffies;
        EXPECT_EQ(ps2_command(&f.dev, param, PS2_CMD_GETID), 0);
        EXPECT_LT(jiffies - start, msecs_to_jiffies(400)); // not the 500 ms reply wait
        EXPECT_EQ(param[0], 0x00);

        ps2_fixture w;
        w.s.write_error = -5;
        EXPECT_EQ(ps2_command(&w.dev, nullptr, 0x00f4), -5);
        EXPECT_TRUE(w.s.sent.empty());

        ps2_fixture sl;
        sl.s.keyboard();
        EXPECT_EQ(ps2_sliced_command(&sl.dev, 0xb4), 0);
        EXPECT_EQ(sl.s.sent, (std::vector<u8>{0xe6, 0xe8, 2, 0xe8, 3, 0xe8, 1, 0xe8, 0}));
        EXPECT_TRUE(ps2_is_keyboard_id(0xab));
        EXPECT_TRUE(ps2_is_keyboard_id(0x47));
        EXPECT_FALSE(ps2_is_keyboard_id(0x00));

        // A drain that timed out swallows nothing more: later bytes are input again.
        ps2_fixture dr;
        ps2_drain(&dr.dev, 2, 10);
        serio_interrupt(dr.s.port, 0x33, 0);
        EXPECT_EQ(dr.received, std::vector<u8>{0x33});
    });
}

namespace {

// An AT keyboard bound on a port, with a recording handler on its input device.
struct kbd_fixture {
    scripted s;
    rec_handler rec{"atkbd-rec", "AT "};
    serio_port *port;

    kbd_fixture(u8 type, u8 proto, bool writable, bool model = true)
    {
        if (model)
            s.keyboard();
        port = s.make(type, proto, writable, "test/serio0");
        EXPECT_EQ(input_register_handler(&rec.handler), 0);
    }
    void attach()
    {
        serio_register_port(port);
        settle();
    }
    ~kbd_fixture()
    {
        if (port)
            serio_unregister_port(port);
        input_unregister_handler(&rec.handler);
    }
    input_dev *input() { return rec.first() ? rec.first()->handle.dev : nullptr; }
    void bytes(std::initializer_list<u8> b)
    {
        for (u8 x : b)
            serio_interrupt(port, x, 0);
    }
    std::vector<batch> take()
    {
        std::vector<batch> b;
        if (rec.first())
            b.swap(rec.first()->batches);
        return b;
    }
};

} // namespace

// On a serial port the keyboard cannot be written to: set 2, id 0xab00, raw codes decoded.
TEST(atkbd, set_2_decoding_on_a_serial_port)
{
    run([] {
        kbd_fixture k(SERIO_RS232, SERIO_PS2SER, true);
        k.attach();
        ASSERT_STREQ(bound_name(k.port), "atkbd");
        input_dev *dev = k.input();
        ASSERT_NE(dev, nullptr);
        EXPECT_STREQ(dev->name, "AT Raw Set 2 keyboard");
        EXPECT_STREQ(dev->phys, "test/serio0/input0");
        EXPECT_EQ(dev->id.bustype, 0x11);
        EXPECT_EQ(dev->id.vendor, 1);
        EXPECT_EQ(dev->id.product, 2);
        EXPECT_EQ(dev->id.version, 0xab00);
        EXPECT_TRUE(k.s.sent.empty()); // nothing is sent to a keyboard on a serial line
        EXPECT_EQ(port_attr(k.port, "set"), "2\n");
        EXPECT_EQ(port_attr(k.port, "softraw"), "1\n");

        struct row {
            const char *name;
            std::vector<u8> in;
            std::vector<batch> out;
        };
        const std::vector<row> rows = {
            {"a press", {0x1c}, {{{M, 4, 0x1c}, {K, 30, 1}, {S, 0, 0}}}},
            {"a release", {0xf0, 0x1c}, {{{M, 4, 0x1c}, {K, 30, 0}, {S, 0, 0}}}},
            {"cursor up", {0xe0, 0x75}, {{{M, 4, 0xf5}, {K, 103, 1}, {S, 0, 0}}}},
            {"cursor up released", {0xe0, 0xf0, 0x75}, {{{M, 4, 0xf5}, {K, 103, 0}, {S, 0, 0}}}},
            {"0xe1 consumes the next byte", {0xe1, 0x14, 0x77}, {{{M, 4, 0xf7}, {K, 119, 1}, {S, 0, 0}}}},
            {"pause released", {0xe1, 0xf0, 0x14, 0xf0, 0x77}, {{{M, 4, 0xf7}, {K, 119, 0}, {S, 0, 0}}}},
            {"0xf2 presses and releases", {0xf2},
             {{{M, 4, 0x172}, {K, 122, 1}, {S, 0, 0}}, {{M, 4, 0x172}, {K, 122, 0}, {S, 0, 0}}}},
            {"0xf1 presses and releases", {0xf1},
             {{{M, 4, 0x171}, {K, 123, 1}, {S, 0, 0}}, {{M, 4, 0x171}, {K, 123, 0}, {S, 0, 0}}}},
            {"an unknown code", {0x17}, {{{M, 4, 0x17}, {S, 0, 0}}}},
            {"0xff counts an error", {0xff}, {}},
            {"a spurious acknowledgement", {0xfa}, {}},
        };
        for (const row &r : rows) {
            for (u8 b : r.in)
                serio_interrupt(k.port, b, 0);
            EXPECT_EQ(k.take(), r.out) << r.name;
        }
        EXPECT_EQ(port_attr(k.port, "err_count"), "1\n");
        std::string all = test_log::plain();
        EXPECT_NE(all.find("Unknown key pressed (raw set 2, code 0x17 on test/serio0)."), std::string::npos) << all;
        EXPECT_NE(all.find("Use 'setkeycodes 17 <keycode>' to make it known."), std::string::npos) << all;
        EXPECT_NE(all.find("Spurious ACK on test/serio0."), std::string::npos) << all;

        // The keyboard's own repeat: within half the 250 ms delay the make is still the
        // press (value 1, which the input core drops as no change); later it repeats.
        k.bytes({0x1c});
        k.bytes({0x1c});
        EXPECT_EQ(k.take(), (std::vector<batch>{{{M, 4, 0x1c}, {K, 30, 1}, {S, 0, 0}}, {{M, 4, 0x1c}, {S, 0, 0}}}));
        msleep(200);
        k.bytes({0x1c});
        EXPECT_EQ(k.take(), (std::vector<batch>{{{M, 4, 0x1c}, {K, 30, 2}, {S, 0, 0}}}));
        k.bytes({0xf0, 0x1c});
        k.take();

        // Attribute writes the port cannot take change nothing.
        struct attr_row {
            const char *attr, *text;
            vorel::ssize_t result;
        };
        for (const attr_row &a : std::vector<attr_row>{{"set", "3", -EIO},
                                                       {"set", "4", -EINVAL},
                                                       {"set", "two", -EINVAL},
                                                       {"softraw", "x", -EINVAL},
                                                       {"softraw", "2", -EINVAL},
                                                       {"scroll", "-1", -EINVAL},
                                                       {"extra", "1", -EIO},
                                                       {"softrepeat", "1", -EIO},
                                                       {"force_release", "zz", -EINVAL}})
            EXPECT_EQ(set_port_attr(k.port, a.attr, a.text), a.result) << a.attr << " " << a.text;
        EXPECT_EQ(port_attr(k.port, "set"), "2\n");
        EXPECT_EQ(port_attr(k.port, "softraw"), "1\n");
        EXPECT_EQ(port_attr(k.port, "force_release"), "369-370\n");
        EXPECT_EQ(k.input(), dev);

        // A self-test result: the port is reconnected and decoding goes on.
        k.bytes({0xaa});
        settle();
        k.bytes({0x1c});
        EXPECT_EQ(k.take(), (std::vector<batch>{{{M, 4, 0x1c}, {K, 30, 1}, {S, 0, 0}}}));
    });
}

// On a keyboard controller port the keyboard is reset, identified and set up over the
// command protocol; the typematic rate goes to it rounded to what it can do.
TEST(atkbd, probe_and_typematic_rate_on_a_writable_port)
{
    run([] {
        kbd_fixture k(SERIO_8042, 0, true);
        k.attach();
        ASSERT_STREQ(bound_name(k.port), "atkbd");
        input_dev *dev = k.input();
        ASSERT_NE(dev, nullptr);
        EXPECT_STREQ(dev->name, "AT Raw Set 2 keyboard");
        EXPECT_EQ(dev->id.version, 0xab83);
        // Reset, get id, disable, LEDs off, fastest rate, enable.
        EXPECT_EQ(k.s.sent, (std::vector<u8>{0xff, 0xf2, 0xf5, 0xed, 0x00, 0xf3, 0x00, 0xf4}));
        k.s.sent.clear();
        input_event(dev, INPUT_TYPE_REPEAT, INPUT_REPEAT_PERIOD, 34);
        input_event(dev, INPUT_TYPE_REPEAT, INPUT_REPEAT_DELAY, 300);
        msleep(150);
        EXPECT_EQ(dev->rep[INPUT_REPEAT_PERIOD], 37);
        EXPECT_EQ(dev->rep[INPUT_REPEAT_DELAY], 500);
        ASSERT_GE(k.s.sent.size(), 2u);
        EXPECT_EQ(k.s.sent[k.s.sent.size() - 2], 0xf3);
        EXPECT_EQ(k.s.sent.back(), 0x21); // period index 1, delay index 1
        // Num lock on: LED bit 1.
        k.s.sent.clear();
        input_event(dev, INPUT_TYPE_LED, 0, 1);
        msleep(150);
        EXPECT_EQ(k.s.sent, (std::vector<u8>{0xed, 0x02}));
        EXPECT_EQ(set_port_attr(k.port, "set", "9"), -EINVAL);
        EXPECT_EQ(set_port_attr(k.port, "set", "x"), -EINVAL);
        // Set 3 asked for: a keyboard without the alternative get id takes the set command but
        // then reports set 2; it is put back in set 2 and decoded as set 2.
        k.s.replies[0xe8] = {0xfe};
        k.s.replies[0x00] = {0xfa, 0x02};
        k.s.sent.clear();
        EXPECT_EQ(set_port_attr(k.port, "set", "3"), 1);
        EXPECT_EQ(port_attr(k.port, "set"), "2\n");
        const std::vector<u8> want_prefix = {0xe8, 0xe8, 0xf0, 0x03, 0xf0, 0x00, 0xf0, 0x02};
        ASSERT_GE(k.s.sent.size(), want_prefix.size());
        EXPECT_EQ(std::vector<u8>(k.s.sent.begin(), k.s.sent.begin() + long(want_prefix.size())), want_prefix);
        ASSERT_NE(k.input(), nullptr);
        EXPECT_STREQ(k.rec.handles.back()->handle.dev->name, "AT Raw Set 2 keyboard");
        EXPECT_EQ(port_attr(k.port, "set"), "2\n");
    });
}

// A keyboard that never answers is not bound; one that babbles while a command waits leaves
// the command failing and the driver probing no further.
TEST(atkbd, keyboards_that_do_not_answer)
{
    run([] {
        test_log::clear();
        {
            kbd_fixture k(SERIO_8042, 0, true, false);
            k.attach();
            EXPECT_STREQ(bound_name(k.port), "(none)");
            EXPECT_EQ(k.input(), nullptr);
            // Reset, get id, then set LEDs as the fallback.
            EXPECT_EQ(k.s.sent, (std::vector<u8>{0xff, 0xf2, 0xed}));
        }
        EXPECT_NE(test_log::plain().find("keyboard reset failed on test/serio0"), std::string::npos);
        {
            kbd_fixture k(SERIO_8042, 0, true, false);
            for (unsigned b = 0; b < 256; b++)
                k.s.replies[u8(b)] = {0x55};
            k.attach();
            EXPECT_STREQ(bound_name(k.port), "(none)");
        }
    });
}

// A firmware keymap replaces the tables; an entry with a scan code above 0x1ff is warned
// about and ends the map, keeping what was read.
TEST(atkbd, firmware_keymap)
{
    run([] {
        static const u32 map[] = {0x001c0010, 0x00750011, 0x02000012, 0x00160013};
        const property_entry props[] = {property_entry_array("vorel,keymap", DEV_PROP_U32, map, sizeof map), {}};
        fwnode_handle *fw = fwnode_create_software_node(props, nullptr);
        ASSERT_FALSE(IS_ERR_OR_NULL(fw));
        {
            kbd_fixture k(SERIO_RS232, SERIO_PS2SER, false);
            k.port->dev.fwnode = fw;
            k.attach();
            ASSERT_NE(k.input(), nullptr);
            EXPECT_NE(test_log::plain().find("invalid scancode 0x200 in FW keymap entry 2"), std::string::npos);
            k.bytes({0x1c, 0x75, 0x16});
            EXPECT_EQ(k.take(), (std::vector<batch>{{{M, 4, 0x1c}, {K, 16, 1}, {S, 0, 0}},
                                                    {{M, 4, 0x75}, {K, 17, 1}, {S, 0, 0}},
                                                    {{M, 4, 0x16}, {S, 0, 0}}}));
        }
        fwnode_remove_software_node(fw);
    });
}

// The SI controller-port driver on wiisim's own serial-interface model, behind a register
// window that can inject the faults the model never makes (a port whose identify never
// completes, a collision, an unknown device id): the ports named at probe, the controller's
// and the keyboard's polls turned into events while their input devices are open, the
// hot-plug scan noticing a pulled controller, "force_keyboard_port=", and the fault cases.
#include "tests/input/input_env.h"

#include <hosted/bus.h>
#include <hosted/clock.h>
#include <hosted/host_clock.h>
#include <sim/hw/si.h>
#include "tests/shared/fdt_writer.h"
#include "tests/shared/swapped_tree.h"

#include "drivers/input/joystick/gcn-si.h"

#include <vorel/delay.h>
#include <algorithm>
#include <vorel/of_platform.h>
#include <vorel/platform_device.h>

using namespace input_test;

namespace {

constexpr u32 SI_BASE = 0x0d006400;
constexpr unsigned K = INPUT_TYPE_KEY, S = INPUT_TYPE_SYNC;

// The model behind a window that may change what some reads give.
struct faulty_si : sim::device {
    sim::serial_interface si{hosted_event_clock(), HOSTED_TB_FREQUENCY};
    int never_port = -1;   // its identify never completes
    int collide_port = -1; // its identify ends in a collision
    int unknown_port = -1; // it answers identify with the id 0x1234
    unsigned port = 0;     // of the last transfer started

    const char *name() const override { return "faulty-si"; }
    uint32_t read(uint32_t offset, unsigned width) override
    {
        uint32_t v = si.read(offset, width);
        if (offset == sim::serial_interface::reg_control) {
            if (int(port) == never_port)
                v &= ~sim::serial_interface::CTL_TCINT;
            if (int(port) == collide_port && (v & sim::serial_interface::CTL_TCINT))
                v |= sim::serial_interface::CTL_COMERR;
        }
        if (offset == sim::serial_interface::reg_status && collide_port >= 0)
            v |= sim::serial_interface::ST_COLLISION << sim::serial_interface::status_shift(unsigned(collide_port));
        if (offset == sim::serial_interface::reg_buffer && int(port) == unknown_port)
            v = 0x12340000;
        return v;
    }
    void write(uint32_t offset, unsigned width, uint32_t value) override
    {
        if (offset == sim::serial_interface::reg_control && (value & sim::serial_interface::CTL_START))
            port = (value >> 1) & 3;
        si.write(offset, width, value);
    }
};

std::vector<char> si_tree()
{
    fdt_test::blob_writer w;
    w.begin("");
    w.str("compatible", "nintendo,wii");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.begin("si@d006400");
    w.str("compatible", "nintendo,hollywood-si");
    w.cells("reg", {SI_BASE, 0x100});
    w.end();
    w.end();
    return w.finish();
}

bool driver_registered;

// The model attached, the SI node's platform device bound by "gcn-si".
struct si_machine {
    faulty_si m;
    fdt_test::swapped_tree tree{si_tree()};
    platform_device *pdev = nullptr;
    explicit si_machine(std::function<void(faulty_si &)> setup = {})
    {
        EXPECT_TRUE(hosted_attach_device(SI_BASE, sim::serial_interface::block_size, &m));
        if (setup)
            setup(m);
    }
    void probe()
    {
        if (!driver_registered)
            EXPECT_EQ(platform_driver_register(&si_of_driver), 0);
        driver_registered = true;
        pdev = of_platform_device_create(tree.node("/si@d006400"), nullptr, nullptr);
        ASSERT_TRUE(pdev);
        EXPECT_EQ(pdev->dev.driver, &si_of_driver.driver);
    }
    ~si_machine()
    {
        if (pdev)
            platform_device_unregister(pdev);
        hosted_detach_devices();
    }
};

bool logged(const std::string &s) { return test_log::plain().find(s) != std::string::npos; }

rec_handle *handle_of(rec_handler &h, const char *name)
{
    for (rec_handle *x : h.handles)
        if (x->handle.dev->name && std::string(x->handle.dev->name) == name && x->handle.open)
            return x;
    return nullptr;
}

} // namespace

// The ports named at probe; the controller's and keyboard's polls as events while open: a
// button and the stick, then the keyboard's 0x10 0x11 0x00 pressing 30 and 48 and 0x11 0x00
// 0x00 releasing 30 only; the controller pulled out is noticed by the next scan.
TEST(gcn_si, ports_polls_and_hot_plug)
{
    run([] {
        rec_handler h("rec", "GameCube");
        ASSERT_EQ(input_register_handler(&h.handler), 0);
        {
            si_machine sm([](faulty_si &f) {
                f.si.attach(0, sim::si_kind::controller);
                f.si.attach(1, sim::si_kind::keyboard);
            });
            test_log::clear();
            sm.probe();
            EXPECT_TRUE(logged("port 1: GameCube controller (0x0900)")) << test_log::plain();
            EXPECT_TRUE(logged("port 2: GameCube ASCII keyboard (0x0820)"));
            EXPECT_TRUE(logged("port 3: disconnected"));
            rec_handle *pad = handle_of(h, "GameCube controller"), *kbd = handle_of(h, "GameCube ASCII keyboard");
            ASSERT_TRUE(pad && kbd);

            msleep(30);
            sim::pad_state p;
            p.buttons = 1u << 8 | 1u << 12; // a, start
            p.x = 200;
            p.y = 10;
            EXPECT_TRUE(sm.m.si.set_pad(0, p));
            pad->batches.clear();
            msleep(30);
            batch got = flat(pad->batches);
            for (ev want : {ev{K, 304, 1}, ev{K, 315, 1}, ev{INPUT_TYPE_ABS, 0, 200}, ev{INPUT_TYPE_ABS, 1, 245}})
                EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;

            const u8 down[3] = {0x10, 0x11, 0x00}, up[3] = {0x11, 0x00, 0x00};
            EXPECT_TRUE(sm.m.si.set_keys(1, down));
            msleep(30);
            EXPECT_TRUE(sm.m.si.set_keys(1, up));
            msleep(30);
            EXPECT_EQ(flat(kbd->batches), (batch{{K, 30, 1}, {K, 48, 1}, {S, 0, 0}, {K, 30, 0}, {S, 0, 0}}));

            test_log::clear();
            sm.m.si.attach(0, sim::si_kind::none);
            msleep(1100);
            EXPECT_TRUE(logged("port 1: disconnected")) << test_log::plain();
            EXPECT_EQ(handle_of(h, "GameCube controller"), nullptr);
        }
        input_unregister_handler(&h.handler);
    });
}

// A port whose identify never completes keeps its state with the time-out message; a reply
// with a collision warns and leaves the port not present; an unknown id on the port
// "force_keyboard_port=" names becomes the keyboard 0x0820.
TEST(gcn_si, identify_faults_and_the_forced_keyboard)
{
    run([] {
        char two[] = "2", bad[] = "x";
        si_force_keyboard_setup(two);
        {
            si_machine sm([](faulty_si &f) {
                f.si.attach(0, sim::si_kind::controller);
                f.si.attach(1, sim::si_kind::controller);
                f.unknown_port = 1;
                f.never_port = 2;
                f.collide_port = 3;
                f.si.attach(3, sim::si_kind::controller);
            });
            test_log::clear();
            sm.probe();
            EXPECT_TRUE(logged("port 2 forced to keyboard mode")) << test_log::plain();
            EXPECT_TRUE(logged("port 2: GameCube ASCII keyboard (0x0820)"));
            EXPECT_TRUE(logged("port 3 serial transfer timed out"));
            EXPECT_FALSE(logged("port 3:"));
            EXPECT_TRUE(logged("port 4 transfer error: no response=0 collision=1 overrun=0 underrun=0"));
            EXPECT_TRUE(logged("port 4: disconnected"));
        }
        si_force_keyboard_setup(bad);
        {
            si_machine sm([](faulty_si &f) {
                f.si.attach(1, sim::si_kind::controller);
                f.unknown_port = 1;
            });
            test_log::clear();
            sm.probe();
            EXPECT_TRUE(logged("port 2: unknown device 0x1234")) << test_log::plain();
            EXPECT_FALSE(logged("forced"));
        }
    });
}

// Rumble: the pad declares rumble with one effect; playing the uploaded effect turns the
// controller's motor on and stopping it turns it off.  The rumble command keeps poll mode 3,
// so the triggers and C-stick polled after it still land on their axes (a command asking for
// mode 0 would pack L and R into one byte and every later trigger value would be wrong).
TEST(gcn_si, rumble_keeps_the_poll_layout)
{
    run([] {
        rec_handler h("rec", "GameCube");
        ASSERT_EQ(input_register_handler(&h.handler), 0);
        {
            si_machine sm([](faulty_si &f) { f.si.attach(0, sim::si_kind::controller); });
            sm.probe();
            rec_handle *pad = handle_of(h, "GameCube controller");
            ASSERT_TRUE(pad);
            input_dev *dev = pad->handle.dev;
            EXPECT_TRUE(test_bit(INPUT_TYPE_FF, dev->evbit));
            EXPECT_TRUE(test_bit(INPUT_FF_RUMBLE, dev->ffbit));
            ASSERT_NE(dev->ff, nullptr);
            EXPECT_EQ(dev->ff->max_effects, 1);

            int owner = 0;
            auto *file = reinterpret_cast<struct file *>(&owner);
            ff_effect e = {};
            e.type = INPUT_FF_RUMBLE;
            e.id = -1;
            e.u.rumble.strong_magnitude = 0x8000;
            ASSERT_EQ(input_ff_upload(dev, &e, file), 0);
            EXPECT_EQ(e.id, 0);
            ff_effect second = e;
            second.id = -1;
            EXPECT_EQ(input_ff_upload(dev, &second, file), -ENOSPC);

            sim::si_device *controller = sm.m.si.device(0);
            ASSERT_NE(controller, nullptr);
            input_event(dev, INPUT_TYPE_FF, 0, 1);
            msleep(30);
            EXPECT_TRUE(controller->rumble());

            sim::pad_state p;
            p.buttons = 1u << 8; // a
            p.cx = 0x30;
            p.cy = 0xd0;
            p.l = 0x40;
            p.r = 0xa0;
            EXPECT_TRUE(sm.m.si.set_pad(0, p));
            pad->batches.clear();
            msleep(30);
            input_event(dev, INPUT_TYPE_FF, 0, 0);
            msleep(30);
            EXPECT_FALSE(controller->rumble());
            batch got = flat(pad->batches);
            for (ev want : {ev{K, 304, 1}, ev{INPUT_TYPE_ABS, 3, 0x30}, ev{INPUT_TYPE_ABS, 4, 0xd0},
                            ev{INPUT_TYPE_ABS, 10, 0x40}, ev{INPUT_TYPE_ABS, 9, 0xa0}})
                EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want << ::testing::PrintToString(got);
            // The output buffer holds the poll command with mode 3 and the rumble bit clear.
            EXPECT_EQ(sm.m.si.read(0x00, 4), 0x00400300u);
            // Erasing the effect (as closing its file does) stops a running motor.
            input_event(dev, INPUT_TYPE_FF, 0, 1);
            msleep(30);
            EXPECT_TRUE(controller->rumble());
            EXPECT_EQ(input_ff_flush(dev, file), 0);
            msleep(30);
            EXPECT_FALSE(controller->rumble());
            EXPECT_EQ(dev->ff->effect_owners[0], nullptr);
        }
        input_unregister_handler(&h.handler);
    });
}

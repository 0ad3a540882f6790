// The i8042 controller driver against a controller model of the test's own, reached through
// the hosted build's legacy-port seam: without a device-tree description nothing is started;
// with one, an empty port space is no controller, and a controller whose control register
// never reads the same twice fails after ten reads; the keyboard's acknowledgements of the
// panic LED blink are taken by the driver, not passed on.
#include "tests/input/input_env.h"

#include <libfdt.h>

#include "shared/fdt_writer.h"

#include <tests/shared/printk_capture.h>

#include <deque>
#include <vector>

#include <asm/io.h>
#include <asm/prom.h>
#include <vorel/i8042.h>
#include <vorel/of.h>
#include <vorel/platform_device.h>
#include <vorel/serio.h>

using namespace vorel;

namespace {

// A controller: bytes to read at 0x60 with the status's output-buffer bit, command bytes at
// 0x64 with their parameters at 0x60, and the keyboard's bytes (data without a command).
struct controller_model {
    std::deque<std::pair<u8, u8>> out; // byte and extra status bits (0x20 aux, 0x80 parity)
    std::vector<u8> commands, keyboard;
    u8 ctr = 0x45;
    bool unstable_ctr = false;
    int ctr_reads = 0;
    int pending = -1; // the command awaiting its parameter

    static controller_model *active;
    static u8 inb(unsigned long port)
    {
        controller_model *m = active;
        if (port == 0x64)
            return u8(0x10 | (m->out.empty() ? 0 : 0x01 | m->out.front().second));
        if (m->out.empty())
            return 0;
        u8 b = m->out.front().first;
        m->out.pop_front();
        return b;
    }
    static void outb(u8 v, unsigned long port)
    {
        controller_model *m = active;
        if (port == 0x64) {
            m->commands.push_back(v);
            if (v == 0xaa)
                m->out.push_back({0x55, 0});
            else if (v == 0x20) {
                m->ctr_reads++;
                m->out.push_back({m->unstable_ctr ? u8(m->ctr + m->ctr_reads) : m->ctr, 0});
            } else if (v == 0x60)
                m->pending = v;
            return;
        }
        if (m->pending == 0x60) {
            m->ctr = v;
            m->pending = -1;
        } else {
            m->keyboard.push_back(v);
        }
    }
    controller_model()
    {
        active = this;
        hosted_legacy_inb = inb;
        hosted_legacy_outb = outb;
    }
    ~controller_model()
    {
        hosted_legacy_inb = nullptr;
        hosted_legacy_outb = nullptr;
        active = nullptr;
    }
};
controller_model *controller_model::active;

// The kernel's tree replaced, while the object lives, by one with a keyboard controller under
// an ISA bus.
struct isa_tree {
    std::vector<char> blob = std::vector<char>(4096);
    device_node *saved = nullptr;
    isa_tree()
    {
        void *f = blob.data();
        fdt_create(f, int(blob.size()));
        fdt_finish_reservemap(f);
        fdt_begin_node(f, "");
        fdt_begin_node(f, "isa");
        fdt_property(f, "device_type", "isa", 4);
        fdt_begin_node(f, "kbd");
        fdt_property(f, "compatible", "pnpPNP,303", 11);
        fdt_end_node(f);
        fdt_end_node(f);
        fdt_end_node(f);
        fdt_finish(f);
        saved = of_root;
        of_root = nullptr;
        EXPECT_TRUE(__unflatten_device_tree(f, nullptr, &of_root, fdt_test::test_alloc, false));
    }
    ~isa_tree() { of_root = saved; }
};

device *i8042_device() { return bus_find_device_by_name(&platform_bus_type, nullptr, "i8042"); }

} // namespace

// The console's tree describes no controller: start-up succeeds and nothing exists.
TEST(i8042, no_description_registers_nothing)
{
    input_test::run([] {
        controller_model m;
        test_log::clear();
        EXPECT_EQ(i8042_init(), 0);
        EXPECT_EQ(i8042_device(), nullptr);
        EXPECT_TRUE(m.commands.empty());
        u8 param;
        EXPECT_EQ(i8042_command(&param, 0x0120), -1);
        EXPECT_EQ(test_log::plain().find("i8042"), std::string::npos) << test_log::plain();
    });
}

// Described but absent: the port space floats high, the flush never ends.
TEST(i8042, an_empty_port_space_is_no_controller)
{
    input_test::run([] {
        isa_tree tree;
        test_log::clear();
        EXPECT_EQ(i8042_init(), -ENODEV);
        EXPECT_NE(test_log::plain().find("i8042: No controller found"), std::string::npos) << test_log::plain();
        EXPECT_EQ(i8042_device(), nullptr);
    });
}

// A control register that reads differently every time: the probe gives up after ten reads.
TEST(i8042, unstable_control_register)
{
    input_test::run([] {
        isa_tree tree;
        controller_model m;
        m.unstable_ctr = true;
        test_log::clear();
        ASSERT_EQ(i8042_init(), 0);
        device *dev = i8042_device();
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->driver, nullptr); // the probe failed
        put_device(dev);
        EXPECT_NE(test_log::plain().find("i8042: Unable to get stable CTR read"), std::string::npos)
            << test_log::plain();
        EXPECT_EQ(m.ctr_reads, 10);
        EXPECT_EQ(m.commands.front(), 0xaa); // the self test came first
        i8042_exit();
        EXPECT_EQ(i8042_device(), nullptr);
    });
}

// The panic blink sets the LEDs behind the keyboard driver's back; the two acknowledgements
// that follow are dropped, the next byte is input again.
TEST(i8042, panic_blink_acknowledgements_are_not_passed_on)
{
    static std::vector<u8> seen;
    input_test::run([] {
        controller_model m;
        seen.clear();
        auto filter = [](u8 data, u8, serio_port *, void *) {
            seen.push_back(data);
            return true;
        };
        ASSERT_EQ(i8042_install_filter(filter, nullptr), 0);
        EXPECT_EQ(i8042_install_filter(filter, nullptr), -EBUSY);
        EXPECT_GT(i8042_blink(1), 0);
        EXPECT_EQ(m.keyboard, (std::vector<u8>{0xed, 0x05}));
        for (u8 b : {0xfa, 0xfa, 0x1c}) {
            m.out.push_back({b, 0});
            EXPECT_EQ(i8042_handle_interrupt(), IRQ_HANDLED);
        }
        EXPECT_EQ(seen, std::vector<u8>{0x1c});
        // An auxiliary byte is never taken for the keyboard's acknowledgement.
        i8042_blink(0);
        m.out.push_back({0xfa, 0x20});
        i8042_handle_interrupt();
        EXPECT_EQ(seen, (std::vector<u8>{0x1c, 0xfa}));
        EXPECT_EQ(i8042_handle_interrupt(), IRQ_NONE); // nothing waiting: not this controller's
        EXPECT_EQ(i8042_remove_filter(nullptr), -EINVAL);
        EXPECT_EQ(i8042_remove_filter(filter), 0);
    });
}

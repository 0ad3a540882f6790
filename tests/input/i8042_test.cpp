// The i8042 controller driver against a controller model of the test's own, reached through
// the hosted build's legacy-port seam: without a device-tree description nothing is started;
// with one, an empty port space is no controller, and a controller whose control register
// never reads the same twice fails after ten reads; the keyboard's acknowledgements of the
// panic LED blink are taken by the driver, not passed on; the auxiliary side is found by its
// loop, interface test and interrupt test (a table of answers), and an active multiplexer gives
// four ports whose bytes, error words and writes go to the right one.
#include "tests/input/input_env.h"

#include <libfdt.h>

#include "shared/fdt_writer.h"

#include <tests/shared/printk_capture.h>

#include <cstdio>
#include <deque>
#include <vector>

#include <asm/io.h>
#include <vorel/irqdesc.h>
#include <vorel/timer.h>
#include <asm/prom.h>
#include <vorel/i8042.h>
#include <vorel/of.h>
#include <vorel/platform_device.h>
#include <vorel/serio.h>

using namespace vorel;

namespace {

// A controller: bytes to read at 0x60 with the status's output-buffer bit, command bytes at
// 0x64 with their parameters at 0x60, and the keyboard's bytes (data without a command).  Its
// auxiliary side: the loop (0xd3) answers from the auxiliary side, raising the auxiliary
// interrupt (after a tick) when that is enabled and irq_on_loop says so; the interface test
// (0xa9) answers aux_test; bytes sent to the device (0xd4) or to a multiplexed port (0x90 + n
// with a parameter) are kept.  A multiplexer answers the loop sequence 0xf0, 0x56, 0xa4 with
// its version instead of 0xa4.
struct controller_model {
    std::deque<std::pair<u8, u8>> out; // byte and extra status bits (0x20 aux, 0x80 parity)
    std::vector<u8> commands, keyboard, aux_sent, loops;
    std::vector<u8> mux_sent[4];
    u8 ctr = 0x45;
    bool unstable_ctr = false;
    int ctr_reads = 0;
    int pending = -1; // the command awaiting its parameter
    bool irq_on_loop = true;
    int loop_answer = -1; // a fixed answer of the loop instead of the byte looped
    u8 aux_test = 0x00;
    int mux_version = -1;
    unsigned aux_irq = 0;
    timer_list irq_timer;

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
            } else if (v == 0xa7) {
                m->ctr |= 0x20;
            } else if (v == 0xa8) {
                m->ctr &= u8(~0x20);
            } else if (v == 0xa9) {
                m->out.push_back({m->aux_test, 0});
            }
            m->pending = (v == 0x60 || v == 0xd3 || v == 0xd4 || (v >= 0x90 && v <= 0x93)) ? v : -1;
            return;
        }
        int cmd = m->pending;
        m->pending = -1;
        if (cmd == 0x60) {
            m->ctr = v;
        } else if (cmd == 0xd3) {
            m->loops.push_back(v);
            size_t n = m->loops.size();
            u8 answer = m->loop_answer >= 0 ? u8(m->loop_answer) : v;
            if (m->mux_version >= 0 && v == 0xa4 && n >= 3 && m->loops[n - 3] == 0xf0 && m->loops[n - 2] == 0x56)
                answer = u8(m->mux_version);
            m->out.push_back({answer, 0x20});
            if (m->irq_on_loop && m->aux_irq && (m->ctr & 0x02) && !(m->ctr & 0x20))
                mod_timer(&m->irq_timer, jiffies + 1);
        } else if (cmd == 0xd4) {
            m->aux_sent.push_back(v);
        } else if (cmd >= 0x90 && cmd <= 0x93) {
            m->mux_sent[cmd - 0x90].push_back(v);
        } else {
            m->keyboard.push_back(v);
        }
    }
    static void raise_aux(timer_list *) { generic_handle_irq_safe(active->aux_irq); }
    controller_model()
    {
        active = this;
        hosted_legacy_inb = inb;
        hosted_legacy_outb = outb;
        timer_setup(&irq_timer, raise_aux, 0);
    }
    ~controller_model()
    {
        timer_delete_sync(&irq_timer);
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

// The keyboard and auxiliary interrupts the driver takes for a tree node without interrupts
// (1 and 12), given a dummy chip and made requestable while the object lives.
struct i8042_irqs {
    static constexpr unsigned lines[2] = {1, 12};
    i8042_irqs()
    {
        for (unsigned irq : lines) {
            irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
            irq_clear_status_flags(irq, IRQ_NOREQUEST);
        }
    }
    ~i8042_irqs()
    {
        for (unsigned irq : lines)
            irq_set_status_flags(irq, IRQ_NOREQUEST);
    }
    unsigned kbd() const { return lines[0]; }
    unsigned aux() const { return lines[1]; }
};

// What the platform filter saw: each byte with its status and the name of its port; every byte
// is taken by the filter.
struct seen_byte {
    u8 data, str;
    std::string port;
    bool operator==(const seen_byte &o) const { return data == o.data && str == o.str && port == o.port; }
};
std::vector<seen_byte> filtered;
std::vector<serio_port *> filtered_ports;
bool record_byte(u8 data, u8 str, serio_port *serio, void *)
{
    filtered.push_back({data, str, serio ? serio->name : "(none)"});
    filtered_ports.push_back(serio);
    return true;
}

bool logged(const std::string &text) { return test_log::plain().find(text) != std::string::npos; }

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

// The auxiliary side by the controller's answers: a loop with its interrupt, a loop without
// one, a broken loop whose interface test answers as a present port (no interrupt test then),
// and a broken loop with a wrong interface answer.
TEST(i8042, the_auxiliary_port_by_loop_interface_test_and_interrupt)
{
    struct aux_case {
        const char *what;
        int loop_answer;
        u8 aux_test;
        bool irq;
        bool present;
    } cases[] = {
        {"working loop and interrupt", -1, 0x00, true, true},
        {"no interrupt for the looped byte", -1, 0x00, false, false},
        {"broken loop, interface test 0x00", 0x11, 0x00, false, true},
        {"broken loop, interface test 0xfa", 0x11, 0xfa, false, true},
        {"broken loop, interface test 0x01", 0x11, 0x01, true, false},
    };
    for (const aux_case &c : cases) {
        SCOPED_TRACE(c.what);
        input_test::run([&] {
            isa_tree tree;
            i8042_irqs irqs;
            controller_model m;
            m.aux_irq = irqs.aux();
            m.loop_answer = c.loop_answer;
            m.aux_test = c.aux_test;
            m.irq_on_loop = c.irq;
            m.mux_version = -1;
            test_log::clear();
            ASSERT_EQ(i8042_init(), 0);
            char line[64];
            std::snprintf(line, sizeof line, "serio: i8042 AUX port at 0x60,0x64 irq %u", irqs.aux());
            EXPECT_EQ(logged(line), c.present) << test_log::plain();
            std::snprintf(line, sizeof line, "serio: i8042 KBD port at 0x60,0x64 irq %u", irqs.kbd());
            EXPECT_TRUE(logged(line)) << test_log::plain();
            i8042_exit();
        });
    }
}

// The plain auxiliary port: its bytes come with the auxiliary status bit, its writes go through
// the send command.
TEST(i8042, the_plain_auxiliary_port_receives_and_sends)
{
    input_test::run([] {
        isa_tree tree;
        i8042_irqs irqs;
        controller_model m;
        m.aux_irq = irqs.aux();
        filtered.clear();
        filtered_ports.clear();
        ASSERT_EQ(i8042_install_filter(record_byte, nullptr), 0);
        ASSERT_EQ(i8042_init(), 0);
        flush_workqueue(system_long_wq);
        m.out.push_back({0x42, 0x20});
        generic_handle_irq_safe(irqs.aux());
        m.out.push_back({0x1c, 0x00});
        generic_handle_irq_safe(irqs.kbd());
        ASSERT_EQ(filtered.size(), 2u);
        EXPECT_EQ(filtered[0], (seen_byte{0x42, 0x31, "i8042 AUX port"}));
        EXPECT_EQ(filtered[1], (seen_byte{0x1c, 0x11, "i8042 KBD port"}));
        serio_port *aux = filtered_ports[0];
        ASSERT_NE(aux, nullptr);
        EXPECT_STREQ(aux->phys, "isa0060/serio1");
        // What a keyboard driver probing the port sent is not this test's.
        m.commands.clear();
        m.aux_sent.clear();
        EXPECT_EQ(aux->write(aux, 0xf4), 0);
        EXPECT_EQ(m.commands, std::vector<u8>{0xd4});
        EXPECT_EQ(m.aux_sent, std::vector<u8>{0xf4});
        EXPECT_EQ(i8042_remove_filter(record_byte), 0);
        i8042_exit();
    });
}

// An active multiplexer: four ports named and numbered by their index; a byte goes to the port
// its status names, an error word right after a byte belongs with that byte's port, 0xff is a
// parity error of the port named; writes use the port's send command; removal switches the
// multiplexer off.  Version 0xac is no multiplexer.
TEST(i8042, an_active_multiplexer_gives_four_ports)
{
    input_test::run([] {
        isa_tree tree;
        i8042_irqs irqs;
        controller_model m;
        m.aux_irq = irqs.aux();
        m.mux_version = 0x11;
        filtered.clear();
        filtered_ports.clear();
        test_log::clear();
        ASSERT_EQ(i8042_install_filter(record_byte, nullptr), 0);
        ASSERT_EQ(i8042_init(), 0);
        flush_workqueue(system_long_wq);
        EXPECT_TRUE(logged("i8042: Detected active multiplexing controller, rev 1.1")) << test_log::plain();
        for (int i = 0; i < 4; i++) {
            char line[64];
            std::snprintf(line, sizeof line, "serio: i8042 AUX%d port at 0x60,0x64 irq %u", i, irqs.aux());
            EXPECT_TRUE(logged(line)) << test_log::plain();
        }
        EXPECT_FALSE(logged("i8042 AUX port")) << test_log::plain();
        for (std::pair<u8, u8> b : {std::pair<u8, u8>{0x33, 0x20 | 2 << 6}, {0x44, 0x20 | 0x04 | 3 << 6},
                                    {0xff, 0x20 | 0x04 | 1 << 6}, {0xfd, 0x20 | 0x04 | 0 << 6}}) {
            m.out.push_back(b);
            generic_handle_irq_safe(irqs.aux());
        }
        ASSERT_EQ(filtered.size(), 4u);
        EXPECT_EQ(filtered[0].port, "i8042 AUX2 port");
        EXPECT_EQ(filtered[1].port, "i8042 AUX2 port"); // the error word follows AUX2's byte
        EXPECT_EQ(filtered[1].data, 0x44);
        EXPECT_EQ(filtered[2].port, "i8042 AUX1 port");
        EXPECT_EQ(filtered[2].data, 0xfe);
        EXPECT_EQ(filtered[3].port, "i8042 AUX0 port");
        EXPECT_EQ(filtered[3].data, 0xfe);
        serio_port *aux1 = filtered_ports[2];
        ASSERT_NE(aux1, nullptr);
        EXPECT_STREQ(aux1->phys, "isa0060/serio2");
        m.mux_sent[1].clear();
        EXPECT_EQ(aux1->write(aux1, 0xf2), 0);
        EXPECT_EQ(m.mux_sent[1], std::vector<u8>{0xf2});
        EXPECT_EQ(i8042_remove_filter(record_byte), 0);
        m.loops.clear();
        i8042_exit();
        EXPECT_EQ(m.loops, (std::vector<u8>{0xf0, 0xf6, 0xa5}));
    });
    input_test::run([] {
        isa_tree tree;
        i8042_irqs irqs;
        controller_model m;
        m.aux_irq = irqs.aux();
        m.mux_version = 0xac;
        test_log::clear();
        ASSERT_EQ(i8042_init(), 0);
        EXPECT_FALSE(logged("multiplexing")) << test_log::plain();
        EXPECT_TRUE(logged("serio: i8042 AUX port at")) << test_log::plain();
        i8042_exit();
    });
}

// The Hollywood GPIO driver on wiisim's own GPIO model, cascaded through the Hollywood and
// Flipper interrupt controllers' models into the hosted processor: the probe's register
// settings, the line count, outputs read back through the input register, edge emulation
// (both edges, rising only), trigger types refused, a level line that its handler releases,
// a chip without interrupts, and shared holders of a line outliving the driver.
#include "tests/gpio/hlwd_env.h"

using namespace gpio_test;

namespace {

struct event {
    unsigned line;
    int level;
};
std::vector<event> events;
sim::hollywood_gpio *model;
bool release_in_handler;
irqreturn_t record_edge(int irq, void *desc)
{
    auto *d = static_cast<gpio_desc *>(desc);
    unsigned line = unsigned(gpiod_hwgpio(d));
    events.push_back({line, gpiod_get_raw_value(d)});
    // A level line's device lets go once served.
    if (release_in_handler)
        model->set_input(line, true);
    // A storm ends here instead of never: the test counts the calls.
    if (events.size() > 8)
        disable_irq_nosync(unsigned(irq));
    return IRQ_HANDLED;
}

} // namespace

// One machine a test: the controllers' domains are made once per process.
static void probe_with(const tree_opts &o, unsigned ngpio)
{
    gpio_run([&] {
        hlwd_machine m(hlwd_tree(o));
        // Left over from before the kernel: interrupts enabled.
        m.gpio.write(sim::hollywood_gpio::reg_intmask, 4, 0xff);
        bound_gpio b(m);
        ASSERT_TRUE(b.gdev);
        EXPECT_EQ(b.gdev->ngpio, ngpio);
        EXPECT_EQ(m.gpio.read(sim::hollywood_gpio::reg_owner, 4), 0xffffffffu);
        EXPECT_EQ(m.gpio.read(sim::hollywood_gpio::reg_intmask, 4), 0u);
        EXPECT_STREQ(b.gc()->label, dev_name(&b.pdev->dev));
        EXPECT_EQ(b.gc()->base, 512);
    });
}

TEST(gpio_hlwd, probe_without_ngpios_makes_32_lines_and_clears_the_interrupt_mask)
{
    probe_with({.ngpios = false}, 32);
}

TEST(gpio_hlwd, probe_with_ngpios_24_makes_24_lines)
{
    probe_with({.ngpios = true, .ngpios_value = 24}, 24);
}

TEST(gpio_hlwd, outputs_drive_the_pins_and_read_back_through_the_input_register)
{
    gpio_run([] {
        hlwd_machine m(hlwd_tree({}));
        bound_gpio b(m);
        gpio_desc *d = b.line(6);
        ASSERT_EQ(gpiod_request(d, "line6"), 0);
        ASSERT_EQ(gpiod_direction_output(d, 0), 0);
        EXPECT_EQ(m.gpio.levels() & (1u << 6), 0u);
        EXPECT_EQ(gpiod_get_value(d), 0);
        EXPECT_EQ(gpiod_set_value(d, 1), 0);
        EXPECT_NE(m.gpio.levels() & (1u << 6), 0u);
        EXPECT_EQ(gpiod_get_value(d), 1);
        // Wired AND: something outside pulling the line low wins.
        m.gpio.set_input(6, false);
        EXPECT_EQ(gpiod_get_value(d), 0);
        m.gpio.set_input(6, true);
        EXPECT_EQ(m.gpio.read(sim::hollywood_gpio::reg_dir, 4), 1u << 6);
        ASSERT_EQ(gpiod_direction_input(d), 0);
        EXPECT_EQ(m.gpio.read(sim::hollywood_gpio::reg_dir, 4), 0u);
        gpiod_free(d);
    });
}

TEST(gpio_hlwd, emulated_edges_report_each_transition_of_their_kind)
{
    gpio_run([] {
        hlwd_machine m(hlwd_tree({}));
        model = &m.gpio;
        release_in_handler = false;
        bound_gpio b(m);
        struct edge_case {
            const char *what;
            unsigned line;
            unsigned long trigger;
            std::vector<int> levels; // the level each reported event read
        } cases[] = {
            {"both edges", 9, IRQ_TYPE_EDGE_BOTH, {1, 0}},
            {"rising only", 10, IRQ_TYPE_EDGE_RISING, {1}},
            {"falling only", 11, IRQ_TYPE_EDGE_FALLING, {0}},
        };
        for (auto &c : cases) {
            m.gpio.set_input(c.line, false); // a low line
            gpio_desc *d = b.line(c.line);
            int irq = gpiod_to_irq(d);
            ASSERT_GT(irq, 0) << c.what;
            events.clear();
            ASSERT_EQ(request_irq(unsigned(irq), record_edge, c.trigger, "edge", d), 0) << c.what;
            const u32 bit = 1u << c.line;
            EXPECT_EQ(m.gpio.read(sim::hollywood_gpio::reg_intlvl, 4) & bit, bit) << c.what << ": armed for high";
            m.gpio.set_input(c.line, true);
            take_interrupts();
            EXPECT_EQ(m.gpio.read(sim::hollywood_gpio::reg_intlvl, 4) & bit, 0u) << c.what << ": armed for low";
            m.gpio.set_input(c.line, false);
            take_interrupts();
            EXPECT_EQ(m.gpio.read(sim::hollywood_gpio::reg_intlvl, 4) & bit, bit) << c.what << ": armed for high";
            std::vector<int> got;
            for (auto &e : events)
                got.push_back(e.level);
            EXPECT_EQ(got, c.levels) << c.what;
            EXPECT_FALSE(m.gpio.irq.level()) << c.what;
            free_irq(unsigned(irq), d);
        }
    });
}

TEST(gpio_hlwd, unknown_trigger_types_are_refused_and_change_nothing)
{
    gpio_run([] {
        hlwd_machine m(hlwd_tree({}));
        bound_gpio b(m);
        gpio_desc *d = b.line(4);
        int irq = gpiod_to_irq(d);
        ASSERT_GT(irq, 0);
        irq_data *data = irq_get_irq_data(unsigned(irq));
        ASSERT_EQ(data->chip->irq_set_type(data, IRQ_TYPE_EDGE_BOTH), 0);
        auto *hlwd = static_cast<hlwd_gpio *>(gpiochip_get_data(b.gc()));
        u32 level = m.gpio.read(sim::hollywood_gpio::reg_intlvl, 4);
        for (unsigned type : {0u, 16u}) {
            EXPECT_EQ(data->chip->irq_set_type(data, type), -EINVAL) << type;
            EXPECT_EQ(m.gpio.read(sim::hollywood_gpio::reg_intlvl, 4), level) << type;
            EXPECT_EQ(hlwd->edge_emulation, 1u << 4) << type;
        }
        EXPECT_EQ(data->chip->irq_set_type(data, IRQ_TYPE_LEVEL_HIGH), 0);
        EXPECT_EQ(hlwd->edge_emulation, 0u);
        EXPECT_EQ(m.gpio.read(sim::hollywood_gpio::reg_intlvl, 4) & (1u << 4), 1u << 4);
    });
}

TEST(gpio_hlwd, a_level_line_released_by_its_handler_is_served_once)
{
    gpio_run([] {
        hlwd_machine m(hlwd_tree({}));
        model = &m.gpio;
        bound_gpio b(m);
        constexpr unsigned L = 12;
        gpio_desc *d = b.line(L);
        int irq = gpiod_to_irq(d);
        ASSERT_GT(irq, 0);
        events.clear();
        release_in_handler = true;
        ASSERT_EQ(request_irq(unsigned(irq), record_edge, IRQ_TYPE_LEVEL_LOW, "level", d), 0);
        EXPECT_TRUE(flag(d, GPIOD_FLAG_USED_AS_IRQ));
        local_irq_disable();
        m.gpio.set_input(L, false); // held low until served
        EXPECT_TRUE(m.gpio.irq.level());
        local_irq_enable();
        release_in_handler = false;
        ASSERT_EQ(events.size(), 1u) << "one call, no storm";
        EXPECT_EQ(events[0].level, 0);
        EXPECT_FALSE(m.gpio.irq.level()) << "the parent line ends low";
        EXPECT_EQ(m.gpio.flags() & (1u << L), 0u);
        // Held low again: served again.
        release_in_handler = true;
        m.gpio.set_input(L, false);
        take_interrupts();
        release_in_handler = false;
        EXPECT_EQ(events.size(), 2u);
        EXPECT_FALSE(m.gpio.irq.level());
        free_irq(unsigned(irq), d);
        EXPECT_FALSE(flag(d, GPIOD_FLAG_USED_AS_IRQ));
    });
}

TEST(gpio_hlwd, without_interrupt_controller_no_line_maps_to_an_interrupt)
{
    gpio_run([] {
        hlwd_machine m(hlwd_tree({.interrupt_controller = false}));
        bound_gpio b(m);
        ASSERT_TRUE(b.gdev);
        EXPECT_EQ(b.gc()->irq.chip, nullptr);
        EXPECT_EQ(gpiod_to_irq(b.line(3)), -ENXIO);
    });
}

TEST(gpio_hlwd, shared_holders_of_a_line_outlive_the_driver)
{
    gpio_run([] {
        hlwd_machine m(hlwd_tree({}));
        platform_device *pdev;
        gpio_desc *first, *second;
        plain_device keys("keys", m.tree.node("/hollywood/keys"));
        {
            bound_gpio b(m);
            pdev = b.pdev;
            gpiod_flags shared = GPIOD_IN | GPIOD_FLAGS_BIT_NONEXCLUSIVE;
            first = gpiod_get(keys.dev, "shared", shared);
            second = gpiod_get(keys.dev, "shared", shared);
            ASSERT_FALSE(IS_ERR(first)) << PTR_ERR(first);
            ASSERT_EQ(first, second);
            b.pdev = nullptr; // unbound below, unregistered at the end
            gpio_device_put(b.gdev);
            b.gdev = nullptr;
        }
        // The driver went (its managed chip removal ran): the holders still put once each.
        EXPECT_EQ(gpiod_get_value(first), -ENODEV);
        gpiod_put(second);
        EXPECT_TRUE(flag(first, GPIOD_FLAG_REQUESTED));
        gpiod_put(first);
        platform_device_unregister(pdev);
    });
}

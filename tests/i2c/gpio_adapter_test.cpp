// The GPIO adapter ("i2c-gpio") on a test GPIO provider whose lines are pulled up: the
// configuration read from the device tree (delay, time-out, output-only and open-drain lines),
// the lines found by name or by index, deferral while the lines' chip is missing, a line
// another consumer holds, platform data with a lookup table, and removal.
#include "tests/gpio/gpio_env.h"
#include "tests/i2c/i2c_env.h"

#include "drivers/i2c/busses/i2c-gpio.h"

#include <vorel/errno.h>
#include <vorel/gpio/machine.h>
#include <vorel/of.h>
#include <vorel/of_platform.h>

using namespace i2c_test;
using gpio_test::test_chip;

namespace {

constexpr u32 CHIP_PHANDLE = 1;

// A tree with the provider and an "i2c-gpio" node of the given extra properties.
std::vector<char> adapter_tree(const std::function<void(blob_writer &)> &props, bool named = true)
{
    blob_writer w;
    w.begin("");
    gpio_test::begin_chip_node(w, "chip", CHIP_PHANDLE);
    w.end();
    w.begin("i2c");
    w.str("compatible", "i2c-gpio");
    if (named) {
        w.cells("sda-gpios", {CHIP_PHANDLE, 0, 0});
        w.cells("scl-gpios", {CHIP_PHANDLE, 1, 0});
    } else {
        w.cells("gpios", {CHIP_PHANDLE, 0, 0, CHIP_PHANDLE, 1, 0});
    }
    props(w);
    w.end();
    w.end();
    return w.finish();
}

void gpio_i2c_run(std::function<void()> body)
{
    i2c_run([&] {
        gpio_test::ensure_gpio_bus();
        body();
    });
}

struct pulled_chip : test_chip {
    pulled_chip() : test_chip(4)
    {
        std::fill(level.begin(), level.end(), 1);
    }
};

// The platform device of the tree's "i2c-gpio" node with the driver registered.
struct bound_adapter {
    platform_device *pdev = nullptr;
    explicit bound_adapter(swapped_tree &tree)
    {
        EXPECT_EQ(i2c_gpio_init(), 0);
        pdev = of_platform_device_create(tree.node("/i2c"), nullptr, nullptr);
        EXPECT_TRUE(pdev);
    }
    ~bound_adapter()
    {
        platform_driver_unregister(&i2c_gpio_driver);
        if (pdev)
            platform_device_unregister(pdev);
    }
    i2c_gpio_priv *priv() { return static_cast<i2c_gpio_priv *>(platform_get_drvdata(pdev)); }
    bool bound() { return pdev && pdev->dev.driver == &i2c_gpio_driver.driver; }
};

struct config_case {
    const char *what;
    std::function<void(blob_writer &)> props;
    int udelay;
    int timeout;
    bool get_scl, get_sda;
    bool sda_open_drain_flag, scl_open_drain_flag; // the lines as the core emulates them
    const char *using_lines;
};

TEST(i2c_gpio, configuration_from_the_device_tree)
{
    const config_case cases[] = {
        {"defaults", [](blob_writer &) {}, 5, 100, true, true, true, true, "using lines 512 (SDA) and 513 (SCL)\n"},
        {"output-only clock",
         [](blob_writer &w) { w.raw("i2c-gpio,scl-output-only", nullptr, 0); }, 50, 100, false, true, true, true,
         "using lines 512 (SDA) and 513 (SCL, no clock stretching)\n"},
        {"output-only data", [](blob_writer &w) { w.raw("i2c-gpio,sda-output-only", nullptr, 0); }, 5, 100, true,
         false, true, true, "using lines 512 (SDA) and 513 (SCL)\n"},
        {"delay and time-out",
         [](blob_writer &w) {
             w.u32("i2c-gpio,delay-us", 2);
             w.u32("i2c-gpio,timeout-ms", 20);
         },
         2, 20, true, true, true, true, "using lines"},
        {"lines already open drain",
         [](blob_writer &w) {
             w.raw("i2c-gpio,sda-open-drain", nullptr, 0);
             w.raw("i2c-gpio,scl-has-no-pullup", nullptr, 0);
         },
         5, 100, true, true, false, false, "using lines"},
    };
    gpio_i2c_run([&] {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            swapped_tree tree(adapter_tree(c.props));
            pulled_chip chip;
            chip.gc.fwnode = of_fwnode_handle(tree.node("/chip"));
            ASSERT_EQ(chip.add(), 0);
            test_log::clear();
            bound_adapter a(tree);
            ASSERT_TRUE(a.bound()) << test_log::plain();
            i2c_gpio_priv *p = a.priv();
            EXPECT_EQ(p->bit_data.udelay, c.udelay);
            EXPECT_EQ(p->bit_data.timeout, c.timeout);
            EXPECT_EQ(p->bit_data.get_scl != nullptr, c.get_scl);
            EXPECT_EQ(p->bit_data.get_sda != nullptr, c.get_sda);
            EXPECT_TRUE(p->bit_data.can_do_atomic);
            EXPECT_EQ(gpio_test::flag(p->sda, GPIOD_FLAG_OPEN_DRAIN), c.sda_open_drain_flag);
            EXPECT_EQ(gpio_test::flag(p->scl, GPIOD_FLAG_OPEN_DRAIN), c.scl_open_drain_flag);
            EXPECT_EQ(p->adap.quirks != nullptr, !c.get_scl);
            if (!c.get_scl)
                EXPECT_EQ(p->adap.quirks->flags, I2C_AQ_NO_CLK_STRETCH);
            EXPECT_STREQ(p->adap.name, dev_name(&a.pdev->dev));
            EXPECT_EQ(p->adap.class_, I2C_CLASS_HWMON);
            EXPECT_EQ(p->adap.retries, 3);
            EXPECT_EQ(p->adap.dev.parent, &a.pdev->dev);
            EXPECT_TRUE(logged(c.using_lines)) << test_log::plain();
            // Both lines released: high.
            EXPECT_EQ(gpiod_get_value(p->sda), 1);
            EXPECT_EQ(gpiod_get_value(p->scl), 1);
            chip.remove();
        }
    });
}

TEST(i2c_gpio, lines_by_index_and_a_transfer_moves_them)
{
    gpio_i2c_run([] {
        swapped_tree tree(adapter_tree([](blob_writer &) {}, false));
        pulled_chip chip;
        chip.gc.fwnode = of_fwnode_handle(tree.node("/chip"));
        ASSERT_EQ(chip.add(), 0);
        bound_adapter a(tree);
        ASSERT_TRUE(a.bound());
        i2c_gpio_priv *p = a.priv();
        EXPECT_EQ(gpiod_hwgpio(p->sda), 0);
        EXPECT_EQ(gpiod_hwgpio(p->scl), 1);
        // Nobody answers on the provider's lines: the address is not acknowledged.  Open drain:
        // the lines are only ever driven low (an output at 0) or released (an input).
        chip.take_calls();
        u8 b = 0;
        i2c_message m = {.addr = 0x50, .flags = 0, .len = 1, .buf = &b};
        EXPECT_EQ(i2c_transfer(&p->adap, &m, 1), -ENXIO);
        std::string calls = chip.take_calls();
        EXPECT_NE(calls.find("dir_out 0=0"), std::string::npos) << calls;
        EXPECT_NE(calls.find("dir_in 1"), std::string::npos) << calls;
        for (const char *high : {"dir_out 0=1", "dir_out 1=1", "set 0=1", "set 1=1"})
            EXPECT_EQ(calls.find(high), std::string::npos) << "never driven high: " << calls;
        chip.remove();
    });
}

TEST(i2c_gpio, missing_lines_defer_silently_and_held_lines_fail)
{
    gpio_i2c_run([] {
        swapped_tree tree(adapter_tree([](blob_writer &) {}));
        test_log::clear();
        bound_adapter a(tree);
        EXPECT_FALSE(a.bound());
        EXPECT_FALSE(logged("error trying to get descriptor")) << test_log::plain();
        EXPECT_FALSE(logged("probe failed")) << test_log::plain();
        // The chip arrives: probed again, the adapter binds.
        pulled_chip chip;
        chip.gc.fwnode = of_fwnode_handle(tree.node("/chip"));
        ASSERT_EQ(chip.add(), 0);
        EXPECT_EQ(device_attach(&a.pdev->dev), 1);
        EXPECT_TRUE(a.bound());
        i2c_adapter *adap = i2c_get_adapter(0);
        EXPECT_TRUE(adap);
        i2c_put_adapter(adap);
        // Unbinding deletes the adapter.
        device_release_driver(&a.pdev->dev);
        EXPECT_FALSE(i2c_get_adapter(0));
        chip.remove();
    });
    // A line by index that another consumer holds: not a deferral.
    gpio_i2c_run([] {
        swapped_tree tree(adapter_tree([](blob_writer &) {}, false));
        pulled_chip chip;
        chip.gc.fwnode = of_fwnode_handle(tree.node("/chip"));
        ASSERT_EQ(chip.add(), 0);
        gpio_desc *held = chip.desc(1);
        ASSERT_EQ(gpiod_request(held, "other"), 0);
        test_log::clear();
        bound_adapter a(tree);
        EXPECT_FALSE(a.bound());
        EXPECT_TRUE(logged("error trying to get descriptor: -16")) << test_log::plain();
        gpiod_free(held);
        chip.remove();
    });
}

TEST(i2c_gpio, platform_data_and_a_lookup_table)
{
    gpio_i2c_run([] {
        pulled_chip chip;
        ASSERT_EQ(chip.add(), 0);
        static gpiod_lookup_table table = {
            .dev_id = "i2c-gpio.3",
            .table = {{"tchip", 2, "sda", 0, GPIO_ACTIVE_HIGH}, {"tchip", 3, "scl", 0, GPIO_ACTIVE_HIGH}, {}},
        };
        gpiod_add_lookup_table(&table);
        ASSERT_EQ(i2c_gpio_init(), 0);
        i2c_gpio_config cfg = {};
        cfg.udelay = 7;
        cfg.scl_is_output_only = 1;
        test_log::clear();
        platform_device *pdev = platform_device_register_data(nullptr, "i2c-gpio", 3, &cfg, sizeof cfg);
        ASSERT_FALSE(IS_ERR(pdev));
        ASSERT_EQ(pdev->dev.driver, &i2c_gpio_driver.driver) << test_log::plain();
        auto *p = static_cast<i2c_gpio_priv *>(platform_get_drvdata(pdev));
        EXPECT_STREQ(p->adap.name, "i2c-gpio3");
        EXPECT_EQ(p->adap.nr, 3);
        EXPECT_EQ(p->bit_data.udelay, 7);
        EXPECT_FALSE(p->bit_data.get_scl);
        EXPECT_TRUE(logged("using lines 514 (SDA) and 515 (SCL, no clock stretching)")) << test_log::plain();
        platform_device_unregister(pdev);
        EXPECT_FALSE(i2c_get_adapter(3));
        platform_driver_unregister(&i2c_gpio_driver);
        gpiod_remove_lookup_table(&table);
        chip.remove();
    });
}

// Generic recovery on the "scl" and "sda" lines of the adapter's own node: taken at
// registration (SCL an open-drain output, SDA an input), and a missing chip defers it.
TEST(i2c_gpio, generic_recovery_takes_the_adapter_nodes_lines)
{
    gpio_i2c_run([] {
        blob_writer w;
        w.begin("");
        gpio_test::begin_chip_node(w, "chip", CHIP_PHANDLE);
        w.end();
        w.begin("controller");
        w.cells("scl-gpios", {CHIP_PHANDLE, 2, 0});
        w.cells("sda-gpios", {CHIP_PHANDLE, 3, 0});
        w.end();
        w.end();
        swapped_tree tree(w.finish());

        // No chip yet: the registration defers and gives its number back.
        test_adapter early;
        i2c_recovery_info none = {};
        early.adap.bus_recovery_info = &none;
        device_set_node(&early.adap.dev, of_fwnode_handle(tree.node("/controller")));
        EXPECT_EQ(early.add(), -EPROBE_DEFER);
        EXPECT_EQ(i2c_get_adapter(0), nullptr);

        pulled_chip chip;
        chip.gc.fwnode = of_fwnode_handle(tree.node("/chip"));
        ASSERT_EQ(chip.add(), 0);
        test_adapter t;
        i2c_recovery_info bri = {};
        t.adap.bus_recovery_info = &bri;
        device_set_node(&t.adap.dev, of_fwnode_handle(tree.node("/controller")));
        test_log::clear();
        ASSERT_EQ(t.add(), 0);
        EXPECT_EQ(t.adap.nr, 0);
        EXPECT_TRUE(logged("using generic GPIOs for recovery")) << test_log::plain();
        ASSERT_EQ(t.adap.bus_recovery_info, &bri);
        EXPECT_EQ(bri.recover_bus, i2c_generic_scl_recovery);
        EXPECT_EQ(gpiod_hwgpio(bri.scl_gpiod), 2);
        EXPECT_EQ(gpiod_hwgpio(bri.sda_gpiod), 3);
        EXPECT_TRUE(bri.get_scl && bri.set_scl && bri.get_sda);
        EXPECT_FALSE(bri.set_sda) << "SDA is an input";
        // SDA reads high at once: one pulse frees the bus.
        chip.take_calls();
        EXPECT_EQ(i2c_recover_bus(&t.adap), 0);
        EXPECT_EQ(chip.level[3], 1);
        std::string calls = chip.take_calls();
        EXPECT_NE(calls.find("dir_out 2=0"), std::string::npos) << calls;
        // Low SDA throughout: nine pulses, then -EBUSY.
        chip.level[3] = 0;
        EXPECT_EQ(i2c_recover_bus(&t.adap), -EBUSY);
        EXPECT_EQ(count_of(chip.take_calls(), "dir_out 2=0"), 9u);
        t.del();
        // The lines went with the adapter's device.
        EXPECT_FALSE(gpio_test::flag(chip.desc(2), GPIOD_FLAG_REQUESTED));
        chip.remove();
    });
}

} // namespace

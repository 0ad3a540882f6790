// The console's I2C bus as the tests build it: wiisim's GPIO model with wiisim's encoder model
// on lines 14 (SCL) and 15 (SDA), the real Hollywood GPIO driver bound to it, the GPIO core's
// open-drain emulation and the "i2c-gpio" adapter over the bit-banging algorithm, from a device
// tree with the encoder's node.
#pragma once

#include "tests/gpio/gpio_env.h"
#include "tests/i2c/i2c_env.h"

#include <hosted/bus.h>
#include <sim/hw/ave.h>
#include <sim/hw/gpio.h>

#include "drivers/gpio/gpio-hlwd.h"
#include "drivers/i2c/busses/i2c-gpio.h"

#include <vorel/errno.h>
#include <vorel/of.h>
#include <vorel/of_platform.h>

#include <cstdio>
#include <string>
#include <vector>

namespace i2c_test {

// The console's GPIO window and the encoder's wiring (sim/machine/machine_table.h).
constexpr u32 GPIO_BASE = 0x0d0000c0, GPIO_PHANDLE = 3;
constexpr unsigned SCL_LINE = 14, SDA_LINE = 15;
constexpr u16 AVE_ADDR = 0x70;
constexpr u32 OPEN_DRAIN = 6;

// console_bus finds the GPIO block, the adapter and the encoder by their paths in this tree, so a
// renamed node or an end() at the wrong depth makes those lookups miss.
inline std::vector<char> console_tree()
{
    blob_writer w;
    w.begin("");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.begin("hollywood");
    w.str("compatible", "nintendo,hollywood");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    // An empty ranges maps child addresses one to one, so the reg below stays 0x0d0000c0, where
    // console_bus attaches the model.
    w.raw("ranges", nullptr, 0);
    w.begin("gpio@d0000c0");
    w.str("compatible", "nintendo,hollywood-gpio");
    w.cells("reg", {GPIO_BASE, 0x40});
    w.raw("gpio-controller", nullptr, 0);
    w.u32("#gpio-cells", 2);
    w.u32("phandle", GPIO_PHANDLE);
    w.end();
    w.end();
    w.begin("i2c-gpio");
    w.str("compatible", "i2c-gpio");
    // Each specifier is the controller's phandle followed by the two cells its #gpio-cells
    // announces: line and flags.
    w.cells("sda-gpios", {GPIO_PHANDLE, SDA_LINE, OPEN_DRAIN});
    w.cells("scl-gpios", {GPIO_PHANDLE, SCL_LINE, OPEN_DRAIN});
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 0);
    w.begin("audio-video-encoder@70");
    w.str("compatible", "nintendo,wii-audio-video-encoder");
    w.u32("reg", AVE_ADDR);
    w.end();
    w.end();
    w.end();
    return w.finish();
}

// The GPIO block with the encoder on its lines, both drivers bound, the adapter registered.
struct console_bus {
    char *log_buf = nullptr;
    size_t log_len = 0;
    // Declared ahead of ave, whose configuration takes the stream during construction; gpio
    // precedes ave for the same reason.
    FILE *log = open_memstream(&log_buf, &log_len);
    sim::hollywood_gpio gpio{hosted_model_run_end()};
    sim::av_encoder ave;
    swapped_tree tree;
    platform_device *gpio_pdev = nullptr, *i2c_pdev = nullptr;

    static sim::av_encoder::config config(sim::av_encoder::fault knob, uint8_t strap, FILE *log)
    {
        sim::av_encoder::config c;
        c.scl_line = SCL_LINE;
        c.sda_line = SDA_LINE;
        c.address = AVE_ADDR;
        c.strap = strap;
        c.knob = knob;
        c.trace = log;
        return c;
    }
    explicit console_bus(sim::av_encoder::fault knob = sim::av_encoder::fault::none,
                         uint8_t strap = sim::av_encoder::strap_ntsc)
        : ave(gpio, config(knob, strap, log)), tree(console_tree())
    {
        EXPECT_TRUE(hosted_attach_device(GPIO_BASE, sim::hollywood_gpio::block_size, &gpio));
        // The model is attached before a driver can touch its registers, and the driver is
        // registered before its device so that creation binds at once. The adapter follows, since
        // its node refers to lines of this GPIO controller.
        EXPECT_EQ(platform_driver_register(&hlwd_gpio_driver), 0);
        gpio_pdev = of_platform_device_create(tree.node("/hollywood/gpio@d0000c0"), nullptr, nullptr);
        EXPECT_TRUE(gpio_pdev && gpio_pdev->dev.driver);
        EXPECT_EQ(i2c_gpio_init(), 0);
        i2c_pdev = of_platform_device_create(tree.node("/i2c-gpio"), nullptr, nullptr);
        EXPECT_TRUE(i2c_pdev);
    }
    ~console_bus()
    {
        // Teardown runs backwards: the adapter goes before the GPIO driver whose lines it uses,
        // and the model is detached after both.
        platform_driver_unregister(&i2c_gpio_driver);
        if (i2c_pdev)
            platform_device_unregister(i2c_pdev);
        platform_driver_unregister(&hlwd_gpio_driver);
        if (gpio_pdev)
            platform_device_unregister(gpio_pdev);
        hosted_detach_devices();
        fclose(log);
        // The buffer of open_memstream is the caller's to free, but not until fclose has finished
        // with it.
        free(log_buf);
    }
    i2c_gpio_priv *priv()
    {
        // Null while the device is missing or unbound, so a test can tell a failed probe from a
        // working one.
        return i2c_pdev && i2c_pdev->dev.driver ? static_cast<i2c_gpio_priv *>(platform_get_drvdata(i2c_pdev))
                                                : nullptr;
    }
    i2c_client *encoder()
    {
        // The lookup takes a device reference, which the caller drops with put_device().
        return i2c_find_device_by_fwnode(of_fwnode_handle(tree.node("/i2c-gpio/audio-video-encoder@70")));
    }
    std::string take_trace()
    {
        // log_buf and log_len are valid only after a flush, and the buffer may have moved.
        // Rewinding makes the next trace start at offset 0: after 40 bytes taken and 10 more
        // written, the next call returns 10.
        fflush(log);
        std::string t(log_buf, log_len);
        rewind(log);
        log_len = 0;
        return t;
    }
};

inline void console_run(std::function<void()> body)
{
    i2c_run([&] {
        // The GPIO bus must exist before the body builds a console_bus, whose constructor
        // registers a GPIO driver.
        gpio_test::ensure_gpio_bus();
        body();
    });
}

} // namespace i2c_test

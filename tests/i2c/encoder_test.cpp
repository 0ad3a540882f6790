// The audio/video encoder as the console has it: wiisim's encoder model on lines 14 (SCL) and
// 15 (SDA) of wiisim's GPIO model, reached through the real Hollywood GPIO driver, the GPIO
// core's open-drain emulation, the "i2c-gpio" adapter and the bit-banging algorithm.  The
// encoder's set-up for NTSC 480i with the cable bit clear (the video driver's sequence) lands
// in its register file, register 0x01 reads back in one combined transfer, and the model's two
// fault knobs give the failures the driver must survive.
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

using namespace i2c_test;

namespace {

// The console's GPIO window and the encoder's wiring (sim/machine/machine_table.h).
constexpr u32 GPIO_BASE = 0x0d0000c0, GPIO_PHANDLE = 3;
constexpr unsigned SCL_LINE = 14, SDA_LINE = 15;
constexpr u16 AVE_ADDR = 0x70;
constexpr u32 OPEN_DRAIN = 6;

std::vector<char> console_tree()
{
    blob_writer w;
    w.begin("");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.begin("hollywood");
    w.str("compatible", "nintendo,hollywood");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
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
        EXPECT_EQ(platform_driver_register(&hlwd_gpio_driver), 0);
        gpio_pdev = of_platform_device_create(tree.node("/hollywood/gpio@d0000c0"), nullptr, nullptr);
        EXPECT_TRUE(gpio_pdev && gpio_pdev->dev.driver);
        EXPECT_EQ(i2c_gpio_init(), 0);
        i2c_pdev = of_platform_device_create(tree.node("/i2c-gpio"), nullptr, nullptr);
        EXPECT_TRUE(i2c_pdev);
    }
    ~console_bus()
    {
        platform_driver_unregister(&i2c_gpio_driver);
        if (i2c_pdev)
            platform_device_unregister(i2c_pdev);
        platform_driver_unregister(&hlwd_gpio_driver);
        if (gpio_pdev)
            platform_device_unregister(gpio_pdev);
        hosted_detach_devices();
        fclose(log);
        free(log_buf);
    }
    i2c_gpio_priv *priv()
    {
        return i2c_pdev && i2c_pdev->dev.driver ? static_cast<i2c_gpio_priv *>(platform_get_drvdata(i2c_pdev))
                                                : nullptr;
    }
    i2c_client *encoder()
    {
        return i2c_find_device_by_fwnode(of_fwnode_handle(tree.node("/i2c-gpio/audio-video-encoder@70")));
    }
    std::string take_trace()
    {
        fflush(log);
        std::string t(log_buf, log_len);
        rewind(log);
        log_len = 0;
        return t;
    }
};

void console_run(std::function<void()> body)
{
    i2c_run([&] {
        gpio_test::ensure_gpio_bus();
        body();
    });
}

// One write of the encoder: the register, then its data.
int ave_out(i2c_client *c, u8 reg, std::vector<u8> data)
{
    data.insert(data.begin(), reg);
    i2c_message m = {.addr = c->addr, .flags = u16(c->flags & I2C_M_TEN), .len = u16(data.size()), .buf = data.data()};
    return i2c_transfer(c->adapter, &m, 1);
}

struct ave_write {
    u8 reg;
    std::vector<u8> data;
};

const std::vector<u8> TABLE_0X10 = {0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10,
                                    0x00, 0x10, 0x20, 0x40, 0x60, 0x80, 0xa0, 0xeb, 0x10, 0x00, 0x20,
                                    0x00, 0x40, 0x00, 0x60, 0x00, 0x80, 0x00, 0xa0, 0x00, 0xeb, 0x00};

// The set-up for NTSC 480i with the cable bit clear: 0x62 is not written.
std::vector<ave_write> ntsc_setup()
{
    return {
        {0x6a, {0x01}},       {0x65, {0x01}},       {0x01, {0x00}}, {0x00, {0x00}},
        {0x71, {0x8e, 0x8e}}, {0x02, {0x07}},       {0x05, {0, 0}}, {0x08, {0, 0}},
        {0x7a, {0, 0, 0, 0}}, {0x40, std::vector<u8>(26, 0)},    {0x0a, {0x00}}, {0x03, {0x01}},
        {0x10, TABLE_0X10},   {0x04, {0x01}},       {0x7a, {0, 0, 0, 0}},          {0x08, {0, 0}},
        {0x03, {0x01}},       {0x6e, {0x00}},
    };
}

std::string trace_line(const ave_write &w)
{
    char b[8];
    std::snprintf(b, sizeof b, "%02x:", w.reg);
    std::string s = std::string("wiisim: ave: ") + b;
    for (u8 v : w.data) {
        std::snprintf(b, sizeof b, " %02x", v);
        s += b;
    }
    return s + "\n";
}

TEST(i2c_encoder, the_adapter_binds_and_the_device_tree_client_is_the_encoder)
{
    console_run([] {
        console_bus bus;
        i2c_gpio_priv *p = bus.priv();
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->bit_data.can_do_atomic) << "the Hollywood lines never sleep";
        EXPECT_TRUE(logged("using lines 527 (SDA) and 526 (SCL)")) << test_log::plain();
        EXPECT_FALSE(logged("enforced open drain")) << "the tree flags the lines";
        i2c_client *c = bus.encoder();
        ASSERT_TRUE(c);
        EXPECT_STREQ(dev_name(&c->dev), "0-0070");
        // The type is the compatible string without its vendor prefix, cut to the 19
        // characters a client's name holds.
        EXPECT_STREQ(c->name, "wii-audio-video-enc");
        EXPECT_EQ(c->adapter, &p->adap);
        put_device(&c->dev);
    });
}

TEST(i2c_encoder, ntsc_setup_lands_in_the_register_file)
{
    console_run([] {
        console_bus bus;
        i2c_client *c = bus.encoder();
        ASSERT_TRUE(c);
        // Values the set-up must replace, and one it must leave.
        ASSERT_EQ(ave_out(c, 0x62, {0x55}), 1);
        ASSERT_EQ(ave_out(c, 0x6e, {0xff}), 1);
        ASSERT_EQ(ave_out(c, 0x01, {0xe0}), 1);
        bus.take_trace();

        auto setup = ntsc_setup();
        ASSERT_EQ(setup.size(), 18u);
        std::string expected;
        for (const auto &w : setup) {
            EXPECT_EQ(ave_out(c, w.reg, w.data), 1) << int(w.reg);
            expected += trace_line(w);
        }
        EXPECT_EQ(bus.take_trace(), expected);

        EXPECT_EQ(bus.ave.written(0x6a), 0x01);
        EXPECT_EQ(bus.ave.written(0x65), 0x01);
        EXPECT_EQ(bus.ave.written(0x01), 0x00);
        EXPECT_EQ(bus.ave.written(0x71), 0x8e);
        EXPECT_EQ(bus.ave.written(0x72), 0x8e);
        EXPECT_EQ(bus.ave.written(0x02), 0x07);
        EXPECT_EQ(bus.ave.written(0x03), 0x01);
        EXPECT_EQ(bus.ave.written(0x04), 0x01);
        EXPECT_EQ(bus.ave.written(0x6e), 0x00);
        EXPECT_EQ(bus.ave.written(0x62), 0x55) << "skipped with the cable bit clear";
        for (size_t i = 0; i < TABLE_0X10.size(); i++)
            EXPECT_EQ(bus.ave.written(u8(0x10 + i)), TABLE_0X10[i]) << i;
        put_device(&c->dev);
    });
}

TEST(i2c_encoder, register_0x01_reads_back_in_one_transfer)
{
    struct strap_case {
        const char *what;
        u8 strap;
        u8 expected;
    };
    const strap_case cases[] = {
        {"NTSC strap", sim::av_encoder::strap_ntsc, 0x20},
        {"PAL strap", sim::av_encoder::strap_pal, 0x22},
    };
    console_run([&] {
        for (const auto &k : cases) {
            SCOPED_TRACE(k.what);
            console_bus bus(sim::av_encoder::fault::none, k.strap);
            i2c_client *c = bus.encoder();
            ASSERT_TRUE(c);
            // The cable bit (0x20) written, then read: the strap in the low five bits.
            ASSERT_EQ(ave_out(c, 0x01, {0x20}), 1);
            u8 reg = 0x01, val = 0;
            i2c_message m[2] = {{.addr = c->addr, .flags = 0, .len = 1, .buf = &reg},
                                {.addr = c->addr, .flags = I2C_M_RD, .len = 1, .buf = &val}};
            bus.take_trace();
            EXPECT_EQ(i2c_transfer(c->adapter, m, 2), 2);
            EXPECT_EQ(val, k.expected);
            EXPECT_EQ(bus.take_trace(), "wiisim: ave: 01:\n");
            EXPECT_EQ(i2c_smbus_read_byte_data(c, 0x01), k.expected);
            put_device(&c->dev);
        }
    });
}

TEST(i2c_encoder, the_fault_knobs)
{
    console_run([] {
        {
            // An encoder that acknowledges nothing: -ENXIO, nothing lands.
            console_bus bus(sim::av_encoder::fault::nak);
            i2c_client *c = bus.encoder();
            ASSERT_TRUE(c);
            EXPECT_EQ(ave_out(c, 0x6a, {0x01}), -ENXIO);
            EXPECT_EQ(bus.ave.written(0x6a), 0);
            EXPECT_EQ(bus.take_trace(), "");
            put_device(&c->dev);
        }
        {
            // SDA held low: the bus test at level 2 refuses the adapter.
            i2c_algo_bit_test = 2;
            test_log::clear();
            console_bus bus(sim::av_encoder::fault::sda_low);
            i2c_algo_bit_test = 0;
            EXPECT_FALSE(bus.priv());
            EXPECT_TRUE(logged("i2c-gpio: SDA stuck low!")) << test_log::plain();
            EXPECT_FALSE(logged("using lines")) << test_log::plain();
            EXPECT_EQ(i2c_get_adapter(0), nullptr);
        }
        {
            // At level 1 the failure is reported and the adapter kept.
            i2c_algo_bit_test = 1;
            test_log::clear();
            console_bus bus(sim::av_encoder::fault::sda_low);
            i2c_algo_bit_test = 0;
            EXPECT_TRUE(bus.priv());
            EXPECT_TRUE(logged("i2c-gpio: SDA stuck low!")) << test_log::plain();
        }
        // And a good bus passes it.
        i2c_algo_bit_test = 1;
        test_log::clear();
        console_bus bus;
        i2c_algo_bit_test = 0;
        EXPECT_TRUE(logged("i2c-gpio: Test OK")) << test_log::plain();
    });
}

} // namespace

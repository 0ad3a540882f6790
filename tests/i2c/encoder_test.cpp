// The audio/video encoder as the console has it: wiisim's encoder model on lines 14 (SCL) and
// 15 (SDA) of wiisim's GPIO model, reached through the real Hollywood GPIO driver, the GPIO
// core's open-drain emulation, the "i2c-gpio" adapter and the bit-banging algorithm.  The
// encoder's set-up for NTSC 480i with the cable bit clear (the video driver's sequence) lands
// in its register file, register 0x01 reads back in one combined transfer, and the model's two
// fault knobs give the failures the driver must survive.
#include "tests/i2c/console_bus.h"

using namespace i2c_test;

namespace {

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

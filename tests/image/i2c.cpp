// I2C on the console: the GPIO and I2C cores' start-up, then the platform devices made by the
// Wii's device-level machine initcall, bound by the Hollywood GPIO driver and the "i2c-gpio"
// adapter, as at boot; the adapter's device-tree child is the audio/video encoder.  The routine
// prints the encoder's client, writes "i2c_test_pattern=HEX" (26 bytes) to register 0x40 in one
// message and reads it back in a write-then-read transfer, writes and reads register 0x01 with
// SMBus byte-data transactions, tries address 0x71 (no device), and reports the bus clock from
// the time the 26-byte write took (28 bytes of 9 clocks each on the wire).
#include "image_test.h"
#include "wq_online.h"

#include "drivers/gpio/gpio-hlwd.h"
#include "drivers/gpio/gpiolib.h"
#include "drivers/i2c/busses/i2c-gpio.h"

#include <arch/powerpc/platforms/embedded6xx/wii.h>
#include <asm/time.h>

#include <vorel/device.h>
#include <vorel/hexdump.h>
#include <vorel/i2c.h>
#include <vorel/kobject.h>
#include <vorel/of.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr unsigned PATTERN_LEN = 26;
constexpr u8 PATTERN_REG = 0x40;
u8 pattern[PATTERN_LEN] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                           0xdd, 0xee, 0xff, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x5a, 0xa5};

int i2c_test_pattern_setup(char *s)
{
    if (strlen(s) != 2 * PATTERN_LEN)
        return 0;
    u8 parsed[PATTERN_LEN];
    for (unsigned i = 0; i < PATTERN_LEN; i++) {
        int hi = hex_to_bin(static_cast<unsigned char>(s[2 * i])), lo = hex_to_bin(static_cast<unsigned char>(s[2 * i + 1]));
        if (hi < 0 || lo < 0)
            return 0;
        parsed[i] = u8(hi << 4 | lo);
    }
    memcpy(pattern, parsed, PATTERN_LEN);
    return 1;
}
__setup("i2c_test_pattern=", i2c_test_pattern_setup);

// Clocks on the wire: the address, the register and the pattern, 9 clocks a byte.
constexpr unsigned long WRITE_CLOCKS = (2 + PATTERN_LEN) * 9;

int i2c_body()
{
    // The test image runs no initcalls: the driver core's start-up as kernel_init runs it, then
    // the initcalls the bus needs, in their levels' order.
    if (!kernel_kobj)
        ksysfs_init();
    if (!devices_kset)
        driver_init();
    IMAGE_CHECK(image_in_initcalls(1, gpiolib_dev_init));
    IMAGE_CHECK(image_in_initcalls(4, i2c_init));
    IMAGE_CHECK(image_in_initcalls(6, hlwd_gpio_driver_init));
    IMAGE_CHECK(image_in_initcalls(6, i2c_gpio_init));
    IMAGE_CHECK(gpiolib_dev_init() == 0);
    IMAGE_CHECK(i2c_init() == 0);
    IMAGE_CHECK(__machine_initcall_wii_wii_device_probe() == 0);
    IMAGE_CHECK(hlwd_gpio_driver_init() == 0);
    IMAGE_CHECK(i2c_gpio_init() == 0);

    device_node *np = of_find_compatible_node(nullptr, nullptr, "nintendo,wii-audio-video-encoder");
    IMAGE_CHECK(np);
    i2c_client *client = i2c_find_device_by_fwnode(of_fwnode_handle(np));
    IMAGE_CHECK(client);
    // The device type in full (a client's name holds 19 characters of it).
    char type[64];
    IMAGE_CHECK(of_alias_from_compatible(np, type, sizeof(type)) == 0);
    IMAGE_CHECK(!strncmp(client->name, type, sizeof(client->name) - 1));
    printk(KERN_INFO "i2c: client %s %s\n", dev_name(&client->dev), type);
    i2c_adapter *adap = client->adapter;

    u8 out[1 + PATTERN_LEN];
    out[0] = PATTERN_REG;
    memcpy(out + 1, pattern, PATTERN_LEN);
    i2c_message write = {.addr = client->addr, .flags = 0, .len = sizeof(out), .buf = out};
    u64 start = get_tb();
    int ret = i2c_transfer(adap, &write, 1);
    u64 took = get_tb() - start;
    IMAGE_CHECK(ret == 1);

    u8 reg = PATTERN_REG, back[PATTERN_LEN] = {};
    i2c_message read[2] = {{.addr = client->addr, .flags = 0, .len = 1, .buf = &reg},
                           {.addr = client->addr, .flags = I2C_M_RD, .len = PATTERN_LEN, .buf = back}};
    IMAGE_CHECK(i2c_transfer(adap, read, 2) == 2);
    printk(KERN_INFO "i2c: 0x40 %*phN\n", int(PATTERN_LEN), back);
    IMAGE_CHECK(!memcmp(back, pattern, PATTERN_LEN));

    // Register 0x01: the cable bit written; the strap comes back in the low five bits.
    IMAGE_CHECK(i2c_smbus_write_byte_data(client, 0x01, 0x20) == 0);
    int v = i2c_smbus_read_byte_data(client, 0x01);
    printk(KERN_INFO "i2c: 0x01 0x%02x\n", v);
    IMAGE_CHECK(v >= 0 && (v & 0xe0) == 0x20);

    i2c_message nobody = {.addr = 0x71, .flags = 0, .len = 1, .buf = &reg};
    ret = i2c_transfer(adap, &nobody, 1);
    printk(KERN_INFO "i2c: 0x71 %d\n", ret);
    IMAGE_CHECK(ret == -ENXIO);

    unsigned long us = static_cast<unsigned long>(took * 1000000 / tb_ticks_per_sec);
    IMAGE_CHECK(us > 0);
    printk(KERN_INFO "bench: i2c-gpio clock: %lu kHz\n", (WRITE_CLOCKS * 1000 + us / 2) / us);
    put_device(&client->dev);
    return 0;
}

} // namespace

IMAGE_TEST(i2c) { return image_run_with_workqueues(i2c_body); }

} // namespace vorel

// The console's real-time clock: a 32-bit seconds counter in the "Mask ROM/RTC/SRAM/UART" chip
// on EXI channel 0, device 1, reached as the SPI device "gamecube-rtc" through a register map
// whose accesses are SPI messages.  The calendar time is the counter plus a bias kept in the
// chip's SRAM, read once at probe (with HW_SRNPROT opened for it on a Wii).  The clock's range
// is the bias and the 2^32 seconds after it, so that a time the counter cannot hold is refused
// by the class instead of being written wrapped.
#include <asm/io.h>
#include "rtc-gamecube.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/printk.h>
#include <vorel/regmap.h>
#include <vorel/rtc.h>
#include <vorel/slab.h>
#include <vorel/spi.h>
#include <vorel/uaccess.h>

#include <uapi/vorel/rtc.h>

namespace vorel {

// Keeps calendar time by combining a hardware seconds counter with a fixed bias. Probe builds the
// register map first, because the bias is itself fetched through it, and then publishes the driver
// data and registers the class device whose callbacks use both. Those callbacks share one
// gamecube_rtc_priv, which is not written again after probe. A register access travels as one SPI
// message made of a command transfer and a value transfer.
constexpr u32 RTC_COUNTER = 0x200000;
constexpr u32 RTC_SRAM_BIAS = 0x200004;
constexpr u32 RTC_CONTROL0 = 0x21000c;
constexpr u32 RTC_CONTROL0_POWER_UNSTABLE = 0x800;
constexpr u32 RTC_CONTROL0_LOW_BATTERY = 0x200;
constexpr u32 RTC_SRAM_OPEN = 0x7bf;

// Reaches the regmap functions as their context and the class callbacks as driver data. It is
// device-managed memory, so no error path here frees it.
struct gamecube_rtc_priv {
    regmap *map;
    spi_device *spi;
    // Seconds to add to the counter. It is filled in before the class device is registered, so the
    // callbacks read it without a lock.
    u32 rtc_bias;
};

// A register read: the command reg << 8, then the 4-byte value, both big-endian.
static int gamecube_rtc_read_reg(void *context, unsigned int reg, unsigned int *data)
{
    auto *d = static_cast<gamecube_rtc_priv *>(context);
    // Register 0x21000c goes out as the bytes 21 00 0c 00, with the top bit clear to mark a read.
    u8 cmd[4] = {u8(reg >> 16), u8(reg >> 8), u8(reg), 0};
    u8 val[4] = {};
    spi_transfer xfers[2];
    spi_transfer_init(&xfers[0], cmd, nullptr, 4);
    spi_transfer_init(&xfers[1], nullptr, val, 4);
    // Both transfers belong to one message, so the chip stays selected between the command and its
    // answer. Two separate messages would lose that link.
    int ret = spi_sync_transfer(d->spi, xfers, 2);
    // On failure *data is left untouched, so callers must look at the return value first.
    if (!ret)
        *data = u32(val[0]) << 24 | u32(val[1]) << 16 | u32(val[2]) << 8 | val[3];
    return ret;
}

// A register write: the command (reg << 8) | 0x80000000, then the value.
static int gamecube_rtc_write_reg(void *context, unsigned int reg, unsigned int data)
{
    auto *d = static_cast<gamecube_rtc_priv *>(context);
    // Register 0x200000 shifts to 0x20000000 and becomes 0xa0000000 with the write bit, sent as a0
    // 00 00 00.
    u32 c = (reg << 8) | 0x80000000u;
    u8 cmd[4] = {u8(c >> 24), u8(c >> 16), u8(c >> 8), u8(c)};
    u8 val[4] = {u8(data >> 24), u8(data >> 16), u8(data >> 8), u8(data)};
    spi_transfer xfers[2];
    spi_transfer_init(&xfers[0], cmd, nullptr, 4);
    spi_transfer_init(&xfers[1], val, nullptr, 4);
    return spi_sync_transfer(d->spi, xfers, 2);
}

static const regmap_bus gamecube_rtc_regmap_bus = {
    .fast_io = true,
    .reg_write = gamecube_rtc_write_reg,
    .reg_read = gamecube_rtc_read_reg,
};

static constexpr regmap_range rtc_rd_ranges[] = {
    regmap_reg_range(0x200000, 0x200010), regmap_reg_range(0x204000, 0x204000),
    regmap_reg_range(0x210000, 0x210001), regmap_reg_range(0x210004, 0x210007),
    regmap_reg_range(0x21000c, 0x21000d),
};
// The count must follow the array: a range added without raising it is not consulted.
static constexpr regmap_access_table rtc_rd_regs = {.yes_ranges = rtc_rd_ranges, .n_yes_ranges = 5};

// Unlike the read table, this one leaves out 0x21000c, so regmap refuses a write to RTC_CONTROL0
// before any SPI traffic.
static constexpr regmap_range rtc_wr_ranges[] = {
    regmap_reg_range(0x200000, 0x200010), regmap_reg_range(0x204000, 0x204000),
    regmap_reg_range(0x210000, 0x210001), regmap_reg_range(0x21000d, 0x21000d),
};
static constexpr regmap_access_table rtc_wr_regs = {.yes_ranges = rtc_wr_ranges, .n_yes_ranges = 4};

// No cache type is set, so a read of the counter reaches the chip instead of returning a
// remembered value.
static const regmap_config gamecube_rtc_regmap_config = {
    .name = "gamecube-rtc",
    .reg_bits = 24,
    .val_bits = 32,
    .max_register = 0x21000d,
    .wr_table = &rtc_wr_regs,
    .rd_table = &rtc_rd_regs,
};

static int gamecube_rtc_read_time(device *dev, rtc_time *t)
{
    auto *d = static_cast<gamecube_rtc_priv *>(dev_get_drvdata(dev));
    unsigned int counter;
    int ret = regmap_read(d->map, RTC_COUNTER, &counter);
    if (ret)
        return ret;
    // The sum is made in 64 bits: a bias of 0xf0000000 and a counter of 0x20000000 give
    // 0x110000000, where 32 bits would wrap to 0x10000000.
    rtc_time64_to_tm(time64_t(u64(counter) + d->rtc_bias), t);
    return 0;
}

static int gamecube_rtc_set_time(device *dev, rtc_time *t)
{
    auto *d = static_cast<gamecube_rtc_priv *>(dev_get_drvdata(dev));
    time64_t timestamp = rtc_tm_to_time64(t);
    // The inverse of the read: with a bias of 1000, the time 5000 is stored as 4000. The cut to 32
    // bits loses nothing as long as the time lies within the range set at probe.
    return regmap_write(d->map, RTC_COUNTER, unsigned(u32(timestamp - d->rtc_bias)));
}

static int gamecube_rtc_ioctl(device *dev, unsigned int cmd, unsigned long arg)
{
    auto *d = static_cast<gamecube_rtc_priv *>(dev_get_drvdata(dev));
    // -ENOIOCTLCMD tells the caller that this driver does not handle the command.
    if (cmd != RTC_VL_READ)
        return -ENOIOCTLCMD;
    unsigned int control0;
    int ret = regmap_read(d->map, RTC_CONTROL0, &control0);
    if (ret)
        return ret;
    // The two flags are independent: a control value of 0xa00 reports both invalid data and a low
    // backup battery.
    u32 value = 0;
    if (control0 & RTC_CONTROL0_POWER_UNSTABLE)
        value |= RTC_VL_DATA_INVALID;
    if (control0 & RTC_CONTROL0_LOW_BATTERY)
        value |= RTC_VL_BACKUP_LOW;
    // copy_to_user returns the number of bytes it could not copy, so a partial copy also ends in
    // -EFAULT.
    return copy_to_user(reinterpret_cast<void *>(arg), &value, sizeof(value)) ? -EFAULT : 0;
}

static const rtc_class_ops gamecube_rtc_ops = {
    .ioctl = gamecube_rtc_ioctl,
    .read_time = gamecube_rtc_read_time,
    .set_time = gamecube_rtc_set_time,
};

// The bias, read from the SRAM while HW_SRNPROT lets it be read.
static int gamecube_rtc_read_offset_from_sram(gamecube_rtc_priv *d)
{
    device_node *np = of_find_compatible_node(nullptr, nullptr, "nintendo,latte-srnprot");
    if (!np)
        np = of_find_compatible_node(nullptr, nullptr, "nintendo,hollywood-srnprot");
    // Without either node there is no protection register to open, and the bias is read directly.
    if (!np) {
        pr_info("HW_SRNPROT not found, assuming a GameCube\n");
        unsigned int bias;
        int ret = regmap_read(d->map, RTC_SRAM_BIAS, &bias);
        if (!ret)
            d->rtc_bias = bias;
        return ret;
    }
    resource res;
    int ret = of_address_to_resource(np, 0, &res);
    // The lookup returned the node with a reference. The address is now in res, so np can be let
    // go before the error check.
    of_node_put(np);
    if (ret) {
        pr_err("no io memory range found\n");
        return -1;
    }
    auto *hw_srnprot = static_cast<volatile u32 *>(ioremap(res.start, resource_size(&res)));
    if (!hw_srnprot) {
        pr_err("failed to ioremap hw_srnprot\n");
        return -ENOMEM;
    }
    // The previous value is kept so that the protection can be put back exactly as found. If it is
    // already the open value, neither write takes place.
    u32 old = in_be32(hw_srnprot);
    if (old != RTC_SRAM_OPEN)
        out_be32(hw_srnprot, RTC_SRAM_OPEN);
    unsigned int bias = 0;
    ret = regmap_read(d->map, RTC_SRAM_BIAS, &bias);
    // Restored before ret is examined, so a failed read does not leave the SRAM open or the
    // mapping behind.
    if (old != RTC_SRAM_OPEN)
        out_be32(hw_srnprot, old);
    iounmap(hw_srnprot);
    if (ret) {
        pr_err("failed to get the RTC bias\n");
        return ret;
    }
    d->rtc_bias = bias;
    return 0;
}

static int gamecube_rtc_probe(spi_device *spi)
{
    device *dev = &spi->dev;
    auto *d = static_cast<gamecube_rtc_priv *>(devm_kzalloc(dev, sizeof(gamecube_rtc_priv), GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    d->spi = spi;
    d->map = devm_regmap_init(dev, &gamecube_rtc_regmap_bus, d, &gamecube_rtc_regmap_config);
    if (IS_ERR(d->map))
        return int(PTR_ERR(d->map));
    int ret = gamecube_rtc_read_offset_from_sram(d);
    if (ret)
        return ret;
    // Must come before registration, since the class may call the operations as soon as the device
    // is registered.
    dev_set_drvdata(dev, d);
    rtc_device *rtc = devm_rtc_allocate_device(dev);
    if (IS_ERR(rtc))
        return int(PTR_ERR(rtc));
    // The counter holds 2^32 seconds from the bias on.
    rtc->range_min = d->rtc_bias;
    // Widened before adding: a bias of 1000 gives 4294968295, whereas a 32-bit sum would wrap to
    // 999, below range_min.
    rtc->range_max = u64(d->rtc_bias) + 0xffffffffu;
    rtc->ops = &gamecube_rtc_ops;
    return devm_rtc_register_device(rtc);
}

static const spi_device_id gamecube_rtc_ids[] = {
    {"gamecube-rtc", 0},
    {},
};

static spi_device_driver gamecube_rtc_driver = {
    .id_table = gamecube_rtc_ids,
    .probe = gamecube_rtc_probe,
    .driver = {.name = "rtc-gamecube"},
};

int gamecube_rtc_driver_init() { return __spi_register_driver(nullptr, &gamecube_rtc_driver); }
device_initcall(gamecube_rtc_driver_init);

} // namespace vorel

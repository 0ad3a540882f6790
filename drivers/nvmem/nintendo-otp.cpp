// Hollywood / Latte OTP memory as an NVMEM provider.  A word read is a command write (bit 31
// starts a read, bits 8 and up the bank, bits 0-4 the word) followed by a data read; the
// per-device lock holds each pair together, since the framework calls providers without a lock
// and a second reader's command between them would change the latched word.  Words are stored
// in the buffer as their big-endian bytes, the order the console sees them in memory.  The
// platform driver "nintendo-otp" registers the memory of each matching node at probe.
#include <vorel/byteorder.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/io.h>
#include <vorel/nvmem-nintendo-otp.h>
#include <vorel/platform_device.h>
#include <vorel/slab.h>

#include <asm/io.h>

namespace vorel {

constexpr unsigned HW_OTP_COMMAND = 0x00;
constexpr unsigned HW_OTP_DATA = 0x04;

static constexpr nintendo_otp_devtype_data hollywood_otp_data = {"wii-otp", 1};
static constexpr nintendo_otp_devtype_data latte_otp_data = {"wiiu-otp", 8};

const of_device_id nintendo_otp_of_table[] = {
    {.compatible = "nintendo,hollywood-otp", .data = &hollywood_otp_data},
    {.compatible = "nintendo,latte-otp", .data = &latte_otp_data},
    {},
};

int nintendo_otp_reg_read(void *context, unsigned int reg, void *val, size_t bytes)
{
    auto *priv = static_cast<nintendo_otp_priv *>(context);
    auto *regs = static_cast<u8 *>(priv->regs);
    auto *out = static_cast<u8 *>(val);

    for (size_t words = bytes / 4; words; words--, reg += 4, out += 4) {
        u32 bank = reg / OTP_BANK_BYTES;
        u32 word = (reg / 4) % OTP_BANK_WORDS;
        mutex_lock(&priv->lock);
        out_be32(reinterpret_cast<volatile u32 __iomem *>(regs + HW_OTP_COMMAND), OTP_CMD_READ | bank << 8 | word);
        u32 data = in_be32(reinterpret_cast<volatile u32 __iomem *>(regs + HW_OTP_DATA));
        mutex_unlock(&priv->lock);
        put_unaligned_be32(data, out);
    }
    return 0;
}

nvmem_device *nintendo_otp_register(device *dev, const nintendo_otp_devtype_data *data, void *regs)
{
    auto *priv = static_cast<nintendo_otp_priv *>(devm_kzalloc(dev, sizeof(nintendo_otp_priv), GFP_KERNEL));
    if (!priv)
        return ERR_PTR<nvmem_device>(-ENOMEM);
    priv->regs = regs;
    mutex_init(&priv->lock);

    nvmem_config config = {};
    config.dev = dev;
    config.name = data->name;
    config.size = int(data->num_banks * OTP_BANK_BYTES);
    config.read_only = true;
    config.root_only = true;
    config.stride = 4;
    config.word_size = 4;
    config.reg_read = nintendo_otp_reg_read;
    config.priv = priv;
    return devm_nvmem_register(dev, &config);
}

int nintendo_otp_probe(platform_device *pdev)
{
    device *dev = &pdev->dev;
    // Bound by name or override without a matching node there is no variant to register.
    const of_device_id *of_id = of_match_device(nintendo_otp_of_table, dev);
    if (!of_id)
        return -ENODEV;
    void *regs = devm_platform_ioremap_resource(pdev, 0);
    if (IS_ERR(regs))
        return int(PTR_ERR(regs));
    nvmem_device *nvmem = nintendo_otp_register(dev, static_cast<const nintendo_otp_devtype_data *>(of_id->data), regs);
    return PTR_ERR_OR_ZERO(nvmem);
}

platform_driver nintendo_otp_driver = {
    .probe = nintendo_otp_probe,
    .driver = {.name = "nintendo-otp", .of_match_table = nintendo_otp_of_table},
};

int nintendo_otp_driver_init() { return platform_driver_register(&nintendo_otp_driver); }
device_initcall(nintendo_otp_driver_init);

} // namespace vorel

// The Hollywood SD host controller: a standard SDHCI register file on a 32-bit big-endian bus.
// Only whole-word accesses are reliable, the byte and half-word registers sit at swapped
// addresses inside their word, and every write needs 5 us to settle.  Transfer mode and command
// share one word, so the transfer mode is held back and written together with the command.
#include "sdhci.h"

#include <asm/delay.h>
#include <asm/io.h>

#include <vorel/of.h>
#include <vorel/init.h>
#include <vorel/platform_device.h>

namespace vorel {

constexpr unsigned SDHCI_HLWD_WRITE_DELAY_US = 5;

static volatile u8 __iomem *hlwd_addr(sdhci_host *host, int reg)
{
    return static_cast<volatile u8 __iomem *>(host->ioaddr) + reg;
}
static volatile u32 __iomem *hlwd_word(sdhci_host *host, int reg)
{
    return reinterpret_cast<volatile u32 __iomem *>(hlwd_addr(host, reg & ~3));
}

u32 sdhci_be32bs_readl(sdhci_host *host, int reg)
{
    mb();
    u32 v = in_be32(reinterpret_cast<volatile u32 __iomem *>(hlwd_addr(host, reg)));
    isync();
    return v;
}

u16 sdhci_be32bs_readw(sdhci_host *host, int reg)
{
    mb();
    u16 v = in_be16(reinterpret_cast<volatile u16 __iomem *>(hlwd_addr(host, reg ^ 2)));
    isync();
    return v;
}

u8 sdhci_be32bs_readb(sdhci_host *host, int reg)
{
    mb();
    u8 v = in_8(hlwd_addr(host, reg ^ 3));
    isync();
    return v;
}

void sdhci_hlwd_writel(sdhci_host *host, u32 val, int reg)
{
    mb();
    out_be32(reinterpret_cast<volatile u32 __iomem *>(hlwd_addr(host, reg)), val);
    udelay(SDHCI_HLWD_WRITE_DELAY_US);
}

void sdhci_hlwd_writew(sdhci_host *host, u16 val, int reg)
{
    sdhci_pltfm_host *pltfm_host = sdhci_priv_pltfm(host);
    switch (reg) {
    case SDHCI_TRANSFER_MODE:
        // Written with the command that follows it.
        pltfm_host->xfer_mode_shadow = val;
        break;
    case SDHCI_COMMAND:
        mb();
        out_be32(hlwd_word(host, SDHCI_TRANSFER_MODE), u32(val) << 16 | pltfm_host->xfer_mode_shadow);
        break;
    default: {
        int shift = (reg & 2) * 8;
        u32 word = in_be32(hlwd_word(host, reg));
        word = (word & ~(0xffffu << shift)) | u32(val) << shift;
        out_be32(hlwd_word(host, reg), word);
        break;
    }
    }
    udelay(SDHCI_HLWD_WRITE_DELAY_US);
}

void sdhci_hlwd_writeb(sdhci_host *host, u8 val, int reg)
{
    int shift = (reg & 3) * 8;
    u32 word = in_be32(hlwd_word(host, reg));
    word = (word & ~(0xffu << shift)) | u32(val) << shift;
    out_be32(hlwd_word(host, reg), word);
    udelay(SDHCI_HLWD_WRITE_DELAY_US);
}

static const sdhci_ops sdhci_hlwd_ops = {
    .read_l = sdhci_be32bs_readl,
    .read_w = sdhci_be32bs_readw,
    .read_b = sdhci_be32bs_readb,
    .write_l = sdhci_hlwd_writel,
    .write_w = sdhci_hlwd_writew,
    .write_b = sdhci_hlwd_writeb,
    .set_clock = sdhci_set_clock,
    .set_bus_width = sdhci_set_bus_width,
    .reset = sdhci_reset,
    .set_uhs_signaling = sdhci_set_uhs_signaling,
};

const sdhci_pltfm_data sdhci_hlwd_pdata = {
    .ops = &sdhci_hlwd_ops,
    .quirks = SDHCI_QUIRK_32BIT_DMA_ADDR | SDHCI_QUIRK_32BIT_DMA_SIZE,
    .quirks2 = SDHCI_QUIRK2_BROKEN_BOUNCE_BUFFER,
};

static int sdhci_hlwd_probe(platform_device *pdev)
{
    return sdhci_pltfm_init_and_add_host(pdev, &sdhci_hlwd_pdata, 0);
}

static const of_device_id sdhci_hlwd_of_match[] = {
    {.compatible = "nintendo,hollywood-sdhci"},
    {},
};

platform_driver sdhci_hlwd_driver = {
    .probe = sdhci_hlwd_probe,
    .remove = sdhci_pltfm_remove,
    .driver = {.name = "sdhci-hlwd", .probe_type_ = PROBE_PREFER_ASYNCHRONOUS, .of_match_table = sdhci_hlwd_of_match},
};

int sdhci_hlwd_driver_init() { return platform_driver_register(&sdhci_hlwd_driver); }
device_initcall(sdhci_hlwd_driver_init);

} // namespace vorel

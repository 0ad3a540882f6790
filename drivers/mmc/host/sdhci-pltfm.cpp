// Generic platform helpers for SDHCI glue drivers: the register window and interrupt of the
// platform device, allocation with the glue's area, the device-tree properties, and removal.
#include "sdhci.h"

#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/fwnode.h>
#include <vorel/of.h>
#include <vorel/platform_device.h>
#include <vorel/printk.h>

namespace vorel {

// Gives a glue driver a ready host built from its platform device. sdhci_pltfm_init maps the
// registers, takes the interrupt, allocates the host with the glue's private area behind it and
// stores it as driver data. sdhci_get_property and sdhci_pltfm_remove fetch the host from there,
// so neither may run before sdhci_pltfm_init has succeeded. The operations below are used when the
// glue passes none; they leave the register hooks null, which selects the byte-swapping accessors
// of the core.
static const sdhci_ops sdhci_pltfm_ops = {
    .set_clock = sdhci_set_clock,
    .set_bus_width = sdhci_set_bus_width,
    .reset = sdhci_reset,
    .set_uhs_signaling = sdhci_set_uhs_signaling,
};

// No clock framework exists on this machine.
unsigned int sdhci_pltfm_clk_get_max_clock(sdhci_host *host) { return 0; }

static bool sdhci_wp_inverted(device *dev)
{
    return device_property_present(dev, "sdhci,wp-inverted") || device_property_present(dev, "wp-inverted");
}

void sdhci_get_property(platform_device *pdev)
{
    device *dev = &pdev->dev;
    sdhci_host *host = static_cast<sdhci_host *>(platform_get_drvdata(pdev));
    sdhci_pltfm_host *pltfm_host = sdhci_priv_pltfm(host);
    u32 bus_width;

    // Properties only add quirk bits to those copied from the glue's data; none is cleared here. A
    // bus-width of 1 counts the same as the explicit 1-bit property, while other widths change
    // nothing.
    if (device_property_present(dev, "sdhci,auto-cmd12"))
        host->quirks |= SDHCI_QUIRK_MULTIBLOCK_READ_ACMD12;
    if (device_property_present(dev, "sdhci,1-bit-only") ||
        (device_property_read_u32(dev, "bus-width", &bus_width) == 0 && bus_width == 1))
        host->quirks |= SDHCI_QUIRK_FORCE_1_BIT_DATA;
    if (sdhci_wp_inverted(dev))
        host->quirks |= SDHCI_QUIRK_INVERTED_WRITE_PROTECT;
    if (device_property_present(dev, "broken-cd"))
        host->quirks |= SDHCI_QUIRK_BROKEN_CARD_DETECTION;
    if (device_property_present(dev, "no-1-8-v"))
        host->quirks2 |= SDHCI_QUIRK2_NO_1_8_V;
    device_node *np = dev->of_node;
    if (np && of_device_is_compatible(np, "fsl,p2020-rev1-esdhc"))
        host->quirks |= SDHCI_QUIRK_BROKEN_DMA;
    if (np && (of_device_is_compatible(np, "fsl,p2020-esdhc") || of_device_is_compatible(np, "fsl,p1010-esdhc") ||
               of_device_is_compatible(np, "fsl,t4240-esdhc") || of_device_is_compatible(np, "fsl,mpc8536-esdhc")))
        host->quirks |= SDHCI_QUIRK_BROKEN_TIMEOUT_VAL;
    device_property_read_u32(dev, "clock-frequency", &pltfm_host->clock);
}

sdhci_host *sdhci_pltfm_init(platform_device *pdev, const sdhci_pltfm_data *pdata, size_t priv_size)
{
    void *ioaddr = devm_platform_ioremap_resource(pdev, 0);
    if (IS_ERR(ioaddr))
        return static_cast<sdhci_host *>(ioaddr);
    int irq = platform_get_irq(pdev, 0);
    if (irq < 0)
        return static_cast<sdhci_host *>(ERR_PTR(irq));
    // One allocation holds the platform part and priv_size extra bytes, so a glue that needs no
    // state of its own passes 0.
    sdhci_host *host = sdhci_alloc_host(&pdev->dev, sizeof(sdhci_pltfm_host) + priv_size);
    if (IS_ERR(host)) {
        dev_err(&pdev->dev, "%s failed %pe\n", "sdhci_pltfm_init", host);
        return host;
    }
    host->ioaddr = ioaddr;
    host->irq = irq;
    host->hw_name = dev_name(&pdev->dev);
    host->ops = pdata && pdata->ops ? pdata->ops : &sdhci_pltfm_ops;
    if (pdata) {
        host->quirks = pdata->quirks;
        host->quirks2 = pdata->quirks2;
    }
    platform_set_drvdata(pdev, host);
    return host;
}

int sdhci_pltfm_init_and_add_host(platform_device *pdev, const sdhci_pltfm_data *pdata, size_t priv_size)
{
    sdhci_host *host = sdhci_pltfm_init(pdev, pdata, priv_size);
    if (IS_ERR(host))
        return int(PTR_ERR(host));
    sdhci_get_property(pdev);
    // The properties have to be read first, because sdhci_add_host turns the quirks into
    // capabilities and limits.
    return sdhci_add_host(host);
}

void sdhci_pltfm_remove(platform_device *pdev)
{
    sdhci_host *host = static_cast<sdhci_host *>(platform_get_drvdata(pdev));
    // An all-ones status means that the registers no longer answer. The host is then removed as
    // dead, which fails pending requests and skips the final reset.
    int dead = sdhci_readl(host, SDHCI_INT_STATUS) == 0xffffffff;
    sdhci_remove_host(host, dead);
}

} // namespace vorel

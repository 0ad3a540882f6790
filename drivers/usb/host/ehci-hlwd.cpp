// The Hollywood's EHCI controller: bound from its device-tree node, registers big-endian, the
// schedule in the controllers' reserved MEM2 coherent region, and every buffer through the MEM2
// bounce layer.  A bit of the Hollywood's USB control word must be set once the controller has
// been set up.
#include "ehci.h"

#include <asm/io.h>

#include <vorel/dma-mapping.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/irqdomain.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/of_irq.h>
#include <vorel/of_reserved_mem.h>
#include <vorel/platform_device.h>
#include <vorel/printk.h>

namespace vorel {

constexpr phys_addr_t HLWD_USB_CTRL = 0x0d0400cc;
constexpr u32 HLWD_USB_CTRL_EHCI_READY = 0x8000;

const hc_driver ehci_hlwd_hc_driver = {
    .description = "ehci_hcd",
    .product_desc = "Nintendo Wii EHCI Host Controller",
    .hcd_priv_size = sizeof(ehci_hcd),
    .irq = ehci_irq,
    .flags = HCD_USB2 | HCD_NO_COHERENT_MEM | HCD_DMA,
    .reset = ehci_hlwd_reset,
    .start = ehci_run,
    .stop = ehci_stop,
    .shutdown = ehci_shutdown,
    .get_frame_number = ehci_get_frame,
    .urb_enqueue = ehci_urb_enqueue,
    .urb_dequeue = ehci_urb_dequeue,
    .map_urb_for_dma = hlwd_map_urb_for_dma,
    .unmap_urb_for_dma = hlwd_unmap_urb_for_dma,
    .endpoint_disable = ehci_endpoint_disable,
    .endpoint_reset = ehci_endpoint_reset,
    .hub_status_data = ehci_hub_status_data,
    .hub_control = ehci_hub_control,
    .relinquish_port = ehci_relinquish_port,
    .port_handed_over = ehci_port_handed_over,
    .clear_tt_buffer_complete = ehci_clear_tt_buffer_complete,
};

int ehci_hlwd_reset(usb_hcd *hcd)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    auto *ctrl = static_cast<volatile u32 __iomem *>(ioremap(HLWD_USB_CTRL, 4));
    if (!ctrl) {
        dev_err(hcd->self.controller, "ioremap failed\n");
        return -ENOMEM;
    }
    int result = ehci_setup(hcd);
    if (result) {
        dev_err(hcd->self.controller, "ehci_setup failed\n");
    } else {
        mb();
        u32 v = in_be32(ctrl);
        mb();
        out_be32(ctrl, v | HLWD_USB_CTRL_EHCI_READY);
        ehci->sbrn = 0x20;
        result = ehci_reset(ehci);
        if (result)
            dev_err(hcd->self.controller, "ehci_reset failed\n");
    }
    iounmap(ctrl);
    return result;
}

static int ehci_hcd_hlwd_probe(platform_device *pdev)
{
    device *dev = &pdev->dev;
    device_node *dn = dev->of_node;
    if (usb_disabled())
        return -ENODEV;
    if (!of_property_read_bool(dn, "big-endian-regs") || of_property_read_bool(dn, "big-endian-desc") ||
        of_property_read_bool(dn, "big-endian")) {
        dev_warn(dev, "requires only 'big-endian-regs'\n");
        return -EINVAL;
    }
    if (dma_set_mask(dev, DMA_BIT_MASK(32))) {
        dev_err(dev, "dma_set_mask_and_coherent failed\n");
        return -ENOTSUPP;
    }
    dma_set_coherent_mask(dev, DMA_BIT_MASK(32));

    resource res;
    int rv = of_address_to_resource(dn, 0, &res);
    if (rv)
        return rv;
    usb_hcd *hcd = usb_create_hcd(&ehci_hlwd_hc_driver, dev, "ehci-hlwd");
    if (!hcd)
        return -ENOMEM;
    hcd->rsrc_start = res.start;
    hcd->rsrc_len = resource_size(&res);

    if (of_reserved_mem_device_init_by_idx(dev, dn, 0))
        dev_warn(dev, "using normal memory\n");

    unsigned irq;
    ehci_hcd *ehci;
    rv = hlwd_bounce_pool_init(dev);
    if (rv) {
        dev_err(dev, "failed to init MEM2 bounce pool: %d\n", rv);
        goto err_pool;
    }
    irq = irq_of_parse_and_map(dn, 0);
    if (!irq) {
        dev_err(dev, "irq_of_parse_and_map failed\n");
        rv = -EBUSY;
        goto err_pool;
    }
    hcd->regs = ioremap(phys_addr_t(hcd->rsrc_start), static_cast<unsigned long>(hcd->rsrc_len));
    if (!hcd->regs) {
        dev_err(dev, "ioremap failed\n");
        rv = -EBUSY;
        goto err_irq;
    }
    ehci = hcd_to_ehci(hcd);
    ehci->big_endian_mmio = 1;
    ehci->caps = hcd->regs;
    ehci->regs = static_cast<char *>(hcd->regs) + HC_LENGTH(ehci_cap_readl(ehci, 0));
    ehci->hcs_params = ehci_cap_readl(ehci, 0x04);

    rv = usb_add_hcd(hcd, irq, 0);
    if (rv == 0)
        return 0;
    iounmap(hcd->regs);
err_irq:
    irq_dispose_mapping(irq);
err_pool:
    of_reserved_mem_device_release(dev);
    usb_put_hcd(hcd);
    return rv;
}

static void ehci_hcd_hlwd_remove(platform_device *pdev)
{
    auto *hcd = static_cast<usb_hcd *>(platform_get_drvdata(pdev));
    if (!hcd)
        return;
    usb_remove_hcd(hcd);
    iounmap(hcd->regs);
    irq_dispose_mapping(hcd->irq);
    of_reserved_mem_device_release(&pdev->dev);
    usb_put_hcd(hcd);
    platform_set_drvdata(pdev, nullptr);
}

static void ehci_hcd_hlwd_shutdown(platform_device *pdev)
{
    auto *hcd = static_cast<usb_hcd *>(platform_get_drvdata(pdev));
    if (hcd && hcd->driver->shutdown)
        hcd->driver->shutdown(hcd);
}

static const of_device_id ehci_hcd_hlwd_match[] = {
    {.compatible = "nintendo,hollywood-usb-ehci"},
    {},
};

platform_driver ehci_hcd_hlwd_driver = {
    .probe = ehci_hcd_hlwd_probe,
    .remove = ehci_hcd_hlwd_remove,
    .shutdown = ehci_hcd_hlwd_shutdown,
    .driver = {.name = "ehci-hlwd", .of_match_table = ehci_hcd_hlwd_match},
};

int ehci_hcd_init()
{
    if (usb_disabled())
        return -ENODEV;
    int rv = platform_driver_register(&ehci_hcd_hlwd_driver);
    return rv > 0 ? 0 : rv;
}
device_initcall(ehci_hcd_init);

} // namespace vorel

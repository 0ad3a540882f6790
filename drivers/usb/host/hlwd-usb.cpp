// What the Hollywood's two USB glues share: binding a controller from its device-tree node
// (registers big-endian, memory-region 0 the controllers' coherent memory and 1 the MEM2
// bounce pool), and taking it down again.
#include <asm/io.h>

#include <vorel/dma-mapping.h>
#include <vorel/errno.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/irqdomain.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/of_irq.h>
#include <vorel/of_reserved_mem.h>
#include <vorel/platform_device.h>
#include <vorel/printk.h>
#include <vorel/usb/hcd.h>

namespace vorel {

int hlwd_usb_hcd_probe(platform_device *pdev, const hc_driver *driver, const char *bus_name,
                       void (*setup)(usb_hcd *hcd))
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
    usb_hcd *hcd = usb_create_hcd(driver, dev, bus_name);
    if (!hcd)
        return -ENOMEM;
    hcd->rsrc_start = res.start;
    hcd->rsrc_len = resource_size(&res);

    if (of_reserved_mem_device_init_by_idx(dev, dn, 0))
        dev_warn(dev, "using normal memory\n");

    unsigned irq;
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
    setup(hcd);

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

void hlwd_usb_hcd_remove(platform_device *pdev)
{
    auto *hcd = static_cast<usb_hcd *>(platform_get_drvdata(pdev));
    if (!hcd)
        return;
    // A stop slot may hand the interrupt back itself and forget its number.
    unsigned irq = hcd->irq;
    usb_remove_hcd(hcd);
    iounmap(hcd->regs);
    irq_dispose_mapping(irq);
    of_reserved_mem_device_release(&pdev->dev);
    usb_put_hcd(hcd);
    platform_set_drvdata(pdev, nullptr);
}

void hlwd_usb_hcd_shutdown(platform_device *pdev)
{
    auto *hcd = static_cast<usb_hcd *>(platform_get_drvdata(pdev));
    if (hcd && hcd->driver->shutdown)
        hcd->driver->shutdown(hcd);
}

} // namespace vorel

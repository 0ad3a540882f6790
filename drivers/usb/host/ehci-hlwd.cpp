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

// Connects the shared EHCI core to the platform bus. A device-tree match leads to the probe, which
// hands the driver table and a setup callback to the common hlwd helper; the table then sends
// almost every host-controller operation straight to the ehci_* functions. What stays local is the
// order of bring-up. The setup callback fills in the register pointers in ehci_hcd, and the reset
// hook, which depends on them, runs ehci_setup, sets the ready bit and ends with ehci_reset.
constexpr phys_addr_t HLWD_USB_CTRL = 0x0d0400cc;
constexpr u32 HLWD_USB_CTRL_EHCI_READY = 0x8000;

// hcd_priv_size reserves room for an ehci_hcd with each usb_hcd, which is what hcd_to_ehci relies
// on. The two URB mapping hooks must stay a pair, since the unmap undoes what the map set up.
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
    // The control word lies outside the controller's own registers, so it gets a short-lived
    // mapping. Mapping it first lets the function fail with -ENOMEM before the controller has been
    // touched.
    auto *ctrl = static_cast<volatile u32 __iomem *>(ioremap(HLWD_USB_CTRL, 4));
    if (!ctrl) {
        dev_err(hcd->self.controller, "ioremap failed\n");
        return -ENOMEM;
    }
    int result = ehci_setup(hcd);
    if (result) {
        dev_err(hcd->self.controller, "ehci_setup failed\n");
    } else {
        // The barriers keep this read-modify-write behind the setup accesses and keep its read
        // ahead of its write. OR-ing into the value just read preserves the other bits of the
        // word.
        mb();
        u32 v = in_be32(ctrl);
        mb();
        out_be32(ctrl, v | HLWD_USB_CTRL_EHCI_READY);
        ehci->sbrn = 0x20;
        result = ehci_reset(ehci);
        if (result)
            dev_err(hcd->self.controller, "ehci_reset failed\n");
    }
    // Success and both failures meet here, so the mapping is released exactly once and the first
    // error code is what the caller gets.
    iounmap(ctrl);
    return result;
}

static void ehci_hlwd_setup(usb_hcd *hcd)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    ehci->big_endian_mmio = 1;
    ehci->caps = hcd->regs;
    // The operational registers follow the capability block, whose length is in the first
    // capability word: a length of 0x10 puts them at hcd->regs + 0x10. The byte order is set above
    // because this read already needs it.
    ehci->regs = static_cast<char *>(hcd->regs) + HC_LENGTH(ehci_cap_readl(ehci, 0));
    ehci->hcs_params = ehci_cap_readl(ehci, 0x04);
}

static int ehci_hcd_hlwd_probe(platform_device *pdev)
{
    return hlwd_usb_hcd_probe(pdev, &ehci_hlwd_hc_driver, "ehci-hlwd", ehci_hlwd_setup);
}

// The empty entry ends the table; the matching code walks until it meets it.
static const of_device_id ehci_hcd_hlwd_match[] = {
    {.compatible = "nintendo,hollywood-usb-ehci"},
    {},
};

platform_driver ehci_hcd_hlwd_driver = {
    .probe = ehci_hcd_hlwd_probe,
    .remove = hlwd_usb_hcd_remove,
    .shutdown = hlwd_usb_hcd_shutdown,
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

// The Hollywood's OHCI controller, the EHCI controller's companion for full- and low-speed
// devices: bound from its device-tree node with the same rules as the EHCI glue, registers
// big-endian, every buffer through the MEM2 bounce layer, bits of the Hollywood's USB control
// word set once the controller is set up, and a workaround before each control transfer: the
// controller is made to walk a control list of one empty ED first, which it otherwise fails to
// pick up reliably after the list changed.
#include "ohci.h"

#include <asm/io.h>

#include <vorel/delay.h>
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
#include <vorel/timekeeping.h>

namespace vorel {

constexpr phys_addr_t HLWD_USB_CTRL = 0x0d0400cc;
constexpr u32 HLWD_USB_CTRL_OHCI_READY = 0xe1800;
constexpr u64 CLF_WAIT_NS = 10 * NSEC_PER_USEC;
constexpr unsigned BULK_DELAY_US = 250;

static ohci_hlwd_priv *hlwd_priv(ohci_hcd *ohci) { return reinterpret_cast<ohci_hlwd_priv *>(ohci + 1); }

const hc_driver ohci_hlwd_hc_driver = {
    .description = "ohci_hcd",
    .product_desc = "Nintendo Wii OHCI Host Controller",
    .hcd_priv_size = sizeof(ohci_hcd) + sizeof(ohci_hlwd_priv),
    .irq = ohci_irq,
    .flags = HCD_MEMORY | HCD_DMA | HCD_USB11,
    .start = ohci_hlwd_start,
    .stop = ohci_stop,
    .shutdown = ohci_shutdown,
    .get_frame_number = ohci_get_frame,
    .urb_enqueue = hlwd_ohci_urb_enqueue,
    .urb_dequeue = ohci_urb_dequeue,
    .map_urb_for_dma = hlwd_map_urb_for_dma,
    .unmap_urb_for_dma = hlwd_unmap_urb_for_dma,
    .endpoint_disable = ohci_endpoint_disable,
    .hub_status_data = ohci_hub_status_data,
    .hub_control = ohci_hub_control,
};

int ohci_hlwd_start(usb_hcd *hcd)
{
    ohci_hcd *ohci = hcd_to_ohci(hcd);
    auto *ctrl = static_cast<volatile u32 __iomem *>(ioremap(HLWD_USB_CTRL, 4));
    if (!ctrl) {
        dev_err(hcd->self.controller, "bad ioremap\n");
        return -ENOMEM;
    }
    int ret = ohci_init(ohci);
    if (ret == 0) {
        mb();
        u32 v = in_be32(ctrl);
        mb();
        out_be32(ctrl, v | HLWD_USB_CTRL_OHCI_READY);
        ret = ohci_run(ohci);
        if (ret < 0) {
            dev_err(hcd->self.controller, "can't start %s\n", hcd->self.bus_name);
            ohci_stop(hcd);
        }
    }
    iounmap(ctrl);
    return ret;
}

// The dummy ED and TD of the control-list workaround, made on first use; nothing is kept
// half made.
static int hlwd_dummy_get(ohci_hcd *ohci)
{
    ohci_hlwd_priv *p = hlwd_priv(ohci);
    if (p->dummy_ed)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    int ret = 0;
    if (!p->dummy_ed) {
        ed *e = ed_alloc(ohci, GFP_NOIO | GFP_ATOMIC);
        td *t = e ? td_alloc(ohci, GFP_NOIO | GFP_ATOMIC) : nullptr;
        if (!t) {
            if (e)
                ed_free(ohci, e);
            ret = -ENOMEM;
        } else {
            hc32_set(ohci, &e->hw->hwNextED, 0);
            hc32_set(ohci, &e->hw->hwTailP, t->td_dma & TD_MASK);
            hc32_set(ohci, &e->hw->hwHeadP, t->td_dma & TD_MASK);
            hc32_set(ohci, &e->hw->hwINFO, ED_OUT);
            e->dummy = t;
            p->dummy_td = t;
            p->dummy_ed = e;
        }
    }
    spin_unlock_irqrestore(&ohci->lock, flags);
    return ret;
}

int hlwd_ohci_urb_enqueue(usb_hcd *hcd, urb *u, gfp_t mem_flags)
{
    ohci_hcd *ohci = hcd_to_ohci(hcd);
    if (usb_pipebulk(u->pipe)) {
        udelay(BULK_DELAY_US);
    } else if (usb_pipecontrol(u->pipe)) {
        int ret = hlwd_dummy_get(ohci);
        if (ret)
            return ret;
        ohci_hlwd_priv *p = hlwd_priv(ohci);
        unsigned long flags;
        spin_lock_irqsave(&ohci->lock, flags);
        u32 head = ohci_readl(ohci, OHCI_ED_CONTROLHEAD);
        if (head) {
            ohci_writel(ohci, p->dummy_ed->dma, OHCI_ED_CONTROLHEAD);
            ohci_writel(ohci, ohci->hc_control | OHCI_CTRL_CLE, OHCI_CONTROL);
            ohci_writel(ohci, OHCI_CLF, OHCI_CMDSTATUS);
            u64 deadline = ktime_get_ns() + CLF_WAIT_NS;
            while (ohci_readl(ohci, OHCI_ED_CONTROLCURRENT) != 0) {
                if (ktime_get_ns() >= deadline) {
                    ohci->clf_wait_timeouts++;
                    break;
                }
                udelay(1);
            }
            ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
            ohci_writel(ohci, head, OHCI_ED_CONTROLHEAD);
        }
        spin_unlock_irqrestore(&ohci->lock, flags);
    }
    return ohci_urb_enqueue(hcd, u, mem_flags);
}

static void ohci_hlwd_setup(usb_hcd *hcd)
{
    ohci_hcd *ohci = hcd_to_ohci(hcd);
    spin_lock_init(&ohci->lock);
    ohci->flags |= OHCI_QUIRK_BE_MMIO;
    ohci->next_statechange = jiffies;
    INIT_LIST_HEAD(&ohci->pending);
    INIT_LIST_HEAD(&ohci->eds_in_use);
}

static int ohci_hcd_hlwd_probe(platform_device *pdev)
{
    return hlwd_usb_hcd_probe(pdev, &ohci_hlwd_hc_driver, "ohci-hlwd", ohci_hlwd_setup);
}

static void ohci_hcd_hlwd_remove(platform_device *pdev)
{
    auto *hcd = static_cast<usb_hcd *>(platform_get_drvdata(pdev));
    if (hcd) {
        // The dummies come from the descriptor pools, which the stop slot destroys.
        ohci_hcd *ohci = hcd_to_ohci(hcd);
        ohci_hlwd_priv *p = hlwd_priv(ohci);
        if (p->dummy_td)
            td_free(ohci, p->dummy_td);
        if (p->dummy_ed)
            ed_free(ohci, p->dummy_ed);
        p->dummy_td = nullptr;
        p->dummy_ed = nullptr;
    }
    hlwd_usb_hcd_remove(pdev);
}

static const of_device_id ohci_hcd_hlwd_match[] = {
    {.compatible = "nintendo,hollywood-usb-ohci"},
    {},
};

platform_driver ohci_hcd_hlwd_driver = {
    .probe = ohci_hcd_hlwd_probe,
    .remove = ohci_hcd_hlwd_remove,
    .shutdown = hlwd_usb_hcd_shutdown,
    .driver = {.name = "ohci-hlwd", .of_match_table = ohci_hcd_hlwd_match},
};

int ohci_hcd_mod_init()
{
    if (usb_disabled())
        return -ENODEV;
    int rv = platform_driver_register(&ohci_hcd_hlwd_driver);
    return rv > 0 ? 0 : rv;
}
device_initcall(ohci_hcd_mod_init);

} // namespace vorel

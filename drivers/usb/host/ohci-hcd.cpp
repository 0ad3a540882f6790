// The OHCI controller core: register access, taking the controller over and setting it up,
// starting and stopping it, the interrupt handler, the I/O watchdog that notices a controller
// which stopped counting frames or writing back its done queue, and the driver template glues
// build their class from.  One spin lock in the private record guards everything.
#include "ohci.h"

#include <asm/delay.h>
#include <asm/io.h>

#include <vorel/delay.h>
#include <vorel/dma-mapping.h>
#include <vorel/errno.h>
#include <vorel/interrupt.h>
#include <vorel/kernel.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>
#include <vorel/string.h>

namespace vorel {

bool distrust_firmware = false;
module_param_named("ohci_hcd.", distrust_firmware, distrust_firmware, bool, 0444);
bool no_handshake = false;
module_param_named("ohci_hcd.", no_handshake, no_handshake, bool, 0444);

// ---- Register access --------------------------------------------------------------------------

static volatile u32 __iomem *reg_at(void *base, unsigned offset)
{
    return reinterpret_cast<volatile u32 __iomem *>(static_cast<char *>(base) + offset);
}

u32 ohci_readl(const ohci_hcd *ohci, unsigned offset)
{
    mb();
    u32 v = in_be32(reg_at(ohci->regs, offset));
    isync();
    return (ohci->flags & OHCI_QUIRK_BE_MMIO) ? v : swab32(v);
}

void ohci_writel(const ohci_hcd *ohci, u32 val, unsigned offset)
{
    mb();
    out_be32(reg_at(ohci->regs, offset), (ohci->flags & OHCI_QUIRK_BE_MMIO) ? val : swab32(val));
}

// The register snapshot of a controller in trouble: read once, printed nowhere in this system.
void ohci_dump(ohci_hcd *ohci)
{
    for (unsigned off = OHCI_CONTROL; off <= OHCI_RH_STATUS; off += 4)
        (void)ohci_readl(ohci, off);
    for (unsigned i = 0; i < ohci->num_ports; i++)
        (void)ohci_readl(ohci, ohci_portstatus(i));
}

int ohci_get_frame(usb_hcd *hcd) { return ohci_frame_no(hcd_to_ohci(hcd)); }

// ---- Initialisation, start, stop ----------------------------------------------------------------

void ohci_usb_reset(ohci_hcd *ohci)
{
    ohci->hc_control = ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_RWC;
    ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
    ohci->rh_state = OHCI_RH_HALTED;
}

int ohci_init(ohci_hcd *ohci)
{
    usb_hcd *hcd = ohci_to_hcd(ohci);
    if (!hcd->localmem_pool)
        hcd->self.sg_tablesize = ~0u;
    if (distrust_firmware)
        ohci->flags |= OHCI_QUIRK_HUB_POWER;
    ohci->rh_state = OHCI_RH_HALTED;
    ohci->regs = hcd->regs;

    if (!no_handshake && (ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_IR)) {
        // Firmware owns the controller: ask for it.
        ohci_writel(ohci, OHCI_INTR_OC, OHCI_INTRENABLE);
        ohci_writel(ohci, OHCI_OCR, OHCI_CMDSTATUS);
        int tries = 500;
        while (ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_IR) {
            msleep(10);
            if (--tries == 0) {
                dev_err(ohci_dev(ohci), "USB HC takeover failed!  (BIOS/SMM bug)\n");
                return -EBUSY;
            }
        }
        ohci_usb_reset(ohci);
    }

    ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRDISABLE);
    // The state the firmware left (the start decides how long to wait from it), RWC with it.
    ohci->hc_control = ohci_readl(ohci, OHCI_CONTROL);
    if (ohci->num_ports == 0)
        ohci->num_ports = roothub_a(ohci) & RH_A_NDP;
    if (ohci->hcca)
        return 0;

    timer_setup(&ohci->io_watchdog, io_watchdog_func, 0);
    ohci->prev_frame_no = IO_WATCHDOG_OFF;
    ohci->hcca = static_cast<ohci_hcca *>(
        dma_alloc_coherent(hcd->self.controller, sizeof(ohci_hcca), &ohci->hcca_dma, GFP_KERNEL));
    if (!ohci->hcca)
        return -ENOMEM;
    int ret = ohci_mem_init(ohci);
    if (ret) {
        ohci_stop(hcd);
        return ret;
    }
    return 0;
}

// One attempt of the reset and the periodic timing set-up; interrupts off.
static int ohci_reset_and_time(ohci_hcd *ohci)
{
    ohci_writel(ohci, OHCI_HCR, OHCI_CMDSTATUS);
    int temp = 30; // microseconds
    while (ohci_readl(ohci, OHCI_CMDSTATUS) & OHCI_HCR) {
        if (--temp == 0) {
            dev_err(ohci_dev(ohci), "USB HC reset timed out!\n");
            return -1;
        }
        udelay(1);
    }
    if (ohci->flags & OHCI_QUIRK_INITRESET) {
        ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        (void)ohci_readl(ohci, OHCI_CONTROL);
    }
    ohci_writel(ohci, 0, OHCI_ED_CONTROLHEAD);
    ohci_writel(ohci, 0, OHCI_ED_BULKHEAD);
    ohci_writel(ohci, u32(ohci->hcca_dma), OHCI_HCCA);
    // The periodic timing: the frame interval with the toggle inverted, and the periodic start
    // at 90% of it.
    u32 fit = ohci_readl(ohci, OHCI_FMINTERVAL) & FIT;
    ohci_writel(ohci, (ohci->fminterval & ~FIT) | (fit ^ FIT), OHCI_FMINTERVAL);
    ohci_writel(ohci, ((9 * (ohci->fminterval & 0x3fff)) / 10) & 0x3fff, OHCI_PERIODICSTART);
    return 0;
}

int ohci_run(ohci_hcd *ohci)
{
    usb_hcd *hcd = ohci_to_hcd(ohci);
    ohci->rh_state = OHCI_RH_HALTED;
    if ((ohci->fminterval & 0x3fff) == 0) {
        ohci->fminterval = ohci_readl(ohci, OHCI_FMINTERVAL) & 0x3fff;
        if (ohci->fminterval != FI)
            dev_dbg(ohci_dev(ohci), "fminterval delta %d\n", int(ohci->fminterval) - int(FI));
        ohci->fminterval |= FSMP(ohci->fminterval) << 16;
    }
    if (ohci->hc_control & OHCI_CTRL_RWC)
        device_set_wakeup_capable(hcd->self.controller, true);

    unsigned val = 0;
    switch (ohci->hc_control & OHCI_CTRL_HCFS) {
    case OHCI_USB_OPER:
        val = 0;
        break;
    case OHCI_USB_SUSPEND:
    case OHCI_USB_RESUME:
        ohci->hc_control &= OHCI_CTRL_RWC;
        ohci->hc_control |= OHCI_USB_RESUME;
        val = 10;
        break;
    default:
        ohci->hc_control &= OHCI_CTRL_RWC;
        ohci->hc_control |= OHCI_USB_RESET;
        val = 50;
        break;
    }
    ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
    (void)ohci_readl(ohci, OHCI_CONTROL);
    msleep(val);
    ohci_zero_words(ohci->hcca, sizeof(ohci_hcca));

    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    for (bool retried = false;;) {
        if (ohci_reset_and_time(ohci)) {
            spin_unlock_irqrestore(&ohci->lock, flags);
            return -1;
        }
        if ((ohci_readl(ohci, OHCI_FMINTERVAL) & 0x3fff0000) && ohci_readl(ohci, OHCI_PERIODICSTART))
            break;
        if (!retried && !(ohci->flags & OHCI_QUIRK_INITRESET)) {
            ohci->flags |= OHCI_QUIRK_INITRESET;
            retried = true;
            continue;
        }
        spin_unlock_irqrestore(&ohci->lock, flags);
        dev_err(ohci_dev(ohci), "init err (%08x %04x)\n", ohci_readl(ohci, OHCI_FMINTERVAL),
                ohci_readl(ohci, OHCI_PERIODICSTART));
        return -EOVERFLOW;
    }

    set_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    hcd->uses_new_polling = 1;
    ohci->hc_control &= OHCI_CTRL_RWC;
    ohci->hc_control |= OHCI_CONTROL_INIT | OHCI_USB_OPER;
    ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
    ohci->rh_state = OHCI_RH_RUNNING;
    ohci_writel(ohci, RH_HS_DRWE, OHCI_RH_STATUS);
    ohci_writel(ohci, ~0u, OHCI_INTRSTATUS);
    ohci_writel(ohci, OHCI_INTR_INIT, OHCI_INTRENABLE);

    u32 a = roothub_a(ohci);
    a &= ~RH_A_NOCP;
    a |= RH_A_OCPM;
    if (ohci->flags & OHCI_QUIRK_SUPERIO) {
        a |= RH_A_NOCP;
        a &= ~(RH_A_POTPGT | RH_A_NPS | RH_A_PSM | RH_A_OCPM);
    } else if (ohci->flags & (OHCI_QUIRK_AMD756 | OHCI_QUIRK_HUB_POWER)) {
        a |= RH_A_NPS;
    }
    ohci_writel(ohci, a, OHCI_RH_A);
    ohci_writel(ohci, RH_HS_LPSC, OHCI_RH_STATUS);
    ohci_writel(ohci, (a & RH_A_NPS) ? 0 : RH_B_PPCM, OHCI_RH_B);
    (void)ohci_readl(ohci, OHCI_CONTROL);

    ohci->next_statechange = jiffies + msecs_to_jiffies(300);
    spin_unlock_irqrestore(&ohci->lock, flags);
    // Power-on to power-good, in 2 ms units.
    msleep(((a >> 23) & 0x1fe));
    return 0;
}

void ohci_stop(usb_hcd *hcd)
{
    ohci_hcd *ohci = hcd_to_ohci(hcd);
    ohci_dump(ohci);
    if (ohci->hcca) {
        timer_delete_sync(&ohci->io_watchdog);
        ohci->prev_frame_no = IO_WATCHDOG_OFF;
    }
    ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRDISABLE);
    ohci_usb_reset(ohci);
    if (hcd->irq) {
        free_irq(hcd->irq, hcd);
        hcd->irq = 0;
    }
    ohci_mem_cleanup(ohci);
    if (ohci->hcca) {
        dma_free_coherent(hcd->self.controller, sizeof(ohci_hcca), ohci->hcca, ohci->hcca_dma);
        ohci->hcca = nullptr;
        ohci->hcca_dma = 0;
    }
}

void _ohci_shutdown(usb_hcd *hcd)
{
    ohci_hcd *ohci = hcd_to_ohci(hcd);
    ohci_writel(ohci, ~0u, OHCI_INTRDISABLE);
    ohci_writel(ohci, OHCI_HCR, OHCI_CMDSTATUS);
    (void)ohci_readl(ohci, OHCI_CMDSTATUS);
    udelay(10);
    ohci_writel(ohci, ohci->fminterval, OHCI_FMINTERVAL);
    ohci->rh_state = OHCI_RH_HALTED;
}

void ohci_shutdown(usb_hcd *hcd)
{
    ohci_hcd *ohci = hcd_to_ohci(hcd);
    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    _ohci_shutdown(hcd);
    spin_unlock_irqrestore(&ohci->lock, flags);
}

int ohci_setup(usb_hcd *hcd)
{
    ohci_hcd *ohci = hcd_to_ohci(hcd);
    ohci->next_statechange = jiffies;
    INIT_LIST_HEAD(&ohci->pending);
    INIT_LIST_HEAD(&ohci->eds_in_use);
    return ohci_init(ohci);
}

int ohci_start(usb_hcd *hcd)
{
    ohci_hcd *ohci = hcd_to_ohci(hcd);
    int ret = ohci_run(ohci);
    if (ret < 0) {
        dev_err(ohci_dev(ohci), "can't start\n");
        ohci_stop(hcd);
    }
    return ret;
}

// ---- Controller death -----------------------------------------------------------------------------

// A dead controller touches its schedule no more: every URB still queued is unlinked with
// -ESHUTDOWN and given back at once, the halted state letting the unlink path skip the wait
// for the frame.  Lock held.
static void ohci_give_back_all(ohci_hcd *ohci)
{
    usb_hcd *hcd = ohci_to_hcd(ohci);
    for (urb_priv *priv : list_entries(&ohci->pending, &urb_priv::pending)) {
        urb *u = priv->tds[0] ? priv->tds[0]->u : nullptr;
        for (unsigned i = 0; !u && i < priv->length; i++)
            u = priv->tds[i]->u;
        if (u && !u->unlinked && usb_hcd_check_unlink_urb(hcd, u, -ESHUTDOWN) == 0 && priv->edp->state == ED_OPER)
            start_ed_unlink(ohci, priv->edp);
    }
    for (ed *e : list_entries(&ohci->eds_in_use, &ed::in_use_list))
        if (e->state == ED_OPER)
            start_ed_unlink(ohci, e);
    ohci_work(ohci);
}

static void ohci_died(ohci_hcd *ohci)
{
    ohci->rh_state = OHCI_RH_HALTED;
    usb_hc_died(ohci_to_hcd(ohci));
    ohci_give_back_all(ohci);
}

// ---- The interrupt handler ------------------------------------------------------------------------

irqreturn_t ohci_irq(usb_hcd *hcd)
{
    ohci_hcd *ohci = hcd_to_ohci(hcd);
    u32 ints = ohci_readl(ohci, OHCI_INTRSTATUS);
    for (;;) {
        if (ints == ~0u) {
            // The controller is gone.
            dev_dbg(ohci_dev(ohci), "device removed!\n");
            spin_lock(&ohci->lock);
            ohci_died(ohci);
            spin_unlock(&ohci->lock);
            return IRQ_HANDLED;
        }
        ints &= ohci_readl(ohci, OHCI_INTRENABLE);
        if (ints == 0 || ohci->rh_state == OHCI_RH_HALTED)
            return IRQ_NONE;

        if (ints & OHCI_INTR_UE) {
            dev_err(ohci_dev(ohci), "OHCI Unrecoverable Error, disabled\n");
            // The error stays latched: stop the line before anything else.
            ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRDISABLE);
            spin_lock(&ohci->lock);
            ohci_died(ohci);
            spin_unlock(&ohci->lock);
            ohci_dump(ohci);
            ohci_usb_reset(ohci);
        }
        if (ints & OHCI_INTR_RHSC) {
            ohci->next_statechange = jiffies + msecs_to_jiffies(300);
            ohci_writel(ohci, OHCI_INTR_RD | OHCI_INTR_RHSC, OHCI_INTRSTATUS);
            // Polling takes over until the root hub has nothing more to report.
            ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRDISABLE);
            usb_hcd_poll_rh_status(hcd);
        } else if (ints & OHCI_INTR_RD) {
            ohci_writel(ohci, OHCI_INTR_RD, OHCI_INTRSTATUS);
            set_bit(HCD_FLAG_POLL_RH, &hcd->flags);
        }

        spin_lock(&ohci->lock);
        if (ints & OHCI_INTR_WDH)
            update_done_list(ohci);
        ohci_work(ohci);
        if ((ints & OHCI_INTR_SF) && !ohci->ed_rm_list && ohci->rh_state == OHCI_RH_RUNNING)
            ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRDISABLE);
        if (ohci->rh_state == OHCI_RH_RUNNING) {
            ohci_writel(ohci, ints, OHCI_INTRSTATUS);
            if (ints & OHCI_INTR_WDH)
                ++ohci->wdh_cnt;
            ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRENABLE);
            (void)ohci_readl(ohci, OHCI_CONTROL);
        }
        spin_unlock(&ohci->lock);

        if (ohci->rh_state == OHCI_RH_HALTED)
            return IRQ_HANDLED;
        ints = ohci_readl(ohci, OHCI_INTRSTATUS);
        if (ints != ~0u && !(ints & ohci_readl(ohci, OHCI_INTRENABLE)))
            return IRQ_HANDLED;
    }
}

// ---- The I/O watchdog -------------------------------------------------------------------------------

static void ohci_declare_dead(ohci_hcd *ohci)
{
    usb_hcd *hcd = ohci_to_hcd(ohci);
    usb_hc_died(hcd);
    ohci_dump(ohci);
    _ohci_shutdown(hcd);
    ohci_give_back_all(ohci);
}

void io_watchdog_func(timer_list *t)
{
    ohci_hcd *ohci = container_of(t, ohci_hcd, io_watchdog);
    bool takeback_all_pending = false;
    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);

    u32 status = ohci_readl(ohci, OHCI_INTRSTATUS);
    if (!(status & OHCI_INTR_WDH) && ohci->wdh_cnt == ohci->prev_wdh_cnt) {
        if (ohci->prev_donehead) {
            dev_err(ohci_dev(ohci), "HcDoneHead not written back; disabled\n");
            ohci_declare_dead(ohci);
            goto done;
        }
        takeback_all_pending = true;
    }

    {
        for (ed *e : list_entries(&ohci->eds_in_use, &ed::in_use_list)) {
            // A TD the controller passed two write-backs ago and never handed back is
            // taken back now (all of them when nothing was written back at all).
            td *t1 = e->pending_td;
            if (t1 && (takeback_all_pending || int(ohci->wdh_cnt - e->takeback_wdh_cnt) >= 0))
                add_to_done_list(ohci, t1); // forgets it as pending
            // The last TD the controller's head pointer has moved past, if any.
            u32 head = hc32_to_cpup(ohci, &e->hw->hwHeadP) & TD_MASK;
            td *prev = nullptr;
            for (td *it : list_entries(&e->td_list, &td::td_list)) {
                if (it->td_dma == head)
                    break;
                if (!(hc32_to_cpup(ohci, &it->hw->hwINFO) & TD_DONE))
                    prev = it;
            }
            if (prev && prev != e->pending_td) {
                e->pending_td = prev;
                e->takeback_wdh_cnt = ohci->wdh_cnt + 2;
            }
        }
    }

    ohci_work(ohci);

    if (ohci->rh_state == OHCI_RH_RUNNING) {
        unsigned frame_no = ohci_frame_no(ohci);
        if (frame_no == ohci->prev_frame_no) {
            bool active = false;
            for (unsigned i = 0; i < ohci->num_ports; i++) {
                u32 ps = ohci_readl(ohci, ohci_portstatus(i));
                if ((ps & RH_PS_PES) && !(ps & RH_PS_PSS)) {
                    active = true;
                    break;
                }
            }
            if (active) {
                dev_err(ohci_dev(ohci), "frame counter not updating; disabled\n");
                ohci_declare_dead(ohci);
                goto done;
            }
        }
        if (!list_empty(&ohci->eds_in_use)) {
            ohci->prev_frame_no = frame_no;
            ohci->prev_wdh_cnt = ohci->wdh_cnt;
            ohci->prev_donehead = ohci_readl(ohci, OHCI_DONEHEAD);
            mod_timer(&ohci->io_watchdog, jiffies + msecs_to_jiffies(IO_WATCHDOG_DELAY_MS));
            goto done_locked;
        }
    }
done:
    ohci->prev_frame_no = IO_WATCHDOG_OFF;
done_locked:
    spin_unlock_irqrestore(&ohci->lock, flags);
}

// ---- The driver template ---------------------------------------------------------------------------

const hc_driver ohci_hc_driver = {
    .description = "ohci_hcd",
    .product_desc = "OHCI Host Controller",
    .hcd_priv_size = sizeof(ohci_hcd),
    .irq = ohci_irq,
    .flags = HCD_MEMORY | HCD_DMA | HCD_USB11,
    .reset = ohci_setup,
    .start = ohci_start,
    .stop = ohci_stop,
    .shutdown = ohci_shutdown,
    .get_frame_number = ohci_get_frame,
    .urb_enqueue = ohci_urb_enqueue,
    .urb_dequeue = ohci_urb_dequeue,
    .endpoint_disable = ohci_endpoint_disable,
    .hub_status_data = ohci_hub_status_data,
    .hub_control = ohci_hub_control,
};

void ohci_init_driver(hc_driver *drv, const ohci_driver_overrides *over)
{
    *drv = ohci_hc_driver;
    if (over) {
        drv->product_desc = over->product_desc;
        drv->hcd_priv_size += over->extra_priv_size;
        if (over->reset)
            drv->reset = over->reset;
    }
}

} // namespace vorel

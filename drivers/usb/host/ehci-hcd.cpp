// The EHCI controller core: register access, set-up, halt, reset, start and stop, the interrupt
// handler and the schedule scan, controller death, the timer that carries every delayed action
// of the driver, and the descriptor pools.  Everything runs under the driver's one spin lock.
#include "ehci.h"

#include <asm/delay.h>
#include <asm/io.h>

#include <vorel/bug.h>
#include <vorel/delay.h>
#include <vorel/dma-mapping.h>
#include <vorel/dmapool.h>
#include <vorel/errno.h>
#include <vorel/interrupt.h>
#include <vorel/kernel.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>
#include <vorel/rwsem.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>

namespace vorel {

// Base-2 logarithm of the interrupt threshold in microframes: 0 to 6 give 1 to 64. ehci_init
// replaces any other value by 0, for every controller set up later too, since the variable is
// shared.
int log2_irq_thresh = 0;
module_param_named("ehci_hcd.", log2_irq_thresh, log2_irq_thresh, int, 0444);
// Zero leaves park mode off. Other values are capped at 3 and take effect only on controllers that
// report the capability.
unsigned park = 0;
module_param_named("ehci_hcd.", park, park, uint, 0444);
bool ignore_oc = false;
module_param_named("ehci_hcd.", ignore_oc, ignore_oc, bool, 0444);

// ---- Register access --------------------------------------------------------------------------

static volatile u32 __iomem *reg_at(void *base, unsigned offset)
{
    return reinterpret_cast<volatile u32 __iomem *>(static_cast<char *>(base) + offset);
}

// in_be32 loads a big-endian word, so a little-endian register needs the swap: a register holding
// 1 loads as 0x01000000 and swab32 turns it back into 1. The barriers keep the read after earlier
// memory accesses and ahead of what follows.
static u32 ehci_raw_read(const ehci_hcd *ehci, void *base, unsigned offset)
{
    mb();
    u32 v = ehci->big_endian_mmio ? in_be32(reg_at(base, offset)) : swab32(in_be32(reg_at(base, offset)));
    isync();
    return v;
}

u32 ehci_readl(const ehci_hcd *ehci, unsigned offset) { return ehci_raw_read(ehci, ehci->regs, offset); }
u32 ehci_cap_readl(const ehci_hcd *ehci, unsigned offset) { return ehci_raw_read(ehci, ehci->caps, offset); }

void ehci_writel(const ehci_hcd *ehci, u32 val, unsigned offset)
{
    // Descriptors written to memory must be visible to the controller before the register write
    // that makes it look at them.
    mb();
    if (ehci->big_endian_mmio)
        out_be32(reg_at(ehci->regs, offset), val);
    else
        out_be32(reg_at(ehci->regs, offset), swab32(val));
}

// Busy-waits until the masked bits equal done, so it suits short waits. wait_us counts the 1 us
// delays and leaves out the time of the reads themselves.
int ehci_handshake(ehci_hcd *ehci, unsigned reg, u32 mask, u32 done, int wait_us)
{
    for (int i = 0;; i++) {
        u32 v = ehci_readl(ehci, reg);
        // All ones is what reads return once the controller is gone. This test comes first because
        // all ones would also satisfy a wait for a set bit such as STS_HALT.
        if (v == ~0u)
            return -ENODEV;
        if ((v & mask) == done)
            return 0;
        // The limit is tested after the read, so the register is sampled once more after the last
        // delay: wait_us of 2 gives three reads, and 0 gives one.
        if (i >= wait_us)
            return -ETIMEDOUT;
        udelay(1);
    }
}

// ---- Timer events -----------------------------------------------------------------------------

// Delays of the events, in nanoseconds.
static const u64 event_delays_ns[EHCI_HRTIMER_NUM_EVENTS] = {
    1 * NSEC_PER_MSEC,   // POLL_ASS
    1 * NSEC_PER_MSEC,   // POLL_PSS
    1 * NSEC_PER_MSEC,   // POLL_DEAD
    1125 * NSEC_PER_USEC, // UNLINK_INTR
    2 * NSEC_PER_MSEC,   // FREE_ITDS
    2 * NSEC_PER_MSEC,   // ACTIVE_UNLINK
    5 * NSEC_PER_MSEC,   // START_UNLINK_INTR
    6 * NSEC_PER_MSEC,   // ASYNC_UNLINKS
    10 * NSEC_PER_MSEC,  // IAA_WATCHDOG
    10 * NSEC_PER_MSEC,  // DISABLE_PERIODIC
    15 * NSEC_PER_MSEC,  // DISABLE_ASYNC
    100 * NSEC_PER_MSEC, // IO_WATCHDOG
};

// One hrtimer serves all events. They are numbered by rising delay, and the timer is armed for the
// lowest-numbered event requested. The caller holds the driver lock.
void ehci_enable_event(ehci_hcd *ehci, unsigned event, bool resched)
{
    ktime_t *timeout = &ehci->hr_timeouts[event];
    // With resched false the earlier deadline stands, which lets the timer function put back an
    // event that is not due yet without postponing it.
    if (resched)
        *timeout = ktime_add_ns(ktime_get(), event_delays_ns[event]);
    ehci->enabled_hrtimer_events |= 1u << event;
    // A higher-numbered event is just recorded, as the timer fires earlier anyway. With the 100 ms
    // I/O watchdog pending, a 1 ms poll request moves the timer forward, and that expiry re-arms
    // the watchdog with its old deadline.
    if (event < ehci->next_hrtimer_event) {
        ehci->next_hrtimer_event = event;
        hrtimer_start_range_ns(&ehci->hrtimer, *timeout, NSEC_PER_MSEC, HRTIMER_MODE_ABS);
    }
}

static void ehci_handle_io_watchdog(ehci_hcd *ehci) { ehci_work(ehci); }

// Indexed by event number, so the order must match event_delays_ns.
static void (*const event_handlers[EHCI_HRTIMER_NUM_EVENTS])(ehci_hcd *) = {
    ehci_poll_ASS,
    ehci_poll_PSS,
    ehci_handle_controller_death,
    ehci_handle_intr_unlinks,
    end_free_itds,
    end_unlink_async,
    ehci_handle_start_intr_unlinks,
    unlink_empty_async,
    ehci_iaa_watchdog,
    ehci_disable_PSE,
    ehci_disable_ASE,
    ehci_handle_io_watchdog,
};

static hrtimer_restart ehci_hrtimer_func(hrtimer *t)
{
    ehci_hcd *ehci = container_of(t, ehci_hcd, hrtimer);
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    unsigned events = ehci->enabled_hrtimer_events;
    // The pending set is taken over and cleared before any handler runs, so a handler can request
    // events again, its own included. With next_hrtimer_event at no event, the first such request
    // arms the timer.
    ehci->enabled_hrtimer_events = 0;
    ehci->next_hrtimer_event = EHCI_HRTIMER_NO_EVENT;
    ktime_t now = ktime_get();
    for (unsigned e = 0; e < EHCI_HRTIMER_NUM_EVENTS; e++) {
        if (!(events & (1u << e)))
            continue;
        if (!ktime_before(now, ehci->hr_timeouts[e]))
            event_handlers[e](ehci);
        else
            ehci_enable_event(ehci, e, false);
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
    // ehci_enable_event has already started the timer again if an event is still wanted.
    return HRTIMER_NORESTART;
}

// ---- Memory -----------------------------------------------------------------------------------

ehci_qtd *ehci_qtd_alloc(ehci_hcd *ehci, gfp_t flags)
{
    dma_addr_t dma;
    auto *qtd = static_cast<ehci_qtd *>(dma_pool_alloc(ehci->qtd_pool, flags, &dma));
    if (!qtd)
        return nullptr;
    ehci_zero_words(qtd, sizeof(*qtd));
    qtd->qtd_dma = dma;
    // The qTD starts out halted with both links terminated, so the controller finds nothing to
    // execute or follow until it is filled in.
    qtd->hw.hw_token = cpu_to_hc32(QTD_STS_HALT);
    qtd->hw.hw_next = cpu_to_hc32(EHCI_LIST_END);
    qtd->hw.hw_alt_next = cpu_to_hc32(EHCI_LIST_END);
    INIT_LIST_HEAD(&qtd->qtd_list);
    return qtd;
}

void ehci_qtd_free(ehci_hcd *ehci, ehci_qtd *qtd) { dma_pool_free(ehci->qtd_pool, qtd, qtd->qtd_dma); }

// A queue head has two parts: the software part from kzalloc and the hardware part from the DMA
// pool. It also owns a dummy qTD, which qh_destroy returns with it.
ehci_qh *ehci_qh_alloc(ehci_hcd *ehci, gfp_t flags)
{
    auto *qh = static_cast<ehci_qh *>(kzalloc(sizeof(ehci_qh), flags));
    if (!qh)
        return nullptr;
    qh->hw = static_cast<ehci_qh_hw *>(dma_pool_alloc(ehci->qh_pool, flags, &qh->qh_dma));
    if (!qh->hw)
        goto fail;
    ehci_zero_words(qh->hw, sizeof(*qh->hw));
    INIT_LIST_HEAD(&qh->qtd_list);
    INIT_LIST_HEAD(&qh->unlink_node);
    INIT_LIST_HEAD(&qh->intr_node);
    INIT_LIST_HEAD(&qh->ps.ps_list);
    qh->dummy = ehci_qtd_alloc(ehci, flags);
    if (!qh->dummy) {
        dma_pool_free(ehci->qh_pool, qh->hw, qh->qh_dma);
        goto fail;
    }
    return qh;
fail:
    kfree(qh);
    return nullptr;
}

void qh_destroy(ehci_hcd *ehci, ehci_qh *qh)
{
    // A queue head must have no qTDs queued and no successor in the schedule. Callers therefore
    // clear qh_next first.
    BUG_ON(!list_empty(&qh->qtd_list) || qh->qh_next);
    if (qh->dummy)
        ehci_qtd_free(ehci, qh->dummy);
    // The software part holds the hardware part's address and DMA handle, so it is freed last.
    dma_pool_free(ehci->qh_pool, qh->hw, qh->qh_dma);
    kfree(qh);
}

// Also undoes a half-finished ehci_mem_init, so each resource may still be null. Queue heads go
// before the pools their memory came from, and the pointers are cleared so that a second call
// finds nothing left to free.
void ehci_mem_cleanup(ehci_hcd *ehci)
{
    if (ehci->async)
        qh_destroy(ehci, ehci->async);
    ehci->async = nullptr;
    if (ehci->dummy)
        qh_destroy(ehci, ehci->dummy);
    ehci->dummy = nullptr;
    dma_pool_destroy(ehci->qtd_pool);
    ehci->qtd_pool = nullptr;
    dma_pool_destroy(ehci->qh_pool);
    ehci->qh_pool = nullptr;
    dma_pool_destroy(ehci->itd_pool);
    ehci->itd_pool = nullptr;
    dma_pool_destroy(ehci->sitd_pool);
    ehci->sitd_pool = nullptr;
    if (ehci->periodic)
        dma_free_coherent(ehci_to_hcd(ehci)->self.sysdev, ehci->periodic_size * sizeof(le32), ehci->periodic,
                          ehci->periodic_dma);
    ehci->periodic = nullptr;
    kfree(ehci->pshadow);
    ehci->pshadow = nullptr;
}

static int ehci_mem_init(ehci_hcd *ehci, gfp_t flags)
{
    device *dev = ehci_to_hcd(ehci)->self.sysdev;
    // Alignment to 32 bytes leaves the low five address bits free for the type and terminate bits
    // of a link. The 4096 boundary keeps a descriptor from crossing a page, which the controller
    // does not allow.
    ehci->qtd_pool = dma_pool_create("ehci_qtd", dev, EHCI_QTD_POOL_SIZE, 32, 4096);
    ehci->qh_pool = dma_pool_create("ehci_qh", dev, EHCI_QH_POOL_SIZE, 32, 4096);
    ehci->itd_pool = dma_pool_create("ehci_itd", dev, EHCI_ITD_POOL_SIZE, 32, 4096);
    ehci->sitd_pool = dma_pool_create("ehci_sitd", dev, EHCI_SITD_POOL_SIZE, 32, 4096);
    if (!ehci->qtd_pool || !ehci->qh_pool || !ehci->itd_pool || !ehci->sitd_pool)
        goto fail;
    ehci->async = ehci_qh_alloc(ehci, flags);
    if (!ehci->async)
        goto fail;
    ehci->periodic = static_cast<le32 *>(
        dma_alloc_coherent(dev, ehci->periodic_size * sizeof(le32), &ehci->periodic_dma, flags));
    if (!ehci->periodic)
        goto fail;
    // For controllers with this setting, empty frames point to an idle queue head instead of
    // holding an end marker. Its own links are all terminated, so the controller finds no work
    // there.
    if (ehci->use_dummy_qh) {
        ehci->dummy = ehci_qh_alloc(ehci, flags);
        if (!ehci->dummy)
            goto fail;
        ehci_qh_hw *hw = ehci->dummy->hw;
        hw->hw_next = cpu_to_hc32(EHCI_LIST_END);
        hw->hw_qtd_next = cpu_to_hc32(EHCI_LIST_END);
        hw->hw_alt_next = cpu_to_hc32(EHCI_LIST_END);
        ehci->dummy->hw = hw;
        for (unsigned i = 0; i < ehci->periodic_size; i++)
            ehci->periodic[i] = cpu_to_hc32(QH_NEXT(u32(ehci->dummy->qh_dma)));
    } else {
        for (unsigned i = 0; i < ehci->periodic_size; i++)
            ehci->periodic[i] = cpu_to_hc32(EHCI_LIST_END);
    }
    // One software entry for each frame, parallel to the hardware list.
    ehci->pshadow = static_cast<ehci_shadow *>(kcalloc(ehci->periodic_size, sizeof(ehci_shadow), flags));
    if (!ehci->pshadow)
        goto fail;
    return 0;
fail:
    ehci_mem_cleanup(ehci);
    return -ENOMEM;
}

// ---- Halt, reset, set-up ----------------------------------------------------------------------

int ehci_halt(ehci_hcd *ehci)
{
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    ehci_writel(ehci, 0, EHCI_USBINTR);
    // The cached command loses the run bit as well, or a later write of ehci->command would start
    // the controller again.
    ehci->command &= ~CMD_RUN;
    u32 temp = ehci_readl(ehci, EHCI_USBCMD);
    // The doorbell bit is dropped from the value read back, so that this write does not ring it.
    temp &= ~(CMD_RUN | CMD_IAAD);
    ehci_writel(ehci, temp, EHCI_USBCMD);
    spin_unlock_irqrestore(&ehci->lock, flags);
    usb_hcd *hcd = ehci_to_hcd(ehci);
    // Waits for a handler still running on another CPU. This must follow the unlock because
    // ehci_irq takes the same lock. During set-up irq may still be 0, and then there is no handler
    // to wait for.
    if (hcd->irq)
        synchronize_irq(hcd->irq);
    return ehci_handshake(ehci, EHCI_USBSTS, STS_HALT, STS_HALT, 2000);
}

// The controller must be halted beforehand; ehci_setup and ehci_stop call ehci_halt first.
int ehci_reset(ehci_hcd *ehci)
{
    u32 command = ehci_readl(ehci, EHCI_USBCMD);
    command |= CMD_RESET;
    ehci_writel(ehci, command, EHCI_USBCMD);
    ehci->rh_state = EHCI_RH_HALTED;
    ehci->next_statechange = jiffies;
    // The controller clears the reset bit itself when it has finished, within 250 ms at most.
    int retval = ehci_handshake(ehci, EHCI_USBCMD, CMD_RESET, 0, 250 * 1000);
    // A reset discards register settings, so these are written after it.
    if (ehci->has_hostpc) {
        ehci_writel(ehci, 0x23, EHCI_USBMODE_EX);
        ehci_writel(ehci, 0x80000, EHCI_TXFILL);
    }
    if (retval)
        return retval;
    ehci->port_c_suspend = ehci->suspended_ports = ehci->resuming_ports = 0;
    return retval;
}

// Waits for the schedules to follow their enables, then switches both off.
void ehci_quiesce(ehci_hcd *ehci)
{
    if (ehci->rh_state != EHCI_RH_RUNNING)
        return;
    // The enable bits sit ten places below their status bits: CMD_ASE is bit 5 and STS_ASS bit 15,
    // CMD_PSE is bit 4 and STS_PSS bit 14. With only the async schedule enabled, 0x20 becomes
    // 0x8000.
    u32 mask = (ehci->command << 10) & (STS_ASS | STS_PSS);
    // An enable bit may be changed only once the status agrees with it. After 2 ms the switch-off
    // goes ahead regardless.
    ehci_handshake(ehci, EHCI_USBSTS, STS_ASS | STS_PSS, mask, 2000);
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    ehci->command &= ~(CMD_ASE | CMD_PSE);
    ehci_writel(ehci, ehci->command, EHCI_USBCMD);
    spin_unlock_irqrestore(&ehci->lock, flags);
    ehci_handshake(ehci, EHCI_USBSTS, STS_ASS | STS_PSS, 0, 2000);
}

void ehci_port_power(ehci_hcd *ehci, int portnum, bool enable)
{
    unsigned reg = ehci_portsc(unsigned(portnum));
    // The change bits are cleared by writing 1, so they are masked out; writing them back as read
    // would acknowledge changes nobody has handled.
    u32 temp = ehci_readl(ehci, reg) & ~PORT_RWC_BITS;
    if (enable)
        ehci_writel(ehci, temp | PORT_POWER, reg);
    else
        ehci_writel(ehci, temp & ~PORT_POWER, reg);
    usb_hcd *hcd = ehci_to_hcd(ehci);
    if (hcd->driver->port_power)
        hcd->driver->port_power(hcd, portnum, enable);
}

void ehci_silence_controller(ehci_hcd *ehci)
{
    ehci_halt(ehci);
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    ehci->rh_state = EHCI_RH_HALTED;
    for (int port = int(HCS_N_PORTS(ehci->hcs_params)) - 1; port >= 0; port--) {
        // The lock is dropped because ehci_port_power may call the host driver's own port_power
        // hook.
        spin_unlock_irqrestore(&ehci->lock, flags);
        ehci_port_power(ehci, port, false);
        spin_lock_irqsave(&ehci->lock, flags);
        // Acknowledges the port's pending changes and writes zero to all its other bits.
        ehci_writel(ehci, PORT_RWC_BITS, ehci_portsc(unsigned(port)));
    }
    // A zero flag hands the ports to the companion controllers. The read after it pushes the write
    // out to the device.
    ehci_writel(ehci, 0, EHCI_CONFIGFLAG);
    ehci_readl(ehci, EHCI_CONFIGFLAG);
    spin_unlock_irqrestore(&ehci->lock, flags);
}

void ehci_shutdown(usb_hcd *hcd)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    // ehci_setup sets sbrn just after it has located the registers, so zero means there is no
    // register base to use yet.
    if (!ehci->sbrn)
        return;
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    ehci->shutdown = true;
    ehci->rh_state = EHCI_RH_STOPPING;
    ehci->enabled_hrtimer_events = 0;
    spin_unlock_irqrestore(&ehci->lock, flags);
    ehci_silence_controller(ehci);
    // Cancelling waits for a running timer function, which takes the lock, so the lock must not be
    // held here. The schedules' memory stays allocated.
    hrtimer_cancel(&ehci->hrtimer);
}

// Prepares the software state and the schedules. The command value is put together here but
// reaches the register only in ehci_run.
static int ehci_init(usb_hcd *hcd)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    spin_lock_init(&ehci->lock);
    ehci->need_io_watchdog = 1;
    hrtimer_setup(&ehci->hrtimer, ehci_hrtimer_func, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    ehci->next_hrtimer_event = EHCI_HRTIMER_NO_EVENT;

    u32 hcc_params = ehci_cap_readl(ehci, 0x08);
    ehci->uframe_periodic_max = 100;
    INIT_LIST_HEAD(&ehci->async_unlink);
    INIT_LIST_HEAD(&ehci->async_idle);
    INIT_LIST_HEAD(&ehci->intr_unlink_wait);
    INIT_LIST_HEAD(&ehci->intr_unlink);
    INIT_LIST_HEAD(&ehci->intr_qh_list);
    INIT_LIST_HEAD(&ehci->cached_itd_list);
    INIT_LIST_HEAD(&ehci->cached_sitd_list);
    INIT_LIST_HEAD(&ehci->tt_list);

    // A programmable frame list is shortened to 512 entries; otherwise the fixed length of 1024
    // applies. The command value below must carry the matching size bits.
    ehci->periodic_size = HCC_PGM_FRAMELISTLEN(hcc_params) ? 512 : 1024;
    int retval = ehci_mem_init(ehci, GFP_KERNEL);
    if (retval < 0)
        return retval;

    // The number of microframes ahead of the current one that the controller may already have
    // fetched. A threshold of 1 gives 3; controllers that cache a whole frame are marked by 0.
    ehci->i_thresh = HCC_ISOC_CACHE(hcc_params) ? 0 : 2 + HCC_ISOC_THRES(hcc_params);

    // The async ring's head: a halted QH linked to itself, head of reclamation.
    ehci->async->qh_next = nullptr;
    ehci_qh_hw *hw = ehci->async->hw;
    hw->hw_next = cpu_to_hc32(QH_NEXT(u32(ehci->async->qh_dma)));
    hw->hw_info1 = cpu_to_hc32(QH_HEAD);
    hw->hw_token = cpu_to_hc32(QTD_STS_HALT);
    hw->hw_qtd_next = cpu_to_hc32(EHCI_LIST_END);
    ehci->async->qh_state = QH_STATE_LINKED;
    hw->hw_alt_next = cpu_to_hc32(QTD_NEXT(u32(ehci->async->dummy->qtd_dma)));

    if (log2_irq_thresh < 0 || log2_irq_thresh > 6)
        log2_irq_thresh = 0;
    // The interrupt threshold field starts at bit 16: a logarithm of 3 puts 8 there, which is 8
    // microframes or 1 ms between interrupts at most.
    u32 temp = 1u << (16 + log2_irq_thresh);
    if (HCC_PER_PORT_CHANGE_EVENT(hcc_params)) {
        ehci->has_ppcd = 1;
        temp |= CMD_PPCEE;
    }
    if (HCC_CANPARK(hcc_params) && park) {
        // The count occupies bits 8 and 9, hence the cap: a setting of 5 becomes 3 and adds 0x300.
        park = park < 3 ? park : 3;
        temp |= CMD_PARK | (park << 8);
    }
    if (HCC_PGM_FRAMELISTLEN(hcc_params))
        temp |= 1u << 2; // 512 frames
    ehci->command = temp;

    if (!hcd->localmem_pool)
        hcd->self.sg_tablesize = ~0u;
    // All ones cannot equal the address of a descriptor, since those are aligned to 32 bytes.
    ehci->old_current = cpu_to_hc32(~0u);
    return 0;
}

int ehci_setup(usb_hcd *hcd)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    // The operational registers follow the capability registers, whose length is in the first of
    // them. The caller must have set caps, and ehci_readl and ehci_writel are usable only from
    // here on.
    ehci->regs = static_cast<char *>(ehci->caps) + HC_LENGTH(ehci_cap_readl(ehci, 0));
    ehci->hcs_params = ehci_cap_readl(ehci, 0x04);
    // The release number in BCD: 0x20 is printed as 2.0 by ehci_run.
    ehci->sbrn = 0x20;
    int retval = ehci_init(hcd);
    if (retval)
        return retval;
    retval = ehci_halt(ehci);
    if (retval) {
        // A failing ehci_init has already released its memory, so clean-up is needed only from
        // this step on.
        ehci_mem_cleanup(ehci);
        return retval;
    }
    ehci_reset(ehci);
    return 0;
}

// ---- Start and stop ---------------------------------------------------------------------------

int ehci_run(usb_hcd *hcd)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    hcd->uses_new_polling = 1;

    // The reset in ehci_setup cleared the schedule addresses, so they are written before the run
    // bit is set.
    ehci_writel(ehci, u32(ehci->periodic_dma), EHCI_FRAME_LIST);
    ehci_writel(ehci, u32(ehci->async->qh_dma), EHCI_ASYNC_NEXT);
    u32 hcc_params = ehci_cap_readl(ehci, 0x08);
    // The upper 32 address bits are zero for every structure, in line with the casts to u32 used
    // for the DMA addresses.
    if (HCC_64BIT_ADDR(hcc_params))
        ehci_writel(ehci, 0, EHCI_SEGMENT);
    // Both schedules start switched off, and the one-shot reset and doorbell bits must not be
    // triggered by this or later writes of the cached command.
    ehci->command &= ~(CMD_LRESET | CMD_IAAD | CMD_PSE | CMD_ASE | CMD_RESET);
    ehci->command |= CMD_RUN;
    ehci_writel(ehci, ehci->command, EHCI_USBCMD);

    // Routing the ports here must not race a port reset of the hub driver.
    down_write(&port_reset_rwsem);
    ehci->rh_state = EHCI_RH_RUNNING;
    ehci_writel(ehci, FLAG_CF, EHCI_CONFIGFLAG);
    // Reading back pushes the writes out, so that the 5 ms delay starts when the ports have really
    // been switched over.
    ehci_readl(ehci, EHCI_USBCMD);
    msleep(5);
    // On these controllers the run bit itself is polled instead of the halted status.
    int rc = ehci->is_aspeed ? ehci_handshake(ehci, EHCI_USBCMD, CMD_RUN, 1, 100 * 1000)
                             : ehci_handshake(ehci, EHCI_USBSTS, STS_HALT, 0, 100 * 1000);
    up_write(&port_reset_rwsem);
    if (rc) {
        dev_err(ehci_dev(ehci), "USB %x.%x, controller refused to start: %d\n", ehci->sbrn >> 4, ehci->sbrn & 0xf,
                rc);
        return rc;
    }

    ehci->last_periodic_enable = ktime_get();
    u32 hciversion = HC_VERSION(ehci_cap_readl(ehci, 0));
    dev_info(ehci_dev(ehci), "USB %x.%x started, EHCI %x.%02x%s\n", ehci->sbrn >> 4, ehci->sbrn & 0xf,
             hciversion >> 8, hciversion & 0xff, (ignore_oc || ehci->spurious_oc) ? ", overcurrent ignored" : "");

    // Interrupts are enabled last, when the controller is known to run and the state that ehci_irq
    // tests is in place.
    ehci_writel(ehci, INTR_MASK, EHCI_USBINTR);
    create_sysfs_files(ehci);
    return 0;
}

void ehci_stop(usb_hcd *hcd)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    ehci->enabled_hrtimer_events = 0;
    spin_unlock_irqrestore(&ehci->lock, flags);
    // Must come before ehci_silence_controller, which sets the state to halted; ehci_quiesce does
    // nothing unless the state is running.
    ehci_quiesce(ehci);
    ehci_silence_controller(ehci);
    ehci_reset(ehci);
    hrtimer_cancel(&ehci->hrtimer);
    remove_sysfs_files(ehci);
    spin_lock_irqsave(&ehci->lock, flags);
    // Runs with the lock held and before ehci_mem_cleanup destroys the descriptor pools.
    end_free_itds(ehci);
    spin_unlock_irqrestore(&ehci->lock, flags);
    ehci_mem_cleanup(ehci);
    ehci_readl(ehci, EHCI_USBSTS);
}

// Switches a schedule on or off after its status has followed its enable: polled every 1 ms up
// to three times; a schedule without users is switched off only after the disable event's delay.
void ehci_poll_schedule(ehci_hcd *ehci, u32 enable, u32 status, int *poll_count, unsigned users, unsigned poll_event,
                        unsigned disable_event)
{
    if (ehci->rh_state != EHCI_RH_RUNNING)
        return;
    u32 want = (ehci->command & enable) ? status : 0;
    u32 actual = ehci_readl(ehci, EHCI_USBSTS) & status;
    // The count allows two more polls. On the third mismatch the test fails and the code goes on
    // as if the status had followed.
    if (want != actual && (*poll_count)++ < 2) {
        ehci_enable_event(ehci, poll_event, true);
        return;
    }
    *poll_count = 0;
    if (want == 0) {
        if (users > 0) {
            ehci->command |= enable;
            ehci_writel(ehci, ehci->command, EHCI_USBCMD);
            ehci_readl(ehci, EHCI_USBCMD);
        }
    } else if (users == 0) {
        // The delay spares the controller from switching the schedule off and on when new work
        // arrives soon.
        ehci_enable_event(ehci, disable_event, true);
    }
}

// ---- Completion and the scan ------------------------------------------------------------------

void ehci_urb_done(ehci_hcd *ehci, urb *u, int status)
{
    usb_hcd *hcd = ehci_to_hcd(ehci);
    if (usb_pipetype(u->pipe) == PIPE_INTERRUPT)
        hcd->self.bandwidth_int_reqs--;
    // In progress means no error was recorded, and a remote I/O error stands for a short read;
    // both are reported as success. An unlinked URB keeps the status it was given.
    if (!u->unlinked && (status == -EINPROGRESS || status == -EREMOTEIO))
        status = 0;
    usb_hcd_unlink_urb_from_ep(hcd, u);
    // The core's giveback runs the completion at once (no bottom half here): drop the lock.
    spin_unlock(&ehci->lock);
    usb_hcd_giveback_urb(hcd, u, status);
    spin_lock(&ehci->lock);
}

void turn_on_io_watchdog(ehci_hcd *ehci)
{
    // A pending watchdog is left alone, so steady traffic cannot keep pushing its deadline back.
    if (ehci->rh_state != EHCI_RH_RUNNING || (ehci->enabled_hrtimer_events & (1u << EHCI_HRTIMER_IO_WATCHDOG)))
        return;
    if (ehci->isoc_count > 0 || (ehci->need_io_watchdog && ehci->async_count + ehci->intr_count > 0))
        ehci_enable_event(ehci, EHCI_HRTIMER_IO_WATCHDOG, true);
}

void ehci_work(ehci_hcd *ehci)
{
    // ehci_urb_done drops the lock in mid-scan, so this function can be entered again. The inner
    // call only leaves a note, and the outer loop then makes another pass.
    if (ehci->scanning) {
        ehci->need_rescan = true;
        return;
    }
    ehci->scanning = true;
    do {
        ehci->need_rescan = false;
        if (ehci->async_count)
            scan_async(ehci);
        if (ehci->intr_count > 0)
            scan_intr(ehci);
        if (ehci->isoc_count > 0)
            scan_isoc(ehci);
    } while (ehci->need_rescan);
    ehci->scanning = false;
    turn_on_io_watchdog(ehci);
}

void ehci_handle_controller_death(ehci_hcd *ehci)
{
    if (!(ehci_readl(ehci, EHCI_USBSTS) & STS_HALT)) {
        // Five more polls, 1 ms apart, are allowed; the sixth check that finds the controller
        // still running gives up.
        if (ehci->died_poll_count++ < 5) {
            ehci_enable_event(ehci, EHCI_HRTIMER_POLL_DEAD, true);
            return;
        }
        dev_warn(ehci_dev(ehci), "Waited too long for the controller to stop, giving up\n");
    }
    ehci->rh_state = EHCI_RH_HALTED;
    ehci_writel(ehci, 0, EHCI_CONFIGFLAG);
    ehci_writel(ehci, 0, EHCI_USBINTR);
    // With the state now halted, this scan and the call after it deal with the URBs and async
    // unlinks still outstanding.
    ehci_work(ehci);
    end_unlink_async(ehci);
}

static void ehci_died(ehci_hcd *ehci)
{
    usb_hc_died(ehci_to_hcd(ehci));
    ehci->shutdown = true;
    ehci->rh_state = EHCI_RH_STOPPING;
    ehci->command &= ~(CMD_RUN | CMD_ASE | CMD_PSE);
    ehci_writel(ehci, ehci->command, EHCI_USBCMD);
    ehci_writel(ehci, 0, EHCI_USBINTR);
    ehci_handle_controller_death(ehci);
}

irqreturn_t ehci_irq(usb_hcd *hcd)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);

    u32 status = ehci_readl(ehci, EHCI_USBSTS);
    if (status == ~0u) {
        // The controller is gone.
        ehci->irqs_claimed++;
        dev_err(ehci_dev(ehci), "fatal error\n");
        ehci_died(ehci);
        spin_unlock_irqrestore(&ehci->lock, flags);
        return IRQ_HANDLED;
    }
    u32 masked = status & (INTR_MASK | STS_FLR);
    // The line may be shared, so an interrupt without a cause of ours is left to other handlers,
    // as is one that arrives after the halt.
    if (!masked || ehci->rh_state == EHCI_RH_HALTED) {
        spin_unlock_irqrestore(&ehci->lock, flags);
        return IRQ_NONE;
    }
    ehci->irqs_claimed++;
    u32 seen = 0;
    // Acknowledges and reads again until no enabled cause is left. With edge-triggered interrupts,
    // a cause arriving between the two would otherwise raise no new interrupt. The bits of all
    // passes are collected in seen.
    for (;;) {
        seen |= status;
        ehci_writel(ehci, masked, EHCI_USBSTS);
        status = ehci_readl(ehci, EHCI_USBSTS);
        if (status == ~0u) {
            dev_err(ehci_dev(ehci), "fatal error\n");
            ehci_died(ehci);
            spin_unlock_irqrestore(&ehci->lock, flags);
            return IRQ_HANDLED;
        }
        masked = status & (INTR_MASK | STS_FLR);
        if (!(status & INTR_MASK))
            break;
    }
    status = seen;
    ehci_readl(ehci, EHCI_USBCMD);

    bool bh = false, pcd = false;
    if (status & (STS_INT | STS_ERR)) {
        bh = true;
        // On controllers with this bug an error interrupt may hide a port change, so the ports are
        // checked as well.
        if ((status & STS_ERR) && ehci->has_ci_pec_bug)
            status |= STS_PCD;
    }
    if (status & STS_IAA) {
        ehci->enabled_hrtimer_events &= ~(1u << EHCI_HRTIMER_IAA_WATCHDOG);
        // The timer is still set for the cancelled watchdog. Moving the awaited number up by one
        // makes a new watchdog request count as earlier, so it re-arms the timer with its own
        // deadline.
        if (ehci->next_hrtimer_event == EHCI_HRTIMER_IAA_WATCHDOG)
            ++ehci->next_hrtimer_event;
        if (ehci->iaa_in_progress)
            end_iaa_cycle(ehci);
    }
    if (status & STS_PCD) {
        pcd = true;
        // Bits 16 and up flag the ports that changed: status 0x00040004 gives 4, so only port
        // index 2 is examined. Without this feature every port is looked at.
        u32 ppcd = status >> 16;
        for (int i = int(HCS_N_PORTS(ehci->hcs_params)); i-- > 0;) {
            if (ehci->has_ppcd && !(ppcd & (1u << i)))
                continue;
            if (test_bit(unsigned(i), &ehci->owned_ports))
                continue;
            u32 pstatus = ehci_readl(ehci, ehci_portsc(unsigned(i)));
            if (pstatus & PORT_OWNER)
                continue;
            // Picks a port that was suspended by the driver, is now resuming or out of suspend, is
            // still enabled and has no deadline running. This is a wakeup from the device side.
            if (!(test_bit(unsigned(i), &ehci->suspended_ports) && ((pstatus & PORT_RESUME) || !(pstatus & PORT_SUSPEND)) &&
                  (pstatus & PORT_PE) && ehci->reset_done[i] == 0))
                continue;
            // Resume signalling gets 40 ms; the root-hub timer is set to the same moment so that
            // the hub code looks at the port again.
            ehci->reset_done[i] = jiffies + msecs_to_jiffies(40);
            set_bit(unsigned(i), &ehci->resuming_ports);
            usb_hcd_start_port_resume(&hcd->self, i);
            mod_timer(&hcd->rh_timer, ehci->reset_done[i]);
        }
    }
    if (status & STS_FATAL) {
        dev_err(ehci_dev(ehci), "fatal error\n");
        ehci_died(ehci);
        // ehci_died has taken over, and ehci_handle_controller_death does the scan once the
        // controller has stopped or the wait is given up.
        bh = false;
    }
    if (bh)
        ehci_work(ehci);
    spin_unlock_irqrestore(&ehci->lock, flags);
    // Done after the unlock, since polling the root hub calls back into the driver for the port
    // status.
    if (pcd)
        usb_hcd_poll_rh_status(hcd);
    return IRQ_HANDLED;
}

int ehci_get_frame(usb_hcd *hcd)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    // The index register counts microframes, eight to a frame: 8200 is frame 1025, which is 1 in a
    // list of 1024.
    return int((ehci_readl(ehci, EHCI_FRINDEX) >> 3) % ehci->periodic_size);
}

} // namespace vorel

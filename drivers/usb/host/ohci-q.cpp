// The OHCI schedule: one endpoint descriptor per endpoint with its queue of transfer
// descriptors, control and bulk EDs on the two lists the controller walks, interrupt and
// isochronous EDs on the 32-branch tree hung from the HCCA's interrupt table with each
// branch's load kept at or under 900 us a frame.  URBs become TDs here, the done queue the
// controller writes back is turned into completions, halted endpoints are cleared, and EDs are
// unlinked (and seen to be out of the controller's sight a frame later) before they change.
#include "ohci.h"

#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/scatterlist.h>
#include <vorel/sched.h>
#include <vorel/slab.h>

namespace vorel {

// A general TD holds only a start and an end address and may cross one page boundary. 4096 bytes
// fit from any start (from offset 0xffc they end in the next page), while a longer piece could
// reach a third page.
constexpr unsigned TD_MAX_BYTES = 4096;
constexpr unsigned BRANCH_LIMIT_US = 900;

// Descriptor words are kept in the controller's byte order. Values that are computed or tested go
// through these helpers; links copied from one descriptor to another are copied raw.
static u32 hw_get(const ohci_hcd *ohci, const le32 &w) { return hc32_to_cpup(ohci, &w); }
static void hw_put(const ohci_hcd *ohci, le32 &w, u32 v) { hc32_set(ohci, &w, v); }
// A read followed by a write, so not atomic towards the controller, which updates words such as
// hwHeadP itself.
static void hw_or(const ohci_hcd *ohci, le32 &w, u32 v) { hw_put(ohci, w, hw_get(ohci, w) | v); }
static void hw_clear(const ohci_hcd *ohci, le32 &w, u32 v) { hw_put(ohci, w, hw_get(ohci, w) & ~v); }

// Frame numbers are 16 bits: a before b within half the range.
static bool tick_before(u16 a, u16 b) { return s16(u16(a - b)) < 0; }

// Indexed by the 4-bit condition code of a retired TD; a stall, code 4, becomes -EPIPE. Codes 14
// and 15 mark a TD the controller has not finished, and td_done does not report them as errors for
// ordinary TDs.
static const int cc_to_error_table[16] = {
    0,          -EILSEQ, -EPROTO, -EILSEQ, -EPIPE, -ETIME,  -EPROTO,   -EPROTO,
    -EOVERFLOW, -EREMOTEIO, -EIO, -EIO,    -ECOMM, -ENOSR,  -EALREADY, -EALREADY,
};
int cc_to_error(unsigned cc) { return cc_to_error_table[cc & 0xf]; }

// ---- URB records --------------------------------------------------------------------------------

void urb_free_priv(ohci_hcd *ohci, urb_priv *priv)
{
    // The slots hold the TDs that were really queued, since td_fill swaps each fresh TD for the
    // ED's dummy; the current dummy is therefore not freed here. Slots are null when
    // ohci_urb_enqueue ran out of memory halfway.
    for (unsigned i = priv->length; i-- > 0;) {
        td *t = priv->tds[i];
        if (!t)
            continue;
        if (t->edp && t->edp->pending_td == t)
            t->edp->pending_td = nullptr;
        td_free(ohci, t);
    }
    // Also runs for an URB that never reached the pending list, so the list head must have been
    // initialised before any failure can lead here.
    list_del(&priv->pending);
    kfree(priv);
}

// ---- Periodic tree ----------------------------------------------------------------------------

// The branch with the lowest load among the first `interval` where every branch the ED would
// sit on keeps within the frame's limit; -ENOSPC when there is none.
static int balance(ohci_hcd *ohci, unsigned interval, unsigned load)
{
    int branch = -ENOSPC;
    // An isochronous interval may be longer than the tree. Every branch is then a candidate, and
    // periodic_link leaves its loop after the one branch chosen.
    if (interval > NUM_INTS)
        interval = NUM_INTS;
    for (unsigned i = 0; i < interval; i++) {
        // On equal load the lower branch number stays.
        if (branch >= 0 && ohci->load[branch] <= ohci->load[i])
            continue;
        unsigned j = i;
        // Interval 8 from branch 3 covers branches 3, 11, 19 and 27, and a single full one rules
        // the candidate out: 850 + 50 us still fits, 850 + 60 does not.
        for (; j < NUM_INTS; j += interval)
            if (ohci->load[j] + load > BRANCH_LIMIT_US)
                break;
        if (j < NUM_INTS)
            continue;
        branch = int(i);
    }
    return branch;
}

// Each branch is two parallel chains, ed_next for the driver and hwNextED for the controller. prev
// and prev_p advance together and must name the same place in both.
static void periodic_link(ohci_hcd *ohci, ed *e)
{
    for (unsigned i = e->branch; i < NUM_INTS; i += e->interval) {
        ed **prev = &ohci->periodic[i];
        le32 *prev_p = &ohci->hcca->int_table[i];
        ed *here = *prev;
        // Slower EDs first, so faster ones are tails shared by several branches.
        while (here && here != e) {
            if (e->interval > here->interval)
                break;
            prev = &here->ed_next;
            prev_p = &here->hw->hwNextED;
            here = *prev;
        }
        // An earlier round may have linked the ED already, through a tail that both branches
        // share; then only this branch's load is added.
        if (here != e) {
            e->ed_next = here;
            if (here)
                e->hw->hwNextED = *prev_p;
            // The controller may be walking this branch, so the ED's own link must reach memory
            // before the pointer that leads to the ED.
            wmb();
            *prev = e;
            hw_put(ohci, *prev_p, e->dma);
            wmb();
        }
        ohci->load[i] += e->load;
    }
    // The average per frame, rounded down: load 100 at interval 8 counts 12. periodic_unlink takes
    // off the same quotient, so load and interval must not change while the ED is linked.
    ohci_to_hcd(ohci)->self.bandwidth_allocated += e->load / e->interval;
}

static void periodic_unlink(ohci_hcd *ohci, ed *e)
{
    for (unsigned i = e->branch; i < NUM_INTS; i += e->interval) {
        ed **prev = &ohci->periodic[i];
        le32 *prev_p = &ohci->hcca->int_table[i];
        // Not finding the ED is normal: cutting it out of a shared tail on one branch removed it
        // from the others too. The load still has to come off each branch.
        while (*prev && *prev != e) {
            prev_p = &(*prev)->hw->hwNextED;
            prev = &(*prev)->ed_next;
        }
        if (*prev) {
            *prev_p = e->hw->hwNextED;
            *prev = e->ed_next;
        }
        ohci->load[i] -= e->load;
    }
    ohci_to_hcd(ohci)->self.bandwidth_allocated -= e->load / e->interval;
}

// ---- Scheduling and unlinking EDs ---------------------------------------------------------------

int ed_schedule(ohci_hcd *ohci, ed *e)
{
    // Called with the lock held, for an idle ED that gets its first URB or from finish_unlinks for
    // one that still has TDs. The state becomes ED_OPER only on success.
    e->ed_prev = nullptr;
    e->ed_next = nullptr;
    hw_put(ohci, e->hw->hwNextED, 0);
    wmb();
    switch (e->type) {
    case PIPE_CONTROL:
        if (!ohci->ed_controltail) {
            WARN_ON(ohci->hc_control & OHCI_CTRL_CLE);
            ohci_writel(ohci, e->dma, OHCI_ED_CONTROLHEAD);
        } else {
            ohci->ed_controltail->ed_next = e;
            hw_put(ohci, ohci->ed_controltail->hw->hwNextED, e->dma);
        }
        e->ed_prev = ohci->ed_controltail;
        // While any ED waits on ed_rm_list the list is not switched on here; finish_unlinks does
        // it once that list is empty.
        if (!ohci->ed_controltail && !ohci->ed_rm_list) {
            wmb();
            ohci->hc_control |= OHCI_CTRL_CLE;
            // A zero current pointer makes the controller start from the head register, not from
            // an ED it remembered from an earlier walk.
            ohci_writel(ohci, 0, OHCI_ED_CONTROLCURRENT);
            ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        }
        ohci->ed_controltail = e;
        break;
    case PIPE_BULK:
        if (!ohci->ed_bulktail) {
            WARN_ON(ohci->hc_control & OHCI_CTRL_BLE);
            ohci_writel(ohci, e->dma, OHCI_ED_BULKHEAD);
        } else {
            ohci->ed_bulktail->ed_next = e;
            hw_put(ohci, ohci->ed_bulktail->hw->hwNextED, e->dma);
        }
        e->ed_prev = ohci->ed_bulktail;
        if (!ohci->ed_bulktail && !ohci->ed_rm_list) {
            wmb();
            ohci->hc_control |= OHCI_CTRL_BLE;
            ohci_writel(ohci, 0, OHCI_ED_BULKCURRENT);
            ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        }
        ohci->ed_bulktail = e;
        break;
    // Interrupt and isochronous EDs. The branch is settled before anything is linked, so -ENOSPC
    // leaves the tree and its loads as they were.
    default: {
        int branch = balance(ohci, e->interval, e->load);
        if (branch < 0)
            return branch;
        e->branch = u8(branch);
        periodic_link(ohci, e);
        break;
    }
    }
    e->state = ED_OPER;
    return 0;
}

// The first half of an unlink: the ED leaves the schedule and goes onto ed_rm_list, and
// finish_unlinks does the rest once e->tick is reached. Callers hold the lock and come here only
// with an ED in ED_OPER. Its hwNextED stays intact, because the controller may be on this ED and
// must find its way on.
void start_ed_unlink(ohci_hcd *ohci, ed *e)
{
    // The skip bit must be in memory before any link changes, so that a controller which still
    // meets this ED leaves its TDs alone.
    hw_or(ohci, e->hw->hwINFO, ED_DEQUEUE | ED_SKIP);
    wmb();
    e->state = ED_UNLINK;
    if (e->type == PIPE_CONTROL || e->type == PIPE_BULK) {
        bool control = e->type == PIPE_CONTROL;
        ed *&tail = control ? ohci->ed_controltail : ohci->ed_bulktail;
        // Without a predecessor the ED is the list head. A zero hardware link means that it was
        // also the only one, so the list is switched off; otherwise the head register moves to the
        // next ED.
        if (!e->ed_prev) {
            if (!hw_get(ohci, e->hw->hwNextED)) {
                ohci->hc_control &= ~(control ? OHCI_CTRL_CLE : OHCI_CTRL_BLE);
                ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
            } else {
                ohci_writel(ohci, hw_get(ohci, e->hw->hwNextED), control ? OHCI_ED_CONTROLHEAD : OHCI_ED_BULKHEAD);
            }
        } else {
            e->ed_prev->ed_next = e->ed_next;
            e->ed_prev->hw->hwNextED = e->hw->hwNextED;
        }
        if (tail == e) {
            tail = e->ed_prev;
            if (tail)
                tail->ed_next = nullptr;
        } else if (e->ed_next) {
            e->ed_next->ed_prev = e->ed_prev;
        }
    } else {
        periodic_unlink(ohci, e);
    }
    // ed_next now serves as the link of ed_rm_list, so the neighbours had to be joined before this
    // point.
    e->ed_next = ohci->ed_rm_list;
    e->ed_prev = nullptr;
    ohci->ed_rm_list = e;
    // The frame interrupt tells when the controller can no longer see the ED.
    ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRSTATUS);
    // The old frame event has just been acknowledged, so the interrupt comes from a later frame
    // start. The register read that follows pushes the writes out to the controller.
    ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRENABLE);
    (void)ohci_readl(ohci, OHCI_CONTROL);
    // The current frame may still use the ED, so the next one is the earliest. After frame 65535
    // this is 0, which tick_before copes with.
    e->tick = u16(ohci_frame_no(ohci) + 1);
}

// ---- EDs and TDs for URBs ---------------------------------------------------------------------------

static ed *ed_get(ohci_hcd *ohci, usb_host_endpoint *ep, usb_device *udev, unsigned pipe, int interval)
{
    // The lock covers both the look at ep->hcpriv and the making of the ED, so two submitters
    // cannot make two for one endpoint. That is why the allocations must be atomic.
    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    auto *e = static_cast<ed *>(ep->hcpriv);
    if (!e) {
        e = ed_alloc(ohci, GFP_ATOMIC);
        if (!e)
            goto done;
        td *t = td_alloc(ohci, GFP_ATOMIC);
        if (!t) {
            ed_free(ohci, e);
            e = nullptr;
            goto done;
        }
        // Head equal to tail means an empty queue, and the controller does not run the TD at the
        // tail. Each ED therefore owns one dummy TD from the start, which the first td_fill turns
        // into a real one.
        e->dummy = t;
        hw_put(ohci, e->hw->hwTailP, t->td_dma);
        e->hw->hwHeadP = e->hw->hwTailP;
        e->state = ED_IDLE;
        bool is_out = !(ep->desc.bEndpointAddress & USB_DIR_IN);
        unsigned maxp = unsigned(usb_endpoint_maxp(&ep->desc));
        // Device address in the low bits, endpoint number from bit 7, packet size from bit 16:
        // address 5, endpoint 2 and 64 bytes give 0x400105.
        u32 info = usb_pipedevice(pipe) | (u32(ep->desc.bEndpointAddress & 0xf) << 7) | (maxp << 16);
        if (udev->speed == USB_SPEED_LOW)
            info |= ED_LOWSPEED;
        e->type = u8(usb_pipetype(pipe));
        // A control ED carries no direction, as its setup, data and status TDs differ; each of
        // them states its own.
        if (e->type != PIPE_CONTROL) {
            info |= is_out ? ED_OUT : ED_IN;
            if (e->type != PIPE_BULK) {
                // An interrupt interval of 255 becomes 32, the size of the tree, which only polls
                // more often than asked. An isochronous interval is kept, since start frames are
                // computed from it.
                if (e->type == PIPE_ISOCHRONOUS)
                    info |= ED_ISO;
                else if (interval > int(NUM_INTS))
                    interval = NUM_INTS;
                if (interval < 1)
                    interval = 1;
                e->interval = u16(interval);
                // The bus time comes in nanoseconds, while branch loads are in microseconds.
                e->load = u16(usb_calc_bus_time(udev->speed, !is_out, e->type == PIPE_ISOCHRONOUS, int(maxp)) / 1000);
            }
        }
        hw_put(ohci, e->hw->hwINFO, info);
        ep->hcpriv = e;
    }
done:
    spin_unlock_irqrestore(&ohci->lock, flags);
    return e;
}

// Hands one TD to the controller: the ED's dummy takes the content, the URB's fresh TD becomes
// the new dummy, and the tail pointer write makes it visible.
static void td_fill(ohci_hcd *ohci, u32 info, dma_addr_t data, unsigned len, urb *u, unsigned index)
{
    auto *priv = static_cast<urb_priv *>(u->hcpriv);
    ed *e = priv->edp;
    bool is_iso = info & TD_ISO;
    // Only the last TD completes the URB, so the others let the controller put off its done
    // interrupt by up to six frames.
    if (index != priv->length - 1u || (u->transfer_flags & URB_NO_INTERRUPT))
        info |= TD_DI_SET(6);

    // The controller already holds the address of the old dummy, as tail or as the previous TD's
    // link, so the new content must go into that very TD. tds[index] then names the TD really
    // queued, which urb_free_priv relies on.
    td *t = e->dummy;
    td *fresh = priv->tds[index];
    e->dummy = fresh;
    priv->tds[index] = t;

    t->edp = e;
    t->next_dl_td = nullptr;
    t->index = u8(index);
    t->u = u;
    // Kept even when the hardware gets no buffer address; td_done measures the bytes moved from
    // here.
    t->data_dma = data;
    if (!len)
        data = 0;
    hw_put(ohci, t->hw->hwINFO, info);
    if (is_iso) {
        // An isochronous TD holds the page here and the offset in its first packet status word,
        // marked as not yet accessed: 0x10002345 gives page 0x10002000 and status word 0xe345,
        // placed in the upper half, where td_done reads it back.
        hw_put(ohci, t->hw->hwCBP, data & 0xfffff000u);
        hw_put(ohci, t->hw->hwPSW0, ((data & 0xfffu) | 0xe000u) << 16);
    } else {
        hw_put(ohci, t->hw->hwCBP, data);
    }
    // The end address is inclusive: 64 bytes at 0x1000 end at 0x103f. Zero stands for an empty
    // packet, and td_done tests for it.
    hw_put(ohci, t->hw->hwBE, data ? data + len - 1 : 0);
    hw_put(ohci, t->hw->hwNextTD, fresh->td_dma);
    list_add_tail(&t->td_list, &e->td_list);

    // update_done_list can find a retired TD only through this hash, so it is entered before the
    // controller may run it.
    unsigned h = TD_HASH_FUNC(t->td_dma);
    t->td_hash = ohci->td_hash[h];
    ohci->td_hash[h] = t;

    // The whole TD must be in memory before the tail moves past it; from that write on the
    // controller may run it.
    wmb();
    hw_put(ohci, e->hw->hwTailP, fresh->td_dma);
}

// The data TDs of a bulk or interrupt URB: one per up to 4096 bytes of each mapped piece.
// Counting (fill = false) and queueing walk the pieces the same way.
static unsigned data_tds(ohci_hcd *ohci, urb *u, u32 info, bool fill)
{
    // 10000 bytes in one piece give TDs of 4096, 4096 and 1808. The loop runs once before it tests
    // what is left, so a zero-length transfer still gets one TD. The counting pass sizes
    // priv->tds, so both passes must split in the same way.
    u32 left = u->transfer_buffer_length;
    scatterlist *sg = u->num_mapped_sgs ? u->sg : nullptr;
    int sgs_left = u->num_mapped_sgs;
    dma_addr_t data = sg ? sg_dma_address(sg) : u->transfer_dma;
    u32 piece = sg ? min(sg_dma_len(sg), left) : left;
    unsigned cnt = 0;
    for (;;) {
        u32 n = min(piece, TD_MAX_BYTES);
        bool last = n >= left;
        if (fill) {
            // TD_R lets the last TD end short without an error. On an earlier TD a short packet
            // halts the ED instead, so the rest of the URB does not run on and ed_halted can drop
            // it.
            u32 i = info;
            if (last && !(u->transfer_flags & URB_SHORT_NOT_OK))
                i |= TD_R;
            td_fill(ohci, i, data, n, u, cnt);
        }
        cnt++;
        left -= n;
        piece -= n;
        data += n;
        if (left == 0)
            break;
        if (piece == 0) {
            if (!sg || --sgs_left <= 0)
                break;
            sg = sg_next(sg);
            if (!sg)
                break;
            data = sg_dma_address(sg);
            // A mapped piece may be longer than the rest of the transfer, so it is cut to what is
            // left.
            piece = min(sg_dma_len(sg), left);
            if (piece == 0)
                break;
        }
    }
    return cnt;
}

// 128 bytes in packets of 64 end on a full packet, so the other side sees no short one to mark the
// end, and an empty packet is added if asked for; 100 bytes already end short. The test of maxp
// keeps the remainder from dividing by zero.
static bool wants_zero_packet(urb *u)
{
    unsigned maxp = unsigned(usb_endpoint_maxp(&u->ep->desc));
    return (u->transfer_flags & URB_ZERO_PACKET) && maxp && u->transfer_buffer_length % maxp == 0;
}

static void periodic_start(ohci_hcd *ohci)
{
    // Done for the first periodic URB only; finish_urb switches both off after the last one.
    ohci->hc_control |= OHCI_CTRL_PLE | OHCI_CTRL_IE;
    ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
}

static void td_submit_urb(ohci_hcd *ohci, urb *u)
{
    usb_hcd *hcd = ohci_to_hcd(ohci);
    auto *priv = static_cast<urb_priv *>(u->hcpriv);
    ed *e = priv->edp;
    unsigned pipe = u->pipe;
    unsigned is_out = usb_pipeout(pipe) ? 1 : 0;
    unsigned epnum = usb_pipeendpoint(pipe);
    bool periodic = false;
    unsigned cnt = 0;

    // The first use of this endpoint and direction starts at DATA0.
    if (!((u->dev->toggle[is_out] >> epnum) & 1)) {
        // The device's toggle bit only notes that this endpoint and direction have been used. The
        // running toggle is in ED_C of the head pointer, where the controller keeps it.
        usb_settoggle(u->dev, epnum, is_out, 1);
        hw_clear(ohci, e->hw->hwHeadP, ED_C);
    }
    list_add(&priv->pending, &ohci->pending);

    switch (e->type) {
    case PIPE_INTERRUPT:
        // The count goes up in any case; the result is true only if no interrupt or isochronous
        // URB was queued before. finish_urb counts down again.
        periodic = hcd->self.bandwidth_int_reqs++ == 0 && hcd->self.bandwidth_isoc_reqs == 0;
        fallthrough;
    case PIPE_BULK: {
        u32 info = TD_T_TOGGLE | TD_CC | (is_out ? TD_DP_OUT : TD_DP_IN);
        cnt = data_tds(ohci, u, info, true);
        // A free slot remains only if wants_zero_packet added one when the TDs were counted.
        if ((u->transfer_flags & URB_ZERO_PACKET) && cnt < priv->length)
            td_fill(ohci, info, 0, 0, u, cnt++);
        // The controller drops a bulk list on which it found no work, so it has to be told of new
        // TDs, after they are in memory.
        if (e->type == PIPE_BULK) {
            wmb();
            ohci_writel(ohci, OHCI_BLF, OHCI_CMDSTATUS);
        }
        break;
    }
    case PIPE_CONTROL: {
        // Setup goes as DATA0, data starts with DATA1, and status is DATA1 against the data
        // direction, or IN if there is no data. An 18-byte read gives three TDs: setup, IN data,
        // OUT status.
        td_fill(ohci, TD_CC | TD_DP_SETUP | TD_T_DATA0, u->setup_dma, 8, u, cnt++);
        u32 len = u->transfer_buffer_length;
        if (len)
            td_fill(ohci, TD_CC | TD_R | TD_T_DATA1 | (is_out ? TD_DP_OUT : TD_DP_IN), u->transfer_dma, len, u,
                    cnt++);
        u32 status = (is_out || !len) ? TD_CC | TD_DP_IN | TD_T_DATA1 : TD_CC | TD_DP_OUT | TD_T_DATA1;
        td_fill(ohci, status, 0, 0, u, cnt++);
        wmb();
        ohci_writel(ohci, OHCI_CLF, OHCI_CMDSTATUS);
        break;
    }
    case PIPE_ISOCHRONOUS:
        // Packets whose frame has passed were already counted in td_cnt by ohci_urb_enqueue and
        // get no TD. For an entirely late URB the count lies beyond the last packet, so nothing is
        // queued.
        for (cnt = priv->td_cnt; cnt < unsigned(u->number_of_packets); cnt++) {
            u32 frame = u32(u->start_frame + int(cnt) * u->interval) & 0xffff;
            td_fill(ohci, TD_CC | TD_ISO | frame, u->transfer_dma + u->iso_frame_desc[cnt].offset,
                    u->iso_frame_desc[cnt].length, u, cnt);
        }
        periodic = hcd->self.bandwidth_isoc_reqs++ == 0 && hcd->self.bandwidth_int_reqs == 0;
        break;
    }
    if (periodic)
        periodic_start(ohci);
}

int ohci_urb_enqueue(usb_hcd *hcd, urb *u, gfp_t mem_flags)
{
    ohci_hcd *ohci = hcd_to_ohci(hcd);
    unsigned pipe = u->pipe;
    ed *e = ed_get(ohci, u->ep, u->dev, pipe, u->interval);
    if (!e)
        return -ENOMEM;

    unsigned size = 0;
    switch (e->type) {
    case PIPE_CONTROL:
        // The data stage gets a single TD, so it cannot be longer than one TD may carry.
        if (u->transfer_buffer_length > TD_MAX_BYTES)
            return -EMSGSIZE;
        size = 2 + (u->transfer_buffer_length ? 1 : 0);
        break;
    case PIPE_ISOCHRONOUS:
        if (u->number_of_packets <= 0)
            return -EINVAL;
        size = unsigned(u->number_of_packets);
        break;
    default:
        size = data_tds(ohci, u, 0, false) + (wants_zero_packet(u) ? 1 : 0);
        break;
    }

    // Zeroed, so that urb_free_priv can skip the slots not yet filled if an allocation below
    // fails.
    auto *priv = static_cast<urb_priv *>(kzalloc(sizeof(urb_priv) + size * sizeof(td *), mem_flags));
    if (!priv)
        return -ENOMEM;
    INIT_LIST_HEAD(&priv->pending);
    priv->length = u16(size);
    priv->edp = e;
    for (unsigned i = 0; i < size; i++) {
        priv->tds[i] = td_alloc(ohci, mem_flags);
        if (!priv->tds[i]) {
            urb_free_priv(ohci, priv);
            return -ENOMEM;
        }
    }

    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    int retval = 0;
    // The lock was not held during the allocations, so the controller's state has to be tested
    // here.
    if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE) || ohci->rh_state != OHCI_RH_RUNNING) {
        retval = -ENODEV;
        goto fail;
    }
    retval = usb_hcd_link_urb_to_ep(hcd, u);
    if (retval)
        goto fail;

    // Only an idle ED is scheduled here. One in ED_UNLINK just gets the new TDs, and
    // finish_unlinks puts it back on the schedule when it finds them.
    if (e->state == ED_IDLE) {
        retval = ed_schedule(ohci, e);
        if (retval < 0) {
            usb_hcd_unlink_urb_from_ep(hcd, u);
            goto fail;
        }
        if (ohci->prev_frame_no == IO_WATCHDOG_OFF && list_empty(&ohci->eds_in_use) &&
            !(ohci->flags & OHCI_QUIRK_QEMU)) {
            ohci->prev_frame_no = ohci_frame_no(ohci);
            mod_timer(&ohci->io_watchdog, jiffies + msecs_to_jiffies(IO_WATCHDOG_DELAY_MS));
        }
        list_add(&e->in_use_list, &ohci->eds_in_use);
        if (e->type == PIPE_ISOCHRONOUS) {
            // At least 8 frames ahead, rounded down to the interval and then moved to the ED's
            // branch: frame 1000, interval 4, branch 3 gives 1008, then 1011.
            u16 frame = u16(ohci_frame_no(ohci) + max<unsigned>(8, e->interval));
            frame = u16(frame - frame % e->interval + e->branch);
            u->start_frame = frame;
            e->last_iso = u16(frame + e->interval * (size - 1));
        }
    } else if (e->type == PIPE_ISOCHRONOUS) {
        // A stream that is running goes on one interval after its last packet, unless that slot
        // has gone by.
        u16 next = u16(e->last_iso + e->interval);
        u16 soon = u16(ohci_frame_no(ohci) + 1);
        if (tick_before(next, soon)) {
            // Missed slots, rounded up: next 100, soon 109 and interval 4 give 3. With
            // URB_ISO_ASAP the URB starts at 112; without it the start stays at 100 and the first
            // three packets count as done.
            unsigned late = (u16(soon - next) + e->interval - 1u) / e->interval;
            if (u->transfer_flags & URB_ISO_ASAP) {
                next = u16(next + late * e->interval);
            } else {
                priv->td_cnt = u16(min(late, size));
                if (priv->td_cnt >= size)
                    ++priv->td_cnt; // entirely late: given back after the URB before it
            }
        }
        u->start_frame = next;
        e->last_iso = u16(next + e->interval * (size - 1));
    }

    // td_submit_urb and td_fill take the ED and the slots from hcpriv, so it is set first.
    u->hcpriv = priv;
    td_submit_urb(ohci, u);
fail:
    // Each error path leaves before a TD is queued, so the record can be freed at once. The ED
    // stays with the endpoint for the next URB.
    if (retval)
        urb_free_priv(ohci, priv);
    spin_unlock_irqrestore(&ohci->lock, flags);
    return retval;
}

// ---- Completion -----------------------------------------------------------------------------------

static void finish_urb(ohci_hcd *ohci, urb *u, int status)
{
    usb_hcd *hcd = ohci_to_hcd(ohci);
    auto *priv = static_cast<urb_priv *>(u->hcpriv);
    usb_host_endpoint *ep = u->ep;
    // Frees the TDs too, so callers must not touch the TD that ended the URB after this call.
    urb_free_priv(ohci, priv);
    u->hcpriv = nullptr;
    if (status == -EINPROGRESS)
        status = 0;
    switch (usb_pipetype(u->pipe)) {
    case PIPE_ISOCHRONOUS:
        hcd->self.bandwidth_isoc_reqs--;
        break;
    case PIPE_INTERRUPT:
        hcd->self.bandwidth_int_reqs--;
        break;
    }
    usb_hcd_unlink_urb_from_ep(hcd, u);
    // The completion callback may queue or unlink URBs, so it runs without the lock. Whoever
    // called finish_urb must look at the lists afresh afterwards.
    spin_unlock(&ohci->lock);
    usb_hcd_giveback_urb(hcd, u, status);
    spin_lock(&ohci->lock);

    // Tested after the giveback: if the callback queued the next periodic URB, the counts are
    // above zero again and the lists stay on.
    if (hcd->self.bandwidth_isoc_reqs == 0 && hcd->self.bandwidth_int_reqs == 0 &&
        (ohci->hc_control & (OHCI_CTRL_PLE | OHCI_CTRL_IE))) {
        ohci->hc_control &= ~(OHCI_CTRL_PLE | OHCI_CTRL_IE);
        ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
    }
    // An isochronous URB queued too late for any of its frames follows the one before it.
    if (!list_empty(&ep->urb_list)) {
        urb *next = list_first_entry(&ep->urb_list, &urb::urb_list);
        auto *np = static_cast<urb_priv *>(next->hcpriv);
        // td_cnt above length is the mark set by ohci_urb_enqueue. Such an URB has no TDs whose
        // retirement could finish it, so it is given back here, and the call repeats for the next
        // one.
        if (np && usb_pipeisoc(next->pipe) && np->td_cnt > np->length)
            finish_urb(ohci, next, 0);
    }
}

int td_done(ohci_hcd *ohci, urb *u, td *t)
{
    // Takes the TD off its ED's queue and adds its bytes to the URB; -EINPROGRESS means no error.
    // Counting the TD in td_cnt is left to the caller.
    u32 info = hw_get(ohci, t->hw->hwINFO);
    int status = -EINPROGRESS;
    list_del_init(&t->td_list);

    if (info & TD_ISO) {
        // The controller never ran this packet, so its descriptor keeps what it held.
        if (TD_CC_GET(info) == TD_NOTACCESSED)
            return status;
        u32 psw = hw_get(ohci, t->hw->hwPSW0) >> 16;
        unsigned cc = IPSW_CC(psw);
        usb_iso_packet_descriptor &d = u->iso_frame_desc[t->index];
        u32 dlen;
        if (usb_pipeout(u->pipe)) {
            dlen = d.length;
        } else {
            // A packet shorter than its slot is normal for isochronous input.
            if (cc == TD_CC_DATAUNDERRUN)
                cc = TD_CC_NOERROR;
            dlen = min(IPSW_SIZE(psw), d.length);
        }
        u->actual_length += dlen;
        d.actual_length = dlen;
        d.status = cc_to_error(cc);
        if (cc != TD_CC_NOERROR)
            status = cc_to_error(cc);
        return status;
    }

    unsigned cc = TD_CC_GET(info);
    if (cc == TD_CC_DATAUNDERRUN && !(u->transfer_flags & URB_SHORT_NOT_OK))
        cc = TD_CC_NOERROR;
    // Codes 14 and 15 are found on TDs that were taken back before the controller finished them,
    // which is no transfer error.
    if (cc != TD_CC_NOERROR && cc < 0xe)
        status = cc_to_error(cc);

    u32 be = hw_get(ohci, t->hw->hwBE);
    // The setup TD's eight bytes are not part of the transfer buffer, and a zero end address means
    // an empty TD.
    if ((usb_pipetype(u->pipe) != PIPE_CONTROL || t->index != 0) && be != 0) {
        u32 cbp = hw_get(ohci, t->hw->hwCBP);
        u32 moved;
        // The controller zeroes hwCBP when the buffer is used up, otherwise it points at the next
        // byte. For 64 bytes at 0x1000, zero gives 0x103f - 0x1000 + 1 = 64 and 0x1010 gives 16.
        if (cbp == 0)
            moved = be - t->data_dma + 1;
        else
            moved = cbp - t->data_dma;
        // Never more than the TD's own bytes, whatever the controller wrote back.
        u32 size = be - t->data_dma + 1;
        if (moved > size)
            moved = size;
        u->actual_length += moved;
        if (u->actual_length > u->transfer_buffer_length)
            u->actual_length = u->transfer_buffer_length;
    }
    return status;
}

// A TD retired with an error on an ED the controller halted: the rest of that URB's TDs will not
// run, so they leave the queue at once, and the controller's head moves past them.
static void ed_halted(ohci_hcd *ohci, td *t)
{
    urb *u = t->u;
    auto *priv = static_cast<urb_priv *>(u->hcpriv);
    ed *e = t->edp;
    // Skip must be set before the halt is cleared, or the controller would run on into the TDs
    // removed below. takeback_td lifts the skip later.
    hw_or(ohci, e->hw->hwINFO, ED_SKIP);
    wmb();
    hw_clear(ohci, e->hw->hwHeadP, ED_H);

    list_head *pos = t->td_list.next;
    while (pos != &e->td_list) {
        td *n = list_entry(pos, &td::td_list);
        if (n->u != u)
            break;
        pos = pos->next;
        list_del_init(&n->td_list);
        // These TDs will not pass through takeback_td, so they are counted here; the URB then
        // finishes when the failed TD is taken back.
        hw_or(ohci, n->hw->hwINFO, TD_DONE);
        priv->td_cnt++;
    }
    // The first TD of the next URB, or the dummy, which makes the queue empty.
    dma_addr_t head = pos != &e->td_list ? list_entry(pos, &td::td_list)->td_dma : e->dummy->td_dma;
    // The data toggle shares this word with the address and has to survive the move.
    u32 carry = hw_get(ohci, e->hw->hwHeadP) & ED_C;
    hw_put(ohci, e->hw->hwHeadP, head | carry);
}

void add_to_done_list(ohci_hcd *ohci, td *t)
{
    // A non-null next_dl_td means the TD is already on the done list, which is why the last entry
    // points at itself rather than at null.
    if (t->next_dl_td)
        return;
    ed *e = t->edp;
    // Earlier TDs of the same ED first, in the ED's order.
    td *first = t;
    // The controller chains the latest retired TD first. If C of the queue A, B, C comes first,
    // all three are listed here in that order, and A and B are passed over when their turn comes.
    while (first->td_list.prev != &e->td_list) {
        td *p = list_entry(first->td_list.prev, &td::td_list);
        if (p->next_dl_td)
            break;
        first = p;
    }
    if (ohci->dl_end)
        ohci->dl_end->next_dl_td = first;
    else
        ohci->dl_start = first;
    for (td *it = first;;) {
        hw_or(ohci, it->hw->hwINFO, TD_DONE);
        if (e->pending_td == it)
            e->pending_td = nullptr;
        if (it == t)
            break;
        td *nx = list_entry(it->td_list.next, &td::td_list);
        it->next_dl_td = nx;
        it = nx;
    }
    t->next_dl_td = t; // the last one points at itself
    ohci->dl_end = t;
}

void update_done_list(ohci_hcd *ohci)
{
    // Bit 0 of the written-back head says another interrupt was pending: not an address bit.
    u32 td_dma = hw_get(ohci, ohci->hcca->done_head) & TD_MASK;
    hw_put(ohci, ohci->hcca->done_head, 0);
    wmb();
    // Each TD is on the chain once; a chain longer than our TDs loops.
    unsigned long budget = ohci->td_count;
    while (td_dma) {
        td *t = dma_to_td(ohci, td_dma);
        // An address that matches no queued TD, or a used-up budget, ends the walk; what was
        // collected so far is still completed.
        if (!t || !t->u || budget-- == 0) {
            dev_err(ohci_dev(ohci), "bad entry %8x\n", td_dma);
            break;
        }
        u32 next = hw_get(ohci, t->hw->hwNextTD) & TD_MASK;
        // A TD dropped by ed_halted is off its queue and was counted there, so it must not be
        // listed.
        if (!t->next_dl_td && !list_empty(&t->td_list)) {
            hw_or(ohci, t->hw->hwINFO, TD_DONE);
            unsigned cc = TD_CC_GET(hw_get(ohci, t->hw->hwINFO));
            // Without the halt bit the queue was not stopped by the error and needs no clean-up.
            if (cc != TD_CC_NOERROR && (hw_get(ohci, t->edp->hw->hwHeadP) & ED_H))
                ed_halted(ohci, t);
            add_to_done_list(ohci, t);
        }
        td_dma = next;
    }
}

static void takeback_td(ohci_hcd *ohci, td *t)
{
    urb *u = t->u;
    auto *priv = static_cast<urb_priv *>(u->hcpriv);
    ed *e = t->edp;
    int status = td_done(ohci, u, t);
    // The first error of an URB is the one reported.
    if (status != -EINPROGRESS && u->status == -EINPROGRESS)
        u->status = status;
    priv->td_cnt++;
    if (priv->td_cnt >= priv->length)
        finish_urb(ohci, u, u->status);

    // finish_urb may have freed the TD and let callbacks change the queue, so only the ED is used
    // from here.
    if (list_empty(&e->td_list)) {
        if (e->state == ED_OPER)
            start_ed_unlink(ohci, e);
    } else if ((hw_get(ohci, e->hw->hwINFO) & (ED_SKIP | ED_DEQUEUE)) == ED_SKIP) {
        // The fault clean-up is over: let the controller go on with the queue.
        td *first = list_first_entry(&e->td_list, &td::td_list);
        // If the next TD has been retired too, the skip stays until that one has been taken back.
        if (!(hw_get(ohci, first->hw->hwINFO) & TD_DONE)) {
            hw_clear(ohci, e->hw->hwINFO, ED_SKIP);
            wmb();
            if (e->type == PIPE_CONTROL)
                ohci_writel(ohci, OHCI_CLF, OHCI_CMDSTATUS);
            else if (e->type == PIPE_BULK)
                ohci_writel(ohci, OHCI_BLF, OHCI_CMDSTATUS);
        }
    }
}

// EDs that the controller can no longer see: give back their unlinked URBs and reschedule or
// idle them.
static void finish_unlinks(ohci_hcd *ohci)
{
    u16 tick = ohci_frame_no(ohci);
rescan_all:
    for (ed **last = &ohci->ed_rm_list; *last;) {
        ed *e = *last;
        // A stopped controller moves neither frame number nor head pointer, so waiting for them
        // would never end; its EDs are taken at once.
        if (ohci->rh_state == OHCI_RH_RUNNING) {
            if (tick_before(tick, e->tick)) {
                last = &e->ed_next;
                continue;
            }
            if (!list_empty(&e->td_list)) {
                td *first = list_first_entry(&e->td_list, &td::td_list);
                u32 head = hw_get(ohci, e->hw->hwHeadP) & TD_MASK;
                // A head that is not at the first queued TD means some TDs were retired but have
                // not come through the done list yet. The ED waits until they have.
                if (first->td_dma != head || first->next_dl_td) {
                    last = &e->ed_next;
                    continue;
                }
            }
        }
        hw_clear(ohci, e->hw->hwHeadP, ED_H);
        hw_put(ohci, e->hw->hwNextED, 0);
        wmb();
        hw_clear(ohci, e->hw->hwINFO, ED_SKIP | ED_DEQUEUE);
        *last = e->ed_next;
        // Off the list before any giveback, since finish_urb drops the lock and ed_rm_list may
        // change meanwhile.
        e->ed_next = nullptr;

        bool completed = false;
    rescan_this:
        // The hardware word that leads to the TD at hand: the head pointer, or the link of the
        // last TD that stays.
        le32 *prev = &e->hw->hwHeadP;
        for (td *t : list_entries(&e->td_list, &td::td_list)) {
            urb *u = t->u;
            if (!u->unlinked) {
                prev = &t->hw->hwNextTD;
                continue;
            }
            // Take the TD out of the chain the controller follows, keeping the pointer's flags.
            u32 savebits = hw_get(ohci, *prev) & ~TD_MASK;
            hw_put(ohci, *prev, (hw_get(ohci, t->hw->hwNextTD) & TD_MASK) | savebits);
            // A TD with a toggle of its own passes it to the ED's carry; the others take theirs
            // from the ED, so the carry stays as it is.
            u32 tdinfo = hw_get(ohci, t->hw->hwINFO);
            if ((tdinfo & TD_T) == TD_T_DATA0)
                hw_clear(ohci, e->hw->hwHeadP, ED_C);
            else if ((tdinfo & TD_T) == TD_T_DATA1)
                hw_or(ohci, e->hw->hwHeadP, ED_C);
            auto *priv = static_cast<urb_priv *>(u->hcpriv);
            td_done(ohci, u, t);
            priv->td_cnt++;
            if (priv->td_cnt >= priv->length) {
                completed = true;
                finish_urb(ohci, u, 0);
            }
            goto rescan_this; // the list changed under the iterator
        }

        // TDs of other URBs, or of URBs queued during the unlink, put the ED back on the schedule.
        if (list_empty(&e->td_list)) {
            e->state = ED_IDLE;
            list_del_init(&e->in_use_list);
        } else if (ohci->rh_state == OHCI_RH_RUNNING) {
            if (ed_schedule(ohci, e) < 0)
                dev_err(ohci_dev(ohci), "ed %p lost its branch\n", static_cast<void *>(e));
        } else {
            e->ed_next = ohci->ed_rm_list;
            ohci->ed_rm_list = e;
            // Steps past the ED just put back at the head, or the loop would pick it up again
            // without end.
            if (last == &ohci->ed_rm_list)
                last = &e->ed_next;
        }
        // A callback may have unlinked more EDs. They join at the head, where this pass no longer
        // looks.
        if (completed)
            goto rescan_all;
    }

    // With no ED left to wait for, lists that were held off are switched on from their heads, and
    // the controller is told to look at both for work.
    if (ohci->rh_state == OHCI_RH_RUNNING && !ohci->ed_rm_list) {
        u32 command = 0, control = 0;
        if (ohci->ed_controltail) {
            command |= OHCI_CLF;
            if (!(ohci->hc_control & OHCI_CTRL_CLE)) {
                control |= OHCI_CTRL_CLE;
                ohci_writel(ohci, 0, OHCI_ED_CONTROLCURRENT);
            }
        }
        if (ohci->ed_bulktail) {
            command |= OHCI_BLF;
            if (!(ohci->hc_control & OHCI_CTRL_BLE)) {
                control |= OHCI_CTRL_BLE;
                ohci_writel(ohci, 0, OHCI_ED_BULKCURRENT);
            }
        }
        if (control) {
            ohci->hc_control |= control;
            ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        }
        if (command)
            ohci_writel(ohci, command, OHCI_CMDSTATUS);
    }
}

void ohci_work(ohci_hcd *ohci)
{
    // finish_urb drops the lock, so this can be entered again while a pass is under way. The
    // second caller only leaves a note, and the first goes round once more.
    if (ohci->working) {
        ohci->restart_work = 1;
        return;
    }
    ohci->working = 1;
    do {
        ohci->restart_work = 0;
        while (ohci->dl_start) {
            td *t = ohci->dl_start;
            td *next = t->next_dl_td;
            // The last entry points at itself, which here becomes an empty list.
            ohci->dl_start = next == t ? nullptr : next;
            if (!ohci->dl_start)
                ohci->dl_end = nullptr;
            t->next_dl_td = nullptr;
            takeback_td(ohci, t);
        }
        if (ohci->ed_rm_list)
            finish_unlinks(ohci);
    } while (ohci->restart_work);
    ohci->working = 0;
}

// ---- Unlinking URBs and disabling endpoints ----------------------------------------------------

int ohci_urb_dequeue(usb_hcd *hcd, urb *u, int status)
{
    ohci_hcd *ohci = hcd_to_ohci(hcd);
    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    int rc = usb_hcd_check_unlink_urb(hcd, u, status);
    if (rc == 0) {
        auto *priv = static_cast<urb_priv *>(u->hcpriv);
        // The TDs stay queued for now; finish_unlinks removes them when the controller has let go
        // of the ED. An ED already in ED_UNLINK needs no second start.
        if (priv && priv->edp->state == ED_OPER)
            start_ed_unlink(ohci, priv->edp);
        // A stopped controller raises no frame interrupt, so the unlink is finished here.
        if (ohci->rh_state != OHCI_RH_RUNNING)
            ohci_work(ohci);
    }
    spin_unlock_irqrestore(&ohci->lock, flags);
    return rc;
}

// Takes an ED off the unlink list without waiting for the controller.
static void ed_forget(ohci_hcd *ohci, ed *e)
{
    for (ed **p = &ohci->ed_rm_list; *p; p = &(*p)->ed_next) {
        if (*p == e) {
            *p = e->ed_next;
            break;
        }
    }
    e->ed_next = nullptr;
    // An ED that still has TDs keeps its place among the EDs in use.
    if (list_empty(&e->td_list))
        list_del_init(&e->in_use_list);
    e->state = ED_IDLE;
}

void ohci_endpoint_disable(usb_hcd *hcd, usb_host_endpoint *ep)
{
    ohci_hcd *ohci = hcd_to_ohci(hcd);
    auto *e = static_cast<ed *>(ep->hcpriv);
    if (!e)
        return;
    // Up to 1000 waits of one timer tick each. They sleep, so this must not be called from atomic
    // context.
    unsigned limit = 1000;
    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
rescan:
    if (ohci->rh_state != OHCI_RH_RUNNING) {
        // Nothing will look at the schedule again: take the ED off it at once.
        if (e->state == ED_OPER)
            start_ed_unlink(ohci, e);
        ohci_work(ohci);
        if (e->state != ED_IDLE)
            ed_forget(ohci, e);
    }
    switch (e->state) {
    case ED_UNLINK:
        if (limit-- > 0) {
            spin_unlock_irqrestore(&ohci->lock, flags);
            schedule_timeout_uninterruptible(1);
            spin_lock_irqsave(&ohci->lock, flags);
            // The lock was dropped during the wait, so both the controller's state and the ED's
            // are looked at again.
            goto rescan;
        }
        dev_warn(ohci_dev(ohci), "ED unlink timeout\n");
        ed_forget(ohci, e);
        fallthrough;
    case ED_IDLE:
        if (list_empty(&e->td_list)) {
            // The dummy is not on td_list and belongs to the ED, so it is freed separately and
            // before it.
            td_free(ohci, e->dummy);
            ed_free(ohci, e);
            break;
        }
        fallthrough;
    default:
        // Reached with TDs still queued or in an unexpected state. The ED itself is not freed, as
        // those TDs point to it.
        dev_err(ohci_dev(ohci), "leak ed %p (#%02x) state %d%s\n", static_cast<void *>(e),
                ep->desc.bEndpointAddress, e->state, list_empty(&e->td_list) ? "" : " (has tds)");
        td_free(ohci, e->dummy);
        e->dummy = nullptr;
        break;
    }
    ep->hcpriv = nullptr;
    spin_unlock_irqrestore(&ohci->lock, flags);
}

} // namespace vorel

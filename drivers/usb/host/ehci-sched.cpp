// The EHCI periodic schedule: the frame list, the bus time claimed per microframe (and per
// transaction translator for split transactions), the placement and linking of interrupt queue
// heads, their scan and unlinking, the schedule's switch and the "uframe_periodic_max" budget.
#include "ehci.h"
#include "../core/hub.h"

#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>

namespace vorel {

// Full/low-speed microseconds a TT may carry in each microframe of a frame.
static const u8 max_tt_usecs[8] = {125, 125, 125, 125, 125, 125, 30, 0};

constexpr unsigned NS_TO_US(long ns) { return unsigned((ns + 999) / 1000); }
// Bus time of one transaction in nanoseconds.
static long hs_time(int is_input, int isoc, unsigned bytes) { return usb_calc_bus_time(USB_SPEED_HIGH, is_input, isoc, int(bytes)); }

// ---- Periodic links ---------------------------------------------------------------------------

static ehci_shadow *periodic_next_shadow(ehci_hcd *ehci, ehci_shadow *periodic, le32 tag)
{
    (void)ehci;
    (void)tag;
    // Only QHs are linked in this driver's frames.
    return reinterpret_cast<ehci_shadow *>(&periodic->qh->qh_next);
}

static le32 *shadow_next_periodic(ehci_hcd *ehci, ehci_shadow *periodic, le32 tag)
{
    (void)ehci;
    (void)tag;
    return &periodic->qh->hw->hw_next;
}

// ---- Bandwidth --------------------------------------------------------------------------------

static void compute_tt_budget(u8 budget_table[EHCI_BANDWIDTH_SIZE], ehci_tt *tt)
{
    memset(budget_table, 0, EHCI_BANDWIDTH_SIZE);
    for (ehci_per_sched *ps : list_entries(&tt->ps_list, &ehci_per_sched::ps_list)) {
        for (unsigned uframe = ps->bw_phase << 3; uframe < EHCI_BANDWIDTH_SIZE; uframe += ps->bw_uperiod) {
            u8 *budget_line = &budget_table[uframe];
            unsigned x = ps->tt_usecs;
            for (unsigned uf = ps->phase_uf; uf < 8; ++uf) {
                x += budget_line[uf];
                if (x <= 125) {
                    budget_line[uf] = u8(x);
                    break;
                }
                budget_line[uf] = 125;
                x -= 125;
            }
        }
    }
}

static bool tt_available(ehci_hcd *ehci, ehci_per_sched *ps, ehci_tt *tt, unsigned frame, unsigned uframe)
{
    unsigned period = ps->bw_period;
    unsigned usecs = ps->tt_usecs;
    if (period == 0 || uframe >= 7)
        return false;
    for (frame &= period - 1; frame < EHCI_BANDWIDTH_FRAMES; frame += period) {
        if (tt->bandwidth[frame] + usecs > 900)
            return false;
        u8 *tt_usecs = &ehci->tt_budget[frame << 3];
        u16 line[8];
        for (int i = 0; i < 8; i++)
            line[i] = tt_usecs[i];
        if (line[uframe] >= max_tt_usecs[uframe])
            return false;
        if (usecs > 125) {
            unsigned ufs = usecs / 125;
            for (unsigned i = uframe; i < uframe + ufs && i < 8; i++)
                if (line[i] > 0)
                    return false;
        }
        line[uframe] = u16(line[uframe] + usecs);
        for (unsigned i = uframe; i < 7; i++) {
            if (line[i] > 125) {
                line[i + 1] = u16(line[i + 1] + line[i] - 125);
                line[i] = 125;
            }
        }
        if (line[7] > max_tt_usecs[7])
            return false;
    }
    return true;
}

// Whether every budget slot of uframe (step period) has room for usecs.
static bool budget_has_room(ehci_hcd *ehci, unsigned frame, unsigned uframe, unsigned period, unsigned usecs)
{
    if (uframe >= 8)
        return false;
    if (usecs > ehci->uframe_periodic_max)
        return false;
    usecs = ehci->uframe_periodic_max - usecs;
    for (uframe += frame << 3; uframe < EHCI_BANDWIDTH_SIZE; uframe += period)
        if (ehci->bandwidth[uframe] > usecs)
            return false;
    return true;
}

static ehci_tt *find_tt(ehci_hcd *ehci, usb_device *udev)
{
    usb_tt *utt = udev->tt;
    if (!utt)
        return nullptr;
    ehci_tt **tt_index = nullptr;
    ehci_tt **ptt;
    bool allocated_index = false;
    if (utt->multi) {
        tt_index = static_cast<ehci_tt **>(utt->hcpriv);
        if (!tt_index) {
            tt_index = static_cast<ehci_tt **>(kcalloc(size_t(utt->hub->maxchild), sizeof(*tt_index), GFP_ATOMIC));
            if (!tt_index)
                return static_cast<ehci_tt *>(ERR_PTR(-ENOMEM));
            utt->hcpriv = tt_index;
            allocated_index = true;
        }
        ptt = &tt_index[udev->tt_port - 1];
    } else {
        ptt = reinterpret_cast<ehci_tt **>(&utt->hcpriv);
    }
    ehci_tt *tt = *ptt;
    if (!tt) {
        tt = static_cast<ehci_tt *>(kzalloc(sizeof(*tt), GFP_ATOMIC));
        if (!tt) {
            if (allocated_index) {
                utt->hcpriv = nullptr;
                kfree(tt_index);
            }
            return static_cast<ehci_tt *>(ERR_PTR(-ENOMEM));
        }
        list_add_tail(&tt->tt_list, &ehci->tt_list);
        INIT_LIST_HEAD(&tt->ps_list);
        tt->usb_tt = utt;
        tt->tt_port = udev->tt_port;
        *ptt = tt;
    }
    return tt;
}

void ehci_remove_device(usb_hcd *hcd, usb_device *udev)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    usb_tt *utt = udev->tt;
    if (!utt || !utt->hcpriv)
        return;
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    ehci_tt **tt_index = nullptr;
    ehci_tt *tt;
    if (utt->multi) {
        tt_index = static_cast<ehci_tt **>(utt->hcpriv);
        tt = tt_index[udev->tt_port - 1];
    } else {
        tt = static_cast<ehci_tt *>(utt->hcpriv);
    }
    if (tt && list_empty(&tt->ps_list)) {
        list_del(&tt->tt_list);
        kfree(tt);
        if (tt_index) {
            tt_index[udev->tt_port - 1] = nullptr;
            bool any = false;
            for (int i = 0; i < utt->hub->maxchild; i++)
                any |= tt_index[i] != nullptr;
            if (!any) {
                kfree(tt_index);
                utt->hcpriv = nullptr;
            }
        } else {
            utt->hcpriv = nullptr;
        }
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
}

void reserve_release_intr_bandwidth(ehci_hcd *ehci, ehci_qh *qh, int sign)
{
    unsigned start_uf = qh->ps.bw_phase * 8u + qh->ps.phase_uf;
    int usecs = sign * qh->ps.usecs;
    int c_usecs = sign * qh->ps.c_usecs;
    int tt_usecs = sign * qh->ps.tt_usecs;
    if (qh->ps.phase == NO_FRAME)
        return;
    for (unsigned i = start_uf; i < EHCI_BANDWIDTH_SIZE; i += qh->ps.bw_uperiod)
        ehci->bandwidth[i] = u8(ehci->bandwidth[i] + usecs);
    if (qh->ps.c_usecs) {
        for (unsigned i = qh->ps.bw_phase * 8u; i < EHCI_BANDWIDTH_SIZE; i += qh->ps.bw_uperiod)
            for (unsigned j = 2; j < 8; ++j)
                if (qh->ps.cs_mask & (1u << (j + 8)))
                    ehci->bandwidth[i + j] = u8(ehci->bandwidth[i + j] + c_usecs);
    }
    if (qh->ps.udev && qh->ps.udev->tt) {
        ehci_tt *tt = find_tt(ehci, qh->ps.udev);
        if (IS_ERR_OR_NULL(tt))
            return;
        if (sign > 0)
            list_add_tail(&qh->ps.ps_list, &tt->ps_list);
        else
            list_del_init(&qh->ps.ps_list);
        for (unsigned i = qh->ps.bw_phase; i < EHCI_BANDWIDTH_FRAMES; i += qh->ps.bw_period)
            tt->bandwidth[i] = u16(tt->bandwidth[i] + tt_usecs);
    }
}

// ---- Interrupt QH placement -------------------------------------------------------------------

void ehci_init_intr_qh(ehci_hcd *ehci, ehci_qh *qh, urb *u, unsigned maxp, unsigned mult)
{
    usb_device *udev = u->dev;
    bool is_input = usb_pipein(u->pipe);
    qh->ps.usecs = u8(NS_TO_US(hs_time(is_input, 0, maxp * mult)));
    qh->ps.phase = NO_FRAME;
    qh->ps.udev = udev;
    qh->ps.ep = u->ep;
    unsigned interval = unsigned(u->interval);
    if (udev->speed == USB_SPEED_HIGH) {
        qh->ps.c_usecs = 0;
        qh->gap_uf = 0;
        if (interval > 1 && interval < 8)
            interval = 1; // NAKs cost little at high speed: poll every microframe
        else if (interval > ehci->periodic_size << 3)
            interval = ehci->periodic_size << 3;
        qh->ps.period = u16(interval >> 3);
        unsigned b = u->ep->desc.bInterval ? u->ep->desc.bInterval : 1;
        unsigned p = b - 1 >= 7 ? 64 : 1u << (b - 1);
        qh->ps.bw_uperiod = u8(min(min(64u, p), interval ? interval : 1u));
        qh->ps.bw_period = u8(qh->ps.bw_uperiod >> 3);
    } else {
        long think_time = udev->tt ? long(udev->tt->think_time) : 0;
        long fs_ns = usb_calc_bus_time(udev->speed, is_input, 0, int(maxp));
        qh->gap_uf = u8(1 + fs_ns / 125000);
        if (is_input) {
            qh->ps.c_usecs = u8(qh->ps.usecs + 1);
            qh->ps.usecs = 1;
        } else {
            qh->ps.usecs += 1;
            qh->ps.c_usecs = 1;
        }
        qh->ps.tt_usecs = u16(NS_TO_US(think_time + fs_ns));
        if (interval > ehci->periodic_size)
            interval = ehci->periodic_size;
        qh->ps.period = u16(interval);
        unsigned b = min(8u, unsigned(u->ep->desc.bInterval ? u->ep->desc.bInterval : 1));
        unsigned pow = 1;
        while (pow * 2 <= b)
            pow *= 2;
        qh->ps.bw_period = u8(min(pow, interval ? interval : 1u));
        qh->ps.bw_uperiod = u8(qh->ps.bw_period << 3);
    }
}

// Whether the QH fits starting at frame and uframe; c_maskp takes the complete-split mask.
static int check_intr_schedule(ehci_hcd *ehci, unsigned frame, unsigned uframe, ehci_qh *qh, unsigned *c_maskp,
                               ehci_tt *tt)
{
    if (qh->ps.c_usecs && uframe >= 6)
        return -ENOSPC;
    if (!budget_has_room(ehci, frame, uframe, qh->ps.bw_uperiod, qh->ps.usecs))
        return -ENOSPC;
    if (!qh->ps.c_usecs) {
        *c_maskp = 0;
        return 0;
    }
    if (!tt || !tt_available(ehci, &qh->ps, tt, frame, uframe))
        return -ENOSPC;
    unsigned mask = 0;
    for (unsigned i = uframe + 2; i < 8 && i <= uframe + 4; i++) {
        if (!budget_has_room(ehci, frame, i, qh->ps.bw_uperiod, qh->ps.c_usecs))
            return -ENOSPC;
        mask |= 1u << i;
    }
    *c_maskp = mask;
    return 0;
}

static int qh_schedule(ehci_hcd *ehci, ehci_qh *qh)
{
    ehci_qh_hw *hw = qh->hw;
    hw->hw_next = cpu_to_hc32(EHCI_LIST_END);
    if (qh->ps.phase != NO_FRAME)
        return 0; // placed before: reused unchanged
    ehci_tt *tt = find_tt(ehci, qh->ps.udev);
    if (IS_ERR(tt))
        return int(PTR_ERR(tt));
    if (tt)
        compute_tt_budget(ehci->tt_budget, tt);

    int status = -ENOSPC;
    unsigned uframe = 0, c_mask = 0;
    if (qh->ps.bw_period) {
        for (int i = qh->ps.bw_period; i > 0; --i) {
            unsigned frame = ++ehci->random_frame & (qh->ps.bw_period - 1u);
            for (uframe = 0; uframe < 8; uframe++) {
                status = check_intr_schedule(ehci, frame, uframe, qh, &c_mask, tt);
                if (status == 0)
                    break;
            }
            if (status == 0)
                break;
        }
    } else {
        // Every microframe: only frame 0, microframe 0.
        status = check_intr_schedule(ehci, 0, 0, qh, &c_mask, tt);
    }
    if (status)
        return status;
    qh->ps.phase = u16(qh->ps.period ? ehci->random_frame & (qh->ps.period - 1u) : 0);
    qh->ps.bw_phase = u8(qh->ps.bw_period ? qh->ps.phase & (qh->ps.bw_period - 1u) : 0);
    qh->ps.phase_uf = u8(uframe);
    qh->ps.cs_mask = u16(qh->ps.period ? (c_mask << 8) | (1u << uframe) : QH_SMASK);
    hw->hw_info2 &= cpu_to_hc32(~(QH_CMASK | QH_SMASK));
    hw->hw_info2 |= cpu_to_hc32(qh->ps.cs_mask);
    reserve_release_intr_bandwidth(ehci, qh, 1);
    return 0;
}

int check_intr_schedule_placement(ehci_hcd *ehci, ehci_qh *qh) { return qh_schedule(ehci, qh); }

// ---- The schedule switch ----------------------------------------------------------------------

void ehci_poll_PSS(ehci_hcd *ehci)
{
    ehci_poll_schedule(ehci, CMD_PSE, STS_PSS, &ehci->PSS_poll_count, ehci->periodic_count, EHCI_HRTIMER_POLL_PSS,
                       EHCI_HRTIMER_DISABLE_PERIODIC);
}

void ehci_disable_PSE(ehci_hcd *ehci)
{
    ehci->command &= ~CMD_PSE;
    ehci_writel(ehci, ehci->command, EHCI_USBCMD);
}

void enable_periodic(ehci_hcd *ehci)
{
    if (ehci->periodic_count++)
        return;
    ehci->enabled_hrtimer_events &= ~(1u << EHCI_HRTIMER_DISABLE_PERIODIC);
    ehci_poll_PSS(ehci);
    turn_on_io_watchdog(ehci);
}

void disable_periodic(ehci_hcd *ehci)
{
    if (--ehci->periodic_count)
        return;
    ehci_poll_PSS(ehci);
}

// ---- Linking interrupt QHs --------------------------------------------------------------------

// The bus statistic's share of an interrupt QH.
static int intr_bandwidth(const ehci_qh *qh)
{
    return qh->ps.bw_period ? (qh->ps.usecs + qh->ps.c_usecs) / qh->ps.bw_period : qh->ps.usecs * 8;
}

// Links qh into every period-th frame from its phase, sorted by period (longest first) so that
// QHs with shorter periods are shared by the chains of longer ones.
static void qh_link_periodic(ehci_hcd *ehci, ehci_qh *qh)
{
    unsigned period = qh->ps.period;
    if (period == 0)
        period = 1;
    for (unsigned i = qh->ps.phase; i < ehci->periodic_size; i += period) {
        ehci_shadow *prev = &ehci->pshadow[i];
        le32 *hw_p = &ehci->periodic[i];
        ehci_shadow here = *prev;
        while (here.ptr) {
            if (here.qh == qh)
                break;
            // Slower QHs first: faster ones are the shared tails.
            if (here.qh->ps.period < qh->ps.period)
                break;
            prev = periodic_next_shadow(ehci, prev, {});
            hw_p = shadow_next_periodic(ehci, &here, {});
            here = *prev;
        }
        if (here.qh != qh) {
            qh->qh_next = here.qh;
            if (here.qh)
                qh->hw->hw_next = *hw_p;
            wmb();
            prev->qh = qh;
            *hw_p = cpu_to_hc32(QH_NEXT(u32(qh->qh_dma)));
        }
    }
    qh->qh_state = QH_STATE_LINKED;
    qh->xacterrs = 0;
    qh->unlink_reason = 0;
    ehci_to_hcd(ehci)->self.bandwidth_allocated += intr_bandwidth(qh);
    list_add(&qh->intr_node, &ehci->intr_qh_list);
    ++ehci->intr_count;
    enable_periodic(ehci);
}

static void periodic_unlink(ehci_hcd *ehci, unsigned frame, ehci_qh *qh)
{
    ehci_shadow *prev_p = &ehci->pshadow[frame];
    le32 *hw_p = &ehci->periodic[frame];
    ehci_shadow here = *prev_p;
    while (here.ptr && here.qh != qh) {
        prev_p = periodic_next_shadow(ehci, prev_p, {});
        hw_p = shadow_next_periodic(ehci, &here, {});
        here = *prev_p;
    }
    if (!here.ptr)
        return;
    prev_p->qh = qh->qh_next;
    if (qh->qh_next)
        *hw_p = qh->hw->hw_next;
    else
        *hw_p = ehci->use_dummy_qh ? cpu_to_hc32(QH_NEXT(u32(ehci->dummy->qh_dma))) : cpu_to_hc32(EHCI_LIST_END);
}

static void qh_unlink_periodic(ehci_hcd *ehci, ehci_qh *qh)
{
    unsigned period = qh->ps.period ? qh->ps.period : 1;
    for (unsigned i = qh->ps.phase; i < ehci->periodic_size; i += period)
        periodic_unlink(ehci, i, qh);
    ehci_to_hcd(ehci)->self.bandwidth_allocated -= intr_bandwidth(qh);
    qh->qh_state = QH_STATE_UNLINK;
    qh->qh_next = nullptr;
    if (ehci->qh_scan_next == qh)
        ehci->qh_scan_next = qh->intr_node.next == &ehci->intr_qh_list ? nullptr
                                                                          : list_entry(qh->intr_node.next, &ehci_qh::intr_node);
    list_del(&qh->intr_node);
}

static void cancel_unlink_wait_intr(ehci_hcd *ehci, ehci_qh *qh)
{
    if (qh->qh_state != QH_STATE_LINKED || list_empty(&qh->unlink_node))
        return;
    list_del_init(&qh->unlink_node);
}

void start_unlink_intr(ehci_hcd *ehci, ehci_qh *qh)
{
    if (qh->qh_state != QH_STATE_LINKED)
        return;
    cancel_unlink_wait_intr(ehci, qh);
    qh_unlink_periodic(ehci, qh);
    wmb();
    // The controller may still hold the QH for a frame: finish after it.
    qh->unlink_cycle = ehci->intr_unlink_cycle;
    list_add_tail(&qh->unlink_node, &ehci->intr_unlink);
    if (ehci->intr_unlinking)
        ; // the running handler picks it up
    else if (ehci->rh_state < EHCI_RH_RUNNING)
        ehci_handle_intr_unlinks(ehci);
    else if (ehci->intr_unlink.next == &qh->unlink_node) {
        ehci_enable_event(ehci, EHCI_HRTIMER_UNLINK_INTR, true);
        ++ehci->intr_unlink_cycle;
    }
}

// Unlinks an interrupt QH that stayed empty: delayed, because a class driver often resubmits
// at once from its completion.
void start_unlink_intr_wait(ehci_hcd *ehci, ehci_qh *qh)
{
    qh->unlink_cycle = ehci->intr_unlink_wait_cycle;
    list_add_tail(&qh->unlink_node, &ehci->intr_unlink_wait);
    if (ehci->rh_state < EHCI_RH_RUNNING)
        ehci_handle_start_intr_unlinks(ehci);
    else if (ehci->intr_unlink_wait.next == &qh->unlink_node) {
        ehci_enable_event(ehci, EHCI_HRTIMER_START_UNLINK_INTR, true);
        ++ehci->intr_unlink_wait_cycle;
    }
}

void ehci_handle_start_intr_unlinks(ehci_hcd *ehci)
{
    bool stopped = ehci->rh_state < EHCI_RH_RUNNING;
    while (!list_empty(&ehci->intr_unlink_wait)) {
        ehci_qh *qh = list_first_entry(&ehci->intr_unlink_wait, &ehci_qh::unlink_node);
        if (!stopped && (qh->unlink_cycle == ehci->intr_unlink_wait_cycle))
            break;
        list_del_init(&qh->unlink_node);
        qh->unlink_reason |= QH_UNLINK_QUEUE_EMPTY;
        start_unlink_intr(ehci, qh);
    }
    if (!list_empty(&ehci->intr_unlink_wait)) {
        ehci_enable_event(ehci, EHCI_HRTIMER_START_UNLINK_INTR, true);
        ++ehci->intr_unlink_wait_cycle;
    }
}

static void end_unlink_intr(ehci_hcd *ehci, ehci_qh *qh)
{
    ehci_qh_hw *hw = qh->hw;
    qh->qh_state = QH_STATE_IDLE;
    hw->hw_next = cpu_to_hc32(EHCI_LIST_END);
    if (!list_empty(&qh->qtd_list))
        qh_completions(ehci, qh);
    if (!list_empty(&qh->qtd_list) && ehci->rh_state == EHCI_RH_RUNNING) {
        int rc = qh_schedule(ehci, qh);
        if (rc == 0) {
            qh_refresh(ehci, qh);
            qh_link_periodic(ehci, qh);
        } else {
            dev_err(ehci_dev(ehci), "can't reschedule qh %p, err %d\n", qh, rc);
        }
    }
    --ehci->intr_count;
    disable_periodic(ehci);
}

void ehci_handle_intr_unlinks(ehci_hcd *ehci)
{
    bool stopped = ehci->rh_state < EHCI_RH_RUNNING;
    ehci->intr_unlinking = true;
    while (!list_empty(&ehci->intr_unlink)) {
        ehci_qh *qh = list_first_entry(&ehci->intr_unlink, &ehci_qh::unlink_node);
        if (!stopped && qh->unlink_cycle == ehci->intr_unlink_cycle)
            break;
        list_del_init(&qh->unlink_node);
        end_unlink_intr(ehci, qh);
    }
    if (!list_empty(&ehci->intr_unlink)) {
        ehci_enable_event(ehci, EHCI_HRTIMER_UNLINK_INTR, true);
        ++ehci->intr_unlink_cycle;
    }
    ehci->intr_unlinking = false;
}

int intr_submit(ehci_hcd *ehci, urb *u, list_head *qtd_list, gfp_t mem_flags)
{
    usb_hcd *hcd = ehci_to_hcd(ehci);
    unsigned epnum = usb_pipeendpoint(u->pipe);
    unsigned long flags;
    int status;
    spin_lock_irqsave(&ehci->lock, flags);
    if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE)) {
        status = -ESHUTDOWN;
        goto done_not_linked;
    }
    status = usb_hcd_link_urb_to_ep(hcd, u);
    if (status)
        goto done_not_linked;
    {
        list_head empty;
        INIT_LIST_HEAD(&empty);
        ehci_qh *qh = qh_append_tds(ehci, u, &empty, int(epnum), &u->ep->hcpriv);
        if (!qh) {
            status = -ENOMEM;
            goto done;
        }
        if (qh->qh_state == QH_STATE_IDLE) {
            status = qh_schedule(ehci, qh);
            if (status)
                goto done;
        }
        qh = qh_append_tds(ehci, u, qtd_list, int(epnum), &u->ep->hcpriv);
        BUG_ON(!qh);
        if (qh->qh_state == QH_STATE_IDLE) {
            qh_refresh(ehci, qh);
            qh_link_periodic(ehci, qh);
        } else {
            // A resubmission cancels a pending idle unlink.
            cancel_unlink_wait_intr(ehci, qh);
        }
        hcd->self.bandwidth_int_reqs++;
    }
done:
    if (status)
        usb_hcd_unlink_urb_from_ep(hcd, u);
done_not_linked:
    spin_unlock_irqrestore(&ehci->lock, flags);
    if (status)
        qtd_list_free(ehci, u, qtd_list);
    return status;
}

void scan_intr(ehci_hcd *ehci)
{
    // The cursor qh_scan_next is moved on by unlinks done from the completions.
    list_head *head = &ehci->intr_qh_list;
    for (list_head *pos = head->next; pos != head;) {
        ehci_qh *qh = list_entry(pos, &ehci_qh::intr_node);
        list_head *next = pos->next;
        ehci->qh_scan_next = next == head ? nullptr : list_entry(next, &ehci_qh::intr_node);
        if (!list_empty(&qh->qtd_list)) {
            unsigned temp = qh_completions(ehci, qh);
            if (temp)
                start_unlink_intr(ehci, qh);
            else if (list_empty(&qh->qtd_list) && qh->qh_state == QH_STATE_LINKED)
                start_unlink_intr_wait(ehci, qh);
        }
        pos = ehci->qh_scan_next ? &ehci->qh_scan_next->intr_node : head;
    }
    ehci->qh_scan_next = nullptr;
}

// ---- Isochronous ------------------------------------------------------------------------------

// Isochronous streams (iTDs for high speed, siTDs for split transactions) are not scheduled:
// the ports of this controller carry no audio or video class devices in this system, and the
// submission is refused so that no URB waits for ever.
int ehci_iso_submit(ehci_hcd *ehci, urb *u, gfp_t mem_flags)
{
    dev_dbg(ehci_dev(ehci), "isochronous transfers are not scheduled\n");
    return -ENOSYS;
}

void scan_isoc(ehci_hcd *ehci) { ehci->isoc_count = 0; }

void end_free_itds(ehci_hcd *ehci)
{
    // No iTD or siTD is ever cached (see ehci_iso_submit).
    INIT_LIST_HEAD(&ehci->cached_itd_list);
    INIT_LIST_HEAD(&ehci->cached_sitd_list);
}

// ---- The budget attribute ---------------------------------------------------------------------

ssize_t ehci_store_uframe_periodic_max(ehci_hcd *ehci, const char *buf, size_t count)
{
    unsigned uframe_periodic_max;
    if (kstrtouint(buf, 0, &uframe_periodic_max) < 0)
        return -EINVAL;
    if (uframe_periodic_max < 100 || uframe_periodic_max >= 125) {
        dev_info(ehci_dev(ehci), "rejecting invalid request for uframe_periodic_max=%u\n", uframe_periodic_max);
        return -EINVAL;
    }
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    if (uframe_periodic_max < ehci->uframe_periodic_max) {
        unsigned allocated_max = 0;
        for (unsigned uframe = 0; uframe < EHCI_BANDWIDTH_SIZE; ++uframe)
            allocated_max = max(allocated_max, unsigned(ehci->bandwidth[uframe]));
        if (allocated_max > uframe_periodic_max) {
            dev_info(ehci_dev(ehci),
                     "cannot decrease uframe_periodic_max because periodic bandwidth is already allocated (%u > %u)\n",
                     allocated_max, uframe_periodic_max);
            spin_unlock_irqrestore(&ehci->lock, flags);
            return -EINVAL;
        }
    }
    dev_info(ehci_dev(ehci), "setting max periodic bandwidth to %u%% (== %u usec/uframe)\n",
             100 * uframe_periodic_max / 125, uframe_periodic_max);
    if (uframe_periodic_max != 100)
        dev_warn(ehci_dev(ehci), "max periodic bandwidth set is non-standard\n");
    ehci->uframe_periodic_max = uframe_periodic_max;
    spin_unlock_irqrestore(&ehci->lock, flags);
    return ssize_t(count);
}

static ehci_hcd *dev_to_ehci(device *dev) { return hcd_to_ehci(static_cast<usb_hcd *>(dev_get_drvdata(dev))); }

static ssize_t uframe_periodic_max_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", dev_to_ehci(dev)->uframe_periodic_max);
}
static ssize_t uframe_periodic_max_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    return ehci_store_uframe_periodic_max(dev_to_ehci(dev), buf, count);
}
static DEVICE_ATTR_RW(uframe_periodic_max);

static ssize_t companion_show(device *dev, device_attribute *, char *buf)
{
    return ehci_show_companion(dev_to_ehci(dev), buf);
}
static ssize_t companion_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    return ehci_store_companion(dev_to_ehci(dev), buf, count);
}
static DEVICE_ATTR_RW(companion);

int create_sysfs_files(ehci_hcd *ehci)
{
    device *controller = ehci_dev(ehci);
    int i = device_create_file(controller, &dev_attr_companion);
    if (i)
        return i;
    return device_create_file(controller, &dev_attr_uframe_periodic_max);
}

void remove_sysfs_files(ehci_hcd *ehci)
{
    device *controller = ehci_dev(ehci);
    device_remove_file(controller, &dev_attr_companion);
    device_remove_file(controller, &dev_attr_uframe_periodic_max);
}

} // namespace vorel

// The EHCI periodic schedule: the frame list, the bus time claimed per microframe (and per
// transaction translator for split transactions), the placement and linking of interrupt queue
// heads, their scan and unlinking, the isochronous streams (iTDs at high speed, siTDs for split
// transactions) with their placement, linking, scan and completion, the schedule's switch and
// the "uframe_periodic_max" budget.
#include "ehci.h"
#include "../core/hub.h"

#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/dmapool.h>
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

// Rounds up, so a claim is not smaller than the time it stands for: 2001 ns becomes 3 us and 2000
// ns stays 2.
constexpr unsigned NS_TO_US(long ns) { return unsigned((ns + 999) / 1000); }
// Bus time of one transaction in nanoseconds.
static long hs_time(int is_input, int isoc, unsigned bytes) { return usb_calc_bus_time(USB_SPEED_HIGH, is_input, isoc, int(bytes)); }

// ---- Periodic links ---------------------------------------------------------------------------

// The shadow and the hardware link of the element after `periodic`, whose type is `tag`.
static ehci_shadow *periodic_next_shadow(ehci_hcd *, ehci_shadow *periodic, u32 tag)
{
    // Every descriptor kind keeps its successor in a field of its own, so the tag picks which one
    // to follow. For a QH the field is a plain QH pointer read as a shadow, which works because a
    // shadow holds one pointer and only QHs come after a QH in a chain. The default branch takes
    // whatever is neither QH nor iTD as an siTD.
    switch (tag) {
    case Q_TYPE_QH: return reinterpret_cast<ehci_shadow *>(&periodic->qh->qh_next);
    case Q_TYPE_ITD: return &periodic->itd->itd_next;
    default: return &periodic->sitd->sitd_next;
    }
}

// The counterpart of periodic_next_shadow for the link the controller follows. Chain walks must
// advance both together, and the tag has to come from the hardware link that led to the element,
// since the shadow pointer does not carry its type.
static le32 *shadow_next_periodic(ehci_hcd *, ehci_shadow *periodic, u32 tag)
{
    switch (tag) {
    case Q_TYPE_QH: return &periodic->qh->hw->hw_next;
    case Q_TYPE_ITD: return &periodic->itd->hw->hw_next;
    default: return &periodic->sitd->hw->hw_next;
    }
}

// ---- Bandwidth --------------------------------------------------------------------------------

static void compute_tt_budget(u8 budget_table[EHCI_BANDWIDTH_SIZE], ehci_tt *tt)
{
    // Rebuilt from the TT's list of placed endpoints before each placement search. Time that does
    // not fit in one microframe spills into the next, as on the slow bus: 200 us starting in an
    // empty microframe 1 fills it with 125 and leaves 75 in microframe 2. The list order matters
    // little for the totals, but an endpoint that is not on ps_list is not counted.
    memset(budget_table, 0, EHCI_BANDWIDTH_SIZE);
    for (ehci_per_sched *ps : list_entries(&tt->ps_list, &ehci_per_sched::ps_list)) {
        // bw_phase is a frame and bw_uperiod counts microframes, hence the shift. For split
        // endpoints bw_uperiod is a multiple of 8, so budget_line keeps pointing at the first
        // microframe of a frame.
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

// Tests a start split in the given microframe against the TT's load in each frame the endpoint
// would use. It reads ehci->tt_budget, so compute_tt_budget must have run for this same TT under
// the same hold of the lock. It works on a copy of each line and changes no budget itself.
static bool tt_available(ehci_hcd *ehci, ehci_per_sched *ps, ehci_tt *tt, unsigned frame, unsigned uframe)
{
    unsigned period = ps->bw_period;
    unsigned usecs = ps->tt_usecs;
    // A zero period would make the loop below run forever, and a start in microframe 7 leaves no
    // room for the slow transaction in the frame.
    if (period == 0 || uframe >= 7)
        return false;
    for (frame &= period - 1; frame < EHCI_BANDWIDTH_FRAMES; frame += period) {
        // The per-frame total is a second limit beside the per-microframe lines: with 850 us
        // already claimed in a frame, a 40 us transfer passes this test and a 60 us one does not.
        if (tt->bandwidth[frame] + usecs > 900)
            return false;
        u8 *tt_usecs = &ehci->tt_budget[frame << 3];
        u16 line[8];
        for (int i = 0; i < 8; i++)
            line[i] = tt_usecs[i];
        // The starting microframe must have some time left before the new transfer is added, or
        // the transfer could not begin there at all.
        if (line[uframe] >= max_tt_usecs[uframe])
            return false;
        // A transfer longer than a microframe fills whole ones, and these must be empty or it
        // would delay transactions already placed in them. For 300 us from microframe 1, ufs is 2,
        // so microframes 1 and 2 must be unused, while the 50 us rest may share microframe 3.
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
    // From here usecs means the most that may already be claimed in a slot. With a limit of 100
    // and a need of 30, a slot holding more than 70 refuses the endpoint. The check above keeps
    // this subtraction from wrapping.
    usecs = ehci->uframe_periodic_max - usecs;
    for (uframe += frame << 3; uframe < EHCI_BANDWIDTH_SIZE; uframe += period)
        if (ehci->bandwidth[uframe] > usecs)
            return false;
    return true;
}

// Finds or makes the bandwidth record of the device's transaction translator. The result has three
// forms: null when the device is not behind a TT, an ERR_PTR when memory runs out, or the record.
// Callers hold ehci->lock, which is why the allocations are atomic, and which also guards hcpriv
// and tt_list.
static ehci_tt *find_tt(ehci_hcd *ehci, usb_device *udev)
{
    usb_tt *utt = udev->tt;
    if (!utt)
        return nullptr;
    ehci_tt **tt_index = nullptr;
    ehci_tt **ptt;
    bool allocated_index = false;
    // A hub with one TT per port keeps an array of records in hcpriv, one for each port, while a
    // hub with a single TT keeps the record itself there. Any code reading hcpriv has to check
    // utt->multi first, as ehci_remove_device does.
    if (utt->multi) {
        tt_index = static_cast<ehci_tt **>(utt->hcpriv);
        if (!tt_index) {
            tt_index = static_cast<ehci_tt **>(kcalloc(size_t(utt->hub->maxchild), sizeof(*tt_index), GFP_ATOMIC));
            if (!tt_index)
                return static_cast<ehci_tt *>(ERR_PTR(-ENOMEM));
            utt->hcpriv = tt_index;
            allocated_index = true;
        }
        // Ports count from 1 and the array from 0.
        ptt = &tt_index[udev->tt_port - 1];
    } else {
        ptt = reinterpret_cast<ehci_tt **>(&utt->hcpriv);
    }
    ehci_tt *tt = *ptt;
    if (!tt) {
        tt = static_cast<ehci_tt *>(kzalloc(sizeof(*tt), GFP_ATOMIC));
        if (!tt) {
            // An array made by this very call holds no record yet, so it is given back. An array
            // that was there before may hold the records of other ports and must stay.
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

// Drops the TT record the device used, provided no endpoint is still accounted to it. With a
// multi-TT hub the pointer array goes too once its last port slot is cleared. Devices sharing a
// single TT find the same record, so the empty ps_list is what shows that it is no longer needed
// for bandwidth.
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

// Adds (sign 1) or takes back (sign -1) an interrupt QH's claim in the microframe table and in its
// TT's record. Both directions walk the same slots from bw_phase, phase_uf, bw_uperiod and
// cs_mask, so these fields must not change between the claim and its release, or the tables would
// drift.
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
    // Complete splits cost c_usecs in each microframe named by the upper byte of cs_mask. The scan
    // can begin at 2 because check_intr_schedule puts the first complete split two microframes
    // after the start split, which is in microframe 0 at the earliest.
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
        // Membership in ps_list is what compute_tt_budget later counts, so the list and the
        // per-frame totals below have to change together.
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
    // Works out the timing of an interrupt endpoint but claims nothing: phase stays NO_FRAME until
    // qh_schedule finds a slot. Two periods are kept. period is how often the QH is linked in the
    // frame list, and bw_period with bw_uperiod is how often it is charged in the smaller
    // bandwidth table.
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
        // A polling interval below one frame gives period 0, which the rest of the code reads as
        // "every frame", with the microframes chosen by the start mask.
        qh->ps.period = u16(interval >> 3);
        unsigned b = u->ep->desc.bInterval ? u->ep->desc.bInterval : 1;
        // bInterval is an exponent at high speed: 4 means 1 << 3, or 8 microframes. The charged
        // period stops at 64, so an endpoint polled every 256 microframes has period 32 frames but
        // is charged as if polled every 8 frames.
        unsigned p = b - 1 >= 7 ? 64 : 1u << (b - 1);
        qh->ps.bw_uperiod = u8(min(min(64u, p), interval ? interval : 1u));
        qh->ps.bw_period = u8(qh->ps.bw_uperiod >> 3);
    } else {
        long think_time = udev->tt ? long(udev->tt->think_time) : 0;
        long fs_ns = usb_calc_bus_time(udev->speed, is_input, 0, int(maxp));
        // The gap grows by one for each full 125 us that the slow transaction takes on the
        // downstream bus.
        qh->gap_uf = u8(1 + fs_ns / 125000);
        // The data crosses the high-speed bus in only one of the two halves of a split: in the
        // complete split for IN and in the start split for OUT. The half without data is charged 1
        // us, and the half with data gets 1 us on top.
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
        // At full and low speed bInterval counts frames and need not be a power of two, so it is
        // rounded down to one, which the phase masks rely on: 6 becomes 4, and 10 is first cut to
        // 8. Rounding down charges for more polls rather than fewer.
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
    // The first complete split comes two microframes after the start split, so a start in 6 or 7
    // would push it into the next frame.
    if (qh->ps.c_usecs && uframe >= 6)
        return -ENOSPC;
    if (!budget_has_room(ehci, frame, uframe, qh->ps.bw_uperiod, qh->ps.usecs))
        return -ENOSPC;
    // Without split transactions the start slot is all there is to check, and no complete-split
    // mask is needed.
    if (!qh->ps.c_usecs) {
        *c_maskp = 0;
        return 0;
    }
    if (!tt || !tt_available(ehci, &qh->ps, tt, frame, uframe))
        return -ENOSPC;
    unsigned mask = 0;
    // Up to three complete splits are planned, and those beyond the frame are cut off. A start in
    // microframe 1 gives bits 3, 4 and 5 (0x38), while a start in 5 leaves bit 7 alone. Each
    // planned microframe must have room, because the controller may use any of them.
    for (unsigned i = uframe + 2; i < 8 && i <= uframe + 4; i++) {
        if (!budget_has_room(ehci, frame, i, qh->ps.bw_uperiod, qh->ps.c_usecs))
            return -ENOSPC;
        mask |= 1u << i;
    }
    *c_maskp = mask;
    return 0;
}

// Chooses the frame and microframe of an interrupt QH, writes the split masks into its hardware
// part and claims the bandwidth. On failure the phase stays NO_FRAME and nothing has been claimed,
// so the caller may simply report the error. Linking is left to qh_link_periodic.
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
        // random_frame moves on at every try, so bw_period tries visit every frame of the charged
        // period once, and successive endpoints begin their search in different frames. Within a
        // frame the earliest microframe that fits is taken.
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
    // random_frame still holds the value of the successful try, so the phase agrees with the
    // tested slot. With period 32, bw_period 8 and random_frame 45, frame 5 was tested, the phase
    // becomes 13, and 13 & 7 is 5 again.
    qh->ps.phase = u16(qh->ps.period ? ehci->random_frame & (qh->ps.period - 1u) : 0);
    qh->ps.bw_phase = u8(qh->ps.bw_period ? qh->ps.phase & (qh->ps.bw_period - 1u) : 0);
    qh->ps.phase_uf = u8(uframe);
    // The low byte holds the start split and the high byte the complete splits: microframe 1 with
    // mask 0x38 gives 0x3802. Period 0 sets all start bits, and so polls in every microframe.
    qh->ps.cs_mask = u16(qh->ps.period ? (c_mask << 8) | (1u << uframe) : QH_SMASK);
    // Both old masks are cleared first, since OR-ing new bits over a former placement would leave
    // the QH active in microframes it has not claimed.
    hw->hw_info2 &= cpu_to_hc32(~(QH_CMASK | QH_SMASK));
    hw->hw_info2 |= cpu_to_hc32(qh->ps.cs_mask);
    // Must come after phase, bw_phase, phase_uf and cs_mask are set, as the slots to charge are
    // computed from them.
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
    // The cached command word is changed along with the register, so that a later write of
    // ehci->command does not switch the schedule back on.
    ehci->command &= ~CMD_PSE;
    ehci_writel(ehci, ehci->command, EHCI_USBCMD);
}

void enable_periodic(ehci_hcd *ehci)
{
    // periodic_count counts linked interrupt QHs and isochronous URBs in flight. Only the step
    // from 0 to 1 has to act on the controller. Each call needs its disable_periodic:
    // qh_link_periodic pairs with end_unlink_intr, and iso_link_urb with iso_td_done.
    if (ehci->periodic_count++)
        return;
    // A switch-off may still be pending from the last user. Its event is cancelled, otherwise it
    // would stop the schedule under the new one.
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
    // Average microseconds per frame: a split QH with 2 + 6 us charged every 4 frames counts as 2.
    // bw_period 0 means the QH is polled more than once a frame, and it is counted as using all 8
    // microframes. Linking and unlinking must see the same values for the statistic to return to
    // its former figure.
    return qh->ps.bw_period ? (qh->ps.usecs + qh->ps.c_usecs) / qh->ps.bw_period : qh->ps.usecs * 8;
}

// Links qh into every period-th frame from its phase, sorted by period (longest first) so that
// QHs with shorter periods are shared by the chains of longer ones.
static void qh_link_periodic(ehci_hcd *ehci, ehci_qh *qh)
{
    unsigned period = qh->ps.period;
    if (period == 0)
        period = 1;
    // Chains of different frames can share their tail, so a QH linked through one frame may
    // already be reachable from a later one. For example, if a QH of period 8 precedes this one of
    // period 4, frame 9 reaches it through the same predecessor as frame 1. The walk then stops at
    // the QH itself, and the check after it skips the frame.
    for (unsigned i = qh->ps.phase; i < ehci->periodic_size; i += period) {
        ehci_shadow *prev = &ehci->pshadow[i];
        le32 *hw_p = &ehci->periodic[i];
        ehci_shadow here = *prev;
        while (here.ptr) {
            u32 type = Q_NEXT_TYPE(*hw_p);
            // Isochronous descriptors come first; then slower QHs: faster ones are the shared tails.
            if (type == Q_TYPE_QH && (here.qh == qh || here.qh->ps.period < qh->ps.period))
                break;
            prev = periodic_next_shadow(ehci, prev, type);
            hw_p = shadow_next_periodic(ehci, &here, type);
            here = *prev;
        }
        if (here.qh != qh) {
            qh->qh_next = here.qh;
            if (here.qh)
                qh->hw->hw_next = *hw_p;
            // The QH's own link must be in memory before a frame points at it, or the controller
            // could follow a stale link out of the new QH.
            wmb();
            prev->qh = qh;
            *hw_p = cpu_to_hc32(QH_NEXT(u32(qh->qh_dma)));
        }
    }
    qh->qh_state = QH_STATE_LINKED;
    qh->xacterrs = 0;
    qh->unlink_reason = 0;
    ehci_to_hcd(ehci)->self.bandwidth_allocated += intr_bandwidth(qh);
    // Adding at the head means that a scan_intr already under way does not meet a QH linked from
    // one of its completions.
    list_add(&qh->intr_node, &ehci->intr_qh_list);
    ++ehci->intr_count;
    enable_periodic(ehci);
}

// Takes the element `ptr` out of a frame's chain: its predecessor takes its link.
static void periodic_unlink(ehci_hcd *ehci, unsigned frame, void *ptr)
{
    // Walks the shadow and the hardware chain side by side until both point at the element. Its
    // own links are left as they are, so a controller that is just reading it still finds its way
    // to the rest of the chain.
    ehci_shadow *prev_p = &ehci->pshadow[frame];
    le32 *hw_p = &ehci->periodic[frame];
    ehci_shadow here = *prev_p;
    while (here.ptr && here.ptr != ptr) {
        u32 type = Q_NEXT_TYPE(*hw_p);
        prev_p = periodic_next_shadow(ehci, prev_p, type);
        hw_p = shadow_next_periodic(ehci, &here, type);
        here = *prev_p;
    }
    // Not an error: through a shared tail, the element may already have left this frame's chain
    // when an earlier frame was handled.
    if (!here.ptr)
        return;
    u32 type = Q_NEXT_TYPE(*hw_p);
    ehci_shadow next = *periodic_next_shadow(ehci, &here, type);
    le32 next_hw = *shadow_next_periodic(ehci, &here, type);
    *prev_p = next;
    // On controllers that use the dummy QH, a frame whose chain becomes empty points at the dummy
    // instead of carrying an end marker. The dummy exists in the hardware chain only, and the
    // shadow is null there.
    if (next.ptr || !ehci->use_dummy_qh)
        *hw_p = next_hw;
    else
        *hw_p = cpu_to_hc32(QH_NEXT(u32(ehci->dummy->qh_dma)));
}

static void qh_unlink_periodic(ehci_hcd *ehci, ehci_qh *qh)
{
    // Period 0 is linked in every frame and so is stepped by 1. The bandwidth claim is not
    // released here: the phase stays valid and qh_schedule reuses it when the QH is linked again.
    unsigned period = qh->ps.period ? qh->ps.period : 1;
    for (unsigned i = qh->ps.phase; i < ehci->periodic_size; i += period)
        periodic_unlink(ehci, i, qh);
    ehci_to_hcd(ehci)->self.bandwidth_allocated -= intr_bandwidth(qh);
    qh->qh_state = QH_STATE_UNLINK;
    qh->qh_next = nullptr;
    // scan_intr may be running and have this QH as its next stop. Moving the cursor on before the
    // node leaves the list keeps the scan from following a removed node.
    if (ehci->qh_scan_next == qh)
        ehci->qh_scan_next = qh->intr_node.next == &ehci->intr_qh_list ? nullptr
                                                                          : list_entry(qh->intr_node.next, &ehci_qh::intr_node);
    list_del(&qh->intr_node);
}

static void cancel_unlink_wait_intr(ehci_hcd *ehci, ehci_qh *qh)
{
    // An idle QH waits on intr_unlink_wait while it is still linked, so LINKED together with a
    // non-empty node means a pending idle unlink. In any other state the node may sit on
    // intr_unlink, where it has to stay.
    if (qh->qh_state != QH_STATE_LINKED || list_empty(&qh->unlink_node))
        return;
    list_del_init(&qh->unlink_node);
}

void start_unlink_intr(ehci_hcd *ehci, ehci_qh *qh)
{
    if (qh->qh_state != QH_STATE_LINKED)
        return;
    // The same unlink_node serves both waiting lists, so it must leave the idle list before it is
    // put on intr_unlink.
    cancel_unlink_wait_intr(ehci, qh);
    qh_unlink_periodic(ehci, qh);
    wmb();
    // The controller may still hold the QH for a frame: finish after it.
    qh->unlink_cycle = ehci->intr_unlink_cycle;
    list_add_tail(&qh->unlink_node, &ehci->intr_unlink);
    // If set, this call comes from a completion inside ehci_handle_intr_unlinks. That loop will
    // see the new entry or arm the timer for it, and a nested call would work on the same list.
    if (ehci->intr_unlinking)
        ; // the running handler picks it up
    else if (ehci->rh_state < EHCI_RH_RUNNING)
        ehci_handle_intr_unlinks(ehci);
    else if (ehci->intr_unlink.next == &qh->unlink_node) {
        // The cycle number separates QHs that have waited a full timer period from newer ones.
        // Suppose it is 5: the first QH is stamped 5 and the number becomes 6, so one added later
        // is stamped 6. When the timer fires, the handler finishes the first, stops at the second
        // because 6 is current, arms the timer again and moves on to 7.
        ehci_enable_event(ehci, EHCI_HRTIMER_UNLINK_INTR, true);
        ++ehci->intr_unlink_cycle;
    }
}

// Unlinks an interrupt QH that stayed empty: delayed, because a class driver often resubmits
// at once from its completion.
void start_unlink_intr_wait(ehci_hcd *ehci, ehci_qh *qh)
{
    // Uses the same stamping scheme as start_unlink_intr, but with its own list, counter and timer
    // event. The QH stays linked meanwhile, so a new URB can use it at once.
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
        // Entries are in order of age, so the first one with the current stamp ends the loop. Once
        // the controller has stopped, there is nothing to wait for and all of them are taken.
        if (!stopped && (qh->unlink_cycle == ehci->intr_unlink_wait_cycle))
            break;
        // The node must be off the list before start_unlink_intr, which queues it again on
        // intr_unlink.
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
    // The state has to be IDLE before completions run, because a URB submitted from a callback
    // looks at it to decide whether to schedule and link the QH.
    qh->qh_state = QH_STATE_IDLE;
    hw->hw_next = cpu_to_hc32(EHCI_LIST_END);
    if (!list_empty(&qh->qtd_list))
        qh_completions(ehci, qh);
    // URBs that arrived during the unlink, or were left behind by it, still need service, so the
    // QH goes straight back into the schedule. Its earlier slot is normally kept, as its phase is
    // still set. The list is tested a second time because qh_completions may have emptied it.
    if (!list_empty(&qh->qtd_list) && ehci->rh_state == EHCI_RH_RUNNING) {
        int rc = qh_schedule(ehci, qh);
        if (rc == 0) {
            qh_refresh(ehci, qh);
            qh_link_periodic(ehci, qh);
        } else {
            dev_err(ehci_dev(ehci), "can't reschedule qh %p, err %d\n", qh, rc);
        }
    }
    // These two undo the counts of the link that has just ended. They come after a possible
    // relink, which counts itself, so periodic_count does not pass through zero and stop the
    // schedule in between.
    --ehci->intr_count;
    disable_periodic(ehci);
}

void ehci_handle_intr_unlinks(ehci_hcd *ehci)
{
    bool stopped = ehci->rh_state < EHCI_RH_RUNNING;
    // While this is set, start_unlink_intr only queues. Completions run from end_unlink_intr can
    // unlink further QHs, and the loop or the timer below takes care of them.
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
        // The first call brings no transfer descriptors: it only finds or makes the QH. Scheduling
        // can then fail with the QH still empty, and qtd_list stays whole for the cleanup at the
        // end.
        list_head empty;
        INIT_LIST_HEAD(&empty);
        ehci_qh *qh = qh_append_tds(ehci, u, &empty, int(epnum), &u->ep->hcpriv);
        if (!qh) {
            status = -ENOMEM;
            goto done;
        }
        // A QH that is linked or being unlinked has its slot already, so only an idle one goes
        // through qh_schedule.
        if (qh->qh_state == QH_STATE_IDLE) {
            status = qh_schedule(ehci, qh);
            if (status)
                goto done;
        }
        // This time the real descriptors are added. The QH exists since the first call, so a null
        // result would mean a broken state rather than a lack of memory.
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
    // On every failure path the descriptors were not attached to a QH, so they are still owned
    // here. They are freed after the lock is released.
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
        // The list cannot be walked with a saved next pointer alone: qh_completions can unlink any
        // QH, including the next one. qh_unlink_periodic then corrects qh_scan_next, and the loop
        // continues from there.
        list_head *next = pos->next;
        ehci->qh_scan_next = next == head ? nullptr : list_entry(next, &ehci_qh::intr_node);
        if (!list_empty(&qh->qtd_list)) {
            unsigned temp = qh_completions(ehci, qh);
            // A nonzero result asks for the QH to be taken out at once. A QH that has merely run
            // dry goes through the delayed path instead, and the LINKED test leaves out one that a
            // completion has already started to unlink.
            if (temp)
                start_unlink_intr(ehci, qh);
            else if (list_empty(&qh->qtd_list) && qh->qh_state == QH_STATE_LINKED)
                start_unlink_intr_wait(ehci, qh);
        }
        pos = ehci->qh_scan_next ? &ehci->qh_scan_next->intr_node : head;
    }
    ehci->qh_scan_next = nullptr;
}

// ---- Isochronous streams ----------------------------------------------------------------------

// Start-split masks of full-speed isochronous OUT by number of 188-byte pieces.
static const u8 smask_out[6] = {0x01, 0x03, 0x07, 0x0f, 0x1f, 0x3f};

// Turns bInterval, an exponent for isochronous endpoints, into a period: 1 gives 1, 4 gives 8, and
// 8 or more gives 128. A zero is treated like 1. Callers cut the result further to what the
// bandwidth table covers.
static unsigned pow2_interval(unsigned b) { return b >= 8 ? 128u : 1u << (b ? b - 1 : 0); }

static void iso_stream_init(ehci_hcd *ehci, ehci_iso_stream *stream, urb *u)
{
    usb_device *dev = u->dev;
    unsigned epnum = usb_pipeendpoint(u->pipe);
    bool is_input = usb_pipein(u->pipe);
    unsigned maxp = unsigned(usb_endpoint_maxp(&u->ep->desc));
    unsigned interval = unsigned(u->interval);
    unsigned b = u->ep->desc.bInterval;
    INIT_LIST_HEAD(&stream->td_list);
    INIT_LIST_HEAD(&stream->free_list);
    INIT_LIST_HEAD(&stream->ps.ps_list);
    stream->ps.udev = dev;
    stream->ps.ep = u->ep;
    stream->ps.phase = NO_FRAME;
    if (dev->speed == USB_SPEED_HIGH) {
        unsigned mult = unsigned(usb_endpoint_maxp_mult(&u->ep->desc));
        stream->highspeed = true;
        // These three words share their place with the first three page pointers of an iTD.
        // Address, direction, packet size and count all fit below bit 12, so itd_patch can OR page
        // addresses over them.
        stream->buf0 = cpu_to_hc32(epnum << 8 | unsigned(dev->devnum));
        stream->buf1 = cpu_to_hc32(maxp | (is_input ? 1u << 11 : 0));
        stream->buf2 = cpu_to_hc32(mult);
        // From here maxp is the payload of a whole microframe, which is both what the bus time is
        // based on and the limit iso_urb_transaction checks packets against.
        maxp *= mult;
        stream->ps.usecs = u8(NS_TO_US(hs_time(is_input, 1, maxp)));
        // The charged period is at most 64 microframes and not longer than the URB's interval, so
        // a stream that runs more often than its descriptor says is still charged in full.
        stream->ps.bw_uperiod = u8(min(min(64u, pow2_interval(b)), interval));
        stream->uperiod = interval;
        stream->ps.period = u16(interval >> 3);
        stream->ps.bw_period = u8(stream->ps.bw_uperiod >> 3);
        stream->bandwidth = stream->ps.usecs * 8u / stream->ps.bw_uperiod;
    } else {
        u32 addr = u32(dev->tt_port) << 24;
        // The hub address belongs in the word only for a TT in an external hub. When the TT is
        // part of the root hub, the field stays 0.
        if (dev->tt && dev->tt->hub && dev->tt->hub != ehci_to_hcd(ehci)->self.root_hub)
            addr |= u32(dev->tt->hub->devnum) << 16;
        addr |= epnum << 8 | unsigned(dev->devnum);
        if (is_input)
            addr |= 1u << 31;
        stream->address = cpu_to_hc32(addr);
        stream->ps.usecs = u8(NS_TO_US(hs_time(0, 1, maxp)));
        long think_time = dev->tt ? long(dev->tt->think_time) : 0;
        stream->ps.tt_usecs = u16(NS_TO_US(think_time + usb_calc_bus_time(dev->speed, is_input, 1, int(maxp))));
        // A split moves at most 188 bytes per microframe, so 200 bytes need 2 pieces. An endpoint
        // with maxp 0 still gets one.
        unsigned pieces = max(1u, (maxp + 187) / 188);
        if (is_input) {
            stream->ps.c_usecs = stream->ps.usecs;
            stream->ps.usecs = u8(NS_TO_US(hs_time(1, 1, 1)));
            // One start split in microframe 0, then complete splits from microframe 2, two more
            // than there are pieces. With 2 pieces that is 0xf << 10 plus bit 0, or 0x3c01: start
            // in 0, complete in 2 to 5. The mask is relative to microframe 0, and sitd_slot_ok
            // shifts it into place.
            stream->ps.cs_mask = u16(1u | ((1u << (pieces + 2)) - 1) << 10);
        } else {
            stream->ps.cs_mask = smask_out[min(pieces, 6u) - 1];
        }
        stream->ps.bw_period = u8(min(min(8u, pow2_interval(b)), interval));
        // uperiod is in microframes for both speeds, so the placement code can treat them alike.
        // period stays in frames.
        stream->uperiod = interval << 3;
        stream->ps.period = u16(interval);
        stream->ps.bw_uperiod = u8(stream->ps.bw_period << 3);
        stream->splits = stream->ps.cs_mask;
        stream->bandwidth = (stream->ps.usecs + stream->ps.c_usecs) / stream->ps.bw_period;
    }
    stream->maxp = maxp;
}

// The endpoint's stream, made on first use.
static ehci_iso_stream *iso_stream_find(ehci_hcd *ehci, urb *u)
{
    unsigned long flags;
    // Taken with the lock held so that two submissions to a new endpoint cannot both create a
    // stream. That is also why the allocation must not sleep.
    spin_lock_irqsave(&ehci->lock, flags);
    ehci_iso_stream *stream = static_cast<ehci_iso_stream *>(u->ep->hcpriv);
    if (!stream) {
        stream = static_cast<ehci_iso_stream *>(kzalloc(sizeof(*stream), GFP_ATOMIC));
        if (stream) {
            iso_stream_init(ehci, stream, u);
            u->ep->hcpriv = stream;
        }
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
    return stream;
}

// Charges or gives back a placed stream, the isochronous counterpart of
// reserve_release_intr_bandwidth. A stream that was never placed has claimed nothing, so releasing
// it does nothing.
static void reserve_release_iso_bandwidth(ehci_hcd *ehci, ehci_iso_stream *stream, int sign)
{
    ehci_per_sched *ps = &stream->ps;
    if (ps->phase == NO_FRAME)
        return;
    int usecs = sign * ps->usecs;
    unsigned start = ps->bw_phase * 8u + ps->phase_uf;
    if (stream->highspeed) {
        for (unsigned uf = start; uf < EHCI_BANDWIDTH_SIZE; uf += ps->bw_uperiod)
            ehci->bandwidth[uf] = u8(ehci->bandwidth[uf] + usecs);
        return;
    }
    int c_usecs = sign * ps->c_usecs;
    for (unsigned f = ps->bw_phase; f < EHCI_BANDWIDTH_FRAMES; f += ps->bw_period) {
        // By now cs_mask has been moved to the chosen microframe, so bit uf stands directly for
        // microframe uf of each frame and phase_uf is not added again.
        for (unsigned uf = 0; uf < 8; uf++) {
            if (ps->cs_mask & (1u << uf))
                ehci->bandwidth[f * 8 + uf] = u8(ehci->bandwidth[f * 8 + uf] + usecs);
            if (ps->cs_mask & (1u << (uf + 8)))
                ehci->bandwidth[f * 8 + uf] = u8(ehci->bandwidth[f * 8 + uf] + c_usecs);
        }
    }
    ehci_tt *tt = find_tt(ehci, ps->udev);
    if (IS_ERR_OR_NULL(tt))
        return;
    if (sign > 0)
        list_add_tail(&ps->ps_list, &tt->ps_list);
    else
        list_del_init(&ps->ps_list);
    for (unsigned f = ps->bw_phase; f < EHCI_BANDWIDTH_FRAMES; f += ps->bw_period)
        tt->bandwidth[f] = u16(tt->bandwidth[f] + sign * ps->tt_usecs);
}

// Whether a high-speed stream fits starting at microframe uframe.
static bool itd_slot_ok(ehci_hcd *ehci, ehci_iso_stream *stream, unsigned uframe)
{
    // The most that may already be claimed in a slot, as in budget_has_room. The min keeps the
    // subtraction from wrapping for a stream larger than the limit, which the next test then
    // refuses.
    unsigned usecs = ehci->uframe_periodic_max - min(unsigned(stream->ps.usecs), ehci->uframe_periodic_max);
    if (stream->ps.usecs > ehci->uframe_periodic_max)
        return false;
    // Brings the start back to its first occurrence, so every slot of the table is looked at: with
    // a charged period of 8, microframe 13 is checked as 5, 13, 21 and so on.
    for (uframe &= stream->ps.bw_uperiod - 1u; uframe < EHCI_BANDWIDTH_SIZE; uframe += stream->ps.bw_uperiod)
        if (ehci->bandwidth[uframe] > usecs)
            return false;
    return true;
}

// Whether a split stream fits with its start split in microframe uframe (of frame uframe / 8);
// the masks are moved there when it does.
static bool sitd_slot_ok(ehci_hcd *ehci, ehci_iso_stream *stream, unsigned uframe, ehci_tt *tt)
{
    unsigned uf = uframe & 7;
    if (uf >= 6)
        return false;
    u32 mask = stream->splits << uf;
    // Start splits may not reach microframe 7, and complete splits may not pass bit 15. The IN
    // mask 0x3c01 moved by 2 is 0xf004, with complete splits in 4 to 7, and fits. Moved by 3 it is
    // 0x1e008 and is refused.
    if ((mask & 0xff) >= (1u << 7) || (mask >> 16))
        return false; // the start splits or the complete splits would leave the frame
    unsigned frame = (uframe >> 3) & (stream->ps.bw_period - 1u);
    if (!tt || !tt_available(ehci, &stream->ps, tt, frame, uf))
        return false;
    for (unsigned f = frame; f < EHCI_BANDWIDTH_FRAMES; f += stream->ps.bw_period) {
        for (unsigned i = 0; i < 8; i++) {
            // A start split and a complete split of the same stream can fall in one microframe, so
            // their costs are added before the comparison.
            unsigned need = (mask & (1u << i) ? stream->ps.usecs : 0u) + (mask & (1u << (i + 8)) ? stream->ps.c_usecs : 0u);
            if (need && ehci->bandwidth[f * 8 + i] + need > ehci->uframe_periodic_max)
                return false;
        }
    }
    // Only a successful test stores the moved mask. iso_stream_schedule then copies it to splits,
    // which goes into each siTD, and the reservation reads it from cs_mask.
    stream->ps.cs_mask = u16(mask);
    return true;
}

static void iso_sched_free(ehci_iso_stream *stream, ehci_iso_sched *sched)
{
    if (!sched)
        return;
    // Descriptors the URB did not use go back to the stream.
    list_splice_tail_init(&sched->td_list, &stream->free_list);
    kfree(sched);
}

static ehci_iso_sched *iso_sched_alloc(unsigned packets, gfp_t mem_flags)
{
    // A packet count whose size would overflow is turned into SIZE_MAX, a request the allocator
    // refuses, so the caller sees an ordinary lack of memory instead of a short buffer.
    size_t size = packets > (SIZE_MAX - sizeof(ehci_iso_sched)) / sizeof(ehci_iso_packet)
                      ? SIZE_MAX
                      : sizeof(ehci_iso_sched) + packets * sizeof(ehci_iso_packet);
    ehci_iso_sched *sched = static_cast<ehci_iso_sched *>(kzalloc(size, mem_flags));
    if (sched)
        INIT_LIST_HEAD(&sched->td_list);
    return sched;
}

// The page pointers an iTD would need for packets from..from+n-1 (see itd_patch).
static unsigned itd_pages_needed(const ehci_iso_sched *sched, unsigned from, unsigned n)
{
    // Mirrors the way itd_patch hands out pointers, without writing any. Packets on the page last
    // used cost nothing, and a crossing packet leaves the following page as the last used one.
    // Three adjoining 1024-byte packets from offset 0xe00 need 2 pointers: the first crosses and
    // the others stay on the second page. Changes to one function must be made in the other.
    unsigned pages = 0;
    u64 page = 0;
    for (unsigned i = from; i < from + n; i++) {
        u64 p = sched->packet[i].bufp & ~u64(0xfff);
        if (!pages || p != page)
            pages++;
        page = p;
        if (sched->packet[i].cross) {
            pages++;
            page += 4096;
        }
    }
    return pages;
}

static void itd_sched_init(ehci_iso_sched *sched, ehci_iso_stream *stream, urb *u)
{
    dma_addr_t dma = u->transfer_dma;
    // The span is the number of packets times the period, in microframes, so it includes the empty
    // time after the last packet. iso_stream_schedule takes one period off when it asks for the
    // last slot used.
    sched->span = unsigned(u->number_of_packets) * stream->uperiod;
    for (int i = 0; i < u->number_of_packets; i++) {
        ehci_iso_packet *p = &sched->packet[i];
        u64 buf = u64(dma) + u->iso_frame_desc[i].offset;
        unsigned length = u->iso_frame_desc[i].length;
        // Holds the offset in the page and the length. The page number is missing, as it depends
        // on how the packets are spread over iTDs, and itd_patch adds it.
        u32 trans = ITD_ACTIVE | u32(buf & 0xfff) | length << 16;
        // One interrupt for the whole URB, at its last packet, unless the submitter asked for
        // none.
        if (i + 1 == u->number_of_packets && !(u->transfer_flags & URB_NO_INTERRUPT))
            trans |= ITD_IOC;
        p->transaction = cpu_to_hc32(trans);
        p->bufp = buf;
        p->cross = (buf & 0xfff) + length > 4096;
    }
}

static void sitd_sched_init(ehci_iso_sched *sched, ehci_iso_stream *stream, urb *u)
{
    dma_addr_t dma = u->transfer_dma;
    // Microframes, as everywhere in the isochronous placement.
    sched->span = unsigned(u->number_of_packets) * stream->uperiod;
    for (int i = 0; i < u->number_of_packets; i++) {
        ehci_iso_packet *p = &sched->packet[i];
        u64 buf = u64(dma) + u->iso_frame_desc[i].offset;
        unsigned length = u->iso_frame_desc[i].length;
        u32 trans = SITD_STS_ACTIVE | length << 16;
        if (i + 1 == u->number_of_packets && !(u->transfer_flags & URB_NO_INTERRUPT))
            trans |= SITD_IOC;
        p->bufp = buf;
        p->cross = (buf & 0xfff) + length > 4096;
        // An siTD has two page pointers, and the second is set to the following page whether or
        // not the packet crosses. Its low bits are free for the OUT fields below.
        p->buf1 = u32((buf & ~u64(0xfff)) + 4096);
        if (!usb_pipein(u->pipe)) {
            unsigned count = (length + 187) / 188;
            // OUT data goes in pieces of up to 188 bytes: 400 bytes give a count of 3 and are
            // marked as the beginning of a series, while 188 bytes or fewer give at most 1 and no
            // such mark.
            p->buf1 |= min(count, 7u) | (count > 1 ? SITD_TPOS_BEGIN : 0);
        }
        p->transaction = cpu_to_hc32(trans);
    }
}

static void itd_free(ehci_hcd *ehci, ehci_itd *itd)
{
    dma_pool_free(ehci->itd_pool, itd->hw, itd->itd_dma);
    kfree(itd);
}

static void sitd_free(ehci_hcd *ehci, ehci_sitd *sitd)
{
    dma_pool_free(ehci->sitd_pool, sitd->hw, sitd->sitd_dma);
    kfree(sitd);
}

// One descriptor (iTD or siTD) for a temporary schedule: the reused one, or a new one from
// the pool; zeroed and not in any frame.
template <typename TD>
static bool iso_td_get(dma_pool *pool, list_head *reuse, ehci_iso_sched *sched, gfp_t mem_flags,
                       list_head TD::*node, dma_addr_t TD::*dma, ehci_shadow TD::*next)
{
    // A reused descriptor keeps its hardware part and DMA address, so only a new one goes to the
    // pool. If the pool is empty, the half-made descriptor is freed here and the list is left as
    // it was.
    TD *td = reuse ? list_entry(reuse, node) : nullptr;
    if (!td) {
        td = static_cast<TD *>(kzalloc(sizeof(TD), mem_flags));
        if (td)
            td->hw = static_cast<decltype(td->hw)>(dma_pool_alloc(pool, mem_flags, &(td->*dma)));
        if (!td || !td->hw) {
            kfree(td);
            return false;
        }
    }
    // Needed for reused descriptors above all: itd_patch ORs page addresses into the pointer
    // words, and leftover bits would mix with them.
    ehci_zero_words(td->hw, sizeof(*td->hw));
    td->frame = NO_FRAME;
    td->u = nullptr;
    (td->*next).ptr = nullptr;
    list_add(&(td->*node), &sched->td_list);
    return true;
}

// Descriptors for the URB's temporary schedule: reused from the stream when the scan is not in
// the frame they last sat in, else new from the pool (the lock is dropped for that).
static int iso_alloc_tds(ehci_hcd *ehci, ehci_iso_stream *stream, ehci_iso_sched *sched, unsigned count,
                         gfp_t mem_flags)
{
    for (unsigned i = 0; i < count; i++) {
        unsigned long flags;
        spin_lock_irqsave(&ehci->lock, flags);
        list_head *reuse = nullptr;
        if (!list_empty(&stream->free_list)) {
            list_head *first = stream->free_list.next;
            unsigned frame = stream->highspeed ? list_entry(first, &ehci_itd::itd_list)->frame
                                               : list_entry(first, &ehci_sitd::sitd_list)->frame;
            // The scan can still hold a pointer to a descriptor of the frame it is working on, so
            // one from that frame is left alone and a new one is allocated instead.
            if (frame != ehci->now_frame) {
                list_del(first);
                reuse = first;
            }
        }
        spin_unlock_irqrestore(&ehci->lock, flags);
        bool ok = stream->highspeed
                      ? iso_td_get(ehci->itd_pool, reuse, sched, mem_flags, &ehci_itd::itd_list, &ehci_itd::itd_dma,
                                   &ehci_itd::itd_next)
                      : iso_td_get(ehci->sitd_pool, reuse, sched, mem_flags, &ehci_sitd::sitd_list,
                                   &ehci_sitd::sitd_dma, &ehci_sitd::sitd_next);
        if (!ok)
            return -ENOMEM;
    }
    return 0;
}

// Checks the packets against the stream and builds the URB's temporary schedule.
static int iso_urb_transaction(ehci_hcd *ehci, ehci_iso_stream *stream, urb *u, gfp_t mem_flags)
{
    if (u->number_of_packets <= 0)
        return -EINVAL;
    for (int i = 0; i < u->number_of_packets; i++) {
        // The offset is tested before it is subtracted, so the remaining length cannot wrap.
        // Without these checks, a packet could name memory outside the transfer buffer.
        const usb_iso_packet_descriptor &d = u->iso_frame_desc[i];
        if (d.length > stream->maxp || d.offset > u->transfer_buffer_length ||
            d.length > u->transfer_buffer_length - d.offset)
            return -EINVAL;
    }
    ehci_iso_sched *sched = iso_sched_alloc(unsigned(u->number_of_packets), mem_flags);
    if (!sched)
        return -ENOMEM;
    unsigned count;
    if (stream->highspeed) {
        itd_sched_init(sched, stream, u);
        // The packets that can share an iTD must fit its seven page pointers.
        unsigned per = stream->uperiod < 8 ? 8 / stream->uperiod : 1;
        // The start microframe is not known yet, so any run of up to per neighbouring packets may
        // end up in one iTD. Each possible run is checked, not just the ones that would begin on a
        // frame boundary.
        for (unsigned i = 0; i < unsigned(u->number_of_packets); i++) {
            if (itd_pages_needed(sched, i, min(per, unsigned(u->number_of_packets) - i)) > 7) {
                // No descriptors have been taken yet, so freeing the schedule alone is enough.
                kfree(sched);
                return -EINVAL;
            }
        }
        // One iTD more than the span fills, because the URB may start in the middle of a frame: 8
        // packets at period 1 starting in microframe 3 put 5 into one frame and 3 into the next,
        // and 1 + 15 / 8 gives those 2. Spares return to the stream after linking.
        count = stream->uperiod < 8 ? 1 + (sched->span + 7) / 8 : unsigned(u->number_of_packets);
    } else {
        sitd_sched_init(sched, stream, u);
        count = unsigned(u->number_of_packets);
    }
    int status = iso_alloc_tds(ehci, stream, sched, count, mem_flags);
    if (status) {
        unsigned long flags;
        // Descriptors already collected go back to the stream's free list, which other submissions
        // use as well, so the lock is needed here.
        spin_lock_irqsave(&ehci->lock, flags);
        iso_sched_free(stream, sched);
        spin_unlock_irqrestore(&ehci->lock, flags);
        return status;
    }
    // Until iso_link_urb runs, the URB's hcpriv is the temporary schedule, and afterwards it is
    // the stream. Error paths rely on this to know what to free.
    u->hcpriv = sched;
    u->error_count = 0;
    return 0;
}

// Places the URB's packets: a new stream gets a slot in the budget, then packets go as soon as
// possible; a running stream goes on where it left off.  Errors free the temporary schedule.
static int iso_stream_schedule(ehci_hcd *ehci, urb *u, ehci_iso_stream *stream)
{
    const unsigned mod = ehci->periodic_size << 3;
    ehci_iso_sched *sched = static_cast<ehci_iso_sched *>(u->hcpriv);
    const unsigned period = stream->uperiod;
    const unsigned span = sched->span;
    const unsigned packets = unsigned(u->number_of_packets);
    int status = 0;
    unsigned start = 0, skip = 0;
    bool asap = false;

    // A stream is new whenever it has nothing in flight, even if it has run before. In that case
    // its slot in the budget is kept and only the start time is worked out afresh.
    bool new_stream = list_empty(&stream->td_list);
    if (new_stream) {
        if (stream->ps.phase == NO_FRAME) {
            ehci_tt *tt = nullptr;
            if (!stream->highspeed) {
                tt = find_tt(ehci, stream->ps.udev);
                if (IS_ERR(tt)) {
                    status = int(PTR_ERR(tt));
                    goto fail;
                }
                if (tt)
                    compute_tt_budget(ehci->tt_budget, tt);
            }
            // Later microframes first: the early ones, which full-speed IN needs, go last.
            unsigned first = (-(++ehci->random_frame) << 3) & (period - 1);
            bool found = false;
            // Tries one whole period of start slots, from the last down to first, each once. The
            // masking with period - 1, here and below, needs the period to be a power of two.
            for (unsigned next = first + period - 1;; next--) {
                if (stream->highspeed ? itd_slot_ok(ehci, stream, next) : sitd_slot_ok(ehci, stream, next, tt)) {
                    start = next;
                    found = true;
                    break;
                }
                if (next == first)
                    break;
            }
            if (!found) {
                status = -ENOSPC;
                goto fail;
            }
            stream->ps.phase = u16(stream->ps.period ? (start >> 3) & (stream->ps.period - 1u) : 0);
            stream->ps.bw_phase = u8(stream->ps.bw_period ? stream->ps.phase & (stream->ps.bw_period - 1u) : 0);
            stream->ps.phase_uf = u8(start & 7);
            if (!stream->highspeed)
                stream->splits = stream->ps.cs_mask;
            reserve_release_iso_bandwidth(ehci, stream, 1);
        }
        // Only a starting value: with asap set, the real start is computed from the current time
        // below.
        stream->next_uframe = stream->ps.phase * 8u + stream->ps.phase_uf;
        asap = true;
    }
    {
        unsigned now = ehci_readl(ehci, EHCI_FRINDEX) & (mod - 1);
        // With a threshold the controller caches some microframes ahead. Without one it caches a
        // whole frame, so the start is moved to a frame boundary beyond now + 2: at microframe 21
        // that is 24, at 22 it is 32.
        unsigned earliest = ehci->i_thresh ? now + ehci->i_thresh : ((now + 2) & ~7u) + 8;
        // With no isochronous URB active, the last scanned frame may lie far back. It is moved up
        // to now, so that the scan begins where this URB can appear.
        if (!ehci->isoc_count)
            ehci->last_iso_frame = now >> 3;
        // All times below are distances from the last scanned frame, taken modulo the schedule
        // length. They can then be compared with a plain less-than, even when the frame counter
        // has wrapped.
        unsigned base = ehci->last_iso_frame << 3;
        unsigned next = (earliest - base) & (mod - 1);
        unsigned now_rel = (now - base) & (mod - 1);
        if (!asap) {
            // A running stream: descriptors are in flight.
            start = (stream->next_uframe - base) & (mod - 1);
            // A distance shorter than one period means that the stream has gone all the way round
            // and met the frame still waiting to be scanned.
            if (start < period) {
                status = -EFBIG; // the schedule would wrap
                goto fail;
            }
            if (u->transfer_flags & URB_ISO_ASAP && start < next) {
                asap = true;
            } else if (start < now_rel) {
                // Packets whose slots are past are skipped, whole periods at a time.
                skip = (now_rel - start + period - 1) / period;
                // With period 8, start 16 and now at 35, (35 - 16 + 7) / 8 gives 3 packets to
                // skip, and the start becomes 40. At least one packet remains, so that the URB
                // gets a descriptor and through it a completion.
                if (skip >= packets)
                    skip = packets - 1; // keep the last packet
                start += skip * period;
            }
        }
        if (asap) {
            // The first slot from the earliest usable microframe that has the stream's phase.
            unsigned phase_slot = stream->ps.phase * 8u + stream->ps.phase_uf;
            // For example, with period 8, phase slot 3, base 0 and next 16, (3 - 16) & 7 is 3 and
            // the start is 19. Unsigned wrap-around does no harm, as only the bits below the
            // period are kept.
            start = next + ((phase_slot - base - next) & (period - 1));
            skip = 0;
        }
        // The left side is the slot of the last packet. It must lie within one turn of the frame
        // list, or late packets would land in frames that are still to be scanned for earlier
        // ones.
        if (start + span - skip * period - period >= mod) {
            status = -EFBIG;
            goto fail;
        }
        u->error_count = int(skip);
        sched->first_packet = skip;
        unsigned start_abs = (start + base) & (mod - 1);
        // Where a following URB goes on without a gap: one period after this URB's last packet.
        stream->next_uframe = (start_abs + span - skip * period) & (mod - 1);
        u->start_frame = int(stream->highspeed ? start_abs : start_abs >> 3);
        // Where the linking begins.
        sched->span = start_abs;
    }
    return 0;
fail:
    // The descriptors go back to the stream and hcpriv is cleared, so that the cleanup in
    // ehci_iso_submit does not free the schedule a second time.
    iso_sched_free(stream, sched);
    u->hcpriv = nullptr;
    return status;
}

static void itd_init(ehci_iso_stream *stream, ehci_itd *itd)
{
    itd->hw->hw_next = cpu_to_hc32(EHCI_LIST_END);
    itd->hw->hw_bufp[0] = stream->buf0;
    itd->hw->hw_bufp[1] = stream->buf1;
    itd->hw->hw_bufp[2] = stream->buf2;
    // -1 marks a microframe without a packet, which itd_complete skips. Zero would not do, as it
    // is the index of the first packet.
    for (int &i : itd->index)
        i = -1;
    itd->pages = 0;
}

// Puts a packet in microframe uframe of the iTD: a new page pointer when the packet starts on
// another page than the last one used, and the following one when it crosses into it.
static void itd_patch(ehci_itd *itd, ehci_iso_sched *sched, unsigned index, unsigned uframe)
{
    ehci_iso_packet *p = &sched->packet[index];
    u32 page = u32(p->bufp & ~u64(0xfff));
    // Compares with the last pointer only, so packets that follow each other on one page share it.
    // The low bits are masked off because the first three words also hold the endpoint data.
    if (!itd->pages || (hc32_to_cpu(itd->hw->hw_bufp[itd->pages - 1]) & ~0xfffu) != page) {
        itd->hw->hw_bufp[itd->pages] |= cpu_to_hc32(page);
        itd->hw->hw_bufp_hi[itd->pages] = cpu_to_hc32(u32(p->bufp >> 32));
        itd->pages++;
    }
    unsigned pg = itd->pages - 1;
    // The page number goes into the transaction at bit 12 and must be that of the page where the
    // packet starts, so it is taken before a crossing adds the next pointer.
    itd->hw->hw_transaction[uframe] = p->transaction | cpu_to_hc32(pg << 12);
    if (p->cross) {
        itd->hw->hw_bufp[itd->pages] |= cpu_to_hc32(page + 4096);
        itd->hw->hw_bufp_hi[itd->pages] = cpu_to_hc32(u32((p->bufp + 4096) >> 32));
        itd->pages++;
    }
}

// Links an iTD into a frame after the isochronous descriptors at the head of its chain.
static void itd_link(ehci_hcd *ehci, unsigned frame, ehci_itd *itd)
{
    ehci_shadow *prev = &ehci->pshadow[frame];
    le32 *hw_p = &ehci->periodic[frame];
    ehci_shadow here = *prev;
    while (here.ptr) {
        u32 type = Q_NEXT_TYPE(*hw_p);
        if (type == Q_TYPE_QH)
            break;
        prev = periodic_next_shadow(ehci, prev, type);
        hw_p = shadow_next_periodic(ehci, &here, type);
        here = *prev;
    }
    // The new iTD first takes over the rest of the chain, then the barrier makes that visible, and
    // only then does the predecessor point to it. The controller thus sees either the old chain or
    // the complete new one.
    itd->itd_next = here;
    itd->hw->hw_next = *hw_p;
    itd->frame = frame;
    wmb();
    prev->itd = itd;
    *hw_p = cpu_to_hc32(u32(itd->itd_dma) | Q_TYPE_ITD);
}

static void sitd_link(ehci_hcd *ehci, unsigned frame, ehci_sitd *sitd)
{
    // siTDs go to the very front of the frame, ahead of any iTDs, so no walk is needed. The order
    // of writes and the barrier serve the same purpose as in itd_link.
    sitd->sitd_next = ehci->pshadow[frame];
    sitd->hw->hw_next = ehci->periodic[frame];
    // iso_alloc_tds compares this with the frame being scanned before it reuses the descriptor.
    sitd->frame = frame;
    wmb();
    ehci->pshadow[frame].sitd = sitd;
    ehci->periodic[frame] = cpu_to_hc32(u32(sitd->sitd_dma) | Q_TYPE_SITD);
}

static void iso_link_urb(ehci_hcd *ehci, urb *u, ehci_iso_stream *stream)
{
    usb_hcd *hcd = ehci_to_hcd(ehci);
    ehci_iso_sched *sched = static_cast<ehci_iso_sched *>(u->hcpriv);
    const unsigned mod = ehci->periodic_size << 3;
    unsigned next_uframe = sched->span; // the start, from iso_stream_schedule
    // Has to be tested before descriptors are moved to td_list below. iso_td_done takes the amount
    // off again when the last descriptor of the stream completes.
    if (list_empty(&stream->td_list))
        hcd->self.bandwidth_allocated += int(stream->bandwidth);
    hcd->self.bandwidth_isoc_reqs++;
    const unsigned packets = unsigned(u->number_of_packets);
    if (stream->highspeed) {
        ehci_itd *itd = nullptr;
        for (unsigned packet = sched->first_packet; packet < packets;) {
            if (!itd) {
                itd = list_first_entry(&sched->td_list, &ehci_itd::itd_list);
                list_move_tail(&itd->itd_list, &stream->td_list);
                itd->stream = stream;
                itd->u = u;
                itd_init(stream, itd);
            }
            unsigned uframe = next_uframe & 7, frame = next_uframe >> 3;
            itd->index[uframe] = int(packet);
            itd_patch(itd, sched, packet, uframe);
            next_uframe = (next_uframe + stream->uperiod) & (mod - 1);
            packet++;
            // An iTD covers one frame, so it is linked once the next packet belongs to another
            // frame or none is left. At period 4 starting from microframe 6, the first iTD carries
            // one packet, and the next carries two, in microframes 2 and 6. All its transactions
            // are filled in before the controller can see it.
            if ((next_uframe >> 3) != frame || packet == packets) {
                itd_link(ehci, frame & (ehci->periodic_size - 1), itd);
                itd = nullptr;
            }
        }
    } else {
        for (unsigned packet = sched->first_packet; packet < packets; packet++) {
            ehci_sitd *sitd = list_first_entry(&sched->td_list, &ehci_sitd::sitd_list);
            list_move_tail(&sitd->sitd_list, &stream->td_list);
            sitd->stream = stream;
            sitd->u = u;
            sitd->index = int(packet);
            ehci_iso_packet *p = &sched->packet[packet];
            ehci_sitd_hw *hw = sitd->hw;
            hw->hw_next = cpu_to_hc32(EHCI_LIST_END);
            hw->hw_fullspeed_ep = stream->address;
            // The split masks as moved by sitd_slot_ok, so each siTD of the stream uses the same
            // microframes.
            hw->hw_uframe = cpu_to_hc32(stream->splits);
            hw->hw_results = p->transaction;
            hw->hw_backpointer = cpu_to_hc32(EHCI_LIST_END);
            hw->hw_buf[0] = cpu_to_hc32(u32(p->bufp));
            hw->hw_buf_hi[0] = cpu_to_hc32(u32(p->bufp >> 32));
            hw->hw_buf[1] = cpu_to_hc32(p->buf1);
            hw->hw_buf_hi[1] = cpu_to_hc32(u32((p->bufp + 4096) >> 32));
            sitd_link(ehci, (next_uframe >> 3) & (ehci->periodic_size - 1), sitd);
            next_uframe = (next_uframe + stream->uperiod) & (mod - 1);
        }
    }
    // Hands the spare descriptors back to the stream. The packets in the schedule are no longer
    // needed, as everything was copied into the descriptors.
    iso_sched_free(stream, sched);
    u->hcpriv = stream;
    ++ehci->isoc_count;
    enable_periodic(ehci);
}

// The packet status of an error: a data buffer error is an overrun (IN) or underrun (OUT).
static int iso_error(urb *u, bool dbe, bool babble)
{
    if (dbe)
        return usb_pipein(u->pipe) ? -ENOSR : -ECOMM;
    return babble ? -EOVERFLOW : -EPROTO;
}

// After the URB's last descriptor: the URB goes back; true when it did.
static bool iso_td_done(ehci_hcd *ehci, ehci_iso_stream *stream, urb *u, bool last, list_head *td, list_head *cache)
{
    usb_hcd *hcd = ehci_to_hcd(ehci);
    // The counts are undone before the giveback, in the reverse of what iso_link_urb did. A
    // singular list holds just the descriptor at hand, so the stream is about to run empty.
    if (last) {
        --ehci->isoc_count;
        disable_periodic(ehci);
        hcd->self.bandwidth_isoc_reqs--;
        if (list_is_singular(&stream->td_list))
            hcd->self.bandwidth_allocated -= int(stream->bandwidth);
    }
    list_move_tail(td, &stream->free_list);
    // An idle stream passes all its descriptors to the controller-wide cache, from where they are
    // freed after a delay or at once when the controller has stopped.
    if (list_empty(&stream->td_list)) {
        list_splice_tail_init(&stream->free_list, cache);
        start_free_itds(ehci);
    }
    // Comes last because the giveback drops the lock and the driver may submit again from its
    // callback. All lists and counters must be consistent by then. A URB submitted to a stream
    // that has just run empty is placed as on a new stream, in its old slot.
    if (last)
        ehci_urb_done(ehci, u, 0);
    return last;
}

static bool itd_complete(ehci_hcd *ehci, ehci_itd *itd)
{
    urb *u = itd->u;
    int last_index = -1;
    for (unsigned uframe = 0; uframe < 8; uframe++) {
        // Microframes that itd_init marked and no packet took.
        if (itd->index[uframe] < 0)
            continue;
        last_index = itd->index[uframe];
        usb_iso_packet_descriptor *desc = &u->iso_frame_desc[last_index];
        u32 t = hc32_to_cpu(itd->hw->hw_transaction[uframe]);
        itd->hw->hw_transaction[uframe] = cpu_to_hc32(0);
        if (t & ITD_ERRS) {
            u->error_count++;
            desc->status = iso_error(u, t & ITD_DBE, t & ITD_BABBLE);
            // After a babble the length field is not relied on, so the packet's actual_length is
            // left untouched.
            if (!(t & ITD_BABBLE)) {
                desc->actual_length = ITD_LENGTH(t);
                u->actual_length += desc->actual_length;
            }
        } else if (!(t & ITD_ACTIVE)) {
            desc->status = 0;
            desc->actual_length = ITD_LENGTH(t);
            u->actual_length += desc->actual_length;
        } else {
            // The controller never reached it (the URB was late).
            u->error_count++;
            desc->status = -EXDEV;
            desc->actual_length = 0;
        }
    }
    itd->u = nullptr;
    // Packets are spread over the iTDs in order, so the iTD that holds the URB's highest index is
    // the one that ends it.
    return iso_td_done(ehci, itd->stream, u, last_index + 1 == u->number_of_packets, &itd->itd_list,
                       &ehci->cached_itd_list);
}

static bool sitd_complete(ehci_hcd *ehci, ehci_sitd *sitd)
{
    urb *u = sitd->u;
    usb_iso_packet_descriptor *desc = &u->iso_frame_desc[sitd->index];
    u32 t = hc32_to_cpu(sitd->hw->hw_results);
    if (t & SITD_ERRS) {
        u->error_count++;
        desc->status = iso_error(u, t & SITD_STS_DBE, t & SITD_STS_BABBLE);
    } else if (t & SITD_STS_ACTIVE) {
        u->error_count++;
        desc->status = -EXDEV;
    } else {
        desc->status = 0;
    }
    desc->actual_length = 0;
    // The hardware counts down the bytes still to move: 100 requested with 20 left gives 80. The
    // min guards against a remainder larger than the packet, which would wrap to a huge length.
    if (!(t & (SITD_STS_BABBLE | SITD_STS_ACTIVE))) {
        unsigned left = SITD_LENGTH(t);
        desc->actual_length = desc->length - min(left, desc->length);
        u->actual_length += desc->actual_length;
    }
    sitd->u = nullptr;
    return iso_td_done(ehci, sitd->stream, u, sitd->index + 1 == u->number_of_packets, &sitd->sitd_list,
                       &ehci->cached_sitd_list);
}

int ehci_iso_submit(ehci_hcd *ehci, urb *u, gfp_t mem_flags)
{
    usb_hcd *hcd = ehci_to_hcd(ehci);
    ehci_iso_stream *stream = iso_stream_find(ehci, u);
    if (!stream) {
        dev_dbg(ehci_dev(ehci), "can't get iso stream\n");
        return -ENOMEM;
    }
    // The slot was chosen for the interval of the first URB, so later ones must use the same. The
    // stream keeps it in microframes as uperiod at high speed and in frames as period for split
    // transactions, matching the unit of u->interval.
    if (unsigned(u->interval) != (stream->highspeed ? stream->uperiod : stream->ps.period))
        return -EINVAL;
    // Done before the lock is taken, as the allocations may sleep, depending on mem_flags.
    int status = iso_urb_transaction(ehci, stream, u, mem_flags);
    if (status)
        return status;
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE)) {
        status = -ESHUTDOWN;
    } else if ((status = usb_hcd_link_urb_to_ep(hcd, u)) == 0) {
        status = iso_stream_schedule(ehci, u, stream);
        if (status == 0)
            iso_link_urb(ehci, u, stream);
        else
            usb_hcd_unlink_urb_from_ep(hcd, u);
    }
    // Catches the failures before iso_stream_schedule, where hcpriv still holds the temporary
    // schedule. That function clears the pointer itself when it fails.
    if (status && u->hcpriv) {
        iso_sched_free(stream, static_cast<ehci_iso_sched *>(u->hcpriv));
        u->hcpriv = nullptr;
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
    return status;
}

// Takes a finished descriptor out of its frame: the predecessor (shadow q_p, link hw_p) takes
// its successor; returns the successor's type.
static u32 iso_unlink(ehci_hcd *ehci, ehci_shadow *q_p, le32 *hw_p, ehci_shadow next_shadow, le32 next)
{
    *q_p = next_shadow;
    // When the last element leaves a frame on a controller that uses the dummy QH, the link goes
    // to the dummy, as in periodic_unlink.
    if (!ehci->use_dummy_qh || hc32_to_cpu(next) != EHCI_LIST_END)
        *hw_p = next;
    else
        *hw_p = cpu_to_hc32(QH_NEXT(u32(ehci->dummy->qh_dma)));
    wmb();
    return Q_NEXT_TYPE(next);
}

// One isochronous descriptor of a frame's chain: one the controller may still be using is
// stepped over, a finished one is unlinked and completed.  True when the completion ran (its
// giveback dropped the lock, so the chain may have changed).
template <typename TD>
static bool iso_scan_step(ehci_hcd *ehci, ehci_shadow *&q_p, le32 *&hw_p, u32 &type, TD *td, ehci_shadow *next,
                          bool active, bool (*complete)(ehci_hcd *, TD *))
{
    // The references are moved onto this descriptor's own links, so that a later unlink in the
    // same chain patches this one as the predecessor.
    if (active) {
        q_p = next;
        hw_p = &td->hw->hw_next;
        type = Q_NEXT_TYPE(td->hw->hw_next);
        return false;
    }
    // Unlinking comes first, since complete can move the descriptor to a list from which it is
    // reused or freed.
    type = iso_unlink(ehci, q_p, hw_p, *next, td->hw->hw_next);
    return complete(ehci, td);
}

// Completes the isochronous descriptors the controller is done with, frame by frame from the
// last scanned one up to the current frame (everything once when the controller stopped).
void scan_isoc(ehci_hcd *ehci)
{
    const unsigned fmask = ehci->periodic_size - 1;
    const bool live = ehci->rh_state >= EHCI_RH_RUNNING;
    // When stopped, the end is set to the frame just before the first one, so the loop goes round
    // the whole ring: starting at frame 5 it ends after frame 4.
    unsigned now_frame;
    if (live)
        now_frame = (ehci_readl(ehci, EHCI_FRINDEX) >> 3) & fmask;
    else
        now_frame = (ehci->last_iso_frame - 1) & fmask;
    ehci->now_frame = now_frame;
    unsigned frame = ehci->last_iso_frame & fmask;
    for (;;) {
    restart:
        ehci_shadow *q_p = &ehci->pshadow[frame];
        le32 *hw_p = &ehci->periodic[frame];
        ehci_shadow q = *q_p;
        u32 type = Q_NEXT_TYPE(*hw_p);
        while (q.ptr) {
            bool modified = false;
            if (type == Q_TYPE_ITD) {
                bool active = false;
                // Only the current frame's iTD can still be in use. In an older frame a
                // transaction that is still active was missed, and itd_complete reports it as
                // such.
                if (live && frame == now_frame) {
                    rmb();
                    for (le32 t : q.itd->hw->hw_transaction)
                        active |= (hc32_to_cpu(t) & ITD_ACTIVE) != 0;
                }
                modified = iso_scan_step(ehci, q_p, hw_p, type, q.itd, &q.itd->itd_next, active, itd_complete);
            } else if (type == Q_TYPE_SITD) {
                bool active = false;
                // A split transaction may finish in the frame after its own, so the previous frame
                // also counts as possibly in use. Even then, an siTD whose active bit is clear can
                // be completed.
                if (live && (frame == now_frame || ((frame + 1) & fmask) == now_frame)) {
                    rmb();
                    active = hc32_to_cpu(q.sitd->hw->hw_results) & SITD_STS_ACTIVE;
                }
                modified = iso_scan_step(ehci, q_p, hw_p, type, q.sitd, &q.sitd->sitd_next, active, sitd_complete);
            } else {
                break; // a QH or FSTN: the isochronous part of the chain is over
            }
            q = *q_p;
            // A giveback ran with the lock dropped: the chain may have changed.
            if (modified)
                goto restart;
        }
        if (frame == now_frame)
            break;
        // Recorded only for frames before the current one, so it ends one frame behind. The next
        // scan starts with that frame again and picks up siTDs that were still active there.
        ehci->last_iso_frame = frame;
        frame = (frame + 1) & fmask;
    }
}

// Frees the cached descriptors once the controller cannot hold them any more: armed when the
// first are cached, the event frees those cached up to then.
void start_free_itds(ehci_hcd *ehci)
{
    // The event is already armed and its end markers are set. Descriptors cached since then must
    // wait for the next round, so the markers may not be moved.
    if (ehci->enabled_hrtimer_events & (1u << EHCI_HRTIMER_FREE_ITDS))
        return;
    ehci->last_itd_to_free = list_empty(&ehci->cached_itd_list)
                                 ? nullptr
                                 : list_entry(ehci->cached_itd_list.prev, &ehci_itd::itd_list);
    ehci->last_sitd_to_free = list_empty(&ehci->cached_sitd_list)
                                  ? nullptr
                                  : list_entry(ehci->cached_sitd_list.prev, &ehci_sitd::sitd_list);
    ehci_enable_event(ehci, EHCI_HRTIMER_FREE_ITDS, true);
}

void end_free_itds(ehci_hcd *ehci)
{
    const bool all = ehci->rh_state < EHCI_RH_RUNNING;
    // A null marker on a running controller means that the list was empty when the event was
    // armed. What it holds now is too young to free.
    if (all || ehci->last_itd_to_free) {
        while (!list_empty(&ehci->cached_itd_list)) {
            ehci_itd *itd = list_first_entry(&ehci->cached_itd_list, &ehci_itd::itd_list);
            list_del(&itd->itd_list);
            // Compared before the free, so that the pointer is not used once its memory is gone.
            bool was_last = itd == ehci->last_itd_to_free;
            itd_free(ehci, itd);
            if (was_last && !all)
                break;
        }
    }
    if (all || ehci->last_sitd_to_free) {
        while (!list_empty(&ehci->cached_sitd_list)) {
            ehci_sitd *sitd = list_first_entry(&ehci->cached_sitd_list, &ehci_sitd::sitd_list);
            list_del(&sitd->sitd_list);
            bool was_last = sitd == ehci->last_sitd_to_free;
            sitd_free(ehci, sitd);
            if (was_last && !all)
                break;
        }
    }
    ehci->last_itd_to_free = ehci->last_sitd_to_free = nullptr;
    // Younger descriptors were left over, so another round is started with new markers.
    if (!list_empty(&ehci->cached_itd_list) || !list_empty(&ehci->cached_sitd_list))
        start_free_itds(ehci);
}

// The endpoint is disabled with nothing in flight: its bandwidth is released, its descriptors
// cached, its stream freed.  Under the lock.
void iso_stream_release(ehci_hcd *ehci, usb_host_endpoint *ep)
{
    ehci_iso_stream *stream = static_cast<ehci_iso_stream *>(ep->hcpriv);
    // Must come first, while the stream still has its phase and masks, and the device its TT
    // record.
    reserve_release_iso_bandwidth(ehci, stream, -1);
    // The descriptors outlive the stream because the controller may still hold them. The cache
    // list has to match their kind, as end_free_itds returns them to different pools.
    if (!list_empty(&stream->free_list)) {
        list_splice_tail_init(&stream->free_list, stream->highspeed ? &ehci->cached_itd_list : &ehci->cached_sitd_list);
        start_free_itds(ehci);
    }
    ep->hcpriv = nullptr;
    kfree(stream);
}

// ---- The budget attribute ---------------------------------------------------------------------

ssize_t ehci_store_uframe_periodic_max(ehci_hcd *ehci, const char *buf, size_t count)
{
    unsigned uframe_periodic_max;
    if (kstrtouint(buf, 0, &uframe_periodic_max) < 0)
        return -EINVAL;
    // A microframe lasts 125 us, and the accepted range of 100 to 124 leaves part of each one to
    // other traffic.
    if (uframe_periodic_max < 100 || uframe_periodic_max >= 125) {
        dev_info(ehci_dev(ehci), "rejecting invalid request for uframe_periodic_max=%u\n", uframe_periodic_max);
        return -EINVAL;
    }
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    // Raising the limit cannot break an existing claim, so only a lower value is compared with the
    // fullest microframe. The lock keeps new claims out between this check and the store.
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
    // The percentage is of the 125 us microframe and is rounded down: 100 shows as 80% and 110 as
    // 88%.
    dev_info(ehci_dev(ehci), "setting max periodic bandwidth to %u%% (== %u usec/uframe)\n",
             100 * uframe_periodic_max / 125, uframe_periodic_max);
    if (uframe_periodic_max != 100)
        dev_warn(ehci_dev(ehci), "max periodic bandwidth set is non-standard\n");
    ehci->uframe_periodic_max = uframe_periodic_max;
    spin_unlock_irqrestore(&ehci->lock, flags);
    return ssize_t(count);
}

// The device's driver data is read as the usb_hcd, so the attributes may be used only while that
// pointer is set.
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

// Adds the two attributes to the controller's device and returns the first error met. The second
// is not tried when the first fails.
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

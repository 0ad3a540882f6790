// The EHCI asynchronous schedule: control and bulk transfers as qTD chains on queue heads in a
// ring the controller walks.  A chain is appended to a live QH through its dummy qTD, so the
// controller sees it whole in one token write; completed qTDs become URB completions; a QH
// leaves the ring only after the controller has acknowledged two async-advance doorbells.
#include "ehci.h"
#include "../core/hub.h"

#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Moves control and bulk transfers between URBs and the queue heads the controller reads.
// Submission builds a private qTD list without the lock, then appends it to the endpoint's QH and
// links an idle QH into the ring. Scanning retires finished qTDs and asks for an unlink when a
// queue has stopped or must be cleaned up. An unlinked QH waits on async_unlink, moves to
// async_idle, is scanned once more and is linked again if work remains. The qh_state field drives
// all this and, like the lists, is protected by ehci->lock.
constexpr unsigned EHCI_TUNE_CERR = 3, EHCI_TUNE_RL_HS = 4, EHCI_TUNE_RL_TT = 0, EHCI_TUNE_MULT_HS = 1,
                   EHCI_TUNE_MULT_TT = 1;
// Limits the silent retries of one qTD: the counter is incremented before the comparison, so 31
// retries are made before the error is reported.
constexpr unsigned QH_XACTERR_MAX = 32;
constexpr size_t EHCI_CONTROL_MAX = 16 * 1024;

// ---- Building qTD chains ----------------------------------------------------------------------

size_t qtd_fill(ehci_hcd *ehci, ehci_qtd *qtd, dma_addr_t buf, size_t len, u32 token, unsigned maxpacket)
{
    u64 addr = buf;
    qtd->hw.hw_buf[0] = cpu_to_hc32(u32(addr));
    qtd->hw.hw_buf_hi[0] = cpu_to_hc32(0);
    size_t count = 0x1000 - (buf & 0x0fff);
    // The zero-length status and zero-packet qTDs take this branch, so a maxpacket of 0 does not
    // reach the modulo below.
    if (len < count) {
        count = len;
    } else {
        buf += 0x1000;
        buf &= ~dma_addr_t(0x0fff);
        for (int i = 1; count < len && i < 5; i++) {
            qtd->hw.hw_buf[i] = cpu_to_hc32(u32(buf));
            qtd->hw.hw_buf_hi[i] = cpu_to_hc32(0);
            buf += 0x1000;
            if (count + 0x1000 < len)
                count += 0x1000;
            else
                count = len;
        }
        // A short packet may only end a transfer.
        if (count != len)
            count -= (count % maxpacket);
    }
    qtd->hw.hw_token = cpu_to_hc32((u32(count) << 16) | token);
    qtd->length = count;
    return count;
}

// For chains that no QH holds yet; nothing here waits for the controller. An empty list is fine.
void qtd_list_free(ehci_hcd *ehci, urb *u, list_head *head)
{
    for (ehci_qtd *qtd : list_entries_safe(head, &ehci_qtd::qtd_list)) {
        list_del(&qtd->qtd_list);
        ehci_qtd_free(ehci, qtd);
    }
}

// A new qTD of the URB after prev, in the list and in hardware; null when none is left.
static ehci_qtd *qtd_chain_next(ehci_hcd *ehci, urb *u, ehci_qtd *prev, list_head *head, gfp_t flags)
{
    // On failure prev and the list are unchanged, so the caller can free the whole list through
    // its cleanup path.
    ehci_qtd *qtd = ehci_qtd_alloc(ehci, flags);
    if (!qtd)
        return nullptr;
    qtd->u = u;
    prev->hw.hw_next = cpu_to_hc32(QTD_NEXT(u32(qtd->qtd_dma)));
    list_add_tail(&qtd->qtd_list, head);
    return qtd;
}

// Builds the URB's complete chain on head: setup, data and status for control transfers, data and
// perhaps a zero-length packet for the others. It returns false with the list emptied if a qTD
// cannot be allocated. The token is carried from one qTD to the next, with the PID and toggle
// changed on the way.
bool qh_urb_transaction(ehci_hcd *ehci, urb *u, list_head *head, gfp_t flags)
{
    ehci_qtd *qtd = ehci_qtd_alloc(ehci, flags);
    if (!qtd)
        return false;
    list_add_tail(&qtd->qtd_list, head);
    qtd->u = u;
    u32 token = QTD_STS_ACTIVE | QTD_CERR_CODE(EHCI_TUNE_CERR);
    size_t len = u->transfer_buffer_length;
    bool is_input = usb_pipein(u->pipe);
    unsigned maxpacket = usb_endpoint_maxp(&u->ep->desc);

    if (usb_pipecontrol(u->pipe)) {
        // The setup packet always has 8 bytes and starts at DATA0; flipping the toggle makes the
        // next stage start at DATA1.
        qtd_fill(ehci, qtd, u->setup_dma, sizeof(usb_ctrlrequest), token | QTD_PID_CODE(PID_SETUP), 8);
        token ^= QTD_TOGGLE;
        qtd = qtd_chain_next(ehci, u, qtd, head, flags);
        if (!qtd)
            goto cleanup;
        // With no data stage the status stage is IN.
        if (len == 0)
            token |= QTD_PID_CODE(PID_IN);
    }

    {
        int i = u->num_mapped_sgs;
        scatterlist *sg = nullptr;
        size_t this_sg_len;
        dma_addr_t buf;
        // A mapped scatter list is walked segment by segment, each clipped to the bytes still
        // wanted. Without one, the whole transfer is a single segment at transfer_dma. A transfer
        // without data still passes through the loop once and gets its zero-length qTD.
        if (len > 0 && i > 0) {
            sg = u->sg;
            buf = sg_dma_address(sg);
            this_sg_len = min_t<size_t>(sg_dma_len(sg), len);
        } else {
            sg = nullptr;
            buf = u->transfer_dma;
            this_sg_len = len;
        }
        if (is_input)
            token |= QTD_PID_CODE(PID_IN);

        for (;;) {
            size_t this_qtd_len = qtd_fill(ehci, qtd, buf, this_sg_len, token, maxpacket);
            this_sg_len -= this_qtd_len;
            len -= this_qtd_len;
            buf += this_qtd_len;
            // A short IN packet stops the queue at the head's dummy for cleanup.
            if (is_input)
                qtd->hw.hw_alt_next = ehci->async->hw->hw_alt_next;
            // An odd number of packets leaves the toggle as it should be for the next qTD.
            if ((maxpacket & (this_qtd_len + (maxpacket - 1))) == 0)
                token ^= QTD_TOGGLE;
            // The segment is used up. The loop ends when no segment or no length is left;
            // otherwise it goes on with the next one in a new qTD, so a qTD does not span two
            // segments.
            if (this_sg_len <= 0) {
                if (--i <= 0 || len <= 0)
                    break;
                sg = sg_next(sg);
                buf = sg_dma_address(sg);
                this_sg_len = min_t<size_t>(sg_dma_len(sg), len);
            }
            qtd = qtd_chain_next(ehci, u, qtd, head, flags);
            if (!qtd)
                goto cleanup;
        }
    }

    // Unless the caller cares, a short read does not stop the queue.
    if (!(u->transfer_flags & URB_SHORT_NOT_OK) || usb_pipecontrol(u->pipe))
        qtd->hw.hw_alt_next = cpu_to_hc32(EHCI_LIST_END);

    // A control transfer with data needs a status stage in the opposite direction, always with
    // DATA1. A bulk OUT with URB_ZERO_PACKET gets an empty packet when its length is a multiple of
    // maxpacket: 1024 bytes at 512 need one, 1000 do not because the last packet is already short.
    if (u->transfer_buffer_length != 0) {
        bool one_more = false;
        if (usb_pipecontrol(u->pipe)) {
            one_more = true;
            token ^= QTD_PID_CODE(PID_IN); // direction reversed
            token |= QTD_TOGGLE;           // force DATA1
        } else if (usb_pipeout(u->pipe) && (u->transfer_flags & URB_ZERO_PACKET) &&
                   !(u->transfer_buffer_length % maxpacket)) {
            one_more = true;
        }
        if (one_more) {
            qtd = qtd_chain_next(ehci, u, qtd, head, flags);
            if (!qtd)
                goto cleanup;
            qtd_fill(ehci, qtd, 0, 0, token, 0);
        }
    }

    // Only the last qTD asks for an interrupt, so a URB normally raises one when it is complete.
    if (!(u->transfer_flags & URB_NO_INTERRUPT))
        qtd->hw.hw_token |= cpu_to_hc32(QTD_IOC);
    return true;

cleanup:
    qtd_list_free(ehci, u, head);
    return false;
}

// ---- Queue heads ------------------------------------------------------------------------------

ehci_qh *qh_make(ehci_hcd *ehci, urb *u, gfp_t flags)
{
    ehci_qh *qh = ehci_qh_alloc(ehci, flags);
    if (!qh)
        return nullptr;
    u32 info1 = 0, info2 = 0;
    bool is_input = usb_pipein(u->pipe);
    // Bits 11 and 12 of wMaxPacketSize hold the extra transactions per microframe. 0x1400 gives
    // maxp 1024 and mult 3, while 0x0200 gives 512 and 1.
    unsigned wmaxp = usb_endpoint_maxp(&u->ep->desc) | (unsigned(le16_to_cpu(u->ep->desc.wMaxPacketSize)) & 0x1800);
    unsigned maxp = wmaxp & 0x7ff;
    unsigned mult = ((wmaxp >> 11) & 3) + 1;
    unsigned type = usb_pipetype(u->pipe);

    if (maxp > 1024) {
        dev_dbg(ehci_dev(ehci), "bogus qh maxpacket %d\n", maxp);
        goto fail;
    }
    if (type == PIPE_INTERRUPT)
        ehci_init_intr_qh(ehci, qh, u, maxp, mult);

    info1 |= usb_pipeendpoint(u->pipe) << 8;
    info1 |= usb_pipedevice(u->pipe) << 0;

    switch (u->dev->speed) {
    case USB_SPEED_LOW:
        info1 |= QH_LOW_SPEED;
        fallthrough;
    case USB_SPEED_FULL:
        if (type != PIPE_INTERRUPT)
            info1 |= EHCI_TUNE_RL_TT << 28;
        // QH_TOGGLE_CTL makes the controller take the toggle from each qTD, which control
        // transfers need because their stages fix it. Other endpoints keep the toggle in the QH.
        if (type == PIPE_CONTROL)
            info1 |= QH_CONTROL_EP | QH_TOGGLE_CTL;
        info1 |= maxp << 16;
        info2 |= EHCI_TUNE_MULT_TT << 30;
        if (u->dev->tt) {
            // The hub address stays zero when the translator belongs to the root hub; the port
            // number is set in both cases.
            if (u->dev->tt->hub != ehci_to_hcd(ehci)->self.root_hub)
                info2 |= unsigned(u->dev->tt->hub->devnum) << 16;
            info2 |= unsigned(u->dev->tt_port) << 23;
        }
        break;
    case USB_SPEED_HIGH:
        info1 |= QH_HIGH_SPEED;
        if (type == PIPE_CONTROL) {
            info1 |= EHCI_TUNE_RL_HS << 28;
            info1 |= 64 << 16;
            info1 |= QH_TOGGLE_CTL;
            info2 |= EHCI_TUNE_MULT_HS << 30;
        } else if (type == PIPE_BULK) {
            info1 |= EHCI_TUNE_RL_HS << 28;
            info1 |= maxp << 16;
            info2 |= EHCI_TUNE_MULT_HS << 30;
        } else {
            info1 |= maxp << 16;
            info2 |= mult << 30;
        }
        break;
    default:
        dev_dbg(ehci_dev(ehci), "bogus dev %p speed %d\n", u->dev, u->dev->speed);
        goto fail;
    }

    qh->qh_state = QH_STATE_IDLE;
    qh->hw->hw_info1 = cpu_to_hc32(info1);
    qh->hw->hw_info2 = cpu_to_hc32(info2);
    qh->is_out = !is_input;
    // A set toggle bit means that the hardware's value stands. qh_refresh resets to DATA0 only
    // when it finds the bit clear.
    usb_settoggle(u->dev, usb_pipeendpoint(u->pipe), !is_input, 1);
    return qh;
fail:
    qh_destroy(ehci, qh);
    return nullptr;
}

// Prepares the overlay, the part of the QH the controller works from, before the QH is linked.
// With an active token the transfer must continue where it stopped, so only the pointer to the
// following qTD is updated.
void qh_refresh(ehci_hcd *ehci, ehci_qh *qh)
{
    ehci_qh_hw *hw = qh->hw;
    if (hw->hw_token & cpu_to_hc32(QTD_STS_ACTIVE)) {
        // The controller is mid-transfer: only the next pointer can change.
        if (!list_empty(&qh->qtd_list)) {
            ehci_qtd *qtd = list_first_entry(&qh->qtd_list, &ehci_qtd::qtd_list);
            hw->hw_qtd_next = qtd->hw.hw_next;
        }
        if (qh->should_be_inactive)
            dev_warn(ehci_dev(ehci), "qh %p should be inactive!\n", qh);
    } else {
        WARN_ON(qh->qh_state != QH_STATE_IDLE);
        // Clearing the token below removes the old halt and status bits, so the controller will
        // load the qTD chosen here. With an empty queue that is the dummy, whose halt status keeps
        // it from being executed.
        ehci_qtd *qtd = list_empty(&qh->qtd_list) ? qh->dummy : list_first_entry(&qh->qtd_list, &ehci_qtd::qtd_list);
        hw->hw_qtd_next = cpu_to_hc32(QTD_NEXT(u32(qtd->qtd_dma)));
        hw->hw_alt_next = cpu_to_hc32(EHCI_LIST_END);
        // Endpoints whose toggle the hardware keeps restart at DATA0 after a reset.
        if (!(hw->hw_info1 & cpu_to_hc32(QH_TOGGLE_CTL))) {
            unsigned epnum = (hc32_to_cpu(hw->hw_info1) >> 8) & 0x0f;
            usb_device *udev = qh->ps.udev;
            if (udev && !(udev->toggle[qh->is_out] & (1u << epnum))) {
                hw->hw_token &= ~cpu_to_hc32(QTD_TOGGLE);
                usb_settoggle(udev, epnum, qh->is_out, 1);
            }
        }
        // Only the toggle and the ping state survive, since they belong to the endpoint and not to
        // the finished transfer.
        hw->hw_token &= cpu_to_hc32(QTD_TOGGLE | QTD_STS_PING);
    }
    qh->should_be_inactive = 0;
}

// Puts a prepared chain on the endpoint's queue, creating the QH on first use and storing it
// through ptr. It is called with the lock held, hence GFP_ATOMIC. It returns null only if the QH
// could not be made, with qtd_list still the caller's; on success that list is left empty.
ehci_qh *qh_append_tds(ehci_hcd *ehci, urb *u, list_head *qtd_list, int epnum, void **ptr)
{
    ehci_qh *qh = static_cast<ehci_qh *>(*ptr);
    if (!qh) {
        qh = qh_make(ehci, u, GFP_ATOMIC);
        *ptr = qh;
    }
    if (!qh)
        return nullptr;
    qh->ps.udev = u->dev;
    qh->ps.ep = u->ep;
    // Endpoint 0 at address 0 during a reset: the address moves on with SET_ADDRESS.
    if (epnum == 0 && usb_pipedevice(u->pipe) == 0)
        qh->hw->hw_info1 &= ~cpu_to_hc32(0x7f);

    if (!list_empty(qtd_list)) {
        ehci_qtd *qtd = list_first_entry(qtd_list, &ehci_qtd::qtd_list);
        le32 token = qtd->hw.hw_token;
        // The real token is held back and a halted one is copied with the rest, so the controller
        // cannot start on the chain while it is being linked.
        qtd->hw.hw_token = cpu_to_hc32(QTD_STS_HALT);

        // The old dummy becomes the first new qTD, the first new qTD the next dummy.
        ehci_qtd *dummy = qh->dummy;
        // The controller may already point at the old dummy, so the contents move into it and its
        // bus address must be kept. For a chain A, B with dummy D, the queue becomes D (with A's
        // contents), B, and A is cleared to be the new dummy.
        dma_addr_t dma = dummy->qtd_dma;
        ehci_copy_words(&dummy->hw, &qtd->hw, sizeof(dummy->hw));
        dummy->u = qtd->u;
        dummy->length = qtd->length;
        dummy->qtd_dma = dma;
        list_del(&qtd->qtd_list);
        list_add(&dummy->qtd_list, qtd_list);
        list_splice_tail(qtd_list, &qh->qtd_list);
        INIT_LIST_HEAD(qtd_list);

        dma_addr_t qtd_dma = qtd->qtd_dma;
        ehci_zero_words(qtd, sizeof(*qtd));
        qtd->qtd_dma = qtd_dma;
        qtd->hw.hw_token = cpu_to_hc32(QTD_STS_HALT);
        qtd->hw.hw_next = cpu_to_hc32(EHCI_LIST_END);
        qtd->hw.hw_alt_next = cpu_to_hc32(EHCI_LIST_END);
        INIT_LIST_HEAD(&qtd->qtd_list);
        qh->dummy = qtd;

        ehci_qtd *last = list_last_entry(&qh->qtd_list, &ehci_qtd::qtd_list);
        // The last qTD points to the new dummy, which is halted, so the controller stops there
        // until the next append.
        last->hw.hw_next = cpu_to_hc32(QTD_NEXT(u32(qtd->qtd_dma)));
        // Contents and links must be visible in memory before the token. Once the active bit
        // arrives, the controller may run through the chain immediately.
        wmb();
        dummy->hw.hw_token = token;
        u->hcpriv = qh;
    }
    return qh;
}

// ---- The ring ---------------------------------------------------------------------------------

static void qh_link_async(ehci_hcd *ehci, ehci_qh *qh)
{
    // While the hub is still clearing its translator buffer, the QH stays idle;
    // ehci_clear_tt_buffer_complete links it afterwards.
    if (qh->clearing_tt)
        return;
    WARN_ON(qh->qh_state != QH_STATE_IDLE);
    qh_refresh(ehci, qh);
    ehci_qh *head = ehci->async;
    // The new QH gets its successors first and the head is redirected after the barrier, so the
    // controller walking the ring finds a complete ring at each moment. qh_next is the CPU's list
    // and hw_next the controller's; both change together.
    qh->qh_next = head->qh_next;
    qh->hw->hw_next = head->hw->hw_next;
    wmb();
    head->qh_next = qh;
    head->hw->hw_next = cpu_to_hc32(QH_NEXT(u32(qh->qh_dma)));
    qh->qh_state = QH_STATE_LINKED;
    qh->xacterrs = 0;
    qh->unlink_reason = 0;
    // The first QH turns the async schedule on. A pending request to disable it is cancelled
    // first, as it would stop the ring under this QH.
    if (ehci->async_count++ == 0) {
        ehci->enabled_hrtimer_events &= ~(1u << EHCI_HRTIMER_DISABLE_ASYNC);
        ehci_poll_ASS(ehci);
        turn_on_io_watchdog(ehci);
    }
}

void ehci_poll_ASS(ehci_hcd *ehci)
{
    ehci_poll_schedule(ehci, CMD_ASE, STS_ASS, &ehci->ASS_poll_count, ehci->async_count, EHCI_HRTIMER_POLL_ASS,
                       EHCI_HRTIMER_DISABLE_ASYNC);
}

void ehci_disable_ASE(ehci_hcd *ehci)
{
    ehci->command &= ~CMD_ASE;
    ehci_writel(ehci, ehci->command, EHCI_USBCMD);
}

static void end_unlink_async_all(ehci_hcd *ehci);

// Rings the doorbell that makes the controller confirm it holds no more cached pointers to removed
// QHs. One cycle runs at a time; a QH added meanwhile waits, since end_unlink_async starts another
// cycle while the list is not empty. With the controller stopped there is nobody to wait for and
// the unlink finishes directly.
static void start_iaa_cycle(ehci_hcd *ehci)
{
    if (ehci->rh_state < EHCI_RH_RUNNING) {
        end_unlink_async(ehci);
    } else if (!ehci->iaa_in_progress) {
        // The ring update must reach memory before the doorbell. The watchdog event covers a
        // doorbell interrupt that does not arrive.
        wmb();
        ehci_writel(ehci, ehci->command | CMD_IAAD, EHCI_USBCMD);
        ehci_readl(ehci, EHCI_USBCMD);
        ehci->iaa_in_progress = true;
        ehci_enable_event(ehci, EHCI_HRTIMER_IAA_WATCHDOG, true);
    }
}

void end_iaa_cycle(ehci_hcd *ehci)
{
    // Controllers with this bug get the async list register pointed back at the head, which always
    // stays in the ring, and not at a QH about to be released.
    if (ehci->has_synopsys_hc_bug)
        ehci_writel(ehci, u32(ehci->async->qh_dma), EHCI_ASYNC_NEXT);
    ehci->iaa_in_progress = false;
    end_unlink_async(ehci);
}

// Runs when the interrupt has not arrived in time. If the doorbell did finish, the status bit is
// acknowledged so that it does not end a later cycle early; then the cycle is ended by hand in
// either case.
void ehci_iaa_watchdog(ehci_hcd *ehci)
{
    if (!ehci->iaa_in_progress || ehci->rh_state != EHCI_RH_RUNNING)
        return;
    u32 cmd = ehci_readl(ehci, EHCI_USBCMD);
    u32 status = ehci_readl(ehci, EHCI_USBSTS);
    if ((status & STS_IAA) || !(cmd & CMD_IAAD))
        ehci_writel(ehci, STS_IAA, EHCI_USBSTS);
    end_iaa_cycle(ehci);
}

// Takes the QH out of both chains but leaves its own hw_next alone, so a controller that is
// currently on it still finds its way back into the ring. The search for prev assumes that the QH
// is linked.
static void single_unlink_async(ehci_hcd *ehci, ehci_qh *qh)
{
    qh->qh_state = QH_STATE_UNLINK_WAIT;
    list_add_tail(&qh->unlink_node, &ehci->async_unlink);
    ehci_qh *prev = ehci->async;
    while (prev->qh_next != qh)
        prev = prev->qh_next;
    prev->hw->hw_next = qh->hw->hw_next;
    prev->qh_next = qh->qh_next;
    // scan_async may be about to visit this QH; moving its cursor on keeps it from walking into an
    // unlinked one.
    if (ehci->qh_scan_next == qh)
        ehci->qh_scan_next = qh->qh_next;
}

void start_unlink_async(ehci_hcd *ehci, ehci_qh *qh)
{
    // Requests for a QH that is idle or already being unlinked do nothing, so callers need not
    // check the state first.
    if (qh->qh_state != QH_STATE_LINKED)
        return;
    single_unlink_async(ehci, qh);
    start_iaa_cycle(ehci);
}

// Advances the first waiting QH by one step: UNLINK_WAIT to UNLINK after the first cycle, UNLINK
// to async_idle after the second. If the controller is not running, all waiting QHs become idle at
// once.
void end_unlink_async(ehci_hcd *ehci)
{
    bool early_exit = false;
    if (list_empty(&ehci->async_unlink))
        goto idle;
    {
        ehci_qh *qh = list_first_entry(&ehci->async_unlink, &ehci_qh::unlink_node);
        if (ehci->rh_state < EHCI_RH_RUNNING) {
            list_splice_tail_init(&ehci->async_unlink, &ehci->async_idle);
        } else if (qh->qh_state == QH_STATE_UNLINK) {
            // Its second cycle has ended.
            list_move_tail(&qh->unlink_node, &ehci->async_idle);
        } else {
            // First cycle ended: may the controller still be working on it?
            bool check = true;
            // A queue that halted, stopped on a short read or ran empty is not being worked on, so
            // it needs no further watching.
            if (qh->unlink_reason & (QH_UNLINK_HALTED | QH_UNLINK_SHORT_READ | QH_UNLINK_DUMMY_OVERLAY))
                check = false;
            else if ((qh->unlink_reason & QH_UNLINK_QUEUE_EMPTY) && list_empty(&qh->qtd_list))
                check = false;
            else if (qh->hw->hw_token & cpu_to_hc32(QTD_STS_HALT))
                check = false;
            if (check) {
                // The overlay must look the same at two successive checks. On a difference the
                // values are saved and a timer event brings another look; the QH stays at the
                // front of the list with no new doorbell.
                if (!(ehci->old_current == qh->hw->hw_current) || !(ehci->old_token == qh->hw->hw_token)) {
                    ehci->old_current = qh->hw->hw_current;
                    ehci->old_token = qh->hw->hw_token;
                    ehci_enable_event(ehci, EHCI_HRTIMER_ACTIVE_UNLINK, true);
                    return;
                }
            }
            qh->qh_state = QH_STATE_UNLINK;
            early_exit = true;
        }
        // Forgets the saved sample, so the next QH is not compared with this one's values.
        ehci->old_current = cpu_to_hc32(~0u);
        if (!list_empty(&ehci->async_unlink))
            start_iaa_cycle(ehci);
    }
    if (early_exit)
        return;
idle:
    end_unlink_async_all(ehci);
}

// Processes the QHs whose unlink is complete.
static void end_unlink_async_all(ehci_hcd *ehci)
{
    // qh_completions below can lead back here through URB callbacks. The nested call returns, and
    // the outer loop picks up what it added to async_idle.
    if (ehci->async_unlinking)
        return;
    ehci->async_unlinking = true;
    while (!list_empty(&ehci->async_idle)) {
        ehci_qh *qh = list_first_entry(&ehci->async_idle, &ehci_qh::unlink_node);
        list_del_init(&qh->unlink_node);
        qh->qh_state = QH_STATE_IDLE;
        qh->qh_next = nullptr;
        // With the QH idle its whole queue can be examined, so this is where cancelled URBs are
        // given back. Whatever is left, including URBs queued during the unlink, goes back on the
        // ring.
        if (!list_empty(&qh->qtd_list))
            qh_completions(ehci, qh);
        if (!list_empty(&qh->qtd_list) && ehci->rh_state == EHCI_RH_RUNNING)
            qh_link_async(ehci, qh);
        // The count is reduced only after a possible relink, which raises it. A single QH that is
        // relinked goes from 1 to 2 and back to 1, so the schedule is not switched off in between.
        if (--ehci->async_count == 0)
            ehci_poll_ASS(ehci);
    }
    ehci->async_unlinking = false;
}

// Retires at most one empty QH per pass, and only one that was marked in an earlier cycle, so an
// endpoint that empties briefly between transfers is not unlinked each time.
void unlink_empty_async(ehci_hcd *ehci)
{
    ehci_qh *qh_to_unlink = nullptr;
    int count = 0;
    for (ehci_qh *qh = ehci->async->qh_next; qh; qh = qh->qh_next) {
        if (list_empty(&qh->qtd_list) && qh->qh_state == QH_STATE_LINKED) {
            ++count;
            if (qh->unlink_cycle != ehci->async_unlink_cycle)
                qh_to_unlink = qh;
        }
    }
    if (list_empty(&ehci->async_unlink) && qh_to_unlink) {
        qh_to_unlink->unlink_reason |= QH_UNLINK_QUEUE_EMPTY;
        start_unlink_async(ehci, qh_to_unlink);
        --count;
    }
    if (count > 0) {
        // Empty QHs remain, so another pass is scheduled; advancing the cycle makes the ones
        // marked until now eligible for it.
        ehci_enable_event(ehci, EHCI_HRTIMER_ASYNC_UNLINKS, true);
        ++ehci->async_unlink_cycle;
    }
}

// ---- Completions ------------------------------------------------------------------------------

static bool is_short_read(u32 token) { return QTD_LENGTH(token) != 0 && QTD_PID(token) == PID_IN; }

// Adds the bytes this qTD moved and turns its token into a URB status, with -EINPROGRESS meaning
// that no error was found. The token holds the bytes not transferred: a 512-byte qTD with 100 left
// adds 412. The setup stage is not counted as data.
static int qtd_copy_status(ehci_hcd *ehci, urb *u, size_t length, u32 token)
{
    int status = -EINPROGRESS;
    if (QTD_PID(token) != PID_SETUP)
        u->actual_length += u32(length - QTD_LENGTH(token));
    if (u->unlinked)
        return status;
    if (is_short_read(token))
        status = -EREMOTEIO;
    if (token & QTD_STS_HALT) {
        if (token & QTD_STS_BABBLE)
            status = -EOVERFLOW;
        else if ((token & QTD_STS_MMF) && QTD_PID(token) == PID_IN)
            status = -EPROTO;
        else if (QTD_CERR(token))
            status = -EPIPE;
        else if (token & QTD_STS_MMF)
            status = -EPROTO;
        else if (token & QTD_STS_DBE)
            status = QTD_PID(token) == PID_IN ? -ENOSR : -ECOMM;
        else
            status = -EPROTO;
    }
    return status;
}

// Asks the hub to drop the data its translator still buffers for this endpoint. clearing_tt then
// blocks relinking until the hub has answered; it is set only if the request was accepted, as
// otherwise no completion would clear it.
static void ehci_clear_tt_buffer(ehci_hcd *ehci, ehci_qh *qh, urb *u, u32 token)
{
    if (u->dev->tt != nullptr && !usb_pipeint(u->pipe) && !qh->clearing_tt) {
        if (usb_hub_clear_tt_buffer(u) == 0)
            qh->clearing_tt = 1;
    }
}

// Retires the finished qTDs at the front of the queue, gives back each URB whose last qTD is done,
// and returns the reasons to unlink the QH, or 0. With the QH idle it also searches the rest of
// the queue for cancelled URBs. The COMPLETING state set meanwhile tells ehci_urb_dequeue to leave
// only a flag.
unsigned qh_completions(ehci_hcd *ehci, ehci_qh *qh)
{
    if (list_empty(&qh->qtd_list))
        return 0;
    u8 state = qh->qh_state;
    qh->qh_state = QH_STATE_COMPLETING;
    bool stopped = state == QH_STATE_IDLE;
    ehci_qh_hw *hw = qh->hw;
    const le32 list_end = cpu_to_hc32(EHCI_LIST_END);

rescan:
    ehci_qtd *last = nullptr;
    int last_status = -EINPROGRESS;
    qh->dequeue_during_giveback = 0;

    for (ehci_qtd *qtd : list_entries_safe(&qh->qtd_list, &ehci_qtd::qtd_list)) {
        urb *u = qtd->u;
        // The previous qTD is done: its URB too when this one belongs to another.
        if (last) {
            if (last->u != u) {
                ehci_urb_done(ehci, last->u, last_status);
                last_status = -EINPROGRESS;
            }
            ehci_qtd_free(ehci, last);
            last = nullptr;
        }
        if (qtd == qh->dummy)
            break;

        // The token must be read before the other fields of the qTD, which are valid only once the
        // controller has finished with it.
        rmb();
        u32 token = hc32_to_cpu(qtd->hw.hw_token);
    retry_xacterr:
        if ((token & QTD_STS_ACTIVE) == 0) {
            if (token & QTD_STS_HALT) {
                if ((token & QTD_STS_XACT) && QTD_CERR(token) == 0 && ++qh->xacterrs < QH_XACTERR_MAX &&
                    !u->unlinked) {
                    // A transaction error that used up the counter: try again silently.
                    token &= ~QTD_STS_HALT;
                    token |= QTD_STS_ACTIVE | QTD_CERR_CODE(EHCI_TUNE_CERR);
                    qtd->hw.hw_token = cpu_to_hc32(token);
                    wmb();
                    // The overlay is rewritten after the qTD, with the barrier between, because
                    // the controller resumes from the overlay as soon as it is active there.
                    hw->hw_token = cpu_to_hc32(token);
                    goto retry_xacterr;
                }
                stopped = true;
                qh->unlink_reason |= QH_UNLINK_HALTED;
            } else if (is_short_read(token) && !(qtd->hw.hw_alt_next & list_end)) {
                // The queue stopped at the head's dummy.
                stopped = true;
                qh->unlink_reason |= QH_UNLINK_SHORT_READ;
            }
        } else {
            // On a live queue the first active qTD ends the scan: it and those behind it still
            // belong to the controller.
            if (!stopped && ehci->rh_state >= EHCI_RH_RUNNING)
                break;
            stopped = true;
            if (ehci->rh_state < EHCI_RH_RUNNING) {
                last_status = -ESHUTDOWN;
                qh->unlink_reason |= QH_UNLINK_SHUTDOWN;
            } else if (last_status == -EINPROGRESS && !u->unlinked) {
                // Leave it unless an earlier qTD of its URB failed or the URB is unlinked.
                continue;
            }
            // The QH was unlinked in the middle of this qTD, so the newest progress is in the
            // overlay and not yet in the qTD. Its token is used for the byte count, and its active
            // bit is cleared so that qh_refresh will not continue a qTD that is about to be freed.
            if (state == QH_STATE_IDLE && qtd == list_first_entry(&qh->qtd_list, &ehci_qtd::qtd_list) &&
                (hw->hw_token & cpu_to_hc32(QTD_STS_ACTIVE))) {
                token = hc32_to_cpu(hw->hw_token);
                hw->hw_token &= ~cpu_to_hc32(QTD_STS_ACTIVE);
                qh->should_be_inactive = 1;
                ehci_clear_tt_buffer(ehci, qh, u, token);
            }
        }

        // Once a URB has an error, its remaining qTDs are retired without changing that status. A
        // short read whose alternate pointer ends the list is not an error, so the status returns
        // to -EINPROGRESS.
        if (last_status == -EINPROGRESS) {
            last_status = qtd_copy_status(ehci, u, qtd->length, token);
            if (last_status == -EREMOTEIO && (qtd->hw.hw_alt_next & list_end))
                last_status = -EINPROGRESS;
            if (last_status != -EINPROGRESS && last_status != -EREMOTEIO && last_status != -EPIPE)
                ehci_clear_tt_buffer(ehci, qh, u, token);
        }

        // A stopped queue skips this qTD in hardware too.
        if (stopped && qtd->qtd_list.prev != &qh->qtd_list) {
            // The first qTD needs no such patch, since qh_refresh sets the overlay's pointer from
            // the list before the QH runs again.
            ehci_qtd *prev = list_entry(qtd->qtd_list.prev, &ehci_qtd::qtd_list);
            prev->hw.hw_next = qtd->hw.hw_next;
        }
        list_del(&qtd->qtd_list);
        // Freeing is put off by one round, because whether the URB is finished is known only when
        // the next qTD is seen to belong to another one.
        last = qtd;
        qh->xacterrs = 0;
    }

    if (last) {
        ehci_urb_done(ehci, last->u, last_status);
        ehci_qtd_free(ehci, last);
    }
    // A URB was cancelled while another was being given back. An idle QH can be scanned again
    // immediately; a linked one is unlinked by the caller, as the dequeue left QH_UNLINK_REQUESTED
    // in the returned reasons.
    if (qh->dequeue_during_giveback && state == QH_STATE_IDLE)
        goto rescan;

    qh->qh_state = state;
    // A stopped queue has an overlay that no longer matches the list, so it must leave the ring
    // and be refreshed before it runs again.
    if (stopped || hw->hw_qtd_next == list_end)
        qh->unlink_reason |= QH_UNLINK_DUMMY_OVERLAY;
    return qh->unlink_reason;
}

// Visits each linked QH that has qTDs. The cursor lives in ehci and is advanced before the
// completions run, so that single_unlink_async can correct it.
void scan_async(ehci_hcd *ehci)
{
    bool check_unlinks_later = false;
    ehci->qh_scan_next = ehci->async->qh_next;
    while (ehci->qh_scan_next) {
        ehci_qh *qh = ehci->qh_scan_next;
        ehci->qh_scan_next = qh->qh_next;
        if (!list_empty(&qh->qtd_list)) {
            // Completions may unlink QHs: qh_scan_next is kept valid by the unlinks.
            unsigned temp = qh_completions(ehci, qh);
            if (temp)
                start_unlink_async(ehci, qh);
            else if (list_empty(&qh->qtd_list) && qh->qh_state == QH_STATE_LINKED) {
                // The queue has just run empty. Noting the cycle delays its unlink to a later
                // pass, which leaves time for the driver to submit again.
                qh->unlink_cycle = ehci->async_unlink_cycle;
                check_unlinks_later = true;
            }
        }
    }
    if (check_unlinks_later && ehci->rh_state == EHCI_RH_RUNNING &&
        !(ehci->enabled_hrtimer_events & (1u << EHCI_HRTIMER_ASYNC_UNLINKS))) {
        ehci_enable_event(ehci, EHCI_HRTIMER_ASYNC_UNLINKS, true);
        ++ehci->async_unlink_cycle;
    }
}

// ---- Submission and cancellation --------------------------------------------------------------

static int submit_async(ehci_hcd *ehci, urb *u, list_head *qtd_list, gfp_t mem_flags)
{
    int epnum = u->ep->desc.bEndpointAddress;
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    int rc;
    if (!hcd_flag(ehci_to_hcd(ehci), HCD_FLAG_HW_ACCESSIBLE)) {
        rc = -ESHUTDOWN;
        goto done;
    }
    rc = usb_hcd_link_urb_to_ep(ehci_to_hcd(ehci), u);
    if (rc)
        goto done;
    {
        ehci_qh *qh = qh_append_tds(ehci, u, qtd_list, epnum & 0x0f, &u->ep->hcpriv);
        if (!qh) {
            usb_hcd_unlink_urb_from_ep(ehci_to_hcd(ehci), u);
            rc = -ENOMEM;
            goto done;
        }
        // A linked QH needs nothing more, as the controller finds the new token itself. One that
        // is being unlinked is linked again by end_unlink_async_all because its queue is not
        // empty.
        if (qh->qh_state == QH_STATE_IDLE)
            qh_link_async(ehci, qh);
    }
done:
    spin_unlock_irqrestore(&ehci->lock, flags);
    if (rc)
        qtd_list_free(ehci, u, qtd_list);
    return rc;
}

// Builds the qTD chain before the lock is taken, so the allocation can use the caller's mem_flags.
// Bulk takes the default branch; isochronous URBs use no qTDs and go to their own scheduler.
int ehci_urb_enqueue(usb_hcd *hcd, urb *u, gfp_t mem_flags)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    list_head qtd_list;
    INIT_LIST_HEAD(&qtd_list);
    switch (usb_pipetype(u->pipe)) {
    case PIPE_CONTROL:
        if (u->transfer_buffer_length > EHCI_CONTROL_MAX)
            return -EMSGSIZE;
        fallthrough;
    default:
        if (!qh_urb_transaction(ehci, u, &qtd_list, mem_flags))
            return -ENOMEM;
        return submit_async(ehci, u, &qtd_list, mem_flags);
    case PIPE_INTERRUPT:
        if (!qh_urb_transaction(ehci, u, &qtd_list, mem_flags))
            return -ENOMEM;
        return intr_submit(ehci, u, &qtd_list, mem_flags);
    case PIPE_ISOCHRONOUS:
        return ehci_iso_submit(ehci, u, mem_flags);
    }
}

// Starts the cancellation; the URB is usually given back later, when its QH has left the schedule.
// A nonzero result from the check means that it cannot be unlinked now, and nothing is changed.
int ehci_urb_dequeue(usb_hcd *hcd, urb *u, int status)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    int rc = usb_hcd_check_unlink_urb(hcd, u, status);
    if (rc)
        goto done;
    if (usb_pipetype(u->pipe) == PIPE_ISOCHRONOUS) {
        // Left to finish or expire in the periodic scan.
    } else {
        ehci_qh *qh = static_cast<ehci_qh *>(u->hcpriv);
        if (!qh)
            goto done;
        qh->unlink_reason |= QH_UNLINK_REQUESTED;
        switch (qh->qh_state) {
        case QH_STATE_LINKED:
            if (usb_pipetype(u->pipe) == PIPE_INTERRUPT)
                start_unlink_intr(ehci, qh);
            else
                start_unlink_async(ehci, qh);
            break;
        case QH_STATE_COMPLETING:
            // qh_completions is running further up the call chain or with the lock released, so
            // the request is only noted for it.
            qh->dequeue_during_giveback = 1;
            break;
        case QH_STATE_UNLINK:
        case QH_STATE_UNLINK_WAIT:
            break;
        case QH_STATE_IDLE:
            // The controller does not have the QH, so the URB can be retired here without an
            // unlink.
            qh_completions(ehci, qh);
            break;
        }
    }
done:
    spin_unlock_irqrestore(&ehci->lock, flags);
    return rc;
}

// Waits until the endpoint's QH or stream is idle, then frees it and clears hcpriv. It sleeps one
// tick at a time, so it needs a context that may sleep, and after each sleep it reads hcpriv and
// the state again since both may have changed while unlocked.
void ehci_endpoint_disable(usb_hcd *hcd, usb_host_endpoint *ep)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    unsigned long flags;
rescan:
    spin_lock_irqsave(&ehci->lock, flags);
    ehci_qh *qh = static_cast<ehci_qh *>(ep->hcpriv);
    if (!qh)
        goto done;
    // For isochronous endpoints hcpriv holds a stream and not a QH, so this branch must come
    // before the first access through qh.
    if (usb_endpoint_xfer_isoc(&ep->desc)) {
        // A stream with descriptors in flight waits for the scan to complete them.
        if (!list_empty(&static_cast<ehci_iso_stream *>(ep->hcpriv)->td_list))
            goto idle_timeout;
        iso_stream_release(ehci, ep);
        goto done;
    }
    qh->unlink_reason |= QH_UNLINK_REQUESTED;
    switch (qh->qh_state) {
    case QH_STATE_LINKED:
        if (list_empty(&qh->qtd_list))
            qh->unlink_reason |= QH_UNLINK_QUEUE_EMPTY;
        else
            WARN_ON(1);
        if (usb_endpoint_type(&ep->desc) != USB_ENDPOINT_XFER_INT)
            start_unlink_async(ehci, qh);
        else
            start_unlink_intr(ehci, qh);
        fallthrough;
    case QH_STATE_COMPLETING:
    case QH_STATE_UNLINK:
    case QH_STATE_UNLINK_WAIT:
    idle_timeout:
        spin_unlock_irqrestore(&ehci->lock, flags);
        schedule_timeout_uninterruptible(1);
        goto rescan;
    case QH_STATE_IDLE:
        // The hub's answer will still refer to this QH, so it must not be freed before clearing_tt
        // is reset.
        if (qh->clearing_tt)
            goto idle_timeout;
        if (list_empty(&qh->qtd_list)) {
            // A nonzero bw_uperiod means that periodic bandwidth is still reserved; it has to be
            // given back while the QH that describes it exists.
            if (qh->ps.bw_uperiod)
                reserve_release_intr_bandwidth(ehci, qh, -1);
            qh_destroy(ehci, qh);
            break;
        }
        fallthrough;
    default:
        dev_err(ehci_dev(ehci), "qh %p (#%02x) state %d%s\n", qh, ep->desc.bEndpointAddress, qh->qh_state,
                list_empty(&qh->qtd_list) ? "" : "(has tds)");
        break;
    }
done:
    ep->hcpriv = nullptr;
    spin_unlock_irqrestore(&ehci->lock, flags);
}

// After a cleared halt the device expects DATA0. Hardware keeps the toggle in the QH, so the
// software bit is cleared and the QH unlinked; qh_refresh applies the reset when the next URB
// links it again. Control and isochronous endpoints are left alone.
void ehci_endpoint_reset(usb_hcd *hcd, usb_host_endpoint *ep)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    int eptype = usb_endpoint_type(&ep->desc);
    if (eptype != USB_ENDPOINT_XFER_BULK && eptype != USB_ENDPOINT_XFER_INT)
        return;
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    ehci_qh *qh = static_cast<ehci_qh *>(ep->hcpriv);
    if (qh) {
        if (!list_empty(&qh->qtd_list)) {
            WARN_ONCE(1, "clear_halt for a busy endpoint\n");
        } else {
            unsigned epnum = usb_endpoint_num(&ep->desc);
            bool is_out = usb_endpoint_dir_out(&ep->desc);
            if (qh->ps.udev)
                usb_settoggle(qh->ps.udev, epnum, is_out, 0);
            qh->unlink_reason |= QH_UNLINK_REQUESTED;
            if (eptype == USB_ENDPOINT_XFER_BULK)
                start_unlink_async(ehci, qh);
            else
                start_unlink_intr(ehci, qh);
        }
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
}

// Ends the wait started by ehci_clear_tt_buffer. URBs queued meanwhile found qh_link_async
// refusing, so the QH is linked here if it has work; one still being unlinked is handled when it
// becomes idle.
void ehci_clear_tt_buffer_complete(usb_hcd *hcd, usb_host_endpoint *ep)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    ehci_qh *qh = static_cast<ehci_qh *>(ep->hcpriv);
    if (qh) {
        qh->clearing_tt = 0;
        if (qh->qh_state == QH_STATE_IDLE && !list_empty(&qh->qtd_list) && ehci->rh_state == EHCI_RH_RUNNING)
            qh_link_async(ehci, qh);
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
}

} // namespace vorel

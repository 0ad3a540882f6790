// URBs: allocation and references, the submission checks, unlinking, killing and poisoning,
// and anchors.
#include "usb.h"

#include <asm/barrier.h>
#include <vorel/bug.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Wipes the whole record, so it must not run on a URB that is queued, anchored or shared: the
// count and both list links would be lost. The count starts at 1, which is the creator's own
// reference and is dropped with usb_free_urb.
void usb_init_urb(urb *u)
{
    if (!u)
        return;
    memset(u, 0, sizeof(*u));
    refcount_set(&u->kref, 1);
    INIT_LIST_HEAD(&u->urb_list);
    INIT_LIST_HEAD(&u->anchor_list);
}

// The isochronous descriptors share one allocation with the URB and lie behind it, so 8 packets
// ask for sizeof(urb) plus 8 descriptors and one kfree releases both. usb_init_urb clears only the
// URB itself; the descriptors keep whatever the allocator returned.
urb *usb_alloc_urb(int iso_packets, gfp_t mem_flags)
{
    if (iso_packets < 0)
        iso_packets = 0;
    size_t size = sizeof(urb);
    size_t extra = size_t(iso_packets) * sizeof(usb_iso_packet_descriptor);
    // A count whose array would not fit saturates: the allocation then fails.
    size = extra / sizeof(usb_iso_packet_descriptor) != size_t(iso_packets) || size + extra < size ? SIZE_MAX
                                                                                                   : size + extra;
    urb *u = static_cast<urb *>(kmalloc(size, mem_flags));
    if (!u)
        return nullptr;
    usb_init_urb(u);
    return u;
}

// Drops one reference, and only the last one frees anything. With URB_FREE_BUFFER set the transfer
// buffer goes too, so that buffer must come from kmalloc and have no other owner.
void usb_free_urb(urb *u)
{
    if (!u)
        return;
    if (!refcount_dec_and_test(&u->kref))
        return;
    if (u->transfer_flags & URB_FREE_BUFFER)
        kfree(u->transfer_buffer);
    kfree(u);
}

// Hands back its argument, null included, so a call can be nested in an expression.
urb *usb_get_urb(urb *u)
{
    if (u)
        refcount_inc(&u->kref);
    return u;
}

// ---- Anchors ---------------------------------------------------------------------------------

void init_usb_anchor(usb_anchor *anchor)
{
    memset(anchor, 0, sizeof(*anchor));
    INIT_LIST_HEAD(&anchor->urb_list);
    init_waitqueue_head(&anchor->wait);
    spin_lock_init(&anchor->lock);
}

// Idle means both that no URB is listed and that nobody has suspended wakeups. Waiters and wakers
// share this test, so a change to it affects the cancel loop and the timed wait alike.
static bool usb_anchor_check_wakeup(usb_anchor *anchor)
{
    return atomic_read(&anchor->suspend_wakeups) == 0 && list_empty(&anchor->urb_list);
}

// The anchor holds its own reference, dropped again in __usb_unanchor_urb, so the caller may
// release its own once the URB is anchored.
void usb_anchor_urb(urb *u, usb_anchor *anchor)
{
    unsigned long flags;
    spin_lock_irqsave(&anchor->lock, flags);
    usb_get_urb(u);
    list_add_tail(&u->anchor_list, &anchor->urb_list);
    u->anchor = anchor;
    // A poisoned anchor passes its state on to newcomers. The raised count is matched by
    // usb_unpoison_anchored_urbs, which lowers it once for each URB still listed.
    if (anchor->poisoned)
        atomic_inc(&u->reject);
    spin_unlock_irqrestore(&anchor->lock, flags);
}

// Called with the anchor's lock held.
static void __usb_unanchor_urb(urb *u, usb_anchor *anchor)
{
    u->anchor = nullptr;
    list_del(&u->anchor_list);
    // This may free the URB, so nothing may touch it from here on; a caller that still needs it
    // takes a reference beforehand.
    usb_free_urb(u);
    if (usb_anchor_check_wakeup(anchor))
        wake_up(&anchor->wait);
}

void usb_unanchor_urb(urb *u)
{
    if (!u)
        return;
    // Read without the lock just to learn which lock to take; the value counts only after the
    // second look under that lock.
    usb_anchor *anchor = u->anchor;
    if (!anchor)
        return;
    unsigned long flags;
    spin_lock_irqsave(&anchor->lock, flags);
    // The URB may have moved to another anchor, or left, while the lock was free.
    if (u->anchor == anchor)
        __usb_unanchor_urb(u, anchor);
    spin_unlock_irqrestore(&anchor->lock, flags);
}

// Removes the oldest URB and returns it, or null if the anchor is empty. The caller receives a
// reference and must drop it with usb_free_urb.
urb *usb_get_from_anchor(usb_anchor *anchor)
{
    unsigned long flags;
    urb *victim = nullptr;
    spin_lock_irqsave(&anchor->lock, flags);
    if (!list_empty(&anchor->urb_list)) {
        victim = list_entry(anchor->urb_list.next, &urb::anchor_list);
        // Taken before unanchoring, because the anchor's reference may be the last one and the URB
        // would otherwise be freed before it is returned.
        usb_get_urb(victim);
        __usb_unanchor_urb(victim, anchor);
    }
    spin_unlock_irqrestore(&anchor->lock, flags);
    return victim;
}

// Only detaches the URBs and drops the anchor's references. It cancels nothing, so transfers in
// flight carry on.
void usb_scuttle_anchored_urbs(usb_anchor *anchor)
{
    unsigned long flags;
    spin_lock_irqsave(&anchor->lock, flags);
    while (!list_empty(&anchor->urb_list)) {
        urb *victim = list_entry(anchor->urb_list.prev, &urb::anchor_list);
        __usb_unanchor_urb(victim, anchor);
    }
    spin_unlock_irqrestore(&anchor->lock, flags);
}

// Cancels the anchor's URBs newest first, each held by a reference across the unlocked
// cancel, until the anchor is idle; poisoning marks the anchor first.
static void cancel_anchored_urbs(usb_anchor *anchor, bool poison)
{
    unsigned long flags;
    bool surely_empty;
    do {
        spin_lock_irqsave(&anchor->lock, flags);
        if (poison)
            anchor->poisoned = 1;
        while (!list_empty(&anchor->urb_list)) {
            urb *victim = list_entry(anchor->urb_list.prev, &urb::anchor_list);
            usb_get_urb(victim);
            // The cancel calls sleep until the URB is idle, which is impossible under a spinlock
            // with interrupts off. The list may change meanwhile, so the loop reads the tail
            // afresh after each round.
            spin_unlock_irqrestore(&anchor->lock, flags);
            if (poison)
                usb_poison_urb(victim);
            else
                usb_kill_urb(victim);
            usb_free_urb(victim);
            spin_lock_irqsave(&anchor->lock, flags);
        }
        // An empty list is not enough: while wakeups are suspended the anchor still counts as
        // busy, and the outer loop goes round again.
        surely_empty = usb_anchor_check_wakeup(anchor);
        spin_unlock_irqrestore(&anchor->lock, flags);
    } while (!surely_empty);
}

void usb_kill_anchored_urbs(usb_anchor *anchor) { cancel_anchored_urbs(anchor, false); }

void usb_poison_anchored_urbs(usb_anchor *anchor) { cancel_anchored_urbs(anchor, true); }

void usb_unpoison_anchored_urbs(usb_anchor *anchor)
{
    unsigned long flags;
    spin_lock_irqsave(&anchor->lock, flags);
    // Runs under the lock, so no URB can join between the lowering of the counts and the clearing
    // of the flag and keep a stray rejection.
    for (urb *lazarus : list_entries(&anchor->urb_list, &urb::anchor_list))
        usb_unpoison_urb(lazarus);
    anchor->poisoned = 0;
    spin_unlock_irqrestore(&anchor->lock, flags);
}

void usb_anchor_suspend_wakeups(usb_anchor *anchor)
{
    if (anchor)
        atomic_inc(&anchor->suspend_wakeups);
}

void usb_anchor_resume_wakeups(usb_anchor *anchor)
{
    if (!anchor)
        return;
    // Does the wake-up that __usb_unanchor_urb withheld if the list ran empty while wakeups were
    // suspended. With nested suspensions only the last resume gets here.
    if (atomic_dec_return(&anchor->suspend_wakeups) == 0 && list_empty(&anchor->urb_list))
        wake_up(&anchor->wait);
}

// Returns 0 if the time ran out with the anchor still busy, otherwise a positive number of
// remaining jiffies, not milliseconds.
int usb_wait_anchor_empty_timeout(usb_anchor *anchor, unsigned timeout_ms)
{
    return int(wait_event_timeout(anchor->wait, usb_anchor_check_wakeup(anchor), msecs_to_jiffies(timeout_ms)));
}

int usb_anchor_empty(usb_anchor *anchor) { return list_empty(&anchor->urb_list); }

// ---- Submission ------------------------------------------------------------------------------

// Endpoint transfer types 0 control, 1 isochronous, 2 bulk, 3 interrupt as pipe types.
static constexpr unsigned pipetypes[4] = {PIPE_CONTROL, PIPE_ISOCHRONOUS, PIPE_BULK, PIPE_INTERRUPT};

// Gives -EINVAL both for a pipe without an endpoint and for one whose type differs from the
// descriptor's, for example a bulk pipe aimed at an interrupt endpoint.
int usb_pipe_type_check(usb_device *dev, unsigned pipe)
{
    const usb_host_endpoint *ep = usb_pipe_endpoint(dev, pipe);
    if (!ep)
        return -EINVAL;
    if (usb_pipetype(pipe) != pipetypes[usb_endpoint_type(&ep->desc)])
        return -EINVAL;
    return 0;
}

int usb_urb_ep_type_check(const urb *u) { return usb_pipe_type_check(u->dev, u->pipe); }

static const char *driver_name(device *dev) { return dev_driver_string(dev); }

// Checks the URB against its device and endpoint, normalises flags and interval, then passes it to
// the host controller layer. An early return may leave fields such as ep, status or the packet
// states already rewritten.
int usb_submit_urb(urb *u, gfp_t mem_flags)
{
    if (!u || !u->complete)
        return -EINVAL;
    if (u->hcpriv) {
        WARN_ONCE(1, "URB %p submitted while active\n", u);
        return -EBUSY;
    }
    usb_device *dev = u->dev;
    if (!dev || dev->state < USB_STATE_UNAUTHENTICATED)
        return -ENODEV;

    usb_host_endpoint *ep = usb_pipe_endpoint(dev, u->pipe);
    if (!ep)
        return -ENOENT;
    // Unlinking, killing and poisoning take a null ep to mean that the URB was never submitted, so
    // it has to be set before the hand-over.
    u->ep = ep;
    u->status = -EINPROGRESS;
    u->actual_length = 0;

    int xfertype = usb_endpoint_type(&ep->desc);
    bool is_out;
    if (xfertype == USB_ENDPOINT_XFER_CONTROL) {
        auto *setup = reinterpret_cast<usb_ctrlrequest *>(u->setup_packet);
        if (!setup)
            return -ENOEXEC;
        // A control request without a data stage counts as OUT even if its direction bit says IN.
        is_out = !(setup->bRequestType & USB_DIR_IN) || !setup->wLength;
        if (bool(usb_pipeout(u->pipe)) != is_out)
            WARN_ONCE(1, "%s %s: BOGUS control dir, pipe %x doesn't match bRequestType %x\n",
                      driver_name(&dev->dev), dev_name(&dev->dev), u->pipe, setup->bRequestType);
        if (le16_to_cpu(setup->wLength) != u->transfer_buffer_length)
            return -EBADR;
    } else {
        is_out = usb_endpoint_dir_out(&ep->desc);
    }

    // A resubmitted URB still carries the direction of its last trip, so the old bits are cleared
    // before the new one is set.
    u->transfer_flags &= ~(URB_DIR_MASK | 0x7f0000u);
    if (!is_out)
        u->transfer_flags |= URB_DIR_IN;

    // Before configuration only control transfers can work, as the other endpoints belong to a
    // configuration.
    if (xfertype != USB_ENDPOINT_XFER_CONTROL && dev->state < USB_STATE_CONFIGURED)
        return -ENODEV;

    int max = usb_endpoint_maxp(&ep->desc);
    if (max <= 0 && !usb_endpoint_is_hs_isoc_double(dev, ep))
        return -EMSGSIZE;

    if (xfertype == USB_ENDPOINT_XFER_ISOC) {
        if (dev->speed >= USB_SPEED_SUPER) {
            int burst = 1 + ep->ss_ep_comp.bMaxBurst;
            // The packet limit grows to what one service interval can carry: with max 1024,
            // bMaxBurst 2 and attribute bits 1, burst is 3, mult is 2 and max becomes 6144.
            int mult = (ep->ss_ep_comp.bmAttributes & 3) + 1;
            max *= burst * mult;
        }
        if (dev->speed == USB_SPEED_SUPER_PLUS && (ep->ss_ep_comp.bmAttributes & 0x80))
            max = int(le32_to_cpu(ep->ssp_isoc_ep_comp.dwBytesPerInterval));
        if (dev->speed == USB_SPEED_HIGH) {
            if (usb_endpoint_is_hs_isoc_double(dev, ep))
                max = int(le32_to_cpu(ep->eusb2_isoc_ep_comp.dwBytesPerInterval));
            else
                max *= usb_endpoint_maxp_mult(&ep->desc);
        }
        if (u->number_of_packets <= 0)
            return -EINVAL;
        for (int n = 0; n < u->number_of_packets; n++) {
            int len = int(u->iso_frame_desc[n].length);
            if (len < 0 || len > max)
                return -EMSGSIZE;
            // Preset so that a packet the controller never reaches reads as failed with no data.
            u->iso_frame_desc[n].status = -EXDEV;
            u->iso_frame_desc[n].actual_length = 0;
        }
    } else if (u->num_sgs && !u->dev->bus->no_sg_constraint) {
        scatterlist *sg;
        int i;
        // The last entry is exempt, since only the end of a transfer may be a short packet. With
        // max 512, lengths 1024, 512, 100 pass while 1024, 100, 512 are refused.
        for_each_sg(u->sg, sg, u->num_sgs - 1, i)
            if (sg->length % unsigned(max))
                return -EINVAL;
    }

    if (int(u->transfer_buffer_length) < 0)
        return -EMSGSIZE;

    if (usb_pipe_type_check(dev, u->pipe))
        WARN_ONCE(1, "BOGUS urb xfer, pipe %x != type %x\n", usb_pipetype(u->pipe), pipetypes[xfertype]);

    u32 allowed = URB_NO_TRANSFER_DMA_MAP | URB_NO_INTERRUPT | URB_DIR_MASK | URB_FREE_BUFFER;
    switch (xfertype) {
    case USB_ENDPOINT_XFER_BULK:
    case USB_ENDPOINT_XFER_INT:
        if (is_out)
            allowed |= URB_ZERO_PACKET;
        fallthrough;
    default:
        if (!is_out)
            allowed |= URB_SHORT_NOT_OK;
        break;
    case USB_ENDPOINT_XFER_ISOC:
        allowed |= URB_ISO_ASAP;
        break;
    }
    // The mismatch is only reported: the flags stay as the caller set them and submission goes on.
    allowed &= u->transfer_flags;
    if (allowed != u->transfer_flags)
        WARN(1, "%s %s: BOGUS urb flags, %x --> %x\n", driver_name(&dev->dev), dev_name(&dev->dev),
             u->transfer_flags, allowed);

    switch (xfertype) {
    case USB_ENDPOINT_XFER_ISOC:
    case USB_ENDPOINT_XFER_INT:
        if (u->interval <= 0)
            return -EINVAL;
        switch (dev->speed) {
        case USB_SPEED_SUPER_PLUS:
        case USB_SPEED_SUPER:
            if (u->interval > (1 << 15))
                return -EINVAL;
            max = 1 << 15;
            break;
        case USB_SPEED_HIGH:
            if (u->interval > 1024 * 8)
                u->interval = 1024 * 8;
            max = 1024 * 8;
            break;
        case USB_SPEED_FULL:
        case USB_SPEED_LOW:
            if (xfertype == USB_ENDPOINT_XFER_INT) {
                if (u->interval > 255)
                    return -EINVAL;
                max = 128;
            } else {
                if (u->interval > 1024)
                    u->interval = 1024;
                max = 1024;
            }
            break;
        default:
            return -EINVAL;
        }
        {
            // Rounds down to a power of two and caps the result. A full-speed interrupt interval
            // of 10 has 28 leading zeros, giving 1 << 3 = 8; 200 gives 128.
            int pow2 = 1 << (31 - __builtin_clz(unsigned(u->interval)));
            u->interval = pow2 < max ? pow2 : max;
        }
        break;
    default:
        break;
    }

    return usb_hcd_submit_urb(u, mem_flags);
}

// ---- Cancellation ----------------------------------------------------------------------------

int usb_unlink_urb(urb *u)
{
    if (!u)
        return -EINVAL;
    if (!u->dev)
        return -ENODEV;
    if (!u->ep)
        return -EIDRM;
    return usb_hcd_unlink_urb(u, -ECONNRESET);
}

// Sleeps until use_count is zero, so it must not be called from atomic context or from the URB's
// own completion handler. The raised reject count keeps the handler from resubmitting during the
// wait; lowering it afterwards makes the URB usable again.
void usb_kill_urb(urb *u)
{
    if (!u || !u->dev || !u->ep)
        return;
    atomic_inc(&u->reject);
    // The increment is seen before use_count is read; the giveback orders the other way.
    smp_mb();
    usb_hcd_unlink_urb(u, -ENOENT);
    wait_event(usb_kill_urb_queue, atomic_read(&u->use_count) == 0);
    atomic_dec(&u->reject);
}

void usb_poison_urb(urb *u)
{
    if (!u)
        return;
    // Raised before the early return, unlike in usb_kill_urb, so that even a URB never submitted
    // ends up poisoned. It stays raised until usb_unpoison_urb.
    atomic_inc(&u->reject);
    if (!u->dev || !u->ep)
        return;
    smp_mb();
    usb_hcd_unlink_urb(u, -ENOENT);
    wait_event(usb_kill_urb_queue, atomic_read(&u->use_count) == 0);
}

// Rejection is a count, not a flag: a URB poisoned twice needs two calls before it is accepted
// again.
void usb_unpoison_urb(urb *u)
{
    if (u)
        atomic_dec(&u->reject);
}

// Refuses future submissions without cancelling or waiting for one in flight; usb_unpoison_urb
// undoes it.
void usb_block_urb(urb *u)
{
    if (u)
        atomic_inc(&u->reject);
}

} // namespace vorel

// URBs on the test controller: the submission checks in order, interval rounding, the
// short-transfer rule, killing, poisoning and anchors, with a disk and a keyboard of wiisim's
// device models behind the root hub.
#include "tests/usb/usb_env.h"

#include <tests/shared/warn_capture.h>
#include <vorel/completion.h>

using namespace usb_test;

namespace {

// Each test runs against its own simulated controller, and most of them submit URBs whose
// completions are recorded in this struct. A test points the URB's context at a waiter;
// on_complete stores the status, counts the call, optionally resubmits once and then signals done.
// The waiter therefore has to outlive the URB's last completion, which is why tests wait for or
// kill an URB before leaving. For disk transfers, disk_fixture sends a command block built by cbw
// and csw collects the closing status, while keyboard tests call prime first when they need an URB
// that stays pending.
struct waiter {
    completion done;
    // URB statuses are zero or negative, so 1 means that no completion has run yet.
    int status = 1;
    int calls = 0;
    int resubmit_result = 1; // what a resubmission from the completion gave
    // One-shot request: the handler clears it, so a test must set it again for each resubmission
    // it wants.
    bool resubmit = false;
};

// Runs as the URB's completion handler, where sleeping is not allowed; that is why the
// resubmission uses GFP_ATOMIC.
void on_complete(urb *u)
{
    auto *w = static_cast<waiter *>(u->context);
    w->status = u->status;
    w->calls++;
    if (w->resubmit) {
        // Cleared before submitting, so the next completion does not submit yet again and keep the
        // URB going for ever.
        w->resubmit = false;
        w->resubmit_result = usb_submit_urb(u, GFP_ATOMIC);
    }
    // Signalled last, so a woken test sees the final status, call count and resubmission result.
    complete(&w->done);
}

// The 31-byte command block of the disk's bulk-only transport.
std::vector<u8> cbw(u32 tag, u32 length, bool in, std::vector<u8> cdb)
{
    // The 31 bytes are a 15-byte header and 16 bytes for the command, so cdb may hold at most 16
    // bytes. Unused bytes stay zero, including byte 13, the LUN.
    std::vector<u8> b(31, 0);
    put_unaligned_le32(0x43425355, b.data());
    put_unaligned_le32(tag, b.data() + 4);
    put_unaligned_le32(length, b.data() + 8);
    // Bit 7 gives the direction of the data stage: set for device to host, clear for host to
    // device or no data.
    b[12] = in ? 0x80 : 0;
    b[14] = u8(cdb.size());
    ::memcpy(b.data() + 15, cdb.data(), cdb.size());
    return b;
}

// A configured disk on port 1. After each send() the test must read any data stage and then the
// status, because bulk-only transport handles one command at a time.
struct disk_fixture {
    controller c;
    usb_device *udev;
    std::unique_ptr<configured> cfg;
    disk_fixture()
    {
        c.plug_storage(1);
        udev = c.enumerate(1, 2);
        cfg = std::make_unique<configured>(udev);
    }
    ~disk_fixture()
    {
        // Done by hand because members are destroyed after the destructor body: without it the
        // configuration would still exist when drop(udev) runs.
        cfg.reset();
        drop(udev);
    }
    // Returns the number of bytes sent, 31 for a full command block, or the negative error, so one
    // comparison covers both failures and short writes.
    int send(const std::vector<u8> &b)
    {
        // USB transfer buffers must be memory the controller can reach by DMA, hence the kmalloc
        // copy instead of the vector's own storage.
        u8 *buf = static_cast<u8 *>(kmemdup(b.data(), b.size(), GFP_KERNEL));
        int actual = 0;
        int rc = usb_bulk_msg(udev, usb_sndbulkpipe(udev, 2), buf, int(b.size()), &actual, 1000);
        kfree(buf);
        return rc ? rc : actual;
    }
    // Ends a command by reading its 13-byte status block. The result is the transfer's error, the
    // status byte (0 for a command that passed), or -1 for a wrong length or signature.
    int csw()
    {
        u8 *buf = static_cast<u8 *>(kmalloc(13, GFP_KERNEL));
        int actual = 0;
        int rc = usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), buf, 13, &actual, 1000);
        // The length is tested before the signature, so a short transfer is rejected without
        // looking at bytes that never arrived.
        int status = rc ? rc : actual == 13 && get_unaligned_le32(buf) == 0x53425355 ? buf[12] : -1;
        kfree(buf);
        return status;
    }
};

// The keyboard's first report after a reset comes at once; later ones only on a change.
void prime(usb_device *udev)
{
    u8 *buf = static_cast<u8 *>(kzalloc(8, GFP_KERNEL));
    int actual = 0;
    // Takes that first report off the pipe. Otherwise the next URB would complete at once, and the
    // tests that kill or unlink a waiting URB would have nothing pending.
    EXPECT_EQ(usb_interrupt_msg(udev, usb_rcvintpipe(udev, 1), buf, 8, &actual, 1000), 0);
    EXPECT_EQ(actual, 8);
    kfree(buf);
}

} // namespace

// Breaks one field at a time and repairs it before the next step, so each error code can be traced
// to a single check.
TEST(UsbUrb, SubmissionChecksInOrder)
{
    run([] {
        warn_capture warns;
        disk_fixture f;
        usb_device *udev = f.udev;
        waiter w;
        init_completion(&w.done);

        EXPECT_EQ(usb_submit_urb(nullptr, GFP_KERNEL), -EINVAL);
        urb *u = usb_alloc_urb(0, GFP_KERNEL);
        u8 *buf = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
        usb_fill_bulk_urb(u, udev, usb_rcvbulkpipe(udev, 1), buf, 64, nullptr, &w);
        EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EINVAL) << "no completion";
        u->complete = on_complete;

        // A non-null hcpriv marks an URB as already in a controller's hands. Submitting twice
        // shows that both attempts are refused but only the first one warns.
        u->hcpriv = u;
        EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EBUSY);
        EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EBUSY);
        EXPECT_EQ(warns.traps, 1) << "warned once";
        u->hcpriv = nullptr;

        u->dev = nullptr;
        EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -ENODEV);
        u->dev = udev;
        // The disk has no IN endpoint 5, so the lookup in the device's endpoint table finds
        // nothing.
        u->pipe = usb_rcvbulkpipe(udev, 5);
        EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -ENOENT) << "no such endpoint";
        u->pipe = usb_rcvbulkpipe(udev, 1);

        // The field is unsigned, but the check sees this value as -1.
        u->transfer_buffer_length = u32(-1);
        EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EMSGSIZE) << "negative length";
        u->transfer_buffer_length = 64;

        // Only endpoint 0 may be used before a configuration is set, so the bulk URB is refused
        // although its endpoint is still in the table.
        usb_set_device_state(udev, USB_STATE_ADDRESS);
        EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -ENODEV) << "a data endpoint of an unconfigured device";
        usb_set_device_state(udev, USB_STATE_CONFIGURED);

        // A control URB whose wLength differs from the buffer: -EBADR, flags untouched.
        auto *setup = static_cast<usb_ctrlrequest *>(kzalloc(sizeof(usb_ctrlrequest), GFP_KERNEL));
        setup->bRequestType = USB_DIR_IN;
        setup->bRequest = USB_REQ_GET_DESCRIPTOR;
        // The descriptor type goes in the high byte and the index, here 0, in the low one: 1 << 8
        // is 0x0100.
        setup->wValue = cpu_to_le16(USB_DT_DEVICE << 8);
        setup->wLength = cpu_to_le16(18);
        urb *cu = usb_alloc_urb(0, GFP_KERNEL);
        // 17 bytes of buffer against a wLength of 18 gives the mismatch. The missing setup packet
        // is checked first, so it has to be supplied before that mismatch can be seen.
        usb_fill_control_urb(cu, udev, usb_rcvctrlpipe(udev, 0), nullptr, buf, 17, on_complete, &w);
        EXPECT_EQ(usb_submit_urb(cu, GFP_KERNEL), -ENOEXEC) << "no setup packet";
        cu->setup_packet = reinterpret_cast<unsigned char *>(setup);
        cu->transfer_flags = URB_SHORT_NOT_OK;
        EXPECT_EQ(usb_submit_urb(cu, GFP_KERNEL), -EBADR);
        EXPECT_EQ(cu->transfer_flags, URB_SHORT_NOT_OK);
        // Endpoint and status are already filled in when the length check refuses the URB; only
        // the flags are still the caller's.
        EXPECT_EQ(cu->ep, &udev->ep0);
        EXPECT_EQ(cu->status, -EINPROGRESS);

        // Accepted: the device descriptor, 18 bytes.
        cu->transfer_buffer_length = 18;
        EXPECT_EQ(usb_submit_urb(cu, GFP_KERNEL), 0);
        wait_for_completion(&w.done);
        EXPECT_EQ(w.status, 0);
        EXPECT_EQ(cu->actual_length, 18u);
        // Submission itself adds the direction flag, taken for a control URB from the setup packet
        // and not from the caller's flags.
        EXPECT_EQ(cu->transfer_flags & URB_DIR_IN, URB_DIR_IN);
        EXPECT_EQ(buf[0], 18);
        // Offset 8 of a device descriptor is the vendor id, stored little-endian.
        EXPECT_EQ(get_unaligned_le16(buf + 8), 0x5749);
        EXPECT_EQ(atomic_read(&cu->use_count), 0);
        EXPECT_EQ(cu->hcpriv, nullptr);

        // The controller refusing the URB undoes the submission.
        f.c.hc.enqueue_error = -ENOMEM;
        // The failure now comes after the URB was counted and mapped, so this checks that
        // usb_submit_urb takes each of those steps back. No completion runs for a refused URB.
        EXPECT_EQ(usb_submit_urb(cu, GFP_KERNEL), -ENOMEM);
        EXPECT_EQ(atomic_read(&cu->use_count), 0);
        EXPECT_EQ(cu->hcpriv, nullptr);
        EXPECT_EQ(cu->transfer_flags & (URB_SETUP_MAP_SINGLE | URB_DMA_MAP_SINGLE), 0u) << "mapping undone";
        f.c.hc.enqueue_error = 0;

        usb_free_urb(cu);
        usb_free_urb(u);
        kfree(setup);
        kfree(buf);
    });
}

TEST(UsbUrb, ShortInTransferWithAndWithoutShortNotOk)
{
    run([] {
        disk_fixture f;
        usb_device *udev = f.udev;
        // The same transfer runs twice, and only the flag decides whether a short packet counts as
        // an error.
        for (bool short_not_ok : {true, false}) {
            // INQUIRY asking for 64 bytes: the disk gives 36, a short packet.
            ASSERT_EQ(f.send(cbw(7, 64, true, {0x12, 0, 0, 0, 64, 0})), 31);
            waiter w;
            init_completion(&w.done);
            urb *u = usb_alloc_urb(0, GFP_KERNEL);
            u8 *buf = static_cast<u8 *>(kzalloc(64, GFP_KERNEL));
            usb_fill_bulk_urb(u, udev, usb_rcvbulkpipe(udev, 1), buf, 64, on_complete, &w);
            u->transfer_flags = short_not_ok ? URB_SHORT_NOT_OK : 0;
            ASSERT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
            wait_for_completion(&w.done);
            EXPECT_EQ(w.status, short_not_ok ? -EREMOTEIO : 0);
            // All 36 bytes are delivered and counted in both rounds, even when the status is
            // -EREMOTEIO.
            EXPECT_EQ(u->actual_length, 36u);
            // INQUIRY data holds an 8-character vendor name at offset 8, padded with spaces.
            EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + 8, 8), "wiisim  ");
            // The status must be collected even after the short transfer, or the disk would not be
            // ready for the next round's command block.
            EXPECT_EQ(f.csw(), 0);
            usb_free_urb(u);
            kfree(buf);
        }
    });
}

TEST(UsbUrb, InterruptIntervals)
{
    run([] {
        controller c;
        c.plug_keyboard(2);
        usb_device *udev = c.enumerate(2, 3);
        configured cfg(udev);
        ASSERT_EQ(cfg.neps, 1);
        // Accepted intervals are rounded down to a power of two: 255 gives 128, 10 gives 8 and 6
        // gives 4. Zero, negative values, 256 at full speed and the wireless speed are refused.
        struct {
            usb_device_speed speed;
            int interval;
            int result;
            int rounded;
        } cases[] = {
            {USB_SPEED_FULL, 255, 0, 128}, {USB_SPEED_FULL, 256, -EINVAL, 0}, {USB_SPEED_FULL, 0, -EINVAL, 0},
            {USB_SPEED_FULL, 10, 0, 8},    {USB_SPEED_HIGH, 10000, 0, 8192},  {USB_SPEED_HIGH, 6, 0, 4},
            {USB_SPEED_HIGH, -1, -EINVAL, 0}, {USB_SPEED_WIRELESS, 8, -EINVAL, 0},
        };
        for (auto &t : cases) {
            // Only the device structure changes, not the simulated link; it selects which interval
            // rules the submission applies.
            udev->speed = t.speed;
            waiter w;
            init_completion(&w.done);
            urb *u = usb_alloc_urb(0, GFP_KERNEL);
            u8 *buf = static_cast<u8 *>(kzalloc(8, GFP_KERNEL));
            usb_fill_int_urb(u, udev, usb_rcvintpipe(udev, 1), buf, 8, on_complete, &w, 1);
            // Set directly because usb_fill_int_urb converts its interval argument for high-speed
            // devices, which would hide the raw values under test.
            u->interval = t.interval;
            EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), t.result) << t.interval;
            if (!t.result) {
                EXPECT_EQ(u->interval, t.rounded) << t.interval;
                // Needed before the buffer and the waiter go away. The keyboard was not primed, so
                // its first report may finish the URB before the kill does; either way the handler
                // runs exactly once.
                usb_kill_urb(u);
                EXPECT_EQ(w.calls, 1);
            }
            usb_free_urb(u);
            kfree(buf);
        }
        udev->speed = USB_SPEED_HIGH;
        drop(udev);
    });
}

TEST(UsbUrb, KillPoisonAndResubmitFromCompletion)
{
    run([] {
        controller c;
        c.plug_keyboard(1);
        usb_device *udev = c.enumerate(1, 4);
        configured cfg(udev);
        prime(udev);

        waiter w;
        init_completion(&w.done);
        urb *u = usb_alloc_urb(0, GFP_KERNEL);
        u8 *buf = static_cast<u8 *>(kzalloc(8, GFP_KERNEL));
        usb_fill_int_urb(u, udev, usb_rcvintpipe(udev, 1), buf, 8, on_complete, &w, 7);

        usb_kill_urb(u); // never submitted: returns at once
        usb_kill_urb(nullptr);
        EXPECT_EQ(w.calls, 0);
        EXPECT_EQ(usb_unlink_urb(u), -EIDRM) << "no endpoint yet";

        // The keyboard NAKs while no key is down: the URB waits; a kill gives it back with
        // -ENOENT and the handler's resubmission is refused.
        w.resubmit = true;
        ASSERT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
        // Returns only after the handler has finished, so the results can be read without waiting
        // on the completion.
        usb_kill_urb(u);
        EXPECT_EQ(w.calls, 1);
        EXPECT_EQ(w.status, -ENOENT);
        // While a kill is in progress the URB's reject count is raised, and submission refuses
        // such an URB. The count is back at zero afterwards, so the URB can be used again.
        EXPECT_EQ(w.resubmit_result, -EPERM);
        EXPECT_EQ(atomic_read(&u->use_count), 0);
        EXPECT_EQ(atomic_read(&u->reject), 0);

        // A key press completes it; the handler resubmits, and the new one waits again.
        w.calls = 0;
        w.resubmit = true;
        // The killed URB has already signalled this completion; without the reset the wait below
        // would return before any key press.
        reinit_completion(&w.done);
        ASSERT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
        static_cast<sim::usb_hid *>(c.hc.ports[1].dev.get())->key(0x04, true); // 'a'
        wait_for_completion(&w.done);
        EXPECT_EQ(w.status, 0);
        EXPECT_EQ(w.resubmit_result, 0);
        // A boot keyboard report starts with a modifier byte and a reserved byte, so the first
        // pressed key is at index 2.
        EXPECT_EQ(buf[2], 0x04);
        // Unlinking is asynchronous: -EINPROGRESS, then the completion.
        reinit_completion(&w.done);
        EXPECT_EQ(usb_unlink_urb(u), -EINPROGRESS);
        wait_for_completion(&w.done);
        // The status tells the two ways apart: -ECONNRESET after an unlink, -ENOENT after a kill.
        EXPECT_EQ(w.status, -ECONNRESET);

        // Disabling the endpoint flushes its queue: the waiting URB comes back with -ESHUTDOWN.
        reinit_completion(&w.done);
        ASSERT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
        // Kept because disabling the endpoint clears its table entry, and this pointer is needed
        // to enable it again.
        usb_host_endpoint *ep = udev->ep_in[1];
        usb_disable_endpoint(udev, 0x81, true);
        EXPECT_EQ(w.status, -ESHUTDOWN);
        EXPECT_EQ(udev->ep_in[1], nullptr);
        // With the table entry gone, the pipe no longer leads to an endpoint and submission fails
        // before reaching the controller.
        EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -ENOENT);
        usb_enable_endpoint(udev, ep, true);

        // Poisoned: refused until unpoisoned.
        usb_poison_urb(u);
        EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EPERM);
        usb_unpoison_urb(u);
        reinit_completion(&w.done);
        EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
        // The URB is waiting on the quiet keyboard again, so it must be stopped before the URB and
        // its buffer are freed.
        usb_kill_urb(u);

        usb_free_urb(u);
        kfree(buf);
        drop(udev);
    });
}

TEST(UsbUrb, Anchors)
{
    run([] {
        controller c;
        c.plug_keyboard(1);
        usb_device *udev = c.enumerate(1, 4);
        configured cfg(udev);
        prime(udev);
        usb_anchor anchor;
        init_usb_anchor(&anchor);
        waiter w[2];
        urb *u[2];
        for (int i = 0; i < 2; i++) {
            init_completion(&w[i].done);
            u[i] = usb_alloc_urb(0, GFP_KERNEL);
            usb_fill_int_urb(u[i], udev, usb_rcvintpipe(udev, 1), kzalloc(8, GFP_KERNEL), 8, on_complete, &w[i], 7);
            // Passes the buffer to the URB: it is freed together with the last reference, so the
            // test never calls kfree for it.
            u[i]->transfer_flags |= URB_FREE_BUFFER;
            // Anchored before submission, so that a completion arriving at once already finds the
            // URB on the anchor and can take it off.
            usb_anchor_urb(u[i], &anchor);
            ASSERT_EQ(usb_submit_urb(u[i], GFP_KERNEL), 0);
        }
        EXPECT_FALSE(usb_anchor_empty(&anchor));
        usb_kill_anchored_urbs(&anchor);
        EXPECT_TRUE(usb_anchor_empty(&anchor));
        EXPECT_EQ(w[0].status, -ENOENT);
        EXPECT_EQ(w[1].status, -ENOENT);
        // Nonzero means the anchor was empty within the time allowed; zero would mean the wait ran
        // out.
        EXPECT_NE(usb_wait_anchor_empty_timeout(&anchor, 10), 0);

        // Poisoned anchor: URBs anchored later are refused too.
        usb_poison_anchored_urbs(&anchor);
        usb_anchor_urb(u[0], &anchor);
        // Anchoring to a poisoned anchor poisons the URB as well. The refusal leaves it on the
        // anchor, which is why u[0] comes out first below.
        EXPECT_EQ(usb_submit_urb(u[0], GFP_KERNEL), -EPERM);
        usb_unpoison_anchored_urbs(&anchor);
        EXPECT_EQ(atomic_read(&u[0]->reject), 0);
        usb_anchor_urb(u[1], &anchor);
        urb *first = usb_get_from_anchor(&anchor);
        EXPECT_EQ(first, u[0]);
        // Drops only the reference that came with usb_get_from_anchor; the test's own reference to
        // u[0] lasts until the end.
        usb_free_urb(first);
        // Takes the remaining URBs off without cancelling them, which suits u[1] here because it
        // was not submitted again.
        usb_scuttle_anchored_urbs(&anchor);
        EXPECT_TRUE(usb_anchor_empty(&anchor));
        EXPECT_EQ(u[1]->anchor, nullptr);
        usb_anchor_suspend_wakeups(&anchor);
        EXPECT_EQ(usb_wait_anchor_empty_timeout(&anchor, 10), 0) << "not idle while wake-ups are suspended";
        usb_anchor_resume_wakeups(&anchor);
        usb_free_urb(u[0]);
        usb_free_urb(u[1]);
        drop(udev);
    });
}

TEST(UsbUrb, AllocationAndReferences)
{
    run([] {
        urb *u = usb_alloc_urb(3, GFP_KERNEL);
        ASSERT_NE(u, nullptr);
        // The isochronous packet descriptors follow the urb in the same allocation, so three of
        // them must fit behind it.
        EXPECT_GE(ksize(u), sizeof(urb) + 3 * sizeof(usb_iso_packet_descriptor));
        EXPECT_EQ(usb_get_urb(u), u);
        // Two releases match the two references, one from the allocation and one from usb_get_urb;
        // the second release frees the URB.
        usb_free_urb(u);
        usb_free_urb(u);
        usb_free_urb(nullptr);
        EXPECT_EQ(usb_alloc_urb(0x7fffffff, GFP_KERNEL | __GFP_NOWARN), nullptr) << "the size saturates";
        // Worked through with integer division: 7 * 8 * 512 / 6 is 4778, the sum is 916520 + 2083
        // * 4781 = 10875343, and dividing by 1000 and adding 5 gives 10880 nanoseconds.
        EXPECT_EQ(usb_calc_bus_time(USB_SPEED_HIGH, 1, 0, 512), (55L * 8 * 2083 + 2083L * (3 + 7 * 8 * 512 / 6)) / 1000 + 5);
        // For 8 bytes, 7 * 8 * 8 / 6 is 74, so 67667 * 771 / 1000 is 52171, and adding 65726 gives
        // 117897 nanoseconds.
        EXPECT_EQ(usb_calc_bus_time(USB_SPEED_LOW, 1, 0, 8), 67667L * (31 + 10 * (7 * 8 * 8 / 6)) / 1000 + 65726);
        // The calculation covers low, full and high speed; other speeds give -1.
        EXPECT_EQ(usb_calc_bus_time(USB_SPEED_SUPER, 1, 0, 8), -1);
    });
}

TEST(UsbUrb, PipeTypesAndFrameNumber)
{
    run([] {
        warn_capture warns;
        disk_fixture f;
        EXPECT_EQ(usb_pipe_type_check(f.udev, usb_rcvbulkpipe(f.udev, 1)), 0);
        EXPECT_EQ(usb_pipe_type_check(f.udev, usb_rcvintpipe(f.udev, 1)), -EINVAL);
        // A missing endpoint gives the same -EINVAL as a wrong type, unlike submission, which
        // answers -ENOENT.
        EXPECT_EQ(usb_pipe_type_check(f.udev, usb_rcvbulkpipe(f.udev, 9)), -EINVAL);
        EXPECT_EQ(usb_get_current_frame_number(f.udev), 42);
        // A bulk read through an interrupt pipe of a bulk endpoint warns and goes on.
        waiter w;
        init_completion(&w.done);
        urb *u = usb_alloc_urb(0, GFP_KERNEL);
        u8 *buf = static_cast<u8 *>(kzalloc(13, GFP_KERNEL));
        usb_fill_bulk_urb(u, f.udev, usb_rcvintpipe(f.udev, 1), buf, 13, on_complete, &w);
        u->transfer_flags = URB_ZERO_PACKET; // not allowed for IN: warned
        // This command has no data stage, so the next IN transfer is its 13-byte status block.
        // That lets the mismatched URB finish with known contents.
        ASSERT_EQ(f.send(cbw(9, 0, false, {0, 0, 0, 0, 0, 0})), 31); // TEST UNIT READY
        EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
        wait_for_completion(&w.done);
        EXPECT_EQ(w.status, 0);
        // The last byte of the status block; 0 means that the command passed.
        EXPECT_EQ(buf[12], 0);
        // One warning for the pipe type that does not match the endpoint and one for the flag;
        // neither stops the transfer.
        EXPECT_EQ(warns.traps, 2);
        usb_free_urb(u);
        kfree(buf);
    });
}

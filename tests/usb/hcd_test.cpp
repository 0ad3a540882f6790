// Controller registration and the emulated root hub: its descriptors and strings, the status
// URB and its polling, bus numbers, controller death; and the DMA mapping and buffers of a
// controller that may not use coherent memory.
#include "tests/usb/usb_env.h"

#include <tests/shared/warn_capture.h>
#include <vorel/completion.h>
#include <vorel/scatterlist.h>
#include <vorel/utsname.h>

using namespace usb_test;

namespace {

// Sends GET_DESCRIPTOR over the root hub's control pipe and returns the bytes that really arrived.
// The high byte of value is the descriptor type and the low byte its index, so 0x0300 asks for
// string 0. A failed request gives an empty vector; the caller tells why from *rc, which then
// holds the negative errno.
std::vector<u8> rh_get(controller &c, u16 value, u16 length, int *rc)
{
    // The buffer is heap memory, since a transfer buffer must not lie on the stack. At least one
    // byte is asked for, so that a length of zero still has a real buffer behind it.
    u8 *buf = static_cast<u8 *>(kzalloc(length ? length : 1, GFP_KERNEL));
    *rc = usb_control_msg(c.root(), usb_rcvctrlpipe(c.root(), 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, value, 0, buf,
                          length, 1000);
    // A negative *rc counts as zero bytes here; used as it is, it would put the end of the range
    // before its start.
    std::vector<u8> v(buf, buf + (*rc > 0 ? *rc : 0));
    kfree(buf);
    return v;
}

// What status_complete hands to the waiting test, reached through the URB's context. It must live
// for as long as its URB can complete. The initial status 1 is neither success nor a negative
// errno, so a status that was never written cannot pass for a result.
struct status_wait {
    completion done;
    int status = 1;
    unsigned long at = 0; // jiffies at the completion
};

void status_complete(urb *u)
{
    // The results are stored before complete(), because the waiter may run on and read them as
    // soon as the completion is signalled.
    auto *w = static_cast<status_wait *>(u->context);
    w->status = u->status;
    w->at = jiffies;
    complete(&w->done);
}

// Builds an interrupt IN URB for endpoint 1 of the root hub that reports into *w. The caller owns
// the URB and frees it with usb_free_urb. The same URB can be submitted again after it completed
// or was refused, with w->done initialised anew before the next wait.
urb *status_urb(controller &c, unsigned len, status_wait *w)
{
    init_completion(&w->done);
    urb *u = usb_alloc_urb(0, GFP_KERNEL);
    usb_fill_int_urb(u, c.root(), usb_rcvintpipe(c.root(), 1), kzalloc(len, GFP_KERNEL), int(len), status_complete, w,
                     12);
    // Ties the data buffer to the URB, so that the last usb_free_urb releases both and the tests
    // must not free it themselves.
    u->transfer_flags |= URB_FREE_BUFFER;
    return u;
}

} // namespace

TEST(UsbRootHub, Descriptors)
{
    run([] {
        // The log is emptied before the controller is built, because its constructor already
        // registers it and the messages checked below are printed then.
        test_log::clear();
        controller c;
        ASSERT_EQ(c.add_result, 0);
        std::string log = test_log::plain();
        EXPECT_NE(log.find("Test Host Controller"), std::string::npos);
        EXPECT_NE(log.find("new USB bus registered, assigned bus number " + std::to_string(c.hcd->self.busnum)),
                  std::string::npos);
        EXPECT_EQ(c.hc.log, (std::vector<std::string>{"reset", "start"}));
        EXPECT_TRUE(c.hcd->rh_registered);

        // The root hub's device descriptor was read at registration.
        const u8 dev_desc[18] = {18, 1, 0x00, 0x02, 9, 0, 0, 64, 0x0f, 0x7e, 0x02, 0x00, 0x01, 0x07, 3, 2, 1, 1};
        EXPECT_EQ(::memcmp(&c.root()->descriptor, dev_desc, 18), 0);
        EXPECT_EQ(c.root()->devnum, 1);
        // The generic driver bound to it and set its one configuration.
        EXPECT_EQ(c.root()->state, USB_STATE_CONFIGURED);
        ASSERT_NE(c.root()->active_config, nullptr);
        EXPECT_EQ(c.root()->active_config->desc.bConfigurationValue, 1);

        // Each rh_get overwrites rc. Where only the bytes are compared, a failed request shows up
        // as an empty vector.
        int rc;
        // A reply is cut to the length asked for, but its first byte still states the full length:
        // two bytes arrive and byte 0 says 4.
        EXPECT_EQ(rh_get(c, 0x0300, 2, &rc), (std::vector<u8>{0x04, 0x03})) << "string 0, 2 bytes";
        EXPECT_EQ(rh_get(c, 0x0300, 255, &rc), (std::vector<u8>{0x04, 0x03, 0x09, 0x04}));
        // Seven bytes of the configuration: no wake-up patch; nine: bit 5 set.
        EXPECT_EQ(rh_get(c, 0x0200, 7, &rc), (std::vector<u8>{0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00}));
        std::vector<u8> cfg = rh_get(c, 0x0200, 64, &rc);
        // 25 is 9 bytes of configuration, 9 of interface and 7 of endpoint descriptor, the total
        // that byte 2 of the short read above gives as 0x19. The endpoint descriptor therefore
        // starts at offset 18, which makes cfg[22] its byte 4 and cfg[24] its byte 6.
        ASSERT_EQ(rc, 25);
        // 0xe0 contains 0x20, the wake-up bit. It sits in byte 7, the eighth, which is why a read
        // of seven bytes cannot show it.
        EXPECT_EQ(cfg[7], 0xe0);
        EXPECT_EQ(cfg[22], 0x04) << "high speed: wMaxPacketSize 4";
        EXPECT_EQ(cfg[24], 0x0c);
        // A has_tt controller's root hub: a single transaction translator, only from 7 bytes.
        c.hcd->has_tt = 1;
        // Byte 6 of a device descriptor is the protocol. Lengths 18 and 7 both reach it; with 6 it
        // lies past the end, so that case can check nothing but the size.
        EXPECT_EQ(rh_get(c, 0x0100, 18, &rc)[6], 1);
        EXPECT_EQ(rh_get(c, 0x0100, 7, &rc)[6], 1);
        EXPECT_EQ(rh_get(c, 0x0100, 6, &rc).size(), 6u);
        c.hcd->has_tt = 0;

        // The strings, through the core's string path.
        char s[128];
        // usb_string returns the number of characters without the terminator, 7 for "usbtest".
        EXPECT_EQ(usb_string(c.root(), 1, s, sizeof(s)), 7);
        EXPECT_STREQ(s, "usbtest");
        EXPECT_GT(usb_string(c.root(), 2, s, sizeof(s)), 0);
        EXPECT_STREQ(s, "Test Host Controller");
        EXPECT_GT(usb_string(c.root(), 3, s, sizeof(s)), 0);
        EXPECT_EQ(std::string(s), std::string(init_uts_ns.name.sysname) + " " + init_uts_ns.name.release + " test_hcd");
        // Room for five holds four characters and the terminator, hence the result 4.
        EXPECT_EQ(usb_string(c.root(), 2, s, 5), 4) << "cut to the room";
        EXPECT_STREQ(s, "Test");

        // Requests the emulation does not know stall.
        EXPECT_EQ(rh_get(c, 0x0400, 9, &rc).size(), 0u);
        EXPECT_EQ(rc, -EPIPE) << "string index 4";
        rh_get(c, 0x2200, 9, &rc);
        EXPECT_EQ(rc, -EPIPE) << "descriptor type 0x22";
        // One heap buffer serves the requests below, up to the kfree at the end. Each result is
        // checked before the next request overwrites it.
        u8 *b = static_cast<u8 *>(kzalloc(4, GFP_KERNEL));
        EXPECT_EQ(usb_control_msg(c.root(), usb_rcvctrlpipe(c.root(), 0), 0x42, USB_DIR_IN | USB_TYPE_VENDOR, 0, 0, b, 4,
                                  1000),
                  -EPIPE);
        EXPECT_EQ(usb_control_msg(c.root(), usb_sndctrlpipe(c.root(), 0), USB_REQ_CLEAR_FEATURE, 0, 7, 0, nullptr, 0,
                                  1000),
                  -EPIPE);
        // The standard requests it answers.
        EXPECT_EQ(usb_control_msg(c.root(), usb_rcvctrlpipe(c.root(), 0), USB_REQ_GET_CONFIGURATION, USB_DIR_IN, 0, 0, b,
                                  1, 1000),
                  1);
        EXPECT_EQ(b[0], 1);
        // Starts with all bits set, so that a call which succeeds without storing the status fails
        // the comparison.
        u16 st = 0xffff;
        EXPECT_EQ(usb_get_status(c.root(), USB_RECIP_DEVICE, USB_STATUS_TYPE_STANDARD, 0, &st), 0);
        EXPECT_EQ(st, 1) << "self-powered, wake-up not enabled";
        EXPECT_EQ(usb_control_msg(c.root(), usb_sndctrlpipe(c.root(), 0), USB_REQ_SET_FEATURE, 0,
                                  USB_DEVICE_REMOTE_WAKEUP, 0, nullptr, 0, 1000),
                  0);
        EXPECT_EQ(usb_get_status(c.root(), USB_RECIP_DEVICE, USB_STATUS_TYPE_STANDARD, 0, &st), 0);
        // Bit 0 is self-powered and bit 1 remote wake-up: the SET_FEATURE above turned 1 into 1 +
        // 2 = 3.
        EXPECT_EQ(st, 3);
        // Port requests go to the driver: the hub descriptor and a port's status.
        EXPECT_EQ(usb_control_msg(c.root(), usb_rcvctrlpipe(c.root(), 0), USB_REQ_GET_DESCRIPTOR,
                                  USB_DIR_IN | USB_TYPE_CLASS, USB_DT_HUB << 8, 0, b, 4, 1000),
                  4);
        // Byte 2 of a hub descriptor is the port count, so the four bytes asked for are enough.
        EXPECT_EQ(b[2], 4) << "four ports";
        c.plug_storage(3);
        EXPECT_EQ(c.rh_port(USB_REQ_SET_FEATURE, USB_PORT_FEAT_POWER, 3), 0);
        // A port request names its port in the index, here 3. The four bytes that come back are
        // two little-endian words, the port's state first and then its change bits, and are
        // checked separately.
        EXPECT_EQ(usb_control_msg(c.root(), usb_rcvctrlpipe(c.root(), 0), USB_REQ_GET_STATUS,
                                  USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_OTHER, 0, 3, b, 4, 1000),
                  4);
        EXPECT_EQ(get_unaligned_le16(b), USB_PORT_STAT_CONNECTION | USB_PORT_STAT_POWER);
        EXPECT_EQ(get_unaligned_le16(b + 2), USB_PORT_STAT_C_CONNECTION);
        kfree(b);
    });
}

// One URB, small, goes through each way a status report can end: refused, delivered by the timer,
// cut short, delivered from a pending report, and killed. Its wait record is initialised again
// before every new submission, since the completion may arrive before usb_submit_urb has returned.
TEST(UsbRootHub, StatusUrb)
{
    run([] {
        controller c;
        ASSERT_EQ(c.add_result, 0);
        status_wait w;
        // The root hub's status endpoint, from its configuration, enabled as configuring it
        // will do.
        usb_host_endpoint rh_ep{};
        int rc;
        // All 25 bytes are needed, because the endpoint descriptor copied next lies at offset 9 +
        // 9 = 18.
        std::vector<u8> cfg = rh_get(c, 0x0200, 25, &rc);
        ::memcpy(&rh_ep.desc, &cfg[18], USB_DT_ENDPOINT_SIZE);
        // The endpoint is a local object, so its URB list has to be made valid by hand before the
        // endpoint is enabled and URBs are queued on it.
        INIT_LIST_HEAD(&rh_ep.urb_list);
        usb_set_device_state(c.root(), USB_STATE_CONFIGURED);
        usb_enable_endpoint(c.root(), &rh_ep, true);

        // Eight ports need two bytes.
        c.root()->maxchild = 8;
        // A status report has one bit per port and bit 0 for the hub itself. Eight ports make nine
        // bits, which do not fit in one byte; four ports make five bits, so the same URB is
        // accepted once maxchild is 4 again.
        urb *small = status_urb(c, 1, &w);
        EXPECT_EQ(usb_submit_urb(small, GFP_KERNEL), -EINVAL);
        c.root()->maxchild = 4;

        // A connection on port 2 is reported by the next quarter-second poll.
        ASSERT_EQ(usb_submit_urb(small, GFP_KERNEL), 0);
        // The poll timer is armed for the next multiple of a quarter second.
        EXPECT_EQ(c.hcd->rh_timer.expires % 250, 0ul);
        // The expiry is strictly in the future and at most 250 jiffies away. At jiffies 1010 it
        // would be 1250; at exactly 1000 it is also 1250, which is why the upper bound is
        // included.
        EXPECT_GT(c.hcd->rh_timer.expires, jiffies);
        EXPECT_LE(c.hcd->rh_timer.expires, jiffies + 250);
        // A record of its own for the refused URB, so that w keeps belonging to the one that is
        // queued.
        status_wait w2;
        urb *second = status_urb(c, 1, &w2);
        EXPECT_EQ(usb_submit_urb(second, GFP_KERNEL), -EINVAL) << "one status URB at a time";
        c.plug_keyboard(2);
        // Taken before the port is powered, since the connection can be reported from that moment
        // on.
        unsigned long start = jiffies;
        EXPECT_EQ(c.rh_port(USB_REQ_SET_FEATURE, USB_PORT_FEAT_POWER, 2), 0);
        wait_for_completion(&w.done);
        EXPECT_EQ(w.status, 0);
        // Port n is bit n of the report, so port 2 gives 1 << 2 = 0x04.
        EXPECT_EQ(static_cast<u8 *>(small->transfer_buffer)[0], 0x04);
        // 250 jiffies for the poll period and 10 of slack.
        EXPECT_LE(w.at - start, 260ul) << "polled within a quarter second";

        // A report longer than the buffer is cut and completes with -EOVERFLOW.
        c.hc.max_ports_reported = 3;
        init_completion(&w.done);
        ASSERT_EQ(usb_submit_urb(small, GFP_KERNEL), 0);
        // Polls by hand instead of waiting for the timer. The connect change of port 2 has not
        // been cleared, so there is still something to report.
        usb_hcd_poll_rh_status(c.hcd);
        wait_for_completion(&w.done);
        EXPECT_EQ(w.status, -EOVERFLOW);
        EXPECT_EQ(small->actual_length, 1u);
        c.hc.max_ports_reported = 0;

        // With the driver polling: a report while no URB waits is kept pending, and the next
        // status URB gets it at once.
        c.hcd->uses_new_polling = 1;
        // No status URB is queued at this point: the last one completed with -EOVERFLOW and was
        // not submitted again. The report has nowhere to go and stays behind as the pending flag.
        usb_hcd_poll_rh_status(c.hcd);
        EXPECT_TRUE(hcd_flag(c.hcd, HCD_FLAG_POLL_PENDING));
        init_completion(&w.done);
        ASSERT_EQ(usb_submit_urb(small, GFP_KERNEL), 0);
        wait_for_completion(&w.done);
        EXPECT_EQ(w.status, 0);
        EXPECT_EQ(static_cast<u8 *>(small->transfer_buffer)[0], 0x04);
        // Delivering the report must also clear the flag, or the following URB would complete with
        // a change that was already reported.
        EXPECT_FALSE(hcd_flag(c.hcd, HCD_FLAG_POLL_PENDING));
        c.hcd->uses_new_polling = 0;

        // Killing the queued status URB gives it back.
        c.hc.ports[2].c_connection = false;
        // The change of port 2 was cleared just above. With it still set, a poll could complete
        // the URB normally before the kill.
        init_completion(&w.done);
        ASSERT_EQ(usb_submit_urb(small, GFP_KERNEL), 0);
        // usb_kill_urb returns after the completion handler has run, so w.status can be read
        // without waiting on w.done.
        usb_kill_urb(small);
        EXPECT_EQ(w.status, -ENOENT);
        EXPECT_EQ(c.hcd->status_urb, nullptr);

        // Other transfer types to the root hub are refused.
        urb *bulk = usb_alloc_urb(0, GFP_KERNEL);
        u8 *buf = static_cast<u8 *>(kzalloc(4, GFP_KERNEL));
        // An endpoint made by hand gives the bulk pipe something to resolve to, so that the
        // refusal concerns the transfer type and not a missing endpoint.
        usb_host_endpoint ep{};
        ep.desc.bLength = 7;
        ep.desc.bEndpointAddress = 0x82;
        ep.desc.bmAttributes = USB_ENDPOINT_XFER_BULK;
        ep.desc.wMaxPacketSize = cpu_to_le16(64);
        INIT_LIST_HEAD(&ep.urb_list);
        usb_set_device_state(c.root(), USB_STATE_CONFIGURED);
        usb_enable_endpoint(c.root(), &ep, false);
        usb_fill_bulk_urb(bulk, c.root(), usb_rcvbulkpipe(c.root(), 2), buf, 4, status_complete, &w);
        EXPECT_EQ(usb_submit_urb(bulk, GFP_KERNEL), -EINVAL);
        // Both endpoints are locals of this function. They must leave the device's endpoint tables
        // before they go out of scope, because the controller is destroyed after them.
        usb_disable_endpoint(c.root(), 0x82, true);
        usb_disable_endpoint(c.root(), 0x81, true);
        usb_set_device_state(c.root(), USB_STATE_ADDRESS);
        usb_free_urb(bulk);
        // This buffer is freed separately, since the bulk URB was not given URB_FREE_BUFFER.
        kfree(buf);
        usb_free_urb(second);
        usb_free_urb(small);
    });
}

TEST(UsbRootHub, BusNumbersLowestFirstAndAtMost63)
{
    run([] {
        std::vector<std::unique_ptr<controller>> cs;
        for (int i = 0; i < 3; i++) {
            cs.push_back(std::make_unique<controller>(("bus" + std::to_string(i)).c_str()));
            ASSERT_EQ(cs.back()->add_result, 0);
        }
        int a = cs[0]->hcd->self.busnum, b = cs[1]->hcd->self.busnum;
        EXPECT_LT(a, b);
        // Dropping the middle controller frees number b, while a smaller and a larger number stay
        // taken. The next controller must therefore get b and not a number past the highest.
        cs.erase(cs.begin() + 1);
        cs.push_back(std::make_unique<controller>("again"));
        EXPECT_EQ(cs.back()->hcd->self.busnum, b) << "the lowest free number is reused";

        test_log::clear();
        int last = 0;
        // Three controllers exist already, so sixty more succeed and the one made with i = 60
        // fails, which ends the loop. The bound 64 only stops a loop that never sees a failure.
        for (int i = 0; i < 64 && !last; i++) {
            cs.push_back(std::make_unique<controller>(("many" + std::to_string(i)).c_str()));
            last = cs.back()->add_result;
        }
        EXPECT_EQ(last, -E2BIG);
        EXPECT_NE(test_log::plain().find("usbcore: failed to get bus number"), std::string::npos);
        int registered = 0;
        // The failed controller is kept in the vector too, so those with add_result 0 are counted:
        // 63 of 64.
        for (auto &c : cs)
            registered += !c->add_result;
        EXPECT_EQ(registered, 63) << "numbers 1 to 63";
        // The failed controller was undone: its number was never taken, its pools are gone.
        EXPECT_EQ(cs.back()->hcd->self.busnum, -1);
        EXPECT_FALSE(cs.back()->hc.started);
        cs.clear();
    });
}

TEST(UsbRootHub, RemoveAndDeath)
{
    run([] {
        test_log::clear();
        {
            controller c;
            ASSERT_EQ(c.add_result, 0);
            // The name and the bus number are copied now, because they are compared after the
            // removal, when the root hub can no longer be asked.
            std::string rh = dev_name(&c.root()->dev);
            int busnum = c.hcd->self.busnum;
            // The same call before and after the death: the interrupt is handled while the
            // controller lives and declined afterwards.
            EXPECT_EQ(usb_hcd_irq(0, c.hcd), IRQ_HANDLED);
            usb_hc_died(c.hcd);
            EXPECT_EQ(usb_hcd_irq(0, c.hcd), IRQ_NONE) << "a dead controller's interrupts are not its own";
            EXPECT_TRUE(hcd_flag(c.hcd, HCD_FLAG_DEAD));
            EXPECT_FALSE(hcd_flag(c.hcd, HCD_FLAG_RH_RUNNING));
            EXPECT_EQ(c.root()->state, USB_STATE_NOTATTACHED);
            // usb_hc_died has marked the root hub as not attached by the time it returns; the rest
            // of the clean-up runs in this work item and is waited for here.
            flush_work(&c.hcd->died_work);
            EXPECT_EQ(usb_hcd_get_frame_number(c.root()), -ESHUTDOWN);
            // Nothing is accepted by a dead controller.
            u8 *b = static_cast<u8 *>(kzalloc(2, GFP_KERNEL));
            EXPECT_EQ(usb_control_msg(c.root(), usb_rcvctrlpipe(c.root(), 0), USB_REQ_GET_STATUS, USB_DIR_IN, 0, 0, b, 2,
                                      1000),
                      -ENODEV);
            kfree(b);
            usb_remove_hcd(c.hcd);
            c.add_result = 1; // removed already
            EXPECT_FALSE(dcore_test::in_sysfs("bus/usb/devices/" + rh));
            std::string log = test_log::plain();
            EXPECT_NE(log.find("HC died; cleaning up"), std::string::npos);
            EXPECT_NE(log.find("USB disconnect, device number 1"), std::string::npos);
            EXPECT_NE(log.find("USB bus " + std::to_string(busnum) + " deregistered"), std::string::npos);
            EXPECT_EQ(c.hc.log.back(), "stop");
        }
        // Removing no controller at all must simply return.
        usb_remove_hcd(nullptr);
    });
}

// Makes a second controller on a device of its own that names the first as its primary. Neither is
// registered; what is checked is the link between the two and that releasing the second one
// dissolves it on the first.
TEST(UsbRootHub, SharedPair)
{
    run([] {
        controller c("primary", false);
        device *dev2 = controller_device("second");
        usb_hcd *shared = usb_create_shared_hcd(&test_hc_driver, dev2, "second", c.hcd);
        ASSERT_NE(shared, nullptr);
        // Both halves use one mutex for address 0, so devices on either of them are addressed one
        // at a time.
        EXPECT_EQ(shared->address0_mutex, c.hcd->address0_mutex);
        EXPECT_TRUE(usb_hcd_is_primary_hcd(c.hcd));
        EXPECT_FALSE(usb_hcd_is_primary_hcd(shared));
        EXPECT_EQ(c.hcd->shared_hcd, shared);
        // This drops the reference from creation. Releasing the shared half clears both pointers
        // of the primary, so that nothing is left pointing at freed memory.
        usb_put_hcd(shared);
        EXPECT_EQ(c.hcd->shared_hcd, nullptr);
        EXPECT_EQ(c.hcd->primary_hcd, nullptr);
        device_unregister(dev2);
        // Nonzero, as after the explicit removal in the test above: there is no registration to
        // take down.
        c.add_result = 1;
    });
}

TEST(UsbDma, BufferAllocation)
{
    run([] {
        controller c;
        dma_addr_t dma = 1;
        EXPECT_EQ(hcd_buffer_alloc(&c.hcd->self, 0, GFP_KERNEL, &dma), nullptr);
        // 33 bytes do not fit in one 32-byte line, so two lines, 64 bytes, are handed out. This
        // keeps other data out of the lines the device writes to.
        void *b = hcd_buffer_alloc(&c.hcd->self, 33, GFP_KERNEL, &dma);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(ksize(b), 64u) << "whole 32-byte lines";
        EXPECT_EQ(reinterpret_cast<unsigned long>(b) % 32, 0ul);
        EXPECT_EQ(dma, dma_addr_t(__pa(b)));
        // memchr_inv returns the first byte that differs, or null if there is none. All 64 bytes
        // are looked at, so the padding behind the 33 requested bytes has to be zero as well.
        EXPECT_EQ(memchr_inv(b, 0, 64), nullptr);
        hcd_buffer_free(&c.hcd->self, 33, b, dma);
        hcd_buffer_free(&c.hcd->self, 33, nullptr, 0);
        EXPECT_EQ(c.hcd->pool[0], nullptr) << "no pools without coherent memory";
        EXPECT_EQ(usb_alloc_coherent(nullptr, 8, GFP_KERNEL, &dma), nullptr);
        // Without a device the call must return before it touches b, which has been given back
        // already. The same holds for usb_free_noncoherent with a null device below.
        usb_free_coherent(nullptr, 8, b, dma);
        void *p = hcd_buffer_alloc_pages(c.hcd, 5000, GFP_KERNEL, &dma);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(ksize(p) % 32, 0u);
        hcd_buffer_free_pages(c.hcd, 5000, p, dma);

        // Non-contiguous memory of the controller's device, mapped into one kernel range.
        sg_table *table = nullptr;
        // Returns one kernel address for all three pages. The table describes the memory behind it
        // and has to be passed back when it is freed.
        u8 *nc = static_cast<u8 *>(usb_alloc_noncoherent(c.root(), 3 * 4096, GFP_KERNEL, &dma, DIR_FROM_DEVICE, &table));
        ASSERT_NE(nc, nullptr);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(dma, sg_dma_address(table->sgl));
        ::memset(nc, 0x5a, 3 * 4096);
        usb_free_noncoherent(c.root(), 3 * 4096, nc, DIR_FROM_DEVICE, table);
        usb_free_noncoherent(nullptr, 8, nc, DIR_FROM_DEVICE, table);
        EXPECT_EQ(usb_alloc_noncoherent(nullptr, 8, GFP_KERNEL, &dma, DIR_FROM_DEVICE, &table), nullptr);
    });
}

TEST(UsbDma, CompletionsInTheBottomHalf)
{
    run([] {
        // A driver that completes every URB in the bottom half: messages still go through.
        static hc_driver bh = test_hc_driver;
        // The flag is set on a copy, so the other tests keep the plain driver.
        bh.flags |= HCD_BH;
        controller c("bh", true, &bh);
        ASSERT_EQ(c.add_result, 0);
        c.plug_storage(1);
        usb_device *udev = c.enumerate(1, 2);
        ASSERT_NE(udev, nullptr);
        EXPECT_EQ(le16_to_cpu(udev->descriptor.idVendor), 0x5749);
        char s[32];
        EXPECT_EQ(usb_string(udev, 2, s, sizeof(s)), 8);
        EXPECT_STREQ(s, "USB disk");
        drop(udev);
    });
}

TEST(UsbDma, PoolsOfACoherentController)
{
    run([] {
        static hc_driver coherent = test_hc_driver;
        // The flags are replaced and not extended. This leaves out HCD_NO_COHERENT_MEM, and so the
        // controller creates its pools.
        coherent.flags = HCD_USB2 | HCD_DMA;
        controller c("coherent", true, &coherent);
        ASSERT_EQ(c.add_result, 0);
        for (int i = 0; i < 4; i++)
            EXPECT_NE(c.hcd->pool[i], nullptr);
        dma_addr_t dma;
        // The sizes run from one byte to 3000, so that small and large buffers are both covered.
        // Each free names the size of its allocation.
        for (size_t size : {1u, 100u, 512u, 2000u, 3000u}) {
            void *b = hcd_buffer_alloc(&c.hcd->self, size, GFP_KERNEL, &dma);
            ASSERT_NE(b, nullptr) << size;
            EXPECT_NE(dma, DMA_ADDR_INVALID);
            hcd_buffer_free(&c.hcd->self, size, b, dma);
        }
    });
}

// One URB is refilled for every case: refused submissions first, then direct calls of the mapping
// functions, and last a real transfer from a pre-mapped buffer. The order works because a refused
// submission leaves the URB idle and unmapped, which the first case checks.
TEST(UsbDma, MappingOfUrbs)
{
    run([] {
        warn_capture warns;
        controller c;
        c.plug_storage(1);
        usb_device *udev = c.enumerate(1, 2);
        configured cfg(udev);

        // A setup packet on the submitting task's stack: refused, nothing mapped.
        usb_ctrlrequest on_stack{};
        on_stack.bRequestType = USB_DIR_IN;
        on_stack.bRequest = USB_REQ_GET_STATUS;
        on_stack.wLength = cpu_to_le16(2);
        u8 *buf = static_cast<u8 *>(kzalloc(64, GFP_KERNEL));
        urb *u = usb_alloc_urb(0, GFP_KERNEL);
        usb_fill_control_urb(u, udev, usb_rcvctrlpipe(udev, 0), reinterpret_cast<unsigned char *>(&on_stack), buf, 2,
                             [](urb *) {}, nullptr);
        EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EAGAIN);
        // Neither mapping flag may remain after a refusal, otherwise a later unmap would undo a
        // mapping that was never made.
        EXPECT_EQ(u->transfer_flags & (URB_SETUP_MAP_SINGLE | URB_DMA_MAP_SINGLE), 0u);
        EXPECT_EQ(atomic_read(&u->use_count), 0);
        EXPECT_NE(warns.take().find("setup packet is on stack\n"), std::string::npos);

        // A transfer buffer on the stack likewise.
        u8 stack_buf[16];
        usb_fill_bulk_urb(u, udev, usb_rcvbulkpipe(udev, 1), stack_buf, 13, [](urb *) {}, nullptr);
        // Flags left from the previous use are wiped before the URB is submitted again.
        u->transfer_flags = 0;
        EXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), -EAGAIN);
        EXPECT_NE(warns.take().find("transfer buffer is on stack\n"), std::string::npos);

        // Pre-mapped buffers: a zero-length one with no address maps without output; one with
        // data and no address prints what is missing; one off a cache line is refused.
        usb_fill_bulk_urb(u, udev, usb_sndbulkpipe(udev, 2), buf, 0, [](urb *) {}, nullptr);
        // The mapping function is called directly here, without usb_submit_urb, so the endpoint is
        // filled in by hand.
        u->ep = udev->ep_out[2];
        u->transfer_flags = URB_NO_TRANSFER_DMA_MAP;
        u->transfer_dma = 0;
        test_log::clear();
        EXPECT_EQ(usb_hcd_map_urb_for_dma(c.hcd, u, GFP_KERNEL), 0);
        usb_hcd_unmap_urb_for_dma(c.hcd, u);
        EXPECT_EQ(test_log::plain(), "");
        u->transfer_buffer_length = 8;
        EXPECT_EQ(usb_hcd_map_urb_for_dma(c.hcd, u, GFP_KERNEL), 0);
        EXPECT_NE(test_log::plain().find("# TODO usb_hcd_map_urb_for_dma with HCD_NO_COHERENT_MEM\n#  size=0\n"),
                  std::string::npos);
        // 0x1010 is 16 bytes past a multiple of 32, so the buffer would share its first cache line
        // with other data.
        u->transfer_dma = 0x1010;
        EXPECT_EQ(usb_hcd_map_urb_for_dma(c.hcd, u, GFP_KERNEL), -EINVAL);

        // A buffer of usb_alloc_coherent moves data with URB_NO_TRANSFER_DMA_MAP.
        dma_addr_t dma;
        u8 *cb = static_cast<u8 *>(usb_alloc_coherent(udev, 31, GFP_KERNEL, &dma));
        ASSERT_NE(cb, nullptr);
        const u8 tur[31] = {0x55, 0x53, 0x42, 0x43, 1, 0, 0, 0};
        ::memcpy(cb, tur, sizeof(tur));
        // Byte 14 is the length of the command, six bytes. The command itself starts at byte 15
        // and stays zero, which is TEST UNIT READY.
        cb[14] = 6;
        int actual = 0;
        usb_fill_bulk_urb(u, udev, usb_sndbulkpipe(udev, 2), cb, 31, usb_api_blocking_completion, nullptr);
        usb_api_context ctx;
        init_completion(&ctx.done);
        // The context is set after the fill, which stored a null one. The blocking completion
        // writes the status through this pointer and signals done, so it must be in place before
        // the submission.
        u->context = &ctx;
        u->transfer_flags = URB_NO_TRANSFER_DMA_MAP;
        u->transfer_dma = dma;
        ASSERT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
        wait_for_completion(&ctx.done);
        EXPECT_EQ(ctx.status, 0);
        EXPECT_EQ(u->actual_length, 31u);
        u8 *csw = static_cast<u8 *>(kzalloc(13, GFP_KERNEL));
        // The disk answers the command with a 13-byte status, whose last byte is zero for success.
        // It has to be read before another command is sent.
        EXPECT_EQ(usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), csw, 13, &actual, 1000), 0);
        EXPECT_EQ(actual, 13);
        EXPECT_EQ(csw[12], 0) << "TEST UNIT READY passed";
        usb_free_coherent(udev, 31, cb, dma);
        kfree(csw);
        usb_free_urb(u);
        kfree(buf);
        drop(udev);
    });
}

TEST(UsbRootHub, MonitorHooksAndDriverSlotsLeftOut)
{
    run([] {
        controller c;
        ASSERT_EQ(c.add_result, 0);
        // Static, because the hooks below are lambdas without captures and could not reach a
        // local. It outlives the test body and is therefore cleared first.
        static std::vector<std::string> seen;
        seen.clear();
        static const usb_mon_operations ops = {
            .urb_submit = [](usb_bus *, urb *) { seen.push_back("submit"); },
            .urb_submit_error = [](usb_bus *, urb *, int e) { seen.push_back("error " + std::to_string(e)); },
            .urb_complete = [](usb_bus *, urb *, int s) { seen.push_back("complete " + std::to_string(s)); },
        };
        ASSERT_EQ(usb_mon_register(&ops), 0);
        // There is one slot for a monitor, and a second registration is refused even for the same
        // table.
        EXPECT_EQ(usb_mon_register(&ops), -EBUSY);
        int rc;
        rh_get(c, 0x0100, 18, &rc);
        EXPECT_TRUE(seen.empty()) << "only monitored buses";
        c.hcd->self.monitored = 1;
        rh_get(c, 0x0100, 18, &rc);
        rh_get(c, 0x0900, 9, &rc);
        c.hcd->self.monitored = 0;
        // The stalled request was accepted and failed later, so it shows as a submit followed by a
        // completion with -32 and not as a submit error.
        EXPECT_EQ(seen, (std::vector<std::string>{"submit", "complete 0", "submit", "complete -32"}));
        usb_mon_deregister();
        test_log::clear();
        // The second call finds no monitor and only logs that.
        usb_mon_deregister();
        EXPECT_NE(test_log::plain().find("USB: monitor was not registered"), std::string::npos);

        // Neither bandwidth nor streams slots: nothing to reserve, no streams.
        EXPECT_EQ(usb_hcd_alloc_bandwidth(c.root(), nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(usb_hcd_find_raw_port_number(c.hcd, 3), 3);
        usb_hcd_start_port_resume(&c.hcd->self, 2);
        // Port n is bit n of the mask: 1 << 2 = 4 for port 2.
        EXPECT_EQ(c.hcd->self.resuming_ports, 4u);
        usb_hcd_end_port_resume(&c.hcd->self, 2);
        EXPECT_EQ(c.hcd->self.resuming_ports, 0u);
    });
}

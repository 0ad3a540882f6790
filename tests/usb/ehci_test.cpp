// The Hollywood EHCI driver on wiisim's EHCI controller and USB device models (sim/hw/ehci.*,
// usb_storage.*, usb_hid.*) at the console's address, wired through both interrupt controllers
// as on the console, with --usb-strict's rules on: the "ehci-hlwd" driver bound from a Wii
// tree, the hub driver enumerating a stick, the MEM2 bounce layer, control and bulk transfers
// with their error codes, the timer events, the periodic placement and a keyboard's boot
// report through an interrupt QH, the root hub's hand-over to the companion, and the glue's
// device-tree refusals.
#include "tests/usb/ehci_env.h"

#include <arch/powerpc/platforms/embedded6xx/flipper-pic.h>
#include <arch/powerpc/platforms/embedded6xx/hlwd-pic.h>
#include <asm/hardirq.h>
#include <hosted/bus.h>
#include <hosted/clock.h>
#include <hosted/host_clock.h>
#include <sim/hw/ehci.h>
#include <sim/hw/pic.h>

#include "drivers/usb/core/hub.h"
#include "drivers/usb/host/ehci.h"
#include "tests/shared/fdt_writer.h"
#include "tests/shared/hosted_dma.h"
#include "tests/shared/printk_capture.h"
#include "tests/shared/swapped_tree.h"

#include <vorel/completion.h>
#include <vorel/delay.h>
#include <vorel/byteorder.h>
#include <vorel/genalloc.h>
#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/of_platform.h>
#include <vorel/of_reserved_mem.h>
#include <vorel/platform_device.h>
#include <vorel/static_call.h>

using namespace vorel;
using namespace usb_test;
using fdt_test::begin_hollywood_with_pics;
using fdt_test::blob_writer;
using fdt_test::swapped_tree;
using hosted_test::hosted_dma;

namespace {

// Runs the EHCI driver against a controller model, at three depths. Some tests call single driver
// functions with a hand-filled test_urb, which does by hand what a submission would; others submit
// transfers through the USB core; the rest change the model (unplugging, vanishing, staying
// silent) and watch the driver recover. Completion callbacks only signal a completion on the
// test's stack, so a test must wait for it before its frame ends. Driver messages are searched
// through logged(), usually after the log was cleared. An ehci_machine lives inside run_with_hub()
// and undoes its own set-up.
bool logged(const std::string &s) { return test_log::plain().find(s) != std::string::npos; }

// An URB for direct calls of the bounce slots: endpoint ep of the hub's root device stands in.
struct test_urb {
    // Allocated without isochronous packet slots; a test that needs them must replace the URB, and
    // the destructor then frees the replacement.
    urb *u = usb_alloc_urb(0, GFP_KERNEL);
    // Owned by the struct and referenced by the URB, so the test_urb must outlive whatever the
    // driver still keeps for this endpoint.
    usb_host_endpoint ep{};
    // Fills the fields that the mapping functions and the queue builders read. The device pointer
    // is left unset, and a test that needs it sets it afterwards.
    test_urb(unsigned pipe, u8 type, void *buf, u32 len, u8 *setup)
    {
        ep.desc.bLength = 7;
        ep.desc.bmAttributes = type;
        ep.desc.wMaxPacketSize = cpu_to_le16(512);
        u->ep = &ep;
        u->pipe = pipe;
        u->transfer_buffer = buf;
        u->transfer_buffer_length = len;
        u->setup_packet = setup;
        // A normal submission derives this flag from the endpoint. Here it comes from the pipe,
        // because the mapping code uses it to choose the copy direction.
        if (usb_pipein(pipe))
            u->transfer_flags |= URB_DIR_IN;
    }
    ~test_urb() { usb_free_urb(u); }
};

// Tests a single address against the pool; it gives false as long as no pool exists, so it can be
// called at any time.
bool in_pool(const void *p)
{
    return hlwd_bounce_pool && gen_pool_has_addr(hlwd_bounce_pool, reinterpret_cast<unsigned long>(p), 1);
}

} // namespace

// ---- The bounce layer ------------------------------------------------------------------------

TEST(hlwd_bounce, a_control_in_urb_from_mem1_is_bounced_and_copied_back)
{
    // Maps a control read by hand, plays the controller's part with memset, unmaps it, and checks
    // both the copied data and the restored URB.
    run_with_hub([] {
        test_log::clear();
        ehci_machine m;
        ASSERT_EQ(m.bind(), 0) << test_log::plain();
        EXPECT_TRUE(logged("USB MEM2 bounce pool: ")) << test_log::plain();
        pages_in low(false, 0);
        // Both addresses are 32-byte aligned, so the bounce cannot come from misalignment: a read
        // into MEM1 is bounced anyway, and so is the setup packet.
        u8 *buf = low.va() + 32, *setup = low.va() + 1024;
        // The filler differs from the 0xa7 written later, so bytes that were not copied back would
        // show up as 0x55.
        std::memset(buf, 0x55, 64);
        test_urb t(usb_rcvctrlpipe(m.hcd()->self.root_hub, 0), USB_ENDPOINT_XFER_CONTROL, buf, 64, setup);
        ASSERT_EQ(hlwd_map_urb_for_dma(m.hcd(), t.u, GFP_KERNEL), 0);
        EXPECT_TRUE(t.u->transfer_flags & URB_ALIGNED_TEMP_BUFFER);
        EXPECT_TRUE(in_pool(t.u->transfer_buffer));
        EXPECT_TRUE(in_pool(t.u->setup_packet));
        EXPECT_EQ(t.u->transfer_buffer_length, 64u);
        // The controller writes the whole length.
        std::memset(t.u->transfer_buffer, 0xa7, 64);
        // The unmapping has to know how much arrived; a real transfer would have set this before
        // the giveback.
        t.u->actual_length = 64;
        hlwd_unmap_urb_for_dma(m.hcd(), t.u);
        // The pool addresses must not leak to the caller: after the unmapping the URB has to carry
        // the caller's own pointers again.
        EXPECT_EQ(t.u->transfer_buffer, buf);
        EXPECT_EQ(t.u->setup_packet, setup);
        EXPECT_EQ(t.u->transfer_buffer_length, 64u);
        EXPECT_FALSE(t.u->transfer_flags & URB_ALIGNED_TEMP_BUFFER);
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(buf[i], 0xa7) << i;
    });
}

TEST(hlwd_bounce, an_aligned_mem1_bulk_out_goes_unbounced_and_a_premapped_urb_keeps_its_address)
{
    with_ehci([](ehci_machine &m) {
        pages_in low(false, 0);
        // A write from an aligned buffer needs no detour, unlike a read, so this URB is mapped in
        // place and its DMA address is the physical address of the page.
        test_urb out(usb_sndbulkpipe(m.hcd()->self.root_hub, 2), USB_ENDPOINT_XFER_BULK, low.va(), 512, nullptr);
        ASSERT_EQ(hlwd_map_urb_for_dma(m.hcd(), out.u, GFP_KERNEL), 0);
        EXPECT_FALSE(out.u->transfer_flags & URB_ALIGNED_TEMP_BUFFER);
        EXPECT_EQ(out.u->transfer_buffer, low.va());
        EXPECT_EQ(out.u->transfer_dma, dma_addr_t(low.pa()));
        hlwd_unmap_urb_for_dma(m.hcd(), out.u);

        // Premapped but unaligned: bounced, the flag off while mapped, all given back after.
        test_urb pre(usb_sndbulkpipe(m.hcd()->self.root_hub, 2), USB_ENDPOINT_XFER_BULK, low.va() + 4, 100, nullptr);
        // Claims that the caller has already mapped the buffer. Aligned, that address would be
        // used as it stands; 4 bytes off, it has to give way to a pool block.
        pre.u->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
        pre.u->transfer_dma = dma_addr_t(low.pa() + 4);
        ASSERT_EQ(hlwd_map_urb_for_dma(m.hcd(), pre.u, GFP_KERNEL), 0);
        // While bounced, the flag has to be off, otherwise the caller's unaligned address would be
        // used in place of the pool's.
        EXPECT_FALSE(pre.u->transfer_flags & URB_NO_TRANSFER_DMA_MAP);
        EXPECT_TRUE(in_pool(pre.u->transfer_buffer));
        hlwd_unmap_urb_for_dma(m.hcd(), pre.u);
        EXPECT_TRUE(pre.u->transfer_flags & URB_NO_TRANSFER_DMA_MAP);
        // The caller's own DMA address was replaced during the bounce and must come back with the
        // flag, because the caller may submit the URB again.
        EXPECT_EQ(pre.u->transfer_dma, dma_addr_t(low.pa() + 4));
        EXPECT_EQ(pre.u->transfer_buffer, low.va() + 4);
    });
}

TEST(hlwd_bounce, a_short_read_after_a_long_one_leaves_the_callers_bytes_past_it)
{
    with_ehci([](ehci_machine &m) {
        pages_in low(false, 0);
        u8 *buf = low.va() + 64;
        test_urb t(usb_rcvbulkpipe(m.hcd()->self.root_hub, 1), USB_ENDPOINT_XFER_BULK, buf, 512, nullptr);
        // A long read first: the pool block holds another transfer's 512 bytes.
        ASSERT_EQ(hlwd_map_urb_for_dma(m.hcd(), t.u, GFP_KERNEL), 0);
        // Remembered so that the second mapping can be shown to reuse the same block; with a
        // different block the old 0xee bytes could not be met.
        void *block = t.u->transfer_buffer;
        std::memset(block, 0xee, 512);
        t.u->actual_length = 512;
        hlwd_unmap_urb_for_dma(m.hcd(), t.u);
        // Then a short one into the same block.
        std::memset(buf, 0x55, 512);
        // Starts the second transfer with no bytes received, as a fresh submission would.
        t.u->actual_length = 0;
        ASSERT_EQ(hlwd_map_urb_for_dma(m.hcd(), t.u, GFP_KERNEL), 0);
        EXPECT_EQ(t.u->transfer_buffer, block);
        // The controller's part of a short read: 10 of the 512 bytes arrive.
        std::memset(t.u->transfer_buffer, 0x11, 10);
        t.u->actual_length = 10;
        hlwd_unmap_urb_for_dma(m.hcd(), t.u);
        for (int i = 0; i < 10; i++)
            ASSERT_EQ(buf[i], 0x11) << i;
        // Bytes 10 to 511 must still hold the caller's 0x55. A copy of the whole length would
        // bring in the 0xee left in the block by the long read, that is, another transfer's data.
        for (int i = 10; i < 512; i++)
            ASSERT_EQ(buf[i], 0x55) << i;
    });
}

TEST(hlwd_bounce, an_exhausted_pool_fails_the_submission_and_leaks_nothing)
{
    with_ehci([](ehci_machine &m) {
        size_t avail = gen_pool_avail(hlwd_bounce_pool);
        // One allocation takes all that is free, so the next request, however small, must fail.
        unsigned long hog = gen_pool_alloc(hlwd_bounce_pool, avail);
        ASSERT_NE(hog, 0ul);
        pages_in low(false, 0);
        u8 setup[8];
        // The buffer is 3 bytes off alignment and the pipe is a control pipe, so both the data and
        // the setup packet would need room in the pool.
        test_urb t(usb_rcvctrlpipe(m.hcd()->self.root_hub, 0), USB_ENDPOINT_XFER_CONTROL, low.va() + 3, 64, setup);
        EXPECT_EQ(hlwd_map_urb_for_dma(m.hcd(), t.u, GFP_KERNEL), -ENOMEM);
        // A failed mapping gets no unmapping from the caller, so the function itself must put both
        // pointers back.
        EXPECT_EQ(t.u->setup_packet, setup);
        EXPECT_EQ(t.u->transfer_buffer, low.va() + 3);
        gen_pool_free(hlwd_bounce_pool, hog, avail);
        // Equality with the first reading shows that the failed attempt kept no block.
        EXPECT_EQ(gen_pool_avail(hlwd_bounce_pool), avail);
        // The same URB now maps, so the failure left nothing in it that would stop a later try.
        ASSERT_EQ(hlwd_map_urb_for_dma(m.hcd(), t.u, GFP_KERNEL), 0);
        hlwd_unmap_urb_for_dma(m.hcd(), t.u);
        EXPECT_EQ(gen_pool_avail(hlwd_bounce_pool), avail);
    });
}

// ---- The glue's refusals ---------------------------------------------------------------------

TEST(ehci_hlwd, device_tree_refusals_register_nothing)
{
    // Each row spoils one property of the device tree. A base of 0 lets the machine use its own
    // MEM2 pages, while 0x0fff0000 lies 64 KiB below the start of MEM2 at 0x10000000.
    struct row {
        tree_opts o;
        u32 base;
        const char *message;
    } rows[] = {
        {{.big_endian = true}, 0, "requires only 'big-endian-regs'"},
        {{.big_endian_desc = true}, 0, "requires only 'big-endian-regs'"},
        {{.no_regs_flag = true}, 0, "requires only 'big-endian-regs'"},
        {{.no_bounce = true}, 0, "no MEM2 bounce memory-region (index 1)"},
        {{}, 0x0fff0000, "bounce region 0x0fff0000 is not in MEM2"},
    };
    for (const row &r : rows)
        run_with_hub([&] {
            test_log::clear();
            ehci_machine m(r.o, r.base);
            // bind() reports only whether the driver is attached, so the reason has to be found in
            // the log.
            EXPECT_NE(m.bind(), 0) << r.message;
            EXPECT_TRUE(logged(r.message)) << test_log::plain();
            EXPECT_FALSE(m.hcd()) << r.message;
            // The machine starts with a null pool, so a non-null pointer here would mean that the
            // refused probe left one behind.
            EXPECT_FALSE(hlwd_bounce_pool) << r.message;
            EXPECT_FALSE(logged("new USB bus registered")) << r.message;
        });
}

TEST(hlwd_bounce, a_region_below_mem2_is_refused_with_einval)
{
    run_with_hub([] {
        test_log::clear();
        // bind() is not called, so the driver is not registered and the pool function can be
        // called alone; this shows its own error code, which a failed bind hides.
        ehci_machine m({}, 0x0fff0000);
        platform_device *pdev = of_platform_device_create(m.tree.node("/hollywood/usb@d040000"), nullptr, nullptr);
        ASSERT_TRUE(pdev);
        EXPECT_EQ(hlwd_bounce_pool_init(&pdev->dev), -EINVAL);
        EXPECT_TRUE(logged("bounce region 0x0fff0000 is not in MEM2")) << test_log::plain();
        EXPECT_FALSE(hlwd_bounce_pool);
        // Hands the device to the machine, whose destructor unregisters it; the local pointer
        // alone would leave it registered.
        m.pdev = pdev;
    });
}

// ---- Enumeration and the async schedule -------------------------------------------------------

// A command block of the bulk-only transport: INQUIRY with allocation length alloc, expecting
// data_len bytes IN.
static void inquiry_cbw(u8 *cbw, u32 data_len, u8 alloc)
{
    // The wrapper is 31 bytes long with little-endian fields. The tag is at 4, the expected data
    // length at 8, the direction at 12 (bit 7 set for IN), and the command length at 14. The
    // command starts at 15, so byte 19 is its byte 4, the allocation length. Passing an alloc
    // smaller than data_len makes the device send less than the host asked for.
    std::memset(cbw, 0, 31);
    put_unaligned_le32(0x43425355, cbw);
    put_unaligned_le32(7, cbw + 4);
    put_unaligned_le32(data_len, cbw + 8);
    cbw[12] = 0x80;
    cbw[14] = 6;
    cbw[15] = 0x12;
    cbw[19] = alloc;
}

// Follows one enumerated stick through short reads, an oversized request and a stall, and finally
// requires that none of this logged a warning.
TEST(ehci_hcd, a_stick_enumerates_and_short_reads_end_as_the_flags_ask)
{
    with_stick([](ehci_machine &m, usb_device *stick) {
        EXPECT_TRUE(logged("new high-speed USB device number 2 using ehci-hlwd")) << test_log::plain();
        EXPECT_TRUE(logged("SerialNumber: 574949530001")) << test_log::plain();
        EXPECT_EQ(stick->speed, USB_SPEED_HIGH);

        // A long control read, then a short one into a buffer from the heap.
        u8 *buf = static_cast<u8 *>(kmalloc(255, GFP_KERNEL));
        std::memset(buf, 0x55, 255);
        int n = usb_control_msg(stick, usb_rcvctrlpipe(stick, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                                USB_DT_CONFIG << 8, 0, buf, 255, 1000);
        // The configuration is 9 + 9 + 7 + 7 = 32 bytes: the configuration, one interface and two
        // bulk endpoints. The request for 255 therefore ends early, with the actual count as its
        // result.
        EXPECT_EQ(n, 32);
        EXPECT_EQ(buf[1], USB_DT_CONFIG);
        for (int i = 32; i < 255; i++)
            ASSERT_EQ(buf[i], 0x55) << i;

        // 64 bytes asked, 10 come: status 0 and 10; with URB_SHORT_NOT_OK -EREMOTEIO.
        for (bool short_not_ok : {false, true}) {
            // Transfer buffers come from the heap, not from the stack, because the controller has
            // to reach them by DMA.
            u8 *cbw = static_cast<u8 *>(kmalloc(31, GFP_KERNEL));
            inquiry_cbw(cbw, 64, 10);
            int actual = 0;
            ASSERT_EQ(usb_bulk_msg(stick, usb_sndbulkpipe(stick, 2), cbw, 31, &actual, 1000), 0);
            urb *u = usb_alloc_urb(0, GFP_KERNEL);
            // The completion is on the stack of this iteration, so the wait below must finish
            // before it goes out of scope.
            completion done;
            init_completion(&done);
            usb_fill_bulk_urb(u, stick, usb_rcvbulkpipe(stick, 1), buf, 64,
                              [](urb *x) { complete(static_cast<completion *>(x->context)); }, &done);
            if (short_not_ok)
                u->transfer_flags |= URB_SHORT_NOT_OK;
            ASSERT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
            wait_for_completion(&done);
            // The device does the same in both rounds; only the flag decides whether the shortfall
            // counts as an error. The 10 bytes are delivered either way.
            EXPECT_EQ(u->status, short_not_ok ? -EREMOTEIO : 0);
            EXPECT_EQ(u->actual_length, 10u);
            EXPECT_EQ(buf[0], 0x00); // direct access
            EXPECT_EQ(buf[1], 0x80); // removable
            usb_free_urb(u);
            u8 *csw = static_cast<u8 *>(kmalloc(13, GFP_KERNEL));
            // The stick owes a 13-byte status after the data and accepts no new command before it
            // is read. After -EREMOTEIO this also shows that the endpoint's queue goes on.
            ASSERT_EQ(usb_bulk_msg(stick, usb_rcvbulkpipe(stick, 1), csw, 13, &actual, 1000), 0) << short_not_ok;
            EXPECT_EQ(actual, 13);
            EXPECT_EQ(get_unaligned_le32(csw), 0x53425355u);
            kfree(csw);
            kfree(cbw);
        }

        // More than 16 KiB of control data is refused; a request the device does not know stalls.
        u8 *big = static_cast<u8 *>(kmalloc(16385, GFP_KERNEL));
        // 16385 is one byte over 16 KiB, so the request is refused at submission and nothing
        // reaches the stick.
        EXPECT_EQ(usb_control_msg(stick, usb_rcvctrlpipe(stick, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                                  USB_DT_DEVICE << 8, 0, big, 16385, 1000),
                  -EMSGSIZE);
        kfree(big);
        EXPECT_EQ(usb_control_msg(stick, usb_sndctrlpipe(stick, 0), USB_REQ_SET_DESCRIPTOR, USB_DIR_OUT,
                                  USB_DT_DEVICE << 8, 0, nullptr, 0, 1000),
                  -EPIPE);
        // The schedule keeps running after the stall.
        EXPECT_EQ(usb_control_msg(stick, usb_rcvctrlpipe(stick, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                                  USB_DT_DEVICE << 8, 0, buf, 18, 1000),
                  18);
        kfree(buf);
        EXPECT_TRUE(test_log::warnings().empty()) << test_log::plain();
    });
}

TEST(ehci_hcd, a_device_that_never_answers_ends_in_eproto_and_the_others_go_on)
{
    with_stick([](ehci_machine &m, usb_device *stick) {
        // A device record at an address nobody answers on.
        usb_device *ghost = usb_alloc_dev(m.hcd()->self.root_hub, &m.hcd()->self, 2);
        ASSERT_TRUE(ghost);
        // The stick is device 2, so nothing on the bus answers to 77.
        ghost->devnum = 77;
        ghost->speed = USB_SPEED_HIGH;
        // No descriptor was ever read for this record, so the packet size of endpoint 0 has to be
        // filled in by hand.
        ghost->ep0.desc.wMaxPacketSize = cpu_to_le16(64);
        usb_set_device_state(ghost, USB_STATE_ADDRESS);
        u8 *status = static_cast<u8 *>(kmalloc(2, GFP_KERNEL));
        // The error must come from the controller giving up on the transaction, before the 2000 ms
        // limit; a timeout would return another code.
        EXPECT_EQ(usb_control_msg(ghost, usb_rcvctrlpipe(ghost, 0), USB_REQ_GET_STATUS, USB_DIR_IN, 0, 0, status, 2,
                                  2000),
                  -EPROTO);
        // The driver keeps a queue head for this endpoint, which has to be given up before the
        // last reference to the device goes.
        usb_hcd_disable_endpoint(ghost, &ghost->ep0);
        usb_put_dev(ghost);
        EXPECT_EQ(usb_control_msg(stick, usb_rcvctrlpipe(stick, 0), USB_REQ_GET_STATUS, USB_DIR_IN, 0, 0, status, 2,
                                  1000),
                  2);
        kfree(status);
    });
}

// Builds the qTD list without linking it into the schedule, so the controller never fetches it and
// the DMA address needs no buffer behind it.
TEST(ehci_hcd, a_zero_length_packet_ends_an_out_urb_of_whole_packets_only)
{
    with_ehci([](ehci_machine &m) {
        ehci_hcd *ehci = m.priv();
        usb_device *root = m.hcd()->self.root_hub;
        struct row {
            // With 512-byte packets 1024 is exactly two packets, so the receiver could not see the
            // end and an empty qTD follows: 2 in total. 1000 is 512 + 488, the last packet is
            // short and ends the transfer itself: 1.
            u32 len;
            size_t qtds;
        } rows[] = {{1024, 2}, {1000, 1}};
        for (const row &r : rows) {
            test_urb t(usb_sndbulkpipe(root, 2), USB_ENDPOINT_XFER_BULK, nullptr, r.len, nullptr);
            t.u->transfer_flags |= URB_ZERO_PACKET;
            t.u->transfer_dma = 0x10000000;
            list_head head;
            INIT_LIST_HEAD(&head);
            ASSERT_TRUE(qh_urb_transaction(ehci, t.u, &head, GFP_KERNEL));
            size_t n = 0;
            ehci_qtd *last = nullptr;
            for (ehci_qtd *q : list_entries(&head, &ehci_qtd::qtd_list)) {
                n++;
                last = q;
            }
            EXPECT_EQ(n, r.qtds) << r.len;
            ASSERT_TRUE(last);
            // The last qTD carries 0 bytes after a transfer of whole packets, and otherwise all
            // 1000 bytes.
            EXPECT_EQ(QTD_LENGTH(hc32_to_cpu(last->hw.hw_token)), r.len == 1024 ? 0u : 1000u);
            // The interrupt request belongs on the last qTD, so that the URB completes after the
            // empty packet too.
            EXPECT_TRUE(hc32_to_cpu(last->hw.hw_token) & QTD_IOC);
            // The list was not handed to a queue head, so it has to be freed here.
            qtd_list_free(ehci, t.u, &head);
        }
    });
}

TEST(ehci_hcd, a_controller_that_reads_all_ones_completes_its_urbs_and_loses_its_devices)
{
    with_stick([](ehci_machine &m, usb_device *stick) {
        // A bulk IN that the stick NAKs for ever (no command was sent).
        u8 *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
        urb *u = usb_alloc_urb(0, GFP_KERNEL);
        completion done;
        init_completion(&done);
        usb_fill_bulk_urb(u, stick, usb_rcvbulkpipe(stick, 1), buf, 512,
                          [](urb *x) { complete(static_cast<completion *>(x->context)); }, &done);
        ASSERT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
        // Long enough for the URB to reach the schedule and be refused by the stick several times;
        // it must still be pending when the controller goes away.
        msleep(20);
        EXPECT_FALSE(completion_done(&done));
        m.ehci.gone = true;
        // A vanished controller raises no interrupt, so the handler is called directly. It reads
        // all ones from the status register and takes that for a dead controller.
        EXPECT_EQ(ehci_irq(m.hcd()), IRQ_HANDLED);
        wait_for_completion(&done);
        EXPECT_EQ(u->status, -ESHUTDOWN);
        usb_free_urb(u);
        kfree(buf);
        EXPECT_TRUE(logged("fatal error")) << test_log::plain();
        EXPECT_TRUE(logged("HC died; cleaning up")) << test_log::plain();
        // The core marks the root hub and its tree gone; new submissions fail.
        EXPECT_EQ(m.hcd()->self.root_hub->state, USB_STATE_NOTATTACHED);
        EXPECT_EQ(stick->state, USB_STATE_NOTATTACHED);
        EXPECT_EQ(m.priv()->rh_state, EHCI_RH_HALTED);
        // Teardown reads registers again, so the model has to answer normally before the machine
        // is destroyed.
        m.ehci.gone = false;
    });
}

// ---- The core's set-up, interrupt and timer ---------------------------------------------------

TEST(ehci_hcd, an_irq_threshold_parameter_of_7_is_taken_as_0)
{
    run_with_hub([] {
        // The parameter is a global that other tests share; it is saved here and restored at the
        // end.
        int saved = log2_irq_thresh;
        // Set before the machine binds, because the value is checked and used while the controller
        // is being set up.
        log2_irq_thresh = 7;
        ehci_machine m;
        ASSERT_EQ(m.bind(), 0) << test_log::plain();
        EXPECT_EQ(log2_irq_thresh, 0);
        // Bits 16 to 23 of the command word hold the interrupt threshold in microframes, 1 <<
        // log2_irq_thresh, so the value 0 gives 1.
        EXPECT_EQ((m.priv()->command >> 16) & 0xff, 1u);
        log2_irq_thresh = saved;
    });
}

TEST(ehci_hcd, timer_events_reprogram_the_timer_only_for_an_earlier_event)
{
    with_ehci([](ehci_machine &m) {
        ehci_hcd *ehci = m.priv();
        unsigned long flags;
        // The lock stays held for the whole test so that the timer's handler cannot change the
        // event fields between two checks.
        spin_lock_irqsave(&ehci->lock, flags);
        // Quiet: nothing pending.
        ehci->enabled_hrtimer_events = 0;
        ehci->next_hrtimer_event = EHCI_HRTIMER_NO_EVENT;
        // This variant does not wait for a running handler; a waiting cancel could deadlock
        // against a handler that needs the lock held here.
        hrtimer_try_to_cancel(&ehci->hrtimer);
        ehci_enable_event(ehci, EHCI_HRTIMER_UNLINK_INTR, true);
        ktime_t at3 = hrtimer_get_softexpires(&ehci->hrtimer);
        EXPECT_EQ(ehci->next_hrtimer_event, unsigned(EHCI_HRTIMER_UNLINK_INTR));
        EXPECT_EQ(at3, ehci->hr_timeouts[EHCI_HRTIMER_UNLINK_INTR]);
        // The watchdog comes later in the order of events, so it is only marked as pending; the
        // timer keeps its earlier deadline.
        ehci_enable_event(ehci, EHCI_HRTIMER_IAA_WATCHDOG, true);
        EXPECT_EQ(ehci->next_hrtimer_event, unsigned(EHCI_HRTIMER_UNLINK_INTR));
        EXPECT_EQ(hrtimer_get_softexpires(&ehci->hrtimer), at3);
        // This event comes before the pending one, so the timer must be moved forward to it.
        ehci_enable_event(ehci, EHCI_HRTIMER_POLL_PSS, true);
        EXPECT_EQ(ehci->next_hrtimer_event, unsigned(EHCI_HRTIMER_POLL_PSS));
        EXPECT_EQ(hrtimer_get_softexpires(&ehci->hrtimer), ehci->hr_timeouts[EHCI_HRTIMER_POLL_PSS]);
        // Being overtaken does not drop an event: all three bits stay set for the handler to work
        // through.
        EXPECT_EQ(ehci->enabled_hrtimer_events,
                  (1u << EHCI_HRTIMER_UNLINK_INTR) | (1u << EHCI_HRTIMER_IAA_WATCHDOG) | (1u << EHCI_HRTIMER_POLL_PSS));
        spin_unlock_irqrestore(&ehci->lock, flags);
    });
}

TEST(ehci_hcd, a_shared_interrupt_while_halted_is_not_claimed)
{
    with_ehci([](ehci_machine &m) {
        ehci_hcd *ehci = m.priv();
        ehci_halt(ehci);
        // The driver's own state is set as well, since the handler goes by it when it decides
        // whether an interrupt can be its own.
        ehci->rh_state = EHCI_RH_HALTED;
        // A change latched in USBSTS stays there: the handler does not acknowledge it.
        m.plug_stick(2);
        u32 before = ehci_readl(ehci, EHCI_USBSTS);
        unsigned long claimed = ehci->irqs_claimed;
        // The line may be shared, so the handler has to answer "not mine" and leave the claim
        // counter alone.
        EXPECT_EQ(ehci_irq(m.hcd()), IRQ_NONE);
        EXPECT_EQ(ehci->irqs_claimed, claimed);
        // Status bits are cleared by writing ones to them; an equal reading shows that the handler
        // wrote nothing back.
        EXPECT_EQ(ehci_readl(ehci, EHCI_USBSTS), before);
    });
}

// ---- The periodic schedule --------------------------------------------------------------------

TEST(ehci_sched, uframe_periodic_max_accepts_100_to_124)
{
    with_ehci([](ehci_machine &m) {
        ehci_hcd *ehci = m.priv();
        struct row {
            const char *text;
            vorel::ssize_t result;
            const char *message;
        } rows[] = {
            {"99", -EINVAL, "rejecting invalid request for uframe_periodic_max=99"},
            {"125", -EINVAL, "rejecting invalid request for uframe_periodic_max=125"},
            {"x", -EINVAL, nullptr},
            {"110", 3, "max periodic bandwidth set is non-standard"},
            {"100", 3, "setting max periodic bandwidth to 80% (== 100 usec/uframe)"},
        };
        for (const row &r : rows) {
            test_log::clear();
            EXPECT_EQ(ehci_store_uframe_periodic_max(ehci, r.text, std::strlen(r.text)), r.result) << r.text;
            if (r.message)
                EXPECT_TRUE(logged(r.message)) << r.text << test_log::plain();
        }
        EXPECT_EQ(ehci->uframe_periodic_max, 100u);
    });
}

// Checks placement arithmetic alone: each queue head is set up, given a slot in the bandwidth
// table and released again, without a transfer taking place.
TEST(ehci_sched, interrupt_endpoints_are_budgeted_and_linked_by_their_periods)
{
    with_ehci([](ehci_machine &m) {
        ehci_hcd *ehci = m.priv();
        usb_device *root = m.hcd()->self.root_hub;
        // A full-speed endpoint behind a hub's TT: bInterval 255, URB interval 128.
        usb_tt tt{};
        // The root hub stands in for a hub with a transaction translator; no such hub is plugged
        // in.
        tt.hub = root;
        usb_device *fs = usb_alloc_dev(root, &m.hcd()->self, 1);
        ASSERT_TRUE(fs);
        fs->speed = USB_SPEED_FULL;
        fs->tt = &tt;
        fs->tt_port = 1;
        test_urb t(usb_rcvintpipe(fs, 1), USB_ENDPOINT_XFER_INT, nullptr, 8, nullptr);
        // test_urb leaves the device unset, but setting up the queue head needs its speed and
        // translator.
        t.u->dev = fs;
        t.ep.desc.bInterval = 255;
        t.ep.desc.wMaxPacketSize = cpu_to_le16(8);
        t.u->interval = 128;
        ehci_qh *qh = ehci_qh_alloc(ehci, GFP_KERNEL);
        ASSERT_TRUE(qh);
        ehci_init_intr_qh(ehci, qh, t.u, 8, 1);
        // The bandwidth table repeats after 8 frames, so a period of 128 frames is budgeted as if
        // it were 8, while the polling itself keeps 128.
        EXPECT_EQ(qh->ps.bw_period, 8u);
        EXPECT_EQ(qh->ps.period, 128u);
        unsigned long flags;
        spin_lock_irqsave(&ehci->lock, flags);
        EXPECT_EQ(check_intr_schedule_placement(ehci, qh), 0);
        EXPECT_LT(qh->ps.phase, 128u);
        // The slot in the table is the real phase modulo 8: phase 21, for example, would be
        // charged at 21 & 7 = 5.
        EXPECT_EQ(qh->ps.bw_phase, qh->ps.phase & 7u);
        // The high byte is the complete-split mask; an endpoint behind a translator needs one to
        // collect its result.
        EXPECT_TRUE(qh->ps.cs_mask & 0xff00) << std::hex << qh->ps.cs_mask;
        // Placement has already charged the table, and -1 takes the same amounts off; any
        // remainder would show in the loop below.
        reserve_release_intr_bandwidth(ehci, qh, -1);
        for (unsigned i = 0; i < EHCI_BANDWIDTH_SIZE; i++)
            ASSERT_EQ(ehci->bandwidth[i], 0u) << i;
        spin_unlock_irqrestore(&ehci->lock, flags);
        // Frees the driver's record of the translator, which hangs from tt.hcpriv.
        ehci_remove_device(m.hcd(), fs);
        EXPECT_FALSE(tt.hcpriv);
        qh_destroy(ehci, qh);
        // The translator is a local variable, so the device lets go of it before its reference is
        // dropped.
        fs->tt = nullptr;
        usb_put_dev(fs);

        // A high-speed endpoint with interval 4 microframes: every microframe.
        usb_device *hs = usb_alloc_dev(root, &m.hcd()->self, 2);
        hs->speed = USB_SPEED_HIGH;
        test_urb h(usb_rcvintpipe(hs, 1), USB_ENDPOINT_XFER_INT, nullptr, 8, nullptr);
        h.u->dev = hs;
        h.ep.desc.bInterval = 3;
        // A bInterval of 3 means 2^(3-1) = 4 microframes.
        h.u->interval = 4;
        ehci_qh *hq = ehci_qh_alloc(ehci, GFP_KERNEL);
        ehci_init_intr_qh(ehci, hq, h.u, 8, 1);
        EXPECT_EQ(hq->ps.bw_uperiod, 1u);
        // A period of 0 frames stands for "more often than once a frame"; intervals below 8
        // microframes are all served in each microframe.
        EXPECT_EQ(hq->ps.period, 0u);
        spin_lock_irqsave(&ehci->lock, flags);
        EXPECT_EQ(check_intr_schedule_placement(ehci, hq), 0);
        // The low byte is the start mask with all eight microframes set, and no complete splits
        // are needed at high speed.
        EXPECT_EQ(hq->ps.cs_mask, 0xffu);
        reserve_release_intr_bandwidth(ehci, hq, -1);
        spin_unlock_irqrestore(&ehci->lock, flags);
        qh_destroy(ehci, hq);
        usb_put_dev(hs);
    });
}

TEST(ehci_sched, a_high_speed_keyboard_delivers_its_boot_report_through_an_interrupt_qh)
{
    run_with_hub([] {
        ehci_machine m;
        // Plugged in before the driver binds, so the keyboard is found by the hub driver's first
        // scan of the ports.
        m.plug(1, std::make_unique<sim::usb_hid>(sim::usb_hid::type::keyboard, sim::usb_speed::high,
                                                 hosted_event_clock(), HOSTED_TB_FREQUENCY));
        ASSERT_EQ(m.bind(), 0) << test_log::plain();
        usb_device *kbd = m.child(1);
        ASSERT_TRUE(kbd) << test_log::plain();
        EXPECT_EQ(kbd->speed, USB_SPEED_HIGH);
        auto *hid = static_cast<sim::usb_hid *>(m.devs[0].get());
        // Pressed before the transfer is submitted, so a report is waiting when the endpoint is
        // first polled.
        hid->key(0x04, true);
        u8 *report = static_cast<u8 *>(kmalloc(8, GFP_KERNEL));
        int actual = 0;
        ASSERT_EQ(usb_interrupt_msg(kbd, usb_rcvintpipe(kbd, 1), report, 8, &actual, 1000), 0);
        EXPECT_EQ(actual, 8);
        // Byte 0 holds the modifiers, byte 1 is reserved and the pressed keys start at byte 2, so
        // key 4 appears there.
        const u8 want[8] = {0, 0, 4, 0, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(report, want, 8), 0);
        EXPECT_GT(m.priv()->intr_count + m.priv()->periodic_count, 0u);
        kfree(report);
    });
}

// ---- The root hub -----------------------------------------------------------------------------

TEST(ehci_hub, full_and_low_speed_devices_go_to_the_companion)
{
    run_with_hub([] {
        test_log::clear();
        ehci_machine m;
        // The two devices take different paths: the full-speed one is recognised only after a port
        // reset, the low-speed one by the state of its lines.
        m.plug_stick(1, sim::usb_speed::full);
        m.plug(2, std::make_unique<sim::usb_hid>(sim::usb_hid::type::keyboard, sim::usb_speed::low,
                                                 hosted_event_clock(), HOSTED_TB_FREQUENCY));
        ASSERT_EQ(m.bind(), 0) << test_log::plain();
        // The hub driver's reset of port 1 ends without enable: the port goes to the companion;
        // port 2 shows the K state and goes over without a reset.
        for (int t = 0; t < 2000 && !(m.ports.to_companion(1) && m.ports.to_companion(2)); t += 10)
            msleep(10);
        EXPECT_TRUE(m.ports.to_companion(1)) << test_log::plain();
        EXPECT_TRUE(m.ports.to_companion(2)) << test_log::plain();
        EXPECT_TRUE(ehci_port_handed_over(m.hcd(), 1));
        EXPECT_TRUE(ehci_port_handed_over(m.hcd(), 2));
        // An empty port must not count as handed over.
        EXPECT_FALSE(ehci_port_handed_over(m.hcd(), 3));
        EXPECT_FALSE(logged("new high-speed USB device")) << test_log::plain();

        // "companion": -2 gives port 2 back, 9 is no port; 3 dedicates port 3.
        ehci_hcd *ehci = m.priv();
        // Success returns the number of characters consumed, 1 here and 2 for "-2". The listing
        // shows only ports dedicated this way, so ports 1 and 2, handed over for their speed, do
        // not appear in it.
        EXPECT_EQ(ehci_store_companion(ehci, "3", 1), 1);
        char out[64] = {};
        ehci_show_companion(ehci, out);
        EXPECT_STREQ(out, "3\n");
        EXPECT_EQ(ehci_store_companion(ehci, "-2", 2), 2);
        EXPECT_FALSE(m.ports.to_companion(2));
        // A number outside the four ports and a text that is no number get different errors.
        EXPECT_EQ(ehci_store_companion(ehci, "9", 1), -ENOENT);
        EXPECT_EQ(ehci_store_companion(ehci, "x", 1), -EINVAL);
    });
}

TEST(ehci_hcd, babble_gives_eoverflow_and_an_unplug_gives_back_every_queued_urb)
{
    with_stick([](ehci_machine &m, usb_device *stick) {
        // Two URBs queued on a pipe that NAKs, then the stick is pulled out.
        struct pending {
            urb *u;
            completion done;
        } p[2];
        // The array is on the stack and each URB's context points at its element, so both
        // completions must be awaited before the function may return.
        for (auto &q : p) {
            q.u = usb_alloc_urb(0, GFP_KERNEL);
            init_completion(&q.done);
            usb_fill_bulk_urb(q.u, stick, usb_rcvbulkpipe(stick, 1), kmalloc(64, GFP_KERNEL), 64,
                              [](urb *x) { complete(&reinterpret_cast<pending *>(x->context)->done); }, &q);
            // Lets the URB own its buffer: usb_free_urb() releases both, and no separate kfree is
            // needed.
            q.u->transfer_flags |= URB_FREE_BUFFER;
            ASSERT_EQ(usb_submit_urb(q.u, GFP_KERNEL), 0);
        }
        // Gives both URBs time to reach the schedule, so that the unplug hits queued transfers.
        msleep(10);
        m.unplug(1);
        for (auto &q : p) {
            wait_for_completion(&q.done);
            // The status depends on what comes first, the failing transactions or the hub driver's
            // cancelling, so a set of errors is accepted; success is not among them.
            EXPECT_TRUE(q.u->status == -ESHUTDOWN || q.u->status == -ENOENT || q.u->status == -EPROTO ||
                        q.u->status == -EPIPE || q.u->status == -EOVERFLOW)
                << q.u->status;
            usb_free_urb(q.u);
        }
        EXPECT_TRUE(m.child(1, false) == nullptr);
        EXPECT_TRUE(logged("USB disconnect, device number 2")) << test_log::plain();
        // Every QH of the stick left the ring through the doorbell: the async ring is empty.
        for (int t = 0; t < 200 && m.priv()->async_count; t += 10)
            msleep(10);
        // Unlinking a queue head takes a round trip with the controller, hence the wait of up to
        // 200 ms above.
        EXPECT_EQ(m.priv()->async_count, 0u);
        EXPECT_EQ(m.priv()->async->qh_next, nullptr);
        // A new stick on the same port enumerates as the next number.
        m.plug_stick(1);
        usb_device *again = m.child(1);
        ASSERT_TRUE(again) << test_log::plain();
        EXPECT_TRUE(logged("new high-speed USB device number 3 using ehci-hlwd")) << test_log::plain();
        u8 *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
        // 36 bytes of INQUIRY data into a 10-byte URB: the packet does not fit.
        u8 *cbw = static_cast<u8 *>(kmalloc(31, GFP_KERNEL));
        // Command and expected length agree on 36 bytes, so the stick sends a single 36-byte
        // packet; only the host's buffer is too small.
        inquiry_cbw(cbw, 36, 36);
        int actual = 0;
        ASSERT_EQ(usb_bulk_msg(again, usb_sndbulkpipe(again, 2), cbw, 31, &actual, 1000), 0);
        // A packet that does not fit is an error rather than a short read: 36 bytes against room
        // for 10.
        EXPECT_EQ(usb_bulk_msg(again, usb_rcvbulkpipe(again, 1), buf, 10, &actual, 1000), -EOVERFLOW);
        kfree(cbw);
        kfree(buf);
    });
}

TEST(ehci_hcd, a_host_system_error_of_the_model_kills_the_controller_and_gives_the_urbs_back)
{
    with_stick([](ehci_machine &m, usb_device *stick) {
        // A premapped IN buffer whose DMA address lies in MEM1 breaks --usb-strict's rule: the
        // controller stops with a host system error when it loads the qTD.
        pages_in high(true, 0), low(false, 0);
        urb *u = usb_alloc_urb(0, GFP_KERNEL);
        completion done;
        init_completion(&done);
        // The CPU address lies in MEM2 and is aligned, so the bounce layer has no reason to
        // replace the buffer and the DMA address set below reaches the controller.
        usb_fill_bulk_urb(u, stick, usb_rcvbulkpipe(stick, 1), high.va(), 512,
                          [](urb *x) { complete(static_cast<completion *>(x->context)); }, &done);
        // Makes the mapping keep the given address instead of deriving one from the buffer.
        u->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
        u->transfer_dma = dma_addr_t(low.pa());
        ASSERT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
        wait_for_completion(&done);
        // The driver finds the controller halted, marks it dead and returns what was queued;
        // without that the wait above would not end.
        EXPECT_EQ(u->status, -ESHUTDOWN);
        usb_free_urb(u);
        EXPECT_TRUE(logged("fatal error")) << test_log::plain();
        EXPECT_TRUE(logged("HC died; cleaning up")) << test_log::plain();
        EXPECT_EQ(m.priv()->rh_state, EHCI_RH_HALTED);
        EXPECT_EQ(m.hcd()->self.root_hub->state, USB_STATE_NOTATTACHED);
        // Later submissions are refused, nothing hangs.
        u8 *buf = static_cast<u8 *>(kmalloc(18, GFP_KERNEL));
        // Any negative result will do; what matters is that the call returns.
        EXPECT_LT(usb_control_msg(stick, usb_rcvctrlpipe(stick, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                                  USB_DT_DEVICE << 8, 0, buf, 18, 1000),
                  0);
        kfree(buf);
    });
}

// ---- Isochronous streams ----------------------------------------------------------------------

namespace {

// A high-speed device with an isochronous IN endpoint (0x81, 256 bytes every microframe) that
// sends `send` bytes per packet, counting up from a packet number, and an isochronous OUT
// endpoint (0x02, 256 bytes every frame) that keeps what comes.
struct iso_device : sim::usb_device {
    uint32_t send = 200;
    bool silent = false;
    // Number of the next packet, modulo 256; it is the first byte of the packet's data and lets
    // the receiver check the order.
    uint8_t counter = 0;
    std::vector<std::vector<uint8_t>> received;
    iso_device()
        : sim::usb_device(sim::usb_speed::high, {0x5749, 0x0100, 0xff, 0, 0, 0x80, 50, "iso", ""},
                          {{0x81, sim::usb::EP_ISOC, 256, 256, 1, 1}, {0x02, sim::usb::EP_ISOC, 256, 256, 4, 1}})
    {
    }
    const char *kind() const override { return "iso"; }
    // Stores a copy of each packet as an element of its own, so a test can check packet borders as
    // well as content.
    sim::usb_handshake data_out(uint8_t, const uint8_t *data, uint32_t len) override
    {
        received.emplace_back(data, data + len);
        return sim::usb_handshake::ack;
    }
    sim::usb_handshake data_in(uint8_t, uint8_t *buf, uint32_t, uint32_t &len) override
    {
        if (silent)
            return sim::usb_handshake::nak;
        // The length ignores the room the host has left, which is how the babble case is produced.
        // It must not exceed the endpoint's 256 bytes.
        len = send;
        for (uint32_t i = 0; i < len; i++)
            buf[i] = uint8_t(counter + i);
        return sim::usb_handshake::ack;
    }
    // Advances only when the host has taken a packet, so a repeated or refused one does not leave
    // a gap in the numbering.
    void data_in_taken(uint8_t) override { counter++; }
    void reset_function() override {}
};

void iso_complete(urb *u) { complete(static_cast<completion *>(u->context)); }

// An isochronous URB of `packets` packets of `length` bytes each (`stride` apart) on pipe.
struct iso_urb {
    urb *u;
    u8 *buf;
    completion done;
    // The buffer starts zeroed so that bytes outside the received packets can be recognised. A
    // test may still change the packet table before it submits the URB.
    iso_urb(usb_device *d, unsigned pipe, int packets, u32 length, u32 stride, int interval)
        : u(usb_alloc_urb(packets, GFP_KERNEL)), buf(static_cast<u8 *>(kzalloc(packets * stride, GFP_KERNEL)))
    {
        init_completion(&done);
        u->dev = d;
        u->pipe = pipe;
        u->transfer_buffer = buf;
        // The whole area including gaps: 12 packets 256 apart take 3072 bytes, even if each asks
        // for only 100.
        u->transfer_buffer_length = packets * stride;
        u->number_of_packets = packets;
        u->interval = interval;
        // Lets the driver choose the first free slot, so the test need not work out a starting
        // frame.
        u->transfer_flags = URB_ISO_ASAP;
        u->complete = iso_complete;
        u->context = &done;
        for (int i = 0; i < packets; i++) {
            u->iso_frame_desc[i].offset = u32(i) * stride;
            u->iso_frame_desc[i].length = length;
        }
    }
    int run()
    {
        int rc = usb_submit_urb(u, GFP_KERNEL);
        // A refused URB will not complete, so its error is returned without waiting.
        if (rc)
            return rc;
        EXPECT_TRUE(wait_for_completion_timeout(&done, msecs_to_jiffies(1000)));
        return u->status;
    }
    // Expects that the URB has completed or was refused; the driver must not refer to the URB or
    // its buffer any more.
    ~iso_urb()
    {
        usb_free_urb(u);
        kfree(buf);
    }
};

} // namespace

TEST(ehci_sched, isochronous_in_packets_come_with_their_lengths_and_status)
{
    run_with_hub([] {
        ehci_machine m;
        m.plug(1, std::make_unique<iso_device>());
        ASSERT_EQ(m.bind(), 0) << test_log::plain();
        usb_device *d = m.child(1);
        ASSERT_TRUE(d) << test_log::plain();
        auto *dev = static_cast<iso_device *>(m.devs[0].get());
        struct {
            const char *what;
            u32 send, length;
            bool silent;
            int status;
            u32 actual;
        } cases[] = {
            {"a short packet in each slot", 200, 256, false, 0, 200},
            {"whole packets", 256, 256, false, 0, 256},
            {"no answer: transaction errors", 200, 256, true, -EPROTO, 0},
            {"more than the slot holds: babble", 200, 100, false, -EOVERFLOW, 0},
        };
        for (auto &c : cases) {
            SCOPED_TRACE(c.what);
            dev->send = c.send;
            dev->silent = c.silent;
            // Twelve packets every microframe: two iTDs and a half.
            iso_urb in(d, usb_rcvisocpipe(d, 1), 12, c.length, 256, 1);
            // The URB as a whole ends with 0 even when its packets fail; errors are reported per
            // packet and counted in error_count.
            ASSERT_EQ(in.run(), 0);
            EXPECT_EQ(in.u->error_count, c.status ? 12 : 0);
            u32 total = 0;
            for (int i = 0; i < 12; i++) {
                EXPECT_EQ(in.u->iso_frame_desc[i].status, c.status) << i;
                EXPECT_EQ(in.u->iso_frame_desc[i].actual_length, c.actual) << i;
                total += in.u->iso_frame_desc[i].actual_length;
            }
            // The URB's total is the sum over its packets: 12 * 200 = 2400 in the first case and 0
            // in the failing ones.
            EXPECT_EQ(u32(in.u->actual_length), total);
            if (c.status == 0) {
                // Consecutive packets of the device, each at its own offset.
                u8 first = in.buf[0];
                for (int i = 0; i < 12; i++)
                    for (u32 j = 0; j < c.actual; j++)
                        ASSERT_EQ(in.buf[i * 256 + j], u8(first + i + j)) << i << " " << j;
                // Only a short packet leaves a gap before the next offset, and the zeroed buffer
                // shows that nothing was written into it.
                if (c.actual < 256)
                    EXPECT_EQ(in.buf[c.actual], 0) << "past the packet";
            }
        }
        EXPECT_EQ(m.priv()->isoc_count, 0u);
        EXPECT_FALSE(logged("--usb-strict")) << test_log::plain();
    });
}

TEST(ehci_sched, isochronous_out_packets_reach_the_device_and_bad_urbs_are_refused)
{
    run_with_hub([] {
        ehci_machine m;
        m.plug(1, std::make_unique<iso_device>());
        ASSERT_EQ(m.bind(), 0) << test_log::plain();
        usb_device *d = m.child(1);
        ASSERT_TRUE(d) << test_log::plain();
        auto *dev = static_cast<iso_device *>(m.devs[0].get());
        // Four packets of 100 bytes, one a frame (interval 8 microframes).
        iso_urb out(d, usb_sndisocpipe(d, 2), 4, 100, 100, 8);
        for (u32 i = 0; i < 400; i++)
            out.buf[i] = u8(i * 7);
        ASSERT_EQ(out.run(), 0);
        EXPECT_EQ(out.u->error_count, 0);
        // The device keeps one entry per packet, so four entries mean that packets were neither
        // merged nor repeated.
        ASSERT_EQ(dev->received.size(), 4u);
        for (unsigned p = 0; p < 4; p++) {
            EXPECT_EQ(out.u->iso_frame_desc[p].status, 0);
            EXPECT_EQ(out.u->iso_frame_desc[p].actual_length, 100u);
            ASSERT_EQ(dev->received[p].size(), 100u);
            // Byte j of packet p comes from offset p * 100 + j. Packet 1 starts at 100 * 7 = 700,
            // which is 188 modulo 256, so swapped packets would be noticed.
            for (u32 j = 0; j < 100; j++)
                ASSERT_EQ(dev->received[p][j], u8((p * 100 + j) * 7));
        }
        // The stream runs on: a second URB right after the first.
        iso_urb again(d, usb_sndisocpipe(d, 2), 2, 50, 50, 8);
        ASSERT_EQ(again.run(), 0);
        EXPECT_EQ(dev->received.size(), 6u);

        // A packet longer than the endpoint's (the core refuses it), one past the buffer,
        // another interval.
        iso_urb big(d, usb_sndisocpipe(d, 2), 1, 257, 300, 8);
        EXPECT_EQ(usb_submit_urb(big.u, GFP_KERNEL), -EMSGSIZE);
        iso_urb past(d, usb_sndisocpipe(d, 2), 2, 100, 100, 8);
        // The buffer is 2 * 100 = 200 bytes, and a packet at 150 with length 100 would end at 250.
        past.u->iso_frame_desc[1].offset = 150;
        EXPECT_EQ(usb_submit_urb(past.u, GFP_KERNEL), -EINVAL);
        iso_urb other(d, usb_sndisocpipe(d, 2), 1, 100, 100, 16);
        // The stream was set up with interval 8 and still exists, so an URB that asks for 16 does
        // not fit it.
        EXPECT_EQ(usb_submit_urb(other.u, GFP_KERNEL), -EINVAL);
        // Still the six packets from before: the refused URBs sent nothing.
        EXPECT_EQ(dev->received.size(), 6u);
        EXPECT_EQ(m.priv()->isoc_count, 0u);
    });
}

TEST(ehci_sched, split_isochronous_streams_are_placed_behind_their_tt_and_complete_per_packet)
{
    with_ehci([](ehci_machine &m) {
        ehci_hcd *ehci = m.priv();
        usb_device *root = m.hcd()->self.root_hub;
        struct {
            bool in;
            u16 maxp;
            // The low byte holds start splits, the high byte complete splits. 0x1c01 starts in
            // microframe 0 and completes in 2, 3 and 4. For OUT, 400 bytes at 188 per microframe
            // need 188 + 188 + 24, three starts, which is 0x07, and no completes.
            u32 masks; // start and complete masks before placement
        } cases[] = {
            {true, 188, 0x1c01}, // IN: one start split, complete splits two microframes on
            {false, 400, 0x07},  // OUT: three 188-byte pieces, three start splits
        };
        for (auto &c : cases) {
            SCOPED_TRACE(c.in ? "IN" : "OUT");
            usb_tt tt{};
            tt.hub = root;
            usb_device *fs = usb_alloc_dev(root, &m.hcd()->self, 1);
            ASSERT_TRUE(fs);
            fs->speed = USB_SPEED_FULL;
            fs->tt = &tt;
            fs->tt_port = 1;
            fs->devnum = 5;
            fs->can_submit = 1;
            test_urb t(c.in ? usb_rcvisocpipe(fs, 1) : usb_sndisocpipe(fs, 1), USB_ENDPOINT_XFER_ISOC, nullptr,
                       4 * c.maxp, nullptr);
            // The URB from the constructor has no packet slots, so it is exchanged for one with
            // four; the destructor frees the new one.
            usb_free_urb(t.u);
            t.u = usb_alloc_urb(4, GFP_KERNEL);
            t.u->ep = &t.ep;
            t.u->pipe = c.in ? usb_rcvisocpipe(fs, 1) : usb_sndisocpipe(fs, 1);
            t.u->dev = fs;
            t.ep.desc.bInterval = 1;
            t.ep.desc.bEndpointAddress = u8(c.in ? 0x81 : 0x01);
            t.ep.desc.wMaxPacketSize = cpu_to_le16(c.maxp);
            t.ep.enabled = 1;
            // The core normally prepares this list and the enabled flag above. The driver is
            // called directly here, so both are set by hand.
            INIT_LIST_HEAD(&t.ep.urb_list);
            t.u->interval = 1;
            t.u->number_of_packets = 4;
            t.u->transfer_buffer_length = 4 * c.maxp;
            // Any address within MEM2 will do as a buffer, since the transfers fail before data
            // moves; the start of the bounce region is at hand.
            t.u->transfer_dma = m.bounce_base;
            t.u->transfer_flags = URB_ISO_ASAP | URB_NO_TRANSFER_DMA_MAP | (c.in ? URB_DIR_IN : 0);
            for (int i = 0; i < 4; i++)
                t.u->iso_frame_desc[i] = {u32(i) * c.maxp, c.maxp, 0, 0};
            completion done;
            init_completion(&done);
            t.u->complete = iso_complete;
            t.u->context = &done;
            usb_get_urb(t.u); // the giveback drops the reference a submission takes
            // Enters the driver below the core, which would first check the device and map the
            // buffer.
            ASSERT_EQ(ehci_urb_enqueue(m.hcd(), t.u, GFP_KERNEL), 0);
            auto *stream = static_cast<ehci_iso_stream *>(t.ep.hcpriv);
            ASSERT_TRUE(stream);
            EXPECT_FALSE(stream->highspeed);
            // Eight microframes are one frame, which matches bw_period, counted in frames.
            EXPECT_EQ(stream->uperiod, 8u);
            EXPECT_EQ(stream->ps.bw_period, 1u);
            EXPECT_LT(stream->ps.phase_uf, 6u);
            // Placement shifts both masks by the chosen microframe: at phase 1, 0x1c01 becomes
            // 0x3802.
            EXPECT_EQ(stream->splits, c.masks << stream->ps.phase_uf) << std::hex << stream->splits;
            // Direction in bit 31, translator port 1 from bit 24, endpoint 1 from bit 8 and device
            // 5 at the bottom: 0x81000105 for IN and 0x01000105 for OUT. The root hub's own
            // address does not appear.
            EXPECT_EQ(hc32_to_cpu(stream->address), (c.in ? 1u << 31 : 0u) | 1u << 24 | 1u << 8 | 5u);
            ASSERT_TRUE(tt.hcpriv); // the stream is on its TT's list
            EXPECT_FALSE(list_empty(&static_cast<ehci_tt *>(tt.hcpriv)->ps_list));
            // No translator answers behind the model's root ports: every packet a transaction error.
            ASSERT_TRUE(wait_for_completion_timeout(&done, msecs_to_jiffies(1000)));
            // As with high speed, failing packets do not fail the URB; the four errors are in
            // error_count and the packet table.
            EXPECT_EQ(t.u->status, 0);
            EXPECT_EQ(t.u->error_count, 4);
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(t.u->iso_frame_desc[i].status, -EPROTO) << i;
            EXPECT_EQ(ehci->isoc_count, 0u);
            // Disabling the endpoint gives its bus time back and drops the stream.
            ehci_endpoint_disable(m.hcd(), &t.ep);
            EXPECT_FALSE(t.ep.hcpriv);
            // Unlike the interrupt test, nothing releases the bandwidth explicitly; disabling the
            // endpoint has to do it.
            for (unsigned i = 0; i < EHCI_BANDWIDTH_SIZE; i++)
                ASSERT_EQ(ehci->bandwidth[i], 0u) << i;
            // Comes after the endpoint is disabled, so that no stream is left on the translator's
            // list when its record is freed.
            ehci_remove_device(m.hcd(), fs);
            EXPECT_FALSE(tt.hcpriv);
            fs->tt = nullptr;
            usb_put_dev(fs);
        }
    });
}

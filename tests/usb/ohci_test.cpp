// The Hollywood OHCI driver on wiisim's OHCI controller and USB device models (sim/hw/ohci.*,
// usb_storage.*, usb_hid.*) at the console's address, wired through both interrupt controllers
// as on the console, with --usb-strict's rules on: the "ohci-hlwd" driver bound from a Wii tree,
// the hub driver enumerating full- and low-speed devices, the control-list workaround, the
// frame counter, the start-up cases, the done queue (a written-back head with bit 0 set, heads
// naming no TD of ours), the TD counts of control and bulk URBs, unrecoverable errors and the
// I/O watchdog.
#include "tests/usb/usb_env.h"
#include "tests/usb/hlwd_env.h"

#include <arch/powerpc/platforms/embedded6xx/flipper-pic.h>
#include <arch/powerpc/platforms/embedded6xx/hlwd-pic.h>
#include <asm/hardirq.h>
#include <hosted/bus.h>
#include <hosted/clock.h>
#include <hosted/host_clock.h>
#include <sim/hw/ehci.h>
#include <sim/hw/ohci.h>
#include <sim/hw/pic.h>

#include "drivers/usb/core/hub.h"
#include "drivers/usb/host/ohci.h"
#include "tests/shared/fdt_writer.h"
#include "tests/shared/hosted_dma.h"
#include "tests/shared/printk_capture.h"
#include "tests/shared/swapped_tree.h"

#include <vorel/completion.h>
#include <vorel/byteorder.h>
#include <vorel/delay.h>
#include <vorel/genalloc.h>
#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/of_platform.h>
#include <vorel/of_reserved_mem.h>
#include <vorel/platform_device.h>
#include <vorel/static_call.h>
#include <vorel/timekeeping.h>

using namespace vorel;
using namespace usb_test;
using fdt_test::begin_hollywood_with_pics;
using fdt_test::blob_writer;
using fdt_test::swapped_tree;
using hosted_test::hosted_dma;

namespace {

constexpr u32 PI_BASE = 0x0c003000, HLWD_PIC_BASE = 0x0d000030, EHCI_BASE = 0x0d040000, OHCI_BASE = 0x0d050000;
constexpr unsigned CASCADE_LINE = 14, RSW_LINE = 1, OHCI_LINE = 5;
constexpr u32 MEM2 = 0x10000000;

bool logged(const std::string &s) { return test_log::plain().find(s) != std::string::npos; }

// The controller model, with faults a test can switch on: HcFmInterval reading back 0, and a
// done head that is never written back.
struct faulty_ohci : sim::ohci {
    bool fminterval_zero = false, stuck_done_head = false;
    unsigned hcr_writes = 0;
    // The first HcControl write (the state the driver starts from) and the first reset, with
    // their times.
    uint32_t first_control = ~0u;
    u64 first_control_ns = 0, first_hcr_ns = 0;
    using sim::ohci::ohci;
    uint32_t read(uint32_t offset, unsigned width) override
    {
        if (fminterval_zero && offset == HcFmInterval)
            return 0;
        if (stuck_done_head && offset == HcDoneHead)
            return 0x13e00020;
        uint32_t v = sim::ohci::read(offset, width);
        if (stuck_done_head && offset == HcInterruptStatus)
            v &= ~INT_WDH;
        return v;
    }
    void write(uint32_t offset, unsigned width, uint32_t value) override
    {
        if (offset == HcCommandStatus && (value & CS_HCR) && hcr_writes++ == 0)
            first_hcr_ns = ktime_get_ns();
        if (offset == HcControl && first_control == ~0u) {
            first_control = value;
            first_control_ns = ktime_get_ns();
        }
        if (stuck_done_head && offset == HcInterruptEnable)
            value &= ~INT_WDH;
        sim::ohci::write(offset, width, value);
    }
};

std::vector<char> ohci_tree(const tree_opts &o, u32 bounce_base, u32 bounce_size)
{
    return hlwd_usb_tree("usb@d050000", "nintendo,hollywood-usb-ohci", OHCI_BASE, OHCI_LINE, o, bounce_base,
                         bounce_size);
}

// Both interrupt controllers, the EHCI controller (unbound: it leaves every port to its
// companion; its block holds the Hollywood USB control word) and the OHCI controller on the
// four ports, with a bounce region of 128 KiB of MEM2.
struct ohci_machine {
    sim::flipper_pic pi{RSW_LINE, hosted_model_run_end()};
    sim::hollywood_pic hw;
    hosted_dma dma;
    sim::usb_ports ports;
    sim::ehci ehci;
    faulty_ohci ohci;
    pages_in region{true, 5};
    std::string region_name;
    u32 bounce_base;
    swapped_tree tree;
    platform_device *pdev = nullptr;
    bool registered = false;
    int saved_rmem = reserved_mem_count;
    gen_pool *saved_pool = hlwd_bounce_pool;
    std::unique_ptr<sim::usb_device> devs[4];

    explicit ohci_machine(const tree_opts &o = {})
        : ehci(hosted_event_clock(), HOSTED_TB_FREQUENCY, &dma, ports, true, MEM2),
          ohci(hosted_event_clock(), HOSTED_TB_FREQUENCY, &dma, ports, true, MEM2), bounce_base(u32(region.pa())),
          tree(ohci_tree(o, bounce_base, 128 << 10))
    {
        EXPECT_TRUE(hosted_attach_device(PI_BASE, sim::flipper_pic::block_size, &pi));
        EXPECT_TRUE(hosted_attach_device(HLWD_PIC_BASE, sim::hollywood_pic::block_size, &hw));
        EXPECT_TRUE(hosted_attach_device(EHCI_BASE, sim::ehci::block_size, &ehci));
        EXPECT_TRUE(hosted_attach_device(OHCI_BASE, sim::ohci::block_size, &ohci));
        hw.out.connect(pi.input(CASCADE_LINE));
        pi.cpu_int.connect(hosted_cpu_interrupt_input());
        ohci.irq.connect(hw.input(OHCI_LINE));
        flipper_pic_probe();
        hlwd_pic_probe();
        static_call_update(ppc_get_irq, flipper_pic_get_irq);
        char name[40];
        std::snprintf(name, sizeof name, "usb-bounce@%x", bounce_base);
        region_name = name;
        reserved_mem_table[reserved_mem_count++] = {region_name.c_str(), nullptr, bounce_base, 128 << 10, nullptr};
        hlwd_bounce_pool = nullptr;
    }
    int bind()
    {
        EXPECT_EQ(platform_driver_register(&ohci_hcd_hlwd_driver), 0);
        registered = true;
        pdev = of_platform_device_create(tree.node("/hollywood/usb@d050000"), nullptr, nullptr);
        EXPECT_TRUE(pdev);
        wait_for_device_probe();
        return pdev && pdev->dev.driver == &ohci_hcd_hlwd_driver.driver ? 0 : -ENODEV;
    }
    usb_hcd *hcd() { return pdev ? static_cast<usb_hcd *>(platform_get_drvdata(pdev)) : nullptr; }
    ohci_hcd *priv() { return hcd_to_ohci(hcd()); }
    void plug(unsigned port, std::unique_ptr<sim::usb_device> d)
    {
        devs[port - 1] = std::move(d);
        ports.plug(port, devs[port - 1].get());
    }
    void plug_keyboard(unsigned port)
    {
        plug(port, std::make_unique<sim::usb_hid>(sim::usb_hid::type::keyboard, sim::usb_speed::low,
                                                  hosted_event_clock(), HOSTED_TB_FREQUENCY));
    }
    void plug_stick(unsigned port)
    {
        char serial[16];
        std::snprintf(serial, sizeof serial, "57494953000%u", port);
        plug(port, std::make_unique<sim::usb_storage>(disk_image(), sim::usb_speed::full, serial));
    }
    void unplug(unsigned port) { ports.plug(port, nullptr); }
    usb_device *child(int port1, bool want = true)
    {
        for (int t = 0; t < 3000; t += 10) {
            usb_device *c = hcd() ? usb_hub_find_child(hcd()->self.root_hub, port1) : nullptr;
            if (want ? c && c->state == USB_STATE_CONFIGURED : !c)
                return c;
            msleep(10);
        }
        return nullptr;
    }
    ~ohci_machine()
    {
        if (pdev)
            platform_device_unregister(pdev);
        if (registered)
            platform_driver_unregister(&ohci_hcd_hlwd_driver);
        static_call_update(ppc_get_irq, ppc_no_irq);
        hosted_detach_devices();
        if (hlwd_bounce_pool)
            gen_pool_destroy(hlwd_bounce_pool);
        hlwd_bounce_pool = saved_pool;
        reserved_mem_count = saved_rmem;
    }
};

void with_device(bool stick, std::function<void(ohci_machine &, usb_device *)> body)
{
    run_with_hub([&] {
        test_log::clear();
        ohci_machine m;
        if (stick)
            m.plug_stick(1);
        else
            m.plug_keyboard(1);
        ASSERT_EQ(m.bind(), 0) << test_log::plain();
        usb_device *d = m.child(1);
        ASSERT_TRUE(d) << test_log::plain();
        body(m, d);
    });
}

void inquiry_cbw(u8 *cbw, u32 data_len, u8 alloc)
{
    std::memset(cbw, 0, 31);
    put_unaligned_le32(0x43425355, cbw);
    put_unaligned_le32(0x1234, cbw + 4);
    put_unaligned_le32(data_len, cbw + 8);
    cbw[12] = 0x80;
    cbw[14] = 6;
    cbw[15] = 0x12;
    cbw[19] = alloc;
}

struct waited_urb {
    urb *u = usb_alloc_urb(0, GFP_KERNEL);
    completion done;
    waited_urb() { init_completion(&done); }
    ~waited_urb() { usb_free_urb(u); }
    static void complete_it(urb *x) { complete(&static_cast<waited_urb *>(x->context)->done); }
};

// Queues w's interrupt URB on the keyboard's IN endpoint, which NAKs while no key changes, and
// returns once its TD waits on the schedule (an URB that took the report the keyboard starts
// with, or one just given back, is queued again).
void queue_waiting_report(usb_device *kbd, waited_urb &w, u8 *report)
{
    reinit_completion(&w.done);
    usb_fill_int_urb(w.u, kbd, usb_rcvintpipe(kbd, 1), report, 8, waited_urb::complete_it, &w, 10);
    ASSERT_EQ(usb_submit_urb(w.u, GFP_KERNEL), 0);
    msleep(30);
    if (completion_done(&w.done)) {
        reinit_completion(&w.done);
        ASSERT_EQ(usb_submit_urb(w.u, GFP_KERNEL), 0);
        msleep(30);
    }
    ASSERT_TRUE(w.u->hcpriv);
}

// Plays the controller retiring u's one TD with condition code cc and all its bytes moved: the
// ED skipped first so that the model leaves the TD alone, its head moved past the TD (halted
// after an error, as the controller leaves it), the done head written back with the extra bits
// head_bits; then the interrupt handler's done-list and work steps.  Returns the ED's head
// pointer as the steps left it.
u32 retire_by_hand(ohci_hcd *o, urb *u, u32 cc, u32 head_bits)
{
    auto *priv = static_cast<urb_priv *>(u->hcpriv);
    td *t = priv->tds[0];
    ed *e = priv->edp;
    unsigned long flags;
    spin_lock_irqsave(&o->lock, flags);
    e->hw->hwINFO = cpu_to_le32(le32_to_cpu(e->hw->hwINFO) | ED_SKIP);
    t->hw->hwINFO = cpu_to_le32((le32_to_cpu(t->hw->hwINFO) & ~TD_CC) | TD_CC_INFO(cc));
    t->hw->hwCBP = cpu_to_le32(0);
    t->hw->hwNextTD = cpu_to_le32(0);
    e->hw->hwHeadP = cpu_to_le32((le32_to_cpu(e->hw->hwTailP) & TD_MASK) |
                                 (le32_to_cpu(e->hw->hwHeadP) & ED_C) | (cc ? ED_H : 0));
    o->hcca->done_head = cpu_to_le32(t->td_dma | head_bits);
    update_done_list(o);
    ohci_work(o);
    u32 head = le32_to_cpu(e->hw->hwHeadP);
    spin_unlock_irqrestore(&o->lock, flags);
    return head;
}

} // namespace

TEST(ohci_hlwd, a_low_speed_keyboard_enumerates_and_the_control_list_dance_never_times_out)
{
    with_device(false, [](ohci_machine &m, usb_device *kbd) {
        EXPECT_TRUE(logged("new low-speed USB device number 2 using ohci-hlwd")) << test_log::plain();
        EXPECT_TRUE(logged("New USB device found, idVendor=5749, idProduct=0002")) << test_log::plain();
        EXPECT_EQ(kbd->speed, USB_SPEED_LOW);
        // Every control URB of the enumeration went through the dummy-ED pass, and each pass saw
        // ControlCurrentED read 0 well inside its 10 us.
        EXPECT_EQ(m.priv()->clf_wait_timeouts, 0ul);
        auto *hp = reinterpret_cast<ohci_hlwd_priv *>(m.priv() + 1);
        EXPECT_TRUE(hp->dummy_ed);
        // The Hollywood control word got its OHCI bits.
        EXPECT_EQ(m.ehci.read(0xcc, 4) & 0xe1800u, 0xe1800u);
        EXPECT_TRUE(test_log::warnings().empty()) << test_log::plain();
    });
}

TEST(ohci_hcd, hcca_frame_numbers_advance_one_a_millisecond)
{
    with_device(false, [](ohci_machine &m, usb_device *) {
        u16 a = ohci_frame_no(m.priv());
        u64 t0 = ktime_get_ns();
        msleep(20);
        u16 b = ohci_frame_no(m.priv());
        u64 ms = (ktime_get_ns() - t0) / 1000000;
        int frames = u16(b - a);
        EXPECT_GE(frames, int(ms) - 1);
        EXPECT_LE(frames, int(ms) + 1);
        EXPECT_GE(ms, 20u);
    });
}

TEST(ohci_q, control_urbs_over_4096_bytes_are_refused_and_4096_use_three_tds)
{
    with_device(true, [](ohci_machine &m, usb_device *stick) {
        u8 *buf = static_cast<u8 *>(kmalloc(4097, GFP_KERNEL));
        EXPECT_EQ(usb_control_msg(stick, usb_rcvctrlpipe(stick, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                                  USB_DT_DEVICE << 8, 0, buf, 4097, 1000),
                  -EMSGSIZE);
        // 4096 bytes asked: setup, data and status TDs; the device sends its 32-byte configuration.
        unsigned long before = m.priv()->td_count;
        waited_urb w;
        static u8 setup[8] = {USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, 0, USB_DT_CONFIG, 0, 0, 0x00, 0x10};
        usb_fill_control_urb(w.u, stick, usb_rcvctrlpipe(stick, 0), setup, buf, 4096, waited_urb::complete_it, &w);
        ASSERT_EQ(usb_submit_urb(w.u, GFP_KERNEL), 0);
        EXPECT_EQ(m.priv()->td_count - before, 3ul);
        wait_for_completion(&w.done);
        EXPECT_EQ(w.u->status, 0);
        EXPECT_EQ(w.u->actual_length, 32u);
        EXPECT_EQ(buf[1], USB_DT_CONFIG);
        kfree(buf);
    });
}

TEST(ohci_q, bulk_urbs_take_a_td_per_4096_bytes_plus_the_zero_packet)
{
    with_device(true, [](ohci_machine &m, usb_device *stick) {
        struct {
            u32 len;
            bool zero;
            unsigned tds;
        } cases[] = {{64, false, 2}, // the first URB also makes the ED and its dummy TD
                     {10000, false, 3}, {10048, true, 4}, {10000, true, 3}, {4096, false, 1}, {0, false, 1}};
        for (auto &c : cases) {
            // An OUT pipe the device does not expect data on NAKs: the URB stays queued.
            waited_urb w;
            u8 *buf = static_cast<u8 *>(kmalloc(c.len ? c.len : 1, GFP_KERNEL));
            usb_fill_bulk_urb(w.u, stick, usb_rcvbulkpipe(stick, 1), buf, int(c.len), waited_urb::complete_it, &w);
            if (c.zero)
                w.u->transfer_flags |= URB_ZERO_PACKET;
            unsigned long before = m.priv()->td_count;
            ASSERT_EQ(usb_submit_urb(w.u, GFP_KERNEL), 0) << c.len;
            EXPECT_EQ(m.priv()->td_count - before, c.tds) << c.len << " " << c.zero;
            usb_kill_urb(w.u);
            EXPECT_EQ(w.u->status, -ENOENT) << c.len;
            kfree(buf);
        }
    });
}

TEST(ohci_q, a_bulk_transfer_across_a_page_boundary_reads_the_inquiry_data)
{
    with_device(true, [](ohci_machine &m, usb_device *stick) {
        u8 *cbw = static_cast<u8 *>(kmalloc(31, GFP_KERNEL));
        // A buffer that starts 16 bytes before a page ends (bounced into MEM2 at the same offset
        // or not, the TD spans two pages).
        u8 *pagebuf = static_cast<u8 *>(kmalloc(2 * PAGE_SIZE, GFP_KERNEL));
        u8 *buf = pagebuf + (PAGE_SIZE - (reinterpret_cast<unsigned long>(pagebuf) & (PAGE_SIZE - 1))) - 32;
        inquiry_cbw(cbw, 36, 36);
        int actual = 0;
        ASSERT_EQ(usb_bulk_msg(stick, usb_sndbulkpipe(stick, 2), cbw, 31, &actual, 1000), 0);
        ASSERT_EQ(usb_bulk_msg(stick, usb_rcvbulkpipe(stick, 1), buf, 36, &actual, 1000), 0);
        EXPECT_EQ(actual, 36);
        EXPECT_EQ(buf[1], 0x80);
        EXPECT_EQ(std::memcmp(buf + 8, "wiisim  ", 8), 0);
        u8 *csw = static_cast<u8 *>(kmalloc(13, GFP_KERNEL));
        ASSERT_EQ(usb_bulk_msg(stick, usb_rcvbulkpipe(stick, 1), csw, 13, &actual, 1000), 0);
        EXPECT_EQ(get_unaligned_le32(csw), 0x53425355u);
        // A request the device does not know stalls; the queue goes on after the halt is cleared.
        EXPECT_EQ(usb_control_msg(stick, usb_sndctrlpipe(stick, 0), USB_REQ_SET_DESCRIPTOR, USB_DIR_OUT,
                                  USB_DT_DEVICE << 8, 0, nullptr, 0, 1000),
                  -EPIPE);
        EXPECT_EQ(usb_control_msg(stick, usb_rcvctrlpipe(stick, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                                  USB_DT_DEVICE << 8, 0, csw, 13, 1000),
                  13);
        kfree(csw);
        kfree(pagebuf);
        kfree(cbw);
    });
}

TEST(ohci_q, done_heads_with_bit_0_or_naming_no_td_of_ours)
{
    with_device(false, [](ohci_machine &m, usb_device *kbd) {
        ohci_hcd *o = m.priv();
        waited_urb w;
        u8 *report = static_cast<u8 *>(kmalloc(8, GFP_KERNEL));
        queue_waiting_report(kbd, w, report);
        auto *priv = static_cast<urb_priv *>(w.u->hcpriv);
        ed *e = priv->edp;

        unsigned long flags;
        struct {
            u32 head;
            const char *log;
        } bad[] = {
            {0x13e7ff00, "bad entry 13e7ff00"}, // no TD there
            {e->dummy->td_dma, "bad entry"},    // the ED's dummy: ours, but never queued
            {0xfffffff0, "bad entry fffffff0"},
        };
        for (auto &c : bad) {
            test_log::clear();
            spin_lock_irqsave(&o->lock, flags);
            o->hcca->done_head = cpu_to_le32(c.head);
            update_done_list(o);
            ohci_work(o);
            spin_unlock_irqrestore(&o->lock, flags);
            EXPECT_TRUE(logged(c.log)) << c.head << test_log::plain();
            EXPECT_EQ(o->dl_start, nullptr);
            EXPECT_EQ(w.u->hcpriv, priv); // still queued
        }

        // The controller's write-back of the TD with bit 0 set (another interrupt pending): the
        // walk masks it and the URB completes.
        test_log::clear();
        retire_by_hand(o, w.u, TD_CC_NOERROR, 1);
        wait_for_completion(&w.done);
        EXPECT_EQ(w.u->status, 0);
        EXPECT_EQ(w.u->actual_length, 8u);
        EXPECT_FALSE(logged("bad entry")) << test_log::plain();
        kfree(report);
    });
}

TEST(ohci_hcd, an_unrecoverable_error_kills_the_controller_and_gives_the_urbs_back)
{
    with_device(true, [](ohci_machine &m, usb_device *stick) {
        // A premapped IN buffer whose DMA address lies in MEM1 breaks --usb-strict's rule: the
        // controller stops with an unrecoverable error.
        pages_in high(true, 0), low(false, 0);
        waited_urb w;
        u8 *buf = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
        u8 *cbw = static_cast<u8 *>(kmalloc(31, GFP_KERNEL));
        inquiry_cbw(cbw, 36, 36);
        int actual = 0;
        ASSERT_EQ(usb_bulk_msg(stick, usb_sndbulkpipe(stick, 2), cbw, 31, &actual, 1000), 0);
        usb_fill_bulk_urb(w.u, stick, usb_rcvbulkpipe(stick, 1), high.va(), 64, waited_urb::complete_it,
                          &w);
        w.u->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
        w.u->transfer_dma = dma_addr_t(low.pa());
        ASSERT_EQ(usb_submit_urb(w.u, GFP_KERNEL), 0);
        wait_for_completion(&w.done);
        EXPECT_NE(w.u->status, 0);
        EXPECT_TRUE(logged("OHCI Unrecoverable Error, disabled")) << test_log::plain();
        EXPECT_EQ(m.priv()->rh_state, OHCI_RH_HALTED);
        EXPECT_EQ(m.hcd()->self.root_hub->state, USB_STATE_NOTATTACHED);
        EXPECT_LT(usb_control_msg(stick, usb_rcvctrlpipe(stick, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                                  USB_DT_DEVICE << 8, 0, buf, 18, 1000),
                  0);
        kfree(cbw);
        kfree(buf);
    });
}

TEST(ohci_hcd, the_watchdog_declares_a_controller_dead_whose_done_head_is_never_written_back)
{
    with_device(false, [](ohci_machine &m, usb_device *kbd) {
        waited_urb w;
        u8 *report = static_cast<u8 *>(kmalloc(8, GFP_KERNEL));
        usb_fill_int_urb(w.u, kbd, usb_rcvintpipe(kbd, 1), report, 8, waited_urb::complete_it, &w, 10);
        ASSERT_EQ(usb_submit_urb(w.u, GFP_KERNEL), 0);
        m.ohci.stuck_done_head = true;
        m.ohci.write(sim::ohci::HcInterruptDisable, 4, sim::ohci::INT_WDH);
        u64 t0 = ktime_get_ns();
        wait_for_completion(&w.done);
        u64 ms = (ktime_get_ns() - t0) / 1000000;
        EXPECT_LE(ms, 2u * 275 + 50);
        EXPECT_TRUE(logged("HcDoneHead not written back; disabled")) << test_log::plain();
        EXPECT_EQ(m.priv()->rh_state, OHCI_RH_HALTED);
        kfree(report);
    });
}

TEST(ohci_hcd, fminterval_reading_back_0_is_retried_once_then_init_err)
{
    run_with_hub([] {
        test_log::clear();
        ohci_machine m;
        m.ohci.fminterval_zero = true;
        EXPECT_NE(m.bind(), 0);
        EXPECT_TRUE(logged("init err (")) << test_log::plain();
        EXPECT_EQ(m.ohci.hcr_writes, 2u);
    });
}

TEST(ohci_hlwd, device_tree_refusals_register_nothing)
{
    struct {
        tree_opts o;
        const char *log;
    } cases[] = {{{true, false, false, false}, "requires only 'big-endian-regs'"}, {{false, false, false, true}, "failed to init MEM2 bounce pool"}};
    for (auto &c : cases) {
        run_with_hub([&] {
            test_log::clear();
            ohci_machine m(c.o);
            u32 control_word = m.ehci.read(0xcc, 4);
            EXPECT_NE(m.bind(), 0);
            EXPECT_TRUE(logged(c.log)) << test_log::plain();
            EXPECT_EQ(m.hcd(), nullptr);
            // The EHCI block's Hollywood control word is left as it was.
            EXPECT_EQ(m.ehci.read(0xcc, 4), control_word);
        });
    }
}

TEST(ohci_hcd, a_controller_left_suspended_is_resumed_for_10_ms_and_one_in_reset_waits_50_ms)
{
    struct {
        uint32_t start_state, written;
        u64 min_ms, max_ms;
    } cases[] = {{sim::ohci::HCFS_SUSPEND, sim::ohci::HCFS_RESUME, 10, 49}, {sim::ohci::HCFS_RESET, sim::ohci::HCFS_RESET, 50, 80}};
    for (auto &c : cases) {
        run_with_hub([&] {
            test_log::clear();
            ohci_machine m;
            m.ohci.write(sim::ohci::HcControl, 4, c.start_state);
            m.ohci.first_control = ~0u;
            ASSERT_EQ(m.bind(), 0) << test_log::plain();
            EXPECT_EQ(m.ohci.first_control & sim::ohci::CTL_HCFS, c.written);
            u64 ms = (m.ohci.first_hcr_ns - m.ohci.first_control_ns) / 1000000;
            EXPECT_GE(ms, c.min_ms) << c.start_state;
            EXPECT_LE(ms, c.max_ms) << c.start_state;
            EXPECT_EQ(m.priv()->rh_state, OHCI_RH_RUNNING);
        });
    }
}

TEST(ohci_q, interrupt_eds_are_balanced_over_the_branches_and_a_full_tree_refuses_more)
{
    run_with_hub([] {
        ohci_machine m;
        ASSERT_EQ(m.bind(), 0) << test_log::plain();
        ohci_hcd *o = m.priv();
        std::vector<ed *> eds;
        auto make = [&](unsigned interval, unsigned load) {
            ed *e = ed_alloc(o, GFP_KERNEL);
            EXPECT_TRUE(e);
            e->type = PIPE_INTERRUPT;
            e->interval = u16(interval);
            e->load = u16(load);
            e->hw->hwINFO = cpu_to_le32(ED_SKIP);
            eds.push_back(e);
            return e;
        };
        unsigned long flags;
        spin_lock_irqsave(&o->lock, flags);
        ed *a = make(8, 600), *b = make(8, 600);
        EXPECT_EQ(ed_schedule(o, a), 0);
        EXPECT_EQ(ed_schedule(o, b), 0);
        EXPECT_NE(a->branch, b->branch);
        for (unsigned i = a->branch; i < NUM_INTS; i += 8) {
            EXPECT_EQ(o->load[i], 600u);
            EXPECT_EQ(le32_to_cpu(o->hcca->int_table[i]), a->dma);
        }
        // Fill the other six branches, then one more of 400 us fits nowhere.
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(ed_schedule(o, make(8, 600)), 0);
        ed *c = make(8, 400);
        EXPECT_EQ(ed_schedule(o, c), -ENOSPC);
        // A fast ED of 300 us still fits every branch, linked behind the slower ones.
        ed *fast = make(1, 300);
        EXPECT_EQ(ed_schedule(o, fast), 0);
        EXPECT_EQ(a->ed_next, fast);
        EXPECT_EQ(le32_to_cpu(a->hw->hwNextED), fast->dma);
        for (ed *e : eds)
            if (e != c)
                start_ed_unlink(o, e);
        spin_unlock_irqrestore(&o->lock, flags);
        msleep(5);
        spin_lock_irqsave(&o->lock, flags);
        ohci_work(o);
        EXPECT_EQ(o->ed_rm_list, nullptr);
        for (unsigned i = 0; i < NUM_INTS; i++) {
            EXPECT_EQ(o->load[i], 0u);
            EXPECT_EQ(o->hcca->int_table[i], cpu_to_le32(0));
        }
        for (ed *e : eds)
            ed_free(o, e);
        spin_unlock_irqrestore(&o->lock, flags);
    });
}

TEST(ohci_q, unlinking_one_of_two_bulk_urbs_leaves_the_other_to_complete)
{
    with_device(true, [](ohci_machine &m, usb_device *stick) {
        // Both wait on the IN pipe, which NAKs until a command comes.
        waited_urb first, second;
        u8 *b1 = static_cast<u8 *>(kmalloc(64, GFP_KERNEL)), *b2 = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
        usb_fill_bulk_urb(first.u, stick, usb_rcvbulkpipe(stick, 1), b1, 64, waited_urb::complete_it, &first);
        usb_fill_bulk_urb(second.u, stick, usb_rcvbulkpipe(stick, 1), b2, 64, waited_urb::complete_it, &second);
        ASSERT_EQ(usb_submit_urb(first.u, GFP_KERNEL), 0);
        ASSERT_EQ(usb_submit_urb(second.u, GFP_KERNEL), 0);
        msleep(5);
        EXPECT_EQ(usb_unlink_urb(first.u), -EINPROGRESS);
        wait_for_completion(&first.done);
        EXPECT_EQ(first.u->status, -ECONNRESET);
        EXPECT_EQ(first.u->actual_length, 0u);
        // The ED went back on the bulk list with the other URB.
        u8 *cbw = static_cast<u8 *>(kmalloc(31, GFP_KERNEL));
        inquiry_cbw(cbw, 36, 36);
        int actual = 0;
        ASSERT_EQ(usb_bulk_msg(stick, usb_sndbulkpipe(stick, 2), cbw, 31, &actual, 1000), 0);
        wait_for_completion(&second.done);
        EXPECT_EQ(second.u->status, 0);
        EXPECT_EQ(second.u->actual_length, 36u);
        EXPECT_EQ(std::memcmp(b2 + 8, "wiisim  ", 8), 0);
        kfree(cbw);
        kfree(b1);
        kfree(b2);
    });
}

TEST(ohci_q, the_done_queue_waits_while_wdh_is_set)
{
    with_device(true, [](ohci_machine &m, usb_device *stick) {
        ohci_hcd *o = m.priv();
        // With the line masked nobody acknowledges WDH: the first write-back stays in the HCCA
        // and the next retired TDs pile up in HcDoneHead.
        disable_irq(m.hcd()->irq);
        waited_urb a, b;
        static u8 setup[8] = {USB_DIR_IN, USB_REQ_GET_STATUS, 0, 0, 0, 0, 2, 0};
        u8 *s1 = static_cast<u8 *>(kmalloc(2, GFP_KERNEL)), *s2 = static_cast<u8 *>(kmalloc(2, GFP_KERNEL));
        usb_fill_control_urb(a.u, stick, usb_rcvctrlpipe(stick, 0), setup, s1, 2, waited_urb::complete_it, &a);
        usb_fill_control_urb(b.u, stick, usb_rcvctrlpipe(stick, 0), setup, s2, 2, waited_urb::complete_it, &b);
        ASSERT_EQ(usb_submit_urb(a.u, GFP_KERNEL), 0);
        msleep(5);
        ASSERT_EQ(usb_submit_urb(b.u, GFP_KERNEL), 0);
        msleep(5);
        EXPECT_FALSE(completion_done(&a.done));
        EXPECT_NE(le32_to_cpu(o->hcca->done_head), 0u);
        EXPECT_TRUE(ohci_readl(o, OHCI_INTRSTATUS) & OHCI_INTR_WDH);
        EXPECT_NE(ohci_readl(o, OHCI_DONEHEAD), 0u);
        enable_irq(m.hcd()->irq);
        wait_for_completion(&a.done);
        wait_for_completion(&b.done);
        EXPECT_EQ(a.u->status, 0);
        EXPECT_EQ(b.u->status, 0);
        EXPECT_EQ(b.u->actual_length, 2u);
        kfree(s1);
        kfree(s2);
    });
}

TEST(ohci_q, a_device_that_never_answers_ends_in_etime_and_the_others_go_on)
{
    with_device(true, [](ohci_machine &m, usb_device *stick) {
        // A device record at an address nobody answers on: three errors retire the TD with
        // DEVICENOTRESPONDING.
        usb_device *ghost = usb_alloc_dev(m.hcd()->self.root_hub, &m.hcd()->self, 2);
        ASSERT_TRUE(ghost);
        ghost->devnum = 77;
        ghost->speed = USB_SPEED_FULL;
        ghost->ep0.desc.wMaxPacketSize = cpu_to_le16(64);
        usb_set_device_state(ghost, USB_STATE_ADDRESS);
        u8 *status = static_cast<u8 *>(kmalloc(2, GFP_KERNEL));
        EXPECT_EQ(usb_control_msg(ghost, usb_rcvctrlpipe(ghost, 0), USB_REQ_GET_STATUS, USB_DIR_IN, 0, 0, status, 2,
                                  2000),
                  -ETIME);
        usb_hcd_disable_endpoint(ghost, &ghost->ep0);
        usb_put_dev(ghost);
        EXPECT_EQ(usb_control_msg(stick, usb_rcvctrlpipe(stick, 0), USB_REQ_GET_STATUS, USB_DIR_IN, 0, 0, status, 2,
                                  1000),
                  2);
        kfree(status);
    });
}

TEST(ohci_q, an_unplug_gives_back_every_queued_urb_and_the_eds_go)
{
    with_device(true, [](ohci_machine &m, usb_device *stick) {
        // Two URBs queued on a pipe that NAKs, then the stick is pulled out.
        waited_urb p[2];
        for (auto &q : p) {
            usb_fill_bulk_urb(q.u, stick, usb_rcvbulkpipe(stick, 1), kmalloc(64, GFP_KERNEL), 64,
                              waited_urb::complete_it, &q);
            q.u->transfer_flags |= URB_FREE_BUFFER;
            ASSERT_EQ(usb_submit_urb(q.u, GFP_KERNEL), 0);
        }
        msleep(10);
        m.unplug(1);
        for (auto &q : p) {
            wait_for_completion(&q.done);
            EXPECT_TRUE(q.u->status == -ESHUTDOWN || q.u->status == -ENOENT || q.u->status == -ETIME ||
                        q.u->status == -EPROTO)
                << q.u->status;
        }
        EXPECT_TRUE(m.child(1, false) == nullptr);
        EXPECT_TRUE(logged("USB disconnect, device number 2")) << test_log::plain();
        // Every ED of the stick left the schedule and was freed with its endpoint.
        for (int t = 0; t < 100 && !list_empty(&m.priv()->eds_in_use); t++)
            msleep(10);
        EXPECT_TRUE(list_empty(&m.priv()->eds_in_use));
        EXPECT_EQ(m.priv()->ed_rm_list, nullptr);
        EXPECT_EQ(m.priv()->ed_controltail, nullptr);
        EXPECT_EQ(m.priv()->ed_bulktail, nullptr);
        // A new stick enumerates as the next number.
        m.plug_stick(1);
        usb_device *again = m.child(1);
        ASSERT_TRUE(again) << test_log::plain();
        EXPECT_TRUE(logged("new full-speed USB device number 3 using ohci-hlwd")) << test_log::plain();
    });
}

TEST(ohci_q, condition_codes_give_their_statuses_and_a_halted_ed_is_cleared_for_the_next_urb)
{
    with_device(false, [](ohci_machine &m, usb_device *kbd) {
        ohci_hcd *o = m.priv();
        // The standard's condition codes with the status each gives an URB (a data underrun is
        // success unless short transfers are refused; the two not-accessed codes leave the URB
        // as finished without error).
        struct {
            u32 cc;
            bool short_not_ok;
            int status;
        } cases[] = {{0, false, 0},         {1, false, -EILSEQ},  {2, false, -EPROTO},    {3, false, -EILSEQ},
                     {4, false, -EPIPE},    {5, false, -ETIME},   {6, false, -EPROTO},    {7, false, -EPROTO},
                     {8, false, -EOVERFLOW}, {9, false, 0},       {9, true, -EREMOTEIO},  {10, false, -EIO},
                     {11, false, -EIO},     {12, false, -ECOMM},  {13, false, -ENOSR},    {14, false, 0},
                     {15, false, 0}};
        waited_urb w;
        u8 *report = static_cast<u8 *>(kmalloc(8, GFP_KERNEL));
        for (auto &c : cases) {
            queue_waiting_report(kbd, w, report);
            if (c.short_not_ok)
                w.u->transfer_flags |= URB_SHORT_NOT_OK;
            u32 head = retire_by_hand(o, w.u, c.cc, 0);
            wait_for_completion(&w.done);
            EXPECT_EQ(w.u->status, c.status) << "cc " << c.cc;
            // The halt the error left is cleared before the URB is given back.
            EXPECT_EQ(head & ED_H, 0u) << "cc " << c.cc;
            w.u->transfer_flags &= ~URB_SHORT_NOT_OK;
        }
        // The queue goes on: a key press reaches the next URB.
        auto *hid = static_cast<sim::usb_hid *>(m.devs[0].get());
        reinit_completion(&w.done);
        usb_fill_int_urb(w.u, kbd, usb_rcvintpipe(kbd, 1), report, 8, waited_urb::complete_it, &w, 10);
        ASSERT_EQ(usb_submit_urb(w.u, GFP_KERNEL), 0);
        hid->key(0x04, true);
        wait_for_completion(&w.done);
        EXPECT_EQ(w.u->status, 0);
        EXPECT_EQ(w.u->actual_length, 8u);
        EXPECT_EQ(report[2], 0x04);
        EXPECT_FALSE(logged("bad entry")) << test_log::plain();
        kfree(report);
    });
}

TEST(ohci_hcd, the_watchdog_declares_a_controller_dead_whose_frame_counter_stalls)
{
    with_device(false, [](ohci_machine &m, usb_device *kbd) {
        waited_urb w;
        u8 *report = static_cast<u8 *>(kmalloc(8, GFP_KERNEL));
        queue_waiting_report(kbd, w, report);
        // The controller stops counting frames behind the driver's back (it leaves the
        // operational state); the keyboard's port stays enabled and not suspended.
        u64 t0 = ktime_get_ns();
        m.ohci.write(sim::ohci::HcControl, 4,
                     (m.ohci.read(sim::ohci::HcControl, 4) & ~sim::ohci::CTL_HCFS) | sim::ohci::HCFS_SUSPEND);
        u16 frame = ohci_frame_no(m.priv());
        wait_for_completion(&w.done);
        u64 ms = (ktime_get_ns() - t0) / 1000000;
        EXPECT_LE(ms, 2u * 275 + 50);
        EXPECT_EQ(ohci_frame_no(m.priv()), frame);
        EXPECT_NE(w.u->status, 0);
        EXPECT_TRUE(logged("frame counter not updating; disabled")) << test_log::plain();
        EXPECT_FALSE(logged("HcDoneHead not written back")) << test_log::plain();
        EXPECT_EQ(m.priv()->rh_state, OHCI_RH_HALTED);
        kfree(report);
    });
}

TEST(ohci_q, interrupt_urbs_switch_the_periodic_list_and_a_full_tree_refuses_them)
{
    with_device(false, [](ohci_machine &m, usb_device *kbd) {
        ohci_hcd *o = m.priv();
        // Enumeration used only the control list.
        EXPECT_EQ(ohci_readl(o, OHCI_CONTROL) & OHCI_CTRL_PLE, 0u);
        waited_urb w;
        u8 *report = static_cast<u8 *>(kmalloc(8, GFP_KERNEL));
        queue_waiting_report(kbd, w, report);
        ed *e = static_cast<urb_priv *>(w.u->hcpriv)->edp;
        EXPECT_TRUE(ohci_readl(o, OHCI_CONTROL) & OHCI_CTRL_PLE);
        // The only periodic ED heads every branch of its interval from its own.
        ASSERT_GT(e->interval, 0u);
        for (unsigned i = e->branch; i < NUM_INTS; i += e->interval)
            EXPECT_EQ(le32_to_cpu(o->hcca->int_table[i]), e->dma) << i;
        usb_kill_urb(w.u);
        EXPECT_EQ(w.u->status, -ENOENT);
        // The last periodic request gone, the periodic list is off again.
        EXPECT_EQ(ohci_readl(o, OHCI_CONTROL) & OHCI_CTRL_PLE, 0u);
        for (int t = 0; t < 100 && e->state != ED_IDLE; t++)
            msleep(1);
        EXPECT_EQ(e->state, ED_IDLE);

        // A skipped ED of 900 us in every frame fills the tree: the keyboard's URB is refused at
        // submission, and taken again once the room is back.
        unsigned long flags;
        spin_lock_irqsave(&o->lock, flags);
        ed *full = ed_alloc(o, GFP_ATOMIC);
        ASSERT_TRUE(full);
        full->type = PIPE_INTERRUPT;
        full->interval = 1;
        full->load = 900;
        full->hw->hwINFO = cpu_to_le32(ED_SKIP);
        EXPECT_EQ(ed_schedule(o, full), 0);
        spin_unlock_irqrestore(&o->lock, flags);
        reinit_completion(&w.done);
        usb_fill_int_urb(w.u, kbd, usb_rcvintpipe(kbd, 1), report, 8, waited_urb::complete_it, &w, 10);
        EXPECT_EQ(usb_submit_urb(w.u, GFP_KERNEL), -ENOSPC);
        EXPECT_FALSE(w.u->hcpriv);
        spin_lock_irqsave(&o->lock, flags);
        start_ed_unlink(o, full);
        spin_unlock_irqrestore(&o->lock, flags);
        msleep(5);
        spin_lock_irqsave(&o->lock, flags);
        ohci_work(o);
        EXPECT_EQ(full->state, ED_IDLE);
        ed_free(o, full);
        spin_unlock_irqrestore(&o->lock, flags);
        queue_waiting_report(kbd, w, report);
        usb_kill_urb(w.u);
        EXPECT_EQ(w.u->status, -ENOENT);
        kfree(report);
    });
}

// The OHCI controller through the machine's bus, with the ports given to it by the EHCI
// controller's cleared configure flag: registers, frames and the HCCA, the root hub's ports,
// EDs and general TDs in guest memory as OpenHCI 1.0a lays them out, the done queue, the
// interrupt tree, and the Hollywood driver's dummy-ED wait on the control list.
#include <gtest/gtest.h>

#include "tests/sim/machine/usb_fixture.h"

using namespace usbtest;

namespace {

constexpr uint32_t ed0 = sched + 0x400, ed_in = sched + 0x800, ed_out = sched + 0xa00, ed_int = sched + 0xc00;

// The device on port 1: reset, address `a`, configuration 1, through a control ED.
void enumerate(usb_fixture &f, uint8_t a, bool low, unsigned mps0)
{
    EXPECT_EQ(f.ohci_port_reset(1) & 0x3, 0x3u) << "connected and enabled";
    auto r = f.ohci_control(ed0, usb_fixture::ed_info(0, 0, mps0, low), {0x80, 6, 0, 1, 0, 0, 64, 0}, 64);
    ASSERT_EQ(r.in.size(), 18u);
    EXPECT_EQ(r.codes, (std::vector<unsigned>{0, 0, 0})) << "short data ends the TD under buffer rounding";
    r = f.ohci_control(ed0, usb_fixture::ed_info(0, 0, mps0, low), {0x00, 5, a, 0, 0, 0, 0, 0}, 0);
    ASSERT_EQ(r.codes, (std::vector<unsigned>{0, 0}));
    r = f.ohci_control(ed0, usb_fixture::ed_info(a, 0, mps0, low), {0x00, 9, 1, 0, 0, 0, 0, 0}, 0);
    ASSERT_EQ(r.codes, (std::vector<unsigned>{0, 0}));
}

} // namespace

TEST(ohci, registers_after_reset_and_an_instant_software_reset)
{
    usb_fixture f;
    EXPECT_EQ(f.orr(ohci::HcRevision), 0x10u);
    EXPECT_EQ(f.orr(ohci::HcControl) & ohci::CTL_HCFS, ohci::HCFS_RESET);
    EXPECT_EQ(f.orr(ohci::HcFmInterval), 0x2edfu);
    EXPECT_EQ(f.orr(ohci::HcLSThreshold), 0x628u);
    uint32_t a = f.orr(ohci::HcRhDescriptorA);
    EXPECT_EQ(a & 0xff, 4u) << "ports";
    EXPECT_EQ(a & 0x300, 0x100u) << "per-port power switching";
    // Descriptor A keeps what is written in its fields, B all of it; HCR leaves the root hub.
    f.ow(ohci::HcRhDescriptorA, (a & ~0x1000u) | 0x800);
    f.ow(ohci::HcRhDescriptorB, 0xffff0000);
    f.ow(ohci::HcFmInterval, 0x27782edf);
    f.ow(ohci::HcCommandStatus, ohci::CS_HCR);
    EXPECT_EQ(f.orr(ohci::HcCommandStatus), 0u);
    EXPECT_EQ(f.orr(ohci::HcControl) & ohci::CTL_HCFS, ohci::HCFS_SUSPEND);
    EXPECT_EQ(f.orr(ohci::HcFmInterval), 0x2edfu);
    EXPECT_EQ(f.orr(ohci::HcRhDescriptorA), (a & ~0x1000u) | 0x800);
    EXPECT_EQ(f.orr(ohci::HcRhDescriptorB), 0xffff0000u);
    f.ow(ohci::HcHCCA, 0xffffffff);
    EXPECT_EQ(f.orr(ohci::HcHCCA), 0xffffff00u) << "256-byte alignment";
    uint32_t v = 0;
    EXPECT_TRUE(f.m->mmio_read(f.ohci_base + 0x64, 4, v));
    EXPECT_EQ(v, 0xffffffffu) << "no register";
}

TEST(ohci, frames_put_their_numbers_in_the_hcca_every_millisecond)
{
    usb_fixture f;
    f.ohci_start(ohci::INT_MIE | ohci::INT_SF);
    f.advance_us(1);
    uint32_t first = f.orr(ohci::HcFmNumber);
    EXPECT_EQ(f.r32(usb_fixture::hcca + 0x80) & 0xffff, first);
    EXPECT_TRUE(f.orr(ohci::HcInterruptStatus) & ohci::INT_SF);
    EXPECT_TRUE(f.m->usb_ohci().irq.level());
    for (unsigned ms = 1; ms <= 5; ms++) {
        f.advance_us(1000);
        EXPECT_EQ(f.orr(ohci::HcFmNumber), first + ms);
        EXPECT_EQ(f.r32(usb_fixture::hcca + 0x80), first + ms) << "the frame number, its pad 0";
    }
    uint32_t remaining = f.orr(ohci::HcFmRemaining) & 0x3fff;
    EXPECT_LE(remaining, 0x2edfu);
    f.ow(ohci::HcInterruptStatus, ohci::INT_SF);
    EXPECT_FALSE(f.m->usb_ohci().irq.level());
    // Out of the operational state the frames stop.
    f.ow(ohci::HcControl, ohci::HCFS_SUSPEND);
    uint32_t n = f.orr(ohci::HcFmNumber);
    f.advance_us(5000);
    EXPECT_EQ(f.orr(ohci::HcFmNumber), n);
}

TEST(ohci, root_hub_ports_reset_in_10_ms_and_report_their_changes)
{
    usb_fixture f;
    f.attach(1, usb_attachment::kind::keyboard, usb_speed::low);
    f.ohci_start();
    EXPECT_EQ(f.port_status(1) & 0x10301, 0x10301u) << "connected, powered, low speed, connect change";
    EXPECT_TRUE(f.orr(ohci::HcInterruptStatus) & ohci::INT_RHSC);
    f.write_port_status(1, 0x10000);
    f.write_port_status(1, 0x10); // SetPortReset
    EXPECT_EQ(f.port_status(1) & 0x13, 0x11u) << "resetting, not enabled";
    f.advance_us(9990);
    EXPECT_EQ(f.port_status(1) & 0x100000, 0u);
    f.advance_us(20);
    EXPECT_EQ(f.port_status(1) & 0x100013, 0x100003u) << "reset done: PRSC and PES";
    // Enabling or resetting a port with nothing on it reports a connect change instead.
    f.write_port_status(2, 0x10);
    EXPECT_EQ(f.port_status(2) & 0x10013, 0x10000u);
    // Power off (per-port control): the device goes out of sight.
    f.write_port_status(1, 0x200);
    EXPECT_EQ(f.port_status(1) & 0x10103, 0x10000u);
}

TEST(ohci, the_dummy_ed_wait_of_the_hollywood_driver_ends_within_10_us)
{
    usb_fixture f;
    f.attach(1, usb_attachment::kind::storage, usb_speed::full);
    f.ohci_start();
    enumerate(f, 1, false, 64);
    // The control list stopped part-way: CLE off with ControlCurrentED on a live ED.
    f.ow(ohci::HcControl, f.orr(ohci::HcControl) & ~ohci::CTL_CLE);
    f.ow(ohci::HcControlCurrentED, ed0);
    // The driver's dance: a dummy ED (head = tail), CLE, CLF, then poll ControlCurrentED.
    const uint32_t dummy_ed = sched + 0x600, dummy_td = sched + 0x680;
    f.put_ed(dummy_ed, 1u << 11, dummy_td, dummy_td, 0);
    uint32_t head = f.orr(ohci::HcControlHeadED), control = f.orr(ohci::HcControl);
    f.ow(ohci::HcControlHeadED, dummy_ed);
    f.ow(ohci::HcControl, control | ohci::CTL_CLE);
    f.ow(ohci::HcCommandStatus, ohci::CS_CLF);
    unsigned waited = 0;
    while (f.orr(ohci::HcControlCurrentED) != 0 && waited < 10) {
        f.advance_us(1);
        waited++;
    }
    EXPECT_EQ(f.orr(ohci::HcControlCurrentED), 0u) << "after " << waited << " us";
    EXPECT_LE(waited, 1u);
    f.ow(ohci::HcControl, control);
    f.ow(ohci::HcControlHeadED, head);
    // The real list still works afterwards.
    auto r = f.ohci_control(ed0, usb_fixture::ed_info(1, 0, 64, false), {0x80, 8, 0, 0, 0, 0, 1, 0}, 1);
    EXPECT_EQ(r.in, bytes{1}) << "GET_CONFIGURATION";
}

TEST(ohci, a_td_buffer_crosses_into_the_page_of_its_end)
{
    usb_fixture f;
    f.attach(1, usb_attachment::kind::storage, usb_speed::full, 64);
    f.ohci_start();
    enumerate(f, 1, false, 64);
    // BOT on the bulk list: CBW out, a block in whose buffer starts 0x100 before the end of one
    // page and ends in another (not the next) page, CSW in.
    const uint32_t t_cbw = ed_out + 0x40, out_dummy = ed_out + 0x80;
    const uint32_t t_data = ed_in + 0x40, t_csw = ed_in + 0x60, in_dummy = ed_in + 0x80;
    const uint32_t page_a = buffers + 0x20000, page_b = buffers + 0x35000;
    f.put(buffers + 0x8000, cbw(9, 512, true, read10(5, 1)));
    f.put_td(t_cbw, DP_OUT, -1, buffers + 0x8000, buffers + 0x8000 + 30, out_dummy);
    f.put_td(t_data, DP_IN, -1, page_a + 0xf00, page_b + 0xff, t_csw);
    f.put_td(t_csw, DP_IN, -1, buffers + 0x9000, buffers + 0x9000 + 12, in_dummy);
    f.put_ed(ed_out, usb_fixture::ed_info(1, 2, 64, false, 1), out_dummy, t_cbw, ed_in);
    f.put_ed(ed_in, usb_fixture::ed_info(1, 1, 64, false, 2), in_dummy, t_data, 0);
    f.ow(ohci::HcBulkHeadED, ed_out);
    f.ow(ohci::HcControl, f.orr(ohci::HcControl) | ohci::CTL_BLE);
    f.ow(ohci::HcCommandStatus, ohci::CS_BLF);
    ASSERT_TRUE(f.wait([&] { return (f.r32(ed_in + 8) & ~0xfu) == in_dummy || f.r32(ed_in + 8) & 1; }, 50));
    EXPECT_EQ(usb_fixture::cc(f.r32(t_data)), 0u);
    EXPECT_EQ(f.r32(t_data + 4), 0u) << "all of it moved";
    bytes block = image_bytes(f.images[0], 5 * 512, 512);
    EXPECT_EQ(f.get(page_a + 0xf00, 256), bytes(block.begin(), block.begin() + 256));
    EXPECT_EQ(f.get(page_b, 256), bytes(block.begin() + 256, block.end()));
    bytes csw = f.get(buffers + 0x9000, 13);
    EXPECT_EQ(le32(csw, 0), 0x53425355u);
    EXPECT_EQ(le32(csw, 8), 0u);
    // The ED's toggle carry: 8 data packets and the CSW, odd.
    EXPECT_EQ(f.r32(ed_in + 8) & 2, 2u);
    EXPECT_EQ(f.r32(ed_out + 8) & 2, 2u) << "one CBW packet";
}

TEST(ohci, the_done_queue_waits_while_wdh_is_set_and_marks_other_interrupts_in_bit_0)
{
    usb_fixture f;
    f.attach(1, usb_attachment::kind::storage, usb_speed::full);
    f.ohci_start(ohci::INT_MIE | ohci::INT_WDH);
    enumerate(f, 1, false, 64);
    // Two GET_STATUS transfers on the control list, each retired TD with delay interrupt 0.
    uint32_t first_done = 0;
    ASSERT_TRUE(f.wait([&] { return f.orr(ohci::HcInterruptStatus) & ohci::INT_WDH; }, 5));
    first_done = f.r32(usb_fixture::hcca + 0x84);
    EXPECT_EQ(first_done & 1, 0u) << "SF is not enabled: nothing else pending";
    // WDH stays set: the next transfer's TDs wait in HcDoneHead.
    auto r = f.ohci_control(ed0, usb_fixture::ed_info(1, 0, 64, false), {0x80, 0, 0, 0, 0, 0, 2, 0}, 2);
    EXPECT_EQ(r.in, (bytes{0, 0}));
    f.advance_us(3000);
    EXPECT_EQ(f.r32(usb_fixture::hcca + 0x84), first_done) << "held while WDH is set";
    uint32_t held = f.orr(ohci::HcDoneHead);
    EXPECT_NE(held, 0u);
    // Clearing WDH lets it out at the next frame, with bit 0 set: SF is now enabled and pending.
    f.ow(ohci::HcInterruptEnable, ohci::INT_SF);
    f.ow(ohci::HcInterruptStatus, ohci::INT_WDH);
    f.advance_us(1001);
    EXPECT_EQ(f.r32(usb_fixture::hcca + 0x84), held | 1);
    EXPECT_EQ(f.orr(ohci::HcDoneHead), 0u);
    // The done queue is linked through the TDs, last retired first: status, data, setup.
    uint32_t td = held & ~0xfu;
    std::vector<unsigned> dp;
    for (int i = 0; i < 3 && td; i++) {
        dp.push_back(f.r32(td) >> 19 & 3);
        td = f.r32(td + 8) & ~0xfu;
    }
    EXPECT_EQ(dp, (std::vector<unsigned>{DP_OUT, DP_IN, DP_SETUP}));
}

TEST(ohci, an_interrupt_ed_in_the_tree_polls_the_keyboard_in_its_frames)
{
    usb_fixture f;
    f.attach(1, usb_attachment::kind::keyboard, usb_speed::low);
    f.ohci_start();
    enumerate(f, 2, true, 8);
    auto r = f.ohci_control(ed0, usb_fixture::ed_info(2, 0, 8, true), {0x21, 0x0a, 0, 0, 0, 0, 0, 0}, 0);
    ASSERT_EQ(r.codes, (std::vector<unsigned>{0, 0})) << "SET_IDLE 0";
    // The ED hangs from branches 3, 11, 19 and 27 of the interrupt table (every 8 frames).
    const uint32_t k1 = ed_int + 0x40, k2 = ed_int + 0x60, dummy = ed_int + 0x80;
    f.put_td(k1, DP_IN, -1, buffers + 0xa000, buffers + 0xa007, k2, 0, true);
    f.put_td(k2, DP_IN, -1, buffers + 0xa020, buffers + 0xa027, dummy, 0, true);
    f.put_ed(ed_int, usb_fixture::ed_info(2, 1, 8, true, 2), dummy, k1, 0);
    for (unsigned b = 3; b < 32; b += 8)
        f.w32(usb_fixture::hcca + 4 * b, ed_int);
    f.ow(ohci::HcControl, f.orr(ohci::HcControl) | ohci::CTL_PLE);
    ASSERT_TRUE(f.wait([&] { return (f.r32(ed_int + 8) & ~0xfu) == k2; }, 10));
    EXPECT_EQ(f.orr(ohci::HcFmNumber) % 8, 3u) << "retired in one of its frames";
    EXPECT_EQ(f.get(buffers + 0xa000, 8), bytes(8, 0));
    f.advance_us(30000);
    EXPECT_EQ(f.r32(ed_int + 8) & ~0xfu, k2) << "NAKed meanwhile";
    EXPECT_EQ(usb_fixture::cc(f.r32(k2)), 15u) << "not accessed: NAKs write nothing";
    f.m->usb_hid_at(1)->key(0x04, true);
    ASSERT_TRUE(f.wait([&] { return (f.r32(ed_int + 8) & ~0xfu) == dummy; }, 10));
    EXPECT_EQ(f.orr(ohci::HcFmNumber) % 8, 3u);
    EXPECT_EQ(f.get(buffers + 0xa020, 8), (bytes{0, 0, 0x04, 0, 0, 0, 0, 0}));
}

TEST(ohci, strict_mode_and_addresses_outside_ram_are_unrecoverable_errors)
{
    struct guest_buffer {
        const char *name;
        bool strict;
        uint32_t hcca, data;
        bool error;
        const char *note;
    } cases[] = {
        {"IN data in MEM1, strict", true, usb_fixture::hcca, mem1_buffer, true, "IN data below MEM2"},
        {"IN data not aligned, strict", true, usb_fixture::hcca, buffers + 0x104, true, "not aligned to 32 bytes"},
        {"IN data in MEM1", false, usb_fixture::hcca, mem1_buffer, false, nullptr},
        {"the HCCA outside RAM", false, 0x02000000, buffers + 0x100, true, "the HCCA is outside RAM"},
    };
    for (const guest_buffer &c : cases) {
        usb_fixture f(c.strict);
        f.attach(1, usb_attachment::kind::storage, usb_speed::full);
        f.ohci_start();
        EXPECT_EQ(f.ohci_port_reset(1) & 3, 3u);
        f.ow(ohci::HcHCCA, c.hcca);
        testing::internal::CaptureStderr();
        const uint32_t setup = ed0 + 0x100, data = setup + 0x20, status = data + 0x20, dummy = status + 0x20;
        f.put(buffers, {0x80, 6, 0, 1, 0, 0, 18, 0});
        f.put_td(setup, DP_SETUP, 0, buffers, buffers + 7, data);
        f.put_td(data, DP_IN, 1, c.data, c.data + 17, status);
        f.put_td(status, DP_OUT, 1, 0, 0, dummy);
        f.put_ed(ed0, usb_fixture::ed_info(0, 0, 64, false), dummy, setup, 0);
        f.ow(ohci::HcControlHeadED, ed0);
        f.ow(ohci::HcControl, f.orr(ohci::HcControl) | ohci::CTL_CLE);
        f.ow(ohci::HcCommandStatus, ohci::CS_CLF);
        f.advance_us(5000);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(bool(f.orr(ohci::HcInterruptStatus) & ohci::INT_UE), c.error) << c.name;
        if (c.note) {
            EXPECT_NE(err.find(c.note), std::string::npos) << c.name << ": " << err;
            uint32_t n = f.orr(ohci::HcFmNumber);
            f.advance_us(3000);
            EXPECT_EQ(f.orr(ohci::HcFmNumber), n) << c.name << ": stopped";
            EXPECT_TRUE(f.m->usb_ohci().irq.level()) << c.name;
        } else {
            EXPECT_EQ(f.get(c.data, 2), (bytes{18, 1})) << c.name;
        }
    }
}

TEST(ohci, misprogrammed_lists_are_cut_and_buffers_that_end_before_they_start_are_empty)
{
    usb_fixture f;
    f.attach(1, usb_attachment::kind::storage, usb_speed::full);
    f.ohci_start();
    enumerate(f, 1, false, 64);
    // An ED whose TD ends before it starts: a zero-length packet, the TD retired.
    const uint32_t td = ed0 + 0x100, dummy = td + 0x20;
    f.put(buffers, {0x00, 9, 1, 0, 0, 0, 0, 0});
    f.put_td(td, DP_IN, 1, buffers + 0x200, buffers + 0x100, dummy); // the status stage of nothing
    f.put_ed(ed0, usb_fixture::ed_info(1, 0, 64, false), dummy, td, 0);
    testing::internal::CaptureStderr();
    f.ow(ohci::HcControlHeadED, ed0);
    f.ow(ohci::HcControl, f.orr(ohci::HcControl) | ohci::CTL_CLE);
    f.ow(ohci::HcCommandStatus, ohci::CS_CLF);
    f.advance_us(3000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("a TD whose buffer ends before it starts is taken as empty"), std::string::npos) << err;
    EXPECT_EQ(f.r32(ed0 + 8) & ~0xfu, dummy) << "retired";
    // Lists that never end: an ED linked to itself on the control list and in the tree.
    const uint32_t loop = ed0 + 0x200;
    f.put_ed(loop, usb_fixture::ed_info(1, 0, 64, false), loop + 0x40, loop + 0x40, loop);
    for (unsigned b = 0; b < 32; b++)
        f.w32(usb_fixture::hcca + 4 * b, loop);
    testing::internal::CaptureStderr();
    f.ow(ohci::HcControlHeadED, loop);
    f.ow(ohci::HcControlCurrentED, 0);
    f.ow(ohci::HcControl, f.orr(ohci::HcControl) | ohci::CTL_PLE);
    f.ow(ohci::HcCommandStatus, ohci::CS_CLF);
    uint32_t n = f.orr(ohci::HcFmNumber);
    f.advance_us(5000);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.orr(ohci::HcFmNumber) - n, 5u) << "frames go on";
    EXPECT_NE(err.find("interrupt list: no end within 1024 EDs"), std::string::npos) << err;
    EXPECT_NE(err.find("control or bulk list: no end within 1024 EDs"), std::string::npos) << err;
    EXPECT_FALSE(f.orr(ohci::HcInterruptStatus) & ohci::INT_UE);
}

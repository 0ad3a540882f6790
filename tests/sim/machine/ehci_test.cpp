// The EHCI controller through the machine's bus, with devices on its ports: registers and
// their timing, the ports' reset by speed and their hand-over to the companion, and schedules in
// guest memory as EHCI 1.0 lays them out (queue heads, qTDs, the frame list), run against the
// device models.  Expected figures come from EHCI 1.0, USB 2.0 chapter 9 and the bulk-only
// transport.
#include <gtest/gtest.h>

#include "tests/sim/machine/usb_fixture.h"

using namespace usbtest;

namespace {

constexpr uint32_t qh0 = sched + 0x100, qh_out = sched + 0x140, qh_in = sched + 0x180;

const bytes get_device_64 = {0x80, 6, 0, 1, 0, 0, 64, 0};
bytes set_address(uint8_t a) { return {0x00, 5, a, 0, 0, 0, 0, 0}; }
const bytes set_configuration_1 = {0x00, 9, 1, 0, 0, 0, 0, 0};

// The device on port 1 reset and a control queue head for address 0 on the ring.
void reset_with_queue_at_0(usb_fixture &f)
{
    ASSERT_TRUE(f.ehci_port_reset(1) & PS_PE);
    f.put_qh(qh0, 0, usb_fixture::info1(0, 0, 64, true), 1u << 30, 1);
    f.ehci_link(qh0);
}

// The device on port 1 reset, addressed and configured through the control queue head.
void enumerate(usb_fixture &f, uint8_t address)
{
    reset_with_queue_at_0(f);
    auto r = f.ehci_control(qh0, get_device_64, 64);
    ASSERT_EQ(r.in.size(), 18u);
    r = f.ehci_control(qh0, set_address(address), 0);
    ASSERT_FALSE(r.status & (QTD_ACTIVE | QTD_HALTED));
    f.w32(qh0 + 4, usb_fixture::info1(address, 0, 64, true));
    r = f.ehci_control(qh0, set_configuration_1, 0);
    ASSERT_FALSE(r.status & (QTD_ACTIVE | QTD_HALTED));
}

// Bulk queue heads of the disk at `address`: OUT endpoint 2, IN endpoint 1, toggles kept by the
// queue heads, NAK reload 4.
void bulk_queues(usb_fixture &f, uint8_t address)
{
    f.put_qh(qh_out, 0, usb_fixture::info1(address, 2, 512, false, 4), 1u << 30, 1);
    f.put_qh(qh_in, 0, usb_fixture::info1(address, 1, 512, false, 4), 1u << 30, 1);
    f.ehci_link(qh_out);
    f.ehci_link(qh_in);
}

// A READ command on the bulk queue heads: the CBW's qTD (qo), the data's (qi, `len` bytes at
// `data`) and, unless `csw` is false, the CSW's (qc).  The qTDs' own toggles are all 0: the
// queue heads keep theirs.
constexpr uint32_t qo = sched + 0x2000, qi = qo + 0x40, qc = qo + 0x80;
constexpr uint32_t cbw_buf = buffers + 0x8000, csw_buf = buffers + 0x9000, data_buf = buffers + 0x10000;
void queue_read(usb_fixture &f, uint32_t tag, uint32_t lba, uint16_t blocks, uint32_t len, bool csw = true)
{
    f.put(cbw_buf, cbw(tag, len, true, read10(lba, blocks)));
    f.put_qtd(qo, 1, 1, PID_OUT, 31, cbw_buf, false, false);
    f.put_qtd(qi, csw ? qc : 1, 1, PID_IN, len, data_buf, false, false);
    if (csw)
        f.put_qtd(qc, 1, 1, PID_IN, 13, csw_buf, false, true);
    f.w32(qh_in + 16, qi);
    f.w32(qh_out + 16, qo);
}

} // namespace

TEST(ehci, registers_reset_and_run_and_halt_at_microframe_boundaries)
{
    usb_fixture f;
    // The capability words field by field, from the fields' places in the EHCI 1.0 register
    // layout: CAPLENGTH byte 0 and HCIVERSION bytes 2-3 of the first word; HCSPARAMS N_PORTS
    // 3:0, PPC 4, port routing rules 7, N_PCC 11:8, N_CC 15:12, P_INDICATOR 16, debug port
    // 23:20; HCCPARAMS 64-bit 0, programmable frame list 1, park 2, isochronous threshold 7:4.
    uint32_t cap = f.er(0x00), hcs = f.er(0x04), hcc = f.er(0x08);
    EXPECT_EQ(cap & 0xff, 0x10u) << "CAPLENGTH";
    EXPECT_EQ(cap >> 16, 0x0100u) << "HCIVERSION 1.00";
    EXPECT_EQ(hcs & 0xf, 4u) << "N_PORTS";
    EXPECT_EQ(hcs >> 4 & 1, 1u) << "PPC: ports have power switches";
    EXPECT_EQ(hcs >> 7 & 1, 0u) << "no port routing rules";
    EXPECT_EQ(hcs >> 8 & 0xf, 4u) << "N_PCC: 4 ports per companion";
    EXPECT_EQ(hcs >> 12 & 0xf, 1u) << "N_CC: one companion controller";
    EXPECT_EQ(hcs >> 16 & 1, 0u) << "no port indicators";
    EXPECT_EQ(hcs >> 20 & 0xf, 0u) << "no debug port";
    EXPECT_EQ(hcs & ~0x00f1ff9fu, 0u) << "reserved bits";
    EXPECT_GE((hcs >> 12 & 0xf) * (hcs >> 8 & 0xf), hcs & 0xf) << "the companions serve every port";
    EXPECT_EQ(hcc & 1, 0u) << "32-bit addresses";
    EXPECT_EQ(hcc >> 1 & 1, 0u) << "a fixed 1024-frame list";
    EXPECT_EQ(hcc >> 2 & 1, 0u) << "no park";
    EXPECT_EQ(hcc >> 4 & 0xf, 0u) << "isochronous threshold";
    EXPECT_EQ(hcc, 0u);
    EXPECT_EQ(f.er(ehci::USBCMD), 0x00080000u) << "threshold of 8 microframes";
    EXPECT_EQ(f.er(ehci::USBSTS), ehci::STS_HALTED);
    EXPECT_EQ(f.er(ehci::CONFIGFLAG), 0u);
    // The Hollywood word at 0xcc keeps what is written, across a controller reset.
    f.ew(ehci::hollywood_control, 0x8000);
    f.ew(ehci::USBCMD, ehci::CMD_RESET);
    EXPECT_EQ(f.er(ehci::USBCMD) & ehci::CMD_RESET, ehci::CMD_RESET);
    f.advance_us(999);
    EXPECT_EQ(f.er(ehci::USBCMD) & ehci::CMD_RESET, ehci::CMD_RESET);
    f.advance_us(2);
    EXPECT_EQ(f.er(ehci::USBCMD), 0x00080000u) << "reset done after 1 ms";
    EXPECT_EQ(f.er(ehci::hollywood_control), 0x8000u);
    // Run: halted clears at the next microframe boundary; FRINDEX counts 8 a millisecond.
    f.put_qh(usb_fixture::async_head, usb_fixture::async_head | TYPE_QH, QH_HEAD | QH_HIGH, 1u << 30, 1, QTD_HALTED);
    f.ew(ehci::ASYNCLISTADDR, usb_fixture::async_head);
    f.ew(ehci::USBCMD, ehci::CMD_RUN | ehci::CMD_ASE);
    EXPECT_TRUE(f.er(ehci::USBSTS) & ehci::STS_HALTED) << "not before the boundary";
    f.advance_us(126);
    EXPECT_EQ(f.er(ehci::USBSTS) & (ehci::STS_HALTED | ehci::STS_ASS), ehci::STS_ASS);
    uint32_t at = f.er(ehci::FRINDEX);
    f.advance_us(1000);
    EXPECT_EQ(f.er(ehci::FRINDEX) - at, 8u);
    f.ew(ehci::FRINDEX, 0);
    EXPECT_EQ(f.er(ehci::FRINDEX) - at, 8u) << "FRINDEX is written only while halted";
    // Halt: at the next boundary, the schedules' status with it; FRINDEX stands.
    f.ew(ehci::USBCMD, ehci::CMD_ASE);
    EXPECT_FALSE(f.er(ehci::USBSTS) & ehci::STS_HALTED);
    f.advance_us(126);
    EXPECT_EQ(f.er(ehci::USBSTS) & (ehci::STS_HALTED | ehci::STS_ASS), ehci::STS_HALTED);
    at = f.er(ehci::FRINDEX);
    f.advance_us(1000);
    EXPECT_EQ(f.er(ehci::FRINDEX), at);
    // A frame list rollover: FRINDEX through 0x2000.
    f.ew(ehci::FRINDEX, 0x1ffc);
    f.ew(ehci::USBSTS, 0x3f);
    f.ew(ehci::USBCMD, ehci::CMD_RUN);
    f.advance_us(1000);
    EXPECT_TRUE(f.er(ehci::USBSTS) & ehci::STS_FLR);
    EXPECT_GE(f.er(ehci::FRINDEX), 0x2000u);
    // Registers the controller lacks, and other widths, are open bus.
    uint32_t v = 0;
    EXPECT_TRUE(f.m->mmio_read(f.ehci_base + 0x30, 4, v));
    EXPECT_EQ(v, 0xffffffffu);
    EXPECT_TRUE(f.m->mmio_read(f.ehci_base + ehci::USBSTS, 2, v));
    EXPECT_EQ(v, 0xffffu);
}

TEST(ehci, port_reset_enables_high_speed_devices_only_and_the_owner_bit_hands_over)
{
    usb_fixture f;
    f.attach(1, usb_attachment::kind::storage, usb_speed::high);
    f.attach(2, usb_attachment::kind::storage, usb_speed::full);
    f.attach(3, usb_attachment::kind::keyboard, usb_speed::low);
    // Before the configure flag every port is the companion's.
    EXPECT_EQ(f.portsc(1) & (PS_OWNER | PS_CCS), PS_OWNER);
    f.ehci_start();
    ASSERT_TRUE(f.wait([&] { return f.er(ehci::USBSTS) & ehci::STS_PCD; }, 1));
    EXPECT_TRUE(f.m->usb_ehci().irq.level());
    struct by_speed {
        unsigned port;
        uint32_t line; // before the reset: J (10) for full and high, K (01) for low speed
        bool enabled;  // after it
    } cases[] = {{1, 0x800, true}, {2, 0x800, false}, {3, 0x400, false}, {4, 0, false}};
    for (const by_speed &c : cases) {
        uint32_t s = f.portsc(c.port);
        bool connected = c.port != 4;
        EXPECT_EQ(s & (PS_CCS | PS_CSC), connected ? PS_CCS | PS_CSC : 0u) << c.port;
        EXPECT_EQ(s & PS_LINE, c.line) << c.port;
        EXPECT_EQ(s & PS_OWNER, 0u) << c.port;
        f.write_portsc(c.port, PS_PP | PS_CSC);
        f.write_portsc(c.port, PS_PP | PS_PR);
        EXPECT_EQ(f.portsc(c.port) & (PS_PR | PS_PE), PS_PR) << c.port;
        f.advance_us(50000);
        f.write_portsc(c.port, PS_PP);
        s = f.portsc(c.port);
        EXPECT_EQ(s & PS_PR, 0u) << "reset ends at once";
        EXPECT_EQ(bool(s & PS_PE), c.enabled) << c.port;
        EXPECT_EQ(s & PS_LINE, c.enabled || !connected ? 0u : c.line) << c.port;
    }
    // The companion takes the full- and low-speed ports: gone here, connected there.
    f.ohci_start();
    f.write_portsc(2, PS_PP | PS_OWNER);
    f.write_portsc(3, PS_PP | PS_OWNER);
    for (unsigned p : {2u, 3u}) {
        EXPECT_EQ(f.portsc(p) & (PS_OWNER | PS_CCS), PS_OWNER) << p;
        EXPECT_EQ(f.port_status(p) & 0x10001, 0x10001u) << "connected, connect change";
    }
    EXPECT_EQ(f.port_status(3) & 0x200, 0x200u) << "low speed";
    EXPECT_EQ(f.port_status(1) & 1, 0u);
    // A device pulled out of a companion port gives the port back.
    f.write_port_status(2, 0x10000);
    ASSERT_TRUE(f.m->usb_detach(2));
    EXPECT_EQ(f.portsc(2) & (PS_OWNER | PS_CCS), 0u);
    EXPECT_EQ(f.port_status(2) & 0x10001, 0x10000u) << "the companion saw it go";
    // Clearing the configure flag gives every port away.
    f.ew(ehci::CONFIGFLAG, 0);
    EXPECT_TRUE(f.portsc(1) & PS_OWNER);
    EXPECT_EQ(f.port_status(1) & 1, 1u);
}

TEST(ehci, a_64_byte_control_read_answered_in_18_bytes_ends_short)
{
    usb_fixture f;
    f.attach(1, usb_attachment::kind::storage, usb_speed::high);
    f.ehci_start();
    reset_with_queue_at_0(f);
    f.ew(ehci::USBSTS, 0x3f);
    auto r = f.ehci_control(qh0, get_device_64, 64);
    EXPECT_EQ(r.setup & (QTD_ACTIVE | QTD_HALTED), 0u);
    EXPECT_EQ(r.data & (QTD_ACTIVE | QTD_HALTED), 0u);
    EXPECT_EQ(usb_fixture::left(r.data), 46u) << "18 of 64 bytes";
    EXPECT_EQ(r.status & (QTD_ACTIVE | QTD_HALTED), 0u);
    ASSERT_EQ(r.in.size(), 18u);
    EXPECT_EQ(r.in[0], 18);
    EXPECT_EQ(r.in[1], 1);
    EXPECT_EQ(r.in[2] | r.in[3] << 8, 0x0200);
    EXPECT_EQ(r.in[7], 64);
    EXPECT_TRUE(f.er(ehci::USBSTS) & ehci::STS_INT);
    // After SET_ADDRESS nothing answers at address 0: each time-out counts CERR down, and the
    // third halts the qTD with the transaction error.
    r = f.ehci_control(qh0, set_address(5), 0);
    EXPECT_EQ(r.status & (QTD_ACTIVE | QTD_HALTED), 0u);
    f.ew(ehci::USBSTS, 0x3f);
    r = f.ehci_control(qh0, get_device_64, 64);
    EXPECT_EQ(r.setup & (QTD_HALTED | QTD_XACT | 0xc00), QTD_HALTED | QTD_XACT) << "CERR 0";
    EXPECT_TRUE(f.er(ehci::USBSTS) & ehci::STS_ERR);
    f.w32(qh0 + 4, usb_fixture::info1(5, 0, 64, true));
    r = f.ehci_control(qh0, get_device_64, 18);
    EXPECT_EQ(r.in.size(), 18u);
}

TEST(ehci, bulk_toggles_carry_over_qtds_and_a_qtd_spans_five_pages)
{
    usb_fixture f;
    f.attach(1, usb_attachment::kind::storage, usb_speed::high, 256);
    f.ehci_start();
    enumerate(f, 1);
    bulk_queues(f, 1);
    struct command {
        uint32_t lba;
        uint16_t blocks; // 40 blocks: 20,480 bytes, five whole pages in one qTD
        uint32_t toggle_after;
    } cmds[] = {{0, 40, 1}, {100, 1, 1}, {7, 3, 1}};
    uint32_t in_packets = 0, out_packets = 0;
    for (const command &c : cmds) {
        uint32_t len = c.blocks * 512u;
        queue_read(f, 0x100 + c.lba, c.lba, c.blocks, len);
        ASSERT_TRUE(f.wait([&] { return !(f.token(qc) & QTD_ACTIVE); }, 20)) << c.lba;
        EXPECT_EQ(f.token(qi) & (QTD_ACTIVE | QTD_HALTED), 0u);
        EXPECT_EQ(usb_fixture::left(f.token(qi)), 0u);
        EXPECT_EQ(f.get(data_buf, len), image_bytes(f.images[0], c.lba * 512, len)) << c.lba;
        bytes csw = f.get(csw_buf, 13);
        EXPECT_EQ(le32(csw, 0), 0x53425355u);
        EXPECT_EQ(le32(csw, 4), 0x100 + c.lba);
        EXPECT_EQ(le32(csw, 8), 0u) << "residue";
        EXPECT_EQ(csw[12], 0) << "passed";
        in_packets += c.blocks + 1;
        out_packets += 1;
        // Each queue head's toggle is the parity of the packets it moved.
        EXPECT_EQ(f.r32(qh_in + 24) >> 31, in_packets & 1) << c.lba;
        EXPECT_EQ(f.r32(qh_out + 24) >> 31, out_packets & 1) << c.lba;
    }
}

TEST(ehci, a_stall_halts_the_qtd_with_cerr_kept_until_the_host_clears_the_halt)
{
    usb_fixture f;
    f.attach(1, usb_attachment::kind::storage, usb_speed::high, 16);
    f.ehci_start();
    enumerate(f, 1);
    bulk_queues(f, 1);
    f.ew(ehci::USBSTS, 0x3f);
    queue_read(f, 7, 16, 1, 512); // past the end
    ASSERT_TRUE(f.wait([&] { return f.token(qi) & QTD_HALTED; }, 20));
    uint32_t t = f.token(qi);
    EXPECT_EQ(t & (QTD_ACTIVE | QTD_XACT | QTD_BABBLE), 0u);
    EXPECT_EQ(t >> 10 & 3, 3u) << "CERR kept: a stall";
    EXPECT_TRUE(f.er(ehci::USBSTS) & ehci::STS_ERR);
    f.advance_us(2000);
    EXPECT_TRUE(f.token(qc) & QTD_ACTIVE) << "the halted queue stops";
    // CLEAR_FEATURE(ENDPOINT_HALT) on 0x81, the overlay restarted at DATA0 on the CSW's qTD.
    auto r = f.ehci_control(qh0, {0x02, 1, 0, 0, 0x81, 0, 0, 0}, 0);
    EXPECT_EQ(r.status & (QTD_ACTIVE | QTD_HALTED), 0u);
    f.w32(qh_in + 24, 0);
    f.w32(qh_in + 16, qc);
    ASSERT_TRUE(f.wait([&] { return !(f.token(qc) & QTD_ACTIVE); }, 20));
    bytes csw = f.get(csw_buf, 13);
    EXPECT_EQ(le32(csw, 4), 7u);
    EXPECT_EQ(le32(csw, 8), 512u) << "residue";
    EXPECT_EQ(csw[12], 1) << "failed";
}

TEST(ehci, an_interrupt_qtd_naks_until_there_is_data)
{
    usb_fixture f;
    f.attach(1, usb_attachment::kind::keyboard, usb_speed::high);
    f.ehci_start();
    enumerate(f, 2);
    // SET_IDLE 0: reports on change only.
    auto r = f.ehci_control(qh0, {0x21, 0x0a, 0, 0, 0, 0, 0, 0}, 0);
    ASSERT_EQ(r.status & (QTD_ACTIVE | QTD_HALTED), 0u);
    // Every frame holds the interrupt queue head, S-mask microframe 0.
    const uint32_t list = sched + 0x4000, qh_int = sched + 0x300, k1 = sched + 0x3000, k2 = k1 + 0x40;
    for (unsigned i = 0; i < 1024; i++)
        f.w32(list + 4 * i, qh_int | TYPE_QH);
    f.put_qh(qh_int, 1, usb_fixture::info1(2, 1, 8, false), 1u << 30 | 0x01, 1);
    f.ew(ehci::PERIODICLISTBASE, list);
    f.ew(ehci::USBCMD, f.er(ehci::USBCMD) | ehci::CMD_PSE);
    // The first report after the configuration comes at once; the next waits for a key.
    f.put_qtd(k1, k2, 1, PID_IN, 8, buffers + 0xa000, false, true);
    f.put_qtd(k2, 1, 1, PID_IN, 8, buffers + 0xa020, false, true);
    f.w32(qh_int + 16, k1);
    ASSERT_TRUE(f.wait([&] { return !(f.token(k1) & QTD_ACTIVE); }, 5));
    EXPECT_TRUE(f.er(ehci::USBSTS) & ehci::STS_PSS);
    EXPECT_EQ(f.get(buffers + 0xa000, 8), bytes(8, 0));
    f.advance_us(5000);
    EXPECT_EQ(f.token(k2) & (QTD_ACTIVE | QTD_HALTED | QTD_XACT), QTD_ACTIVE) << "NAKed, no error";
    EXPECT_EQ(usb_fixture::left(f.token(k2)), 8u);
    f.m->usb_hid_at(1)->key(0x04, true);
    ASSERT_TRUE(f.wait([&] { return !(f.token(k2) & QTD_ACTIVE); }, 2)) << "within a frame";
    EXPECT_EQ(f.get(buffers + 0xa020, 8), (bytes{0, 0, 0x04, 0, 0, 0, 0, 0}));
}

TEST(ehci, the_doorbell_is_answered_at_the_end_of_a_pass)
{
    usb_fixture f;
    f.ehci_start();
    f.ew(ehci::USBSTS, 0x3f);
    f.ew(ehci::USBCMD, f.er(ehci::USBCMD) | ehci::CMD_IAAD);
    EXPECT_TRUE(f.er(ehci::USBCMD) & ehci::CMD_IAAD);
    EXPECT_FALSE(f.er(ehci::USBSTS) & ehci::STS_IAA);
    EXPECT_FALSE(f.m->usb_ehci().irq.level());
    f.advance_us(126);
    EXPECT_FALSE(f.er(ehci::USBCMD) & ehci::CMD_IAAD);
    EXPECT_TRUE(f.er(ehci::USBSTS) & ehci::STS_IAA);
    EXPECT_TRUE(f.m->usb_ehci().irq.level()) << "USBINTR enables it";
    uint32_t cause = 0;
    ASSERT_TRUE(f.m->mmio_read(window("hlwd-pic").base, 4, cause));
    EXPECT_TRUE(cause & (1u << window("ehci").irq)) << "Hollywood line 4";
    f.ew(ehci::USBSTS, ehci::STS_IAA);
    EXPECT_FALSE(f.m->usb_ehci().irq.level());
}

TEST(ehci, a_ring_that_never_returns_to_its_head_is_cut_each_pass)
{
    usb_fixture f;
    f.ehci_start();
    // head -> A -> B -> A ...: the head is never met again.
    const uint32_t a = sched + 0x200, b = sched + 0x240, q = sched + 0x3000;
    f.put_qtd(q, 1, 1, PID_IN, 64, buffers, false, false, 0); // nobody at address 9: retried forever
    f.put_qh(a, b | TYPE_QH, usb_fixture::info1(9, 1, 64, false), 1u << 30, q);
    f.put_qh(b, a | TYPE_QH, usb_fixture::info1(10, 1, 64, false), 1u << 30, 1);
    testing::internal::CaptureStderr();
    f.w32(usb_fixture::async_head, a | TYPE_QH);
    uint32_t at = f.er(ehci::FRINDEX);
    f.advance_us(2000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.er(ehci::FRINDEX) - at, 16u) << "the microframes go on";
    EXPECT_FALSE(f.er(ehci::USBSTS) & ehci::STS_HALTED);
    const std::string note = "asynchronous ring: no way back to the head";
    size_t first = err.find(note);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(note, first + 1), std::string::npos) << "noted once";
    EXPECT_TRUE(f.r32(a + 24) & QTD_ACTIVE);
    EXPECT_TRUE(f.r32(a + 24) & QTD_XACT) << "A's overlay: visited, no answer, retried";
}

TEST(ehci, strict_mode_and_addresses_outside_ram_end_in_a_host_system_error)
{
    struct guest_buffer {
        const char *name;
        bool strict;
        uint32_t data; // the IN data stage's buffer
        bool error;
        const char *note;
    } cases[] = {
        {"IN data in MEM1, strict", true, mem1_buffer, true, "IN data below MEM2"},
        {"IN data not aligned, strict", true, buffers + 0x1004, true, "not aligned to 32 bytes"},
        {"IN data in MEM2, strict", true, buffers + 0x1000, false, nullptr},
        {"IN data in MEM1", false, mem1_buffer, false, nullptr},
        {"IN data outside RAM", false, 0x02000000, true, "IN data outside RAM"},
    };
    for (const guest_buffer &c : cases) {
        usb_fixture f(c.strict);
        f.attach(1, usb_attachment::kind::storage, usb_speed::high);
        f.ehci_start();
        reset_with_queue_at_0(f);
        f.ew(ehci::USBSTS, 0x3f);
        testing::internal::CaptureStderr();
        auto r = f.ehci_control(qh0, get_device_64, 64, {}, c.data);
        std::string err = testing::internal::GetCapturedStderr();
        uint32_t sts = f.er(ehci::USBSTS);
        EXPECT_EQ(bool(sts & ehci::STS_HSE), c.error) << c.name;
        EXPECT_EQ(bool(sts & ehci::STS_HALTED), c.error) << c.name;
        EXPECT_EQ(f.er(ehci::USBCMD) & ehci::CMD_RUN, c.error ? 0u : ehci::CMD_RUN) << c.name;
        if (c.note)
            EXPECT_NE(err.find(c.note), std::string::npos) << c.name << ": " << err;
        else
            EXPECT_EQ(r.in.size(), 18u) << c.name;
    }
    // OUT data may come from aligned MEM1: a setup packet there is fine in strict mode.
    usb_fixture f(true);
    f.attach(1, usb_attachment::kind::storage, usb_speed::high);
    f.ehci_start();
    reset_with_queue_at_0(f);
    const uint32_t qs = sched + 0x1000, qst = qs + 0x40;
    f.put(mem1_buffer, set_address(3));
    f.put_qtd(qs, qst, 1, PID_SETUP, 8, mem1_buffer, false, false);
    f.put_qtd(qst, 1, 1, PID_IN, 0, 0, true, true);
    f.w32(qh0 + 16, qs);
    ASSERT_TRUE(f.wait([&] { return !(f.token(qst) & QTD_ACTIVE); }, 10));
    EXPECT_FALSE(f.er(ehci::USBSTS) & ehci::STS_HSE);
    EXPECT_EQ(f.m->usb_at(1)->address(), 3);
}

TEST(ehci, misprogrammed_schedules_halt_a_qtd_or_are_cut_but_never_stop_the_microframes)
{
    usb_fixture f;
    f.attach(1, usb_attachment::kind::storage, usb_speed::high, 64);
    f.ehci_start();
    enumerate(f, 1);
    bulk_queues(f, 1);
    // A qTD longer than its five pages: 41 blocks from a page start need a sixth page.
    queue_read(f, 1, 0, 41, 41 * 512, false);
    ASSERT_TRUE(f.wait([&] { return f.token(qi) & QTD_HALTED; }, 20));
    EXPECT_EQ(f.token(qi) & 0x20, 0x20u) << "data buffer error";
    EXPECT_EQ(usb_fixture::left(f.token(qi)), 512u) << "five pages moved";
    EXPECT_EQ(f.get(data_buf, 20480), image_bytes(f.images[0], 0, 20480));
    // A periodic list whose queue head links to itself: the microframe's walk is cut.
    const uint32_t list = sched + 0x4000, loop = sched + 0x300;
    for (unsigned i = 0; i < 1024; i++)
        f.w32(list + 4 * i, loop | TYPE_QH);
    f.put_qh(loop, loop | TYPE_QH, usb_fixture::info1(1, 1, 512, false), 1u << 30, 1);
    testing::internal::CaptureStderr();
    f.ew(ehci::PERIODICLISTBASE, list);
    f.ew(ehci::USBCMD, f.er(ehci::USBCMD) | ehci::CMD_PSE);
    uint32_t at = f.er(ehci::FRINDEX);
    f.advance_us(2000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.er(ehci::FRINDEX) - at, 16u);
    EXPECT_NE(err.find("periodic list: more than 256 entries in one frame"), std::string::npos) << err;
    EXPECT_FALSE(f.er(ehci::USBSTS) & ehci::STS_HALTED);
}

// A machine with USB devices on its ports, and the pieces of a host controller driver a test
// needs: the EHCI and OHCI registers at the machine table's addresses, schedule structures
// written into guest memory in the standards' little-endian layouts, and waits that advance
// virtual time event by event.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/machine/machine.h"

namespace usbtest {

using namespace sim;
using bytes = std::vector<uint8_t>;

// EHCI: qTD token and queue head bits (EHCI 1.0 section 3.5, 3.6).
constexpr uint32_t QTD_ACTIVE = 0x80, QTD_HALTED = 0x40, QTD_BABBLE = 0x10, QTD_XACT = 0x08, QTD_IOC = 0x8000;
constexpr unsigned PID_OUT = 0, PID_IN = 1, PID_SETUP = 2;
constexpr uint32_t QH_DTC = 1u << 14, QH_HEAD = 1u << 15, QH_HIGH = 2u << 12;
constexpr uint32_t TYPE_QH = 2; // link type bits for a queue head
// PORTSC.
constexpr uint32_t PS_CCS = 0x1, PS_CSC = 0x2, PS_PE = 0x4, PS_PR = 0x100, PS_LINE = 0xc00, PS_PP = 0x1000,
                   PS_OWNER = 0x2000;

// OHCI: ED and TD fields (OpenHCI 1.0a section 4).
constexpr uint32_t ED_LOW = 1u << 13, ED_SKIP = 1u << 14;
constexpr unsigned DP_SETUP = 0, DP_OUT = 1, DP_IN = 2;
constexpr uint32_t TD_ROUNDING = 1u << 18;

// Guest memory used by the tests: schedules and buffers in MEM2, a buffer in MEM1.
constexpr uint32_t sched = 0x10100000, buffers = 0x10200000, mem1_buffer = 0x00100000;

inline std::string temp_image(size_t size, uint8_t seed = 0)
{
    char name[] = "/tmp/wiisim-usbdisk-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; i++)
        b[i] = uint8_t(i / 512 * 3 + i * 7 + seed);
    EXPECT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
    close(fd);
    return name;
}

inline bytes image_bytes(const std::string &path, size_t offset, size_t len)
{
    bytes b(len);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, b.data(), len, off_t(offset)), ssize_t(len));
    close(fd);
    return b;
}

inline bytes cbw(uint32_t tag, uint32_t len, bool in, const bytes &cdb)
{
    bytes c(31, 0);
    c[0] = 'U', c[1] = 'S', c[2] = 'B', c[3] = 'C';
    for (unsigned i = 0; i < 4; i++) {
        c[4 + i] = uint8_t(tag >> (8 * i));
        c[8 + i] = uint8_t(len >> (8 * i));
    }
    c[12] = in ? 0x80 : 0;
    c[14] = uint8_t(cdb.size());
    std::copy(cdb.begin(), cdb.end(), c.begin() + 15);
    return c;
}
inline uint32_t le32(const bytes &b, size_t at)
{
    return uint32_t(b[at]) | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
inline bytes read10(uint32_t lba, uint16_t n)
{
    return {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, uint8_t(n >> 8),
            uint8_t(n), 0};
}

struct usb_fixture {
    std::unique_ptr<machine> m;
    std::vector<std::string> images;
    const uint32_t ehci_base = window("ehci").base, ohci_base = window("ohci").base;

    explicit usb_fixture(bool strict = false)
    {
        machine_config c;
        c.gecko_out = [](uint8_t) {};
        c.usb_strict = strict;
        m = std::make_unique<machine>(c);
    }
    ~usb_fixture()
    {
        m.reset();
        for (auto &p : images)
            unlink(p.c_str());
    }
    // A device on a port ("storage" gets a fresh image of `blocks` blocks).
    void attach(unsigned port, usb_attachment::kind k, usb_speed s, size_t blocks = 128)
    {
        usb_attachment device;
        device.what = k;
        device.speed = s;
        if (k == usb_attachment::kind::storage) {
            device.file = temp_image(blocks * 512, uint8_t(port));
            images.push_back(device.file);
        }
        ASSERT_EQ(m->usb_attach(port, device), "");
    }

    uint32_t er(uint32_t off)
    {
        uint32_t v = 0;
        EXPECT_TRUE(m->mmio_read(ehci_base + off, 4, v));
        return v;
    }
    void ew(uint32_t off, uint32_t v) { EXPECT_TRUE(m->mmio_write(ehci_base + off, 4, v)); }
    uint32_t orr(uint32_t off)
    {
        uint32_t v = 0;
        EXPECT_TRUE(m->mmio_read(ohci_base + off, 4, v));
        return v;
    }
    void ow(uint32_t off, uint32_t v) { EXPECT_TRUE(m->mmio_write(ohci_base + off, 4, v)); }

    void w32(uint32_t pa, uint32_t v)
    {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        ASSERT_TRUE(m->copy_in(pa, b, 4));
    }
    uint32_t r32(uint32_t pa)
    {
        uint8_t b[4] = {};
        EXPECT_TRUE(m->copy_out(pa, b, 4));
        return uint32_t(b[0]) | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
    }
    void put(uint32_t pa, const bytes &b) { ASSERT_TRUE(m->copy_in(pa, b.data(), b.size())); }
    bytes get(uint32_t pa, size_t n)
    {
        bytes b(n);
        EXPECT_TRUE(m->copy_out(pa, b.data(), n));
        return b;
    }

    uint64_t ticks_per_us() const { return cpu_table.timebase_frequency / 1000000; }
    uint64_t us(uint64_t n) const { return n * cpu_table.timebase_frequency / 1000000; }
    void advance_us(uint64_t n) { m->clock().advance(us(n)); }
    // Advances time event by event until `done` holds or `ms` pass; whether it held.
    bool wait(const std::function<bool()> &done, uint64_t ms = 100)
    {
        uint64_t until = m->clock().now() + us(ms * 1000);
        while (!done()) {
            if (m->clock().now() >= until)
                return false;
            uint64_t next = m->clock().next_due();
            m->clock().advance_to(std::min(next == UINT64_MAX ? until : next, until));
        }
        return true;
    }

    // ---- EHCI ----

    uint32_t portsc(unsigned p) { return er(ehci::PORTSC + 4 * (p - 1)); }
    void write_portsc(unsigned p, uint32_t v) { ew(ehci::PORTSC + 4 * (p - 1), v); }

    // The head of the asynchronous ring: a halted queue head with the H bit, linked to itself.
    static constexpr uint32_t async_head = sched;
    void put_qh(uint32_t at, uint32_t link, uint32_t info1, uint32_t info2, uint32_t next_qtd, uint32_t token = 0)
    {
        uint32_t w[12] = {link, info1, info2, 0, next_qtd, 1, token};
        for (unsigned i = 0; i < 12; i++)
            w32(at + 4 * i, w[i]);
    }
    static uint32_t info1(uint8_t dev, uint8_t ep, uint32_t maxp, bool dtc, uint32_t nak_reload = 0)
    {
        return dev | uint32_t(ep) << 8 | QH_HIGH | (dtc ? QH_DTC : 0) | maxp << 16 | nak_reload << 28;
    }
    // A qTD with its buffer pointers on consecutive pages from buf.
    void put_qtd(uint32_t at, uint32_t next, uint32_t alt, unsigned pid, uint32_t len, uint32_t buf, bool toggle,
                 bool ioc, unsigned cerr = 3)
    {
        uint32_t token = QTD_ACTIVE | pid << 8 | cerr << 10 | (ioc ? QTD_IOC : 0) | len << 16 | (toggle ? 1u << 31 : 0);
        uint32_t w[8] = {next, alt, token, buf};
        for (unsigned i = 1; i < 5; i++)
            w[3 + i] = (buf & ~0xfffu) + 0x1000 * i;
        for (unsigned i = 0; i < 8; i++)
            w32(at + 4 * i, w[i]);
    }
    uint32_t token(uint32_t qtd) { return r32(qtd + 8); }
    static uint32_t left(uint32_t token) { return token >> 16 & 0x7fff; }

    // Reset, the ring's head, the configure flag, power on every port, run with the
    // asynchronous schedule.
    void ehci_start(uint32_t extra_cmd = 0)
    {
        ew(ehci::USBCMD, ehci::CMD_RESET);
        ASSERT_TRUE(wait([&] { return !(er(ehci::USBCMD) & ehci::CMD_RESET); }, 10));
        put_qh(async_head, async_head | TYPE_QH, QH_HEAD | QH_HIGH, 1u << 30, 1, QTD_HALTED);
        ew(ehci::ASYNCLISTADDR, async_head);
        ew(ehci::CONFIGFLAG, 1);
        for (unsigned p = 1; p <= 4; p++)
            write_portsc(p, PS_PP);
        ew(ehci::USBINTR, 0x37);
        ew(ehci::USBCMD, 1u << 16 | ehci::CMD_RUN | ehci::CMD_ASE | extra_cmd);
        ASSERT_TRUE(wait([&] { return !(er(ehci::USBSTS) & ehci::STS_HALTED); }, 10));
    }
    // A 50 ms port reset; the port status after it.
    uint32_t ehci_port_reset(unsigned p)
    {
        write_portsc(p, PS_PP | PS_PR);
        advance_us(50000);
        write_portsc(p, PS_PP);
        return portsc(p);
    }
    // Puts a queue head into the ring after the head.
    void ehci_link(uint32_t qh)
    {
        uint32_t after = r32(async_head);
        w32(qh, after);
        w32(async_head, qh | TYPE_QH);
    }

    // A control transfer on the queue head `qh` (endpoint 0 of its device): setup at buffers,
    // data after it, three qTDs; waits for the status stage.  The tokens of the three qTDs.
    struct control_result {
        uint32_t setup, data, status;
        bytes in;
    };
    control_result ehci_control(uint32_t qh, const bytes &setup, uint32_t len, const bytes &out = {},
                                uint32_t data_buf = buffers + 0x1000)
    {
        const uint32_t q_setup = sched + 0x1000, q_data = q_setup + 0x40, q_status = q_setup + 0x80;
        bool in = setup[0] & 0x80;
        put(buffers, setup);
        if (!out.empty())
            put(data_buf, out);
        put_qtd(q_setup, len ? q_data : q_status, 1, PID_SETUP, 8, buffers, false, false);
        if (len)
            put_qtd(q_data, q_status, 1, in ? PID_IN : PID_OUT, len, data_buf, true, false);
        put_qtd(q_status, 1, 1, in && len ? PID_OUT : PID_IN, 0, 0, true, true);
        // The overlay, inactive, leads to the first qTD.
        w32(qh + 16, q_setup);
        w32(qh + 20, 1);
        w32(qh + 24, 0);
        wait([&] { return !(token(q_status) & QTD_ACTIVE) || r32(qh + 24) & QTD_HALTED; }, 20);
        control_result r{token(q_setup), len ? token(q_data) : 0, token(q_status), {}};
        if (in && len && machine::bank_of(data_buf, len) >= 0)
            r.in = get(data_buf, len - left(r.data));
        return r;
    }

    // ---- OHCI ----

    uint32_t port_status(unsigned p) { return orr(ohci::HcRhPortStatus + 4 * (p - 1)); }
    void write_port_status(unsigned p, uint32_t v) { ow(ohci::HcRhPortStatus + 4 * (p - 1), v); }
    static constexpr uint32_t hcca = sched + 0x10000;
    void put_ed(uint32_t at, uint32_t info, uint32_t tail, uint32_t head, uint32_t next)
    {
        w32(at, info);
        w32(at + 4, tail);
        w32(at + 8, head);
        w32(at + 12, next);
    }
    static uint32_t ed_info(uint8_t dev, uint8_t ep, uint32_t mps, bool low, unsigned dir = 0)
    {
        return dev | uint32_t(ep) << 7 | dir << 11 | (low ? ED_LOW : 0) | mps << 16;
    }
    // A general TD: buffer [cbp, be], toggle 0/1 from the TD (2/3) or the ED (-1), delay
    // interrupt di.
    void put_td(uint32_t at, unsigned dp, int toggle, uint32_t cbp, uint32_t be, uint32_t next, unsigned di = 0,
                bool rounding = false)
    {
        uint32_t t = toggle < 0 ? 0 : 2u | uint32_t(toggle);
        w32(at, 15u << 28 | t << 24 | di << 21 | dp << 19 | (rounding ? TD_ROUNDING : 0));
        w32(at + 4, cbp);
        w32(at + 8, next);
        w32(at + 12, be);
    }
    static unsigned cc(uint32_t td_info) { return td_info >> 28; }

    // HCR, the HCCA, operational with every port powered; interrupts enabled as `enable`.
    void ohci_start(uint32_t enable = ohci::INT_MIE | ohci::INT_WDH | ohci::INT_RHSC | ohci::INT_UE)
    {
        ow(ohci::HcCommandStatus, ohci::CS_HCR);
        EXPECT_EQ(orr(ohci::HcCommandStatus) & ohci::CS_HCR, 0u) << "reset done at once";
        for (uint32_t i = 0; i < 256; i += 4)
            w32(hcca + i, 0);
        ow(ohci::HcHCCA, hcca);
        ow(ohci::HcFmInterval, 0xa7782edf);
        ow(ohci::HcPeriodicStart, 0x2a2f);
        ow(ohci::HcInterruptStatus, 0xffffffff);
        ow(ohci::HcInterruptEnable, enable);
        ow(ohci::HcControl, ohci::HCFS_OPERATIONAL | 3);
        ow(ohci::HcRhDescriptorB, 0xffff0000);
        ow(ohci::HcRhStatus, 0x10000);
        for (unsigned p = 1; p <= 4; p++)
            write_port_status(p, 0x100);
    }
    uint32_t ohci_port_reset(unsigned p)
    {
        write_port_status(p, 0x10);
        EXPECT_TRUE(wait([&] { return port_status(p) & 0x100000; }, 20)) << "reset change";
        write_port_status(p, 0x100000);
        return port_status(p);
    }
    // A control transfer on the control list through the ED at `ed` (its TDs after it); the
    // condition codes of the TDs and the IN data.
    struct ohci_control_result {
        std::vector<unsigned> codes;
        bytes in;
    };
    ohci_control_result ohci_control(uint32_t ed, uint32_t info, const bytes &setup, uint32_t len,
                                     const bytes &out = {})
    {
        const uint32_t td0 = ed + 0x100, dummy = td0 + 0x60;
        bool in = setup[0] & 0x80;
        put(buffers, setup);
        if (!out.empty())
            put(buffers + 0x100, out);
        std::vector<uint32_t> tds = {td0};
        put_td(td0, DP_SETUP, 0, buffers, buffers + 7, td0 + 0x20);
        uint32_t at = td0 + 0x20;
        if (len) {
            put_td(at, in ? DP_IN : DP_OUT, 1, buffers + 0x100, buffers + 0x100 + len - 1, at + 0x20, 0, true);
            tds.push_back(at);
            at += 0x20;
        }
        put_td(at, in && len ? DP_OUT : DP_IN, 1, 0, 0, dummy, 0);
        tds.push_back(at);
        put_ed(ed, info, dummy, td0, 0);
        ow(ohci::HcControlHeadED, ed);
        ow(ohci::HcControlCurrentED, 0);
        ow(ohci::HcControl, orr(ohci::HcControl) | ohci::CTL_CLE);
        ow(ohci::HcCommandStatus, ohci::CS_CLF);
        wait([&] { return (r32(ed + 8) & ~0xfu) == dummy || r32(ed + 8) & 1; }, 50);
        ohci_control_result r;
        for (uint32_t t : tds)
            r.codes.push_back(cc(r32(t)));
        if (in && len) {
            uint32_t cbp = r32(tds[1] + 4);
            uint32_t got = cbp ? cbp - (buffers + 0x100) : len;
            r.in = get(buffers + 0x100, got);
        }
        return r;
    }
};

} // namespace usbtest

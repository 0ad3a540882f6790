// The USB device models driven by a test host at the transaction level: the device framework
// (states, descriptors, requests, toggles, halts), the bulk-only transport's thirteen cases and
// the SCSI commands' answers against an image file, the UAS setting's descriptors, units and
// queueing, and the HID boot keyboard's and mouse's
// reports.  Expected figures come from the USB 2.0 device framework, the bulk-only transport,
// USB Attached SCSI, SPC/SBC and HID 1.11 (its boot report descriptors, Appendix B).
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sim/hw/usb_hid.h"
#include "sim/hw/usb_storage.h"

using namespace sim;

namespace {

using bytes = std::vector<uint8_t>;

// A host on one port: control transfers on endpoint 0 and packets on the others, with the data
// toggles a host controller keeps.
struct test_host {
    // Held by reference, so the device has to outlive the host's calls. ~disk destroys the device
    // first, which is fine because test_host has no destructor that would touch it.
    usb_device &d;
    usb_speed bus;
    uint8_t addr = 0;
    // Endpoint 0x81 uses slot 17 and endpoint 0x02 slot 2. Endpoint 0 has no use for a slot, since
    // control() starts its toggle afresh for each transfer.
    bool toggle[32] = {}; // by endpoint number, +16 for IN

    test_host(usb_device &dev, bool high_speed_port) : d(dev)
    {
        // The reset settles the speed, so speed() is read after it: a high-speed disk on a port
        // that is not high speed runs at full speed, and a low-speed keyboard stays low on either
        // port.
        d.bus_reset(high_speed_port);
        bus = d.speed();
    }
    uint32_t maxp0() const { return bus == usb_speed::low ? 8 : 64; }

    // A control transfer; false when a stage stalls.  IN data goes into `in`.
    bool control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length, bytes *in = nullptr,
                 const bytes &out = {})
    {
        // The eight SETUP bytes carry value, index and length low byte first. GET_DESCRIPTOR for
        // the device descriptor has value 0x0100, sent as 0x00, 0x01.
        uint8_t s[8] = {type, request, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8),
                        uint8_t(length), uint8_t(length >> 8)};
        // Anything but an ACK ends the transfer, so false also covers a device that does not
        // answer at all, for example at a wrong address or speed.
        if (d.setup(addr, bus, s) != usb_handshake::ack)
            return false;
        // The data stage starts at DATA1 because the SETUP packet itself counts as DATA0.
        bool t = true;
        // An IN request of length 0 has no data stage. It falls through the OUT loop, which has
        // nothing to send, to the zero-length IN status stage.
        if (type & 0x80 && length) {
            bytes got;
            for (;;) {
                uint8_t buf[usb_device::max_packet];
                usb_in_packet p = d.in(addr, 0, bus, buf, maxp0());
                if (p.hs != usb_handshake::ack)
                    return false;
                EXPECT_EQ(p.toggle, t) << "data stage toggle";
                t = !t;
                got.insert(got.end(), buf, buf + p.len);
                // A short packet ends the data early. An 18-byte descriptor asked for with 64
                // bytes at low speed comes as 8, 8 and 2, and the 2 stops the loop. An answer that
                // is an exact multiple of the packet size but shorter than `length` needs a
                // zero-length packet to end it.
                if (p.len < maxp0() || got.size() >= length)
                    break;
            }
            if (in)
                *in = got;
            // The status stage runs against the data direction: a zero-length OUT packet, with
            // DATA1 whatever toggle the data ended on.
            return d.out(addr, 0, bus, true, nullptr, 0) == usb_handshake::ack;
        }
        // The amount sent comes from out.size(), not from `length`, so a caller has to pass the
        // same figure in both.
        for (size_t at = 0; at < out.size(); at += maxp0()) {
            uint32_t n = uint32_t(std::min<size_t>(maxp0(), out.size() - at));
            if (d.out(addr, 0, bus, t, out.data() + at, n) != usb_handshake::ack)
                return false;
            t = !t;
        }
        // The status stage of an OUT or no-data request is an empty IN packet with DATA1.
        // SET_ADDRESS takes effect only once this packet is acknowledged.
        uint8_t buf[usb_device::max_packet];
        usb_in_packet p = d.in(addr, 0, bus, buf, 0);
        return p.hs == usb_handshake::ack && p.len == 0 && p.toggle;
    }
    // The type goes into the high byte of the value and the index into the low byte. The recipient
    // is 0 for the device and 1 for an interface, which the HID and report descriptors need: 0x80
    // | 1 gives request type 0x81. A failed transfer is recorded as a test failure and returns an
    // empty vector.
    bytes get_descriptor(uint8_t type, uint8_t index, uint16_t length, uint8_t recipient = 0)
    {
        bytes b;
        EXPECT_TRUE(control(0x80 | recipient, usb::GET_DESCRIPTOR, uint16_t(type << 8 | index), 0, length, &b));
        return b;
    }
    // Takes the device from the default state to the configured one. The ASSERT macros return from
    // this function alone, so after a failure the caller still goes on with a device that is not
    // configured.
    void enumerate(uint8_t address)
    {
        bytes dev = get_descriptor(usb::DT_DEVICE, 0, 64);
        ASSERT_EQ(dev.size(), 18u);
        ASSERT_TRUE(control(0x00, usb::SET_ADDRESS, address, 0, 0));
        // Changed after SET_ADDRESS has finished, since its status stage still runs at the old
        // address. SET_CONFIGURATION then has to go to the new one.
        addr = address;
        ASSERT_TRUE(control(0x00, usb::SET_CONFIGURATION, 1, 0, 0));
        // Configuring a device puts its data endpoints back to DATA0, and the host's side has to
        // follow or the first packet would be taken for a retry.
        for (bool &t : toggle)
            t = false;
    }
    bool clear_halt(uint8_t ep)
    {
        // Clearing a halt restarts the device's toggle at DATA0, so the host's copy is cleared
        // with it. For 0x81 that is slot 1 + 16 = 17, for 0x02 slot 2.
        toggle[(ep & 0xf) + (ep & 0x80 ? 16 : 0)] = false;
        return control(0x02, usb::CLEAR_FEATURE, usb::FEATURE_ENDPOINT_HALT, ep, 0);
    }

    // One packet on a data endpoint.
    usb_handshake out(uint8_t ep, const uint8_t *data, uint32_t len)
    {
        bool &t = toggle[ep & 0xf];
        usb_handshake hs = d.out(addr, ep, bus, t, data, len);
        // The toggle moves on an ACK alone. After a NAK or a stall the same packet has to go out
        // again with the same toggle.
        if (hs == usb_handshake::ack)
            t = !t;
        return hs;
    }
    usb_in_packet in(uint8_t ep, uint8_t *buf, uint32_t max)
    {
        bool &t = toggle[(ep & 0xf) + 16];
        usb_in_packet p = d.in(addr, ep & 0xf, bus, buf, max);
        // A packet that babbles was not accepted, so the toggle stays and the device's next offer
        // of the same packet still matches.
        if (p.hs == usb_handshake::ack && !p.babble) {
            EXPECT_EQ(p.toggle, t) << "IN toggle of endpoint " << int(ep);
            t = !t;
        }
        return p;
    }
};

// Makes a new file of the given size and returns its path; the caller unlinks it. With `pattern`
// false the file is all zeros.
std::string temp_image(size_t bytes_, bool pattern = true)
{
    char name[] = "/tmp/wiisim-usb-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    std::vector<uint8_t> b(bytes_);
    // Byte k of block n is 7n + k modulo 256, because the n * 512 part of `i` vanishes in a byte.
    // Neighbouring blocks therefore differ: block 1 starts with 7, block 2 with 14.
    // pattern_block() has to keep to the same formula.
    for (size_t i = 0; i < b.size() && pattern; i++)
        b[i] = uint8_t(i / 512 * 7 + i);
    EXPECT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
    close(fd);
    return name;
}

// Reads through a descriptor of its own, past the device model, so a test sees what has really
// been written to the file at that moment. A range beyond the end of the file gives a short read
// and fails the expectation.
bytes file_bytes(const std::string &path, size_t offset, size_t len)
{
    bytes b(len);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, b.data(), len, off_t(offset)), ssize_t(len));
    close(fd);
    return b;
}

// The top byte is widened before its shift, since as an int a value of 0x80 or more would be
// shifted into the sign bit.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// A disk of 64 blocks on an image file, enumerated at address 3.
struct disk {
    std::string path;
    // The host keeps a reference into this device, so the device has to be created first.
    std::unique_ptr<usb_storage> dev;
    std::unique_ptr<test_host> host;
    static constexpr uint64_t blocks = 64;

    // `high` describes the port, not the disk: the model is built as a high-speed device in both
    // cases and drops to full speed when the port offers no more. `uas` adds the second interface
    // setting, while enumerate() leaves the disk on setting 0.
    explicit disk(bool high = true, bool read_only = false, bool uas = false,
                  usb_storage::uas_order order = usb_storage::uas_order::oldest)
    {
        path = temp_image(blocks * 512);
        std::string err;
        std::shared_ptr<usb_image> img = usb_image::open(path, err, read_only);
        EXPECT_TRUE(img) << err;
        dev = std::make_unique<usb_storage>(img, usb_speed::high, "574949530001", uas, order);
        host = std::make_unique<test_host>(*dev, high);
        host->enumerate(3);
    }
    ~disk()
    {
        // The device is destroyed before the file's name goes, so it is not left running on an
        // image that has been removed.
        dev.reset();
        unlink(path.c_str());
    }
    // The bulk packet size follows the speed the reset settled on, not the one the disk was built
    // with. A packet shorter than this ends a data phase.
    uint32_t maxp() const { return host->bus == usb_speed::high ? 512 : 64; }

    // What one command did: the data moved, the pipes that stalled, the CSW.
    struct result {
        bytes data;
        bool stalled_in = false, stalled_out = false;
        bytes csw;
        // 0xff stands for a missing or malformed CSW and cannot be mistaken for the real values 0
        // (passed), 1 (failed) and 2 (phase error).
        uint32_t status() const { return csw.size() == 13 ? csw[12] : 0xff; }
        uint32_t residue() const { return csw.size() == 13 ? le32(&csw[8]) : 0xffffffff; }
    };
    // CBW, data phase (IN: reads until the host's length, a short packet or a stall; OUT: sends
    // `out` in packets until a stall), then the CSW, clearing halts as a host does.
    void send_cbw(const bytes &cdb, bool host_in, uint32_t host_len, uint32_t tag)
    {
        // The 31 bytes are a 15-byte header and room for a 16-byte CDB. Tag and length are
        // little-endian, unlike the numbers inside a CDB. Byte 13, the LUN, stays 0. A CDB of more
        // than 16 bytes would run past the array.
        uint8_t cbw[31] = {'U', 'S', 'B', 'C'};
        for (unsigned i = 0; i < 4; i++) {
            cbw[4 + i] = uint8_t(tag >> (8 * i));
            cbw[8 + i] = uint8_t(host_len >> (8 * i));
        }
        // This is the direction the host expects, given apart from the CDB. The two may disagree,
        // which is how the mismatched cases 8 and 10 of the thirteen are made.
        cbw[12] = host_in ? 0x80 : 0;
        cbw[14] = uint8_t(cdb.size());
        std::copy(cdb.begin(), cdb.end(), cbw + 15);
        EXPECT_EQ(host->out(usb_storage::ep_out, cbw, 31), usb_handshake::ack);
    }
    result command(const bytes &cdb, bool host_in, uint32_t host_len, const bytes &out = {}, uint32_t tag = 0x1234)
    {
        result r;
        send_cbw(cdb, host_in, host_len, tag);
        uint8_t buf[usb_device::max_packet];
        if (host_len && host_in) {
            while (r.data.size() < host_len) {
                // The last packet asks for just what is left, so a device sending more than the
                // host's length would show up as babble. For a host length of 36 the limit is 36,
                // not 512.
                uint32_t want = std::min<uint32_t>(maxp(), host_len - uint32_t(r.data.size()));
                usb_in_packet p = host->in(usb_storage::ep_in, buf, want);
                if (p.hs == usb_handshake::stall) {
                    // A stall in the data phase is a legal end of it: the device has less to give
                    // than the host asked for. The halt has to be cleared, because the CSW comes
                    // through the same pipe.
                    r.stalled_in = true;
                    EXPECT_TRUE(host->clear_halt(usb_storage::ep_in));
                    break;
                }
                EXPECT_EQ(p.hs, usb_handshake::ack);
                r.data.insert(r.data.end(), buf, buf + p.len);
                // Compared with the packet size, not with `want`. 36 bytes of an expected 64 are a
                // short packet and end the phase; a whole 512 of an expected 1024 leads to one
                // more IN, which the device answers with a stall.
                if (p.len < maxp())
                    break;
            }
        } else if (host_len) {
            for (size_t at = 0; at < host_len; at += maxp()) {
                uint32_t n = uint32_t(std::min<size_t>(maxp(), host_len - at));
                // Where `out` is shorter than the host's length the rest is filled with 0xee, so a
                // test that expects a refused write can leave the data out.
                bytes chunk(n, 0xee);
                for (uint32_t i = 0; i < n && at + i < out.size(); i++)
                    chunk[i] = out[at + i];
                usb_handshake hs = host->out(usb_storage::ep_out, chunk.data(), n);
                // A stall tells the host to stop sending. With one block written and 1024 bytes
                // announced, the first 512 are taken and the second packet stalls.
                if (hs == usb_handshake::stall) {
                    r.stalled_out = true;
                    EXPECT_TRUE(host->clear_halt(usb_storage::ep_out));
                    break;
                }
                EXPECT_EQ(hs, usb_handshake::ack);
            }
        }
        // The transport lets the host meet one stall where it expected the CSW; it clears the halt
        // and asks once more. If the second try stalls too, `csw` stays empty and the size check
        // below fails.
        for (int tries = 0; tries < 2; tries++) {
            usb_in_packet p = host->in(usb_storage::ep_in, buf, maxp());
            if (p.hs == usb_handshake::stall) {
                r.stalled_in = true;
                EXPECT_TRUE(host->clear_halt(usb_storage::ep_in));
                continue;
            }
            EXPECT_EQ(p.hs, usb_handshake::ack);
            r.csw.assign(buf, buf + p.len);
            break;
        }
        EXPECT_EQ(r.csw.size(), 13u);
        if (r.csw.size() == 13) {
            // The signature's bytes read low byte first: 'U' is 0x55 at the bottom and 'S' is 0x53
            // at the top. The tag has to be the one from the CBW, which ties this status to this
            // command.
            EXPECT_EQ(le32(&r.csw[0]), 0x53425355u) << "USBS";
            EXPECT_EQ(le32(&r.csw[4]), tag);
        }
        return r;
    }
    // REQUEST SENSE for 18 bytes. Reading clears the sense, so it has to be fetched once, straight
    // after the command that failed; a second call gives zeros.
    bytes sense()
    {
        result r = command({0x03, 0, 0, 0, 18, 0}, true, 18);
        EXPECT_EQ(r.status(), 0u);
        return r.data;
    }
};

// SCSI numbers are big-endian. Block 2, one block, gives 28 00 00 00 00 02 00 00 01 00.
bytes read10(uint32_t lba, uint16_t n)
{
    return {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, uint8_t(n >> 8),
            uint8_t(n), 0};
}
bytes write10(uint32_t lba, uint16_t n)
{
    bytes c = read10(lba, n);
    // READ (10) and WRITE (10) share the layout of block number and count, so changing the
    // operation code is enough.
    c[0] = 0x2a;
    return c;
}
const bytes inquiry36 = {0x12, 0, 0, 0, 36, 0};
const bytes test_unit_ready = {0, 0, 0, 0, 0, 0};

// What temp_image() put into block `lba`, worked out again without the file. The term lba * 512
// vanishes in a byte and is there to show the same formula: block 2 starts with 14.
bytes pattern_block(uint32_t lba)
{
    bytes b(512);
    for (size_t i = 0; i < 512; i++)
        b[i] = uint8_t(lba * 7 + lba * 512 + i);
    return b;
}

} // namespace

// ---- The device framework ----

TEST(usb_device, answers_nothing_before_a_reset_and_then_only_at_its_address_and_speed)
{
    // The last argument is the clock's rate: 60750000 ticks a second, so 60750 make a millisecond,
    // the figure hid_fixture::ms() uses.
    sim::event_clock clock;
    usb_hid kb(usb_hid::type::keyboard, usb_speed::low, clock, 60750000);
    uint8_t setup[8] = {0x80, usb::GET_DESCRIPTOR, 0, 1, 0, 0, 18, 0};
    EXPECT_EQ(kb.setup(0, usb_speed::low, setup), usb_handshake::none) << "not reset yet";
    kb.bus_reset(true); // a low-speed device stays low speed
    EXPECT_EQ(kb.speed(), usb_speed::low);
    // Three SETUPs that differ in speed or address alone, so the ACK of the last shows that the
    // two before it were ignored for the one thing that was wrong.
    EXPECT_EQ(kb.setup(0, usb_speed::full, setup), usb_handshake::none) << "full-speed packets";
    EXPECT_EQ(kb.setup(1, usb_speed::low, setup), usb_handshake::none) << "another address";
    EXPECT_EQ(kb.setup(0, usb_speed::low, setup), usb_handshake::ack);
    kb.disconnect();
    EXPECT_EQ(kb.setup(0, usb_speed::low, setup), usb_handshake::none) << "power lost";
}

TEST(usb_device, a_64_byte_device_descriptor_read_at_address_0_gets_18_bytes)
{
    // High speed: one short packet of 18 (endpoint 0 takes 64); low speed: 8, 8 and 2.
    std::string path = temp_image(4096);
    std::string err;
    usb_storage disk(usb_image::open(path, err), usb_speed::high, "574949530001");
    test_host h(disk, true);
    uint8_t s[8] = {0x80, usb::GET_DESCRIPTOR, 0, usb::DT_DEVICE, 0, 0, 64, 0};
    // The transactions are made by hand here, as control() would hide the size and toggle of the
    // single packets.
    ASSERT_EQ(disk.setup(0, usb_speed::high, s), usb_handshake::ack);
    uint8_t buf[usb_device::max_packet];
    usb_in_packet p = disk.in(0, 0, usb_speed::high, buf, 64);
    EXPECT_EQ(p.hs, usb_handshake::ack);
    EXPECT_EQ(p.len, 18u);
    EXPECT_TRUE(p.toggle) << "DATA1 starts the data stage";
    EXPECT_EQ(buf[0], 18);
    EXPECT_EQ(buf[1], usb::DT_DEVICE);
    EXPECT_EQ(buf[2] | buf[3] << 8, 0x0200) << "bcdUSB";
    EXPECT_EQ(buf[7], 64) << "bMaxPacketSize0 at high speed";
    EXPECT_EQ(disk.out(0, 0, usb_speed::high, true, nullptr, 0), usb_handshake::ack) << "status stage";

    sim::event_clock clock;
    usb_hid kb(usb_hid::type::keyboard, usb_speed::low, clock, 60750000);
    kb.bus_reset(false);
    ASSERT_EQ(kb.setup(0, usb_speed::low, s), usb_handshake::ack);
    std::vector<uint32_t> sizes;
    // Four rounds leave room for one packet more than expected, so a device that went on after its
    // short packet with the whole 18 bytes sent is not missed by a loop that is too tight.
    for (int i = 0; i < 4; i++) {
        p = kb.in(0, 0, usb_speed::low, buf, 8);
        sizes.push_back(p.len);
        if (p.len < 8)
            break;
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{8, 8, 2}));
    unlink(path.c_str());
}

TEST(usb_device, requests_in_the_wrong_state_stall_and_set_address_waits_for_its_status_stage)
{
    sim::event_clock clock;
    usb_hid mouse(usb_hid::type::mouse, usb_speed::full, clock, 60750000);
    test_host h(mouse, false);
    // test_host has only reset the port, so the device is still in the default state with address
    // 0.
    EXPECT_FALSE(h.control(0x00, usb::SET_CONFIGURATION, 1, 0, 0)) << "not addressed yet";
    EXPECT_FALSE(h.control(0x81, usb::GET_DESCRIPTOR, usb_hid::DT_REPORT << 8, 0, 50)) << "not configured";
    EXPECT_FALSE(h.control(0x80, usb::GET_DESCRIPTOR, usb::DT_DEVICE_QUALIFIER << 8, 0, 10)) << "full speed only";
    EXPECT_FALSE(h.control(0x40, 0x01, 0, 0, 0)) << "a vendor request";
    // SET_ADDRESS: the old address until the status stage ends.
    uint8_t s[8] = {0x00, usb::SET_ADDRESS, 9, 0, 0, 0, 0, 0};
    // Sent stage by stage instead of through control(), so the device can be looked at between the
    // SETUP and its status stage.
    ASSERT_EQ(mouse.setup(0, h.bus, s), usb_handshake::ack);
    EXPECT_EQ(mouse.address(), 0);
    uint8_t buf[usb_device::max_packet];
    // The new address must not work yet. If it did, the status stage, which the host still sends
    // to address 0, would go unanswered.
    EXPECT_EQ(mouse.in(9, 0, h.bus, buf, 0).hs, usb_handshake::none);
    usb_in_packet p = mouse.in(0, 0, h.bus, buf, 0);
    EXPECT_EQ(p.hs, usb_handshake::ack);
    EXPECT_EQ(p.len, 0u);
    EXPECT_EQ(mouse.address(), 9);
    EXPECT_EQ(mouse.current_state(), usb_device::state::address);
    // The host was bypassed, so its address has to be set by hand. Without it the requests below
    // would get no answer, and those expected to fail would do so for the wrong reason.
    h.addr = 9;
    // A stalled request leaves the next SETUP working.
    EXPECT_FALSE(h.control(0x80, usb::GET_DESCRIPTOR, usb::DT_CONFIG << 8 | 1, 0, 9)) << "no second configuration";
    bytes cfg;
    ASSERT_TRUE(h.control(0x80, usb::GET_DESCRIPTOR, usb::DT_CONFIG << 8, 0, 255, &cfg));
    // 9 + 9 + 9 + 7 = 34, which puts the interface descriptor at offset 9, the HID descriptor at
    // 18 and the endpoint at 27. The checks below index from these bases.
    ASSERT_EQ(cfg.size(), 34u) << "configuration, interface, HID and endpoint descriptors";
    EXPECT_EQ(cfg[2] | cfg[3] << 8, 34);
    EXPECT_EQ(cfg[9 + 5], 3) << "HID class";
    EXPECT_EQ(cfg[9 + 6], 1) << "boot subclass";
    EXPECT_EQ(cfg[9 + 7], 2) << "mouse protocol";
    EXPECT_EQ(cfg[18 + 1], usb_hid::DT_HID);
    EXPECT_EQ(cfg[18 + 7] | cfg[18 + 8] << 8, 50) << "report descriptor length";
    EXPECT_EQ(cfg[27 + 2], 0x81);
    EXPECT_EQ(cfg[27 + 3], usb::EP_INTERRUPT);
    EXPECT_EQ(cfg[27 + 4], 3) << "3-byte reports";
    EXPECT_EQ(cfg[27 + 6], 10) << "every 10 ms";
    bytes st;
    ASSERT_TRUE(h.control(0x80, usb::GET_CONFIGURATION, 0, 0, 1, &st));
    EXPECT_EQ(st, bytes{0});
    EXPECT_FALSE(h.control(0x00, usb::SET_CONFIGURATION, 2, 0, 0));
    ASSERT_TRUE(h.control(0x00, usb::SET_CONFIGURATION, 1, 0, 0));
    ASSERT_TRUE(h.control(0x80, usb::GET_CONFIGURATION, 0, 0, 1, &st));
    EXPECT_EQ(st, bytes{1});
    EXPECT_FALSE(h.control(0x00, usb::SET_ADDRESS, 4, 0, 0)) << "configured";
    EXPECT_FALSE(h.control(0x01, usb::SET_INTERFACE, 1, 0, 0)) << "no alternate setting 1";
    ASSERT_TRUE(h.control(0x81, usb::GET_INTERFACE, 0, 0, 1, &st));
    EXPECT_EQ(st, bytes{0});
    // Strings: the language, then UTF-16 text.
    bytes lang = h.get_descriptor(usb::DT_STRING, 0, 255);
    EXPECT_EQ(lang, (bytes{4, 3, 0x09, 0x04}));
    bytes product = h.get_descriptor(usb::DT_STRING, 2, 255);
    // Two bytes of header and two for each of the nine characters: 20.
    EXPECT_EQ(product.size(), 2 + 2 * std::string("USB mouse").size());
}

TEST(usb_device, halts_toggles_and_retries_on_a_data_endpoint)
{
    disk d;
    test_host &h = *d.host;
    uint8_t buf[usb_device::max_packet];
    // SET_FEATURE(ENDPOINT_HALT) stalls the endpoint; GET_STATUS reports it; clearing it
    // restarts the toggle at DATA0.
    ASSERT_TRUE(h.control(0x02, usb::SET_FEATURE, usb::FEATURE_ENDPOINT_HALT, usb_storage::ep_in, 0));
    bytes st;
    ASSERT_TRUE(h.control(0x82, usb::GET_STATUS, 0, usb_storage::ep_in, 2, &st));
    // The status is two bytes, low byte first; bit 0 of the first is the halt.
    EXPECT_EQ(st, (bytes{1, 0}));
    EXPECT_EQ(d.dev->in(3, 1, h.bus, buf, 512).hs, usb_handshake::stall);
    ASSERT_TRUE(h.clear_halt(usb_storage::ep_in));
    ASSERT_TRUE(h.control(0x82, usb::GET_STATUS, 0, usb_storage::ep_in, 2, &st));
    EXPECT_EQ(st, (bytes{0, 0}));
    // 0x83 exists on a disk built with the UAS setting, where it is the status pipe; this disk was
    // built without it.
    EXPECT_FALSE(h.control(0x82, usb::GET_STATUS, 0, 0x83, 2, &st)) << "no such endpoint";
    // An OUT packet with the toggle already used is a retry: acknowledged and dropped.
    disk::result r = d.command(test_unit_ready, false, 0);
    EXPECT_EQ(r.status(), 0u);
    // The host's slot holds the toggle of the next packet, so its opposite is the one the last CBW
    // used. The junk goes straight to the device to leave the host's toggle alone. Taken as a CBW,
    // it would have no valid signature and would stall both pipes.
    bool used = !h.toggle[2];
    uint8_t junk[31] = {};
    EXPECT_EQ(d.dev->out(3, 2, h.bus, used, junk, 31), usb_handshake::ack);
    r = d.command(test_unit_ready, false, 0, {}, 0x777);
    EXPECT_EQ(r.status(), 0u) << "the retry was not taken as a CBW";
    // Endpoints that do not exist do not answer; endpoint 0 cannot be halted.
    EXPECT_EQ(d.dev->in(3, 5, h.bus, buf, 64).hs, usb_handshake::none);
    EXPECT_FALSE(h.control(0x02, usb::SET_FEATURE, usb::FEATURE_ENDPOINT_HALT, 0, 0));
    // An IN packet longer than the host takes is babble and is offered again.
    d.send_cbw(inquiry36, true, 36, 1);
    // The 36-byte answer meets a host that takes 16. Going past test_host leaves its toggle as it
    // was, and the h.in() below then checks that the device has not moved its own on either.
    usb_in_packet p = d.dev->in(3, 1, h.bus, buf, 16);
    EXPECT_TRUE(p.babble);
    EXPECT_EQ(p.len, 36u);
    p = h.in(usb_storage::ep_in, buf, 512);
    EXPECT_EQ(p.len, 36u) << "the same packet again";
}

TEST(usb_device, a_disk_on_a_full_speed_port_has_64_byte_bulk_endpoints)
{
    disk hs(true), fs(false);
    bytes a = hs.host->get_descriptor(usb::DT_CONFIG, 0, 255), b = fs.host->get_descriptor(usb::DT_CONFIG, 0, 255);
    // Configuration 9, interface 9 and two endpoints of 7 bytes. The endpoints start at 18 and 25,
    // so 20 and 27 are their addresses and 22 is the packet size of the first.
    ASSERT_EQ(a.size(), 32u);
    ASSERT_EQ(b.size(), 32u);
    // Interface 8/6/0x50, bulk IN 0x81 and OUT 0x02.
    EXPECT_EQ((bytes{a[14], a[15], a[16]}), (bytes{8, 6, 0x50}));
    EXPECT_EQ(a[20], 0x81);
    EXPECT_EQ(a[21], usb::EP_BULK);
    EXPECT_EQ(a[27], 0x02);
    EXPECT_EQ(a[22] | a[23] << 8, 512);
    EXPECT_EQ(b[22] | b[23] << 8, 64);
    // The disk can do high speed, so even on a full-speed port it describes its other speed; the
    // full-speed-only mouse stalls this request.
    bytes q = fs.host->get_descriptor(usb::DT_DEVICE_QUALIFIER, 0, 10);
    EXPECT_EQ(q.size(), 10u);
    bytes other = fs.host->get_descriptor(usb::DT_OTHER_SPEED_CONFIG, 0, 255);
    ASSERT_EQ(other.size(), 32u);
    EXPECT_EQ(other[1], usb::DT_OTHER_SPEED_CONFIG);
    EXPECT_EQ(other[22] | other[23] << 8, 512) << "what it would be at high speed";
    bytes dev = fs.host->get_descriptor(usb::DT_DEVICE, 0, 18);
    EXPECT_EQ(dev[16], 3) << "a serial number string";
    bytes serial = fs.host->get_descriptor(usb::DT_STRING, 3, 255);
    EXPECT_EQ(serial.size(), 2u + 24u) << "12 characters";
    // The full-speed disk moves a block in 64-byte packets.
    disk::result r = fs.command(read10(2, 1), true, 512);
    EXPECT_EQ(r.data, pattern_block(2));
}

// ---- Bulk-only transport ----

TEST(usb_storage, the_thirteen_cases_of_host_and_device_expectations)
{
    // H is what the host expects and D what the command means to do: n nothing, i data in, o data
    // out. Status 2 is a phase error, given where the device would move more than the host allows
    // or move it the other way. In the cases with status 0 the residue is the host's length less
    // the bytes moved: case 5 with a short packet has 64 - 36 = 28.
    struct bot_case {
        const char *name;
        bytes cdb;
        bool host_in;
        uint32_t host_len;
        size_t data; // bytes moved
        bool stall_in, stall_out;
        uint32_t status, residue;
    } cases[] = {
        {"1 Hn=Dn", test_unit_ready, false, 0, 0, false, false, 0, 0},
        {"2 Hn<Di", inquiry36, true, 0, 0, false, false, 2, 0},
        {"3 Hn<Do", write10(1, 1), false, 0, 0, false, false, 2, 0},
        {"4 Hi>Dn", test_unit_ready, true, 512, 0, true, false, 0, 512},
        {"5 Hi>Di (short packet)", inquiry36, true, 64, 36, false, false, 0, 28},
        {"5 Hi>Di (whole packets)", read10(0, 1), true, 1024, 512, true, false, 0, 512},
        {"6 Hi=Di", read10(0, 1), true, 512, 512, false, false, 0, 0},
        {"7 Hi<Di", read10(0, 2), true, 512, 512, false, false, 2, 0},
        {"8 Hi<>Do", write10(1, 1), true, 512, 0, true, false, 2, 512},
        {"9 Ho>Dn", test_unit_ready, false, 512, 0, false, true, 0, 512},
        {"10 Ho<>Di", inquiry36, false, 36, 0, false, true, 2, 36},
        {"11 Ho>Do", write10(5, 1), false, 1024, 512, false, true, 0, 512},
        {"12 Ho=Do", write10(6, 1), false, 512, 512, false, false, 0, 0},
        {"13 Ho<Do", write10(7, 2), false, 512, 512, false, false, 2, 0},
    };
    for (const bot_case &c : cases) {
        // A fresh disk for each case, so neither a write nor a phase error of one can affect the
        // next.
        disk d;
        // One byte value throughout, so a block that was written cannot be taken for the rising
        // pattern it replaced.
        bytes out(c.host_len, 0x5a);
        disk::result r = d.command(c.cdb, c.host_in, c.host_len, out);
        EXPECT_EQ(r.status(), c.status) << c.name;
        EXPECT_EQ(r.residue(), c.residue) << c.name;
        EXPECT_EQ(r.stalled_in, c.stall_in) << c.name;
        EXPECT_EQ(r.stalled_out, c.stall_out) << c.name;
        if (c.host_in)
            EXPECT_EQ(r.data.size(), c.data) << c.name;
        // What was written reached the file, and nothing else did.
        uint32_t lba = c.cdb[0] == 0x2a ? be32(&c.cdb[2]) : 0;
        // The block the CDB starts at holds 0x5a when the host sent data and the device took it.
        // In cases 3 and 8 a write was asked for but no data went out, so the old pattern has to
        // be there still.
        if (c.cdb[0] == 0x2a)
            EXPECT_EQ(file_bytes(d.path, lba * 512, 512), !c.host_in && c.data ? bytes(512, 0x5a) : pattern_block(lba))
                << c.name;
        // The next command works.
        EXPECT_EQ(d.command(test_unit_ready, false, 0).status(), 0u) << c.name;
    }
}

TEST(usb_storage, each_pipe_naks_while_the_other_has_its_turn)
{
    // A host controller polls both pipes at once: the CSW's IN waits out an OUT data phase,
    // and an OUT waits while data or the CSW is to be read.
    disk d;
    test_host &h = *d.host;
    uint8_t buf[usb_device::max_packet];
    EXPECT_EQ(h.in(usb_storage::ep_in, buf, 512).hs, usb_handshake::nak) << "before a CBW";
    d.send_cbw(write10(3, 1), false, 512, 1);
    // A NAK moves no toggle, so the host may poll as often as it likes without losing step.
    EXPECT_EQ(h.in(usb_storage::ep_in, buf, 512).hs, usb_handshake::nak) << "during the OUT data";
    bytes block(512, 0x33);
    EXPECT_EQ(h.out(usb_storage::ep_out, block.data(), 512), usb_handshake::ack);
    // A new CBW cannot get in before the last command's CSW is read. The packet has a CBW's length
    // but is refused before its content matters.
    EXPECT_EQ(h.out(usb_storage::ep_out, block.data(), 31), usb_handshake::nak) << "the CSW first";
    usb_in_packet p = h.in(usb_storage::ep_in, buf, 512);
    EXPECT_EQ(p.len, 13u);
    EXPECT_EQ(file_bytes(d.path, 3 * 512, 512), block);
    d.send_cbw(read10(3, 1), true, 512, 2);
    // Block 3 now holds what was just written, so the data that follows is compared with `block`
    // and not with the pattern.
    EXPECT_EQ(h.out(usb_storage::ep_out, block.data(), 31), usb_handshake::nak) << "during the IN data";
    p = h.in(usb_storage::ep_in, buf, 512);
    EXPECT_EQ(bytes(buf, buf + p.len), block);
}

TEST(usb_storage, an_invalid_cbw_stalls_both_pipes_until_a_reset)
{
    disk d;
    test_host &h = *d.host;
    uint8_t bad[31] = {'U', 'S', 'B', 'X'};
    // The packet itself is acknowledged, as a bulk endpoint takes it before looking inside; that
    // it was no valid CBW shows in the stalls that follow.
    ASSERT_EQ(h.out(usb_storage::ep_out, bad, 31), usb_handshake::ack);
    uint8_t buf[usb_device::max_packet];
    EXPECT_EQ(h.in(usb_storage::ep_in, buf, 512).hs, usb_handshake::stall);
    EXPECT_EQ(h.out(usb_storage::ep_out, bad, 31), usb_handshake::stall);
    // Clearing the halts does not help before the reset.
    ASSERT_TRUE(h.clear_halt(usb_storage::ep_in));
    EXPECT_EQ(h.in(usb_storage::ep_in, buf, 512).hs, usb_handshake::stall);
    // Reset recovery: the class reset, then both halts cleared.
    ASSERT_TRUE(h.control(0x21, usb_storage::bulk_only_reset, 0, 0, 0));
    ASSERT_TRUE(h.clear_halt(usb_storage::ep_in));
    ASSERT_TRUE(h.clear_halt(usb_storage::ep_out));
    EXPECT_EQ(d.command(test_unit_ready, false, 0).status(), 0u);
    // A CBW of the wrong length is invalid too.
    ASSERT_EQ(h.out(usb_storage::ep_out, bad, 30), usb_handshake::ack);
    EXPECT_EQ(h.in(usb_storage::ep_in, buf, 512).hs, usb_handshake::stall);
    bytes lun;
    // Asked while the bulk pipes are stalled again. The answer is the highest LUN number, not a
    // count, so 0 means one unit.
    ASSERT_TRUE(h.control(0xa1, usb_storage::get_max_lun, 0, 0, 1, &lun));
    EXPECT_EQ(lun, bytes{0});
}

// ---- SCSI commands ----

TEST(usb_storage, each_command_gives_its_standard_answer)
{
    disk d;
    // INQUIRY: direct access, removable, SPC-2, response format 2, 31 more bytes.
    disk::result r = d.command(inquiry36, true, 36);
    ASSERT_EQ(r.data.size(), 36u);
    // Byte 4 counts what follows it: 36 - 5 = 31.
    EXPECT_EQ((bytes{r.data[0], r.data[1], r.data[2], r.data[3], r.data[4]}), (bytes{0x00, 0x80, 0x04, 0x02, 31}));
    EXPECT_EQ(d.command({0x12, 1, 0x80, 0, 36, 0}, true, 36).status(), 1u) << "vital product data";
    // READ CAPACITY (10): the last block and the block length.
    r = d.command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 8);
    ASSERT_EQ(r.data.size(), 8u);
    // The command gives the number of the last block, not how many there are: 63 for a disk of 64.
    EXPECT_EQ(be32(&r.data[0]), disk::blocks - 1);
    EXPECT_EQ(be32(&r.data[4]), 512u);
    // READ CAPACITY (16): the same in 32 bytes.
    r = d.command({0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, true, 32);
    ASSERT_EQ(r.data.size(), 32u);
    // The block number is 64 bits wide here, so its upper half comes first and is 0 for a disk
    // this small.
    EXPECT_EQ(be32(&r.data[0]), 0u);
    EXPECT_EQ(be32(&r.data[4]), disk::blocks - 1);
    EXPECT_EQ(be32(&r.data[8]), 512u);
    // MODE SENSE (6) of all pages, 192 bytes allowed: header (length, medium, WP clear, no
    // block descriptors) and the caching page.
    r = d.command({0x1a, 0, 0x3f, 0, 192, 0}, true, 192);
    // A 4-byte header and a 20-byte caching page. The length byte does not count itself, hence 23,
    // and with no block descriptors the page starts at offset 4.
    ASSERT_EQ(r.data.size(), 24u);
    EXPECT_EQ(r.data[0], 23);
    EXPECT_EQ(r.data[2] & 0x80, 0);
    EXPECT_EQ(r.data[3], 0);
    EXPECT_EQ(r.data[4], 0x08);
    r = d.command({0x5a, 0, 0x3f, 0, 0, 0, 0, 0, 192, 0}, true, 192);
    // The 10-byte form has an 8-byte header, so 8 + 20 = 28. Its length field is two bytes that do
    // not count themselves, which gives 26.
    ASSERT_EQ(r.data.size(), 28u);
    EXPECT_EQ(r.data[0] << 8 | r.data[1], 26);
    EXPECT_EQ(d.command({0x1a, 0, 0x3f | 0xc0, 0, 192, 0}, true, 192).status(), 1u) << "saved values";
    // READ (10) gives the file's blocks; WRITE (10) puts blocks in the file before the CSW.
    r = d.command(read10(10, 2), true, 1024);
    bytes want = pattern_block(10), second = pattern_block(11);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(r.data, want);
    bytes data(1024);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 13);
    // The last two blocks, 62 and 63, are the highest a two-block write can reach; the bounds
    // check must let them through.
    r = d.command(write10(disk::blocks - 2, 2), false, 1024, data);
    EXPECT_EQ(r.status(), 0u);
    EXPECT_EQ(file_bytes(d.path, (disk::blocks - 2) * 512, 1024), data);
    EXPECT_EQ(d.command({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0).status(), 0u) << "SYNCHRONIZE CACHE";
    // A count of 0 is a valid READ (10) that moves nothing, so there is no data phase and the
    // status is good.
    EXPECT_EQ(d.command(read10(0, 0), true, 0).status(), 0u) << "no blocks";
    EXPECT_EQ(d.command(test_unit_ready, false, 0).status(), 0u);
}

TEST(usb_storage, failures_report_their_sense)
{
    disk d;
    struct failure {
        const char *name;
        bytes cdb;
        bool in;
        uint32_t len;
        // The sense key, then the additional code and its qualifier: 05 is an illegal request,
        // with 20 for the operation code, 21 for a block out of range and 24 for a bad field in
        // the CDB.
        uint8_t key, asc, ascq;
    } cases[] = {
        {"unknown command", {0xc5, 0, 0, 0, 0, 0}, false, 0, 0x05, 0x20, 0x00},
        {"read past the end", read10(disk::blocks - 1, 2), true, 1024, 0x05, 0x21, 0x00},
        {"write past the end", write10(disk::blocks, 1), false, 512, 0x05, 0x21, 0x00},
        {"mode page that does not exist", {0x1a, 0, 0x1c, 0, 192, 0}, true, 192, 0x05, 0x24, 0x00},
    };
    for (const failure &f : cases) {
        disk::result r = d.command(f.cdb, f.in, f.len);
        EXPECT_EQ(r.status(), 1u) << f.name;
        // The residue is the whole length, so a failing command moves nothing. The read of blocks
        // 63 and 64 does not even deliver block 63, which exists.
        EXPECT_EQ(r.residue(), f.len) << f.name;
        // Fixed format: response code 0x70, the key at 2, 10 more bytes, the codes at 12-13.
        bytes s = d.sense();
        ASSERT_EQ(s.size(), 18u) << f.name;
        EXPECT_EQ(s[0], 0x70) << f.name;
        EXPECT_EQ(s[7], 10) << f.name;
        EXPECT_EQ((bytes{s[2], s[12], s[13]}), (bytes{f.key, f.asc, f.ascq})) << f.name;
        // Reading the sense clears it.
        s = d.sense();
        EXPECT_EQ((bytes{s[2], s[12], s[13]}), (bytes{0, 0, 0})) << f.name;
    }
    // A stopped unit is not ready until started; ejecting is refused while prevented.
    EXPECT_EQ(d.command({0x1b, 0, 0, 0, 0, 0}, false, 0).status(), 0u);
    EXPECT_EQ(d.command(test_unit_ready, false, 0).status(), 1u);
    bytes s = d.sense();
    EXPECT_EQ((bytes{s[2], s[12], s[13]}), (bytes{0x02, 0x04, 0x02}));
    EXPECT_EQ(d.command({0x1b, 0, 0, 0, 1, 0}, false, 0).status(), 0u);
    EXPECT_EQ(d.command({0x1e, 0, 0, 0, 1, 0}, false, 0).status(), 0u);
    EXPECT_EQ(d.command({0x1b, 0, 0, 0, 2, 0}, false, 0).status(), 1u);
    s = d.sense();
    EXPECT_EQ((bytes{s[2], s[12], s[13]}), (bytes{0x05, 0x53, 0x02}));
    EXPECT_EQ(d.command({0x1e, 0, 0, 0, 0, 0}, false, 0).status(), 0u);
    // The same eject that was refused above now succeeds because removal is allowed again. It
    // leaves the unit without a medium, so it has to come last.
    EXPECT_EQ(d.command({0x1b, 0, 0, 0, 2, 0}, false, 0).status(), 0u);
    EXPECT_EQ(d.command(read10(0, 1), true, 512).status(), 1u);
    s = d.sense();
    EXPECT_EQ((bytes{s[2], s[12], s[13]}), (bytes{0x02, 0x3a, 0x00})) << "no medium";
}

TEST(usb_storage, a_read_only_image_is_a_write_protected_disk)
{
    // The file itself is writable; the protection comes from opening the image read-only.
    disk d(true, true);
    EXPECT_TRUE(d.dev->write_protected());
    disk::result r = d.command({0x1a, 0, 0x3f, 0, 192, 0}, true, 192);
    EXPECT_EQ(r.data[2] & 0x80, 0x80) << "WP";
    EXPECT_EQ(d.command(write10(0, 1), false, 512).status(), 1u);
    bytes s = d.sense();
    EXPECT_EQ((bytes{s[2], s[12]}), (bytes{0x07, 0x27}));
}

TEST(usb_image, bad_images_are_refused_with_a_reason)
{
    std::string err;
    EXPECT_EQ(usb_image::open("/nonexistent/disk.img", err), nullptr);
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
    std::string odd = temp_image(1000), empty = temp_image(0);
    EXPECT_EQ(usb_image::open(odd, err), nullptr);
    EXPECT_NE(err.find("is not a multiple of 512 bytes"), std::string::npos) << err;
    // 0 is a multiple of 512, so the size check for the odd file would let an empty one through;
    // it needs a check of its own.
    EXPECT_EQ(usb_image::open(empty, err), nullptr);
    EXPECT_NE(err.find("empty"), std::string::npos) << err;
    std::string ok = temp_image(512);
    // `first` has to stay alive over the next open, as it holds the lock. The second open is
    // refused even though it comes from the same process.
    auto first = usb_image::open(ok, err);
    ASSERT_TRUE(first);
    EXPECT_EQ(usb_image::open(ok, err), nullptr);
    EXPECT_NE(err.find("in use by another run (locked)"), std::string::npos) << err;
    // A file the run may not write opens read-only (root may write any).
    std::string ro = temp_image(1024);
    chmod(ro.c_str(), 0444);
    auto p = usb_image::open(ro, err);
    ASSERT_TRUE(p) << err;
    // Root can write a file of mode 0444, so for root the image opens for writing and the
    // expectation turns round.
    EXPECT_EQ(p->read_only(), geteuid() != 0);
    for (auto &f : {odd, empty, ok, ro})
        unlink(f.c_str());
}

// ---- HID boot devices ----

namespace {

struct hid_fixture {
    // The order of these members matters: the device is built on the clock and the host on the
    // device, and C++ initialises members in the order they are declared.
    sim::event_clock clock;
    usb_hid dev;
    test_host host;
    explicit hid_fixture(usb_hid::type t) : dev(t, usb_speed::low, clock, 60750000), host(dev, false)
    {
        host.enumerate(2);
    }
    // The next report, or an empty one for a NAK.
    bytes report()
    {
        uint8_t buf[usb_device::max_packet];
        usb_in_packet p = host.in(usb_hid::ep_in, buf, 8);
        if (p.hs == usb_handshake::nak)
            return {};
        EXPECT_EQ(p.hs, usb_handshake::ack);
        return bytes(buf, buf + p.len);
    }
    // Moves the simulated clock, which does not move by itself in these tests; idle times pass
    // only through this call.
    void ms(uint64_t n) { clock.advance(n * 60750); }
};

} // namespace

// ---- USB Attached SCSI ----

namespace {

// A UAS disk on setting 1, with the units of the standard built and read byte by byte.
struct uas_disk : disk {
    explicit uas_disk(usb_storage::uas_order order = usb_storage::uas_order::oldest, bool high = true)
        : disk(high, false, true, order)
    {
        // Nothing has moved on the data endpoints since enumerate(), so the host's toggles are
        // still at DATA0 when the setting changes. disk::command() and sense() speak the bulk-only
        // protocol and do not belong on this setting.
        EXPECT_TRUE(host->control(0x01, usb::SET_INTERFACE, 1, 0, 0));
    }
    // A Command IU: id 1, tag, simple task attribute, no additional CDB bytes, the LUN, the CDB
    // zero-padded to 16 bytes.
    static bytes command_iu(uint16_t tag, const bytes &cdb, uint8_t lun = 0)
    {
        // 16 bytes of header and a CDB field of 16, so a longer CDB would not fit. The tag is
        // big-endian, unlike the one in a CBW.
        bytes iu(32, 0);
        iu[0] = 0x01;
        iu[2] = uint8_t(tag >> 8);
        iu[3] = uint8_t(tag);
        iu[9] = lun;
        std::copy(cdb.begin(), cdb.end(), iu.begin() + 16);
        return iu;
    }
    // A Task Management IU: id 5, tag, function, the managed task's tag, LUN 0.
    static bytes task_iu(uint16_t tag, uint8_t function, uint16_t managed)
    {
        bytes iu(16, 0);
        iu[0] = 0x05;
        iu[2] = uint8_t(tag >> 8);
        iu[3] = uint8_t(tag);
        iu[4] = function;
        iu[6] = uint8_t(managed >> 8);
        iu[7] = uint8_t(managed);
        return iu;
    }
    void send(const bytes &iu) { EXPECT_EQ(host->out(usb_storage::uas_cmd_ep, iu.data(), uint32_t(iu.size())), usb_handshake::ack); }
    // The next unit on the status pipe (polled up to a few times), empty when none comes.
    bytes status()
    {
        uint8_t buf[usb_device::max_packet];
        for (int tries = 0; tries < 4; tries++) {
            usb_in_packet p = host->in(usb_storage::uas_status_ep, buf, maxp());
            if (p.hs == usb_handshake::ack)
                return bytes(buf, buf + p.len);
            EXPECT_EQ(p.hs, usb_handshake::nak);
        }
        return {};
    }
    // Stops at `n` bytes or at the first answer that is not an ACK. A transfer that ends early
    // comes back short and fails the caller's comparison.
    bytes read_data(uint32_t n)
    {
        bytes got;
        uint8_t buf[usb_device::max_packet];
        while (got.size() < n) {
            usb_in_packet p = host->in(usb_storage::uas_data_in_ep, buf, maxp());
            if (p.hs != usb_handshake::ack)
                break;
            got.insert(got.end(), buf, buf + p.len);
        }
        return got;
    }
    static bytes ready(uint8_t id, uint16_t tag) { return {id, 0, uint8_t(tag >> 8), uint8_t(tag)}; }
    // A Sense IU of the bare 16 bytes: status 0 at byte 6 and a sense length of 0 at bytes 14 and
    // 15.
    static bytes good_sense(uint16_t tag)
    {
        bytes iu(16, 0);
        iu[0] = 0x03;
        iu[2] = uint8_t(tag >> 8);
        iu[3] = uint8_t(tag);
        return iu;
    }
    static bytes response(uint16_t tag, uint8_t code) { return {0x04, 0, uint8_t(tag >> 8), uint8_t(tag), 0, 0, 0, code}; }
};

} // namespace

TEST(usb_uas, the_second_setting_has_four_pipes_with_their_usage_ids)
{
    for (bool high : {true, false}) {
        uas_disk d(usb_storage::uas_order::oldest, high);
        uint16_t mp = high ? 512 : 64;
        bytes c = d.host->get_descriptor(usb::DT_CONFIG, 0, 255);
        // Configuration, setting 0 (bulk only: two endpoints), setting 1 (four endpoints, each
        // with a 4-byte pipe-usage descriptor).
        ASSERT_EQ(c.size(), 9u + 9 + 2 * 7 + 9 + 4 * (7 + 4));
        EXPECT_EQ(c[2] | c[3] << 8, int(c.size()));
        EXPECT_EQ(c[4], 1) << "one interface";
        EXPECT_EQ((bytes(c.begin() + 9, c.begin() + 18)), (bytes{9, 4, 0, 0, 2, 8, 6, 0x50, 0}));
        EXPECT_EQ((bytes(c.begin() + 32, c.begin() + 41)), (bytes{9, 4, 0, 1, 4, 8, 6, 0x62, 0}));
        // In the order of the pipe-usage ids 1 to 4: command, status, data in, data out.
        const uint8_t addr[4] = {0x04, 0x83, 0x81, 0x02};
        for (unsigned i = 0; i < 4; i++) {
            size_t at = 41 + 11 * i;
            EXPECT_EQ((bytes(c.begin() + long(at), c.begin() + long(at) + 11)),
                      (bytes{7, 5, addr[i], 2, uint8_t(mp), uint8_t(mp >> 8), 0, 4, 0x24, uint8_t(i + 1), 0}))
                << "pipe " << i + 1;
        }
        bytes alt;
        ASSERT_TRUE(d.host->control(0x81, usb::GET_INTERFACE, 0, 0, 1, &alt));
        EXPECT_EQ(alt, bytes{1});
        EXPECT_FALSE(d.host->control(0x01, usb::SET_INTERFACE, 2, 0, 0)) << "no third setting";
        // A TEST UNIT READY over UAS at this speed.
        d.send(uas_disk::command_iu(5, test_unit_ready));
        // A command without data gets no Ready unit; its Sense IU is the first thing on the status
        // pipe. It also shows that the refused setting 2 left setting 1 in place.
        EXPECT_EQ(d.status(), uas_disk::good_sense(5));
    }
    // The bulk-only disk has setting 0 alone.
    disk bot;
    EXPECT_FALSE(bot.host->control(0x01, usb::SET_INTERFACE, 1, 0, 0));
    EXPECT_EQ(bot.host->get_descriptor(usb::DT_CONFIG, 0, 255).size(), 32u);
}

TEST(usb_uas, units_carry_commands_data_and_status_byte_for_byte)
{
    uas_disk d;
    // READ (10) of block 2: Read Ready, the block on the data-in pipe, a Sense IU of status 0
    // and no sense data.
    d.send(uas_disk::command_iu(1, read10(2, 1)));
    uint8_t buf[usb_device::max_packet];
    // Data waits until the host has read the Read Ready on the status pipe, so status() has to
    // come before read_data().
    EXPECT_EQ(d.host->in(usb_storage::uas_data_in_ep, buf, 512).hs, usb_handshake::nak) << "data before Read Ready";
    EXPECT_EQ(d.status(), uas_disk::ready(0x06, 1));
    EXPECT_EQ(d.read_data(512), pattern_block(2));
    EXPECT_EQ(d.status(), uas_disk::good_sense(1));
    // WRITE (10) of two blocks: Write Ready, the data, the blocks in the file before the Sense IU.
    d.send(uas_disk::command_iu(0x1234, write10(7, 2)));
    EXPECT_EQ(d.host->out(usb_storage::uas_data_out_ep, buf, 512), usb_handshake::nak) << "data before Write Ready";
    EXPECT_EQ(d.status(), uas_disk::ready(0x07, 0x1234));
    bytes data(1024);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 29 + 3);
    for (unsigned at = 0; at < 1024; at += 512)
        EXPECT_EQ(d.host->out(usb_storage::uas_data_out_ep, data.data() + at, 512), usb_handshake::ack);
    // Checked before the status is read: the blocks are in the file by the time the last data
    // packet is acknowledged.
    EXPECT_EQ(file_bytes(d.path, 7 * 512, 1024), data);
    EXPECT_EQ(d.status(), uas_disk::good_sense(0x1234));
    // A READ past the end: CHECK CONDITION with 18 bytes of fixed sense, 05/21/00, no Read Ready.
    d.send(uas_disk::command_iu(2, read10(disk::blocks, 1)));
    bytes s = d.status();
    ASSERT_EQ(s.size(), 16u + 18u);
    // Status 2 at byte 6 is CHECK CONDITION, and the last two bytes give the 18 bytes of sense
    // that follow the header. The sense comes with the status, so no REQUEST SENSE is needed.
    EXPECT_EQ((bytes(s.begin(), s.begin() + 16)), (bytes{0x03, 0, 0, 2, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 18}));
    EXPECT_EQ(s[16] & 0x7f, 0x70);
    EXPECT_EQ(s[16 + 2] & 0x0f, 0x05);
    EXPECT_EQ(s[16 + 12], 0x21);
    // INQUIRY with a short answer on the data pipe.
    d.send(uas_disk::command_iu(3, inquiry36));
    EXPECT_EQ(d.status(), uas_disk::ready(0x06, 3));
    bytes inq = d.read_data(36);
    ASSERT_EQ(inq.size(), 36u);
    EXPECT_EQ(inq[0], 0x00);
    EXPECT_EQ(d.status(), uas_disk::good_sense(3));
    // Units the disk does not take: a LUN other than 0, an unknown id, a unit too short.
    d.send(uas_disk::command_iu(4, test_unit_ready, 1));
    EXPECT_EQ(d.status(), uas_disk::response(4, 0x09));
    bytes odd = uas_disk::command_iu(5, test_unit_ready);
    odd[0] = 0x02;
    d.send(odd);
    EXPECT_EQ(d.status(), uas_disk::response(5, 0x02));
    // Eight bytes are too few for a command, but the tag at bytes 2 and 3 is there, so the
    // response can still name it.
    d.send(bytes{0x01, 0, 0, 6, 0, 0, 0, 0});
    EXPECT_EQ(d.status(), uas_disk::response(6, 0x02));
    // Additional CDB bytes the unit does not hold.
    bytes longer = uas_disk::command_iu(7, test_unit_ready);
    // Byte 6 announces 8 more CDB bytes while the unit stays at 32 bytes.
    longer[6] = 8;
    d.send(longer);
    EXPECT_EQ(d.status(), uas_disk::response(7, 0x02));
    EXPECT_TRUE(d.status().empty()) << "nothing more";
}

TEST(usb_uas, task_management_and_an_overlapped_tag)
{
    uas_disk d;
    d.send(uas_disk::command_iu(1, read10(1, 1)));
    d.send(uas_disk::command_iu(2, read10(2, 1)));
    // Reading the Read Ready leaves tag 1 running with its data unread, which holds it there while
    // the units below arrive.
    EXPECT_EQ(d.status(), uas_disk::ready(0x06, 1)) << "the oldest runs first";
    // Tag 1 is running, tag 2 queued: a command reusing tag 1 is an overlapped tag; the task goes on.
    d.send(uas_disk::command_iu(1, test_unit_ready));
    EXPECT_EQ(d.status(), uas_disk::response(1, 0x0a));
    // The unit asks about tag 1, but its own tag 2 is that of the queued read, so it is refused
    // before its function is looked at.
    d.send(uas_disk::task_iu(2, 0x80, 1));
    EXPECT_EQ(d.status(), uas_disk::response(2, 0x0a)) << "a task management tag is a tag too";
    d.send(uas_disk::task_iu(10, 0x80, 2));
    EXPECT_EQ(d.status(), uas_disk::response(10, 0x08)) << "QUERY TASK: present";
    d.send(uas_disk::task_iu(11, 0x01, 2));
    EXPECT_EQ(d.status(), uas_disk::response(11, 0x00)) << "ABORT TASK";
    d.send(uas_disk::task_iu(12, 0x80, 2));
    EXPECT_EQ(d.status(), uas_disk::response(12, 0x00)) << "QUERY TASK: gone";
    d.send(uas_disk::task_iu(13, 0x02, 0));
    EXPECT_EQ(d.status(), uas_disk::response(13, 0x04)) << "ABORT TASK SET is not supported";
    // Tag 1 still delivers its data after the refused and completed units in between, none of
    // which disturbed the running task.
    EXPECT_EQ(d.read_data(512), pattern_block(1));
    EXPECT_EQ(d.status(), uas_disk::good_sense(1));
    EXPECT_TRUE(d.status().empty()) << "the aborted task never runs";
    // LOGICAL UNIT RESET ends the running task and every queued one.
    d.send(uas_disk::command_iu(3, read10(3, 1)));
    d.send(uas_disk::command_iu(4, read10(4, 1)));
    EXPECT_EQ(d.status(), uas_disk::ready(0x06, 3));
    d.send(uas_disk::task_iu(14, 0x08, 0));
    EXPECT_EQ(d.status(), uas_disk::response(14, 0x00));
    // The tasks that were reset get no Sense IU; the response to the reset is all the host hears
    // of them.
    EXPECT_TRUE(d.status().empty());
    uint8_t buf[usb_device::max_packet];
    EXPECT_EQ(d.host->in(usb_storage::uas_data_in_ep, buf, 512).hs, usb_handshake::nak);
    // The highest number of commands held at once: 1 and 2 at first, 3 and 4 later. Refused units
    // and task management add nothing to it.
    EXPECT_EQ(d.dev->max_active_tags(), 2u);
}

TEST(usb_uas, queued_commands_are_answered_newest_first_in_reverse_order)
{
    for (auto order : {usb_storage::uas_order::oldest, usb_storage::uas_order::reverse}) {
        uas_disk d(order);
        // The four commands are sent before the status pipe is read, so the device has them all to
        // choose from. Had the first been started on arrival, tag 1 would come first in both
        // orders.
        for (uint16_t tag = 1; tag <= 4; tag++)
            d.send(uas_disk::command_iu(tag, read10(tag * 3, 1)));
        for (unsigned k = 0; k < 4; k++) {
            // For k = 0 to 3 the tags are 4, 3, 2, 1 in reverse order and 1, 2, 3, 4 otherwise.
            // Tag t reads block 3t, so data given under the wrong tag would show.
            uint16_t tag = order == usb_storage::uas_order::reverse ? uint16_t(4 - k) : uint16_t(k + 1);
            EXPECT_EQ(d.status(), uas_disk::ready(0x06, tag));
            EXPECT_EQ(d.read_data(512), pattern_block(tag * 3u));
            EXPECT_EQ(d.status(), uas_disk::good_sense(tag));
        }
        EXPECT_EQ(d.dev->max_active_tags(), 4u);
    }
}

TEST(usb_hid, report_descriptors_are_the_boot_devices_of_hid_1_11)
{
    // Appendix B.1 (keyboard) and B.2 (mouse), item by item.
    const bytes b1 = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
                      0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
                      0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
                      0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0};
    const bytes b2 = {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29,
                      0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05,
                      0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95,
                      0x02, 0x81, 0x06, 0xc0, 0xc0};
    // Guards against a slip in the arrays above. The same figures appear as the report length in
    // the HID descriptors: 63 for the keyboard below, 50 in the mouse's configuration.
    ASSERT_EQ(b1.size(), 63u);
    ASSERT_EQ(b2.size(), 50u);
    hid_fixture kb(usb_hid::type::keyboard), mouse(usb_hid::type::mouse);
    // Recipient 1 sends the request to the interface. The 63 bytes come over low-speed endpoint 0
    // as seven packets of 8 and one of 7, so this also runs a long data stage.
    EXPECT_EQ(kb.host.get_descriptor(usb_hid::DT_REPORT, 0, 255, 1), b1);
    EXPECT_EQ(mouse.host.get_descriptor(usb_hid::DT_REPORT, 0, 255, 1), b2);
    bytes hid = kb.host.get_descriptor(usb_hid::DT_HID, 0, 9, 1);
    EXPECT_EQ(hid, (bytes{9, 0x21, 0x11, 0x01, 0, 1, 0x22, 63, 0}));
}

TEST(usb_hid, keyboard_reports_keys_in_order_with_modifiers_and_rollover)
{
    hid_fixture f(usb_hid::type::keyboard);
    ASSERT_TRUE(f.host.control(0x21, usb_hid::SET_IDLE, 0, 0, 0)) << "reports on change only";
    EXPECT_EQ(f.report(), bytes(8, 0)) << "the first report after the reset";
    EXPECT_EQ(f.report(), bytes{}) << "nothing changed: NAK";
    f.dev.key(0x04, true);
    EXPECT_EQ(f.report(), (bytes{0, 0, 0x04, 0, 0, 0, 0, 0})) << "a";
    // Two events between polls end up in one report, which shows the state at the time of the
    // poll. Usages from 0xe0 are modifiers: 0xe1 sets bit 1 of the first byte and takes no key
    // slot.
    f.dev.key(0xe1, true);
    f.dev.key(0x05, true);
    EXPECT_EQ(f.report(), (bytes{0x02, 0, 0x04, 0x05, 0, 0, 0, 0})) << "left shift, a, b";
    f.dev.key(0x04, false);
    EXPECT_EQ(f.report(), (bytes{0x02, 0, 0x05, 0, 0, 0, 0, 0}));
    // Six more keys, 0x10 to 0x15, join the 0x05 still held, one more than the six slots. The
    // modifier byte stays valid during the rollover.
    for (uint8_t k = 0x10; k < 0x16; k++)
        f.dev.key(k, true);
    EXPECT_EQ(f.report(), (bytes{0x02, 0, 1, 1, 1, 1, 1, 1})) << "seven keys: ErrorRollOver";
    // The keys pressed during the rollover were remembered, so letting one go brings the other six
    // back in the order they were pressed.
    f.dev.key(0x05, false);
    EXPECT_EQ(f.report(), (bytes{0x02, 0, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15})) << "six again";
    bytes now;
    // The high byte of the value is the report type, 1 for input. The control pipe gives the
    // present state even when the interrupt endpoint has nothing new.
    ASSERT_TRUE(f.host.control(0xa1, usb_hid::GET_REPORT, 0x0100, 0, 8, &now));
    EXPECT_EQ(now, (bytes{0x02, 0, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15}));
}

TEST(usb_hid, idle_rate_protocol_and_leds)
{
    hid_fixture f(usb_hid::type::keyboard);
    bytes v;
    ASSERT_TRUE(f.host.control(0xa1, usb_hid::GET_IDLE, 0, 0, 1, &v));
    // The idle rate counts in steps of 4 ms: 125 * 4 = 500.
    EXPECT_EQ(v, bytes{125}) << "500 ms";
    ASSERT_TRUE(f.host.control(0xa1, usb_hid::GET_PROTOCOL, 0, 0, 1, &v));
    EXPECT_EQ(v, bytes{1}) << "report protocol after a reset";
    ASSERT_TRUE(f.host.control(0x21, usb_hid::SET_PROTOCOL, 0, 0, 0));
    ASSERT_TRUE(f.host.control(0xa1, usb_hid::GET_PROTOCOL, 0, 0, 1, &v));
    EXPECT_EQ(v, bytes{0});
    // Idle 2 x 4 ms: the same report again once 8 ms have passed.
    ASSERT_TRUE(f.host.control(0x21, usb_hid::SET_IDLE, 2 << 8, 0, 0));
    EXPECT_EQ(f.report().size(), 8u);
    f.ms(7);
    EXPECT_EQ(f.report(), bytes{});
    // 7 ms were too few; this one makes 8 ms since the last report, so the limit itself counts as
    // reached.
    f.ms(1);
    EXPECT_EQ(f.report().size(), 8u);
    // The LEDs' output report is kept.
    ASSERT_TRUE(f.host.control(0x21, usb_hid::SET_REPORT, 0x0200, 0, 1, nullptr, {0x03}));
    EXPECT_EQ(f.dev.leds(), 0x03);
    ASSERT_TRUE(f.host.control(0xa1, usb_hid::GET_REPORT, 0x0200, 0, 1, &v));
    EXPECT_EQ(v, bytes{0x03});
    EXPECT_FALSE(f.host.control(0x21, usb_hid::SET_REPORT, 0x0300, 0, 1, nullptr, {0x03})) << "no feature report";
    EXPECT_FALSE(f.host.control(0x21, usb_hid::SET_PROTOCOL, 2, 0, 0));
    // A keyboard stalling its LEDs refuses the output report and keeps what it had; input goes on.
    f.dev.set_stall_leds(true);
    EXPECT_FALSE(f.host.control(0x21, usb_hid::SET_REPORT, 0x0200, 0, 1, nullptr, {0x01}));
    EXPECT_EQ(f.dev.leds(), 0x03);
    f.dev.key(0x04, true);
    // The key arrives at once, without the clock moving: a change does not wait for the idle time.
    EXPECT_EQ(f.report(), (bytes{0, 0, 0x04, 0, 0, 0, 0, 0}));
}

TEST(usb_hid, mouse_motion_beyond_a_report_is_split_at_127)
{
    hid_fixture f(usb_hid::type::mouse);
    EXPECT_EQ(f.report(), (bytes{0, 0, 0})) << "the first report";
    EXPECT_EQ(f.report(), bytes{}) << "the mouse's idle time is infinite";
    // 300 is 127 + 127 + 46 and -200 is -127 - 73, so x needs three reports and y two. The rest is
    // carried over rather than lost, and the button is repeated in each. 0x81 is -127 as a signed
    // byte.
    f.dev.move(300, -200, 1);
    EXPECT_EQ(f.report(), (bytes{1, 127, 0x81}));
    EXPECT_EQ(f.report(), (bytes{1, 127, uint8_t(-73)}));
    EXPECT_EQ(f.report(), (bytes{1, 46, 0}));
    EXPECT_EQ(f.report(), bytes{});
    // No motion, but button 1 was down, so the change alone makes a report.
    f.dev.move(0, 0, 0);
    EXPECT_EQ(f.report(), (bytes{0, 0, 0})) << "a button change";
    // A button argument of -1 leaves the buttons as they are.
    f.dev.move(-5, 3, -1);
    EXPECT_EQ(f.report(), (bytes{0, uint8_t(-5), 3})) << "buttons kept";
}

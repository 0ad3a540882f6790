// The platform models inside the machine, reached only through its bus at the table's
// addresses: the interrupt cascade to the processor's external line, power-off and the resets,
// the MINI exchange through RAM and the IPC registers, the RTC over EXI, the OTP, and the
// device-tree nodes the drivers read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libfdt.h>
}

#include "sim/machine/loader.h"
#include "sim/machine/run.h"

using namespace sim;

namespace {

uint32_t bit(uint32_t line) { return 1u << line; }

// Every machine in these tests starts from this configuration: bytes sent to the gecko output are
// dropped, and the clock start is a fixed number, so results do not depend on when the tests run.
machine_config quiet(uint32_t rtc_time = rtc_default_time)
{
    machine_config c;
    c.gecko_out = [](uint8_t) {};
    c.rtc_time = rtc_time;
    return c;
}

// A machine with a stand-in for the processor's external interrupt input.
struct board {
    machine m;
    bool cpu_line = false;

    // The callback captures the address of this board, so the object must stay where it was built.
    // A copy or a move would leave the machine updating the flag of the old object.
    explicit board(const machine_config &c = quiet()) : m(c)
    {
        m.cpu_interrupt().connect([this](bool level) { cpu_line = level; });
    }
    // The offset is relative to the base of the named window and the width is in bytes. A refused
    // access is a non-fatal failure, so the test goes on with whatever v holds, which is 0 if the
    // bus wrote nothing.
    uint32_t rd(const char *w, uint32_t off, unsigned width = 4)
    {
        uint32_t v = 0;
        EXPECT_TRUE(m.mmio_read(window(w).base + off, width, v)) << w << "+" << off;
        return v;
    }
    // The width comes after the value so that the common 4-byte write can leave it out. The PI
    // reset register is the one written with width 1 here.
    void wr(const char *w, uint32_t off, uint32_t v, unsigned width = 4)
    {
        EXPECT_TRUE(m.mmio_write(window(w).base + off, width, v)) << w << "+" << off;
    }
    // Takes an absolute bus address instead of a window and an offset. The MINI test uses it to
    // follow pointers through RAM over the same bus that carries the register accesses.
    uint32_t load(uint32_t pa)
    {
        uint32_t v = 0;
        EXPECT_TRUE(m.mmio_read(pa, 4, v));
        return v;
    }
    void store(uint32_t pa, uint32_t v) { EXPECT_TRUE(m.mmio_write(pa, 4, v)); }
};

// GoogleTest builds a new fixture object for each TEST_F, so each such test starts with its own
// freshly built machine and no state carries over from one to the next.
struct platform : ::testing::Test, board {};

TEST_F(platform, hollywood_line_holds_the_cascade_and_the_processor_while_it_asserts)
{
    // The two numbers belong to different controllers: hlwd is a line of the Flipper controller,
    // gpio a line of the Hollywood one. The two assertions on the parents guard this, because the
    // bits used below would mean nothing under another parent.
    const uint32_t hlwd = window("hlwd-pic").irq, gpio = window("gpio").irq;
    ASSERT_EQ(window("hlwd-pic").irq_parent, IRQ_FLIPPER);
    ASSERT_EQ(window("gpio").irq_parent, IRQ_HOLLYWOOD);
    const uint32_t line = 3;
    // Both controllers are opened before the GPIO is armed, so from here on the GPIO condition
    // alone decides whether the processor line rises.
    wr("pi", flipper_pic::reg_mask, bit(hlwd));
    wr("hlwd-pic", hollywood_pic::reg_enable, bit(gpio));
    // The line is high (pulled up); arming "interrupt while high" asserts it at once.
    wr("gpio", hollywood_gpio::reg_intmask, bit(line));
    EXPECT_FALSE(cpu_line);
    wr("gpio", hollywood_gpio::reg_intlvl, bit(line));
    EXPECT_TRUE(cpu_line);
    EXPECT_TRUE(rd("pi", flipper_pic::reg_cause) & bit(hlwd));
    EXPECT_TRUE(rd("hlwd-pic", hollywood_pic::reg_cause) & bit(gpio));

    // Acknowledging the controllers while the GPIO still asserts changes nothing.
    wr("pi", flipper_pic::reg_cause, bit(hlwd));
    // The inner controller is acknowledged second, while its own input is still high, and its
    // cause must survive just like the outer one.
    wr("hlwd-pic", hollywood_pic::reg_cause, bit(gpio));
    EXPECT_TRUE(cpu_line);
    EXPECT_TRUE(rd("pi", flipper_pic::reg_cause) & bit(hlwd));

    // The condition ends and the GPIO flag is cleared: both causes were acknowledged while it
    // asserted, so the line drops with it and no entry with nothing pending follows.
    wr("gpio", hollywood_gpio::reg_intlvl, 0);
    wr("gpio", hollywood_gpio::reg_intflag, bit(line));
    // The source is checked before the processor line, so a failure shows whether the GPIO or the
    // cascade behind it kept the interrupt up.
    EXPECT_FALSE(m.gpio().irq.level());
    EXPECT_FALSE(cpu_line);
    // No acknowledge is written after the GPIO drops. These causes can only be clear if the
    // earlier acknowledges took effect once the input fell.
    EXPECT_FALSE(rd("hlwd-pic", hollywood_pic::reg_cause) & bit(gpio));
    EXPECT_FALSE(rd("pi", flipper_pic::reg_cause) & bit(hlwd));
}

// The source asserts first and the gates are opened afterwards, from the Hollywood enable to the
// PI mask, with a check after each step that the interrupt got exactly one stage further.
TEST_F(platform, masked_lines_latch_but_do_not_reach_the_processor)
{
    const uint32_t hlwd = window("hlwd-pic").irq, gpio = window("gpio").irq;
    wr("gpio", hollywood_gpio::reg_intmask, bit(0));
    wr("gpio", hollywood_gpio::reg_intlvl, bit(0));
    EXPECT_TRUE(rd("hlwd-pic", hollywood_pic::reg_cause) & bit(gpio)) << "causes latch whatever the enable";
    EXPECT_FALSE(rd("pi", flipper_pic::reg_cause) & bit(hlwd)) << "a disabled cause does not cascade";
    // The cause is already latched, so enabling it has to raise the cascade at once, without a new
    // event from the GPIO.
    wr("hlwd-pic", hollywood_pic::reg_enable, bit(gpio));
    EXPECT_TRUE(rd("pi", flipper_pic::reg_cause) & bit(hlwd));
    // The PI mask has not been written yet, so the cause is visible in the PI register while the
    // processor line stays low.
    EXPECT_FALSE(cpu_line);
    wr("pi", flipper_pic::reg_mask, bit(hlwd));
    EXPECT_TRUE(cpu_line);
}

TEST_F(platform, exi_interrupt_reaches_its_flipper_line)
{
    const uint32_t line = window("exi").irq;
    wr("pi", flipper_pic::reg_mask, bit(line));
    // A 4-byte immediate read on channel 2 (nothing attached), its completion interrupt on.
    wr("exi", 2 * EXI_CHANNEL_STRIDE, EXI_CSR_TCINTMASK | 0x80);
    // This write starts the transfer, so the channel settings, including the interrupt mask, have
    // to be in place before it.
    wr("exi", 2 * EXI_CHANNEL_STRIDE + 0x0c, 0x31);
    // The transfer completes in virtual time, which moves only when the test advances the clock.
    // Without the advance the start bit would stay set and the loop would not end.
    while (rd("exi", 2 * EXI_CHANNEL_STRIDE + 0x0c) & EXI_CR_TSTART)
        m.clock().advance(1);
    EXPECT_TRUE(cpu_line);
    EXPECT_EQ(rd("exi", 2 * EXI_CHANNEL_STRIDE + 0x10), 0xffffffffu) << "an empty slot reads all ones";
    // Writing the completion flag as 1 clears it in the EXI channel, while the mask bit is written
    // again to keep the interrupt enabled. The latched PI cause is then acknowledged separately,
    // and the line is checked after both.
    wr("exi", 2 * EXI_CHANNEL_STRIDE, EXI_CSR_TCINTMASK | EXI_CSR_TCINT);
    wr("pi", flipper_pic::reg_cause, bit(line));
    EXPECT_FALSE(cpu_line);
}

TEST_F(platform, reset_button_latches_its_line_on_press_and_release)
{
    const uint32_t rsw = window("pi").irq;
    wr("pi", flipper_pic::reg_mask, bit(rsw));
    // This bit shows the present state of the button, 1 while it is released, and is separate from
    // the latched cause bit of the reset line. A handler needs it to tell a press from a release.
    EXPECT_TRUE(rd("pi", flipper_pic::reg_cause) & bit(flipper_pic::reset_state_bit));
    // The press happens at once and the release is due 1000 clock units later, which is the amount
    // the test advances further down.
    m.flipper().tap_reset_button(m.clock(), 1000);
    EXPECT_TRUE(cpu_line);
    EXPECT_FALSE(rd("pi", flipper_pic::reg_cause) & bit(flipper_pic::reset_state_bit)) << "0 while pressed";
    // The acknowledge succeeds although the button is still held, so the cause follows changes and
    // not the level. With the line low again, the next rise can only come from the release.
    wr("pi", flipper_pic::reg_cause, bit(rsw));
    EXPECT_FALSE(cpu_line);
    m.clock().advance(1000);
    EXPECT_TRUE(cpu_line) << "the release latches the line again";
    EXPECT_TRUE(rd("pi", flipper_pic::reg_cause) & bit(flipper_pic::reset_state_bit));
    EXPECT_EQ(m.end_requested(), end_status::none) << "the button itself does not reset";
}

TEST_F(platform, gpio_power_off_sequence_ends_the_run_with_power_off)
{
    int told = 0;
    // Counts the notifications, so that the test can show that the whole sequence reports the end
    // exactly once.
    m.on_end = [&] { told++; };
    const uint32_t power = hollywood_gpio::power_line;
    // Each step reads the register and changes one bit, which leaves the other GPIO lines as they
    // were. Clearing the owner bit puts the power line under the starlet registers used by the
    // next two writes.
    wr("gpio", hollywood_gpio::reg_owner, rd("gpio", hollywood_gpio::reg_owner) & ~power);
    wr("gpio", hollywood_gpio::reg_starlet_dir, rd("gpio", hollywood_gpio::reg_starlet_dir) | power);
    EXPECT_EQ(m.end_requested(), end_status::none);
    // Ownership and direction alone must not end the run. Only this write, which drives the line
    // high, completes the sequence.
    wr("gpio", hollywood_gpio::reg_starlet_out, rd("gpio", hollywood_gpio::reg_starlet_out) | power);
    EXPECT_EQ(m.end_requested(), end_status::power_off);
    EXPECT_STREQ(end_info(m.end_requested()).name, "power-off");
    EXPECT_EQ(told, 1);
}

// Both reset registers restart the console; the restart resets the controllers and the GPIO
// and control blocks, and keeps the IPC registers.
TEST(platform_reset, registers_restart_and_reset_what_a_console_reset_resets)
{
    // Each case writes the same register twice: first with a value that must not restart anything,
    // then with one that must. This shows that the value triggers the reset and not the mere
    // access.
    struct {
        const char *name;
        std::function<void(board &)> harmless, reset;
    } cases[] = {
        {"PI reset register",
         [](board &t) { t.wr("pi", flipper_pic::reg_reset, 1, 1); },
         [](board &t) { t.wr("pi", flipper_pic::reg_reset, 0, 1); }},
        {"control 0x94",
         [](board &t) {
             t.wr("control", hollywood_control::reg_resets, hollywood_control::resets_at_power_on);
         },
         [](board &t) {
             // The reset bits are active low: the restart comes from writing the system bits as 0
             // while the others keep their power-on value.
             t.wr("control", hollywood_control::reg_resets,
                  hollywood_control::resets_at_power_on & ~hollywood_control::resets_system);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own board, because the first one leaves its machine with an end
        // already requested and its registers reset.
        board b;
        auto &m = b.m;
        auto rd = [&](const char *w, uint32_t off, unsigned width = 4) { return b.rd(w, off, width); };
        auto wr = [&](const char *w, uint32_t off, uint32_t v) { b.wr(w, off, v); };
        // These registers get non-zero values first, so that reading 0 after the reset proves that
        // they were cleared.
        wr("pi", flipper_pic::reg_mask, 0xffff);
        wr("hlwd-pic", hollywood_pic::reg_enable, 0xffffffff);
        wr("gpio", hollywood_gpio::reg_out, 0x1234);
        // The high half is the reply index and the low half the request index, here 3 and 2. Two
        // different non-zero values show that both halves survive the reset.
        wr("ipc", hollywood_ipc::reg_ppc_indexes, 0x00030002);
        // The firmware's indexes are compared with what they were before the reset, so the test
        // assumes nothing about their starting value.
        uint32_t firmware = rd("ipc", hollywood_ipc::reg_firmware_indexes);
        c.harmless(b);
        EXPECT_EQ(m.end_requested(), end_status::none);
        c.reset(b);
        // The restart is only requested at this point. The machine object stays usable, which lets
        // the test read the registers straight after the reset.
        EXPECT_EQ(m.end_requested(), end_status::restarted);
        EXPECT_EQ(rd("pi", flipper_pic::reg_mask), 0u);
        // The PI case has just written 0 here, so reading 1 shows that the register went back to
        // its idle value and does not keep the last write.
        EXPECT_EQ(rd("pi", flipper_pic::reg_reset, 1), 1u);
        EXPECT_EQ(rd("hlwd-pic", hollywood_pic::reg_enable), 0u);
        EXPECT_EQ(rd("gpio", hollywood_gpio::reg_out), 0u);
        EXPECT_EQ(rd("control", hollywood_control::reg_resets), hollywood_control::resets_at_power_on);
        EXPECT_EQ(rd("ipc", hollywood_ipc::reg_ppc_indexes), 0x00030002u);
        EXPECT_EQ(rd("ipc", hollywood_ipc::reg_firmware_indexes), firmware);
        EXPECT_FALSE(b.cpu_line);
    }
}

// The driver's discovery and a getvers request, then a restart and a second request that
// continues the queues where the first kernel left them.
TEST_F(platform, mini_version_exchange_through_ram_and_registers_continues_after_restart)
{
    // This is the address of a pointer word, not of the header itself. The header is found by
    // loading that word, as a driver would do.
    uint32_t infohdr = m.mini().infohdr_address();
    EXPECT_TRUE(infohdr >= mini_base && infohdr + 4 <= mini_base + mini_size);
    uint32_t hdr = load(infohdr);
    // The header is read as six 4-byte words, which is where the 24 comes from, and all of them
    // must lie inside the IPC area.
    EXPECT_TRUE(hdr >= mini_ipc_base && hdr + 24 <= mini_ipc_base + mini_ipc_size);
    EXPECT_EQ(load(hdr), 0x49504301u); // "IPC", version 1
    // Each queue is described by its address and its number of entries, the request queue first
    // and the reply queue second.
    uint32_t in_q = load(hdr + 8), in_n = load(hdr + 12), out_q = load(hdr + 16), out_n = load(hdr + 20);
    ASSERT_GE(in_n, 2u);
    ASSERT_GE(out_n, 2u);
    // The first and the last byte of each queue are checked. Entries are 32 bytes, so a queue of
    // 16 entries ends at its start plus 511.
    for (uint32_t q : {in_q, in_q + 32 * in_n - 1, out_q, out_q + 32 * out_n - 1})
        EXPECT_TRUE(q >= mini_ipc_base && q < mini_ipc_base + mini_ipc_size) << std::hex << q;

    // These are the two indexes the processor side owns: the next free request slot and the next
    // unread reply. The lambda changes them by reference, so its second call continues where the
    // first one stopped.
    uint32_t in_tail = 0, out_head = 0;
    auto request = [&](uint32_t tag) {
        // An entry is a code, a tag and six argument words, 32 bytes in all. It must be complete
        // in RAM before the new index is published.
        uint32_t e = in_q + 32 * in_tail;
        store(e, mini_code_getvers);
        store(e + 4, tag);
        for (unsigned i = 0; i < 6; i++)
            store(e + 8 + 4 * i, 0);
        // Wrapping with a mask works only when the entry count is a power of two. With 16 entries,
        // slot 15 is followed by (15 + 1) & 15 = 0.
        in_tail = (in_tail + 1) & (in_n - 1);
        // One register carries both indexes, so the reply index is written again along with the
        // request index. The first request writes 0x00000001 and the second 0x00010002. The
        // doorbell comes last, after the index it announces.
        wr("ipc", hollywood_ipc::reg_ppc_indexes, out_head << 16 | in_tail);
        wr("ipc", hollywood_ipc::reg_doorbell, 1);
        // The driver's wait limit: 15 ms of virtual time.
        uint64_t until = m.clock().now() + cpu_table.timebase_frequency / 1000 * 15;
        // A reply has arrived when the low half of the firmware register moves away from out_head.
        // Each pass advances a tenth of a millisecond, so the wait gives up after about 150
        // passes.
        while ((rd("ipc", hollywood_ipc::reg_firmware_indexes) & 0xffff) == out_head && m.clock().now() < until)
            m.clock().advance(cpu_table.timebase_frequency / 10000);
        uint32_t fw = rd("ipc", hollywood_ipc::reg_firmware_indexes);
        EXPECT_EQ(fw >> 16, in_tail) << "the firmware took the request";
        // A fatal assertion in a lambda leaves only the lambda, and requires it to return nothing.
        // On a missing reply the stale slot is not read and out_head stays unchanged.
        ASSERT_NE(fw & 0xffff, out_head) << "a reply within the wait limit";
        uint32_t r = out_q + 32 * out_head;
        EXPECT_EQ(load(r), mini_code_getvers);
        // The tag comes back unchanged, and it differs between the two requests, so a reply left
        // over from the first one cannot pass for the second.
        EXPECT_EQ(load(r + 4), tag);
        EXPECT_EQ(load(r + 8), mini_default_version);
        out_head = (out_head + 1) & (out_n - 1);
        // Publishing the new reply index tells the firmware that this slot has been read.
        wr("ipc", hollywood_ipc::reg_ppc_indexes, out_head << 16 | in_tail);
    };
    request(0x1111);

    wr("pi", flipper_pic::reg_reset, 0, 1);
    ASSERT_EQ(m.end_requested(), end_status::restarted);
    // The next kernel reads its indexes back from register 0x00 and carries on.
    uint32_t mine = rd("ipc", hollywood_ipc::reg_ppc_indexes);
    EXPECT_EQ(mine, out_head << 16 | in_tail);
    EXPECT_EQ(load(infohdr), hdr) << "the header is still published";
    request(0x2222);
    // The index reaches 2 only if the queue has more than two entries. With exactly two it would
    // have wrapped to 0.
    EXPECT_EQ(in_tail, 2u);
}

TEST(platform_rtc, read_over_exi_returns_the_set_time_advanced_by_virtual_seconds)
{
    machine m(quiet(1234567));
    const uint32_t ch = window("exi").base + rtc_exi_channel * EXI_CHANNEL_STRIDE;
    // Runs one immediate transfer. The data register is filled before the control register,
    // because the control write starts the transfer, and the same data register holds the result
    // once the start bit clears.
    auto cycle = [&](uint32_t cr, uint32_t data) {
        EXPECT_TRUE(m.mmio_write(ch + 0x10, 4, data));
        EXPECT_TRUE(m.mmio_write(ch + 0x0c, 4, cr));
        uint32_t v;
        do {
            m.clock().advance(1);
            EXPECT_TRUE(m.mmio_read(ch + 0x0c, 4, v));
        } while (v & EXI_CR_TSTART);
        EXPECT_TRUE(m.mmio_read(ch + 0x10, 4, v));
        return v;
    };
    auto read_counter = [&] {
        // The chip stays selected over both transfers, so that the read belongs to the command
        // before it. Writing 0 at the end deselects it, and the next read starts a new exchange.
        EXPECT_TRUE(m.mmio_write(ch, 4, 0x80u << rtc_exi_cs)); // chip select, 1 MHz
        cycle(0x35, rtc_sram::reg_counter << 8);                // 4-byte write: the command
        uint32_t v = cycle(0x31, 0);                             // 4-byte read: the value
        EXPECT_TRUE(m.mmio_write(ch, 4, 0));
        return v;
    };
    EXPECT_EQ(read_counter(), 1234567u);
    // The cast makes the multiplication 64 bits wide before it reaches the clock. Three seconds of
    // timebase ticks move the counter from 1234567 to 1234570.
    m.clock().advance(3 * uint64_t(cpu_table.timebase_frequency));
    EXPECT_EQ(read_counter(), 1234570u);

    // A second machine is needed because the start time is fixed when a machine is built.
    machine d(quiet());
    EXPECT_EQ(machine_config{}.rtc_time, rtc_default_time);
    EXPECT_EQ(d.rtc().counter(), rtc_default_time) << "the default start time, never the host clock";
}

TEST_F(platform, otp_reads_by_word_from_the_defaults_and_from_a_file)
{
    // The command word holds the read flag, the bank from bit 8 up and the word index in the low
    // bits, so bank 1, word 2 adds 0x102. The data register then holds the word asked for last.
    auto word = [&](uint32_t bank, uint32_t w) {
        wr("otp", hollywood_otp::reg_command, hollywood_otp::command_read | bank << 8 | w);
        return rd("otp", hollywood_otp::reg_data);
    };
    std::vector<uint8_t> want = hollywood_otp::default_contents(otp_banks);
    for (uint32_t w : {0u, 1u, 17u, 31u}) {
        // The contents are big-endian bytes: 12 34 56 78 must read as 0x12345678. The first byte
        // is widened before the shift, because shifting a promoted int by 24 could run into its
        // sign bit.
        uint32_t be = uint32_t(want[4 * w]) << 24 | want[4 * w + 1] << 16 | want[4 * w + 2] << 8 | want[4 * w + 3];
        EXPECT_EQ(word(0, w), be) << w;
    }
    // Banks count from 0, so the number of banks is itself the first index out of range.
    EXPECT_EQ(word(otp_banks, 0), 0xffffffffu) << "a bank the chip does not have";

    // The pattern gives neighbouring bytes different values, so a wrong offset or byte order
    // shows. Word 2 holds bytes 8 to 11, which are 57, 64, 71 and 78, and must read as 0x3940474e.
    std::vector<uint8_t> file(otp_banks * hollywood_otp::bank_bytes);
    for (size_t i = 0; i < file.size(); i++)
        file[i] = uint8_t(i * 7 + 1);
    // mkstemp replaces the X characters in place, so the path has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/wiisim-otp-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));
    close(fd);
    std::string err;
    ASSERT_TRUE(m.otp().load(path, err)) << err;
    unlink(path);
    EXPECT_EQ(word(0, 2), uint32_t(file[8]) << 24 | file[9] << 16 | file[10] << 8 | file[11]);
}

// Every node and property the drivers read, computed from the table.
TEST_F(platform, device_tree_carries_every_model_node_and_property)
{
    std::vector<uint8_t> blob;
    ASSERT_EQ(build_device_tree({}, 0, 0, m.mini().infohdr_address(), blob), "");
    // The tree is read directly from the blob, so the vector must not be resized or changed while
    // fdt or a property pointer is in use.
    const void *fdt = blob.data();
    // Returns whether the property exists and its cells in host byte order. The flag separates a
    // missing property from an empty one, since both give an empty vector.
    auto cells = [&](int node, const char *prop) {
        int len = -1;
        auto *p = static_cast<const fdt32_t *>(fdt_getprop(fdt, node, prop, &len));
        std::vector<uint32_t> v;
        for (int i = 0; p && i < len / 4; i++)
            v.push_back(fdt32_to_cpu(p[i]));
        return std::make_pair(p != nullptr, v);
    };
    // The node of a table id: a device window by its compatible, a tree node by its path
    // under its parent, a reserved region under /reserved-memory.
    std::function<int(const char *)> node_of = [&](const char *id) -> int {
        for (auto &w : device_windows)
            if (same_name(w.id, id))
                return fdt_node_offset_by_compatible(fdt, -1, w.compatible);
        // A node without a parent entry hangs off the root, whose offset is 0.
        for (auto &n : tree_nodes)
            if (same_name(n.id, id))
                return fdt_subnode_offset(fdt, n.parent ? node_of(n.parent) : 0, n.name);
        for (auto &r : reserved_regions)
            if (same_name(r.id, id)) {
                char name[64];
                // The name is the id and the base in lower-case hex without a prefix, as in
                // "xfb@1698000".
                snprintf(name, sizeof name, "%s@%x", r.id, r.base);
                return fdt_subnode_offset(fdt, fdt_path_offset(fdt, "/reserved-memory"), name);
            }
        return -1;
    };
    for (auto &n : tree_nodes) {
        int off = node_of(n.id);
        ASSERT_GE(off, 0) << n.id;
        EXPECT_EQ(fdt_parent_offset(fdt, off), n.parent ? node_of(n.parent) : 0) << n.id;
        // A null compatible in the table means there is nothing to compare.
        // fdt_node_check_compatible returns 0 on a match, so the check expects 0 and not true.
        if (n.compatible)
            EXPECT_EQ(fdt_node_check_compatible(fdt, off, n.compatible), 0) << n.id;
    }
    for (auto &p : node_props) {
        SCOPED_TRACE(std::string(p.node) + " " + p.name);
        int n = node_of(p.node);
        ASSERT_GE(n, 0);
        int len = -1;
        const void *raw = fdt_getprop(fdt, n, p.name, &len);
        ASSERT_NE(raw, nullptr);
        if (p.text) {
            // A device-tree string includes its terminating zero in the length, so the expected
            // text gets one as well. A missing terminator or extra bytes make the comparison fail.
            EXPECT_EQ(std::string(static_cast<const char *>(raw), size_t(len)), std::string(p.text) + '\0');
            continue;
        }
        auto [present, v] = cells(n, p.name);
        // The count has to match before the loop below, which indexes v up to p.count.
        ASSERT_EQ(v.size(), p.count);
        // A reference is the phandle of the node it names.
        for (unsigned i = 0; i < p.count; i++)
            if (p.cells[i].ref)
                EXPECT_EQ(fdt_node_offset_by_phandle(fdt, v[i]), node_of(p.cells[i].ref)) << i;
            else
                EXPECT_EQ(v[i], p.cells[i].value) << i;
    }
    // phandles are unique.
    std::vector<uint32_t> phandles;
    // The walk starts at the root and ends when fdt_next_node returns a negative error. Nodes
    // without a phandle report 0 and are left out, as they would otherwise count as duplicates.
    for (int n = 0; n >= 0; n = fdt_next_node(fdt, n, nullptr))
        if (uint32_t ph = fdt_get_phandle(fdt, n))
            phandles.push_back(ph);
    // Sorting places equal values side by side, which is the only arrangement adjacent_find can
    // detect.
    std::sort(phandles.begin(), phandles.end());
    EXPECT_EQ(std::adjacent_find(phandles.begin(), phandles.end()), phandles.end());
    // These names are spelled out here and not taken from the table, except for the last, so
    // renaming one of them in the table fails the test.
    for (const char *c : {"nintendo,hollywood-srnprot", "nintendo,hollywood-otp", "nintendo,hollywood-gpio",
                          "nintendo,hollywood-control", "nintendo,hollywood-ipc", "nintendo,hollywood-pic",
                          "nintendo,flipper-pi", "nintendo,flipper-exi", "nintendo,hollywood-sdhci",
                          "nintendo,hollywood-vi", "i2c-gpio", "nintendo,wii-audio-video-encoder",
                          flipper_pic_compatible})
        EXPECT_GE(fdt_node_offset_by_compatible(fdt, -1, c), 0) << c;
    // The GPIO node's interrupt is its Hollywood line, the controller it names.
    int gpio = fdt_node_offset_by_compatible(fdt, -1, window("gpio").compatible);
    int hlwd = fdt_node_offset_by_compatible(fdt, -1, window("hlwd-pic").compatible);
    EXPECT_EQ(cells(gpio, "interrupts").second, std::vector<uint32_t>{window("gpio").irq});
    // A missing property gives an empty vector, and at(0) then throws, which fails the test
    // instead of reading past the end.
    EXPECT_EQ(fdt_node_offset_by_phandle(fdt, cells(gpio, "interrupt-parent").second.at(0)), hlwd);
    // "infohdr": exactly 4 bytes, the firmware's pointer word, inside the reserved range.
    int mini = fdt_node_offset_by_compatible(fdt, -1, mini_compatible);
    int len = 0;
    ASSERT_NE(fdt_getprop(fdt, mini, "infohdr", &len), nullptr);
    EXPECT_EQ(len, 4);
    uint32_t infohdr = cells(mini, "infohdr").second.at(0);
    EXPECT_EQ(infohdr, m.mini().infohdr_address());
    // The property gives the address of a word in RAM, and that word gives the header, so the tree
    // and the memory of the running model must agree.
    EXPECT_EQ(load(infohdr), m.mini().header_address());
    // Each range takes four cells, a two-cell address and a two-cell size. The loop below uses the
    // low cell of each, at offsets 1 and 3.
    auto rr = cells(0, "reserved-ranges").second;
    ASSERT_EQ(rr.size(), 4 * std::size(reserved_regions));
    bool covered = false;
    // A single range has to contain the whole IPC area. Two adjoining ranges that cover it only
    // together would not count.
    for (size_t i = 0; i < rr.size(); i += 4)
        covered |= rr[i + 1] <= mini_ipc_base && mini_ipc_base + mini_ipc_size <= rr[i + 1] + rr[i + 3];
    EXPECT_TRUE(covered);

    // The video interface's framebuffer is a no-map reserved region of its own, on Flipper line 8.
    int vi = fdt_node_offset_by_compatible(fdt, -1, "nintendo,hollywood-vi");
    EXPECT_EQ(cells(vi, "interrupts").second, std::vector<uint32_t>{8});
    uint32_t xfb_start = cells(vi, "xfb-start").second.at(0), xfb_len = cells(vi, "xfb-size").second.at(0);
    EXPECT_GE(xfb_len, 640u * 574 * 4) << "room for the largest picture at 32 bits per pixel";
    int xfb = fdt_path_offset(fdt, "/reserved-memory/xfb@1698000");
    ASSERT_GE(xfb, 0);
    // Here an address and a size take one cell each, unlike the four cells of a reserved-ranges
    // entry.
    EXPECT_EQ(cells(xfb, "reg").second, (std::vector<uint32_t>{xfb_start, xfb_len}));
    // The property carries no value, so its presence is all there is to check.
    EXPECT_NE(fdt_getprop(fdt, xfb, "no-map", nullptr), nullptr);
    // The encoder sits at 0x70 on the I2C bus of GPIO lines 15 (data) and 14 (clock).
    int i2c = fdt_path_offset(fdt, "/i2c-gpio");
    ASSERT_GE(i2c, 0);
    EXPECT_EQ(fdt_node_check_compatible(fdt, i2c, "i2c-gpio"), 0);
    for (auto [prop, line] : {std::pair{"sda-gpios", 15u}, std::pair{"scl-gpios", 14u}}) {
        // A GPIO reference has three cells: the phandle of the controller, the line and the flags.
        auto v = cells(i2c, prop).second;
        ASSERT_EQ(v.size(), 3u) << prop;
        EXPECT_EQ(fdt_node_offset_by_phandle(fdt, v[0]), gpio) << prop;
        EXPECT_EQ(v[1], line) << prop;
        EXPECT_EQ(v[2], 6u) << prop << ": open drain";
    }
    EXPECT_NE(fdt_getprop(fdt, gpio, "gpio-controller", nullptr), nullptr);
    int ave = fdt_path_offset(fdt, "/i2c-gpio/audio-video-encoder@70");
    ASSERT_GE(ave, 0);
    EXPECT_EQ(fdt_node_check_compatible(fdt, ave, "nintendo,wii-audio-video-encoder"), 0);
    EXPECT_EQ(cells(ave, "reg").second, std::vector<uint32_t>{0x70});
    // One address cell and no size cell are what make the encoder's reg a single number, its bus
    // address.
    EXPECT_EQ(cells(i2c, "#address-cells").second, std::vector<uint32_t>{1});
    EXPECT_EQ(cells(i2c, "#size-cells").second, std::vector<uint32_t>{0});
}

} // namespace

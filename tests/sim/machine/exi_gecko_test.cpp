// The EXI controller and the USB Gecko at register level, through the machine's bus at the
// addresses of the machine table, as the kernel's early console drives them.
#include <gtest/gtest.h>

#include <string>

#include "sim/cpu/cpu.h"
#include "sim/machine/machine.h"

using namespace sim;

namespace {

enum : uint32_t { CSR = 0x0, MAR = 0x4, LENGTH = 0x8, CR = 0xc, DATA = 0x10 };

struct gecko_fixture {
    std::string out;
    machine m;
    explicit gecko_fixture(int channel = 0) : m(config(channel)) {}
    machine_config config(int channel)
    {
        machine_config c;
        c.gecko_channel = channel;
        c.gecko_out = [this](uint8_t b) { out.push_back(char(b)); };
        return c;
    }
    uint32_t reg(unsigned ch, uint32_t off) { return window("exi").base + ch * 0x14 + off; }
    uint32_t rd(unsigned ch, uint32_t off)
    {
        uint32_t v = 0;
        EXPECT_TRUE(m.mmio_read(reg(ch, off), 4, v));
        return v;
    }
    void wr(unsigned ch, uint32_t off, uint32_t v) { EXPECT_TRUE(m.mmio_write(reg(ch, off), 4, v)); }
    // The early console's transaction; returns the data register, and how many polls saw the
    // transfer still running.
    uint32_t transaction(unsigned ch, uint32_t cmd, int *busy_polls = nullptr)
    {
        wr(ch, CSR, 0xd0);
        wr(ch, DATA, cmd);
        wr(ch, CR, 0x19);
        int polls = 0;
        while (rd(ch, CR) & 1) {
            m.clock().advance(1);
            if (++polls > 100000)
                ADD_FAILURE() << "transfer never completes";
            if (polls > 100000)
                break;
        }
        if (busy_polls)
            *busy_polls = polls;
        wr(ch, CSR, 0);
        return rd(ch, DATA);
    }
};

} // namespace

TEST(exi_gecko, identify_answers_in_the_high_half_after_a_timed_transfer)
{
    gecko_fixture g;
    int busy = 0;
    EXPECT_EQ(g.transaction(0, 0x90000000, &busy), 0x04700000u);
    EXPECT_GT(busy, 0) << "a transfer takes virtual time";
    EXPECT_EQ(g.rd(0, CSR) & 0x8, 0x8u) << "transfer-complete pending";
}

TEST(exi_gecko, slot_choice_decides_which_channel_identifies)
{
    struct {
        int slot;
        uint32_t ch0, ch1;
    } cases[] = {{0, 0x04700000, 0xffff0000}, {1, 0xffff0000, 0x04700000}, {-1, 0xffff0000, 0xffff0000}};
    for (auto &c : cases) {
        gecko_fixture g(c.slot);
        EXPECT_EQ(g.transaction(0, 0x90000000), c.ch0) << "slot " << c.slot;
        EXPECT_EQ(g.transaction(1, 0x90000000), c.ch1) << "slot " << c.slot;
        // The memory-card slot reports the adapter as attached.
        EXPECT_EQ((g.rd(0, CSR) >> 12) & 1, c.slot == 0 ? 1u : 0u);
        EXPECT_EQ((g.rd(1, CSR) >> 12) & 1, c.slot == 1 ? 1u : 0u);
    }
}

TEST(exi_gecko, transmit_sends_bytes_to_the_host)
{
    gecko_fixture g;
    EXPECT_EQ(g.transaction(0, 0xc0000000) & 0x04000000, 0x04000000u);
    for (char c : std::string("a\r\n\xff"))
        g.transaction(0, 0xb0000000 | uint32_t(uint8_t(c)) << 20);
    EXPECT_EQ(g.out, std::string("a\r\n\xff"));
}

TEST(exi_gecko, receive_reports_and_delivers_waiting_bytes_in_order)
{
    gecko_fixture g;
    EXPECT_EQ(g.transaction(0, 0xd0000000), 0u);
    EXPECT_EQ(g.transaction(0, 0xa0000000) & 0x08000000, 0u) << "nothing waiting: not valid";
    g.m.gecko()->receive('x');
    g.m.gecko()->receive(0x80);
    EXPECT_EQ(g.transaction(0, 0xd0000000), 0x04000000u);
    EXPECT_EQ(g.transaction(0, 0xa0000000), 0x08000000u | 'x' << 16);
    EXPECT_EQ(g.transaction(0, 0xa0000000), 0x08000000u | 0x80 << 16);
    EXPECT_EQ(g.transaction(0, 0xd0000000), 0u);
}

TEST(exi_gecko, fault_knobs_refuse_room_and_misidentify)
{
    gecko_fixture g;
    g.m.gecko()->no_transmit_room = true;
    g.m.gecko()->wrong_identify = true;
    EXPECT_EQ(g.transaction(0, 0xc0000000), 0u);
    EXPECT_NE(g.transaction(0, 0x90000000), 0x04700000u);
}

TEST(exi_controller, csr_pending_bits_clear_on_one_and_attached_is_read_only)
{
    gecko_fixture g;
    bool line = false;
    g.m.exi_bus().irq.connect([&](bool l) { line = l; });
    g.wr(0, CSR, 0x0c02); // clear stale pending bits, enable insertion interrupts
    g.transaction(0, 0x90000000);
    uint32_t csr = g.rd(0, CSR);
    EXPECT_EQ(csr & 0x8, 0x8u);
    EXPECT_FALSE(line) << "completion not enabled";
    g.wr(0, CSR, (csr & 0x405) | 0x4); // enable completion interrupts; pending stays
    EXPECT_TRUE(line);
    g.wr(0, CSR, (csr & 0x405) | 0x4 | 0x8); // acknowledge
    EXPECT_FALSE(line);
    EXPECT_EQ(g.rd(0, CSR) & 0x8, 0u);
    g.wr(0, CSR, 0); // the attached bit is not written
    EXPECT_EQ(g.rd(0, CSR) & 0x1000, 0x1000u);
    // A card pulled out: attached drops, insertion/removal pending raises the line when enabled.
    g.wr(0, CSR, 0x400);
    g.m.exi_bus().attach(0, 0, nullptr);
    EXPECT_EQ(g.rd(0, CSR) & 0x1800, 0x800u);
    EXPECT_TRUE(line);
}

namespace {
// An EXI device that records what it is sent and answers a counter.
struct recorder : exi_device {
    std::vector<uint8_t> got;
    int selects = 0;
    uint8_t next = 0x10;
    void select(bool s) override { selects += s; }
    uint8_t exchange(uint8_t out) override
    {
        got.push_back(out);
        return next++;
    }
};
} // namespace

TEST(exi_controller, immediate_lengths_directions_and_dma)
{
    gecko_fixture g(-1);
    recorder r;
    g.m.exi_bus().attach(2, 0, &r);
    auto run = [&](uint32_t cr) {
        g.wr(2, CR, cr);
        while (g.rd(2, CR) & 1)
            g.m.clock().advance(1);
    };
    g.wr(2, CSR, 0x80 | 0x50); // device 0 at 32 MHz
    EXPECT_EQ(r.selects, 1);
    g.wr(2, DATA, 0xa1b2c3d4);
    run(0x1 | 2 << 2 | 2 << 4); // 3 bytes read-write
    EXPECT_EQ(r.got, (std::vector<uint8_t>{0xa1, 0xb2, 0xc3}));
    EXPECT_EQ(g.rd(2, DATA), 0x10111200u);
    r.got.clear();
    run(0x1 | 0 << 2 | 0 << 4); // 1 byte read: the line idles high
    EXPECT_EQ(r.got, std::vector<uint8_t>{0xff});
    EXPECT_EQ(g.rd(2, DATA), 0x13000000u);
    g.wr(2, DATA, 0x55667788);
    run(0x1 | 1 << 2 | 1 << 4); // 2 bytes write: data stays
    EXPECT_EQ(g.rd(2, DATA), 0x55667788u);

    // DMA write (memory to device), then DMA read (device to memory).
    const uint32_t buf = mem_banks[MEM1].base + 0x1000;
    std::vector<uint8_t> src(32);
    for (int i = 0; i < 32; i++)
        src[i] = uint8_t(i * 3);
    ASSERT_TRUE(g.m.copy_in(buf, src.data(), 32));
    r.got.clear();
    g.wr(2, MAR, buf);
    g.wr(2, LENGTH, 32);
    run(0x1 | 0x2 | 1 << 2);
    EXPECT_EQ(r.got, src);
    r.next = 0x40;
    run(0x1 | 0x2 | 0 << 2);
    uint8_t back[32];
    ASSERT_TRUE(g.m.copy_out(buf, back, 32));
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(back[i], uint8_t(0x40 + i));
    // An empty chip select answers 0xff.
    g.wr(2, CSR, 0x100 | 0x50);
    g.wr(2, DATA, 0);
    run(0x1 | 2 << 2 | 3 << 4);
    EXPECT_EQ(g.rd(2, DATA), 0xffffffffu);
}

namespace {
// An EXI device that drives the bytes it was given.
struct source : exi_device {
    std::vector<uint8_t> bytes;
    size_t at = 0;
    void select(bool) override {}
    uint8_t exchange(uint8_t) override { return at < bytes.size() ? bytes[at++] : 0xff; }
};

std::vector<uint8_t> words(std::initializer_list<uint32_t> w)
{
    std::vector<uint8_t> b;
    for (uint32_t v : w)
        for (int i = 0; i < 4; i++)
            b.push_back(uint8_t(v >> (24 - 8 * i)));
    return b;
}
} // namespace

// Code a device writes by DMA over code that already ran is what runs next: the DMA path
// drops the processor's decoded instructions of what it wrote (outside strict mode, where only
// icbi refreshes code, as on the processor).
TEST(exi_controller, code_loaded_by_dma_runs_as_it_now_is)
{
    const uint32_t code = mem_banks[MEM1].base + 0x3000;
    for (bool strict : {false, true}) {
        gecko_fixture g(-1);
        cpu_config cc;
        cc.strict_icache = strict;
        cpu c(g.m, g.m.clock(), cc);
        g.m.attach_processor(c);
        // li r3,1; b .
        std::vector<uint8_t> first = words({0x38600001, 0x48000000});
        ASSERT_TRUE(g.m.copy_in(code, first.data(), first.size()));
        c.state().pc = code;
        c.state().msr = 0x1000;
        ASSERT_EQ(c.run(1000), stop_reason::halted);
        EXPECT_EQ(c.state().gpr[3], 1u);
        // The device sends li r3,2; b . and padding into the same 32 bytes.
        source s;
        s.bytes = words({0x38600002, 0x48000000, 0x60000000, 0x60000000, 0x60000000, 0x60000000, 0x60000000,
                         0x60000000});
        g.m.exi_bus().attach(2, 0, &s);
        g.wr(2, CSR, 0x80);
        g.wr(2, MAR, code);
        g.wr(2, LENGTH, 32);
        g.wr(2, CR, 0x1 | 0x2 | 0 << 2);
        while (g.rd(2, CR) & 1)
            g.m.clock().advance(1);
        std::vector<uint8_t> now(8);
        ASSERT_TRUE(g.m.copy_out(code, now.data(), now.size()));
        EXPECT_EQ(now, std::vector<uint8_t>(s.bytes.begin(), s.bytes.begin() + 8));
        c.state().pc = code;
        ASSERT_EQ(c.run(1000), stop_reason::halted);
        EXPECT_EQ(c.state().gpr[3], strict ? 1u : 2u) << (strict ? "strict" : "normal");
    }
}

// DMA outside RAM moves nothing: a read from it sends the idle level.
TEST(exi_controller, dma_outside_ram_moves_nothing)
{
    gecko_fixture g(-1);
    recorder r;
    g.m.exi_bus().attach(2, 0, &r);
    g.wr(2, CSR, 0x80);
    const uint32_t past = mem_banks[MEM1].base + mem_banks[MEM1].size - 32; // crosses the bank's end
    std::vector<uint8_t> before(32), tail(32);
    ASSERT_TRUE(g.m.copy_out(past, before.data(), 32));
    g.wr(2, MAR, past);
    g.wr(2, LENGTH, 64);
    g.wr(2, CR, 0x1 | 0x2 | 1 << 2); // memory to device
    while (g.rd(2, CR) & 1)
        g.m.clock().advance(1);
    EXPECT_EQ(r.got, std::vector<uint8_t>(64, 0xff));
    g.wr(2, CR, 0x1 | 0x2 | 0 << 2); // device to memory: the bank's last bytes stay as they were
    while (g.rd(2, CR) & 1)
        g.m.clock().advance(1);
    ASSERT_TRUE(g.m.copy_out(past, tail.data(), 32));
    EXPECT_EQ(tail, before);
}

// The IPC registers and the MINI firmware model, driven by a client that follows the kernel's
// link: discovery through the pointer word, posts with the doorbell, polling with 5 ms sleeps of
// virtual time, and continuation from the processor-index register after a restart.
#include "sim/hw/ipc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace sim;

namespace {

constexpr uint64_t tps = 60750000; // time-base ticks per second
constexpr uint32_t reserved = 0x13ff0000;

// RAM only: MEM1 at 0 and a slice of MEM2 where the firmware's memory lies.
struct ram_bus : phys_bus {
    std::vector<uint8_t> mem1 = std::vector<uint8_t>(0x10000);
    std::vector<uint8_t> mem2 = std::vector<uint8_t>(0x10000);
    uint8_t *ram(uint32_t pa) override
    {
        if (pa < mem1.size())
            return &mem1[pa];
        if (pa >= reserved && pa - reserved < mem2.size())
            return &mem2[pa - reserved];
        return nullptr;
    }
    bool mmio_read(uint32_t, unsigned, uint32_t &) override { return false; }
    bool mmio_write(uint32_t, unsigned, uint32_t) override { return false; }
    uint32_t load(uint32_t pa)
    {
        uint8_t *p = ram(pa);
        return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
    }
    void store(uint32_t pa, uint32_t v)
    {
        uint8_t *p = ram(pa);
        p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v;
    }
};

// The kernel's side of the link.
struct client {
    ram_bus &bus;
    hollywood_ipc &ipc;
    event_clock &clock;
    uint32_t in_q = 0, in_n = 0, out_q = 0, out_n = 0;
    uint16_t out_head = 0, in_tail = 0;
    uint32_t next_tag = 1;

    client(ram_bus &b, hollywood_ipc &i, event_clock &c, uint32_t infohdr) : bus(b), ipc(i), clock(c)
    {
        uint32_t hdr = bus.load(infohdr);
        EXPECT_EQ(bus.load(hdr), 0x49504301u); // "IPC" version 1
        in_q = bus.load(hdr + 8);
        in_n = bus.load(hdr + 12);
        out_q = bus.load(hdr + 16);
        out_n = bus.load(hdr + 20);
        uint32_t r = ipc.read(hollywood_ipc::reg_ppc_indexes, 4);
        out_head = r >> 16;
        in_tail = r & 0xffff;
    }
    void sleep_5ms() { clock.advance(tps / 200); }
    bool in_full() { return ((in_tail + 1) & (in_n - 1)) == ipc.read(8, 4) >> 16; }
    int post(uint32_t code, uint32_t tag, std::vector<uint32_t> args = {})
    {
        for (int waits = 0; in_full(); waits++) {
            if (waits > 10000)
                return -1;
            sleep_5ms();
        }
        uint32_t e = in_q + 32 * in_tail;
        bus.store(e, code);
        bus.store(e + 4, tag);
        for (size_t i = 0; i < args.size(); i++)
            bus.store(e + 8 + 4 * i, args[i]);
        in_tail = (in_tail + 1) & (in_n - 1);
        uint32_t r = ipc.read(0, 4);
        ipc.write(0, 4, (r & 0xffff0000) | in_tail);
        ipc.write(4, 4, 1);
        return 0;
    }
    // Receive with a limit of 5 ms waits (limit > 1); -1 on time-out.
    int receive(uint32_t msg[8], int limit)
    {
        for (int waits = 0;;) {
            uint32_t fw = ipc.read(8, 4);
            if ((fw & 0xffff) != out_head) {
                for (int i = 0; i < 8; i++)
                    msg[i] = bus.load(out_q + 32 * out_head + 4 * i);
                out_head = (out_head + 1) & (out_n - 1);
                uint32_t r = ipc.read(0, 4);
                ipc.write(0, 4, (uint32_t)out_head << 16 | (r & 0xffff));
                return 0;
            }
            sleep_5ms();
            if (++waits > limit)
                return -1;
        }
    }
    int exchange(uint32_t msg[8], uint32_t code, std::vector<uint32_t> args = {})
    {
        uint32_t tag = next_tag;
        if (post(code, tag, args))
            return -1;
        if (receive(msg, 3))
            return -1;
        if (msg[0] != code || msg[1] != tag)
            return -2;
        next_tag++;
        return 0;
    }
};

struct mini : ::testing::Test {
    ram_bus bus;
    event_clock clock;
    hollywood_ipc ipc;
    mini_firmware fw{ipc, bus, clock, {reserved, 0x10000, tps}};
    void SetUp() override { fw.boot(); }
};

TEST_F(mini, header_lies_in_reserved_memory)
{
    EXPECT_EQ(fw.infohdr_address(), reserved);
    client k(bus, ipc, clock, fw.infohdr_address());
    EXPECT_EQ(k.in_n, 16u);
    EXPECT_EQ(k.out_n, 16u);
    for (uint32_t a : {k.in_q, k.out_q}) {
        EXPECT_GE(a, reserved);
        EXPECT_LE(a + 32 * 16, reserved + 0x10000);
    }
    EXPECT_GE(k.out_q, k.in_q + 32 * 16);
}

TEST_F(mini, self_test_exchanges_answer_within_the_wait_limit)
{
    client k(bus, ipc, clock, fw.infohdr_address());
    uint32_t m[8];
    EXPECT_EQ(k.exchange(m, mini_code_fast_ping), 0);
    EXPECT_EQ(k.exchange(m, mini_code_slow_ping), 0);
    ASSERT_EQ(k.exchange(m, mini_code_getvers), 0);
    EXPECT_EQ(m[2], mini_default_version);
    EXPECT_EQ(m[1], 3u) << "tag echoed";
}

TEST_F(mini, queues_continue_across_a_restart)
{
    uint32_t m[8];
    {
        client k(bus, ipc, clock, fw.infohdr_address());
        for (int i = 0; i < 21; i++) // wraps both 16-entry rings
            ASSERT_EQ(k.exchange(m, mini_code_fast_ping), 0) << i;
        // A last request whose reply the old kernel never takes.
        ASSERT_EQ(k.post(mini_code_getvers, 77), 0);
        clock.advance(tps / 100);
    }
    // A second kernel (restart or kexec) reads the indexes the first one left.
    client k2(bus, ipc, clock, fw.infohdr_address());
    EXPECT_EQ(k2.in_tail, 22 % 16);
    EXPECT_EQ(k2.out_head, 21 % 16);
    ASSERT_EQ(k2.receive(m, 3), 0);
    EXPECT_EQ(m[1], 77u) << "the stale reply comes first";
    ASSERT_EQ(k2.exchange(m, mini_code_getvers), 0);
    EXPECT_EQ(m[2], mini_default_version);
}

TEST_F(mini, sixteen_entry_queue_holds_fifteen_requests)
{
    client k(bus, ipc, clock, fw.infohdr_address());
    // Without time passing, the firmware takes nothing: the 16th post would block.
    for (int i = 0; i < 15; i++) {
        ASSERT_FALSE(k.in_full());
        k.post(mini_code_fast_ping, 100 + i);
    }
    EXPECT_TRUE(k.in_full());
    clock.advance(tps / 1000);
    // The firmware took all fifteen; their replies fill the out ring, so the next two replies
    // wait in the firmware until the client makes room.
    EXPECT_FALSE(k.in_full());
    k.post(mini_code_fast_ping, 115);
    k.post(mini_code_fast_ping, 116);
    clock.advance(tps / 1000);
    uint32_t m[8];
    for (int i = 0; i < 17; i++) {
        ASSERT_EQ(k.receive(m, 3), 0) << i;
        EXPECT_EQ(m[1], 100u + i);
    }
    EXPECT_EQ(k.receive(m, 3), -1) << "nothing more";
}

TEST_F(mini, firmware_stops_taking_requests_while_replies_pile_up)
{
    client k(bus, ipc, clock, fw.infohdr_address());
    // Post without ever reading: replies fill the out ring (15), the firmware holds one ring's
    // worth more (16), then leaves requests in the in ring until it fills (15).
    unsigned posted = 0;
    for (;;) {
        if (k.in_full()) {
            clock.advance(tps / 50);
            if (k.in_full())
                break;
        }
        k.post(mini_code_fast_ping, 1000 + posted++);
        ASSERT_LT(posted, 100u);
    }
    EXPECT_EQ(posted, 15u + 16u + 15u);
    uint32_t m[8];
    for (unsigned i = 0; i < posted; i++) {
        ASSERT_EQ(k.receive(m, 3), 0) << i;
        EXPECT_EQ(m[1], 1000u + i);
    }
}

TEST_F(mini, unknown_and_malformed_requests_get_error_replies)
{
    client k(bus, ipc, clock, fw.infohdr_address());
    uint32_t m[8];
    ASSERT_EQ(k.exchange(m, 0x7f000123), 0);
    EXPECT_EQ(m[2], mini_status_unknown);
    ASSERT_EQ(k.exchange(m, mini_code_echo, {6, 1, 2, 3, 4, 5}), 0);
    EXPECT_EQ(m[2], mini_status_malformed);
    ASSERT_EQ(k.exchange(m, mini_code_echo, {2, 0xaa, 0xbb, 0xcc}), 0);
    EXPECT_EQ(m[2], mini_status_ok);
    EXPECT_EQ(m[3], 0xaau);
    EXPECT_EQ(m[4], 0xbbu);
    EXPECT_EQ(m[5], 0u) << "words past the echoed ones are zero, not stale";
}

TEST_F(mini, out_of_range_index_is_masked_not_trusted)
{
    testing::internal::CaptureStderr();
    ipc.write(0, 4, 0x00000013); // in_tail 19 in a 16-entry ring
    ipc.write(4, 4, 1);
    clock.advance(tps / 100);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("in_tail"), std::string::npos);
    EXPECT_EQ(ipc.read(8, 4) >> 16, 3u);
}

TEST_F(mini, firmware_index_register_is_read_only)
{
    testing::internal::CaptureStderr();
    ipc.write(8, 4, 0x12345678);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ipc.read(8, 4), 0u);
    ipc.write(0, 4, 0x00050007);
    EXPECT_EQ(ipc.read(0, 4), 0x00050007u) << "reads back the kernel's last write";
}

} // namespace

// The bit-banging algorithm against a scripted slave on its line callbacks, every case as the
// conditions and bytes that crossed the wire: a never-acknowledging address tried four times
// (and once with the ignore-NAK flag, the data still sent), 10-bit addressing, clock stretching
// within and past the time-out while writing and reading, SMBus block counts out of range, the
// protocol-mangling flags, and the bus test at registration ("i2c_algo_bit.bit_test").
#include "tests/i2c/i2c_env.h"

#include <vorel/errno.h>

using namespace i2c_test;

namespace {

u8 b12[] = {0x12, 0x34};

TEST(i2c_algo_bit, an_unacknowledged_address_is_tried_four_times_then_enxio)
{
    i2c_run([] {
        bit_bus bus;
        bus.w.acks_address = [](u8) { return false; };
        ASSERT_EQ(bus.add(), 0);
        EXPECT_EQ(bus.adap.retries, 3);
        i2c_message m = {.addr = 0x50, .flags = 0, .len = 2, .buf = b12};
        bus.w.take_trace();
        EXPECT_EQ(i2c_transfer(&bus.adap, &m, 1), -ENXIO);
        EXPECT_EQ(bus.w.take_trace(), "S a0 N P S a0 N P S a0 N P S a0 N P");

        // Ignoring NAKs: one try, and the data phase runs.
        m.flags = I2C_M_IGNORE_NAK;
        EXPECT_EQ(i2c_transfer(&bus.adap, &m, 1), 1);
        EXPECT_EQ(bus.w.take_trace(), "S a0 N 12 N 34 N P");
        bus.del();
    });
}

TEST(i2c_algo_bit, ten_bit_read_sends_the_extended_address_then_repeats_it_with_the_read_bit)
{
    i2c_run([] {
        bit_bus bus;
        bus.w.acks_address = [](u8 a) { return a == 0xf4 || a == 0xf5; };
        bus.w.read_bytes = {0x5a, 0xc3};
        ASSERT_EQ(bus.add(), 0);
        u8 buf[2] = {};
        i2c_message m = {.addr = 0x2a5, .flags = I2C_M_TEN | I2C_M_RD, .len = 2, .buf = buf};
        bus.w.take_trace();
        EXPECT_EQ(i2c_transfer(&bus.adap, &m, 1), 1);
        EXPECT_EQ(bus.w.take_trace(), "S f4 A a5 A Sr f5 A 5a A c3 N P");
        EXPECT_EQ(buf[0], 0x5a);
        EXPECT_EQ(buf[1], 0xc3);

        // The repeated address unanswered: -EIO after "died at repeated address code".
        bus.w.acks_address = [](u8 a) { return a == 0xf4; };
        test_log::clear();
        EXPECT_EQ(i2c_transfer(&bus.adap, &m, 1), -EIO);
        EXPECT_TRUE(logged("died at repeated address code")) << test_log::plain();
        bus.w.acks_address = [](u8) { return false; };
        test_log::clear();
        EXPECT_EQ(i2c_transfer(&bus.adap, &m, 1), -ENXIO);
        EXPECT_TRUE(logged("died at extended address code")) << test_log::plain();
        bus.del();
    });
}

TEST(i2c_algo_bit, combined_messages_repeated_start_stop_flag_and_mangling)
{
    i2c_run([] {
        bit_bus bus;
        bus.w.read_bytes = {0x77};
        ASSERT_EQ(bus.add(), 0);
        u8 reg = 0x01, val = 0;
        i2c_message m[2] = {{.addr = 0x70, .flags = 0, .len = 1, .buf = &reg},
                            {.addr = 0x70, .flags = I2C_M_RD, .len = 1, .buf = &val}};
        bus.w.take_trace();
        EXPECT_EQ(i2c_transfer(&bus.adap, m, 2), 2);
        EXPECT_EQ(bus.w.take_trace(), "S e0 A 01 A Sr e1 A 77 N P");
        EXPECT_EQ(val, 0x77);

        // A stop and a start between the messages.
        bus.w.read_bytes = {0x66};
        m[0].flags = I2C_M_STOP;
        EXPECT_EQ(i2c_transfer(&bus.adap, m, 2), 2);
        EXPECT_EQ(bus.w.take_trace(), "S e0 A 01 A P S e1 A 66 N P");

        // No start and no address for the second part.
        u8 more = 0x02;
        i2c_message ns[2] = {{.addr = 0x70, .flags = 0, .len = 1, .buf = &reg},
                             {.addr = 0x70, .flags = I2C_M_NOSTART, .len = 1, .buf = &more}};
        EXPECT_EQ(i2c_transfer(&bus.adap, ns, 2), 2);
        EXPECT_EQ(bus.w.take_trace(), "S e0 A 01 A 02 A P");
        // A write whose address byte carries the read bit.
        i2c_message rev = {.addr = 0x70, .flags = I2C_M_REV_DIR_ADDR, .len = 1, .buf = &reg};
        i2c_transfer(&bus.adap, &rev, 1);
        EXPECT_EQ(bus.w.take_trace().substr(0, 6), "S e1 A");
        bus.del();
    });
}

TEST(i2c_algo_bit, a_written_byte_not_acknowledged_is_a_nak_bailout)
{
    i2c_run([] {
        bit_bus bus;
        bus.w.nak_data = true;
        ASSERT_EQ(bus.add(), 0);
        i2c_message m = {.addr = 0x50, .flags = 0, .len = 2, .buf = b12};
        test_log::clear();
        bus.w.take_trace();
        EXPECT_EQ(i2c_transfer(&bus.adap, &m, 1), -EIO);
        EXPECT_EQ(bus.w.take_trace(), "S a0 A 12 N P");
        EXPECT_TRUE(logged("sendbytes: NAK bailout.")) << test_log::plain();
        bus.del();
    });
}

// A device holding SCL low: within the time-out the transfer waits for it, past it a write
// fails with -ETIMEDOUT and a read stops short (-EIO).
TEST(i2c_algo_bit, clock_stretching_within_and_past_the_timeout)
{
    i2c_run([] {
        bit_bus bus;
        ASSERT_EQ(bus.add(), 0);
        u8 data[3] = {1, 2, 3};
        i2c_message w = {.addr = 0x50, .flags = 0, .len = 3, .buf = data};

        // 50 reads of SCL low, then released: the transfer completes.
        bus.w.hold_after_bytes = 2;
        bus.w.hold_polls = 50;
        bus.w.take_trace();
        EXPECT_EQ(i2c_transfer(&bus.adap, &w, 1), 1);
        EXPECT_EQ(bus.w.take_trace(), "S a0 A 01 A 02 A 03 A P");

        struct stretch_case {
            const char *what;
            u16 flags;
            int result;
            const char *message;
        };
        const stretch_case cases[] = {
            {"write", 0, -ETIMEDOUT, "sendbytes: error -110"},
            {"read", I2C_M_RD, -EIO, nullptr},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            bus.w.hold_after_bytes = 2 + bus.w.bytes;
            bus.w.hold_polls = -1;
            bus.w.read_bytes = {0x10, 0x20, 0x30};
            i2c_message m = {.addr = 0x50, .flags = c.flags, .len = 3, .buf = data};
            test_log::clear();
            u64 before = jiffies;
            EXPECT_EQ(i2c_transfer(&bus.adap, &m, 1), c.result);
            // The wait ended at the adapter's time-out (100 jiffies), not later than a few.
            EXPECT_GE(jiffies - before, 100u);
            EXPECT_LT(jiffies - before, 1000u);
            if (c.message)
                EXPECT_TRUE(logged(c.message)) << test_log::plain();
            bus.w.holding = false;
            bus.w.hold_after_bytes = -1;
            bus.w.in_message = false;
            bus.w.m_sda = bus.w.m_scl = 1;
        }
        bus.del();
    });
}

TEST(i2c_algo_bit, block_read_counts_out_of_range_end_with_a_nak_and_eproto)
{
    i2c_run([] {
        bit_bus bus;
        ASSERT_EQ(bus.add(), 0);
        for (u8 count : {u8(0), u8(33)}) {
            SCOPED_TRACE(count);
            bus.w.read_bytes = {count, 0xaa};
            u8 buf[I2C_SMBUS_BLOCK_MAX + 2] = {};
            i2c_message m = {.addr = 0x50, .flags = I2C_M_RD | I2C_M_RECV_LEN, .len = 1, .buf = buf};
            test_log::clear();
            bus.w.take_trace();
            EXPECT_EQ(i2c_transfer(&bus.adap, &m, 1), -EPROTO);
            char t[64];
            std::snprintf(t, sizeof t, "S a1 A %02x N P", count);
            EXPECT_EQ(bus.w.take_trace(), t);
            char msg[64];
            std::snprintf(msg, sizeof msg, "readbytes: invalid block length (%d)", count);
            EXPECT_TRUE(logged(msg)) << test_log::plain();
        }
        // A count of 2: the message grows by it.
        bus.w.read_bytes = {2, 0xaa, 0xbb};
        u8 buf[I2C_SMBUS_BLOCK_MAX + 2] = {};
        i2c_message m = {.addr = 0x50, .flags = I2C_M_RD | I2C_M_RECV_LEN, .len = 1, .buf = buf};
        bus.w.take_trace();
        EXPECT_EQ(i2c_transfer(&bus.adap, &m, 1), 1);
        EXPECT_EQ(m.len, 3);
        EXPECT_EQ(bus.w.take_trace(), "S a1 A 02 A aa A bb N P");
        bus.del();
    });
}

TEST(i2c_algo_bit, lines_that_cannot_be_read)
{
    i2c_run([] {
        // SCL write-only: the no-stretching quirk and the warnings; SDA write-only: reads are
        // refused and every byte counts as acknowledged.
        bit_bus bus;
        bus.w.ops.get_scl = nullptr;
        bus.w.ops.get_sda = nullptr;
        test_log::clear();
        ASSERT_EQ(bus.add(), 0);
        ASSERT_TRUE(bus.adap.quirks);
        EXPECT_EQ(bus.adap.quirks->flags, I2C_AQ_NO_CLK_STRETCH);
        std::string log = test_log::plain();
        EXPECT_TRUE(logged("Not I2C compliant: can't read SDA")) << log;
        EXPECT_TRUE(logged("Not I2C compliant: can't read SCL")) << log;
        EXPECT_TRUE(logged("Bus may be unreliable")) << log;
        bus.w.acks_address = [](u8) { return false; };
        i2c_message w = {.addr = 0x50, .flags = 0, .len = 2, .buf = b12};
        EXPECT_EQ(i2c_transfer(&bus.adap, &w, 1), 1);
        u8 r;
        i2c_message rd = {.addr = 0x50, .flags = I2C_M_RD, .len = 1, .buf = &r};
        EXPECT_EQ(i2c_transfer(&bus.adap, &rd, 1), -EOPNOTSUPP);
        bus.del();
    });
}

TEST(i2c_algo_bit, functionality_and_transfer_hooks)
{
    i2c_run([] {
        static int pre_calls, post_calls, pre_result;
        pre_calls = post_calls = pre_result = 0;
        bit_bus bus;
        bus.w.ops.pre_transfer = [](i2c_adapter *) { return pre_calls++, pre_result; };
        bus.w.ops.post_transfer = [](i2c_adapter *) { post_calls++; };
        ASSERT_EQ(bus.add(), 0);
        EXPECT_EQ(i2c_get_functionality(&bus.adap), 0x0fff801fu);
        i2c_message m = {.addr = 0x50, .flags = 0, .len = 2, .buf = b12};
        EXPECT_EQ(i2c_transfer(&bus.adap, &m, 1), 1);
        EXPECT_EQ(pre_calls, 1);
        EXPECT_EQ(post_calls, 1);
        // A failing pre-transfer hook: nothing on the wire.
        pre_result = -EBUSY;
        bus.w.take_trace();
        EXPECT_EQ(i2c_transfer(&bus.adap, &m, 1), -EBUSY);
        EXPECT_EQ(bus.w.take_trace(), "");
        EXPECT_EQ(post_calls, 1);
        bus.del();
    });
}

struct bit_test_case {
    const char *what;
    int level;
    bool sda_stuck_low;
    int result;
    std::vector<const char *> messages;
};

TEST(i2c_algo_bit, bus_test_at_registration)
{
    const bit_test_case cases[] = {
        {"good bus, level 1", 1, false, 0, {"bitbus: Test OK"}},
        {"SDA stuck, level 1", 1, true, 0, {"bitbus: bus seems to be busy (scl=1, sda=0)", "bitbus: SDA stuck low!"}},
        {"SDA stuck, level 2", 2, true, -ENODEV, {"bitbus: SDA stuck low!"}},
    };
    i2c_run([&] {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            i2c_algo_bit_test = c.level;
            bit_bus bus;
            bus.w.sda_stuck_low = c.sda_stuck_low;
            test_log::clear();
            int ret = bus.add();
            EXPECT_EQ(ret, c.result);
            for (const char *m : c.messages)
                EXPECT_TRUE(logged(m)) << m << "\n" << test_log::plain();
            if (c.result)
                EXPECT_FALSE(logged("Test OK"));
            // The test leaves both lines released.
            EXPECT_EQ(bus.w.m_sda, 1);
            EXPECT_EQ(bus.w.m_scl, 1);
            if (!ret)
                bus.del();
        }
        i2c_algo_bit_test = 0;

        // Lines that cannot be read are not tested.
        i2c_algo_bit_test = 1;
        bit_bus ro;
        ro.w.ops.get_sda = nullptr;
        ro.w.ops.get_scl = nullptr;
        test_log::clear();
        ASSERT_EQ(ro.add(), 0);
        EXPECT_TRUE(logged("bitbus: SDA is write-only, testing not possible")) << test_log::plain();
        EXPECT_TRUE(logged("bitbus: SCL is write-only, testing not possible")) << test_log::plain();
        ro.del();
        i2c_algo_bit_test = 0;
    });
}

TEST(i2c_algo_bit, atomic_transfer_without_atomic_callbacks_warns)
{
    i2c_run([] {
        bit_bus bus;
        bus.w.ops.can_do_atomic = false;
        ASSERT_EQ(bus.add(), 0);
        i2c_message m = {.addr = 0x50, .flags = 0, .len = 2, .buf = b12};
        test_log::clear();
        EXPECT_EQ(bit_xfer_atomic(&bus.adap, &m, 1), 1);
        EXPECT_TRUE(logged("not flagged for atomic transfers")) << test_log::plain();
        bus.del();
    });
}

} // namespace

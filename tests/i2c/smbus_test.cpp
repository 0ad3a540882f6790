// SMBus over the bit-banging algorithm and the scripted slave: every transaction in both
// directions as the exact conditions and bytes on the wire, without and with packet error
// checking (the codes were computed with python3's CRC-8, polynomial 0x07, whose check value
// over "123456789" is 0xF4); then the edge cases on a scripted controller: block lengths out of
// range and missing data refused before the bus, a count from the device above 32, a wrong
// code, native operations with emulation behind them, and the emulated I2C-block read.
#include "tests/i2c/i2c_env.h"

#include <vorel/errno.h>

using namespace i2c_test;

namespace {

constexpr char R = I2C_SMBUS_READ, W = I2C_SMBUS_WRITE;

// One row is one transfer: what the caller passes in, what the slave sends back, the exact wire
// trace and the data expected afterwards. An I2C block read puts just the wanted length in `in`,
// for example {3}, since that protocol carries no count on the wire.
struct wire_case {
    const char *what;
    int protocol;
    char rw;
    std::vector<u8> in;    // byte: [b]; word: [low, high]; block: the block with its length
    // With packet error checking the code is the last byte here, after the data. The slave sends
    // ff once its queue is empty, so a row that lists too few bytes shows up as ff in the trace.
    std::vector<u8> slave; // what the device sends
    // Address bytes carry the direction in bit 0: 0x50 gives a0 for a write and a1 for a read. A
    // or N follows each byte; the N after the last byte read comes from the master and makes the
    // slave stop sending.
    const char *trace;
    // Left empty when the transfer returns nothing to compare; run_wire_cases then skips the data
    // check.
    std::vector<u8> out;   // the data read (as `in`)
};

// Client 0x50 (address bytes a0/a1), command 0x10 except for the byte transactions.
const wire_case plain_cases[] = {
    {"quick write", I2C_SMBUS_QUICK, W, {}, {}, "S a0 A P", {}},
    {"quick read", I2C_SMBUS_QUICK, R, {}, {}, "S a1 A P", {}},
    {"byte write", I2C_SMBUS_BYTE, W, {}, {}, "S a0 A 5a A P", {}},
    {"byte read", I2C_SMBUS_BYTE, R, {}, {0x3c}, "S a1 A 3c N P", {0x3c}},
    {"byte data write", I2C_SMBUS_BYTE_DATA, W, {0x5a}, {}, "S a0 A 10 A 5a A P", {}},
    {"byte data read", I2C_SMBUS_BYTE_DATA, R, {}, {0x3c}, "S a0 A 10 A Sr a1 A 3c N P", {0x3c}},
    {"word write", I2C_SMBUS_WORD_DATA, W, {0x34, 0x12}, {}, "S a0 A 10 A 34 A 12 A P", {}},
    {"word read", I2C_SMBUS_WORD_DATA, R, {}, {0x34, 0x12}, "S a0 A 10 A Sr a1 A 34 A 12 N P", {0x34, 0x12}},
    {"process call", I2C_SMBUS_PROC_CALL, W, {0x34, 0x12}, {0x78, 0x56},
     "S a0 A 10 A 34 A 12 A Sr a1 A 78 A 56 N P", {0x78, 0x56}},
    {"block write", I2C_SMBUS_BLOCK_DATA, W, {3, 1, 2, 3}, {}, "S a0 A 10 A 03 A 01 A 02 A 03 A P", {}},
    {"block read", I2C_SMBUS_BLOCK_DATA, R, {}, {3, 1, 2, 3}, "S a0 A 10 A Sr a1 A 03 A 01 A 02 A 03 N P",
     {3, 1, 2, 3}},
    {"block process call", I2C_SMBUS_BLOCK_PROC_CALL, W, {2, 0xaa, 0xbb}, {1, 0xcc},
     "S a0 A 10 A 02 A aa A bb A Sr a1 A 01 A cc N P", {1, 0xcc}},
    {"I2C block write", I2C_SMBUS_I2C_BLOCK_DATA, W, {3, 1, 2, 3}, {}, "S a0 A 10 A 01 A 02 A 03 A P", {}},
    {"I2C block read", I2C_SMBUS_I2C_BLOCK_DATA, R, {3}, {1, 2, 3}, "S a0 A 10 A Sr a1 A 01 A 02 A 03 N P",
     {3, 1, 2, 3}},
};

// The same with PEC: the code (python3) follows the data written, or is read after the data.
const wire_case pec_cases[] = {
    {"quick write", I2C_SMBUS_QUICK, W, {}, {}, "S a0 A P", {}},
    {"byte write", I2C_SMBUS_BYTE, W, {}, {}, "S a0 A 5a A 99 A P", {}},
    {"byte read", I2C_SMBUS_BYTE, R, {}, {0x3c, 0xb9}, "S a1 A 3c A b9 N P", {0x3c}},
    {"byte data write", I2C_SMBUS_BYTE_DATA, W, {0x5a}, {}, "S a0 A 10 A 5a A 9e A P", {}},
    {"byte data read", I2C_SMBUS_BYTE_DATA, R, {}, {0x3c, 0xe4}, "S a0 A 10 A Sr a1 A 3c A e4 N P", {0x3c}},
    {"word write", I2C_SMBUS_WORD_DATA, W, {0x34, 0x12}, {}, "S a0 A 10 A 34 A 12 A 8e A P", {}},
    {"word read", I2C_SMBUS_WORD_DATA, R, {}, {0x34, 0x12, 0x64}, "S a0 A 10 A Sr a1 A 34 A 12 A 64 N P",
     {0x34, 0x12}},
    {"process call", I2C_SMBUS_PROC_CALL, W, {0x34, 0x12}, {0x78, 0x56, 0xab},
     "S a0 A 10 A 34 A 12 A Sr a1 A 78 A 56 A ab N P", {0x78, 0x56}},
    {"block write", I2C_SMBUS_BLOCK_DATA, W, {3, 1, 2, 3}, {}, "S a0 A 10 A 03 A 01 A 02 A 03 A 97 A P", {}},
    {"block read", I2C_SMBUS_BLOCK_DATA, R, {}, {3, 1, 2, 3, 0x56},
     "S a0 A 10 A Sr a1 A 03 A 01 A 02 A 03 A 56 N P", {3, 1, 2, 3}},
    {"block process call", I2C_SMBUS_BLOCK_PROC_CALL, W, {2, 0xaa, 0xbb}, {1, 0xcc, 0x30},
     "S a0 A 10 A 02 A aa A bb A Sr a1 A 01 A cc A 30 N P", {1, 0xcc}},
    {"I2C block write", I2C_SMBUS_I2C_BLOCK_DATA, W, {3, 1, 2, 3}, {}, "S a0 A 10 A 01 A 02 A 03 A P", {}},
    {"I2C block read", I2C_SMBUS_I2C_BLOCK_DATA, R, {3}, {1, 2, 3}, "S a0 A 10 A Sr a1 A 01 A 02 A 03 N P",
     {3, 1, 2, 3}},
};

// A process call writes a word and reads one back through the same data.word, so it is handled
// like a word transfer.
bool is_word(int p) { return p == I2C_SMBUS_WORD_DATA || p == I2C_SMBUS_PROC_CALL; }
bool is_block(int p)
{
    // These three keep the length in block[0] and the bytes from block[1] on, whether or not the
    // length itself crosses the wire.
    return p == I2C_SMBUS_BLOCK_DATA || p == I2C_SMBUS_BLOCK_PROC_CALL || p == I2C_SMBUS_I2C_BLOCK_DATA;
}

// Runs the rows in order on a single bus. The payload, the slave's queue and the trace are renewed
// for each row, so a row does not depend on what the one before it left behind.
void run_wire_cases(const wire_case *cases, size_t n, u16 flags)
{
    i2c_run([&] {
        bit_bus bus;
        ASSERT_EQ(bus.add(), 0);
        for (size_t i = 0; i < n; i++) {
            const wire_case &c = cases[i];
            SCOPED_TRACE(c.what);
            smbus_payload data = {};
            // Words are given low byte first: {0x34, 0x12} becomes 0x1234 and crosses the wire as
            // 34 12. The size check keeps a word read, whose `in` is empty, from indexing an empty
            // vector; it falls through all three branches and the payload stays zero.
            if (is_word(c.protocol) && c.in.size() == 2)
                data.word = u16(c.in[0] | c.in[1] << 8);
            else if (is_block(c.protocol))
                std::copy(c.in.begin(), c.in.end(), data.block);
            else if (!c.in.empty())
                data.byte = c.in[0];
            // A byte write has no separate data: the command is the one byte sent, hence the 5a in
            // its trace while its `in` is empty. A byte read does not put the command on the wire
            // at all.
            u8 command = c.protocol == I2C_SMBUS_BYTE ? 0x5a : 0x10;
            // Assigning replaces the queue, so bytes an earlier row did not consume cannot be sent
            // in this one.
            bus.w.read_bytes.assign(c.slave.begin(), c.slave.end());
            bus.w.take_trace();
            // The result is 0 for reads as well; the value read comes back in `data`, unlike the
            // accessors, which return it.
            EXPECT_EQ(i2c_smbus_xfer(&bus.adap, 0x50, flags, c.rw, command, c.protocol, &data), 0);
            EXPECT_EQ(bus.w.take_trace(), c.trace);
            // The test is on `out` and not on the direction, because the two process calls are
            // marked W and still return data.
            if (c.out.empty())
                continue;
            // A block is compared from block[0], so the count is checked along with the bytes. The
            // error code is not part of `out`; it shows in the trace.
            if (is_word(c.protocol))
                EXPECT_EQ(data.word, c.out[0] | c.out[1] << 8);
            else if (is_block(c.protocol))
                EXPECT_EQ(std::vector<u8>(data.block, data.block + c.out.size()), c.out);
            else
                EXPECT_EQ(data.byte, c.out[0]);
        }
        // The adapter is a member of `bus`, so it has to be unregistered before `bus` goes out of
        // scope.
        bus.del();
    });
}

TEST(i2c_smbus, every_transaction_on_the_wire)
{
    run_wire_cases(plain_cases, std::size(plain_cases), 0);
}

// Quick and I2C block transfers have the same trace here as without the flag, as no code is added
// to them. In the other reads the master acknowledges the last data byte and refuses the code that
// follows: 3c A b9 N.
TEST(i2c_smbus, every_transaction_on_the_wire_with_pec)
{
    run_wire_cases(pec_cases, std::size(pec_cases), I2C_CLIENT_PEC);
}

TEST(i2c_smbus, pec_is_the_crc8_of_the_smbus)
{
    // An array of characters and not a string literal, so that sizeof is 9 with no terminating
    // zero in the sum.
    const u8 digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(i2c_smbus_pec(0, digits, sizeof digits), 0xf4);
    // Continued in two parts, as the write and read messages of one transaction.
    EXPECT_EQ(i2c_smbus_pec(i2c_smbus_pec(0, digits, 4), digits + 4, 5), 0xf4);
    u8 cmd = 0x10, byte = 0x3c;
    i2c_message w = {.addr = 0x50, .flags = 0, .len = 1, .buf = &cmd};
    i2c_message r = {.addr = 0x50, .flags = I2C_M_RD, .len = 1, .buf = &byte};
    // The code covers the address bytes too: a0 10 from the first message, then a1 3c from the
    // second, with the first result as the seed of the next. It gives e4, the same code as the
    // byte data read row in pec_cases.
    EXPECT_EQ(i2c_smbus_msg_pec(i2c_smbus_msg_pec(0, &w), &r), 0xe4);
}

TEST(i2c_smbus, a_wrong_pec_is_ebadmsg_and_the_client_flags_pass_through)
{
    i2c_run([] {
        bit_bus bus;
        ASSERT_EQ(bus.add(), 0);
        i2c_client *client = new_client(&bus.adap, "pecdev", 0x50, I2C_CLIENT_PEC);
        ASSERT_FALSE(IS_ERR(client));
        // One bit away from the right code e4. The data byte is intact, so the mismatch alone
        // causes the error.
        bus.w.read_bytes = {0x3c, 0xe5};
        EXPECT_EQ(i2c_smbus_read_byte_data(client, 0x10), -EBADMSG);
        bus.w.read_bytes = {0x3c, 0xe4};
        // After the failed read the same client works again, and the accessor returns the byte
        // itself without the code.
        EXPECT_EQ(i2c_smbus_read_byte_data(client, 0x10), 0x3c);
        i2c_unregister_device(client);

        // Ignore-NAK from the client's flags reaches the messages.
        bus.w.acks_address = [](u8) { return false; };
        // A slave that refuses its address refuses the data bytes too, so every byte is followed
        // by N. Address 0x51 goes out as a2.
        i2c_client *deaf = new_client(&bus.adap, "deaf", 0x51, I2C_M_IGNORE_NAK);
        ASSERT_FALSE(IS_ERR(deaf));
        bus.w.take_trace();
        EXPECT_EQ(i2c_smbus_write_byte_data(deaf, 0x10, 0x20), 0);
        EXPECT_EQ(bus.w.take_trace(), "S a2 N 10 N 20 N P");
        i2c_unregister_device(deaf);
        // The same silent slave without the ignore flag: the refused address now ends the write
        // with an error.
        i2c_client *absent = new_client(&bus.adap, "absent", 0x52);
        EXPECT_EQ(i2c_smbus_write_byte_data(absent, 0x10, 0x20), -ENXIO);
        i2c_unregister_device(absent);
        bus.del();
    });
}

TEST(i2c_smbus, the_accessors_on_a_client)
{
    i2c_run([] {
        bit_bus bus;
        ASSERT_EQ(bus.add(), 0);
        i2c_client *c = new_client(&bus.adap, "chip", 0x50);
        ASSERT_FALSE(IS_ERR(c));
        // The device sends the low byte first, so 34 12 reads as 0x1234; the write below puts the
        // same order on the wire.
        bus.w.read_bytes = {0x34, 0x12};
        EXPECT_EQ(i2c_smbus_read_word_data(c, 0x10), 0x1234);
        bus.w.take_trace();
        EXPECT_EQ(i2c_smbus_write_word_data(c, 0x10, 0x1234), 0);
        EXPECT_EQ(bus.w.take_trace(), "S a0 A 10 A 34 A 12 A P");
        // The top bit is set to show that the value comes back as the positive number 0x81, not
        // sign-extended into what would look like an error.
        bus.w.read_bytes = {0x81};
        EXPECT_EQ(i2c_smbus_read_byte(c), 0x81);
        EXPECT_EQ(i2c_smbus_write_byte(c, 0x07), 0);
        // The device sends the count first. The accessor returns it as the result and stores just
        // the bytes behind it, so values[0] is 0xde and not 2.
        bus.w.read_bytes = {2, 0xde, 0xad};
        u8 values[32] = {};
        EXPECT_EQ(i2c_smbus_read_block_data(c, 0x20, values), 2);
        EXPECT_EQ(values[0], 0xde);
        EXPECT_EQ(values[1], 0xad);
        // Here the caller gives the length and the device sends no count, so all three bytes are
        // data.
        bus.w.read_bytes = {9, 8, 7};
        EXPECT_EQ(i2c_smbus_read_i2c_block_data(c, 0x20, 3, values), 3);
        EXPECT_EQ(values[2], 7);
        const u8 three[3] = {4, 5, 6};
        bus.w.take_trace();
        // The two block writes differ by the count alone: 03 follows the command here and is
        // absent from the I2C block write below.
        EXPECT_EQ(i2c_smbus_write_block_data(c, 0x20, 3, three), 0);
        EXPECT_EQ(bus.w.take_trace(), "S a0 A 20 A 03 A 04 A 05 A 06 A P");
        EXPECT_EQ(i2c_smbus_write_i2c_block_data(c, 0x20, 3, three), 0);
        EXPECT_EQ(bus.w.take_trace(), "S a0 A 20 A 04 A 05 A 06 A P");
        i2c_unregister_device(c);
        bus.del();
    });
}

TEST(i2c_smbus, block_lengths_out_of_range_and_missing_data_never_reach_the_bus)
{
    i2c_run([] {
        test_adapter t;
        ASSERT_EQ(t.add(), 0);
        struct refused_case {
            const char *what;
            int protocol;
            char rw;
            u8 length;
        };
        // The lengths 0 and 33 lie just outside the range of 1 to 32. A plain block read has no
        // row, since its length comes from the device and not from the caller.
        const refused_case cases[] = {
            {"block write of 0", I2C_SMBUS_BLOCK_DATA, W, 0},
            {"block write of 33", I2C_SMBUS_BLOCK_DATA, W, 33},
            {"I2C block read of 0", I2C_SMBUS_I2C_BLOCK_DATA, R, 0},
            {"I2C block read of 33", I2C_SMBUS_I2C_BLOCK_DATA, R, 33},
            {"I2C block write of 33", I2C_SMBUS_I2C_BLOCK_DATA, W, 33},
            {"block process call of 0", I2C_SMBUS_BLOCK_PROC_CALL, W, 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            smbus_payload data = {};
            // Every block protocol takes its length from block[0].
            data.block[0] = c.length;
            EXPECT_EQ(i2c_smbus_xfer(&t.adap, 0x50, 0, c.rw, 0x10, c.protocol, &data), -EINVAL);
        }
        // No data for a transaction that reads or writes some.
        const std::pair<int, char> need_data[] = {
            {I2C_SMBUS_BYTE, R},       {I2C_SMBUS_BYTE_DATA, R},  {I2C_SMBUS_BYTE_DATA, W},
            {I2C_SMBUS_WORD_DATA, R},  {I2C_SMBUS_WORD_DATA, W},  {I2C_SMBUS_PROC_CALL, W},
            {I2C_SMBUS_BLOCK_DATA, R}, {I2C_SMBUS_BLOCK_DATA, W}, {I2C_SMBUS_BLOCK_PROC_CALL, W},
            {I2C_SMBUS_I2C_BLOCK_DATA, R}, {I2C_SMBUS_I2C_BLOCK_DATA, W},
        };
        for (auto [protocol, rw] : need_data)
            EXPECT_EQ(i2c_smbus_xfer(&t.adap, 0x50, 0, rw, 0x10, protocol, nullptr), -EINVAL) << protocol << rw;
        // The controller counts each call of its transfer function, so 0 shows that all the
        // refusals above came before it was reached.
        EXPECT_EQ(t.calls, 0);
        // Those that need none go through.
        EXPECT_EQ(i2c_smbus_xfer(&t.adap, 0x50, 0, W, 0, I2C_SMBUS_QUICK, nullptr), 0);
        EXPECT_EQ(i2c_smbus_xfer(&t.adap, 0x50, 0, W, 0x42, I2C_SMBUS_BYTE, nullptr), 0);
        // A quick write is a message of length 0, logged with empty brackets; the byte write
        // carries its command, 42, as the data.
        EXPECT_EQ(t.take_log(), "1: w50[]; 1: w50[42]");

        // Lengths above 32 are clamped by the accessors.
        i2c_client *c = new_client(&t.adap, "chip", 0x50);
        u8 forty[40] = {};
        EXPECT_EQ(i2c_smbus_write_block_data(c, 0x10, 40, forty), 0);
        // The count sent is 0x20, which is 32, not the 40 that was asked for.
        EXPECT_EQ(t.log.back().substr(0, 12), "1: w50[10 20");
        // There is one space after "1:" and 33 between the 34 bytes of the message. The log was
        // emptied above, so this is its single entry.
        EXPECT_EQ(count_of(t.take_log(), " "), 1u + 33u) << "the command, the count and 32 bytes";
        i2c_unregister_device(c);
        t.del();
    });
}

TEST(i2c_smbus, device_counts_above_32_short_transfers_and_unknown_transactions)
{
    i2c_run([] {
        test_adapter t;
        ASSERT_EQ(t.add(), 0);
        smbus_payload data = {};
        // The reply is the count byte of a block read. As 40 exceeds the maximum, the controller
        // does not grow the message, and the caller has to reject the count.
        t.replies = {40};
        test_log::clear();
        EXPECT_EQ(i2c_smbus_xfer(&t.adap, 0x50, 0, R, 0x10, I2C_SMBUS_BLOCK_DATA, &data), -EPROTO);
        EXPECT_TRUE(logged("Invalid block size returned: 40")) << test_log::plain();
        // A transfer that reports fewer messages than it was given.
        t.result = 1;
        // A byte data read takes two messages, one to write the command and one to read, so a
        // result of 1 means the second was not done.
        EXPECT_EQ(i2c_smbus_xfer(&t.adap, 0x50, 0, R, 0x10, I2C_SMBUS_BYTE_DATA, &data), -EIO);
        t.result = -ENXIO;
        // A negative result is passed on unchanged, unlike the short count above.
        EXPECT_EQ(i2c_smbus_xfer(&t.adap, 0x50, 0, R, 0x10, I2C_SMBUS_BYTE_DATA, &data), -ENXIO);
        // Back to success, so that the next refusal cannot come from the scripted error.
        t.result = 0;
        test_log::clear();
        EXPECT_EQ(i2c_smbus_xfer(&t.adap, 0x50, 0, R, 0x10, I2C_SMBUS_I2C_BLOCK_BROKEN, &data), -EOPNOTSUPP);
        EXPECT_TRUE(logged("Unsupported transaction 6")) << test_log::plain();
        t.del();
    });
}

// A controller with native SMBus: its operation is used (with retries on -EAGAIN), and what it
// cannot do is emulated with messages when it can transfer them.
struct native_adapter : test_adapter {
    // Static, so shared by all instances: the callback below captures nothing and reaches both
    // fields by name. The constructor resets them, which suits one adapter at a time.
    static inline std::string calls_seen;
    static inline int eagain_left;
    native_adapter()
    {
        calls_seen.clear();
        eagain_left = 0;
        algo.smbus_xfer = [](i2c_adapter *, u16 addr, u16, char rw, u8 command, int protocol, smbus_payload *data) {
            char b[32];
            // An entry is the direction, the protocol number and the command in hex, followed by a
            // space: "r3@20 " is a word read of command 0x20. It is written before any error is
            // returned, so failed attempts are logged too.
            std::snprintf(b, sizeof b, "%s%d@%02x ", rw == I2C_SMBUS_READ ? "r" : "w", protocol, command);
            calls_seen += b;
            if (eagain_left > 0) {
                eagain_left--;
                return -EAGAIN;
            }
            // This is the answer that makes the core try the transaction with messages instead.
            if (protocol == I2C_SMBUS_BLOCK_DATA)
                return -EOPNOTSUPP;
            // The value tells which command was read: 0x10 gives 0x0110. A byte read sees just the
            // low byte, the command itself.
            if (rw == I2C_SMBUS_READ && (protocol == I2C_SMBUS_BYTE_DATA || protocol == I2C_SMBUS_WORD_DATA))
                data->word = u16(0x0100 | command);
            return 0;
        };
    }
};

TEST(i2c_smbus, native_operations_fall_back_to_emulation)
{
    i2c_run([] {
        native_adapter n;
        n.adap.retries = 2;
        ASSERT_EQ(n.add(), 0);
        smbus_payload data = {};
        EXPECT_EQ(i2c_smbus_xfer(&n.adap, 0x50, 0, R, 0x10, I2C_SMBUS_WORD_DATA, &data), 0);
        EXPECT_EQ(data.word, 0x0110);
        // `calls` counts message transfers alone; the native operations go to calls_seen.
        EXPECT_EQ(n.calls, 0) << "no messages";
        // -EAGAIN twice, then done: three calls.
        native_adapter::calls_seen.clear();
        native_adapter::eagain_left = 2;
        // With `retries` at 2 the first attempt may be followed by two more, just enough for the
        // two -EAGAIN answers.
        EXPECT_EQ(i2c_smbus_xfer(&n.adap, 0x50, 0, W, 0x11, I2C_SMBUS_BYTE_DATA, &data), 0);
        EXPECT_EQ(native_adapter::calls_seen, "w2@11 w2@11 w2@11 ");
        // Block data: emulated.
        data.block[0] = 2;
        data.block[1] = 7;
        data.block[2] = 8;
        EXPECT_EQ(i2c_smbus_xfer(&n.adap, 0x50, 0, W, 0x12, I2C_SMBUS_BLOCK_DATA, &data), 0);
        // The message holds the command, the count and the two data bytes, the same layout as a
        // block write on the wire.
        EXPECT_EQ(n.take_log(), "1: w50[12 02 07 08]");
        // Without a message transfer, the refusal stands.
        n.algo.xfer = nullptr;
        EXPECT_EQ(i2c_smbus_xfer(&n.adap, 0x50, 0, W, 0x12, I2C_SMBUS_BLOCK_DATA, &data), -EOPNOTSUPP);
        n.algo.xfer = test_adapter::xfer;
        n.del();
    });
}

TEST(i2c_smbus, emulated_i2c_block_read_uses_words_then_bytes)
{
    i2c_run([] {
        native_adapter n;
        // I2C block reads are left out, which forces the emulation. The mask is read through a
        // callback at the time of the call, so the later changes to it need no new registration.
        n.func = I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_READ_WORD_DATA;
        ASSERT_EQ(n.add(), 0);
        i2c_client *c = new_client(&n.adap, "chip", 0x50);
        ASSERT_FALSE(IS_ERR(c));
        u8 values[8] = {};
        native_adapter::calls_seen.clear();
        EXPECT_EQ(i2c_smbus_read_i2c_block_data_or_emulated(c, 0x20, 5, values), 5);
        // Five bytes are two words and one byte. The command advances by the bytes already read:
        // 0x20, 0x22, then 0x24.
        EXPECT_EQ(native_adapter::calls_seen, "r3@20 r3@22 r2@24 ");
        // Words are stored low byte first: 0x0120 gives 20 01 and 0x0122 gives 22 01; the last
        // byte read gives 24.
        EXPECT_EQ(std::vector<u8>(values, values + 5), (std::vector<u8>{0x20, 0x01, 0x22, 0x01, 0x24}));
        // Bytes only; commands wrap at 256.
        n.func = I2C_FUNC_SMBUS_READ_BYTE_DATA;
        native_adapter::calls_seen.clear();
        EXPECT_EQ(i2c_smbus_read_i2c_block_data_or_emulated(c, 0xff, 2, values), 2);
        EXPECT_EQ(native_adapter::calls_seen, "r2@ff r2@00 ");
        // Neither: refused.
        n.func = I2C_FUNC_I2C;
        // Being able to transfer plain messages is not enough: the emulation is built on byte and
        // word reads, and neither is offered.
        EXPECT_EQ(i2c_smbus_read_i2c_block_data_or_emulated(c, 0x20, 2, values), -EOPNOTSUPP);
        // A plain I2C-block read when the controller has it.
        n.func = I2C_FUNC_SMBUS_READ_I2C_BLOCK;
        native_adapter::calls_seen.clear();
        // The scripted controller fills in no data for this protocol, so just the length and the
        // single native call are checked, not the values.
        EXPECT_EQ(i2c_smbus_read_i2c_block_data_or_emulated(c, 0x20, 2, values), 2);
        EXPECT_EQ(native_adapter::calls_seen, "r8@20 ");
        i2c_unregister_device(c);
        n.del();
    });
}

} // namespace

// The I2C character device on the booted kernel: a scripted adapter registered with the core
// gets its "i2c-%d" node from the bus notifier, opened through the VFS and used from user
// memory: plain reads and writes (capped at 8192 bytes), the address ioctls with the busy test
// and 10-bit mode, combined transfers and their limits (nothing reaches the bus when a request
// is refused), SMBus transactions with the block rules, the adapter's timeout, and the node's
// removal with the adapter.
#include "tests/i2c/console_bus.h"
#include "tests/i2c/i2c_env.h"

#include <tests/files/files_env.h>
#include <tests/shared/sysfs_vfs.h>
#include <tests/shared/user_memory.h>

#include <vorel/cdev.h>
#include <vorel/file.h>
#include <vorel/i2c-dev.h>
#include <vorel/ioctl.h>
#include <vorel/jiffies.h>
#include <vorel/read_write.h>

#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/i2c-dev.h>

using namespace i2c_test;

namespace {

bool dev_up;

void run_dev(std::function<void(files_test::tree &)> body)
{
    files_test::run([&] {
        if (!kernel_kobj)
            ksysfs_init();
        if (!devices_kset)
            driver_init();
        ensure_i2c();
        if (!dev_up)
            ASSERT_EQ(i2c_dev_init(), 0);
        dev_up = true;
        files_test::tree t;
        body(t);
        files_test::settle_fput();
    });
}

// A node of the tree with the adapter's number; its name.
std::string make_node(files_test::tree &t, int nr)
{
    static int nodes;
    std::string node = "i2c-node" + std::to_string(nodes++);
    dentry *d = t.add(t.R, node.c_str(), S_IFCHR | 0600, &def_chr_fops);
    d->d_inode->i_rdev = MKDEV(I2C_MAJOR, unsigned(nr));
    return node;
}
long open_node(const std::string &node) { return ksys_open(files_test::upath(node.c_str()), O_RDWR, 0); }
long open_bus(files_test::tree &t, int nr) { return open_node(make_node(t, nr)); }

long ioctl_on(long fd, unsigned cmd, unsigned long arg)
{
    struct file *f = fget(unsigned(fd));
    long r = vfs_ioctl(f, cmd, arg);
    fput(f);
    return r;
}

u32 uptr(void *p) { return u32(reinterpret_cast<uintptr_t>(p)); }

// Combined-transfer messages in user memory: each (address, flags, length, bytes).
struct umsg {
    u16 addr, flags, len;
    std::string bytes;
};
long rdwr(long fd, const std::vector<umsg> &msgs, unsigned count, std::vector<std::string> *out = nullptr)
{
    std::vector<i2c_dev_message> recs;
    std::vector<void *> bufs;
    for (const umsg &m : msgs) {
        std::string b = m.bytes;
        b.resize(std::max<size_t>(m.len, 1));
        void *u = test_user::place(b.data(), b.size());
        bufs.push_back(u);
        recs.push_back({m.addr, m.flags, m.len, 0, uptr(u)});
    }
    void *um = test_user::place(recs.data(), recs.size() * sizeof(i2c_dev_message));
    i2c_dev_rdwr_request rq = {uptr(um), count};
    void *ur = test_user::place(&rq, sizeof rq);
    long r = ioctl_on(fd, I2C_RDWR, reinterpret_cast<unsigned long>(ur));
    if (out)
        for (size_t i = 0; i < msgs.size(); i++)
            out->push_back(test_user::read(bufs[i], msgs[i].len));
    return r;
}

long smbus(long fd, u8 rw, u8 cmd, u32 size, void *data)
{
    i2c_dev_smbus_request rq = {rw, cmd, 0, size, uptr(data)};
    void *ur = test_user::place(&rq, sizeof rq);
    return ioctl_on(fd, I2C_SMBUS, reinterpret_cast<unsigned long>(ur));
}

} // namespace

TEST(i2c_dev, reads_writes_and_addresses)
{
    run_dev([](files_test::tree &t) {
        test_adapter ta("dev-adapter");
        ASSERT_EQ(ta.add(), 0);
        long fd = open_bus(t, ta.adap.nr);
        ASSERT_GE(fd, 0);
        // A bound client's address is busy for I2C_SLAVE, not for I2C_SLAVE_FORCE.
        i2c_client *bound = new_client(&ta.adap, "dummy", 0x50);
        ASSERT_TRUE(bound);
        ASSERT_TRUE(bound->dev.driver);
        EXPECT_EQ(ioctl_on(fd, I2C_SLAVE, 0x50), -EBUSY);
        EXPECT_EQ(ioctl_on(fd, I2C_SLAVE_FORCE, 0x50), 0);
        EXPECT_EQ(ioctl_on(fd, I2C_SLAVE, 0x80), -EINVAL);
        EXPECT_EQ(ioctl_on(fd, I2C_TENBIT, 1), 0);
        EXPECT_EQ(ioctl_on(fd, I2C_SLAVE, 0x80), 0);
        EXPECT_EQ(ioctl_on(fd, I2C_SLAVE, 0x400), -EINVAL);
        EXPECT_EQ(ioctl_on(fd, I2C_TENBIT, 0), 0);
        EXPECT_EQ(ioctl_on(fd, I2C_SLAVE, 0x33), 0);
        EXPECT_EQ(ioctl_on(fd, 0x0799, 0), -ENOTTY);
        EXPECT_EQ(ioctl_on(fd, I2C_FUNCS, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT);

        char *ub = static_cast<char *>(test_user::place(nullptr, 10000));
        ta.take_log();
        EXPECT_EQ(ksys_read(unsigned(fd), ub, 10000), 8192);
        EXPECT_EQ(ta.take_log(), "1: r33(8192)");
        test_user::write(ub, "\x01\x02", 2);
        EXPECT_EQ(ksys_write(unsigned(fd), ub, 2), 2);
        EXPECT_EQ(ta.take_log(), "1: w33[01 02]");
        ta.result = -ENXIO;
        EXPECT_EQ(ksys_read(unsigned(fd), ub, 1), -ENXIO);
        ta.result = 0;

        // The timeout in units of 10 ms and the retries stay on the adapter.
        EXPECT_EQ(ioctl_on(fd, I2C_TIMEOUT, 5), 0);
        EXPECT_EQ(ta.adap.timeout, int(msecs_to_jiffies(50)));
        EXPECT_EQ(ioctl_on(fd, I2C_TIMEOUT, 214748365), -EINVAL);
        EXPECT_EQ(ioctl_on(fd, I2C_RETRIES, 3), 0);
        EXPECT_EQ(ta.adap.retries, 3);
        i2c_unregister_device(bound);
        ksys_close(unsigned(fd));
        files_test::settle_fput();
        ta.del();
    });
}

TEST(i2c_dev, combined_transfers_and_their_limits)
{
    run_dev([](files_test::tree &t) {
        test_adapter ta("rdwr-adapter");
        ASSERT_EQ(ta.add(), 0);
        long fd = open_bus(t, ta.adap.nr);
        ASSERT_GE(fd, 0);
        ta.replies = {0xaa, 0xbb};
        std::vector<std::string> out;
        EXPECT_EQ(rdwr(fd, {{0x50, 0, 1, "\x10"}, {0x50, I2C_DEV_M_RD, 2, ""}}, 2, &out), 2);
        EXPECT_EQ(ta.take_log(), "2: w50[10] r50(2)");
        EXPECT_EQ(out[1], "\xaa\xbb");

        struct row {
            const char *what;
            std::vector<umsg> msgs;
            unsigned count;
            long want;
        };
        std::vector<umsg> many(43, umsg{0x50, 0, 1, "x"});
        const row rows[] = {
            {"no messages", {{0x50, 0, 1, "x"}}, 0, -EINVAL},
            {"43 messages", many, 43, -EINVAL},
            {"a message of 8193 bytes", {{0x50, 0, 8193, "x"}}, 1, -EINVAL},
            {"8193 bytes after a good message", {{0x50, 0, 1, "x"}, {0x50, 0, 8193, "x"}}, 2, -EINVAL},
            {"receive length on a write", {{0x50, I2C_DEV_M_RECV_LEN, 33, "\x01"}}, 1, -EINVAL},
            {"receive length 32 for first byte 1", {{0x50, I2C_DEV_M_RD | I2C_DEV_M_RECV_LEN, 32, "\x01"}}, 1, -EINVAL},
            {"receive length with first byte 0", {{0x50, I2C_DEV_M_RD | I2C_DEV_M_RECV_LEN, 40, std::string(1, '\0')}},
             1, -EINVAL},
        };
        for (const row &c : rows) {
            EXPECT_EQ(rdwr(fd, c.msgs, c.count), c.want) << c.what;
            EXPECT_EQ(ta.take_log(), "") << c.what << ": nothing was sent";
        }
        i2c_dev_rdwr_request null_msgs = {0, 1};
        EXPECT_EQ(ioctl_on(fd, I2C_RDWR, reinterpret_cast<unsigned long>(test_user::place(&null_msgs, 8))), -EINVAL);
        EXPECT_EQ(ioctl_on(fd, I2C_RDWR, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT);

        // 33 bytes for a first byte of 1 is accepted: the device's count (2) is added to it.
        ta.replies = {2, 0x11, 0x22};
        out.clear();
        EXPECT_EQ(rdwr(fd, {{0x50, I2C_DEV_M_RD | I2C_DEV_M_RECV_LEN, 33, "\x01"}}, 1, &out), 1);
        EXPECT_EQ(ta.take_log(), "1: r50(1)");
        EXPECT_EQ(out[0].substr(0, 3), "\x02\x11\x22");
        ksys_close(unsigned(fd));
        files_test::settle_fput();
        ta.del();
    });
}

TEST(i2c_dev, smbus_transactions)
{
    run_dev([](files_test::tree &t) {
        test_adapter ta("smbus-adapter");
        ASSERT_EQ(ta.add(), 0);
        long fd = open_bus(t, ta.adap.nr);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ioctl_on(fd, I2C_SLAVE, 0x48), 0);
        // Data in user memory ending at a page boundary: a copy past 34 bytes would fault.
        std::string zero(34, '\0');
        void *data = test_user::place(zero.data(), zero.size(), true);

        EXPECT_EQ(smbus(fd, I2C_DEV_SMBUS_READ, 0x01, 9, data), -EINVAL);
        EXPECT_EQ(smbus(fd, 2, 0x01, I2C_DEV_SMBUS_BYTE_DATA, data), -EINVAL);
        EXPECT_EQ(smbus(fd, I2C_DEV_SMBUS_READ, 0x01, I2C_DEV_SMBUS_BYTE_DATA, nullptr), -EINVAL);
        EXPECT_EQ(ta.take_log(), "");
        // A byte write ignores the data pointer.
        EXPECT_EQ(smbus(fd, I2C_DEV_SMBUS_WRITE, 0x07, I2C_DEV_SMBUS_BYTE, nullptr), 0);
        EXPECT_EQ(ta.take_log(), "1: w48[07]");

        ta.replies = {0x5c};
        EXPECT_EQ(smbus(fd, I2C_DEV_SMBUS_READ, 0x01, I2C_DEV_SMBUS_BYTE_DATA, data), 0);
        EXPECT_EQ(test_user::read(data, 1), "\x5c");

        // The broken I2C block read asks for exactly 32 bytes and reports the length 32.
        ta.take_log();
        for (int i = 0; i < 32; i++)
            ta.replies.push_back(u8(i + 1));
        EXPECT_EQ(smbus(fd, I2C_DEV_SMBUS_READ, 0x20, I2C_DEV_SMBUS_I2C_BLOCK_BROKEN, data), 0);
        EXPECT_EQ(ta.take_log(), "2: w48[20] r48(32)");
        std::string block = test_user::read(data, 34);
        EXPECT_EQ(u8(block[0]), 32);
        EXPECT_EQ(u8(block[1]), 1);
        EXPECT_EQ(u8(block[32]), 32);

        // A block count above 32 from the device is a protocol error.
        ta.replies = {33};
        EXPECT_EQ(smbus(fd, I2C_DEV_SMBUS_READ, 0x20, I2C_DEV_SMBUS_BLOCK_DATA, data), -EPROTO);
        ksys_close(unsigned(fd));
        files_test::settle_fput();
        ta.del();
    });
}

TEST(i2c_dev, node_follows_the_adapter)
{
    run_dev([](files_test::tree &t) {
        test_adapter ta("gone-adapter");
        ASSERT_EQ(ta.add(), 0);
        std::string node = make_node(t, ta.adap.nr);
        long fd = open_node(node);
        ASSERT_GE(fd, 0);
        ksys_close(unsigned(fd));
        files_test::settle_fput();
        // The node's device names its adapter.
        std::string name_path = "class/i2c-dev/i2c-" + std::to_string(ta.adap.nr) + "/name";
        struct file *nf = sysfs_open(name_path.c_str(), O_RDONLY);
        ASSERT_FALSE(IS_ERR(nf)) << PTR_ERR(nf);
        char text[64];
        vorel::ssize_t n = sysfs_read(nf, text, sizeof text);
        sysfs_close(nf);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(text, size_t(n)), "gone-adapter\n");
        ta.del();
        // The adapter's deletion removed the node's character device, so the open ends in the
        // character-device layer, which finds no device for the number.
        long again = open_node(node);
        EXPECT_EQ(again, -ENXIO);
    });
}

// The node of the console's own bus: the "i2c-gpio" adapter bit-banging wiisim's encoder model
// through the Hollywood GPIO driver.  Reads, writes, combined transfers (with a receive length)
// and SMBus requests (with block reads) reach the encoder's register file, refused transfers put
// nothing on the bus, a read takes at most 8192 bytes, a bound client's address is busy, an
// absent address is not acknowledged, and the read-back of register 0x01 carries the strap.
TEST(i2c_dev, the_consoles_bus_through_its_node)
{
    for (u8 strap : {sim::av_encoder::strap_ntsc, sim::av_encoder::strap_pal}) {
        SCOPED_TRACE(testing::Message() << "strap " << int(strap));
        run_dev([&](files_test::tree &t) {
            gpio_test::ensure_gpio_bus();
            console_bus bus(sim::av_encoder::fault::none, strap);
            i2c_gpio_priv *p = bus.priv();
            ASSERT_TRUE(p);
            long fd = open_bus(t, p->adap.nr);
            ASSERT_GE(fd, 0);
            // The encoder's client has no driver here: its address may be taken.
            EXPECT_EQ(ioctl_on(fd, I2C_SLAVE, 0x70), 0);
            char *ub = static_cast<char *>(test_user::place(nullptr, 64));
            // write(2): register 0x10, then three bytes to 0x10-0x12.
            test_user::write(ub, "\x10\xa1\xb2\xc3", 4);
            EXPECT_EQ(ksys_write(unsigned(fd), ub, 4), 4);
            EXPECT_EQ(bus.ave.written(0x10), 0xa1);
            EXPECT_EQ(bus.ave.written(0x12), 0xc3);
            EXPECT_EQ(bus.take_trace(), "wiisim: ave: 10: a1 b2 c3\n");
            // read(2) continues at the pointer the write left (0x13, never written).
            EXPECT_EQ(ksys_read(unsigned(fd), ub, 2), 2);
            EXPECT_EQ(test_user::read(ub, 2), std::string("\0\0", 2));
            // A combined transfer: the register, then the read of two bytes.
            std::vector<std::string> out;
            EXPECT_EQ(rdwr(fd, {{0x70, 0, 1, "\x11"}, {0x70, I2C_DEV_M_RD, 2, ""}}, 2, &out), 2);
            EXPECT_EQ(out[1], "\xb2\xc3");
            // Register 0x01 reads the strap in its low five bits and the written bits above.
            test_user::write(ub, "\x01\x20", 2);
            EXPECT_EQ(ksys_write(unsigned(fd), ub, 2), 2);
            out.clear();
            EXPECT_EQ(rdwr(fd, {{0x70, 0, 1, "\x01"}, {0x70, I2C_DEV_M_RD, 1, ""}}, 2, &out), 2);
            EXPECT_EQ(u8(out[1][0]), u8(0x20 | strap));
            // SMBus byte-data read of register 0x12.
            u8 *data = static_cast<u8 *>(test_user::place(nullptr, 34));
            EXPECT_EQ(smbus(fd, I2C_DEV_SMBUS_READ, 0x12, I2C_DEV_SMBUS_BYTE_DATA, data), 0);
            EXPECT_EQ(test_user::read(data, 1), "\xc3");
            // Refused combined transfers put nothing on the bus.
            bus.take_trace();
            std::vector<umsg> many(43, umsg{0x70, 0, 2, "\x10\x00"});
            EXPECT_EQ(rdwr(fd, many, 43), -EINVAL);
            EXPECT_EQ(rdwr(fd, {{0x70, 0, 8193, "\x10"}}, 1), -EINVAL);
            EXPECT_EQ(bus.take_trace(), "");
            EXPECT_EQ(bus.ave.written(0x10), 0xa1);
            // A receive-length read: the device's first byte (2) says how many follow.
            test_user::write(ub, "\x30\x02\x11\x22", 4);
            EXPECT_EQ(ksys_write(unsigned(fd), ub, 4), 4);
            out.clear();
            EXPECT_EQ(rdwr(fd, {{0x70, 0, 1, "\x30"}, {0x70, I2C_DEV_M_RD | I2C_DEV_M_RECV_LEN, 33, "\x01"}}, 2, &out), 2);
            EXPECT_EQ(out[1].substr(0, 3), "\x02\x11\x22");
            // An SMBus block read of 32 bytes, then one whose count byte (33) is too large.
            std::string block(1, '\x40');
            block += char(32);
            for (int i = 1; i <= 32; i++)
                block += char(i);
            block += char(33);
            test_user::write(ub, block.data(), block.size());
            EXPECT_EQ(ksys_write(unsigned(fd), ub, block.size()), long(block.size()));
            EXPECT_EQ(smbus(fd, I2C_DEV_SMBUS_READ, 0x40, I2C_DEV_SMBUS_BLOCK_DATA, data), 0);
            std::string got = test_user::read(data, 34);
            EXPECT_EQ(u8(got[0]), 32);
            EXPECT_EQ(u8(got[1]), 1);
            EXPECT_EQ(u8(got[32]), 32);
            EXPECT_EQ(smbus(fd, I2C_DEV_SMBUS_READ, 0x61, I2C_DEV_SMBUS_BLOCK_DATA, data), -EPROTO);
            // read(2) takes at most 8192 bytes.
            char *big = static_cast<char *>(test_user::place(nullptr, 10000));
            EXPECT_EQ(ksys_read(unsigned(fd), big, 10000), 8192);
            // A bound client's address is busy unless forced; 10-bit addresses need 10-bit mode.
            i2c_client *bound = new_client(&p->adap, "dummy", 0x50);
            ASSERT_TRUE(bound);
            EXPECT_EQ(ioctl_on(fd, I2C_SLAVE, 0x50), -EBUSY);
            EXPECT_EQ(ioctl_on(fd, I2C_SLAVE_FORCE, 0x50), 0);
            EXPECT_EQ(ioctl_on(fd, I2C_SLAVE, 0x80), -EINVAL);
            i2c_unregister_device(bound);
            // Nobody answers at 0x71.
            EXPECT_EQ(ioctl_on(fd, I2C_SLAVE, 0x71), 0);
            EXPECT_EQ(ksys_read(unsigned(fd), ub, 1), -ENXIO);
            ksys_close(unsigned(fd));
            files_test::settle_fput();
        });
    }
}

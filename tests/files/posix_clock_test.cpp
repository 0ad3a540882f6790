// Dynamic POSIX clocks on a test clock registered with posix_clock_register: the descriptor's
// clock id, the clock calls (gettime, getres, settime, adjtime) reaching the driver through an
// open node, the refusals (a descriptor that is no clock, a read-only open, a bad time, calls
// the clock kind has no slot for), the file operations without and with the driver's slots,
// and everything after posix_clock_unregister.
#include "files_env.h"

#include <asm/ptrace.h>
#include <vorel/blkdev.h>
#include <vorel/cdev.h>
#include <vorel/device.h>
#include <vorel/poll.h>
#include <vorel/posix-clock.h>
#include <vorel/posix-timers.h>
#include <vorel/read_write.h>
#include <vorel/slab.h>
#include <uapi/vorel/timex.h>

#include <cstring>

using namespace files_test;

namespace {

struct posix_clock_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// The driver: a clock at 1234.000005678 whose slots count their calls.
struct driver_state {
    int gettime = 0, getres = 0, settime = 0, adjtime = 0, opens = 0, releases = 0, reads = 0, ioctls = 0,
        polls = 0, device_released = 0;
    timespec64 set_to = {};
    fmode_t open_mode = 0;
    unsigned int read_flags = 0;
    int open_result = 0;
};
driver_state drv;

int drv_gettime(posix_clock *, timespec64 *ts)
{
    drv.gettime++;
    *ts = {1234, 5678};
    return 0;
}
int drv_getres(posix_clock *, timespec64 *ts)
{
    drv.getres++;
    *ts = {0, 8};
    return 0;
}
int drv_settime(posix_clock *, const timespec64 *ts)
{
    drv.settime++;
    drv.set_to = *ts;
    return 0;
}
int drv_adjtime(posix_clock *, ::__kernel_timex *)
{
    drv.adjtime++;
    return 0;
}
int drv_open(posix_clock_context *, fmode_t mode)
{
    drv.opens++;
    drv.open_mode = mode;
    return drv.open_result;
}
int drv_release(posix_clock_context *)
{
    drv.releases++;
    return 0;
}
vorel::ssize_t drv_read(posix_clock_context *, unsigned int flags, char *, size_t cnt)
{
    drv.reads++;
    drv.read_flags = flags;
    return vorel::ssize_t(cnt / 2);
}
long drv_ioctl(posix_clock_context *, unsigned int cmd, unsigned long)
{
    drv.ioctls++;
    return long(cmd);
}
unsigned int drv_poll(posix_clock_context *, struct file *, poll_table_struct *)
{
    drv.polls++;
    return POLLIN;
}
void drv_device_release(device *dev)
{
    drv.device_released++;
    kfree(dev);
}

constexpr u32 CLOCK_DEV = MKDEV(241, 3);

// The clock and its device, registered; ops as given.
struct test_clock {
    posix_clock clk = {};
    device *dev = nullptr;
    explicit test_clock(const posix_clock_ops &ops)
    {
        clk.ops = ops;
        dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
        device_initialize(dev);
        dev->release = drv_device_release;
        dev->devt = CLOCK_DEV;
        dev_set_name(dev, "ptp%d", 0);
        EXPECT_EQ(posix_clock_register(&clk, dev), 0);
    }
};

const posix_clock_ops full_ops = {.owner = nullptr,
                                  .clock_adjtime = drv_adjtime,
                                  .clock_gettime = drv_gettime,
                                  .clock_getres = drv_getres,
                                  .clock_settime = drv_settime,
                                  .ioctl = drv_ioctl,
                                  .open = drv_open,
                                  .poll = drv_poll,
                                  .release = drv_release,
                                  .read = drv_read};
const posix_clock_ops bare_ops = {};

// The clock calls as the system-call table passes them (r3, r4).
long call(long (*fn)(const pt_regs *), long a, const void *b)
{
    pt_regs r = {};
    r.gpr[3] = static_cast<unsigned long>(a);
    r.gpr[4] = reinterpret_cast<unsigned long>(b);
    return fn(&r);
}
struct uts64 {
    s64 sec, nsec;
};
void *place_ts(s64 sec, s64 nsec)
{
    uts64 t = {sec, nsec};
    return test_user::place(&t, sizeof(t));
}
uts64 read_ts(const void *u)
{
    uts64 t;
    std::memcpy(&t, test_user::read(u, sizeof(t)).data(), sizeof(t));
    return t;
}
// A timex record with the given modes word.
void *place_timex(unsigned int modes)
{
    ::__kernel_timex tx = {};
    tx.modes = modes;
    return test_user::place(&tx, sizeof(tx));
}

dentry *clock_node(tree &s, const char *name)
{
    dentry *d = s.add(s.R, name, S_IFCHR | 0600, &def_chr_fops);
    d->d_inode->i_rdev = CLOCK_DEV;
    return d;
}

} // namespace

// Descriptor fd's clock id is ((~fd) << 3) | 3, and the descriptor is got back as ~(id >> 3).
TEST(posix_clock_ids, descriptor_ids_encode_and_decode)
{
    const struct {
        int fd, id;
    } cases[] = {{0, -5}, {1, -13}, {5, -45}, {255, -2045}};
    for (auto c : cases) {
        EXPECT_EQ(make_fd_clockid(c.fd), c.id) << c.fd;
        EXPECT_EQ(clockid_to_fd(c.id), unsigned(c.fd)) << c.fd;
        EXPECT_EQ(clockid_to_kclock(c.id), &clock_posix_dynamic) << c.fd;
    }
    // The other negative ids stay CPU clocks.
    EXPECT_EQ(clockid_to_kclock(-6), &clock_posix_cpu);
    EXPECT_EQ(clockid_to_kclock(-2), &clock_posix_cpu);
}

// The clock calls on an open node reach the driver; settime and adjusting adjtime need a file
// open for writing; times are checked before the clock is looked up; the kind has no timers
// and no sleeps; descriptors that are no clock are refused.
TEST_F(posix_clock_t, clock_calls_through_the_descriptor)
{
    files_test::run([] {
        tree s;
        clock_node(s, "ptp0");
        s.add(s.R, "plain");
        drv = {};
        test_clock tc(full_ops);
        ksys_close_range(0, ~0U, 0);
        long rw = ksys_open(upath("ptp0"), O_RDWR, 0);
        long ro = ksys_open(upath("ptp0"), O_RDONLY, 0);
        long reg = ksys_open(upath("plain"), O_RDONLY, 0);
        ASSERT_GE(rw, 0);
        ASSERT_GE(ro, 0);
        ASSERT_GE(reg, 0);
        EXPECT_EQ(drv.opens, 2);
        EXPECT_EQ(drv.open_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ);
        int rwid = make_fd_clockid(int(rw)), roid = make_fd_clockid(int(ro));

        void *ts = place_ts(0, 0);
        EXPECT_EQ(call(sys_clock_gettime, rwid, ts), 0);
        EXPECT_EQ(read_ts(ts).sec, 1234);
        EXPECT_EQ(read_ts(ts).nsec, 5678);
        EXPECT_EQ(call(sys_clock_gettime, roid, ts), 0);
        EXPECT_EQ(call(sys_clock_getres, roid, ts), 0);
        EXPECT_EQ(read_ts(ts).nsec, 8);
        EXPECT_EQ(drv.gettime, 2);
        EXPECT_EQ(drv.getres, 1);

        EXPECT_EQ(call(sys_clock_settime, rwid, place_ts(77, 999999999)), 0);
        EXPECT_EQ(drv.settime, 1);
        EXPECT_EQ(drv.set_to.tv_sec, 77);
        EXPECT_EQ(drv.set_to.tv_nsec, 999999999);
        EXPECT_EQ(call(sys_clock_settime, roid, place_ts(77, 0)), -EACCES);
        // Bad times, refused before the descriptor is looked at (also one that is no clock).
        const struct {
            s64 sec, nsec;
        } bads[] = {{-1, 0}, {0, -1}, {0, 1000000000}};
        for (auto b : bads) {
            EXPECT_EQ(call(sys_clock_settime, rwid, place_ts(b.sec, b.nsec)), -EINVAL) << b.sec << " " << b.nsec;
            EXPECT_EQ(call(sys_clock_settime, make_fd_clockid(200), place_ts(b.sec, b.nsec)), -EINVAL);
        }
        EXPECT_EQ(drv.settime, 1);

        // adjtime: a read-only file may read (modes 0) but not adjust.
        EXPECT_EQ(call(sys_clock_adjtime, roid, place_timex(0)), 0);
        EXPECT_EQ(call(sys_clock_adjtime, roid, place_timex(1)), -EACCES);
        EXPECT_EQ(call(sys_clock_adjtime, rwid, place_timex(1)), 0);
        EXPECT_EQ(drv.adjtime, 2);

        // No timers and no sleeps on a dynamic clock.
        void *tid = test_user::place(nullptr, 4);
        posixtimer_init();
        EXPECT_EQ(sys_timer_create(rwid, nullptr, static_cast<int *>(tid)), -EOPNOTSUPP);
        pt_regs r = {};
        r.gpr[3] = static_cast<unsigned long>(rwid);
        r.gpr[5] = reinterpret_cast<unsigned long>(place_ts(0, 1000));
        EXPECT_EQ(sys_clock_nanosleep(&r), -EOPNOTSUPP);

        // Descriptors that are no clock: a regular file, one not open.
        EXPECT_EQ(call(sys_clock_gettime, make_fd_clockid(int(reg)), ts), -EINVAL);
        EXPECT_EQ(call(sys_clock_getres, make_fd_clockid(int(reg)), ts), -EINVAL);
        EXPECT_EQ(call(sys_clock_settime, make_fd_clockid(int(reg)), place_ts(1, 0)), -EINVAL);
        EXPECT_EQ(call(sys_clock_gettime, make_fd_clockid(200), ts), -EINVAL);
        // A record that cannot be written.
        EXPECT_EQ(call(sys_clock_gettime, rwid, test_user::unmapped()), -EFAULT);

        ksys_close(unsigned(rw));
        ksys_close(unsigned(ro));
        ksys_close(unsigned(reg));
        settle_fput();
        EXPECT_EQ(drv.releases, 2);
        posix_clock_unregister(&tc.clk);
        EXPECT_EQ(drv.device_released, 1);
    });
}

// The file operations: without the driver's slots read gives -EINVAL, ioctl -ENOTTY and poll
// 0; with them each is passed through (read with the file's flags).  A failing driver open is
// returned and leaves no file.
TEST_F(posix_clock_t, file_operations_with_and_without_the_driver_slots)
{
    files_test::run([] {
        tree s;
        clock_node(s, "ptp0");
        drv = {};
        char *ub = static_cast<char *>(test_user::place(nullptr, 16));
        {
            test_clock tc(bare_ops);
            long fd = ksys_open(upath("ptp0"), O_RDONLY, 0);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(ksys_read(unsigned(fd), ub, 16), -EINVAL);
            struct file *f = fget(unsigned(fd));
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->f_op->ioctl(f, 0x1234, 0), -ENOTTY);
            EXPECT_EQ(f->f_op->compat_ioctl(f, 0x1234, 0), -ENOTTY);
            EXPECT_EQ(vfs_poll(f, nullptr), 0u);
            // The clock calls without the driver's slots.
            void *ts = place_ts(0, 0);
            int id = make_fd_clockid(int(fd));
            EXPECT_EQ(call(sys_clock_gettime, id, ts), -EOPNOTSUPP);
            EXPECT_EQ(call(sys_clock_getres, id, ts), -EOPNOTSUPP);
            EXPECT_EQ(call(sys_clock_adjtime, id, place_timex(0)), -EOPNOTSUPP);
            fput(f);
            ksys_close(unsigned(fd));
            settle_fput();
            posix_clock_unregister(&tc.clk);
        }
        EXPECT_EQ(drv.device_released, 1);
        {
            test_clock tc(full_ops);
            long fd = ksys_open(upath("ptp0"), O_RDONLY | O_NONBLOCK, 0);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(ksys_read(unsigned(fd), ub, 16), 8);
            EXPECT_TRUE(drv.read_flags & O_NONBLOCK);
            struct file *f = fget(unsigned(fd));
            EXPECT_EQ(f->f_op->ioctl(f, 0x55, 0), 0x55);
            EXPECT_EQ(vfs_poll(f, nullptr), u32(POLLIN));
            EXPECT_EQ(drv.reads, 1);
            EXPECT_EQ(drv.ioctls, 1);
            EXPECT_EQ(drv.polls, 1);
            fput(f);
            ksys_close(unsigned(fd));
            settle_fput();
            EXPECT_EQ(drv.releases, 1);

            // The driver's open refuses: its error, no file, no release.
            drv.open_result = -EBUSY;
            EXPECT_EQ(ksys_open(upath("ptp0"), O_RDONLY, 0), -EBUSY);
            settle_fput();
            EXPECT_EQ(drv.releases, 1);
            posix_clock_unregister(&tc.clk);
        }
        EXPECT_EQ(drv.device_released, 2);
    });
}

// After posix_clock_unregister a file still open reaches no driver slot: the clock calls give
// -ENODEV, read and ioctl -ENODEV, poll an error event, a new open of the node -ENODEV; the
// device goes with the last file.
TEST_F(posix_clock_t, a_file_outliving_its_clock_fails_every_operation)
{
    files_test::run([] {
        tree s;
        clock_node(s, "ptp0");
        drv = {};
        test_clock tc(full_ops);
        long fd = ksys_open(upath("ptp0"), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        int id = make_fd_clockid(int(fd));
        void *ts = place_ts(0, 0);
        EXPECT_EQ(call(sys_clock_gettime, id, ts), 0);
        posix_clock_unregister(&tc.clk);
        EXPECT_EQ(drv.device_released, 0) << "the open file holds the device";

        EXPECT_EQ(call(sys_clock_gettime, id, ts), -ENODEV);
        EXPECT_EQ(call(sys_clock_getres, id, ts), -ENODEV);
        EXPECT_EQ(call(sys_clock_settime, id, place_ts(1, 0)), -ENODEV);
        EXPECT_EQ(call(sys_clock_adjtime, id, place_timex(0)), -ENODEV);
        char *ub = static_cast<char *>(test_user::place(nullptr, 16));
        EXPECT_EQ(ksys_read(unsigned(fd), ub, 16), -ENODEV);
        struct file *f = fget(unsigned(fd));
        EXPECT_EQ(f->f_op->ioctl(f, 0x55, 0), -ENODEV);
        EXPECT_EQ(vfs_poll(f, nullptr), u32(POLLERR));
        fput(f);
        EXPECT_EQ(drv.gettime, 1);
        EXPECT_EQ(drv.reads + drv.ioctls + drv.polls, 0);
        // The node is still bound to the clock's device while the file holds it: the open finds
        // the zombie.
        EXPECT_EQ(ksys_open(upath("ptp0"), O_RDONLY, 0), -ENODEV);

        ksys_close(unsigned(fd));
        settle_fput();
        EXPECT_EQ(drv.releases, 1);
        EXPECT_EQ(drv.device_released, 1);
    });
}

// A registration whose device cannot be added (its name is taken) returns the error, logs it
// with the device's name and numbers, and leaves the number free for the clock that has it.
TEST_F(posix_clock_t, a_failed_registration_is_logged_and_undone)
{
    files_test::run([] {
        tree s;
        clock_node(s, "ptp0");
        drv = {};
        test_clock first(full_ops);
        posix_clock second = {};
        second.ops = full_ops;
        device *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
        device_initialize(dev);
        dev->release = drv_device_release;
        dev->devt = MKDEV(241, 4);
        dev_set_name(dev, "ptp%d", 0);
        test_log::clear();
        int err = posix_clock_register(&second, dev);
        EXPECT_LT(err, 0);
        EXPECT_NE(test_log::text().find("\0013ptp0 unable to add device 241:4\n"), std::string::npos)
            << test_log::text();
        put_device(dev);
        EXPECT_EQ(drv.device_released, 1);
        // The first clock still answers at its node.
        long fd = ksys_open(upath("ptp0"), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        void *ts = place_ts(0, 0);
        EXPECT_EQ(call(sys_clock_gettime, make_fd_clockid(int(fd)), ts), 0);
        EXPECT_EQ(read_ts(ts).sec, 1234);
        ksys_close(unsigned(fd));
        settle_fput();
        posix_clock_unregister(&first.clk);
        EXPECT_EQ(drv.device_released, 2);
    });
}

// The USB device files on the booted kernel: the hub driver enumerates wiisim's disk and
// keyboard models on the test controller, and the test opens their usbfs nodes through the VFS
// and drives them with ioctls from user memory: the descriptor image read at any position,
// the commands a read-only file refuses, the bad-argument answers of submission, the memory
// limit, privileges dropped, control transfers, the extended connection information, and a
// device pulled out under a blocked reap; then the sysfs attribute files and the devices
// listing.
#include <gtest/gtest.h>

#include <map>

#include "tests/usb/usb_env.h"

#include <tests/files/files_env.h>
#include <tests/shared/user_memory.h>
#include <tests/uaccess/user_space.h>

#include <vorel/cdev.h>
#include <vorel/delay.h>
#include <vorel/file.h>
#include <vorel/ioctl.h>
#include <vorel/kthread.h>
#include <vorel/mm.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/read_write.h>
#include <vorel/syscalls.h>

#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/usbdevice_fs.h>

using namespace usb_test;

namespace {

bool wait_for(const std::function<bool()> &pred, unsigned ms = 60000)
{
    for (unsigned t = 0; t < ms; t += 10) {
        if (pred())
            return true;
        msleep(10);
    }
    return pred();
}

bool is_configured(controller &c, int port)
{
    usb_device *d = usb_hub_find_child(c.root(), port);
    return d && d->state == USB_STATE_CONFIGURED;
}

// The disk on port 1 and the keyboard on port 2, configured by the hub driver, with a tree
// whose nodes open their device files.
void run_devio(std::function<void(controller &, files_test::tree &)> body)
{
    run_with_hub([&] {
        controller c("usbtest", false);
        c.plug_storage(1);
        c.plug_keyboard(2);
        c.add_result = usb_add_hcd(c.hcd, 0, 0);
        ASSERT_EQ(c.add_result, 0);
        ASSERT_TRUE(wait_for([&] { return is_configured(c, 1) && is_configured(c, 2); })) << test_log::plain();
        // Class drivers other tests registered let go: the tests claim the interfaces.
        msleep(200);
        for (int port : {1, 2}) {
            usb_interface *intf = usb_hub_find_child(c.root(), port)->active_config->interface[0];
            if (intf->dev.driver)
                usb_driver_release_interface(to_usb_driver(intf->dev.driver), intf);
        }
        {
            files_test::tree t;
            body(c, t);
            files_test::settle_fput();
        }
    });
}

long open_node(files_test::tree &t, usb_device *udev, int flags = O_RDWR)
{
    static int nodes;
    std::string node = "usbdev-node" + std::to_string(nodes++);
    dentry *d = t.add(t.R, node.c_str(), S_IFCHR | 0600, &def_chr_fops);
    d->d_inode->i_rdev = udev->dev.devt;
    return ksys_open(files_test::upath(node.c_str()), flags, 0);
}

long ioctl_on(long fd, unsigned cmd, unsigned long arg)
{
    struct file *f = fget(unsigned(fd));
    long r = vfs_ioctl(f, cmd, arg);
    fput(f);
    return r;
}

// An ioctl whose argument record is copied to user memory and back.
template <typename T> long ioctl_rec(long fd, unsigned cmd, T *rec, void **where = nullptr)
{
    void *u = test_user::place(rec, sizeof *rec);
    long r = ioctl_on(fd, cmd, reinterpret_cast<unsigned long>(u));
    std::string back = test_user::read(u, sizeof *rec);
    std::memcpy(rec, back.data(), sizeof *rec);
    if (where)
        *where = u;
    return r;
}

long ioctl_u32(long fd, unsigned cmd, u32 v) { return ioctl_rec(fd, cmd, &v); }

usb_device *disk(controller &c) { return usb_hub_find_child(c.root(), 1); }
usb_device *keyboard(controller &c) { return usb_hub_find_child(c.root(), 2); }

std::string read_at(long fd, loff_t pos, size_t n)
{
    void *u = test_user::place(nullptr, n);
    vorel::ssize_t got = ksys_pread64(unsigned(fd), static_cast<char *>(u), n, pos);
    if (got < 0)
        return "error " + std::to_string(got);
    return test_user::read(u, size_t(got));
}

std::string sysfs_attr(usb_device *udev, const std::string &name)
{
    std::string out;
    dcore_test::read_file(std::string("bus/usb/devices/") + dev_name(&udev->dev) + "/" + name, &out);
    return out;
}

} // namespace

TEST(Usbfs, ReadGivesTheDescriptorsWithTheDeviceDescriptorInProcessorOrder)
{
    run_devio([](controller &c, files_test::tree &t) {
        long fd = open_node(t, disk(c));
        ASSERT_GE(fd, 0);
        std::string head = read_at(fd, 0, 10);
        ASSERT_EQ(head.size(), 10u);
        // bLength 18, type 1, then bcdUSB 2.00 as this processor stores 0x0200.
        EXPECT_EQ(u8(head[0]), 18);
        EXPECT_EQ(u8(head[1]), 1);
        u16 bcd;
        std::memcpy(&bcd, head.data() + 2, 2);
        EXPECT_EQ(bcd, 0x0200);
        std::string all = read_at(fd, 0, 200);
        u16 vendor;
        std::memcpy(&vendor, all.data() + 8, 2);
        EXPECT_EQ(vendor, 0x5749);
        // At 18 the configuration as the device sent it: wTotalLength little-endian.
        std::string cfg = read_at(fd, 18, 9);
        ASSERT_EQ(cfg.size(), 9u);
        EXPECT_EQ(u8(cfg[0]), 9);
        EXPECT_EQ(u8(cfg[1]), USB_DT_CONFIG);
        unsigned total = u8(cfg[2]) | u8(cfg[3]) << 8;
        EXPECT_EQ(all.size(), 18u + total);
        EXPECT_EQ(read_at(fd, 18 + total, 10), "");
        EXPECT_EQ(read_at(fd, -1, 10), "error -22");
        EXPECT_EQ(ksys_lseek(unsigned(fd), 0, SEEK_END), -EINVAL);
        EXPECT_EQ(ksys_lseek(unsigned(fd), 5, SEEK_SET), 5);
        ksys_close(unsigned(fd));
    });
}

TEST(Usbfs, AReadOnlyFileRefusesEveryCommand)
{
    run_devio([](controller &c, files_test::tree &t) {
        long fd = open_node(t, disk(c), O_RDONLY);
        ASSERT_GE(fd, 0);
        const unsigned cmds[] = {USBDEVFS_CONTROL,         USBDEVFS_BULK,          USBDEVFS_RESETEP,
                                 USBDEVFS_SETINTERFACE,    USBDEVFS_SETCONFIGURATION, USBDEVFS_GETDRIVER,
                                 USBDEVFS_SUBMITURB,       USBDEVFS_DISCARDURB,    USBDEVFS_REAPURB,
                                 USBDEVFS_REAPURBNDELAY,   USBDEVFS_DISCSIGNAL,    USBDEVFS_CLAIMINTERFACE,
                                 USBDEVFS_RELEASEINTERFACE, USBDEVFS_CONNECTINFO,  USBDEVFS_IOCTL,
                                 USBDEVFS_RESET,           USBDEVFS_CLEAR_HALT,    USBDEVFS_CLAIM_PORT,
                                 USBDEVFS_RELEASE_PORT,    USBDEVFS_GET_CAPABILITIES, USBDEVFS_DISCONNECT_CLAIM,
                                 USBDEVFS_ALLOC_STREAMS,   USBDEVFS_FREE_STREAMS,  USBDEVFS_DROP_PRIVILEGES,
                                 USBDEVFS_GET_SPEED,       USBDEVFS_CONNINFO_EX(24), USBDEVFS_FORBID_SUSPEND,
                                 USBDEVFS_ALLOW_SUSPEND,   USBDEVFS_WAIT_FOR_RESUME, 0x12345678u};
        for (unsigned cmd : cmds)
            EXPECT_EQ(ioctl_on(fd, cmd, 0), -EPERM) << std::hex << cmd;
        ksys_close(unsigned(fd));
        // Opened for writing, an unknown number is not a command.
        fd = open_node(t, disk(c));
        EXPECT_EQ(ioctl_on(fd, 0x12345678u, 0), -ENOTTY);
        EXPECT_EQ(ioctl_on(fd, USBDEVFS_GET_SPEED, 0), USB_SPEED_HIGH);
        ksys_close(unsigned(fd));
    });
}

TEST(Usbfs, ControlTransfersAndTheirLimits)
{
    run_devio([](controller &c, files_test::tree &t) {
        long fd = open_node(t, disk(c));
        ASSERT_GE(fd, 0);
        void *buf = test_user::place(nullptr, 8192);
        // GET_DESCRIPTOR(device) reads the 18 bytes as the device sent them.
        usbdevfs_ctrltransfer ct = {0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 18, 1000, buf};
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_CONTROL, &ct), 18);
        std::string d = test_user::read(buf, 18);
        EXPECT_EQ(u8(d[2]), 0x00);
        EXPECT_EQ(u8(d[3]), 0x02);
        // More than one page is refused before anything is sent.
        int urbs = atomic_read(&disk(c)->urbnum);
        ct.wLength = 4097;
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_CONTROL, &ct), -EINVAL);
        EXPECT_EQ(atomic_read(&disk(c)->urbnum), urbs);
        // A data pointer that faults.
        ct = {0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 18, 1000, test_user::unmapped()};
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_CONTROL, &ct), -EFAULT);
        // The argument itself faulting.
        EXPECT_EQ(ioctl_on(fd, USBDEVFS_CONTROL, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT);
        // The extended connection information in the caller's size: 8 bytes are size and busnum.
        usbdevfs_conninfo_ex ci;
        std::memset(&ci, 0xee, sizeof ci);
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_CONNINFO_EX(8), &ci), 0);
        EXPECT_EQ(ci.size, 24u);
        EXPECT_EQ(ci.busnum, unsigned(c.hcd->self.busnum));
        EXPECT_EQ(ci.devnum, 0xeeeeeeeeu);
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_CONNINFO_EX(24), &ci), 0);
        EXPECT_EQ(ci.devnum, unsigned(disk(c)->devnum));
        EXPECT_EQ(ci.num_ports, 1);
        EXPECT_EQ(ci.ports[0], 1);
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_CONNINFO_EX(2), &ci), -EINVAL);
        ksys_close(unsigned(fd));
    });
}

TEST(Usbfs, SubmissionRefusesBadRequests)
{
    run_devio([](controller &c, files_test::tree &t) {
        long fd = open_node(t, disk(c));
        ASSERT_GE(fd, 0);
        void *buf = test_user::place(nullptr, 64);
        u8 short_setup[8] = {0x80, USB_REQ_GET_DESCRIPTOR, 0x00, 0x01, 0, 0, 18, 0};
        void *setup_buf = test_user::place(short_setup, sizeof short_setup);
        struct row {
            const char *name;
            long want;
            usbdevfs_urb urb;
        } rows[] = {
            {"unknown flag", -EINVAL, {USBDEVFS_URB_TYPE_BULK, 0x81, 0, 0x100, buf, 64}},
            {"iso flag on bulk", -EINVAL, {USBDEVFS_URB_TYPE_BULK, 0x81, 0, USBDEVFS_URB_ISO_ASAP, buf, 64}},
            {"negative length", -EINVAL, {USBDEVFS_URB_TYPE_BULK, 0x81, 0, 0, buf, -1}},
            {"length without buffer", -EINVAL, {USBDEVFS_URB_TYPE_BULK, 0x81, 0, 0, nullptr, 64}},
            {"no such endpoint", -ENOENT, {USBDEVFS_URB_TYPE_BULK, 0x83, 0, 0, buf, 64}},
            {"endpoint bits", -EINVAL, {USBDEVFS_URB_TYPE_BULK, 0x41, 0, 0, buf, 64}},
            {"interrupt on a bulk endpoint", -EINVAL, {USBDEVFS_URB_TYPE_INTERRUPT, 0x81, 0, 0, buf, 64}},
            {"isochronous on a bulk endpoint", -EINVAL, {USBDEVFS_URB_TYPE_ISO, 0x81, 0, 0, buf, 64, 0, 0, {1}}},
            {"no packets", -EINVAL, {USBDEVFS_URB_TYPE_ISO, 0x81, 0, 0, buf, 64, 0, 0, {0}}},
            {"unknown type", -EINVAL, {7, 0x81, 0, 0, buf, 64}},
            {"control shorter than its setup", -EINVAL, {USBDEVFS_URB_TYPE_CONTROL, 0, 0, 0, setup_buf, 7}},
            {"control shorter than wLength", -EINVAL, {USBDEVFS_URB_TYPE_CONTROL, 0, 0, 0, setup_buf, 8 + 17}},
            {"control setup faulting", -EFAULT, {USBDEVFS_URB_TYPE_CONTROL, 0, 0, 0, test_user::unmapped(), 26}},
            {"buffer faulting", -EFAULT, {USBDEVFS_URB_TYPE_BULK, 0x02, 0, 0, test_user::unmapped(), 64}},
        };
        int urbs = atomic_read(&disk(c)->urbnum);
        u64 charged = usbfs_memory_in_use();
        for (row &r : rows) {
            usbdevfs_urb u = r.urb;
            EXPECT_EQ(ioctl_rec(fd, USBDEVFS_SUBMITURB, &u), r.want) << r.name;
        }
        EXPECT_EQ(ioctl_on(fd, USBDEVFS_SUBMITURB, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT);
        // Nothing was sent and nothing stays charged.
        EXPECT_EQ(atomic_read(&disk(c)->urbnum), urbs);
        EXPECT_EQ(usbfs_memory_in_use(), charged);
        usbdevfs_urb *none = nullptr;
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_REAPURBNDELAY, &none), -EAGAIN);
        // A control request of 18 bytes in a 26-byte buffer goes and comes back.
        usbdevfs_urb ok = {USBDEVFS_URB_TYPE_CONTROL, 0, 0, 0, test_user::place(nullptr, 26), 26};
        test_user::write(ok.buffer, short_setup, 8);
        void *uurb;
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_SUBMITURB, &ok, &uurb), 0);
        void *reaped = test_user::place(nullptr, sizeof(void *));
        EXPECT_EQ(ioctl_on(fd, USBDEVFS_REAPURB, reinterpret_cast<unsigned long>(reaped)), 0);
        void *got;
        std::memcpy(&got, test_user::read(reaped, sizeof got).data(), sizeof got);
        EXPECT_EQ(got, uurb);
        std::string back = test_user::read(uurb, sizeof(usbdevfs_urb));
        usbdevfs_urb done;
        std::memcpy(&done, back.data(), sizeof done);
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(done.actual_length, 18);
        EXPECT_EQ(u8(test_user::read(static_cast<char *>(ok.buffer) + 8, 1)[0]), 18);
        EXPECT_EQ(usbfs_memory_in_use(), charged);
        ksys_close(unsigned(fd));
    });
}

TEST(Usbfs, TheMemoryLimitRefusesASecondLargeRequest)
{
    run_devio([](controller &c, files_test::tree &t) {
        long fd = open_node(t, keyboard(c));
        ASSERT_GE(fd, 0);
        // Both requests read into one buffer: neither completes with data.
        void *buf = test_user::place(nullptr, 600000);
        for (const char *limit : {"1", "0"}) {
            ASSERT_GT(dcore_test::write_file("module/usbcore/parameters/usbfs_memory_mb", limit), 0);
            // Bulk requests for the interrupt endpoint: the keyboard NAKs, they stay pending.
            usbdevfs_urb a = {USBDEVFS_URB_TYPE_BULK, 0x81, 0, 0, buf, 600000};
            usbdevfs_urb b = a;
            void *ua, *ub;
            EXPECT_EQ(ioctl_rec(fd, USBDEVFS_SUBMITURB, &a, &ua), 0) << limit;
            EXPECT_EQ(ioctl_rec(fd, USBDEVFS_SUBMITURB, &b, &ub), *limit == '1' ? -ENOMEM : 0) << limit;
            EXPECT_EQ(ioctl_on(fd, USBDEVFS_DISCARDURB, reinterpret_cast<unsigned long>(ua)), 0);
            if (*limit == '0')
                EXPECT_EQ(ioctl_on(fd, USBDEVFS_DISCARDURB, reinterpret_cast<unsigned long>(ub)), 0);
            EXPECT_EQ(ioctl_on(fd, USBDEVFS_DISCARDURB, reinterpret_cast<unsigned long>(ub)), -EINVAL);
            // Discarded requests complete and are reaped with their status.
            void *reaped = test_user::place(nullptr, sizeof(void *));
            for (int i = 0; i < (*limit == '1' ? 1 : 2); i++)
                EXPECT_EQ(ioctl_on(fd, USBDEVFS_REAPURB, reinterpret_cast<unsigned long>(reaped)), 0);
            usbdevfs_urb done;
            std::memcpy(&done, test_user::read(ua, sizeof done).data(), sizeof done);
            EXPECT_EQ(done.status, -ENOENT);
        }
        ASSERT_GT(dcore_test::write_file("module/usbcore/parameters/usbfs_memory_mb", "16"), 0);
        ksys_close(unsigned(fd));
        EXPECT_EQ(usbfs_memory_in_use(), 0u);
    });
}

TEST(Usbfs, DroppedPrivilegesKeepOnlyTheMaskedInterfaces)
{
    run_devio([](controller &c, files_test::tree &t) {
        long fd = open_node(t, disk(c));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ioctl_u32(fd, USBDEVFS_DROP_PRIVILEGES, 0x1), 0);
        // Only interface 0 exists: 1 is refused for the mask before it is looked up.
        EXPECT_EQ(ioctl_u32(fd, USBDEVFS_CLAIMINTERFACE, 1), -EACCES);
        EXPECT_EQ(ioctl_u32(fd, USBDEVFS_CLAIMINTERFACE, 0), 0);
        EXPECT_EQ(ioctl_u32(fd, USBDEVFS_CLAIMINTERFACE, 32), -EINVAL);
        // A control request to interface 1 needs it claimed: refused.
        usbdevfs_ctrltransfer ct = {0x81, USB_REQ_GET_STATUS, 0, 1, 2, 1000, test_user::place(nullptr, 2)};
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_CONTROL, &ct), -EACCES);
        // The mask only shrinks; the sub-commands are closed to the file.
        EXPECT_EQ(ioctl_u32(fd, USBDEVFS_DROP_PRIVILEGES, 0x3), 0);
        EXPECT_EQ(ioctl_u32(fd, USBDEVFS_CLAIMINTERFACE, 1), -EACCES);
        usbdevfs_ioctl sub = {0, int(USBDEVFS_DISCONNECT), nullptr};
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_IOCTL, &sub), -EACCES);
        usbdevfs_getdriver gd = {0, {}};
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_GETDRIVER, &gd), 0);
        EXPECT_STREQ(gd.driver, "usbfs");
        ksys_close(unsigned(fd));
        // Closing releases the claim.
        EXPECT_EQ(disk(c)->active_config->interface[0]->dev.driver, nullptr);
    });
}

TEST(Usbfs, InterfaceSubCommandsAndConfiguration)
{
    run_devio([](controller &c, files_test::tree &t) {
        long fd = open_node(t, disk(c));
        ASSERT_GE(fd, 0);
        usbdevfs_ioctl sub = {0, int(USBDEVFS_DISCONNECT), nullptr};
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_IOCTL, &sub), -ENODATA);
        usbdevfs_getdriver gd = {0, {}};
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_GETDRIVER, &gd), -ENODATA);
        sub.ifno = 5;
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_IOCTL, &sub), -EINVAL);
        // Nothing bound: the current configuration again resets it.
        EXPECT_EQ(ioctl_u32(fd, USBDEVFS_SETCONFIGURATION, 1), 0);
        EXPECT_NE(disk(c)->active_config, nullptr);
        EXPECT_EQ(ioctl_u32(fd, USBDEVFS_CLAIMINTERFACE, 0), 0);
        sub = {0, int(USBDEVFS_CONNECT), nullptr};
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_IOCTL, &sub), -EBUSY);
        // Bound (to usbfs): configuration changes are refused.
        EXPECT_EQ(ioctl_u32(fd, USBDEVFS_SETCONFIGURATION, 1), -EBUSY);
        EXPECT_EQ(ioctl_u32(fd, USBDEVFS_RELEASEINTERFACE, 0), 0);
        EXPECT_EQ(ioctl_u32(fd, USBDEVFS_RELEASEINTERFACE, 0), -EINVAL);
        usbdevfs_connectinfo ci = {};
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_CONNECTINFO, &ci), 0);
        EXPECT_EQ(ci.devnum, unsigned(disk(c)->devnum));
        EXPECT_EQ(ci.slow, 0);
        u32 caps = 0;
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_GET_CAPABILITIES, &caps), 0);
        EXPECT_EQ(caps & (USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_DROP_PRIVILEGES | USBDEVFS_CAP_CONNINFO_EX),
                  u32(USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_DROP_PRIVILEGES | USBDEVFS_CAP_CONNINFO_EX));
        ksys_close(unsigned(fd));
    });
}

bool contains(const std::string &s, const char *part) { return s.find(part) != std::string::npos; }

bool usr1_pending()
{
    return sigismember(&current->pending.signal, SIGUSR1) || sigismember(&current->signal->shared_pending.signal, SIGUSR1);
}

TEST(Usbfs, UnplugWakesABlockedReapAndLeavesTheFileDead)
{
    run_devio([](controller &c, files_test::tree &t) {
        long fd = open_node(t, keyboard(c));
        ASSERT_GE(fd, 0);
        // A disconnect signal, and an interrupt request the keyboard NAKs.
        usbdevfs_disconnectsignal ds = {SIGUSR1, reinterpret_cast<void *>(0x1234)};
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_DISCSIGNAL, &ds), 0);
        usbdevfs_urb in = {USBDEVFS_URB_TYPE_INTERRUPT, 0x81, 0, 0, test_user::place(nullptr, 8), 8};
        EXPECT_EQ(ioctl_rec(fd, USBDEVFS_SUBMITURB, &in), 0);
        void *reaped = test_user::place(nullptr, sizeof(void *));
        // The test's task is the first process, which ignores signals it does not handle
        // unless it blocks them: blocked, the disconnect signal stays pending.
        vorel::sigset saved = current->blocked, blocked = saved;
        sigaddset(&blocked, SIGUSR1);
        set_current_blocked(&blocked);
        task_struct *puller = kthread_create(
            [](void *data) -> int {
                msleep(100);
                static_cast<controller *>(data)->pull(2);
                return 0;
            },
            &c, "puller");
        ASSERT_FALSE(IS_ERR(puller));
        wake_up_process(puller);
        // The request comes back (with a report, or killed when the interface goes); then the
        // reap waits until the device is gone, and ends with -ENODEV.
        long r;
        int reaps = 0;
        while ((r = ioctl_on(fd, USBDEVFS_REAPURB, reinterpret_cast<unsigned long>(reaped))) == 0)
            reaps++;
        EXPECT_EQ(r, -ENODEV);
        EXPECT_LE(reaps, 1);
        EXPECT_TRUE(usb_hub_find_child(c.root(), 2) == nullptr || keyboard(c)->state == USB_STATE_NOTATTACHED);
        ASSERT_TRUE(wait_for([&] { return usr1_pending(); })) << test_log::plain();
        flush_signals(current);
        EXPECT_EQ(ioctl_on(fd, USBDEVFS_REAPURBNDELAY, reinterpret_cast<unsigned long>(reaped)), -ENODEV);
        EXPECT_EQ(ioctl_on(fd, USBDEVFS_GET_SPEED, 0), -ENODEV);
        EXPECT_EQ(ioctl_u32(fd, USBDEVFS_CLAIMINTERFACE, 0), -ENODEV);
        EXPECT_EQ(read_at(fd, 0, 18), "error -19");
        ksys_close(unsigned(fd));
        files_test::settle_fput();
        // Signalled once, and nothing left charged.
        EXPECT_FALSE(usr1_pending());
        set_current_blocked(&saved);
        EXPECT_EQ(usbfs_memory_in_use(), 0u);
    });
}

TEST(UsbSysfs, DeviceAttributesAndTheirWrites)
{
    run_devio([](controller &c, files_test::tree &) {
        usb_device *udev = disk(c);
        EXPECT_EQ(sysfs_attr(udev, "idVendor"), "5749\n");
        EXPECT_EQ(sysfs_attr(udev, "idProduct"), "0001\n");
        EXPECT_EQ(sysfs_attr(udev, "bcdDevice"), "0100\n");
        EXPECT_EQ(sysfs_attr(udev, "manufacturer"), "wiisim\n");
        EXPECT_EQ(sysfs_attr(udev, "product"), "USB disk\n");
        EXPECT_EQ(sysfs_attr(udev, "serial"), "574949530001\n");
        EXPECT_EQ(sysfs_attr(udev, "speed"), "480\n");
        EXPECT_EQ(sysfs_attr(udev, "version"), " 2.00\n");
        EXPECT_EQ(sysfs_attr(udev, "bConfigurationValue"), "1\n");
        EXPECT_EQ(sysfs_attr(udev, "devnum"), std::to_string(udev->devnum) + "\n");
        EXPECT_EQ(sysfs_attr(udev, "busnum"), std::to_string(c.hcd->self.busnum) + "\n");
        EXPECT_EQ(sysfs_attr(udev, "devpath"), "1\n");
        EXPECT_EQ(sysfs_attr(udev, "bNumInterfaces"), " 1\n");
        EXPECT_EQ(sysfs_attr(udev, "authorized"), "1\n");
        std::string path = std::string("bus/usb/devices/") + dev_name(&udev->dev) + "/";
        // Values out of range change nothing.
        for (const char *bad : {"256", "-2", "x", "1x"})
            EXPECT_EQ(dcore_test::write_file(path + "bConfigurationValue", bad), -EINVAL) << bad;
        EXPECT_EQ(sysfs_attr(udev, "bConfigurationValue"), "1\n");
        EXPECT_EQ(dcore_test::write_file(path + "authorized", "maybe"), -EINVAL);
        EXPECT_EQ(dcore_test::write_file(path + "avoid_reset_quirk", "2"), -EINVAL);
        // -1 unconfigures: the attributes of the configuration read empty.
        EXPECT_EQ(dcore_test::write_file(path + "bConfigurationValue", "-1"), 2);
        EXPECT_EQ(udev->active_config, nullptr);
        EXPECT_EQ(sysfs_attr(udev, "bConfigurationValue"), "");
        EXPECT_EQ(dcore_test::write_file(path + "bConfigurationValue", "1"), 1);
        ASSERT_NE(udev->active_config, nullptr);
        // Interfaces and endpoints.
        std::string intf = std::string(dev_name(&udev->dev)) + ":1.0";
        EXPECT_EQ(sysfs_attr(udev, intf + "/bInterfaceClass"), "08\n");
        EXPECT_EQ(sysfs_attr(udev, intf + "/bNumEndpoints"), "02\n");
        EXPECT_EQ(sysfs_attr(udev, intf + "/modalias"), "usb:v5749p0001d0100dc00dsc00dp00ic08isc06ip50in00\n");
        EXPECT_EQ(sysfs_attr(udev, intf + "/ep_81/type"), "Bulk\n");
        EXPECT_EQ(sysfs_attr(udev, intf + "/ep_81/direction"), "in\n");
        EXPECT_EQ(sysfs_attr(udev, intf + "/ep_02/direction"), "out\n");
        EXPECT_EQ(sysfs_attr(udev, "ep_00/direction"), "both\n");
        EXPECT_EQ(sysfs_attr(udev, "ep_00/type"), "Control\n");
        // A high-speed interrupt endpoint polls every 2^(bInterval-1) microframes of 125 us.
        usb_device *kbd = keyboard(c);
        std::string ep = std::string(dev_name(&kbd->dev)) + ":1.0/ep_81/";
        unsigned binterval = unsigned(std::stoul(sysfs_attr(kbd, ep + "bInterval"), nullptr, 16));
        unsigned us = 125u << (binterval - 1);
        EXPECT_EQ(sysfs_attr(kbd, ep + "interval"),
                  us % 1000 ? std::to_string(us) + "us\n" : std::to_string(us / 1000) + "ms\n");
        EXPECT_EQ(sysfs_attr(kbd, ep + "type"), "Interrupt\n");
        EXPECT_EQ(sysfs_attr(kbd, "serial"), "");
        // The raw descriptors: the device descriptor as received, then the configuration.
        std::string raw = sysfs_attr(udev, "descriptors");
        ASSERT_GE(raw.size(), 18u + 9u);
        EXPECT_EQ(u8(raw[2]), 0x00);
        EXPECT_EQ(u8(raw[3]), 0x02);
        EXPECT_EQ(u8(raw[19]), USB_DT_CONFIG);
        // The root hub's policy: values above 2 mean "all".
        usb_device *root = c.root();
        std::string rpath = std::string("bus/usb/devices/") + dev_name(&root->dev) + "/";
        EXPECT_EQ(dcore_test::write_file(rpath + "authorized_default", "7"), 1);
        EXPECT_EQ(sysfs_attr(root, "authorized_default"), "1\n");
        EXPECT_EQ(dcore_test::write_file(rpath + "authorized_default", "x"), -EINVAL);
        EXPECT_EQ(dcore_test::write_file(rpath + "authorized_default", "2"), 1);
        EXPECT_EQ(sysfs_attr(root, "authorized_default"), "2\n");
        EXPECT_EQ(dcore_test::write_file(rpath + "authorized_default", "1"), 1);
        EXPECT_FALSE(dcore_test::in_sysfs(path + "authorized_default"));
    });
}

TEST(UsbSysfs, ClassDriverMinorsRunOutAtTheEndOfTheMajor)
{
    run_devio([](controller &c, files_test::tree &) {
        static const file_ops fops = {};
        usb_class_driver drv = {"usb/usbtest%d", nullptr, &fops, 250};
        usb_interface *intf = disk(c)->active_config->interface[0];
        // One interface registered again and again (its minor handed back in between): each
        // registration takes the next minor.
        int minors[6];
        device *devs[6];
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(usb_register_dev(intf, &drv), 0) << i;
            minors[i] = intf->minor;
            devs[i] = intf->usb_dev;
            EXPECT_EQ(intf->minor, 250 + i);
            if (i == 0)
                EXPECT_EQ(usb_register_dev(intf, &drv), -EADDRINUSE);
            intf->minor = -1;
        }
        EXPECT_EQ(usb_register_dev(intf, &drv), -EXFULL);
        EXPECT_EQ(intf->minor, -1);
        // The node name is the part after the last '/'.
        EXPECT_TRUE(dcore_test::in_sysfs("class/usbmisc/usbtest0"));
        EXPECT_TRUE(dcore_test::in_sysfs("class/usbmisc/usbtest5"));
        for (int i = 0; i < 6; i++) {
            intf->minor = minors[i];
            intf->usb_dev = devs[i];
            usb_deregister_dev(intf, &drv);
            EXPECT_EQ(intf->minor, -1);
        }
        EXPECT_FALSE(dcore_test::in_sysfs("class/usbmisc/usbtest0"));
        // Nothing registered: the driver's table is refused.
        usb_class_driver nofops = {"x%d", nullptr, nullptr, 0};
        EXPECT_EQ(usb_register_dev(intf, &nofops), -EINVAL);
    });
}

TEST(UsbDevicesListing, PiecesReadTheSameTextAsOneRead)
{
    run_devio([](controller &c, files_test::tree &) {
        void *ubuf = test_user::place(nullptr, 16384);
        loff_t pos = 0;
        vorel::ssize_t n = usb_device_read(nullptr, static_cast<char *>(ubuf), 16384, &pos);
        ASSERT_GT(n, 0);
        std::string whole = test_user::read(ubuf, size_t(n));
        EXPECT_EQ(pos, n);
        std::string pieces;
        pos = 0;
        for (;;) {
            vorel::ssize_t k = usb_device_read(nullptr, static_cast<char *>(ubuf), 100, &pos);
            ASSERT_GE(k, 0);
            if (k == 0)
                break;
            pieces += test_user::read(ubuf, size_t(k));
        }
        EXPECT_EQ(pieces, whole);
        EXPECT_TRUE(contains(whole, "\nP:  Vendor=5749 ProdID=0001 Rev= 1.00\n")) << whole;
        EXPECT_TRUE(contains(whole, "\nS:  Product=USB disk\n")) << whole;
        EXPECT_TRUE(contains(whole, "\nE:  Ad=81(I) Atr=03(Int.) MxPS=   8 Ivl=")) << whole;
        EXPECT_TRUE(contains(whole, "Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=")) << whole;
        pos = -1;
        EXPECT_EQ(usb_device_read(nullptr, static_cast<char *>(ubuf), 100, &pos), -EINVAL);
        pos = 0;
        EXPECT_EQ(usb_device_read(nullptr, static_cast<char *>(ubuf), 0, &pos), 0);
        pos = 0;
        EXPECT_EQ(usb_device_read(nullptr, static_cast<char *>(test_user::unmapped()), 100, &pos), -EFAULT);
    });
}

namespace {

// A real address space for the test's task, into which the usbfs files map their buffers:
// records and plain buffers are placed at fresh addresses from 0x10000000 up, mappings go at
// 0x50000000 and up.  The files are opened before it is made (the node paths live in the
// task's other user memory).
struct mapped_user {
    test_uspace::user_space us;
    u32 next = 0x10000000;
    unsigned long next_map = 0x50000000;

    void *place(const void *data, size_t len)
    {
        u32 ua = next, n = u32(len ? len : 1);
        us.map_range(ua, n);
        if (data)
            us.fill(ua, data, n);
        next = ua + round_up(n, u32(PAGE_SIZE)) + u32(PAGE_SIZE);
        return test_uspace::user_space::ptr(ua);
    }
    std::string read(const void *p, size_t len)
    {
        std::string out;
        for (size_t i = 0; i < len; i++)
            out += char(us.at(u32(reinterpret_cast<uintptr_t>(p) + i)));
        return out;
    }
    void write(const void *p, const void *data, size_t len) { us.fill(u32(reinterpret_cast<uintptr_t>(p)), data, u32(len)); }
    template <typename T> T get(const void *p)
    {
        T v;
        std::memcpy(&v, read(p, sizeof v).data(), sizeof v);
        return v;
    }
    // A shared mapping of the file; the address or the negative error.
    long map(long fd, size_t len, unsigned long prot = PROT_READ | PROT_WRITE, unsigned long pgoff_bytes = 0)
    {
        struct file *f = fget(unsigned(fd));
        unsigned long at = next_map;
        next_map += round_up(len, size_t(PAGE_SIZE)) + 16 * PAGE_SIZE;
        unsigned long r = vm_mmap(f, at, len, prot, MAP_SHARED | MAP_FIXED, pgoff_bytes);
        fput(f);
        return long(r);
    }
    // Submits a copy of the record; its user address.
    long submit(long fd, const usbdevfs_urb &urb, void **where)
    {
        *where = place(&urb, sizeof urb);
        return ioctl_on(fd, USBDEVFS_SUBMITURB, reinterpret_cast<unsigned long>(*where));
    }
    // Reaps one request: the result, and the request's record as it came back.
    long reap(long fd, usbdevfs_urb *done = nullptr, void **which = nullptr, bool wait = true)
    {
        void *slot = place(nullptr, sizeof(void *));
        long r = ioctl_on(fd, wait ? USBDEVFS_REAPURB : USBDEVFS_REAPURBNDELAY, reinterpret_cast<unsigned long>(slot));
        if (r == 0) {
            void *u = get<void *>(slot);
            if (which)
                *which = u;
            if (done)
                *done = get<usbdevfs_urb>(u);
        }
        return r;
    }
    long ioctl_u32(long fd, unsigned cmd, u32 v)
    {
        return ioctl_on(fd, cmd, reinterpret_cast<unsigned long>(place(&v, sizeof v)));
    }
};

// A bulk-only command block: READ(10) of `blocks` 512-byte blocks from `lba`.
std::string read10_cbw(u32 tag, u32 lba, u16 blocks)
{
    u8 cbw[31] = {'U', 'S', 'B', 'C'};
    std::memcpy(cbw + 4, &tag, 4); // little-endian on the host
    u32 len = u32(blocks) * 512;
    for (int i = 0; i < 4; i++)
        cbw[8 + i] = u8(len >> (8 * i));
    cbw[12] = 0x80;
    cbw[14] = 10;
    cbw[15] = 0x28;
    for (int i = 0; i < 4; i++)
        cbw[17 + i] = u8(lba >> (24 - 8 * i));
    cbw[22] = u8(blocks >> 8);
    cbw[23] = u8(blocks);
    return std::string(reinterpret_cast<char *>(cbw), sizeof cbw);
}

usbdevfs_urb bulk_urb(u8 ep, void *buf, int len, unsigned flags = 0)
{
    usbdevfs_urb u = {};
    u.type = USBDEVFS_URB_TYPE_BULK;
    u.endpoint = ep;
    u.flags = flags;
    u.buffer = buf;
    u.buffer_length = len;
    return u;
}

char *at_off(long base, unsigned long off) { return reinterpret_cast<char *>(base + long(off)); }

bool mapping_flags_ok(unsigned long at)
{
    mm_struct *mm = current->mm;
    mmap_read_lock(mm);
    vm_area_struct *vma = vma_lookup(mm, at);
    bool ok = vma && (vma->flags & (VM_IO | VM_DONTEXPAND | VM_DONTDUMP)) == (VM_IO | VM_DONTEXPAND | VM_DONTDUMP);
    mmap_read_unlock(mm);
    return ok;
}

} // namespace

TEST(UsbfsMapping, ARequestMovesItsDataInTheMappedBufferWithoutACopy)
{
    run_devio([](controller &c, files_test::tree &t) {
        long fd = open_node(t, disk(c));
        ASSERT_GE(fd, 0);
        u64 base = usbfs_memory_in_use();
        {
            mapped_user mu;
            u32 caps = 0;
            void *ucaps = mu.place(&caps, 4);
            EXPECT_EQ(ioctl_on(fd, USBDEVFS_GET_CAPABILITIES, reinterpret_cast<unsigned long>(ucaps)), 0);
            EXPECT_NE(mu.get<u32>(ucaps) & USBDEVFS_CAP_MMAP, 0u);
            EXPECT_EQ(mu.ioctl_u32(fd, USBDEVFS_CLAIMINTERFACE, 0), 0);
            long at = mu.map(fd, 3 * PAGE_SIZE);
            ASSERT_GT(at, 0) << at;
            EXPECT_TRUE(mapping_flags_ok(unsigned(at)));
            // The region and its record are charged; the pages start zeroed.
            EXPECT_GE(usbfs_memory_in_use(), base + 3 * PAGE_SIZE);
            EXPECT_EQ(mu.read(at_off(at, 0), 3 * PAGE_SIZE), std::string(3 * PAGE_SIZE, '\0'));
            // READ(10) of blocks 5 and 6 (block n holds byte n): command, data and status all
            // in the mapping.
            std::string cbw = read10_cbw(0x1234, 5, 2);
            mu.write(at_off(at, 0), cbw.data(), cbw.size());
            u64 before = usbfs_memory_in_use();
            void *u_cbw, *u_data, *u_csw;
            ASSERT_EQ(mu.submit(fd, bulk_urb(0x02, at_off(at, 0), 31), &u_cbw), 0);
            ASSERT_EQ(mu.submit(fd, bulk_urb(0x81, at_off(at, PAGE_SIZE), 1024), &u_data), 0);
            ASSERT_EQ(mu.submit(fd, bulk_urb(0x81, at_off(at, 2 * PAGE_SIZE), 13), &u_csw), 0);
            std::map<void *, usbdevfs_urb> back;
            for (int i = 0; i < 3; i++) {
                usbdevfs_urb done;
                void *which;
                ASSERT_EQ(mu.reap(fd, &done, &which), 0);
                back[which] = done;
            }
            EXPECT_EQ(usbfs_memory_in_use(), before);
            EXPECT_EQ(back[u_cbw].status, 0);
            EXPECT_EQ(back[u_cbw].actual_length, 31);
            EXPECT_EQ(back[u_data].status, 0);
            EXPECT_EQ(back[u_data].actual_length, 1024);
            EXPECT_EQ(back[u_csw].actual_length, 13);
            EXPECT_EQ(mu.read(at_off(at, PAGE_SIZE), 1024), std::string(512, '\5') + std::string(512, '\6'));
            // Nothing past the transfer was written.
            EXPECT_EQ(mu.read(at_off(at, PAGE_SIZE + 1024), 16), std::string(16, '\0'));
            std::string csw = mu.read(at_off(at, 2 * PAGE_SIZE), 13);
            EXPECT_EQ(csw.substr(0, 4), "USBS");
            EXPECT_EQ(csw.substr(4, 4), cbw.substr(4, 4));
            EXPECT_EQ(csw[12], 0);
            EXPECT_EQ(vm_munmap(unsigned(at), 3 * PAGE_SIZE), 0);
            EXPECT_EQ(usbfs_memory_in_use(), base);
        }
        ksys_close(unsigned(fd));
    });
}

TEST(UsbfsMapping, TheRegionLivesWhileAnAreaOrARequestUsesIt)
{
    run_devio([](controller &c, files_test::tree &t) {
        long fd = open_node(t, keyboard(c));
        long ro = open_node(t, keyboard(c), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_GE(ro, 0);
        u64 base = usbfs_memory_in_use();
        {
            mapped_user mu;
            // Only a file open for writing maps buffers.
            EXPECT_EQ(mu.map(ro, PAGE_SIZE, PROT_READ), -EPERM);
            EXPECT_EQ(usbfs_memory_in_use(), base);

            // Three areas of one region (the middle page unmapped splits it): each counts.
            long at = mu.map(fd, 3 * PAGE_SIZE);
            ASSERT_GT(at, 0);
            u64 mapped = usbfs_memory_in_use();
            EXPECT_EQ(vm_munmap(unsigned(at) + PAGE_SIZE, PAGE_SIZE), 0);
            EXPECT_EQ(usbfs_memory_in_use(), mapped);
            EXPECT_EQ(vm_munmap(unsigned(at), PAGE_SIZE), 0);
            EXPECT_EQ(usbfs_memory_in_use(), mapped);
            EXPECT_EQ(vm_munmap(unsigned(at) + 2 * PAGE_SIZE, PAGE_SIZE), 0);
            EXPECT_EQ(usbfs_memory_in_use(), base);

            // Unmapped under a request in flight (the keyboard NAKs it): the region stays until
            // the request is reaped.
            at = mu.map(fd, 2 * PAGE_SIZE);
            ASSERT_GT(at, 0);
            mapped = usbfs_memory_in_use();
            usbdevfs_urb in = {};
            in.type = USBDEVFS_URB_TYPE_INTERRUPT;
            in.endpoint = 0x81;
            in.buffer = at_off(at, 64);
            in.buffer_length = 8;
            void *uin;
            ASSERT_EQ(mu.submit(fd, in, &uin), 0);
            EXPECT_EQ(vm_munmap(unsigned(at), 2 * PAGE_SIZE), 0);
            EXPECT_GT(usbfs_memory_in_use(), mapped);
            EXPECT_EQ(ioctl_on(fd, USBDEVFS_DISCARDURB, reinterpret_cast<unsigned long>(uin)), 0);
            usbdevfs_urb done;
            ASSERT_EQ(mu.reap(fd, &done), 0);
            EXPECT_EQ(done.status, -ENOENT);
            EXPECT_EQ(usbfs_memory_in_use(), base);

            // The limit: a region is charged in full, a request in it not for its data.
            ASSERT_GT(dcore_test::write_file("module/usbcore/parameters/usbfs_memory_mb", "1"), 0);
            EXPECT_EQ(mu.map(fd, 1 << 20), -ENOMEM);
            EXPECT_EQ(usbfs_memory_in_use(), base);
            at = mu.map(fd, 512 * 1024);
            ASSERT_GT(at, 0);
            void *big;
            ASSERT_EQ(mu.submit(fd, bulk_urb(0x81, at_off(at, 0), 500000), &big), 0);
            void *plain = mu.place(nullptr, 600000), *other;
            EXPECT_EQ(mu.submit(fd, bulk_urb(0x81, plain, 600000), &other), -ENOMEM);
            EXPECT_EQ(ioctl_on(fd, USBDEVFS_DISCARDURB, reinterpret_cast<unsigned long>(big)), 0);
            ASSERT_EQ(mu.reap(fd, &done), 0);
            EXPECT_EQ(done.status, -ENOENT);
            ASSERT_GT(dcore_test::write_file("module/usbcore/parameters/usbfs_memory_mb", "16"), 0);
            EXPECT_EQ(vm_munmap(unsigned(at), 512 * 1024), 0);
            EXPECT_EQ(usbfs_memory_in_use(), base);
        }
        ksys_close(unsigned(fd));
        ksys_close(unsigned(ro));
    });
}

TEST(UsbfsMapping, BadBuffersInTheMappingAndMappingsOfADeadFile)
{
    run_devio([](controller &c, files_test::tree &t) {
        long fd = open_node(t, disk(c));
        ASSERT_GE(fd, 0);
        u64 base = usbfs_memory_in_use();
        {
            mapped_user mu;
            EXPECT_EQ(mu.ioctl_u32(fd, USBDEVFS_CLAIMINTERFACE, 0), 0);
            // 5000 bytes map two whole pages.
            long at = mu.map(fd, 5000);
            ASSERT_GT(at, 0);
            struct row {
                const char *name;
                long want;
                unsigned long off;
                int len;
            } rows[] = {
                {"running past the end", -EINVAL, 8000, 200},
                {"starting at the last byte, two long", -EINVAL, 8191, 2},
                {"the whole region and one more", -EINVAL, 0, 8193},
                // This controller moves data at cache-line-aligned bus addresses only.
                {"not on a cache line", -EINVAL, 8, 64},
            };
            int urbs = atomic_read(&disk(c)->urbnum);
            u64 charged = usbfs_memory_in_use();
            for (row &r : rows) {
                void *u;
                EXPECT_EQ(mu.submit(fd, bulk_urb(0x81, at_off(at, r.off), r.len), &u), r.want) << r.name;
            }
            EXPECT_EQ(atomic_read(&disk(c)->urbnum), urbs);
            EXPECT_EQ(usbfs_memory_in_use(), charged);
            EXPECT_EQ(mu.reap(fd, nullptr, nullptr, false), -EAGAIN);
            // The last line of the rounded-up region is inside: a read of a block's first
            // bytes into it is accepted (the disk NAKs it without a command; discarded).
            void *u;
            ASSERT_EQ(mu.submit(fd, bulk_urb(0x81, at_off(at, 8000), 192), &u), 0);
            EXPECT_EQ(ioctl_on(fd, USBDEVFS_DISCARDURB, reinterpret_cast<unsigned long>(u)), 0);
            usbdevfs_urb done;
            ASSERT_EQ(mu.reap(fd, &done), 0);
            EXPECT_EQ(done.status, -ENOENT);
            // After the device is gone the file maps nothing, and what was mapped stays
            // until it is unmapped.
            c.pull(1);
            ASSERT_TRUE(wait_for([&] { return usb_hub_find_child(c.root(), 1) == nullptr; })) << test_log::plain();
            EXPECT_EQ(mu.map(fd, PAGE_SIZE), -ENODEV);
            EXPECT_GT(usbfs_memory_in_use(), base);
            EXPECT_EQ(vm_munmap(unsigned(at), 2 * PAGE_SIZE), 0);
            EXPECT_EQ(usbfs_memory_in_use(), base);
        }
        ksys_close(unsigned(fd));
        files_test::settle_fput();
        EXPECT_EQ(usbfs_memory_in_use(), 0u);
    });
}

namespace {

// The disk's pending request of the given length on the controller (null when none).
urb *pending_of_length(controller &c, unsigned len)
{
    unsigned long flags;
    spin_lock_irqsave(&c.hc.lock, flags);
    urb *found = nullptr;
    for (urb *u : c.hc.pending)
        if (u->transfer_buffer_length == len)
            found = u;
    spin_unlock_irqrestore(&c.hc.lock, flags);
    return found;
}

// Submits a bulk request from a record in user memory; the result and the record's address.
long submit_bulk(long fd, u8 ep, void *buf, int len, unsigned flags, void **uurb)
{
    usbdevfs_urb u = bulk_urb(ep, buf, len, flags);
    return ioctl_rec(fd, USBDEVFS_SUBMITURB, &u, uurb);
}

// Reaps one request: its record's address and status.
long reap_one(long fd, void **which, int *status)
{
    void *slot = test_user::place(nullptr, sizeof(void *));
    long r = ioctl_on(fd, USBDEVFS_REAPURB, reinterpret_cast<unsigned long>(slot));
    if (r)
        return r;
    std::memcpy(which, test_user::read(slot, sizeof(void *)).data(), sizeof(void *));
    usbdevfs_urb done;
    std::memcpy(&done, test_user::read(*which, sizeof done).data(), sizeof done);
    *status = done.status;
    return 0;
}

} // namespace

TEST(UsbfsBulk, LargeRequestsGoInPiecesOnlyWhereTheBusTakesThemAll)
{
    run_devio([](controller &c, files_test::tree &t) {
        long fd = open_node(t, disk(c));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ioctl_u32(fd, USBDEVFS_CLAIMINTERFACE, 0), 0);
        void *buf = test_user::place(nullptr, 100000);
        // The disk NAKs a read without a command: each request waits where it can be looked at.
        struct row {
            unsigned tablesize;
            int pieces;
        } rows[] = {{0, 0}, {7, 7}, {6, 0}, {64, 7}};
        for (row &r : rows) {
            c.hcd->self.sg_tablesize = r.tablesize;
            u32 caps = 0;
            EXPECT_EQ(ioctl_rec(fd, USBDEVFS_GET_CAPABILITIES, &caps), 0);
            EXPECT_EQ(bool(caps & USBDEVFS_CAP_BULK_SCATTER_GATHER), r.tablesize != 0);
            void *uurb;
            ASSERT_EQ(submit_bulk(fd, 0x81, buf, 100000, 0, &uurb), 0) << r.tablesize;
            urb *u = pending_of_length(c, 100000);
            ASSERT_NE(u, nullptr);
            EXPECT_EQ(u->num_sgs, r.pieces) << r.tablesize;
            if (r.pieces) {
                EXPECT_EQ(u->transfer_buffer, nullptr);
                for (int i = 0; i < 6; i++)
                    EXPECT_EQ(u->sg[i].length, 16384u) << i;
                EXPECT_EQ(u->sg[6].length, 1696u);
            } else {
                EXPECT_NE(u->transfer_buffer, nullptr);
            }
            EXPECT_EQ(ioctl_on(fd, USBDEVFS_DISCARDURB, reinterpret_cast<unsigned long>(uurb)), 0);
            void *which;
            int status;
            ASSERT_EQ(reap_one(fd, &which, &status), 0);
            EXPECT_EQ(status, -ENOENT);
        }
        // The pieces carry the data: 64 blocks (block n holds byte n) read into two of them.
        c.hcd->self.sg_tablesize = 7;
        std::string cbw = read10_cbw(0x77, 0, 64);
        void *ucbw = test_user::place(cbw), *u_out, *u_in, *u_csw;
        void *csw = test_user::place(nullptr, 13);
        ASSERT_EQ(submit_bulk(fd, 0x02, ucbw, 31, 0, &u_out), 0);
        ASSERT_EQ(submit_bulk(fd, 0x81, buf, 32768, 0, &u_in), 0);
        ASSERT_EQ(submit_bulk(fd, 0x81, csw, 13, 0, &u_csw), 0);
        for (int i = 0; i < 3; i++) {
            void *which;
            int status;
            ASSERT_EQ(reap_one(fd, &which, &status), 0);
            EXPECT_EQ(status, 0);
        }
        std::string want;
        for (int b = 0; b < 64; b++)
            want += std::string(512, char(b));
        EXPECT_EQ(test_user::read(buf, 32768), want);
        EXPECT_EQ(test_user::read(csw, 4), "USBS");
        c.hcd->self.sg_tablesize = 0;
        ksys_close(unsigned(fd));
        EXPECT_EQ(usbfs_memory_in_use(), 0u);
    });
}

TEST(UsbfsBulk, AFailedTransferStopsItsQueuedContinuations)
{
    run_devio([](controller &c, files_test::tree &t) {
        long fd = open_node(t, disk(c));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ioctl_u32(fd, USBDEVFS_CLAIMINTERFACE, 0), 0);
        void *buf = test_user::place(nullptr, 4 * 512);
        char *b = static_cast<char *>(buf);
        // A transfer of three requests waits for data; then a malformed command (30 bytes)
        // makes the disk stall both pipes, which fails the first request.
        void *first, *second, *third, *bad;
        ASSERT_EQ(submit_bulk(fd, 0x81, b, 512, 0, &first), 0);
        ASSERT_EQ(submit_bulk(fd, 0x81, b + 512, 512, USBDEVFS_URB_BULK_CONTINUATION, &second), 0);
        ASSERT_EQ(submit_bulk(fd, 0x81, b + 1024, 512, USBDEVFS_URB_BULK_CONTINUATION, &third), 0);
        std::string cbw = read10_cbw(1, 0, 1).substr(0, 30);
        ASSERT_EQ(submit_bulk(fd, 0x02, test_user::place(cbw), 30, 0, &bad), 0);
        std::map<void *, int> statuses;
        for (int i = 0; i < 4; i++) {
            void *which;
            int status;
            ASSERT_EQ(reap_one(fd, &which, &status), 0);
            statuses[which] = status;
        }
        EXPECT_EQ(statuses[bad], 0);
        EXPECT_EQ(statuses[first], -EPIPE);
        // The continuations were unlinked, not left to stall on their own.
        EXPECT_EQ(statuses[second], -ECONNRESET);
        EXPECT_EQ(statuses[third], -ECONNRESET);
        // The endpoint stays stopped for continuations until a new transfer starts.
        void *u;
        EXPECT_EQ(submit_bulk(fd, 0x81, b, 512, USBDEVFS_URB_BULK_CONTINUATION, &u), -EREMOTEIO);
        ASSERT_EQ(submit_bulk(fd, 0x81, b, 512, 0, &u), 0);
        void *which;
        int status;
        ASSERT_EQ(reap_one(fd, &which, &status), 0);
        EXPECT_EQ(which, u);
        EXPECT_EQ(status, -EPIPE);
        // That one failed with nothing queued after it: stopped again.
        EXPECT_EQ(submit_bulk(fd, 0x81, b, 512, USBDEVFS_URB_BULK_CONTINUATION, &u), -EREMOTEIO);
        // Another endpoint is not affected.
        EXPECT_EQ(submit_bulk(fd, 0x02, b, 0, USBDEVFS_URB_BULK_CONTINUATION, &u), 0);
        ASSERT_EQ(reap_one(fd, &which, &status), 0);
        ksys_close(unsigned(fd));
        EXPECT_EQ(usbfs_memory_in_use(), 0u);
    });
}

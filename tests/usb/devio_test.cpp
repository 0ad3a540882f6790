// The USB device files on the booted kernel: the hub driver enumerates wiisim's disk and
// keyboard models on the test controller, and the test opens their usbfs nodes through the VFS
// and drives them with ioctls from user memory: the descriptor image read at any position,
// the commands a read-only file refuses, the bad-argument answers of submission, the memory
// limit, privileges dropped, control transfers, the extended connection information, and a
// device pulled out under a blocked reap; then the sysfs attribute files and the devices
// listing.
#include <gtest/gtest.h>

#include "tests/usb/usb_env.h"

#include <tests/files/files_env.h>
#include <tests/shared/user_memory.h>

#include <vorel/cdev.h>
#include <vorel/delay.h>
#include <vorel/file.h>
#include <vorel/ioctl.h>
#include <vorel/kthread.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/read_write.h>
#include <vorel/syscalls.h>

#include <uapi/vorel/fcntl.h>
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

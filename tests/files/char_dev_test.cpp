// Character devices: the dynamic-major policy, overlapping and out-of-range claims with their
// messages, cdev_add's refusal of number 0, opening nodes with and without a driver (the module
// requests, the binding of the inode and its undoing), a file outliving cdev_del, and the
// /proc/devices lines.
#include "files_env.h"

#include <asm/test_points.h>
#include <vorel/blkdev.h>
#include <vorel/cdev.h>
#include <vorel/read_write.h>
#include <vorel/seq_file.h>

#include <string>
#include <vector>

using namespace files_test;

namespace {

struct chrdev_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

std::vector<std::string> requested;
int request_answer(const char *name, bool)
{
    requested.push_back(name);
    return 1; // the helper's exit status: the module was not found
}

// The driver behind the test's device: its open counts, its read answers 5 bytes.
int drv_opens;
int drv_open(inode *, struct file *)
{
    drv_opens++;
    return 0;
}
vorel::ssize_t drv_read(struct file *, char *, size_t, loff_t *) { return 5; }
constexpr file_ops drv_fops = {.llseek = noop_llseek, .read = drv_read, .write = nullptr, .read_iter = nullptr,
                               .write_iter = nullptr, .iopoll = nullptr, .iterate = nullptr, .poll = nullptr,
                               .ioctl = nullptr, .compat_ioctl = nullptr, .mmap = nullptr, .open = drv_open};

std::string show(unsigned major)
{
    char buf[512] = {};
    seq_file m{};
    m.buf = buf;
    m.size = sizeof buf;
    chrdev_show(&m, major);
    return std::string(buf, m.count);
}

// A character-device node named name for dev in the tree.
dentry *node(tree &s, const char *name, u32 dev)
{
    dentry *d = s.add(s.R, name, S_IFCHR | 0600, &def_chr_fops);
    d->d_inode->i_rdev = dev;
    return d;
}

} // namespace

// Dynamic majors come from 254 down to 234, then from 511 down; what was given back is taken
// again first.
TEST_F(chrdev_t, dynamic_majors)
{
    std::vector<u32> got;
    for (int i = 0; i < 22; i++) {
        u32 dev = 0;
        ASSERT_EQ(alloc_chrdev_region(&dev, 3, 2, "dyn"), 0) << i;
        got.push_back(dev);
    }
    for (int i = 0; i < 21; i++)
        EXPECT_EQ(got[size_t(i)], MKDEV(unsigned(254 - i), 3)) << i;
    EXPECT_EQ(got[21], MKDEV(511, 3));
    // Above 384 a major is free when no region uses it, whatever else shares its chain: a fixed
    // major 255 in chain 0 leaves 510 free.
    EXPECT_EQ(register_chrdev_region(MKDEV(255, 0), 1, "fixed"), 0);
    u32 dev = 0;
    EXPECT_EQ(alloc_chrdev_region(&dev, 0, 1, "dyn"), 0);
    EXPECT_EQ(dev, MKDEV(510, 0));
    unregister_chrdev_region(dev, 1);
    unregister_chrdev_region(MKDEV(255, 0), 1);
    unregister_chrdev_region(got[3], 2);
    EXPECT_EQ(alloc_chrdev_region(&dev, 0, 1, "again"), 0);
    EXPECT_EQ(dev, MKDEV(251, 0));
    unregister_chrdev_region(dev, 1);
    for (u32 d : got)
        if (d != got[3])
            unregister_chrdev_region(d, 2);
    EXPECT_EQ(show(254), "");
}

// Claims of one major: adjacent ranges succeed, an overlapping one is -EBUSY; a major above 511
// and a range past the minors are -EINVAL with their level-3 messages; a claim across majors
// is split and given back whole on failure; /proc/devices lines per region.
TEST_F(chrdev_t, claims_and_their_errors)
{
    EXPECT_EQ(register_chrdev_region(MKDEV(60, 0), 10, "low"), 0);
    EXPECT_EQ(register_chrdev_region(MKDEV(60, 10), 10, "high"), 0);
    EXPECT_EQ(register_chrdev_region(MKDEV(60, 5), 10, "mid"), -EBUSY);
    EXPECT_EQ(register_chrdev_region(MKDEV(60, 19), 1, "mid"), -EBUSY);
    EXPECT_EQ(show(60), " 60 low\n 60 high\n");

    test_log::clear();
    EXPECT_EQ(__register_chrdev(512, 0, 1, "big", &drv_fops), -EINVAL);
    EXPECT_EQ(test_log::lines().back(),
              KERN_ERR "CHRDEV \"big\" major requested (512) is greater than the maximum (511)\n");
    // A single-major claim of 0x100001 minors (a multi-major claim splits it at the boundary).
    u32 dev = 0;
    EXPECT_EQ(alloc_chrdev_region(&dev, 0, 0x100001, "wide"), -EINVAL);
    EXPECT_EQ(test_log::lines().back(), KERN_ERR "CHRDEV \"wide\" minor range requested (0-1048576) is out of range "
                                                 "of maximum range (0-1048575) for a single major\n");

    // Minors 0xffffe of 62 to 1 of 63: two pieces; when 63's piece is taken, 62's is given back.
    EXPECT_EQ(register_chrdev_region(MKDEV(63, 0), 1, "block"), 0);
    EXPECT_EQ(register_chrdev_region(MKDEV(62, 0xffffe), 4, "split"), -EBUSY);
    EXPECT_EQ(show(62), "");
    unregister_chrdev_region(MKDEV(63, 0), 1);
    EXPECT_EQ(register_chrdev_region(MKDEV(62, 0xffffe), 4, "split"), 0);
    EXPECT_EQ(show(62), " 62 split\n");
    EXPECT_EQ(show(63), " 63 split\n");
    unregister_chrdev_region(MKDEV(62, 0xffffe), 4);
    EXPECT_EQ(show(62) + show(63), "");

    // Names are kept to 63 characters; a three-digit major fills the column.
    std::string longname(80, 'n');
    EXPECT_EQ(register_chrdev_region(MKDEV(300, 0), 1, longname.c_str()), 0);
    EXPECT_EQ(show(300), "300 " + std::string(63, 'n') + "\n");
    unregister_chrdev_region(MKDEV(300, 0), 1);
    unregister_chrdev_region(MKDEV(60, 0), 10);
    unregister_chrdev_region(MKDEV(60, 10), 10);
    EXPECT_EQ(show(60), "");
}

// cdev_add at number 0 warns and is -EBUSY; __register_chrdev with major 0 returns the major.
TEST_F(chrdev_t, cdev_add_and_register_chrdev)
{
    warn_capture w;
    cdev c;
    cdev_init(&c, &drv_fops);
    EXPECT_EQ(cdev_add(&c, 0, 1), -EBUSY);
    EXPECT_EQ(w.traps, 1);
    int major = __register_chrdev(0, 0, 4, "drv", &drv_fops);
    EXPECT_EQ(major, 254);
    EXPECT_EQ(show(254), "254 drv\n");
    EXPECT_EQ(__register_chrdev(unsigned(major), 2, 1, "drv", &drv_fops), -EBUSY);
    EXPECT_EQ(__register_chrdev(70, 0, 1, "fixed", &drv_fops), 0);
    __unregister_chrdev(70, 0, 1, "fixed");
    __unregister_chrdev(unsigned(major), 0, 4, "drv");
    EXPECT_EQ(show(254), "");
}

// Opening nodes: without a driver the module requests by major and minor, then by major, and
// -ENXIO; with one the inode is bound to the cdev and the file gets the driver's operations;
// the file keeps working after cdev_del; the device's release and eviction unbind inodes.
TEST_F(chrdev_t, opening_device_nodes)
{
    files_test::run([] {
        tree s;
        dentry *none = node(s, "none", MKDEV(77, 5));
        dentry *dev = node(s, "dev", MKDEV(78, 1));
        dentry *other = node(s, "other", MKDEV(78, 2));
        ksys_close_range(0, ~0U, 0);
        requested.clear();
        hosted_request_module = request_answer;
        EXPECT_EQ(ksys_open(upath("none"), O_RDONLY, 0), -ENXIO);
        hosted_request_module = nullptr;
        EXPECT_EQ(requested, (std::vector<std::string>{"char-major-77-5", "char-major-77"}));
        EXPECT_EQ(none->d_inode->i_cdev, nullptr);

        cdev *c = cdev_alloc();
        ASSERT_NE(c, nullptr);
        c->ops = &drv_fops;
        ASSERT_EQ(cdev_add(c, MKDEV(78, 0), 4), 0);
        drv_opens = 0;
        long fd = ksys_open(upath("dev"), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(drv_opens, 1);
        inode *i = dev->d_inode;
        EXPECT_EQ(i->i_cdev, c);
        EXPECT_EQ(c->list.next, &i->i_devices);
        struct file *f = fget(unsigned(fd));
        EXPECT_EQ(f->f_op, &drv_fops);
        fput(f);
        // A second open of the bound inode takes the same device.
        long fd2 = ksys_open(upath("dev"), O_RDONLY, 0);
        ASSERT_GE(fd2, 0);
        EXPECT_EQ(drv_opens, 2);
        long fd3 = ksys_open(upath("other"), O_RDONLY, 0);
        ASSERT_GE(fd3, 0);
        EXPECT_EQ(other->d_inode->i_cdev, c);

        // Eviction's hook unbinds the inode.
        ksys_close(unsigned(fd3));
        settle_fput();
        cd_forget(other->d_inode);
        EXPECT_EQ(other->d_inode->i_cdev, nullptr);
        EXPECT_TRUE(list_empty(&other->d_inode->i_devices));

        // The map forgets the device; the open files keep working on it.
        cdev_del(c);
        char *ub = static_cast<char *>(test_user::place(nullptr, 8));
        EXPECT_EQ(ksys_read(unsigned(fd), ub, 8), 5);
        EXPECT_EQ(ksys_open(upath("other"), O_RDONLY, 0), -ENXIO);
        ksys_close(unsigned(fd));
        settle_fput();
        EXPECT_EQ(i->i_cdev, c) << "still bound while a file holds the device";
        EXPECT_EQ(ksys_read(unsigned(fd2), ub, 8), 5);
        // The last close drops the last reference: the release unbinds the inode.
        ksys_close(unsigned(fd2));
        settle_fput();
        EXPECT_EQ(i->i_cdev, nullptr);
        EXPECT_TRUE(list_empty(&i->i_devices));
    });
}

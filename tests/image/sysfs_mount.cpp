// sysfs mounted on /sys and used from user mode: the routine gives the initial namespace a
// ramfs root with a "sys" directory, then the sc probe of user_code.S mounts "sysfs" there
// with mount(2), opens, reads and closes files of slab caches and of a platform device, and
// meets sysfs's refusals (a write-only attribute opened for reading, mkdir, rmdir and rename by
// users, a "user." extended attribute), polls an open attribute with poll(2) before and after a
// read and after a change notification, and unmounts /sys again.  Each
// result is printed as "image-test: sysfs_mount <call>: <result>".
#include "image_test.h"
#include "user_space.h"
#include "wq_online.h"

#include <arch/powerpc/platforms/embedded6xx/wii.h>
#include <asm/machdep.h>
#include <asm/time.h>

#include <vorel/dcache.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/poll.h>
#include <vorel/file.h>
#include <vorel/fs_struct.h>
#include <vorel/kernfs.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/ramfs.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

#include "fs/mount.h"
#include "mm/slab.h"
#include "sim/machine/machine_table.h"

namespace vorel {

using namespace image;

namespace {

constexpr u32 STR = SC_STR, STR2 = SC_STR2, STR3 = SC_STR3; // the string arguments
constexpr u32 BUF = USER_DATA + 0x600;  // read buffer (0x100 bytes)
constexpr u32 PFD = USER_DATA + 0x780;  // one pollfd

// One system call from user mode: its result (negative error numbers for CR0.SO).
s32 user_call(user_world *w, u32 nr, const char *s1, const char *s2, const char *s3, u32 a3, u32 a4, u32 a5 = 0,
              u32 a6 = 0)
{
    return sc_probe_strings_call(w, nr, s1, s2, s3, a3, a4, a5, a6);
}

// The user read buffer's text, newlines shown as "\n".
const char *shown(user_world *w, s32 n, char *buf, size_t len)
{
    const char *src = reinterpret_cast<const char *>(w->data + (BUF - USER_DATA));
    size_t o = 0;
    for (s32 i = 0; i < n && o + 3 < len && i < 0x100; i++) {
        if (src[i] == '\n') {
            buf[o++] = '\\';
            buf[o++] = 'n';
        } else {
            buf[o++] = src[i];
        }
    }
    buf[o] = 0;
    return buf;
}

// A platform device's directory name with a "uevent" file: the first of devices/platform.
bool first_platform_device(char *name, size_t len)
{
    kernfs_node *plat = kernfs_walk_and_get_ns(sysfs_root_kn, "devices/platform", nullptr);
    if (!plat)
        return false;
    bool found = false;
    kernfs_root *root = kernfs_root_of(plat);
    down_read(&root->kernfs_rwsem);
    for (rbtree_node *n = rb_first(&plat->dir.children); n && !found; n = rb_next(n)) {
        kernfs_node *kn = rb_entry(n, &kernfs_node::rb);
        if (kernfs_type(kn) != KERNFS_DIR)
            continue;
        for (rbtree_node *c = rb_first(&kn->dir.children); c; c = rb_next(c))
            if (!strcmp(rb_entry(c, &kernfs_node::rb)->name, "uevent")) {
                strscpy(name, kn->name, len);
                found = true;
                break;
            }
    }
    up_read(&root->kernfs_rwsem);
    kernfs_put(plat);
    return found;
}

// The initial namespace's root: a ramfs instance with an empty "sys" directory.
int make_root(vfsmount **out)
{
    vfsmount *rm = image_ramfs_root();
    if (IS_ERR(rm))
        return int(PTR_ERR(rm));
    hashed_name q = {3, 0, reinterpret_cast<const unsigned char *>("sys")};
    dentry *d = start_creating_noperm(rm->mnt_root, &q);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    d = vfs_mkdir(&nop_mnt_idmap, rm->mnt_root->d_inode, d, 0755, nullptr);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    end_dirop(d);
    *out = rm;
    return 0;
}

// poll(2) of one descriptor from user mode with a zero timeout, asking for input, priority,
// output and the normal-band bits: the events it reports (0 unless exactly one is ready).
unsigned int poll_fd(user_world *w, int fd)
{
    auto *p = reinterpret_cast<pollfd *>(w->data + (PFD - USER_DATA));
    p->fd = fd;
    p->events = POLLIN | POLLPRI | POLLOUT | POLLRDNORM | POLLWRNORM;
    p->revents = 0;
    s32 r = user_call(w, 167, nullptr, nullptr, nullptr, PFD, 1, 0);
    return r == 1 ? u16(p->revents) : 0;
}

} // namespace

// Start-up's part that the routine needs: the kernel and slab directories and the devices.
static int populate()
{
    IMAGE_CHECK(kernel_kobj || ksysfs_init() == 0);
    IMAGE_CHECK(slab_kset || slab_sysfs_init() == 0);
    if (!devices_kset)
        driver_init();
    IMAGE_CHECK(__machine_initcall_wii_wii_device_probe() == 0);
    return 0;
}

static int sysfs_mount_body()
{
    IMAGE_CHECK(populate() == 0);
    char dev[64];
    IMAGE_CHECK(first_platform_device(dev, sizeof(dev)));
    vfsmount *rootmnt = nullptr;
    IMAGE_CHECK(make_root(&rootmnt) == 0);
    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    int failed = 0;
    char text[160], path[128];

    s32 r = user_call(&w, 21, "sysfs", "/sys", "sysfs", STR, STR2, STR3, 0);
    printk(KERN_INFO "image-test: sysfs_mount mount(sysfs on /sys): %d\n", r);
    failed |= r != 0;

    // Whole files read from user mode: a slab cache's object size and a device's uevent.
    const char *files[] = {"/sys/kernel/slab/kmalloc-64/object_size", nullptr};
    snprintf(path, sizeof(path), "/sys/devices/platform/%s/uevent", dev);
    files[1] = path;
    for (const char *file : files) {
        s32 fd = user_call(&w, 5, file, nullptr, nullptr, STR, 0);
        s32 n = fd >= 0 ? user_call(&w, 3, nullptr, nullptr, nullptr, u32(fd), BUF, 0x100) : fd;
        shown(&w, n, text, sizeof(text)); // before the next call clears the buffer
        s32 c = fd >= 0 ? user_call(&w, 6, nullptr, nullptr, nullptr, u32(fd), 0) : fd;
        printk(KERN_INFO "image-test: sysfs_mount read %s: %d bytes \"%s\", close %d\n",
               file == path ? "uevent" : file, n, text, c);
        failed |= fd < 0 || n <= 0 || c != 0;
    }

    // Poll: error and priority before the first read, plain after it, and again after a
    // change notification.
    s32 fd = user_call(&w, 5, path, nullptr, nullptr, STR, 0);
    IMAGE_CHECK(fd >= 0);
    unsigned before = poll_fd(&w, fd);
    s32 n = user_call(&w, 3, nullptr, nullptr, nullptr, u32(fd), BUF, 0x100);
    unsigned after = poll_fd(&w, fd);
    kernfs_node *uevent = kernfs_walk_and_get_ns(sysfs_root_kn, path + 5, nullptr);
    if (uevent)
        kernfs_notify(uevent);
    unsigned notified = poll_fd(&w, fd);
    kernfs_put(uevent);
    user_call(&w, 6, nullptr, nullptr, nullptr, u32(fd), 0);
    printk(KERN_INFO "image-test: sysfs_mount poll uevent: 0x%x, read %d, 0x%x, notified 0x%x\n", before, n, after,
           notified);
    failed |= before != 0x14f || after != 0x145 || notified != 0x14f;

    // The refusals, and a walk of the tree before and after them.
    struct {
        const char *name;
        u32 nr;
        const char *s1, *s2;
        u32 a4, a5, a6;
        s32 want;
    } refusals[] = {
        {"open(drivers_probe, read)", 5, "/sys/bus/platform/drivers_probe", nullptr, 0, 0, 0, -EACCES},
        {"mkdir(/sys/kernel/x)", 39, "/sys/kernel/x", nullptr, 0755, 0, 0, -EPERM},
        {"rmdir(/sys/kernel/slab)", 40, "/sys/kernel/slab", nullptr, 0, 0, 0, -EPERM},
        {"rename(/sys/kernel/slab, /sys/kernel/s2)", 38, "/sys/kernel/slab", "/sys/kernel/s2", STR2, 0, 0, -EPERM},
        {"setxattr(object_size, user.a)", 209, "/sys/kernel/slab/kmalloc-64/object_size", "user.a", STR2, STR3, 1,
         -EOPNOTSUPP},
    };
    kernfs_node *slab = kernfs_walk_and_get_ns(sysfs_root_kn, "kernel/slab", nullptr);
    unsigned long rev = slab ? slab->dir.rev : 0;
    for (auto &c : refusals) {
        s32 got = user_call(&w, c.nr, c.s1, c.s2, "v", STR, c.a4, c.a5, c.a6);
        printk(KERN_INFO "image-test: sysfs_mount %s: %d\n", c.name, got);
        failed |= got != c.want;
    }
    kernfs_node *still = kernfs_walk_and_get_ns(sysfs_root_kn, "kernel/slab", nullptr);
    printk(KERN_INFO "image-test: sysfs_mount tree unchanged: %s\n",
           still && still == slab && still->dir.rev == rev ? "yes" : "no");
    failed |= !still || still != slab || still->dir.rev != rev;
    kernfs_put(still);
    kernfs_put(slab);

    r = user_call(&w, 52, "/sys", nullptr, nullptr, STR, 0);
    printk(KERN_INFO "image-test: sysfs_mount umount(/sys): %d\n", r);
    failed |= r != 0;
    user_world_end(&w);
    (void)rootmnt;
    return failed;
}

IMAGE_TEST(sysfs_mount) { return image_run_with_workqueues(sysfs_mount_body); }

// Guest instructions of an open, a read and a close of a sysfs attribute by a user program,
// less three runs of the sc probe with getpid (the probe's own entry and exit).
static int sysfs_bench_body()
{
    constexpr unsigned ROUNDS = 200;
    IMAGE_CHECK(populate() == 0);
    vfsmount *rootmnt = nullptr;
    IMAGE_CHECK(make_root(&rootmnt) == 0);
    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    IMAGE_CHECK(user_call(&w, 21, "sysfs", "/sys", "sysfs", STR, STR2, STR3, 0) == 0);
    const char *file = "/sys/kernel/slab/kmalloc-64/object_size";
    u64 t0 = get_tb();
    for (unsigned i = 0; i < ROUNDS; i++) {
        s32 fd = user_call(&w, 5, file, nullptr, nullptr, STR, 0);
        IMAGE_CHECK(fd >= 0);
        IMAGE_CHECK(user_call(&w, 3, nullptr, nullptr, nullptr, u32(fd), BUF, 0x100) == 3);
        IMAGE_CHECK(user_call(&w, 6, nullptr, nullptr, nullptr, u32(fd), 0) == 0);
    }
    u64 calls = get_tb() - t0;
    t0 = get_tb();
    for (unsigned i = 0; i < 3 * ROUNDS; i++)
        user_call(&w, 20, nullptr, nullptr, nullptr, 0, 0);
    u64 probe = get_tb() - t0;
    u64 ipt = sim::cpu_table.instructions_per_tick;
    printk(KERN_INFO "bench: sysfs open, read and close of an attribute from user mode: %lu guest instructions "
                     "(sc probe with getpid: %lu per call)\n",
           (unsigned long)((calls > probe ? calls - probe : 0) * ipt / ROUNDS),
           (unsigned long)(probe * ipt / (3 * ROUNDS)));
    IMAGE_CHECK(user_call(&w, 52, "/sys", nullptr, nullptr, STR, 0) == 0);
    user_world_end(&w);
    return 0;
}

IMAGE_TEST(sysfs_bench) { return image_run_with_workqueues(sysfs_bench_body); }

} // namespace vorel

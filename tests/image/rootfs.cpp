// The initial root on the console: "rootfs_list" runs the unpacking step (the built-in archive,
// then the RAM disk wiisim's --initrd placed), waits for it, and prints every entry of the root
// in path order (the names of each directory sorted, a directory before what it holds), one
// "rootfs: /PATH TYPE MODE UID GID SIZE MTIME" line each: type d, -, l, c, b or p, the mode in
// octal, links followed by " -> TARGET", devices by " MAJOR:MINOR".  "rootfs_initrd" does the
// same unpacking, mounts sysfs on /sys and prints the mode, size and FNV-1a hash of
// /sys/firmware/initrd ("rootfs: initrd MODE SIZE HASH", "rootfs: initrd absent" without it).
// "rootfs_bench" unpacks the RAM disk alone and prints the guest instructions it took.
#include "image_test.h"
#include "wq_online.h"

#include <asm/time.h>
#include <vorel/blkdev.h>
#include <vorel/delayed_call.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/init_syscalls.h>
#include <vorel/initramfs.h>
#include <vorel/namei.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/utility.h>
#include <vorel/of_fdt.h>
#include <uapi/vorel/fcntl.h>

#include "sim/machine/machine_table.h"

namespace vorel {

namespace {

constexpr int ROOTFS_MAX_NAMES = 512;

struct rootfs_names {
    dir_context ctx;
    char *names[ROOTFS_MAX_NAMES];
    int n;
    bool overflow;
};

bool rootfs_names_actor(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
    auto *l = container_of(ctx, rootfs_names, ctx);
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
        return true;
    if (l->n == ROOTFS_MAX_NAMES) {
        l->overflow = true;
        return false;
    }
    char *copy = static_cast<char *>(kmalloc(size_t(len) + 1, GFP_KERNEL));
    if (!copy) {
        l->overflow = true;
        return false;
    }
    memcpy(copy, name, size_t(len));
    copy[len] = '\0';
    l->names[l->n++] = copy;
    return true;
}

char rootfs_type(u16 mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return 'd';
    case S_IFLNK:
        return 'l';
    case S_IFCHR:
        return 'c';
    case S_IFBLK:
        return 'b';
    case S_IFIFO:
        return 'p';
    case S_IFSOCK:
        return 's';
    default:
        return '-';
    }
}

// Prints the entries below the directory at path (length len in the buffer of PATH_MAX + 1).
int rootfs_list_dir(char *path, size_t len)
{
    struct file *dir = filp_open(len ? path : "/", O_RDONLY | O_DIRECTORY, 0);
    IMAGE_CHECK(!IS_ERR(dir));
    auto *l = static_cast<rootfs_names *>(kzalloc(sizeof(rootfs_names), GFP_KERNEL));
    IMAGE_CHECK(l);
    l->ctx.actor = rootfs_names_actor;
    int err = 0;
    int before;
    do {
        before = l->n;
        err = iterate_dir(dir, &l->ctx);
    } while (!err && !l->overflow && l->n != before);
    fput(dir);
    IMAGE_CHECK(!err && !l->overflow);
    // Sorted names: the listing's order is the path order, whatever the directory's.
    for (int i = 1; i < l->n; i++)
        for (int j = i; j > 0 && strcmp(l->names[j - 1], l->names[j]) > 0; j--)
            swap(l->names[j - 1], l->names[j]);
    int ret = 0;
    for (int i = 0; i < l->n && !ret; i++) {
        size_t nl = strlen(l->names[i]);
        if (len + 1 + nl > PATH_MAX) {
            printk(KERN_ERR "rootfs: path too long below %s\n", path);
            ret = 1;
            break;
        }
        path[len] = '/';
        memcpy(path + len + 1, l->names[i], nl + 1);
        stat_attrs st;
        if (init_stat(path, &st, AT_SYMLINK_NOFOLLOW)) {
            printk(KERN_ERR "rootfs: %s: stat failed\n", path);
            ret = 1;
            break;
        }
        // One buffer for every level: the line is printed before the walk goes down.
        static constinit char extra[PATH_MAX + 8];
        extra[0] = '\0';
        if (S_ISLNK(st.mode)) {
            struct path p;
            if (!kern_path(path, 0, &p)) {
                delayed_call done = {};
                const char *target = vfs_get_link(p.dentry, &done);
                if (!IS_ERR(target))
                    snprintf(extra, sizeof(extra), " -> %s", target);
                do_delayed_call(&done);
                path_put(&p);
            }
        } else if (S_ISCHR(st.mode) || S_ISBLK(st.mode)) {
            snprintf(extra, sizeof(extra), " %u:%u", MAJOR(st.rdev), MINOR(st.rdev));
        }
        printk(KERN_INFO "rootfs: %s %c %o %u %u %lld %lld%s\n", path, rootfs_type(st.mode), unsigned(st.mode & 07777),
               unsigned(st.uid), unsigned(st.gid), (long long)st.size, (long long)st.mtime.tv_sec, extra);
        if (S_ISDIR(st.mode))
            ret = rootfs_list_dir(path, len + 1 + nl);
        path[len] = '\0';
    }
    for (int i = 0; i < l->n; i++)
        kfree(l->names[i]);
    kfree(l);
    return ret;
}

int rootfs_list_body()
{
    populate_rootfs();
    wait_for_initramfs();
    char *path = static_cast<char *>(kzalloc(PATH_MAX + 1, GFP_KERNEL));
    IMAGE_CHECK(path);
    int ret = rootfs_list_dir(path, 0);
    kfree(path);
    printk(KERN_INFO "rootfs: listed\n");
    return ret;
}

int rootfs_initrd_body()
{
    // The firmware directory comes with the driver core's start-up, which process 1 runs in
    // the product before the initcalls.
    IMAGE_CHECK(firmware_kobj || firmware_init() == 0);
    populate_rootfs();
    wait_for_initramfs();
    IMAGE_CHECK(init_mkdir("/sys", 0755) == 0);
    IMAGE_CHECK(init_mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0);
    stat_attrs st;
    if (init_stat("/sys/firmware/initrd", &st, 0)) {
        printk(KERN_INFO "rootfs: initrd absent\n");
        return 0;
    }
    struct file *f = filp_open("/sys/firmware/initrd", O_RDONLY, 0);
    IMAGE_CHECK(!IS_ERR(f));
    static constinit char buf[4096];
    u32 hash = 2166136261u;
    long long total = 0;
    loff_t pos = 0;
    for (;;) {
        ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
        IMAGE_CHECK(n >= 0);
        if (!n)
            break;
        for (ssize_t i = 0; i < n; i++)
            hash = (hash ^ u8(buf[i])) * 16777619u;
        total += n;
    }
    fput(f);
    printk(KERN_INFO "rootfs: initrd %o %lld %lld %08x\n", unsigned(st.mode & 07777), (long long)st.size, total, hash);
    return 0;
}

// The RAM disk unpacked into the root by itself, timed by the time base.
int rootfs_bench_body()
{
    IMAGE_CHECK(initrd_start && initrd_end > initrd_start);
    unsigned long len = initrd_end - initrd_start;
    u64 t0 = get_tb();
    const char *err = unpack_to_rootfs(reinterpret_cast<char *>(initrd_start), len);
    u64 ticks = get_tb() - t0;
    IMAGE_CHECK(!err);
    u64 instructions = ticks * sim::cpu_table.instructions_per_tick;
    printk(KERN_INFO "bench: initramfs unpack of %lu archive bytes: %llu guest instructions\n", len,
           (unsigned long long)instructions);
    return 0;
}

} // namespace

IMAGE_TEST(rootfs_initrd) { return image_run_with_workqueues(rootfs_initrd_body); }
IMAGE_TEST(rootfs_bench) { return image_run_with_workqueues(rootfs_bench_body); }
IMAGE_TEST(rootfs_list) { return image_run_with_workqueues(rootfs_list_body); }

} // namespace vorel

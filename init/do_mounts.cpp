// Mounting the real root at start-up: the root options, waiting for the root device, trying the
// file-system types in turn (read-write, then read-only), and switching process 1 into the new
// root.  Also the choice of tmpfs or ramfs for the in-memory root.
#include <vorel/async.h>
#include <vorel/blkdev.h>
#include <vorel/cmdline.h>
#include <vorel/delay.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/fs_struct.h>
#include <vorel/gfp.h>
#include <vorel/init.h>
#include <vorel/init_syscalls.h>
#include <vorel/kstrtox.h>
#include <vorel/namei.h>
#include <vorel/of_fdt.h>
#include <asm/layout.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/ramfs.h>
#include <vorel/sched.h>
#include <vorel/shmem_fs.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/task_work.h>
#include <vorel/timekeeping.h>
#include <uapi/vorel/stat.h>

namespace vorel {

// Takes start-up from the in-memory root to the real one. Option handlers leave their results in
// the static variables below; prepare_namespace later turns the root name into a number in
// root_dev, waits for the device if asked and calls mount_root. That picks a route by the number,
// and do_mount_root, which both mounting routes end in, mounts on /root and moves the working
// directory there. The closing pivot works on that working directory, so it counts on the mount
// having gone before.
constexpr unsigned long MS_RDONLY = 0x1;
constexpr unsigned long MS_SILENT = 0x8000;
constexpr u32 Root_Generic = 0xfd, Root_CIFS = 0xfe, Root_NFS = 0xff;
constexpr u32 Root_RAM0 = MKDEV(1, 0);

constinit char root_device_name[64] = {};
constinit char *root_fs_names = nullptr;
static constinit char *root_mount_data = nullptr;
constinit unsigned long root_mount_flags = MS_RDONLY | MS_SILENT;
static constinit unsigned root_delay = 0;
// Zero means no waiting, a negative value waits without limit, and a positive one is a limit in
// milliseconds.
constinit int root_wait = 0;
// Zero stands for a root with no number yet: prepare_namespace may then wait for it, and
// mount_root may try types that need no device.
constinit u32 root_dev = 0;
constinit int mount_initrd = 1;
constinit bool rootfs_is_tmpfs = false;

static int root_dev_setup(char *line)
{
    strscpy(root_device_name, line, sizeof(root_device_name));
    return 1;
}
__setup("root=", root_dev_setup);

static int fs_names_setup(char *str)
{
    // The pointer is kept and not the text, so the option string must still be there when the root
    // is mounted; the same holds for rootflags=.
    root_fs_names = str;
    return 1;
}

static int root_data_setup(char *str)
{
    root_mount_data = str;
    return 1;
}

static int root_delay_setup(char *str)
{
    unsigned v;
    if (!kstrtouint(str, 0, &v))
        root_delay = v;
    return 1;
}

static int rootwait_setup(char *str)
{
    // Text after the word makes the handler decline with 0, so a longer word that starts the same
    // way does not switch waiting on.
    if (*str)
        return 0;
    root_wait = -1;
    return 1;
}

static int rootwait_timeout_setup(char *str)
{
    int sec;
    if (kstrtoint(str, 0, &sec) || sec < 0) {
        pr_warn("ignoring invalid rootwait value\n");
        root_wait = -1;
        return 1;
    }
    // The limit is 2147483 seconds: times 1000 that is 2147483000, which still fits an int, while
    // 2147484 would overflow the product below.
    if (sec > 0x7fffffff / 1000) {
        pr_warn("ignoring excessive rootwait value\n");
        root_wait = -1;
        return 1;
    }
    root_wait = sec * 1000;
    return 1;
}

static int readonly(char *str)
{
    if (*str)
        return 0;
    root_mount_flags |= MS_RDONLY;
    return 1;
}

static int readwrite(char *str)
{
    if (*str)
        return 0;
    root_mount_flags &= ~MS_RDONLY;
    return 1;
}

static int no_initrd(char *)
{
    pr_warn("noinitrd option is deprecated and will be removed soon\n");
    mount_initrd = 0;
    return 1;
}

// "initrd=start[,size]" and "initrdmem=": where a RAM disk lies in physical memory.
static int early_initrdmem(char *p)
{
    phys_addr_t start = memparse(p, &p);
    // Both values are stored together or not at all: initrd=0x48000000,8M gives start 0x48000000
    // and size 0x800000, while a missing or zero size leaves the earlier setting in place.
    if (p && *p == ',') {
        unsigned long long size = memparse(p + 1, &p);
        if (size) {
            phys_initrd_start = start;
            phys_initrd_size = size;
        }
    }
    return 0;
}

static int early_initrd(char *p) { return early_initrdmem(p); }

// The table order of the root options: rootdelay=, rootfstype=, rootflags=, rootwait=, rootwait,
// root=, rw, ro, initrd, initrdmem, noinitrd.
__setup("rootdelay=", root_delay_setup);
__setup("rootfstype=", fs_names_setup);
__setup("rootflags=", root_data_setup);
__setup("rootwait=", rootwait_timeout_setup);
__setup("rootwait", rootwait_setup);
__setup("rw", readwrite);
__setup("ro", readonly);
early_param("initrd", early_initrd);
early_param("initrdmem", early_initrdmem);
__setup("noinitrd", no_initrd);

// The in-memory root is tmpfs unless the options name another root.
void init_rootfs()
{
    // With rootfstype= given, the list alone decides and root= is not looked at: ext4,tmpfs picks
    // tmpfs. Without it, tmpfs is picked when root= is absent or empty.
    if (!root_fs_names ? !root_device_name[0] : strstr(root_fs_names, "tmpfs") != nullptr)
        rootfs_is_tmpfs = true;
}

// The in-memory root: an instance of tmpfs or ramfs, as init_rootfs chose.
int rootfs_init_fs_context(fs_context *fc)
{
    if (rootfs_is_tmpfs)
        return shmem_fs_type.init_fs_context(fc);
    return ramfs_fs_type.init_fs_context(fc);
}

constinit fs_type rootfs_fs_type = {
    .name = "rootfs",
    .init_fs_context = rootfs_init_fs_context,
    .kill_sb = kill_anon_super,
};

// Copies rootfstype= into the page and cuts it at the commas, so root_fs_names must not be null.
// Empty names are counted too: ext4,,xfs gives 3, and an empty option gives 1. The loops that
// mount skip them.
int split_fs_names(char *page, size_t size)
{
    int count = 1;
    char *p = page;
    strscpy(p, root_fs_names, size);
    while (*p++) {
        if (p[-1] == ',') {
            p[-1] = '\0';
            count++;
        }
    }
    return count;
}

// Returns what init_mount gave; on 0 it has also moved the working directory into the new root,
// which prepare_namespace relies on.
int do_mount_root(const char *name, const char *fs, unsigned long flags, const void *data)
{
    char *data_page = nullptr;
    if (data) {
        data_page = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
        if (!data_page)
            return -ENOMEM;
        strscpy(data_page, static_cast<const char *>(data), PAGE_SIZE);
    }
    int ret = init_mount(name, "/root", fs, flags, data_page);
    if (!ret) {
        init_chdir("/root");
        // The root device is the one the mounted file system reports.
        path pwd;
        get_fs_pwd(current->fs, &pwd);
        super_block *sb = pwd.dentry->d_sb;
        // This replaces the number prepare_namespace looked up; the super block is read before
        // path_put gives up the reference.
        root_dev = sb->s_dev;
        pr_info("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", sb->s_type->name,
                (sb->s_flags & SBF_RDONLY) ? " readonly" : "", MAJOR(root_dev), MINOR(root_dev));
        path_put(&pwd);
    }
    if (data_page)
        free_pages(reinterpret_cast<unsigned long>(data_page), 0);
    return ret;
}

// The names to try, zero-terminated one after another in the page; their number.
static int root_type_list(char *page)
{
    if (root_fs_names)
        return split_fs_names(page, PAGE_SIZE);
    return list_bdev_fs_names(page, PAGE_SIZE);
}

// Returns after a successful mount and otherwise panics, so callers need no error path. With rw
// and the list ext4,xfs it tries both writable, then both read-only; when flags already hold
// MS_RDONLY there is one pass.
void mount_root_generic(const char *name, const char *pretty_name, unsigned long flags)
{
    char *fs_names = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
    char b[32];
    if (!fs_names)
        panic("VFS: no memory for the list of root file-system types");
    snprintf(b, sizeof(b), "unknown-block(%u,%u)", MAJOR(root_dev), MINOR(root_dev));
    int num_fs = root_type_list(fs_names);
    for (;;) {
        const char *p = fs_names;
        for (int i = 0; i < num_fs; i++, p += strlen(p) + 1) {
            if (!*p)
                continue;
            int err = do_mount_root(name, p, flags, root_mount_data);
            if (!err) {
                free_pages(reinterpret_cast<unsigned long>(fs_names), 0);
                return;
            }
            // These three errors say that this type does not take the device in this way, so the
            // next one gets its turn. Another error ends the search at once.
            if (err == -EACCES || err == -EINVAL || err == -EROFS) {
                // Closes what the failed attempt left open before the next type (a type that
                // refuses writing is tried again read-only after the others).
                flush_delayed_fput();
                task_work_run();
                continue;
            }
            printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", pretty_name, b, err);
            printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
            printk_all_partitions();
            if (root_fs_names)
                num_fs = list_bdev_fs_names(fs_names, PAGE_SIZE);
            if (!num_fs) {
                pr_err("Can't find any bdev filesystem to be used for mount!\n");
            } else {
                pr_err("List of all bdev filesystems:\n");
                const char *q = fs_names;
                for (int k = 0; k < num_fs; k++, q += strlen(q) + 1)
                    printk(KERN_CONT " %s", q);
                printk(KERN_CONT "\n");
            }
            panic("VFS: Unable to mount root fs on %s", b);
        }
        if (flags & MS_RDONLY)
            break;
        flags |= MS_RDONLY;
    }
    printk("List of all partitions:\n");
    printk_all_partitions();
    printk("No filesystem could mount root, tried: ");
    const char *p = fs_names;
    for (int i = 0; i < num_fs; i++, p += strlen(p) + 1)
        printk(KERN_CONT " %s", p);
    printk(KERN_CONT "\n");
    panic("VFS: Unable to mount root fs on \"%s\" or %s", pretty_name, b);
}

// File systems that need no device: the first registered one that mounts the name.
static bool mount_nodev_root(const char *root_device_name)
{
    char *fs_names = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
    if (!fs_names)
        return false;
    bool mounted = false;
    int num_fs = split_fs_names(fs_names, PAGE_SIZE);
    const char *fstype = fs_names;
    for (int i = 0; i < num_fs && !mounted; i++, fstype += strlen(fstype) + 1) {
        if (!*fstype)
            continue;
        fs_type *fs = get_fs_type(fstype);
        if (!fs)
            continue;
        // The flag is read before put_filesystem drops the reference that get_fs_type took.
        bool nodev = !(fs->fs_flags & FS_REQUIRES_DEV);
        put_filesystem(fs);
        // There is no second, read-only pass here; after a failure mount_root goes on with
        // /dev/root.
        if (nodev && !do_mount_root(root_device_name, fstype, root_mount_flags, root_mount_data))
            mounted = true;
    }
    free_pages(reinterpret_cast<unsigned long>(fs_names), 0);
    return mounted;
}

static int create_dev(const char *name, u32 dev)
{
    // An old node of that name would make init_mknod fail.
    init_unlink(name);
    // The node number: minor low 8 bits, major bits 8-19, minor high bits from bit 20.
    unsigned ma = MAJOR(dev), mi = MINOR(dev);
    // Major 259 with minor 300 (0x103 and 0x12c) gives 0x2c, 0x10300 and 0x100000, together
    // 0x11032c; major 8 with minor 1 gives 0x801.
    unsigned nr = (mi & 0xff) | (ma & 0xfff) << 8 | (mi & ~0xffu) << 12;
    return init_mknod(name, S_IFBLK | 0600, nr);
}

void mount_root(char *root_device_name)
{
    switch (root_dev) {
    case Root_NFS:
    case Root_CIFS:
        // No network root is built.
        return;
    case Root_Generic:
        mount_root_generic(root_device_name, root_device_name, root_mount_flags);
        return;
    case 0:
        // Without a number, both root= and rootfstype= are needed to try a mount by name; if that
        // fails, the default case still makes its attempt with number 0.
        if (root_device_name[0] && root_fs_names && mount_nodev_root(root_device_name))
            return;
        fallthrough;
    default: {
        int err = create_dev("/dev/root", root_dev);
        if (err < 0)
            pr_emerg("Failed to create /dev/root: %d\n", err);
        mount_root_generic("/dev/root", root_device_name, root_mount_flags);
    }
    }
}

void initrd_load()
{
    if (mount_initrd)
        create_dev("/dev/ram", Root_RAM0);
    init_unlink("/initrd.image");
}

// Polls with pauses of 5 milliseconds until probing is done and the name resolves, which fills
// root_dev. On a timeout it returns with no sign to the caller, and mount_root goes on with
// root_dev as it stands.
static void wait_for_root(char *root_device_name)
{
    pr_info("Waiting for root device %s...\n", root_device_name);
    // Milliseconds become nanoseconds; 5 seconds are 5000000000, more than 32 bits hold, hence the
    // s64. With root_wait at -1 this end lies in the past, but the test below ignores it.
    ktime_t end = ktime_get_raw() + s64(root_wait) * 1000000;
    for (;;) {
        if (driver_probe_done() && !early_lookup_bdev(root_device_name, &root_dev))
            break;
        msleep(5);
        if (root_wait > 0 && ktime_after(ktime_get_raw(), end))
            break;
    }
}

void prepare_namespace()
{
    if (root_delay) {
        pr_info("Waiting %d sec before mounting root device...\n", int(root_delay));
        msleep(root_delay * 1000);
    }
    wait_for_device_probe();

    if (root_device_name[0]) {
        if (!strncmp(root_device_name, "mtd", 3) || !strncmp(root_device_name, "ubi", 3)) {
            root_dev = Root_Generic;
        } else if (!strcmp(root_device_name, "/dev/nfs")) {
            root_dev = Root_NFS;
        } else if (!strcmp(root_device_name, "/dev/cifs")) {
            root_dev = Root_CIFS;
        } else if (!strcmp(root_device_name, "/dev/ram")) {
            root_dev = Root_RAM0;
        } else {
            int err = early_lookup_bdev(root_device_name, &root_dev);
            if (err) {
                root_dev = 0;
                // -EINVAL marks a name that cannot become valid later, so waiting for it would not
                // end.
                if (err == -EINVAL && root_wait) {
                    pr_err("Disabling rootwait; root= is invalid.\n");
                    root_wait = 0;
                }
            }
        }
    }

    initrd_load();

    if (root_wait && !root_dev) {
        wait_for_root(root_device_name);
        async_synchronize_full();
    }

    mount_root(root_device_name);

    devtmpfs_mount();
    // Both paths are the working directory, the new root: the old root ends up mounted on top of
    // it, and unmounting the same path then takes the old one away, detached because it may still
    // be in use.
    if (init_pivot_root(".", ".")) {
        pr_err("VFS: Failed to pivot into new rootfs\n");
        return;
    }
    if (init_umount(".", MNT_DETACH)) {
        pr_err("VFS: Failed to unmount old rootfs\n");
        return;
    }
    pr_info("VFS: Pivoted into new rootfs\n");
}

} // namespace vorel

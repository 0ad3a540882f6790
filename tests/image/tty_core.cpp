// The terminal core on the console: the routine brings the core up as the start-up does (the
// class, n_tty and n_null, the fixed nodes), registers a test terminal driver "ttyI" and a
// console whose device operation names its line 0, opens /dev/console (5, 1) through the VFS
// on an internal ramfs mount, writes "tty: hello\n" and checks what the driver received, feeds
// a typed line with an erase through the port's flip buffers and reads the edited line and
// checks its echo, closes the file and finds the line released; each step is printed as a
// "tty: " line.  tty_bench counts the guest instructions per byte of 64-byte writes through
// /dev/console to the test driver.
#include "image_test.h"
#include "tty_image.h"
#include "wq_online.h"

#include <asm/time.h>
#include <vorel/blkdev.h>
#include <vorel/console.h>
#include <vorel/dcache.h>
#include <vorel/device.h>
#include <vorel/kobject.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/ramfs.h>
#include <vorel/string.h>
#include <vorel/tty.h>
#include <vorel/tty_flip.h>
#include <vorel/tty_port.h>
#include <uapi/vorel/fcntl.h>

#include "sim/machine/machine_table.h"

namespace vorel {

namespace {

constexpr size_t TTY_CAPTURE = 256;
constinit char tty_got[TTY_CAPTURE] = {};
constinit size_t tty_got_len = 0;
constinit bool tty_capture_on = true;
constinit tty_port tty_image_port = {};
constinit tty_driver *tty_image_driver = nullptr;
constinit bool tty_core_up = false;

ssize_t timg_write(tty_struct *, const u8 *buf, size_t count)
{
    if (tty_capture_on) {
        size_t n = min(count, TTY_CAPTURE - tty_got_len);
        memcpy(tty_got + tty_got_len, buf, n);
        tty_got_len += n;
    }
    return ssize_t(count);
}
unsigned timg_write_room(tty_struct *) { return 4096; }
int timg_open(tty_struct *, struct file *) { return 0; }

constexpr tty_operations timg_ops = {
    .lookup = nullptr, .install = nullptr, .remove = nullptr, .open = timg_open, .close = nullptr,
    .shutdown = nullptr, .cleanup = nullptr, .write = timg_write, .put_char = nullptr, .flush_chars = nullptr,
    .write_room = timg_write_room,
};

void timg_console_write(console *, const char *, unsigned) {}
tty_driver *timg_console_device(console *, int *index)
{
    *index = 0;
    return tty_image_driver;
}
constinit console timg_console = {
    .name = "ttyI",
    .write = timg_console_write,
    .read = nullptr,
    .device = timg_console_device,
    .unblank = nullptr,
    .setup = nullptr,
    .exit = nullptr,
    .match = nullptr,
    .flags = CON_ENABLED,
    .index = 0,
};

} // namespace

// The core's start-up (postcore, device and fs levels), which the test image does not run.
int tty_image_up()
{
    if (tty_core_up)
        return 0;
    // The driver core as the start-up makes it before the initcalls.
    if (!kernel_kobj)
        ksysfs_init();
    if (!devices_kset)
        driver_init();
    int err = tty_class_init();
    if (!err)
        err = n_tty_init();
    if (!err)
        err = n_null_init();
    if (!err)
        err = tty_init();
    tty_core_up = !err;
    return err;
}

namespace {

int tty_image_driver_up()
{
    tty_driver *d = tty_alloc_driver(1, TTY_DRIVER_REAL_RAW);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    d->driver_name = "image";
    d->name = "ttyI";
    d->major = 240;
    d->minor_start = 0;
    d->type = TTY_DRIVER_TYPE_SERIAL;
    d->init_termios = tty_std_termios;
    tty_set_operations(d, &timg_ops);
    tty_port_init(&tty_image_port);
    tty_port_link_device(&tty_image_port, d, 0);
    int err = tty_register_driver(d);
    if (err) {
        tty_driver_kref_put(d);
        return err;
    }
    tty_image_driver = d;
    // The early console keeps printing the routine's lines.
    bool keep = keep_bootcon;
    keep_bootcon = true;
    register_console(&timg_console);
    keep_bootcon = keep;
    return 0;
}

void tty_image_driver_down()
{
    unregister_console(&timg_console);
    tty_unregister_driver(tty_image_driver);
    tty_driver_kref_put(tty_image_driver);
    tty_port_destroy(&tty_image_port);
    tty_image_driver = nullptr;
}

} // namespace

struct file *tty_open_console(vfsmount *mnt)
{
    const char *n = "console";
    hashed_name q = {u32(strlen(n)), 0, reinterpret_cast<const unsigned char *>(n)};
    dentry *d = start_creating_noperm(mnt->mnt_root, &q);
    if (IS_ERR(d))
        return ERR_CAST<struct file>(d);
    int err = vfs_mknod(&nop_mnt_idmap, mnt->mnt_root->d_inode, d, S_IFCHR | 0600, MKDEV(5, 1), nullptr);
    end_dirop(d);
    if (err)
        return ERR_PTR<struct file>(err);
    path root = {mnt, mnt->mnt_root};
    return file_open_root(&root, n, O_RDWR, 0);
}

namespace {

int tty_core_body()
{
    IMAGE_CHECK(tty_image_up() == 0);
    printk(KERN_INFO "tty: core up\n");
    IMAGE_CHECK(tty_image_driver_up() == 0);
    printk(KERN_INFO "tty: registered driver ttyI at %d:%d\n", tty_image_driver->major, tty_image_driver->minor_start);
    vfsmount *mnt = kern_mount(&ramfs_fs_type);
    IMAGE_CHECK(!IS_ERR(mnt));
    struct file *f = tty_open_console(mnt);
    IMAGE_CHECK(!IS_ERR(f));
    tty_struct *tty = file_tty(f);
    printk(KERN_INFO "tty: opened /dev/console: %s\n", tty_name(tty));
    IMAGE_CHECK(tty_image_driver->ttys[0] == tty);

    tty_got_len = 0;
    loff_t pos = 0;
    ssize_t n = kernel_write(f, "tty: hello\n", 11, &pos);
    printk(KERN_INFO "tty: wrote %d bytes\n", int(n));
    IMAGE_CHECK(n == 11);
    IMAGE_CHECK(tty_got_len == 12 && memcmp(tty_got, "tty: hello\r\n", 12) == 0);
    printk(KERN_INFO "tty: driver received %d bytes: \"tty: hello\\r\\n\"\n", int(tty_got_len));

    // A line typed with an erase: the driver's receive path feeds the flip buffers, n_tty
    // edits and echoes it, the read gets the edited line.
    tty_got_len = 0;
    static const u8 typed[] = {'a', 'b', 'c', 0x7f, 'd', '\n'};
    IMAGE_CHECK(tty_insert_flip_string(&tty_image_port, typed, sizeof typed) == sizeof typed);
    tty_flip_buffer_push(&tty_image_port);
    tty_buffer_flush_work(&tty_image_port);
    char buf[16];
    pos = 0;
    ssize_t r = kernel_read(f, buf, sizeof buf, &pos);
    IMAGE_CHECK(r == 4 && memcmp(buf, "abd\n", 4) == 0);
    printk(KERN_INFO "tty: read %d bytes: \"abd\\n\"\n", int(r));
    IMAGE_CHECK(tty_got_len == 9 && memcmp(tty_got, "abc\b \bd\r\n", 9) == 0);
    printk(KERN_INFO "tty: echoed %d bytes: \"abc\\b \\bd\\r\\n\"\n", int(tty_got_len));

    __fput_sync(f);
    flush_workqueue(system_wq);
    printk(KERN_INFO "tty: closed, line %s\n", tty_image_driver->ttys[0] ? "still open" : "released");
    IMAGE_CHECK(tty_image_driver->ttys[0] == nullptr);
    kern_unmount(mnt);
    tty_image_driver_down();
    return 0;
}

constexpr unsigned BENCH_ROUNDS = 500;
constexpr size_t BENCH_BYTES = 64;
constinit char tty_bench_buf[BENCH_BYTES] = {};

int tty_bench_body()
{
    IMAGE_CHECK(tty_image_up() == 0);
    IMAGE_CHECK(tty_image_driver_up() == 0);
    vfsmount *mnt = kern_mount(&ramfs_fs_type);
    IMAGE_CHECK(!IS_ERR(mnt));
    struct file *f = tty_open_console(mnt);
    IMAGE_CHECK(!IS_ERR(f));
    memset(tty_bench_buf, 'x', sizeof tty_bench_buf);
    tty_capture_on = false;
    loff_t pos = 0;
    IMAGE_CHECK(kernel_write(f, tty_bench_buf, BENCH_BYTES, &pos) == ssize_t(BENCH_BYTES));
    u64 t0 = get_tb();
    for (unsigned i = 0; i < BENCH_ROUNDS; i++)
        IMAGE_CHECK(kernel_write(f, tty_bench_buf, BENCH_BYTES, &pos) == ssize_t(BENCH_BYTES));
    u64 ticks = get_tb() - t0;
    tty_capture_on = true;
    u64 per100 = ticks * sim::cpu_table.instructions_per_tick * 100 / (u64(BENCH_ROUNDS) * BENCH_BYTES);
    printk(KERN_INFO "bench: tty write of 64 bytes through /dev/console: %lu.%02lu guest instructions per byte\n",
           static_cast<unsigned long>(per100 / 100), static_cast<unsigned long>(per100 % 100));
    __fput_sync(f);
    flush_workqueue(system_wq);
    kern_unmount(mnt);
    tty_image_driver_down();
    return 0;
}

} // namespace

IMAGE_TEST(tty_core) { return image_run_with_workqueues(tty_core_body); }
IMAGE_TEST(tty_bench) { return image_run_with_workqueues(tty_bench_body); }

} // namespace vorel

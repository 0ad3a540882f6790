// The terminal tests' world: the terminal core brought up once as the start-up would (the
// class, the two disciplines, the fixed nodes), a test driver whose lines capture what they
// are given to write (with a room the test sets), a test discipline that records the chunks
// the core hands it, and character-device nodes on a ramfs mount opened through the VFS.
#pragma once

#include <string>
#include <vector>

#include <tests/fs/fs_env.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/user_memory.h>
#include <tests/shared/warn_capture.h>
#include <vorel/blkdev.h>
#include <vorel/cdev.h>
#include <vorel/console.h>
#include <vorel/cred.h>
#include <vorel/device.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/ramfs.h>
#include <vorel/string.h>
#include <vorel/tty.h>
#include <vorel/tty_flip.h>
#include <vorel/tty_port.h>
#include <uapi/vorel/fcntl.h>

namespace tty_test {

using namespace vorel;

// The core's start-up, once: what postcore, device and fs initcalls would do.  The last step is
// the terminal core's own start-up, or one that runs it in its place (the memory devices').
inline void core_up(int (*last)() = tty_init)
{
    static bool up = false;
    if (up)
        return;
    up = true;
    // The driver core as the start-up makes it before the initcalls.
    if (!kernel_kobj)
        ksysfs_init();
    if (!devices_kset)
        driver_init();
    if (!fasync_cache)
        ASSERT_EQ(fasync_init(), 0);
    ASSERT_EQ(tty_class_init(), 0);
    ASSERT_EQ(n_tty_init(), 0);
    ASSERT_EQ(n_null_init(), 0);
    ASSERT_EQ(last(), 0);
    // The virtual console's kernel console, registered at console initialisation, would back
    // /dev/console: these tests give /dev/console consoles of their own.
    for (console *c = console_list; c; c = c->next)
        if (std::string(c->name) == "tty") {
            unregister_console(c);
            break;
        }
}

// The test driver's lines: what each was given, how much it takes per write (room), and the
// opens and closes it saw.
constexpr unsigned TEST_LINES = 4;
struct test_line {
    tty_port port;
    std::string out;
    unsigned room = 1u << 20;
    int opens = 0, closes = 0;
    int open_result = 0;
};
inline test_line lines[TEST_LINES];

inline test_line *line_of(tty_struct *tty) { return &lines[tty->index]; }

inline int tdrv_open(tty_struct *tty, struct file *) { line_of(tty)->opens++; return line_of(tty)->open_result; }
inline void tdrv_close(tty_struct *tty, struct file *) { line_of(tty)->closes++; }
inline vorel::ssize_t tdrv_write(tty_struct *tty, const u8 *buf, size_t count)
{
    test_line *l = line_of(tty);
    size_t n = count < l->room ? count : l->room;
    l->out.append(reinterpret_cast<const char *>(buf), n);
    l->room -= unsigned(n);
    return vorel::ssize_t(n);
}
inline unsigned tdrv_write_room(tty_struct *tty) { return line_of(tty)->room; }

inline constexpr tty_operations tdrv_ops = {
    .lookup = nullptr, .install = nullptr, .remove = nullptr, .open = tdrv_open, .close = tdrv_close,
    .shutdown = nullptr, .cleanup = nullptr, .write = tdrv_write, .put_char = nullptr, .flush_chars = nullptr,
    .write_room = tdrv_write_room,
};

// A driver "ttyQ" of 4 lines at (4, 64), its ports linked.
inline tty_driver *make_driver(unsigned long flags = 0, const char *name = "ttyQ", int major = 4, int minor = 64)
{
    tty_driver *d = tty_alloc_driver(TEST_LINES, flags);
    if (IS_ERR(d))
        return d;
    d->driver_name = "test";
    d->name = name;
    d->major = major;
    d->minor_start = minor;
    d->type = TTY_DRIVER_TYPE_SERIAL;
    d->init_termios = tty_std_termios;
    tty_set_operations(d, &tdrv_ops);
    for (unsigned i = 0; i < TEST_LINES; i++) {
        lines[i].out.clear();
        lines[i].room = 1u << 20;
        lines[i].opens = lines[i].closes = 0;
        lines[i].open_result = 0;
        if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
            tty_port_init(&lines[i].port);
            tty_port_link_device(&lines[i].port, d, i);
        }
    }
    return d;
}

inline void drop_driver(tty_driver *d)
{
    tty_unregister_driver(d);
    tty_driver_kref_put(d);
    if (!(d->flags & TTY_DRIVER_DYNAMIC_ALLOC))
        for (auto &l : lines)
            tty_port_destroy(&l.port);
}

// The test discipline (number 20): records the size of every write and takes what a test says.
inline std::vector<size_t> chunks;
inline long extra_taken = 0; // added to each result (a discipline claiming more than it got)
inline vorel::ssize_t tld_write(tty_struct *, struct file *, const u8 *, size_t nr)
{
    chunks.push_back(nr);
    return vorel::ssize_t(nr) + extra_taken;
}
inline constexpr tty_ldisc_ops test_ldisc = {.name = "test", .num = 20, .write = tld_write};

// Character-device nodes on a ramfs mount.
struct node_dir {
    vfsmount *mnt;
    std::vector<dentry *> held;
    node_dir() : mnt(kern_mount(&ramfs_fs_type)) {}
    ~node_dir()
    {
        for (dentry *d : held)
            dput(d);
        kern_unmount(mnt);
    }
    dentry *mknod(const char *name, u32 dev)
    {
        dentry *root = mnt->mnt_root;
        hashed_name q = {u32(vorel::strlen(name)), 0, reinterpret_cast<const unsigned char *>(name)};
        dentry *d = start_creating_noperm(root, &q);
        if (IS_ERR(d))
            return d;
        int err = vfs_mknod(&nop_mnt_idmap, root->d_inode, d, S_IFCHR | 0666, dev, nullptr);
        if (!err)
            dget(d);
        end_dirop(d);
        if (err)
            return ERR_PTR<dentry>(err);
        held.push_back(d);
        return d;
    }
    struct file *open(dentry *d, int flags = O_RDWR)
    {
        path p = {mnt, d};
        return dentry_open(&p, flags, current_cred());
    }
};

inline void close_file(struct file *f) { __fput_sync(f); }

// Writes kernel bytes through the file's write path.
inline vorel::ssize_t write_k(struct file *f, const std::string &s)
{
    loff_t pos = 0;
    return kernel_write(f, s.data(), s.size(), &pos);
}

} // namespace tty_test

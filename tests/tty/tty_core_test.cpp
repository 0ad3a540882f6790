// The terminal core: driver allocation and registration (name lookup, the line-number check,
// unwinding at every failing step), the file side through the VFS (open, write through n_tty,
// read and ioctl refusals, release and the saved settings), the fixed nodes, exclusive and
// kernel opens, and a driver that leaves no port.
#include "tty_env.h"

#include <asm/alloc_fault.h>
#include <vorel/console.h>
#include <vorel/rcupdate.h>

using namespace tty_test;

namespace {

struct tty_core : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        fs_test::run([] { core_up(); });
    }
};

constexpr u32 Q(unsigned line) { return MKDEV(4, 64 + line); }

device *class_dev(u32 devt)
{
    return class_find_device(&tty_class, nullptr, &devt, device_match_devt);
}

bool numbers_free(u32 from, unsigned count)
{
    if (register_chrdev_region(from, count, "probe"))
        return false;
    unregister_chrdev_region(from, count);
    return true;
}

} // namespace

// Allocation refuses 0 lines and a numberless node of several lines; the arrays follow the
// flags; every allocation failure gives -ENOMEM and frees what was allocated.
TEST_F(tty_core, driver_allocation)
{
    struct alloc_case {
        unsigned lines;
        unsigned long flags;
        long err;
        bool ttys, ports;
    };
    constexpr alloc_case cases[] = {
        {0, 0, -EINVAL, false, false},
        {2, TTY_DRIVER_UNNUMBERED_NODE, -EINVAL, false, false},
        {1, TTY_DRIVER_UNNUMBERED_NODE, 0, true, true},
        {4, 0, 0, true, true},
        {4, TTY_DRIVER_DEVPTS_MEM, 0, false, true},
        {4, TTY_DRIVER_DYNAMIC_ALLOC, 0, true, false},
    };
    for (const auto &c : cases) {
        tty_driver *d = tty_alloc_driver(c.lines, c.flags);
        if (c.err) {
            EXPECT_EQ(PTR_ERR(d), c.err) << c.lines << " " << c.flags;
            continue;
        }
        ASSERT_FALSE(IS_ERR(d));
        EXPECT_EQ(d->ttys != nullptr, c.ttys);
        EXPECT_EQ(d->termios != nullptr, c.ttys);
        EXPECT_EQ(d->ports != nullptr, c.ports);
        EXPECT_NE(d->cdevs, nullptr);
        EXPECT_EQ(refcount_read(&d->kref), 1u);
        tty_driver_kref_put(d);
    }
    long live = hosted_alloc_faults.live_kmalloc;
    for (int n = 1; n <= 4; n++) {
        hosted_alloc_faults.fail_kmalloc_after = n;
        tty_driver *d = tty_alloc_driver(4, 0);
        hosted_alloc_faults.fail_kmalloc_after = 0;
        EXPECT_EQ(PTR_ERR(d), -ENOMEM) << n;
        EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live) << n;
    }
}

// A driver of 4 lines at (4, 64): its line devices, the name lookup, and the refused line 4.
TEST_F(tty_core, registration_and_name_lookup)
{
    fs_test::run([] {
        tty_driver *d = make_driver();
        ASSERT_EQ(tty_register_driver(d), 0);
        EXPECT_TRUE(d->flags & TTY_DRIVER_INSTALLED);
        ASSERT_NE(d->flip_wq, nullptr);
        for (unsigned i = 0; i < TEST_LINES; i++) {
            EXPECT_EQ(lines[i].port.buf.flip_wq, d->flip_wq);
            device *dev = class_dev(Q(i));
            ASSERT_NE(dev, nullptr) << i;
            EXPECT_EQ(std::string(dev_name(dev)), "ttyQ" + std::to_string(i));
            put_device(dev);
        }
        struct name_case {
            const char *name;
            int err;
            u32 number;
        };
        constexpr name_case names[] = {
            {"ttyQ1", 0, MKDEV(4, 65)}, {"ttyQ0", 0, MKDEV(4, 64)}, {"ttyQ3", 0, MKDEV(4, 67)},
            {"ttyQ4", -ENODEV, 0},      {"ttyQ", -EINVAL, 0},       {"tty", -EINVAL, 0},
            {"ttyZ1", -ENODEV, 0},      {"tty1", 0, MKDEV(4, 2)},       {"ttyQ1x", -EINVAL, 0},
        };
        for (const auto &c : names) {
            u32 number = 0;
            EXPECT_EQ(tty_dev_name_to_number(c.name, &number), c.err) << c.name;
            if (!c.err)
                EXPECT_EQ(number, c.number) << c.name;
        }
        test_log::clear();
        EXPECT_EQ(PTR_ERR(tty_register_device(d, 4, nullptr)), -EINVAL);
        EXPECT_EQ(test_log::text(), KERN_ERR "ttyQ: Attempt to register invalid tty line number (4)\n");

        drop_driver(d);
        EXPECT_EQ(class_dev(Q(0)), nullptr);
        EXPECT_TRUE(numbers_free(Q(0), 4));
    });
}

// Every allocation of the registration made to fail in turn, and a device name taken by
// another device: each failure gives its error back with the numbers, the driver list, the
// workqueue and the line devices as before.
TEST_F(tty_core, registration_failures_unwind)
{
    fs_test::run([] {
        auto check_unwound = [](tty_driver *d, const char *what, int n) {
            EXPECT_FALSE(d->flags & TTY_DRIVER_INSTALLED) << what << n;
            EXPECT_EQ(d->flip_wq, nullptr) << what << n;
            EXPECT_TRUE(numbers_free(Q(0), 4)) << what << n;
            u32 number;
            EXPECT_EQ(tty_dev_name_to_number("ttyQ0", &number), -ENODEV) << what << n;
            for (unsigned i = 0; i < TEST_LINES; i++) {
                device *dev = class_dev(Q(i));
                EXPECT_EQ(dev, nullptr) << what << n << " line " << i;
                if (dev)
                    put_device(dev);
                EXPECT_EQ(d->cdevs[i], nullptr) << what << n;
            }
        };
        int failures = 0;
        for (int n = 1; n < 200; n++) {
            tty_driver *d = make_driver();
            hosted_alloc_faults.fail_kmalloc_after = n;
            int err = tty_register_driver(d);
            hosted_alloc_faults.fail_kmalloc_after = 0;
            if (err == 0) {
                drop_driver(d);
                break;
            }
            failures++;
            EXPECT_LT(err, 0) << n;
            check_unwound(d, "allocation ", n);
            tty_driver_kref_put(d);
        }
        EXPECT_GT(failures, 4);

        // The fixed range is taken.
        ASSERT_EQ(register_chrdev_region(Q(2), 1, "other"), 0);
        tty_driver *d = make_driver();
        EXPECT_EQ(tty_register_driver(d), -EBUSY);
        unregister_chrdev_region(Q(2), 1);
        check_unwound(d, "range", 0);
        tty_driver_kref_put(d);

        // Line 2's device name is taken: lines 0 and 1 are unregistered again.
        device *squatter = device_create(&tty_class, nullptr, MKDEV(200, 0), nullptr, "ttyQ2");
        ASSERT_FALSE(IS_ERR(squatter));
        d = make_driver();
        {
            warn_capture w;
            EXPECT_EQ(tty_register_driver(d), -EEXIST);
        }
        device_destroy(&tty_class, MKDEV(200, 0));
        check_unwound(d, "device", 0);
        tty_driver_kref_put(d);
    });
}

// Open through the VFS makes the terminal (standard settings, n_tty open), a write reaches the
// driver through n_tty's output processing, a non-blocking read without input gives -EAGAIN,
// the file has the terminal ioctl, and the last close tears the line down and saves its
// settings.
TEST_F(tty_core, open_write_read_release)
{
    fs_test::run([] {
        tty_driver *d = make_driver();
        ASSERT_EQ(tty_register_driver(d), 0);
        {
            node_dir nodes;
            dentry *n = nodes.mknod("ttyQ1", Q(1));
            ASSERT_FALSE(IS_ERR(n));
            struct file *f = nodes.open(n);
            ASSERT_FALSE(IS_ERR(f));
            tty_struct *tty = file_tty(f);
            EXPECT_EQ(d->ttys[1], tty);
            EXPECT_EQ(tty->count, 1);
            EXPECT_EQ(tty->port, &lines[1].port);
            EXPECT_EQ(lines[1].port.itty, tty);
            EXPECT_EQ(std::string(tty->name), "ttyQ1");
            EXPECT_EQ(tty_devnum(tty), Q(1));
            EXPECT_EQ(lines[1].opens, 1);
            EXPECT_TRUE(test_bit(TTY_LDISC_OPEN, &tty->flags));
            EXPECT_EQ(tty->termios.c_ospeed, 38400u);
            EXPECT_EQ(f->f_op, &tty_fops);
            EXPECT_EQ(f->f_op->ioctl, tty_ioctl);

            EXPECT_EQ(write_k(f, "a\n"), 2);
            EXPECT_EQ(lines[1].out, "a\r\n");
            EXPECT_EQ(tty->write_cnt, 1024); // a short write stages through 1,024 bytes

            char buf[8];
            loff_t pos = 0;
            f->f_flags |= O_NONBLOCK;
            EXPECT_EQ(kernel_read(f, buf, sizeof buf, &pos), -EAGAIN);
            f->f_flags &= ~O_NONBLOCK;

            // A second open shares the terminal; closing it keeps the line.
            struct file *g = nodes.open(n);
            ASSERT_FALSE(IS_ERR(g));
            EXPECT_EQ(file_tty(g), tty);
            EXPECT_EQ(tty->count, 2);
            close_file(g);
            EXPECT_EQ(tty->count, 1);
            EXPECT_EQ(d->ttys[1], tty);

            tty->termios.c_lflag &= ~ECHO;
            close_file(f);
            flush_workqueue(system_wq);
            EXPECT_EQ(d->ttys[1], nullptr);
            EXPECT_EQ(lines[1].port.itty, nullptr);
            EXPECT_EQ(lines[1].closes, 2);
            ASSERT_NE(d->termios[1], nullptr);
            EXPECT_EQ(d->termios[1]->c_lflag, tty_std_termios.c_lflag & ~ECHO);

            // The next open starts from the saved settings.
            f = nodes.open(n);
            ASSERT_FALSE(IS_ERR(f));
            EXPECT_EQ(file_tty(f)->termios.c_lflag, tty_std_termios.c_lflag & ~ECHO);
            close_file(f);
            flush_workqueue(system_wq);
        }
        drop_driver(d);
    });
}

// Opens of numbers: no driver -ENODEV, /dev/tty without a controlling terminal -ENXIO,
// /dev/console without a console that names a driver -ENODEV, and with one the console's line
// (never blocking in open).
TEST_F(tty_core, fixed_nodes_and_unknown_numbers)
{
    fs_test::run([] {
        tty_driver *d = make_driver();
        ASSERT_EQ(tty_register_driver(d), 0);
        {
            node_dir nodes;
            // A number no driver covers has no character device.
            EXPECT_EQ(PTR_ERR(nodes.open(nodes.mknod("none", MKDEV(4, 68)))), -ENXIO);
            EXPECT_EQ(PTR_ERR(nodes.open(nodes.mknod("tty", MKDEV(5, 0)))), -ENXIO);
            dentry *cons = nodes.mknod("console", MKDEV(5, 1));
            EXPECT_EQ(PTR_ERR(nodes.open(cons)), -ENODEV);

            static tty_driver *cons_driver;
            cons_driver = d;
            static console con = {};
            vorel::strcpy(con.name, "tcon");
            con.write = [](console *, const char *, unsigned) {};
            con.device = [](console *, int *index) -> tty_driver * {
                *index = 2;
                return cons_driver;
            };
            con.flags = CON_ENABLED;
            bool keep = keep_bootcon;
            keep_bootcon = true;
            register_console(&con);
            keep_bootcon = keep;
            // The console device's "active" attribute names the console's line.
            device *cdev_dev = class_dev(MKDEV(5, 1));
            ASSERT_NE(cdev_dev, nullptr);
            EXPECT_EQ(std::string(dev_name(cdev_dev)), "console");
            ASSERT_NE(cdev_dev->groups, nullptr);
            sysfs_attribute *a = cdev_dev->groups[0]->attrs[0];
            EXPECT_EQ(std::string(a->name), "active");
            EXPECT_EQ(a->mode, 0444);
            auto *da = container_of(a, device_attribute, attr);
            // Index 0 on a major-4 driver stays the console's own name ("tty0" of the
            // virtual consoles is never resolved); other indices name the driver's line.
            char text[64] = {};
            EXPECT_EQ(da->show(cdev_dev, da, text), 6);
            EXPECT_EQ(std::string(text), "tcon0\n");
            con.index = 1;
            vorel::memset(text, 0, sizeof text);
            EXPECT_EQ(da->show(cdev_dev, da, text), 6);
            EXPECT_EQ(std::string(text), "ttyQ2\n");
            put_device(cdev_dev);

            struct file *f = nodes.open(cons);
            ASSERT_FALSE(IS_ERR(f));
            EXPECT_EQ(f->f_op, &console_fops);
            EXPECT_EQ(file_tty(f), d->ttys[2]);
            EXPECT_FALSE(f->f_flags & O_NONBLOCK); // restored after the driver's open
            EXPECT_EQ(write_k(f, "tty: hello\n"), 11);
            EXPECT_EQ(lines[2].out, "tty: hello\r\n");
            close_file(f);
            flush_workqueue(system_wq);
            EXPECT_EQ(d->ttys[2], nullptr);
            EXPECT_EQ(unregister_console(&con), 0);
        }
        drop_driver(d);
    });
}

// Reopening a terminal in exclusive mode needs CAP_SYS_ADMIN; an exclusive kernel open holds
// the line against file opens; a shared kernel open finds the open terminal.
TEST_F(tty_core, exclusive_and_kernel_opens)
{
    fs_test::run([] {
        tty_driver *d = make_driver();
        ASSERT_EQ(tty_register_driver(d), 0);
        {
            node_dir nodes;
            dentry *n = nodes.mknod("ttyQ0", Q(0));
            struct file *f = nodes.open(n);
            ASSERT_FALSE(IS_ERR(f));
            tty_struct *tty = file_tty(f);
            set_bit(TTY_EXCLUSIVE, &tty->flags);
            {
                cred unprivileged = *current_cred();
                unprivileged.cap_effective = 0;
                const cred *saved = current->cred;
                current->cred = &unprivileged;
                EXPECT_EQ(PTR_ERR(nodes.open(n)), -EBUSY);
                current->cred = saved;
            }
            EXPECT_EQ(tty->count, 1);
            struct file *g = nodes.open(n);
            ASSERT_FALSE(IS_ERR(g));
            EXPECT_EQ(tty->count, 2);

            tty_struct *shared = tty_kopen_shared(Q(0));
            EXPECT_EQ(shared, tty);
            tty_kref_put(shared);
            EXPECT_EQ(PTR_ERR(tty_kopen_exclusive(Q(0))), -EBUSY);
            EXPECT_EQ(tty_kopen_shared(Q(3)), nullptr);
            EXPECT_EQ(PTR_ERR(tty_kopen_shared(MKDEV(5, 1))), -ENODEV);
            close_file(g);
            close_file(f);
            flush_workqueue(system_wq);

            tty_struct *k = tty_kopen_exclusive(Q(3));
            ASSERT_FALSE(IS_ERR(k));
            EXPECT_TRUE(tty_port_kopened(k->port));
            tty_unlock(k);
            EXPECT_EQ(PTR_ERR(nodes.open(nodes.mknod("ttyQ3", Q(3)))), -EBUSY);
            tty_kclose(k);
            flush_workqueue(system_wq);
            EXPECT_EQ(d->ttys[3], nullptr);
            EXPECT_FALSE(tty_port_kopened(&lines[3].port));
        }
        drop_driver(d);
    });
}

// A driver whose install leaves no port is refused with -EINVAL and the rate-limited text;
// nothing of the line is left.  A driver open that fails releases the file and the line.
TEST_F(tty_core, refused_opens_leave_nothing)
{
    fs_test::run([] {
        tty_driver *d = make_driver(TTY_DRIVER_DYNAMIC_ALLOC | TTY_DRIVER_DYNAMIC_DEV, "ttyR", 0, 0);
        ASSERT_EQ(tty_register_driver(d), 0);
        {
            node_dir nodes;
            test_log::clear();
            EXPECT_EQ(PTR_ERR(nodes.open(nodes.mknod("ttyR0", MKDEV(unsigned(d->major), 0)))), -EINVAL);
            EXPECT_NE(test_log::text().find("tty_init_dev: ttyR driver does not set tty->port. This would crash "
                                            "the kernel. Fix the driver!\n"),
                      std::string::npos);
            EXPECT_EQ(d->ttys[0], nullptr);
        }
        tty_unregister_driver(d);
        tty_driver_kref_put(d);

        d = make_driver();
        ASSERT_EQ(tty_register_driver(d), 0);
        {
            node_dir nodes;
            dentry *n = nodes.mknod("ttyQ1", Q(1));
            lines[1].open_result = -EIO;
            EXPECT_EQ(PTR_ERR(nodes.open(n)), -EIO);
            flush_workqueue(system_wq);
            EXPECT_EQ(d->ttys[1], nullptr);
            EXPECT_EQ(lines[1].closes, 1);
            lines[1].open_result = 0;
            // Every allocation of the first open made to fail in turn.
            for (int k = 1; k < 40; k++) {
                hosted_alloc_faults.fail_kmalloc_after = k;
                struct file *f = nodes.open(n);
                hosted_alloc_faults.fail_kmalloc_after = 0;
                if (!IS_ERR(f)) {
                    close_file(f);
                    flush_workqueue(system_wq);
                    EXPECT_EQ(d->ttys[1], nullptr);
                    break;
                }
                flush_workqueue(system_wq);
                EXPECT_EQ(d->ttys[1], nullptr) << k;
                EXPECT_EQ(lines[1].port.itty, nullptr) << k;
            }
        }
        drop_driver(d);
    });
}

// The class names node modes: (5, 0) and (5, 2) are 0666, others keep the default.
TEST_F(tty_core, class_node_modes)
{
    struct mode_case {
        u32 devt;
        umode_t mode;
    };
    constexpr mode_case cases[] = {{MKDEV(5, 0), 0666}, {MKDEV(5, 2), 0666}, {MKDEV(5, 1), 0600}, {MKDEV(4, 64), 0600}};
    for (const auto &c : cases) {
        device dev{};
        dev.devt = c.devt;
        umode_t mode = 0600;
        EXPECT_EQ(tty_class.devnode(&dev, &mode), nullptr);
        EXPECT_EQ(mode, c.mode) << c.devt;
    }
    EXPECT_EQ(std::string(tty_class.name), "tty");
}

// The hung-up operations: end of file, -EIO writes, the full poll mask, -ENOTTY for TIOCSPGRP
// and -EIO for other commands, -ENOTTY fasync.
TEST_F(tty_core, hung_up_operations)
{
    EXPECT_EQ(hung_up_tty_fops.read_iter(nullptr, nullptr), 0);
    EXPECT_EQ(hung_up_tty_fops.write_iter(nullptr, nullptr), -EIO);
    EXPECT_EQ(hung_up_tty_fops.poll(nullptr, nullptr), 0x15du);
    EXPECT_EQ(hung_up_tty_fops.ioctl(nullptr, 0x80047476, 0), -ENOTTY);
    EXPECT_EQ(hung_up_tty_fops.ioctl(nullptr, 0x5401, 0), -EIO);
    EXPECT_EQ(hung_up_tty_fops.fasync(0, nullptr, 1), -ENOTTY);
    EXPECT_EQ(hung_up_tty_fops.release, tty_fops.release);
    struct file f = {};
    f.f_op = &hung_up_tty_fops;
    EXPECT_TRUE(tty_hung_up_p(&f));
    f.f_op = &tty_fops;
    EXPECT_FALSE(tty_hung_up_p(&f));
    EXPECT_FALSE(tty_hung_up_p(nullptr));
}

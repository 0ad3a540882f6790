// Line disciplines, the line-discipline semaphore, n_tty's output and the write path: the
// change edge cases, the semaphore's timed waits and writer preference, OPOST processing, the
// chunks and counts of writes (including a discipline claiming more than it was offered), a
// writer sleeping for room until tty_wakeup, non-blocking and faulting writes.
#include "tty_env.h"

#include <tests/shared/test_kthread.h>
#include <vorel/exit.h>
#include <vorel/seq_file.h>
#include <vorel/fcntl.h>
#include <vorel/poll.h>
#include <vorel/uaccess.h>

using namespace tty_test;

namespace {

struct tty_ldisc_t : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        fs_test::run([] { core_up(); });
    }
};

constexpr u32 Q(unsigned line) { return MKDEV(4, 64 + line); }

// A registered driver with line 0 open through a node.
struct open_line {
    tty_driver *d;
    node_dir *nodes;
    dentry *n;
    struct file *f;
    tty_struct *tty;
    explicit open_line(int flags = O_RDWR)
    {
        d = make_driver();
        EXPECT_EQ(tty_register_driver(d), 0);
        nodes = new node_dir;
        n = nodes->mknod("ttyQ0", Q(0));
        f = nodes->open(n, flags);
        tty = IS_ERR(f) ? nullptr : file_tty(f);
    }
    ~open_line()
    {
        if (!IS_ERR(f))
            close_file(f);
        flush_workqueue(system_wq);
        delete nodes;
        drop_driver(d);
    }
};

} // namespace

// The semaphore as a table of states: what a read, a trylock and a write with timeout 0 get,
// and the count each leaves (timed-out attempts undo what they added).
TEST_F(tty_ldisc_t, ldsem_timeouts_and_counts)
{
    fs_test::run([] {
        struct sem_case {
            const char *what;
            int readers;
            bool writer;
            int read0, trylock, write0;
        };
        constexpr sem_case cases[] = {
            {"unlocked", 0, false, 1, 1, 1},
            {"one reader", 1, false, 1, 1, 0},
            {"two readers", 2, false, 1, 1, 0},
            {"writer", 0, true, 0, 0, 0},
        };
        for (const auto &c : cases) {
            ld_semaphore sem;
            __init_ldsem(&sem);
            for (int i = 0; i < c.readers; i++)
                ASSERT_EQ(ldsem_down_read(&sem, 0), 1);
            if (c.writer)
                ASSERT_EQ(ldsem_down_write(&sem, 0), 1);
            long before = atomic_long_read(&sem.count);
            EXPECT_EQ(before, c.writer ? LDSEM_WRITE_BIAS : long(c.readers)) << c.what;

            EXPECT_EQ(ldsem_down_read(&sem, 0), c.read0) << c.what;
            if (c.read0)
                ldsem_up_read(&sem);
            EXPECT_EQ(atomic_long_read(&sem.count), before) << c.what;
            EXPECT_EQ(ldsem_down_read_trylock(&sem), c.trylock) << c.what;
            if (c.trylock)
                ldsem_up_read(&sem);
            EXPECT_EQ(ldsem_down_write(&sem, 0), c.write0) << c.what;
            if (c.write0)
                ldsem_up_write(&sem);
            EXPECT_EQ(atomic_long_read(&sem.count), before) << c.what;
            // Timed waits of 5 ticks end the same way.
            if (!c.read0) {
                EXPECT_EQ(ldsem_down_read(&sem, 5), 0) << c.what;
                EXPECT_EQ(atomic_long_read(&sem.count), before) << c.what;
                EXPECT_TRUE(list_empty(&sem.read_wait));
                EXPECT_EQ(sem.wait_readers, 0u);
            }
            if (!c.write0) {
                EXPECT_EQ(ldsem_down_write(&sem, 5), 0) << c.what;
                EXPECT_EQ(atomic_long_read(&sem.count), before) << c.what;
                EXPECT_TRUE(list_empty(&sem.write_wait));
            }
            if (c.writer)
                ldsem_up_write(&sem);
            for (int i = 0; i < c.readers; i++)
                ldsem_up_read(&sem);
            EXPECT_EQ(atomic_long_read(&sem.count), 0) << c.what;
        }
    });
}

// Writers are preferred: once a writer waits behind a reader, new readers queue behind it; the
// reader's release lets the writer in, and the writer's release grants the queued reader.
TEST_F(tty_ldisc_t, ldsem_prefers_writers)
{
    fs_test::run([] {
        static ld_semaphore sem;
        static int writer_got, reader_got;
        static std::vector<std::string> order;
        __init_ldsem(&sem);
        writer_got = reader_got = 0;
        order.clear();
        ASSERT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
        task_struct *w = test_kthread(
            [](void *) -> int {
                writer_got = ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT);
                order.push_back("writer");
                schedule_timeout_uninterruptible(10);
                ldsem_up_write(&sem);
                do_exit(0);
            },
            nullptr, true, "ldsem-writer");
        while (list_empty(&sem.write_wait))
            schedule_timeout_uninterruptible(1);
        EXPECT_LT(atomic_long_read(&sem.count), 0);
        EXPECT_EQ(ldsem_down_read_trylock(&sem), 0); // behind the waiting writer
        task_struct *r = test_kthread(
            [](void *) -> int {
                reader_got = ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT);
                order.push_back("reader");
                ldsem_up_read(&sem);
                do_exit(0);
            },
            nullptr, true, "ldsem-reader");
        while (sem.wait_readers == 0)
            schedule_timeout_uninterruptible(1);
        ldsem_up_read(&sem);
        while (!test_kthread_ended(w) || !test_kthread_ended(r))
            schedule_timeout_uninterruptible(1);
        put_task_struct(w);
        put_task_struct(r);
        EXPECT_EQ(writer_got, 1);
        EXPECT_EQ(reader_got, 1);
        EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
        EXPECT_EQ(atomic_long_read(&sem.count), 0);
    });
}

// Registration limits, the change edge cases through tty_set_ldisc, and the listing.
TEST_F(tty_ldisc_t, set_ldisc_edges)
{
    fs_test::run([] {
        tty_ldisc_ops bad = test_ldisc;
        bad.num = 31;
        EXPECT_EQ(tty_register_ldisc(&bad), -EINVAL);
        bad.num = -1;
        EXPECT_EQ(tty_register_ldisc(&bad), -EINVAL);
        ASSERT_EQ(tty_register_ldisc(&test_ldisc), 0);

        open_line l;
        ASSERT_NE(l.tty, nullptr);
        tty_ldisc *before = l.tty->ldisc;
        void *data = l.tty->disc_data;
        EXPECT_EQ(tty_set_ldisc(l.tty, N_TTY), 0); // the same number keeps the instance
        EXPECT_EQ(l.tty->ldisc, before);
        EXPECT_EQ(l.tty->disc_data, data);
        EXPECT_EQ(tty_set_ldisc(l.tty, 31), -EINVAL);
        EXPECT_EQ(tty_set_ldisc(l.tty, -1), -EINVAL);
        EXPECT_EQ(tty_set_ldisc(l.tty, 15), -EINVAL); // nothing registered, no module
        {
            cred unprivileged = *current_cred();
            unprivileged.cap_effective = 0;
            const cred *saved = current->cred;
            current->cred = &unprivileged;
            tty_ldisc_autoload = 0;
            EXPECT_EQ(tty_set_ldisc(l.tty, 15), -EPERM);
            tty_ldisc_autoload = 1;
            current->cred = saved;
        }
        EXPECT_EQ(l.tty->ldisc, before);

        EXPECT_EQ(tty_set_ldisc(l.tty, 20), 0);
        EXPECT_EQ(l.tty->ldisc->ops, &test_ldisc);
        EXPECT_EQ(l.tty->termios.c_line, 20);
        EXPECT_EQ(l.tty->disc_data, nullptr);
        EXPECT_FALSE(test_bit(TTY_LDISC_CHANGING, &l.tty->flags));
        EXPECT_EQ(tty_set_ldisc(l.tty, N_NULL), 0);
        EXPECT_EQ(write_k(l.f, "x"), -EOPNOTSUPP);
        EXPECT_EQ(tty_set_ldisc(l.tty, N_TTY), 0);
        EXPECT_EQ(write_k(l.f, "y\n"), 2);
        EXPECT_EQ(lines[0].out, "y\r\n");

        // A change that cannot lock the discipline within 5 seconds changes nothing, and
        // leaves writers free to block again.
        tty_ldisc *held = tty_ldisc_ref(l.tty);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(tty_set_ldisc(l.tty, 20), -EBUSY);
        EXPECT_FALSE(test_bit(TTY_LDISC_CHANGING, &l.tty->flags));
        EXPECT_EQ(l.tty->ldisc, held);
        tty_ldisc_deref(held);

        set_bit(TTY_HUPPED, &l.tty->flags);
        EXPECT_EQ(tty_set_ldisc(l.tty, 20), -EIO);
        clear_bit(TTY_HUPPED, &l.tty->flags);
        EXPECT_EQ(l.tty->ldisc->ops->num, N_TTY);

        // The listing has a line per registered number.
        char buf[512] = {};
        seq_file m{};
        m.buf = buf;
        m.size = sizeof buf;
        loff_t pos = 0;
        for (void *v = tty_ldiscs_seq_ops.start(&m, &pos); v; v = tty_ldiscs_seq_ops.next(&m, v, &pos))
            tty_ldiscs_seq_ops.show(&m, v);
        tty_ldiscs_seq_ops.stop(&m, nullptr);
        EXPECT_EQ(std::string(buf, m.count), "n_tty       0\ntest       20\nn_null     27\n");
        tty_unregister_ldisc(&test_ldisc);
    });
}

// n_tty's output processing with the settings of each case.
TEST_F(tty_ldisc_t, n_tty_output_processing)
{
    fs_test::run([] {
        struct out_case {
            const char *what;
            u32 oflag;
            const char *in, *out;
        };
        constexpr out_case cases[] = {
            {"standard", OPOST | ONLCR, "a\n", "a\r\n"},
            {"raw", 0, "a\n\tb\r", "a\n\tb\r"},
            {"no ONLCR", OPOST, "a\n", "a\n"},
            {"OCRNL", OPOST | OCRNL, "a\rb", "a\nb"},
            {"ONOCR at column 0", OPOST | ONOCR, "\rab\r", "ab\r"},
            {"tab at column 3", OPOST | XTABS, "abc\tz", "abc     z"},
            {"tab kept", OPOST, "abc\tz", "abc\tz"},
            {"OLCUC", OPOST | OLCUC, "ab-c\n", "AB-C\n"},
            {"tab after newline", OPOST | ONLCR | XTABS, "abc\n\tx", "abc\r\n        x"},
        };
        open_line l;
        ASSERT_NE(l.tty, nullptr);
        for (const auto &c : cases) {
            // Each case starts at column 0: a carriage return with plain OPOST goes there.
            ktermios t = l.tty->termios;
            t.c_oflag = OPOST;
            ASSERT_EQ(tty_set_termios(l.tty, &t), 0);
            EXPECT_EQ(write_k(l.f, "\r"), 1);
            t.c_oflag = c.oflag;
            ASSERT_EQ(tty_set_termios(l.tty, &t), 0);
            lines[0].out.clear();
            EXPECT_EQ(write_k(l.f, c.in), vorel::ssize_t(vorel::strlen(c.in))) << c.what;
            EXPECT_EQ(lines[0].out, c.out) << c.what;
        }
    });
}

// The core hands 5,000 bytes to the discipline as 2,048, 2,048 and 904; a discipline that
// claims more than it was offered is counted for what it was offered and the write stops.
TEST_F(tty_ldisc_t, write_chunks_and_counts)
{
    fs_test::run([] {
        ASSERT_EQ(tty_register_ldisc(&test_ldisc), 0);
        open_line l;
        ASSERT_NE(l.tty, nullptr);
        ASSERT_EQ(tty_set_ldisc(l.tty, 20), 0);
        std::string big(5000, 'x');
        chunks.clear();
        EXPECT_EQ(write_k(l.f, big), 5000);
        EXPECT_EQ(chunks, (std::vector<size_t>{2048, 2048, 904}));
        EXPECT_EQ(l.tty->write_cnt, 2048);

        chunks.clear();
        extra_taken = 5;
        EXPECT_EQ(write_k(l.f, big), 2048);
        EXPECT_EQ(chunks, (std::vector<size_t>{2048}));
        extra_taken = 0;

        set_bit(TTY_NO_WRITE_SPLIT, &l.tty->flags);
        chunks.clear();
        std::string huge(70000, 'y');
        EXPECT_EQ(write_k(l.f, huge), 70000);
        EXPECT_EQ(chunks, (std::vector<size_t>{65536, 4464}));
        clear_bit(TTY_NO_WRITE_SPLIT, &l.tty->flags);

        // A user buffer faulting in the second chunk: the first chunk's bytes are the result.
        void *ubuf = test_user::place(std::string(2500, 'u').data(), 2500, true);
        chunks.clear();
        loff_t pos = 0;
        EXPECT_EQ(vfs_write(l.f, static_cast<const char *>(ubuf), 3000, &pos), 2048);
        EXPECT_EQ(chunks, (std::vector<size_t>{2048}));
        EXPECT_EQ(vfs_write(l.f, static_cast<const char *>(test_user::unmapped()), 10, &pos), -EFAULT);

        set_bit(TTY_IO_ERROR, &l.tty->flags);
        EXPECT_EQ(write_k(l.f, "z"), -EIO);
        clear_bit(TTY_IO_ERROR, &l.tty->flags);
        EXPECT_EQ(tty_set_ldisc(l.tty, N_TTY), 0);
        tty_unregister_ldisc(&test_ldisc);
    });
}

// A driver with little room: a blocking write sleeps until tty_wakeup and then finishes; a
// non-blocking one returns what fitted, or -EAGAIN when nothing did.
TEST_F(tty_ldisc_t, write_waits_for_room)
{
    fs_test::run([] {
        open_line l;
        ASSERT_NE(l.tty, nullptr);
        static struct file *file;
        static vorel::ssize_t result;
        file = l.f;
        result = 0;
        lines[0].room = 3;
        task_struct *w = test_kthread(
            [](void *) -> int {
                result = write_k(file, "hello world\n");
                do_exit(0);
            },
            nullptr, true, "tty-writer");
        while (!waitqueue_active(&l.tty->write_wait))
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(lines[0].out, "hel");
        EXPECT_EQ(result, 0);
        lines[0].room = 100;
        tty_wakeup(l.tty);
        while (!test_kthread_ended(w))
            schedule_timeout_uninterruptible(1);
        put_task_struct(w);
        EXPECT_EQ(result, 12);
        EXPECT_EQ(lines[0].out, "hello world\r\n");

        struct file *nb = l.nodes->open(l.n, O_RDWR | O_NONBLOCK);
        ASSERT_FALSE(IS_ERR(nb));
        lines[0].out.clear();
        lines[0].room = 0;
        EXPECT_EQ(write_k(nb, "abc"), -EAGAIN);
        lines[0].room = 2;
        EXPECT_EQ(write_k(nb, "abc"), 2);
        EXPECT_EQ(lines[0].out, "ab");
        close_file(nb);
    });
}

// Poll's output half: writable while the driver has room and no writer holds the lock; a
// file with SIGIO registration that leaves bytes unwritten asks for the write wakeup, which
// clears the request; the registration goes with the file's close.
TEST_F(tty_ldisc_t, poll_and_async_notification)
{
    fs_test::run([] {
        open_line l;
        ASSERT_NE(l.tty, nullptr);
        EXPECT_EQ(l.f->f_op->poll(l.f, nullptr), unsigned(POLLOUT | POLLWRNORM));
        lines[0].room = 0;
        EXPECT_EQ(l.f->f_op->poll(l.f, nullptr), 0u);
        lines[0].room = 10;
        mutex_lock(&l.tty->atomic_write_lock);
        EXPECT_EQ(l.f->f_op->poll(l.f, nullptr), 0u);
        mutex_unlock(&l.tty->atomic_write_lock);

        struct file *nb = l.nodes->open(l.n, O_RDWR | O_NONBLOCK);
        ASSERT_FALSE(IS_ERR(nb));
        EXPECT_EQ(nb->f_op->fasync(-1, nb, 1), 0);
        EXPECT_NE(l.tty->fasync, nullptr);
        ASSERT_NE(nb->f_owner, nullptr);
        EXPECT_EQ(nb->f_owner->pid, task_pid(current));
        EXPECT_EQ(nb->f_owner->pid_type, PIDKIND_TGID);
        lines[0].room = 2;
        EXPECT_EQ(write_k(nb, "abcd"), 2);
        EXPECT_TRUE(test_bit(TTY_DO_WRITE_WAKEUP, &l.tty->flags));
        close_file(nb);
        EXPECT_EQ(l.tty->fasync, nullptr);
        lines[0].room = 10;
        tty_wakeup(l.tty);
        EXPECT_FALSE(test_bit(TTY_DO_WRITE_WAKEUP, &l.tty->flags));
    });
}

// Pipes through their system calls and files: capacity, merging and packets, broken pipes and
// end of file, FIONREAD, exclusive waits of several readers and writers, the spare pages,
// resizing and the per-user limits, the limits' handler, FIFO opens, pipe2's flags, pipefs.
#include "pipe_env.h"

#include <cstring>

#include <tests/shared/kernel_boot.h>
#include <tests/shared/signal_queue.h>

#include <tests/shared/test_kthread.h>
#include <vorel/capability.h>
#include <vorel/dcache.h>
#include <vorel/fdtable.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/poll.h>
#include <vorel/read_write.h>
#include <vorel/statfs.h>
#include <vorel/syscalls.h>
#include <vorel/vmstat.h>

#include <vector>

using namespace pipe_test;

namespace {

struct pipe_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// pipe2 through the system call: the two descriptors, or the error in fd[0].
struct pipe_fds {
    int rd = -1, wr = -1;
    long err = 0;
};
pipe_fds make_pipe(int flags = 0)
{
    int *u = static_cast<int *>(test_user::place(nullptr, 8));
    pipe_fds p;
    p.err = sc(sys_pipe2, uaddr(u), unsigned(flags));
    if (!p.err) {
        std::string s = test_user::read(u, 8);
        std::memcpy(&p.rd, s.data(), 4);
        std::memcpy(&p.wr, s.data() + 4, 4);
    }
    return p;
}
void close_pipe(const pipe_fds &p)
{
    ksys_close(unsigned(p.rd));
    ksys_close(unsigned(p.wr));
    files_test::settle_fput();
}
struct file *file_of(int fd) { return file_of_fd(fd); }
long write_n(int fd, size_t n, char c = 'x')
{
    std::string s(n, c);
    return ksys_write(unsigned(fd), static_cast<const char *>(test_user::place(s)), n);
}
// Reads up to n bytes: the count or error, and the bytes.
std::pair<long, std::string> read_n(int fd, size_t n)
{
    void *u = test_user::place(nullptr, n ? n : 1);
    long r = ksys_read(unsigned(fd), static_cast<char *>(u), n);
    return {r, r > 0 ? test_user::read(u, size_t(r)) : std::string()};
}
int fionread(int fd)
{
    struct file *f = file_of(fd);
    int *u = static_cast<int *>(test_user::place(nullptr, 4));
    EXPECT_EQ(f->f_op->ioctl(f, 0x4004667f, uaddr(u)), 0);
    int v;
    std::memcpy(&v, test_user::read(u, 4).data(), 4);
    return v;
}
pipe_info *pipe_of(int fd) { return get_pipe_info(file_of(fd), false); }

TEST_F(pipe_t, transfers_as_a_table)
{
    run([] {
        // A non-blocking write fills the default 16 pages and no more.
        pipe_fds p = make_pipe(O_NONBLOCK);
        ASSERT_EQ(p.err, 0);
        EXPECT_EQ(write_n(p.wr, 65537), 65536);
        EXPECT_EQ(write_n(p.wr, 1), -EAGAIN);
        EXPECT_EQ(fionread(p.rd), 65536);
        close_pipe(p);

        // Small writes merge into one buffer.
        p = make_pipe();
        EXPECT_EQ(write_n(p.wr, 100, 'a'), 100);
        EXPECT_EQ(write_n(p.wr, 100, 'b'), 100);
        pipe_info *pi = pipe_of(p.rd);
        EXPECT_EQ(pipe_occupancy(pi->head, pi->tail), 1u);
        EXPECT_EQ(fionread(p.rd), 200);
        auto r = read_n(p.rd, 200);
        EXPECT_EQ(r.first, 200);
        EXPECT_EQ(r.second, std::string(100, 'a') + std::string(100, 'b'));
        EXPECT_EQ(fionread(p.rd), 0);
        close_pipe(p);

        // Packet mode: each write is a packet, and a short read drops the packet's rest.
        p = make_pipe(O_DIRECT_IO);
        EXPECT_EQ(write_n(p.wr, 100, 'a'), 100);
        EXPECT_EQ(write_n(p.wr, 100, 'b'), 100);
        pi = pipe_of(p.rd);
        EXPECT_EQ(pipe_occupancy(pi->head, pi->tail), 2u);
        r = read_n(p.rd, 50);
        EXPECT_EQ(r.first, 50);
        EXPECT_EQ(r.second, std::string(50, 'a'));
        EXPECT_EQ(fionread(p.rd), 100) << "the first packet's rest is gone";
        r = read_n(p.rd, 200);
        EXPECT_EQ(r.first, 100) << "one packet per read";
        EXPECT_EQ(r.second, std::string(100, 'b'));
        close_pipe(p);

        // No reader: SIGPIPE and -EPIPE.
        p = make_pipe();
        ksys_close(unsigned(p.rd));
        files_test::settle_fput();
        {
            as_user_task user;
            caught c(SIGPIPE);
            EXPECT_EQ(write_n(p.wr, 10), -EPIPE);
            EXPECT_TRUE(sigismember(&current->pending.signal, SIGPIPE));
            flush_signals(current);
        }
        ksys_close(unsigned(p.wr));
        files_test::settle_fput();

        // No writer and no data: end of file; data left is read first.
        p = make_pipe();
        EXPECT_EQ(write_n(p.wr, 3, 'z'), 3);
        ksys_close(unsigned(p.wr));
        files_test::settle_fput();
        r = read_n(p.rd, 10);
        EXPECT_EQ(r.first, 3);
        EXPECT_EQ(read_n(p.rd, 10).first, 0);
        EXPECT_EQ(read_n(p.rd, 0).first, 0);
        ksys_close(unsigned(p.rd));
        files_test::settle_fput();

        // Reading an empty pipe without waiting.
        p = make_pipe(O_NONBLOCK);
        EXPECT_EQ(read_n(p.rd, 10).first, -EAGAIN);
        // A bad user buffer: nothing is taken.
        EXPECT_EQ(write_n(p.wr, 5), 5);
        EXPECT_EQ(ksys_read(unsigned(p.rd), static_cast<char *>(test_user::unmapped()), 5), -EFAULT);
        EXPECT_EQ(ksys_write(unsigned(p.wr), static_cast<const char *>(test_user::unmapped()), 5), -EFAULT);
        EXPECT_EQ(fionread(p.rd), 5);
        close_pipe(p);
    });
}

// The copies from and to user memory, single bytes and longer pieces, with the user buffer
// ending early at an unmapped page: only what lies before the fault moves, and the call's
// result follows the copy rules (-EFAULT when nothing went through, else the count).
TEST_F(pipe_t, user_copy_faults_as_a_table)
{
    run([] {
        struct write_case {
            const char *what;
            std::string held;     // in the pipe before the write
            size_t len, readable; // the write's length and its bytes before the fault
            long result;
            size_t kept; // of the write's bytes, those in the pipe afterwards
        } writes[] = {
            {"one byte into an empty pipe", "", 1, 1, 1, 1},
            {"one byte from an unmapped address", "", 1, 0, -EFAULT, 0},
            {"a short copy into a fresh page", "", 8, 5, -EFAULT, 0},
            {"one byte merged", "ab", 1, 1, 1, 1},
            {"one byte from an unmapped address, merging", "ab", 1, 0, -EFAULT, 0},
            {"a short merge keeps what it copied", "ab", 8, 5, -EFAULT, 5},
            {"a fault in the second page", "", 4104, 4101, 4096, 4096},
        };
        for (const write_case &c : writes) {
            SCOPED_TRACE(c.what);
            pipe_fds p = make_pipe(O_NONBLOCK);
            ASSERT_EQ(p.err, 0);
            if (!c.held.empty())
                ASSERT_EQ(ksys_write(unsigned(p.wr), static_cast<const char *>(test_user::place(c.held)), c.held.size()),
                          long(c.held.size()));
            std::string data;
            for (size_t k = 0; k < c.readable; k++)
                data += char('0' + k % 10);
            const void *src = c.readable ? test_user::place(data.data(), data.size(), true) : test_user::unmapped();
            EXPECT_EQ(ksys_write(unsigned(p.wr), static_cast<const char *>(src), c.len), c.result);
            std::string want = c.held + data.substr(0, c.kept);
            EXPECT_EQ(fionread(p.rd), int(want.size()));
            EXPECT_EQ(read_n(p.rd, 8192).second, want);
            if (c.held.empty() && c.readable && c.result < 0)
                EXPECT_NE(pipe_of(p.rd)->spare_pages[0], nullptr) << "the fresh page went back to the spares";
            close_pipe(p);
        }

        struct read_case {
            const char *what;
            size_t len, writable; // the read's length and its bytes before the fault
            long result;
            size_t left; // bytes left in the pipe of the 3 written
        } reads[] = {
            {"one byte", 1, 1, 1, 2},
            {"one byte to an unmapped address", 1, 0, -EFAULT, 3},
            {"a short copy takes nothing", 3, 2, -EFAULT, 3},
            {"the whole buffer", 3, 3, 3, 0},
        };
        for (const read_case &c : reads) {
            SCOPED_TRACE(c.what);
            pipe_fds p = make_pipe(O_NONBLOCK);
            ASSERT_EQ(p.err, 0);
            ASSERT_EQ(write_n(p.wr, 3, 'q'), 3);
            void *dst = c.writable ? test_user::place(nullptr, c.writable, true) : test_user::unmapped();
            EXPECT_EQ(ksys_read(unsigned(p.rd), static_cast<char *>(dst), c.len), c.result);
            if (c.result > 0)
                EXPECT_EQ(test_user::read(dst, size_t(c.result)), std::string(size_t(c.result), 'q'));
            EXPECT_EQ(fionread(p.rd), int(c.left));
            close_pipe(p);
        }
    });
}

// Three writers and three readers share one small pipe; every byte arrives exactly once and
// every write (at most a page) arrives unbroken.
struct crowd {
    struct file *rd, *wr;
    task_struct *waiter;
    int done = 0;
    size_t write_size;
    int writes_per_writer;
    int yield_every;
    std::string got[3];
    char rbuf[3][4096]; // the readers' buffers (a thread ends in do_exit, which runs no destructor)
    int reader_index = 0, writer_index = 0;
};

int crowd_writer(void *arg)
{
    auto *c = static_cast<crowd *>(arg);
    int me = c->writer_index++;
    for (int i = 0; i < c->writes_per_writer; i++) {
        // Each write is one record: a writer letter and a sequence number, repeated.
        std::string rec(c->write_size, char('A' + me));
        rec[0] = char('0' + i % 10);
        EXPECT_EQ(kernel_write(c->wr, rec.data(), rec.size(), nullptr), vorel::ssize_t(rec.size()));
        if (c->yield_every && i % c->yield_every == 0)
            schedule();
    }
    kthread_finish(&c->done, nullptr, c->waiter);
}

int crowd_reader(void *arg)
{
    auto *c = static_cast<crowd *>(arg);
    int me = c->reader_index++;
    for (;;) {
        vorel::ssize_t n = kernel_read(c->rd, c->rbuf[me], c->write_size, nullptr);
        if (n <= 0)
            break;
        c->got[me].append(c->rbuf[me], size_t(n));
    }
    kthread_finish(&c->done, nullptr, c->waiter);
}

TEST_F(pipe_t, exclusive_waits_lose_no_wakeup)
{
    struct shape {
        size_t size;
        int writes, yield_every;
    };
    const shape shapes[] = {{1, 200, 0}, {100, 100, 3}, {4096, 30, 1}, {1000, 60, 0}, {4096, 40, 7}};
    run([&] {
        for (const shape &s : shapes) {
            pipe_fds p = make_pipe();
            crowd c;
            c.rd = get_file(file_of(p.rd));
            c.wr = get_file(file_of(p.wr));
            close_pipe(p);
            // A two-page ring keeps the writers waiting on each other.
            pipe_info *pi = get_pipe_info(c.rd, false);
            pipe_lock(pi);
            ASSERT_EQ(pipe_resize_ring(pi, 2), 0);
            pipe_unlock(pi);
            c.waiter = current;
            c.write_size = s.size;
            c.writes_per_writer = s.writes;
            c.yield_every = s.yield_every;
            std::vector<task_struct *> tasks;
            for (int i = 0; i < 3; i++)
                tasks.push_back(test_kthread(crowd_reader, &c, true, "pipe-reader"));
            for (int i = 0; i < 3; i++)
                tasks.push_back(test_kthread(crowd_writer, &c, true, "pipe-writer"));
            // The writers end first; then the write end closes and the readers see end of file.
            while (READ_ONCE(c.done) < 3) {
                set_current_state(TASK_UNINTERRUPTIBLE);
                if (READ_ONCE(c.done) < 3)
                    schedule_timeout(10);
                __set_current_state(TASK_RUNNING);
            }
            fput(c.wr);
            files_test::settle_fput();
            while (READ_ONCE(c.done) < 6) {
                set_current_state(TASK_UNINTERRUPTIBLE);
                if (READ_ONCE(c.done) < 6)
                    schedule_timeout(10);
                __set_current_state(TASK_RUNNING);
            }
            for (task_struct *t : tasks)
                put_task_struct(t);
            // Every record is whole: one writer's letter after its sequence digit.
            size_t total = 0;
            std::vector<int> seen(3, 0);
            for (auto &g : c.got) {
                total += g.size();
                ASSERT_EQ(g.size() % s.size, 0u) << "a record was split, size " << s.size;
                if (s.size == 1)
                    continue;
                for (size_t off = 0; off < g.size(); off += s.size) {
                    char w = g[off + 1];
                    ASSERT_TRUE(w >= 'A' && w <= 'C');
                    EXPECT_EQ(g.substr(off + 1, s.size - 1), std::string(s.size - 1, w)) << "record torn";
                    seen[w - 'A']++;
                }
            }
            EXPECT_EQ(total, 3 * s.size * size_t(s.writes)) << "bytes lost or doubled, size " << s.size;
            if (s.size > 1)
                for (int w = 0; w < 3; w++)
                    EXPECT_EQ(seen[w], s.writes);
            fput(c.rd);
            files_test::settle_fput();
        }
    });
}

unsigned long pages_allocated()
{
    return vm_event_states.event[PGALLOC_NORMAL] + vm_event_states.event[PGALLOC_MOVABLE];
}

TEST_F(pipe_t, ping_pong_reuses_spare_pages)
{
    run([] {
        pipe_fds a = make_pipe(), b = make_pipe();
        struct file *aw = file_of(a.wr), *ar = file_of(a.rd), *bw = file_of(b.wr), *br = file_of(b.rd);
        char c = 'p';
        auto round = [&] {
            ASSERT_EQ(kernel_write(aw, &c, 1, nullptr), 1);
            ASSERT_EQ(kernel_read(ar, &c, 1, nullptr), 1);
            ASSERT_EQ(kernel_write(bw, &c, 1, nullptr), 1);
            ASSERT_EQ(kernel_read(br, &c, 1, nullptr), 1);
        };
        unsigned long before = pages_allocated();
        round();
        unsigned long after_first = pages_allocated();
        EXPECT_GE(after_first - before, 2u) << "the first round takes a page per pipe";
        for (int i = 0; i < 500; i++)
            round();
        EXPECT_EQ(pages_allocated(), after_first) << "later rounds use the spare pages";
        EXPECT_NE(pipe_of(a.rd)->spare_pages[0], nullptr);
        close_pipe(a);
        close_pipe(b);
    });
}

long set_size(int fd, unsigned long arg) { return sc(sys_fcntl, unsigned(fd), F_SET_PIPE_SIZE, arg); }

TEST_F(pipe_t, resizing_as_a_table)
{
    run([] {
        pipe_fds p = make_pipe(O_NONBLOCK);
        struct row {
            unsigned long arg;
            long result;
        };
        const row rows[] = {{1, 4096}, {5000, 8192}, {4096, 4096}, {65536, 65536}, {0x80000001, -EINVAL},
                            {0, 4096},   {1048576, 1048576}};
        for (const row &r : rows)
            EXPECT_EQ(set_size(p.wr, r.arg), r.result) << r.arg;
        EXPECT_EQ(sc(sys_fcntl, unsigned(p.rd), F_GET_PIPE_SIZE, 0), 1048576);
        EXPECT_EQ(set_size(p.wr, 65536), 65536);
        // Below the buffered data: -EBUSY, nothing moves.
        EXPECT_EQ(write_n(p.wr, 3 * 4096 + 10), 3 * 4096 + 10);
        EXPECT_EQ(set_size(p.wr, 8192), -EBUSY);
        EXPECT_EQ(sc(sys_fcntl, unsigned(p.wr), F_GET_PIPE_SIZE, 0), 65536);
        EXPECT_EQ(fionread(p.rd), 3 * 4096 + 10);
        // Shrinking to what is held keeps the data in order.
        EXPECT_EQ(set_size(p.wr, 16384), 16384);
        auto r = read_n(p.rd, 70000);
        EXPECT_EQ(r.first, 3 * 4096 + 10);
        // Past the system limit without the capability.
        {
            files_test::unprivileged u;
            EXPECT_EQ(set_size(p.wr, 2 * 1048576), -EPERM);
            EXPECT_EQ(set_size(p.wr, 4096), 4096) << "shrinking is allowed";
        }
        EXPECT_EQ(set_size(p.wr, 2 * 1048576), 2 * 1048576) << "with the capability";
        // Not a pipe.
        struct file *f = test_file();
        EXPECT_EQ(pipe_fcntl(f, F_GET_PIPE_SIZE, 0), -EBADF);
        fput(f);
        EXPECT_EQ(pipe_fcntl(file_of(p.rd), 7, 0), -EINVAL);
        close_pipe(p);
    });
}

TEST_F(pipe_t, per_user_limits)
{
    run([] {
        uid_cache *user = current_cred()->user;
        long base = atomic_long_read(&user->pipe_bufs);
        unsigned long soft = pipe_user_pages_soft, hard = pipe_user_pages_hard;
        files_test::unprivileged u;
        // Past the soft limit new pipes get two slots.
        pipe_user_pages_soft = static_cast<unsigned long>(base) + 16;
        pipe_fds a = make_pipe();
        ASSERT_EQ(a.err, 0);
        EXPECT_EQ(sc(sys_fcntl, unsigned(a.rd), F_GET_PIPE_SIZE, 0), 65536);
        pipe_fds b = make_pipe();
        ASSERT_EQ(b.err, 0);
        EXPECT_EQ(sc(sys_fcntl, unsigned(b.rd), F_GET_PIPE_SIZE, 0), 8192);
        EXPECT_EQ(atomic_long_read(&user->pipe_bufs), base + 18);
        // Growing past a limit is refused and the charge stays.
        EXPECT_EQ(set_size(b.wr, 16384), -EPERM);
        EXPECT_EQ(atomic_long_read(&user->pipe_bufs), base + 18);
        // Past the hard limit creation fails and the charge is undone.
        pipe_user_pages_hard = static_cast<unsigned long>(base) + 19;
        pipe_fds c = make_pipe();
        EXPECT_EQ(c.err, -ENFILE);
        EXPECT_EQ(atomic_long_read(&user->pipe_bufs), base + 18);
        close_pipe(a);
        close_pipe(b);
        EXPECT_EQ(atomic_long_read(&user->pipe_bufs), base);
        pipe_user_pages_soft = soft;
        pipe_user_pages_hard = hard;
    });
}

// The fs.pipe-max-size handler rounds written values and refuses those that round to 0.
TEST_F(pipe_t, max_size_handler)
{
    run([] {
        const ctl_table *t = &fs_pipe_sysctls[0];
        ASSERT_STREQ(t->procname, "pipe-max-size");
        EXPECT_STREQ(fs_pipe_sysctls[1].procname, "pipe-user-pages-hard");
        EXPECT_STREQ(fs_pipe_sysctls[2].procname, "pipe-user-pages-soft");
        unsigned int saved = pipe_max_size;
        struct row {
            const char *text;
            int result;
            unsigned int value;
        };
        const row rows[] = {{"5000\n", 0, 8192}, {"1\n", 0, 4096}, {"1048576\n", 0, 1048576},
                            {"2147483649\n", -EINVAL, 1048576}};
        for (const row &r : rows) {
            char buf[32];
            std::strcpy(buf, r.text);
            size_t len = std::strlen(buf);
            loff_t pos = 0;
            EXPECT_EQ(t->proc_handler(t, 1, buf, &len, &pos), r.result) << r.text;
            EXPECT_EQ(pipe_max_size, r.value) << r.text;
        }
        char out[32] = {};
        size_t len = sizeof out;
        loff_t pos = 0;
        ASSERT_EQ(t->proc_handler(t, 0, out, &len, &pos), 0);
        EXPECT_STREQ(out, "1048576\n");
        pipe_max_size = saved;
    });
}

TEST_F(pipe_t, pipe2_flags_and_pipefs)
{
    run([] {
        EXPECT_EQ(make_pipe(0x80).err, -ENOPKG);
        EXPECT_EQ(make_pipe(O_APPEND).err, -EINVAL);
        EXPECT_EQ(sc(sys_pipe2, uaddr(test_user::unmapped()), 0), -EFAULT);
        EXPECT_EQ(sc(sys_pipe, uaddr(test_user::unmapped())), -EFAULT);
        files_test::settle_fput();
        unsigned long files = get_nr_files();
        pipe_fds p = make_pipe(O_CLOEXEC | O_NONBLOCK);
        ASSERT_EQ(p.err, 0);
        EXPECT_TRUE(get_close_on_exec(unsigned(p.rd)));
        struct file *rd = file_of(p.rd), *wr = file_of(p.wr);
        EXPECT_EQ(rd->f_flags & O_ACCMODE, unsigned(O_RDONLY));
        EXPECT_EQ(wr->f_flags & O_ACCMODE, unsigned(O_WRONLY));
        EXPECT_TRUE(rd->f_flags & O_NONBLOCK);
        EXPECT_TRUE(rd->f_mode & FMODE_STREAM);
        EXPECT_EQ(rd->f_inode, wr->f_inode);
        EXPECT_EQ(rd->f_inode->i_mode, S_IFIFO | 0600);
        kstatfs st{};
        ASSERT_EQ(fd_statfs(p.rd, &st), 0);
        EXPECT_EQ(st.f_type, 0x50495045u);
        char buf[64];
        char *name = d_path(&rd->f_path, buf, sizeof buf);
        ASSERT_FALSE(IS_ERR(name));
        EXPECT_EQ(std::string(name), "pipe:[" + std::to_string(rd->f_inode->i_ino) + "]");
        EXPECT_EQ(ksys_lseek(unsigned(p.rd), 0, SEEK_SET), -ESPIPE);
        close_pipe(p);
        EXPECT_EQ(get_nr_files(), files) << "both files released";
    });
}

// ---- FIFOs ---------------------------------------------------------------------------------------

struct fifo_env {
    files_test::tree t;
    inode *node;
    fifo_env()
    {
        dentry *d = t.add(t.R, "fifo", S_IFIFO | 0666, nullptr);
        node = d->d_inode;
        init_special_inode(d->d_inode, S_IFIFO | 0666, 0);
    }
    long open(int flags) { return ksys_open(files_test::upath("/fifo"), flags, 0); }
};

u32 poll_fd(int fd)
{
    pollfd *u = static_cast<pollfd *>(test_user::place(nullptr, sizeof(pollfd)));
    pollfd p = {fd, s16(POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM), 0};
    test_user::write(u, &p, sizeof p);
    EXPECT_GE(sc(sys_poll, uaddr(u), 1, 0), 0);
    std::memcpy(&p, test_user::read(u, sizeof p).data(), sizeof p);
    return u16(p.revents);
}

TEST_F(pipe_t, fifo_nonblocking_opens)
{
    run([] {
        fifo_env f;
        inode *node = f.node;
        // One open and close first: the caches it fills stay.
        long warm = f.open(O_RDWR);
        ASSERT_GE(warm, 0);
        EXPECT_EQ(write_n(int(warm), 2), 2);
        ksys_close(unsigned(warm));
        files_test::settle_fput();
        const long pages_before = test_kernel::pages_in_use();
        EXPECT_EQ(f.open(O_WRONLY | O_NONBLOCK), -ENXIO);
        long rd = f.open(O_RDONLY | O_NONBLOCK);
        ASSERT_GE(rd, 0);
        EXPECT_EQ(poll_fd(int(rd)), 0u) << "no hang-up before a writer came";
        long wr = f.open(O_WRONLY | O_NONBLOCK);
        ASSERT_GE(wr, 0);
        EXPECT_EQ(poll_fd(int(wr)), u32(POLLOUT | POLLWRNORM));
        EXPECT_EQ(write_n(int(wr), 4), 4);
        EXPECT_EQ(poll_fd(int(rd)), u32(POLLIN | POLLRDNORM));
        ksys_close(unsigned(wr));
        files_test::settle_fput();
        EXPECT_EQ(poll_fd(int(rd)), u32(POLLIN | POLLRDNORM | POLLHUP));
        EXPECT_EQ(read_n(int(rd), 10).first, 4);
        EXPECT_EQ(read_n(int(rd), 10).first, 0);
        // Read-write never waits and is its own partner.
        long rw = f.open(O_RDWR);
        ASSERT_GE(rw, 0);
        EXPECT_EQ(write_n(int(rw), 2), 2);
        EXPECT_NE(node->i_pipe, nullptr) << "while open";
        ksys_close(unsigned(rw));
        ksys_close(unsigned(rd));
        files_test::settle_fput();
        // The last close discards the ring: the inode has no pipe, its pages are back, and the
        // next opener finds nothing of the 2 bytes left in it.
        EXPECT_EQ(node->i_pipe, nullptr);
        EXPECT_EQ(test_kernel::pages_in_use(), pages_before);
        rd = f.open(O_RDONLY | O_NONBLOCK);
        ASSERT_GE(rd, 0);
        EXPECT_EQ(read_n(int(rd), 10).first, 0);
        ksys_close(unsigned(rd));
        files_test::settle_fput();
    });
}

struct fifo_opener {
    fifo_env *env;
    int flags;
    long result = 1;
    int done = 0;
    task_struct *waiter;
};

int fifo_open_fn(void *arg)
{
    auto *o = static_cast<fifo_opener *>(arg);
    o->result = o->env->open(o->flags);
    kthread_finish(&o->done, nullptr, o->waiter);
}

void wait_done(int *done)
{
    while (!READ_ONCE(*done)) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(*done))
            schedule_timeout(5);
        __set_current_state(TASK_RUNNING);
    }
}

TEST_F(pipe_t, fifo_blocking_open_waits_for_a_partner)
{
    run([] {
        fifo_env f;
        // A reader waits until a writer opens.
        fifo_opener o{&f, O_RDONLY};
        o.waiter = current;
        task_struct *t = test_kthread(fifo_open_fn, &o, true, "fifo-open", true);
        ASSERT_NE(t, nullptr);
        schedule_timeout_uninterruptible(5);
        EXPECT_EQ(o.done, 0) << "the open waits";
        inode *ino = f.t.R->d_inode; // the fifo is the only child
        (void)ino;
        long wr = f.open(O_WRONLY);
        ASSERT_GE(wr, 0);
        wait_done(&o.done);
        EXPECT_GE(o.result, 0);
        put_task_struct(t);
        ksys_close(unsigned(o.result));
        ksys_close(unsigned(wr));
        files_test::settle_fput();

        // A signal ends the wait, and the counts are as before.
        fifo_opener s{&f, O_RDONLY};
        s.waiter = current;
        t = test_kthread(fifo_open_fn, &s, true, "fifo-open", true);
        schedule_timeout_uninterruptible(5);
        ASSERT_EQ(s.done, 0);
        long probe = f.open(O_RDONLY | O_NONBLOCK);
        ASSERT_GE(probe, 0);
        pipe_info *pi = pipe_of(int(probe));
        EXPECT_EQ(pi->readers, 2u);
        send_sig(SIGUSR1, t, 0);
        wait_done(&s.done);
        EXPECT_EQ(s.result, -ERESTARTSYS);
        EXPECT_EQ(pi->readers, 1u) << "the waiting reader is uncounted";
        EXPECT_EQ(pi->file_count, 1u);
        put_task_struct(t);
        ksys_close(unsigned(probe));
        files_test::settle_fput();
    });
}

} // namespace

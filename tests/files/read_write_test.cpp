// Read, write and seek through the system calls on a testfs tree: the transfer checks as a
// table, the write limits (the large-file limit, the task's file-size limit and its signal, swap
// files), the freeze hold of a write, the seek functions as tables, stream files, the task's I/O
// counters and the control block's priority.
#include "files_env.h"

#include <asm/ptrace.h>
#include <tests/shared/fsize_limit.h>
#include <tests/shared/test_kthread.h>
#include <vorel/delay.h>
#include <vorel/exit.h>
#include <vorel/slab.h>
#include <vorel/read_write.h>
#include <vorel/syscalls.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/uio.h>

#include <vector>

using namespace files_test;
using namespace test_fsize;

namespace {

struct rw_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// A file whose contents are a byte vector (positions past its end are recorded, not stored):
// read_iter and write_iter go through the kernel's own checks; a read slot of its own for the
// table that records the count a read hands it.
struct slot_calls {
    size_t read_count = 0;   // the count the read slot got
    loff_t write_pos = -1;   // where write_iter wrote
    size_t write_len = 0;    // how much it wrote
    bool held_writers = false; // "sb_writers" was held while write_iter ran
    task_struct *freezer = nullptr;
    bool freezer_done_in_slot = false;
};
slot_calls sc;
// The stored bytes live in kernel memory, as a file system's would.
char *contents;
constexpr size_t STORED = 4096;

vorel::ssize_t mem_read_iter(kiocb *k, iov_iter *to)
{
    inode *i = k->ki_filp->f_inode;
    loff_t size = i_size_read(i);
    if (k->ki_pos >= size)
        return 0;
    size_t n = std::min<size_t>(iov_iter_count(to), size_t(size - k->ki_pos));
    size_t avail = k->ki_pos < loff_t(STORED) ? STORED - size_t(k->ki_pos) : 0;
    n = std::min(n, avail);
    size_t c = copy_to_iter(contents + k->ki_pos, n, to);
    if (n && !c)
        return -EFAULT;
    k->ki_pos += loff_t(c);
    return vorel::ssize_t(c);
}

int freezer_fn(void *arg)
{
    auto *sb = static_cast<super_block *>(arg);
    percpu_down_write(&sb->s_writers.rw_sem[0]);
    percpu_up_write(&sb->s_writers.rw_sem[0]);
    do_exit(0);
}

vorel::ssize_t mem_write_iter(kiocb *k, iov_iter *from)
{
    inode *i = k->ki_filp->f_inode;
    sc.held_writers = percpu_is_read_locked(&i->i_sb->s_writers.rw_sem[0]);
    if (sc.freezer) {
        // A freezer started now waits for this write to end.
        wake_up_new_task(sc.freezer);
        for (int t = 0; t < 5; t++)
            msleep(1);
        sc.freezer_done_in_slot = test_kthread_ended(sc.freezer);
    }
    vorel::ssize_t ret = generic_write_checks(k, from);
    if (ret <= 0)
        return ret;
    size_t n = iov_iter_count(from);
    sc.write_pos = k->ki_pos;
    sc.write_len = n;
    if (k->ki_pos + loff_t(n) <= loff_t(STORED)) {
        n = copy_from_iter(contents + k->ki_pos, n, from);
    } else {
        iov_iter_advance(from, n);
    }
    k->ki_pos += loff_t(n);
    if (k->ki_pos > i_size_read(i))
        i_size_write(i, k->ki_pos);
    return vorel::ssize_t(n);
}

vorel::ssize_t counting_read(struct file *, char *, size_t count, loff_t *pos)
{
    sc.read_count = count;
    if (pos)
        *pos += loff_t(count);
    return vorel::ssize_t(count);
}

size_t write_slot_count = 0; // the count the write slot got
vorel::ssize_t counting_write(struct file *, const char *, size_t count, loff_t *pos)
{
    write_slot_count = count;
    if (pos)
        *pos += loff_t(count);
    return vorel::ssize_t(count);
}

constexpr file_ops mem_fops = {.llseek = generic_file_llseek, .read = nullptr, .write = nullptr,
                               .read_iter = mem_read_iter, .write_iter = mem_write_iter};
constexpr file_ops counting_fops = {.llseek = default_llseek, .read = counting_read};
constexpr file_ops counting_write_fops = {.llseek = default_llseek, .write = counting_write};
constexpr file_ops unsigned_fops = {.owner = nullptr, .fop_flags = FOP_UNSIGNED_OFFSET, .llseek = default_llseek,
                                    .read = counting_read};
// A directory without read slots.
constexpr file_ops dir_fops = {.llseek = default_llseek};

void close_all() { ksys_close_range(0, ~0U, 0); }

long open_at(const char *name, int flags) { return ksys_open(upath(name), flags, 0); }

struct file *file_of(long fd)
{
    struct file *f = fget_raw(unsigned(fd));
    if (f)
        fput(f);
    return f;
}

// A fresh file named name with the memory operations and size bytes of contents.
dentry *mem_file(tree &s, const char *name, loff_t size = 0, const file_ops *fops = &mem_fops)
{
    dentry *d = s.add(s.R, name, S_IFREG | 0644, fops);
    i_size_write(d->d_inode, size);
    if (!contents)
        contents = static_cast<char *>(kmalloc(STORED, GFP_KERNEL));
    std::memset(contents, 0, STORED);
    std::memset(contents, 'x', size_t(std::min<loff_t>(size, STORED)));
    return d;
}

// Offsets up to the largest: the instance's maximum file size.
void a_large_limit(tree &s) { s.a.sb->s_maxbytes = OFFSET_MAX; }

} // namespace

// Every transfer check with its error; an error leaves the position where it was.
TEST_F(rw_t, transfer_checks_as_a_table)
{
    files_test::run([] {
        tree s;
        mem_file(s, "f", 100, &counting_fops);
        mem_file(s, "u", 0, &unsigned_fops);
        s.add(s.R, "d", S_IFDIR | 0755, &dir_fops);
        close_all();
        long rd = open_at("f", O_RDONLY), wr = open_at("f", O_WRONLY), dir = open_at("d", O_RDONLY);
        long un = open_at("u", O_RDONLY);
        ASSERT_GE(rd, 0);
        ASSERT_GE(wr, 0);
        ASSERT_GE(dir, 0);
        ASSERT_GE(un, 0);
        char *ub = static_cast<char *>(test_user::place(nullptr, 64));
        // Far enough below the user limit that 0x80000000 bytes still fit.
        char *low = reinterpret_cast<char *>(0x10000000ul);
        char *edge = reinterpret_cast<char *>(0xafc00000ul - 16);
        struct row {
            const char *what;
            long fd;
            char *buf;
            size_t count;
            loff_t pos; // -1: read(2) at the file position, else pread64
            long result;
        } rows[] = {
            {"read of 0x80000000 bytes moves at most 0x7ffff000", rd, low, 0x80000000u, -1, 0x7ffff000},
            {"a write-only file", wr, ub, 8, -1, -EBADF},
            {"a directory without read slots", dir, ub, 8, -1, -EINVAL},
            {"a buffer reaching 0xafc00000", rd, edge, 17, -1, -EFAULT},
            {"a buffer ending at 0xafc00000 is in user space", rd, edge, 16, -1, 16},
            {"no descriptor", 200, ub, 8, -1, -EBADF},
            {"a count of 0xffffffff reaches past the user limit", rd, ub, size_t(-1), -1, -EFAULT},
            {"pread64 at a negative position", rd, ub, 8, -5, -EINVAL},
            {"pread64 at 0x7ffffffffffffff8 overflowing the end", rd, ub, 16, 0x7ffffffffffffff8LL, -EINVAL},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            struct file *f = file_of(r.fd);
            loff_t before = f ? f->f_pos : 0;
            long got = r.pos == -1 ? ksys_read(unsigned(r.fd), r.buf, r.count)
                                   : ksys_pread64(unsigned(r.fd), r.buf, r.count, r.pos);
            EXPECT_EQ(got, r.result);
            if (f && r.result < 0)
                EXPECT_EQ(f->f_pos, before);
            if (f)
                f->f_pos = 0;
        }
        EXPECT_EQ(sc.read_count, 16u);

        // An unsigned-offset file: a negative position is allowed while the count stays below
        // the distance to 0.
        struct file *uf = file_of(un);
        loff_t pos = -8;
        EXPECT_EQ(rw_verify_area(READ, uf, &pos, 7), 0);
        EXPECT_EQ(rw_verify_area(READ, uf, &pos, 8), -EOVERFLOW);
        EXPECT_EQ(rw_verify_area(READ, file_of(rd), &pos, 1), -EINVAL);
        pos = 0x7ffffffffffffff0LL;
        EXPECT_EQ(rw_verify_area(READ, uf, &pos, 0x20), 0);
        EXPECT_EQ(rw_verify_area(READ, uf, nullptr, size_t(-1)), 0) << "no position: only the count's own size";
        close_all();
    });
}

// Seeking through the calls: whence, the 32-bit result, _llseek's 8-byte result and a faulting
// result pointer; positioned calls on a file without positions.
TEST_F(rw_t, lseek_and_llseek_results)
{
    files_test::run([] {
        tree s;
        mem_file(s, "f", 10);
        a_large_limit(s);
        close_all();
        long fd = open_at("f", O_RDWR | O_LARGE_FILE);
        ASSERT_GE(fd, 0);
        struct file *f = file_of(fd);
        EXPECT_EQ(ksys_lseek(unsigned(fd), 0, 5), -EINVAL);
        EXPECT_EQ(ksys_lseek(99, 0, SEEK_SET), -EBADF);
        EXPECT_EQ(ksys_lseek(unsigned(fd), 4, SEEK_SET), 4);
        EXPECT_EQ(ksys_lseek(unsigned(fd), -2, SEEK_CUR), 2);
        EXPECT_EQ(ksys_lseek(unsigned(fd), -1, SEEK_END), 9);
        EXPECT_EQ(ksys_lseek(unsigned(fd), -20, SEEK_END), -EINVAL);
        EXPECT_EQ(f->f_pos, 9);

        // 0x80000000 does not fit the 32-bit result: -EOVERFLOW, and the position moved.
        auto *res = static_cast<loff_t *>(test_user::place(nullptr, 24));
        const unsigned char canary[24] = {0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5,
                                          0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5};
        test_user::write(res, canary, sizeof canary);
        EXPECT_EQ(ksys_lseek(unsigned(fd), 0, SEEK_SET), 0);
        EXPECT_EQ(ksys_lseek(unsigned(fd), 0x7fffffff, SEEK_CUR), 0x7fffffff);
        EXPECT_EQ(ksys_lseek(unsigned(fd), 1, SEEK_CUR), -EOVERFLOW);
        EXPECT_EQ(f->f_pos, 0x80000000LL);
        // _llseek returns it in 8 bytes, leaving the bytes around the record alone.
        EXPECT_EQ(do_llseek(unsigned(fd), 0x1, 0x23456789, res + 1, SEEK_SET), 0);
        loff_t want = 0x123456789LL;
        std::string got = test_user::read(res, 24);
        EXPECT_EQ(got.substr(8, 8), std::string(reinterpret_cast<const char *>(&want), 8));
        EXPECT_EQ(got.substr(0, 8), std::string(8, char(0xa5)));
        EXPECT_EQ(got.substr(16, 8), std::string(8, char(0xa5)));
        // A result pointer that faults: -EFAULT with the position moved.
        EXPECT_EQ(do_llseek(unsigned(fd), 0, 7, static_cast<loff_t *>(test_user::unmapped()), SEEK_SET), -EFAULT);
        EXPECT_EQ(f->f_pos, 7);
        // An error of the seek itself comes back unchanged, the result untouched.
        EXPECT_EQ(do_llseek(unsigned(fd), 0xffffffff, 0xffffffff, res + 1, SEEK_SET), -EINVAL);
        EXPECT_EQ(do_llseek(unsigned(fd), 0, 0, res + 1, 5), -EINVAL);
        EXPECT_EQ(test_user::read(res + 1, 8), std::string(reinterpret_cast<const char *>(&want), 8));
        EXPECT_EQ(f->f_pos, 7);

        // The system-call entries: r4 sign-extended for lseek, the pair r5:r6 for _llseek.
        pt_regs regs{};
        regs.gpr[3] = unsigned(fd);
        regs.gpr[4] = 0xfffffffe; // -2
        regs.gpr[5] = SEEK_END;
        EXPECT_EQ(sys_lseek(&regs), 8);
        close_all();
    });
}

// The write limits: the large-file limit, the task's file-size limit with its signal, a swap
// file; what a write is shortened to.
TEST_F(rw_t, write_limits)
{
    files_test::run([] {
        tree s;
        dentry *d = mem_file(s, "f");
        a_large_limit(s);
        close_all();
        long small = open_at("f", O_WRONLY), large = open_at("f", O_WRONLY | O_LARGE_FILE);
        ASSERT_GE(small, 0);
        ASSERT_GE(large, 0);
        char *ub = static_cast<char *>(test_user::place(std::string(200, 'w')));
        struct row {
            const char *what;
            long fd;
            loff_t pos;
            unsigned long fsize; // RLIMIT_FSIZE
            long result;
            bool xfsz;
        } rows[] = {
            {"at 0x7fffffff without O_LARGE_FILE", small, 0x7fffffff, RLIM_INFINITY, -EFBIG, false},
            {"at 0x7ffffff0 without O_LARGE_FILE", small, 0x7ffffff0, RLIM_INFINITY, 15, false},
            {"ending at 0x7fffffff without O_LARGE_FILE", small, 0x7fffffff - 100, RLIM_INFINITY, 100, false},
            {"at 0x7fffffff with O_LARGE_FILE", large, 0x7fffffff, RLIM_INFINITY, 100, false},
            {"at the file-size limit", large, 4096, 4096, -EFBIG, true},
            {"below the file-size limit", large, 4000, 4096, 96, false},
            {"under both limits", small, 0, 4096, 100, false},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            fsize_limit lim(r.fsize);
            sc = {};
            EXPECT_EQ(ksys_pwrite64(unsigned(r.fd), ub, 100, r.pos), r.result);
            if (r.result > 0) {
                EXPECT_EQ(sc.write_pos, r.pos);
                EXPECT_EQ(sc.write_len, size_t(r.result));
            }
            EXPECT_EQ(xfsz_pending(), r.xfsz);
            clear_xfsz();
        }
        // A swap file refuses writes.
        d->d_inode->i_flags |= INF_SWAPFILE;
        EXPECT_EQ(ksys_pwrite64(unsigned(large), ub, 10, 0), -ETXTBSY);
        d->d_inode->i_flags &= ~INF_SWAPFILE;
        // A write of nothing passes the checks and writes nothing.
        EXPECT_EQ(ksys_write(unsigned(large), ub, 0), 0);
        close_all();
    });
}

// write(2) at the file position, through the iterator slot and through the write slot: the
// position the slot starts at and where the call leaves it; a failed call, or one that wrote
// nothing, leaves it where it was.
TEST_F(rw_t, write_at_the_file_position_as_a_table)
{
    files_test::run([] {
        tree s;
        mem_file(s, "f", 10);
        mem_file(s, "w", 0, &counting_write_fops);
        close_all();
        long fd = open_at("f", O_RDWR), rd = open_at("f", O_RDONLY), ws = open_at("w", O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_GE(rd, 0);
        ASSERT_GE(ws, 0);
        char *ub = static_cast<char *>(test_user::place(std::string(16, 'w')));
        char *edge = reinterpret_cast<char *>(0xafc00000ul - 4);
        struct row {
            const char *what;
            long fd;
            char *buf;
            size_t count;
            loff_t start; // the file position before the call
            long result;
            loff_t slot_pos; // where the iterator slot wrote (-1: it did not run)
            loff_t after;    // the file position after the call
        } rows[] = {
            {"three bytes at 2", fd, ub, 3, 2, 3, 2, 5},
            {"past the end", fd, ub, 4, 30, 4, 30, 34},
            {"nothing", fd, ub, 0, 7, 0, -1, 7},
            {"a read-only descriptor", rd, ub, 3, 4, -EBADF, -1, 4},
            {"a buffer reaching 0xafc00000", fd, edge, 5, 4, -EFAULT, -1, 4},
            {"a negative position", fd, ub, 3, -2, -EINVAL, -1, -2},
            {"beyond the size limit without O_LARGE_FILE", fd, ub, 3, 0x7fffffff, -EFBIG, -1, 0x7fffffff},
            {"the write slot", ws, ub, 6, 3, 6, -1, 9},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            struct file *f = file_of(r.fd);
            f->f_pos = r.start;
            sc = {};
            write_slot_count = 0;
            EXPECT_EQ(ksys_write(unsigned(r.fd), r.buf, r.count), r.result);
            EXPECT_EQ(sc.write_pos, r.slot_pos);
            EXPECT_EQ(f->f_pos, r.after);
            if (r.fd == ws)
                EXPECT_EQ(write_slot_count, r.count);
        }
        EXPECT_EQ(std::string(contents + 2, 3), "www");
        close_all();
    });
}

// A write holds "sb_writers" while its slot runs: a freezer started meanwhile waits until the
// write has ended.
TEST_F(rw_t, a_write_holds_the_freeze_semaphore)
{
    files_test::run([] {
        tree s;
        dentry *d = mem_file(s, "f");
        close_all();
        long fd = open_at("f", O_WRONLY);
        ASSERT_GE(fd, 0);
        char *ub = static_cast<char *>(test_user::place("abc", 3));
        sc = {};
        sc.freezer = test_kthread(freezer_fn, d->d_inode->i_sb, false, "freezer");
        ASSERT_NE(sc.freezer, nullptr);
        EXPECT_EQ(ksys_write(unsigned(fd), ub, 3), 3);
        EXPECT_TRUE(sc.held_writers);
        EXPECT_FALSE(sc.freezer_done_in_slot);
        for (int t = 0; t < 1000 && !test_kthread_ended(sc.freezer); t++)
            msleep(1);
        EXPECT_TRUE(test_kthread_ended(sc.freezer));
        put_task_struct(sc.freezer);
        EXPECT_FALSE(percpu_is_read_locked(&d->d_inode->i_sb->s_writers.rw_sem[0]));
        // The kernel form holds it too.
        struct file *f = file_of(fd);
        sc = {};
        loff_t pos = 0;
        EXPECT_EQ(kernel_write(f, "xyz", 3, &pos), 3);
        EXPECT_TRUE(sc.held_writers);
        EXPECT_EQ(pos, 3);
        EXPECT_EQ(std::string(contents, 3), "xyz");
        close_all();
    });
}

// The seek functions file systems use, as tables against a 10-byte file.
TEST_F(rw_t, seek_functions_as_tables)
{
    files_test::run([] {
        tree s;
        mem_file(s, "f", 10);
        a_large_limit(s);
        close_all();
        long fd = open_at("f", O_RDONLY);
        ASSERT_GE(fd, 0);
        struct file *f = file_of(fd);
        enum fn { GENERIC, DEFAULT, FIXED_20, NO_END, NO_END_20, COOKIE };
        struct row {
            const char *what;
            fn which;
            loff_t start, offset;
            int whence;
            loff_t result, pos_after;
        } rows[] = {
            {"SEEK_DATA at the size", GENERIC, 3, 10, SEEK_DATA, -ENXIO, 3},
            {"SEEK_DATA inside", GENERIC, 3, 4, SEEK_DATA, 4, 4},
            {"SEEK_HOLE at 0 of a 10-byte file", GENERIC, 3, 0, SEEK_HOLE, 10, 10},
            {"SEEK_DATA at a negative offset (unsigned compare)", GENERIC, 3, -1, SEEK_DATA, -ENXIO, 3},
            {"SEEK_END", GENERIC, 0, -4, SEEK_END, 6, 6},
            {"an unknown whence acts as SEEK_SET", GENERIC, 0, 5, 9, 5, 5},
            {"SEEK_CUR 0 keeps the position", GENERIC, 7, 0, SEEK_CUR, 7, 7},
            {"a negative result", GENERIC, 2, -3, SEEK_CUR, -EINVAL, 2},
            {"default: SEEK_DATA at the size", DEFAULT, 1, 10, SEEK_DATA, -ENXIO, 1},
            {"default: SEEK_DATA at a negative offset (signed compare)", DEFAULT, 1, -1, SEEK_DATA, -EINVAL, 1},
            {"default: SEEK_HOLE", DEFAULT, 1, 2, SEEK_HOLE, 10, 10},
            {"default: SEEK_END past the size", DEFAULT, 0, 5, SEEK_END, 15, 15},
            {"default: negative", DEFAULT, 0, -1, SEEK_SET, -EINVAL, 0},
            {"fixed 20: SEEK_END", FIXED_20, 0, -5, SEEK_END, 15, 15},
            {"fixed 20: past the size", FIXED_20, 0, 21, SEEK_SET, -EINVAL, 0},
            {"fixed 20: at the size", FIXED_20, 0, 20, SEEK_SET, 20, 20},
            {"fixed 20: SEEK_DATA refused", FIXED_20, 0, 1, SEEK_DATA, -EINVAL, 0},
            {"no end: SEEK_END refused", NO_END, 4, 0, SEEK_END, -EINVAL, 4},
            {"no end: SEEK_CUR", NO_END, 4, 6, SEEK_CUR, 10, 10},
            {"no end: far", NO_END, 0, 0x7000000000000000LL, SEEK_SET, 0x7000000000000000LL, 0x7000000000000000LL},
            {"no end 20: past the size", NO_END_20, 0, 21, SEEK_SET, -EINVAL, 0},
            {"no end 20: SEEK_CUR", NO_END_20, 5, 15, SEEK_CUR, 20, 20},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            f->f_pos = r.start;
            loff_t got = 0;
            switch (r.which) {
            case GENERIC: got = vfs_llseek(f, r.offset, r.whence); break;
            case DEFAULT: got = default_llseek(f, r.offset, r.whence); break;
            case FIXED_20: got = fixed_size_llseek(f, r.offset, r.whence, 20); break;
            case NO_END: got = no_seek_end_llseek(f, r.offset, r.whence); break;
            case NO_END_20: got = no_seek_end_llseek_size(f, r.offset, r.whence, 20); break;
            case COOKIE: break;
            }
            EXPECT_EQ(got, r.result);
            EXPECT_EQ(f->f_pos, r.pos_after);
        }
        // The cookie is reset when the position moves, and kept when it does not.
        struct cookie_row {
            const char *what;
            loff_t start, offset;
            int whence;
            loff_t result;
            u64 cookie_after;
        } cookies[] = {
            {"a move", 0, 4, SEEK_SET, 4, 0},
            {"no move", 4, 4, SEEK_SET, 4, 77},
            {"SEEK_CUR 0", 4, 0, SEEK_CUR, 4, 77},
            {"SEEK_END", 0, 0, SEEK_END, 10, 0},
            {"an error", 4, -5, SEEK_SET, -EINVAL, 77},
        };
        warn_capture w;
        u64 cookie;
        f->f_pos = 0;
        f->f_mode &= ~FMODE_ATOMIC_POS;
        EXPECT_EQ(generic_llseek_cookie(f, 0, SEEK_SET, &cookie), -EINVAL) << "without FMODE_ATOMIC_POS";
        f->f_mode |= FMODE_ATOMIC_POS;
        EXPECT_EQ(generic_llseek_cookie(f, 0, SEEK_SET, nullptr), -EINVAL);
        for (const cookie_row &r : cookies) {
            SCOPED_TRACE(r.what);
            f->f_pos = r.start;
            cookie = 77;
            EXPECT_EQ(generic_llseek_cookie(f, r.offset, r.whence, &cookie), r.result);
            EXPECT_EQ(cookie, r.cookie_after);
        }
        // noop_llseek reports the position and changes nothing.
        f->f_pos = 3;
        EXPECT_EQ(noop_llseek(f, 100, SEEK_SET), 3);
        EXPECT_EQ(f->f_pos, 3);
        close_all();
    });
}

// A stream file ignores the position and keeps it; pread64 and pwrite64 on a file without
// positions are -ESPIPE, and leave the file position alone on a seekable one.
TEST_F(rw_t, streams_and_positioned_calls)
{
    files_test::run([] {
        tree s;
        dentry *d = mem_file(s, "f", 10);
        close_all();
        long fd = open_at("f", O_RDWR);
        ASSERT_GE(fd, 0);
        struct file *f = file_of(fd);
        char *ub = static_cast<char *>(test_user::place(nullptr, 16));
        EXPECT_EQ(ksys_pread64(unsigned(fd), ub, 4, 2), 4);
        EXPECT_EQ(f->f_pos, 0);
        EXPECT_EQ(ksys_pwrite64(unsigned(fd), ub, 4, 20), 4);
        EXPECT_EQ(f->f_pos, 0);
        EXPECT_EQ(i_size_read(d->d_inode), 24);

        stream_open(d->d_inode, f);
        f->f_pos = 5;
        sc = {};
        EXPECT_EQ(ksys_write(unsigned(fd), ub, 3), 3);
        EXPECT_EQ(sc.write_pos, 0) << "a stream passes no position: the slot starts at 0";
        EXPECT_EQ(ksys_read(unsigned(fd), ub, 3), 3);
        EXPECT_EQ(f->f_pos, 5);
        EXPECT_EQ(ksys_pread64(unsigned(fd), ub, 4, 0), -ESPIPE);
        EXPECT_EQ(ksys_pwrite64(unsigned(fd), ub, 4, 0), -ESPIPE);
        EXPECT_EQ(ksys_lseek(unsigned(fd), 0, SEEK_SET), -ESPIPE);
        // The negative position is refused before the descriptor is looked at.
        EXPECT_EQ(ksys_pread64(unsigned(fd), ub, 4, -1), -EINVAL);
        EXPECT_EQ(ksys_pread64(77, ub, 4, -1), -EINVAL);
        EXPECT_EQ(ksys_pread64(77, ub, 4, 0), -EBADF);

        // The table's pread64 takes its position from the pair r7:r8, high word first.
        long fd2 = open_at("f", O_RDONLY);
        ASSERT_GE(fd2, 0);
        pt_regs regs{};
        regs.gpr[3] = unsigned(fd2);
        regs.gpr[4] = reinterpret_cast<unsigned long>(ub);
        regs.gpr[5] = 4;
        regs.gpr[6] = 0xdeadbeef;
        regs.gpr[7] = 0;
        regs.gpr[8] = 21;
        EXPECT_EQ(sys_ppc_pread64(&regs), 3);
        regs.gpr[7] = 0x80000000;
        EXPECT_EQ(sys_ppc_pread64(&regs), -EINVAL);
        close_all();
    });
}

// The task's four I/O counters after reads, writes and failed calls; the access and
// modification events.
TEST_F(rw_t, io_counters)
{
    files_test::run([] {
        tree s;
        mem_file(s, "f", 10);
        close_all();
        long fd = open_at("f", O_RDWR);
        ASSERT_GE(fd, 0);
        char *ub = static_cast<char *>(test_user::place(nullptr, 16));
        task_io_accounting before = current->ioac;
        EXPECT_EQ(ksys_read(unsigned(fd), ub, 4), 4);
        EXPECT_EQ(ksys_read(unsigned(fd), ub, 16), 6);
        EXPECT_EQ(ksys_read(unsigned(fd), ub, 16), 0);   // at the end: counted, no bytes
        EXPECT_EQ(ksys_write(unsigned(fd), ub, 5), 5);
        EXPECT_EQ(ksys_read(77, ub, 4), -EBADF);          // no file: not counted
        EXPECT_EQ(ksys_read(unsigned(fd), reinterpret_cast<char *>(0xb0000000ul), 4), -EFAULT); // not counted
        EXPECT_EQ(ksys_pread64(unsigned(fd), static_cast<char *>(test_user::unmapped()), 4, 0), -EFAULT);
        task_io_accounting after = current->ioac;
        EXPECT_EQ(after.rchar - before.rchar, 10u);
        EXPECT_EQ(after.wchar - before.wchar, 5u);
        EXPECT_EQ(after.syscr - before.syscr, 4u) << "three reads and the pread64 whose slot faulted";
        EXPECT_EQ(after.syscw - before.syscw, 1u);
        close_all();
    });
}

// The control block's priority from the policy and nice value.
TEST_F(rw_t, kiocb_priority_from_policy_and_nice)
{
    files_test::run([] {
        tree s;
        mem_file(s, "f");
        close_all();
        long fd = open_at("f", O_RDONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        struct file *f = file_of(fd);
        struct row {
            const char *what;
            u32 policy;
            int nice;
            u16 ioprio;
        } rows[] = {
            {"normal, nice 0: best effort 4", SCHED_NORMAL, 0, 2 << 13 | 4},
            {"normal, nice 19: best effort 7", SCHED_NORMAL, 19, 2 << 13 | 7},
            {"normal, nice -20: best effort 0", SCHED_NORMAL, -20, 2 << 13 | 0},
            {"batch, nice 5: best effort 5", SCHED_BATCH, 5, 2 << 13 | 5},
            {"FIFO: real time", SCHED_FIFO, 0, 1 << 13 | 4},
            {"round robin: real time", SCHED_RR, -10, 1 << 13 | 2},
            {"deadline: real time", SCHED_DEADLINE, 0, 1 << 13 | 4},
            {"idle policy: idle class", SCHED_IDLE, 0, 3 << 13 | 4},
        };
        u32 old_policy = current->policy;
        int old_static = current->static_prio;
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            current->policy = r.policy;
            current->static_prio = NICE_TO_PRIO(r.nice);
            kiocb k;
            std::memset(&k, 0xff, sizeof k);
            init_sync_kiocb(&k, f);
            EXPECT_EQ(k.ki_ioprio, r.ioprio);
            EXPECT_EQ(k.ki_filp, f);
            EXPECT_EQ(k.ki_pos, 0);
            EXPECT_EQ(k.ki_flags, IOCB_APPEND);
            EXPECT_EQ(k.ki_complete, nullptr);
            EXPECT_EQ(k.private_data, nullptr);
            EXPECT_EQ(k.ki_write_stream, 0);
        }
        current->policy = old_policy;
        current->static_prio = old_static;
        close_all();
    });
}

// The kernel forms: the kernel buffer goes through read_iter; a file with only a read slot is
// refused with the rate-limited message; a file opened without reading is refused.
TEST_F(rw_t, kernel_reads_and_writes)
{
    files_test::run([] {
        tree s;
        mem_file(s, "f", 6);
        std::memcpy(contents, "abcdef", 6);
        mem_file(s, "slot", 10, &counting_fops);
        std::memcpy(contents, "abcdef", 6);
        close_all();
        long fd = open_at("f", O_RDONLY), sfd = open_at("slot", O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_GE(sfd, 0);
        char buf[8] = {};
        loff_t pos = 2;
        EXPECT_EQ(kernel_read(file_of(fd), buf, 8, &pos), 4);
        EXPECT_EQ(std::string(buf, 4), "cdef");
        EXPECT_EQ(pos, 6);
        pos = -1;
        EXPECT_EQ(kernel_read(file_of(fd), buf, 8, &pos), -EINVAL);
        test_log::clear();
        pos = 0;
        EXPECT_EQ(kernel_read(file_of(sfd), buf, 8, &pos), -EINVAL);
        EXPECT_NE(test_log::plain().find("kernel read not supported for file"), std::string::npos)
            << test_log::plain();
        warn_capture w;
        EXPECT_EQ(kernel_write(file_of(fd), buf, 1, &pos), -EBADF);

        // The iterator forms: an empty iterator is 0 at once; the request flags are checked.
        kvec kv = {buf, 4};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &kv, 1, 0);
        pos = 0;
        EXPECT_EQ(vfs_iter_read(file_of(fd), &it, &pos, 0), 0);
        iov_iter_kvec(&it, ITER_DEST, &kv, 1, 4);
        EXPECT_EQ(vfs_iter_read(file_of(fd), &it, &pos, 0x200), -EOPNOTSUPP) << "an unknown flag";
        EXPECT_EQ(vfs_iter_read(file_of(fd), &it, &pos, 0x10 | 0x20), -EINVAL) << "append and no-append";
        EXPECT_EQ(vfs_iter_read(file_of(fd), &it, &pos, 0), 4);
        EXPECT_EQ(std::string(buf, 4), "abcd");
        EXPECT_EQ(pos, 4);
        iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 4);
        EXPECT_EQ(vfs_iter_write(file_of(fd), &it, &pos, 0), -EBADF);
        EXPECT_EQ(vfs_iter_read(file_of(sfd), &it, &pos, 0), -EINVAL) << "no read_iter slot";
        close_all();
    });
}


// The transfer calls over tmpfs files and pipes: readv and writev with their positioned and
// flagged forms (the vector import, the request flags, the position words), sendfile with its
// offset forms and limits, and copy_file_range with its checks and the file systems' copy and
// clone slots.
#include "splice_env.h"

#include <vorel/anon_inodes.h>
#include <vorel/slab.h>

using namespace vorel;
using namespace splice_test;

namespace {

// Calls the transfer system calls from inside run(), which hands the body a directory tree for its
// files. A body opens descriptors, places vectors and offsets in user memory, makes the call
// through sc and compares the return value, then looks at what else moved: file positions, offset
// words, contents, events. Recording functions take the place of tmpfs slots where the argument or
// the choice of slot matters: seen_read_iter fills seen, rec_copy and rec_remap count into slots.
// Both are globals that keep their values between calls, so the tests clear them before the calls
// they check.
struct transfer_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// The tests open far fewer descriptors than this, so the number stays unused and a call on it
// gives -EBADF.
constexpr unsigned long BADFD = 99;

// ---- Vectored I/O ---------------------------------------------------------------------------

// A file whose read_iter records the iterator it was given.
struct seen_state {
    iter_type kind;
    unsigned segs;
    // Kept as an address to compare. After the call the array is gone from the stack or freed, so
    // it must not be read through.
    const iovec *iov;
    uintptr_t stack; // an address on the stack of the call
};
seen_state seen;
// Claims a complete read by zeroing whatever was asked for, so the system call returns the sum of
// the segment lengths. The fields are copied first because iov_iter_zero consumes the iterator.
vorel::ssize_t seen_read_iter(kiocb *iocb, iov_iter *to)
{
    // Never given a value; its address marks where this frame lies.
    int here;
    seen.stack = reinterpret_cast<uintptr_t>(&here);
    seen.kind = to->kind;
    seen.segs = to->nr_segments;
    seen.iov = to->iov;
    size_t n = iov_iter_count(to);
    iov_iter_zero(n, to);
    iocb->ki_pos += loff_t(n);
    return vorel::ssize_t(n);
}
// Starts from a table of null slots, so read_iter is the one way to read this file.
constexpr file_ops seen_fops = [] {
    file_ops f = {};
    f.read_iter = seen_read_iter;
    return f;
}();
// A file with only the single-buffer read slot.
vorel::ssize_t plain_read(struct file *, char *, size_t n, loff_t *pos)
{
    // The position pointer may be null, so it is checked before it is moved.
    if (pos)
        *pos += loff_t(n);
    return vorel::ssize_t(n);
}
// With no read_iter, a vectored read has to go through read, which has no parameter for request
// flags. That is why the table below expects -EOPNOTSUPP for a no-wait request on this file, while
// a polled one still returns its 10 bytes.
constexpr file_ops plain_read_fops = [] {
    file_ops f = {};
    f.read = plain_read;
    return f;
}();
// Adds the positioned and seek mode bits by hand before the file gets its descriptor, so that
// positional calls are not turned away for the mode. The caller closes the descriptor.
int anon_fd(const file_ops *fops, const char *name)
{
    struct file *f = anon_inode_getfile(name, fops, nullptr, O_RDWR);
    EXPECT_FALSE(IS_ERR(f));
    f->f_mode |= FMODE_PREAD | FMODE_PWRITE | FMODE_LSEEK;
    return install(f);
}

// An iovec array of n entries of len bytes each, one after another in one user buffer.
iovec *segments(unsigned n, u32 len)
{
    char *buf = static_cast<char *>(test_user::place(nullptr, n * len));
    std::vector<iovec> v;
    // Entry i starts at i * len: with 9 entries of 16 bytes the last one starts at 128 and the
    // total is 144.
    for (unsigned i = 0; i < n; i++)
        v.push_back({buf + i * len, len});
    return user_vec(v);
}

// Within a few KiB above the slot's own frame: in a caller's frame.
bool on_the_stack(const void *p) { return reinterpret_cast<uintptr_t>(p) - seen.stack < 4096; }

TEST_F(transfer_t, readv_imports_long_vectors_into_an_allocation_it_frees)
{
    run([](dirops_test::tree &) {
        int fd = anon_fd(&seen_fops, "[seen]");
        seen = {};
        // 8 entries of 16 bytes: 128.
        EXPECT_EQ(sc(sys_readv, unsigned(fd), ua(segments(8, 16)), 8), 128);
        EXPECT_EQ(seen.kind, ITER_IOVEC);
        EXPECT_EQ(seen.segs, 8u);
        EXPECT_TRUE(on_the_stack(seen.iov)) << "eight entries use the array on the stack";
        EXPECT_EQ(sc(sys_readv, unsigned(fd), ua(segments(9, 16)), 9), 144);
        EXPECT_EQ(seen.segs, 9u);
        EXPECT_FALSE(on_the_stack(seen.iov)) << "nine are copied into an allocation";
        // Freed after the call: the next allocation of its size gets the same object.
        void *again = kmalloc(9 * sizeof(iovec), GFP_KERNEL);
        // A leaked array would still occupy its object and the address would differ. Nothing that
        // allocates this size may come between the readv and the kmalloc, or the comparison loses
        // its meaning.
        EXPECT_EQ(again, static_cast<const void *>(seen.iov));
        kfree(again);
        close_fd(fd);
    });
}

TEST_F(transfer_t, vectored_errors_flags_and_position_words_as_a_table)
{
    run([](dirops_test::tree &t) {
        int f = open_fd(t, "f");
        int plain = anon_fd(&plain_read_fops, "[plain]");
        // The 100 bytes fix the expected counts below: a read of 10 at position 95 gets 5, and one
        // at 4 GiB gets 0.
        ASSERT_EQ(write_fd(f, pattern(100)), 100);
        char *buf = static_cast<char *>(test_user::place(nullptr, 64));
        iovec *one = user_vec({{buf, 10}});
        // One entry above the limit of 1024. The entries themselves are valid, so the count alone
        // causes the error.
        std::vector<iovec> many(1025, iovec{buf, 1});
        iovec *v1025 = user_vec(many);
        // Has the top bit of a 32-bit word set, so it is negative when taken as a signed 32-bit
        // length.
        iovec *negative = user_vec({{buf, 0x80000000}});
        // The vector itself can be read here; the fault comes later, when data is copied to the
        // base it names.
        iovec *unmapped_base = user_vec({{test_user::unmapped(), 10}});
        struct row {
            const char *what;
            long (*call)(const pt_regs *);
            // lo and hi are the two halves of a 64-bit position: 0 and 1 mean 4 GiB, 0xffffffff
            // twice means -1 (use the file position), and 0xfffffffe with 0xffffffff means -2,
            // which is refused. Rows for calls that take fewer arguments leave the rest 0.
            unsigned long fd, vec, n, lo, hi, flags;
            long want;
        } rows[] = {
            {"readv of a bad descriptor", sys_readv, BADFD, ua(one), 1, 0, 0, 0, -EBADF},
            {"readv of 1025 entries", sys_readv, unsigned(f), ua(v1025), 1025, 0, 0, 0, -EINVAL},
            {"readv of a negative length", sys_readv, unsigned(f), ua(negative), 1, 0, 0, 0, -EINVAL},
            {"readv of an unmapped vector", sys_readv, unsigned(f), ua(test_user::unmapped()), 1, 0, 0, 0, -EFAULT},
            {"readv into an unmapped base", sys_readv, unsigned(f), ua(unmapped_base), 1, 0, 0, 0, -EFAULT},
            {"preadv2 at -2", sys_preadv2, unsigned(f), ua(one), 1, 0xfffffffe, 0xffffffff, 0, -EINVAL},
            {"preadv2 flags 0x200", sys_preadv2, unsigned(f), ua(one), 1, 0, 0, 0x200, -EOPNOTSUPP},
            {"preadv2 flags 0x30", sys_preadv2, unsigned(f), ua(one), 1, 0, 0, 0x30, -EINVAL},
            {"readv (preadv2 at -1) no-wait, read slot only", sys_preadv2, unsigned(plain), ua(one), 1, 0xffffffff,
             0xffffffff, RW_FLAG_NOWAIT, -EOPNOTSUPP},
            {"readv (preadv2 at -1) polled, read slot only", sys_preadv2, unsigned(plain), ua(one), 1, 0xffffffff,
             0xffffffff, RW_FLAG_POLLED, 10},
            {"preadv at low word 95", sys_preadv, unsigned(f), ua(one), 1, 95, 0, 0, 5},
            {"preadv at high word 1 (4 GiB)", sys_preadv, unsigned(f), ua(one), 1, 0, 1, 0, 0},
            {"preadv of a bad descriptor", sys_preadv, BADFD, ua(one), 1, 0, 0, 0, -EBADF},
            {"writev of 1025 entries", sys_writev, unsigned(f), ua(v1025), 1025, 0, 0, 0, -EINVAL},
        };
        for (const row &r : rows) {
            // Puts the position back to the start, so a row does not depend on what an earlier one
            // read.
            file_of(f)->f_pos = 0;
            EXPECT_EQ(sc(r.call, r.fd, r.vec, r.n, r.lo, r.hi, r.flags), r.want) << r.what;
        }
        close_fd(f);
        close_fd(plain);
    });
}

TEST_F(transfer_t, gathers_scatters_positions_and_events)
{
    run([](dirops_test::tree &t) {
        int f = open_fd(t, "f");
        char *src = static_cast<char *>(test_user::place("HEAD-body-tail", 14));
        // 5 + 0 + 9 = 14 bytes. The empty entry in the middle must be passed over without ending
        // the write early.
        iovec *gather = user_vec({{src, 5}, {src + 5, 0}, {src + 5, 9}});
        EXPECT_EQ(sc(sys_writev, unsigned(f), ua(gather), 3), 14);
        EXPECT_EQ(file_of(f)->f_pos, 14);
        char *dst = static_cast<char *>(test_user::place(nullptr, 32));
        // Leaves a gap between dst + 4 and dst + 16, so the two pieces can be checked apart: 4
        // bytes, then the other 10 of the 14.
        iovec *scatter = user_vec({{dst, 4}, {dst + 16, 10}});
        EXPECT_EQ(sc(sys_preadv, unsigned(f), ua(scatter), 2, 0, 0), 14);
        EXPECT_EQ(test_user::read(dst, 4) + "|" + test_user::read(dst + 16, 10), "HEAD|-body-tail");
        EXPECT_EQ(file_of(f)->f_pos, 14) << "preadv leaves the position";
        // preadv2 at -1 reads at the file position and moves it.
        file_of(f)->f_pos = 5;
        // Four bytes from position 5 are "body", and the position goes to 5 + 4 = 9.
        iovec *four = user_vec({{dst, 4}});
        EXPECT_EQ(sc(sys_preadv2, unsigned(f), ua(four), 1, 0xffffffff, 0xffffffff, 0), 4);
        EXPECT_EQ(test_user::read(dst, 4), "body");
        EXPECT_EQ(file_of(f)->f_pos, 9);
        // A zero total: 0, and still an access event; a zero write: no event.
        event_recorder ev(file_of(f)->f_inode);
        iovec *empty = user_vec({{dst, 0}, {dst, 0}});
        EXPECT_EQ(sc(sys_readv, unsigned(f), ua(empty), 2), 0);
        EXPECT_EQ(ev.count(FSN_ACCESS), 1);
        EXPECT_EQ(sc(sys_writev, unsigned(f), ua(empty), 2), 0);
        EXPECT_EQ(ev.count(FSN_MODIFY), 0);
        // The first write with a length since the recorder was made, so the modify count goes from
        // 0 to 1.
        EXPECT_EQ(sc(sys_pwritev, unsigned(f), ua(four), 1, 0, 0), 4);
        EXPECT_EQ(ev.count(FSN_MODIFY), 1);
        close_fd(f);
    });
}

TEST_F(transfer_t, pwritev2_noappend_writes_at_the_position_unless_the_inode_is_append_only)
{
    run([](dirops_test::tree &t) {
        int f = open_fd(t, "f", O_CREAT | O_RDWR | O_APPEND);
        ASSERT_EQ(write_fd(f, "0123456789"), 10);
        iovec *v = user_vec({{test_user::place("AB", 2), 2}});
        // The flag overrides O_APPEND for this one request: bytes 3 and 4 are replaced and the
        // size stays 10.
        EXPECT_EQ(sc(sys_pwritev2, unsigned(f), ua(v), 1, 3, 0, RW_FLAG_NOAPPEND), 2);
        EXPECT_EQ(read_at(file_of(f), 0, 20), "012AB56789");
        // The same call without the flag ignores position 3 and writes at 10, the end of the file.
        EXPECT_EQ(sc(sys_pwritev2, unsigned(f), ua(v), 1, 3, 0, 0), 2) << "O_APPEND: at the end";
        EXPECT_EQ(read_at(file_of(f), 0, 20), "012AB56789AB");
        // The append-only mark belongs to the inode, not to the open file, so a request flag
        // cannot lift it.
        file_of(f)->f_inode->i_flags |= INF_APPEND;
        EXPECT_EQ(sc(sys_pwritev2, unsigned(f), ua(v), 1, 3, 0, RW_FLAG_NOAPPEND), -EPERM);
        file_of(f)->f_inode->i_flags &= ~INF_APPEND;
        close_fd(f);
    });
}

// ---- sendfile -------------------------------------------------------------------------------

TEST_F(transfer_t, sendfile_to_pipes_offsets_and_errors)
{
    run([](dirops_test::tree &t) {
        int f = open_fd(t, "f");
        ASSERT_EQ(write_fd(f, pattern(5000)), 5000);
        // p is non-blocking because the test fills it up and expects -EAGAIN; a blocking pipe
        // would put the writer to sleep with no reader to wake it.
        pipe_fds p = make_pipe(O_NONBLOCK), q = make_pipe();
        // A 32-bit offset: read and written back, the file position untouched.
        s32 o32 = 1000;
        s32 *u32off = static_cast<s32 *>(test_user::place(&o32, 4));
        // 1000 + 3000 = 4000 is written back to the user's offset. f_pos stays at 5000, where
        // write_fd left it.
        EXPECT_EQ(sc(sys_sendfile, unsigned(p.wr), unsigned(f), ua(u32off), 3000), 3000);
        s32 back;
        std::memcpy(&back, test_user::read(u32off, 4).data(), 4);
        EXPECT_EQ(back, 4000);
        EXPECT_EQ(file_of(f)->f_pos, 5000);
        // Asks for more than the 3000 bytes present, which also empties the pipe before it is
        // filled below.
        EXPECT_EQ(read_fd(p.rd, 4000), pattern(3000, 1000));
        // A full pipe opened non-blocking: -EAGAIN.
        std::string page(4096, 'p');
        // Ends when a write no longer takes anything, which depends on the pipe being
        // non-blocking.
        while (write_fd(p.wr, page) > 0) {
        }
        loff_t *off = user_off(0);
        EXPECT_EQ(sc(sys_sendfile64, unsigned(p.wr), unsigned(f), ua(off), 10), -EAGAIN);
        // Nothing was moved, so the offset must come back as it was.
        EXPECT_EQ(read_off(off), 0);
        // sendfile64: the 8-byte offset written back.
        EXPECT_EQ(sc(sys_sendfile64, unsigned(q.wr), unsigned(f), ua(off), 10), 10);
        EXPECT_EQ(read_off(off), 10);
        // Without an offset: the input's position moves.
        file_of(f)->f_pos = 4990;
        // 100 are asked for, but 5000 - 4990 leaves 10.
        EXPECT_EQ(sc(sys_sendfile, unsigned(q.wr), unsigned(f), 0, 100), 10);
        EXPECT_EQ(file_of(f)->f_pos, 5000);
        // The pipe holds two transfers in order: the 10 bytes of sendfile64 from offset 0, then
        // the 10 from 4990.
        EXPECT_EQ(read_fd(q.rd, 100), pattern(10) + pattern(10, 4990));
        // From a pipe (no positional reads) with an offset.
        EXPECT_EQ(sc(sys_sendfile64, unsigned(f), unsigned(q.rd), ua(off), 10), -ESPIPE);
        EXPECT_EQ(sc(sys_sendfile, unsigned(q.wr), BADFD, 0, 10), -EBADF);
        EXPECT_EQ(sc(sys_sendfile, BADFD, unsigned(f), 0, 10), -EBADF);
        EXPECT_EQ(sc(sys_sendfile, unsigned(q.wr), unsigned(f), ua(test_user::unmapped()), 10), -EFAULT);
        close_fd(f);
        close_pipe(p);
        close_pipe(q);
    });
}

TEST_F(transfer_t, sendfile_with_a_32_bit_offset_stops_below_2_gib)
{
    run([](dirops_test::tree &t) {
        int f = open_fd(t, "big", O_CREAT | O_RDWR | O_LARGE_FILE);
        // Sizes the file to 4 GiB without writing data, so the input goes on past the 2 GiB limit
        // and a short count cannot come from the end of the file.
        ASSERT_EQ(do_truncate(&nop_mnt_idmap, file_of(f)->f_path.dentry, 1ll << 32, 0, nullptr), 0) << "all hole";
        pipe_fds p = make_pipe();
        s32 o32 = 0x7ffffff0;
        s32 *u = static_cast<s32 *>(test_user::place(&o32, 4));
        // The limit is 0x7fffffff, and 0x7fffffff - 0x7ffffff0 = 15, so the request for 1000 is
        // cut to 15.
        EXPECT_EQ(sc(sys_sendfile, unsigned(p.wr), unsigned(f), ua(u), 1000), 15);
        s32 back;
        std::memcpy(&back, test_user::read(u, 4).data(), 4);
        EXPECT_EQ(back, 0x7fffffff);
        // Now the offset stands at the limit with no room left: an error, not a 0 that would read
        // as the end of the file.
        EXPECT_EQ(sc(sys_sendfile, unsigned(p.wr), unsigned(f), ua(u), 1000), -EOVERFLOW);
        // The 64-bit form goes on.
        loff_t *off = user_off(0x7ffffff0);
        EXPECT_EQ(sc(sys_sendfile64, unsigned(p.wr), unsigned(f), ua(off), 100), 100);
        // 15 + 100 bytes from both forms, zeros because they come from the hole.
        EXPECT_EQ(read_fd(p.rd, 200), std::string(115, '\0'));
        close_fd(f);
        close_pipe(p);
    });
}

// ---- copy_file_range ------------------------------------------------------------------------

struct slot_state {
    // The counters tell whether a slot was reached; the results are set by the test before the
    // call and handed back by the slot.
    int copies = 0, remaps = 0;
    vorel::ssize_t copy_result = 0;
    loff_t remap_result = 0;
};
slot_state slots;
// Copies nothing whatever it returns, so data in the output could come from a splice alone.
vorel::ssize_t rec_copy(struct file *, loff_t, struct file *, loff_t, size_t, unsigned int)
{
    slots.copies++;
    return slots.copy_result;
}
// Also checks what the caller passes down: the flag that allows a shorter clone, and a length held
// to MAX_RW_COUNT.
loff_t rec_remap(struct file *, loff_t, struct file *, loff_t, loff_t len, unsigned int flags)
{
    slots.remaps++;
    EXPECT_EQ(flags, REMAP_FILE_CAN_SHORTEN);
    EXPECT_LE(len, loff_t(MAX_RW_COUNT));
    return slots.remap_result;
}
// Filled in by the test from tmpfs's table. They are globals because open files point at them.
file_ops copy_fops, remap_fops;

TEST_F(transfer_t, copy_file_range_checks_as_a_table)
{
    run([](dirops_test::tree &t) {
        // ro is a second open of the same file as a, so it fails for its mode and not for its
        // path.
        int a = open_fd(t, "a"), b = open_fd(t, "b"), ro = open_fd(t, "a", O_RDONLY);
        int app = open_fd(t, "app", O_CREAT | O_RDWR | O_APPEND);
        ASSERT_EQ(sc(sys_mkdir, dirops_test::ua("d"), 0755), 0);
        int dir = open_fd(t, "d", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(write_fd(a, pattern(100)), 100);
        // Lies on a different file system from the tree's files. The descriptor takes the file
        // over, and k remains a borrowed pointer that is good until other is closed.
        struct file *k = shmem_file_setup("other", 0, 0);
        ASSERT_FALSE(IS_ERR(k));
        int other = install(k);
        pipe_fds p = make_pipe();
        // The order matters. The rows at and across the input's end count on a being 100 bytes
        // long, and the last row grows it to 150 by copying 0..49 to 100..149. In the overlap row
        // the ranges 0..59 and 50..109 share 50..59; in the cut row 100 - 40 leaves 60.
        struct row {
            const char *what;
            unsigned long in;
            loff_t pin;
            unsigned long out;
            loff_t pout;
            size_t len;
            unsigned flags;
            long want;
        } rows[] = {
            {"flags 1 from user space", unsigned(a), 0, unsigned(b), 0, 10, 1, -EINVAL},
            {"another file system without a copy slot", unsigned(a), 0, unsigned(other), 0, 10, 0, -EXDEV},
            {"overlapping ranges of one file", unsigned(a), 0, unsigned(a), 50, 60, 0, -EINVAL},
            {"a directory", unsigned(dir), 0, unsigned(b), 0, 10, 0, -EISDIR},
            {"a pipe", unsigned(p.rd), 0, unsigned(b), 0, 10, 0, -EINVAL},
            {"output opened for reading", unsigned(a), 0, unsigned(ro), 0, 10, 0, -EBADF},
            {"output opened for appending", unsigned(a), 0, unsigned(app), 0, 10, 0, -EBADF},
            {"bad descriptor", BADFD, 0, unsigned(b), 0, 10, 0, -EBADF},
            {"overflowing offsets", unsigned(a), 0x7fffffffffffff00LL, unsigned(b), 0, 0x1000, 0, -EOVERFLOW},
            {"at the end of the input", unsigned(a), 100, unsigned(b), 0, 10, 0, 0},
            {"cut at the input's end", unsigned(a), 40, unsigned(b), 0, 1000, 0, 60},
            {"disjoint ranges of one file", unsigned(a), 0, unsigned(a), 100, 50, 0, 50},
        };
        for (const row &r : rows) {
            // Fresh offset words for each row, since a successful call moves them.
            loff_t *pin = user_off(r.pin), *pout = user_off(r.pout);
            EXPECT_EQ(sc(sys_copy_file_range, r.in, ua(pin), r.out, ua(pout), r.len, r.flags), r.want) << r.what;
            if (r.want > 0) {
                EXPECT_EQ(read_off(pin), r.pin + r.want) << r.what;
                EXPECT_EQ(read_off(pout), r.pout + r.want) << r.what;
            }
        }
        // b holds just the 60 bytes of the cut row, so asking for 100 returns 60.
        EXPECT_EQ(read_at(file_of(b), 0, 100), pattern(60, 40));
        EXPECT_EQ(read_at(file_of(a), 100, 100), pattern(50));
        // Without offset pointers the files' positions are used and moved.
        file_of(a)->f_pos = 10;
        file_of(b)->f_pos = 0;
        EXPECT_EQ(sc(sys_copy_file_range, unsigned(a), 0, unsigned(b), 0, 5, 0), 5);
        EXPECT_EQ(file_of(a)->f_pos, 15);
        EXPECT_EQ(file_of(b)->f_pos, 5);
        // The kernel's splice flag crosses file systems.
        EXPECT_EQ(vfs_copy_file_range(file_of(a), 0, k, 0, 30, COPY_FILE_SPLICE_OK), 30);
        EXPECT_EQ(read_at(k, 0, 30), pattern(30));
        for (int fd : {a, b, ro, app, dir, other})
            close_fd(fd);
        close_pipe(p);
    });
}

TEST_F(transfer_t, copy_file_range_uses_the_copy_slot_or_falls_back_from_the_clone_slot)
{
    run([](dirops_test::tree &t) {
        // Both tables start as tmpfs's own, so the rest of the files' behaviour, including the
        // splice that serves as fallback, stays real.
        copy_fops = shmem_file_operations;
        copy_fops.copy_file_range = rec_copy;
        remap_fops = shmem_file_operations;
        remap_fops.remap_file_range = rec_remap;
        int a = open_fd(t, "a"), b = open_fd(t, "b");
        ASSERT_EQ(write_fd(a, pattern(100)), 100);
        // A copy slot on both: used, its result final, no splice after it.
        file_of(a)->f_op = &copy_fops;
        file_of(b)->f_op = &copy_fops;
        slots = {};
        slots.copy_result = -EIO;
        EXPECT_EQ(vfs_copy_file_range(file_of(a), 0, file_of(b), 0, 50, 0), -EIO);
        slots.copy_result = 7;
        EXPECT_EQ(vfs_copy_file_range(file_of(a), 0, file_of(b), 0, 50, 0), 7);
        EXPECT_EQ(slots.copies, 2);
        // The slot claimed 7 bytes but wrote none, so a size of 0 shows that its result was not
        // followed by a splice.
        EXPECT_EQ(i_size_read(file_of(b)->f_inode), 0) << "nothing spliced";
        // Only the output has one: -EXDEV.
        file_of(a)->f_op = &shmem_file_operations;
        // b still has copy_fops here. The slots must match, even though both files are on one file
        // system.
        EXPECT_EQ(vfs_copy_file_range(file_of(a), 0, file_of(b), 0, 50, 0), -EXDEV);
        // A clone slot on the input: asked first; 0 or an error falls back to splicing.
        file_of(a)->f_op = &remap_fops;
        file_of(b)->f_op = &shmem_file_operations;
        for (loff_t r : {loff_t(0), loff_t(-EOPNOTSUPP)}) {
            slots = {};
            slots.remap_result = r;
            EXPECT_EQ(vfs_copy_file_range(file_of(a), 10, file_of(b), 0, 50, 0), 50);
            // One call per pass: the clone was tried before the splice that moved the 50 bytes.
            EXPECT_EQ(slots.remaps, 1);
            EXPECT_EQ(read_at(file_of(b), 0, 50), pattern(50, 10));
        }
        slots = {};
        slots.remap_result = 20;
        // A clone of 20 out of 50 is returned as a short copy and is not topped up by splicing.
        EXPECT_EQ(vfs_copy_file_range(file_of(a), 0, file_of(b), 60, 50, 0), 20) << "what the clone did";
        // Still the 50 bytes from the loop; a splice to offset 60 would have made the file longer.
        EXPECT_EQ(i_size_read(file_of(b)->f_inode), 50);
        file_of(a)->f_op = &shmem_file_operations;
        close_fd(a);
        close_fd(b);
    });
}

} // namespace

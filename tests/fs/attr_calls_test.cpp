// The attribute, sync and time-stamp calls on a ramfs tree, entered through the system-call
// table by number: truncation (with the 64-bit pair forms), fallocate's modes and refusals
// through a fallocate slot that punches holes in the page cache, the access tests with real
// and effective ids, chdir, fchdir and chroot, the chmod and chown families with delegations
// and killable locks, fsync, syncfs's one report per open file, sync_file_range, sync and the
// emergency sync over instances whose sync slot records its calls, and utimensat with its
// older forms.  Every refused call leaves the file's attributes as they were.
#include "dirops_env.h"

#include <tests/shared/printk_capture.h>
#include <asm/syscalls.h>
#include <vorel/errseq.h>
#include <vorel/ramfs.h>
#include <vorel/read_write.h>
#include <vorel/stat.h>
#include <vorel/user_namespace.h>
#include <vorel/workqueue.h>
#include <vorel/xattr.h>

#include <cstring>
#include <vector>

using namespace vorel;
using namespace dirops_test;

namespace {

// Runs each group of calls on a freshly mounted ramfs instance and then reads the inode, mount or
// task state directly, so that the returned code and the effect are checked apart. Table calls go
// through call(), which also tests how the entries unpack their registers; direct kernel functions
// serve for setup and for cases the table form cannot express. Refusals are mostly rows of a
// table, run between two attrs_of() snapshots. Tests swap operation tables, flags and credentials
// in place, and the swapped slots report through globals such as falloc_seen, permission_masks and
// sync_calls, which have to be cleared before the call being watched.
struct attr_calls : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// A call through the table by its number, arguments in r3 upwards.
long call(unsigned long nr, std::initializer_list<unsigned long> args)
{
    // The frame starts as zeros, so registers beyond the given arguments hold 0: call(NR_access,
    // {name, 8}) fills r3 and r4 and leaves r5 upwards at 0. A test that wants to show a register
    // is ignored has to put a value there itself.
    pt_regs r{};
    unsigned i = 3;
    for (unsigned long a : args)
        r.gpr[i++] = a;
    // The table entry takes the whole frame and unpacks its own arguments, so narrowing and
    // joining of words are part of what is tested. A length of 0x80000000 given to ftruncate, for
    // one, arrives as a negative number.
    return syscall_table_entry(nr)(&r);
}
// Turns signed values into register contents: arg(-1) sets every bit, which serves both as a bad
// descriptor and as the "leave this id alone" value of the chown calls.
unsigned long arg(long v) { return static_cast<unsigned long>(v); }
unsigned long uarg(const void *p) { return reinterpret_cast<unsigned long>(p); }

// The numbers of the calls.
constexpr unsigned long NR_chdir = 12, NR_chmod = 15, NR_lchown = 16, NR_utime = 30, NR_access = 33, NR_sync = 36,
                        NR_chroot = 61, NR_truncate = 92, NR_ftruncate = 93, NR_fchmod = 94, NR_fchown = 95,
                        NR_fsync = 118, NR_fchdir = 133, NR_fdatasync = 148, NR_chown = 181, NR_truncate64 = 193,
                        NR_ftruncate64 = 194, NR_utimes = 251, NR_fchownat = 289, NR_futimesat = 290,
                        NR_fchmodat = 297, NR_faccessat = 298, NR_utimensat_time32 = 304,
                        NR_sync_file_range2 = 308, NR_fallocate = 309, NR_syncfs = 348, NR_utimensat = 412,
                        NR_faccessat2 = 439, NR_fchmodat2 = 452;

// The flags reach the open as the test wrote them, which matters for O_LARGE_FILE: the truncation
// test opens the same file with and without it and expects different size limits.
long open_(const std::string &n, int flags, umode_t mode = 0644) { return ksys_open(u(n), flags, mode); }
long close_(long fd) { return ksys_close(unsigned(fd)); }
long write_(long fd, const std::string &data)
{
    // The write call takes a user pointer, so the text is first placed in the test's user memory;
    // a std::string's own buffer would be a kernel address here.
    return ksys_write(unsigned(fd), static_cast<const char *>(test_user::place(data)), data.size());
}
std::string pread_(long fd, size_t len, loff_t pos)
{
    // The buffer starts out as '#' characters, so a byte that the call counts but does not store
    // shows up as '#' and cannot pass for one of the zeros that the hole and truncation tests look
    // for.
    void *buf = test_user::place(std::string(len, '#'));
    long n = ksys_pread64(unsigned(fd), static_cast<char *>(buf), len, pos);
    // An error becomes text, so that a comparison with the expected contents fails and prints the
    // code. A read at or past the end gives the empty string.
    return n < 0 ? "error " + std::to_string(n) : test_user::read(buf, size_t(n));
}
// A regular file of the tree with the given text.
void make_file(const std::string &name, const std::string &text = "", umode_t mode = 0644)
{
    long fd = open_(name, O_CREAT | O_WRONLY, mode);
    // ASSERT_ returns from this helper only: the test is marked as failed, but its body goes on
    // after the call.
    ASSERT_GE(fd, 0) << name;
    if (!text.empty())
        ASSERT_EQ(write_(fd, text), long(text.size()));
    ASSERT_EQ(close_(fd), 0);
}
// The kernel's own open of a name, installed as a descriptor (special files whose operations
// the test gives, directories opened for writing).
long install(struct file *f)
{
    EXPECT_FALSE(IS_ERR(f));
    int fd = get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    // The table takes over the reference to the file, so the caller must not drop it; close_() on
    // the returned number releases it.
    fd_install(unsigned(fd), f);
    return fd;
}
long kopen(tree &t, const char *name, int flags)
{
    path p = {t.mnt(), t.at(name)};
    // Opening by dentry skips the open call's checks on a name, which refuse write access to a
    // directory. The fallocate test needs such a descriptor to get as far as the check of the file
    // type.
    return install(dentry_open(&p, flags, current_cred()));
}

// What a call may change, to compare before and after.
struct attrs {
    umode_t mode;
    kuid_t uid;
    kgid_t gid;
    loff_t size;
    unsigned nlink;
    u32 flags;
    timespec64 atime, mtime, ctime;
    // Compares every field, the change time included, so a refused call that altered nothing but
    // the change time still counts as a difference.
    bool operator==(const attrs &o) const
    {
        auto same = [](timespec64 a, timespec64 b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
        return mode == o.mode && uid == o.uid && gid == o.gid && size == o.size && nlink == o.nlink &&
               flags == o.flags && same(atime, o.atime) && same(mtime, o.mtime) && same(ctime, o.ctime);
    }
};
std::ostream &operator<<(std::ostream &os, const attrs &a)
{
    // Gives gtest a readable form for its failure messages. The switch to octal would stick to the
    // stream, so it is set back to decimal right after the mode.
    return os << "mode " << std::oct << a.mode << std::dec << " uid " << a.uid << " gid " << a.gid << " size "
              << a.size << " atime " << a.atime.tv_sec << "." << a.atime.tv_nsec << " mtime " << a.mtime.tv_sec
              << "." << a.mtime.tv_nsec << " ctime " << a.ctime.tv_sec << "." << a.ctime.tv_nsec;
}
attrs attrs_of(const inode *i)
{
    // The values are matched to the fields of attrs by position, so a field added there needs its
    // value at the same place here.
    return {i->i_mode, i->i_uid, i->i_gid, i->i_size, inode_nlink(i), i->i_flags,
            inode_get_atime(i), inode_get_mtime(i), inode_get_ctime(i)};
}
// Old, distinct time stamps, so that a change shows.
void age(inode *i)
{
    // Written straight to the inode, so setting one stamp does not move another. The three differ
    // in seconds and in nanoseconds, so a stamp copied from the wrong field shows too; the tests
    // look for exactly 100.1, 200.2 and 300.3.
    inode_set_atime_to_ts(i, {100, 1});
    inode_set_mtime_to_ts(i, {200, 2});
    inode_set_ctime_to_ts(i, {300, 3});
}
bool is(timespec64 t, time64_t sec, long nsec) { return t.tv_sec == sec && t.tv_nsec == nsec; }

// Credentials for a block of a test: the ids and capability sets given.
struct ids_scope {
    const cred *old;
    cred *c;
    // The first id becomes the real and saved one, the second the effective and file-system one,
    // and the group ids take the same numbers. So ids_scope(1000, 0, CAP_FULL_SET) is a process
    // started by user 1000 that runs as root. Whatever else the current credentials hold is copied
    // from them.
    ids_scope(kuid_t uid, kuid_t euid, kernel_cap_t caps, user_namespace *ns = nullptr)
    {
        c = prepare_creds();
        c->uid = c->suid = uid;
        c->gid = c->sgid = uid;
        c->euid = c->fsuid = euid;
        c->egid = c->fsgid = euid;
        c->cap_effective = c->cap_permitted = caps;
        if (ns) {
            // The prepared copy owns a reference to its namespace, which has to be dropped before
            // the pointer is replaced. The reference taken on the new one belongs to the copy and
            // goes with it; the caller's own is untouched.
            put_user_ns(c->user_ns);
            c->user_ns = get_user_ns(ns);
        }
        old = override_creds(c);
    }
    ~ids_scope()
    {
        // The old credentials go back before the reference is dropped, otherwise the task would
        // run on a structure that may already be freed. Because the constructor saves whatever was
        // current, scopes must end in the reverse order of their start.
        revert_creds(old);
        put_cred(c);
    }
};

// A file's operations with a slot added, for the files the test gives them to.
constexpr file_ops plain_fops = {};
struct falloc_record {
    int calls, mode;
    loff_t offset, len;
};
// The slot has no way to reach the test's locals, so it leaves its last arguments and a running
// count here. Assigning {} before a call makes calls == 0 mean that the slot was not reached.
falloc_record falloc_seen;
long punching_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    falloc_seen = {falloc_seen.calls + 1, mode, offset, len};
    inode *inode = file->f_inode;
    if (mode & FALLOC_PUNCH_HOLE) {
        // The end of the range is inclusive, hence the - 1: offset 4096 with length 4096 drops
        // bytes 4096 to 8191. A ramfs file has no store behind its page cache, so dropped bytes
        // read back as zeros.
        truncate_pagecache_range(inode, offset, offset + len - 1);
        return 0;
    }
    // The size only grows, and only when the mode lets it: on a file of 12288 bytes, offset 0 with
    // length 20000 gives 20000, while a length of 1 changes nothing. No pages are added for the
    // new part.
    if (!(mode & FALLOC_KEEP_SIZE) && offset + len > i_size_read(inode))
        i_size_write(inode, offset + len);
    return 0;
}
file_ops with_fallocate(const file_ops *base)
{
    // Works on a copy, because the base table is shared by other inodes. Inodes and open files
    // keep a pointer to the result, so the caller has to store it somewhere that outlives them;
    // the tests use statics.
    file_ops f = *base;
    f.fallocate = punching_fallocate;
    return f;
}

// A dentry's inode with its permission checks recorded.
std::vector<int> permission_masks;
int recording_permission(struct ::vorel::mnt_idmap *idmap, inode *inode, int mask)
{
    // The decision is left to generic_permission, so recording does not change the outcome of a
    // call. Masks pile up in call order, and the last one belongs to the final check of the call.
    permission_masks.push_back(mask);
    return generic_permission(idmap, inode, mask);
}

} // namespace

// ---- Truncation -----------------------------------------------------------------------------

TEST_F(attr_calls, truncation_refusals_and_results)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        make_file("f", std::string(100, 'x'));
        ASSERT_EQ(sc(sys_mkdir, ua("d"), 0755), 0);
        ASSERT_EQ(sc(sys_mknod, ua("fifo"), S_IFIFO | 0644, 0), 0);
        make_file("busy", "y");
        make_file("app", "z");
        inode *f = t.ino("f");
        // Four descriptors of one inode that differ only in their open flags, so a row's result
        // depends on the descriptor and not on the file.
        long ro = open_("f", O_RDONLY), po = open_("f", O_PATH_ONLY), rw = open_("f", O_RDWR);
        long large = open_("f", O_RDWR | O_LARGE_FILE);
        ASSERT_GE(ro, 0);
        ASSERT_GE(po, 0);
        ASSERT_GE(rw, 0);
        // A negative i_writecount means that writing is denied, and taking write access then fails
        // with -ETXTBSY. The counter is set by hand and goes back to 0 after the table.
        t.ino("busy")->i_writecount.counter = -1; // as while it runs as a program
        t.ino("app")->i_flags |= INF_APPEND;

        // Equal codes can have different causes. 0x80000000 is negative as ftruncate's 32-bit
        // length, but positive in the direct call, where it is one more than the 0x7fffffff
        // allowed without O_LARGE_FILE. In the truncate64 row the words 0x80000000 and 0 join to
        // 0x8000000000000000, which is negative again.
        struct row {
            const char *what;
            std::function<long()> call;
            long result;
        } rows[] = {
            {"ftruncate, read-only descriptor", [&] { return call(NR_ftruncate, {arg(ro), 1}); }, -EINVAL},
            {"ftruncate, path-only descriptor", [&] { return call(NR_ftruncate, {arg(po), 1}); }, -EBADF},
            {"ftruncate, no descriptor", [&] { return call(NR_ftruncate, {arg(-1), 1}); }, -EBADF},
            {"ftruncate to 0x80000000 without large-file", [&] { return ksys_ftruncate(unsigned(rw), 0x80000000, 0); },
             -EINVAL},
            {"ftruncate, a negative 32-bit length", [&] { return call(NR_ftruncate, {arg(rw), 0x80000000}); }, -EINVAL},
            {"truncate, a directory", [] { return call(NR_truncate, {ua("d"), 1}); }, -EISDIR},
            {"truncate, a FIFO", [] { return call(NR_truncate, {ua("fifo"), 1}); }, -EINVAL},
            {"truncate, writes denied", [] { return call(NR_truncate, {ua("busy"), 0}); }, -ETXTBSY},
            {"truncate, append-only", [] { return call(NR_truncate, {ua("app"), 0}); }, -EPERM},
            {"truncate, negative length", [] { return call(NR_truncate, {ua("f"), arg(-1)}); }, -EINVAL},
            {"truncate64, negative length", [] { return call(NR_truncate64, {ua("f"), 0, 0x80000000, 0}); }, -EINVAL},
            {"truncate, missing name", [] { return call(NR_truncate, {ua("nothing"), 0}); }, -ENOENT},
            {"truncate, unmapped name", [] { return call(NR_truncate, {uarg(test_user::unmapped()), 0}); }, -EFAULT},
        };
        // A refused call has to give back the write access it took on the mount. The count is
        // compared with a starting value, not with 0, because rw and large stay open for writing
        // while the rows run.
        int writers = real_mount(t.mnt())->mnt_writers;
        for (const row &r : rows) {
            // All five files are compared after every row, so a call that changes the wrong file
            // is noticed as well. The snapshot is taken anew each time, which keeps one failing
            // row from spoiling the next.
            std::vector<attrs> before;
            for (const char *n : {"f", "d", "fifo", "busy", "app"})
                before.push_back(attrs_of(t.ino(n)));
            EXPECT_EQ(r.call(), r.result) << r.what;
            int k = 0;
            for (const char *n : {"f", "d", "fifo", "busy", "app"})
                EXPECT_EQ(attrs_of(t.ino(n)), before[size_t(k++)]) << r.what << ": " << n;
            EXPECT_EQ(real_mount(t.mnt())->mnt_writers, writers) << r.what;
        }
        t.ino("busy")->i_writecount.counter = 0;
        t.ino("app")->i_flags &= ~INF_APPEND;

        // The same length succeeds with the 64-bit call or a large-file open.
        EXPECT_EQ(call(NR_ftruncate64, {arg(rw), 0x84b4b4b4, 0, 0x80000000}), 0);
        EXPECT_EQ(f->i_size, 0x80000000);
        EXPECT_EQ(ksys_ftruncate(unsigned(large), 0x80000001, 0), 0);
        EXPECT_EQ(f->i_size, 0x80000001);
        // The pair is r5 high, r6 low; r4 is not read.
        EXPECT_EQ(call(NR_truncate64, {ua("f"), 0x84b4b4b4, 0x1, 0x2345}), 0);
        // (0x1 << 32) | 0x2345. Joined the other way round, the words would give 0x234500000001. A
        // truncation by name has no descriptor flags, so no large-file open is needed.
        EXPECT_EQ(f->i_size, 0x100002345);
        EXPECT_EQ(call(NR_ftruncate64, {arg(rw), 0xffffffff, 0x0, 0x77}), 0);
        EXPECT_EQ(f->i_size, 0x77);
        // ftruncate sets the modification and change times; data past the cut reads back as zeros.
        age(f);
        // The file still holds 'x' in bytes 0 to 99. Cutting to 50 and growing to 60 must not
        // bring the old bytes 50 to 59 back.
        EXPECT_EQ(call(NR_ftruncate, {arg(rw), 50}), 0);
        EXPECT_EQ(call(NR_ftruncate, {arg(rw), 60}), 0);
        EXPECT_FALSE(is(inode_get_mtime(f), 200, 2));
        EXPECT_FALSE(is(inode_get_ctime(f), 300, 3));
        EXPECT_TRUE(is(inode_get_atime(f), 100, 1));
        // Asks for 70 bytes from 45 but gets 15, as the file ends at 60: five 'x' from 45 to 49
        // and ten zeros from 50 to 59. If the cut did not clear the rest of its last page, those
        // ten would still be 'x'.
        EXPECT_EQ(pread_(rw, 70, 45), std::string(5, 'x') + std::string(10, '\0'));
        for (long fd : {ro, po, rw, large})
            close_(fd);
    });
}

// A set-user-id file cut by its owner, who holds no capability, loses the bit.
TEST_F(attr_calls, truncation_by_the_owner_clears_set_user_id)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        make_file("s", "abc", 0755);
        inode *s = t.ino("s");
        // Mode and owner are written to the inode, so the starting state does not depend on chown,
        // which itself clears the set-user-id bit.
        s->i_mode = S_IFREG | 04755;
        s->i_uid = s->i_gid = 1000;
        {
            // The empty capability set matters: a caller with CAP_FSETID would keep the bit. User
            // 1000 may write here only as the owner.
            ids_scope user(1000, 1000, CAP_EMPTY_SET);
            EXPECT_EQ(call(NR_truncate, {ua("s"), 1}), 0);
        }
        EXPECT_EQ(s->i_mode, S_IFREG | 0755);
        EXPECT_EQ(s->i_size, 1);
    });
}

// ---- fallocate --------------------------------------------------------------------------------

TEST_F(attr_calls, fallocate_modes_and_refusals)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        // Three runs of different letters, so a hole over the middle run can be told from one that
        // starts too early or ends too late.
        const std::string text = std::string(4096, 'a') + std::string(4096, 'b') + std::string(4096, 'c');
        make_file("f", text);
        make_file("imm", "i");
        make_file("noslot", "n");
        ASSERT_EQ(sc(sys_mkdir, ua("d"), 0755), 0);
        ASSERT_EQ(sc(sys_mknod, ua("fifo"), S_IFIFO | 0644, 0), 0);
        ASSERT_EQ(sc(sys_mknod, ua("chr"), S_IFCHR | 0644, (1 << 8) | 3), 0);
        // Static because the inodes point to it. It is filled once, from the table the ramfs file
        // came with, so reads and writes keep working.
        static file_ops falloc_fops = with_fallocate(t.ino("f")->i_fop);
        // This has to come before the opens below, since an open file takes its operations from
        // the inode at that moment. The FIFO and the device get the empty table, so opening them
        // does not run their usual open. "noslot" is left out on purpose and keeps the table
        // without a fallocate slot.
        for (const char *n : {"f", "imm", "d", "fifo", "chr"})
            t.ino(n)->i_fop = S_ISREG(t.ino(n)->i_mode) ? &falloc_fops : &plain_fops;
        // A directory's table keeps its own slots.
        static file_ops dir_fops = with_fallocate(&simple_dir_operations);
        // The directory does get a fallocate slot, so its -EISDIR can only come from the check of
        // the file type and not from a missing slot.
        t.ino("d")->i_fop = &dir_fops;
        long rw = open_("f", O_RDWR), ro = open_("f", O_RDONLY), imm = open_("imm", O_RDWR);
        // Set after the open, because an immutable file cannot be opened for writing. The row then
        // tests fallocate's own check on a descriptor that already exists.
        t.ino("imm")->i_flags |= INF_IMMUTABLE;
        long noslot = open_("noslot", O_RDWR);
        long fifo = kopen(t, "fifo", O_RDWR), dir = kopen(t, "d", O_RDWR), chr = kopen(t, "chr", O_RDWR);
        ASSERT_GE(rw, 0);
        ASSERT_GE(imm, 0);
        ASSERT_GE(noslot, 0);
        inode *f = t.ino("f");
        loff_t max = f->i_sb->s_maxbytes;

        // The size rows sit on the edge: max - 10 plus 11 ends one byte past the largest size, and
        // 0x7fffffffffffff00 plus 0x100 is 0x8000000000000000, which no longer fits a signed
        // offset. The FIFO and device rows have no slot either, so their codes show that the type
        // is checked before the slot.
        struct row {
            const char *what;
            long fd;
            int mode;
            loff_t offset, len;
            long result;
        } rows[] = {
            {"punch without keep-size (0x2)", rw, 0x2, 0, 4096, -EOPNOTSUPP},
            {"collapse with keep-size (0x9)", rw, 0x9, 0, 4096, -EOPNOTSUPP},
            {"bit 0x4", rw, 0x4, 0, 4096, -EOPNOTSUPP},
            {"bit 0x100, outside 0xfb", rw, 0x100, 0, 4096, -EOPNOTSUPP},
            {"insert with keep-size (0x21)", rw, 0x21, 0, 4096, -EOPNOTSUPP},
            {"write-zeroes with keep-size (0x81)", rw, 0x81, 0, 4096, -EOPNOTSUPP},
            {"two operations (0x12)", rw, 0x12, 0, 4096, -EOPNOTSUPP},
            {"length 0", rw, 0, 0, 0, -EINVAL},
            {"a negative length", rw, 0, 0, -1, -EINVAL},
            {"a negative offset", rw, 0, -1, 1, -EINVAL},
            {"past the largest size", rw, 0, max - 10, 11, -EFBIG},
            {"offset plus length overflowing", rw, 0, 0x7fffffffffffff00, 0x100, -EFBIG},
            {"a read-only descriptor", ro, 0, 0, 1, -EBADF},
            {"no descriptor", 1000, 0, 0, 1, -EBADF},
            {"a FIFO", fifo, 0, 0, 1, -ESPIPE},
            {"a directory", dir, 0, 0, 1, -EISDIR},
            {"a character device", chr, 0, 0, 1, -ENODEV},
            {"an immutable file", imm, 0x1, 0, 1, -EPERM},
            {"no fallocate slot", noslot, 0, 0, 1, -EOPNOTSUPP},
        };
        for (const row &r : rows) {
            // Cleared for every row, so the zero count afterwards proves that this refusal came
            // before the file's own slot was called.
            falloc_seen = {};
            attrs before = attrs_of(f);
            EXPECT_EQ(ksys_fallocate(int(r.fd), r.mode, r.offset, r.len), r.result) << r.what;
            EXPECT_EQ(falloc_seen.calls, 0) << r.what;
            EXPECT_EQ(attrs_of(f), before) << r.what;
        }

        // 0x3 punches a hole: the range reads back as zeros, the size stays.  Through the table:
        // r3 fd, r4 mode, r5:r6 offset, r7:r8 length.
        falloc_seen = {};
        EXPECT_EQ(call(NR_fallocate, {arg(rw), 0x3, 0, 4096, 0, 4096}), 0);
        EXPECT_EQ(falloc_seen.calls, 1);
        EXPECT_EQ(falloc_seen.mode, 0x3);
        EXPECT_EQ(falloc_seen.offset, 4096);
        EXPECT_EQ(falloc_seen.len, 4096);
        EXPECT_EQ(f->i_size, loff_t(text.size()));
        EXPECT_EQ(pread_(rw, text.size(), 0), std::string(4096, 'a') + std::string(4096, '\0') + std::string(4096, 'c'));
        // The pairs are joined high word first.
        EXPECT_EQ(call(NR_fallocate, {arg(rw), 0x1, 0x1, 0x2, 0x0, 0x30}), 0);
        // (0x1 << 32) | 0x2. Mode 0x1 keeps the size, so this range beyond 4 GiB leaves the file
        // at 12288 bytes and the next call can still be seen to extend it to 20000.
        EXPECT_EQ(falloc_seen.offset, 0x100000002);
        EXPECT_EQ(falloc_seen.len, 0x30);
        // Plain allocation extends the file.
        EXPECT_EQ(call(NR_fallocate, {arg(rw), 0x0, 0, 0, 0, 20000}), 0);
        EXPECT_EQ(f->i_size, 20000);
        // Plain allocation on an append-only file is allowed, any other operation is not.
        f->i_flags |= INF_APPEND;
        EXPECT_EQ(ksys_fallocate(int(rw), 0x0, 0, 1), 0);
        EXPECT_EQ(ksys_fallocate(int(rw), 0x3, 0, 1), -EPERM);
        f->i_flags &= ~INF_APPEND;
        t.ino("imm")->i_flags &= ~INF_IMMUTABLE;
        for (long fd : {rw, ro, imm, noslot, fifo, dir, chr})
            close_(fd);
    });
}

// ---- Access tests ---------------------------------------------------------------------------

TEST_F(attr_calls, access_mode_and_flag_checks)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        make_file("f", "", 0644);
        // The mode may hold only the read, write and execute bits, 7 together, so 8 is the first
        // value outside them.
        EXPECT_EQ(call(NR_access, {ua("f"), 8}), -EINVAL);
        EXPECT_EQ(call(NR_faccessat2, {arg(AT_FDCWD), ua("f"), 0, 0x400}), -EINVAL);
        EXPECT_EQ(call(NR_faccessat2, {arg(AT_FDCWD), ua("f"), 0, 0x1}), -EINVAL);
        EXPECT_EQ(call(NR_access, {ua("f"), F_OK}), 0);
        EXPECT_EQ(call(NR_access, {ua("f"), R_OK | W_OK}), 0);
        // A 0644 file has no execute bit at all, and then even CAP_DAC_OVERRIDE does not grant
        // execution of a regular file.
        EXPECT_EQ(call(NR_access, {ua("f"), X_OK}), -EACCES);
        EXPECT_EQ(call(NR_access, {ua("missing"), F_OK}), -ENOENT);
        EXPECT_EQ(call(NR_access, {uarg(test_user::unmapped()), F_OK}), -EFAULT);
        // faccessat's fourth word is not read; faccessat2's empty name names the descriptor.
        long fd = open_("f", O_RDONLY);
        // The fourth word holds 0xffff, which contains the 0x400 and 0x1 refused above. Had it
        // been read as flags, the answer would be -EINVAL; -ENOENT shows the plain rule for an
        // empty name.
        EXPECT_EQ(call(NR_faccessat, {arg(fd), ua(""), R_OK, 0xffff}), -ENOENT);
        EXPECT_EQ(call(NR_faccessat2, {arg(fd), ua(""), R_OK, AT_EMPTY_PATH_OK}), 0);
        // A link is tested itself with no-follow.
        ASSERT_EQ(sc(sys_symlink, ua("missing"), ua("l")), 0);
        EXPECT_EQ(call(NR_faccessat2, {arg(AT_FDCWD), ua("l"), F_OK, 0}), -ENOENT);
        EXPECT_EQ(call(NR_faccessat2, {arg(AT_FDCWD), ua("l"), F_OK, AT_SYMLINK_NOFOLLOW}), 0);
        close_(fd);
    });
}

// A set-user-id program (real user 1000, effective root) is tested with its real ids unless it
// asks for the effective ones; its credentials are its own again afterwards.
TEST_F(attr_calls, access_tests_the_real_ids_unless_asked_for_the_effective_ones)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        make_file("root_only", "", 0600);
        make_file("mine", "", 0600);
        t.ino("mine")->i_uid = 1000;
        ids_scope setuid_root(1000, 0, CAP_FULL_SET);
        // Access tests may run on a temporary copy of the credentials. The pointer is kept so that
        // the checks below can show the very same structure is installed again, not merely an
        // equal one.
        const cred *before = current_cred();
        // The effective root id and the full capability set are still in place here, so the
        // refusal shows that both are set aside: user 1000 has no rights on a 0600 file owned by
        // root.
        EXPECT_EQ(call(NR_access, {ua("root_only"), R_OK}), -EACCES);
        EXPECT_EQ(call(NR_faccessat, {arg(AT_FDCWD), ua("root_only"), R_OK}), -EACCES);
        EXPECT_EQ(call(NR_access, {ua("mine"), R_OK | W_OK}), 0);
        EXPECT_EQ(call(NR_faccessat2, {arg(AT_FDCWD), ua("root_only"), R_OK, AT_EACCESS}), 0);
        EXPECT_EQ(current_cred(), before);
        EXPECT_EQ(current_fsuid(), 0u);
        EXPECT_EQ(current_cred()->cap_effective, CAP_FULL_SET);
        // Root whose effective capabilities are its permitted ones needs no copy; with fewer
        // effective ones the test gets the permitted.
        setuid_root.c->uid = 0;
        // Edits the installed credentials, which belong to this scope alone. The permitted set
        // stays full. NR_access passes by taking that set for real user 0, while the AT_EACCESS
        // test has no capability to use and passes only because file-system id 0 owns the file.
        setuid_root.c->cap_effective = CAP_EMPTY_SET;
        EXPECT_EQ(call(NR_access, {ua("root_only"), R_OK}), 0);
        EXPECT_EQ(call(NR_faccessat2, {arg(AT_FDCWD), ua("root_only"), W_OK, AT_EACCESS}), 0) << "owner";
        // Now the effective id is neither the owner nor privileged, so the AT_EACCESS test fails,
        // while the plain test still goes by real user 0 and the permitted set.
        setuid_root.c->euid = setuid_root.c->fsuid = 1000;
        EXPECT_EQ(call(NR_faccessat2, {arg(AT_FDCWD), ua("root_only"), W_OK, AT_EACCESS}), -EACCES);
        EXPECT_EQ(call(NR_access, {ua("root_only"), W_OK}), 0) << "the real root with its permitted set";
        EXPECT_EQ(current_cred(), before);
    });
}

// Write tests on a read-only mount: devices, FIFOs and sockets pass, other files -EROFS;
// execute tests of regular files on a no-exec mount -EACCES; the file system's permission slot
// sees the access bit 0x10.
TEST_F(attr_calls, access_on_read_only_and_no_exec_mounts_and_the_access_bit)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        make_file("f", "", 0755);
        ASSERT_EQ(sc(sys_mknod, ua("null"), S_IFCHR | 0666, (1 << 8) | 3), 0);
        ASSERT_EQ(sc(sys_mknod, ua("fifo"), S_IFIFO | 0666, 0), 0);
        ASSERT_EQ(sc(sys_mkdir, ua("d"), 0755), 0);
        int &flags = t.mnt()->mnt_flags;
        // Set on the mount directly, without a remount. Special files pass because writing to a
        // device or FIFO does not change the file system that holds its name.
        flags |= MNT_READONLY;
        EXPECT_EQ(call(NR_access, {ua("null"), W_OK}), 0);
        EXPECT_EQ(call(NR_access, {ua("fifo"), W_OK}), 0);
        EXPECT_EQ(call(NR_access, {ua("f"), W_OK}), -EROFS);
        EXPECT_EQ(call(NR_access, {ua("d"), W_OK}), -EROFS);
        EXPECT_EQ(call(NR_access, {ua("f"), R_OK | X_OK}), 0);
        flags &= ~MNT_READONLY;
        flags |= MNT_NOEXEC;
        EXPECT_EQ(call(NR_access, {ua("f"), X_OK}), -EACCES);
        EXPECT_EQ(call(NR_access, {ua("d"), X_OK}), 0) << "a directory is searched, not executed";
        EXPECT_EQ(call(NR_access, {ua("f"), R_OK}), 0);
        flags &= ~MNT_NOEXEC;

        inode *f = t.ino("f");
        // A copy, so that other inodes using the same table are not recorded; static, because the
        // inode goes on pointing to it.
        static inode_ops recording_ops = *f->i_op;
        recording_ops.permission = recording_permission;
        f->i_op = &recording_ops;
        // This flag says that the inode has no permission slot and lets the check go straight to
        // the generic one. Left set, the new slot would not be called and the recorded list would
        // stay empty.
        f->i_opflags &= u16(~IOPF_FASTPERM);
        permission_masks.clear();
        EXPECT_EQ(call(NR_access, {ua("f"), R_OK | W_OK}), 0);
        ASSERT_FALSE(permission_masks.empty());
        // 0x17 keeps the access bit 0x10 and the three permission bits and ignores any others the
        // kernel adds. Read and write give 0x10 | 4 | 2 = 0x16 here, and execute gives 0x11 below.
        EXPECT_EQ(permission_masks.back() & 0x17, 0x10 | R_OK | W_OK);
        permission_masks.clear();
        EXPECT_EQ(call(NR_access, {ua("f"), X_OK}), 0);
        ASSERT_FALSE(permission_masks.empty());
        EXPECT_EQ(permission_masks.back() & 0x17, 0x10 | X_OK);
    });
}

// ---- Working directory and root ---------------------------------------------------------------

std::string cwd()
{
    void *buf = test_user::place(std::string(64, '#'));
    long n = sys_getcwd(static_cast<char *>(buf), 64);
    // The returned length counts the closing NUL, so it is taken off: for "/" the call returns 2
    // and one character is read.
    return n < 0 ? "error " + std::to_string(n) : test_user::read(buf, size_t(n) - 1);
}

TEST_F(attr_calls, chdir_fchdir_and_chroot)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        make_file("f");
        ASSERT_EQ(sc(sys_mkdir, ua("closed"), 0700), 0);
        ASSERT_EQ(sc(sys_mkdir, ua("d"), 0755), 0);
        ASSERT_EQ(sc(sys_mkdir, ua("d/e"), 0755), 0);
        EXPECT_EQ(call(NR_chdir, {ua("f")}), -ENOTDIR);
        EXPECT_EQ(call(NR_chdir, {ua("missing")}), -ENOENT);
        EXPECT_EQ(call(NR_chdir, {uarg(test_user::unmapped())}), -EFAULT);
        {
            ids_scope user(1000, 1000, CAP_EMPTY_SET);
            // "closed" is 0700 and owned by root, so user 1000 may not search it. The chroot below
            // is tried on "d", which anyone may search, so its -EPERM comes from the missing
            // privilege.
            EXPECT_EQ(call(NR_chdir, {ua("closed")}), -EACCES);
            EXPECT_EQ(call(NR_chroot, {ua("d")}), -EPERM);
            EXPECT_EQ(cwd(), "/");
        }
        // A path-only descriptor is enough for fchdir, unlike for fchmod, fchown and fsync, which
        // answer -EBADF to one.
        long file = open_("f", O_RDONLY), dpath = open_("d/e", O_PATH_ONLY | O_DIRECTORY);
        EXPECT_EQ(call(NR_fchdir, {arg(file)}), -ENOTDIR);
        EXPECT_EQ(call(NR_fchdir, {arg(-1)}), -EBADF);
        EXPECT_EQ(cwd(), "/");
        EXPECT_EQ(call(NR_fchdir, {arg(dpath)}), 0);
        EXPECT_EQ(cwd(), "/d/e");
        EXPECT_EQ(call(NR_chdir, {ua("..")}), 0);
        EXPECT_EQ(cwd(), "/d");
        // The root moves to d, which is also the working directory.
        EXPECT_EQ(call(NR_chroot, {ua(".")}), 0);
        // chroot moves only the root. The working directory is still d, and its name now reads "/"
        // because names are given relative to the new root.
        EXPECT_EQ(cwd(), "/");
        EXPECT_EQ(call(NR_chdir, {ua("/e")}), 0);
        EXPECT_EQ(cwd(), "/e");
        EXPECT_EQ(call(NR_chdir, {ua("/f")}), -ENOENT) << "the old root's names are out of reach";
        close_(file);
        close_(dpath);
    });
}

// ---- Mode and owner -------------------------------------------------------------------------

TEST_F(attr_calls, chmod_keeps_the_type_and_sets_the_change_time)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        make_file("f");
        ASSERT_EQ(sc(sys_mkdir, ua("d"), 0755), 0);
        inode *f = t.ino("f");
        inode *d = t.ino("d");
        age(f);
        // The type bits of the argument are ignored, and so are bits above 16.
        EXPECT_EQ(call(NR_chmod, {ua("f"), 0x1c1ed}), 0);
        // 0x1c1ed is 0x10000 + 0140000 + 0755. The top bit does not fit a mode, the middle part is
        // the socket type, and only 0755 takes effect, on a file that stays regular.
        EXPECT_EQ(f->i_mode, S_IFREG | 0755);
        EXPECT_FALSE(is(inode_get_ctime(f), 300, 3));
        EXPECT_TRUE(is(inode_get_mtime(f), 200, 2));
        long fd = open_("f", O_RDONLY), po = open_("d", O_PATH_ONLY);
        EXPECT_EQ(call(NR_fchmod, {arg(fd), 04711}), 0);
        EXPECT_EQ(f->i_mode, S_IFREG | 04711);
        EXPECT_EQ(call(NR_fchmod, {arg(po), 0700}), -EBADF);
        EXPECT_EQ(call(NR_fchmodat, {arg(AT_FDCWD), ua("d"), 0700, 0x100}), 0) << "the fourth word is not read";
        EXPECT_EQ(d->i_mode, S_IFDIR | 0700);
        // The descriptor that fchmod refused works here: with the empty-path flag it only serves
        // to name the file.
        EXPECT_EQ(call(NR_fchmodat2, {arg(po), ua(""), 0750, AT_EMPTY_PATH_OK}), 0);
        EXPECT_EQ(d->i_mode, S_IFDIR | 0750);
        ASSERT_EQ(sc(sys_symlink, ua("f"), ua("l")), 0);
        EXPECT_EQ(call(NR_fchmodat2, {arg(AT_FDCWD), ua("l"), 0700, AT_SYMLINK_NOFOLLOW}), -EOPNOTSUPP);
        attrs before = attrs_of(f);
        EXPECT_EQ(call(NR_fchmodat2, {arg(AT_FDCWD), ua("f"), 0700, 0x200}), -EINVAL);
        EXPECT_EQ(call(NR_chmod, {uarg(test_user::unmapped()), 0700}), -EFAULT);
        EXPECT_EQ(call(NR_fchmod, {arg(-1), 0700}), -EBADF);
        {
            ids_scope user(1000, 1000, CAP_EMPTY_SET);
            EXPECT_EQ(call(NR_chmod, {ua("f"), 0777}), -EPERM) << "not the owner";
        }
        EXPECT_EQ(attrs_of(f), before);
        // Expecting 0 is right here because neither open descriptor can write. A count left above
        // 0 would mean that one of the calls kept its write access to the mount.
        EXPECT_EQ(real_mount(t.mnt())->mnt_writers, 0);
        close_(fd);
        close_(po);
    });
}

TEST_F(attr_calls, chown_ids_links_and_set_id_bits)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        make_file("f");
        make_file("s", "", 0755);
        ASSERT_EQ(sc(sys_symlink, ua("f"), ua("l")), 0);
        inode *f = t.ino("f");
        inode *s = t.ino("s");
        inode *l = t.ino("l");
        s->i_mode = S_IFREG | 06755;
        // No ids: only the change time, and the set-user-id bit of a file that has it.
        age(f);
        attrs before = attrs_of(f);
        EXPECT_EQ(call(NR_chown, {ua("f"), arg(-1), arg(-1)}), 0);
        attrs after = attrs_of(f);
        EXPECT_FALSE(is(after.ctime, 300, 3));
        // The change time is the one field expected to move. Levelling it lets a single comparison
        // show that everything else stayed the same.
        after.ctime = before.ctime;
        EXPECT_EQ(after, before);
        EXPECT_EQ(call(NR_chown, {ua("s"), arg(-1), arg(-1)}), 0);
        EXPECT_EQ(s->i_mode, S_IFREG | 0755) << "set-group-id goes too: the group may execute";

        // lchown changes the link, chown what it points to.
        EXPECT_EQ(call(NR_lchown, {ua("l"), 7, 8}), 0);
        EXPECT_EQ(l->i_uid, 7u);
        EXPECT_EQ(l->i_gid, 8u);
        EXPECT_EQ(f->i_uid, 0u);
        EXPECT_EQ(call(NR_chown, {ua("l"), 9, arg(-1)}), 0);
        EXPECT_EQ(f->i_uid, 9u);
        EXPECT_EQ(f->i_gid, 0u);
        EXPECT_EQ(call(NR_fchownat, {arg(AT_FDCWD), ua("l"), 5, 6, AT_SYMLINK_NOFOLLOW}), 0);
        // Only the link moves; following it would have changed the owner of f, which is still 9 at
        // this point.
        EXPECT_EQ(l->i_uid, 5u);
        long fd = open_("f", O_RDONLY), po = open_("f", O_PATH_ONLY);
        EXPECT_EQ(call(NR_fchown, {arg(fd), 11, 12}), 0);
        EXPECT_EQ(f->i_uid, 11u);
        EXPECT_EQ(f->i_gid, 12u);
        EXPECT_EQ(call(NR_fchown, {arg(po), 1, 1}), -EBADF);
        EXPECT_EQ(call(NR_fchownat, {arg(po), ua(""), 13, arg(-1), AT_EMPTY_PATH_OK}), 0);
        EXPECT_EQ(f->i_uid, 13u);

        // Refusals change nothing.
        before = attrs_of(f);
        EXPECT_EQ(call(NR_fchownat, {arg(AT_FDCWD), ua("f"), 1, 1, 0x200}), -EINVAL);
        EXPECT_EQ(call(NR_chown, {uarg(test_user::unmapped()), 1, 1}), -EFAULT);
        {
            // Ids that do not map into the caller's namespace (one without a map).
            ids_scope user(0, 0, CAP_FULL_SET, fs_test::child_user_ns());
            // The caller holds every capability, so the refusal is about the id and not about
            // permission. The -1 stands for "no change" and needs no mapping, so the two calls
            // test the user id and the group id separately.
            EXPECT_EQ(call(NR_chown, {ua("f"), 5, arg(-1)}), -EINVAL);
            EXPECT_EQ(call(NR_chown, {ua("f"), arg(-1), 5}), -EINVAL);
        }
        {
            ids_scope user(1000, 1000, CAP_EMPTY_SET);
            EXPECT_EQ(call(NR_chown, {ua("f"), 1000, arg(-1)}), -EPERM);
        }
        EXPECT_EQ(attrs_of(f), before);
        EXPECT_EQ(real_mount(t.mnt())->mnt_writers, 0);
        close_(fd);
        close_(po);
    });
}

namespace {

// An extended-attribute handler for "security.capability" whose first read waits at a gate: a
// chown's privilege check reads it under the inode lock.
completion *xattr_gate;
int xattr_reads;
int gated_get(const xattr_handler *, dentry *, inode *, const char *, void *, size_t)
{
    // Only the first read waits. The second, made when the change is retried, passes at once;
    // without the count it would depend on how often the gate was completed.
    if (xattr_reads++ == 0 && xattr_gate)
        wait_for_completion(xattr_gate);
    // Reports that the file has no capability attribute, so the chown finds nothing to remove and
    // goes on, and no set operation is needed in the handler.
    return -ENODATA;
}
constexpr xattr_handler caps_handler = {.name = "security.capability", .prefix = nullptr, .flags = 0,
                                        .list = nullptr, .get = gated_get, .set = nullptr};
const xattr_handler *const caps_handlers[] = {&caps_handler, nullptr};

// A worker that preempts the test's others when it wakes.
void make_real_time(task_struct *p)
{
    // Policy, priority and class have to agree, so they are set together. The kernel's scale runs
    // opposite to rt_priority, a smaller prio being more urgent, hence the subtraction. It is
    // called on a new worker before that is given any work.
    p->policy = SCHED_FIFO;
    p->rt_priority = 10;
    p->prio = p->normal_prio = MAX_RT_PRIO - 1 - 10;
    p->sched_class = &rt_sched_class;
}

} // namespace

// A change that meets a delegation drops the inode lock, waits for the break and tries again;
// when the holder keeps the delegation, it is forced off after fs.lease-break-time.
TEST_F(attr_calls, delegations_are_waited_for_and_the_change_retried)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        make_file("f");
        inode *f = t.ino("f");
        path p = {t.mnt(), t.at("f")};
        {
            // Kept by its holder, the delegation is forced off once the break time has passed.
            lease kept(f);
            unsigned long start = jiffies;
            EXPECT_EQ(chmod_common(&p, 0600), 0);
            // The break time is in seconds and jiffies count ticks, hence the factor HZ.
            // Subtracting first and converting to signed keeps the result right even if the
            // counter wraps in between.
            EXPECT_GE(long(jiffies - start), long(lease_break_time) * long(HZ));
            EXPECT_FALSE(kept.held());
            EXPECT_EQ(f->i_mode & 07777, 0600u);
        }

        super_block *sb = f->i_sb;
        const xattr_handler *const *saved = sb->s_xattr;
        sb->s_xattr = caps_handlers;
        // Without this flag the inode counts as having no extended attributes, and the handlers
        // just installed would not be asked.
        f->i_opflags |= IOPF_XATTR;
        completion gate;
        init_completion(&gate);
        xattr_gate = &gate;
        xattr_reads = 0;
        lease l(f);
        fs_test::workers ws;
        worker &changer = ws.spawn();
        worker &holder = ws.spawn();
        // The holder must run as soon as the lock is released. At normal priority the change could
        // start its retry first and take the lock again with the delegation still in place.
        make_real_time(holder.task);
        // The change waits at the gate with the inode locked; the holder then waits for the
        // lock, and gives the delegation back as soon as the change unlocks.
        fs_test::workers::start(changer, [&] { changer.ret = chown_common(&p, 21, 22); });
        settle();
        EXPECT_TRUE(changer.busy);
        fs_test::workers::start(holder, [&] {
            inode_lock(f);
            l.take_back();
            inode_unlock(f);
        });
        settle();
        EXPECT_TRUE(holder.busy);
        // Lets the first attempt go on: it meets the delegation, drops the lock and waits. The
        // holder gets the lock, takes the delegation back and unlocks, and the second attempt
        // succeeds. Each attempt reads the attribute once, which gives the count of 2 below.
        complete(&gate);
        settle();
        EXPECT_FALSE(changer.busy);
        EXPECT_FALSE(holder.busy);
        EXPECT_EQ(changer.ret, 0);
        EXPECT_EQ(xattr_reads, 2) << "the change ran twice";
        EXPECT_EQ(f->i_uid, 21u);
        EXPECT_EQ(f->i_gid, 22u);
        // The gate lives on this stack frame and the handler list is shared by the whole instance,
        // so both are detached before the block ends and the tree is taken down.
        xattr_gate = nullptr;
        f->i_opflags &= u16(~IOPF_XATTR);
        sb->s_xattr = saved;
    });
}

// A fatal signal ends the wait for the inode lock: the error comes back and nothing changed.
TEST_F(attr_calls, a_fatal_signal_ends_the_wait_for_the_inode_lock)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        make_file("f");
        inode *f = t.ino("f");
        path p = {t.mnt(), t.at("f")};
        fs_test::workers ws;
        worker &w = ws.spawn();
        struct row {
            const char *what;
            std::function<int()> change;
        } rows[] = {
            {"chmod", [&] { return chmod_common(&p, 0600); }},
            {"chown", [&] { return chown_common(&p, 3, 3); }},
            {"truncate", [&] { return do_truncate(&nop_mnt_idmap, p.dentry, 0, 0, nullptr); }},
        };
        for (const row &r : rows) {
            attrs before = attrs_of(f);
            // The test itself holds the lock, so the worker can only block, and it stays blocked
            // until the signal comes.
            inode_lock(f);
            fs_test::workers::start(w, [&] { w.ret = r.change(); });
            settle();
            EXPECT_TRUE(w.busy) << r.what;
            lock_test::send_signal(w.task, lock_test::sig_kill);
            settle();
            // The lock is still held at this point, so the worker can only have returned because
            // of the signal. It is released afterwards, and the snapshot then shows that the
            // worker changed nothing on its way out.
            EXPECT_FALSE(w.busy) << r.what;
            EXPECT_EQ(w.ret, -EINTR) << r.what;
            inode_unlock(f);
            EXPECT_EQ(attrs_of(f), before) << r.what;
            EXPECT_EQ(real_mount(t.mnt())->mnt_writers, 0) << r.what;
        }
    });
}

// ---- Syncing ----------------------------------------------------------------------------------

TEST_F(attr_calls, fsync_and_sync_file_range_checks)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        make_file("f", "data");
        make_file("noslot");
        ASSERT_EQ(sc(sys_mknod, ua("fifo"), S_IFIFO | 0644, 0), 0);
        // The empty table has no fsync slot, which is what makes fsync answer -EINVAL. As with any
        // change of i_fop, it is done before the opens.
        t.ino("noslot")->i_fop = &plain_fops;
        t.ino("fifo")->i_fop = &plain_fops;
        long f = open_("f", O_RDWR), noslot = open_("noslot", O_RDONLY), fifo = kopen(t, "fifo", O_RDONLY);
        long po = open_("f", O_PATH_ONLY);
        EXPECT_EQ(call(NR_fsync, {arg(f)}), 0);
        EXPECT_EQ(call(NR_fdatasync, {arg(f)}), 0);
        EXPECT_EQ(call(NR_fsync, {arg(noslot)}), -EINVAL);
        EXPECT_EQ(call(NR_fdatasync, {arg(fifo)}), -EINVAL);
        EXPECT_EQ(call(NR_fsync, {arg(po)}), -EBADF);
        EXPECT_EQ(call(NR_fsync, {arg(-1)}), -EBADF);

        // sync_file_range2: r3 fd, r4 flags, r5:r6 offset, r7:r8 byte count.
        struct row {
            const char *what;
            long fd;
            unsigned long flags, off_hi, off_lo, n_hi, n_lo;
            long result;
        } rows[] = {
            {"a FIFO", fifo, 0x7, 0, 0, 0, 0, -ESPIPE},
            {"flags 8", f, 0x8, 0, 0, 0, 0, -EINVAL},
            {"a negative offset", f, 0x2, 0xffffffff, 0xfffffff0, 0, 0x10, -EINVAL},
            {"a negative end", f, 0x2, 0x7fffffff, 0xffffffff, 0, 0x10, -EINVAL},
            {"an end below the offset", f, 0x2, 0, 0x100, 0xffffffff, 0xffffff00, -EINVAL},
            {"offset 2^44 on a FIFO: done before the type is looked at", fifo, 0x7, 0x1000, 0, 0, 1, 0},
            {"offset 2^44", f, 0x7, 0x1000, 0, 0, 0, 0},
            {"the whole file, every flag", f, 0x7, 0, 0, 0, 0, 0},
            {"a range past 2^44, write only", f, 0x2, 0, 0, 0x1000, 0, 0},
            {"no descriptor", 999, 0x7, 0, 0, 0, 0, -EBADF},
            {"a path-only descriptor", po, 0x7, 0, 0, 0, 0, -EBADF},
        };
        for (const row &r : rows)
            EXPECT_EQ(call(NR_sync_file_range2, {arg(r.fd), r.flags, r.off_hi, r.off_lo, r.n_hi, r.n_lo}), r.result)
                << r.what;
        for (long fd : {f, noslot, fifo, po})
            close_(fd);
    });
}

namespace {

// The sync slot of the instances a test watches: each call as (instance, wait, from a worker).
struct sync_call {
    super_block *sb;
    int wait;
    bool kthread;
};
std::vector<sync_call> sync_calls;
int recording_sync_fs(super_block *sb, int wait)
{
    // Besides the instance and the wait flag, it notes whether a kernel thread is calling. That is
    // how the emergency sync, which runs on a workqueue, is told from a sync run by its caller.
    sync_calls.push_back({sb, wait, (current->flags & PF_KTHREAD) != 0});
    return 0;
}
std::vector<sync_call> calls_of(super_block *sb)
{
    // Several instances share one list, so the calls are picked out per instance. Their order is
    // kept, which lets the tests read [0] as the pass without waiting and [1] as the waiting one.
    std::vector<sync_call> out;
    for (const sync_call &c : sync_calls)
        if (c.sb == sb)
            out.push_back(c);
    return out;
}

// ramfs instances with the recording sync slot.
struct watched {
    fs_test::mount_ref m;
    super_ops ops;
    const super_ops *saved;
    explicit watched(unsigned sb_flags = 0) : m(fs_test::mount(&ramfs_fs_type, sb_flags))
    {
        saved = m.sb->s_op;
        // The table is a member of this object and the super block points into it, so a watched
        // must stay where it was built and must not be copied while mounted.
        ops = *saved;
        ops.sync_fs = recording_sync_fs;
        m.sb->s_op = &ops;
    }
    ~watched()
    {
        // The old table goes back before the unmount, so the teardown uses the instance's own
        // operations and no pointer to the member is left behind.
        m.sb->s_op = saved;
        fs_test::unmount(m);
    }
};

} // namespace

// sync calls the sync slot of every writable instance without and then with waiting, skipping
// read-only instances and those marked to skip syncing; the emergency sync does the same on
// the system workqueue and says so.
TEST_F(attr_calls, sync_and_emergency_sync_visit_the_writable_instances)
{
    dirops_test::run([] {
        watched writable, readonly(SBF_RDONLY), skipped;
        skipped.m.sb->s_iflags |= SBI_SKIP_SYNC;
        sync_calls.clear();
        // sync takes no arguments; the two words are there to show that leftover register contents
        // do not matter.
        EXPECT_EQ(call(NR_sync, {0x1234, 0x5678}), 0);
        auto w = calls_of(writable.m.sb);
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0].wait, 0);
        EXPECT_EQ(w[1].wait, 1);
        EXPECT_TRUE(calls_of(readonly.m.sb).empty());
        EXPECT_TRUE(calls_of(skipped.m.sb).empty());

        sync_calls.clear();
        // Cleared first, so the message found later must come from this emergency sync and not
        // from an earlier one.
        test_log::clear();
        emergency_sync();
        EXPECT_TRUE(calls_of(writable.m.sb).empty()) << "queued, not run by the caller";
        // Waits until the queued work has run; before that the list may be empty or only half
        // filled.
        flush_workqueue(system_wq);
        w = calls_of(writable.m.sb);
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0].wait, 0);
        EXPECT_EQ(w[1].wait, 1);
        EXPECT_TRUE(w[0].kthread && w[1].kthread);
        EXPECT_TRUE(calls_of(readonly.m.sb).empty());
        EXPECT_TRUE(calls_of(skipped.m.sb).empty());
        EXPECT_NE(test_log::text().find("Emergency Sync complete\n"), std::string::npos);
        skipped.m.sb->s_iflags &= ~SBI_SKIP_SYNC;
    });
}

// syncfs syncs the descriptor's instance and reports a write-back error once per open file.
TEST_F(attr_calls, syncfs_reports_a_write_back_error_once_per_open_file)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        make_file("f", "x");
        // Both files are opened before the error is set. Each keeps its own mark of the errors
        // seen so far, and that is why each gets a report of its own.
        long a = open_("f", O_RDONLY), b = open_("f", O_RDWR);
        super_block *sb = t.ino("f")->i_sb;
        {
            // A local table, so the saved pointer must be put back before this block ends.
            super_ops ops = *sb->s_op;
            const super_ops *saved = sb->s_op;
            ops.sync_fs = recording_sync_fs;
            sb->s_op = &ops;
            sync_calls.clear();
            EXPECT_EQ(call(NR_syncfs, {arg(a)}), 0);
            auto w = calls_of(sb);
            ASSERT_EQ(w.size(), 2u);
            EXPECT_EQ(w[0].wait, 0);
            EXPECT_EQ(w[1].wait, 1);
            errseq_set(&sb->s_wb_err, -EIO);
            // Reporting the error moves only this file's mark forward. The next call on it returns
            // 0, while b still has the old mark and reports the same error once more.
            EXPECT_EQ(call(NR_syncfs, {arg(a)}), -EIO);
            EXPECT_EQ(call(NR_syncfs, {arg(a)}), 0);
            EXPECT_EQ(call(NR_syncfs, {arg(b)}), -EIO);
            EXPECT_EQ(call(NR_syncfs, {arg(b)}), 0);
            // The order matters: a file opened now starts from the present mark only because the
            // error has already been reported to someone. One that nobody had seen yet would also
            // be reported to a file opened later.
            long c = open_("f", O_RDONLY);
            EXPECT_EQ(call(NR_syncfs, {arg(c)}), 0) << "opened after the error";
            close_(c);
            sb->s_op = saved;
        }
        EXPECT_EQ(call(NR_syncfs, {arg(-1)}), -EBADF);
        close_(a);
        close_(b);
    });
}

// ---- Time stamps --------------------------------------------------------------------------------

namespace {

struct user_ts {
    s64 sec, nsec;
};
struct user_ts32 {
    s32 sec, nsec;
};
// Special values for the nanosecond field. Both are above 999999999, so they cannot be mistaken
// for a real time; the value just below them, OMIT - 1, is refused as out of range.
constexpr long NOW = 0x3fffffff, OMIT = 0x3ffffffe;

template <typename T> unsigned long times_arg(T a, T b)
{
    // The access time comes first and the modification time second. Naming T in the call, as in
    // times_arg<user_ts>({1, 0}, {2, 0}), is needed because a braced list alone gives the compiler
    // no type.
    T t[2] = {a, b};
    return uarg(test_user::place(t, sizeof t));
}

} // namespace

TEST_F(attr_calls, utimensat_omitted_now_and_explicit_times)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        make_file("f");
        inode *f = t.ino("f");
        // Write permission for everyone, so that user 1000 can touch the file further down without
        // owning it.
        f->i_mode = S_IFREG | 0666;
        // Both omitted: nothing is even looked up.
        EXPECT_EQ(call(NR_utimensat, {arg(AT_FDCWD), ua("missing"), times_arg<user_ts>({0, OMIT}, {0, OMIT}), 0}),
                  0);
        // No record at all means both times now. That is a real change, so the name is looked up,
        // unlike in the call above.
        EXPECT_EQ(call(NR_utimensat, {arg(AT_FDCWD), ua("missing"), 0, 0}), -ENOENT);
        // Access time now, modification time omitted: the access and change times move.
        age(f);
        // The seconds 5 and 6 sit next to special nanosecond values and are ignored.
        EXPECT_EQ(call(NR_utimensat, {arg(AT_FDCWD), ua("f"), times_arg<user_ts>({5, NOW}, {6, OMIT}), 0}), 0);
        EXPECT_FALSE(is(inode_get_atime(f), 100, 1));
        EXPECT_TRUE(is(inode_get_mtime(f), 200, 2));
        EXPECT_FALSE(is(inode_get_ctime(f), 300, 3));
        // Explicit times are stored as given.
        EXPECT_EQ(call(NR_utimensat, {arg(AT_FDCWD), ua("f"), times_arg<user_ts>({7, 8}, {9, 999999999}), 0}), 0);
        EXPECT_TRUE(is(inode_get_atime(f), 7, 8));
        EXPECT_TRUE(is(inode_get_mtime(f), 9, 999999999));
        EXPECT_EQ(call(NR_utimensat_time32,
                       {arg(AT_FDCWD), ua("f"), times_arg<user_ts32>({-10, 11}, {12, OMIT}), 0}),
                  0);
        EXPECT_TRUE(is(inode_get_atime(f), -10, 11)) << "a time before 1970";
        EXPECT_TRUE(is(inode_get_mtime(f), 9, 999999999));
        // Both now is a touch: write permission suffices; explicit times need the owner.
        {
            ids_scope user(1000, 1000, CAP_EMPTY_SET);
            age(f);
            EXPECT_EQ(call(NR_utimensat, {arg(AT_FDCWD), ua("f"), times_arg<user_ts>({1, NOW}, {2, NOW}), 0}), 0);
            EXPECT_FALSE(is(inode_get_atime(f), 100, 1));
            EXPECT_FALSE(is(inode_get_mtime(f), 200, 2));
            attrs before = attrs_of(f);
            EXPECT_EQ(call(NR_utimensat, {arg(AT_FDCWD), ua("f"), times_arg<user_ts>({1, 0}, {2, 0}), 0}), -EPERM);
            // Omitting one time does not turn the other into a touch: a single explicit time still
            // needs the owner.
            EXPECT_EQ(call(NR_utimensat, {arg(AT_FDCWD), ua("f"), times_arg<user_ts>({1, 0}, {2, OMIT}), 0}),
                      -EPERM);
            EXPECT_EQ(attrs_of(f), before);
            // With 0644, user 1000 has lost write permission, so even the touch is refused, and
            // with -EACCES, not the -EPERM given for explicit times. The mode was changed by hand,
            // so the snapshot is taken again.
            f->i_mode = S_IFREG | 0644;
            before = attrs_of(f);
            EXPECT_EQ(call(NR_utimensat, {arg(AT_FDCWD), ua("f"), 0, 0}), -EACCES) << "no write permission";
            EXPECT_EQ(attrs_of(f), before);
        }
    });
}

// Refused time values, flags, descriptors and pointers change nothing; a time beyond the file
// system's range is stored clamped.
TEST_F(attr_calls, time_stamp_refusals_and_clamping)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        make_file("f");
        ASSERT_EQ(sc(sys_mkdir, ua("d"), 0755), 0);
        inode *f = t.ino("f");
        age(f);
        long dfd = open_("d", O_RDONLY | O_DIRECTORY), ffd = open_("f", O_RDONLY), po = open_("f", O_PATH_ONLY);
        // A null name means the descriptor's own file, so that descriptor must be open and not
        // path-only, and no flags may be given. AT_FDCWD is no such descriptor: there the null
        // name is read as a pointer, which gives -EFAULT. The microsecond rows use 1000000, the
        // first value past the valid range.
        struct row {
            const char *what;
            std::function<long()> run;
            long result;
        } rows[] = {
            {"nanoseconds 1e9",
             [] { return call(NR_utimensat, {arg(AT_FDCWD), ua("f"), times_arg<user_ts>({1, 1000000000}, {1, 0}), 0}); },
             -EINVAL},
            {"negative nanoseconds",
             [] { return call(NR_utimensat, {arg(AT_FDCWD), ua("f"), times_arg<user_ts>({1, 0}, {1, -1}), 0}); },
             -EINVAL},
            {"nanoseconds next to the special values",
             [] { return call(NR_utimensat, {arg(AT_FDCWD), ua("f"), times_arg<user_ts>({1, OMIT - 1}, {1, 0}), 0}); },
             -EINVAL},
            {"an unmapped record",
             [] { return call(NR_utimensat, {arg(AT_FDCWD), ua("f"), uarg(test_user::unmapped()), 0}); }, -EFAULT},
            {"an unmapped name",
             [] { return call(NR_utimensat, {arg(AT_FDCWD), uarg(test_user::unmapped()), 0, 0}); }, -EFAULT},
            {"unknown flags", [] { return call(NR_utimensat, {arg(AT_FDCWD), ua("f"), 0, 0x200}); }, -EINVAL},
            {"a directory descriptor, no name and no-follow",
             [&] { return call(NR_utimensat, {arg(dfd), 0, 0, AT_SYMLINK_NOFOLLOW}); }, -EINVAL},
            {"no name and a closed descriptor", [] { return call(NR_utimensat, {999, 0, 0, 0}); }, -EBADF},
            {"no name and a path-only descriptor", [&] { return call(NR_utimensat, {arg(po), 0, 0, 0}); }, -EBADF},
            {"no name from the working directory", [] { return call(NR_utimensat, {arg(AT_FDCWD), 0, 0, 0}); },
             -EFAULT},
            {"utimes with 1,000,000 microseconds",
             [] { return call(NR_utimes, {ua("f"), times_arg<old_timeval32>({1, 1000000}, {1, 0})}); }, -EINVAL},
            {"utimes with negative microseconds",
             [] { return call(NR_utimes, {ua("f"), times_arg<old_timeval32>({1, 0}, {1, -1})}); }, -EINVAL},
            {"utimes, an unmapped record", [] { return call(NR_utimes, {ua("f"), uarg(test_user::unmapped())}); },
             -EFAULT},
            {"futimesat from a regular file",
             [&] { return call(NR_futimesat, {arg(ffd), ua("x"), times_arg<old_timeval32>({1, 0}, {1, 0})}); },
             -ENOTDIR},
            {"utime, an unmapped record", [] { return call(NR_utime, {ua("f"), uarg(test_user::unmapped())}); },
             -EFAULT},
        };
        for (const row &r : rows) {
            attrs before = attrs_of(f);
            EXPECT_EQ(r.run(), r.result) << r.what;
            EXPECT_EQ(attrs_of(f), before) << r.what;
        }

        // The older forms: microseconds become nanoseconds, utime takes whole seconds, and the
        // descriptor's own file is changed without a name.
        EXPECT_EQ(call(NR_utimes, {ua("f"), times_arg<old_timeval32>({1, 2}, {3, 999999})}), 0);
        // 2 microseconds are 2000 nanoseconds, and 999999, the largest value allowed, becomes
        // 999999000.
        EXPECT_TRUE(is(inode_get_atime(f), 1, 2000));
        EXPECT_TRUE(is(inode_get_mtime(f), 3, 999999000));
        EXPECT_EQ(call(NR_futimesat, {arg(dfd), ua("../f"), times_arg<old_timeval32>({4, 0}, {5, 0})}), 0);
        EXPECT_TRUE(is(inode_get_atime(f), 4, 0));
        struct utimbuf32 {
            s32 actime, modtime;
        } ub = {6, 7};
        EXPECT_EQ(call(NR_utime, {ua("f"), uarg(test_user::place(&ub, sizeof ub))}), 0);
        EXPECT_TRUE(is(inode_get_atime(f), 6, 0));
        EXPECT_TRUE(is(inode_get_mtime(f), 7, 0));
        // A null record means the current time, as it does for utimensat.
        EXPECT_EQ(call(NR_utime, {ua("f"), 0}), 0);
        EXPECT_FALSE(is(inode_get_mtime(f), 7, 0)) << "the current time";
        // The descriptor is open only for reading. Explicit times depend on who owns the file, not
        // on how it was opened.
        EXPECT_EQ(call(NR_utimensat, {arg(ffd), 0, times_arg<user_ts>({8, 0}, {9, 0}), 0}), 0);
        EXPECT_TRUE(is(inode_get_atime(f), 8, 0));

        // Clamped to the instance's range.
        super_block *sb = f->i_sb;
        s64 min = sb->s_time_min, max = sb->s_time_max;
        // The range is narrowed by hand to that of signed 32-bit seconds, so clamping shows
        // whatever range the instance came with. The old limits are put back at the end.
        sb->s_time_min = -0x80000000ll;
        sb->s_time_max = 0x7fffffffll;
        EXPECT_EQ(call(NR_utimensat, {arg(AT_FDCWD), ua("f"), times_arg<user_ts>({s64(1) << 40, 5}, {-(s64(1) << 40), 6}), 0}),
                  0);
        // 2^40 seconds lies above the range and becomes its last second, and -2^40 becomes its
        // first. The nanoseconds 5 and 6 are dropped, since the limits are whole seconds.
        EXPECT_TRUE(is(inode_get_atime(f), 0x7fffffff, 0));
        EXPECT_TRUE(is(inode_get_mtime(f), -0x80000000ll, 0));
        sb->s_time_min = min;
        sb->s_time_max = max;
        for (long fd : {dfd, ffd, po})
            close_(fd);
    });
}

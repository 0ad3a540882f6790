// Opening and closing: the open flags of open and openat2 as a table, the openat2 record's
// size and tail, the counts and checks of do_dentry_open, walks from a directory descriptor,
// close's flush results, and bad input that leaves the table and the file count as they were.
#include "files_env.h"

using namespace files_test;

namespace {

// SetUp runs before each test of the fixture, so boot() is called once per test and not once per
// program.
struct open_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// Builds the three-field record and passes its exact size, so a refusal comes from a value and not
// from the record's length. flags is 64 bits wide here so that a test can set bits above the 32
// that open can carry.
long openat2(int dfd, const char *name, u64 flags, u64 mode = 0, u64 resolve = 0)
{
    open_how how = {flags, mode, resolve};
    return ksys_openat2(dfd, name, static_cast<const open_how *>(test_user::place(&how, sizeof how)), sizeof how);
}

// Covers the entire descriptor range. The table is a copy of the boot task's, so the tests empty
// it first; only then can they expect descriptor 0 or an open count of zero.
void close_all() { ksys_close_range(0, ~0U, 0); }

// Returns a borrowed pointer: the lookup's reference is dropped again at once, and only the open
// descriptor keeps the file alive. Use the result before closing fd. The raw lookup also finds
// path-only files, which fget hides; a free descriptor gives null.
struct file *file_at(long fd)
{
    struct file *f = fget_raw(unsigned(fd));
    if (f)
        fput(f);
    return f;
}

} // namespace

// What open ignores and openat2 refuses, path-only opens, the creation checks, the resolve
// checks, and creat's flags.
TEST_F(open_t, open_flags_table)
{
    // The body is a lambda, so a failed ASSERT leaves just the lambda; the tree is still unwound
    // and the thread still ends through run.
    files_test::run([] {
        tree s;
        dentry *f = s.add(s.R, "f");
        close_all();
        const char *uf = upath("f"), *unew = upath("new");
        struct row {
            const char *what;
            long open_result;    // open(name, flags, mode): 1 means a descriptor
            long openat2_result; // openat2 with the same flags and mode
            const char *name;
            int flags;
            umode_t mode;
        } rows[] = {
            {"undefined bit 0x10", 1, -EINVAL, uf, O_RDONLY | 0x10, 0},
            {"path-only with O_RDWR|O_CREAT", 1, -EINVAL, uf, O_PATH_ONLY | O_RDWR | O_CREAT, 0644},
            {"path-only creates nothing", -ENOENT, -EINVAL, unew, O_PATH_ONLY | O_RDWR | O_CREAT, 0644},
            {"mode without O_CREAT", 1, -EINVAL, uf, O_RDONLY, 0644},
            {"O_CREAT|O_DIRECTORY", -EINVAL, -EINVAL, uf, O_CREAT | O_DIRECTORY, 0644},
            {"O_TEMP_FILE read-only", -EINVAL, -EINVAL, upath(""), O_TEMP_FILE | O_DIRECTORY | O_RDONLY, 0600},
            {"plain read", 1, 1, uf, O_RDONLY, 0},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            long fd = ksys_open(r.name, r.flags, r.mode);
            // 1 is a marker for success, not the expected number: in the emptied table a
            // successful open returns 0, so the check is for any non-negative result.
            if (r.open_result == 1) {
                ASSERT_GE(fd, 0);
                ksys_close(unsigned(fd));
            } else {
                EXPECT_EQ(fd, r.open_result);
            }
            // The cast to u32 stops a negative int from being sign-extended into the upper half of
            // the 64-bit flags. openat2 would refuse those bits by themselves, as the check with
            // bit 32 below shows, and hide the flag under test.
            long fd2 = openat2(AT_FDCWD, r.name, u32(r.flags), r.mode);
            if (r.openat2_result == 1) {
                ASSERT_GE(fd2, 0);
                ksys_close(unsigned(fd2));
            } else {
                EXPECT_EQ(fd2, r.openat2_result);
            }
        }
        // The path-only file: no I/O mode, no open slot call.
        rec = {};
        long p = ksys_open(uf, O_PATH_ONLY | O_RDWR | O_CREAT, 0644);
        ASSERT_GE(p, 0);
        // The entire mode word is compared, so this also proves that O_RDWR was dropped: neither
        // FMODE_READ nor FMODE_WRITE is present.
        EXPECT_EQ(file_at(p)->f_mode, FMODE_PATH | FMODE_OPENED | FMODE_NONOTIFY);
        EXPECT_EQ(rec.open, 0);
        EXPECT_EQ(fget(unsigned(p)), nullptr); // plain lookups do not see path-only files
        ksys_close(unsigned(p));

        EXPECT_EQ(openat2(AT_FDCWD, uf, O_RDONLY, 0, 0x18), -EINVAL);
        EXPECT_EQ(openat2(AT_FDCWD, uf, O_RDONLY | O_TRUNC, 0, 0x20), -EAGAIN);
        EXPECT_EQ(openat2(AT_FDCWD, uf, O_RDONLY, 0, 0x40), -EINVAL);
        // Bit 32 is the lowest one that a cut to 32 bits would lose. If the value were narrowed
        // before the check, it would read as 0 and the open would succeed.
        EXPECT_EQ(openat2(AT_FDCWD, uf, O_RDONLY, 0, u64(1) << 32), -EINVAL);
        EXPECT_EQ(openat2(AT_FDCWD, uf, O_RDONLY | (u64(1) << 32)), -EINVAL);
        // 0x1000 is the first bit above 07777 (0xfff). O_CREAT is set so that the error comes from
        // the mode's range and not from the rule that a mode needs O_CREAT.
        EXPECT_EQ(openat2(AT_FDCWD, uf, O_CREAT, 0x1000), -EINVAL);

        // creat is open with O_CREAT|O_WRONLY|O_TRUNC: a write-only open.
        open_how c = build_open_how(O_CREAT | O_WRONLY | O_TRUNC, 0644);
        // 0x241 is 0x200 | 0x40 | 0x1, just the three flags passed in: the helper adds none of its
        // own.
        EXPECT_EQ(c.flags, 0x241u);
        long w = ksys_creat(uf, 0644);
        ASSERT_GE(w, 0);
        EXPECT_EQ(file_at(w)->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_WRITE);
        // Both flags act during the open only and are not kept in the open file's flags.
        EXPECT_EQ(file_at(w)->f_flags & (O_CREAT | O_TRUNC), 0u);
        ksys_close(unsigned(w));
        EXPECT_EQ(atomic_read(&f->d_inode->i_writecount), 0);
        // Counts the table as a whole, so a descriptor left by any of the refused calls above
        // would show up here too.
        EXPECT_EQ(open_count(current->files), 0u);
    });
}

// openat2's record: below 24 bytes -EINVAL, above 4096 -E2BIG, a larger record only with a
// zero tail, an unreadable one -EFAULT.
TEST_F(open_t, openat2_record_sizes)
{
    files_test::run([] {
        tree s;
        s.add(s.R, "f");
        close_all();
        const char *uf = upath("f");
        // 24 bytes of known fields followed by an 8-byte tail, bytes 24 to 31.
        std::vector<char> rec32(32, 0);
        open_how how = {O_RDONLY, 0, 0};
        std::memcpy(rec32.data(), &how, sizeof how);
        auto *u32rec = static_cast<const open_how *>(test_user::place(rec32.data(), rec32.size()));
        // Byte 30 lies in the tail. It is set after the first record was placed and before the
        // second, so the two user records differ in this byte alone.
        rec32[30] = 1;
        auto *u32tail = static_cast<const open_how *>(test_user::place(rec32.data(), rec32.size()));
        // 23 and 4097 are each one step outside the accepted range. The record itself is good,
        // since the last call opens with it, so the size alone decides.
        EXPECT_EQ(ksys_openat2(AT_FDCWD, uf, u32rec, 23), -EINVAL);
        EXPECT_EQ(ksys_openat2(AT_FDCWD, uf, u32rec, 4097), -E2BIG);
        EXPECT_EQ(ksys_openat2(AT_FDCWD, uf, u32tail, 32), -E2BIG);
        // 24 is a valid size, so the call gets past the size checks and fails on reading the
        // record.
        EXPECT_EQ(ksys_openat2(AT_FDCWD, uf, static_cast<const open_how *>(test_user::unmapped()), 24), -EFAULT);
        // Descriptor 0 also shows that none of the four refused calls kept a slot, because the
        // lowest free number is handed out.
        long fd = ksys_openat2(AT_FDCWD, uf, u32rec, 32);
        EXPECT_EQ(fd, 0);
        close_all();
    });
}

// Write access, the reader count, the direct-I/O check after the open slot, a missing table
// and an open slot's positive result.
TEST_F(open_t, do_dentry_open_checks)
{
    files_test::run([] {
        tree s;
        dentry *f = s.add(s.R, "f");
        dentry *c = s.add(s.R, "c", S_IFCHR | 0644);
        dentry *none = s.add(s.R, "none", S_IFREG | 0644, nullptr);
        // Passing nullptr to add only leaves the inode's table as it was, so the missing table has
        // to be set here.
        none->d_inode->i_fop = nullptr;
        close_all();
        inode *fi = f->d_inode;

        atomic_set(&fi->i_writecount, -1); // being executed
        EXPECT_EQ(ksys_open(upath("f"), O_WRONLY, 0), -ETXTBSY);
        EXPECT_EQ(ksys_open(upath("f"), O_RDWR, 0), -ETXTBSY);
        // A refused writer must leave the count alone. If the two opens had each added one, it
        // would now be 1.
        EXPECT_EQ(atomic_read(&fi->i_writecount), -1);
        atomic_set(&fi->i_writecount, 0);
        long w = ksys_open(upath("f"), O_WRONLY, 0);
        ASSERT_GE(w, 0);
        EXPECT_EQ(atomic_read(&fi->i_writecount), 1);
        EXPECT_TRUE(file_at(w)->f_mode & FMODE_WRITER);
        ksys_close(unsigned(w));
        EXPECT_EQ(atomic_read(&fi->i_writecount), 0);

        // The character device has the same operations table as f, so the inode type makes the
        // difference: a regular file gets the write count and FMODE_WRITER together, this one gets
        // neither.
        long cw = ksys_open(upath("c"), O_WRONLY, 0);
        ASSERT_GE(cw, 0);
        EXPECT_EQ(atomic_read(&c->d_inode->i_writecount), 0);
        EXPECT_FALSE(file_at(cw)->f_mode & FMODE_WRITER);
        EXPECT_FALSE(file_at(cw)->f_mode & FMODE_ATOMIC_POS);
        ksys_close(unsigned(cw));

        long r = ksys_open(upath("f"), O_RDONLY, 0);
        ASSERT_GE(r, 0);
        EXPECT_EQ(atomic_read(&fi->i_readcount), 1);
        struct file *rf = file_at(r);
        EXPECT_EQ(rf->f_mode & (FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_ATOMIC_POS | FMODE_CAN_READ),
                  FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_ATOMIC_POS | FMODE_CAN_READ);
        // The file was opened read-only and rec_fops has no write slot. FMODE_PWRITE is set all
        // the same: it does not say that writing is possible.
        EXPECT_FALSE(rf->f_mode & FMODE_CAN_WRITE);
        ksys_close(unsigned(r));
        EXPECT_EQ(atomic_read(&fi->i_readcount), 0);

        // The open slot ran, then the direct-I/O check fails; the drop runs the release.
        rec = {};
        EXPECT_EQ(ksys_open(upath("f"), O_RDONLY | O_DIRECT_IO, 0), -EINVAL);
        EXPECT_EQ(rec.open, 1);
        // Unlike close, the failed open leaves the release to task work, which this thread runs
        // only when told to. Before this call the release count would still be 0.
        settle_fput();
        EXPECT_EQ(rec.release, 1);
        EXPECT_EQ(atomic_read(&fi->i_readcount), 0);

        {
            warn_capture wc;
            unsigned long nr = get_nr_files();
            EXPECT_EQ(ksys_open(upath("none"), O_RDONLY, 0), -ENODEV);
            EXPECT_EQ(wc.traps, 1);
            EXPECT_EQ(atomic_read(&none->d_inode->i_readcount), 0);
            // No settle_fput is needed before this count: a file that never opened is freed at
            // once.
            EXPECT_EQ(get_nr_files(), nr);
        }
        {
            warn_capture wc;
            rec = {};
            rec.open_result = 1;
            EXPECT_EQ(ksys_open(upath("f"), O_RDONLY, 0), -EINVAL);
            EXPECT_EQ(wc.traps, 1);
            // In contrast to the direct-I/O case, the open slot itself counts as failed here, so
            // no release is paired with it. The reader count must still be given back.
            EXPECT_EQ(rec.release, 0);
            EXPECT_EQ(atomic_read(&fi->i_readcount), 0);
            rec.open_result = 0;
        }
        EXPECT_EQ(open_count(current->files), 0u);
    });
}

// A walk from a directory descriptor (path-only ones too); a non-directory descriptor with a
// name is -ENOTDIR, a free one -EBADF.
TEST_F(open_t, walk_from_a_descriptor)
{
    files_test::run([] {
        tree s;
        dentry *d = s.add(s.R, "d", S_IFDIR | 0755, nullptr);
        // The new directory needs the directory inode operations, just as the tree's constructor
        // gives them to its root, so that the walk can go on to inner.
        d->d_inode->i_op = &dcache_test::dir_iops;
        dentry *inner = s.add(d, "inner");
        s.add(s.R, "f");
        close_all();
        long dfd = ksys_open(upath("d"), O_PATH_ONLY | O_DIRECTORY, 0);
        ASSERT_EQ(dfd, 0);
        long fd = ksys_openat(int(dfd), upath("inner"), O_RDONLY, 0);
        ASSERT_EQ(fd, 1);
        EXPECT_EQ(file_at(fd)->f_path.dentry, inner);
        long ffd = ksys_open(upath("f"), O_RDONLY, 0);
        ASSERT_EQ(ffd, 2);
        // The name x does not exist, yet the result is not -ENOENT: the starting point is checked
        // before the name is looked up.
        EXPECT_EQ(ksys_openat(int(ffd), upath("x"), O_RDONLY, 0), -ENOTDIR);
        EXPECT_EQ(ksys_openat(77, upath("inner"), O_RDONLY, 0), -EBADF);
        path p;
        EXPECT_EQ(user_path_at(int(dfd), upath("inner"), 0, &p), 0);
        EXPECT_EQ(p.dentry, inner);
        // The lookup gave p its own reference, which must be dropped before the tree is unmounted.
        path_put(&p);
        // The open files pin the mount, so they are closed while s still exists; its destructor
        // unmounts.
        close_all();
    });
}

// close: an internal restart code from flush becomes -EINTR with the descriptor gone; a free
// descriptor is -EBADF; flushing a released file reports it and returns 0.
TEST_F(open_t, close_results)
{
    files_test::run([] {
        tree s;
        dentry *f = s.add(s.R, "f");
        close_all();
        for (int code : {-512, -513, -514, -516, -5, 0}) {
            rec.flush_result = code;
            long fd = ksys_open(upath("f"), O_RDONLY, 0);
            ASSERT_GE(fd, 0);
            // For example, -512 becomes -EINTR while -5 passes through unchanged. A restart code
            // must not reach the caller, since the descriptor is already gone and a repeated close
            // could hit a number that has been reused.
            EXPECT_EQ(ksys_close(unsigned(fd)), code == -5 ? -5 : code ? -EINTR : 0) << code;
            EXPECT_EQ(fget_raw(unsigned(fd)), nullptr);
        }
        rec.flush_result = 0;
        EXPECT_EQ(ksys_close(0), -EBADF);
        EXPECT_EQ(ksys_close(~0U), -EBADF);

        path p = s.at(f);
        // This file has no descriptor, so the test itself holds the one reference and has to drop
        // it.
        struct file *file = dentry_open(&p, O_RDONLY, current_cred());
        ASSERT_FALSE(IS_ERR(file));
        {
            warn_capture wc;
            // Makes the file look released while its memory is still valid, which lets filp_flush
            // report it without touching freed memory.
            atomic_set(&file->f_ref.refcnt, int(FILE_REF_DEAD));
            int flushes = rec.flush;
            EXPECT_EQ(filp_flush(file, nullptr), 0);
            EXPECT_EQ(rec.flush, flushes);
            EXPECT_NE(wc.take().find("VFS: Close: file count is 0 (f_op="), std::string::npos);
            // A stored 0 means one reference. Without this the fput below would meet a dead count,
            // warn about an imbalanced put and never release the file.
            atomic_set(&file->f_ref.refcnt, 0);
        }
        fput(file);
        settle_fput();
    });
}

// Bad descriptors, flag words, modes, resolve values, record sizes and path pointers: each
// gets its error and leaves no descriptor and no file behind.
TEST_F(open_t, bad_input_leaves_nothing_behind)
{
    files_test::run([] {
        tree s;
        s.add(s.R, "f");
        close_all();
        // Descriptor 0 stays open through all rows. It is the file used as dirfd and the source
        // for dup2 and dup3, and it makes 1 the expected open count and next free number.
        long keep = ksys_open(upath("f"), O_RDONLY, 0);
        ASSERT_EQ(keep, 0);
        const char *uf = upath("f");
        const char *bad = static_cast<const char *>(test_user::unmapped());
        // Every byte is non-zero, so the flags are bad as well as the tail. The row with size 32
        // expects -E2BIG, which shows that the tail is checked before the flag values.
        std::vector<char> rec32(32, 0x7f);
        auto *tail = static_cast<const open_how *>(test_user::place(rec32.data(), rec32.size()));
        // Each call is a closure that runs in the loop below, not while the table is built, so the
        // counts around it see its effect alone. The row with flags -1 ends in -ENOTDIR because a
        // path-only open still honours O_DIRECTORY and f is a regular file.
        struct row {
            const char *what;
            std::function<long()> call;
            long want;
        } rows[] = {
            {"unreadable path", [&] { return ksys_open(bad, O_RDONLY, 0); }, -EFAULT},
            {"missing name", [&] { return ksys_open(upath("nope"), O_RDONLY, 0); }, -ENOENT},
            // The fixture's directory has no create slot.
            {"missing with O_CREAT", [&] { return ksys_open(upath("nope"), O_CREAT | O_RDWR, 0644); }, -EACCES},
            {"O_EXCL on an existing name", [&] { return ksys_open(uf, O_CREAT | O_EXCL | O_RDWR, 0644); }, -EEXIST},
            {"all flag bits: path-only", [&] { return ksys_open(uf, -1, 0xffff); }, -ENOTDIR},
            {"free dirfd", [&] { return ksys_openat(5, uf, O_RDONLY, 0); }, -EBADF},
            {"negative dirfd", [&] { return ksys_openat(-7, uf, O_RDONLY, 0); }, -EBADF},
            {"file as dirfd", [&] { return ksys_openat(0, uf, O_RDONLY, 0); }, -ENOTDIR},
            {"directory for writing", [&] { return ksys_open(upath("/"), O_WRONLY, 0); }, -EISDIR},
            {"O_DIRECTORY on a file", [&] { return ksys_open(uf, O_DIRECTORY, 0); }, -ENOTDIR},
            {"openat2 unreadable path", [&] { return openat2(AT_FDCWD, bad, O_RDONLY); }, -EFAULT},
            {"openat2 high flags", [&] { return openat2(AT_FDCWD, uf, ~u64(0)); }, -EINVAL},
            {"openat2 mode too big", [&] { return openat2(AT_FDCWD, uf, O_CREAT | O_RDWR, 0x10000); }, -EINVAL},
            {"openat2 resolve too big", [&] { return openat2(AT_FDCWD, uf, O_RDONLY, 0, ~u64(0)); }, -EINVAL},
            {"openat2 size 0", [&] { return ksys_openat2(AT_FDCWD, uf, tail, 0); }, -EINVAL},
            {"openat2 size huge", [&] { return ksys_openat2(AT_FDCWD, uf, tail, ~size_t(0)); }, -E2BIG},
            {"openat2 garbage", [&] { return ksys_openat2(AT_FDCWD, uf, tail, 32); }, -E2BIG},
            {"openat2 null record", [&] { return ksys_openat2(AT_FDCWD, uf, nullptr, 24); }, -EFAULT},
            {"close huge", [&] { return ksys_close(0x7fffffff); }, -EBADF},
            {"dup huge", [&] { return ksys_dup(0x80000000U); }, -EBADF},
            {"dup2 huge target", [&] { return ksys_dup2(0, ~0U); }, -EBADF},
            {"dup3 flags", [&] { return ksys_dup3(0, 1, ~O_CLOEXEC); }, -EINVAL},
            {"close_range flags", [&] { return ksys_close_range(0, ~0U, ~0U); }, -EINVAL},
            {"close_range inverted", [&] { return ksys_close_range(~0U, 0, 0); }, -EINVAL},
        };
        for (const row &r : rows) {
            unsigned long nr = get_nr_files();
            EXPECT_EQ(r.call(), r.want) << r.what;
            EXPECT_EQ(open_count(current->files), 1u) << r.what;
            // The search hint must be back at 1 too: a call that reserved a descriptor and then
            // failed has to return the number as well as clear the bit.
            EXPECT_EQ(current->files->next_fd, 1u) << r.what;
            // A row may fail after its file was opened, which defers the release. It has to run
            // before the count is compared, or the file would still be included.
            settle_fput();
            EXPECT_EQ(get_nr_files(), nr) << r.what;
        }
        close_all();
    });
}

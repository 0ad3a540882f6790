// inotify and dnotify on the booted kernel, through their system calls on a ramfs tree: the
// record layout and read sizes, merging, the add-watch checks, delivery of child, self, one-shot,
// rename, unlink and unmount events, descriptor allocation, the queue limit and the per-user
// limits, the instance file's poll, ioctl, non-blocking reads, close and fdinfo line, and
// F_DIR_NOTIFY's entries and signals.
#include "../fs/dirops_env.h"
#include "../pipe/pipe_env.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <asm/alloc_fault.h>
#include <tests/shared/signal_queue.h>
#include <vorel/fsnotify.h>
#include <vorel/inotify.h>
#include <vorel/poll.h>
#include <vorel/ramfs.h>
#include <vorel/read_write.h>
#include <vorel/seq_file.h>
#include <vorel/sysctl.h>

#include "../../fs/notify/inotify/inotify.h"

using namespace vorel;
using dirops_test::sc;
using dirops_test::ua;
using dirops_test::tree;

namespace {

// SetUp boots the kernel before each test, but the notify steps are left to boot_steps(), which
// needs to run inside the process body that run() sets up.
struct inotify_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// Runs the four init steps once per test binary. An ASSERT that fails returns from this function
// only, so run() carries on with the body, and done stays false, so that the next test starts
// again from the first step.
void boot_steps()
{
    static bool done = false;
    if (done)
        return;
    ASSERT_EQ(anon_inode_init(), 0);
    ASSERT_EQ(fasync_init(), 0);
    ASSERT_EQ(inotify_user_setup(), 0);
    ASSERT_EQ(dnotify_init(), 0);
    done = true;
}

// The body runs as the test's process on a fresh ramfs tree (its root is "/").
void run(std::function<void(tree &)> body)
{
    dirops_test::run([&] {
        // The steps come before the tree is made. The deferred work after the body runs while t is
        // still alive, so files whose last reference the body dropped are released before the tree
        // under them is destroyed.
        boot_steps();
        tree t(&ramfs_fs_type);
        body(t);
        task_work_run();
        flush_delayed_fput();
    });
}

// Without flags the instance blocks, so a test that drains its records has to pass
// INOTIFY_NONBLOCK.
long init1(int flags = 0) { return sc(sys_inotify_init1, unsigned(flags)); }
long add(int fd, const std::string &p, u32 mask) { return sc(sys_inotify_add_watch, unsigned(fd), ua(p), mask); }
// A negative wd travels as its unsigned bit pattern: rm(fd, -1) passes 0xffffffff.
long rm(int fd, int wd) { return sc(sys_inotify_rm_watch, unsigned(fd), unsigned(wd)); }
// The result is taken first, then the deferred release is run by hand, so that the watch and
// instance counts a test reads right after close_() already include this close.
long close_(int fd)
{
    long r = sc(sys_close, unsigned(fd));
    task_work_run();
    flush_delayed_fput();
    return r;
}
long mknod_(const std::string &n) { return sc(sys_mknod, ua(n), S_IFREG | 0644, 0); }
long mkdir_(const std::string &n) { return sc(sys_mkdir, ua(n), 0755); }
long chmod_(const std::string &n, unsigned mode) { return sc(sys_chmod, ua(n), mode); }
long open_(const std::string &n, int flags) { return ksys_open(dirops_test::u(n), flags, 0644); }
// Only the strlen(s) bytes are placed and written, without the terminating NUL, so a successful
// write of "x" returns 1.
long write_(int fd, const char *s)
{
    void *b = test_user::place(s, std::strlen(s));
    return sc(sys_write, unsigned(fd), reinterpret_cast<unsigned long>(b), std::strlen(s));
}

// One record copied out of user memory. wd is signed because the overflow record carries -1; area
// keeps the padding so that a test can check every byte of it, while name is what a reader would
// print.
struct rec {
    int wd;
    u32 mask, cookie, len;
    std::string name; // up to the first NUL
    std::string area; // the whole name area
};

// One read of count bytes: its result and the records in it.
struct got {
    long n;
    std::vector<rec> recs;
};
// Fills recs only when the read returned bytes; on 0 or an error the caller gets n and an empty
// list. The default count of 4096 holds far more than the few records most tests queue.
got read_(int fd, size_t count = 4096)
{
    // One byte more than count, so that a read of 0 bytes still gets a placed buffer. The read
    // itself is told count, never the extra byte.
    void *b = test_user::place(nullptr, count + 1);
    long n = sc(sys_read, unsigned(fd), reinterpret_cast<unsigned long>(b), count);
    got g = {n, {}};
    if (n <= 0)
        return g;
    std::string bytes = test_user::read(b, size_t(n));
    // Each step skips a 16-byte header and the len bytes after it. A 48-byte result with a
    // nameless and a named record goes 0, 16, 48 and stops there, as no further header fits. The
    // condition also keeps the copy below inside the string.
    for (size_t at = 0; at + 16 <= bytes.size();) {
        inotify_event_record h;
        // Copied rather than cast, since the header sits at an arbitrary offset in a char buffer.
        std::memcpy(&h, bytes.data() + at, 16);
        rec r = {h.wd, h.mask, h.cookie, h.len, "", bytes.substr(at + 16, h.len)};
        // A nameless record has an empty area; find() then gives npos and the name comes out empty
        // too.
        r.name = r.area.substr(0, r.area.find('\0'));
        g.recs.push_back(r);
        at += 16 + h.len;
    }
    return g;
}
// Reads until the first result that is not positive. On a non-blocking instance that is -EAGAIN
// once the queue is empty; on a blocking one the last read would wait. Any other error ends the
// loop in the same way, so callers check the number of records they get.
std::vector<rec> drain_records(int fd)
{
    std::vector<rec> all;
    for (;;) {
        got g = read_(fd);
        if (g.n <= 0)
            return all;
        all.insert(all.end(), g.recs.begin(), g.recs.end());
    }
}

struct file *file_of(int fd) { return pipe_test::file_of_fd(fd); }
// The pointer is borrowed from the open file and takes no reference: use it only while fd stays
// open.
fsnotify_group *group_of(int fd) { return static_cast<fsnotify_group *>(file_of(fd)->private_data); }
// Counts records, not bytes.
int queued(int fd) { return int(group_of(fd)->q_len); }

// Both read the root user's charges in init_ucounts. Other tests may leave the base at any value,
// so tests compare against a count taken beforehand.
long watches_of_root() { return atomic_long_read(&init_ucounts.ucount[UCOUNT_INOTIFY_WATCHES]); }
long instances_of_root() { return atomic_long_read(&init_ucounts.ucount[UCOUNT_INOTIFY_INSTANCES]); }

// Live watches (the hosted slab hook counts the cache's objects).
struct live_watches {
    live_watches()
    {
        // The count is cleared before the cache is hooked up, so nothing from an earlier guard is
        // carried over.
        hosted_alloc_faults.cache_live[0] = 0;
        hosted_alloc_faults.count_caches[0] = inotify_inode_mark_cachep;
    }
    ~live_watches() { hosted_alloc_faults.count_caches[0] = nullptr; }
    long count() const { return hosted_alloc_faults.cache_live[0]; }
};

// The current task takes another's descriptor table, file-system context and user pages while
// the guard lives.
struct borrowed {
    files_struct *files;
    fs_struct *fs;
    unsigned long pgdir;
    explicit borrowed(task_struct *from)
    {
        // The three pointers change together under the task lock, so another holder of that lock
        // sees either the task's own set or the borrowed one, not a mixture.
        task_lock(current);
        files = current->files;
        fs = current->fs;
        pgdir = current->thread.pgdir;
        current->files = from->files;
        current->fs = from->fs;
        current->thread.pgdir = from->thread.pgdir;
        task_unlock(current);
    }
    ~borrowed()
    {
        task_lock(current);
        current->files = files;
        current->fs = fs;
        current->thread.pgdir = pgdir;
        task_unlock(current);
    }
};

// Calls the file's show_fdinfo directly on a seq_file set up on the stack. The text has to fit in
// 512 bytes, and it is cut at m.count rather than at a NUL.
std::string fdinfo(int fd)
{
    char buf[512] = {};
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    struct file *f = file_of(fd);
    f->f_op->show_fdinfo(&m, f);
    return std::string(buf, m.count);
}

} // namespace

// ---- Records --------------------------------------------------------------------------------

// A named record is 32 bytes with a 16-byte zero-padded name area, a nameless one 16; a buffer
// too small for the first record is refused, one that holds two of three records gets those
// two and the third stays queued; no reported mask carries an internal bit.
TEST_F(inotify_t, record_layout_and_read_sizes)
{
    run([](tree &) {
        int fd = int(init1(INOTIFY_NONBLOCK));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(mkdir_("w"), 0);
        ASSERT_EQ(mknod_("f"), 0);
        long wd = add(fd, "w", INOTIFY_CREATE | INOTIFY_ATTRIB);
        long wf = add(fd, "f", INOTIFY_ATTRIB);
        // Descriptors count from 1 in each new instance, which is why the checks below can name 1
        // and 2 outright.
        ASSERT_EQ(wd, 1);
        ASSERT_EQ(wf, 2);

        ASSERT_EQ(mknod_("w/ab"), 0);
        // The record for "ab" needs 16 bytes of header and 16 of name area, so even 31 is one byte
        // short. The queue length is checked each time because a refused read must leave the
        // record for the next one.
        for (size_t n : {0u, 1u, 15u, 16u, 31u}) {
            EXPECT_EQ(read_(fd, n).n, -EINVAL) << n << ": the record does not fit";
            EXPECT_EQ(queued(fd), 1) << n;
        }
        got g = read_(fd, 32);
        ASSERT_EQ(g.n, 32);
        ASSERT_EQ(g.recs.size(), 1u);
        EXPECT_EQ(g.recs[0].wd, 1);
        EXPECT_EQ(g.recs[0].mask, u32(INOTIFY_CREATE));
        EXPECT_EQ(g.recs[0].cookie, 0u);
        EXPECT_EQ(g.recs[0].len, 16u);
        // Two name bytes and 14 zeros: the padding is compared as well, so stray bytes in it would
        // fail the test.
        EXPECT_EQ(g.recs[0].area, std::string("ab") + std::string(14, '\0'));

        // A 15-byte name fills its area with the NUL; a 16-byte one takes a second.
        ASSERT_EQ(mknod_("w/" + std::string(15, 'n')), 0);
        // With its NUL this name needs 17 bytes, which round up to an area of 32.
        ASSERT_EQ(mknod_("w/" + std::string(16, 'm')), 0);
        g = read_(fd);
        ASSERT_EQ(g.recs.size(), 2u);
        EXPECT_EQ(g.recs[0].len, 16u);
        EXPECT_EQ(g.recs[1].len, 32u);
        // 80 bytes in all: 32 for the first record and 48 for the second. The padding counts in
        // the result of the read.
        EXPECT_EQ(g.n, 16 + 16 + 16 + 32);

        // Nameless: the file's own attribute change.
        ASSERT_EQ(chmod_("f", 0600), 0);
        EXPECT_EQ(read_(fd, 15).n, -EINVAL);
        g = read_(fd, 16);
        ASSERT_EQ(g.n, 16);
        EXPECT_EQ(g.recs[0].wd, 2);
        EXPECT_EQ(g.recs[0].mask, u32(INOTIFY_ATTRIB));
        EXPECT_EQ(g.recs[0].len, 0u);

        // Three records, a buffer for two: two come back, the third stays.
        ASSERT_EQ(chmod_("f", 0640), 0);
        // The create sits between the two attribute changes of "f" on purpose: next to each other
        // those would be merged, and only two records would be queued.
        ASSERT_EQ(mknod_("w/c1"), 0);
        ASSERT_EQ(chmod_("f", 0644), 0);
        ASSERT_EQ(queued(fd), 3);
        // 63 bytes: the first two records take 16 + 32 = 48, and the 15 left are one short of the
        // third. Since something was copied, the read returns 48 and not -EINVAL.
        g = read_(fd, 16 + 32 + 15);
        EXPECT_EQ(g.n, 48);
        ASSERT_EQ(g.recs.size(), 2u);
        EXPECT_EQ(g.recs[1].name, "c1");
        EXPECT_EQ(queued(fd), 1);
        g = read_(fd);
        ASSERT_EQ(g.recs.size(), 1u);
        EXPECT_EQ(g.recs[0].wd, 2);

        // The directory's child events carry the on-child bit inside: never in the record.
        ASSERT_EQ(chmod_("w/c1", 0600), 0);
        ASSERT_EQ(mkdir_("w/sub"), 0);
        for (const rec &r : drain_records(fd)) {
            EXPECT_EQ(r.mask & ~u32(INOTIFY_REPORTED_BITS), 0u) << std::hex << r.mask;
            EXPECT_EQ(r.wd, 1);
        }
        EXPECT_EQ(close_(fd), 0);
    });
}

// ---- Merging ----------------------------------------------------------------------------------

TEST_F(inotify_t, a_duplicate_of_the_last_record_is_merged_but_never_an_ignored_one)
{
    run([](tree &t) {
        int fd = int(init1(INOTIFY_NONBLOCK));
        ASSERT_EQ(mkdir_("w"), 0);
        ASSERT_EQ(mknod_("w/a"), 0);
        ASSERT_EQ(mknod_("w/b"), 0);
        long wd = add(fd, "w", INOTIFY_MODIFY);
        // The watch asks for INOTIFY_MODIFY alone, so these opens queue nothing.
        int a = int(open_("w/a", O_WRONLY)), b = int(open_("w/b", O_WRONLY));
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);

        ASSERT_EQ(write_(a, "x"), 1);
        // The bytes written differ but the record does not hold them: watch, mask and name are the
        // same, and that makes it a duplicate.
        ASSERT_EQ(write_(a, "y"), 1);
        std::vector<rec> r = drain_records(fd);
        ASSERT_EQ(r.size(), 1u) << "two in a row";
        EXPECT_EQ(r[0].name, "a");

        ASSERT_EQ(write_(a, "x"), 1);
        ASSERT_EQ(write_(b, "x"), 1);
        // Equal to the first record of this round, but the last one queued is for "b", so it is
        // kept.
        ASSERT_EQ(write_(a, "y"), 1);
        r = drain_records(fd);
        ASSERT_EQ(r.size(), 3u) << "another one between";
        EXPECT_EQ(r[0].name + r[1].name + r[2].name, "aba");

        // The same "ignored" record twice for one watch: both stay.
        fsnotify_mark *m = fsnotify_find_mark(t.ino("w"), FSN_OBJ_INODE, group_of(fd));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(inotify_handle_inode_event(m, INOTIFY_IGNORED, nullptr, nullptr, nullptr, 0), 0);
        EXPECT_EQ(inotify_handle_inode_event(m, INOTIFY_IGNORED, nullptr, nullptr, nullptr, 0), 0);
        fsnotify_put_mark(m);
        r = drain_records(fd);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].mask, u32(INOTIFY_IGNORED));
        EXPECT_EQ(r[1].wd, int(wd));
        close_(a);
        close_(b);
        close_(fd);
    });
}

// ---- Adding and removing watches --------------------------------------------------------------

// The checks in their order, each leaving the table and the user's watch count as they were;
// a second add on one inode returns its descriptor and replaces the mask unless it ORs.
TEST_F(inotify_t, add_watch_checks_as_a_table)
{
    run([](tree &t) {
        // This instance may block, since nothing in this test reads from it.
        int fd = int(init1());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(mknod_("f"), 0);
        ASSERT_EQ(mkdir_("d"), 0);
        ASSERT_EQ(sc(sys_symlink, ua("f"), ua("l")), 0);
        // Mode 0000 does not stop root, so the row that uses this file runs as another user.
        ASSERT_EQ(sc(sys_mknod, ua("secret"), S_IFREG | 0000, 0), 0);
        int plain = int(open_("f", O_RDONLY));
        ASSERT_GE(plain, 0);
        // This watch gives the last row of the table an inode that is already watched. It is
        // included in the count taken below.
        long held = add(fd, "d", INOTIFY_CREATE);
        ASSERT_EQ(held, 1);
        // Every row is refused, so the count must equal this value after each one.
        long before = watches_of_root();
        struct row {
            const char *what;
            int fd;
            const char *path; // null: a faulting address
            u32 mask;
            long result;
            bool as_other_user;
        };
        // Each row is meant to fail on a single check. The link "l" leads to the regular file "f",
        // so INOTIFY_ONLYDIR is judged on the target.
        const row rows[] = {
            {"an invalid bit", fd, "f", INOTIFY_MODIFY | 0x1000, -EINVAL, false},
            {"an invalid bit alone", fd, "f", 0x08000000, -EINVAL, false},
            {"no bit", fd, "f", 0, -EINVAL, false},
            {"a bad descriptor", 999, "f", INOTIFY_MODIFY, -EBADF, false},
            {"add and create", fd, "f", INOTIFY_MODIFY | INOTIFY_MASK_ADD | INOTIFY_MASK_CREATE, -EINVAL, false},
            {"not an instance", plain, "f", INOTIFY_MODIFY, -EINVAL, false},
            {"only a directory", fd, "f", INOTIFY_MODIFY | INOTIFY_ONLYDIR, -ENOTDIR, false},
            {"only a directory, through a link", fd, "l", INOTIFY_MODIFY | INOTIFY_ONLYDIR, -ENOTDIR, false},
            {"no such name", fd, "none", INOTIFY_MODIFY, -ENOENT, false},
            {"a faulting name", fd, nullptr, INOTIFY_MODIFY, -EFAULT, false},
            {"no read permission", fd, "secret", INOTIFY_MODIFY, -EACCES, true},
            {"create on a watched inode", fd, "d", INOTIFY_DELETE | INOTIFY_MASK_CREATE, -EEXIST, false},
        };
        for (const row &r : rows) {
            long got;
            unsigned long pathp = r.path ? ua(r.path) : reinterpret_cast<unsigned long>(test_user::unmapped());
            if (r.as_other_user) {
                // The other identity covers the system call alone; it ends with the block, before
                // the count is read.
                mount_test::as_user u(1000, 1000);
                got = sc(sys_inotify_add_watch, unsigned(r.fd), pathp, r.mask);
            } else {
                got = sc(sys_inotify_add_watch, unsigned(r.fd), pathp, r.mask);
            }
            EXPECT_EQ(got, r.result) << r.what;
            EXPECT_EQ(watches_of_root(), before) << r.what;
        }
        inotify_group_data *data = inotify_data(group_of(fd));
        // "d" holds 1, so 2 is the number the next new watch would get.
        EXPECT_EQ(idr_find(&data->idr, 2), nullptr) << "no descriptor was left behind";
        fsnotify_mark *dm = fsnotify_find_mark(t.ino("d"), FSN_OBJ_INODE, group_of(fd));
        ASSERT_NE(dm, nullptr);
        // INOTIFY_CREATE alone was asked for. Adding the watch puts in the unmount bit, and for a
        // directory the on-child bit, so both appear in every mask expected of "d".
        EXPECT_EQ(dm->mask, FSN_CREATE | FSN_UNMOUNT | FSN_EVENT_ON_CHILD) << "the refused create changed nothing";

        // The same inode again: its descriptor; the mask replaced, then ORed in.
        EXPECT_EQ(add(fd, "d", INOTIFY_DELETE | INOTIFY_ONESHOT), held);
        // The create bit is gone: without INOTIFY_MASK_ADD the new mask takes the place of the old
        // one. One-shot is not part of the mask; it is kept in the mark's flags.
        EXPECT_EQ(dm->mask, FSN_DELETE | FSN_UNMOUNT | FSN_EVENT_ON_CHILD);
        EXPECT_TRUE(dm->flags & FSN_MARK_IN_ONESHOT);
        EXPECT_EQ(add(fd, "d", INOTIFY_CREATE | INOTIFY_MASK_ADD), held);
        EXPECT_EQ(dm->mask, FSN_DELETE | FSN_CREATE | FSN_UNMOUNT | FSN_EVENT_ON_CHILD);
        EXPECT_TRUE(dm->flags & FSN_MARK_IN_ONESHOT) << "an OR keeps the flags";
        EXPECT_EQ(add(fd, "d", INOTIFY_CREATE), held);
        EXPECT_FALSE(dm->flags & FSN_MARK_IN_ONESHOT) << "a replacement drops them";
        // The inode's mask combines the masks of its marks. There is a single mark here, so the
        // two are equal.
        EXPECT_EQ(t.ino("d")->i_fsnotify_mask, FSN_CREATE | FSN_UNMOUNT | FSN_EVENT_ON_CHILD);
        fsnotify_put_mark(dm);

        // A link: followed by default, watched itself with INOTIFY_DONT_FOLLOW.
        long wf = add(fd, "l", INOTIFY_ATTRIB);
        long wl = add(fd, "l", INOTIFY_ATTRIB | INOTIFY_DONT_FOLLOW);
        // Number 2 is still the next one, so no refused row had used up a number. An add refused
        // by the watch limit does use one up, as per_user_limits_on_instances_and_watches shows.
        EXPECT_EQ(wf, 2);
        EXPECT_EQ(wl, 3);
        // Getting wf back for "f" proves that the first add on "l" went to the link's target.
        EXPECT_EQ(add(fd, "f", INOTIFY_ATTRIB), wf);
        path lp;
        // Without a follow flag the lookup stops at the link, so lp names the link's own inode and
        // not that of "f".
        ASSERT_EQ(kern_path("l", 0, &lp), 0);
        fsnotify_mark *lm = fsnotify_find_mark(lp.dentry->d_inode, FSN_OBJ_INODE, group_of(fd));
        ASSERT_NE(lm, nullptr);
        EXPECT_EQ(INOTIFY_M(lm)->wd, wl);
        EXPECT_EQ(lm->mask, FSN_ATTRIB | FSN_UNMOUNT) << "no children on a link";
        fsnotify_put_mark(lm);
        path_put(&lp);
        // Two new charges, for "f" and the link. The repeated adds on "d" and "f" changed or found
        // a watch and cost nothing.
        EXPECT_EQ(watches_of_root(), before + 2);

        // Removal: bad descriptors and unknown watch descriptors.
        EXPECT_EQ(rm(999, 1), -EBADF);
        EXPECT_EQ(rm(plain, 1), -EINVAL);
        EXPECT_EQ(rm(fd, 0), -EINVAL);
        EXPECT_EQ(rm(fd, -1), -EINVAL);
        EXPECT_EQ(rm(fd, 77), -EINVAL);
        EXPECT_EQ(rm(fd, int(wl)), 0);
        // The same number a second time is refused: a descriptor is dead as soon as it is removed.
        EXPECT_EQ(rm(fd, int(wl)), -EINVAL);
        EXPECT_EQ(watches_of_root(), before + 1);
        close_(plain);
        close_(fd);
        // The count in before already held the watch on "d". Closing gives back that one and the
        // one on "f", which ends one below it.
        EXPECT_EQ(watches_of_root(), before - 1);
    });
}

// Descriptors count up from 1 and a removed one comes back only after the counter wrapped.
TEST_F(inotify_t, watch_descriptors_are_not_reused_until_the_counter_wraps)
{
    run([](tree &) {
        int fd = int(init1(INOTIFY_NONBLOCK));
        ASSERT_EQ(mknod_("a"), 0);
        ASSERT_EQ(mknod_("b"), 0);
        std::vector<long> wds;
        for (int i = 0; i < 3; i++) {
            // The same file each time, so a reused number would show at once. Each removal also
            // queues an "ignored" record, which is checked further down.
            wds.push_back(add(fd, "a", INOTIFY_ATTRIB));
            EXPECT_EQ(rm(fd, int(wds.back())), 0);
        }
        EXPECT_EQ(wds, (std::vector<long>{1, 2, 3}));
        std::vector<rec> r = drain_records(fd);
        ASSERT_EQ(r.size(), 3u);
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(r[i].wd, int(i + 1));
            EXPECT_EQ(r[i].mask, u32(INOTIFY_IGNORED));
        }
        // Near the top: the largest int, then the lowest free one from 1 again.
        EXPECT_EQ(add(fd, "b", INOTIFY_ATTRIB), 4);
        // Moves the allocator's cursor straight to the largest int instead of making two thousand
        // million adds.
        inotify_data(group_of(fd))->idr.next_id = 0x7fffffff;
        long top = add(fd, "a", INOTIFY_ATTRIB);
        EXPECT_EQ(top, 0x7fffffff);
        EXPECT_EQ(rm(fd, int(top)), 0);
        // 1, 2 and 3 were freed above and 4 still belongs to "b", so the search that starts again
        // finds 1.
        EXPECT_EQ(add(fd, "a", INOTIFY_ATTRIB), 1);
        close_(fd);
    });
}

// ---- Delivery -----------------------------------------------------------------------------------

TEST_F(inotify_t, children_self_one_shot_and_unlinked_events)
{
    run([](tree &) {
        int fd = int(init1(INOTIFY_NONBLOCK));
        ASSERT_EQ(mkdir_("w"), 0);
        long wd = add(fd, "w", INOTIFY_CREATE | INOTIFY_DELETE);
        ASSERT_EQ(mknod_("w/a"), 0);
        ASSERT_EQ(mkdir_("w/sub"), 0);
        // Asks for delete-self alone, so creating and removing entries in "w" is heard through the
        // other watch only.
        long ws = add(fd, "w/sub", INOTIFY_DELETE_SELF);
        ASSERT_EQ(sc(sys_unlink, ua("w/a")), 0);
        ASSERT_EQ(sc(sys_rmdir, ua("w/sub")), 0);
        std::vector<rec> r = drain_records(fd);
        ASSERT_EQ(r.size(), 6u);
        struct want {
            int wd;
            u32 mask;
            const char *name;
        };
        // The parent's delete comes before the child's own delete-self. Only the parent's records
        // carry a name, and the directory bit is on the parent's records for "sub" but not on its
        // delete-self. The closing "ignored" comes without being asked for in any mask.
        const want w[] = {{int(wd), INOTIFY_CREATE, "a"},
                          {int(wd), INOTIFY_CREATE | INOTIFY_ISDIR, "sub"},
                          {int(wd), INOTIFY_DELETE, "a"},
                          {int(wd), INOTIFY_DELETE | INOTIFY_ISDIR, "sub"},
                          {int(ws), INOTIFY_DELETE_SELF, ""},
                          {int(ws), INOTIFY_IGNORED, ""}};
        for (size_t i = 0; i < 6; i++) {
            EXPECT_EQ(r[i].wd, w[i].wd) << i;
            EXPECT_EQ(r[i].mask, w[i].mask) << i;
            EXPECT_EQ(r[i].name, w[i].name) << i;
            EXPECT_EQ(r[i].cookie, 0u) << i;
        }

        // One-shot: its event, then "ignored"; the descriptor is gone.
        ASSERT_EQ(mknod_("o"), 0);
        long wo = add(fd, "o", INOTIFY_ATTRIB | INOTIFY_ONESHOT);
        ASSERT_EQ(chmod_("o", 0600), 0);
        // The watch ended with the first change, so this one must add nothing.
        ASSERT_EQ(chmod_("o", 0644), 0);
        r = drain_records(fd);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].mask, u32(INOTIFY_ATTRIB));
        EXPECT_EQ(r[1].mask, u32(INOTIFY_IGNORED));
        EXPECT_EQ(r[1].wd, int(wo));
        EXPECT_EQ(rm(fd, int(wo)), -EINVAL);

        // Unlinked children: a watch with INOTIFY_EXCL_UNLINK hears nothing more of them.
        int fd2 = int(init1(INOTIFY_NONBLOCK));
        ASSERT_EQ(mkdir_("u"), 0);
        // Two instances watch the same directory with different flags, so that one series of
        // events shows both behaviours.
        long we = add(fd, "u", INOTIFY_MODIFY | INOTIFY_EXCL_UNLINK);
        long wp = add(fd2, "u", INOTIFY_MODIFY | INOTIFY_DELETE);
        ASSERT_EQ(mknod_("u/x"), 0);
        // Held open so that the file can still be written after its name is gone.
        int x = int(open_("u/x", O_WRONLY));
        ASSERT_EQ(write_(x, "1"), 1);
        ASSERT_EQ(sc(sys_unlink, ua("u/x")), 0);
        ASSERT_EQ(write_(x, "2"), 1);
        r = drain_records(fd);
        ASSERT_EQ(r.size(), 1u) << "only the write before the unlink";
        EXPECT_EQ(r[0].wd, int(we));
        EXPECT_EQ(r[0].name, "x");
        r = drain_records(fd2);
        // The delete record lies between the two writes and keeps them from being merged: modify,
        // delete, modify. The last one still carries the name "x".
        ASSERT_EQ(r.size(), 3u) << "without the flag both writes are heard";
        EXPECT_EQ(r[1].mask, u32(INOTIFY_DELETE));
        EXPECT_EQ(r[2].mask, u32(INOTIFY_MODIFY));
        EXPECT_EQ(r[2].name, "x");
        EXPECT_EQ(r[2].wd, int(wp));
        close_(x);
        close_(fd2);
        close_(fd);
    });
}

// A rename within a watched directory: moved-from and moved-to with one cookie, and the moved
// file's own move-self.
TEST_F(inotify_t, a_rename_reports_both_names_with_one_cookie)
{
    run([](tree &) {
        int fd = int(init1(INOTIFY_NONBLOCK));
        ASSERT_EQ(mkdir_("w"), 0);
        ASSERT_EQ(mknod_("w/old"), 0);
        long wd = add(fd, "w", INOTIFY_MOVED_FROM | INOTIFY_MOVED_TO);
        // A watch belongs to the inode, not to the name, so it goes on reporting as the file
        // becomes "new" and then "newer".
        long wf = add(fd, "w/old", INOTIFY_MOVE_SELF);
        ASSERT_EQ(sc(sys_rename, ua("w/old"), ua("w/new")), 0);
        ASSERT_EQ(sc(sys_rename, ua("w/new"), ua("w/newer")), 0);
        std::vector<rec> r = drain_records(fd);
        // Three records per rename: 0 to 2 are the first one's, 3 to 5 the second one's.
        ASSERT_EQ(r.size(), 6u);
        EXPECT_EQ(r[0].mask, u32(INOTIFY_MOVED_FROM));
        EXPECT_EQ(r[0].name, "old");
        EXPECT_EQ(r[1].mask, u32(INOTIFY_MOVED_TO));
        EXPECT_EQ(r[1].name, "new");
        EXPECT_EQ(r[0].wd, int(wd));
        // 0 is what events outside a rename carry, so a rename's cookie has to be something else
        // for a reader to pair the halves.
        EXPECT_NE(r[0].cookie, 0u);
        EXPECT_EQ(r[0].cookie, r[1].cookie);
        EXPECT_EQ(r[2].wd, int(wf));
        EXPECT_EQ(r[2].mask, u32(INOTIFY_MOVE_SELF));
        EXPECT_EQ(r[2].cookie, 0u);
        EXPECT_EQ(r[3].cookie, r[4].cookie);
        EXPECT_NE(r[3].cookie, r[0].cookie) << "each rename has its own";
        close_(fd);
    });
}

// Unmounting the file system of a watched file: "unmount", then "ignored".
TEST_F(inotify_t, unmount_reports_unmount_then_ignored)
{
    run([](tree &t) {
        int fd = int(init1(INOTIFY_NONBLOCK));
        ASSERT_EQ(mkdir_("mnt"), 0);
        // A second ramfs, apart from the one the test runs on, so that it can be unmounted while
        // the tree stays.
        fs_test::mount_ref other = fs_test::mount(&ramfs_fs_type);
        ASSERT_EQ(other.err, 0);
        vorel::mount *m = mount_test::new_mount(other.sb, "ramfs");
        ASSERT_EQ(mount_test::attach(t.root, t.at("mnt"), m), 0);
        ASSERT_EQ(mknod_("mnt/f"), 0);
        long wd = add(fd, "mnt/f", INOTIFY_ATTRIB);
        ASSERT_GT(wd, 0);
        // Taken after the add, so the watch on "mnt/f" is included.
        long before = watches_of_root();
        // The mount comes off the tree first and the reference from fs_test::mount is given up
        // after that. The records are read only when both are done.
        mount_test::umount_all(m);
        mount_test::drain();
        fs_test::unmount(other);
        std::vector<rec> r = drain_records(fd);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].wd, int(wd));
        EXPECT_EQ(r[0].mask, u32(INOTIFY_UNMOUNT));
        EXPECT_EQ(r[1].wd, int(wd));
        EXPECT_EQ(r[1].mask, u32(INOTIFY_IGNORED));
        // The unmount gave back the user's charge itself; nobody called rm for this watch, and the
        // rm below finds nothing to remove.
        EXPECT_EQ(watches_of_root(), before - 1);
        EXPECT_EQ(rm(fd, int(wd)), -EINVAL);
        close_(fd);
    });
}

// ---- Queue and limits ---------------------------------------------------------------------------

// With a queue limit of 2 the third event becomes the overflow record; a failed allocation
// during delivery queues it too.
TEST_F(inotify_t, queue_limit_and_failed_allocations_give_the_overflow_record)
{
    run([](tree &t) {
        int saved = inotify_max_queued_events;
        // An instance takes its limit when it is created, so the global value can go back right
        // afterwards while fd keeps 2.
        inotify_max_queued_events = 2;
        int fd = int(init1(INOTIFY_NONBLOCK));
        inotify_max_queued_events = saved;
        ASSERT_EQ(mkdir_("w"), 0);
        long wd = add(fd, "w", INOTIFY_CREATE);
        // "1" and "2" fill the queue, "3" turns into the overflow record, and "4" leaves no trace
        // because that record is already queued. That makes three records from four events.
        for (const char *n : {"w/1", "w/2", "w/3", "w/4"})
            ASSERT_EQ(mknod_(n), 0);
        std::vector<rec> r = drain_records(fd);
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[0].name, "1");
        EXPECT_EQ(r[1].name, "2");
        // An overflow belongs to no watch, hence -1.
        EXPECT_EQ(r[2].wd, -1);
        EXPECT_EQ(r[2].mask, u32(INOTIFY_Q_OVERFLOW));
        EXPECT_EQ(r[2].len, 0u);
        EXPECT_EQ(r[2].cookie, 0u);
        // After the reader took them, events queue again.
        ASSERT_EQ(mknod_("w/5"), 0);
        r = drain_records(fd);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].name, "5");

        // The record's allocation fails: the overflow record stands for it.
        hosted_alloc_faults.fail_kmalloc_after = 1;
        fsnotify_inode(t.ino("w"), FSN_CREATE);
        hosted_alloc_faults.fail_kmalloc_after = 0;
        r = drain_records(fd);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].wd, -1);
        EXPECT_EQ(r[0].mask, u32(INOTIFY_Q_OVERFLOW));
        EXPECT_GT(wd, 0);
        close_(fd);
    });
}

// The 129th instance of a user is refused; a watch beyond the user's limit is refused and
// leaves no descriptor behind; both counts go back with close.
TEST_F(inotify_t, per_user_limits_on_instances_and_watches)
{
    run([](tree &) {
        EXPECT_EQ(init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES], 128);
        EXPECT_EQ(init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES], 8192) << "the floor of the formula";
        // Instances that exist already count against the limit, so the loop opens only as many as
        // are missing: 128 from a base of 0, 126 from a base of 2.
        long base = instances_of_root();
        std::vector<int> fds;
        for (long i = base; i < 128; i++) {
            long fd = init1();
            ASSERT_GE(fd, 0) << i;
            fds.push_back(int(fd));
        }
        EXPECT_EQ(init1(), -EMFILE);
        EXPECT_EQ(instances_of_root(), 128);
        // The user is still at the limit here, so an instance check made first would have given
        // -EMFILE.
        EXPECT_EQ(init1(0x4), -EINVAL) << "flags are checked first";
        for (int fd : fds)
            close_(fd);
        EXPECT_EQ(instances_of_root(), base);

        int fd = int(init1(INOTIFY_NONBLOCK));
        ASSERT_EQ(mknod_("a"), 0);
        ASSERT_EQ(mknod_("b"), 0);
        ASSERT_EQ(mknod_("c"), 0);
        int saved = init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES];
        long used = watches_of_root();
        // Room for exactly two more watches, whatever is in use already.
        init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES] = int(used + 2);
        EXPECT_EQ(add(fd, "a", INOTIFY_ATTRIB), 1);
        EXPECT_EQ(add(fd, "b", INOTIFY_ATTRIB), 2);
        EXPECT_EQ(add(fd, "c", INOTIFY_ATTRIB), -ENOSPC);
        // The count is at its limit, yet this succeeds, because the inode is already watched and
        // no new charge is made.
        EXPECT_EQ(add(fd, "a", INOTIFY_MODIFY), 1) << "changing a watch costs nothing";
        EXPECT_EQ(idr_find(&inotify_data(group_of(fd))->idr, 3), nullptr);
        EXPECT_EQ(watches_of_root(), used + 2);
        init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES] = saved;
        // Number 3 went to the refused add and was freed again, but the cursor had moved on, so
        // the next watch gets 4.
        EXPECT_EQ(add(fd, "c", INOTIFY_ATTRIB), 4);
        close_(fd);
        EXPECT_EQ(watches_of_root(), used);
    });
}

// Several instances of one user adding watches at once never pass the user's limit together.
TEST_F(inotify_t, the_watch_limit_holds_under_concurrent_adds)
{
    run([](tree &) {
        // 4 instances with 6 files each make 24 adds for 10 places. An instance adds each file
        // once, so no success is a mere change of an existing watch.
        constexpr int N = 4, PER = 6;
        std::vector<int> fds;
        for (int i = 0; i < N; i++)
            fds.push_back(int(init1()));
        for (int k = 0; k < PER; k++)
            ASSERT_EQ(mknod_("f" + std::to_string(k)), 0);
        int saved = init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES];
        long used = watches_of_root();
        init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES] = int(used + 10);
        // Names for the workers, placed in user memory first.
        std::vector<unsigned long> names;
        for (int k = 0; k < PER; k++)
            names.push_back(ua("f" + std::to_string(k)));
        // Taken here because inside a worker current is the worker itself.
        task_struct *me = current;
        fs_test::workers ws;
        // Each worker writes its own element only, so the tallies need no lock; they are added up
        // after settle().
        std::vector<int> ok(N, 0), nospc(N, 0);
        for (int i = 0; i < N; i++) {
            fs_test::worker &w = ws.spawn();
            // i is captured by value, since the loop goes on while the worker runs; the vectors
            // are shared by reference and outlive it.
            fs_test::workers::start(w, [&, i] {
                // The worker acts for the test's process: its descriptors, tree and memory.
                borrowed b(me);
                for (int k = 0; k < PER; k++) {
                    long r = do_inotify_add_watch(fds[size_t(i)], reinterpret_cast<const char *>(names[size_t(k)]),
                                                  INOTIFY_ATTRIB);
                    ok[size_t(i)] += r > 0;
                    nospc[size_t(i)] += r == -ENOSPC;
                    // Gives the other workers a chance to run between two adds, so that their
                    // charges interleave.
                    cond_resched();
                }
            });
        }
        fs_test::settle();
        int total = 0, refused = 0;
        for (int i = 0; i < N; i++) {
            total += ok[size_t(i)];
            refused += nospc[size_t(i)];
        }
        EXPECT_EQ(total, 10);
        // 24 - 10 = 14. As the two sums make up all the adds, no add failed for any reason other
        // than the limit.
        EXPECT_EQ(refused, N * PER - 10);
        EXPECT_EQ(watches_of_root(), used + 10);
        init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES] = saved;
        for (int fd : fds)
            close_(fd);
        EXPECT_EQ(watches_of_root(), used);
    });
}

// ---- The instance file ----------------------------------------------------------------------

TEST_F(inotify_t, poll_ioctl_nonblocking_reads_close_and_fdinfo)
{
    run([](tree &t) {
        live_watches marks;
        int fd = int(init1(INOTIFY_NONBLOCK | INOTIFY_CLOEXEC));
        ASSERT_GE(fd, 0);
        struct file *f = file_of(fd);
        EXPECT_TRUE(f->f_flags & O_NONBLOCK);
        EXPECT_EQ(f->f_flags & O_ACCMODE, u32(O_RDONLY));
        // Close-on-exec belongs to the descriptor and not to the file, so it is read with F_GETFD
        // and not from f_flags.
        EXPECT_EQ(pipe_test::sc(sys_fcntl, unsigned(fd), F_GETFD, 0), FD_CLOEXEC);
        // With no poll table the call reports the current state and registers no waiter.
        EXPECT_EQ(vfs_poll(f, nullptr), 0u);
        EXPECT_EQ(read_(fd).n, -EAGAIN);
        ASSERT_EQ(mkdir_("w"), 0);
        ASSERT_EQ(mknod_("w/f"), 0);
        long wd = add(fd, "w", INOTIFY_CREATE | INOTIFY_ATTRIB | INOTIFY_EXCL_UNLINK);
        long wf = add(fd, "w/f", INOTIFY_ATTRIB | INOTIFY_ONESHOT);
        EXPECT_EQ(marks.count(), 2);

        // fdinfo: one line per watch, newest first.
        inode *w = t.ino("w"), *fi = t.ino("w/f");
        char want[256];
        // All numbers are in hex. The mask is the one the user passed, with the one-shot and
        // excl-unlink flags, which the mark keeps apart from its event mask, and without the
        // unmount and on-child bits that the add puts in. The space before each newline is part of
        // the format.
        std::snprintf(want, sizeof want,
                 "inotify wd:%x ino:%llx sdev:%x mask:%x ignored_mask:0 \n"
                 "inotify wd:%x ino:%llx sdev:%x mask:%x ignored_mask:0 \n",
                 unsigned(wf), static_cast<unsigned long long>(fi->i_ino), fi->i_sb->s_dev,
                 INOTIFY_ATTRIB | INOTIFY_ONESHOT, unsigned(wd), static_cast<unsigned long long>(w->i_ino),
                 w->i_sb->s_dev, INOTIFY_CREATE | INOTIFY_ATTRIB | INOTIFY_EXCL_UNLINK);
        EXPECT_EQ(fdinfo(fd), want);

        ASSERT_EQ(mknod_("w/ab"), 0);
        // A change to the watched directory itself, so its record is nameless and takes 16 bytes.
        ASSERT_EQ(chmod_("w", 0700), 0);
        ASSERT_EQ(mknod_("w/cd"), 0);
        EXPECT_EQ(vfs_poll(f, nullptr), u32(POLLIN | POLLRDNORM));
        int *bytes = static_cast<int *>(test_user::place(nullptr, sizeof(int)));
        EXPECT_EQ(f->f_op->ioctl(f, INOTIFY_IOC_QUEUED_BYTES, reinterpret_cast<unsigned long>(bytes)), 0);
        int n;
        std::memcpy(&n, test_user::read(bytes, sizeof n).data(), sizeof n);
        // The size a read would return for everything queued, padding included: 80 bytes for three
        // records.
        EXPECT_EQ(n, 32 + 16 + 32);
        EXPECT_EQ(f->f_op->ioctl(f, INOTIFY_IOC_QUEUED_BYTES, reinterpret_cast<unsigned long>(test_user::unmapped())),
                  -EFAULT);
        EXPECT_EQ(f->f_op->ioctl(f, 0x5401, 0), -ENOTTY);
        EXPECT_EQ(f->f_op->ioctl(f, 0x4004667e, 0), -ENOTTY);

        // A fault while copying loses the record being copied, even after others were copied;
        // the next one stays queued.
        void *ends = test_user::place(nullptr, 32 + 8, true);
        long r = sc(sys_read, unsigned(fd), reinterpret_cast<unsigned long>(ends), 80);
        EXPECT_EQ(r, -EFAULT);
        EXPECT_EQ(queued(fd), 1);
        EXPECT_EQ(vfs_poll(f, nullptr), u32(POLLIN | POLLRDNORM));
        got g = read_(fd);
        ASSERT_EQ(g.recs.size(), 1u);
        EXPECT_EQ(g.recs[0].name, "cd");

        // Closing frees every watch and queues nothing more.
        long before = watches_of_root();
        close_(fd);
        mount_test::drain();
        EXPECT_EQ(marks.count(), 0);
        // Both watches were still there: no attribute change reached "w/f", so its one-shot watch
        // had not fired.
        EXPECT_EQ(watches_of_root(), before - 2);
        EXPECT_EQ(t.ino("w")->i_fsnotify_mask, 0u);
    });
}

// A blocking read waits for the first record; a pending signal ends the wait.
TEST_F(inotify_t, blocking_reads_wait_for_a_record_or_a_signal)
{
    run([](tree &t) {
        int fd = int(init1());
        ASSERT_EQ(mkdir_("w"), 0);
        long wd = add(fd, "w", INOTIFY_ATTRIB);
        inode *dir = t.ino("w");
        fs_test::workers ws;
        fs_test::worker &w = ws.spawn();
        fs_test::workers::start(w, [&] {
            // Two ticks give the reader time to find the queue empty and go to sleep. The event is
            // then raised on the inode itself, so the worker needs neither the process's tree nor
            // its descriptors.
            schedule_timeout_uninterruptible(2);
            fsnotify_inode(dir, FSN_ATTRIB);
        });
        got g = read_(fd);
        ASSERT_EQ(g.n, 16);
        EXPECT_EQ(g.recs[0].wd, int(wd));
        // The directory bit is added to the report although the event was raised without it,
        // because the watched inode is a directory.
        EXPECT_EQ(g.recs[0].mask, u32(INOTIFY_ATTRIB | INOTIFY_ISDIR));
        fs_test::settle();

        pipe_test::caught c(SIGUSR1);
        // The queue is empty again, so without the signal the next read would not return. The
        // result is the kernel's internal restart code, seen here before anything turns it into a
        // restart or -EINTR.
        send_sig(SIGUSR1, current, 0);
        EXPECT_EQ(read_(fd).n, -ERESTARTSYS);
        close_(fd);
    });
}

// ---- dnotify ---------------------------------------------------------------------------------

namespace {

long dn(int fd, unsigned long arg) { return pipe_test::sc(sys_fcntl, unsigned(fd), F_DIR_NOTIFY, arg); }

// The information of the first signal queued for the process (the owner is the thread group).
kernel_siginfo process_signal()
{
    kernel_siginfo info{};
    if (vorel::sigqueue *q = list_first_entry_or_null(&current->signal->shared_pending.list, &vorel::sigqueue::list))
        info = q->info;
    return info;
}

} // namespace

// One directory carries the entries of two descriptors in turn and together. The inode's mask
// shows after each step which entries are left.
TEST_F(inotify_t, dnotify_entries_and_their_signals)
{
    run([](tree &t) {
        as_user_task user;
        pipe_test::caught c(SIGPOLL);
        ASSERT_EQ(mkdir_("d"), 0);
        ASSERT_EQ(mknod_("f"), 0);
        int f = int(open_("f", O_RDONLY));
        int d = int(open_("d", O_RDONLY | O_DIRECTORY));
        ASSERT_GE(d, 0);
        EXPECT_EQ(dn(f, DNOTIFY_CREATE), -ENOTDIR);
        dir_notify_enable = 0;
        EXPECT_EQ(dn(d, DNOTIFY_CREATE), -EINVAL);
        dir_notify_enable = 1;
        // An argument without any event bit is a request for removal, and it succeeds even with no
        // entry.
        EXPECT_EQ(dn(d, DNOTIFY_MULTISHOT), 0) << "nothing to remove";

        // Two calls on one descriptor: one entry, the masks ORed.
        EXPECT_EQ(dn(d, DNOTIFY_CREATE), 0);
        // The multi-shot bit is ORed in too and holds for the whole entry, so the create below
        // does not use it up even though the first call was single-shot.
        EXPECT_EQ(dn(d, DNOTIFY_DELETE | DNOTIFY_MULTISHOT), 0);
        inode *di = t.ino("d");
        // A dnotify create also covers names moved in, and a delete names moved out, so two
        // requested events become four bits beside the on-child one.
        EXPECT_EQ(di->i_fsnotify_mask, FSN_EVENT_ON_CHILD | FSN_CREATE | FSN_MOVED_TO | FSN_DELETE | FSN_MOVED_FROM);

        // A create signals the owner: plain SIGIO by default, with the descriptor and POLL_MSG
        // once a signal is chosen; the multi-shot entry stays.
        ASSERT_EQ(mknod_("d/a"), 0);
        kernel_siginfo si = process_signal();
        EXPECT_EQ(si.si_signo, SIGPOLL);
        EXPECT_EQ(si.si_code, 0x80) << "the kernel's own information";
        flush_signals(current);
        // The number is the one already in use, as SIGIO and SIGPOLL are the same signal. Choosing
        // it explicitly is what brings the descriptor and the band into the information.
        ASSERT_EQ(pipe_test::sc(sys_fcntl, unsigned(d), F_SET_SIGNAL, SIGPOLL), 0);
        ASSERT_EQ(sc(sys_unlink, ua("d/a")), 0);
        si = process_signal();
        EXPECT_EQ(si.si_signo, SIGPOLL);
        EXPECT_EQ(si.si_code, vorel::POLL_MSG);
        EXPECT_EQ(si.poll.fd, d);
        EXPECT_EQ(si.poll.band, 0x441);
        flush_signals(current);
        // Nothing here called F_SETOWN: the F_DIR_NOTIFY call made the process the owner.
        EXPECT_EQ(f_getown(file_of(d)), pipe_test::task_tgid_vnr(current));

        // Removal with the multi-shot bit alone: there was one entry, so the watch goes too.
        EXPECT_EQ(dn(d, DNOTIFY_MULTISHOT), 0);
        ASSERT_EQ(mknod_("d/b"), 0);
        EXPECT_EQ(process_signal().si_signo, 0);
        EXPECT_EQ(di->i_fsnotify_mask, 0u);

        // A single-shot entry fires once; a second descriptor's entry is its own.
        int d2 = int(open_("d", O_RDONLY | O_DIRECTORY));
        EXPECT_EQ(dn(d, DNOTIFY_CREATE), 0);
        EXPECT_EQ(dn(d2, DNOTIFY_ATTRIB | DNOTIFY_MULTISHOT), 0);
        ASSERT_EQ(pipe_test::sc(sys_fcntl, unsigned(d2), F_SET_SIGNAL, SIGPOLL), 0);
        ASSERT_EQ(mknod_("d/c"), 0);
        // d still has the signal chosen for it earlier, which is why its number is filled in here.
        // d2 asked for attribute changes only and stays silent.
        EXPECT_EQ(process_signal().poll.fd, d);
        flush_signals(current);
        EXPECT_EQ(di->i_fsnotify_mask, FSN_EVENT_ON_CHILD | FSN_ATTRIB) << "the fired entry went";
        ASSERT_EQ(mknod_("d/e"), 0);
        EXPECT_EQ(process_signal().si_signo, 0) << "gone after it fired";
        // Only the entry of d2 is left, and its multi-shot bit keeps it in place after this
        // signal.
        ASSERT_EQ(chmod_("d/e", 0600), 0);
        EXPECT_EQ(process_signal().poll.fd, d2);
        flush_signals(current);

        // Closing the descriptor removes its entry, and the watch with the last one.
        EXPECT_EQ(close_(d2), 0);
        EXPECT_EQ(di->i_fsnotify_mask, 0u);
        // The mask clears at the close, but the list of marks is checked only after the pending
        // work has been drained.
        mount_test::drain();
        EXPECT_EQ(di->i_fsnotify_marks, nullptr);
        close_(d);
        close_(f);
    });
}

// ---- The limits' sysctls ----------------------------------------------------------------------

namespace {

// An entry's text through its handler, and a write of text to it: the handler's result.
std::string sysctl_read(const ctl_table &e)
{
    char buf[64] = {};
    size_t len = sizeof buf;
    loff_t pos = 0;
    EXPECT_EQ(e.proc_handler(&e, 0, buf, &len, &pos), 0) << e.procname;
    return std::string(buf, len);
}
// The text has to be shorter than 64 bytes. The result is returned unchecked, because some callers
// expect a refusal.
int sysctl_write(const ctl_table &e, const char *text)
{
    char buf[64];
    std::strncpy(buf, text, sizeof buf);
    size_t len = std::strlen(text);
    loff_t pos = 0;
    return e.proc_handler(&e, 1, buf, &len, &pos);
}

} // namespace

// The "fs/inotify" entries and fs.dir-notify-enable: their defaults, their bounds, and the
// limits they set.
TEST_F(inotify_t, the_limits_sysctls_through_their_handlers)
{
    run([](tree &) {
        const ctl_table &instances = inotify_table[0], &watches = inotify_table[1], &queued_max = inotify_table[2];
        // The entries are taken by position, so the names are checked first: a changed order fails
        // here and not in some puzzling way below.
        EXPECT_STREQ(instances.procname, "max_user_instances");
        EXPECT_STREQ(watches.procname, "max_user_watches");
        EXPECT_STREQ(queued_max.procname, "max_queued_events");
        EXPECT_STREQ(dnotify_sysctls[0].procname, "dir-notify-enable");
        for (const ctl_table *e : {&instances, &watches, &queued_max, &dnotify_sysctls[0]})
            EXPECT_EQ(e->mode, 0644) << e->procname;
        EXPECT_EQ(sysctl_read(instances), "128\n");
        EXPECT_EQ(sysctl_read(watches), "8192\n");
        EXPECT_EQ(sysctl_read(queued_max), "16384\n");
        EXPECT_EQ(sysctl_read(dnotify_sysctls[0]), "1\n");

        struct bound {
            const ctl_table *e;
            const char *text;
            int result;
        };
        // 2147483648 is one more than the largest int. The accepted rows take effect and stay:
        // after the loop the watch limit and the queue limit are both 0, and the watch limit is
        // used like that further down.
        const bound bounds[] = {
            {&instances, "2147483648", -EINVAL}, {&instances, "-1", -EINVAL}, {&instances, "2147483647", 0},
            {&watches, "2147483648", -EINVAL},   {&watches, "0", 0},          {&queued_max, "-1", -EINVAL},
            {&queued_max, "0", 0},
        };
        for (const bound &b : bounds)
            EXPECT_EQ(sysctl_write(*b.e, b.text), b.result) << b.e->procname << " " << b.text;
        EXPECT_EQ(sysctl_read(instances), "2147483647\n");

        // The limits take effect: instances, watches, and the queue of a new instance.
        long base = instances_of_root();
        // Leaves room for exactly one more instance.
        ASSERT_EQ(sysctl_write(instances, std::to_string(base + 1).c_str()), 0);
        ASSERT_EQ(sysctl_write(queued_max, "3"), 0);
        int fd = int(init1());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(init1(), -EMFILE);
        // The 3 was taken over at creation, so restoring the global value later does not change
        // this instance.
        EXPECT_EQ(group_of(fd)->max_events, 3u);
        ASSERT_EQ(mknod_("f"), 0);
        EXPECT_EQ(add(fd, "f", INOTIFY_ATTRIB), -ENOSPC) << "max_user_watches is 0";
        // All three go back to their defaults, because other tests check those numbers or rely on
        // them.
        EXPECT_EQ(sysctl_write(instances, "128"), 0);
        EXPECT_EQ(sysctl_write(watches, "8192"), 0);
        EXPECT_EQ(sysctl_write(queued_max, "16384"), 0);
        EXPECT_EQ(add(fd, "f", INOTIFY_ATTRIB), 2) << "the refused add took descriptor 1 for a moment";
        close_(fd);

        ASSERT_EQ(mkdir_("d"), 0);
        int d = int(open_("d", O_RDONLY | O_DIRECTORY));
        EXPECT_EQ(sysctl_write(dnotify_sysctls[0], "0"), 0);
        EXPECT_EQ(dn(d, DNOTIFY_CREATE), -EINVAL);
        // An argument of 0 would be a removal. The switch is tested before that, so while it is
        // off even a removal is refused.
        EXPECT_EQ(dn(d, 0), -EINVAL) << "removal too";
        EXPECT_EQ(sysctl_write(dnotify_sysctls[0], "1"), 0);
        EXPECT_EQ(dn(d, DNOTIFY_CREATE), 0);
        close_(d);
    });
}

// An instance with O_ASYNC signals its owner with POLL_IN for each queued record.
TEST_F(inotify_t, an_async_instance_signals_its_owner)
{
    run([](tree &) {
        as_user_task user;
        pipe_test::caught c(SIGPOLL);
        int fd = int(init1(INOTIFY_NONBLOCK));
        ASSERT_EQ(mkdir_("w"), 0);
        ASSERT_EQ(add(fd, "w", INOTIFY_CREATE), 1);
        auto fcntl_ = [](int f, unsigned cmd, unsigned long arg) { return pipe_test::sc(sys_fcntl, unsigned(f), cmd, arg); };
        // Unlike F_DIR_NOTIFY, an instance gets no owner by itself. Owner and signal are set
        // before O_ASYNC is turned on, so the first record already finds both.
        ASSERT_EQ(fcntl_(fd, F_SETOWN, unsigned(pipe_test::task_tgid_vnr(current))), 0);
        ASSERT_EQ(fcntl_(fd, F_SET_SIGNAL, SIGPOLL), 0);
        // F_SETFL replaces the flags, so O_NONBLOCK has to be repeated; without it the drain at
        // the end would wait forever.
        ASSERT_EQ(fcntl_(fd, F_SETFL, O_ASYNC_IO | O_NONBLOCK), 0);
        ASSERT_EQ(mknod_("w/a"), 0);
        kernel_siginfo si = process_signal();
        EXPECT_EQ(si.si_signo, SIGPOLL);
        EXPECT_EQ(si.si_code, vorel::POLL_IN);
        EXPECT_EQ(si.poll.fd, fd);
        flush_signals(current);
        ASSERT_EQ(fcntl_(fd, F_SETFL, O_NONBLOCK), 0);
        ASSERT_EQ(mknod_("w/b"), 0);
        EXPECT_EQ(process_signal().si_signo, 0) << "no signal without O_ASYNC";
        // Both records are there: the signal only comes on top of queueing, and turning it off
        // loses nothing. The names differ, so the two are not merged.
        EXPECT_EQ(drain_records(fd).size(), 2u);
        close_(fd);
    });
}

// Attribute flags: the two views converted through the common bits, the rules of a change
// (immutable and append-only need capability 9 only when they change, undefined and
// read-only extended bits, the extent-size hints by file type), the record's fields kept from
// the current state, file_getattr and file_setattr's record sizes and flags; and error reports:
// delivery to the file system's hook and as an error event, reports lost after unmount began,
// and unmount waiting for reports in flight.
#include "ioctl_env.h"

#include <vorel/capability.h>
#include <vorel/completion.h>
#include <vorel/fsnotify_backend.h>
#include <vorel/workqueue.h>

#include "../fs/fs_env.h"
#include "../fs/mount_env.h"

using namespace ioctl_test;
using mount_test::all_caps;
using mount_test::as_user;
using mount_test::cap;

namespace {

// Puts attribute records straight into fix.attrs, sends changes through the ioctls and system
// calls, then checks both the stored record and how often the set slot ran. Error reports are
// checked through the global seen, which the hook and the event callback fill from a worker. The
// suite itself holds no state: run() clears fix before a body and hooked_sb clears seen. A file
// has to be fixturized before its attribute calls and unfixturized before it is closed, because
// its inode points at shared global tables in between.
struct file_attr_t : testing::Test {};

TEST(file_attr_views, the_common_bits_convert_both_ways_and_the_others_stay)
{
    // Pairs with the same meaning sit at different bit positions, so a plain copy of the word
    // would fail: flag 0x10 must become 0x8, while flag 0x8 must become 0x20.
    struct row {
        u32 flag, xflag;
    } rows[] = {
        {0x00000008, 0x00000020}, {0x00000010, 0x00000008}, {0x00000020, 0x00000010}, {0x00000040, 0x00000080},
        {0x00000080, 0x00000040}, {0x00100000, 0x00020000}, {0x02000000, 0x00008000}, {0x20000000, 0x00000200},
    };
    u32 all_flags = 0, all_x = 0;
    for (const row &r : rows) {
        file_kattr fa;
        fileattr_fill_flags(&fa, r.flag);
        // A fill marks only the view it was given as valid; the other view is derived. Filling the
        // same record from the other side must swap the two marks.
        EXPECT_TRUE(fa.flags_valid && !fa.fsx_valid);
        EXPECT_EQ(fa.fsx_xflags, r.xflag) << std::hex << r.flag;
        fileattr_fill_xflags(&fa, r.xflag);
        EXPECT_TRUE(fa.fsx_valid && !fa.flags_valid);
        EXPECT_EQ(fa.flags, r.flag) << std::hex << r.xflag;
        all_flags |= r.flag;
        all_x |= r.xflag;
    }
    // The eight flags add up to 0x221000f8, whose complement is 0xddefff07. This ties the literal
    // used below to the table: adding a pair to the rows means changing both places.
    EXPECT_EQ(~all_flags, 0xddefff07u);
    // Bits of one view only convert to nothing.
    file_kattr fa;
    fileattr_fill_flags(&fa, 0xddefff07u);
    EXPECT_EQ(fa.fsx_xflags, 0u);
    // The mask leaves 0x80017d03, the defined extended bits without a counterpart. The record
    // still holds 0xddefff07 in flags from the call before, so the 0 expected next also shows that
    // a fill discards the old word.
    fileattr_fill_xflags(&fa, 0x8003fffbu & ~all_x);
    EXPECT_EQ(fa.flags, 0u);
    fileattr_fill_xflags(&fa, all_x);
    EXPECT_EQ(fa.flags, all_flags);
}

// The fixture's record of a file.
file_kattr &stored(int fd) { return fix.attrs[file_of(fd)->f_inode]; }

// Each row installs its own starting record, so rows do not depend on their order. A refused row
// must leave the stored word as it was, which is why after equals before_flags in the -EPERM rows.
TEST_F(file_attr_t, flag_changes_as_a_table)
{
    run([](dirops_test::tree &t) {
        int reg = open_fd(t, "f");
        int dir = open_fd(t, ".", O_RDONLY | O_DIRECTORY);
        fixturize(file_of(reg));
        fixturize(file_of(dir));
        struct row {
            const char *what;
            int fd;
            u32 before_flags;     // the stored flag word (its common bits in the extended view)
            // The capability set for the setting call only. The directory row has none at all and
            // still succeeds, so owning the file is enough for bits other than immutable and
            // append-only.
            kernel_cap_t caps;
            // The whole new word, not a difference: a bit missing here is a request to clear it.
            // That is how setting 0 over a stored FS_FLAG_IMMUTABLE becomes the "immutable off"
            // case.
            u32 set;
            long want;
            u32 after;            // the flag word stored afterwards
        } rows[] = {
            {"immutable on without capability 9", reg, 0, all_caps & ~cap(CAP_IMMUTABLE), FS_FLAG_IMMUTABLE,
             -EPERM, 0},
            {"immutable off without capability 9", reg, FS_FLAG_IMMUTABLE, all_caps & ~cap(CAP_IMMUTABLE), 0,
             -EPERM, FS_FLAG_IMMUTABLE},
            {"append-only on without capability 9", reg, 0, all_caps & ~cap(CAP_IMMUTABLE), FS_FLAG_APPEND,
             -EPERM, 0},
            {"immutable kept as it is, without capability 9", reg, FS_FLAG_IMMUTABLE,
             all_caps & ~cap(CAP_IMMUTABLE), FS_FLAG_IMMUTABLE | FS_FLAG_NOATIME, 0,
             FS_FLAG_IMMUTABLE | FS_FLAG_NOATIME},
            {"immutable on with capability 9", reg, 0, all_caps, FS_FLAG_IMMUTABLE, 0, FS_FLAG_IMMUTABLE},
            {"a file system's own bit", dir, 0, 0, 0x1, 0, 0x1},
        };
        for (const row &r : rows) {
            file_kattr before;
            fileattr_fill_flags(&before, r.before_flags);
            // Written directly into the map, past the permission checks, so a row can start out
            // immutable without needing the capability.
            stored(r.fd) = before;
            fix.fileattr_set_calls = 0;
            {
                // The inner block ends the changed credentials before the checks and the reading
                // ioctl below.
                as_user who(0, 0, r.caps);
                EXPECT_EQ(ioctl_ptr(r.fd, IOC_SET_INODE_FLAGS, user_rec(r.set)), r.want) << r.what;
            }
            // The slot counts its calls, so 0 shows that a refusal came before the file system was
            // asked, not from it.
            EXPECT_EQ(fix.fileattr_set_calls, r.want ? 0 : 1) << r.what;
            // A filler value no row expects, so a getter that returned 0 without writing the word
            // would be noticed.
            u32 *got = user_rec(u32(0xdeadbeef));
            EXPECT_EQ(ioctl_ptr(r.fd, IOC_GET_INODE_FLAGS, got), 0) << r.what;
            EXPECT_EQ(read_rec(got), r.after) << r.what;
        }
        // Neither owner nor privileged.
        {
            as_user who(1000, 1000, 0);
            EXPECT_EQ(ioctl_ptr(reg, IOC_SET_INODE_FLAGS, user_rec(u32(0))), -EPERM);
        }
        // A faulting word.
        EXPECT_EQ(ioctl_ptr(reg, IOC_SET_INODE_FLAGS, test_user::unmapped()), -EFAULT);
        EXPECT_EQ(ioctl_ptr(reg, IOC_GET_INODE_FLAGS, test_user::unmapped()), -EFAULT);
        // The tmpfs tables have to be back before the close, since fixturize replaced the file's
        // operations as well as the inode's.
        unfixturize(file_of(reg));
        unfixturize(file_of(dir));
        close_fd(reg);
        close_fd(dir);
    });
}

// The record starts zeroed, so the padding and the extent count are 0 unless a caller sets them
// afterwards.
fsxattr_record xrec(u32 xflags, u32 extsize = 0, u32 cowextsize = 0, u32 projid = 0)
{
    fsxattr_record x = {};
    x.fsx_xflags = xflags;
    x.fsx_extsize = extsize;
    x.fsx_cowextsize = cowextsize;
    x.fsx_projid = projid;
    return x;
}

TEST_F(file_attr_t, extended_changes_as_a_table)
{
    run([](dirops_test::tree &t) {
        int reg = open_fd(t, "f");
        int dir = open_fd(t, ".", O_RDONLY | O_DIRECTORY);
        fixturize(file_of(reg));
        fixturize(file_of(dir));
        struct row {
            const char *what;
            int fd;
            // Three outcomes are told apart: undefined bits fail, defined bits that cannot be set
            // are dropped and the call still succeeds, and a hint of size 0 loses its flag. A hint
            // on the wrong file type is an error even with a valid size.
            fsxattr_record set;
            long want;
            u32 after_xflags;
            u32 after_extsize;
        } rows[] = {
            {"undefined bit 0x4", reg, xrec(0x4), -EOPNOTSUPP, 0, 0},
            {"an undefined high bit", reg, xrec(0x40000), -EOPNOTSUPP, 0, 0},
            {"the preallocated bit is ignored", reg, xrec(FS_XFLAG_PREALLOC | FS_XFLAG_NODUMP), 0, FS_XFLAG_NODUMP, 0},
            {"verity and has-attributes cannot be set", reg, xrec(FS_XFLAG_VERITY | FS_XFLAG_HASATTR), 0, 0, 0},
            {"extent-size hint with size 0 on a file: cleared", reg, xrec(FS_XFLAG_EXTSIZE), 0, 0, 0},
            {"extent-size hint with a size on a file", reg, xrec(FS_XFLAG_EXTSIZE, 8192), 0, FS_XFLAG_EXTSIZE, 8192},
            {"extent-size hint on a directory", dir, xrec(FS_XFLAG_EXTSIZE, 8192), -EINVAL, 0, 0},
            {"inherited extent size on a file", reg, xrec(FS_XFLAG_EXTSZINHERIT, 8192), -EINVAL, 0, 0},
            {"inherited extent size on a directory", dir, xrec(FS_XFLAG_EXTSZINHERIT, 8192), 0,
             FS_XFLAG_EXTSZINHERIT, 8192},
            {"copy-on-write hint of size 0: cleared", dir, xrec(FS_XFLAG_COWEXTSIZE), 0, 0, 0},
            {"an invalid project id", reg, xrec(0, 0, 0, 0xffffffff), -EINVAL, 0, 0},
        };
        for (const row &r : rows) {
            // An empty record before each row, so a failing row must read back as zeros and a size
            // left by the row before cannot pass for a result.
            stored(r.fd) = {};
            fix.fileattr_set_calls = 0;
            EXPECT_EQ(ioctl_ptr(r.fd, IOC_SET_FSXATTR, user_rec(r.set)), r.want) << r.what;
            EXPECT_EQ(fix.fileattr_set_calls, r.want ? 0 : 1) << r.what;
            // The destination starts with all flag and padding bits set. The getter must overwrite
            // them, or stale user bytes would show up in the checks below.
            fsxattr_record pad = xrec(0xffffffff, 1, 1, 1);
            std::memset(pad.fsx_pad, 0xff, sizeof pad.fsx_pad);
            fsxattr_record *got = user_rec(pad);
            EXPECT_EQ(ioctl_ptr(r.fd, IOC_GET_FSXATTR, got), 0) << r.what;
            fsxattr_record g = read_rec(got);
            EXPECT_EQ(g.fsx_xflags, r.after_xflags) << r.what;
            EXPECT_EQ(g.fsx_extsize, r.after_extsize) << r.what;
            // The OR is 0 only if both the first and the last padding byte were cleared from 0xff.
            EXPECT_EQ(g.fsx_pad[0] | g.fsx_pad[7], 0) << r.what;
        }
        // Only defined bits are shown.
        stored(reg).fsx_xflags = 0xffffffff;
        fsxattr_record *got = user_rec(xrec(0));
        EXPECT_EQ(ioctl_ptr(reg, IOC_GET_FSXATTR, got), 0);
        // Of the stored 0xffffffff, bit 2 and bits 18 to 30 are dropped. The 0x4 and 0x40000
        // refused by the table above are among them.
        EXPECT_EQ(read_rec(got).fsx_xflags, 0x8003fffbu);
        // A flag-word change keeps the extended-only bits and the sizes; an extended change keeps
        // the flag word's own bits.
        file_kattr st;
        // The fill comes first because it derives flags from the extended bits; the size and the
        // 0x1 bit are added to its result.
        fileattr_fill_xflags(&st, FS_XFLAG_NODEFRAG | FS_XFLAG_EXTSIZE);
        st.fsx_extsize = 4096;
        st.flags |= 0x1;
        stored(reg) = st;
        EXPECT_EQ(ioctl_ptr(reg, IOC_SET_INODE_FLAGS, user_rec(u32(FS_FLAG_NOATIME | 0x1))), 0);
        // FS_XFLAG_NOATIME is converted from the new flag word. The other two bits have no place
        // in that word, so they can only come from the current state.
        EXPECT_EQ(stored(reg).fsx_xflags, u32(FS_XFLAG_NOATIME | FS_XFLAG_NODEFRAG | FS_XFLAG_EXTSIZE));
        EXPECT_EQ(stored(reg).fsx_extsize, 4096u);
        EXPECT_EQ(ioctl_ptr(reg, IOC_SET_FSXATTR, user_rec(xrec(FS_XFLAG_SYNC))), 0);
        // The earlier FS_FLAG_NOATIME is gone: it is a common bit and the new extended value lacks
        // it. 0x1 has no extended counterpart and is therefore carried over.
        EXPECT_EQ(stored(reg).flags, u32(FS_FLAG_SYNC | 0x1));
        unfixturize(file_of(reg));
        unfixturize(file_of(dir));
        close_fd(reg);
        close_fd(dir);
    });
}

file_attr_record arec(u64 xflags, u32 extsize = 0)
{
    file_attr_record a = {};
    a.fa_xflags = xflags;
    a.fa_extsize = extsize;
    return a;
}

// A user record of size bytes: the 24-byte record, then bytes of fill.
void *user_attr(const file_attr_record &a, size_t size, unsigned char fill)
{
    // A size below 24 cuts the record short, and a larger one leaves fill after it: size 32 with
    // fill 1 gives 24 record bytes and eight bytes of 1.
    std::string s(size, char(fill));
    std::memcpy(s.data(), &a, std::min(size, sizeof a));
    return test_user::place(s.data(), s.size());
}

TEST_F(file_attr_t, file_getattr_and_file_setattr_check_their_records)
{
    run([](dirops_test::tree &t) {
        int reg = open_fd(t, "f");
        // Left without fixturize on purpose: operations are replaced per inode, so this file keeps
        // tmpfs's own table and gives the -EOPNOTSUPP case.
        int plain = open_fd(t, "plain");
        fixturize(file_of(reg));
        // The lengths count the terminating zero, so the empty name below is one readable byte and
        // differs from the null name in the table.
        const char *f = static_cast<const char *>(test_user::place("f", 2));
        const char *p = static_cast<const char *>(test_user::place("plain", 6));
        const char *empty = static_cast<const char *>(test_user::place("", 1));
        // The size is judged apart from the content: 4097 bytes fail although the tail is zero,
        // while 32 bytes fail only when the tail is not. Undefined bit 0x4 gives -EINVAL here,
        // unlike the -EOPNOTSUPP of the ioctl.
        struct row {
            const char *what;
            int dfd;
            const char *name;
            file_attr_record rec;
            size_t size;
            unsigned char fill;
            unsigned at_flags;
            long want;
        } rows[] = {
            {"24 bytes", AT_FDCWD, f, arec(FS_XFLAG_NODUMP), 24, 0, 0, 0},
            {"32 bytes with zeros after the record", AT_FDCWD, f, arec(FS_XFLAG_NOATIME), 32, 0, 0, 0},
            {"32 bytes whose last 8 are not zero", AT_FDCWD, f, arec(FS_XFLAG_NODUMP), 32, 1, 0, -E2BIG},
            {"16 bytes", AT_FDCWD, f, arec(0), 16, 0, 0, -EINVAL},
            {"4097 bytes", AT_FDCWD, f, arec(0), 4097, 0, 0, -E2BIG},
            {"an unknown at-flag", AT_FDCWD, f, arec(0), 24, 0, 0x2, -EINVAL},
            {"the upper half of the flags", AT_FDCWD, f, arec(1ull << 32), 24, 0, 0, -EINVAL},
            {"an undefined bit", AT_FDCWD, f, arec(0x4), 24, 0, 0, -EINVAL},
            {"tmpfs has no attribute slots", AT_FDCWD, p, arec(0), 24, 0, 0, -EOPNOTSUPP},
            {"the descriptor itself", reg, empty, arec(FS_XFLAG_SYNC), 24, 0, AT_EMPTY_PATH_OK, 0},
            {"the descriptor itself, without a name", reg, nullptr, arec(FS_XFLAG_APPEND), 24, 0, AT_EMPTY_PATH_OK,
             0},
            {"an empty name without the flag", reg, empty, arec(0), 24, 0, 0, -ENOENT},
            {"a descriptor that is not open", 77, empty, arec(0), 24, 0, AT_EMPTY_PATH_OK, -EBADF},
        };
        for (const row &r : rows) {
            stored(reg) = {};
            fix.fileattr_set_calls = 0;
            void *u = user_attr(r.rec, r.size, r.fill);
            EXPECT_EQ(sc(sys_file_setattr, unsigned(r.dfd), ua(r.name), ua(u), r.size, r.at_flags), r.want) << r.what;
            EXPECT_EQ(fix.fileattr_set_calls, r.want ? 0 : 1) << r.what;
            // Failed rows are covered by the call count above: without a call to the set slot the
            // record stays empty.
            if (r.want == 0)
                EXPECT_EQ(stored(reg).fsx_xflags, u32(r.rec.fa_xflags)) << r.what;
        }
        // getattr: the record, and zeros over a larger one.
        stored(reg) = {};
        stored(reg).fsx_xflags = FS_XFLAG_NODUMP | 0x4;
        stored(reg).fsx_extsize = 12288;
        // 40 bytes are the 24-byte record and 16 bytes of 0xee, which the getter has to turn into
        // the 16 zeros compared below.
        void *u = user_attr(arec(0), 40, 0xee);
        EXPECT_EQ(sc(sys_file_getattr, unsigned(AT_FDCWD), ua(f), ua(u), 40, 0), 0);
        std::string got = test_user::read(u, 40);
        file_attr_record g;
        std::memcpy(&g, got.data(), sizeof g);
        EXPECT_EQ(g.fa_xflags, u64(FS_XFLAG_NODUMP)) << "only defined bits";
        EXPECT_EQ(g.fa_extsize, 12288u);
        EXPECT_EQ(got.substr(24), std::string(16, '\0'));
        EXPECT_EQ(sc(sys_file_getattr, unsigned(AT_FDCWD), ua(p), ua(u), 24, 0), -EOPNOTSUPP);
        // One byte less than the smallest accepted record.
        EXPECT_EQ(sc(sys_file_getattr, unsigned(AT_FDCWD), ua(f), ua(u), 23, 0), -EINVAL);
        EXPECT_EQ(sc(sys_file_getattr, unsigned(AT_FDCWD), ua(f), ua(test_user::unmapped()), 24, 0), -EFAULT);
        unfixturize(file_of(reg));
        close_fd(reg);
        close_fd(plain);
    });
}

// ---- Error reports --------------------------------------------------------------------------------

struct report_seen {
    int hook_calls = 0;
    fserror_event last = {};
    // While set, the hook blocks on this completion, which keeps a report in flight for as long as
    // a test wants.
    completion *gate = nullptr;
    int events = 0;
    int event_error = 0;
    inode *event_inode = nullptr;
};
// Global because the hook receives only the event, with no pointer through which a test could pass
// its own state.
report_seen seen;

void record_report(const fserror_event *e)
{
    // Counted and copied before the wait, so a test can see that the hook was entered while it is
    // still blocked. The copy keeps the inode pointer but takes no reference.
    seen.hook_calls++;
    seen.last = *e;
    if (seen.gate)
        wait_for_completion(seen.gate);
}

int error_event(fsnotify_group *, u32 mask, const void *data, int data_type, inode *, const hashed_name *, u32,
                fsnotify_iter_info *)
{
    // Other events are ignored without an error; the data may be read as an error report only when
    // its type says so.
    if ((mask & FSN_ERROR) && data_type == FSN_DATA_ERROR) {
        auto *r = static_cast<const fs_error_report *>(data);
        seen.events++;
        seen.event_error = r->error;
        seen.event_inode = r->inode;
    }
    return 0;
}
// Matches the plain new in the test; the mark is freed through this callback, not by the test.
void free_mark(fsnotify_mark *m) { delete m; }
constexpr fsnotify_ops error_ops = {error_event, nullptr, nullptr, nullptr, nullptr, free_mark};

// The instance's operations with the recording hook while the scope lives, the report pool
// made once and what was seen cleared.
struct hooked_sb {
    super_block *sb;
    const super_ops *old;
    // One table for all instances of this type, and the super block points into it, so only one
    // scope should be live at a time.
    static inline super_ops ops;
    explicit hooked_sb(super_block *s) : sb(s), old(s->s_op)
    {
        static bool pool = false;
        if (!pool)
            EXPECT_EQ(fserror_init(), 0);
        pool = true;
        // Also drops the gate pointer, which may still name a completion on the stack of an
        // earlier test.
        seen = {};
        // The whole table is copied first so that operations other than the report hook go on
        // working for the mounted instance.
        ops = *old;
        ops.report_error = record_report;
        sb->s_op = &ops;
    }
    ~hooked_sb() { sb->s_op = old; }
};

TEST_F(file_attr_t, error_reports_reach_the_hook_and_the_watchers)
{
    run([](dirops_test::tree &t) {
        hooked_sb hooked(t.a.sb);
        super_block *sb = t.a.sb;
        fsnotify_group *group = fsnotify_alloc_group(&error_ops, 0);
        ASSERT_FALSE(IS_ERR(group));
        auto *mark = new fsnotify_mark;
        fsnotify_init_mark(mark, group);
        mark->mask = FSN_ERROR;
        ASSERT_EQ(fsnotify_add_mark(mark, sb, FSN_OBJ_SB, 0), 0);
        int reg = open_fd(t, "f");
        inode *i = file_of(reg)->f_inode;
        // Taken after the open, so the comparisons below measure only the report's own reference.
        int refs = atomic_read(&i->i_count);
        fserror_report(sb, i, FSERR_BUFFERED_WRITE, 4096, 100, -EIO, GFP_KERNEL);
        EXPECT_EQ(atomic_read(&i->i_count), refs + 1) << "the report holds the inode";
        // A mounted instance holds a count of 1 itself, so one queued report makes 2; after the
        // flush it is 1 again.
        EXPECT_EQ(atomic_read(&sb->s_pending_errors), 2);
        // Delivery happens on the workqueue. Only after this flush may seen be read and the inode
        // reference be expected back.
        flush_workqueue(system_wq);
        EXPECT_EQ(seen.hook_calls, 1);
        EXPECT_EQ(seen.last.inode, i);
        EXPECT_EQ(seen.last.sb, sb);
        EXPECT_EQ(seen.last.pos, 4096);
        EXPECT_EQ(seen.last.len, 100u);
        EXPECT_EQ(seen.last.type, unsigned(FSERR_BUFFERED_WRITE));
        EXPECT_EQ(seen.last.error, -EIO);
        EXPECT_EQ(seen.events, 1);
        EXPECT_EQ(seen.event_error, EIO) << "the positive error number";
        EXPECT_EQ(seen.event_inode, i);
        EXPECT_EQ(atomic_read(&i->i_count), refs);
        EXPECT_EQ(atomic_read(&sb->s_pending_errors), 1);
        // Without an inode.
        fserror_report(sb, nullptr, 7, 0, 0, -EUCLEAN, GFP_KERNEL);
        flush_workqueue(system_wq);
        EXPECT_EQ(seen.hook_calls, 2);
        EXPECT_EQ(seen.last.inode, nullptr);
        EXPECT_EQ(seen.event_error, EUCLEAN);
        // Order matters: the mark is detached from the super block, then the test's own reference
        // is dropped, and the group goes last because the mark belongs to it.
        fsnotify_destroy_mark(mark, group);
        fsnotify_put_mark(mark);
        fsnotify_destroy_group(group);
        close_fd(reg);
    });
}

TEST_F(file_attr_t, reports_after_unmount_began_are_lost_and_unmount_waits_for_those_in_flight)
{
    run([](dirops_test::tree &t) {
        hooked_sb hooked(t.a.sb);
        super_block *sb = t.a.sb;
        int reg = open_fd(t, "f");
        inode *i = file_of(reg)->f_inode;

        // A report in flight holds the unmount until its worker is done.
        completion gate;
        init_completion(&gate);
        seen.gate = &gate;
        fserror_report(sb, i, FSERR_DIRECTIO_READ, 0, 512, -EIO, GFP_KERNEL);
        fs_test::workers ws;
        fs_test::worker &w = ws.spawn();
        // Run on a separate worker because the call blocks until the report is done, and this
        // thread is the one that has to open the gate.
        fs_test::workers::start(w, [sb] { fserror_unmount(sb); });
        fs_test::settle();
        EXPECT_EQ(seen.hook_calls, 1) << "the worker is inside the hook";
        EXPECT_TRUE(w.busy) << "unmount waits for the report";
        complete(&gate);
        fs_test::settle();
        EXPECT_FALSE(w.busy);
        // Unmounting gave up the instance's own count and the worker gave up the report's, which
        // takes the counter from 2 to 0.
        EXPECT_EQ(atomic_read(&sb->s_pending_errors), 0);

        // Reports are refused now: lost, with the messages.
        test_log::clear();
        // The two calls choose the two message forms: without an inode only type and error are
        // logged, with one also the inode number, position and length.
        fserror_report(sb, nullptr, 3, 0, 0, -EIO, GFP_KERNEL);
        fserror_report(sb, i, 2, 0x2000, 0x10, -ENOSPC, GFP_KERNEL);
        flush_workqueue(system_wq);
        // Still the one call from the gated report: a refused report never reaches the hook, and
        // the counter checked below stays at 0.
        EXPECT_EQ(seen.hook_calls, 1);
        std::string log = test_log::text();
        char want[128];
        std::snprintf(want, sizeof want, "%s: lost filesystem error report for type 3 error -5", sb->s_id);
        EXPECT_NE(log.find(want), std::string::npos) << log;
        std::snprintf(want, sizeof want, "%s: lost file I/O error report for ino %llu type 2 pos 0x2000 len 0x10 error -28",
                 sb->s_id, static_cast<unsigned long long>(i->i_ino));
        EXPECT_NE(log.find(want), std::string::npos) << log;
        EXPECT_EQ(log.find("error -28\n"), std::string::npos) << "no newline";
        EXPECT_EQ(atomic_read(&sb->s_pending_errors), 0);
        // The instance's own shutdown counts from 1 again.
        fserror_mount(sb);
        // The counter had to be restarted first, since the instance is still mounted and its
        // regular teardown comes after this body.
        close_fd(reg);
    });
}

} // namespace

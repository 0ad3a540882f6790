// The ioctl call's dispatch: the generic commands as a table of (command, file kind, argument,
// result), the async command and the fasync slot, the block map's capability, range and
// truncation warning, freeze without the capability, unknown commands through the file's own
// slot; and the extent map: counting only, a short array, unsupported request flags, the
// capacity limit, fiemap_prep's range rules and the derived extent flags.
#include "ioctl_env.h"

#include <vorel/capability.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>

#include "../fs/mount_env.h"

using namespace ioctl_test;
using mount_test::all_caps;
using mount_test::as_user;
using mount_test::cap;

namespace {

struct ioctl_t : testing::Test {};

// A file's own ioctl slot: records its calls and answers with a set result.
struct own_slot {
    int calls = 0;
    unsigned last_cmd = 0;
    long result = -ENOIOCTLCMD;
    int fasync_calls = 0;
};
own_slot own;
fasync_struct *own_list = nullptr;
long own_ioctl(struct file *, unsigned cmd, unsigned long)
{
    own.calls++;
    own.last_cmd = cmd;
    return own.result;
}
int own_fasync(int fd, struct file *filp, int on)
{
    own.fasync_calls++;
    return fasync_helper(fd, filp, on, &own_list);
}
constexpr file_ops own_fops = {.ioctl = own_ioctl, .fasync = own_fasync};

// A character-device inode of the tmpfs instance, opened with the recording table.
int chr_fd(dirops_test::tree &t)
{
    inode *i = new_inode(t.a.sb);
    i->i_ino = get_next_ino();
    init_special_inode(i, S_IFCHR | 0600, 0x500001);
    struct file *f = alloc_file_pseudo(i, t.mnt(), "chr", O_RDWR, &own_fops);
    EXPECT_FALSE(IS_ERR(f));
    return splice_test::install(f);
}

TEST_F(ioctl_t, generic_commands_as_a_table)
{
    run([](dirops_test::tree &t) {
        int reg = open_fd(t, "f");
        ASSERT_EQ(write_fd(reg, pattern(100)), 100);
        auto p = splice_test::make_pipe();
        ASSERT_EQ(write_fd(p.wr, "seven b"), 7);
        int chr = chr_fd(t);
        int dir = open_fd(t, ".", O_RDONLY | O_DIRECTORY);
        own = {};
        own.result = 1234;
        struct row {
            const char *what;
            int fd;
            unsigned cmd;
            int in;      // the int argument (when the command takes one)
            loff_t pos;  // the regular file's position first
            long want;
            long out;    // what the command wrote (LONG_MIN: nothing checked)
            int own_calls;
        };
        const long none = -0x7fffffff;
        const row rows[] = {
            {"queued bytes at 30 of 100", reg, IOC_QUEUED_BYTES, 0, 30, 0, 70, 0},
            {"queued bytes at 130 of 100", reg, IOC_QUEUED_BYTES, 0, 130, 0, -30, 0},
            {"queued bytes of a pipe: its own answer", p.rd, IOC_QUEUED_BYTES, 0, 0, 0, 7, 0},
            {"queued bytes of a device: its own ioctl", chr, IOC_QUEUED_BYTES, 0, 0, 1234, none, 1},
            {"disk usage of a device, although it has an ioctl", chr, IOC_DISK_USAGE, 0, 0, -ENOTTY, none, 0},
            {"disk usage of a pipe", p.rd, IOC_DISK_USAGE, 0, 0, -ENOTTY, none, 0},
            {"block size of a regular file", reg, IOC_BLOCK_SIZE, 0, 0, 0, 4096, 0},
            {"block size of a directory", dir, IOC_BLOCK_SIZE, 0, 0, 0, 4096, 0},
            {"block map of a device: its own ioctl", chr, IOC_BLOCK_MAP, 0, 0, 1234, none, 1},
            {"an unknown command: the file's own ioctl", chr, 0x20004242, 0, 0, 1234, none, 1},
            {"an unknown command on a pipe", p.rd, 0x20004242, 0, 0, -ENOTTY, none, 0},
            {"an unknown command on tmpfs, which has no ioctl", reg, 0x20004242, 0, 0, -ENOTTY, none, 0},
            {"extent map without a fiemap slot", reg, IOC_EXTENT_MAP, 0, 0, -EOPNOTSUPP, none, 0},
            {"attribute flags without attribute slots: the own ioctl", chr, IOC_GET_INODE_FLAGS, 0, 0, 1234, none, 1},
            {"attribute flags on tmpfs without slots", reg, IOC_GET_INODE_FLAGS, 0, 0, -ENOTTY, none, 0},
            {"clone on tmpfs", reg, IOC_CLONE, reg, 0, -EOPNOTSUPP, none, 0},
            {"clone from a descriptor that is not open", reg, IOC_CLONE, 999, 0, -EBADF, none, 0},
        };
        for (const row &r : rows) {
            own.calls = 0;
            file_of(reg)->f_pos = r.pos;
            int *u = user_int(r.in);
            unsigned long arg = (r.cmd == IOC_CLONE) ? unsigned(r.in) : ua(u);
            EXPECT_EQ(ioctl_call(r.fd, r.cmd, arg), r.want) << r.what;
            if (r.out != none)
                EXPECT_EQ(read_int(u), r.out) << r.what;
            EXPECT_EQ(own.calls, r.own_calls) << r.what;
        }
        // The device's -ENOIOCTLCMD becomes -ENOTTY.
        own.result = -ENOIOCTLCMD;
        EXPECT_EQ(ioctl_call(chr, 0x20004242, 0), -ENOTTY);
        EXPECT_EQ(own.last_cmd, 0x20004242u);
        // Disk usage of the regular file and the directory: the bytes the inode uses.
        s64 *du = user_rec(s64(-1));
        EXPECT_EQ(ioctl_ptr(reg, IOC_DISK_USAGE, du), 0);
        EXPECT_EQ(read_rec(du), inode_get_bytes(file_of(reg)->f_inode));
        EXPECT_EQ(ioctl_ptr(dir, IOC_DISK_USAGE, du), 0);
        // A descriptor that is not open.
        EXPECT_EQ(ioctl_call(999, IOC_SET_CLOEXEC, 0), -EBADF);
        for (int fd : {reg, chr, dir})
            close_fd(fd);
        splice_test::close_pipe(p);
    });
}

TEST_F(ioctl_t, nonblock_and_close_on_exec_change_what_fcntl_reads)
{
    run([](dirops_test::tree &t) {
        int reg = open_fd(t, "f");
        struct row {
            int value;
            unsigned getfl_bit;
        } rows[] = {{5, O_NONBLOCK}, {0, 0}, {-1, O_NONBLOCK}, {0, 0}};
        for (const row &r : rows) {
            EXPECT_EQ(ioctl_ptr(reg, IOC_SET_NONBLOCK, user_int(r.value)), 0) << r.value;
            EXPECT_EQ(sc(sys_fcntl, unsigned(reg), F_GETFL, 0) & O_NONBLOCK, long(r.getfl_bit)) << r.value;
        }
        // A faulting argument: -EFAULT and no change.
        EXPECT_EQ(ioctl_ptr(reg, IOC_SET_NONBLOCK, test_user::unmapped()), -EFAULT);
        EXPECT_EQ(ioctl_ptr(reg, IOC_SET_ASYNC, test_user::unmapped()), -EFAULT);
        EXPECT_EQ(ioctl_ptr(reg, IOC_QUEUED_BYTES, test_user::unmapped()), -EFAULT);
        EXPECT_EQ(ioctl_call(reg, IOC_BLOCK_SIZE, ~0ul), -EFAULT) << "a kernel address";
        EXPECT_EQ(sc(sys_fcntl, unsigned(reg), F_GETFL, 0) & O_NONBLOCK, 0);
        EXPECT_EQ(ioctl_call(reg, IOC_SET_CLOEXEC, 0), 0);
        EXPECT_EQ(sc(sys_fcntl, unsigned(reg), F_GETFD, 0), FD_CLOEXEC);
        EXPECT_EQ(ioctl_call(reg, IOC_CLEAR_CLOEXEC, 0), 0);
        EXPECT_EQ(sc(sys_fcntl, unsigned(reg), F_GETFD, 0), 0);
        close_fd(reg);
    });
}

TEST_F(ioctl_t, async_calls_the_fasync_slot_only_for_a_change)
{
    run([](dirops_test::tree &t) {
        own = {};
        int chr = chr_fd(t);
        struct file *f = file_of(chr);
        EXPECT_EQ(ioctl_ptr(chr, IOC_SET_ASYNC, user_int(1)), 0);
        EXPECT_EQ(own.fasync_calls, 1);
        EXPECT_TRUE(f->f_flags & O_ASYNC_IO) << "set by the slot's helper";
        // Already on: nothing is called.
        EXPECT_EQ(ioctl_ptr(chr, IOC_SET_ASYNC, user_int(7)), 0);
        EXPECT_EQ(own.fasync_calls, 1);
        EXPECT_EQ(ioctl_ptr(chr, IOC_SET_ASYNC, user_int(0)), 0);
        EXPECT_EQ(own.fasync_calls, 2);
        EXPECT_FALSE(f->f_flags & O_ASYNC_IO);
        // Off already: nothing; a file without the slot: -ENOTTY for a change only.
        EXPECT_EQ(ioctl_ptr(chr, IOC_SET_ASYNC, user_int(0)), 0);
        EXPECT_EQ(own.fasync_calls, 2);
        int reg = open_fd(t, "f");
        EXPECT_EQ(ioctl_ptr(reg, IOC_SET_ASYNC, user_int(0)), 0);
        EXPECT_EQ(ioctl_ptr(reg, IOC_SET_ASYNC, user_int(1)), -ENOTTY);
        close_fd(reg);
        close_fd(chr);
    });
}

// A block map that doubles the block number, or puts it past 2^31 - 1.
sector_t big_bmap(address_space *, sector_t block) { return block == 7 ? 0x80000000ull : block * 2; }
address_space_ops bmap_aops;

TEST_F(ioctl_t, block_map_needs_raw_io_and_refuses_what_an_int_cannot_hold)
{
    run([](dirops_test::tree &t) {
        int reg = open_fd(t, "f");
        inode *i = file_of(reg)->f_inode;
        const address_space_ops *old_aops = i->i_mapping->aops;
        bmap_aops = *old_aops;
        bmap_aops.bmap = big_bmap;
        i->i_mapping->aops = &bmap_aops;
        struct row {
            const char *what;
            kernel_cap_t caps;
            int block;
            long want;
            int out;
        } rows[] = {
            {"without capability 17", all_caps & ~cap(CAP_SYS_RAWIO), 3, -EPERM, 3},
            {"a negative block", all_caps, -1, -EINVAL, -1},
            {"block 3", all_caps, 3, 0, 6},
            {"a result above 2^31 - 1", all_caps, 7, -ERANGE, 0},
        };
        for (const row &r : rows) {
            test_log::clear();
            int *u = user_int(r.block);
            {
                as_user who(0, 0, r.caps);
                EXPECT_EQ(ioctl_ptr(reg, IOC_BLOCK_MAP, u), r.want) << r.what;
            }
            EXPECT_EQ(read_int(u), r.out) << r.what;
            EXPECT_EQ(test_log::text().find("would truncate fibmap result") != std::string::npos, r.want == -ERANGE)
                << r.what << test_log::text();
        }
        i->i_mapping->aops = old_aops;
        // tmpfs has no block map: -EINVAL and 0 written.
        int *u = user_int(3);
        EXPECT_EQ(ioctl_ptr(reg, IOC_BLOCK_MAP, u), -EINVAL);
        EXPECT_EQ(read_int(u), 0);
        close_fd(reg);
    });
}

TEST_F(ioctl_t, freeze_and_thaw_need_the_administration_capability)
{
    run([](dirops_test::tree &t) {
        int reg = open_fd(t, "f");
        {
            as_user who(0, 0, all_caps & ~cap(CAP_SYS_ADMIN));
            EXPECT_EQ(ioctl_call(reg, IOC_FREEZE, 0), -EPERM);
            EXPECT_EQ(ioctl_call(reg, IOC_THAW, 0), -EPERM);
        }
        // tmpfs has neither freeze slot: -EOPNOTSUPP; a thaw of what is not frozen: -EINVAL.
        EXPECT_EQ(ioctl_call(reg, IOC_FREEZE, 0), -EOPNOTSUPP);
        EXPECT_EQ(ioctl_call(reg, IOC_THAW, 0), -EINVAL);
        // With a freeze_fs slot: frozen once for user space, a second freeze refused, the thaw
        // undoes it.
        super_block *sb = t.a.sb;
        const super_ops *old = sb->s_op;
        static super_ops frozen_ops;
        static int freezes, unfreezes;
        freezes = unfreezes = 0;
        frozen_ops = *old;
        frozen_ops.freeze_fs = [](super_block *) { return ++freezes, 0; };
        frozen_ops.unfreeze_fs = [](super_block *) { return ++unfreezes, 0; };
        sb->s_op = &frozen_ops;
        int active = atomic_read(&sb->s_active);
        EXPECT_EQ(ioctl_call(reg, IOC_FREEZE, 0), 0);
        EXPECT_EQ(sb->s_writers.frozen, FROZEN_COMPLETE);
        EXPECT_EQ(atomic_read(&sb->s_active), active + 1) << "a frozen instance is held";
        EXPECT_EQ(ioctl_call(reg, IOC_FREEZE, 0), -EBUSY);
        EXPECT_EQ(ioctl_call(reg, IOC_THAW, 0), 0);
        EXPECT_EQ(ioctl_call(reg, IOC_THAW, 0), -EINVAL);
        EXPECT_EQ(sb->s_writers.frozen, FROZEN_NONE);
        EXPECT_EQ(atomic_read(&sb->s_active), active);
        EXPECT_EQ(freezes, 1);
        EXPECT_EQ(unfreezes, 1);
        sb->s_op = old;
        close_fd(reg);
    });
}

// ---- Extent maps ----------------------------------------------------------------------------------

// The request's fields, then an array of four.
struct request_head {
    u64 fm_start, fm_length;
    u32 fm_flags, fm_mapped_extents, fm_extent_count, fm_reserved;
};
static_assert(sizeof(request_head) == sizeof(extent_map_request));
struct extent_request {
    request_head req;
    extent_map_entry ext[4];
};

extent_request *user_request(u64 start, u64 len, u32 flags, u32 capacity)
{
    extent_request r = {};
    r.req.fm_start = start;
    r.req.fm_length = len;
    r.req.fm_flags = flags;
    r.req.fm_extent_count = capacity;
    r.req.fm_mapped_extents = 0xdead;
    for (auto &e : r.ext)
        e.fe_flags = 0xdead;
    return user_rec(r);
}

TEST_F(ioctl_t, extent_maps_count_fill_and_refuse)
{
    run([](dirops_test::tree &t) {
        int reg = open_fd(t, "f");
        fixturize(file_of(reg));
        struct row {
            const char *what;
            u32 flags, capacity;
            u64 len;
            long want;
            u32 mapped, flags_after;
        } rows[] = {
            {"capacity 0: only the count", 0, 0, 1 << 20, 0, 3, 0},
            {"capacity 1 of three extents", 0, 1, 1 << 20, 0, 1, 0},
            {"capacity 4", EXTENT_MAP_FLAG_SYNC, 4, 1 << 20, 0, 3, EXTENT_MAP_FLAG_SYNC},
            {"request flag 0x4", 0x4, 4, 1 << 20, -EBADR, 0, 0x4},
            {"the attribute fork, not supported here", EXTENT_MAP_FLAG_XATTR | 0x1, 4, 1 << 20, -EBADR, 0,
             EXTENT_MAP_FLAG_XATTR},
            {"length 0", 0, 4, 0, -EINVAL, 0, 0},
            {"capacity 76,695,844", 0, 76695844, 1 << 20, 0, 3, 0},
            {"capacity 76,695,845", 0, 76695845, 1 << 20, -EINVAL, 0xdead, 0},
        };
        for (const row &r : rows) {
            fix.fiemap_calls = 0;
            // The array of the two largest capacities is not all mapped: only three entries are
            // written.
            extent_request *u = user_request(0, r.len, r.flags, r.capacity);
            EXPECT_EQ(ioctl_ptr(reg, IOC_EXTENT_MAP, u), r.want) << r.what;
            extent_request got = read_rec(u);
            EXPECT_EQ(got.req.fm_mapped_extents, r.mapped) << r.what;
            if (r.mapped != 0xdead)
                EXPECT_EQ(got.req.fm_flags, r.flags_after) << r.what;
            EXPECT_EQ(fix.fiemap_calls, r.mapped == 0xdead ? 0 : 1) << r.what;
            u32 stored = (r.capacity && r.want == 0) ? std::min(r.capacity, 3u) : 0;
            for (u32 k = 0; k < 4; k++) {
                if (k < stored) {
                    EXPECT_EQ(got.ext[k].fe_logical, k * 4096ull) << r.what;
                    EXPECT_EQ(got.ext[k].fe_physical, 0x100000 + k * 4096ull) << r.what;
                    EXPECT_EQ(got.ext[k].fe_length, 4096u) << r.what;
                    EXPECT_EQ(got.ext[k].fe_flags, k == 2 ? u32(EXTENT_LAST) : 0u) << r.what;
                    EXPECT_EQ(got.ext[k].fe_reserved64[0] | got.ext[k].fe_reserved[2], 0u) << r.what;
                } else if (k < 4 && r.capacity <= 4) {
                    EXPECT_EQ(got.ext[k].fe_flags, 0xdeadu) << r.what << " entry " << k;
                }
            }
        }
        // A request record that faults.
        EXPECT_EQ(ioctl_ptr(reg, IOC_EXTENT_MAP, test_user::unmapped()), -EFAULT);
        unfixturize(file_of(reg));
        close_fd(reg);
    });
}

TEST_F(ioctl_t, fiemap_prep_clamps_the_range_and_the_entries_carry_derived_flags)
{
    run([](dirops_test::tree &t) {
        int reg = open_fd(t, "f");
        inode *i = file_of(reg)->f_inode;
        u64 max = u64(i->i_sb->s_maxbytes);
        struct row {
            const char *what;
            u64 start, len;
            int want;
            u64 len_after;
        } rows[] = {
            {"inside", 0, 4096, 0, 4096},
            {"a length past the largest size", 4096, ~0ull, 0, max - 4096},
            {"start plus length past it", max - 10, 100, 0, 10},
            {"length 0", 0, 0, -EINVAL, 0},
            {"a start at the largest size", max, 1, -EFBIG, 1},
        };
        for (const row &r : rows) {
            fiemap_extent_info fi = {0, 0, 0, nullptr};
            u64 len = r.len;
            EXPECT_EQ(fiemap_prep(i, &fi, r.start, &len, 0), r.want) << r.what;
            EXPECT_EQ(len, r.len_after) << r.what;
        }
        // Supported flags beyond the two request flags are not taken.
        fiemap_extent_info fi = {0x8 | EXTENT_MAP_FLAG_SYNC, 0, 0, nullptr};
        u64 len = 10;
        EXPECT_EQ(fiemap_prep(i, &fi, 0, &len, ~0u), -EBADR);
        EXPECT_EQ(fi.fi_flags, 0x8u);

        // The derived flags, each entry written as the table says.
        struct flag_row {
            u32 in, out;
        } flag_rows[] = {
            {EXTENT_DELALLOC, EXTENT_DELALLOC | EXTENT_UNKNOWN},
            {EXTENT_DATA_ENCRYPTED, EXTENT_DATA_ENCRYPTED | EXTENT_ENCODED},
            {EXTENT_DATA_INLINE, EXTENT_DATA_INLINE | EXTENT_NOT_ALIGNED},
            {EXTENT_DATA_TAIL, EXTENT_DATA_TAIL | EXTENT_NOT_ALIGNED},
            {EXTENT_UNWRITTEN, EXTENT_UNWRITTEN},
        };
        auto *arr = static_cast<extent_map_entry *>(test_user::place(nullptr, 5 * sizeof(extent_map_entry)));
        fiemap_extent_info out = {0, 0, 6, arr};
        int k = 0;
        for (const flag_row &r : flag_rows) {
            EXPECT_EQ(fiemap_fill_next_extent(&out, u64(k) * 512, 0, 512, r.in), 0) << r.in;
            k++;
        }
        EXPECT_EQ(out.fi_extents_mapped, 5u);
        for (int j = 0; j < 5; j++)
            EXPECT_EQ(read_rec(arr + j).fe_flags, flag_rows[j].out) << j;
        // The array full: 1 without writing; the last extent: 1 after writing.
        fiemap_extent_info full = {0, 1, 1, arr};
        EXPECT_EQ(fiemap_fill_next_extent(&full, 0, 0, 1, 0), 1);
        EXPECT_EQ(full.fi_extents_mapped, 1u);
        fiemap_extent_info last = {0, 0, 3, arr};
        EXPECT_EQ(fiemap_fill_next_extent(&last, 0, 0, 1, EXTENT_LAST), 1);
        // Counting only: 1 at the last extent.
        fiemap_extent_info count = {0, 0, 0, nullptr};
        EXPECT_EQ(fiemap_fill_next_extent(&count, 0, 0, 1, 0), 0);
        EXPECT_EQ(fiemap_fill_next_extent(&count, 0, 0, 1, EXTENT_LAST), 1);
        EXPECT_EQ(count.fi_extents_mapped, 2u);
        // An array that faults.
        fiemap_extent_info bad = {0, 0, 2, static_cast<extent_map_entry *>(test_user::unmapped())};
        EXPECT_EQ(fiemap_fill_next_extent(&bad, 0, 0, 1, 0), -EFAULT);
        EXPECT_EQ(bad.fi_extents_mapped, 0u);
        close_fd(reg);
    });
}

} // namespace

namespace {

space_reservation sres(s16 whence, s64 start, s64 len)
{
    space_reservation s = {};
    s.l_whence = whence;
    s.l_start = start;
    s.l_len = len;
    s.l_type = 77;
    s.l_pid = 1234;
    return s;
}

TEST_F(ioctl_t, space_reservation_uuid_and_sysfs_path)
{
    run([](dirops_test::tree &t) {
        int reg = open_fd(t, "f");
        int ro = open_fd(t, "f", O_RDONLY);
        ASSERT_EQ(write_fd(reg, pattern(100)), 100);
        file_of(reg)->f_pos = 4096;
        struct row {
            const char *what;
            int fd;
            unsigned cmd;
            space_reservation sr;
            long want;
        } rows[] = {
            {"reserve from the start", reg, IOC_RESERVE_SPACE, sres(0, 0, 8192), 0},
            {"reserve from the position", reg, IOC_RESERVE_SPACE64, sres(1, -4096, 4096), 0},
            {"reserve from the end", reg, IOC_RESERVE_SPACE, sres(2, -100, 100), 0},
            {"a whence of 3", reg, IOC_RESERVE_SPACE, sres(3, 0, 4096), -EINVAL},
            {"a start before the file", reg, IOC_RESERVE_SPACE, sres(2, -200, 100), -EINVAL},
            {"punch a hole", reg, IOC_UNRESERVE_SPACE, sres(0, 0, 4096), 0},
            {"on a file opened for reading", ro, IOC_RESERVE_SPACE, sres(0, 0, 4096), -EBADF},
        };
        for (const row &r : rows)
            EXPECT_EQ(ioctl_ptr(r.fd, r.cmd, user_rec(r.sr)), r.want) << r.what;
        EXPECT_EQ(i_size_read(file_of(reg)->f_inode), 100) << "the size is kept";
        EXPECT_EQ(ioctl_ptr(reg, IOC_RESERVE_SPACE, test_user::unmapped()), -EFAULT);

        // The instance's UUID and sysfs name, when it has them.
        super_block *sb = t.a.sb;
        u8 old_uuid[16], old_len = sb->s_uuid_len;
        std::memcpy(old_uuid, sb->s_uuid, 16);
        sb->s_uuid_len = 0;
        EXPECT_EQ(ioctl_ptr(reg, IOC_GET_FS_UUID, user_rec(fs_uuid_record{})), -ENOTTY);
        sb->s_uuid_len = 4;
        std::memcpy(sb->s_uuid, "\x01\x02\x03\x04", 4);
        fs_uuid_record pre;
        std::memset(&pre, 0xee, sizeof pre);
        fs_uuid_record *u = user_rec(pre);
        EXPECT_EQ(ioctl_ptr(reg, IOC_GET_FS_UUID, u), 0);
        fs_uuid_record got = read_rec(u);
        EXPECT_EQ(got.len, 4);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(got.uuid), 16), std::string("\x01\x02\x03\x04", 4) + std::string(12, '\0'));
        sb->s_uuid_len = old_len;
        std::memcpy(sb->s_uuid, old_uuid, 16);
        EXPECT_EQ(ioctl_ptr(reg, IOC_GET_FS_SYSFS_PATH, user_rec(fs_sysfs_path_record{})), -ENOTTY);
        std::strcpy(sb->s_sysfs_name, "vol0");
        fs_sysfs_path_record *p = user_rec(fs_sysfs_path_record{});
        EXPECT_EQ(ioctl_ptr(reg, IOC_GET_FS_SYSFS_PATH, p), 0);
        fs_sysfs_path_record gp = read_rec(p);
        std::string want = std::string(sb->s_type->name) + "/vol0";
        EXPECT_EQ(gp.len, want.size());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(gp.name)), want);
        sb->s_sysfs_name[0] = 0;
        close_fd(ro);
        close_fd(reg);
    });
}

} // namespace

// The ioctl commands of ext4 files and the attribute flags, on volumes made by mke2fs on a memory
// disk: state bits, generation, checkpoint and shut-down requests, attribute-flag masks and
// rules, trim range checks, the block-map/extent migration both ways and the extent exchange
// of online defragmentation; the volumes are checked afterwards by e2fsck -fn and debugfs.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/fileattr.h>
#include <vorel/ioctl.h>
#include <vorel/pagemap.h>
#include <vorel/writeback.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/fiemap.h>

#include <tests/shared/user_memory.h>

#include "ext4_env.h"
#include "../mount_env.h"

using namespace vorel;
using namespace ext4_test;
using fs_test::has;
namespace ei = ext4_images;

namespace {

struct ext4_ioctls : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// Command numbers as user programs spell them.
constexpr unsigned IOC_MIGRATE = 0x20006609;
constexpr unsigned IOC_GETVERSION = 0x40046603;
constexpr unsigned IOC_SETVERSION = 0x80046604;
constexpr unsigned IOC_GETSTATE = 0x80046629;
constexpr unsigned IOC_CHECKPOINT = 0x8004662B;
constexpr unsigned IOC_SHUTDOWN = 0x4004587D;
constexpr unsigned IOC_FITRIM = 0xC0185879;
constexpr unsigned IOC_MOVE_EXT = 0xC028660F;
constexpr unsigned IOC_PRECACHE = 0x20006612;
constexpr unsigned IOC_CLEAR_ES = 0x20006628;
constexpr unsigned IOC_ALLOC_DA = 0x2000660C;
constexpr unsigned IOC_GET_ES_CACHE = 0xC020662A;

struct move_record {
    uint32_t reserved;
    uint32_t donor_fd;
    uint64_t orig_start;
    uint64_t donor_start;
    uint64_t len;
    uint64_t moved_len;
};
static_assert(sizeof(move_record) == 40);
struct trim_record {
    uint64_t start, len, minlen;
};

// A volume from files the test gives (name → bytes; a size larger than the bytes leaves a hole
// at the end), with a shell command run on the image after mke2fs (for tune2fs) when given.
struct test_volume {
    std::string dir, image;
    std::map<std::string, std::vector<uint8_t>> files;
    std::map<std::string, unsigned> ino;
    std::vector<uint8_t> bytes;
};

// Data runs of a source file: (byte offset, length); the rest of the size is a hole.
struct source_file {
    std::string name;
    std::vector<std::pair<uint64_t, size_t>> runs;
    uint64_t size;
};

test_volume build_volume(unsigned size_kib, const std::string &options, const std::vector<source_file> &src_files,
                         const std::string &after = "", const std::string &extra_src = "")
{
    test_volume v;
    v.dir = ei::temp_dir();
    std::string src = v.dir + "/src";
    EXPECT_EQ(system(("mkdir -p " + src).c_str()), 0);
    unsigned seed = 11;
    for (const source_file &f : src_files) {
        std::vector<uint8_t> model(f.size, 0);
        EXPECT_TRUE(ei::write_file(src + "/" + f.name, 0, "", 0));
        for (auto [off, len] : f.runs) {
            std::vector<uint8_t> d = pattern(len, seed++);
            EXPECT_TRUE(ei::write_file(src + "/" + f.name, off, d.data(), d.size()));
            std::memcpy(model.data() + off, d.data(), len);
        }
        EXPECT_EQ(truncate((src + "/" + f.name).c_str(), off_t(f.size)), 0);
        v.files[f.name] = model;
    }
    if (!extra_src.empty())
        EXPECT_EQ(system(("cd " + src + " && " + extra_src).c_str()), 0);
    v.image = ei::make_volume(v.dir + "/vol.img", size_kib, options, src);
    EXPECT_NE(v.image, "");
    if (!after.empty())
        EXPECT_EQ(system((after + " " + v.image + " >/dev/null 2>&1").c_str()), 0) << after;
    for (const source_file &f : src_files)
        v.ino[f.name] = ei::inode_of(v.image, "/" + f.name);
    v.bytes = ei::read_file(v.image);
    return v;
}

// Runs fn on a read-write mount; the image after the unmount.
template <typename F> std::string with_mount(test_volume &v, F fn, const std::vector<std::string> &opts = {})
{
    std::string img;
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", opts, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        fn(m, disk);
        unmount_volume(m);
        std::vector<uint8_t> b = disk.bytes();
        img = v.dir + "/after.img";
        EXPECT_TRUE(ei::write_file(img, 0, b.data(), b.size()));
    });
    return img;
}

long ioc(open_inode &o, unsigned cmd, void *arg) { return vfs_ioctl(o.f, cmd, reinterpret_cast<unsigned long>(arg)); }

// A u32 in user memory, and its value afterwards.
struct user_u32 {
    void *p;
    explicit user_u32(uint32_t v = 0) : p(test_user::place(&v, sizeof v)) {}
    uint32_t get() const
    {
        std::string s = test_user::read(p, 4);
        uint32_t v;
        std::memcpy(&v, s.data(), 4);
        return v;
    }
};

template <typename T> T read_back(void *p)
{
    std::string s = test_user::read(p, sizeof(T));
    T v;
    std::memcpy(&v, s.data(), sizeof v);
    return v;
}

// A new regular file in the root directory, opened for reading and writing.
struct new_file {
    dentry *d = nullptr;
    open_inode *o = nullptr;
    new_file(ext4_mount &m, const char *name)
    {
        inode *dir = d_inode(m.sb()->s_root);
        d = d_alloc_name(m.sb()->s_root, name);
        inode_lock(dir);
        int err = dir->i_op->create(&nop_mnt_idmap, dir, d, S_IFREG | 0644, true);
        inode_unlock(dir);
        EXPECT_EQ(err, 0);
        o = new open_inode(m, unsigned(d_inode(d)->i_ino), O_RDWR);
    }
    ~new_file()
    {
        delete o;
        dput(d);
    }
};

// The flag word through the attribute ioctls.
uint32_t getflags(open_inode &o)
{
    user_u32 u;
    EXPECT_EQ(ioctl_getflags(o.f, static_cast<unsigned *>(u.p)), 0);
    return u.get();
}
int setflags(open_inode &o, uint32_t flags)
{
    user_u32 u(flags);
    return ioctl_setflags(o.f, static_cast<unsigned *>(u.p));
}

const char *journal_options = "-t ext4 -b 4096 -O 64bit,metadata_csum,flex_bg,has_journal";
const char *nojournal_options = "-t ext4 -b 4096 -O 64bit,^metadata_csum,flex_bg,^has_journal";

TEST_F(ext4_ioctls, state_generation_checkpoint_flags_and_bad_input_on_a_journalled_volume)
{
    std::vector<std::pair<uint64_t, size_t>> every_other;
    for (unsigned i = 0; i < 8; i++)
        every_other.push_back({2 * i * 4096, 4096});
    test_volume v = build_volume(16384, journal_options,
                                 {{"data", {{0, 3 * 4096}}, 3 * 4096}, {"frag", every_other, 15 * 4096}});
    std::string img = with_mount(v, [&](ext4_mount &m, image_disk &disk) {
        {
            // A new inode is new until its slot is written.
            new_file nf(m, "fresh");
            // A created inode's slot is written before the creation returns: not new any more,
            // but with its new directory entry.
            user_u32 st;
            EXPECT_EQ(ioc(*nf.o, IOC_GETSTATE, st.p), 0);
            EXPECT_EQ(st.get(), 0x4u);
        }
        open_inode o(m, v.ino["data"], O_RDWR);
        ASSERT_EQ(o.err, 0);
        {
            user_u32 gen;
            EXPECT_EQ(ioc(o, IOC_GETVERSION, gen.p), 0);
            EXPECT_EQ(gen.get(), o.f->f_inode->i_generation);
            test_log::clear();
            user_u32 ngen(12345);
            EXPECT_EQ(ioc(o, IOC_SETVERSION, ngen.p), -ENOTTY);
            EXPECT_TRUE(has(test_log::plain(), "Setting inode version is not supported with metadata_csum enabled."))
                << test_log::plain();
            EXPECT_EQ(o.f->f_inode->i_generation, gen.get());
        }
        {
            // Checkpoint flags: discard with zero-out and unknown bits are refused; a dry run
            // flushes nothing.
            user_u32 f3(3), f4(4), f8(8), f2(2);
            EXPECT_EQ(ioc(o, IOC_CHECKPOINT, f3.p), -EINVAL);
            EXPECT_EQ(ioc(o, IOC_CHECKPOINT, f8.p), -EINVAL);
            size_t writes = disk.writes();
            EXPECT_EQ(ioc(o, IOC_CHECKPOINT, f4.p), 0);
            EXPECT_EQ(disk.writes(), writes);
            // Zeroing the log works without discard support.
            EXPECT_EQ(ioc(o, IOC_CHECKPOINT, f2.p), 0);
            EXPECT_GT(disk.writes(), writes);
        }
        {
            // Bad input: an unknown command, a bad pointer, encryption and verity numbers.
            user_u32 u;
            EXPECT_EQ(ioc(o, 0x20006663, u.p), -ENOTTY);
            EXPECT_EQ(ioc(o, IOC_GETVERSION, test_user::unmapped()), -EFAULT);
            EXPECT_EQ(ioc(o, IOC_GETSTATE, test_user::unmapped()), -EFAULT);
            EXPECT_EQ(ioc(o, IOC_CHECKPOINT, test_user::unmapped()), -EFAULT);
            for (unsigned cmd : {0x400C6613u, 0x4010661Bu, 0x800C6615u, 0x80106614u, 0xC0096616u, 0xC0506617u,
                                 0xC0406618u, 0xC0406619u, 0xC080661Au, 0x80806685u, 0xC0046686u, 0xC0286687u})
                EXPECT_EQ(ioc(o, cmd, u.p), -EOPNOTSUPP) << std::hex << cmd;
        }
        {
            // Trim: no discard on the device, then the range checks with discard limits given.
            trim_record r = {0, ~0ull, 0};
            void *up = test_user::place(&r, sizeof r);
            EXPECT_EQ(ioc(o, IOC_FITRIM, up), -EOPNOTSUPP);
            queue_limits &lim = m.sb()->s_bdev->bd_queue->limits;
            u32 saved = lim.max_discard_sectors;
            lim.max_discard_sectors = 8;
            trim_record past = {uint64_t(4096) * 4096 * 10, 1 << 20, 0};
            EXPECT_EQ(ioc(o, IOC_FITRIM, test_user::place(&past, sizeof past)), -EINVAL);
            trim_record huge_min = {0, ~0ull, uint64_t(1) << 40};
            EXPECT_EQ(ioc(o, IOC_FITRIM, test_user::place(&huge_min, sizeof huge_min)), -EINVAL);
            trim_record short_range = {0, 100, 0};
            EXPECT_EQ(ioc(o, IOC_FITRIM, test_user::place(&short_range, sizeof short_range)), -EINVAL);
            EXPECT_EQ(ioc(o, IOC_FITRIM, test_user::unmapped()), -EFAULT);
            lim.max_discard_sectors = saved;
        }
        {
            // The cache report of a file with a tree below its root (eight extents): nothing
            // while block 0 is not cached; with the cache flag the tree is read first and the
            // extents and the holes between them are reported, the last one marked.
            struct report {
                uint64_t start, len;
                uint32_t flags, mapped, count, reserved;
                extent_map_entry ext[20];
            };
            open_inode fr(m, v.ino["frag"], O_RDONLY);
            ASSERT_EQ(ext_depth(fr.f->f_inode), 1);
            EXPECT_EQ(ioc(fr, IOC_CLEAR_ES, nullptr), 0);
            report rq = {0, 15 * 4096, 0, 0, 20, 0, {}};
            void *up = test_user::place(&rq, sizeof rq);
            EXPECT_EQ(ioc(fr, IOC_GET_ES_CACHE, up), 0);
            EXPECT_EQ(read_back<report>(up).mapped, 0u);
            user_u32 st;
            EXPECT_EQ(ioc(fr, IOC_GETSTATE, st.p), 0);
            EXPECT_EQ(st.get() & 0x1, 0u);
            rq.flags = 0x4;
            up = test_user::place(&rq, sizeof rq);
            EXPECT_EQ(ioc(fr, IOC_GET_ES_CACHE, up), 0);
            report got = read_back<report>(up);
            ASSERT_EQ(got.mapped, 15u);
            for (unsigned k = 0; k < 15; k++) {
                EXPECT_EQ(got.ext[k].fe_logical, k * 4096u) << k;
                EXPECT_EQ(got.ext[k].fe_length, 4096u) << k;
                EXPECT_EQ(got.ext[k].fe_flags & 0x08000000u, k % 2 ? 0x08000000u : 0u) << k;
                EXPECT_EQ(got.ext[k].fe_flags & EXTENT_LAST, k == 14 ? unsigned(EXTENT_LAST) : 0u) << k;
            }
            EXPECT_EQ(got.flags, 0u);
            EXPECT_EQ(ioc(fr, IOC_GETSTATE, st.p), 0);
            EXPECT_EQ(st.get() & 0x1, 0x1u);
            rq.count = EXTENT_MAP_MAX_EXTENTS + 1;
            EXPECT_EQ(ioc(fr, IOC_GET_ES_CACHE, test_user::place(&rq, sizeof rq)), -EINVAL);
            EXPECT_EQ(ioc(fr, IOC_GET_ES_CACHE, test_user::unmapped()), -EFAULT);
        }
        {
            // Journalled data switched on and off for the file (CAP_SYS_RESOURCE held).
            uint32_t f = getflags(o);
            EXPECT_EQ(setflags(o, f | EXT4_JOURNAL_DATA_FL), 0);
            EXPECT_EQ(getflags(o), f | EXT4_JOURNAL_DATA_FL);
            EXPECT_EQ(setflags(o, f), 0);
            EXPECT_EQ(getflags(o), f);
        }
        {
            // Precache and cache clearing, and the delayed-allocation flush.
            EXPECT_EQ(ioc(o, IOC_PRECACHE, nullptr), 0);
            EXPECT_EQ(ioc(o, IOC_CLEAR_ES, nullptr), 0);
            EXPECT_EQ(EXT4_I(o.f->f_inode)->i_es_all_nr, 0u);
            std::vector<uint8_t> d = pattern(4096, 99);
            EXPECT_EQ(write_at(o.f, 3 * 4096, d), 4096);
            host_write(v.files["data"], 3 * 4096, d);
            EXPECT_GT(EXT4_I(o.f->f_inode)->i_reserved_data_blocks, 0u);
            EXPECT_EQ(ioc(o, IOC_ALLOC_DA, nullptr), 0);
            EXPECT_EQ(filemap_fdatawait_range(o.f->f_inode->i_mapping, 0, LLONG_MAX), 0);
            EXPECT_EQ(EXT4_I(o.f->f_inode)->i_reserved_data_blocks, 0u);
        }
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
}

TEST_F(ext4_ioctls, shutdown_modes_and_checkpoint_without_a_journal)
{
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        test_volume v = build_volume(8192, journal_options, {{"f", {{0, 4096}}, 4096}});
        with_mount(v, [&](ext4_mount &m, image_disk &) {
            open_inode o(m, v.ino["f"], O_RDWR);
            user_u32 bad(3);
            user_u32 md{uint32_t(mode)};
            EXPECT_EQ(ioc(o, IOC_SHUTDOWN, bad.p), -EINVAL);
            {
                mount_test::as_user u(make_kuid(&init_user_ns, 1000), make_kgid(&init_user_ns, 1000));
                EXPECT_EQ(ioc(o, IOC_SHUTDOWN, md.p), -EPERM);
            }
            test_log::clear();
            EXPECT_EQ(ioc(o, IOC_SHUTDOWN, md.p), 0);
            EXPECT_TRUE(has(test_log::plain(), "shut down requested (" + std::to_string(mode) + ")"))
                << test_log::plain();
            EXPECT_TRUE(test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(m.sb())->s_ext4_flags));
            if (mode != 0)
                EXPECT_TRUE(is_journal_aborted(EXT4_SB(m.sb())->s_journal));
            // A second request is answered silently.
            test_log::clear();
            EXPECT_EQ(ioc(o, IOC_SHUTDOWN, md.p), 0);
            EXPECT_FALSE(has(test_log::plain(), "shut down requested")) << test_log::plain();
            EXPECT_EQ(write_at(o.f, 0, pattern(10, 1)), -EIO);
        });
    }
    test_volume v = build_volume(8192, nojournal_options, {{"f", {{0, 4096}}, 4096}});
    with_mount(v, [&](ext4_mount &m, image_disk &) {
        open_inode o(m, v.ino["f"], O_RDONLY);
        user_u32 f0(0);
        EXPECT_EQ(ioc(o, IOC_CHECKPOINT, f0.p), -ENODEV);
        {
            mount_test::as_user u(make_kuid(&init_user_ns, 1000), make_kgid(&init_user_ns, 1000));
            EXPECT_EQ(ioc(o, IOC_CHECKPOINT, f0.p), -EPERM);
        }
    });
}

TEST_F(ext4_ioctls, attribute_flags_follow_the_masks_and_rules)
{
    test_volume v = build_volume(8192, nojournal_options, {{"f", {{0, 8192}}, 8192}, {"g", {{0, 100}}, 100}},
                                 "", "mkdir d && ln -s f l");
    unsigned dino = ei::inode_of(v.image, "/d");
    std::string img = with_mount(v, [&](ext4_mount &m, image_disk &) {
        open_inode o(m, v.ino["f"], O_RDWR);
        uint32_t flags = getflags(o);
        EXPECT_EQ(flags & EXT4_EXTENTS_FL, EXT4_EXTENTS_FL);
        // Modifiable flags change; a visible one users cannot change (the index flag) is
        // kept as it was; one outside the visible mask is refused.
        EXPECT_EQ(setflags(o, flags | EXT4_NODUMP_FL | EXT4_NOATIME_FL | EXT4_INDEX_FL), 0);
        EXPECT_EQ(getflags(o), flags | EXT4_NODUMP_FL | EXT4_NOATIME_FL);
        EXPECT_TRUE(o.f->f_inode->i_flags & INF_NOATIME);
        EXPECT_EQ(setflags(o, flags | 0x2000), -EOPNOTSUPP);
        // Directory-only flags on a regular file.
        EXPECT_EQ(setflags(o, flags | EXT4_DIRSYNC_FL), -EOPNOTSUPP);
        EXPECT_EQ(setflags(o, flags | EXT4_TOPDIR_FL), -EOPNOTSUPP);
        // Journalled data needs CAP_SYS_RESOURCE.
        {
            mount_test::as_user u(make_kuid(&init_user_ns, 0), make_kgid(&init_user_ns, 0),
                                  mount_test::cap(CAP_FOWNER) | mount_test::cap(CAP_IMMUTABLE));
            EXPECT_EQ(setflags(o, getflags(o) | EXT4_JOURNAL_DATA_FL), -EPERM);
        }
        // An unprivileged owner may not make the file immutable.
        {
            mount_test::as_user u(o.f->f_inode->i_uid, o.f->f_inode->i_gid);
            EXPECT_EQ(setflags(o, getflags(o) | EXT4_IMMUTABLE_FL), -EPERM);
            EXPECT_EQ(setflags(o, getflags(o) & ~EXT4_NODUMP_FL), 0);
            EXPECT_EQ(setflags(o, getflags(o) | EXT4_NODUMP_FL), 0);
        }
        // Immutable: writes and other flag changes refused; append-only: truncation refused.
        uint32_t base = getflags(o);
        EXPECT_EQ(setflags(o, base | EXT4_IMMUTABLE_FL), 0);
        EXPECT_EQ(write_at(o.f, 0, pattern(10, 3)), -EPERM);
        EXPECT_EQ(setflags(o, base | EXT4_IMMUTABLE_FL | EXT4_SYNC_FL), -EPERM);
        EXPECT_EQ(setflags(o, base), 0);
        EXPECT_EQ(setflags(o, base | EXT4_APPEND_FL), 0);
        EXPECT_EQ(do_ftruncate(o.f, 0, 1), -EPERM);
        EXPECT_EQ(setflags(o, base), 0);
        EXPECT_EQ(setflags(o, base | EXT4_SYNC_FL), 0);
        // A directory takes the directory flags; other inodes only nodump and noatime.
        open_inode d(m, dino, O_RDONLY);
        uint32_t dflags = getflags(d);
        EXPECT_EQ(setflags(d, dflags | EXT4_DIRSYNC_FL | EXT4_TOPDIR_FL), 0);
        EXPECT_EQ(getflags(d), dflags | EXT4_DIRSYNC_FL | EXT4_TOPDIR_FL);
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    std::string st = ei::command_output("debugfs -R 'stat /f' " + img);
    EXPECT_TRUE(has(st, "Flags: 0x800c8")) << st;
    std::string dst = ei::command_output("debugfs -R 'stat /d' " + img);
    EXPECT_TRUE(has(dst, "Flags: 0xb0000") || has(dst, "Flags: 0xb1000")) << dst;
}

// ---- Migration ------------------------------------------------------------------------------

const char *blockmap_options = "-t ext4 -b 1024 -O ^metadata_csum,^extents,^64bit,^has_journal,^flex_bg";

// The extents a block map becomes: debugfs "bmap" of every logical block, merged into runs
// contiguous in both numbers (holes left out).
std::vector<std::pair<uint64_t, uint64_t>> expected_runs(const std::string &dir, const std::string &image,
                                                         const std::string &name, unsigned nblocks)
{
    std::string script = dir + "/bmap." + name;
    std::string cmds;
    for (unsigned l = 0; l < nblocks; l++)
        cmds += "bmap /" + name + " " + std::to_string(l) + "\n";
    EXPECT_EQ(system(("printf '" + cmds + "' > " + script).c_str()), 0);
    std::string out = ei::command_output("debugfs -f " + script + " " + image + " 2>/dev/null");
    std::vector<uint64_t> phys;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? out.size() : nl + 1;
        if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])))
            phys.push_back(strtoull(line.c_str(), nullptr, 10));
    }
    EXPECT_EQ(phys.size(), nblocks) << out;
    std::vector<std::pair<uint64_t, uint64_t>> runs; // (logical start, length)
    for (unsigned l = 0; l < phys.size(); l++) {
        if (!phys[l])
            continue;
        if (!runs.empty() && runs.back().first + runs.back().second == l && phys[l - 1] + 1 == phys[l])
            runs.back().second++;
        else
            runs.push_back({l, 1});
    }
    return runs;
}

// Rewrites a block-mapped file whose single-indirect block sits between its data blocks 11 and
// 12 (as mke2fs places it) so that the data runs on without a gap: the data from block 12 on
// moves down one block, the indirect block goes to a free block elsewhere.  e2fsck checks it.
void close_indirect_gap(const std::string &image, const std::string &name, unsigned block)
{
    std::string st = ei::command_output("debugfs -R 'stat /" + name + "' " + image + " 2>/dev/null");
    unsigned long a, b, ind, l1, l2, c, d;
    size_t at = st.find("(0-11):");
    ASSERT_NE(at, std::string::npos) << st;
    ASSERT_EQ(sscanf(st.c_str() + at, "(0-11):%lu-%lu, (IND):%lu, (%lu-%lu):%lu-%lu", &a, &b, &ind, &l1, &l2, &c, &d), 7)
        << st;
    ASSERT_EQ(ind, b + 1);
    ASSERT_EQ(c, ind + 1);
    unsigned long n = d - c + 1;
    std::string ffb = ei::command_output("debugfs -R 'ffb 1 " + std::to_string(d + 1000) + "' " + image + " 2>/dev/null");
    unsigned long spare = strtoul(ffb.c_str() + ffb.find(':') + 1, nullptr, 10);
    ASSERT_GT(spare, d);
    std::vector<uint8_t> img = ei::read_file(image);
    std::memmove(img.data() + ind * block, img.data() + c * block, n * block);
    std::vector<uint8_t> map(block, 0);
    for (unsigned long i = 0; i < n; i++)
        ei::put_le32(map, i * 4, uint32_t(ind + i));
    std::memcpy(img.data() + spare * block, map.data(), block);
    ASSERT_TRUE(ei::write_file(image, 0, img.data(), img.size()));
    std::string script = image + ".gap";
    ASSERT_EQ(system(("printf 'sif /" + name + " block[IND] " + std::to_string(spare) + "\\nsetb " +
                      std::to_string(spare) + "\\nfreeb " + std::to_string(d) + "\\n' > " + script)
                         .c_str()),
              0);
    ei::command_output("debugfs -w -f " + script + " " + image + " 2>&1");
    ASSERT_TRUE(ei::e2fsck_clean(image)) << ei::command_output("e2fsck -fn " + image + " 2>&1");
}

void expect_runs(inode *i, const std::vector<std::pair<uint64_t, uint64_t>> &want)
{
    std::vector<extent_shape> shape;
    for (auto [l, n] : want)
        shape.push_back({u32(l), unsigned(n), false});
    expect_shape(i, shape);
}

TEST_F(ext4_ioctls, block_maps_become_extents_and_small_extent_files_become_block_maps)
{
    constexpr size_t B = 1024;
    std::vector<source_file> tree = {
        {"run", {{0, 200 * B}}, 200 * B},                      // direct slots and a contiguous indirect run
        {"holey", {{0, 4 * B}, {20 * B, 30 * B}}, 50 * B},     // blocks 0-3 and 20-49
        {"empty", {}, 0},
        {"long", {{0, 300 * B}}, 300 * B},                     // into the double-indirect tree
    };
    test_volume v = build_volume(8192, blockmap_options, tree, "tune2fs -O extent",
                                 "ln -s run fastlink");
    unsigned link_ino = ei::inode_of(v.image, "/fastlink");
    close_indirect_gap(v.image, "run", B);
    v.bytes = ei::read_file(v.image);
    auto run_runs = expected_runs(v.dir, v.image, "run", 200);
    auto holey_runs = expected_runs(v.dir, v.image, "holey", 50);
    auto long_runs = expected_runs(v.dir, v.image, "long", 300);
    // Blocks 0-11 and the single-indirect run continue each other: one run of 200.
    ASSERT_EQ(run_runs, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 200}}));
    ASSERT_EQ(holey_runs.size(), 2u);
    EXPECT_EQ(holey_runs[0], (std::pair<uint64_t, uint64_t>{0, 4}));
    EXPECT_EQ(holey_runs[1], (std::pair<uint64_t, uint64_t>{20, 30}));
    std::string img = with_mount(v, [&](ext4_mount &m, image_disk &) {
        for (const char *name : {"run", "holey", "empty", "long"}) {
            SCOPED_TRACE(name);
            open_inode o(m, v.ino[name], O_RDWR);
            ASSERT_EQ(o.err, 0);
            EXPECT_FALSE(EXT4_I(o.f->f_inode)->i_flags & EXT4_EXTENTS_FL);
            EXPECT_EQ(ioc(o, IOC_MIGRATE, nullptr), 0);
            EXPECT_TRUE(EXT4_I(o.f->f_inode)->i_flags & EXT4_EXTENTS_FL);
            // Already extents: not applicable.
            EXPECT_EQ(ioc(o, IOC_MIGRATE, nullptr), -EINVAL);
        }
        {
            open_inode o(m, v.ino["run"], O_RDONLY);
            expect_runs(o.f->f_inode, run_runs);
            open_inode h(m, v.ino["holey"], O_RDONLY);
            expect_runs(h.f->f_inode, holey_runs);
            open_inode l(m, v.ino["long"], O_RDONLY);
            if (ext_depth(l.f->f_inode) == 0)
                expect_runs(l.f->f_inode, long_runs);
            open_inode e(m, v.ino["empty"], O_RDONLY);
            expect_shape(e.f->f_inode, {});
            std::vector<uint8_t> got;
            EXPECT_EQ(o.read_all(5000, &got), 0);
            EXPECT_TRUE(got == v.files["run"]);
        }
        {
            // A fast symbolic link has nothing to convert.
            inode *li = ext4_iget(m.sb(), link_ino, EXT4_IGET_NORMAL);
            ASSERT_FALSE(IS_ERR(li));
            EXPECT_EQ(ext4_ext_migrate(li), 0);
            EXPECT_FALSE(EXT4_I(li)->i_flags & EXT4_EXTENTS_FL);
            iput(li);
        }
        {
            // Back to a block map: an empty file, and the first twelve blocks only.
            open_inode e(m, v.ino["empty"], O_RDWR);
            EXPECT_EQ(setflags(e, getflags(e) & ~EXT4_EXTENTS_FL), 0);
            EXPECT_FALSE(EXT4_I(e.f->f_inode)->i_flags & EXT4_EXTENTS_FL);
            open_inode h(m, v.ino["holey"], O_RDWR);
            EXPECT_EQ(setflags(h, getflags(h) & ~EXT4_EXTENTS_FL), -EOPNOTSUPP);
            new_file twelve(m, "twelve");
            std::vector<uint8_t> d = pattern(12 * B, 5);
            EXPECT_EQ(write_at(twelve.o->f, 0, d), vorel::ssize_t(d.size()));
            EXPECT_EQ(vfs_fsync(twelve.o->f, 0), 0);
            EXPECT_EQ(ext4_ind_migrate(twelve.o->f->f_inode), 0);
            EXPECT_FALSE(EXT4_I(twelve.o->f->f_inode)->i_flags & EXT4_EXTENTS_FL);
            for (int i = 0; i < 12; i++)
                EXPECT_NE(EXT4_I(twelve.o->f->f_inode)->i_data[i], le32(0)) << i;
            v.files["twelve"] = d;
            v.ino["twelve"] = unsigned(twelve.o->f->f_inode->i_ino);
            new_file late(m, "late");
            std::vector<uint8_t> d2 = pattern(12 * B, 6);
            EXPECT_EQ(write_at(late.o->f, 5 * B, d2), vorel::ssize_t(d2.size()));
            EXPECT_EQ(vfs_fsync(late.o->f, 0), 0);
            EXPECT_EQ(ext4_ind_migrate(late.o->f->f_inode), -EOPNOTSUPP);
            std::vector<uint8_t> model(5 * B, 0);
            model.insert(model.end(), d2.begin(), d2.end());
            v.files["late"] = model;
            v.ino["late"] = unsigned(late.o->f->f_inode->i_ino);
        }
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
    // debugfs sees the same extents, on the same blocks as before.
    EXPECT_EQ(expected_runs(v.dir, img, "run", 200), run_runs);
    EXPECT_EQ(expected_runs(v.dir, img, "long", 300), long_runs);
    EXPECT_EQ(expected_runs(v.dir, img, "holey", 50), holey_runs);
    std::string ex = ei::command_output("debugfs -R 'stat /run' " + img);
    EXPECT_TRUE(has(ex, "EXTENTS")) << ex;
    std::string st = ei::command_output("debugfs -R 'stat /twelve' " + img);
    EXPECT_FALSE(has(st, "EXTENTS")) << st;
}

// ---- Extent exchange ---------------------------------------------------------------------------

// Installs a file in the task's descriptor table; the number.
int install(struct file *f)
{
    int fd = get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    get_file(f);
    fd_install(unsigned(fd), f);
    return fd;
}

long move(open_inode &o, int donor_fd, uint64_t ostart, uint64_t dstart, uint64_t len, uint64_t *moved = nullptr)
{
    move_record r = {0, uint32_t(donor_fd), ostart, dstart, len, 77};
    void *up = test_user::place(&r, sizeof r);
    long ret = ioc(o, IOC_MOVE_EXT, up);
    if (moved)
        *moved = read_back<move_record>(up).moved_len;
    return ret;
}

std::vector<std::pair<uint64_t, uint64_t>> physical_runs(inode *i)
{
    std::vector<std::pair<uint64_t, uint64_t>> r;
    ext4_extent_header *eh = ext_inode_hdr(i);
    for (unsigned k = 0; k < le16_to_cpu(eh->eh_entries); k++) {
        ext4_extent *ex = EXT_FIRST_EXTENT(eh) + k;
        r.push_back({ext4_ext_pblock(ex), ext4_ext_get_actual_len(ex)});
    }
    return r;
}

TEST_F(ext4_ioctls, move_extents_exchanges_blocks_and_keeps_the_data)
{
    constexpr size_t B = 1024;
    std::vector<source_file> tree = {
        {"target", {{0, 4 * B}, {8 * B, 8 * B}, {20 * B, 12 * B}}, 32 * B}, // holes at 4-7 and 16-19
        {"donor", {{0, 32 * B}}, 32 * B},
        {"small", {{0, 8 * B}}, 8 * B},
    };
    const char *options = "-t ext4 -b 1024 -O ^metadata_csum,extents,^64bit,has_journal";
    test_volume v = build_volume(16384, options, tree);
    std::string img = with_mount(v, [&](ext4_mount &m, image_disk &) {
        open_inode t(m, v.ino["target"], O_RDWR);
        open_inode d(m, v.ino["donor"], O_RDWR);
        open_inode dro(m, v.ino["donor"], O_RDONLY);
        open_inode s(m, v.ino["small"], O_RDWR);
        int dfd = install(d.f), rofd = install(dro.f), tfd = install(t.f), sfd = install(s.f);
        struct file *other = filp_open("/other_donor", O_CREAT | O_RDWR, 0644);
        ASSERT_FALSE(IS_ERR(other));
        int ofd = install(other);

        uint64_t moved = 1;
        EXPECT_EQ(move(t, tfd, 0, 0, 4, &moved), -EINVAL);     // onto itself
        EXPECT_EQ(moved, 0u);
        EXPECT_EQ(move(t, rofd, 0, 0, 4), -EBADF);              // donor not open for writing
        EXPECT_EQ(move(t, 1000, 0, 0, 4), -EBADF);              // no such descriptor
        EXPECT_EQ(move(t, ofd, 0, 0, 4), -EXDEV);               // donor on another volume
        EXPECT_EQ(move(t, dfd, 1, 2, 1), -EINVAL);              // different offsets in a page
        EXPECT_EQ(move(t, dfd, 40, 40, 4), -EINVAL);            // past both ends
        EXPECT_EQ(move(t, dfd, 0, 0, 0), -EINVAL);              // nothing to move
        {
            open_inode tro(m, v.ino["target"], O_RDONLY);
            EXPECT_EQ(move(tro, dfd, 0, 0, 4), -EBADF);         // target not open for writing
        }
        {
            // A set-user-id donor.
            iattr a = {};
            a.ia_valid = IA_MODE;
            a.ia_mode = S_IFREG | 04644;
            inode *si = s.f->f_inode;
            inode_lock(si);
            EXPECT_EQ(notify_change(&nop_mnt_idmap, s.f->f_path.dentry, &a, nullptr), 0);
            inode_unlock(si);
            EXPECT_EQ(move(t, sfd, 0, 0, 4), -EINVAL);
            a.ia_mode = S_IFREG | 0644;
            inode_lock(si);
            EXPECT_EQ(notify_change(&nop_mnt_idmap, s.f->f_path.dentry, &a, nullptr), 0);
            inode_unlock(si);
        }
        // The whole target: its mapped blocks take the donor's, its holes are skipped.
        std::vector<std::pair<uint64_t, uint64_t>> donor_before = physical_runs(d.f->f_inode);
        ASSERT_EQ(donor_before.size(), 1u);
        moved = 0;
        EXPECT_EQ(move(t, dfd, 0, 0, 32, &moved), 0);
        EXPECT_EQ(moved, 24u);
        // The target's blocks are the donor's former ones at the same offsets.
        expect_shape(t.f->f_inode, {{0, 4, false}, {8, 8, false}, {20, 12, false}});
        ext4_extent_header *eh = ext_inode_hdr(t.f->f_inode);
        for (unsigned k = 0; k < le16_to_cpu(eh->eh_entries); k++) {
            ext4_extent *ex = EXT_FIRST_EXTENT(eh) + k;
            EXPECT_EQ(ext4_ext_pblock(ex), donor_before[0].first + le32_to_cpu(ex->ee_block)) << k;
        }
        EXPECT_EQ(vfs_fsync(t.f, 0), 0);
        std::vector<uint8_t> got;
        EXPECT_EQ(t.read_all(3000, &got), 0);
        EXPECT_TRUE(got == v.files["target"]);
        // Starts 1 and 5 share their offset in a 4 KiB page: accepted.  Both ranges start and
        // end inside an extent: each file's extent is split at both ends.
        EXPECT_EQ(move(s, dfd, 1, 5, 2, &moved), 0);
        EXPECT_EQ(moved, 2u);
        expect_shape(s.f->f_inode, {{0, 1, false}, {1, 2, false}, {3, 5, false}});
        {
            // The donor's extents at blocks 4-7, looked up in its tree (deeper than the root).
            std::vector<std::pair<u32, unsigned>> around;
            inode *di = d.f->f_inode;
            down_read(&EXT4_I(di)->i_data_sem);
            for (u32 l = 4; l < 8;) {
                ext4_ext_path *path = ext4_find_extent(di, l, nullptr, 0);
                ASSERT_FALSE(IS_ERR(path));
                ext4_extent *ex = path[path->p_depth].p_ext;
                ASSERT_NE(ex, nullptr);
                around.push_back({le32_to_cpu(ex->ee_block),
                                  ext4_ext_get_actual_len(ex) | (ext4_ext_is_unwritten(ex) ? 0x10000u : 0)});
                l = le32_to_cpu(ex->ee_block) + ext4_ext_get_actual_len(ex);
                ext4_free_ext_path(path);
            }
            up_read(&EXT4_I(di)->i_data_sem);
            std::vector<std::pair<u32, unsigned>> want = {{4, 1}, {5, 2 | 0x10000u}, {7, 1}};
            EXPECT_EQ(around, want);
        }
        EXPECT_EQ(vfs_fsync(s.f, 0), 0);
        // The donor's contents are scratch after a move.
        v.files.erase("donor");
        close_fd(unsigned(dfd));
        close_fd(unsigned(rofd));
        close_fd(unsigned(tfd));
        close_fd(unsigned(sfd));
        close_fd(unsigned(ofd));
        fput(other);
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
}

TEST_F(ext4_ioctls, move_extents_of_two_unwritten_ranges_exchanges_without_reading)
{
    test_volume v = build_volume(16384, nojournal_options, {{"a", {{0, 4096}}, 4096}, {"b", {{0, 4096}}, 4096}});
    std::string img = with_mount(v, [&](ext4_mount &m, image_disk &disk) {
        open_inode a(m, v.ino["a"], O_RDWR);
        open_inode b(m, v.ino["b"], O_RDWR);
        EXPECT_EQ(vfs_fallocate(a.f, 0, 4096, 8 * 4096), 0);
        EXPECT_EQ(vfs_fallocate(b.f, 0, 4096, 8 * 4096), 0);
        int bfd = install(b.f);
        size_t bios = disk.md->seen.size();
        size_t reads_before = 0;
        for (const memdisk::seen_bio &sb : disk.md->seen)
            reads_before += (sb.opf & REQ_OP_MASK) == REQ_OP_READ;
        uint64_t moved = 0;
        EXPECT_EQ(move(a, bfd, 1, 1, 8, &moved), 0);
        EXPECT_EQ(moved, 8u);
        size_t reads_after = 0;
        for (size_t k = 0; k < disk.md->seen.size(); k++)
            reads_after += (disk.md->seen[k].opf & REQ_OP_MASK) == REQ_OP_READ;
        EXPECT_EQ(reads_after, reads_before);
        (void)bios;
        expect_shape(a.f->f_inode, {{0, 1, false}, {1, 8, true}});
        close_fd(unsigned(bfd));
        v.files["a"].resize(9 * 4096, 0);
        v.files["b"].resize(9 * 4096, 0);
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
}

TEST_F(ext4_ioctls, swapping_extents_splits_at_the_range_and_skips_holes_to_the_farther_next_block)
{
    constexpr uint64_t B = 4096;
    test_volume v = build_volume(8192, nojournal_options,
                                 {{"a", {{0, 4 * B}, {8 * B, 4 * B}}, 12 * B}, {"b", {{0, 6 * B}, {10 * B, 2 * B}}, 12 * B}});
    std::vector<uint8_t> a0 = v.files["a"], b0 = v.files["b"];
    std::string img = with_mount(v, [&](ext4_mount &m, image_disk &) {
        open_inode a(m, v.ino["a"], O_RDWR), b(m, v.ino["b"], O_RDWR);
        inode *ai = a.f->f_inode, *bi = b.f->f_inode;
        lock_two_nondirectories(ai, bi);
        ext4_double_down_write_data_sem(ai, bi);
        ext4_handle *h = ext4_journal_start(ai, EXT4_HT_MOVE_EXTENTS, 20);
        ASSERT_FALSE(IS_ERR(h));
        int err = 1;
        // 0-3 exchanged; at 4 a has a hole (next block 8) and b an extent ending at 5 (next 10):
        // both move to 10; a's extent 8-11 is split there and 10-11 exchanged.
        EXPECT_EQ(ext4_swap_extents(h, ai, bi, 0, 0, 12, 0, &err), 6);
        EXPECT_EQ(err, 0);
        ext4_journal_stop(h);
        ext4_double_up_write_data_sem(ai, bi);
        unlock_two_nondirectories(ai, bi);
    });
    auto copy = [&](std::vector<uint8_t> &to, const std::vector<uint8_t> &from, uint64_t blk, uint64_t n) {
        std::memcpy(to.data() + blk * B, from.data() + blk * B, n * B);
    };
    copy(v.files["a"], b0, 0, 4);
    copy(v.files["a"], b0, 10, 2);
    copy(v.files["b"], a0, 0, 4);
    copy(v.files["b"], a0, 10, 2);
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
}

TEST_F(ext4_ioctls, swapping_with_the_boot_loader_inode_moves_the_data_there_and_back)
{
    constexpr unsigned IOC_SWAP_BOOT = 0x20006611;
    test_volume v = build_volume(8192, journal_options, {{"boot", {{0, 3 * 4096 + 100}}, 3 * 4096 + 100}});
    std::string img = with_mount(v, [&](ext4_mount &m, image_disk &) {
        {
            open_inode ro(m, v.ino["boot"], O_RDONLY);
            EXPECT_EQ(ioc(ro, IOC_SWAP_BOOT, nullptr), -EBADF);
        }
        open_inode o(m, v.ino["boot"], O_RDWR);
        u64 blocks = o.f->f_inode->i_blocks;
        // The unused boot-loader inode starts empty: the file is empty after the swap.
        EXPECT_EQ(ioc(o, IOC_SWAP_BOOT, nullptr), 0);
        EXPECT_EQ(i_size_read(o.f->f_inode), 0);
        EXPECT_EQ(o.f->f_inode->i_blocks, 0u);
        inode *bl = ext4_iget(m.sb(), EXT4_BOOT_LOADER_INO, EXT4_IGET_SPECIAL);
        ASSERT_FALSE(IS_ERR(bl));
        EXPECT_EQ(i_size_read(bl), loff_t(3 * 4096 + 100));
        EXPECT_EQ(bl->i_blocks, blocks);
        iput(bl);
        // And back.
        EXPECT_EQ(ioc(o, IOC_SWAP_BOOT, nullptr), 0);
        EXPECT_EQ(i_size_read(o.f->f_inode), loff_t(3 * 4096 + 100));
        EXPECT_EQ(o.f->f_inode->i_blocks, blocks);
        std::vector<uint8_t> got;
        EXPECT_EQ(o.read_all(4096, &got), 0);
        EXPECT_TRUE(got == v.files["boot"]);
        // An append-only file stays where it is.
        EXPECT_EQ(setflags(o, getflags(o) | EXT4_APPEND_FL), 0);
        EXPECT_EQ(ioc(o, IOC_SWAP_BOOT, nullptr), -EPERM);
        EXPECT_EQ(setflags(o, getflags(o) & ~EXT4_APPEND_FL), 0);
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
}

} // namespace

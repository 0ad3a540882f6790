// File attributes: the byte accounting of inodes, the file-type conversions as a table,
// readlink through the call with its refusals; the four stat records read back byte by byte at
// the offsets of their layout, with the overflow rules, the old record's warning, statx's mask,
// flags, mount ids and empty names, the generic fill (multigrain times, change cookie,
// automount), getattr slots and the stale-handle retry; the statfs records, statfs64's size and
// ustat.
#include "files_env.h"

#include <asm/ptrace.h>

#include <uapi/vorel/dirent.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/blkdev.h>
#include <vorel/init_syscalls.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/statfs.h>

#include <cstring>

using namespace files_test;

namespace {

struct stat_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

const char *link_body(dentry *, inode *inode, delayed_call *) { return inode->i_link; }
constexpr inode_ops symlink_iops = {.lookup = nullptr, .get_link = link_body};

} // namespace

// 300 bytes twice: one block and 88; subtracting borrows; the plain count is blocks * 512 plus
// the remainder.
TEST_F(stat_t, inode_bytes)
{
    files_test::run([] {
        tree s;
        inode *i = s.add(s.R, "f")->d_inode;
        inode_set_bytes(i, 0);
        inode_add_bytes(i, 300);
        inode_add_bytes(i, 300);
        EXPECT_EQ(i->i_blocks, 1u);
        EXPECT_EQ(i->i_bytes, 88);
        EXPECT_EQ(inode_get_bytes(i), 600);
        inode_add_bytes(i, 1024 + 424);
        EXPECT_EQ(i->i_blocks, 4u);
        EXPECT_EQ(i->i_bytes, 0);
        inode_sub_bytes(i, 100);
        EXPECT_EQ(i->i_blocks, 3u);
        EXPECT_EQ(i->i_bytes, 412);
        inode_set_bytes(i, 0x100000201LL);
        EXPECT_EQ(i->i_blocks, 0x800001u);
        EXPECT_EQ(i->i_bytes, 1);
        EXPECT_EQ(inode_get_bytes(i), 0x100000201LL);
    });
}

// Every mode type: its file-type code and directory-entry type.
TEST_F(stat_t, file_type_conversions)
{
    struct row {
        umode_t mode;
        unsigned char ftype, dtype;
    } rows[] = {
        {0x0000, 0, DT_UNKNOWN}, {0x1000, 5, DT_FIFO}, {0x2000, 3, DT_CHR},  {0x3000, 0, DT_UNKNOWN},
        {0x4000, 2, DT_DIR},     {0x5000, 0, DT_UNKNOWN}, {0x6000, 4, DT_BLK}, {0x7000, 0, DT_UNKNOWN},
        {0x8000, 1, DT_REG},     {0x9000, 0, DT_UNKNOWN}, {0xa000, 7, DT_LNK}, {0xb000, 0, DT_UNKNOWN},
        {0xc000, 6, DT_SOCK},    {0xd000, 0, DT_UNKNOWN}, {0xe000, 0, DT_UNKNOWN}, {0xf000, 0, DT_UNKNOWN},
    };
    for (const row &r : rows) {
        EXPECT_EQ(fs_umode_to_ftype(umode_t(r.mode | 0755)), r.ftype) << std::hex << r.mode;
        EXPECT_EQ(fs_umode_to_dtype(r.mode), r.dtype) << std::hex << r.mode;
    }
    EXPECT_EQ(fs_ftype_to_dtype(8), DT_UNKNOWN);
    EXPECT_EQ(fs_ftype_to_dtype(200), DT_UNKNOWN);
}

// readlink: the target's first bytes; a regular file -EINVAL, an empty name -ENOENT, a size of
// 0 or less -EINVAL, a missing name the lookup's error; user memory past the copy untouched.
TEST_F(stat_t, readlink_results)
{
    files_test::run([] {
        tree s;
        s.add(s.R, "f");
        inode *li = new_inode(s.R->d_sb);
        li->i_ino = 4242;
        li->i_mode = S_IFLNK | 0777;
        li->i_op = &symlink_iops;
        li->i_link = kstrdup("target", GFP_KERNEL);
        dcache_test::qname q(s.R, "sl");
        dentry *sl = d_alloc(s.R, &q);
        d_add(sl, li);
        s.held.push_back(sl);
        auto *ub = static_cast<char *>(test_user::place(std::string(16, '#')));
        EXPECT_EQ(do_readlinkat(AT_FDCWD, upath("sl"), ub, 16), 6);
        EXPECT_EQ(test_user::read(ub, 8), "target##");
        EXPECT_EQ(do_readlinkat(AT_FDCWD, upath("sl"), ub, 3), 3);
        struct row {
            const char *what, *name;
            int size;
            long result;
        } rows[] = {
            {"a regular file", "f", 16, -EINVAL},   {"an empty name", "", 16, -ENOENT},
            {"size 0", "sl", 0, -EINVAL},           {"a negative size", "sl", -1, -EINVAL},
            {"a missing name", "missing", 16, -ENOENT},
        };
        for (const row &r : rows)
            EXPECT_EQ(do_readlinkat(AT_FDCWD, upath(r.name), ub, r.size), r.result) << r.what;
        EXPECT_EQ(do_readlinkat(AT_FDCWD, static_cast<const char *>(test_user::unmapped()), ub, 16), -EFAULT);
        EXPECT_EQ(test_user::read(ub, 8), "target##");
        // The table's entry: r3 name, r4 buffer, r5 size.
        pt_regs regs{};
        regs.gpr[3] = reinterpret_cast<unsigned long>(upath("sl"));
        regs.gpr[4] = reinterpret_cast<unsigned long>(ub);
        regs.gpr[5] = 16;
        EXPECT_EQ(sys_readlink(&regs), 6);
    });
}

// ---- stat, statx -----------------------------------------------------------------------------

namespace {

using handler = long (*)(const pt_regs *);
using ul = unsigned long;

// A call through its table entry with the arguments in r3 onwards.
long call(handler h, std::initializer_list<unsigned long> args)
{
    pt_regs regs{};
    int r = 3;
    for (unsigned long a : args)
        regs.gpr[r++] = a;
    return h(&regs);
}
unsigned long ua(const void *p) { return reinterpret_cast<unsigned long>(p); }

template <typename T> T field(const std::string &s, size_t off)
{
    T v;
    std::memcpy(&v, s.data() + off, sizeof v);
    return v;
}

// One page of user memory per test, rewritten in place (placements are never given back): names
// in its first kilobyte, then nine record slots of 320 bytes taken in turn.
struct scratch_page {
    static inline char *page = nullptr;
    static inline size_t next_name = 0, next_slot = 0;
    scratch_page()
    {
        page = static_cast<char *>(test_user::place(nullptr, 4096));
        next_name = next_slot = 0;
    }
};
// A user copy of a name.
const char *un(const char *s)
{
    size_t n = std::strlen(s) + 1;
    if (scratch_page::next_name + n > 1024)
        scratch_page::next_name = 0;
    char *p = scratch_page::page + scratch_page::next_name;
    test_user::write(p, s, n);
    scratch_page::next_name += n;
    return p;
}

// A record's room with 16 canary bytes on each side.
constexpr char CANARY = char(0xa5);
struct record_buffer {
    size_t size;
    char *base;
    explicit record_buffer(size_t n) : size(n)
    {
        base = scratch_page::page + 1024 + 320 * (scratch_page::next_slot++ % 9);
        std::string fill(n + 32, CANARY);
        test_user::write(base, fill.data(), fill.size());
    }
    char *at() const { return base + 16; }
    std::string bytes() const { return test_user::read(at(), size); }
    bool canaries_intact() const
    {
        std::string all = test_user::read(base, size + 32);
        return all.substr(0, 16) == std::string(16, CANARY) && all.substr(16 + size) == std::string(16, CANARY);
    }
    bool untouched() const { return test_user::read(base, size + 32) == std::string(size + 32, CANARY); }
};

// A file "f" with every attribute set to a distinct value.
inode *attributed_file(tree &s)
{
    inode *i = s.add(s.R, "f")->d_inode;
    i->i_ino = 0x1234;
    i->i_mode = S_IFREG | 0640;
    set_nlink(i, 3);
    i->i_uid = 1000;
    i->i_gid = 100;
    i->i_rdev = MKDEV(5, 1);
    i_size_write(i, 0x3039);
    i->i_blocks = 0x1a;
    i->i_blkbits = 12;
    i->i_atime_sec = 0x11111111;
    i->i_atime_nsec = 111;
    i->i_mtime_sec = 0x22222222;
    i->i_mtime_nsec = 222;
    i->i_ctime_sec = 0x33333333;
    i->i_ctime_nsec = 333;
    return i;
}

struct old_stat_warnings {
    static int count()
    {
        int n = 0;
        for (const std::string &l : test_log::lines())
            n += l.find("using old stat() call. Recompile your binary.") != std::string::npos;
        return n;
    }
};

int stale_calls;
int stale_getattr(struct mnt_idmap *, const path *, stat_attrs *, u32, unsigned int)
{
    stale_calls++;
    return -ESTALE;
}
unsigned int seen_query_flags;
int recording_getattr(struct mnt_idmap *idmap, const path *p, stat_attrs *stat, u32 mask, unsigned int query_flags)
{
    seen_query_flags = query_flags;
    generic_fillattr(idmap, mask, d_inode(p->dentry), stat);
    generic_fill_statx_attr(d_inode(p->dentry), stat);
    generic_fill_statx_atomic_writes(stat, 512, 4096, 2048);
    stat->ino = 77;
    return 0;
}
constexpr inode_ops stale_iops = {.lookup = nullptr, .get_link = nullptr, .permission = nullptr, .get_acl = nullptr,
                                  .readlink = nullptr, .create = nullptr, .link = nullptr, .unlink = nullptr,
                                  .symlink = nullptr, .mkdir = nullptr, .rmdir = nullptr, .mknod = nullptr,
                                  .rename = nullptr, .setattr = nullptr, .getattr = stale_getattr};
// A getattr slot that fills nothing but the inode number.
int ino_only_getattr(struct mnt_idmap *, const path *, stat_attrs *stat, u32, unsigned int)
{
    stat->ino = 77;
    return 0;
}
constexpr inode_ops ino_only_iops = {.lookup = nullptr, .get_link = nullptr, .permission = nullptr,
                                     .get_acl = nullptr, .readlink = nullptr, .create = nullptr, .link = nullptr,
                                     .unlink = nullptr, .symlink = nullptr, .mkdir = nullptr, .rmdir = nullptr,
                                     .mknod = nullptr, .rename = nullptr, .setattr = nullptr,
                                     .getattr = ino_only_getattr};
constexpr inode_ops recording_iops = {.lookup = nullptr, .get_link = nullptr, .permission = nullptr,
                                      .get_acl = nullptr, .readlink = nullptr, .create = nullptr, .link = nullptr,
                                      .unlink = nullptr, .symlink = nullptr, .mkdir = nullptr, .rmdir = nullptr,
                                      .mknod = nullptr, .rename = nullptr, .setattr = nullptr,
                                      .getattr = recording_getattr};

} // namespace

// The old 32-byte record at its offsets: device numbers in the old encoding ((5, 1) 0x501,
// (0x123, 0x45678) cut to 0x7778), low 16 bits of the owner, seconds only; its limits (inode
// number, link count, size) give -EOVERFLOW with the record untouched; the warning appears for
// the first five uses in all, with the task's name.
TEST_F(stat_t, old_record)
{
    files_test::run([] {
        tree s;
        scratch_page sp;
        inode *i = attributed_file(s);
        test_log::clear();
        record_buffer b(32);
        ASSERT_EQ(call(sys_stat, {ua(un("f")), ua(b.at())}), 0);
        std::string r = b.bytes();
        EXPECT_EQ(field<u16>(r, 0), old_encode_dev(s.a.sb->s_dev));
        EXPECT_EQ(field<u16>(r, 0), u16(((MAJOR(s.a.sb->s_dev) << 8) | MINOR(s.a.sb->s_dev)) & 0xffff));
        EXPECT_EQ(field<u16>(r, 2), 0x1234);
        EXPECT_EQ(field<u16>(r, 4), S_IFREG | 0640);
        EXPECT_EQ(field<u16>(r, 6), 3);
        EXPECT_EQ(field<u16>(r, 8), 1000);
        EXPECT_EQ(field<u16>(r, 10), 100);
        EXPECT_EQ(field<u16>(r, 12), 0x501);
        EXPECT_EQ(field<u16>(r, 14), 0);
        EXPECT_EQ(field<u32>(r, 16), 0x3039u);
        EXPECT_EQ(field<u32>(r, 20), 0x11111111u);
        EXPECT_EQ(field<u32>(r, 24), 0x22222222u);
        EXPECT_EQ(field<u32>(r, 28), 0x33333333u);
        EXPECT_TRUE(b.canaries_intact());

        i->i_rdev = MKDEV(0x123, 0x45678);
        i->i_uid = 0x12345;
        ASSERT_EQ(call(sys_fstat, {ul(ksys_open(un("f"), O_RDONLY, 0)), ua(b.at())}), 0);
        r = b.bytes();
        EXPECT_EQ(field<u16>(r, 12), 0x7778);
        EXPECT_EQ(field<u16>(r, 8), 0x2345);

        struct row {
            const char *what;
            u64 ino;
            unsigned nlink;
            loff_t size;
            long result;
        } rows[] = {
            {"inode number 0xffff", 0xffff, 1, 0, 0},
            {"inode number 0x10000", 0x10000, 1, 0, -EOVERFLOW},
            {"link count 0x10000", 1, 0x10000, 0, -EOVERFLOW},
            {"size 0x80000000", 1, 1, 0x80000000LL, -EOVERFLOW},
        };
        for (const row &rw : rows) {
            i->i_ino = rw.ino;
            set_nlink(i, rw.nlink);
            i_size_write(i, rw.size);
            record_buffer c(32);
            EXPECT_EQ(call(sys_lstat, {ua(un("f")), ua(c.at())}), rw.result) << rw.what;
            if (rw.result)
                EXPECT_TRUE(c.untouched()) << rw.what;
        }
        // Seven uses, five warnings, each naming the task.
        EXPECT_EQ(old_stat_warnings::count(), 5);
        std::string want = std::string("VFS: Warning: ") + current->comm + " using old stat() call.";
        EXPECT_NE(test_log::text().find(want), std::string::npos);
        record_buffer c(32);
        EXPECT_EQ(call(sys_stat, {ua(un("f")), ua(c.at())}), -EOVERFLOW);
        EXPECT_EQ(old_stat_warnings::count(), 5);
        ksys_close_range(0, ~0U, 0);
        settle_fput();
    });
}

// The 72-byte record at its offsets (new device encoding: (0x123, 0x45678) is 0x45612378);
// a 2^31-byte file -EOVERFLOW there while stat64 and statx report it; an inode number of 2^32
// and a link count of 0x10000 -EOVERFLOW; a negative size passes; blocks cut to 32 bits.
TEST_F(stat_t, stat_record_and_limits)
{
    files_test::run([] {
        tree s;
        scratch_page sp;
        inode *i = attributed_file(s);
        i->i_rdev = MKDEV(0x123, 0x45678);
        record_buffer b(72);
        ASSERT_EQ(call(sys_newstat, {ua(un("f")), ua(b.at())}), 0);
        std::string r = b.bytes();
        u32 dev = s.a.sb->s_dev;
        EXPECT_EQ(field<u32>(r, 0), (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12));
        EXPECT_EQ(field<u32>(r, 4), 0x1234u);
        EXPECT_EQ(field<u32>(r, 8), u32(S_IFREG | 0640));
        EXPECT_EQ(field<u16>(r, 12), 3);
        EXPECT_EQ(field<u16>(r, 14), 0);
        EXPECT_EQ(field<u32>(r, 16), 1000u);
        EXPECT_EQ(field<u32>(r, 20), 100u);
        EXPECT_EQ(field<u32>(r, 24), 0x45612378u);
        EXPECT_EQ(field<u32>(r, 28), 0x3039u);
        EXPECT_EQ(field<u32>(r, 32), 4096u);
        EXPECT_EQ(field<u32>(r, 36), 0x1au);
        EXPECT_EQ(field<u32>(r, 40), 0x11111111u);
        EXPECT_EQ(field<u32>(r, 44), 111u);
        EXPECT_EQ(field<u32>(r, 48), 0x22222222u);
        EXPECT_EQ(field<u32>(r, 52), 222u);
        EXPECT_EQ(field<u32>(r, 56), 0x33333333u);
        EXPECT_EQ(field<u32>(r, 60), 333u);
        EXPECT_EQ(field<u64>(r, 64), 0u);
        EXPECT_TRUE(b.canaries_intact());

        i_size_write(i, 0x80000000LL);
        record_buffer n(72), b64(104), bx(256);
        EXPECT_EQ(call(sys_newstat, {ua(un("f")), ua(n.at())}), -EOVERFLOW);
        EXPECT_TRUE(n.untouched());
        ASSERT_EQ(call(sys_stat64, {ua(un("f")), ua(b64.at())}), 0);
        EXPECT_EQ(field<s64>(b64.bytes(), 48), 0x80000000LL);
        ASSERT_EQ(call(sys_statx, {ul(AT_FDCWD), ua(un("f")), 0, 0x7ffu, ua(bx.at())}), 0);
        EXPECT_EQ(field<u64>(bx.bytes(), 40), 0x80000000ull);

        struct row {
            const char *what;
            u64 ino;
            unsigned nlink;
            loff_t size;
            u64 blocks;
            long result;
        } rows[] = {
            {"inode number 2^32 - 1", 0xffffffffull, 1, 0, 0, 0},
            {"inode number 2^32", 0x100000000ull, 1, 0, 0, -EOVERFLOW},
            {"link count 0xffff", 1, 0xffff, 0, 0, 0},
            {"link count 0x10000", 1, 0x10000, 0, 0, -EOVERFLOW},
            {"size 0x7fffffff", 1, 1, 0x7fffffff, 0, 0},
            {"a negative size", 1, 1, -2, 0, 0},
            {"blocks past 32 bits", 1, 1, 0, 0x100000005ull, 0},
        };
        for (const row &rw : rows) {
            i->i_ino = rw.ino;
            set_nlink(i, rw.nlink);
            i_size_write(i, rw.size);
            i->i_blocks = rw.blocks;
            record_buffer c(72);
            EXPECT_EQ(call(sys_newlstat, {ua(un("f")), ua(c.at())}), rw.result) << rw.what;
            if (rw.result) {
                EXPECT_TRUE(c.untouched()) << rw.what;
                continue;
            }
            std::string got = c.bytes();
            EXPECT_EQ(field<u32>(got, 4), u32(rw.ino)) << rw.what;
            EXPECT_EQ(field<u16>(got, 12), rw.nlink) << rw.what;
            EXPECT_EQ(field<u32>(got, 28), u32(rw.size)) << rw.what;
            EXPECT_EQ(field<u32>(got, 36), u32(rw.blocks)) << rw.what;
        }
        record_buffer f(72);
        EXPECT_EQ(call(sys_newstat, {ua(un("f")), ua(test_user::unmapped())}), -EFAULT);
        EXPECT_EQ(call(sys_newfstat, {99, ua(f.at())}), -EBADF);
        EXPECT_TRUE(f.untouched());
    });
}

// stat64 at its offsets, with an inode number past 32 bits; fstatat64 relative to a directory
// descriptor, with and without following the final link, its bad flags, and an empty name with
// AT_EMPTY_PATH_OK naming the descriptor.
TEST_F(stat_t, stat64_record_and_fstatat)
{
    files_test::run([] {
        tree s;
        scratch_page sp;
        inode *i = attributed_file(s);
        i->i_ino = 0x123456789ull;
        i->i_rdev = MKDEV(0x123, 0x45678);
        i_size_write(i, 0x123456789aLL);
        i->i_blocks = 0x987654321ull;
        record_buffer b(104);
        ASSERT_EQ(call(sys_stat64, {ua(un("f")), ua(b.at())}), 0);
        std::string r = b.bytes();
        u32 dev = s.a.sb->s_dev;
        EXPECT_EQ(field<u64>(r, 0), u64((MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12)));
        EXPECT_EQ(field<u64>(r, 8), 0x123456789ull);
        EXPECT_EQ(field<u32>(r, 16), u32(S_IFREG | 0640));
        EXPECT_EQ(field<u32>(r, 20), 3u);
        EXPECT_EQ(field<u32>(r, 24), 1000u);
        EXPECT_EQ(field<u32>(r, 28), 100u);
        EXPECT_EQ(field<u64>(r, 32), 0x45612378ull);
        EXPECT_EQ(field<u64>(r, 40), 0u);
        EXPECT_EQ(field<s64>(r, 48), 0x123456789aLL);
        EXPECT_EQ(field<u32>(r, 56), 4096u);
        EXPECT_EQ(field<u32>(r, 60), 0u);
        EXPECT_EQ(field<u64>(r, 64), 0x987654321ull);
        EXPECT_EQ(field<u32>(r, 72), 0x11111111u);
        EXPECT_EQ(field<u32>(r, 76), 111u);
        EXPECT_EQ(field<u32>(r, 80), 0x22222222u);
        EXPECT_EQ(field<u32>(r, 84), 222u);
        EXPECT_EQ(field<u32>(r, 88), 0x33333333u);
        EXPECT_EQ(field<u32>(r, 92), 333u);
        EXPECT_EQ(field<u64>(r, 96), 0u);
        EXPECT_TRUE(b.canaries_intact());

        // A link "sl" to a missing target inside a directory "d".
        dentry *d = s.add(s.R, "d", S_IFDIR | 0755, nullptr);
        make_lookupable(d);
        inode *li = new_inode(s.R->d_sb);
        li->i_ino = 4242;
        li->i_mode = S_IFLNK | 0777;
        li->i_op = &symlink_iops;
        li->i_link = kstrdup("missing", GFP_KERNEL);
        dcache_test::qname q(d, "sl");
        dentry *sl = d_alloc(d, &q);
        d_add(sl, li);
        s.held.push_back(sl);
        long dfd = ksys_open(un("d"), O_PATH_ONLY | O_DIRECTORY, 0);
        ASSERT_GE(dfd, 0);
        record_buffer c(104);
        EXPECT_EQ(call(sys_fstatat64, {ul(dfd), ua(un("sl")), ua(c.at()), AT_SYMLINK_NOFOLLOW}), 0);
        EXPECT_EQ(field<u64>(c.bytes(), 8), 4242u);
        EXPECT_EQ(field<u32>(c.bytes(), 16), u32(S_IFLNK | 0777));
        EXPECT_EQ(call(sys_fstatat64, {ul(dfd), ua(un("sl")), ua(c.at()), 0}), -ENOENT);
        EXPECT_EQ(call(sys_stat64, {ua(un("d/sl")), ua(c.at())}), -ENOENT);
        EXPECT_EQ(call(sys_lstat64, {ua(un("d/sl")), ua(c.at())}), 0);
        EXPECT_EQ(call(sys_fstatat64, {ul(dfd), ua(un("sl")), ua(c.at()), 0x1}), -EINVAL);
        EXPECT_EQ(call(sys_fstatat64, {ul(dfd), ua(un("")), ua(c.at()), 0}), -ENOENT);
        EXPECT_EQ(call(sys_fstatat64, {ul(dfd), ua(un("")), ua(c.at()), AT_EMPTY_PATH_OK}), 0);
        EXPECT_EQ(field<u64>(c.bytes(), 8), d->d_inode->i_ino);
        EXPECT_EQ(call(sys_fstatat64, {ul(dfd), 0, ua(c.at()), AT_EMPTY_PATH_OK}), 0);
        EXPECT_EQ(field<u64>(c.bytes(), 8), d->d_inode->i_ino);
        // A negative descriptor with an empty name: the lookup decides (the working directory).
        EXPECT_EQ(call(sys_fstatat64, {ul(AT_FDCWD), ua(un("")), ua(c.at()), AT_EMPTY_PATH_OK}), 0);
        EXPECT_EQ(field<u64>(c.bytes(), 8), s.R->d_inode->i_ino);
        EXPECT_EQ(call(sys_fstat64, {ul(dfd), ua(c.at())}), 0);
        EXPECT_EQ(field<u64>(c.bytes(), 8), d->d_inode->i_ino);
        EXPECT_EQ(call(sys_fstat64, {12345, ua(c.at())}), -EBADF);
        EXPECT_TRUE(c.canaries_intact());
        ksys_close_range(0, ~0U, 0);
        settle_fput();
    });
}

// A getattr slot that fills only the inode number: the stat64 and stat records carry zeros in
// every other field, though the same calls just filled them all for the file's own attributes.
TEST_F(stat_t, fields_a_getattr_slot_leaves_are_zero_in_the_records)
{
    files_test::run([] {
        tree s;
        scratch_page sp;
        inode *i = attributed_file(s);
        struct rec {
            long (*sys)(const pt_regs *);
            size_t size;
            u32 ino_at;
        };
        for (rec c : {rec{sys_stat64, 104, 8}, rec{sys_newstat, 72, 4}}) {
            SCOPED_TRACE(testing::Message() << "record of " << c.size << " bytes");
            i->i_op = nullptr;
            record_buffer full(c.size);
            ASSERT_EQ(call(c.sys, {ua(un("f")), ua(full.at())}), 0);
            i->i_op = &ino_only_iops;
            record_buffer b(c.size);
            ASSERT_EQ(call(c.sys, {ua(un("f")), ua(b.at())}), 0);
            std::string r = b.bytes();
            size_t ino_size = c.size == 104 ? 8 : 4;
            EXPECT_EQ(c.size == 104 ? field<u64>(r, c.ino_at) : u64(field<u32>(r, c.ino_at)), 77u);
            std::string rest = r.substr(0, c.ino_at) + r.substr(c.ino_at + ino_size);
            EXPECT_EQ(rest, std::string(c.size - ino_size, '\0'));
            EXPECT_TRUE(b.canaries_intact());
        }
        i->i_op = nullptr;
    });
}

// The name of a stat by name at the lengths where its copy changes form: 179 bytes stay in the
// record, 180 and 4095 take a buffer of their own, 4096 without a terminator is too long; a
// name that runs into an unmapped page faults, before and after 180 bytes; an unmapped or NULL
// name faults, with AT_EMPTY_PATH_OK too.
TEST_F(stat_t, stat64_names_at_the_copy_limits)
{
    files_test::run([] {
        tree s;
        scratch_page sp;
        inode *i = attributed_file(s);
        i->i_ino = 0x5151;
        auto dots = [](size_t pairs, const char *tail) {
            std::string t;
            for (size_t k = 0; k < pairs; k++)
                t += "./";
            return t + tail;
        };
        struct row {
            std::string name;
            bool terminated;
            long want;
        };
        const row rows[] = {
            {dots(89, "f"), true, 0},           // 179 bytes
            {dots(89, "/f"), true, 0},          // 180 bytes
            {dots(2047, "f"), true, 0},         // 4095 bytes
            {dots(2048, ""), false, -ENAMETOOLONG}, // 4096 bytes, no terminator
            {dots(50, ""), false, -EFAULT},     // 100 bytes, then the page ends
            {dots(150, ""), false, -EFAULT},    // 300 bytes, then the page ends
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.name.size());
            std::string bytes = r.name;
            if (r.terminated)
                bytes += '\0';
            auto *u = static_cast<const char *>(test_user::place(bytes.data(), bytes.size(), true));
            record_buffer b(104);
            EXPECT_EQ(call(sys_stat64, {ua(u), ua(b.at())}), r.want);
            if (!r.want)
                EXPECT_EQ(field<u64>(b.bytes(), 8), 0x5151u);
            EXPECT_TRUE(b.canaries_intact());
        }
        record_buffer b(104);
        EXPECT_EQ(call(sys_stat64, {ua(test_user::unmapped()), ua(b.at())}), -EFAULT);
        EXPECT_EQ(call(sys_fstatat64, {ul(AT_FDCWD), ua(test_user::unmapped()), ua(b.at()), AT_EMPTY_PATH_OK}),
                  -EFAULT);
        EXPECT_EQ(call(sys_stat64, {0, ua(b.at())}), -EFAULT);
    });
}

// statx at its offsets; the reserved mask bit and both sync bits -EINVAL, as are unknown flags;
// the change-cookie bit never reported; the mount id (0x1000) or the unique one (0x4000) as
// asked; the mount-root attribute on the root only, its mask bit always; an empty name with
// AT_EMPTY_PATH_OK on a path-only descriptor; no access-time bit on a noatime super block.
TEST_F(stat_t, statx_record_and_requests)
{
    files_test::run([] {
        tree s;
        scratch_page sp;
        inode *i = attributed_file(s);
        i->i_rdev = MKDEV(0x123, 0x45678);
        i->i_flags |= INF_IMMUTABLE;
        record_buffer b(256);
        auto statx_of = [&](long dfd, const char *name, unsigned flags, unsigned mask) {
            return call(sys_statx, {ul(dfd), ua(name), flags, mask, ua(b.at())});
        };
        ASSERT_EQ(statx_of(AT_FDCWD, un("f"), 0, 0x7ffu), 0);
        std::string r = b.bytes();
        u32 dev = s.a.sb->s_dev;
        EXPECT_EQ(field<u32>(r, 0), 0x7ffu | 0x1000u);
        EXPECT_EQ(field<u32>(r, 4), 4096u);
        EXPECT_EQ(field<u64>(r, 8), 0u); // no getattr slot: the generic fill sets no immutable bit
        EXPECT_EQ(field<u32>(r, 16), 3u);
        EXPECT_EQ(field<u32>(r, 20), 1000u);
        EXPECT_EQ(field<u32>(r, 24), 100u);
        EXPECT_EQ(field<u16>(r, 28), S_IFREG | 0640);
        EXPECT_EQ(field<u16>(r, 30), 0);
        EXPECT_EQ(field<u64>(r, 32), 0x1234u);
        EXPECT_EQ(field<u64>(r, 40), 0x3039u);
        EXPECT_EQ(field<u64>(r, 48), 0x1au);
        EXPECT_EQ(field<u64>(r, 56), u64(0x1000u | 0x2000u | 0x200000u));
        EXPECT_EQ(field<s64>(r, 64), 0x11111111);
        EXPECT_EQ(field<u32>(r, 72), 111u);
        EXPECT_EQ(field<s64>(r, 96), 0x33333333);
        EXPECT_EQ(field<u32>(r, 104), 333u);
        EXPECT_EQ(field<s64>(r, 112), 0x22222222);
        EXPECT_EQ(field<u32>(r, 120), 222u);
        EXPECT_EQ(field<u32>(r, 128), 0x123u);
        EXPECT_EQ(field<u32>(r, 132), 0x45678u);
        EXPECT_EQ(field<u32>(r, 136), MAJOR(dev));
        EXPECT_EQ(field<u32>(r, 140), MINOR(dev));
        EXPECT_EQ(field<u64>(r, 144), u64(s.root->mnt_id));
        EXPECT_EQ(r.substr(188), std::string(68, '\0'));
        EXPECT_TRUE(b.canaries_intact());

        struct bad {
            const char *what;
            unsigned flags, mask;
        } bads[] = {
            {"reserved mask bit", 0, 0x80000000u},
            {"both sync bits", 0x6000, 0x7ffu},
            {"an unknown flag", 0x1, 0x7ffu},
            {"the remove-directory flag", 0x200, 0x7ffu},
        };
        for (const bad &x : bads) {
            record_buffer c(256);
            EXPECT_EQ(call(sys_statx, {ul(AT_FDCWD), ua(un("f")), x.flags, x.mask, ua(c.at())}), -EINVAL)
                << x.what;
            EXPECT_TRUE(c.untouched()) << x.what;
        }
        EXPECT_EQ(statx_of(AT_FDCWD, un("f"), 0x2000, 0x7ffu), 0);
        EXPECT_EQ(statx_of(AT_FDCWD, un("f"), 0x4000, 0x7ffu), 0);

        // The change cookie is asked for on a super block that keeps versions: never reported.
        s.a.sb->s_flags |= SBF_I_VERSION;
        EXPECT_EQ(statx_of(AT_FDCWD, un("f"), 0, 0x40000000u | 0x7ffu), 0);
        EXPECT_EQ(field<u32>(b.bytes(), 0) & 0x40000000u, 0u);
        EXPECT_FALSE(atomic64_read(&i->i_version) & I_VERSION_QUERIED);
        s.a.sb->s_flags &= ~SBF_I_VERSION;

        // Mount ids as asked.
        EXPECT_EQ(statx_of(AT_FDCWD, un("f"), 0, 0x4000u), 0);
        r = b.bytes();
        EXPECT_EQ(field<u32>(r, 0) & (0x1000u | 0x4000u), u32(0x4000u));
        EXPECT_EQ(field<u64>(r, 144), s.root->mnt_id_unique);
        EXPECT_EQ(statx_of(AT_FDCWD, un("f"), 0, 0x1000u), 0);
        EXPECT_EQ(field<u32>(b.bytes(), 0) & (0x1000u | 0x4000u), u32(0x1000u));

        // The root of the mount carries the attribute; the file does not.
        EXPECT_EQ(statx_of(AT_FDCWD, un("/"), 0, 0x7ffu), 0);
        EXPECT_EQ(field<u64>(b.bytes(), 8) & 0x2000u, u64(0x2000u));
        EXPECT_EQ(statx_of(AT_FDCWD, un("f"), 0, 0x7ffu), 0);
        EXPECT_EQ(field<u64>(b.bytes(), 8) & 0x2000u, 0u);

        // An empty name on a path-only descriptor.
        long pfd = ksys_open(un("f"), O_PATH_ONLY, 0);
        ASSERT_GE(pfd, 0);
        EXPECT_EQ(statx_of(pfd, un(""), AT_EMPTY_PATH_OK, 0x7ffu), 0);
        EXPECT_EQ(field<u64>(b.bytes(), 32), 0x1234u);
        EXPECT_EQ(statx_of(pfd, nullptr, AT_EMPTY_PATH_OK | AT_NO_AUTOMOUNT_TRIGGER, 0x7ffu), 0);
        EXPECT_EQ(field<u64>(b.bytes(), 32), 0x1234u);
        EXPECT_EQ(statx_of(pfd, un(""), 0, 0x7ffu), -ENOENT);
        EXPECT_EQ(statx_of(321, un(""), AT_EMPTY_PATH_OK, 0x7ffu), -EBADF);
        EXPECT_EQ(statx_of(AT_FDCWD, un(""), AT_EMPTY_PATH_OK, 0x7ffu), 0);
        EXPECT_EQ(field<u64>(b.bytes(), 32), s.R->d_inode->i_ino);
        EXPECT_EQ(call(sys_statx, {ul(AT_FDCWD), ua(un("f")), 0, 0x7ffu, ua(test_user::unmapped())}),
                  -EFAULT);

        // No access times on the super block: no access-time bit.
        s.a.sb->s_flags |= SBF_NOATIME;
        EXPECT_EQ(statx_of(AT_FDCWD, un("f"), 0, 0x7ffu), 0);
        EXPECT_EQ(field<u32>(b.bytes(), 0) & 0x20u, 0u);
        EXPECT_EQ(field<u32>(b.bytes(), 0) & 0x40u, u32(0x40u));
        s.a.sb->s_flags &= ~SBF_NOATIME;
        EXPECT_TRUE(b.canaries_intact());
        ksys_close_range(0, ~0U, 0);
        settle_fput();
    });
}

// The generic fill and the getattr path: multigrain inodes report the change and modification
// times only when asked, marking the change time seen; the change cookie for a kernel request on
// a versioned super block; the automount attribute; a getattr slot's result with only the sync
// bits of the flags; the statx attribute helpers; a stale result retried once; init_stat.
TEST_F(stat_t, getattr_paths)
{
    files_test::run([] {
        tree s;
        scratch_page sp;
        inode *i = attributed_file(s);
        path p = s.at(s.held.back());
        stat_attrs st;

        i->i_opflags |= IOPF_MGTIME;
        ASSERT_EQ(vfs_getattr(&p, &st, SX_BASIC_STATS & ~(SX_CTIME | SX_MTIME), 0), 0);
        EXPECT_EQ(st.result_mask, SX_BASIC_STATS & ~(SX_CTIME | SX_MTIME));
        EXPECT_EQ(st.ctime.tv_sec, 0);
        EXPECT_EQ(i->i_ctime_nsec & I_CTIME_QUERIED, 0u);
        ASSERT_EQ(vfs_getattr(&p, &st, SX_CTIME, 0), 0);
        EXPECT_EQ(st.result_mask, SX_BASIC_STATS);
        EXPECT_EQ(st.ctime.tv_sec, 0x33333333);
        EXPECT_EQ(st.ctime.tv_nsec, 333);
        EXPECT_EQ(st.mtime.tv_sec, 0x22222222);
        EXPECT_EQ(i->i_ctime_nsec, 333u | I_CTIME_QUERIED);
        ASSERT_EQ(vfs_getattr(&p, &st, SX_BASIC_STATS, 0), 0);
        EXPECT_EQ(st.ctime.tv_nsec, 333); // reported without the mark
        i->i_opflags &= ~IOPF_MGTIME;
        i->i_ctime_nsec = 333;

        // The change cookie: the version without its queried bit, which the query sets.
        atomic64_set(&i->i_version, 20);
        ASSERT_EQ(vfs_getattr(&p, &st, SX_BASIC_STATS | SX_CHANGE_COOKIE, 0), 0);
        EXPECT_EQ(st.result_mask & SX_CHANGE_COOKIE, 0u); // no versions kept
        s.a.sb->s_flags |= SBF_I_VERSION;
        ASSERT_EQ(vfs_getattr(&p, &st, SX_BASIC_STATS | SX_CHANGE_COOKIE, 0), 0);
        EXPECT_EQ(st.result_mask & SX_CHANGE_COOKIE, SX_CHANGE_COOKIE);
        EXPECT_EQ(st.change_cookie, 10u);
        EXPECT_EQ(atomic64_read(&i->i_version), 21);
        s.a.sb->s_flags &= ~SBF_I_VERSION;

        i->i_flags |= INF_AUTOMOUNT;
        ASSERT_EQ(vfs_getattr(&p, &st, SX_BASIC_STATS, 0), 0);
        EXPECT_EQ(st.attributes, SX_ATTR_AUTOMOUNT);
        EXPECT_EQ(st.attributes_mask, SX_ATTR_AUTOMOUNT | SX_ATTR_DAX);
        i->i_flags &= ~INF_AUTOMOUNT;

        // A getattr slot: its inode number, the attribute helpers, only the sync bits.
        i->i_op = &recording_iops;
        i->i_flags |= INF_APPEND;
        ASSERT_EQ(vfs_getattr(&p, &st, SX_BASIC_STATS, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH_OK | 0x2000), 0);
        EXPECT_EQ(seen_query_flags, unsigned(0x2000));
        EXPECT_EQ(st.ino, 77u);
        EXPECT_EQ(st.attributes, SX_ATTR_APPEND | SX_ATTR_UNTORN_WRITE);
        EXPECT_EQ(st.attributes_mask,
                  SX_ATTR_AUTOMOUNT | SX_ATTR_DAX | SX_ATTR_IMMUTABLE | SX_ATTR_APPEND | SX_ATTR_UNTORN_WRITE);
        EXPECT_EQ(st.result_mask, SX_BASIC_STATS | SX_UNTORN_WRITE);
        EXPECT_EQ(st.atomic_write_unit_min, 512u);
        EXPECT_EQ(st.atomic_write_unit_max, 4096u);
        EXPECT_EQ(st.atomic_write_unit_max_opt, 2048u);
        EXPECT_EQ(st.atomic_write_segments_max, 1u);
        stat_attrs none = {};
        generic_fill_statx_atomic_writes(&none, 0, 4096, 4096);
        EXPECT_EQ(none.result_mask, SX_UNTORN_WRITE);
        EXPECT_EQ(none.attributes_mask, SX_ATTR_UNTORN_WRITE);
        EXPECT_EQ(none.attributes, 0u);
        EXPECT_EQ(none.atomic_write_unit_max, 0u);
        record_buffer b(256);
        ASSERT_EQ(call(sys_statx, {ul(AT_FDCWD), ua(un("f")), 0, 0x7ffu, ua(b.at())}), 0);
        EXPECT_EQ(field<u64>(b.bytes(), 8), u64(0x20u | 0x400000u));
        EXPECT_EQ(field<u32>(b.bytes(), 168), 512u);
        EXPECT_EQ(field<u32>(b.bytes(), 172), 4096u);
        EXPECT_EQ(field<u32>(b.bytes(), 176), 1u);
        EXPECT_EQ(field<u32>(b.bytes(), 184), 2048u);

        // A stale result: retried once with revalidation, then returned.
        i->i_op = &stale_iops;
        stale_calls = 0;
        EXPECT_EQ(call(sys_newstat, {ua(un("f")), ua(b.at())}), -ESTALE);
        EXPECT_EQ(stale_calls, 2);
        stale_calls = 0;
        EXPECT_EQ(vfs_getattr(&p, &st, SX_BASIC_STATS, 0), -ESTALE);
        EXPECT_EQ(stale_calls, 1);
        i->i_op = nullptr;

        // init_stat by kernel name.
        ASSERT_EQ(init_stat("/f", &st, 0), 0);
        EXPECT_EQ(st.ino, 0x1234u);
        EXPECT_EQ(st.result_mask, SX_BASIC_STATS);
        EXPECT_EQ(st.mode, S_IFREG | 0640);
        EXPECT_EQ(init_stat("/nothing", &st, 0), -ENOENT);
    });
}

// ---- statfs, statfs64, ustat -------------------------------------------------------------------

namespace {

kstatfs totals;
int statfs_result;
int fixture_statfs(dentry *, kstatfs *buf)
{
    *buf = totals;
    return statfs_result;
}

} // namespace

// The statfs records at their offsets with the mount and super-block flags; the 64-byte record's
// limits (counts past 32 bits, negative sizes) -EOVERFLOW while statfs64 reports them; files of
// all ones as 0xffffffff; a zero fragment size as the block size; statfs64's size other than
// 88 -EINVAL; no statfs slot -ENOSYS; descriptors (path-only too); ustat by device number.
TEST_F(stat_t, statfs_records)
{
    files_test::run([] {
        super_ops sops = testfs_sops;
        sops.statfs = fixture_statfs;
        tree s;
        scratch_page sp;
        s.add(s.R, "f");
        s.a.sb->s_op = &sops;
        totals = {};
        totals.f_type = 0x858458f6;
        totals.f_bsize = 4096;
        totals.f_blocks = 1000;
        totals.f_bfree = 500;
        totals.f_bavail = 400;
        totals.f_files = 300;
        totals.f_ffree = 200;
        totals.f_fsid = {{0x11223344, 0x55667788}};
        totals.f_namelen = 255;
        totals.f_frsize = 0;
        totals.f_flags = 0xdead; // replaced by the mount's flags
        statfs_result = 0;

        s.root->mnt.mnt_flags |= MNT_NOSUID | MNT_NOATIME;
        s.a.sb->s_flags |= SBF_SYNCHRONOUS;
        record_buffer b(64);
        ASSERT_EQ(call(sys_statfs, {ua(un("f")), ua(b.at())}), 0);
        std::string r = b.bytes();
        const u32 want32[] = {0x858458f6, 4096, 1000, 500, 400, 300, 200, 0x11223344, 0x55667788,
                              255,        4096, 0x20 | 0x2 | 0x400 | 0x10, 0, 0, 0, 0};
        for (size_t k = 0; k < 16; k++)
            EXPECT_EQ(field<u32>(r, 4 * k), want32[k]) << "offset " << 4 * k;
        EXPECT_TRUE(b.canaries_intact());
        s.root->mnt.mnt_flags &= ~(MNT_NOSUID | MNT_NOATIME);
        s.a.sb->s_flags &= ~SBF_SYNCHRONOUS;

        record_buffer b64(88);
        ASSERT_EQ(call(sys_statfs64, {ua(un("f")), 88, ua(b64.at())}), 0);
        r = b64.bytes();
        EXPECT_EQ(field<u32>(r, 0), 0x858458f6u);
        EXPECT_EQ(field<u32>(r, 4), 4096u);
        EXPECT_EQ(field<u64>(r, 8), 1000u);
        EXPECT_EQ(field<u64>(r, 16), 500u);
        EXPECT_EQ(field<u64>(r, 24), 400u);
        EXPECT_EQ(field<u64>(r, 32), 300u);
        EXPECT_EQ(field<u64>(r, 40), 200u);
        EXPECT_EQ(field<u32>(r, 48), 0x11223344u);
        EXPECT_EQ(field<u32>(r, 52), 0x55667788u);
        EXPECT_EQ(field<u32>(r, 56), 255u);
        EXPECT_EQ(field<u32>(r, 60), 4096u);
        EXPECT_EQ(field<u32>(r, 64), 0x20u);
        EXPECT_EQ(r.substr(68), std::string(20, '\0'));
        EXPECT_TRUE(b64.canaries_intact());

        struct row {
            const char *what;
            u64 blocks, files;
            s32 bsize, frsize;
            long result;
        } rows[] = {
            {"files of all ones", 1000, ~0ull, 4096, 1024, 0},
            {"blocks 2^32 - 1", 0xffffffffull, 300, 4096, 1024, 0},
            {"blocks 2^32", 0x100000000ull, 300, 4096, 1024, -EOVERFLOW},
            {"files 2^32", 1000, 0x100000000ull, 4096, 1024, -EOVERFLOW},
            {"a negative block size", 1000, 300, -4096, 1024, -EOVERFLOW},
            {"a negative fragment size", 1000, 300, 4096, -1, -EOVERFLOW},
        };
        for (const row &rw : rows) {
            totals.f_blocks = rw.blocks;
            totals.f_files = rw.files;
            totals.f_bsize = rw.bsize;
            totals.f_frsize = rw.frsize;
            record_buffer c(64), c64(88);
            EXPECT_EQ(call(sys_statfs, {ua(un("f")), ua(c.at())}), rw.result) << rw.what;
            if (rw.result) {
                EXPECT_TRUE(c.untouched()) << rw.what;
            } else {
                EXPECT_EQ(field<u32>(c.bytes(), 8), u32(rw.blocks)) << rw.what;
                EXPECT_EQ(field<u32>(c.bytes(), 20), u32(rw.files)) << rw.what;
                EXPECT_EQ(field<u32>(c.bytes(), 40), u32(rw.frsize)) << rw.what;
            }
            ASSERT_EQ(call(sys_statfs64, {ua(un("f")), 88, ua(c64.at())}), 0) << rw.what;
            EXPECT_EQ(field<u64>(c64.bytes(), 8), rw.blocks) << rw.what;
            EXPECT_EQ(field<u64>(c64.bytes(), 32), rw.files) << rw.what;
        }
        totals.f_blocks = 1000;
        totals.f_files = 300;
        totals.f_bsize = 4096;
        totals.f_frsize = 0;

        // Sizes other than 88, with the record untouched.
        for (unsigned long size : {0ul, 64ul, 84ul, 87ul, 89ul, 96ul}) {
            record_buffer c(88);
            EXPECT_EQ(call(sys_statfs64, {ua(un("f")), size, ua(c.at())}), -EINVAL) << size;
            EXPECT_EQ(call(sys_fstatfs64, {0, size, ua(c.at())}), -EINVAL) << size;
            EXPECT_TRUE(c.untouched()) << size;
        }

        // Descriptors: a path-only one serves; none -EBADF.
        long pfd = ksys_open(un("f"), O_PATH_ONLY, 0);
        ASSERT_GE(pfd, 0);
        EXPECT_EQ(call(sys_fstatfs, {ul(pfd), ua(b.at())}), 0);
        EXPECT_EQ(field<u32>(b.bytes(), 12), 500u);
        EXPECT_EQ(call(sys_fstatfs64, {ul(pfd), 88, ua(b64.at())}), 0);
        EXPECT_EQ(field<u64>(b64.bytes(), 16), 500u);
        EXPECT_EQ(call(sys_fstatfs, {777, ua(b.at())}), -EBADF);
        EXPECT_EQ(call(sys_fstatfs64, {777, 88, ua(b64.at())}), -EBADF);
        EXPECT_EQ(call(sys_statfs, {ua(un("missing")), ua(b.at())}), -ENOENT);
        EXPECT_EQ(call(sys_statfs, {ua(un("f")), ua(test_user::unmapped())}), -EFAULT);
        fs_fsid id = {};
        EXPECT_EQ(vfs_get_fsid(s.R, &id), 0);
        EXPECT_EQ(id.val[0], 0x11223344u);
        EXPECT_EQ(id.val[1], 0x55667788u);

        // The slot's error is returned; without a slot -ENOSYS.
        statfs_result = -EIO;
        EXPECT_EQ(call(sys_statfs, {ua(un("f")), ua(b.at())}), -EIO);
        statfs_result = 0;

        // ustat by the device number in the new encoding: the low words of the free counts.
        totals.f_bfree = 0x100000005ull;
        totals.f_ffree = 0x7;
        u32 dev = s.a.sb->s_dev;
        u32 encoded = (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
        record_buffer u(20);
        ASSERT_EQ(call(sys_ustat, {encoded, ua(u.at())}), 0);
        r = u.bytes();
        EXPECT_EQ(field<u32>(r, 0), 5u);
        EXPECT_EQ(field<u32>(r, 4), 7u);
        EXPECT_EQ(r.substr(8), std::string(12, '\0'));
        EXPECT_TRUE(u.canaries_intact());
        record_buffer none(20);
        EXPECT_EQ(call(sys_ustat, {0x45612378, ua(none.at())}), -EINVAL);
        EXPECT_TRUE(none.untouched());
        EXPECT_EQ(call(sys_ustat, {encoded, ua(test_user::unmapped())}), -EFAULT);

        sops.statfs = nullptr;
        EXPECT_EQ(call(sys_statfs, {ua(un("f")), ua(b.at())}), -ENOSYS);
        EXPECT_EQ(call(sys_ustat, {encoded, ua(u.at())}), -ENOSYS);
        ksys_close_range(0, ~0U, 0);
        settle_fput();
    });
}

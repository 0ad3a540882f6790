// File attributes: the byte accounting of inodes, the file-type conversions as a table, and
// readlink through the call with its refusals.
#include "files_env.h"

#include <asm/ptrace.h>

#include <uapi/vorel/dirent.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/slab.h>
#include <vorel/stat.h>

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

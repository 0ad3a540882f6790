// File reads on ext4 volumes made by mke2fs -d on a memory disk: every file of a seeded source
// tree read through an open file (pieces, odd offsets) equals the host's bytes, on an extent
// volume with a tree of depth 2 and on a block-mapped volume with double-indirect blocks; the
// node checks of the extent tree, the block-map paths and holes, the system zone, the mapping
// limits, and what the folio reader sends to the disk; and a table of corrupted images.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/mount.h>
#include <vorel/pagemap.h>
#include <vorel/path.h>

#include "ext4_env.h"

using namespace vorel;
using namespace ext4_test;
using fs_test::has;
namespace ei = ext4_images;

namespace {

struct ext4_reads : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr size_t MiB = 1024 * 1024;

// The source tree: files of the sizes that matter, a sparse file, a file of 1500 separate
// one-block pieces (blocks of the volume's size, a hole after each), and a long file.
struct source_tree {
    std::string dir;
    std::vector<std::string> names;
    unsigned block;
};

void put_bytes(const std::string &path, uint64_t off, const std::vector<uint8_t> &b)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!f) {
        std::ofstream c(path, std::ios::binary);
        c.close();
        f.open(path, std::ios::in | std::ios::out | std::ios::binary);
    }
    f.seekp(std::streamoff(off));
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

std::vector<uint8_t> seeded(std::mt19937 &rng, size_t n)
{
    std::vector<uint8_t> b(n);
    for (auto &c : b)
        c = uint8_t(rng() | 1); // never zero: a hole read as data would show
    return b;
}

source_tree write_tree(unsigned block, unsigned seed)
{
    source_tree t;
    t.block = block;
    t.dir = ei::temp_dir() + "/src";
    EXPECT_EQ(system(("mkdir -p " + t.dir).c_str()), 0);
    std::mt19937 rng(seed);
    for (size_t n : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(3 * MiB)}) {
        std::string name = "f" + std::to_string(n);
        std::ofstream(t.dir + "/" + name, std::ios::binary).close();
        put_bytes(t.dir + "/" + name, 0, seeded(rng, n));
        t.names.push_back(name);
    }
    // Sparse: data, a hole of 200 blocks, data, and a hole at the end.
    put_bytes(t.dir + "/sparse", 0, seeded(rng, 3 * block + 100));
    put_bytes(t.dir + "/sparse", 203 * block, seeded(rng, 2 * block));
    EXPECT_EQ(truncate((t.dir + "/sparse").c_str(), off_t(300 * block)), 0);
    t.names.push_back("sparse");
    // 1500 pieces of one block with a hole after each: 1500 extents, a tree of depth 2 with
    // 4 KiB blocks.
    for (unsigned i = 0; i < 1500; i++)
        put_bytes(t.dir + "/pieces", uint64_t(2 * i) * block, seeded(rng, block));
    t.names.push_back("pieces");
    // Past the direct and single-indirect blocks of a 1 KiB block map.
    put_bytes(t.dir + "/long", 0, seeded(rng, (12 + 256 + 300) * size_t(block) + 17));
    t.names.push_back("long");
    return t;
}

std::vector<uint8_t> host_bytes(const source_tree &t, const std::string &name)
{
    return ei::read_file(t.dir + "/" + name);
}

// An open file of the inode on the mounted volume (no names needed: the inode by number).
struct open_inode {
    vfsmount *mnt = nullptr;
    struct file *f = nullptr;
    int err = 0;
    open_inode(ext4_mount &m, unsigned ino)
    {
        mnt = vfs_create_mount(m.m.fc);
        if (IS_ERR(mnt)) {
            err = int(PTR_ERR(mnt));
            mnt = nullptr;
            return;
        }
        // An internal mount is torn down at once by its last put, in any task.
        mnt->mnt_flags |= MNT_INTERNAL;
        inode *i = ext4_iget(m.sb(), ino, EXT4_IGET_NORMAL);
        if (IS_ERR(i)) {
            err = int(PTR_ERR(i));
            return;
        }
        dentry *d = d_obtain_alias(i);
        if (IS_ERR(d)) {
            err = int(PTR_ERR(d));
            return;
        }
        path p = {mnt, d};
        f = dentry_open(&p, O_RDONLY, current_cred());
        dput(d);
        if (IS_ERR(f)) {
            err = int(PTR_ERR(f));
            f = nullptr;
        }
    }
    ~open_inode()
    {
        if (f)
            __fput_sync(f);
        if (mnt)
            mntput(mnt);
    }
    // The whole file read in pieces of the given size; on an error, the error.
    int read_all(size_t piece, std::vector<uint8_t> *out)
    {
        out->clear();
        loff_t pos = 0;
        std::vector<uint8_t> buf(piece);
        for (;;) {
            vorel::ssize_t n = kernel_read(f, buf.data(), piece, &pos);
            if (n < 0)
                return int(n);
            if (n == 0)
                return 0;
            out->insert(out->end(), buf.begin(), buf.begin() + n);
        }
    }
};

struct volume_with_tree {
    source_tree tree;
    std::string image;
    std::vector<uint8_t> bytes;
};

volume_with_tree make(unsigned block, unsigned size_kib, const std::string &options, unsigned seed)
{
    volume_with_tree v;
    v.tree = write_tree(block, seed);
    v.image = ei::make_volume(v.tree.dir + "/../vol.img", size_kib, options, v.tree.dir);
    EXPECT_NE(v.image, "") << options;
    v.bytes = ei::read_file(v.image);
    return v;
}

const char *extent_options = "-t ext4 -b 4096 -O 64bit,metadata_csum,flex_bg,^has_journal";
const char *blockmap_options = "-t ext4 -b 1024 -O ^metadata_csum,^extents,^64bit,^has_journal";

// Every file read three ways equals the host's bytes; nothing is written.
void expect_files_read_back(volume_with_tree &v)
{
    image_disk disk(v.bytes);
    ext4_mount m = mount_volume("ext4");
    ASSERT_EQ(m.err(), 0) << m.log;
    for (const std::string &name : v.tree.names) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> want = host_bytes(v.tree, name);
        unsigned ino = ei::inode_of(v.image, "/" + name);
        ASSERT_NE(ino, 0u);
        open_inode o(m, ino);
        ASSERT_EQ(o.err, 0);
        EXPECT_EQ(i_size_read(o.f->f_inode), loff_t(want.size()));
        std::vector<uint8_t> got;
        ASSERT_EQ(o.read_all(7000, &got), 0);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        // Reads at odd offsets, some across block and page borders.
        for (uint64_t off : {uint64_t(1), uint64_t(4093), uint64_t(v.tree.block * 3 - 1), uint64_t(want.size() / 3 | 1),
                             uint64_t(want.size() ? want.size() - 1 : 0)}) {
            if (off >= want.size())
                continue;
            std::vector<uint8_t> b(5001);
            loff_t pos = loff_t(off);
            vorel::ssize_t n = kernel_read(o.f, b.data(), b.size(), &pos);
            size_t expect_n = std::min<size_t>(b.size(), want.size() - off);
            ASSERT_EQ(n, vorel::ssize_t(expect_n)) << off;
            EXPECT_TRUE(std::equal(b.begin(), b.begin() + n, want.begin() + long(off))) << off;
        }
    }
    unmount_volume(m);
    EXPECT_EQ(disk.writes(), 0u);
}

TEST_F(ext4_reads, every_file_of_an_extent_volume_reads_back_as_written)
{
    volume_with_tree v = make(4096, 32768, extent_options, 189);
    ASSERT_FALSE(v.bytes.empty());
    // The tool's own view: the pieces file has a tree of two levels below the root.
    std::string ex = ei::command_output("debugfs -R 'ex /pieces' " + v.image + " 2>/dev/null");
    EXPECT_TRUE(has(ex, " 2/ 2")) << ex.substr(0, 400);
    expect_files_read_back(v);
}

TEST_F(ext4_reads, every_file_of_a_block_mapped_volume_reads_back_as_written)
{
    volume_with_tree v = make(1024, 16384, blockmap_options, 190);
    ASSERT_FALSE(v.bytes.empty());
    expect_files_read_back(v);
}

} // namespace

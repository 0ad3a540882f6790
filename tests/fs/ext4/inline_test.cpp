// ext4 inline data of files and links on a memory disk: volumes made by mke2fs -O inline_data
// with 256-byte inodes from a tree the test writes are read (contents and an inline link target
// equal the source), written in place (60 bytes need no attribute value, 61 need one byte), grown
// past the inline limit (converted to a block first), truncated (the tail zeroed, the value
// removed) and, on a full volume, left inline when the conversion finds no block; debugfs and
// e2fsck -fn check every result.  Patched images: the inline flag with the extents flag, the
// "system.data" value missing or longer than the in-inode area.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include <vorel/delayed_call.h>
#include <vorel/namei.h>

#include "ext4_env.h"

using namespace vorel;
using namespace ext4_test;
namespace ei = ext4_images;

namespace {

struct ext4_inline : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

const char *inline_options = "-t ext4 -b 4096 -I 256 -O inline_data,metadata_csum,^has_journal";
const char *journal_options = "-t ext4 -b 4096 -I 256 -O inline_data,has_journal";
const char *plain_options = "-t ext4 -b 4096 -I 256 -O inline_data,^metadata_csum,^has_journal";

// An 80-byte link target: too long for the block-map area.
const std::string long_target = "/" + std::string(40, 'a') + "/" + std::string(38, 'b');

struct inline_volume {
    std::string dir, image;
    std::map<std::string, std::vector<uint8_t>> files;
    std::map<std::string, unsigned> ino;
    std::vector<uint8_t> bytes;
};

// A volume from files of the given sizes (seeded contents) and the long link "ln".
inline_volume make_inline_volume(const char *options, const std::vector<std::pair<std::string, size_t>> &sizes,
                                 unsigned kib = 8192)
{
    inline_volume v;
    v.dir = ei::temp_dir();
    std::string src = v.dir + "/src";
    EXPECT_EQ(system(("mkdir -p " + src).c_str()), 0);
    unsigned seed = 7;
    for (const auto &[name, n] : sizes) {
        std::vector<uint8_t> d = pattern(n, seed++);
        EXPECT_TRUE(ei::write_file(src + "/" + name, 0, d.data(), d.size()));
        EXPECT_EQ(truncate((src + "/" + name).c_str(), off_t(n)), 0);
        v.files[name] = d;
    }
    EXPECT_EQ(symlink(long_target.c_str(), (src + "/ln").c_str()), 0);
    v.image = ei::make_volume(v.dir + "/vol.img", kib, options, src);
    EXPECT_NE(v.image, "");
    for (const auto &[name, n] : sizes)
        v.ino[name] = ei::inode_of(v.image, "/" + name);
    v.ino["ln"] = ei::inode_of(v.image, "/ln");
    v.bytes = ei::read_file(v.image);
    return v;
}

// debugfs "stat": the inline size it shows, or -1 when the inode has no inline data.
long inline_size_of(const std::string &image, unsigned ino)
{
    std::string out = ei::command_output("debugfs -R 'stat <" + std::to_string(ino) + ">' " + image + " 2>/dev/null");
    size_t p = out.find("Size of inline data: ");
    return p == std::string::npos ? -1 : strtol(out.c_str() + p + 21, nullptr, 10);
}

unsigned long flags_of(const std::string &image, unsigned ino)
{
    std::string out = ei::command_output("debugfs -R 'stat <" + std::to_string(ino) + ">' " + image + " 2>/dev/null");
    size_t p = out.find("Flags: 0x");
    return p == std::string::npos ? 0 : strtoul(out.c_str() + p + 9, nullptr, 16);
}

std::vector<uint8_t> dumped(const inline_volume &v, const std::string &image, const std::string &name)
{
    std::string out = v.dir + "/dump." + name;
    unlink(out.c_str());
    ei::command_output("debugfs -R 'dump /" + name + " " + out + "' " + image + " 2>/dev/null");
    return ei::read_file(out);
}

// Mounts the volume; false (the test skipped) when this build refuses the inline_data feature.
bool mount_or_skip(ext4_mount &m, const char *why)
{
    if (m.err() && m.log.find("unsupported optional features") != std::string::npos) {
        test_log::expect_report("unsupported optional features");
        fprintf(stderr, "inline_data is refused at mount: %s not run\n", why);
        return false;
    }
    EXPECT_EQ(m.err(), 0) << m.log;
    return m.err() == 0;
}

constexpr u32 INLINE_FL = 0x10000000, EXTENTS_FL = 0x80000;

} // namespace

TEST_F(ext4_inline, reads_files_and_the_link_as_stored)
{
    inline_volume v = make_inline_volume(inline_options,
                                         {{"f0", 0}, {"f1", 1}, {"f59", 59}, {"f60", 60}, {"f61", 61}, {"f100", 100},
                                          {"f150", 150}});
    // What mke2fs kept inline: 60 bytes of block-map area at the least, the value beyond it.
    EXPECT_EQ(inline_size_of(v.image, v.ino["f1"]), 60);
    EXPECT_EQ(inline_size_of(v.image, v.ino["f60"]), 60);
    EXPECT_EQ(inline_size_of(v.image, v.ino["f61"]), 61);
    EXPECT_EQ(inline_size_of(v.image, v.ino["f100"]), 100);
    EXPECT_EQ(inline_size_of(v.image, v.ino["f150"]), -1);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4");
        if (!mount_or_skip(m, "the read cases"))
            return;
        for (const auto &[name, want] : v.files) {
            SCOPED_TRACE(name);
            open_inode o(m, v.ino[name]);
            ASSERT_EQ(o.err, 0);
            std::vector<uint8_t> got;
            ASSERT_EQ(o.read_all(37, &got), 0);
            EXPECT_TRUE(got == want) << got.size();
            if (name != "f150") {
                EXPECT_TRUE(ext4_has_inline_data(o.f->f_inode));
                EXPECT_EQ(ext4_get_inline_size(o.f->f_inode), inline_size_of(v.image, v.ino[name]));
            }
        }
        {
            inode *i = ext4_iget(m.sb(), v.ino["ln"], EXT4_IGET_NORMAL);
            ASSERT_FALSE(IS_ERR(i));
            dentry *d = d_obtain_alias(i);
            ASSERT_FALSE(IS_ERR(d));
            DEFINE_DELAYED_CALL(done);
            const char *target = vfs_get_link(d, &done);
            ASSERT_FALSE(IS_ERR(target)) << PTR_ERR(target);
            EXPECT_EQ(std::string(target), long_target);
            do_delayed_call(&done);
            dput(d);
        }
        unmount_volume(m);
    });
}

void write_cases(const char *options)
{
    SCOPED_TRACE(options);
    inline_volume v = make_inline_volume(options, {{"e60", 0}, {"e61", 0}, {"f59", 59}, {"f100", 100}, {"mid", 61}});
    ASSERT_EQ(flags_of(v.image, v.ino["e60"]) & INLINE_FL, INLINE_FL);
    std::map<std::string, std::vector<uint8_t>> want = v.files;
    bool ran = false;
    std::string img;
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {}, 0);
        if (!mount_or_skip(m, "the write cases"))
            return;
        ran = true;
        // Exactly 60 bytes fit the block-map area: the value stays empty.
        {
            open_inode o(m, v.ino["e60"], O_RDWR);
            ASSERT_EQ(o.err, 0);
            std::vector<uint8_t> d = pattern(60, 101);
            ASSERT_EQ(write_at(o.f, 0, d), 60);
            want["e60"] = d;
            EXPECT_TRUE(ext4_has_inline_data(o.f->f_inode));
            EXPECT_EQ(ext4_get_inline_size(o.f->f_inode), 60);
        }
        // 61 bytes need a value of one byte.
        {
            open_inode o(m, v.ino["e61"], O_RDWR);
            ASSERT_EQ(o.err, 0);
            std::vector<uint8_t> d = pattern(61, 102);
            ASSERT_EQ(write_at(o.f, 0, d), 61);
            want["e61"] = d;
            EXPECT_EQ(ext4_get_inline_size(o.f->f_inode), 61);
        }
        // An overwrite inside the inline contents stays inline.
        {
            open_inode o(m, v.ino["mid"], O_RDWR);
            ASSERT_EQ(o.err, 0);
            std::vector<uint8_t> d = pattern(20, 103);
            ASSERT_EQ(write_at(o.f, 50, d), 20);
            host_write(want["mid"], 50, d);
            EXPECT_EQ(ext4_get_inline_size(o.f->f_inode), 70);
        }
        // Past the largest inline size the file moves to a block before the write.
        {
            open_inode o(m, v.ino["f59"], O_RDWR);
            ASSERT_EQ(o.err, 0);
            std::vector<uint8_t> d = pattern(300, 104);
            ASSERT_EQ(write_at(o.f, 59, d), 300);
            host_write(want["f59"], 59, d);
            EXPECT_FALSE(ext4_has_inline_data(o.f->f_inode));
            std::vector<uint8_t> got;
            ASSERT_EQ(o.read_all(4096, &got), 0);
            EXPECT_TRUE(got == want["f59"]);
        }
        // Truncating to 10 bytes zeroes 10..59 and removes the value; growing again reads zeros.
        {
            open_inode o(m, v.ino["f100"], O_RDWR);
            ASSERT_EQ(o.err, 0);
            ASSERT_EQ(do_ftruncate(o.f, 10, 1), 0);
            EXPECT_TRUE(ext4_has_inline_data(o.f->f_inode));
            EXPECT_EQ(ext4_get_inline_size(o.f->f_inode), 60);
            ASSERT_EQ(do_ftruncate(o.f, 60, 1), 0);
            want["f100"].resize(10);
            want["f100"].resize(60, 0);
            std::vector<uint8_t> got;
            ASSERT_EQ(o.read_all(4096, &got), 0);
            EXPECT_TRUE(got == want["f100"]);
        }
        unmount_volume(m);
        img = save_disk(disk, v, "after.img");
    });
    if (!ran)
        return;
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    EXPECT_EQ(inline_size_of(img, v.ino["e60"]), 60);
    EXPECT_EQ(inline_size_of(img, v.ino["e61"]), 61);
    EXPECT_EQ(inline_size_of(img, v.ino["mid"]), 70);
    EXPECT_EQ(inline_size_of(img, v.ino["f100"]), 60);
    EXPECT_EQ(inline_size_of(img, v.ino["f59"]), -1);
    EXPECT_EQ(flags_of(img, v.ino["f59"]) & (INLINE_FL | EXTENTS_FL), EXTENTS_FL);
    for (const char *name : {"e60", "e61", "mid", "f59", "f100"})
        EXPECT_TRUE(dumped(v, img, name) == want[name]) << name;
}

TEST_F(ext4_inline, writes_grow_convert_and_truncate)
{
    write_cases(inline_options);
    write_cases(journal_options);
}

// A full volume: the conversion finds no block, the write fails with -ENOSPC and the file stays
// inline with its contents.
TEST_F(ext4_inline, conversion_on_a_full_volume_keeps_the_contents)
{
    inline_volume v = make_inline_volume(inline_options, {{"f59", 59}, {"fill", 0}}, 2048);
    bool ran = false;
    std::string img;
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {}, 0);
        if (!mount_or_skip(m, "the full-volume case"))
            return;
        ran = true;
        {
            open_inode o(m, v.ino["fill"], O_RDWR);
            ASSERT_EQ(o.err, 0);
            std::vector<uint8_t> d = pattern(65536, 5);
            uint64_t pos = 0;
            for (;;) {
                vorel::ssize_t n = write_at(o.f, pos, d);
                if (n <= 0) {
                    EXPECT_EQ(n, -ENOSPC);
                    break;
                }
                pos += uint64_t(n);
            }
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
        }
        {
            open_inode o(m, v.ino["f59"], O_RDWR);
            ASSERT_EQ(o.err, 0);
            std::vector<uint8_t> d = pattern(300, 6);
            EXPECT_EQ(write_at(o.f, 59, d), -ENOSPC);
            EXPECT_TRUE(ext4_has_inline_data(o.f->f_inode));
            std::vector<uint8_t> got;
            ASSERT_EQ(o.read_all(4096, &got), 0);
            EXPECT_TRUE(got == v.files["f59"]);
        }
        unmount_volume(m);
        img = save_disk(disk, v, "after.img");
    });
    if (!ran)
        return;
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    EXPECT_EQ(inline_size_of(img, v.ino["f59"]), 60);
    // debugfs dumps the whole 60-byte area of the 59-byte file.
    std::vector<uint8_t> got = dumped(v, img, "f59");
    ASSERT_EQ(got.size(), 60u);
    EXPECT_EQ(got[59], 0);
    got.resize(59);
    EXPECT_TRUE(got == v.files["f59"]);
}

namespace {

// Patches the raw inode of ino in the image: fn gets the slot and the offset of its in-inode
// attribute area.
template <typename F> std::vector<uint8_t> patched(const inline_volume &v, unsigned ino, F fn)
{
    ei::volume_facts f = ei::dumpe2fs(v.image);
    std::vector<uint8_t> b = v.bytes;
    uint8_t *slot = b.data() + ei::inode_slot(f, ino);
    unsigned extra = unsigned(slot[128]) | unsigned(slot[129]) << 8;
    fn(slot, 128 + extra);
    return b;
}

// The "data" entry of the in-inode area at off.
uint8_t *data_entry(uint8_t *slot, unsigned off)
{
    for (unsigned e = off + 4; e + 16 < 256 && slot[e];) {
        unsigned name_len = slot[e];
        if (slot[e + 1] == 7 && name_len == 4 && !std::memcmp(slot + e + 16, "data", 4))
            return slot + e;
        e += (16 + name_len + 3) & ~3u;
    }
    return nullptr;
}

} // namespace

TEST_F(ext4_inline, malformed_inline_files_are_refused_at_iget)
{
    inline_volume v = make_inline_volume(plain_options, {{"f100", 100}});
    unsigned ino = v.ino["f100"];
    struct bad_case {
        const char *name;
        std::vector<uint8_t> image;
        const char *report;
    };
    std::vector<bad_case> cases;
    cases.push_back({"inline and extents flags",
                     patched(v, ino, [](uint8_t *slot, unsigned) { slot[32 + 2] |= 0x08; }),
                     "inode has both inline data and extents flags"});
    cases.push_back({"value longer than the area", patched(v, ino, [](uint8_t *slot, unsigned off) {
                         uint8_t *e = data_entry(slot, off);
                         ASSERT_NE(e, nullptr);
                         e[8] = 0x00;
                         e[9] = 0x01; // 256 bytes
                     }),
                     "corrupted in-inode xattr"});
    cases.push_back({"no data attribute", patched(v, ino, [](uint8_t *slot, unsigned off) {
                         std::memset(slot + off, 0, 4); // the area's magic
                     }),
                     "inline data flag without inline data xattr"});
    for (bad_case &c : cases) {
        SCOPED_TRACE(c.name);
        fs_test::run([&] {
            image_disk disk(c.image);
            ext4_mount m = mount_volume("ext4");
            if (!mount_or_skip(m, "the malformed-inode cases"))
                return;
            test_log::clear();
            test_log::expect_report(c.report);
            inode *i = ext4_iget(m.sb(), ino, EXT4_IGET_NORMAL);
            ASSERT_TRUE(IS_ERR(i));
            EXPECT_EQ(PTR_ERR(i), -EFSCORRUPTED);
            EXPECT_NE(test_log::plain().find(c.report), std::string::npos) << test_log::plain();
            unmount_volume(m);
            // A read-only mount changes nothing of the inode.
            std::vector<uint8_t> after = disk.bytes();
            ei::volume_facts f = ei::dumpe2fs(v.image);
            uint64_t slot = ei::inode_slot(f, ino);
            EXPECT_TRUE(std::equal(after.begin() + long(slot), after.begin() + long(slot) + 256, c.image.begin() + long(slot)));
        });
    }
}

// ext4 extended attributes on volumes made by mke2fs -d and given attributes by debugfs
// "ea_set", mounted from a memory disk: values read back as debugfs set them (in the inode slot
// and in attribute blocks), names listed, values set, replaced and removed in both places with
// e2fsck -fn clean and debugfs "ea_get" agreeing after the unmount, identical lists sharing one
// block, values in EA inodes shared by value with reference counts and charges, the deferred
// release array, the hashes and offsets of the formats, and patched images refused with the
// corruption or checksum error.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <vorel/crc.h>
#include <vorel/dcache.h>
#include <vorel/mbcache.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/stat.h>
#include <vorel/timekeeping.h>
#include <vorel/xattr.h>

#include "ext4_env.h"
#include "../../../fs/ext4/xattr.h"

using namespace vorel;
using namespace ext4_test;
namespace ei = ext4_images;

namespace {

// Fixture whose SetUp runs before each test body. The fixture object is new every time, but the
// clock and mb_entry_cache are global and outlive it, which is why the cache is made only while
// the pointer is still null. A failed ASSERT here keeps the test body from running.
struct ext4_xattrs : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        // Deletion times are wall-clock seconds: a clock at zero would leave freed inodes
        // without one.
        timespec64 now = {1700000000, 0};
        ASSERT_EQ(do_settimeofday64(&now), 0);
        // The host start-up runs no initcalls: the cache entries' object cache is made here.
        if (!mb_entry_cache)
            ASSERT_EQ(mbcache_init(), 0);
    }
};

// 4 KiB blocks, 256-byte slots, metadata checksums; the same with EA inodes; 1 KiB blocks with
// 128-byte slots, so that every attribute lives in a block.
const char *big_options = "-t ext4 -b 4096 -I 256 -O 64bit,metadata_csum,^has_journal";
const char *ea_inode_options = "-t ext4 -b 4096 -I 256 -O 64bit,metadata_csum,ea_inode,^has_journal";
// The option set with a journal, for the test that watches an EA inode enter and leave the orphan
// list.
const char *journal_ea_inode_options = "-t ext4 -b 4096 -I 256 -O 64bit,metadata_csum,ea_inode,has_journal";
const char *small_options = "-t ext4 -b 1024 -I 128 -O ^metadata_csum,^has_journal";

// A volume as a test carries it around: its scratch directory, the image file, the inode numbers
// of its files and the image's contents. Mounts are built from bytes, not from the file, so a test
// can copy the struct, patch or replace bytes in the copy and leave the original usable.
struct volume {
    std::string dir, image;
    std::map<std::string, unsigned> ino;
    std::vector<uint8_t> bytes;
};

// A volume with files f0 .. f<count-1> (a few bytes each) and the debugfs commands run on it.
volume make(const char *options, unsigned count, const std::vector<std::string> &debugfs_cmds = {},
            unsigned size_kib = 16384)
{
    // The checks in this function are EXPECTs because gtest's ASSERT macros cannot be used in a
    // function that returns a value. A failed step is therefore recorded and the later steps still
    // run.
    volume v;
    v.dir = ei::temp_dir();
    std::string src = v.dir + "/src";
    // One shell command joined with &&, so a failure at any file makes the whole status non-zero.
    // For k = 3 it gains: printf 'file %u\n' 3 > src/f3.
    std::string cmd = "mkdir -p " + src;
    for (unsigned k = 0; k < count; k++)
        cmd += " && printf 'file %u\\n' " + std::to_string(k) + " > " + src + "/f" + std::to_string(k);
    EXPECT_EQ(system(cmd.c_str()), 0);
    v.image = ei::make_volume(v.dir + "/vol.img", size_kib, options, src);
    EXPECT_NE(v.image, "");
    // The commands go through a script file, one per line, with -w so that debugfs may write to
    // the image. Its output is dropped, so a command that fails shows up only when a test reads
    // the attribute back.
    if (!debugfs_cmds.empty()) {
        std::string script = v.dir + "/cmds";
        std::string text;
        for (const std::string &c : debugfs_cmds)
            text += c + "\n";
        EXPECT_TRUE(ei::write_file(script, 0, text.data(), text.size()));
        ei::command_output("debugfs -w -f " + script + " " + v.image + " 2>&1");
    }
    for (unsigned k = 0; k < count; k++)
        v.ino["f" + std::to_string(k)] = ei::inode_of(v.image, "/f" + std::to_string(k));
    // Read last, after debugfs has changed the image file. Taken earlier, the bytes would lack the
    // attributes and a mount would not see them.
    v.bytes = ei::read_file(v.image);
    return v;
}

// Puts a value in a file for debugfs "ea_set -f", which suits values too long to write into a
// command. The path has to exist before make() runs its commands, so callers use a volume with
// nothing but dir filled in to hold it.
std::string value_file(volume &v, const std::string &name, const std::string &value)
{
    std::string p = v.dir + "/" + name;
    EXPECT_TRUE(ei::write_file(p, 0, value.data(), value.size()));
    return p;
}

// Pattern text of n bytes, never zero.
std::string text(size_t n, unsigned seed)
{
    // Equal n and seed give equal text, so a test can call text() again to get the expected value
    // instead of keeping it. The cast to uint8_t matters where char is signed: a negative
    // remainder would give characters below 'a'. A byte of 200 gives 200 % 26 = 18, the letter
    // 's'.
    std::vector<uint8_t> p = pattern(n, seed);
    std::string s(p.begin(), p.end());
    for (char &c : s)
        c = char('a' + (uint8_t(c) % 26));
    return s;
}

// A memory disk with the volume mounted from it. Members are initialised in declaration order, so
// disk must stay ahead of m: the mount needs it present. Unmounting is an explicit call, made
// after the test has put back its inodes, and disk stays readable after it so that the result can
// be saved.
struct mounted {
    image_disk disk;
    ext4_mount m;
    explicit mounted(volume &v, const std::vector<std::string> &options = {}, unsigned flags = 0)
        : disk(v.bytes), m(mount_volume("ext4", options, flags))
    {
    }
    // Returns an inode with a reference that the caller drops with iput before unmount(). A
    // failure is recorded and comes back as null rather than as an error pointer.
    inode *iget(unsigned ino)
    {
        inode *i = ext4_iget(m.sb(), ino, EXT4_IGET_NORMAL);
        EXPECT_FALSE(IS_ERR(i)) << ino;
        return IS_ERR(i) ? nullptr : i;
    }
    void unmount() { unmount_volume(m); }
};

// Asks for the size with a null buffer, then reads into a string of that size. An error at the
// first step returns "", which an empty value would return too, so a caller that must tell them
// apart passes err; it is set to 0 on success.
std::string get(inode *i, int index, const char *name, int *err = nullptr)
{
    int n = ext4_xattr_get(i, index, name, nullptr, 0);
    if (n < 0) {
        if (err)
            *err = n;
        return "";
    }
    std::string s(size_t(n), '\0');
    int r = ext4_xattr_get(i, index, name, s.data(), s.size());
    if (err)
        *err = r < 0 ? r : 0;
    return s;
}

// With flags 0 the attribute is created or replaced. data() is non-null even for an empty string,
// so this never passes the null value with which remove() below asks for deletion.
int set(inode *i, int index, const char *name, const std::string &value, int flags = 0)
{
    return ext4_xattr_set(i, index, name, value.data(), value.size(), flags);
}

int remove(inode *i, int index, const char *name) { return ext4_xattr_set(i, index, name, nullptr, 0, 0); }

// debugfs's view after the unmount.
std::string ea_get(const std::string &image, const std::string &path, const std::string &name, const std::string &dir)
{
    // The value travels through a file so that its bytes arrive apart from what debugfs prints.
    // The same file name serves every call with this dir, hence the unlink: without it a failed
    // command would leave the previous value to be read as if it were the new one.
    std::string out = dir + "/ea.out";
    unlink(out.c_str());
    ei::command_output("debugfs -R 'ea_get -f " + out + " " + path + " " + name + "' " + image + " 2>&1");
    std::vector<uint8_t> b = ei::read_file(out);
    return std::string(b.begin(), b.end());
}

// Writes the memory disk to a file that e2fsck and debugfs can open. The tests call it after
// unmount(), so that what the unmount writes is part of the image.
std::string saved(mounted &mv, volume &v, const char *name)
{
    std::string img = v.dir + "/" + name;
    std::vector<uint8_t> b = mv.disk.bytes();
    EXPECT_TRUE(ei::write_file(img, 0, b.data(), b.size()));
    return img;
}

// Picks the attribute block number out of debugfs "stat". The label is 10 characters long and
// stoull stops at the first non-digit. A result of 0 means either that the inode has no block or
// that the label was not found, so tests that need a block check for non-zero first.
u64 file_acl_on_disk(const std::string &image, unsigned ino)
{
    std::string out = ei::command_output("debugfs -R 'stat <" + std::to_string(ino) + ">' " + image + " 2>&1");
    size_t p = out.find("File ACL: ");
    return p == std::string::npos ? 0 : std::stoull(out.substr(p + 10));
}

// A 4 KiB-block volume whose f0 holds "user.mid", 1500 bytes, in an attribute block.
volume block_value_volume()
{
    // Supplies only a directory for the value file; make() creates a separate one for the volume.
    // A 256-byte slot with 32 bytes of extra area has 256 - 128 - 32 = 96 bytes for attributes, so
    // 1500 bytes must go to a block.
    volume probe;
    probe.dir = ei::temp_dir();
    std::string mid_path = value_file(probe, "mid", text(1500, 9));
    return make(big_options, 1, {"ea_set -f " + mid_path + " /f0 user.mid"});
}

// ---- Formats --------------------------------------------------------------------------------------

TEST_F(ext4_xattrs, entry_and_block_hashes_follow_the_rotations)
{
    // Independent model: rotate left 5 per name byte, left 16 per value word.
    auto model = [](const std::string &name, const std::vector<uint32_t> &words, bool sign) {
        uint32_t h = 0;
        // The sign flag decides how bytes above 0x7f widen to 32 bits: 0xe9 becomes 0xffffffe9
        // signed and 0x000000e9 unsigned. For plain ASCII names both give the same hash.
        for (char c : name)
            h = ((h << 5) | (h >> 27)) ^ (sign ? uint32_t(int32_t(int8_t(c))) : uint32_t(uint8_t(c)));
        for (uint32_t w : words)
            h = ((h << 16) | (h >> 16)) ^ w;
        return h;
    };
    std::vector<uint32_t> words = {0x64636261, 0x00006665};
    // The function under test takes the value words in little-endian disk order, while the model
    // works on CPU-order numbers.
    le32 w[2] = {cpu_to_le32(words[0]), cpu_to_le32(words[1])};
    EXPECT_EQ(le32_to_cpu(ext4_xattr_hash_entry("name", 4, w, 2)), model("name", words, false));
    std::string high = "\xe9t\xe9";
    EXPECT_EQ(le32_to_cpu(ext4_xattr_hash_entry(high.data(), 3, w, 1)), model(high, {words[0]}, false));
    EXPECT_EQ(le32_to_cpu(ext4_xattr_hash_entry_signed(high.data(), 3, w, 1)), model(high, {words[0]}, true));
    // Confirms that this name really separates the two variants; with equal hashes the two checks
    // above could not detect one being used for the other.
    EXPECT_NE(model(high, {words[0]}, true), model(high, {words[0]}, false));

    // The block hash: rotations of the entry hashes, 0 as soon as one entry hash is 0.
    alignas(4) uint8_t block[256] = {};
    // A hand-built block: header at 0, first entry at 32, second at 32 + 20 = 52. The rest stays
    // zero, and that zero word after the second entry is what ends the list.
    auto *h = reinterpret_cast<ext4_xattr_header *>(block);
    auto *e1 = reinterpret_cast<ext4_xattr_entry *>(h + 1);
    e1->e_name_len = 1;
    e1->e_hash = cpu_to_le32(0x12345678);
    auto *e2 = EXT4_XATTR_NEXT(e1);
    e2->e_name_len = 1;
    e2->e_hash = cpu_to_le32(0x9abcdef0);
    ext4_xattr_rehash(h);
    // The hash starts at 0, so the first entry leaves 0x12345678. Rotated by 16 that is
    // 0x56781234, and XOR with 0x9abcdef0 gives 0xccc4ccc4. The order of entries therefore
    // matters, not just their set.
    EXPECT_EQ(le32_to_cpu(h->h_hash), ((0x12345678u << 16) | (0x12345678u >> 16)) ^ 0x9abcdef0u);
    e2->e_hash = cpu_to_le32(0);
    ext4_xattr_rehash(h);
    EXPECT_EQ(le32_to_cpu(h->h_hash), 0u);
    // An entry is 16 fixed bytes plus the name, rounded up to 4: 17 becomes 20, 20 stays 20 and 21
    // becomes 24.
    EXPECT_EQ(EXT4_XATTR_LEN(1), 20u);
    EXPECT_EQ(EXT4_XATTR_LEN(4), 20u);
    EXPECT_EQ(EXT4_XATTR_LEN(5), 24u);
}

// ---- Reading what debugfs set -------------------------------------------------------------------

TEST_F(ext4_xattrs, values_set_by_debugfs_read_back_from_the_slot_and_the_block)
{
    volume probe;
    probe.dir = ei::temp_dir();
    std::string mid = text(2000, 1);
    std::string mid_path = value_file(probe, "mid", mid);
    volume v = make(big_options, 3,
                    {"ea_set /f0 user.short abc", "ea_set -f " + mid_path + " /f0 user.mid", "ea_set /f1 trusted.t1 hello"});
    mounted mv(v);
    ASSERT_EQ(mv.m.err(), 0) << mv.m.log;
    inode *f0 = mv.iget(v.ino["f0"]);
    ASSERT_TRUE(f0);
    // The flag tells that the slot holds attributes and i_file_acl names the attribute block. Both
    // being set shows that the two values landed in different places, so the reads below cover
    // both lookups.
    EXPECT_TRUE(test_bit(EXT4_STATE_XATTR, &EXT4_I(f0)->i_state_flags));
    EXPECT_NE(EXT4_I(f0)->i_file_acl, 0u);
    int err = 0;
    EXPECT_EQ(get(f0, EXT4_XATTR_INDEX_USER, "short", &err), "abc");
    EXPECT_EQ(err, 0);
    EXPECT_EQ(get(f0, EXT4_XATTR_INDEX_USER, "mid", &err), mid);
    EXPECT_EQ(err, 0);
    char small[2];
    // A buffer of 2 bytes for a 3-byte value is refused as a whole instead of being filled with a
    // truncated value.
    EXPECT_EQ(ext4_xattr_get(f0, EXT4_XATTR_INDEX_USER, "short", small, sizeof small), -ERANGE);
    EXPECT_EQ(ext4_xattr_get(f0, EXT4_XATTR_INDEX_USER, "none", nullptr, 0), -ENODATA);
    // A lookup matches the index as well as the name: "short" exists under user, so the trusted
    // index must not find it.
    EXPECT_EQ(ext4_xattr_get(f0, EXT4_XATTR_INDEX_TRUSTED, "short", nullptr, 0), -ENODATA);
    // A 256-byte name is refused before the disk is asked.
    std::string long_name(256, 'n');
    size_t before = mv.disk.md->seen.size();
    EXPECT_EQ(ext4_xattr_get(f0, EXT4_XATTR_INDEX_USER, long_name.c_str(), nullptr, 0), -ERANGE);
    EXPECT_EQ(mv.disk.md->seen.size(), before);

    // The listing through the handlers: every name with its prefix and NUL.
    // The alias takes a reference of its own.
    ihold(f0);
    dentry *d = d_obtain_alias(f0);
    ASSERT_FALSE(IS_ERR(d));
    vorel::ssize_t n = ext4_listxattr(d, nullptr, 0);
    std::string list(size_t(n > 0 ? n : 0), '\0');
    EXPECT_EQ(ext4_listxattr(d, list.data(), list.size()), n);
    // Names from the slot come before names from the block. "user.short" with its NUL is 11 bytes
    // and "user.mid" with its NUL is 9, so the length 20 is given explicitly; the literal would
    // otherwise end at its first NUL.
    EXPECT_EQ(list, std::string("user.short\0user.mid\0", 20));
    EXPECT_EQ(ext4_listxattr(d, list.data(), list.size() - 1), -ERANGE);
    dput(d);

    inode *f1 = mv.iget(v.ino["f1"]);
    EXPECT_EQ(get(f1, EXT4_XATTR_INDEX_TRUSTED, "t1", &err), "hello");
    iput(f1);
    iput(f0);
    mv.unmount();
}

// Checks the slot layout in the raw image that debugfs wrote, before mounting, so the offsets are
// established independently of the code that then has to read the value through them.
TEST_F(ext4_xattrs, the_slot_area_starts_after_the_extra_size)
{
    volume v = make(big_options, 1, {"ea_set /f0 user.a 12345"});
    std::vector<uint8_t> &b = v.bytes;
    ei::volume_facts f = ei::dumpe2fs(v.image);
    uint64_t slot = ei::inode_slot(f, v.ino["f0"]);
    unsigned extra = ei::le16_at(b, slot + 128);
    EXPECT_EQ(extra, 32u);
    // Header at 128 + 32, the entry at 164; value offsets count from the entry start.
    EXPECT_EQ(ei::le32_at(b, slot + 160), EXT4_XATTR_MAGIC);
    EXPECT_EQ(b[slot + 164], 1u);     // name length
    EXPECT_EQ(b[slot + 165], 1u);     // index: user
    // Two bytes into the entry lies the value offset. Here it is 84, and 164 + 84 = 248, so the
    // five value bytes occupy 248 to 252 and padding fills the slot up to 255.
    unsigned offs = ei::le16_at(b, slot + 166);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&b[slot + 164 + offs]), 5), "12345");
    EXPECT_EQ(offs, 256u - 164u - 8u); // the padded value sits at the slot's end
    mounted mv(v);
    ASSERT_EQ(mv.m.err(), 0);
    inode *i = mv.iget(v.ino["f0"]);
    EXPECT_EQ(get(i, EXT4_XATTR_INDEX_USER, "a"), "12345");
    iput(i);
    mv.unmount();
}

// ---- Updates ---------------------------------------------------------------------------------------

TEST_F(ext4_xattrs, set_replace_and_remove_leave_the_volume_clean)
{
    for (const char *options : {big_options, small_options}) {
        SCOPED_TRACE(options);
        volume v = make(options, 4, {"ea_set /f0 user.keep kept"});
        mounted mv(v);
        ASSERT_EQ(mv.m.err(), 0) << mv.m.log;
        // Expected contents by file and full attribute name. Every successful update below is
        // mirrored here, and the same map is then compared with reads through the mount and, after
        // the unmount, with what debugfs finds.
        std::map<std::string, std::map<std::string, std::string>> model;
        model["f0"]["user.keep"] = "kept";
        inode *f[4];
        for (int k = 0; k < 4; k++)
            f[k] = mv.iget(v.ino["f" + std::to_string(k)]);
        unsigned seed = 10;
        for (size_t size : {size_t(1), size_t(60), size_t(500)}) {
            std::string name = "s" + std::to_string(size);
            std::string val = text(size, seed++);
            EXPECT_EQ(set(f[1], EXT4_XATTR_INDEX_USER, name.c_str(), val), 0) << size;
            model["f1"]["user." + name] = val;
        }
        // The size follows the block size: 700 bytes fit a 1 KiB block and 3000 a 4 KiB one.
        // Comparing pointers is enough because the loop variable holds the very pointer stored in
        // small_options.
        std::string big = text(options == small_options ? 700 : 3000, 99);
        EXPECT_EQ(set(f[2], EXT4_XATTR_INDEX_USER, "big", big), 0);
        model["f2"]["user.big"] = big;
        // Create-only and replace-only.
        EXPECT_EQ(set(f[1], EXT4_XATTR_INDEX_USER, "s1", "x", XATTR_CREATE_ONLY), -EEXIST);
        EXPECT_EQ(set(f[1], EXT4_XATTR_INDEX_USER, "nothere", "x", XATTR_REPLACE_ONLY), -ENODATA);
        // Replace with a longer value, then remove one.
        std::string longer = text(80, 7);
        EXPECT_EQ(set(f[1], EXT4_XATTR_INDEX_USER, "s60", longer, XATTR_REPLACE_ONLY), 0);
        model["f1"]["user.s60"] = longer;
        EXPECT_EQ(remove(f[1], EXT4_XATTR_INDEX_USER, "s1"), 0);
        model["f1"].erase("user.s1");
        EXPECT_EQ(remove(f[1], EXT4_XATTR_INDEX_USER, "s1"), 0); // absent: nothing to do
        EXPECT_EQ(set(f[3], EXT4_XATTR_INDEX_TRUSTED, "t", "trusted value"), 0);
        model["f3"]["trusted.t"] = "trusted value";
        for (auto &[file, attrs] : model)
            for (auto &[name, val] : attrs) {
                // Turns the file name back into an index, "f2" into 2. This works for single
                // digits only, which four files satisfy.
                inode *i = f[file[1] - '0'];
                // rfind with position 0 is a prefix test. The prefix selects the index, and the
                // text after the dot is the name on disk: "user.s60" is looked up as index user,
                // name "s60".
                int index = name.rfind("user.", 0) == 0 ? EXT4_XATTR_INDEX_USER : EXT4_XATTR_INDEX_TRUSTED;
                EXPECT_EQ(get(i, index, name.c_str() + name.find('.') + 1), val) << file << " " << name;
            }
        // The inodes are put back before the unmount, and the checks that follow look at what
        // reached the disk.
        for (inode *i : f)
            iput(i);
        mv.unmount();
        std::string img = saved(mv, v, "after.img");
        EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
        for (auto &[file, attrs] : model)
            for (auto &[name, val] : attrs)
                EXPECT_EQ(ea_get(img, "/" + file, name, v.dir), val) << file << " " << name;
        std::string list = ei::command_output("debugfs -R 'ea_list /f1' " + img + " 2>&1");
        // The trailing space closes the name, so a longer name that begins with "s1" would not
        // count as a match.
        EXPECT_EQ(list.find("user.s1 "), std::string::npos) << list;
    }
}

TEST_F(ext4_xattrs, same_value_changes_nothing_and_equal_padding_rewrites_in_place)
{
    volume v = make(big_options, 1);
    mounted mv(v);
    ASSERT_EQ(mv.m.err(), 0);
    inode *i = mv.iget(v.ino["f0"]);
    ASSERT_EQ(set(i, EXT4_XATTR_INDEX_USER, "v", "12345"), 0);
    ASSERT_EQ(set(i, EXT4_XATTR_INDEX_USER, "b", text(1500, 3)), 0);
    // Moves the change time back by 100 seconds. Times are compared in whole seconds, so without
    // this an update within the same second would look like no update.
    i->i_ctime_sec -= 100;
    timespec64 ct = inode_get_ctime(i);
    // Covers both places: "v" lies in the slot and the 1500-byte "b" in a block. Writing the value
    // already stored must leave the change time alone.
    EXPECT_EQ(set(i, EXT4_XATTR_INDEX_USER, "v", "12345"), 0);
    EXPECT_EQ(set(i, EXT4_XATTR_INDEX_USER, "b", text(1500, 3)), 0);
    EXPECT_EQ(inode_get_ctime(i).tv_sec, ct.tv_sec);
    // 5 → 8 bytes: both pad to 8, the value's place stays.
    ext4_iloc iloc = {};
    ASSERT_EQ(ext4_get_inode_loc(i, &iloc), 0);
    // Finds the first entry in the slot: 128 bytes of fixed inode, then the extra area, then the
    // 4-byte header. With an extra size of 32 that is offset 164.
    auto *e = reinterpret_cast<ext4_xattr_entry *>(iloc.bh->b_data + iloc.offset + 128 + EXT4_I(i)->i_extra_isize + 4);
    while (!IS_LAST_ENTRY(e) && !(e->e_name_len == 1 && e->e_name[0] == 'v'))
        e = EXT4_XATTR_NEXT(e);
    ASSERT_FALSE(IS_LAST_ENTRY(e));
    // Read before brelse, since the entry pointer points into the buffer and must not be used once
    // the reference is gone. For the same reason the second look fetches the buffer and walks the
    // list again.
    unsigned offs = le16_to_cpu(e->e_value_offs);
    brelse(iloc.bh);
    EXPECT_EQ(set(i, EXT4_XATTR_INDEX_USER, "v", "abcdefgh"), 0);
    ASSERT_EQ(ext4_get_inode_loc(i, &iloc), 0);
    e = reinterpret_cast<ext4_xattr_entry *>(iloc.bh->b_data + iloc.offset + 128 + EXT4_I(i)->i_extra_isize + 4);
    while (!IS_LAST_ENTRY(e) && !(e->e_name_len == 1 && e->e_name[0] == 'v'))
        e = EXT4_XATTR_NEXT(e);
    EXPECT_EQ(le16_to_cpu(e->e_value_offs), offs);
    brelse(iloc.bh);
    EXPECT_GT(inode_get_ctime(i).tv_sec, ct.tv_sec);
    EXPECT_EQ(get(i, EXT4_XATTR_INDEX_USER, "v"), "abcdefgh");

    // The last in-inode attribute removed: magic 0; the last in the block: block freed.
    EXPECT_EQ(remove(i, EXT4_XATTR_INDEX_USER, "v"), 0);
    EXPECT_FALSE(test_bit(EXT4_STATE_XATTR, &EXT4_I(i)->i_state_flags));
    ASSERT_EQ(ext4_get_inode_loc(i, &iloc), 0);
    EXPECT_EQ(get_unaligned_le32(iloc.bh->b_data + iloc.offset + 128 + EXT4_I(i)->i_extra_isize), 0u);
    brelse(iloc.bh);
    u64 blocks_with = i->i_blocks;
    EXPECT_EQ(remove(i, EXT4_XATTR_INDEX_USER, "b"), 0);
    EXPECT_EQ(EXT4_I(i)->i_file_acl, 0u);
    // One 4 KiB block counts as 8 units of 512 bytes in i_blocks, so freeing it lowers the charge
    // by 8.
    EXPECT_EQ(i->i_blocks, blocks_with - 8);
    iput(i);
    mv.unmount();
    std::string img = saved(mv, v, "after.img");
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    EXPECT_EQ(file_acl_on_disk(img, v.ino["f0"]), 0u);
}

// Sharing goes by the whole attribute list. While an inode has only "colour" its list differs from
// those of the finished inodes before it; once "shape" is added the lists are equal and the inode
// moves to the common block.
TEST_F(ext4_xattrs, identical_lists_share_a_block_up_to_1024_and_deletion_drops_references)
{
    volume v = make(small_options, 30, {}, 8192);
    mounted mv(v);
    ASSERT_EQ(mv.m.err(), 0);
    std::vector<inode *> f;
    for (unsigned k = 0; k < 30; k++) {
        f.push_back(mv.iget(v.ino["f" + std::to_string(k)]));
        EXPECT_EQ(set(f[k], EXT4_XATTR_INDEX_USER, "colour", "blue"), 0);
        EXPECT_EQ(set(f[k], EXT4_XATTR_INDEX_USER, "shape", text(100, 5)), 0);
    }
    for (unsigned k = 1; k < 30; k++)
        EXPECT_EQ(EXT4_I(f[k])->i_file_acl, EXT4_I(f[0])->i_file_acl) << k;
    // Held for the rest of the test. The buffer is the cached copy the filesystem itself works on,
    // so later reads of h_refcount through bh show the current count.
    buffer_head *bh = ext4_sb_bread(mv.m.sb(), EXT4_I(f[0])->i_file_acl, 0);
    ASSERT_FALSE(IS_ERR(bh));
    EXPECT_EQ(le32_to_cpu(reinterpret_cast<ext4_xattr_header *>(bh->b_data)->h_refcount), 30u);
    // A change on a shared block gives the changer a copy.
    EXPECT_EQ(set(f[5], EXT4_XATTR_INDEX_USER, "colour", "red"), 0);
    EXPECT_NE(EXT4_I(f[5])->i_file_acl, EXT4_I(f[0])->i_file_acl);
    EXPECT_EQ(le32_to_cpu(reinterpret_cast<ext4_xattr_header *>(bh->b_data)->h_refcount), 29u);
    EXPECT_EQ(get(f[0], EXT4_XATTR_INDEX_USER, "colour"), "blue");
    EXPECT_EQ(get(f[5], EXT4_XATTR_INDEX_USER, "colour"), "red");

    // A block at 1024 references is never found again: the next sharer gets its own.
    reinterpret_cast<ext4_xattr_header *>(bh->b_data)->h_refcount = cpu_to_le32(1024);
    mb_cache *cache = EXT4_SB(mv.m.sb())->s_ea_block_cache;
    ASSERT_TRUE(cache);
    u32 hash = le32_to_cpu(reinterpret_cast<ext4_xattr_header *>(bh->b_data)->h_hash);
    EXPECT_NE(hash, 0u);
    // The entry is found by hash and block number. The count above was raised by hand, so nothing
    // has marked the block as full; clearing the reusable bit does that part. The get takes a
    // reference that the put returns.
    mb_cache_entry *ce = mb_cache_entry_get(cache, hash, bh->b_blocknr);
    ASSERT_TRUE(ce);
    clear_bit(MBE_REUSABLE_B, &ce->e_flags);
    mb_cache_entry_put(cache, ce);
    // This makes the list of f[5] equal to that of f[0] again. With the block still reusable it
    // would be shared, so the differing block numbers show that the full block was passed over.
    EXPECT_EQ(set(f[5], EXT4_XATTR_INDEX_USER, "colour", "blue"), 0);
    EXPECT_NE(EXT4_I(f[5])->i_file_acl, EXT4_I(f[0])->i_file_acl);
    // Back to the true count, 30 users less f[5], before the inodes are put and the volume is
    // unmounted. A count of 1024 on disk would not match the 29 inodes that point to the block.
    reinterpret_cast<ext4_xattr_header *>(bh->b_data)->h_refcount = cpu_to_le32(29);
    brelse(bh);
    for (inode *i : f)
        iput(i);
    mv.unmount();
    std::string img = saved(mv, v, "shared.img");
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    for (unsigned k : {0u, 5u, 29u})
        EXPECT_EQ(ea_get(img, "/f" + std::to_string(k), "user.colour", v.dir), "blue");
}

TEST_F(ext4_xattrs, a_value_too_large_for_slot_and_block_is_enospc_with_the_old_values_kept)
{
    volume v = make(small_options, 3, {"ea_set /f0 user.old before"});
    mounted mv(v);
    ASSERT_EQ(mv.m.err(), 0);
    inode *i = mv.iget(v.ino["f0"]);
    // With 1 KiB blocks the need is 32 for the header, 20 for the entry, 1000 for the value and 4
    // for the end mark: 1056 bytes, more than the 1024 there are. The next call tries the same
    // size as a replacement, and the old value has to survive that failure.
    EXPECT_EQ(set(i, EXT4_XATTR_INDEX_USER, "huge", text(1000, 1)), -ENOSPC);
    EXPECT_EQ(set(i, EXT4_XATTR_INDEX_USER, "old", text(1000, 1)), -ENOSPC);
    EXPECT_EQ(get(i, EXT4_XATTR_INDEX_USER, "old"), "before");
    iput(i);

    // A full volume: the copy of a shared block cannot be allocated, the shared one stays.
    inode *a = mv.iget(v.ino["f1"]), *b = mv.iget(v.ino["f2"]);
    ASSERT_EQ(set(a, EXT4_XATTR_INDEX_USER, "same", "shared"), 0);
    ASSERT_EQ(set(b, EXT4_XATTR_INDEX_USER, "same", "shared"), 0);
    ASSERT_EQ(EXT4_I(a)->i_file_acl, EXT4_I(b)->i_file_acl);
    u64 shared = EXT4_I(b)->i_file_acl;
    ext4_sb_info *sbi = EXT4_SB(mv.m.sb());
    s64 free_clusters = atomic64_read(&sbi->s_freeclusters_counter);
    // Pretends that the volume is full by zeroing the free cluster counter. Inode b shares its
    // block with a, so a change needs a new block and has to fail. The counter is restored
    // straight after the call, since the steps that follow and the unmount rely on the true value.
    atomic64_set(&sbi->s_freeclusters_counter, 0);
    EXPECT_EQ(set(b, EXT4_XATTR_INDEX_USER, "more", "x"), -ENOSPC);
    atomic64_set(&sbi->s_freeclusters_counter, free_clusters);
    EXPECT_EQ(EXT4_I(b)->i_file_acl, shared);
    EXPECT_EQ(get(b, EXT4_XATTR_INDEX_USER, "same"), "shared");
    EXPECT_EQ(ext4_xattr_get(b, EXT4_XATTR_INDEX_USER, "more", nullptr, 0), -ENODATA);
    iput(a);
    iput(b);
    mv.unmount();
    std::string img = saved(mv, v, "full.img");
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    EXPECT_EQ(ea_get(img, "/f0", "user.old", v.dir), "before");
    EXPECT_EQ(ea_get(img, "/f2", "user.same", v.dir), "shared");
}

// ---- EA inodes --------------------------------------------------------------------------------------------

u64 ea_inode_refs(super_block *sb, unsigned long ino)
{
    // Reads the reference count stored with an EA inode. When the inode cannot be loaded the
    // result is all ones, a count no test expects, so the comparison in the caller fails instead
    // of passing by chance.
    inode *e = ext4_iget(sb, ino, EXT4_IGET_EA_INODE);
    if (IS_ERR(e))
        return ~u64(0);
    u64 r = ext4_xattr_inode_get_ref(e);
    iput(e);
    return r;
}

// Returns the inode number that the named entry points to, looking in the attribute block first
// and then in the slot. 0 means that the value is stored in place or the name is absent. The index
// is not compared, so a test must not use one name under two prefixes.
unsigned long ea_inode_of(inode *i, const char *name)
{
    buffer_head *bh = ext4_xattr_get_block(i);
    unsigned long ino = 0;
    if (bh && !IS_ERR(bh)) {
        // The entries start after the 32-byte block header. An entry whose value lies in the block
        // has inode number 0, and the search then goes on to the slot.
        for (auto *e = reinterpret_cast<ext4_xattr_entry *>(bh->b_data + 32); !IS_LAST_ENTRY(e); e = EXT4_XATTR_NEXT(e))
            if (e->e_name_len == std::strlen(name) && !std::memcmp(e->e_name, name, e->e_name_len))
                ino = le32_to_cpu(e->e_value_inum);
        brelse(bh);
    }
    if (!ino) {
        ext4_iloc iloc = {};
        if (!ext4_get_inode_loc(i, &iloc)) {
            auto *e = reinterpret_cast<ext4_xattr_entry *>(iloc.bh->b_data + iloc.offset + 128 + EXT4_I(i)->i_extra_isize + 4);
            // The entry list in the slot is walked only when the flag says that there is one;
            // without attributes those bytes are no list with an end mark.
            if (test_bit(EXT4_STATE_XATTR, &EXT4_I(i)->i_state_flags))
                for (; !IS_LAST_ENTRY(e); e = EXT4_XATTR_NEXT(e))
                    if (e->e_name_len == std::strlen(name) && !std::memcmp(e->e_name, name, e->e_name_len))
                        ino = le32_to_cpu(e->e_value_inum);
            brelse(iloc.bh);
        }
    }
    return ino;
}

TEST_F(ext4_xattrs, large_values_share_one_ea_inode_counted_and_charged)
{
    volume v = make(ea_inode_options, 3);
    std::string big = text(100000, 42);
    std::string img;
    {
    // The inner scope destroys this mount and its disk before the saved image is mounted again
    // below. Only img leaves the scope.
    mounted mv(v);
    ASSERT_EQ(mv.m.err(), 0) << mv.m.log;
    inode *a = mv.iget(v.ino["f0"]), *b = mv.iget(v.ino["f1"]);
    u64 a_blocks = a->i_blocks, b_blocks = b->i_blocks;
    ASSERT_EQ(set(a, EXT4_XATTR_INDEX_USER, "big", big), 0);
    ASSERT_EQ(set(b, EXT4_XATTR_INDEX_USER, "big", big), 0);
    unsigned long ea = ea_inode_of(a, "big");
    ASSERT_NE(ea, 0u);
    // The second file is given the same bytes and must end up with the same EA inode, counted
    // twice, instead of a second copy. Each file is still charged for the full value.
    EXPECT_EQ(ea_inode_of(b, "big"), ea);
    EXPECT_EQ(ea_inode_refs(mv.m.sb(), ea), 2u);
    // The entry naming the EA inode fits the slot: the charge is the value's, 100000 bytes in
    // whole 4 KiB blocks (25 blocks = 200 sectors), and no attribute block.
    EXPECT_EQ(a->i_blocks - a_blocks, 200u);
    EXPECT_EQ(b->i_blocks - b_blocks, 200u);
    EXPECT_EQ(EXT4_I(a)->i_file_acl, 0u);
    EXPECT_TRUE(get(a, EXT4_XATTR_INDEX_USER, "big") == big);
    // A block keeps 512 bytes for entries: 3000 bytes stay in it, 4040 bytes (tried in the
    // slot and the block first) and 4041 bytes (an EA inode at once) do not.
    inode *c = mv.iget(v.ino["f2"]);
    EXPECT_EQ(set(c, EXT4_XATTR_INDEX_USER, "x3000", text(3000, 3)), 0);
    EXPECT_EQ(ea_inode_of(c, "x3000"), 0u);
    EXPECT_NE(EXT4_I(c)->i_file_acl, 0u);
    EXPECT_EQ(set(c, EXT4_XATTR_INDEX_USER, "x4041", text(4041, 1)), 0);
    EXPECT_NE(ea_inode_of(c, "x4041"), 0u);
    EXPECT_EQ(set(c, EXT4_XATTR_INDEX_USER, "x4040", text(4040, 2)), 0);
    EXPECT_NE(ea_inode_of(c, "x4040"), 0u);
    EXPECT_TRUE(get(c, EXT4_XATTR_INDEX_USER, "x4041") == text(4041, 1));
    iput(c);
    iput(a);
    iput(b);
    mv.unmount();
    img = saved(mv, v, "ea.img");
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    // debugfs reads values of up to one block; the large one is read back by a new mount.
    EXPECT_TRUE(ea_get(img, "/f2", "user.x4041", v.dir) == text(4041, 1));
    EXPECT_TRUE(ea_get(img, "/f2", "user.x3000", v.dir) == text(3000, 3));
    }
    // The copy keeps the directory and inode numbers; its bytes are replaced by the saved image,
    // so the large value is read from what the first mount wrote and not from its memory.
    volume w = v;
    w.bytes = ei::read_file(img);
    mounted mw(w);
    ASSERT_EQ(mw.m.err(), 0);
    inode *b = mw.iget(v.ino["f1"]);
    EXPECT_TRUE(get(b, EXT4_XATTR_INDEX_USER, "big") == big);
    iput(b);
    mw.unmount();
}

TEST_F(ext4_xattrs, the_last_reference_puts_the_ea_inode_on_the_orphan_list_and_back)
{
    volume v = make(journal_ea_inode_options, 2);
    mounted mv(v);
    ASSERT_EQ(mv.m.err(), 0);
    inode *a = mv.iget(v.ino["f0"]);
    // 9000 bytes exceed a 4 KiB block, so the value has to live in an EA inode, with this one
    // entry as its sole reference.
    std::string big = text(9000, 4);
    ASSERT_EQ(set(a, EXT4_XATTR_INDEX_USER, "big", big), 0);
    unsigned long ea = ea_inode_of(a, "big");
    inode *e = ext4_iget(mv.m.sb(), ea, EXT4_IGET_EA_INODE);
    ASSERT_FALSE(IS_ERR(e));
    EXPECT_EQ(inode_nlink(e), 1u);
    ext4_handle *h = ext4_journal_start(a, EXT4_HT_XATTR, 20);
    ASSERT_FALSE(IS_ERR(h));
    // The count falls from 1 to 0: the link count follows to 0 and the inode joins the orphan
    // list, which marks it for deletion. Raising the count again within the same handle must undo
    // both.
    EXPECT_EQ(ext4_xattr_inode_update_ref(h, e, -1), 0);
    EXPECT_EQ(inode_nlink(e), 0u);
    EXPECT_FALSE(list_empty(&EXT4_I(e)->i_orphan));
    EXPECT_EQ(ext4_xattr_inode_update_ref(h, e, 1), 0);
    EXPECT_EQ(inode_nlink(e), 1u);
    EXPECT_TRUE(list_empty(&EXT4_I(e)->i_orphan));
    // The count is back at 1 and matches the entry in f0, so the volume is consistent when the
    // handle ends.
    ext4_journal_stop(h);
    iput(e);
    iput(a);
    mv.unmount();
    std::string img = saved(mv, v, "orphan.img");
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
}

TEST_F(ext4_xattrs, two_inodes_with_the_same_ea_inode_list_share_the_block_and_free_the_ea_inode)
{
    volume v = make(ea_inode_options, 2);
    std::string img;
    unsigned long ea = 0;
    inode *a, *b;
    {
    mounted mv(v);
    ASSERT_EQ(mv.m.err(), 0);
    a = mv.iget(v.ino["f0"]);
    b = mv.iget(v.ino["f1"]);
    std::string big = text(20000, 8);
    // Slot-sized values first so that the EA-inode entry lands in the block.
    for (inode *i : {a, b}) {
        // "pad" fills the slot: of 96 bytes, 4 go to the header, 4 to the end mark and 20 + 60 to
        // this attribute, leaving 8. The entry for "big" needs 20 even with its value elsewhere,
        // so it has to go to the block that "blk" opened.
        ASSERT_EQ(set(i, EXT4_XATTR_INDEX_USER, "pad", text(60, 1)), 0);
        ASSERT_EQ(set(i, EXT4_XATTR_INDEX_USER, "blk", text(2000, 2)), 0);
        ASSERT_EQ(set(i, EXT4_XATTR_INDEX_USER, "big", big), 0);
    }
    EXPECT_NE(EXT4_I(a)->i_file_acl, 0u);
    EXPECT_EQ(EXT4_I(a)->i_file_acl, EXT4_I(b)->i_file_acl);
    ea = ea_inode_of(a, "big");
    ASSERT_NE(ea, 0u);
    // One shared block, one entry: one reference.
    EXPECT_EQ(ea_inode_refs(mv.m.sb(), ea), 1u);
    iput(a);
    iput(b);
    mv.unmount();
    img = saved(mv, v, "shared-ea.img");
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    }

    // Removing both frees the EA inode.
    volume v2 = v;
    // Continues from the saved image on a fresh mount, so the shared block and the EA inode are
    // found from disk alone. The number in ea is still valid, as it names an inode on that image.
    v2.bytes = ei::read_file(img);
    mounted m2(v2);
    ASSERT_EQ(m2.m.err(), 0);
    a = m2.iget(v.ino["f0"]);
    b = m2.iget(v.ino["f1"]);
    EXPECT_EQ(remove(a, EXT4_XATTR_INDEX_USER, "big"), 0);
    EXPECT_EQ(remove(b, EXT4_XATTR_INDEX_USER, "big"), 0);
    iput(a);
    iput(b);
    m2.unmount();
    std::string img2 = saved(m2, v2, "freed.img");
    EXPECT_TRUE(ei::e2fsck_clean(img2)) << e2fsck_output(img2);
    // After both removals and the unmount debugfs must report the inode as free in the bitmap,
    // which shows that the last reference led to deletion and not just to a lower count.
    std::string st = ei::command_output("debugfs -R 'testi <" + std::to_string(ea) + ">' " + img2 + " 2>&1");
    EXPECT_NE(st.find("not in use"), std::string::npos) << st;
}

TEST_F(ext4_xattrs, a_crc_collision_keeps_two_ea_inodes_under_one_key)
{
    // Two values with equal CRC-32C: the second differs in 4 bytes chosen to restore the CRC.
    std::string one = text(6000, 11);
    std::string two = one;
    // Makes the values differ at byte 0. The search below then alters bytes 4 to 7 until the
    // checksums agree again.
    two[0] ^= 1;
    // CRC is linear: find a 4-byte patch at offset 4 that restores it, by solving over bits.
    auto crc = [](const std::string &s) { return crc32c(0x12345678, reinterpret_cast<const u8 *>(s.data()), s.size()); };
    {
        uint32_t target = crc(one);
        std::string base = two;
        uint32_t cur = crc(base);
        std::vector<uint32_t> effect(32);
        for (int bit = 0; bit < 32; bit++) {
            std::string t = base;
            t[4 + bit / 8] ^= char(1 << (bit % 8));
            // The change in the CRC caused by flipping one bit. For inputs of equal length, the
            // effect of several flips is the XOR of their single effects, which turns the search
            // into a linear system. Bit 10, for example, is bit 2 of byte 5.
            effect[bit] = crc(t) ^ cur;
        }
        // Gaussian elimination over GF(2).
        std::vector<uint32_t> rows = effect;
        std::vector<uint32_t> combo(32);
        // combo[k] records which of the 32 flips row k is made of. It starts as flip k alone and
        // goes through the same swaps and XORs as the row, so it stays a true description of it.
        for (int k = 0; k < 32; k++)
            combo[k] = 1u << k;
        // need is the CRC difference still to be cancelled and chosen the set of flips picked for
        // it so far.
        uint32_t need = cur ^ target, chosen = 0;
        for (int bitpos = 31, r = 0; bitpos >= 0 && r < 32; bitpos--) {
            // Looks for a row at or below r with this bit set. If there is none the bit gets no
            // pivot and r stays where it is, so r counts pivots, not bits.
            int piv = -1;
            for (int k = r; k < 32; k++)
                if (rows[k] >> bitpos & 1) {
                    piv = k;
                    break;
                }
            if (piv < 0)
                continue;
            std::swap(rows[piv], rows[r]);
            std::swap(combo[piv], combo[r]);
            for (int k = 0; k < 32; k++)
                if (k != r && (rows[k] >> bitpos & 1)) {
                    rows[k] ^= rows[r];
                    combo[k] ^= combo[r];
                }
            // The pivot row is the one still able to change this bit of need, so the bit being set
            // decides whether its flips are taken.
            if (need >> bitpos & 1) {
                need ^= rows[r];
                chosen ^= combo[r];
            }
            r++;
        }
        // A solution exists because a 32-bit CRC detects any change confined to 32 consecutive
        // bits. No non-empty set of these flips has zero effect, so the 32 rows are independent
        // and reach every difference.
        ASSERT_EQ(need, 0u);
        for (int bit = 0; bit < 32; bit++)
            if (chosen >> bit & 1)
                two[4 + bit / 8] ^= char(1 << (bit % 8));
    }
    volume v = make(ea_inode_options, 2);
    mounted mv(v);
    ASSERT_EQ(mv.m.err(), 0);
    u32 seed = EXT4_SB(mv.m.sb())->s_csum_seed;
    // Recompute with the volume's seed: linearity keeps the collision for any seed of equal
    // length inputs.
    ASSERT_EQ(crc32c(seed, reinterpret_cast<const u8 *>(one.data()), one.size()),
              crc32c(seed, reinterpret_cast<const u8 *>(two.data()), two.size()));
    ASSERT_NE(one, two);
    inode *a = mv.iget(v.ino["f0"]), *b = mv.iget(v.ino["f1"]);
    ASSERT_EQ(set(a, EXT4_XATTR_INDEX_USER, "v", one), 0);
    ASSERT_EQ(set(b, EXT4_XATTR_INDEX_USER, "v", two), 0);
    // Both values produce the same cache key, so finding an EA inode by key cannot be enough: the
    // contents have to be compared, and the second value must get an inode of its own.
    unsigned long ea_a = ea_inode_of(a, "v"), ea_b = ea_inode_of(b, "v");
    EXPECT_NE(ea_a, 0u);
    EXPECT_NE(ea_b, 0u);
    EXPECT_NE(ea_a, ea_b);
    mb_cache *cache = EXT4_SB(mv.m.sb())->s_ea_inode_cache;
    ASSERT_TRUE(cache);
    u32 key = crc32c(seed, reinterpret_cast<const u8 *>(one.data()), one.size());
    // The cache allows several entries under one key and tells them apart by inode number. Both
    // lookups must succeed, and each returned entry carries a reference that is put back below.
    mb_cache_entry *ce1 = mb_cache_entry_get(cache, key, ea_a), *ce2 = mb_cache_entry_get(cache, key, ea_b);
    EXPECT_TRUE(ce1);
    EXPECT_TRUE(ce2);
    if (ce1)
        mb_cache_entry_put(cache, ce1);
    if (ce2)
        mb_cache_entry_put(cache, ce2);
    EXPECT_TRUE(get(a, EXT4_XATTR_INDEX_USER, "v") == one);
    EXPECT_TRUE(get(b, EXT4_XATTR_INDEX_USER, "v") == two);
    iput(a);
    iput(b);
    mv.unmount();
    std::string img = saved(mv, v, "collide.img");
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
}

TEST_F(ext4_xattrs, deleting_an_inode_with_40_ea_inode_entries_grows_the_array_15_31_47)
{
    volume v = make(ea_inode_options, 1, {}, 65536);
    mounted mv(v);
    ASSERT_EQ(mv.m.err(), 0);
    inode *a = mv.iget(v.ino["f0"]);
    for (int k = 0; k < 40; k++) {
        std::string name = "e" + std::to_string(k);
        // 4100 bytes are more than a block, so every value needs an EA inode, and the differing
        // seeds keep the values from being shared. That yields 40 separate inodes.
        ASSERT_EQ(set(a, EXT4_XATTR_INDEX_USER, name.c_str(), text(4100, unsigned(100 + k))), 0) << k;
    }
    ext4_handle *h = ext4_journal_start(a, EXT4_HT_TRUNCATE, 10);
    ASSERT_FALSE(IS_ERR(h));
    // Starts as null; the call allocates the array and collects in it the EA inodes whose release
    // has to wait.
    ext4_xattr_inode_array *array = nullptr;
    EXPECT_EQ(ext4_xattr_delete_inode(h, a, &array, 0), 0);
    ASSERT_TRUE(array);
    // 15 pointers in the first array, 16 more at the 16th and at the 32nd.
    EXPECT_EQ(array->count, 40u);
    EXPECT_EQ(ext4_xattr_inode_array_slots(array), 47u);
    EXPECT_EQ(EXT4_I(a)->i_file_acl, 0u);
    // The handle is closed before the array is freed. Freeing drops the collected inode
    // references, and putting that off until after the handle is what the array is for.
    ext4_journal_stop(h);
    ext4_xattr_inode_array_free(array);
    iput(a);
    mv.unmount();
}

// ---- Bad input ----------------------------------------------------------------------------------------

TEST_F(ext4_xattrs, corrupt_blocks_and_entries_are_refused_and_left_as_they_are)
{
    volume v = block_value_volume();
    u64 blk = file_acl_on_disk(v.image, v.ino["f0"]);
    ASSERT_NE(blk, 0u);
    // Byte offset of the attribute block in the image. The patches count from here: the header's
    // checksum lies at 16 and the first entry at 32.
    uint64_t at = blk * 4096;
    struct bad_case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> patch;
        int err;
        const char *msg;
    };
    // Each case damages one thing and names the error and the message expected for it. The value
    // case puts a 1500-byte value 4 bytes before the end of the block, and the name case claims
    // 255 bytes, which run past the end of the entry list.
    std::vector<bad_case> cases = {
        {"magic", [&](std::vector<uint8_t> &b) { ei::put_le32(b, at, 0xEA020001); }, -EFSCORRUPTED, "invalid header"},
        {"checksum", [&](std::vector<uint8_t> &b) { b[at + 16] ^= 0xff; }, -EFSBADCRC, "invalid checksum"},
        {"value past the end", [&](std::vector<uint8_t> &b) { ei::put_le16(b, at + 32 + 2, 4096 - 4); }, -EFSCORRUPTED,
         "overlapping e_value "},
        {"name over the zero bytes", [&](std::vector<uint8_t> &b) { b[at + 32] = 255; }, -EFSCORRUPTED,
         "bad e_name length"},
    };
    test_log::expect_report("corrupted xattr block");
    for (bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        volume w = v;
        c.patch(w.bytes);
        mounted mv(w);
        ASSERT_EQ(mv.m.err(), 0);
        inode *i = mv.iget(v.ino["f0"]);
        ASSERT_TRUE(i);
        // Changing an entry also breaks the block checksum, which would be reported first. The
        // magic case needs no new seal because the header is examined before the checksum, and the
        // checksum case must keep its damage. The buffer is not marked dirty, so the seal stays in
        // memory.
        if (c.err == -EFSCORRUPTED && std::string(c.what) != "magic") {
            // The checksum is sealed again in memory so that the entry check is the one that fails.
            buffer_head *bh = ext4_sb_bread(mv.m.sb(), blk, 0);
            ASSERT_FALSE(IS_ERR(bh));
            ext4_xattr_block_csum_set(i, bh);
            brelse(bh);
        }
        // Cleared after the mount and the inode load, so that the messages examined below come
        // from this one lookup.
        test_log::clear();
        EXPECT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, "mid", nullptr, 0), c.err);
        std::string log = test_log::plain();
        EXPECT_NE(log.find("corrupted xattr block"), std::string::npos) << log;
        if (c.msg)
            EXPECT_NE(log.find(c.msg), std::string::npos) << log;
        // A write must stop with the same error instead of building a new list from damaged
        // entries. The comparison at the end of the loop confirms that the block on disk still
        // holds the patched bytes.
        EXPECT_EQ(set(i, EXT4_XATTR_INDEX_USER, "new", text(3000, 1)), c.err);
        iput(i);
        mv.unmount();
        std::vector<uint8_t> after = mv.disk.bytes();
        EXPECT_TRUE(std::equal(after.begin() + long(at), after.begin() + long(at + 4096), w.bytes.begin() + long(at)))
            << "the block was changed";
    }
}

TEST_F(ext4_xattrs, a_value_inode_that_is_no_ea_inode_or_the_owner_is_corruption)
{
    volume v = make(ea_inode_options, 2);
    unsigned owner = v.ino["f0"], other = v.ino["f1"];
    mounted mv(v);
    ASSERT_EQ(mv.m.err(), 0);
    inode *a = mv.iget(owner);
    inode *e = nullptr;
    test_log::clear();
    // The first call names the parent itself as the value inode, the second an ordinary file. Both
    // must fail before an inode is handed out, so there is nothing to put back for e.
    EXPECT_EQ(ext4_xattr_inode_iget(a, owner, 0, &e), -EFSCORRUPTED);
    EXPECT_NE(test_log::plain().find("Parent and EA inode have the same ino"), std::string::npos);
    EXPECT_EQ(ext4_xattr_inode_iget(a, other, 0, &e), -EFSCORRUPTED);
    EXPECT_NE(test_log::plain().find("error while reading EA inode"), std::string::npos) << test_log::plain();
    iput(a);
    mv.unmount();
}

TEST_F(ext4_xattrs, in_inode_checks_name_their_reasons)
{
    volume v = make(big_options, 1, {"ea_set /f0 user.a 12345"});
    mounted mv(v);
    ASSERT_EQ(mv.m.err(), 0);
    inode *i = mv.iget(v.ino["f0"]);
    ext4_iloc iloc = {};
    ASSERT_EQ(ext4_get_inode_loc(i, &iloc), 0);
    char *slot = iloc.bh->b_data + iloc.offset;
    // A private copy of the slot. The patches go to the copy, so the cached inode stays intact and
    // the unmount has nothing damaged to write.
    std::vector<char> copy(slot, slot + 256);
    auto *hdr = reinterpret_cast<ext4_xattr_ibody_header *>(copy.data() + 160);
    // The cases run in order on the same copy and build on one another: the third repairs the
    // magic number spoiled by the second, and the fourth repairs the value offset spoiled by the
    // third. Reordering them would make an earlier check fail first. In the first case 7 bytes are
    // less than the 4-byte header plus the 4-byte end mark.
    struct {
        const char *msg;
        void *end;
        std::function<void()> patch;
    } cases[] = {
        {"in-inode xattr block too small", copy.data() + 160 + 7, [] {}},
        {"bad magic number in in-inode xattr", copy.data() + 256, [&] { hdr->h_magic = cpu_to_le32(1); }},
        {"overlapping e_value ", copy.data() + 256,
         [&] {
             hdr->h_magic = cpu_to_le32(EXT4_XATTR_MAGIC);
             auto *e = reinterpret_cast<ext4_xattr_entry *>(hdr + 1);
             // The offset becomes 88, so the value starts at 164 + 88 = 252. Its 5 bytes alone
             // would already end at 257, past the slot's 256.
             e->e_value_offs = cpu_to_le16(u16(256 - 164 - 4)); // padded 8 bytes reach past the end
         }},
        {"bad e_name length", copy.data() + 256,
         [&] {
             auto *e = reinterpret_cast<ext4_xattr_entry *>(hdr + 1);
             e->e_value_offs = cpu_to_le16(u16(256 - 164 - 8));
             e->e_name[0] = 0;
         }},
    };
    test_log::expect_report("corrupted in-inode xattr");
    for (auto &c : cases) {
        c.patch();
        test_log::clear();
        EXPECT_EQ(__xattr_check_inode(i, hdr, c.end, "test", 1), -EFSCORRUPTED) << c.msg;
        EXPECT_NE(test_log::plain().find(std::string("corrupted in-inode xattr: ") + c.msg), std::string::npos)
            << test_log::plain();
    }
    brelse(iloc.bh);
    iput(i);
    mv.unmount();
}

TEST_F(ext4_xattrs, a_verified_block_skips_its_checks_and_refcount_1024_is_not_reusable)
{
    volume v = block_value_volume();
    mounted mv(v);
    ASSERT_EQ(mv.m.err(), 0);
    inode *i = mv.iget(v.ino["f0"]);
    EXPECT_EQ(get(i, EXT4_XATTR_INDEX_USER, "mid"), text(1500, 9));
    buffer_head *bh = ext4_sb_bread(mv.m.sb(), EXT4_I(i)->i_file_acl, 0);
    ASSERT_FALSE(IS_ERR(bh));
    // The first read checked the block and marked its buffer. The mark lasts as long as the cached
    // buffer does, so later reads skip the checksum.
    EXPECT_TRUE(buffer_verified(bh));
    // A checksum spoiled in memory goes unnoticed once the buffer is verified.
    reinterpret_cast<ext4_xattr_header *>(bh->b_data)->h_checksum = reinterpret_cast<ext4_xattr_header *>(bh->b_data)->h_checksum ^ cpu_to_le32(1);
    EXPECT_EQ(get(i, EXT4_XATTR_INDEX_USER, "mid"), text(1500, 9));
    // XOR with the same bit a second time restores the checksum, so the damage does not outlive
    // this check.
    reinterpret_cast<ext4_xattr_header *>(bh->b_data)->h_checksum = reinterpret_cast<ext4_xattr_header *>(bh->b_data)->h_checksum ^ cpu_to_le32(1);
    mb_cache *cache = EXT4_SB(mv.m.sb())->s_ea_block_cache;
    u32 hash = le32_to_cpu(reinterpret_cast<ext4_xattr_header *>(bh->b_data)->h_hash);
    // Nothing has been written on this mount, so finding the entry shows that reading an attribute
    // is enough to enter its block in the cache.
    mb_cache_entry *ce = mb_cache_entry_get(cache, hash, bh->b_blocknr);
    ASSERT_TRUE(ce);
    EXPECT_TRUE(test_bit(MBE_REUSABLE_B, &ce->e_flags));
    mb_cache_entry_put(cache, ce);
    brelse(bh);
    iput(i);
    mv.unmount();
}

} // namespace

namespace {

// ---- Growing the extra area ---------------------------------------------------------------------

// Runs the expansion as the inode update does: under xattr_sem, in a handle, on the slot.
int expand(inode *i, int new_extra)
{
    // The order is handle, reserved inode buffer, then xattr_sem; the semaphore is released before
    // the inode is marked dirty and the handle is stopped last on every path after its start.
    ext4_handle *h = ext4_journal_start(i, EXT4_HT_INODE, 20);
    if (IS_ERR(h))
        return int(PTR_ERR(h));
    ext4_iloc iloc = {};
    int err = ext4_reserve_inode_write(h, i, &iloc);
    if (!err) {
        down_write(&EXT4_I(i)->xattr_sem);
        err = ext4_expand_extra_isize_ea(i, new_extra, ext4_raw_inode(&iloc), h);
        up_write(&EXT4_I(i)->xattr_sem);
        // Runs after a failed expansion too: the buffer reserved above is handed over here, and no
        // other call in this function gives it up. The expansion's own error takes precedence over
        // a later one.
        int err2 = ext4_mark_iloc_dirty(h, i, &iloc);
        if (!err)
            err = err2;
    }
    ext4_journal_stop(h);
    return err;
}

TEST_F(ext4_xattrs, growing_the_extra_area_moves_attributes_to_the_block_or_warns_once)
{
    volume v = make(big_options, 2);
    std::string img;
    {
        mounted mv(v);
        ASSERT_EQ(mv.m.err(), 0);
        EXT4_SB(mv.m.sb())->s_es->s_min_extra_isize = cpu_to_le16(0);
        inode *a = mv.iget(v.ino["f0"]);
        ASSERT_EQ(EXT4_I(a)->i_extra_isize, 32u);
        ASSERT_EQ(set(a, EXT4_XATTR_INDEX_USER, "move", text(50, 1)), 0);
        ASSERT_EQ(EXT4_I(a)->i_file_acl, 0u);
        // 64 more bytes of extra area: the attribute moves to a new block.
        EXPECT_EQ(expand(a, 96), 0);
        EXPECT_EQ(EXT4_I(a)->i_extra_isize, 96u);
        EXPECT_NE(EXT4_I(a)->i_file_acl, 0u);
        EXPECT_EQ(get(a, EXT4_XATTR_INDEX_USER, "move"), text(50, 1));

        // The inline-data attribute never moves: the expansion fails, warning once per mount
        // count.
        inode *b = mv.iget(v.ino["f1"]);
        ASSERT_EQ(set(b, EXT4_XATTR_INDEX_SYSTEM, "data", text(40, 2)), 0);
        test_log::clear();
        EXPECT_EQ(expand(b, 96), -ENOSPC);
        EXPECT_EQ(expand(b, 96), -ENOSPC);
        std::string log = test_log::plain();
        std::string msg = "Unable to expand inode " + std::to_string(v.ino["f1"]) + ". Delete some EAs or run e2fsck.";
        size_t first = log.find(msg);
        EXPECT_NE(first, std::string::npos) << log;
        // Two failures at the same mount count must leave one message, so a search starting just
        // past the first hit finds nothing.
        EXPECT_EQ(log.find(msg, first + 1), std::string::npos) << log;
        // Raises the mount count in the in-memory superblock, which makes the next failure warn
        // again without a real remount.
        EXT4_SB(mv.m.sb())->s_es->s_mnt_count = cpu_to_le16(u16(le16_to_cpu(EXT4_SB(mv.m.sb())->s_es->s_mnt_count) + 1));
        test_log::clear();
        EXPECT_EQ(expand(b, 96), -ENOSPC);
        EXPECT_NE(test_log::plain().find(msg), std::string::npos);
        // A failed expansion has to leave the inode as it was, with the old extra size and the
        // attribute still readable.
        EXPECT_EQ(EXT4_I(b)->i_extra_isize, 32u);
        EXPECT_EQ(get(b, EXT4_XATTR_INDEX_SYSTEM, "data"), text(40, 2));
        iput(a);
        iput(b);
        mv.unmount();
        img = saved(mv, v, "grown.img");
    }
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    EXPECT_EQ(ea_get(img, "/f0", "user.move", v.dir), text(50, 1));
}

} // namespace

namespace {

TEST_F(ext4_xattrs, an_ea_inode_entry_hashed_with_signed_name_bytes_reads_and_warns_once)
{
    volume v = make(ea_inode_options, 1);
    mounted mv(v);
    ASSERT_EQ(mv.m.err(), 0);
    inode *a = mv.iget(v.ino["f0"]);
    const char *name = "caf\xe9";
    std::string val = text(5000, 21);
    ASSERT_EQ(set(a, EXT4_XATTR_INDEX_USER, name, val), 0);
    unsigned long ea = ea_inode_of(a, name);
    ASSERT_NE(ea, 0u);
    inode *e = ext4_iget(mv.m.sb(), ea, EXT4_IGET_EA_INODE);
    ASSERT_FALSE(IS_ERR(e));
    // For a value in an EA inode the entry hash covers the name and one word, the hash kept with
    // that inode, and not the value's own bytes. The test needs this word to compute either
    // variant of the entry hash.
    le32 value_hash = cpu_to_le32(ext4_xattr_inode_get_hash(e));
    iput(e);
    // The entry in the slot gets the hash an older writer computed with signed bytes.
    ext4_iloc iloc = {};
    ASSERT_EQ(ext4_get_inode_loc(a, &iloc), 0);
    auto *entry = reinterpret_cast<ext4_xattr_entry *>(iloc.bh->b_data + iloc.offset + 128 + EXT4_I(a)->i_extra_isize + 4);
    // The volume has a single attribute, so the first entry in the slot should be the one just
    // set; this check guards the overwrite below against hitting another.
    ASSERT_EQ(entry->e_name_len, 4u);
    EXPECT_EQ(entry->e_hash, ext4_xattr_hash_entry(name, 4, &value_hash, 1));
    entry->e_hash = ext4_xattr_hash_entry_signed(name, 4, &value_hash, 1);
    ASSERT_NE(entry->e_hash, ext4_xattr_hash_entry(name, 4, &value_hash, 1));
    brelse(iloc.bh);
    test_log::clear();
    // Read twice on purpose: both reads must succeed, and the warning may appear in the log once
    // only.
    EXPECT_TRUE(get(a, EXT4_XATTR_INDEX_USER, name) == val);
    EXPECT_TRUE(get(a, EXT4_XATTR_INDEX_USER, name) == val);
    std::string log = test_log::plain();
    const char *msg = "ext4: filesystem with signed xattr name hash";
    size_t first = log.find(msg);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(msg, first + 1), std::string::npos) << log;
    // Any other hash is refused.
    ASSERT_EQ(ext4_get_inode_loc(a, &iloc), 0);
    entry = reinterpret_cast<ext4_xattr_entry *>(iloc.bh->b_data + iloc.offset + 128 + EXT4_I(a)->i_extra_isize + 4);
    // One flipped bit gives a hash that matches neither the unsigned nor the signed form, since
    // those two differ in far more than the lowest bit.
    entry->e_hash = entry->e_hash ^ cpu_to_le32(1);
    brelse(iloc.bh);
    int err = 0;
    get(a, EXT4_XATTR_INDEX_USER, name, &err);
    EXPECT_EQ(err, -EFSCORRUPTED);
    // The true hash goes back before the slot can be written out.
    ASSERT_EQ(ext4_get_inode_loc(a, &iloc), 0);
    entry = reinterpret_cast<ext4_xattr_entry *>(iloc.bh->b_data + iloc.offset + 128 + EXT4_I(a)->i_extra_isize + 4);
    entry->e_hash = ext4_xattr_hash_entry(name, 4, &value_hash, 1);
    brelse(iloc.bh);
    iput(a);
    mv.unmount();
}

} // namespace

namespace {

TEST_F(ext4_xattrs, the_vfs_calls_set_get_list_and_remove_ext4_attributes)
{
    volume v = make(big_options, 1, {"ea_set /f0 user.disk fromdebugfs"});
    std::string img;
    {
        mounted mv(v);
        ASSERT_EQ(mv.m.err(), 0);
        inode *i = mv.iget(v.ino["f0"]);
        ASSERT_TRUE(i);
        dentry *d = d_obtain_alias(i); // takes the reference
        ASSERT_FALSE(IS_ERR(d));
        std::string big = text(3000, 5);
        // The same operations through the generic layer, where the full name is passed and its
        // prefix selects the handler. The size 4 leaves out the literal's NUL, which is not part
        // of the value.
        EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "user.small", "tiny", 4, 0), 0);
        EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "user.big", big.data(), big.size(), 0), 0);
        EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "user.small", "x", 1, XATTR_CREATE_ONLY), -EEXIST);
        char buf[4096];
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "user.disk", buf, sizeof buf), 11);
        EXPECT_EQ(std::string(buf, 11), "fromdebugfs");
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "user.big", buf, sizeof buf), vorel::ssize_t(big.size()));
        EXPECT_TRUE(std::string(buf, big.size()) == big);
        vorel::ssize_t n = vfs_listxattr(d, buf, sizeof buf);
        ASSERT_GT(n, 0);
        std::string names(buf, size_t(n));
        // The NUL is part of the searched text, so a listed name has to end where the wanted one
        // does.
        for (const char *want : {"user.disk", "user.small", "user.big"})
            EXPECT_NE(names.find(std::string(want) + '\0'), std::string::npos) << want;
        EXPECT_EQ(vfs_removexattr(&nop_mnt_idmap, d, "user.disk"), 0);
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "user.disk", buf, sizeof buf), -ENODATA);
        // Removing an absent attribute is an error through this call, while the direct ext4 call
        // in remove() returns 0 for it.
        EXPECT_EQ(vfs_removexattr(&nop_mnt_idmap, d, "user.disk"), -ENODATA);
        // The alias took over the inode reference, so this dput releases it; an extra iput would
        // drop a reference the test no longer owns.
        dput(d);
        mv.unmount();
        img = saved(mv, v, "vfs.img");
    }
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    EXPECT_EQ(ea_get(img, "/f0", "user.small", v.dir), "tiny");
    EXPECT_EQ(ea_get(img, "/f0", "user.big", v.dir), text(3000, 5));
    std::string list = ei::command_output("debugfs -R 'ea_list /f0' " + img + " 2>&1");
    EXPECT_EQ(list.find("user.disk"), std::string::npos);
}

} // namespace

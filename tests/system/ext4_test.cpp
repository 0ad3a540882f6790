// ext4 on the console: the product image registers "ext3", "ext2" and "ext4" at boot (listed
// from /proc/filesystems by user/tests/ext4_mount.cpp as /init), and with an SD card of four
// partitions made by mke2fs -d (tests/system/ext4_images.h) mounts partitions 1 and 2
// read-only with statfs totals, root attributes and mount messages as dumpe2fs and debugfs
// describe the volumes, refuses or accepts the broken or foreign volumes of partitions 3 and 4
// with the kernel's reasons, and leaves the card byte-identical; and with a card of three
// volumes of a tree of directories (user/tests/ext4_dirs.cpp as /init) lists every directory
// in the order and with the positions that debugfs's hashes and block walk give, and resolves
// names, parents and symbolic links as the tools say.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sys/stat.h>
#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "tests/system/ext4_dir_tree.h"
#include "tests/system/ext4_images.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

result ext4_boot(const std::vector<std::string> &extra)
{
    std::vector<std::string> args = {"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_mount.cpio",
                                     "--cmdline", "panic=-1", "--max-instructions", "4000000000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return boot(args);
}

std::string hex8(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%08x", v);
    return b;
}

// i is a byte index into the UUID, not a word index, and the lowest byte comes first: bytes 01 02
// 03 04 give 0x04030201. The casts come before the shifts, so a top byte of 0x80 or more does not
// shift into the sign of an int.
uint32_t uuid_word(const ei::volume_facts &f, int i)
{
    return uint32_t(f.uuid_bytes[i]) | uint32_t(f.uuid_bytes[i + 1]) << 8 | uint32_t(f.uuid_bytes[i + 2]) << 16 |
           uint32_t(f.uuid_bytes[i + 3]) << 24;
}

// Nanoseconds are padded to nine digits, as they are a fraction: 5 s and 7 ns give 5.000000007.
std::string stamp(const ei::inode_facts::stamp &s)
{
    char b[48];
    snprintf(b, sizeof b, "%lld.%09u", (long long)s.sec, s.nsec);
    return b;
}

// The lines the program prints for a good partition, from the tools' view of its volume.
void expect_volume(const result &r, const char *part, const std::string &volume, bool extents, uint64_t uid,
                   uint64_t gid)
{
    ei::volume_facts f = ei::dumpe2fs(volume);
    ASSERT_TRUE(f.ok);
    ei::inode_facts root = ei::debugfs_stat(volume, 2);
    ASSERT_TRUE(root.ok);
    // With extents, 2% of the blocks, at most 4096, are held back in addition to the superblock's
    // reserved blocks: 4096 blocks give 81. A volume without extents is expected to have no such
    // reserve.
    uint64_t reserve = extents ? std::min<uint64_t>(f.block_count / 50, 4096) : 0;
    uint64_t reserved = f.reserved_blocks + reserve;
    std::string p = part;
    EXPECT_TRUE(has(r.out, "ext4: " + p + " mount ext4 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "EXT4-fs (mmcblk0" + p + "): mounted filesystem " + f.uuid +
                               " ro without journal. Quota mode: disabled.\r\n"))
        << r.out;
    // blocks is the total less the overhead. bavail stops at 0, since the unsigned subtraction
    // would wrap when less is free than reserved. The fsid folds the 16 UUID bytes into two words:
    // bytes 0-3 with 8-11, and 4-7 with 12-15.
    std::string statfs = "ext4: " + p + " statfs type=ef53 bsize=" + std::to_string(f.block_size) +
                         " blocks=" + std::to_string(f.block_count - f.overhead) +
                         " bfree=" + std::to_string(f.free_blocks) +
                         " bavail=" + std::to_string(f.free_blocks > reserved ? f.free_blocks - reserved : 0) +
                         " files=" + std::to_string(f.inode_count) + " ffree=" + std::to_string(f.free_inodes) +
                         " namelen=255 fsid=" + hex8(uuid_word(f, 0) ^ uuid_word(f, 8)) + ":" +
                         hex8(uuid_word(f, 4) ^ uuid_word(f, 12)) + "\r\n";
    EXPECT_TRUE(has(r.out, statfs)) << statfs << r.out;
    char mode[16];
    // Octal 040000 is the directory type; permissions of 0755 print as 40755.
    snprintf(mode, sizeof mode, "%o", 040000 | root.mode);
    EXPECT_EQ(root.uid, uid);
    EXPECT_EQ(root.gid, gid);
    std::string attrs = "ext4: " + p + " root mode=" + mode + " uid=" + std::to_string(uid) +
                        " gid=" + std::to_string(gid) + " nlink=" + std::to_string(root.links) +
                        " size=" + std::to_string(root.size) + " blocks=" + std::to_string(root.blockcount) + "\r\n";
    EXPECT_TRUE(has(r.out, attrs)) << attrs << r.out;
    std::string times = "ext4: " + p + " root atime=" + stamp(root.atime) + " mtime=" + stamp(root.mtime) +
                        " ctime=" + stamp(root.ctime) + " btime=" + stamp(root.crtime) + "\r\n";
    EXPECT_TRUE(has(r.out, times)) << times << r.out;
    // The match stops at "ro" without a line end, since further mount options may follow it.
    EXPECT_TRUE(has(r.out, "ext4: mounts /dev/mmcblk0" + p + " /mnt/" + p + " ext4 ro")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4: " + p + " umount 0\r\n")) << r.out;
}

// The four-partition card. The constructor builds p1 and p2 once; make() can then be called again
// for each variant, rewriting p3, p4 and the disk image and taking a fresh snapshot, and
// unchanged() compares with the latest one. A failed build of p1 or p2 shows as an empty path,
// which the test checks before it reads them.
struct sd_card {
    std::string dir, p1, p2, disk;
    uint64_t uid = 0, gid = 0;
    std::vector<uint64_t> starts;
    std::vector<uint8_t> before;

    sd_card()
    {
        dir = ei::temp_dir();
        ei::write_source_tree(dir + "/src");
        // Owner and group of the first volume's root, new on every run.
        srand(unsigned(time(nullptr)) ^ unsigned(getpid()));
        // Both ids fall in 1000 to 30999, so neither can be 0 and a kernel that reported 0 for the
        // owner would be caught.
        uid = 1000 + uint64_t(rand() % 30000);
        gid = 1000 + uint64_t(rand() % 30000);
        p1 = ei::make_volume(dir + "/p1.img", 16384,
                             "-t ext4 -b 4096 -O 64bit,metadata_csum,flex_bg,^has_journal -E root_owner=" +
                                 std::to_string(uid) + ":" + std::to_string(gid),
                             dir + "/src");
        // The opposite of p1 in layout: 1 KiB blocks, block maps in place of extents, 32-byte
        // descriptors and no metadata_csum. No root owner is given here, and the test expects 0:0.
        p2 = ei::make_volume(dir + "/p2.img", 8192, "-t ext4 -b 1024 -O ^metadata_csum,^extents,^64bit,uninit_bg,^has_journal",
                             dir + "/src");
    }
    // The card with p3 and p4 as given; its bytes are kept for the comparison after the run.
    bool make(const std::vector<uint8_t> &p3, const std::vector<uint8_t> &p4)
    {
        ei::write_file(dir + "/p3.img", 0, p3.data(), p3.size());
        ei::write_file(dir + "/p4.img", 0, p4.data(), p4.size());
        disk = dir + "/sd.img";
        starts = ei::make_mbr_disk(disk, {p1, p2, dir + "/p3.img", dir + "/p4.img"});
        // Sets the image to 64 MiB; the largest set of partitions used, 16 + 8 + 16 + 16 MiB,
        // fits. This has to come before the snapshot, or the comparison would be made with an
        // image of another length.
        if (starts.size() != 4 || truncate(disk.c_str(), 64 << 20) != 0)
            return false;
        before = ei::read_file(disk);
        return true;
    }
    bool unchanged() const { return ei::read_file(disk) == before; }
};

// A result without the card's partitions: the SD card's disk did not come up.
bool no_card_disk(const result &r) { return has(r.out, "ext4: no /dev/mmcblk0p1\r\n"); }

} // namespace

TEST(ext4, the_three_types_are_registered_at_boot)
{
    result r = ext4_boot({});
    // The escape is a tab followed by "ext3", not a word "text3": /proc/filesystems starts the
    // line of a type that needs a block device with a tab, where others have "nodev".
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", "ext4: filesystems \text3\r\n",
                                       "ext4: filesystems \text2\r\n", "ext4: filesystems \text4\r\n"}))
        << r.out;
    // The program ends by leaving /init, which the kernel answers with a panic; the zero is its
    // exit code.
    EXPECT_TRUE(has(r.out, "Attempted to kill init! exitcode=0x00000000")) << r.out;
}

TEST(ext4, sd_partitions_mount_read_only_and_broken_ones_are_refused_with_the_reason)
{
    sd_card card;
    ASSERT_NE(card.p1, "");
    ASSERT_NE(card.p2, "");
    // good4 is the volume with 4 KiB blocks (p1), good1 the one with 1 KiB blocks (p2). The broken
    // volumes are altered copies of these, so that the one change made is the reason for what the
    // kernel reports.
    std::vector<uint8_t> good4 = ei::read_file(card.p1), good1 = ei::read_file(card.p2);

    // Variant 1: a bad magic, and a checksummed superblock with one byte changed.
    std::vector<uint8_t> magic = good4, flipped = good4;
    // 0x38 is the superblock's magic. Without it the volume is not taken for ext4 at all, giving
    // -22 (EINVAL).
    ei::put_le16(magic, ei::SB + 0x38, 0x1234);
    // 0x78 is the first byte of the volume label, which has no effect on the layout. The checksum
    // is left as it was, so the mount fails on it alone with -74 (EBADMSG).
    flipped[ei::SB + 0x78] ^= 0x01;
    ASSERT_TRUE(card.make(magic, flipped));
    result r = ext4_boot({"--sd", card.disk});
    ASSERT_FALSE(no_card_disk(r)) << r.out;
    expect_volume(r, "p1", card.p1, true, card.uid, card.gid);
    expect_volume(r, "p2", card.p2, false, 0, 0);
    EXPECT_TRUE(has(r.out, "ext4: p3 mount ext4 -22\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "EXT4-fs (mmcblk0p3): VFS: Can't find ext4 filesystem\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4: p4 mount ext4 -74\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "EXT4-fs (mmcblk0p4): VFS: Found ext4 filesystem with invalid superblock checksum.  Run e2fsck?\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "ext4: done\r\n")) << r.out;
    EXPECT_TRUE(card.unchanged()) << "a read-only mount writes nothing";
    // The partition still checks clean.
    std::string p1_again = card.dir + "/p1-again.img";
    ASSERT_TRUE(ei::extract_partition(card.disk, card.starts[0], good4.size(), p1_again));
    EXPECT_TRUE(ei::e2fsck_clean(p1_again));

    // Variant 2: an unknown incompatible feature; an extent volume mounted as ext3.
    std::vector<uint8_t> unknown = good4;
    // Offset 0x60 holds the incompatible feature bits; those already set are kept. The checksum is
    // then recomputed, since a stale one would stop the mount before the features are looked at.
    // The kernel names just the unknown bits, in hex, hence 40000.
    ei::put_le32(unknown, ei::SB + 0x60, ei::le32_at(unknown, ei::SB + 0x60) | 0x40000);
    ei::reseal_superblock(unknown);
    ASSERT_TRUE(card.make(unknown, good4));
    r = ext4_boot({"--sd", card.disk});
    EXPECT_TRUE(has(r.out, "EXT4-fs (mmcblk0p3): Couldn't mount because of unsupported optional features (40000)\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "ext4: p4 mount ext4 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4: p4 mount ext3 -22\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "EXT4-fs (mmcblk0p4): couldn't mount as ext3 due to feature incompatibilities\r\n")) << r.out;
    EXPECT_TRUE(card.unchanged());

    // Variant 3: a plain ext2 volume as ext2; a descriptor whose checksum no longer matches.
    std::string plain = ei::make_volume(card.dir + "/plain.img", 4096, "-t ext2 -b 1024", card.dir + "/src");
    ASSERT_NE(plain, "");
    std::vector<uint8_t> bad_desc = good1;
    // With 1 KiB blocks the superblock is block 1 and the descriptors begin at block 2, byte 2048.
    // In group 0's descriptor 0x1E is the checksum and 0x0E the low byte of the free inode count,
    // so the flip leaves the checksum as read here.
    uint16_t stored = ei::le16_at(bad_desc, 2048 + 0x1E);
    bad_desc[2048 + 0x0E] ^= 1;
    ASSERT_TRUE(card.make(ei::read_file(plain), bad_desc));
    r = ext4_boot({"--sd", card.disk});
    EXPECT_TRUE(has(r.out, "ext4: p3 mount ext2 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "EXT4-fs (mmcblk0p3): mounting ext2 file system using the ext4 subsystem\r\n")) << r.out;
    // The read-only mount goes on in spite of the bad descriptor, so the result is 0 and the log
    // alone tells of it.
    EXPECT_TRUE(has(r.out, "ext4: p4 mount ext4 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "EXT4-fs (mmcblk0p4): ext4_check_descriptors: Checksum for group 0 failed (")) << r.out;
    // The message gives the computed value, then the stored one; just the stored one is known
    // here, so the match starts at "!=".
    EXPECT_TRUE(has(r.out, "!=" + std::to_string(stored) + ")\r\n")) << r.out;
    EXPECT_TRUE(card.unchanged());
}

namespace {

// CRC-32 of the bytes as zlib computes it.
std::string crc_hex(const std::vector<uint8_t> &b)
{
    return hex8(uint32_t(crc32(0L, b.data(), uInt(b.size()))));
}

} // namespace

TEST(ext4, files_of_both_partitions_read_three_ways_equal_the_source_bytes)
{
    std::string dir = ei::temp_dir();
    unsigned seed = unsigned(time(nullptr)) ^ unsigned(getpid());
    // The trees depend on the seed, which is new on each run, so a failure has to name it.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<std::string> n4 = ei::write_read_tree(dir + "/src4", 4096, seed);
    std::vector<std::string> n1 = ei::write_read_tree(dir + "/src1", 1024, seed + 1);
    ASSERT_FALSE(n4.empty());
    ASSERT_FALSE(n1.empty());
    std::string p1 = ei::make_volume(dir + "/p1.img", 24576, "-t ext4 -b 4096 -O 64bit,metadata_csum,flex_bg,^has_journal",
                                     dir + "/src4");
    std::string p2 = ei::make_volume(dir + "/p2.img", 12288, "-t ext4 -b 1024 -O ^metadata_csum,^extents,^64bit,^has_journal",
                                     dir + "/src1");
    ASSERT_NE(p1, "");
    ASSERT_NE(p2, "");
    // The tools' view: the pieces file of p1 has a tree of depth 2; the long file of p2 reaches
    // its double-indirect block.
    EXPECT_TRUE(has(ei::command_output("debugfs -R 'ex /pieces' " + p1 + " 2>/dev/null"), " 2/ 2"));
    EXPECT_TRUE(has(ei::command_output("debugfs -R 'stat /long' " + p2 + " 2>/dev/null"), "(DIND)"));
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {p1, p2});
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_EQ(truncate(disk.c_str(), 64 << 20), 0);
    std::vector<uint8_t> before = ei::read_file(disk);

    std::vector<std::string> args = {"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_read.cpio",
                                     "--cmdline", "panic=-1", "--max-instructions", "30000000000", "--sd", disk};
    result r = boot(args);
    ASSERT_FALSE(has(r.out, "ext4read: no /dev/mmcblk0p1")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4read: p1 mount 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4read: p2 mount 0\r\n")) << r.out;
    for (int v = 0; v < 2; v++) {
        const char *part = v ? "p2" : "p1";
        const std::string src = dir + (v ? "/src1/" : "/src4/");
        for (const std::string &name : v ? n1 : n4) {
            std::vector<uint8_t> bytes = ei::read_file(src + name);
            std::string c = crc_hex(bytes);
            // read, pread and mmap have to give the CRC of the source file, so one value stands
            // three times. The line for "sparse" has one more field, on its holes reading as
            // zeros.
            std::string line = std::string("ext4read: /mnt/") + part + "/" + name + " size " +
                               std::to_string(bytes.size()) + " read " + c + " pread " + c + " mmap " + c +
                               (name == "sparse" ? " holes zero" : "") + "\r\n";
            // On failure the output is shown from the program's first line on; substr would throw
            // for npos, hence the 0.
            EXPECT_TRUE(has(r.out, line)) << line << r.out.substr(r.out.find("ext4read:") == std::string::npos ? 0 : r.out.find("ext4read:"), 3000);
        }
        EXPECT_TRUE(has(r.out, std::string("ext4read: ") + part + " umount 0\r\n")) << r.out;
    }
    EXPECT_TRUE(has(r.out, "ext4read: done\r\n")) << r.out;
    EXPECT_TRUE(ei::read_file(disk) == before) << "a read-only mount writes nothing";
}

namespace {

namespace dt = ext4_dir_tree;

// One listed entry as the program prints it.
struct listed {
    unsigned len = 0;
    uint32_t crc = 0;
    // off is the position after the entry, where the next one starts, not the entry's own.
    uint64_t ino = 0, off = 0;
    unsigned type = 0;
    long stat = 0;
};

uint32_t name_crc(const std::string &n) { return uint32_t(crc32(0L, reinterpret_cast<const Bytef *>(n.data()), uInt(n.size()))); }

// A name as length and CRC, "leaf" being "4:" and eight hex digits. The same key can be built from
// a listed entry, which is how the program's lines are matched with names.
std::string name_key(const std::string &n) { return std::to_string(n.size()) + ":" + hex8(name_crc(n)); }

// The entries of each directory listed on the partition, in the order the program printed them.
std::map<std::string, std::vector<listed>> listings(const std::string &out, const std::string &part)
{
    std::map<std::string, std::vector<listed>> m;
    std::string head = "ext4dirs: " + part + " ";
    size_t p = 0;
    // The search goes on at the newline of the line just read. A last line without a newline gives
    // e = npos: substr then takes the rest, and the next find, starting from npos, ends the loop.
    while ((p = out.find(head, p)) != std::string::npos) {
        size_t e = out.find('\n', p);
        std::string line = out.substr(p + head.size(), e - p - head.size());
        p = e;
        char dir[64];
        listed l;
        unsigned long long ino, off;
        // Seven converted fields mark an entry line; the lines for "end", "seek" and the links
        // convert fewer and are passed over. %63s leaves a byte of dir for the terminator.
        if (sscanf(line.c_str(), "%63s entry %u %x ino %llu type %u off %llx stat %ld", dir, &l.len, &l.crc, &ino,
                   &l.type, &off, &l.stat) == 7) {
            l.ino = ino;
            l.off = off;
            m[dir].push_back(l);
        }
    }
    return m;
}

unsigned expected_type(const dt::tree &t, const std::string &rel, const std::string &name)
{
    // lost+found is made in the root by mke2fs and does not come from the source tree, so lstat
    // could not answer for it.
    if (name == "." || name == ".." || (rel == "." && name == "lost+found"))
        return 4;
    struct stat st;
    // lstat, so that a symbolic link is judged as a link and not by its target. 99 is no directory
    // entry type, so a missing source file fails the comparison.
    if (lstat((t.dir + "/" + rel + "/" + name).c_str(), &st) != 0)
        return 99;
    // The numbers are the d_type values DT_DIR (4), DT_LNK (10) and DT_REG (8).
    return S_ISDIR(st.st_mode) ? 4 : S_ISLNK(st.st_mode) ? 10 : S_ISREG(st.st_mode) ? 8 : 0;
}

// Checks the listings of one partition against the source tree and debugfs's view of the
// volume: names, types and inode numbers; hash order and the 32-bit positions in every
// hash-listed directory, block order elsewhere; the seeks, links and errors.
void expect_listings(const result &r, const std::string &part, const std::string &volume, const dt::tree &t,
                     unsigned block)
{
    SCOPED_TRACE(part);
    std::map<std::string, std::vector<listed>> got = listings(r.out, part);
    std::string seed = dt::hash_seed(volume);
    ASSERT_NE(seed, "");
    bool dir_index = has(ei::command_output("dumpe2fs -h " + volume), " dir_index");
    std::set<std::string> linear;
    for (const auto &[rel, names] : t.names) {
        SCOPED_TRACE(rel);
        // A directory the program did not list gives an empty vector here, and the size check
        // below then ends the function. That check also keeps g[i] within range in the loop over
        // ls.
        const std::vector<listed> &g = got[rel];
        EXPECT_TRUE(has(r.out, "ext4dirs: " + part + " " + rel + " end 0 entries " + std::to_string(names.size()) + "\r\n"))
            << r.out.substr(0, 4000);
        ASSERT_EQ(g.size(), names.size());
        // The tools' inode numbers and block order.
        std::vector<dt::ls_entry> ls = dt::debugfs_ls(volume, rel == "." ? "" : rel);
        ASSERT_EQ(ls.size(), names.size());
        std::map<std::string, unsigned> ino_of;
        for (const dt::ls_entry &e : ls)
            ino_of[name_key(e.name)] = e.ino;
        // Multisets, so that one name listed twice in place of another is seen although the sizes
        // agree.
        std::multiset<std::string> want, have;
        for (const std::string &n : names)
            want.insert(name_key(n));
        std::map<std::string, std::string> by_key;
        for (const std::string &n : names)
            by_key[name_key(n)] = n;
        for (const listed &l : g) {
            std::string k = std::to_string(l.len) + ":" + hex8(l.crc);
            have.insert(k);
            ASSERT_TRUE(by_key.count(k)) << k;
            const std::string &n = by_key[k];
            EXPECT_EQ(l.ino, ino_of[k]) << n;
            EXPECT_EQ(l.type, expected_type(t, rel, n)) << n;
            // The root's ".." is left out: stat follows it out of the mount to the directory above
            // the mount point, which belongs to another filesystem.
            if (!(rel == "." && n == ".."))
                EXPECT_EQ(uint64_t(l.stat), l.ino) << n;
        }
        EXPECT_EQ(have, want);

        // Negative means no index, 0 a root that points straight at the leaves, 1 one level
        // between them.
        int levels = dt::htree_levels(volume, rel == "." ? "" : rel);
        uint64_t size = ei::debugfs_stat(volume, ino_of[name_key(".")]).size;
        // With dir_index on, a directory of a single block is listed in hash order too, though it
        // has no index. So a one-block directory counts as hashed on p1 and p2 and as linear on
        // p3.
        bool hashed = levels >= 0 || (size == block && dir_index);
        if (!hashed) {
            // Block order, as debugfs walks the blocks.
            for (size_t i = 0; i < ls.size(); i++)
                EXPECT_EQ(std::to_string(g[i].len) + ":" + hex8(g[i].crc), name_key(ls[i].name)) << i;
            linear.insert(rel);
            continue;
        }
        // Hash order: "." and ".." of an indexed directory come first at (0, 0) and (2, 0);
        // every other name (all names of a one-block directory) at its pair.
        std::vector<std::string> hashed_names;
        // In an indexed directory the two dot names have fixed positions and are added below;
        // without an index they are hashed like the others.
        for (const std::string &n : names)
            if (levels < 0 || (n != "." && n != ".."))
                hashed_names.push_back(n);
        std::vector<dt::hash_pair> pairs = dt::debugfs_dx_hash(volume, "half_md4", seed, hashed_names);
        ASSERT_EQ(pairs.size(), hashed_names.size());
        std::vector<std::pair<dt::hash_pair, std::string>> order;
        for (size_t i = 0; i < pairs.size(); i++)
            order.push_back({pairs[i], name_key(hashed_names[i])});
        if (levels >= 0) {
            order.push_back({{0, 0}, name_key(".")});
            order.push_back({{2, 0}, name_key("..")});
        }
        // Brings the dot entries, appended last, to the front; names with equal pairs stay in the
        // order in which they were added.
        std::stable_sort(order.begin(), order.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (size_t i = 0; i < order.size(); i++) {
            EXPECT_EQ(std::to_string(g[i].len) + ":" + hex8(g[i].crc), order[i].second) << i;
            // A position is the next entry's major hash without its low bit, so that it fits in 31
            // bits: a next major of 0x80000002 gives 0x40000001. In an indexed directory "." thus
            // carries 2 >> 1 = 1. The last entry carries the end mark.
            uint64_t next = i + 1 < order.size() ? order[i + 1].first.major >> 1 : 0x7FFFFFFF;
            EXPECT_EQ(g[i].off, next) << i;
        }
        // The seek back to the position after entry k: the first listed pair at or above it.
        long k = rel == "big" ? 1000 : rel == "small" ? 7 : -1;
        if (k >= 0) {
            uint64_t saved = g[size_t(k)].off;
            size_t first = 0;
            // saved has lost the low hash bit, so the search compares with saved << 1. When
            // neighbours share a position, the first of them is found, which may be entry k itself
            // or one before it.
            while (first < order.size() && order[first].first.major < (saved << 1))
                first++;
            ASSERT_LT(first, order.size());
            char line[160];
            snprintf(line, sizeof line, "ext4dirs: %s %s seek %llx %llu first %s\r\n", part.c_str(), rel.c_str(),
                     (unsigned long long)saved, (unsigned long long)saved, order[first].second.c_str());
            std::string want_line = line;
            // Just the key's colon becomes a space, as in the program's line; replacing from the
            // start would also change "ext4dirs:".
            std::replace(want_line.begin() + long(want_line.find(" first ")), want_line.end(), ':', ' ');
            EXPECT_TRUE(has(r.out, want_line)) << want_line;
            EXPECT_TRUE(has(r.out, "ext4dirs: " + part + " " + rel + " seek end 7fffffff read 0\r\n")) << r.out;
        }
    }
    // Directories listed in block order seek the same way: to the position after entry k,
    // which is where entry k + 1 starts.
    for (const std::string &rel : linear) {
        size_t k = rel == "big" ? 1000 : rel == "small" ? 7 : 0;
        if (!k)
            continue;
        std::vector<dt::ls_entry> ls = dt::debugfs_ls(volume, rel);
        const std::vector<listed> &g = got[rel];
        ASSERT_GT(g.size(), k + 1);
        std::string key = name_key(ls[k + 1].name);
        std::replace(key.begin(), key.end(), ':', ' ');
        char head[96];
        // The position is taken from the listing itself, as nothing above predicts it for block
        // order; what is checked is that seeking there brings entry k + 1.
        snprintf(head, sizeof head, "ext4dirs: %s %s seek %llx %llu first ", part.c_str(), rel.c_str(),
                 (unsigned long long)g[k].off, (unsigned long long)g[k].off);
        EXPECT_TRUE(has(r.out, std::string(head) + key + "\r\n")) << head << key;
        EXPECT_TRUE(has(r.out, "ext4dirs: " + part + " " + rel + " seek end 7fffffff read 0\r\n")) << r.out;
    }
    // Both links have to end at this file, so its inode number is expected from either follow. 0
    // means the name was not found.
    unsigned leaf = ei::inode_of(volume, "/a/b/c/d/leaf");
    ASSERT_NE(leaf, 0u);
    EXPECT_TRUE(has(r.out, "ext4dirs: " + part + " readlink fast " + std::to_string(t.fast_target.size()) + " " +
                               t.fast_target + "\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "ext4dirs: " + part + " readlink slow " + std::to_string(t.slow_target.size()) + " " +
                               t.slow_target + "\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "ext4dirs: " + part + " follow fast " + std::to_string(leaf) + "\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4dirs: " + part + " follow slow " + std::to_string(leaf) + "\r\n")) << r.out;
    // 5 is the length of "loop2"; following the links ends in -40, ELOOP.
    EXPECT_TRUE(has(r.out, "ext4dirs: " + part + " readlink loop1 5 loop2\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4dirs: " + part + " follow loop1 -40\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4dirs: " + part + " dotdot " + std::to_string(ei::inode_of(volume, "/a/b/c")) + "\r\n"))
        << r.out;
    // -36 is ENAMETOOLONG, and the -2 for the missing name is ENOENT.
    EXPECT_TRUE(has(r.out, "ext4dirs: " + part + " toolong -36\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4dirs: " + part + " missing -2\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4dirs: " + part + " umount 0\r\n")) << r.out;
}

} // namespace

TEST(ext4, directories_list_in_hash_order_and_names_links_and_parents_resolve_as_the_tools_say)
{
    std::string dir = ei::temp_dir();
    unsigned seed = unsigned(time(nullptr)) ^ unsigned(getpid());
    SCOPED_TRACE("seed " + std::to_string(seed));
    dt::tree t = dt::write_tree(dir + "/src", seed);
    std::string p1 = dt::make_indexed_volume(dir + "/p1.img", 32768,
                                             "-t ext4 -b 4096 -N 8192 -O 64bit,metadata_csum,dir_index,flex_bg,^has_journal",
                                             t.dir);
    std::string p2 = dt::make_indexed_volume(dir + "/p2.img", 16384,
                                             "-t ext4 -b 1024 -N 8192 -O ^metadata_csum,dir_index,^has_journal", t.dir);
    // p3: no hashed index at all, every directory listed in block order.
    std::string p3 = ei::make_volume(dir + "/p3.img", 32768,
                                     "-t ext4 -b 4096 -N 8192 -O 64bit,metadata_csum,^dir_index,flex_bg,^has_journal", t.dir);
    ASSERT_NE(p1, "");
    ASSERT_NE(p2, "");
    ASSERT_NE(p3, "");
    // The tools' view: both big directories are indexed, p2's with a level below the root;
    // the names hash as signed bytes on both.
    EXPECT_GE(dt::htree_levels(p1, "big"), 0);
    // Blocks of 1 KiB hold fewer entries, so the same directory needs more leaves than one root
    // block can point to.
    EXPECT_EQ(dt::htree_levels(p2, "big"), 1);
    for (const std::string &v : {p1, p2})
        EXPECT_TRUE(has(ei::command_output("dumpe2fs -h " + v), "signed_directory_hash")) << v;
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {p1, p2, p3});
    ASSERT_EQ(starts.size(), 3u);
    ASSERT_EQ(truncate(disk.c_str(), 96 << 20), 0);
    std::vector<uint8_t> before = ei::read_file(disk);

    std::vector<std::string> args = {"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_dirs.cpio",
                                     "--cmdline", "panic=-1", "--max-instructions", "60000000000", "--sd", disk};
    result r = boot(args);
    ASSERT_FALSE(has(r.out, "ext4dirs: no /dev/mmcblk0p1")) << r.out;
    EXPECT_TRUE(has(r.out, "ext4dirs: p1 mount 0\r\n")) << r.out.substr(0, 4000);
    EXPECT_TRUE(has(r.out, "ext4dirs: p2 mount 0\r\n")) << r.out.substr(0, 4000);
    // The last argument has to match the volume's -b: it decides which directories count as one
    // block.
    expect_listings(r, "p1", p1, t, 4096);
    expect_listings(r, "p2", p2, t, 1024);
    expect_listings(r, "p3", p3, t, 4096);
    // Shows the last 3000 characters; the condition keeps the unsigned subtraction from wrapping
    // on a short output.
    EXPECT_TRUE(has(r.out, "ext4dirs: done\r\n")) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    EXPECT_FALSE(has(r.out, "EXT4-fs error")) << r.out.substr(0, 4000);
    EXPECT_TRUE(ei::read_file(disk) == before) << "a read-only mount writes nothing";
}

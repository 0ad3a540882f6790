// ext4 online resize on the console: an SD card of 192 MiB with three volumes made by mke2fs -d,
// each smaller than its partition.  p1 (4 KiB blocks, a journal, flex_bg, a resize inode) holds
// 48 MiB of its 160 MiB; p2 (1 KiB blocks) has one reserved descriptor block where growing to its
// partition's end needs two more; p3 is small, its last group partial.  user/tests/ext4_resize.cpp
// as /init grows p1 and p2 with EXT4_IOC_RESIZE_FS and p3 with EXT4_IOC_GROUP_EXTEND, sets p1's
// label and p3's UUID, and prints statfs and p1's space map (GETFSMAP in pieces of 7 records).
// Afterwards e2fsck -fn finds the volumes clean, and dumpe2fs shows the new sizes, groups and
// backups, p2 converted to meta_bg, the label and UUID in the primary superblock and the backups,
// and the space map equal to the groups and free ranges it lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/ext4_images.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

constexpr uint64_t MiB = 1 << 20;

unsigned seed_value;

// The program's label and UUID for a seed.
std::string seeded_label()
{
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    uint32_t x = seed_value * 2654435761u + 17;
    std::string s;
    for (int i = 0; i < 16; i++) {
        x = x * 1103515245u + 12345;
        s += digits[(x >> 16) % 36];
    }
    return s;
}

std::vector<uint8_t> seeded_uuid()
{
    std::vector<uint8_t> u(16);
    uint32_t x = seed_value * 2246822519u + 3;
    for (int i = 0; i < 16; i++) {
        x = x * 1103515245u + 12345;
        u[size_t(i)] = uint8_t(x >> 16);
    }
    return u;
}

std::string hex(const std::vector<uint8_t> &b, bool dashes)
{
    std::string s;
    char c[4];
    for (size_t i = 0; i < b.size(); i++) {
        if (dashes && (i == 4 || i == 6 || i == 8 || i == 10))
            s += '-';
        snprintf(c, sizeof c, "%02x", b[i]);
        s += c;
    }
    return s;
}

struct part {
    const char *name;
    unsigned volume_kib;
    uint64_t partition_bytes;
    std::string options;
    uint64_t block = 0;
    std::string image, after;
    ei::volume_facts before, now;
};

// The groups that hold a superblock with sparse_super: 0, 1 and the powers of 3, 5 and 7.
std::set<uint64_t> sparse_groups(uint64_t groups)
{
    std::set<uint64_t> s = {0};
    for (uint64_t base : {3, 5, 7})
        for (uint64_t g = 1; g < groups; g *= base)
            s.insert(g);
    return s;
}

// The blocks of the volume's journal inode.
uint64_t journal_blocks(const std::string &image, uint64_t block)
{
    ei::inode_facts j = ei::debugfs_stat(image, 8);
    return j.ok ? j.size / block : 0;
}

std::string statfs_line(const part &p, const char *when, const ei::volume_facts &f, const std::string &image)
{
    return std::string("ext4rs: ") + p.name + " statfs " + when + " bsize=" + std::to_string(f.block_size) +
           " blocks=" + std::to_string(f.block_count - f.overhead - journal_blocks(image, f.block_size)) +
           " bfree=" + std::to_string(f.free_blocks) + " files=" + std::to_string(f.inode_count) +
           " ffree=" + std::to_string(f.free_inodes) + "\r\n";
}

// The superblock header of a backup at block `at`.
std::string backup_header(const std::string &image, uint64_t at, uint64_t block)
{
    return ei::command_output("dumpe2fs -h -o superblock=" + std::to_string(at) + " -o blocksize=" +
                              std::to_string(block) + " " + image);
}

// The records the program printed, in blocks.
std::vector<ei::space_run> printed_map(const std::string &out, uint64_t block, std::vector<uint32_t> *flags)
{
    std::vector<ei::space_run> v;
    size_t p = 0;
    for (unsigned i = 0;; i++) {
        std::string key = "ext4rs: map " + std::to_string(i) + " ";
        p = out.find(key, p);
        if (p == std::string::npos)
            break;
        unsigned dev = 0, fl = 0;
        unsigned long long phys = 0, len = 0, owner = 0;
        if (sscanf(out.c_str() + p + key.size(), "dev=%x flags=%x physical=%llu length=%llu owner=%llx", &dev, &fl, &phys,
                   &len, &owner) != 5)
            break;
        v.push_back({phys / block, len / block, owner});
        flags->push_back(fl);
        p += key.size();
    }
    return v;
}

} // namespace

TEST(ext4_resize, volumes_grow_to_their_partitions_while_mounted)
{
    std::string dir = ei::temp_dir();
    seed_value = unsigned(time(nullptr)) ^ unsigned(getpid());
    SCOPED_TRACE("seed " + std::to_string(seed_value));
    ei::write_source_tree(dir + "/src");
    part parts[] = {
        {"p1", 48 * 1024, 160 * MiB, "-t ext4 -b 4096 -g 5120 -O 64bit,flex_bg,resize_inode,has_journal,metadata_csum"},
        // 512-block groups, 16 descriptors a block: one descriptor block and one reserved for
        // 32 groups, where the partition holds 48.
        {"p2", 4 * 1024, 24 * MiB,
         "-t ext4 -b 1024 -g 512 -O 64bit,flex_bg,resize_inode,has_journal,metadata_csum -E resize=16384"},
        // Four groups of 1024 blocks, the last partial, with the checksum seed that lets the
        // UUID change.
        {"p3", 3584, 4 * MiB, "-t ext4 -b 1024 -g 1024 -O 64bit,has_journal,metadata_csum,metadata_csum_seed"},
    };
    std::vector<std::string> images;
    std::vector<uint64_t> sizes;
    for (part &p : parts) {
        p.image = ei::make_volume(dir + "/" + p.name + ".img", p.volume_kib, p.options, dir + "/src");
        ASSERT_NE(p.image, "") << p.name;
        p.before = ei::dumpe2fs(p.image);
        ASSERT_TRUE(p.before.ok) << p.name;
        p.block = p.before.block_size;
        images.push_back(p.image);
        sizes.push_back(p.partition_bytes);
    }
    // The layouts the run depends on.
    ASSERT_EQ(ei::field_u64(ei::command_output("dumpe2fs -h " + parts[1].image), "Reserved GDT blocks"), 1u);
    ASSERT_EQ(parts[1].before.groups, 8u);
    ASSERT_EQ(parts[0].before.groups, 3u);
    ASSERT_EQ(parts[2].before.groups, 4u);
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, images, sizes);
    ASSERT_EQ(starts.size(), 3u);
    ASSERT_EQ(truncate(disk.c_str(), off_t(192 * MiB)), 0);

    result res = boot({"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_resize.cpio", "--cmdline",
                       "panic=-1 ext4seed=" + std::to_string(seed_value), "--max-instructions", "3000000000", "--sd",
                       disk});
    ASSERT_FALSE(has(res.out, "ext4rs: no /dev/mmcblk0p3")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4rs: done\r\n")) << res.out;
    std::string label = seeded_label();
    std::vector<uint8_t> uuid = seeded_uuid();
    for (part &p : parts) {
        SCOPED_TRACE(p.name);
        uint64_t new_count = p.partition_bytes / p.block;
        std::string n = p.name;
        EXPECT_TRUE(has(res.out, "ext4rs: " + n + " mount 0\r\n")) << res.out;
        EXPECT_TRUE(has(res.out, "ext4rs: " + n + (n == "p3" ? " extend " : " resize ") + std::to_string(new_count) +
                                     " 0\r\n"))
            << res.out;
        EXPECT_TRUE(has(res.out, "ext4rs: " + n + " umount 0\r\n")) << res.out;
        EXPECT_TRUE(has(res.out, statfs_line(p, "before", p.before, p.image))) << statfs_line(p, "before", p.before, p.image)
                                                                                << res.out;
        p.after = dir + "/" + n + ".after";
        ASSERT_TRUE(ei::extract_partition(disk, starts[size_t(&p - parts)], p.partition_bytes, p.after));
        EXPECT_TRUE(ei::e2fsck_clean(p.after)) << ei::command_output("e2fsck -fn " + p.after + " 2>&1");
        p.now = ei::dumpe2fs(p.after);
        ASSERT_TRUE(p.now.ok);
        EXPECT_EQ(p.now.block_count, new_count);
        uint64_t bpg = ei::field_u64(ei::command_output("dumpe2fs -h " + p.after), "Blocks per group");
        EXPECT_EQ(p.now.groups, (new_count - p.now.first_block + bpg - 1) / bpg);
        EXPECT_TRUE(has(res.out, statfs_line(p, "after", p.now, p.after))) << statfs_line(p, "after", p.now, p.after)
                                                                           << res.out;
        // Superblock copies in exactly the groups sparse_super names, each with the new count.
        std::set<uint64_t> with_super;
        for (uint64_t g = 0; g < p.now.groups; g++)
            if (p.now.has_super[g])
                with_super.insert(g);
        EXPECT_EQ(with_super, sparse_groups(p.now.groups));
        for (uint64_t g : with_super) {
            if (g == 0)
                continue;
            std::string h = backup_header(p.after, g * bpg + p.now.first_block, p.block);
            EXPECT_EQ(ei::field_u64(h, "Block count"), new_count) << g << h;
        }
    }
    std::string h1 = ei::command_output("dumpe2fs -h " + parts[0].after);
    std::string h2 = ei::command_output("dumpe2fs -h " + parts[1].after);
    std::string h3 = ei::command_output("dumpe2fs -h " + parts[2].after);
    EXPECT_TRUE(has(res.out, "EXT4-fs (mmcblk0p1): resizing filesystem from 12288 to 40960 blocks\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "EXT4-fs (mmcblk0p1): resized filesystem to 40960\r\n")) << res.out;
    // Shrinking is refused.
    EXPECT_TRUE(has(res.out, "ext4rs: p1 shrink 12288 -22\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "EXT4-fs warning (device mmcblk0p1): ext4_resize_fs:")) << res.out;
    EXPECT_TRUE(has(res.out, "can't shrink FS - resize aborted\r\n")) << res.out;

    // p2 stopped where its reserved descriptor block ran out, converted to meta_bg and went on.
    EXPECT_TRUE(has(res.out, "EXT4-fs (mmcblk0p2): resizing filesystem from 4096 to 24576 blocks\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "EXT4-fs (mmcblk0p2): resizing filesystem from 16385 to 24576 blocks\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "EXT4-fs (mmcblk0p2): Converting file system to meta_bg\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "EXT4-fs (mmcblk0p2): resized filesystem to 24576\r\n")) << res.out;
    std::string features = ei::field(h2, "Filesystem features");
    EXPECT_TRUE(has(features + " ", " meta_bg ")) << features;
    EXPECT_FALSE(has(features, "resize_inode")) << features;
    EXPECT_EQ(ei::field_u64(h2, "First meta block group"), 2u) << h2;
    // Descriptor blocks 0 and 1 stay where the resize inode had them; the meta groups of block 2
    // (groups 32-47) hold their own in their first, second and last groups.
    for (uint64_t g : {32, 33, 47})
        EXPECT_EQ(parts[1].now.gdt_len[g], 1u) << g;

    // p3's last group reached the partition's end.
    EXPECT_TRUE(has(res.out, "ext4rs: p3 extend 4096 0\r\n")) << res.out;

    // The label and the UUID, in the primary superblock and the first two backups.
    EXPECT_TRUE(has(res.out, "ext4rs: p1 setlabel " + label + " 0\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4rs: p1 getlabel 0 \"" + label + "\"\r\n")) << res.out;
    EXPECT_EQ(ei::field(h1, "Filesystem volume name"), label);
    for (uint64_t g : {1, 3}) {
        std::string h = backup_header(parts[0].after, g * 5120, 4096);
        EXPECT_EQ(ei::field(h, "Filesystem volume name"), label) << g << h;
    }
    EXPECT_TRUE(has(res.out, "ext4rs: p3 setuuid 0\r\n")) << res.out;
    EXPECT_TRUE(has(res.out, "ext4rs: p3 getuuid 0 len=16 " + hex(uuid, false) + "\r\n")) << res.out;
    EXPECT_EQ(parts[2].now.uuid, hex(uuid, true));
    for (uint64_t g : {1, 3}) {
        std::string h = backup_header(parts[2].after, g * 1024 + 1, 1024);
        EXPECT_EQ(ei::field(h, "Filesystem UUID"), hex(uuid, true)) << g << h;
    }
    EXPECT_NE(ei::field(h3, "Filesystem UUID"), parts[2].before.uuid);

    // The space map of p1: the tools' reading of its groups, free ranges merged across group
    // boundaries, everything else unknown; the records tile the volume.
    std::vector<uint32_t> flags;
    std::vector<ei::space_run> got = printed_map(res.out, 4096, &flags);
    uint64_t blocks = 0;
    std::vector<ei::space_run> want = ei::space_map_model(parts[0].after, &blocks);
    EXPECT_EQ(got, want);
    uint64_t next = 0;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].start, next) << i;
        next = got[i].start + got[i].len;
        EXPECT_TRUE(flags[i] & 0x10) << i;
        EXPECT_EQ((flags[i] & 0x20) != 0, i + 1 == got.size()) << i;
    }
    EXPECT_EQ(next, 40960u);
    // A free run of the new groups crosses a group boundary as one record.
    bool across = false;
    for (const ei::space_run &r : got)
        across |= r.owner == ei::own_free && r.start / 5120 != (r.start + r.len - 1) / 5120;
    EXPECT_TRUE(across);
    // Pieces of 7 until one comes back short or ends with the last record.
    uint64_t pieces = ei::number_after(res.out, "ext4rs: p1 fsmap records " + std::to_string(got.size()) + " pieces ");
    EXPECT_TRUE(pieces == (got.size() + 6) / 7 || pieces == got.size() / 7 + 1) << res.out;
    EXPECT_TRUE(has(res.out, " pieces " + std::to_string(pieces) + " oflags 1\r\n")) << res.out;
}

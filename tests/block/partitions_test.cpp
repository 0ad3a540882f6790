// Partitions on the memory disk's registered face, from images the host's sfdisk, parted,
// mkfs.fat and python3 made: the rescan with its boot log line, the MS-DOS, GPT and Mac
// readers, the partition devices with their attributes and uevent variables, tables reaching
// past the disk's end (cut, skipped, or read again after the native capacity was unlocked), the
// partition requests, and corrupt tables (a table of damaged GPT headers, extended chains that
// loop, random damage) that must never give a partition outside the disk.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include <tests/shared/printk_capture.h>
#include <tests/shared/sysfs_vfs.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/task_work.h>

#include "../../block/partitions/check.h"
#include "block_env.h"
#include "part_images.h"

using namespace vorel;
using namespace part_images;
using block_test::run;

namespace part_test {

// Gives the whole text of an attribute, newline included, so expected values end in "\n". The
// tests recognise an attribute that is not there by a result beginning with "<error".
std::string sysfs_text(const std::string &p) { return block_test::read_all(sysfs_open(p.c_str(), 0)); }

struct disk_opts {
    const char *name = "tdisk";
    u64 sectors = 0; // 0: the image's size
    // A non-zero value also turns on the driver's optional slots in disk_with, and makes the image
    // reach past the visible capacity so that an unlock uncovers real table and data sectors.
    u64 native = 0;  // a capacity the driver can unlock
    int major = 0, minors = 0;
    int flags = 0;
};

// A registered disk holding the image; its registration scans it.
memdisk::memdisk *disk_with(const bytes &img, const disk_opts &o = {})
{
    memdisk::disk_config c;
    c.name = o.name;
    c.nr_sectors = o.sectors ? o.sectors : img.size() / 512;
    c.native_sectors = o.native;
    c.optional_slots = o.native != 0;
    c.major = o.major;
    c.minors = o.minors;
    c.flags = o.flags;
    // The disk is created unregistered because registration reads the table: the image has to be
    // written between create_disk and add.
    c.add = false;
    memdisk::memdisk *md = memdisk::create_disk(c);
    // The store is as large as the bigger of the two capacities. With 6000 visible and 8192 native
    // sectors, 8192 * 512 bytes may be written; an image longer than the store is cut to it.
    u64 backed = (c.native_sectors > c.nr_sectors ? c.native_sectors : c.nr_sectors) * 512;
    memdisk::write_bytes(md, 0, img.data(), img.size() < backed ? img.size() : size_t(backed));
    EXPECT_EQ(memdisk::add(md), 0);
    return md;
}

// Plain copies of what a partition device shows, so that a test can go on comparing them after a
// rescan or after the disk is gone.
struct part_info {
    u64 start, size;
    std::string name, uuid, volname;
};

// Collects the partitions keyed by partition number. Indexing the result with a number that is
// missing inserts a zeroed entry and changes size(), which is why the tests check the count before
// they use parts[n].
std::map<unsigned, part_info> parts_of(gendisk *disk)
{
    std::map<unsigned, part_info> m;
    // Slot 0 of the table stands for the whole disk, so the search begins at 1.
    unsigned long idx = 1;
    block_device *p;
    // xa_find moves idx to the slot it found, so gaps in the numbering (3 to 5 on an MS-DOS disk)
    // are stepped over; the idx++ below is what keeps the loop from finding the same slot again.
    while ((p = static_cast<block_device *>(xa_find(&disk->part_tbl, &idx, ~0ul, XA_PRESENT)))) {
        part_info i = {p->bd_start_sect, bdev_nr_sectors(p), dev_name(&p->bd_device), "", ""};
        // The meta info may be null, as for the extended container; the uuid and name then stay
        // empty strings.
        if (p->bd_meta_info) {
            i.uuid = p->bd_meta_info->uuid;
            i.volname = p->bd_meta_info->volname;
        }
        m[bdev_partno(p)] = i;
        idx++;
    }
    return m;
}

// Every partition inside the disk.
void expect_inside(gendisk *disk, const std::string &what)
{
    u64 cap = get_capacity(disk);
    for (auto &[n, p] : parts_of(disk)) {
        // The start is checked first because cap - p.start is unsigned and wraps when the start
        // lies past the end, which would let the size check pass. A size equal to cap - p.start is
        // fine: that partition ends with the disk's last sector.
        EXPECT_LT(p.start, cap) << what << " p" << n;
        EXPECT_LE(p.size, cap - p.start) << what << " p" << n;
    }
}

// Reads the table again with open_mutex held across the call, and hands back the result as it is,
// so that callers can tell -EBUSY and -EIO from success.
int rescan(gendisk *disk)
{
    mutex_lock(&disk->open_mutex);
    int r = bdev_disk_changed(disk, false);
    mutex_unlock(&disk->open_mutex);
    return r;
}

// Looks anywhere in the captured log, so a test clears the log before the step it checks;
// otherwise a line from an earlier disk would satisfy it.
bool logged(const std::string &text) { return test_log::plain().find(text) != std::string::npos; }

// Two primaries, a container that takes the rest of the disk (no size given) and three logical
// partitions, numbered 1, 2, 3 and 5, 6, 7. The fixed label-id makes the partition UUIDs
// predictable: 0a0b0c0d-01 and so on. The random damage test relies on where this layout puts the
// chain sectors.
const char *const mbr_script = "label: dos\nlabel-id: 0x0a0b0c0d\nsize=1MiB, type=83\nsize=1MiB, type=83\ntype=5\n"
                               "size=1MiB\nsize=1MiB\nsize=1MiB\n";
// On a 16384-sector disk partition 1 covers sectors 2048 to 4095 and partition 2 sectors 4096 to
// 8191. The numbers in the request test depend on this.
const char *const gpt_script = "label: gpt\nsize=1MiB, name=\"boot\"\nsize=2MiB, name=\"root fs\"\n";

// A reader run by itself on the disk's first sectors, for what the devices do not show.
struct direct_scan {
    parsed_partitions state = {};
    // Indexed by partition number, as in the checks of slots[2] and slots[3]; slot 0 is not a
    // partition.
    parsed_partition slots[PARSED_PARTITIONS_LIMIT] = {};
    char buf[4096] = {};
    explicit direct_scan(gendisk *disk)
    {
        // The state points at the disk and into this same object. A copy would still write to the
        // slots and buffer of the first one, so it is used as a local in place, while the disk is
        // still alive.
        state.disk = disk;
        state.parts = slots;
        state.limit = PARSED_PARTITIONS_LIMIT;
        state.pp_buf = buf;
        vorel::strscpy(state.name, disk->disk_name, sizeof(state.name));
    }
};

} // namespace part_test

using namespace part_test;

// Compares the scan with sfdisk's own listing of the same image, for two disk names, because the
// name decides how partitions are named in the log and in sysfs.
TEST(partitions, an_msdos_table_gives_primaries_the_container_and_logicals_from_5_with_their_uuids)
{
    made m = sfdisk_image(32768, mbr_script);
    ASSERT_EQ(m.parts.size(), 6u);
    ASSERT_EQ(m.id, "0x0a0b0c0d");
    run([&] {
        // A name ending in a digit gets a "p" before the partition number: tdisk gives tdisk1,
        // tdisk0 gives tdisk0p1. In the log line the second form is shortened to the "p1" alone,
        // hence one prefix for the line and another for the devices.
        for (const char *name : {"tdisk", "tdisk0"}) {
            test_log::clear();
            disk_opts o;
            o.name = name;
            memdisk::memdisk *md = disk_with(m.img, o);
            std::string p = std::string(name) == "tdisk" ? "tdisk" : "p";
            // For tdisk0 this builds " tdisk0: p1 p2 p3 < p5 p6 p7 >", the logical partitions
            // standing in angle brackets after their container.
            std::string line = std::string(" ") + name + ": " + p + "1 " + p + "2 " + p + "3 < " + p + "5 " + p + "6 " +
                               p + "7 >\n";
            EXPECT_TRUE(logged(line)) << line << test_log::plain();
            auto parts = parts_of(md->gd);
            ASSERT_EQ(parts.size(), 6u);
            std::string dev = std::string(name) + (std::string(name) == "tdisk" ? "" : "p");
            for (auto &l : m.parts) {
                const part_info &pi = parts[l.partno];
                EXPECT_EQ(pi.start, l.start) << l.partno;
                // The extended container keeps two sectors with 512-byte blocks.
                EXPECT_EQ(pi.size, l.partno == 3 ? 2 : l.size) << l.partno;
                EXPECT_EQ(pi.name, dev + std::to_string(l.partno));
                char uuid[16];
                ::snprintf(uuid, sizeof uuid, "0a0b0c0d-%02u", l.partno);
                // An MS-DOS table has no UUIDs of its own: the disk identifier and the two-digit
                // partition number make one. The container gets none.
                EXPECT_EQ(pi.uuid, l.partno == 3 ? "" : uuid) << l.partno;
                EXPECT_EQ(pi.volname, "");
            }
            // The attributes and uevent variables of a logical partition.
            std::string d = "class/block/" + dev + "5/";
            EXPECT_EQ(sysfs_text(d + "partition"), "5\n");
            // Index 3 is the fourth partition listed, which is number 5, since there is no number
            // 4.
            EXPECT_EQ(sysfs_text(d + "start"), std::to_string(m.parts[3].start) + "\n");
            EXPECT_EQ(sysfs_text(d + "size"), std::to_string(m.parts[3].size) + "\n");
            EXPECT_EQ(sysfs_text(d + "ro"), "0\n");
            EXPECT_EQ(sysfs_text(d + "alignment_offset"), "0\n");
            EXPECT_EQ(sysfs_text(d + "discard_alignment"), "0\n");
            EXPECT_EQ(sysfs_text(d + "inflight"), "       0        0\n");
            // There are 17 numbers, each padded to 8 columns and followed by a space or the final
            // newline: 9 * 17 = 153 characters.
            EXPECT_EQ(sysfs_text(d + "stat").size(), 9u * 17);
            std::string ev = sysfs_text(d + "uevent");
            EXPECT_NE(ev.find("DEVTYPE=partition\n"), std::string::npos) << ev;
            EXPECT_NE(ev.find("PARTN=5\n"), std::string::npos) << ev;
            EXPECT_NE(ev.find("PARTUUID=0a0b0c0d-05\n"), std::string::npos) << ev;
            // An MS-DOS entry carries no name, so the variable is left out instead of being sent
            // empty.
            EXPECT_EQ(ev.find("PARTNAME="), std::string::npos) << ev;
            // This attribute exists just for partitions added with ADDPART_FLAG_WHOLEDISK; the
            // request test below shows it present.
            EXPECT_EQ(sysfs_text(d + "whole_disk").substr(0, 6), "<error");
            memdisk::destroy_disk(md);
        }
    });
}

TEST(partitions, a_gpt_gives_sfdisk_s_extents_lower_case_partition_uuids_and_names)
{
    made m = sfdisk_image(16384, gpt_script);
    ASSERT_EQ(m.parts.size(), 2u);
    run([&] {
        test_log::clear();
        memdisk::memdisk *md = disk_with(m.img);
        // The newline right after tdisk2 is part of the check: a third partition would make the
        // match fail.
        EXPECT_TRUE(logged(" tdisk: tdisk1 tdisk2\n")) << test_log::plain();
        auto parts = parts_of(md->gd);
        ASSERT_EQ(parts.size(), 2u);
        for (auto &l : m.parts) {
            EXPECT_EQ(parts[l.partno].start, l.start);
            EXPECT_EQ(parts[l.partno].size, l.size);
            // sfdisk prints UUIDs in upper case while the partition's UUID is in lower case, so
            // the listed one is converted first.
            EXPECT_EQ(parts[l.partno].uuid, lower(l.uuid));
            EXPECT_EQ(parts[l.partno].volname, l.name);
        }
        std::string ev = sysfs_text("class/block/tdisk2/uevent");
        EXPECT_NE(ev.find("PARTNAME=root fs\n"), std::string::npos) << ev;
        EXPECT_NE(ev.find("PARTUUID=" + lower(m.parts[1].uuid) + "\n"), std::string::npos) << ev;
        memdisk::destroy_disk(md);
    });
}

TEST(partitions, a_fat_file_system_on_the_whole_disk_is_recognised_without_partitions)
{
    bytes img = fat_image(8192);
    run([&] {
        test_log::clear();
        memdisk::memdisk *md = disk_with(img);
        // The disk's name followed at once by a newline means that a reader accepted the disk and
        // listed nothing.
        EXPECT_TRUE(logged(" tdisk:\n")) << test_log::plain();
        EXPECT_TRUE(parts_of(md->gd).empty());
        memdisk::destroy_disk(md);
    });
}

TEST(partitions, entries_past_the_end_are_cut_or_skipped_or_read_again_after_an_unlock_once_per_disk)
{
    // Partition 1 covers 2048 to 3071, partition 2 covers 4096 to 6143 and partition 3 covers 7000
    // to 7999. A capacity of 6000 therefore leaves the first whole, cuts through the second and
    // lies below the start of the third.
    made m = sfdisk_image(8192, "label: dos\nlabel-id: 0x01020304\nstart=2048, size=1024, type=83\n"
                                "start=4096, size=2048, type=83\nstart=7000, size=1000, type=83\n");
    ASSERT_EQ(m.parts.size(), 3u);
    run([&] {
        // No native capacity to unlock: p2 is cut at the end, p3 skipped.
        test_log::clear();
        disk_opts small;
        small.sectors = 6000;
        memdisk::memdisk *md = disk_with(m.img, small);
        EXPECT_TRUE(logged("tdisk: p2 size 2048 extends beyond EOD, truncated\n")) << test_log::plain();
        EXPECT_TRUE(logged("tdisk: p3 start 7000 is beyond EOD, truncated\n")) << test_log::plain();
        auto parts = parts_of(md->gd);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[1].size, 1024u);
        EXPECT_EQ(parts[2].start, 4096u);
        // Partition 2 keeps the sectors up to the end: 6000 - 4096 = 1904 of its 2048.
        EXPECT_EQ(parts[2].size, 6000u - 4096);
        memdisk::destroy_disk(md);

        // A driver that can show more sectors is asked once; the scan starts again.
        test_log::clear();
        disk_opts unlock = small;
        // Now all 8192 sectors are stored though 6000 are visible at first, so the second pass
        // finds partitions 2 and 3 at their full sizes.
        unlock.native = 8192;
        md = disk_with(m.img, unlock);
        EXPECT_TRUE(md->unlock_called);
        EXPECT_TRUE(logged("tdisk: p2 size 2048 extends beyond EOD, enabling native capacity\n")) << test_log::plain();
        EXPECT_EQ(get_capacity(md->gd), 8192u);
        parts = parts_of(md->gd);
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[2].size, 2048u);
        EXPECT_EQ(parts[3].start, 7000u);
        EXPECT_EQ(parts[3].size, 1000u);
        // The second time the capacity shrinks, the disk is not unlocked again.
        md->unlock_called = false;
        // The driver's flag was cleared above, so it would show a second call. With the capacity
        // back at 6000 the table overruns the end again, and this time the entries have to be cut.
        set_capacity(md->gd, 6000);
        test_log::clear();
        EXPECT_EQ(rescan(md->gd), 0);
        EXPECT_FALSE(md->unlock_called);
        EXPECT_TRUE(logged("tdisk: p3 start 7000 is beyond EOD, truncated\n")) << test_log::plain();
        EXPECT_EQ(parts_of(md->gd).size(), 2u);
        memdisk::destroy_disk(md);

        // A chain sector past the end: the table is partly beyond it.
        bytes chain(4096 * 512);
        // One ordinary partition, 2048 to 2147, fits on the 2500 sectors; the container begins at
        // 3000, so its first chain sector cannot be read. The partition found before that point
        // must survive.
        mbr_entry(chain, 0, 0, 0x83, 2048, 100);
        mbr_entry(chain, 0, 1, 0x05, 3000, 1000);
        test_log::clear();
        disk_opts tiny;
        tiny.sectors = 2500;
        md = disk_with(chain, tiny);
        EXPECT_TRUE(logged("tdisk: partition table partially beyond EOD, truncated\n")) << test_log::plain();
        parts = parts_of(md->gd);
        EXPECT_EQ(parts.size(), 1u) << "the container starts past the end";
        expect_inside(md->gd, "chain");
        memdisk::destroy_disk(md);
    });
}

// Relies on the layout of gpt_script: partition 1 at 2048 with 2048 sectors, partition 2 from 4096
// to 8191, the space after it free up to the backup table.
TEST(partitions, requests_and_rescans_refuse_open_partitions_bad_numbers_other_starts_and_overlaps)
{
    made m = sfdisk_image(16384, gpt_script);
    run([&] {
        memdisk::memdisk *md = disk_with(m.img);
        gendisk *disk = md->gd;
        block_device *p1 = static_cast<block_device *>(xa_load(&disk->part_tbl, 1));
        ASSERT_TRUE(p1);
        // Holding partition 1 open makes both a rescan of the disk and its own deletion fail with
        // -EBUSY.
        struct file *f = bdev_file_open_by_dev(p1->bd_dev, BLK_OPEN_READ, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(rescan(disk), -EBUSY);
        EXPECT_EQ(bdev_del_partition(disk, 1), -EBUSY);
        bdev_fput(f);
        // The last release of a file is put off to task work or the delayed list. Both are run
        // here so that partition 1 is really closed; otherwise the rescan further down would still
        // be refused.
        task_work_run();
        flush_delayed_fput();

        // add_partition is called with open_mutex held by the caller, whereas the bdev_ requests
        // below are called without it.
        mutex_lock(&disk->open_mutex);
        // Slots go up to 255, so 256 is the first number out of range. The next line uses a free
        // extent but a number already taken, which is -EBUSY.
        EXPECT_EQ(PTR_ERR(add_partition(disk, 256, 10000, 10, 0, nullptr)), -EINVAL);
        EXPECT_EQ(PTR_ERR(add_partition(disk, 1, 10000, 10, 0, nullptr)), -EBUSY);
        mutex_unlock(&disk->open_mutex);
        EXPECT_EQ(bdev_add_partition(disk, 256, 10000, 10), -EINVAL);
        // Here the number is free but the extent is not: 2100 to 2109 lies within 2048 to 4095.
        // The following request, at 10000, is clear of both partitions.
        EXPECT_EQ(bdev_add_partition(disk, 3, 2100, 10), -EBUSY) << "inside partition 1";
        EXPECT_EQ(bdev_add_partition(disk, 3, 10000, 100), 0);
        EXPECT_EQ(sysfs_text("class/block/tdisk3/start"), "10000\n");
        // A resize has to name the partition's present start; 2049 instead of 2048 is refused as
        // invalid, not taken as a move.
        EXPECT_EQ(bdev_resize_partition(disk, 1, 2049, 100), -EINVAL);
        // 2048 + 4000 = 6048, past the start of partition 2 at 4096. Shrinking to 1000 sectors in
        // the next step meets no neighbour.
        EXPECT_EQ(bdev_resize_partition(disk, 1, 2048, 4000), -EBUSY) << "into partition 2";
        EXPECT_EQ(bdev_resize_partition(disk, 1, 2048, 1000), 0);
        EXPECT_EQ(sysfs_text("class/block/tdisk1/size"), "1000\n");
        EXPECT_EQ(bdev_resize_partition(disk, 9, 0, 1), -ENXIO);
        EXPECT_EQ(bdev_del_partition(disk, 9), -ENXIO);
        EXPECT_EQ(bdev_del_partition(disk, 0), -ENXIO) << "the whole disk is no partition";
        EXPECT_EQ(bdev_del_partition(disk, 3), 0);
        EXPECT_EQ(sysfs_text("class/block/tdisk3/start").substr(0, 6), "<error");

        // Flags: a read-only partition, and one marked as the whole disk.
        mutex_lock(&disk->open_mutex);
        // Number 10 shows that numbers need not follow one another, and carries both flags so that
        // one partition serves both checks.
        block_device *ro = add_partition(disk, 10, 12000, 8, ADDPART_FLAG_READONLY | ADDPART_FLAG_WHOLEDISK, nullptr);
        mutex_unlock(&disk->open_mutex);
        ASSERT_FALSE(IS_ERR(ro));
        EXPECT_EQ(sysfs_text("class/block/tdisk10/ro"), "1\n");
        // The attribute is present and reads as nothing, unlike the "<error" text for one that
        // does not exist.
        EXPECT_EQ(sysfs_text("class/block/tdisk10/whole_disk"), "");
        // A rescan drops what the requests made and reads the table again.
        EXPECT_EQ(rescan(disk), 0);
        auto parts = parts_of(disk);
        EXPECT_EQ(parts.size(), 2u);
        // The requests changed the devices and not the table on the disk, so the rescan gives
        // partition 1 its 2048 sectors back in place of the 1000 set above.
        EXPECT_EQ(parts[1].size, m.parts[0].size);
        memdisk::destroy_disk(md);

        // With this flag registration does not scan, and adding a partition by request is refused
        // as well, even with a free number and extent.
        disk_opts np;
        np.flags = DISK_FLAG_NO_PART;
        md = disk_with(m.img, np);
        EXPECT_TRUE(parts_of(md->gd).empty()) << "no scan without partition support";
        EXPECT_EQ(bdev_add_partition(md->gd, 1, 100, 10), -EINVAL);
        memdisk::destroy_disk(md);
    });
}

// What damages the primary header; every case but the CRC one gets a correct header CRC.
struct header_case {
    const char *name;
    // Edits a private copy of the image. Byte 512 is the primary header in block 1, and byte 1024
    // is where its entry array begins.
    void (*damage)(bytes &img);
    // Left out for most cases, so the header CRC is recomputed after the damage. The array case
    // needs no new one: it changes a byte of an entry and leaves the header as it was.
    bool fix = true;
};

TEST(partitions, a_damaged_primary_gpt_shows_nothing_without_the_option_and_the_backup_with_it)
{
    made m = sfdisk_image(16384, gpt_script);
    header_case cases[] = {
        {"signature", [](bytes &b) { b[512] = 'X'; }},
        {"header crc", [](bytes &b) { b[512 + 16] ^= 1; }, false},
        {"header size below 92", [](bytes &b) { put_le32(b, 512 + 12, 91); }},
        {"header size above the block", [](bytes &b) { put_le32(b, 512 + 12, 513); }},
        {"my lba", [](bytes &b) { put_le64(b, 512 + 24, 2); }},
        {"first usable past the end", [](bytes &b) { put_le64(b, 512 + 40, 20000); }},
        {"last usable past the end", [](bytes &b) { put_le64(b, 512 + 48, 16384); }},
        {"last usable below first", [](bytes &b) { put_le64(b, 512 + 48, 100); }},
        {"entry size", [](bytes &b) { put_le32(b, 512 + 84, 64); }},
        {"zero entries", [](bytes &b) { put_le32(b, 512 + 80, 0); }},
        {"32769 entries", [](bytes &b) { put_le32(b, 512 + 80, 32769); }},
        {"entry array past the end", [](bytes &b) { put_le64(b, 512 + 72, 16380); }},
        {"entry array crc", [](bytes &b) { b[1024 + 40] ^= 1; }, false},
    };
    run([&] {
        for (auto &c : cases) {
            bytes img = m.img;
            c.damage(img);
            // With a stale CRC the header would be turned down for that alone and the check on the
            // damaged field would not be reached.
            if (c.fix) {
                uint32_t hs = le32(img, 512 + 12);
                // The CRC covers the header including its own field, which counts as zero. For the
                // sizes 91 and 513, which lie outside 92 to 512, the usual 92 bytes are summed
                // instead.
                put_le32(img, 512 + 16, 0);
                put_le32(img, 512 + 16, crc32(img.data() + 512, hs >= 92 && hs <= 512 ? hs : 92));
            }
            // force_gpt is a global that the scan inside disk_with reads, so it is set before each
            // disk is made.
            force_gpt = false;
            test_log::clear();
            memdisk::memdisk *md = disk_with(img);
            EXPECT_TRUE(parts_of(md->gd).empty()) << c.name << "\n" << test_log::plain();
            EXPECT_FALSE(logged("tdisk: tdisk1")) << c.name;
            memdisk::destroy_disk(md);

            // The same damaged image again, now with the option: the backup must supply both
            // partitions.
            force_gpt = true;
            test_log::clear();
            md = disk_with(img);
            // Reset before the checks, because a failing ASSERT leaves the lambda and would
            // otherwise pass the option on to later tests.
            force_gpt = false;
            EXPECT_TRUE(logged("Primary GPT is invalid, using alternate GPT.\n")) << c.name << "\n" << test_log::plain();
            auto parts = parts_of(md->gd);
            ASSERT_EQ(parts.size(), 2u) << c.name;
            EXPECT_EQ(parts[2].start, m.parts[1].start) << c.name;
            EXPECT_EQ(parts[2].volname, "root fs") << c.name;
            memdisk::destroy_disk(md);
        }
    });
}

TEST(partitions, gpt_copies_that_disagree_are_warned_about_and_a_hybrid_mbr_is_accepted)
{
    made small = parted_image(4096, "mklabel gpt mkpart one 1MiB 1.5MiB");
    ASSERT_EQ(small.parts.size(), 1u);
    made m = sfdisk_image(16384, gpt_script);
    run([&] {
        // The table of a 4096-sector disk on a disk of 8192: the backup is not at the end.
        test_log::clear();
        bytes img = small.img;
        // The added sectors are zero. The primary still names 4095 as its alternate while the
        // larger disk ends at 8191, which gives the numbers in the second warning.
        img.resize(8192 * 512);
        memdisk::memdisk *md = disk_with(img);
        for (const char *w : {"GPT:Primary header thinks Alt. header is not at the end of the disk.\n", "GPT:4095 != 8191\n",
                              "GPT:Alternate GPT header not at the end of the disk.\n",
                              "GPT: Use GNU Parted to correct GPT errors.\n"})
            EXPECT_TRUE(logged(w)) << w << test_log::plain();
        // The misplaced backup is still found, through the alternate block that the valid primary
        // names.
        EXPECT_FALSE(logged("Alternate GPT is invalid"));
        EXPECT_EQ(parts_of(md->gd).size(), 1u);
        memdisk::destroy_disk(md);

        // Different entry counts in the two copies.
        img = m.img;
        // The backup now claims 64 entries (0x40) against 128 (0x80) in the primary. gpt_fix then
        // sums 64 * 128 = 8192 bytes of the array, so the backup is valid by itself and differs in
        // both the count and the array CRC. The primary's partitions are still used.
        put_le32(img, 16383 * 512 + 80, 64);
        gpt_fix(img, 16383);
        test_log::clear();
        md = disk_with(img);
        EXPECT_TRUE(logged("GPT:num_partition_entries don't match: 0x80 != 0x40\n")) << test_log::plain();
        EXPECT_TRUE(logged("GPT:partition_entry_array_crc32 values don't match: 0x")) << test_log::plain();
        EXPECT_EQ(parts_of(md->gd).size(), 2u);
        memdisk::destroy_disk(md);

        // A broken backup: the primary is used.
        img = m.img;
        // Breaks the signature of the backup header in the disk's last sector, 16383.
        img[16383 * 512] = 'X';
        test_log::clear();
        md = disk_with(img);
        EXPECT_TRUE(logged("Alternate GPT is invalid, using primary GPT.\n")) << test_log::plain();
        EXPECT_EQ(parts_of(md->gd).size(), 2u);
        memdisk::destroy_disk(md);

        // Another record beside the protective one.
        img = m.img;
        // Slot 1 gets an ordinary entry while slot 0 keeps the protective one, which is enough for
        // the disk to be read as GPT.
        mbr_entry(img, 0, 1, 0x83, 2048, 100);
        md = disk_with(img);
        auto parts = parts_of(md->gd);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[1].uuid, lower(m.parts[0].uuid)) << "read as GPT";
        memdisk::destroy_disk(md);

        // No protective record at all: not a GPT disk, unless "gpt" is given.
        img = m.img;
        // Overwrites the protective entry itself. Both GPT copies are still intact, but without
        // that entry the disk is read by its MS-DOS table.
        mbr_entry(img, 0, 0, 0x83, 1, 100);
        md = disk_with(img);
        parts = parts_of(md->gd);
        ASSERT_EQ(parts.size(), 1u);
        // An MS-DOS partition UUID is eight hex digits, a dash and two digits for the number, so
        // the part from position 9 is the number.
        EXPECT_EQ(parts[1].uuid.substr(9), "01") << "read as MS-DOS";
        memdisk::destroy_disk(md);
    });
}

TEST(partitions, gpt_entries_ending_before_they_start_are_skipped_and_odd_name_characters_show_as_bang)
{
    made m = sfdisk_image(16384, gpt_script);
    run([&] {
        bytes img = m.img;
        // Entry 2 (at LBA 2, byte 128) ends below its start; entry 1's name gets a control
        // character.  Both copies are patched alike.
        for (uint64_t array : {uint64_t(2), le64(img, 16383 * 512 + 72)}) {
            size_t e2 = size_t(array * 512 + 128);
            // The end block of an entry is inclusive, so an end of start - 1 describes a length of
            // zero: here a start of 4096 and an end of 4095.
            put_le64(img, e2 + 40, le64(img, e2 + 32) - 1);
            size_t name1 = size_t(array * 512 + 56);
            // Names are stored as two bytes per character from byte 56 of the entry. Offset 2 is
            // the second character, which turns "boot" into "b!ot" once it is shown.
            img[name1 + 2] = 0x01;
        }
        // Both array CRCs must match the patched entries, or the headers would be rejected before
        // the entries are looked at.
        gpt_fix(img, 1);
        gpt_fix(img, 16383);
        test_log::clear();
        memdisk::memdisk *md = disk_with(img);
        EXPECT_TRUE(logged(" tdisk: tdisk1\n")) << test_log::plain();
        auto parts = parts_of(md->gd);
        ASSERT_EQ(parts.size(), 1u) << "no partition from the start to the disk's end";
        EXPECT_EQ(parts[1].volname, "b!ot");
        std::string ev = sysfs_text("class/block/tdisk1/uevent");
        EXPECT_NE(ev.find("PARTNAME=b!ot\n"), std::string::npos) << ev;
        memdisk::destroy_disk(md);
    });
}

TEST(partitions, extended_chains_that_loop_stop_after_100_empty_links_or_at_slot_255)
{
    made few = sfdisk_image(32768, "label: dos\nlabel-id: 0x11223344\nsize=1MiB, type=83\ntype=5\nsize=1MiB\nsize=1MiB\n");
    ASSERT_EQ(few.parts.size(), 4u);
    run([&] {
        // One primary: the extended one is 2, the logical ones 5 and 6.
        memdisk::memdisk *md = disk_with(few.img);
        auto parts = parts_of(md->gd);
        ASSERT_EQ(parts.size(), 4u);
        // Numbers 3 and 4 remain unused, since logical partitions begin at 5 however few primaries
        // there are.
        EXPECT_TRUE(parts.count(1) && parts.count(2) && parts.count(5) && parts.count(6));
        EXPECT_EQ(parts[5].start, few.parts[2].start);
        EXPECT_EQ(parts[6].uuid, "11223344-06");
        memdisk::destroy_disk(md);

        // A chain sector linking to itself with no data: abandoned.
        bytes img(4096 * 512);
        mbr_entry(img, 0, 0, 0x05, 2048, 2048);
        // A link is counted from the start of the container, so a link of 0 leads back to 2048,
        // the very sector that holds it.
        mbr_entry(img, 2048, 1, 0x05, 0, 2048);
        test_log::clear();
        md = disk_with(img);
        EXPECT_TRUE(logged(" tdisk: tdisk1 < >\n")) << test_log::plain();
        EXPECT_EQ(parts_of(md->gd).size(), 1u);
        memdisk::destroy_disk(md);

        // The same with a data partition: slots 5 to 255 fill with it.
        mbr_entry(img, 2048, 0, 0x83, 1, 10);
        test_log::clear();
        md = disk_with(img);
        parts = parts_of(md->gd);
        // The container plus slots 5 to 255, which is 251 copies of the same extent. That is more
        // than 100, so the limit on links counts only those without data, and it is the slot limit
        // that ends this loop.
        EXPECT_EQ(parts.size(), 1u + 251);
        EXPECT_EQ(parts[255].start, 2049u);
        {
            // The whole line is longer than one log record holds.
            direct_scan d(md->gd);
            // Run by hand because the text it gathers in buf can be checked to its end; next
            // stands at 256, one past the last slot.
            EXPECT_EQ(msdos_partition(&d.state), 1);
            EXPECT_EQ(d.state.next, 256);
            std::string line = d.buf;
            std::string tail = " tdisk254 tdisk255 >\n";
            EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
        }
        memdisk::destroy_disk(md);

        // A chain of 150 sectors with a data partition only in sector k: found up to k = 100.
        for (unsigned k : {100u, 101u}) {
            bytes chain(8192 * 512);
            mbr_entry(chain, 0, 0, 0x05, 2048, 4096);
            for (unsigned i = 1; i <= 150; i++) {
                // Chain sectors are two apart so that each has room for one data sector behind it.
                // Sector i is at 2048 + 2 * (i - 1) and links to 2 * i from the container's start,
                // which is sector i + 1.
                uint64_t s = 2048 + 2 * (i - 1);
                mbr_entry(chain, s, 1, 0x05, 2 * i, 2);
                if (i == k)
                    mbr_entry(chain, s, 0, 0x83, 1, 1);
            }
            md = disk_with(chain);
            parts = parts_of(md->gd);
            // For k = 100 there are 99 empty links before the data, and it is found at 2048 + 198
            // + 1 = 2247. For k = 101 the 100 empty links come first and the scan gives up,
            // leaving the container alone.
            EXPECT_EQ(parts.size(), k == 100 ? 2u : 1u) << k;
            if (k == 100)
                EXPECT_EQ(parts[5].start, 2048u + 2 * 99 + 1);
            memdisk::destroy_disk(md);
        }

        // A boot indicator other than 0 and 0x80: no table.
        bytes flag(4096 * 512);
        mbr_entry(flag, 0, 0, 0x83, 2048, 100);
        // One bad boot byte rejects the table as a whole, including the well-formed first entry.
        mbr_entry(flag, 0, 1, 0x83, 3000, 100, 0x01);
        md = disk_with(flag);
        EXPECT_TRUE(parts_of(md->gd).empty());
        memdisk::destroy_disk(md);
    });
}

TEST(partitions, a_mac_map_gives_its_entries_and_the_raid_type_and_rejects_odd_block_sizes)
{
    bytes mac = mac_image(8192, 512, {{1, 63, "Apple_partition_map"}, {64, 1000, "Apple_HFS"}, {2000, 500, "vorel_raid"}});
    // With 4096-byte blocks an entry counts in units of 8 sectors, so the first partition is 7 * 8
    // = 56 sectors from sector 8.
    bytes big = mac_image(8192, 4096, {{1, 7, "Apple_partition_map"}, {0x20000000, 16, "Apple_HFS"}});
    // 1000 is larger than a sector but no multiple of 512; the 256 of the next image is smaller
    // than a sector.
    bytes odd = mac_image(8192, 1000, {{1, 7, "Apple_partition_map"}});
    bytes tiny = mac_image(8192, 256, {{1, 7, "Apple_partition_map"}});
    run([&] {
        test_log::clear();
        memdisk::memdisk *md = disk_with(mac);
        EXPECT_TRUE(logged(" tdisk: [mac] tdisk1 tdisk2 tdisk3\n")) << test_log::plain();
        auto parts = parts_of(md->gd);
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[2].start, 64u);
        EXPECT_EQ(parts[2].size, 1000u);
        EXPECT_EQ(parts[3].start, 2000u);
        {
            // parts_of does not report flags, so the reader is run directly and its slots are
            // inspected.
            direct_scan d(md->gd);
            EXPECT_EQ(mac_partition(&d.state), 1);
            EXPECT_EQ(d.slots[3].flags, ADDPART_FLAG_RAID);
            EXPECT_EQ(d.slots[2].flags, 0);
        }
        memdisk::destroy_disk(md);

        // 4096-byte blocks: start block 2^29 is sector 2^32, computed in 64 bits.
        md = disk_with(big);
        {
            direct_scan d(md->gd);
            EXPECT_EQ(mac_partition(&d.state), 1);
            // 0x20000000 * 8 = 0x100000000. In 32 bits this would become 0 and the partition would
            // seem to start at the beginning of the disk. Its 16 blocks make 128 sectors.
            EXPECT_EQ(d.slots[2].from, 0x100000000ull);
            EXPECT_EQ(d.slots[2].size, 128u);
        }
        EXPECT_EQ(parts_of(md->gd).size(), 1u) << "the far one is past the disk's end";
        memdisk::destroy_disk(md);

        for (bytes *b : {&odd, &tiny}) {
            md = disk_with(*b);
            direct_scan d(md->gd);
            EXPECT_EQ(mac_partition(&d.state), -1);
            EXPECT_TRUE(parts_of(md->gd).empty());
            memdisk::destroy_disk(md);
        }
    });
}

TEST(partitions, randomly_damaged_tables_never_give_a_partition_outside_the_disk)
{
    // The chain sectors damaged below are fixed numbers that hold for this script and size: two
    // partitions of 2048 sectors from 2048 put the container at 6144, and each logical partition
    // adds 4096, giving 10240 and 14336. A change to mbr_script means changing them too.
    made mbr = sfdisk_image(32768, mbr_script);
    made gpt = sfdisk_image(16384, gpt_script);
    bytes mac = mac_image(8192, 512, {{1, 63, "Apple_partition_map"}, {64, 1000, "Apple_HFS"}});
    run([&] {
        // The seed is fixed, so the damage is the same in each run and the round number in a
        // failure message is enough to repeat it.
        uint32_t x = 12345;
        auto rnd = [&x] {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return x;
        };
        struct base {
            const char *name;
            const bytes *img;
            // For the GPT this is the protective sector, the header and 32 sectors of entries, 34
            // in all; for the Mac image it is the descriptor and its two map entries.
            size_t span; // bytes that damage may hit
            bool gpt;
        } bases[] = {{"mbr", &mbr.img, 512, false}, {"gpt", &gpt.img, 34 * 512, true}, {"mac", &mac, 3 * 512, false}};
        for (auto &b : bases) {
            disk_opts o;
            // Taking off 40 sectors also removes the whole backup GPT, which fills the last 33
            // sectors of its image.
            o.sectors = b.img->size() / 512 - 40; // some tables reach past the end
            memdisk::memdisk *md = disk_with(*b.img, o);
            for (int round = 0; round < 100; round++) {
                bytes img = *b.img;
                // One to eight edits a round, each on a fresh copy of the image, so damage does
                // not add up from round to round.
                int hits = 1 + int(rnd() % 8);
                for (int h = 0; h < hits; h++) {
                    size_t at = rnd() % b.span;
                    // Damage aimed at the fields: whole words as often as single bytes.
                    if (rnd() % 2)
                        img[at] = uint8_t(rnd());
                    else if (at + 4 <= b.span)
                        put_le32(img, at, rnd() % 3 ? rnd() : 0xffffffffu - rnd() % 4);
                }
                // Half of the damaged GPTs keep correct CRCs, so that their fields are used.
                if (b.gpt && round % 2)
                    gpt_fix(img, 1);
                // The chain sectors of the MS-DOS image are damaged too.
                if (!b.gpt && b.span == 512)
                    for (uint64_t s : {6144ull, 10240ull, 14336ull})
                        img[size_t(s * 512 + 0x1be + rnd() % 64)] = uint8_t(rnd());
                force_gpt = round % 3 == 0;
                // The image is 40 sectors longer than the disk, so the length comes from the
                // capacity. Writing it all also wipes out the previous round's damage.
                memdisk::write_bytes(md, 0, img.data(), size_t(get_capacity(md->gd)) * 512);
                int r = rescan(md->gd);
                // A table that cannot be used may make the rescan fail with -EIO; no other error
                // is accepted, and the partitions are checked in either case.
                EXPECT_TRUE(r == 0 || r == -EIO) << b.name << " round " << round << " " << r;
                expect_inside(md->gd, std::string(b.name) + " round " + std::to_string(round));
            }
            force_gpt = false;
            memdisk::destroy_disk(md);
        }
    });
}

// A damaged primary GPT on a disk larger than the image: the backup is not at the disk's last
// sector, so with the "gpt" option only the driver's alternative sector finds it; a driver
// answering an error, or no such slot, gives no table.
namespace {
// The driver callback gets no context of the test's own, so its answer is passed through these two
// variables, which must be set before the disk is added.
u64 alternative_sector;
int alternative_answer;
int test_alternative_gpt_sector(gendisk *, u64 *sector)
{
    *sector = alternative_sector;
    return alternative_answer;
}
} // namespace

TEST(partitions, the_driver_s_alternative_gpt_sector_finds_a_backup_away_from_the_end)
{
    made m = sfdisk_image(8192, gpt_script);
    bytes img = m.img;
    img[512 + 16] ^= 0xff; // the primary header's CRC
    // parts is the number of partitions the scan should find; the primary is unusable in every
    // case, so the partitions can come only from the backup.
    struct alt_case {
        const char *what;
        bool slot;
        int answer;
        size_t parts;
    } cases[] = {
        {"no slot", false, 0, 0},
        {"the driver's sector", true, 0, 2},
        {"the driver refuses", true, -ENODEV, 0},
    };
    run([&] {
        for (const alt_case &c : cases) {
            SCOPED_TRACE(c.what);
            // disk_with cannot be used here: the callback has to be put into the disk's operations
            // after create_disk and before add, which does the scan.
            memdisk::disk_config cfg;
            cfg.name = "tdisk";
            // Twice the size of the image, so the last sector is 16383 while the backup header
            // sits at 8191.
            cfg.nr_sectors = 16384;
            cfg.add = false;
            memdisk::memdisk *md = memdisk::create_disk(cfg);
            ASSERT_NE(md, nullptr);
            memdisk::write_bytes(md, 0, img.data(), img.size());
            if (c.slot)
                md->fops.alternative_gpt_sector = test_alternative_gpt_sector;
            // The last sector of the 8192-sector image, where sfdisk put the backup header. The
            // callback stores it even when it answers with an error, so the refusing case shows
            // that the answer is obeyed.
            alternative_sector = 8191;
            alternative_answer = c.answer;
            force_gpt = true;
            test_log::clear();
            EXPECT_EQ(memdisk::add(md), 0);
            force_gpt = false;
            auto parts = parts_of(md->gd);
            EXPECT_EQ(parts.size(), c.parts) << test_log::plain();
            if (c.parts) {
                EXPECT_TRUE(logged("Primary GPT is invalid, using alternate GPT.\n")) << test_log::plain();
                EXPECT_EQ(parts[2].start, m.parts[1].start);
                EXPECT_EQ(parts[2].volname, "root fs");
            }
            memdisk::destroy_disk(md);
        }
    });
}

// An AIX disk: its label at the start, no partition type another system uses and "_LVM" in
// sector 7 is a recognised disk whose entries are not partitions; without the label or "_LVM",
// or with an entry of the native file-system type (0x83) or of swap (0x82), the sector is an
// ordinary MS-DOS table.
TEST(partitions, an_aix_label_with_its_lvm_sector_is_a_disk_without_partitions)
{
    // The first case has all that is required; each later one changes a single condition and must
    // then give one ordinary partition.
    struct aix_case {
        const char *what;
        bool label, lvm;
        u8 type;
        size_t parts;
    } cases[] = {
        {"label and _LVM, an entry of a type no other system uses", true, true, 0x07, 0},
        {"no label", false, true, 0x07, 1},
        {"no _LVM", true, false, 0x07, 1},
        {"a native file-system entry (0x83)", true, true, 0x83, 1},
        {"a swap entry (0x82)", true, true, 0x82, 1},
    };
    run([&] {
        for (const aix_case &c : cases) {
            SCOPED_TRACE(c.what);
            bytes img(8192 * 512, 0);
            const u8 label[4] = {0xc9, 0xc2, 0xd4, 0xc1};
            if (c.label)
                std::memcpy(img.data(), label, 4);
            // The table starts at byte 446: type at +4, start at +8 and count at +12 of the first
            // entry. The extent 2048 to 4095 fits on the disk, so a missing partition cannot be
            // put down to its position.
            img[446 + 4] = c.type;
            put_le32(img, 446 + 8, 2048);
            put_le32(img, 446 + 12, 2048);
            // The signature is present in every case, so the sector can be read as an MS-DOS table
            // whenever it is not taken for AIX.
            img[510] = 0x55;
            img[511] = 0xaa;
            if (c.lvm)
                std::memcpy(img.data() + 7 * 512, "_LVM", 4);
            test_log::clear();
            memdisk::memdisk *md = disk_with(img);
            EXPECT_EQ(parts_of(md->gd).size(), c.parts) << test_log::plain();
            memdisk::destroy_disk(md);
        }
    });
}

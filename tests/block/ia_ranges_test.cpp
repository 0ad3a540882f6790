// Independent access ranges: validated and sorted into place, shown under the queue directory,
// refused with their warnings when they leave holes or miss the capacity, kept when set again
// unchanged, and made with the queue's registration when set before it.
#include <string>
#include <vector>

#include <tests/shared/printk_capture.h>
#include <vorel/blk-ia-ranges.h>

#include "block_env.h"

using namespace vorel;

namespace {

// Gives disks of 2048 sectors several sets of access ranges and checks what becomes of them
// through the disk's ia_ranges pointer, the sysfs files and the log. ranges() builds a set and
// disk_set_independent_access_ranges takes it over, so the test frees none of them itself. A good
// set has to start at sector 0, join up without gaps or overlaps and add up to the capacity. The
// last part sets ranges on a disk that is not yet registered.
constexpr u64 SECTORS = 2048;

// Copies the pairs of first sector and length in the order given, leaving any sorting to the set
// call. If the allocation fails the loop is skipped and nullptr is returned.
blk_independent_access_ranges *ranges(gendisk *disk, std::vector<std::pair<unsigned long long, unsigned long long>> r)
{
    blk_independent_access_ranges *iars = disk_alloc_independent_access_ranges(disk, int(r.size()));
    for (size_t i = 0; iars && i < r.size(); i++) {
        iars->ia_range[i].sector = r[i].first;
        iars->ia_range[i].nr_sectors = r[i].second;
    }
    return iars;
}

std::string dir(const char *disk) { return std::string("block/") + disk + "/queue/independent_access_ranges/"; }

} // namespace

TEST(ia_ranges, ranges_are_sorted_into_directories_and_bad_sets_are_refused)
{
    block_test::run([] {
        memdisk::disk_config c;
        c.name = "iadisk";
        c.nr_sectors = SECTORS;
        memdisk::memdisk *md = memdisk::create_disk(c);
        ASSERT_NE(md, nullptr);
        gendisk *disk = md->gd;
        const std::string d = dir("iadisk");
        // A failed read returns text beginning with "<error", and rfind with position 0 matches
        // only at the start of the string; this shows that no range directory exists yet.
        EXPECT_EQ(block_test::sysfs_read(d + "0/sector").rfind("<error", 0), 0u);

        // Passed in reverse order: the range from 1000 (1048 sectors) comes first, yet directory 0
        // must show sector 0.
        disk_set_independent_access_ranges(disk, ranges(disk, {{1000, SECTORS - 1000}, {0, 1000}}));
        ASSERT_NE(disk->ia_ranges, nullptr);
        EXPECT_EQ(block_test::sysfs_read(d + "0/sector"), "0\n");
        EXPECT_EQ(block_test::sysfs_read(d + "0/nr_sectors"), "1000\n");
        EXPECT_EQ(block_test::sysfs_read(d + "1/sector"), "1000\n");
        EXPECT_EQ(block_test::sysfs_read(d + "1/nr_sectors"), std::to_string(SECTORS - 1000) + "\n");
        EXPECT_EQ(block_test::sysfs_read(d + "2/sector").rfind("<error", 0), 0u);

        // The same set again keeps the first record.
        blk_independent_access_ranges *first = disk->ia_ranges;
        // The order differs from the first call, but once sorted the ranges are equal, so the
        // pointer must not change.
        disk_set_independent_access_ranges(disk, ranges(disk, {{0, 1000}, {1000, SECTORS - 1000}}));
        EXPECT_EQ(disk->ia_ranges, first);
        EXPECT_EQ(block_test::sysfs_read(d + "1/sector"), "1000\n");

        // In the hole the first range ends at 1000 and the next starts at 1100; the overlap starts
        // at 900. The last two sets join up but total 1500 and 3048 sectors instead of 2048.
        struct row {
            const char *name;
            std::vector<std::pair<unsigned long long, unsigned long long>> r;
            const char *warning;
        } bad[] = {
            {"a hole", {{0, 1000}, {1100, SECTORS - 1100}}, "Invalid non-contiguous independent access ranges"},
            {"overlapping", {{0, 1000}, {900, SECTORS - 900}}, "Invalid non-contiguous independent access ranges"},
            {"not from 0", {{10, SECTORS - 10}}, "Invalid non-contiguous independent access ranges"},
            {"a short sum", {{0, 1000}, {1000, 500}}, "Independent access ranges do not match disk capacity"},
            {"past the capacity", {{0, 1000}, {1000, SECTORS}}, "Independent access ranges do not match disk capacity"},
        };
        for (const row &r : bad) {
            // A valid range goes in first, so the null pointer checked below shows that the
            // refused set also removed the earlier one.
            disk_set_independent_access_ranges(disk, ranges(disk, {{0, SECTORS}}));
            ASSERT_NE(disk->ia_ranges, nullptr) << r.name;
            EXPECT_EQ(block_test::sysfs_read(d + "0/nr_sectors"), std::to_string(SECTORS) + "\n") << r.name;
            // Emptied for each row, since several rows share a warning text and an earlier one
            // would otherwise satisfy the search.
            test_log::clear();
            disk_set_independent_access_ranges(disk, ranges(disk, r.r));
            EXPECT_NE(test_log::plain().find(r.warning), std::string::npos) << r.name << ": " << test_log::plain();
            // The disk is left without ranges.
            EXPECT_EQ(disk->ia_ranges, nullptr) << r.name;
            EXPECT_EQ(block_test::sysfs_read(d + "0/sector").rfind("<error", 0), 0u) << r.name;
        }
        // An overflowing count is refused.
        EXPECT_EQ(disk_alloc_independent_access_ranges(disk, 0x7fffffff), nullptr);
        disk_set_independent_access_ranges(disk, nullptr);
        EXPECT_EQ(disk->ia_ranges, nullptr);
        memdisk::destroy_disk(md);

        // Ranges set before the disk is registered appear with its queue directory and go with it.
        c.name = "iadisk1";
        // Leaves the disk unregistered until memdisk::add, so the ranges are stored before there
        // is a queue directory to show them in.
        c.add = false;
        md = memdisk::create_disk(c);
        ASSERT_NE(md, nullptr);
        disk_set_independent_access_ranges(md->gd, ranges(md->gd, {{0, 48}, {48, SECTORS - 48}}));
        ASSERT_NE(md->gd->ia_ranges, nullptr);
        ASSERT_EQ(memdisk::add(md), 0);
        EXPECT_EQ(block_test::sysfs_read(dir("iadisk1") + "1/sector"), "48\n");
        memdisk::destroy_disk(md);
        EXPECT_EQ(block_test::sysfs_read(dir("iadisk1") + "1/sector").rfind("<error", 0), 0u);
    });
}

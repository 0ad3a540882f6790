// Malformed partition tables through the disk's rescan: an MS-DOS table with an extended chain,
// a GPT (primary and backup headers and their entry arrays, the CRCs recomputed for most
// cases so the fields are used) and an Apple map, made by the host's sfdisk and python3, edited
// by a seeded mutator at the table fields with boundary values, on disks of the image's size
// or cut short, and with 512- and 4096-byte sectors.  Every rescan gives 0 or an error,
// partitions inside the disk, no warning and no report.  The mutations that found faults are
// kept in a table by seed and case.
#include <gtest/gtest.h>

#include <string>

#include <tests/shared/mutate.h>
#include <tests/shared/printk_capture.h>
#include <vorel/err.h>

#include "../../block/partitions/check.h"
#include "block_env.h"
#include "part_images.h"

using namespace vorel;
using namespace part_images;

namespace part_fuzz {

memdisk::memdisk *make_disk(const bytes &img, u64 sectors, unsigned lbs)
{
    memdisk::disk_config c;
    c.name = "fzdisk";
    c.nr_sectors = sectors;
    c.logical_block_size = lbs;
    c.add = false;
    memdisk::memdisk *md = memdisk::create_disk(c);
    size_t n = img.size() < sectors * 512 ? img.size() : size_t(sectors * 512);
    memdisk::write_bytes(md, 0, img.data(), n);
    EXPECT_EQ(memdisk::add(md), 0);
    return md;
}

int rescan(gendisk *disk)
{
    mutex_lock(&disk->open_mutex);
    int r = bdev_disk_changed(disk, false);
    mutex_unlock(&disk->open_mutex);
    return r;
}

// The partitions: each inside the disk; their count.
unsigned check_inside(gendisk *disk, const std::string &what)
{
    u64 cap = get_capacity(disk);
    unsigned n = 0;
    unsigned long idx = 1;
    block_device *p;
    while ((p = static_cast<block_device *>(xa_find(&disk->part_tbl, &idx, ~0ul, XA_PRESENT)))) {
        EXPECT_LT(p->bd_start_sect, cap) << what << " p" << bdev_partno(p);
        EXPECT_LE(bdev_nr_sectors(p), cap - p->bd_start_sect) << what << " p" << bdev_partno(p);
        n++;
        idx++;
    }
    return n;
}

struct base {
    const char *name;
    bytes img;
    std::vector<mutate::region> fields;
    std::vector<uint64_t> gpt_headers; // header blocks whose CRCs a case may recompute (in the lbs's units)
    unsigned lbs = 512;
};

uint32_t case_seed(uint32_t seed, unsigned k) { return seed ^ (k * 0x9e3779b9u); }

// Recomputes a GPT header's CRCs on a disk of block size lbs (the header's array and sizes as
// they now stand).
void gpt_fix_lbs(bytes &img, uint64_t lba, unsigned lbs)
{
    size_t h = size_t(lba * lbs);
    if (h + 512 > img.size())
        return;
    uint64_t array = le64(img, h + 72) * lbs;
    uint64_t len = uint64_t(le32(img, h + 80)) * le32(img, h + 84);
    if (array < img.size() && len <= img.size() - array)
        put_le32(img, h + 88, crc32(img.data() + array, size_t(len)));
    uint32_t hsize = le32(img, h + 12);
    if (hsize > 512 || hsize < 92)
        hsize = 92;
    put_le32(img, h + 16, 0);
    put_le32(img, h + 16, crc32(img.data() + h, hsize));
}

void run_case(const base &b, memdisk::memdisk **md, u64 *sectors, uint32_t seed, unsigned k)
{
    mutate::mutator m(case_seed(seed, k));
    bytes img = b.img;
    std::string what = m.edits(img, b.fields, 5);
    for (uint64_t h : b.gpt_headers)
        if (m.below(4) != 0)
            gpt_fix_lbs(img, h, b.lbs);
    // One case in six on a disk cut short (the tables may reach past its end).
    u64 full = b.img.size() / 512;
    u64 want = full;
    if (m.below(6) == 0) {
        unsigned step = b.lbs / 512;
        want = (u64(m.below(uint32_t(full))) + step) / step * step;
        what += "; disk of " + std::to_string(want) + " sectors";
    }
    force_gpt = m.below(3) == 0;
    if (force_gpt)
        what += "; gpt forced";
    if (getenv("VOREL_FUZZ_VERBOSE"))
        fprintf(stderr, "%s case %u: %s\n", b.name, k, what.c_str());
    SCOPED_TRACE(std::string(b.name) + " case " + std::to_string(k) + " of seed " + std::to_string(seed) + ": " + what);
    if (!*md || *sectors != want) {
        if (*md)
            memdisk::destroy_disk(*md);
        *md = make_disk(img, want, b.lbs);
        *sectors = want;
    }
    memdisk::write_bytes(*md, 0, img.data(), size_t(want * 512 < img.size() ? want * 512 : img.size()));
    size_t reports = test_log::unexpected_reports().size();
    test_log::clear();
    int r = rescan((*md)->gd);
    EXPECT_TRUE(r == 0 || r == -EIO) << r;
    check_inside((*md)->gd, what);
    EXPECT_TRUE(test_log::warnings().empty()) << test_log::plain();
    EXPECT_EQ(test_log::unexpected_reports().size(), reports) << test_log::plain();
    force_gpt = false;
}

void run_cases(const base &b, uint32_t seed, unsigned count)
{
    block_test::run([&] {
        memdisk::memdisk *md = nullptr;
        u64 sectors = 0;
        {
            // The unmutated table gives its partitions.
            memdisk::memdisk *whole = make_disk(b.img, b.img.size() / 512, b.lbs);
            EXPECT_EQ(rescan(whole->gd), 0);
            EXPECT_GE(check_inside(whole->gd, "unmutated"), 3u) << b.name;
            memdisk::destroy_disk(whole);
        }
        for (unsigned k = 0; k < count; k++)
            run_case(b, &md, &sectors, seed, k);
        if (md)
            memdisk::destroy_disk(md);
    });
}

const char *const mbr_script = "label: dos\nsize=1MiB, type=83\nsize=1MiB, type=7\ntype=5\n"
                               "size=1MiB\nsize=1MiB, type=82\nsize=1MiB\n";
const char *const gpt_script = "label: gpt\nsize=1MiB, name=\"boot\"\nsize=2MiB, name=\"root fs\"\nsize=1MiB\n";

// The table fields of the MS-DOS image: the four entries and signature of the first sector and
// of every sector the extended chain links.
base mbr_base()
{
    base b;
    b.name = "msdos";
    b.img = sfdisk_image(32768, mbr_script).img;
    std::vector<uint64_t> table_sectors = {0};
    // The chain: follow each link entry (the second entry of a chain sector) from the container.
    uint64_t ext = 0;
    for (int i = 0; i < 4; i++) {
        size_t e = 0x1be + 16 * size_t(i);
        if (b.img[e + 4] == 5)
            ext = le32(b.img, e + 8);
    }
    for (uint64_t s = ext; s && s * 512 < b.img.size() && table_sectors.size() < 10;) {
        table_sectors.push_back(s);
        uint32_t next = le32(b.img, size_t(s * 512 + 0x1ce + 8));
        s = next ? ext + next : 0;
    }
    EXPECT_GE(table_sectors.size(), 4u);
    for (uint64_t s : table_sectors)
        b.fields.push_back({size_t(s * 512 + 0x1be), 66});
    return b;
}

// The GPT image: the protective entry, both headers and the first entries of both arrays.
base gpt_base(unsigned lbs)
{
    base b;
    b.name = lbs == 512 ? "gpt" : "gpt-4k";
    b.lbs = lbs;
    b.img = sfdisk_image(16384, gpt_script).img;
    if (lbs != 512) {
        // The same table laid out for larger blocks (the host's sfdisk writes 512-byte ones):
        // the header in block 1, the entries from block 2, the backup entries and header at the
        // end, every partition's blocks in the new unit.
        bytes src = b.img;
        unsigned f = lbs / 512;
        uint64_t blocks = src.size() / lbs, entries_len = uint64_t(le32(src, 512 + 80)) * le32(src, 512 + 84);
        uint64_t entry_blocks = (entries_len + lbs - 1) / lbs;
        b.img.assign(src.size(), 0);
        std::copy(src.begin(), src.begin() + 512, b.img.begin());
        bytes entries(src.begin() + 1024, src.begin() + 1024 + long(entries_len));
        for (size_t e = 0; e + 128 <= entries.size(); e += 128)
            if (le64(entries, e + 32) || le64(entries, e + 40)) {
                put_le64(entries, e + 32, le64(entries, e + 32) / f);
                put_le64(entries, e + 40, (le64(entries, e + 40) + 1) / f - 1);
            }
        auto header = [&](uint64_t at, uint64_t alt, uint64_t array) {
            size_t h = size_t(at * lbs);
            std::copy(src.begin() + 512, src.begin() + 512 + 92, b.img.begin() + long(h));
            put_le64(b.img, h + 24, at);
            put_le64(b.img, h + 32, alt);
            put_le64(b.img, h + 40, 2 + entry_blocks);
            put_le64(b.img, h + 48, blocks - 2 - entry_blocks);
            put_le64(b.img, h + 72, array);
            std::copy(entries.begin(), entries.end(), b.img.begin() + long(array * lbs));
        };
        header(1, blocks - 1, 2);
        header(blocks - 1, 1, blocks - 1 - entry_blocks);
        gpt_fix_lbs(b.img, 1, lbs);
        gpt_fix_lbs(b.img, blocks - 1, lbs);
    }
    uint64_t last = b.img.size() / lbs - 1;
    uint64_t backup = le64(b.img, lbs + 32);
    EXPECT_EQ(backup, last);
    b.fields.push_back({0x1be, 66});
    b.fields.push_back({lbs, 92});
    b.fields.push_back({lbs, 92});
    b.fields.push_back({size_t(le64(b.img, lbs + 72) * lbs), 3 * 128});
    b.fields.push_back({size_t(last * lbs), 92});
    b.fields.push_back({size_t(le64(b.img, last * lbs + 72) * lbs), 3 * 128});
    b.gpt_headers = {1, last};
    return b;
}

base mac_base()
{
    base b;
    b.name = "mac";
    b.img = mac_image(8192, 512, {{1, 63, "Apple_partition_map"}, {64, 1000, "Apple_HFS"}, {1064, 2000, "Apple_UNIX_SVR2"}});
    b.fields = {{0, 16}, {512, 96}, {1024, 96}, {1536, 96}};
    return b;
}

TEST(partitions_fuzz, mutated_msdos_tables_and_extended_chains_stay_inside_the_disk)
{
    run_cases(mbr_base(), 0x6d736473u, 400);
}

TEST(partitions_fuzz, mutated_gpt_headers_and_entries_stay_inside_the_disk)
{
    run_cases(gpt_base(512), 0x47505431u, 400);
}

TEST(partitions_fuzz, mutated_gpt_on_4096_byte_sectors_stays_inside_the_disk)
{
    run_cases(gpt_base(4096), 0x47505434u, 300);
}

TEST(partitions_fuzz, mutated_mac_maps_stay_inside_the_disk)
{
    run_cases(mac_base(), 0x4d616331u, 300);
}

} // namespace part_fuzz

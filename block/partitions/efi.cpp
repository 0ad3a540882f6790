// The EFI GUID partition table: the protective MBR, the primary header at LBA 1 and its backup,
// each checked (signature, sizes, CRC32s, its own LBA, the usable range, the entry array), and
// the entries read into slots with their unique GUIDs and names.  Every field is read as
// little-endian bytes; nothing is ever written.
#include "check.h"

#include <vorel/crc.h>
#include <vorel/ctype.h>
#include <vorel/byteorder.h>
#include <vorel/init.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

// Lets find_valid_gpt skip the protective MBR and look for a backup header without a valid primary
// one.
bool force_gpt;

static int force_gpt_fn(char *)
{
    force_gpt = true;
    // A __setup handler returns 1 to say that the option was handled.
    return 1;
}
__setup("gpt", force_gpt_fn);

namespace {

// Header fields, by byte offset.
constexpr size_t GPT_SIGNATURE = 0, GPT_HEADER_SIZE = 12, GPT_HEADER_CRC32 = 16, GPT_MY_LBA = 24,
                 GPT_ALTERNATE_LBA = 32, GPT_FIRST_USABLE_LBA = 40, GPT_LAST_USABLE_LBA = 48, GPT_DISK_GUID = 56,
                 GPT_PARTITION_ENTRY_LBA = 72, GPT_NUM_PARTITION_ENTRIES = 80, GPT_SIZEOF_PARTITION_ENTRY = 84,
                 GPT_PARTITION_ENTRY_ARRAY_CRC32 = 88, GPT_HEADER_MIN_SIZE = 92;
// Entry fields.
constexpr size_t PTE_TYPE_GUID = 0, PTE_UNIQUE_GUID = 16, PTE_STARTING_LBA = 32, PTE_ENDING_LBA = 40,
                 PTE_NAME = 56, PTE_SIZE = 128, PTE_NAME_UNITS = 36;
// Caps what a header can make the kernel allocate: 4 MiB is 32768 entries of 128 bytes.
constexpr u64 GPT_MAX_ENTRY_ARRAY = 4u << 20;
constexpr u8 GPT_SIG[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
// A19D880F-05FC-4D3B-A006-743F0F84911E as stored: the first three groups little-endian.
constexpr u8 PARTITION_RAID_GUID[16] = {0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
                                              0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e};
// MBR layout.
constexpr size_t MBR_PART_TABLE = 0x1be, MBR_SIGNATURE = 510, MBR_ENTRY = 16, MBR_TYPE = 4, MBR_START = 8;
constexpr u8 EFI_PMBR_OSTYPE_EFI_GPT = 0xee;

u32 lbs(gendisk *disk) { return disk->queue->limits.logical_block_size; }

// Capacity counts 512-byte sectors, LBAs count logical blocks: 8000 sectors with 4096-byte blocks
// are 1000 blocks, so the last LBA is 999. A capacity of 0 would wrap, but bdev_disk_changed does
// not scan such a disk.
u64 last_lba(gendisk *disk) { return (get_capacity(disk) << 9) / lbs(disk) - 1; }

// The fields are read through byte offsets into raw buffers, so neither alignment nor the byte
// order of the CPU may be assumed.
u32 le32_at(const u8 *p, size_t off) { return get_unaligned_le32(p + off); }
u64 le64_at(const u8 *p, size_t off) { return get_unaligned_le64(p + off); }

// GPT uses the usual CRC32, starting from all ones and inverted at the end; crc32_le does neither
// by itself.
u32 efi_crc32(const u8 *p, size_t len) { return crc32_le(~0u, p, len) ^ ~0u; }

// Copies count bytes from logical block lba on, sector by sector, stopping at a sector that
// cannot be read: the bytes copied.
size_t read_lba(parsed_partitions *state, u64 lba, u8 *buffer, size_t count)
{
    gendisk *disk = state->disk;
    // An LBA past the end is turned away before read_part_sector, so access_beyond_eod stays
    // clear. A range that starts on the disk but runs past its end does set it.
    if (!buffer || lba > last_lba(disk))
        return 0;
    // Logical blocks become 512-byte sectors: with 4096-byte blocks, LBA 1 is sector 8.
    u64 n = lba * (lbs(disk) / 512);
    size_t total = 0;
    while (count) {
        Sector sect;
        const u8 *data = static_cast<const u8 *>(read_part_sector(state, n++, &sect));
        if (!data)
            break;
        // The last piece may be shorter than a sector, so the buffer needs just count bytes. A
        // total below count tells the caller that the read was cut short.
        size_t copied = count < 512 ? count : 512;
        memcpy(buffer, data, copied);
        put_dev_sector(sect);
        buffer += copied;
        total += copied;
        count -= copied;
    }
    return total;
}

// Sector 0 has the MBR signature and a record of type 0xEE starting at LBA 1; the MBR is hybrid
// when other types are recorded too, and both are taken.
bool is_pmbr_valid(const u8 *mbr)
{
    if (mbr[MBR_SIGNATURE] != 0x55 || mbr[MBR_SIGNATURE + 1] != 0xaa)
        return false;
    for (int i = 0; i < 4; i++) {
        const u8 *rec = mbr + MBR_PART_TABLE + MBR_ENTRY * size_t(i);
        // Type and start must match in the same record, but it may be any of the four.
        if (rec[MBR_TYPE] == EFI_PMBR_OSTYPE_EFI_GPT && le32_at(rec, MBR_START) == 1)
            return true;
    }
    return false;
}

// One header, checked, with its entry array: true and both buffers kept for the caller.
bool is_gpt_valid(parsed_partitions *state, u64 lba, u8 **gptp, u8 **ptesp)
{
    gendisk *disk = state->disk;
    u32 bsize = lbs(disk);
    // One whole logical block, so that a header size of up to bsize can be checksummed inside the
    // buffer.
    u8 *gpt = static_cast<u8 *>(kmalloc(bsize, GFP_KERNEL));
    u8 *ptes = nullptr;
    if (!gpt)
        return false;
    if (read_lba(state, lba, gpt, bsize) < bsize)
        goto fail;
    if (memcmp(gpt + GPT_SIGNATURE, GPT_SIG, sizeof(GPT_SIG)))
        goto fail;
    {
        // The size is tested before it is used as the CRC length: above bsize the sum would run
        // past the buffer, and below 92 it would not cover the last field read here. The braces
        // keep these variables out of the way of goto fail, which may not jump over an
        // initialisation into its scope.
        u32 hsize = le32_at(gpt, GPT_HEADER_SIZE);
        if (hsize > bsize || hsize < GPT_HEADER_MIN_SIZE)
            goto fail;
        u32 origcrc = le32_at(gpt, GPT_HEADER_CRC32);
        // The checksum was made with its own field set to zero, so the field is cleared for the
        // sum and then put back.
        put_unaligned_le32(0, gpt + GPT_HEADER_CRC32);
        u32 crc = efi_crc32(gpt, hsize);
        put_unaligned_le32(origcrc, gpt + GPT_HEADER_CRC32);
        if (crc != origcrc)
            goto fail;
    }
    // A header states where it lies. A copy found at another LBA is refused even if its checksum
    // is right.
    if (le64_at(gpt, GPT_MY_LBA) != lba)
        goto fail;
    {
        u64 lastlba = last_lba(disk), first = le64_at(gpt, GPT_FIRST_USABLE_LBA), last = le64_at(gpt, GPT_LAST_USABLE_LBA);
        if (first > lastlba || last > lastlba || last < first)
            goto fail;
    }
    if (le32_at(gpt, GPT_SIZEOF_PARTITION_ENTRY) != PTE_SIZE)
        goto fail;
    {
        // Widened to 64 bits first, because a 32-bit count times 128 can wrap. 128 entries give
        // 16384 bytes; a count of 0 is refused.
        u64 size = u64(le32_at(gpt, GPT_NUM_PARTITION_ENTRIES)) * PTE_SIZE;
        if (size > GPT_MAX_ENTRY_ARRAY || !size)
            goto fail;
        ptes = static_cast<u8 *>(kvmalloc(size_t(size), GFP_KERNEL | __GFP_ZERO));
        if (!ptes)
            goto fail;
        // The array has a checksum of its own, apart from the header's, so it must be read in full
        // before it can be judged.
        if (read_lba(state, le64_at(gpt, GPT_PARTITION_ENTRY_LBA), ptes, size_t(size)) < size)
            goto fail;
        if (efi_crc32(ptes, size_t(size)) != le32_at(gpt, GPT_PARTITION_ENTRY_ARRAY_CRC32))
            goto fail;
    }
    *gptp = gpt;
    *ptesp = ptes;
    return true;
// Both frees accept NULL, so one label serves each stage. *gptp and *ptesp are left unwritten, so
// the caller's pointers keep their NULL.
fail:
    kvfree(ptes);
    kfree(gpt);
    return false;
}

void warn_values(u64 a, u64 b) { pr_warn("GPT:%lld != %lld\n", (long long)a, (long long)b); }

// Warns about every difference between the two valid headers.
void compare_gpts(const u8 *pgpt, const u8 *agpt, u64 lastlba)
{
    // Decides only whether the closing hint is printed. Nothing is returned, so differences never
    // stop the scan.
    bool error_found = false;
    // Each header names its own place and its twin's, so they are compared crosswise. With a last
    // LBA of 999, the primary normally has 1 and 999, the backup 999 and 1.
    if (le64_at(pgpt, GPT_MY_LBA) != le64_at(agpt, GPT_ALTERNATE_LBA)) {
        pr_warn("GPT:Primary header LBA != Alt. header alternate_lba\n");
        warn_values(le64_at(pgpt, GPT_MY_LBA), le64_at(agpt, GPT_ALTERNATE_LBA));
        error_found = true;
    }
    if (le64_at(pgpt, GPT_ALTERNATE_LBA) != le64_at(agpt, GPT_MY_LBA)) {
        pr_warn("GPT:Primary header alternate_lba != Alt. header my_lba\n");
        warn_values(le64_at(pgpt, GPT_ALTERNATE_LBA), le64_at(agpt, GPT_MY_LBA));
        error_found = true;
    }
    // From here to the array checksum, the fields should be the same in both headers.
    if (le64_at(pgpt, GPT_FIRST_USABLE_LBA) != le64_at(agpt, GPT_FIRST_USABLE_LBA)) {
        pr_warn("GPT:first_usable_lbas don't match.\n");
        warn_values(le64_at(pgpt, GPT_FIRST_USABLE_LBA), le64_at(agpt, GPT_FIRST_USABLE_LBA));
        error_found = true;
    }
    if (le64_at(pgpt, GPT_LAST_USABLE_LBA) != le64_at(agpt, GPT_LAST_USABLE_LBA)) {
        pr_warn("GPT:last_usable_lbas don't match.\n");
        warn_values(le64_at(pgpt, GPT_LAST_USABLE_LBA), le64_at(agpt, GPT_LAST_USABLE_LBA));
        error_found = true;
    }
    if (memcmp(pgpt + GPT_DISK_GUID, agpt + GPT_DISK_GUID, 16)) {
        pr_warn("GPT:disk_guids don't match.\n");
        error_found = true;
    }
    if (le32_at(pgpt, GPT_NUM_PARTITION_ENTRIES) != le32_at(agpt, GPT_NUM_PARTITION_ENTRIES)) {
        pr_warn("GPT:num_partition_entries don't match: 0x%x != 0x%x\n", le32_at(pgpt, GPT_NUM_PARTITION_ENTRIES),
                le32_at(agpt, GPT_NUM_PARTITION_ENTRIES));
        error_found = true;
    }
    if (le32_at(pgpt, GPT_SIZEOF_PARTITION_ENTRY) != le32_at(agpt, GPT_SIZEOF_PARTITION_ENTRY)) {
        pr_warn("GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
                le32_at(pgpt, GPT_SIZEOF_PARTITION_ENTRY), le32_at(agpt, GPT_SIZEOF_PARTITION_ENTRY));
        error_found = true;
    }
    if (le32_at(pgpt, GPT_PARTITION_ENTRY_ARRAY_CRC32) != le32_at(agpt, GPT_PARTITION_ENTRY_ARRAY_CRC32)) {
        pr_warn("GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
                le32_at(pgpt, GPT_PARTITION_ENTRY_ARRAY_CRC32), le32_at(agpt, GPT_PARTITION_ENTRY_ARRAY_CRC32));
        error_found = true;
    }
    // A disk that grew after it was partitioned shows up here: the backup is still at 999 while
    // lastlba is now 1999.
    if (le64_at(pgpt, GPT_ALTERNATE_LBA) != lastlba) {
        pr_warn("GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
        warn_values(le64_at(pgpt, GPT_ALTERNATE_LBA), lastlba);
        error_found = true;
    }
    if (le64_at(agpt, GPT_MY_LBA) != lastlba) {
        pr_warn("GPT:Alternate GPT header not at the end of the disk.\n");
        warn_values(le64_at(agpt, GPT_MY_LBA), lastlba);
        error_found = true;
    }
    if (error_found)
        pr_warn("GPT: Use GNU Parted to correct GPT errors.\n");
}

// The header and entries to use: true with both buffers, or false (not a GPT disk).
bool find_valid_gpt(parsed_partitions *state, u8 **gpt, u8 **ptes)
{
    gendisk *disk = state->disk;
    u64 lastlba = last_lba(disk);
    u8 *pgpt = nullptr, *agpt = nullptr, *pptes = nullptr, *aptes = nullptr;
    bool good_pgpt = false, good_agpt = false;
    // Without the "gpt" option a disk must have a protective MBR, or it is left to the other
    // readers.
    if (!force_gpt) {
        u8 *mbr = static_cast<u8 *>(kzalloc(512, GFP_KERNEL));
        if (!mbr)
            return false;
        bool good_pmbr = read_lba(state, 0, mbr, 512) == 512 && is_pmbr_valid(mbr);
        kfree(mbr);
        if (!good_pmbr)
            return false;
    }
    good_pgpt = is_gpt_valid(state, 1, &pgpt, &pptes);
    // The backup's place is taken from the primary, which can be trusted for that only once it has
    // passed its own checks.
    if (good_pgpt)
        good_agpt = is_gpt_valid(state, le64_at(pgpt, GPT_ALTERNATE_LBA), &agpt, &aptes);
    // Without the option, a bad primary ends the search. With it, the last LBA is tried, also when
    // the primary is good but points to a bad backup.
    if (!good_agpt && force_gpt)
        good_agpt = is_gpt_valid(state, lastlba, &agpt, &aptes);
    if (!good_agpt && force_gpt && disk->fops->alternative_gpt_sector) {
        u64 agpt_sector;
        // The hook returns 0 when it has filled in agpt_sector; on any other value the variable is
        // not read.
        if (!disk->fops->alternative_gpt_sector(disk, &agpt_sector))
            good_agpt = is_gpt_valid(state, agpt_sector, &agpt, &aptes);
    }
    if (!good_pgpt && !good_agpt)
        return false;
    if (good_pgpt && good_agpt)
        compare_gpts(pgpt, agpt, lastlba);
    // The primary wins whenever it is valid. The chosen pair of buffers passes to the caller, and
    // the backup's are freed here; they are NULL if no backup was valid.
    if (good_pgpt) {
        *gpt = pgpt;
        *ptes = pptes;
        kfree(agpt);
        kvfree(aptes);
        if (!good_agpt)
            pr_warn("Alternate GPT is invalid, using primary GPT.\n");
        return true;
    }
    *gpt = agpt;
    *ptes = aptes;
    pr_warn("Primary GPT is invalid, using alternate GPT.\n");
    return true;
}

// An entry describes a partition: a type, and a start and end inside the disk, the end not
// before the start (else its size would wrap).
bool is_pte_valid(const u8 *pte, u64 lastlba)
{
    static constexpr u8 unused[16] = {};
    u64 start = le64_at(pte, PTE_STARTING_LBA), end = le64_at(pte, PTE_ENDING_LBA);
    // memcmp gives non-zero when the type differs from the all-zero GUID that marks an unused
    // entry. Both ends are inclusive, so start equal to end is a partition of one block.
    return memcmp(pte + PTE_TYPE_GUID, unused, 16) && start <= lastlba && end <= lastlba && end >= start;
}

} // namespace

// Returns 1 once a valid GPT is found, even if no entry in it is used, so the later readers do not
// run on that disk. Otherwise it returns 0.
int efi_partition(parsed_partitions *state)
{
    gendisk *disk = state->disk;
    u8 *gpt = nullptr, *ptes = nullptr;
    if (!find_valid_gpt(state, &gpt, &ptes))
        return 0;
    u64 ssz = lbs(disk) / 512, lastlba = last_lba(disk);
    u32 entries = le32_at(gpt, GPT_NUM_PARTITION_ENTRIES);
    // With a limit of 256, i stops at 254 and the highest slot is 255. Entries beyond that are
    // ignored, however many the header announces.
    for (u32 i = 0; i < entries && i < u32(state->limit - 1); i++) {
        const u8 *pte = ptes + size_t(i) * PTE_SIZE;
        if (!is_pte_valid(pte, lastlba))
            continue;
        u64 start = le64_at(pte, PTE_STARTING_LBA), end = le64_at(pte, PTE_ENDING_LBA);
        // The number follows the entry's place in the array, not a running count: if entries 0 and
        // 2 are used, they become partitions 1 and 3.
        int slot = int(i) + 1;
        // The end is inclusive, hence the + 1, and blocks become sectors. With 4096-byte blocks,
        // ssz is 8: LBAs 256 to 511 give start 2048 and size 256 * 8 = 2048.
        put_partition(state, slot, start * ssz, (end - start + 1) * ssz);
        parsed_partition *p = &state->parts[slot];
        if (!memcmp(pte + PTE_TYPE_GUID, PARTITION_RAID_GUID, 16))
            p->flags = ADDPART_FLAG_RAID;
        // %pUl prints the 16 stored bytes as a GUID whose first three groups are little-endian,
        // matching how GPT stores them.
        snprintf(p->info.uuid, sizeof(p->info.uuid), "%pUl", pte + PTE_UNIQUE_GUID);
        for (size_t c = 0; c < PTE_NAME_UNITS; c++) {
            // Each UTF-16 unit is cut to its low seven bits, so the name stays plain ASCII: U+00E9
            // becomes 0x69, "i". Control characters turn into "!", while zero is kept and ends the
            // name early.
            u8 ch = u8(get_unaligned_le16(pte + PTE_NAME + 2 * c) & 0x7f);
            if (ch && !isprint(ch))
                ch = '!';
            p->info.volname[c] = char(ch);
        }
        // A name using all 36 units has no terminator on disk, so one is added; volname must have
        // room for 37 characters.
        p->info.volname[PTE_NAME_UNITS] = 0;
        p->has_info = true;
    }
    // find_valid_gpt handed over both buffers, and the slots hold copies, so nothing points into
    // them any more. The array came from kvmalloc and needs kvfree.
    kvfree(ptes);
    kfree(gpt);
    pp_append(state, "\n");
    return 1;
}

} // namespace vorel

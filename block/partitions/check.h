// What the partition-table readers share with the rescan: the record of one scan, its slots,
// reading a sector of the whole disk through its page cache, and the boot log line.
#pragma once

#include <vorel/blkdev.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/types.h>

namespace vorel {

// One slot of a scan: an extent in 512-byte sectors, the ADDPART_FLAG_* flags, and the table's
// information when has_info is set.
struct parsed_partition {
    u64 from;
    u64 size;
    int flags;
    bool has_info;
    partition_meta_info info;
};

constexpr int PARSED_PARTITIONS_LIMIT = 256; // slots 0 to 255; 0 is never used

// One scan of a disk.
struct parsed_partitions {
    gendisk *disk;
    char name[32];            // the disk name, or "p" after a name ending in a digit
    parsed_partition *parts;  // limit entries
    int next;                 // the next slot for logical partitions
    int limit;
    bool access_beyond_eod;   // a sector at or past the capacity was asked for
    char *pp_buf;             // the boot log line, one page
};

// A sector kept in the page cache between read_part_sector and put_dev_sector.
struct Sector {
    folio *v;
};

// The 512 bytes of sector n of the whole disk, or NULL (past the end, or a read error).
void *read_part_sector(parsed_partitions *state, u64 n, Sector *sect);
inline void put_dev_sector(Sector sect)
{
    if (sect.v)
        folio_put(sect.v);
}
// Appends to the boot log line.
__printf(2, 3) void pp_append(parsed_partitions *state, const char *fmt, ...);
// Fills slot n (ignored at or above limit) and names it on the log line.
void put_partition(parsed_partitions *state, int n, u64 from, u64 size);

// The readers, tried in this order: 1 the table was recognised, 0 not this format, -1 a read
// failure.
int efi_partition(parsed_partitions *state);
int msdos_partition(parsed_partitions *state);
int mac_partition(parsed_partitions *state);

} // namespace vorel

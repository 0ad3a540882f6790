// Independent access ranges of a disk (block/blk-ia-ranges.cpp): the contiguous sector ranges
// that separate actuators of one device serve, shown under the queue directory as
// "independent_access_ranges/N/{sector,nr_sectors}".
#pragma once

#include <vorel/kobject.h>
#include <vorel/types.h>

namespace vorel {

struct gendisk;

struct blk_independent_access_range {
    kobject kobj; // directory named by the index
    u64 sector;
    u64 nr_sectors;
};

struct blk_independent_access_ranges {
    kobject kobj; // "independent_access_ranges"; its release frees the whole record
    bool sysfs_registered;
    unsigned int nr_ia_ranges;
    blk_independent_access_range ia_range[];
};

// A zeroed record for nr ranges, or NULL.
blk_independent_access_ranges *disk_alloc_independent_access_ranges(gendisk *disk, int nr);
// Validates the record (sorted into place) and installs it, taking it over; NULL or an
// invalid record leaves the disk without ranges.
void disk_set_independent_access_ranges(gendisk *disk, blk_independent_access_ranges *iars);
// The directories of the installed ranges (with the queue's sysfs_lock held): 0 or the error.
int disk_register_independent_access_ranges(gendisk *disk);
// Removes them and drops the record (with the queue's sysfs_lock held).
void disk_unregister_independent_access_ranges(gendisk *disk);

} // namespace vorel

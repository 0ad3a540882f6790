// The console test image's memory disk (tests/image/disks.cpp): a bio-based disk of 9000
// sectors whose bytes are kept in kernel pages, allocated on first write and zero until then;
// registered under the major given (0 with minors 0: an extended number).
#pragma once

#include <vorel/blkdev.h>

namespace vorel {

constexpr u64 IMGDISK_SECTORS = 9000;

struct imgdisk {
    gendisk *disk;
    page **pages; // one per 4 KiB of the disk, null until written
    unsigned nr_pages;
};

imgdisk *imgdisk_create(const char *name, int major, int minors);
// del_gendisk, put_disk and the pages.
void imgdisk_destroy(imgdisk *d);

} // namespace vorel

// A small bio-based memory disk for the test image's routines: its bytes are kept in kernel
// pages, allocated on first write and zero until then.  A disk is made unregistered, may be
// filled, and is then registered (add_disk scans its partition table).
#pragma once

#include <vorel/blkdev.h>
#include <vorel/mm_types.h>
#include <vorel/mount.h>
#include <vorel/types.h>

namespace vorel {

struct imgdisk {
    gendisk *disk;
    page **pages; // one per 4 KiB of the disk, null until written
    unsigned nr_pages;
};

// A disk of the size with 512-byte blocks, named name, with the major and minors given (0
// and 0: an extended number); not yet registered.  NULL when memory runs out.
imgdisk *imgdisk_alloc(const char *name, int major, int minors, u64 sectors);
// Copies bytes into the disk at a byte offset (before registration); false when memory ran out.
bool imgdisk_write(imgdisk *d, u64 pos, const void *data, size_t len);
// add_disk; on failure the disk is freed.  0 or the error.
int imgdisk_add(imgdisk *d);
// imgdisk_alloc and imgdisk_add: the registered disk, or NULL.
imgdisk *imgdisk_create(const char *name, int major, int minors, u64 sectors);
void imgdisk_destroy(imgdisk *d);

// Brings the block layer up as its initcalls would (the driver core's roots, the class "bdi"
// and the default one, the bio caches, the class "block", /proc/partitions and
// /proc/diskstats) and mounts a proc instance: the mount, or NULL when a step failed.
vfsmount *imgdisk_block_online();

// A sysfs attribute of a block device by its name, without its newline, in a static buffer;
// "(error)" when it cannot be read.
const char *blockdev_attr(const char *dev, const char *name);

// The whole text of a file below the mount (at most 1023 bytes), in a static buffer;
// "(error)" when it cannot be opened.
const char *proc_read(vfsmount *mnt, const char *name);

} // namespace vorel

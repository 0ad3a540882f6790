// memdisk: a disk in a page array for block-layer tests, with a bio-based driver face.  Each
// bio the driver receives is recorded (operation, sector, size, the device it named), its data
// copied from or into the pages, and it completes at once (in order), or waits until the test
// completes the waiting bios in submission order or reversed (deferred, reordered).  A status
// injected for a sector ends the bio that starts there with it instead of moving data.
#pragma once

#include <vector>

#include <vorel/bio.h>
#include <vorel/blkdev.h>

namespace memdisk {

enum class completion { in_order, deferred, reordered };

struct seen_bio {
    vorel::blk_opf_t opf;
    vorel::u64 sector;
    vorel::u32 size;
    vorel::block_device *bdev;
    vorel::u16 flags;
};

struct injected_status {
    vorel::u64 sector;
    vorel::blk_status_t status;
};

struct memdisk {
    vorel::gendisk disk;
    vorel::block_device_operations fops;
    vorel::request_queue *q;
    vorel::block_device *whole;
    std::vector<vorel::block_device *> parts;
    std::vector<vorel::page *> pages;
    completion mode = completion::in_order;
    std::vector<seen_bio> seen;
    bool record = true; // whether seen grows (off for benchmarks)
    std::vector<vorel::bio *> waiting;
    std::vector<injected_status> inject;
    // Called for every bio before the driver handles it (stacking tests submit from here).
    void (*on_submit)(memdisk *md, vorel::bio *b) = nullptr;
    void *test_data = nullptr;
};

// A disk of nr_sectors with the limits given (NULL: a driver that sets none), named name.
memdisk *create(vorel::u64 nr_sectors, vorel::queue_limits *lim = nullptr, const char *name = "memdisk0");
void destroy(memdisk *md);
// A partition block device of the disk, starting at start with nr_sectors.
vorel::block_device *add_partition(memdisk *md, unsigned partno, vorel::u64 start, vorel::u64 nr_sectors);
// Completes the waiting bios (in submission order, or reversed in reordered mode); their count.
size_t complete_waiting(memdisk *md);
// The disk's bytes at a byte offset.
void read_bytes(memdisk *md, vorel::u64 offset, void *buf, size_t len);
void write_bytes(memdisk *md, vorel::u64 offset, const void *buf, size_t len);
// The driver's entry, for drivers stacked on the disk that reuse it.
void memdisk_submit_bio(vorel::bio *b);

} // namespace memdisk

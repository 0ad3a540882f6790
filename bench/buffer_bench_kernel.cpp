// The kernel side of the buffer-head benchmarks (buffer_bench.cpp): a block-device inode on a
// 1 MiB memdisk with 4096-byte blocks, its first 32 blocks cached once, and the measured loops.
// memdisk's header brings the host's containers in before the kernel's macros.
#include "tests/block/memdisk/memdisk.h"

#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/buffer_head.h>
#include <vorel/err.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>

void bench_blocking(void (*fn)(void *), void *arg);

namespace {

using namespace vorel;

memdisk::memdisk *bb_disk;
block_device *bb_bdev;
bool bb_ok;

void setup_fn(void *)
{
    init_bio();
    blk_dev_init();
    if (!max_buffer_heads)
        buffer_init();
    bb_disk = memdisk::create(2048, nullptr, "bufbench");
    if (!bb_disk)
        return;
    bb_disk->record = false;
    // A device inode of the disk, as disks get theirs, with the driver's bio entry.
    bb_bdev = bdev_alloc(&bb_disk->disk, 0);
    if (!bb_bdev)
        return;
    bdev_set_flag(bb_bdev, BD_HAS_SUBMIT_BIO);
    bdev_set_nr_sectors(bb_bdev, 2048);
    BD_INODE(bb_bdev)->i_blkbits = 12;
    for (u64 b = 0; b < 32; b++) {
        buffer_head *bh = __bread(bb_bdev, b, 4096);
        if (!bh)
            return;
        brelse(bh);
    }
    bb_ok = true;
}

} // namespace

bool buffer_bench_setup()
{
    static bool done;
    if (!done) {
        done = true;
        bench_blocking(setup_fn, nullptr);
    }
    return bb_ok;
}

void buffer_bench_find_hit(unsigned long long n)
{
    for (unsigned long long i = 0; i < n; i++) {
        buffer_head *bh = __find_get_block(bb_bdev, 3, 4096);
        asm volatile("" : : "g"(bh) : "memory");
        brelse(bh);
    }
}

void buffer_bench_folio_lookup(unsigned long long n)
{
    for (unsigned long long i = 0; i < n; i++) {
        folio *f = filemap_get_folio(bb_bdev->bd_mapping, 3);
        asm volatile("" : : "g"(f) : "memory");
        folio_put(f);
    }
}

void buffer_bench_getblk_cycle(unsigned long long n, unsigned blocks)
{
    for (unsigned long long i = 0; i < n; i++) {
        buffer_head *bh = bdev_getblk(bb_bdev, i % blocks, 4096, GFP_KERNEL);
        asm volatile("" : : "g"(bh) : "memory");
        brelse(bh);
    }
}

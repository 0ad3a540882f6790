// The kernel side of the multi-page I/O benchmarks (mpage_bench.cpp): a block-device inode on
// a 16 MiB memdisk with 4096-byte blocks, a 1 MiB kernel buffer, and the measured loops, each
// run in a sleepable kernel context.
// memdisk's header brings the host's containers in before the kernel's macros.
#include "tests/block/memdisk/memdisk.h"

#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/buffer_head.h>
#include <vorel/direct-io.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/mmzone.h>
#include <vorel/mpage.h>
#include <vorel/pagemap.h>
#include <vorel/string.h>
#include <vorel/uio.h>
#include <vorel/writeback.h>

// Each read or write entry point packs its count and a body function into a loop and passes it
// through bench_blocking, while the memcpy one loops directly. They share the disk, block device
// and buffer made once by mpage_bench_setup, which must have returned true before any of them is
// called. The page-cache bodies empty the cache as they finish, so no iteration finds folios left
// by the one before.
void bench_blocking(void (*fn)(void *), void *arg);

namespace {

using namespace vorel;

constexpr u64 DISK_SECTORS = 32768; // 16 MiB
constexpr unsigned MIB_PAGES = 256;

memdisk::memdisk *mb_disk;
block_device *mb_bdev;
char *mb_buf; // 1 MiB, physically contiguous
bool mb_ok;

void setup_fn(void *)
{
    init_bio();
    blk_dev_init();
    if (!max_buffer_heads)
        buffer_init();
    dio_init();
    mb_disk = memdisk::create(DISK_SECTORS, nullptr, "mpagebench");
    if (!mb_disk)
        return;
    mb_disk->record = false;
    mb_bdev = bdev_alloc(&mb_disk->disk, 0);
    if (!mb_bdev)
        return;
    bdev_set_flag(mb_bdev, BD_HAS_SUBMIT_BIO);
    bdev_set_nr_sectors(mb_bdev, DISK_SECTORS);
    BD_INODE(mb_bdev)->i_blkbits = 12;
    // Order 8 gives 2^8 = 256 contiguous pages, so a single kvec can describe the whole 1 MiB.
    page *pg = alloc_pages(GFP_KERNEL, 8);
    if (!pg)
        return;
    mb_buf = static_cast<char *>(page_address(pg));
    // Set last: every early return above leaves it false, which is what mpage_bench_setup reports.
    mb_ok = true;
}

struct loop {
    unsigned long long n;
    void (*body)(unsigned long long i);
};

void run_loop(void *arg)
{
    auto *l = static_cast<loop *>(arg);
    for (unsigned long long i = 0; i < l->n; i++)
        l->body(i);
}

void run(unsigned long long n, void (*body)(unsigned long long))
{
    loop l = {n, body};
    bench_blocking(run_loop, &l);
}

// The i-th MiB of the disk, round the 16 it holds.
pgoff_t mib_index(unsigned long long i) { return pgoff_t((i % 16) * MIB_PAGES); }

void readahead_body(unsigned long long i)
{
    address_space *m = mb_bdev->bd_mapping;
    readahead_control rac = {};
    rac.mapping = m;
    rac.index = mib_index(i);
    filemap_invalidate_lock_shared(m);
    page_cache_ra_unbounded(&rac, MIB_PAGES, 0);
    filemap_invalidate_unlock_shared(m);
    // Without this, iteration 16 would find the folios of iteration 0 still cached and read
    // nothing from the disk.
    truncate_inode_pages(m, 0);
}

void writepages_body(unsigned long long i)
{
    address_space *m = mb_bdev->bd_mapping;
    pgoff_t first = mib_index(i);
    for (pgoff_t p = first; p < first + MIB_PAGES; p++) {
        folio *f = __filemap_get_folio(m, p, PCF_LOCK | PCF_CREATE, GFP_KERNEL);
        if (IS_ERR(f))
            __builtin_trap();
        // The folio counts as valid without a read from disk, since its contents do not matter
        // here.
        folio_set_uptodate(f);
        filemap_dirty_folio(m, f);
        folio_unlock(f);
        // Drops only the lookup's reference; the page cache keeps its own until the truncate.
        folio_put(f);
    }
    writeback_control wbc = {};
    wbc.pages_to_write = MIB_PAGES;
    wbc.range_first = loff_t(first) << PAGE_SHIFT;
    // The end is the last byte included: for first = 256 the range is 1048576 to 2097151.
    wbc.range_last = (loff_t(first + MIB_PAGES) << PAGE_SHIFT) - 1;
    wbc.integrity = 1;
    if (__mpage_writepages(m, &wbc, blkdev_get_block, nullptr))
        __builtin_trap();
    truncate_inode_pages(m, 0);
}

void direct_read_body(unsigned long long i)
{
    kvec kv = {mb_buf, 1u << 20};
    iov_iter it;
    iov_iter_kvec(&it, READ, &kv, 1, kv.iov_len);
    kiocb k = {};
    k.ki_pos = loff_t(mib_index(i)) << PAGE_SHIFT;
    k.ki_flags = IOCB_DIRECT;
    // The return value is the byte count, so a short read traps just as an error does.
    if (__blockdev_direct_IO(&k, BD_INODE(mb_bdev), mb_bdev, &it, blkdev_get_block, nullptr, 0) != (1 << 20))
        __builtin_trap();
}

} // namespace

bool mpage_bench_setup()
{
    static bool done;
    if (!done) {
        // Set before the attempt, so a failed set-up is not retried and later calls return false
        // again.
        done = true;
        bench_blocking(setup_fn, nullptr);
    }
    return mb_ok;
}

void mpage_bench_readahead_1m(unsigned long long n) { run(n, readahead_body); }
void mpage_bench_writepages_1m(unsigned long long n) { run(n, writepages_body); }
void mpage_bench_direct_read_1m(unsigned long long n) { run(n, direct_read_body); }

void mpage_bench_memcpy_1m(unsigned long long n)
{
    static char src[1 << 20];
    for (unsigned long long i = 0; i < n; i++) {
        memcpy(mb_buf, src, sizeof src);
        // Tells the compiler the buffer may be read here, so it cannot drop the repeated copies as
        // dead stores.
        asm volatile("" : : "g"(mb_buf) : "memory");
    }
}

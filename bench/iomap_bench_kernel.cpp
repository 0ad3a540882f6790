// The kernel side of the iomap benchmarks (iomap_bench.cpp): a file whose one mapping covers a
// 16 MiB registered memdisk byte for byte, written back through iomap_writepages and its ioends
// and read and written directly through iomap_dio_rw, a 1 MiB kernel buffer, and the measured
// loops, each run in a sleepable kernel context.
// memdisk's header brings the host's containers in before the kernel's macros.
#include "tests/block/memdisk/memdisk.h"

#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/iomap.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/string.h>
#include <vorel/uio.h>
#include <vorel/writeback.h>

void bench_blocking(void (*fn)(void *), void *arg);
bool bench_disks_online();

namespace {

using namespace vorel;

constexpr u64 DISK_SECTORS = 32768; // 16 MiB
constexpr u64 DISK_BYTES = DISK_SECTORS * 512;
constexpr unsigned MIB_PAGES = 256;
constexpr unsigned WB_MIBS = 64; // MiB written back per iteration

memdisk::memdisk *io_disk;
inode *io_inode;
struct file io_file;
char *io_buf; // 1 MiB, physically contiguous
bool io_ok;

// The whole file is one mapped extent at the same disk bytes.
int io_begin(inode *, loff_t, loff_t, unsigned, iomap *m, iomap *)
{
    m->offset = 0;
    m->length = DISK_BYTES;
    m->type = IOMAP_MAPPED;
    m->flags = 0;
    m->addr = 0;
    m->bdev = io_disk->whole;
    return 0;
}
const iomap_ops io_ops = {.iomap_begin = io_begin, .iomap_end = nullptr};

ssize_t io_writeback_range(iomap_wb_ctx *wpc, folio *f, u64 pos, unsigned len, u64 end_pos)
{
    iomap srcmap = {};
    int ret = io_begin(wpc->inode, loff_t(pos), len, IOMAP_WRITE, &wpc->iomap, &srcmap);
    if (ret)
        return ret;
    return iomap_add_to_ioend(wpc, f, loff_t(pos), loff_t(end_pos), len);
}
const iomap_writeback_ops io_wb_ops = {.writeback_range = io_writeback_range,
                                       .writeback_submit = iomap_ioend_writeback_submit};

int io_writepages(address_space *mapping, writeback_control *wbc)
{
    iomap_wb_ctx wpc = {};
    wpc.inode = mapping->host;
    wpc.wbc = wbc;
    wpc.ops = &io_wb_ops;
    return iomap_writepages(&wpc);
}

const address_space_ops io_aops = {
    .writepages = io_writepages,
    .dirty_folio = iomap_dirty_folio,
    .invalidate_folio = iomap_invalidate_folio,
    .release_folio = iomap_release_folio,
};

void setup_fn(void *)
{
    if (!bench_disks_online() || iomap_ioend_init())
        return;
    memdisk::disk_config c;
    c.name = "iomapbench";
    c.nr_sectors = DISK_SECTORS;
    io_disk = memdisk::create_disk(c);
    if (!io_disk)
        return;
    io_disk->record = false;
    // The file's inode lives on the block-device instance, which lends it the disk's backing
    // device for write-back.
    io_inode = new_inode(blockdev_superblock);
    if (!io_inode)
        return;
    I_BDEV(io_inode)->bd_disk = io_disk->gd;
    io_inode->i_mode = S_IFREG | 0644;
    io_inode->i_blkbits = 12;
    i_size_write(io_inode, loff_t(DISK_BYTES));
    io_inode->i_data.aops = &io_aops;
    io_file.f_inode = io_inode;
    io_file.f_mapping = &io_inode->i_data;
    page *pg = alloc_pages(GFP_KERNEL, 8);
    if (!pg)
        return;
    io_buf = static_cast<char *>(page_address(pg));
    memset(io_buf, 0x5a, 1 << 20);
    io_ok = true;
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

// The i-th MiB of the file, round the 16 it holds.
pgoff_t mib_index(unsigned long long i) { return pgoff_t((i % 16) * MIB_PAGES); }

// 64 MiB: a MiB of folios dirtied and written back through ioends, 64 times.
void writeback_body(unsigned long long i)
{
    address_space *m = &io_inode->i_data;
    for (unsigned mib = 0; mib < WB_MIBS; mib++) {
        pgoff_t first = mib_index(i * WB_MIBS + mib);
        for (pgoff_t p = first; p < first + MIB_PAGES; p++) {
            folio *f = __filemap_get_folio(m, p, PCF_LOCK | PCF_CREATE, GFP_KERNEL);
            if (IS_ERR(f))
                __builtin_trap();
            folio_set_uptodate(f);
            folio_mark_dirty(f);
            folio_unlock(f);
            folio_put(f);
        }
        writeback_control wbc = {};
        wbc.pages_to_write = MIB_PAGES;
        wbc.range_first = loff_t(first) << PAGE_SHIFT;
        wbc.range_last = (loff_t(first + MIB_PAGES) << PAGE_SHIFT) - 1;
        wbc.integrity = 1;
        if (do_writepages(m, &wbc))
            __builtin_trap();
        truncate_inode_pages(m, 0);
    }
}

void direct(unsigned long long i, int rw)
{
    kvec kv = {io_buf, 1u << 20};
    iov_iter it;
    iov_iter_kvec(&it, rw, &kv, 1, kv.iov_len);
    kiocb k;
    init_sync_kiocb(&k, &io_file);
    k.ki_pos = loff_t(mib_index(i)) << PAGE_SHIFT;
    k.ki_flags |= IOCB_DIRECT;
    if (iomap_dio_rw(&k, &it, &io_ops, nullptr, 0, nullptr, 0) != (1 << 20))
        __builtin_trap();
}

void direct_read_body(unsigned long long i) { direct(i, READ); }
void direct_write_body(unsigned long long i) { direct(i, WRITE); }

} // namespace

bool iomap_bench_setup()
{
    static bool done;
    if (!done) {
        done = true;
        bench_blocking(setup_fn, nullptr);
    }
    return io_ok;
}

void iomap_bench_writeback_64m(unsigned long long n) { run(n, writeback_body); }
void iomap_bench_direct_read_1m(unsigned long long n) { run(n, direct_read_body); }
void iomap_bench_direct_write_1m(unsigned long long n) { run(n, direct_write_body); }

void iomap_bench_memcpy(unsigned long long n, unsigned mibs)
{
    static char src[1 << 20];
    for (unsigned long long i = 0; i < n * mibs; i++) {
        memcpy(io_buf, src, sizeof src);
        asm volatile("" : : "g"(io_buf) : "memory");
    }
}

// The kernel side of the block-device file benchmarks (blkdev_rw_bench.cpp): the driver core,
// the backing devices and the block layer brought up as their initcalls bring them up (shared
// with the other benchmarks that register disks), a 4 MiB memdisk registered as a disk and
// opened read-write as a block-device file, a 1 MiB kernel buffer, and the measured loops,
// each run in a sleepable kernel context.
// memdisk's header brings the host's containers in before the kernel's macros.
#include "tests/block/memdisk/memdisk.h"

#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/buffer_head.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/mmzone.h>
#include <vorel/string.h>

void bench_blocking(void (*fn)(void *), void *arg);
void bench_backing_devs_online();

// The driver core, the backing devices and the block layer as their initcalls bring them up,
// once for every benchmark that registers disks: whether they came up.
bool bench_disks_online()
{
    using namespace vorel;
    static bool done, ok;
    if (done)
        return ok;
    done = true;
    bench_backing_devs_online();
    init_bio();
    if (genhd_device_init())
        return false;
    if (!max_buffer_heads)
        buffer_init();
    ok = blkdev_init() == 0;
    return ok;
}

namespace {

using namespace vorel;

constexpr u64 DISK_SECTORS = 8192; // 4 MiB: its dirty folios stay below the dirty limits
constexpr size_t CALL = 1 << 20;
constexpr unsigned CALLS = 64; // 64 MiB per iteration

memdisk::memdisk *rw_disk;
struct file *rw_file;
char *rw_buf; // 1 MiB
bool rw_ok;

void setup_fn(void *)
{
    if (!bench_disks_online())
        return;
    memdisk::disk_config c;
    c.name = "blkrwbench";
    c.nr_sectors = DISK_SECTORS;
    rw_disk = memdisk::create_disk(c);
    if (!rw_disk)
        return;
    rw_file = bdev_file_open_by_dev(disk_devt(rw_disk->gd), BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr);
    if (IS_ERR(rw_file))
        return;
    page *pg = alloc_pages(GFP_KERNEL, 8);
    if (!pg)
        return;
    rw_buf = static_cast<char *>(page_address(pg));
    memset(rw_buf, 0x5a, CALL);
    // Every folio cached once, so that each run measures the same steady state.
    loff_t pos = 0;
    for (u64 off = 0; off < DISK_SECTORS * 512; off += CALL)
        if (kernel_write(rw_file, rw_buf, CALL, &pos) != ssize_t(CALL))
            return;
    rw_ok = true;
}

struct loop {
    unsigned long long n;
    bool write;
};

void run_loop(void *arg)
{
    auto *l = static_cast<loop *>(arg);
    for (unsigned long long i = 0; i < l->n; i++)
        for (unsigned c = 0; c < CALLS; c++) {
            loff_t pos = loff_t((c % 4) * CALL);
            ssize_t r = l->write ? kernel_write(rw_file, rw_buf, CALL, &pos) : kernel_read(rw_file, rw_buf, CALL, &pos);
            if (r != ssize_t(CALL))
                __builtin_trap();
        }
}

void run(unsigned long long n, bool write)
{
    loop l = {n, write};
    bench_blocking(run_loop, &l);
}

} // namespace

bool blkdev_rw_bench_setup()
{
    static bool done;
    if (!done) {
        done = true;
        bench_blocking(setup_fn, nullptr);
    }
    return rw_ok;
}

void blkdev_rw_bench_write_64m(unsigned long long n) { run(n, true); }
void blkdev_rw_bench_read_64m(unsigned long long n) { run(n, false); }

void blkdev_rw_bench_memcpy_64m(unsigned long long n)
{
    static char src[CALL];
    for (unsigned long long i = 0; i < n; i++)
        for (unsigned c = 0; c < CALLS; c++) {
            memcpy(rw_buf, src, sizeof src);
            asm volatile("" : : "g"(rw_buf) : "memory");
        }
}

// The kernel side of the bio benchmarks (bio_bench.cpp): the block layer started as its
// initcalls start it, a memdisk of 1 MiB, and the measured operations.
// memdisk's header brings the host's containers in before the kernel's macros.
#include "tests/block/memdisk/memdisk.h"

#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace {
memdisk::memdisk *bench_disk;
vorel::page *bench_page;
} // namespace

bool bio_bench_setup()
{
    static bool done;
    if (done)
        return bench_disk != nullptr;
    done = true;
    vorel::init_bio();
    vorel::blk_dev_init();
    bench_disk = memdisk::create(2048, nullptr, "benchdisk");
    if (!bench_disk)
        return false;
    bench_disk->record = false;
    bench_page = vorel::alloc_pages(vorel::GFP_KERNEL, 0);
    return bench_page != nullptr;
}

void bio_bench_alloc_put(unsigned long long n)
{
    for (unsigned long long i = 0; i < n; i++) {
        vorel::bio *b = vorel::bio_alloc_bioset(nullptr, 1, vorel::REQ_OP_READ, vorel::GFP_KERNEL, &vorel::default_bioset);
        asm volatile("" : : "g"(b) : "memory");
        vorel::bio_put(b);
    }
}

void bio_bench_kmalloc_free(unsigned long long n)
{
    // The size a one-vector bio of the default set takes: the record and its inline vectors.
    unsigned size = unsigned(sizeof(vorel::bio) + 4 * sizeof(vorel::biovec));
    for (unsigned long long i = 0; i < n; i++) {
        void *p = vorel::kmalloc(size, vorel::GFP_KERNEL);
        asm volatile("" : : "g"(p) : "memory");
        vorel::kfree(p);
    }
}

// A 4 KiB read of the disk's first page through submit_bio, waited for.
void bio_bench_read_4k(unsigned long long n)
{
    for (unsigned long long i = 0; i < n; i++) {
        vorel::biovec bv;
        vorel::bio b;
        vorel::bio_init(&b, bench_disk->whole, &bv, 1, vorel::REQ_OP_READ);
        b.iter.sector = (i & 255) * 8;
        vorel::__bio_add_page(&b, bench_page, 4096, 0);
        if (vorel::submit_bio_wait(&b))
            __builtin_trap();
    }
}

void bio_bench_memcpy_4k(unsigned long long n)
{
    static char src[4096];
    char *dst = static_cast<char *>(vorel::page_address(bench_page));
    for (unsigned long long i = 0; i < n; i++) {
        vorel::memcpy(dst, src, 4096);
        asm volatile("" : : "g"(dst) : "memory");
    }
}

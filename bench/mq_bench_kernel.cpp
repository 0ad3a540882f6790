// The kernel side of the multi-queue benchmarks (mq_bench.cpp): the block layer and the request
// layer started as their initcalls start them, a 1 MiB memdisk on a tag set, the operations.
// memdisk's header brings the host's containers in before the kernel's macros.
#include "tests/block/memdisk/memdisk.h"

#include <vorel/bio.h>
#include <vorel/blk-mq.h>
#include <vorel/blkdev.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/string.h>

namespace {
memdisk::memdisk *mq_disk;
vorel::page *mq_pages;
} // namespace

bool mq_bench_setup()
{
    static bool done;
    if (done)
        return mq_disk != nullptr;
    done = true;
    vorel::init_bio();
    vorel::blk_dev_init();
    vorel::blk_mq_init();
    memdisk::mq_config cfg;
    cfg.queue_depth = 64;
    mq_disk = memdisk::create_mq(2048, cfg, nullptr, "mqbench");
    if (!mq_disk)
        return false;
    mq_disk->record = false;
    mq_pages = vorel::alloc_pages(vorel::GFP_KERNEL, 5);
    return mq_pages != nullptr;
}

void mq_bench_read_4k(unsigned long long n)
{
    for (unsigned long long i = 0; i < n; i++) {
        vorel::biovec bv;
        vorel::bio b;
        vorel::bio_init(&b, mq_disk->whole, &bv, 1, vorel::REQ_OP_READ);
        b.iter.sector = (i & 255) * 8;
        vorel::__bio_add_page(&b, mq_pages, 4096, 0);
        if (vorel::submit_bio_wait(&b))
            __builtin_trap();
    }
}

void mq_bench_memcpy_4k(unsigned long long n)
{
    static char src[4096];
    char *dst = static_cast<char *>(vorel::page_address(mq_pages));
    for (unsigned long long i = 0; i < n; i++) {
        vorel::memcpy(dst, src, 4096);
        asm volatile("" : : "g"(dst) : "memory");
    }
}

namespace {
int pending;
void count_end(vorel::bio *) { pending--; }
} // namespace

// 32 reads at spread-out sectors (no merging), each its own bio on the stack.
void mq_bench_read_32(unsigned long long n, bool plugged)
{
    vorel::biovec bv[32];
    vorel::bio b[32];
    for (unsigned long long i = 0; i < n; i++) {
        vorel::blk_plug plug;
        if (plugged)
            vorel::blk_start_plug_nr_ios(&plug, 32);
        pending = 32;
        for (unsigned j = 0; j < 32; j++) {
            vorel::bio_init(&b[j], mq_disk->whole, &bv[j], 1, vorel::REQ_OP_READ);
            b[j].iter.sector = vorel::u64(j) * 64;
            b[j].end_io = count_end;
            vorel::__bio_add_page(&b[j], mq_pages + j, 4096, 0);
            vorel::submit_bio(&b[j]);
        }
        if (plugged)
            vorel::blk_finish_plug(&plug);
        if (pending)
            __builtin_trap();
    }
}

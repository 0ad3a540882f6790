// The kernel side of the multi-queue benchmarks (mq_bench.cpp): the block layer and the request
// layer started as their initcalls start them, a 1 MiB memdisk on a tag set, the operations.
// memdisk's header brings the host's containers in before the kernel's macros.
#include "tests/block/memdisk/memdisk.h"

#include <vorel/bio.h>
#include <vorel/blk-mq-dma.h>
#include <vorel/blk-mq.h>
#include <vorel/blkdev.h>
#include <vorel/elevator.h>
#include <vorel/iocontext.h>
#include <vorel/ioprio.h>
#include <vorel/sched.h>

#include "block/bfq-iosched.h"
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/scatterlist.h>
#include <vorel/string.h>

namespace {
memdisk::memdisk *mq_disk;
memdisk::memdisk *sched_disk; // the same disk with mq-deadline attached
memdisk::memdisk *kyber_disk; // and with kyber
memdisk::memdisk *bfq_disk;   // and with bfq
memdisk::memdisk *bfq8_disk;  // and with bfq for eight readers, without idling
vorel::io_context *bfq_iocs[8]; // eight readers' contexts, best effort levels 0 to 7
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

// A second disk of the same shape with a scheduler attached to its queue as a scheduler switch
// attaches it (the disk is not registered, so it has no "iosched" directory): one disk per
// scheduler name, made on first use.
static memdisk::memdisk *make_sched_disk(const char *sched, const char *name)
{
    memdisk::mq_config cfg;
    cfg.queue_depth = 64;
    memdisk::memdisk *md = memdisk::create_mq(2048, cfg, nullptr, name);
    if (!md)
        return nullptr;
    md->record = false;
    vorel::request_queue *q = md->q;
    vorel::elevator_type *type = vorel::elevator_find_get(sched);
    vorel::elevator_resources res = {};
    if (!type || vorel::blk_mq_alloc_sched_res(q, type, &res, q->nr_hw_queues))
        return nullptr;
    vorel::blk_mq_freeze_queue_nomemsave(q);
    vorel::mutex_lock(&q->elevator_lock);
    int ret = vorel::blk_mq_init_sched(q, type, &res);
    vorel::mutex_unlock(&q->elevator_lock);
    vorel::blk_mq_unfreeze_queue_nomemrestore(q);
    vorel::elevator_put(type);
    return ret ? nullptr : md;
}

bool mq_bench_setup_sched()
{
    static bool done;
    if (done)
        return sched_disk != nullptr;
    done = true;
    if (!mq_bench_setup() || vorel::deadline_init())
        return false;
    sched_disk = make_sched_disk("mq-deadline", "mqsched");
    return sched_disk != nullptr;
}

bool mq_bench_setup_kyber()
{
    static bool done;
    if (done)
        return kyber_disk != nullptr;
    done = true;
    if (!mq_bench_setup() || vorel::kyber_init())
        return false;
    kyber_disk = make_sched_disk("kyber", "mqkyber");
    return kyber_disk != nullptr;
}

bool mq_bench_setup_bfq()
{
    static bool done;
    if (done)
        return bfq_disk != nullptr;
    done = true;
    if (!mq_bench_setup() || vorel::blk_ioc_init() || vorel::bfq_init())
        return false;
    bfq_disk = make_sched_disk("bfq", "mqbfq");
    bfq8_disk = make_sched_disk("bfq", "mqbfq8");
    if (!bfq_disk || !bfq8_disk)
        return false;
    // Readers taking turns one request at a time: idling for each would measure the idle
    // slice, not the scheduler.
    static_cast<vorel::bfq_data *>(bfq8_disk->q->elevator->elevator_data)->bfq_slice_idle = 0;
    for (unsigned i = 0; i < 8; i++) {
        bfq_iocs[i] = vorel::alloc_io_context(vorel::GFP_KERNEL, -1);
        if (!bfq_iocs[i])
            return false;
        bfq_iocs[i]->ioprio = vorel::u16(vorel::ioprio_value_of(vorel::IOPRIO_CLASS_BE_V, i));
    }
    return true;
}

void mq_bench_read_4k_on(memdisk::memdisk *md, unsigned long long n)
{
    for (unsigned long long i = 0; i < n; i++) {
        vorel::biovec bv;
        vorel::bio b;
        vorel::bio_init(&b, md->whole, &bv, 1, vorel::REQ_OP_READ);
        b.iter.sector = (i & 255) * 8;
        vorel::__bio_add_page(&b, mq_pages, 4096, 0);
        if (vorel::submit_bio_wait(&b))
            __builtin_trap();
    }
}

void mq_bench_read_4k_sched(unsigned long long n) { mq_bench_read_4k_on(sched_disk, n); }

void mq_bench_read_4k_kyber(unsigned long long n) { mq_bench_read_4k_on(kyber_disk, n); }

void mq_bench_read_4k_bfq(unsigned long long n) { mq_bench_read_4k_on(bfq_disk, n); }

// The same reads from eight readers of different weights taking turns: each read is made
// with the next reader's I/O context (its own bfq queue and weight), the test task's own
// context put back at the end.
void mq_bench_read_4k_bfq_8(unsigned long long n)
{
    vorel::io_context *own = current->io_context;
    for (unsigned long long i = 0; i < n; i += 8) {
        for (unsigned r = 0; r < 8; r++) {
            current->io_context = bfq_iocs[r];
            mq_bench_read_4k_on(bfq8_disk, 1);
        }
    }
    current->io_context = own;
}

void mq_bench_read_4k(unsigned long long n) { mq_bench_read_4k_on(mq_disk, n); }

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

// A read request of 32 separate 2 KiB vectors (one at the start of each page: no two join)
// mapped into a scatter table, against filling the table straight from the vector table.
void mq_bench_map_sg_32(unsigned long long n, bool direct)
{
    static vorel::request *rq;
    static vorel::scatterlist sgl[32];
    if (!rq) {
        rq = vorel::blk_mq_alloc_request(mq_disk->q, vorel::REQ_OP_READ, 0);
        vorel::bio *b = vorel::bio_alloc(mq_disk->whole, 32, vorel::REQ_OP_READ, vorel::GFP_KERNEL);
        for (unsigned j = 0; j < 32; j++)
            vorel::__bio_add_page(b, mq_pages + j, 2048, 0);
        vorel::blk_rq_bio_prep(rq, b, 32);
    }
    for (unsigned long long i = 0; i < n; i++) {
        vorel::sg_init_table(sgl, 32);
        if (direct) {
            const vorel::biovec *v = rq->bio->io_vec;
            for (unsigned j = 0; j < 32; j++)
                vorel::sg_set_page(&sgl[j], v[j].bv_page, v[j].bv_len, v[j].bv_offset);
            vorel::sg_mark_end(&sgl[31]);
        } else {
            vorel::scatterlist *last = nullptr;
            if (vorel::__blk_rq_map_sg(rq, sgl, &last) != 32)
                __builtin_trap();
        }
        asm volatile("" : : "g"(sgl) : "memory");
    }
}

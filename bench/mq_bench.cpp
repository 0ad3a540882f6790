// The multi-queue request layer beside memory copies: a 4 KiB read through submit_bio to
// memdisk's multi-queue face (completed inline) against a 4 KiB memcpy, and 32 such reads under
// one plug against 32 without, the same read with mq-deadline or kyber attached against none, bfq against mq-deadline, and the
// scatter mapping of a 32-segment request.
#include "bench.h"

#include <cstdlib>

void bench_memory_boot();
bool mq_bench_setup();
void mq_bench_read_4k(unsigned long long n);
void mq_bench_memcpy_4k(unsigned long long n);
void mq_bench_read_32(unsigned long long n, bool plugged);
bool mq_bench_setup_sched();
void mq_bench_read_4k_sched(unsigned long long n);
bool mq_bench_setup_kyber();
void mq_bench_read_4k_kyber(unsigned long long n);
bool mq_bench_setup_bfq();
void mq_bench_read_4k_bfq(unsigned long long n);
void mq_bench_read_4k_bfq_8(unsigned long long n);

BENCH(mq_submit_read_4k)
{
    bench_memory_boot();
    if (!mq_bench_setup())
        abort();
    bench::compare("submit_bio 4 KiB read to memdisk (multi-queue)", [](uint64_t n) { mq_bench_read_4k(n); },
                   "memcpy 4 KiB", [](uint64_t n) { mq_bench_memcpy_4k(n); }, 4096);
}

// The same read with mq-deadline on the queue: the scheduler's insertion, merge lookup and
// dispatch beside direct dispatch without a scheduler.
BENCH(mq_submit_read_4k_mq_deadline)
{
    bench_memory_boot();
    if (!mq_bench_setup_sched())
        abort();
    bench::compare("submit_bio 4 KiB read, mq-deadline", [](uint64_t n) { mq_bench_read_4k_sched(n); },
                   "submit_bio 4 KiB read, none", [](uint64_t n) { mq_bench_read_4k(n); });
}

// The same read with kyber: a domain token, the software-queue lists and the latency sampling
// at completion beside direct dispatch without a scheduler.
BENCH(mq_submit_read_4k_kyber)
{
    bench_memory_boot();
    if (!mq_bench_setup_kyber())
        abort();
    bench::compare("submit_bio 4 KiB read, kyber", [](uint64_t n) { mq_bench_read_4k_kyber(n); },
                   "submit_bio 4 KiB read, none", [](uint64_t n) { mq_bench_read_4k(n); });
}

// The same read with bfq: the task's queue looked up, the service trees, budgets and the
// completion bookkeeping, beside mq-deadline.
BENCH(mq_submit_read_4k_bfq)
{
    bench_memory_boot();
    if (!mq_bench_setup_sched() || !mq_bench_setup_bfq())
        abort();
    bench::compare("submit_bio 4 KiB read, bfq", [](uint64_t n) { mq_bench_read_4k_bfq(n); },
                   "submit_bio 4 KiB read, mq-deadline", [](uint64_t n) { mq_bench_read_4k_sched(n); });
}

// Eight readers of weights 80 to 10 taking turns through bfq (without idling, which would
// measure the idle slice), beside one reader through mq-deadline.
BENCH(mq_submit_read_4k_bfq_8_weights)
{
    bench_memory_boot();
    if (!mq_bench_setup_sched() || !mq_bench_setup_bfq())
        abort();
    bench::compare("submit_bio 4 KiB read, bfq, 8 readers of different weights",
                   [](uint64_t n) { mq_bench_read_4k_bfq_8(n); }, "submit_bio 4 KiB read, mq-deadline",
                   [](uint64_t n) { mq_bench_read_4k_sched(n); });
}

BENCH(mq_submit_read_32_plugged)
{
    bench_memory_boot();
    if (!mq_bench_setup())
        abort();
    bench::compare("32 reads of 4 KiB under one plug", [](uint64_t n) { mq_bench_read_32(n, true); },
                   "32 reads of 4 KiB without a plug", [](uint64_t n) { mq_bench_read_32(n, false); });
}

void mq_bench_map_sg_32(unsigned long long n, bool direct);

BENCH(mq_map_sg_32_segments)
{
    bench_memory_boot();
    if (!mq_bench_setup())
        abort();
    bench::compare("__blk_rq_map_sg of a 32-segment request", [](uint64_t n) { mq_bench_map_sg_32(n, false); },
                   "32 entries filled from the vector table", [](uint64_t n) { mq_bench_map_sg_32(n, true); });
}

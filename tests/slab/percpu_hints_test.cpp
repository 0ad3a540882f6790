// The per-CPU allocator's hints, slots and page accounting, checked against values recomputed
// from the bitmaps after random allocation and free sequences.
#include <algorithm>
#include <random>
#include <vector>

#include <tests/shared/wq_env.h>

#include "../../mm/percpu_internal.h"
#include "slab_support.h"

using namespace vorel;
using slabtest::fixture;

namespace {

bool used(const pcpu_chunk *c, int bit) { return (c->alloc_bits[bit / 32] >> (bit % 32)) & 1; }

struct run {
    int start, len;
};

// Maximal free runs of [from, from + span).
std::vector<run> free_runs(const pcpu_chunk *c, int from, int span)
{
    std::vector<run> runs;
    for (int b = from; b < from + span;) {
        if (used(c, b)) {
            b++;
            continue;
        }
        int e = b;
        while (e < from + span && !used(c, e))
            e++;
        runs.push_back({b - from, e - b});
        b = e;
    }
    return runs;
}

// A hint must describe exactly the largest free run, the runs at either end and the first free
// unit; a scan run is a real free run no larger than the best one, and before it
// unless as large.  (A scan run dropped by
// an allocation and replaced by a later free may leave a larger run before it: searches only
// start past it for requests larger than it, and the best run always holds them.)
void check_hint(const pcpu_chunk *c, const pcpu_hint &h, int from, int span, const char *what, int index)
{
    SCOPED_TRACE(testing::Message() << what << " " << index);
    std::vector<run> runs = free_runs(c, from, span);
    int best = 0, head = 0, tail = 0, first = span;
    for (const run &r : runs) {
        best = std::max(best, r.len);
        if (!r.start)
            head = r.len;
        if (r.start + r.len == span)
            tail = r.len;
        first = std::min(first, r.start);
    }
    ASSERT_EQ(h.span_bits, span);
    ASSERT_EQ(h.best_run, best);
    ASSERT_EQ(h.head_free, head);
    ASSERT_EQ(h.tail_free, tail);
    ASSERT_EQ(h.first_free_bit, first);
    if (best) {
        auto it = std::find_if(runs.begin(), runs.end(), [&](const run &r) { return r.start == h.best_run_start; });
        ASSERT_NE(it, runs.end());
        ASSERT_EQ(it->len, best);
    }
    if (h.scan_run) {
        // Only a run as large as the best one may lie after it.
        if (h.scan_run < h.best_run)
            ASSERT_LT(h.scan_run_start, h.best_run_start);
        ASSERT_LE(h.scan_run, h.best_run);
        auto it = std::find_if(runs.begin(), runs.end(), [&](const run &r) { return r.start == h.scan_run_start; });
        ASSERT_NE(it, runs.end());
        ASSERT_EQ(it->len, h.scan_run);
    }
}

int expected_slot(const pcpu_chunk *c)
{
    int bytes = c->chunk_hint.best_run * 4;
    if (c->bytes_free < 4 || !bytes)
        return 0;
    if (bytes == 32768)
        return PCPU_SLOT_FREE;
    return std::max(32 - __builtin_clz(unsigned(bytes)) - 3, 1);
}

void check_chunk(const pcpu_chunk *c)
{
    int free_bits = 0, empty = 0;
    for (int b = 0; b < PCPU_UNIT_BITS; b++)
        free_bits += !used(c, b);
    EXPECT_EQ(c->bytes_free, free_bits * 4);
    for (int i = 0; i < c->nr_pages; i++) {
        check_hint(c, c->page_hints[i], i * PCPU_BLOCK_BITS, PCPU_BLOCK_BITS, "page", i);
        if (c->page_hints[i].best_run == PCPU_BLOCK_BITS && ((c->populated_map[0] >> i) & 1))
            empty++;
    }
    check_hint(c, c->chunk_hint, 0, PCPU_UNIT_BITS, "chunk", 0);
    EXPECT_EQ(c->pages_empty, empty);
    EXPECT_EQ(c->pages_populated, __builtin_popcountl(c->populated_map[0]));
    EXPECT_EQ(pcpu_chunk_slot(c), expected_slot(c));
    // A search that finds no fit in a chunk of the lowest slots parks it in slot 0.
    if (!c->isolated && !(expected_slot(c) < 3 && pcpu_chunk_listed_slot(c) == 0))
        EXPECT_EQ(pcpu_chunk_listed_slot(c), expected_slot(c));
}

// An address in the first chunk (start-up placed the slab layer's per-CPU sets there).
void *slab_caches_percpu_probe()
{
    void *p = __alloc_percpu(4, 4);
    free_percpu(p);
    return p;
}

struct area {
    char *p;
    size_t size;
};

TEST_F(fixture, percpu_hints_match_the_bitmaps_after_random_traffic)
{
    std::mt19937 rng(20261221);
    std::vector<area> live;
    const size_t sizes[] = {4, 8, 12, 24, 100, 256, 1000, 4096, 5000, 9000};
    const size_t aligns[] = {4, 8, 16, 64, 256, 4096};
    for (int step = 0; step < 3000; step++) {
        if (live.empty() || rng() % 100 < 55) {
            size_t size = sizes[rng() % std::size(sizes)], align = aligns[rng() % std::size(aligns)];
            auto *p = static_cast<char *>(__alloc_percpu(size, align));
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(uintptr_t(p) % align, 0u);
            for (size_t i = 0; i < size; i++)
                ASSERT_EQ(p[i], 0);
            memset(p, 0x5a, size);
            for (const area &a : live)
                ASSERT_TRUE(p + size <= a.p || a.p + a.size <= p);
            live.push_back({p, size});
        } else {
            size_t i = rng() % live.size();
            free_percpu(live[i].p);
            live.erase(live.begin() + long(i));
        }
        if (step % 7 == 0 || live.size() < 3) {
            ASSERT_NO_FATAL_FAILURE(check_chunk(pcpu_chunk_of(live.empty() ? __alloc_percpu(4, 4) : live[0].p)));
            for (const area &a : live)
                ASSERT_NO_FATAL_FAILURE(check_chunk(pcpu_chunk_of(a.p)));
        }
    }
    for (const area &a : live)
        free_percpu(a.p);
}

TEST_F(fixture, percpu_chunks_move_between_slots_as_they_fill)
{
    // Fill the first chunk (start-up already placed some areas there) with the smallest areas.
    std::vector<void *> small;
    pcpu_chunk *c0 = pcpu_chunk_of(__alloc_percpu(4, 4));
    small.push_back(c0->base_addr);
    while (c0->bytes_free)
        small.push_back(__alloc_percpu(4, 4));
    EXPECT_EQ(pcpu_chunk_listed_slot(c0), 0);
    // Largest free run -> slot in a new chunk: 32764 bytes -> 12, 16384 -> 12, 8192 -> 11,
    // 4 -> 1, none -> 0; entirely free -> the free slot.
    void *a = __alloc_percpu(4, 4);
    pcpu_chunk *c = pcpu_chunk_of(a);
    ASSERT_NE(c, c0);
    EXPECT_EQ(pcpu_chunk_listed_slot(c), 12);
    void *b = __alloc_percpu(16380, 4);
    EXPECT_EQ(c->chunk_hint.best_run * 4, 16384);
    EXPECT_EQ(pcpu_chunk_listed_slot(c), 12);
    void *d = __alloc_percpu(8192, 4);
    EXPECT_EQ(pcpu_chunk_listed_slot(c), 11);
    void *e = __alloc_percpu(8188, 4);
    EXPECT_EQ(pcpu_chunk_listed_slot(c), 1);
    void *f = __alloc_percpu(4, 4);
    EXPECT_EQ(pcpu_chunk_of(f), c);
    EXPECT_EQ(c->bytes_free, 0);
    EXPECT_EQ(pcpu_chunk_listed_slot(c), 0);
    check_chunk(c);
    check_chunk(c0);
    for (void *p : {a, b, d, e, f})
        free_percpu(p);
    EXPECT_EQ(pcpu_chunk_listed_slot(c), PCPU_SLOT_FREE);
    check_chunk(c);
    free_percpu(small.back());
    EXPECT_EQ(pcpu_chunk_listed_slot(c0), 1);
}

TEST_F(fixture, percpu_alignment_and_size_rules)
{
    struct {
        size_t size, align, bytes_taken;
        bool ok;
    } cases[] = {
        {1, 1, 4, true},       {5, 2, 8, true},        {32768, 4096, 32768, true}, {32768, 0, 32768, true},
        {0, 4, 0, false},      {32769, 4, 0, false},   {8, 3, 0, false},           {8, 12, 0, false},
        {8, 8192, 0, false},
    };
    pcpu_chunk *c0 = pcpu_chunk_of(slab_caches_percpu_probe());
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.size << "/" << tc.align);
        test_log::clear();
        int before = c0->bytes_free;
        auto *p = static_cast<char *>(__alloc_percpu(tc.size, tc.align));
        EXPECT_EQ(p != nullptr, tc.ok);
        if (!p) {
            EXPECT_NE(test_log::text().find("for percpu allocation"), std::string::npos);
            continue;
        }
        pcpu_chunk *c = pcpu_chunk_of(p);
        EXPECT_EQ(c == c0 ? before - c->bytes_free : 32768 - c->bytes_free, int(tc.bytes_taken));
        EXPECT_EQ(uintptr_t(p) % std::max<size_t>(tc.align, 4), 0u);
        free_percpu(p);
    }
}

TEST_F(fixture, percpu_counts_populated_and_empty_pages)
{
    percpu_enable_async();
    pcpu_chunk *c0 = pcpu_chunk_of(slab_caches_percpu_probe());
    EXPECT_EQ(pcpu_nr_pages(), 8u);
    EXPECT_EQ(c0->pages_populated, 8);
    int empty = pcpu_empty_page_count();
    EXPECT_EQ(empty, c0->pages_empty);
    void *a = __alloc_percpu(4096, 4096); // one entirely free page
    EXPECT_EQ(pcpu_empty_page_count(), empty - 1);
    void *b = __alloc_percpu(4, 4);       // a page already in use
    EXPECT_EQ(pcpu_empty_page_count(), empty - 1);
    free_percpu(a);
    EXPECT_EQ(pcpu_empty_page_count(), empty);
    // Fill the first chunk's free pages so a second chunk is made: eight more populated pages.
    std::vector<void *> big;
    pcpu_chunk *second = c0;
    while (second == c0) {
        big.push_back(__alloc_percpu(4096, 4096));
        second = pcpu_chunk_of(big.back());
    }
    EXPECT_EQ(pcpu_nr_pages(), 16u);
    EXPECT_EQ(second->pages_populated, 8);
    EXPECT_EQ(second->pages_empty, 7);
    check_chunk(second);
    check_chunk(c0);
    EXPECT_EQ(pcpu_empty_page_count(), c0->pages_empty + second->pages_empty);
    for (void *p : big)
        free_percpu(p);
    free_percpu(b);
    EXPECT_EQ(second->pages_empty, 8);
    EXPECT_EQ(pcpu_empty_page_count(), c0->pages_empty + 8);
    wq_test::settle(); // whatever balance work was scheduled has run
    EXPECT_EQ(pcpu_nr_pages(), 16u); // one entirely free chunk is kept
}

TEST_F(fixture, percpu_atomic_failure_schedules_the_balance_work_which_adds_a_chunk)
{
    std::vector<void *> areas;
    while (void *p = __alloc_percpu_gfp(4096, 4096, GFP_ATOMIC))
        areas.push_back(p);
    EXPECT_NE(test_log::text().find("atomic=1, atomic alloc failed, no space left\n"), std::string::npos);
    // Before start-up allows it nothing is scheduled, so the workers have nothing to run.
    EXPECT_TRUE(pcpu_atomic_alloc_failed());
    EXPECT_FALSE(work_pending(&pcpu_balance_work));
    wq_test::settle();
    EXPECT_TRUE(pcpu_atomic_alloc_failed());
    EXPECT_EQ(pcpu_nr_pages(), 8u);
    percpu_enable_async();
    preempt_disable(); // a worker would take the processor as soon as the item is queued
    EXPECT_EQ(__alloc_percpu_gfp(4096, 4096, GFP_ATOMIC), nullptr);
    EXPECT_TRUE(work_pending(&pcpu_balance_work));
    preempt_enable();
    wq_test::settle();
    EXPECT_FALSE(pcpu_atomic_alloc_failed());
    EXPECT_EQ(pcpu_nr_pages(), 16u);
    void *p = __alloc_percpu_gfp(4096, 4096, GFP_ATOMIC);
    ASSERT_NE(p, nullptr);
    pcpu_chunk *fresh = pcpu_chunk_of(p);
    EXPECT_EQ(fresh->pages_populated, 8);
    check_chunk(fresh);
    areas.push_back(p);
    for (void *q : areas)
        free_percpu(q);
}

TEST_F(fixture, percpu_failure_warnings_stop_after_ten)
{
    hosted_alloc_faults.fail_pages = true; // no new chunks
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(__alloc_percpu(32768, 4096), nullptr);
    hosted_alloc_faults.fail_pages = false;
    std::string log = test_log::text();
    const std::string line = "percpu: allocation failed, size=32768 align=4096 atomic=0, failed to allocate new chunk\n";
    int count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        count++;
    EXPECT_EQ(count, 10);
    EXPECT_NE(log.find("percpu: limit reached, disable warning\n"), std::string::npos);
    EXPECT_EQ(pcpu_nr_pages(), 8u);
}

TEST_F(fixture, percpu_balance_work_waits_for_start_up)
{
    unsigned long start = pcpu_nr_pages();
    auto fill_and_free = [] {
        std::vector<void *> areas;
        for (int i = 0; i < 24; i++)
            areas.push_back(__alloc_percpu(4096, 4096));
        unsigned long grown = pcpu_nr_pages();
        for (void *p : areas)
            free_percpu(p);
        return grown;
    };
    unsigned long grown = fill_and_free();
    EXPECT_GE(grown, start + 24);
    wq_test::settle();
    EXPECT_EQ(pcpu_nr_pages(), grown); // not scheduled before start-up allows it
    percpu_enable_async();
    EXPECT_EQ(fill_and_free(), grown); // the chunks are reused
    wq_test::settle();
    EXPECT_EQ(pcpu_nr_pages(), start + 8); // one entirely free chunk is kept
}

} // namespace

// Compaction and migration over the booted page allocator: the fragmentation measures and
// policy on zone records with chosen free counts, deferral, the skip-hint reset, migrate_pages
// through a movable-operations page type the tests register (0xf1), compact_zone on a zone
// fragmented with such pages, capture, and the compaction sysctls.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vorel/compaction.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/migrate.h>
#include <vorel/mm.h>
#include <vorel/sysctl.h>
#include <vorel/vmstat.h>

#include "../../mm/internal.h"
#include "support.h"

using namespace vorel;

namespace {

zone *normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

// ---- A page type whose pages the tests own ----

struct owner {
    // The list head points at itself, so copying an owner leaves a head that points into the
    // source object; SetUp reinitializes it after assigning a fresh owner.
    list_head pages = LIST_HEAD_INIT(pages);
    // Once nothing is left isolated, isolations equals moved plus putbacks, and owned equals the
    // length of the list. expect_owned_intact relies on both, so a new callback path must keep the
    // counters in step.
    unsigned long owned = 0, isolations = 0, moved = 0, putbacks = 0, migrate_calls = 0;
    int migrate_rc = 0;      // what migrate returns
    int fail_isolate = 0;    // isolate refuses while non-zero
    unsigned long allocs_at_first_migrate[4] = {};
    unsigned long allocs = 0;
    int batches_seen = 0;
    // Starts at a value allocs does not hold, so the very first t_migrate call is seen as the
    // start of a batch.
    unsigned long last_migrate_alloc = ~0ul;
} own;

// The product varies with the page's serial and the xor with the position, so a page holding
// another page's data, or words in the wrong place, fails intact().
u32 word(unsigned long serial, unsigned i) { return u32(serial * 0x9e3779b1u) ^ i; }
// Reads the serial from p->index, so the index has to be set before the call.
void fill(page *p)
{
    auto *w = static_cast<u32 *>(page_address(p));
    for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
        w[i] = word(p->index, i);
}
// Rebuilds the pattern from the page's own index, so a move must carry the index along with the
// contents for the target to pass.
bool intact(page *p)
{
    auto *w = static_cast<const u32 *>(page_address(p));
    for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
        if (w[i] != word(p->index, i))
            return false;
    return true;
}

// A refusal leaves the page untouched on the owner's list. On success the page leaves that list,
// which frees its lru link for the caller's isolation list.
bool t_isolate(page *p, unsigned)
{
    if (own.fail_isolate)
        return false;
    list_del_init(&p->lru);
    own.isolations++;
    return true;
}
// Moves contents, index, type and ownership to dst. The forced error returns before either page
// changes, so the same source can be retried or put back. The source's lru is left alone, because
// at this point it is not linked on the owner's list.
int t_migrate(page *dst, page *src, int)
{
    own.migrate_calls++;
    // Allocations all precede the moves within a batch, so allocs stands still between two moves
    // of one batch, and a changed value marks a new one. For 600 pages the recorded values are 512
    // and then 600.
    if (own.last_migrate_alloc != own.allocs && own.batches_seen < 4) {
        // The first move of a batch: every target of the batch was allocated before it.
        own.allocs_at_first_migrate[own.batches_seen++] = own.allocs;
    }
    own.last_migrate_alloc = own.allocs;
    if (own.migrate_rc)
        return own.migrate_rc;
    ::memcpy(page_address(dst), page_address(src), PAGE_SIZE);
    dst->index = src->index;
    page_type_set(dst, PGTY_offline);
    SetPageMovableOps(dst);
    // The owner's own reference on the target, separate from the one the allocation gave; after
    // the migration the tests expect a count of 1.
    get_page(dst);
    list_add(&dst->lru, &own.pages);
    own.moved++;
    // Drops the owner's reference on the source. The isolation reference still holds the page,
    // taking the count from 2 to 1, so the result needs no check here.
    put_page_testzero(src);
    return 0;
}
// Only relinks the page and counts it. The isolation reference and the isolated mark are not
// handled here; the tests check that putback_movable_pages has cleared both.
void t_putback(page *p)
{
    list_add(&p->lru, &own.pages);
    own.putbacks++;
}
constexpr movable_ops_table t_ops = {.isolate = t_isolate, .migrate = t_migrate, .putback = t_putback};

// Returns null when no page is free. The reference from the allocation becomes the owner's, so an
// owned page at rest has a count of 1.
page *new_owned(unsigned long serial)
{
    page *p = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN | __GFP_NORETRY, 0);
    if (!p)
        return nullptr;
    p->index = serial;
    fill(p);
    page_type_set(p, PGTY_offline);
    SetPageMovableOps(p);
    list_add_tail(&p->lru, &own.pages);
    own.owned++;
    return p;
}
// The caller must have unlinked the page already. The flag and type go before the free, so that
// the allocator gets back a plain page.
void release(page *p)
{
    ClearPageMovableOps(p);
    page_type_clear(p);
    __free_pages(p, 0);
}
// Leaves the counters as they are, so expect_owned_intact has to run before it: afterwards the
// list is empty while own.owned still holds the old total.
void release_all()
{
    while (!list_empty(&own.pages)) {
        page *p = container_of(own.pages.next, page, lru);
        list_del(&p->lru);
        release(p);
    }
}
unsigned long count_list(list_head *l)
{
    unsigned long n = 0;
    for (list_head *p = l->next; p != l; p = p->next)
        n++;
    return n;
}

// Target allocator: plain order-0 pages, optionally failing.
int fail_targets_from = -1;
folio *t_alloc(folio *, unsigned long)
{
    // A negative limit means no forced failure, and testing the sign first keeps -1 from turning
    // into a huge unsigned value. A limit of 0 refuses the first call, and a limit of 3 would let
    // three through.
    if (fail_targets_from >= 0 && own.allocs >= unsigned(fail_targets_from))
        return nullptr;
    own.allocs++;
    return reinterpret_cast<folio *>(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0));
}

struct booted : ::testing::Test {
    void SetUp() override
    {
        patest::boot();
        // The assignment copies list pointers that refer to the temporary, so the head must be
        // initialized again at its final address before any page is added.
        own = owner{};
        INIT_LIST_HEAD(&own.pages);
        fail_targets_from = -1;
        // The slot must be empty at this point, since registering over existing operations gives
        // -EBUSY, as the Registration test shows.
        ASSERT_EQ(set_movable_ops(&t_ops, PGTY_offline), 0);
    }
    // Isolates n owned pages onto l.
    void isolate(unsigned long n, list_head *l)
    {
        for (unsigned long i = 0; i < n; i++) {
            page *p = new_owned(i);
            ASSERT_TRUE(p);
            ASSERT_TRUE(isolate_movable_ops_page(p, ISO_ASYNC));
            // t_isolate has taken the page off own.pages, so its lru link is free to join l. The
            // pages now hold two references, the owner's and the isolation's.
            list_add_tail(&p->lru, l);
        }
    }
};

// ---- Measures and policy ----

struct frag_case {
    const char *name;
    // Indexed by order: the value is the number of free blocks of that order, so {0, 0, 0, 5} is
    // five blocks of 8 pages, 40 pages in all.
    unsigned blocks[NR_PAGE_ORDERS];
    unsigned order;
    int index;
};
// Five order-3 blocks hold 40 pages against the 16 wanted: 1000 - (1000 + 40 * 1000 / 16) / 5 =
// 300. With 48 pages in ten blocks the same sum gives 1000 - 4000 / 10 = 600. A free block that is
// already large enough gives -1000, and an order past the last one gives 0.
constexpr frag_case frag_cases[] = {
    {"none free", {}, 4, 0},
    {"five order-3 blocks", {0, 0, 0, 5}, 4, 300},
    {"two order-3 and eight order-2", {0, 0, 8, 2}, 4, 600},
    {"one order-10 block", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4, -1000},
    {"above the highest order", {1}, 11, 0},
};

TEST(CompactionMeasures, FragmentationIndex)
{
    for (const auto &c : frag_cases) {
        zone z = {};
        for (unsigned o = 0; o < NR_PAGE_ORDERS; o++)
            z.free_area[o].nr_free = c.blocks[o];
        EXPECT_EQ(fragmentation_index(&z, c.order), c.index) << c.name;
    }
}

TEST(CompactionMeasures, UnusableShare)
{
    zone z = {};
    // An empty zone has no pages to take a share of, and must give 0 instead of dividing by zero.
    EXPECT_EQ(extfrag_for_order(&z, 10), 0u);
    z.free_area[0].nr_free = 1024; // 1024 free pages, none usable at order 10
    z.free_area[10].nr_free = 1;   // and 1024 usable
    EXPECT_EQ(extfrag_for_order(&z, 10), 50u);
    // At order 0 any free page is usable, so the share drops to 0 for the same counts.
    EXPECT_EQ(extfrag_for_order(&z, 0), 0u);
}

TEST(CompactionMeasures, ProactiveThresholds)
{
    struct {
        // The low mark is 100 minus the tunable. The high one lies above it by 10 or by half the
        // low mark, whichever is less, and is capped at 100: 20 gives 80 and 90, 90 gives 10 and
        // 15.
        unsigned proactiveness, low, high;
    } cases[] = {{20, 80, 90}, {100, 0, 0}, {0, 100, 100}, {90, 10, 15}};
    // The tunable is global and other tests check its default, so it is put back after the loop.
    unsigned saved = sysctl_compaction_proactiveness;
    for (auto c : cases) {
        sysctl_compaction_proactiveness = c.proactiveness;
        EXPECT_EQ(fragmentation_score_wmark(true), c.low) << c.proactiveness;
        EXPECT_EQ(fragmentation_score_wmark(false), c.high) << c.proactiveness;
    }
    sysctl_compaction_proactiveness = saved;
}

// A zone record with free pages counted and no watermarks, whose suitability depends only on
// the fragmentation index at orders above 3.
TEST(CompactionPolicy, SuitabilityReadsTheIndexAboveOrderThree)
{
    struct {
        const char *name;
        unsigned blocks[4];
        int order;
        bool suitable;
    } cases[] = {
        {"index 300 at order 4", {0, 0, 0, 5}, 4, false},
        {"index 600 at order 4", {0, 0, 8, 2}, 4, true},
        {"order 3 never reads the index", {0, 0, 0, 5}, 3, true},
    };
    for (const auto &c : cases) {
        zone z = {};
        unsigned long free = 0;
        for (unsigned o = 0; o < 4; o++) {
            z.free_area[o].nr_free = c.blocks[o];
            // The free page total is a separate counter from the per-order ones and has to agree
            // with them: eight order-2 and two order-3 blocks make 32 + 16 = 48 pages.
            free += c.blocks[o] << o;
        }
        atomic_set(&z.vm_stat[NR_FREE_PAGES], int(free));
        // The threshold in force is 500 by default, so an index of 300 is refused as too little
        // memory and 600 is accepted as fragmentation.
        EXPECT_EQ(compaction_suitable(&z, c.order, 0, ZONE_NORMAL), c.suitable) << c.name;
    }
    // One order-10 block: index -1000, suitable while the watermark with headroom passes.
    zone z = {};
    z.free_area[10].nr_free = 1;
    atomic_set(&z.vm_stat[NR_FREE_PAGES], 1024);
    EXPECT_EQ(fragmentation_index(&z, 4), -1000);
    EXPECT_TRUE(compaction_suitable(&z, 4, 0, ZONE_NORMAL));
    // A watermark of 993 plus 32 pages of headroom asks for 1025 pages, one more than the zone has
    // free.
    EXPECT_FALSE(compaction_suitable(&z, 4, 1024 - 32 + 1, ZONE_NORMAL)); // 2 * 16 pages of headroom
}

TEST(CompactionPolicy, Deferral)
{
    zone z = {};
    z.failed_order = 5;
    z.defer_shift = 2;
    // A shift of 2 gives a limit of 1 << 2 = 4 attempts: the first three are deferred and the
    // fourth goes ahead.
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(compaction_deferred(&z, 5)) << i;
    EXPECT_FALSE(compaction_deferred(&z, 5));
    EXPECT_FALSE(compaction_deferred(&z, 6)); // held at the limit
    // Orders below the failed one are not deferred, whatever the counters hold.
    for (int i = 0; i < 8; i++)
        EXPECT_FALSE(compaction_deferred(&z, 4));

    // A failure at a lower order restarts the count, raises the shift by one and lowers
    // failed_order to 3.
    defer_compaction(&z, 3);
    EXPECT_EQ(z.defer_shift, 3u);
    EXPECT_EQ(z.defer_considered, 0u);
    EXPECT_EQ(z.failed_order, 3);
    // Repeated failures stop raising the shift at 6, which is at most 64 attempts, and a failure
    // at a higher order does not raise failed_order.
    for (int i = 0; i < 10; i++)
        defer_compaction(&z, 7);
    EXPECT_EQ(z.defer_shift, 6u);
    EXPECT_EQ(z.failed_order, 3);

    // Without a confirmed allocation only failed_order moves, to one above the order that worked
    // (4 + 1 = 5), and the backoff stays.
    compaction_defer_reset(&z, 4, false);
    EXPECT_EQ(z.defer_shift, 6u);
    EXPECT_EQ(z.failed_order, 5);
    // A confirmed allocation clears the backoff, but failed_order does not come down from 5 to 3.
    compaction_defer_reset(&z, 2, true);
    EXPECT_EQ(z.defer_shift, 0u);
    EXPECT_EQ(z.failed_order, 5);

    // A restart needs the highest shift, a full count of 1 << 6 = 64 and an order no lower than
    // failed_order. The two refusals below each break one of these conditions.
    z.defer_shift = 6;
    z.defer_considered = 64;
    EXPECT_TRUE(compaction_restarting(&z, 5));
    EXPECT_FALSE(compaction_restarting(&z, 4));
    z.defer_considered = 63;
    EXPECT_FALSE(compaction_restarting(&z, 5));
}

TEST_F(booted, SkipHintResetOnlyWhenStale)
{
    zone *z = normal();
    // A movable block with free pages, marked skip.
    page *p = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
    ASSERT_TRUE(p);
    // The page is freed right after this; p and pfn serve only to name the block whose skip bit is
    // tested.
    unsigned long pfn = page_to_pfn(p);
    __free_pages(p, 0);
    set_pfnblock_bit(p, pfn, PB_migrate_skip);
    z->skip_hints_stale = false;
    // Without the stale mark even a direct call has to leave the skip bit in place.
    __reset_isolation_suitable(z);
    EXPECT_TRUE(get_pfnblock_bit(p, pfn, PB_migrate_skip));
    z->skip_hints_stale = true;
    reset_isolation_suitable(&contig_page_data);
    EXPECT_FALSE(get_pfnblock_bit(p, pfn, PB_migrate_skip));
    EXPECT_FALSE(z->skip_hints_stale);
}

// Declared here because the next test uses both, while their definitions sit with the compact_zone
// tests.
unsigned long fragment();
void expect_owned_intact();

// A synchronous light run for an order-9 movable allocation over the Normal zone.
compact_request order9_request()
{
    compact_request cc = {};
    cc.zone = normal();
    cc.order = 9;
    cc.gfp = GFP_HIGHUSER_MOVABLE;
    cc.mode = MIG_SYNC_LIGHT;
    cc.highest_zone = ZONE_NORMAL;
    cc.alloc_bits = AL_WMARK_MIN;
    return cc;
}

TEST_F(booted, RestartingRunClearsSkipHints)
{
    zone *z = normal();
    ASSERT_GT(fragment(), 100u);
    // The highest movable block with a free page, marked skip: the reset's free side finds it.
    page *p = nullptr;
    // Walks down from the last pfn of the zone and stops at the first free block head of movable
    // type.
    for (unsigned long pfn = zone_end_pfn(z) - 1; pfn > z->zone_start_pfn && !p; pfn--)
        if (PageBuddy(pfn_page(pfn)) && get_pageblock_migratetype(pfn_page(pfn)) == MIGRATE_MOVABLE)
            p = pfn_page(pfn);
    ASSERT_TRUE(p);
    unsigned long pfn = page_to_pfn(p);
    set_pfnblock_bit(p, pfn, PB_migrate_skip);
    z->skip_hints_stale = true;
    // These three values make compaction_restarting true for order 9. They must be set before the
    // run, which is expected to drop the stale hints when it starts.
    z->failed_order = 0;
    z->defer_shift = 6;
    z->defer_considered = 64;
    compact_request cc = order9_request();
    cc.skip_bits_frozen = true;
    compact_zone(&cc, nullptr);
    // The bit is read after the whole run, so a scan that set it again would fail here just like a
    // missing reset.
    EXPECT_FALSE(get_pfnblock_bit(p, pfn, PB_migrate_skip));
    EXPECT_FALSE(z->skip_hints_stale);
    expect_owned_intact();
    release_all();
}

// ---- migrate_pages ----

TEST_F(booted, MigratesInBatchesOf512)
{
    LIST_HEAD(l);
    isolate(600, &l);
    // Event counters are global and keep growing, so the test compares differences.
    unsigned long ok0 = vm_event_states.event[PGMIGRATE_SUCCESS];
    unsigned succeeded = 0;
    EXPECT_EQ(migrate_pages(&l, t_alloc, nullptr, 0, MIG_ASYNC, MR_COMPACTION, &succeeded), 0);
    EXPECT_TRUE(list_empty(&l));
    EXPECT_EQ(succeeded, 600u);
    EXPECT_EQ(vm_event_states.event[PGMIGRATE_SUCCESS] - ok0, 600u);
    ASSERT_EQ(own.batches_seen, 2);
    EXPECT_EQ(own.allocs_at_first_migrate[0], 512u);
    EXPECT_EQ(own.allocs_at_first_migrate[1], 600u);
    // The list was empty after isolation, so its 600 entries are the targets that t_migrate
    // linked.
    EXPECT_EQ(count_list(&own.pages), 600u);
    for (list_head *q = own.pages.next; q != &own.pages; q = q->next) {
        page *p = container_of(q, page, lru);
        EXPECT_TRUE(intact(p));
        EXPECT_FALSE(page_movable_ops_isolated(p));
        EXPECT_EQ(page_ref_count(p), 1);
    }
    release_all();
    EXPECT_EQ(patest::check_invariants(), "");
}

TEST_F(booted, FreedAfterIsolationCountsAsMigrated)
{
    page *p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_TRUE(p);
    get_page(p); // the isolation reference; the owner then drops its own
    put_page_testzero(p);
    LIST_HEAD(l);
    list_add(&p->lru, &l);
    unsigned long free0 = zone_page_state(normal(), NR_FREE_PAGES);
    unsigned succeeded = 0;
    // With only the isolation reference left there is nothing to move: the page is freed without
    // asking for a target, yet it is counted as a success.
    EXPECT_EQ(migrate_pages(&l, t_alloc, nullptr, 0, MIG_SYNC, MR_COMPACTION, &succeeded), 0);
    EXPECT_EQ(succeeded, 1u);
    EXPECT_EQ(own.allocs, 0u);
    EXPECT_EQ(zone_page_state(normal(), NR_FREE_PAGES), free0 + 1);
}

TEST_F(booted, NoTargetGivesEnomemWithTheListBack)
{
    for (int mode : {MIG_ASYNC, MIG_SYNC_LIGHT}) {
        LIST_HEAD(l);
        isolate(5, &l);
        fail_targets_from = 0;
        unsigned long fail0 = vm_event_states.event[PGMIGRATE_FAIL];
        EXPECT_EQ(migrate_pages(&l, t_alloc, nullptr, 0, mode, MR_COMPACTION, nullptr), -ENOMEM) << mode;
        EXPECT_EQ(count_list(&l), 5u) << mode;
        // One failure is counted, not five, although all five pages come back on the list.
        EXPECT_EQ(vm_event_states.event[PGMIGRATE_FAIL] - fail0, 1u) << mode;
        putback_movable_pages(&l);
        // own.putbacks keeps growing over the loop: 5 after the asynchronous turn and 10 after the
        // synchronous one.
        EXPECT_EQ(own.putbacks, 5u * unsigned(mode == MIG_ASYNC ? 1 : 2));
        fail_targets_from = -1;
    }
    release_all();
    EXPECT_EQ(patest::check_invariants(), "");
}

TEST_F(booted, RetriesThenFailsWithNothingLost)
{
    struct {
        int mode, rc;
        // -EAGAIN is retried up to ten times in both kinds of mode; the synchronous modes split
        // this into 3 asynchronous tries and 7 with the page alone. Other errors are not retried
        // within a stage, so -EBUSY in asynchronous mode costs one call.
        unsigned long calls; // migrate calls for the one page
    } cases[] = {
        {MIG_ASYNC, -EAGAIN, 10},
        {MIG_SYNC_LIGHT, -EAGAIN, 3 + 7},
        {MIG_SYNC, -EAGAIN, 3 + 7},
        {MIG_ASYNC, -EBUSY, 1},
        {MIG_SYNC, -EIO, 2}, // once in the asynchronous try, once alone
    };
    for (auto c : cases) {
        LIST_HEAD(l);
        isolate(1, &l);
        own.migrate_calls = 0;
        own.migrate_rc = c.rc;
        // Taken after the isolation, so only targets that were allocated and not given back could
        // change it.
        unsigned long free0 = zone_page_state(normal(), NR_FREE_PAGES);
        // A positive result is the number of pages left unmigrated; the callback's own error code
        // is not passed on.
        EXPECT_EQ(migrate_pages(&l, t_alloc, nullptr, 0, c.mode, MR_COMPACTION, nullptr), 1) << c.mode << c.rc;
        EXPECT_EQ(own.migrate_calls, c.calls) << c.mode << c.rc;
        ASSERT_EQ(count_list(&l), 1u);
        page *p = container_of(l.next, page, lru);
        EXPECT_TRUE(page_movable_ops_isolated(p));
        EXPECT_EQ(page_ref_count(p), 2);
        EXPECT_EQ(zone_page_state(normal(), NR_FREE_PAGES), free0); // every target went back
        putback_movable_pages(&l);
        EXPECT_FALSE(page_movable_ops_isolated(p));
        EXPECT_EQ(page_ref_count(p), 1);
        own.migrate_rc = 0;
    }
    release_all();
    EXPECT_EQ(patest::check_invariants(), "");
}

// Works on the PGTY_zsmalloc slot, apart from the one the fixture uses, and empties it at the end.
// A taken slot must be cleared with null before it can be filled again.
TEST(MovableOps, Registration)
{
    EXPECT_EQ(set_movable_ops(&t_ops, PGTY_zsmalloc), 0);
    EXPECT_EQ(set_movable_ops(&t_ops, PGTY_zsmalloc), -EBUSY);
    EXPECT_EQ(set_movable_ops(nullptr, PGTY_zsmalloc), 0);
    EXPECT_EQ(set_movable_ops(&t_ops, PGTY_zsmalloc), 0);
    EXPECT_EQ(set_movable_ops(&t_ops, PGTY_table), -EINVAL);
    EXPECT_EQ(set_movable_ops(&t_ops, 0x12), -EINVAL);
    EXPECT_EQ(set_movable_ops(nullptr, PGTY_zsmalloc), 0);
}

TEST_F(booted, IsolationRefusals)
{
    page *p = new_owned(1);
    ASSERT_TRUE(p);
    own.fail_isolate = 1;
    EXPECT_FALSE(isolate_movable_ops_page(p, 0));
    // A refusal by the owner must also give back the reference taken for the attempt, otherwise
    // the count would stay at 2.
    EXPECT_EQ(page_ref_count(p), 1);
    own.fail_isolate = 0;
    EXPECT_TRUE(isolate_movable_ops_page(p, 0));
    EXPECT_FALSE(isolate_movable_ops_page(p, 0)); // already isolated
    EXPECT_EQ(page_ref_count(p), 2);
    LIST_HEAD(l);
    list_add(&p->lru, &l);
    putback_movable_pages(&l);
    EXPECT_EQ(page_ref_count(p), 1);
    release_all();
}

// ---- compact_zone ----

// Takes every free movable page as an owned page and gives back about half of them.
unsigned long fragment()
{
    std::vector<page *> taken;
    // Starts far above the small serials that isolate() hands out, so the two kinds of page carry
    // different patterns.
    unsigned long serial = 1000000;
    // Past the watermarks, so that no free block is left over.
    for (;;) {
        page *p = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_MEMALLOC | __GFP_NOWARN | __GFP_NORETRY, 0);
        if (!p)
            break;
        taken.push_back(p);
    }
    unsigned long kept = 0;
    for (size_t i = 0; i < taken.size(); i++) {
        page *p = taken[i];
        // Bit 16 of the product decides, so the choice is the same on each run for a given index:
        // index 0 is kept, 1 is freed, and 2 and 3 are kept.
        if ((u32(i) * 2654435761u) & 0x10000) { // an irregular half
            __free_pages(p, 0);
            continue;
        }
        p->index = serial++;
        fill(p);
        page_type_set(p, PGTY_offline);
        SetPageMovableOps(p);
        list_add_tail(&p->lru, &own.pages);
        own.owned++;
        kept++;
    }
    return kept;
}

// A larger block counts as well, since it can be split down to the order asked for.
bool free_block_at_least(zone *z, unsigned order)
{
    for (unsigned o = order; o < NR_PAGE_ORDERS; o++)
        if (z->free_area[o].nr_free)
            return true;
    return false;
}

// Call it when no page is isolated and before release_all. A page lost by migration shows up as a
// list shorter than own.owned, and one that was isolated but neither moved nor put back breaks the
// second sum.
void expect_owned_intact()
{
    unsigned long n = 0;
    for (list_head *q = own.pages.next; q != &own.pages; q = q->next) {
        page *p = container_of(q, page, lru);
        EXPECT_TRUE(intact(p)) << page_to_pfn(p);
        EXPECT_FALSE(page_movable_ops_isolated(p));
        n++;
    }
    EXPECT_EQ(n, own.owned);
    EXPECT_EQ(own.isolations, own.moved + own.putbacks);
}

TEST_F(booted, CompactZoneMakesAFreeBlockOfTheOrder)
{
    zone *z = normal();
    ASSERT_GT(fragment(), 100u);
    // Without this precondition a block of the order might already be free, and success would say
    // nothing about compaction.
    ASSERT_FALSE(free_block_at_least(z, 9));
    compact_request cc = order9_request();
    EXPECT_EQ(compact_zone(&cc, nullptr), CR_SUCCESS);
    EXPECT_TRUE(free_block_at_least(z, 9));
    EXPECT_GT(own.moved, 0u);
    // Nothing may stay behind in the request: pages still on its lists would be lost to both the
    // zone and the owner.
    EXPECT_EQ(cc.nr_free_isolated, 0u);
    EXPECT_EQ(cc.nr_migrate_isolated, 0u);
    EXPECT_TRUE(list_empty(&cc.migrate_list));
    for (unsigned o = 0; o < NR_PAGE_ORDERS; o++)
        EXPECT_TRUE(list_empty(&cc.free_lists[o]));
    expect_owned_intact();
    EXPECT_EQ(patest::check_invariants(), "");
    release_all();
}

TEST_F(booted, DirectRunCapturesTheBlock)
{
    zone *z = normal();
    ASSERT_GT(fragment(), 100u);
    ASSERT_FALSE(free_block_at_least(z, 9));
    alloc_context ac = {};
    ac.zonelist = &contig_page_data.node_zonelists[0];
    ac.highest_zoneidx = ZONE_NORMAL;
    ac.migratetype = MIGRATE_MOVABLE;
    ac.preferred_zoneref = first_zones_zonelist(ac.zonelist, ac.highest_zoneidx, nullptr);
    page *captured = nullptr;
    // The free path captures only for tasks that are not kernel threads.
    u32 flags = current->flags;
    // Changed just around the call and restored before any assertion, so a fatal failure cannot
    // leave the task's flags altered.
    current->flags &= ~PF_KTHREAD;
    compact_outcome r = try_to_compact_pages(GFP_HIGHUSER_MOVABLE, 9, AL_WMARK_MIN, &ac, CP_SYNC_LIGHT, &captured);
    current->flags = flags;
    EXPECT_EQ(r, CR_SUCCESS);
    ASSERT_TRUE(captured);
    EXPECT_EQ(page_to_pfn(captured) % 512, 0u);
    // A captured block goes straight to the task and must not be on a free list as well, or it
    // could be handed out twice.
    EXPECT_FALSE(PageBuddy(captured));
    EXPECT_EQ(current->capture_control, nullptr);
    // The captured block is the caller's: prepare it as the allocator would and give it back.
    prep_new_page(captured, 9, GFP_KERNEL, 0);
    set_page_count(captured, 1);
    __free_pages(captured, 9);
    expect_owned_intact();
    release_all();
    EXPECT_EQ(patest::check_invariants(), "");
}

TEST_F(booted, ScannersMeetingInADirectRunMarkTheHintsStale)
{
    for (bool direct : {true, false}) {
        zone *z = normal();
        // Cleared in each turn, because the direct run comes first and leaves the mark set.
        z->skip_hints_stale = false;
        compact_request cc = {};
        cc.zone = z;
        cc.order = -1;
        cc.gfp = GFP_KERNEL;
        cc.mode = MIG_SYNC;
        cc.direct = direct;
        cc.scan_whole_zone = true;
        EXPECT_EQ(compact_zone(&cc, nullptr), CR_WHOLE_ZONE_DONE);
        EXPECT_EQ(z->skip_hints_stale, direct);
        // When the scanners meet, the hints return to the two ends of the zone: its first pfn, and
        // the start of the block holding its last. With 512-page blocks and an end of 4096, the
        // latter is 3584.
        EXPECT_EQ(z->migrate_scan_hint[0], z->zone_start_pfn);
        EXPECT_EQ(z->free_scan_hint, ALIGN_DOWN(zone_end_pfn(z) - 1, pageblock_nr_pages));
    }
}

TEST_F(booted, AsyncDirectRunForAnAbsentTypePassesEveryBlock)
{
    zone *z = normal();
    ASSERT_GT(fragment(), 100u);
    // No block is reclaimable: the asynchronous direct run isolates nothing and moves the
    // migration hint past every block until the scanners meet.
    compact_request cc = {};
    cc.zone = z;
    cc.order = 9;
    cc.gfp = GFP_KERNEL | __GFP_RECLAIMABLE;
    cc.mode = MIG_ASYNC;
    cc.direct = true;
    cc.highest_zone = ZONE_NORMAL;
    cc.alloc_bits = AL_WMARK_MIN;
    compact_outcome r = compact_zone(&cc, nullptr);
    // Both outcomes are accepted; the checks that follow pin down that nothing was isolated and
    // that the scan did reach the meeting point.
    EXPECT_TRUE(r == CR_PARTIAL_DONE || r == CR_WHOLE_ZONE_DONE) << r;
    EXPECT_EQ(own.isolations, 0u);
    EXPECT_TRUE(z->skip_hints_stale);
    expect_owned_intact();
    release_all();
}

// ---- Sysctls and kcompactd's requests ----

const ctl_table *entry(const char *name)
{
    for (unsigned i = 0; i < vm_compaction_size; i++)
        if (!::strcmp(vm_compaction[i].procname, name))
            return &vm_compaction[i];
    return nullptr;
}

TEST_F(booted, CompactMemorySysctl)
{
    const ctl_table *t = entry("compact_memory");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->mode, 0200);
    unsigned long scanned = vm_event_states.event[COMPACTMIGRATE_SCANNED];
    // Values other than 1 must be refused before any scanning starts, which the unchanged scan
    // counter confirms.
    EXPECT_EQ(patest::write_sysctl(t, "2"), -EINVAL);
    EXPECT_EQ(vm_event_states.event[COMPACTMIGRATE_SCANNED], scanned);
    EXPECT_EQ(patest::write_sysctl(t, "x"), -EINVAL);
    // Allocations would succeed; writing 1 still compacts every zone.
    ASSERT_TRUE(free_block_at_least(normal(), 10));
    EXPECT_EQ(patest::write_sysctl(t, "1"), 0);
    EXPECT_GT(vm_event_states.event[COMPACTMIGRATE_SCANNED], scanned);
}

TEST_F(booted, TunablesRefuseValuesOutsideTheirRanges)
{
    struct {
        const char *name, *text;
        // Lets the signed and unsigned tunables share one table; the cast only changes signedness,
        // and the values compared fit both types.
        int *var;
        int before;
    } cases[] = {
        {"compaction_proactiveness", "101", reinterpret_cast<int *>(&sysctl_compaction_proactiveness), 20},
        {"compaction_proactiveness", "-1", reinterpret_cast<int *>(&sysctl_compaction_proactiveness), 20},
        {"extfrag_threshold", "1001", &sysctl_extfrag_threshold, 500},
        {"extfrag_threshold", "abc", &sysctl_extfrag_threshold, 500},
        {"compact_unevictable_allowed", "2", &sysctl_compact_unevictable_allowed, 1},
    };
    for (auto c : cases) {
        const ctl_table *t = entry(c.name);
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(*c.var, c.before) << c.name;
        EXPECT_EQ(patest::write_sysctl(t, c.text), -EINVAL) << c.name << " " << c.text;
        // A refused write must leave the old value in place, both for numbers out of range and for
        // text that is not a number.
        EXPECT_EQ(*c.var, c.before) << c.name;
    }
    EXPECT_EQ(patest::write_sysctl(entry("extfrag_threshold"), "600"), 0);
    EXPECT_EQ(sysctl_extfrag_threshold, 600);
    sysctl_extfrag_threshold = 500;
    // Cleared first, so that a set flag after the write can only come from that write.
    contig_page_data.proactive_trigger = false;
    EXPECT_EQ(patest::write_sysctl(entry("compaction_proactiveness"), "30"), 0);
    EXPECT_EQ(sysctl_compaction_proactiveness, 30u);
    EXPECT_TRUE(contig_page_data.proactive_trigger);
    sysctl_compaction_proactiveness = 20;
    contig_page_data.proactive_trigger = false;
}

TEST_F(booted, WakeupRaisesTheOrderAndLowersTheZoneLimit)
{
    pglist_data *pgdat = &contig_page_data;
    pgdat->kcompactd_order = 2;
    pgdat->kcompactd_zone_limit = 1;
    wakeup_kcompactd(pgdat, 0, 0); // order 0 does nothing
    EXPECT_EQ(pgdat->kcompactd_order, 2);
    EXPECT_EQ(pgdat->kcompactd_zone_limit, 1);
    wakeup_kcompactd(pgdat, 4, 0);
    EXPECT_EQ(pgdat->kcompactd_order, 4);
    EXPECT_EQ(pgdat->kcompactd_zone_limit, 0);
    // A lower order and a higher zone than those pending change nothing: the order keeps the
    // maximum and the zone limit the minimum of the requests.
    wakeup_kcompactd(pgdat, 3, 1);
    EXPECT_EQ(pgdat->kcompactd_order, 4);
    EXPECT_EQ(pgdat->kcompactd_zone_limit, 0);
}

} // namespace

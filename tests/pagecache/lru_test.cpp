// The LRU lists and their batches: the add batch of 31, promotion by access inside the batch
// and on a list, culling and rescue of unevictable folios, the deactivations, lazy freeing,
// the release of encoded page arrays, the cost halving rule, the list counters against a
// recount after random operations, the bypass while LRU caching is disabled, and a migration
// of LRU folios whose failure goes back to its list.
#include <random>

#include <vorel/migrate.h>

#include "pagecache_env.h"

using namespace pc_test;

namespace {

lruvec *node_lists() { return node_lruvec(NODE_DATA(0)); }

// The list a folio is linked on, or -1 (the unevictable list is never linked).
int list_of(folio *f)
{
    lruvec *lv = node_lists();
    for (unsigned lru = 0; lru < LRU_UNEVICTABLE; lru++)
        for (list_head *p = lv->lists[lru].next; p != &lv->lists[lru]; p = p->next)
            if (p == &f->p.lru)
                return int(lru);
    return -1;
}
folio *first_on(unsigned lru) { return reinterpret_cast<folio *>(container_of(node_lists()->lists[lru].next, page, lru)); }
folio *last_on(unsigned lru) { return reinterpret_cast<folio *>(container_of(node_lists()->lists[lru].prev, page, lru)); }

// A folio on its list (drained there), with the caller's reference.
folio *listed_folio()
{
    folio *f = alloc_folio();
    EXPECT_NE(f, nullptr);
    folio_add_lru(f);
    lru_add_drain();
    return f;
}

struct lru : testing::Test {
    void SetUp() override
    {
        boot();
        lru_add_drain();
    }
};

} // namespace

TEST_F(lru, the_31st_folio_moves_the_add_batch)
{
    long inactive = node_count(NR_INACTIVE_FILE);
    std::vector<folio *> fs;
    for (int i = 0; i < 30; i++) {
        folio *f = alloc_folio();
        folio_add_lru(f);
        fs.push_back(f);
        EXPECT_FALSE(folio_test_lru(f)) << i;
        EXPECT_EQ(folio_ref_count(f), 2) << "the batch's reference";
    }
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), inactive);
    for (folio *f : fs)
        EXPECT_EQ(list_of(f), -1);
    folio *last = alloc_folio();
    folio_add_lru(last);
    fs.push_back(last);
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), inactive + 31);
    for (folio *f : fs) {
        EXPECT_TRUE(folio_test_lru(f));
        EXPECT_EQ(list_of(f), int(LRU_INACTIVE_FILE));
        EXPECT_EQ(folio_ref_count(f), 1);
    }
    // The last reference takes each off its list.
    for (folio *f : fs)
        folio_put(f);
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), inactive);
}

// Two accesses while the folio waits in the add batch mark it active there: the drain links it
// on the active list without counting an activation.  On a list, the second access activates.
TEST_F(lru, accesses_promote_a_folio_in_the_batch_and_on_a_list)
{
    unsigned long activations = event_count(PGACTIVATE);
    folio *f = alloc_folio();
    folio_add_lru(f);
    folio_mark_accessed(f);
    EXPECT_TRUE(folio_test_referenced(f));
    EXPECT_FALSE(folio_test_active(f));
    folio_mark_accessed(f);
    EXPECT_TRUE(folio_test_active(f));
    EXPECT_FALSE(folio_test_referenced(f));
    EXPECT_FALSE(folio_test_lru(f));
    lru_add_drain();
    EXPECT_EQ(list_of(f), int(LRU_ACTIVE_FILE));
    EXPECT_EQ(event_count(PGACTIVATE), activations);

    folio *g = listed_folio();
    EXPECT_EQ(list_of(g), int(LRU_INACTIVE_FILE));
    folio_mark_accessed(g);
    EXPECT_EQ(list_of(g), int(LRU_INACTIVE_FILE));
    folio_mark_accessed(g);
    EXPECT_EQ(list_of(g), int(LRU_ACTIVE_FILE));
    EXPECT_EQ(event_count(PGACTIVATE), activations + 1);

    // An uncached folio is left alone.
    folio *u = listed_folio();
    folio_set_dropbehind(u);
    folio_mark_accessed(u);
    folio_mark_accessed(u);
    EXPECT_FALSE(folio_test_referenced(u));
    EXPECT_EQ(list_of(u), int(LRU_INACTIVE_FILE));
    folio_clear_dropbehind(u);
    for (folio *x : {f, g, u})
        folio_put(x);
}

// A folio that cannot be evicted (mlocked, or of an unevictable mapping) is culled when added:
// counted in "nr_unevictable" and linked nowhere.  Once it can be evicted again the rescue
// moves it to its list.
TEST_F(lru, cull_and_rescue)
{
    address_space unevictable_mapping;
    address_space_init_once(&unevictable_mapping);
    set_bit(AS_UNEVICTABLE, &unevictable_mapping.as_flags);
    for (bool by_mapping : {false, true}) {
        SCOPED_TRACE(by_mapping ? "unevictable mapping" : "mlocked");
        unsigned long culled = event_count(UNEVICTABLE_PGCULLED), rescued = event_count(UNEVICTABLE_PGRESCUED),
                      scanned = event_count(UNEVICTABLE_PGSCANNED);
        long unevictable = node_count(NR_UNEVICTABLE), inactive = node_count(NR_INACTIVE_FILE);
        folio *f = alloc_folio();
        if (by_mapping)
            f->p.mapping = &unevictable_mapping;
        else
            __folio_set_mlocked(f);
        folio_add_lru(f);
        lru_add_drain();
        EXPECT_TRUE(folio_test_unevictable(f));
        EXPECT_TRUE(folio_test_lru(f));
        EXPECT_EQ(list_of(f), -1);
        EXPECT_EQ(folio_mlock_count(f), 0u);
        EXPECT_EQ(node_count(NR_UNEVICTABLE), unevictable + 1);
        EXPECT_EQ(event_count(UNEVICTABLE_PGCULLED), culled + 1);

        if (by_mapping)
            f->p.mapping = nullptr;
        else
            __folio_clear_mlocked(f);
        folio_batch fb;
        folio_batch_init(&fb);
        folio_batch_add(&fb, f);
        check_move_unevictable_folios(&fb);
        EXPECT_FALSE(folio_test_unevictable(f));
        EXPECT_EQ(list_of(f), int(LRU_INACTIVE_FILE));
        EXPECT_EQ(node_count(NR_UNEVICTABLE), unevictable);
        EXPECT_EQ(node_count(NR_INACTIVE_FILE), inactive + 1);
        EXPECT_EQ(event_count(UNEVICTABLE_PGRESCUED), rescued + 1);
        EXPECT_EQ(event_count(UNEVICTABLE_PGSCANNED), scanned + 1);
        folio_put(f);
    }
}

// deactivate_file_folio: a dirty folio goes to the head of the inactive list marked for
// reclaim, a clean one to its tail (counted rotated), and a mapped one stays, losing only the
// batch's reference.
TEST_F(lru, deactivate_file_folio_on_dirty_clean_and_mapped_folios)
{
    struct {
        const char *what;
        bool dirty, mapped;
        int list;
        bool at_head, reclaim;
        unsigned long rotated, deactivated;
    } cases[] = {
        {"dirty", true, false, LRU_INACTIVE_FILE, true, true, 0, 1},
        {"clean", false, false, LRU_INACTIVE_FILE, false, false, 1, 1},
        {"mapped", false, true, LRU_ACTIVE_FILE, true, false, 0, 0},
    };
    for (auto &c : cases) {
        folio *other = listed_folio(); // something else on the inactive list
        folio *f = listed_folio();
        folio_activate(f);
        ASSERT_EQ(list_of(f), int(LRU_ACTIVE_FILE));
        if (c.dirty)
            folio_set_dirty(f);
        if (c.mapped)
            atomic_set(&f->p._mapcount, 0);
        unsigned long rotated = event_count(PGROTATED), deactivated = event_count(PGDEACTIVATE);
        int refs = folio_ref_count(f);
        deactivate_file_folio(f);
        lru_add_drain();
        EXPECT_EQ(list_of(f), c.list) << c.what;
        EXPECT_EQ((c.at_head ? first_on(unsigned(c.list)) : last_on(unsigned(c.list))) == f, true) << c.what;
        EXPECT_EQ(folio_test_reclaim(f), c.reclaim) << c.what;
        EXPECT_EQ(event_count(PGROTATED) - rotated, c.rotated) << c.what;
        EXPECT_EQ(event_count(PGDEACTIVATE) - deactivated, c.deactivated) << c.what;
        EXPECT_EQ(folio_ref_count(f), refs) << c.what;
        folio_clear_dirty(f);
        folio_clear_reclaim(f);
        atomic_set(&f->p._mapcount, -1);
        folio_put(f);
        folio_put(other);
    }
}

// A clean anonymous folio marked lazily freeable leaves the anonymous list for the inactive
// file list, without `swapbacked`.
TEST_F(lru, lazy_free_moves_an_anonymous_folio_to_the_inactive_file_list)
{
    long anon = node_count(NR_INACTIVE_ANON), file = node_count(NR_INACTIVE_FILE);
    unsigned long lazy = event_count(PGLAZYFREE);
    folio *f = alloc_folio();
    f->p.mapping = reinterpret_cast<void *>(PAGE_MAPPING_ANON);
    __folio_set_swapbacked(f);
    folio_add_lru(f);
    lru_add_drain();
    EXPECT_EQ(list_of(f), int(LRU_INACTIVE_ANON));
    EXPECT_EQ(node_count(NR_INACTIVE_ANON), anon + 1);
    folio_mark_lazyfree(f);
    lru_add_drain();
    EXPECT_FALSE(folio_test_swapbacked(f));
    EXPECT_EQ(list_of(f), int(LRU_INACTIVE_FILE));
    EXPECT_EQ(node_count(NR_INACTIVE_ANON), anon);
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), file + 1);
    EXPECT_EQ(event_count(PGLAZYFREE), lazy + 1);
    // A file folio is no candidate.
    folio_mark_lazyfree(f);
    lru_add_drain();
    EXPECT_EQ(event_count(PGLAZYFREE), lazy + 1);
    folio_put(f);
}

// release_pages reads a count from the element after one whose bit 1 is set; a batch that
// fills is released and refilled; folios_put_refs that frees nothing leaves an empty batch.
TEST_F(lru, release_pages_with_encoded_counts)
{
    folio *a = listed_folio(), *b = listed_folio(), *c = listed_folio();
    for (folio *f : {a, b, c}) {
        folio_get(f);
        folio_get(f); // three each
    }
    encoded_page *enc[] = {
        encode_page(&a->p, ENCODED_PAGE_BIT_NR_PAGES_NEXT), encode_nr_pages(2), encode_page(&b->p, 0),
        encode_page(&c->p, ENCODED_PAGE_BIT_NR_PAGES_NEXT), encode_nr_pages(3),
    };
    long listed = node_count(NR_INACTIVE_FILE);
    release_pages(enc, 5);
    EXPECT_EQ(folio_ref_count(a), 1);
    EXPECT_EQ(folio_ref_count(b), 2);
    EXPECT_TRUE(is_free_buddy_page(&c->p)) << "its last reference went";
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), listed - 1);

    // Forty pages, more than a batch holds.
    std::vector<page *> pages;
    for (int i = 0; i < 40; i++)
        pages.push_back(&listed_folio()->p);
    release_pages(pages.data(), int(pages.size()));
    for (page *p : pages)
        EXPECT_TRUE(is_free_buddy_page(p));
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), listed - 1);

    folio_batch fb;
    folio_batch_init(&fb);
    folio_batch_add(&fb, a);
    folio_batch_add(&fb, b);
    fb.pos = 1;
    folio_get(a);
    folios_put(&fb);
    EXPECT_EQ(folio_batch_count(&fb), 0u);
    EXPECT_EQ(fb.pos, 0);
    EXPECT_EQ(folio_ref_count(a), 1);
    EXPECT_EQ(folio_ref_count(b), 1);
    folio_put(a);
    folio_put(b);
}

// Cost bookkeeping: cost = 32 per I/O page + 1 per rotation; both costs are halved when their
// sum exceeds a quarter of the four evictable lists.
TEST_F(lru, the_cost_halving_rule)
{
    lruvec *lv = node_lists();
    std::vector<folio *> fs;
    for (int i = 0; i < 40; i++)
        fs.push_back(listed_folio());
    long lrusize = node_count(NR_INACTIVE_ANON) + node_count(NR_ACTIVE_ANON) + node_count(NR_INACTIVE_FILE) +
                   node_count(NR_ACTIVE_FILE);
    ASSERT_EQ(lrusize, 40) << "only this test's folios are listed";
    lv->anon_reclaim_cost = lv->file_reclaim_cost = 0;
    struct {
        bool file;
        unsigned io, rotated;
        unsigned long anon_after, file_after;
    } steps[] = {
        {true, 0, 0, 0, 0},   // no cost: nothing changes
        {true, 0, 5, 0, 5},   // 5 <= 10
        {false, 0, 5, 5, 5},  // 10 <= 10
        {false, 0, 1, 3, 2},  // 11 > 10: 6/2, 5/2
        {true, 1, 0, 1, 17},  // 3 + 34 > 10: 3/2, 34/2
    };
    for (auto &s : steps) {
        spin_lock_irq(&lv->lru_lock);
        lru_note_cost_unlock_irq(lv, s.file, s.io, s.rotated);
        EXPECT_FALSE(irqs_disabled());
        EXPECT_EQ(lv->anon_reclaim_cost, s.anon_after);
        EXPECT_EQ(lv->file_reclaim_cost, s.file_after);
    }
    for (folio *f : fs)
        folio_put(f);
    lv->anon_reclaim_cost = lv->file_reclaim_cost = 0;
}

// Random queueing, moving, isolation and release of 40 folios (some anonymous): after every
// step the list and zone counters equal a recount of the lists, every folio with `lru` is on
// the list its flags name (unevictable ones on none), and none is active and unevictable.
TEST_F(lru, list_counters_equal_a_recount_after_random_operations)
{
    constexpr int N = 40;
    long base[NR_LRU_LISTS];
    for (unsigned l = 0; l < NR_LRU_LISTS; l++)
        base[l] = node_count(node_stat_item(NR_INACTIVE_ANON + l));
    std::vector<folio *> fs(N);
    std::vector<bool> isolated(N);
    for (int i = 0; i < N; i++) {
        fs[i] = alloc_folio();
        if (i % 3 == 0) {
            fs[i]->p.mapping = reinterpret_cast<void *>(PAGE_MAPPING_ANON);
            __folio_set_swapbacked(fs[i]);
        }
        folio_add_lru(fs[i]);
    }
    std::mt19937 rng(1123);
    for (int step = 0; step < 3000; step++) {
        int i = int(rng() % N);
        folio *f = fs[i];
        int op = int(rng() % 9);
        SCOPED_TRACE("seed 1123, step " + std::to_string(step) + ", op " + std::to_string(op));
        switch (op) {
        case 0: folio_mark_accessed(f); break;
        case 1: folio_deactivate(f); break;
        case 2: deactivate_file_folio(f); break;
        case 3: folio_rotate_reclaimable(f); break;
        case 4: folio_mark_lazyfree(f); break;
        case 5:
            if (isolated[i]) {
                folio_putback_lru(f);
                isolated[i] = false;
            } else if (folio_isolate_lru(f)) {
                isolated[i] = true;
            }
            break;
        case 6:
            if (!isolated[i] && folio_test_lru(f)) {
                if (folio_test_mlocked(f)) {
                    munlock_folio(f);
                } else {
                    mlock_folio(f);
                }
            }
            break;
        case 7: lru_add_drain(); break;
        default: folio_activate(f); break;
        }
        // The recount.
        long per_list[NR_LRU_LISTS] = {};
        lruvec *lv = node_lists();
        for (unsigned l = 0; l < LRU_UNEVICTABLE; l++)
            for (list_head *p = lv->lists[l].next; p != &lv->lists[l]; p = p->next)
                per_list[l]++;
        for (folio *g : fs) {
            ASSERT_FALSE(folio_test_active(g) && folio_test_unevictable(g));
            if (!folio_test_lru(g)) {
                ASSERT_EQ(list_of(g), -1);
                continue;
            }
            if (folio_test_unevictable(g)) {
                per_list[LRU_UNEVICTABLE]++;
                ASSERT_EQ(list_of(g), -1);
            } else {
                ASSERT_EQ(list_of(g), int(folio_lru_list(g)));
            }
        }
        for (unsigned l = 0; l < NR_LRU_LISTS; l++) {
            ASSERT_EQ(node_count(node_stat_item(NR_INACTIVE_ANON + l)) - base[l], per_list[l]) << "list " << l;
            unsigned long zones = 0;
            for (zone &z : NODE_DATA(0)->node_zones)
                zones += zone_page_state(&z, zone_stat_item(NR_ZONE_INACTIVE_ANON + l));
            ASSERT_EQ(long(zones) - base[l], per_list[l]) << "zone counters of list " << l;
        }
    }
    lru_add_drain();
    for (int i = 0; i < N; i++) {
        if (isolated[i])
            folio_putback_lru(fs[i]);
    }
    lru_add_drain();
    for (folio *f : fs) {
        if (folio_test_mlocked(f))
            munlock_folio(f);
    }
    lru_add_drain();
    for (folio *f : fs) {
        f->p.mapping = nullptr;
        folio_put(f);
    }
    for (unsigned l = 0; l < NR_LRU_LISTS; l++)
        EXPECT_EQ(node_count(node_stat_item(NR_INACTIVE_ANON + l)), base[l]) << "list " << l;
}

// While LRU caching is disabled every queued folio moves at once.
TEST_F(lru, disabled_caching_moves_queued_folios_at_once)
{
    wq_test::run([] {
        folio *f = alloc_folio(), *g = alloc_folio();
        lru_cache_disable();
        EXPECT_TRUE(lru_cache_disabled());
        folio_add_lru(f);
        EXPECT_TRUE(folio_test_lru(f));
        lru_cache_enable();
        EXPECT_FALSE(lru_cache_disabled());
        folio_add_lru(g);
        EXPECT_FALSE(folio_test_lru(g));
        lru_add_drain();
        EXPECT_TRUE(folio_test_lru(g));
        folio_put(f);
        folio_put(g);
    });
}

namespace {
folio *lru_migration_target(folio *, unsigned long) { return alloc_folio(); }
} // namespace

// LRU folios isolated for migration count as isolated; the one freed meanwhile goes, the one
// that cannot move (an extra reference) goes back to its list with the putback.
TEST_F(lru, a_migration_of_lru_folios_puts_its_failures_back_on_their_lists)
{
    long listed = node_count(NR_INACTIVE_FILE), isolated = node_count(NR_ISOLATED_FILE);
    folio *gone = listed_folio(), *busy = listed_folio();
    LIST_HEAD(from);
    ASSERT_TRUE(isolate_folio_to_list(gone, &from));
    ASSERT_TRUE(isolate_folio_to_list(busy, &from));
    EXPECT_FALSE(isolate_folio_to_list(busy, &from)) << "already isolated";
    EXPECT_FALSE(folio_test_lru(busy));
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), listed);
    EXPECT_EQ(node_count(NR_ISOLATED_FILE), isolated + 2);
    folio_put(gone); // only the isolation holds it now
    unsigned succeeded = 0;
    int rc = migrate_pages(&from, lru_migration_target, nullptr, 0, MIG_SYNC, MR_COMPACTION, &succeeded);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(succeeded, 1u);
    ASSERT_TRUE(list_is_singular(&from));
    EXPECT_EQ(from.next, &busy->p.lru);
    putback_movable_pages(&from);
    EXPECT_TRUE(list_empty(&from));
    EXPECT_EQ(node_count(NR_ISOLATED_FILE), isolated);
    lru_add_drain();
    EXPECT_TRUE(folio_test_lru(busy));
    EXPECT_EQ(list_of(busy), int(LRU_INACTIVE_FILE));
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), listed + 1);
    folio_put(busy);
}

// Refault detection: the shadow entry an eviction leaves for either type, the refault decision
// against the memory the folio competes in and its counters, and the shadow-node list with its
// shrinker: which nodes are on it, what it counts and what a scan deletes.
#include <gtest/gtest.h>

#include <tests/shared/initcalls.h>
#include <tests/shared/printk_capture.h>
#include <vorel/mman.h>
#include <vorel/shrinker.h>

#include "pagecache_env.h"

using namespace pc_test;

namespace {

// One counter for the whole node, shared by the tests in this program, so a test sets it before it
// relies on its value. Evictions and recent refaults both advance it.
atomic_t &age() { return node_lruvec(NODE_DATA(0))->nonresident_age; }
unsigned long stat(node_stat_item i) { return node_page_state(NODE_DATA(0), i); }

// Evicts f as reclaim would (locked, no reference, off the lists) at the given age.
void *evict_at(folio *f, unsigned long at)
{
    // Set before the eviction, which packs the current age into the shadow and then advances the
    // counter: the shadow records at, the counter ends at at + 1.
    atomic_set(&age(), int(at));
    __folio_set_locked(f);
    set_page_count(&f->p, 0);
    void *shadow = workingset_eviction(f, nullptr);
    // The caller still owns the folio, so its single reference comes back and a later folio_put
    // can free it or another eviction can reuse it.
    set_page_count(&f->p, 1);
    __folio_clear_locked(f);
    return shadow;
}

// Boots and runs the device-level set-up of refault detection, as start-up does.
void boot_ws()
{
    boot();
    static bool done;
    // workingset_init registers the shadow shrinker, so it must run once per process however many
    // tests call this helper.
    if (!done) {
        done = true;
        ASSERT_EQ(workingset_init(), 0);
    }
}

} // namespace

TEST(workingset, start_up_sets_the_buckets_from_the_memory_size_at_the_device_level)
{
    boot();
    EXPECT_TRUE(test_initcalls::in_level(6, false, workingset_init));
    // boot_ws calls workingset_init only the first time in a process, so this test has to make
    // that first call for the line to appear after the clear.
    test_log::clear();
    boot_ws();
    // The hosted machine has fewer than 2^26 pages: both orders are 0.
    unsigned long pages = totalram_pages();
    int max_order = 0;
    // Finds the smallest order whose power of two covers the memory: 1000 pages give 10, since 512
    // is too small and 1024 is enough.
    while ((1ul << max_order) < pages)
        max_order++;
    std::string want = "workingset: timestamp_bits=30 (anon: 26) max_order=" + std::to_string(max_order) +
                       " bucket_order=0 (anon: 0)\n";
    EXPECT_NE(test_log::text().find(want), std::string::npos) << test_log::text();
}

TEST(workingset, eviction_packs_the_age_and_the_workingset_bit_by_type)
{
    boot();
    struct {
        const char *what;
        bool anon;
        unsigned long at;
        bool workingset;
        // For age 5 with the bit set: 5 << 1 | 1 is 11, and 11 << 1 | 1 is 23, or 0x17. The lowest
        // 1 is what marks an xarray value entry, which tells a shadow from a folio pointer.
        uintptr_t shadow; // ((time << 1 | workingset) << 1) | 1
    } rows[] = {
        {"file, age 5, workingset", false, 5, true, 0x17},
        {"file, age 5", false, 5, false, 0x15},
        {"anon, age 2^26 + 1 masked to 26 bits", true, (1ul << 26) + 1, false, 0x5},
        {"file, age 2^26 + 1 within 30 bits", false, (1ul << 26) + 1, false, (((1ul << 26) + 1) << 2) | 1},
        {"file, age 2^30 + 3 masked to 30 bits", false, (1ul << 30) + 3, true, 0xf},
    };
    folio *f = alloc_folio();
    ASSERT_NE(f, nullptr);
    for (auto &r : rows) {
        // One folio serves every row, so both flags are written in both directions; a flag left
        // over from the previous row would change the shadow.
        r.anon ? folio_set_swapbacked(f) : folio_clear_swapbacked(f);
        r.workingset ? folio_set_workingset(f) : folio_clear_workingset(f);
        void *shadow = evict_at(f, r.at);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(shadow), r.shadow) << r.what;
        // Only the shadow is masked, not the counter: after the anon row the shadow holds age 1
        // while the counter reads 2^26 + 2.
        EXPECT_EQ(u32(atomic_read(&age())), u32(r.at + 1)) << r.what << ": the age advances by the folio";
    }
    folio_clear_swapbacked(f);
    folio_clear_workingset(f);
    folio_put(f);
}

// Each limit is tested at its last recent distance and one above it. With 10 active file, 3 active
// anon and 4 inactive anon pages, a file folio with swap has the limit 17: distance 17 is recent,
// 18 is not.
TEST(workingset, a_refault_is_judged_by_its_distance_against_the_memory_it_competes_in)
{
    boot();
    unsigned long saved_swap = total_swap_pages;
    // The rows' distances are computed from these counts, so nothing in the loop may put a folio
    // on the lists or take one off.
    unsigned long af = stat(NR_ACTIVE_FILE), inf = stat(NR_INACTIVE_FILE), aa = stat(NR_ACTIVE_ANON),
                  ina = stat(NR_INACTIVE_ANON);
    struct {
        const char *what;
        bool anon;
        bool swap;
        bool workingset;
        unsigned long distance;
        // Expected both as the answer of workingset_test_recent and as the active flag after
        // workingset_refault.
        bool activated;
    } rows[] = {
        {"file, evicted and read back at once", false, false, false, 0, true},
        {"file, distance at the active file pages", false, false, false, af, true},
        {"file, distance above the active file pages, no swap", false, false, false, af + 1, false},
        {"file with swap: plus both anonymous lists", false, true, false, af + aa + ina, true},
        {"file with swap, above", false, true, false, af + aa + ina + 1, false},
        {"anon without swap: both file lists", true, false, false, af + inf, true},
        {"anon without swap, above", true, false, false, af + inf + 1, false},
        {"anon with swap: plus the active anonymous pages", true, true, false, af + inf + aa, true},
        {"anon with swap, above", true, true, false, af + inf + aa + 1, false},
        {"file with the workingset bit: restored", false, false, true, 0, true},
        {"anon with the workingset bit: restored", true, false, true, 0, true},
    };
    for (auto &r : rows) {
        folio *f = alloc_folio();
        ASSERT_NE(f, nullptr);
        r.anon ? folio_set_swapbacked(f) : folio_clear_swapbacked(f);
        if (r.workingset)
            folio_set_workingset(f);
        void *shadow = evict_at(f, 1000);
        // The bit now survives only in the shadow, so finding it on the folio after the refault
        // proves that it was restored from there.
        folio_clear_workingset(f);
        total_swap_pages = r.swap ? 100 : 0;
        // The eviction advanced the age by one page.
        atomic_set(&age(), int(1000 + r.distance));
        // Starts as the opposite of the expected value, so the check fails unless the call really
        // writes its result, also for a refault that is not recent.
        bool ws = !r.workingset;
        // The query must leave the age alone; the exact age expected after the refault below
        // depends on that.
        EXPECT_EQ(workingset_test_recent(shadow, !r.anon, &ws, false), r.activated) << r.what;
        EXPECT_EQ(ws, r.workingset) << r.what;

        node_stat_item refault = r.anon ? WORKINGSET_REFAULT_ANON : WORKINGSET_REFAULT_FILE;
        node_stat_item activate = r.anon ? WORKINGSET_ACTIVATE_ANON : WORKINGSET_ACTIVATE_FILE;
        node_stat_item restore = r.anon ? WORKINGSET_RESTORE_ANON : WORKINGSET_RESTORE_FILE;
        // The counters accumulate over rows and tests, so only the differences are compared.
        long r0 = node_count(refault), a0 = node_count(activate), s0 = node_count(restore);
        __folio_set_locked(f);
        workingset_refault(f, shadow);
        __folio_clear_locked(f);
        // A refault is counted whether or not it is recent; only activation and restore depend on
        // the distance.
        EXPECT_EQ(node_count(refault) - r0, 1) << r.what;
        EXPECT_EQ(node_count(activate) - a0, r.activated ? 1 : 0) << r.what;
        EXPECT_EQ(node_count(restore) - s0, r.activated && r.workingset ? 1 : 0) << r.what;
        EXPECT_EQ(folio_test_active(f), r.activated) << r.what;
        EXPECT_EQ(folio_test_workingset(f), r.activated && r.workingset) << r.what;
        EXPECT_EQ(u32(atomic_read(&age())), u32(1000 + r.distance + (r.activated ? 1 : 0)))
            << r.what << ": a recent refault advances the age";
        // The refault may have set these flags; they are cleared so that the folio is freed
        // without them.
        folio_clear_active(f);
        folio_clear_workingset(f);
        folio_clear_swapbacked(f);
        folio_put(f);
    }
    total_swap_pages = saved_swap;
}

TEST(workingset, nodes_of_shadows_only_are_listed_counted_and_reclaimed)
{
    boot_ws();
    fs_test::run([] {
        shrink_control sc = {GFP_KERNEL, 0, 0, 0, nullptr};
        // An empty list gives SHRINK_EMPTY, which differs from the plain 0 expected below when
        // nodes exist but stay within the limit.
        EXPECT_EQ(count_shadow_nodes(nullptr, &sc), SHRINK_EMPTY) << "no node";
        fs_test::mount_ref m = fs_test::mount(&fs_test::testfs_type);
        ASSERT_EQ(m.err, 0);
        inode *i = fs_test::cached_inode(m.sb, 30);
        ASSERT_NE(i, nullptr);
        address_space *mapping = i->i_mapping;
        long nodes0 = node_count(WORKINGSET_NODES);

        // Indexes 0 and 1 share one node, so removing the folio at 0 leaves that node with nothing
        // but the shadow at 1.
        folio *f = cache_folio(mapping, 0);
        store_value(mapping, 1, 0, xa_mk_value(8));
        // From here the inode is unused, so whether it sits on its LRU is decided by what its
        // mapping still holds.
        iput(i);
        EXPECT_EQ(list_lru_count_one(&shadow_nodes, 0, nullptr), 0u) << "one folio and one shadow: off the list";
        EXPECT_EQ(node_count(WORKINGSET_NODES), nodes0);

        // Removal takes the folio out of the cache, so this extra reference keeps it valid until
        // it has been unlocked.
        folio_get(f);
        folio_lock(f);
        filemap_remove_folio(f);
        folio_unlock(f);
        folio_put(f);
        EXPECT_EQ(list_lru_count_one(&shadow_nodes, 0, nullptr), 1u) << "only the shadow left: on the list";
        EXPECT_EQ(node_count(WORKINGSET_NODES), nodes0 + 1);
        EXPECT_FALSE(fs_test::on_lru(i)) << "the shadow at 1 keeps the inode off its LRU";

        // One node allowed per eight present pages.
        unsigned long present = NODE_DATA(0)->node_present_pages;
        struct {
            unsigned long present;
            unsigned long count;
        } counts[] = {{0, 1}, {7, 1}, {8, 0}, {present, 0}};
        // With one node listed, 0 or 7 present pages allow 7 / 8 = 0 nodes and the one is surplus,
        // while 8 pages allow one and nothing is left to reclaim.
        for (auto &c : counts) {
            NODE_DATA(0)->node_present_pages = c.present;
            EXPECT_EQ(count_shadow_nodes(nullptr, &sc), c.count) << c.present;
        }
        NODE_DATA(0)->node_present_pages = present;

        unsigned long reclaimed = stat(WORKINGSET_NODERECLAIM);
        sc.nr_to_scan = 1;
        // A scan does not apply the limit: the count was 0 for the real memory size, yet the node
        // is deleted when one is asked for.
        EXPECT_EQ(scan_shadow_nodes(nullptr, &sc), 1u);
        EXPECT_EQ(stat(WORKINGSET_NODERECLAIM), reclaimed + 1);
        EXPECT_EQ(node_count(WORKINGSET_NODES), nodes0);
        EXPECT_EQ(list_lru_count_one(&shadow_nodes, 0, nullptr), 0u);
        EXPECT_EQ(xa_load(&mapping->page_array, 1), nullptr) << "the node went with its shadow";
        EXPECT_TRUE(mapping_empty(mapping));
        EXPECT_TRUE(fs_test::on_lru(i)) << "a now-shrinkable unused inode joins its LRU";
        fs_test::unmount(m);
        // Waits until the RCU callbacks already queued have finished, so none is still pending
        // when the run ends.
        rcu_barrier();
    });
}

TEST(workingset, the_shadow_shrinker_is_registered_without_a_seek_cost)
{
    boot_ws();
    bool found = false;
    for (shrinker *s : list_entries(&shrinker_list, &shrinker::list))
        if (s->count_objects == count_shadow_nodes) {
            found = true;
            EXPECT_EQ(s->scan_objects, scan_shadow_nodes);
            EXPECT_EQ(s->seeks, 0);
            // Masking with both flags requires both to be set and ignores the others.
            EXPECT_EQ(s->flags & (SHRINKER_NUMA_AWARE | SHRINKER_REGISTERED), SHRINKER_NUMA_AWARE | SHRINKER_REGISTERED);
            EXPECT_FALSE(s->flags & SHRINKER_MEMCG_AWARE);
        }
    // Without this the test would pass with no shrinker registered, since the checks in the loop
    // would never run.
    EXPECT_TRUE(found);
}

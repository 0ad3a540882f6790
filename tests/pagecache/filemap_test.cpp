// The page cache of an inode: random insertion, removal, replacement and batch deletion with
// shadow entries against a model; the insertion's results over folios and shadows and its
// retry after a node allocation failed under the lock; the lookup flags of
// __filemap_get_folio_mpol; the batch lookups, the miss searches and the hole and data seeks;
// the report of a mapped folio's removal; and the inode LRU.
#include "tests/shared/printk_capture.h"
#include <map>
#include <random>

#include <cstdio>
#include <cstring>

#include <asm/alloc_fault.h>
#include <asm/test_points.h>
#include <vorel/backing-dev.h>
#include <vorel/err.h>
#include <vorel/panic.h>
#include <vorel/slab.h>

#include "../../lib/radix-tree.h"
#include "pagecache_env.h"

using namespace pc_test;

namespace {

// A shadow entry as eviction writes it: eviction time in bits 2 and up, the workingset bit 1.
void *shadow_of(unsigned long age, bool workingset) { return xa_mk_value((age << 1) | (workingset ? 1 : 0)); }

// Removes a cached folio (locked, with a reference kept meanwhile), leaving shadow when given.
void remove_folio(folio *f, void *shadow)
{
    auto *mapping = static_cast<address_space *>(f->p.mapping);
    folio_get(f);
    folio_lock(f);
    if (shadow) {
        spin_lock(&mapping->host->inode_spinlock);
        xa_lock_irq(&mapping->page_array);
        __filemap_remove_folio(f, shadow);
        xa_unlock_irq(&mapping->page_array);
        spin_unlock(&mapping->host->inode_spinlock);
        filemap_free_folio(mapping, f);
    } else {
        filemap_remove_folio(f);
    }
    folio_unlock(f);
    folio_put(f);
}

struct hook_calls {
    std::vector<std::string> steps;
    std::vector<gfp_t> gfps;
    std::function<void(const char *, folio *)> action;
};
hook_calls *hook_state;

struct hook_scope {
    hook_calls calls;
    explicit hook_scope(std::function<void(const char *, folio *)> action = nullptr)
    {
        calls.action = std::move(action);
        hook_state = &calls;
        hosted_filemap_hook = [](const char *step, folio *f, u32 gfp) {
            hook_state->steps.push_back(step);
            hook_state->gfps.push_back(gfp);
            if (hook_state->action)
                hook_state->action(step, f);
        };
    }
    ~hook_scope() { hosted_filemap_hook = nullptr; }
    int count(const std::string &step) const { return int(std::count(calls.steps.begin(), calls.steps.end(), step)); }
};

} // namespace

// Random operations on 48 indexes against a model of what each index holds: entries,
// nr_cached_pages, "nr_file_pages" and "nr_shmem" always equal a recount, and every refault
// the model expects is counted.  Each folio keeps one reference of the test until the end,
// when its count must be exactly that one (its last reference then takes it off its list).
TEST(filemap, random_insert_remove_replace_and_batch_delete_agree_with_a_model)
{
    with_inode([](inode_env &env) {
        address_space *mapping = env.mapping;
        constexpr unsigned N = 48;
        struct slot {
            folio *f = nullptr;
            void *value = nullptr;
        };
        std::vector<slot> model(N);
        std::vector<folio *> held;
        long file0 = node_count(NR_FILE_PAGES), shmem0 = node_count(NR_SHMEM);
        long refaults0 = node_count(WORKINGSET_REFAULT_FILE), refaults = 0;
        std::mt19937 rng(83);
        auto pick = [&](bool folio_wanted) -> int {
            std::vector<int> c;
            for (unsigned i = 0; i < N; i++)
                if (folio_wanted ? model[i].f != nullptr : model[i].f == nullptr)
                    c.push_back(int(i));
            return c.empty() ? -1 : c[rng() % c.size()];
        };
        for (int step = 0; step < 1500; step++) {
            int op = int(rng() % 6);
            SCOPED_TRACE("seed 83, step " + std::to_string(step) + ", operation " + std::to_string(op));
            if (op <= 1) { // insert
                unsigned i = rng() % N;
                folio *f = alloc_folio();
                ASSERT_NE(f, nullptr);
                bool write = rng() % 4 == 0;
                int ret = filemap_add_folio(mapping, f, i, GFP_KERNEL | (write ? __GFP_WRITE : 0));
                if (model[i].f) {
                    ASSERT_EQ(ret, -EEXIST);
                    EXPECT_FALSE(folio_test_locked(f));
                    EXPECT_EQ(folio_ref_count(f), 1);
                    EXPECT_EQ(f->p.mapping, nullptr);
                    folio_put(f);
                } else {
                    ASSERT_EQ(ret, 0);
                    if (model[i].value && !write)
                        refaults++;
                    folio_unlock(f);
                    held.push_back(f);
                    model[i] = {f, nullptr};
                }
            } else if (op == 2) { // remove, leaving a shadow or nothing
                int i = pick(true);
                if (i < 0)
                    continue;
                void *shadow = rng() % 2 ? shadow_of(rng() % 1000, rng() % 2) : nullptr;
                remove_folio(model[i].f, shadow);
                model[i] = {nullptr, shadow};
            } else if (op == 3) { // replace, the new one sometimes swap-backed
                int i = pick(true);
                if (i < 0)
                    continue;
                folio *old = model[i].f, *fresh = alloc_folio();
                ASSERT_NE(fresh, nullptr);
                __folio_set_locked(fresh);
                if (rng() % 2)
                    __folio_set_swapbacked(fresh);
                folio_lock(old);
                replace_page_cache_folio(old, fresh);
                EXPECT_EQ(old->p.mapping, nullptr);
                EXPECT_EQ(fresh->p.mapping, mapping);
                EXPECT_EQ(folio_index(fresh), pgoff_t(i));
                folio_unlock(old);
                folio_unlock(fresh);
                folio_add_lru(fresh);
                held.push_back(fresh);
                model[i] = {fresh, nullptr};
            } else if (op == 4) { // batch delete of some folios, ascending
                folio_batch fb;
                folio_batch_init(&fb);
                std::vector<int> taken;
                for (unsigned i = 0; i < N && folio_batch_space(&fb); i++) {
                    if (model[i].f && rng() % 3 == 0) {
                        folio_lock(model[i].f);
                        folio_batch_add(&fb, model[i].f);
                        taken.push_back(int(i));
                    }
                }
                delete_from_page_cache_batch(mapping, &fb);
                for (int i : taken) {
                    EXPECT_EQ(model[i].f->p.mapping, nullptr);
                    folio_unlock(model[i].f);
                    model[i] = {};
                }
            } else { // a shadow, or a larger shadow over four empty indexes
                unsigned base = (rng() % (N / 4)) * 4;
                bool empty4 = true;
                for (unsigned k = 0; k < 4; k++)
                    empty4 &= !model[base + k].f && !model[base + k].value;
                void *v = shadow_of(rng() % 1000, false);
                if (empty4 && rng() % 2) {
                    store_value(mapping, base, 2, v);
                    for (unsigned k = 0; k < 4; k++)
                        model[base + k].value = v;
                } else if (!model[base].f) {
                    xa_lock_irq(&mapping->page_array);
                    XA_STATE(xas, &mapping->page_array, base);
                    void *cur = xas_load(&xas);
                    xa_unlock_irq(&mapping->page_array);
                    if (cur && xas_get_order(&xas) > 0)
                        continue; // inside a larger shadow: left as it is
                    xa_store(&mapping->page_array, base, v, GFP_KERNEL);
                    model[base].value = v;
                }
            }
            // The array against the model.
            unsigned folios = 0, shmem = 0;
            for (unsigned i = 0; i < N; i++) {
                void *e = xa_load(&mapping->page_array, i);
                void *want = model[i].f ? static_cast<void *>(model[i].f) : model[i].value;
                ASSERT_EQ(e, want) << "index " << i;
                if (model[i].f) {
                    folios++;
                    shmem += folio_test_swapbacked(model[i].f);
                }
            }
            recount r = count_entries(mapping);
            ASSERT_EQ(r.folios, folios);
            ASSERT_EQ(mapping->nr_cached_pages, r.pages);
            ASSERT_EQ(node_count(NR_FILE_PAGES) - file0, long(r.pages));
            ASSERT_EQ(node_count(NR_SHMEM) - shmem0, long(r.swapbacked_pages));
            ASSERT_EQ(unsigned(r.swapbacked_pages), shmem);
            ASSERT_EQ(node_count(WORKINGSET_REFAULT_FILE) - refaults0, refaults);
        }
        EXPECT_GT(refaults, 0);
        empty_mapping(mapping);
        lru_add_drain();
        for (folio *f : held) {
            EXPECT_EQ(folio_ref_count(f), 1) << "a reference was lost or kept";
            EXPECT_EQ(f->p.mapping, nullptr);
            folio_put(f);
        }
    });
}

// Over a folio: -EEXIST, the new folio unlocked with its count unchanged.  Over a shadow: 0,
// the shadow counted as a refault (not for __GFP_WRITE) and replaced; a larger shadow is split
// and keeps the indexes around the folio.
TEST(filemap, insertion_over_folios_and_shadows)
{
    with_inode([](inode_env &env) {
        address_space *mapping = env.mapping;
        folio *first = cache_folio(mapping, 3);
        folio *f = alloc_folio();
        EXPECT_EQ(filemap_add_folio(mapping, f, 3, GFP_KERNEL), -EEXIST);
        EXPECT_FALSE(folio_test_locked(f));
        EXPECT_EQ(folio_ref_count(f), 1);
        EXPECT_EQ(xa_load(&mapping->page_array, 3), first);

        struct {
            const char *what;
            gfp_t gfp;
            long refaults;
        } cases[] = {{"a read", GFP_KERNEL, 1}, {"a write", GFP_KERNEL | __GFP_WRITE, 0}};
        pgoff_t index = 8;
        for (auto &c : cases) {
            void *shadow = shadow_of(5, false);
            xa_store(&mapping->page_array, index, shadow, GFP_KERNEL);
            void *seen = nullptr;
            long r0 = node_count(WORKINGSET_REFAULT_FILE);
            folio *g = alloc_folio();
            __folio_set_locked(g);
            EXPECT_EQ(__filemap_add_folio(mapping, g, index, c.gfp, &seen), 0) << c.what;
            EXPECT_EQ(seen, shadow) << c.what;
            __folio_clear_locked(g);
            folio_put(g);
            remove_folio(g, shadow);
            folio *h = alloc_folio();
            EXPECT_EQ(filemap_add_folio(mapping, h, index, c.gfp), 0) << c.what;
            EXPECT_EQ(node_count(WORKINGSET_REFAULT_FILE) - r0, c.refaults) << c.what;
            EXPECT_EQ(xa_load(&mapping->page_array, index), h) << c.what;
            folio_unlock(h);
            folio_put(h);
            index += 4;
        }

        // A shadow of order 2 over 16..19: a folio at 17 splits it.
        void *big = shadow_of(9, false);
        store_value(mapping, 16, 2, big);
        folio *g = alloc_folio();
        void *seen = nullptr;
        __folio_set_locked(g);
        EXPECT_EQ(__filemap_add_folio(mapping, g, 17, GFP_KERNEL, &seen), 0);
        EXPECT_EQ(seen, big);
        for (pgoff_t i : {16u, 18u, 19u}) {
            EXPECT_EQ(xa_load(&mapping->page_array, i), big) << i;
            EXPECT_EQ(xa_get_order(&mapping->page_array, i), 0) << i;
        }
        EXPECT_EQ(xa_load(&mapping->page_array, 17), g);
        __folio_clear_locked(g);
        folio_put(g);
        EXPECT_EQ(mapping->nr_cached_pages, 4u);
    });
}

// A node allocation that fails under the page-cache lock is made again outside it (interrupts
// on, nothing held), and the insertion is tried once more and succeeds.
TEST(filemap, insertion_allocates_a_node_outside_the_lock_and_retries)
{
    with_inode([](inode_env &env) {
        address_space *mapping = env.mapping;
        cache_folio(mapping, 0);
        std::vector<void *> held_nodes;
        bool unlocked_with_irqs_on = false;
        hook_scope hook([&](const char *step, folio *) {
            if (!std::strcmp(step, "add_locked") && held_nodes.empty()) {
                // No node left: the store under the lock fails.
                hosted_alloc_faults.fail_pages = true;
                while (void *n = kmem_cache_alloc(radix_tree_node_cachep, GFP_ATOMIC | __GFP_NOWARN))
                    held_nodes.push_back(n);
            } else if (!std::strcmp(step, "add_unlocked") && !held_nodes.empty() && hosted_alloc_faults.fail_pages) {
                unlocked_with_irqs_on = !irqs_disabled() && preempt_count() == 0;
                for (void *n : held_nodes)
                    kmem_cache_free(radix_tree_node_cachep, n);
                hosted_alloc_faults.fail_pages = false;
            }
        });
        folio *f = alloc_folio();
        EXPECT_EQ(filemap_add_folio(mapping, f, 1000, GFP_KERNEL), 0);
        EXPECT_FALSE(held_nodes.empty());
        EXPECT_EQ(hook.count("add_locked"), 2);
        EXPECT_TRUE(unlocked_with_irqs_on);
        EXPECT_EQ(xa_load(&mapping->page_array, 1000), f);
        EXPECT_EQ(mapping->nr_cached_pages, 2u);
        folio_unlock(f);
        folio_put(f);
    });
}

// A folio that page tables still map when it leaves the cache is reported as a bad page cache
// and tainted, and the removal completes; while the inode is being evicted its mapcount is
// also given back (the areas are gone).
TEST(filemap, removing_a_mapped_folio_reports_it_and_completes)
{
    test_log::expect_report("BUG: Bad page cache in process ");
    with_inode([](inode_env &env) {
        address_space *mapping = env.mapping;
        for (bool exiting : {false, true}) {
            folio *f = cache_folio(mapping, 2);
            lru_add_drain();
            // One page-table entry maps it, holding a reference.
            atomic_set(&f->p._mapcount, 0);
            folio_get(f);
            folio_get(f);
            if (exiting)
                set_bit(AS_EXITING, &mapping->as_flags);
            test_log::clear();
            folio_lock(f);
            filemap_remove_folio(f);
            folio_unlock(f);
            char line[96];
            std::snprintf(line, sizeof(line), "BUG: Bad page cache in process %s  pfn:%05lx\n", current->comm,
                     page_to_pfn(&f->p));
            std::string log = test_log::text();
            EXPECT_NE(log.find(std::string(KERN_ALERT) + line), std::string::npos) << log;
            EXPECT_NE(log.find("page dumped because: still mapped when deleted"), std::string::npos) << log;
            EXPECT_TRUE(test_taint(TAINT_BAD_PAGE));
            EXPECT_EQ(xa_load(&mapping->page_array, 2), nullptr);
            EXPECT_EQ(f->p.mapping, nullptr);
            EXPECT_EQ(mapping->nr_cached_pages, 0u);
            if (exiting) {
                EXPECT_EQ(page_mapcount_raw(&f->p), -1);
                EXPECT_EQ(folio_ref_count(f), 1) << "the entry's reference went with its mapcount";
                clear_bit(AS_EXITING, &mapping->as_flags);
            } else {
                EXPECT_EQ(page_mapcount_raw(&f->p), 0);
                EXPECT_EQ(folio_ref_count(f), 2);
                atomic_set(&f->p._mapcount, -1);
                folio_put(f);
            }
            folio_put(f);
        }
    });
}

// An unused inode joins the inode LRU when its mapping becomes shrinkable: when the last folio
// goes, or when only a shadow at index 0 is left; a shadow elsewhere keeps it off.
TEST(filemap, the_inode_joins_its_lru_when_the_mapping_becomes_shrinkable)
{
    boot();
    fs_test::run([] {
        fs_test::mount_ref m = fs_test::mount(&fs_test::testfs_type);
        ASSERT_EQ(m.err, 0);
        struct {
            const char *what;
            int shadow_at; // -1: none
            bool on_lru;
        } cases[] = {{"last folio", -1, true}, {"shadow at 0 left", 0, true}, {"shadow at 1 left", 1, false}};
        u64 ino = 20;
        for (auto &c : cases) {
            inode *i = fs_test::cached_inode(m.sb, ino++);
            ASSERT_NE(i, nullptr);
            address_space *mapping = i->i_mapping;
            if (c.shadow_at >= 0)
                xa_store(&mapping->page_array, unsigned(c.shadow_at), xa_mk_value(3), GFP_KERNEL);
            folio *f = cache_folio(mapping, 5);
            iput(i);
            EXPECT_FALSE(fs_test::on_lru(i)) << c.what << ": pages keep it off";
            remove_folio(f, nullptr);
            EXPECT_EQ(fs_test::on_lru(i), c.on_lru) << c.what;
        }
        // Unmounting evicts the inodes and truncates what is left.
        fs_test::unmount(m);
        rcu_barrier();
    });
}

// The end of writeback: the flag, the mark and the counters go back, a folio reclaim wanted is
// rotated to the tail of its list, an uncached one leaves the cache, and with a reclaimer
// waiting for writeback the written pages are counted for it.
TEST(filemap, ending_writeback)
{
    with_inode([](inode_env &env) {
        address_space *mapping = env.mapping;
        folio *other = cache_folio(mapping, 0);
        folio *f = cache_folio(mapping, 1);
        folio *u = cache_folio(mapping, 2);
        lru_add_drain();
        auto start_writeback = [&](folio *g) {
            // What the start of writeback leaves behind.
            folio_set_writeback(g);
            xa_set_mark(&mapping->page_array, folio_index(g), PAGECACHE_TAG_WRITEBACK);
            __mod_node_page_state(NODE_DATA(0), NR_WRITEBACK, 1);
            __mod_zone_page_state(folio_zone(g), NR_ZONE_WRITE_PENDING, 1);
        };
        long writeback = node_count(NR_WRITEBACK), written = node_count(NR_WRITTEN);
        long pending = long(zone_page_state(folio_zone(f), NR_ZONE_WRITE_PENDING));
        unsigned long rotated = event_count(PGROTATED);

        start_writeback(f);
        folio_set_reclaim(f);
        pglist_data *pgdat = NODE_DATA(0);
        atomic_set(&pgdat->nr_writeback_throttled, 1);
        long throttled_written = node_count(NR_THROTTLED_WRITTEN);
        folio_end_writeback(f);
        atomic_set(&pgdat->nr_writeback_throttled, 0);
        EXPECT_FALSE(folio_test_writeback(f));
        EXPECT_FALSE(folio_test_reclaim(f));
        EXPECT_FALSE(xa_get_mark(&mapping->page_array, 1, PAGECACHE_TAG_WRITEBACK));
        EXPECT_EQ(node_count(NR_WRITEBACK), writeback);
        EXPECT_EQ(long(zone_page_state(folio_zone(f), NR_ZONE_WRITE_PENDING)), pending);
        EXPECT_EQ(node_count(NR_WRITTEN), written + 1);
        EXPECT_EQ(node_count(NR_THROTTLED_WRITTEN), throttled_written + 1);
        lru_add_drain();
        EXPECT_EQ(event_count(PGROTATED), rotated + 1);
        lruvec *lv = node_lruvec(NODE_DATA(0));
        EXPECT_EQ(lv->lists[LRU_INACTIVE_FILE].prev, &f->p.lru) << "rotated to the tail";

        start_writeback(u);
        folio_set_dropbehind(u);
        folio_get(u);
        folio_end_writeback(u);
        EXPECT_EQ(u->p.mapping, nullptr) << "an uncached folio leaves the cache";
        EXPECT_EQ(xa_load(&mapping->page_array, 2), nullptr);
        EXPECT_FALSE(folio_test_dropbehind(u));
        folio_put(u);
        EXPECT_EQ(xa_load(&mapping->page_array, 0), other);
    });
}

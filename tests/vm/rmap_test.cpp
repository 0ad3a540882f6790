// The reverse map on the real allocators: anon_vma families across fork, reuse and teardown,
// racing preparation, the read lock of a folio's anon_vma, the map counts and node statistics
// of single pages and large folios with the mlock of locked areas, sharing an exclusive page,
// the walk over every mapping of anonymous and file folios with its callbacks, and the walk
// over one area's entries across two page-table pages and in migration mode.
#include <tests/shared/kernel_boot.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/vma_model.h>
#include <asm/alloc_fault.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/pgtable.h>
#include <vorel/rcupdate.h>
#include <vorel/rmap.h>
#include <vorel/softleaf.h>
#include <vorel/vmstat.h>

#include "../../mm/slab.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace vorel;

namespace {

// Each test body starts after boot() has run, so the tests build their address spaces and allocate
// pages without any setup of their own.
struct rmap : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// The VM_MAY bits belong to the set on purpose: an area that lacks VM_WRITE but keeps them differs
// from an RW area in access alone, which the neighbour test relies on.
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned USER = FAULT_REQ_DEFAULT | FAULT_REQ_USER;

// Live anon_vma and chain records (counted through the hosted slab hook).
struct anon_counts {
    // Finds the two slab caches by name and points the hook's slots at them: slot 0 counts
    // anon_vma objects, slot 1 chain records. The counts start from zero here, so they are
    // relative to this moment, and the object has to be built before the family it measures.
    anon_counts()
    {
        hosted_alloc_fault_control &f = hosted_alloc_faults;
        const char *names[2] = {"anon_vma", "anon_vma_chain"};
        mutex_lock(&cache_list_mutex);
        for (unsigned i = 0; i < 2; i++) {
            f.cache_live[i] = 0;
            for (kmem_cache *s : list_entries(&cache_list, &kmem_cache::list))
                if (!strcmp(s->name, names[i]))
                    f.count_caches[i] = s;
        }
        mutex_unlock(&cache_list_mutex);
    }
    // The slots live in the global hook, not in this object, so they are cleared here; otherwise
    // later tests would go on counting.
    ~anon_counts()
    {
        for (auto &c : hosted_alloc_faults.count_caches)
            c = nullptr;
    }
    static long anon_vmas() { return hosted_alloc_faults.cache_live[0]; }
    // The anon_vmas freed while watching, in the order of their frees.
    static inline std::vector<const void *> freed;
    // Starts a new record and keeps just the frees from slot 0's cache, so chain records don't
    // appear in it. It needs a live anon_counts, since that fills the slot. The stored pointers
    // refer to freed objects and may be compared but not dereferenced.
    static void watch_frees()
    {
        freed.clear();
        hosted_alloc_faults.counted_free = [](const void *cache, const void *obj) {
            if (cache == hosted_alloc_faults.count_caches[0])
                freed.push_back(obj);
        };
    }
    // Stops the recording but leaves the list in place, so that it can be examined afterwards.
    static void unwatch_frees() { hosted_alloc_faults.counted_free = nullptr; }
    static long chains() { return hosted_alloc_faults.cache_live[1]; }
};

// Area records of one address space that stand for the same mapping in a family of processes
// (fork gives a child the parent's range and pgoff); they are not in any area tree.
struct family {
    // The destructor body runs before the members are destroyed, so this space still exists while
    // the remaining areas are unlinked under its lock.
    user_mm u;
    std::vector<vm_area_struct *> live;
    // Makes an area that has no anon_vma yet and records it in live, which makes the family
    // responsible for freeing it. The pgoff 0x10000 is the default start in pages (0x10000000 >>
    // 12) and stays the same whatever start is passed.
    vm_area_struct *area(unsigned long start = 0x10000000, unsigned long pages = 4)
    {
        vm_area_struct *v = vm_area_alloc(&u.mm);
        v->start = start;
        v->end = start + pages * PAGE_SIZE;
        v->flags = RW;
        v->pgoff = 0x10000;
        vma_set_anonymous(v);
        live.push_back(v);
        return v;
    }
    // The first generation: its anon_vma has no parent and becomes the root that the later forks
    // hang from.
    vm_area_struct *root()
    {
        vm_area_struct *v = area();
        mmap_write_lock(&u.mm);
        EXPECT_EQ(__anon_vma_prepare(v), 0);
        mmap_write_unlock(&u.mm);
        return v;
    }
    // The duplicate belongs to the same mm as its parent, so one write lock covers both areas
    // while anon_vma_fork() links the child into its ancestors' trees and gives it an anon_vma.
    vm_area_struct *fork(vm_area_struct *parent)
    {
        vm_area_struct *c = vm_area_dup(parent);
        live.push_back(c);
        mmap_write_lock(&u.mm);
        EXPECT_EQ(anon_vma_fork(c, parent), 0);
        mmap_write_unlock(&u.mm);
        return c;
    }
    // The order matters: the chains must leave the interval trees before the record is freed, or
    // the trees would lead a walk to a dead area. Dropping v from live keeps the destructor from
    // freeing it a second time.
    void exit(vm_area_struct *v)
    {
        mmap_write_lock(&u.mm);
        unlink_anon_vmas(v);
        mmap_write_unlock(&u.mm);
        std::erase(live, v);
        vm_area_free(v);
    }
    // Goes from the newest area to the oldest. exit() shortens live by one on each pass, which is
    // what ends the loop.
    ~family()
    {
        while (!live.empty())
            exit(live.back());
    }
};

// The structure check of tests/shared/vma_model.h over u's space (an anonymous area's pgoff is
// its address in pages); outside: areas of other spaces whose chains share the trees.
std::string structure(user_mm &u, const std::vector<vorel::vma_model::row> &rows, file *f = nullptr,
                      const std::vector<vm_area_struct *> &outside = {})
{
    // The checker takes an array and a count, so without a file it gets one null slot and a count
    // of 0. It returns null when the structure holds, which becomes the empty string here;
    // otherwise a failing comparison prints the reason. The last field of a row is 0 for an area
    // without an anon_vma, and areas that share one carry the same letter.
    file *files[] = {f};
    mmap_read_lock(&u.mm);
    const char *why = vorel::vma_model::check(&u.mm, rows.data(), unsigned(rows.size()), files, f ? 1 : 0,
                                             outside.data(), unsigned(outside.size()));
    mmap_read_unlock(&u.mm);
    return why ? why : "";
}
// For example, PGOF(0x10002000) is 0x10002, with 4 KiB pages.
constexpr unsigned long PGOF(unsigned long addr) { return addr >> PAGE_SHIFT; }

// ---- Families ----------------------------------------------------------------------------

int chain_count(vm_area_struct *v)
{
    // Counts by walking the area's own list, one record for each anon_vma whose tree the area is
    // in.
    int n = 0;
    for (auto *avc : list_entries(&v->anon_chain, &anon_vma_chain::same_vma)) {
        (void)avc;
        n++;
    }
    return n;
}

// Builds A, B and D for three generations and lets the middle area exit. B then has no area but
// cannot go, as g is still chained to it. A and D each still have an area, so B is the one the
// next fork can take over.
TEST_F(rmap, fork_reuses_an_anon_vma_without_areas_and_with_one_child)
{
    anon_counts counts;
    family fam;
    vm_area_struct *p = fam.root();              // A
    vm_area_struct *c = fam.fork(p);             // B, child of A
    vm_area_struct *g = fam.fork(c);             // D, child of B
    EXPECT_EQ(anon_counts::anon_vmas(), 3);
    EXPECT_NE(g->anon, c->anon);
    anon_vma *b = c->anon;
    fam.exit(c); // B keeps g's chain: no area, one child
    EXPECT_EQ(b->num_active_vmas, 0u);
    EXPECT_EQ(b->num_children, 1u);
    long before = anon_counts::anon_vmas();
    // g is chained to A, B and D, and the child gets copies of those three chains. Its own
    // anon_vma is B, which is already among them, so neither a fourth anon_vma nor a fourth chain
    // is made.
    vm_area_struct *h = fam.fork(g);
    EXPECT_EQ(h->anon, b);
    EXPECT_EQ(b->num_active_vmas, 1u);
    EXPECT_EQ(anon_counts::anon_vmas(), before);
    // One chain per family member: A, B, D.
    EXPECT_EQ(chain_count(h), 3);
    (void)p;
}

// Keeps three areas alive while a hundred generations pass. Without reuse each fork would add an
// anon_vma and every new area would have one more ancestor to chain to, so both numbers would grow
// with the rounds. The sample at round 10 catches slow growth that stays under the fixed limit.
TEST_F(rmap, three_generations_forking_and_exiting_keep_the_family_bounded)
{
    anon_counts counts;
    family fam;
    vm_area_struct *gen[3];
    gen[0] = fam.root();
    gen[1] = fam.fork(gen[0]);
    gen[2] = fam.fork(gen[1]);
    long at_round_10 = 0;
    for (int round = 1; round <= 100; round++) {
        // The oldest exits; the youngest forks.
        fam.exit(gen[0]);
        // The window slides by one: the former child is now the oldest and the former grandchild
        // forks the new youngest.
        gen[0] = gen[1];
        gen[1] = gen[2];
        gen[2] = fam.fork(gen[1]);
        if (round == 10)
            at_round_10 = anon_counts::anon_vmas();
        EXPECT_LE(anon_counts::anon_vmas(), 6) << "round " << round;
    }
    EXPECT_LE(anon_counts::anon_vmas(), at_round_10);
    // Chains per area stay bounded as well.
    for (vm_area_struct *v : gen)
        EXPECT_LE(chain_count(v), 6);
}

TEST_F(rmap, the_last_area_of_a_family_frees_every_member)
{
    anon_counts counts;
    {
        family fam;
        vm_area_struct *p = fam.root();
        vm_area_struct *c = fam.fork(p);
        vm_area_struct *g = fam.fork(c);
        anon_vma *root = p->anon;
        EXPECT_EQ(g->anon->root, root);
        EXPECT_EQ(atomic_read(&root->refcount), 3); // its own and one per member
        // Both ancestors' areas go, yet the count stays at three, because g's chains still sit in
        // the trees of A and B.
        fam.exit(p);
        fam.exit(c);
        EXPECT_EQ(anon_counts::anon_vmas(), 3);
        // The last area's list is newest first: its own, then its parent's, the root last.
        auto chains = list_entries(&g->anon_chain, &anon_vma_chain::same_vma);
        // The pointers are copied out first, since the chain records are freed together with g.
        std::vector<anon_vma *> order;
        for (auto *avc : chains)
            order.push_back(avc->anon_vma);
        ASSERT_EQ(order.size(), 3u);
        EXPECT_EQ(order[0], g->anon);
        EXPECT_EQ(order[2], root);
        // Each free seen as it happens: the last area's own, its parent's, the root last.
        anon_counts::watch_frees();
        fam.exit(g);
        anon_counts::unwatch_frees();
        EXPECT_EQ(anon_counts::freed, (std::vector<const void *>{order[0], order[1], order[2]}));
    }
    EXPECT_EQ(anon_counts::anon_vmas(), 0);
    EXPECT_EQ(anon_counts::chains(), 0);
    // Whichever generation goes last, nothing is freed before the last area goes and the root
    // goes last of all.
    for (int last = 0; last < 3; last++) {
        SCOPED_TRACE(last);
        family fam;
        vm_area_struct *gen[3];
        gen[0] = fam.root();
        gen[1] = fam.fork(gen[0]);
        gen[2] = fam.fork(gen[1]);
        // Noted while all three areas are alive; later the values serve just as identities to
        // compare with the recorded frees.
        anon_vma *members[3] = {gen[0]->anon, gen[1]->anon, gen[2]->anon};
        anon_counts::watch_frees();
        for (int i = 0; i < 3; i++)
            if (i != last) {
                fam.exit(gen[i]);
                // A member that no area uses any more may go; the root never before the last.
                for (const void *f : anon_counts::freed)
                    EXPECT_NE(f, members[0]);
            }
        // How many members went before the last area depends on who is last. If it is gen[2], its
        // chains reach all three and none can go early; if it is gen[0], it is chained to the root
        // alone, so the other two can already be gone. Three would mean the root went too soon.
        size_t early = anon_counts::freed.size();
        fam.exit(gen[last]);
        anon_counts::unwatch_frees();
        ASSERT_EQ(anon_counts::freed.size(), 3u);
        EXPECT_EQ(anon_counts::freed.back(), members[0]);
        EXPECT_LT(early, 3u);
        std::set<const void *> all(anon_counts::freed.begin(), anon_counts::freed.end());
        EXPECT_EQ(all, (std::set<const void *>{members[0], members[1], members[2]}));
    }
    EXPECT_EQ(anon_counts::anon_vmas(), 0);
    EXPECT_EQ(anon_counts::chains(), 0);
}

// The hook receives nothing but the area, so the one the test expects is handed over through this
// global.
vm_area_struct *race_area = nullptr;
// Runs inside the window of an outer __anon_vma_prepare() and completes a whole preparation there.
// The hook is cleared first because the nested call passes through the same window and would
// otherwise recurse without end. The outer call then finds the area already prepared.
void racing_fault(vm_area_struct *vma)
{
    // The other fault of the same area gets there first.
    hosted_alloc_faults.anon_vma_prepare_window = nullptr;
    EXPECT_EQ(vma, race_area);
    EXPECT_EQ(__anon_vma_prepare(vma), 0);
}

TEST_F(rmap, two_racing_preparations_make_one_anon_vma)
{
    anon_counts counts;
    user_mm u;
    vm_area_struct *v = u.add(0x10000000, 0x10004000, RW);
    race_area = v;
    // The row ends in 0: the area has no anon_vma before the race, so whatever is found later came
    // from one of the two calls.
    EXPECT_EQ(structure(u, {{0x10000000, 0x10004000, RW, PGOF(0x10000000), nullptr, 0}}), "");
    hosted_alloc_faults.anon_vma_prepare_window = racing_fault;
    mmap_read_lock(&u.mm);
    EXPECT_EQ(__anon_vma_prepare(v), 0);
    mmap_read_unlock(&u.mm);
    EXPECT_EQ(structure(u, {{0x10000000, 0x10004000, RW, PGOF(0x10000000), nullptr, 'A'}}), "");
    // racing_fault() clears the hook itself, so a null here proves that the race really took
    // place.
    EXPECT_EQ(hosted_alloc_faults.anon_vma_prepare_window, nullptr);
    ASSERT_NE(v->anon, nullptr);
    EXPECT_TRUE(list_is_singular(&v->anon_chain));
    EXPECT_EQ(v->anon->num_active_vmas, 1u);
    // Both calls may have allocated, but one anon_vma and one chain are left: the loser has given
    // its own back.
    EXPECT_EQ(anon_counts::anon_vmas(), 1);
    EXPECT_EQ(anon_counts::chains(), 1);
}

TEST_F(rmap, preparation_shares_a_compatible_neighbours_anon_vma)
{
    user_mm u;
    vm_area_struct *a = u.add(0x10000000, 0x10002000, RW);
    // Begins where a ends, with its pgoff continuing too, and lacks just VM_WRITE. As a is
    // prepared first, b finds an anon_vma to share. The third area lies 0x4000 bytes beyond b,
    // touches neither, and so gets its own.
    vm_area_struct *b = u.add(0x10002000, 0x10004000, VM_READ | VM_MAYREAD | VM_MAYWRITE);
    vm_area_struct *far = u.add(0x10008000, 0x1000a000, RW);
    mmap_read_lock(&u.mm);
    ASSERT_EQ(__anon_vma_prepare(a), 0);
    ASSERT_EQ(__anon_vma_prepare(b), 0); // differs only in access bits
    ASSERT_EQ(__anon_vma_prepare(far), 0);
    mmap_read_unlock(&u.mm);
    EXPECT_EQ(b->anon, a->anon);
    EXPECT_NE(far->anon, a->anon);
    EXPECT_EQ(a->anon->num_active_vmas, 2u);
    EXPECT_EQ(structure(u, {{0x10000000, 0x10002000, RW, PGOF(0x10000000), nullptr, 'A'},
                            {0x10002000, 0x10004000, VM_READ | VM_MAYREAD | VM_MAYWRITE, PGOF(0x10002000), nullptr, 'A'},
                            {0x10008000, 0x1000a000, RW, PGOF(0x10008000), nullptr, 'B'}}),
              "");
}

TEST_F(rmap, a_contended_try_lock_read_gives_null_and_sets_contended)
{
    user_mm u;
    vm_area_struct *v = u.add(0x10000000, 0x10004000, RW);
    ASSERT_EQ(u.fault(0x10000000, USER | FAULT_REQ_WRITE), 0u);
    folio *f = page_folio(pfn_to_page(pte_pfn(u.pte(0x10000000))));
    // Without a control structure the lock is taken unconditionally, and the caller has to release
    // it.
    anon_vma *av = folio_lock_anon_vma_read(f, nullptr);
    ASSERT_EQ(av, v->anon);
    anon_vma_unlock_read(av);
    anon_vma *got = folio_get_anon_vma(f);
    EXPECT_EQ(got, v->anon);
    // One reference is the anon_vma's own and the other came from folio_get_anon_vma(), which
    // takes no lock; put_anon_vma() gives that one back.
    EXPECT_EQ(atomic_read(&got->refcount), 2);
    put_anon_vma(got);
    // This same thread holds the write lock, so a blocking read lock below would never return.
    // With try_lock set, the call gives up, returns null and reports why through contended.
    anon_vma_lock_write(v->anon);
    rmap_walk_control rwc = {};
    rwc.try_lock = true;
    EXPECT_EQ(folio_lock_anon_vma_read(f, &rwc), nullptr);
    EXPECT_TRUE(rwc.contended);
    anon_vma_unlock_write(v->anon);
}

// ---- Map counts --------------------------------------------------------------------------

TEST_F(rmap, a_single_page_maps_and_unmaps_with_the_node_statistics)
{
    user_mm u;
    vm_area_struct *v = u.add(0x10000000, 0x10004000, RW);
    mmap_read_lock(&u.mm);
    ASSERT_EQ(__anon_vma_prepare(v), 0);
    mmap_read_unlock(&u.mm);
    page *pg = alloc_page(GFP_KERNEL);
    folio *f = page_folio(pg);
    unsigned long anon0 = global_node_page_state(NR_ANON_MAPPED);
    unsigned long file0 = global_node_page_state(NR_FILE_MAPPED);
    // The raw count is stored one lower than the number of mappings: -1 means unmapped and 0 means
    // mapped once, while folio_mapcount() gives the real number, 1.
    EXPECT_EQ(page_mapcount_raw(pg), -1);
    folio_add_new_anon_rmap(f, v, 0x10002000, RMAP_EXCLUSIVE);
    EXPECT_EQ(page_mapcount_raw(pg), 0);
    EXPECT_EQ(folio_mapcount(f), 1);
    // The low bit of the mapping word marks the folio as anonymous; the rest is the anon_vma
    // pointer, which must be masked before use.
    EXPECT_EQ(uintptr_t(pg->mapping), uintptr_t(v->anon) | 1);
    EXPECT_EQ(pg->index, 0x10002u);
    // This bit marks the page as exclusive to one process. RMAP_EXCLUSIVE sets it, and
    // folio_try_share_anon_rmap_pte() clears it again.
    EXPECT_TRUE(pg->flags & (1ul << PG_owner_2));
    EXPECT_TRUE(folio_test_swapbacked(f));
    EXPECT_EQ(global_node_page_state(NR_ANON_MAPPED), anon0 + 1);
    folio_remove_rmap_pte(f, pg, v);
    EXPECT_EQ(page_mapcount_raw(pg), -1);
    EXPECT_FALSE(folio_mapped(f));
    EXPECT_TRUE(folio_test_anon(f)); // the word stays until the folio is freed
    EXPECT_EQ(global_node_page_state(NR_ANON_MAPPED), anon0);
    // Not exclusive: the folio points at the family root.
    folio_add_new_anon_rmap(f, v, 0x10002000, RMAP_NONE);
    EXPECT_EQ(uintptr_t(pg->mapping), uintptr_t(v->anon->root) | 1);
    folio_remove_rmap_pte(f, pg, v);
    __free_page(pg);
    // Anonymous mappings are counted in NR_ANON_MAPPED, so the file counter must not have moved
    // through either round.
    EXPECT_EQ(global_node_page_state(NR_FILE_MAPPED), file0);
}

TEST_F(rmap, a_four_page_folio_counts_its_mappings_and_mapped_pages)
{
    user_mm u;
    vm_area_struct *v = u.add(0x10000000, 0x10004000, RW);
    // Order 2 gives four pages in one folio.
    folio *f = __folio_alloc_noprof(GFP_KERNEL, 2, 0, nullptr);
    ASSERT_NE(f, nullptr);
    unsigned long file0 = global_node_page_state(NR_FILE_MAPPED);
    // The steps build on each other. After pages 0-1 and then 0-3 are added there are 2 + 4 = 6
    // mappings but just 4 mapped pages, since 0 and 1 were counted already. Removing 0-1 takes
    // them from 2 to 1, so the mappings fall to 4 while the mapped pages stay at 4. The last step
    // brings everything to 0.
    struct step {
        int first, nr;
        bool add;
        int mapcount, pages_mapped;
        long nr_mapped; // NR_FILE_MAPPED over the start
        std::vector<int> page_counts;
    } steps[] = {
        {0, 2, true, 2, 2, 2, {1, 1, 0, 0}},
        {0, 4, true, 6, 4, 4, {2, 2, 1, 1}},
        {0, 2, false, 4, 4, 4, {1, 1, 1, 1}},
        {0, 4, false, 0, 0, 0, {0, 0, 0, 0}},
    };
    for (const step &s : steps) {
        if (s.add)
            folio_add_file_rmap_ptes(f, folio_page(f, s.first), s.nr, v);
        else
            folio_remove_rmap_ptes(f, folio_page(f, s.first), s.nr, v);
        EXPECT_EQ(folio_mapcount(f), s.mapcount);
        EXPECT_EQ(atomic_read(folio_nr_pages_mapped_ptr(f)), s.pages_mapped);
        // Both values are unsigned, so they are cast before the subtraction and a count below the
        // start shows as a negative number.
        EXPECT_EQ(long(global_node_page_state(NR_FILE_MAPPED)) - long(file0), s.nr_mapped);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(page_mapcount(folio_page(f, i)), s.page_counts[i]) << "page " << i;
    }
    folio_put(f);
}

TEST_F(rmap, a_file_folio_wholly_mapped_in_a_locked_area_is_mlocked)
{
    user_mm u;
    vm_area_struct *v = u.add(0x10000000, 0x10004000, RW | VM_LOCKED);
    // Mapping two of the four pages must leave the folio unlocked in memory, as part of it lies
    // outside the locked area's mappings; mapping all four must mlock it.
    for (int nr : {2, 4}) {
        SCOPED_TRACE(nr);
        folio *f = __folio_alloc_noprof(GFP_KERNEL, 2, 0, nullptr);
        ASSERT_NE(f, nullptr);
        folio_add_file_rmap_ptes(f, folio_page(f, 0), nr, v);
        mlock_drain_local();
        EXPECT_EQ(folio_test_mlocked(f), nr == 4);
        folio_remove_rmap_ptes(f, folio_page(f, 0), nr, v);
        // The removal can leave its munlock waiting in this CPU's batch, so the batch is drained
        // before the flag is read.
        mlock_drain_local();
        EXPECT_FALSE(folio_test_mlocked(f));
        folio_put(f);
    }
}

TEST_F(rmap, sharing_a_page_that_may_be_pinned_is_refused)
{
    page *pg = alloc_page(GFP_KERNEL);
    folio *f = page_folio(pg);
    pg->flags |= 1ul << PG_owner_2;
    // With the reference from alloc_page() this makes 1 + 1023 = 1024, enough for the page to
    // count as possibly pinned. One fewer, 1023, and sharing succeeds. A refused call must leave
    // the exclusive bit set.
    folio_ref_add(f, 1023);
    EXPECT_EQ(folio_try_share_anon_rmap_pte(f, pg), -EBUSY);
    EXPECT_TRUE(pg->flags & (1ul << PG_owner_2));
    folio_ref_sub_and_test(f, 1);
    EXPECT_EQ(folio_try_share_anon_rmap_pte(f, pg), 0);
    EXPECT_FALSE(pg->flags & (1ul << PG_owner_2));
    // 1023 - 1022 leaves the one reference that __free_page() drops.
    folio_ref_sub_and_test(f, 1022);
    __free_page(pg);
}

// ---- Walks -------------------------------------------------------------------------------

struct visits {
    // Keeps the visits in order and with repeats, whereas the set that walk() returns would hide a
    // mapping visited twice.
    std::vector<std::pair<vm_area_struct *, unsigned long>> seen;
    vm_area_struct *skip = nullptr;
    int stop_after = 0; // the done callback stops after that many
};
// The done callback gets the folio but no arg, so it reaches the current record through this
// pointer, which walk() sets before each walk.
visits *cur_visits = nullptr;

// Returning true lets the walk go on to the next mapping.
bool record(folio *, vm_area_struct *vma, unsigned long address, void *arg)
{
    static_cast<visits *>(arg)->seen.push_back({vma, address});
    return true;
}
bool skip_one(vm_area_struct *vma, void *arg) { return vma == static_cast<visits *>(arg)->skip; }
// A stop_after of 0 never stops the walk.
int done_after(folio *) { return cur_visits->stop_after && int(cur_visits->seen.size()) >= cur_visits->stop_after; }

// Takes no folio lock itself; the anonymous test holds it around its calls. The result is a set
// because the order in which the trees give out the areas is not part of what is tested.
std::set<std::pair<vm_area_struct *, unsigned long>> walk(folio *f, visits &v)
{
    cur_visits = &v;
    rmap_walk_control rwc = {};
    rwc.arg = &v;
    rwc.rmap_one = record;
    rwc.invalid_vma = skip_one;
    rwc.done = done_after;
    rmap_walk(f, &rwc);
    return {v.seen.begin(), v.seen.end()};
}

TEST_F(rmap, the_walk_visits_every_mapping_of_an_anonymous_folio_across_generations)
{
    user_mm u;
    vm_area_struct *p = u.add(0x10000000, 0x10004000, RW);
    ASSERT_EQ(u.fault(0x10001000, USER | FAULT_REQ_WRITE), 0u);
    folio *f = page_folio(pfn_to_page(pte_pfn(u.pte(0x10001000))));
    family fam;
    // A child with the same range, and a grandchild whose area moved (same pgoff, new start).
    vm_area_struct *c = vm_area_dup(p);
    // The duplicate still names p's mm, so it is moved to the second space to stand for a child
    // process. The grandchild copied from it is then in that space as well, and for that reason
    // its fork takes the lock of fam.u.mm.
    c->mm = &fam.u.mm;
    fam.live.push_back(c);
    mmap_write_lock(&u.mm);
    ASSERT_EQ(anon_vma_fork(c, p), 0);
    mmap_write_unlock(&u.mm);
    vm_area_struct *g = vm_area_dup(c);
    // The range moves but the pgoff stays 0x10000. The folio's index 0x10001 is one page into the
    // area, so the walk must report 0x20000000 + 0x1000 = 0x20001000.
    g->start = 0x20000000;
    g->end = 0x20004000;
    fam.live.push_back(g);
    mmap_write_lock(&fam.u.mm);
    ASSERT_EQ(anon_vma_fork(g, c), 0);
    mmap_write_unlock(&fam.u.mm);
    // The family's trees hold the parent's area and the children's chains.
    EXPECT_EQ(structure(u, {{0x10000000, 0x10004000, RW, PGOF(0x10000000), nullptr, 'A'}}, nullptr, {c, g}), "");
    folio_lock(f);
    visits all;
    EXPECT_EQ(walk(f, all), (std::set<std::pair<vm_area_struct *, unsigned long>>{
                                {p, 0x10001000}, {c, 0x10001000}, {g, 0x20001000}}));
    visits skipped;
    skipped.skip = c;
    EXPECT_EQ(walk(f, skipped).size(), 2u);
    EXPECT_EQ(std::count_if(skipped.seen.begin(), skipped.seen.end(), [&](auto &s) { return s.first == c; }), 0);
    visits stopped;
    stopped.stop_after = 1;
    EXPECT_EQ(walk(f, stopped).size(), 1u);
    EXPECT_EQ(page_address_in_vma(f, &f->p, g), 0x20001000u);
    folio_unlock(f);
    // Has the same range and pgoff as p, so the arithmetic alone would give 0x10001000. It has no
    // anon_vma of this family, and that is what makes the lookup fail.
    vm_area_struct *stranger = fam.area();
    EXPECT_EQ(page_address_in_vma(f, &f->p, stranger), (unsigned long)-EFAULT);
}

TEST_F(rmap, the_walk_visits_a_file_folio_in_areas_of_different_pgoffs)
{
    user_mm u;
    address_space mapping{};
    init_rwsem(&mapping.i_mmap_rwsem);
    struct file fl{};
    fl.f_mapping = &mapping;
    // The three areas show file pages 0-3, 2-5 and 10-13. Page 3 is three pages into the first
    // (0x10003000) and one page into the second (0x20001000), and the third does not contain it.
    struct area_case {
        unsigned long start, pgoff;
    } areas[] = {{0x10000000, 0}, {0x20000000, 2}, {0x30000000, 10}};
    std::vector<vm_area_struct *> v;
    for (auto &a : areas) {
        vm_area_struct *vma = vm_area_alloc(&u.mm);
        vma->start = a.start;
        vma->end = a.start + 4 * PAGE_SIZE;
        vma->flags = RW | VM_SHARED | VM_MAYSHARE;
        vma->pgoff = a.pgoff;
        vma->file = get_file(&fl);
        mmap_write_lock(&u.mm);
        // Linking enters the area in the address space and also among the file's mappings, where
        // the walk over a file folio looks for it.
        ASSERT_EQ(vma_link(&u.mm, vma), 0);
        mmap_write_unlock(&u.mm);
        v.push_back(vma);
    }
    std::vector<vorel::vma_model::row> rows;
    for (auto &a : areas)
        rows.push_back({a.start, a.start + 4 * PAGE_SIZE, RW | VM_SHARED | VM_MAYSHARE, a.pgoff, &fl, 0});
    EXPECT_EQ(structure(u, rows, &fl), "");
    page *pg = alloc_page(GFP_KERNEL);
    folio *f = page_folio(pg);
    // Set by hand instead of through the page cache. With the low bit clear the folio counts as a
    // file folio, and the walk takes the mapping's areas rather than an anon_vma.
    pg->mapping = &mapping;
    pg->index = 3;
    visits all;
    EXPECT_EQ(walk(f, all), (std::set<std::pair<vm_area_struct *, unsigned long>>{{v[0], 0x10003000}, {v[1], 0x20001000}}));
    visits skipped;
    skipped.skip = v[0];
    EXPECT_EQ(walk(f, skipped), (std::set<std::pair<vm_area_struct *, unsigned long>>{{v[1], 0x20001000}}));
    // A try-lock walk meeting the lock held gives up with contended set.
    i_mmap_lock_write(&mapping);
    // The write lock is held by this thread, so a walk that waited would hang. It must give up
    // before the first callback, hence the empty record.
    visits none;
    rmap_walk_control rwc = {};
    rwc.arg = &none;
    rwc.rmap_one = record;
    rwc.try_lock = true;
    rmap_walk(f, &rwc);
    EXPECT_TRUE(rwc.contended);
    EXPECT_TRUE(none.seen.empty());
    i_mmap_unlock_write(&mapping);
    EXPECT_EQ(page_address_in_vma(f, pg, v[1]), 0x20001000u);
    EXPECT_EQ(page_address_in_vma(f, pg, v[2]), (unsigned long)-EFAULT);
    // The mapping is a local variable, so the page must not go back to the allocator still
    // pointing at it.
    pg->mapping = nullptr;
    __free_page(pg);
}

TEST_F(rmap, vma_address_in_and_around_an_area)
{
    user_mm u;
    vm_area_struct *v = vm_area_alloc(&u.mm);
    v->start = 0x10000000;
    v->end = 0x10004000;
    // Four pages from 100, so the area covers 100-103 and 104 is the first one past it. The range
    // 98+4 starts before the area but reaches 100 and 101, so its address is cut to the area's
    // start. 98+2 and 96+4 both end at 99 and miss it.
    v->pgoff = 100;
    struct {
        unsigned long pgoff, nr, address;
    } cases[] = {
        {100, 1, 0x10000000}, {103, 1, 0x10003000}, {104, 1, (unsigned long)-EFAULT},
        {98, 4, 0x10000000},  {98, 2, (unsigned long)-EFAULT}, {96, 4, (unsigned long)-EFAULT},
    };
    for (auto &c : cases)
        EXPECT_EQ(vma_address(v, c.pgoff, c.nr), c.address) << c.pgoff << "+" << c.nr;
    vm_area_free(v);
}

// Four pages of one folio mapped at 0x103fe000: two entries in each of two page-table pages.
TEST_F(rmap, the_mapped_entry_walk_crosses_page_tables_and_finds_migration_entries)
{
    user_mm u;
    // Two pages further on is 0x10400000, where the next page-table page begins, so the folio's
    // four entries are split two and two.
    constexpr unsigned long START = 0x103fe000;
    vm_area_struct *v = u.add(START - 0x2000, START + 0x6000, RW);
    folio *f = __folio_alloc_noprof(GFP_KERNEL, 2, 0, nullptr);
    ASSERT_NE(f, nullptr);
    // The area starts two pages before START, so the folio's index is v->pgoff + 2 and
    // vma_address() leads back to START.
    f->p.index = v->pgoff + ((START - v->start) >> PAGE_SHIFT);
    unsigned long pfn = page_to_pfn(&f->p);
    for (int i = 0; i < 4; i++) {
        spinlock_t *ptl;
        // Comes back mapped and with its lock held, so each call is paired with pte_unmap_unlock()
        // before the next entry is taken.
        u32 *pte = get_locked_pte(&u.mm, START + i * PAGE_SIZE, &ptl);
        ASSERT_NE(pte, nullptr);
        *pte = pfn_pte(pfn + i, v->page_prot);
        pte_unmap_unlock(pte, ptl);
    }
    // An unrelated page next to the folio is not reported.
    page *other = alloc_page(GFP_KERNEL);
    {
        spinlock_t *ptl;
        u32 *pte = get_locked_pte(&u.mm, START + 4 * PAGE_SIZE, &ptl);
        *pte = pfn_pte(page_to_pfn(other), v->page_prot);
        pte_unmap_unlock(pte, ptl);
    }
    for (unsigned flags : {0u, PVMW_SYNC}) {
        SCOPED_TRACE(flags);
        struct page_vma_mapped_walk pvmw = {pfn, 4, f->p.index, v, vma_address(v, f->p.index, 4), nullptr, nullptr, nullptr, flags};
        std::vector<unsigned long> found;
        std::vector<bool> crossed;
        while (page_vma_mapped_walk(&pvmw)) {
            ASSERT_NE(pvmw.ptl, nullptr);
            EXPECT_EQ(pte_pfn(*pvmw.pte), pfn + found.size());
            found.push_back(pvmw.address);
            // The flag appears with the third page, the first in the second table, and is still
            // set for the fourth.
            crossed.push_back(pvmw.flags & PVMW_PGTABLE_CROSSED);
        }
        EXPECT_EQ(found, (std::vector<unsigned long>{START, START + 0x1000, START + 0x2000, START + 0x3000}));
        EXPECT_EQ(crossed, (std::vector<bool>{false, false, true, true}));
        // When the walk runs to its end it drops the mapping and the lock itself, so this loop
        // needs no page_vma_mapped_walk_done().
        EXPECT_EQ(pvmw.pte, nullptr);
        EXPECT_EQ(pvmw.ptl, nullptr);
    }
    // Done after the first entry: nothing held.
    {
        struct page_vma_mapped_walk pvmw = {pfn, 4, f->p.index, v, START, nullptr, nullptr, nullptr, 0};
        ASSERT_TRUE(page_vma_mapped_walk(&pvmw));
        // A caller that stops after a find still holds the entry's lock and must release it this
        // way.
        page_vma_mapped_walk_done(&pvmw);
        EXPECT_EQ(pvmw.ptl, nullptr);
    }
    // Page 1 replaced by a migration entry: migration mode finds only it.
    spinlock_t *ptl;
    u32 *pte = get_locked_pte(&u.mm, START + PAGE_SIZE, &ptl);
    u32 present = *pte;
    *pte = softleaf_to_pte(softleaf_mk(SWP_MIGRATION_READ, u32(pfn + 1)), false);
    pte_unmap_unlock(pte, ptl);
    // Migration mode passes over the present entries of pages 0, 2 and 3, so START + 0x1000 is the
    // one address found.
    struct page_vma_mapped_walk pvmw = {pfn, 4, f->p.index, v, START, nullptr, nullptr, nullptr, PVMW_MIGRATION};
    std::vector<unsigned long> found;
    while (page_vma_mapped_walk(&pvmw))
        found.push_back(pvmw.address);
    EXPECT_EQ(found, (std::vector<unsigned long>{START + PAGE_SIZE}));
    // Restart after a find drops the lock and walks on from the same address.
    pvmw = {pfn, 4, f->p.index, v, START, nullptr, nullptr, nullptr, 0};
    ASSERT_TRUE(page_vma_mapped_walk(&pvmw));
    // After a plain repeat the walk would move past START; after a restart it looks at START
    // again, so the second find gives the same address.
    page_vma_mapped_walk_restart(&pvmw);
    EXPECT_EQ(pvmw.ptl, nullptr);
    ASSERT_TRUE(page_vma_mapped_walk(&pvmw));
    EXPECT_EQ(pvmw.address, START);
    page_vma_mapped_walk_done(&pvmw);
    // The entries go before the pages (they hold no references).
    for (int i = 0; i < 5; i++) {
        // Five entries: the folio's four, one of them now a migration entry, and the unrelated
        // page behind them. Left in place, they would still name the pages after these are freed.
        u32 *e = get_locked_pte(&u.mm, START + i * PAGE_SIZE, &ptl);
        *e = 0;
        pte_unmap_unlock(e, ptl);
    }
    (void)present;
    __free_page(other);
    folio_put(f);
}

} // namespace

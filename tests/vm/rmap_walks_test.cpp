// What acts on every mapping of a folio through the reverse map, on real address spaces: the
// referenced test with its skip rules, locked areas, contention, exiting address spaces and
// notifier subscribers; cleaning shared mappings and the range forms; unmapping file folios
// from several address spaces, locked areas and lazily freed anonymous pages; migration
// entries of each kind with their restoration, pinned pages, and the migration of a mapped
// anonymous folio to a new frame.
#include <tests/shared/file_pages.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/user_mm.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/lru.h>
#include <vorel/migrate.h>
#include <vorel/mm.h>
#include <vorel/mmu_notifier.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/pgtable.h>
#include <vorel/rmap.h>
#include <vorel/softleaf.h>
#include <vorel/vmstat.h>

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

using namespace vorel;

namespace {

struct rmap_walks : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long SHARED = RW | VM_SHARED | VM_MAYSHARE;
constexpr unsigned WRITE_FAULT = FAULT_REQ_DEFAULT | FAULT_REQ_USER | FAULT_REQ_WRITE;
constexpr unsigned long BASE = 0x10000000;

// A page cache without a file system and the open file its areas map.
struct file_map {
    address_space mapping{};
    struct file fl{};
    file_map()
    {
        init_rwsem(&mapping.i_mmap_rwsem);
        fl.f_mapping = &mapping;
    }
};

using file_pages::entry_of;
using file_pages::map_file_page;

vm_area_struct *file_area(user_mm &u, file_map &fm, unsigned long start, unsigned long flags, unsigned long pgoff = 0,
                          unsigned long pages = 4)
{
    return file_pages::file_area(u, &fm.fl, start, flags, pgoff, pages);
}

void set_bits(vm_area_struct *vma, unsigned long addr, u32 bits)
{
    u32 *pte = entry_of(vma, addr);
    set_pte_at(vma->mm, addr, pte, *pte | bits);
}

// A file folio at index 3 of the page cache fm (not in its array: the reverse map needs only
// the mapping word and the index).
folio *file_folio(file_map &fm)
{
    folio *f = page_folio(alloc_page(GFP_KERNEL));
    f->p.mapping = &fm.mapping;
    f->p.index = 3;
    return f;
}
void free_file_folio(folio *f)
{
    EXPECT_FALSE(folio_mapped(f));
    f->p.mapping = nullptr;
    folio_put(f);
}

// The folio an anonymous write fault put at addr.
folio *fault_anon(user_mm &u, unsigned long addr)
{
    EXPECT_EQ(u.fault(addr, WRITE_FAULT), 0u);
    u32 e = u.pte(addr);
    EXPECT_TRUE(pte_present(e));
    return page_folio(pfn_to_page(pte_pfn(e)));
}

unsigned long referenced(folio *f, int locked, int *result)
{
    unsigned long flags = 0x5a5a;
    *result = folio_referenced(f, locked, nullptr, &flags);
    return flags;
}

} // namespace

// The result and the flags of the referenced test over a file folio mapped in two shared areas
// of two address spaces, and the areas it passes over.
TEST_F(rmap_walks, referenced_counts_young_areas_makes_them_old_and_skips_streaming_areas)
{
    file_map fm;
    user_mm a, b;
    folio *f = file_folio(fm);
    int r;
    EXPECT_EQ(referenced(f, 0, &r), 0u);
    EXPECT_EQ(r, 0);

    vm_area_struct *va = file_area(a, fm, BASE, SHARED), *vb = file_area(b, fm, BASE + 0x100000, SHARED);
    unsigned long aa = BASE + 3 * PAGE_SIZE, ab = BASE + 0x100000 + 3 * PAGE_SIZE;
    map_file_page(va, aa, f, _PAGE_ACCESSED);
    map_file_page(vb, ab, f, _PAGE_ACCESSED);
    unsigned long flags = referenced(f, 0, &r);
    EXPECT_EQ(r, 2);
    EXPECT_EQ(flags & (VM_SHARED | VM_LOCKED), VM_SHARED);
    EXPECT_FALSE(pte_young(a.pte(aa)));
    EXPECT_FALSE(pte_young(b.pte(ab)));
    EXPECT_FALSE(folio_test_locked(f));
    referenced(f, 0, &r);
    EXPECT_EQ(r, 0);

    // Areas of sequential or random readers, and a file opened for use once, are passed over.
    struct skip_case {
        unsigned long area_flags;
        fmode_t mode;
        int expected;
    } cases[] = {{VM_SEQ_READ, 0, 1}, {VM_RAND_READ, 0, 1}, {0, FMODE_NOREUSE, 0}};
    for (const skip_case &c : cases) {
        set_bits(va, aa, _PAGE_ACCESSED);
        set_bits(vb, ab, _PAGE_ACCESSED);
        vb->flags |= c.area_flags;
        fm.fl.f_mode |= c.mode;
        referenced(f, 0, &r);
        EXPECT_EQ(r, c.expected) << c.area_flags << " " << c.mode;
        EXPECT_TRUE(pte_young(b.pte(ab)));
        vb->flags &= ~c.area_flags;
        fm.fl.f_mode &= ~c.mode;
        referenced(f, 0, &r);
    }

    // Locked by someone else: counted as referenced without a walk; a caller that holds the
    // lock gets the walk.  A contended rmap lock gives -1.
    set_bits(va, aa, _PAGE_ACCESSED);
    folio_lock(f);
    referenced(f, 0, &r);
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(pte_young(a.pte(aa)));
    i_mmap_lock_write(&fm.mapping);
    referenced(f, 1, &r);
    EXPECT_EQ(r, -1);
    i_mmap_unlock_write(&fm.mapping);
    referenced(f, 1, &r);
    EXPECT_EQ(r, 1);
    folio_unlock(f);

    folio_lock(f);
    try_to_unmap(f, 0);
    folio_unlock(f);
    free_file_folio(f);
}

// A locked area: the folio is mlocked and the flags report it.
TEST_F(rmap_walks, a_folio_in_a_locked_area_is_mlocked_and_reported_locked)
{
    file_map fm;
    user_mm u;
    folio *f = file_folio(fm);
    vm_area_struct *v = file_area(u, fm, BASE, SHARED | VM_LOCKED);
    map_file_page(v, BASE + 3 * PAGE_SIZE, f, 0);
    mlock_drain_local();
    folio_clear_mlocked(f);
    int r;
    unsigned long flags = referenced(f, 0, &r);
    mlock_drain_local();
    EXPECT_TRUE(flags & VM_LOCKED);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(folio_test_mlocked(f));

    // Unmapping without ignore-mlock keeps the entry; with it the entry goes.
    folio_lock(f);
    try_to_unmap(f, 0);
    EXPECT_TRUE(folio_mapped(f));
    EXPECT_TRUE(pte_present(u.pte(BASE + 3 * PAGE_SIZE)));
    try_to_unmap(f, TTU_IGNORE_MLOCK);
    EXPECT_FALSE(folio_mapped(f));
    EXPECT_TRUE(pte_none(u.pte(BASE + 3 * PAGE_SIZE)));
    folio_unlock(f);
    mlock_drain_local();
    free_file_folio(f);
}

namespace {
bool young_answer(mmu_notifier *, mm_struct *, unsigned long, unsigned long) { return true; }
constexpr mmu_notifier_ops young_ops = {.release = nullptr, .clear_flush_young = young_answer};
} // namespace

// Anonymous folios: a contended anon_vma lock gives -1, an exiting address space -1, and a
// notifier subscriber's young answer counts although the entry was old.
TEST_F(rmap_walks, anonymous_contention_exit_and_subscriber_answers)
{
    user_mm u;
    vm_area_struct *v = u.add(BASE, BASE + 4 * PAGE_SIZE, RW);
    folio *f = fault_anon(u, BASE);
    int r;
    referenced(f, 0, &r);
    EXPECT_EQ(r, 1); // the fault left it young

    anon_vma_lock_write(v->anon);
    referenced(f, 0, &r);
    EXPECT_EQ(r, -1);
    anon_vma_unlock_write(v->anon);

    u.mm.flags |= MMF_UNSTABLE;
    referenced(f, 0, &r);
    EXPECT_EQ(r, -1);
    u.mm.flags &= ~MMF_UNSTABLE;

    referenced(f, 0, &r);
    EXPECT_EQ(r, 0);
    auto sub = std::make_unique<mmu_notifier>();
    *sub = {};
    sub->ops = &young_ops;
    ASSERT_EQ(mmu_notifier_register(sub.get(), &u.mm), 0);
    referenced(f, 0, &r);
    EXPECT_EQ(r, 1);
    mmu_notifier_unregister(sub.get(), &u.mm);
}

// Cleaning: the shared writable dirty entries become read-only and clean, private ones stay;
// the range forms count per frame and pass non-shared areas over.
TEST_F(rmap_walks, cleaning_write_protects_shared_mappings_only)
{
    file_map fm;
    user_mm a, b, c;
    folio *f = file_folio(fm);
    vm_area_struct *va = file_area(a, fm, BASE, SHARED), *vb = file_area(b, fm, BASE, SHARED);
    vm_area_struct *vc = file_area(c, fm, BASE, RW);
    unsigned long addr = BASE + 3 * PAGE_SIZE;
    u32 rwd = _PAGE_RW | _PAGE_DIRTY;
    for (vm_area_struct *v : {va, vb, vc})
        map_file_page(v, addr, f, rwd);
    folio_lock(f);
    EXPECT_EQ(folio_mkclean(f), 2);
    for (user_mm *m : {&a, &b}) {
        EXPECT_TRUE(pte_present(m->pte(addr)));
        EXPECT_FALSE(m->pte(addr) & rwd);
        EXPECT_EQ(pte_pfn(m->pte(addr)), page_to_pfn(&f->p));
    }
    EXPECT_EQ(c.pte(addr) & rwd, rwd);
    EXPECT_EQ(folio_mkclean(f), 0);

    unsigned long pfn = page_to_pfn(&f->p);
    EXPECT_EQ(pfn_mkclean_range(pfn, 1, 3, vc), 0);
    EXPECT_EQ(c.pte(addr) & rwd, rwd);
    set_bits(va, addr, _PAGE_DIRTY);
    EXPECT_EQ(pfn_mkclean_range(pfn, 1, 3, va), 1);
    EXPECT_EQ(pfn_mkclean_range(pfn, 1, 3, va), 0);
    set_bits(va, addr, _PAGE_RW);
    set_bits(vb, addr, _PAGE_DIRTY);
    EXPECT_EQ(mapping_wrprotect_range(&fm.mapping, 3, pfn, 1), 2);
    EXPECT_EQ(mapping_wrprotect_range(&fm.mapping, 3, pfn, 1), 0);
    EXPECT_EQ(mapping_wrprotect_range(nullptr, 3, pfn, 1), 0);
    EXPECT_EQ(c.pte(addr) & rwd, rwd);

    try_to_unmap(f, 0);
    folio_unlock(f);
    free_file_folio(f);
}

// A file folio mapped in three address spaces loses every entry, with the mapped count and
// each address space's file counter lowered and its references dropped.
TEST_F(rmap_walks, unmapping_a_file_folio_from_three_address_spaces)
{
    file_map fm;
    user_mm m[3];
    folio *f = file_folio(fm);
    unsigned long addr = BASE + 3 * PAGE_SIZE;
    for (user_mm &u : m)
        map_file_page(file_area(u, fm, BASE, SHARED), addr, f, _PAGE_DIRTY);
    EXPECT_EQ(folio_mapcount(f), 3);
    EXPECT_EQ(folio_ref_count(f), 4);
    unsigned long mapped0 = global_node_page_state(NR_FILE_MAPPED);
    folio_lock(f);
    try_to_unmap(f, 0);
    folio_unlock(f);
    EXPECT_FALSE(folio_mapped(f));
    EXPECT_EQ(folio_ref_count(f), 1);
    EXPECT_EQ(global_node_page_state(NR_FILE_MAPPED), mapped0 - 1);
    for (user_mm &u : m) {
        EXPECT_TRUE(pte_none(u.pte(addr)));
        EXPECT_EQ(u.mm.rss_stat[MM_FILEPAGES], 0);
    }
    free_file_folio(f);
}

// A lazily freed anonymous page: clean and mapped once it is discarded; written again it gets
// its entry back and becomes swap-backed again.
TEST_F(rmap_walks, lazily_freed_pages_are_discarded_unless_written_again)
{
    for (bool written : {false, true}) {
        SCOPED_TRACE(written);
        user_mm u;
        vm_area_struct *v = u.add(BASE, BASE + 4 * PAGE_SIZE, RW);
        folio *f = fault_anon(u, BASE);
        lru_add_drain();
        ASSERT_TRUE(folio_isolate_lru(f));
        u32 before = u.pte(BASE);
        // What lazy freeing leaves: a clean folio that is not swap-backed, a clean entry.
        folio_clear_dirty(f);
        folio_clear_swapbacked(f);
        u32 *pte = entry_of(v, BASE);
        set_pte_at(&u.mm, BASE, pte, written ? *pte | _PAGE_DIRTY : pte_mkclean(*pte));
        long anon0 = u.mm.rss_stat[MM_ANONPAGES];
        folio_lock(f);
        try_to_unmap(f, 0);
        folio_unlock(f);
        if (!written) {
            EXPECT_FALSE(folio_mapped(f));
            EXPECT_TRUE(pte_none(u.pte(BASE)));
            EXPECT_EQ(u.mm.rss_stat[MM_ANONPAGES], anon0 - 1);
            EXPECT_EQ(folio_ref_count(f), 1);
            folio_put(f);
        } else {
            EXPECT_TRUE(folio_mapped(f));
            EXPECT_EQ(pte_pfn(u.pte(BASE)), pte_pfn(before));
            EXPECT_TRUE(folio_test_swapbacked(f));
            EXPECT_EQ(u.mm.rss_stat[MM_ANONPAGES], anon0);
            folio_putback_lru(f);
        }
    }
}

// Migration entries of each kind, with the accessed and dirty bits; the entries come back on
// restoration, and a pinned exclusive page stays mapped.
TEST_F(rmap_walks, migration_entries_by_kind_and_their_restoration)
{
    struct entry_case {
        bool writable, exclusive;
        u32 bits;
        unsigned type;
    } cases[] = {
        {true, true, _PAGE_ACCESSED | _PAGE_DIRTY, 30},
        {false, true, _PAGE_ACCESSED, 29},
        {false, false, 0, 28},
    };
    for (const entry_case &c : cases) {
        SCOPED_TRACE(c.type);
        user_mm u;
        vm_area_struct *v = u.add(BASE, BASE + 4 * PAGE_SIZE, RW);
        folio *f = fault_anon(u, BASE);
        u32 *pte = entry_of(v, BASE);
        u32 e = *pte & ~(_PAGE_ACCESSED | _PAGE_DIRTY);
        if (!c.writable)
            e = pte_wrprotect(e);
        set_pte_at(&u.mm, BASE, pte, e | c.bits);
        if (!c.exclusive)
            ClearPageAnonExclusive(&f->p);
        folio_get(f);
        folio_lock(f);
        try_to_migrate(f, 0);
        EXPECT_FALSE(folio_mapped(f));
        u32 m = u.pte(BASE);
        EXPECT_FALSE(pte_present(m));
        softleaf_t leaf = softleaf_from_pte(m);
        EXPECT_EQ(softleaf_swap_type(leaf), c.type);
        EXPECT_EQ(softleaf_to_pfn(leaf), page_to_pfn(&f->p));
        EXPECT_EQ(softleaf_offset(leaf) & (SWP_MIG_YOUNG | SWP_MIG_DIRTY),
                  ((c.bits & _PAGE_ACCESSED) ? SWP_MIG_YOUNG : 0) | ((c.bits & _PAGE_DIRTY) ? SWP_MIG_DIRTY : 0));
        remove_migration_ptes(f, f, 0);
        folio_unlock(f);
        EXPECT_TRUE(folio_mapped(f));
        u32 back = u.pte(BASE);
        EXPECT_TRUE(pte_present(back));
        EXPECT_EQ(pte_pfn(back), page_to_pfn(&f->p));
        EXPECT_EQ(pte_write(back), c.writable);
        EXPECT_EQ(PageAnonExclusive(&f->p), c.type != 28);
        folio_put(f);
    }

    // Pinned: it cannot be made shared, so the walk leaves its entry.
    user_mm u;
    u.add(BASE, BASE + 4 * PAGE_SIZE, RW);
    folio *f = fault_anon(u, BASE);
    u32 before = u.pte(BASE);
    folio_ref_add(f, 1024);
    folio_lock(f);
    try_to_migrate(f, 0);
    folio_unlock(f);
    EXPECT_TRUE(folio_mapped(f));
    EXPECT_EQ(u.pte(BASE) & ~_PAGE_HASHPTE, before & ~_PAGE_HASHPTE);
    EXPECT_TRUE(PageAnonExclusive(&f->p));
    folio_put_refs(f, 1024);
}

// The process's view after its mapped anonymous folios migrate: the same bytes at the same
// addresses from new frames.
TEST_F(rmap_walks, migrating_mapped_anonymous_folios_keeps_their_contents)
{
    user_mm u;
    u.add(BASE, BASE + 4 * PAGE_SIZE, RW);
    LIST_HEAD(l);
    std::vector<unsigned long> old_pfns;
    for (unsigned i = 0; i < 4; i++) {
        unsigned long addr = BASE + i * PAGE_SIZE;
        folio *f = fault_anon(u, addr);
        std::memset(u.page_of(addr), 0x30 + int(i), PAGE_SIZE);
        old_pfns.push_back(page_to_pfn(&f->p));
    }
    lru_add_drain();
    for (unsigned i = 0; i < 4; i++)
        ASSERT_TRUE(isolate_folio_to_list(page_folio(pfn_to_page(old_pfns[i])), &l));
    unsigned long anon0 = global_node_page_state(NR_ANON_MAPPED);
    migration_target mtc = {};
    mtc.nid = -1;
    mtc.gfp = GFP_HIGHUSER_MOVABLE;
    unsigned succeeded = 0;
    EXPECT_EQ(migrate_pages(&l, alloc_migration_target, nullptr, reinterpret_cast<unsigned long>(&mtc), MIG_SYNC,
                            MR_COMPACTION, &succeeded),
              0);
    EXPECT_EQ(succeeded, 4u);
    EXPECT_TRUE(list_empty(&l));
    EXPECT_EQ(global_node_page_state(NR_ANON_MAPPED), anon0);
    for (unsigned i = 0; i < 4; i++) {
        unsigned long addr = BASE + i * PAGE_SIZE;
        u32 e = u.pte(addr);
        ASSERT_TRUE(pte_present(e));
        EXPECT_NE(pte_pfn(e), old_pfns[i]);
        auto *bytes = static_cast<unsigned char *>(u.page_of(addr));
        EXPECT_EQ(bytes[0], 0x30 + i);
        EXPECT_EQ(bytes[PAGE_SIZE - 1], 0x30 + i);
        folio *nf = page_folio(pfn_to_page(pte_pfn(e)));
        EXPECT_EQ(folio_mapcount(nf), 1);
        EXPECT_TRUE(folio_test_anon(nf));
    }
    // A write fault through the restored entry works in place.
    EXPECT_EQ(u.fault(BASE, WRITE_FAULT), 0u);
}

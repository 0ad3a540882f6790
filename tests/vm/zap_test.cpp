// Unmapping through the TLB gather on the real page allocator, page tables and fault path: the
// zap engine's handling of file and anonymous folios, leaf entries and markers, the batches and
// their forced flushes, the file-range unmapping of every area of a file, and the freeing of
// page tables with their grace period.
#include <asm/alloc_fault.h>
#include <asm/tlbflush.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mmu_gather.h>
#include <vorel/page-flags.h>
#include <vorel/rcupdate.h>
#include <vorel/softleaf.h>

#include <gtest/gtest.h>

#include <vector>

using namespace vorel;

namespace {

constexpr unsigned USER = FAULT_REQ_DEFAULT | FAULT_REQ_USER;
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long SPAN = PGDIR_SIZE;

struct zap : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        hosted_gather_flushes = {};
    }
    void TearDown() override { hosted_alloc_faults.fail_pages = false; }
};

// A file of the tests' own: an open-file record whose page cache is a bare mapping.
struct test_file {
    address_space mapping{};
    struct file f{};
    test_file()
    {
        init_rwsem(&mapping.i_mmap_rwsem);
        init_rwsem(&mapping.invalidate_lock);
        mapping.i_mmap = RB_ROOT_CACHED;
        f.f_mapping = &mapping;
    }
};

// An area of the file in the address space and in the file's tree.
vm_area_struct *file_area(user_mm &u, test_file &tf, unsigned long start, unsigned long end, unsigned long flags,
                          unsigned long pgoff = 0)
{
    vm_area_struct *vma = vm_area_alloc(&u.mm);
    vma->start = start;
    vma->end = end;
    vma->flags = flags;
    vma->pgoff = pgoff;
    vma->file = get_file(&tf.f);
    vma_set_page_prot(vma);
    mmap_write_lock(&u.mm);
    EXPECT_EQ(vma_link(&u.mm, vma), 0);
    mmap_write_unlock(&u.mm);
    return vma;
}

// A page-cache page of the mapping at index, mapped at addr with the extra entry bits; the
// mapping holds the allocation's reference, the entry one more.
page *map_file_page(user_mm &u, vm_area_struct *vma, address_space *mapping, unsigned long addr, u32 bits,
                    bool shmem = false)
{
    page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    pg->mapping = mapping;
    pg->index = vma->pgoff + ((addr - vma->start) >> PAGE_SHIFT);
    if (shmem)
        pg->flags |= 1ul << PG_swapbacked;
    spinlock_t *ptl;
    u32 *pte = get_locked_pte(&u.mm, addr, &ptl);
    get_page(pg);
    atomic_inc(&pg->_mapcount);
    inc_mm_counter(&u.mm, mm_counter_file(page_folio(pg)));
    u32 entry = pfn_pte(page_to_pfn(pg), vma->page_prot) & ~(_PAGE_DIRTY | _PAGE_ACCESSED);
    set_ptes(&u.mm, addr, pte, entry | bits, 1);
    pte_unmap_unlock(pte, ptl);
    return pg;
}

// A private anonymous copy mapped at addr (as a write fault in a private file area makes it).
page *map_anon_copy(user_mm &u, vm_area_struct *vma, unsigned long addr)
{
    page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    pg->mapping = reinterpret_cast<void *>(PAGE_MAPPING_ANON);
    pg->index = vma->pgoff + ((addr - vma->start) >> PAGE_SHIFT);
    atomic_set(&pg->_mapcount, 0);
    spinlock_t *ptl;
    u32 *pte = get_locked_pte(&u.mm, addr, &ptl);
    inc_mm_counter(&u.mm, MM_ANONPAGES);
    set_ptes(&u.mm, addr, pte, pfn_pte(page_to_pfn(pg), vma->page_prot) | _PAGE_RW | _PAGE_DIRTY, 1);
    pte_unmap_unlock(pte, ptl);
    return pg;
}

// Writes a raw entry (a leaf or marker) at addr, its table allocated when missing.
void set_raw(user_mm &u, unsigned long addr, u32 entry)
{
    spinlock_t *ptl;
    u32 *pte = get_locked_pte(&u.mm, addr, &ptl);
    *pte = entry;
    pte_unmap_unlock(pte, ptl);
}

u32 marker_pte(u32 bits) { return softleaf_to_pte(softleaf_mk(SWP_PTE_MARKER, bits), false); }

// Removes the area from its file before the fixture unmaps it: the test file is on the stack.
void drop_file(vm_area_struct *vma)
{
    address_space *mapping = vma->file->f_mapping;
    i_mmap_lock_write(mapping);
    vma_interval_tree_remove(vma, &mapping->i_mmap);
    i_mmap_unlock_write(mapping);
    fput(vma->file);
    vma->file = nullptr;
}

// ---- The gather ---------------------------------------------------------------------------

TEST_F(zap, a_span_without_a_table_leaves_the_range_reset)
{
    user_mm u;
    vm_area_struct *vma = u.add(0x10000000, 0x10000000 + 2 * SPAN, RW);
    ASSERT_NE(vma, nullptr);
    // A table in the second span only; the zap of the first span touches nothing.
    ASSERT_EQ(u.fault(0x10000000 + SPAN, USER | FAULT_REQ_WRITE), 0u);
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, &u.mm);
    EXPECT_EQ(atomic_read(&u.mm.tlb_flush_pending), 1);
    zap_vma_range_batched(&tlb, vma, 0x10000000, SPAN, nullptr);
    EXPECT_EQ(tlb.start, 0xafc00000ul);
    EXPECT_EQ(tlb.end, 0ul);
    EXPECT_EQ(tlb.flags & TLB_FLUSH_BITS, 0);
    EXPECT_EQ(tlb.local.nr, 0u);
    // The second span's page is gathered, its range recorded.
    zap_vma_range_batched(&tlb, vma, 0x10000000 + SPAN, SPAN, nullptr);
    EXPECT_EQ(tlb.start, 0x10000000ul + SPAN);
    EXPECT_EQ(tlb.end, 0x10000000ul + SPAN + PAGE_SIZE);
    EXPECT_TRUE(tlb.flags & TLB_CLEARED_PTES);
    EXPECT_EQ(tlb.local.nr, 1u);
    tlb_finish_mmu(&tlb);
    EXPECT_EQ(atomic_read(&u.mm.tlb_flush_pending), 0);
    EXPECT_EQ(hosted_gather_flushes.calls, 1u);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 0);
}

TEST_F(zap, two_pending_gathers_end_in_a_whole_space_flush)
{
    user_mm u;
    vm_area_struct *vma = u.add(0x10000000, 0x10004000, RW);
    ASSERT_EQ(u.fault(0x10000000, USER | FAULT_REQ_WRITE), 0u);
    mmu_gather a, b;
    tlb_gather_mmu(&a, &u.mm);
    tlb_gather_mmu(&b, &u.mm);
    zap_vma_range_batched(&b, vma, 0x10000000, 0x4000, nullptr);
    // The first to finish sees the other pending and flushes everything.
    tlb_finish_mmu(&b);
    EXPECT_EQ(hosted_gather_flushes.whole, 1u);
    // The last one alone: nothing it cleared, no flush at all.
    tlb_finish_mmu(&a);
    EXPECT_EQ(hosted_gather_flushes.calls, 1u);
    EXPECT_EQ(atomic_read(&u.mm.tlb_flush_pending), 0);
}

// 9000 pages pass the local batch and nine extra batches; all are held until the flush.  With
// the batch pages refused, the walk flushes each time the local batch fills, freeing the pages
// after each flush.
TEST_F(zap, many_pages_fill_the_batches_and_a_refused_batch_flushes_early)
{
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "batches refused" : "batches allocated");
        hosted_gather_flushes = {};
        user_mm u;
        constexpr unsigned N = 9000;
        vm_area_struct *vma = u.add(0x10000000, 0x10000000 + N * PAGE_SIZE, RW);
        std::vector<page *> pages;
        for (unsigned i = 0; i < N; i++) {
            ASSERT_EQ(u.fault(0x10000000 + i * PAGE_SIZE, USER | FAULT_REQ_WRITE), 0u);
            pages.push_back(pfn_to_page(pte_pfn(u.pte(0x10000000 + i * PAGE_SIZE))));
        }
        lru_add_drain(); // the faults' folios onto their list: the batch holds no reference
        for (page *pg : pages)
            get_page(pg); // the test's own reference: the page stays readable after the zap
        mmu_gather tlb;
        tlb_gather_mmu(&tlb, &u.mm);
        hosted_alloc_faults.fail_pages = refuse;
        zap_vma_range_batched(&tlb, vma, vma->start, N * PAGE_SIZE, nullptr);
        hosted_alloc_faults.fail_pages = false;
        if (!refuse) {
            // 7 in the local batch, 1020 in each extra one: nine of them, no flush yet.
            EXPECT_EQ(tlb.batch_count, 9u);
            EXPECT_EQ(hosted_gather_flushes.calls, 0u);
            EXPECT_EQ(page_ref_count(pages[0]), 2);
            EXPECT_EQ(page_ref_count(pages[N - 1]), 2);
        } else {
            EXPECT_EQ(tlb.batch_count, 0u);
            // One flush per 7 pages, each before the pages it covers were released.
            EXPECT_EQ(hosted_gather_flushes.calls, N / 7);
            EXPECT_EQ(page_ref_count(pages[0]), 1);
            EXPECT_EQ(page_ref_count(pages[N / 7 * 7 - 1]), 1);
            EXPECT_EQ(page_ref_count(pages[N - 1]), 2);
        }
        tlb_finish_mmu(&tlb);
        for (page *pg : pages)
            ASSERT_EQ(page_ref_count(pg), 1); // released exactly once
        EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 0);
        for (page *pg : pages)
            put_page(pg);
    }
}

// ---- Folios and leaf entries ----------------------------------------------------------------

// A dirty entry dirties its file folio; a young one marks it accessed unless the area was
// advised sequential or random, or its file was opened for one-time use.
TEST_F(zap, file_entries_pass_dirty_and_young_to_their_folios)
{
    struct recency_case {
        const char *what;
        unsigned long flags;
        fmode_t mode;
        u32 bits;
        bool dirty, accessed;
    } cases[] = {
        {"dirty and young", 0, 0, _PAGE_DIRTY | _PAGE_ACCESSED, true, true},
        {"clean and old", 0, 0, 0, false, false},
        {"young, sequential", VM_SEQ_READ, 0, _PAGE_ACCESSED, false, false},
        {"young, random", VM_RAND_READ, 0, _PAGE_ACCESSED, false, false},
        {"young, no reuse", 0, FMODE_NOREUSE, _PAGE_ACCESSED, false, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        user_mm u;
        test_file tf;
        tf.f.f_mode = c.mode;
        vm_area_struct *vma = file_area(u, tf, 0x20000000, 0x20002000, VM_READ | VM_MAYREAD | VM_SHARED | c.flags);
        page *pg = map_file_page(u, vma, &tf.mapping, 0x20001000, c.bits);
        EXPECT_EQ(get_mm_counter(&u.mm, MM_FILEPAGES), 1);
        zap_vma_range(vma, vma->start, 0x2000);
        EXPECT_EQ(u.pte(0x20001000), 0u);
        EXPECT_EQ(folio_test_dirty(page_folio(pg)), c.dirty);
        EXPECT_EQ(folio_test_referenced(page_folio(pg)), c.accessed);
        EXPECT_EQ(get_mm_counter(&u.mm, MM_FILEPAGES), 0);
        EXPECT_EQ(page_mapcount_raw(pg), -1);
        EXPECT_EQ(page_ref_count(pg), 1);
        drop_file(vma);
        pg->mapping = nullptr;
        __free_page(pg);
    }
}

// Each kind of entry lowers its own resident-set counter by the entries it had.
TEST_F(zap, resident_set_counters_fall_by_kind)
{
    user_mm u;
    test_file tf;
    vm_area_struct *anon = u.add(0x10000000, 0x10004000, RW);
    vm_area_struct *file = file_area(u, tf, 0x20000000, 0x20004000, VM_READ | VM_MAYREAD | VM_SHARED);
    vm_area_struct *shm = file_area(u, tf, 0x28000000, 0x28004000, VM_READ | VM_MAYREAD | VM_SHARED, 8);
    for (unsigned i = 0; i < 3; i++)
        ASSERT_EQ(u.fault(0x10000000 + i * PAGE_SIZE, USER | FAULT_REQ_WRITE), 0u);
    page *f1 = map_file_page(u, file, &tf.mapping, 0x20000000, 0);
    page *f2 = map_file_page(u, file, &tf.mapping, 0x20001000, 0);
    page *s1 = map_file_page(u, shm, &tf.mapping, 0x28000000, 0, true);
    // Two swap entries of consecutive slots: released as one run (no swap area is enabled,
    // which the release reports once).
    u32 swp = softleaf_to_pte(softleaf_mk(0, 100), false);
    set_raw(u, 0x10003000, swp);
    inc_mm_counter(&u.mm, MM_SWAPENTS);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 3);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_FILEPAGES), 2);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_SHMEMPAGES), 1);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_SWAPENTS), 1);
    {
        warn_capture w;
        zap_vma_range(anon, anon->start, 0x4000);
        EXPECT_EQ(w.traps, 1);
    }
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 0);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_SWAPENTS), 0);
    EXPECT_EQ(u.pte(0x10003000), 0u);
    zap_vma_range(file, file->start, 0x4000);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_FILEPAGES), 0);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_SHMEMPAGES), 1);
    zap_vma_range(shm, shm->start, 0x4000);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_SHMEMPAGES), 0);
    drop_file(file);
    drop_file(shm);
    for (page *pg : {f1, f2, s1}) {
        pg->mapping = nullptr;
        pg->flags &= ~(1ul << PG_swapbacked);
        __free_page(pg);
    }
}

TEST_F(zap, swap_runs_are_consecutive_slots_of_one_area)
{
    u32 ptes[5] = {softleaf_to_pte(softleaf_mk(2, 7), false), softleaf_to_pte(softleaf_mk(2, 8), false),
                   softleaf_to_pte(softleaf_mk(2, 9), false), softleaf_to_pte(softleaf_mk(3, 10), false),
                   softleaf_to_pte(softleaf_mk(2, 11), false)};
    EXPECT_EQ(swap_pte_batch(ptes, 5, ptes[0]), 3u);
    EXPECT_EQ(swap_pte_batch(ptes, 2, ptes[0]), 2u);
    EXPECT_EQ(swap_pte_batch(ptes + 3, 2, ptes[3]), 1u);
}

// Guard markers survive a plain zap and go with an unmapping; write-protect markers go in
// anonymous areas; poison markers go unless private copies are kept; an unknown marker is
// reported and cleared.
TEST_F(zap, markers_are_kept_or_cleared_by_their_kind)
{
    user_mm u;
    vm_area_struct *vma = u.add(0x10000000, 0x10008000, RW);
    set_raw(u, 0x10000000, marker_pte(PTE_MARKER_GUARD));
    set_raw(u, 0x10001000, marker_pte(PTE_MARKER_UFFD_WP));
    set_raw(u, 0x10002000, marker_pte(PTE_MARKER_POISONED));
    set_raw(u, 0x10003000, marker_pte(0x8));
    {
        warn_capture w;
        zap_vma_range(vma, vma->start, 0x8000);
        EXPECT_EQ(w.traps, 1);
        EXPECT_NE(test_log::text().find("unrecognized swap entry 0x7c000008\n"), std::string::npos);
    }
    EXPECT_EQ(u.pte(0x10000000), marker_pte(PTE_MARKER_GUARD));
    EXPECT_EQ(u.pte(0x10001000), 0u);
    EXPECT_EQ(u.pte(0x10002000), 0u);
    EXPECT_EQ(u.pte(0x10003000), 0u);
    // unmap_vmas drops markers.
    mmap_write_lock(&u.mm);
    VMA_ITERATOR(cursor, &u.mm, vma->start);
    vm_area_struct *first = vma_find(&cursor, vma->end);
    unmap_desc unmap = {.mas = &cursor.mas, .first = first, .pg_start = 0, .pg_end = 0, .vma_start = vma->start,
                        .vma_end = vma->end, .tree_end = vma->end, .tree_reset = vma->end, .mm_wr_locked = true};
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, &u.mm);
    unmap_vmas(&tlb, &unmap);
    tlb_finish_mmu(&tlb);
    mmap_write_unlock(&u.mm);
    EXPECT_EQ(u.pte(0x10000000), 0u);
}

TEST_F(zap, a_negative_map_count_gives_the_bad_map_report)
{
    user_mm u;
    vm_area_struct *vma = u.add(0x10000000, 0x10001000, RW);
    ASSERT_EQ(u.fault(0x10000000, USER | FAULT_REQ_WRITE), 0u);
    page *pg = pfn_to_page(pte_pfn(u.pte(0x10000000)));
    // The mapping's count is lost: the removal takes it below zero.
    atomic_set(&pg->_mapcount, -1);
    get_page(pg);
    test_log::expect_report("Bad page map");
    test_log::clear();
    zap_vma_range(vma, vma->start, PAGE_SIZE);
    EXPECT_NE(test_log::text().find("BUG: Bad page map in process"), std::string::npos);
    EXPECT_EQ(u.pte(0x10000000), 0u);
    EXPECT_EQ(page_mapcount_raw(pg), -2);
    atomic_set(&pg->_mapcount, -1);
    pg->mapping = nullptr;
    put_page(pg);
}

// ---- File ranges --------------------------------------------------------------------------

// A private file area with a page-cache page and a private copy, and a shared area of the
// same file: without even-private-copies only the copy survives; with it nothing does.
TEST_F(zap, file_ranges_keep_private_copies_unless_asked)
{
    for (int even_cows : {0, 1}) {
        SCOPED_TRACE(even_cows);
        user_mm u;
        test_file tf;
        vm_area_struct *priv = file_area(u, tf, 0x20000000, 0x20004000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
        vm_area_struct *shared = file_area(u, tf, 0x30000000, 0x30004000, VM_READ | VM_MAYREAD | VM_SHARED);
        page *cache = map_file_page(u, priv, &tf.mapping, 0x20000000, 0);
        page *shared_pg = map_file_page(u, shared, &tf.mapping, 0x30001000, 0);
        page *copy = map_anon_copy(u, priv, 0x20002000);
        get_page(copy);
        unmap_mapping_range(&tf.mapping, 0, 0x4000, even_cows);
        EXPECT_EQ(u.pte(0x20000000), 0u);
        EXPECT_EQ(u.pte(0x30001000), 0u);
        EXPECT_EQ(pte_present(u.pte(0x20002000)), even_cows == 0);
        EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), even_cows ? 0 : 1);
        EXPECT_EQ(get_mm_counter(&u.mm, MM_FILEPAGES), 0);
        drop_file(priv);
        drop_file(shared);
        for (page *pg : {cache, shared_pg}) {
            pg->mapping = nullptr;
            __free_page(pg);
        }
        put_page(copy);
    }
}

// A count of 0 (a byte length of 0) runs to the end of the file, from any first index; one that
// passes the largest index does too; a bounded one stops at its last page.
TEST_F(zap, a_zero_count_runs_to_the_end_of_the_file)
{
    struct range_case {
        const char *what;
        bool bytes;
        u64 a, b; // pages: first, count; bytes: start, length
        bool kept[4]; // the pages at indexes 2, 5, 6, 7
    } cases[] = {
        {"pages from 5, count 0", false, 5, 0, {true, false, false, false}},
        {"bytes from 0x5000, length 0", true, 0x5000, 0, {true, false, false, false}},
        {"bytes from 0x6000, length 2^40", true, 0x6000, 1ull << 40, {true, true, false, false}},
        {"pages from 5, count 1", false, 5, 1, {true, false, true, true}},
        {"pages from 6, count 0xffffffff (wraps)", false, 6, 0xffffffff, {true, true, false, false}},
        {"bytes from 0x2000, length 0x1001", true, 0x2000, 0x1001, {false, true, true, true}},
    };
    const unsigned long idx[4] = {2, 5, 6, 7};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        user_mm u;
        test_file tf;
        vm_area_struct *vma = file_area(u, tf, 0x20000000, 0x20008000, VM_READ | VM_MAYREAD | VM_SHARED);
        page *pages[4];
        for (int i = 0; i < 4; i++)
            pages[i] = map_file_page(u, vma, &tf.mapping, vma->start + idx[i] * PAGE_SIZE, 0);
        if (c.bytes)
            unmap_mapping_range(&tf.mapping, s64(c.a), s64(c.b), 1);
        else
            unmap_mapping_pages(&tf.mapping, static_cast<unsigned long>(c.a), static_cast<unsigned long>(c.b), true);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(pte_present(u.pte(vma->start + idx[i] * PAGE_SIZE)), c.kept[i]) << "index " << idx[i];
        zap_vma_range(vma, vma->start, 0x8000);
        drop_file(vma);
        for (page *pg : pages) {
            pg->mapping = nullptr;
            __free_page(pg);
        }
    }
}

// ---- Page tables --------------------------------------------------------------------------

unsigned long tables(user_mm &u) { return mm_pgtables_bytes(&u.mm) / PAGE_SIZE; }

// Tables of three spans; a floor or ceiling inside a span keeps that span's table.
TEST_F(zap, free_pgd_range_keeps_the_tables_under_the_floor_and_ceiling)
{
    struct floor_case {
        const char *what;
        unsigned long floor, ceiling;
        bool kept[3];
    } cases[] = {
        {"open", 0, 0, {false, false, false}},
        {"floor inside the first span", 0x10000000 + 0x1000, 0, {true, false, false}},
        {"ceiling inside the last span", 0, 0x10000000 + 2 * SPAN + 0x3000, {false, false, true}},
        {"both", 0x10000000 + 0x1000, 0x10000000 + 2 * SPAN + 0x3000, {true, false, true}},
        {"ceiling at the last span's start", 0, 0x10000000 + 2 * SPAN, {false, false, true}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        user_mm u;
        vm_area_struct *vma = u.add(0x10000000, 0x10000000 + 3 * SPAN, RW);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(u.fault(0x10000000 + i * SPAN, USER), 0u);
        ASSERT_EQ(tables(u), 3u);
        zap_vma_range(vma, vma->start, 3 * SPAN);
        mmu_gather tlb;
        tlb_gather_mmu(&tlb, &u.mm);
        free_pgd_range(&tlb, 0x10000000, 0x10000000 + 3 * SPAN, c.floor, c.ceiling);
        int kept = 0;
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(u.mm.pgd[(0x10000000 + i * SPAN) >> PGDIR_SHIFT] != 0, c.kept[i]) << "span " << i;
            kept += c.kept[i];
        }
        // Each freed table lowers the count at once; its page waits for the grace period.
        EXPECT_EQ(tables(u), unsigned(kept));
        EXPECT_EQ(bool(tlb.flags & TLB_FREED_TABLES), kept < 3);
        tlb_finish_mmu(&tlb);
        rcu_barrier();
    }
}

// A lockless reader that holds a table across its removal reads valid memory until it leaves
// its read section; the table is freed after the grace period.  With no page for a table batch
// the removal waits for a grace period itself and frees the table at once.
TEST_F(zap, tables_are_freed_after_a_grace_period)
{
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "batch refused" : "batch allocated");
        user_mm u;
        vm_area_struct *vma = u.add(0x10000000, 0x10001000, RW);
        ASSERT_EQ(u.fault(0x10000000, USER | FAULT_REQ_WRITE), 0u);
        zap_vma_range(vma, vma->start, PAGE_SIZE);
        u32 *pmd = pgd_offset(&u.mm, 0x10000000);
        page *table = virt_to_page(__va(*pmd & PAGE_MASK));
        mmu_gather tlb;
        tlb_gather_mmu(&tlb, &u.mm);
        u32 *pte = nullptr;
        if (!refuse) {
            pte = pte_offset_map(pmd, 0x10000000);
            ASSERT_NE(pte, nullptr);
        }
        hosted_alloc_faults.fail_pages = refuse;
        free_pgd_range(&tlb, 0x10000000, 0x10001000, 0, 0);
        hosted_alloc_faults.fail_pages = false;
        EXPECT_EQ(*pmd, 0u);
        EXPECT_EQ(tables(u), 0u);
        if (refuse) {
            EXPECT_EQ(tlb.batch, nullptr);
            EXPECT_EQ(page_ref_count(table), 0); // freed already
        } else {
            ASSERT_NE(tlb.batch, nullptr);
            EXPECT_EQ(tlb.batch->nr, 1u);
        }
        tlb_finish_mmu(&tlb);
        if (!refuse) {
            EXPECT_EQ(READ_ONCE(*pte), 0u); // the reader's table is still there
            EXPECT_NE(page_ref_count(table), 0);
            pte_unmap(pte);
            rcu_barrier();
            EXPECT_EQ(page_ref_count(table), 0);
        }
    }
}

TEST_F(zap, munmap_of_a_whole_span_frees_its_table)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10000000 + SPAN, RW), nullptr);
    ASSERT_NE(u.add(0x10000000 + SPAN, 0x10000000 + SPAN + 0x2000, RW), nullptr);
    ASSERT_EQ(u.fault(0x10000000, USER | FAULT_REQ_WRITE), 0u);
    ASSERT_EQ(u.fault(0x10000000 + SPAN - PAGE_SIZE, USER | FAULT_REQ_WRITE), 0u);
    ASSERT_EQ(u.fault(0x10000000 + SPAN, USER | FAULT_REQ_WRITE), 0u);
    ASSERT_EQ(tables(u), 2u);
    // Part of the span: its table stays.
    mmap_write_lock(&u.mm);
    EXPECT_EQ(do_munmap(&u.mm, 0x10000000, 0x1000, nullptr), 0);
    mmap_write_unlock(&u.mm);
    EXPECT_EQ(tables(u), 2u);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 2);
    // The rest of it: the table goes; the next area's table stays.
    mmap_write_lock(&u.mm);
    EXPECT_EQ(do_munmap(&u.mm, 0x10000000, SPAN, nullptr), 0);
    mmap_write_unlock(&u.mm);
    EXPECT_EQ(tables(u), 1u);
    EXPECT_EQ(u.mm.pgd[0x10000000 >> PGDIR_SHIFT], 0u);
    EXPECT_NE(u.mm.pgd[(0x10000000 + SPAN) >> PGDIR_SHIFT], 0u);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 1);
    EXPECT_EQ(u.mm.map_count, 1);
    rcu_barrier();
}

} // namespace

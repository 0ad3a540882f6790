// The fault paths on the real page allocator, page tables, rmap and LRU batches: the fault
// accounting, anonymous faults and their races, fault-around windows, the file faults of an
// area whose fault operation hands out kernel pages (read, private copy, a copy the handler
// made, shared writes with and without page_mkwrite, a raced entry, a folio past the end of
// the file), write-protect reuse and copy (after fork, with the LRU batch holding a reference,
// unshare, raw frames), and the non-present entries (markers, migration entries, swap
// entries, unknown kinds).
#include <asm/alloc_fault.h>
#include <asm/pgtable.h>
#include <asm/test_points.h>
#include <asm/tlbflush.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/warn_capture.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/rcupdate.h>
#include <vorel/rmap.h>
#include <vorel/softleaf.h>
#include <vorel/vmstat.h>

#include <gtest/gtest.h>

#include <string>

using namespace vorel;

namespace {

constexpr unsigned USER = FAULT_REQ_DEFAULT | FAULT_REQ_USER;
constexpr unsigned WRITE = USER | FAULT_REQ_WRITE;
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long SHARED_RW = RW | VM_SHARED | VM_MAYSHARE;

struct fault_paths : testing::Test {
    long pages_before = 0;
    bool count_pages = true;
    void SetUp() override
    {
        test_kernel::boot();
        // The caches the faults' records come from get their first slabs before the count.
        for (int round = 0; round < 2; round++) {
            user_mm u;
            u.add(0x10000000, 0x10002000, RW);
            u.fault(0x10000000, USER | FAULT_REQ_WRITE);
            u.fault(0x10001000, USER);
        }
        lru_add_drain();
        rcu_barrier();
        pages_before = test_kernel::pages_in_use();
    }
    void TearDown() override
    {
        hosted_fault_hook = nullptr;
        lru_add_drain();
        // Page tables are freed after a grace period.
        rcu_barrier();
        // Every page a fault took went back (the fixtures free their own).
        if (count_pages)
            EXPECT_EQ(test_kernel::pages_in_use(), pages_before);
    }
};

unsigned long event(vm_event_item item) { return vm_event_states.event[item]; }

// A page of the area's table, locked, for writing entries as another path would.
struct locked_pte {
    spinlock_t *ptl;
    u32 *pte;
    locked_pte(user_mm &u, unsigned long addr) : pte(get_locked_pte(&u.mm, addr, &ptl)) {}
    ~locked_pte() { pte_unmap_unlock(pte, ptl); }
};

void set_entry(user_mm &u, unsigned long addr, u32 entry)
{
    locked_pte l(u, addr);
    *l.pte = entry;
}

// ---- A file area served by kernel pages ---------------------------------------------------

// The pages the area's operations hand out, by file page, and what they were asked.
struct served_file {
    static inline served_file *cur = nullptr;
    page *pages[64] = {};
    int faults = 0;
    vm_fault_t result = 0;          // ORed into the fault slot's result
    bool map_around = true;         // map_pages maps what it is asked
    unsigned long first = ~0ul, last = ~0ul; // map_pages' range
    int mkwrites = 0;
    bool truncate_on_mkwrite = false;
    bool race_entry = false;        // the fault slot fills the entry before returning
    address_space mapping{};
    vm_operations_struct ops{};

    served_file(bool with_map_pages, bool with_mkwrite)
    {
        cur = this;
        init_rwsem(&mapping.i_mmap_rwsem);
        mapping.i_mmap = RB_ROOT_CACHED;
        ops.fault = fault;
        if (with_map_pages)
            ops.map_pages = map_pages;
        if (with_mkwrite)
            ops.page_mkwrite = page_mkwrite;
    }
    ~served_file()
    {
        for (page *&pg : pages)
            if (pg) {
                EXPECT_EQ(page_ref_count(pg), 1);
                pg->mapping = nullptr;
                __free_page(pg);
            }
        cur = nullptr;
    }
    page *get(unsigned long idx)
    {
        if (!pages[idx]) {
            pages[idx] = alloc_page(GFP_KERNEL | __GFP_ZERO);
            static_cast<u32 *>(page_address(pages[idx]))[0] = 0x51000000 | u32(idx);
            pages[idx]->mapping = &mapping;
            pages[idx]->index = idx;
            folio_set_uptodate(page_folio(pages[idx]));
        }
        return pages[idx];
    }
    static vm_fault_t fault(vm_fault *vmf)
    {
        served_file *s = cur;
        s->faults++;
        page *pg = s->get(vmf->pgoff);
        get_page(pg);
        vmf->page = pg;
        if (s->race_entry) {
            // Another fault mapped the zero page there meanwhile.
            mm_struct *mm = vmf->vma->mm;
            if (!*vmf->pmd)
                pmd_install(mm, vmf->pmd, &vmf->prealloc_pte);
            spinlock_t *ptl;
            u32 *pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &ptl);
            set_ptes(mm, vmf->address, pte, pfn_pte(zero_pfn, vmf->vma->page_prot) | _PAGE_SPECIAL, 1);
            pte_unmap_unlock(pte, ptl);
        }
        return s->result;
    }
    static vm_fault_t map_pages(vm_fault *vmf, unsigned long first, unsigned long last)
    {
        served_file *s = cur;
        s->first = first;
        s->last = last;
        if (!s->map_around)
            return 0;
        vm_area_struct *vma = vmf->vma;
        mm_struct *mm = vma->mm;
        if (!*vmf->pmd)
            pmd_install(mm, vmf->pmd, &vmf->prealloc_pte);
        vm_fault_t ret = 0;
        for (unsigned long idx = first; idx <= last; idx++) {
            unsigned long addr = vma->start + ((idx - vma->pgoff) << PAGE_SHIFT);
            vmf->pte = pte_offset_map_lock(mm, vmf->pmd, addr, &vmf->ptl);
            if (pte_none(*vmf->pte)) {
                folio *f = page_folio(s->get(idx));
                folio_get(f);
                set_pte_range(vmf, f, &f->p, 1, addr);
                inc_mm_counter(mm, MM_FILEPAGES);
                if (addr == vmf->address)
                    ret = VM_FAULT_NO_PAGE;
            }
            pte_unmap_unlock(vmf->pte, vmf->ptl);
        }
        vmf->pte = nullptr;
        return ret;
    }
    static vm_fault_t page_mkwrite(vm_fault *vmf)
    {
        served_file *s = cur;
        s->mkwrites++;
        EXPECT_EQ(vmf->flags, FAULT_REQ_WRITE | FAULT_REQ_MKWRITE);
        if (s->truncate_on_mkwrite)
            vmf->page->mapping = nullptr;
        return 0;
    }
};

// ---- Accounting ---------------------------------------------------------------------------

vm_fault_t fault_result;
vm_fault_t give_result(vm_fault *vmf)
{
    if (fault_result & VM_FAULT_RETRY_LATER)
        mmap_read_unlock(vmf->vma->mm);
    return fault_result;
}

TEST_F(fault_paths, every_ended_fault_is_counted_and_the_task_counts_the_good_ones)
{
    user_mm u;
    vm_operations_struct ops{};
    ops.fault = give_result;
    ASSERT_NE(u.add(0x10000000, 0x10010000, RW), nullptr);
    ASSERT_NE(u.add(0x20000000, 0x20001000, VM_READ | VM_MAYREAD), nullptr);
    ASSERT_NE(u.add(0x30000000, 0x30001000, RW, &ops), nullptr);
    ASSERT_NE(u.add(0x40000000, 0x40001000, RW | VM_DROPPABLE, &ops), nullptr);
    struct accounting_case {
        const char *what;
        unsigned long addr;
        unsigned flags;
        vm_fault_t handler, result;
        unsigned long events, minor, major;
    } cases[] = {
        {"an anonymous write", 0x10000000, WRITE, 0, 0, 1, 1, 0},
        {"a second attempt", 0x10001000, WRITE | FAULT_REQ_RETRIED, 0, 0, 1, 0, 1},
        {"a refused write", 0x20000000, WRITE, 0, VM_FAULT_SEGV, 1, 0, 0},
        {"a handler that waited for I/O", 0x30000000, USER, VM_FAULT_MAJOR_IO | VM_FAULT_NO_PAGE,
         VM_FAULT_MAJOR_IO | VM_FAULT_NO_PAGE, 1, 0, 1},
        {"a handler that waited and failed", 0x30000000, USER, VM_FAULT_MAJOR_IO | VM_FAULT_BUS_ERROR,
         VM_FAULT_MAJOR_IO | VM_FAULT_BUS_ERROR, 1, 0, 0},
        {"a handler out of memory", 0x30000000, USER, VM_FAULT_OOM, VM_FAULT_OOM, 1, 0, 0},
        {"a droppable area out of memory", 0x40000000, USER, VM_FAULT_OOM, 0, 1, 1, 0},
        {"a handler that released the lock", 0x30000000, USER, VM_FAULT_RETRY_LATER, VM_FAULT_RETRY_LATER, 0, 0, 0},
    };
    for (const accounting_case &c : cases) {
        warn_capture w;
        fault_result = c.handler;
        unsigned long events = event(PGFAULT), minor = current->min_flt, major = current->maj_flt;
        EXPECT_EQ(u.fault(c.addr, c.flags), c.result) << c.what;
        EXPECT_EQ(event(PGFAULT) - events, c.events) << c.what;
        EXPECT_EQ(current->min_flt - minor, c.minor) << c.what;
        EXPECT_EQ(current->maj_flt - major, c.major) << c.what;
    }
}

// ---- Anonymous faults ---------------------------------------------------------------------

TEST_F(fault_paths, a_read_shares_the_zero_page_and_a_write_after_it_takes_a_cleared_page)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10004000, RW), nullptr);
    unsigned long reuse = event(PGREUSE);
    EXPECT_EQ(u.fault(0x10000010, USER), 0u);
    u32 e = u.pte(0x10000000);
    EXPECT_EQ(pte_pfn(e), zero_pfn);
    EXPECT_TRUE(pte_special(e));
    EXPECT_FALSE(pte_write(e));
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 0);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_FILEPAGES), 0);
    // The write meets the zero page's read-only entry: a cleared page of its own, no reuse.
    EXPECT_EQ(u.fault(0x10000010, WRITE), 0u);
    e = u.pte(0x10000000);
    ASSERT_NE(pte_pfn(e), zero_pfn);
    EXPECT_TRUE(pte_write(e) && pte_dirty(e) && !pte_special(e));
    page *pg = pfn_to_page(pte_pfn(e));
    EXPECT_TRUE(PageAnon(pg) && PageAnonExclusive(pg));
    for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
        ASSERT_EQ(static_cast<u32 *>(u.page_of(0x10000000))[i], 0u) << i;
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 1);
    EXPECT_EQ(event(PGREUSE), reuse);
}

TEST_F(fault_paths, a_first_write_maps_a_zeroed_dirty_writable_exclusive_page_through_the_lru_batch)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10004000, RW), nullptr);
    EXPECT_EQ(u.fault(0x10002ffc, WRITE), 0u);
    u32 e = u.pte(0x10002000);
    EXPECT_TRUE(pte_present(e) && pte_write(e) && pte_dirty(e));
    EXPECT_EQ(e & _PAGE_SPECIAL, 0u);
    folio *f = page_folio(pfn_to_page(pte_pfn(e)));
    EXPECT_TRUE(folio_test_anon(f) && PageAnonExclusive(&f->p) && folio_test_uptodate(f));
    EXPECT_TRUE(folio_test_swapbacked(f));
    // Flushed for the instruction cache before the entry was written: marked clean.
    EXPECT_TRUE(test_bit(PG_arch_1, &f->p.flags));
    EXPECT_NE(u.mm.pgd[0x10000000 >> PGDIR_SHIFT], 0u);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 1);
    // The entry's reference and the local batch's, until the batch is drained onto a list.
    EXPECT_FALSE(folio_test_lru(f));
    EXPECT_EQ(folio_ref_count(f), 2);
    lru_add_drain();
    EXPECT_TRUE(folio_test_lru(f));
    EXPECT_EQ(folio_ref_count(f), 1);
}

// The anonymous-page counter is 64 bits wide: a page counted past 2^32 - 1 carries into the
// high word, and one counted on -1 gives 0.
TEST_F(fault_paths, the_anonymous_page_counter_carries_into_its_high_word)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10003000, RW), nullptr);
    const struct {
        s64 before, after;
    } cases[] = {{0xffffffffll, 0x100000000ll}, {-1, 0}, {0x1ffffffffll, 0x200000000ll}};
    // Each case faults a page of its own.
    unsigned long addr = 0x10000000;
    for (const auto &c : cases) {
        u.mm.rss_stat[MM_ANONPAGES] = c.before;
        EXPECT_EQ(u.fault(addr, WRITE), 0u);
        EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), c.after) << c.before;
        addr += PAGE_SIZE;
    }
    // Back to the pages the entries hold, which the teardown takes off again.
    u.mm.rss_stat[MM_ANONPAGES] = 3;
}

// Two faults of one page: the second runs between the first's allocation and its lock.
struct race_state {
    user_mm *u;
    folio *loser;
    vm_fault_t inner;
} race;

TEST_F(fault_paths, two_faults_of_one_page_map_one_page_and_the_loser_drops_its_folio)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10001000, RW), nullptr);
    // The table exists already, so that both faults meet it.
    { locked_pte l(u, 0x10000000); }
    race = {&u, nullptr, ~0u};
    hosted_fault_hook = [](const char *step, vm_fault *vmf, folio *f) {
        if (std::string(step) != "anon_alloc" || race.loser)
            return;
        race.loser = f;
        folio_get(f);
        race.inner = handle_mm_fault(vmf->vma, vmf->address, WRITE, nullptr);
    };
    EXPECT_EQ(u.fault(0x10000000, WRITE), 0u);
    hosted_fault_hook = nullptr;
    EXPECT_EQ(race.inner, 0u);
    ASSERT_NE(race.loser, nullptr);
    u32 e = u.pte(0x10000000);
    folio *winner = page_folio(pfn_to_page(pte_pfn(e)));
    EXPECT_NE(winner, race.loser);
    EXPECT_EQ(page_mapcount_raw(&winner->p), 0);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 1);
    // The outer fault kept nothing of its folio: only the test's reference is left.
    EXPECT_EQ(folio_ref_count(race.loser), 1);
    EXPECT_FALSE(folio_test_anon(race.loser));
    folio_put(race.loser);
}

TEST_F(fault_paths, an_unstable_address_space_gives_bus_errors_and_maps_nothing)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10002000, RW), nullptr);
    served_file s(false, false);
    vm_area_struct *file_area = u.add(0x20000000, 0x20001000, RW, &s.ops);
    ASSERT_NE(file_area, nullptr);
    u.mm.flags |= MMF_UNSTABLE;
    EXPECT_EQ(u.fault(0x10000000, USER), VM_FAULT_BUS_ERROR);
    EXPECT_EQ(u.fault(0x10001000, WRITE), VM_FAULT_BUS_ERROR);
    EXPECT_EQ(u.fault(0x20000000, WRITE), VM_FAULT_BUS_ERROR); // a private file copy
    EXPECT_TRUE(pte_none(u.pte(0x10000000)));
    EXPECT_TRUE(pte_none(u.pte(0x10001000)));
    EXPECT_TRUE(pte_none(u.pte(0x20000000)));
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 0);
    u.mm.flags &= ~MMF_UNSTABLE;
}

TEST_F(fault_paths, a_failed_allocation_is_out_of_memory_except_in_a_droppable_area)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10002000, RW), nullptr);
    ASSERT_NE(u.add(0x10002000, 0x10003000, RW | VM_DROPPABLE), nullptr);
    // The table and the area's anon_vma exist before the pages run out: the folio's
    // allocation is the one that fails.
    ASSERT_EQ(u.fault(0x10001000, WRITE), 0u);
    hosted_alloc_faults.fail_pages = true;
    vm_fault_t plain = u.fault(0x10000000, WRITE);
    vm_fault_t droppable = u.fault(0x10002000, WRITE);
    hosted_alloc_faults.fail_pages = false;
    EXPECT_EQ(plain, VM_FAULT_OOM);
    EXPECT_EQ(droppable, 0u);
    EXPECT_TRUE(pte_none(u.pte(0x10000000)));
    EXPECT_TRUE(pte_none(u.pte(0x10002000)));
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 1);
}

// ---- Fault-around -------------------------------------------------------------------------

TEST_F(fault_paths, fault_around_maps_the_window_that_lies_in_the_area_and_the_table)
{
    struct around_case {
        const char *what;
        unsigned long start, pages, pgoff, fault_page; // area and the faulting page's slot offset
        unsigned long first_slot, end_slot;           // the slots mapped
    } cases[] = {
        {"the middle of a large area", 0x10000000, 64, 0, 37, 32, 48},
        {"the first page of an area", 0x10005000, 32, 0, 0, 5, 21},
        {"a three-page area", 0x10000000, 3, 0, 1, 0, 3},
        {"an area ending inside the window", 0x10000000, 40, 7, 36, 32, 40},
        {"the end of the table", 0x103f8000, 8, 0, 7, 1016, 1024},
    };
    for (const around_case &c : cases) {
        served_file s(true, false);
        user_mm u;
        vm_area_struct *vma = u.add(c.start, c.start + c.pages * PAGE_SIZE, VM_READ | VM_MAYREAD, &s.ops);
        ASSERT_NE(vma, nullptr) << c.what;
        vma->pgoff = c.pgoff;
        unsigned long addr = c.start + c.fault_page * PAGE_SIZE;
        EXPECT_EQ(u.fault(addr + 0x10, USER), VM_FAULT_NO_PAGE) << c.what;
        EXPECT_EQ(s.faults, 0) << c.what;
        unsigned long table = c.start & ~((1ul << PGDIR_SHIFT) - 1);
        EXPECT_EQ(s.first, c.pgoff + (table + c.first_slot * PAGE_SIZE - c.start) / PAGE_SIZE) << c.what;
        EXPECT_EQ(s.last, c.pgoff + (table + (c.end_slot - 1) * PAGE_SIZE - c.start) / PAGE_SIZE) << c.what;
        for (unsigned long slot = 0; slot < 1024; slot++) {
            u32 e = u.pte(table + slot * PAGE_SIZE);
            bool in = slot >= c.first_slot && slot < c.end_slot;
            ASSERT_EQ(pte_present(e), in) << c.what << " slot " << slot;
            // Pages mapped ahead carry only the area's protection: old and clean.
            if (in)
                EXPECT_EQ(e & 0xfff, vma->page_prot & 0xfff) << c.what << " slot " << slot;
        }
        EXPECT_EQ(get_mm_counter(&u.mm, MM_FILEPAGES), long(c.end_slot - c.first_slot)) << c.what;
    }
}

TEST_F(fault_paths, a_preallocated_table_that_fault_around_left_unused_is_freed)
{
    user_mm u;
    served_file s(true, false);
    s.map_around = false;
    s.result = VM_FAULT_BUS_ERROR; // the fault slot fails after taking its page
    ASSERT_NE(u.add(0x10000000, 0x10010000, VM_READ | VM_MAYREAD, &s.ops), nullptr);
    unsigned long tables = global_node_page_state(NR_PAGETABLE);
    EXPECT_EQ(u.fault(0x10003000, USER), VM_FAULT_BUS_ERROR);
    EXPECT_EQ(s.faults, 1);
    EXPECT_EQ(s.first, 0u);
    EXPECT_EQ(s.last, 15u);
    EXPECT_EQ(u.mm.pgd[0x10000000 >> PGDIR_SHIFT], 0u);
    EXPECT_EQ(global_node_page_state(NR_PAGETABLE), tables);
    // The fault slot's reference went back with its error.
    put_page(s.pages[3]);
}

// ---- File faults --------------------------------------------------------------------------

TEST_F(fault_paths, a_read_maps_the_handlers_page_and_a_private_write_copies_it)
{
    user_mm u;
    served_file s(false, false);
    vm_area_struct *vma = u.add(0x10000000, 0x10004000, RW, &s.ops);
    ASSERT_NE(vma, nullptr);
    EXPECT_EQ(u.fault(0x10001000, USER), 0u);
    page *pg = s.pages[1];
    ASSERT_NE(pg, nullptr);
    u32 e = u.pte(0x10001000);
    EXPECT_EQ(pte_pfn(e), page_to_pfn(pg));
    EXPECT_FALSE(pte_write(e));
    EXPECT_EQ(page_mapcount_raw(pg), 0); // the file rmap: one mapping
    EXPECT_FALSE(PageAnon(pg));
    EXPECT_FALSE(folio_test_locked(page_folio(pg)));
    EXPECT_EQ(get_mm_counter(&u.mm, MM_FILEPAGES), 1);
    // A private write of another page: a copy with the same bytes, anonymous.
    EXPECT_EQ(u.fault(0x10002000, WRITE), 0u);
    e = u.pte(0x10002000);
    page *copy = pfn_to_page(pte_pfn(e));
    ASSERT_NE(copy, s.pages[2]);
    EXPECT_EQ(memcmp(page_address(copy), page_address(s.pages[2]), PAGE_SIZE), 0);
    EXPECT_TRUE(pte_write(e) && pte_dirty(e));
    EXPECT_TRUE(PageAnon(copy) && PageAnonExclusive(copy));
    EXPECT_EQ(page_ref_count(s.pages[2]), 1); // the source went back
    EXPECT_FALSE(folio_test_locked(page_folio(s.pages[2])));
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 1);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_FILEPAGES), 1);
    // A write to the page mapped for reading: the write-protect path copies it.
    EXPECT_EQ(u.fault(0x10001000, WRITE), 0u);
    e = u.pte(0x10001000);
    EXPECT_NE(pte_pfn(e), page_to_pfn(pg));
    EXPECT_EQ(static_cast<u32 *>(u.page_of(0x10001000))[0], 0x51000001u);
    EXPECT_EQ(page_mapcount_raw(pg), -1);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 2);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_FILEPAGES), 0);
}

// A handler that fills the copy itself and maps it.
vm_fault_t fill_copy(vm_fault *vmf)
{
    memset(page_address(vmf->cow_page), 0x5a, PAGE_SIZE);
    folio_set_uptodate(page_folio(vmf->cow_page));
    EXPECT_EQ(finish_fault(vmf), 0u);
    return VM_FAULT_COW_DONE;
}

TEST_F(fault_paths, a_copy_the_handler_made_is_left_to_it)
{
    user_mm u;
    vm_operations_struct ops{};
    ops.fault = fill_copy;
    ASSERT_NE(u.add(0x10000000, 0x10001000, RW, &ops), nullptr);
    EXPECT_EQ(u.fault(0x10000000, WRITE), VM_FAULT_COW_DONE);
    auto *p = static_cast<u8 *>(u.page_of(0x10000000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0x5a);
    EXPECT_EQ(p[PAGE_SIZE - 1], 0x5a);
    EXPECT_TRUE(PageAnon(virt_to_page(p)));
}

TEST_F(fault_paths, shared_writes_notify_the_file_system_or_dirty_the_folio)
{
    {
        // page_mkwrite accepts: mapped writable and dirty, the folio dirtied.
        served_file s(false, true);
        user_mm u;
        ASSERT_NE(u.add(0x10000000, 0x10002000, SHARED_RW, &s.ops), nullptr);
        EXPECT_EQ(u.fault(0x10000000, WRITE), 0u);
        EXPECT_EQ(s.mkwrites, 1);
        u32 e = u.pte(0x10000000);
        EXPECT_EQ(pte_pfn(e), page_to_pfn(s.pages[0]));
        EXPECT_TRUE(pte_write(e) && pte_dirty(e));
        EXPECT_TRUE(folio_test_dirty(page_folio(s.pages[0])));
        EXPECT_FALSE(folio_test_locked(page_folio(s.pages[0])));
        EXPECT_EQ(get_mm_counter(&u.mm, MM_FILEPAGES), 1);
        // page_mkwrite finds the page truncated: nothing mapped, the page dropped, done.
        s.truncate_on_mkwrite = true;
        EXPECT_EQ(u.fault(0x10001000, WRITE), 0u);
        EXPECT_EQ(s.mkwrites, 2);
        EXPECT_TRUE(pte_none(u.pte(0x10001000)));
        EXPECT_EQ(page_ref_count(s.pages[1]), 1);
        EXPECT_FALSE(folio_test_locked(page_folio(s.pages[1])));
    }
    {
        // Without page_mkwrite the folio is only dirtied.
        served_file s(false, false);
        user_mm u;
        ASSERT_NE(u.add(0x10000000, 0x10001000, SHARED_RW, &s.ops), nullptr);
        EXPECT_EQ(u.fault(0x10000000, WRITE), 0u);
        EXPECT_TRUE(pte_write(u.pte(0x10000000)));
        EXPECT_TRUE(folio_test_dirty(page_folio(s.pages[0])));
        EXPECT_FALSE(folio_test_locked(page_folio(s.pages[0])));
        // A read-only entry of the shared page: the write reuses it (no copy in a shared area).
        {
            locked_pte l(u, 0x10000000);
            pte_update(l.pte, _PAGE_RW, 0);
        }
        folio_clear_dirty(page_folio(s.pages[0]));
        unsigned long reuse = event(PGREUSE);
        EXPECT_EQ(u.fault(0x10000000, WRITE), 0u);
        EXPECT_EQ(pte_pfn(u.pte(0x10000000)), page_to_pfn(s.pages[0]));
        EXPECT_TRUE(pte_write(u.pte(0x10000000)));
        EXPECT_TRUE(folio_test_dirty(page_folio(s.pages[0])));
        EXPECT_EQ(event(PGREUSE), reuse + 1);
    }
}

TEST_F(fault_paths, an_entry_filled_while_the_handler_ran_leaves_the_fault_with_no_page)
{
    user_mm u;
    served_file s(false, false);
    s.race_entry = true;
    ASSERT_NE(u.add(0x10000000, 0x10001000, VM_READ | VM_MAYREAD, &s.ops), nullptr);
    EXPECT_EQ(u.fault(0x10000000, USER), VM_FAULT_NO_PAGE);
    EXPECT_EQ(pte_pfn(u.pte(0x10000000)), zero_pfn);
    EXPECT_EQ(page_ref_count(s.pages[0]), 1);
    EXPECT_EQ(page_mapcount_raw(s.pages[0]), -1);
    EXPECT_FALSE(folio_test_locked(page_folio(s.pages[0])));
}

// A file of four pages' folio, of which the file holds two and a half pages.
struct large_file {
    static inline large_file *cur = nullptr;
    inode ino{};
    address_space mapping{};
    struct file f{};
    folio *fo = nullptr;
    vm_operations_struct ops{};
    large_file(s64 size)
    {
        cur = this;
        init_rwsem(&mapping.i_mmap_rwsem);
        mapping.i_mmap = RB_ROOT_CACHED;
        mapping.host = &ino;
        ino.i_mapping = &mapping;
        ino.i_size = size;
        f.f_mapping = &mapping;
        f.f_inode = &ino;
        page *pg = alloc_pages(GFP_KERNEL | __GFP_COMP | __GFP_ZERO, 2);
        fo = page_folio(pg);
        fo->p.mapping = &mapping;
        fo->p.index = 0;
        ops.fault = [](vm_fault *vmf) -> vm_fault_t {
            folio *fo = cur->fo;
            folio_get(fo);
            vmf->page = folio_page(fo, vmf->pgoff);
            return 0;
        };
    }
    ~large_file()
    {
        EXPECT_EQ(folio_ref_count(fo), 1);
        fo->p.mapping = nullptr;
        folio_put(fo);
    }
};

TEST_F(fault_paths, a_folio_past_the_end_of_the_file_is_mapped_page_by_page)
{
    for (s64 size : {s64(4 * PAGE_SIZE), s64(2 * PAGE_SIZE + 100)}) {
        large_file lf(size);
        user_mm u;
        vm_area_struct *vma = vm_area_alloc(&u.mm);
        vma->start = 0x10000000;
        vma->end = 0x10004000;
        vma->flags = VM_READ | VM_MAYREAD;
        vma->ops = &lf.ops;
        vma->file = get_file(&lf.f); // the area's reference: the test keeps the record's own
        vma_set_page_prot(vma);
        mmap_write_lock(&u.mm);
        ASSERT_EQ(insert_vm_struct(&u.mm, vma), 0);
        mmap_write_unlock(&u.mm);
        EXPECT_EQ(u.fault(0x10001000, USER), 0u);
        bool whole = size == s64(4 * PAGE_SIZE);
        for (unsigned i = 0; i < 4; i++)
            EXPECT_EQ(pte_present(u.pte(0x10000000 + i * PAGE_SIZE)), whole || i == 1) << size << " page " << i;
        EXPECT_EQ(get_mm_counter(&u.mm, MM_FILEPAGES), whole ? 4 : 1);
        EXPECT_EQ(folio_ref_count(lf.fo), whole ? 5 : 2);
        mmap_write_lock(&u.mm);
        EXPECT_EQ(do_munmap(&u.mm, 0x10000000, 0x4000, nullptr), 0);
        mmap_write_unlock(&u.mm);
    }
}

// ---- Write-protect faults -----------------------------------------------------------------

struct child_space {
    mm_struct *mm;
    explicit child_space(user_mm &parent) : mm(mm_alloc())
    {
        mm->mmap_base = parent.mm.mmap_base;
        mm->flags |= parent.mm.flags & MMF_TOPDOWN;
    }
    ~child_space()
    {
        if (mm)
            exit();
    }
    void exit()
    {
        mmput(mm);
        mm = nullptr;
    }
    u32 pte(unsigned long addr) const
    {
        u32 pmd = mm->pgd[addr >> PGDIR_SHIFT];
        return pmd ? *pte_offset_kernel(&pmd, addr) : 0;
    }
};

TEST_F(fault_paths, after_fork_the_writer_copies_and_once_alone_it_reuses)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10002000, RW), nullptr);
    ASSERT_EQ(u.fault(0x10000000, WRITE), 0u);
    ASSERT_EQ(u.fault(0x10001000, WRITE), 0u);
    static_cast<u32 *>(u.page_of(0x10000000))[0] = 0xaaaa;
    static_cast<u32 *>(u.page_of(0x10001000))[0] = 0xbbbb;
    lru_add_drain();
    page *a = virt_to_page(u.page_of(0x10000000));
    page *b = virt_to_page(u.page_of(0x10001000));
    child_space c(u);
    ASSERT_EQ(dup_mmap(c.mm, &u.mm), 0);
    EXPECT_FALSE(PageAnonExclusive(a));
    unsigned long reuse = event(PGREUSE);
    // Both map the pages: the parent's write copies, the child keeps the old page.
    EXPECT_EQ(u.fault(0x10000000, WRITE), 0u);
    page *copy = virt_to_page(u.page_of(0x10000000));
    EXPECT_NE(copy, a);
    EXPECT_EQ(static_cast<u32 *>(page_address(copy))[0], 0xaaaau);
    EXPECT_EQ(pte_pfn(c.pte(0x10000000)), page_to_pfn(a));
    EXPECT_EQ(page_mapcount_raw(a), 0);
    EXPECT_EQ(event(PGREUSE), reuse);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 2);
    // The child exits: the parent's write of the other page reuses it in place.
    c.exit();
    EXPECT_EQ(u.fault(0x10001000, WRITE), 0u);
    EXPECT_EQ(virt_to_page(u.page_of(0x10001000)), b);
    EXPECT_TRUE(pte_write(u.pte(0x10001000)));
    EXPECT_TRUE(PageAnonExclusive(b));
    EXPECT_EQ(event(PGREUSE), reuse + 1);
    EXPECT_EQ(static_cast<u32 *>(page_address(b))[0], 0xbbbbu);
}

// The page of a first write, its entry write-protected and its exclusive mark cleared, as a
// fork whose child has exited leaves it.
page *shared_looking_page(user_mm &u, unsigned long addr)
{
    EXPECT_EQ(u.fault(addr, WRITE), 0u);
    page *pg = virt_to_page(u.page_of(addr));
    locked_pte l(u, addr);
    pte_update(l.pte, _PAGE_RW, 0);
    ClearPageAnonExclusive(pg);
    return pg;
}

TEST_F(fault_paths, a_folio_in_the_local_lru_batch_is_reused_after_the_drain)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10001000, RW), nullptr);
    page *pg = shared_looking_page(u, 0x10000000);
    ASSERT_FALSE(folio_test_lru(page_folio(pg)));
    ASSERT_EQ(page_ref_count(pg), 2);
    unsigned long reuse = event(PGREUSE);
    EXPECT_EQ(u.fault(0x10000000, WRITE), 0u);
    EXPECT_EQ(virt_to_page(u.page_of(0x10000000)), pg);
    EXPECT_TRUE(pte_write(u.pte(0x10000000)));
    EXPECT_TRUE(folio_test_lru(page_folio(pg)));
    EXPECT_EQ(event(PGREUSE), reuse + 1);
    // Another reference (a pin, a second mapping) keeps it from being reused: copied.
    {
        locked_pte l(u, 0x10000000);
        pte_update(l.pte, _PAGE_RW, 0);
    }
    ClearPageAnonExclusive(pg);
    get_page(pg);
    EXPECT_EQ(u.fault(0x10000000, WRITE), 0u);
    EXPECT_NE(virt_to_page(u.page_of(0x10000000)), pg);
    EXPECT_EQ(event(PGREUSE), reuse + 1);
    EXPECT_EQ(page_ref_count(pg), 1);
    put_page(pg);
}

TEST_F(fault_paths, an_unshare_of_a_page_with_one_reference_marks_it_exclusive_and_keeps_it_read_only)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10001000, RW), nullptr);
    page *pg = shared_looking_page(u, 0x10000000);
    lru_add_drain();
    unsigned long reuse = event(PGREUSE);
    EXPECT_EQ(u.fault(0x10000000, USER | FAULT_REQ_UNSHARE), 0u);
    EXPECT_EQ(virt_to_page(u.page_of(0x10000000)), pg);
    EXPECT_TRUE(PageAnonExclusive(pg));
    EXPECT_FALSE(pte_write(u.pte(0x10000000)));
    EXPECT_EQ(event(PGREUSE), reuse);
    // Unshare of a page someone else holds: an exclusive copy, still read-only.
    ClearPageAnonExclusive(pg);
    get_page(pg);
    EXPECT_EQ(u.fault(0x10000000, USER | FAULT_REQ_UNSHARE), 0u);
    page *copy = virt_to_page(u.page_of(0x10000000));
    EXPECT_NE(copy, pg);
    EXPECT_TRUE(PageAnonExclusive(copy));
    EXPECT_FALSE(pte_write(u.pte(0x10000000)));
    put_page(pg);
}

TEST_F(fault_paths, a_raw_frame_copy_takes_the_whole_page_or_a_zeroed_one_when_unreadable)
{
    page *frame = alloc_page(GFP_KERNEL);
    ASSERT_NE(frame, nullptr);
    for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
        static_cast<u32 *>(page_address(frame))[i] = 0xc0de0000 | i;
    {
        user_mm u;
        u.use();
        // The copies read the user address through the task's page directory.
        unsigned long saved_pgdir = current->thread.pgdir;
        current->thread.pgdir = reinterpret_cast<unsigned long>(u.mm.pgd);
        vm_area_struct *vma = u.add(0x10000000, 0x10002000, RW | VM_PFNMAP | VM_IO);
        ASSERT_NE(vma, nullptr);
        u32 ro = vma->page_prot & ~(_PAGE_RW | _PAGE_DIRTY);
        set_entry(u, 0x10000000, pfn_pte(page_to_pfn(frame), ro) | _PAGE_SPECIAL);
        // Not young: the copy makes the entry young first.
        set_entry(u, 0x10001000, pfn_pte(page_to_pfn(frame), (ro & ~(_PAGE_READ | _PAGE_ACCESSED))) | _PAGE_SPECIAL);
        {
            warn_capture w;
            EXPECT_EQ(u.fault(0x10000004, WRITE), 0u);
            EXPECT_EQ(warn_capture::traps, 0);
        }
        auto *copy = static_cast<u32 *>(u.page_of(0x10000000));
        ASSERT_NE(pte_pfn(u.pte(0x10000000)), page_to_pfn(frame));
        EXPECT_EQ(memcmp(copy, page_address(frame), PAGE_SIZE), 0);
        EXPECT_TRUE(pte_write(u.pte(0x10000000)));
        EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 1);
        // A frame the copy cannot read: a zeroed page and one warning.
        {
            warn_capture w;
            EXPECT_EQ(u.fault(0x10001000, WRITE), 0u);
            EXPECT_EQ(warn_capture::traps, 1);
        }
        auto *zeroed = static_cast<u32 *>(u.page_of(0x10001000));
        ASSERT_NE(pte_pfn(u.pte(0x10001000)), page_to_pfn(frame));
        for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
            ASSERT_EQ(zeroed[i], 0u) << i;
        current->thread.pgdir = saved_pgdir;
    }
    EXPECT_EQ(page_ref_count(frame), 1);
    __free_page(frame);
}

// ---- Non-present entries ------------------------------------------------------------------

u32 marker_entry(u32 bits) { return softleaf_to_pte(softleaf_mk(SWP_PTE_MARKER, bits), false); }

TEST_F(fault_paths, leaf_entries_give_their_results)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10010000, RW), nullptr);
    struct leaf_case {
        const char *what;
        u32 entry;
        vm_fault_t result;
        bool cleared;
        int warnings;
        const char *logged;
    } cases[] = {
        {"a guard marker", marker_entry(PTE_MARKER_GUARD), VM_FAULT_SEGV, false, 0, nullptr},
        {"a poisoned marker", marker_entry(PTE_MARKER_POISONED), VM_FAULT_POISONED, false, 0, nullptr},
        {"a write-protect marker", marker_entry(PTE_MARKER_UFFD_WP), 0, true, 0, nullptr},
        {"a marker without bits", marker_entry(0), VM_FAULT_BUS_ERROR, false, 1, nullptr},
        {"an entry of no kind", PTE_SWP_EXCLUSIVE, VM_FAULT_BUS_ERROR, false, 0, "BUG: Bad page map"},
        {"a swap entry of no area", softleaf_to_pte(softleaf_mk(3, 0x42), true), 0, false, 0,
         "get_swap_device: Bad swap file entry 0c000042"},
    };
    unsigned long addr = 0x10000000;
    for (const leaf_case &c : cases) {
        // The entry goes in as the code that made it would.
        set_entry(u, addr, c.entry);
        if (c.logged && std::string(c.logged).find("BUG") == 0)
            test_log::expect_report("Bad page map");
        warn_capture w;
        EXPECT_EQ(u.fault(addr, USER), c.result) << c.what;
        EXPECT_EQ(warn_capture::traps, c.warnings) << c.what;
        EXPECT_EQ(u.pte(addr), c.cleared ? 0u : c.entry) << c.what;
        if (c.logged)
            EXPECT_NE(test_log::plain().find(c.logged), std::string::npos) << c.what << test_log::plain();
        // The guard marker stays: the unmapping of plain ranges keeps guard regions, so the
        // entries go here.
        set_entry(u, addr, 0);
        addr += PAGE_SIZE;
    }
    // A write faults on an empty entry once the write-protect marker went.
    EXPECT_EQ(u.fault(0x10002000, WRITE), 0u);
    EXPECT_TRUE(pte_write(u.pte(0x10002000)));
}

struct migration_state {
    user_mm *u;
    bool done;
} migration;

int fault_on_migration(void *)
{
    migration.u->fault(0x10000000, USER);
    WRITE_ONCE(migration.done, true);
    do_exit(0);
}

TEST_F(fault_paths, a_fault_on_a_migration_entry_waits_until_the_migration_ends)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10001000, RW), nullptr);
    ASSERT_EQ(u.fault(0x10000000, WRITE), 0u);
    u32 present = u.pte(0x10000000);
    folio *f = page_folio(pfn_to_page(pte_pfn(present)));
    // The migration holds the folio lock while the entry names it.
    folio_lock(f);
    set_entry(u, 0x10000000, softleaf_to_pte(softleaf_mk(SWP_MIGRATION_READ, u32(page_to_pfn(&f->p))), false));
    migration = {&u, false};
    count_pages = false; // the thread's stack goes back when it is reaped
    // The boot task's standing count after start-up, as the scheduler expects of it.
    preempt_count_set(1);
    task_struct *t = test_kthread(fault_on_migration, nullptr, true, "migration-wait");
    ASSERT_NE(t, nullptr);
    // It runs until it sleeps on the folio.
    for (int i = 0; i < 10; i++)
        schedule_preempt_disabled();
    EXPECT_FALSE(READ_ONCE(migration.done));
    EXPECT_FALSE(task_is_running(t));
    // The migration ends: the entry is the page's again, the lock goes.
    set_entry(u, 0x10000000, present);
    folio_unlock(f);
    for (int i = 0; i < 1000 && !test_kthread_ended(t); i++)
        schedule_preempt_disabled();
    EXPECT_TRUE(READ_ONCE(migration.done));
    EXPECT_TRUE(test_kthread_ended(t));
    put_task_struct(t);
    preempt_count_set(0);
}

} // namespace

// Faults on areas that map a file filled from a buffer through generic_file_mmap, on a real
// address space: the end of the file, the mmap readahead policies (read-around, random and exec
// areas, the miss counter), fault-around over cached folios, the release of the mmap lock to
// wait for I/O and the retry, the mlocked-area re-check, write notification and the mmap checks;
// and the truncation of a privately mapped file with copy-on-write pages.
#include <asm/pgtable.h>
#include <tests/shared/user_mm.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/mm.h>
#include <vorel/pagemap.h>
#include <vorel/pgtable.h>
#include <vorel/vmstat.h>

#include "read_env.h"

using namespace rd_test;

namespace {

constexpr loff_t PG = PAGE_SIZE;
constexpr unsigned long BASE = 0x10000000;
constexpr unsigned long RO = VM_READ | VM_MAYREAD;
constexpr unsigned NO_RETRY = FAULT_REQ_USER;
constexpr unsigned RETRY = FAULT_REQ_DEFAULT | FAULT_REQ_USER;

// An area of pages pages at start mapping the file from pgoff, made by generic_file_mmap.
vm_area_struct *add_file_area(user_mm &u, file_env &e, unsigned long start, unsigned long pages,
                              unsigned long flags, pgoff_t pgoff = 0)
{
    vm_area_struct *vma = vm_area_alloc(&u.mm);
    vma->start = start;
    vma->end = start + pages * PAGE_SIZE;
    vma->flags = flags;
    vma->pgoff = pgoff;
    vma->file = get_file(e.f);
    EXPECT_EQ(generic_file_mmap(e.f, vma), 0);
    EXPECT_EQ(vma->ops, &filemap_vm_ops);
    vma_set_page_prot(vma);
    mmap_write_lock(&u.mm);
    int err = insert_vm_struct(&u.mm, vma);
    mmap_write_unlock(&u.mm);
    EXPECT_EQ(err, 0);
    return vma;
}

// A fault request for a page of the area, as the fault core builds it.
vm_fault fault_request(user_mm &u, vm_area_struct *vma, unsigned long page, unsigned flags)
{
    vm_fault vmf{};
    vmf.vma = vma;
    vmf.gfp_mask = GFP_KERNEL;
    vmf.address = vma->start + page * PAGE_SIZE;
    vmf.real_address = vmf.address;
    vmf.pgoff = vma->pgoff + page;
    vmf.flags = flags;
    vmf.pmd = &u.mm.pgd[vmf.address >> PGDIR_SHIFT];
    return vmf;
}

// Ends a fault that returned its folio locked.
void release(vm_fault &vmf)
{
    folio *f = page_folio(vmf.page);
    folio_unlock(f);
    folio_put(f);
}

unsigned long major_faults() { return vm_event_states.event[PGMAJFAULT]; }

// An up-to-date cached folio at index, unlocked, the caller's reference dropped.
folio *cached_uptodate(file_env &e, pgoff_t index)
{
    folio *f = read_cache_folio(e.mapping, index, nullptr, e.f);
    EXPECT_FALSE(IS_ERR(f));
    folio_put(f);
    return f;
}

void set_entry(user_mm &u, unsigned long addr, u32 entry)
{
    spinlock_t *ptl;
    u32 *pte = get_locked_pte(&u.mm, addr, &ptl);
    *pte = entry;
    pte_unmap_unlock(pte, ptl);
}

} // namespace

TEST(filemap_fault, the_end_of_the_file_bounds_the_faults_and_the_last_partial_page_maps)
{
    with_file(2 * PG + 2048, [](file_env &e) {
        user_mm u;
        u.use();
        vm_area_struct *vma = add_file_area(u, e, BASE, 4, RO);
        // A folio cached past the end does not make the page past the end mappable.
        folio *past = cached_uptodate(e, 3);
        EXPECT_EQ(u.fault(BASE + 3 * PG, NO_RETRY), VM_FAULT_BUS_ERROR);
        EXPECT_EQ(u.pte(BASE + 3 * PG), 0u);
        EXPECT_EQ(folio_mapcount(past), 0);
        EXPECT_EQ(u.fault(BASE + 2 * PG, NO_RETRY) & VM_FAULT_ERROR_MASK, 0u);
        const u8 *p = static_cast<const u8 *>(u.page_of(BASE + 2 * PG));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(file_env::matches(p, 2 * PG, 2048));
        // The direct call agrees, and reads nothing.
        int reads = e.src.read_folio_calls + e.src.readahead_calls;
        vm_fault vmf = fault_request(u, vma, 7, NO_RETRY);
        EXPECT_EQ(filemap_fault(&vmf), VM_FAULT_BUS_ERROR);
        EXPECT_EQ(e.src.read_folio_calls + e.src.readahead_calls, reads);
    });
}

TEST(filemap_fault, random_areas_never_read_around_and_exec_areas_read_to_their_end)
{
    with_file(64 * PG, [](file_env &e) {
        user_mm u;
        u.use();
        vm_area_struct *rnd = add_file_area(u, e, BASE, 16, RO | VM_RAND_READ);
        vm_area_struct *code = add_file_area(u, e, BASE + 0x100000, 16, RO | VM_EXEC | VM_MAYEXEC | VM_RAND_READ, 20);
        vm_fault a = fault_request(u, rnd, 10, NO_RETRY);
        EXPECT_EQ(filemap_fault(&a), VM_FAULT_MAJOR_IO | VM_FAULT_PAGE_LOCKED);
        release(a);
        EXPECT_EQ(e.src.readahead_calls, 0);
        EXPECT_EQ(e.src.read_folio_calls, 1);
        // The exec window: from the fault to the area's last page (file pages 20 to 35), no lookahead.
        vm_fault b = fault_request(u, code, 10, NO_RETRY);
        EXPECT_EQ(filemap_fault(&b), VM_FAULT_MAJOR_IO | VM_FAULT_PAGE_LOCKED);
        release(b);
        ASSERT_EQ(e.src.batches.size(), 1u);
        EXPECT_EQ(e.src.batches[0].index, 30u);
        EXPECT_EQ(e.src.batches[0].nr, 6u);
        EXPECT_EQ(e.src.batches[0].ra_async, 0u);
        std::vector<pgoff_t> want = {10, 30, 31, 32, 33, 34, 35};
        EXPECT_EQ(e.cached_pages(), want);
        for (pgoff_t p : want)
            EXPECT_FALSE(folio_test_readahead(e.cached(p))) << p;
    });
}

TEST(filemap_fault, read_around_stops_after_a_hundred_misses_until_hits_lower_the_count)
{
    with_file(2000 * PG, [](file_env &e) {
        user_mm u;
        u.use();
        vm_area_struct *vma = add_file_area(u, e, BASE, 2000, RO);
        e.f->f_ra.ra_pages = 4;
        e.f->f_ra.mmap_miss = 0;
        unsigned long next = 0;
        // A miss at a new page: whether it read around.
        auto miss = [&] {
            int before = e.src.readahead_calls;
            next += 8;
            vm_fault vmf = fault_request(u, vma, next, NO_RETRY);
            EXPECT_EQ(filemap_fault(&vmf), VM_FAULT_MAJOR_IO | VM_FAULT_PAGE_LOCKED);
            release(vmf);
            return e.src.readahead_calls > before;
        };
        auto hit = [&] {
            vm_fault vmf = fault_request(u, vma, 8, NO_RETRY);
            EXPECT_EQ(filemap_fault(&vmf), VM_FAULT_PAGE_LOCKED);
            release(vmf);
        };
        for (unsigned k = 1; k <= 100; k++)
            ASSERT_TRUE(miss()) << k;
        EXPECT_EQ(e.f->f_ra.mmap_miss, 100u);
        EXPECT_FALSE(miss());
        EXPECT_EQ(e.f->f_ra.mmap_miss, 101u);
        hit();
        EXPECT_EQ(e.f->f_ra.mmap_miss, 100u);
        EXPECT_FALSE(miss());
        hit();
        hit();
        EXPECT_EQ(e.f->f_ra.mmap_miss, 99u);
        EXPECT_TRUE(miss());
        // The read-around window: centred on the fault, a quarter lookahead.
        EXPECT_EQ(e.src.batches.back().index, next - 2);
        EXPECT_EQ(e.src.batches.back().nr, 4u);
        EXPECT_TRUE(folio_test_readahead(e.cached(pgoff_t(next + 1))));
    });
}

TEST(filemap_fault, fault_around_maps_only_up_to_date_unlocked_unmarked_folios)
{
    with_file(64 * PG, [](file_env &e) {
        user_mm u;
        u.use();
        add_file_area(u, e, BASE, 64, RO);
        for (pgoff_t p = 0; p < 16; p++)
            if (p != 5)
                cached_uptodate(e, p);
        pc_test::cache_folio(e.mapping, 5);      // not up to date
        folio_set_readahead(e.cached(3));        // marked
        folio *locked = e.cached(7);
        folio_lock(locked);
        e.f->f_ra.mmap_miss = 20;
        int reads = e.src.read_folio_calls + e.src.readahead_calls;
        EXPECT_EQ(u.fault(BASE, RETRY) & (VM_FAULT_ERROR_MASK | VM_FAULT_RETRY_LATER), 0u);
        for (pgoff_t p = 0; p < 16; p++) {
            bool want = p != 3 && p != 5 && p != 7;
            EXPECT_EQ(pte_present(u.pte(BASE + p * PG)), want) << p;
            if (want)
                EXPECT_EQ(u.page_of(BASE + p * PG), page_address(&e.cached(p)->p)) << p;
        }
        EXPECT_EQ(u.pte(BASE + 16 * PG), 0u);
        EXPECT_EQ(e.src.read_folio_calls + e.src.readahead_calls, reads);
        EXPECT_EQ(e.f->f_ra.mmap_miss, 7u); // thirteen hits
        EXPECT_EQ(get_mm_counter(&u.mm, MM_FILEPAGES), 13);
        folio_unlock(locked);
    });
}

TEST(filemap_fault, a_fault_that_reads_releases_the_mmap_lock_and_its_retry_reads_with_it_held)
{
    with_file(64 * PG, [](file_env &e) {
        user_mm u;
        u.use();
        add_file_area(u, e, BASE, 64, RO);
        unsigned long majors = major_faults();
        vm_fault_t r = u.fault(BASE + 20 * PG, RETRY);
        EXPECT_EQ(r, VM_FAULT_MAJOR_IO | VM_FAULT_RETRY_LATER);
        EXPECT_FALSE(rwsem_is_locked(&u.mm.mmap_lock));
        EXPECT_EQ(u.pte(BASE + 20 * PG), 0u);
        ASSERT_NE(e.cached(20), nullptr);
        // The folio lost its contents meanwhile: the retry reads it again without letting go.
        folio_clear_uptodate(e.cached(20));
        size_t reads = e.src.mmap_locked.size();
        r = u.fault(BASE + 20 * PG, RETRY | FAULT_REQ_RETRIED);
        EXPECT_EQ(r & (VM_FAULT_ERROR_MASK | VM_FAULT_RETRY_LATER), 0u);
        ASSERT_EQ(e.src.mmap_locked.size(), reads + 1);
        EXPECT_TRUE(e.src.mmap_locked.back());
        EXPECT_TRUE(pte_present(u.pte(BASE + 20 * PG)));
        EXPECT_EQ(major_faults() - majors, 1u);
    });
}

TEST(filemap_fault, an_mlocked_area_whose_entry_was_refilled_gives_no_page)
{
    with_file(64 * PG, [](file_env &e) {
        user_mm u;
        u.use();
        vm_area_struct *vma = add_file_area(u, e, BASE, 16, RO | VM_LOCKED);
        e.f->f_ra.ra_pages = 0; // each fault reads only its own page
        // No page table at all.
        vm_fault none = fault_request(u, vma, 4, NO_RETRY | FAULT_REQ_ORIG_PTE_VALID);
        EXPECT_EQ(filemap_fault(&none), VM_FAULT_NO_PAGE);
        EXPECT_EQ(e.src.read_folio_calls + e.src.readahead_calls, 0);
        // A table whose entry another fault filled.
        EXPECT_EQ(u.fault(BASE, NO_RETRY) & VM_FAULT_ERROR_MASK, 0u);
        set_entry(u, BASE + 12 * PG, pfn_pte(zero_pfn, vma->page_prot) | _PAGE_SPECIAL);
        int reads = e.src.read_folio_calls + e.src.readahead_calls;
        ASSERT_EQ(e.cached(12), nullptr);
        vm_fault full = fault_request(u, vma, 12, NO_RETRY | FAULT_REQ_ORIG_PTE_VALID);
        vm_fault_t r = filemap_fault(&full);
        EXPECT_EQ(r, VM_FAULT_NO_PAGE);
        if (r & VM_FAULT_PAGE_LOCKED)
            release(full);
        EXPECT_EQ(e.src.read_folio_calls + e.src.readahead_calls, reads);
        // Still empty: a real miss.
        set_entry(u, BASE + 12 * PG, 0);
        vm_fault empty = fault_request(u, vma, 12, NO_RETRY | FAULT_REQ_ORIG_PTE_VALID);
        EXPECT_EQ(filemap_fault(&empty), VM_FAULT_MAJOR_IO | VM_FAULT_PAGE_LOCKED);
        release(empty);
    });
}

TEST(filemap_fault, write_notification_dirties_the_folio_or_finds_it_truncated)
{
    with_file(8 * PG, [](file_env &e) {
        user_mm u;
        u.use();
        vm_area_struct *vma = add_file_area(u, e, BASE, 8, RO);
        folio *f = read_cache_folio(e.mapping, 2, nullptr, e.f);
        ASSERT_FALSE(IS_ERR(f));
        vm_fault vmf = fault_request(u, vma, 2, FAULT_REQ_WRITE | FAULT_REQ_MKWRITE);
        vmf.page = &f->p;
        EXPECT_EQ(filemap_page_mkwrite(&vmf), VM_FAULT_PAGE_LOCKED);
        EXPECT_TRUE(folio_test_locked(f));
        EXPECT_TRUE(folio_test_dirty(f));
        folio_clear_dirty(f);
        filemap_remove_folio(f); // truncated while the writer waited
        folio_unlock(f);
        EXPECT_EQ(filemap_page_mkwrite(&vmf), VM_FAULT_NO_PAGE);
        EXPECT_FALSE(folio_test_locked(f));
        EXPECT_FALSE(folio_test_dirty(f));
        folio_put(f);
    });
}

TEST(filemap_fault, the_mmap_operations_check_the_mapping_and_the_area)
{
    with_file(8 * PG, [](file_env &e) {
        struct mmap_case {
            const char *what;
            unsigned long flags;
            bool readonly;
            int result;
        } cases[] = {
            {"shared writable, read-only form", VM_SHARED | VM_MAYSHARE | VM_MAYWRITE | VM_WRITE, true, -EINVAL},
            {"shared, may write, read-only form", VM_SHARED | VM_MAYSHARE | VM_MAYWRITE, true, -EINVAL},
            {"private writable, read-only form", VM_MAYWRITE | VM_WRITE, true, 0},
            {"shared read-only, read-only form", VM_SHARED | VM_MAYSHARE, true, 0},
            {"shared writable", VM_SHARED | VM_MAYSHARE | VM_MAYWRITE | VM_WRITE, false, 0},
        };
        for (const mmap_case &c : cases) {
            vm_area_struct vma{};
            vma.flags = c.flags | RO;
            int r = c.readonly ? generic_file_readonly_mmap(e.f, &vma) : generic_file_mmap(e.f, &vma);
            EXPECT_EQ(r, c.result) << c.what;
            EXPECT_EQ(vma.ops, r ? nullptr : &filemap_vm_ops) << c.what;
            // The same on the description of a mapping not yet made.
            vm_area_desc desc{};
            desc.file = e.f;
            desc.vm_file = e.f;
            desc.vm_flags = c.flags | RO;
            r = c.readonly ? generic_file_readonly_mmap_prepare(&desc) : generic_file_mmap_prepare(&desc);
            EXPECT_EQ(r, c.result) << c.what << ", prepared";
            EXPECT_EQ(desc.vm_ops, r ? nullptr : &filemap_vm_ops) << c.what << ", prepared";
            EXPECT_EQ(desc.action.type, MMAP_NOTHING) << c.what;
        }
        e.mapping->aops = &src_aops_none;
        vm_area_struct vma{};
        vma.flags = RO;
        EXPECT_EQ(generic_file_mmap(e.f, &vma), -ENOEXEC);
        EXPECT_EQ(generic_file_readonly_mmap(e.f, &vma), -ENOEXEC);
        vm_area_desc desc{};
        desc.file = e.f;
        desc.vm_flags = RO;
        EXPECT_EQ(generic_file_mmap_prepare(&desc), -ENOEXEC);
        EXPECT_EQ(generic_file_readonly_mmap_prepare(&desc), -ENOEXEC);
        e.mapping->aops = &src_aops;
    });
}

TEST(filemap_fault, the_fault_path_lock_retries_without_the_mmap_lock_on_a_first_attempt)
{
    with_file(8 * PG, [](file_env &e) {
        user_mm u;
        u.use();
        vm_area_struct *vma = add_file_area(u, e, BASE, 8, RO);
        folio *f = read_cache_folio(e.mapping, 1, nullptr, e.f);
        ASSERT_FALSE(IS_ERR(f));
        // Not waiting: the lock is kept and the fault comes back later.
        folio_lock(f);
        mmap_read_lock(&u.mm);
        vm_fault nowait = fault_request(u, vma, 1, RETRY | FAULT_REQ_NO_WAIT);
        EXPECT_EQ(__folio_lock_or_retry(f, &nowait), VM_FAULT_RETRY_LATER);
        EXPECT_TRUE(rwsem_is_locked(&u.mm.mmap_lock));
        EXPECT_EQ(maybe_unlock_mmap_for_io(&nowait, nullptr), nullptr);
        EXPECT_TRUE(rwsem_is_locked(&u.mm.mmap_lock));
        // A first attempt that may wait: the mmap lock goes first (the folio is free by then).
        folio_unlock(f);
        vm_fault first = fault_request(u, vma, 1, RETRY);
        EXPECT_EQ(__folio_lock_or_retry(f, &first), VM_FAULT_RETRY_LATER);
        EXPECT_FALSE(rwsem_is_locked(&u.mm.mmap_lock));
        EXPECT_FALSE(folio_test_locked(f));
        // The retry takes the folio lock with the mmap lock held.
        mmap_read_lock(&u.mm);
        vm_fault again = fault_request(u, vma, 1, RETRY | FAULT_REQ_RETRIED);
        EXPECT_EQ(folio_lock_or_retry(f, &again), 0u);
        EXPECT_TRUE(folio_test_locked(f));
        EXPECT_TRUE(rwsem_is_locked(&u.mm.mmap_lock));
        EXPECT_EQ(maybe_unlock_mmap_for_io(&again, nullptr), nullptr);
        folio_unlock(f);
        // A first attempt that may retry pins the file and lets the mmap lock go.
        struct file *pinned = maybe_unlock_mmap_for_io(&first, nullptr);
        EXPECT_EQ(pinned, e.f);
        EXPECT_FALSE(rwsem_is_locked(&u.mm.mmap_lock));
        EXPECT_EQ(maybe_unlock_mmap_for_io(&first, pinned), pinned);
        fput(pinned);
        folio_put(f);
    });
}

namespace {

constexpr unsigned long PRIVATE_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned WRITE_NO_RETRY = FAULT_REQ_USER | FAULT_REQ_WRITE;

vm_area_struct *private_area(user_mm &u, file_env &e, unsigned long pages)
{
    vm_area_struct *vma = vm_area_alloc(&u.mm);
    vma->start = BASE;
    vma->end = BASE + pages * PAGE_SIZE;
    vma->flags = PRIVATE_RW;
    vma->file = get_file(e.f);
    EXPECT_EQ(generic_file_mmap(e.f, vma), 0);
    vma_set_page_prot(vma);
    mmap_write_lock(&u.mm);
    EXPECT_EQ(insert_vm_struct(&u.mm, vma), 0);
    mmap_write_unlock(&u.mm);
    return vma;
}

folio *mapped_folio(user_mm &u, unsigned long addr)
{
    u32 e = u.pte(addr);
    return pte_present(e) ? page_folio(pfn_to_page(pte_pfn(e))) : nullptr;
}

} // namespace

// Truncation of a privately mapped file: punching a hole unmaps the range's page-cache pages
// and keeps the private copy-on-write copies; shrinking the file removes both.
TEST(filemap_fault, a_hole_punch_keeps_private_copies_mapped_and_a_shrink_removes_them)
{
    with_file(4 * PG, [](file_env &e) {
        user_mm u;
        u.use();
        private_area(u, e, 4);
        // Pages 0 and 2 written (private copies), pages 1 and 3 read (the cache's pages).
        for (unsigned long p = 0; p < 4; p++)
            ASSERT_EQ(u.fault(BASE + p * PG, (p % 2) ? NO_RETRY : WRITE_NO_RETRY) & VM_FAULT_ERROR_MASK, 0u) << p;
        for (unsigned long p = 0; p < 4; p++) {
            folio *f = mapped_folio(u, BASE + p * PG);
            ASSERT_NE(f, nullptr) << p;
            ASSERT_EQ(folio_test_anon(f), p % 2 == 0) << p;
        }
        static_cast<u8 *>(u.page_of(BASE))[7] = 0x77;
        static_cast<u8 *>(u.page_of(BASE + 2 * PG))[7] = 0x78;
        folio *copy0 = mapped_folio(u, BASE), *copy2 = mapped_folio(u, BASE + 2 * PG);

        // The hole covers pages 0 to 2 whole.
        truncate_pagecache_range(e.ino, 0, 3 * PG - 1);
        ASSERT_EQ(mapped_folio(u, BASE), copy0);
        ASSERT_EQ(mapped_folio(u, BASE + 2 * PG), copy2);
        EXPECT_EQ(static_cast<u8 *>(u.page_of(BASE))[7], 0x77);
        EXPECT_EQ(static_cast<u8 *>(u.page_of(BASE + 2 * PG))[7], 0x78);
        EXPECT_FALSE(pte_present(u.pte(BASE + PG))) << "the cache's page in the hole is unmapped";
        EXPECT_EQ(e.cached(1), nullptr);
        ASSERT_NE(mapped_folio(u, BASE + 3 * PG), nullptr) << "past the hole stays mapped";
        EXPECT_FALSE(folio_test_anon(mapped_folio(u, BASE + 3 * PG)));

        // Shrinking to one byte keeps page 0 in the file: its private copy stays; everything
        // from page 1 on goes, private copies included.
        i_size_write(e.ino, 1);
        truncate_pagecache(e.ino, 1);
        EXPECT_EQ(mapped_folio(u, BASE), copy0);
        EXPECT_FALSE(pte_present(u.pte(BASE + 2 * PG))) << "the private copy past the size goes";
        EXPECT_FALSE(pte_present(u.pte(BASE + 3 * PG)));
        EXPECT_EQ(e.cached(3), nullptr);

        i_size_write(e.ino, 0);
        truncate_pagecache(e.ino, 0);
        EXPECT_FALSE(pte_present(u.pte(BASE))) << "a shrink to 0 removes the last private copy";
        mmap_write_lock(&u.mm);
        EXPECT_EQ(do_munmap(&u.mm, BASE, 4 * PAGE_SIZE, nullptr), 0);
        mmap_write_unlock(&u.mm);
    });
}

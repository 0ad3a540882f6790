// Page tables of user address spaces and of the kernel's own mappings: installing a missing
// page table (a PTE page of the architecture's allocator, put in the empty directory entry
// under the address space's page-table lock, its bytes counted for user tables), the locked
// entry of an address, batch clears, the normal-page test with its rate-limited bad-map
// report, the resident-set counters, and the address-space randomisation level; the zap engine
// that clears an area range into a TLB gather, the range, reaper and file-range unmappings
// built on it, and the freeing of the page tables below unmapped areas.  Kernel page tables use
// init_mm's lock and are never freed.  Also the callback walk over entries (apply_to_page_range),
// the insertion of kernel pages and raw frames into areas (entries of raw frames and the zero
// page are special and unaccounted; an inserted page holds a reference and a file-rmap count),
// the lookup and access of raw-frame mappings, and copies into and out of another address
// space.
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/test_points.h>
#include <asm/traps.h>
#include <vorel/init.h>
#include <vorel/dump_stack.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mmu_gather.h>
#include <vorel/mmu_notifier.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/panic.h>
#include <vorel/pfn.h>
#include <vorel/pgtable.h>
#include <vorel/printk.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/softleaf.h>
#include <vorel/spinlock.h>
#include <vorel/swap.h>
#include <vorel/sysctl.h>
#include <vorel/vmstat.h>
#include <vorel/io.h>
#include <vorel/pagemap.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <asm/io_string.h>

namespace vorel {

// Changes the entries of two-level page tables, walking one directory span at a time and then the
// entries of its table. Unmapping has a fixed order: the zap functions clear entries and collect
// pages in an mmu_gather, free_pgtables then unlinks the areas and queues their tables, and
// finishing the gather releases what it holds. Zap and fork collect resident-set changes in a
// local array and add them before dropping the lock of the table they empty or fill. Raw frames
// are entered as special, and vm_normal_page relies on that bit to keep zap and fork away from
// page descriptors.
constinit int randomize_va_space = 1;

// The entry points straight at the variable and proc_dointvec applies no range, so code that reads
// randomize_va_space has to cope with any integer.
const ctl_table mmu_sysctl_table[] = {
    {.procname = "randomize_va_space", .data = &randomize_va_space, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
};
const unsigned mmu_sysctl_table_size = ARRAY_SIZE(mmu_sysctl_table);

// Gives kernel.randomize_va_space at the subsys initcall stage; before that the variable cannot be
// set through sysctl.
static int init_mm_sysctl()
{
    register_sysctl_init("kernel", mmu_sysctl_table);
    return 0;
}
subsys_initcall(init_mm_sysctl);

// ---- Tables -------------------------------------------------------------------------------

// Puts *table in the empty entry under the address space's page-table lock (*table becomes
// null); an entry filled meanwhile keeps its table.  Whether it was put.
static bool pmd_install_table(mm_struct *mm, u32 *pmd, u32 **table)
{
    spinlock_t *ptl = pte_lockptr(mm, pmd);
    spin_lock(ptl);
    // Test and store belong under one hold of the lock: two paths may both have seen the entry
    // empty and each allocated a table. The second finds it filled and returns false with *table
    // still set, so its caller still owns that spare table.
    bool installed = !*pmd;
    if (installed) {
        // The entry is the bare physical address of the table, with no flag bits added. WRITE_ONCE
        // is needed because walkers such as __zap_vma_range read the entry without the lock.
        WRITE_ONCE(*pmd, u32(__pa(*table)));
        *table = nullptr;
    }
    spin_unlock(ptl);
    return installed;
}

// Counts the table only when it really went in, so that the decrement in free_pte_range balances
// it one for one. If *table is still non-null on return, the caller has to free or reuse it.
void pmd_install(mm_struct *mm, u32 *pmd, u32 **table)
{
    if (pmd_install_table(mm, pmd, table))
        mm_inc_nr_ptes(mm);
}

// Allocates before taking the lock, then offers the table. Losing the race is success too, because
// the entry then holds another path's table and the spare goes back. Callers must therefore read
// the entry again instead of assuming which table is in it; only a failed allocation gives
// -ENOMEM.
int __pte_alloc(mm_struct *mm, u32 *pmd)
{
    u32 *table = pte_fragment_alloc(mm, 0);
    if (!table)
        return -ENOMEM;
    arch_pte_alloc_point(mm, pmd);
    pmd_install(mm, pmd, &table);
    if (table)
        pte_fragment_free(table, 0);
    return 0;
}

// Handles the race as __pte_alloc does, but calls pmd_install_table directly, so no table bytes
// are counted for init_mm. The second argument of 1 has to be the same in the allocation and the
// release.
int __pte_alloc_kernel(u32 *pmd)
{
    u32 *table = pte_fragment_alloc(&init_mm, 1);
    if (!table)
        return -ENOMEM;
    if (!pmd_install_table(&init_mm, pmd, &table))
        pte_fragment_free(table, 1);
    return 0;
}

// On success the table's lock is held and returned in *ptlp, and the caller ends with
// pte_unmap_unlock. Null means that no lock is held. A missing table is created on the way, so a
// mere lookup through here can allocate memory.
u32 *get_locked_pte(mm_struct *mm, unsigned long addr, spinlock_t **ptlp)
{
    u32 *pmd = pmd_alloc(mm, pud_alloc(mm, p4d_alloc(mm, pgd_offset(mm, addr), addr), addr), addr);
    if (pte_alloc(mm, pmd))
        return nullptr;
    return pte_offset_map_lock(mm, pmd, addr, ptlp);
}

// ---- Clearing entries ---------------------------------------------------------------------

u32 get_and_clear_full_ptes(u32 *ptep, unsigned nr)
{
    // The clear mask spares the hash-table bit, so a cleared entry may still be nonzero. Test for
    // emptiness with pte_none, not by comparing with 0.
    u32 pte = pte_update(ptep, ~_PAGE_HASHPTE, 0);
    for (unsigned i = 1; i < nr; i++) {
        u32 tmp = pte_update(ptep + i, ~_PAGE_HASHPTE, 0);
        // Only the dirty and accessed bits are merged; frame and protection stay those of the
        // first entry. If just the third of three entries is dirty, the result is the first entry
        // with the dirty bit set, and the caller marks the folio once for the whole run.
        pte |= tmp & (_PAGE_DIRTY | _PAGE_ACCESSED);
    }
    return pte;
}

// ---- Page lookups -------------------------------------------------------------------------

// Sixty reports, then silence until a minute after the first of them, then the number of
// those not shown.
void print_bad_page_map(vm_area_struct *vma, unsigned long addr, u64 entry, page *pg, const char *level)
{
    static constinit unsigned long resume = 0;
    static constinit unsigned long nr_shown = 0;
    static constinit unsigned long nr_unshown = 0;
    // Call 1 sets resume to a minute ahead, and calls 1 to 60 print. Call 61 is only counted if it
    // comes before resume; otherwise it resets nr_shown to 0 and so opens a new window with its
    // own deadline. Sixty reports spread over more than a minute cause no silence.
    if (nr_shown == 60) {
        if (time_before(jiffies, resume)) {
            nr_unshown++;
            return;
        }
        if (nr_unshown) {
            pr_alert("BUG: Bad page map: %lu messages suppressed\n", nr_unshown);
            nr_unshown = 0;
        }
        nr_shown = 0;
    }
    if (nr_shown++ == 0)
        resume = jiffies + 60 * HZ;

    // The upper levels are folded into the directory entry, which is why one value is printed
    // under four names. An address space without a directory prints 0 instead of being walked.
    u64 pmdval = vma->mm->pgd ? READ_ONCE(*pgd_offset(vma->mm, addr)) : 0;
    address_space *mapping = vma->file ? vma->file->f_mapping : nullptr;
    unsigned long index = vma->pgoff + ((addr - vma->start) >> PAGE_SHIFT);
    pr_alert("BUG: Bad page map in process %s  %s:%08llx", current->comm, level, (unsigned long long)entry);
    pr_alert("pgd:%08llx p4d:%08llx pud:%08llx pmd:%08llx\n", (unsigned long long)pmdval,
             (unsigned long long)pmdval, (unsigned long long)pmdval, (unsigned long long)pmdval);
    if (pg)
        dump_page(pg, "bad page map");
    pr_alert("addr:%px vm_flags:%08lx anon_vma:%px mapping:%px index:%lx\n", reinterpret_cast<void *>(addr),
             vma->flags, static_cast<void *>(vma->anon), static_cast<void *>(mapping), index);
    // The open-file operations have no mapping slots (mmap, mmap_prepare) here.
    pr_alert("file:%pD fault:%ps mmap:%ps mmap_prepare: %ps read_folio:%ps\n", static_cast<void *>(vma->file),
             vma->ops ? reinterpret_cast<void *>(vma->ops->fault) : nullptr, nullptr, nullptr,
             mapping && mapping->aops ? reinterpret_cast<void *>(mapping->aops->read_folio) : nullptr);
    dump_stack();
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// Tells whether the caller may count, reference or release the page of an entry. Null stands for a
// raw frame, for the zero page, and for a broken entry, which is also reported. The zero page and
// raw frames are recognised only through the special bit, so code that inserts them must set it.
page *vm_normal_page(vm_area_struct *vma, unsigned long addr, u32 pte)
{
    unsigned long pfn = pte_pfn(pte);
    if (pte_special(pte)) {
        if (vma->flags & (VM_PFNMAP | VM_MIXEDMAP))
            return nullptr;
        if (pfn == zero_pfn)
            return nullptr;
        print_bad_page_map(vma, addr, pte, nullptr, "pte");
        return nullptr;
    }
    // A frame without a descriptor must not reach pfn_to_page. In an entry that is not special it
    // can only be a mistake, hence the report.
    if (!pfn_valid(pfn)) {
        print_bad_page_map(vma, addr, pte, nullptr, "pte");
        return nullptr;
    }
    return pfn_to_page(pfn);
}

folio *vm_normal_folio(vm_area_struct *vma, unsigned long addr, u32 pte)
{
    page *pg = vm_normal_page(vma, addr, pte);
    return pg ? page_folio(pg) : nullptr;
}

// Meaningful only for entries that carry a frame number, such as migration entries. The offset of
// a swap slot or a marker would be taken for a frame, so callers test the type first.
page *softleaf_to_page(softleaf_t e) { return pfn_to_page(softleaf_to_pfn(e)); }

folio *softleaf_to_folio(softleaf_t e) { return page_folio(softleaf_to_page(e)); }

// ---- Resident-set counters ----------------------------------------------------------------

unsigned mm_counter_file(folio *f) { return (f->p.flags & (1ul << PG_swapbacked)) ? MM_SHMEMPAGES : MM_FILEPAGES; }

// An anonymous folio has a tag bit in its mapping pointer; other folios are split by the
// swap-backed flag. Adding and removing a page must pick the same counter, so fork, insertion and
// zap all choose it through this function or mm_counter_file.
unsigned mm_counter(folio *f)
{
    if (reinterpret_cast<uintptr_t>(f->p.mapping) & PAGE_MAPPING_ANON)
        return MM_ANONPAGES;
    return mm_counter_file(f);
}

// One processor: the 64-bit counter is safe with interrupts off.
void add_mm_counter(mm_struct *mm, unsigned member, long value)
{
    unsigned long flags;
    local_irq_save(flags);
    mm->rss_stat[member] += value;
    local_irq_restore(flags);
}

// A 64-bit value takes two loads here, and an interrupt between them could change it. While the
// counter goes from 0xffffffff to 0x100000000, a torn read could give 0 or 0x1ffffffff.
s64 get_mm_counter(const mm_struct *mm, unsigned member)
{
    unsigned long flags;
    local_irq_save(flags);
    s64 v = mm->rss_stat[member];
    local_irq_restore(flags);
    return v;
}

// Adds the net changes of one batch, which may be negative. Zero members are skipped to save the
// interrupt-disabled update.
void add_mm_rss_vec(mm_struct *mm, const int *rss)
{
    for (unsigned i = 0; i < NR_MM_COUNTERS; i++)
        if (rss[i])
            add_mm_counter(mm, i, rss[i]);
}

// Swap entries are left out because their pages are not resident. The three counters are read one
// after the other, so the sum is not a snapshot of one moment.
unsigned long get_mm_rss(const mm_struct *mm)
{
    return (unsigned long)(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
                           get_mm_counter(mm, MM_SHMEMPAGES));
}

// The file mapping that holds ip, after the prefix: nothing when the mmap lock is contended
// (a report must not wait) or no area with a file holds it.
void print_vma_addr(const char *prefix, unsigned long ip)
{
    mm_struct *mm = current->mm;
    if (!mm || !mmap_read_trylock(mm))
        return;
    // The first number printed is the offset in the file. With 4 KiB pages, an area at 0x10000000
    // with page offset 2 and an ip of 0x10000123 gives 0x2123.
    vm_area_struct *vma = vma_lookup(mm, ip);
    if (vma && vma->file)
        printk("%s%pD[%lx,%lx+%lx]", prefix, static_cast<void *>(vma->file),
               ip - vma->start + (vma->pgoff << PAGE_SHIFT), vma->start, vma->end - vma->start);
    mmap_read_unlock(mm);
}

// ---- Batches of entries -------------------------------------------------------------------

unsigned folio_pte_batch(folio *f, u32 *ptep, u32 pte, unsigned max_nr)
{
    unsigned long pfn = pte_pfn(pte);
    unsigned long folio_end = page_to_pfn(&f->p) + folio_nr_pages(f);
    // The entry may map a page in the middle of the folio, so the run is cut to the pages left in
    // it. For a folio of 16 pages from frame 0x100, an entry for frame 0x10c allows at most 4
    // entries.
    if (folio_end - pfn < max_nr)
        max_nr = unsigned(folio_end - pfn);
    // The entries must differ only in their pfn and the dirty, accessed and hash-table bits.
    constexpr u32 ignored = _PAGE_DIRTY | _PAGE_ACCESSED | _PAGE_HASHPTE;
    u32 want = pte & ~ignored;
    unsigned nr = 1;
    while (nr < max_nr) {
        u32 next = READ_ONCE(ptep[nr]);
        // The frame number starts at PAGE_SHIFT in the entry, so neighbour nr must equal the first
        // entry plus nr << PAGE_SHIFT. Comparing all remaining bits also ends the run where the
        // protection changes.
        if (!pte_present(next) || (next & ~ignored) != want + (nr << PAGE_SHIFT))
            break;
        nr++;
    }
    return nr;
}

// Compares whole entries, so a neighbour that differs in anything but the offset advanced by one
// ends the run. The first entry is taken as matching, which requires max_nr to be at least 1.
unsigned swap_pte_batch(u32 *ptep, unsigned max_nr, u32 pte)
{
    u32 expected = pte_move_swp_offset(pte, 1);
    unsigned nr = 1;
    while (nr < max_nr && READ_ONCE(ptep[nr]) == expected) {
        expected = pte_move_swp_offset(expected, 1);
        nr++;
    }
    return nr;
}

// ---- The zap engine -----------------------------------------------------------------------

namespace {

// Anonymous folios and swap entries go unless the caller keeps private copies.
bool should_zap_cows(const zap_details *details) { return !details || !details->skip_cows; }
bool should_zap_folio(const zap_details *details, folio *f) { return should_zap_cows(details) || !folio_test_anon(f); }
// The defaults for null details differ: private copies are zapped, but protected markers are kept.
bool zap_drop_markers(const zap_details *details) { return details && (details->zap_flags & ZAP_FLAG_DROP_MARKER); }

// Accessed bits of the area's pages are worth keeping: neither sequential nor random access
// was advised, and its file was not opened for one-time use.
bool vma_has_recency(const vm_area_struct *vma)
{
    if (vma->flags & (VM_SEQ_READ | VM_RAND_READ))
        return false;
    return !(vma->file && (vma->file->f_mode & FMODE_NOREUSE));
}

void clear_not_present_ptes(mm_struct *mm, unsigned long addr, u32 *pte, unsigned nr)
{
    for (; nr; nr--, pte++, addr += PAGE_SIZE)
        ptep_get_and_clear(mm, addr, pte);
}

// A present entry (and, for a large folio, the run after it): the entries cleared, the folio's
// state and the counters updated, its pages gathered.  The number of entries handled.
unsigned zap_present_ptes(mmu_gather *tlb, vm_area_struct *vma, u32 *pte, u32 ptent, unsigned max_nr,
                          unsigned long addr, zap_details *details, int *rss, bool *force_flush)
{
    mm_struct *mm = tlb->mm;
    page *pg = vm_normal_page(vma, addr, ptent);
    if (!pg) {
        // The zero page or a raw frame: nothing to release.
        ptep_get_and_clear(mm, addr, pte);
        tlb_remove_tlb_entries(tlb, pte, 1, addr);
        return 1;
    }
    folio *f = page_folio(pg);
    // Returning 1 only moves the walk past the entry. Nothing was cleared, so no flush and no
    // counter change is due.
    if (!should_zap_folio(details, f))
        return 1;
    // max_nr ends at the caller's span, so a run crosses neither the end of the table nor the end
    // of the requested range.
    unsigned nr = folio_test_large(f) && max_nr > 1 ? folio_pte_batch(f, pte, ptent, max_nr) : 1;
    u32 combined = get_and_clear_full_ptes(pte, nr);
    if (!folio_test_anon(f)) {
        // These bits existed only in the entries just cleared. They must reach the folio now,
        // before its map count and reference are given up, or modified file data could be dropped
        // as unmodified.
        if (pte_dirty(combined))
            folio_mark_dirty(f);
        if (pte_young(combined) && vma_has_recency(vma))
            folio_mark_accessed(f);
        rss[mm_counter(f)] -= int(nr);
    } else {
        rss[MM_ANONPAGES] -= int(nr);
    }
    tlb_remove_tlb_entries(tlb, pte, nr, addr);
    folio_remove_rmap_ptes(f, pg, nr, vma);
    if (unlikely(folio_mapcount(f) < 0))
        print_bad_page_map(vma, addr, combined, pg, "pte");
    // A true result means that the gather wants flushing before it takes more. This run is already
    // finished, so the walk can stop after it and resume at the following entry.
    if (unlikely(__tlb_remove_folio_pages(tlb, pg, nr, false)))
        *force_flush = true;
    return nr;
}

// A non-present entry: released or left alone by its kind.  The number of entries handled.
unsigned zap_nonpresent_ptes(mmu_gather *tlb, vm_area_struct *vma, u32 *pte, u32 ptent, unsigned max_nr,
                             unsigned long addr, zap_details *details, int *rss)
{
    softleaf_t entry = softleaf_from_pte(ptent);
    unsigned nr = 1;
    switch (softleaf_type(entry)) {
    case SOFTLEAF_SWAP:
        if (!should_zap_cows(details))
            return 1;
        // Consecutive slots are given back in one call, and nr then also tells the clearing below
        // how many entries go.
        nr = swap_pte_batch(pte, max_nr, ptent);
        rss[MM_SWAPENTS] -= int(nr);
        swap_put_entries_direct(entry, int(nr));
        break;
    case SOFTLEAF_MIGRATION_READ:
    case SOFTLEAF_MIGRATION_READ_EXCLUSIVE:
    case SOFTLEAF_MIGRATION_WRITE: {
        folio *f = softleaf_to_folio(entry);
        if (!should_zap_folio(details, f))
            return 1;
        // Only the resident counter is adjusted for a page under migration; its map count and
        // reference are not touched here.
        rss[mm_counter(f)]--;
        break;
    }
    case SOFTLEAF_MARKER: {
        u32 marker = softleaf_marker(entry);
        // A write-protect marker in a file area and a guard marker outlive an ordinary zap; they
        // go only with ZAP_FLAG_DROP_MARKER. In an anonymous area the write-protect marker goes
        // regardless, and a poison marker follows the rule for private copies. The tests run in
        // this order, so a marker with several bits is judged by the first that matches.
        if (marker & PTE_MARKER_UFFD_WP) {
            if (!vma_is_anonymous(vma) && !zap_drop_markers(details))
                return 1;
        } else if (marker & PTE_MARKER_GUARD) {
            if (!zap_drop_markers(details))
                return 1;
        } else if (marker & PTE_MARKER_POISONED) {
            if (!should_zap_cows(details))
                return 1;
        } else {
            goto unknown;
        }
        break;
    }
    default:
    unknown:
        // An entry of unknown kind is reported and then cleared like the others, so that the walk
        // can go on, but no counter is corrected for it.
        pr_err("unrecognized swap entry 0x%lx\n", static_cast<unsigned long>(entry.val));
        WARN_ON_ONCE(1);
        break;
    }
    clear_not_present_ptes(tlb->mm, addr, pte, nr);
    return nr;
}

// The entries of one table from addr to end; returns where the walk stopped (end, or earlier
// when it must reschedule or flush first).
unsigned long zap_pte_range(mmu_gather *tlb, vm_area_struct *vma, u32 *pmd, unsigned long addr, unsigned long end,
                            zap_details *details)
{
    mm_struct *mm = tlb->mm;
    bool force_flush = false;
    // Changes are collected here and applied once per hold of the lock, which avoids disabling
    // interrupts for each entry.
    int rss[NR_MM_COUNTERS] = {};
    tlb_change_page_size(tlb, PAGE_SIZE);
    spinlock_t *ptl;
    u32 *start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!start_pte)
        return end;
    u32 *pte = start_pte;
    bool first = true;
    do {
        // A reschedule is due: stop here; the caller resumes after the lock is released.  The
        // first step is always taken, so the walk makes progress.
        if (!first && need_resched())
            break;
        first = false;
        // Entries left in this span. The caller cuts spans at directory boundaries, so a batch of
        // this length stays within one table.
        unsigned max_nr = unsigned((end - addr) >> PAGE_SHIFT);
        u32 ptent = READ_ONCE(*pte);
        unsigned nr;
        if (pte_none(ptent)) {
            // A run of empty entries is passed over at once.
            for (nr = 1; nr < max_nr && pte_none(READ_ONCE(pte[nr])); nr++)
                ;
        } else if (pte_present(ptent)) {
            nr = zap_present_ptes(tlb, vma, pte, ptent, max_nr, addr, details, rss, &force_flush);
        } else {
            nr = zap_nonpresent_ptes(tlb, vma, pte, ptent, max_nr, addr, details, rss);
        }
        pte += nr;
        addr += static_cast<unsigned long>(nr) << PAGE_SHIFT;
        if (force_flush)
            break;
    } while (addr != end);
    // Done before the lock is released and also after an early stop, so the counters match the
    // entries cleared so far.
    add_mm_rss_vec(mm, rss);
    // The gathered pages must not be freed while translations to them may remain: flush them
    // under the lock, then free.
    if (force_flush)
        tlb_flush_mmu_tlbonly(tlb);
    pte_unmap_unlock(start_pte, ptl);
    if (force_flush)
        tlb_flush_mmu(tlb);
    return addr;
}

} // namespace

// Has to run before pages are taken away, as the peak would be lost afterwards. With a mark of 100
// and 120 resident pages the mark becomes 120, and it stays there when a zap leaves only 50.
void update_hiwater_rss(mm_struct *mm)
{
    unsigned long rss = get_mm_rss(mm);
    if (mm->hiwater_rss < rss)
        mm->hiwater_rss = rss;
}

// Does the clearing only: the gather and the notifier calls around it belong to the caller. start
// and end must be page-aligned, because the walk over a table advances by whole pages until it
// meets the end exactly.
void __zap_vma_range(mmu_gather *tlb, vm_area_struct *vma, unsigned long start, unsigned long end,
                     zap_details *details)
{
    if (!tlb->fullmm())
        tlb_update_vma_flags(tlb, vma);
    mm_struct *mm = vma->mm;
    unsigned long addr = start;
    while (addr < end) {
        // The start of the next directory span. Taking spans of 4 MiB, 0x00401000 gives
        // 0x00800000, while 0xffc00000 wraps to 0, in which case the end of the range is used.
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        if (!next || next > end)
            next = end;
        u32 *pmd = pgd_offset(mm, addr);
        if (READ_ONCE(*pmd)) {
            // An early return means that the lock was dropped for a reschedule or a flush. The
            // call is repeated from the address reached until the span is done.
            while ((addr = zap_pte_range(tlb, vma, pmd, addr, next, details)) != next)
                cond_resched();
        }
        addr = next;
    }
}

// Needs at least one area, as unmap->first is used without a test. One notifier range covers them
// all, and each area is clipped to it. free_pgtables goes through the areas with the same cursor,
// so the cursor has to be set back to the first area in between.
void unmap_vmas(mmu_gather *tlb, unmap_desc *unmap)
{
    zap_details details = {.single_folio = nullptr, .skip_cows = false,
                           .zap_flags = ZAP_FLAG_DROP_MARKER | ZAP_FLAG_UNMAP};
    vm_area_struct *vma = unmap->first;
    mmu_notifier_range range;
    mmu_notifier_range_init(&range, MMU_NOTIFY_UNMAP, 0, vma->mm, unmap->vma_start, unmap->vma_end);
    mmu_notifier_invalidate_range_start(&range);
    do {
        unsigned long start = max(vma->start, unmap->vma_start);
        unsigned long end = min(vma->end, unmap->vma_end);
        if (start < end)
            __zap_vma_range(tlb, vma, start, end, &details);
        vma = static_cast<vm_area_struct *>(mas_find(unmap->mas, unmap->tree_end - 1));
    } while (vma);
    mmu_notifier_invalidate_range_end(&range);
}

// Lets the caller collect several ranges in one gather; the pages may stay allocated until that
// gather is flushed or finished. A size of 0 does nothing and notifies nobody.
void zap_vma_range_batched(mmu_gather *tlb, vm_area_struct *vma, unsigned long address, unsigned long size,
                           zap_details *details)
{
    if (!size)
        return;
    unsigned long end = address + size;
    update_hiwater_rss(vma->mm);
    mmu_notifier_range range;
    mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma->mm, address, end);
    mmu_notifier_invalidate_range_start(&range);
    __zap_vma_range(tlb, vma, address, end, details);
    mmu_notifier_invalidate_range_end(&range);
}

// Uses a gather of its own, so on return the translations are flushed and the gathered references
// dropped. With null details, private copies go as well, but guard markers stay.
void zap_vma_range(vm_area_struct *vma, unsigned long address, unsigned long size)
{
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, vma->mm);
    zap_vma_range_batched(&tlb, vma, address, size, nullptr);
    tlb_finish_mmu(&tlb);
}

void zap_special_vma_range(vm_area_struct *vma, unsigned long address, unsigned long size)
{
    if (address < vma->start || size > vma->end - address || !(vma->flags & (VM_PFNMAP | VM_MIXEDMAP)))
        return;
    zap_vma_range(vma, address, size);
}

// A notifier may refuse the start of the invalidation. The still empty gather is then finished and
// -EBUSY returned with no entry changed, so the caller can try again. On success everything but
// the protected markers is cleared.
int zap_vma_for_reaping(vm_area_struct *vma)
{
    mm_struct *mm = vma->mm;
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, mm);
    mmu_notifier_range range;
    mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, vma->start, vma->end);
    if (mm_has_notifiers(mm) && __mmu_notifier_invalidate_range_start(&range)) {
        tlb_finish_mmu(&tlb);
        return -EBUSY;
    }
    zap_details details = {.single_folio = nullptr, .skip_cows = false, .zap_flags = 0};
    __zap_vma_range(&tlb, vma, range.start, range.end, &details);
    mmu_notifier_invalidate_range_end(&range);
    tlb_finish_mmu(&tlb);
    return 0;
}

// ---- File ranges --------------------------------------------------------------------------

void unmap_mapping_range_tree(rbtree_root_cached *root, unsigned long first_index, unsigned long last_index,
                              zap_details *details)
{
    vm_area_struct *vma;
    vma_interval_tree_foreach(vma, root, first_index, last_index)
    {
        // Intersects the area with the range in file pages. An area with page offset 10 and 8
        // pages covers 10 to 17; for a range of 12 to 30 that leaves 12 to 17, so 6 pages are
        // zapped from 2 pages after the area's start.
        unsigned long vba = vma->pgoff;
        unsigned long vea = vba + vma_pages(vma) - 1;
        unsigned long zba = max(first_index, vba);
        unsigned long zea = min(last_index, vea);
        mmu_gather tlb;
        // Areas mapping one file can belong to different address spaces, and a gather serves only
        // one, so each area gets its own.
        tlb_gather_mmu(&tlb, vma->mm);
        zap_vma_range_batched(&tlb, vma, ((zba - vba) << PAGE_SHIFT) + vma->start, (zea - zba + 1) << PAGE_SHIFT,
                              details);
        tlb_finish_mmu(&tlb);
    }
}

static void unmap_mapping_tree_locked(address_space *mapping, unsigned long first, unsigned long last,
                                      zap_details *details)
{
    i_mmap_lock_read(mapping);
    if (!RB_EMPTY_ROOT(&mapping->i_mmap.root))
        unmap_mapping_range_tree(&mapping->i_mmap, first, last, details);
    i_mmap_unlock_read(mapping);
}

// Unmaps just the folio's own indices: index 8 with 4 pages gives 8 to 11. The mapping pointer is
// used without removing a tag, so the folio must be a file folio that still belongs to its
// mapping. Private copies of its pages stay.
void unmap_mapping_folio(folio *f)
{
    auto *mapping = static_cast<address_space *>(f->p.mapping);
    zap_details details = {.single_folio = f, .skip_cows = true, .zap_flags = ZAP_FLAG_DROP_MARKER};
    unsigned long first = f->p.index;
    unmap_mapping_tree_locked(mapping, first, first + folio_nr_pages(f) - 1, &details);
}

// With even_cows false, the private anonymous copies made from these file pages stay mapped.
// Protected markers are kept in either case.
void unmap_mapping_pages(address_space *mapping, unsigned long start, unsigned long nr, bool even_cows)
{
    zap_details details = {.single_folio = nullptr, .skip_cows = !even_cows, .zap_flags = 0};
    // A count of 0, like one that passes the largest index, runs to the largest index.
    unsigned long last = start + nr - 1;
    if (!nr || last < start)
        last = ~0ul;
    unmap_mapping_tree_locked(mapping, start, last, &details);
}

void unmap_mapping_range(address_space *mapping, s64 holebegin, s64 holelen, int even_cows)
{
    // The start is rounded down to a page. With 4 KiB pages, 0x1800 bytes from 0x1000 give first 1
    // and count 2. A length of 0 gives count 0, which unmap_mapping_pages takes as everything to
    // the end.
    unsigned long first = static_cast<unsigned long>(u64(holebegin) >> PAGE_SHIFT);
    u64 count = (u64(holelen) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    // The end of the range, counted in 64 bits: past the index space, it runs to its end.
    u64 end = (u64(holebegin) + u64(holelen) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    // From first 0xfffffff0 this leaves 0x10 pages. From first 0 it gives 0x100000000, which the
    // cast below cuts to 0, and 0 again means up to the largest index.
    if (end > 0xffffffffull || count > 0xffffffffull)
        count = 0x100000000ull - first;
    unmap_mapping_pages(mapping, first, static_cast<unsigned long>(count), even_cows);
}

// ---- Freeing page tables --------------------------------------------------------------------

static void free_pte_range(mmu_gather *tlb, u32 *pmd, unsigned long addr)
{
    u32 table = READ_ONCE(*pmd);
    // The directory entry is emptied before the table is queued, so that no later walk can enter
    // the table. The memory goes through the gather instead of being freed at once, because
    // translations made from it may still be in use.
    WRITE_ONCE(*pmd, 0);
    if (addr < tlb->start)
        tlb->start = addr;
    if (addr + PAGE_SIZE > tlb->end)
        tlb->end = addr + PAGE_SIZE;
    // Tells the flush that a table went and not only entries; the range was widened above so that
    // it is not empty.
    tlb->flags |= TLB_FREED_TABLES | TLB_CLEARED_PMDS;
    tlb_remove_table(tlb, __va(table & PAGE_MASK));
    mm_dec_nr_ptes(tlb->mm);
}

// floor and ceiling are the limits set by the neighbouring mappings, and a table is freed only if
// its whole span lies between them. A ceiling of 0 means no upper limit.
void free_pgd_range(mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling)
{
    addr &= PGDIR_MASK;
    // Rounding down reached into a span that the lower neighbour may use, so freeing starts one
    // span higher. A sum of 0 means that this was the topmost span.
    if (addr < floor) {
        addr += PGDIR_SIZE;
        if (!addr)
            return;
    }
    if (ceiling) {
        ceiling &= PGDIR_MASK;
        if (!ceiling)
            return;
        // The last table is shared with the mapping above, so it is left out. Taking 4 MiB spans,
        // the range 0x10001000 to 0x10003000 with a ceiling of 0x10200000 gives addr 0x10000000
        // and the same rounded ceiling; end drops to 0x0fc03000 and nothing is freed.
        if (end - 1 > ceiling - 1)
            end -= PGDIR_SIZE;
    }
    // Comparing end - 1 instead of end makes an end of 0, the top of the address space, count as
    // the highest address.
    if (end - 1 < addr)
        return;
    tlb_change_page_size(tlb, PAGE_SIZE);
    for (;;) {
        u32 *pmd = pgd_offset(tlb->mm, addr);
        u32 val = READ_ONCE(*pmd);
        // A value that fits in the page-offset bits holds no table address, so there is nothing to
        // free.
        if (val > ~PAGE_MASK) {
            if (pmd_bad(val))
                pmd_clear_bad(pmd);
            else
                free_pte_range(tlb, pmd, addr);
        }
        unsigned long next = addr + PGDIR_SIZE;
        if (!next || next - 1 >= end - 1)
            break;
        addr = next;
    }
}

void free_pgtables(mmu_gather *tlb, unmap_desc *unmap)
{
    WARN_ON_ONCE(unmap->pg_end && unmap->vma_end - 1 > unmap->pg_end - 1);
    // Areas without page descriptors must not be unlinked with their translations pending.
    if (!tlb->fullmm() && (tlb->flags & TLB_VMA_PFN))
        tlb_flush_mmu_tlbonly(tlb);
    unlink_vma_file_batch vb;
    unlink_file_vma_batch_init(&vb);
    vm_area_struct *vma = unmap->first;
    while (vma) {
        unsigned long addr = vma->start;
        auto *next = static_cast<vm_area_struct *>(mas_find(unmap->mas, unmap->tree_end - 1));
        // Each area leaves the reverse maps before its tables go; otherwise a walk from a page or
        // a file could still be led to a table that is being freed.
        unlink_anon_vmas(vma);
        unlink_file_vma_batch_add(&vb, vma);
        // Areas close together share their tables: free them in one pass.
        while (next && next->start <= vma->end + PGDIR_SIZE) {
            // A table shared by two areas could not be freed with the first alone, since the start
            // of the second would act as its ceiling. Taking them as one range from addr to the
            // last end avoids that.
            vma = next;
            next = static_cast<vm_area_struct *>(mas_find(unmap->mas, unmap->tree_end - 1));
            unlink_anon_vmas(vma);
            unlink_file_vma_batch_add(&vb, vma);
        }
        // The start of the next area protects a table shared with it. After the last area, pg_end
        // is the limit.
        free_pgd_range(tlb, addr, vma->end, unmap->pg_start, next ? next->start : unmap->pg_end);
        vma = next;
    }
    unlink_file_vma_batch_final(&vb);
}

// ---- Copying page tables at fork ---------------------------------------------------------

namespace {

// The areas whose entries a fault cannot make again: raw frames, mixed maps, write-protect
// and guard markers.
constexpr unsigned long VM_COPY_ON_FORK = VM_PFNMAP | VM_MIXEDMAP | VM_UFFD_WP | VM_MAYBE_GUARD;
// Makes the build fail if one of the flags changes value, so that the set is looked at again.
static_assert(VM_COPY_ON_FORK == 0x10001c00);

// The flag of the address space is tested first and spares the look at the folio where nothing was
// ever pinned. The second test may also be true for a folio that merely has many references; that
// costs only an early copy.
bool folio_needs_cow_for_dma(const vm_area_struct *vma, folio *f)
{
    return (vma->mm->flags & MMF_HAS_PINNED) && folio_maybe_dma_pinned(f);
}

// One copy of the parent's table span.
struct table_copy {
    vm_area_struct *dst_vma, *src_vma;
    // Covers one hold of the locks: copy_pte_range zeroes it at the start of a pass and adds it to
    // the child's counters at the end.
    int rss[NR_MM_COUNTERS];
    page *prealloc; // a page for a possibly pinned anonymous page, allocated outside the locks
    softleaf_t swap_retry;
};

// Children that hold swap entries join the list of address spaces that use swap.
DEFINE_SPINLOCK(mmlist_lock);

// A non-present entry: 0, or -EIO when the swap slot's count could not be raised.
int copy_nonpresent_pte(table_copy *c, u32 *dst_pte, u32 *src_pte, unsigned long addr)
{
    mm_struct *dst_mm = c->dst_vma->mm, *src_mm = c->src_vma->mm;
    u32 orig = *src_pte, pte = orig;
    softleaf_t e = softleaf_from_pte(orig);
    if (softleaf_is_swap(e)) {
        // The slot's count is raised before anything is written, so on failure the child's entry
        // is still empty and the parent's unchanged.
        if (swap_dup_entry_direct(e) < 0)
            return -EIO;
        // The first test avoids the lock once the child is on the list. The second, under the
        // lock, keeps it from being added twice.
        if (list_empty(&dst_mm->mmlist)) {
            spin_lock(&mmlist_lock);
            if (list_empty(&dst_mm->mmlist))
                list_add(&dst_mm->mmlist, &src_mm->mmlist);
            spin_unlock(&mmlist_lock);
        }
        // The slot is shared now: neither entry is exclusive.
        if (pte_swp_exclusive(orig)) {
            pte = orig & ~PTE_SWP_EXCLUSIVE;
            WRITE_ONCE(*src_pte, pte);
        }
        c->rss[MM_SWAPENTS]++;
    } else if (softleaf_is_migration(e)) {
        folio *f = softleaf_to_folio(e);
        c->rss[mm_counter(f)]++;
        if (softleaf_swap_type(e) != SWP_MIGRATION_READ && is_cow_mapping(c->src_vma->flags)) {
            // Both sides see the page read-only once it is back.
            pte = softleaf_to_pte(softleaf_mk(SWP_MIGRATION_READ, softleaf_offset(e)), false);
            WRITE_ONCE(*src_pte, pte);
        }
    } else if (softleaf_is_marker(e)) {
        // Only poison and guard markers are inherited. A marker with neither leaves the child's
        // entry empty.
        u32 marker = softleaf_marker(e) & (PTE_MARKER_POISONED | PTE_MARKER_GUARD);
        if (!marker)
            return 0;
        pte = softleaf_to_pte(softleaf_mk(SWP_PTE_MARKER, marker), false);
    }
    set_ptes(dst_mm, addr, dst_pte, pte, 1);
    return 0;
}

// Writes the child's copy of a present entry, making a copy-on-write pair read-only.
void copy_present_ptes_write(table_copy *c, u32 *dst_pte, u32 *src_pte, unsigned long addr, u32 pte)
{
    if (is_cow_mapping(c->src_vma->flags) && pte_write(pte)) {
        pte_update(src_pte, _PAGE_RW, 0);
        pte = pte_wrprotect(pte);
    }
    // The child's copy of a shared mapping starts clean. The parent's entry keeps its dirty bit,
    // so the need to write the page back is not lost.
    if (c->src_vma->flags & VM_SHARED)
        pte = pte_mkclean(pte);
    pte = pte_mkold(pte);
    // The hash-table bit describes the parent's entry and must not be carried over to the child's.
    set_ptes(c->dst_vma->mm, addr, dst_pte, pte & ~_PAGE_HASHPTE, 1);
}

// A present entry: 0, or -EAGAIN when the page must be copied and no page is at hand.
int copy_present_pte(table_copy *c, u32 *dst_pte, u32 *src_pte, unsigned long addr)
{
    u32 pte = *src_pte;
    page *pg = vm_normal_page(c->src_vma, addr, pte);
    // Raw frames and the zero page are copied without a reference or a count, which matches
    // zap_present_ptes releasing nothing for them.
    if (!pg) {
        copy_present_ptes_write(c, dst_pte, src_pte, addr, pte);
        return 0;
    }
    folio *f = page_folio(pg);
    folio_get(f);
    if (folio_test_anon(f)) {
        if (PageAnonExclusive(pg) && folio_needs_cow_for_dma(c->src_vma, f)) {
            // The pin keeps referring to the parent's page: the child gets a copy now.
            folio_put(f);
            // Nothing but the temporary reference has been touched, so the caller can drop the
            // locks, allocate a page and repeat this same address.
            if (!c->prealloc)
                return -EAGAIN;
            page *np = c->prealloc;
            // The page belongs to the child's table from here on. Clearing the field keeps
            // copy_page_range from releasing it and makes the next pinned page ask for a new one.
            c->prealloc = nullptr;
            copy_user_page(page_address(np), page_address(pg), addr, np);
            folio_add_new_anon_rmap(page_folio(np), c->dst_vma, addr, RMAP_EXCLUSIVE);
            c->rss[MM_ANONPAGES]++;
            u32 entry = pfn_pte(page_to_pfn(np), c->dst_vma->page_prot) | _PAGE_DIRTY;
            if (c->dst_vma->flags & VM_WRITE)
                entry = pte_mkwrite(entry);
            set_ptes(c->dst_vma->mm, addr, dst_pte, entry, 1);
            return 0;
        }
        // Parent and child share the page from now on, so neither may treat it as its own and
        // write to it without a fault.
        ClearPageAnonExclusive(pg);
        c->rss[MM_ANONPAGES]++;
    } else {
        c->rss[mm_counter_file(f)]++;
    }
    // The child's mapping is counted on the page and, for a large folio, on the folio as well.
    // Together with the reference taken above, this is what a later zap of the child gives back.
    atomic_inc(&pg->_mapcount);
    if (folio_test_large(f))
        atomic_inc(folio_large_mapcount_ptr(f));
    copy_present_ptes_write(c, dst_pte, src_pte, addr, pte);
    return 0;
}

// Copies the entries of [addr, end) of one table, giving the locks up when a reschedule is
// due or a page must be allocated; 0 or -ENOMEM.
int copy_pte_range(table_copy *c, u32 *dst_pmd, u32 *src_pmd, unsigned long addr, unsigned long end)
{
    mm_struct *dst_mm = c->dst_vma->mm, *src_mm = c->src_vma->mm;
    int ret = 0;
    for (;;) {
        // Each pass counts afresh, because the previous one has already been added to the child's
        // counters.
        for (int &r : c->rss)
            r = 0;
        if (pte_alloc(dst_mm, dst_pmd))
            return -ENOMEM;
        spinlock_t *dst_ptl;
        u32 *dst_pte = pte_offset_map_lock(dst_mm, dst_pmd, addr, &dst_ptl);
        if (!dst_pte)
            return -ENOMEM;
        u32 dummy;
        spinlock_t *src_ptl;
        // The parent's lock is only looked up here and taken below, so the order is child's table
        // first, then parent's. If the parent has no table any more, there is nothing to copy and
        // that is success.
        u32 *src_pte = pte_offset_map_rw_nolock(src_mm, src_pmd, addr, &dummy, &src_ptl);
        if (!src_pte) {
            pte_unmap_unlock(dst_pte, dst_ptl);
            return 0;
        }
        spin_lock(src_ptl);
        int progress = 0;
        ret = 0;
        u32 *d = dst_pte, *sp = src_pte;
        for (; addr != end; addr += PAGE_SIZE, d++, sp++) {
            // An empty entry costs 1 and a handled one 8, so a due reschedule is looked for after
            // 32 empty or 4 copied entries. At the break addr names an entry not yet handled, and
            // the next pass starts there.
            if (progress >= 32) {
                progress = 0;
                if (need_resched())
                    break;
            }
            u32 pte = *sp;
            if (pte_none(pte)) {
                progress++;
                continue;
            }
            if (!pte_present(pte)) {
                ret = copy_nonpresent_pte(c, d, sp, addr);
                if (ret == -EIO) {
                    c->swap_retry = softleaf_from_pte(pte);
                    break;
                }
                progress += 8;
                continue;
            }
            ret = copy_present_pte(c, d, sp, addr);
            if (ret == -EAGAIN)
                break;
            progress += 8;
        }
        spin_unlock(src_ptl);
        pte_unmap(src_pte);
        add_mm_rss_vec(dst_mm, c->rss);
        pte_unmap_unlock(dst_pte, dst_ptl);
        cond_resched();
        if (ret == -EIO)
            return -ENOMEM; // no swap area can grow its table
        if (ret == -EAGAIN) {
            // Allocated with no lock held, since it may sleep. The next pass reads the entry again
            // and may find that no copy is needed; the page then waits for a later entry or is
            // released at the end.
            c->prealloc = alloc_page(GFP_HIGHUSER_MOVABLE);
            if (!c->prealloc)
                return -ENOMEM;
        }
        if (addr == end)
            break;
    }
    return 0;
}

} // namespace

// An area with none of the listed flags and no anonymous pages is skipped, because faults in the
// child can fill it again from the file. On failure the entries copied so far stay in the child
// and are counted, so the caller can tear them down like any others.
int copy_page_range(vm_area_struct *dst_vma, vm_area_struct *src_vma)
{
    if (!(src_vma->flags & VM_COPY_ON_FORK) && !src_vma->anon)
        return 0;
    mm_struct *src_mm = src_vma->mm, *dst_mm = dst_vma->mm;
    unsigned long addr = src_vma->start, end = src_vma->end;
    bool is_cow = is_cow_mapping(src_vma->flags);
    mmu_notifier_range range;
    if (is_cow) {
        mmu_notifier_range_init(&range, MMU_NOTIFY_PROTECTION_PAGE, 0, src_mm, addr, end);
        mmu_notifier_invalidate_range_start(&range);
        mmap_assert_write_locked(src_mm);
        // Raised once before and once after the copy, in the manner of a sequence counter, so that
        // a lockless reader can notice that entries were being made read-only meanwhile. The mmap
        // write lock asserted above makes the plain increment enough.
        src_mm->write_protect_seq++;
    }
    table_copy c = {};
    c.dst_vma = dst_vma;
    c.src_vma = src_vma;
    int ret = 0;
    while (addr < end) {
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        if (!next || next > end)
            next = end;
        u32 *src_pmd = pgd_offset(src_mm, addr);
        u32 val = READ_ONCE(*src_pmd);
        if (val > ~PAGE_MASK) {
            if (pmd_bad(val)) {
                pmd_clear_bad(src_pmd);
            } else {
                if (copy_pte_range(&c, pgd_offset(dst_mm, addr), src_pmd, addr, next)) {
                    ret = -ENOMEM;
                    break;
                }
            }
        }
        addr = next;
    }
    // A page allocated for a retry that no longer needed it.
    if (c.prealloc)
        put_page(c.prealloc);
    if (is_cow) {
        src_mm->write_protect_seq++;
        mmu_notifier_invalidate_range_end(&range);
    }
    return ret;
}


// ---- Walking entries by callback ----------------------------------------------------------

namespace {

// A user table is locked around the calls, so fn must not sleep there. For init_mm no lock is
// taken, and the caller has to see to exclusion. With create, fn gets empty entries too.
int apply_pte_span(mm_struct *mm, u32 *pmd, unsigned long addr, unsigned long end, pte_fn_t fn, void *data,
                   bool create)
{
    bool kernel = mm == &init_mm;
    spinlock_t *ptl = nullptr;
    u32 *start = kernel ? pte_offset_kernel(pmd, addr) : pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!start)
        return create ? -ENOMEM : -EINVAL;
    int err = 0;
    for (u32 *pte = start; addr != end; addr += PAGE_SIZE, pte++) {
        if (!create && pte_none(READ_ONCE(*pte)))
            continue;
        // The first nonzero result ends the walk and is returned as it is; changes to earlier
        // entries remain.
        if ((err = fn(pte, addr, data)))
            break;
    }
    if (!kernel)
        pte_unmap_unlock(start, ptl);
    return err;
}

int __apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data,
                          bool create)
{
    unsigned long end = addr + size;
    // Refuses a size of 0 and a range that wraps, including one that ends exactly at the top of
    // the address space, where end becomes 0.
    if (WARN_ON_ONCE(addr >= end))
        return -EINVAL;
    while (addr != end) {
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        if (!next || next > end)
            next = end;
        u32 *pmd = pmd_offset(pud_offset(p4d_offset(pgd_offset(mm, addr), addr), addr), addr);
        u32 val = READ_ONCE(*pmd);
        if (val && val <= ~PAGE_MASK) {
            // Not present: no table under it, and none to make.
            addr = next;
            continue;
        }
        if (val && pmd_bad(val)) {
            WARN_ON_ONCE(1);
            if (!create) {
                addr = next;
                continue;
            }
            // With create, a broken directory entry is wiped and then treated as empty, so a new
            // table takes its place.
            pmd_clear_bad(pmd);
            val = 0;
        }
        if (!val) {
            if (!create) {
                addr = next;
                continue;
            }
            if (mm == &init_mm ? __pte_alloc_kernel(pmd) : __pte_alloc(mm, pmd))
                return -ENOMEM;
        }
        if (int err = apply_pte_span(mm, pmd, addr, next, fn, data, create))
            return err;
        addr = next;
    }
    return 0;
}

} // namespace

// Creates missing tables before calling fn, and they stay even if fn fails or leaves their entries
// empty.
int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
{
    return __apply_to_page_range(mm, addr, size, fn, data, true);
}

// Passes over missing tables and empty entries, so a range with nothing mapped returns 0 without
// one call of fn.
int apply_to_existing_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
{
    return __apply_to_page_range(mm, addr, size, fn, data, false);
}

// ---- Inserting kernel pages ---------------------------------------------------------------

namespace {

// The zero page may be mixed into copy-on-write areas and areas that can never be written, or
// into I/O areas whose writes are noticed per frame.
bool vm_mixed_zeropage_allowed(const vm_area_struct *vma)
{
    if (is_cow_mapping(vma->flags))
        return true;
    if (!(vma->flags & (VM_WRITE | VM_MAYWRITE)))
        return true;
    return (vma->flags & VM_IO) && vma->ops && vma->ops->pfn_mkwrite;
}

// Refuses a page nobody holds, and anonymous or typed pages, because the insertion will count the
// page as a file mapping. The zero page is judged by the area alone. Passing has a side effect:
// PG_arch_1 of the folio is cleared, even if the insertion then fails.
int validate_page_before_insert(const vm_area_struct *vma, page *pg)
{
    folio *f = page_folio(pg);
    if (!folio_ref_count(f))
        return -EINVAL;
    if (page_to_pfn(pg) == zero_pfn)
        return vm_mixed_zeropage_allowed(vma) ? 0 : -EINVAL;
    if (folio_test_anon(f) || page_has_type(pg))
        return -EINVAL;
    f->p.flags &= ~(1ul << PG_arch_1);
    return 0;
}

// Runs under the table's lock on a page already validated. An occupied entry gives -EBUSY, unless
// mkwrite is set and it maps the same page; then it is only made young and, where the area allows
// writing, dirty and writable. No second reference or count is taken in that case.
int insert_page_into_pte_locked(vm_area_struct *vma, u32 *pte, unsigned long addr, page *pg, u32 prot, bool mkwrite)
{
    mm_struct *mm = vma->mm;
    u32 old = READ_ONCE(*pte);
    if (!pte_none(old)) {
        if (!mkwrite)
            return -EBUSY;
        if (pte_pfn(old) != page_to_pfn(pg)) {
            WARN_ON_ONCE(pte_pfn(old) != zero_pfn);
            return -EFAULT;
        }
        u32 entry = pte_mkyoung(old);
        if (vma->flags & VM_WRITE)
            entry = pte_mkwrite(pte_mkdirty(entry));
        if (ptep_set_access_flags(vma, addr, pte, entry, 1))
            __update_mmu_cache(vma, addr, pte);
        return 0;
    }
    u32 entry = pfn_pte(page_to_pfn(pg), prot);
    if (page_to_pfn(pg) == zero_pfn) {
        entry = pte_mkspecial(entry);
    } else {
        // The mapping takes its own reference, which zap drops later through the gather. The
        // reference of whoever inserts the page is left untouched.
        folio *f = page_folio(pg);
        folio_get(f);
        if (mkwrite) {
            entry = pte_mkyoung(pte_mkdirty(entry));
            if (vma->flags & VM_WRITE)
                entry = pte_mkwrite(entry);
        }
        inc_mm_counter(mm, mm_counter_file(f));
        folio_add_file_rmap_pte(f, pg, vma);
    }
    set_ptes(mm, addr, pte, entry, 1);
    return 0;
}

int insert_page(vm_area_struct *vma, unsigned long addr, page *pg, u32 prot, bool mkwrite)
{
    if (int err = validate_page_before_insert(vma, pg))
        return err;
    spinlock_t *ptl;
    u32 *pte = get_locked_pte(vma->mm, addr, &ptl);
    if (!pte)
        return -ENOMEM;
    int ret = insert_page_into_pte_locked(vma, pte, addr, pg, prot, mkwrite);
    pte_unmap_unlock(pte, ptl);
    return ret;
}

// Pages in directory spans, at most eight per hold of the table's lock.
int insert_pages(vm_area_struct *vma, unsigned long addr, page **pages, unsigned long *num, u32 prot)
{
    mm_struct *mm = vma->mm;
    unsigned long remaining = *num;
    int ret = 0;
    while (remaining) {
        u32 *pmd = pgd_offset(mm, addr);
        // Limits the step to what this table can hold. With 1024 entries per table, an address at
        // index 1020 leaves 4 entries here even if 10 pages remain.
        unsigned long in_pmd = min(remaining, (unsigned long)(PTRS_PER_PTE - ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1))));
        if (pte_alloc(mm, pmd)) {
            ret = -ENOMEM;
            goto out;
        }
        while (in_pmd) {
            unsigned long batch = min(in_pmd, 8ul);
            spinlock_t *ptl;
            u32 *start = pte_offset_map_lock(mm, pmd, addr, &ptl);
            if (!start) {
                ret = -EFAULT;
                goto out;
            }
            u32 *pte = start;
            for (unsigned long k = 0; k < batch; k++, pte++) {
                page *pg = *pages;
                int err = validate_page_before_insert(vma, pg);
                if (!err)
                    err = insert_page_into_pte_locked(vma, pte, addr, pg, prot, false);
                if (err) {
                    pte_unmap_unlock(start, ptl);
                    // The k pages before the failing one stay mapped and are taken off. With 20
                    // pages in one table and a failure at the eleventh, the first batch leaves 12
                    // and k is 2, so 10 are reported as not inserted.
                    remaining -= k;
                    ret = err;
                    goto out;
                }
                addr += PAGE_SIZE;
                pages++;
            }
            pte_unmap_unlock(start, ptl);
            in_pmd -= batch;
            remaining -= batch;
        }
    }
out:
    *num = remaining;
    return ret;
}

// The first insertion into an area without mixedmap makes it one: only under the mmap write
// lock, and never into a raw-frame area.
void vma_make_mixed(vm_area_struct *vma)
{
    if (vma->flags & VM_MIXEDMAP)
        return;
    BUG_ON(!mmap_lock_is_write_held(vma->mm));
    BUG_ON(vma->flags & VM_PFNMAP);
    vma->flags |= VM_MIXEDMAP;
}

} // namespace

// The first call on an area needs the mmap write lock, because it sets a flag of the area; later
// calls find the flag and change nothing. The flag stays even if the insertion fails.
int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *pg)
{
    if (addr < vma->start || addr >= vma->end)
        return -EFAULT;
    vma_make_mixed(vma);
    return insert_page(vma, addr & PAGE_MASK, pg, vma->page_prot, false);
}

// On return *num holds the number of pages not inserted: 0 on success, otherwise the failing page
// and those after it. Pages inserted before the failure stay mapped.
int vm_insert_pages(vm_area_struct *vma, unsigned long addr, page **pages, unsigned long *num)
{
    unsigned long len;
    if (__builtin_mul_overflow(*num, PAGE_SIZE, &len) || addr < vma->start || len > vma->end - addr)
        return -EFAULT;
    vma_make_mixed(vma);
    return insert_pages(vma, addr, pages, num, vma->page_prot);
}

namespace {

int __vm_map_pages(vm_area_struct *vma, page **pages, unsigned long num, unsigned long offset)
{
    // The array must fill the whole area from the offset on. With 10 pages and offset 4, an area
    // of 6 pages fits and one of 7 gives -ENXIO.
    unsigned long count = vma_pages(vma);
    if (offset >= num || num - offset < count)
        return -ENXIO;
    return vm_insert_pages(vma, vma->start, pages + offset, &count);
}

} // namespace

// The area's page offset selects the first page of the array, so a user can map a later part of
// the buffer.
int vm_map_pages(vm_area_struct *vma, page **pages, unsigned long num) { return __vm_map_pages(vma, pages, num, vma->pgoff); }

// Ignores the area's page offset: the mapping starts with the first page whatever offset was asked
// for.
int vm_map_pages_zero(vm_area_struct *vma, page **pages, unsigned long num) { return __vm_map_pages(vma, pages, num, 0); }

vm_fault_t vmf_insert_page_mkwrite(vm_fault *vmf, page *pg, bool write)
{
    vm_area_struct *vma = vmf->vma;
    unsigned long addr = vmf->address;
    if (addr < vma->start || addr >= vma->end)
        return VM_FAULT_BUS_ERROR;
    int err = insert_page(vma, addr & PAGE_MASK, pg, vma->page_prot, write);
    if (err == -ENOMEM)
        return VM_FAULT_OOM;
    // -EBUSY means that the address has an entry already, for instance from another fault, so the
    // access can simply be repeated.
    if (err < 0 && err != -EBUSY)
        return VM_FAULT_BUS_ERROR;
    return VM_FAULT_NO_PAGE;
}

// For error values only: 0 would become a bus error as well.
vm_fault_t vmf_error(int err) { return err == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_BUS_ERROR; }

// ---- Raw frames ---------------------------------------------------------------------------

int remap_pfn_range_notrack(vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size, u32 prot)
{
    BUG_ON(addr & ~PAGE_MASK);
    // Rounds up to whole pages. A size of 0, or one so large that rounding wraps to 0, stops at
    // the check below.
    size = PAGE_ALIGN(size);
    BUG_ON(!size);
    mm_struct *mm = vma->mm;
    unsigned long start = addr, end = addr + size;
    BUG_ON(end < addr);
    while (addr != end) {
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        if (!next || next > end)
            next = end;
        u32 *pmd = pgd_offset(mm, addr);
        spinlock_t *ptl;
        u32 *pte = pte_alloc(mm, pmd) ? nullptr : pte_offset_map_lock(mm, pmd, addr, &ptl);
        if (!pte) {
            // Takes back the whole range from its start; the part not reached yet is empty and is
            // passed over by the zap.
            zap_vma_range(vma, start, size);
            return -ENOMEM;
        }
        u32 *first = pte;
        for (; addr != next; addr += PAGE_SIZE, pte++) {
            // Overwriting an entry would lose the reference and count behind it, so the range must
            // be unmapped beforehand.
            BUG_ON(!pte_none(*pte));
            set_ptes(mm, addr, pte, pte_mkspecial(pfn_pte(pfn + ((addr - start) >> PAGE_SHIFT), prot)), 1);
        }
        pte_unmap_unlock(first, ptl);
    }
    return 0;
}

int remap_pfn_range(vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size, u32 prot)
{
    if (is_cow_mapping(vma->flags)) {
        // The frame of each page must follow from the area alone: the whole area, from pgoff.
        if (addr != vma->start || addr + PAGE_ALIGN(size) != vma->end)
            return -EINVAL;
        vma->pgoff = pfn;
    }
    // Set before the first entry is made, because vm_normal_page reports a special entry as broken
    // if the area is neither a raw-frame nor a mixed one.
    vma->flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
    return remap_pfn_range_notrack(vma, addr, pfn, size, prot);
}

int vm_iomap_memory(vm_area_struct *vma, u32 start, unsigned long len)
{
    if (u32(start + len) < start)
        return -EINVAL;
    unsigned long pfn = start >> PAGE_SHIFT;
    // Counts the pages the region touches, including a partial first one. With 4 KiB pages, 0x1000
    // bytes from 0x80001800 give (0x800 + 0x1000 + 0xfff) >> 12 = 2. A page offset of 1 then
    // leaves one page, starting at frame 0x80002.
    unsigned long pages = ((start & ~PAGE_MASK) + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (vma->pgoff > pages)
        return -EINVAL;
    pfn += vma->pgoff;
    pages -= vma->pgoff;
    unsigned long vm_len = vma->end - vma->start;
    if ((vm_len >> PAGE_SHIFT) > pages)
        return -EINVAL;
    return remap_pfn_range(vma, vma->start, pfn, vm_len, vma->page_prot);
}

// ---- The same maps for the mmap preparation ----------------------------------------------

namespace {

// Whether [start, start + len) lies inside the described range.
bool desc_covers(const vm_area_desc *desc, unsigned long start, unsigned long len)
{
    // start <= end is tested before the subtraction, so the difference cannot wrap.
    return start >= desc->start && start <= desc->end && len <= desc->end - start;
}

} // namespace

// Sets the mixed flag on the descriptor because map_kernel_pages_complete inserts directly,
// without the step that would mark the area.
int map_kernel_pages_prepare(vm_area_desc *desc)
{
    const mmap_action *action = &desc->action;
    desc->vm_flags |= VM_MIXEDMAP;
    unsigned long len;
    if (__builtin_mul_overflow(action->map_kernel.nr_pages, PAGE_SIZE, &len) ||
        !desc_covers(desc, action->map_kernel.start, len))
        return -EFAULT;
    return 0;
}

// The number of pages left over is not handed back, so after a failure the caller learns only the
// error, while earlier pages stay mapped.
int map_kernel_pages_complete(vm_area_struct *vma, mmap_action *action)
{
    unsigned long nr = action->map_kernel.nr_pages;
    return insert_pages(vma, action->map_kernel.start, action->map_kernel.pages, &nr, vma->page_prot);
}

// Does the checks and flag changes of remap_pfn_range on the descriptor, so that
// remap_pfn_range_complete only has to write entries.
int remap_pfn_range_prepare(vm_area_desc *desc, unsigned long pfn)
{
    if (!desc)
        return -EFAULT;
    const mmap_action *action = &desc->action;
    unsigned long start = action->remap.start, size = PAGE_ALIGN(action->remap.size);
    if (!desc_covers(desc, start, size))
        return -EFAULT;
    if (is_cow_mapping(desc->vm_flags)) {
        // As remap_pfn_range: the whole area, its frames following from the page offset.
        if (start != desc->start || start + size != desc->end)
            return -EINVAL;
        desc->pgoff = pfn;
    }
    desc->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
    return 0;
}

int remap_pfn_range_complete(vm_area_struct *vma, mmap_action *action)
{
    return remap_pfn_range_notrack(vma, action->remap.start, action->remap.start_pfn, action->remap.size,
                                   action->remap.pgprot);
}

// Rewrites the request as a raw-frame remap, which remap_pfn_range_complete can then carry out.
// The request's own fields are copied to locals first and not read again once the remap fields are
// written.
int simple_ioremap_prepare(vm_area_desc *desc, mmap_action *action)
{
    u32 start = action->simple_ioremap.phys_start;
    unsigned long len = action->simple_ioremap.len;
    // vm_iomap_memory's arithmetic on the descriptor.
    if (u32(start + len) < start)
        return -EINVAL;
    unsigned long pages = ((start & ~PAGE_MASK) + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (desc->pgoff > pages)
        return -EINVAL;
    unsigned long vm_len = desc->end - desc->start;
    if ((vm_len >> PAGE_SHIFT) > pages - desc->pgoff)
        return -EINVAL;
    unsigned long pfn = (start >> PAGE_SHIFT) + desc->pgoff;
    action->type = MMAP_REMAP_PFN;
    action->remap.start = desc->start;
    action->remap.start_pfn = pfn;
    action->remap.size = vm_len;
    action->remap.pgprot = desc->page_prot;
    // This call reads desc->action, so action has to be the descriptor's own for the values just
    // stored to be seen.
    return remap_pfn_range_prepare(desc, pfn);
}

namespace {

// Takes no reference and counts nothing, as the entry is special. An occupied entry is not an
// error: without mkwrite it stays as it is, and with mkwrite it is upgraded only if it maps the
// same frame. Running out of memory for the table is the one failure.
vm_fault_t insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn, u32 prot, bool mkwrite)
{
    mm_struct *mm = vma->mm;
    spinlock_t *ptl;
    addr &= PAGE_MASK;
    u32 *pte = get_locked_pte(mm, addr, &ptl);
    if (!pte)
        return VM_FAULT_OOM;
    u32 old = READ_ONCE(*pte);
    if (!pte_none(old)) {
        if (mkwrite) {
            if (pte_pfn(old) != pfn) {
                WARN_ON_ONCE(pte_pfn(old) != zero_pfn);
            } else {
                u32 entry = pte_mkdirty(pte_mkyoung(old));
                if (vma->flags & VM_WRITE)
                    entry = pte_mkwrite(entry);
                if (ptep_set_access_flags(vma, addr, pte, entry, 1))
                    __update_mmu_cache(vma, addr, pte);
            }
        }
    } else {
        u32 entry = pte_mkspecial(pfn_pte(pfn, prot));
        if (mkwrite) {
            entry = pte_mkyoung(pte_mkdirty(entry));
            if (vma->flags & VM_WRITE)
                entry = pte_mkwrite(entry);
        }
        set_ptes(mm, addr, pte, entry, 1);
        __update_mmu_cache(vma, addr, pte);
    }
    pte_unmap_unlock(pte, ptl);
    return VM_FAULT_NO_PAGE;
}

vm_fault_t __vm_insert_mixed(vm_area_struct *vma, unsigned long addr, unsigned long pfn, bool mkwrite)
{
    // The zero page is shared by all its users, so it is never entered for writing.
    if (pfn == zero_pfn && (mkwrite || !vm_mixed_zeropage_allowed(vma)))
        return VM_FAULT_BUS_ERROR;
    if (!(vma->flags & VM_MIXEDMAP) && pfn != zero_pfn)
        return VM_FAULT_BUS_ERROR;
    if (addr < vma->start || addr >= vma->end)
        return VM_FAULT_BUS_ERROR;
    return insert_pfn(vma, addr, pfn, vma->page_prot, mkwrite);
}

} // namespace

vm_fault_t vmf_insert_pfn_prot(vm_area_struct *vma, unsigned long addr, unsigned long pfn, u32 prot)
{
    // The area must be exactly one of the two kinds. In a mixed area, a frame that has a page
    // descriptor is not accepted here.
    unsigned long kind = vma->flags & (VM_PFNMAP | VM_MIXEDMAP);
    BUG_ON(!kind || kind == (VM_PFNMAP | VM_MIXEDMAP));
    BUG_ON((vma->flags & VM_PFNMAP) && is_cow_mapping(vma->flags));
    BUG_ON((vma->flags & VM_MIXEDMAP) && pfn_valid(pfn));
    if (addr < vma->start || addr >= vma->end)
        return VM_FAULT_BUS_ERROR;
    return insert_pfn(vma, addr, pfn, prot, false);
}

vm_fault_t vmf_insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    return vmf_insert_pfn_prot(vma, addr, pfn, vma->page_prot);
}

vm_fault_t vmf_insert_mixed(vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    return __vm_insert_mixed(vma, addr, pfn, false);
}

// For a write fault: the new entry is already young and dirty, and writable if the area allows it,
// which saves a second fault.
vm_fault_t vmf_insert_mixed_mkwrite(vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    return __vm_insert_mixed(vma, addr, pfn, true);
}

// Success returns with the table's lock held, so the caller must not sleep and has to call
// follow_pfnmap_end. The results are valid only until then. On failure no lock is held and the
// result fields are not filled in.
int follow_pfnmap_start(follow_pfnmap_args *args)
{
    vm_area_struct *vma = args->vma;
    unsigned long address = args->address;
    if (address < vma->start || address >= vma->end || !(vma->flags & (VM_IO | VM_PFNMAP)))
        return -EINVAL;
    mm_struct *mm = vma->mm;
    u32 *pmd = pgd_offset(mm, address);
    if (READ_ONCE(*pmd) <= ~PAGE_MASK)
        return -EINVAL;
    spinlock_t *lock;
    u32 *ptep = pte_offset_map_lock(mm, pmd, address, &lock);
    if (!ptep)
        return -EINVAL;
    u32 pte = READ_ONCE(*ptep);
    if (!pte_present(pte)) {
        pte_unmap_unlock(ptep, lock);
        return -EINVAL;
    }
    args->lock = lock;
    args->ptep = ptep;
    args->pfn = pte_pfn(pte);
    args->addr_mask = PAGE_MASK;
    // All bits below the frame number, so the value also changes when a status bit kept there
    // does.
    args->pgprot = pte & ~PAGE_MASK;
    args->writable = pte_write(pte);
    args->special = pte_special(pte);
    return 0;
}

// Clears both pointers, so a second call does nothing.
void follow_pfnmap_end(follow_pfnmap_args *args)
{
    if (args->lock)
        spin_unlock(args->lock);
    if (args->ptep)
        pte_unmap(args->ptep);
    args->lock = nullptr;
    args->ptep = nullptr;
}

int generic_access_phys(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
    if (len <= 0)
        return 0;
    for (;;) {
        follow_pfnmap_args args = {};
        args.vma = vma;
        args.address = addr;
        if (follow_pfnmap_start(&args))
            return -EINVAL;
        u32 prot = args.pgprot;
        phys_addr_t phys = phys_addr_t(args.pfn) << PAGE_SHIFT;
        bool writable = args.writable;
        follow_pfnmap_end(&args);
        if (write && !writable)
            return -EINVAL;
        unsigned long offset = addr & ~PAGE_MASK;
        // The mapping may sleep: the entry is checked again once it is made.
        void *maddr = ioremap_prot(phys, PAGE_ALIGN((unsigned long)len + offset), prot);
        if (!maddr)
            return -ENOMEM;
        if (follow_pfnmap_start(&args)) {
            iounmap(maddr);
            return -EINVAL;
        }
        // The entry changed while no lock was held, so the mapping just made may show the wrong
        // frame or protection. It is dropped and everything starts again from the entry as it is
        // now.
        if (prot != args.pgprot || phys != (phys_addr_t(args.pfn) << PAGE_SHIFT) || writable != args.writable) {
            follow_pfnmap_end(&args);
            iounmap(maddr);
            continue;
        }
        if (write)
            _memcpy_toio(static_cast<char *>(maddr) + offset, buf, (unsigned long)len);
        else
            _memcpy_fromio(buf, static_cast<char *>(maddr) + offset, (unsigned long)len);
        // The table's lock was kept during the copy, so the entry could not be changed in the
        // middle of it.
        follow_pfnmap_end(&args);
        iounmap(maddr);
        return len;
    }
}

// ---- Another address space ----------------------------------------------------------------

namespace {

// Returns the number of bytes copied, never an error: 0 if the mmap lock was not obtained or the
// address is not mapped, and less than len if the copy stops part-way.
int __access_remote_vm(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned gup_flags)
{
    bool write = gup_flags & GUP_WRITE;
    auto *p = static_cast<char *>(buf), *start = p;
    if (mmap_read_lock_killable(mm))
        return 0;
    // A stack grown down to the address counts as mapped (expand_stack releases the lock when
    // it fails).
    if (!vma_lookup(mm, addr) && !expand_stack(mm, addr))
        return 0;
    while (len > 0) {
        page *pg = nullptr;
        vm_area_struct *vma = nullptr;
        if (WARN_ON_ONCE(gup_flags & GUP_NOWAIT)) {
            // A copy never waits half-way: no page.
        } else if (get_user_pages_remote(mm, addr, 1, gup_flags, &pg, nullptr) == 1) {
            vma = vma_lookup(mm, addr);
            if (WARN_ON_ONCE(!vma)) {
                put_page(pg);
                pg = nullptr;
            }
        } else {
            pg = nullptr;
        }
        int bytes;
        // Without a page there are three ways on: no area, where a stack may still grow to the
        // address; an area with an access operation, which copies by itself and reports how much;
        // or neither, which ends the copy with what was done so far.
        if (!pg) {
            vma = vma_lookup(mm, addr);
            if (!vma) {
                vma = expand_stack(mm, addr);
                if (!vma)
                    return int(p - start); // the lock is gone
                // The stack has grown over the address: try the same position again, nothing was
                // consumed.
                continue;
            }
            bytes = 0;
            if (vma->ops && vma->ops->access)
                bytes = vma->ops->access(vma, addr, p, len, write);
            if (bytes <= 0)
                break;
        } else {
            unsigned long offset = addr & ~PAGE_MASK;
            // Stops at the end of the page. With 4 KiB pages, 0x300 bytes from offset 0xf00 are
            // copied as 0x100 and then 0x200 from the next page.
            bytes = int(min((unsigned long)len, PAGE_SIZE - offset));
            char *maddr = static_cast<char *>(page_address(pg));
            if (write) {
                memcpy(maddr + offset, p, (size_t)bytes);
                // The bytes written may be instructions, which the other process must not go on
                // fetching from a stale instruction cache.
                flush_icache_user_page(vma, pg, addr, bytes);
                folio *f = page_folio(pg);
                folio_lock(f);
                folio_mark_dirty(f);
                folio_unlock(f);
            } else {
                memcpy(p, maddr + offset, (size_t)bytes);
            }
            put_page(pg);
        }
        len -= bytes;
        p += bytes;
        addr += (unsigned long)bytes;
    }
    mmap_read_unlock(mm);
    return int(p - start);
}

} // namespace

// Takes no reference to the address space, so the caller must hold one for the duration of the
// call.
int access_remote_vm(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned gup_flags)
{
    return __access_remote_vm(mm, addr, buf, len, gup_flags);
}

// Holds a reference to the task's address space during the copy, so that it survives the task's
// exit. A task without one gives 0.
int access_process_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned gup_flags)
{
    mm_struct *mm = get_task_mm(tsk);
    if (!mm)
        return 0;
    int ret = __access_remote_vm(mm, addr, buf, len, gup_flags);
    mmput(mm);
    return ret;
}

} // namespace vorel

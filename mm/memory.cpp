// Page tables of user address spaces and of the kernel's own mappings: installing a missing
// page table (a PTE page of the architecture's allocator, put in the empty directory entry
// under the address space's page-table lock, its bytes counted for user tables), the locked
// entry of an address, batch clears, the normal-page test with its rate-limited bad-map
// report, the resident-set counters, and the address-space randomisation level.  Kernel page
// tables use init_mm's lock and are never freed.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/test_points.h>
#include <asm/traps.h>
#include <vorel/dump_stack.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/panic.h>
#include <vorel/pgtable.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/softleaf.h>
#include <vorel/spinlock.h>
#include <vorel/sysctl.h>
#include <vorel/vmstat.h>

namespace vorel {

constinit int randomize_va_space = 1;

const ctl_table mmu_sysctl_table[] = {
    {.procname = "randomize_va_space", .data = &randomize_va_space, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
};
const unsigned mmu_sysctl_table_size = ARRAY_SIZE(mmu_sysctl_table);

// ---- Tables -------------------------------------------------------------------------------

// Puts *table in the empty entry under the address space's page-table lock (*table becomes
// null); an entry filled meanwhile keeps its table.  Whether it was put.
static bool pmd_install_table(mm_struct *mm, u32 *pmd, u32 **table)
{
    spinlock_t *ptl = pte_lockptr(mm, pmd);
    spin_lock(ptl);
    bool installed = !*pmd;
    if (installed) {
        WRITE_ONCE(*pmd, u32(__pa(*table)));
        *table = nullptr;
    }
    spin_unlock(ptl);
    return installed;
}

void pmd_install(mm_struct *mm, u32 *pmd, u32 **table)
{
    if (pmd_install_table(mm, pmd, table))
        mm_inc_nr_ptes(mm);
}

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

int __pte_alloc_kernel(u32 *pmd)
{
    u32 *table = pte_fragment_alloc(&init_mm, 1);
    if (!table)
        return -ENOMEM;
    if (!pmd_install_table(&init_mm, pmd, &table))
        pte_fragment_free(table, 1);
    return 0;
}

u32 *get_locked_pte(mm_struct *mm, unsigned long addr, spinlock_t **ptlp)
{
    u32 *pmd = pmd_alloc(mm, pud_alloc(mm, p4d_alloc(mm, pgd_offset(mm, addr), addr), addr), addr);
    if (pte_alloc(mm, pmd))
        return nullptr;
    return pte_offset_map_lock(mm, pmd, addr, ptlp);
}

int apply_to_existing_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
{
    unsigned long end = addr + size;
    for (unsigned long a = addr; a != end; a += PAGE_SIZE) {
        u32 *pmd = pgd_offset(mm, a);
        u32 *pte = pte_offset_map(pmd, a);
        if (!pte) {
            // The rest of this 4 MiB has no table: go on at the next one.
            unsigned long next = (a | (PGDIR_SIZE - 1)) + 1;
            if (next - addr >= size)
                break;
            a = next - PAGE_SIZE;
            continue;
        }
        int err = fn(pte, a, data);
        pte_unmap(pte);
        if (err)
            return err;
    }
    return 0;
}

// ---- Clearing entries ---------------------------------------------------------------------

u32 get_and_clear_full_ptes(u32 *ptep, unsigned nr)
{
    u32 pte = pte_update(ptep, ~_PAGE_HASHPTE, 0);
    for (unsigned i = 1; i < nr; i++) {
        u32 tmp = pte_update(ptep + i, ~_PAGE_HASHPTE, 0);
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

page *softleaf_to_page(softleaf_t e) { return pfn_to_page(softleaf_to_pfn(e)); }

folio *softleaf_to_folio(softleaf_t e) { return page_folio(softleaf_to_page(e)); }

// ---- Resident-set counters ----------------------------------------------------------------

unsigned mm_counter_file(folio *f) { return (f->p.flags & (1ul << PG_swapbacked)) ? MM_SHMEMPAGES : MM_FILEPAGES; }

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

s64 get_mm_counter(const mm_struct *mm, unsigned member)
{
    unsigned long flags;
    local_irq_save(flags);
    s64 v = mm->rss_stat[member];
    local_irq_restore(flags);
    return v;
}

void add_mm_rss_vec(mm_struct *mm, const int *rss)
{
    for (unsigned i = 0; i < NR_MM_COUNTERS; i++)
        if (rss[i])
            add_mm_counter(mm, i, rss[i]);
}

unsigned long get_mm_rss(const mm_struct *mm)
{
    return (unsigned long)(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
                           get_mm_counter(mm, MM_SHMEMPAGES));
}

// The file mapping that holds ip, after the prefix.  No area maps a file here, so nothing is
// printed.
void print_vma_addr(const char *, unsigned long) {}

} // namespace vorel

// Page tables of the kernel's own mappings and of user address spaces, reports about the
// current task's mappings, and the address-space randomisation level.
// A missing page table of a directory entry is a PTE page of the architecture's allocator,
// installed under the address space's page-table lock (the kernel's: a lock of its own).
// Kernel page tables are never freed.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/traps.h>
#include <vorel/gfp.h>
#include <vorel/errno.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pgtable.h>
#include <vorel/spinlock.h>
#include <vorel/vmstat.h>

namespace vorel {

constinit int randomize_va_space = 1;

static constinit DEFINE_SPINLOCK(init_mm_page_table_lock);

// Puts *table in the empty entry under the lock (*table becomes null); an entry filled
// meanwhile keeps its table and *table is left to the caller.
static void pmd_install_locked(u32 *pmd, spinlock_t *lock, u32 **table)
{
    spin_lock(lock);
    if (!*pmd) {
        WRITE_ONCE(*pmd, u32(__pa(*table)));
        *table = nullptr;
    }
    spin_unlock(lock);
}

// A new table in the empty entry, under the lock; one installed meanwhile wins.
static int pte_alloc_into(mm_struct *mm, u32 *pmd, spinlock_t *lock, int kernel)
{
    u32 *table = pte_fragment_alloc(mm, kernel);
    if (!table)
        return -ENOMEM;
    pmd_install_locked(pmd, lock, &table);
    if (table)
        pte_fragment_free(table, kernel);
    return 0;
}

int __pte_alloc_kernel(u32 *pmd) { return pte_alloc_into(&init_mm, pmd, &init_mm_page_table_lock, 1); }

int __pte_alloc(mm_struct *mm, u32 *pmd) { return pte_alloc_into(mm, pmd, &mm->page_table_lock, 0); }

void pmd_install(mm_struct *mm, u32 *pmd, u32 **table) { pmd_install_locked(pmd, &mm->page_table_lock, table); }

int apply_to_existing_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
{
    unsigned long end = addr + size;
    for (unsigned long a = addr; a != end; a += PAGE_SIZE) {
        u32 pmd = mm->pgd[a >> PGDIR_SHIFT];
        if (!pmd) {
            // The rest of this 4 MiB has no table: go on at the next one.
            unsigned long next = (a | (PGDIR_SIZE - 1)) + 1;
            if (next - addr >= size)
                break;
            a = next - PAGE_SIZE;
            continue;
        }
        u32 *pte = static_cast<u32 *>(__va(pmd & PAGE_MASK)) + ((a >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
        if (int err = fn(pte, a, data))
            return err;
    }
    return 0;
}

// The file mapping that holds ip, after the prefix.  No area maps a file yet (there are no
// files), so nothing is printed.
void print_vma_addr(const char *, unsigned long) {}

} // namespace vorel

// The reverse map: the anon_vma families that anonymous folios point at (created on an area's
// first anonymous fault, shared with a mergeable neighbour, cloned when areas split or move,
// grown by one member per fork and torn down with the last area), the map counts and node
// statistics kept as entries are added and removed, the walk over every mapping of a folio
// (anonymous through its anon_vma's tree, file through its mapping's i_mmap tree) and the walk
// over the entries of one area that map a folio; and what acts on each mapping found: the
// referenced test, cleaning, unmapping and migration entries.
//
// Lock order: mmap lock, folio lock, rmap lock (i_mmap lock before the root anon_vma lock),
// page-table lock.  The anon_vma cache is type-stable under RCU, so a folio's mapping word may
// be followed without the mmap lock as long as references are taken only from non-zero.
#include <asm/alloc_fault.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mmu_notifier.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/panic.h>
#include <vorel/pgtable.h>
#include <vorel/rcupdate.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/softleaf.h>
#include <vorel/swap.h>
#include <vorel/spinlock.h>
#include <vorel/vmstat.h>

#include "rmap_new_anon.h"
#include "vma.h"

namespace vorel {

static constinit kmem_cache *anon_vma_cachep = nullptr;
static constinit kmem_cache *anon_vma_chain_cachep = nullptr;

// ---- The records --------------------------------------------------------------------------

// Run once per object when its slab is made; the fields survive freeing, so a reader under RCU
// always finds a valid lock and an empty tree.
static void anon_vma_ctor(void *data)
{
    auto *av = static_cast<anon_vma *>(data);
    init_rwsem(&av->rwsem);
    atomic_set(&av->refcount, 0);
    av->rb_root = RB_ROOT_CACHED;
}

void anon_vma_init()
{
    anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(anon_vma), 0,
                                        SLABF_TYPESAFE_BY_RCU | SLABF_PANIC, anon_vma_ctor);
    // The chains are a cache of their own, not shared with others of their size, so that the
    // records of every family can be counted and checked apart.
    anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain), 0,
                                              SLABF_PANIC | SLABF_NO_MERGE, nullptr);
}

static anon_vma *anon_vma_alloc()
{
    auto *av = static_cast<anon_vma *>(kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL));
    if (!av)
        return nullptr;
    atomic_set(&av->refcount, 1);
    av->num_children = 0;
    av->num_active_vmas = 0;
    av->parent = av;
    av->root = av;
    return av;
}

static void anon_vma_free(anon_vma *av)
{
    WARN_ON_ONCE(atomic_read(&av->refcount));
    // A walker may still hold the root's lock after finding the folio unmapped: wait for it
    // before the memory can become another family's.
    if (rwsem_is_locked(&av->root->rwsem)) {
        anon_vma_lock_write(av);
        anon_vma_unlock_write(av);
    }
    kmem_cache_free(anon_vma_cachep, av);
}

void __put_anon_vma(anon_vma *av)
{
    anon_vma *root = av->root;
    anon_vma_free(av);
    if (root != av && atomic_dec_and_test(&root->refcount))
        anon_vma_free(root);
}

static anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
    return static_cast<anon_vma_chain *>(kmem_cache_alloc(anon_vma_chain_cachep, gfp));
}

static void anon_vma_chain_free(anon_vma_chain *avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

// The chain joins the area's list (at its head) and the anon_vma's tree; root lock held.
static void anon_vma_chain_link(vm_area_struct *vma, anon_vma_chain *avc, anon_vma *av)
{
    avc->vma = vma;
    avc->anon_vma = av;
    list_add(&avc->same_vma, &vma->anon_chain);
    anon_vma_interval_tree_insert(avc, &av->rb_root);
}

// ---- Families -----------------------------------------------------------------------------

int __anon_vma_prepare(vm_area_struct *vma)
{
    mm_struct *mm = vma->mm;
    anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
    if (!avc)
        return -ENOMEM;
    anon_vma *av = find_mergeable_anon_vma(vma);
    anon_vma *allocated = nullptr;
    if (!av) {
        av = anon_vma_alloc();
        if (!av) {
            anon_vma_chain_free(avc);
            return -ENOMEM;
        }
        av->num_children++; // a new root is its own child
        allocated = av;
    }
    arch_anon_vma_prepare_window(vma);
    // Two faults of one area may get here together: the page-table lock inside the root lock
    // lets exactly one of them install its anon_vma.
    anon_vma_lock_write(av);
    spin_lock(&mm->page_table_lock);
    if (likely(!vma->anon)) {
        vma->anon = av;
        anon_vma_chain_link(vma, avc, av);
        av->num_active_vmas++;
        allocated = nullptr;
        avc = nullptr;
    }
    spin_unlock(&mm->page_table_lock);
    anon_vma_unlock_write(av);
    if (allocated)
        put_anon_vma(allocated);
    if (avc)
        anon_vma_chain_free(avc);
    return 0;
}

// The chains of an area, oldest (the family root's) first.
#define for_each_chain_oldest_first(avc, vma) for (auto *avc : list_entries_reverse(&(vma)->anon_chain, &anon_vma_chain::same_vma))

int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src, vma_operation operation)
{
    mmap_assert_write_locked(src->mm);
    if (!src->anon)
        return 0;
    // The new chains are made before any lock is taken; walking the source's list from its
    // tail and adding at the head keeps the destination's list newest first like the source's.
    for_each_chain_oldest_first(pavc, src) {
        anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
        if (!avc) {
            for (auto *c : list_entries_safe(&dst->anon_chain, &anon_vma_chain::same_vma)) {
                list_del(&c->same_vma);
                anon_vma_chain_free(c);
            }
            dst->anon = nullptr;
            return -ENOMEM;
        }
        avc->vma = dst;
        avc->anon_vma = pavc->anon_vma;
        list_add(&avc->same_vma, &dst->anon_chain);
    }
    anon_vma_lock_write(src->anon);
    for_each_chain_oldest_first(avc, dst) {
        anon_vma *av = avc->anon_vma;
        anon_vma_interval_tree_insert(avc, &av->rb_root);
        // A fork child takes over the oldest anon_vma that no area owns and that has at most
        // one child, instead of lengthening the family by one more.
        if (operation == VMA_OP_FORK && !dst->anon && av->num_active_vmas == 0 && av->num_children < 2)
            dst->anon = av;
    }
    if (dst->anon)
        dst->anon->num_active_vmas++;
    anon_vma_unlock_write(src->anon);
    return 0;
}

// The clone comes first: when it reuses an anon_vma of the family, nothing is allocated.
static void __unlink_anon_vmas(vm_area_struct *vma, anon_vma *root, anon_vma *active);

int anon_vma_fork(vm_area_struct *vma, vm_area_struct *pvma)
{
    if (!pvma->anon)
        return 0;
    vma->anon = nullptr;
    if (int err = anon_vma_clone(vma, pvma, VMA_OP_FORK))
        return err;
    if (vma->anon)
        return 0;
    anon_vma *av = anon_vma_alloc();
    anon_vma_chain *avc = av ? anon_vma_chain_alloc(GFP_KERNEL) : nullptr;
    if (!avc) {
        if (av)
            put_anon_vma(av);
        __unlink_anon_vmas(vma, pvma->anon->root, nullptr);
        return -ENOMEM;
    }
    av->num_active_vmas = 1;
    av->root = pvma->anon->root;
    av->parent = pvma->anon;
    get_anon_vma(av->root);
    vma->anon = av;
    anon_vma_lock_write(av);
    anon_vma_chain_link(vma, avc, av);
    av->parent->num_children++;
    anon_vma_unlock_write(av);
    return 0;
}

// Removes the area's chains from the trees of root's family; active (the area's own anon_vma,
// or null when it has none) loses the area.
static void __unlink_anon_vmas(vm_area_struct *vma, anon_vma *root, anon_vma *active)
{
    anon_vma_lock_write(root);
    for (auto *avc : list_entries_safe(&vma->anon_chain, &anon_vma_chain::same_vma)) {
        anon_vma *av = avc->anon_vma;
        anon_vma_interval_tree_remove(avc, &av->rb_root);
        // An anon_vma left without areas is released below, after the lock.
        if (!av->rb_root.root.node) {
            av->parent->num_children--;
            continue;
        }
        list_del(&avc->same_vma);
        anon_vma_chain_free(avc);
    }
    if (active)
        active->num_active_vmas--;
    vma->anon = nullptr;
    anon_vma_unlock_write(root);
    // Newest first: every member goes before the root.
    for (auto *avc : list_entries_safe(&vma->anon_chain, &anon_vma_chain::same_vma)) {
        put_anon_vma(avc->anon_vma);
        list_del(&avc->same_vma);
        anon_vma_chain_free(avc);
    }
}

void unlink_anon_vmas(vm_area_struct *vma)
{
    mmap_assert_locked(vma->mm);
    if (vma->anon)
        __unlink_anon_vmas(vma, vma->anon->root, vma->anon);
}

// The anon_vma of a mapping word whose low bits are 01, or null.
static anon_vma *anon_vma_of_word(const folio *f)
{
    uintptr_t mapping = uintptr_t(READ_ONCE(f->p.mapping));
    if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
        return nullptr;
    return reinterpret_cast<anon_vma *>(mapping - PAGE_MAPPING_ANON);
}

anon_vma *folio_get_anon_vma(folio *f)
{
    rcu_read_lock();
    anon_vma *av = anon_vma_of_word(f);
    if (!av || !folio_mapped(f) || !atomic_inc_not_zero(&av->refcount)) {
        rcu_read_unlock();
        return nullptr;
    }
    // Unmapped meanwhile: the anon_vma may already be on its way out.
    if (!folio_mapped(f)) {
        rcu_read_unlock();
        put_anon_vma(av);
        return nullptr;
    }
    rcu_read_unlock();
    return av;
}

anon_vma *folio_lock_anon_vma_read(folio *f, rmap_walk_control *rwc)
{
    rcu_read_lock();
    anon_vma *av = anon_vma_of_word(f);
    if (!av || !folio_mapped(f)) {
        rcu_read_unlock();
        return nullptr;
    }
    anon_vma *root = READ_ONCE(av->root);
    if (down_read_trylock(&root->rwsem)) {
        if (!folio_mapped(f)) {
            up_read(&root->rwsem);
            av = nullptr;
        }
        rcu_read_unlock();
        return av;
    }
    if (rwc && rwc->try_lock) {
        rwc->contended = true;
        rcu_read_unlock();
        return nullptr;
    }
    // Sleeping for the lock needs a reference to keep the anon_vma alive.
    if (!atomic_inc_not_zero(&av->refcount)) {
        rcu_read_unlock();
        return nullptr;
    }
    if (!folio_mapped(f)) {
        rcu_read_unlock();
        put_anon_vma(av);
        return nullptr;
    }
    rcu_read_unlock();
    anon_vma_lock_read(av);
    if (atomic_dec_and_test(&av->refcount)) {
        anon_vma_unlock_read(av);
        __put_anon_vma(av);
        return nullptr;
    }
    return av;
}

// ---- Map counts ---------------------------------------------------------------------------

static inline void clear_anon_exclusive(page *pg) { ClearPageAnonExclusive(pg); }

// nr more entries map nr consecutive pages from pg; the pages that became mapped.
static int __folio_add_rmap(folio *f, page *pg, int nr)
{
    if (!folio_test_large(f))
        return atomic_inc_and_test(&pg->_mapcount) ? 1 : 0;
    int first = 0;
    for (int i = 0; i < nr; i++)
        if (atomic_inc_and_test(&pg[i]._mapcount))
            first++;
    int mapped = 0;
    if (first && atomic_add_return(first, folio_nr_pages_mapped_ptr(f)) < ENTIRELY_MAPPED)
        mapped = first;
    atomic_add(nr, folio_large_mapcount_ptr(f));
    return mapped;
}

// A locked area keeps the whole folio it maps in memory.
static void mlock_vma_folio(folio *f, const vm_area_struct *vma)
{
    if ((vma->flags & VM_LOCKED) && !(vma->flags & VM_SPECIAL))
        mlock_folio(f);
}

void folio_add_new_anon_rmap(folio *f, vm_area_struct *vma, unsigned long address, unsigned flags)
{
    folio_add_new_anon_rmap_inline(f, vma, address, flags);
}

void folio_add_anon_rmap_ptes(folio *f, page *pg, int nr, vm_area_struct *vma, unsigned long, unsigned flags)
{
    int mapped = __folio_add_rmap(f, pg, nr);
    if (mapped)
        __mod_node_page_state(folio_pgdat(f), NR_ANON_MAPPED, mapped);
    if (flags & RMAP_EXCLUSIVE)
        for (int i = 0; i < nr; i++)
            set_anon_exclusive(pg + i);
    if ((unsigned long)nr == folio_nr_pages(f))
        mlock_vma_folio(f, vma);
}

void folio_add_file_rmap_ptes(folio *f, page *pg, int nr, vm_area_struct *vma)
{
    int mapped = __folio_add_rmap(f, pg, nr);
    if (mapped)
        __mod_node_page_state(folio_pgdat(f), NR_FILE_MAPPED, mapped);
    if ((unsigned long)nr == folio_nr_pages(f))
        mlock_vma_folio(f, vma);
}

void folio_remove_rmap_ptes(folio *f, page *pg, int nr, vm_area_struct *vma)
{
    int unmapped = 0;
    if (!folio_test_large(f)) {
        unmapped = atomic_add_negative(-1, &pg->_mapcount) ? 1 : 0;
    } else {
        atomic_sub(nr, folio_large_mapcount_ptr(f));
        int last = 0;
        for (int i = 0; i < nr; i++)
            if (atomic_add_negative(-1, &pg[i]._mapcount))
                last++;
        if (last && atomic_sub_return(last, folio_nr_pages_mapped_ptr(f)) < ENTIRELY_MAPPED)
            unmapped = last;
    }
    // The mapping word stays: a folio leaves its anon_vma only when it is freed.
    if (unmapped)
        __mod_node_page_state(folio_pgdat(f), folio_test_anon(f) ? NR_ANON_MAPPED : NR_FILE_MAPPED, -unmapped);
    if (vma->flags & VM_LOCKED)
        munlock_folio(f);
}

void folio_add_anon_rmap_pmd(folio *, page *, vm_area_struct *, unsigned long, unsigned)
{
    panic("folio_add_anon_rmap_pmd: no large mappings");
}
void folio_add_file_rmap_pmd(folio *, page *, vm_area_struct *) { panic("folio_add_file_rmap_pmd: no large mappings"); }
void folio_add_file_rmap_pud(folio *, page *, vm_area_struct *) { panic("folio_add_file_rmap_pud: no large mappings"); }
void folio_remove_rmap_pmd(folio *, page *, vm_area_struct *) { panic("folio_remove_rmap_pmd: no large mappings"); }
void folio_remove_rmap_pud(folio *, page *, vm_area_struct *) { panic("folio_remove_rmap_pud: no large mappings"); }

void folio_move_anon_rmap(folio *f, vm_area_struct *vma)
{
    WARN_ON_ONCE(!folio_test_locked(f));
    BUG_ON(!vma->anon);
    WRITE_ONCE(f->p.mapping, reinterpret_cast<void *>(uintptr_t(vma->anon) | PAGE_MAPPING_ANON));
}

int folio_try_share_anon_rmap_pte(folio *f, page *pg)
{
    if (folio_maybe_dma_pinned(f))
        return -EBUSY;
    clear_anon_exclusive(pg);
    return 0;
}

// ---- Addresses ----------------------------------------------------------------------------

unsigned long vma_address(const vm_area_struct *vma, unsigned long pgoff, unsigned long nr_pages)
{
    if (pgoff >= vma->pgoff) {
        unsigned long address = vma->start + ((pgoff - vma->pgoff) << PAGE_SHIFT);
        // Beyond the area, or wrapped past the top of the address space.
        if (address < vma->start || address >= vma->end)
            return (unsigned long)-EFAULT;
        return address;
    }
    if (pgoff + nr_pages - 1 >= vma->pgoff)
        return vma->start;
    return (unsigned long)-EFAULT;
}

unsigned long vma_address_end(const struct page_vma_mapped_walk *pvmw)
{
    const vm_area_struct *vma = pvmw->vma;
    if (pvmw->nr_pages == 1)
        return pvmw->address + PAGE_SIZE;
    unsigned long pgoff = pvmw->pgoff + pvmw->nr_pages;
    unsigned long address = vma->start + ((pgoff - vma->pgoff) << PAGE_SHIFT);
    if (address < vma->start || address > vma->end)
        address = vma->end;
    return address;
}

unsigned long page_address_in_vma(folio *f, page *pg, const vm_area_struct *vma)
{
    if (folio_test_anon(f)) {
        auto *av = static_cast<anon_vma *>(folio_anon_vma(f));
        if (!vma->anon || !av || vma->anon->root != av->root)
            return (unsigned long)-EFAULT;
    } else if (!vma->file || vma->file->f_mapping != f->p.mapping) {
        return (unsigned long)-EFAULT;
    }
    unsigned long pgoff = f->p.index + (pg - &f->p);
    return vma_address(vma, pgoff, 1);
}

u32 *mm_find_pmd(mm_struct *mm, unsigned long address) { return pgd_offset(mm, address); }

// ---- The walk over every mapping ----------------------------------------------------------

// One mapping of the walk (skipped when the control says so); false: the walk stops.
static bool rmap_walk_visit(folio *f, vm_area_struct *vma, unsigned long pgoff, unsigned long nr,
                            rmap_walk_control *rwc)
{
    cond_resched();
    if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
        return true;
    if (!rwc->rmap_one(f, vma, vma_address(vma, pgoff, nr), rwc->arg))
        return false;
    return !(rwc->done && rwc->done(f));
}

static anon_vma *rmap_walk_anon_lock(folio *f, rmap_walk_control *rwc)
{
    if (rwc->anon_lock)
        return rwc->anon_lock(f, rwc);
    auto *av = static_cast<anon_vma *>(folio_anon_vma(f));
    if (!av)
        return nullptr;
    if (anon_vma_trylock_read(av))
        return av;
    if (rwc->try_lock) {
        rwc->contended = true;
        return nullptr;
    }
    anon_vma_lock_read(av);
    return av;
}

static void rmap_walk_anon(folio *f, rmap_walk_control *rwc, bool locked)
{
    anon_vma *av;
    if (locked) {
        av = static_cast<anon_vma *>(folio_anon_vma(f));
        BUG_ON(!av);
    } else {
        av = rmap_walk_anon_lock(f, rwc);
    }
    if (!av)
        return;
    unsigned long nr = folio_nr_pages(f);
    unsigned long first = f->p.index, last = first + nr - 1;
    for (anon_vma_chain *avc = anon_vma_interval_tree_iter_first(&av->rb_root, first, last); avc;
         avc = anon_vma_interval_tree_iter_next(avc, first, last)) {
        if (!rmap_walk_visit(f, avc->vma, first, nr, rwc))
            break;
    }
    if (!locked)
        anon_vma_unlock_read(av);
}

void __rmap_walk_file(folio *f, address_space *mapping, unsigned long pgoff_start, unsigned long nr_pages,
                      rmap_walk_control *rwc, bool locked)
{
    if (!mapping)
        return;
    if (!locked && !i_mmap_trylock_read(mapping)) {
        if (rwc->try_lock) {
            rwc->contended = true;
            return;
        }
        i_mmap_lock_read(mapping);
    }
    unsigned long last = pgoff_start + nr_pages - 1;
    vm_area_struct *vma;
    vma_interval_tree_foreach(vma, &mapping->i_mmap, pgoff_start, last)
    {
        if (!rmap_walk_visit(f, vma, pgoff_start, nr_pages, rwc))
            break;
    }
    if (!locked)
        i_mmap_unlock_read(mapping);
}

static void rmap_walk_file(folio *f, rmap_walk_control *rwc, bool locked)
{
    auto *mapping = static_cast<address_space *>(f->p.mapping);
    if (!mapping)
        return;
    __rmap_walk_file(f, mapping, f->p.index, folio_nr_pages(f), rwc, locked);
}

void rmap_walk(folio *f, rmap_walk_control *rwc)
{
    if (folio_test_anon(f))
        rmap_walk_anon(f, rwc, false);
    else
        rmap_walk_file(f, rwc, false);
}

void rmap_walk_locked(folio *f, rmap_walk_control *rwc)
{
    if (folio_test_anon(f))
        rmap_walk_anon(f, rwc, true);
    else
        rmap_walk_file(f, rwc, true);
}

// ---- The walk over one area's entries -----------------------------------------------------

void page_vma_mapped_walk_done(struct page_vma_mapped_walk *pvmw)
{
    if (pvmw->pte)
        pte_unmap(pvmw->pte);
    if (pvmw->ptl)
        spin_unlock(pvmw->ptl);
    pvmw->pte = nullptr;
    pvmw->ptl = nullptr;
}

void page_vma_mapped_walk_restart(struct page_vma_mapped_walk *pvmw)
{
    BUG_ON(!pvmw->ptl);
    if (pvmw->pte)
        pte_unmap(pvmw->pte);
    spin_unlock(pvmw->ptl);
    pvmw->ptl = nullptr;
    pvmw->pmd = nullptr;
    pvmw->pte = nullptr;
}

static bool not_found(struct page_vma_mapped_walk *pvmw)
{
    page_vma_mapped_walk_done(pvmw);
    return false;
}

// Maps the entry of the current address; true with it locked and worth checking.  False with
// pte set: go on to the next entry; false without: the table went away.
static bool map_pte(struct page_vma_mapped_walk *pvmw, u32 *pmdvalp)
{
    mm_struct *mm = pvmw->vma->mm;
    if (pvmw->flags & PVMW_SYNC) {
        pvmw->pte = pte_offset_map_lock(mm, pvmw->pmd, pvmw->address, &pvmw->ptl);
        return pvmw->pte;
    }
    while (true) {
        spinlock_t *ptl;
        pvmw->pte = pte_offset_map_rw_nolock(mm, pvmw->pmd, pvmw->address, pmdvalp, &ptl);
        if (!pvmw->pte)
            return false;
        u32 ptent = READ_ONCE(*pvmw->pte);
        if (pte_none(ptent))
            return false;
        if (pvmw->flags & PVMW_MIGRATION) {
            if (pte_present(ptent))
                return false;
        } else if (!pte_present(ptent)) {
            return false;
        }
        spin_lock(ptl);
        if (likely(READ_ONCE(*pvmw->pmd) == *pmdvalp)) {
            pvmw->ptl = ptl;
            return true;
        }
        spin_unlock(ptl);
        pte_unmap(pvmw->pte);
        pvmw->pte = nullptr;
    }
}

// The locked entry maps a page of the folio (a migration entry of it in migration mode).
static bool check_pte(const struct page_vma_mapped_walk *pvmw)
{
    u32 ptent = *pvmw->pte;
    unsigned long pfn;
    if (pvmw->flags & PVMW_MIGRATION) {
        softleaf_t entry = softleaf_from_pte(ptent);
        if (!softleaf_is_migration(entry))
            return false;
        pfn = softleaf_to_pfn(entry);
    } else {
        if (!pte_present(ptent))
            return false;
        pfn = pte_pfn(ptent);
    }
    return pfn >= pvmw->pfn && pfn - pvmw->pfn < pvmw->nr_pages;
}

bool page_vma_mapped_walk(struct page_vma_mapped_walk *pvmw)
{
    vm_area_struct *vma = pvmw->vma;
    mm_struct *mm = vma->mm;
    u32 pmde = 0;
    // A directory entry without an entry would be a large mapping: none exist here.
    if (pvmw->pmd && !pvmw->pte)
        return not_found(pvmw);
    unsigned long end = vma_address_end(pvmw);
    if (pvmw->pte)
        goto next_pte;
restart:
    while (pvmw->address < end) {
        pvmw->pmd = mm_find_pmd(mm, pvmw->address);
        if (READ_ONCE(*pvmw->pmd) <= ~PAGE_MASK) {
            // No table: on to the next directory entry.
            pvmw->address = (pvmw->address + PGDIR_SIZE) & PGDIR_MASK;
            if (!pvmw->address) {
                pvmw->address = ~0ul;
                break;
            }
            continue;
        }
        if (!map_pte(pvmw, &pmde)) {
            if (!pvmw->pte)
                continue;
            goto next_pte;
        }
    this_pte:
        if (check_pte(pvmw))
            return true;
    next_pte:
        do {
            pvmw->address += PAGE_SIZE;
            if (pvmw->address >= end)
                return not_found(pvmw);
            if ((pvmw->address & (PGDIR_SIZE - 1)) == 0) {
                // Into the next table.
                if (pvmw->ptl) {
                    spin_unlock(pvmw->ptl);
                    pvmw->ptl = nullptr;
                }
                pte_unmap(pvmw->pte);
                pvmw->pte = nullptr;
                pvmw->flags |= PVMW_PGTABLE_CROSSED;
                goto restart;
            }
            pvmw->pte++;
        } while (pte_none(*pvmw->pte));
        if (!pvmw->ptl) {
            spinlock_t *ptl = pte_lockptr(mm, pvmw->pmd);
            spin_lock(ptl);
            if (unlikely(READ_ONCE(*pvmw->pmd) != pmde)) {
                spin_unlock(ptl);
                pte_unmap(pvmw->pte);
                pvmw->pte = nullptr;
                goto restart;
            }
            pvmw->ptl = ptl;
        }
        goto this_pte;
    }
    return not_found(pvmw);
}

// ---- Acting on every mapping --------------------------------------------------------------
//
// The referenced test of reclaim, write-protecting and cleaning the shared mappings of a file
// folio before write-back, removing every mapping of a folio, and replacing each by a
// migration entry.  Every entry change happens under the page-table lock the mapped-entry walk
// holds, and a cleared entry leaves the TLB and hash table before its replacement is written.

static unsigned long folio_first_pfn(const folio *f) { return page_to_pfn(&f->p); }

static void pvmw_init(struct page_vma_mapped_walk *pvmw, folio *f, vm_area_struct *vma, unsigned long address,
                      unsigned flags)
{
    *pvmw = {};
    pvmw->pfn = folio_first_pfn(f);
    pvmw->nr_pages = folio_nr_pages(f);
    pvmw->pgoff = f->p.index;
    pvmw->vma = vma;
    pvmw->address = address;
    pvmw->flags = flags;
}

// The entries a batch at the walk's position may span: to the area's end, the end of the
// page-table page and the folio's last page.
static unsigned batch_limit(const struct page_vma_mapped_walk *pvmw, folio *f, unsigned long pfn)
{
    unsigned long addr = pvmw->address;
    unsigned long table_end = (addr & PGDIR_MASK) + PGDIR_SIZE;
    unsigned long end = pvmw->vma->end;
    if (table_end && table_end < end)
        end = table_end;
    unsigned long room = (end - addr) >> PAGE_SHIFT;
    unsigned long left = folio_first_pfn(f) + folio_nr_pages(f) - pfn;
    return unsigned(min(room, left));
}

// Moves the walk over the rest of a batch of nr entries it stands on.
static void pvmw_skip(struct page_vma_mapped_walk *pvmw, unsigned nr)
{
    if (nr > 1) {
        pvmw->pte += nr - 1;
        pvmw->address += (nr - 1) * PAGE_SIZE;
    }
}

// The folio may be mapped by more than one entry.
static bool folio_maybe_mapped_shared(const folio *f) { return folio_test_large(f) || folio_mapcount(f) > 1; }

struct folio_referenced_arg {
    int mapcount;   // mappings not yet visited
    int referenced; // areas that referenced the folio, or -1
    unsigned long vm_flags;
};

static bool folio_referenced_one(folio *f, vm_area_struct *vma, unsigned long address, void *arg)
{
    auto *pra = static_cast<folio_referenced_arg *>(arg);
    struct page_vma_mapped_walk pvmw;
    pvmw_init(&pvmw, f, vma, address, 0);
    unsigned long nr_pages = folio_nr_pages(f), ptes = 0;
    bool referenced = false;
    while (page_vma_mapped_walk(&pvmw)) {
        if (vma->flags & VM_LOCKED) {
            ptes++;
            pra->mapcount--;
            if (ptes != nr_pages)
                continue;
            // The whole folio is mapped in a locked area: it belongs on the unevictable list.
            if (!(pvmw.flags & PVMW_PGTABLE_CROSSED))
                mlock_vma_folio(f, vma);
            page_vma_mapped_walk_done(&pvmw);
            pra->vm_flags |= VM_LOCKED;
            return false;
        }
        // Swapping out a page of an address space about to go is wasted work.
        if ((!atomic_read(&vma->mm->mm_users) || (vma->mm->flags & MMF_UNSTABLE)) && folio_test_anon(f) &&
            folio_test_swapbacked(f) && !folio_maybe_mapped_shared(f)) {
            pra->referenced = -1;
            page_vma_mapped_walk_done(&pvmw);
            return false;
        }
        unsigned long pfn = pte_pfn(*pvmw.pte);
        unsigned nr = 1;
        if (nr_pages > 1)
            nr = folio_pte_batch(f, pvmw.pte, *pvmw.pte, batch_limit(&pvmw, f, pfn));
        for (unsigned i = 0; i < nr; i++)
            if (ptep_clear_flush_young(vma, pvmw.address + i * PAGE_SIZE, pvmw.pte + i))
                referenced = true;
        if (mmu_notifier_clear_flush_young(vma->mm, pvmw.address, pvmw.address + nr * PAGE_SIZE))
            referenced = true;
        pra->mapcount -= int(nr);
        ptes += nr;
        pvmw_skip(&pvmw, nr);
        if (ptes == nr_pages) {
            page_vma_mapped_walk_done(&pvmw);
            break;
        }
    }
    if (referenced) {
        pra->referenced++;
        pra->vm_flags |= vma->flags & ~VM_LOCKED;
    }
    return pra->mapcount != 0;
}

// Sequential and random readers say their pages are not worth keeping for recency, and so
// does a file opened with the no-reuse mode.
static bool invalid_folio_referenced_vma(vm_area_struct *vma, void *)
{
    if (vma->flags & (VM_SEQ_READ | VM_RAND_READ))
        return true;
    return vma->file && (vma->file->f_mode & FMODE_NOREUSE);
}

int folio_referenced(folio *f, int is_locked, void *, unsigned long *vm_flags)
{
    *vm_flags = 0;
    folio_referenced_arg pra = {folio_mapcount(f), 0, 0};
    // No page cache and no anon_vma: nothing maps it through the reverse map.
    if (!pra.mapcount || uintptr_t(READ_ONCE(f->p.mapping)) < 4)
        return 0;
    bool we_locked = false;
    if (!is_locked) {
        if (!folio_trylock(f))
            return 1;
        we_locked = true;
    }
    rmap_walk_control rwc = {};
    rwc.arg = &pra;
    rwc.try_lock = true;
    rwc.rmap_one = folio_referenced_one;
    rwc.anon_lock = folio_lock_anon_vma_read;
    rwc.invalid_vma = invalid_folio_referenced_vma;
    rmap_walk(f, &rwc);
    *vm_flags = pra.vm_flags;
    if (we_locked)
        folio_unlock(f);
    return rwc.contended ? -1 : pra.referenced;
}

// The common cleaning step: every present entry of the walk that is dirty or writable is
// cleared, flushed and written back read-only and clean.  The entries changed.
static int page_vma_mkclean_one(struct page_vma_mapped_walk *pvmw)
{
    vm_area_struct *vma = pvmw->vma;
    int cleaned = 0;
    mmu_notifier_range range;
    mmu_notifier_range_init(&range, MMU_NOTIFY_PROTECTION_PAGE, 0, vma->mm, pvmw->address, vma_address_end(pvmw));
    mmu_notifier_invalidate_range_start(&range);
    while (page_vma_mapped_walk(pvmw)) {
        u32 entry = *pvmw->pte;
        if (!pte_present(entry) || !(pte_dirty(entry) || pte_write(entry)))
            continue;
        entry = ptep_clear_flush(vma, pvmw->address, pvmw->pte);
        set_pte_at(vma->mm, pvmw->address, pvmw->pte, pte_mkclean(pte_wrprotect(entry)));
        cleaned++;
    }
    mmu_notifier_invalidate_range_end(&range);
    return cleaned;
}

static bool page_mkclean_one(folio *f, vm_area_struct *vma, unsigned long address, void *arg)
{
    struct page_vma_mapped_walk pvmw;
    pvmw_init(&pvmw, f, vma, address, PVMW_SYNC);
    *static_cast<int *>(arg) += page_vma_mkclean_one(&pvmw);
    return true;
}

static bool invalid_mkclean_vma(vm_area_struct *vma, void *) { return !(vma->flags & VM_SHARED); }

int folio_mkclean(folio *f)
{
    BUG_ON(!folio_test_locked(f));
    if (!folio_mapped(f) || !folio_mapping(f))
        return 0;
    int cleaned = 0;
    rmap_walk_control rwc = {};
    rwc.arg = &cleaned;
    rwc.rmap_one = page_mkclean_one;
    rwc.invalid_vma = invalid_mkclean_vma;
    rmap_walk(f, &rwc);
    return cleaned;
}

int pfn_mkclean_range(unsigned long pfn, unsigned long nr_pages, u32 pgoff, vm_area_struct *vma)
{
    if (!(vma->flags & VM_SHARED))
        return 0;
    struct page_vma_mapped_walk pvmw = {};
    pvmw.pfn = pfn;
    pvmw.nr_pages = nr_pages;
    pvmw.pgoff = pgoff;
    pvmw.vma = vma;
    pvmw.flags = PVMW_SYNC;
    pvmw.address = vma_address(vma, pgoff, nr_pages);
    if (IS_ERR_VALUE(pvmw.address))
        return 0;
    return page_vma_mkclean_one(&pvmw);
}

struct wrprotect_file_state {
    int cleaned;
    pgoff_t pgoff;
    unsigned long pfn;
    unsigned long nr_pages;
};

static bool mapping_wrprotect_range_one(folio *, vm_area_struct *vma, unsigned long, void *arg)
{
    auto *state = static_cast<wrprotect_file_state *>(arg);
    state->cleaned += pfn_mkclean_range(state->pfn, state->nr_pages, state->pgoff, vma);
    return true;
}

int mapping_wrprotect_range(address_space *mapping, u32 pgoff, unsigned long pfn, unsigned long nr_pages)
{
    if (!mapping)
        return 0;
    wrprotect_file_state state = {0, pgoff, pfn, nr_pages};
    rmap_walk_control rwc = {};
    rwc.arg = &state;
    rwc.rmap_one = mapping_wrprotect_range_one;
    rwc.invalid_vma = invalid_mkclean_vma;
    __rmap_walk_file(nullptr, mapping, pgoff, nr_pages, &rwc, false);
    return state.cleaned;
}

int folio_not_mapped(folio *f) { return !folio_mapped(f); }

// The swap entry of a page of a swap-cache folio.
static softleaf_t page_swap_entry(folio *f, page *pg)
{
    softleaf_t entry = {u32(f->p.private_)};
    entry.val += u32(pg - &f->p);
    return entry;
}

static bool try_to_unmap_one(folio *f, vm_area_struct *vma, unsigned long address, void *arg)
{
    mm_struct *mm = vma->mm;
    unsigned flags = unsigned(uintptr_t(arg));
    struct page_vma_mapped_walk pvmw;
    pvmw_init(&pvmw, f, vma, address, (flags & TTU_SYNC) ? PVMW_SYNC : 0);
    bool ret = true;
    unsigned long ptes = 0;
    mmu_notifier_range range;
    mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, address, vma_address_end(&pvmw));
    mmu_notifier_invalidate_range_start(&range);
    while (page_vma_mapped_walk(&pvmw)) {
        if ((vma->flags & VM_LOCKED) && !(flags & TTU_IGNORE_MLOCK)) {
            // A locked area keeps its pages; the folio goes to the unevictable list instead.
            ret = false;
            if (++ptes != folio_nr_pages(f))
                continue;
            if (!(pvmw.flags & PVMW_PGTABLE_CROSSED))
                mlock_vma_folio(f, vma);
            goto walk_abort;
        }
        {
            u32 pteval = *pvmw.pte;
            unsigned long pfn = pte_pfn(pteval);
            page *subpage = folio_page(f, pfn - folio_first_pfn(f));
            address = pvmw.address;
            bool anon = folio_test_anon(f);
            bool anon_exclusive = anon && PageAnonExclusive(subpage);
            // An anonymous folio is swap-backed exactly when it is in the swap cache here;
            // anything else is a caller's fault, and the entries stay as they are.
            if (anon && folio_test_swapbacked(f) != folio_test_swapcache(f)) {
                WARN_ON_ONCE(1);
                goto walk_abort;
            }
            unsigned nr_pages = 1;
            if (pte_present(pteval)) {
                if (folio_test_large(f) && !(anon && folio_test_swapbacked(f)) && !(flags & TTU_HWPOISON))
                    nr_pages = folio_pte_batch(f, pvmw.pte, pteval, batch_limit(&pvmw, f, pfn));
                pteval = get_and_clear_full_ptes(pvmw.pte, nr_pages);
                hash__flush_range(mm, address, address + nr_pages * PAGE_SIZE);
                if (pte_dirty(pteval))
                    folio_mark_dirty(f);
            } else {
                ptep_get_and_clear(mm, address, pvmw.pte);
            }
            update_hiwater_rss(mm);
            if (anon) {
                if (!folio_test_swapbacked(f)) {
                    // Lazily freed: the count is read before the dirty flag, so a write
                    // through a pinned reference is never lost.
                    int ref_count = folio_ref_count(f);
                    int map_count = folio_mapcount(f);
                    smp_mb();
                    if (folio_test_dirty(f) && !(vma->flags & VM_DROPPABLE)) {
                        // Written again since it was freed: it keeps its data.
                        set_ptes(mm, address, pvmw.pte, pteval, nr_pages);
                        folio_set_swapbacked(f);
                        goto walk_abort;
                    }
                    if (ref_count != 1 + map_count) {
                        set_ptes(mm, address, pvmw.pte, pteval, nr_pages);
                        goto walk_abort;
                    }
                    add_mm_counter(mm, MM_ANONPAGES, -long(nr_pages));
                    goto discard;
                }
                softleaf_t entry = page_swap_entry(f, subpage);
                if (folio_dup_swap(f, subpage) < 0) {
                    set_pte_at(mm, address, pvmw.pte, pteval);
                    goto walk_abort;
                }
                if (anon_exclusive && folio_try_share_anon_rmap_pte(f, subpage)) {
                    folio_put_swap(f, subpage);
                    set_pte_at(mm, address, pvmw.pte, pteval);
                    goto walk_abort;
                }
                if (list_empty(&mm->mmlist)) {
                    spin_lock(&mmlist_lock);
                    if (list_empty(&mm->mmlist))
                        list_add(&mm->mmlist, &init_mm.mmlist);
                    spin_unlock(&mmlist_lock);
                }
                dec_mm_counter(mm, MM_ANONPAGES);
                inc_mm_counter(mm, MM_SWAPENTS);
                set_pte_at(mm, address, pvmw.pte, softleaf_to_pte(entry, anon_exclusive));
            } else {
                add_mm_counter(mm, mm_counter_file(f), -long(nr_pages));
            }
        discard:
            folio_remove_rmap_ptes(f, subpage, int(nr_pages), vma);
            if (vma->flags & VM_LOCKED)
                mlock_drain_local();
            folio_put_refs(f, int(nr_pages));
            if (nr_pages == folio_nr_pages(f)) {
                page_vma_mapped_walk_done(&pvmw);
                break;
            }
            pvmw_skip(&pvmw, nr_pages);
            continue;
        }
    walk_abort:
        ret = false;
        page_vma_mapped_walk_done(&pvmw);
        break;
    }
    mmu_notifier_invalidate_range_end(&range);
    return ret;
}

// The walk of try_to_unmap and try_to_migrate: each mapping until none is left, the flags as
// the step's argument, the locked form when the caller holds the rmap lock.
static void walk_until_unmapped(folio *f, unsigned flags, bool (*one)(folio *, vm_area_struct *, unsigned long, void *),
                                bool (*invalid_vma)(vm_area_struct *, void *))
{
    rmap_walk_control rwc = {};
    rwc.arg = reinterpret_cast<void *>(uintptr_t(flags));
    rwc.rmap_one = one;
    rwc.done = folio_not_mapped;
    rwc.anon_lock = folio_lock_anon_vma_read;
    rwc.invalid_vma = invalid_vma;
    if (flags & TTU_RMAP_LOCKED)
        rmap_walk_locked(f, &rwc);
    else
        rmap_walk(f, &rwc);
}

void try_to_unmap(folio *f, unsigned flags) { walk_until_unmapped(f, flags, try_to_unmap_one, nullptr); }

static bool try_to_migrate_one(folio *f, vm_area_struct *vma, unsigned long address, void *arg)
{
    mm_struct *mm = vma->mm;
    unsigned flags = unsigned(uintptr_t(arg));
    struct page_vma_mapped_walk pvmw;
    pvmw_init(&pvmw, f, vma, address, (flags & TTU_SYNC) ? PVMW_SYNC : 0);
    bool ret = true;
    mmu_notifier_range range;
    mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, address, vma_address_end(&pvmw));
    mmu_notifier_invalidate_range_start(&range);
    while (page_vma_mapped_walk(&pvmw)) {
        u32 pteval = *pvmw.pte;
        unsigned long pfn = pte_pfn(pteval);
        page *subpage = folio_page(f, pfn - folio_first_pfn(f));
        address = pvmw.address;
        bool anon_exclusive = folio_test_anon(f) && PageAnonExclusive(subpage);
        bool writable = false;
        if (pte_present(pteval)) {
            pteval = ptep_clear_flush(vma, address, pvmw.pte);
            if (pte_dirty(pteval))
                folio_mark_dirty(f);
            writable = pte_write(pteval);
        } else {
            ptep_get_and_clear(mm, address, pvmw.pte);
        }
        update_hiwater_rss(mm);
        if (anon_exclusive && folio_try_share_anon_rmap_pte(f, subpage)) {
            // Pinned: it cannot be made shared, so it stays mapped.
            set_pte_at(mm, address, pvmw.pte, pteval);
            ret = false;
            page_vma_mapped_walk_done(&pvmw);
            break;
        }
        unsigned type = writable ? SWP_MIGRATION_WRITE
                                 : anon_exclusive ? SWP_MIGRATION_READ_EXCLUSIVE : SWP_MIGRATION_READ;
        u32 offset = u32(pfn);
        if (migration_entry_supports_ad() && pte_present(pteval)) {
            if (pte_young(pteval))
                offset |= SWP_MIG_YOUNG;
            if (pte_dirty(pteval))
                offset |= SWP_MIG_DIRTY;
        }
        set_pte_at(mm, address, pvmw.pte, softleaf_to_pte(softleaf_mk(type, offset), false));
        folio_remove_rmap_ptes(f, subpage, 1, vma);
        if (vma->flags & VM_LOCKED)
            mlock_drain_local();
        folio_put(f);
    }
    mmu_notifier_invalidate_range_end(&range);
    return ret;
}

// A stack that exec is still setting up: its pages have no migration entries to wait on.
static bool invalid_migration_vma(vm_area_struct *vma, void *)
{
    constexpr unsigned long exec_stack = VM_GROWSDOWN | VM_SEQ_READ | VM_RAND_READ;
    return (vma->flags & exec_stack) == exec_stack;
}

void try_to_migrate(folio *f, unsigned flags)
{
    if (flags & ~(TTU_RMAP_LOCKED | TTU_BATCH_FLUSH | TTU_SYNC | TTU_SPLIT_HUGE_PMD))
        panic("try_to_migrate: flags %#x", flags);
    walk_until_unmapped(f, flags, try_to_migrate_one, folio_test_anon(f) ? invalid_migration_vma : nullptr);
}

} // namespace vorel

// The reverse map (mm/rmap.cpp): from a folio to the page-table entries that map it.  An
// anon_vma collects the areas whose anonymous pages may point at it (a family shares its
// root's lock), and an anon_vma_chain links one area with one anon_vma of its family, sitting
// both on the area's chain list and in the anon_vma's interval tree keyed by the area's page
// range (mm/interval_tree.cpp).  File folios are found through their mapping's i_mmap tree.
// Also here: the per-folio map counts kept as entries are added and removed, the walk over
// every mapping of a folio and the walk over the entries of one area that map it.
#pragma once

#include <vorel/atomic.h>
#include <vorel/mm_types.h>
#include <vorel/page-flags.h>
#include <vorel/list.h>
#include <vorel/rbtree.h>
#include <vorel/rwsem.h>
#include <vorel/types.h>

namespace vorel {

struct folio;
struct page;
struct vm_area_struct;
struct mm_struct;
struct address_space;
struct spinlock;

struct anon_vma {
    anon_vma *root;         // the family's root (itself for a root)
    struct rwsem rwsem;     // in the root only: guards the trees of every member
    atomic_t refcount;      // 1 at creation; each member holds one more on its root
    unsigned num_children;  // anon_vmas forked from this one (a root counts itself)
    unsigned num_active_vmas; // areas whose own anon_vma this is
    anon_vma *parent;       // the one this was forked from (itself for a root)
    rbtree_root_cached rb_root; // the chain records, by page range; bit 0 of the root word
                                // marks a root locked by mm_take_all_locks
};

struct anon_vma_chain {
    vm_area_struct *vma;
    struct anon_vma *anon_vma;
    list_head same_vma; // on the area's anon_chain, newest first
    rbtree_node rb;
    unsigned long rb_subtree_last;
};

// The chain records' interval tree; the caller holds the root anon_vma's lock (for writing to
// change it).  The key is the chain's area's [pgoff, last page index].
void anon_vma_interval_tree_insert(anon_vma_chain *node, rbtree_root_cached *root);
void anon_vma_interval_tree_remove(anon_vma_chain *node, rbtree_root_cached *root);
// The first record (lowest start) whose interval meets [first, last], then the next after node.
anon_vma_chain *anon_vma_interval_tree_iter_first(rbtree_root_cached *root, unsigned long first,
                                                  unsigned long last);
anon_vma_chain *anon_vma_interval_tree_iter_next(anon_vma_chain *node, unsigned long first, unsigned long last);
// The augmentation callbacks the tree runs with.
void __anon_vma_interval_tree_augment_propagate(rbtree_node *rb, rbtree_node *stop);
void __anon_vma_interval_tree_augment_copy(rbtree_node *old, rbtree_node *fresh);
void __anon_vma_interval_tree_augment_rotate(rbtree_node *old, rbtree_node *fresh);

// ---- Life of the records ------------------------------------------------------------------

// The caches "anon_vma" (type-stable under RCU) and "anon_vma_chain"; panics without them.
void anon_vma_init();

// Gives the area an anon_vma before its first anonymous page (a neighbour's when one can be
// shared); 0 or -ENOMEM.
int __anon_vma_prepare(vm_area_struct *vma);
inline int anon_vma_prepare(vm_area_struct *vma) { return vma->anon ? 0 : __anon_vma_prepare(vma); }

// The operations anon_vma_clone serves; fork reuses an anon_vma nobody else uses.
enum vma_operation : unsigned { VMA_OP_SPLIT = 0, VMA_OP_MERGE_UNFAULTED = 1, VMA_OP_REMAP = 2, VMA_OP_FORK = 3 };
// Links dst into every anon_vma of src's family; 0 or -ENOMEM (dst then has none).
int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src, vma_operation operation);
// A fork child's area: the parent's family plus an anon_vma of its own (or a reused one).
int anon_vma_fork(vm_area_struct *vma, vm_area_struct *pvma);
// Removes the area from its anon_vmas, freeing those that became empty (the root last).
void unlink_anon_vmas(vm_area_struct *vma);

void __put_anon_vma(anon_vma *av);
inline void get_anon_vma(anon_vma *av) { atomic_inc(&av->refcount); }
inline void put_anon_vma(anon_vma *av)
{
    if (atomic_dec_and_test(&av->refcount))
        __put_anon_vma(av);
}

inline void anon_vma_lock_write(anon_vma *av) { down_write(&av->root->rwsem); }
inline void anon_vma_unlock_write(anon_vma *av) { up_write(&av->root->rwsem); }
inline void anon_vma_lock_read(anon_vma *av) { down_read(&av->root->rwsem); }
inline bool anon_vma_trylock_read(anon_vma *av) { return down_read_trylock(&av->root->rwsem) != 0; }
inline void anon_vma_unlock_read(anon_vma *av) { up_read(&av->root->rwsem); }

// The folio's anon_vma with a reference, or null (not anonymous, not mapped).
anon_vma *folio_get_anon_vma(folio *f);
struct rmap_walk_control;
// The folio's anon_vma with its root lock held for reading, or null; a try-lock control that
// meets a held lock gets null with contended set.
anon_vma *folio_lock_anon_vma_read(folio *f, rmap_walk_control *rwc);

// ---- Map counts ---------------------------------------------------------------------------

// Flags of the anonymous add forms.
constexpr unsigned RMAP_NONE = 0, RMAP_EXCLUSIVE = 0x1;
// The mapped-page count's bias of a folio mapped as a whole (never in this build).
constexpr int ENTIRELY_MAPPED = 0x800000;

// The adds and removals of nr consecutive pages of one folio mapped by consecutive entries
// (page-table lock held).
void folio_add_new_anon_rmap(folio *f, vm_area_struct *vma, unsigned long address, unsigned flags);
void folio_add_anon_rmap_ptes(folio *f, page *pg, int nr, vm_area_struct *vma, unsigned long address,
                              unsigned flags);
inline void folio_add_anon_rmap_pte(folio *f, page *pg, vm_area_struct *vma, unsigned long address, unsigned flags)
{
    folio_add_anon_rmap_ptes(f, pg, 1, vma, address, flags);
}
void folio_add_file_rmap_ptes(folio *f, page *pg, int nr, vm_area_struct *vma);
inline void folio_add_file_rmap_pte(folio *f, page *pg, vm_area_struct *vma) { folio_add_file_rmap_ptes(f, pg, 1, vma); }
void folio_remove_rmap_ptes(folio *f, page *pg, int nr, vm_area_struct *vma);
inline void folio_remove_rmap_pte(folio *f, page *pg, vm_area_struct *vma) { folio_remove_rmap_ptes(f, pg, 1, vma); }
// The middle-level forms: no such mappings exist here, and a call is a fatal error.
[[noreturn]] void folio_add_anon_rmap_pmd(folio *f, page *pg, vm_area_struct *vma, unsigned long address, unsigned flags);
[[noreturn]] void folio_add_file_rmap_pmd(folio *f, page *pg, vm_area_struct *vma);
[[noreturn]] void folio_add_file_rmap_pud(folio *f, page *pg, vm_area_struct *vma);
[[noreturn]] void folio_remove_rmap_pmd(folio *f, page *pg, vm_area_struct *vma);
[[noreturn]] void folio_remove_rmap_pud(folio *f, page *pg, vm_area_struct *vma);
// Points the folio at the area's own anon_vma.
void folio_move_anon_rmap(folio *f, vm_area_struct *vma);
// The anonymous-exclusive mark: the page is mapped by one address space only, which may write
// it in place.
inline bool PageAnonExclusive(const page *pg) { return pg->flags & (1ul << PG_owner_2); }
inline void ClearPageAnonExclusive(page *pg) { pg->flags &= ~(1ul << PG_owner_2); }
// Clears the anonymous-exclusive mark before the page is shared; -EBUSY when it may be pinned.
int folio_try_share_anon_rmap_pte(folio *f, page *pg);

// The per-page map count (0 for a typed page) and the folio-wide values of a large folio: the
// sum of its pages' counts (stored minus one), its mapped pages (with the entirely-mapped bias)
// and its pins.
inline int page_mapcount(const page *pg) { return page_has_type(pg) ? 0 : atomic_read(&pg->_mapcount) + 1; }
inline atomic_t *folio_large_mapcount_ptr(folio *f) { return reinterpret_cast<atomic_t *>(&page_word(&f->p + 1, 2)); }
inline atomic_t *folio_nr_pages_mapped_ptr(folio *f) { return reinterpret_cast<atomic_t *>(&page_word(&f->p + 1, 3)); }
inline atomic_t *folio_pincount_ptr(folio *f) { return reinterpret_cast<atomic_t *>(&page_word(&f->p + 2, 5)); }

// ---- Walks --------------------------------------------------------------------------------

// A walk over every mapping of a folio: rmap_one is called for each (false stops), done after
// each (true stops), anon_lock finds and read-locks the anon_vma, invalid_vma skips an area.
struct rmap_walk_control {
    void *arg;
    bool try_lock;
    bool contended;
    bool (*rmap_one)(folio *f, vm_area_struct *vma, unsigned long address, void *arg);
    int (*done)(folio *f);
    anon_vma *(*anon_lock)(folio *f, rmap_walk_control *rwc);
    bool (*invalid_vma)(vm_area_struct *vma, void *arg);
};
void rmap_walk(folio *f, rmap_walk_control *rwc);
// The same with the folio's rmap lock held by the caller.
void rmap_walk_locked(folio *f, rmap_walk_control *rwc);
// The file walk over the areas mapping [pgoff_start, pgoff_start + nr_pages) of a mapping,
// with or without a folio.
void __rmap_walk_file(folio *f, address_space *mapping, unsigned long pgoff_start, unsigned long nr_pages,
                      rmap_walk_control *rwc, bool locked);

// The walk over the entries of one area that map pages of a folio.
constexpr unsigned PVMW_SYNC = 0x1, PVMW_MIGRATION = 0x2, PVMW_PGTABLE_CROSSED = 0x10000;
struct page_vma_mapped_walk {
    unsigned long pfn;
    unsigned long nr_pages;
    unsigned long pgoff;
    vm_area_struct *vma;
    unsigned long address;
    u32 *pmd;
    u32 *pte;
    struct spinlock *ptl;
    unsigned flags;
};
// True with the next matching entry mapped (pte) and its lock held; false at the end with
// nothing held.
bool page_vma_mapped_walk(struct page_vma_mapped_walk *pvmw);
void page_vma_mapped_walk_done(struct page_vma_mapped_walk *pvmw);
void page_vma_mapped_walk_restart(struct page_vma_mapped_walk *pvmw);

// The address in the area of page index pgoff (of nr pages), the area start when the range
// starts before it but reaches it, or -EFAULT.
unsigned long vma_address(const vm_area_struct *vma, unsigned long pgoff, unsigned long nr_pages);
unsigned long vma_address_end(const struct page_vma_mapped_walk *pvmw);
// The page's address in the area, or -EFAULT when the folio cannot be mapped there.
unsigned long page_address_in_vma(folio *f, page *pg, const vm_area_struct *vma);
// The directory entry of an address.
u32 *mm_find_pmd(mm_struct *mm, unsigned long address);

// ---- Acting on every mapping ----------------------------------------------------------------

// Flags of try_to_unmap and try_to_migrate.
constexpr unsigned TTU_SPLIT_HUGE_PMD = 0x04; // restart once at page level at a large mapping
constexpr unsigned TTU_IGNORE_MLOCK = 0x08;   // unmap from locked areas too
constexpr unsigned TTU_SYNC = 0x10;           // look at every entry under the page-table lock
constexpr unsigned TTU_HWPOISON = 0x20;       // no batching of a large folio's entries
constexpr unsigned TTU_BATCH_FLUSH = 0x40;    // accepted; flushes are not deferred
constexpr unsigned TTU_RMAP_LOCKED = 0x80;    // the caller holds the rmap lock

// The number of areas whose entries had the accessed bit (each is made old), 0 when nothing
// maps the folio, 1 when it is locked by someone else and the caller did not lock it, -1 when
// the rmap lock was contended or the folio's address space is exiting; *vm_flags gets the
// referencing areas' flags (VM_LOCKED when a locked area maps it).  memcg has no effect.
int folio_referenced(folio *f, int is_locked, void *memcg, unsigned long *vm_flags);
// Write-protects and cleans every shared mapping of the locked folio (the count changed); the
// range forms do it for frames mapped in one shared area, or in every shared area of a file.
int folio_mkclean(folio *f);
int pfn_mkclean_range(unsigned long pfn, unsigned long nr_pages, u32 pgoff, vm_area_struct *vma);
int mapping_wrprotect_range(address_space *mapping, u32 pgoff, unsigned long pfn, unsigned long nr_pages);
// Removes every mapping of the locked folio it can (replaces each by a migration entry); the
// caller checks folio_mapped afterwards.
void try_to_unmap(folio *f, unsigned flags);
void try_to_migrate(folio *f, unsigned flags);
// The done callback of those walks: nothing maps the folio any more.
int folio_not_mapped(folio *f);

} // namespace vorel

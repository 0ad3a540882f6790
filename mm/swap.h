// The memory code's own view of the swap cache (mm/swap_state.cpp) and of swap I/O
// (mm/page_io.cpp): what faults, reclaim, tmpfs and swapoff call besides include/vorel/swap.h.
#pragma once

#include <vorel/fs.h>
#include <vorel/mm_types.h>
#include <vorel/swap.h>
#include <vorel/uio.h>

namespace vorel {

struct vm_fault;
struct mempolicy;

// ---- the swap cache -------------------------------------------------------------------------

// The address space swap-cache folios answer to (no folio is indexed in it).
extern address_space swap_space;

// The entry of a swap-cache folio's first slot.
inline softleaf_t folio_swap_entry_of(const folio *f) { return softleaf_t{u32(f->p.private_)}; }
// In the swap cache and named by entry (its page-count bits cleared).
bool folio_matches_swap_entry(const folio *f, softleaf_t entry);

// Whether the slot word of entry is a cached word.
bool swap_cache_has_folio(softleaf_t entry);
// The shadow value of a swapped-out slot (count bits cleared), else null.
void *swap_cache_get_shadow(softleaf_t entry);
// The cluster locked: the slots' words become shadow (or swapped-out) words with their counts.
void __swap_cache_del_folio_shadow(swap_cluster *ci, folio *f, softleaf_t entry, void *shadow);
// The cluster locked: the slots of new (its entry set) change from cached for old to cached
// for new, counts kept.
void __swap_cache_replace_folio(swap_cluster *ci, folio *old_folio, folio *new_folio);

// The folio of entry: a new locked one (*allocated true) or the cached one (not locked), or
// null.  The caller holds a device reference.
folio *swap_cache_alloc_folio(softleaf_t entry, gfp_t gfp, mempolicy *mpol, pgoff_t ilx, bool *allocated);
// Adds the caller's folio for entry and starts its read: the folio in the cache afterwards
// (this one locked until read, another one with a reference, or null).
folio *swapin_folio(softleaf_t entry, folio *f);
folio *read_swap_cache_async_policy(softleaf_t entry, gfp_t gfp, mempolicy *mpol, pgoff_t ilx, swap_iocb **plug);
// The folio of a faulting entry with its neighbours read (by disk position or by address).
folio *swapin_readahead(softleaf_t entry, gfp_t gfp, vm_fault *vmf);
folio *swap_cluster_readahead(softleaf_t entry, gfp_t gfp, mempolicy *mpol, pgoff_t ilx);
// A swap-cache hit at fault time (vma null for tmpfs).
void swap_update_readahead(folio *f, vm_area_struct *vma, unsigned long address);
// Whether faults read around by address.
bool swap_use_vma_readahead();
extern bool vma_ra_enabled;
// Cluster readahead's state, for the tests.
struct swap_ra_state {
    atomic_t hits;
    unsigned long prev_offset;
    unsigned int prev_win;
};
extern swap_ra_state swapin_ra_state;
// The window rule shared by both kinds of readahead.
unsigned int __swapin_nr_pages(unsigned long prev_offset, unsigned long offset, int hits, int max_pages,
                               int prev_win);

void free_swap_cache(folio *f);
void free_folio_and_swap_cache(folio *f);

int swap_init();

// ---- swap I/O -------------------------------------------------------------------------------

constexpr unsigned SWAP_IO_BATCH_SEGMENTS = 32;

// One request of file-system swap I/O.
struct swap_iocb {
    kiocb iocb;
    biovec segments[SWAP_IO_BATCH_SEGMENTS];
    int segment_count;
    int byte_count;
};

// Always 0: the folio is unlocked on return (under writeback when a write was started).
int swap_writeout(folio *f, swap_iocb **plug);
void __swap_writepage(folio *f, swap_iocb **plug);
void swap_read_folio(folio *f, swap_iocb **plug);
void __swap_read_unplug(swap_iocb *sio);
inline void swap_read_unplug(swap_iocb *sio)
{
    if (sio)
        __swap_read_unplug(sio);
}
void swap_write_unplug(swap_iocb *sio);
int sio_pool_init();
void sio_read_complete(kiocb *iocb, long ret);
void sio_write_complete(kiocb *iocb, long ret);

// ---- tmpfs ----------------------------------------------------------------------------------

// Brings back every tmpfs page of area type: 0 or a negative error (mm/shmem_swap.cpp).
int shmem_unuse(unsigned int type);

} // namespace vorel

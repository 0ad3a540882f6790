// The swap services the unmapping code calls: releasing the slots that page-table entries
// name directly (mm/swapfile.cpp), and dropping the references of gathered pages together with
// the swap-cache copies that become unneeded (mm/swap_state.cpp).
#pragma once

#include <vorel/gfp.h>
#include <vorel/softleaf.h>
#include <vorel/types.h>

namespace vorel {

struct encoded_page;
struct folio;
struct page;
struct spinlock;
struct swap_info_struct;

// Guards the list of address spaces that hold swap entries (from init_mm.mmlist).
extern struct spinlock mmlist_lock;

// Lowers by one the counts of nr consecutive swap entries from entry, referenced directly
// from page tables; an entry of no enabled area warns once and does nothing.
void swap_put_entries_direct(softleaf_t entry, int nr);
// Raises by one the count of the swap entry a copied page-table entry names: 0, or a negative
// error when the slot's count cannot grow; an entry of no enabled area warns once and does
// nothing.
int swap_dup_entry_direct(softleaf_t entry);
// Drops the references of an array of encoded page pointers (an entry with bit 1 is followed
// by one holding its count), after freeing their unneeded swap-cache copies.
// The swap-cache folio's slot counts: raised (lowered) by one for the page, or for every page
// of the folio when page is null; 0 or -ENOMEM.
int folio_dup_swap(folio *f, page *pg);
void folio_put_swap(folio *f, page *pg);
void free_pages_and_swap_cache(encoded_page **pages, int nr);

// The swap area of an entry with a user reference that keeps swapoff from freeing it, or null
// (no such area, or the area is being removed); put_swap_device drops the reference.
swap_info_struct *get_swap_device(softleaf_t entry);
void put_swap_device(swap_info_struct *si);

// Swap slots for the locked anonymous folio, which enters the swap cache: 0, or -ENOMEM when
// no slot is free.
int folio_alloc_swap(folio *f);
// Frees the slots of a locked swap-cache folio that no page table names any more, the folio
// leaving the swap cache: true when done; false for a folio outside the swap cache or whose
// slots are still in use (mm/swapfile.cpp).
bool folio_free_swap(folio *f);

// The swap cache (mm/swap_state.cpp).  The folio cached for the entry with a reference, or
// null.
folio *swap_cache_get_folio(softleaf_t entry);
// Starts the read of the entry into a new swap-cache folio (under the caller's plug, may be
// null) and returns it with a reference; the folio already cached, or null when the entry's
// area is gone or no folio can be had.
struct swap_iocb;
folio *read_swap_cache_async(softleaf_t entry, gfp_t gfp, swap_iocb **plug);

} // namespace vorel

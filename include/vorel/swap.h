// The swap services the unmapping code calls: releasing the slots that page-table entries
// name directly (mm/swapfile.cpp), and dropping the references of gathered pages together with
// the swap-cache copies that become unneeded (mm/swap_state.cpp).
#pragma once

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

} // namespace vorel

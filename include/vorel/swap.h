// The swap services the unmapping code calls: releasing the slots that page-table entries
// name directly (mm/swapfile.cpp), and dropping the references of gathered pages together with
// the swap-cache copies that become unneeded (mm/swap_state.cpp).
#pragma once

#include <vorel/softleaf.h>
#include <vorel/types.h>

namespace vorel {

struct encoded_page;

// Lowers by one the counts of nr consecutive swap entries from entry, referenced directly
// from page tables; an entry of no enabled area warns once and does nothing.
void swap_put_entries_direct(softleaf_t entry, int nr);
// Drops the references of an array of encoded page pointers (an entry with bit 1 is followed
// by one holding its count), after freeing their unneeded swap-cache copies.
void free_pages_and_swap_cache(encoded_page **pages, int nr);

} // namespace vorel

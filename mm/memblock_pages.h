// What the boot-memory hand-over needs of the page descriptors and the page allocator.
#pragma once

#include <vorel/mmzone.h>
#include <vorel/types.h>

namespace vorel {

struct page;

// Page descriptors: mem_map is indexed by page frame number and holds max_mapnr entries.
extern unsigned long max_mapnr;
extern unsigned long max_low_pfn; // the end of low memory, as a page frame
page *pfn_to_page(unsigned long pfn);
void SetPageReserved(page *page); // sets the reserved page flag (0x2000)

void reset_all_zones_managed_pages();
// Frees a block of 2^order pages handed over from boot memory.
void __free_pages_core(page *page, unsigned int order, int context);
void free_reserved_page(page *page);
void totalram_pages_add(long count);

} // namespace vorel

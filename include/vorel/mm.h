// The user pages of the current process for kernel users: faulting ranges in, and taking
// references or pins on the pages behind user addresses (mm/gup.cpp).
#pragma once

#include <vorel/mm_types.h>
#include <vorel/types.h>

namespace vorel {

// Flags of the user-page calls.
constexpr unsigned FOLL_WRITE = 0x1;        // the pages will be written
constexpr unsigned FOLL_NOFAULT = 0x20;     // take only what is present: no fault-in
constexpr unsigned FOLL_PCI_P2PDMA = 0x400; // peer-to-peer DMA pages are acceptable

// Touch the user range so that it is present (readable, or writable without changing its
// data); the bytes not faulted in.
size_t fault_in_readable(const void *uaddr, size_t size);
size_t fault_in_safe_writeable(const void *uaddr, size_t size);

// References (or pins, released with unpin_user_page) on up to nr_pages user pages from the
// page-aligned address start: the number got (> 0), 0, or a negative error.
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page **pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page **pages);
void unpin_user_page(page *page);

// Folio helpers (mm/util_folio.cpp).
void *folio_mapping(folio *f);
void *folio_anon_vma(folio *f);
void folio_copy(folio *dst, folio *src);
int folio_mc_copy(folio *dst, folio *src);
int memcmp_pages(page *page1, page *page2);
// A consistent copy of a page descriptor and its folio's head descriptors, for reports.
constexpr unsigned PAGE_SNAPSHOT_FAITHFUL = 0x1;
constexpr unsigned PAGE_SNAPSHOT_PG_BUDDY = 0x2;
struct page_snapshot {
    page folio_desc[2]; // the head and, for a large folio, its first tail
    page page_desc;
    unsigned long pfn;
    unsigned long idx;
    unsigned flags;
};
void snapshot_page(page_snapshot *ps, const page *p);
// The page-offline lock: taken for writing while pages go offline, for reading to keep them.
void page_offline_begin();
void page_offline_end();
void page_offline_freeze();
void page_offline_thaw();
// Releases the boot-only area of the image to the page allocator once start-up is over.
void free_initmem();

} // namespace vorel

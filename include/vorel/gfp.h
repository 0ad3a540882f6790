// Allocation flags and the page allocator's entry points.  The flags say where the pages may
// come from (zone modifiers), what they will hold (mobility), and how hard the allocator may
// try (reclaim, retries, reserves).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct page;
struct folio;

constexpr gfp_t __GFP_DMA = 0x1;
constexpr gfp_t __GFP_HIGHMEM = 0x2;
constexpr gfp_t __GFP_DMA32 = 0x4;
constexpr gfp_t __GFP_MOVABLE = 0x8;
constexpr gfp_t __GFP_RECLAIMABLE = 0x10;
constexpr gfp_t __GFP_HIGH = 0x20;
constexpr gfp_t __GFP_IO = 0x40;
constexpr gfp_t __GFP_FS = 0x80;
constexpr gfp_t __GFP_ZERO = 0x100;
constexpr gfp_t __GFP_DIRECT_RECLAIM = 0x400;
constexpr gfp_t __GFP_KSWAPD_RECLAIM = 0x800;
constexpr gfp_t __GFP_WRITE = 0x1000;
constexpr gfp_t __GFP_NOWARN = 0x2000;
constexpr gfp_t __GFP_RETRY_MAYFAIL = 0x4000;
constexpr gfp_t __GFP_NOFAIL = 0x8000;
constexpr gfp_t __GFP_NORETRY = 0x10000;
constexpr gfp_t __GFP_MEMALLOC = 0x20000;
constexpr gfp_t __GFP_COMP = 0x40000;
constexpr gfp_t __GFP_NOMEMALLOC = 0x80000;
constexpr gfp_t __GFP_HARDWALL = 0x100000;
constexpr gfp_t __GFP_THISNODE = 0x200000;
constexpr gfp_t __GFP_ACCOUNT = 0x400000;
constexpr gfp_t __GFP_ZEROTAGS = 0x800000;

constexpr gfp_t __GFP_RECLAIM = __GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_ZONEMASK = __GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE;
constexpr gfp_t GFP_MOVABLE_MASK = __GFP_RECLAIMABLE | __GFP_MOVABLE;
constexpr unsigned GFP_MOVABLE_SHIFT = 3;

constexpr gfp_t GFP_ATOMIC = __GFP_HIGH | __GFP_KSWAPD_RECLAIM;                    // 0x820
constexpr gfp_t GFP_KERNEL = __GFP_RECLAIM | __GFP_IO | __GFP_FS;                  // 0xcc0
constexpr gfp_t GFP_KERNEL_ACCOUNT = GFP_KERNEL | __GFP_ACCOUNT;                   // 0x400cc0
constexpr gfp_t GFP_NOWAIT = __GFP_KSWAPD_RECLAIM | __GFP_NOWARN;                  // 0x2800
constexpr gfp_t GFP_NOIO = __GFP_RECLAIM;                                          // 0xc00
constexpr gfp_t GFP_NOFS = __GFP_RECLAIM | __GFP_IO;                               // 0xc40
constexpr gfp_t GFP_USER = GFP_KERNEL | __GFP_HARDWALL;                            // 0x100cc0
constexpr gfp_t GFP_DMA = __GFP_DMA;
constexpr gfp_t GFP_DMA32 = __GFP_DMA32;
constexpr gfp_t GFP_HIGHUSER = GFP_USER | __GFP_HIGHMEM;                           // 0x100cc2
constexpr gfp_t GFP_HIGHUSER_MOVABLE = GFP_HIGHUSER | __GFP_MOVABLE;               // 0x100cca
constexpr gfp_t GFP_TRANSHUGE_LIGHT = (GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | __GFP_NOWARN) &
                                      ~__GFP_RECLAIM;                              // 0x1c20ca
constexpr gfp_t GFP_TRANSHUGE = GFP_TRANSHUGE_LIGHT | __GFP_DIRECT_RECLAIM;        // 0x1c24ca
static_assert(GFP_TRANSHUGE_LIGHT == 0x1c20ca && GFP_TRANSHUGE == 0x1c24ca);

// Every flag the allocator honours; while booting the reclaim and I/O bits are stripped.
constexpr gfp_t GFP_BOOT_MASK = 0x1fff33f;
// Every allocation flag: the mask once start-up allows them all.
constexpr gfp_t GFP_ALL_MASK = 0x1ffffff;
extern gfp_t allocation_flag_mask;
// Lets allocations reclaim and do I/O (start-up calls it once interrupts are on).
void gfp_allow_all();

constexpr bool gfpflags_allow_blocking(gfp_t gfp) { return gfp & __GFP_DIRECT_RECLAIM; }

// The highest zone a request may use: Movable only for __GFP_HIGHMEM with __GFP_MOVABLE.
constexpr int gfp_zone(gfp_t gfp) { return (gfp & GFP_ZONEMASK) == (__GFP_MOVABLE | __GFP_HIGHMEM) ? 1 : 0; }

// The allocator.
page *__alloc_frozen_pages_noprof(gfp_t gfp, unsigned order, int nid, const void *nodemask);
page *__alloc_pages_noprof(gfp_t gfp, unsigned order, int nid, const void *nodemask);
// alloc_page(GFP_HIGHUSER_MOVABLE): a user page, the request of every anonymous fault.
page *alloc_user_page();
page *__alloc_pages_node_noprof(int nid, gfp_t gfp, unsigned order);
folio *__folio_alloc_noprof(gfp_t gfp, unsigned order, int nid, const void *nodemask);
unsigned long get_free_pages_noprof(gfp_t gfp, unsigned order);
unsigned long get_zeroed_page_noprof(gfp_t gfp);
void *alloc_pages_exact_noprof(size_t size, gfp_t gfp);
void *alloc_pages_exact_nid_noprof(int nid, size_t size, gfp_t gfp);
unsigned long alloc_pages_bulk_noprof(gfp_t gfp, int nid, const void *nodemask, int nr_pages, page **page_array);
page *alloc_frozen_pages_nolock_noprof(gfp_t gfp, int nid, unsigned order);
page *alloc_pages_nolock_noprof(gfp_t gfp, int nid, unsigned order);

inline page *alloc_pages(gfp_t gfp, unsigned order) { return __alloc_pages_noprof(gfp, order, 0, nullptr); }
inline page *alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }
inline unsigned long __get_free_pages(gfp_t gfp, unsigned order) { return get_free_pages_noprof(gfp, order); }
inline unsigned long __get_free_page(gfp_t gfp) { return get_free_pages_noprof(gfp, 0); }
inline unsigned long get_zeroed_page(gfp_t gfp) { return get_zeroed_page_noprof(gfp); }
inline void *alloc_pages_exact(size_t size, gfp_t gfp) { return alloc_pages_exact_noprof(size, gfp); }

// The free side.
void __free_pages(page *page, unsigned order);
void free_pages(unsigned long addr, unsigned order);
void free_pages_exact(void *virt, size_t size);
void free_frozen_pages(page *page, unsigned order);
void free_frozen_pages_nolock(page *page, unsigned order);
void free_pages_nolock(page *page, unsigned order);
// Frees every folio of the batch (each count already 0) and empties the batch.
struct folio_batch;
void free_unref_folios(folio_batch *fbatch);
inline void __free_page(page *page) { __free_pages(page, 0); }
inline void free_page(unsigned long addr) { free_pages(addr, 0); }

bool gfp_pfmemalloc_allowed(gfp_t gfp);

} // namespace vorel

// Scatterlists: memory for DMA described as a list of (page, offset, length) pieces, with the
// bus address and length a mapping gives each.  An entry's page word carries two marks in its
// low bits (page descriptors are 32-byte aligned): bit 0 chain (the word points to the next
// array of entries instead of a page), bit 1 end (the last entry of the list).
#pragma once

#include <asm/layout.h>
#include <vorel/bug.h>
#include <vorel/gfp.h>
#include <vorel/mmzone.h>
#include <vorel/types.h>

namespace vorel {

struct page;
struct iov_iter;

struct scatterlist {
    unsigned long page_word;
    unsigned int pg_offset;
    unsigned int length;
    dma_addr_t bus_addr;
    unsigned int bus_len;
};
static_assert(sizeof(scatterlist) == 20);

constexpr unsigned long SG_CHAIN = 0x1;
constexpr unsigned long SG_END = 0x2;
constexpr unsigned long SG_PAGE_LINK_MASK = SG_CHAIN | SG_END;

inline bool sg_is_chain(const scatterlist *sg) { return sg->page_word & SG_CHAIN; }
inline bool sg_is_last(const scatterlist *sg) { return sg->page_word & SG_END; }
inline scatterlist *sg_chain_ptr(const scatterlist *sg)
{
    return reinterpret_cast<scatterlist *>(sg->page_word & ~SG_PAGE_LINK_MASK);
}
inline page *sg_page(const scatterlist *sg) { return reinterpret_cast<page *>(sg->page_word & ~SG_PAGE_LINK_MASK); }

// Assigning a page keeps the marks; a page pointer with a mark bit set is a fatal error.
inline void sg_assign_page(scatterlist *sg, page *pg)
{
    BUG_ON(reinterpret_cast<unsigned long>(pg) & SG_PAGE_LINK_MASK);
    sg->page_word = (sg->page_word & SG_PAGE_LINK_MASK) | reinterpret_cast<unsigned long>(pg);
}
inline void sg_set_page(scatterlist *sg, page *pg, unsigned int len, unsigned int offset)
{
    sg_assign_page(sg, pg);
    sg->pg_offset = offset;
    sg->length = len;
}
// A piece of directly mapped kernel memory.
inline void sg_set_buf(scatterlist *sg, const void *buf, unsigned int buflen)
{
    sg_set_page(sg, virt_to_page(buf), buflen, unsigned(reinterpret_cast<unsigned long>(buf) & (PAGE_SIZE - 1)));
}
inline void *sg_virt(const scatterlist *sg) { return static_cast<char *>(page_address(sg_page(sg))) + sg->pg_offset; }
inline void sg_mark_end(scatterlist *sg) { sg->page_word = (sg->page_word | SG_END) & ~SG_CHAIN; }
inline void sg_unmark_end(scatterlist *sg) { sg->page_word &= ~SG_END; }

inline dma_addr_t &sg_dma_address(scatterlist *sg) { return sg->bus_addr; }
inline unsigned int &sg_dma_len(scatterlist *sg) { return sg->bus_len; }

// Turns prv[prv_nents - 1] into a link to the array sgl (chain mark, no end mark, no data).
inline void sg_chain(scatterlist *prv, unsigned int prv_nents, scatterlist *sgl)
{
    scatterlist *link = &prv[prv_nents - 1];
    link->pg_offset = 0;
    link->length = 0;
    link->page_word = (reinterpret_cast<unsigned long>(sgl) | SG_CHAIN) & ~SG_END;
}

// Zeroes nents entries and marks the last as the end.
void sg_init_table(scatterlist *sgl, unsigned int nents);
// A one-entry table for a piece of directly mapped kernel memory.
void sg_init_one(scatterlist *sg, const void *buf, unsigned int buflen);
// The entry after sg: NULL after the end, through a chain link to the array it points to.
scatterlist *sg_next(scatterlist *sg);
// Entries until the end; entries needed to cover len bytes (-EINVAL when the list is shorter);
// DMA pieces of at most len bytes the mapped lengths of nents entries make.
int sg_nents(scatterlist *sg);
int sg_nents_for_len(scatterlist *sg, u64 len);
int sg_nents_for_dma(scatterlist *sgl, unsigned int sglen, size_t len);
// The nents-th entry, which must carry the end mark.
scatterlist *sg_last(scatterlist *sgl, unsigned int nents);

#define for_each_sg(sglist, sg, nr, __i)                                                           \
    for ((__i) = 0, (sg) = (sglist); (__i) < (nr); (__i)++, (sg) = ::vorel::sg_next(sg))

// ---- Tables -----------------------------------------------------------------------------------

struct sg_table {
    scatterlist *sgl;
    unsigned int nents;       // entries in use (a DMA mapping may reduce them)
    unsigned int built_nents; // entries as built
};

struct sg_append_table {
    sg_table sgt;
    scatterlist *last_entry; // the last entry filled so far
    unsigned int alloc_nents; // entries allocated, chain entries not counted
};

// The most entries one block holds: one page's worth.
constexpr unsigned int SG_MAX_SINGLE_ALLOC = PAGE_SIZE / sizeof(scatterlist);
static_assert(SG_MAX_SINGLE_ALLOC == 204);
// The entries of the largest pool-backed block.
constexpr unsigned int SG_CHUNK_SIZE = 128;
// The largest piece one entry describes when nothing smaller is asked.
constexpr unsigned int SCATTERLIST_MAX_SEGMENT = 0xfffff000u;

using sg_alloc_fn = scatterlist *(*)(unsigned int nents, gfp_t gfp);
using sg_free_fn = void (*)(scatterlist *sgl, unsigned int nents);

int __sg_alloc_table(sg_table *table, unsigned int nents, unsigned int max_ents, scatterlist *first_chunk,
                     unsigned int nents_first_chunk, gfp_t gfp_mask, sg_alloc_fn alloc_fn);
void __sg_free_table(sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk, sg_free_fn free_fn,
                     unsigned int num_ents);
int sg_alloc_table(sg_table *table, unsigned int nents, gfp_t gfp_mask);
void sg_free_table(sg_table *table);
void sg_free_append_table(sg_append_table *table);

int sg_alloc_append_table_from_pages(sg_append_table *sgt_append, page **pages, unsigned int n_pages,
                                     unsigned int offset, unsigned long size, unsigned int max_segment,
                                     unsigned int left_pages, gfp_t gfp_mask);
int sg_alloc_table_from_pages_segment(sg_table *sgt, page **pages, unsigned int n_pages, unsigned int offset,
                                      unsigned long size, unsigned int max_segment, gfp_t gfp_mask);
inline int sg_alloc_table_from_pages(sg_table *sgt, page **pages, unsigned int n_pages, unsigned int offset,
                                     unsigned long size, gfp_t gfp_mask)
{
    return sg_alloc_table_from_pages_segment(sgt, pages, n_pages, offset, size, SCATTERLIST_MAX_SEGMENT, gfp_mask);
}

scatterlist *sgl_alloc_order(u64 length, unsigned int order, bool chainable, gfp_t gfp, unsigned int *nent_p);
scatterlist *sgl_alloc(u64 length, gfp_t gfp, unsigned int *nent_p);
void sgl_free_n_order(scatterlist *sgl, int nents, int order);
void sgl_free_order(scatterlist *sgl, int order);
void sgl_free(scatterlist *sgl);

// Pool-backed tables (lib/sg_pool.cpp): blocks of at most 128 entries from the "sgpool-" pools.
scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp);
void sg_pool_free(scatterlist *sgl, unsigned int nents);
int sg_alloc_table_chained(sg_table *table, int nents, scatterlist *first_chunk, unsigned nents_first_chunk);
void sg_free_table_chained(sg_table *table, unsigned nents_first_chunk);
// Creates the pools (a subsys-level initcall).
int sg_pool_init();

// ---- Iterators ------------------------------------------------------------------------------

// Pages of a list: each page every entry touches, in order.
struct sg_page_iter {
    scatterlist *sg;        // the current entry
    unsigned int sg_pgoffset; // the page index within it
    unsigned int __nents;   // entries left
    int __pg_advance;       // the step of the next call
};
// The same walk over the mapped (bus) lengths.
struct sg_dma_page_iter {
    sg_page_iter base;
};

void __sg_page_iter_start(sg_page_iter *piter, scatterlist *sglist, unsigned int nents, unsigned long pgoffset);
bool __sg_page_iter_next(sg_page_iter *piter);
bool __sg_page_iter_dma_next(sg_dma_page_iter *dma_iter);
inline page *sg_page_iter_page(sg_page_iter *piter) { return sg_page(piter->sg) + piter->sg_pgoffset; }
inline dma_addr_t sg_page_iter_dma_address(sg_dma_page_iter *dma_iter)
{
    return sg_dma_address(dma_iter->base.sg) + (dma_addr_t(dma_iter->base.sg_pgoffset) << PAGE_SHIFT);
}

// Mapping-iterator flags.
constexpr unsigned int SG_MITER_ATOMIC = 0x1; // mapping disables preemption and page faults
constexpr unsigned int SG_MITER_TO_SG = 0x2;  // data is written into the pages
constexpr unsigned int SG_MITER_FROM_SG = 0x4;
constexpr unsigned int SG_MITER_LOCAL = 0x8;

// The mapped pieces of a list, a page (or less) at a time.
struct sg_mapping_iter {
    ::vorel::page *page;
    void *addr;        // the mapped piece
    size_t length;     // its length
    size_t used;       // what the user took of it (length unless changed)
    sg_page_iter piter;
    unsigned int __offset;    // offset within the page
    unsigned int __remaining; // bytes of the entry left in the page
    unsigned int __flags;
};

void sg_miter_start(sg_mapping_iter *miter, scatterlist *sgl, unsigned int nents, unsigned int flags);
bool sg_miter_skip(sg_mapping_iter *miter, long offset);
bool sg_miter_next(sg_mapping_iter *miter);
void sg_miter_stop(sg_mapping_iter *miter);

// ---- Copies: each returns the bytes moved -------------------------------------------------------

size_t sg_copy_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip, bool to_buffer);
size_t sg_copy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen, long skip);
size_t sg_pcopy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip);
size_t sg_zero_buffer(scatterlist *sgl, unsigned int nents, size_t buflen, long skip);

// Appends entries for up to maxsize bytes of iter to sgtable (at most sg_max of them), advancing
// iter: the bytes added or a negative error, with table and iterator unchanged on an error.
long extract_iter_to_sg(iov_iter *iter, size_t maxsize, sg_table *sgtable, unsigned int sg_max,
                        unsigned extraction_flags);

} // namespace vorel

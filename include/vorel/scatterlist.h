// Scatterlists: memory for DMA described as a list of (page, offset, length) pieces, with the
// bus address and length a mapping gives each.  An entry's page word carries two marks in its
// low bits (page descriptors are 32-byte aligned): bit 0 chain (the word points to the next
// array of entries instead of a page), bit 1 end (the last entry of the list).
#pragma once

#include <asm/layout.h>
#include <vorel/bug.h>
#include <vorel/mmzone.h>
#include <vorel/types.h>

namespace vorel {

struct page;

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

// Zeroes nents entries and marks the last as the end.
void sg_init_table(scatterlist *sgl, unsigned int nents);
// The entry after sg: NULL after the end, through a chain link to the array it points to.
scatterlist *sg_next(scatterlist *sg);

} // namespace vorel

// Scatterlist entries, tables of entries chained in page-sized blocks, tables built from page
// arrays with merging of consecutive frames, the page and mapping iterators and the copies
// between a list and a linear buffer (see scatterlist.h).  Entries are never locked: a list
// belongs to whoever builds it until it is handed to a device.
#include <vorel/scatterlist.h>

#include <vorel/err.h>
#include <vorel/errno.h>
#include <asm/cacheflush.h>
#include <vorel/page-flags.h>
#include <vorel/pfn.h>
#include <vorel/preempt.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/utility.h>

namespace vorel {

void sg_init_table(scatterlist *sgl, unsigned int nents)
{
    if (!nents)
        return;
    memset(sgl, 0, sizeof(*sgl) * nents);
    sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(scatterlist *sg, const void *buf, unsigned int buflen)
{
    sg_init_table(sg, 1);
    sg_set_buf(sg, buf, buflen);
}

scatterlist *sg_next(scatterlist *sg)
{
    if (sg_is_last(sg))
        return nullptr;
    sg++;
    if (unlikely(sg_is_chain(sg)))
        sg = sg_chain_ptr(sg);
    return sg;
}

int sg_nents(scatterlist *sg)
{
    int nents = 0;
    for (; sg; sg = sg_next(sg))
        nents++;
    return nents;
}

int sg_nents_for_len(scatterlist *sg, u64 len)
{
    if (!len)
        return 0;
    u64 total = 0;
    int nents = 0;
    for (; sg; sg = sg_next(sg)) {
        nents++;
        total += sg->length;
        if (total >= len)
            return nents;
    }
    return -EINVAL;
}

int sg_nents_for_dma(scatterlist *sgl, unsigned int sglen, size_t len)
{
    int nents = 0;
    unsigned int i;
    scatterlist *sg;
    for_each_sg(sgl, sg, sglen, i)
        nents += int(DIV_ROUND_UP(size_t(sg_dma_len(sg)), len));
    return nents;
}

scatterlist *sg_last(scatterlist *sgl, unsigned int nents)
{
    scatterlist *ret = nullptr;
    scatterlist *sg;
    unsigned int i;
    for_each_sg(sgl, sg, nents, i)
        ret = sg;
    BUG_ON(!ret || !sg_is_last(ret));
    return ret;
}

// ---- Tables -----------------------------------------------------------------------------------

namespace {

// A block of exactly one page's worth of entries is a page; smaller blocks come from kmalloc.
scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask)
{
    if (nents == SG_MAX_SINGLE_ALLOC)
        return reinterpret_cast<scatterlist *>(__get_free_page(gfp_mask));
    return static_cast<scatterlist *>(kmalloc_array(nents, sizeof(scatterlist), gfp_mask));
}

void sg_kfree(scatterlist *sg, unsigned int nents)
{
    if (nents == SG_MAX_SINGLE_ALLOC)
        free_page(reinterpret_cast<unsigned long>(sg));
    else
        kfree(sg);
}

} // namespace

void __sg_free_table(sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk, sg_free_fn free_fn,
                     unsigned int num_ents)
{
    if (unlikely(!table->sgl))
        return;
    scatterlist *sgl = table->sgl;
    unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
    while (num_ents) {
        unsigned int alloc_size = num_ents;
        unsigned int sg_size;
        scatterlist *next;
        // A block with more entries left than it holds continues through its last entry.
        if (alloc_size > curr_max_ents) {
            next = sg_chain_ptr(&sgl[curr_max_ents - 1]);
            alloc_size = curr_max_ents;
            sg_size = alloc_size - 1;
        } else {
            sg_size = alloc_size;
            next = nullptr;
        }
        num_ents -= sg_size;
        if (nents_first_chunk)
            nents_first_chunk = 0; // the caller's own first chunk
        else
            free_fn(sgl, alloc_size);
        sgl = next;
        curr_max_ents = max_ents;
    }
    table->sgl = nullptr;
}

void sg_free_table(sg_table *table) { __sg_free_table(table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->built_nents); }

// An append table's blocks have the sizes its appends asked for: a short block (made when few
// entries were still expected) may be followed by full ones.  Each block is freed by its own
// size: it ends at its chain link, or, for the last block, after the entries still counted.
void sg_free_append_table(sg_append_table *table)
{
    scatterlist *sgl = table->sgt.sgl;
    unsigned int left = table->alloc_nents;
    while (sgl && left) {
        unsigned int n = min(left, SG_MAX_SINGLE_ALLOC);
        unsigned int size = n;
        scatterlist *next = nullptr;
        for (unsigned int i = 0; i < n; i++)
            if (sg_is_chain(&sgl[i])) {
                size = i + 1;
                next = sg_chain_ptr(&sgl[i]);
                break;
            }
        left = next ? left - (size - 1) : 0;
        sg_kfree(sgl, size);
        sgl = next;
    }
    table->sgt.sgl = nullptr;
}

int __sg_alloc_table(sg_table *table, unsigned int nents, unsigned int max_ents, scatterlist *first_chunk,
                     unsigned int nents_first_chunk, gfp_t gfp_mask, sg_alloc_fn alloc_fn)
{
    memset(table, 0, sizeof(*table));
    if (nents == 0)
        return -EINVAL;
    scatterlist *prv = nullptr;
    unsigned int prv_max_ents = 0;
    unsigned int left = nents;
    do {
        unsigned int curr_max_ents = (!prv && nents_first_chunk) ? nents_first_chunk : max_ents;
        unsigned int alloc_size, sg_size;
        if (left > curr_max_ents) {
            alloc_size = curr_max_ents;
            sg_size = alloc_size - 1; // the last entry links to the next block
        } else {
            alloc_size = left;
            sg_size = left;
        }
        left -= sg_size;
        scatterlist *sg;
        if (first_chunk) {
            sg = first_chunk;
            first_chunk = nullptr;
        } else {
            sg = alloc_fn(alloc_size, gfp_mask);
        }
        if (unlikely(!sg)) {
            // Count the link entry of the previous block too, so that the free walk, which
            // takes the same block sizes, stops at the block that was not allocated.
            if (prv)
                table->nents = ++table->built_nents;
            return -ENOMEM;
        }
        sg_init_table(sg, alloc_size);
        table->built_nents += sg_size;
        table->nents = table->built_nents;
        if (prv)
            sg_chain(prv, prv_max_ents, sg);
        else
            table->sgl = sg;
        if (!left)
            sg_mark_end(&sg[sg_size - 1]);
        prv = sg;
        prv_max_ents = curr_max_ents;
    } while (left);
    return 0;
}

int sg_alloc_table(sg_table *table, unsigned int nents, gfp_t gfp_mask)
{
    int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, 0, gfp_mask, sg_kmalloc);
    if (unlikely(ret))
        sg_free_table(table);
    return ret;
}

namespace {

bool pages_are_mergeable(const page *a, const page *b) { return page_to_pfn(a) == page_to_pfn(b) + 1; }

// The entry after cur for a table that still needs needed entries: the next one of cur's
// block, or the first of a new block chained in through the block's last entry when that is
// the only one left and more than one is needed.
scatterlist *get_next_sg(sg_append_table *table, scatterlist *cur, unsigned int used, unsigned int needed,
                         gfp_t gfp_mask)
{
    if (cur) {
        // A full table whose last entry is in use has no room for a link: its builder said no
        // more pages would follow.
        if (WARN_ON_ONCE(used >= table->alloc_nents))
            return static_cast<scatterlist *>(ERR_PTR(-EINVAL));
        scatterlist *next = cur + 1;
        if (!sg_is_last(next) || needed == 1)
            return next;
    }
    unsigned int alloc_size = min(needed, SG_MAX_SINGLE_ALLOC);
    scatterlist *new_sg = sg_kmalloc(alloc_size, gfp_mask);
    if (!new_sg)
        return static_cast<scatterlist *>(ERR_PTR(-ENOMEM));
    sg_init_table(new_sg, alloc_size);
    if (cur) {
        table->alloc_nents += alloc_size - 1;
        sg_chain(cur + 1, 1, new_sg);
    } else {
        table->alloc_nents = alloc_size;
        table->sgt.sgl = new_sg;
    }
    return new_sg;
}

} // namespace

int sg_alloc_append_table_from_pages(sg_append_table *sgt_append, page **pages, unsigned int n_pages,
                                     unsigned int offset, unsigned long size, unsigned int max_segment,
                                     unsigned int left_pages, gfp_t gfp_mask)
{
    max_segment &= ~(PAGE_SIZE - 1);
    if (WARN_ON(max_segment < PAGE_SIZE))
        return -EINVAL;
    scatterlist *s = sgt_append->last_entry;
    if (WARN_ON(s && offset))
        return -EINVAL;

    unsigned int prv_len = 0;
    unsigned int added_nents = 0;
    if (s && n_pages) {
        prv_len = s->length;
        // Pages that continue the last entry's frames grow it, while it stays within
        // max_segment.  Only an entry that ends on a page boundary is continued: one that ends
        // inside a page would otherwise take in the rest of that page.
        unsigned long end = s->pg_offset + s->length;
        if (!(end & (PAGE_SIZE - 1)) && page_to_pfn(sg_page(s)) + (end >> PAGE_SHIFT) == page_to_pfn(pages[0])) {
            const page *last_pg = pages[0] - 1;
            while (n_pages && size && pages_are_mergeable(pages[0], last_pg) &&
                   s->length + PAGE_SIZE <= max_segment) {
                unsigned int len = unsigned(min(size, (unsigned long)PAGE_SIZE));
                s->length += len;
                size -= len;
                last_pg = pages[0];
                pages++;
                n_pages--;
            }
        }
    }

    if (n_pages) {
        // Chunks: runs of consecutive frames of at most max_segment bytes.
        unsigned int chunks = 1;
        unsigned long seg_len = 0;
        for (unsigned int i = 1; i < n_pages; i++) {
            seg_len += PAGE_SIZE;
            if (seg_len >= max_segment || !pages_are_mergeable(pages[i], pages[i - 1])) {
                chunks++;
                seg_len = 0;
            }
        }
        unsigned int cur_page = 0;
        for (unsigned int i = 0; i < chunks; i++) {
            unsigned int j;
            seg_len = 0;
            for (j = cur_page + 1; j < n_pages; j++) {
                seg_len += PAGE_SIZE;
                if (seg_len >= max_segment || !pages_are_mergeable(pages[j], pages[j - 1]))
                    break;
            }
            unsigned long chunk_size = (unsigned long)(j - cur_page) * PAGE_SIZE - offset;
            s = get_next_sg(sgt_append, s, sgt_append->sgt.nents + added_nents, chunks - i + left_pages, gfp_mask);
            if (IS_ERR(s)) {
                // Leave the table as it was: entries taken here are not counted in nents.
                if (sgt_append->last_entry)
                    sgt_append->last_entry->length = prv_len;
                return int(PTR_ERR(s));
            }
            unsigned long len = min(size, chunk_size);
            sg_set_page(s, pages[cur_page], unsigned(len), offset);
            added_nents++;
            size -= len;
            offset = 0;
            cur_page = j;
        }
    }

    sgt_append->sgt.nents += added_nents;
    sgt_append->sgt.built_nents = sgt_append->sgt.nents;
    sgt_append->last_entry = s;
    if (!left_pages && s)
        sg_mark_end(s);
    return 0;
}

int sg_alloc_table_from_pages_segment(sg_table *sgt, page **pages, unsigned int n_pages, unsigned int offset,
                                      unsigned long size, unsigned int max_segment, gfp_t gfp_mask)
{
    sg_append_table append = {};
    int err = sg_alloc_append_table_from_pages(&append, pages, n_pages, offset, size, max_segment, 0, gfp_mask);
    if (err) {
        sg_free_append_table(&append);
        return err;
    }
    *sgt = append.sgt;
    WARN_ON(append.alloc_nents != sgt->built_nents);
    return 0;
}

scatterlist *sgl_alloc_order(u64 length, unsigned int order, bool chainable, gfp_t gfp, unsigned int *nent_p)
{
    u64 elem_size = u64(PAGE_SIZE) << order;
    if (!length || order >= 20)
        return nullptr;
    u64 nent64 = (length + elem_size - 1) / elem_size;
    // The whole elements must fit in 32 bits.
    if (nent64 * elem_size > 0xffffffffull)
        return nullptr;
    unsigned int nent = unsigned(nent64);
    unsigned int nalloc = nent;
    if (chainable) {
        if (nalloc + 1 < nalloc)
            return nullptr;
        nalloc++;
    }
    auto *sgl = static_cast<scatterlist *>(kmalloc_array(nalloc, sizeof(scatterlist), gfp & ~GFP_DMA));
    if (!sgl)
        return nullptr;
    sg_init_table(sgl, nalloc);
    scatterlist *sg = sgl;
    for (unsigned int i = 0; i < nent; i++) {
        page *pg = alloc_pages(gfp, order);
        if (!pg) {
            sgl_free_order(sgl, int(order));
            return nullptr;
        }
        unsigned int elem_len = unsigned(min(length, elem_size));
        sg_set_page(sg, pg, elem_len, 0);
        length -= elem_len;
        sg = sg_next(sg);
    }
    if (nent_p)
        *nent_p = nent;
    return sgl;
}

scatterlist *sgl_alloc(u64 length, gfp_t gfp, unsigned int *nent_p) { return sgl_alloc_order(length, 0, false, gfp, nent_p); }

void sgl_free_n_order(scatterlist *sgl, int nents, int order)
{
    scatterlist *sg = sgl;
    for (int i = 0; sg && i < nents; i++, sg = sg_next(sg)) {
        page *pg = sg_page(sg);
        if (pg)
            __free_pages(pg, unsigned(order));
    }
    kfree(sgl);
}

void sgl_free_order(scatterlist *sgl, int order) { sgl_free_n_order(sgl, 0x7fffffff, order); }
void sgl_free(scatterlist *sgl) { sgl_free_order(sgl, 0); }

// ---- Iterators ------------------------------------------------------------------------------

namespace {

unsigned int sg_page_count(const scatterlist *sg) { return unsigned(PAGE_ALIGN(sg->pg_offset + sg->length) >> PAGE_SHIFT); }
unsigned int sg_dma_page_count(const scatterlist *sg)
{
    return unsigned(PAGE_ALIGN(sg->pg_offset + sg->bus_len) >> PAGE_SHIFT);
}

template <unsigned int (*count)(const scatterlist *)> bool sg_page_iter_step(sg_page_iter *piter)
{
    if (!piter->__nents || !piter->sg)
        return false;
    piter->sg_pgoffset += unsigned(piter->__pg_advance);
    piter->__pg_advance = 1;
    while (piter->sg_pgoffset >= count(piter->sg)) {
        piter->sg_pgoffset -= count(piter->sg);
        piter->sg = sg_next(piter->sg);
        if (!--piter->__nents || !piter->sg)
            return false;
    }
    return true;
}

} // namespace

void __sg_page_iter_start(sg_page_iter *piter, scatterlist *sglist, unsigned int nents, unsigned long pgoffset)
{
    piter->__pg_advance = 0;
    piter->__nents = nents;
    piter->sg = sglist;
    piter->sg_pgoffset = unsigned(pgoffset);
}

bool __sg_page_iter_next(sg_page_iter *piter) { return sg_page_iter_step<sg_page_count>(piter); }
bool __sg_page_iter_dma_next(sg_dma_page_iter *dma_iter) { return sg_page_iter_step<sg_dma_page_count>(&dma_iter->base); }

void sg_miter_start(sg_mapping_iter *miter, scatterlist *sgl, unsigned int nents, unsigned int flags)
{
    memset(miter, 0, sizeof(*miter));
    __sg_page_iter_start(&miter->piter, sgl, nents, 0);
    WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
    miter->__flags = flags;
}

namespace {

// Steps to the next page when the current one is used up.
bool sg_miter_get_next_page(sg_mapping_iter *miter)
{
    if (!miter->__remaining) {
        if (!__sg_page_iter_next(&miter->piter))
            return false;
        scatterlist *sg = miter->piter.sg;
        miter->__offset = miter->piter.sg_pgoffset ? 0 : sg->pg_offset;
        miter->piter.sg_pgoffset += miter->__offset >> PAGE_SHIFT;
        miter->__offset &= PAGE_SIZE - 1;
        miter->__remaining = sg->pg_offset + sg->length - (miter->piter.sg_pgoffset << PAGE_SHIFT) - miter->__offset;
        miter->__remaining = min(miter->__remaining, unsigned(PAGE_SIZE) - miter->__offset);
    }
    return true;
}

} // namespace

bool sg_miter_skip(sg_mapping_iter *miter, long offset)
{
    sg_miter_stop(miter);
    while (offset) {
        if (!sg_miter_get_next_page(miter))
            return false;
        unsigned int consumed = unsigned(min((unsigned long)offset, (unsigned long)miter->__remaining));
        miter->__offset += consumed;
        miter->__remaining -= consumed;
        offset -= long(consumed);
    }
    return true;
}

bool sg_miter_next(sg_mapping_iter *miter)
{
    sg_miter_stop(miter);
    if (!sg_miter_get_next_page(miter))
        return false;
    miter->page = sg_page_iter_page(&miter->piter);
    miter->length = miter->used = miter->__remaining;
    if (miter->__flags & SG_MITER_ATOMIC) {
        preempt_disable();
        pagefault_disable();
    }
    miter->addr = static_cast<char *>(page_address(miter->page)) + miter->__offset;
    return true;
}

void sg_miter_stop(sg_mapping_iter *miter)
{
    WARN_ON_ONCE(miter->used > miter->length);
    if (miter->addr) {
        miter->__offset += unsigned(miter->used);
        miter->__remaining -= unsigned(miter->used);
        // Written pages lose their data-cache-clean mark, so the cache maintenance flushes
        // them before they are next used.
        if (miter->__flags & SG_MITER_TO_SG)
            flush_dcache_page(miter->page);
        if (miter->__flags & SG_MITER_ATOMIC) {
            WARN_ON_ONCE(!pagefault_disabled());
            pagefault_enable();
            preempt_enable();
        }
    }
    miter->page = nullptr;
    miter->addr = nullptr;
    miter->length = 0;
    miter->used = 0;
}

// ---- Copies ---------------------------------------------------------------------------------

size_t sg_copy_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip, bool to_buffer)
{
    unsigned int sg_flags = SG_MITER_LOCAL | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG);
    sg_mapping_iter miter;
    sg_miter_start(&miter, sgl, nents, sg_flags);
    if (!sg_miter_skip(&miter, skip))
        return 0;
    size_t offset = 0;
    while (offset < buflen && sg_miter_next(&miter)) {
        size_t len = min(miter.length, buflen - offset);
        if (to_buffer)
            memcpy(static_cast<char *>(buf) + offset, miter.addr, len);
        else
            memcpy(miter.addr, static_cast<char *>(buf) + offset, len);
        offset += len;
        miter.used = len;
    }
    sg_miter_stop(&miter);
    return offset;
}

size_t sg_copy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen)
{
    return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, 0, false);
}
size_t sg_copy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}
size_t sg_pcopy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen, long skip)
{
    return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, skip, false);
}
size_t sg_pcopy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

size_t sg_zero_buffer(scatterlist *sgl, unsigned int nents, size_t buflen, long skip)
{
    sg_mapping_iter miter;
    sg_miter_start(&miter, sgl, nents, SG_MITER_LOCAL | SG_MITER_TO_SG);
    if (!sg_miter_skip(&miter, skip))
        return 0;
    size_t offset = 0;
    while (offset < buflen && sg_miter_next(&miter)) {
        size_t len = min(miter.length, buflen - offset);
        memset(miter.addr, 0, len);
        offset += len;
        miter.used = len;
    }
    sg_miter_stop(&miter);
    return offset;
}

} // namespace vorel

// Scatter walks: copies between scatterlists and flat buffers, a step at a time.  A step stays
// inside one entry (whose pages are contiguous in the direct mapping) and is at most a page
// long; after a step that wrote, each page it touched loses its clean mark.  The end of a list
// ends every walk: a copy that asks for more than the list holds copies what it holds and
// warns once, instead of following the null entry after the last.
#include <asm/cacheflush.h>
#include <vorel/bug.h>
#include <vorel/crypto/scatterwalk.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/string.h>

namespace vorel {

namespace {

inline unsigned int sg_end_offset(const scatterlist *sg) { return sg->pg_offset + sg->length; }

inline void *scatterwalk_addr(scatter_walk *walk)
{
    return static_cast<u8 *>(page_address(sg_page(walk->sg))) + walk->offset;
}

// Drops the clean mark of every page of [offset, offset + n) of the entry.
void sg_flush_written(scatterlist *sg, unsigned int offset, unsigned int n)
{
    if (!n)
        return;
    page *first = sg_page(sg);
    for (unsigned long i = offset >> PAGE_SHIFT; i <= (offset + n - 1) >> PAGE_SHIFT; i++)
        flush_dcache_page(first + i);
}

} // namespace

bool scatterwalk_start_at_pos(scatter_walk *walk, scatterlist *sg, unsigned int pos)
{
    while (pos > sg->length) {
        pos -= sg->length;
        sg = sg_next(sg);
        if (!sg)
            return false;
    }
    walk->addr = nullptr;
    walk->sg = sg;
    walk->offset = sg->pg_offset + pos;
    return true;
}

unsigned int scatterwalk_next(scatter_walk *walk, unsigned int n)
{
    while (walk->offset >= sg_end_offset(walk->sg)) {
        scatterlist *next = sg_next(walk->sg);
        if (!next)
            return 0;
        walk->sg = next;
        walk->offset = next->pg_offset;
    }
    unsigned int len = min(n, sg_end_offset(walk->sg) - walk->offset);
    len = min(len, unsigned(PAGE_SIZE));
    walk->addr = scatterwalk_addr(walk);
    return len;
}

void scatterwalk_done_dst(scatter_walk *walk, unsigned int n)
{
    sg_flush_written(walk->sg, walk->offset, n);
    walk->offset += n;
}

void scatterwalk_skip(scatter_walk *walk, unsigned int n)
{
    scatterlist *sg = walk->sg;
    unsigned int pos = walk->offset - sg->pg_offset + n;
    while (pos > sg->length) {
        scatterlist *next = sg_next(sg);
        if (WARN_ON_ONCE(!next)) {
            pos = sg->length;
            break;
        }
        pos -= sg->length;
        sg = next;
    }
    walk->sg = sg;
    walk->offset = sg->pg_offset + pos;
}

void memcpy_from_scatterwalk(void *buf, scatter_walk *walk, unsigned int nbytes)
{
    auto *p = static_cast<u8 *>(buf);
    while (nbytes) {
        unsigned int n = scatterwalk_next(walk, nbytes);
        if (WARN_ON_ONCE(!n))
            return;
        memcpy(p, walk->addr, n);
        scatterwalk_done_src(walk, n);
        p += n;
        nbytes -= n;
    }
}

void memcpy_to_scatterwalk(scatter_walk *walk, const void *buf, unsigned int nbytes)
{
    auto *p = static_cast<const u8 *>(buf);
    while (nbytes) {
        unsigned int n = scatterwalk_next(walk, nbytes);
        if (WARN_ON_ONCE(!n))
            return;
        memcpy(walk->addr, p, n);
        scatterwalk_done_dst(walk, n);
        p += n;
        nbytes -= n;
    }
}

void memcpy_from_sglist(void *buf, scatterlist *sg, unsigned int start, unsigned int nbytes)
{
    if (!nbytes)
        return;
    scatter_walk walk;
    if (WARN_ON_ONCE(!scatterwalk_start_at_pos(&walk, sg, start)))
        return;
    memcpy_from_scatterwalk(buf, &walk, nbytes);
}

void memcpy_to_sglist(scatterlist *sg, unsigned int start, const void *buf, unsigned int nbytes)
{
    if (!nbytes)
        return;
    scatter_walk walk;
    if (WARN_ON_ONCE(!scatterwalk_start_at_pos(&walk, sg, start)))
        return;
    memcpy_to_scatterwalk(&walk, buf, nbytes);
}

void memcpy_sglist(scatterlist *dst, scatterlist *src, unsigned int nbytes)
{
    if (!nbytes)
        return;
    scatter_walk s, d;
    scatterwalk_start(&s, src);
    scatterwalk_start(&d, dst);
    while (nbytes) {
        if (WARN_ON_ONCE(!scatterwalk_next(&s, nbytes) || !scatterwalk_next(&d, nbytes)))
            return;
        // Steps are bounded by both entries, not by a page.
        unsigned int n = min(nbytes, min(sg_end_offset(s.sg) - s.offset, sg_end_offset(d.sg) - d.offset));
        if (s.addr != d.addr) {
            memcpy(d.addr, s.addr, n);
            scatterwalk_done_dst(&d, n);
        } else {
            scatterwalk_done_src(&d, n);
        }
        scatterwalk_done_src(&s, n);
        nbytes -= n;
    }
}

scatterlist *scatterwalk_ffwd(scatterlist dst[2], scatterlist *src, unsigned int len)
{
    if (!len)
        return src;
    while (len >= src->length) {
        scatterlist *next = sg_next(src);
        if (!next)
            break;
        len -= src->length;
        src = next;
    }
    // Past the end of the list: the table describes its exact end.
    if (WARN_ON_ONCE(len > src->length))
        len = src->length;
    sg_init_table(dst, 2);
    sg_set_page(dst, sg_page(src), src->length - len, src->pg_offset + len);
    scatterlist *next = sg_next(src);
    if (next)
        sg_chain(dst, 2, next);
    else
        sg_mark_end(dst);
    return dst;
}

} // namespace vorel

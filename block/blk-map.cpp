// Mapping data into pass-through requests: a kernel buffer (mapped directly, or copied through
// pages of its own when it is misaligned or on the stack), a user buffer or vector (pinned, or
// copied through bounce pages: the kernel's, or pages the caller supplies), and the release
// after completion, which copies read data back to the user.  Every attached bio must fit the
// device's hardware limits unsplit; a vector array that does not is copied instead.  On every
// failure what was allocated or pinned is released and nothing stays attached.
#include <vorel/blk-mq.h>

#include <vorel/blk-map.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>

namespace vorel {

// What a copied bio keeps for its release: whose pages they are and the caller's iterator (a
// user vector with its own copy of the vector array).
struct bio_map_data {
    // Bounce pages allocated here are freed at release; pages from an rq_map_data stay the
    // caller's.
    bool is_our_pages : 1;
    // When set, bio_uncopy_user moves no data back.
    bool is_null_mapped : 1;
    // The position where this bio's data starts, taken before the caller's iterator advances.
    iov_iter iter;
    iovec iov[];
};

// Null stands for too many segments as well as for no memory; bio_copy_user_iov reports both as
// -ENOMEM.
static bio_map_data *bio_alloc_map_data(const iov_iter *data, gfp_t gfp)
{
    if (data->nr_segments > UIO_MAXIOV)
        return nullptr;
    size_t nvec = iter_is_iovec(data) ? data->nr_segments : 0;
    auto *bmd = static_cast<bio_map_data *>(kmalloc(sizeof(bio_map_data) + nvec * sizeof(iovec), gfp));
    if (!bmd)
        return nullptr;
    bmd->iter = *data;
    if (iter_is_iovec(data)) {
        // The caller's array may not outlive the request.
        vorel::memcpy(bmd->iov, data->iov, nvec * sizeof(iovec));
        bmd->iter.iov = bmd->iov;
    }
    return bmd;
}

static block_device *rq_map_bdev(request *rq) { return rq->q->disk ? rq->q->disk->part0 : nullptr; }

static bio *blk_rq_map_bio_alloc(request *rq, unsigned nr_vecs, gfp_t gfp)
{
    return bio_alloc_bioset(rq_map_bdev(rq), u16(nr_vecs), rq->cmd_flags, gfp, &default_bioset);
}

static bool rq_maps_read(const request *rq) { return !op_is_write(req_op(rq)); }

// Links b at the tail of the request, or as its first bio, and counts its bytes. On an error b is
// not linked and stays the caller's to release. A bio that would have to be split gives
// -EREMOTEIO, by which blk_rq_map_user_iov knows that copying may still work.
int blk_rq_append_bio(request *rq, bio *b)
{
    const queue_limits *lim = &rq->q->limits;
    unsigned nr_segs = 0;
    int ret = bio_split_io_at(b, lim, &nr_segs, lim->max_hw_sectors << 9, 0);
    if (ret)
        return ret > 0 ? -EREMOTEIO : ret;
    if (rq->bio) {
        if (!ll_back_merge_fn(rq, b, nr_segs))
            return -EINVAL;
        // Needs the old tail, so it comes before biotail moves to b.
        rq->gap_bit = bio_seg_gap(rq->q, rq->biotail, b, rq->gap_bit);
        rq->biotail->next = b;
        rq->biotail = b;
        b->next = nullptr;
        rq->data_len += b->iter.size;
        return 0;
    }
    rq->nr_phys_segments = u16(nr_segs);
    rq->bio = rq->biotail = b;
    b->next = nullptr;
    rq->data_len = b->iter.size;
    rq->gap_bit = b->gap_bit;
    return 0;
}

// ---- Kernel buffers -------------------------------------------------------------------------

static void bio_copy_kern_endio(bio *b)
{
    bio_free_pages(b);
    bio_put(b);
}

static void bio_copy_kern_endio_read(bio *b)
{
    char *p = static_cast<char *>(b->private_data);
    // Walks all vcnt vectors rather than the iterator, which completion may have advanced. The
    // pieces go back in the order bio_copy_kern cut them.
    for (unsigned i = 0; i < b->vcnt; i++) {
        const biovec &v = b->io_vec[i];
        vorel::memcpy(p, static_cast<char *>(page_address(v.bv_page)) + v.bv_offset, v.bv_len);
        p += v.bv_len;
    }
    bio_copy_kern_endio(b);
}

static bio *bio_copy_kern(request *rq, void *data, unsigned len, gfp_t gfp)
{
    unsigned long addr = reinterpret_cast<unsigned long>(data);
    // Counts the pages the buffer touches, an upper bound for the pieces, since each copy starts
    // at offset 0 of a fresh page. With 4096-byte pages, address 0x1ff0 and length 0x20 touch
    // pages 1 and 2: room for two vectors, of which the copy uses one.
    unsigned long end = (addr + len + PAGE_SIZE - 1) >> PAGE_SHIFT, start = addr >> PAGE_SHIFT;
    if (end < start)
        return static_cast<bio *>(ERR_PTR(-EINVAL));
    bool reading = rq_maps_read(rq);
    bio *b = blk_rq_map_bio_alloc(rq, unsigned(end - start), gfp);
    if (!b)
        return static_cast<bio *>(ERR_PTR(-ENOMEM));
    char *p = static_cast<char *>(data);
    while (len) {
        unsigned bytes = len < PAGE_SIZE ? len : unsigned(PAGE_SIZE);
        page *pg = alloc_pages(GFP_NOIO | __GFP_ZERO | gfp, 0);
        if (!pg) {
            bio_free_pages(b);
            bio_put(b);
            return static_cast<bio *>(ERR_PTR(-ENOMEM));
        }
        if (!reading)
            vorel::memcpy(page_address(pg), p, bytes);
        if (bio_add_page(b, pg, bytes, 0) < int(bytes)) {
            __free_pages(pg, 0);
            break;
        }
        len -= bytes;
        p += bytes;
    }
    // For a read the buffer's address waits in private_data until completion copies into it, so
    // the buffer must stay valid until then.
    if (reading) {
        b->end_io = bio_copy_kern_endio_read;
        b->private_data = data;
    } else {
        b->end_io = bio_copy_kern_endio;
    }
    return b;
}

static void bio_map_kern_endio(bio *b) { bio_put(b); }

static bio *bio_map_kern(request *rq, void *data, unsigned len, gfp_t gfp)
{
    unsigned long addr = reinterpret_cast<unsigned long>(data);
    bio *b;
    // vmalloc memory is contiguous only in its virtual addresses, so room is made for one vector
    // per page touched; other buffers here need a single vector.
    if (is_vmalloc_addr(data)) {
        unsigned long pages = ((addr + len + PAGE_SIZE - 1) >> PAGE_SHIFT) - (addr >> PAGE_SHIFT);
        b = blk_rq_map_bio_alloc(rq, unsigned(pages), gfp);
        if (!b)
            return static_cast<bio *>(ERR_PTR(-ENOMEM));
        if (!bio_add_vmalloc(b, data, len)) {
            bio_put(b);
            return static_cast<bio *>(ERR_PTR(-EINVAL));
        }
        b->private_data = data;
    } else {
        b = blk_rq_map_bio_alloc(rq, 1, gfp);
        if (!b)
            return static_cast<bio *>(ERR_PTR(-ENOMEM));
        bio_add_virt_nofail(b, data, len);
    }
    b->end_io = bio_map_kern_endio;
    return b;
}

static bool blk_rq_aligned(const request_queue *q, unsigned long addr, unsigned long len)
{
    // OR-ing tests address and length at once. With a combined mask of 3, address 0x1000 and
    // length 6 give 0x1006 & 3 = 2, so the buffer counts as misaligned.
    return !((addr | len) & (q->limits.dma_alignment | q->limits.dma_pad_mask));
}

// Zero length, a null buffer and a length above the hardware limit are refused before anything is
// allocated. On success the bio's end_io does the release, so a kernel mapping needs no
// blk_rq_unmap_user.
int blk_rq_map_kern(request *rq, void *kbuf, unsigned len, gfp_t gfp)
{
    request_queue *q = rq->q;
    unsigned long addr = reinterpret_cast<unsigned long>(kbuf);
    if (len > (q->limits.max_hw_sectors << 9) || !len || !kbuf)
        return -EINVAL;
    // A buffer that wraps past the end of the address space is no buffer.
    if (addr + len < addr)
        return -EINVAL;
    bio *b;
    if (!blk_rq_aligned(q, addr, len) || object_is_on_stack(kbuf))
        b = bio_copy_kern(rq, kbuf, len, gfp);
    else
        b = bio_map_kern(rq, kbuf, len, gfp);
    if (IS_ERR(b))
        return int(PTR_ERR(b));
    int ret = blk_rq_append_bio(rq, b);
    if (ret) {
        // The end_io pointer tells which kind of bio this is. A failed read mapping goes through
        // the plain release, not bio_copy_kern_endio_read, so the caller's buffer is not
        // overwritten with data that never arrived.
        if (b->end_io == bio_map_kern_endio)
            bio_put(b);
        else
            bio_copy_kern_endio(b);
    }
    return ret;
}

// ---- User buffers ---------------------------------------------------------------------------

// A vector may run over several pages, and over the end of a compound page when the next one
// lies right after it in memory: the copies go page by page.
static int bio_copy_from_iter(bio *b, iov_iter *iter)
{
    for (unsigned i = 0; i < b->vcnt; i++) {
        const biovec &v = b->io_vec[i];
        for (unsigned done = 0; done < v.bv_len;) {
            // With 4096-byte pages, a vector of 200 bytes at offset 4000 is copied as 96 bytes at
            // the end of its first page and 104 at the start of the next.
            unsigned off = v.bv_offset + done, in = off % unsigned(PAGE_SIZE);
            unsigned n = min(v.bv_len - done, unsigned(PAGE_SIZE) - in);
            if (copy_page_from_iter(v.bv_page + off / PAGE_SIZE, in, n, iter) != n)
                return -EFAULT;
            done += n;
        }
    }
    return 0;
}

// The iterator is taken by value, so the stored one keeps its position. Running out of destination
// counts as success, even with bio data left over; a short copy with room remaining is -EFAULT.
static int bio_copy_to_iter(bio *b, iov_iter iter)
{
    for (unsigned i = 0; i < b->vcnt; i++) {
        const biovec &v = b->io_vec[i];
        for (unsigned done = 0; done < v.bv_len;) {
            unsigned off = v.bv_offset + done, in = off % unsigned(PAGE_SIZE);
            unsigned n = min(v.bv_len - done, unsigned(PAGE_SIZE) - in);
            size_t ret = copy_page_to_iter(v.bv_page + off / PAGE_SIZE, in, n, &iter);
            if (!iov_iter_count(&iter))
                return 0;
            if (ret < n)
                return -EFAULT;
            done += n;
        }
    }
    return 0;
}

// Builds and appends one bounce bio for as much of iter as it can hold and advances iter by that
// amount, so the caller loops until nothing is left. With map_data the pages come from there, and
// its offset moves on too, letting the next bio continue behind this one.
static int bio_copy_user_iov(request *rq, rq_map_data *map_data, iov_iter *iter, gfp_t gfp)
{
    unsigned len = unsigned(iov_iter_count(iter));
    unsigned offset = map_data ? unsigned(map_data->offset & (PAGE_SIZE - 1)) : 0;
    bio_map_data *bmd = bio_alloc_map_data(iter, gfp);
    if (!bmd)
        return -ENOMEM;
    bmd->is_our_pages = !map_data;
    bmd->is_null_mapped = map_data && map_data->null_mapped;
    unsigned long pages = (u64(offset) + len + PAGE_SIZE - 1) / PAGE_SIZE;
    unsigned nr_pages = pages < BIO_MAX_VECS ? unsigned(pages) : BIO_MAX_VECS;
    int ret = -ENOMEM;
    bio *b = nr_pages ? blk_rq_map_bio_alloc(rq, nr_pages, gfp) : nullptr;
    if (!b)
        goto out_bmd;
    {
        unsigned long i = 0, run = 1;
        if (map_data) {
            run = 1ul << map_data->page_order;
            // Here i counts single pages across entries of run pages each. With page_order 2 and
            // an offset of five pages, run is 4 and i is 5, which selects entry 1 and the page at
            // index 1 within it.
            i = map_data->offset / PAGE_SIZE;
        }
        while (len) {
            unsigned bytes = unsigned(PAGE_SIZE) - offset;
            if (bytes > len)
                bytes = len;
            page *pg;
            if (map_data) {
                if (i == map_data->nr_entries * run) {
                    ret = -ENOMEM;
                    goto cleanup;
                }
                pg = map_data->pages[i / run] + (i % run);
                i++;
            } else {
                pg = alloc_pages(GFP_NOIO | gfp, 0);
                if (!pg) {
                    ret = -ENOMEM;
                    goto cleanup;
                }
            }
            // A full bio is no error: the remaining data goes into the next one. The page just
            // allocated is not in the bio, so bio_free_pages would miss it and it is freed here.
            if (bio_add_page(b, pg, bytes, offset) < int(bytes)) {
                if (!map_data)
                    __free_pages(pg, 0);
                break;
            }
            len -= bytes;
            offset = 0;
        }
    }
    if (map_data)
        map_data->offset += b->iter.size;
    if (op_is_write(req_op(rq)) && !bmd->is_null_mapped) {
        ret = bio_copy_from_iter(b, iter);
        if (ret)
            goto cleanup;
    } else if (map_data && map_data->from_user) {
        // The copy-in of a transfer in both directions: the destination read as a source.
        iov_iter src = *iter;
        src.is_source = true;
        ret = bio_copy_from_iter(b, &src);
        if (ret)
            goto cleanup;
        iov_iter_advance(iter, b->iter.size);
    } else {
        // Bytes the device leaves unwritten would otherwise reach the user with whatever the fresh
        // pages held before.
        if (bmd->is_our_pages)
            zero_fill_bio(b);
        iov_iter_advance(iter, b->iter.size);
    }
    // A non-null private_data is how blk_rq_unmap_user tells a copied bio from a pinned one.
    b->private_data = bmd;
    ret = blk_rq_append_bio(rq, b);
    if (ret)
        goto cleanup;
    return 0;
cleanup:
    if (!map_data)
        bio_free_pages(b);
    bio_put(b);
out_bmd:
    kfree(bmd);
    return ret;
}

// Pins the user's pages for one bio and advances iter past them; a buffer needing more than
// BIO_MAX_VECS vectors is continued by the caller's next pass. private_data stays null, which
// marks the bio as pinned.
static int bio_map_user_iov(request *rq, iov_iter *iter, gfp_t gfp)
{
    if (!iov_iter_count(iter))
        return -EINVAL;
    unsigned nr_vecs = unsigned(iov_iter_npages(iter, int(BIO_MAX_VECS)));
    bio *b = blk_rq_map_bio_alloc(rq, nr_vecs, gfp);
    if (!b)
        return -ENOMEM;
    // No alignment of our own: pass-through commands carry what their caller asks.
    int ret = bio_iov_iter_get_pages(b, iter, 0);
    if (ret)
        goto out_put;
    ret = blk_rq_append_bio(rq, b);
    if (ret)
        goto out_release;
    return 0;
out_release:
    // The pages are pinned but the bio is not attached, so no later unmap would reach them.
    // Nothing was read into them, hence no dirty marking.
    bio_release_pages(b, false);
out_put:
    bio_put(b);
    return ret;
}

// A vector array attached as it stands, without copying.
static int blk_rq_map_user_bvec(request *rq, const iov_iter *iter)
{
    size_t count = iov_iter_count(iter);
    if (!count || count > (size_t(rq->q->limits.max_hw_sectors) << 9))
        return -EINVAL;
    // The bio gets no vectors of its own: bio_iov_bvec_set points it at the caller's array, which
    // must stay valid until the request completes.
    bio *b = blk_rq_map_bio_alloc(rq, 0, GFP_KERNEL);
    if (!b)
        return -ENOMEM;
    bio_iov_bvec_set(b, iter);
    int ret = blk_rq_append_bio(rq, b);
    if (ret)
        bio_put(b);
    return ret;
}

// The request must hold no bios on entry, because a failure empties its bio list and data length.
int blk_rq_map_user_iov(request_queue *q, request *rq, rq_map_data *map_data, const iov_iter *iter, gfp_t gfp)
{
    unsigned long align = q->limits.dma_alignment | q->limits.dma_pad_mask;
    bool copy = false, map_bvec = false;
    bio *first = nullptr;
    int ret = -EINVAL;
    // Data is copied when the caller supplies pages, when an address or length misses the DMA
    // alignment, when the iterator is neither a vector array nor user memory, or when a gap
    // between segments breaks the virtual boundary. With a boundary mask of 0xfff, a segment that
    // ends in mid-page and is followed by another forces the copy.
    if (map_data)
        copy = true;
    else if (iov_iter_alignment(iter) & align)
        copy = true;
    else if (iov_iter_is_bvec(iter))
        map_bvec = true;
    else if (!user_backed_iter(iter))
        copy = true;
    else if (q->limits.virt_boundary_mask)
        copy = q->limits.virt_boundary_mask & iov_iter_gap_alignment(iter);
    if (map_bvec) {
        ret = blk_rq_map_user_bvec(rq, iter);
        if (!ret)
            return 0;
        if (ret != -EREMOTEIO)
            goto fail;
        // The array does not fit the device's limits: its data is copied instead.
        copy = true;
    }
    {
        // Working on a copy leaves the caller's iterator where it was. Each pass consumes what one
        // bio holds, so a long buffer becomes a chain of bios.
        iov_iter i = *iter;
        do {
            ret = copy ? bio_copy_user_iov(rq, map_data, &i, gfp) : bio_map_user_iov(rq, &i, gfp);
            if (ret) {
                if (ret == -EREMOTEIO)
                    ret = -EINVAL;
                goto unmap_rq;
            }
            if (!first)
                first = rq->bio;
        } while (iov_iter_count(&i));
    }
    return 0;
unmap_rq:
    blk_rq_unmap_user(first);
fail:
    rq->bio = rq->biotail = nullptr;
    rq->data_len = 0;
    return ret;
}

int blk_rq_map_user(request_queue *q, request *rq, rq_map_data *map_data, void *ubuf, unsigned long len, gfp_t gfp)
{
    iov_iter i;
    int ret = import_ubuf(op_is_write(req_op(rq)) ? WRITE : READ, ubuf, len, &i);
    if (ret < 0)
        return ret;
    return blk_rq_map_user_iov(q, rq, map_data, &i, gfp);
}

// Without vec, ubuf is a plain buffer of buf_len bytes, and a length of zero succeeds with nothing
// mapped. With vec, ubuf is an array of iov_count vectors; if iov_count is zero, buf_len is taken
// as the number of vectors instead and no truncation is done.
int blk_rq_map_user_io(request *rq, rq_map_data *map_data, void *ubuf, unsigned long buf_len, gfp_t gfp, bool vec,
                       int iov_count, bool check_iter_count, int rw)
{
    if (!vec)
        return buf_len ? blk_rq_map_user(rq->q, rq, map_data, ubuf, buf_len, gfp) : 0;
    iovec fast_iov[UIO_FASTIOV];
    iovec *iov = fast_iov;
    iov_iter iter;
    long got = import_iovec(rw, static_cast<const iovec *>(ubuf), iov_count ? unsigned(iov_count) : unsigned(buf_len),
                            UIO_FASTIOV, &iov, &iter);
    if (got < 0)
        return int(got);
    int ret;
    if (iov_count) {
        // The shorter of the vectors' total and buf_len wins.
        iov_iter_truncate(&iter, buf_len);
        if (check_iter_count && !iov_iter_count(&iter)) {
            kfree(iov);
            return -EINVAL;
        }
    }
    ret = blk_rq_map_user_iov(rq->q, rq, map_data, &iter, gfp);
    // The array can go before the request runs: a copied bio has its own copy in bio_map_data, and
    // pinned pages do not need it.
    kfree(iov);
    return ret;
}

static int bio_uncopy_user(bio *b)
{
    auto *bmd = static_cast<bio_map_data *>(b->private_data);
    int ret = 0;
    if (!bmd->is_null_mapped && !op_is_write(bio_op(b))) {
        // A work item finishing an orphaned request has no user space to copy into.
        if (user_backed_iter(&bmd->iter) && !current->mm)
            ret = -EINTR;
        else
            ret = bio_copy_to_iter(b, bmd->iter);
    }
    // Pages and bookkeeping are freed even when the copy back failed, so an error leaves nothing
    // for the caller to release.
    if (bmd->is_our_pages)
        bio_free_pages(b);
    kfree(bmd);
    return ret;
}

// Releases the chain starting at b; null is accepted and does nothing. An error does not stop the
// walk: the remaining bios are still released, and the first error is returned.
int blk_rq_unmap_user(bio *b)
{
    int ret = 0;
    while (b) {
        if (b->private_data) {
            int ret2 = bio_uncopy_user(b);
            if (ret2 && !ret)
                ret = ret2;
        } else {
            // Pinned pages are marked dirty only after a read, when the device wrote into them.
            bio_release_pages(b, !op_is_write(bio_op(b)));
        }
        // The link is read before the put, which may free b.
        bio *next = b->next;
        bio_put(b);
        b = next;
    }
    return ret;
}

EXPORT_SYMBOL(blk_rq_append_bio);
EXPORT_SYMBOL(blk_rq_map_kern);
EXPORT_SYMBOL(blk_rq_map_user);
EXPORT_SYMBOL(blk_rq_map_user_io);
EXPORT_SYMBOL(blk_rq_map_user_iov);
EXPORT_SYMBOL(blk_rq_unmap_user);

} // namespace vorel

// Resource nodes (with their tags), the tagged registration and update records of both tables,
// and registered buffers: pinning, folio coalescing, the locked-memory charge, cloning between
// rings, and the import of registered buffers and vectors into I/O iterators.
#include "rsrc.h"

#include <vorel/blk-mq.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/vmalloc.h>

namespace vorel {

namespace {

constexpr size_t NODE_CACHE_NR = 128;
// Every cached entry has this one size, so a recycled entry fits any buffer of up to
// IO_CACHED_BVECS_SEGS segments.
constexpr size_t IMU_CACHE_SIZE = sizeof(io_reg_buf) + IO_CACHED_BVECS_SEGS * sizeof(io_reg_buf_vec);

// The 32-byte registration and update records.
struct rsrc_register {
    u32 nr;
    u32 flags;
    u64 resv2;
    u64 data;
    u64 tags;
};
static_assert(sizeof(rsrc_register) == 32);
// The first 16 bytes (offset, resv, data) double as the older files-update record, which
// io_register_files_update copies over them, so their order must stay.
struct rsrc_update2 {
    u32 offset;
    u32 resv;
    u64 data;
    u64 tags;
    u32 nr;
    u32 resv2;
};
static_assert(sizeof(rsrc_update2) == 32);
struct clone_record {
    u32 src_fd;
    u32 flags;
    u32 src_off;
    u32 dst_off;
    u32 nr;
    u32 pad[3];
};
static_assert(sizeof(clone_record) == 32);
constexpr u32 RSRC_REGISTER_SPARSE = 0x1;
constexpr u32 CLONE_SRC_REGISTERED = 0x1;
constexpr u32 CLONE_DST_REPLACE = 0x2;

void kfree_entry(void *p) { kfree(p); }

// Small requests get a full cache-sized entry even when they need fewer segments, so that it can
// be recycled later. The contents are not cleared: the caller has to fill in every field,
// including on a cache hit.
io_reg_buf *io_alloc_imu(io_ring_ctx *ctx, u32 nr_bvecs)
{
    if (nr_bvecs <= IO_CACHED_BVECS_SEGS) {
        if (void *p = io_alloc_cache_get(&ctx->imu_cache))
            return static_cast<io_reg_buf *>(p);
        return static_cast<io_reg_buf *>(kmalloc(IMU_CACHE_SIZE, GFP_KERNEL));
    }
    return static_cast<io_reg_buf *>(kvmalloc(sizeof(io_reg_buf) + size_t(nr_bvecs) * sizeof(io_reg_buf_vec), GFP_KERNEL));
}

// The segment count decides which allocator the memory goes back to, so nr_bvecs must be set
// before this is called. A null ctx skips the cache.
void io_free_imu(io_ring_ctx *ctx, io_reg_buf *imu)
{
    if (imu->nr_bvecs <= IO_CACHED_BVECS_SEGS) {
        if (!ctx || !io_alloc_cache_put(&ctx->imu_cache, imu))
            kfree(imu);
    } else {
        kvfree(imu);
    }
}

// The release of a user buffer: one pin of each segment's folio.
void io_release_ubuf(void *priv)
{
    // For user buffers priv is the io_reg_buf itself. A coalesced buffer has one segment per folio
    // and lost its other pins at registration, so one unpin per segment balances the count.
    auto *imu = static_cast<io_reg_buf *>(priv);
    for (u32 i = 0; i < imu->nr_bvecs; i++)
        unpin_user_page(imu->bvec[i].pg);
}

// Cloned tables share one io_reg_buf, so the charge, the pins and the memory go only with the last
// reference. That may happen in a different ring from the one that registered it, which is why
// io_clone_buffers insists on equal charge targets.
void io_buffer_unmap(io_ring_ctx *ctx, io_reg_buf *imu)
{
    if (!atomic_dec_and_test(&imu->refs))
        return;
    if (imu->acct_pages) {
        io_unaccount_mem(ctx->charge_user, imu->acct_pages);
        if (ctx->charge_mm)
            atomic64_sub(long(imu->acct_pages), &ctx->charge_mm->pinned_vm);
    }
    // The release callback may still read the segments, as io_release_ubuf does, so it has to run
    // before the memory is freed.
    imu->release(imu->priv);
    io_free_imu(ctx, imu);
}

} // namespace

// ---- Nodes ----

io_rsrc_node *io_rsrc_node_alloc(io_ring_ctx *ctx, u8 type)
{
    auto *node = static_cast<io_rsrc_node *>(io_alloc_cache_get(&ctx->node_cache));
    if (!node)
        node = static_cast<io_rsrc_node *>(kmalloc(sizeof(io_rsrc_node), GFP_KERNEL));
    // A node from the cache still holds its previous user's values. A stale tag would post a stray
    // completion, and a stale file_ptr would drop a file reference twice.
    if (node) {
        node->type = type;
        atomic_set(&node->refs, 1);
        node->tag = 0;
        node->file_ptr = 0;
    }
    return node;
}

// Called directly on setup errors, where the tag is still 0 and nothing is posted, and otherwise
// when a node's references are gone. A nonzero tag therefore tells the user that no request uses
// the resource any more, not merely that its slot was emptied.
void io_free_rsrc_node(io_ring_ctx *ctx, io_rsrc_node *node)
{
    if (node->tag)
        io_post_aux_cqe(ctx, node->tag, 0, 0);
    if (node->type == IORING_RSRC_FILE) {
        if (node->file_ptr)
            fput(io_slot_file(node));
    } else if (node->buf) {
        io_buffer_unmap(ctx, node->buf);
    }
    if (!io_alloc_cache_put(&ctx->node_cache, node))
        kfree(node);
}

bool io_reset_rsrc_node(io_ring_ctx *ctx, io_rsrc_data *data, u32 index)
{
    io_rsrc_node *node = data->nodes[index];
    if (!node)
        return false;
    // The slot is emptied before the reference is dropped, so the table never points at a node
    // that may already be freed. A request holding its own reference keeps the node alive beyond
    // this.
    data->nodes[index] = nullptr;
    io_put_rsrc_node(ctx, node);
    return true;
}

int io_rsrc_data_alloc(io_rsrc_data *data, u32 nr)
{
    // Zeroed memory matters: a null pointer is how the table marks an empty slot. nr is set only
    // on success, so a failed call leaves no table that looks populated.
    data->nodes = static_cast<io_rsrc_node **>(io_kvmalloc_array(nr, sizeof(io_rsrc_node *), GFP_KERNEL_ACCOUNT | __GFP_ZERO));
    if (!data->nodes)
        return -ENOMEM;
    data->nr = nr;
    return 0;
}

void io_rsrc_data_free(io_ring_ctx *ctx, io_rsrc_data *data)
{
    if (!data->nr)
        return;
    // Slots are released from the last to the first. The final test wraps nr around to its largest
    // value, so it must be set back to 0 below; a zero nr is what the other functions take as "no
    // table".
    while (data->nr--) {
        if (data->nodes[data->nr])
            io_put_rsrc_node(ctx, data->nodes[data->nr]);
    }
    kvfree(data->nodes);
    data->nodes = nullptr;
    data->nr = 0;
}

bool io_rsrc_cache_init(io_ring_ctx *ctx)
{
    bool fail = io_alloc_cache_init(&ctx->node_cache, NODE_CACHE_NR, sizeof(io_rsrc_node), 0);
    // The non-short-circuit |= runs the second init even if the first failed, so both caches have
    // been through init by the time the caller sees the result.
    fail |= io_alloc_cache_init(&ctx->imu_cache, NODE_CACHE_NR, IMU_CACHE_SIZE, 0);
    return fail;
}

void io_rsrc_cache_free(io_ring_ctx *ctx)
{
    io_alloc_cache_free(&ctx->node_cache, kfree_entry);
    io_alloc_cache_free(&ctx->imu_cache, kfree_entry);
}

// Takes ring_lock itself, so the caller must not hold it.
void io_free_rsrc_tables(io_ring_ctx *ctx)
{
    mutex_lock(&ctx->ring_lock);
    if (ctx->file_table.data.nr)
        io_sqe_files_unregister(ctx);
    if (ctx->buf_table.nr)
        io_sqe_buffers_unregister(ctx);
    mutex_unlock(&ctx->ring_lock);
}

// ---- The register records ----

int io_register_rsrc(io_ring_ctx *ctx, void *arg, unsigned size, u8 type)
{
    rsrc_register rr;
    if (size != sizeof rr)
        return -EINVAL;
    memset(&rr, 0, sizeof rr);
    if (copy_from_user(&rr, arg, size))
        return -EFAULT;
    if (!rr.nr || rr.resv2 || (rr.flags & ~RSRC_REGISTER_SPARSE))
        return -EINVAL;
    // A sparse registration creates empty slots only, so it cannot bring data along. For buffers a
    // null data pointer has the same effect with or without the flag, as io_sqe_buffers_register
    // then reads no vectors.
    if ((rr.flags & RSRC_REGISTER_SPARSE) && rr.data)
        return -EINVAL;
    auto *data = reinterpret_cast<void *>(uintptr_t(rr.data));
    auto *tags = reinterpret_cast<const u64 *>(uintptr_t(rr.tags));
    // The record carries 64-bit addresses. Where pointers are 32 bits wide, a value such as
    // 0x100001000 would be cut to 0x1000, so anything that does not survive the round trip is
    // refused.
    if (uintptr_t(rr.data) != rr.data || uintptr_t(rr.tags) != rr.tags)
        return -EFAULT;
    switch (type) {
    case IORING_RSRC_FILE:
        return io_sqe_files_register(ctx, static_cast<const s32 *>(data), rr.nr, tags);
    case IORING_RSRC_BUFFER:
        return io_sqe_buffers_register(ctx, static_cast<const iovec *>(data), rr.nr, tags);
    }
    return -EINVAL;
}

namespace {

int io_sqe_buffer_register(io_ring_ctx *ctx, const iovec *iov, io_rsrc_node **out);

// Replaces slots one at a time and stops at the first failure. Slots already done stay replaced
// and their number is returned; the error is seen only if the very first slot failed. Five slots
// with a bad third vector give 2.
int __io_sqe_buffers_update(io_ring_ctx *ctx, const rsrc_update2 *up, unsigned nr_args)
{
    if (!ctx->buf_table.nr)
        return -ENXIO;
    // The sum cannot wrap, because __io_register_rsrc_update has already checked it.
    if (up->offset + nr_args > ctx->buf_table.nr)
        return -EINVAL;
    const auto *uvec = reinterpret_cast<const iovec *>(uintptr_t(up->data));
    const auto *tags = reinterpret_cast<const u64 *>(uintptr_t(up->tags));
    unsigned done = 0;
    int err = 0;
    for (; done < nr_args; done++) {
        iovec iov;
        u64 tag = 0;
        if (copy_from_user(&iov, uvec + done, sizeof iov)) {
            err = -EFAULT;
            break;
        }
        if (tags && copy_from_user(&tag, tags + done, sizeof tag)) {
            err = -EFAULT;
            break;
        }
        io_rsrc_node *node = nullptr;
        err = io_sqe_buffer_register(ctx, &iov, &node);
        if (err)
            break;
        if (tag) {
            // An empty vector yields no node, and without a node there is nothing to carry the
            // tag.
            if (!node) {
                err = -EINVAL;
                break;
            }
            node->tag = tag;
        }
        u32 i = up->offset + done;
        // The new buffer is complete by now, so a failure above leaves the old one in its slot. An
        // empty vector stores null and so clears the slot.
        io_reset_rsrc_node(ctx, &ctx->buf_table, i);
        ctx->buf_table.nodes[i] = node;
    }
    return done ? int(done) : err;
}

int __io_register_rsrc_update(io_ring_ctx *ctx, u8 type, const rsrc_update2 *up, unsigned nr_args)
{
    u32 tmp;
    if (__builtin_add_overflow(up->offset, nr_args, &tmp))
        return -EOVERFLOW;
    switch (type) {
    case IORING_RSRC_FILE:
        return __io_sqe_files_update(ctx, up->offset, up->data, up->tags, nr_args);
    case IORING_RSRC_BUFFER:
        return __io_sqe_buffers_update(ctx, up, nr_args);
    }
    return -EINVAL;
}

} // namespace

int io_register_files_update(io_ring_ctx *ctx, void *arg, unsigned nr_args)
{
    if (!nr_args)
        return -EINVAL;
    rsrc_update2 up;
    // Only half of the record is copied below. The zeroed rest gives a null tags pointer, so this
    // form updates without tags, and the slot count comes from nr_args.
    memset(&up, 0, sizeof up);
    // The older record: first slot, reserved, data (16 bytes).
    if (copy_from_user(&up, arg, 16))
        return -EFAULT;
    if (up.resv || up.resv2)
        return -EINVAL;
    return __io_register_rsrc_update(ctx, IORING_RSRC_FILE, &up, nr_args);
}

int io_register_rsrc_update(io_ring_ctx *ctx, void *arg, unsigned size, u8 type)
{
    rsrc_update2 up;
    if (size != sizeof up)
        return -EINVAL;
    if (copy_from_user(&up, arg, sizeof up))
        return -EFAULT;
    if (!up.nr || up.resv || up.resv2)
        return -EINVAL;
    return __io_register_rsrc_update(ctx, type, &up, up.nr);
}

// ---- Registered buffers ----

// Whether a page of a compound page is already charged: earlier in this buffer or in another
// registered buffer of the ring.
static bool headpage_already_acct(io_ring_ctx *ctx, page **pages, int nr_pages, page *hpage)
{
    // The caller passes only the pages before the current one. Ordinary pages are skipped, since
    // they are charged singly and need no search for duplicates.
    for (int i = 0; i < nr_pages; i++) {
        if (!PageCompound(pages[i]))
            continue;
        if (compound_head(pages[i]) == hpage)
            return true;
    }
    for (u32 i = 0; i < ctx->buf_table.nr; i++) {
        io_rsrc_node *node = ctx->buf_table.nodes[i];
        // Kernel buffers carry no charge, so finding a folio in one must not suppress the charge
        // here.
        if (!node || node->buf->is_kbuf)
            continue;
        io_reg_buf *imu = node->buf;
        for (u32 j = 0; j < imu->nr_bvecs; j++) {
            if (!PageCompound(imu->bvec[j].pg))
                continue;
            if (compound_head(imu->bvec[j].pg) == hpage)
                return true;
        }
    }
    return false;
}

// Ordinary pages count one each, while touching any page of a compound page charges all of it,
// since a pin holds the whole folio. One ordinary page plus two pages of a 16-page folio cost 1 +
// 16 = 17. On failure acct_pages is 0 and nothing stays charged.
int io_buffer_account_pin(io_ring_ctx *ctx, page **pages, int nr_pages, io_reg_buf *imu, page **last_hpage)
{
    imu->acct_pages = 0;
    for (int i = 0; i < nr_pages; i++) {
        if (!PageCompound(pages[i])) {
            imu->acct_pages++;
            continue;
        }
        page *hpage = compound_head(pages[i]);
        // Neighbouring pages usually share a folio; remembering the last head avoids the full
        // search for them.
        if (hpage == *last_hpage)
            continue;
        *last_hpage = hpage;
        if (headpage_already_acct(ctx, pages, i, hpage))
            continue;
        imu->acct_pages += folio_nr_pages(page_folio(hpage));
    }
    if (!imu->acct_pages)
        return 0;
    int ret = 0;
    if (ctx->charge_user)
        ret = io_account_mem(ctx->charge_user, imu->acct_pages);
    if (ret) {
        imu->acct_pages = 0;
        return ret;
    }
    // Raised only after the user charge succeeded, so the error return above has nothing to undo.
    if (ctx->charge_mm)
        atomic64_add(long(imu->acct_pages), &ctx->charge_mm->pinned_vm);
    return 0;
}

// The coalescing test: the pages form whole folios of one size larger than a page (the first
// may start inside its folio, the last may end early).  Gives the folio shift and the first
// page's index in its folio.
bool io_check_coalesce_buffer(page **pages, int nr_pages, unsigned *shift, unsigned long *first_idx, int *nr_folios)
{
    // Needs at least one page. The outputs are written only on success, so the caller's defaults
    // survive a false result.
    folio *f = page_folio(pages[0]);
    unsigned long fsize = folio_nr_pages(f);
    if (fsize <= 1)
        return false;
    unsigned long idx0 = page_to_pfn(pages[0]) - page_to_pfn(&f->p);
    unsigned long count = 1, nr = 1;
    // Pages the first folio must supply before the next may begin. Starting at index 5 of a
    // 16-page folio, exactly 11 contiguous pages have to come first.
    unsigned long in_first = fsize - idx0;
    for (int i = 1; i < nr_pages; i++) {
        folio *g = page_folio(pages[i]);
        if (g == f && page_to_pfn(pages[i]) == page_to_pfn(pages[i - 1]) + 1) {
            count++;
            continue;
        }
        // A new folio starts: the previous one must have been covered to its end.
        if (nr == 1 ? count != in_first : count != fsize)
            return false;
        // Later folios must have the same size and be entered at their first page. The segment
        // lookup in io_import_fixed depends on this, as it finds a middle segment with a shift
        // alone.
        if (folio_nr_pages(g) != fsize || page_to_pfn(pages[i]) != page_to_pfn(&g->p))
            return false;
        f = g;
        count = 1;
        nr++;
    }
    // Turns the folio size into a byte shift: 16 pages need four steps, giving PAGE_SHIFT + 4.
    unsigned s = PAGE_SHIFT;
    while ((1ul << (s - PAGE_SHIFT)) < fsize)
        s++;
    *shift = s;
    *first_idx = idx0;
    *nr_folios = int(nr);
    return true;
}

namespace {

// Pins the user range, merges whole folios where possible, charges the memory and fills the
// segments. Success with a null *out means an empty slot. The node it hands out has one reference,
// which belongs to the table once the caller stores it.
int io_sqe_buffer_register(io_ring_ctx *ctx, const iovec *iov, io_rsrc_node **out)
{
    *out = nullptr;
    unsigned long base = reinterpret_cast<unsigned long>(iov->iov_base);
    size_t len = iov->iov_len;
    // A null base with zero length asks for an empty slot; a null base with a length is an error.
    if (!base) {
        if (len)
            return -EFAULT;
        return 0;
    }
    if (!len || len > (1ul << 30))
        return -EFAULT;
    unsigned long end;
    // The end must not wrap, nor lie in the last page of the address space, where rounding it up
    // to a page boundary would wrap to 0.
    if (__builtin_add_overflow(base, len, &end) || end > ~(unsigned long)(PAGE_SIZE - 1))
        return -EOVERFLOW;
    io_rsrc_node *node = io_rsrc_node_alloc(ctx, IORING_RSRC_BUFFER);
    if (!node)
        return -ENOMEM;
    // The error paths pass this node to io_free_rsrc_node, which would unmap any buffer it finds
    // here.
    node->buf = nullptr;
    int nr_pages = 0;
    page **pages = io_pin_pages(base, len, &nr_pages);
    if (IS_ERR(pages)) {
        io_free_rsrc_node(ctx, node);
        return int(PTR_ERR(pages));
    }
    // These defaults describe a buffer with one segment per page and stay in force when coalescing
    // does not apply.
    unsigned shift = PAGE_SHIFT;
    unsigned long first_idx = 0;
    int nr_segs = nr_pages;
    bool coalesced = false;
    if (nr_pages > 1) {
        int nr_folios;
        if (io_check_coalesce_buffer(pages, nr_pages, &shift, &first_idx, &nr_folios)) {
            // One page pointer per folio: the pins of the others go.
            int j = 0;
            for (int i = 0; i < nr_pages; i++) {
                if (i == 0 || page_folio(pages[i]) != page_folio(pages[i - 1]))
                    pages[j++] = pages[i];
                else
                    unpin_user_page(pages[i]);
            }
            // The first segment is described from its folio's head.
            pages[0] = compound_head(pages[0]);
            nr_segs = nr_folios;
            coalesced = true;
        }
    }
    io_reg_buf *imu = io_alloc_imu(ctx, u32(nr_segs));
    int ret = -ENOMEM;
    if (!imu)
        goto fail;
    imu->nr_bvecs = u32(nr_segs);
    {
        page *last_hpage = nullptr;
        // The buffer is not in the table yet, so the duplicate search sees it only through the
        // pages array and sees earlier buffers through the table.
        ret = io_buffer_account_pin(ctx, pages, nr_segs, imu, &last_hpage);
    }
    // The charge failed and no pin has been handed over, so the buffer memory is freed directly
    // instead of through io_buffer_unmap.
    if (ret) {
        io_free_imu(ctx, imu);
        goto fail;
    }
    imu->ubuf = base;
    imu->len = u32(len);
    imu->folio_shift = shift;
    imu->release = io_release_ubuf;
    imu->priv = imu;
    imu->is_kbuf = false;
    imu->dir = IO_IMU_DEST | IO_IMU_SOURCE;
    atomic_set(&imu->refs, 1);
    {
        size_t fsize = size_t(1) << shift;
        size_t off = base & (PAGE_SIZE - 1);
        // The first segment starts at its folio's head, so the pages skipped there join the
        // offset. With 64 KiB folios, 4 KiB pages, first_idx 5 and a base 512 bytes into its page,
        // off is 512 + 20480 = 20992. A length of 100000 then splits into 44544 and 55456 bytes.
        if (coalesced)
            off += first_idx << PAGE_SHIFT;
        size_t left = len;
        for (int i = 0; i < nr_segs; i++) {
            size_t vec_len = fsize - off < left ? fsize - off : left;
            imu->bvec[i] = {pages[i], u32(vec_len), u32(off)};
            off = 0;
            left -= vec_len;
        }
    }
    node->buf = imu;
    // Only the array of pointers is freed; the pins now belong to the segments and go in
    // io_release_ubuf.
    kvfree(pages);
    *out = node;
    return 0;
fail:
    // nr_segs rather than nr_pages: after coalescing, the pins of the other pages are already
    // gone.
    unpin_user_pages(pages, unsigned(nr_segs));
    kvfree(pages);
    io_free_rsrc_node(ctx, node);
    return ret;
}

} // namespace

int io_sqe_buffers_unregister(io_ring_ctx *ctx)
{
    if (!ctx->buf_table.nr)
        return -ENXIO;
    io_rsrc_data_free(ctx, &ctx->buf_table);
    return 0;
}

// All or nothing, unlike an update: any failure empties the whole table again and returns the
// error.
int io_sqe_buffers_register(io_ring_ctx *ctx, const iovec *arg, unsigned nr_args, const u64 *tags)
{
    if (ctx->buf_table.nr)
        return -EBUSY;
    if (!nr_args || nr_args > IORING_MAX_REG_BUFFERS)
        return -EINVAL;
    io_rsrc_data data = {};
    int ret = io_rsrc_data_alloc(&data, nr_args);
    if (ret)
        return ret;
    // The table is installed at once: accounting looks at the buffers already registered.
    ctx->buf_table = data;
    for (unsigned i = 0; i < nr_args; i++) {
        // Without a vector array each slot keeps this empty vector and so gets no node. A nonzero
        // tag for such a slot is refused below.
        iovec iov = {nullptr, 0};
        if (arg && copy_from_user(&iov, arg + i, sizeof iov)) {
            ret = -EFAULT;
            break;
        }
        u64 tag = 0;
        if (tags && copy_from_user(&tag, tags + i, sizeof tag)) {
            ret = -EFAULT;
            break;
        }
        io_rsrc_node *node = nullptr;
        ret = io_sqe_buffer_register(ctx, &iov, &node);
        if (ret)
            break;
        if (tag) {
            if (!node) {
                ret = -EINVAL;
                break;
            }
            node->tag = tag;
        }
        ctx->buf_table.nodes[i] = node;
    }
    // Unregistering frees the nodes made so far, and io_free_rsrc_node posts for any tag it still
    // finds, so the tags are cleared first.
    if (ret) {
        // Tearing down a partial table posts no tag completions.
        for (u32 i = 0; i < ctx->buf_table.nr; i++)
            if (ctx->buf_table.nodes[i])
                ctx->buf_table.nodes[i]->tag = 0;
        io_sqe_buffers_unregister(ctx);
    }
    return ret;
}

// Looks the buffer up once per request and takes a reference, so a later update or unregistration
// of the slot cannot free the buffer under the request. Further calls return the same node without
// another reference.
io_rsrc_node *io_find_buf_node(io_request *req, unsigned issue_flags)
{
    io_ring_ctx *ctx = req->ctx;
    if (req->flags & REQ_BUF_NODE)
        return static_cast<io_rsrc_node *>(req->buf_node);
    req->flags |= REQ_BUF_NODE;
    // The flag says the caller does not hold ring_lock. Lookup and reference must happen under one
    // hold of it, or the slot could be emptied and its node freed in between.
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_lock(&ctx->ring_lock);
    io_rsrc_node *node = io_rsrc_node_lookup(&ctx->buf_table, req->buf_index);
    if (node)
        atomic_inc(&node->refs);
    req->buf_node = node;
    // The flag stays set only while buf_node holds a real reference, so a failed lookup leaves
    // nothing to drop.
    if (!node)
        req->flags &= ~REQ_BUF_NODE;
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_unlock(&ctx->ring_lock);
    return node;
}

namespace {

// The range must lie wholly inside the buffer. A zero length passes even at the very end, so
// callers treat that case separately.
bool validate_fixed_range(u64 buf_addr, size_t len, const io_reg_buf *imu)
{
    u64 buf_end;
    if (__builtin_add_overflow(buf_addr, u64(len), &buf_end))
        return false;
    if (buf_addr < imu->ubuf || buf_end > imu->ubuf + imu->len)
        return false;
    if (len > IO_MAX_IMPORT)
        return false;
    return true;
}

// The registered segments reuse the iterator's vector kind: a biovec array with the same layout.
static_assert(sizeof(io_reg_buf_vec) == sizeof(biovec));

int io_import_fixed(int ddir, iov_iter *iter, io_reg_buf *imu, u64 buf_addr, size_t len)
{
    if (!validate_fixed_range(buf_addr, len, imu))
        return -EFAULT;
    // User buffers allow both directions; one lent by a driver allows only the direction that
    // suits its block request.
    if (!(imu->dir & (1u << ddir)))
        return -EFAULT;
    const auto *bv = reinterpret_cast<const biovec *>(imu->bvec);
    if (!len) {
        iov_iter_bvec(iter, unsigned(ddir), bv, 0, 0);
        return 0;
    }
    size_t offset = size_t(buf_addr - imu->ubuf);
    // Kernel segments have arbitrary sizes, so no shift can find the right one. The iterator
    // covers everything up to the end of the range and is then advanced over the unwanted front.
    if (imu->is_kbuf) {
        iov_iter_bvec(iter, unsigned(ddir), bv, imu->nr_bvecs, offset + len);
        iov_iter_advance(iter, offset);
        return 0;
    }
    size_t folio_mask = (size_t(1) << imu->folio_shift) - 1;
    u32 seg = 0;
    size_t from_start = imu->bvec[0].offset + offset; // from the start of the first segment's run
    // Take 4 KiB folios and a first segment of 3584 bytes at offset 512. For offset 5000 and
    // length 1000, 1416 bytes remain after the first segment, so seg is 1 and the position in it
    // 1416. The count below is (1416 + 1000 + 4095) >> 12 = 1.
    if (offset >= imu->bvec[0].len) {
        // Past the first segment: the middle ones all have the folio size.
        offset -= imu->bvec[0].len;
        seg = 1 + u32(offset >> imu->folio_shift);
        offset &= folio_mask;
        from_start = offset;
    }
    // Rounds up to whole folios from the start of the first folio used, so a range crossing a
    // boundary gets the extra segment.
    u32 nr_segs = u32((from_start + len + folio_mask) >> imu->folio_shift);
    if (nr_segs > imu->nr_bvecs - seg)
        nr_segs = imu->nr_bvecs - seg;
    iov_iter_bvec(iter, unsigned(ddir), bv + seg, nr_segs, len);
    // Bytes consumed of the first segment (from its own start).
    iter->seg_offset = u32(seg == 0 ? from_start - imu->bvec[0].offset : offset);
    return 0;
}

} // namespace

int io_import_reg_buf(io_request *req, iov_iter *iter, u64 buf_addr, size_t len, int ddir, unsigned issue_flags)
{
    io_rsrc_node *node = io_find_buf_node(req, issue_flags);
    if (!node)
        return -EFAULT;
    return io_import_fixed(ddir, iter, node->buf, buf_addr, len);
}

// ---- The vector cache and registered vectors ----

void io_vec_free(io_vec *iv)
{
    kfree(iv->iov);
    iv->iov = nullptr;
    iv->nr = 0;
}

// Replaces the array without keeping its contents. The new one is allocated first, so a failure
// leaves iv as it was.
int io_vec_realloc(io_vec *iv, unsigned nr_entries)
{
    if (nr_entries > 0x10000000u)
        return -ENOMEM;
    auto *iov = static_cast<iovec *>(kmalloc(size_t(nr_entries) * sizeof(iovec), GFP_KERNEL));
    if (!iov)
        return -ENOMEM;
    io_vec_free(iv);
    iv->iov = iov;
    iv->nr = nr_entries;
    return 0;
}

int io_prep_reg_iovec(io_request *req, io_vec *iv, const iovec *uvec, size_t uvec_segs)
{
    if (uvec_segs > UIO_MAXIOV)
        return -EINVAL;
    // A large enough array is reused. Otherwise the cleanup flag is raised, since the request now
    // owns memory that has to be freed.
    if (iv->nr < uvec_segs) {
        int ret = io_vec_realloc(iv, unsigned(uvec_segs));
        if (ret)
            return ret;
        req->flags |= REQ_NEED_CLEANUP;
    }
    // The user vectors go to the end of the cache: the page vectors are built from its start.
    iovec *iov = iv->iov + (iv->nr - uvec_segs);
    if (copy_from_user(iov, uvec, uvec_segs * sizeof(iovec)))
        return -EFAULT;
    // The buffer is not looked up yet; the vectors are only stored here, and io_import_reg_vec
    // resolves them later.
    req->flags |= REQ_IMPORT_AT_ISSUE;
    return 0;
}

// Turns the stored user vectors into one list of page segments, held in the same allocation as the
// vectors themselves. nr_iovs must be the count given to io_prep_reg_iovec, and vec->nr must be
// unchanged since, because the vectors are found by counting back from the end.
int io_import_reg_vec(int ddir, iov_iter *iter, io_request *req, io_vec *vec, unsigned nr_iovs, unsigned issue_flags)
{
    io_rsrc_node *node = io_find_buf_node(req, issue_flags);
    if (!node)
        return -EFAULT;
    io_reg_buf *imu = node->buf;
    if (!(imu->dir & (1u << ddir)))
        return -EFAULT;
    unsigned iovec_off = vec->nr - nr_iovs;
    iovec *iov = vec->iov + iovec_off;
    // The page vectors needed: per vector its length in folios plus the two partial ends.
    size_t max_segs = 0;
    // The lengths have not been validated yet, so the sum is checked for overflow and an absurd
    // length fails here or at the size limit below.
    for (unsigned i = 0; i < nr_iovs; i++) {
        size_t add = (iov[i].iov_len >> imu->folio_shift) + 2;
        if (__builtin_add_overflow(max_segs, add, &max_segs))
            return -EOVERFLOW;
    }
    // A page vector takes 12 bytes, an iovec 8: the cache must hold both.
    size_t need_bytes;
    if (__builtin_mul_overflow(max_segs, sizeof(biovec), &need_bytes))
        return -EOVERFLOW;
    // Bytes are rounded up to iovec units, and the vectors are added on top so the two areas
    // cannot overlap. Two vectors of 8192 bytes with 4 KiB folios need up to 4 segments each: 8 *
    // 12 = 96 bytes, or 12 units, plus 2 makes 14.
    size_t need = (need_bytes + sizeof(iovec) - 1) / sizeof(iovec) + nr_iovs;
    if (need > vec->nr) {
        if (need > 0x10000000u)
            return -ENOMEM;
        auto *n = static_cast<iovec *>(kmalloc(need * sizeof(iovec), GFP_KERNEL));
        if (!n)
            return -ENOMEM;
        // The vectors go to the end of the new array, keeping the layout that the offset
        // computation expects. They must be copied before the old array is freed, as iov points
        // into it.
        memcpy(n + (need - nr_iovs), iov, nr_iovs * sizeof(iovec));
        kfree(vec->iov);
        vec->iov = n;
        vec->nr = u32(need);
        req->flags |= REQ_NEED_CLEANUP;
        iovec_off = vec->nr - nr_iovs;
        iov = vec->iov + iovec_off;
    }
    auto *res_bvec = reinterpret_cast<biovec *>(vec->iov);
    unsigned res_idx = 0;
    size_t total = 0;
    size_t folio_size = size_t(1) << imu->folio_shift;
    for (unsigned i = 0; i < nr_iovs; i++) {
        u64 addr = reinterpret_cast<uintptr_t>(iov[i].iov_base);
        size_t len = iov[i].iov_len;
        // Copy out before the page vectors may overwrite the iovec.
        if (!validate_fixed_range(addr, len, imu))
            return -EFAULT;
        if (__builtin_add_overflow(total, len, &total))
            return -EOVERFLOW;
        // The limit applies to the sum as well, since many vectors may name the same part of the
        // buffer.
        if (total > IO_MAX_IMPORT)
            return -EINVAL;
        if (!len)
            continue;
        size_t off = size_t(addr - imu->ubuf);
        u32 seg = 0;
        // Position within the segment's folio, counted from the folio's start and not from the
        // segment's data, because the segment offset is included.
        size_t in = imu->bvec[0].offset + off;
        if (off >= imu->bvec[0].len) {
            off -= imu->bvec[0].len;
            seg = 1 + u32(off >> imu->folio_shift);
            in = off & (folio_size - 1);
        }
        // Split at the segment (folio) boundaries.
        while (len && seg < imu->nr_bvecs) {
            const io_reg_buf_vec &src = imu->bvec[seg];
            // Bytes from the current position to the end of the segment. With the first segment
            // 3584 bytes long and 4 KiB folios, a vector at offset 5000 of 4000 bytes starts at
            // 1416 in segment 1, takes 2680 there and the other 1320 from segment 2.
            size_t avail = size_t(src.offset) + src.len - in;
            size_t take = len < avail ? len : avail;
            res_bvec[res_idx++] = {src.pg, u32(take), u32(in)};
            len -= take;
            seg++;
            if (seg < imu->nr_bvecs)
                in = imu->bvec[seg].offset;
        }
    }
    iov_iter_bvec(iter, unsigned(ddir), res_bvec, res_idx, total);
    return 0;
}

// ---- Cloning ----

namespace {

// Locks in address order, so two tasks cloning between the same rings in opposite directions
// cannot each hold one lock and wait for the other. The rings must differ, as the mutex cannot be
// taken twice.
void lock_two_rings(io_ring_ctx *a, io_ring_ctx *b)
{
    if (a > b) {
        io_ring_ctx *t = a;
        a = b;
        b = t;
    }
    mutex_lock(&a->ring_lock);
    mutex_lock(&b->ring_lock);
}

// Builds a complete new table beside the old one and swaps it in at the end, so a failure leaves
// the destination untouched. Source and destination may be the same ring. The locks of both rings
// must be held, so that neither table changes meanwhile.
int io_clone_buffers(io_ring_ctx *ctx, io_ring_ctx *src_ctx, const clone_record *arg)
{
    if (!arg->nr && (arg->dst_off || arg->src_off))
        return -EINVAL;
    // A shared buffer is uncharged through whichever ring drops it last, so both rings must charge
    // the same user and the same mm.
    if (ctx->charge_user != src_ctx->charge_user || ctx->charge_mm != src_ctx->charge_mm)
        return -EINVAL;
    if (!src_ctx->buf_table.nr)
        return -ENXIO;
    u32 nbufs = src_ctx->buf_table.nr;
    // Zero means the whole source table; the check at the top ensures that no offsets come with
    // it.
    u32 nr = arg->nr ? arg->nr : nbufs;
    if (nr > nbufs || nr > IORING_MAX_REG_BUFFERS)
        return -EINVAL;
    u32 off;
    if (__builtin_add_overflow(arg->src_off, nr, &off) || off > nbufs)
        return -EOVERFLOW;
    if (__builtin_add_overflow(arg->dst_off, nr, &off))
        return -EOVERFLOW;
    if (off > IORING_MAX_REG_BUFFERS)
        return -EINVAL;
    // The table grows if needed and never shrinks. With 10 slots, dst_off 8 and nr 4, it gets 12:
    // slots 0 to 7 are kept and 8 to 11 come from the source.
    u32 new_nr = off > ctx->buf_table.nr ? off : ctx->buf_table.nr;
    io_rsrc_data data = {};
    int ret = io_rsrc_data_alloc(&data, new_nr);
    if (ret)
        return ret;
    // The destination's nodes outside the cloned range are shared.
    for (u32 i = 0; i < ctx->buf_table.nr; i++) {
        if (i >= arg->dst_off && i < arg->dst_off + nr)
            continue;
        if (io_rsrc_node *n = ctx->buf_table.nodes[i]) {
            atomic_inc(&n->refs);
            data.nodes[i] = n;
        }
    }
    for (u32 i = 0; i < nr; i++) {
        io_rsrc_node *src = src_ctx->buf_table.nodes[arg->src_off + i];
        // An empty source slot leaves its destination slot empty, even if the old table had a
        // buffer there.
        if (!src)
            continue;
        io_rsrc_node *dst = io_rsrc_node_alloc(ctx, IORING_RSRC_BUFFER);
        if (!dst) {
            io_rsrc_data_free(ctx, &data);
            return -ENOMEM;
        }
        // The clone gets its own node but shares the buffer and its pins. The new node's tag stays
        // 0, so dropping the clone posts no completion.
        atomic_inc(&src->buf->refs);
        dst->buf = src->buf;
        data.nodes[arg->dst_off + i] = dst;
    }
    // Kept nodes and shared buffers hold extra references by now, so this frees only what the new
    // table does not use. That order also makes cloning within one ring work.
    if (ctx->buf_table.nr)
        io_rsrc_data_free(ctx, &ctx->buf_table);
    ctx->buf_table = data;
    return 0;
}

} // namespace

// Entered with the ring's lock held, and returns with it held, although it is dropped in between
// when another ring is the source.
int io_register_clone_buffers(io_ring_ctx *ctx, void *arg)
{
    clone_record buf;
    if (copy_from_user(&buf, arg, sizeof buf))
        return -EFAULT;
    if (buf.flags & ~(CLONE_SRC_REGISTERED | CLONE_DST_REPLACE))
        return -EINVAL;
    if (buf.pad[0] || buf.pad[1] || buf.pad[2])
        return -EINVAL;
    if (!(buf.flags & CLONE_DST_REPLACE) && ctx->buf_table.nr)
        return -EBUSY;
    file *f = io_uring_ctx_get_file(buf.src_fd, buf.flags & CLONE_SRC_REGISTERED);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    auto *src_ctx = static_cast<io_ring_ctx *>(f->private_data);
    int ret;
    if (src_ctx != ctx) {
        // The lock has to be given up first, since address order may require the source's lock to
        // be taken before this one. Another task may register buffers in that gap, so the
        // empty-table test is repeated below.
        mutex_unlock(&ctx->ring_lock);
        lock_two_rings(ctx, src_ctx);
        if ((src_ctx->flags & SETUP_ONE_SUBMITTER) && src_ctx->submitter != current)
            ret = -EEXIST;
        else if (!(buf.flags & CLONE_DST_REPLACE) && ctx->buf_table.nr)
            ret = -EBUSY;
        else
            ret = io_clone_buffers(ctx, src_ctx, &buf);
        mutex_unlock(&src_ctx->ring_lock);
    } else {
        ret = io_clone_buffers(ctx, src_ctx, &buf);
    }
    // Only a lookup by ordinary descriptor leaves a file reference to drop here.
    if (!(buf.flags & CLONE_SRC_REGISTERED))
        fput(f);
    return ret;
}

// ---- Kernel buffers lent by drivers ----

int io_buffer_register_bvec(io_request *cmd_req, request *rq, void (*release)(void *), unsigned index,
                            unsigned issue_flags)
{
    // Puts the segments of a block request into an empty slot of an existing table, without
    // pinning or charging anything. The driver's callback runs when the last reference goes, so
    // the block request must stay valid until then.
    io_ring_ctx *ctx = cmd_req->ctx;
    int ret = 0;
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_lock(&ctx->ring_lock);
    io_rsrc_data *data = &ctx->buf_table;
    if (index >= data->nr) {
        ret = -EINVAL;
        goto unlock;
    }
    if (data->nodes[index]) {
        ret = -EBUSY;
        goto unlock;
    }
    {
        // Counts the segments first, since the buffer is allocated in one piece. A special payload
        // lives in the request itself and not in its bio list, so it counts as one.
        u32 nr_bvecs = 0;
        if (rq->rq_flags & RQF_SPECIAL_PAYLOAD) {
            nr_bvecs = 1;
        } else {
            for (bio *b = rq->bio; b; b = b->next)
                nr_bvecs += b->vcnt - b->iter.idx;
        }
        io_rsrc_node *node = io_rsrc_node_alloc(ctx, IORING_RSRC_BUFFER);
        if (!node) {
            ret = -ENOMEM;
            goto unlock;
        }
        io_reg_buf *imu = io_alloc_imu(ctx, nr_bvecs ? nr_bvecs : 1);
        if (!imu) {
            io_free_rsrc_node(ctx, node);
            ret = -ENOMEM;
            goto unlock;
        }
        // The request's own segments, from where each bio stands.
        u32 n = 0;
        if (rq->rq_flags & RQF_SPECIAL_PAYLOAD) {
            imu->bvec[n++] = {rq->special_vec.bv_page, rq->special_vec.bv_len, rq->special_vec.bv_offset};
        } else {
            for (bio *b = rq->bio; b; b = b->next) {
                u32 left = b->iter.size;
                for (u32 i = b->iter.idx; i < b->vcnt && left; i++) {
                    const biovec &v = b->io_vec[i];
                    // Only the segment where the bio stands can be partly consumed. With bvec_done
                    // 1024, 6000 bytes left and 4096-byte segments, the first entry gets 3072
                    // bytes at offset + 1024 and the second the remaining 2928.
                    u32 skip = i == b->iter.idx ? b->iter.bvec_done : 0;
                    u32 len = v.bv_len - skip < left ? v.bv_len - skip : left;
                    imu->bvec[n++] = {v.bv_page, len, v.bv_offset + skip};
                    left -= len;
                }
            }
        }
        imu->nr_bvecs = n;
        // There is no user address, so the addresses used with this buffer are plain byte offsets
        // from 0, and validate_fixed_range checks them as such.
        imu->ubuf = 0;
        imu->len = blk_rq_bytes(rq);
        imu->acct_pages = 0;
        imu->folio_shift = PAGE_SHIFT;
        atomic_set(&imu->refs, 1);
        imu->release = release;
        imu->priv = rq;
        imu->is_kbuf = true;
        // A read request fills the buffer; a write request's data is read from it.
        imu->dir = op_is_write(rq->cmd_flags) ? IO_IMU_SOURCE : IO_IMU_DEST;
        node->buf = imu;
        data->nodes[index] = node;
    }
unlock:
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_unlock(&ctx->ring_lock);
    return ret;
}

// Removes only buffers added by io_buffer_register_bvec; a slot holding a user buffer gives
// -EBUSY, and an empty or out-of-range one -EINVAL.
int io_buffer_unregister_bvec(io_request *cmd_req, unsigned index, unsigned issue_flags)
{
    io_ring_ctx *ctx = cmd_req->ctx;
    int ret = 0;
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_lock(&ctx->ring_lock);
    io_rsrc_data *data = &ctx->buf_table;
    io_rsrc_node *node = io_rsrc_node_lookup(data, index);
    if (!node) {
        ret = -EINVAL;
    } else if (!node->buf->is_kbuf) {
        ret = -EBUSY;
    } else {
        // Only the table's reference goes here. Requests still using the buffer keep it, so the
        // driver's release callback may run well after this returns.
        io_reset_rsrc_node(ctx, data, index);
    }
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_unlock(&ctx->ring_lock);
    return ret;
}

} // namespace vorel

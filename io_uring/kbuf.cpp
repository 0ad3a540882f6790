// Provided buffers: groups of buffers a request picks from only when its data is ready.  A
// group is a legacy list filled by PROVIDE_BUFFERS and emptied by REMOVE_BUFFERS, or a ring of
// 16-byte entries shared with the program (in its memory or in kernel pages it maps), registered
// through io_uring_register.  Selection, commit of consumed ring entries, recycling of unused
// selections and the CQE buffer flags are here; every group access runs under the ring lock.
#include "kbuf.h"
#include "fsops.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/mm.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>
#include <vorel/xarray.h>

namespace vorel {

namespace {

// The operation area of PROVIDE_BUFFERS and REMOVE_BUFFERS.
struct io_provide_buf_cmd {
    u64 addr;
    u32 len;
    u32 nbufs;
    u16 bgid;
    u16 bid;
};
// The command is kept in place inside the request's cmd area, so it must never outgrow that
// storage; pbuf_cmd simply casts to it.
static_assert(sizeof(io_provide_buf_cmd) <= sizeof(io_cmd_data));

io_provide_buf_cmd *pbuf_cmd(io_request *req) { return reinterpret_cast<io_provide_buf_cmd *>(&req->cmd); }

// The tail shares storage with the resv word of entry 0. The acquire load keeps later entry reads
// from moving ahead of it, so an entry below the returned tail is seen as the program filled it
// before a release store of the tail.
u16 ring_tail(io_buffer_group *bl)
{
    return __atomic_load_n(&bl->ring[0].resv, __ATOMIC_ACQUIRE);
}

// The group must already be out of buf_groups, or never have been stored there, because it is gone
// on return. Legacy buffers held by requests are off the list by then, so they are not freed here
// and stay with their requests.
void io_free_group(io_ring_ctx *ctx, io_buffer_group *bl)
{
    if (bl->flags & IOBL_BUF_RING) {
        io_free_region(ctx->charge_user, &bl->region);
    } else {
        while (!list_empty(&bl->buf_list)) {
            auto *buf = list_first_entry(&bl->buf_list, &io_provided_buf::list);
            list_del(&buf->list);
            kfree(buf);
        }
    }
    kfree(bl);
}

void io_buffer_del_list(io_ring_ctx *ctx, io_buffer_group *bl)
{
    // Inserts and erases of buf_groups in this file all hold region_lock, so a lookup made under
    // that lock cannot overlap a change to the map.
    mutex_lock(&ctx->region_lock);
    xa_erase(&ctx->buf_groups, bl->bgid);
    mutex_unlock(&ctx->region_lock);
}

// Takes the first buffer off the list and hands its ownership to the request through req->kbuf.
// From then on it must be either freed, by __io_put_kbufs or io_kbuf_drop_legacy, or relinked by
// io_kbuf_recycle_legacy.
bool io_provided_buffer_select(io_request *req, size_t *len, io_buffer_group *bl, u64 *addr)
{
    if (list_empty(&bl->buf_list))
        return false;
    auto *kbuf = list_first_entry(&bl->buf_list, &io_provided_buf::list);
    list_del(&kbuf->list);
    bl->nbufs--;
    // A length of 0 asks for the whole buffer; a larger request is cut to fit. With a 4096-byte
    // buffer, 0 and 9000 both become 4096, while 100 stays 100.
    if (*len == 0 || *len > kbuf->len)
        *len = kbuf->len;
    if (list_empty(&bl->buf_list))
        req->flags |= REQ_GROUP_EMPTY;
    req->flags |= REQ_BUFFER_SELECTED;
    req->kbuf = kbuf;
    req->buf_index = kbuf->bid;
    *addr = kbuf->addr;
    return true;
}

// A positive answer is cached in REQ_CAN_POLL, so later calls skip the file operations. A request
// without a file counts as not pollable.
bool io_file_pollable(io_request *req)
{
    if (req->flags & REQ_CAN_POLL)
        return true;
    if (req->file && req->file->f_op->poll) {
        req->flags |= REQ_CAN_POLL;
        return true;
    }
    return false;
}

bool io_ring_buffer_select(io_request *req, size_t *len, io_buffer_group *bl, u64 *addr, unsigned issue_flags)
{
    // Head and tail are free-running 16-bit counters, masked only when indexing the ring. Equal
    // values mean empty.
    u16 tail = ring_tail(bl);
    u16 head = bl->head;
    if (tail == head)
        return false;
    // The cast makes the test hold across the wrap: with head 65535 and tail 0, head + 1 becomes
    // 0, which equals the tail, so this is the last entry.
    if (u16(head + 1) == tail)
        req->flags |= REQ_GROUP_EMPTY;
    io_buf_ring_entry *buf = &bl->ring[head & bl->mask];
    // The program can rewrite the entry at any time, so the length is read once and the clamp
    // below works on that one snapshot.
    u32 buf_len = READ_ONCE(buf->len);
    if (*len == 0 || *len > buf_len)
        *len = buf_len;
    // REQ_COMMIT_PENDING has to be set before the early commit below, since io_kbuf_commit does
    // nothing without it. If no early commit happens, head still points at this entry and
    // recycling needs no more than clearing flags.
    req->flags |= REQ_BUFFER_RING | REQ_COMMIT_PENDING;
    req->buf_index = READ_ONCE(buf->bid);
    *addr = READ_ONCE(buf->addr);
    // Entries are consumed at once when the request cannot wait for readiness (it would keep
    // the entry while blocked) or runs unlocked; else the caller commits after the transfer.
    constexpr u8 OP_URING_CMD = 46, OP_URING_CMD128 = 64;
    bool cmd = req->opcode == OP_URING_CMD || req->opcode == OP_URING_CMD128;
    if ((issue_flags & ISSUE_UNLOCKED) || (!io_file_pollable(req) && !cmd)) {
        io_kbuf_commit(req, bl, int(*len), 1);
        req->flags |= REQ_BUFFER_RING;
    }
    return true;
}

// The entries a bundle may take, mapped into the argument's array without committing.
int io_ring_buffers_peek(io_request *req, buf_sel_arg *arg, io_buffer_group *bl)
{
    u16 head = bl->head;
    // The 16-bit difference stays right over a wrap: tail 2 and head 65534 give 4 available
    // entries.
    u16 nr_avail = u16(ring_tail(bl) - head);
    if (nr_avail > UIO_MAXIOV_PEEK)
        nr_avail = UIO_MAXIOV_PEEK;
    if (!nr_avail)
        return -ENOBUFS;
    io_buf_ring_entry *buf = &bl->ring[head & bl->mask];
    // Estimates how many entries cover max_len from the size of the first one, rounding up: 10000
    // bytes over 4096-byte entries needs 3. If later entries are smaller, the bundle simply
    // carries less than max_len.
    if (arg->max_len) {
        u32 first = READ_ONCE(buf->len);
        if (!first)
            return -ENOBUFS;
        size_t needed = (arg->max_len + first - 1) / first;
        // Catches the rounding sum wrapping for a huge max_len, where the quotient would come out
        // far too small.
        if (needed < arg->max_len / first)
            needed = PEEK_MAX_IMPORT;
        if (needed > PEEK_MAX_IMPORT)
            needed = PEEK_MAX_IMPORT;
        if (nr_avail > needed)
            nr_avail = u16(needed);
    }
    iovec *iov = arg->iovs;
    // Growth happens only with a byte limit set. The old array is freed only if KBUF_MODE_FREE
    // says it may be, and only after the new allocation succeeded, so -ENOMEM leaves the argument
    // untouched. Afterwards arg->iovs is a heap array that the caller has to release.
    if ((arg->mode & KBUF_MODE_EXPAND) && nr_avail > arg->nr_iovs && arg->max_len) {
        iov = static_cast<iovec *>(kmalloc_array(nr_avail, sizeof(iovec), GFP_KERNEL));
        if (!iov)
            return -ENOMEM;
        if (arg->mode & KBUF_MODE_FREE)
            kfree(arg->iovs);
        arg->iovs = iov;
        arg->nr_iovs = nr_avail;
    } else if (nr_avail > arg->nr_iovs) {
        nr_avail = arg->nr_iovs;
    }
    // Without a limit, the total mapped here is capped at the largest int, because io_kbuf_commit
    // takes its byte count as an int.
    size_t max_len = arg->max_len ? arg->max_len : 0x7fffffff;
    req->buf_index = READ_ONCE(buf->bid);
    int nr = 0;
    u16 taken = head;
    do {
        u32 len = READ_ONCE(buf->len);
        // Take max_len 6000 and two 4096-byte entries. The first leaves 1904. In a plain ring the
        // second is then left out, giving one iovec and 4096 bytes; with IOBL_INC it is mapped for
        // 1904 bytes, since the rest stays usable. An oversized first entry is shortened and still
        // taken, so that the bundle is not empty.
        if (len > max_len) {
            len = u32(max_len);
            if (!(bl->flags & IOBL_INC)) {
                arg->partial_map = 1;
                if (iov != arg->iovs)
                    break;
            }
        }
        iov->iov_base = reinterpret_cast<void *>(uintptr_t(READ_ONCE(buf->addr)));
        iov->iov_len = len;
        iov++;
        nr++;
        arg->out_len += len;
        max_len -= len;
        taken++;
        if (!max_len)
            break;
        buf = &bl->ring[taken & bl->mask];
    } while (nr < nr_avail);
    // The tail is read afresh, so entries added while mapping keep the group from being marked
    // empty.
    if (taken == ring_tail(bl))
        req->flags |= REQ_GROUP_EMPTY;
    req->flags |= REQ_BUFFER_RING;
    return nr;
}

} // namespace

io_buffer_group *io_buffer_get_list(io_ring_ctx *ctx, unsigned bgid)
{
    return static_cast<io_buffer_group *>(xa_load(&ctx->buf_groups, bgid));
}

// Stores the group under its id and records that id in the group, which io_buffer_del_list and
// io_destroy_buffers rely on to erase it. An entry already present would be replaced without being
// freed, so callers first make sure that the id is vacant. Returns 0 or a negative error, and on
// error the caller still owns the group.
int io_buffer_add_list(io_ring_ctx *ctx, io_buffer_group *bl, unsigned bgid)
{
    bl->bgid = u16(bgid);
    mutex_lock(&ctx->region_lock);
    void *old = xa_store(&ctx->buf_groups, bgid, bl, GFP_KERNEL);
    mutex_unlock(&ctx->region_lock);
    return xa_err(old);
}

// Moves head past what a transfer used, at most once per selection because the pending flag is
// cleared first. Returns false when the head entry was only partly used and remains current, which
// callers turn into the partial flag of the CQE.
bool io_kbuf_commit(io_request *req, io_buffer_group *bl, int len, int nr)
{
    if (!(req->flags & REQ_COMMIT_PENDING))
        return true;
    req->flags &= ~REQ_COMMIT_PENDING;
    // A negative length is a failed transfer: head stays where it is and the entries can be
    // selected again.
    if (len < 0)
        return true;
    if (!(bl->flags & IOBL_INC)) {
        bl->head = u16(bl->head + nr);
        return true;
    }
    // Incremental: the bytes are taken from the head entry onward.
    u32 left = u32(len);
    while (left) {
        io_buf_ring_entry *buf = &bl->ring[bl->head & bl->mask];
        u32 buf_len = READ_ONCE(buf->len);
        u32 this_len = left < buf_len ? left : buf_len;
        u32 remain = buf_len - this_len;
        // min_left holds the registered minimum less one, so an entry stays current while at least
        // that minimum remains. Registered with 512, a 4096-byte entry survives a use of 3584
        // bytes (512 left, above 511) but is retired after 3600 (496 left). The !this_len test
        // stops at a zero-length entry, which would otherwise advance head without reducing left.
        if (remain > bl->min_left || !this_len) {
            // Only addr and len are written. The resv word must be left alone, since in entry 0 it
            // is the tail that the program updates.
            WRITE_ONCE(buf->addr, READ_ONCE(buf->addr) + this_len);
            WRITE_ONCE(buf->len, remain);
            return false;
        }
        WRITE_ONCE(buf->len, 0u);
        bl->head++;
        left -= this_len;
    }
    return true;
}

// Picks one buffer from either kind of group. The lookup and the selection share one hold of the
// ring lock, so the group cannot be unregistered between them. A missing group and an empty one
// both give false.
bool io_buffer_select(io_request *req, size_t *len, unsigned buf_group, u64 *addr, io_buffer_group **out,
                      unsigned issue_flags)
{
    io_ring_ctx *ctx = req->ctx;
    bool ok = false;
    io_ring_lock_if(ctx, issue_flags);
    io_buffer_group *bl = io_buffer_get_list(ctx, buf_group);
    req->buf_group = u16(buf_group);
    if (bl) {
        if (bl->flags & IOBL_BUF_RING)
            ok = io_ring_buffer_select(req, len, bl, addr, issue_flags);
        else
            ok = io_provided_buffer_select(req, len, bl, addr);
    }
    io_ring_unlock_if(ctx, issue_flags);
    if (out)
        *out = ok ? bl : nullptr;
    return ok;
}

int io_buffers_select(io_request *req, buf_sel_arg *arg, io_buffer_group **out, unsigned issue_flags)
{
    io_ring_ctx *ctx = req->ctx;
    int ret = -ENOENT;
    io_ring_lock_if(ctx, issue_flags);
    io_buffer_group *bl = io_buffer_get_list(ctx, arg->buf_group);
    req->buf_group = arg->buf_group;
    if (bl) {
        if (bl->flags & IOBL_BUF_RING) {
            ret = io_ring_buffers_peek(req, arg, bl);
            if (ret > 0) {
                // The entries are committed right here, so head has moved and they cannot be
                // handed back; REQ_NO_RECYCLE makes io_kbuf_recycle leave them alone.
                req->flags |= REQ_COMMIT_PENDING | REQ_NO_RECYCLE;
                if (!io_kbuf_commit(req, bl, int(arg->out_len), ret))
                    req->flags |= REQ_BUF_PARTIAL;
            }
        } else {
            size_t len = arg->out_len;
            u64 addr;
            if (io_provided_buffer_select(req, &len, bl, &addr)) {
                arg->iovs[0].iov_base = reinterpret_cast<void *>(uintptr_t(addr));
                arg->iovs[0].iov_len = len;
                ret = 1;
            } else {
                ret = -ENOBUFS;
            }
        }
    }
    io_ring_unlock_if(ctx, issue_flags);
    if (out)
        *out = ret > 0 ? bl : nullptr;
    return ret;
}

// Takes no lock itself, so the caller must hold the ring lock. For a ring, head is unmoved and the
// caller commits after the transfer. A legacy buffer really leaves its list here and belongs to
// the request, despite the name.
int io_buffers_peek(io_request *req, buf_sel_arg *arg, io_buffer_group *bl)
{
    if (!bl)
        return -ENOENT;
    if (bl->flags & IOBL_BUF_RING) {
        int ret = io_ring_buffers_peek(req, arg, bl);
        if (ret > 0)
            req->flags |= REQ_COMMIT_PENDING;
        return ret;
    }
    size_t len = arg->max_len;
    u64 addr;
    if (!io_provided_buffer_select(req, &len, bl, &addr))
        return -ENOBUFS;
    arg->iovs[0].iov_base = reinterpret_cast<void *>(uintptr_t(addr));
    arg->iovs[0].iov_len = len;
    return 1;
}

u32 __io_put_kbufs(io_request *req, io_buffer_group *bl, int len, int nbufs)
{
    // The buffer id goes in the upper 16 bits: id 5 contributes 0x50000. For a bundle it is the id
    // of the first entry; the rest follow in ring order.
    u32 cflags = CQE_BUFFER | (u32(req->buf_index) << 16);
    if (req->flags & REQ_BUFFER_SELECTED) {
        kfree(req->kbuf);
        req->kbuf = nullptr;
        req->flags &= ~REQ_BUFFER_SELECTED;
        return cflags;
    }
    bool partial = false;
    if (bl)
        partial = !io_kbuf_commit(req, bl, len, nbufs);
    // The partial mark comes either from the commit just made or from an earlier one in
    // io_buffers_select.
    if (partial || (req->flags & REQ_BUF_PARTIAL))
        cflags |= CQE_BUF_PARTIAL;
    req->flags &= ~(REQ_BUFFER_RING | REQ_BUF_PARTIAL | REQ_COMMIT_PENDING);
    return cflags;
}

// io_put_kbuf's work once a buffer was selected.
u32 io_put_kbuf_selected(io_request *req, int len, unsigned issue_flags)
{
    // A legacy buffer is already off its list and owned by the request, so releasing it touches no
    // group and needs no lock.
    if (req->flags & REQ_BUFFER_SELECTED)
        return __io_put_kbufs(req, nullptr, len, 1);
    io_ring_ctx *ctx = req->ctx;
    io_ring_lock_if(ctx, issue_flags);
    io_buffer_group *bl = nullptr;
    // The group is looked up again by id, as it may have been removed or replaced since selection.
    // If it is no longer a ring there is nothing to commit, but the flags are still cleared and
    // the CQE still names the buffer.
    if (req->flags & REQ_COMMIT_PENDING) {
        bl = io_buffer_get_list(ctx, req->buf_group);
        if (bl && !(bl->flags & IOBL_BUF_RING))
            bl = nullptr;
    }
    u32 cflags = __io_put_kbufs(req, bl, len, 1);
    io_ring_unlock_if(ctx, issue_flags);
    return cflags;
}

void io_kbuf_recycle_legacy(io_request *req, unsigned issue_flags)
{
    io_ring_ctx *ctx = req->ctx;
    io_ring_lock_if(ctx, issue_flags);
    auto *buf = static_cast<io_provided_buf *>(req->kbuf);
    io_buffer_group *bl = io_buffer_get_list(ctx, buf->bgid);
    if (bl && !(bl->flags & IOBL_BUF_RING)) {
        // Returned to the front of the list, so it is the next one handed out and the original
        // order is kept. If its group is gone or has become a ring, the buffer is freed instead.
        list_add(&buf->list, &bl->buf_list);
        bl->nbufs++;
    } else {
        kfree(buf);
    }
    req->kbuf = nullptr;
    req->flags &= ~REQ_BUFFER_SELECTED;
    io_ring_unlock_if(ctx, issue_flags);
}

void io_kbuf_recycle(io_request *req, unsigned issue_flags)
{
    if (req->flags & REQ_NO_RECYCLE)
        return;
    // A legacy buffer has to be relinked. For a ring entry with its commit pending, head never
    // moved, so dropping the flags is enough to offer it again.
    if (req->flags & REQ_BUFFER_SELECTED)
        io_kbuf_recycle_legacy(req, issue_flags);
    else if (req->flags & REQ_BUFFER_RING)
        req->flags &= ~(REQ_BUFFER_RING | REQ_COMMIT_PENDING);
}

void io_kbuf_drop_legacy(io_request *req)
{
    if (!(req->flags & REQ_BUFFER_SELECTED))
        return;
    kfree(req->kbuf);
    req->kbuf = nullptr;
    req->flags &= ~REQ_BUFFER_SELECTED;
}

// ---- PROVIDE_BUFFERS and REMOVE_BUFFERS ----

int io_remove_buffers_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_provide_buf_cmd *p = pbuf_cmd(req);
    if (READ_ONCE(sqe->rw_flags) || READ_ONCE(sqe->addr) || READ_ONCE(sqe->len) || READ_ONCE(sqe->off) ||
        READ_ONCE(sqe->file_index))
        return -EINVAL;
    // The buffer count travels in the fd field. An out-of-range count gives -EINVAL here but
    // -E2BIG in io_provide_buffers_prep.
    s32 tmp = READ_ONCE(sqe->fd);
    if (tmp <= 0 || u32(tmp) > MAX_BIDS_PER_BGID)
        return -EINVAL;
    memset(p, 0, sizeof *p);
    p->nbufs = u32(tmp);
    p->bgid = READ_ONCE(sqe->buf_index);
    return 0;
}

int io_provide_buffers_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_provide_buf_cmd *p = pbuf_cmd(req);
    if (READ_ONCE(sqe->rw_flags) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    s32 tmp = READ_ONCE(sqe->fd);
    if (tmp <= 0 || u32(tmp) > MAX_BIDS_PER_BGID)
        return -E2BIG;
    memset(p, 0, sizeof *p);
    p->nbufs = u32(tmp);
    p->addr = READ_ONCE(sqe->addr);
    p->len = READ_ONCE(sqe->len);
    if (!p->len)
        return -EINVAL;
    u64 size, end;
    if (__builtin_mul_overflow(u64(p->len), u64(p->nbufs), &size))
        return -EOVERFLOW;
    if (__builtin_add_overflow(p->addr, size, &end))
        return -EOVERFLOW;
    if (end > u64(~uintptr_t(0)) + 1 || !access_ok(reinterpret_cast<const void *>(uintptr_t(p->addr)), static_cast<unsigned long>(size)))
        return -EFAULT;
    p->bgid = READ_ONCE(sqe->buf_index);
    u64 bid = READ_ONCE(sqe->off);
    if (bid > 0xffff)
        return -E2BIG;
    // Ids run from bid to bid + nbufs - 1. The sum is formed in 64 bits, so it cannot wrap before
    // the comparison.
    if (bid + p->nbufs > MAX_BIDS_PER_BGID)
        return -EINVAL;
    p->bid = u16(bid);
    return 0;
}

namespace {

// Cuts the area into nbufs consecutive buffers, appended in address order with rising ids. Running
// out of memory or room part way still returns 0 with the earlier buffers kept; an error is
// returned only if none was added.
int io_add_buffers(io_provide_buf_cmd *p, io_buffer_group *bl)
{
    u64 addr = p->addr;
    for (u32 i = 0; i < p->nbufs; i++) {
        // The count is a 16-bit quantity: a group holds at most 65535 buffers.
        if (bl->nbufs == 0xffff)
            return i ? 0 : -EOVERFLOW;
        auto *buf = static_cast<io_provided_buf *>(kmalloc(sizeof(io_provided_buf), GFP_KERNEL_ACCOUNT));
        if (!buf)
            return i ? 0 : -ENOMEM;
        list_add_tail(&buf->list, &bl->buf_list);
        bl->nbufs++;
        buf->addr = addr;
        // The usable length is capped, but the address still advances by the full p->len, so
        // buffers stay at the spacing the program asked for.
        buf->len = p->len < IO_MAX_BUF_LEN ? p->len : IO_MAX_BUF_LEN;
        buf->bid = u16(p->bid + i);
        buf->bgid = p->bgid;
        addr += p->len;
        cond_resched();
    }
    return 0;
}

// Returns how many buffers were freed, which is less than asked for, possibly 0, when the list
// runs out.
int io_remove_buffers_legacy(io_buffer_group *bl, u32 nbufs)
{
    int removed = 0;
    while (removed < int(nbufs) && !list_empty(&bl->buf_list)) {
        auto *buf = list_first_entry(&bl->buf_list, &io_provided_buf::list);
        list_del(&buf->list);
        bl->nbufs--;
        kfree(buf);
        removed++;
        cond_resched();
    }
    return removed;
}

} // namespace

int io_manage_buffers_legacy(io_request *req, unsigned issue_flags)
{
    io_ring_ctx *ctx = req->ctx;
    io_provide_buf_cmd *p = pbuf_cmd(req);
    constexpr u8 OP_REMOVE_BUFFERS = 32;
    int ret;
    io_ring_lock_if(ctx, issue_flags);
    io_buffer_group *bl = io_buffer_get_list(ctx, p->bgid);
    if (!bl) {
        if (req->opcode == OP_REMOVE_BUFFERS) {
            ret = -ENOENT;
            goto out;
        }
        // Providing to an unknown id creates the group. It stays registered even if adding buffers
        // then fails; an empty legacy group like that can later be replaced by a ring.
        bl = static_cast<io_buffer_group *>(kzalloc(sizeof(io_buffer_group), GFP_KERNEL_ACCOUNT));
        if (!bl) {
            ret = -ENOMEM;
            goto out;
        }
        INIT_LIST_HEAD(&bl->buf_list);
        ret = io_buffer_add_list(ctx, bl, p->bgid);
        if (ret) {
            kfree(bl);
            goto out;
        }
    }
    if (bl->flags & IOBL_BUF_RING)
        ret = -EINVAL;
    else if (req->opcode == OP_REMOVE_BUFFERS)
        ret = io_remove_buffers_legacy(bl, p->nbufs);
    else
        ret = io_add_buffers(p, bl);
out:
    io_ring_unlock_if(ctx, issue_flags);
    return io_req_result(req, ret);
}

// ---- Buffer rings ----

// The registration record from the program, its reserved words zero.
static int io_copy_buf_reg(io_uring_buf_reg *reg, void *arg)
{
    if (copy_from_user(reg, arg, sizeof *reg))
        return -EFAULT;
    // Nonzero reserved words are refused, so a program cannot come to depend on their being
    // ignored.
    for (u32 r : reg->resv)
        if (r)
            return -EINVAL;
    return 0;
}

int io_register_pbuf_ring(io_ring_ctx *ctx, void *arg)
{
    io_uring_buf_reg reg;
    if (int err = io_copy_buf_reg(&reg, arg))
        return err;
    if (reg.flags & ~(IOU_PBUF_RING_MMAP | IOU_PBUF_RING_INC))
        return -EINVAL;
    // The count must be a power of two because indexing uses a mask, which makes 32768 the largest
    // ring. With 65536 entries, 16-bit counters could not tell a full ring from an empty one.
    if (!reg.ring_entries || (reg.ring_entries & (reg.ring_entries - 1)) || reg.ring_entries > 65535)
        return -EINVAL;
    if (reg.min_left && !(reg.flags & IOU_PBUF_RING_INC))
        return -EINVAL;
    if (io_buffer_group *old = io_buffer_get_list(ctx, reg.bgid)) {
        // A legacy group with no buffers left gives way to the ring; a ring or a filled list keeps
        // the id.
        if ((old->flags & IOBL_BUF_RING) || !list_empty(&old->buf_list))
            return -EEXIST;
        io_buffer_del_list(ctx, old);
        io_free_group(ctx, old);
    }
    auto *bl = static_cast<io_buffer_group *>(kzalloc(sizeof(io_buffer_group), GFP_KERNEL_ACCOUNT));
    if (!bl)
        return -ENOMEM;
    INIT_LIST_HEAD(&bl->buf_list);
    u64 ring_size = u64(reg.ring_entries) * sizeof(io_buf_ring_entry);
    region_desc rd = {};
    // Rounds up to whole pages: 128 entries take 2048 bytes, which becomes one 4096-byte page
    // where pages are that size.
    rd.size = (ring_size + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
    unsigned long mmap_offset = 0;
    if (!(reg.flags & IOU_PBUF_RING_MMAP)) {
        rd.user_address = reg.ring_addr;
        rd.flags |= REGION_USER;
    } else {
        // The group id is placed from bit 16 up, so each kernel-allocated ring has its own mmap
        // offset: id 3 adds 0x30000.
        mmap_offset = RING_OFF_PBUF_RING | (unsigned long)(reg.bgid) << 16;
    }
    int ret = io_create_region(ctx, &bl->region, &rd, mmap_offset);
    if (ret) {
        kfree(bl);
        return ret;
    }
    bl->ring = static_cast<io_buf_ring_entry *>(io_region_get_ptr(&bl->region));
    bl->mask = u16(reg.ring_entries - 1);
    bl->flags |= IOBL_BUF_RING;
    if (reg.flags & IOU_PBUF_RING_INC)
        bl->flags |= IOBL_INC;
    bl->min_left = reg.min_left ? reg.min_left - 1 : 0;
    // The group is stored last, once its ring, mask and flags are set, so a lookup never meets a
    // half-built one. IOBL_BUF_RING must also be set before the failure path, where io_free_group
    // uses it to decide to release the region.
    ret = io_buffer_add_list(ctx, bl, reg.bgid);
    if (ret) {
        io_free_group(ctx, bl);
        return ret;
    }
    return 0;
}

int io_unregister_pbuf_ring(io_ring_ctx *ctx, void *arg)
{
    io_uring_buf_reg reg;
    if (int err = io_copy_buf_reg(&reg, arg))
        return err;
    if (reg.flags)
        return -EINVAL;
    io_buffer_group *bl = io_buffer_get_list(ctx, reg.bgid);
    if (!bl)
        return -ENOENT;
    if (!(bl->flags & IOBL_BUF_RING))
        return -EINVAL;
    // Unlinked before it is freed, so no later lookup can return the dead group.
    io_buffer_del_list(ctx, bl);
    io_free_group(ctx, bl);
    return 0;
}

int io_register_pbuf_status(io_ring_ctx *ctx, void *arg)
{
    io_uring_buf_status st;
    if (copy_from_user(&st, arg, sizeof st))
        return -EFAULT;
    for (u32 r : st.resv)
        if (r)
            return -EINVAL;
    io_buffer_group *bl = io_buffer_get_list(ctx, st.buf_group);
    if (!bl)
        return -ENOENT;
    if (!(bl->flags & IOBL_BUF_RING))
        return -EINVAL;
    // This is the raw 16-bit counter, not a ring index: after 70000 consumed entries it reads
    // 4464. It compares directly with the tail.
    st.head = bl->head;
    if (copy_to_user(arg, &st, sizeof st))
        return -EFAULT;
    return 0;
}

// The result points into the group itself, so it is valid only while the caller keeps the group
// from being unregistered.
io_mem_region *io_pbuf_get_region(io_ring_ctx *ctx, unsigned bgid)
{
    io_buffer_group *bl = io_buffer_get_list(ctx, bgid);
    if (!bl || !(bl->flags & IOBL_BUF_RING))
        return nullptr;
    return &bl->region;
}

// Empties the map one group at a time, restarting the search from index 0 each round. Each group
// is erased under region_lock but freed after the lock is dropped, which keeps the possibly long
// freeing out of the locked section.
void io_destroy_buffers(io_ring_ctx *ctx)
{
    while (true) {
        unsigned long index = 0;
        mutex_lock(&ctx->region_lock);
        auto *bl = static_cast<io_buffer_group *>(xa_find(&ctx->buf_groups, &index, ~0ul, XA_PRESENT));
        if (bl)
            xa_erase(&ctx->buf_groups, bl->bgid);
        mutex_unlock(&ctx->region_lock);
        if (!bl)
            break;
        io_free_group(ctx, bl);
    }
}

} // namespace vorel

// Notifications of zero-copy sends: a request of the ring that carries the zero-copy record the
// packets built from the program's pages hold.  The send keeps one reference until it is done,
// each packet one more; when the last goes the notification posts its CQE (flag CQE_NOTIF)
// from the submitting task.  Notifications of one ring and task may be chained so that a packet
// reporting to several sends completes them together.
#include "net.h"

#include <vorel/bug.h>
#include <vorel/datagram.h>
#include <vorel/errno.h>
#include <vorel/mm.h>
#include <vorel/skbuff.h>
#include <vorel/string.h>

namespace vorel {

namespace {

io_notif_data *uarg_to_notif(zc_completion *uarg) { return reinterpret_cast<io_notif_data *>(uarg); }

const zc_completion_ops io_ubuf_ops = {io_tx_ubuf_complete, io_link_skb};

} // namespace

void io_notif_tw_complete(io_request *notif, bool cancel)
{
    io_notif_data *nd = io_notif_to_data(notif);
    io_ring_ctx *ctx = notif->ctx;
    do {
        notif = io_notif_from_data(nd);
        io_notif_data *next = nd->next;
        if (nd->zc_report && (nd->zc_copied || !nd->zc_used))
            notif->cqe.res |= int(IORING_NOTIF_USAGE_ZC_COPIED);
        if (nd->account_pages && ctx->charge_user) {
            io_unaccount_mem(ctx->charge_user, nd->account_pages);
            nd->account_pages = 0;
        }
        nd->next = nullptr;
        nd->head = nd;
        io_req_task_complete(notif, cancel);
        nd = next;
    } while (nd);
}

void io_tx_ubuf_complete(skbuff *skb, zc_completion *uarg, bool success)
{
    io_notif_data *nd = uarg_to_notif(uarg);
    if (nd->zc_report) {
        if (success && !nd->zc_used && skb)
            WRITE_ONCE(nd->zc_used, true);
        else if (!success && !nd->zc_copied)
            WRITE_ONCE(nd->zc_copied, true);
    }
    if (!refcount_dec_and_test(&uarg->refcnt))
        return;
    if (nd->head != nd) {
        // A chained notification: the head completes the chain when its own count drops.
        io_tx_ubuf_complete(skb, &nd->head->uarg, success);
        return;
    }
    io_request *notif = io_notif_from_data(nd);
    notif->io_task_work.func = io_notif_tw_complete;
    __io_req_task_work_add(notif, nd->next ? 0 : TW_LAZY_WAKE);
}

int io_link_skb(skbuff *skb, zc_completion *uarg)
{
    io_notif_data *nd = uarg_to_notif(uarg);
    zc_completion *prev_uarg = skb_zcopy(skb);
    if (!prev_uarg) {
        net_zcopy_get(&nd->uarg);
        skb_shinfo(skb)->destructor_arg = &nd->uarg;
        skb_shinfo(skb)->zc_flags |= nd->uarg.flags;
        return 0;
    }
    // The packet already reports to this notification.
    if (prev_uarg == uarg)
        return 0;
    // A notification that is itself linked, or heads a chain, joins no other.
    if (nd->head != nd || nd->next)
        return -EEXIST;
    if (prev_uarg->ops != &io_ubuf_ops)
        return -EEXIST;
    io_notif_data *prev_nd = uarg_to_notif(prev_uarg);
    io_request *notif = io_notif_from_data(nd);
    io_request *prev_notif = io_notif_from_data(prev_nd);
    if (notif->ctx != prev_notif->ctx || notif->tctx != prev_notif->tctx)
        return -EEXIST;
    nd->head = prev_nd->head;
    nd->next = prev_nd->next;
    prev_nd->next = nd;
    net_zcopy_get(&nd->head->uarg);
    return 0;
}

io_request *io_alloc_notif(io_ring_ctx *ctx)
{
    io_submit_batch *b = &ctx->submit_batch;
    if (!b->free_list && !__io_alloc_req_refill(ctx))
        return nullptr;
    io_request *notif = b->free_list;
    b->free_list = notif->comp_next;
    memset(&notif->cmd, 0, sizeof notif->cmd);
    notif->opcode = OP_NOP;
    notif->flags = 0;
    notif->file = nullptr;
    notif->file_node = nullptr;
    notif->buf_node = nullptr;
    notif->kbuf = nullptr;
    notif->apoll = nullptr;
    notif->async_data = nullptr;
    notif->link = nullptr;
    notif->creds = nullptr;
    notif->cancel_seq_set = false;
    notif->big_cqe.extra1 = notif->big_cqe.extra2 = 0;
    INIT_HLIST_NODE(&notif->hash_node);
    notif->cqe.res = 0;
    notif->cqe.cflags = 0;
    // One reference of the submitting task, as every request holds.
    notif->tctx = current->io_uring;
    notif->tctx->cached_refs--;
    if (notif->tctx->cached_refs < 0)
        io_task_refs_refill(notif->tctx);
    io_notif_data *nd = io_notif_to_data(notif);
    nd->zc_report = false;
    nd->zc_used = false;
    nd->zc_copied = false;
    nd->account_pages = 0;
    nd->next = nullptr;
    nd->head = nd;
    nd->uarg.flags = SKBFL_MSG_ZEROCOPY;
    nd->uarg.ops = &io_ubuf_ops;
    refcount_set(&nd->uarg.refcnt, 1);
    return notif;
}

int io_notif_account_mem(io_request *notif, unsigned len)
{
    io_ring_ctx *ctx = notif->ctx;
    if (!ctx->charge_user)
        return 0;
    unsigned long nr_pages = (len >> PAGE_SHIFT) + 2;
    int ret = io_account_mem(ctx->charge_user, nr_pages);
    if (ret)
        return ret;
    io_notif_to_data(notif)->account_pages += nr_pages;
    return 0;
}

// Fills a packet from a registered buffer: its pages become fragments without references of
// their own (the notification keeps the buffer registered until the packet is gone).
int io_sg_from_iter(skbuff *skb, iov_iter *from, size_t length)
{
    skbuff_shared_info *shinfo = skb_shinfo(skb);
    if (!iov_iter_is_bvec(from) || (shinfo->nr_frags && !skb_zcopy_managed(skb)))
        return zerocopy_fill_skb_from_iter(skb, from, length);
    if (!shinfo->nr_frags)
        shinfo->zc_flags |= SKBFL_MANAGED_FRAG_REFS;
    unsigned frag = shinfo->nr_frags;
    size_t total = 0;
    u32 truesize = 0;
    while (length && iov_iter_count(from)) {
        if (frag == MAX_SKB_FRAGS)
            break;
        const biovec *bv = from->bv;
        u32 off = bv->bv_offset + from->seg_offset;
        u32 seg = bv->bv_len - from->seg_offset;
        size_t n = seg;
        if (n > length)
            n = length;
        if (n > iov_iter_count(from))
            n = iov_iter_count(from);
        page *pg = bv->bv_page + off / PAGE_SIZE;
        u32 pg_off = off % PAGE_SIZE;
        // One fragment per page piece.
        if (n > PAGE_SIZE - pg_off)
            n = PAGE_SIZE - pg_off;
        skb_fill_page_desc(skb, frag++, pg, pg_off, u32(n));
        truesize += u32(PAGE_SIZE);
        total += n;
        length -= n;
        iov_iter_advance(from, n);
    }
    skb->data_len += u32(total);
    skb->len += u32(total);
    skb->truesize += truesize;
    if (length && iov_iter_count(from))
        return -EMSGSIZE;
    return 0;
}

int io_sg_from_iter_iovec(skbuff *skb, iov_iter *from, size_t length)
{
    skb_zcopy_downgrade_managed(skb);
    return zerocopy_fill_skb_from_iter(skb, from, length);
}

} // namespace vorel

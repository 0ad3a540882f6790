// Consuming a packet's data where it lies: a resumable block-by-block reader (the source of
// text searches over packets), scatter-gather lists of a byte range, pushing a range into
// another socket, appending the pages of an iterator to a packet being sent, and the
// debugging dump.
#include <vorel/skbuff_zc.h>

#include <uapi/vorel/socket.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/hexdump.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/net.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/page-flags.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/scatterlist.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/uio.h>

namespace vorel {

// ---- sequential reading ---------------------------------------------------------------------

void skb_prepare_seq_read(skbuff *skb, unsigned int from, unsigned int to, skb_seq_state *st)
{
    st->lower_offset = from;
    st->upper_offset = to;
    // root_skb stays fixed and tells later whether cur_skb is the packet itself or a member of its
    // frag_list. stepped_offset is the packet position at which the current block starts.
    st->root_skb = st->cur_skb = skb;
    st->frag_idx = st->stepped_offset = 0;
    st->frag_off = 0;
    // A null frag_data means that no page is held. It must be cleared here, or the first seq_unmap
    // would enable preemption that was never disabled.
    st->frag_data = nullptr;
}

// A fragment's page is held mapped between calls with preemption off, as a temporary mapping
// would need.
static void seq_unmap(skb_seq_state *st)
{
    if (st->frag_data) {
        st->frag_data = nullptr;
        preempt_enable();
    }
}

// Points data at the bytes at position consumed, counted from lower_offset, and returns how many
// lie there in one piece, or 0 at the end. The reader only moves forward, so consumed must not
// fall behind the current block. The length runs to the end of the block and is not cut at
// upper_offset: reading 0 to 50 of a 100-byte linear area returns 100. Preemption may be off on
// return, so a caller that stops early must call skb_abort_seq_read.
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, skb_seq_state *st)
{
    unsigned int abs = consumed + st->lower_offset;
    if (abs >= st->upper_offset) {
        seq_unmap(st);
        return 0;
    }
    for (;;) {
        skbuff *cur = st->cur_skb;
        unsigned int limit = skb_headlen(cur) + st->stepped_offset;
        // While a page is held, stepped_offset already includes the linear area, so this
        // comparison is valid only without one.
        if (abs < limit && !st->frag_data) {
            *data = cur->data + (abs - st->stepped_offset);
            return limit - abs;
        }
        if (cur->unreadable)
            return 0;
        // The linear area is stepped over once. On a later call within the first fragment
        // frag_data is set, and adding the length again would shift every following position.
        if (st->frag_idx == 0 && !st->frag_data)
            st->stepped_offset += skb_headlen(cur);
        while (st->frag_idx < skb_shinfo(cur)->nr_frags) {
            const skbuff_frag *f = &skb_shinfo(cur)->frags[st->frag_idx];
            limit = skb_frag_size(f) + st->stepped_offset;
            // With a 100-byte linear area and a 200-byte first fragment, position 150 finds
            // stepped_offset 100 and limit 300: data points 50 bytes into the fragment and 150
            // bytes are returned.
            if (abs < limit) {
                if (!st->frag_data) {
                    preempt_disable();
                    st->frag_data = static_cast<u8 *>(page_address(skb_frag_page(f)));
                }
                *data = st->frag_data + skb_frag_off(f) + (abs - st->stepped_offset);
                return limit - abs;
            }
            seq_unmap(st);
            st->stepped_offset += skb_frag_size(f);
            st->frag_idx++;
        }
        seq_unmap(st);
        // The packet's own next pointer is not followed, since it may link to an unrelated packet
        // in a queue; only members of the frag_list are chained through next.
        if (st->root_skb == cur && skb_has_frag_list(cur)) {
            st->cur_skb = skb_shinfo(cur)->frag_list;
        } else if (st->root_skb != cur && cur->next) {
            st->cur_skb = cur->next;
        } else {
            return 0;
        }
        st->frag_idx = 0;
    }
}

void skb_abort_seq_read(skb_seq_state *st) { seq_unmap(st); }

// Gathers len bytes across as many blocks as it takes. If the range ends first the result is
// -EINVAL, with the bytes found so far already in the output. A fragment page may still be held
// after success, so the caller has to finish the read with skb_abort_seq_read.
int skb_copy_seq_read(skb_seq_state *st, int offset, void *to, int len)
{
    u8 *out = static_cast<u8 *>(to);
    for (;;) {
        const u8 *data;
        unsigned int n = skb_seq_read(unsigned(offset), &data, st);
        if (n == 0)
            return -EINVAL;
        if (n >= unsigned(len)) {
            memcpy(out, data, size_t(len));
            return 0;
        }
        memcpy(out, data, n);
        out += n;
        offset += int(n);
        len -= int(n);
    }
}

// The reader's state lives in the search state's private area, so a search needs no allocation;
// the assertion below keeps the cast within that area.
static skb_seq_state *TS_SKB_CB(ts_state *state) { return reinterpret_cast<skb_seq_state *>(state->cb); }
static_assert(sizeof(skb_seq_state) <= sizeof(ts_state::cb));

static unsigned int skb_ts_get_next_block(unsigned int offset, const u8 **text, ts_config *, ts_state *state)
{
    return skb_seq_read(offset, text, TS_SKB_CB(state));
}

static void skb_ts_finish(ts_config *, ts_state *state) { skb_abort_seq_read(TS_SKB_CB(state)); }

// Points the search's block source at this packet and runs it. The result is relative to from, or
// ~0u when there is no match. The two callbacks are stored in the caller's config and stay there
// afterwards.
unsigned int skb_find_text(skbuff *skb, unsigned int from, unsigned int to, ts_config *config)
{
    unsigned int patlen = config->get_pattern_len(config);
    ts_state state;
    config->get_next_block = skb_ts_get_next_block;
    config->finish = skb_ts_finish;
    skb_prepare_seq_read(skb, from, to, TS_SKB_CB(&state));
    state.offset = 0;
    unsigned int ret = config->find(config, &state);
    // A match usually stops the reading in the middle of the range, with a fragment page perhaps
    // still held; this releases it and turns preemption back on.
    config->finish(config, &state);
    // Blocks can reach beyond to, so a match may lie partly outside the range: for 0 to 100, a
    // 4-byte pattern found at 98 would end at 102 and counts as not found. The sum is made in 64
    // bits so that it cannot wrap.
    if (ret == ~0u || u64(ret) + patlen > u64(to - from))
        return ~0u;
    return ret;
}

// ---- scatter-gather lists ---------------------------------------------------------------------

static int __skb_to_sgvec(skbuff *skb, scatterlist *sg, int offset, int len, unsigned int depth)
{
    // Each level of nested frag_list recurses once more, so the depth is bounded to protect the
    // kernel stack.
    if (depth >= 24)
        return -EMSGSIZE;
    // start is the position at which the current piece begins, and copy is how much of the piece
    // lies beyond offset; zero or less means the piece comes before the range. With 100 linear
    // bytes, a 200-byte fragment and offset 120, copy is -20 for the linear area and 180 for the
    // fragment, whose entry begins 20 bytes in.
    int start = int(skb_headlen(skb));
    int copy = start - offset;
    int elt = 0;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        sg_set_buf(sg, skb->data + offset, unsigned(copy));
        elt++;
        if ((len -= copy) == 0)
            return elt;
        offset += copy;
    }
    for (unsigned int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skbuff_frag *f = &skb_shinfo(skb)->frags[i];
        int end = start + int(skb_frag_size(f));
        if ((copy = end - offset) > 0) {
            // The caller's table ends before the range does.
            if (elt && sg_is_last(&sg[elt - 1]))
                return -EMSGSIZE;
            if (copy > len)
                copy = len;
            sg_set_page(&sg[elt], skb_frag_page(f), unsigned(copy), skb_frag_off(f) + unsigned(offset - start));
            elt++;
            if ((len -= copy) == 0)
                return elt;
            offset += copy;
        }
        start = end;
    }
    for (skbuff *m = skb_shinfo(skb)->frag_list; m; m = m->next) {
        int end = start + int(m->len);
        if ((copy = end - offset) > 0) {
            if (elt && sg_is_last(&sg[elt - 1]))
                return -EMSGSIZE;
            if (copy > len)
                copy = len;
            // The member sees an offset relative to its own start and writes its entries behind
            // those already filled, so the counts simply add up.
            int ret = __skb_to_sgvec(m, sg + elt, offset - start, copy, depth + 1);
            if (ret < 0)
                return ret;
            elt += ret;
            if ((len -= copy) == 0)
                return elt;
            offset += copy;
        }
        start = end;
    }
    // The callers have checked the range against skb->len, so bytes left over here mean that the
    // length disagrees with the pieces.
    BUG_ON(len);
    return elt;
}

// A range outside the packet is refused before any entry is written.
static bool sgvec_range_ok(const skbuff *skb, int offset, int len)
{
    return offset >= 0 && len >= 0 && u64(unsigned(offset)) + unsigned(len) <= skb->len;
}

int skb_to_sgvec(skbuff *skb, scatterlist *sg, int offset, int len)
{
    if (!sgvec_range_ok(skb, offset, len))
        return -EFAULT;
    int nsg = __skb_to_sgvec(skb, sg, offset, len, 0);
    if (nsg <= 0)
        return nsg;
    // The mark goes on the last entry used, so that a walk over a table larger than needed stops
    // there.
    sg_mark_end(&sg[nsg - 1]);
    return nsg;
}

// Leaves the end unmarked so that the caller can put further entries behind these; marking the
// final one is then the caller's task.
int skb_to_sgvec_nomark(skbuff *skb, scatterlist *sg, int offset, int len)
{
    if (!sgvec_range_ok(skb, offset, len))
        return -EFAULT;
    return __skb_to_sgvec(skb, sg, offset, len, 0);
}

// ---- sending a packet's data into a socket ---------------------------------------------------

using sendmsg_fn = int (*)(sock *sk, msghdr *msg);

static int sendmsg_locked(sock *sk, msghdr *msg)
{
    socket *sock = sk->sk_socket;
    // A sock may have no socket attached any more, and the operations are reached through the
    // socket.
    if (!sock)
        return -EINVAL;
    size_t size = iov_iter_count(&msg->msg_iter);
    if (!sock->ops->sendmsg_locked)
        return sock_no_sendmsg_locked(sk, msg, size);
    return sock->ops->sendmsg_locked(sk, msg, size);
}

static int sendmsg_unlocked(sock *sk, msghdr *msg)
{
    socket *sock = sk->sk_socket;
    if (!sock)
        return -EINVAL;
    return sock_sendmsg(sock, msg);
}

// Sends the range as one message per contiguous piece: linear data as a kernel buffer, fragments
// as pages. Once anything has gone out the result is the byte count, even if a later send fails;
// an error is returned only when nothing was sent. No message waits for room, so the caller must
// expect a short count and resume from there.
static int __skb_send_sock(sock *sk, skbuff *skb, int offset, int len, sendmsg_fn send, int flags)
{
    int orig_len = len, ret = 0;
    skbuff *head = skb;
    // On TCP, pieces with more data to follow carry MSG_MORE, so that small pieces need not leave
    // as separate segments; the piece that completes the range goes without it.
    unsigned int more_hint = sk_is_tcp(sk) ? MSG_MORE : 0;
    for (;;) {
        while (offset < int(skb_headlen(skb)) && len) {
            int slen = min(len, int(skb_headlen(skb)) - offset);
            kvec kv = {skb->data + offset, size_t(slen)};
            msghdr msg = {};
            msg.msg_flags = MSG_DONTWAIT | unsigned(flags);
            if (slen < len)
                msg.msg_flags |= more_hint;
            iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &kv, 1, size_t(slen));
            ret = send(sk, &msg);
            if (ret <= 0)
                goto error;
            // A send may take only part of the piece; the loop then sends the rest from the new
            // offset.
            offset += ret;
            len -= ret;
        }
        if (!len)
            break;
        // From here offset counts from the start of the fragments. With 100 linear bytes, two
        // 200-byte fragments and offset 350, it becomes 250 and then 50, inside the second
        // fragment.
        offset -= int(skb_headlen(skb));
        unsigned int i = 0;
        for (; i < skb_shinfo(skb)->nr_frags; i++) {
            int size = int(skb_frag_size(&skb_shinfo(skb)->frags[i]));
            if (offset < size)
                break;
            offset -= size;
        }
        for (; len && i < skb_shinfo(skb)->nr_frags; i++) {
            const skbuff_frag *f = &skb_shinfo(skb)->frags[i];
            int slen = min(len, int(skb_frag_size(f)) - offset);
            while (slen) {
                biovec bv = {skb_frag_page(f), u32(slen), skb_frag_off(f) + u32(offset)};
                msghdr msg = {};
                // MSG_SPLICE_PAGES asks the protocol to take the pages by reference instead of
                // copying them.
                msg.msg_flags = MSG_SPLICE_PAGES | MSG_DONTWAIT | unsigned(flags);
                if (slen < len)
                    msg.msg_flags |= more_hint;
                iov_iter_bvec(&msg.msg_iter, ITER_SOURCE, &bv, 1, size_t(slen));
                ret = send(sk, &msg);
                if (ret <= 0)
                    goto error;
                len -= ret;
                offset += ret;
                slen -= ret;
            }
            // Only the first fragment is entered in the middle; the following ones, and the next
            // packet of the list, are read from their start.
            offset = 0;
        }
        if (!len)
            break;
        // If the range begins beyond this packet's own data, offset now holds what is still to be
        // skipped in the next one: offset 450 with 300 bytes here leaves 150.
        if (skb == head && skb_has_frag_list(skb))
            skb = skb_shinfo(skb)->frag_list;
        else if (skb != head && skb->next)
            skb = skb->next;
        else
            break;
    }
    return orig_len - len;
error:
    return orig_len == len ? ret : orig_len - len;
}

int skb_send_sock_locked(sock *sk, skbuff *skb, int offset, int len)
{
    return __skb_send_sock(sk, skb, offset, len, sendmsg_locked, 0);
}

int skb_send_sock_locked_with_flags(sock *sk, skbuff *skb, int offset, int len, int flags)
{
    return __skb_send_sock(sk, skb, offset, len, sendmsg_locked, flags);
}

int skb_send_sock(sock *sk, skbuff *skb, int offset, int len)
{
    return __skb_send_sock(sk, skb, offset, len, sendmsg_unlocked, 0);
}

// ---- appending pages --------------------------------------------------------------------------

static bool skb_can_coalesce(const skbuff *skb, unsigned int i, const page *pg, int off)
{
    if (skb_zcopy(skb) || !i)
        return false;
    const skbuff_frag *f = &skb_shinfo(skb)->frags[i - 1];
    // The last fragment can grow only when the new bytes follow directly in the same page: one at
    // page offset 100 with 50 bytes is extended only by data at offset 150.
    return skb_frag_page(f) == pg && unsigned(off) == skb_frag_off(f) + skb_frag_size(f);
}

// Extending the last fragment takes no page reference, as the fragment already holds one; a new
// fragment takes its own. The packet's length fields are not touched, so the caller has to add the
// size, as skb_splice_from_iter does. On -EMSGSIZE the packet is unchanged.
int skb_append_pagefrags(skbuff *skb, page *pg, int offset, size_t size, size_t max_frags)
{
    unsigned int i = skb_shinfo(skb)->nr_frags;
    if (skb_can_coalesce(skb, i, pg, offset)) {
        skb_shinfo(skb)->frags[i - 1].len += u32(size);
    } else if (i < max_frags) {
        skb_zcopy_downgrade_managed(skb);
        get_page(pg);
        skb_fill_page_desc(skb, i, pg, unsigned(offset), unsigned(size));
    } else {
        return -EMSGSIZE;
    }
    return 0;
}

// Pages a packet may hold by reference: not slab memory, and with a reference to share.
static bool sendpage_ok(page *pg)
{
    // The checks go to the head page, since the tail pages of a compound page have no reference
    // count of their own.
    page *head = compound_head(pg);
    return !page_type_is(head, PGTY_slab) && page_ref_count(head) >= 1;
}

// Attaches up to maxsize bytes of the iterator to the packet by page reference. Bytes already
// attached take precedence over a later error: the error is returned only when nothing was
// spliced. An empty iterator gives 0.
long skb_splice_from_iter(skbuff *skb, iov_iter *iter, long maxsize)
{
    long frag_limit = READ_ONCE(sysctl_max_skb_frags);
    page *pages[8], **ppages = pages;
    long spliced = 0, ret = 0;
    while (iov_iter_count(iter) > 0) {
        ret = -EMSGSIZE;
        long space = frag_limit - long(skb_shinfo(skb)->nr_frags);
        if (space < 0)
            break;
        // One page even when no fragment is free: it may continue the last one.
        long nr = space < 1 ? 1 : (space > 8 ? 8 : space);
        size_t off;
        // Extraction moves the iterator on by the whole len at once. The loop below lowers len
        // with each piece attached, so on a failure it is exactly the amount to give back.
        long len = iov_iter_extract_pages(iter, &ppages, size_t(maxsize), unsigned(nr), 0, &off);
        if (len <= 0) {
            ret = len ? len : -EIO;
            break;
        }
        unsigned int i = 0;
        do {
            page *pg = pages[i++];
            // Only the first page can start in the middle. With 4096-byte pages, off 3000 and len
            // 6000, the parts are 1096, 4096 and 808 bytes.
            long part = min(long(PAGE_SIZE - off), len);
            ret = -EIO;
            if (WARN_ON_ONCE(!sendpage_ok(pg))) {
                iov_iter_revert(iter, size_t(len));
                goto out;
            }
            ret = skb_append_pagefrags(skb, pg, int(off), size_t(part), size_t(frag_limit));
            if (ret < 0) {
                // The pieces not appended go back to the iterator.
                iov_iter_revert(iter, size_t(len));
                goto out;
            }
            if (skb->ip_summed == CHECKSUM_NONE) {
                wsum sum = csum_partial(static_cast<u8 *>(page_address(pg)) + off, int(part), 0);
                // skb->len is not raised until the end, so the bytes spliced so far are added to
                // get the piece's true position. The position matters because a block starting at
                // an odd offset enters the 16-bit sum with its bytes swapped.
                skb->csum = csum_block_add(skb->csum, sum, int(skb->len + u32(spliced)));
            }
            off = 0;
            spliced += part;
            maxsize -= part;
            len -= part;
        } while (len > 0);
        if (maxsize <= 0)
            break;
    }
out:
    // Reached from every exit, so the lengths match the fragments attached even after a failure
    // partway. The bytes lie outside the linear area and therefore count in data_len as well.
    skb->len += u32(spliced);
    skb->data_len += u32(spliced);
    skb->truesize += u32(spliced);
    return spliced ? spliced : ret;
}

// ---- the dump ---------------------------------------------------------------------------------

static void dump_bytes(const char *level, const char *prefix, const void *buf, size_t len)
{
    print_hex_dump(level, prefix, DUMP_PREFIX_OFFSET, 16, 1, buf, len, false);
}

static void __skb_dump(const char *level, const skbuff *skb, bool full)
{
    const skbuff_shared_info *sh = skb_shinfo(skb);
    net_device *dev = skb->dev;
    sock *sk = skb->sk;
    int len = int(skb->len);
    // len is a budget shared by the linear data and the fragments. In a short dump of a packet
    // with 200 linear bytes and a 500-byte fragment, 200 and then 72 bytes are printed. Headroom,
    // tailroom and the frag_list appear only in a full dump.
    if (!full && len > 272)
        len = 272;
    int headroom = int(skb_headroom(skb)), tailroom = skb_tailroom(skb);
    int headlen = int(skb_headlen(skb));
    // A header offset that was never set holds no usable position, so -1 is printed for it and for
    // the differences computed from it.
    bool has_mac = skb_mac_header_was_set(skb), has_trans = skb_transport_header_was_set(skb);
    printk("%sskb len=%u data_len=%u headroom=%u headlen=%u tailroom=%u\n"
           "end-tail=%u mac=(%d,%d) mac_len=%u net=(%d,%d) trans=%d\n"
           "shinfo(txflags=%u nr_frags=%u gso(size=%hu type=%u segs=%hu))\n"
           "csum(0x%x start=%u offset=%u ip_summed=%u complete_sw=%u valid=%u level=%u)\n"
           "hash(0x%x sw=%u l4=%u) proto=0x%04x pkttype=%u iif=%d\n"
           "priority=0x%x mark=0x%x alloc_cpu=%u vlan_all=0x%x\n"
           "encapsulation=%d inner(proto=0x%04x, mac=%u, net=%u, trans=%u)\n",
           level, skb->len, skb->data_len, headroom, headlen, tailroom, unsigned(skb->end - skb->tail),
           has_mac ? int(skb->mac_header) : -1, has_mac ? int(skb->network_header) - int(skb->mac_header) : -1,
           unsigned(skb->mac_len), int(skb->network_header),
           has_trans ? int(skb->transport_header) - int(skb->network_header) : -1,
           has_trans ? int(skb->transport_header) : -1, unsigned(sh->txflags), unsigned(sh->nr_frags),
           sh->gso_size, sh->gso_type, sh->gso_segs, skb->csum, unsigned(skb->csum_start),
           unsigned(skb->csum_offset), unsigned(skb->ip_summed), unsigned(skb->csum_complete_sw),
           unsigned(skb->csum_valid), unsigned(skb->csum_level), skb->hash, unsigned(skb->sw_hash),
           unsigned(skb->l4_hash), unsigned(be16_to_cpu(skb->protocol)), unsigned(skb->pkttype), skb->iif,
           skb->priority, skb->mark, unsigned(skb->alloc_cpu), skb->vlan_all, int(skb->encapsulation),
           unsigned(skb->inner_protocol), unsigned(skb->inner_mac_header), unsigned(skb->inner_network_header),
           unsigned(skb->inner_transport_header));
    if (dev)
        printk("%sdev name=%s feat=%pNF\n", level, dev->name, &dev->features);
    if (sk)
        printk("%ssk family=%hu type=%u proto=%u\n", level, sk->sk_family, unsigned(sk->sk_type),
               unsigned(sk->sk_protocol));
    if (full && headroom)
        dump_bytes(level, "skb headroom: ", skb->head, size_t(headroom));
    int seg = min(headlen, len);
    if (seg)
        dump_bytes(level, "skb linear:   ", skb->data, size_t(seg));
    len -= seg;
    if (full && tailroom)
        dump_bytes(level, "skb tailroom: ", skb->tail, size_t(tailroom));
    for (unsigned int i = 0; len && i < sh->nr_frags; i++) {
        const skbuff_frag *f = &sh->frags[i];
        if (skb->unreadable) {
            printk("%sskb frag %d: not readable\n", level, int(i));
            // The size still counts against the budget although no contents can be printed.
            len -= int(skb_frag_size(f));
            continue;
        }
        // Each page piece of the fragment in turn.
        u32 pos = skb_frag_off(f), left = skb_frag_size(f);
        while (left && len > 0) {
            // A fragment can span several pages, so each is addressed separately: with 4096-byte
            // pages, position 5000 is byte 904 of the second page, and at most 3192 bytes are
            // taken from it.
            page *p = skb_frag_page(f) + pos / PAGE_SIZE;
            u32 in_page = pos % PAGE_SIZE;
            u32 piece = min(left, u32(PAGE_SIZE) - in_page);
            int n = min(int(piece), len);
            dump_bytes(level, "skb frag:     ", static_cast<u8 *>(page_address(p)) + in_page, size_t(n));
            len -= n;
            pos += piece;
            left -= piece;
        }
    }
    if (full && skb_has_frag_list(skb)) {
        printk("skb fraglist:\n");
        // Each member is dumped in full with its own header lines, including any frag_list of its
        // own.
        for (const skbuff *m = sh->frag_list; m; m = m->next)
            __skb_dump(level, m, true);
    }
}

void skb_dump(const char *level, const skbuff *skb, bool full) { __skb_dump(level, skb, full); }

} // namespace vorel

// Socket buffer data operations: reserving and consuming header room, making shared data
// private, moving paged data into the linear part, trimming, copying bytes in and out across
// the linear part, the page fragments and the fragment list, and the checksum bookkeeping
// that follows every such change.
#include <vorel/bpf.h>
#include <vorel/bug.h>
#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/gso.h>
#include <vorel/inet.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/netdevice.h>
#include <vorel/page-flags.h>
#include <vorel/printk.h>
#include <vorel/skbuff.h>
#include <vorel/skbuff_zc.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <uapi/vorel/if_ether.h>

namespace vorel {

// Growth of the tail when a pull must enlarge the head.
constexpr int SKB_PULL_EXTRA_TAIL = 128;

static __always_inline int skb_alloc_rx_flag(const skbuff *skb) { return skb->pfmemalloc ? SKB_ALLOC_RX : 0; }

// ---- room and length ------------------------------------------------------------------------

u8 *skb_put(skbuff *skb, unsigned int len)
{
    u8 *tmp = skb->tail;
    // A fragmented buffer has no tail room: its linear data is not at the end of the packet.
    BUG_ON(skb_is_nonlinear(skb));
    if (unlikely(len > unsigned(skb->end - skb->tail)))
        skb_panic(skb, len, __builtin_return_address(0), "skb_over_panic");
    skb->tail += len;
    skb->len += len;
    return tmp;
}

u8 *skb_put_zero(skbuff *skb, unsigned int len)
{
    u8 *p = skb_put(skb, len);
    memset(p, 0, len);
    return p;
}

u8 *skb_put_data(skbuff *skb, const void *data, unsigned int len)
{
    u8 *p = skb_put(skb, len);
    memcpy(p, data, len);
    return p;
}

// tail is skb itself or a member of its fragment list, such as the trailer skb_cow_data reports.
// In the second case the new bytes count as paged data of skb, so its len and data_len grow along
// with the member's own len.
u8 *pskb_put(skbuff *skb, skbuff *tail, int len)
{
    if (tail != skb) {
        skb->data_len += unsigned(len);
        skb->len += unsigned(len);
    }
    return skb_put(tail, unsigned(len));
}

// The bytes gained hold whatever lay in the headroom; the caller writes the header into them.
u8 *skb_push(skbuff *skb, unsigned int len)
{
    if (unlikely(len > skb_headroom(skb)))
        skb_panic(skb, len, __builtin_return_address(0), "skb_under_panic");
    skb->data -= len;
    skb->len += len;
    return skb->data;
}

u8 *skb_pull(skbuff *skb, unsigned int len)
{
    // A request beyond the packet returns nullptr and changes nothing, whereas one that fits the
    // packet but reaches past the linear part stops at the BUG_ON.
    if (unlikely(len > skb->len))
        return nullptr;
    // Pulling into the paged part needs __pskb_pull.
    BUG_ON(len > skb_headlen(skb));
    skb->len -= len;
    return skb->data += len;
}

// Returns the front as it was before the pull, so the caller can still read the header it has just
// consumed.
u8 *skb_pull_data(skbuff *skb, size_t len)
{
    u8 *data = skb->data;
    if (len > skb->len)
        return nullptr;
    skb_pull(skb, unsigned(len));
    return data;
}

// Moves just the linear end and leaves data_len alone, so it suits a packet without paged data.
void __skb_set_length(skbuff *skb, unsigned int len)
{
    WARN_ON_ONCE(skb_is_nonlinear(skb));
    skb->len = len;
    skb->tail = skb->data + len;
}

void skb_trim(skbuff *skb, unsigned int len)
{
    if (skb->len > len)
        __skb_set_length(skb, len);
}

// Header positions are 16-bit offsets from head, so moving the data within its buffer shifts them
// by off, which may be negative: 100 with off -36 becomes 64. The mac and transport offsets are
// skipped while unset, since adding to the marker would make it look like a position.
void skb_headers_offset_update(skbuff *skb, int off)
{
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        skb->csum_start = u16(skb->csum_start + off);
    if (skb_mac_header_was_set(skb))
        skb->mac_header = u16(skb->mac_header + off);
    skb->network_header = u16(skb->network_header + off);
    if (skb_transport_header_was_set(skb))
        skb->transport_header = u16(skb->transport_header + off);
    skb->inner_transport_header = u16(skb->inner_transport_header + off);
    skb->inner_network_header = u16(skb->inner_network_header + off);
    skb->inner_mac_header = u16(skb->inner_mac_header + off);
}

// ---- checksum bookkeeping -------------------------------------------------------------------

void skb_postpull_rcsum(skbuff *skb, const void *start, unsigned int len)
{
    // A complete sum loses the share of the pulled bytes. A pending checksum whose start now lies
    // in front of data is given up.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_block_sub(skb->csum, csum_partial(start, int(len), 0), 0);
    else if (skb->ip_summed == CHECKSUM_PARTIAL && skb->csum_start < skb_headroom(skb))
        skb->ip_summed = CHECKSUM_NONE;
}

void skb_postpush_rcsum(skbuff *skb, const void *start, unsigned int len)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_block_add(skb->csum, csum_partial(start, int(len), 0), 0);
}

u8 *skb_pull_rcsum(skbuff *skb, unsigned int len)
{
    u8 *data = skb->data;
    BUG_ON(len > skb->len);
    __pskb_pull(skb, len);
    skb_postpull_rcsum(skb, data, len);
    return skb->data;
}

bool skb_partial_csum_set(skbuff *skb, u16 start, u16 off)
{
    // The end of the two-byte checksum field, which must lie in the linear part. The start is
    // stored relative to head and has to fit 16 bits: with a headroom of 64 and start 34 it
    // becomes 98.
    u32 csum_end = u32(start) + u32(off) + 2;
    u32 csum_start = skb_headroom(skb) + start;
    if (unlikely(csum_start >= 0xffff || csum_end > skb_headlen(skb))) {
        if (net_ratelimit())
            pr_warn("skbuff: bad partial csum: csum=%u/%u headroom=%u headlen=%u\n", unsigned(start), unsigned(off),
                    skb_headroom(skb), skb_headlen(skb));
        return false;
    }
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = u16(csum_start);
    skb->csum_offset = off;
    skb->transport_header = u16(csum_start);
    return true;
}

// ---- the byte walk --------------------------------------------------------------------------

// Hands fn each piece of [offset, offset + len) of skb in packet order, with the piece's
// position pos in the range (starting at pos0); pages are visited one 4096-byte step at a
// time.  0, fn's first nonzero result, or -EFAULT when the data runs out.
using walk_fn = int (*)(void *arg, u8 *p, int pos, int n);

static int skb_walk(const skbuff *skb, int offset, int len, walk_fn fn, void *arg, int pos)
{
    // start is the packet position at which the current part begins, and copy the bytes it offers
    // from offset on, zero or less if the range begins behind it. With 60 linear bytes and offset
    // 100 the linear part is passed over, and a first fragment of 200 bytes is entered at its byte
    // 40.
    int start = int(skb_headlen(skb));
    int copy = start - offset;
    int r;
    if (copy > 0) {
        copy = min(copy, len);
        // For a negative offset this address reaches back into the headroom.
        if ((r = fn(arg, skb->data + offset, pos, copy)))
            return r;
        if ((len -= copy) == 0)
            return 0;
        offset += copy;
        pos += copy;
    }
    const skbuff_shared_info *shinfo = skb_shinfo(skb);
    for (unsigned int i = 0; i < shinfo->nr_frags; i++) {
        const skbuff_frag *f = &shinfo->frags[i];
        int end = start + int(skb_frag_size(f));
        if ((copy = end - offset) > 0) {
            copy = min(copy, len);
            // A fragment may start beyond the first page of a larger block, so poff is split into
            // a page number and a place within that page: 5000 is byte 904 of page 1.
            unsigned long poff = skb_frag_off(f) + unsigned(offset - start);
            unsigned long pfn = page_to_pfn(skb_frag_page(f));
            for (int left = copy; left;) {
                int n = min(left, int(PAGE_SIZE - (poff & (PAGE_SIZE - 1))));
                u8 *p = static_cast<u8 *>(page_address(pfn_page(pfn + poff / PAGE_SIZE))) + (poff & (PAGE_SIZE - 1));
                if ((r = fn(arg, p, pos, n)))
                    return r;
                poff += unsigned(n);
                pos += n;
                left -= n;
            }
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
        }
        start = end;
    }
    for (skbuff *frag = shinfo->frag_list; frag; frag = frag->next) {
        int end = start + int(frag->len);
        if ((copy = end - offset) > 0) {
            copy = min(copy, len);
            // A member can have fragments and a list of its own, so the walk calls itself, with
            // the offset made relative to the member. The inner call advances its own pos, so this
            // one is moved on below.
            if ((r = skb_walk(frag, offset - start, copy, fn, arg, pos)))
                return r;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

// The range [offset, offset + len) lies in the packet, or, for offset < 0, reaches back at
// most into the headroom.
static bool skb_range_ok(const skbuff *skb, int offset, int len)
{
    // Written as a subtraction, so that offset + len cannot overflow.
    if (len < 0 || offset > int(skb->len) - len)
        return false;
    return offset >= 0 || -s64(offset) <= s64(skb_headroom(skb));
}

static int copy_out(void *arg, u8 *p, int pos, int n)
{
    memcpy(static_cast<u8 *>(arg) + pos, p, size_t(n));
    return 0;
}

static int copy_in(void *arg, u8 *p, int pos, int n)
{
    memcpy(p, static_cast<const u8 *>(arg) + pos, size_t(n));
    return 0;
}

int skb_copy_bits(const skbuff *skb, int offset, void *to, int len)
{
    if (!skb_range_ok(skb, offset, len))
        return -EFAULT;
    if (!len)
        return 0;
    // A range within the linear part is still served, because unreadable concerns the paged bytes.
    if (skb->unreadable && offset + len > int(skb_headlen(skb)))
        return -EFAULT;
    return skb_walk(skb, offset, len, copy_out, to, 0);
}

// Writes in place and does not look whether the data is shared, so the caller has to make it
// private first.
int skb_store_bits(skbuff *skb, int offset, const void *from, int len)
{
    if (!skb_range_ok(skb, offset, len))
        return -EFAULT;
    if (!len)
        return 0;
    if (skb->unreadable && offset + len > int(skb_headlen(skb)))
        return -EFAULT;
    return skb_walk(skb, offset, len, copy_in, const_cast<void *>(from), 0);
}

int skb_walk_bytes(const skbuff *skb, int offset, int len, int (*fn)(void *arg, const u8 *p, int pos, int n),
                   void *arg)
{
    if (!skb_range_ok(skb, offset, len) || offset < 0)
        return -EFAULT;
    if (!len)
        return 0;
    return skb_walk(skb, offset, len, reinterpret_cast<walk_fn>(fn), arg, 0);
}

// Carried through a walk: the sum so far and, for the variant that also copies, the start of the
// destination. sum_piece leaves to unused.
struct csum_walk {
    wsum sum;
    u8 *to;
};

static int sum_piece(void *arg, u8 *p, int pos, int n)
{
    auto *w = static_cast<csum_walk *>(arg);
    // A piece that starts at an odd position has its bytes in the opposite halves of the 16-bit
    // words, which csum_block_add corrects from pos. After a first piece of 3 bytes the second is
    // added at pos 3 and needs that correction.
    w->sum = csum_block_add(w->sum, csum_partial(p, n, 0), pos);
    return 0;
}

static int copy_sum_piece(void *arg, u8 *p, int pos, int n)
{
    auto *w = static_cast<csum_walk *>(arg);
    memcpy(w->to + pos, p, size_t(n));
    w->sum = csum_block_add(w->sum, csum_partial(p, n, 0), pos);
    return 0;
}

// The range is summed as if it began at an even position. pskb_trim_rcsum_slow, whose range may
// start at an odd one, passes the position to csum_block_sub for that reason.
wsum skb_checksum(const skbuff *skb, int offset, int len, wsum csum)
{
    // The callers have validated the range: running out of data is an inconsistency.
    BUG_ON(!skb_range_ok(skb, offset, len));
    if (skb->unreadable && offset + len > int(skb_headlen(skb))) {
        WARN_ONCE(true, "checksum of unreadable packet data");
        return 0;
    }
    csum_walk w = {csum, nullptr};
    BUG_ON(skb_walk(skb, offset, len, sum_piece, &w, 0));
    return w.sum;
}

// Copies and sums in one pass, so the bytes are read once. An empty range gives 0.
wsum skb_copy_and_csum_bits(const skbuff *skb, int offset, u8 *to, int len)
{
    BUG_ON(!skb_range_ok(skb, offset, len));
    csum_walk w = {0, to};
    if (len)
        BUG_ON(skb_walk(skb, offset, len, copy_sum_piece, &w, 0));
    return w.sum;
}

// The sum starts from skb->csum, and a folded result of 0 means the checksum is good. The verdict
// is recorded only in an unshared header, since other holders may be reading a shared one.
sum16 __skb_checksum_complete_head(skbuff *skb, int len)
{
    sum16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
    if (likely(!sum) && skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw)
        netdev_rx_csum_fault(skb->dev, skb);
    if (!skb_shared(skb))
        skb->csum_valid = !sum;
    return sum;
}

sum16 __skb_checksum_complete(skbuff *skb)
{
    // The packet is summed on its own and the value already in skb->csum is added just for the
    // verdict. That way the bare sum can be stored below as the packet's complete one.
    wsum csum = skb_checksum(skb, 0, int(skb->len), 0);
    sum16 sum = csum_fold(csum_add(skb->csum, csum));
    // The caller knew the device's sum was bad: a good one now means the device was wrong.
    if (likely(!sum) && skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw)
        netdev_rx_csum_fault(skb->dev, skb);
    if (!skb_shared(skb)) {
        skb->csum = csum;
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum_complete_sw = 1;
        skb->csum_valid = !sum;
    }
    return sum;
}

void skb_copy_and_csum_dev(const skbuff *skb, u8 *to)
{
    // Bytes in front of csstart are just copied, those behind it copied and summed. Without a
    // pending checksum the linear length serves as the border, and the sum of the rest goes
    // unused.
    unsigned int csstart = skb->ip_summed == CHECKSUM_PARTIAL ? skb_checksum_start_offset(skb) : skb_headlen(skb);
    BUG_ON(csstart > skb_headlen(skb));
    memcpy(to, skb->data, csstart);
    wsum csum = 0;
    if (csstart != skb->len)
        csum = skb_copy_and_csum_bits(skb, int(csstart), to + csstart, int(skb->len - csstart));
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        sum16 folded = csum_fold(csum);
        u8 *field = to + csstart + skb->csum_offset;
        // High byte first, which is network order, and a byte at a time, so that the field needs
        // no alignment.
        field[0] = u8(folded >> 8);
        field[1] = u8(folded);
    }
}

int skb_checksum_help(skbuff *skb)
{
    // A complete sum describes received data and asks for no field to be filled in, so forgetting
    // it is enough.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        goto out_set_summed;
    if (skb->ip_summed != CHECKSUM_PARTIAL)
        return 0;
    // Each segment cut from such a packet needs a checksum of its own, which one field cannot
    // provide.
    if (unlikely(skb_shinfo(skb)->gso_size)) {
        skb_warn_bad_offload(skb);
        return -EINVAL;
    }
    if (unlikely(skb->unreadable))
        return -EFAULT;
    // Fragments others may still write are copied before the sum is taken over them.
    if ((skb_shinfo(skb)->zc_flags & SKBFL_SHARED_FRAG) && __skb_linearize(skb))
        return -ENOMEM;
    {
        unsigned int offset = skb_checksum_start_offset(skb);
        if (unlikely(offset >= skb_headlen(skb))) {
            static bool dumped;
            if (!dumped) {
                dumped = true;
                skb_dump(KERN_ERR, skb, false);
            }
            WARN_ONCE(true, "offset (%d) >= skb_headlen() (%u)\n", int(offset), skb_headlen(skb));
            return -EINVAL;
        }
        // The sum includes the checksum field itself, which by now holds the pseudo-header sum, as
        // csum_pseudo_store leaves it. The result therefore covers the pseudo-header as well.
        wsum csum = skb_checksum(skb, int(offset), int(skb->len - offset), 0);
        size_t field = size_t(offset) + skb->csum_offset;
        if (unlikely(field + 2 > skb_headlen(skb))) {
            static bool dumped;
            if (!dumped) {
                dumped = true;
                skb_dump(KERN_ERR, skb, false);
            }
            WARN_ONCE(true, "offset+2 (%zu) > skb_headlen() (%u)\n", field + 2, skb_headlen(skb));
            return -EINVAL;
        }
        // Makes the field private, since a clone may share it. This may replace the head, so the
        // field is addressed through skb->data again afterwards.
        int err = skb_ensure_writable(skb, unsigned(field) + 2);
        if (err)
            return err;
        sum16 folded = csum_fold(csum);
        if (folded == 0)
            folded = 0xffff; // a zero result is sent as all ones
        skb->data[field] = u8(folded >> 8);
        skb->data[field + 1] = u8(folded);
    }
out_set_summed:
    skb->ip_summed = CHECKSUM_NONE;
    return 0;
}

// ---- making room and private data -----------------------------------------------------------

static void skb_clone_fraglist(skbuff *skb)
{
    // One more reference for each member, because a second shared-information record is going to
    // point at the same list.
    for (skbuff *list = skb_shinfo(skb)->frag_list; list; list = list->next)
        skb_get(list);
}

// A new head for skb of at least *size bytes of data (0: only the shared information) from
// the packet's own reserves; *size becomes the data bytes it holds before its shared
// information.
static u8 *skb_new_head(skbuff *skb, unsigned int *size, gfp_t gfp)
{
    if (skb->pfmemalloc)
        gfp |= __GFP_MEMALLOC;
    auto *data = static_cast<u8 *>(kmalloc_reserve(size, gfp, NUMA_NO_NODE, nullptr));
    if (data)
        *size = SKB_WITH_OVERHEAD(*size);
    return data;
}

// Moves the packet to a private head with nhead more bytes in front and at least ntail more
// behind. With a headroom of 32 and nhead 64, data starts 96 bytes into the new head. Afterwards
// pointers into the old head are stale, so callers must read skb->data and the shared information
// again.
int pskb_expand_head(skbuff *skb, int nhead, int ntail, gfp_t gfp)
{
    BUG_ON(nhead < 0);
    BUG_ON(skb_shared(skb));
    unsigned int osize = skb_end_offset(skb);
    // Added up in 64 bits, so that the sum of non-negative amounts cannot wrap before it meets the
    // limit.
    u64 want = u64(osize) + u64(unsigned(nhead)) + u64(s64(ntail));
    if (ntail < 0 || want > KMALLOC_MAX_SIZE)
        return -ENOMEM;
    unsigned int size = unsigned(want);
    u8 *data = skb_new_head(skb, &size, gfp);
    if (!data)
        return -ENOMEM;
    // Fragments a zero-copy record must not leave in others' hands become the kernel's first.
    if (skb_cloned(skb) && skb_orphan_frags(skb, gfp)) {
        skb_kfree_head(data, size);
        return -ENOMEM;
    }
    skbuff_shared_info *shinfo = skb_shinfo(skb);
    // Copied from head and not from data, because headers recorded by offset may lie in the
    // headroom.
    memcpy(data + nhead, skb->head, size_t(skb->tail - skb->head));
    memcpy(data + size, shinfo, __builtin_offsetof(skbuff_shared_info, frags) + shinfo->nr_frags * sizeof(skbuff_frag));
    if (skb_cloned(skb)) {
        // The new head and the old data (released below) both hold the record.
        if (skb_zcopy(skb))
            net_zcopy_get(skb_uarg(skb));
        // Old and new record now point at the same fragments. The new one takes its references
        // before the old data is released; in the other order the pages could be gone by then.
        for (unsigned int i = 0; i < shinfo->nr_frags; i++)
            __skb_frag_ref(&shinfo->frags[i]);
        if (shinfo->frag_list)
            skb_clone_fraglist(skb);
        skb_release_data(skb, SKB_CONSUMED);
    } else {
        // With no other holder, the references simply pass to the copied record and just the old
        // head block is freed.
        skb_free_head(skb);
    }
    long off = (data + nhead) - skb->head;
    skb->head = data;
    skb->head_frag = 0;
    skb->end = data + size;
    skb->data += off;
    skb->tail += off;
    skb_headers_offset_update(skb, nhead);
    skb->cloned = 0;
    skb->payload_ref = 0;
    skb->clone_hdr_len = 0;
    atomic_set(&skb_shinfo(skb)->dataref, 1);
    // An owner accounts by truesize, so the figure of an owned packet is left as it is. The
    // unsigned difference also comes out right when the new head is smaller.
    if (!skb->sk)
        skb->truesize += size - osize;
    return 0;
}

int skb_unclone(skbuff *skb, gfp_t gfp) { return skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, gfp) : 0; }

int __skb_unclone_keeptruesize(skbuff *skb, gfp_t gfp)
{
    if (!skb_cloned(skb))
        return 0;
    unsigned int saved_end = skb_end_offset(skb);
    unsigned int saved_truesize = skb->truesize;
    int res = pskb_expand_head(skb, 0, 0, gfp);
    if (res)
        return res;
    if (saved_end != skb_end_offset(skb)) {
        u8 *shinfo = skb->head + saved_end;
        memmove(shinfo, skb->end,
                __builtin_offsetof(skbuff_shared_info, frags) + skb_shinfo(skb)->nr_frags * sizeof(skbuff_frag));
        skb->end = shinfo;
    }
    // Takes back what pskb_expand_head may have added for a larger head, so that amounts charged
    // by the old truesize still match.
    skb->truesize = saved_truesize;
    return 0;
}

// Leaves skb with the caller and returns a second packet. If 128 bytes are wanted and 100 are
// there, a clone is expanded by the missing 28, rounded up to the data alignment. If the room
// suffices already, pskb_copy is used.
skbuff *skb_realloc_headroom(skbuff *skb, unsigned int headroom)
{
    int delta = int(headroom) - int(skb_headroom(skb));
    if (delta <= 0)
        return pskb_copy(skb, GFP_ATOMIC);
    skbuff *skb2 = skb_clone(skb, GFP_ATOMIC);
    if (skb2 && pskb_expand_head(skb2, int(SKB_DATA_ALIGN(unsigned(delta))), 0, GFP_ATOMIC)) {
        kfree_skb(skb2);
        skb2 = nullptr;
    }
    return skb2;
}

// Takes over the caller's reference: on nullptr the original is gone too, so the caller may go on
// with the returned packet alone.
skbuff *skb_expand_head(skbuff *skb, unsigned int headroom)
{
    int delta = int(headroom) - int(skb_headroom(skb));
    if (WARN_ONCE(delta <= 0, "%s is expecting an increase in the headroom", __func__))
        return skb;
    delta = int(SKB_DATA_ALIGN(unsigned(delta)));
    // No send-memory destructor exists without sockets: the packet is always replaced by a
    // clone, which holds no owner.
    skbuff *skb2 = skb_clone(skb, GFP_ATOMIC);
    consume_skb(skb);
    if (!skb2)
        return nullptr;
    if (pskb_expand_head(skb2, delta, 0, GFP_ATOMIC)) {
        kfree_skb(skb2);
        return nullptr;
    }
    return skb2;
}

int __skb_cow(skbuff *skb, unsigned int headroom, bool cloned)
{
    unsigned int delta = headroom > skb_headroom(skb) ? headroom - skb_headroom(skb) : 0;
    // A cloned packet with enough room passes a delta of 0, and the expansion then serves just to
    // give it private data.
    if (delta || cloned)
        return pskb_expand_head(skb, int(SKB_DATA_ALIGN(delta)), 0, GFP_ATOMIC);
    return 0;
}

// On success the first write_len bytes are linear and may be written. A packet shorter than that
// gets -ENOMEM, the same as a failed allocation. The head may have moved, so earlier pointers into
// it must be read again.
int skb_ensure_writable(skbuff *skb, unsigned int write_len)
{
    if (write_len > skb->len)
        return -ENOMEM;
    if (!pskb_may_pull(skb, write_len))
        return -ENOMEM;
    if (!skb_cloned(skb))
        return 0;
    // A clone may write its own header room when the header part is not shared.
    if (!skb_header_cloned(skb) && skb_headroom(skb) + write_len <= skb->clone_hdr_len)
        return 0;
    return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

int skb_ensure_writable_head_tail(skbuff *skb, net_device *dev)
{
    // Both figures start as what the device wants and end as what the packet lacks. A 40-byte
    // frame for a device with 4 bytes of tailroom needs 24 in all, 20 of them to reach ETH_ZLEN. A
    // cloned packet is copied even if nothing is lacking.
    int needed_headroom = dev->needed_headroom;
    int needed_tailroom = dev->needed_tailroom;
    // A device that pads needs room for the padding of a short frame too.
    if (needed_tailroom && skb->len < ETH_ZLEN)
        needed_tailroom += int(ETH_ZLEN - skb->len);
    needed_headroom = max(needed_headroom - int(skb_headroom(skb)), 0);
    needed_tailroom = max(needed_tailroom - skb_tailroom(skb), 0);
    if (likely(!needed_headroom && !needed_tailroom && !skb_cloned(skb)))
        return 0;
    return pskb_expand_head(skb, needed_headroom, needed_tailroom, GFP_ATOMIC);
}

// The bytes of the page fragments.
static unsigned int skb_pagelen(const skbuff *skb)
{
    const skbuff_shared_info *shinfo = skb_shinfo(skb);
    unsigned int len = 0;
    for (unsigned int i = 0; i < shinfo->nr_frags; i++)
        len += skb_frag_size(&shinfo->frags[i]);
    return len;
}

// Makes the packet's data private and returns the number of buffers it lies in, with the last one
// in *trailer and at least tailbits of room behind it. A failure midway leaves a usable list in
// which some members have already been replaced.
int skb_cow_data(skbuff *skb, int tailbits, skbuff **trailer)
{
    // Pulls the page fragments into the head. A cloned packet without fragments asks for 0 bytes,
    // and the call is still needed, since __pskb_pull_tail gives a cloned packet a private head.
    if ((skb_cloned(skb) || skb_shinfo(skb)->nr_frags) && !__pskb_pull_tail(skb, int(skb_pagelen(skb))))
        return -ENOMEM;
    if (!skb_has_frag_list(skb)) {
        if (skb_tailroom(skb) < tailbits &&
            pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + SKB_PULL_EXTRA_TAIL, GFP_ATOMIC))
            return -ENOMEM;
        *trailer = skb;
        return 1;
    }
    // The head counts as one; once a shared member is met it and all after it are copied.
    int elt = 1;
    bool copyflag = false;
    skbuff **skb_p = &skb_shinfo(skb)->frag_list;
    skbuff *skb1;
    while ((skb1 = *skb_p) != nullptr) {
        if (skb_shared(skb1))
            copyflag = true;
        bool paged = skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1);
        // The trailer goes behind the last member, so just that one is given room. If it has paged
        // data it cannot be extended in place and is copied into a linear buffer with the extra
        // room.
        bool grow_last = !skb1->next && tailbits && (paged || skb_tailroom(skb1) < tailbits);
        if (copyflag || skb_cloned(skb1) || paged || grow_last) {
            skbuff *skb2 = grow_last ? skb_copy_expand(skb1, int(skb_headroom(skb1)), tailbits + SKB_PULL_EXTRA_TAIL,
                                                       GFP_ATOMIC)
                                     : skb_copy(skb1, GFP_ATOMIC);
            if (!skb2)
                return -ENOMEM;
            // No packet has an owning sock yet (sockets cannot be made), so the copy has
            // no send memory to be charged to.
            skb2->next = skb1->next;
            *skb_p = skb2;
            kfree_skb(skb1);
            // The walk goes on from the copy, because the original may be gone after kfree_skb.
            skb1 = skb2;
        }
        elt++;
        *trailer = skb1;
        skb_p = &skb1->next;
    }
    return elt;
}

int skb_pp_cow_data(page_pool *, skbuff **, unsigned int) { return -EOPNOTSUPP; }

// No packet is converted: the error merely tells a program that handles fragments from one that
// does not.
int skb_cow_data_for_xdp(page_pool *, skbuff **, bpf_prog *prog)
{
    return prog->aux->xdp_has_frags ? -EOPNOTSUPP : -EINVAL;
}

void __skb_warn_lro_forwarding(const skbuff *skb)
{
    if (net_ratelimit())
        pr_warn("skbuff: %s: received packets cannot be forwarded while LRO is enabled\n",
                skb->dev ? skb->dev->name : "<NULL>");
}

// Pulls the paged bytes into free tail room, so that their pages can be let go. A packet that does
// not fit, is cloned or is unreadable stays as it is, truesize included.
void skb_condense(skbuff *skb)
{
    if (skb->data_len) {
        if (skb->data_len > unsigned(skb->end - skb->tail) || skb_cloned(skb) || skb->unreadable)
            return;
        // The room was just checked: the pull cannot fail.
        __pskb_pull_tail(skb, int(skb->data_len));
    }
    // Nothing paged is left at this point, so the head accounts for all of the packet's memory.
    skb->truesize = SKB_TRUESIZE(skb_end_offset(skb));
}

// Zeroes pad bytes behind the packet without adding them to len; a caller that sends them extends
// the packet itself. Paged data is pulled into the head first, since the padding must follow the
// last byte of the packet.
int __skb_pad(skbuff *skb, int pad, bool free_on_error)
{
    int err;
    if (pad < 0)
        return -EINVAL;
    if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
        memset(skb->data + skb->len, 0, size_t(pad));
        return 0;
    }
    {
        // The tail must take the paged bytes, pulled in below, as well as the padding: 300 paged
        // bytes and 20 of padding with 100 bytes free call for 220 more.
        int ntail = int(skb->data_len) + pad - int(skb->end - skb->tail);
        if (skb_cloned(skb) || ntail > 0) {
            err = pskb_expand_head(skb, 0, max(ntail, 0), GFP_ATOMIC);
            if (err)
                goto free_skb;
        }
    }
    err = skb_linearize(skb);
    if (err)
        goto free_skb;
    memset(skb->data + skb->len, 0, size_t(pad));
    return 0;
free_skb:
    if (free_on_error)
        kfree_skb(skb);
    return err;
}

// ---- pulling and trimming -------------------------------------------------------------------

// Removes the first eat bytes of shinfo's fragment list: members wholly eaten are freed; the
// first one only partly eaten loses its front through eat_front (a clone of it when it is
// shared, the clone taking its place).  With mark_untrusted, a segmentation-offload packet
// whose partly eaten member has linear data in a head that is not a page fragment gains the
// untrusted-source bit.  0, or -EFAULT when the list holds fewer bytes, or -ENOMEM.
static int skb_fraglist_eat(skbuff_shared_info *shinfo, int eat, gfp_t gfp,
                            bool (*eat_front)(skbuff *member, unsigned int eat, gfp_t gfp), bool mark_untrusted)
{
    // insp becomes the first member that stays, and the loop at the end frees those in front of
    // it. With members of 100 and 200 bytes and eat 150, the first goes and the second loses 50
    // bytes. Nothing is unlinked until the search has succeeded, so after an error the list still
    // has its members.
    skbuff *list = shinfo->frag_list, *clone = nullptr, *insp = nullptr;
    do {
        if (!list) {
            pr_err("skbuff: Not enough bytes to eat. Want %d\n", eat);
            return -EFAULT;
        }
        if (int(list->len) <= eat) {
            eat -= int(list->len);
            list = list->next;
            insp = list;
        } else {
            if (mark_untrusted && shinfo->gso_size && !list->head_frag && skb_headlen(list))
                shinfo->gso_type |= 0x2;
            // Other holders must not see the member shrink, so a clone is cut in its place. insp
            // moves past the original, which is then released together with the eaten members.
            if (skb_shared(list)) {
                clone = skb_clone(list, gfp);
                if (!clone)
                    return -ENOMEM;
                insp = list->next;
                list = clone;
            } else {
                insp = list;
            }
            if (!eat_front(list, unsigned(eat), gfp)) {
                kfree_skb(clone);
                return -ENOMEM;
            }
            break;
        }
    } while (eat);
    while ((list = shinfo->frag_list) != insp) {
        shinfo->frag_list = list->next;
        consume_skb(list);
    }
    if (clone) {
        clone->next = list;
        shinfo->frag_list = clone;
    }
    return 0;
}

static bool fraglist_pull_front(skbuff *member, unsigned int eat, gfp_t) { return pskb_pull(member, eat) != nullptr; }

// Moves delta bytes from the paged part to the end of the linear part, while len stays the same.
// Returns the new tail, or nullptr with tail and data_len unchanged. The head may be replaced, so
// callers must read their pointers into it again.
u8 *__pskb_pull_tail(skbuff *skb, int delta)
{
    if (skb->unreadable || delta < 0 || unsigned(delta) > skb->data_len)
        return nullptr;
    // At first eat is the tail room that is lacking: pulling 200 bytes with 50 free gives 150, and
    // the head grows by that plus SKB_PULL_EXTRA_TAIL. A cloned packet gets a new head even with
    // room enough, because the bytes behind its tail are shared.
    long eat = long(delta) - (skb->end - skb->tail);
    if (eat > 0 || skb_cloned(skb)) {
        if (pskb_expand_head(skb, 0, eat > 0 ? int(eat) + SKB_PULL_EXTRA_TAIL : 0, GFP_ATOMIC))
            return nullptr;
    }
    // Fills the free room behind tail while the fragments are still in place; tail itself moves at
    // the end.
    BUG_ON(skb_copy_bits(skb, int(skb_headlen(skb)), skb->tail, delta));

    skbuff_shared_info *shinfo = skb_shinfo(skb);
    if (shinfo->frag_list) {
        // Now eat is what the page fragments cannot supply: a delta of 130 with 100 bytes in
        // fragments leaves 30 for the list. The list comes before the fragments because this step
        // can fail, and the fragment loop cannot.
        eat = delta;
        for (unsigned int i = 0; i < shinfo->nr_frags; i++)
            eat -= skb_frag_size(&shinfo->frags[i]);
        if (eat > 0) {
            // The fragment list supplies the rest (the first member partly eaten is pulled).
            if (skb_fraglist_eat(shinfo, int(eat), GFP_ATOMIC, fraglist_pull_front, true))
                return nullptr;
        }
    }

    eat = delta;
    unsigned int k = 0;
    // k trails behind i and closes the gaps. Fragments copied whole are released, the first one
    // copied in part loses its front, and those behind it just move down.
    for (unsigned int i = 0; i < shinfo->nr_frags; i++) {
        unsigned int size = skb_frag_size(&shinfo->frags[i]);
        if (long(size) <= eat) {
            if (!(shinfo->zc_flags & SKBFL_MANAGED_FRAG_REFS))
                __skb_frag_unref(&shinfo->frags[i]);
            eat -= size;
        } else {
            shinfo->frags[k] = shinfo->frags[i];
            if (eat) {
                shinfo->frags[k].offset += unsigned(eat);
                shinfo->frags[k].len -= unsigned(eat);
                eat = 0;
            }
            k++;
        }
    }
    shinfo->nr_frags = u8(k);
    skb->tail += delta;
    skb->data_len -= unsigned(delta);
    // Every fragment was copied into the head: the user's pages are no longer needed.
    if (!skb->data_len)
        skb_zcopy_clear(skb, false);
    return skb->tail;
}

// True means the first len bytes are linear. False covers both a packet that is too short and a
// failed allocation. A pull may have moved the head, so pointers taken earlier must be read again.
bool pskb_may_pull(skbuff *skb, unsigned int len)
{
    if (likely(len <= skb_headlen(skb)))
        return true;
    if (unlikely(len > skb->len))
        return false;
    return __pskb_pull_tail(skb, int(len - skb_headlen(skb))) != nullptr;
}

u8 *__pskb_pull(skbuff *skb, unsigned int len)
{
    if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, int(len - skb_headlen(skb))))
        return nullptr;
    skb->len -= len;
    return skb->data += len;
}

u8 *pskb_pull(skbuff *skb, unsigned int len) { return len > skb->len ? nullptr : __pskb_pull(skb, len); }

int __skb_linearize(skbuff *skb) { return __pskb_pull_tail(skb, int(skb->data_len)) ? 0 : -ENOMEM; }

// len is what the caller must have, max what it would like to have in one go, cut down to the
// packet. Asking for 20 with max 128 makes all of a 90-byte packet linear. A packet shorter than
// len gives -EPROTO, a failed pull -ENOMEM.
int skb_maybe_pull_tail(skbuff *skb, unsigned int len, unsigned int max)
{
    if (skb_headlen(skb) >= len)
        return 0;
    if (max > skb->len)
        max = skb->len;
    if (max > skb_headlen(skb) && !__pskb_pull_tail(skb, int(max - skb_headlen(skb))))
        return -ENOMEM;
    if (skb_headlen(skb) < len)
        return -EPROTO;
    return 0;
}

int ___pskb_trim(skbuff *skb, unsigned int len)
{
    unsigned int offset = skb_headlen(skb);
    // The fragment records and the list change below, and a clone shares both. The shared
    // information is looked up afterwards, since this may replace the head.
    int err = skb_unclone(skb, GFP_ATOMIC);
    if (unlikely(err))
        return err;
    skbuff_shared_info *shinfo = skb_shinfo(skb);
    unsigned int nfrags = shinfo->nr_frags;
    unsigned int i = 0;
    // Where the new end lies: in the linear part or a fragment (the rest is dropped), or
    // beyond them in the fragment list.
    bool end_in_pages = offset >= len;
    for (; !end_in_pages && i < nfrags; i++) {
        unsigned int end = offset + skb_frag_size(&shinfo->frags[i]);
        if (end < len) {
            offset = end;
            continue;
        }
        // The fragment that holds the new end is cut, and i still moves past it, so it counts as
        // kept. With 100 linear bytes, fragments of 200 and 300 and len 250, the first is cut to
        // 150, nr_frags becomes 1 and the second is released.
        shinfo->frags[i].len = len - offset;
        end_in_pages = true;
    }
    if (end_in_pages) {
        shinfo->nr_frags = u8(i);
        for (; i < nfrags; i++)
            if (!(shinfo->zc_flags & SKBFL_MANAGED_FRAG_REFS))
                __skb_frag_unref(&shinfo->frags[i]);
        if (shinfo->frag_list) {
            kfree_skb_list(shinfo->frag_list);
            shinfo->frag_list = nullptr;
        }
        goto done;
    }
    {
        skbuff **fragp = &shinfo->frag_list;
        for (skbuff *frag; (frag = *fragp); fragp = &frag->next) {
            unsigned int end = offset + frag->len;
            // A member with other holders is swapped for a clone before its length or its next
            // pointer can change.
            if (skb_shared(frag)) {
                skbuff *nfrag = skb_clone(frag, GFP_ATOMIC);
                if (unlikely(!nfrag))
                    return -ENOMEM;
                nfrag->next = frag->next;
                consume_skb(frag);
                frag = nfrag;
                *fragp = frag;
            }
            if (end < len) {
                offset = end;
                continue;
            }
            // If the end falls exactly between two members this one stays whole, and just those
            // behind it are freed.
            if (end > len && unlikely((err = pskb_trim(frag, len - offset))))
                return err;
            if (frag->next) {
                kfree_skb_list(frag->next);
                frag->next = nullptr;
            }
            break;
        }
    }
done:
    // skb_headlen still gives the old linear length, as len and data_len have not changed yet. An
    // end in the paged part takes the cut bytes off data_len; an end in the linear part leaves
    // nothing paged.
    if (len > skb_headlen(skb)) {
        skb->data_len -= skb->len - len;
        skb->len = len;
    } else {
        skb->len = len;
        skb->data_len = 0;
        skb->tail = skb->data + len;
    }
    if (!shinfo->nr_frags && !shinfo->frag_list)
        skb->unreadable = 0;
    if (!skb->sk)
        skb_condense(skb);
    return 0;
}

int __pskb_trim(skbuff *skb, unsigned int len)
{
    if (skb->data_len)
        return ___pskb_trim(skb, len);
    __skb_set_length(skb, len);
    return 0;
}

int pskb_trim(skbuff *skb, unsigned int len) { return len < skb->len ? __pskb_trim(skb, len) : 0; }

int pskb_trim_rcsum_slow(skbuff *skb, unsigned int len)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        if (skb->unreadable) {
            if (skb_headlen(skb) < len)
                return -EFAULT;
            skb->ip_summed = CHECKSUM_NONE;
        } else {
            // The bytes to be cut are summed while they are still there, so this comes before the
            // trim. Their position len is passed on because an odd one changes how their sum is
            // taken out.
            int delta = int(skb->len - len);
            skb->csum = csum_block_sub(skb->csum, skb_checksum(skb, int(len), delta, 0), int(len));
        }
    } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
        int hdlen = len > skb_headlen(skb) ? int(skb_headlen(skb)) : int(len);
        int offset = int(skb_checksum_start_offset(skb)) + skb->csum_offset;
        // The trim would cut off the pending checksum's own field, so it is refused.
        if (offset + 2 > hdlen)
            return -EINVAL;
    }
    return __pskb_trim(skb, len);
}

int pskb_trim_rcsum(skbuff *skb, unsigned int len) { return len < skb->len ? pskb_trim_rcsum_slow(skb, len) : 0; }

// ---- copies ---------------------------------------------------------------------------------

// Segmentation type bit: the segments are the fragment-list members.

skbuff *skb_copy(const skbuff *skb, gfp_t gfp)
{
    if (skb->unreadable)
        return nullptr;
    // A linear copy would lose the member boundaries that are this packet's segments.
    if (WARN_ON_ONCE(skb_shinfo(skb)->gso_size && (skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST)))
        return nullptr;
    // The headroom is copied too and keeps its size, so the header offsets hold for the copy
    // unchanged. With a headroom of 64 and 500 bytes of data, 564 bytes are copied from offset
    // -64.
    unsigned int headerlen = skb_headroom(skb);
    u64 size = u64(headerlen) + skb->len;
    if (size > KMALLOC_MAX_SIZE)
        return nullptr;
    skbuff *n = __alloc_skb(unsigned(size), gfp, skb_alloc_rx_flag(skb), NUMA_NO_NODE);
    if (!n)
        return nullptr;
    skb_reserve(n, int(headerlen));
    skb_put(n, skb->len);
    BUG_ON(skb_copy_bits(skb, -int(headerlen), n->head, int(headerlen + skb->len)));
    skb_copy_header(n, skb);
    return n;
}

// The copy is linear. Of the old headroom the bytes next to the data are kept, as many as fit:
// going from 64 to 16 keeps the last 16, while going from 64 to 128 keeps all 64 and leaves the 64
// in front of them unset.
skbuff *skb_copy_expand(const skbuff *skb, int newheadroom, int newtailroom, gfp_t gfp)
{
    if (newheadroom < 0 || newtailroom < 0 || skb->unreadable)
        return nullptr;
    u64 size = u64(newheadroom) + skb->len + u64(newtailroom);
    if (size > KMALLOC_MAX_SIZE)
        return nullptr;
    skbuff *n = __alloc_skb(unsigned(size), gfp, skb_alloc_rx_flag(skb), NUMA_NO_NODE);
    if (!n)
        return nullptr;
    int oldheadroom = int(skb_headroom(skb));
    int head_copy_len = oldheadroom, head_copy_off = 0;
    if (newheadroom <= head_copy_len)
        head_copy_len = newheadroom;
    else
        head_copy_off = newheadroom - head_copy_len;
    skb_reserve(n, newheadroom);
    skb_put(n, skb->len);
    BUG_ON(skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off, int(skb->len) + head_copy_len));
    skb_copy_header(n, skb);
    // The offsets were copied from a packet whose data began oldheadroom bytes into its head.
    skb_headers_offset_update(n, newheadroom - oldheadroom);
    return n;
}

// The new packet gets its own copy of the linear bytes but shares the fragments and list members,
// with a reference on each. What lay in the old headroom is not copied.
skbuff *__pskb_copy_fclone(skbuff *skb, int headroom, gfp_t gfp, bool fclone)
{
    if (headroom < 0)
        return nullptr;
    u64 size = u64(skb_headlen(skb)) + u64(headroom);
    if (size > KMALLOC_MAX_SIZE)
        return nullptr;
    int flags = skb_alloc_rx_flag(skb) | (fclone ? SKB_ALLOC_FCLONE : 0);
    skbuff *n = __alloc_skb(unsigned(size), gfp, flags, NUMA_NO_NODE);
    if (!n)
        return nullptr;
    skb_reserve(n, headroom);
    skb_put(n, skb_headlen(skb));
    memcpy(n->data, skb->data, n->len);
    n->truesize += skb->data_len;
    n->data_len = skb->data_len;
    n->len = skb->len;
    skbuff_shared_info *from = skb_shinfo(skb), *to = skb_shinfo(n);
    // The copy shares the fragments, so it reports to the same zero-copy record.
    if (from->nr_frags && (skb_orphan_frags(skb, gfp) || skb_zerocopy_clone(n, skb, gfp))) {
        kfree_skb(n);
        return nullptr;
    }
    // skb_orphan_frags may have given skb other fragments, so its record is looked up again before
    // they are copied.
    from = skb_shinfo(skb);
    for (unsigned int i = 0; i < from->nr_frags; i++) {
        to->frags[i] = from->frags[i];
        __skb_frag_ref(&to->frags[i]);
    }
    to->nr_frags = from->nr_frags;
    if (from->frag_list) {
        to->frag_list = from->frag_list;
        skb_clone_fraglist(n);
    }
    skb_copy_header(n, skb);
    skb_headers_offset_update(n, headroom - int(skb_headroom(skb)));
    return n;
}

// ---- carving ---------------------------------------------------------------------------------

static int pskb_carve(skbuff *skb, unsigned int off, gfp_t gfp);

// The new data replaces the old.  With release_all (the new data took its own references on
// the fragments and fragment-list members) the old data is released as a whole; otherwise the
// new data took the old one's references over and only the old head goes.
static void skb_carve_install(skbuff *skb, u8 *data, unsigned int size, bool release_all)
{
    if (release_all)
        skb_release_data(skb, SKB_CONSUMED);
    else
        skb_free_head(skb);
    skb->head = data;
    skb->data = data;
    skb->head_frag = 0;
    skb->end = data + size;
    skb->cloned = 0;
    skb->payload_ref = 0;
    skb->clone_hdr_len = 0;
    // A record copied from the old data may bring the old count along, while the new data starts
    // with one holder.
    atomic_set(&skb_shinfo(skb)->dataref, 1);
}

// off lies in the linear part: a new head of the same size holds the linear bytes after off.
static int pskb_carve_inside_header(skbuff *skb, unsigned int off, unsigned int headlen, gfp_t gfp)
{
    unsigned int size = skb_end_offset(skb);
    u8 *data = skb_new_head(skb, &size, gfp);
    if (!data)
        return -ENOMEM;
    skbuff_shared_info *shinfo = skb_shinfo(skb);
    // The old headroom is dropped and the data begins at the start of the block. With 100 linear
    // bytes and off 30, 70 are copied and len falls by 30, while data_len stays the same.
    memcpy(data, skb->data + off, headlen - off);
    memcpy(data + size, shinfo, __builtin_offsetof(skbuff_shared_info, frags) + shinfo->nr_frags * sizeof(skbuff_frag));
    bool cloned = skb_cloned(skb);
    if (cloned) {
        for (unsigned int i = 0; i < shinfo->nr_frags; i++)
            __skb_frag_ref(&shinfo->frags[i]);
        skb_clone_fraglist(skb);
    }
    skb_carve_install(skb, data, size, cloned);
    skb->tail = data + (headlen - off);
    skb->len -= off;
    return 0;
}

static bool fraglist_carve_front(skbuff *member, unsigned int eat, gfp_t gfp) { return pskb_carve(member, eat, gfp) == 0; }

// off lies in the paged part or beyond: a head holding only shared information keeps the
// fragments after off (or the carved fragment list); the packet becomes wholly paged.
static int pskb_carve_inside_nonlinear(skbuff *skb, unsigned int off, unsigned int pos, gfp_t gfp)
{
    unsigned int size = 0;
    u8 *data = skb_new_head(skb, &size, gfp);
    if (!data)
        return -ENOMEM;
    skbuff_shared_info *old = skb_shinfo(skb);
    auto *shinfo = reinterpret_cast<skbuff_shared_info *>(data + size);
    memcpy(shinfo, old, __builtin_offsetof(skbuff_shared_info, frags));
    unsigned int k = 0;
    for (unsigned int i = 0; i < old->nr_frags; i++) {
        unsigned int fsize = skb_frag_size(&old->frags[i]);
        // pos is the packet position of the fragment's first byte. With 100 linear bytes, a
        // 300-byte fragment and off 250, the fragment's start moves on by 150 and 150 bytes
        // remain. A fragment that ends at or before off is left out.
        if (pos + fsize > off) {
            shinfo->frags[k] = old->frags[i];
            if (pos < off) {
                shinfo->frags[k].offset += off - pos;
                shinfo->frags[k].len -= off - pos;
            }
            __skb_frag_ref(&shinfo->frags[k]);
            k++;
        }
        pos += fsize;
    }
    shinfo->nr_frags = u8(k);
    skb_clone_fraglist(skb);
    // pos has reached the position where the list begins, so off - pos is what the list must lose.
    // If a fragment was kept, the list lies wholly behind off and stays entire.
    if (k == 0 && shinfo->frag_list) {
        // The members hold references the caller took: the first partly covered one is shared.
        int err = skb_fraglist_eat(shinfo, int(off - pos), gfp, fraglist_carve_front, false);
        if (err) {
            // Gives back the references just taken on the members. No fragment references need
            // undoing, because k is 0 here.
            kfree_skb_list(shinfo->frag_list);
            skb_kfree_head(data, size);
            return -ENOMEM;
        }
    }
    skb_carve_install(skb, data, size, true);
    skb->tail = data;
    skb->len -= off;
    skb->data_len = skb->len;
    return 0;
}

// Removes the first off bytes of a packet its caller owns (a clone) by building a new head.
static int pskb_carve(skbuff *skb, unsigned int off, gfp_t gfp)
{
    if (off > skb->len)
        return -EFAULT;
    unsigned int headlen = skb_headlen(skb);
    // The cases differ in what is left in the head: here linear bytes remain and are copied,
    // whereas from headlen on the new head holds no packet bytes.
    if (off < headlen)
        return pskb_carve_inside_header(skb, off, headlen, gfp);
    return pskb_carve_inside_nonlinear(skb, off, headlen, gfp);
}

// Works on a clone, so skb keeps its length and data. For off 100 and to_copy 50 of a 500-byte
// packet, the clone is carved to 400 bytes and then trimmed to 50. The range is added up in 64
// bits and cannot wrap.
skbuff *pskb_extract(skbuff *skb, int off, int to_copy, gfp_t gfp)
{
    if (off < 0 || to_copy < 0 || u64(unsigned(off)) + unsigned(to_copy) > skb->len)
        return nullptr;
    skbuff *clone = skb_clone(skb, gfp);
    if (!clone)
        return nullptr;
    if (pskb_carve(clone, unsigned(off), gfp) < 0 || pskb_trim(clone, unsigned(to_copy))) {
        kfree_skb(clone);
        return nullptr;
    }
    return clone;
}

// ---- checksum set-up ------------------------------------------------------------------------

constexpr unsigned int MAX_TCP_HDR_LEN = 60, MAX_IP_HDR_LEN = 128, MAX_IPV6_HDR_LEN = 256;

static inline u16 load_be16(const u8 *p) { return get_unaligned_be16(p); }

// The pseudo-header sum over the addresses at saddr/daddr (alen bytes each), the protocol
// and the transport length, folded but not complemented, written to the checksum field.
static void csum_pseudo_store(u8 *field, const u8 *saddr, const u8 *daddr, unsigned int alen, u8 proto, u32 len)
{
    wsum s = csum_partial(saddr, int(alen), 0);
    s = csum_partial(daddr, int(alen), s);
    s = csum_add(s, proto);
    s = csum_add(s, len);
    // csum_fold returns the complement, which is undone here: the field has to hold the plain sum,
    // to be included when the rest of the packet is summed later.
    sum16 folded = u16(~csum_fold(s));
    field[0] = u8(folded >> 8);
    field[1] = u8(folded);
}

// Makes the transport header linear, records the pending checksum and returns the address of its
// field, 16 bytes into a TCP header or 6 into a UDP header. Another protocol, a packet that is too
// short or a failed pull gives nullptr.
static u8 *skb_checksum_setup_ip(skbuff *skb, u8 proto, unsigned int off)
{
    unsigned int need, csum_off;
    switch (proto) {
    case 6: // TCP
        need = off + 20;
        csum_off = 16;
        // The fixed 20 bytes are required; up to 60 are pulled so that the options come along if
        // the packet has them.
        if (skb_maybe_pull_tail(skb, need, off + MAX_TCP_HDR_LEN))
            return nullptr;
        break;
    case 17: // UDP
        need = off + 8;
        csum_off = 6;
        if (skb_maybe_pull_tail(skb, need, need))
            return nullptr;
        break;
    default:
        return nullptr;
    }
    if (!skb_partial_csum_set(skb, u16(off), u16(csum_off)))
        return nullptr;
    return skb->data + off + csum_off;
}

static int skb_checksum_setup_ipv4(skbuff *skb, bool recalculate)
{
    int err = skb_maybe_pull_tail(skb, 20, MAX_IP_HDR_LEN);
    if (err)
        return err;
    const u8 *iph = skb->data;
    // A fragment carries just part of the transport data, so no checksum over the whole can be set
    // up.
    if (load_be16(iph + 6) & 0x3fff) // fragment offset or more fragments
        return -EPROTO;
    // The low four bits count 32-bit words: 5 gives 20 bytes, the shortest valid header, and 15
    // gives 60. The second pull makes the options linear as well.
    unsigned int off = (iph[0] & 0x0f) * 4u;
    if (off < 20)
        return -EPROTO;
    err = skb_maybe_pull_tail(skb, off, MAX_IP_HDR_LEN);
    if (err)
        return err;
    u8 proto = skb->data[9];
    u8 *field = skb_checksum_setup_ip(skb, proto, off);
    if (!field)
        return -EPROTO;
    if (recalculate) {
        // The pulls since then may have moved the head, so the pointer is read again. The
        // transport length is the total length less the header, for example 60 - 20 = 40.
        iph = skb->data;
        u32 tot = load_be16(iph + 2);
        csum_pseudo_store(field, iph + 12, iph + 16, 4, proto, tot > off ? tot - off : 0);
    }
    return 0;
}

static int skb_checksum_setup_ipv6(skbuff *skb, bool recalculate)
{
    unsigned int off = 40;
    int err = skb_maybe_pull_tail(skb, off, MAX_IPV6_HDR_LEN);
    if (err)
        return err;
    u8 nexthdr = skb->data[6];
    // The length field does not count the fixed header, so its 40 bytes are added.
    unsigned int len = load_be16(skb->data + 4) + 40u;
    bool fragment = false, done = false;
    // Steps over one extension header per round, with off at the next one. It stops at the first
    // type it does not know, taken as the transport protocol, or when off has passed the end of
    // the packet; done is still false then and the packet is refused.
    while (off <= len && !done) {
        switch (nexthdr) {
        case 0:
        case 43:
        case 60: // hop-by-hop, routing, destination options
            if ((err = skb_maybe_pull_tail(skb, off + 2, MAX_IPV6_HDR_LEN)))
                return err;
            nexthdr = skb->data[off];
            // The length byte counts units of 8 bytes beyond the first 8: 0 means 8 bytes and 2
            // means 24.
            off += (skb->data[off + 1] + 1u) * 8;
            break;
        case 51: // authentication
            if ((err = skb_maybe_pull_tail(skb, off + 2, MAX_IPV6_HDR_LEN)))
                return err;
            nexthdr = skb->data[off];
            // This header counts in units of 4 bytes, less two: a length byte of 4 means 24 bytes.
            off += (skb->data[off + 1] + 2u) * 4;
            break;
        case 44: // fragment
            if ((err = skb_maybe_pull_tail(skb, off + 8, MAX_IPV6_HDR_LEN)))
                return err;
            nexthdr = skb->data[off];
            // The mask leaves out the two reserved bits. A fragment header with offset 0 and no
            // more fragments to come describes a whole packet, which is accepted.
            if (load_be16(skb->data + off + 2) & 0xfff9) // offset or more fragments
                fragment = true;
            off += 8;
            break;
        default:
            done = true;
            break;
        }
    }
    if (!done || fragment)
        return -EPROTO;
    u8 *field = skb_checksum_setup_ip(skb, nexthdr, off);
    if (!field)
        return -EPROTO;
    if (recalculate) {
        const u8 *ip6h = skb->data;
        // done was set while off was at most len, so this length cannot go below zero. The
        // protocol is the one found behind the extension headers, not the one the fixed header
        // names.
        csum_pseudo_store(field, ip6h + 8, ip6h + 24, 16, nexthdr, load_be16(ip6h + 4) + 40u - off);
    }
    return 0;
}

// data must stand at the network header, as both helpers read it from there. With recalculate the
// pseudo-header sum is written to the field too; otherwise the field is left as it is.
int skb_checksum_setup(skbuff *skb, bool recalculate)
{
    switch (be16_to_cpu(skb->protocol)) {
    case 0x0800:
        return skb_checksum_setup_ipv4(skb, recalculate);
    case 0x86dd:
        return skb_checksum_setup_ipv6(skb, recalculate);
    default:
        return -EPROTO;
    }
}

} // namespace vorel

namespace vorel {

// Returns skb itself if its length fits exactly, otherwise a trimmed clone that the caller has to
// free in addition to skb. On nullptr the caller still holds skb. With a transport offset of 20
// and transport_len 8, a 46-byte packet is checked through a clone cut to 28 bytes.
skbuff *skb_checksum_trimmed(skbuff *skb, unsigned int transport_len, sum16 (*check)(skbuff *skb))
{
    int offset = skb_transport_offset(skb);
    if (offset < 0)
        return nullptr;
    u64 len = u64(unsigned(offset)) + transport_len;
    if (skb->len < len)
        return nullptr;
    skbuff *skb_chk = skb;
    if (skb->len > len) {
        skb_chk = skb_clone(skb, GFP_ATOMIC);
        if (!skb_chk)
            return nullptr;
        // This variant also corrects a complete sum for the bytes cut off. The length test it
        // leaves out has just been made.
        if (pskb_trim_rcsum_slow(skb_chk, unsigned(len)))
            goto err;
    }
    if (!pskb_may_pull(skb_chk, unsigned(offset)))
        goto err;
    {
        // check expects data at the transport header. The push and the sum correction after it
        // undo the pull whatever check returns, because skb_chk may be the caller's own packet.
        skb_pull_rcsum(skb_chk, unsigned(offset));
        sum16 ret = check(skb_chk);
        skb_push(skb_chk, unsigned(offset));
        skb_postpush_rcsum(skb_chk, skb_chk->data, unsigned(offset));
        if (ret)
            goto err;
    }
    return skb_chk;
err:
    if (skb_chk != skb)
        kfree_skb(skb_chk);
    return nullptr;
}

} // namespace vorel

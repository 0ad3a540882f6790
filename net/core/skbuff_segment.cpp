// Changing how a packet's data is divided among packet records: splitting one packet in two,
// moving and merging page fragments between packets, software segmentation of a large packet
// into wire-sized ones, splitting a packet along its fragment list, and editing the link-layer
// encapsulation in place (VLAN tags, MPLS label entries, the Ethernet header).
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/gso.h>
#include <vorel/inet.h>
#include <vorel/if_vlan.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/netdevice.h>
#include <vorel/page-flags.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/skbuff.h>
#include <vorel/skbuff_zc.h>
#include <vorel/sock.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr u16 ETH_TYPE_MPLS_UC = 0x8847, ETH_TYPE_MPLS_MC = 0x8848;
constexpr unsigned int ETH_HEADER_LEN = 14, ETH_ADDRS_LEN = 12, VLAN_TAG_LEN = 4, MPLS_ENTRY_LEN = 4;
constexpr netdev_features_t FEATURE_FCOE_CRC = netdev_feature(36);

bool eth_p_mpls(be16 type)
{
    return type == cpu_to_be16(ETH_TYPE_MPLS_UC) || type == cpu_to_be16(ETH_TYPE_MPLS_MC);
}

// The page holding addr (the head of a compound page) and addr's offset in it.
page *head_page_of(const void *addr, unsigned int *off)
{
    page *pg = compound_head(virt_to_page(addr));
    *off = unsigned(static_cast<const u8 *>(addr) - static_cast<const u8 *>(page_address(pg)));
    return pg;
}

bool segment_can_checksum(netdev_features_t features, be16 protocol)
{
    u16 type = be16_to_cpu(protocol);
    if (type == 0x8906)
        return features & FEATURE_FCOE_CRC;
    if (features & NETIF_F_HW_CSUM)
        return true;
    if (type == 0x0800)
        return features & NETIF_F_IP_CSUM;
    if (type == 0x86DD)
        return features & NETIF_F_IPV6_CSUM;
    return false;
}

} // namespace

// ---- splitting and shifting ------------------------------------------------------------------

void skb_reset_mac_len(skbuff *skb)
{
    skb->mac_len = skb_mac_header_was_set(skb) ? u16(skb->network_header - skb->mac_header) : 0;
}

static void skb_split_inside_header(skbuff *skb, skbuff *skb1, unsigned int len, unsigned int pos)
{
    // The linear bytes after len go to skb1's linear part; every fragment follows them.
    memcpy(skb_put(skb1, pos - len), skb->data + len, pos - len);
    skbuff_shared_info *from = skb_shinfo(skb), *to = skb_shinfo(skb1);
    for (unsigned int i = 0; i < from->nr_frags; i++)
        to->frags[i] = from->frags[i];
    to->nr_frags = from->nr_frags;
    from->nr_frags = 0;
    skb1->data_len = skb->data_len;
    skb1->len += skb1->data_len;
    skb1->unreadable = skb->unreadable;
    skb->data_len = 0;
    skb->len = len;
    skb->tail = skb->data + len;
}

static void skb_split_no_header(skbuff *skb, skbuff *skb1, unsigned int len, unsigned int pos)
{
    skbuff_shared_info *from = skb_shinfo(skb), *to = skb_shinfo(skb1);
    unsigned int nfrags = from->nr_frags;
    skb1->len = skb1->data_len = skb->len - len;
    skb->len = len;
    skb->data_len = len - pos;
    from->nr_frags = 0;
    unsigned int k = 0;
    for (unsigned int i = 0; i < nfrags; i++) {
        unsigned int size = skb_frag_size(&from->frags[i]);
        if (pos + size > len) {
            to->frags[k] = from->frags[i];
            if (pos < len) {
                // The fragment straddles len: both packets hold a piece of it.
                __skb_frag_ref(&from->frags[i]);
                to->frags[k].offset += len - pos;
                to->frags[k].len -= len - pos;
                from->frags[i].len = len - pos;
                from->nr_frags++;
            }
            k++;
        } else {
            from->nr_frags++;
        }
        pos += size;
    }
    to->nr_frags = u8(k);
    skb1->unreadable = skb->unreadable;
}

void skb_split(skbuff *skb, skbuff *skb1, unsigned int len)
{
    unsigned int pos = skb_headlen(skb);
    skb_zcopy_downgrade_managed(skb);
    skb_shinfo(skb1)->zc_flags |= skb_shinfo(skb)->zc_flags & (SKBFL_SHARED_FRAG | SKBFL_PURE_ZEROCOPY);
    skb_zerocopy_clone(skb1, skb, 0);
    if (len < pos)
        skb_split_inside_header(skb, skb1, len, pos);
    else
        skb_split_no_header(skb, skb1, len, pos);
}

int skb_prepare_for_shift(skbuff *skb) { return __skb_unclone_keeptruesize(skb, GFP_ATOMIC); }

int skb_shift(skbuff *tgt, skbuff *skb, int shiftlen)
{
    BUG_ON(shiftlen < 0 || unsigned(shiftlen) > skb->len);
    if (skb_headlen(skb) || skb_zcopy(tgt) || skb_zcopy(skb) || !skb_shinfo(skb)->nr_frags)
        return 0;
    unsigned int to = skb_shinfo(tgt)->nr_frags;
    const skbuff_frag *first = &skb_shinfo(skb)->frags[0];
    bool merge = false;
    if (to) {
        const skbuff_frag *last = &skb_shinfo(tgt)->frags[to - 1];
        merge = skb_frag_page(last) == skb_frag_page(first) &&
                skb_frag_off(last) + skb_frag_size(last) == skb_frag_off(first);
    }
    if (merge && unsigned(shiftlen) < skb_frag_size(first)) {
        // Only part of the first fragment moves: it continues tgt's last one.
        if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
            return 0;
        skbuff_frag *f = &skb_shinfo(skb)->frags[0];
        skb_shinfo(tgt)->frags[to - 1].len += unsigned(shiftlen);
        f->len -= unsigned(shiftlen);
        f->offset += unsigned(shiftlen);
    } else {
        unsigned int merged = merge ? 1 : 0;
        if (unsigned(shiftlen) >= skb->len && skb_shinfo(skb)->nr_frags - merged > MAX_SKB_FRAGS - to)
            return 0;
        if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
            return 0;
        skbuff_shared_info *ti = skb_shinfo(tgt), *fi = skb_shinfo(skb);
        unsigned int from = merged;
        unsigned int todo = unsigned(shiftlen) - (merge ? skb_frag_size(&fi->frags[0]) : 0);
        unsigned int nto = to;
        while (todo > 0 && from < fi->nr_frags) {
            // Nothing is committed before nr_frags is written below, so giving up here leaves
            // both packets as they were.
            if (nto == MAX_SKB_FRAGS)
                return 0;
            skbuff_frag *src = &fi->frags[from], *dst = &ti->frags[nto];
            if (todo >= skb_frag_size(src)) {
                *dst = *src;
                todo -= skb_frag_size(src);
                from++;
                nto++;
            } else {
                __skb_frag_ref(src);
                dst->page_word = src->page_word;
                dst->offset = src->offset;
                dst->len = todo;
                src->offset += todo;
                src->len -= todo;
                todo = 0;
                nto++;
            }
        }
        BUG_ON(todo > 0);
        ti->nr_frags = u8(nto);
        if (merge) {
            ti->frags[to - 1].len += skb_frag_size(&fi->frags[0]);
            __skb_frag_unref(&fi->frags[0]);
        }
        unsigned int left = fi->nr_frags - from;
        for (unsigned int i = 0; i < left; i++)
            fi->frags[i] = fi->frags[from + i];
        fi->nr_frags = u8(left);
    }
    tgt->ip_summed = CHECKSUM_PARTIAL;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(tgt)->zc_flags |= skb_shinfo(skb)->zc_flags & SKBFL_SHARED_FRAG;
    skb->len -= unsigned(shiftlen);
    skb->data_len -= unsigned(shiftlen);
    skb->truesize -= unsigned(shiftlen);
    tgt->len += unsigned(shiftlen);
    tgt->data_len += unsigned(shiftlen);
    tgt->truesize += unsigned(shiftlen);
    return shiftlen;
}

// ---- merging ------------------------------------------------------------------------------------

bool skb_try_coalesce(skbuff *to, skbuff *from, bool *fragstolen, int *delta_truesize)
{
    *fragstolen = false;
    if (skb_cloned(to) || to->pool_recycle != from->pool_recycle || to->unreadable != from->unreadable)
        return false;
    unsigned int len = from->len;
    if (int(len) <= skb_tailroom(to) && !from->unreadable) {
        if (len)
            BUG_ON(skb_copy_bits(from, 0, skb_put(to, len), int(len)));
        *delta_truesize = 0;
        return true;
    }
    skbuff_shared_info *to_sh = skb_shinfo(to), *from_sh = skb_shinfo(from);
    if (to_sh->frag_list || from_sh->frag_list || skb_zcopy(to) || skb_zcopy(from))
        return false;
    int delta;
    if (skb_headlen(from) == 0) {
        if (unsigned(to_sh->nr_frags) + from_sh->nr_frags > MAX_SKB_FRAGS)
            return false;
        // Only the fragments move; the head buffer and the record are freed with from.
        delta = int(from->truesize) - int(SKB_TRUESIZE(skb_end_offset(from)));
    } else {
        if (unsigned(to_sh->nr_frags) + from_sh->nr_frags > MAX_SKB_FRAGS - 1)
            return false;
        if (!from->head_frag || skb_cloned(from))
            return false;
        // The head buffer becomes a fragment of to; only the record stays behind.
        delta = int(from->truesize) - int(SKB_HEAD_ALIGNED);
        unsigned int off;
        page *pg = head_page_of(from->data, &off);
        skb_fill_page_desc(to, to_sh->nr_frags, pg, off, skb_headlen(from));
        to->pfmemalloc |= from->pfmemalloc;
        *fragstolen = true;
    }
    WARN_ON_ONCE(delta < int(len));
    for (unsigned int i = 0; i < from_sh->nr_frags; i++)
        to_sh->frags[to_sh->nr_frags + i] = from_sh->frags[i];
    to_sh->nr_frags = u8(to_sh->nr_frags + from_sh->nr_frags);
    to_sh->zc_flags |= from_sh->zc_flags & SKBFL_SHARED_FRAG;
    if (!skb_cloned(from)) {
        from_sh->nr_frags = 0;
    } else {
        // A clone keeps using the fragments: to takes references of its own.
        for (unsigned int i = 0; i < from_sh->nr_frags; i++)
            __skb_frag_ref(&from_sh->frags[i]);
    }
    to->truesize += unsigned(delta);
    to->len += len;
    to->data_len += len;
    *delta_truesize = delta;
    return true;
}

void skb_coalesce_rx_frag(skbuff *skb, int i, int size, unsigned int truesize)
{
    skb_shinfo(skb)->frags[i].len += unsigned(size);
    skb->len += unsigned(size);
    skb->data_len += unsigned(size);
    skb->truesize += truesize;
}

bool skb_can_coalesce_netmem(skbuff *skb, int i, const page *pg, unsigned int off)
{
    if (skb_zcopy(skb) || i <= 0)
        return false;
    const skbuff_frag *f = &skb_shinfo(skb)->frags[i - 1];
    return skb_frag_page(f) == pg && off == skb_frag_off(f) + skb_frag_size(f);
}

bool skb_needs_linearize(const skbuff *skb, netdev_features_t features)
{
    return skb_is_nonlinear(skb) && ((skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
                                     (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG)));
}

// ---- software segmentation -----------------------------------------------------------------------

namespace {

// A walk over the paged pieces of a packet in order: the head's fragments, then for each
// fragment-list member its linear data (a page-fragment head) and its fragments.  pos is the
// packet offset (from the data pointer of the head) where the current piece starts.
struct piece_walk {
    skbuff *owner;    // the packet whose piece is current (the head or a member)
    int index;        // -1: the member's linear data; else a fragment index
    unsigned int pos;
};

// Moves the walk to the next piece that holds bytes; false at the end.
bool walk_settle(piece_walk *w, skbuff *head)
{
    for (;;) {
        skbuff *o = w->owner;
        if (w->index == -1) {
            if (skb_headlen(o))
                return true;
            w->index = 0;
            continue;
        }
        if (w->index < int(skb_shinfo(o)->nr_frags)) {
            if (skb_frag_size(&skb_shinfo(o)->frags[w->index]))
                return true;
            w->index++;
            continue;
        }
        skbuff *next = o == head ? skb_shinfo(head)->frag_list : o->next;
        if (!next)
            return false;
        w->owner = next;
        w->index = -1;
    }
}

unsigned int walk_size(const piece_walk *w)
{
    return w->index == -1 ? skb_headlen(w->owner) : skb_frag_size(&skb_shinfo(w->owner)->frags[w->index]);
}

void walk_advance(piece_walk *w)
{
    w->pos += walk_size(w);
    w->index++;
}

// Adds [from, from + n) of the walk's current piece to seg as a new fragment (a page
// reference of its own); -EINVAL when the piece cannot be referenced.
int segment_add_piece(skbuff *seg, const piece_walk *w, unsigned int from, unsigned int n)
{
    skbuff *o = w->owner;
    skbuff_shared_info *sh = skb_shinfo(seg);
    skbuff_frag f;
    if (w->index == -1) {
        if (!o->head_frag)
            return -EINVAL;
        unsigned int off;
        page *pg = head_page_of(o->data, &off);
        skb_frag_fill_page_desc(&f, pg, off, skb_headlen(o));
    } else {
        f = skb_shinfo(o)->frags[w->index];
    }
    f.offset += from - w->pos;
    f.len = n;
    __skb_frag_ref(&f);
    sh->frags[sh->nr_frags++] = f;
    sh->zc_flags |= skb_shinfo(o)->zc_flags & SKBFL_SHARED_FRAG;
    return 0;
}

bool segment_type_ok(netdev_features_t features, u32 gso_type)
{
    netdev_features_t need = skb_gso_features_needed(gso_type);
    return (features & need) == need;
}

} // namespace

skbuff *skb_segment(skbuff *head_skb, netdev_features_t features)
{
    skbuff_shared_info *hsh = skb_shinfo(head_skb);
    unsigned int mss = hsh->gso_size;
    if (!mss)
        return static_cast<skbuff *>(ERR_PTR(-EINVAL));
    if (!skb_mac_header_was_set(head_skb) || head_skb->data < skb_mac_header(head_skb))
        return static_cast<skbuff *>(ERR_PTR(-EINVAL));
    unsigned int doffset = unsigned(head_skb->data - skb_mac_header(head_skb));
    unsigned int payload = head_skb->len;
    skbuff *list_skb = hsh->frag_list;

    // Fragment-list members of an untrusted packet whose linear data cannot be referenced
    // as a page fragment force copying.
    if ((hsh->gso_type & SKB_GSO_DODGY) && mss != GSO_BY_FRAGS && mss != skb_headlen(head_skb)) {
        for (skbuff *iter = list_skb; iter; iter = iter->next) {
            if (skb_headlen(iter) && !iter->head_frag) {
                features &= ~NETIF_F_SG;
                break;
            }
        }
    }

    skb_push(head_skb, doffset);
    unsigned int headroom = skb_headroom(head_skb);
    int tnl_hlen = int(head_skb->mac_header) - SKB_GSO_CB(head_skb)->mac_offset;
    int err = -EINVAL;
    skbuff *segs = nullptr, *tail = nullptr;
    unsigned int partial_segs = 0, mss_orig = mss;
    bool sg, csum;
    be16 proto = skb_network_protocol(head_skb, nullptr);
    if (proto == be16{} || tnl_hlen < 0 || unsigned(tnl_hlen) > headroom)
        goto restore;
    sg = features & NETIF_F_SG;
    csum = segment_can_checksum(features, proto);

    if (sg && csum && mss != GSO_BY_FRAGS) {
        unsigned int l = 0;
        bool partial = false;
        if (features & NETIF_F_GSO_PARTIAL) {
            l = payload;
            partial = true;
        } else if (list_skb && segment_type_ok(features, hsh->gso_type)) {
            // Members of one length (but the last), each referencable, behind head data of
            // that same length: each segment can be a GSO packet of its own.
            unsigned int frag_len = list_skb->len, rest = payload;
            partial = true;
            for (skbuff *iter = list_skb; iter; iter = iter->next) {
                if ((iter->len != frag_len && iter->next) || (skb_headlen(iter) && !iter->head_frag)) {
                    partial = false;
                    break;
                }
                rest -= iter->len;
            }
            if (rest != frag_len)
                partial = false;
            l = frag_len;
        }
        if (partial) {
            partial_segs = (l < 65534 ? l : 65534) / mss;
            if (partial_segs > 1)
                mss *= partial_segs;
            else
                partial_segs = 0;
        }
    }

    if (skb_orphan_frags(head_skb, GFP_ATOMIC)) {
        err = -ENOMEM;
        goto restore;
    }

    {
        piece_walk w = {head_skb, 0, skb_headlen(head_skb)};
        unsigned int offset = doffset, end = doffset + payload;
        // The end of the head's own data (its linear part and fragments).
        unsigned int head_own_end = skb_headlen(head_skb);
        for (unsigned int i = 0; i < hsh->nr_frags; i++)
            head_own_end += skb_frag_size(&hsh->frags[i]);
        while (offset < end) {
            // A packet whose pieces do not add up to its length is refused.
            err = -EINVAL;
            bool have = walk_settle(&w, head_skb);
            while (have && w.pos + walk_size(&w) <= offset) {
                walk_advance(&w);
                have = walk_settle(&w, head_skb);
            }
            unsigned int len;
            if (mss == GSO_BY_FRAGS) {
                // The head's own payload is one segment, then each member is one.
                if (offset < head_own_end)
                    len = head_own_end - offset;
                else if (have && w.owner != head_skb && w.pos == offset)
                    len = w.owner->len;
                else
                    goto fail;
                if (!len || len > end - offset)
                    goto fail;
            } else {
                len = end - offset < mss ? end - offset : mss;
            }
            unsigned int hsize = offset < skb_headlen(head_skb) ? skb_headlen(head_skb) - offset : 0;
            if (hsize > len)
                hsize = len;
            skbuff *nskb;
            bool member_clone = !hsize && have && w.owner != head_skb && w.pos == offset &&
                                w.owner->len == len && (sg || !skb_is_nonlinear(w.owner)) &&
                                (w.index == -1 || (w.index == 0 && !skb_headlen(w.owner)));
            if (member_clone) {
                skbuff *member = w.owner;
                nskb = skb_clone(member, GFP_ATOMIC);
                if (!nskb) {
                    err = -ENOMEM;
                    goto fail;
                }
                unsigned int old_end = skb_end_offset(nskb);
                if (skb_cow_head(nskb, doffset + headroom)) {
                    kfree_skb(nskb);
                    err = -ENOMEM;
                    goto fail;
                }
                nskb->truesize += skb_end_offset(nskb) - old_end;
                skb_release_head_state(nskb);
                skb_push(nskb, doffset);
                // Past the member: the walk continues with the next one.
                w.owner = member;
                w.index = int(skb_shinfo(member)->nr_frags);
                w.pos = offset + len;
            } else {
                unsigned int lin = sg ? hsize : len;
                nskb = __alloc_skb(lin + doffset + headroom, GFP_ATOMIC,
                                   head_skb->pfmemalloc ? SKB_ALLOC_RX : 0, NUMA_NO_NODE);
                if (!nskb) {
                    err = -ENOMEM;
                    goto fail;
                }
                skb_reserve(nskb, int(headroom));
                __skb_put(nskb, doffset);
            }
            if (segs)
                tail->next = nskb;
            else
                segs = nskb;
            tail = nskb;

            __copy_skb_header(nskb, head_skb);
            skb_headers_offset_update(nskb, int(skb_headroom(nskb)) - int(headroom));
            skb_reset_mac_len(nskb);
            memcpy(nskb->data - tnl_hlen, head_skb->data - tnl_hlen, doffset + unsigned(tnl_hlen));

            if (member_clone) {
                // The member's own bytes are the payload.
            } else if (!sg) {
                if (!csum) {
                    if (!nskb->remcsum_offload)
                        nskb->ip_summed = CHECKSUM_NONE;
                    SKB_GSO_CB(nskb)->csum =
                        skb_copy_and_csum_bits(head_skb, int(offset), skb_put(nskb, len), int(len));
                    SKB_GSO_CB(nskb)->csum_start = u16(skb_headroom(nskb) + doffset);
                } else if (skb_copy_bits(head_skb, int(offset), skb_put(nskb, len), int(len))) {
                    goto fail;
                }
                offset += len;
                continue;
            } else {
                if (hsize)
                    memcpy(skb_put(nskb, hsize), head_skb->data + offset, hsize);
                unsigned int at = offset + hsize, seg_end = offset + len;
                while (at < seg_end) {
                    if (!walk_settle(&w, head_skb))
                        goto fail;
                    unsigned int psize = walk_size(&w);
                    if (w.pos + psize <= at) {
                        walk_advance(&w);
                        continue;
                    }
                    if (skb_shinfo(nskb)->nr_frags >= MAX_SKB_FRAGS) {
                        if (net_ratelimit())
                            pr_warn("skbuff: skb_segment: too many frags: %u %u\n", mss, len);
                        err = -EINVAL;
                        goto fail;
                    }
                    if (w.owner != head_skb) {
                        if (skb_orphan_frags(w.owner, GFP_ATOMIC)) {
                            err = -ENOMEM;
                            goto fail;
                        }
                    }
                    if (skb_zerocopy_clone(nskb, w.owner, GFP_ATOMIC)) {
                        err = -ENOMEM;
                        goto fail;
                    }
                    unsigned int take_end = w.pos + psize < seg_end ? w.pos + psize : seg_end;
                    if (segment_add_piece(nskb, &w, at, take_end - at))
                        goto fail;
                    at = take_end;
                    if (at == w.pos + psize)
                        walk_advance(&w);
                }
                unsigned int paged = len - hsize;
                nskb->data_len = paged;
                nskb->len += paged;
                nskb->truesize += paged;
            }
            if (!csum) {
                if (!nskb->remcsum_offload)
                    nskb->ip_summed = CHECKSUM_NONE;
                SKB_GSO_CB(nskb)->csum = skb_checksum(nskb, int(doffset), int(nskb->len - doffset), 0);
                SKB_GSO_CB(nskb)->csum_start = u16(skb_headroom(nskb) + doffset);
            }
            offset += len;
        }
    }

    if (partial_segs) {
        u32 type = hsh->gso_type & ~SKB_GSO_DODGY;
        if (features & NETIF_F_GSO_PARTIAL)
            type |= SKB_GSO_PARTIAL;
        for (skbuff *iter = segs; iter; iter = iter->next) {
            skb_shinfo(iter)->gso_size = u16(mss_orig);
            skb_shinfo(iter)->gso_segs = u16(partial_segs);
            skb_shinfo(iter)->gso_type = type;
            SKB_GSO_CB(iter)->mac_offset = int(skb_headroom(iter) + doffset);
        }
        unsigned int last = tail->len - doffset;
        if (last <= mss_orig)
            skb_shinfo(tail)->gso_size = 0;
        else if (tail != segs)
            skb_shinfo(tail)->gso_segs = u16((last + mss_orig - 1) / mss_orig);
    }
    // The sock's send memory is released when the last segment goes.
    if (head_skb->destructor == sock_wfree) {
        unsigned int ts = tail->truesize;
        tail->truesize = head_skb->truesize;
        head_skb->truesize = ts;
        auto *d = tail->destructor;
        tail->destructor = head_skb->destructor;
        head_skb->destructor = d;
        sock *sk = tail->sk;
        tail->sk = head_skb->sk;
        head_skb->sk = sk;
    }
    segs->prev = tail;
    return segs;

fail:
    kfree_skb_list(segs);
restore:
    skb_pull(head_skb, doffset);
    return static_cast<skbuff *>(ERR_PTR(err));
}
EXPORT_SYMBOL(skb_segment);


// ---- splitting along the fragment list -------------------------------------------------------

skbuff *skb_segment_list(skbuff *skb, netdev_features_t features, unsigned int offset)
{
    skbuff *list_skb = skb_shinfo(skb)->frag_list, *tail = skb;
    unsigned int delta_len = 0, delta_truesize = 0;
    int tnl_hlen = int(skb->mac_header) - SKB_GSO_CB(skb)->mac_offset;
    int push = int(offset) - skb_network_offset(skb);
    if (push > int(skb_headroom(skb)) || -push > int(skb_headlen(skb)) || tnl_hlen < 0)
        return static_cast<skbuff *>(ERR_PTR(-ENOMEM));
    if (push >= 0)
        skb_push(skb, unsigned(push));
    else
        skb_pull(skb, unsigned(-push));
    if (skb_unclone(skb, GFP_ATOMIC))
        return static_cast<skbuff *>(ERR_PTR(-ENOMEM));
    skb_shinfo(skb)->frag_list = nullptr;
    skb->next = nullptr;

    while (list_skb) {
        skbuff *nskb = list_skb;
        list_skb = list_skb->next;
        nskb->next = nullptr;
        if (skb_shared(nskb)) {
            skbuff *tmp = skb_clone(nskb, GFP_ATOMIC);
            consume_skb(nskb);
            nskb = tmp;
            if (!nskb)
                goto err;
            if (skb_unclone(nskb, GFP_ATOMIC)) {
                kfree_skb(nskb);
                goto err;
            }
        }
        tail->next = nskb;
        tail = nskb;
        delta_len += nskb->len;
        delta_truesize += nskb->truesize;
        int npush = int(offset) - skb_network_offset(nskb);
        if (npush < 0 || npush > int(skb_headroom(nskb)) || unsigned(tnl_hlen) > skb_headroom(nskb) - unsigned(npush))
            goto err;
        skb_push(nskb, unsigned(npush));
        skb_release_head_state(nskb);
        int len_diff = int(nskb->transport_header - nskb->network_header) -
                       int(skb->transport_header - skb->network_header);
        __copy_skb_header(nskb, skb);
        skb_headers_offset_update(nskb, int(skb_headroom(nskb)) - int(skb_headroom(skb)));
        nskb->transport_header = u16(nskb->transport_header + len_diff);
        memcpy(nskb->data - tnl_hlen, skb->data - tnl_hlen, offset + unsigned(tnl_hlen));
        if (skb_needs_linearize(nskb, features) && __skb_linearize(nskb))
            goto err;
    }
    // The members' memory is charged to them now, not to the head.
    skb->truesize -= delta_truesize;
    skb->data_len -= delta_len;
    skb->len -= delta_len;
    skb_shinfo(skb)->gso_size = 0;
    skb_shinfo(skb)->gso_segs = 0;
    skb_shinfo(skb)->gso_type = 0;
    skb->prev = tail;
    if (skb_needs_linearize(skb, features) && __skb_linearize(skb))
        goto err;
    skb_get(skb);
    return skb;

err:
    kfree_skb_list(skb->next);
    kfree_skb_list(list_skb);
    skb->next = nullptr;
    return static_cast<skbuff *>(ERR_PTR(-ENOMEM));
}
EXPORT_SYMBOL(skb_segment_list);

// ---- link-layer tags ---------------------------------------------------------------------------

void skb_data_move(skbuff *skb, int len, unsigned int n)
{
    u8 *from = skb->data - len;
    unsigned int meta = skb_shinfo(skb)->meta_len;
    if (meta && WARN_ON_ONCE(skb_mac_header(skb) != from))
        meta = 0;
    memmove(skb->data - meta, from - meta, n + meta);
}

// The checksum bookkeeping for bytes taken out of the packet whose sum is removed.
static void rcsum_removed(skbuff *skb, wsum removed)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_block_sub(skb->csum, removed, 0);
    else if (skb->ip_summed == CHECKSUM_PARTIAL && skb->csum_start < skb_headroom(skb))
        skb->ip_summed = CHECKSUM_NONE;
}

static void set_encap_proto(skbuff *skb, u16 encap, unsigned int payload_off)
{
    if (encap >= 0x600) {
        skb->protocol = cpu_to_be16(encap);
        return;
    }
    u8 buf[2];
    const u8 *p = static_cast<const u8 *>(skb_header_pointer(skb, int(payload_off), 2, buf));
    skb->protocol = cpu_to_be16(p && p[0] == 0xff && p[1] == 0xff ? 0x0001 : 0x0004);
}

int skb_vlan_push(skbuff *skb, be16 vlan_proto, u16 vlan_tci)
{
    if (skb_vlan_tag_present(skb)) {
        int offset = int(skb->data - skb_mac_header(skb));
        if (WARN_ONCE(offset, "skb_vlan_push got skb with skb->data not at mac header (offset %d)\n", offset))
            return -EINVAL;
        if (skb_cow_head(skb, skb_shinfo(skb)->meta_len + VLAN_TAG_LEN))
            return -ENOMEM;
        // The out-of-band tag goes into the packet behind the two addresses.
        skb_push(skb, VLAN_TAG_LEN);
        skb_data_move(skb, -int(VLAN_TAG_LEN), ETH_ADDRS_LEN);
        if (skb_mac_header_was_set(skb))
            skb->mac_header = u16(skb->mac_header - VLAN_TAG_LEN);
        put_unaligned_be16(be16_to_cpu(skb->vlan_proto), skb->data + ETH_ADDRS_LEN);
        put_unaligned_be16(skb->vlan_tci, skb->data + ETH_ADDRS_LEN + 2);
        skb->network_header = u16(skb->network_header - VLAN_TAG_LEN);
        skb->protocol = skb->vlan_proto;
        skb_postpush_rcsum(skb, skb->data + ETH_ADDRS_LEN, VLAN_TAG_LEN);
    }
    __vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
    return 0;
}

int __skb_vlan_pop(skbuff *skb, u16 *vlan_tci)
{
    int offset = int(skb->data - skb_mac_header(skb));
    if (WARN_ONCE(offset, "__skb_vlan_pop got skb with skb->data not at mac header (offset %d)\n", offset))
        return -EINVAL;
    int err = skb_ensure_writable(skb, ETH_HEADER_LEN + VLAN_TAG_LEN);
    if (unlikely(err))
        return err;
    u8 *tag = skb->data + ETH_ADDRS_LEN;
    wsum removed = csum_partial(tag, VLAN_TAG_LEN, 0);
    *vlan_tci = get_unaligned_be16(tag + 2);
    u16 encap = get_unaligned_be16(tag + 4);
    skb_pull(skb, VLAN_TAG_LEN);
    skb_data_move(skb, int(VLAN_TAG_LEN), ETH_ADDRS_LEN);
    rcsum_removed(skb, removed);
    set_encap_proto(skb, encap, ETH_HEADER_LEN);
    skb->mac_header = u16(skb->mac_header + VLAN_TAG_LEN);
    if (skb_network_offset(skb) < int(ETH_HEADER_LEN))
        skb_set_network_header(skb, ETH_HEADER_LEN);
    skb_reset_mac_len(skb);
    return 0;
}

int skb_vlan_pop(skbuff *skb)
{
    u16 vlan_tci;
    if (skb_vlan_tag_present(skb)) {
        __vlan_hwaccel_clear_tag(skb);
    } else {
        if (!eth_type_vlan(skb->protocol))
            return 0;
        int err = __skb_vlan_pop(skb, &vlan_tci);
        if (err)
            return err;
    }
    // A further in-band tag becomes the out-of-band one.
    if (!eth_type_vlan(skb->protocol))
        return 0;
    be16 vlan_proto = skb->protocol;
    int err = __skb_vlan_pop(skb, &vlan_tci);
    if (unlikely(err))
        return err;
    __vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
    return 0;
}

be16 __vlan_get_protocol_offset(const skbuff *skb, be16 type, int mac_offset, int *depth)
{
    unsigned int vlan_depth = skb->mac_len;
    if (eth_type_vlan(type)) {
        if (vlan_depth) {
            if (WARN_ON_ONCE(vlan_depth < VLAN_TAG_LEN))
                return be16{};
            vlan_depth -= VLAN_TAG_LEN;
        } else {
            vlan_depth = ETH_HEADER_LEN;
        }
        unsigned int headers = 0;
        do {
            // At most seven tags are looked through.
            if (++headers > 7)
                return be16{};
            u8 buf[4];
            const u8 *vh = static_cast<const u8 *>(skb_header_pointer(skb, mac_offset + int(vlan_depth), 4, buf));
            if (!vh)
                return be16{};
            type = cpu_to_be16(get_unaligned_be16(vh + 2));
            vlan_depth += VLAN_TAG_LEN;
        } while (eth_type_vlan(type));
    }
    if (depth)
        *depth = int(vlan_depth);
    return type;
}

// ---- MPLS label stack entries ------------------------------------------------------------------

void skb_mod_eth_type(skbuff *skb, u8 *hdr, be16 ethertype)
{
    u8 *field = hdr + ETH_ADDRS_LEN;
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        u8 diff[4];
        put_unaligned_be16(u16(~get_unaligned_be16(field)), diff);
        put_unaligned_be16(be16_to_cpu(ethertype), diff + 2);
        skb->csum = csum_partial(diff, sizeof(diff), skb->csum);
    }
    put_unaligned_be16(be16_to_cpu(ethertype), field);
}

int skb_mpls_push(skbuff *skb, be32 mpls_lse, be16 mpls_proto, int mac_len, bool ethernet)
{
    if (!eth_p_mpls(mpls_proto) || skb->encapsulation || mac_len < 0)
        return -EINVAL;
    if (skb_cow_head(skb, MPLS_ENTRY_LEN))
        return -ENOMEM;
    if (!skb->inner_protocol) {
        skb->inner_network_header = skb->network_header;
        skb->inner_protocol = be16_to_cpu(skb->protocol);
        skb->inner_protocol_type = 0;
    }
    u8 *old_mac = skb_mac_header(skb);
    skb_push(skb, MPLS_ENTRY_LEN);
    memmove(old_mac - MPLS_ENTRY_LEN, old_mac, unsigned(mac_len));
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, mac_len);
    skb_reset_mac_len(skb);
    u8 *lse = skb_network_header(skb);
    put_unaligned_be32(be32_to_cpu(mpls_lse), lse);
    skb_postpush_rcsum(skb, lse, MPLS_ENTRY_LEN);
    if (ethernet && mac_len >= int(ETH_HEADER_LEN))
        skb_mod_eth_type(skb, skb_mac_header(skb), mpls_proto);
    skb->protocol = mpls_proto;
    return 0;
}

int skb_mpls_pop(skbuff *skb, be16 next_proto, int mac_len, bool ethernet)
{
    if (!eth_p_mpls(skb->protocol))
        return 0;
    if (mac_len < 0)
        return -EINVAL;
    int err = skb_ensure_writable(skb, unsigned(mac_len) + MPLS_ENTRY_LEN);
    if (unlikely(err))
        return err;
    wsum removed = csum_partial(skb_network_header(skb), MPLS_ENTRY_LEN, 0);
    u8 *mac = skb_mac_header(skb);
    memmove(mac + MPLS_ENTRY_LEN, mac, unsigned(mac_len));
    skb_pull(skb, MPLS_ENTRY_LEN);
    rcsum_removed(skb, removed);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, mac_len);
    if (ethernet && mac_len >= int(ETH_HEADER_LEN))
        skb_mod_eth_type(skb, skb_network_header(skb) - ETH_HEADER_LEN, next_proto);
    skb->protocol = next_proto;
    return 0;
}

int skb_mpls_update_lse(skbuff *skb, be32 mpls_lse)
{
    if (!eth_p_mpls(skb->protocol))
        return -EINVAL;
    int err = skb_ensure_writable(skb, skb->mac_len + MPLS_ENTRY_LEN);
    if (unlikely(err))
        return err;
    u8 *lse = skb_network_header(skb);
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        u8 diff[8];
        put_unaligned_be32(~get_unaligned_be32(lse), diff);
        put_unaligned_be32(be32_to_cpu(mpls_lse), diff + 4);
        skb->csum = csum_partial(diff, sizeof(diff), skb->csum);
    }
    put_unaligned_be32(be32_to_cpu(mpls_lse), lse);
    return 0;
}

int skb_mpls_dec_ttl(skbuff *skb)
{
    if (!eth_p_mpls(skb->protocol))
        return -EINVAL;
    int need = skb_network_offset(skb) + int(MPLS_ENTRY_LEN);
    if (need <= 0 || !pskb_may_pull(skb, unsigned(need)))
        return -ENOMEM;
    u32 lse = get_unaligned_be32(skb_network_header(skb));
    u32 ttl = lse & 0xff;
    if (!ttl || !--ttl)
        return -EINVAL;
    return skb_mpls_update_lse(skb, cpu_to_be32((lse & ~0xffu) | ttl));
}

// ---- the Ethernet header -------------------------------------------------------------------

int skb_eth_pop(skbuff *skb)
{
    if (!pskb_may_pull(skb, ETH_HEADER_LEN) || skb_vlan_tag_present(skb) || eth_type_vlan(skb->protocol) ||
        skb_network_offset(skb) < int(ETH_HEADER_LEN))
        return -EPROTO;
    skb_pull_rcsum(skb, ETH_HEADER_LEN);
    skb_reset_mac_header(skb);
    skb_reset_mac_len(skb);
    return 0;
}

int skb_eth_push(skbuff *skb, const unsigned char *dst, const unsigned char *src)
{
    if (skb_network_offset(skb) || skb_vlan_tag_present(skb))
        return -EPROTO;
    int err = skb_cow_head(skb, ETH_HEADER_LEN);
    if (err)
        return err;
    skb_push(skb, ETH_HEADER_LEN);
    skb_reset_mac_header(skb);
    skb_reset_mac_len(skb);
    memcpy(skb->data, dst, 6);
    memcpy(skb->data + 6, src, 6);
    put_unaligned_be16(be16_to_cpu(skb->protocol), skb->data + ETH_ADDRS_LEN);
    skb_postpush_rcsum(skb, skb->data, ETH_HEADER_LEN);
    return 0;
}

} // namespace vorel

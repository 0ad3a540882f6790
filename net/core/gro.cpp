// Receive offload: each new packet of a polling context is compared with the held packets of
// its bucket (hash & 7), handed to its link-layer protocol's receive callback, and then merged
// into a held packet, held itself or delivered unchanged.  A bucket holds at most 8 packets,
// newest first; held packets leave when a later packet's callback hands them back, when they
// are the oldest of a full bucket, or at a flush.  Leaving, they are completed by their
// protocols and queued for batched delivery.  A table is touched only from its polling context,
// so it takes no lock; the offload list is read under RCU.
#include <vorel/bug.h>
#include <vorel/busy_poll.h>
#include <vorel/dst.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/etherdevice.h>
#include <vorel/export.h>
#include <vorel/gro.h>
#include <vorel/gso.h>
#include <vorel/inet.h>
#include <vorel/jiffies.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/rcupdate_inline.h>
#include <vorel/skbuff.h>
#include <vorel/string.h>

#include "dev_internal.h"

namespace vorel {

// The buffer size napi_get_frags allocates for a fragment-only packet's headers.
constexpr unsigned int GRO_MAX_HEAD = 272;
constexpr u8 IPPROTO_TCP_NUM = 6;

// ---- the offload list's lookups ----

offload_type_entry *gro_find_receive_by_type(be16 type)
{
    for (offload_type_entry *ptype : list_entries_rcu(&offload_base, &offload_type_entry::list))
        if (ptype->type == type && ptype->gro_receive)
            return ptype;
    return nullptr;
}

// The last answer of the receive lookup: a run of packets of one protocol finds its entry without
// walking the list.  Only receive contexts (bottom halves off, one processor) read and fill it;
// a change to the list empties it after the change, and removal empties it once more after its
// wait for readers (a reader that found the entry before the removal may have cached it after
// the first reset), so once removal returns no cached entry is one that has left the list.
static offload_type_entry *gro_receive_cached;

void gro_offload_cache_reset() { WRITE_ONCE(gro_receive_cached, nullptr); }

static __always_inline offload_type_entry *gro_receive_entry(be16 type)
{
    offload_type_entry *ptype = READ_ONCE(gro_receive_cached);
    if (likely(ptype && ptype->type == type))
        return ptype;
    ptype = gro_find_receive_by_type(type);
    if (ptype)
        WRITE_ONCE(gro_receive_cached, ptype);
    return ptype;
}

offload_type_entry *gro_find_complete_by_type(be16 type)
{
    for (offload_type_entry *ptype : list_entries_rcu(&offload_base, &offload_type_entry::list))
        if (ptype->type == type && ptype->gro_complete)
            return ptype;
    return nullptr;
}

// ---- the table ----

void gro_init(gro_hold_table *gro)
{
    for (gro_bucket &b : gro->hash) {
        INIT_LIST_HEAD(&b.list);
        b.count = 0;
    }
    gro->bitmask = 0;
    INIT_LIST_HEAD(&gro->rx_list);
    gro->rx_count = 0;
    gro->cached_napi_id = 0;
}

static void gro_free_list(list_head *head)
{
    for (skbuff *skb : list_entries_safe(head, &skbuff::list)) {
        list_del(&skb->list);
        skb->next = nullptr;
        kfree_skb(skb);
    }
}

void gro_cleanup(gro_hold_table *gro)
{
    for (gro_bucket &b : gro->hash) {
        gro_free_list(&b.list);
        b.count = 0;
    }
    gro_free_list(&gro->rx_list);
    gro->rx_count = 0;
    gro->bitmask = 0;
    gro->cached_napi_id = 0;
}

// ---- the header window ----

// In line on the per-packet path; skb_gro_reset_offset is its entry for the other callers.
static __always_inline void __skb_gro_reset_offset(skbuff *skb, u32 hoff)
{
    gro_packet_cb *cb = NAPI_GRO_CB(skb);
    cb->network_offset = 0;
    cb->data_offset = 0;
    unsigned int headlen = skb_headlen(skb);
    cb->frag0 = skb->data;
    cb->frag0_len = headlen;
    if (headlen)
        return;
    skbuff_shared_info *pinfo = skb_shinfo(skb);
    const skbuff_frag *frag0 = &pinfo->frags[0];
    if (pinfo->nr_frags && !(frag0->page_word & 1) && !((skb_frag_off(frag0) + hoff) & 3)) {
        cb->frag0 = static_cast<u8 *>(page_address(skb_frag_page(frag0))) + skb_frag_off(frag0);
        unsigned int room = unsigned(skb->end - skb->tail);
        cb->frag0_len = skb_frag_size(frag0) < room ? skb_frag_size(frag0) : room;
    }
}

void skb_gro_reset_offset(skbuff *skb, u32 hoff) { __skb_gro_reset_offset(skb, hoff); }

void *skb_gro_header_slow(skbuff *skb, unsigned int hlen, unsigned int offset)
{
    // The window no longer describes the packet once the pull moved bytes into the head.
    NAPI_GRO_CB(skb)->frag0 = nullptr;
    NAPI_GRO_CB(skb)->frag0_len = 0;
    if (!pskb_may_pull(skb, hlen))
        return nullptr;
    return skb->data + offset;
}

// Copies grow bytes of the window (the first fragment) to the linear part.
static void gro_pull_from_frag0(skbuff *skb, unsigned int grow)
{
    skbuff_shared_info *pinfo = skb_shinfo(skb);
    if (WARN_ON_ONCE(unsigned(skb->end - skb->tail) < grow || !pinfo->nr_frags || pinfo->frags[0].len < grow))
        return;
    memcpy(skb->tail, NAPI_GRO_CB(skb)->frag0, grow);
    skb->data_len -= grow;
    skb->tail += grow;
    pinfo->frags[0].offset += grow;
    pinfo->frags[0].len -= grow;
    if (!pinfo->frags[0].len) {
        if (!(pinfo->zc_flags & SKBFL_MANAGED_FRAG_REFS))
            __skb_frag_unref(&pinfo->frags[0]);
        pinfo->nr_frags--;
        memmove(pinfo->frags, pinfo->frags + 1, pinfo->nr_frags * sizeof(pinfo->frags[0]));
    }
}

static void gro_try_pull_from_frag0(skbuff *skb)
{
    int grow = int(skb_gro_offset(skb)) - int(skb_headlen(skb));
    if (grow <= 0)
        return;
    // A callback's failed slow pull dropped the window: the parsed bytes are pulled from the
    // packet itself instead (they lie within it, the parse position never passes its end).
    if (!NAPI_GRO_CB(skb)->frag0) {
        if (skb_gro_offset(skb) <= skb->len)
            pskb_may_pull(skb, skb_gro_offset(skb));
        return;
    }
    gro_pull_from_frag0(skb, unsigned(grow));
}

// ---- delivery ----

void gro_normal_one(gro_hold_table *gro, skbuff *skb, int segs)
{
    list_add_tail(&skb->list, &gro->rx_list);
    gro->rx_count += u32(segs);
    if (gro->rx_count && gro->rx_count >= u32(READ_ONCE(gro_normal_batch)))
        gro_normal_list(gro);
}

void gro_complete(gro_hold_table *gro, skbuff *skb)
{
    if (NAPI_GRO_CB(skb)->count == 1) {
        skb_shinfo(skb)->gso_size = 0;
    } else {
        skb->encapsulation = 0;
        rcu_read_lock();
        offload_type_entry *ptype = gro_find_complete_by_type(skb->protocol);
        int err = ptype ? ptype->gro_complete(skb, 0) : -ENOENT;
        rcu_read_unlock();
        if (!ptype)
            WARN_ON(1);
        if (err) {
            kfree_skb(skb);
            return;
        }
    }
    gro_normal_one(gro, skb, NAPI_GRO_CB(skb)->count);
}

// Completes a bucket's packets from the oldest on (with flush_old, stopping at one held in this
// jiffy).
static void __gro_flush_chain(gro_hold_table *gro, unsigned int index, bool flush_old)
{
    gro_bucket *b = &gro->hash[index];
    for (skbuff *skb : list_entries_safe_reverse(&b->list, &skbuff::list)) {
        if (flush_old && NAPI_GRO_CB(skb)->age == u32(jiffies))
            return;
        list_del_init(&skb->list);
        skb->next = nullptr;
        gro_complete(gro, skb);
        b->count--;
    }
    if (!b->count)
        gro->bitmask &= ~(1u << index);
}

void __gro_flush(gro_hold_table *gro, bool flush_old)
{
    u32 bitmask = gro->bitmask;
    while (bitmask) {
        unsigned int base = unsigned(__builtin_ctz(bitmask));
        bitmask &= ~(1u << base);
        __gro_flush_chain(gro, base, flush_old);
    }
}

// ---- flow comparison ----

// The 14-byte link headers differ: three 32-bit words and one 16-bit word.
static unsigned long gro_compare_ether_header(const u8 *a, const u8 *b)
{
    u32 a0, a1, a2, b0, b1, b2;
    u16 a3, b3;
    // Fixed-size copies the compiler turns into plain (unaligned) loads.
    __builtin_memcpy(&a0, a, 4), __builtin_memcpy(&a1, a + 4, 4), __builtin_memcpy(&a2, a + 8, 4);
    __builtin_memcpy(&a3, a + 12, 2);
    __builtin_memcpy(&b0, b, 4), __builtin_memcpy(&b1, b + 4, 4), __builtin_memcpy(&b2, b + 8, 4);
    __builtin_memcpy(&b3, b + 12, 2);
    return (a0 ^ b0) | (a1 ^ b1) | (a2 ^ b2) | u32(a3 ^ b3);
}

// The link header of skb can be read: set, and its len bytes inside the linear part.
static bool gro_mac_readable(const skbuff *skb, unsigned int len)
{
    return skb_mac_header_was_set(skb) && skb->head + skb->mac_header + len <= skb->tail;
}

static bool gro_metadata_bytes_differ(const skbuff *a, const skbuff *b, u8 la, u8 lb)
{
    if (la != lb || !skb_mac_header_was_set(a) || !skb_mac_header_was_set(b) || a->mac_header < la ||
        b->mac_header < lb)
        return true;
    return memcmp(skb_mac_header(a) - la, skb_mac_header(b) - lb, la) != 0;
}

// Metadata lies right before the link header; most packets carry none.
static __always_inline bool gro_metadata_differs(const skbuff *a, const skbuff *b)
{
    u8 la = skb_shinfo(a)->meta_len, lb = skb_shinfo(b)->meta_len;
    if (likely(!(la | lb)))
        return false;
    return gro_metadata_bytes_differ(a, b, la, lb);
}

// Route slots of two packets of which one has the slow-comparison flag.
static bool gro_dst_differs(const skbuff *a, const skbuff *b)
{
    if (!a->dst_ref && !b->dst_ref)
        return false;
    if (!skb_dst(a) != !skb_dst(b))
        return true;
    metadata_dst *ma = skb_metadata_dst(a), *mb = skb_metadata_dst(b);
    if (!ma || !mb)
        return skb_dst(a) != skb_dst(b);
    if (ma->type != mb->type)
        return true;
    switch (ma->type) {
    case METADATA_IP_TUNNEL: {
        const ip_tunnel_info *ta = &ma->u.tun_info, *tb = &mb->u.tun_info;
        if (ta->options_len != tb->options_len)
            return true;
        return memcmp(ta, tb, sizeof(*ta) + ta->options_len) != 0;
    }
    case METADATA_HW_PORT_MUX:
    case METADATA_MACSEC:
        return memcmp(&ma->u, &mb->u, 8) != 0;
    case METADATA_XFRM:
        return memcmp(&ma->u.xfrm_info, &mb->u.xfrm_info, sizeof(xfrm_md_info)) != 0;
    }
    return true;
}

static __always_inline void gro_list_prepare(list_head *head, const skbuff *skb)
{
    if (list_empty(head))
        return;
    // What the new packet contributes to every comparison is read once, not per held packet.
    const u32 hash = skb->hash;
    const net_device *dev = skb->dev;
    const u32 vlan_all = skb->vlan_all;
    const unsigned int maclen = dev->hard_header_len;
    const u8 *mac = maclen && gro_mac_readable(skb, maclen) ? skb_mac_header(skb) : nullptr;
    const bool slow = skb->slow_gro;
    for (skbuff *p : list_entries(head, &skbuff::list)) {
        if (p->hash != hash) {
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        bool diffs = p->dev != dev || p->vlan_all != vlan_all || gro_metadata_differs(p, skb);
        if (!diffs && maclen) {
            if (!mac || !gro_mac_readable(p, maclen))
                diffs = true;
            else if (maclen == ETH_HLEN)
                diffs = gro_compare_ether_header(skb_mac_header(p), mac) != 0;
            else
                diffs = memcmp(skb_mac_header(p), mac, maclen) != 0;
        }
        if (!diffs && (slow | p->slow_gro))
            diffs = p->sk != skb->sk || gro_dst_differs(p, skb);
        NAPI_GRO_CB(p)->same_flow = !diffs;
    }
}

// ---- the decision ----

static bool gro_elided(const net_device *dev)
{
    return !(dev->features & NETIF_F_GRO) || dev->xdp_prog;
}

// Makes room for a new packet in a full bucket: its oldest packet is completed.
static void gro_flush_oldest(gro_hold_table *gro, list_head *head)
{
    if (WARN_ON_ONCE(list_empty(head)))
        return;
    skbuff *oldest = list_last_entry(head, &skbuff::list);
    list_del_init(&oldest->list);
    oldest->next = nullptr;
    gro_complete(gro, oldest);
}

// In line in both entries (whole packets and fragment-only ones); dev_gro_receive is its
// entry for the other callers.
static __always_inline gro_result __dev_gro_receive(gro_hold_table *gro, skbuff *skb)
{
    u32 bucket = skb->hash & (GRO_HASH_BUCKETS - 1);
    gro_bucket *gro_list = &gro->hash[bucket];
    gro_result ret;
    if (unlikely(gro_elided(skb->dev)))
        goto normal;

    gro_list_prepare(&gro_list->list, skb);
    {
        // Every step below runs in a receive context: the task is the same at the unlock.
        task_struct *t = current;
        rcu_read_lock_inline(t);
        offload_type_entry *ptype = gro_receive_entry(skb->protocol);
        if (unlikely(!ptype)) {
            rcu_read_unlock_inline(t);
            goto normal;
        }
        gro_packet_cb *cb = NAPI_GRO_CB(skb);
        skbuff_shared_info *shinfo = skb_shinfo(skb);
        skb_set_network_header(skb, int(skb_gro_offset(skb)));
        skb->mac_len = skb_mac_header_was_set(skb) ? u16(skb->network_header - skb->mac_header) : 0;
        cb->zeroed = 0;
        cb->flush = shinfo->frag_list ? 1 : 0;
        cb->count = 1;
        if (unlikely(shinfo->gso_size)) {
            u32 type = shinfo->gso_type;
            cb->count = shinfo->gso_segs;
            if (!((type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) && !(type & SKB_GSO_DODGY)))
                cb->flush = 1;
        }
        if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
            cb->csum_cnt = u16(skb->csum_level + 1);
        } else if (skb->ip_summed == CHECKSUM_COMPLETE) {
            cb->csum = skb->csum;
            cb->csum_valid = 1;
        }
        list_head *pp = ptype->gro_receive(&gro_list->list, skb);
        rcu_read_unlock_inline(t);

        if (unlikely(pp == ERR_PTR(-EINPROGRESS))) {
            ret = GRO_CONSUMED;
            goto ok;
        }
        bool same_flow = cb->same_flow;
        ret = cb->free ? GRO_MERGED_FREE : GRO_MERGED;
        if (pp && !IS_ERR(pp)) {
            skbuff *done = container_of(pp, skbuff, list);
            list_del_init(pp);
            done->next = nullptr;
            gro_complete(gro, done);
            gro_list->count--;
        }
        // Merged: the bucket's count did not change, nor (when no held packet left) its bit.
        if (same_flow) {
            if (unlikely(pp))
                goto ok;
            return ret;
        }
        if (cb->flush)
            goto normal;
        if (gro_list->count >= MAX_GRO_SKBS)
            gro_flush_oldest(gro, &gro_list->list);
        else
            gro_list->count++;
        gro_try_pull_from_frag0(skb);
        cb->age = u32(jiffies);
        cb->last = skb;
        if (!skb_is_gso(skb))
            shinfo->gso_size = u16(skb_gro_len(skb));
        list_add(&skb->list, &gro_list->list);
        ret = GRO_HELD;
        goto ok;
    }
normal:
    ret = GRO_NORMAL;
    gro_try_pull_from_frag0(skb);
ok:
    if (gro_list->count)
        gro->bitmask |= 1u << bucket;
    else
        gro->bitmask &= ~(1u << bucket);
    return ret;
}

gro_result dev_gro_receive(gro_hold_table *gro, skbuff *skb) { return __dev_gro_receive(gro, skb); }

static __always_inline gro_result __gro_receive_skb(gro_hold_table *gro, skbuff *skb)
{
    if (!napi_id_valid(skb->napi_id))
        skb->napi_id = gro->cached_napi_id;
    __skb_gro_reset_offset(skb, 0);
    gro_result ret = __dev_gro_receive(gro, skb);
    switch (ret) {
    case GRO_NORMAL:
        gro_normal_one(gro, skb, 1);
        break;
    case GRO_MERGED_FREE:
        if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
            napi_skb_free_stolen_head(skb);
        else if (skb->fclone != SKB_FCLONE_UNAVAILABLE)
            __kfree_skb(skb);
        else
            __napi_kfree_skb(skb, SKB_CONSUMED);
        break;
    default:
        break;
    }
    return ret;
}

gro_result gro_receive_skb(gro_hold_table *gro, skbuff *skb) { return __gro_receive_skb(gro, skb); }

gro_result napi_gro_receive(napi_struct *napi, skbuff *skb)
{
    // The packet takes the context's id (skb_mark_napi_id, in line).
    if (napi_id_valid(napi->napi_id))
        skb->napi_id = napi->napi_id;
    return __gro_receive_skb(&napi->gro, skb);
}
EXPORT_SYMBOL(napi_gro_receive);

// ---- fragment-only receive ----

skbuff *napi_get_frags(napi_struct *napi)
{
    skbuff *skb = napi->skb;
    if (!skb) {
        skb = napi_alloc_skb(napi, GRO_MAX_HEAD);
        if (skb) {
            napi->skb = skb;
            skb_mark_napi_id(skb, napi);
            if (!napi_id_valid(skb->napi_id))
                skb->napi_id = napi->gro.cached_napi_id;
        }
    }
    return skb;
}
EXPORT_SYMBOL(napi_get_frags);

void napi_reuse_skb(napi_struct *napi, skbuff *skb)
{
    if (skb->pfmemalloc) {
        consume_skb(skb);
        return;
    }
    // Fragments a refused packet still carries are released: the driver fills the spare anew,
    // and bytes left behind would be taken for the start of the next packet.
    skbuff_shared_info *shinfo = skb_shinfo(skb);
    if (shinfo->nr_frags) {
        if (!(shinfo->zc_flags & SKBFL_MANAGED_FRAG_REFS))
            for (unsigned int i = 0; i < shinfo->nr_frags; i++)
                __skb_frag_unref(&shinfo->frags[i]);
        shinfo->nr_frags = 0;
        skb->len -= skb->data_len;
        skb->data_len = 0;
        skb->truesize = SKB_TRUESIZE(skb_end_offset(skb));
    }
    skb->len -= skb_headlen(skb);
    skb->data = skb->tail = skb->head + NET_SKB_PAD + NET_IP_ALIGN;
    skb->vlan_all = 0;
    skb->iif = 0;
    skb->dev = napi->dev;
    skb->pkttype = PACKET_HOST;
    skb->ip_summed = CHECKSUM_NONE;
    skb->encapsulation = 0;
    shinfo->gso_type = 0;
    shinfo->gso_size = 0;
    shinfo->hwtstamp = 0;
    if (skb->slow_gro) {
        if (skb->destructor) {
            skb->destructor(skb);
            skb->destructor = nullptr;
        } else {
            WARN_ON_ONCE(skb->sk);
        }
        skb->sk = nullptr;
        skb->slow_gro = 0;
    }
    napi->skb = skb;
}

// The spare buffer with its link header read: the header pulled, the protocol set; or none
// (recycled) when the packet is too short to have one.
static skbuff *napi_frags_skb(napi_struct *napi)
{
    skbuff *skb = napi->skb;
    napi->skb = nullptr;
    skb_reset_mac_header(skb);
    skb_gro_reset_offset(skb, ETH_HLEN);
    const ethhdr *eth;
    if (!skb_gro_may_pull(skb, ETH_HLEN)) {
        eth = static_cast<const ethhdr *>(skb_gro_header_slow(skb, ETH_HLEN, 0));
        if (!eth) {
            if (net_ratelimit())
                pr_warn("%s: dropping impossible skb from %s\n", "napi_frags_skb", napi->dev->name);
            napi_reuse_skb(napi, skb);
            return nullptr;
        }
    } else {
        eth = reinterpret_cast<const ethhdr *>(skb->data);
        if (NAPI_GRO_CB(skb)->frag0 != skb->data)
            gro_pull_from_frag0(skb, ETH_HLEN);
        NAPI_GRO_CB(skb)->frag0 = static_cast<u8 *>(NAPI_GRO_CB(skb)->frag0) + ETH_HLEN;
        NAPI_GRO_CB(skb)->frag0_len -= ETH_HLEN;
    }
    be16 proto = eth->h_proto;
    skb->data += ETH_HLEN;
    skb->len -= ETH_HLEN;
    skb->protocol = proto;
    return skb;
}

gro_result napi_gro_frags(napi_struct *napi)
{
    if (!napi->skb)
        return GRO_CONSUMED;
    skbuff *skb = napi_frags_skb(napi);
    if (!skb)
        return GRO_CONSUMED;
    gro_result ret = __dev_gro_receive(&napi->gro, skb);
    switch (ret) {
    case GRO_NORMAL:
    case GRO_HELD:
        skb->data -= ETH_HLEN;
        skb->len += ETH_HLEN;
        skb->protocol = eth_type_trans(skb, skb->dev);
        if (ret == GRO_NORMAL)
            gro_normal_one(&napi->gro, skb, 1);
        break;
    case GRO_MERGED_FREE:
        if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
            napi_skb_free_stolen_head(skb);
        else
            napi_reuse_skb(napi, skb);
        break;
    default:
        break;
    }
    return ret;
}
EXPORT_SYMBOL(napi_gro_frags);

// ---- merging ----

// Moves n fragment descriptors: a segment carries one or a few, fewer than a call to memcpy costs.
static __always_inline void gro_copy_frags(skbuff_frag *to, const skbuff_frag *from, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++)
        to[i] = from[i];
}

int skb_gro_receive(skbuff *p, skbuff *skb)
{
    skbuff_shared_info *skbinfo = skb_shinfo(skb);
    unsigned int offset = skb_gro_offset(skb);
    unsigned int headlen = skb_headlen(skb);
    unsigned int len = skb_gro_len(skb);
    if (p->pool_recycle != skb->pool_recycle)
        return -ETOOMANYREFS;
    if (((skb_shinfo(p)->zc_flags & SKBFL_ZEROCOPY_ENABLE) && skb_shinfo(p)->destructor_arg) ||
        ((skbinfo->zc_flags & SKBFL_ZEROCOPY_ENABLE) && skbinfo->destructor_arg))
        return -ETOOMANYREFS;
    unsigned int gro_max_size = p->protocol == cpu_to_be16(ETH_P_IPV6) ? p->dev->gro_max_size : p->dev->gro_ipv4_max_size;
    if (p->len + len >= gro_max_size || NAPI_GRO_CB(skb)->flush)
        return -E2BIG;
    if (p->len + len >= GRO_LEGACY_MAX_SIZE && (NAPI_GRO_CB(skb)->proto != IPPROTO_TCP_NUM || p->encapsulation))
        return -E2BIG;

    unsigned int segs = NAPI_GRO_CB(skb)->count;
    skbuff *lp = NAPI_GRO_CB(p)->last;
    skbuff_shared_info *pinfo = skb_shinfo(lp);
    unsigned int delta_truesize;

    if (headlen <= offset && skbinfo->nr_frags && unsigned(pinfo->nr_frags + skbinfo->nr_frags) <= MAX_SKB_FRAGS &&
        offset - headlen < skbinfo->frags[0].len) {
        // The new packet's fragments move over; its head is freed.
        unsigned int first = pinfo->nr_frags;
        gro_copy_frags(pinfo->frags + first, skbinfo->frags, skbinfo->nr_frags);
        pinfo->nr_frags = u8(first + skbinfo->nr_frags);
        skbinfo->nr_frags = 0;
        pinfo->frags[first].offset += offset - headlen;
        pinfo->frags[first].len -= offset - headlen;
        unsigned int new_truesize = SKB_TRUESIZE(skb_end_offset(skb));
        delta_truesize = skb->truesize - new_truesize;
        skb->truesize = new_truesize;
        skb->len -= skb->data_len;
        skb->data_len = 0;
        NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE;
    } else if (headlen > offset && skb->head_frag && unsigned(pinfo->nr_frags + skbinfo->nr_frags) + 1 <= MAX_SKB_FRAGS) {
        // The new packet's head page becomes a fragment; only its record is freed.
        unsigned int nr = pinfo->nr_frags;
        page *pg = compound_head(virt_to_page(skb->head));
        unsigned int first_offset = unsigned(skb->data - static_cast<u8 *>(page_address(pg))) + offset;
        skb_frag_fill_page_desc(&pinfo->frags[nr], pg, first_offset, headlen - offset);
        gro_copy_frags(pinfo->frags + nr + 1, skbinfo->frags, skbinfo->nr_frags);
        pinfo->nr_frags = u8(nr + 1 + skbinfo->nr_frags);
        delta_truesize = skb->truesize - SKB_HEAD_ALIGNED;
        skb->truesize = SKB_HEAD_ALIGNED;
        NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE_STOLEN_HEAD;
    } else {
        // Chained whole: the socket ownership moves to the merged packet.
        if (offset > headlen) {
            unsigned int eat = offset - headlen;
            if (!skbinfo->nr_frags || skbinfo->frags[0].len < eat)
                return -E2BIG;
            skbinfo->frags[0].offset += eat;
            skbinfo->frags[0].len -= eat;
            skb->data_len -= eat;
            skb->len -= eat;
            offset = headlen;
        }
        skb->destructor = nullptr;
        skb->sk = nullptr;
        delta_truesize = skb->truesize;
        skb->data += offset;
        skb->len -= offset;
        if (NAPI_GRO_CB(p)->last == p)
            skb_shinfo(p)->frag_list = skb;
        else
            NAPI_GRO_CB(p)->last->next = skb;
        skb->next = nullptr;
        NAPI_GRO_CB(p)->last = skb;
        skb->payload_ref = 1;
        atomic_set(&skbinfo->dataref, int(1 + (1u << SKB_DATAREF_SHIFT)));
        lp = p;
    }

    NAPI_GRO_CB(p)->count = u16(NAPI_GRO_CB(p)->count + segs);
    p->data_len += len;
    p->truesize += delta_truesize;
    p->len += len;
    if (lp != p) {
        lp->data_len += len;
        lp->truesize += delta_truesize;
        lp->len += len;
    }
    skb_shinfo(p)->zc_flags |= skbinfo->zc_flags & SKBFL_SHARED_FRAG;
    NAPI_GRO_CB(skb)->same_flow = 1;
    return 0;
}
EXPORT_SYMBOL(skb_gro_receive);

int skb_gro_receive_list(skbuff *p, skbuff *skb)
{
    if (p->len + skb->len > 65535)
        return -E2BIG;
    unsigned int offset = skb_gro_offset(skb);
    if (skb_headlen(skb) < offset && (skb->len < offset || !pskb_may_pull(skb, offset))) {
        NAPI_GRO_CB(skb)->flush = 1;
        return -ENOMEM;
    }
    if (NAPI_GRO_CB(p)->last == p)
        skb_shinfo(p)->frag_list = skb;
    else
        NAPI_GRO_CB(p)->last->next = skb;
    skb->next = nullptr;
    skb->data += offset;
    skb->len -= offset;
    NAPI_GRO_CB(p)->last = skb;
    NAPI_GRO_CB(p)->count++;
    p->data_len += skb->len;
    skb->destructor = nullptr;
    skb->sk = nullptr;
    p->truesize += skb->truesize;
    p->len += skb->len;
    skb_shinfo(p)->zc_flags |= skb_shinfo(skb)->zc_flags & SKBFL_SHARED_FRAG;
    NAPI_GRO_CB(skb)->same_flow = 1;
    return 0;
}
EXPORT_SYMBOL(skb_gro_receive_list);

// ---- software checksum ----

sum16 __skb_gro_checksum_complete(skbuff *skb)
{
    int offset = int(skb_gro_offset(skb));
    wsum wsum = skb_checksum(skb, offset, int(skb->len) - offset, 0);
    sum16 sum = csum_fold(csum_add(NAPI_GRO_CB(skb)->csum, wsum));
    if (!sum && skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw)
        netdev_rx_csum_fault(skb->dev, skb);
    NAPI_GRO_CB(skb)->csum = wsum;
    NAPI_GRO_CB(skb)->csum_valid = 1;
    return sum;
}
EXPORT_SYMBOL(__skb_gro_checksum_complete);

// ---- transport checksum validation during merging ----

void skb_gro_incr_csum_unnecessary(skbuff *skb)
{
    if (NAPI_GRO_CB(skb)->csum_cnt > 0) {
        NAPI_GRO_CB(skb)->csum_cnt--;
    } else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
        if (skb->csum_level < 3)
            skb->csum_level++;
    } else if (skb->ip_summed == CHECKSUM_NONE) {
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        skb->csum_level = 0;
    }
}

sum16 __skb_gro_checksum_validate_complete(skbuff *skb, wsum psum)
{
    gro_packet_cb *cb = NAPI_GRO_CB(skb);
    sum16 ret = 0;
    if (!(cb->csum_valid && !csum_fold(csum_add(psum, cb->csum)))) {
        cb->csum = psum;
        ret = __skb_gro_checksum_complete(skb);
    }
    if (!ret)
        skb_gro_incr_csum_unnecessary(skb);
    return ret;
}
EXPORT_SYMBOL(__skb_gro_checksum_validate_complete);

sum16 skb_gro_checksum_validate(skbuff *skb, bool zero_okay, sum16 check, wsum psum)
{
    if (!skb_gro_checksum_validate_needed(skb, zero_okay, check)) {
        skb_gro_incr_csum_unnecessary(skb);
        return 0;
    }
    return __skb_gro_checksum_validate_complete(skb, psum);
}
EXPORT_SYMBOL(skb_gro_checksum_validate);

} // namespace vorel

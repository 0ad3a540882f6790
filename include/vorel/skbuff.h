// Socket buffers.  A packet is an skbuff header record pointing into a separately allocated
// data buffer [head, end); the packet's linear data runs from data to tail, and data_len more
// bytes lie in page fragments and in a list of further packets (the fragment list).  At end
// sits the skbuff_shared_info record that every clone of the data shares: the fragments, the
// fragment list and the data reference count.  Header offsets (link, network, transport and
// the inner ones, and a partial checksum's start) are measured from head.
#pragma once

#include <vorel/atomic.h>
#include <vorel/byteorder.h>
#include <vorel/checksum.h>
#include <vorel/compiler.h>
#include <vorel/gfp.h>
#include <vorel/list.h>
#include <vorel/page_frag_cache.h>
#include <vorel/rbtree.h>
#include <vorel/refcount.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct net_device;
struct napi_struct;
struct sock;
struct page;
struct dst_entry;
struct kmem_cache;
struct pipe_info;

// Checksum modes (ip_summed).
constexpr u8 CHECKSUM_NONE = 0, CHECKSUM_UNNECESSARY = 1, CHECKSUM_COMPLETE = 2, CHECKSUM_PARTIAL = 3;

// Sizes of this build (32-byte cache lines).
constexpr unsigned int SMP_CACHE_BYTES = 32;
constexpr unsigned int SKB_DATA_ALIGN(unsigned int x) { return (x + SMP_CACHE_BYTES - 1) & ~(SMP_CACHE_BYTES - 1); }
constexpr unsigned int MAX_SKB_FRAGS = 17;
constexpr unsigned int NET_SKB_PAD = 32;
constexpr unsigned int NET_IP_ALIGN = 2;
constexpr u16 SKB_HEADER_UNSET = 0xffff;
constexpr unsigned int NAPI_SKB_CACHE_SIZE = 128, NAPI_SKB_CACHE_BULK = 32, NAPI_SKB_CACHE_HALF = 96;

// A piece of a page (or of a compound page) holding packet data.
struct skbuff_frag {
    unsigned long page_word; // the page; low bit 1 would mark a non-page memory handle
    u32 len;
    u32 offset;
};
static_assert(sizeof(skbuff_frag) == 12);

struct zc_completion;

// Shared-info zero-copy flags.
constexpr u8 SKBFL_ZEROCOPY_ENABLE = 0x1, SKBFL_SHARED_FRAG = 0x2, SKBFL_PURE_ZEROCOPY = 0x4,
             SKBFL_DONT_ORPHAN = 0x8, SKBFL_MANAGED_FRAG_REFS = 0x10;

struct skbuff;

struct skbuff_shared_info {
    u8 zc_flags;
    u8 meta_len;
    u8 nr_frags;
    u8 txflags;
    u16 gso_size;
    u16 gso_segs;
    skbuff *frag_list;
    s64 hwtstamp;
    u32 gso_type;
    u32 tskey;
    // Everything above is zeroed at allocation.
    atomic_t dataref; // low half: every holder; high half: holders of the payload only
    union {
        zc_completion *destructor_arg;
        struct {
            u32 xdp_frags_size;
            u32 xdp_frags_truesize;
        };
    };
    skbuff_frag frags[MAX_SKB_FRAGS];
};
static_assert(__builtin_offsetof(skbuff_shared_info, hwtstamp) == 16);
static_assert(__builtin_offsetof(skbuff_shared_info, dataref) == 32);
static_assert(__builtin_offsetof(skbuff_shared_info, frags) == 44);
static_assert(sizeof(skbuff_shared_info) == 248);
// The reservation at the end of each data buffer.
constexpr unsigned int SKB_SHINFO_SIZE = SKB_DATA_ALIGN(sizeof(skbuff_shared_info));
static_assert(SKB_SHINFO_SIZE == 256);
constexpr unsigned int SKB_DATAREF_SHIFT = 16;
constexpr u32 SKB_DATAREF_MASK = (1u << SKB_DATAREF_SHIFT) - 1;

// Fast-clone states.
constexpr u8 SKB_FCLONE_UNAVAILABLE = 0, SKB_FCLONE_ORIG = 1, SKB_FCLONE_CLONE = 2;
// Packet types (pkttype).
constexpr u8 PACKET_HOST = 0;
constexpr u8 PACKET_BROADCAST = 1, PACKET_MULTICAST = 2, PACKET_OTHERHOST = 3;
// A locally sent packet looped back into the receive path.
constexpr u8 PACKET_LOOPBACK = 5;

struct skbuff {
    union {
        struct {
            skbuff *next;
            skbuff *prev;
            union {
                net_device *dev;
                unsigned long dev_scratch;
            };
        };
        rbtree_node rbnode; // when the packet sits in a tree-ordered queue
        list_head list;
    };
    sock *sk;
    s64 timestamp;
    alignas(8) char cb[48]; // the holding layer's scratch
    unsigned long dst_ref; // dst_entry pointer; low bit 1: borrowed under RCU, no reference
    void (*destructor)(skbuff *skb);
    u32 len;
    u32 data_len;
    u16 mac_len;
    u16 clone_hdr_len;
    u16 queue_index;
    // Flag byte.
    u8 cloned : 1, payload_ref : 1, fclone : 2, peeked : 1, head_frag : 1, pfmemalloc : 1, pool_recycle : 1;
    // ---- the header group: copied as one block by header copies --------------------------
    u8 pkttype : 3, ignore_df : 1, nf_trace : 1, ip_summed : 2, ooo_okay : 1;
    u8 tstamp_type : 2, remcsum_offload : 1, csum_complete_sw : 1, csum_level : 2, inner_protocol_type : 1,
        l4_hash : 1;
    u8 sw_hash : 1, wifi_acked_valid : 1, wifi_acked : 1, no_fcs : 1, encapsulation : 1, encap_hdr_csum : 1,
        csum_valid : 1, ndisc_nodetype : 1;
    u8 slow_gro : 1, unreadable : 1, csum_not_inet : 1, offload_fwd_mark : 1, redirected : 1, decrypted : 1,
        dst_pending_confirm : 1, mono_delivery : 1;
    u8 header_pad;
    u16 alloc_cpu;
    union {
        u32 csum;
        struct {
            u16 csum_start;  // partial: from head
            u16 csum_offset; // partial: from csum_start, where the result goes
        };
    };
    u32 priority;
    s32 iif;
    u32 hash;
    union {
        u32 vlan_all;
        struct {
            be16 vlan_proto;
            u16 vlan_tci;
        };
    };
    u32 napi_id;
    u32 mark;
    u16 inner_protocol;
    u16 inner_transport_header;
    u16 inner_network_header;
    u16 inner_mac_header;
    be16 protocol; // the link-layer protocol
    u16 transport_header;
    u16 network_header;
    u16 mac_header;
    // ---- end of the header group; everything before tail is zeroed for a new packet -------
    u8 *tail;
    u8 *end;
    u8 *head;
    u8 *data;
    u32 truesize;
    refcount_t users;
};
static_assert(__builtin_offsetof(skbuff, timestamp) == 16);
static_assert(__builtin_offsetof(skbuff, cb) == 24 && sizeof(skbuff::cb) == 48);
static_assert(__builtin_offsetof(skbuff, dst_ref) == 72);
static_assert(__builtin_offsetof(skbuff, len) == 80);
static_assert(__builtin_offsetof(skbuff, queue_index) == 92);
static_assert(__builtin_offsetof(skbuff, alloc_cpu) == 100);
static_assert(__builtin_offsetof(skbuff, csum) == 104);
static_assert(__builtin_offsetof(skbuff, protocol) == 140);
static_assert(__builtin_offsetof(skbuff, mac_header) == 146);
static_assert(__builtin_offsetof(skbuff, tail) == 148);
static_assert(__builtin_offsetof(skbuff, users) == 168);
static_assert(sizeof(skbuff) == 176);
// The header group: from the packet-class byte up to and including mac_header.
constexpr size_t SKB_HEADERS_START = 95;
constexpr size_t SKB_HEADERS_END = __builtin_offsetof(skbuff, tail);
// The header record as charged to truesize.
constexpr unsigned int SKB_HEAD_ALIGNED = SKB_DATA_ALIGN(sizeof(skbuff));
static_assert(SKB_HEAD_ALIGNED == 192);
constexpr unsigned int SKB_TRUESIZE(unsigned int x) { return x + SKB_HEAD_ALIGNED + SKB_SHINFO_SIZE; }
constexpr unsigned int SKB_WITH_OVERHEAD(unsigned int x) { return x - SKB_SHINFO_SIZE; }
// The small-head cache: heads of at most 320 data bytes.
constexpr unsigned int SKB_SMALL_HEAD_SIZE = 576;
constexpr unsigned int SKB_SMALL_HEAD_HEADROOM = SKB_WITH_OVERHEAD(SKB_SMALL_HEAD_SIZE);
static_assert(SKB_SMALL_HEAD_HEADROOM == 320);

struct skbuff_fclone_pair {
    skbuff skb1; // the parent
    skbuff skb2; // the companion
    refcount_t fclone_ref;
};
static_assert(sizeof(skbuff_fclone_pair) == 360);

// A queue: the head is the sentinel of a circular list (an empty queue points to itself), so it
// is aligned as a packet record is.
struct alignas(alignof(skbuff)) skbuff_queue {
    skbuff *next;
    skbuff *prev;
    u32 qlen;
    spinlock_t lock;
};

// The per-processor NAPI caches: page fragments for heads and free header records.
struct napi_header_cache {
    page_frag_cache page;
    unsigned int count;
    void *skb_cache[NAPI_SKB_CACHE_SIZE];
};
extern napi_header_cache napi_alloc_cache;
// The device fragment cache (hard interrupt context and interrupts disabled).
extern page_frag_cache netdev_alloc_cache;

// The caches made by skb_init.
extern kmem_cache *skbuff_cache;
extern kmem_cache *skbuff_fclone_cache;
extern kmem_cache *net_hotdata_skb_small_head_cache;

// ---- drop reasons (net/core/drop_reasons.cpp) ------------------------------------------------

using drop_reason = u32;
constexpr drop_reason SKB_CONSUMED = 1, SKB_DROP_REASON_NOT_SPECIFIED = 2, SKB_DROP_REASON_NOMEM = 79,
                      SKB_DROP_REASON_QUEUE_PURGE = 103, SKB_DROP_REASON_MAX = 126;
// The receive path's.
constexpr drop_reason SKB_DROP_REASON_CPU_BACKLOG = 66, SKB_DROP_REASON_UNHANDLED_PROTO = 71,
                      SKB_DROP_REASON_DEV_READY = 77;
// The transports' and the network layers': no sock takes the packet; it is larger than the
// way out allows.
constexpr drop_reason SKB_DROP_REASON_NO_SOCKET = 3, SKB_DROP_REASON_PKT_TOO_BIG = 91;
// The subsystem is in the high 16 bits of a code.
constexpr unsigned int SKB_DROP_REASON_SUBSYS_SHIFT = 16;
constexpr unsigned int SKB_DROP_REASON_SUBSYS_NUM = 4;
struct drop_reason_list {
    const char *const *reasons;
    size_t n_reasons;
};
extern const drop_reason_list *drop_reasons_by_subsys[SKB_DROP_REASON_SUBSYS_NUM];
// The name of a code, or null when none is registered.
const char *drop_reason_name(drop_reason reason);
void drop_reasons_register_subsys(unsigned int subsys, const drop_reason_list *list);
void drop_reasons_unregister_subsys(unsigned int subsys);

// ---- simple accessors ------------------------------------------------------------------------

inline skbuff_shared_info *skb_shinfo(const skbuff *skb) { return reinterpret_cast<skbuff_shared_info *>(skb->end); }
inline u8 *skb_end_pointer(const skbuff *skb) { return skb->end; }
inline unsigned int skb_end_offset(const skbuff *skb) { return unsigned(skb->end - skb->head); }
inline u8 *skb_tail_pointer(const skbuff *skb) { return skb->tail; }
inline unsigned int skb_headlen(const skbuff *skb) { return skb->len - skb->data_len; }
inline bool skb_is_nonlinear(const skbuff *skb) { return skb->data_len != 0; }
inline unsigned int skb_headroom(const skbuff *skb) { return unsigned(skb->data - skb->head); }
inline int skb_tailroom(const skbuff *skb) { return skb->data_len ? 0 : int(skb->end - skb->tail); }
inline bool skb_has_frag_list(const skbuff *skb) { return skb_shinfo(skb)->frag_list != nullptr; }
inline bool skb_shared(const skbuff *skb) { return refcount_read(&skb->users) != 1; }
inline skbuff *skb_get(skbuff *skb)
{
    refcount_inc(&skb->users);
    return skb;
}
// The data is shared with a clone (and not merely marked so).
inline bool skb_cloned(const skbuff *skb)
{
    return skb->cloned && (atomic_read(&skb_shinfo(skb)->dataref) & SKB_DATAREF_MASK) != 1;
}
// The header part is shared: holders of the whole data other than payload-only ones.
inline bool skb_header_cloned(const skbuff *skb)
{
    if (!skb->cloned)
        return false;
    int dataref = atomic_read(&skb_shinfo(skb)->dataref);
    return (dataref & int(SKB_DATAREF_MASK)) - (dataref >> SKB_DATAREF_SHIFT) != 1;
}

inline page *skb_frag_page(const skbuff_frag *f) { return reinterpret_cast<page *>(f->page_word); }
inline unsigned int skb_frag_size(const skbuff_frag *f) { return f->len; }
inline unsigned int skb_frag_off(const skbuff_frag *f) { return f->offset; }
void *skb_frag_address(const skbuff_frag *f);
inline void skb_frag_fill_page_desc(skbuff_frag *f, page *pg, unsigned int off, unsigned int size)
{
    f->page_word = reinterpret_cast<unsigned long>(pg);
    f->offset = off;
    f->len = size;
}
// Sets fragment i and counts it (the caller adjusts len, data_len and truesize).
void skb_fill_page_desc(skbuff *skb, unsigned int i, page *pg, unsigned int off, unsigned int size);
// The same, also adding size to len and data_len and truesize to truesize.
void skb_add_rx_frag(skbuff *skb, unsigned int i, page *pg, unsigned int off, unsigned int size,
                     unsigned int truesize);
void __skb_frag_ref(skbuff_frag *f);
void __skb_frag_unref(skbuff_frag *f);

// Header offsets.
inline u8 *skb_mac_header(const skbuff *skb) { return skb->head + skb->mac_header; }
inline u8 *skb_network_header(const skbuff *skb) { return skb->head + skb->network_header; }
inline u8 *skb_transport_header(const skbuff *skb) { return skb->head + skb->transport_header; }
inline bool skb_mac_header_was_set(const skbuff *skb) { return skb->mac_header != SKB_HEADER_UNSET; }
inline bool skb_transport_header_was_set(const skbuff *skb) { return skb->transport_header != SKB_HEADER_UNSET; }
inline void skb_reset_mac_header(skbuff *skb) { skb->mac_header = u16(skb->data - skb->head); }
inline void skb_reset_network_header(skbuff *skb) { skb->network_header = u16(skb->data - skb->head); }
inline void skb_reset_transport_header(skbuff *skb) { skb->transport_header = u16(skb->data - skb->head); }
inline void skb_set_network_header(skbuff *skb, int off) { skb->network_header = u16(skb->data - skb->head + off); }
inline void skb_set_transport_header(skbuff *skb, int off)
{
    skb->transport_header = u16(skb->data - skb->head + off);
}
inline int skb_network_offset(const skbuff *skb) { return int(skb_network_header(skb) - skb->data); }
inline int skb_transport_offset(const skbuff *skb) { return int(skb_transport_header(skb) - skb->data); }
inline unsigned int skb_checksum_start_offset(const skbuff *skb) { return skb->csum_start - skb_headroom(skb); }
// Adds delta to every header offset (after head moved by delta).
void skb_headers_offset_update(skbuff *skb, int delta);

// The route field.
inline dst_entry *skb_dst(const skbuff *skb) { return reinterpret_cast<dst_entry *>(skb->dst_ref & ~1ul); }
inline void skb_dst_set(skbuff *skb, dst_entry *dst) { skb->dst_ref = reinterpret_cast<unsigned long>(dst); }
inline void skb_dst_set_noref(skbuff *skb, dst_entry *dst) { skb->dst_ref = reinterpret_cast<unsigned long>(dst) | 1; }
inline bool skb_dst_is_noref(const skbuff *skb) { return (skb->dst_ref & 1) && skb_dst(skb); }
void skb_dst_drop(skbuff *skb);
// Turns a borrowed route into a held one (the packet outlives the RCU section); a route that
// is going away is dropped.
void skb_dst_force(skbuff *skb);

// Releases the packet from its owner: the owner's destructor runs now.
inline void skb_orphan(skbuff *skb)
{
    if (skb->destructor) {
        skb->destructor(skb);
        skb->destructor = nullptr;
        skb->sk = nullptr;
    }
}

// ---- allocation and release (net/core/skbuff.cpp) --------------------------------------------

constexpr int SKB_ALLOC_FCLONE = 0x01, SKB_ALLOC_RX = 0x02, SKB_ALLOC_NAPI = 0x04;
constexpr int NUMA_NO_NODE = -1;

// Makes the caches (panics on failure).
void skb_init();
// The socket layer's start-up (a core initcall): runs skb_init.
int sock_init();

skbuff *__alloc_skb(unsigned int size, gfp_t gfp, int flags, int node);
inline skbuff *alloc_skb(unsigned int size, gfp_t gfp) { return __alloc_skb(size, gfp, 0, NUMA_NO_NODE); }
inline skbuff *alloc_skb_fclone(unsigned int size, gfp_t gfp)
{
    return __alloc_skb(size, gfp, SKB_ALLOC_FCLONE, NUMA_NO_NODE);
}
skbuff *__netdev_alloc_skb(net_device *dev, unsigned int len, gfp_t gfp);
inline skbuff *netdev_alloc_skb(net_device *dev, unsigned int len) { return __netdev_alloc_skb(dev, len, GFP_ATOMIC); }
skbuff *napi_alloc_skb(napi_struct *napi, unsigned int len);
skbuff *__build_skb(void *data, unsigned int frag_size);
skbuff *build_skb(void *data, unsigned int frag_size);
skbuff *build_skb_around(skbuff *skb, void *data, unsigned int frag_size);
skbuff *napi_build_skb(void *data, unsigned int frag_size);
skbuff *slab_build_skb(void *data);
skbuff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int order, int *errcode, gfp_t gfp);
skbuff *alloc_skb_for_msg(skbuff *first);
void *__netdev_alloc_frag_align(unsigned int size, unsigned int align);
void *__napi_alloc_frag_align(unsigned int size, unsigned int align);
inline void skb_free_frag(void *addr) { page_frag_free(addr); }
unsigned int napi_skb_cache_get_bulk(void **skbs, unsigned int n);
// Returns a released header record to the NAPI cache (bottom halves disabled).
void napi_skb_cache_put(skbuff *skb);
// The head allocator: *size in is the data length; out, the whole object.
void *kmalloc_reserve(unsigned int *size, gfp_t gfp, int node, skbuff *skb);

skbuff *skb_clone(skbuff *skb, gfp_t gfp);
skbuff *skb_morph(skbuff *dst, skbuff *src);
void __copy_skb_header(skbuff *n, const skbuff *old);
void skb_copy_header(skbuff *n, const skbuff *old);

bool skb_unref(skbuff *skb);
void skb_release_head_state(skbuff *skb);
void skb_release_data(skbuff *skb, drop_reason reason);
void skb_free_head(skbuff *skb);
// Frees a head made by kmalloc_reserve whose usable size is end_offset (from either cache).
void skb_kfree_head(void *head, unsigned int end_offset);
void kfree_skbmem(skbuff *skb);
void __kfree_skb(skbuff *skb);
void sk_skb_reason_drop(sock *sk, skbuff *skb, drop_reason reason);
inline void kfree_skb_reason(skbuff *skb, drop_reason reason) { sk_skb_reason_drop(nullptr, skb, reason); }
inline void kfree_skb(skbuff *skb) { kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED); }
inline void consume_skb(skbuff *skb) { kfree_skb_reason(skb, SKB_CONSUMED); }
void kfree_skb_list_reason(skbuff *segs, drop_reason reason);
inline void kfree_skb_list(skbuff *segs) { kfree_skb_list_reason(segs, SKB_DROP_REASON_NOT_SPECIFIED); }
void kfree_skb_partial(skbuff *skb, bool head_stolen);
void __consume_stateless_skb(skbuff *skb);
void __napi_kfree_skb(skbuff *skb, drop_reason reason);
void napi_consume_skb(skbuff *skb, int budget);
void napi_skb_free_stolen_head(skbuff *skb);
void skb_attempt_defer_free(skbuff *skb);
void skb_scrub_packet(skbuff *skb, bool xnet);
void skb_tx_error(skbuff *skb);

// The fatal report for writing outside the buffer.
[[noreturn]] void skb_panic(skbuff *skb, unsigned int sz, void *addr, const char *msg);

// ---- queues ----------------------------------------------------------------------------------

inline void __skb_queue_head_init(skbuff_queue *list)
{
    list->prev = list->next = reinterpret_cast<skbuff *>(list);
    list->qlen = 0;
}
inline void skb_queue_head_init(skbuff_queue *list)
{
    spin_lock_init(&list->lock);
    __skb_queue_head_init(list);
}
inline bool skb_queue_empty(const skbuff_queue *list) { return list->next == reinterpret_cast<const skbuff *>(list); }
inline u32 skb_queue_len(const skbuff_queue *list) { return list->qlen; }
inline skbuff *skb_peek(const skbuff_queue *list)
{
    skbuff *skb = list->next;
    return skb == reinterpret_cast<const skbuff *>(list) ? nullptr : skb;
}
inline skbuff *skb_peek_tail(const skbuff_queue *list)
{
    skbuff *skb = list->prev;
    return skb == reinterpret_cast<const skbuff *>(list) ? nullptr : skb;
}
inline void __skb_insert(skbuff *newsk, skbuff *prev, skbuff *next, skbuff_queue *list)
{
    newsk->next = next;
    newsk->prev = prev;
    next->prev = newsk;
    prev->next = newsk;
    list->qlen++;
}
inline void __skb_queue_tail(skbuff_queue *list, skbuff *newsk)
{
    __skb_insert(newsk, list->prev, reinterpret_cast<skbuff *>(list), list);
}
inline void __skb_queue_head(skbuff_queue *list, skbuff *newsk)
{
    __skb_insert(newsk, reinterpret_cast<skbuff *>(list), list->next, list);
}
inline void __skb_unlink(skbuff *skb, skbuff_queue *list)
{
    list->qlen--;
    skbuff *next = skb->next, *prev = skb->prev;
    skb->next = skb->prev = nullptr;
    next->prev = prev;
    prev->next = next;
}
inline skbuff *__skb_dequeue(skbuff_queue *list)
{
    skbuff *skb = skb_peek(list);
    if (skb)
        __skb_unlink(skb, list);
    return skb;
}
inline skbuff *__skb_dequeue_tail(skbuff_queue *list)
{
    skbuff *skb = skb_peek_tail(list);
    if (skb)
        __skb_unlink(skb, list);
    return skb;
}
void skb_queue_tail(skbuff_queue *list, skbuff *newsk);
void skb_queue_head(skbuff_queue *list, skbuff *newsk);
skbuff *skb_dequeue(skbuff_queue *list);
skbuff *skb_dequeue_tail(skbuff_queue *list);
void skb_unlink(skbuff *skb, skbuff_queue *list);
void skb_append(skbuff *old, skbuff *newsk, skbuff_queue *list);
void skb_queue_purge_reason(skbuff_queue *list, drop_reason reason);
inline void skb_queue_purge(skbuff_queue *list) { skb_queue_purge_reason(list, SKB_DROP_REASON_QUEUE_PURGE); }
unsigned int skb_rbtree_purge(rbtree_root *root);

// ---- data operations (net/core/skbuff_data.cpp) ----------------------------------------------

inline void skb_reserve(skbuff *skb, int len)
{
    skb->data += len;
    skb->tail += len;
}
u8 *skb_put(skbuff *skb, unsigned int len);
inline u8 *__skb_put(skbuff *skb, unsigned int len)
{
    u8 *tmp = skb->tail;
    skb->tail += len;
    skb->len += len;
    return tmp;
}
u8 *skb_put_zero(skbuff *skb, unsigned int len);
u8 *skb_put_data(skbuff *skb, const void *data, unsigned int len);
u8 *pskb_put(skbuff *skb, skbuff *tail, int len);
u8 *skb_push(skbuff *skb, unsigned int len);
u8 *skb_pull(skbuff *skb, unsigned int len);
u8 *skb_pull_data(skbuff *skb, size_t len);
u8 *__pskb_pull_tail(skbuff *skb, int delta);
// The first len bytes linear: true, or false when the packet is shorter or a pull failed.
bool pskb_may_pull(skbuff *skb, unsigned int len);
u8 *__pskb_pull(skbuff *skb, unsigned int len);
u8 *pskb_pull(skbuff *skb, unsigned int len);
int __skb_linearize(skbuff *skb);
inline int skb_linearize(skbuff *skb) { return skb_is_nonlinear(skb) ? __skb_linearize(skb) : 0; }
int skb_maybe_pull_tail(skbuff *skb, unsigned int len, unsigned int max);
void __skb_set_length(skbuff *skb, unsigned int len);
void skb_trim(skbuff *skb, unsigned int len);
int ___pskb_trim(skbuff *skb, unsigned int len);
int __pskb_trim(skbuff *skb, unsigned int len);
int pskb_trim(skbuff *skb, unsigned int len);
int pskb_trim_rcsum_slow(skbuff *skb, unsigned int len);
int pskb_trim_rcsum(skbuff *skb, unsigned int len);
u8 *skb_pull_rcsum(skbuff *skb, unsigned int len);
void skb_postpull_rcsum(skbuff *skb, const void *start, unsigned int len);
void skb_postpush_rcsum(skbuff *skb, const void *start, unsigned int len);
bool skb_partial_csum_set(skbuff *skb, u16 start, u16 off);

int pskb_expand_head(skbuff *skb, int nhead, int ntail, gfp_t gfp);
int skb_unclone(skbuff *skb, gfp_t gfp);
int __skb_unclone_keeptruesize(skbuff *skb, gfp_t gfp);
skbuff *skb_realloc_headroom(skbuff *skb, unsigned int headroom);
skbuff *skb_expand_head(skbuff *skb, unsigned int headroom);
int __skb_cow(skbuff *skb, unsigned int headroom, bool cloned);
inline int skb_cow(skbuff *skb, unsigned int headroom) { return __skb_cow(skb, headroom, skb_cloned(skb)); }
inline int skb_cow_head(skbuff *skb, unsigned int headroom)
{
    return __skb_cow(skb, headroom, skb_header_cloned(skb));
}
int skb_ensure_writable(skbuff *skb, unsigned int write_len);
// The device's needed headroom and tailroom (a short packet's tailroom raised to reach 60
// bytes), expanding once by both shortfalls; a clone is expanded even without one.
int skb_ensure_writable_head_tail(skbuff *skb, net_device *dev);
// For in-place transforms: the packet and its fragment-list members made private and writable
// with tailbits of tailroom in the last one (*trailer); their count, or -ENOMEM.
int skb_cow_data(skbuff *skb, int tailbits, skbuff **trailer);
// Copy on write for express-path programs: not available here (-EOPNOTSUPP; -EINVAL for a
// program that does not take fragmented packets).
struct page_pool;
struct bpf_prog;
int skb_pp_cow_data(page_pool *pool, skbuff **pskb, unsigned int headroom);
int skb_cow_data_for_xdp(page_pool *pool, skbuff **pskb, bpf_prog *prog);
// A warning (rate limited) about a received packet that cannot be forwarded while LRO is on.
void __skb_warn_lro_forwarding(const skbuff *skb);
void skb_condense(skbuff *skb);
int __skb_pad(skbuff *skb, int pad, bool free_on_error);

skbuff *skb_copy(const skbuff *skb, gfp_t gfp);
skbuff *skb_copy_expand(const skbuff *skb, int newheadroom, int newtailroom, gfp_t gfp);
skbuff *__pskb_copy_fclone(skbuff *skb, int headroom, gfp_t gfp, bool fclone);
inline skbuff *pskb_copy(skbuff *skb, gfp_t gfp) { return __pskb_copy_fclone(skb, int(skb_headroom(skb)), gfp, false); }

// A clone of skb without its first off bytes, trimmed to to_copy; none on failure or when
// the packet holds fewer than off + to_copy bytes.
skbuff *pskb_extract(skbuff *skb, int off, int to_copy, gfp_t gfp);
// Runs check on the transport part of skb (a trimmed clone when skb is longer than the
// transport offset + transport_len): the packet it verified (the clone or skb), or none.
skbuff *skb_checksum_trimmed(skbuff *skb, unsigned int transport_len, sum16 (*check)(skbuff *skb));

int skb_copy_bits(const skbuff *skb, int offset, void *to, int len);
// Moves len bytes at offset into the pipe by page reference (linear data not in a page of its
// own is copied into sk's page fragment first), at most MAX_SKB_FRAGS pieces: the bytes moved,
// 0 when none were taken, or the pipe's error.
int skb_splice_bits(skbuff *skb, sock *sk, unsigned int offset, pipe_info *pipe, unsigned int len,
                    unsigned int flags);
int skb_store_bits(skbuff *skb, int offset, const void *from, int len);
wsum skb_checksum(const skbuff *skb, int offset, int len, wsum csum);
wsum skb_copy_and_csum_bits(const skbuff *skb, int offset, u8 *to, int len);
sum16 __skb_checksum_complete(skbuff *skb);
sum16 __skb_checksum_complete_head(skbuff *skb, int len);
void skb_copy_and_csum_dev(const skbuff *skb, u8 *to);
int skb_checksum_help(skbuff *skb);
int skb_checksum_setup(skbuff *skb, bool recalculate);
// The byte walk of datagram copies: each piece of [offset, offset + len) in packet order,
// handed to fn with its position in the range; stops at fn's first nonzero result.
int skb_walk_bytes(const skbuff *skb, int offset, int len, int (*fn)(void *arg, const u8 *p, int pos, int n),
                   void *arg);

// A pointer to len bytes at offset: into the linear data when they lie there, else copied to
// buffer; null when the packet is shorter.
inline void *skb_header_pointer(const skbuff *skb, int offset, int len, void *buffer)
{
    if (offset >= 0 && len >= 0 && unsigned(offset) + unsigned(len) <= skb_headlen(skb))
        return skb->data + offset;
    if (skb_copy_bits(skb, offset, buffer, len) < 0)
        return nullptr;
    return buffer;
}

// One's-complement helpers for the checksum bookkeeping.
inline wsum csum_add(wsum a, wsum b)
{
    u32 r = a + b;
    return r + (r < b);
}
inline wsum csum_sub(wsum a, wsum b) { return csum_add(a, ~b); }
inline wsum csum_shift(wsum sum, int offset) { return (offset & 1) ? (sum << 24 | sum >> 8) : sum; }
// Adds the sum of a block at offset of the range (odd positions rotate it by one byte).
inline wsum csum_block_add(wsum sum, wsum sum2, int offset) { return csum_add(sum, csum_shift(sum2, offset)); }
inline wsum csum_block_sub(wsum sum, wsum sum2, int offset) { return csum_block_add(sum, ~sum2, offset); }
inline wsum csum_unfold(sum16 n) { return n; }

// ---- segmentation and tag editing (net/core/skbuff_segment.cpp) ------------------------------

// mac_len from the link and network headers (0 while the link header is unset).
void skb_reset_mac_len(skbuff *skb);
// skb keeps the first len bytes; the rest moves to the empty packet skb1.
void skb_split(skbuff *skb, skbuff *skb1, unsigned int len);
// Unclones a cloned packet keeping truesize: 0 or -ENOMEM.
int skb_prepare_for_shift(skbuff *skb);
// Moves shiftlen bytes of paged data from the front of skb to the end of tgt: the bytes moved,
// or 0 when nothing was done.
int skb_shift(skbuff *tgt, skbuff *skb, int shiftlen);
// Appends from's data to to when possible; *fragstolen tells whether from's head was taken
// (free from with kfree_skb_partial) and *delta_truesize the memory that moved.
bool skb_try_coalesce(skbuff *to, skbuff *from, bool *fragstolen, int *delta_truesize);
void skb_coalesce_rx_frag(skbuff *skb, int i, int size, unsigned int truesize);
bool skb_can_coalesce_netmem(skbuff *skb, int i, const page *pg, unsigned int off);
bool skb_needs_linearize(const skbuff *skb, u64 features);
// Software segmentation by gso_size: a next-linked list of segments (the first one's prev is
// the last) or an error pointer; the packet itself is left as it was.
skbuff *skb_segment(skbuff *skb, u64 features);
// The packet heading a next-linked list of its former fragment-list members, headers copied
// from it (offset bytes before each network header), or an error pointer.
skbuff *skb_segment_list(skbuff *skb, u64 features, unsigned int offset);
// Moves the n bytes that lay at data - len to data (the metadata in front moves with them).
void skb_data_move(skbuff *skb, int len, unsigned int n);
int skb_vlan_push(skbuff *skb, be16 vlan_proto, u16 vlan_tci);
int __skb_vlan_pop(skbuff *skb, u16 *vlan_tci);
int skb_vlan_pop(skbuff *skb);
// The first type behind up to seven in-band tags starting at type, and the tags' depth; 0
// when there are more or the data runs out.
be16 __vlan_get_protocol_offset(const skbuff *skb, be16 type, int mac_offset, int *depth);
int skb_mpls_push(skbuff *skb, be32 mpls_lse, be16 mpls_proto, int mac_len, bool ethernet);
int skb_mpls_pop(skbuff *skb, be16 next_proto, int mac_len, bool ethernet);
int skb_mpls_update_lse(skbuff *skb, be32 mpls_lse);
int skb_mpls_dec_ttl(skbuff *skb);
int skb_eth_push(skbuff *skb, const unsigned char *dst, const unsigned char *src);
int skb_eth_pop(skbuff *skb);
// Rewrites the type field of the Ethernet header at hdr, keeping a complete checksum right.
void skb_mod_eth_type(skbuff *skb, u8 *hdr, be16 ethertype);

} // namespace vorel

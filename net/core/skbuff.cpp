// Socket buffers: the caches, allocation (plain, fast-clone, around a given buffer, from page
// fragments, with page fragments), cloning, reference counting and release, the NAPI header
// cache, queues and the fatal report for writing outside a buffer.
#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/dst.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/netdevice.h>
#include <vorel/page-flags.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/skbuff.h>
#include <vorel/skbuff_zc.h>
#include <vorel/slab.h>
#include <vorel/slab_fast.h>
#include <vorel/string.h>

namespace vorel {

// Plain headers come from skbuff_cache, fast-clone pairs from skbuff_fclone_cache and small data
// heads from the third cache. An object has to go back to the cache it came from: on release the
// fclone field tells the first two apart, and the head's end offset singles out the third.
constinit kmem_cache *skbuff_cache = nullptr;
constinit kmem_cache *skbuff_fclone_cache = nullptr;
constinit kmem_cache *net_hotdata_skb_small_head_cache = nullptr;
// A single instance serves the whole system, so whoever changes its count, headers or page
// fragments relies on bottom halves being off. Code in a hard interrupt or with interrupts
// disabled takes its fragments from netdev_alloc_cache instead.
constinit napi_header_cache napi_alloc_cache = {};
constinit page_frag_cache netdev_alloc_cache = {};

static_assert(__builtin_offsetof(skbuff, header_pad) == 99, "the four header flag bytes sit at 95-98");

// Receive heads built from page fragments: above the small-head size and within a page.
constexpr unsigned int SKB_FRAG_HEAD_MAX = SKB_WITH_OVERHEAD(4096);

// Must run before the first allocation, because the allocators use the three cache pointers
// without testing them.
void skb_init()
{
    cache_create_args args = {};
    // The marked window covers just the cb bytes of a header. For the small heads below it starts
    // at 0 and stops where the shared information begins, so that record stays outside it.
    args.user_offset = __builtin_offsetof(skbuff, cb);
    args.user_size = sizeof(skbuff::cb);
    skbuff_cache = __kmem_cache_create_args("skbuff_head_cache", sizeof(skbuff), &args,
                                            SLABF_HWCACHE_ALIGN | SLABF_PANIC | SLABF_NO_MERGE);
    skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(skbuff_fclone_pair), 0,
                                            SLABF_HWCACHE_ALIGN | SLABF_PANIC, nullptr);
    // Reset before reuse, so that nothing set for the header cache carries over to the small-head
    // cache.
    args = {};
    args.user_offset = 0;
    args.user_size = SKB_SMALL_HEAD_HEADROOM;
    net_hotdata_skb_small_head_cache = __kmem_cache_create_args("skbuff_small_head", SKB_SMALL_HEAD_SIZE, &args,
                                                                SLABF_HWCACHE_ALIGN | SLABF_PANIC);
    BUG_ON(!skbuff_cache || !skbuff_fclone_cache || !net_hotdata_skb_small_head_cache);
}

// sz is the length that was asked for and addr the place that asked. BUG() ends the call, so
// skb_put and skb_push go on past their check only when the room sufficed.
void skb_panic(skbuff *skb, unsigned int sz, void *addr, const char *msg)
{
    pr_emerg("skbuff: %s: text:%px len:%d put:%d head:%px data:%px tail:%#lx end:%#lx dev:%s\n", msg, addr,
             int(skb->len), int(sz), skb->head, skb->data, reinterpret_cast<unsigned long>(skb->tail),
             reinterpret_cast<unsigned long>(skb->end), skb->dev ? skb->dev->name : "<NULL>");
    BUG();
}

void *skb_frag_address(const skbuff_frag *f) { return static_cast<u8 *>(page_address(skb_frag_page(f))) + f->offset; }
void __skb_frag_ref(skbuff_frag *f) { get_page(skb_frag_page(f)); }
void __skb_frag_unref(skbuff_frag *f) { put_page(skb_frag_page(f)); }

// Sets nr_frags to i + 1, so slots are to be filled in ascending order: filling slot 0 again after
// slot 2 would make the packet forget slots 1 and 2. The packet's len, data_len and truesize are
// left to the caller.
void skb_fill_page_desc(skbuff *skb, unsigned int i, page *pg, unsigned int off, unsigned int size)
{
    skb_frag_fill_page_desc(&skb_shinfo(skb)->frags[i], pg, off, size);
    skb_shinfo(skb)->nr_frags = u8(i + 1);
}

// size counts packet bytes and truesize the memory held for them: 1500 bytes in a 2048-byte buffer
// add 1500 to len and data_len, but 2048 to truesize.
void skb_add_rx_frag(skbuff *skb, unsigned int i, page *pg, unsigned int off, unsigned int size,
                     unsigned int truesize)
{
    skb_fill_page_desc(skb, i, pg, off, size);
    skb->len += size;
    skb->data_len += size;
    skb->truesize += truesize;
}

// ---- heads ----------------------------------------------------------------------------------

// Zeroes a small block of a size known here, a word per store: cheaper than a string
// instruction or a call for the few dozen words of a header or shared-info record.
template <size_t Bytes> static __always_inline void clear_words(void *p)
{
    static_assert(Bytes % sizeof(u32) == 0);
    u32 *w = static_cast<u32 *>(p);
#pragma GCC unroll 64
    for (size_t i = 0; i < Bytes / sizeof(u32); i++)
        w[i] = 0;
}

// Clears everything before tail: a header record about to hold a new packet.
static __always_inline void skbuff_clear(skbuff *skb) { clear_words<__builtin_offsetof(skbuff, tail)>(skb); }

// *size comes in as the data bytes wanted and goes out as the size of the whole block, shared
// information included; __finalize_skb_around and skb_new_head take that part off again. The first
// try keeps away from the memory reserves. If it fails, skb is marked pfmemalloc and a second try
// follows only where gfp allows the reserves.
static __always_inline void *__kmalloc_reserve(unsigned int *size, gfp_t gfp, int node, skbuff *skb)
{
    // Tested before the alignment and the addition below, which could wrap for a huge size.
    if (*size > KMALLOC_MAX_SIZE - SKB_SHINFO_SIZE)
        return nullptr;
    unsigned int obj_size = SKB_DATA_ALIGN(*size) + SKB_SHINFO_SIZE;
    void *obj;
    if (obj_size <= SKB_SMALL_HEAD_SIZE && !(gfp & __GFP_RECLAIMABLE)) {
        *size = SKB_SMALL_HEAD_SIZE;
        obj = kmem_cache_alloc_inline(net_hotdata_skb_small_head_cache, gfp | __GFP_NOMEMALLOC | __GFP_NOWARN, node);
        if (obj)
            return obj;
        if (skb)
            skb->pfmemalloc = 1;
        if (!gfp_pfmemalloc_allowed(gfp))
            return nullptr;
        return kmem_cache_alloc_node_noprof(net_hotdata_skb_small_head_cache, gfp, node);
    }
    // Rounding up to the size the allocator would hand out anyway turns the slack of the block
    // into usable data room.
    obj_size = unsigned(kmalloc_size_roundup(obj_size));
    *size = obj_size;
    obj = __kmalloc_node_noprof(obj_size, gfp | __GFP_NOMEMALLOC | __GFP_NOWARN, node);
    if (obj)
        return obj;
    if (skb)
        skb->pfmemalloc = 1;
    if (!gfp_pfmemalloc_allowed(gfp))
        return nullptr;
    return __kmalloc_node_noprof(obj_size, gfp, node);
}

void *kmalloc_reserve(unsigned int *size, gfp_t gfp, int node, skbuff *skb)
{
    return __kmalloc_reserve(size, gfp, node, skb);
}

// A head from the small-head cache has exactly its usable size (end_offset).
static __always_inline void __skb_kfree_head(void *head, unsigned int end_offset)
{
    if (end_offset == SKB_SMALL_HEAD_HEADROOM)
        kmem_cache_free_inline(net_hotdata_skb_small_head_cache, head);
    else
        kfree(head);
}

void skb_kfree_head(void *head, unsigned int end_offset) { __skb_kfree_head(head, end_offset); }

// head_frag is tested first: a head cut from a page goes back to that page, whatever its end
// offset happens to be.
static __always_inline void __skb_free_head(skbuff *skb)
{
    u8 *head = skb->head;
    if (skb->head_frag)
        skb_free_frag(head);
    else
        __skb_kfree_head(head, skb_end_offset(skb));
}

void skb_free_head(skbuff *skb) { __skb_free_head(skb); }

// size comes in as the whole block and is cut down to the bytes before the shared information. If
// that record took 320 bytes of a 1024-byte block, end would lie at offset 704. Head, data and
// tail start at the same address, so there is no headroom until the caller reserves some.
static __always_inline void __finalize_skb_around(skbuff *skb, void *data, unsigned int size)
{
    size = SKB_WITH_OVERHEAD(size);
    skb->truesize = SKB_TRUESIZE(size);
    refcount_set(&skb->users, 1);
    skb->head = skb->data = skb->tail = static_cast<u8 *>(data);
    skb->end = skb->tail + size;
    skb->mac_header = SKB_HEADER_UNSET;
    skb->transport_header = SKB_HEADER_UNSET;
    skb->alloc_cpu = 0;
    skbuff_shared_info *shinfo = skb_shinfo(skb);
    // Clearing stops short of dataref, which is set on its own to 1: the new packet is the single
    // holder of its data.
    clear_words<__builtin_offsetof(skbuff_shared_info, dataref)>(shinfo);
    atomic_set(&shinfo->dataref, 1);
}

// ---- the NAPI header cache ------------------------------------------------------------------

static __always_inline skbuff *napi_skb_cache_get(bool alloc)
{
    napi_header_cache *nc = &napi_alloc_cache;
    // With alloc false an empty cache gives nullptr at once and the caller turns to the slab. With
    // alloc true the cache is refilled in bulk first, and nullptr means that the refill brought
    // nothing.
    if (unlikely(!nc->count)) {
        if (alloc)
            nc->count = unsigned(
                kmem_cache_alloc_bulk(skbuff_cache, GFP_ATOMIC | __GFP_NOWARN, NAPI_SKB_CACHE_BULK, nc->skb_cache));
        if (unlikely(!nc->count))
            return nullptr;
    }
    // The header put back last comes out first. It still holds the bytes of its previous use, so
    // each caller runs skbuff_clear on it.
    skbuff *skb = static_cast<skbuff *>(nc->skb_cache[--nc->count]);
    if (nc->count)
        __builtin_prefetch(nc->skb_cache[nc->count - 1]);
    return skb;
}

static __always_inline void __napi_skb_cache_put(skbuff *skb)
{
    napi_header_cache *nc = &napi_alloc_cache;
    // Stored before the test for a full cache: count falls back to the half mark as soon as the
    // cache fills, so the slot at count exists on entry.
    nc->skb_cache[nc->count++] = skb;
    if (unlikely(nc->count == NAPI_SKB_CACHE_SIZE)) {
        kmem_cache_free_bulk(skbuff_cache, NAPI_SKB_CACHE_BULK, nc->skb_cache + NAPI_SKB_CACHE_HALF);
        nc->count = NAPI_SKB_CACHE_HALF;
    }
}

void napi_skb_cache_put(skbuff *skb) { __napi_skb_cache_put(skb); }

// Fills skbs with up to n cleared headers and returns how many there are. Suppose 20 are cached
// after the refill and 50 are wanted: skbs[20] to skbs[49] come zeroed from the slab, then the
// loop fills skbs[0] to skbs[19] from the cache. If the slab gives nothing, the result shrinks to
// 20.
unsigned int napi_skb_cache_get_bulk(void **skbs, unsigned int n)
{
    napi_header_cache *nc = &napi_alloc_cache;
    local_bh_disable();
    if (nc->count < n) {
        unsigned int room = min(NAPI_SKB_CACHE_SIZE - nc->count, NAPI_SKB_CACHE_BULK);
        nc->count += unsigned(kmem_cache_alloc_bulk(skbuff_cache, GFP_ATOMIC | __GFP_NOWARN, room,
                                                    nc->skb_cache + nc->count));
        if (nc->count < n) {
            // Straight into the caller's array, zeroed, for the missing ones.
            unsigned int missing = n - nc->count;
            unsigned int got = unsigned(kmem_cache_alloc_bulk(skbuff_cache, GFP_ATOMIC | __GFP_NOWARN | __GFP_ZERO,
                                                              missing, skbs + nc->count));
            if (!got)
                n = nc->count;
        }
    }
    unsigned int from_cache = min(n, nc->count);
    for (unsigned int i = 0; i < from_cache; i++) {
        skbs[i] = nc->skb_cache[--nc->count];
        skbuff_clear(static_cast<skbuff *>(skbs[i]));
    }
    local_bh_enable();
    return n;
}

// ---- allocation -----------------------------------------------------------------------------

// In line in the NAPI receive allocation, whose flags are known there.
static __always_inline skbuff *alloc_skb_inline(unsigned int size, gfp_t gfp, int flags, int node)
{
    skbuff *skb = nullptr;
    kmem_cache *cache = (flags & SKB_ALLOC_FCLONE) ? skbuff_fclone_cache : skbuff_cache;
    // No socket backs memory reclaim on this system, so a receive never draws on the reserves.
    if (flags & SKB_ALLOC_FCLONE) {
        // A pair bypasses the NAPI cache, which holds single headers. The DMA restriction concerns
        // the packet data alone, so header allocations drop that flag.
        skb = static_cast<skbuff *>(kmem_cache_alloc_node_noprof(cache, gfp & ~__GFP_DMA, node));
    } else if (node == NUMA_NO_NODE || node == 0) {
        if (flags & SKB_ALLOC_NAPI) {
            skb = napi_skb_cache_get(true);
            if (unlikely(!skb))
                return nullptr;
        } else if (READ_ONCE(napi_alloc_cache.count) && !in_hardirq() && !irqs_disabled()) {
            // An empty cache (looked at without the lock: a stale answer only means the slab)
            // costs no bottom-half round trip.
            local_bh_disable();
            skb = napi_skb_cache_get(false);
            local_bh_enable();
        }
    }
    if (!skb)
        skb = static_cast<skbuff *>(kmem_cache_alloc_inline(cache, gfp & ~__GFP_DMA, node));
    if (unlikely(!skb))
        return nullptr;
    // Cleared before the data head is allocated, because __kmalloc_reserve may set pfmemalloc in
    // the header and a later clear would wipe it out.
    skbuff_clear(skb);
    void *data = __kmalloc_reserve(&size, gfp, node, skb);
    if (unlikely(!data)) {
        kmem_cache_free(cache, skb);
        return nullptr;
    }
    __finalize_skb_around(skb, data, size);
    // The pair's count starts at 1, for skb1 alone. skb_clone raises it to 2 when it hands out
    // skb2.
    if (flags & SKB_ALLOC_FCLONE) {
        auto *fclones = container_of(skb, skbuff_fclone_pair, skb1);
        skb->fclone = SKB_FCLONE_ORIG;
        refcount_set(&fclones->fclone_ref, 1);
    }
    return skb;
}

skbuff *__alloc_skb(unsigned int size, gfp_t gfp, int flags, int node)
{
    return alloc_skb_inline(size, gfp, flags, node);
}

// frag_size is the whole block, shared information included. Zero stands for a slab block, whose
// size is then taken from ksize after a warning.
static void __build_skb_around(skbuff *skb, void *data, unsigned int frag_size)
{
    unsigned int size = frag_size;
    if (!frag_size) {
        WARN_ONCE(true, "Use slab_build_skb() instead");
        size = unsigned(ksize(data));
    }
    __finalize_skb_around(skb, data, size);
}

// Leaves head_frag at 0. Callers that pass a page fragment set it afterwards, since the head would
// otherwise be released as a slab object.
skbuff *__build_skb(void *data, unsigned int frag_size)
{
    auto *skb = static_cast<skbuff *>(kmem_cache_alloc(skbuff_cache, GFP_ATOMIC));
    if (unlikely(!skb))
        return nullptr;
    skbuff_clear(skb);
    __build_skb_around(skb, data, frag_size);
    return skb;
}

// A null result leaves data with the caller, who still has to free it.
skbuff *build_skb(void *data, unsigned int frag_size)
{
    skbuff *skb = __build_skb(data, frag_size);
    if (skb && frag_size)
        skb->head_frag = 1;
    return skb;
}

// The header's old contents are wiped, not released, so it must no longer hold a dst, an owner or
// data.
skbuff *build_skb_around(skbuff *skb, void *data, unsigned int frag_size)
{
    if (unlikely(!skb))
        return nullptr;
    skbuff_clear(skb);
    __build_skb_around(skb, data, frag_size);
    if (frag_size)
        skb->head_frag = 1;
    return skb;
}

// Takes the header from the NAPI cache without turning bottom halves off, so the caller must
// already run with them off.
skbuff *napi_build_skb(void *data, unsigned int frag_size)
{
    skbuff *skb = napi_skb_cache_get(true);
    if (unlikely(!skb))
        return nullptr;
    skbuff_clear(skb);
    __build_skb_around(skb, data, frag_size);
    if (frag_size)
        skb->head_frag = 1;
    return skb;
}

// data has to be the start of a slab object with room for the shared information at its end,
// because ksize reports the size of the whole object. head_frag stays 0, so the head is later
// released through the slab.
skbuff *slab_build_skb(void *data)
{
    auto *skb = static_cast<skbuff *>(kmem_cache_alloc(skbuff_cache, GFP_ATOMIC));
    if (unlikely(!skb))
        return nullptr;
    skbuff_clear(skb);
    __finalize_skb_around(skb, data, unsigned(ksize(data)));
    return skb;
}

void *__netdev_alloc_frag_align(unsigned int size, unsigned int align)
{
    size = SKB_DATA_ALIGN(size);
    // A hard interrupt may have broken into a user of the NAPI fragment cache, and bottom halves
    // are not to be toggled with interrupts off. Such callers therefore get the other cache.
    if (in_hardirq() || irqs_disabled())
        return page_frag_alloc_align(&netdev_alloc_cache, size, GFP_ATOMIC | __GFP_NOWARN, max(align, SMP_CACHE_BYTES));
    local_bh_disable();
    void *data = page_frag_alloc_align(&napi_alloc_cache.page, size, GFP_ATOMIC | __GFP_NOWARN,
                                       max(align, SMP_CACHE_BYTES));
    local_bh_enable();
    return data;
}

// Uses the NAPI fragment cache without any guard of its own, so bottom halves must be off, as
// __netdev_alloc_frag_align arranges before it touches the same cache.
void *__napi_alloc_frag_align(unsigned int size, unsigned int align)
{
    return page_frag_alloc_align(&napi_alloc_cache.page, SKB_DATA_ALIGN(size), GFP_ATOMIC | __GFP_NOWARN,
                                 max(align, SMP_CACHE_BYTES));
}

skbuff *__netdev_alloc_skb(net_device *dev, unsigned int len, gfp_t gfp)
{
    skbuff *skb;
    // Tested before the padding is added, so that the sum cannot wrap.
    if (len > KMALLOC_MAX_SIZE)
        return nullptr;
    len += NET_SKB_PAD;
    // Three kinds of request go to the slab: a packet that fits a small head, one whose head and
    // shared information would exceed 4096 bytes, and one whose flags permit direct reclaim or ask
    // for DMA memory. The others are cut from a page fragment.
    if (len <= SKB_SMALL_HEAD_HEADROOM || len > SKB_FRAG_HEAD_MAX || (gfp & (__GFP_DIRECT_RECLAIM | __GFP_DMA))) {
        skb = __alloc_skb(len, gfp, SKB_ALLOC_RX, NUMA_NO_NODE);
        if (!skb)
            return nullptr;
    } else {
        // From here on len is the whole block, which is what both the fragment allocator and
        // __build_skb expect.
        len = SKB_DATA_ALIGN(len) + SKB_SHINFO_SIZE;
        void *data;
        bool pfmemalloc;
        if (in_hardirq() || irqs_disabled()) {
            data = page_frag_alloc(&netdev_alloc_cache, len, gfp);
            pfmemalloc = page_frag_cache_is_pfmemalloc(&netdev_alloc_cache);
        } else {
            local_bh_disable();
            data = page_frag_alloc(&napi_alloc_cache.page, len, gfp);
            // Read before bottom halves run again: after that another user may have moved the
            // cache on to a different page, and the answer would no longer describe this fragment.
            pfmemalloc = page_frag_cache_is_pfmemalloc(&napi_alloc_cache.page);
            local_bh_enable();
        }
        if (unlikely(!data))
            return nullptr;
        skb = __build_skb(data, len);
        if (unlikely(!skb)) {
            skb_free_frag(data);
            return nullptr;
        }
        if (pfmemalloc)
            skb->pfmemalloc = 1;
        skb->head_frag = 1;
    }
    skb_reserve(skb, NET_SKB_PAD);
    skb->dev = dev;
    return skb;
}

// Meant for NAPI context: it uses the header cache and the page fragments without guarding either.
// The headroom is NET_SKB_PAD plus NET_IP_ALIGN, counted into len at the start and reserved at the
// end on both paths.
skbuff *napi_alloc_skb(napi_struct *napi, unsigned int len)
{
    gfp_t gfp = GFP_ATOMIC | __GFP_NOWARN;
    skbuff *skb;
    if (len > KMALLOC_MAX_SIZE)
        return nullptr;
    len += NET_SKB_PAD + NET_IP_ALIGN;
    if (len <= SKB_SMALL_HEAD_HEADROOM || len > SKB_FRAG_HEAD_MAX) {
        skb = alloc_skb_inline(len, gfp, SKB_ALLOC_RX | SKB_ALLOC_NAPI, NUMA_NO_NODE);
        if (!skb)
            return nullptr;
    } else {
        len = SKB_DATA_ALIGN(len) + SKB_SHINFO_SIZE;
        void *data = page_frag_alloc(&napi_alloc_cache.page, len, gfp);
        if (unlikely(!data))
            return nullptr;
        skb = napi_skb_cache_get(true);
        if (unlikely(!skb)) {
            skb_free_frag(data);
            return nullptr;
        }
        skbuff_clear(skb);
        __build_skb_around(skb, data, len);
        // This flag and head_frag follow skbuff_clear, which would otherwise reset them.
        if (page_frag_cache_is_pfmemalloc(&napi_alloc_cache.page))
            skb->pfmemalloc = 1;
        skb->head_frag = 1;
    }
    skb_reserve(skb, NET_SKB_PAD + NET_IP_ALIGN);
    skb->dev = napi->dev;
    return skb;
}

// Callers must test the returned pointer and not *errcode, which stays -ENOBUFS on success as
// well. header_len becomes the linear room and data_len is spread over page fragments, whose bytes
// already count in len.
skbuff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int order, int *errcode, gfp_t gfp)
{
    *errcode = -EMSGSIZE;
    if (order < 0 || order > 10 || data_len > (MAX_SKB_FRAGS * (4096ul << order)))
        return nullptr;
    if (header_len > KMALLOC_MAX_SIZE)
        return nullptr;
    *errcode = -ENOBUFS;
    skbuff *skb = alloc_skb(unsigned(header_len), gfp);
    if (!skb)
        return nullptr;
    while (data_len) {
        if (skb_shinfo(skb)->nr_frags == MAX_SKB_FRAGS)
            goto failure;
        // The block size shrinks to suit what is left. For 10000 bytes and order 3, the remainder
        // rounds to 12288, so the order drops to 1 and 8192 bytes are placed; the last 1808 go
        // into a single page. truesize grows by 8192 + 4096.
        while (order && ((data_len + 4095) & ~4095ul) < (4096ul << order))
            order--;
        page *pg = nullptr;
        if (order) {
            pg = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN, unsigned(order));
            // Failing to get a large block is no error: the loop goes on with the next smaller
            // order, down to single pages. Smaller pieces use up more slots, so the loop can then
            // run into MAX_SKB_FRAGS.
            if (!pg) {
                order--;
                continue;
            }
        } else {
            pg = alloc_page(gfp);
            if (!pg)
                goto failure;
        }
        unsigned long chunk = min(data_len, 4096ul << order);
        skb_fill_page_desc(skb, skb_shinfo(skb)->nr_frags, pg, 0, unsigned(chunk));
        skb->len += unsigned(chunk);
        skb->data_len += unsigned(chunk);
        skb->truesize += unsigned(4096ul << order);
        data_len -= chunk;
    }
    return skb;
failure:
    // The pages attached so far are released along with the packet.
    kfree_skb(skb);
    return nullptr;
}

// Wraps first in a packet with no linear bytes of its own, hence data_len equal to len. On success
// the wrapper takes over the caller's reference to first and gives it up when its data is
// released; on nullptr the caller keeps it.
skbuff *alloc_skb_for_msg(skbuff *first)
{
    skbuff *n = alloc_skb(0, GFP_ATOMIC);
    if (!n)
        return nullptr;
    n->len = first->len;
    n->data_len = first->len;
    n->truesize = first->truesize;
    skb_shinfo(n)->frag_list = first;
    __copy_skb_header(n, first);
    n->destructor = nullptr;
    return n;
}

// ---- cloning --------------------------------------------------------------------------------

void skb_dst_drop(skbuff *skb)
{
    // Bit 0 of dst_ref marks a borrowed entry, on which the packet holds no reference. Just a
    // counted one is released.
    if (skb->dst_ref) {
        if (!(skb->dst_ref & 1))
            dst_release(skb_dst(skb));
        skb->dst_ref = 0;
    }
}

// Turns a borrowed dst into a counted one. If dst_hold_safe refuses, the packet ends up with no
// dst at all, so callers must allow for that.
void skb_dst_force(skbuff *skb)
{
    if (!skb_dst_is_noref(skb))
        return;
    dst_entry *dst = skb_dst(skb);
    skb->dst_ref = 0;
    if (dst_hold_safe(dst))
        skb_dst_set(skb, dst);
}

// A counted dst gains a reference, since both packets will drop it later. A borrowed one is copied
// together with its mark and stays uncounted.
void __copy_skb_header(skbuff *n, const skbuff *old)
{
    n->timestamp = old->timestamp;
    n->dev = old->dev;
    memcpy(n->cb, old->cb, sizeof(old->cb));
    n->dst_ref = old->dst_ref;
    if (old->dst_ref && !(old->dst_ref & 1))
        dst_hold(skb_dst(old));
    n->queue_index = old->queue_index;
    memcpy(reinterpret_cast<u8 *>(n) + SKB_HEADERS_START, reinterpret_cast<const u8 *>(old) + SKB_HEADERS_START,
           SKB_HEADERS_END - SKB_HEADERS_START);
    // Makes napi_skb_free_stolen_head look for a dst; without the flag it would recycle the header
    // and leave the reference behind.
    if (old->dst_ref)
        n->slow_gro = 1;
}

// The gso fields live in the shared information. A clone sees them through the shared record, but
// a copy has a record of its own and needs them carried over.
void skb_copy_header(skbuff *n, const skbuff *old)
{
    __copy_skb_header(n, old);
    skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
    skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
    skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}

// Makes n (its fclone state kept) a second header of skb's data.
static skbuff *__skb_clone(skbuff *n, skbuff *skb)
{
    u8 fclone = n->fclone;
    skbuff_clear(n);
    n->fclone = fclone;
    __copy_skb_header(n, skb);
    n->len = skb->len;
    n->data_len = skb->data_len;
    n->mac_len = skb->mac_len;
    // An origin that holds just the payload has given up its header room, so the current headroom
    // becomes the length the clone may rewrite. Otherwise the origin's own limit is passed on.
    // skb_ensure_writable compares against this value.
    n->clone_hdr_len = skb->payload_ref ? u16(skb_headroom(skb)) : skb->clone_hdr_len;
    n->cloned = 1;
    n->payload_ref = 0;
    n->peeked = 0;
    n->pfmemalloc = skb->pfmemalloc;
    n->pool_recycle = skb->pool_recycle;
    n->head_frag = skb->head_frag;
    // The destructor stays with the origin, so that it does not run a second time for the clone.
    n->destructor = nullptr;
    n->tail = skb->tail;
    n->end = skb->end;
    n->head = skb->head;
    n->data = skb->data;
    n->truesize = skb->truesize;
    refcount_set(&n->users, 1);
    // The clone is one more holder of the data. With cloned set on both headers,
    // __skb_release_data consults dataref before it frees anything.
    atomic_inc(&skb_shinfo(skb)->dataref);
    skb->cloned = 1;
    return n;
}

skbuff *skb_clone(skbuff *skb, gfp_t gfp)
{
    skbuff *n;
    if (skb_orphan_frags(skb, gfp))
        return nullptr;
    auto *fclones = container_of(skb, skbuff_fclone_pair, skb1);
    // The parent of a pair can use the header beside it as long as that is free, which a count of
    // 1 shows. Nobody else holds the pair then, so a plain store of 2 will do. In any other case
    // the clone gets a header from skbuff_cache.
    if (skb->fclone == SKB_FCLONE_ORIG && refcount_read(&fclones->fclone_ref) == 1) {
        n = &fclones->skb2;
        refcount_set(&fclones->fclone_ref, 2);
        n->fclone = SKB_FCLONE_CLONE;
    } else {
        if (skb->pfmemalloc)
            gfp |= __GFP_MEMALLOC;
        n = static_cast<skbuff *>(kmem_cache_alloc(skbuff_cache, gfp));
        if (!n)
            return nullptr;
        n->fclone = SKB_FCLONE_UNAVAILABLE;
    }
    return __skb_clone(n, skb);
}

static void skb_release_all(skbuff *skb, drop_reason reason);

// Drops what dst holds, then turns it into a clone of src in the same header memory, which is why
// __skb_clone preserves fclone. dst must have no other holder, because its users count is set to
// 1.
skbuff *skb_morph(skbuff *dst, skbuff *src)
{
    skb_release_all(dst, SKB_CONSUMED);
    return __skb_clone(dst, src);
}

// ---- release --------------------------------------------------------------------------------

bool skb_unref(skbuff *skb)
{
    if (!skb)
        return false;
    // At a count of 1 nobody else holds the packet, so the atomic decrement is spared.
    if (likely(refcount_read(&skb->users) == 1))
        return true;
    return refcount_dec_and_test(&skb->users);
}

static __always_inline void __skb_release_head_state(skbuff *skb)
{
    if (unlikely(skb->dst_ref))
        skb_dst_drop(skb);
    if (skb->destructor) {
        skb->destructor(skb);
        // Clearing these makes a second pass harmless: napi_consume_skb releases the head state
        // before skb_attempt_defer_free, which comes through here again.
        skb->destructor = nullptr;
        skb->sk = nullptr;
    }
}

void skb_release_head_state(skbuff *skb) { __skb_release_head_state(skb); }

static __always_inline void __skb_release_data(skbuff *skb, drop_reason reason)
{
    skbuff_shared_info *shinfo = skb_shinfo(skb);
    if (skb->cloned) {
        // dataref carries two counts: the low part counts the holders, the part from
        // SKB_DATAREF_SHIFT up those that need just the payload. A packet with payload_ref gives
        // back one of each. If the value equals its own share it is the last holder and needs no
        // atomic subtraction.
        int amount = skb->payload_ref ? (1 << SKB_DATAREF_SHIFT) + 1 : 1;
        if (atomic_read(&shinfo->dataref) != amount && atomic_sub_return(amount, &shinfo->dataref))
            goto exit;
    }
    {
        // A zero-copy record learns that its pages are free; the flags it leaves tell whether
        // it managed the fragments' page references.
        bool managed = shinfo->zc_flags & SKBFL_MANAGED_FRAG_REFS;
        if (skb_zcopy(skb))
            skb_zcopy_clear(skb, true);
        if (!managed)
            for (unsigned int i = 0; i < shinfo->nr_frags; i++)
                __skb_frag_unref(&shinfo->frags[i]);
    }
    if (shinfo->frag_list)
        kfree_skb_list_reason(shinfo->frag_list, reason);
    __skb_free_head(skb);
exit:
    skb->pool_recycle = 0;
}

void skb_release_data(skbuff *skb, drop_reason reason) { __skb_release_data(skb, reason); }

static __always_inline void __skb_release_all(skbuff *skb, drop_reason reason)
{
    __skb_release_head_state(skb);
    if (likely(skb->head))
        __skb_release_data(skb, reason);
}

static void skb_release_all(skbuff *skb, drop_reason reason) { __skb_release_all(skb, reason); }

static __always_inline void __kfree_skbmem(skbuff *skb)
{
    skbuff_fclone_pair *fclones;
    // A single header goes straight back to its cache. A pair is freed by whichever of its two
    // headers is released last, and its address is worked out from skb1 or skb2 accordingly.
    switch (skb->fclone) {
    case SKB_FCLONE_UNAVAILABLE:
        kmem_cache_free_inline(skbuff_cache, skb);
        return;
    case SKB_FCLONE_ORIG:
        fclones = container_of(skb, skbuff_fclone_pair, skb1);
        // Only the parent is live: no need for the atomic operation.
        if (refcount_read(&fclones->fclone_ref) == 1)
            break;
        if (!refcount_dec_and_test(&fclones->fclone_ref))
            return;
        break;
    default:
        fclones = container_of(skb, skbuff_fclone_pair, skb2);
        if (!refcount_dec_and_test(&fclones->fclone_ref))
            return;
        break;
    }
    kmem_cache_free(skbuff_fclone_cache, fclones);
}

void kfree_skbmem(skbuff *skb) { __kfree_skbmem(skb); }

// For a packet whose last reference is already gone: users is not looked at here.
void __kfree_skb(skbuff *skb)
{
    skb_release_all(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    kfree_skbmem(skb);
}

void sk_skb_reason_drop(sock *, skbuff *skb, drop_reason reason)
{
    if (!skb_unref(skb))
        return;
    __skb_release_all(skb, reason);
    __kfree_skbmem(skb);
}

void kfree_skb_list_reason(skbuff *segs, drop_reason reason)
{
    constexpr unsigned int bulk = 16;
    void *collected[bulk];
    unsigned int n = 0;
    while (segs) {
        // Read first, because the member may be freed below.
        skbuff *next = segs->next;
        if (skb_unref(segs)) {
            // The batch goes back to skbuff_cache, so headers from a pair are freed one by one.
            // Forty single headers with no other holder leave in batches of 16, 16 and a final 8.
            if (segs->fclone != SKB_FCLONE_UNAVAILABLE) {
                __kfree_skb(segs);
            } else {
                skb_release_all(segs, reason);
                collected[n++] = segs;
                if (n == bulk) {
                    kmem_cache_free_bulk(skbuff_cache, n, collected);
                    n = 0;
                }
            }
        }
        segs = next;
    }
    if (n)
        kmem_cache_free_bulk(skbuff_cache, n, collected);
}

// With head_stolen another packet has taken over the data, so just the head state and the header
// go; releasing the data would free it under its new holder.
void kfree_skb_partial(skbuff *skb, bool head_stolen)
{
    if (head_stolen) {
        skb_release_head_state(skb);
        kfree_skbmem(skb);
    } else {
        __kfree_skb(skb);
    }
}

// Skips the head state, so the packet must carry neither a dst nor a destructor.
void __consume_stateless_skb(skbuff *skb)
{
    skb_release_data(skb, SKB_CONSUMED);
    kfree_skbmem(skb);
}

// The header lands in the NAPI cache: it must have come from skbuff_cache, not from a pair, and
// bottom halves must be off.
void __napi_kfree_skb(skbuff *skb, drop_reason reason)
{
    __skb_release_all(skb, reason);
    __napi_skb_cache_put(skb);
}

void skb_attempt_defer_free(skbuff *skb)
{
    // One processor: nothing to defer to.  A packet claiming another processor is a bug.
    WARN_ONCE(!(skb_shinfo(skb)->zc_flags & SKBFL_ZEROCOPY_ENABLE) && skb->alloc_cpu != 0,
              "socket buffer from processor %u", unsigned(skb->alloc_cpu));
    if (skb->fclone != SKB_FCLONE_UNAVAILABLE) {
        __kfree_skb(skb);
        return;
    }
    local_bh_disable();
    __napi_kfree_skb(skb, SKB_CONSUMED);
    local_bh_enable();
}

void napi_consume_skb(skbuff *skb, int budget)
{
    if (unlikely(!skb))
        return;
    // A budget of 0 tells that the caller is not polling, so the NAPI header cache is off limits
    // and the general release is used.
    if (unlikely(!budget)) {
        dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
        return;
    }
    if (skb->alloc_cpu != 0 && refcount_read(&skb->users) == 1) {
        skb_release_head_state(skb);
        skb_attempt_defer_free(skb);
        return;
    }
    if (!skb_unref(skb))
        return;
    if (skb->fclone != SKB_FCLONE_UNAVAILABLE) {
        __kfree_skb(skb);
        return;
    }
    __skb_release_all(skb, SKB_CONSUMED);
    __napi_skb_cache_put(skb);
}

// The data already belongs to another packet, so it is left alone and just the header is recycled.
// slow_gro spares the common packet the look at dst and destructor.
void napi_skb_free_stolen_head(skbuff *skb)
{
    if (unlikely(skb->slow_gro)) {
        skb_dst_drop(skb);
        if (skb->destructor) {
            skb->destructor(skb);
            skb->destructor = nullptr;
            skb->sk = nullptr;
        }
        skb->slow_gro = 0;
    }
    napi_skb_cache_put(skb);
}

// mark and timestamp are reset only with xnet set, and a timestamp whose tstamp_type is not 0
// survives even then.
void skb_scrub_packet(skbuff *skb, bool xnet)
{
    skb->iif = 0;
    skb->pkttype = PACKET_HOST;
    skb->ignore_df = 0;
    skb_dst_drop(skb);
    if (!xnet)
        return;
    skb->mark = 0;
    if (skb->tstamp_type == 0)
        skb->timestamp = 0;
}

void skb_tx_error(skbuff *skb)
{
    if (!skb)
        return;
    // Fragments whose references a completion record managed become ordinary references.
    skb_zcopy_downgrade_managed(skb);
    skb_zcopy_clear(skb, true);
}

// ---- queues ---------------------------------------------------------------------------------

void skb_queue_tail(skbuff_queue *list, skbuff *newsk)
{
    unsigned long flags;
    // Interrupts go off together with the lock, so a handler on this processor that uses the same
    // queue cannot spin on a lock its own processor holds. The other queue functions lock in the
    // same way.
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_tail(list, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_queue_head(skbuff_queue *list, skbuff *newsk)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_head(list, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

skbuff *skb_dequeue(skbuff_queue *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    skbuff *skb = __skb_dequeue(list);
    spin_unlock_irqrestore(&list->lock, flags);
    return skb;
}

skbuff *skb_dequeue_tail(skbuff_queue *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    skbuff *skb = __skb_dequeue_tail(list);
    spin_unlock_irqrestore(&list->lock, flags);
    return skb;
}

void skb_unlink(skbuff *skb, skbuff_queue *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_unlink(skb, list);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_append(skbuff *old, skbuff *newsk, skbuff_queue *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    // old has to be on this list, and its next pointer is read under the lock, where the
    // neighbours cannot change.
    __skb_insert(newsk, old, old->next, list);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_queue_purge_reason(skbuff_queue *list, drop_reason reason)
{
    // A shortcut taken without the lock; the test is repeated under it, since the queue may have
    // been emptied in between.
    if (skb_queue_empty(list))
        return;
    skbuff_queue tmp;
    __skb_queue_head_init(&tmp);
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    // Move the whole queue to tmp.
    if (!skb_queue_empty(list)) {
        tmp.next = list->next;
        tmp.prev = list->prev;
        tmp.qlen = list->qlen;
        // The first and last members still point at the old queue head. Both are turned to tmp
        // before list is reset, and the packets are then freed without the lock and with the
        // caller's interrupt state restored.
        tmp.next->prev = reinterpret_cast<skbuff *>(&tmp);
        tmp.prev->next = reinterpret_cast<skbuff *>(&tmp);
        __skb_queue_head_init(list);
    }
    spin_unlock_irqrestore(&list->lock, flags);
    while (skbuff *skb = __skb_dequeue(&tmp))
        kfree_skb_reason(skb, reason);
}

unsigned int skb_rbtree_purge(rbtree_root *root)
{
    unsigned int sum = 0;
    rbtree_node *p = rb_first(root);
    while (p) {
        skbuff *skb = container_of(p, skbuff, rbnode);
        // The successor is found while the node is still in the tree; after rb_erase and kfree_skb
        // it could not be. The returned sum of truesize lets the caller settle its accounts.
        p = rb_next(p);
        rb_erase(&skb->rbnode, root);
        sum += skb->truesize;
        kfree_skb(skb);
    }
    return sum;
}

} // namespace vorel

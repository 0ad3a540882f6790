// The socket buffer tests' fixture and helpers: the caches and the standard dissectors made
// once per program (initcalls in the image), packets of a given layout built on the real page
// allocator (linear bytes, page fragments at any offset, fragment-list members), their bytes
// read back, and an RFC 1071 sum computed independently of the kernel's checksum code.
#pragma once

#include "kthread/kthread_env.h"

#include <asm/alloc_fault.h>
#include <tests/shared/printk_capture.h>
#include <vorel/bottom_half.h>
#include <vorel/flow_dissector.h>
#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>

#include <cstring>
#include <random>
#include <vector>

namespace skb_test {

using namespace vorel;

inline void ensure_skb_caches()
{
    static bool done;
    if (!done) {
        done = true;
        skb_init();
        EXPECT_EQ(init_default_flow_dissectors(), 0);
    }
}

struct skb_env : kthread_test::kthread_env {
    void SetUp() override
    {
        kthread_env::SetUp();
        ensure_skb_caches();
        // An empty NAPI header cache, so that counted caches see every header.
        local_bh_disable();
        while (napi_alloc_cache.count)
            kmem_cache_free(skbuff_cache, napi_alloc_cache.skb_cache[--napi_alloc_cache.count]);
        local_bh_enable();
    }
    void TearDown() override
    {
        hosted_alloc_faults = {};
        kthread_env::TearDown();
    }
};

using bytes = std::vector<u8>;

inline bytes pattern(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto &x : b)
        x = u8(rng());
    return b;
}

// A piece of the layout: linear bytes come first, then fragments, then list members.
struct frag_spec {
    unsigned int offset; // in-page offset of a fragment (any, odd too); ignored for members
    unsigned int len;
};
struct layout {
    unsigned int headroom;
    unsigned int headlen;
    std::vector<frag_spec> frags;
    std::vector<unsigned int> members; // linear fragment-list members of these lengths
};

inline unsigned int layout_len(const layout &l)
{
    unsigned int n = l.headlen;
    for (auto &f : l.frags)
        n += f.len;
    for (unsigned int m : l.members)
        n += m;
    return n;
}

// A packet laid out as l holding data (layout_len(l) bytes).  Fragments live in pages of
// their own (an order-1 block when offset + len passes a page).
inline skbuff *build_packet(const layout &l, const bytes &data)
{
    skbuff *skb = alloc_skb(l.headroom + l.headlen, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, int(l.headroom));
    size_t at = 0;
    memcpy(skb_put(skb, l.headlen), data.data(), l.headlen);
    at += l.headlen;
    unsigned int i = 0;
    for (auto &f : l.frags) {
        unsigned order = f.offset + f.len > 4096 ? 1 : 0;
        page *pg = alloc_pages(GFP_KERNEL | (order ? __GFP_COMP : 0), order);
        EXPECT_NE(pg, nullptr);
        memcpy(static_cast<u8 *>(page_address(pg)) + f.offset, data.data() + at, f.len);
        skb_add_rx_frag(skb, i++, pg, f.offset, f.len, 4096u << order);
        at += f.len;
    }
    skbuff **link = &skb_shinfo(skb)->frag_list;
    for (unsigned int m : l.members) {
        skbuff *member = alloc_skb(m, GFP_KERNEL);
        memcpy(skb_put(member, m), data.data() + at, m);
        at += m;
        *link = member;
        link = &member->next;
        skb->len += m;
        skb->data_len += m;
        skb->truesize += member->truesize;
    }
    return skb;
}

// The packet's data bytes, read independently of skb_copy_bits: the linear part, each
// fragment from its page, each member recursively.
inline bytes packet_bytes(const skbuff *skb)
{
    bytes b(skb->data, skb->data + skb_headlen(skb));
    const skbuff_shared_info *sh = skb_shinfo(skb);
    for (unsigned int i = 0; i < sh->nr_frags; i++) {
        const u8 *p = static_cast<const u8 *>(page_address(skb_frag_page(&sh->frags[i]))) + sh->frags[i].offset;
        b.insert(b.end(), p, p + sh->frags[i].len);
    }
    for (const skbuff *m = sh->frag_list; m; m = m->next) {
        bytes mb = packet_bytes(m);
        b.insert(b.end(), mb.begin(), mb.end());
    }
    return b;
}

// RFC 1071: the ones'-complement sum of the range taken as big-endian 16-bit words from its
// first byte (an odd last byte padded with zero), folded to 16 bits.
inline u16 rfc1071_sum(const u8 *p, size_t n)
{
    u64 sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += u32(p[i]) << 8 | p[i + 1];
    if (n & 1)
        sum += u32(p[n - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}
inline u16 fold16(wsum s)
{
    u64 v = s;
    while (v >> 16)
        v = (v & 0xffff) + (v >> 16);
    return u16(v);
}

// Live objects of a few caches, counted by the hosted allocator.
struct cache_counter {
    explicit cache_counter(std::initializer_list<const kmem_cache *> caches)
    {
        unsigned i = 0;
        for (const kmem_cache *c : caches) {
            hosted_alloc_faults.count_caches[i] = c;
            hosted_alloc_faults.cache_live[i] = 0;
            i++;
        }
    }
    ~cache_counter()
    {
        for (auto &c : hosted_alloc_faults.count_caches)
            c = nullptr;
    }
    long live(unsigned i) const { return hosted_alloc_faults.cache_live[i]; }
};

} // namespace skb_test

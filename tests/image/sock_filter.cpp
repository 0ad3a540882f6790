// Classic socket filters on the console: programs attached to a sock through SO_ATTACH_FILTER
// (the instructions in user pages), checked, converted and run by the interpreter on received
// packets in the console's byte order: a filter returning 0 drops, one returning 10 with a cap
// of 20 trims a 100-byte packet to 20 bytes, a division by a zero X ends the program with 0,
// and a word load just past the linear part of a paged packet is served by the copy helper.
#include "image_test.h"
#include "user_space.h"

#include <vorel/errno.h>
#include <vorel/filter.h>
#include <vorel/irqflags.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/net_namespace.h>
#include <vorel/skbuff.h>
#include <vorel/sock.h>
#include <vorel/string.h>

namespace vorel {

using namespace image;

namespace {

constexpr unsigned long FILTER_UA = 0x20000000;

proto filter_image_proto = [] {
    proto p = {};
    strcpy(p.name, "IMGFILTER");
    return p;
}();

classic_insn I(u16 code, u32 k = 0) { return {code, 0, 0, k}; }

// Copies the program to the user page and attaches it through the option: its result.
int attach(sock *sk, user_pages &u, const classic_insn *prog, u16 len)
{
    memcpy(&u.at(FILTER_UA), prog, len * sizeof(classic_insn));
    classic_program fprog = {len, reinterpret_cast<classic_insn *>(FILTER_UA)};
    return sk_setsockopt(sk, SOL_SOCKET, SO_ATTACH_FILTER, KERNEL_SOCKPTR(&fprog), sizeof(fprog));
}

skbuff *linear_packet(unsigned int len)
{
    skbuff *skb = alloc_skb(len, GFP_KERNEL);
    if (skb) {
        u8 *p = skb_put(skb, len);
        for (unsigned int i = 0; i < len; i++)
            p[i] = u8(i);
    }
    return skb;
}

// 14 linear bytes and a fragment of 50 whose first word is 42 (big-endian).
skbuff *paged_packet()
{
    skbuff *skb = linear_packet(14);
    page *pg = alloc_page(GFP_KERNEL);
    if (!skb || !pg) {
        if (skb)
            kfree_skb(skb);
        if (pg)
            put_page(pg);
        return nullptr;
    }
    u8 *d = static_cast<u8 *>(page_address(pg));
    memset(d, 0xee, 50);
    d[0] = 0, d[1] = 0, d[2] = 0, d[3] = 42;
    skb_add_rx_frag(skb, 0, pg, 0, 50, PAGE_SIZE);
    return skb;
}

struct run_case {
    const char *name;
    classic_insn prog[4];
    u16 len;
    bool paged;
    unsigned int cap;
    drop_reason reason;
    unsigned int len_after; // when kept
};

} // namespace

IMAGE_TEST(sock_filter)
{
    local_irq_enable();
    // The socket layer's caches, as its core initcall makes them.
    if (!skbuff_cache)
        skb_init();
    sock *sk = sk_alloc(&init_net, AF_UNSPEC, GFP_KERNEL, &filter_image_proto, 1);
    IMAGE_CHECK(sk);
    sock_init_data(nullptr, sk);
    user_pages u;
    static constexpr u32 prot[1] = {PTE_DATA};
    IMAGE_CHECK(u.make(FILTER_UA, 1, prot));

    const run_case cases[] = {
        {"return 0", {I(0x06, 0)}, 1, false, 1, SKB_DROP_REASON_SOCKET_FILTER, 0},
        {"return 10 with cap 20", {I(0x06, 10)}, 1, false, 20, 0, 20},
        {"A / X with X = 0", {I(0x01, 0), I(0x00, 100), I(0x3c), I(0x16)}, 4, false, 1, SKB_DROP_REASON_SOCKET_FILTER, 0},
        {"A / X with X = 4", {I(0x01, 4), I(0x00, 100), I(0x3c), I(0x16)}, 4, false, 1, 0, 25},
        {"byte 99 of the linear part", {I(0x30, 99), I(0x16)}, 2, false, 1, 0, 99},
        {"halfword 0x0203 at 2, above the length", {I(0x28, 2), I(0x16)}, 2, false, 1, 0, 100},
        {"word past the linear part", {I(0x20, 14), I(0x16)}, 2, true, 1, 0, 42},
        {"word past the packet", {I(0x20, 62), I(0x06, 64)}, 2, true, 1, SKB_DROP_REASON_SOCKET_FILTER, 0},
    };
    for (const run_case &c : cases) {
        IMAGE_CASE_CHECK(c.name, attach(sk, u, c.prog, c.len) == 0);
        skbuff *skb = c.paged ? paged_packet() : linear_packet(100);
        IMAGE_CASE_CHECK(c.name, skb);
        drop_reason r = sk_filter_trim_cap(sk, skb, c.cap);
        bool ok = r == c.reason && (r || skb->len == c.len_after);
        if (!ok)
            printk(KERN_ERR "image-test: sock_filter: %s: reason %u length %u\n", c.name, r, skb->len);
        kfree_skb(skb);
        IMAGE_CASE_CHECK(c.name, ok);
    }
    // A program the checker refuses leaves the filter in place.
    const classic_insn bad[] = {I(0x34, 0), I(0x16)};
    IMAGE_CHECK(attach(sk, u, bad, 2) == -EINVAL);
    IMAGE_CHECK(sk_detach_filter(sk) == 0);
    IMAGE_CHECK(sk_detach_filter(sk) == -ENOENT);
    sock_put(sk);
    printk(KERN_INFO "image-test: sock_filter: ok\n");
    return 0;
}

} // namespace vorel

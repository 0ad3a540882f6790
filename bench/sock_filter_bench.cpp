// A classic socket filter's run on a received packet: sk_filter_trim_cap of a 12-instruction
// program (IPv4, TCP, not a fragment, destination port 80; accept the whole packet) on a 64-byte
// frame, checked, converted and interpreted, beside a hand-written C match of the same rule
// (goal: at most 8 times).
// Kernel headers before the host's: theirs define the error numbers as macros, and the
// kernel's current-task macro is not needed here.
#include <vorel/filter.h>
#include <vorel/net_namespace.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#undef current

#include "bench.h"

#include <cstdio>

void bench_memory_boot();
void bench_map_user_page(vorel::u32 address);

namespace {

using namespace vorel;

constexpr u32 FILTER_PAGE = 0x10000000;

classic_insn I(u16 code, u32 k, u8 jt = 0, u8 jf = 0) { return {code, jt, jf, k}; }

const classic_insn port80[] = {
    I(0x28, 12),             // A = ethertype
    I(0x15, 0x0800, 0, 9),   // IPv4, else reject
    I(0x30, 23),             // A = protocol
    I(0x15, 6, 0, 7),        // TCP, else reject
    I(0x28, 20),             // A = flags and fragment offset
    I(0x45, 0x1fff, 5, 0),   // a fragment: reject
    I(0xb1, 14),             // X = IPv4 header length
    I(0x48, 16),             // A = destination port
    I(0x15, 80, 0, 2),       // port 80, else reject
    I(0x80, 0),              // A = packet length
    I(0x16, 0),              // accept A bytes
    I(0x06, 0),              // reject
};
static_assert(sizeof(port80) / sizeof(port80[0]) == 12);

proto bench_proto = [] {
    proto p = {};
    strcpy(p.name, "BENCHFILTER");
    return p;
}();

// The same rule written out.
noinline unsigned int port80_c(const skbuff *skb)
{
    const u8 *d = skb->data;
    if (skb_headlen(skb) < 14 + 20 + 4)
        return 0;
    if ((d[12] << 8 | d[13]) != 0x0800 || d[23] != 6 || ((d[20] << 8 | d[21]) & 0x1fff))
        return 0;
    unsigned int ihl = 4 * (d[14] & 0xf);
    if (14 + ihl + 4 > skb_headlen(skb))
        return 0;
    if ((d[14 + ihl + 2] << 8 | d[14 + ihl + 3]) != 80)
        return 0;
    return skb->len;
}

} // namespace

BENCH(sock_filter_trim_cap)
{
    bench_memory_boot();
    static bool caches;
    if (!caches)
        skb_init();
    caches = true;
    sock *sk = sk_alloc(&init_net, AF_UNSPEC, GFP_KERNEL, &bench_proto, 1);
    sock_init_data(nullptr, sk);
    bench_map_user_page(FILTER_PAGE);
    auto *user = reinterpret_cast<classic_insn *>(uintptr_t(FILTER_PAGE));
    // Copied from kernel memory: the program's own data is not where the user-copy walk reads.
    void *staging = kmemdup(port80, sizeof(port80), GFP_KERNEL);
    unsigned long left = copy_to_user(user, staging, sizeof(port80));
    kfree(staging);
    if (left) {
        std::printf("sock_filter_trim_cap: no user page\n");
        return;
    }
    classic_program fprog = {12, user};
    int err = sk_attach_filter(&fprog, sk);
    if (err) {
        std::printf("sock_filter_trim_cap: attach failed (%d)\n", err);
        return;
    }
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    u8 *d = skb_put(skb, 64);
    memset(d, 0, 64);
    d[12] = 0x08;
    d[14] = 0x45;
    d[23] = 6;
    d[37] = 80;
    if (sk_filter_trim_cap(sk, skb, 1) || skb->len != 64 || port80_c(skb) != 64) {
        std::printf("sock_filter_trim_cap: the filter does not accept the frame\n");
        return;
    }
    bench::compare(
        "sk_filter_trim_cap, 12-instruction port match, 64 bytes",
        [&](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                bench::keep(sk_filter_trim_cap(sk, skb, 1));
                bench::clobber();
            }
        },
        "the same match in C",
        [&](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                bench::keep(port80_c(skb));
                bench::clobber();
            }
        });
    kfree_skb(skb);
    sock_put(sk);
}

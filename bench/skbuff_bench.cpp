// Socket buffer allocation beside kmalloc/kfree: alloc_skb(256) + kfree_skb from the header
// and small-head caches against kmalloc(256) + kfree (goal: at most 2.5 times), and
// napi_alloc_skb + napi_consume_skb through the NAPI header cache and page fragments against
// the same (goal: at most 2.0 times).
// Kernel headers before the host's: theirs define the error numbers as macros, and the
// kernel's current-task macro is not needed here.
#include <vorel/bottom_half.h>
#include <vorel/netdevice.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#undef current

#include "bench.h"

void bench_memory_boot();

namespace {

void skb_caches_once()
{
    static bool done = false;
    if (!done)
        vorel::skb_init();
    done = true;
}

void kmalloc_256(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        void *p = vorel::kmalloc(256, vorel::GFP_ATOMIC);
        bench::keep(p);
        vorel::kfree(p);
    }
}

} // namespace

BENCH(skbuff_alloc_free_256)
{
    bench_memory_boot();
    skb_caches_once();
    bench::compare(
        "alloc_skb/kfree_skb 256",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                vorel::skbuff *skb = vorel::alloc_skb(256, vorel::GFP_ATOMIC);
                bench::keep(skb);
                vorel::kfree_skb(skb);
            }
        },
        "kmalloc/kfree 256", kmalloc_256);
}

BENCH(skbuff_napi_alloc_consume_256)
{
    bench_memory_boot();
    skb_caches_once();
    bench::compare(
        "napi_alloc_skb/napi_consume_skb 256",
        [](uint64_t n) {
            static vorel::net_device dev = {};
            static vorel::napi_struct napi = {.dev = &dev};
            vorel::local_bh_disable();
            for (uint64_t i = 0; i < n; i++) {
                vorel::skbuff *skb = vorel::napi_alloc_skb(&napi, 256);
                bench::keep(skb);
                vorel::napi_consume_skb(skb, 64);
            }
            vorel::local_bh_enable();
        },
        "kmalloc/kfree 256", kmalloc_256);
}

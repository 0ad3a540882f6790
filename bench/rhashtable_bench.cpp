// The resizable hash table over a million keys beside std::unordered_map: lookups of present
// keys, and an insert paired with a remove, at scattered keys of a full table.  The table is
// limited to 2^19 buckets (about two entries each): a larger flat bucket array needs vmalloc.
// The map lives in rhashtable_bench_map.cpp, reached through one call per operation.
#include <vorel/irq_work.h>
#include <vorel/irqflags.h>
#include <vorel/rhashtable.h>
#include <vorel/workqueue.h>
#undef current

#include "bench.h"

void bench_memory_boot();
void *bench_umap_find(uint32_t key);
void bench_umap_insert(uint32_t key, void *value);
void bench_umap_erase(uint32_t key);

namespace {

constexpr uint32_t KEYS = 1000000;

struct item {
    uint32_t key;
    vorel::rhash_head node;
};

constexpr vorel::rhashtable_params params = {
    .key_len = sizeof(uint32_t),
    .key_offset = offsetof(item, key),
    .head_offset = offsetof(item, node),
    .max_size = 1u << 19,
};

// Keys spread over 32 bits, visited in a scattered order.
uint32_t key_of(uint64_t i) { return uint32_t(i * 2654435761ull) ^ 0x5bd1e995u; }
uint32_t scatter(uint64_t i) { return uint32_t((i * 40503ull) % KEYS); }

item items[KEYS + 1];
vorel::rhashtable ht;
bool filled;

// Lets the interrupt work in and runs the queued rehash in place (the benchmark's task is the
// boot task, which no worker can be waited for by).
void settle()
{
    vorel::local_irq_disable();
    vorel::irq_work_run();
    vorel::local_irq_enable();
    while (vorel::cancel_work(&ht.run_work))
        ht.run_work.func(&ht.run_work);
}

void fill()
{
    bench_memory_boot();
    if (filled)
        return;
    filled = true;
    vorel::rhashtable_init(&ht, &params);
    for (uint32_t i = 0; i <= KEYS; i++)
        items[i].key = key_of(i);
    for (uint32_t i = 0; i < KEYS; i++) {
        vorel::rhashtable_insert_fast(&ht, &items[i].node, params);
        bench_umap_insert(items[i].key, &items[i]);
        if (i % 4096 == 0)
            settle();
    }
    settle();
}

} // namespace

BENCH(rhashtable_lookup_1m)
{
    fill();
    bench::compare(
        "rhashtable_lookup_fast, 1M keys",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                uint32_t k = items[scatter(i)].key;
                bench::keep(vorel::rhashtable_lookup_fast(&ht, &k, params));
            }
        },
        "std::unordered_map find, 1M keys",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++)
                bench::keep(bench_umap_find(items[scatter(i)].key));
        });
}

// n rounds of: the spare item goes in and a present one comes out, which becomes the next
// spare.
template <typename F> void rotate_spare(uint64_t n, uint32_t &spare, F in_out)
{
    for (uint64_t i = 0; i < n; i++) {
        uint32_t out = scatter(i);
        if (out == spare)
            continue;
        in_out(spare, out);
        spare = out;
    }
}

BENCH(rhashtable_insert_remove_1m)
{
    fill();
    // The spare item goes in and a present one comes out, which becomes the next spare.
    bench::compare(
        "rhashtable insert + remove, 1M keys",
        [](uint64_t n) {
            static uint32_t spare = KEYS;
            rotate_spare(n, spare, [](uint32_t in, uint32_t out) {
                vorel::rhashtable_insert_fast(&ht, &items[in].node, params);
                vorel::rhashtable_remove_fast(&ht, &items[out].node, params);
            });
        },
        "std::unordered_map insert + erase, 1M keys",
        [](uint64_t n) {
            static uint32_t spare = KEYS;
            rotate_spare(n, spare, [](uint32_t in, uint32_t out) {
                bench_umap_insert(items[in].key, &items[in]);
                bench_umap_erase(items[out].key);
            });
        });
}

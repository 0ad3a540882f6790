// Metadata block caches with 1024 chains (as ext4's extended-attribute cache) beside
// std::unordered_multimap: creating entries 100,000 to a cache (the cache shrinks itself on
// the way, from 16,384 and 32,768 entries), and exact and key lookups at scattered keys of a
// cache holding 100,000 entries (about 98 a chain).  The map lives in mbcache_bench_map.cpp,
// reached through one call per operation.
#include <vorel/gfp.h>
#include <vorel/mbcache.h>
#include <vorel/workqueue.h>
#undef current

#include "bench.h"

void bench_memory_boot();
bool bench_mmap_insert(int m, uint32_t key, uint64_t value);
bool bench_mmap_find_exact(int m, uint32_t key, uint64_t value);
bool bench_mmap_find_key(int m, uint32_t key);
void bench_mmap_clear(int m);

namespace {

constexpr uint32_t ENTRIES = 100000;
constexpr int BITS = 10;
constexpr int CREATE_MAP = 0, LOOKUP_MAP = 1;

uint32_t key_of(uint64_t i) { return uint32_t(i * 2654435761ull) ^ 0x5bd1e995u; }
uint32_t scatter(uint64_t i) { return uint32_t((i * 40503ull) % ENTRIES); }

void cache_ready()
{
    bench_memory_boot();
    if (!vorel::mb_entry_cache)
        vorel::mbcache_init();
}

// A cache of all ENTRIES: each is held while the rest are created, so that the synchronous
// shrinks pass over it, then let go.  The queued background shrink is taken back.
vorel::mb_cache *lookup_cache;
void fill()
{
    cache_ready();
    if (lookup_cache)
        return;
    lookup_cache = vorel::mb_cache_create(BITS);
    static vorel::mb_cache_entry *held[ENTRIES];
    for (uint32_t i = 0; i < ENTRIES; i++) {
        vorel::mb_cache_entry_create(lookup_cache, vorel::GFP_KERNEL, key_of(i), i, true);
        held[i] = vorel::mb_cache_entry_get(lookup_cache, key_of(i), i);
        bench_mmap_insert(LOOKUP_MAP, key_of(i), i);
    }
    for (vorel::mb_cache_entry *e : held)
        vorel::mb_cache_entry_put(lookup_cache, e);
    vorel::cancel_work(&lookup_cache->c_shrink_work);
}

} // namespace

BENCH(mbcache_create_100k)
{
    cache_ready();
    bench::compare(
        "mb_cache_entry_create, 100,000 per cache",
        [](uint64_t n) {
            static vorel::mb_cache *c;
            static uint32_t made = ENTRIES;
            for (uint64_t i = 0; i < n; i++) {
                if (made == ENTRIES) {
                    if (c) {
                        vorel::cancel_work(&c->c_shrink_work);
                        vorel::mb_cache_destroy(c);
                    }
                    c = vorel::mb_cache_create(BITS);
                    made = 0;
                }
                bench::keep(vorel::mb_cache_entry_create(c, vorel::GFP_KERNEL, key_of(made), made, true));
                made++;
            }
        },
        "std::unordered_multimap insert, 100,000 per map",
        [](uint64_t n) {
            static uint32_t made = ENTRIES;
            for (uint64_t i = 0; i < n; i++) {
                if (made == ENTRIES) {
                    bench_mmap_clear(CREATE_MAP);
                    made = 0;
                }
                bench::keep(bench_mmap_insert(CREATE_MAP, key_of(made), made));
                made++;
            }
        });
}

BENCH(mbcache_get_100k)
{
    fill();
    bench::compare(
        "mb_cache_entry_get + put, 100,000 entries",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                uint32_t j = scatter(i);
                vorel::mb_cache_entry *e = vorel::mb_cache_entry_get(lookup_cache, key_of(j), j);
                bench::keep(e);
                vorel::mb_cache_entry_put(lookup_cache, e);
            }
        },
        "std::unordered_multimap equal_range, 100,000 entries",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                uint32_t j = scatter(i);
                bench::keep(bench_mmap_find_exact(LOOKUP_MAP, key_of(j), j));
            }
        });
}

BENCH(mbcache_find_first_100k)
{
    fill();
    bench::compare(
        "mb_cache_entry_find_first + put, 100,000 entries",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                vorel::mb_cache_entry *e = vorel::mb_cache_entry_find_first(lookup_cache, key_of(scatter(i)));
                bench::keep(e);
                vorel::mb_cache_entry_put(lookup_cache, e);
            }
        },
        "std::unordered_multimap find, 100,000 entries",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++)
                bench::keep(bench_mmap_find_key(LOOKUP_MAP, key_of(scatter(i))));
        });
}

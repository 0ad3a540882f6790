// The IPv4 route trie's lookup over 100000 random prefixes beside a bit-at-a-time binary trie
// of the same prefixes, both answering the same random destinations: a set of 256 that stays in
// the caches, and one of 4096 that does not.
#include "bench.h"

#include <cstdlib>

bool fib_bench_setup(unsigned prefixes);
void fib_bench_trie_lookup(unsigned long long n);
void fib_bench_binary_lookup(unsigned long long n);
void fib_bench_destinations(unsigned count);

BENCH(fib_trie_lookup_100000)
{
    if (!fib_bench_setup(100000))
        abort();
    // 256 destinations: the lookups' own work, with what they touch in the caches.
    fib_bench_destinations(256);
    bench::compare("fib trie lookup, 100000 prefixes", [](uint64_t n) { fib_bench_trie_lookup(n); },
                   "binary trie lookup", [](uint64_t n) { fib_bench_binary_lookup(n); });
    // 4096 destinations: most lookups miss the caches at the route entry and the deep nodes.
    fib_bench_destinations(4096);
    bench::compare("fib trie lookup, 100000 prefixes, 4096 destinations", [](uint64_t n) { fib_bench_trie_lookup(n); },
                   "binary trie lookup, 4096 destinations", [](uint64_t n) { fib_bench_binary_lookup(n); });
}

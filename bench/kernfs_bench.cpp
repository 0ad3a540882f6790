// kernfs lookups among 10,000 sibling directories beside std::map of the same names: a sibling
// search is a descent of the parent's tree by precomputed hash, then namespace and name.
#include <map>
#include <string>

#include "bench.h"

void bench_memory_boot();
bool kernfs_bench_setup();
void kernfs_bench_lookup(unsigned long long n);
void kernfs_bench_teardown();
const char *kernfs_bench_name(unsigned i);

BENCH(kernfs_lookup_10k_siblings)
{
    bench_memory_boot();
    if (kernfs_bench_setup()) {
        std::map<std::string, void *> names;
        for (unsigned i = 0; i < 10000; i++)
            names.emplace(kernfs_bench_name(i), nullptr);
        bench::compare(
            "kernfs_find_and_get + kernfs_put, 10,000 siblings", [](uint64_t n) { kernfs_bench_lookup(n); },
            "std::map<std::string>::find, 10,000 names",
            [&](uint64_t n) {
                for (uint64_t i = 0; i < n; i++)
                    bench::keep(names.find(kernfs_bench_name(unsigned((i * 7919) % 10000))));
            });
    }
    kernfs_bench_teardown();
}

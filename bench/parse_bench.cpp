// The heapsort and the strict number parser beside the host C library's qsort and strtoull.
// The sort sorts a fresh copy of the same random array each iteration.
#include "bench.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <vorel/kstrtox.h>
#include <vorel/sort.h>

namespace {

int cmp_u32(const void *a, const void *b)
{
    // Compared, not subtracted: 0 - 3000000000 wraps to 1294967296, a positive result that would
    // place 0 after the larger value.
    unsigned x = *static_cast<const unsigned *>(a), y = *static_cast<const unsigned *>(b);
    return x < y ? -1 : x > y;
}

bench::body sort_body(void (*sorter)(void *, size_t, size_t, int (*)(const void *, const void *)), size_t n)
{
    // Shared pointers keep both arrays alive after this function returns, and copies of the
    // closure use the same ones. The fixed seed gives both sorters equal input.
    auto src = std::make_shared<std::vector<unsigned>>(n);
    std::mt19937 rng(1);
    for (auto &v : *src)
        v = rng();
    auto work = std::make_shared<std::vector<unsigned>>(n);
    return [=](uint64_t iters) {
        for (uint64_t i = 0; i < iters; i++) {
            // Restores the unsorted order, since the previous round left work sorted; the copy is
            // timed with either sorter.
            memcpy(work->data(), src->data(), n * sizeof(unsigned));
            sorter(work->data(), n, sizeof(unsigned), cmp_u32);
            bench::clobber();
        }
    };
}

void ours_sort(void *b, size_t n, size_t s, int (*c)(const void *, const void *)) { vorel::sort(b, n, s, c, nullptr); }
void libc_sort(void *b, size_t n, size_t s, int (*c)(const void *, const void *)) { ::qsort(b, n, s, c); }

// Base 0 lets the prefix pick the base: 0755 is octal, so 493. The fifth is 2^64 - 1, the largest
// value that fits.
const char *const numbers[] = {"0", "42", "4294967295", "0x7fffffffffffffff", "18446744073709551615", "0755"};

} // namespace

BENCH(sort)
{
    for (size_t n : {16, 1000, 100000})
        bench::compare("sort " + std::to_string(n) + " u32 ours", sort_body(ours_sort, n),
                       "sort " + std::to_string(n) + " u32 host qsort", sort_body(libc_sort, n));
}

BENCH(kstrtoull)
{
    bench::compare(
        "kstrtoull ours",
        [](uint64_t iters) {
            // One iteration parses all six strings, so the time is per set, not per number.
            for (uint64_t i = 0; i < iters; i++)
                for (auto *s : numbers) {
                    unsigned long long v;
                    bench::keep(vorel::kstrtoull(s, 0, &v));
                    bench::keep(v);
                }
        },
        "strtoull host",
        [](uint64_t iters) {
            for (uint64_t i = 0; i < iters; i++)
                for (auto *s : numbers)
                    bench::keep(::strtoull(s, nullptr, 0));
        });
}

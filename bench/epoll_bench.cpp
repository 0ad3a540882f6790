// epoll on the booted kernel (bench/epoll_bench_kernel.cpp): a wait that returns one ready
// level-triggered item, among 1 and among 10,000 watched descriptors; the two should be within
// noise of each other, as a wait costs per ready item, not per watched one.
#include "bench.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();
bool epoll_bench_setup();
unsigned long epoll_bench_wait(unsigned long long n, bool many);

BENCH(epoll)
{
    bench_memory_boot();
    // Each wait must return its one ready item.
    if (!epoll_bench_setup() || epoll_bench_wait(3, false) != 3 || epoll_bench_wait(3, true) != 3) {
        std::fprintf(stderr, "bench: cannot set up the epoll instances\n");
        std::exit(1);
    }
    bench::report("epoll: wait returning 1 ready item of 1 watched",
                  bench::measure([](uint64_t n) { bench::keep(epoll_bench_wait(n, false)); }));
    bench::report("epoll: wait returning 1 ready item of 10,000 watched",
                  bench::measure([](uint64_t n) { bench::keep(epoll_bench_wait(n, true)); }));
}

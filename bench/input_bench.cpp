// The input path on the booted kernel (bench/input_bench_kernel.cpp): one key event and its end
// of report from input_event through the core's filter and batch to a record queued in an
// open event-device reader's ring.
#include "bench.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();
bool input_bench_setup();
unsigned long input_bench_report(unsigned long long n);

BENCH(input)
{
    bench_memory_boot();
    if (!input_bench_setup() || input_bench_report(32) != 32) {
        std::fprintf(stderr, "bench: cannot set up the input device and its reader\n");
        std::exit(1);
    }
    bench::report("input: key event and end of report, input_event to a queued evdev record",
                  bench::measure([](uint64_t n) { bench::keep(input_bench_report(n)); }));
}

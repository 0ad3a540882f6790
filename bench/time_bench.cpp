// The scheduler clock on the hosted layer: one sched_clock read (a time-base read, the
// subtraction of the boot count and one 64x64 high multiply and shift) at the console's
// 60.75 MHz, against a bare time-base read.
#include "bench.h"

#include <libfdt.h>
#include <asm/reg.h>
#include <asm/time.h>
#include <vorel/of_fdt.h>
#include <vorel/sched_clock.h>

#include "../tests/shared/time_base.h"

BENCH(sched_clock)
{
    test_time::start_time_base(test_time::cpu_fdt(60750000, 729000000));
    bench::compare(
        "sched_clock", [](uint64_t n) { for (uint64_t i = 0; i < n; i++) bench::keep(vorel::sched_clock()); },
        "get_tb", [](uint64_t n) { for (uint64_t i = 0; i < n; i++) bench::keep(vorel::get_tb()); });
}

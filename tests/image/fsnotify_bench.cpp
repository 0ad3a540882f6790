// The notification hooks' cost on the console, in guest instructions per call: the access hook
// of an open file on a file system nobody watches and on one where another inode is watched,
// beside an empty function call in the same loop.  Not a test: make bench prints the figures.
#include "image_test.h"

#include <asm/time.h>

#include "sim/machine/machine_table.h"
#include "tests/shared/fsnotify_bench.h"

namespace vorel {

namespace {

constexpr unsigned long CALLS = 20000;

u64 fsn_bench_ticks(void (*loop)(unsigned long long))
{
    u64 t0 = get_tb();
    loop(CALLS);
    return get_tb() - t0;
}

void fsn_bench_report(const char *what, u64 ticks, u64 empty_ticks)
{
    u64 per_call100 = ticks * sim::cpu_table.instructions_per_tick * 100 / CALLS;
    u64 empty100 = empty_ticks * sim::cpu_table.instructions_per_tick * 100 / CALLS;
    printk(KERN_INFO "bench: %s: %lu.%02lu guest instructions per call (empty call %lu.%02lu)\n", what,
           static_cast<unsigned long>(per_call100 / 100), static_cast<unsigned long>(per_call100 % 100),
           static_cast<unsigned long>(empty100 / 100), static_cast<unsigned long>(empty100 % 100));
}

} // namespace

IMAGE_TEST(fsnotify_bench)
{
    IMAGE_CHECK(fsnotify_bench::setup());
    u64 empty = fsn_bench_ticks(fsnotify_bench::empty_loop);
    u64 unwatched = fsn_bench_ticks(fsnotify_bench::access_loop);
    fsn_bench_report("fsnotify_access, no watcher on the file system", unwatched, empty);
    IMAGE_CHECK(fsnotify_bench::watch_other());
    empty = fsn_bench_ticks(fsnotify_bench::empty_loop);
    u64 watched = fsn_bench_ticks(fsnotify_bench::access_loop);
    fsn_bench_report("fsnotify_access, another inode of the file system watched", watched, empty);
    // The group stays: destroying it waits for work items, which this routine runs before.
    return 0;
}

} // namespace vorel

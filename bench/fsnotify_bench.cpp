// The access hook of an open file (bench/fsnotify_bench_kernel.cpp) on a file system nobody
// watches and on one where another inode is watched, each beside an empty function call: the
// unwatched hook is a load and a test, the watched one also walks to the dispatcher's mask test.
#include "bench.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();
bool fsnotify_bench_setup();
bool fsnotify_bench_watch_other();
void fsnotify_bench_unwatch_other();
void fsnotify_bench_access(unsigned long long n);
void fsnotify_bench_empty(unsigned long long n);

BENCH(fsnotify_file)
{
    bench_memory_boot();
    if (!fsnotify_bench_setup()) {
        std::fprintf(stderr, "bench: cannot mount the fixture file system\n");
        std::exit(1);
    }
    bench::compare("fsnotify: fsnotify_access, no watcher on the file system", [](uint64_t n) { fsnotify_bench_access(n); },
                   "fsnotify: empty function call", [](uint64_t n) { fsnotify_bench_empty(n); });
    if (!fsnotify_bench_watch_other()) {
        std::fprintf(stderr, "bench: cannot watch an inode\n");
        std::exit(1);
    }
    bench::compare("fsnotify: fsnotify_access, another inode of the file system watched",
                   [](uint64_t n) { fsnotify_bench_access(n); }, "fsnotify: empty function call",
                   [](uint64_t n) { fsnotify_bench_empty(n); });
    fsnotify_bench_unwatch_other();
}

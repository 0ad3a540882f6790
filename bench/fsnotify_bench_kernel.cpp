// The kernel side of the notification-hook benchmark, apart from the host library's headers
// (whose error-number macros the kernel's headers cannot live beside).
#include "../tests/shared/fsnotify_bench.h"

void bench_blocking(void (*fn)(void *), void *arg);

bool fsnotify_bench_setup() { return vorel::fsnotify_bench::setup(); }
bool fsnotify_bench_watch_other() { return vorel::fsnotify_bench::watch_other(); }
// Destroying the group waits for its marks' release work: a blocking step, run by process 1.
void fsnotify_bench_unwatch_other()
{
    bench_blocking([](void *) { vorel::fsnotify_bench::unwatch_other(); }, nullptr);
}
void fsnotify_bench_access(unsigned long long n) { vorel::fsnotify_bench::access_loop(n); }
void fsnotify_bench_empty(unsigned long long n) { vorel::fsnotify_bench::empty_loop(n); }

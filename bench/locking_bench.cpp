// The sleeping locks on the hosted layer: uncontended mutex_lock/mutex_unlock and
// down_read/up_read pairs against std::mutex and std::shared_mutex, and a mutex that two kernel
// threads contend for, each holding it across a yield so that the other sleeps on it, in
// round trips (the lock passing from one thread to the other and back) per second.
#include "bench.h"

#include <vorel/mutex.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>

// After the kernel's headers: the host's scheduling headers define macros of the same names as
// the kernel's scheduling constants.
#include <mutex>
#include <shared_mutex>

void bench_sched_boot();
vorel::task_struct *bench_sched_thread(int (*fn)(void *), void *arg);

namespace {

using namespace vorel;

struct pingpong {
    mutex m;
    int last = -1;
    uint64_t transfers = 0; // times the lock changed hands
    uint64_t target = 0;
} pp;

int pingpong_fn(void *arg)
{
    int me = int(reinterpret_cast<uintptr_t>(arg));
    for (;;) {
        while (READ_ONCE(pp.transfers) >= READ_ONCE(pp.target)) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (pp.transfers >= pp.target)
                schedule();
            __set_current_state(TASK_RUNNING);
        }
        mutex_lock(&pp.m);
        if (pp.last != me) {
            pp.last = me;
            pp.transfers++;
        }
        yield(); // the other thread runs and sleeps on the mutex
        mutex_unlock(&pp.m);
    }
}

} // namespace

// n take-and-release pairs.
template <typename Take, typename Release> bench::body pairs(Take take, Release release)
{
    return [=](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) {
            take();
            bench::clobber();
            release();
        }
    };
}

BENCH(mutex_uncontended)
{
    bench_sched_boot();
    static mutex m;
    mutex_init(&m);
    static std::mutex sm;
    bench::compare("mutex: mutex_lock + mutex_unlock", pairs([] { mutex_lock(&m); }, [] { mutex_unlock(&m); }),
                   "std::mutex lock + unlock", pairs([] { sm.lock(); }, [] { sm.unlock(); }));
}

BENCH(rwsem_uncontended)
{
    bench_sched_boot();
    static rwsem s;
    init_rwsem(&s);
    static std::shared_mutex ss;
    bench::compare("rwsem: down_read + up_read", pairs([] { down_read(&s); }, [] { up_read(&s); }),
                   "std::shared_mutex lock_shared + unlock_shared",
                   pairs([] { ss.lock_shared(); }, [] { ss.unlock_shared(); }));
}

BENCH(mutex_contended_pingpong)
{
    bench_sched_boot();
    mutex_init(&pp.m);
    task_struct *t[2] = {bench_sched_thread(pingpong_fn, reinterpret_cast<void *>(0)),
                         bench_sched_thread(pingpong_fn, reinterpret_cast<void *>(1))};
    schedule_preempt_disabled(); // both wait for work
    double ns = bench::measure([&](uint64_t n) {
        pp.target = pp.transfers + 2 * n;
        wake_up_process(t[0]);
        wake_up_process(t[1]);
        schedule_preempt_disabled(); // back when both wait for work again
    });
    bench::report("mutex: contended ping-pong between two tasks, round trips", ns);
}

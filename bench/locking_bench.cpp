// The sleeping locks on the hosted layer: uncontended mutex_lock/mutex_unlock and
// down_read/up_read pairs against std::mutex and std::shared_mutex, and a mutex that two kernel
// threads contend for, each holding it across a yield so that the other sleeps on it, in
// round trips (the lock passing from one thread to the other and back) per second.  The
// priority-inheritance mutex: its uncontended pairs against the plain mutex's, and a boost
// carried through a chain of eight locks (each owner blocked on the next lock's owner).
#include "bench.h"

#include <vorel/mutex.h>
#include <vorel/rtmutex.h>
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

BENCH(rt_mutex_uncontended)
{
    bench_sched_boot();
    static mutex m;
    mutex_init(&m);
    static rt_mutex rm;
    rt_mutex_init(&rm);
    bench::compare("rt_mutex: rt_mutex_lock + rt_mutex_unlock", pairs([] { rt_mutex_lock(&rm); }, [] { rt_mutex_unlock(&rm); }),
                   "mutex: mutex_lock + mutex_unlock", pairs([] { mutex_lock(&m); }, [] { mutex_unlock(&m); }));
}

namespace {
int chain_sleeper(void *)
{
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule();
    }
}
} // namespace

// Eight sleeping tasks, each the proxy owner of one lock and queued on the previous one; the
// top task waits on the last lock.  Each priority change of the top task walks all eight
// owners: raised to FIFO 89 they all run at priority 10, back to normal they all return to 120.
BENCH(rt_mutex_chain_boost)
{
    bench_sched_boot();
    constexpr int N = 8;
    static rt_mutex_base locks[N];
    static rt_mutex_waiter waiters[N + 1];
    task_struct *owners[N];
    for (int i = 0; i < N; i++)
        owners[i] = bench_sched_thread(chain_sleeper, nullptr);
    task_struct *top = bench_sched_thread(chain_sleeper, nullptr);
    schedule_preempt_disabled(); // all asleep
    for (int i = 0; i < N; i++)
        rt_mutex_init_proxy_locked(&locks[i], owners[i]);
    for (int i = 1; i < N; i++) {
        rt_mutex_init_waiter(&waiters[i]);
        rt_mutex_start_proxy_lock(&locks[i - 1], &waiters[i], owners[i]);
    }
    rt_mutex_init_waiter(&waiters[N]);
    rt_mutex_start_proxy_lock(&locks[N - 1], &waiters[N], top);
    vorel::sched_param fifo = {89}, normal = {0};
    double ns = bench::measure([&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) {
            sched_setscheduler_nocheck(top, int(SCHED_FIFO), &fifo);
            sched_setscheduler_nocheck(top, int(SCHED_NORMAL), &normal);
        }
    });
    if (owners[0]->prio != 120)
        std::printf("rt_mutex chain: the first owner kept priority %d\n", owners[0]->prio);
    bench::report("rt_mutex: boost through a chain of 8 locks", ns / 2);
}

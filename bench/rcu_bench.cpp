// RCU on the hosted layer: a read-side section (rcu_read_lock + rcu_read_unlock) against a
// preemption-disabled one (preempt_disable + preempt_enable), call_rcu throughput (callbacks
// queued, with a barrier after each thousand that runs them), an SRCU read-side pair, and the
// per-CPU read-write semaphore's read pair against the read-write semaphore's.
#include "bench.h"

#include <vorel/percpu-rwsem.h>
#include <vorel/preempt.h>
#include <vorel/rcupdate.h>
#include <vorel/rwsem.h>
#include <vorel/srcu.h>

// Times synchronization primitives with no contention: one task enters and leaves an empty section
// in a loop, so the figures are the cost of the primitives themselves. Each benchmark boots the
// memory layer before touching any of them, and those with an object to initialize do so before
// the timed loop. The callback benchmark is the exception in shape, since it recycles a fixed
// array of heads and must wait for them to drain.
void bench_memory_boot();

namespace {

using namespace vorel;

// A head may not be queued again until its callback has run, so the array size and the barrier
// interval must stay equal.
rcu_head heads[1000];
// Does nothing, as the heads are static and need no freeing; the timing is left with queueing and
// dispatch.
void nop_cb(rcu_head *) {}

} // namespace

BENCH(rcu_read_side)
{
    bench_memory_boot();
    bench::compare("rcu: rcu_read_lock + rcu_read_unlock",
                   [](uint64_t n) {
                       for (uint64_t i = 0; i < n; i++) {
                           rcu_read_lock();
                           bench::clobber();
                           rcu_read_unlock();
                       }
                   },
                   "preempt_disable + preempt_enable",
                   [](uint64_t n) {
                       for (uint64_t i = 0; i < n; i++) {
                           preempt_disable();
                           bench::clobber();
                           preempt_enable();
                       }
                   });
}

BENCH(rcu_call_rcu)
{
    bench_memory_boot();
    double ns = bench::measure([](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) {
            call_rcu(&heads[i % 1000], nop_cb);
            // Indexes 0 to 999 use each head once, then the barrier at 999 waits for all of them
            // before index 1000 reuses heads[0].
            if (i % 1000 == 999)
                rcu_barrier();
        }
        // Drains a partial round, such as the last 500 callbacks of n = 1500, because the next
        // batch starts at heads[0] again. Its wait is part of the measured time.
        rcu_barrier();
    });
    bench::report("rcu: call_rcu, with a barrier per 1000 callbacks", ns);
}

namespace {
vorel::srcu_struct bench_srcu;
vorel::percpu_rw_semaphore bench_pcpu_sem;
vorel::rwsem bench_rwsem;
} // namespace

BENCH(srcu_read_side)
{
    bench_memory_boot();
    // A nonzero result means the set-up failed; the benchmark then ends without reporting a
    // figure.
    if (init_srcu_struct(&bench_srcu))
        return;
    double ns = bench::measure([](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) {
            // The returned index names the counter set this reader entered and must go to the
            // matching unlock.
            int idx = srcu_read_lock(&bench_srcu);
            bench::clobber();
            srcu_read_unlock(&bench_srcu, idx);
        }
    });
    bench::report("srcu: srcu_read_lock + srcu_read_unlock", ns);
}

BENCH(percpu_rwsem_read_side)
{
    bench_memory_boot();
    if (percpu_init_rwsem(&bench_pcpu_sem))
        return;
    init_rwsem(&bench_rwsem);
    bench::compare("percpu-rwsem: percpu_down_read + percpu_up_read",
                   [](uint64_t n) {
                       for (uint64_t i = 0; i < n; i++) {
                           percpu_down_read(&bench_pcpu_sem);
                           bench::clobber();
                           percpu_up_read(&bench_pcpu_sem);
                       }
                   },
                   "down_read + up_read",
                   [](uint64_t n) {
                       for (uint64_t i = 0; i < n; i++) {
                           down_read(&bench_rwsem);
                           bench::clobber();
                           up_read(&bench_rwsem);
                       }
                   });
}

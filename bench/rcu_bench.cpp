// RCU on the hosted layer: a read-side section (rcu_read_lock + rcu_read_unlock) against a
// preemption-disabled one (preempt_disable + preempt_enable), and call_rcu throughput: callbacks
// queued, with a barrier after each thousand that runs them.
#include "bench.h"

#include <vorel/preempt.h>
#include <vorel/rcupdate.h>

void bench_memory_boot();

namespace {

using namespace vorel;

rcu_head heads[1000];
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
            if (i % 1000 == 999)
                rcu_barrier();
        }
        rcu_barrier();
    });
    bench::report("rcu: call_rcu, with a barrier per 1000 callbacks", ns);
}

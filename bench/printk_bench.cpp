// printk into the log buffer with no console registered: records stored per second (the op/s
// column), beside the host C library formatting the same line once.
#include "bench.h"

#include <kernel/printk/internal.h>
#include <vorel/printk.h>
#include <vorel/sched.h>

#include <cstdio>

BENCH(printk_store)
{
    using namespace vorel;
    // The store path reads the preemption count of the current task.
    static task_struct task{};
    task_struct *saved = hosted_current;
    if (!hosted_current)
        hosted_current = &task;
    __printk_percpu_data_ready = true;

    char out[128];
    bench::compare(
        "printk (one record)",
        [&](uint64_t n) {
            for (uint64_t i = 0; i < n; i++)
                printk(KERN_INFO "usb 1-1: new high-speed USB device number %d using ehci\n", int(i & 127));
        },
        "host snprintf of the same line",
        [&](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                std::snprintf(out, sizeof(out), "\0016usb 1-1: new high-speed USB device number %d using ehci\n",
                              int(i & 127));
                bench::clobber();
            }
        });
    std::printf("%-44s %12llu\n", "  records in the log (next sequence number)",
                static_cast<unsigned long long>(prb_next_seq(prb)));
    hosted_current = saved;
}

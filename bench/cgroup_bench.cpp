// The control groups' share of a fork and an exit on the hosted layer: the four hooks a child
// passes through (cgroup_can_fork, cgroup_post_fork at creation; cgroup_task_dead after its last
// switch, cgroup_task_free when its record goes), run on a scratch child record as copy_process
// and the scheduler run them; and the move of one task between two groups (cgroup_attach_task
// under cgroup_mutex, the attach lock being the caller's).
#include "bench.h"

void bench_memory_boot();
void cgroup_bench_hooks_setup();
void cgroup_bench_hooks(unsigned long long n);
bool cgroup_bench_migration_setup();
void cgroup_bench_migrate(unsigned long long n);
void cgroup_bench_migration_teardown();

BENCH(cgroup_fork_exit_hooks)
{
    bench_memory_boot();
    cgroup_bench_hooks_setup();
    bench::report("cgroup: can_fork + post_fork + task_dead + task_free of one child",
                  bench::measure([](uint64_t n) { cgroup_bench_hooks(n); }));
}

BENCH(cgroup_migration)
{
    bench_memory_boot();
    if (cgroup_bench_migration_setup())
        bench::report("cgroup: one task moved between two groups (per move)",
                      bench::measure([](uint64_t n) { cgroup_bench_migrate(n); }));
    cgroup_bench_migration_teardown();
}

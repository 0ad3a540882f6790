// The sheaf flush and the per-CPU balance work as work items once the workqueues are online:
// each runs on a worker of its own workqueue, and the sheaf flush waits for its item.
#include <string>
#include <vector>

#include <tests/shared/wq_env.h>

#include "../../kernel/workqueue_internal.h"
#include "../../mm/percpu_internal.h"
#include "slab_support.h"

using namespace vorel;
using slabtest::fixture;
using slabtest::kcache;

namespace {

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The names of CPU 0's normal-pool workers whose last item came from the workqueue wq_name (and
// ran fn, when given): an idle worker's name ends with "-" and that workqueue's name.
std::vector<std::string> workers_that_ran(const char *wq_name, work_func_t fn = nullptr)
{
    std::vector<std::string> names;
    for (worker *w : list_entries(&cpu_worker_pools[0].workers, &worker::node)) {
        char name[64];
        wq_worker_comm(name, sizeof(name), w->task);
        if (ends_with(name, std::string("-") + wq_name) && (!fn || w->last_func == fn))
            names.push_back(name);
    }
    return names;
}

TEST_F(fixture, sheaf_flush_runs_as_work_on_slub_flushwq_and_is_waited_for)
{
    ASSERT_TRUE(slub_flushwq);
    EXPECT_STREQ(slub_flushwq->name, "slub_flushwq");
    EXPECT_EQ(slub_flushwq->flags & (WQ_MEM_RECLAIM | WQ_PERCPU), WQ_MEM_RECLAIM | WQ_PERCPU);
    wq_test::run([] {
        EXPECT_TRUE(slub_flushwq->rescuer) << "a memory-reclaim workqueue has its rescuer";
        kmem_cache *s = kcache(5);
        cpu_sheaf_set *pcs = s->sheaf_set;
        ASSERT_GT(s->sheaf_capacity, 0u);
        std::vector<void *> objs;
        for (int i = 0; i < 3; i++)
            objs.push_back(kmalloc(32, GFP_KERNEL));
        for (void *p : objs)
            kfree(p);
        ASSERT_GE(pcs->main->size, 3u);
        kmem_cache_shrink(s);
        // The caller is no worker: the sheaf is empty on return only because the flush waited.
        EXPECT_FALSE(current_is_workqueue_worker());
        EXPECT_EQ(pcs->main->size, 0u);
        std::vector<std::string> ran = workers_that_ran("slub_flushwq");
        ASSERT_EQ(ran.size(), 1u) << "one worker of CPU 0 ran the flush item of slub_flushwq";
        EXPECT_EQ(ran[0].rfind("kworker/0:", 0), 0u) << ran[0];
        // Nothing to flush queues nothing.
        kmem_cache_shrink(s);
        EXPECT_EQ(pcs->main->size, 0u);
    });
}

TEST_F(fixture, percpu_balance_work_runs_on_the_system_workqueue)
{
    percpu_enable_async();
    wq_test::online();
    std::vector<void *> areas;
    // Held, so that the queued item is seen: a worker takes the processor once this task allows.
    preempt_disable();
    while (void *p = __alloc_percpu_gfp(4096, 4096, GFP_ATOMIC))
        areas.push_back(p);
    // Scheduled, not run in place: the failure's flag stays until a worker runs the work.
    EXPECT_TRUE(pcpu_atomic_alloc_failed());
    EXPECT_EQ(pcpu_nr_pages(), 8u);
    EXPECT_TRUE(work_pending(&pcpu_balance_work));
    preempt_enable();
    wq_test::settle();
    EXPECT_FALSE(work_pending(&pcpu_balance_work));
    EXPECT_FALSE(pcpu_atomic_alloc_failed());
    EXPECT_EQ(pcpu_nr_pages(), 16u);
    EXPECT_EQ(workers_that_ran("events", pcpu_balance_workfn).size(), 1u) << "a worker ran it for \"events\"";
    for (void *p : areas)
        free_percpu(p);
}

} // namespace

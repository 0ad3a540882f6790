// The scheduler's observable text and membarrier on the console: the full task dump ending with the
// run-queue dump, the boot task's statistics lines, the balancing softirq's handler with no domain,
// and membarrier called from user mode through its number with sc (the routine runs with an address
// space record of its own for the registrations and prints each result).
#include "image_test.h"
#include "user_space.h"

#include "../shared/test_kthread.h"
#include "../../kernel/sched/sched.h"
#include <vorel/errno.h>
#include <vorel/interrupt.h>
#include <vorel/membarrier.h>
#include <vorel/mm_types.h>
#include <vorel/sched.h>
#include <vorel/sched_debug.h>
#include <vorel/string.h>

namespace vorel {

using namespace image;

namespace {

constexpr u32 CR0_SO = 0x10000000;
constexpr u32 NR_MEMBARRIER = 365;

struct mb_call {
    const char *name;
    u32 cmd, flags;
    s32 want;
};

constexpr mb_call mb_calls[] = {
    {"query", 0, 0, 0x3FF},
    {"rseq with flags 2", 128, 2, -EINVAL},
    {"private expedited before registering", 8, 0, -EPERM},
    {"register private expedited", 16, 0, 0},
    {"private expedited", 8, 0, 0},
    {"register sync-core", 64, 0, 0},
    {"get registrations", 512, 0, 0x50},
    {"command 3", 3, 0, -EINVAL},
    {"query with flags", 0, 1, -EINVAL},
};

mm_struct routine_mm;

// A kernel thread shows the dumps, so that a running task has a row; then it sleeps for good and
// the boot task goes on.
int dumper_fn(void *)
{
    show_state_filter(0);
    proc_sched_show_task(current, nullptr, nullptr);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule();
    }
}

} // namespace

IMAGE_TEST(sched_debug)
{
    task_struct *dumper;
    IMAGE_CHECK((dumper = test_kthread(dumper_fn, nullptr, true)));
    schedule_preempt_disabled();
    IMAGE_CHECK(READ_ONCE(dumper->state) == TASK_UNINTERRUPTIBLE);

    IMAGE_CHECK(softirq_vec[SCHED_SOFTIRQ].action == sched_balance_softirq);
    IMAGE_CHECK(!runqueue.sd);
    sched_balance_softirq();
    printk(KERN_INFO "image-test: sched_debug: next balance in %lu jiffies, idle "
                     "balance cost %llu\n",
           runqueue.next_balance - jiffies, (unsigned long long)runqueue.max_idle_balance_cost);

    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    mm_struct *saved = current->mm;
    current->mm = &routine_mm;
    int failed = 0;
    for (const mb_call &c : mb_calls) {
        auto *pat = reinterpret_cast<reg_block *>(w.data + PAT_OFF);
        auto *out = reinterpret_cast<reg_block *>(w.data + OUT_OFF);
        memset(pat, 0, sizeof(*pat));
        pat->gpr[0] = NR_MEMBARRIER;
        pat->gpr[3] = c.cmd;
        pat->gpr[4] = c.flags;
        memset(out, 0xa5, sizeof(*out));
        run_sc_probe(&w);
        bool err = out->cr & CR0_SO;
        s32 got = err ? -s32(out->gpr[3]) : s32(out->gpr[3]);
        if (got != c.want) {
            printk(KERN_ERR "image-test: sched_debug: membarrier %s gave %d\n", c.name, got);
            failed = 1;
        }
        printk(KERN_INFO "image-test: sched_debug: membarrier(%u, %u) %s: r3 0x%x, CR0.SO %s\n", c.cmd, c.flags, c.name,
               out->gpr[3], err ? "set" : "clear");
    }
    printk(KERN_INFO "image-test: sched_debug: address space state 0x%x, run "
                     "queue copy 0x%x\n",
           u32(atomic_read(&routine_mm.membarrier_state)), runqueue.membarrier_state);
    membarrier_exec_mmap(&routine_mm);
    IMAGE_CHECK(atomic_read(&routine_mm.membarrier_state) == 0 && runqueue.membarrier_state == 0);
    current->mm = saved;
    user_world_end(&w);
    return failed;
}

} // namespace vorel

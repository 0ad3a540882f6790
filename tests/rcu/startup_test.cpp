// RCU's start-up lines and the parameters it sanitises, with a boot command line that sets
// several of them; and the "rcuc/0" thread that takes over from the softirq.
#include "rcu_env.h"

#include <vorel/moduleparam.h>

using namespace vorel;
using namespace rcu_test;

namespace {

// The values are chosen to meet both outcomes: 40 and 120 lie outside what the code accepts and
// are corrected, while blimit=20 and the 5-jiffy scan delay are kept and merely announced.
constexpr const char *CMDLINE = "rcutree.rcu_fanout_leaf=40 rcutree.kthread_prio=120 rcutree.blimit=20 "
                                "rcutree.use_softirq=0 rcutree.rcu_divisor=-5 rcutree.jiffies_till_first_fqs=5";

struct rcuc_env : rcu_env {
    void SetUp() override
    {
        // The boot has to run first, with CMDLINE, so that the text kept in log was printed under
        // these parameters.
        log = test_kernel::boot(CMDLINE);
        rcu_env::SetUp();
    }
    static inline std::string log;
};

constinit long ran = 0;
void count_cb(rcu_head *) { ran++; }

} // namespace

TEST_F(rcuc_env, start_up_logs_the_banner_and_each_adjustment)
{
    const char *lines[] = {
        "rcu: Preemptible hierarchical RCU implementation.\n",
        "rcu: \tBoot-time adjustment of leaf fanout to 40.\n",
        "rcu: \tBoot-time adjustment of callback invocation limit to 20.\n",
        "rcu: \tBoot-time adjustment of first FQS scan delay to 5 jiffies.\n",
        "rcu: \tRCU_SOFTIRQ processing moved to rcuc kthreads.\n",
        "rcu: sanitize_kthread_prio: Limited prio to 99 from 120\n",
        "rcu: RCU calculated value of scheduler-enlistment delay is 100 jiffies.\n",
        "rcu: Adjusting geometry for rcu_fanout_leaf=40, nr_cpu_ids=1\n",
    };
    // Each search starts just past the previous match, so a line printed too early counts as
    // missing, while unrelated lines in between do no harm.
    size_t at = 0;
    for (const char *l : lines) {
        size_t found = log.find(l, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << log;
        at = found + strlen(l);
    }
    // The log still names 40 because it reports the requested value; the variable itself ends at
    // 16.
    EXPECT_EQ(rcu_fanout_leaf, 16) << "outside 2..32: reset";
    EXPECT_EQ(kthread_prio, 99);
    EXPECT_EQ(log.find("Boot-time adjustment of callback high-water"), std::string::npos) << "defaults are quiet";
}

TEST_F(rcuc_env, the_rcuc_thread_invokes_callbacks_when_the_softirq_is_not_used)
{
    run([] {
        task_struct *t = this_rdp()->rcu_cpu_kthread_task;
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t->comm, "rcuc/0");
        // Static, because RCU links each head into its own lists and uses it after call_rcu has
        // returned.
        static rcu_head heads[100];
        ran = 0;
        for (rcu_head &h : heads)
            call_rcu(&h, count_cb);
        // Waits until the callbacks queued above have run; without it the count could still be
        // below 100.
        rcu_barrier();
        EXPECT_EQ(ran, 100);
        EXPECT_FALSE(local_softirq_pending() & (1u << RCU_SOFTIRQ));
    });
}

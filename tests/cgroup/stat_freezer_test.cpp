// Control-group CPU statistics and the freezer on the booted kernel: the scheduler's charges
// of a task in a group land in the group and, after a flush, in every non-root ancestor; the
// root reports the system-wide counters; the user/system split never goes back.  Freezing
// stops user tasks at their next return to user space and counts them; thawing wakes them; a
// stopped task counts as frozen; a move carries the count.
#include "cgroup_env.h"

#include <vorel/cputime.h>
#include <vorel/kernel_stat.h>
#include <vorel/sched.h>

#include <random>

namespace {

using namespace vorel;
using namespace cgroup_test;

struct stat4 {
    u64 usage, user, sys, nice;
};
stat4 read_stat(cgroup *c)
{
    stat4 s{};
    cgroup_base_stat_cputime_read(c, &s.usage, &s.user, &s.sys, &s.nice);
    return s;
}

TEST_F(cgroup_env, charges_land_in_the_group_and_after_a_flush_in_every_non_root_ancestor)
{
    run([] {
        cgroup *a = mk(root_cgrp(), "a"), *b = mk(a, "b"), *c = mk(b, "c");
        EXPECT_EQ(read_stat(c).usage, 0u) << "a new group reads all zero";
        EXPECT_EQ(read_stat(c).user + read_stat(c).sys + read_stat(c).nice, 0u);
        sleeper s, n;
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(n.start());
        set_user_nice(n.t, 5);
        ASSERT_EQ(move(s.t, c), 0);
        ASSERT_EQ(move(n.t, c), 0);

        // user 1000 (nice 0), nice user 300, system 200 + softirq 40 + irq 7 = 247.
        account_user_time(s.t, 1000);
        account_user_time(n.t, 300);
        account_system_index_time(s.t, 200, CPUTIME_SYSTEM);
        account_system_index_time(s.t, 40, CPUTIME_SOFTIRQ);
        account_system_index_time(n.t, 7, CPUTIME_IRQ);
        account_system_index_time(s.t, 5, CPUTIME_STEAL); // no field takes it
        cgroup_account_cputime(s.t, 9000);

        cgroup_rstat_base_cpu *rc = c->rstat_base_cpu;
        EXPECT_EQ(rc->bstat.utime, 1300u);
        EXPECT_EQ(rc->bstat.ntime, 300u);
        EXPECT_EQ(rc->bstat.stime, 247u);
        EXPECT_EQ(rc->bstat.sum_exec_runtime, 9000u);
        EXPECT_EQ(c->bstat.utime, 0u) << "folded only by a flush";

        css_rstat_flush(&a->self);
        for (cgroup *g : {c, b, a}) {
            SCOPED_TRACE(g == c ? "c" : g == b ? "b" : "a");
            EXPECT_EQ(g->bstat.utime, 1300u);
            EXPECT_EQ(g->bstat.ntime, 300u);
            EXPECT_EQ(g->bstat.stime, 247u);
            EXPECT_EQ(g->bstat.sum_exec_runtime, 9000u);
        }
        // A second charge and flush adds only the new part.
        account_user_time(s.t, 50);
        stat4 st = read_stat(a);
        EXPECT_EQ(a->bstat.utime, 1350u);
        EXPECT_EQ(st.usage, 9000u);
        EXPECT_EQ(st.nice, 300u);
        EXPECT_EQ(st.user + st.sys, 9000u) << "the run time split in the ratio of the samples";
        EXPECT_EQ(root_cgrp()->rstat_base_cpu->bstat.utime, 0u) << "the root is never charged";

        // A root task charges no group.
        sleeper r;
        ASSERT_TRUE(r.start());
        u64 before = c->rstat_base_cpu->bstat.utime;
        account_user_time(r.t, 77);
        EXPECT_EQ(c->rstat_base_cpu->bstat.utime, before);
        EXPECT_EQ(root_cgrp()->rstat_base_cpu->bstat.utime, 0u);
        r.end();
        s.end();
        n.end();
        settle();
        EXPECT_EQ(rm(c), 0);
        EXPECT_EQ(rm(b), 0);
        EXPECT_EQ(rm(a), 0);
        settle();
        EXPECT_EQ(root_cgrp()->nr_dying_descendants, 0);
    });
}

TEST_F(cgroup_env, the_root_reports_the_system_wide_counters)
{
    run([] {
        const u64 *cs = kcpustat_cpu(0).cpustat;
        stat4 st = read_stat(root_cgrp());
        // The counters move with the tick; read them right after.
        u64 user = cs[CPUTIME_USER] + cs[CPUTIME_NICE];
        u64 sys = cs[CPUTIME_SYSTEM] + cs[CPUTIME_SOFTIRQ] + cs[CPUTIME_IRQ];
        EXPECT_LE(st.user, user);
        EXPECT_LE(st.sys, sys);
        EXPECT_EQ(st.usage, st.user + st.sys);
        kernel_cpustat saved = kcpustat_cpu(0);
        local_irq_disable();
        kcpustat_cpu(0).cpustat[CPUTIME_USER] = 1000000;
        kcpustat_cpu(0).cpustat[CPUTIME_NICE] = 20000;
        kcpustat_cpu(0).cpustat[CPUTIME_SYSTEM] = 300000;
        kcpustat_cpu(0).cpustat[CPUTIME_SOFTIRQ] = 4000;
        kcpustat_cpu(0).cpustat[CPUTIME_IRQ] = 500;
        kcpustat_cpu(0).cpustat[CPUTIME_IDLE] = 999999999;
        u64 usage, u, s, n;
        cgroup_base_stat_cputime_read(root_cgrp(), &usage, &u, &s, &n);
        kcpustat_cpu(0) = saved;
        local_irq_enable();
        EXPECT_EQ(u, 1020000u);
        EXPECT_EQ(s, 304500u);
        EXPECT_EQ(usage, 1324500u);
        EXPECT_EQ(n, 20000u);
    });
}

TEST_F(cgroup_env, user_and_system_never_decrease_while_the_ratio_changes)
{
    run([] {
        cgroup *a = mk(root_cgrp(), "a");
        sleeper s;
        ASSERT_TRUE(s.start());
        ASSERT_EQ(move(s.t, a), 0);
        std::mt19937 rng(5);
        stat4 last{};
        for (int i = 0; i < 200; i++) {
            // Phases of mostly user, then mostly system samples.
            bool user_phase = (i / 25) % 2 == 0;
            u64 tick = 1 + rng() % 100;
            if (user_phase)
                account_user_time(s.t, tick);
            else
                account_system_index_time(s.t, tick, CPUTIME_SYSTEM);
            cgroup_account_cputime(s.t, 50 + rng() % 100);
            stat4 st = read_stat(a);
            EXPECT_GE(st.user, last.user) << i;
            EXPECT_GE(st.sys, last.sys) << i;
            EXPECT_EQ(st.user + st.sys, st.usage) << i;
            last = st;
            if (HasFailure())
                break;
        }
        s.end();
        settle();
        EXPECT_EQ(rm(a), 0);
        settle();
    });
}

// ---- the freezer ----

void freeze(cgroup *c, bool f)
{
    cgroup_lock();
    cgroup_freeze(c, f);
    cgroup_unlock();
    let_run();
}

TEST_F(cgroup_env, a_frozen_group_stops_its_tasks_at_their_next_return_and_thawing_wakes_them)
{
    run([] {
        cgroup *p = mk(root_cgrp(), "p"), *g = mk(p, "g");
        user_prog u, v;
        ASSERT_TRUE(u.start());
        ASSERT_TRUE(v.start());
        ASSERT_EQ(move(u.t, g, true), 0);
        ASSERT_EQ(move(v.t, g, true), 0);
        let_run();
        int r0 = u.returns;

        freeze(g, true);
        EXPECT_TRUE(u.t->jobctl & JOB_TRAP_FREEZE);
        EXPECT_TRUE(u.t->frozen);
        EXPECT_TRUE(v.t->frozen);
        EXPECT_EQ(g->freezer.nr_frozen_tasks, 2);
        EXPECT_TRUE(test_bit(CGRP_FREEZE, &g->flags));
        EXPECT_TRUE(test_bit(CGRP_FROZEN, &g->flags));
        EXPECT_EQ(p->freezer.nr_frozen_descendants, 1);
        EXPECT_FALSE(test_bit(CGRP_FROZEN, &p->flags)) << "p itself was not asked";
        EXPECT_EQ(root_cgrp()->freezer.nr_frozen_descendants, 1);
        // A wake-up does not let it run on.
        wake_up_process(u.t);
        let_run();
        EXPECT_EQ(u.returns, r0);
        EXPECT_TRUE(u.t->frozen);

        // A new group below a frozen one starts frozen, and counts in its ancestors.
        cgroup *h = mk(g, "h");
        EXPECT_TRUE(h->freezer.e_freeze);
        EXPECT_TRUE(test_bit(CGRP_FROZEN, &h->flags));
        EXPECT_EQ(g->freezer.nr_frozen_descendants, 1);
        EXPECT_EQ(rm(h), 0);
        EXPECT_EQ(g->freezer.nr_frozen_descendants, 0);

        u64 t0 = cgroup_frozen_nsec(g);
        freeze(g, false);
        EXPECT_FALSE(u.t->frozen);
        EXPECT_FALSE(v.t->frozen);
        EXPECT_GT(u.returns, r0) << "it ran on";
        EXPECT_EQ(g->freezer.nr_frozen_tasks, 0);
        EXPECT_FALSE(test_bit(CGRP_FROZEN, &g->flags));
        EXPECT_EQ(p->freezer.nr_frozen_descendants, 0);
        EXPECT_GE(cgroup_frozen_nsec(g), t0);
        u.kill();
        v.kill();
        settle();
        EXPECT_EQ(rm(g), 0);
        EXPECT_EQ(rm(p), 0);
        settle();
    });
}

TEST_F(cgroup_env, freezing_a_parent_freezes_the_subtree_and_a_child_that_asked_stays_frozen)
{
    run([] {
        cgroup *p = mk(root_cgrp(), "p"), *c = mk(p, "c"), *e = mk(root_cgrp(), "e");
        user_prog u;
        ASSERT_TRUE(u.start());
        ASSERT_EQ(move(u.t, c, true), 0);
        // An empty group asked to freeze is frozen at once.
        freeze(e, true);
        EXPECT_TRUE(test_bit(CGRP_FROZEN, &e->flags));

        freeze(p, true);
        EXPECT_TRUE(u.t->frozen);
        EXPECT_TRUE(c->freezer.e_freeze);
        EXPECT_FALSE(c->freezer.freeze);
        EXPECT_TRUE(test_bit(CGRP_FROZEN, &c->flags));
        EXPECT_TRUE(test_bit(CGRP_FROZEN, &p->flags));
        EXPECT_EQ(p->freezer.nr_frozen_descendants, 1);
        freeze(c, true); // nothing visible changes
        EXPECT_TRUE(u.t->frozen);
        freeze(p, false);
        EXPECT_TRUE(u.t->frozen) << "c asked for itself";
        EXPECT_TRUE(test_bit(CGRP_FROZEN, &c->flags));
        EXPECT_FALSE(test_bit(CGRP_FROZEN, &p->flags));
        freeze(c, false);
        EXPECT_FALSE(u.t->frozen);

        // A kernel thread counts as a task of the group but never freezes.
        sleeper k;
        ASSERT_TRUE(k.start());
        ASSERT_EQ(move(k.t, c), 0);
        freeze(c, true);
        EXPECT_TRUE(u.t->frozen);
        EXPECT_FALSE(k.t->frozen);
        EXPECT_FALSE(test_bit(CGRP_FROZEN, &c->flags));
        freeze(c, false);
        k.end();
        freeze(e, false);
        u.kill();
        settle();
        for (cgroup *g : {c, p, e})
            EXPECT_EQ(rm(g), 0);
        settle();
    });
}

TEST_F(cgroup_env, a_stopped_task_counts_as_frozen_and_a_move_carries_the_count)
{
    run([] {
        cgroup *g = mk(root_cgrp(), "g"), *h = mk(root_cgrp(), "h");
        user_prog u, w;
        ASSERT_TRUE(u.start());
        ASSERT_TRUE(w.start());
        ASSERT_EQ(move(u.t, g, true), 0);
        ASSERT_EQ(move(w.t, g, true), 0);
        do_send_sig_info(SIGSTOP, SEND_SIG_PRIV, u.t, PIDKIND_TGID);
        let_run();
        EXPECT_TRUE(u.t->jobctl & JOB_STOPPED);
        EXPECT_TRUE(u.t->frozen) << "group stop enters the frozen accounting";
        EXPECT_EQ(g->freezer.nr_frozen_tasks, 1);
        EXPECT_FALSE(test_bit(CGRP_FROZEN, &g->flags)) << "not asked to freeze";

        freeze(g, true);
        EXPECT_TRUE(w.t->frozen);
        EXPECT_EQ(g->freezer.nr_frozen_tasks, 2);
        EXPECT_TRUE(test_bit(CGRP_FROZEN, &g->flags));

        // w leaves for a thawed group: woken there, its count moves, g stays frozen.
        int r0 = w.returns;
        ASSERT_EQ(move(w.t, h, true), 0);
        EXPECT_EQ(g->freezer.nr_frozen_tasks, 1);
        EXPECT_TRUE(test_bit(CGRP_FROZEN, &g->flags));
        let_run();
        EXPECT_FALSE(w.t->frozen);
        EXPECT_EQ(h->freezer.nr_frozen_tasks, 0);
        EXPECT_GT(w.returns, r0);

        // And back into the frozen group: it freezes there.
        ASSERT_EQ(move(w.t, g, true), 0);
        let_run();
        EXPECT_TRUE(w.t->frozen);
        EXPECT_EQ(g->freezer.nr_frozen_tasks, 2);
        EXPECT_TRUE(test_bit(CGRP_FROZEN, &g->flags));

        // A continued task of a still freezing group stays frozen.
        do_send_sig_info(SIGCONT, SEND_SIG_PRIV, u.t, PIDKIND_TGID);
        let_run();
        EXPECT_FALSE(u.t->jobctl & JOB_STOPPED);
        EXPECT_TRUE(u.t->frozen);
        freeze(g, false);
        EXPECT_FALSE(u.t->frozen);
        EXPECT_EQ(g->freezer.nr_frozen_tasks, 0);
        // Killing a frozen task: it leaves the count on its way out.
        freeze(g, true);
        EXPECT_EQ(g->freezer.nr_frozen_tasks, 2);
        u.kill();
        EXPECT_EQ(g->freezer.nr_frozen_tasks, 1);
        EXPECT_TRUE(test_bit(CGRP_FROZEN, &g->flags));
        freeze(g, false);
        w.kill();
        settle();
        EXPECT_EQ(rm(g), 0);
        EXPECT_EQ(rm(h), 0);
        settle();
        EXPECT_EQ(css_set_count, 1);
    });
}

} // namespace

// Priority-inheritance mutexes with kernel threads on the booted scheduler: boosting and its
// end, waiter order, stealing from a released lock, the depth limit, the deadlock handler, the
// proxy operations, rt_mutex_setprio's cases, deadline donors, the max_lock_depth handler, and
// a reference model of ownership and effective priorities under random sequences.
#include <algorithm>
#include <map>
#include <random>

#include <vorel/hrtimer.h>
#include <vorel/rtmutex.h>
#include <vorel/sched_syscalls.h>
#include <vorel/sysctl.h>

#include "../../kernel/locking/rtmutex_common.h"
#include "lock_env.h"

using namespace vorel;
using namespace lock_test;

namespace {

constexpr int rt_prio_of(unsigned int rt_priority) { return MAX_RT_PRIO - 1 - int(rt_priority); }

struct rtmutex_env : lock_env {
    // The waiter queue's tasks in tree order.
    static std::vector<task_struct *> waiters_of(rt_mutex *m)
    {
        std::vector<task_struct *> v;
        for (rbtree_node *n = rb_first_cached(&m->rtmutex.waiters); n; n = rb_next(n))
            v.push_back(container_of(n, rt_mutex_waiter, tree.entry)->task);
        return v;
    }
};

TEST_F(rtmutex_env, a_real_time_waiter_boosts_the_owner_until_it_gives_up_on_a_signal)
{
    DEFINE_RT_MUTEX(m);
    worker &lo = spawn();
    worker &hi = spawn(89); // priority 10
    run(lo, [&] { rt_mutex_lock(&m); });
    EXPECT_EQ(rt_mutex_owner(&m.rtmutex), lo.task);
    EXPECT_EQ(lo.task->prio, 120);

    run(hi, [&] { hi.ret = rt_mutex_lock_interruptible(&m); });
    EXPECT_TRUE(hi.busy);
    EXPECT_EQ(lo.task->prio, 10);
    EXPECT_EQ(lo.task->sched_class, &rt_sched_class);
    EXPECT_EQ(lo.task->pi_top_task, hi.task);
    EXPECT_EQ(atomic_long_read(&m.rtmutex.owner), long(uintptr_t(lo.task)) | 1);

    send_signal(hi.task, sig_usr1);
    settle();
    EXPECT_FALSE(hi.busy);
    EXPECT_EQ(hi.ret, -EINTR);
    EXPECT_EQ(lo.task->prio, 120);
    EXPECT_EQ(lo.task->sched_class, &fair_sched_class);
    EXPECT_EQ(lo.task->pi_top_task, nullptr);
    EXPECT_EQ(hi.task->pi_blocked_on, nullptr);
    EXPECT_EQ(atomic_long_read(&m.rtmutex.owner), long(uintptr_t(lo.task)));

    // A killable wait ignores an ordinary signal and ends on SIGKILL.
    run(hi, [&] { hi.ret = rt_mutex_lock_killable(&m); });
    send_signal(hi.task, sig_usr1);
    settle();
    EXPECT_TRUE(hi.busy);
    send_signal(hi.task, sig_kill);
    settle();
    EXPECT_EQ(hi.ret, -EINTR);
    run(lo, [&] { rt_mutex_unlock(&m); });
    EXPECT_FALSE(rt_mutex_is_locked(&m));
}

TEST_F(rtmutex_env, ordinary_tasks_wait_in_arrival_order_whatever_their_nice)
{
    DEFINE_RT_MUTEX(m);
    worker &owner = spawn();
    worker &a = spawn();
    worker &b = spawn();
    set_user_nice(a.task, 10);
    set_user_nice(b.task, -10);
    run(owner, [&] { rt_mutex_lock(&m); });
    std::vector<task_struct *> got;
    run(a, [&] { rt_mutex_lock(&m); got.push_back(current); rt_mutex_unlock(&m); });
    run(b, [&] { rt_mutex_lock(&m); got.push_back(current); rt_mutex_unlock(&m); });
    EXPECT_EQ(waiters_of(&m), (std::vector<task_struct *>{a.task, b.task}));
    run(owner, [&] { rt_mutex_unlock(&m); });
    EXPECT_EQ(got, (std::vector<task_struct *>{a.task, b.task}));
    EXPECT_FALSE(rt_mutex_is_locked(&m));
}

// A lock released to its top waiter (owner 1): the waiter is a record on the test's stack for
// a sleeping worker, so the lock stays in that state while the cases try it.
TEST_F(rtmutex_env, a_lock_released_to_its_top_waiter_goes_to_whoever_goes_before_it)
{
    worker &top = spawn();
    worker &fair = spawn();
    worker &rt = spawn(89);
    struct {
        const char *what;
        worker *caller;
        bool trylock;
        int taken;
    } cases[] = {
        {"trylock, equal to the top waiter", &fair, true, 0},
        {"trylock, before the top waiter", &rt, true, 1},
        {"lock, before the top waiter", &rt, false, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        DEFINE_RT_MUTEX(m);
        rt_mutex_waiter w;
        rt_mutex_init_waiter(&w);
        w.task = top.task;
        w.lock = &m.rtmutex;
        w.tree.prio = 120;
        rtmutex_internal::fixup_rt_mutex_waiters(&m.rtmutex); // nothing to fix: empty
        rb_add_cached(&w.tree.entry, &m.rtmutex.waiters, [](const rbtree_node *, const rbtree_node *) { return false; });
        atomic_long_set(&m.rtmutex.owner, long(RT_MUTEX_HAS_WAITERS));
        run(*c.caller, [&] { c.caller->ret = c.trylock ? rt_mutex_trylock(&m) : (rt_mutex_lock(&m), 1); });
        EXPECT_EQ(c.caller->ret, c.taken);
        EXPECT_EQ(rt_mutex_owner(&m.rtmutex), c.taken ? c.caller->task : nullptr);
        EXPECT_EQ(waiters_of(&m), std::vector<task_struct *>{top.task}); // the top waiter stays queued
        if (c.taken) {
            EXPECT_EQ(rtmutex_internal::task_top_pi_waiter(c.caller->task), &w);
            run(*c.caller, [&] { rt_mutex_unlock(&m); }); // released to the top waiter again
            EXPECT_EQ(atomic_long_read(&m.rtmutex.owner), long(RT_MUTEX_HAS_WAITERS));
            EXPECT_FALSE(rtmutex_internal::task_has_pi_waiters(c.caller->task));
        }
        rb_erase_cached(&w.tree.entry, &m.rtmutex.waiters);
    }
    // Owned by a task: trylock fails without looking further.
    DEFINE_RT_MUTEX(m);
    run(top, [&] { rt_mutex_lock(&m); });
    run(rt, [&] { rt.ret = rt_mutex_trylock(&m); });
    EXPECT_EQ(rt.ret, 0);
}

// A chain of owners each blocked on the lock of the next; queuing on the last walks it.
struct chain {
    std::vector<rt_mutex> locks;
    std::vector<worker *> owners;
    chain(rtmutex_env &env, int n) : locks(size_t(n))
    {
        for (auto &l : locks)
            rt_mutex_init(&l);
        for (int i = 0; i < n; i++) {
            worker &w = env.spawn();
            owners.push_back(&w);
            rt_mutex *mine = &locks[size_t(i)];
            rt_mutex *prev = i ? &locks[size_t(i - 1)] : nullptr;
            lock_env::run(w, [mine, prev] {
                rt_mutex_lock(mine);
                if (prev)
                    rt_mutex_lock(prev); // sleeps for good
            });
        }
    }
};

TEST_F(rtmutex_env, a_chain_longer_than_max_lock_depth_is_a_deadlock_reported_once_per_limit)
{
    chain c(*this, 5);
    worker &x = spawn(89);
    strcpy(x.task->comm, "walker");
    int saved = max_lock_depth;
    rt_mutex_base *last = &c.locks.back().rtmutex;
    for (int limit : {3, 3, 2}) {
        max_lock_depth = limit;
        test_log::clear();
        rt_mutex_waiter w;
        rt_mutex_init_waiter(&w);
        EXPECT_EQ(rt_mutex_start_proxy_lock(last, &w, x.task), -EDEADLK);
        EXPECT_EQ(x.task->pi_blocked_on, nullptr);
        EXPECT_TRUE(waiters_of(&c.locks.back()).empty());
        EXPECT_EQ(c.owners.back()->task->prio, 120); // the boost went with the waiter
        std::string msg = "Maximum lock depth " + std::to_string(limit) + " reached task: walker (" +
                          std::to_string(x.task->pid) + ")\n";
        static int seen_limit = 1024;
        EXPECT_EQ(test_log::text().find(msg) != std::string::npos, limit != seen_limit) << test_log::text();
        seen_limit = limit;
    }
    // Within the limit the same chain is walked to its end: every owner runs boosted.
    max_lock_depth = 1024;
    rt_mutex_waiter w;
    rt_mutex_init_waiter(&w);
    EXPECT_EQ(rt_mutex_start_proxy_lock(last, &w, x.task), 0);
    for (worker *o : c.owners)
        EXPECT_EQ(o->task->prio, 10);
    max_lock_depth = saved;
}

TEST_F(rtmutex_env, relocking_an_owned_lock_warns_and_sleeps_for_good_even_with_a_signal)
{
    DEFINE_RT_MUTEX(m);
    warn_capture wc;
    worker &w = spawn(50);
    run(w, [&] {
        rt_mutex_lock(&m);
        w.ret = 1;
        rt_mutex_lock(&m);
        w.ret = 2;
    });
    EXPECT_EQ(w.ret, 1);
    EXPECT_NE(wc.take().find("rtmutex deadlock detected\n"), std::string::npos);
    EXPECT_EQ(w.task->state, TASK_IDLE);
    EXPECT_EQ(rt_mutex_owner(&m.rtmutex), w.task);
    // A pending signal does not end the sleep: the task is not run again at all (an
    // interruptible sleep would return at once and spin for ever at real-time priority).
    unsigned long switches = w.task->voluntary_switches + w.task->involuntary_switches;
    send_signal(w.task, sig_usr1);
    settle();
    EXPECT_EQ(w.task->voluntary_switches + w.task->involuntary_switches, switches);
    EXPECT_EQ(w.task->state, TASK_IDLE);
    EXPECT_EQ(w.ret, 1);
    EXPECT_EQ(rt_mutex_owner(&m.rtmutex), w.task);
}

TEST_F(rtmutex_env, proxy_operations)
{
    // A cycle: a owns L1 and waits on L2 (owned by b); queuing b on L1 would close it.
    DEFINE_RT_MUTEX(l1);
    DEFINE_RT_MUTEX(l2);
    worker &a = spawn();
    worker &b = spawn();
    run(b, [&] { rt_mutex_lock(&l2); });
    run(a, [&] {
        rt_mutex_lock(&l1);
        rt_mutex_lock(&l2);
    });
    rt_mutex_waiter w;
    rt_mutex_init_waiter(&w);
    EXPECT_EQ(rt_mutex_start_proxy_lock(&l1.rtmutex, &w, b.task), -EDEADLK);
    EXPECT_EQ(b.task->pi_blocked_on, nullptr);
    EXPECT_EQ(waiters_of(&l1), std::vector<task_struct *>{});
    EXPECT_EQ(rt_mutex_owner(&l1.rtmutex), a.task);

    // A free lock is taken at once for the task; one owned by the caller's proxy is queued.
    rt_mutex_base pl;
    rt_mutex_init_proxy_locked(&pl, b.task);
    EXPECT_EQ(rt_mutex_owner(&pl), b.task);
    rt_mutex_base free_lock;
    rt_mutex_base_init(&free_lock);
    rt_mutex_waiter w2;
    rt_mutex_init_waiter(&w2);
    EXPECT_EQ(rt_mutex_start_proxy_lock(&free_lock, &w2, a.task), 1);
    EXPECT_EQ(rt_mutex_owner(&free_lock), a.task);

    // The queued task's wait ends with a signal or a timeout; cleanup removes its waiter.
    worker &c = spawn(89);
    for (int how : {0, 1}) {
        SCOPED_TRACE(how ? "timeout" : "signal");
        rt_mutex_waiter cw;
        rt_mutex_init_waiter(&cw);
        EXPECT_EQ(rt_mutex_start_proxy_lock(&pl, &cw, c.task), 0);
        EXPECT_EQ(b.task->prio, 10);
        // An expired sleeper: its expiry cleared the task it was to wake.
        hrtimer_sleeper to = {};
        to.task = nullptr;
        run(c, [&] {
            c.ret = rt_mutex_wait_proxy_lock(&pl, how ? &to : nullptr, &cw);
            c.ret = c.ret * 10 + (rt_mutex_cleanup_proxy_lock(&pl, &cw) ? 1 : 0);
        });
        if (!how)
            send_signal(c.task, sig_usr1);
        settle();
        EXPECT_FALSE(c.busy);
        EXPECT_EQ(c.ret, (how ? -ETIMEDOUT : -EINTR) * 10 + 1);
        EXPECT_EQ(c.task->pi_blocked_on, nullptr);
        EXPECT_TRUE(waiters_of(reinterpret_cast<rt_mutex *>(&pl)).empty());
        EXPECT_EQ(b.task->prio, 120);
        EXPECT_EQ(atomic_long_read(&pl.owner), long(uintptr_t(b.task)));
    }

    // Handed over: the proxy owner unlocks to the queued task, whose wait then succeeds.
    rt_mutex_waiter hw;
    rt_mutex_init_waiter(&hw);
    EXPECT_EQ(rt_mutex_start_proxy_lock(&pl, &hw, c.task), 0);
    run(c, [&] { c.ret = rt_mutex_wait_proxy_lock(&pl, nullptr, &hw); });
    EXPECT_TRUE(c.busy);
    run(b, [&] { rt_mutex_futex_unlock(&pl); });
    EXPECT_FALSE(c.busy);
    EXPECT_EQ(c.ret, 0);
    EXPECT_EQ(rt_mutex_owner(&pl), c.task);
    rt_mutex_proxy_unlock(&pl);
    EXPECT_EQ(atomic_long_read(&pl.owner), 0);
}

TEST_F(rtmutex_env, setprio_boosts_and_returns_to_the_normal_class)
{
    worker &p = spawn();
    worker &donor = spawn(70);
    unsigned long flags = arch_local_irq_save();
    rt_mutex_setprio(p.task, donor.task);
    EXPECT_EQ(p.task->prio, rt_prio_of(70));
    EXPECT_EQ(p.task->sched_class, &rt_sched_class);
    EXPECT_EQ(p.task->pi_top_task, donor.task);
    rt_mutex_setprio(p.task, nullptr);
    EXPECT_EQ(p.task->prio, p.task->normal_prio);
    EXPECT_EQ(p.task->sched_class, &fair_sched_class);
    EXPECT_EQ(p.task->rt.timeout, 0u);
    EXPECT_EQ(p.task->pi_top_task, nullptr);
    // A donor less important than the task lends nothing.
    rt_mutex_setprio(donor.task, p.task);
    EXPECT_EQ(donor.task->prio, rt_prio_of(70));
    EXPECT_EQ(donor.task->pi_top_task, p.task);
    rt_mutex_setprio(donor.task, nullptr);
    arch_local_irq_restore(flags);
}

// A queued fair task boosted into the real-time class and back is placed again with the lag it
// had: the change saves it when the task leaves the fair queue and places by it on the return.
TEST_F(rtmutex_env, a_fair_task_boosted_and_returned_keeps_its_lag)
{
    worker &donor = spawn(70);
    task_struct *a = sched_test::make_task([](void *) -> int { sched_test::park_for_good(); }, nullptr, 0, true);
    task_struct *b = sched_test::make_task([](void *) -> int { sched_test::park_for_good(); }, nullptr, 0, true);
    rq *rq = this_rq();
    unsigned long flags = arch_local_irq_save();
    {
        rq_flags rf;
        rq_lock(rq, &rf);
        update_rq_clock(rq);
        __dequeue_entity(&rq->cfs, &a->se);
        a->se.vruntime += 1000000; // behind: a negative lag
        a->se.deadline += 1000000;
        __enqueue_entity(&rq->cfs, &a->se);
        rq_unlock(rq, &rf);
    }
    s64 lag_before = s64(avg_vruntime(&rq->cfs) - a->se.vruntime);
    ASSERT_LT(lag_before, -400000);
    rt_mutex_setprio(a, donor.task);
    EXPECT_EQ(a->sched_class, &rt_sched_class);
    EXPECT_TRUE(task_on_rq_queued(a));
    rt_mutex_setprio(a, nullptr);
    EXPECT_EQ(a->sched_class, &fair_sched_class);
    s64 lag_after = s64(avg_vruntime(&rq->cfs) - a->se.vruntime);
    arch_local_irq_restore(flags);
    EXPECT_NEAR(double(lag_after), double(lag_before), 1000.0);
    (void)b;
}

TEST_F(rtmutex_env, the_idle_tasks_priority_never_changes)
{
    warn_capture wc;
    worker &donor = spawn(70);
    task_struct *idle = current;
    int prio = idle->prio;
    rt_mutex_waiter fake;
    rt_mutex_init_waiter(&fake);
    // Run from another task, so idle is not running, and marked as blocked: two warnings.
    run(donor, [&] {
        idle->pi_blocked_on = &fake;
        unsigned long flags = arch_local_irq_save();
        rt_mutex_setprio(idle, donor.task);
        arch_local_irq_restore(flags);
        idle->pi_blocked_on = nullptr;
    });
    EXPECT_EQ(wc.traps, 2);
    EXPECT_EQ(idle->prio, prio);
    EXPECT_EQ(idle->sched_class, &idle_sched_class);
    idle->pi_top_task = nullptr;
}

TEST_F(rtmutex_env, a_deadline_waiter_lends_its_parameters_and_takes_them_back)
{
    sched_init_smp();
    DEFINE_RT_MUTEX(m);
    worker &owner = spawn();
    worker &dl = spawn();
    sched_attr attr = {};
    attr.size = sizeof(attr);
    attr.sched_policy = SCHED_DEADLINE;
    attr.sched_runtime = 1000000;
    attr.sched_deadline = 10000000;
    attr.sched_period = 10000000;
    ASSERT_EQ(sched_setattr_nocheck(dl.task, &attr), 0);
    run(owner, [&] { rt_mutex_lock(&m); });
    run(dl, [&] { dl.ret = rt_mutex_lock_interruptible(&m); });
    EXPECT_TRUE(dl.busy);
    EXPECT_EQ(owner.task->prio, -1);
    EXPECT_EQ(owner.task->sched_class, &dl_sched_class);
    EXPECT_EQ(owner.task->dl.pi_se, &dl.task->dl);
    send_signal(dl.task, sig_usr1);
    settle();
    EXPECT_EQ(dl.ret, -EINTR);
    EXPECT_EQ(owner.task->prio, 120);
    EXPECT_EQ(owner.task->sched_class, &fair_sched_class);
    EXPECT_EQ(owner.task->dl.pi_se, &owner.task->dl);
}

TEST_F(rtmutex_env, waiter_order)
{
    struct {
        rt_waiter_node a, b;
        bool less, equal;
    } cases[] = {
        {{{}, 10, 0}, {{}, 20, 0}, true, false},
        {{{}, 20, 0}, {{}, 10, 0}, false, false},
        {{{}, 120, 5}, {{}, 120, 1}, false, true}, // equal: arrival order, deadline ignored
        {{{}, -1, 100}, {{}, -1, 200}, true, false},
        {{{}, -1, 200}, {{}, -1, 100}, false, false},
        {{{}, -1, 100}, {{}, -1, 100}, false, true},
        {{{}, -1, ~0ull}, {{}, -1, 1}, true, false}, // signed difference
    };
    for (auto &c : cases) {
        EXPECT_EQ(rt_waiter_node_less(&c.a, &c.b), c.less) << c.a.prio << " " << c.a.deadline;
        EXPECT_EQ(rt_waiter_node_equal(&c.a, &c.b), c.equal) << c.a.prio << " " << c.a.deadline;
    }
}

TEST_F(rtmutex_env, max_lock_depth_reads_and_writes_as_a_plain_integer)
{
    const ctl_table *t = &rtmutex_sysctl_table[0];
    EXPECT_STREQ(t->procname, "max_lock_depth");
    EXPECT_EQ(t->mode, 0644);
    int saved = max_lock_depth;
    char buf[32] = {};
    size_t len = sizeof(buf);
    loff_t pos = 0;
    ASSERT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
    EXPECT_EQ(std::string(buf, len), "1024\n");
    char in[] = "17\n";
    len = 3;
    pos = 0;
    ASSERT_EQ(t->proc_handler(t, 1, in, &len, &pos), 0);
    EXPECT_EQ(max_lock_depth, 17);
    char bad[] = "x";
    len = 1;
    pos = 0;
    EXPECT_EQ(t->proc_handler(t, 1, bad, &len, &pos), -EINVAL);
    EXPECT_EQ(max_lock_depth, 17);
    max_lock_depth = saved;
}

// ---- the reference model ----------------------------------------------------------------------

// Tasks of fixed real-time priorities and normal ones at nice 0; random lock (interruptible),
// unlock, signal and priority-change steps, never one that would close a cycle.  The model
// keeps owners and queues itself: a queue is ordered by waiter priority (120 for ordinary
// tasks), then by when the waiter was queued or last requeued; an unlock gives the lock to the
// top waiter; an effective priority is the minimum of the task's own and its locks' top
// waiters' effective priorities, to a fixed point.
struct model {
    static constexpr int none = -1;
    int ntasks, nlocks;
    std::vector<int> normal, eff, waiting, owner;
    std::vector<std::pair<int, long>> key; // waiter (prio, sequence) of a waiting task
    long seq = 0;
    model(int nt, int nl) : ntasks(nt), nlocks(nl), normal(size_t(nt)), eff(size_t(nt)), waiting(size_t(nt), none),
                            owner(size_t(nl), none), key(size_t(nt)) {}
    static int wprio(int p) { return p < MAX_RT_PRIO ? p : DEFAULT_PRIO; }
    int top(int l) const
    {
        int best = none;
        for (int t = 0; t < ntasks; t++)
            if (waiting[size_t(t)] == l && (best == none || key[size_t(t)] < key[size_t(best)]))
                best = t;
        return best;
    }
    void settle_prios()
    {
        for (bool changed = true; changed;) {
            changed = false;
            for (int t = 0; t < ntasks; t++) {
                int p = normal[size_t(t)];
                for (int l = 0; l < nlocks; l++)
                    if (owner[size_t(l)] == t && top(l) != none)
                        p = std::min(p, eff[size_t(top(l))]);
                if (p != eff[size_t(t)]) {
                    eff[size_t(t)] = p;
                    changed = true;
                }
                // A waiter whose priority changed is queued again behind its equals.
                if (waiting[size_t(t)] != none && key[size_t(t)].first != wprio(p)) {
                    key[size_t(t)] = {wprio(p), seq++};
                    changed = true;
                }
            }
        }
    }
    bool reaches(int l, int t) const // following owners from lock l reaches task t
    {
        for (int depth = 0; l != none && depth < 100; depth++) {
            int o = owner[size_t(l)];
            if (o == none)
                return false;
            if (o == t)
                return true;
            l = waiting[size_t(o)];
        }
        return false;
    }
};

TEST_F(rtmutex_env, ownership_and_priorities_follow_a_reference_model)
{
    constexpr int NT = 6, NL = 4;
    const unsigned int rt_prios[NT] = {0, 0, 20, 50, 80, 0};
    std::vector<worker *> w;
    std::vector<rt_mutex> locks(NL);
    for (auto &l : locks)
        rt_mutex_init(&l);
    model m(NT, NL);
    for (int t = 0; t < NT; t++) {
        w.push_back(&spawn(rt_prios[t]));
        m.normal[size_t(t)] = m.eff[size_t(t)] = w.back()->task->prio;
    }
    std::mt19937 rng(48);
    for (int step = 0; step < 400; step++) {
        int t = int(rng() % NT), l = int(rng() % NL);
        task_struct *tk = w[size_t(t)]->task;
        switch (rng() % 4) {
        case 0: // lock
            if (m.waiting[size_t(t)] != model::none || m.owner[size_t(l)] == t || m.reaches(l, t))
                continue;
            run(*w[size_t(t)], [&locks, l, wk = w[size_t(t)]] { wk->ret = rt_mutex_lock_interruptible(&locks[size_t(l)]); });
            if (m.owner[size_t(l)] == model::none) {
                m.owner[size_t(l)] = t;
            } else {
                m.waiting[size_t(t)] = l;
                m.key[size_t(t)] = {model::wprio(m.eff[size_t(t)]), m.seq++};
            }
            break;
        case 1: { // unlock one of its locks
            if (m.waiting[size_t(t)] != model::none || m.owner[size_t(l)] != t)
                continue;
            run(*w[size_t(t)], [&locks, l] { rt_mutex_unlock(&locks[size_t(l)]); });
            int next = m.top(l);
            m.owner[size_t(l)] = next;
            if (next != model::none)
                m.waiting[size_t(next)] = model::none;
            break;
        }
        case 2: // signal a waiter
            if (m.waiting[size_t(t)] == model::none)
                continue;
            send_signal(tk, sig_usr1);
            settle();
            EXPECT_EQ(w[size_t(t)]->ret, -EINTR);
            m.waiting[size_t(t)] = model::none;
            break;
        case 3: { // a new own priority: real-time 1..99, or normal
            unsigned int rp = rng() % 3 ? 1 + rng() % 99 : 0;
            vorel::sched_param sp = {int(rp)};
            ASSERT_EQ(sched_setscheduler_nocheck(tk, rp ? int(SCHED_FIFO) : int(SCHED_NORMAL), &sp), 0);
            m.normal[size_t(t)] = rp ? rt_prio_of(rp) : 120;
            break;
        }
        }
        m.settle_prios();
        for (int i = 0; i < NT; i++) {
            task_struct *p = w[size_t(i)]->task;
            ASSERT_EQ(p->prio, m.eff[size_t(i)]) << "step " << step << " task " << i;
            ASSERT_EQ(p->pi_blocked_on ? int(p->pi_blocked_on->lock - &locks[0].rtmutex) : model::none,
                      m.waiting[size_t(i)]) << "step " << step;
            ASSERT_EQ(p->sched_class, p->prio < MAX_RT_PRIO ? &rt_sched_class : &fair_sched_class);
        }
        for (int i = 0; i < NL; i++) {
            task_struct *o = rt_mutex_owner(&locks[size_t(i)].rtmutex);
            ASSERT_EQ(o, m.owner[size_t(i)] == model::none ? nullptr : w[size_t(m.owner[size_t(i)])]->task)
                << "step " << step;
            std::vector<task_struct *> want;
            std::vector<int> q;
            for (int k = 0; k < NT; k++)
                if (m.waiting[size_t(k)] == i)
                    q.push_back(k);
            std::sort(q.begin(), q.end(), [&](int a, int b) { return m.key[size_t(a)] < m.key[size_t(b)]; });
            for (int k : q)
                want.push_back(w[size_t(k)]->task);
            ASSERT_EQ(waiters_of(&locks[size_t(i)]), want) << "step " << step << " lock " << i;
            const rt_waiter_node *prev = nullptr;
            for (rbtree_node *n = rb_first_cached(&locks[size_t(i)].rtmutex.waiters); n; n = rb_next(n)) {
                const rt_waiter_node *cur = &container_of(n, rt_mutex_waiter, tree.entry)->tree;
                if (prev)
                    ASSERT_FALSE(rt_waiter_node_less(cur, prev));
                prev = cur;
            }
        }
    }
    // Every wait ends and every lock is released, so no command is left unfinished.
    for (int t = 0; t < NT; t++)
        if (m.waiting[size_t(t)] != model::none)
            send_signal(w[size_t(t)]->task, sig_usr1);
    settle();
    for (int l = 0; l < NL; l++)
        if (m.owner[size_t(l)] != model::none)
            run(*w[size_t(m.owner[size_t(l)])], [&locks, l] { rt_mutex_unlock(&locks[size_t(l)]); });
    for (int t = 0; t < NT; t++) {
        EXPECT_FALSE(w[size_t(t)]->busy);
        EXPECT_EQ(w[size_t(t)]->task->prio, m.normal[size_t(t)]);
    }
}

} // namespace

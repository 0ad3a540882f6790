// The real-time class: FIFO and round-robin kernel threads on the virtual clock with the
// scheduler tick every virtual millisecond (wake-up preemption, slices, yield, the class
// order against fair tasks), the priority array and pushable bookkeeping against a model
// under random queue traffic, the run-time limit watchdog and the round-robin slice setting.
#include "sched_env.h"

#include <tests/shared/sched_policy.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/sysctl.h>

#include <deque>
#include <random>
#include <string>

using namespace vorel;
using namespace sched_test;

namespace {

// Who ran each tick, as turns: the task's id and the ticks it ran in a row.
struct world {
    std::vector<int> ids;
    std::vector<int> lens;
    int ticks = 0;
    int limit = 0;
    int rescheds = 0; // ticks after which a reschedule was pending
    int overloaded = 0; // ticks at which the queue had pushable tasks
    std::string log;
};

struct burner {
    int id;
    world *w;
    bool sleep_first;          // wait for a wake-up before running
    int run_ticks;             // ticks to run before parking (0: until the world's limit)
    int wake_at;               // after this many of its own ticks, wake wake_target
    task_struct *wake_target;
};

// Runs one scheduler tick per turn of its loop, the jiffies counter advanced by hand; the
// tick's preemption (and that of a wake-up made here) takes effect at the preempt_enable, as
// when the timer interrupt returns.  The virtual clock stands still, so the decrementer's own
// tick never adds one: the real-time class counts ticks, not time.
int burn(void *arg)
{
    auto *b = static_cast<burner *>(arg);
    world *w = b->w;
    if (b->sleep_first)
        sleep_interruptible();
    int mine = 0;
    for (;;) {
        if (w->ticks >= w->limit || (b->run_ticks && mine >= b->run_ticks))
            park_for_good();
        jiffies = jiffies + 1;
        preempt_disable();
        tick();
        if (w->ids.empty() || w->ids.back() != b->id) {
            w->ids.push_back(b->id);
            w->lens.push_back(0);
        }
        w->lens.back()++;
        w->ticks++;
        mine++;
        if (test_tsk_thread_flag(current, tif_need_resched))
            w->rescheds++;
        if (runqueue.rt.overloaded)
            w->overloaded++;
        if (b->wake_target && mine == b->wake_at)
            wake_up_process(b->wake_target);
        preempt_enable();
    }
}

task_struct *make_rt_task(burner *b, u32 policy, int rt_priority)
{
    task_struct *p = make_task(burn, b, 0, false);
    if (policy != SCHED_NORMAL)
        test_set_policy(p, policy, rt_priority);
    return p;
}

int write_rr_timeslice(const char *text)
{
    char buf[32];
    vorel::snprintf(buf, sizeof(buf), "%s", text);
    size_t len = strlen(buf);
    loff_t pos = 0;
    return sched_rr_handler(&sched_rt_sysctls[0], 1, buf, &len, &pos);
}

std::string read_rr_timeslice()
{
    char buf[32] = {};
    size_t len = sizeof(buf) - 1;
    loff_t pos = 0;
    EXPECT_EQ(sched_rr_handler(&sched_rt_sysctls[0], 0, buf, &len, &pos), 0);
    return std::string(buf, len);
}

} // namespace

TEST_F(sched_env, a_fifo_wakee_preempts_only_a_less_urgent_fifo_task)
{
    struct wake_case {
        const char *name;
        int wakee_rt_priority; // the running task has 10
        std::vector<int> ids, lens;
    };
    const wake_case cases[] = {
        {"equal", 10, {1, 2}, {20, 10}},
        {"higher", 11, {1, 2, 1}, {5, 10, 15}},
        {"lower", 9, {1, 2}, {20, 10}},
    };
    for (const auto &c : cases) {
        world w;
        w.limit = 1000;
        burner a{1, &w, false, 20, 5, nullptr}, b{2, &w, true, 10, 0, nullptr};
        task_struct *ta = make_rt_task(&a, SCHED_FIFO, 10);
        task_struct *tb = make_rt_task(&b, SCHED_FIFO, c.wakee_rt_priority);
        a.wake_target = tb;
        wake_up_new_task(tb);
        schedule_preempt_disabled(); // b waits for its wake-up
        wake_up_new_task(ta);
        schedule_preempt_disabled();
        EXPECT_EQ(w.ids, c.ids) << c.name;
        EXPECT_EQ(w.lens, c.lens) << c.name;
    }
}

TEST_F(sched_env, equal_round_robin_tasks_alternate_by_slices_and_a_lone_one_runs_on)
{
    struct rr_case {
        const char *name;
        const char *timeslice_ms; // written to "sched_rr_timeslice_ms" first
        int tasks, limit, slice;
        bool pushable; // allowed on a second CPU: kept on the pushable list while waiting
    };
    const rr_case cases[] = {
        {"two, default slice", "100", 2, 1000, 100, false},
        {"two, 10 ms slices", "10", 2, 100, 10, false},
        {"three, 10 ms slices", "10", 3, 90, 10, false},
        {"lone", "100", 1, 350, 0, false},
        {"two pushable, 10 ms slices", "10", 2, 100, 10, true},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(write_rr_timeslice(c.timeslice_ms), 0);
        world w;
        w.limit = c.limit;
        std::vector<burner> bs;
        bs.reserve(size_t(c.tasks));
        std::vector<task_struct *> ts;
        for (int i = 0; i < c.tasks; i++) {
            bs.push_back({i + 1, &w, false, 0, 0, nullptr});
            ts.push_back(make_rt_task(&bs.back(), SCHED_RR, 50));
            if (c.pushable) {
                ts.back()->cpus_mask.bits = 0x3;
                ts.back()->nr_cpus_allowed = 2;
            }
        }
        for (task_struct *t : ts)
            wake_up_new_task(t);
        schedule_preempt_disabled();
        if (c.tasks == 1) {
            EXPECT_EQ(w.ids, std::vector<int>{1}) << c.name;
            EXPECT_EQ(w.rescheds, 0) << c.name << ": no reschedule at the end of a lone task's slice";
            EXPECT_EQ(ts[0]->rt.time_slice, 50u) << c.name << ": 350 ticks are three slices and a half";
            continue;
        }
        ASSERT_EQ(w.ids.size(), size_t(c.limit / c.slice)) << c.name;
        for (size_t i = 0; i < w.ids.size(); i++) {
            EXPECT_EQ(w.ids[i], int(i % size_t(c.tasks)) + 1) << c.name << " turn " << i;
            EXPECT_EQ(w.lens[i], c.slice) << c.name << " turn " << i;
        }
        EXPECT_EQ(w.rescheds, c.limit / c.slice) << c.name;
        EXPECT_EQ(w.overloaded, c.pushable ? c.limit : 0) << c.name << ": the waiting task is pushable";
        // Both parked: the pushable list and the overload marks are empty again.
        EXPECT_FALSE(runqueue.rt.overloaded) << c.name;
        EXPECT_EQ(runqueue.rt.highest_prio.next, MAX_RT_PRIO - 1) << c.name;
        EXPECT_EQ(atomic_read(&runqueue.rd->rto_count), 0) << c.name;
        EXPECT_EQ(runqueue.rd->rto_mask.bits, 0u) << c.name;
    }
    EXPECT_EQ(write_rr_timeslice("100"), 0);
}

TEST_F(sched_env, real_time_tasks_run_before_fair_ones_and_a_fair_wakee_waits)
{
    world w;
    w.limit = 200;
    burner f{1, &w, false, 100, 50, nullptr};     // fair: wakes r after 50 ticks
    burner r{2, &w, true, 30, 10, nullptr};       // FIFO: runs 30 ticks, waking g after 10
    burner g{3, &w, true, 0, 0, nullptr};         // fair
    task_struct *tf = make_rt_task(&f, SCHED_NORMAL, 0);
    task_struct *tr = make_rt_task(&r, SCHED_FIFO, 1);
    task_struct *tg = make_rt_task(&g, SCHED_NORMAL, 0);
    f.wake_target = tr;
    r.wake_target = tg;
    wake_up_new_task(tr);
    wake_up_new_task(tg);
    schedule_preempt_disabled(); // both wait for their wake-ups
    wake_up_new_task(tf);
    schedule_preempt_disabled();
    ASSERT_GE(w.ids.size(), 3u);
    EXPECT_EQ(w.ids[0], 1);
    EXPECT_EQ(w.lens[0], 50) << "the woken FIFO task preempts at once";
    EXPECT_EQ(w.ids[1], 2);
    EXPECT_EQ(w.lens[1], 30) << "the fair wakee does not preempt it";
    for (size_t i = 2; i < w.ids.size(); i++)
        EXPECT_NE(w.ids[i], 2);
    EXPECT_NE(std::find(w.ids.begin() + 2, w.ids.end(), 3), w.ids.end()) << "g runs after r sleeps";
}

namespace {

struct yielder {
    std::string *log;
    const char *name;
    bool yields;
};

int yield_once(void *arg)
{
    auto *y = static_cast<yielder *>(arg);
    *y->log += y->name;
    if (y->yields) {
        yield();
        *y->log += "'";
    }
    *y->log += " ";
    park_for_good();
}

} // namespace

TEST_F(sched_env, yield_moves_a_fifo_task_behind_its_equals_only)
{
    std::string log;
    yielder a{&log, "A", true}, b{&log, "B", false}, c{&log, "C", false}, d{&log, "D", false};
    struct {
        yielder *y;
        int rt_priority;
    } tasks[] = {{&a, 20}, {&b, 20}, {&c, 20}, {&d, 10}};
    std::vector<task_struct *> ts;
    for (auto &t : tasks) {
        task_struct *p = make_task(yield_once, t.y, 0, false);
        test_set_policy(p, SCHED_FIFO, t.rt_priority);
        ts.push_back(p);
    }
    for (task_struct *p : ts)
        wake_up_new_task(p);
    schedule_preempt_disabled();
    EXPECT_EQ(log, "AB C ' D ") << "A, after its yield, comes back behind B and C but before D";
}

// The priority array, the counts, the best priorities and the pushable bookkeeping against a
// model, under random enqueues (tail, head, wake-up), dequeues and save-without-move pairs,
// on task records that are never run.
TEST_F(sched_env, priority_array_and_pushable_list_follow_a_model)
{
    constexpr int N = 40;
    std::vector<task_struct> ts(N);
    std::mt19937 rng(38);
    for (int i = 0; i < N; i++) {
        task_struct *p = &ts[size_t(i)];
        INIT_LIST_HEAD(&p->rt.run_list);
        plist_node_init(&p->pushable_tasks, MAX_PRIO);
        p->sched_class = &rt_sched_class;
        p->policy = rng() % 2 ? SCHED_RR : SCHED_FIFO;
        p->prio = int(rng() % 8) * 13 % MAX_RT_PRIO; // a few priorities, 0 and 91 among them
        p->nr_cpus_allowed = rng() % 3 ? 1 : 2;
        p->cpus_mask.bits = 1;
        p->cpus_ptr = &p->cpus_mask;
    }
    rq *rq = &runqueue;
    std::deque<int> model[MAX_RT_PRIO];
    std::vector<bool> queued(N, false);
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    const unsigned base_nr = rq->nr_running;
    auto check = [&](int step) {
        int best = MAX_RT_PRIO - 1, next = MAX_RT_PRIO - 1;
        unsigned nr = 0, rr = 0;
        bool pushable = false;
        for (int prio = 0; prio < MAX_RT_PRIO; prio++) {
            ASSERT_EQ(test_bit(unsigned(prio), rq->rt.active.bitmap), !model[prio].empty()) << step << " prio " << prio;
            std::vector<int> got;
            for (auto *rt_se : list_entries(&rq->rt.active.queue[prio], &sched_rt_entity::run_list))
                got.push_back(int(container_of(rt_se, task_struct, rt) - ts.data()));
            ASSERT_EQ(got, std::vector<int>(model[prio].begin(), model[prio].end())) << step << " prio " << prio;
            for (int i : model[prio]) {
                nr++;
                rr += ts[size_t(i)].policy == SCHED_RR;
                if (ts[size_t(i)].nr_cpus_allowed > 1) {
                    pushable = true;
                    next = std::min(next, prio);
                }
            }
            if (!model[prio].empty())
                best = std::min(best, prio);
        }
        ASSERT_TRUE(test_bit(MAX_RT_PRIO, rq->rt.active.bitmap)) << "the search's end";
        ASSERT_EQ(rq->rt.rt_nr_running, nr) << step;
        ASSERT_EQ(rq->rt.rr_nr_running, rr) << step;
        ASSERT_EQ(rq->nr_running, base_nr + nr) << step;
        ASSERT_EQ(rq->rt.rt_queued, nr ? 1 : 0) << step;
        ASSERT_EQ(rq->rt.highest_prio.curr, best) << step;
        ASSERT_EQ(rq->rt.highest_prio.next, next) << step;
        ASSERT_EQ(rq->rt.overloaded, pushable) << step;
        ASSERT_EQ(cpumask_test_cpu(0, &rq->rd->rto_mask), pushable) << step;
        ASSERT_EQ(atomic_read(&rq->rd->rto_count), pushable ? 1 : 0) << step;
        ASSERT_EQ(rq->rd->cpupri.cpu_to_pri[0], convert_prio(best)) << step;
        task_struct *picked = pick_task_rt(rq, &rf);
        if (nr)
            ASSERT_EQ(picked, &ts[size_t(model[best].front())]) << step;
        else
            ASSERT_EQ(picked, nullptr) << step;
    };
    for (int step = 0; step < 4000; step++) {
        int i = int(rng() % N);
        task_struct *p = &ts[size_t(i)];
        std::deque<int> &q = model[p->prio];
        if (!queued[size_t(i)]) {
            int kind = int(rng() % 3);
            int flags = kind == 0 ? 0 : kind == 1 ? ENQUEUE_WAKEUP : ENQUEUE_HEAD;
            p->rt.timeout = 7;
            enqueue_task_rt(rq, p, flags);
            if (kind == 1)
                ASSERT_EQ(p->rt.timeout, 0u) << "a wake-up clears the watchdog count";
            if (flags & ENQUEUE_HEAD)
                q.push_front(i);
            else
                q.push_back(i);
            queued[size_t(i)] = true;
        } else if (rng() % 2) {
            dequeue_task_rt(rq, p, DEQUEUE_SLEEP);
            q.erase(std::find(q.begin(), q.end(), i));
            queued[size_t(i)] = false;
        } else {
            // Saved without a move: the entity keeps its place while out of the counts.
            dequeue_task_rt(rq, p, DEQUEUE_SAVE);
            ASSERT_EQ(p->rt.on_list, 1u);
            ASSERT_EQ(p->rt.on_rq, 0u);
            enqueue_task_rt(rq, p, ENQUEUE_RESTORE);
        }
        check(step);
        if (HasFatalFailure())
            break;
    }
    for (int i = 0; i < N; i++)
        if (queued[size_t(i)])
            dequeue_task_rt(rq, &ts[size_t(i)], DEQUEUE_SLEEP);
    EXPECT_EQ(rq->nr_running, base_nr);
    EXPECT_EQ(rq->rt.highest_prio.curr, MAX_RT_PRIO - 1);
    clear_tsk_thread_flag(rq->curr, tif_need_resched);
    rq_unlock_irqrestore(rq, &rf);
}

TEST_F(sched_env, the_run_time_limit_expires_the_cpu_timer_base_past_the_limit)
{
    constexpr u64 NONE = ~u64(0);
    struct limit_case {
        const char *name;
        u32 soft, hard;
        int expires_at; // the tick after which the base is set; 0: never
    };
    const limit_case cases[] = {
        {"2000 us", 2000, RLIM_INFINITY, 3},
        {"2001 us rounds up", 2001, RLIM_INFINITY, 4},
        {"hard below soft", 5000, 1000, 2},
        {"1 us", 1, RLIM_INFINITY, 2},
        {"unlimited", RLIM_INFINITY, 1000, 0},
    };
    rq *rq = &runqueue;
    for (const auto &c : cases) {
        task_struct *p = make_task(burn, nullptr, 0, false);
        test_set_policy(p, SCHED_FIFO, 10);
        signal_cache sig{};
        for (auto &l : sig.rlim)
            l = {RLIM_INFINITY, RLIM_INFINITY};
        sig.rlim[RLIMIT_RTTIME] = {c.soft, c.hard};
        p->signal = &sig;
        p->posix_cputimers.bases[CPUCLOCK_SCHED].nextevt = NONE;
        p->se.sum_exec_runtime = 123456;
        rq_flags rf;
        rq_lock_irqsave(rq, &rf);
        update_rq_clock(rq);
        for (int t = 1; t <= 6; t++) {
            jiffies = jiffies + 1;
            task_tick_rt(rq, p, 1);
            if (t == 2)
                task_tick_rt(rq, p, 1); // a second look in the same jiffy counts nothing
            u64 want = c.expires_at && t >= c.expires_at ? 123456 : NONE;
            EXPECT_EQ(p->posix_cputimers.bases[CPUCLOCK_SCHED].nextevt, want) << c.name << " tick " << t;
        }
        if (c.expires_at)
            EXPECT_EQ(p->rt.timeout, 6u) << c.name;
        rq_unlock_irqrestore(rq, &rf);
        p->signal = nullptr;
    }
}

TEST_F(sched_env, the_round_robin_slice_setting_stores_what_its_handler_says)
{
    struct write_case {
        const char *text;
        int err;
        const char *shown;
        int slice;
    };
    const write_case cases[] = {
        {"10", 0, "10\n", 10},
        {"0", 0, "100\n", 100},
        {"250", 0, "250\n", 250},
        {"-7", 0, "100\n", 100},
        {"1", 0, "1\n", 1},
        {"2147483647", 0, "2147483647\n", 2147483647},
        {"-2147483648", 0, "100\n", 100},
        {"x", -EINVAL, "100\n", 100},
        {"12abc", -EINVAL, "100\n", 100},
        {"4294967296", -EINVAL, "100\n", 100},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(write_rr_timeslice(c.text), c.err) << c.text;
        EXPECT_EQ(read_rr_timeslice(), c.shown) << c.text;
        EXPECT_EQ(sched_rr_timeslice, c.slice) << c.text;
    }
    // A round-robin task forked now gets the new slice, and the interval reported is it.
    ASSERT_EQ(write_rr_timeslice("10"), 0);
    task_struct *p = make_task(burn, nullptr, 0, false);
    EXPECT_EQ(p->rt.time_slice, 10u);
    test_set_policy(p, SCHED_RR, 1);
    EXPECT_EQ(get_rr_interval_rt(&runqueue, p), 10u);
    test_set_policy(p, SCHED_FIFO, 1);
    EXPECT_EQ(get_rr_interval_rt(&runqueue, p), 0u);
    ASSERT_EQ(write_rr_timeslice("100"), 0);
}

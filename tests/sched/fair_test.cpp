// The fair class: its tables and arithmetic against exact values, the pick against a
// brute-force model under random queue traffic (across the wrap of the virtual clock),
// delayed dequeue, and the shares of CPU-bound kernel threads.
#include "sched_env.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>

using namespace vorel;
using namespace sched_test;

TEST(fair_tables, weights_and_inverses)
{
    EXPECT_EQ(sched_prio_to_weight[0], 88761);
    EXPECT_EQ(sched_prio_to_weight[20], 1024);
    EXPECT_EQ(sched_prio_to_weight[39], 15);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(sched_prio_to_wmult[i], u32((u64(1) << 32) / u64(sched_prio_to_weight[i]))) << i;
    EXPECT_EQ(sched_prio_to_wmult[0], 48388u);
    EXPECT_EQ(sched_prio_to_wmult[20], 4194304u);
    EXPECT_EQ(sched_prio_to_wmult[39], 286331153u);
    for (int i = 1; i < 40; i++)
        EXPECT_LT(sched_prio_to_weight[i], sched_prio_to_weight[i - 1]);

    task_struct t{};
    t.static_prio = 130;
    t.policy = SCHED_IDLE;
    set_load_weight(&t, false);
    EXPECT_EQ(t.se.load.weight, 3u);
    EXPECT_EQ(t.se.load.inv_weight, 0x55555555u);
    t.policy = SCHED_NORMAL;
    set_load_weight(&t, false);
    EXPECT_EQ(t.se.load.weight, 110u);
}

TEST(fair_tables, calc_delta_fair_never_exceeds_exact_division)
{
    std::mt19937_64 rng(29);
    for (int w : sched_prio_to_weight) {
        for (int i = 0; i < 2000; i++) {
            sched_entity se{};
            se.load.weight = u32(w);
            u64 delta = rng() >> (rng() % 40 + 8);
            u64 got = calc_delta_fair(delta, &se);
            // Exact: delta * 1024 / w, through long division of the 74-bit product.
            u64 hi = (delta >> 32) * 1024, lo = (delta & 0xffffffff) * 1024;
            u64 q_hi = hi / u64(w), r = hi % u64(w);
            u64 exact = (q_hi << 32) + (((r << 32) + lo) / u64(w));
            ASSERT_LE(got, exact) << "weight " << w << " delta " << delta;
            ASSERT_GE(got + 1 + (exact >> 16), exact) << "close to exact: weight " << w << " delta " << delta;
        }
    }
    sched_entity nice0{};
    nice0.load.weight = 1024;
    EXPECT_EQ(calc_delta_fair(123456789, &nice0), 123456789u) << "nice 0 is the identity";
}

namespace {

// Signed 128-bit integers (two's complement in two words), exact, for models of the queue's
// 64-bit sums: the host build has no 128-bit type.
struct wide {
    u64 hi, lo;
};
wide wide_of(s64 v) { return {v < 0 ? ~u64(0) : 0, u64(v)}; }
wide wide_add(wide a, wide b)
{
    u64 lo = a.lo + b.lo;
    return {a.hi + b.hi + (lo < a.lo), lo};
}
wide wide_neg(wide a) { return wide_add({~a.hi, ~a.lo}, {0, 1}); }
bool wide_neg_p(wide a) { return s64(a.hi) < 0; }
wide wide_mul(s64 a, u32 b)
{
    u64 m = a < 0 ? 0 - u64(a) : u64(a);
    u64 lo = (m & 0xffffffff) * b, mid = (m >> 32) * b;
    u64 l = lo + (mid << 32);
    wide r = {(mid >> 32) + (l < lo), l};
    return a < 0 ? wide_neg(r) : r;
}
bool wide_le(wide a, wide b) { return s64(a.hi) < s64(b.hi) || (a.hi == b.hi && a.lo <= b.lo); }
// floor(a / d) for d > 0, by long division of the magnitude in 32-bit digits.
s64 wide_floor_div(wide a, u32 d)
{
    bool neg = wide_neg_p(a);
    wide m = neg ? wide_neg(a) : a;
    u32 digit[4] = {u32(m.hi >> 32), u32(m.hi), u32(m.lo >> 32), u32(m.lo)}, q[4];
    u64 r = 0;
    for (int i = 0; i < 4; i++) {
        u64 cur = (r << 32) | digit[i];
        q[i] = u32(cur / d);
        r = cur % d;
    }
    EXPECT_EQ(q[0] | q[1], 0u) << "the quotient fits 64 bits";
    s64 quot = s64((u64(q[2]) << 32) | q[3]);
    return neg ? -quot - (r != 0) : quot;
}

} // namespace

// The queue's average, eligibility and clamped lag against 128-bit models: random queues of up
// to five entities in the tree and a running one (queued or not), weights from the table,
// virtual times anywhere on the clock (its wrap included) at small, 32-bit-edge and large
// offsets, and lags and limits at the edges of 32 bits.
TEST(fair_arith, average_eligibility_and_lag_match_128_bit_models)
{
    std::mt19937_64 rng(97);
    auto offset = [&](int scale) -> s64 {
        s64 m = scale == 0 ? (s64(1) << 20) : scale == 1 ? (s64(1) << 32) : (s64(1) << 40);
        s64 v = s64(rng() % u64(m));
        if (scale == 1 && rng() % 2)
            v = (s64(1) << 31) - 2 + s64(rng() % 4); // around 2^31
        return rng() % 2 ? v : -v;
    };
    const u64 slices[] = {700000, 100000, 100000000, 0};
    for (int round = 0; round < 30000; round++) {
        int scale = round % 3;
        cfs_rq q;
        init_cfs_rq(&q);
        q.zero_vruntime = round % 5 ? rng() : ~u64(0) - rng() % 1000000;
        sched_entity ents[6]{};
        int n = int(rng() % 6);
        u64 max_slice = 0;
        wide s = {0, 0};
        u32 W = 0;
        for (int i = 0; i < n; i++) {
            sched_entity &e = ents[i];
            e.load.weight = u32(sched_prio_to_weight[rng() % 40]);
            e.vruntime = q.zero_vruntime + u64(offset(scale));
            e.deadline = e.vruntime + rng() % 10000000;
            e.slice = slices[rng() % 4];
            e.on_rq = 1;
            __enqueue_entity(&q, &e);
            s = wide_add(s, wide_mul(s64(e.vruntime - q.zero_vruntime), e.load.weight));
            W += e.load.weight;
            max_slice = e.slice > max_slice ? e.slice : max_slice;
        }
        q.nr_queued = u32(n);
        sched_entity &c = ents[5];
        bool curr_queued = false;
        if (rng() % 3) {
            c.load.weight = u32(sched_prio_to_weight[rng() % 40]);
            c.vruntime = q.zero_vruntime + u64(offset(scale));
            c.slice = round % 7 == 0 ? (u64(1) << 31) - 1000000 - 1 + rng() % 3 : slices[rng() % 4];
            c.on_rq = rng() % 4 ? 1 : 0;
            q.curr = &c;
            curr_queued = c.on_rq;
            q.nr_queued += c.on_rq;
        }
        wide st = s;
        u32 Wt = W;
        if (curr_queued) {
            st = wide_add(st, wide_mul(s64(c.vruntime - q.zero_vruntime), c.load.weight));
            Wt += c.load.weight;
            max_slice = c.slice > max_slice ? c.slice : max_slice;
        }

        // Eligibility of a probe: (v - zero) x total weight <= the total weighted sum.
        for (int k = 0; k < 4; k++) {
            sched_entity probe{};
            probe.vruntime = k == 0 && Wt ? q.zero_vruntime + u64(wide_floor_div(st, Wt)) + u64(s64(rng() % 3) - 1)
                                          : q.zero_vruntime + u64(offset(scale));
            bool want = wide_le(wide_mul(s64(probe.vruntime - q.zero_vruntime), Wt), st);
            ASSERT_EQ(bool(entity_eligible(&q, &probe)), want) << round;
        }

        // The average: floor(total sum / total weight) past zero; the curr's key alone when the
        // tree is empty; the reference moves there and the tree's sum with it.
        s64 delta = W ? wide_floor_div(st, Wt) : curr_queued ? s64(c.vruntime - q.zero_vruntime) : 0;
        u64 zero0 = q.zero_vruntime;
        u64 sum0 = u64(q.sum_w_vruntime);
        u64 avg = avg_vruntime(&q);
        ASSERT_EQ(avg, zero0 + u64(delta)) << round;
        ASSERT_EQ(q.zero_vruntime, avg);
        ASSERT_EQ(u64(q.sum_w_vruntime), sum0 - u64(delta) * W) << round;

        // The lag of a queued entity, clamped to the virtual (largest slice + one tick).
        if (n || curr_queued) {
            sched_entity *se = n ? &ents[rng() % u64(n)] : &c;
            s64 limit = s64(calc_delta_fair(max_slice + 1000000, se));
            const s64 lag_edges[] = {s64(0x7fffffff), -s64(0x7fffffff), -(s64(1) << 31), s64(1) << 31,
                                     limit,           -limit,           limit + 1,       -limit - 1,
                                     s64(1) << 32,    -(s64(1) << 32),  (s64(1) << 32) - 1, -(s64(1) << 32) + 1};
            for (int k = 0; k < 6; k++) {
                s64 want_lag = k < 2 ? lag_edges[rng() % 12] : offset(scale) * (k == 5 ? 4096 : 1);
                u64 avr = se->vruntime + u64(want_lag);
                s64 clamped = want_lag < -limit ? -limit : want_lag > limit ? limit : want_lag;
                ASSERT_EQ(entity_lag(&q, se, avr), clamped) << round << " lag " << want_lag << " limit " << limit;
            }
        }
    }
}

// The closed form of the queue of two (the queued running entity and the tree's only one)
// against the general eligibility test and average, from the same state: random and edge
// weights (equal, unequal, about 2^29), keys small, about +-2^31 and far, the reference point
// moved by earlier averages, the clock's wrap included.  Where the closed form holds it gives the
// general form's eligibility, average, reference point and sum, and the clamped lag of a running
// entity that is not eligible; it holds for one weight up to 2^29 with both keys within 32 bits,
// and is refused otherwise.
TEST(fair_arith, the_pair_closed_form_matches_the_general_average_and_eligibility)
{
    std::mt19937_64 rng(113);
    // Weights whose sum fits 31 bits, as the general form takes them.
    const u32 edge_weights[] = {1, 2, 15, 1024, 88761, (u32(1) << 29) - 1, u32(1) << 29, (u32(1) << 29) + 1,
                                (u32(1) << 30) - 1};
    // Far keys stay within the queue's range (a weighted key below 2^62 in magnitude).
    auto key = [&](u32 w) -> s64 {
        switch (rng() % 4) {
        case 0:
            return s64(rng() % 4000000) - 2000000;
        case 1:
            return s64(0x7fffffff) - 1 + s64(rng() % 3); // the top of 32 bits and one past
        case 2:
            return -(s64(1) << 31) + 1 - s64(rng() % 3); // the bottom of 32 bits and one past
        default: {
            s64 far = w < (u32(1) << 20) ? s64(rng() % (u64(1) << 40)) : (s64(1) << 31) + s64(rng() % (u64(1) << 31));
            return rng() % 2 ? far : -far;
        }
        }
    };
    int closed = 0, refused = 0;
    for (int round = 0; round < 40000; round++) {
        cfs_rq q;
        init_cfs_rq(&q);
        q.zero_vruntime = round % 5 ? rng() : ~u64(0) - rng() % 1000000;
        sched_entity other{}, curr{};
        u32 w = round % 4 ? u32(sched_prio_to_weight[rng() % 40]) : edge_weights[rng() % 9];
        other.load.weight = w;
        curr.load.weight = rng() % 8 ? w : u32(sched_prio_to_weight[rng() % 40]);
        other.vruntime = q.zero_vruntime + u64(key(w));
        other.deadline = other.vruntime + 700000;
        other.slice = 700000;
        other.on_rq = curr.on_rq = 1;
        __enqueue_entity(&q, &other);
        q.curr = &curr;
        q.nr_queued = 2;
        // Earlier averages move the reference point (and the sum with it).
        for (int k = int(rng() % 3); k > 0; k--) {
            curr.vruntime = other.vruntime + u64(s64(rng() % 8000000) - 4000000);
            avg_vruntime(&q);
        }
        curr.vruntime = q.zero_vruntime + u64(key(curr.load.weight));

        cfs_rq general = q;
        bool want_eligible = entity_eligible(&general, &curr);
        u64 want_avg = avg_vruntime(&general);
        bool got_eligible = false;
        u64 got_avg = 0;
        s64 got_lag = 0;
        s64 kc = s64(curr.vruntime - q.zero_vruntime), ko = s64(other.vruntime - q.zero_vruntime);
        bool holds = curr.load.weight == w && w >= 1 && w <= (u32(1) << 29) && kc == s32(kc) && ko == s32(ko);
        ASSERT_EQ(pair_vruntime_closed(&q, &got_eligible, &got_avg, &got_lag), holds)
            << round << " w " << w << " " << curr.load.weight << " keys " << kc << " " << ko;
        if (!holds) {
            refused++;
            continue;
        }
        closed++;
        ASSERT_EQ(got_eligible, want_eligible) << round << " keys " << kc << " " << ko << " w " << w;
        ASSERT_EQ(got_avg, want_avg) << round << " keys " << kc << " " << ko << " w " << w;
        ASSERT_EQ(q.zero_vruntime, general.zero_vruntime) << round;
        ASSERT_EQ(q.sum_w_vruntime, general.sum_w_vruntime) << round;
        if (!want_eligible)
            ASSERT_EQ(got_lag, entity_lag(&general, &curr, want_avg)) << round << " keys " << kc << " " << ko;
    }
    EXPECT_GT(closed, 5000);
    EXPECT_GT(refused, 5000);
}

TEST(fair_tables, user_slices_are_clamped)
{
    struct {
        u64 runtime;
        u64 slice;
        u8 custom;
    } const cases[] = {
        {0, 700000, 0}, {1, 100000, 1}, {99999, 100000, 1}, {500000, 500000, 1}, {100000001, 100000000, 1}, {~0ull, 100000000, 1},
    };
    for (auto &c : cases) {
        task_struct t{};
        __setparam_fair(&t, c.runtime, -3);
        EXPECT_EQ(t.se.slice, c.slice) << c.runtime;
        EXPECT_EQ(t.se.custom_slice, c.custom);
        EXPECT_EQ(t.static_prio, 117);
    }
}

namespace {

int sleeper(void *)
{
    for (;;)
        sleep_interruptible();
}

// Exact sum over entities of weight x (vruntime - reference), in 128 bits.
struct i128 {
    u64 lo = 0;
    s64 hi = 0;
    void add(s64 key, u32 w)
    {
        bool neg = key < 0;
        u64 mag = neg ? u64(0) - u64(key) : u64(key);
        u64 p_lo = (mag & 0xffffffff) * w;
        u64 p_mid = (mag >> 32) * w; // product = p_mid * 2^32 + p_lo
        u64 lo2 = p_lo + (p_mid << 32);
        u64 hi2 = (p_mid >> 32) + (lo2 < p_lo ? 1 : 0);
        if (neg) {
            lo2 = ~lo2 + 1;
            hi2 = ~hi2 + (lo2 == 0 ? 1 : 0);
        }
        u64 old = lo;
        lo += lo2;
        hi += s64(hi2) + (lo < old ? 1 : 0);
    }
    bool nonnegative() const { return hi >= 0; }
};

struct model {
    cfs_rq *cfs;
    std::vector<sched_entity *> members() const
    {
        std::vector<sched_entity *> v;
        for (rbtree_node *n = rb_first_cached(&cfs->tasks_timeline); n; n = rb_next(n))
            v.push_back(container_of(n, sched_entity, run_node));
        return v;
    }
    bool eligible(sched_entity *c) const
    {
        i128 s;
        auto add = [&](sched_entity *e) { s.add(s64(e->vruntime - c->vruntime), e->load.weight); };
        for (auto *e : members())
            add(e);
        if (cfs->curr && cfs->curr->on_rq)
            add(cfs->curr);
        return s.nonnegative();
    }
    sched_entity *pick(bool protect) const
    {
        auto tree = members();
        sched_entity *curr = cfs->curr;
        if (cfs->nr_queued == 1)
            return curr && curr->on_rq ? curr : (tree.empty() ? nullptr : tree[0]);
        if (protect && cfs->next && eligible(cfs->next))
            return cfs->next;
        if (curr && (!curr->on_rq || !eligible(curr)))
            curr = nullptr;
        if (protect && curr && s64(curr->vruntime - curr->vprot) < 0)
            return curr;
        sched_entity *best = nullptr;
        for (auto *e : tree) // in deadline order, equal deadlines in insertion order
            if (eligible(e) && (!best || s64(e->deadline - best->deadline) < 0))
                best = e;
        if (!best || (curr && s64(curr->deadline - best->deadline) < 0))
            best = curr;
        return best;
    }
    // Recomputes the augmented values and the sums from scratch.
    void check_tree() const
    {
        std::function<void(rbtree_node *, uint64_t &, uint64_t &, uint64_t &)> walk = [&](rbtree_node *n, uint64_t &minv,
                                                                                         uint64_t &mins, uint64_t &maxs) {
            sched_entity *e = container_of(n, sched_entity, run_node);
            minv = e->vruntime, mins = maxs = e->slice;
            for (rbtree_node *c : {n->left, n->right}) {
                if (!c)
                    continue;
                uint64_t a, b, d;
                walk(c, a, b, d);
                if (s64(a - minv) < 0)
                    minv = a;
                mins = std::min(mins, b);
                maxs = std::max(maxs, d);
            }
            ASSERT_EQ(e->min_vruntime, minv);
            ASSERT_EQ(e->min_slice, mins);
            ASSERT_EQ(e->max_slice, maxs);
        };
        if (cfs->tasks_timeline.root.node) {
            uint64_t a, b, c;
            walk(cfs->tasks_timeline.root.node, a, b, c);
        }
        s64 sum = 0;
        u64 weight = 0;
        sched_entity *prev = nullptr;
        for (auto *e : members()) {
            sum += s64(e->vruntime - cfs->zero_vruntime) * s64(e->load.weight);
            weight += e->load.weight;
            if (prev)
                ASSERT_LE(s64(prev->deadline - e->deadline), 0) << "timeline order";
            prev = e;
        }
        ASSERT_EQ(cfs->sum_w_vruntime, sum);
        ASSERT_EQ(cfs->sum_weight, weight);
    }
};

} // namespace

namespace {

// Random sleeps, wakes, charges, picks, nice changes, yields and next buddies among n tasks,
// each step followed by the model's check of the tree and of both picks.  Counts the steps at
// which exactly two entities were queued, one of them running, and the wake-ups whose
// preemption test was checked; returns whether the virtual clock crossed 2^64 in *wrapped.
void random_fair_traffic(int n, unsigned seed, int steps, int *pair_steps, bool *wrapped_out, int *wake_checks)
{
    const size_t N = size_t(n);
    rq *rq = &runqueue;
    task_struct *idle = current;
    std::vector<task_struct *> tasks;
    for (size_t i = 0; i < N; i++)
        tasks.push_back(make_task(sleeper, nullptr, 0, false));
    std::vector<bool> started(N, false);
    model m{&rq->cfs};
    std::mt19937 rng(seed);
    u64 wrap_start = rq->cfs.zero_vruntime;
    bool &wrapped = *wrapped_out;
    wrapped = false;
    task_struct *running = nullptr; // the fair task the model has set running
    *pair_steps = 0;
    *wake_checks = 0;

    auto lock = [&](rq_flags *rf) {
        rq_lock_irqsave(rq, rf);
        update_rq_clock(rq);
    };
    for (int step = 0; step < steps; step++) {
        int op = int(rng() % 8);
        task_struct *p = tasks[rng() % N];
        rq_flags rf;
        if (op == 0 && !started[size_t(p->pid - tasks[0]->pid)]) {
            started[size_t(p->pid - tasks[0]->pid)] = true;
            rq->curr = running ? running : idle;
            wake_up_new_task(p);
        } else if (op == 1 && p->on_rq && !p->se.sched_delayed && &p->se != rq->cfs.curr) {
            lock(&rf); // sleep: dequeued when eligible, else delayed
            p->state = TASK_INTERRUPTIBLE;
            bool eligible = entity_eligible(&rq->cfs, &p->se);
            bool gone = dequeue_task(rq, p, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK);
            ASSERT_EQ(gone, eligible) << "step " << step;
            if (gone)
                p->on_rq = 0;
            rq_unlock_irqrestore(rq, &rf);
        } else if (op == 2 && p->state == TASK_INTERRUPTIBLE) {
            lock(&rf); // wake
            if (p->on_rq) {
                enqueue_task(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_DELAYED);
                ASSERT_LE(p->se.vlag, 0) << "re-placed with its lag at most 0";
            } else {
                activate_task(rq, p, ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK);
            }
            p->state = TASK_RUNNING;
            // The class's wake-up preemption of the running task, after its charge: a reschedule
            // exactly when the model's pick (without the protection when the woken task's slice
            // is shorter) is the woken task.
            if (running && running != p && rq->curr == running) {
                update_curr(&rq->cfs);
                bool short_mode = running->se.slice > p->se.slice;
                sched_entity *want = m.pick(!short_mode);
                if (!test_tsk_thread_flag(running, tif_need_resched) && (!want || !want->sched_delayed)) {
                    fair_sched_class.wakeup_preempt(rq, p, WF_TTWU);
                    ASSERT_EQ(test_tsk_thread_flag(running, tif_need_resched), want == &p->se) << "step " << step;
                    ++*wake_checks;
                }
            }
            rq_unlock_irqrestore(rq, &rf);
        } else if (op == 3) {
            advance_ns(rng() % 3000000);
            lock(&rf); // charge the running entity
            update_curr(&rq->cfs);
            rq_unlock_irqrestore(rq, &rf);
        } else if (op == 4) {
            lock(&rf); // a pick: put the running entity back, set the picked one running
            if (running)
                put_prev_task_fair(rq, running, nullptr);
            running = pick_task_fair(rq, &rf);
            if (running)
                set_next_task_fair(rq, running, true);
            rq->curr = running ? running : idle;
            rq_unlock_irqrestore(rq, &rf);
        } else if (op == 5 && p->on_rq) {
            set_user_nice(p, long(rng() % 40) - 20);
        } else if (op == 6 && running) {
            lock(&rf);
            yield_task_fair(rq);
            rq_unlock_irqrestore(rq, &rf);
        } else if (op == 7 && p->on_rq && !p->se.sched_delayed) {
            lock(&rf);
            set_next_buddy(&p->se);
            rq_unlock_irqrestore(rq, &rf);
        }
        clear_tsk_thread_flag(idle, tif_need_resched);
        for (auto *t : tasks)
            clear_tsk_thread_flag(t, tif_need_resched);
        ASSERT_NO_FATAL_FAILURE(m.check_tree()) << "step " << step;
        if (rq->cfs.nr_queued == 2 && rq->cfs.curr && rq->cfs.curr->on_rq)
            ++*pair_steps;
        for (bool protect : {false, true}) {
            sched_entity *want = m.pick(protect);
            ASSERT_EQ(pick_eevdf(&rq->cfs, protect), want) << "step " << step << " protect " << protect;
        }
        if (s64(rq->cfs.zero_vruntime - wrap_start) > 0 && rq->cfs.zero_vruntime < wrap_start)
            wrapped = true;
    }
    rq_flags rf;
    lock(&rf);
    if (running)
        put_prev_task_fair(rq, running, nullptr);
    rq->curr = idle;
    rq_unlock_irqrestore(rq, &rf);
}

} // namespace

TEST_F(sched_env, eevdf_pick_matches_a_brute_force_model_under_random_traffic)
{
    int pair_steps, wake_checks;
    bool wrapped;
    ASSERT_NO_FATAL_FAILURE(random_fair_traffic(10, 5104, 6000, &pair_steps, &wrapped, &wake_checks));
    EXPECT_TRUE(wrapped) << "the virtual clock crossed 2^64";
    EXPECT_GT(wake_checks, 100);
}

// Two tasks: most steps leave the running entity and one other queued, the pick's case of a
// tree with a single entity beside the running one.
TEST_F(sched_env, eevdf_pick_between_two_entities_matches_the_model)
{
    int pair_steps, wake_checks;
    bool wrapped;
    ASSERT_NO_FATAL_FAILURE(random_fair_traffic(2, 7717, 6000, &pair_steps, &wrapped, &wake_checks));
    EXPECT_GT(pair_steps, 1000);
    EXPECT_GT(wake_checks, 100);
}

namespace {

// The bytes of an object, to put it back or compare it as a whole.
struct bytes_of {
    void *at;
    std::vector<unsigned char> b;
    template <typename T> explicit bytes_of(T *p) : at(p), b(sizeof(T)) { std::memcpy(b.data(), static_cast<void *>(p), sizeof(T)); }
    void restore() const { std::memcpy(at, b.data(), b.size()); }
};

// The run queue and both tasks after one path (1) and after the other (2), compared byte for byte
// but for the tree links and subtree values of the entity set running (got), which has left the
// tree: there they mean nothing.
void expect_same_but_running(task_struct *got, bytes_of &rq1, bytes_of &a1, bytes_of &b1, const bytes_of &rq2,
                             bytes_of &a2, bytes_of &b2, int step, const char *what)
{
    auto *base = reinterpret_cast<unsigned char *>(got);
    auto *node = reinterpret_cast<unsigned char *>(&got->se.run_node);
    auto *aug = reinterpret_cast<unsigned char *>(&got->se.min_vruntime);
    for (auto *v : {&a1, &b1, &a2, &b2}) {
        if (v->at != got)
            continue;
        std::memset(v->b.data() + (node - base), 0, sizeof(got->se.run_node));
        std::memset(v->b.data() + (aug - base), 0, 3 * sizeof(u64)); // min_vruntime, min_slice, max_slice
    }
    ASSERT_TRUE(rq1.b == rq2.b) << "the run queue, step " << step << what;
    ASSERT_TRUE(a1.b == a2.b) << "the first task, step " << step;
    ASSERT_TRUE(b1.b == b2.b) << "the second task, step " << step;
}

// Two new fair tasks queued, the one the class picks set running.
task_struct *start_two(rq *rq, task_struct *a, task_struct *b)
{
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    update_rq_clock(rq);
    for (task_struct *t : {a, b}) {
        t->state = TASK_RUNNING;
        activate_task(rq, t, ENQUEUE_NOCLOCK | ENQUEUE_INITIAL);
    }
    task_struct *running = pick_task_fair(rq, &rf);
    set_next_task_fair(rq, running, true);
    rq->curr = running;
    rq_unlock_irqrestore(rq, &rf);
    return running;
}

// A sleeping task woken as the wake-up does it: requeued if its dequeue was delayed, else
// activated (the run queue locked, its clock updated).
void wake_if_asleep(rq *rq, task_struct *t)
{
    if (t->state == TASK_RUNNING)
        return;
    if (t->on_rq)
        enqueue_task(rq, t, ENQUEUE_NOCLOCK | ENQUEUE_DELAYED);
    else
        activate_task(rq, t, ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK);
    t->state = TASK_RUNNING;
}

// The task picked made current, neither task asked to reschedule, the run queue unlocked.
void switched_to(rq *rq, task_struct *running, task_struct *a, task_struct *b, rq_flags *rf)
{
    rq->curr = running;
    clear_tsk_thread_flag(a, tif_need_resched);
    clear_tsk_thread_flag(b, tif_need_resched);
    rq_unlock_irqrestore(rq, rf);
}

// The running task put back and the idle task made current again.
void stop_running(rq *rq, task_struct *running, task_struct *idle)
{
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    put_prev_task_fair(rq, running, nullptr);
    rq->curr = idle;
    rq_unlock_irqrestore(rq, &rf);
}

} // namespace

// pick_next_task_fair hands the processor over between two queued entities, with the tree
// holding only the one picked, by a shortcut; from the same state, the pick followed by the
// class's own put and set steps must leave the run queue and both tasks byte for byte the same
// (but for the tree links and subtree values of the entity set running, which has left the
// tree), under random run times, sleeps (delayed or not) and wake-ups.
TEST_F(sched_env, the_fair_pick_hands_over_between_two_entities_as_the_put_and_set_steps_do)
{
    rq *rq = &runqueue;
    task_struct *idle = current;
    task_struct *a = make_task(sleeper, nullptr, 0, false);
    task_struct *b = make_task(sleeper, nullptr, 0, false);
    rq_flags rf;
    task_struct *running = start_two(rq, a, b);

    model m{&rq->cfs};
    std::mt19937 rng(5109);
    int swaps = 0, delayed = 0;
    for (int step = 0; step < 600; step++) {
        task_struct *other = running == a ? b : a;
        advance_ns(rng() % 1500000);
        rq_lock_irqsave(rq, &rf);
        update_rq_clock(rq);
        // The other one wakes if it sleeps; the running one sometimes goes to sleep.
        wake_if_asleep(rq, other);
        update_curr(&rq->cfs);
        if (rng() % 3 == 0) {
            running->state = TASK_INTERRUPTIBLE;
            if (dequeue_task(rq, running, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK))
                running->on_rq = 0;
            else
                delayed++;
        }
        bytes_of rq0(rq), a0(a), b0(b);
        // The pick, then the put and set steps through the class table.
        task_struct *want = pick_task_fair(rq, &rf);
        ASSERT_NE(want, nullptr);
        put_prev_set_next_task(rq, running, want);
        bytes_of rq1(rq), a1(a), b1(b);
        rq0.restore(), a0.restore(), b0.restore();
        task_struct *got = pick_next_task_fair(rq, running, &rf);
        ASSERT_EQ(got, want) << "step " << step;
        bool swapped = got != running && running->se.on_rq;
        swaps += swapped;
        // The entity set running has left the tree: its links and subtree values mean nothing.
        bytes_of rq2(rq), a2(a), b2(b);
        ASSERT_NO_FATAL_FAILURE(
            expect_same_but_running(got, rq1, a1, b1, rq2, a2, b2, step, swapped ? " (swapped)" : ""));
        ASSERT_NO_FATAL_FAILURE(m.check_tree()) << "step " << step;
        running = got;
        switched_to(rq, running, a, b, &rf);
    }
    EXPECT_GT(swaps, 100);
    EXPECT_GT(delayed, 20);
    stop_running(rq, running, idle);
}

// The schedule loop blocks a fair task and picks its successor in one step, which skips the
// charges and load-average updates its own dequeue has just made; from the same state, the
// blocking dequeue, its counts and the generic pick with the class's put and set steps must
// leave the run queue and both tasks byte for byte the same (but for the tree links and subtree
// values of the entity set running), whether the sleeper was delayed or left the queue, with the
// clock moved on between the wake-up and the sleep or not.
TEST_F(sched_env, the_blocking_pick_leaves_the_queue_as_the_dequeue_and_pick_steps_do)
{
    rq *rq = &runqueue;
    task_struct *idle = current;
    task_struct *a = make_task(sleeper, nullptr, 0, false);
    task_struct *b = make_task(sleeper, nullptr, 0, false);
    rq_flags rf;
    task_struct *running = start_two(rq, a, b);

    model m{&rq->cfs};
    std::mt19937 rng(5101);
    int delayed = 0, dequeued = 0, swaps = 0;
    for (int step = 0; step < 600; step++) {
        task_struct *other = running == a ? b : a;
        advance_ns(rng() % 1500000);
        rq_lock_irqsave(rq, &rf);
        update_rq_clock(rq);
        wake_if_asleep(rq, other);
        update_curr(&rq->cfs);
        if (rng() % 2) { // the sleep comes later, under a clock of its own
            rq_unlock_irqrestore(rq, &rf);
            advance_ns(rng() % 200000);
            rq_lock_irqsave(rq, &rf);
            update_rq_clock(rq);
        }
        // Half the steps the running task sleeps (its successor picked in one step), the others
        // it keeps the processor and only the charge happens.
        if (rng() % 2) {
            update_curr(&rq->cfs);
            clear_tsk_thread_flag(a, tif_need_resched);
            clear_tsk_thread_flag(b, tif_need_resched);
            rq_unlock_irqrestore(rq, &rf);
            continue;
        }
        running->state = TASK_INTERRUPTIBLE;
        bytes_of rq0(rq), a0(a), b0(b);
        // The steps one by one: the blocking dequeue and its counts, then the pick with the put
        // and set steps through the class table.
        int flags = block_task_flags(running, TASK_INTERRUPTIBLE);
        bool gone = dequeue_task(rq, running, flags);
        if (gone)
            block_task_dequeued(rq, running);
        rq->dl_server = nullptr;
        ASSERT_EQ(rq->nr_running, rq->cfs.h_nr_queued);
        task_struct *want = pick_task_fair(rq, &rf);
        ASSERT_NE(want, nullptr);
        put_prev_set_next_task(rq, running, want);
        bytes_of rq1(rq), a1(a), b1(b);
        rq0.restore(), a0.restore(), b0.restore();
        task_struct *got = block_and_pick_next_fair(rq, running, block_task_flags(running, TASK_INTERRUPTIBLE), &rf);
        ASSERT_EQ(got, want) << "step " << step;
        (gone ? dequeued : delayed)++;
        swaps += got != running && running->se.on_rq;
        bytes_of rq2(rq), a2(a), b2(b);
        ASSERT_NO_FATAL_FAILURE(
            expect_same_but_running(got, rq1, a1, b1, rq2, a2, b2, step, gone ? " (dequeued)" : " (delayed)"));
        ASSERT_NO_FATAL_FAILURE(m.check_tree()) << "step " << step;
        running = got;
        switched_to(rq, running, a, b, &rf);
    }
    EXPECT_GT(delayed, 30);
    EXPECT_GT(dequeued, 30);
    EXPECT_GT(swaps, 30);
    stop_running(rq, running, idle);
}

namespace {

// What a wake-up of a fair task changes, as bytes: the fair queue, the fair server, the run
// queue's count, clocks and clock flags, and both tasks' entities, flags and states.
std::vector<unsigned char> wake_state(rq *rq, task_struct *a, task_struct *b)
{
    std::vector<unsigned char> v;
    auto add = [&](const void *p, size_t n) {
        auto *c = static_cast<const unsigned char *>(p);
        v.insert(v.end(), c, c + n);
    };
    add(&rq->cfs, sizeof(rq->cfs));
    add(&rq->fair_server, sizeof(rq->fair_server));
    add(&rq->nr_running, sizeof(rq->nr_running));
    add(&rq->clock, sizeof(rq->clock));
    add(&rq->clock_task, sizeof(rq->clock_task));
    add(&rq->clock_pelt, sizeof(rq->clock_pelt));
    add(&rq->clock_update_flags, sizeof(rq->clock_update_flags));
    for (task_struct *t : {a, b}) {
        add(&t->se, sizeof(t->se));
        unsigned long flags = *tsk_flags_word(t);
        add(&flags, sizeof(flags));
        add(&t->state, sizeof(t->state));
        add(&t->on_rq, sizeof(t->on_rq));
    }
    return v;
}

// Two tasks take turns, the running one sleeping (delayed when not eligible) in half the steps
// and keeping the processor in the others, sometimes as the next buddy.  Each wake-up of the
// delayed sleeper beside the running task, which the wake-up makes by its own steps, is compared
// with the requeue and the preemption test as it takes them for a class without those steps,
// from the same state.  Returns the wake-ups compared and those that asked for a reschedule.
void wake_beside_the_running_task(int nice_a, int nice_b, unsigned seed, int *compared, int *preempted)
{
    rq *rq = &runqueue;
    task_struct *idle = current;
    task_struct *a = make_task(sleeper, nullptr, nice_a, false);
    task_struct *b = make_task(sleeper, nullptr, nice_b, false);
    rq_flags rf;
    task_struct *running = start_two(rq, a, b);
    rq->preempt_class = &fair_sched_class;
    model m{&rq->cfs};
    std::mt19937 rng(seed);
    *compared = *preempted = 0;
    for (int step = 0; step < 800; step++) {
        task_struct *other = running == a ? b : a;
        advance_ns(rng() % 1500000);
        if (other->state != TASK_RUNNING && other->on_rq && other->se.sched_delayed) {
            // Interrupts stay off across both paths, so that a tick taken when the first ends
            // (which the restore of the queue and the tasks does not undo) cannot tell them apart.
            local_irq_disable();
            bytes_of rq0(rq), a0(a), b0(b);
            rq_lock_irqsave(rq, &rf);
            update_rq_clock(rq);
            enqueue_task(rq, other, ENQUEUE_NOCLOCK | ENQUEUE_DELAYED);
            if (!task_on_cpu(other))
                wakeup_preempt(rq, other, WF_TTWU);
            other->state = TASK_RUNNING;
            rq_unlock_irqrestore(rq, &rf);
            std::vector<unsigned char> want = wake_state(rq, a, b);
            rq0.restore(), a0.restore(), b0.restore();
            bool woken = wake_up_process(other);
            bool same = wake_state(rq, a, b) == want;
            local_irq_enable();
            ASSERT_TRUE(woken) << "step " << step;
            ASSERT_TRUE(same) << "step " << step;
            ASSERT_NO_FATAL_FAILURE(m.check_tree()) << "step " << step;
            ++*compared;
            *preempted += test_tsk_thread_flag(running, tif_need_resched);
        } else {
            rq_lock_irqsave(rq, &rf);
            update_rq_clock(rq);
            wake_if_asleep(rq, other);
            rq_unlock_irqrestore(rq, &rf);
        }
        rq_lock_irqsave(rq, &rf);
        update_rq_clock(rq);
        clear_tsk_thread_flag(a, tif_need_resched);
        clear_tsk_thread_flag(b, tif_need_resched);
        if (rng() % 4 == 0)
            set_next_buddy(&running->se);
        if (rng() % 2) {
            update_curr(&rq->cfs);
            clear_tsk_thread_flag(running, tif_need_resched);
            rq_unlock_irqrestore(rq, &rf);
            continue;
        }
        running->state = TASK_INTERRUPTIBLE;
        running = block_and_pick_next_fair(rq, running, block_task_flags(running, TASK_INTERRUPTIBLE), &rf);
        ASSERT_TRUE(running == a || running == b) << "step " << step;
        rq->preempt_class = running->sched_class;
        switched_to(rq, running, a, b, &rf);
    }
    stop_running(rq, running, idle);
}

} // namespace

// The wake-up of a delayed task that sleeps beside the running one finds the pair first and
// takes the requeue and the preemption test on it; the queue, the server and both tasks must end
// as the steps without it leave them.
TEST_F(sched_env, a_wake_up_beside_the_running_task_leaves_the_queue_as_the_requeue_and_preemption_steps_do)
{
    int compared, preempted;
    ASSERT_NO_FATAL_FAILURE(wake_beside_the_running_task(0, 0, 5117, &compared, &preempted));
    EXPECT_GT(compared, 20);
    EXPECT_GT(preempted, 5);
}

// The same with weights other than 1024 and unequal (nice -5 and 3): the pair's average, lag and
// preemption test take the general products.
TEST_F(sched_env, a_wake_up_beside_the_running_task_of_another_weight_leaves_the_queue_as_the_steps_do)
{
    int compared, preempted;
    ASSERT_NO_FATAL_FAILURE(wake_beside_the_running_task(-5, 3, 5119, &compared, &preempted));
    EXPECT_GT(compared, 20);
    EXPECT_GT(preempted, 5);
}

TEST_F(sched_env, a_new_task_gets_half_a_slice_to_its_first_deadline)
{
    task_struct *p = make_task(sleeper, nullptr);
    EXPECT_EQ(p->se.slice, 700000u);
    EXPECT_EQ(p->se.deadline - p->se.vruntime, 350000u);
    EXPECT_EQ(p->se.vruntime, runqueue.cfs.zero_vruntime) << "no lag: placed at the average";
}

TEST_F(sched_env, a_delayed_task_keeps_nr_running_and_is_re_placed_when_woken)
{
    rq *rq = &runqueue;
    task_struct *a = make_task(sleeper, nullptr, 0, true);
    task_struct *b = make_task(sleeper, nullptr, 0, true);
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    update_rq_clock(rq);
    // Make a ineligible: move it past the average.
    __dequeue_entity(&rq->cfs, &a->se);
    a->se.vruntime += 5000000;
    a->se.deadline += 5000000;
    __enqueue_entity(&rq->cfs, &a->se);
    ASSERT_FALSE(entity_eligible(&rq->cfs, &a->se));
    u32 runnable = rq->cfs.h_nr_runnable;
    a->state = TASK_INTERRUPTIBLE;
    EXPECT_FALSE(dequeue_task(rq, a, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK)) << "delayed";
    EXPECT_EQ(a->on_rq, 1u);
    EXPECT_TRUE(a->se.sched_delayed);
    EXPECT_EQ(rq->nr_running, 2u);
    EXPECT_EQ(rq->cfs.h_nr_queued, 2u);
    EXPECT_EQ(rq->cfs.h_nr_runnable, runnable - 1);
    EXPECT_LT(a->se.vlag, 0);
    rq_unlock_irqrestore(rq, &rf);

    u32 uninterruptible = rq->nr_uninterruptible;
    EXPECT_TRUE(wake_up_process(a)) << "woken through the delayed path";
    EXPECT_FALSE(a->se.sched_delayed);
    EXPECT_EQ(a->on_rq, 1u);
    EXPECT_EQ(rq->cfs.h_nr_runnable, runnable);
    EXPECT_LE(a->se.vlag, 0);
    EXPECT_EQ(rq->nr_uninterruptible, uninterruptible) << "its blocking counters were never touched";
    (void)b;
}

// The wake-up of a delayed task against the steps as written: lag = the entity's lag at the
// average V (clamped by entity_lag), then the greater of it and the stored lag but not above 0,
// stored; the task moves only when its virtual time is not V - lag.  The delayed task's virtual
// time and stored lag are drawn around the average (within a tick, beyond it, at it, ahead of
// it; stored lags above, at and below the current one, and far off), for both weights of 1024
// and others.
TEST_F(sched_env, a_delayed_wake_stores_the_clamped_lag_and_stays_where_it_stands_at_it)
{
    rq *rq = &runqueue;
    task_struct *a = make_task(sleeper, nullptr, 0, true);
    task_struct *b = make_task(sleeper, nullptr, 0, true);
    model m{&rq->cfs};
    std::mt19937 rng(5111);
    const s64 tick = s64(TICK_NSEC);
    int in_place = 0, moved = 0;
    for (int round = 0; round < 400; round++) {
        if (round % 50 == 25)
            set_user_nice(a, long(rng() % 11) - 5);
        if (round % 50 == 0)
            set_user_nice(a, 0);
        rq_flags rf;
        rq_lock_irqsave(rq, &rf);
        update_rq_clock(rq);
        // a past the average, so that its sleep is delayed.
        __dequeue_entity(&rq->cfs, &a->se);
        a->se.vruntime = avg_vruntime(&rq->cfs) + u64(tick) + rng() % 4000000;
        a->se.deadline = a->se.vruntime + 700000;
        __enqueue_entity(&rq->cfs, &a->se);
        a->state = TASK_INTERRUPTIBLE;
        ASSERT_FALSE(dequeue_task(rq, a, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK)) << "delayed, round " << round;
        // Then a's virtual time and stored lag as drawn.
        const s64 offsets[] = {-(s64(rng() % u64(tick)) + 1), -tick, -tick - 1 - s64(rng() % 5000000), 0,
                               s64(rng() % 3000000) + 1, -(s64(1) << 33) - s64(rng() % 1000)};
        s64 off = offsets[rng() % 6];
        __dequeue_entity(&rq->cfs, &a->se);
        u64 V0 = avg_vruntime(&rq->cfs);
        a->se.vruntime = V0 - u64(off);
        a->se.deadline = a->se.vruntime + 700000;
        __enqueue_entity(&rq->cfs, &a->se);
        u64 V = avg_vruntime(&rq->cfs);
        s64 lag_now = entity_lag(&rq->cfs, &a->se, V);
        const s64 stored[] = {lag_now, lag_now - 1 - s64(rng() % 1000000), lag_now + 1 + s64(rng() % 1000000),
                              -(s64(1) << 40), s64(1) << 40, s64(rng() % 2000000) - 1000000};
        a->se.vlag = stored[rng() % 6];
        s64 want = std::min<s64>(std::max(a->se.vlag, lag_now), 0);
        bool stays = a->se.vruntime == V - u64(want);
        u64 v_before = a->se.vruntime, d_before = a->se.deadline;
        enqueue_task(rq, a, ENQUEUE_NOCLOCK | ENQUEUE_DELAYED);
        a->state = TASK_RUNNING;
        EXPECT_FALSE(a->se.sched_delayed);
        ASSERT_EQ(a->se.vlag, want) << "round " << round << " offset " << off;
        if (stays) {
            ASSERT_EQ(a->se.vruntime, v_before) << "round " << round;
            ASSERT_EQ(a->se.deadline, d_before) << "round " << round;
            in_place++;
        } else {
            moved++;
        }
        ASSERT_NO_FATAL_FAILURE(m.check_tree()) << "round " << round;
        rq_unlock_irqrestore(rq, &rf);
    }
    EXPECT_GT(in_place, 50);
    EXPECT_GT(moved, 50);
    (void)b;
}

// The blocking pick against the steps one by one, as above, with the two tasks' weights drawn
// apart now and then and the other task's virtual time now and then moved far (beyond 2^31 ns)
// from the queue's reference: the hand-over's sum update then takes its general form.
TEST_F(sched_env, the_blocking_pick_leaves_the_queue_as_the_steps_do_with_other_weights_and_far_keys)
{
    rq *rq = &runqueue;
    task_struct *idle = current;
    task_struct *a = make_task(sleeper, nullptr, 0, false);
    task_struct *b = make_task(sleeper, nullptr, 0, false);
    rq_flags rf;
    task_struct *running = start_two(rq, a, b);

    model m{&rq->cfs};
    std::mt19937 rng(5104);
    int swaps = 0, far = 0, unequal = 0;
    for (int step = 0; step < 600; step++) {
        task_struct *other = running == a ? b : a;
        if (step % 40 == 0) {
            set_user_nice(a, long(rng() % 3) * 5 - 5);
            set_user_nice(b, long(rng() % 3) * 5 - 5);
        }
        advance_ns(rng() % 1500000);
        rq_lock_irqsave(rq, &rf);
        update_rq_clock(rq);
        wake_if_asleep(rq, other);
        update_curr(&rq->cfs);
        if (rng() % 6 == 0 && other->se.on_rq && &other->se != rq->cfs.curr) {
            __dequeue_entity(&rq->cfs, &other->se);
            u64 d = (u64(1) << 31) + rng() % (u64(1) << 32);
            other->se.vruntime += rng() % 2 ? d : u64(0) - d;
            other->se.deadline = other->se.vruntime + 700000;
            __enqueue_entity(&rq->cfs, &other->se);
            far++;
        }
        unequal += a->se.load.weight != b->se.load.weight;
        running->state = TASK_INTERRUPTIBLE;
        bytes_of rq0(rq), a0(a), b0(b);
        int flags = block_task_flags(running, TASK_INTERRUPTIBLE);
        bool gone = dequeue_task(rq, running, flags);
        if (gone)
            block_task_dequeued(rq, running);
        rq->dl_server = nullptr;
        ASSERT_EQ(rq->nr_running, rq->cfs.h_nr_queued);
        task_struct *want = pick_task_fair(rq, &rf);
        ASSERT_NE(want, nullptr);
        put_prev_set_next_task(rq, running, want);
        bytes_of rq1(rq), a1(a), b1(b);
        rq0.restore(), a0.restore(), b0.restore();
        task_struct *got = block_and_pick_next_fair(rq, running, block_task_flags(running, TASK_INTERRUPTIBLE), &rf);
        ASSERT_EQ(got, want) << "step " << step;
        swaps += got != running && running->se.on_rq;
        bytes_of rq2(rq), a2(a), b2(b);
        ASSERT_NO_FATAL_FAILURE(
            expect_same_but_running(got, rq1, a1, b1, rq2, a2, b2, step, gone ? " (dequeued)" : " (delayed)"));
        ASSERT_NO_FATAL_FAILURE(m.check_tree()) << "step " << step;
        running = got;
        switched_to(rq, running, a, b, &rf);
    }
    EXPECT_GT(swaps, 30);
    EXPECT_GT(far, 30);
    EXPECT_GT(unequal, 100);
    stop_running(rq, running, idle);
}

TEST_F(sched_env, an_enqueue_of_a_delayed_task_without_the_delayed_flag_keeps_its_custom_slice)
{
    rq *rq = &runqueue;
    task_struct *a = make_task(sleeper, nullptr, 0, true);
    make_task(sleeper, nullptr, 0, true);
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    update_rq_clock(rq);
    __dequeue_entity(&rq->cfs, &a->se);
    a->se.custom_slice = 1;
    a->se.slice = 300000;
    a->se.vruntime += 5000000;
    a->se.deadline = a->se.vruntime + 300000;
    __enqueue_entity(&rq->cfs, &a->se);
    a->state = TASK_INTERRUPTIBLE;
    ASSERT_FALSE(dequeue_task(rq, a, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK));
    enqueue_task(rq, a, ENQUEUE_NOCLOCK);
    EXPECT_FALSE(a->se.sched_delayed);
    EXPECT_EQ(a->se.slice, 300000u) << "the custom slice survives";
    EXPECT_EQ(a->se.min_slice, 300000u);
    rq_unlock_irqrestore(rq, &rf);
}

namespace {

struct burner {
    int id;
    std::vector<int> *runs;
    u64 *clock_ns;
    u64 limit_ns;
};

// CPU-bound: burns virtual time in 100 us steps, with the scheduler tick every virtual
// millisecond (the tick's preemption takes effect when the tick returns, as on the console).
int burn(void *arg)
{
    auto *b = static_cast<burner *>(arg);
    for (;;) {
        if (b->runs->empty() || b->runs->back() != b->id)
            b->runs->push_back(b->id);
        if (*b->clock_ns >= b->limit_ns) {
            WRITE_ONCE(current->state, TASK_UNINTERRUPTIBLE);
            schedule();
        }
        advance_ns(100000);
        *b->clock_ns += 100000;
        if (*b->clock_ns % 1000000 == 0) {
            jiffies = jiffies + 1;
            preempt_disable();
            tick();
            preempt_enable(); // the preemption point
        }
    }
}

} // namespace

TEST_F(sched_env, two_cpu_bound_nice_0_tasks_alternate_by_slices)
{
    std::vector<int> runs;
    u64 clock = 0;
    burner a{1, &runs, &clock, 200000000}, b{2, &runs, &clock, 200000000};
    task_struct *ta = make_task(burn, &a);
    task_struct *tb = make_task(burn, &b);
    schedule_preempt_disabled();
    ASSERT_GT(runs.size(), 100u);
    for (size_t i = 1; i < runs.size(); i++)
        ASSERT_NE(runs[i], runs[i - 1]);
    // 200 ms of 1 ms turns: each gets half.
    s64 diff = s64(ta->se.sum_exec_runtime) - s64(tb->se.sum_exec_runtime);
    EXPECT_LE(diff < 0 ? -diff : diff, 2000000);
    EXPECT_GE(runs.size(), 150u) << "a turn lasts about one tick";
}

TEST_F(sched_env, nice_0_and_nice_5_share_a_second_by_weight)
{
    std::vector<int> runs;
    u64 clock = 0;
    burner a{1, &runs, &clock, 1000000000}, b{2, &runs, &clock, 1000000000};
    task_struct *ta = make_task(burn, &a, 0);
    task_struct *tb = make_task(burn, &b, 5);
    EXPECT_EQ(tb->se.load.weight, 335u);
    schedule_preempt_disabled();
    double ratio = double(ta->se.sum_exec_runtime) / double(tb->se.sum_exec_runtime);
    EXPECT_NEAR(ratio, 1024.0 / 335.0, 1024.0 / 335.0 * 0.02)
        << ta->se.sum_exec_runtime << " : " << tb->se.sum_exec_runtime;
}

TEST_F(sched_env, a_shorter_slice_wakee_preempts_through_protection_and_an_equal_one_does_not)
{
    struct wake_case {
        u64 running_slice, wakee_slice;
        bool preempts;
    };
    const wake_case cases[] = {
        {3000000, 700000, true},   // shorter: the short mode ignores the protection
        {700000, 700000, false},   // equal: protected until the running task used its slice
        {700000, 3000000, false},  // longer
    };
    rq *rq = &runqueue;
    task_struct *idle = current;
    for (auto &c : cases) {
        task_struct *a = make_task(sleeper, nullptr, 0, false);
        task_struct *b = make_task(sleeper, nullptr, 0, false);
        __setparam_fair(a, c.running_slice, 0);
        __setparam_fair(b, c.wakee_slice, 0);
        rq_flags rf;
        rq_lock_irqsave(rq, &rf);
        update_rq_clock(rq);
        a->state = TASK_RUNNING;
        activate_task(rq, a, ENQUEUE_NOCLOCK | ENQUEUE_INITIAL);
        task_struct *picked = pick_task_fair(rq, &rf);
        ASSERT_EQ(picked, a);
        set_next_task_fair(rq, a, true);
        rq->curr = a; // a runs, protected for its slice
        rq->preempt_class = &fair_sched_class;
        rq_unlock_irqrestore(rq, &rf);

        advance_ns(100000);
        rq_lock_irqsave(rq, &rf);
        update_rq_clock(rq);
        b->state = TASK_RUNNING;
        activate_task(rq, b, ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK);
        wakeup_preempt(rq, b, WF_TTWU);
        EXPECT_EQ(test_tsk_thread_flag(a, tif_need_resched), c.preempts)
            << c.running_slice << " against " << c.wakee_slice;
        clear_tsk_thread_flag(a, tif_need_resched);
        // Put both away for the next case.
        put_prev_task_fair(rq, a, nullptr);
        rq->curr = idle;
        for (task_struct *t : {a, b}) {
            dequeue_task(rq, t, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
            t->on_rq = 0;
        }
        rq->preempt_class = &idle_sched_class;
        rq_unlock_irqrestore(rq, &rf);
    }
}

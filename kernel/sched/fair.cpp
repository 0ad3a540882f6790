// The fair class: earliest eligible virtual deadline first.  Each entity's virtual time grows
// with its run time scaled by 1024 / weight; the queue keeps the weighted sum of the queued
// entities' virtual times relative to zero_vruntime, so the average (and eligibility: not ahead
// of it) is exact without floating point.  Entities sit in a red-black tree ordered by virtual
// deadline whose nodes also carry the least vruntime and the least and greatest slice of their
// subtree; the running entity is kept out of the tree.  A task that sleeps while not eligible
// stays queued (delayed) until its lag is used up or it is picked.
//
// All virtual-time comparisons are on signed 64-bit differences, so the values may wrap.
#include "sched.h"

#include <vorel/cgroup.h>
#include <vorel/cputime.h>
#include <vorel/interrupt.h>
#include <vorel/math64.h>
#include <vorel/rbtree_augmented.h>
#include <vorel/sched_signal.h>

namespace vorel {

constinit u64 sysctl_sched_base_slice = 700000;
constinit u64 normalized_sysctl_sched_base_slice = 700000;
constinit unsigned int sysctl_sched_tunable_scaling = 1; // logarithmic: a factor of 1 on one CPU

constexpr u32 WMULT_CONST = 0xffffffff;
constexpr int WMULT_SHIFT = 32;
constexpr u64 SCHED_SLICE_MIN = 100000;
constexpr u64 SCHED_SLICE_MAX = 100000000;

// ---- virtual-time arithmetic --------------------------------------------------------------

static inline s64 vdiff(u64 a, u64 b) { return s64(a - b); }

// div_s64 (quotient truncated towards zero) by the processor's own 32-bit division when the
// dividend fits 32 bits, as the sums of a few queued entities usually do.
static inline s64 div_s64_small(s64 n, s32 d)
{
    if (likely(n == s32(n) && d != -1))
        return s32(n) / d;
    return div_s64(n, d);
}
static inline u64 min_vruntime(u64 a, u64 b) { return vdiff(a, b) < 0 ? a : b; }

static void update_inv_weight(load_weight *lw)
{
    if (likely(lw->inv_weight))
        return;
    u32 w = lw->weight;
    if (w >= WMULT_CONST)
        lw->inv_weight = 1;
    else if (unlikely(!w))
        lw->inv_weight = WMULT_CONST;
    else
        lw->inv_weight = WMULT_CONST / w;
}

static u64 __calc_delta(u64 delta_exec, u32 weight, load_weight *lw)
{
    update_inv_weight(lw);
    u64 fact = mul_u32_u32(weight, lw->inv_weight);
    int shift = WMULT_SHIFT;
    u32 fact_hi = u32(fact >> 32);
    if (fact_hi) {
        int fs = fls(fact_hi);
        shift -= fs;
        fact >>= fs;
    }
    return mul_u64_u32_shr(delta_exec, u32(fact), unsigned(shift));
}

u64 calc_delta_fair(u64 delta, sched_entity *se)
{
    if (unlikely(se->load.weight != NICE_0_LOAD))
        delta = __calc_delta(delta, u32(NICE_0_LOAD), &se->load);
    return delta;
}

static inline s64 entity_key(cfs_rq *cfs_rq, sched_entity *se) { return vdiff(se->vruntime, cfs_rq->zero_vruntime); }
static inline bool entity_before(const sched_entity *a, const sched_entity *b) { return vdiff(a->deadline, b->deadline) < 0; }
static inline bool protect_slice(sched_entity *se) { return vdiff(se->vruntime, se->vprot) < 0; }

static void sum_w_vruntime_add(cfs_rq *cfs_rq, sched_entity *se)
{
    u32 weight = se->load.weight;
    s64 key = entity_key(cfs_rq, se);
    s64 product = key * s64(weight);
    s64 mag = product < 0 ? -product : product;
    WARN_ON_ONCE(mag >> 62);
    cfs_rq->sum_w_vruntime += product;
    cfs_rq->sum_weight += weight;
}

static void sum_w_vruntime_sub(cfs_rq *cfs_rq, sched_entity *se)
{
    u32 weight = se->load.weight;
    s64 key = entity_key(cfs_rq, se);
    cfs_rq->sum_w_vruntime -= key * s64(weight);
    cfs_rq->sum_weight -= weight;
}

static void update_zero_vruntime(cfs_rq *cfs_rq, s64 delta)
{
    cfs_rq->sum_w_vruntime -= delta * s64(cfs_rq->sum_weight);
    cfs_rq->zero_vruntime += u64(delta);
}

// The weighted sum and the weight that eligibility compares against, the queued running
// entity included; taken once for the several tests of one pick (nothing changes between).
// The weight is a signed 32-bit value (the queued running entity's weight added in 32 bits), so
// each test is one 64 x 32-bit product.
struct eligibility {
    s64 avg;
    s32 load;
    u64 zero_vruntime;
};

static inline eligibility eligibility_of(cfs_rq *cfs_rq)
{
    sched_entity *curr = cfs_rq->curr;
    eligibility e = {cfs_rq->sum_w_vruntime, s32(cfs_rq->sum_weight), cfs_rq->zero_vruntime};
    if (curr && curr->on_rq) {
        s32 w = s32(curr->load.weight);
        e.avg += entity_key(cfs_rq, curr) * w;
        e.load = s32(u32(e.load) + u32(w));
    }
    return e;
}

// The average, from the queue's eligibility sums taken with nothing changed since; moves the
// reference point to it.
static __always_inline u64 avg_vruntime_from(cfs_rq *cfs_rq, const eligibility &e)
{
    sched_entity *curr = cfs_rq->curr;
    s64 delta = 0;
    if (s32(cfs_rq->sum_weight)) {
        s64 runtime = e.avg;
        s32 weight = e.load;
        if (runtime < 0)
            runtime -= weight - 1;
        delta = div_s64_small(runtime, weight);
    } else if (curr && curr->on_rq) {
        delta = entity_key(cfs_rq, curr);
    }
    update_zero_vruntime(cfs_rq, delta);
    return cfs_rq->zero_vruntime;
}

static __always_inline u64 __avg_vruntime(cfs_rq *cfs_rq) { return avg_vruntime_from(cfs_rq, eligibility_of(cfs_rq)); }

u64 avg_vruntime(cfs_rq *cfs_rq) { return __avg_vruntime(cfs_rq); }

static inline bool eligible(const eligibility &e, u64 vruntime)
{
    return e.avg >= vdiff(vruntime, e.zero_vruntime) * e.load;
}

int vruntime_eligible(cfs_rq *cfs_rq, u64 vruntime) { return eligible(eligibility_of(cfs_rq), vruntime); }

int entity_eligible(cfs_rq *cfs_rq, sched_entity *se) { return vruntime_eligible(cfs_rq, se->vruntime); }

static sched_entity *__node_2_se(rbtree_node *node) { return container_of(node, sched_entity, run_node); }

static sched_entity *__pick_root_entity(cfs_rq *cfs_rq)
{
    rbtree_node *root = cfs_rq->tasks_timeline.root.node;
    return root ? __node_2_se(root) : nullptr;
}

static sched_entity *__pick_first_entity(cfs_rq *cfs_rq)
{
    rbtree_node *left = rb_first_cached(&cfs_rq->tasks_timeline);
    return left ? __node_2_se(left) : nullptr;
}

static u64 cfs_rq_max_slice(cfs_rq *cfs_rq)
{
    sched_entity *root = __pick_root_entity(cfs_rq);
    sched_entity *curr = cfs_rq->curr;
    u64 max_slice = 0;
    if (curr && curr->on_rq)
        max_slice = curr->slice;
    if (root && root->max_slice > max_slice)
        max_slice = root->max_slice;
    return max_slice;
}

u64 cfs_rq_min_slice(cfs_rq *cfs_rq)
{
    sched_entity *root = __pick_root_entity(cfs_rq);
    sched_entity *curr = cfs_rq->curr;
    u64 min_slice = ~0ull;
    if (curr && curr->on_rq)
        min_slice = curr->slice;
    if (root && root->min_slice < min_slice)
        min_slice = root->min_slice;
    return min_slice;
}

// v clamped to [-l, l] for 0 <= l < 2^31, on the two halves of v: a high half of 0 or all
// ones is a value within 2^32 of 0, compared by its low half; any other is beyond l.
static __always_inline s64 clamp_lag32(s64 v, u32 l)
{
    u32 hi = u32(u64(v) >> 32), lo = u32(v);
    if (hi == 0)
        return lo > l ? s64(l) : s64(lo);
    if (hi == 0xffffffff) // v = lo - 2^32 >= -l exactly when lo + l carries out of 32 bits
        return u32(lo + l) < lo ? v : -s64(l);
    return s32(hi) < 0 ? -s64(l) : s64(l);
}

static __always_inline s64 __entity_lag(cfs_rq *cfs_rq, sched_entity *se, u64 avruntime)
{
    WARN_ON_ONCE(!se->on_rq);
    s64 vlag = vdiff(avruntime, se->vruntime);
    // A weight of 1024 and slices that fit 32 bits (as the allowed ones do): a 32-bit limit.
    sched_entity *root = __pick_root_entity(cfs_rq), *curr = cfs_rq->curr;
    u64 cs = curr && curr->on_rq ? curr->slice : 0, rs = root ? root->max_slice : 0;
    if (likely(se->load.weight == NICE_0_LOAD && !(u32(cs >> 32) | u32(rs >> 32)))) {
        u32 m = u32(cs) > u32(rs) ? u32(cs) : u32(rs);
        if (likely(m <= u32(0x7fffffff - TICK_NSEC)))
            return clamp_lag32(vlag, m + u32(TICK_NSEC));
    }
    s64 limit = s64(calc_delta_fair(cfs_rq_max_slice(cfs_rq) + TICK_NSEC, se));
    if (vlag < -limit)
        return -limit;
    if (vlag > limit)
        return limit;
    return vlag;
}

s64 entity_lag(cfs_rq *cfs_rq, sched_entity *se, u64 avruntime) { return __entity_lag(cfs_rq, se, avruntime); }

// ---- the timeline ---------------------------------------------------------------------------

// Recomputes the node's three augmented values from itself and its children; with exit set,
// reports (and changes nothing) when they are already right.
static bool min_vruntime_update(sched_entity *se, bool exit)
{
    u64 min_vr = se->vruntime, min_sl = se->slice, max_sl = se->slice;
    rbtree_node *children[2] = {se->run_node.left, se->run_node.right};
    for (rbtree_node *child : children) {
        if (!child)
            continue;
        sched_entity *c = __node_2_se(child);
        min_vr = min_vruntime(min_vr, c->min_vruntime);
        if (c->min_slice < min_sl)
            min_sl = c->min_slice;
        if (c->max_slice > max_sl)
            max_sl = c->max_slice;
    }
    if (exit && se->min_vruntime == min_vr && se->min_slice == min_sl && se->max_slice == max_sl)
        return true;
    se->min_vruntime = min_vr;
    se->min_slice = min_sl;
    se->max_slice = max_sl;
    return false;
}

static void min_vruntime_propagate(rbtree_node *rb, rbtree_node *stop)
{
    while (rb != stop) {
        if (min_vruntime_update(__node_2_se(rb), true))
            break;
        rb = rb_parent(rb);
    }
}

static void min_vruntime_copy(rbtree_node *old, rbtree_node *fresh)
{
    sched_entity *o = __node_2_se(old), *n = __node_2_se(fresh);
    n->min_vruntime = o->min_vruntime;
    n->min_slice = o->min_slice;
    n->max_slice = o->max_slice;
}

static void min_vruntime_rotate(rbtree_node *old, rbtree_node *fresh)
{
    min_vruntime_copy(old, fresh);
    min_vruntime_update(__node_2_se(old), false);
}

// The ancestor n of a new leaf takes the leaf's values; returns whether any of the three changed.
static __always_inline bool min_vruntime_add_leaf(sched_entity *n, const sched_entity *leaf)
{
    bool changed = false;
    if (vdiff(leaf->vruntime, n->min_vruntime) < 0) {
        n->min_vruntime = leaf->vruntime;
        changed = true;
    }
    if (leaf->slice < n->min_slice) {
        n->min_slice = leaf->slice;
        changed = true;
    }
    if (leaf->slice > n->max_slice) {
        n->max_slice = leaf->slice;
        changed = true;
    }
    return changed;
}

static __always_inline void timeline_insert(cfs_rq *cfs_rq, sched_entity *se)
{
    sum_w_vruntime_add(cfs_rq, se);
    se->min_vruntime = se->vruntime;
    se->min_slice = se->slice;
    se->max_slice = se->slice;
    rbtree_node **link = &cfs_rq->tasks_timeline.root.node, *parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        if (entity_before(se, __node_2_se(parent))) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    rb_link_node(&se->run_node, parent, link);
    // A new leaf only adds its own values to its ancestors' subtrees: each ancestor takes the
    // lesser or greater of its value and the leaf's, up to the first that keeps all three.
    for (rbtree_node *n = parent; n; n = rb_parent(n))
        if (!min_vruntime_add_leaf(__node_2_se(n), se))
            break;
    if (leftmost)
        cfs_rq->tasks_timeline.leftmost = &se->run_node;
    // The colour fix-up in line where it ends at once: a new root turns black; a red leaf under
    // a black parent breaks no rule.
    if (!parent)
        rb_set_parent_colour(&se->run_node, nullptr, RB_BLACK);
    else if (!rb_is_black(parent))
        __rb_insert_augmented(&se->run_node, &cfs_rq->tasks_timeline.root, min_vruntime_rotate);
}

void __enqueue_entity(cfs_rq *cfs_rq, sched_entity *se) { timeline_insert(cfs_rq, se); }

// The callbacks as direct calls, for the erase core inlined here.
struct min_vruntime_aug {
    static void propagate(rbtree_node *n, rbtree_node *stop) { min_vruntime_propagate(n, stop); }
    static void copy(rbtree_node *old, rbtree_node *fresh) { min_vruntime_copy(old, fresh); }
    static void rotate(rbtree_node *old, rbtree_node *fresh) { min_vruntime_rotate(old, fresh); }
};

static __always_inline void timeline_erase(cfs_rq *cfs_rq, sched_entity *se)
{
    rbtree_root_cached *timeline = &cfs_rq->tasks_timeline;
    // The leftmost node has no left child and is no right child: its successor is the first
    // node of its right subtree, or else its parent.
    if (timeline->leftmost == &se->run_node) {
        rbtree_node *next = se->run_node.right;
        if (next) {
            while (next->left)
                next = next->left;
        } else {
            next = rb_parent(&se->run_node);
        }
        timeline->leftmost = next;
    }
    rbtree_node *rebalance = rb_erase_core(&se->run_node, &timeline->root, min_vruntime_aug{});
    if (rebalance)
        __rb_erase_color(rebalance, &timeline->root, min_vruntime_rotate);
    sum_w_vruntime_sub(cfs_rq, se);
}

void __dequeue_entity(cfs_rq *cfs_rq, sched_entity *se) { timeline_erase(cfs_rq, se); }

// ---- placement, deadlines and charging ------------------------------------------------------

void place_entity(cfs_rq *cfs_rq, sched_entity *se, int flags)
{
    u64 vruntime = __avg_vruntime(cfs_rq);
    s64 lag = 0;
    s64 load = 0;
    if (!se->custom_slice)
        se->slice = sysctl_sched_base_slice;
    u64 vslice = calc_delta_fair(se->slice, se);

    if (cfs_rq->nr_queued && se->vlag) {
        sched_entity *curr = cfs_rq->curr;
        lag = se->vlag;
        load = s32(cfs_rq->sum_weight);
        if (curr && curr->on_rq)
            load += curr->load.weight;
        lag *= load + se->load.weight;
        if (WARN_ON_ONCE(!load))
            load = 1;
        lag = div_s64_small(lag, s32(load));
    }
    se->vruntime = vruntime - u64(lag);
    if (s64(se->load.weight) > load) {
        cfs_rq->sum_w_vruntime += lag * s64(cfs_rq->sum_weight);
        cfs_rq->zero_vruntime -= u64(lag);
    }
    if (se->rel_deadline) {
        se->deadline += se->vruntime;
        se->rel_deadline = 0;
        return;
    }
    if (flags & ENQUEUE_INITIAL)
        vslice /= 2;
    se->deadline = se->vruntime + vslice;
}

// A new slice begins: the deadline moves on from the entity's virtual time.
static noinline bool start_new_deadline(cfs_rq *cfs_rq, sched_entity *se)
{
    if (!se->custom_slice)
        se->slice = sysctl_sched_base_slice;
    se->deadline = se->vruntime + calc_delta_fair(se->slice, se);
    __avg_vruntime(cfs_rq);
    return true;
}

static __always_inline bool __update_deadline(cfs_rq *cfs_rq, sched_entity *se)
{
    if (likely(vdiff(se->vruntime, se->deadline) < 0))
        return false;
    return start_new_deadline(cfs_rq, se);
}

bool update_deadline(cfs_rq *cfs_rq, sched_entity *se) { return __update_deadline(cfs_rq, se); }

static void clear_buddies(cfs_rq *cfs_rq, sched_entity *se)
{
    if (cfs_rq->next == se)
        cfs_rq->next = nullptr;
}

void set_next_buddy(sched_entity *se)
{
    if (task_has_idle_policy(task_of(se)))
        return;
    if (WARN_ON_ONCE(!se->on_rq))
        return;
    cfs_rq_of(se)->next = se;
}

// The process's accumulator is charged only while its CPU timers run: that test in line (the
// call makes it again, with the rest).
static __always_inline void charge_group_exec_runtime(task_struct *p, u64 ns)
{
    signal_cache *sig = p->signal;
    if (unlikely(sig && READ_ONCE(sig->posix_cputimers.timers_active)))
        account_group_exec_runtime(p, ns);
}

static s64 update_curr_se(rq *rq, sched_entity *curr)
{
    u64 now = rq_clock_task(rq);
    s64 delta_exec = s64(now - curr->exec_start);
    if (unlikely(delta_exec <= 0))
        return delta_exec;
    curr->exec_start = now;
    curr->sum_exec_runtime += u64(delta_exec);
    charge_group_exec_runtime(task_of(curr), u64(delta_exec));
    return delta_exec;
}

void update_curr_common(rq *rq) { update_curr_se(rq, &rq->curr->se); }

static void clear_buddies(cfs_rq *cfs_rq, sched_entity *se);

// Charges the running entity for delta_exec (> 0) ns that ended at now.
static __always_inline void __charge_curr(cfs_rq *cfs_rq, sched_entity *curr, u64 now, s64 delta_exec)
{
    rq *rq = rq_of(cfs_rq);
    curr->exec_start = now;
    curr->sum_exec_runtime += u64(delta_exec);
    charge_group_exec_runtime(task_of(curr), u64(delta_exec));
    cgroup_account_cputime(task_of(curr), u64(delta_exec));
    curr->vruntime += calc_delta_fair(u64(delta_exec), curr);
    bool resched = __update_deadline(cfs_rq, curr);
    dl_server_update(&rq->fair_server, delta_exec);
    if (cfs_rq->nr_queued == 1)
        return;
    if (resched || !protect_slice(curr)) {
        resched_curr_lazy(rq);
        clear_buddies(cfs_rq, curr);
    }
}

static noinline void charge_curr(cfs_rq *cfs_rq, sched_entity *curr, u64 now, s64 delta_exec)
{
    __charge_curr(cfs_rq, curr, now, delta_exec);
}

// Several calls under one clock update find nothing to charge after the first: that test is
// made in line, and so is the charge itself where it is the usual case (charge_in_line).
template <bool charge_in_line = false> static __always_inline void __update_curr(cfs_rq *cfs_rq)
{
    sched_entity *curr = cfs_rq->curr;
    if (unlikely(!curr))
        return;
    u64 now = rq_clock_task(rq_of(cfs_rq));
    s64 delta_exec = s64(now - curr->exec_start);
    if (delta_exec <= 0)
        return;
    if (charge_in_line)
        __charge_curr(cfs_rq, curr, now, delta_exec);
    else
        charge_curr(cfs_rq, curr, now, delta_exec);
}

void update_curr(cfs_rq *cfs_rq) { __update_curr(cfs_rq); }

void update_curr_fair(rq *rq) { __update_curr(&rq->cfs); }

static __always_inline void set_protect_slice(cfs_rq *cfs_rq, sched_entity *se)
{
    u64 slice = cfs_rq_min_slice(cfs_rq);
    u64 vprot = se->deadline;
    if (se->slice > slice) {
        u64 v = se->vruntime + calc_delta_fair(slice, se);
        vprot = min_vruntime(vprot, v);
    }
    se->vprot = vprot;
}

// Short mode: the running entity loses whatever protection remains.
static void cancel_protect_slice(cfs_rq *cfs_rq, sched_entity *se)
{
    se->vprot = min_vruntime(se->vprot, se->vruntime);
    clear_buddies(cfs_rq, se);
}

static __always_inline sched_entity *__pick_eevdf(cfs_rq *cfs_rq, bool protect)
{
    rbtree_node *node = cfs_rq->tasks_timeline.root.node;
    sched_entity *first = __pick_first_entity(cfs_rq);
    sched_entity *curr = cfs_rq->curr;
    sched_entity *best = nullptr;

    if (cfs_rq->nr_queued == 1)
        return curr && curr->on_rq ? curr : first;
    const eligibility e = eligibility_of(cfs_rq);
    if (protect && cfs_rq->next && eligible(e, cfs_rq->next->vruntime)) {
        WARN_ON_ONCE(cfs_rq->next->sched_delayed);
        return cfs_rq->next;
    }
    if (curr && (!curr->on_rq || !eligible(e, curr->vruntime)))
        curr = nullptr;
    if (protect && curr && protect_slice(curr))
        return curr;
    if (first && eligible(e, first->vruntime)) {
        best = first;
    } else {
        while (node) {
            rbtree_node *left = node->left;
            if (left && eligible(e, __node_2_se(left)->min_vruntime)) {
                node = left;
                continue;
            }
            sched_entity *se = __node_2_se(node);
            if (eligible(e, se->vruntime)) {
                best = se;
                break;
            }
            node = node->right;
        }
    }
    if (!best || (curr && entity_before(curr, best)))
        best = curr;
    return best;
}

sched_entity *pick_eevdf(cfs_rq *cfs_rq, bool protect) { return __pick_eevdf(cfs_rq, protect); }

// ---- load-average glue ----------------------------------------------------------------------

constexpr int UPDATE_TG = 0x1;
constexpr int SKIP_AGE_LOAD = 0x2;
constexpr int DO_ATTACH = 0x4;
constexpr int DO_DETACH = 0x8;

template <typename T> static inline void sub_positive(T *ptr, T val) { *ptr = *ptr > val ? *ptr - val : 0; }
template <typename T> static inline void add_positive(T *ptr, T val) { *ptr += val; }

static inline u64 cfs_rq_clock_pelt(cfs_rq *cfs_rq) { return rq_clock_pelt(rq_of(cfs_rq)); }

static void enqueue_load_avg(cfs_rq *cfs_rq, sched_entity *se)
{
    cfs_rq->avg.load_avg += se->avg.load_avg;
    cfs_rq->avg.load_sum += u64(se->load.weight) * se->avg.load_sum;
}

static void dequeue_load_avg(cfs_rq *cfs_rq, sched_entity *se)
{
    sub_positive(&cfs_rq->avg.load_avg, se->avg.load_avg);
    sub_positive(&cfs_rq->avg.load_sum, u64(se->load.weight) * se->avg.load_sum);
    u64 floor = u64(cfs_rq->avg.load_avg) * PELT_MIN_DIVIDER;
    if (cfs_rq->avg.load_sum < floor)
        cfs_rq->avg.load_sum = floor;
}

static void attach_entity_load_avg(cfs_rq *cfs_rq, sched_entity *se)
{
    u32 divider = get_pelt_divider(&cfs_rq->avg);
    se->avg.last_update_time = cfs_rq->avg.last_update_time;
    se->avg.period_contrib = cfs_rq->avg.period_contrib;
    se->avg.util_sum = u32(se->avg.util_avg * divider);
    se->avg.runnable_sum = u64(se->avg.runnable_avg) * divider;
    u64 load_sum = u64(se->avg.load_avg) * divider;
    load_sum = se->load.weight ? div_u64(load_sum, se->load.weight) : 0;
    se->avg.load_sum = load_sum ? load_sum : 1;
    enqueue_load_avg(cfs_rq, se);
    cfs_rq->avg.util_avg += se->avg.util_avg;
    cfs_rq->avg.util_sum += se->avg.util_sum;
    cfs_rq->avg.runnable_avg += se->avg.runnable_avg;
    cfs_rq->avg.runnable_sum += se->avg.runnable_sum;
}

static void detach_entity_load_avg(cfs_rq *cfs_rq, sched_entity *se)
{
    dequeue_load_avg(cfs_rq, se);
    sub_positive(&cfs_rq->avg.util_avg, se->avg.util_avg);
    sub_positive(&cfs_rq->avg.util_sum, se->avg.util_sum);
    u32 ufloor = u32(cfs_rq->avg.util_avg * PELT_MIN_DIVIDER);
    if (cfs_rq->avg.util_sum < ufloor)
        cfs_rq->avg.util_sum = ufloor;
    sub_positive(&cfs_rq->avg.runnable_avg, se->avg.runnable_avg);
    sub_positive(&cfs_rq->avg.runnable_sum, se->avg.runnable_sum);
    u64 rfloor = u64(cfs_rq->avg.runnable_avg) * PELT_MIN_DIVIDER;
    if (cfs_rq->avg.runnable_sum < rfloor)
        cfs_rq->avg.runnable_sum = rfloor;
}

// Takes the averages of entities that left the queue without it (dead or migrated tasks) out
// of the queue's sums.  Out of line: the queue's update usually finds nothing removed.
static noinline void remove_removed_load_avg(cfs_rq *cfs_rq)
{
    sched_avg *sa = &cfs_rq->avg;
    u32 divider = get_pelt_divider(sa);
    unsigned long removed_load, removed_util, removed_runnable;
    preempt_disable();
    removed_load = cfs_rq->removed.load_avg;
    removed_util = cfs_rq->removed.util_avg;
    removed_runnable = cfs_rq->removed.runnable_avg;
    cfs_rq->removed.load_avg = cfs_rq->removed.util_avg = cfs_rq->removed.runnable_avg = 0;
    cfs_rq->removed.nr = 0;
    preempt_enable();

    sub_positive(&sa->load_avg, removed_load);
    sub_positive(&sa->load_sum, u64(removed_load) * divider);
    if (sa->load_sum < u64(sa->load_avg) * PELT_MIN_DIVIDER)
        sa->load_sum = u64(sa->load_avg) * PELT_MIN_DIVIDER;
    sub_positive(&sa->util_avg, removed_util);
    sub_positive(&sa->util_sum, u32(removed_util * divider));
    if (sa->util_sum < u32(sa->util_avg * PELT_MIN_DIVIDER))
        sa->util_sum = u32(sa->util_avg * PELT_MIN_DIVIDER);
    sub_positive(&sa->runnable_avg, removed_runnable);
    sub_positive(&sa->runnable_sum, u64(removed_runnable) * divider);
    if (sa->runnable_sum < u64(sa->runnable_avg) * PELT_MIN_DIVIDER)
        sa->runnable_sum = u64(sa->runnable_avg) * PELT_MIN_DIVIDER;
}

static __always_inline int update_cfs_rq_load_avg(u64 now, cfs_rq *cfs_rq)
{
    int decayed = 0;
    if (unlikely(cfs_rq->removed.nr)) {
        remove_removed_load_avg(cfs_rq);
        decayed = 1;
    }
    if (!pelt_unchanged(now, &cfs_rq->avg))
        decayed |= __update_load_avg_cfs_rq(now, cfs_rq);
    WRITE_ONCE(cfs_rq->last_update_time_copy, cfs_rq->avg.last_update_time);
    return decayed;
}

// now: the queue's PELT clock.
static __always_inline void __update_load_avg_at(u64 now, cfs_rq *cfs_rq, sched_entity *se, int flags)
{
    if (se->avg.last_update_time && !(flags & SKIP_AGE_LOAD) && !pelt_unchanged(now, &se->avg))
        __update_load_avg_se(now, cfs_rq, se);
    update_cfs_rq_load_avg(now, cfs_rq);
    if (!se->avg.last_update_time && (flags & DO_ATTACH))
        attach_entity_load_avg(cfs_rq, se);
    else if (flags & DO_DETACH)
        detach_entity_load_avg(cfs_rq, se);
}

static __always_inline void __update_load_avg(cfs_rq *cfs_rq, sched_entity *se, int flags)
{
    __update_load_avg_at(cfs_rq_clock_pelt(cfs_rq), cfs_rq, se, flags);
}

void update_load_avg(cfs_rq *cfs_rq, sched_entity *se, int flags) { __update_load_avg(cfs_rq, se, flags); }

static void sync_entity_load_avg(sched_entity *se)
{
    cfs_rq *cfs_rq = cfs_rq_of(se);
    u64 last_update_time = READ_ONCE(cfs_rq->last_update_time_copy);
    ___update_load_sum(last_update_time, &se->avg, 0, 0, 0);
    ___update_load_avg(&se->avg, se->load.weight);
}

static void remove_entity_load_avg(sched_entity *se)
{
    cfs_rq *cfs_rq = cfs_rq_of(se);
    sync_entity_load_avg(se);
    irq_save_guard g;
    cfs_rq->removed.nr++;
    cfs_rq->removed.util_avg += se->avg.util_avg;
    cfs_rq->removed.load_avg += se->avg.load_avg;
    cfs_rq->removed.runnable_avg += se->avg.runnable_avg;
}

void __update_blocked_fair(rq *rq) { update_cfs_rq_load_avg(rq_clock_pelt(rq), &rq->cfs); }

void init_entity_runnable_average(sched_entity *se)
{
    se->avg = sched_avg{};
    se->avg.load_avg = se->load.weight;
}

void post_init_entity_util_avg(task_struct *p)
{
    sched_entity *se = &p->se;
    cfs_rq *cfs_rq = cfs_rq_of(se);
    sched_avg *sa = &se->avg;
    long cap = (long(SCHED_CAPACITY_SCALE) - long(cfs_rq->avg.util_avg)) / 2;
    if (p->sched_class != &fair_sched_class) {
        se->avg.last_update_time = cfs_rq_clock_pelt(cfs_rq);
        return;
    }
    if (cap > 0) {
        if (cfs_rq->avg.util_avg != 0) {
            sa->util_avg = cfs_rq->avg.util_avg * se->load.weight / (cfs_rq->avg.load_avg + 1);
            if (sa->util_avg > static_cast<unsigned long>(cap))
                sa->util_avg = static_cast<unsigned long>(cap);
        } else {
            sa->util_avg = static_cast<unsigned long>(cap);
        }
    }
    sa->runnable_avg = sa->util_avg;
}

// ---- utilisation estimate -------------------------------------------------------------------

static inline unsigned int task_util_est(task_struct *p) { return p->se.avg.util_est & ~UTIL_AVG_UNCHANGED; }

static void util_est_enqueue(cfs_rq *cfs_rq, task_struct *p) { cfs_rq->avg.util_est += task_util_est(p); }

static void util_est_dequeue(cfs_rq *cfs_rq, task_struct *p) { sub_positive(&cfs_rq->avg.util_est, task_util_est(p)); }

static void util_est_update(task_struct *p, bool task_sleep)
{
    if (!task_sleep)
        return;
    unsigned int ewma = p->se.avg.util_est;
    if (ewma & UTIL_AVG_UNCHANGED)
        return;
    unsigned long dequeued = p->se.avg.util_avg;
    if (dequeued >= ewma) {
        ewma = unsigned(dequeued);
    } else if (ewma - dequeued >= 10 && p->se.avg.runnable_avg <= dequeued + 10) {
        ewma = unsigned((3ul * ewma + dequeued) / 4);
    }
    p->se.avg.util_est = ewma | UTIL_AVG_UNCHANGED;
}

// ---- queue operations -----------------------------------------------------------------------


static void update_load_add(load_weight *lw, u32 inc)
{
    lw->weight += inc;
    lw->inv_weight = 0;
}

static void update_load_sub(load_weight *lw, u32 dec)
{
    lw->weight -= dec;
    lw->inv_weight = 0;
}

// The lag of an entity that sleeps in the delayed state: the greater of the stored lag and
// the current one, but never positive.
static s64 delayed_lag(sched_entity *se, s64 lag)
{
    if (se->vlag > lag)
        lag = se->vlag;
    return lag > 0 ? 0 : lag;
}

static void enqueue_entity(cfs_rq *cfs_rq, sched_entity *se, int flags)
{
    bool curr = cfs_rq->curr == se;
    if (curr)
        place_entity(cfs_rq, se, flags);
    __update_curr(cfs_rq);
    __update_load_avg(cfs_rq, se, UPDATE_TG | DO_ATTACH);
    if (!curr)
        place_entity(cfs_rq, se, flags);
    update_load_add(&cfs_rq->load, se->load.weight);
    list_add(&se->group_node, &rq_of(cfs_rq)->cfs_tasks);
    cfs_rq->nr_queued++;
    if (flags & ENQUEUE_MIGRATED)
        se->exec_start = 0;
    if (!curr)
        timeline_insert(cfs_rq, se);
    se->on_rq = 1;
}

static __always_inline void requeue_delayed_entity(sched_entity *se)
{
    cfs_rq *cfs_rq = cfs_rq_of(se);
    WARN_ON_ONCE(!se->sched_delayed);
    WARN_ON_ONCE(!se->on_rq);
    u64 V = __avg_vruntime(cfs_rq);
    s64 lag = delayed_lag(se, __entity_lag(cfs_rq, se, V));
    se->vlag = lag;
    if (se->vruntime != V - u64(lag)) {
        cfs_rq->nr_queued--;
        if (se != cfs_rq->curr)
            timeline_erase(cfs_rq, se);
        place_entity(cfs_rq, se, 0);
        if (se != cfs_rq->curr)
            timeline_insert(cfs_rq, se);
        cfs_rq->nr_queued++;
    }
    __update_load_avg(cfs_rq, se, 0);
    se->sched_delayed = 0;
    cfs_rq->h_nr_runnable++;
}

static __always_inline void __enqueue_task_fair(rq *rq, task_struct *p, int flags)
{
    sched_entity *se = &p->se;
    cfs_rq *cfs_rq = &rq->cfs;
    if (!(se->sched_delayed && !(flags & ENQUEUE_DELAYED)))
        util_est_enqueue(cfs_rq, p);
    if (flags & ENQUEUE_DELAYED) {
        requeue_delayed_entity(se);
        return;
    }
    int h_nr_runnable = (flags & ENQUEUE_WAKEUP) ? 1 : !se->sched_delayed;
    int h_nr_idle = task_has_idle_policy(p);
    bool was_empty = rq->cfs.h_nr_queued == 0;

    if (se->on_rq) {
        // A delayed entity enqueued again without the delayed flag: it ends its delay and
        // keeps its slice (a custom one too).
        if (se->sched_delayed)
            requeue_delayed_entity(se);
        __update_load_avg(cfs_rq, se, UPDATE_TG);
        if (se != cfs_rq->curr)
            min_vruntime_propagate(&se->run_node, nullptr);
    } else {
        enqueue_entity(cfs_rq, se, flags);
    }
    cfs_rq->h_nr_runnable += u32(h_nr_runnable);
    cfs_rq->h_nr_queued++;
    cfs_rq->h_nr_idle += u32(h_nr_idle);
    if (was_empty && rq->cfs.h_nr_queued)
        dl_server_start(&rq->fair_server);
    add_nr_running(rq, 1);
}

void enqueue_task_fair(rq *rq, task_struct *p, int flags) { __enqueue_task_fair(rq, p, flags); }

static __always_inline int __dequeue_entities(rq *rq, sched_entity *se, int flags)
{
    bool was_sched_idle = sched_idle_rq(rq);
    bool task_sleep = flags & DEQUEUE_SLEEP;
    bool task_delayed = flags & DEQUEUE_DELAYED;
    task_struct *p = task_of(se);
    int h_nr_idle = task_has_idle_policy(p);
    int h_nr_runnable = 1;
    if (!task_sleep && !task_delayed)
        h_nr_runnable = !se->sched_delayed;
    cfs_rq *cfs_rq = cfs_rq_of(se);

    __update_curr<true>(cfs_rq);
    clear_buddies(cfs_rq, se);
    if (task_delayed) {
        WARN_ON_ONCE(!se->sched_delayed);
    } else {
        bool sleep = (flags & DEQUEUE_SLEEP) && !(flags & (DEQUEUE_SPECIAL | ENQUEUE_REPLENISH));
        WARN_ON_ONCE(sleep && se->sched_delayed);
        const eligibility e = sleep ? eligibility_of(cfs_rq) : eligibility{};
        if (sleep && !eligible(e, se->vruntime)) {
            // The load-average update leaves the sums alone: the average comes from them.
            __update_load_avg(cfs_rq, se, 0);
            s64 lag = __entity_lag(cfs_rq, se, avg_vruntime_from(cfs_rq, e));
            se->vlag = se->sched_delayed ? delayed_lag(se, lag) : lag;
            se->sched_delayed = 1;
            cfs_rq->h_nr_runnable--;
            return -1;
        }
    }

    __update_load_avg(cfs_rq, se, task_on_rq_migrating(p) ? (UPDATE_TG | DO_DETACH) : UPDATE_TG);
    s64 lag = __entity_lag(cfs_rq, se, __avg_vruntime(cfs_rq));
    se->vlag = se->sched_delayed ? delayed_lag(se, lag) : lag;
    if (!(flags & DEQUEUE_SLEEP)) {
        se->deadline -= se->vruntime;
        se->rel_deadline = 1;
    }
    if (se != cfs_rq->curr)
        timeline_erase(cfs_rq, se);
    se->on_rq = 0;
    update_load_sub(&cfs_rq->load, se->load.weight);
    list_del_init(&se->group_node);
    cfs_rq->nr_queued--;
    if (task_delayed) {
        se->sched_delayed = 0;
        cfs_rq->h_nr_runnable++;
    }
    cfs_rq->h_nr_runnable -= u32(h_nr_runnable);
    cfs_rq->h_nr_queued--;
    cfs_rq->h_nr_idle -= u32(h_nr_idle);
    sub_nr_running(rq, 1);
    if (!was_sched_idle && sched_idle_rq(rq))
        rq->next_balance = jiffies;

    if (task_delayed) {
        WARN_ON_ONCE(!task_sleep);
        WARN_ON_ONCE(p->on_rq != 1);
        if (p->sched_contributes_to_load)
            rq->nr_uninterruptible++;
        if (p->in_iowait)
            atomic_inc(&rq->nr_iowait);
        WRITE_ONCE(p->on_rq, 0u);
    }
    return 1;
}

int dequeue_entities(rq *rq, sched_entity *se, int flags) { return __dequeue_entities(rq, se, flags); }

static __always_inline bool __dequeue_task_fair(rq *rq, task_struct *p, int flags)
{
    if (!p->se.sched_delayed)
        util_est_dequeue(&rq->cfs, p);
    util_est_update(p, flags & DEQUEUE_SLEEP);
    return __dequeue_entities(rq, &p->se, flags) >= 0;
}

bool dequeue_task_fair(rq *rq, task_struct *p, int flags) { return __dequeue_task_fair(rq, p, flags); }

// ---- picking --------------------------------------------------------------------------------

[[gnu::always_inline]] task_struct *pick_task_fair(rq *rq, rq_flags *)
{
    cfs_rq *cfs_rq = &rq->cfs;
    for (;;) {
        if (!cfs_rq->nr_queued)
            return nullptr;
        if (cfs_rq->curr && cfs_rq->curr->on_rq)
            __update_curr(cfs_rq);
        sched_entity *se = __pick_eevdf(cfs_rq, true);
        if (!se)
            return nullptr;
        if (se->sched_delayed) {
            dequeue_entities(rq, se, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
            continue;
        }
        return task_of(se);
    }
}

template <bool charged> static void put_prev_entity_fair(rq *rq, task_struct *prev);

// The put step of the fair pick: pick_task_fair has charged the running entity (it does so
// whenever that entity is queued, the only case in which the put charges).
static __always_inline void put_prev_task_fair_charged(rq *rq, task_struct *prev, task_struct *)
{
    put_prev_entity_fair<true>(rq, prev);
}

template <bool swapped> static __always_inline void __set_next_task_fair(rq *rq, task_struct *p, bool first);

// The hand-over between two queued entities when the tree holds only the one picked: the put
// would insert prev under next and the set would erase next again, which leaves prev alone in
// the tree, the black root and leftmost node with its own augmented values.  That tree is made
// directly; the sums, load averages and everything else change as in the two steps.
static __always_inline bool put_prev_set_next_swap(rq *rq, task_struct *prev, task_struct *next)
{
    cfs_rq *cfs_rq = &rq->cfs;
    sched_entity *pse = &prev->se, *se = &next->se;
    rbtree_node *node = &se->run_node;
    if (prev == next || rq->curr != prev || prev->sched_class != &fair_sched_class || !pse->on_rq ||
        cfs_rq->curr != pse || cfs_rq->tasks_timeline.root.node != node || node->left || node->right)
        return false;
    prev->dl_server = nullptr;
    next->dl_server = rq->dl_server;
    rq->dl_server = nullptr;
    // The put: pick_task_fair has charged prev, and so has checked the clock's update for the
    // reads below.
    sum_w_vruntime_add(cfs_rq, pse);
    pse->min_vruntime = pse->vruntime;
    pse->min_slice = pse->slice;
    pse->max_slice = pse->slice;
    __update_load_avg_at(__rq_clock_pelt(rq), cfs_rq, pse, 0);
    cfs_rq->curr = nullptr;
    // The set, its erase as the swap.
    clear_buddies(cfs_rq, se);
    rbtree_node *pnode = &pse->run_node;
    pnode->left = pnode->right = nullptr;
    rb_set_parent_colour(pnode, nullptr, RB_BLACK);
    cfs_rq->tasks_timeline.root.node = pnode;
    cfs_rq->tasks_timeline.leftmost = pnode;
    sum_w_vruntime_sub(cfs_rq, se);
    __set_next_task_fair<true>(rq, next, true);
    return true;
}

static __always_inline task_struct *__pick_next_task_fair(rq *rq, task_struct *prev, rq_flags *rf)
{
    for (;;) {
        task_struct *p = pick_task_fair(rq, rf);
        if (p) {
            if (!put_prev_set_next_swap(rq, prev, p))
                put_prev_set_next_task<put_prev_task_fair, set_next_task_fair, put_prev_task_fair_charged>(rq, prev, p);
            return p;
        }
        if (!rf)
            return nullptr;
        int new_tasks = sched_balance_newidle(rq, rf);
        if (new_tasks < 0)
            return RETRY_TASK;
        if (new_tasks == 0)
            return nullptr;
    }
}

task_struct *pick_next_task_fair(rq *rq, task_struct *prev, rq_flags *rf) { return __pick_next_task_fair(rq, prev, rf); }

task_struct *block_and_pick_next_fair(rq *rq, task_struct *prev, int flags, rq_flags *rf)
{
    // dequeue_task without the clock update (flags carry the no-clock flag).
    if (__dequeue_task_fair(rq, prev, flags))
        block_task_dequeued(rq, prev);
    rq->dl_server = nullptr;
    if (rq->nr_running != rq->cfs.h_nr_queued)
        return RETRY_TASK;
    return __pick_next_task_fair(rq, prev, rf);
}

// charged: the running entity has been charged under the current clock (the fair pick does
// that first), so a second charge would find nothing to add.
template <bool charged> static __always_inline void put_prev_entity_fair(rq *rq, task_struct *prev)
{
    sched_entity *se = &prev->se;
    cfs_rq *cfs_rq = &rq->cfs;
    if (se->on_rq) {
        if (!charged || cfs_rq->curr != se)
            __update_curr(cfs_rq);
        if (se->on_rq) {
            timeline_insert(cfs_rq, se);
            __update_load_avg(cfs_rq, se, 0);
        }
    }
    WARN_ON_ONCE(cfs_rq->curr != se);
    cfs_rq->curr = nullptr;
}

// Always in line in the fair pick's own put-and-set step (the class table holds it too).
[[gnu::always_inline]] void put_prev_task_fair(rq *rq, task_struct *prev, task_struct *)
{
    put_prev_entity_fair<false>(rq, prev);
}

// swapped: the entity has been taken out of the tree and its buddy cleared already.
template <bool swapped> static __always_inline void __set_next_task_fair(rq *rq, task_struct *p, bool first)
{
    sched_entity *se = &p->se;
    cfs_rq *cfs_rq = &rq->cfs;
    if (!swapped)
        clear_buddies(cfs_rq, se);
    if (se->on_rq) {
        if (!swapped) {
            timeline_erase(cfs_rq, se);
            __update_load_avg(cfs_rq, se, UPDATE_TG);
        } else {
            // The queue was aged under this clock by the put just before, with nothing removed
            // since: its update would find nothing to do.
            u64 now = __rq_clock_pelt(rq);
            if (se->avg.last_update_time && !pelt_unchanged(now, &se->avg))
                __update_load_avg_se(now, cfs_rq, se);
        }
        if (first)
            set_protect_slice(cfs_rq, se);
    }
    se->exec_start = swapped ? rq->clock_task : rq_clock_task(rq);
    WARN_ON_ONCE(cfs_rq->curr);
    cfs_rq->curr = se;
    se->prev_sum_exec_runtime = se->sum_exec_runtime;
    if (task_on_rq_queued(p))
        list_move(&se->group_node, &rq->cfs_tasks);
    if (first)
        WARN_ON_ONCE(se->sched_delayed);
}

[[gnu::always_inline]] void set_next_task_fair(rq *rq, task_struct *p, bool first) { __set_next_task_fair<false>(rq, p, first); }

void task_tick_fair(rq *rq, task_struct *curr, int)
{
    __update_curr(&rq->cfs);
    __update_load_avg(&rq->cfs, &curr->se, UPDATE_TG);
}

// ---- wake-up preemption and yielding --------------------------------------------------------

[[gnu::always_inline]] void wakeup_preempt_fair(rq *rq, task_struct *p, int wake_flags)
{
    task_struct *curr = rq->curr;
    sched_entity *se = &curr->se, *pse = &p->se;
    cfs_rq *cfs_rq = &rq->cfs;

    if (p->sched_class != &fair_sched_class || se == pse || test_tsk_thread_flag(curr, tif_need_resched))
        return;
    if (task_has_idle_policy(curr) && !task_has_idle_policy(p)) {
        cancel_protect_slice(cfs_rq, se);
        resched_curr_lazy(rq);
        return;
    }
    if (task_has_idle_policy(p) || p->policy != SCHED_NORMAL)
        return;
    if (curr->sched_class != &fair_sched_class)
        return;

    __update_curr<true>(cfs_rq);
    bool short_mode = se->slice > pse->slice;
    if (!short_mode && ((wake_flags & WF_FORK) || pse->sched_delayed))
        return;

    sched_entity *e = __pick_eevdf(cfs_rq, !short_mode);
    while (e && e->sched_delayed) {
        dequeue_entities(rq, e, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
        e = cfs_rq->nr_queued ? __pick_eevdf(cfs_rq, !short_mode) : nullptr;
    }
    if (e == pse) {
        if (short_mode)
            cancel_protect_slice(cfs_rq, se);
        resched_curr_lazy(rq);
        return;
    }
    u64 v = se->vruntime + calc_delta_fair(cfs_rq_min_slice(cfs_rq), se);
    se->vprot = min_vruntime(se->vprot, v);
}

// wakeup_preempt of a fair task: to this class directly when it is the queue's preemption
// class, then the end of wakeup_preempt.
static __always_inline void wakeup_preempt_from_fair(rq *rq, task_struct *p, int wake_flags)
{
    if (rq->preempt_class != &fair_sched_class) {
        wakeup_preempt(rq, p, wake_flags);
        return;
    }
    wakeup_preempt_fair(rq, p, wake_flags);
    wakeup_preempt_skip_clock(rq);
}

// The enqueue with the delayed flag and wakeup_preempt in one frame: wakeup_preempt goes to this
// class directly when it is the queue's preemption class, and ends as that does.
void ttwu_runnable_fair(rq *rq, task_struct *p, int wake_flags)
{
    if (p->se.sched_delayed)
        __enqueue_task_fair(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_DELAYED);
    if (!task_on_cpu(p))
        wakeup_preempt_from_fair(rq, p, wake_flags);
}

// activate_task and wakeup_preempt of a fair task, in one frame.
void activate_task_fair(rq *rq, task_struct *p, int en_flags, int wake_flags)
{
    if (task_on_rq_migrating(p))
        en_flags |= ENQUEUE_MIGRATED;
    __enqueue_task_fair(rq, p, en_flags);
    WRITE_ONCE(p->on_rq, u32(TASK_ON_RQ_QUEUED));
    wakeup_preempt_from_fair(rq, p, wake_flags);
}

void yield_task_fair(rq *rq)
{
    task_struct *curr = rq->curr;
    cfs_rq *cfs_rq = &rq->cfs;
    sched_entity *se = &curr->se;
    if (unlikely(rq->nr_running == 1))
        return;
    clear_buddies(cfs_rq, se);
    update_rq_clock(rq);
    __update_curr(cfs_rq);
    rq_clock_skip_update(rq);
    if (entity_eligible(cfs_rq, se)) {
        se->vruntime = se->deadline;
        update_deadline(cfs_rq, se);
    }
}

bool yield_to_task_fair(rq *rq, task_struct *p)
{
    sched_entity *se = &p->se;
    if (!se->on_rq)
        return false;
    set_next_buddy(se);
    yield_task_fair(rq);
    return true;
}

unsigned int get_rr_interval_fair(rq *rq, task_struct *task)
{
    if (!rq->cfs.load.weight)
        return 0;
    return unsigned(task->se.slice / TICK_NSEC);
}

// ---- weight, priority and class changes -----------------------------------------------------

void reweight_task_fair(rq *rq, task_struct *p, const load_weight *lw)
{
    sched_entity *se = &p->se;
    cfs_rq *cfs_rq = &rq->cfs;
    bool curr = cfs_rq->curr == se;
    bool rel_vprot = false;
    u64 avruntime = 0;
    u32 weight = lw->weight;

    if (se->on_rq) {
        __update_curr(cfs_rq);
        avruntime = __avg_vruntime(cfs_rq);
        se->vlag = __entity_lag(cfs_rq, se, avruntime);
        se->deadline -= avruntime;
        se->rel_deadline = 1;
        if (curr && protect_slice(se)) {
            se->vprot -= avruntime;
            rel_vprot = true;
        }
        cfs_rq->nr_queued--;
        if (!curr)
            timeline_erase(cfs_rq, se);
        update_load_sub(&cfs_rq->load, se->load.weight);
    }
    dequeue_load_avg(cfs_rq, se);

    s32 old = s32(se->load.weight);
    se->vlag = div_s64(se->vlag * old, s32(weight));
    if (se->rel_deadline)
        se->deadline = u64(div_s64(s64(se->deadline) * old, s32(weight)));
    if (rel_vprot)
        se->vprot = u64(div_s64(s64(se->vprot) * old, s32(weight)));

    se->load.weight = weight;
    se->load.inv_weight = 0;
    se->avg.load_avg = static_cast<unsigned long>(div_u64(u64(weight) * se->avg.load_sum, get_pelt_divider(&se->avg)));
    enqueue_load_avg(cfs_rq, se);

    if (se->on_rq) {
        if (rel_vprot)
            se->vprot += avruntime;
        se->deadline += avruntime;
        se->rel_deadline = 0;
        se->vruntime = avruntime - u64(se->vlag);
        update_load_add(&cfs_rq->load, se->load.weight);
        if (!curr)
            timeline_insert(cfs_rq, se);
        cfs_rq->nr_queued++;
    }
    se->load.inv_weight = lw->inv_weight;
}

void prio_changed_fair(rq *rq, task_struct *p, u64 oldprio)
{
    if (!task_on_rq_queued(p) || u64(s64(p->prio)) == oldprio || rq->cfs.nr_queued == 1)
        return;
    if (task_current(rq, p)) {
        if (s64(p->prio) > s64(oldprio))
            resched_curr(rq);
    } else {
        wakeup_preempt(rq, p, 0);
    }
}

void switching_from_fair(rq *rq, task_struct *p)
{
    if (p->se.sched_delayed)
        dequeue_task(rq, p, DEQUEUE_SLEEP | DEQUEUE_DELAYED | DEQUEUE_NOCLOCK);
}

void switched_from_fair(rq *rq, task_struct *p)
{
    sched_entity *se = &p->se;
    if (se->avg.last_update_time) {
        __update_load_avg(&rq->cfs, se, 0);
        detach_entity_load_avg(&rq->cfs, se);
    }
}

void switched_to_fair(rq *rq, task_struct *p)
{
    sched_entity *se = &p->se;
    WARN_ON_ONCE(se->sched_delayed);
    __update_load_avg(&rq->cfs, se, 0);
    attach_entity_load_avg(&rq->cfs, se);
    if (task_on_rq_queued(p)) {
        if (task_current(rq, p))
            resched_curr(rq);
        else
            wakeup_preempt(rq, p, 0);
    }
}

void task_dead_fair(task_struct *p)
{
    if (p->se.sched_delayed) {
        rq_flags rf;
        rq *rq = task_rq_lock(p, &rf);
        if (p->se.sched_delayed) {
            update_rq_clock(rq);
            dequeue_entities(rq, &p->se, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
        }
        task_rq_unlock(rq, p, &rf);
    }
    remove_entity_load_avg(&p->se);
}

void migrate_task_rq_fair(task_struct *p, int)
{
    if (!task_on_rq_migrating(p))
        remove_entity_load_avg(&p->se);
    p->se.avg.last_update_time = 0;
}

// No capacity record is kept: every CPU (there is one) has the same capacity.
void task_fork_fair(task_struct *) {}

void set_cpus_allowed_fair(task_struct *p, affinity_context *ctx) { set_cpus_allowed_common(p, ctx); }

static void update_sysctl() { sysctl_sched_base_slice = normalized_sysctl_sched_base_slice; }
void rq_online_fair(rq *) { update_sysctl(); }
void rq_offline_fair(rq *) { update_sysctl(); }
void sched_init_granularity() { update_sysctl(); }

void __setparam_fair(task_struct *p, u64 sched_runtime, int nice)
{
    sched_entity *se = &p->se;
    p->static_prio = NICE_TO_PRIO(nice);
    if (sched_runtime) {
        se->custom_slice = 1;
        se->slice = sched_runtime < SCHED_SLICE_MIN ? SCHED_SLICE_MIN
                  : sched_runtime > SCHED_SLICE_MAX ? SCHED_SLICE_MAX
                                                    : sched_runtime;
    } else {
        se->custom_slice = 0;
        se->slice = sysctl_sched_base_slice;
    }
}

// ---- set-up ---------------------------------------------------------------------------------

void init_cfs_rq(cfs_rq *cfs_rq)
{
    *cfs_rq = ::vorel::cfs_rq{};
    cfs_rq->tasks_timeline = RB_ROOT_CACHED;
    cfs_rq->zero_vruntime = u64(-(s64(1) << 20));
}

static bool fair_server_has_tasks(sched_dl_entity *dl_se) { return dl_se->rq->cfs.nr_queued != 0; }

static task_struct *fair_server_pick_task(sched_dl_entity *dl_se, void *cookie)
{
    return pick_task_fair(dl_se->rq, static_cast<rq_flags *>(cookie));
}

void fair_server_init(rq *rq)
{
    sched_dl_entity *dl_se = &rq->fair_server;
    init_dl_entity(dl_se);
    dl_server_init(dl_se, rq, fair_server_has_tasks, fair_server_pick_task);
}

void init_sched_fair_class() { open_softirq(SCHED_SOFTIRQ, sched_balance_softirq); }

} // namespace vorel

// Load balancing and task placement of the fair class.  A CPU's scheduling domains, from the lowest
// upwards, each split into groups of CPUs; balancing compares the groups of a domain and pulls
// tasks from the busiest group's busiest queue to this one: periodically from the scheduler
// softirq, and when the CPU is about to go idle (new-idle balancing, sampled by the domain's recent
// success).  With one CPU no domain remains after the degenerate ones are removed, so what runs is
// the bookkeeping around going idle: the idle time stamp, the average idle time and the next
// balance time.
#include "sched.h"

#include <vorel/interrupt.h>
#include <vorel/kernel.h>
#include <vorel/kthread.h>
#include <vorel/math64.h>
#include <vorel/random.h>
#include <vorel/smp.h>

namespace vorel {

// Both balancing paths end in sched_balance_rq, which carries one lb_env through a pass: the group
// statistics choose a source group and set the imbalance and its unit, then a source queue is
// chosen, tasks are detached under its lock and attached under the destination's. The outcome is
// written back to the domain as nr_balance_failed and balance_interval, which decide how eager and
// how soon the next pass is. New-idle passes also record their cost and success, weighed later
// against the CPU's average idle time. Wakeup, fork and exec placement reads the same queue loads
// and domains but moves nothing; it only returns a CPU. Walks over the domains run inside an RCU
// read section, and no two queue locks are taken together here.
constinit unsigned long max_load_balance_interval = HZ / 10;

// A domain whose every task is pinned is retried at most this far apart (ms).
constexpr unsigned int MAX_PINNED_INTERVAL = 512;
// The new-idle statistics are recomputed every this many calls.
constexpr unsigned int NEWIDLE_STATS_CALLS = 1024;

// The second argument names the loop variable that the macro declares. A CPU without domains gives
// no iterations, and a continue in the body still steps to the parent. The caller must hold an RCU
// read section for as long as it uses the domain.
#define for_each_domain(cpu, __sd)                                                                                     \
    for (sched_domain *__sd = rcu_dereference(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)

// ---- CPU and task measures ------------------------------------------------------------------

static unsigned long capacity_of(int cpu) { return cpu_rq(cpu)->cpu_capacity; }
static unsigned long cpu_load(rq *rq) { return rq->cfs.avg.load_avg; }
static unsigned long cpu_runnable(rq *rq) { return rq->cfs.avg.runnable_avg; }
static unsigned long task_h_load(task_struct *p) { return p->se.avg.load_avg; }
static unsigned long task_util_est(task_struct *p)
{
    // util_est carries a flag in one of its bits, so the bit is masked off before the value is
    // compared as a number. The larger of estimate and average counts, so a task whose average
    // decayed while it slept is not underrated.
    unsigned long est = p->se.avg.util_est & ~UTIL_AVG_UNCHANGED;
    return est > p->se.avg.util_avg ? est : p->se.avg.util_avg;
}

static unsigned long cpu_util(int cpu, bool boost)
{
    // The averages are read with READ_ONCE because callers ask about other CPUs without holding
    // their queue locks. The three fields may therefore come from slightly different moments, and
    // the result is an estimate.
    cfs_rq *cfs_rq = &cpu_rq(cpu)->cfs;
    unsigned long util = READ_ONCE(cfs_rq->avg.util_avg);
    if (boost) {
        unsigned long runnable = READ_ONCE(cfs_rq->avg.runnable_avg);
        if (runnable > util)
            util = runnable;
    }
    // The result is the largest of the candidates, not their sum, and is capped at one CPU's full
    // capacity. On a scale of 1024, util_avg 300, runnable_avg 500 and util_est 400 give 400
    // without boost and 500 with it.
    unsigned long est = READ_ONCE(cfs_rq->avg.util_est);
    if (est > util)
        util = est;
    return util < SCHED_CAPACITY_SCALE ? util : SCHED_CAPACITY_SCALE;
}

unsigned long cpu_util_cfs(int cpu) { return cpu_util(cpu, false); }
unsigned long cpu_util_cfs_boost(int cpu) { return cpu_util(cpu, true); }

// The deadline bandwidth running on the queue, in capacity units.
static unsigned long cpu_bw_dl(rq *rq) { return (rq->dl.running_bw * SCHED_CAPACITY_SCALE) >> 20; }

unsigned long effective_cpu_util(int cpu, unsigned long util_cfs, unsigned long *min, unsigned long *max)
{
    rq *rq = cpu_rq(cpu);
    // Both bounds are optional outputs; sched_cpu_util passes null for each. A queued deadline
    // task raises the lower bound from its reserved bandwidth to full capacity.
    if (min) {
        *min = cpu_bw_dl(rq);
        if (rq->dl.dl_nr_running)
            *min = SCHED_CAPACITY_SCALE;
    }
    if (max)
        *max = SCHED_CAPACITY_SCALE;
    unsigned long util = util_cfs + READ_ONCE(rq->avg_rt.util_avg) + READ_ONCE(rq->avg_dl.util_avg);
    return util < SCHED_CAPACITY_SCALE ? util : SCHED_CAPACITY_SCALE;
}

unsigned long sched_cpu_util(int cpu) { return effective_cpu_util(cpu, cpu_util_cfs(cpu), nullptr, nullptr); }

// Every CPU has the same capacity and shares the caches: the asymmetric-capacity and packing rules
// have nothing to decide.
void update_misfit_status(task_struct *, rq *rq) { rq->misfit_task_load = 0; }
bool sched_asym_prefer(int a, int b) { return arch_asym_cpu_priority(a) > arch_asym_cpu_priority(b); }
bool asym_fits_cpu(unsigned long, unsigned long, unsigned long, int) { return true; }
bool cpus_share_cache(int, int) { return true; }
bool cpus_share_resources(int, int) { return true; }
bool cpus_equal_capacity(int, int) { return true; }

// Three conditions are needed: the idle task may still be current while a task is already queued,
// or while remote wakeups wait on the wake list, and in neither case will the CPU stay idle.
int idle_rq(rq *rq) { return rq->curr == rq->idle && !rq->nr_running && !rq->wake_list_pending; }

// ---- intervals and the new-idle statistics ---------------------------------------------------

void update_max_interval() { max_load_balance_interval = HZ * num_online_cpus() / 10; }

// The stored interval is in milliseconds and is returned in jiffies. With HZ at 1000, an interval
// of 8 and a busy factor of 16, a busy CPU gets 128 - 1 = 127 jiffies; with one CPU online the
// upper limit of HZ / 10 cuts that to 100.
unsigned long get_sd_balance_interval(sched_domain *sd, int cpu_busy)
{
    unsigned long interval = sd->balance_interval;
    if (cpu_busy)
        interval *= sd->busy_factor;
    interval = msecs_to_jiffies(unsigned(interval));
    // A busy CPU balances one jiffy early, so that it does not always meet its idle siblings'
    // balance in the same tick.
    if (cpu_busy && interval)
        interval -= 1;
    // The lower bound of 1 keeps a short interval that became zero from making the domain due
    // again in the same jiffy.
    return clamp(interval, 1ul, max_load_balance_interval);
}

// Only ever moves the caller's time earlier, so calling it for several domains leaves the earliest
// due time. The idle interval is used because the callers are about to go idle.
static void update_next_balance(sched_domain *sd, unsigned long *next_balance)
{
    unsigned long next = sd->last_balance + get_sd_balance_interval(sd, 0);
    if (time_after(*next_balance, next))
        *next_balance = next;
}

// A call that was skipped or pulled nothing passes 0; a successful one passes its sampling weight,
// so the sum estimates how many passes would have succeeded had each one run.
void update_newidle_stats(sched_domain *sd, unsigned int success)
{
    sd->newidle_call++;
    sd->newidle_success += success;
    if (sd->newidle_call >= NEWIDLE_STATS_CALLS) {
        // The ratio is successes per 1024 calls. The product is widened to 64 bits before the
        // division, so it cannot overflow.
        sd->newidle_ratio = unsigned(div_u64(u64(sd->newidle_success) * 1024, sd->newidle_call));
        // Halving both counters keeps half of the history, so recent results weigh more. From 1024
        // calls and 256 successes the ratio becomes 256 and the counters 512 and 128, and the next
        // recomputation is due 512 calls later.
        sd->newidle_call /= 2;
        sd->newidle_success /= 2;
    }
}

// Draws whether this new-idle pass runs: 0 means skip, any other value is the weight to report on
// success. With a ratio of 255, random values 0 to 256 out of 1024 run the pass, about one in
// four, and the weight is (128 + 1024) / 256 = 4.
unsigned int newidle_balance_weight(const sched_domain *sd, u32 rnd)
{
    unsigned int ratio = sd->newidle_ratio;
    if (ratio >= 1024)
        return 1;
    // Because of the + 1, a domain with ratio 0 still runs now and then, on random values 0 and 1.
    // Without that it could never record a success and would stay off for good.
    if ((rnd & 1023) > ratio + 1)
        return 0;
    // A sampled pass stands for the 1024 / (ratio + 1) passes it represents, rounded.
    return ((ratio + 1) / 2 + 1024) / (ratio + 1);
}

// Keeps a slowly falling maximum of the pass cost and returns true only when this call decayed it.
// A cost of 0 can never raise the maximum, so sched_balance_domains passes 0 to request just the
// decay.
bool update_newidle_cost(sched_domain *sd, u64 cost)
{
    if (cost > sd->max_newidle_lb_cost) {
        sd->max_newidle_lb_cost = cost;
        sd->last_decay_max_lb_cost = jiffies;
    } else if (time_after(jiffies, sd->last_decay_max_lb_cost + HZ)) {
        // About 1.2 percent is taken off at most once per second, so 1000 becomes 988. The time
        // stamp is also set when the maximum is raised, so a new peak stands for at least a
        // second.
        sd->max_newidle_lb_cost = sd->max_newidle_lb_cost * 253 / 256;
        sd->last_decay_max_lb_cost = jiffies;
        return true;
    }
    return false;
}

// ---- group statistics -----------------------------------------------------------------------

static bool group_is_overloaded(unsigned int imbalance_pct, sg_lb_stats *sgs)
{
    // With no more tasks than CPUs the group is not overloaded, however high its utilization.
    if (sgs->sum_nr_running <= sgs->group_weight)
        return false;
    // With capacity 1024 and imbalance_pct 117, utilization from 876 up counts as overloaded,
    // since 876 * 117 = 102492 exceeds 102400. The runnable test below puts the margin on the
    // other side: runnable must reach 1199, because time spent waiting may exceed capacity
    // somewhat before it matters.
    if (sgs->group_capacity * 100 < sgs->group_util * imbalance_pct)
        return true;
    return sgs->group_capacity * imbalance_pct < sgs->group_runnable * 100;
}

static bool group_has_capacity(unsigned int imbalance_pct, sg_lb_stats *sgs)
{
    // Fewer tasks than CPUs means that some CPU has nothing to run, which settles the question
    // without the averages.
    if (sgs->sum_nr_running < sgs->group_weight)
        return true;
    if (sgs->group_capacity * imbalance_pct < sgs->group_runnable * 100)
        return false;
    return sgs->group_util * imbalance_pct < sgs->group_capacity * 100;
}

// The first matching test wins, so the order of the tests is the priority of the types. Callers
// compare the results with < and >, so the numeric order of the enumerators is part of the
// contract: a new type must be placed correctly both here and there.
group_type group_classify(unsigned int imbalance_pct, sched_group *group, sg_lb_stats *sgs)
{
    if (group_is_overloaded(imbalance_pct, sgs))
        return group_overloaded;
    if (group->sgc->imbalance)
        return group_imbalanced;
    if (sgs->group_asym_packing)
        return group_asym_packing;
    if (sgs->group_smt_balance)
        return group_smt_balance;
    if (sgs->group_misfit_task_load)
        return group_misfit_task;
    if (group_has_capacity(imbalance_pct, sgs))
        return group_has_spare;
    return group_fully_busy;
}

// Refreshes the capacity of the domain's first group, the one holding the given CPU. Above the
// lowest level it sums the values stored in the child domain's groups, so it is only as fresh as
// they are; the children have to be updated first.
void update_group_capacity(sched_domain *sd, int cpu)
{
    sched_group *sdg = sd->groups;
    unsigned long interval = msecs_to_jiffies(sd->balance_interval);
    // Sets when update_sd_lb_stats will next refresh this group, so the capacity is not recomputed
    // on every pass.
    sdg->sgc->next_update = jiffies + clamp(interval, 1ul, max_load_balance_interval);
    unsigned long capacity = 0, min_capacity = ~0ul, max_capacity = 0;
    if (!sd->child) {
        capacity = min_capacity = max_capacity = capacity_of(cpu);
    } else {
        sched_group *group = sd->child->groups;
        do {
            sched_group_capacity *sgc = group->sgc;
            capacity += sgc->capacity;
            if (sgc->min_capacity < min_capacity)
                min_capacity = sgc->min_capacity;
            if (sgc->max_capacity > max_capacity)
                max_capacity = sgc->max_capacity;
            group = group->next;
        } while (group != sd->child->groups);
    }
    sdg->sgc->capacity = capacity;
    sdg->sgc->min_capacity = min_capacity;
    sdg->sgc->max_capacity = max_capacity;
}

// A load per unit of capacity (0 for no capacity), the measure groups are compared by.
static unsigned long scaled_load(unsigned long load, unsigned long capacity)
{
    return capacity ? load * SCHED_CAPACITY_SCALE / capacity : 0;
}

static void update_sg_lb_stats(lb_env *env, sched_group *group, sg_lb_stats *sgs, bool *sg_overloaded)
{
    *sgs = sg_lb_stats{};
    for (unsigned i = 0; i < nr_cpu_ids; i++) {
        // Both masks must hold the CPU. env->cpus shrinks while sched_balance_rq retries, so a CPU
        // given up there also drops out of the statistics, and another group may then come out as
        // the busiest.
        if (!cpumask_test_cpu(i, sched_group_span(group)) || !cpumask_test_cpu(i, env->cpus))
            continue;
        rq *rq = cpu_rq(int(i));
        sgs->group_load += cpu_load(rq);
        sgs->group_util += cpu_util_cfs(int(i));
        sgs->group_runnable += cpu_runnable(rq);
        sgs->sum_h_nr_running += rq->cfs.h_nr_queued;
        unsigned int nr_running = rq->nr_running;
        sgs->sum_nr_running += nr_running;
        // A single queue with a waiting task is enough. The caller passes the same flag for each
        // group, so it gathers the answer for the whole domain.
        if (nr_running > 1)
            *sg_overloaded = true;
        if (!nr_running && idle_cpu(int(i)))
            sgs->idle_cpus++;
    }
    sgs->group_capacity = group->sgc->capacity;
    sgs->group_weight = group->group_weight;
    // Classification reads the sums, the capacity and the weight, so it has to come after all of
    // them are filled in.
    sgs->group_type = group_classify(env->sd->imbalance_pct, group, sgs);
    // Only an overloaded group gets its average load here. For other types the field keeps its
    // reset value, and calculate_imbalance works out the local group's when it needs it.
    if (sgs->group_type == group_overloaded)
        sgs->avg_load = scaled_load(sgs->group_load, sgs->group_capacity);
}

// Whether the group is busier than the busiest found so far.
static bool update_sd_pick_busiest(sd_lb_stats *sds, sg_lb_stats *sgs)
{
    sg_lb_stats *busiest = &sds->busiest_stat;
    // A group without fair tasks offers nothing to pull, so it is refused even when no candidate
    // exists yet. If this holds for every other group, sds->busiest stays null and the pass ends
    // as balanced.
    if (!sgs->sum_h_nr_running)
        return false;
    if (!sds->busiest)
        return true;
    // A higher type wins whatever the loads are; the figures below only separate groups of the
    // same type.
    if (sgs->group_type != busiest->group_type)
        return sgs->group_type > busiest->group_type;
    switch (sgs->group_type) {
    case group_overloaded:
    case group_fully_busy:
        return sgs->avg_load > busiest->avg_load;
    case group_imbalanced:
        return false; // the first one found stays
    case group_misfit_task:
        return sgs->group_misfit_task_load > busiest->group_misfit_task_load;
    case group_asym_packing:
    case group_smt_balance:
        return false;
    case group_has_spare:
        // Between groups with room to spare, fewer idle CPUs means busier; only on a tie does the
        // number of running tasks decide.
        if (sgs->idle_cpus != busiest->idle_cpus)
            return sgs->idle_cpus < busiest->idle_cpus;
        return sgs->sum_nr_running > busiest->sum_nr_running;
    }
    return false;
}

// Walks the ring of groups once, fills in the statistics of the local group and of the busiest
// other group, and sums load and capacity over the domain.
void update_sd_lb_stats(lb_env *env, sd_lb_stats *sds)
{
    sched_group *sg = env->sd->groups;
    bool sg_overloaded = false;
    *sds = sd_lb_stats{};
    sds->prefer_sibling = env->sd->child && (env->sd->child->flags & SD_PREFER_SIBLING);
    do {
        bool local_group = cpumask_test_cpu(unsigned(env->dst_cpu), sched_group_span(sg));
        // The local group is written straight into sds. The others share one scratch record, which
        // is copied only when its group becomes the new busiest.
        sg_lb_stats tmp, *sgs = local_group ? &sds->local_stat : &tmp;
        if (local_group) {
            sds->local = sg;
            // A new-idle pass skips the capacity refresh to stay short; the periodic pass does it
            // once next_update has come.
            if (env->idle != CPU_NEWLY_IDLE && time_after_eq(jiffies, sg->sgc->next_update))
                update_group_capacity(env->sd, env->dst_cpu);
        }
        update_sg_lb_stats(env, sg, sgs, &sg_overloaded);
        if (!local_group && update_sd_pick_busiest(sds, sgs)) {
            sds->busiest = sg;
            sds->busiest_stat = *sgs;
        }
        // The local group is part of the totals too, because the imbalance is measured against the
        // average of the whole domain.
        sds->total_load += sgs->group_load;
        sds->total_capacity += sgs->group_capacity;
        sg = sg->next;
    } while (sg != env->sd->groups);
    // The top domain tells the root domain whether some queue has more than one task.
    if (!env->sd->parent && env->dst_rq->rd)
        WRITE_ONCE(env->dst_rq->rd->overloaded, sg_overloaded);
}

// Returns 0 unless the child domain prefers spreading tasks over siblings, the domain is not a
// NUMA one and both groups were found. calculate_imbalance uses the value as a task count,
// sched_balance_find_src_group only as a yes or no.
long sibling_imbalance(lb_env *env, sd_lb_stats *sds, sg_lb_stats *busiest, sg_lb_stats *local)
{
    if ((env->sd->flags & SD_NUMA) || !sds->prefer_sibling || !sds->busiest || !sds->local)
        return 0;
    // Tasks per core compared between the two groups: half the difference, rounded up, moves.
    long ncores_busiest = sds->busiest->cores ? sds->busiest->cores : 1;
    long ncores_local = sds->local->cores ? sds->local->cores : 1;
    // Cross-multiplying compares tasks per core without losing fractions. Three tasks on two cores
    // against one task on one core gives 1 * 3 - 2 * 1 = 1, so the first group is still the
    // busier; integer division would have called them equal.
    long diff = ncores_local * long(busiest->sum_nr_running) - ncores_busiest * long(local->sum_nr_running);
    if (diff <= 0)
        return 0;
    long imbalance = (2 * diff + ncores_local + ncores_busiest) / (ncores_local + ncores_busiest);
    if (imbalance <= 1 && !local->sum_nr_running && busiest->sum_nr_running > 1)
        imbalance = 2;
    return imbalance;
}

// Sets env->imbalance together with env->migration_type, which gives its unit: tasks, utilization
// or load. detach_tasks subtracts in that same unit, so the two must be set as a pair.
static void calculate_imbalance(lb_env *env, sd_lb_stats *sds)
{
    sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;
    if (busiest->group_type == group_misfit_task) {
        env->migration_type = migrate_misfit;
        env->imbalance = 1;
        return;
    }
    if (busiest->group_type == group_asym_packing || busiest->group_type == group_imbalanced ||
        busiest->group_type == group_smt_balance) {
        env->migration_type = migrate_task;
        env->imbalance = 1;
        return;
    }
    if (local->group_type == group_has_spare) {
        if (busiest->group_type > group_fully_busy) {
            // Fill the local group's spare capacity.
            env->migration_type = migrate_util;
            // A local group with capacity 4096 and utilization 3000 asks for 1096 units.
            // Utilization may exceed capacity, so the difference is taken signed; when nothing is
            // left, one task is asked for, since the other group is still in the worse state.
            long spare = long(local->group_capacity) - long(local->group_util);
            env->imbalance = spare > 0 ? spare : 0;
            if (!env->imbalance) {
                env->migration_type = migrate_task;
                env->imbalance = 1;
            }
            return;
        }
        env->migration_type = migrate_task;
        long imbalance = sibling_imbalance(env, sds, busiest, local);
        if (!imbalance) {
            // Moving half of the difference evens out the idle CPUs: 6 idle here against 2 there
            // moves 2 tasks and leaves 4 on each side. A difference of 1 rounds down to 0 and
            // nothing moves.
            long idle = long(local->idle_cpus) - long(busiest->idle_cpus);
            imbalance = idle > 0 ? idle / 2 : 0;
        }
        env->imbalance = imbalance;
        return;
    }
    // A local group that is neither spare nor overloaded has no average load yet, so it and the
    // domain average are computed here. For an overloaded local group sched_balance_find_src_group
    // has already done both, and the formula below relies on it.
    if (local->group_type < group_overloaded) {
        local->avg_load = scaled_load(local->group_load, local->group_capacity);
        if (local->avg_load >= busiest->avg_load) {
            env->imbalance = 0;
            return;
        }
        sds->avg_load = scaled_load(sds->total_load, sds->total_capacity);
        if (local->avg_load >= sds->avg_load) {
            env->imbalance = 0;
            return;
        }
    }
    // Move load until both groups reach the domain's average.
    env->migration_type = migrate_load;
    // The smaller of two amounts is moved: what the busiest group has above the average and what
    // the local one lacks. With capacities of 1024, loads of 2048 and 512 average 1280; each side
    // is 768 away, so 768 moves and neither group passes the average.
    unsigned long a = (busiest->avg_load - sds->avg_load) * busiest->group_capacity;
    unsigned long b = (sds->avg_load - local->avg_load) * local->group_capacity;
    env->imbalance = long((a < b ? a : b) / SCHED_CAPACITY_SCALE);
}

// Returns a group only together with a nonzero env->imbalance; each null return leaves the
// imbalance at 0. A caller that gets a group can therefore go on to pick a queue and detach.
sched_group *sched_balance_find_src_group(lb_env *env)
{
    sd_lb_stats sds;
    update_sd_lb_stats(env, &sds);
    sg_lb_stats *local = &sds.local_stat, *busiest = &sds.busiest_stat;
    if (!sds.busiest || !busiest->sum_nr_running)
        goto out_balanced;
    // These types call for a move whatever the load averages say, so the comparisons that could
    // declare the domain balanced are skipped.
    if (busiest->group_type == group_imbalanced || busiest->group_type == group_misfit_task ||
        busiest->group_type == group_asym_packing)
        goto force_balance;
    // A local group in a worse state than the busiest other one should not take on more work.
    if (local->group_type > busiest->group_type)
        goto out_balanced;
    // Two overloaded groups are compared by load. The local one must lie below both the busiest
    // and the domain average, and the gap must exceed the tolerance: with imbalance_pct 117 and a
    // local load of 1000, the busiest needs more than 1170.
    if (local->group_type == group_overloaded) {
        if (local->avg_load >= busiest->avg_load)
            goto out_balanced;
        sds.avg_load = scaled_load(sds.total_load, sds.total_capacity);
        if (local->avg_load >= sds.avg_load)
            goto out_balanced;
        // Within the domain's tolerance of the local group's load.
        if (100 * busiest->avg_load <= env->sd->imbalance_pct * local->avg_load)
            goto out_balanced;
    }
    // When both groups have room, small differences are ignored: at most one task more than CPUs
    // there, at most one idle CPU more here, and no sibling imbalance. Acting on these would
    // bounce tasks between groups for no gain.
    if (busiest->group_type == group_has_spare && local->group_type == group_has_spare &&
        busiest->sum_nr_running <= busiest->group_weight + 1 && local->idle_cpus <= busiest->idle_cpus + 1 &&
        !sibling_imbalance(env, &sds, busiest, local))
        goto out_balanced;
force_balance:
    calculate_imbalance(env, &sds);
    return env->imbalance ? sds.busiest : nullptr;
out_balanced:
    env->imbalance = 0;
    return nullptr;
}

// The queue of the group that holds the most of what the pass moves.
static rq *sched_balance_find_src_rq(lb_env *env, sched_group *group)
{
    // Stays null when every queue was passed over, which the caller treats as balanced.
    rq *busiest = nullptr;
    unsigned long busiest_value = 0;
    for (unsigned i = 0; i < nr_cpu_ids; i++) {
        if (!cpumask_test_cpu(i, sched_group_span(group)) || !cpumask_test_cpu(i, env->cpus))
            continue;
        rq *rq = cpu_rq(int(i));
        if (!rq->cfs.h_nr_queued)
            continue;
        unsigned long value = 0;
        switch (env->migration_type) {
        case migrate_load:
            value = cpu_load(rq) * SCHED_CAPACITY_SCALE / (capacity_of(int(i)) ? capacity_of(int(i)) : 1);
            // A lone task heavier than the wanted amount would overshoot, and moving it would only
            // shift the imbalance here. The continue leaves the switch and goes on to the next
            // CPU.
            if (rq->nr_running == 1 && cpu_load(rq) > u64(env->imbalance))
                continue;
            break;
        case migrate_util:
            value = cpu_util_cfs(int(i));
            // Moving the only task of a queue would just carry its utilization to another CPU, so
            // such a queue is no source.
            if (rq->nr_running <= 1)
                continue;
            break;
        case migrate_task:
            value = rq->nr_running;
            break;
        case migrate_misfit:
            value = rq->misfit_task_load;
            break;
        }
        // The first queue that qualifies is accepted even with a value of 0; after that only a
        // strictly larger one replaces it, so ties go to the lowest CPU number.
        if (!busiest || value > busiest_value) {
            busiest = rq;
            busiest_value = value;
        }
    }
    return busiest;
}

// ---- moving tasks ---------------------------------------------------------------------------

static int task_hot(task_struct *p, lb_env *env)
{
    // A nonzero result means the task probably still has its data in the source CPU's cache and
    // should stay for now. Tasks of other classes and SCHED_IDLE tasks are not held back for that.
    if (p->sched_class != &fair_sched_class || p->policy == SCHED_IDLE)
        return 0;
    // CPUs at this level are threads of one core and share its caches, so a move between them
    // loses nothing.
    if (env->sd->flags & SD_SHARE_CPUCAPACITY)
        return 0;
    // The task is the source queue's next buddy, so it is likely to run there soon; the
    // destination has work already and can do without it.
    if (env->dst_rq->nr_running && env->src_rq->cfs.next == &p->se)
        return 1;
    // The two extreme settings are handled first: all ones makes every task hot, 0 makes none hot.
    // The cast to signed below would turn all ones into -1 and reverse its meaning.
    u64 cost = sysctl_sched_migration_cost;
    if (cost == ~0ull)
        return 1;
    if (!cost)
        return 0;
    // A task is hot if its last execution began less than the migration cost ago. With a cost of
    // 500 microseconds, one from 200 microseconds ago stays and one from 800 may go.
    s64 delta = s64(rq_clock_task(env->src_rq) - p->se.exec_start);
    return delta < s64(cost);
}

// A task that is not eligible where it is would carry its negative lag to a queue with tasks.
static bool task_is_ineligible_on_dst_cpu(task_struct *p, int dst_cpu)
{
    cfs_rq *dst_cfs_rq = &cpu_rq(dst_cpu)->cfs;
    return dst_cfs_rq->nr_queued && !entity_eligible(&task_rq(p)->cfs, &p->se);
}

// Decides whether the task may move to env->dst_cpu, and records in env->flags why not. The order
// matters: tests that forbid a move come first, the cache test, which repeated failures can
// override, last. The source queue's lock must be held.
int can_migrate_task(task_struct *p, lb_env *env)
{
    p->sched_task_hot = 0;
    if (p->se.sched_delayed && env->migration_type != migrate_load)
        return 0;
    // This veto holds only while the domain has no failed pass on record; after one failure an
    // ineligible task may move as well.
    if (!env->sd->nr_balance_failed && task_is_ineligible_on_dst_cpu(p, env->dst_cpu))
        return 0;
    if (kthread_is_per_cpu(p))
        return 0;
    if (!cpumask_test_cpu(unsigned(env->dst_cpu), p->cpus_ptr)) {
        env->flags |= LBF_SOME_PINNED;
        // Another CPU of the destination group may take it instead.
        if (env->idle == CPU_NEWLY_IDLE || (env->flags & (LBF_DST_PINNED | LBF_ACTIVE_LB)) || !env->dst_grpmask)
            return 0;
        // Looks for a CPU in the destination group that is still a candidate and that the task may
        // use. The first one found goes to new_dst_cpu; LBF_DST_PINNED then stops later tasks from
        // searching again and tells sched_balance_rq to retry there.
        for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
            if (cpumask_test_cpu(cpu, env->dst_grpmask) && cpumask_test_cpu(cpu, env->cpus) &&
                cpumask_test_cpu(cpu, p->cpus_ptr)) {
                env->flags |= LBF_DST_PINNED;
                env->new_dst_cpu = int(cpu);
                break;
            }
        }
        return 0;
    }
    // One task that the destination may run is enough to prove that the queue is not wholly
    // pinned. The flag is cleared before the running test, so a running task counts for this
    // although it cannot be detached.
    env->flags &= ~LBF_ALL_PINNED;
    if (task_on_cpu(p) || task_current(env->src_rq, p))
        return 0;
    // An active balance is itself the answer to repeated failure, so cache warmth no longer
    // counts.
    if (env->flags & LBF_ACTIVE_LB)
        return 1;
    if (!task_hot(p, env))
        return 1;
    // After more failed passes than cache_nice_tries, balance is worth more than a warm cache.
    // sched_task_hot marks that the task was moved in spite of being hot.
    if (env->sd->nr_balance_failed > env->sd->cache_nice_tries) {
        p->sched_task_hot = 1;
        return 1;
    }
    return 0;
}

// DEQUEUE_NOCLOCK skips the clock update, so the caller must have updated the source queue's clock
// under its lock. From here until attach_task the task is on no queue.
void detach_task(task_struct *p, lb_env *env)
{
    deactivate_task(env->src_rq, p, DEQUEUE_NOCLOCK);
    WARN_ON_ONCE(env->dst_rq != this_rq());
    p->wake_cpu = u32(env->dst_cpu);
}

// The caller holds the destination's lock and has updated its clock, as ENQUEUE_NOCLOCK requires.
// The preemption check follows the enqueue so that the arriving task can displace the current one.
void attach_task(rq *rq, task_struct *p)
{
    WARN_ON_ONCE(rq != this_rq());
    activate_task(rq, p, ENQUEUE_NOCLOCK);
    wakeup_preempt(rq, p, 0);
}

// Detaches what the imbalance asks for from the source queue onto env->tasks: the count.
static int detach_tasks(lb_env *env)
{
    list_head *tasks = &env->src_rq->cfs_tasks;
    int detached = 0;
    // The caller looked at nr_running without the lock, so it is tested again here with the lock
    // held. A queue's last task is left alone.
    if (env->imbalance <= 0 || env->src_rq->nr_running <= 1)
        return 0;
    while (!list_empty(tasks)) {
        if (env->idle && env->src_rq->nr_running <= 1)
            break;
        // The count lives in env and so carries over when the caller comes back for more. Rejected
        // tasks return to the list, which therefore need not become empty; loop_max is what ends
        // the scan.
        env->loop++;
        if (env->loop > env->loop_max)
            break;
        if (env->loop > env->loop_break) {
            env->loop_break += sysctl_sched_nr_migrate;
            env->flags |= LBF_NEED_BREAK;
            break;
        }
        // Tasks are taken from the tail, and a rejected one goes to the head, so the next round
        // sees a different task.
        task_struct *p = container_of(tasks->prev, task_struct, se.group_node);
        if (!can_migrate_task(p, env)) {
            list_move(&p->se.group_node, tasks);
            continue;
        }
        switch (env->migration_type) {
        case migrate_load: {
            // A load of 0 counts as 1, so that each detached task lowers the imbalance and the
            // loop gets closer to its end.
            unsigned long load = task_h_load(p) ? task_h_load(p) : 1;
            // A task may overshoot by up to its own size. With an imbalance of 300, a load of 600
            // is taken because its half is not above 300, while 700 is put back. After enough
            // failed passes the limit is dropped and the larger task may go too.
            if (load / 2 > (unsigned long)env->imbalance && env->sd->nr_balance_failed <= env->sd->cache_nice_tries) {
                list_move(&p->se.group_node, tasks);
                continue;
            }
            env->imbalance -= long(load);
            break;
        }
        case migrate_util:
            env->imbalance -= long(task_util_est(p));
            break;
        case migrate_task:
            env->imbalance--;
            break;
        case migrate_misfit:
            env->imbalance = 0;
            break;
        }
        detach_task(p, env);
        // The node that linked the task into the source queue now links it into the private list,
        // so it can be on only one of them at a time.
        list_add(&p->se.group_node, &env->tasks);
        detached++;
        // A new-idle pass stops after one task: the CPU then has something to run, and scanning on
        // would only delay it.
        if (env->idle == CPU_NEWLY_IDLE || env->imbalance <= 0)
            break;
    }
    return detached;
}

// The counterpart of detach_tasks: what it put on env->tasks has to be attached here or the tasks
// would be lost. rq_lock does not disable interrupts, so the caller must have done so.
static void attach_tasks(lb_env *env)
{
    rq_flags rf;
    rq_lock(env->dst_rq, &rf);
    update_rq_clock(env->dst_rq);
    while (!list_empty(&env->tasks)) {
        task_struct *p = container_of(env->tasks.next, task_struct, se.group_node);
        // Enqueueing needs the list node again for the destination queue, so the task is unlinked
        // from the private list first.
        list_del_init(&p->se.group_node);
        attach_task(env->dst_rq, p);
    }
    rq_unlock(env->dst_rq, &rf);
}

int need_active_balance(lb_env *env)
{
    if (env->migration_type == migrate_misfit)
        return 1;
    // Repeated failures to move a task count as a task stuck where it is.
    return env->migration_type == migrate_task && env->sd->nr_balance_failed > env->sd->cache_nice_tries + 2;
}

// Pushes one task from the given queue to its push_cpu. The caller sets active_balance and
// push_cpu beforehand; this function clears active_balance in every case. Moving nothing is a
// normal outcome.
int active_load_balance_cpu_stop(void *data)
{
    rq *busiest_rq = static_cast<rq *>(data);
    int busiest_cpu = cpu_of(busiest_rq);
    int target_cpu = busiest_rq->push_cpu;
    rq *target_rq = cpu_rq(target_cpu);
    task_struct *p = nullptr;
    rq_flags rf;
    // This disables interrupts, and the plain unlock below leaves them disabled. They stay off
    // while the task is on neither queue, until the enable at the end.
    rq_lock_irq(busiest_rq, &rf);
    // The request was made without this lock, so its conditions are checked again: a CPU may have
    // gone inactive, or the queue may have drained to a single task.
    if (!cpu_active(unsigned(busiest_cpu)) || !cpu_active(unsigned(target_cpu)) || !busiest_rq->active_balance ||
        busiest_rq->nr_running <= 1 || busiest_rq == target_rq)
        goto out_unlock;
    {
        rcu_read_guard rcu;
        sched_domain *sd = nullptr;
        for_each_domain(target_cpu, d)
        {
            // The lowest domain of the target that also spans the source is used; can_migrate_task
            // reads the flags and the failure count of that level.
            if (cpumask_test_cpu(unsigned(busiest_cpu), sched_domain_span(d))) {
                sd = d;
                break;
            }
        }
        if (sd) {
            lb_env env = {};
            env.sd = sd;
            env.dst_cpu = target_cpu;
            env.dst_rq = target_rq;
            env.src_cpu = busiest_cpu;
            env.src_rq = busiest_rq;
            env.idle = CPU_IDLE;
            // env.cpus and env.dst_grpmask stay null here. This flag makes can_migrate_task return
            // before it would read them when the affinity does not fit.
            env.flags = LBF_ACTIVE_LB;
            update_rq_clock(busiest_rq);
            list_head *head = &busiest_rq->cfs_tasks;
            for (list_head *pos = head->prev; pos != head; pos = pos->prev) {
                task_struct *t = container_of(pos, task_struct, se.group_node);
                if (can_migrate_task(t, &env)) {
                    detach_task(t, &env);
                    p = t;
                    break;
                }
            }
        }
    }
out_unlock:
    // Cleared under the lock and on each path, as a set flag keeps sched_balance_rq from
    // requesting another push from this queue.
    busiest_rq->active_balance = 0;
    rq_unlock(busiest_rq, &rf);
    if (p) {
        // The source lock has been released by now, so the two queue locks are never held together
        // and need no order between them.
        rq_lock(target_rq, &rf);
        update_rq_clock(target_rq);
        attach_task(target_rq, p);
        rq_unlock(target_rq, &rf);
    }
    local_irq_enable();
    return 0;
}

// Whether this CPU is the one of its group that balances the domain: the first idle CPU of the
// group, or its balance CPU when none is idle; a new-idle pass always may.
static bool should_we_balance(lb_env *env)
{
    // The candidate mask starts with the active CPUs only, so an inactive CPU is refused even for
    // a new-idle pass.
    if (!cpumask_test_cpu(unsigned(env->dst_cpu), env->cpus))
        return false;
    if (env->idle == CPU_NEWLY_IDLE)
        return true;
    sched_group *sg = env->sd->groups;
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpumask_test_cpu(cpu, group_balance_mask(sg)) || !cpumask_test_cpu(cpu, env->cpus))
            continue;
        // The first idle CPU found decides at once, whichever it is. Every CPU of the group comes
        // to the same answer, so normally one of them does the work and the others stand back.
        if (idle_cpu(int(cpu)))
            return int(cpu) == env->dst_cpu;
    }
    return group_balance_cpu(sg) == env->dst_cpu;
}

// Runs one balancing pass of a domain and returns how many tasks detach_tasks moved. It clears
// *continue_balancing when another CPU is responsible, which tells the caller to leave the higher
// domains as well.
int sched_balance_rq(int this_cpu, rq *this_rq, sched_domain *sd, cpu_idle_type idle, int *continue_balancing)
{
    cpumask cpus;
    // A private copy of the candidates, since the retries below remove CPUs from it and the
    // domain's own span must not change.
    cpumask_and(&cpus, sched_domain_span(sd), cpu_active_mask);
    lb_env env = {};
    env.sd = sd;
    env.dst_cpu = this_cpu;
    env.dst_rq = this_rq;
    env.dst_grpmask = group_balance_mask(sd->groups);
    env.idle = idle;
    env.loop_break = sysctl_sched_nr_migrate;
    env.cpus = &cpus;
    INIT_LIST_HEAD(&env.tasks);
    int ld_moved = 0;
    rq *busiest = nullptr;
redo:
    if (!should_we_balance(&env)) {
        *continue_balancing = 0;
        goto out_balanced;
    }
    {
        sched_group *group = sched_balance_find_src_group(&env);
        if (!group)
            goto out_balanced;
        busiest = sched_balance_find_src_rq(&env, group);
    }
    if (!busiest || busiest == env.dst_rq)
        goto out_balanced;
    env.src_cpu = cpu_of(busiest);
    env.src_rq = busiest;
    // Assumed until disproved: can_migrate_task clears the flag at the first task that the
    // destination may run.
    env.flags |= LBF_ALL_PINNED;
    if (busiest->nr_running > 1) {
        // Limits how many tasks a pass looks at, and so how long the queue's lock is held with
        // interrupts off.
        env.loop_max = busiest->nr_running < sysctl_sched_nr_migrate ? busiest->nr_running : sysctl_sched_nr_migrate;
    more_balance:
        rq_flags rf;
        // Interrupts stay off across both lock sections. Between them the detached tasks are only
        // on env.tasks, and an interrupt there would prolong the time in which no CPU can run
        // them.
        unsigned long flags = arch_local_irq_save();
        rq_lock(busiest, &rf);
        update_rq_clock(busiest);
        int moved = detach_tasks(&env);
        rq_unlock(busiest, &rf);
        if (moved)
            attach_tasks(&env);
        arch_local_irq_restore(flags);
        ld_moved += moved;
        if (env.flags & LBF_NEED_BREAK) {
            env.flags &= ~LBF_NEED_BREAK;
            goto more_balance;
        }
        // What is left of the imbalance carries over: if 3 tasks were wanted and 1 moved, the
        // retry looks for 2. The CPU just tried leaves the mask, so it cannot be chosen again and
        // the retries come to an end.
        if ((env.flags & LBF_DST_PINNED) && env.imbalance > 0) {
            // Retry towards the CPU of the destination group that the pinned tasks allow.
            cpumask_clear_cpu(unsigned(env.dst_cpu), env.cpus);
            env.dst_cpu = env.new_dst_cpu;
            env.dst_rq = cpu_rq(env.dst_cpu);
            env.flags &= ~LBF_DST_PINNED;
            env.loop = 0;
            env.loop_break = sysctl_sched_nr_migrate;
            goto more_balance;
        }
        if (env.flags & LBF_ALL_PINNED) {
            // No task of this queue may come here, so its CPU is dropped and the search starts
            // again from the group statistics. Each round removes one CPU, which bounds the number
            // of rounds.
            cpumask_clear_cpu(unsigned(cpu_of(busiest)), env.cpus);
            if (!cpumask_empty(env.cpus)) {
                env.loop = 0;
                env.loop_break = sysctl_sched_nr_migrate;
                busiest = nullptr;
                goto redo;
            }
            goto out_all_pinned;
        }
    }
    if (!ld_moved) {
        // New-idle passes come often and may fail often. Counting them would quickly push
        // nr_balance_failed over the limits that release hot tasks and trigger an active balance.
        if (idle != CPU_NEWLY_IDLE)
            sd->nr_balance_failed++;
        // The running task is the one that needs pushing, so it must be allowed on this CPU. The
        // active_balance test keeps a second request from being made while one is pending.
        if (need_active_balance(&env) && !busiest->active_balance &&
            cpumask_test_cpu(unsigned(this_cpu), busiest->curr->cpus_ptr)) {
            busiest->active_balance = 1;
            busiest->push_cpu = this_cpu;
            // The count stays high enough to let hot tasks move but below the limit for another
            // active balance. With cache_nice_tries 1 it becomes 2: above 1, yet two more failures
            // are needed to exceed 3.
            sd->nr_balance_failed = sd->cache_nice_tries + 1;
            active_load_balance_cpu_stop(busiest);
        }
    } else {
        sd->nr_balance_failed = 0;
    }
    // Balancing had something to do, so the domain returns to its shortest interval, even if the
    // attempt moved nothing.
    sd->balance_interval = unsigned(sd->min_interval);
    return ld_moved;
out_balanced:
    sd->nr_balance_failed = 0;
out_all_pinned:
    // A new-idle pass leaves the periodic interval alone. For other passes it doubles: with a
    // maximum of 32, 8 grows to 16 and 32 and stops, while a domain whose tasks are all pinned
    // goes on to 512.
    if (env.idle == CPU_NEWLY_IDLE)
        return 0;
    // Nothing to do here for a while: look again less often.
    if (((env.flags & LBF_ALL_PINNED) && sd->balance_interval < MAX_PINNED_INTERVAL) ||
        sd->balance_interval < sd->max_interval)
        sd->balance_interval *= 2;
    return 0;
}

// ---- the periodic and the new-idle balance --------------------------------------------------

void sched_balance_domains(rq *rq, cpu_idle_type idle)
{
    int continue_balancing = 1;
    int cpu = cpu_of(rq);
    // A queue that runs only SCHED_IDLE tasks counts as not busy, so it balances at the short
    // interval.
    int busy = idle != CPU_IDLE && !sched_idle_rq(rq);
    // The starting value is also the upper limit: a CPU without domains looks again after 60
    // seconds.
    unsigned long next_balance = jiffies + 60 * HZ;
    bool need_decay = false, reached_top = true;
    u64 max_cost = 0;
    rcu_read_guard rcu;
    for_each_domain(cpu, sd)
    {
        need_decay = update_newidle_cost(sd, 0);
        max_cost += sd->max_newidle_lb_cost;
        // Once another CPU has taken over balancing, the walk goes on only as long as costs are
        // being decayed. Stopping early leaves max_cost a partial sum, and reached_top keeps it
        // from being stored.
        if (!continue_balancing) {
            if (need_decay)
                continue;
            reached_top = false;
            break;
        }
        unsigned long interval = get_sd_balance_interval(sd, busy);
        if (time_after_eq(jiffies, sd->last_balance + interval)) {
            // The pass may have pulled tasks, so idle and busy are evaluated again and the domains
            // above use the interval that fits the new state.
            if (sched_balance_rq(cpu, rq, sd, idle, &continue_balancing)) {
                idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
                busy = idle != CPU_IDLE && !sched_idle_rq(rq);
            }
            sd->last_balance = jiffies;
            interval = get_sd_balance_interval(sd, busy);
        }
        if (time_after(next_balance, sd->last_balance + interval))
            next_balance = sd->last_balance + interval;
    }
    // The sum over all domains is the cost of a full new-idle balance, and it can lower the stored
    // value as well as raise it. The migration cost is its floor, so the limit on avg_idle derived
    // from it does not shrink to nothing.
    if (reached_top)
        rq->max_idle_balance_cost = max_cost > sysctl_sched_migration_cost ? max_cost : sysctl_sched_migration_cost;
    rq->next_balance = next_balance;
}

void sched_balance_softirq()
{
    rq *rq = this_rq();
    cpu_idle_type idle = rq->idle_balance ? CPU_IDLE : CPU_NOT_IDLE;
    {
        // The averages are brought up to date before they are compared. The guard's block ends
        // before the balancing starts, because that takes queue locks itself and would deadlock on
        // this one.
        rq_lock_irqsave_guard g(rq);
        update_rq_clock(rq);
        update_other_load_avgs(rq);
        __update_blocked_fair(rq);
    }
    sched_balance_domains(rq, idle);
}

// Called with the queue locked and pinned, and returns with it locked again, though the lock may
// be dropped in between, so callers must not rely on queue state read earlier. Returns 0 when
// there is nothing to run, a positive number when fair tasks are there, and -1 when a higher class
// has work.
int sched_balance_newidle(rq *this_rq, rq_flags *rf)
{
    int this_cpu = cpu_of(this_rq);
    unsigned long next_balance = jiffies + HZ;
    int pulled_task = 0;
    u64 curr_cost = 0;
    // Pending remote wakeups will give this CPU work shortly, so searching for more is not worth
    // the time.
    if (this_rq->wake_list_pending)
        return 0;
    // Stamped before the search, so that the time spent balancing counts as idle time. The stamp
    // remains if nothing is found, and update_rq_avg_idle uses it later.
    this_rq->idle_stamp = rq_clock(this_rq);
    if (!cpu_active(unsigned(this_cpu)))
        return 0;
    {
        rcu_read_guard rcu;
        sched_domain *sd = rcu_dereference(this_rq->sd);
        if (!sd)
            goto out;
        // No queue has a task to spare, or the CPU is expected to be idle for less time than the
        // lowest domain has cost to balance. Either way the lock is not dropped.
        if (!READ_ONCE(this_rq->rd->overloaded) || this_rq->avg_idle < sd->max_newidle_lb_cost) {
            update_next_balance(sd, &next_balance);
            goto out;
        }
    }
    update_other_load_avgs(this_rq);
    __update_blocked_fair(this_rq);
    // Sets the baseline for the test after relocking: a class above fair seen there must have
    // arrived while the lock was free.
    if (sched_class_above(this_rq->preempt_class, &fair_sched_class))
        this_rq->preempt_class = &fair_sched_class;
    rq_unpin_lock(this_rq, rf);
    // sched_balance_rq locks the source queue and then this one to attach tasks, so this lock
    // cannot be held across it. Other CPUs may enqueue here in the meantime.
    raw_spin_rq_unlock(this_rq);
    {
        u64 t0 = sched_clock_cpu(this_cpu);
        int continue_balancing = 1;
        rcu_read_guard rcu;
        for_each_domain(this_cpu, sd)
        {
            update_next_balance(sd, &next_balance);
            // Stops once the time spent plus the next domain's cost exceeds the expected idle
            // time. With 500 expected, 200 spent and a domain that costs 350, it ends here.
            if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost)
                break;
            if (sd->flags & SD_BALANCE_NEWIDLE) {
                unsigned int weight = newidle_balance_weight(sd, get_random_u32());
                if (!weight) {
                    // A skipped pass still counts as a call. The weight given to a sampled success
                    // makes up for it.
                    update_newidle_stats(sd, 0);
                    continue;
                }
                pulled_task = sched_balance_rq(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
                u64 t1 = sched_clock_cpu(this_cpu);
                // Each reading of the clock serves as the end of one domain and the start of the
                // next, so the time between passes is charged as well.
                u64 domain_cost = t1 - t0;
                curr_cost += domain_cost;
                t0 = t1;
                update_newidle_stats(sd, pulled_task ? weight : 0);
                update_newidle_cost(sd, domain_cost);
            }
            // Once a task has arrived, going further would only delay it. The same holds when the
            // pass found this CPU unfit to balance.
            if (pulled_task || !continue_balancing)
                break;
        }
    }
    raw_spin_rq_lock(this_rq);
    rq_repin_lock(this_rq, rf);
    if (curr_cost > this_rq->max_idle_balance_cost)
        this_rq->max_idle_balance_cost = curr_cost;
    // A task was enqueued here while the lock was free. It is reported as if pulled, so that the
    // caller picks it and does not go idle.
    if (this_rq->cfs.h_nr_queued && !pulled_task)
        pulled_task = 1;
    // Tested last because it overrides the count: the -1 sends the caller to the higher class even
    // if fair tasks were pulled.
    if (sched_class_above(this_rq->preempt_class, &fair_sched_class))
        pulled_task = -1;
out:
    if (time_after(this_rq->next_balance, next_balance))
        this_rq->next_balance = next_balance;
    // The CPU is not going idle after all, so the stamp is cleared and this interval does not
    // enter the average.
    if (pulled_task)
        this_rq->idle_stamp = 0;
    return pulled_task;
}

// Moves the average an eighth of the way to the latest idle period: 800 and a period of 1600 give
// 900. The caller must have a valid idle_stamp, as the period is measured from it.
void update_rq_avg_idle(rq *rq)
{
    s64 delta = s64(rq_clock(rq) - rq->idle_stamp);
    // Without the cap one long sleep would inflate the average, and the CPU would go on balancing
    // before many short idle periods that do not pay for it.
    u64 max = 2 * rq->max_idle_balance_cost;
    s64 diff = delta - s64(rq->avg_idle);
    rq->avg_idle = u64(s64(rq->avg_idle) + diff / 8);
    if (rq->avg_idle > max)
        rq->avg_idle = max;
    rq->idle_stamp = 0;
}

// ---- placement ------------------------------------------------------------------------------

static void record_wakee(task_struct *p)
{
    task_struct *waker = current;
    // More than a second since the last decay halves the count once, however long the gap was.
    if (time_after(jiffies, waker->wakee_flip_decay_ts + HZ)) {
        waker->wakee_flips >>= 1;
        waker->wakee_flip_decay_ts = jiffies;
    }
    // Only a change of wakee counts, so a task that keeps waking the same partner gains no flips.
    if (waker->last_wakee != p) {
        waker->last_wakee = p;
        waker->wakee_flips++;
    }
}

int choose_idle_cpu(int cpu, task_struct *p)
{
    return (idle_cpu(cpu) || sched_idle_rq(cpu_rq(cpu))) && cpumask_test_cpu(unsigned(cpu), p->cpus_ptr);
}

// The waking or the previous CPU, whichever carries less load relative to the domain's margin.
static int wake_affine(sched_domain *sd, task_struct *p, int this_cpu, int prev_cpu, int sync)
{
    // An idle waking CPU suggests that the wakeup came from an interrupt. If the previous CPU is
    // idle as well, it wins, as the task's data may still be there.
    if (choose_idle_cpu(this_cpu, p) && cpus_share_cache(this_cpu, prev_cpu))
        return idle_cpu(prev_cpu) ? prev_cpu : this_cpu;
    // A synchronous waker is about to sleep; if it is the only task here, the CPU will soon be
    // free for the wakee.
    if (sync && cpu_rq(this_cpu)->nr_running == 1)
        return this_cpu;
    if (choose_idle_cpu(prev_cpu, p))
        return prev_cpu;
    unsigned long this_eff = cpu_load(cpu_rq(this_cpu)) * 100;
    // The previous CPU's load is raised by half the domain's margin, which favours the waking CPU.
    // With imbalance_pct 117 the factor is 108, so loads of 1000 here and 930 there compare as
    // 100000 and 100440 and the waking CPU is chosen. A tie goes to the previous CPU.
    unsigned long prev_eff = cpu_load(cpu_rq(prev_cpu)) * (100 + (sd->imbalance_pct - 100) / 2);
    return this_eff < prev_eff ? this_cpu : prev_cpu;
}

// Finds the least loaded group in which the task may run at least on one CPU. Null means staying
// with the local group, or that no other group is allowed.
sched_group *sched_balance_find_dst_group(sched_domain *sd, task_struct *p, int this_cpu)
{
    sched_group *group = sd->groups, *idlest = nullptr;
    unsigned long idlest_load = ~0ul, local_load = ~0ul;
    sched_group *local = nullptr;
    do {
        bool allowed = false;
        unsigned long load = 0;
        for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
            if (!cpumask_test_cpu(cpu, sched_group_span(group)))
                continue;
            allowed |= cpumask_test_cpu(cpu, p->cpus_ptr);
            // The load of each CPU in the group is counted, even where the task may not run, since
            // the figure describes the group as a whole.
            load += cpu_load(cpu_rq(int(cpu)));
        }
        if (allowed) {
            load = group->sgc->capacity ? load * SCHED_CAPACITY_SCALE / group->sgc->capacity : load;
            if (cpumask_test_cpu(unsigned(this_cpu), sched_group_span(group))) {
                local = group;
                local_load = load;
            } else if (load < idlest_load) {
                idlest = group;
                idlest_load = load;
            }
        }
        group = group->next;
    } while (group != sd->groups);
    if (!idlest)
        return nullptr;
    // Stay local unless the other group is clearly less loaded.
    if (local && 100 * local_load <= sd->imbalance_pct * idlest_load)
        return nullptr;
    // Reached when the local group is over the margin, or when the task may not run in it at all.
    // With imbalance_pct 117 and an idlest load of 1000, a local load of up to 1170 still stays.
    return idlest;
}

// The first allowed CPU that is idle, or runs only SCHED_IDLE tasks, is returned at once;
// otherwise the least loaded allowed one. this_cpu is only the fallback for a group without an
// allowed CPU.
static int find_idlest_group_cpu(sched_group *group, task_struct *p, int this_cpu)
{
    int least_loaded = -1;
    unsigned long min_load = ~0ul;
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpumask_test_cpu(cpu, sched_group_span(group)) || !cpumask_test_cpu(cpu, p->cpus_ptr))
            continue;
        if (choose_idle_cpu(int(cpu), p))
            return int(cpu);
        unsigned long load = cpu_load(cpu_rq(int(cpu)));
        if (load < min_load) {
            min_load = load;
            least_loaded = int(cpu);
        }
    }
    return least_loaded >= 0 ? least_loaded : this_cpu;
}

// A wakeup first tries the short way, choosing between the waking and the previous CPU. Fork and
// exec, and wakeups without a suitable affine domain, search the domains by load. prev_cpu is the
// answer if nothing better turns up.
int select_task_rq_fair(task_struct *p, int prev_cpu, int wake_flags)
{
    // The synchronous hint is ignored when the waker is exiting.
    int sync = (wake_flags & WF_SYNC) && !(current->flags & PF_EXITING);
    int sd_flag = wake_flags & (WF_TTWU | WF_FORK | WF_EXEC);
    int cpu = int(smp_processor_id()), new_cpu = prev_cpu;
    int want_affine = 0;
    sched_domain *sd = nullptr;
    if (wake_flags & WF_TTWU) {
        record_wakee(p);
        // The short way may end on the waking CPU, so it is open only if the task's affinity
        // includes it.
        want_affine = cpumask_test_cpu(unsigned(cpu), p->cpus_ptr);
    }
    rcu_read_guard rcu;
    for_each_domain(cpu, tmp)
    {
        // The walk goes upwards, so this is the lowest affine domain that spans both CPUs. It
        // settles the placement at once, and the search by load is not run.
        if (want_affine && (tmp->flags & SD_WAKE_AFFINE) &&
            cpumask_test_cpu(unsigned(prev_cpu), sched_domain_span(tmp))) {
            if (cpu != prev_cpu)
                new_cpu = wake_affine(tmp, p, cpu, prev_cpu, sync);
            return new_cpu;
        }
        int wanted = sd_flag == WF_TTWU ? SD_BALANCE_WAKE : sd_flag == WF_FORK ? SD_BALANCE_FORK : SD_BALANCE_EXEC;
        // Each match replaces the one before, leaving the widest domain found. Without affinity
        // the first domain lacking the flag ends the walk; with it the walk goes on, as an affine
        // domain may still follow.
        if (tmp->flags & wanted)
            sd = tmp;
        else if (!want_affine)
            break;
    }
    // Down from the widest domain that balances this kind of placement, to the idlest CPU.
    while (sd) {
        sched_group *group = sched_balance_find_dst_group(sd, p, cpu);
        // No group is clearly better at this level, so the search narrows to the child domain. If
        // that holds all the way down, new_cpu is still prev_cpu.
        if (!group) {
            sd = sd->child;
            continue;
        }
        new_cpu = find_idlest_group_cpu(group, p, cpu);
        sd = sd->child;
    }
    return new_cpu;
}

} // namespace vorel

// Per-entity load tracking: geometrically decaying sums of loaded, runnable and running time
// in units of 1024 ns, in periods of 1024 units, with y^32 = 1/2.  A sum is divided into an
// average only when an update crosses a period boundary; the decay is a table lookup, a shift
// and one 64x32 multiplication.
#include "sched.h"

#include <vorel/math64.h>

namespace vorel {

constexpr u64 LOAD_AVG_PERIOD = 32;

// 2^32 * y^n, n = 0..31.
static constexpr u32 runnable_avg_yN_inv[32] = {
    0xffffffff, 0xfa83b2da, 0xf5257d14, 0xefe4b99a, 0xeac0c6e6, 0xe5b906e6, 0xe0ccdeeb, 0xdbfbb796,
    0xd744fcc9, 0xd2a81d91, 0xce248c14, 0xc9b9bd85, 0xc5672a10, 0xc12c4cc9, 0xbd08a39e, 0xb8fbaf46,
    0xb504f333, 0xb123f581, 0xad583ee9, 0xa9a15ab4, 0xa5fed6a9, 0xa2704302, 0x9ef5325f, 0x9b8d39b9,
    0x9837f050, 0x94f4efa8, 0x91c3d373, 0x8ea4398a, 0x8b95c1e3, 0x88980e80, 0x85aac367, 0x82cd8698,
};

u64 decay_load(u64 val, u64 n)
{
    if (unlikely(n > LOAD_AVG_PERIOD * 63))
        return 0;
    unsigned local_n = unsigned(n);
    if (unlikely(local_n >= LOAD_AVG_PERIOD)) {
        val >>= local_n / LOAD_AVG_PERIOD;
        local_n %= LOAD_AVG_PERIOD;
    }
    // The upper 64 bits of the 96-bit product val * m.
    u32 m = runnable_avg_yN_inv[local_n];
    return (mul_u32_u32(u32(val), m) >> 32) + mul_u32_u32(u32(val >> 32), m);
}

u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3)
{
    u32 c1 = u32(decay_load(d1, periods));
    u32 c2 = LOAD_AVG_MAX - u32(decay_load(LOAD_AVG_MAX, periods)) - 1024;
    return c1 + c2 + d3;
}

// Adds the time since the last update to sums whose update crosses at least one period
// boundary: the sums decay by the periods crossed, then take the contribution of the span.
// Returns 1 when a period boundary was crossed (the averages are due), else 0.
int accumulate_periods(u64 delta, sched_avg *sa, unsigned long load, unsigned long runnable,
                                       int running)
{
    u32 contrib = u32(delta);
    delta += sa->period_contrib;
    u64 periods = delta / 1024;
    sa->load_sum = decay_load(sa->load_sum, periods);
    sa->runnable_sum = decay_load(sa->runnable_sum, periods);
    sa->util_sum = u32(decay_load(u64(sa->util_sum), periods));
    delta %= 1024;
    if (load)
        contrib = __accumulate_pelt_segments(periods, 1024 - sa->period_contrib, u32(delta));
    sa->period_contrib = u32(delta);
    add_pelt_contrib(sa, contrib, load, runnable, running);
    return u32(periods) ? 1 : 0;
}

void ___update_load_avg(sched_avg *sa, unsigned long load)
{
    u32 divider = get_pelt_divider(sa);
    sa->load_avg = static_cast<unsigned long>(div_u64(u64(load) * sa->load_sum, divider));
    sa->runnable_avg = static_cast<unsigned long>(div_u64(sa->runnable_sum, divider));
    WRITE_ONCE(sa->util_avg, sa->util_sum / divider);
}

int __update_load_avg_se_long(u64 now, sched_entity *se, unsigned long load, unsigned long runnable, int running)
{
    if (___update_load_sum_long(now, &se->avg, load, runnable, running)) {
        ___update_load_avg(&se->avg, se->load.weight);
        se->avg.util_est &= ~UTIL_AVG_UNCHANGED;
        return 1;
    }
    return 0;
}

int __update_load_avg_cfs_rq_long(u64 now, cfs_rq *cfs_rq, unsigned long load, unsigned long runnable, int running)
{
    if (___update_load_sum_long(now, &cfs_rq->avg, load, runnable, running, &cfs_rq->last_update_time_copy)) {
        ___update_load_avg(&cfs_rq->avg, 1);
        return 1;
    }
    return 0;
}

void __update_load_avg_se_cfs_rq_apart(u64 now, cfs_rq *cfs_rq, sched_entity *se, unsigned long runnable)
{
    unsigned long load = !!se->on_rq;
    int running = cfs_rq->curr == se;
    if (!___update_load_sum_short<true>(now, &se->avg, load, runnable, running))
        __update_load_avg_se_long(now, se, load, runnable, running);
    __update_load_avg_cfs_rq(now, cfs_rq);
}

int update_rt_rq_load_avg(u64 now, rq *rq, int running)
{
    if (___update_load_sum(now, &rq->avg_rt, unsigned(running), unsigned(running), running)) {
        ___update_load_avg(&rq->avg_rt, 1);
        return 1;
    }
    return 0;
}

int update_dl_rq_load_avg(u64 now, rq *rq, int running)
{
    if (___update_load_sum(now, &rq->avg_dl, unsigned(running), unsigned(running), running)) {
        ___update_load_avg(&rq->avg_dl, 1);
        return 1;
    }
    return 0;
}

bool update_other_load_avgs(rq *rq)
{
    u64 now = rq_clock_pelt(rq);
    const sched_class *curr_class = rq->curr->sched_class;
    bool decayed = update_rt_rq_load_avg(now, rq, curr_class == &rt_sched_class);
    decayed |= update_dl_rq_load_avg(now, rq, curr_class == &dl_sched_class);
    return decayed;
}

// The idle task starts running: the PELT clock catches up with the task clock.  Time the CPU
// would have been busy anyway (a completely busy queue) counts as lost idle time, so the
// averages do not overstate the idle period.
void update_idle_rq_clock_pelt(rq *rq)
{
    constexpr u32 divider = ((LOAD_AVG_MAX - 1024) << 10) - LOAD_AVG_MAX;
    u32 util_sum = rq->cfs.avg.util_sum + rq->avg_rt.util_sum + rq->avg_dl.util_sum;
    if (util_sum >= divider)
        rq->lost_idle_time += u32(rq_clock_task(rq) - rq->clock_pelt);
    rq->clock_pelt = rq_clock_task(rq);
    WRITE_ONCE(rq->clock_idle, rq_clock(rq));
    WRITE_ONCE(rq->clock_idle_copy, rq->clock_idle);
    WRITE_ONCE(rq->clock_pelt_idle, rq_clock_pelt(rq));
    WRITE_ONCE(rq->clock_pelt_idle_copy, rq->clock_pelt_idle);
}

} // namespace vorel

// Dynamic interrupt moderation: the steps both controllers share and the rates of a
// measurement.  Rates are computed in 64-bit arithmetic, so that a measurement of more than
// 4 GB (or 4 million packets) per 1000 us does not wrap; a rate beyond the range of int reads
// as the largest int.
#include <vorel/dim.h>
#include <vorel/math64.h>

namespace vorel {

bool dim_on_top(const dim *d)
{
    switch (d->tuning) {
    case DIM_GOING_RIGHT:
        return d->left_steps > 1 && d->right_steps == 1;
    case DIM_GOING_LEFT:
        return d->right_steps > 1 && d->left_steps == 1;
    default:
        return false;
    }
}

void dim_turn(dim *d)
{
    switch (d->tuning) {
    case DIM_GOING_RIGHT:
        d->tuning = DIM_GOING_LEFT;
        d->left_steps = 0;
        break;
    case DIM_GOING_LEFT:
        d->tuning = DIM_GOING_RIGHT;
        d->right_steps = 0;
        break;
    default:
        break;
    }
}

void dim_park_on_top(dim *d)
{
    d->right_steps = 0;
    d->left_steps = 0;
    d->tired = 0;
    d->tuning = DIM_PARKING_ON_TOP;
}

void dim_park_tired(dim *d)
{
    d->right_steps = 0;
    d->left_steps = 0;
    d->tuning = DIM_PARKING_TIRED;
}

namespace {

constexpr u64 USEC_PER_MSEC_U = 1000;

// ceil(count * 1000 / usecs), limited to the range of int.
int per_msec(u64 count, u64 usecs)
{
    u64 rate = div64_u64(count * USEC_PER_MSEC_U + usecs - 1, usecs);
    return rate > 0x7fffffff ? 0x7fffffff : int(rate);
}

} // namespace

bool dim_calc_stats(const dim_snapshot *start, const dim_snapshot *end, dim_stats *stats)
{
    // A sample older than its start (a driver mixing queues up) is no measurement either.
    ktime_t elapsed = end->time - start->time;
    u64 usecs = elapsed > 0 ? div_u64(u64(elapsed), u32(NSEC_PER_USEC)) : 0;
    if (!usecs)
        return false;
    u32 packets = end->pkt_ctr - start->pkt_ctr;
    u32 bytes = end->byte_ctr - start->byte_ctr;
    u32 comps = end->comp_ctr - start->comp_ctr;
    stats->ppms = per_msec(packets, usecs);
    stats->bpms = per_msec(bytes, usecs);
    stats->epms = per_msec(DIM_NEVENTS, usecs);
    stats->cpms = per_msec(comps, usecs);
    stats->cpe_ratio = stats->epms ? int(u64(stats->cpms) * 100 / u64(stats->epms)) : 0;
    return true;
}

void dim_measure(dim *d, const dim_snapshot *sample, bool (*decide)(const dim_stats *stats, dim *d))
{
    switch (d->state) {
    case DIM_MEASURE_IN_PROGRESS: {
        u16 events = u16(sample->event_ctr - d->sample_start.event_ctr);
        if (events < DIM_NEVENTS)
            return;
        dim_stats stats;
        if (!dim_calc_stats(&d->sample_start, sample, &stats))
            return;
        if (decide(&stats, d)) {
            d->state = DIM_APPLY_NEW_PROFILE;
            schedule_work(&d->work);
            return;
        }
    }
        fallthrough;
    case DIM_START_MEASURE:
        dim_update_sample_with_comps(sample->event_ctr, sample->pkt_ctr, sample->byte_ctr, sample->comp_ctr,
                                     &d->sample_start);
        d->state = DIM_MEASURE_IN_PROGRESS;
        break;
    default: // the driver's work applies the new profile and starts over
        break;
    }
}

} // namespace vorel

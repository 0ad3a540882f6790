// Interrupt moderation of completion queues for remote memory access: one call per event, the
// decision by completions per millisecond and completions per event over nine profiles.
#include <vorel/dim.h>

namespace vorel {

namespace {

dim_stats_result rdma_dim_stats_compare(const dim_stats *curr, const dim_stats *prev)
{
    if (!prev->cpms)
        return DIM_STATS_SAME;
    if (dim_significant(curr->cpms, prev->cpms))
        return curr->cpms > prev->cpms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
    if (dim_significant(curr->cpe_ratio, prev->cpe_ratio))
        return curr->cpe_ratio > prev->cpe_ratio ? DIM_STATS_BETTER : DIM_STATS_WORSE;
    return DIM_STATS_SAME;
}

dim_step_result rdma_dim_step(dim *d)
{
    if (d->tuning == DIM_GOING_RIGHT) {
        if (d->profile_index == RDMA_DIM_PARAMS_NUM_PROFILES - 1)
            return DIM_ON_EDGE;
        d->profile_index++;
        d->right_steps++;
    } else if (d->tuning == DIM_GOING_LEFT) {
        if (d->profile_index == 0)
            return DIM_ON_EDGE;
        d->profile_index--;
        d->left_steps++;
    }
    return DIM_STEPPED;
}

bool rdma_dim_decision(const dim_stats *curr, dim *d)
{
    u8 prev_index = d->profile_index;
    if (d->tuning != DIM_PARKING_ON_TOP && d->tuning != DIM_PARKING_TIRED) {
        switch (rdma_dim_stats_compare(curr, &d->last_stats)) {
        case DIM_STATS_SAME:
            // Few completions per event for this deep a moderation: start over from none.
            if (curr->cpe_ratio <= 50 * prev_index)
                d->profile_index = 0;
            break;
        case DIM_STATS_WORSE:
            dim_turn(d);
            fallthrough;
        case DIM_STATS_BETTER:
            if (rdma_dim_step(d) == DIM_ON_EDGE)
                dim_turn(d);
            break;
        }
    }
    d->last_stats = *curr;
    return d->profile_index != prev_index;
}

} // namespace

// The sample counts events and completions only, so a new start keeps just those.
void rdma_dim(dim *d, u64 completions)
{
    dim_snapshot *now = &d->sample_now;
    dim_update_sample_with_comps(u16(now->event_ctr + 1), 0, 0, u32(now->comp_ctr + completions), now);
    dim_measure(d, now, rdma_dim_decision);
}

} // namespace vorel

// Interrupt moderation of network queues: the decision over packets, bytes and events, and the
// built-in profile tables.
#include <vorel/dim.h>
#include <vorel/kernel.h>

namespace vorel {

namespace {

struct profile_entry {
    u16 usec, pkts;
};

// [mode][index]: starting from the event, starting from the completion.
constexpr profile_entry rx_profiles[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
    {{1, 256}, {8, 256}, {64, 256}, {128, 256}, {256, 256}},
    {{2, 256}, {8, 128}, {16, 64}, {32, 64}, {64, 64}},
};
constexpr profile_entry tx_profiles[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
    {{1, 128}, {8, 128}, {32, 128}, {64, 128}, {128, 128}},
    {{5, 128}, {8, 64}, {16, 32}, {32, 32}, {64, 32}},
};

dim_profile make_profile(const profile_entry &e, u8 mode)
{
    return dim_profile{.usec = e.usec, .pkts = e.pkts, .comps = 0, .cq_period_mode = mode};
}

dim_stats_result net_dim_stats_compare(const dim_stats *curr, const dim_stats *prev)
{
    if (!prev->bpms)
        return curr->bpms ? DIM_STATS_BETTER : DIM_STATS_SAME;
    if (dim_significant(curr->bpms, prev->bpms))
        return curr->bpms > prev->bpms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
    if (!prev->ppms)
        return curr->ppms ? DIM_STATS_BETTER : DIM_STATS_SAME;
    if (dim_significant(curr->ppms, prev->ppms))
        return curr->ppms > prev->ppms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
    if (!prev->epms)
        return DIM_STATS_SAME;
    if (dim_significant(curr->epms, prev->epms))
        return curr->epms < prev->epms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
    return DIM_STATS_SAME;
}

dim_step_result net_dim_step(dim *d)
{
    if (d->tired == NET_DIM_PARAMS_NUM_PROFILES * 2)
        return DIM_TOO_TIRED;
    switch (d->tuning) {
    case DIM_GOING_RIGHT:
        if (d->profile_index == NET_DIM_PARAMS_NUM_PROFILES - 1)
            return DIM_ON_EDGE;
        d->profile_index++;
        d->right_steps++;
        break;
    case DIM_GOING_LEFT:
        if (d->profile_index == 0)
            return DIM_ON_EDGE;
        d->profile_index--;
        d->left_steps++;
        break;
    default:
        break;
    }
    d->tired++;
    return DIM_STEPPED;
}

void net_dim_exit_parking(dim *d)
{
    d->tuning = d->profile_index ? DIM_GOING_LEFT : DIM_GOING_RIGHT;
    net_dim_step(d);
}

// True when the profile changed.
bool net_dim_decision(const dim_stats *curr, dim *d)
{
    u8 prev_tuning = d->tuning;
    u8 prev_index = d->profile_index;

    switch (d->tuning) {
    case DIM_PARKING_ON_TOP:
        if (net_dim_stats_compare(curr, &d->last_stats) != DIM_STATS_SAME)
            net_dim_exit_parking(d);
        break;
    case DIM_PARKING_TIRED:
        d->tired--;
        if (!d->tired)
            net_dim_exit_parking(d);
        break;
    case DIM_GOING_RIGHT:
    case DIM_GOING_LEFT:
        if (net_dim_stats_compare(curr, &d->last_stats) != DIM_STATS_BETTER)
            dim_turn(d);
        if (dim_on_top(d)) {
            dim_park_on_top(d);
            break;
        }
        switch (net_dim_step(d)) {
        case DIM_ON_EDGE:
            dim_park_on_top(d);
            break;
        case DIM_TOO_TIRED:
            dim_park_tired(d);
            break;
        case DIM_STEPPED:
            break;
        }
        break;
    }

    if (prev_tuning != DIM_PARKING_ON_TOP || d->tuning != DIM_PARKING_ON_TOP)
        d->last_stats = *curr;
    return d->profile_index != prev_index;
}

} // namespace

void net_dim(dim *d, const dim_snapshot *end_sample) { dim_measure(d, end_sample, net_dim_decision); }

dim_profile net_dim_get_rx_moderation(u8 cq_period_mode, int ix)
{
    return make_profile(rx_profiles[cq_period_mode][ix], cq_period_mode);
}

dim_profile net_dim_get_def_rx_moderation(u8 cq_period_mode)
{
    return net_dim_get_rx_moderation(cq_period_mode, NET_DIM_DEF_PROFILE);
}

dim_profile net_dim_get_tx_moderation(u8 cq_period_mode, int ix)
{
    return make_profile(tx_profiles[cq_period_mode][ix], cq_period_mode);
}

dim_profile net_dim_get_def_tx_moderation(u8 cq_period_mode)
{
    return net_dim_get_tx_moderation(cq_period_mode, NET_DIM_DEF_PROFILE);
}

} // namespace vorel

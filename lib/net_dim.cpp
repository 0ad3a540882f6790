// Interrupt moderation of network queues: the decision over packets, bytes and events, the
// built-in profile tables, and the profiles a device copies from them.
#include <vorel/dim.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/netdevice.h>
#include <vorel/slab.h>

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
// In both tables the delay grows with the index, so a step right batches more and a step left
// favours latency.
constexpr profile_entry tx_profiles[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
    {{1, 128}, {8, 128}, {32, 128}, {64, 128}, {128, 128}},
    {{5, 128}, {8, 64}, {16, 32}, {32, 32}, {64, 32}},
};

dim_profile make_profile(const profile_entry &e, u8 mode)
{
    return dim_profile{.usec = e.usec, .pkts = e.pkts, .comps = 0, .cq_period_mode = mode, .rcu = {}};
}

// A device's own copy of the five built-in profiles of a mode, or null.
dim_profile *copy_profiles(const profile_entry (&table)[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES], u8 mode)
{
    auto *p = static_cast<dim_profile *>(kmalloc_array(NET_DIM_PARAMS_NUM_PROFILES, sizeof(dim_profile), GFP_KERNEL));
    if (p)
        for (unsigned i = 0; i < NET_DIM_PARAMS_NUM_PROFILES; i++)
            p[i] = make_profile(table[mode][i], mode);
    return p;
}

// The head handed to call_rcu sits in element 0, so container_of yields the start of the
// allocation and kfree releases the whole array.
void free_profiles(rcu_head *head) { kfree(container_of(head, dim_profile, rcu)); }

void free_profiles_after_grace_period(dim_profile *p)
{
    if (p)
        call_rcu(&p[0].rcu, free_profiles);
}

// The array pointer comes by reference so that rcu_dereference loads the live field inside the
// read-side section. The entry is copied out there, so the result outlives the array.
dim_profile read_profile(dim_profile *const &array, const dim *d)
{
    dim_profile p;
    {
        rcu_read_guard g;
        p = rcu_dereference(array)[d->profile_index];
    }
    // net_dim_set_rx_mode and net_dim_set_tx_mode change the mode without rebuilding the array, so
    // the mode stored in the entry can be out of date; the one in d counts.
    p.cq_period_mode = d->mode;
    return p;
}

// Bytes decide first, then packets, then events; a later rate matters only when the earlier ones
// show no significant difference. A previous byte or packet rate of 0 settles the result at once:
// better if there is traffic now, otherwise the same.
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
    // The comparison is reversed here: at equal throughput, fewer events are better.
    if (dim_significant(curr->epms, prev->epms))
        return curr->epms < prev->epms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
    return DIM_STATS_SAME;
}

// Moves the index by one in the current direction. A refused step, at either end of the table or
// at the limit, changes nothing; only a completed one adds to tired. With five profiles the limit
// is ten steps.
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
    // Try the lower delay first; only index 0, which has nothing to its left, goes right. The step
    // therefore cannot run into an edge.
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
        // Better or worse both end the parking, since either means that the traffic is no longer
        // what the profile was chosen for.
        if (net_dim_stats_compare(curr, &d->last_stats) != DIM_STATS_SAME)
            net_dim_exit_parking(d);
        break;
    case DIM_PARKING_TIRED:
        // The count that net_dim_step built up now runs down, one per decision. It is 0 again
        // before the search resumes, so that step cannot be refused as too tired.
        d->tired--;
        if (!d->tired)
            net_dim_exit_parking(d);
        break;
    case DIM_GOING_RIGHT:
    case DIM_GOING_LEFT:
        // An unchanged result turns the search around as well: a step has to pay off to be
        // followed by another in the same direction.
        if (net_dim_stats_compare(curr, &d->last_stats) != DIM_STATS_BETTER)
            dim_turn(d);
        // Test this before stepping, or the tracker would park one profile away from the one it
        // settled on.
        if (dim_on_top(d)) {
            dim_park_on_top(d);
            break;
        }
        switch (net_dim_step(d)) {
        // No profile lies further in this direction, so the end of the table is taken as the best
        // one.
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

    // While parked on top, keep the sample from the moment of parking as the reference. Replacing
    // it each time would hide a slow drift, because each small change alone would look
    // insignificant.
    if (prev_tuning != DIM_PARKING_ON_TOP || d->tuning != DIM_PARKING_ON_TOP)
        d->last_stats = *curr;
    return d->profile_index != prev_index;
}

} // namespace

void net_dim(dim *d, const dim_snapshot *end_sample) { dim_measure(d, end_sample, net_dim_decision); }

// Neither argument is checked: the mode must be below DIM_CQ_PERIOD_NUM_MODES and ix within 0..4.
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

int net_dim_init_irq_moder(net_device *dev, u8 profile_flags, u8 coal_flags, u8 rx_mode, u8 tx_mode,
                           work_func_t rx_work, work_func_t tx_work)
{
    auto *moder = static_cast<dim_irq_moder *>(kzalloc(sizeof(dim_irq_moder), GFP_KERNEL));
    if (!moder)
        return -ENOMEM;
    moder->profile_flags = profile_flags;
    moder->coal_flags = coal_flags;
    if (profile_flags & DIM_PROFILE_RX) {
        moder->rx_mode = rx_mode;
        moder->rx_work = rx_work;
        moder->rx_profile = copy_profiles(rx_profiles, rx_mode);
        if (!moder->rx_profile)
            goto err_moder;
    }
    if (profile_flags & DIM_PROFILE_TX) {
        moder->tx_mode = tx_mode;
        moder->tx_work = tx_work;
        moder->tx_profile = copy_profiles(tx_profiles, tx_mode);
        if (!moder->tx_profile)
            goto err_rx;
    }
    // Attach only once everything is allocated, so a failure leaves the device as it was. A
    // direction missing from profile_flags keeps the null array and work function from kzalloc.
    dev->irq_moder = moder;
    return 0;

// The labels fall through, undoing the allocations in reverse. rx_profile is null here if only the
// transmit side was requested, which kfree accepts.
err_rx:
    kfree(moder->rx_profile);
err_moder:
    kfree(moder);
    return -ENOMEM;
}

void net_dim_free_irq_moder(net_device *dev)
{
    dim_irq_moder *moder = dev->irq_moder;
    if (!moder)
        return;
    dim_profile *rx = moder->rx_profile, *tx = moder->tx_profile;
    // Unpublish both arrays before queueing their release: a reader that already holds a pointer
    // can finish its read-side section before the memory goes.
    rcu_assign_pointer(moder->rx_profile, nullptr);
    rcu_assign_pointer(moder->tx_profile, nullptr);
    free_profiles_after_grace_period(rx);
    free_profiles_after_grace_period(tx);
    dev->irq_moder = nullptr;
    kfree(moder);
}

void net_dim_setting(net_device *dev, dim *d, bool is_tx)
{
    dim_irq_moder *moder = dev->irq_moder;
    if (!moder)
        return;
    INIT_WORK(&d->work, is_tx ? moder->tx_work : moder->rx_work);
    // This is a snapshot: a mode set later reaches d only through another call of this function.
    // READ_ONCE pairs with the WRITE_ONCE in the two setters.
    d->mode = READ_ONCE(is_tx ? moder->tx_mode : moder->rx_mode);
}

// Unlike net_dim_setting, the setters and the getters below need a device whose irq_moder is
// already attached.
void net_dim_set_rx_mode(net_device *dev, u8 rx_mode) { WRITE_ONCE(dev->irq_moder->rx_mode, rx_mode); }
void net_dim_set_tx_mode(net_device *dev, u8 tx_mode) { WRITE_ONCE(dev->irq_moder->tx_mode, tx_mode); }

dim_profile net_dim_get_rx_irq_moder(net_device *dev, dim *d) { return read_profile(dev->irq_moder->rx_profile, d); }
dim_profile net_dim_get_tx_irq_moder(net_device *dev, dim *d) { return read_profile(dev->irq_moder->tx_profile, d); }

// This waits for a running handler to finish, so the handler itself must not call it.
void net_dim_work_cancel(dim *d) { cancel_work_sync(&d->work); }

} // namespace vorel

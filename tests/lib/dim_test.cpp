// Dynamic interrupt moderation, measured on the hosted clock: a measurement needs 64 events;
// the comparison of two measurements by bytes, packets and events; the walk's parking rules;
// the rates against exact arithmetic; the built-in profiles and a device's copies of them, read
// under RCU and freed after a grace period; and the nine-step walk of completion queues.  A driver's work item that applies a changed profile starts measuring
// again, as drivers do.
#include <random>

#include <asm/alloc_fault.h>
#include <hosted/clock.h>
#include <tests/shared/exact_clock.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/wq_env.h>
#include <vorel/dim.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/kernel.h>
#include <vorel/netdevice.h>
#include <vorel/rcupdate.h>

using namespace vorel;

namespace {

void advance_us(u64 us)
{
    // 60.75 ticks a microsecond: exact for multiples of 4 us.
    hosted_clock_advance(us * HOSTED_TB_FREQUENCY / 1000000);
}

int applied;
void apply_profile(work_item *w)
{
    applied++;
    container_of(w, dim, work)->state = DIM_START_MEASURE;
}

struct dim_fixture : testing::Test {
    dim d{};
    dim_snapshot counters{};
    void SetUp() override
    {
        wq_test::online();
        exact_clock::start(); // ktime_get is the time base in exact nanoseconds from 0
        local_irq_enable();
        INIT_WORK(&d.work, apply_profile);
        applied = 0;
    }
    void TearDown() override
    {
        wq_test::settle();
        cancel_work_sync(&d.work);
    }

    // One measurement of a network queue: bytes and packets over 64 events in us microseconds,
    // starting to measure first when the controller is at its start, and applying a changed
    // profile as the driver's work would.
    void net_measure(u32 bytes, u32 packets, u64 us)
    {
        if (d.state == DIM_START_MEASURE) {
            dim_update_sample_with_comps(counters.event_ctr, counters.pkt_ctr, counters.byte_ctr, 0, &counters);
            net_dim(&d, &counters);
        }
        ASSERT_EQ(d.state, DIM_MEASURE_IN_PROGRESS);
        advance_us(us);
        dim_update_sample(u16(counters.event_ctr + DIM_NEVENTS), counters.pkt_ctr + packets,
                          counters.byte_ctr + bytes, &counters);
        net_dim(&d, &counters);
        if (d.state == DIM_APPLY_NEW_PROFILE)
            wq_test::settle();
    }

    // A measurement that is better than the last (twice the bytes) from the given walk state.
    void better_from(u8 tuning, u8 index, u8 right_steps, u8 left_steps)
    {
        d.state = DIM_MEASURE_IN_PROGRESS;
        d.sample_start = {};
        d.tuning = tuning;
        d.profile_index = index;
        d.right_steps = right_steps;
        d.left_steps = left_steps;
        d.tired = 3;
        d.last_stats = {.ppms = 10, .bpms = 1000, .epms = 64};
        dim_snapshot end = {.time = 1000000, .pkt_ctr = 10, .byte_ctr = 2000, .event_ctr = 64, .comp_ctr = 0};
        net_dim(&d, &end);
    }

    // One measurement of a completion queue: 64 events of one completion each in us.
    void rdma_measure(u64 us)
    {
        if (d.state == DIM_START_MEASURE)
            rdma_dim(&d, 1);
        ASSERT_EQ(d.state, DIM_MEASURE_IN_PROGRESS);
        advance_us(us);
        for (unsigned i = 0; i < DIM_NEVENTS; i++)
            rdma_dim(&d, 1);
        if (d.state == DIM_APPLY_NEW_PROFILE)
            wq_test::settle();
    }
};

using net_dim_walk = dim_fixture;

// The controller's state, field by field.
std::vector<long long> fields(const dim &d)
{
    const dim_stats &l = d.last_stats;
    const dim_snapshot &s = d.sample_start;
    return {d.state, l.ppms, l.bpms, l.epms, l.cpms, l.cpe_ratio, s.time, s.pkt_ctr, s.byte_ctr, s.event_ctr,
            s.comp_ctr, d.profile_index, d.tuning, d.right_steps, d.left_steps, d.tired, work_pending(&d.work)};
}
using rdma_dim_walk = dim_fixture;

} // namespace

TEST_F(net_dim_walk, starting_takes_the_counters_with_the_current_time)
{
    advance_us(4000);
    dim_snapshot s = {.time = 12345, .pkt_ctr = 7, .byte_ctr = 900, .event_ctr = 3, .comp_ctr = 2};
    net_dim(&d, &s);
    EXPECT_EQ(d.state, DIM_MEASURE_IN_PROGRESS);
    EXPECT_EQ(d.sample_start.time, 4000 * NSEC_PER_USEC) << "the clock, not the sample's time";
    EXPECT_EQ(d.sample_start.pkt_ctr, 7u);
    EXPECT_EQ(d.sample_start.byte_ctr, 900u);
    EXPECT_EQ(d.sample_start.event_ctr, 3);
    EXPECT_EQ(d.sample_start.comp_ctr, 2u);
}

TEST_F(net_dim_walk, sixty_three_events_do_nothing)
{
    for (u16 start : {u16(0), u16(65500)}) {
        SCOPED_TRACE(start);
        d = dim{};
        INIT_WORK(&d.work, apply_profile);
        d.state = DIM_MEASURE_IN_PROGRESS;
        d.sample_start = {.time = 0, .pkt_ctr = 0, .byte_ctr = 0, .event_ctr = start, .comp_ctr = 0};
        auto before = fields(d);
        dim_snapshot end = {.time = 1000000, .pkt_ctr = 5000, .byte_ctr = 900000, .event_ctr = u16(start + 63), .comp_ctr = 0};
        net_dim(&d, &end);
        EXPECT_EQ(fields(d), before) << "nothing changed";
        end.event_ctr = u16(start + 64);
        net_dim(&d, &end);
        EXPECT_EQ(d.last_stats.bpms, 900000) << "the 64th event measures (the counter wraps at 16 bits)";
        cancel_work_sync(&d.work);
    }
}

TEST_F(net_dim_walk, no_time_elapsed_is_no_measurement)
{
    d.state = DIM_MEASURE_IN_PROGRESS;
    d.sample_start.time = 5000000;
    dim_snapshot end = {.time = 5000999, .pkt_ctr = 1, .byte_ctr = 1, .event_ctr = 64, .comp_ctr = 0};
    net_dim(&d, &end);
    EXPECT_EQ(d.state, DIM_MEASURE_IN_PROGRESS);
    EXPECT_EQ(d.sample_start.time, 5000000) << "not restarted";
    EXPECT_EQ(d.last_stats.bpms, 0);
}

TEST_F(net_dim_walk, the_comparison_by_bytes_then_packets_then_events)
{
    // Each case is decided twice: parked on top, a result other than "same" leaves parking
    // (stepping left from index 2); going right, a result other than "better" turns left.
    struct {
        const char *what;
        dim_stats ref;
        u32 bytes, packets;
        u64 us;
        dim_stats_result want;
    } cases[] = {
        {"no bytes before, none now", {.ppms = 10, .bpms = 0, .epms = 64}, 0, 100, 1000, DIM_STATS_SAME},
        {"no bytes before, some now", {.ppms = 10, .bpms = 0, .epms = 64}, 5, 1, 1000, DIM_STATS_BETTER},
        {"11% more bytes", {.ppms = 10, .bpms = 1000, .epms = 64}, 1110, 10, 1000, DIM_STATS_BETTER},
        {"11% fewer bytes", {.ppms = 10, .bpms = 1000, .epms = 64}, 890, 10, 1000, DIM_STATS_WORSE},
        {"10% more bytes is not significant", {.ppms = 10, .bpms = 1000, .epms = 64}, 1100, 10, 1000,
         DIM_STATS_SAME},
        {"bytes level, no packets before, some now", {.ppms = 0, .bpms = 1000, .epms = 64}, 1000, 3, 1000,
         DIM_STATS_BETTER},
        {"bytes level, no packets before or now", {.ppms = 0, .bpms = 1000, .epms = 64}, 1000, 0, 1000,
         DIM_STATS_SAME},
        {"bytes level, 20% more packets", {.ppms = 100, .bpms = 1000, .epms = 64}, 1000, 120, 1000,
         DIM_STATS_BETTER},
        {"bytes level, 20% fewer packets", {.ppms = 100, .bpms = 1000, .epms = 64}, 1000, 80, 1000,
         DIM_STATS_WORSE},
        {"bytes and packets level, no events before", {.ppms = 100, .bpms = 1000, .epms = 0}, 1000, 100, 1000,
         DIM_STATS_SAME},
        // 2000 us: half the events per millisecond, with twice the counts to keep the rates.
        {"half the events", {.ppms = 100, .bpms = 1000, .epms = 64}, 2000, 200, 2000, DIM_STATS_BETTER},
        {"twice the events", {.ppms = 100, .bpms = 1000, .epms = 64}, 500, 50, 500, DIM_STATS_WORSE},
        {"6% fewer events", {.ppms = 100, .bpms = 1000, .epms = 68}, 1000, 100, 1000, DIM_STATS_SAME},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        dim_stats_result got[2];
        for (u8 tuning : {DIM_PARKING_ON_TOP, DIM_GOING_RIGHT}) {
            d = dim{};
            INIT_WORK(&d.work, apply_profile);
            d.state = DIM_MEASURE_IN_PROGRESS;
            d.tuning = tuning;
            d.profile_index = 2;
            d.last_stats = c.ref;
            dim_snapshot end = {.time = s64(c.us) * NSEC_PER_USEC, .pkt_ctr = c.packets, .byte_ctr = c.bytes,
                                .event_ctr = 64, .comp_ctr = 0};
            net_dim(&d, &end);
            cancel_work_sync(&d.work);
            if (tuning == DIM_PARKING_ON_TOP)
                got[0] = d.profile_index == 2 ? DIM_STATS_SAME : DIM_STATS_BETTER;
            else
                got[1] = d.profile_index == 3 ? DIM_STATS_BETTER : DIM_STATS_WORSE;
        }
        dim_stats_result result = got[0] == DIM_STATS_SAME ? DIM_STATS_SAME : got[1];
        EXPECT_EQ(result, c.want);
        if (got[0] == DIM_STATS_SAME)
            EXPECT_EQ(got[1], DIM_STATS_WORSE) << "parked and going right must agree";
    }
}

TEST_F(net_dim_walk, index_0_going_left_parks_on_top)
{
    better_from(DIM_GOING_LEFT, 0, 0, 1); // keeps going left, but index 0 is the edge
    EXPECT_EQ(d.tuning, DIM_PARKING_ON_TOP);
    EXPECT_EQ(d.profile_index, 0);
    EXPECT_EQ(d.left_steps, 0);
    EXPECT_EQ(d.right_steps, 0);
    EXPECT_EQ(d.tired, 0);
    EXPECT_EQ(d.state, DIM_MEASURE_IN_PROGRESS) << "no new profile: measuring again";
    EXPECT_EQ(d.last_stats.bpms, 2000);
    EXPECT_FALSE(work_pending(&d.work));

    // Parked on top with traffic that is not significantly different, the statistics of
    // reference stay.  (The new start was taken at clock time 0.)
    dim_snapshot same = {.time = 1000000, .pkt_ctr = 20, .byte_ctr = 4100, .event_ctr = 128, .comp_ctr = 0};
    net_dim(&d, &same);
    EXPECT_EQ(d.tuning, DIM_PARKING_ON_TOP);
    EXPECT_EQ(d.last_stats.bpms, 2000) << "kept while parked on top";
}

TEST_F(net_dim_walk, on_top_between_two_profiles_it_parks)
{
    // Stepped right twice, then turned: the first step left from there is on top.
    better_from(DIM_GOING_LEFT, 2, 2, 1);
    EXPECT_EQ(d.tuning, DIM_PARKING_ON_TOP);
    EXPECT_EQ(d.profile_index, 2);
    // Going right with the mirror image.
    better_from(DIM_GOING_RIGHT, 2, 1, 2);
    EXPECT_EQ(d.tuning, DIM_PARKING_ON_TOP);
    // One step each way is not on top: the walk steps on.
    better_from(DIM_GOING_RIGHT, 2, 1, 1);
    EXPECT_EQ(d.tuning, DIM_GOING_RIGHT);
    EXPECT_EQ(d.profile_index, 3);
}

TEST_F(net_dim_walk, tired_after_ten_steps_and_back_after_ten_decisions)
{
    // Ever fewer bytes: every measurement is worse, so the walk turns and steps each time,
    // between indexes 1 and 0, without reaching an edge or the top.
    u32 bytes = 1000000;
    net_measure(bytes, 100, 1000); // first measurement: leaves parking to the right
    EXPECT_EQ(d.tuning, DIM_GOING_RIGHT);
    EXPECT_EQ(d.profile_index, 1);
    EXPECT_EQ(d.tired, 1);
    for (int step = 2; step <= 10; step++) {
        bytes = bytes * 4 / 5;
        net_measure(bytes, 100, 1000);
        EXPECT_EQ(d.tired, step);
        EXPECT_EQ(d.profile_index, step % 2) << step;
    }
    EXPECT_EQ(applied, 10);
    bytes = bytes * 4 / 5;
    net_measure(bytes, 100, 1000);
    EXPECT_EQ(d.tuning, DIM_PARKING_TIRED);
    EXPECT_EQ(d.tired, 10);
    EXPECT_EQ(d.profile_index, 0);
    for (int decision = 1; decision < 10; decision++) {
        net_measure(bytes, 100, 1000);
        EXPECT_EQ(d.tuning, DIM_PARKING_TIRED);
        EXPECT_EQ(d.tired, 10 - decision);
    }
    net_measure(bytes, 100, 1000); // the tenth: back to the walk, one step right from index 0
    EXPECT_EQ(d.tuning, DIM_GOING_RIGHT);
    EXPECT_EQ(d.profile_index, 1);
    EXPECT_EQ(d.tired, 1);
    EXPECT_EQ(applied, 11);
}

TEST_F(net_dim_walk, a_changed_profile_waits_for_the_driver)
{
    net_measure(1000, 10, 1000);
    ASSERT_EQ(d.profile_index, 1);
    // Now without the driver's work running: the controller holds still.
    d.state = DIM_APPLY_NEW_PROFILE;
    auto before = fields(d);
    dim_snapshot s = {.time = 99999999, .pkt_ctr = 1, .byte_ctr = 1, .event_ctr = 1000, .comp_ctr = 1};
    net_dim(&d, &s);
    EXPECT_EQ(fields(d), before);
}

TEST(dim_stats, rates_match_exact_arithmetic)
{
    std::mt19937_64 rng(77);
    // Counts below 2^32 times 1000 are exact in 64 bits.
    auto ceil_div = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
    auto capped = [](uint64_t v) { return v > 0x7fffffff ? 0x7fffffff : int(v); };
    for (int step = 0; step < 20000; step++) {
        dim_snapshot a{}, b{};
        a.time = s64(rng() >> 2);
        s64 elapsed = s64(rng() % (step % 3 ? 5000000 : 20000)) - 1000;
        b.time = a.time + elapsed;
        a.pkt_ctr = u32(rng());
        a.byte_ctr = u32(rng());
        a.comp_ctr = u32(rng());
        // Counts small, large and wrapping.
        u64 scale = step % 4 == 0 ? 0xffffffffull : step % 4 == 1 ? 5000000 : 2000;
        b.pkt_ctr = a.pkt_ctr + u32(rng() % scale);
        b.byte_ctr = a.byte_ctr + u32(rng() % scale);
        b.comp_ctr = a.comp_ctr + u32(rng() % scale);
        dim_stats s = {-1, -1, -1, -1, -1};
        bool ok = dim_calc_stats(&a, &b, &s);
        u64 us = elapsed > 0 ? u64(elapsed) / 1000 : 0;
        ASSERT_EQ(ok, us != 0) << "step " << step;
        if (!ok)
            continue;
        u32 p = b.pkt_ctr - a.pkt_ctr, by = b.byte_ctr - a.byte_ctr, c = b.comp_ctr - a.comp_ctr;
        int ppms = capped(ceil_div(uint64_t(p) * 1000, us));
        int bpms = capped(ceil_div(uint64_t(by) * 1000, us));
        int epms = capped(ceil_div(64000, us));
        int cpms = capped(ceil_div(uint64_t(c) * 1000, us));
        ASSERT_EQ(s.ppms, ppms) << "step " << step;
        ASSERT_EQ(s.bpms, bpms) << "step " << step;
        ASSERT_EQ(s.epms, epms) << "step " << step;
        ASSERT_EQ(s.cpms, cpms) << "step " << step;
        ASSERT_EQ(s.cpe_ratio, int(u64(cpms) * 100 / u64(epms))) << "step " << step;
    }
}

TEST(dim_profiles, the_built_in_tables_per_mode)
{
    struct {
        u16 usec, pkts;
    } rx[2][5] = {{{1, 256}, {8, 256}, {64, 256}, {128, 256}, {256, 256}},
                  {{2, 256}, {8, 128}, {16, 64}, {32, 64}, {64, 64}}},
      tx[2][5] = {{{1, 128}, {8, 128}, {32, 128}, {64, 128}, {128, 128}},
                  {{5, 128}, {8, 64}, {16, 32}, {32, 32}, {64, 32}}};
    for (u8 mode = 0; mode < 2; mode++) {
        for (int ix = 0; ix < 5; ix++) {
            dim_profile r = net_dim_get_rx_moderation(mode, ix), t = net_dim_get_tx_moderation(mode, ix);
            EXPECT_EQ(r.usec, rx[mode][ix].usec);
            EXPECT_EQ(r.pkts, rx[mode][ix].pkts);
            EXPECT_EQ(r.cq_period_mode, mode);
            EXPECT_EQ(t.usec, tx[mode][ix].usec);
            EXPECT_EQ(t.pkts, tx[mode][ix].pkts);
            EXPECT_EQ(t.cq_period_mode, mode);
        }
        EXPECT_EQ(net_dim_get_def_rx_moderation(mode).usec, rx[mode][1].usec);
        EXPECT_EQ(net_dim_get_def_tx_moderation(mode).pkts, tx[mode][1].pkts);
    }
}

TEST_F(rdma_dim_walk, steps_up_to_index_8_then_turns_and_falls_back_to_0)
{
    d.tuning = DIM_GOING_RIGHT;
    // One completion per event, in ever shorter times: completions per millisecond rise by
    // more than 10% each time while completions per event stay at 1 (ratio 100).
    const u64 us[] = {1000, 800, 640, 512, 408, 328, 264, 212, 168, 136};
    rdma_measure(us[0]); // no completions before: the same, and index 0 stays
    EXPECT_EQ(d.profile_index, 0);
    EXPECT_EQ(d.last_stats.cpms, 64);
    EXPECT_EQ(d.last_stats.cpe_ratio, 100);
    for (int i = 1; i <= 8; i++) {
        rdma_measure(us[i]);
        EXPECT_EQ(d.profile_index, i);
        EXPECT_EQ(d.tuning, DIM_GOING_RIGHT);
    }
    EXPECT_EQ(applied, 8);
    rdma_measure(us[9]); // better again, but index 8 is the edge: it turns
    EXPECT_EQ(d.profile_index, 8);
    EXPECT_EQ(d.tuning, DIM_GOING_LEFT);
    rdma_measure(us[9]); // the same, with a ratio of 100 <= 50 x 8: back to index 0
    EXPECT_EQ(d.profile_index, 0);
    EXPECT_EQ(applied, 9);
}

TEST_F(rdma_dim_walk, worse_turns_and_steps_and_parked_does_nothing)
{
    d.tuning = DIM_GOING_RIGHT;
    rdma_measure(1000);
    rdma_measure(800);
    rdma_measure(640);
    ASSERT_EQ(d.profile_index, 2);
    rdma_measure(1000); // far fewer completions per millisecond: turn left and step
    EXPECT_EQ(d.tuning, DIM_GOING_LEFT);
    EXPECT_EQ(d.profile_index, 1);

    d.tuning = DIM_PARKING_TIRED;
    rdma_measure(400);
    EXPECT_EQ(d.profile_index, 1);
    EXPECT_EQ(d.last_stats.cpms, 160) << "the statistics are kept up to date while parked";
}

namespace {

const u16 rx_table[2][5][2] = {{{1, 256}, {8, 256}, {64, 256}, {128, 256}, {256, 256}},
                               {{2, 256}, {8, 128}, {16, 64}, {32, 64}, {64, 64}}};
const u16 tx_table[2][5][2] = {{{1, 128}, {8, 128}, {32, 128}, {64, 128}, {128, 128}},
                               {{5, 128}, {8, 64}, {16, 32}, {32, 32}, {64, 32}}};

void rx_work(work_item *) {}
void tx_work(work_item *) {}

// A device on the kernel's allocator, with no callback of an earlier test still waiting for its
// grace period, and the kmalloc blocks counted from here.
struct dim_device : testing::Test {
    net_device dev{};
    long live0 = 0;
    void SetUp() override
    {
        test_kernel::boot();
        wq_test::online();
        hosted_alloc_faults = {};
        local_irq_enable();
        rcu_barrier();
        live0 = hosted_alloc_faults.live_kmalloc;
    }
    void TearDown() override
    {
        net_dim_free_irq_moder(&dev);
        rcu_barrier();
        hosted_alloc_faults = {};
    }
    long live() const { return hosted_alloc_faults.live_kmalloc - live0; }
};

void expect_table(const dim_profile *p, const u16 (&table)[5][2], u8 mode)
{
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(p[i].usec, table[i][0]) << i;
        EXPECT_EQ(p[i].pkts, table[i][1]) << i;
        EXPECT_EQ(p[i].cq_period_mode, mode) << i;
    }
}

} // namespace

TEST_F(dim_device, copies_the_built_in_profiles_of_each_direction_and_mode)
{
    ASSERT_EQ(net_dim_init_irq_moder(&dev, DIM_PROFILE_RX | DIM_PROFILE_TX, 0x5, 1, 0, rx_work, tx_work), 0);
    dim_irq_moder *m = dev.irq_moder;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->profile_flags, DIM_PROFILE_RX | DIM_PROFILE_TX);
    EXPECT_EQ(m->coal_flags, 0x5);
    EXPECT_EQ(m->rx_mode, 1);
    EXPECT_EQ(m->tx_mode, 0);
    EXPECT_EQ(m->rx_work, rx_work);
    EXPECT_EQ(m->tx_work, tx_work);
    expect_table(m->rx_profile, rx_table[1], 1);
    expect_table(m->tx_profile, tx_table[0], 0);
    EXPECT_EQ(live(), 3) << "the record and two arrays";
    // The device's own copies.
    m->rx_profile[1].usec = 99;
    EXPECT_EQ(net_dim_get_rx_moderation(1, 1).usec, 8);

    net_device only_tx{};
    ASSERT_EQ(net_dim_init_irq_moder(&only_tx, DIM_PROFILE_TX, 0, 1, 1, rx_work, tx_work), 0);
    EXPECT_EQ(only_tx.irq_moder->rx_profile, nullptr);
    EXPECT_EQ(only_tx.irq_moder->rx_work, nullptr);
    expect_table(only_tx.irq_moder->tx_profile, tx_table[1], 1);
    EXPECT_EQ(live(), 5);
    net_dim_free_irq_moder(&only_tx);
}

TEST_F(dim_device, a_failed_allocation_frees_what_was_allocated)
{
    // The record, the receive array, the transmit array: each one failing in turn.
    for (int n = 1; n <= 3; n++) {
        hosted_alloc_faults.fail_kmalloc_after = n;
        EXPECT_EQ(net_dim_init_irq_moder(&dev, DIM_PROFILE_RX | DIM_PROFILE_TX, 0, 0, 0, rx_work, tx_work), -ENOMEM)
            << n;
        EXPECT_EQ(dev.irq_moder, nullptr);
        EXPECT_EQ(live(), 0) << n;
    }
    hosted_alloc_faults = {};
    live0 = hosted_alloc_faults.live_kmalloc;
    EXPECT_EQ(net_dim_init_irq_moder(&dev, DIM_PROFILE_RX | DIM_PROFILE_TX, 0, 0, 0, rx_work, tx_work), 0);
}

TEST_F(dim_device, queues_take_their_work_and_mode_and_read_the_profile_at_their_index)
{
    dim d{};
    net_dim_setting(&dev, &d, false); // no record: nothing happens
    EXPECT_EQ(d.work.func, nullptr);

    ASSERT_EQ(net_dim_init_irq_moder(&dev, DIM_PROFILE_RX | DIM_PROFILE_TX, 0, 0, 1, rx_work, tx_work), 0);
    dim rx{}, tx{};
    net_dim_setting(&dev, &rx, false);
    net_dim_setting(&dev, &tx, true);
    EXPECT_EQ(rx.work.func, rx_work);
    EXPECT_EQ(rx.mode, 0);
    EXPECT_EQ(tx.work.func, tx_work);
    EXPECT_EQ(tx.mode, 1);
    EXPECT_EQ(u32(atomic_long_read(&rx.work.data)), WORK_DATA_INIT);

    rx.profile_index = 3;
    rx.mode = 1; // the controller's mode is what the profile reports
    dim_profile p = net_dim_get_rx_irq_moder(&dev, &rx);
    EXPECT_EQ(p.usec, rx_table[0][3][0]);
    EXPECT_EQ(p.pkts, rx_table[0][3][1]);
    EXPECT_EQ(p.cq_period_mode, 1);
    tx.profile_index = 4;
    p = net_dim_get_tx_irq_moder(&dev, &tx);
    EXPECT_EQ(p.usec, tx_table[1][4][0]);
    EXPECT_EQ(p.cq_period_mode, 1);

    net_dim_set_rx_mode(&dev, 1);
    net_dim_set_tx_mode(&dev, 0);
    net_dim_setting(&dev, &rx, false);
    net_dim_setting(&dev, &tx, true);
    EXPECT_EQ(rx.mode, 1);
    EXPECT_EQ(tx.mode, 0);

    // The work item, queued and then cancelled, does not run.
    static int ran;
    ran = 0;
    INIT_WORK(&rx.work, [](work_item *) { ran++; });
    schedule_work(&rx.work);
    net_dim_work_cancel(&rx);
    EXPECT_FALSE(work_pending(&rx.work));
    wq_test::settle(); // the test task cannot sleep: the workers run what is queued
    EXPECT_EQ(ran, 0);
}

TEST_F(dim_device, the_profiles_outlive_their_readers)
{
    ASSERT_EQ(net_dim_init_irq_moder(&dev, DIM_PROFILE_RX | DIM_PROFILE_TX, 0, 1, 1, rx_work, tx_work), 0);
    rcu_read_lock();
    const dim_profile *seen = rcu_dereference(dev.irq_moder->rx_profile);
    net_dim_free_irq_moder(&dev);
    EXPECT_EQ(dev.irq_moder, nullptr);
    EXPECT_EQ(live(), 2) << "the record is freed at once, the arrays wait";
    EXPECT_EQ(live(), 2);
    EXPECT_EQ(seen[4].usec, rx_table[1][4][0]) << "still the reader's to read";
    rcu_read_unlock();
    rcu_barrier();
    EXPECT_EQ(live(), 0);
    net_dim_free_irq_moder(&dev); // a device without a record
}

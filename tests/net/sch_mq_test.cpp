// The multiqueue root on test devices with several transmit queues, the rate arithmetic
// against its stated values and an exact 128-bit model, statistics dumps read back attribute
// by attribute, and the rate estimator driven by the virtual clock.
#include "net/skb_env.h"
#include "net/netdev_env.h"

#include <vorel/errno.h>
#include <vorel/gen_stats.h>
#include <vorel/nlattr.h>
#include <vorel/pkt_sched.h>
#include <vorel/rtnetlink.h>
#include <vorel/sch_mq.h>
#include <vorel/sch_rate.h>
#include <vorel/delay.h>
#include <vorel/jiffies.h>

#include <cstring>
#include <map>
#include <random>

namespace {

using namespace vorel;
using namespace net_test;

// Drives the scheduler through its operation tables and helper functions directly, so results can
// be compared with values worked out by hand or by rate_model. The device tests bring a device up
// first, because that is when its qdiscs are attached, then inspect the root and the per-queue
// children. Offload calls land in setup_tc_calls, which a test clears before the step it wants to
// count. The dump tests fill an skb and take it apart again with attrs_of and as. The estimator
// test shares steady and feeder with a timer callback, so it resets the counter first and stops
// the timer before it ends.
struct sch_env : netdev_env {
    void SetUp() override
    {
        netdev_env::SetUp();
        // The statistics tests call alloc_skb without creating a device, so the buffer caches have
        // to be ready before a test body runs.
        skb_test::ensure_skb_caches();
    }
};

net_device *add_up(net *n, testdev::config &cfg, const char *name)
{
    // cfg is taken by reference, so the caller's configuration keeps this setting afterwards. A
    // null device is passed back for the caller to check, while a failed up is recorded but still
    // returns the device, so that it can be removed.
    cfg.xmit = true;
    net_device *dev = add_dev(n, cfg, name);
    if (dev)
        EXPECT_EQ(testdev::up(dev), 0);
    return dev;
}

void remove_up(net_device *dev)
{
    // This pairs with a device that was brought up; one that never came up goes straight to
    // remove_dev.
    testdev::down(dev);
    remove_dev(dev);
}

// The device operation is a plain function pointer with no room for test state, so the record
// lives at namespace scope and survives from one test to the next unless cleared.
std::vector<std::pair<int, int>> setup_tc_calls; // (type, command)
int record_setup_tc(net_device *, int type, void *data)
{
    // The argument is read as tc_mq_qopt_offload whatever the type says, so this recorder suits
    // devices whose offload calls carry that structure.
    setup_tc_calls.push_back({type, static_cast<tc_mq_qopt_offload *>(data)->command});
    return 0;
}

TEST_F(sch_env, a_multiqueue_device_gets_mq_with_one_child_per_queue_and_pfifo_fast_past_the_real_count)
{
    in_net([&](net *n) {
        testdev::config cfg;
        cfg.txqs = 4;
        cfg.tx_queue_len = 1000; // a queueing device
        cfg.features = NETIF_F_HW_TC;
        cfg.more_ops.ndo_setup_tc = record_setup_tc;
        cfg.xmit = true;
        // add_up is not used here: the real queue count and the default kind must change after the
        // device exists but before it comes up.
        net_device *dev = add_dev(n, cfg, "mq0");
        ASSERT_NE(dev, nullptr);
        // Changing the real queue count of a registered device requires the RTNL lock.
        rtnl_lock();
        EXPECT_EQ(netif_set_real_num_tx_queues(dev, 2), 0);
        rtnl_unlock();
        setup_tc_calls.clear();
        // The default kind is seen on the real queues only.
        const qdisc_ops *saved = default_qdisc_ops;
        // A device normally gets pfifo_fast, which would make the real and the surplus queues look
        // alike. With noqueue as the default, the child's id shows which rule chose it. The
        // override is global, so it spans just the up call.
        default_qdisc_ops = &noqueue_qdisc_ops;
        ASSERT_EQ(testdev::up(dev), 0);
        default_qdisc_ops = saved;

        qdisc *root = dev->root_qdisc;
        ASSERT_EQ(root->ops, &mq_qdisc_ops);
        EXPECT_STREQ(root->ops->id, "mq");
        EXPECT_TRUE(root->flags & TCQ_F_MQROOT);
        EXPECT_EQ(root->parent, TC_H_ROOT);
        // The real count is 2, so queues 0 and 1 take the overridden default and queues 2 and 3
        // fall back to pfifo_fast.
        const char *want[] = {"noqueue", "noqueue", "pfifo_fast", "pfifo_fast"};
        for (unsigned int i = 0; i < 4; i++) {
            SCOPED_TRACE(i);
            qdisc *child = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
            EXPECT_STREQ(child->ops->id, want[i]);
            // Class minors start at 1 while queue indexes start at 0: queue 0 hangs below minor 1
            // and queue 3 below minor 4.
            EXPECT_EQ(child->parent, TC_H_MAKE(TC_H_MAJ(root->handle), i + 1));
            // Masking first and comparing with the same mask demands both flags and ignores the
            // others a child may carry.
            EXPECT_EQ(child->flags & (TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT), TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT);
            EXPECT_EQ(netdev_get_tx_queue(dev, i)->cur_qdisc, child) << "activated";
        }
        // An assertion rather than an expectation, since the next line indexes the first entry.
        ASSERT_EQ(setup_tc_calls.size(), 1u);
        EXPECT_EQ(setup_tc_calls[0], std::make_pair(TC_SETUP_QDISC_MQ, TC_MQ_CREATE));

        // Classes: 1..4 name the queues.
        auto *cl = static_cast<const qdisc_class_ops *>(root->ops->cl_ops);
        ASSERT_EQ(cl, &mq_class_ops);
        // Pairs of a requested id and the class expected, where 0 means none. Id 5 lies past the
        // four queues, and 0x10003 finds class 3 because the major part is ignored.
        const std::pair<u32, unsigned long> finds[] = {{0, 0}, {1, 1}, {4, 4}, {5, 0}, {TC_H_MAKE(0x10000, 3), 3}};
        for (auto [id, want_cl] : finds)
            EXPECT_EQ(cl->find(root, id), want_cl) << id;
        EXPECT_EQ(cl->leaf(root, 3), netdev_get_tx_queue(dev, 2)->qdisc_sleeping);
        tcmsg tcm = {};
        tcm.tcm_parent = 2;
        EXPECT_EQ(cl->select_queue(root, &tcm), netdev_get_tx_queue(dev, 1));
        // Cleared so that the parent of 2 left from the queue selection cannot be taken for
        // something the dump wrote.
        tcm = {};
        EXPECT_EQ(cl->dump(root, 4, nullptr, &tcm), 0);
        EXPECT_EQ(tcm.tcm_parent, TC_H_ROOT);
        EXPECT_EQ(tcm.tcm_handle, 4u);
        EXPECT_EQ(tcm.tcm_info, netdev_get_tx_queue(dev, 3)->qdisc_sleeping->handle);

        // A walk skipping one class and stopped by the third call.
        static std::vector<unsigned long> walked;
        walked.clear();
        qdisc_walker w = {};
        w.skip = 1;
        w.fn = [](qdisc *, unsigned long c, qdisc_walker *) {
            walked.push_back(c);
            // The class is recorded before the return value is chosen, so class 4, which stops the
            // walk, is in the list as well.
            return walked.size() == 3 ? -1 : 0;
        };
        cl->walk(root, &w);
        EXPECT_EQ(walked, (std::vector<unsigned long>{2, 3, 4}));
        EXPECT_EQ(w.stop, 1);
        cl->walk(root, &w);
        EXPECT_EQ(walked.size(), 3u) << "a stopped walk stays stopped";

        // Grafting a new child on class 2 hands back the old one.
        qdisc *fresh = qdisc_create_dflt(netdev_get_tx_queue(dev, 1), &pfifo_fast_ops, TC_H_MAKE(0, 2), nullptr);
        ASSERT_NE(fresh, nullptr);
        qdisc *old = nullptr;
        // Remembered before the graft, because afterwards the queue already names the new child.
        qdisc *was = netdev_get_tx_queue(dev, 1)->qdisc_sleeping;
        EXPECT_EQ(cl->graft(root, 2, fresh, &old, nullptr), 0);
        EXPECT_EQ(old, was);
        EXPECT_EQ(netdev_get_tx_queue(dev, 1)->qdisc_sleeping, fresh);
        EXPECT_EQ(netdev_get_tx_queue(dev, 1)->cur_qdisc, fresh) << "reactivated";
        EXPECT_EQ(fresh->flags & (TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT), TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT);
        // The graft handed the old child to the caller through old, so its reference is dropped
        // here, once the comparison is done.
        qdisc_put(old);

        // The root's statistics are the children's sums.
        for (unsigned int i = 0; i < 4; i++) {
            qdisc *child = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
            // A child keeps its counters either in per-CPU storage or inside the qdisc itself,
            // depending on its flag. Adding to the wrong copy would leave the root's sums short.
            gnet_stats_basic *b = (child->flags & TCQ_F_CPUSTATS) ? child->cpu_bstats : &child->bstats;
            gnet_stats_queue *q = (child->flags & TCQ_F_CPUSTATS) ? child->cpu_qstats : &child->qstats;
            // The weights differ per queue, so a skipped child shows up in the total: 1000 + 2000
            // + 3000 + 4000 gives 10000, and without the last queue it would be 6000.
            b->bytes += 1000 * (i + 1);
            b->packets += i + 1;
            q->drops += 10 * (i + 1);
        }
        // Just the children were changed so far; the dump is what brings their counters into the
        // root, so it must run before the root is read.
        EXPECT_EQ(root->ops->dump(root, nullptr), 0);
        EXPECT_EQ(root->bstats.bytes, 10000u);
        EXPECT_EQ(root->bstats.packets, 10u);
        EXPECT_EQ(root->qstats.drops, 100u);

        remove_up(dev);
        ASSERT_EQ(setup_tc_calls.size(), 2u);
        EXPECT_EQ(setup_tc_calls[1], std::make_pair(TC_SETUP_QDISC_MQ, TC_MQ_DESTROY));
    });
}

// "mq" refuses a single-queue device and a parent other than the root; such devices keep
// their per-queue default.
TEST_F(sch_env, mq_refuses_one_queue_and_a_non_root_parent_with_eopnotsupp)
{
    in_net([&](net *n) {
        struct refuse_case {
            unsigned int txqs;
            u32 parent;
        };
        // Each row breaks one condition alone: one queue under the root, then four queues under a
        // class.
        for (const refuse_case &c : {refuse_case{1, TC_H_ROOT}, refuse_case{4, TC_H_MAKE(0x10000, 1)}}) {
            SCOPED_TRACE(c.txqs);
            testdev::config cfg;
            cfg.txqs = c.txqs;
            cfg.tx_queue_len = 1000;
            net_device *dev = add_dev(n, cfg, "mq%d");
            ASSERT_NE(dev, nullptr);
            qdisc *q = qdisc_alloc(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops, nullptr);
            ASSERT_FALSE(IS_ERR(q));
            // qdisc_alloc does not run init, which leaves room to set the parent by hand before
            // init examines it.
            q->parent = c.parent;
            EXPECT_EQ(mq_qdisc_ops.init(q, nullptr, nullptr), -EOPNOTSUPP);
            // The qdisc is released the usual way although its init failed, so the release has to
            // cope with a root that never got its children.
            qdisc_put(q);
            remove_dev(dev);
        }
        testdev::config one;
        one.tx_queue_len = 1000;
        net_device *dev = add_up(n, one, "one0");
        ASSERT_NE(dev, nullptr);
        EXPECT_STREQ(dev->root_qdisc->ops->id, "pfifo_fast");
        // With a single queue there is no layer in between: the root and the queue's own qdisc are
        // the same object.
        EXPECT_EQ(dev->root_qdisc, netdev_get_tx_queue(dev, 0)->qdisc_sleeping);
        remove_up(dev);
    });
}

// ---- rate tables ----------------------------------------------------------------------------

// The exact model: the smallest shift s at which 10^9 * 2^s / rate reaches bit 31 (or the
// factor reaches bit 63), the quotient's low 32 bits as the multiplier.
std::pair<u32, u8> rate_model(u64 rate)
{
    // A zero rate would divide by zero below; it stands for the pair 1 and 0, as in the first row
    // of the table test.
    if (!rate)
        return {1, 0};
    for (unsigned s = 0;; s++) {
        // 10^9 < 2^30, so the factor fits 64 bits up to the last shift that can be reached.
        u64 factor = u64(1000000000u) << s;
        // The cast loses nothing that matters: the quotient starts below 2^30 and at most doubles
        // plus one per shift, so the first value with bit 31 set still fits 32 bits. For rate 1
        // that is 4000000000 at shift 2.
        u32 mult = u32(factor / rate);
        // The second condition ends the loop for large rates. 10^9 has its top bit at 29, so shift
        // 34 moves it to bit 63; rates above 4 * 10^9 have not reached bit 31 by shift 33 and stop
        // there.
        if ((mult & 0x80000000u) || (factor >> 63))
            return {mult, u8(s)};
    }
}

TEST_F(sch_env, rate_tables_give_the_stated_multipliers_and_shifts)
{
    struct rate_case {
        u32 conf_rate;
        u64 rate64;
        u32 mult;
        u8 shift;
    };
    // For 125000 the quotient 10^9 / 125000 is 8000, and 8000 * 2^19 = 4194304000 is the first
    // doubling to pass 2^31; shift 18 gives 2097152000, which is still below it.
    const rate_case cases[] = {
        {0, 0, 1, 0},
        {1000000000, 0, 2147483648u, 31},
        {125000, 0, 4194304000u, 19},
        {0, 125000, 4194304000u, 19},   // the 64-bit rate when larger
        {1000, 125000, 4194304000u, 19},
    };
    for (const rate_case &c : cases) {
        SCOPED_TRACE(c.conf_rate + c.rate64);
        tc_ratespec conf = {};
        conf.rate = c.conf_rate;
        conf.overhead = 24;
        conf.mpu = 64;
        // Bits above the link-layer value must be stripped: 0x21 goes in and 1 is expected back.
        conf.linklayer = 0x21;
        rate_config r;
        // The non-zero fill exposes a field the function forgets to set, which zeroed memory could
        // hide.
        std::memset(&r, 0xab, sizeof(r));
        psched_ratecfg_precompute(&r, &conf, c.rate64);
        EXPECT_EQ(r.mult, c.mult);
        EXPECT_EQ(r.shift, c.shift);
        EXPECT_EQ(r.rate_bytes_ps, c.conf_rate > c.rate64 ? c.conf_rate : c.rate64);
        EXPECT_EQ(r.overhead, 24);
        EXPECT_EQ(r.mpu, 64);
        EXPECT_EQ(r.linklayer, 1);
    }
    std::mt19937_64 rng(31106);
    for (int i = 0; i < 2000; i++) {
        // The random shift spreads the rates over many bit widths, down to zero and one; unshifted
        // values would nearly all be huge. The fixed seed keeps a failure repeatable.
        u64 rate = rng() >> (rng() % 64);
        packet_rate_config p;
        psched_ppscfg_precompute(&p, rate);
        auto [mult, shift] = rate_model(rate);
        EXPECT_EQ(p.mult, mult) << rate;
        EXPECT_EQ(p.shift, shift) << rate;
        EXPECT_EQ(p.rate_pkts_ps, rate);
    }
}

// ---- statistics dumps -------------------------------------------------------------------------

// The attributes of a nest (or of the top level) by type.
std::map<int, std::vector<u8>> attrs_of(const u8 *p, int len)
{
    std::map<int, std::vector<u8>> out;
    // Four bytes are an attribute header. The length is signed, so an aligned step past the end
    // makes it negative and ends the loop.
    while (len >= 4) {
        const auto *a = reinterpret_cast<const nlattr *>(p);
        // A length below the header could stall the walk and one past the end would read outside
        // the buffer. Either stops the parse, and what follows is absent from the map.
        if (a->attr_len < 4 || a->attr_len > len)
            break;
        // The mask removes the flag bits stored in the type, such as the nested marker, so that
        // lookups by plain number work. A repeated type keeps its last payload.
        out[a->attr_type & NLA_TYPE_MASK].assign(p + 4, p + a->attr_len);
        int step = NLA_ALIGN(a->attr_len);
        p += step;
        len -= step;
    }
    return out;
}

template <typename T> T as(const std::vector<u8> &v)
{
    T t;
    EXPECT_EQ(v.size(), sizeof(T));
    // Copied instead of cast, because the payload bytes carry no alignment promise for T.
    std::memcpy(&t, v.data(), sizeof(T));
    return t;
}

TEST_F(sch_env, statistics_dumps_write_the_nest_and_the_flat_record)
{
    gnet_stats_basic b = {};
    b.bytes = 123456789012ull;
    b.packets = 1ull << 32 | 5; // overflows the 32-bit count
    // The stored queue length of 3 must not appear in the output: the 9 passed to the copy call is
    // reported instead.
    gnet_stats_queue q = {3, 4000, 5, 6, 7};
    const u32 app = 0xfeedbeef;
    spinlock_t lock;
    spin_lock_init(&lock);

    // Nest 30 with the flat record under 31 and application data under 32.
    skbuff *skb = alloc_skb(1024, GFP_KERNEL);
    gnet_dump d;
    ASSERT_EQ(gnet_stats_start_copy_compat(skb, 30, 31, 32, &lock, &d, TCA_STATS_PAD), 0);
    ASSERT_EQ(gnet_stats_copy_basic(&d, nullptr, &b, true), 0);
    ASSERT_EQ(gnet_stats_copy_queue(&d, nullptr, &q, 9), 0);
    ASSERT_EQ(gnet_stats_copy_app(&d, &app, sizeof(app)), 0);
    ASSERT_EQ(gnet_stats_finish_copy(&d), 0);
    auto top = attrs_of(skb->data, int(skb->len));
    ASSERT_TRUE(top.count(30) && top.count(31) && top.count(32));
    // A nest's payload is itself a run of attributes, so the same parser takes it apart.
    auto nest = attrs_of(top[30].data(), int(top[30].size()));
    auto basic = as<gnet_stats_basic_attr>(nest[TCA_STATS_BASIC]);
    EXPECT_EQ(basic.bytes, 123456789012ull);
    EXPECT_EQ(basic.packets, 5u);
    // The basic record holds 32 bits, which leaves 5 of 2^32 + 5, so the full count travels in an
    // attribute of its own.
    EXPECT_EQ(as<u64>(nest[TCA_STATS_PKT64]), 1ull << 32 | 5);
    auto qs = as<gnet_stats_queue>(nest[TCA_STATS_QUEUE]);
    EXPECT_EQ(qs.qlen, 9u);
    EXPECT_EQ(qs.backlog, 4000u);
    EXPECT_EQ(qs.drops, 5u);
    EXPECT_EQ(qs.requeues, 6u);
    EXPECT_EQ(qs.overlimits, 7u);
    EXPECT_EQ(as<u32>(nest[TCA_STATS_APP]), app);
    EXPECT_FALSE(nest.count(TCA_STATS_RATE_EST)) << "no estimator, no rate";
    auto flat = as<tc_stats>(top[31]);
    EXPECT_EQ(flat.bytes, 123456789012ull);
    EXPECT_EQ(flat.packets, 5u);
    EXPECT_EQ(flat.drops, 5u);
    EXPECT_EQ(flat.qlen, 9u);
    EXPECT_EQ(flat.backlog, 4000u);
    EXPECT_EQ(flat.overlimits, 7u);
    EXPECT_EQ(as<u32>(top[32]), app);
    kfree_skb(skb);

    // Without a nest type only the flat record is written, at the finish.
    skb = alloc_skb(1024, GFP_KERNEL);
    ASSERT_EQ(gnet_stats_start_copy_compat(skb, 0, 31, 0, nullptr, &d, TCA_STATS_PAD), 0);
    ASSERT_EQ(gnet_stats_copy_basic(&d, nullptr, &b, false), 0);
    // Until the finish the values are gathered in d, so the packet stays empty.
    EXPECT_EQ(skb->len, 0u);
    ASSERT_EQ(gnet_stats_finish_copy(&d), 0);
    top = attrs_of(skb->data, int(skb->len));
    EXPECT_EQ(top.size(), 1u);
    EXPECT_EQ(as<tc_stats>(top[31]).bytes, 123456789012ull);
    kfree_skb(skb);

    // A packet too small for the attributes ends the dump with -1.
    skb = alloc_skb(16, GFP_KERNEL);
    // The tailroom is measured, since the allocation may be larger than the 16 bytes requested.
    // The 8 bytes left take the 4-byte header of the nest, so the start succeeds and the counters
    // are what fails to fit.
    skb_put(skb, unsigned(skb_tailroom(skb)) - 8);
    ASSERT_EQ(gnet_stats_start_copy(skb, 30, &lock, &d, TCA_STATS_PAD), 0);
    EXPECT_EQ(gnet_stats_copy_basic(&d, nullptr, &b, false), -1);
    kfree_skb(skb);
}

// ---- the rate estimator -----------------------------------------------------------------------

struct est_attr {
    alignas(4) u8 buf[8];
    // The returned pointer refers to this object's own buffer, so the object must outlive the call
    // that uses it, and a further call overwrites the attribute.
    nlattr *attr(s8 interval, u8 ewma, int payload = 2)
    {
        auto *a = reinterpret_cast<nlattr *>(buf);
        // Both payload bytes are written regardless; a payload of 1 merely states a length of 5,
        // which makes the attribute too short.
        a->attr_len = u16(4 + payload);
        a->attr_type = 1;
        buf[4] = u8(interval);
        buf[5] = ewma;
        return a;
    }
};

TEST_F(sch_env, estimator_parameters_outside_their_ranges_are_refused)
{
    struct param_case {
        s8 interval;
        u8 ewma;
        int payload;
        int result;
    };
    // The refused rows each break one limit, just outside intervals -2 to 3 and weights 1 to 30,
    // or by a short payload. The last two rows sit on the accepted corners.
    const param_case cases[] = {{-3, 2, 2, -EINVAL}, {4, 2, 2, -EINVAL}, {0, 0, 2, -EINVAL}, {0, 31, 2, -EINVAL},
                                {0, 2, 1, -EINVAL}, {-2, 1, 2, 0},       {3, 30, 2, 0}};
    for (const param_case &c : cases) {
        SCOPED_TRACE(int(c.interval) * 100 + c.ewma);
        gnet_stats_basic b = {};
        net_rate_estimator *est = nullptr;
        est_attr a;
        EXPECT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, false, a.attr(c.interval, c.ewma, c.payload)), c.result);
        EXPECT_EQ(gen_estimator_active(&est), c.result == 0);
        // This also runs for the refused rows, so killing an estimator that was never created must
        // do nothing.
        gen_kill_estimator(&est);
        EXPECT_FALSE(gen_estimator_active(&est));
    }
}

// A counter that grows by 250 bytes and 5 packets halfway between samples: every 250 ms
// window sees exactly 1000 bytes and 20 packets per second.
gnet_stats_basic steady;
timer_list feeder;
void feed(timer_list *t)
{
    steady.bytes += 250;
    steady.packets += 5;
    // Rearming from the previous expiry instead of the current time keeps a late callback from
    // shifting the rhythm. Four calls a second add 4 * 250 = 1000 bytes and 4 * 5 = 20 packets.
    mod_timer(t, t->expires + HZ / 4);
}

TEST_F(sch_env, a_steady_1000_bytes_per_second_reads_back_as_1000)
{
    cred_test::as_process1([&] {
        steady = {};
        net_rate_estimator *est = nullptr;
        est_attr a;
        ASSERT_EQ(gen_new_estimator(&steady, nullptr, &est, nullptr, false, a.attr(-2, 2)), 0);
        timer_setup(&feeder, feed, 0);
        // The first feed comes an eighth of a second after the estimator starts, so additions fall
        // between the samples and never on one.
        mod_timer(&feeder, jiffies + HZ / 8);
        // Forty seconds cover 160 windows, enough for an average that starts at zero to settle.
        msleep(40 * 1000);
        gnet_stats_rate_est64 r;
        ASSERT_TRUE(gen_estimator_read(&est, &r));
        EXPECT_EQ(r.bps, 1000u);
        EXPECT_EQ(r.pps, 20u);
        // The average is stored scaled by 256. Comparing the scaled value shows it has settled
        // exactly and is not just rounded to 1000.
        EXPECT_EQ(est->avbps, 1000u * 256);

        // A replacement keeps the averages.
        ASSERT_EQ(gen_replace_estimator(&steady, nullptr, &est, nullptr, false, a.attr(0, 4)), 0);
        // No time passes between the replacement and this read, so the 1000 can come only from the
        // carried-over average.
        ASSERT_TRUE(gen_estimator_read(&est, &r));
        EXPECT_EQ(r.bps, 1000u);
        // The callback rearms itself, so it needs a shutdown that also blocks rearming and waits
        // for a running call.
        timer_shutdown_sync(&feeder);
        gen_kill_estimator(&est);
        EXPECT_FALSE(gen_estimator_read(&est, &r));
        // Waits for RCU callbacks still pending, so deferred work does not outlast the test.
        rcu_barrier();
    });
}

} // namespace

// Device statistics on the real device core: each of the five sources with the core drop
// counters added, the widening of the legacy counters, the per-processor counters registration
// allocates, and the offloaded layer-3 statistics with their notifier events, the rollback of a
// refused enable, a failing listener during a get, and their disabling at unregistration.
#include "net/netdev_env.h"

#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/netdevice.h>
#include <vorel/notifier.h>
#include <vorel/rtnetlink.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using cred_test::as_process1;

void op_get_stats64(net_device *, link_stats64 *s)
{
    s->rx_packets = 10;
    s->rx_dropped = 5;
}

net_device_stats driver_legacy;
net_device_stats *op_get_stats(net_device *) { return &driver_legacy; }

// The 25 counters as an array.
std::vector<u64> fields(const link_stats64 &s)
{
    std::vector<u64> v(25);
    std::memcpy(v.data(), &s, sizeof(s));
    return v;
}

// A registered device of cfg with a statistics source: 0 get_stats64, 1 get_stats, 2 and 3 the
// per-processor kinds, 4 only the record's counters.
net_device *stats_dev(net *n, testdev::config &cfg, const char *name, int source, int *err = nullptr)
{
    net_device *dev = testdev::alloc(cfg, name);
    if (!dev)
        return nullptr;
    if (source == 0)
        cfg.ops.ndo_get_stats64 = op_get_stats64;
    if (source == 1)
        cfg.ops.ndo_get_stats = op_get_stats;
    if (source == 2)
        dev->pcpu_stat_type = NETDEV_PCPU_STAT_TSTATS;
    if (source == 3)
        dev->pcpu_stat_type = NETDEV_PCPU_STAT_DSTATS;
    if (source > 4)
        dev->pcpu_stat_type = u8(source);
    dev->net = n;
    int e = testdev::register_locked(dev);
    if (err)
        *err = e;
    if (e) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

} // namespace

TEST_F(netdev_env, each_statistics_source_is_used_in_turn_and_core_drops_are_added)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        for (unsigned i = 0; i < sizeof(driver_legacy) / sizeof(unsigned long); i++)
            reinterpret_cast<unsigned long *>(&driver_legacy)[i] = 100 + i;
        testdev::config c[5];
        net_device *d[5];
        for (int i = 0; i < 5; i++) {
            d[i] = stats_dev(n, c[i], ("st" + std::to_string(i)).c_str(), i);
            ASSERT_NE(d[i], nullptr);
            // The record's own counters: only the sources that widen them show these.
            d[i]->stats.rx_packets = 1;
            d[i]->stats.rx_dropped = 2;
            d[i]->stats.tx_window_errors = 3;
        }
        // Freshly registered per-processor counters read zero.
        link_stats64 s;
        std::memset(&s, 0xee, sizeof(s));
        dev_get_stats(d[2], &s);
        EXPECT_EQ(s.rx_bytes, 0u);
        EXPECT_EQ(s.tx_packets, 0u);
        d[2]->tstats->rx_packets = 7;
        d[2]->tstats->rx_bytes = 700;
        d[2]->tstats->tx_packets = 8;
        d[2]->tstats->tx_bytes = 800;
        d[3]->dstats->rx_packets = 9;
        d[3]->dstats->rx_drops = 4;
        d[3]->dstats->tx_bytes = 90;
        d[3]->dstats->tx_drops = 6;
        // Three core receive drops on every device, one of each other kind.
        for (net_device *dev : d) {
            for (int k = 0; k < 3; k++)
                dev_core_stats_rx_dropped_inc(dev);
            dev_core_stats_tx_dropped_inc(dev);
            dev_core_stats_rx_nohandler_inc(dev);
            netdev_core_stats_inc(dev, 12);
            netdev_core_stats_inc(dev, 16); // past the block: ignored
        }
        struct want {
            u64 rx_packets, rx_bytes, tx_packets, tx_bytes, rx_dropped, tx_dropped, tx_window_errors;
        } wants[5] = {
            {10, 0, 0, 0, 5 + 3, 1, 0},         // the driver's own 64-bit counters, storage zeroed first
            {100, 102, 101, 103, 106 + 3, 108, 120}, // the driver's legacy counters, widened
            {1 + 7, 700, 8, 800, 2 + 3, 1, 3},  // the record's counters plus the transmit/receive kind
            {1 + 9, 0, 0, 90, 2 + 4 + 3, 6 + 1, 3}, // plus the drop-aware kind
            {1, 0, 0, 0, 2 + 3, 1, 3},          // the record's counters alone
        };
        for (int i = 0; i < 5; i++) {
            std::memset(&s, 0xee, sizeof(s));
            EXPECT_EQ(dev_get_stats(d[i], &s), &s);
            EXPECT_EQ(s.rx_packets, wants[i].rx_packets) << i;
            EXPECT_EQ(s.rx_bytes, wants[i].rx_bytes) << i;
            EXPECT_EQ(s.tx_packets, wants[i].tx_packets) << i;
            EXPECT_EQ(s.tx_bytes, wants[i].tx_bytes) << i;
            EXPECT_EQ(s.rx_dropped, wants[i].rx_dropped) << i;
            EXPECT_EQ(s.tx_dropped, wants[i].tx_dropped) << i;
            EXPECT_EQ(s.tx_window_errors, wants[i].tx_window_errors) << i;
            EXPECT_EQ(s.rx_nohandler, 1u) << i;
            EXPECT_EQ(s.rx_otherhost_dropped, 1u) << i;
            EXPECT_EQ(s.collisions, i == 1 ? 109u : 0u) << i;
        }
        // The tunnel-kind reader on its own.
        dev_get_tstats64(d[2], &s);
        EXPECT_EQ(s.rx_packets, 8u);
        EXPECT_EQ(s.rx_dropped, 2u) << "no core drops here";
        for (net_device *dev : d)
            remove_dev(dev);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, legacy_counters_widen_in_order_and_the_last_two_are_zero)
{
    net_device_stats legacy;
    for (unsigned i = 0; i < 23; i++)
        reinterpret_cast<unsigned long *>(&legacy)[i] = 0xfffffff0u + i % 16;
    legacy.rx_packets = 0xffffffffu;
    link_stats64 s;
    std::memset(&s, 0xee, sizeof(s));
    netdev_stats_to_stats64(&s, &legacy);
    std::vector<u64> v = fields(s);
    EXPECT_EQ(v[0], 0xffffffffull);
    for (unsigned i = 1; i < 23; i++)
        EXPECT_EQ(v[i], 0xfffffff0ull + i % 16) << i;
    EXPECT_EQ(s.rx_nohandler, 0u);
    EXPECT_EQ(s.rx_otherhost_dropped, 0u);
    EXPECT_EQ(s.tx_compressed, 0xfffffff0ull + 22 % 16);
}

TEST_F(netdev_env, an_unknown_per_processor_counter_kind_fails_registration)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        int err = 0;
        EXPECT_EQ(stats_dev(n, cfg, "bad0", 7, &err), nullptr);
        EXPECT_EQ(err, -EINVAL);
        // The name and index are free again.
        net_device *ok = stats_dev(n, cfg, "bad0", 4);
        ASSERT_NE(ok, nullptr);
        remove_dev(ok);
        put_net(n);
        settle_netns();
    });
}

namespace {
// A namespace-chain listener of the offload-statistics events, by priority.
struct xlistener {
    notifier_block nb = {};
    std::string name;
    std::vector<std::string> *log;
    int refuse_enable = 0, fail_delta = 0;
    u64 delta_rx = 0;
    bool report_used = false;
    static inline std::map<notifier_block *, xlistener *> all;
    xlistener(const char *n, int prio, std::vector<std::string> *l) : name(n), log(l)
    {
        nb.priority = prio;
        nb.callback = cb;
        all[&nb] = this;
    }
    ~xlistener() { all.erase(&nb); }
    static int cb(notifier_block *nb, unsigned long ev, void *p)
    {
        xlistener *x = all[nb];
        auto *info = static_cast<netdev_notifier_offload_xstats_info *>(p);
        if (ev < NETDEV_OFFLOAD_XSTATS_ENABLE || ev > NETDEV_OFFLOAD_XSTATS_REPORT_DELTA)
            return notifier_done;
        x->log->push_back(x->name + " " + std::to_string(ev));
        EXPECT_EQ(info->type, NETDEV_OFFLOAD_XSTATS_TYPE_L3);
        if (ev == NETDEV_OFFLOAD_XSTATS_ENABLE)
            return notifier_from_errno(x->refuse_enable);
        if (ev == NETDEV_OFFLOAD_XSTATS_REPORT_USED && x->report_used)
            netdev_offload_xstats_report_used(info->report_used);
        if (ev == NETDEV_OFFLOAD_XSTATS_REPORT_DELTA) {
            if (x->delta_rx) {
                rtnl_hw_stats64 d = {};
                d.rx_packets = x->delta_rx;
                d.multicast = 1;
                netdev_offload_xstats_report_delta(info->report_delta, &d);
            }
            return notifier_from_errno(x->fail_delta);
        }
        return notifier_done;
    }
};
} // namespace

TEST_F(netdev_env, offload_statistics_enable_once_roll_back_a_refusal_and_keep_deltas_of_a_failing_get)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *dev = stats_dev(n, cfg, "xs0", 4);
        ASSERT_NE(dev, nullptr);
        std::vector<std::string> log;
        xlistener a("a", 20, &log), b("b", 10, &log), c("c", 0, &log);
        rtnl_lock();
        for (xlistener *x : {&a, &b, &c})
            ASSERT_EQ(__register_netdevice_notifier_net(n, &x->nb, false), 0);
        const auto L3 = NETDEV_OFFLOAD_XSTATS_TYPE_L3;

        // A refusal: those already told hear DISABLE, the record is gone, the error returned.
        b.refuse_enable = -EOPNOTSUPP;
        EXPECT_EQ(netdev_offload_xstats_enable(dev, L3, nullptr), -EOPNOTSUPP);
        EXPECT_EQ(log, (std::vector<std::string>{"a 36", "b 36", "a 37"}));
        EXPECT_FALSE(netdev_offload_xstats_enabled(dev, L3));
        EXPECT_EQ(dev->offload_xstats_l3, nullptr);
        b.refuse_enable = 0;
        log.clear();

        EXPECT_EQ(netdev_offload_xstats_enable(dev, L3, nullptr), 0);
        EXPECT_TRUE(netdev_offload_xstats_enabled(dev, L3));
        EXPECT_EQ(netdev_offload_xstats_enable(dev, L3, nullptr), -EALREADY);
        EXPECT_EQ(-EALREADY, -114);
        EXPECT_EQ(log, (std::vector<std::string>{"a 36", "b 36", "c 36"}));
        log.clear();

        // A get where b fails: a's delta is kept, the failure returned, c not asked.
        a.delta_rx = 5;
        b.fail_delta = -EIO;
        rtnl_hw_stats64 st;
        bool used = false;
        EXPECT_EQ(netdev_offload_xstats_get(dev, L3, &st, &used, nullptr), -EIO);
        EXPECT_TRUE(used);
        EXPECT_EQ(st.rx_packets, 5u);
        EXPECT_EQ(log, (std::vector<std::string>{"a 39", "b 39"}));
        b.fail_delta = 0;
        c.delta_rx = 2;
        rtnl_hw_stats64 pushed = {};
        pushed.tx_bytes = 1000;
        netdev_offload_xstats_push_delta(dev, L3, &pushed);
        EXPECT_EQ(netdev_offload_xstats_get(dev, L3, &st, &used, nullptr), 0);
        EXPECT_EQ(st.rx_packets, 5u + 5 + 2) << "accumulated across gets";
        EXPECT_EQ(st.multicast, 3u);
        EXPECT_EQ(st.tx_bytes, 1000u);
        // Without a buffer only the used flag is asked for.
        log.clear();
        used = true;
        EXPECT_EQ(netdev_offload_xstats_get(dev, L3, nullptr, &used, nullptr), 0);
        EXPECT_FALSE(used);
        c.report_used = true;
        EXPECT_EQ(netdev_offload_xstats_get(dev, L3, nullptr, &used, nullptr), 0);
        EXPECT_TRUE(used);
        EXPECT_EQ(log, (std::vector<std::string>{"a 38", "b 38", "c 38", "a 38", "b 38", "c 38"}));
        log.clear();

        EXPECT_EQ(netdev_offload_xstats_disable(dev, L3), 0);
        EXPECT_EQ(netdev_offload_xstats_disable(dev, L3), -EALREADY);
        EXPECT_EQ(log, (std::vector<std::string>{"a 37", "b 37", "c 37"}));
        log.clear();

        // Unknown types warn and fail; a get of a disabled record warns.
        {
            warn_capture w;
            EXPECT_EQ(netdev_offload_xstats_enable(dev, netdev_offload_xstats_type(2), nullptr), -EINVAL);
            EXPECT_EQ(netdev_offload_xstats_get(dev, L3, &st, &used, nullptr), -EINVAL);
            EXPECT_EQ(w.traps, 2);
        }
        // Unregistration disables what is still enabled.
        EXPECT_EQ(netdev_offload_xstats_enable(dev, L3, nullptr), 0);
        log.clear();
        rtnl_unlock();
        testdev::unregister_locked(dev);
        EXPECT_EQ(log, (std::vector<std::string>{"a 37", "b 37", "c 37"}));
        EXPECT_EQ(dev->offload_xstats_l3, nullptr);
        free_netdev(dev);
        rtnl_lock();
        for (xlistener *x : {&a, &b, &c})
            __unregister_netdevice_notifier_net(n, &x->nb);
        rtnl_unlock();
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, offload_statistics_without_rtnl_warn)
{
    as_process1([] {
        testdev::config cfg;
        net_device *dev = testdev::alloc(cfg, "xs1");
        ASSERT_NE(dev, nullptr);
        warn_capture w;
        EXPECT_FALSE(netdev_offload_xstats_enabled(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3));
        EXPECT_EQ(w.traps, 1);
        EXPECT_NE(test_log::plain().find("RTNL: assertion failed at net/core/dev ("), std::string::npos)
            << test_log::plain();
        free_netdev(dev);
    });
}

// The neighbour tests' fixture: a test table of family 2 published at index 0 (4-byte keys,
// a solicit operation that records when and with which probe count it was called, an error
// report that keeps the packets handed to it), Ethernet test devices, packets with their
// freeing observed, and the clock driven to an entry's timer expiry exactly.
#pragma once

#include "net/rtnl_msgs.h"
#include "net/netdev_env.h"

#include <tests/shared/printk_capture.h>
#include <vorel/bottom_half.h>
#include <vorel/delay.h>
#include <vorel/dst.h>
#include <vorel/etherdevice.h>
#include <vorel/jiffies.h>
#include <vorel/neighbour.h>
#include <vorel/netdevice.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>
#include <vorel/timer.h>

#include <cstring>
#include <string>
#include <vector>

namespace neigh_test {

using namespace vorel;

struct solicit_rec {
    unsigned long when;
    int probes;     // the entry's count when it was called
    bool with_skb;  // a clone of the newest queued packet came along
};

inline std::vector<solicit_rec> solicits;
inline std::vector<skbuff *> reported; // packets handed to error_report (freed by the test)

inline void test_solicit(neighbour *n, skbuff *skb)
{
    solicits.push_back({jiffies, atomic_read(&n->probes), skb != nullptr});
}

inline void test_error_report(neighbour *, skbuff *skb) { reported.push_back(skb); }

inline constexpr neigh_ops test_neigh_ops = {
    .family = 2,
    .solicit = test_solicit,
    .error_report = test_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};

inline u32 test_hash(const void *pkey, const net_device *dev, u32 *hash_rnd)
{
    u32 key;
    std::memcpy(&key, pkey, 4);
    return (key ^ u32(reinterpret_cast<uintptr_t>(dev))) * hash_rnd[0];
}

inline bool test_key_eq(const neighbour *n, const void *pkey) { return !std::memcmp(n->primary_key, pkey, 4); }

inline int test_constructor(neighbour *n)
{
    n->ops = &test_neigh_ops;
    n->output = n->ops->output;
    return 0;
}

inline int test_is_multicast(const void *pkey) { return (static_cast<const u8 *>(pkey)[0] & 0xf0) == 0xe0; }

inline std::vector<skbuff *> redone;
inline void test_proxy_redo(skbuff *skb) { redone.push_back(skb); }

// The defaults of every parameter set, as a table of this kind starts with them.
inline constexpr int default_parms[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 1000, 30000, 5000, 5000, 60000, 180224,
                                                          64, 1000, 800, 1000};

inline neigh_table test_tbl;

inline neigh_table *ensure_test_table()
{
    static bool done;
    if (!done) {
        done = true;
        neigh_table &t = test_tbl;
        t.family = 2;
        t.key_len = 4;
        t.protocol = cpu_to_be16(0x0800);
        t.hash = test_hash;
        t.key_eq = test_key_eq;
        t.constructor = test_constructor;
        t.proxy_redo = test_proxy_redo;
        t.is_multicast = test_is_multicast;
        t.id = "test_cache";
        std::memcpy(t.parms.data, default_parms, sizeof(default_parms));
        t.parms.reachable_time = 30000;
        t.gc_interval = 30000;
        t.gc_thresh1 = 128;
        t.gc_thresh2 = 512;
        t.gc_thresh3 = 1024;
        neigh_table_init(NEIGH_ARP_TABLE, &t);
    }
    return &test_tbl;
}

struct neigh_env : net_test::netdev_env {
    neigh_table *tbl = nullptr;
    void SetUp() override
    {
        netdev_env::SetUp();
        nl_test::ensure_netlink_family();
        ASSERT_EQ(blackhole_netdev_init(), 0);
        ASSERT_EQ(dst_subsys_init(), 0);
        tbl = ensure_test_table();
        // Fixed times: the reachable time of the defaults and no re-randomisation meanwhile.
        std::memcpy(tbl->parms.data, default_parms, sizeof(default_parms));
        tbl->parms.reachable_time = 30000;
        tbl->last_rand = jiffies + 3600 * HZ;
        tbl->gc_thresh2 = 512;
        tbl->gc_thresh3 = 1024;
        solicits.clear();
        reported.clear();
        redone.clear();
        test_log::clear();
    }
    void TearDown() override
    {
        for (skbuff *skb : reported)
            kfree_skb(skb);
        reported.clear();
        for (skbuff *skb : redone)
            kfree_skb(skb);
        redone.clear();
        rcu_barrier();
        netdev_env::TearDown();
    }
};

// An Ethernet test device that records what it sends, registered and up.
struct edev {
    testdev::config cfg;
    net_device *dev = nullptr;
    explicit edev(const char *name, u32 flags = 0)
    {
        cfg.ether = true;
        cfg.xmit = true;
        cfg.flags = flags;
        dev = testdev::alloc(cfg, name);
        if (!dev)
            return;
        const u8 a[6] = {0x02, 0, 0, 0, 0, u8(0x40 + (name[std::strlen(name) - 1] & 0xf))};
        dev_addr_set(dev, a);
        if (testdev::register_locked(dev)) {
            free_netdev(dev);
            dev = nullptr;
            return;
        }
        EXPECT_EQ(testdev::up(dev), 0);
    }
    void remove()
    {
        if (!dev)
            return;
        testdev::down(dev);
        testdev::unregister_locked(dev);
        free_netdev(dev);
        dev = nullptr;
    }
    ~edev() { remove(); }
};

// Counts the packets freed that carried it as their destructor.
inline int freed_count;
inline void count_free(skbuff *) { freed_count++; }

// A packet of len bytes with its network header at data (headroom bytes in front), protocol
// IPv4, freed observably.
inline skbuff *packet(net_device *dev, unsigned int len = 20, unsigned int headroom = 64)
{
    skbuff *skb = alloc_skb(headroom + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, int(headroom));
    skb_put_zero(skb, len);
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(0x0800);
    skb->dev = dev;
    skb->destructor = count_free;
    return skb;
}

inline u32 key_of(u8 a, u8 b, u8 c, u8 d)
{
    u32 k;
    const u8 bytes[4] = {a, b, c, d};
    std::memcpy(&k, bytes, 4);
    return k;
}

// Advances the clock to t without passing it (sleeps shorter than the wheel could round up).
inline void advance_to(unsigned long t)
{
    while (time_before(jiffies, t)) {
        long left = long(t - jiffies);
        if (left > 16)
            msleep(unsigned(left - left / 4 - 4));
        else
            udelay(100); // the tick comes while the clock creeps on
    }
}

// Runs the entry's armed timer at exactly its expiry, as the wheel would on an exact tick.
inline void fire(neighbour *n)
{
    ASSERT_TRUE(timer_pending(&n->timer));
    unsigned long when = n->timer.expires;
    if (time_after(when, jiffies + 1))
        advance_to(when - 1);
    // Taken off the wheel, it keeps the reference it holds for the handler.
    ASSERT_TRUE(timer_delete(&n->timer));
    advance_to(when);
    ASSERT_EQ(jiffies, when);
    local_bh_disable();
    neigh_timer_handler(&n->timer);
    local_bh_enable();
}

} // namespace neigh_test

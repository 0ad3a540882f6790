// Route entries: the family's entry count with its gc trigger and the uncounted flag, release
// after an RCU grace period, copy-on-write metrics when two writers race, detaching onto the
// blackhole device (also when a test device unregisters with a route held), metadata routes
// and their MTU, and dev_fill_metadata_dst's refusals.
#include "net/neigh_env.h"

#include <vorel/dst.h>
#include <vorel/slab.h>

#include <vector>

namespace {

using namespace vorel;
using namespace neigh_test;

struct test_route {
    dst_entry dst;
    int tag;
};

std::vector<dst_entry *> destroyed;
int gc_calls;

void test_destroy(dst_entry *dst) { destroyed.push_back(dst); }
void test_gc(dst_ops *) { gc_calls++; }

struct dst_env : neigh_env {
    dst_ops ops = {};
    void SetUp() override
    {
        neigh_env::SetUp();
        static kmem_cache *cache = kmem_cache_create("test_route", sizeof(test_route), 0, 0, nullptr);
        ops.family = 2;
        ops.gc_thresh = 2;
        ops.gc = test_gc;
        ops.destroy = test_destroy;
        ops.cow_metrics = dst_cow_metrics_generic;
        ops.mtu = dst_blackhole_mtu;
        ops.kmem_cachep = cache;
        destroyed.clear();
        gc_calls = 0;
    }
};

TEST_F(dst_env, counting_gc_trigger_and_release_after_a_grace_period)
{
    dst_release(nullptr); // nothing to do
    edev d("dst0");
    ASSERT_NE(d.dev, nullptr);
    int refs = netdev_refcnt_read(d.dev);
    dst_entry *a = dst_alloc(&ops, d.dev, 0, 0);
    dst_entry *b = dst_alloc(&ops, d.dev, 0, 0);
    dst_entry *c = dst_alloc(&ops, d.dev, 0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(dst_entries_get(&ops), 3);
    EXPECT_EQ(gc_calls, 0) << "2 entries are not above the threshold of 2";
    dst_entry *e = dst_alloc(&ops, d.dev, 0, 0);
    EXPECT_EQ(gc_calls, 1);
    dst_entry *u = dst_alloc(&ops, d.dev, 0, DST_NOCOUNT);
    EXPECT_EQ(gc_calls, 1) << "an uncounted entry does not trigger gc";
    EXPECT_EQ(dst_entries_get(&ops), 4);
    EXPECT_EQ(netdev_refcnt_read(d.dev), refs + 5);
    EXPECT_EQ(a->input, dst_discard);
    EXPECT_EQ(a->output, dst_discard_out);
    EXPECT_EQ(dst_refcount(a), 1u);
    EXPECT_TRUE(dst_metrics_read_only(a));
    EXPECT_EQ(dst_metrics_ptr(a), dst_default_metrics);

    dst_hold(a);
    dst_release(a);
    EXPECT_TRUE(destroyed.empty());
    rcu_read_lock();
    dst_release(a); // the last reference: destruction waits for the grace period
    EXPECT_EQ(dst_entries_get(&ops), 3);
    EXPECT_TRUE(destroyed.empty());
    EXPECT_FALSE(dst_hold_safe(a)) << "released: no new reference";
    rcu_read_unlock();
    rcu_barrier();
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(destroyed[0], a);
    dst_release(u);
    EXPECT_EQ(dst_entries_get(&ops), 3) << "the uncounted entry leaves the count alone";
    dst_release_immediate(b);
    EXPECT_EQ(destroyed.size(), 2u) << "at once";
    dst_release(c);
    dst_release(e);
    rcu_barrier();
    EXPECT_EQ(destroyed.size(), 5u);
    EXPECT_EQ(dst_entries_get(&ops), 0);
    EXPECT_EQ(netdev_refcnt_read(d.dev), refs);
}

TEST_F(dst_env, two_copy_on_write_attempts_leave_one_private_copy)
{
    dst_entry *dst = dst_alloc(&ops, nullptr, 0, 0);
    ASSERT_NE(dst, nullptr);
    unsigned long old = dst->_metrics;
    u32 *first = dst_cow_metrics_generic(dst, old);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(dst_metrics_read_only(dst));
    EXPECT_EQ(dst_metrics_ptr(dst), first);
    // The loser started from the same read-only array: it gets the winner's copy.
    u32 *second = dst_cow_metrics_generic(dst, old);
    EXPECT_EQ(second, first);
    first[RTAX_MTU - 1] = 1400;
    EXPECT_EQ(dst_metric_raw(dst, RTAX_MTU), 1400u);
    // A winner that installed a read-only array leaves the loser nothing to write.
    static const u32 fixed[RTAX_MAX] = {0, 1280};
    unsigned long mine = dst->_metrics;
    __dst_destroy_metrics_generic(dst, mine);
    EXPECT_EQ(dst_metrics_ptr(dst), dst_default_metrics);
    EXPECT_TRUE(dst_metrics_read_only(dst));
    dst_init_metrics(dst, fixed, true);
    EXPECT_EQ(dst_cow_metrics_generic(dst, reinterpret_cast<unsigned long>(dst_default_metrics) | DST_METRICS_READ_ONLY),
              nullptr);
    EXPECT_EQ(dst_metrics_ptr(dst), fixed);
    // The write path copies a read-only array once.
    dst_metric_set(dst, RTAX_MTU, 1300);
    EXPECT_EQ(dst_metric_raw(dst, RTAX_MTU), 1300u);
    EXPECT_EQ(fixed[RTAX_MTU - 1], 1280u);
    __dst_destroy_metrics_generic(dst, dst->_metrics);
    dst_release(dst);
    rcu_barrier();
}

TEST_F(dst_env, a_detached_route_sends_nothing_and_holds_the_blackhole_device)
{
    edev d("dst1");
    ASSERT_NE(d.dev, nullptr);
    dst_entry *dst = dst_alloc(&ops, d.dev, 0, 0);
    ASSERT_NE(dst, nullptr);
    dst->output = nullptr; // a family's output, replaced when the route is detached
    int bh_refs = netdev_refcnt_read(blackhole_netdev), refs = netdev_refcnt_read(d.dev);
    dst_dev_put(dst);
    EXPECT_EQ(dst->dev, blackhole_netdev);
    EXPECT_EQ(dst->obsolete, DST_OBSOLETE_DEAD);
    EXPECT_EQ(netdev_refcnt_read(blackhole_netdev), bh_refs + 1);
    EXPECT_EQ(netdev_refcnt_read(d.dev), refs - 1);
    freed_count = 0;
    EXPECT_EQ(dst->output(&init_net, nullptr, packet(d.dev)), 0);
    EXPECT_EQ(dst->input(packet(d.dev)), 0);
    EXPECT_EQ(freed_count, 2);
    dst_release(dst);
    rcu_barrier();
    EXPECT_EQ(netdev_refcnt_read(blackhole_netdev), bh_refs);
}

TEST_F(dst_env, an_unregistering_device_moves_its_held_routes_to_the_blackhole_device)
{
    edev d("dst2");
    edev other("dst3");
    ASSERT_NE(d.dev, nullptr);
    ASSERT_NE(other.dev, nullptr);
    dst_entry *held = dst_alloc(&ops, d.dev, 0, 0);
    dst_entry *kept = dst_alloc(&ops, other.dev, 0, 0);
    ASSERT_NE(held, nullptr);
    ASSERT_NE(kept, nullptr);
    rt_add_uncached_list(&dst_uncached_list, held);
    rt_add_uncached_list(&dst_uncached_list, kept);
    d.remove(); // would wait for the route's device reference if it were not moved
    EXPECT_EQ(held->dev, blackhole_netdev);
    EXPECT_EQ(held->obsolete, DST_OBSOLETE_DEAD);
    EXPECT_EQ(kept->dev, other.dev);
    rt_del_uncached_list(held);
    rt_del_uncached_list(kept);
    dst_release(held);
    dst_release(kept);
    rcu_barrier();
}

int fill_calls;
int fill_metadata(net_device *, skbuff *skb)
{
    fill_calls++;
    metadata_dst *md = skb_metadata_dst(skb);
    return md ? 7 : -1;
}

TEST_F(dst_env, metadata_routes_mtu_and_filling)
{
    metadata_dst *md = metadata_dst_alloc(8, METADATA_IP_TUNNEL, GFP_KERNEL);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->dst.flags, DST_METADATA | DST_NOCOUNT);
    EXPECT_EQ(md->dst.ops, &dst_md_ops);
    EXPECT_EQ(md->dst.dev, nullptr);
    EXPECT_EQ(md->type, METADATA_IP_TUNNEL);
    EXPECT_EQ(dst_md_ops.check(&md->dst, 0), nullptr) << "a metadata route is never valid";
    EXPECT_EQ(dst_md_ops.cow_metrics(&md->dst, md->dst._metrics), nullptr);

    testdev::config cfg;
    cfg.ether = true;
    cfg.mtu = 1492;
    cfg.more_ops.ndo_fill_metadata_dst = fill_metadata;
    net_device *dev = testdev::alloc(cfg, "md0");
    ASSERT_NE(dev, nullptr);
    dev->mtu = 1492;
    cfg.ops.ndo_fill_metadata_dst = fill_metadata;
    md->dst.dev = dev;
    dev_hold(dev);
    EXPECT_EQ(dst_mtu(&md->dst), 1492u) << "no MTU metric: the device's";
    static const u32 with_mtu[RTAX_MAX] = {0, 1280};
    dst_init_metrics(&md->dst, with_mtu, true);
    EXPECT_EQ(dst_mtu(&md->dst), 1280u);

    skbuff *skb = packet(dev);
    EXPECT_EQ(dev_fill_metadata_dst(dev, skb), -ENOMEM) << "no tunnel route on the packet";
    skb_dst_set(skb, &md->dst);
    EXPECT_EQ(dev_fill_metadata_dst(dev, skb), -EINVAL) << "a receive-direction tunnel route";
    EXPECT_NE(skb_dst(skb), &md->dst) << "a private copy replaced it";
    EXPECT_EQ(fill_calls, 0);
    skb_metadata_dst(skb)->u.tun_info.mode = IP_TUNNEL_INFO_TX;
    EXPECT_EQ(dev_fill_metadata_dst(dev, skb), 7);
    EXPECT_EQ(fill_calls, 1);
    cfg.ops.ndo_fill_metadata_dst = nullptr;
    EXPECT_EQ(dev_fill_metadata_dst(dev, skb), -EINVAL) << "the driver cannot fill it";
    kfree_skb(skb);
    rcu_barrier();
    free_netdev(dev);
}

} // namespace

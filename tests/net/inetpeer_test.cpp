// Inet peers: lookups against an independent ordered model of the keys (IPv4 and IPv6 bases),
// the fields of a new record, the token bucket, collection on the insertion path at and below
// the threshold (the time-to-live formula worked out by hand), a held record never collected,
// an allocation failure giving no record, and emptying a tree with a record still held.
#include "net/netdev_env.h"

#include <asm/alloc_fault.h>
#include <vorel/inetpeer.h>
#include <vorel/jiffies.h>
#include <vorel/netns_ipv4.h>
#include <vorel/rcupdate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {

using namespace vorel;

struct inetpeer_env : net_test::netdev_env {
    inet_peer_base base{};
    int saved_threshold = inet_peer_threshold, saved_min = inet_peer_minttl, saved_max = inet_peer_maxttl;
    void SetUp() override
    {
        netdev_env::SetUp();
        inet_initpeers();
        inet_peer_base_init(&base);
        rcu_read_lock();
    }
    void TearDown() override
    {
        rcu_read_unlock();
        hosted_alloc_faults.fail_slab_after = 0;
        inetpeer_invalidate_tree(&base);
        inet_peer_threshold = saved_threshold;
        inet_peer_minttl = saved_min;
        inet_peer_maxttl = saved_max;
        netdev_env::TearDown();
    }
    inet_peer *v4(u32 a) { return inet_getpeer_v4(&base, a); }
    std::vector<inet_peer *> in_order()
    {
        std::vector<inet_peer *> v;
        for (rbtree_node *n = rb_first(&base.rb_root); n; n = rb_next(n))
            v.push_back(rb_entry(n, &inet_peer::rb_node));
        return v;
    }
};

// The model's order: the address words as unsigned numbers, first difference deciding.
using key4 = std::array<u32, 4>;

TEST_F(inetpeer_env, lookups_find_every_record_and_the_tree_is_ordered_by_address_words)
{
    std::mt19937 rng(7);
    std::set<std::array<u32, 2>> model;
    std::vector<std::pair<u32, inet_peer *>> made;
    for (int i = 0; i < 600; i++) {
        u32 a = rng() % 5000; // repeats meet the existing record
        inet_peer *p = v4(a);
        ASSERT_NE(p, nullptr);
        auto it = std::find_if(made.begin(), made.end(), [a](auto &m) { return m.first == a; });
        if (it != made.end())
            EXPECT_EQ(it->second, p) << "a second lookup of a key returns its record";
        else
            made.push_back({a, p});
        model.insert({a, 0});
    }
    EXPECT_EQ(base.total, int(model.size()));
    std::vector<inet_peer *> order = in_order();
    ASSERT_EQ(order.size(), model.size());
    auto m = model.begin();
    for (inet_peer *p : order) {
        EXPECT_EQ(p->daddr.a4[0], (*m)[0]);
        EXPECT_EQ(p->daddr.a4[1], 0u);
        EXPECT_EQ(p->daddr.family, 2);
        ++m;
    }

    // IPv6: four words decide; addresses sharing the first words differ in the last.
    inet_peer_base b6{};
    inet_peer_base_init(&b6);
    std::set<key4> model6;
    for (int i = 0; i < 300; i++) {
        u8 addr[16] = {0x20, 0x01, 0x0d, 0xb8};
        addr[15] = u8(rng() % 40);
        addr[8] = u8(rng() % 3);
        ASSERT_NE(inet_getpeer_v6(&b6, addr), nullptr);
        key4 k;
        std::memcpy(k.data(), addr, 16);
        model6.insert(k);
    }
    EXPECT_EQ(b6.total, int(model6.size()));
    auto m6 = model6.begin();
    for (rbtree_node *n = rb_first(&b6.rb_root); n; n = rb_next(n), ++m6) {
        inet_peer *p = rb_entry(n, &inet_peer::rb_node);
        EXPECT_EQ(std::memcmp(p->daddr.a6, m6->data(), 16), 0);
        EXPECT_EQ(p->daddr.family, 10);
    }
    inetpeer_invalidate_tree(&b6);
    EXPECT_EQ(b6.total, 0);
    EXPECT_TRUE(RB_EMPTY_ROOT(&b6.rb_root));
}

TEST_F(inetpeer_env, a_new_record_starts_with_a_full_bucket_and_the_tree_reference)
{
    unsigned long before = jiffies;
    inet_peer *p = v4(0x0a000001);
    ASSERT_NE(p, nullptr);
    unsigned long after = jiffies;
    EXPECT_EQ(refcount_read(&p->refcnt), 1u);
    EXPECT_EQ(p->metrics[0], 0xffffffffu);
    EXPECT_EQ(p->metrics[16], 0u);
    EXPECT_EQ(p->rate_tokens, 0u);
    EXPECT_EQ(p->n_redirects, 0u);
    EXPECT_EQ(atomic_read(&p->rid), 0);
    EXPECT_GE(p->dtime, u32(before));
    EXPECT_LE(p->dtime, u32(after));
    EXPECT_EQ(p->dtime - p->rate_last, 60000u);
    // The largest timeout whose first message the full bucket admits.
    EXPECT_TRUE(inet_peer_xrlim_allow(p, 10000));
}

TEST_F(inetpeer_env, the_bucket_allows_a_burst_of_six_then_one_per_timeout)
{
    EXPECT_TRUE(inet_peer_xrlim_allow(nullptr, 1000)) << "no record: always allowed";
    inet_peer *p = v4(0x0a000002);
    ASSERT_NE(p, nullptr);
    const int timeout = 1000;
    // A full bucket: tokens for six messages, counted from now.
    p->rate_tokens = 6 * timeout;
    p->rate_last = u32(jiffies);
    for (int i = 0; i < 6; i++)
        EXPECT_TRUE(inet_peer_xrlim_allow(p, timeout)) << "message " << i + 1;
    EXPECT_FALSE(inet_peer_xrlim_allow(p, timeout)) << "the seventh";
    EXPECT_FALSE(inet_peer_xrlim_allow(p, timeout));
    // One timeout later one more message is allowed, and only one.
    p->rate_last -= timeout;
    EXPECT_TRUE(inet_peer_xrlim_allow(p, timeout));
    EXPECT_FALSE(inet_peer_xrlim_allow(p, timeout));
    // A long silence refills no more than six.
    p->rate_last -= 100 * timeout;
    int allowed = 0;
    for (int i = 0; i < 10; i++)
        allowed += inet_peer_xrlim_allow(p, timeout);
    EXPECT_EQ(allowed, 6);
}

// The records a search for a passes without matching, walking the tree as the model orders it.
std::vector<inet_peer *> search_path(inet_peer_base *b, u32 a)
{
    std::vector<inet_peer *> path;
    for (rbtree_node *n = b->rb_root.node; n;) {
        inet_peer *p = rb_entry(n, &inet_peer::rb_node);
        if (p->daddr.a4[0] == a)
            break;
        path.push_back(p);
        n = a < p->daddr.a4[0] ? n->left : n->right;
    }
    return path;
}

TEST_F(inetpeer_env, at_the_threshold_every_passed_record_held_only_by_the_tree_is_collected)
{
    for (u32 a = 1; a <= 64; a++)
        ASSERT_NE(v4(a * 16), nullptr);
    inet_peer_threshold = 64; // the tree is at the threshold: the time to live is 0
    std::vector<inet_peer *> path = search_path(&base, 1000 * 16);
    ASSERT_GE(path.size(), 4u);
    inet_peer *held = path[1];
    refcount_inc(&held->refcnt); // held by someone else (reassembly)
    held->dtime -= 3600000;      // however old
    u32 held_key = held->daddr.a4[0];
    std::set<u32> passed;
    for (inet_peer *p : path)
        passed.insert(p->daddr.a4[0]);

    inet_peer *fresh = v4(1000 * 16);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(base.total, 64 + 1 - int(path.size() - 1));
    std::set<u32> left;
    for (inet_peer *p : in_order())
        left.insert(p->daddr.a4[0]);
    for (u32 a = 1; a <= 64; a++) {
        bool gone = passed.count(a * 16) && a * 16 != held_key;
        EXPECT_EQ(left.count(a * 16), gone ? 0u : 1u) << "record " << a * 16;
    }
    EXPECT_TRUE(left.count(held_key));
    EXPECT_EQ(refcount_read(&held->refcnt), 2u);
    inet_putpeer(held);
    EXPECT_EQ(refcount_read(&held->refcnt), 1u);
}

TEST_F(inetpeer_env, below_the_threshold_records_idle_past_the_time_to_live_go)
{
    inet_peer_threshold = 100;
    inet_peer_minttl = 120000;
    inet_peer_maxttl = 600000;
    // 49 records, then the insertion of the 50th: collection sees 50 records, so the time to
    // live is 600000 - (480000 / 1000 * 50 / 100) * 1000 = 360000.
    for (u32 a = 1; a <= 49; a++)
        ASSERT_NE(v4(a * 16), nullptr);
    std::vector<inet_peer *> path = search_path(&base, 5000);
    ASSERT_GE(path.size(), 3u);
    u32 now = u32(jiffies);
    // Idle just under the time to live (with a margin for ticks during the test), and over it.
    path[0]->dtime = now - 355000;
    for (size_t i = 1; i < path.size(); i++)
        path[i]->dtime = now - 361000;
    u32 young = path[0]->daddr.a4[0];
    ASSERT_NE(v4(5000), nullptr);
    EXPECT_EQ(base.total, 50 - int(path.size() - 1));
    std::set<u32> left;
    for (inet_peer *p : in_order())
        left.insert(p->daddr.a4[0]);
    EXPECT_TRUE(left.count(young));
    for (size_t i = 1; i < path.size(); i++)
        EXPECT_FALSE(left.count(path[i]->daddr.a4[0]));
    // A lookup that finds its record collects nothing.
    int total = base.total;
    for (inet_peer *p : in_order())
        p->dtime = now - 500000;
    EXPECT_NE(v4(5000), nullptr);
    EXPECT_EQ(base.total, total);
}

TEST_F(inetpeer_env, no_memory_for_a_record_gives_none_and_callers_proceed)
{
    ASSERT_NE(v4(0x01020304), nullptr);
    hosted_alloc_faults.fail_slab_after = 1;
    inet_peer *p = v4(0x05060708);
    hosted_alloc_faults.fail_slab_after = 0;
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(base.total, 1);
    EXPECT_TRUE(inet_peer_xrlim_allow(p, 1000));
    EXPECT_NE(v4(0x05060708), nullptr) << "memory again: the record is made";
    EXPECT_EQ(base.total, 2);
}

TEST_F(inetpeer_env, emptying_the_tree_leaves_a_held_record_to_its_holder)
{
    inet_peer *kept = nullptr;
    for (u32 a = 1; a <= 20; a++) {
        inet_peer *p = v4(a);
        ASSERT_NE(p, nullptr);
        if (a == 7)
            kept = p;
    }
    ASSERT_TRUE(refcount_inc_not_zero(&kept->refcnt));
    inetpeer_invalidate_tree(&base);
    EXPECT_EQ(base.total, 0);
    EXPECT_TRUE(RB_EMPTY_ROOT(&base.rb_root));
    EXPECT_EQ(refcount_read(&kept->refcnt), 1u) << "the tree's reference is gone, the holder's stays";
    EXPECT_EQ(kept->daddr.a4[0], 7u);
    inet_putpeer(kept);
    EXPECT_NE(v4(7), nullptr) << "the key gets a new record";
    EXPECT_EQ(base.total, 1);
}

} // namespace

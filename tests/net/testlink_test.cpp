// The test link: frames sent on one end arrive at the other, in the other namespace, as the
// direction's hook decides (pass, drop, delay until released, duplicate, reorder with the next
// frame); a carrier change reaches both ends.
// The helpers that call the C library unqualified come before the kernel headers.
#include "net/unix_env.h"
#include "net/skb_env.h"
#include "net/netdev_env.h"
#include "net/testlink.h"

#include <vorel/delay.h>
#include <vorel/etherdevice.h>
#include <vorel/skbuff.h>

#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;

constexpr u16 TEST_PROTO = 0x88b5;

std::vector<std::pair<net_device *, u8>> arrived; // receiving device, the frame's marker byte

int rcv_mark(skbuff *skb, net_device *dev, packet_type *, net_device *)
{
    arrived.push_back({dev, skb->len ? skb->data[0] : u8(0)});
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

// A frame as a sender hands it to its device: Ethernet header, then 46 bytes starting with mark.
skbuff *out_frame(net_device *dev, u8 mark)
{
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8 *h = static_cast<u8 *>(skb_put_zero(skb, ETH_HLEN));
    ::memset(h, 0xff, ETH_ALEN); // broadcast: every end takes it
    put_unaligned_be16(TEST_PROTO, h + 12);
    u8 *p = static_cast<u8 *>(skb_put(skb, 46));
    ::memset(p, 0, 46);
    p[0] = mark;
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(TEST_PROTO);
    return skb;
}

void wait_arrived(size_t n)
{
    for (int i = 0; i < 500 && arrived.size() < n; i++)
        msleep(1);
}

struct testlink_env : netdev_env {
    packet_type pt = {};
    void SetUp() override
    {
        netdev_env::SetUp();
        skb_test::ensure_skb_caches();
        arrived.clear();
        pt.type = cpu_to_be16(TEST_PROTO);
        pt.rcv = rcv_mark;
        dev_add_pack(&pt);
    }
    void TearDown() override
    {
        dev_remove_pack(&pt);
        netdev_env::TearDown();
    }
};

TEST_F(testlink_env, frames_cross_as_each_hook_decides)
{
    struct hook_case {
        const char *name;
        testlink::verdict first, second;
        std::vector<u8> marks_before_release; // what b received after frames 1 and 2
        std::vector<u8> marks_after_release;
    } cases[] = {
        {"pass", testlink::verdict::pass, testlink::verdict::pass, {1, 2}, {1, 2}},
        {"drop the first", testlink::verdict::drop, testlink::verdict::pass, {2}, {2}},
        {"duplicate the first", testlink::verdict::duplicate, testlink::verdict::pass, {1, 1, 2}, {1, 1, 2}},
        {"delay the first", testlink::verdict::delay, testlink::verdict::pass, {2}, {2, 1}},
        {"reorder the first", testlink::verdict::reorder, testlink::verdict::pass, {2, 1}, {2, 1}},
    };
    for (const hook_case &hc : cases) {
        in_net([&](net *na) {
            net *nb = new_net();
            ASSERT_FALSE(IS_ERR(nb));
            testlink::link l;
            ASSERT_EQ(testlink::create(l, na, "ta0", nb, "tb0"), 0) << hc.name;
            EXPECT_EQ(dev_net(l.a), na);
            EXPECT_EQ(dev_net(l.b), nb);
            int calls = 0;
            l.a_to_b.hook = [&](const skbuff *) { return calls++ ? hc.second : hc.first; };
            arrived.clear();
            ASSERT_EQ(dev_queue_xmit(out_frame(l.a, 1)), 0);
            ASSERT_EQ(dev_queue_xmit(out_frame(l.a, 2)), 0);
            wait_arrived(hc.marks_before_release.size());
            std::vector<u8> marks;
            for (auto &a : arrived) {
                EXPECT_EQ(a.first, l.b) << hc.name;
                marks.push_back(a.second);
            }
            EXPECT_EQ(marks, hc.marks_before_release) << hc.name;
            testlink::release(l, l.a_to_b);
            wait_arrived(hc.marks_after_release.size());
            marks.clear();
            for (auto &a : arrived)
                marks.push_back(a.second);
            EXPECT_EQ(marks, hc.marks_after_release) << hc.name;
            // The other direction is untouched by a's hook.
            arrived.clear();
            ASSERT_EQ(dev_queue_xmit(out_frame(l.b, 9)), 0);
            wait_arrived(1);
            ASSERT_EQ(arrived.size(), 1u) << hc.name;
            EXPECT_EQ(arrived[0].first, l.a);
            testlink::destroy(l);
            put_net(nb);
        });
    }
}

TEST_F(testlink_env, carrier_changes_reach_both_ends)
{
    in_net([&](net *na) {
        net *nb = new_net();
        ASSERT_FALSE(IS_ERR(nb));
        testlink::link l;
        ASSERT_EQ(testlink::create(l, na, "ta0", nb, "tb0"), 0);
        EXPECT_TRUE(netif_carrier_ok(l.a) && netif_carrier_ok(l.b));
        testlink::set_carrier(l, false);
        EXPECT_FALSE(netif_carrier_ok(l.a) || netif_carrier_ok(l.b));
        EXPECT_FALSE(netif_oper_up(l.a) || netif_oper_up(l.b));
        testlink::set_carrier(l, true);
        EXPECT_TRUE(netif_oper_up(l.a) && netif_oper_up(l.b));
        testlink::destroy(l);
        put_net(nb);
    });
}

} // namespace

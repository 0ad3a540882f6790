// The receive path on test devices: the backlog limit of netif_rx, delivery to taps and to the
// handlers of an ethertype (global, namespace-wide and device-bound, with the pending-handler
// references), exact delivery through a receive handler, VLAN tags in and out of band, the
// batched list receive, forwardability, and the handler lists under bad registrations.
#include "net/nl_env.h"
#include "net/netdev_env.h"
#include "net/skb_env.h"

#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/bottom_half.h>
#include <vorel/checksum.h>
#include <vorel/delay.h>
#include <vorel/etherdevice.h>
#include <vorel/if_vlan.h>
#include <vorel/netdev_queues.h>
#include <vorel/netdevice.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>
#include <vorel/sock.h>
#include <cstring>

#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;

// What a test handler saw of one packet.
struct seen {
    const char *who;
    int users;         // references when it arrived
    // These differ once a receive handler has moved the packet: dev is then the new device and
    // orig_dev the one it arrived on.
    net_device *dev, *orig_dev;
    u8 pkttype;
    u32 vlan_all;
    u16 protocol;
};
// Shared by the handlers of a test in the order they ran. SetUp empties it, and a test that sends
// a second round clears it in between unless it wants the rounds joined.
std::vector<seen> got;

// A handler of the tests: the record and its name.
struct test_pt {
    // Embedded by value, so that container_of can get from the packet_type the core passes back to
    // the test_pt around it. The tests keep these records on the stack, so a registered one has to
    // be removed before its test returns.
    packet_type pt = {};
    const char *name = "";
    int lists = 0; // batches given to list_rcv
};

int rcv_record(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev)
{
    auto *t = container_of(pt, test_pt, pt);
    // The reference count has to be read before kfree_skb below drops the handler's own reference:
    // 2 means somebody else still holds the packet, 1 means this handler ends it.
    got.push_back({t->name, int(refcount_read(&skb->users)), dev, orig_dev, u8(skb->pkttype), skb->vlan_all,
                   be16_to_cpu(skb->protocol)});
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

void list_rcv_record(list_head *head, packet_type *pt, net_device *orig_dev)
{
    auto *t = container_of(pt, test_pt, pt);
    t->lists++;
    // The safe form of the walk fetches the next entry ahead, because the body unlinks and frees
    // the current one.
    for (skbuff *skb : list_entries_safe(head, &skbuff::list)) {
        list_del(&skb->list);
        // The packet goes on as a single one, so it must not carry a link to its former neighbours
        // in the batch.
        skb->next = nullptr;
        // A batch comes with the arrival device alone, so the current device is taken from the
        // packet itself.
        rcv_record(skb, skb->dev, pt, orig_dev);
    }
}

// The last two arguments choose the scope: neither given makes a handler for every device, dev
// binds it to one device, owner to one namespace. A type of ETH_P_ALL makes it a tap, which needs
// one of the two.
void init_pt(test_pt &t, const char *name, u16 type, net_device *dev = nullptr, net *owner = nullptr)
{
    t.name = name;
    // Packets carry their protocol in network byte order, and the handler's type has to be in the
    // same order to match.
    t.pt.type = cpu_to_be16(type);
    t.pt.dev = dev;
    t.pt.owner_net = owner;
    t.pt.rcv = rcv_record;
}

// The tag, when given, is the four bytes that follow a type of 0x8100: the tag control information
// and the inner ethertype. The tests pass the frame straight to a receive function, which takes
// over its reference.
skbuff *rx_frame(net_device *dev, u16 type, unsigned int len = 46, const u8 *tag = nullptr)
{
    skbuff *skb = testdev::frame(dev, type, len, tag);
    EXPECT_NE(skb, nullptr);
    return skb;
}

// A device without core_stats reads as 0, so a difference taken across its very first drop still
// comes out as 1.
u32 rx_dropped(net_device *dev) { return dev->core_stats ? dev->core_stats->rx_dropped : 0; }
u32 rx_nohandler(net_device *dev) { return dev->core_stats ? dev->core_stats->rx_nohandler : 0; }

struct dev_rcv : netdev_env {
    net_device *dev = nullptr, *dev2 = nullptr;
    testdev::config cfg;
    // The protocol families' handlers (IPv4's, ARP's, IPv6's), when a test earlier in the
    // program started them: off the lists while a test runs, so that its handlers are the only
    // ones of their ethertypes, and put back after it.
    std::vector<packet_type *> families;
    void SetUp() override
    {
        netdev_env::SetUp();
        skb_test::ensure_skb_caches();
        // The handlers are gathered first and removed in a second loop, since unlinking them here
        // would change the lists being walked. They stay in families for TearDown to register
        // again.
        for (list_head &head : ptype_base)
            for (packet_type *pt : list_entries(&head, &packet_type::link))
                families.push_back(pt);
        for (packet_type *pt : families)
            __dev_remove_pack(pt);
        // __dev_remove_pack does not wait for receivers that may still be using a handler, so one
        // wait here covers the whole batch of removals.
        if (!families.empty())
            synchronize_net();
        got.clear();
        dev = add_dev(&init_net, cfg, "rcv%d");
        dev2 = add_dev(&init_net, cfg, "rcv%d");
        // A fatal failure here ends SetUp before a null device is started, and the test body is
        // then skipped.
        ASSERT_TRUE(dev && dev2);
        testdev::start(dev);
        testdev::start(dev2);
    }
    void TearDown() override
    {
        remove_dev(dev);
        remove_dev(dev2);
        // The families return after the test devices are gone, so they see nothing of the frames a
        // test sent.
        for (packet_type *pt : families)
            dev_add_pack(pt);
        netdev_env::TearDown();
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> v;
        for (auto &s : got)
            v.push_back(s.who);
        return v;
    }
};

TEST_F(dev_rcv, the_backlog_takes_max_backlog_plus_one_and_refuses_the_next)
{
    test_pt ip;
    init_pt(ip, "ip", 0x0800);
    dev_add_pack(&ip.pt);
    // The drop counter belongs to the queues and not to this test, so what counts is its rise from
    // here.
    int drops = atomic_read(&net_queues.backlog_drops);
    u32 dropped = rx_dropped(dev);
    std::vector<int> results;
    // Bottom halves stay off while the packets arrive, as in an interrupt handler.
    local_bh_disable();
    // The limit is compared with the length before the packet is added. With a limit of 1000,
    // packet index 1000 finds 1000 waiting and is still taken, while index 1001 finds 1001 and is
    // refused.
    for (int i = 0; i < 1002; i++)
        results.push_back(netif_rx(rx_frame(dev, 0x0800)));
    // The length has to be read before bottom halves come back on, as the backlog starts to drain
    // from then on.
    EXPECT_EQ(skb_queue_len(&net_queues.rx_input_queue), 1001u);
    local_bh_enable();
    // Draining may go on in another context after bottom halves are enabled, so the test polls for
    // about a second at most and stops as soon as the 1001 accepted packets are in.
    for (int i = 0; i < 1000 && got.size() < 1001; i++)
        msleep(1);
    EXPECT_EQ(results[999], NET_RX_SUCCESS);
    EXPECT_EQ(results[1000], NET_RX_SUCCESS) << "the 1001st packet is queued";
    EXPECT_EQ(results[1001], NET_RX_DROP) << "the 1002nd is refused";
    EXPECT_EQ(got.size(), 1001u);
    // One refused packet is counted twice, once for the queues and once for its device.
    EXPECT_EQ(atomic_read(&net_queues.backlog_drops), drops + 1);
    EXPECT_EQ(rx_dropped(dev), dropped + 1);
    EXPECT_TRUE(skb_queue_empty(&net_queues.rx_input_queue));
    // The scheduled bit must be clear again, or a later packet would take the backlog for already
    // scheduled and never start it.
    EXPECT_EQ(net_queues.backlog_napi.state & NAPIF_STATE_SCHED, 0u) << "the backlog completed";
    dev_remove_pack(&ip.pt);
}

TEST_F(dev_rcv, a_device_that_is_not_running_drops_what_it_receives)
{
    test_pt ip;
    init_pt(ip, "ip", 0x0800);
    dev_add_pack(&ip.pt);
    // Clearing the bit by hand leaves the rest of the device as it was, so the refusal can come
    // from nothing but the running check. TearDown removes the device, so the bit is not put back.
    dev->state &= ~(1ul << __LINK_STATE_START);
    u32 dropped = rx_dropped(dev);
    EXPECT_EQ(netif_rx(rx_frame(dev, 0x0800)), NET_RX_DROP);
    EXPECT_EQ(rx_dropped(dev), dropped + 1);
    EXPECT_TRUE(got.empty());
    dev_remove_pack(&ip.pt);
}

TEST_F(dev_rcv, taps_and_handlers_get_extra_references_and_the_last_one_the_packets_own)
{
    // Five of the seven match a 0x0800 packet on dev. The arp handler has another type and
    // ip_other is bound to dev2, and both stay registered to show that they are passed over.
    test_pt tap_ns, tap_dev, ip_global, ip_ns, ip_dev, arp, ip_other;
    init_pt(tap_ns, "tap-ns", ETH_P_ALL, nullptr, &init_net);
    init_pt(tap_dev, "tap-dev", ETH_P_ALL, dev);
    init_pt(ip_global, "ip-global", 0x0800);
    init_pt(ip_ns, "ip-ns", 0x0800, nullptr, &init_net);
    init_pt(ip_dev, "ip-dev", 0x0800, dev);
    init_pt(arp, "arp", 0x0806);
    init_pt(ip_other, "ip-other-dev", 0x0800, dev2);
    for (test_pt *t : {&tap_ns, &tap_dev, &ip_global, &ip_ns, &ip_dev, &arp, &ip_other})
        dev_add_pack(&t->pt);
    EXPECT_EQ(netif_receive_skb(rx_frame(dev, 0x0800)), NET_RX_SUCCESS);
    EXPECT_EQ(names(), (std::vector<std::string>{"tap-ns", "tap-dev", "ip-global", "ip-ns", "ip-dev"}));
    ASSERT_EQ(got.size(), 5u);
    // A matching handler is held as pending until the next match turns up, and is then called with
    // an added reference. So the first four see 2 users and drop back to 1, and the fifth, with no
    // successor, is given the packet's own reference.
    for (size_t i = 0; i + 1 < got.size(); i++)
        EXPECT_EQ(got[i].users, 2) << got[i].who << " gets an extra reference";
    EXPECT_EQ(got.back().users, 1) << "the device-bound handler gets the packet's own";
    for (auto &s : got) {
        EXPECT_EQ(s.dev, dev);
        EXPECT_EQ(s.orig_dev, dev);
    }
    for (test_pt *t : {&tap_ns, &tap_dev, &ip_global, &ip_ns, &ip_dev, &arp, &ip_other})
        dev_remove_pack(&t->pt);
}

TEST_F(dev_rcv, two_handlers_of_0x0800_one_global_one_bound_to_the_device)
{
    test_pt global, bound;
    init_pt(global, "global", 0x0800);
    init_pt(bound, "bound", 0x0800, dev);
    dev_add_pack(&global.pt);
    dev_add_pack(&bound.pt);
    netif_receive_skb(rx_frame(dev, 0x0800));
    ASSERT_EQ(names(), (std::vector<std::string>{"global", "bound"}));
    EXPECT_EQ(got[0].users, 2);
    EXPECT_EQ(got[1].users, 1);
    // The other device's packet reaches only the global handler, with the packet's reference.
    got.clear();
    netif_receive_skb(rx_frame(dev2, 0x0800));
    ASSERT_EQ(names(), (std::vector<std::string>{"global"}));
    // With a single match there is no pending handler to serve before it, so no reference is
    // added.
    EXPECT_EQ(got[0].users, 1);
    dev_remove_pack(&global.pt);
    dev_remove_pack(&bound.pt);
}

TEST_F(dev_rcv, a_packet_of_no_handled_protocol_counts_as_dropped)
{
    test_pt ip;
    init_pt(ip, "ip", 0x0800);
    dev_add_pack(&ip.pt);
    // Both counters are watched because they tell two cases apart: a packet nobody handles raises
    // rx_dropped, while one held back by exact delivery raises rx_nohandler.
    u32 dropped = rx_dropped(dev), nohandler = rx_nohandler(dev);
    EXPECT_EQ(netif_receive_skb(rx_frame(dev, 0x88b5)), NET_RX_DROP);
    EXPECT_EQ(rx_dropped(dev), dropped + 1);
    EXPECT_EQ(rx_nohandler(dev), nohandler);
    EXPECT_TRUE(got.empty());
    dev_remove_pack(&ip.pt);
}

// Leaves the packet with the core, which then offers it to device-bound handlers alone.
rx_handler_result rx_exact(skbuff **) { return RX_HANDLER_EXACT; }
rx_handler_result rx_consume(skbuff **pskb)
{
    // A receive handler is not told an arrival device, so that field is null, and the last three
    // are placeholders no test reads.
    got.push_back({"rx-handler", int(refcount_read(&(*pskb)->users)), (*pskb)->dev, nullptr, 0, 0, 0});
    // Answering "consumed" means the packet now belongs to the handler, so it has to be freed
    // here; the core does not touch it again.
    kfree_skb(*pskb);
    return RX_HANDLER_CONSUMED;
}
// Moves the packet to the device in its data and asks for another pass.
rx_handler_result rx_another(skbuff **pskb)
{
    skbuff *skb = *pskb;
    // The target is the data pointer given at registration. It is read through the old device
    // before skb->dev is overwritten.
    skb->dev = static_cast<net_device *>(READ_ONCE(skb->dev->rx_handler_data));
    return RX_HANDLER_ANOTHER;
}

TEST_F(dev_rcv, exact_delivery_reaches_only_device_bound_handlers_else_rx_nohandler_rises)
{
    test_pt global, tap;
    init_pt(global, "global", 0x0800);
    init_pt(tap, "tap", ETH_P_ALL, nullptr, &init_net);
    dev_add_pack(&global.pt);
    dev_add_pack(&tap.pt);
    rtnl_lock();
    ASSERT_EQ(netdev_rx_handler_register(dev, rx_exact, nullptr), 0);
    // A device has room for one receive handler, so a second registration is refused even with the
    // same function.
    EXPECT_EQ(netdev_rx_handler_register(dev, rx_exact, nullptr), -EBUSY);
    rtnl_unlock();
    u32 nohandler = rx_nohandler(dev), dropped = rx_dropped(dev);
    // Taps run before the receive handler gets its say, so the tap records the packet. The global
    // handler is then skipped, and with no device-bound one left the packet is dropped.
    EXPECT_EQ(netif_receive_skb(rx_frame(dev, 0x0800)), NET_RX_DROP);
    EXPECT_EQ(names(), (std::vector<std::string>{"tap"})) << "the tap still sees it";
    EXPECT_EQ(rx_nohandler(dev), nohandler + 1);
    EXPECT_EQ(rx_dropped(dev), dropped);

    test_pt bound;
    init_pt(bound, "bound", 0x0800, dev);
    dev_add_pack(&bound.pt);
    got.clear();
    // With a handler bound to the device the same answer now leads to a delivery, and rx_nohandler
    // stays at its former value.
    netif_receive_skb(rx_frame(dev, 0x0800));
    EXPECT_EQ(names(), (std::vector<std::string>{"tap", "bound"}));
    EXPECT_EQ(rx_nohandler(dev), nohandler + 1);

    rtnl_lock();
    // The handler has to come off before TearDown removes the device.
    netdev_rx_handler_unregister(dev);
    rtnl_unlock();
    for (test_pt *t : {&global, &tap, &bound})
        dev_remove_pack(&t->pt);
}

TEST_F(dev_rcv, receive_handlers_consume_or_move_a_packet_to_another_device)
{
    test_pt bound2;
    init_pt(bound2, "bound2", 0x0800, dev2);
    dev_add_pack(&bound2.pt);
    rtnl_lock();
    ASSERT_EQ(netdev_rx_handler_register(dev, rx_consume, nullptr), 0);
    rtnl_unlock();
    // A consumed packet counts as received, although no protocol handler saw it.
    EXPECT_EQ(netif_receive_skb(rx_frame(dev, 0x0800)), NET_RX_SUCCESS);
    EXPECT_EQ(names(), (std::vector<std::string>{"rx-handler"}));
    EXPECT_EQ(got[0].users, 1);

    rtnl_lock();
    // The slot must be emptied first, or the next registration would fail with -EBUSY.
    netdev_rx_handler_unregister(dev);
    ASSERT_EQ(netdev_rx_handler_register(dev, rx_another, dev2), 0);
    rtnl_unlock();
    got.clear();
    skbuff *skb = rx_frame(dev, 0x0800);
    // The added reference keeps the packet alive after bound2 has dropped its own, so that iif can
    // be read below. The kfree_skb at the end of this step gives it back.
    skb_get(skb);
    netif_receive_skb(skb);
    ASSERT_EQ(names(), (std::vector<std::string>{"bound2"}));
    EXPECT_EQ(got[0].dev, dev2);
    EXPECT_EQ(got[0].orig_dev, dev) << "the arrival device is kept";
    // The second pass writes iif anew from the device the packet was moved to, whereas orig_dev
    // keeps the first one.
    EXPECT_EQ(skb->iif, dev2->ifindex);
    kfree_skb(skb);

    rtnl_lock();
    netdev_rx_handler_unregister(dev);
    // The flag is set after the old handler has gone, so the refusal is -EINVAL for the flag and
    // not -EBUSY for a taken slot.
    dev->private_flags |= IFF_NO_RX_HANDLER;
    EXPECT_EQ(netdev_rx_handler_register(dev, rx_consume, nullptr), -EINVAL);
    dev->private_flags &= ~IFF_NO_RX_HANDLER;
    rtnl_unlock();
    dev_remove_pack(&bound2.pt);
}

TEST_F(dev_rcv, vlan_tags_in_and_out_of_band)
{
    test_pt ip;
    init_pt(ip, "ip", 0x0800);
    dev_add_pack(&ip.pt);
    struct row {
        const char *what;
        u16 oob_tci;     // out-of-band tag (0x8100) when nonzero
        bool in_band;    // an in-band 802.1Q tag with in_tci before the IPv4 type
        u16 in_tci;
        // What the handler should see. No VLAN device exists here for id 5 or 7, so those packets
        // are marked as meant for another host. Id 0 names no VLAN, only a priority, and leaves
        // the packet addressed to this host: 0x6000 is priority 3 (3 << 13) with id 0, and 0x2000
        // is priority 1 with id 0.
        u8 pkttype;
    } rows[] = {
        {"out-of-band id 5", 5, false, 0, PACKET_OTHERHOST},
        {"out-of-band id 0, priority 3", 0x6000, false, 0, PACKET_HOST},
        {"in-band id 7", 0, true, 7, PACKET_OTHERHOST},
        {"in-band id 0 (priority only)", 0, true, 0x2000, PACKET_HOST},
    };
    for (const row &r : rows) {
        got.clear();
        skbuff *skb;
        // In band, the frame's type is 0x8100 and the real type follows the tag control
        // information in the data. Out of band, the frame is plain IPv4 and the tag sits in the
        // packet's own fields.
        if (r.in_band) {
            u8 tag[4];
            put_unaligned_be16(r.in_tci, tag);
            put_unaligned_be16(0x0800, tag + 2);
            skb = rx_frame(dev, 0x8100, 46, tag);
        } else {
            skb = rx_frame(dev, 0x0800);
            __vlan_hwaccel_put_tag(skb, cpu_to_be16(0x8100), r.oob_tci);
        }
        netif_receive_skb(skb);
        ASSERT_EQ(got.size(), 1u) << r.what;
        EXPECT_EQ(got[0].pkttype, r.pkttype) << r.what;
        EXPECT_EQ(got[0].vlan_all, 0u) << r.what << ": the tag is cleared";
        EXPECT_EQ(got[0].protocol, 0x0800) << r.what;
    }
    dev_remove_pack(&ip.pt);
}

TEST_F(dev_rcv, an_in_band_tag_moves_out_of_band_with_the_link_header_rebuilt)
{
    // Tag control information 0x0005 (priority 0, id 5) followed by the inner type 0x0800.
    u8 tag[4] = {0x00, 0x05, 0x08, 0x00};
    skbuff *skb = rx_frame(dev, 0x8100, 20, tag);
    // Taken before the call, because untagging moves the header: the two addresses slide four
    // bytes forward over the tag, which puts the new start at mac_before + 4.
    u8 *mac_before = skb_mac_header(skb);
    // The result replaces the old pointer, which may not be used again: on failure the packet has
    // been freed and null comes back.
    skb = skb_vlan_untag(skb);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->vlan_proto, cpu_to_be16(0x8100));
    EXPECT_EQ(skb->vlan_tci, 5);
    EXPECT_EQ(skb->protocol, cpu_to_be16(0x0800));
    EXPECT_EQ(skb_mac_header(skb), mac_before + 4);
    EXPECT_EQ(skb->mac_len, 14);
    // Offset 12 is just past the two 6-byte addresses.
    EXPECT_EQ(get_unaligned_be16(skb_mac_header(skb) + 12), 0x0800) << "the header ends in the inner type";
    EXPECT_EQ(skb_mac_header(skb)[0], 0xaa);
    EXPECT_EQ(skb->len, 20u);
    kfree_skb(skb);
    // A tag header cut short frees the packet.
    skbuff *shorty = alloc_skb(64, GFP_KERNEL);
    skb_reserve(shorty, 32);
    // Three bytes are one short of the four a tag takes. The test must not free this packet
    // afterwards, as the failing call has done so.
    skb_put_zero(shorty, 3);
    shorty->protocol = cpu_to_be16(0x8100);
    EXPECT_EQ(skb_vlan_untag(shorty), nullptr);
}

TEST_F(dev_rcv, a_list_goes_to_list_rcv_in_runs_of_the_same_handler)
{
    test_pt ip, arp;
    init_pt(ip, "ip", 0x0800);
    init_pt(arp, "arp", 0x0806);
    // The arp handler gets no list_rcv, so its packets still come one at a time through rcv.
    ip.pt.list_rcv = list_rcv_record;
    dev_add_pack(&ip.pt);
    dev_add_pack(&arp.pt);
    LIST_HEAD(head);
    netif_receive_skb_list(&head); // an empty list does nothing
    // The first two packets form one run, and the 0x0806 packet ends it. The fourth and sixth form
    // the second run, because 0x88b5 has no handler and is dropped without closing the run open
    // around it. That gives two calls of list_rcv for four IPv4 packets.
    for (u16 t : {0x0800, 0x0800, 0x0806, 0x0800, 0x88b5, 0x0800})
        list_add_tail(&rx_frame(dev, t)->list, &head);
    netif_receive_skb_list(&head);
    EXPECT_EQ(names(), (std::vector<std::string>{"ip", "ip", "arp", "ip", "ip"}));
    EXPECT_EQ(ip.lists, 2) << "the unhandled packet does not split the last run";
    dev_remove_pack(&ip.pt);
    dev_remove_pack(&arp.pt);
}

TEST_F(dev_rcv, an_emergency_memory_packet_skips_the_taps_and_reaches_only_core_protocols)
{
    test_pt tap, ip, other;
    init_pt(tap, "tap", ETH_P_ALL, nullptr, &init_net);
    init_pt(ip, "ip", 0x0800);
    init_pt(other, "other", 0x88b5);
    for (test_pt *t : {&tap, &ip, &other})
        dev_add_pack(&t->pt);
    // The mark on a packet matters while this count is above zero. The count is global, so it is
    // lowered again before the test ends.
    atomic_inc(&memalloc_socks); // some sock uses the reserves
    for (u16 type : {0x0800, 0x88b5}) {
        skbuff *skb = rx_frame(dev, type);
        // Of the two marked packets the 0x0800 one goes to its handler and the 0x88b5 one to
        // nobody, although a handler for it is registered; the tap sees neither.
        skb->pfmemalloc = 1;
        netif_receive_skb(skb);
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"ip"}));
    // The same type without the mark takes the normal road through tap and handler. The record was
    // not cleared, so the expected list still begins with the first "ip".
    skbuff *skb = rx_frame(dev, 0x88b5); // not from the reserves
    netif_receive_skb(skb);
    EXPECT_EQ(names(), (std::vector<std::string>{"ip", "tap", "other"}));
    atomic_dec(&memalloc_socks);
    for (test_pt *t : {&tap, &ip, &other})
        dev_remove_pack(&t->pt);
}

TEST_F(dev_rcv, forwardable_up_to_mtu_plus_header_plus_a_tag_unless_segmented)
{
    // With an MTU of 1500 the limit is 1500 + 14 + 4 = 1518 bytes. A segmented packet may be
    // longer, since its pieces are what must fit, and a device that is down takes nothing, however
    // short.
    struct row {
        unsigned int len;
        bool gso, up, want;
    } rows[] = {
        {1518, false, true, true},
        {1519, false, true, false},
        {1519, true, true, true},
        {100, false, false, false},
    };
    for (const row &r : rows) {
        skbuff *skb = alloc_skb(2048, GFP_KERNEL);
        skb_put_zero(skb, r.len);
        if (r.gso)
            skb_shinfo(skb)->gso_size = 1448;
        // Saved and restored around the check, so that a row with the device down does not affect
        // the next one.
        u32 flags = dev->flags;
        if (!r.up)
            dev->flags &= ~IFF_UP;
        EXPECT_EQ(is_skb_forwardable(dev, skb), r.want) << r.len << " gso " << r.gso << " up " << r.up;
        dev->flags = flags;
        kfree_skb(skb);
    }
}

// A packet handed from one device to another: an Ethernet frame to the receiver's own (zero)
// address, so its class stays "to this host", with payload bytes after the header.
static skbuff *forward_frame(net_device *from, unsigned int payload)
{
    skbuff *skb = alloc_skb(2048, GFP_KERNEL);
    // The zeroed bytes leave the destination address as zero; the source address and the type are
    // filled in below.
    u8 *frame = static_cast<u8 *>(skb_put_zero(skb, ETH_HLEN + payload));
    const u8 src[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x22};
    std::memcpy(frame + ETH_ALEN, src, ETH_ALEN);
    frame[12] = 0x08, frame[13] = 0x00;
    for (unsigned int i = 0; i < payload; i++)
        frame[ETH_HLEN + i] = u8(i * 7 + 1);
    skb->dev = from;
    // A value other than zero, so that the test can see forwarding reset it.
    skb->priority = 7;
    skb->ip_summed = CHECKSUM_COMPLETE;
    // With CHECKSUM_COMPLETE the sum covers everything from data on, so the link header is in it
    // here and has to be taken out when that header is pulled.
    skb->csum = csum_partial(frame, int(ETH_HLEN + payload), 0);
    return skb;
}

TEST_F(dev_rcv, forwarding_to_another_device_takes_the_ethertype_and_pulls_the_header_from_the_checksum)
{
    dev->mtu = 1500;
    dev->hard_header_len = ETH_HLEN;
    skbuff *skb = forward_frame(dev2, 46);
    // This form prepares the packet without queueing it, so the test can look at the result and
    // has to free it.
    ASSERT_EQ(__dev_forward_skb(dev, skb), 0);
    EXPECT_EQ(skb->dev, dev);
    EXPECT_EQ(be16_to_cpu(skb->protocol), 0x0800);
    EXPECT_EQ(skb->len, 46u);
    EXPECT_EQ(skb->priority, 0u);
    EXPECT_EQ(skb->pkttype, 0);
    ASSERT_EQ(skb->ip_summed, CHECKSUM_COMPLETE);
    // The sum now covers the payload alone.
    EXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(skb->data, 46, 0)));
    kfree_skb(skb);

    // Dropped and counted: a device that is down, and a frame one byte longer than an MTU of 1500
    // with the header and a tag allow (1518 bytes), unless the MTU is not checked.
    u32 before = rx_dropped(dev);
    dev->flags &= ~IFF_UP;
    EXPECT_EQ(dev_forward_skb(dev, forward_frame(dev2, 46)), NET_RX_DROP);
    dev->flags |= IFF_UP;
    // 1505 bytes of payload and the 14-byte header make 1519, one more than the limit.
    EXPECT_EQ(dev_forward_skb(dev, forward_frame(dev2, 1505)), NET_RX_DROP);
    EXPECT_EQ(rx_dropped(dev), before + 2);
    EXPECT_EQ(dev_forward_skb_nomtu(dev, forward_frame(dev2, 1505)), NET_RX_SUCCESS);
    EXPECT_EQ(rx_dropped(dev), before + 2);
}

TEST_F(dev_rcv, bad_registrations_warn_and_leave_the_lists_intact)
{
    auto count = [](list_head *h) {
        int n = 0;
        for (packet_type *p : list_entries(h, &packet_type::link))
            (void)p, n++;
        return n;
    };
    // Catches the warnings the bad calls raise and counts them in traps, which is compared after
    // each step.
    warn_guard w;
    // A tap bound to neither a device nor a namespace has no list.
    test_pt loose;
    init_pt(loose, "loose", ETH_P_ALL);
    EXPECT_EQ(ptype_head(&loose.pt), nullptr);
    dev_add_pack(&loose.pt);
    EXPECT_EQ(w.traps, 1);
    netif_receive_skb(rx_frame(dev, 0x0800));
    EXPECT_TRUE(got.empty()) << "the refused tap never sees packets";

    // Added twice: the second is refused.
    test_pt ip;
    init_pt(ip, "ip", 0x0800, dev);
    dev_add_pack(&ip.pt);
    dev_add_pack(&ip.pt);
    EXPECT_EQ(w.traps, 2);
    // Linking an entry that is already on a list would corrupt it, so one entry must remain and
    // the next packet must be delivered once.
    EXPECT_EQ(count(&dev->ptype_specific), 1);
    netif_receive_skb(rx_frame(dev, 0x0800));
    EXPECT_EQ(names(), (std::vector<std::string>{"ip"}));

    // Removed twice, and one never added (pointers print hashed).
    auto not_found = [] {
        std::string log = test_log::plain();
        int n = 0;
        // Each message is found by its prefix and judged by the ten characters before its newline,
        // the length of " not found". The pointer printed between them is hashed and cannot be
        // predicted. Stepping at by one keeps the search from finding the same message again.
        for (size_t at = 0; (at = log.find("dev_remove_pack: ", at)) != std::string::npos; at++)
            n += log.compare(log.find('\n', at) - 10, 10, " not found") == 0;
        return n;
    };
    // Cleared before the first removal, so that the counts below start from zero.
    test_log::clear();
    dev_remove_pack(&ip.pt);
    EXPECT_EQ(count(&dev->ptype_specific), 0);
    EXPECT_EQ(not_found(), 0);
    dev_remove_pack(&ip.pt);
    EXPECT_EQ(not_found(), 1) << test_log::plain();
    test_pt never;
    init_pt(never, "never", 0x0806);
    dev_remove_pack(&never.pt);
    EXPECT_EQ(not_found(), 2) << test_log::plain();
    // The bucket for 0x0806 is empty because SetUp took the protocol families off and this handler
    // was never added.
    EXPECT_EQ(count(&ptype_base[0x0806 & PTYPE_HASH_MASK]), 0);
}

TEST_F(dev_rcv, receive_queue_counts_stay_within_what_was_allocated)
{
    // Zero queues and more than the one allocated are both refused; the accepted call below is
    // made under the device's instance lock.
    EXPECT_EQ(netif_set_real_num_rx_queues(dev, 0), -EINVAL);
    EXPECT_EQ(netif_set_real_num_rx_queues(dev, 2), -EINVAL);
    netdev_lock(dev);
    EXPECT_EQ(netif_set_real_num_rx_queues(dev, 1), 0);
    netdev_unlock(dev);
    EXPECT_EQ(dev->real_num_rx_queues, 1u);
}

TEST_F(dev_rcv, unregistering_a_device_frees_its_packets_waiting_in_the_backlog)
{
    test_pt ip;
    init_pt(ip, "ip", 0x0800);
    dev_add_pack(&ip.pt);
    testdev::config c3;
    net_device *d3 = add_dev(&init_net, c3, "rcv%d");
    ASSERT_NE(d3, nullptr);
    testdev::start(d3);
    // The flush that unregistration runs once the device is marked as going away.
    local_bh_disable();
    netif_rx(rx_frame(dev, 0x0800));
    netif_rx(rx_frame(d3, 0x0800));
    netif_rx(rx_frame(dev, 0x0800));
    // Set by hand so that the flush takes d3 for a device on its way out and frees its packet,
    // leaving two of three. The state is put back right after, because remove_dev needs a
    // registered device to unregister.
    d3->reg_state = NETREG_UNREGISTERING;
    flush_backlog();
    d3->reg_state = NETREG_REGISTERED;
    EXPECT_EQ(skb_queue_len(&net_queues.rx_input_queue), 2u);
    local_bh_enable();
    // Both survivors belong to dev, which shows that the flush picked by device and did not empty
    // the queue.
    for (int i = 0; i < 100 && got.size() < 2; i++)
        msleep(1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].dev, dev);
    EXPECT_EQ(got[1].dev, dev);
    remove_dev(d3);
    dev_remove_pack(&ip.pt);
}

} // namespace

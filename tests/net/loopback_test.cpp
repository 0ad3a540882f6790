// The loopback device of every namespace (its settings, index 1, the teardown that takes it
// last), its transmit that hands packets back to the receive backlog and counts only what the
// backlog took, the blackhole device that drops what it is given, and managed registration
// with its refusal of an unmanaged device and the release order at unbind.
// The helpers that call the C library unqualified come before the kernel headers.
#include "net/unix_env.h"
#include "net/skb_env.h"
#include "net/netdev_env.h"

#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/bottom_half.h>
#include <vorel/delay.h>
#include <vorel/etherdevice.h>
#include <vorel/ethtool.h>
#include <vorel/neighbour.h>
#include <vorel/netdev_queues.h>
#include <vorel/netdevice.h>
#include <vorel/pkt_sched.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>
#include <vorel/sock.h>

#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;

// An ethertype of local experiments: no other handler takes it.
constexpr u16 TEST_PROTO = 0x88b5;

struct seen_packet {
    net_device *dev;
    u16 protocol;
    unsigned int len;
    u8 pkttype;
};
std::vector<seen_packet> seen;

int rcv_record(skbuff *skb, net_device *dev, packet_type *, net_device *)
{
    seen.push_back({dev, be16_to_cpu(skb->protocol), skb->len, u8(skb->pkttype)});
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

// A frame as a sender hands it to the device: the Ethernet header at data, then len bytes.
// The protocol field is left 0: the loopback device must take it from the header.
skbuff *out_frame(net_device *dev, u16 type, unsigned int len)
{
    skbuff *skb = alloc_skb(64 + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    u8 *h = static_cast<u8 *>(skb_put_zero(skb, ETH_HLEN)); // to and from the all-zero address
    put_unaligned_be16(type, h + 12);
    ::memset(skb_put(skb, len), 0x5a, len);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0);
    return skb;
}

link_stats64 stats_of(net_device *dev)
{
    link_stats64 s = {};
    dev->ops->ndo_get_stats64(dev, &s);
    return s;
}

// Waits (on the virtual clock) until the handler saw n packets.
void wait_seen(size_t n)
{
    for (int i = 0; i < 2000 && seen.size() < n; i++)
        msleep(1);
}

struct loopback : netdev_env {
    packet_type pt = {};
    void SetUp() override
    {
        netdev_env::SetUp();
        skb_test::ensure_skb_caches();
        seen.clear();
    }
    void listen(net_device *dev)
    {
        pt.type = cpu_to_be16(TEST_PROTO);
        pt.dev = dev;
        pt.rcv = rcv_record;
        dev_add_pack(&pt);
    }
    void TearDown() override
    {
        if (pt.rcv)
            dev_remove_pack(&pt);
        netdev_env::TearDown();
    }
};

TEST_F(loopback, every_namespace_has_lo_first_with_the_loopback_settings)
{
    // Namespaces are cleaned on their work queue.
    cred_test::as_process1([&] {
        net *fresh[2] = {new_net(), new_net()};
        for (net *n : {&init_net, fresh[0], fresh[1]}) {
            rtnl_lock();
            net_device *lo = __dev_get_by_name(n, "lo");
            rtnl_unlock();
            ASSERT_NE(lo, nullptr);
            EXPECT_EQ(n->loopback_dev, lo);
            EXPECT_EQ(lo->ifindex, 1);
            EXPECT_EQ(lo->reg_state, NETREG_REGISTERED);
            EXPECT_EQ(lo->name_assign_type, 2);
            EXPECT_EQ(lo->flags, 0x8u);
            EXPECT_EQ(lo->mtu, 65536u);
            EXPECT_EQ(lo->type, 772);
            EXPECT_EQ(lo->hard_header_len, 14);
            EXPECT_EQ(lo->min_header_len, 14);
            EXPECT_EQ(lo->addr_len, 6);
            EXPECT_TRUE(lo->netns_immutable);
            EXPECT_TRUE(lo->lltx);
            EXPECT_TRUE(lo->needs_free_netdev);
            EXPECT_EQ(lo->pcpu_stat_type, 1);
            EXPECT_NE(lo->lstats, nullptr);
            EXPECT_EQ(lo->tso_max_size, 524280u);
            EXPECT_EQ(lo->num_tx_queues, 1u);
            EXPECT_EQ(lo->num_rx_queues, 1u);
            // Packets keep their route (0x20, 0x20000 clear); the address may change while up
            // (0x8000) and nothing queues on transmit (0x80000).
            EXPECT_EQ(lo->private_flags & (0x20u | 0x20000u | 0x8000u | 0x80000u), 0x8000u | 0x80000u);
            // Bits 16-20, 30, 33-35: the software segmentation set.
            const netdev_features_t sw = netdev_feature(16) | netdev_feature(18) | netdev_feature(19) |
                                         netdev_feature(20) | netdev_feature(30) | netdev_feature(33) |
                                         netdev_feature(34) | netdev_feature(35);
            // Registration adds software segmentation and receive aggregation to what may change.
            EXPECT_EQ(lo->hw_features & ~(netdev_feature(11) | netdev_feature(14) | netdev_feature(57) | netdev_feature(59)),
                      sw);
            EXPECT_EQ(lo->hw_features & netdev_feature(41), 0u) << "a loopback device never gets tx-nocache-copy";
            // Plus tx-scatter-gather, tx-checksum-ip-generic, highdma, fraglist, vlan-challenged,
            // tx-checksum-sctp, rx-checksum, loopback.
            const netdev_features_t on = sw | netdev_feature(0) | netdev_feature(3) | netdev_feature(5) |
                                         netdev_feature(6) | netdev_feature(10) | netdev_feature(37) |
                                         netdev_feature(40) | netdev_feature(42);
            EXPECT_EQ(lo->features & on, on);
            ASSERT_NE(lo->ethtool_ops, nullptr);
            ASSERT_NE(lo->ethtool_ops->get_link, nullptr);
            EXPECT_EQ(lo->ethtool_ops->get_link(lo), 1u);
            kernel_ethtool_ts_info ts = {};
            ts.phc_index = 7;
            ASSERT_NE(lo->ethtool_ops->get_ts_info, nullptr);
            EXPECT_EQ(lo->ethtool_ops->get_ts_info(lo, &ts), 0);
            EXPECT_EQ(ts.so_timestamping, 0x1au);
            EXPECT_EQ(ts.phc_index, -1);
            EXPECT_EQ(lo->header_ops, &eth_header_ops);
            EXPECT_EQ(lo->ops->ndo_set_mac_address, eth_mac_addr);
            EXPECT_NE(lo->ops->ndo_start_xmit, nullptr);
            EXPECT_NE(lo->ops->ndo_init, nullptr);
        }
        EXPECT_NE(fresh[0]->loopback_dev, fresh[1]->loopback_dev);

        // The next device of a fresh namespace comes after "lo".
        testdev::config cfg;
        net_device *dev = add_dev(fresh[0], cfg, "tdev%d");
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->ifindex, 2);
        remove_dev(dev);
        put_net(fresh[0]);
        put_net(fresh[1]);
        settle_netns();
    });
}

// Device events of one namespace.
struct ns_events {
    notifier_block nb = {};
    net *watched = nullptr;
    std::vector<std::string> log;
    static int call(notifier_block *nb, unsigned long event, void *info)
    {
        auto *self = container_of(nb, ns_events, nb);
        net_device *dev = netdev_notifier_info_to_dev(info);
        if (dev->net == self->watched && (event == NETDEV_REGISTER || event == NETDEV_UNREGISTER))
            self->log.push_back(std::string(event == NETDEV_REGISTER ? "register " : "unregister ") + dev->name);
        return 0;
    }
};

// What a subsystem's exit hook, which runs after the device teardown, sees of "lo".
net_device *lo_at_exit;
bool exit_ran;
void note_lo_at_exit(net *n)
{
    exit_ran = true;
    lo_at_exit = n->loopback_dev;
}

// A link kind whose devices stay in their namespace when it dies.
constexpr link_kind_ops staying_kind = {.kind = "staying"};

TEST_F(loopback, a_dying_namespace_unregisters_its_devices_and_lo_last)
{
    // The cleanup runs on the namespace work queue.
    cred_test::as_process1([] {
        ns_events ev;
        ev.nb.callback = ns_events::call;
        pernet_operations watch = {};
        watch.exit = note_lo_at_exit;
        ASSERT_EQ(register_pernet_subsys(&watch), 0);
        net *n = new_net();
        ev.watched = n;
        exit_ran = false;
        lo_at_exit = n->loopback_dev;
        ASSERT_NE(lo_at_exit, nullptr);
        ASSERT_EQ(register_netdevice_notifier(&ev.nb), 0);
        testdev::config cfg;
        cfg.free_on_todo = true;
        net_device *a = add_dev(n, cfg, "tdev%d");
        net_device *b = add_dev(n, cfg, "tdev%d");
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->ifindex, 2);
        EXPECT_EQ(b->ifindex, 3);
        // Devices of a kind without a refund are deleted with their namespace, not sent home.
        a->rtnl_link_ops = b->rtnl_link_ops = &staying_kind;
        put_net(n);
        settle_netns();
        EXPECT_EQ(ev.log, (std::vector<std::string>{"register lo", "register tdev0", "register tdev1", "unregister tdev1",
                                                    "unregister tdev0", "unregister lo"}));
        EXPECT_EQ(cfg.log, (std::vector<std::string>{"init tdev0", "init tdev1", "uninit tdev1", "uninit tdev0",
                                                     "destructor tdev1", "destructor tdev0"}));
        EXPECT_TRUE(exit_ran);
        EXPECT_EQ(lo_at_exit, nullptr) << "the destructor cleared the namespace's pointer";
        ASSERT_EQ(unregister_netdevice_notifier(&ev.nb), 0);
        unregister_pernet_subsys(&watch);
    });
}

// An exit_rtnl hook that hands the dying namespace's test device to the batch.
net_device *kill_dev;
bool rtnl_held_in_hook;
void queue_kill_dev(net *n, list_head *kill)
{
    if (!kill_dev || kill_dev->net != n)
        return;
    rtnl_held_in_hook = rtnl_is_locked();
    unregister_netdevice_queue(kill_dev, kill);
    kill_dev = nullptr;
}

TEST_F(loopback, devices_an_exit_rtnl_hook_collects_are_unregistered_under_rtnl)
{
    cred_test::as_process1([] {
        pernet_operations rec = {};
        rec.exit_rtnl = queue_kill_dev;
        ASSERT_EQ(register_pernet_device(&rec), 0);
        net *n = new_net();
        testdev::config cfg;
        cfg.free_on_todo = true;
        kill_dev = add_dev(n, cfg, "kill%d");
        ASSERT_NE(kill_dev, nullptr);
        rtnl_held_in_hook = false;
        put_net(n);
        settle_netns();
        EXPECT_TRUE(rtnl_held_in_hook);
        EXPECT_EQ(cfg.log, (std::vector<std::string>{"init kill0", "uninit kill0", "destructor kill0"}));
        unregister_pernet_device(&rec);
    });
}

TEST_F(loopback, a_packet_sent_on_lo_comes_back_with_its_protocol_and_is_counted_once_each_way)
{
    // Namespaces are cleaned on their work queue.
    cred_test::as_process1([&] {
        net *n = new_net();
        net_device *lo = n->loopback_dev;
        ASSERT_NE(lo, nullptr);
        listen(lo);
        ASSERT_EQ(testdev::up(lo), 0);
        link_stats64 before = stats_of(lo);
        EXPECT_EQ(before.rx_packets, 0u);
        skbuff *skb = out_frame(lo, TEST_PROTO, 50);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(dev_queue_xmit(skb), 0);
        wait_seen(1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].dev, lo);
        EXPECT_EQ(seen[0].protocol, TEST_PROTO) << "taken from the Ethernet header";
        EXPECT_EQ(seen[0].len, 50u) << "the header was pulled";
        EXPECT_EQ(seen[0].pkttype, PACKET_HOST);

        link_stats64 s = stats_of(lo);
        link_stats64 want = {};
        want.rx_packets = want.tx_packets = 1;
        want.rx_bytes = want.tx_bytes = 50;
        EXPECT_EQ(::memcmp(&s, &want, sizeof(s)), 0) << "only the four counters, once each way";
        u64 packets = 0, bytes = 0;
        dev_lstats_read(lo, &packets, &bytes);
        EXPECT_EQ(packets, 1u);
        EXPECT_EQ(bytes, 50u);
        testdev::down(lo);
        put_net(n);
        settle_netns();
    });
}

TEST_F(loopback, a_packet_the_backlog_refuses_is_not_counted_and_the_sender_sees_success)
{
    // Namespaces are cleaned on their work queue.
    cred_test::as_process1([&] {
        net *n = new_net();
        net_device *lo = n->loopback_dev;
        ASSERT_NE(lo, nullptr);
        listen(lo);
        // Down: the receive side refuses everything.
        skbuff *skb = out_frame(lo, TEST_PROTO, 20);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(lo->ops->ndo_start_xmit(skb, lo), NETDEV_TX_OK);
        EXPECT_EQ(stats_of(lo).tx_packets, 0u);
        EXPECT_EQ(stats_of(lo).rx_packets, 0u);

        // Up, with bottom halves off: the backlog takes 1001 packets and refuses the 1002nd.
        ASSERT_EQ(testdev::up(lo), 0);
        int drops = atomic_read(&net_queues.backlog_drops);
        std::vector<int> results;
        local_bh_disable();
        for (int i = 0; i < 1002; i++) {
            skb = out_frame(lo, TEST_PROTO, 20);
            ASSERT_NE(skb, nullptr);
            results.push_back(lo->ops->ndo_start_xmit(skb, lo));
        }
        local_bh_enable();
        wait_seen(1001);
        EXPECT_EQ(results, std::vector<int>(1002, NETDEV_TX_OK));
        EXPECT_EQ(atomic_read(&net_queues.backlog_drops), drops + 1);
        EXPECT_EQ(seen.size(), 1001u);
        link_stats64 s = stats_of(lo);
        EXPECT_EQ(s.tx_packets, 1001u);
        EXPECT_EQ(s.rx_packets, 1001u);
        EXPECT_EQ(s.tx_bytes, 1001u * 20);
        EXPECT_EQ(s.rx_bytes, 1001u * 20);
        testdev::down(lo);
        put_net(n);
        settle_netns();
    });
}

int freed;
void count_free(skbuff *) { freed++; }

TEST_F(loopback, the_blackhole_device_drops_everything_with_the_warning)
{
    ASSERT_EQ(blackhole_netdev_init(), 0);
    net_device *bh = blackhole_netdev;
    ASSERT_NE(bh, nullptr);
    EXPECT_STREQ(bh->name, "blackhole_dev");
    EXPECT_EQ(bh->name_assign_type, 0);
    EXPECT_EQ(bh->reg_state, NETREG_UNINITIALIZED) << "never registered";
    EXPECT_EQ(bh->ifindex, 0);
    EXPECT_EQ(bh->flags, 0x41u);
    EXPECT_EQ(bh->mtu, 68u);
    EXPECT_EQ(bh->net, &init_net);
    EXPECT_EQ(bh->header_ops, nullptr);
    EXPECT_EQ(bh->priv_destructor, nullptr);
    EXPECT_EQ(bh->ethtool_ops, &default_ethtool_ops);
    rtnl_lock();
    EXPECT_EQ(__dev_get_by_name(&init_net, "blackhole_dev"), nullptr);
    rtnl_unlock();
    // Its queue was given its qdisc and activated.
    netdev_queue *txq = netdev_get_tx_queue(bh, 0);
    EXPECT_NE(txq->qdisc_sleeping, nullptr);
    EXPECT_EQ(txq->cur_qdisc, txq->qdisc_sleeping);
    EXPECT_EQ(blackhole_netdev_init(), 0) << "made once";
    EXPECT_EQ(blackhole_netdev, bh);

    freed = 0;
    test_log::clear();
    for (int i = 0; i < 2; i++) {
        skbuff *skb = out_frame(bh, TEST_PROTO, 10);
        ASSERT_NE(skb, nullptr);
        skb->destructor = count_free;
        EXPECT_EQ(i ? bh->ops->ndo_start_xmit(skb, bh) : dev_queue_xmit(skb), 0);
    }
    EXPECT_EQ(freed, 2);
    EXPECT_NE(test_log::text().find("blackhole_netdev_xmit(): Dropping skb.\n"), std::string::npos) << test_log::text();

    // A neighbour on it drops every packet.
    neighbour neigh = {};
    neigh.dev = bh;
    ASSERT_NE(bh->ops->ndo_neigh_construct, nullptr);
    EXPECT_EQ(bh->ops->ndo_neigh_construct(bh, &neigh), 0);
    ASSERT_NE(neigh.output, nullptr);
    for (int i = 0; i < 3; i++) {
        skbuff *skb = out_frame(bh, TEST_PROTO, 10);
        ASSERT_NE(skb, nullptr);
        skb->destructor = count_free;
        EXPECT_EQ(neigh.output(&neigh, skb), 0);
    }
    EXPECT_EQ(freed, 5);
}

// A bus device with nothing but its managed-resource list.
struct bus_device {
    device dev = {};
    bus_device() { device_initialize(&dev); }
    std::vector<std::string> resources()
    {
        std::vector<std::string> v;
        for (devres_node *n : list_entries(&dev.devres_head, &devres_node::entry))
            v.push_back(n->name ? n->name : "");
        return v;
    }
};

TEST_F(loopback, managed_registration_refuses_an_unmanaged_device_with_a_warning)
{
    bus_device bus;
    testdev::config cfg;
    net_device *dev = testdev::alloc(cfg, "plain%d");
    ASSERT_NE(dev, nullptr);
    SET_NETDEV_DEV(dev, &bus.dev);
    {
        warn_guard w;
        EXPECT_EQ(devm_register_netdev(&bus.dev, dev), -EINVAL);
        EXPECT_EQ(w.traps, 1);
    }
    EXPECT_EQ(dev->reg_state, NETREG_UNINITIALIZED);
    EXPECT_TRUE(bus.resources().empty());
    free_netdev(dev);

    // Managed by another bus device: refused too.
    bus_device other;
    net_device *managed = devm_alloc_etherdev_mqs(&other.dev, 0, 1, 1);
    ASSERT_NE(managed, nullptr);
    {
        warn_guard w;
        EXPECT_EQ(devm_register_netdev(&bus.dev, managed), -EINVAL);
        EXPECT_EQ(w.traps, 1);
    }
    EXPECT_EQ(devres_release_all(&other.dev), 1);
}

TEST_F(loopback, unbinding_unregisters_the_managed_device_before_freeing_it)
{
    bus_device bus;
    net_device *dev = devm_alloc_etherdev_mqs(&bus.dev, 16, 2, 1);
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(dev->name, "eth%d");
    EXPECT_EQ(dev->name_assign_type, 1);
    EXPECT_EQ(dev->num_tx_queues, 2u);
    EXPECT_EQ(bus.resources(), std::vector<std::string>{"devm_free_netdev"});
    // The parent is in sysfs, so that the network device's node has a place under it.
    ASSERT_EQ(dev_set_name(&bus.dev, "lo-test-bus"), 0);
    ASSERT_EQ(device_add(&bus.dev), 0);
    SET_NETDEV_DEV(dev, &bus.dev);

    ns_events ev;
    ev.nb.callback = ns_events::call;
    ev.watched = &init_net;
    ASSERT_EQ(register_netdevice_notifier(&ev.nb), 0);
    ev.log.clear();
    ASSERT_EQ(devm_register_netdev(&bus.dev, dev), 0);
    EXPECT_EQ(dev->reg_state, NETREG_REGISTERED);
    std::string name = dev->name;
    EXPECT_EQ(name.compare(0, 3, "eth"), 0) << name;
    EXPECT_EQ(bus.resources(), (std::vector<std::string>{"devm_free_netdev", "devm_unregister_netdev"}));

    // Newest first: the unregistration while the record still exists, then its free.
    EXPECT_EQ(devres_release_all(&bus.dev), 2);
    EXPECT_EQ(ev.log, (std::vector<std::string>{"register " + name, "unregister " + name}));
    EXPECT_TRUE(bus.resources().empty());
    rtnl_lock();
    EXPECT_EQ(__dev_get_by_name(&init_net, name.c_str()), nullptr);
    rtnl_unlock();
    ASSERT_EQ(unregister_netdevice_notifier(&ev.nb), 0);
    device_del(&bus.dev);
}

// A local socket of the initial namespace, with the device core set up.
struct loopback_unix : unix_test::unix_family {
    void SetUp() override
    {
        unix_test::unix_family::SetUp();
        ASSERT_EQ(net_dev_init(), 0);
    }
};

TEST_F(loopback_unix, a_local_socket_binds_to_lo_by_name_and_reads_the_name_back)
{
    socket *so = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_UNIX, SOCK_DGRAM, 0, &so), 0);
    char name[16] = "lo";
    EXPECT_EQ(sk_setsockopt(so->sk, SOL_SOCKET, SO_BINDTODEVICE, KERNEL_SOCKPTR(name), 3), 0);
    EXPECT_EQ(so->sk->sk_bound_dev_if, 1);
    char got[16] = {};
    int len = sizeof(got);
    EXPECT_EQ(sk_getsockopt(so->sk, SOL_SOCKET, SO_BINDTODEVICE, KERNEL_SOCKPTR(got), KERNEL_SOCKPTR(&len)), 0);
    EXPECT_EQ(len, 3);
    EXPECT_STREQ(got, "lo");
    sock_release(so);
}

} // namespace

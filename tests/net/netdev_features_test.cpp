// Device features on the real device core: the fix-ups of registration, each dependency rule, a
// driver refusing a change, an upper device taking receive aggregation from its lower devices,
// the master combination rules and the segmentation limits.
#include "net/netdev_env.h"

#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/netdevice.h>
#include <vorel/notifier.h>
#include <vorel/rtnetlink.h>

#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using cred_test::as_process1;

// Counts NETDEV_FEAT_CHANGE per device name of one namespace.
struct feat_counter {
    notifier_block nb = {};
    // The callback is a lambda without captures, so it reaches its data through these statics.
    // Only one counter can be in use at a time: constructing a second one redirects both pointers
    // to it.
    static inline net *only;
    static inline std::vector<std::string> *seen;
    std::vector<std::string> names;
    // Construction only fills in the callback. The test registers nb itself and unregisters it
    // before the counter goes out of scope, because the callback writes into names through seen.
    explicit feat_counter(net *n)
    {
        only = n;
        seen = &names;
        nb.callback = [](notifier_block *, unsigned long event, void *info) {
            net_device *dev = netdev_notifier_info_to_dev(info);
            // Events from devices of other namespaces are dropped here, so the exact name lists
            // the tests expect do not depend on what else is registered.
            if (event == NETDEV_FEAT_CHANGE && dev_net(dev) == only)
                seen->push_back(dev->name);
            return notifier_done;
        };
    }
};

TEST_F(netdev_env, registration_adds_the_software_features_and_the_inherited_sets)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config plain, loop;
        plain.hw_features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO;
        plain.features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO;
        loop.flags = IFF_LOOPBACK;
        net_device *p = add_dev(n, plain, "p"), *l = add_dev(n, loop, "l");
        ASSERT_TRUE(p && l);
        // TSO_MANGLEID, GRO_FRAGLIST, GRO_UDP_FWD and NOCACHE_COPY show up here but not in the two
        // sets below: registration makes them switchable and leaves them off, while GSO and GRO
        // are also turned on.
        EXPECT_EQ(p->hw_features, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_TSO_MANGLEID | NETIF_F_GSO |
                                      NETIF_F_GRO | NETIF_F_GRO_FRAGLIST | NETIF_F_GRO_UDP_FWD | NETIF_F_NOCACHE_COPY);
        EXPECT_EQ(p->wanted_features, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_GSO | NETIF_F_GRO);
        EXPECT_EQ(p->features, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_GSO | NETIF_F_GRO);
        // The config sets none of the next four sets, so the bits expected in them come from
        // registration alone.
        EXPECT_EQ(p->vlan_features, NETIF_F_HIGHDMA);
        EXPECT_EQ(p->hw_enc_features, NETIF_F_SG | NETIF_F_GSO_PARTIAL);
        EXPECT_EQ(p->mpls_features, NETIF_F_SG);
        EXPECT_EQ(p->id_mangling_features, NETIF_F_TSO_MANGLEID);
        // No scatter-gather: the generic segmentation the core added is dropped again.
        EXPECT_EQ(l->hw_features & NETIF_F_NOCACHE_COPY, 0u);
        // GRO has no need of scatter-gather and stays, although the config of this device asked
        // for no feature at all.
        EXPECT_EQ(l->features, NETIF_F_GRO);
        // Both devices point at n, so they are removed before the test gives up its reference to
        // the namespace.
        remove_dev(l);
        remove_dev(p);
        put_net(n);
        settle_netns();
    });
}

// One device serves all rows. Each row puts a wanted set through the fix-ups and compares what is
// left; a bit whose requirement is missing has to go without taking unrelated bits along.
TEST_F(netdev_env, each_dependency_rule_leaves_what_it_allows)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *dev = add_dev(n, cfg, "f");
        ASSERT_NE(dev, nullptr);
        constexpr netdev_features_t SG = NETIF_F_SG, HW = NETIF_F_HW_CSUM, IP4 = NETIF_F_IP_CSUM,
                                    IP6 = NETIF_F_IPV6_CSUM, RX = NETIF_F_RXCSUM;
        // Rows may stop after expected: partial is then 0 and no warning is due. With partial set,
        // GSO_GRE | GSO_IPXIP4 loses only GSO_GRE, because that bit is listed as partial and
        // GSO_PARTIAL is not wanted; the next row wants GSO_PARTIAL too and keeps both.
        struct row {
            netdev_features_t wanted, expected, partial = 0;
            const char *warning = nullptr;
        } rows[] = {
            {HW | IP4, HW, 0, "mixed HW and IP checksum settings."},
            {HW | IP6 | IP4, HW, 0, "mixed HW and IP checksum settings."},
            {IP4 | NETIF_F_TSO, IP4},
            {IP4 | NETIF_F_TSO6 | NETIF_F_TSO_ECN, IP4},
            {SG | NETIF_F_TSO | NETIF_F_TSO_ECN, SG},
            {SG | IP4 | NETIF_F_TSO | NETIF_F_TSO_ECN, SG | IP4 | NETIF_F_TSO | NETIF_F_TSO_ECN},
            {SG | IP4 | NETIF_F_TSO6, SG | IP4},
            {SG | IP6 | NETIF_F_TSO6, SG | IP6 | NETIF_F_TSO6},
            {SG | HW | NETIF_F_TSO6, SG | HW | NETIF_F_TSO6},
            {SG | HW | NETIF_F_TSO_MANGLEID, SG | HW},
            {SG | HW | NETIF_F_TSO_ECN, SG | HW},
            {SG | HW | NETIF_F_TSO6 | NETIF_F_TSO_ECN, SG | HW | NETIF_F_TSO6 | NETIF_F_TSO_ECN},
            {NETIF_F_GSO, 0},
            {SG | NETIF_F_GSO, SG | NETIF_F_GSO},
            {NETIF_F_GSO_GRE | NETIF_F_GSO_IPXIP4, NETIF_F_GSO_IPXIP4, NETIF_F_GSO_GRE},
            {NETIF_F_GSO_GRE | NETIF_F_GSO_PARTIAL, NETIF_F_GSO_GRE | NETIF_F_GSO_PARTIAL, NETIF_F_GSO_GRE},
            {NETIF_F_GRO_HW, 0},
            {NETIF_F_GRO_HW | RX, NETIF_F_GRO_HW | RX},
            {NETIF_F_RXFCS | NETIF_F_LRO | NETIF_F_GRO_HW | RX, NETIF_F_RXFCS | RX},
            {NETIF_F_GRO_HW | RX | NETIF_F_LRO, NETIF_F_GRO_HW | RX},
            {NETIF_F_LRO, NETIF_F_LRO},
            {NETIF_F_HW_TLS_TX | IP4, IP4},
            {NETIF_F_HW_TLS_TX | IP4 | IP6, NETIF_F_HW_TLS_TX | IP4 | IP6},
            {NETIF_F_HW_TLS_TX | HW, NETIF_F_HW_TLS_TX | HW},
            {NETIF_F_HW_TLS_RX | NETIF_F_GRO_HW, 0},
            {NETIF_F_HW_TLS_RX | RX, NETIF_F_HW_TLS_RX | RX},
            {NETIF_F_GSO_UDP_L4 | IP6, IP6},
            {NETIF_F_GSO_UDP_L4 | IP4 | IP6, NETIF_F_GSO_UDP_L4 | IP4 | IP6},
            {NETIF_F_GSO_UDP_L4 | HW, NETIF_F_GSO_UDP_L4 | HW},
        };
        for (const row &r : rows) {
            warn_capture w;
            // Without this, the checksum warning of an earlier row would still be found when a
            // later row expects none.
            test_log::clear();
            rtnl_lock();
            // With every bit switchable and none set, the outcome depends on the row's wanted set
            // alone and nothing carries over from the row before.
            dev->hw_features = ~netdev_features_t(0);
            dev->features = 0;
            dev->gso_partial_features = r.partial;
            dev->wanted_features = r.wanted;
            __netdev_update_features(dev);
            rtnl_unlock();
            EXPECT_EQ(dev->features, r.expected) << std::hex << r.wanted;
            // The search includes the device name and the line end, so renaming the device above
            // means changing this text too. The text is fixed; a row's warning field only says
            // whether it must appear.
            bool warned = test_log::plain().find("f: mixed HW and IP checksum settings.\n") != std::string::npos;
            EXPECT_EQ(warned, r.warning != nullptr) << std::hex << r.wanted << test_log::plain();
        }
        dev->gso_partial_features = 0;
        remove_dev(dev);
        put_net(n);
        settle_netns();
    });
}

// The return value of __netdev_update_features tells the three outcomes apart: 0 for nothing to
// change, -1 for a refusal by the driver, 1 for a change made. That call announces nothing itself;
// netdev_update_features does so whenever the outcome is not 0.
TEST_F(netdev_env, a_refused_change_keeps_the_features_and_is_still_announced)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        feat_counter fc(n);
        ASSERT_EQ(register_netdevice_notifier_net(n, &fc.nb), 0);
        testdev::config cfg;
        cfg.set_features_op = true;
        // RXCSUM is switchable but not turned on, which leaves a real change for the driver to
        // refuse and later accept.
        cfg.hw_features = NETIF_F_SG | NETIF_F_RXCSUM;
        net_device *dev = add_dev(n, cfg, "s");
        ASSERT_NE(dev, nullptr);
        netdev_features_t before = dev->features;
        // Drops whatever registration logged, so that the check below sees only calls made by the
        // two updates.
        cfg.log.clear();

        // Nothing to change: no driver call, no announcement.
        rtnl_lock();
        EXPECT_EQ(__netdev_update_features(dev), 0);
        netdev_update_features(dev);
        rtnl_unlock();
        EXPECT_TRUE(cfg.log.empty());
        // The names were not cleared after registration, so this also shows that adding the device
        // announced no feature change.
        EXPECT_TRUE(fc.names.empty());

        // The device keeps using cfg after registration, so changing the result here steers the
        // next driver call. EIO is 5, hence the (-5) in the expected log line.
        cfg.set_features_result = -EIO;
        test_log::clear();
        rtnl_lock();
        dev->wanted_features |= NETIF_F_RXCSUM;
        EXPECT_EQ(__netdev_update_features(dev), -1);
        EXPECT_EQ(dev->features, before);
        netdev_update_features(dev);
        rtnl_unlock();
        EXPECT_EQ(dev->features, before);
        // Two updates were refused but the name is listed once: only the second call,
        // netdev_update_features, announces.
        EXPECT_EQ(fc.names, (std::vector<std::string>{"s"}));
        EXPECT_NE(test_log::plain().find("s: set_features() failed (-5); wanted "), std::string::npos)
            << test_log::plain();

        cfg.set_features_result = 0;
        fc.names.clear();
        rtnl_lock();
        // RXCSUM is still in wanted_features from the refused attempt, so repeating the update is
        // enough once the driver accepts.
        EXPECT_EQ(__netdev_update_features(dev), 1);
        EXPECT_EQ(dev->features, before | NETIF_F_RXCSUM);
        netdev_change_features(dev); // announces even without a change
        rtnl_unlock();
        EXPECT_EQ(fc.names, (std::vector<std::string>{"s"}));

        // Called after rtnl_unlock because remove_dev unregisters under RTNL on its own.
        remove_dev(dev);
        EXPECT_EQ(unregister_netdevice_notifier_net(n, &fc.nb), 0);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, an_upper_device_without_lro_takes_it_from_its_lower_devices)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config master_cfg, lower_cfg;
        lower_cfg.hw_features = lower_cfg.features = NETIF_F_LRO;
        // The master can switch SG but starts without it, so wanting SG later is a change that
        // sets off the update. It has no LRO to offer its lower devices.
        master_cfg.hw_features = NETIF_F_SG;
        net_device *m = add_dev(n, master_cfg, "m"), *l1 = add_dev(n, lower_cfg, "l1"), *l2 = add_dev(n, lower_cfg, "l2");
        ASSERT_TRUE(m && l1 && l2);
        EXPECT_TRUE(l1->features & NETIF_F_LRO);
        feat_counter fc(n);
        ASSERT_EQ(register_netdevice_notifier_net(n, &fc.nb), 0);

        rtnl_lock();
        // The lower device comes first in the arguments, the upper one second. Repeating the same
        // pair gives -EEXIST, and linking m below l1 would close a loop, which gives -EBUSY.
        EXPECT_EQ(netdev_master_upper_dev_link(l1, m, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(netdev_upper_dev_link(l2, m, nullptr), 0);
        EXPECT_EQ(netdev_master_upper_dev_link(l1, m, nullptr, nullptr, nullptr), -EEXIST);
        EXPECT_EQ(netdev_upper_dev_link(m, l1, nullptr), -EBUSY);
        EXPECT_EQ(netdev_master_upper_dev_get(l1), m);
        // l2 was linked with the plain call, so m is an upper device of it but not its master.
        EXPECT_EQ(netdev_master_upper_dev_get(l2), nullptr);
        // A device with no links counts as level 1, so one layer below m makes 2, however many
        // devices are in that layer.
        EXPECT_EQ(m->lower_level, 2u);
        EXPECT_EQ(l1->upper_level, 2u);
        // The master changes: its lower devices lose LRO, each with an announcement.
        m->wanted_features |= NETIF_F_SG;
        netdev_update_features(m);
        EXPECT_EQ(l1->features & NETIF_F_LRO, 0u);
        EXPECT_EQ(l2->features & NETIF_F_LRO, 0u);
        // The lower devices are brought into line, in link order, before the master announces its
        // own change.
        EXPECT_EQ(fc.names, (std::vector<std::string>{"l1", "l2", "m"}));
        // Wanted again below, it stays off while the upper device does not want it.
        l1->wanted_features |= NETIF_F_LRO;
        EXPECT_EQ(__netdev_update_features(l1), 0);
        EXPECT_EQ(l1->features & NETIF_F_LRO, 0u);
        netdev_upper_dev_unlink(l1, m);
        // The LRO wish set above is still in wanted_features; with the link gone nothing masks it,
        // so the same update now returns 1.
        EXPECT_EQ(__netdev_update_features(l1), 1);
        EXPECT_TRUE(l1->features & NETIF_F_LRO);
        // Turning LRO off on an upper device reaches the devices below.
        netdev_upper_dev_unlink(l2, m);
        // l2 now takes the upper role, with l1, which has LRO on again, beneath it.
        EXPECT_EQ(netdev_upper_dev_link(l1, l2, nullptr), 0);
        netif_disable_lro(l2);
        EXPECT_EQ(l1->features & NETIF_F_LRO, 0u);
        netdev_upper_dev_unlink(l1, l2);
        EXPECT_EQ(l2->lower_level, 1u);
        rtnl_unlock();

        EXPECT_EQ(unregister_netdevice_notifier_net(n, &fc.nb), 0);
        remove_dev(l2);
        remove_dev(l1);
        remove_dev(m);
        put_net(n);
        settle_netns();
    });
}

// The function works on three plain sets, so no fixture or device is needed. In each row, all is
// the set gathered so far, one is the next lower device's set, and mask limits what may be taken
// over.
TEST(netdev_features, lower_sets_combine_by_the_master_rules)
{
    struct row {
        netdev_features_t all, one, mask, expected;
    } rows[] = {
        // The generic checksum of one lower device is the master's; it replaces the IP ones.
        {0, NETIF_F_HW_CSUM, NETIF_F_HW_CSUM, NETIF_F_HW_CSUM},
        {NETIF_F_IP_CSUM, NETIF_F_HW_CSUM, NETIF_F_HW_CSUM, NETIF_F_HW_CSUM},
        // Without the generic checksum in the mask no checksum is taken over.
        {0, NETIF_F_IP_CSUM, NETIF_F_SG, 0},
        // One-for-all features inside the mask come from any lower device.
        {0, NETIF_F_SG | NETIF_F_TSO, NETIF_F_SG, NETIF_F_SG},
        {0, NETIF_F_VLAN_CHALLENGED, 0, NETIF_F_VLAN_CHALLENGED},
        // All-for-all features stay only while every lower device has them.
        {NETIF_F_NOCACHE_COPY | NETIF_F_FSO, NETIF_F_NOCACHE_COPY, 0, NETIF_F_NOCACHE_COPY},
        {NETIF_F_NOCACHE_COPY, 0, 0, 0},
        // Other bits already in the set stay.
        {NETIF_F_LRO, 0, 0, NETIF_F_LRO},
    };
    for (const row &r : rows)
        EXPECT_EQ(netdev_increment_features(r.all, r.one, r.mask), r.expected) << std::hex << r.all << " " << r.one;
}

TEST_F(netdev_env, a_master_takes_its_sets_limits_and_header_room_from_its_lower_devices)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *m = add_dev(n, cfg, "m"), *a = add_dev(n, cfg, "a"), *b = add_dev(n, cfg, "b");
        ASSERT_TRUE(m && a && b);
        rtnl_lock();
        // The two sets differ on purpose: NOCACHE_COPY is in both and survives, FSO is only in a
        // and is lost, while TSO is only in b and is still taken over.
        a->vlan_features = NETIF_F_HW_CSUM | NETIF_F_SG | NETIF_F_NOCACHE_COPY | NETIF_F_FSO;
        b->vlan_features = NETIF_F_TSO | NETIF_F_NOCACHE_COPY;
        // The size limit sits on a and the segment limit on b, so the master can only get both by
        // taking the smallest value of each separately. Header length and room go the other way
        // and take the largest: headrooms of 10 and 20 give 20.
        a->tso_max_size = 16384;
        b->tso_max_segs = 100;
        a->hard_header_len = 18;
        a->needed_headroom = 10;
        b->needed_headroom = 20;
        b->needed_tailroom = 4;
        b->private_flags &= ~IFF_XMIT_DST_RELEASE;
        EXPECT_EQ(netdev_master_upper_dev_link(a, m, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(netdev_upper_dev_link(b, m, nullptr), 0);
        netdev_compute_master_upper_features(m, true);
        // Neither a nor b lists GSO_ENCAP_ALL or LRO in vlan_features; those bits come from the
        // set the computation starts with.
        EXPECT_EQ(m->vlan_features, NETIF_F_HW_CSUM | NETIF_F_SG | NETIF_F_TSO | NETIF_F_GSO_ENCAP_ALL | NETIF_F_LRO |
                                        NETIF_F_NOCACHE_COPY);
        EXPECT_EQ(m->hw_enc_features & (NETIF_F_GSO_ENCAP_ALL | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX),
                  NETIF_F_GSO_ENCAP_ALL | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX);
        EXPECT_EQ(m->gso_partial_features, NETIF_F_GSO_ESP);
        EXPECT_EQ(m->tso_max_size, 16384u);
        EXPECT_EQ(m->gso_max_size, 16384u);
        EXPECT_EQ(m->tso_max_segs, 100u);
        EXPECT_EQ(m->gso_max_segs, 100u);
        EXPECT_EQ(m->hard_header_len, 18u);
        EXPECT_EQ(m->needed_headroom, 20u);
        EXPECT_EQ(m->needed_tailroom, 4u);
        // One lower device without the flag is enough to take it from the master.
        EXPECT_EQ(m->private_flags & IFF_XMIT_DST_RELEASE, 0u);
        netdev_upper_dev_unlink(b, m);
        netdev_compute_master_upper_features(m, false);
        // Only a is left and it has the flag, so the flag returns: the result is worked out afresh
        // from the present lower devices and not just narrowed further.
        EXPECT_EQ(m->private_flags & IFF_XMIT_DST_RELEASE, IFF_XMIT_DST_RELEASE);
        EXPECT_EQ(m->hard_header_len, 18u);
        netdev_upper_dev_unlink(a, m);
        rtnl_unlock();
        remove_dev(b);
        remove_dev(a);
        remove_dev(m);
        put_net(n);
        settle_netns();
    });
}

// The devices here are allocated but never registered, so free_netdev alone disposes of them and
// no namespace is needed.
TEST_F(netdev_env, segmentation_limits_follow_the_hardware_limit)
{
    testdev::config cfg;
    net_device *dev = testdev::alloc(cfg, "t");
    ASSERT_NE(dev, nullptr);
    // 1048576 is cut to TSO_MAX_SIZE. The limit in use, gso_max_size, stays at 65536, since a
    // higher hardware limit does not raise it; the lower 16384 below does pull it down.
    netif_set_tso_max_size(dev, 1u << 20);
    EXPECT_EQ(dev->tso_max_size, TSO_MAX_SIZE);
    EXPECT_EQ(dev->gso_max_size, 65536u);
    netif_set_tso_max_size(dev, 16384);
    EXPECT_EQ(dev->tso_max_size, 16384u);
    EXPECT_EQ(dev->gso_max_size, 16384u);
    EXPECT_EQ(dev->gso_ipv4_max_size, 16384u);
    netif_set_tso_max_segs(dev, 100);
    EXPECT_EQ(dev->tso_max_segs, 100u);
    EXPECT_EQ(dev->gso_max_segs, 100u);
    netif_set_tso_max_segs(dev, 200);
    // The hardware limit went from 100 to 200, but the limit in use keeps the smaller value it
    // already had.
    EXPECT_EQ(dev->gso_max_segs, 100u);
    net_device *other = testdev::alloc(cfg, "o");
    ASSERT_NE(other, nullptr);
    netif_inherit_tso_max(other, dev);
    EXPECT_EQ(other->tso_max_size, 16384u);
    EXPECT_EQ(other->gso_max_size, 16384u);
    // The hardware limits are inherited, not the limits in use: other gets 200 segments for both,
    // although dev itself is still held at 100.
    EXPECT_EQ(other->tso_max_segs, 200u);
    EXPECT_EQ(other->gso_max_segs, 200u);
    free_netdev(other);
    free_netdev(dev);
}

} // namespace

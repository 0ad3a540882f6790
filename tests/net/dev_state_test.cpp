// Device state changes on the real device core with test devices: open and close with their
// announcements and vetoes, the flags with promiscuous and all-multicast counting, MTU bounds and
// the rollback of a refused MTU, hardware address changes, renames with their rollback, carrier,
// protocol-down, presence, stacked state, port identities, and closing at unregistration.
#include "net/dev_events.h"
#include "net/netdev_env.h"

#include <tests/shared/printk_capture.h>
#include <vorel/errno.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/rtnetlink.h>
#include <vorel/sch_generic.h>
#include <uapi/vorel/socket.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using cred_test::as_process1;

// Hardware types of Ethernet and loopback, which an address carries in its family field.
constexpr u16 HW_ETHER = 1, HW_LOOPBACK = 772;

// A registered device of cfg with driver open and stop (and cfg's other) operations.
net_device *add_xdev(net *n, testdev::config &cfg, const char *name)
{
    // Written into the caller's cfg, which the device goes on using for its operations and its
    // log. The cfg therefore has to live until the device is removed.
    cfg.xmit = true;
    return add_dev(n, cfg, name);
}

sockaddr hw_sockaddr(u16 family, std::initializer_list<u8> bytes)
{
    // Starts zeroed, so bytes not given read as 0. The list is copied without a length check and
    // must fit in sa_data.
    sockaddr sa = {};
    sa.sa_family = family;
    int i = 0;
    for (u8 b : bytes)
        sa.sa_data[i++] = char(b);
    return sa;
}

struct dev_state_env : netdev_env {};

// ---- open and close ---------------------------------------------------------------------------

TEST_F(dev_state_env, open_activates_and_announces_once_and_close_undoes_it)
{
    in_net([](net *n) {
        testdev::config cfg;
        net_device *dev = add_xdev(n, cfg, "o0");
        ASSERT_NE(dev, nullptr);
        // Subscribed after the device was registered, so the record holds what the test itself
        // causes and nothing of the registration.
        dev_events ev(n);
        rtnl_lock();
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        // PRE_UP comes first because it is the point where a subscriber can still refuse; UP
        // reports that the device runs.
        EXPECT_EQ(ev.events, (event_list{"PRE_UP o0", "UP o0"}));
        EXPECT_TRUE(netif_running(dev));
        EXPECT_TRUE(dev->flags & IFF_UP);
        EXPECT_TRUE(dev->up);
        // A device that is down has noop_qdisc on its queue, and opening puts a working qdisc in
        // its place. Closing must bring noop_qdisc back.
        EXPECT_NE(READ_ONCE(netdev_get_tx_queue(dev, 0)->cur_qdisc), &noop_qdisc);
        EXPECT_EQ(cfg.log.back(), "open o0");

        // Already up: nothing happens.
        ev.clear();
        rtnl_lock();
        // Opening is not counted: a second open succeeds without events, and the single close
        // further down takes the device down.
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        EXPECT_TRUE(ev.events.empty());
        EXPECT_EQ(cfg.log.back(), "open o0");

        rtnl_lock();
        dev_close(dev);
        rtnl_unlock();
        // GOING_DOWN is sent ahead of DOWN, so that subscribers hear of the closing before it is
        // complete.
        EXPECT_EQ(ev.events, (event_list{"GOING_DOWN o0", "DOWN o0"}));
        EXPECT_FALSE(netif_running(dev));
        EXPECT_FALSE(dev->flags & IFF_UP);
        EXPECT_FALSE(dev->up);
        EXPECT_EQ(READ_ONCE(netdev_get_tx_queue(dev, 0)->cur_qdisc), &noop_qdisc);
        EXPECT_EQ(cfg.log.back(), "stop o0");

        // Closing a device that is down: nothing.
        ev.clear();
        rtnl_lock();
        dev_close(dev);
        rtnl_unlock();
        EXPECT_TRUE(ev.events.empty());
        remove_dev(dev);
    });
}

TEST_F(dev_state_env, a_refused_or_failed_open_leaves_the_device_down)
{
    in_net([](net *n) {
        testdev::config cfg;
        net_device *dev = add_xdev(n, cfg, "o1");
        ASSERT_NE(dev, nullptr);
        dev_events ev(n);
        // The rows fail at three successive depths. A detached device is refused before anything
        // is announced. A veto stops the open after PRE_UP but before the driver is called. A
        // driver error comes after both, so the driver is called once and UP is still never sent.
        struct {
            const char *what;
            int expected;
            event_list heard;
            size_t driver_opens;
        } rows[] = {
            {"veto", -EBUSY, {"PRE_UP o1"}, 0},
            {"driver", -EIO, {"PRE_UP o1"}, 1},
            {"detached", -ENODEV, {}, 0},
        };
        for (auto &r : rows) {
            ev.clear();
            // Emptied for each row, so its size is the number of driver calls this attempt made.
            cfg.log.clear();
            if (!::strcmp(r.what, "veto"))
                ev.veto(NETDEV_PRE_UP, -EBUSY);
            // Written in every row, which also takes back the error left by the driver row.
            cfg.open_result = !::strcmp(r.what, "driver") ? -EIO : 0;
            if (!::strcmp(r.what, "detached"))
                netif_device_detach(dev);
            rtnl_lock();
            EXPECT_EQ(dev_open(dev, nullptr), r.expected) << r.what;
            rtnl_unlock();
            EXPECT_EQ(ev.events, r.heard) << r.what;
            EXPECT_FALSE(netif_running(dev)) << r.what;
            EXPECT_FALSE(dev->flags & IFF_UP) << r.what;
            EXPECT_EQ(cfg.log.size(), r.driver_opens) << r.what;
            // Three zeros cancel the veto, and attaching undoes the detached row, so that no row
            // inherits a cause of failure from the one before.
            ev.veto(0, 0, 0);
            netif_device_attach(dev);
        }
        remove_dev(dev);
    });
}

TEST_F(dev_state_env, unregistration_closes_an_up_device_first)
{
    in_net([](net *n) {
        // A device whose driver runs under the instance lock is closed under it.
        for (bool ops_locked : {false, true}) {
            testdev::config cfg;
            net_device *dev = add_xdev(n, cfg, "o2");
            ASSERT_NE(dev, nullptr);
            // Set before the device is opened, so that both the open and the close at
            // unregistration go through the chosen locking.
            dev->request_ops_lock = ops_locked;
            rtnl_lock();
            ASSERT_EQ(dev_open(dev, nullptr), 0);
            rtnl_unlock();
            EXPECT_TRUE(dev->up);
            {
                // The block ends the subscription before the device is freed.
                dev_events ev(n);
                // Unregisters without freeing, unlike remove_dev, so that the state of the device
                // can still be examined. The test then frees it itself.
                testdev::unregister_locked(dev);
                // The closing events come before UNREGISTER, so subscribers see an up device go
                // down before they see it go away.
                EXPECT_EQ(ev.events, (event_list{"GOING_DOWN o2", "DOWN o2", "UNREGISTER o2", "PRE_UNINIT o2"}))
                    << ops_locked;
            }
            // The log has run since registration and shows the whole life of the device. The stop
            // must fall between open and uninit, as the driver may not be torn down while it is
            // still running.
            EXPECT_EQ(cfg.log, (std::vector<std::string>{"init o2", "open o2", "stop o2", "uninit o2", "destructor o2"}))
                << ops_locked;
            EXPECT_FALSE(netif_running(dev));
            EXPECT_FALSE(dev->up);
            // Closing under the instance lock must release it again, and the device must not be
            // left on the list of devices to close.
            EXPECT_FALSE(mutex_is_locked(&dev->lock));
            EXPECT_TRUE(list_empty(&dev->close_list));
            free_netdev(dev);
        }
    });
}

// ---- flags and counters ----------------------------------------------------------------------

TEST_F(dev_state_env, promiscuity_counts_requests_and_refuses_to_wrap)
{
    in_net([](net *n) {
        testdev::config cfg;
        net_device *dev = add_xdev(n, cfg, "p0");
        ASSERT_NE(dev, nullptr);
        rtnl_lock();
        test_log::clear();
        // The count goes 1, 2, 1 here. The mode changes only on the way from 0 to 1 and from 1 to
        // 0, so one "entered" message is logged and no "left" message until the next call takes
        // the count to 0.
        EXPECT_EQ(dev_set_promiscuity(dev, 1), 0);
        EXPECT_EQ(dev_set_promiscuity(dev, 1), 0);
        EXPECT_EQ(dev_set_promiscuity(dev, -1), 0);
        EXPECT_EQ(dev->promiscuity, 1u);
        EXPECT_TRUE(dev->flags & IFF_PROMISC);
        EXPECT_NE(test_log::plain().find("p0: entered promiscuous mode\n"), std::string::npos);
        EXPECT_EQ(test_log::plain().find("left promiscuous mode"), std::string::npos);
        EXPECT_EQ(dev_set_promiscuity(dev, -1), 0);
        EXPECT_EQ(dev->promiscuity, 0u);
        EXPECT_FALSE(dev->flags & IFF_PROMISC);
        EXPECT_NE(test_log::plain().find("p0: left promiscuous mode\n"), std::string::npos);

        // All-multicast counts the same way.
        EXPECT_EQ(dev_set_allmulti(dev, 1), 0);
        EXPECT_EQ(dev_set_allmulti(dev, 1), 0);
        EXPECT_EQ(dev_set_allmulti(dev, -1), 0);
        EXPECT_TRUE(dev->flags & IFF_ALLMULTI);
        EXPECT_EQ(dev_set_allmulti(dev, -1), 0);
        EXPECT_FALSE(dev->flags & IFF_ALLMULTI);
        EXPECT_NE(test_log::plain().find("p0: entered allmulticast mode\n"), std::string::npos);
        EXPECT_NE(test_log::plain().find("p0: left allmulticast mode\n"), std::string::npos);

        // A counter at its top refuses one more request and changes nothing.
        test_log::clear();
        // One more request would wrap 0xffffffff to 0, which would read as nobody wanting the mode
        // while many still do. The call has to fail with the counter and the flags untouched.
        dev->promiscuity = 0xffffffffu;
        unsigned int flags = dev->flags;
        EXPECT_EQ(dev_set_promiscuity(dev, 1), -EOVERFLOW);
        EXPECT_EQ(dev->promiscuity, 0xffffffffu);
        EXPECT_EQ(dev->flags, flags);
        dev->allmulti = 0xffffffffu;
        EXPECT_EQ(dev_set_allmulti(dev, 1), -EOVERFLOW);
        EXPECT_EQ(dev->allmulti, 0xffffffffu);
        EXPECT_EQ(dev->flags, flags);
        std::string log = test_log::plain();
        EXPECT_NE(log.find("promiscuity touches roof, set promiscuity failed. promiscuity feature of device might be broken.\n"),
                  std::string::npos);
        EXPECT_NE(log.find("allmulti touches roof, set allmulti failed. allmulti feature of device might be broken.\n"),
                  std::string::npos);
        // The counters were set by hand with no requests behind them, so they are cleared by hand
        // before the device is removed.
        dev->promiscuity = dev->allmulti = 0;
        rtnl_unlock();
        remove_dev(dev);
    });
}

TEST_F(dev_state_env, a_flags_change_opens_counts_promiscuity_and_announces_other_bits)
{
    in_net([](net *n) {
        testdev::config cfg;
        net_device *dev = add_xdev(n, cfg, "f0");
        ASSERT_NE(dev, nullptr);
        dev_events ev(n);
        rtnl_lock();
        // The user's wish for promiscuous mode is remembered in gflags and counts as a single
        // request in promiscuity, next to those made by dev_set_promiscuity.
        EXPECT_EQ(dev_change_flags(dev, IFF_UP | IFF_PROMISC, nullptr), 0);
        EXPECT_TRUE(netif_running(dev));
        EXPECT_EQ(dev->promiscuity, 1u);
        EXPECT_EQ(dev->gflags, IFF_PROMISC);
        // The last two bits were not asked for: they are worked out from the running state and the
        // carrier when the flags are read.
        EXPECT_EQ(netif_get_flags(dev), IFF_UP | IFF_PROMISC | IFF_RUNNING | IFF_LOWER_UP);
        // The promiscuity bit changed as well, but no CHANGE event is sent for it.
        EXPECT_EQ(ev.events, (event_list{"PRE_UP f0", "UP f0"}));

        // Bits outside the settable ones are kept; a settable change is announced with its bit.
        ev.clear();
        // IFF_PROMISC is passed again and is already in gflags, so the count stays at 1.
        // IFF_LOOPBACK is not the user's to set and is ignored without an error, which leaves
        // IFF_NOARP as the one announced change.
        EXPECT_EQ(dev_change_flags(dev, IFF_UP | IFF_PROMISC | IFF_NOARP | IFF_LOOPBACK, nullptr), 0);
        EXPECT_FALSE(dev->flags & IFF_LOOPBACK);
        EXPECT_TRUE(dev->flags & IFF_NOARP);
        EXPECT_EQ(dev->promiscuity, 1u);
        EXPECT_EQ(ev.events, (event_list{"CHANGE f0 " + std::to_string(IFF_NOARP)}));

        // Everything off: closed, the user's promiscuity request taken back.
        ev.clear();
        // IFF_NOARP is cleared by this call too, but the device is down by then, so the closing
        // events are the only ones.
        EXPECT_EQ(dev_change_flags(dev, 0, nullptr), 0);
        EXPECT_FALSE(netif_running(dev));
        EXPECT_EQ(dev->promiscuity, 0u);
        EXPECT_EQ(dev->gflags, 0);
        EXPECT_EQ(dev->flags & (IFF_UP | IFF_PROMISC | IFF_NOARP), 0u);
        EXPECT_EQ(ev.events, (event_list{"GOING_DOWN f0", "DOWN f0"}));
        rtnl_unlock();
        remove_dev(dev);
    });
}

TEST_F(dev_state_env, the_visible_flags_follow_the_running_state)
{
    in_net([](net *n) {
        testdev::config cfg;
        net_device *dev = add_xdev(n, cfg, "f1");
        ASSERT_NE(dev, nullptr);
        // The running bit shown needs an operational state of up or unknown; the lower-up bit
        // needs the carrier. A dormant device with a carrier therefore shows lower-up and dormant
        // but not running, and a device that is not started shows none of the three, whatever else
        // is set.
        struct {
            bool running, carrier, dormant;
            u32 operstate;
            unsigned int expected; // besides up
        } rows[] = {
            {false, true, true, IF_OPER_UP, 0},
            {true, true, false, IF_OPER_UP, IFF_RUNNING | IFF_LOWER_UP},
            {true, true, false, IF_OPER_UNKNOWN, IFF_RUNNING | IFF_LOWER_UP},
            {true, true, true, IF_OPER_DORMANT, IFF_LOWER_UP | IFF_DORMANT},
            {true, false, false, IF_OPER_DOWN, 0},
        };
        for (auto &r : rows) {
            unsigned long saved = dev->state;
            // The last two bits are planted in the stored flags to prove that the reader masks
            // them out and computes its own.
            dev->flags = IFF_UP | IFF_RUNNING | IFF_DORMANT; // stale bits are not shown
            // The carrier is stored inverted, as a "no carrier" bit, so a true column sets
            // nothing. The presence bit is taken over from the real state, since the rows do not
            // vary it.
            dev->state = (r.running ? 1ul << __LINK_STATE_START : 0) | (r.carrier ? 0 : 1ul << __LINK_STATE_NOCARRIER) |
                         (r.dormant ? 1ul << __LINK_STATE_DORMANT : 0) | (saved & (1ul << __LINK_STATE_PRESENT));
            dev->operstate = r.operstate;
            EXPECT_EQ(netif_get_flags(dev), IFF_UP | r.expected) << r.running << r.carrier << r.dormant << r.operstate;
            // Put back after every row, so that the next one takes its presence bit from the true
            // state.
            dev->state = saved;
        }
        // The up flag was written directly and the device never opened, so it has to be cleared
        // before removal, which would otherwise find a device to close.
        dev->flags = 0;
        dev->operstate = IF_OPER_UNKNOWN;
        remove_dev(dev);
    });
}

// ---- MTU ---------------------------------------------------------------------------------------

TEST_F(dev_state_env, mtu_bounds_and_a_refused_change)
{
    in_net([](net *n) {
        testdev::config cfg;
        net_device *dev = add_xdev(n, cfg, "m0");
        ASSERT_NE(dev, nullptr);
        dev->min_mtu = 68;
        dev->max_mtu = 9000;
        dev_events ev(n);
        // Both bounds are themselves allowed: 68 and 9000 pass, 67 and 9001 do not. A negative
        // value is reported as too small, not taken for a huge unsigned one. Setting the current
        // 1500 succeeds without events. PRECHANGEMTU carries the new MTU and CHANGEMTU the old
        // one, so going from 1500 to 9000 gives "9000" and then "1500".
        struct {
            int mtu, expected;
            const char *msg;
            event_list heard;
        } rows[] = {
            {67, -EINVAL, "mtu less than device minimum", {}},
            {-1, -EINVAL, "mtu less than device minimum", {}},
            {9001, -EINVAL, "mtu greater than device maximum", {}},
            {1500, 0, nullptr, {}},
            {9000, 0, nullptr, {"PRECHANGEMTU m0 9000", "CHANGEMTU m0 1500"}},
            {68, 0, nullptr, {"PRECHANGEMTU m0 68", "CHANGEMTU m0 9000"}},
        };
        for (auto &r : rows) {
            ev.clear();
            netlink_extack extack = {};
            unsigned int before = dev->mtu;
            rtnl_lock();
            EXPECT_EQ(netif_set_mtu_ext(dev, r.mtu, &extack), r.expected) << r.mtu;
            rtnl_unlock();
            EXPECT_STREQ(extack.msg, r.msg) << r.mtu;
            EXPECT_EQ(ev.events, r.heard) << r.mtu;
            // A refused row must leave the MTU of the row before it, so the rows depend on their
            // order.
            EXPECT_EQ(dev->mtu, r.expected ? before : unsigned(r.mtu)) << r.mtu;
        }

        // The printing form names the device and the reason.
        test_log::clear();
        rtnl_lock();
        // This form takes no place for an error message, so the reason goes to the log.
        EXPECT_EQ(dev_set_mtu(dev, 10000), -EINVAL);
        rtnl_unlock();
        EXPECT_NE(test_log::plain().find("m0: mtu greater than device maximum\n"), std::string::npos);

        // Without an upper bound any MTU above the minimum is taken.
        dev->max_mtu = 0;
        rtnl_lock();
        EXPECT_EQ(dev_set_mtu(dev, 100000), 0);
        rtnl_unlock();
        EXPECT_EQ(dev->mtu, 100000u);

        // A subscriber refusing the new MTU: the old one comes back and is announced again.
        ev.clear();
        // The count of 1 makes the subscriber refuse once, so the announcement of the rollback
        // gets through.
        ev.veto(NETDEV_CHANGEMTU, -EPERM, 1);
        rtnl_lock();
        EXPECT_EQ(dev_set_mtu(dev, 2000), -EPERM);
        rtnl_unlock();
        EXPECT_EQ(dev->mtu, 100000u);
        // The first CHANGEMTU carries the old 100000 and is refused. The second announces the way
        // back, so the MTU it gives as old is the refused 2000.
        EXPECT_EQ(ev.events, (event_list{"PRECHANGEMTU m0 2000", "CHANGEMTU m0 100000", "CHANGEMTU m0 2000"}));

        // A refusal before the change, and a device that is not present.
        ev.clear();
        ev.veto(NETDEV_PRECHANGEMTU, -EBUSY, 1);
        rtnl_lock();
        EXPECT_EQ(dev_set_mtu(dev, 2000), -EBUSY);
        // The detached device is refused before any announcement, so the 3000 does not show up
        // among the events checked below.
        netif_device_detach(dev);
        EXPECT_EQ(dev_set_mtu(dev, 3000), -ENODEV);
        netif_device_attach(dev);
        rtnl_unlock();
        EXPECT_EQ(dev->mtu, 100000u);
        EXPECT_EQ(ev.events, (event_list{"PRECHANGEMTU m0 2000"}));
        remove_dev(dev);
    });
}

// ---- hardware address ----------------------------------------------------------------------------

TEST_F(dev_state_env, address_changes_check_the_family_and_announce_even_an_equal_address)
{
    in_net([](net *n) {
        testdev::config cfg;
        cfg.state_ops = true;
        // Built by hand instead of through add_xdev, because type, address length and namespace
        // have to be in place before registration.
        net_device *dev = testdev::alloc(cfg, "a0");
        ASSERT_NE(dev, nullptr);
        dev->type = HW_ETHER;
        dev->addr_len = 6;
        dev->net = n;
        ASSERT_EQ(testdev::register_locked(dev), 0);
        testdev::config plain_cfg;
        net_device *plain = add_xdev(n, plain_cfg, "a1");
        ASSERT_NE(plain, nullptr);
        // Matches the family of the address tried on it below, so its refusal comes from the
        // missing driver operation and not from the family check.
        plain->type = HW_ETHER;
        dev_events ev(n);
        // Drops the entries that registration made, so that the log holds address calls alone.
        cfg.log.clear();

        sockaddr sa = hw_sockaddr(HW_ETHER, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
        rtnl_lock();
        EXPECT_EQ(dev_set_mac_address_user(dev, &sa, nullptr), 0);
        rtnl_unlock();
        ASSERT_NE(dev->dev_addr, nullptr);
        EXPECT_EQ(::memcmp(dev->dev_addr, sa.sa_data, 6), 0);
        EXPECT_EQ(dev->addr_assign_type, 3);
        EXPECT_EQ(ev.events, (event_list{"PRE_CHANGEADDR a0", "CHANGEADDR a0"}));
        EXPECT_EQ(cfg.log, (std::vector<std::string>{"set_mac a0"}));

        // The same address again: the driver is not asked, the change is still announced.
        ev.clear();
        // Reset so that the check after the call shows the field being written again, even though
        // the address is the same.
        dev->addr_assign_type = 0;
        rtnl_lock();
        EXPECT_EQ(dev_set_mac_address(dev, &sa, nullptr), 0);
        rtnl_unlock();
        EXPECT_EQ(dev->addr_assign_type, 3);
        EXPECT_EQ(ev.events, (event_list{"PRE_CHANGEADDR a0", "CHANGEADDR a0"}));
        EXPECT_EQ(cfg.log.size(), 1u);

        // Refusals: wrong family, no driver operation, a veto, a device not present.
        ev.clear();
        sockaddr other = hw_sockaddr(HW_ETHER, {0x02, 0x66, 0x66, 0x66, 0x66, 0x66});
        sockaddr wrong = hw_sockaddr(HW_LOOPBACK, {0x02, 0x66, 0x66, 0x66, 0x66, 0x66});
        rtnl_lock();
        EXPECT_EQ(dev_set_mac_address(dev, &wrong, nullptr), -EINVAL);
        EXPECT_EQ(dev_set_mac_address(plain, &other, nullptr), -EOPNOTSUPP);
        // Each refusal has its own cause: the family, the missing operation, the subscriber and
        // the presence of the device. The subscriber refuses once and is the only one of them that
        // gets as far as an announcement, hence the single event expected below.
        ev.veto(NETDEV_PRE_CHANGEADDR, -EADDRNOTAVAIL, 1);
        EXPECT_EQ(dev_set_mac_address(dev, &other, nullptr), -EADDRNOTAVAIL);
        netif_device_detach(dev);
        EXPECT_EQ(dev_set_mac_address(dev, &other, nullptr), -ENODEV);
        netif_device_attach(dev);
        rtnl_unlock();
        EXPECT_EQ(::memcmp(dev->dev_addr, sa.sa_data, 6), 0);
        EXPECT_EQ(ev.events, (event_list{"PRE_CHANGEADDR a0"}));
        // Still the one entry from the first change: the driver was not called for the equal
        // address nor for any refused one.
        EXPECT_EQ(cfg.log.size(), 1u);

        // Read back by name: the family is the hardware type, the rest of the bytes zeros.
        sockaddr out;
        ::memset(&out, 0xee, sizeof(out));
        char name[] = "a0", missing[] = "nothere";
        EXPECT_EQ(netif_get_mac_address(&out, n, name), 0);
        EXPECT_EQ(out.sa_family, HW_ETHER);
        EXPECT_EQ(::memcmp(out.sa_data, sa.sa_data, 6), 0);
        for (int i = 6; i < 14; i++)
            EXPECT_EQ(out.sa_data[i], 0) << i;
        EXPECT_EQ(netif_get_mac_address(&out, n, missing), -ENODEV);
        remove_dev(plain);
        remove_dev(dev);
    });
}

// ---- names ------------------------------------------------------------------------------------------

TEST_F(dev_state_env, renames_keep_the_old_name_on_bad_input_and_roll_back_a_veto)
{
    in_net([](net *n) {
        testdev::config c0, c1;
        net_device *eth0 = add_xdev(n, c0, "eth0");
        net_device *eth1 = add_xdev(n, c1, "eth1");
        ASSERT_TRUE(eth0 && eth1);
        dev_events ev(n);
        // The name is taken, has two number places, contains a slash, is empty, or is too long.
        // The last has 16 characters, and IFNAMSIZ of 16 leaves room for 15 and the terminating
        // zero.
        struct {
            const char *to;
            int expected;
        } bad[] = {{"eth1", -EEXIST}, {"e%d%d", -EINVAL}, {"a/b", -EINVAL}, {"", -EINVAL}, {"sixteen-chars-xx", -EINVAL}};
        rtnl_lock();
        for (auto &b : bad) {
            EXPECT_EQ(dev_change_name(eth0, b.to), b.expected) << b.to;
            EXPECT_STREQ(eth0->name, "eth0") << b.to;
        }
        // Renaming to the present name succeeds and does nothing, so nobody is told.
        EXPECT_EQ(dev_change_name(eth0, "eth0"), 0);
        EXPECT_TRUE(ev.events.empty());
        EXPECT_EQ(__dev_get_by_name(n, "eth0"), eth0);

        // A template takes the lowest free number.
        test_log::clear();
        // eth1 belongs to the other device, and the device's own eth0 counts as taken too while
        // the number is looked for, so the result is eth2.
        EXPECT_EQ(dev_change_name(eth0, "eth%d"), 0);
        EXPECT_STREQ(eth0->name, "eth2");
        EXPECT_EQ(eth0->name_assign_type, 4);
        EXPECT_EQ(__dev_get_by_name(n, "eth2"), eth0);
        // The old name must leave the lookup table, or it would go on leading to the renamed
        // device.
        EXPECT_EQ(__dev_get_by_name(n, "eth0"), nullptr);
        EXPECT_EQ(ev.events, (event_list{"CHANGENAME eth2"}));
        EXPECT_NE(test_log::plain().find("eth2: renamed from eth0\n"), std::string::npos);

        // While up the message says so.
        ASSERT_EQ(dev_open(eth0, nullptr), 0);
        test_log::clear();
        EXPECT_EQ(dev_change_name(eth0, "wan"), 0);
        EXPECT_NE(test_log::plain().find("wan: renamed from eth2 (while UP)\n"), std::string::npos);
        dev_close(eth0);

        // A veto: the old name comes back and is announced again.
        ev.clear();
        ev.veto(NETDEV_CHANGENAME, -EBUSY, 1);
        // Given a value that a successful rename to a plain name or template need not leave, so
        // that the check shows the rollback restoring it along with the name.
        eth0->name_assign_type = 1;
        EXPECT_EQ(dev_change_name(eth0, "lan"), -EBUSY);
        EXPECT_STREQ(eth0->name, "wan");
        EXPECT_EQ(eth0->name_assign_type, 1);
        EXPECT_EQ(ev.events, (event_list{"CHANGENAME lan", "CHANGENAME wan"}));
        // The lookup has to follow the rollback as well: the old name leads to the device again
        // and the refused one to nothing.
        EXPECT_EQ(__dev_get_by_name(n, "wan"), eth0);
        EXPECT_EQ(__dev_get_by_name(n, "lan"), nullptr);

        // A refused rollback is reported; the first error is the result.
        ev.clear();
        // Without a count the veto holds for repeated announcements, so it also hits the one that
        // tells of the restored name.
        ev.veto(NETDEV_CHANGENAME, -EBUSY);
        test_log::clear();
        // The old name stays in force even though its announcement was refused. A second attempt
        // to undo would lead nowhere, so the failure is just logged, with -16 being -EBUSY.
        EXPECT_EQ(dev_change_name(eth0, "lan"), -EBUSY);
        EXPECT_STREQ(eth0->name, "wan");
        EXPECT_EQ(ev.events, (event_list{"CHANGENAME lan", "CHANGENAME wan"}));
        EXPECT_NE(test_log::plain().find("wan: name change rollback failed: -16\n"), std::string::npos);
        // Lifted before the devices are removed.
        ev.veto(0, 0, 0);
        // The copy is made without a length argument, so the buffer has to hold IFNAMSIZ bytes.
        char copy[IFNAMSIZ];
        netdev_copy_name(eth0, copy);
        EXPECT_STREQ(copy, "wan");
        rtnl_unlock();
        remove_dev(eth1);
        remove_dev(eth0);
    });
}

// ---- carrier, protocol-down, group, presence, announcements ----------------------------------------

TEST_F(dev_state_env, carrier_and_protocol_down_need_their_support)
{
    in_net([](net *n) {
        testdev::config cfg, plain_cfg;
        // Gives this device's driver the carrier operation, which the plain device lacks.
        cfg.state_ops = true;
        net_device *dev = add_xdev(n, cfg, "c0");
        net_device *plain = add_xdev(n, plain_cfg, "c1");
        ASSERT_TRUE(dev && plain);
        rtnl_lock();
        EXPECT_EQ(dev_change_carrier(plain, false), -EOPNOTSUPP);
        EXPECT_EQ(dev_change_carrier(dev, false), 0);
        EXPECT_FALSE(netif_carrier_ok(dev));
        EXPECT_EQ(cfg.log.back(), "change_carrier c0 0");
        netif_device_detach(dev);
        // Presence is checked before the driver is asked, so the carrier stays off until the
        // device is attached again.
        EXPECT_EQ(dev_change_carrier(dev, true), -ENODEV);
        netif_device_attach(dev);
        EXPECT_EQ(dev_change_carrier(dev, true), 0);
        EXPECT_TRUE(netif_carrier_ok(dev));

        EXPECT_EQ(dev_change_proto_down(dev, true), -EOPNOTSUPP);
        // Support for protocol-down is a flag of the device, and without it the same call was
        // refused one line above.
        dev->change_proto_down = true;
        EXPECT_EQ(dev_change_proto_down(dev, true), 0);
        EXPECT_TRUE(dev->proto_down);
        // Setting protocol-down takes the carrier away and clearing it gives the carrier back, so
        // other parts see the link itself go down.
        EXPECT_FALSE(netif_carrier_ok(dev));
        EXPECT_EQ(dev_change_proto_down(dev, false), 0);
        EXPECT_FALSE(dev->proto_down);
        EXPECT_TRUE(netif_carrier_ok(dev));
        netif_device_detach(dev);
        EXPECT_EQ(dev_change_proto_down(dev, true), -ENODEV);
        netif_device_attach(dev);

        // Reason bits: mask 0 replaces the set, a mask copies only its bits.
        netdev_change_proto_down_reason_locked(dev, 0, 0x5);
        EXPECT_EQ(dev->proto_down_reason, 0x5u);
        // Only the two bits of the mask are rewritten: 0x5 without 0x3 leaves 0x4, and adding 0x2
        // makes 0x6.
        netdev_change_proto_down_reason_locked(dev, 0x3, 0x2);
        EXPECT_EQ(dev->proto_down_reason, 0x6u);

        dev_set_group(dev, 7);
        EXPECT_EQ(dev->group, 7u);
        rtnl_unlock();
        remove_dev(plain);
        remove_dev(dev);
    });
}

TEST_F(dev_state_env, state_changes_are_announced_only_while_up_and_peers_are_told)
{
    in_net([](net *n) {
        testdev::config cfg;
        net_device *dev = add_xdev(n, cfg, "s0");
        ASSERT_NE(dev, nullptr);
        dev_events ev(n);
        rtnl_lock();
        // The device is still down here, so the call must stay silent.
        netdev_state_change(dev);
        EXPECT_TRUE(ev.events.empty());
        ASSERT_EQ(dev_open(dev, nullptr), 0);
        ev.clear();
        netdev_state_change(dev);
        // This form is for callers that hold the rtnl lock already. The one without underscores
        // below is called with the lock released, as it takes the lock itself.
        __netdev_notify_peers(dev);
        rtnl_unlock();
        // The 0 is the set of changed flag bits: the state change is announced without any flag
        // having changed.
        EXPECT_EQ(ev.events, (event_list{"CHANGE s0 0", "NOTIFY_PEERS s0", "RESEND_IGMP s0"}));
        ev.clear();
        netdev_notify_peers(dev);
        EXPECT_EQ(ev.events, (event_list{"NOTIFY_PEERS s0", "RESEND_IGMP s0"}));

        // Presence: detaching a running device stops its queues, attaching wakes them.
        netif_device_detach(dev);
        EXPECT_FALSE(netif_device_present(dev));
        EXPECT_TRUE(netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)));
        netif_device_attach(dev);
        EXPECT_TRUE(netif_device_present(dev));
        EXPECT_FALSE(netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)));
        rtnl_lock();
        dev_close(dev);
        rtnl_unlock();
        remove_dev(dev);
    });
}

TEST_F(dev_state_env, a_stacked_device_takes_its_roots_operational_state)
{
    in_net([](net *n) {
        testdev::config rc, dc;
        net_device *root = add_xdev(n, rc, "r0");
        net_device *dev = add_xdev(n, dc, "d0");
        ASSERT_TRUE(root && dev);
        // Dormant and testing follow the root's operational state, the carrier follows the root's
        // carrier. The order matters: the second row also shows the dormant mark of the first
        // being cleared, and the third shows the same for testing.
        struct {
            u32 root_operstate;
            bool root_carrier;
            bool dormant, testing, carrier;
        } rows[] = {
            {IF_OPER_DORMANT, true, true, false, true},
            {IF_OPER_TESTING, false, false, true, false},
            {IF_OPER_UP, true, false, false, true},
        };
        rtnl_lock();
        for (auto &r : rows) {
            // Written directly, as the transfer reads the field and the root is never opened here.
            root->operstate = r.root_operstate;
            if (r.root_carrier)
                netif_carrier_on(root);
            else
                netif_carrier_off(root);
            netif_stacked_transfer_operstate(root, dev);
            EXPECT_EQ(netif_dormant(dev), r.dormant) << r.root_operstate;
            EXPECT_EQ(netif_testing(dev), r.testing) << r.root_operstate;
            EXPECT_EQ(netif_carrier_ok(dev), r.carrier) << r.root_operstate;
        }
        // Switching the carrier can leave link events waiting for a device. They are dealt with
        // here, before the devices are removed.
        linkwatch_sync_dev(root);
        linkwatch_sync_dev(dev);
        rtnl_unlock();
        remove_dev(dev);
        remove_dev(root);
    });
}

// ---- port identities and the rest ----------------------------------------------------------------

TEST_F(dev_state_env, port_parent_identities_come_from_the_driver_or_agreeing_lower_devices)
{
    in_net([](net *n) {
        auto id = [](u8 len, u8 first) {
            netdev_phys_item_id p = {};
            p.id_len = len;
            p.id[0] = first;
            return p;
        };
        netdev_phys_item_id ida = id(4, 0xa), idb = id(4, 0xb);
        testdev::config la, lb, lc, up_cfg, lone_cfg;
        // The drivers of la and lb answer with the same identity and lc with another. The lambdas
        // refer to ida and idb, which must outlive the devices.
        la.port_parent_id = [&](netdev_phys_item_id *p) { *p = ida; return 0; };
        lb.port_parent_id = [&](netdev_phys_item_id *p) { *p = ida; return 0; };
        lc.port_parent_id = [&](netdev_phys_item_id *p) { *p = idb; return 0; };
        // Answering -EOPNOTSUPP is what sends a recursive query on to the lower devices. Any other
        // error would be the final answer.
        up_cfg.port_parent_id = [](netdev_phys_item_id *) { return -EOPNOTSUPP; };
        net_device *a = add_xdev(n, la, "la"), *b = add_xdev(n, lb, "lb"), *c = add_xdev(n, lc, "lc");
        net_device *upper = add_xdev(n, up_cfg, "up0"), *lone = add_xdev(n, lone_cfg, "lone");
        ASSERT_TRUE(a && b && c && upper && lone);
        rtnl_lock();
        netdev_phys_item_id got = {};
        EXPECT_EQ(dev_get_phys_port_id(lone, &got), -EOPNOTSUPP);
        char pname[16];
        EXPECT_EQ(dev_get_phys_port_name(lone, pname, sizeof(pname)), -EOPNOTSUPP);
        // The recursive query finds nothing to descend to, so it ends in the same error as a plain
        // one.
        EXPECT_EQ(netif_get_port_parent_id(lone, &got, true), -EOPNOTSUPP); // no lower device
        EXPECT_EQ(netif_get_port_parent_id(a, &got, false), 0);
        EXPECT_EQ(got.id[0], 0xa);
        // Without recursion the driver's refusal stands.
        EXPECT_EQ(netif_get_port_parent_id(upper, &got, false), -EOPNOTSUPP);

        ASSERT_EQ(netdev_upper_dev_link(a, upper, nullptr), 0);
        ASSERT_EQ(netdev_upper_dev_link(b, upper, nullptr), 0);
        // Cleared because it still holds 0xa from the query on a, which would hide a query that
        // writes nothing.
        got = {};
        EXPECT_EQ(netif_get_port_parent_id(upper, &got, true), 0);
        EXPECT_EQ(got.id[0], 0xa);
        // The comparison asks recursively, so upper counts as having the identity its lower
        // devices agree on. A device with no identity, like lone, matches nothing.
        EXPECT_TRUE(netdev_port_same_parent_id(upper, a));
        EXPECT_FALSE(netdev_port_same_parent_id(c, a));
        EXPECT_FALSE(netdev_port_same_parent_id(lone, a));
        // A lower device that disagrees makes the identity unknown.
        ASSERT_EQ(netdev_upper_dev_link(c, upper, nullptr), 0);
        EXPECT_EQ(netif_get_port_parent_id(upper, &got, true), -EOPNOTSUPP);
        // The links are undone before the devices are removed, leaving upper and its former lower
        // devices independent of each other.
        netdev_upper_dev_unlink(c, upper);
        netdev_upper_dev_unlink(b, upper);
        netdev_upper_dev_unlink(a, upper);

        EXPECT_EQ(dev_eth_ioctl(lone, nullptr, 0), -EOPNOTSUPP);
        rtnl_unlock();
        for (net_device *d : {lone, upper, c, b, a})
            remove_dev(d);
    });
}

TEST_F(dev_state_env, memory_provider_channels_count_to_the_highest_bound_queue)
{
    in_net([](net *n) {
        testdev::config cfg;
        cfg.rxqs = 4;
        net_device *dev = add_xdev(n, cfg, "q0");
        ASSERT_NE(dev, nullptr);
        // Never read. Its address serves as a non-null mark for a queue that has a provider.
        int provider;
        rtnl_lock();
        EXPECT_EQ(dev_get_min_mp_channel_count(dev), 0);
        dev->rx_queues[1].mp_priv = &provider;
        // The result is the highest bound index plus one, not the number of bound queues: queue 1
        // alone gives 2, and queues 1 and 3 together give 4.
        EXPECT_EQ(dev_get_min_mp_channel_count(dev), 2);
        dev->rx_queues[3].mp_priv = &provider;
        EXPECT_EQ(dev_get_min_mp_channel_count(dev), 4);
        // Queues beyond the ones in use do not count.
        dev->real_num_rx_queues = 3;
        EXPECT_EQ(dev_get_min_mp_channel_count(dev), 2);
        dev->real_num_rx_queues = 4;
        // The marks point at a local variable and have no real provider behind them, so they are
        // taken off before the device is removed.
        dev->rx_queues[1].mp_priv = dev->rx_queues[3].mp_priv = nullptr;
        rtnl_unlock();
        remove_dev(dev);
    });
}

} // namespace

// Link watch and the carrier operations on the real device core, workqueue and virtual clock:
// the once-a-second limit for ordinary reports, urgent reports processed at once, operational
// states with link modes and lower devices, devices not present kept for a later run, devices
// that are down updated without announcements, and the registration and unregistration paths.
#include "net/dev_events.h"
#include "net/netdev_env.h"

#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/netdevice.h>
#include <vorel/rtnetlink.h>
#include <vorel/sch_generic.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using cred_test::as_process1;

// Sleeps a millisecond at a time until pred holds or ms milliseconds passed: whether it held.
bool wait_for(const std::function<bool()> &pred, unsigned int ms)
{
    // The predicate is tested before the first sleep, so a condition that already holds costs no
    // time. With ms = 5 there are six sleeps and up to seven tests, the last one after the loop.
    for (unsigned int i = 0; i <= ms; i++) {
        if (pred())
            return true;
        msleep(1);
    }
    return pred();
}

void sleep_until(unsigned long t)
{
    // time_before() compares correctly across a wrap of jiffies. A time already reached returns
    // without sleeping.
    while (time_before(jiffies, t))
        msleep(1);
}

bool pending(const net_device *dev) { return dev->state & (1ul << __LINK_STATE_LINKWATCH_PENDING); }

// A registered device with open and stop operations, opened (unless down is asked for).
net_device *add_open(net *n, testdev::config &cfg, const char *name, bool open = true)
{
    // This changes the caller's config. A null device is returned as it is, so callers check the
    // result; a failed open is only recorded and the device is still returned.
    cfg.xmit = true;
    net_device *dev = add_dev(n, cfg, name);
    if (dev && open) {
        rtnl_lock();
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
    }
    return dev;
}

void close_remove(net_device *dev)
{
    // dev_close() needs the RTNL held, while remove_dev() is called here, as in the tests below,
    // after the lock is dropped.
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    remove_dev(dev);
}

bool queues_active(const net_device *dev)
{
    // A deactivated queue has its current qdisc swapped away from the sleeping one. The comparison
    // with noop_qdisc is needed too, since a queue with noop_qdisc in both places would pass the
    // first test.
    const netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    return READ_ONCE(txq->cur_qdisc) == txq->qdisc_sleeping && txq->qdisc_sleeping != &noop_qdisc;
}

struct link_watch_env : netdev_env {};

TEST_F(link_watch_env, ordinary_reports_wait_for_the_second_after_the_last_run_and_urgent_ones_do_not)
{
    in_net([](net *n) {
        testdev::config cfg;
        net_device *dev = add_open(n, cfg, "lw0");
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(queues_active(dev));
        // Recording starts after the device is open, so the announcements of registration and
        // opening are not in the list.
        dev_events ev(n);

        // A loss of carrier: processed by a full run (which holds the next one back a second).
        netif_carrier_off(dev);
        EXPECT_EQ(atomic_read(&dev->carrier_down_count), 1);
        ASSERT_TRUE(wait_for([&] { return !ev.of("CHANGE").empty(); }, 1100));
        // The tick of this announcement stands for the last full run; the third part of the test
        // measures its second from here.
        unsigned long last_run = ev.when.back();
        EXPECT_EQ(dev->operstate, IF_OPER_DOWN);
        EXPECT_FALSE(queues_active(dev));
        EXPECT_FALSE(pending(dev));

        // The carrier back on a running device whose queues were deactivated: at once.
        ev.clear();
        msleep(20);
        unsigned long on_at = jiffies;
        // Without carrier the queues were deactivated, so this report has to change them, which
        // makes it urgent. It must be announced within 2 ticks, although the second after last_run
        // is far from over.
        netif_carrier_on(dev);
        EXPECT_EQ(atomic_read(&dev->carrier_up_count), 1);
        ASSERT_TRUE(wait_for([&] { return !ev.of("CHANGE").empty(); }, 1100));
        EXPECT_TRUE(time_before_eq(ev.when.back(), on_at + 2)) << ev.when.back() - on_at;
        EXPECT_EQ(dev->operstate, IF_OPER_UP);
        EXPECT_TRUE(queues_active(dev));

        // Two reports of a carrier loss within 10 ms: one run, a second after the last full one.
        ev.clear();
        msleep(20);
        netif_carrier_off(dev);
        msleep(5);
        netif_carrier_event(dev);
        // netif_carrier_event() counts one loss and one return without changing the carrier. Down
        // is 1 + 1 + 1 = 3 from the two losses and the event, up is 1 + 1 = 2.
        EXPECT_EQ(atomic_read(&dev->carrier_down_count), 3);
        EXPECT_EQ(atomic_read(&dev->carrier_up_count), 2);
        // The wait is measured from last_run, not from the urgent run in between: urgent runs do
        // not restart the second. Ten ticks before its end nothing may have been announced yet.
        sleep_until(last_run + HZ - 10);
        EXPECT_TRUE(ev.events.empty());
        EXPECT_TRUE(pending(dev));
        ASSERT_TRUE(wait_for([&] { return !ev.of("CHANGE").empty(); }, 100));
        unsigned long run = ev.when.back();
        // The timer wheel keeps a delay of this length to 64-tick granularity, rounding up.
        EXPECT_TRUE(time_after_eq(run, last_run + HZ - 10) && time_before(run, last_run + HZ + 64))
            << long(run - last_run);
        // Longer than another full period, so a second announcement for the merged reports would
        // show up in the list.
        msleep(1500);
        EXPECT_EQ(ev.events, (event_list{"CHANGE lw0 0"}));
        EXPECT_EQ(dev->operstate, IF_OPER_DOWN);
        close_remove(dev);
    });
}

TEST_F(link_watch_env, stacked_and_aggregated_devices_are_urgent_others_wait)
{
    in_net([](net *n) {
        testdev::config lower_cfg;
        net_device *lower = add_open(n, lower_cfg, "ul0");
        ASSERT_NE(lower, nullptr);
        // The rows pair near misses: "slaveonly" has IFF_SLAVE without the private flag, and
        // "teamdown" differs from "team" only in not running. Neither is urgent.
        struct {
            const char *name;
            u32 flags, private_flags;
            bool stacked, running, urgent;
        } rows[] = {
            {"plain", 0, 0, false, true, false},
            {"stacked", 0, 0, true, true, true},
            {"bondport", IFF_SLAVE, 0x4, false, true, true},
            {"bondmaster", IFF_MASTER, 0x4, false, true, true},
            {"slaveonly", IFF_SLAVE, 0, false, true, false},
            {"teamport", 0, 0x2000, false, true, true},
            {"team", 0, 0x400000, false, true, true},
            {"teamdown", 0, 0x400000, false, false, false},
        };
        for (auto &r : rows) {
            testdev::config cfg;
            // An iflink that differs from the device's own index marks it as stacked on another
            // device.
            if (r.stacked)
                cfg.iflink = lower->ifindex;
            net_device *dev = add_open(n, cfg, r.name, r.running);
            ASSERT_NE(dev, nullptr);
            // The flags are set by hand on an open device, without any bonding or team driver
            // behind them.
            dev->flags |= r.flags;
            dev->private_flags |= r.private_flags;
            // A full run just before: ordinary events now wait most of a second.
            netif_carrier_off(lower);
            ASSERT_TRUE(wait_for([&] { return !pending(lower); }, 1100)) << r.name;
            // The carrier of the lower device has to be back before dev is tested; otherwise the
            // stacked row would end in IF_OPER_LOWERLAYERDOWN instead of IF_OPER_DOWN. This return
            // is itself urgent, so it leaves the second started by the loss running.
            netif_carrier_on(lower);
            ASSERT_TRUE(wait_for([&] { return !pending(lower); }, 1100)) << r.name;
            netif_carrier_off(dev);
            // A few milliseconds are enough for an urgent event and far too short for an ordinary
            // one, so the result of the wait tells the two apart.
            EXPECT_EQ(wait_for([&] { return !pending(dev); }, 5), r.urgent) << r.name;
            ASSERT_TRUE(wait_for([&] { return !pending(dev); }, 1100)) << r.name;
            EXPECT_EQ(dev->operstate, IF_OPER_DOWN) << r.name;
            // The borrowed flags are taken back first, so that closing and removal see the device
            // as it was registered.
            dev->flags &= ~r.flags;
            dev->private_flags &= ~r.private_flags;
            close_remove(dev);
        }
        close_remove(lower);
    });
}

TEST_F(link_watch_env, a_full_run_takes_a_hundred_devices_and_leaves_the_rest_for_the_next)
{
    in_net([](net *n) {
        // Five more than one full run takes: 100 are handled by the first run and 5 by the second.
        constexpr int count = 105;
        // Sized once, so the configs do not move while the devices exist.
        std::vector<testdev::config> cfgs(count);
        std::vector<net_device *> devs;
        for (int i = 0; i < count; i++) {
            net_device *dev = add_open(n, cfgs[i], ("b" + std::to_string(i)).c_str(), false);
            ASSERT_NE(dev, nullptr);
            devs.push_back(dev);
        }
        // Listed in this order; none of them is up, so none is urgent.
        for (net_device *dev : devs)
            netif_carrier_off(dev);
        // The first device listed shows that the run has begun; the short sleep after it lets the
        // run get through its batch before the count.
        ASSERT_TRUE(wait_for([&] { return !pending(devs[0]); }, 1100));
        msleep(2);
        int done = 0;
        for (net_device *dev : devs)
            done += !pending(dev);
        EXPECT_EQ(done, 100);
        // The count alone would accept any 100 devices; this checks that they are the ones listed
        // first.
        for (int i = 0; i < 100; i++)
            EXPECT_FALSE(pending(devs[i])) << i;
        // Taken a few ticks after the run, so the remaining wait is slightly under a second. The
        // margin of 20 ticks below covers that.
        unsigned long first = jiffies;
        ASSERT_TRUE(wait_for([&] { return !pending(devs[count - 1]); }, 1200));
        EXPECT_TRUE(time_after(jiffies, first + HZ - 20)) << jiffies - first;
        for (net_device *dev : devs) {
            EXPECT_FALSE(pending(dev));
            EXPECT_EQ(dev->operstate, IF_OPER_DOWN);
        }
        for (net_device *dev : devs)
            remove_dev(dev);
    });
}

TEST_F(link_watch_env, the_operational_state_follows_carrier_link_mode_and_lower_device)
{
    in_net([](net *n) {
        testdev::config lower_cfg;
        net_device *lower = add_open(n, lower_cfg, "low0");
        ASSERT_NE(lower, nullptr);
        testdev::config cfg;
        net_device *dev = add_open(n, cfg, "lm0");
        ASSERT_NE(dev, nullptr);
        // The rows fix the precedence: testing wins over dormant and over a missing carrier, and a
        // missing carrier wins over the dormant link mode. The link mode only replaces the state
        // of a device that would otherwise be up.
        struct {
            u8 link_mode;
            bool carrier, dormant, testing;
            u8 expected;
        } rows[] = {
            {IF_LINK_MODE_DEFAULT, true, false, false, IF_OPER_UP},
            {IF_LINK_MODE_DORMANT, true, false, false, IF_OPER_DORMANT},
            {IF_LINK_MODE_TESTING, true, false, false, IF_OPER_TESTING},
            {IF_LINK_MODE_DORMANT, false, false, false, IF_OPER_DOWN},
            {IF_LINK_MODE_DEFAULT, true, true, false, IF_OPER_DORMANT},
            {IF_LINK_MODE_DEFAULT, false, false, true, IF_OPER_TESTING},
            {IF_LINK_MODE_DEFAULT, true, true, true, IF_OPER_TESTING},
        };
        for (auto &r : rows) {
            dev->link_mode = r.link_mode;
            // From a distinct state, so that each row is a change.
            dev->operstate = IF_OPER_NOTPRESENT;
            r.dormant ? netif_dormant_on(dev) : netif_dormant_off(dev);
            r.testing ? netif_testing_on(dev) : netif_testing_off(dev);
            r.carrier ? netif_carrier_on(dev) : netif_carrier_off(dev);
            // The first three rows differ only in link_mode, which is a plain field and reports
            // nothing. The event is queued by hand so that linkwatch_sync_dev() has something to
            // process.
            linkwatch_fire_event(dev);
            rtnl_lock();
            // Handles the queued event right here under the RTNL instead of waiting for the
            // workqueue, so the state can be checked at once.
            linkwatch_sync_dev(dev);
            rtnl_unlock();
            EXPECT_FALSE(pending(dev));
            EXPECT_EQ(dev->operstate, r.expected) << int(r.link_mode) << r.carrier << r.dormant << r.testing;
        }
        netif_dormant_off(dev);
        netif_testing_off(dev);
        dev->link_mode = IF_LINK_MODE_DEFAULT;

        // A device on top of another without carrier is down because of the lower layer.
        testdev::config top_cfg;
        top_cfg.iflink = lower->ifindex;
        net_device *top = add_open(n, top_cfg, "top0");
        testdev::config orphan_cfg;
        // Stands for a lower device that cannot be found; the state then falls back to
        // IF_OPER_DOWN, not IF_OPER_LOWERLAYERDOWN.
        orphan_cfg.iflink = 1000;
        net_device *orphan = add_open(n, orphan_cfg, "orph0");
        ASSERT_TRUE(top && orphan);
        netif_carrier_off(lower);
        netif_carrier_off(top);
        netif_carrier_off(orphan);
        rtnl_lock();
        linkwatch_sync_dev(top);
        linkwatch_sync_dev(orphan);
        EXPECT_EQ(top->operstate, IF_OPER_LOWERLAYERDOWN);
        EXPECT_EQ(orphan->operstate, IF_OPER_DOWN);
        netif_carrier_on(lower);
        // The first sync used up the event of top, and a carrier change on lower is not relied on
        // to queue one for it. The new state follows the carrier of lower directly, whose own
        // event is synced only afterwards.
        linkwatch_fire_event(top);
        linkwatch_sync_dev(top);
        EXPECT_EQ(top->operstate, IF_OPER_DOWN);
        linkwatch_sync_dev(lower);
        linkwatch_sync_dev(dev);
        rtnl_unlock();
        // Upper devices go before the lower one they refer to.
        for (net_device *d : {orphan, top, dev, lower})
            close_remove(d);
    });
}

TEST_F(link_watch_env, a_device_not_present_stays_listed_and_is_retried)
{
    in_net([](net *n) {
        testdev::config cfg;
        net_device *dev = add_open(n, cfg, "np0");
        ASSERT_NE(dev, nullptr);
        dev_events ev(n);
        // The baseline for the reference that the event list takes while the device is on it.
        int refs = netdev_refcnt_read(dev);
        // Detaching comes before the carrier loss, so the event is already queued for a device
        // that is not present.
        netif_device_detach(dev);
        netif_carrier_off(dev);
        EXPECT_EQ(netdev_refcnt_read(dev), refs + 1); // held while listed
        // More than two periods of a second, so the event outlives repeated runs instead of being
        // dropped by the first.
        msleep(2500);
        EXPECT_TRUE(pending(dev));
        EXPECT_TRUE(ev.events.empty());
        EXPECT_NE(dev->operstate, IF_OPER_DOWN);

        // The test reports nothing new after attaching: it is the kept event that brings the state
        // and the single announcement.
        netif_device_attach(dev);
        ASSERT_TRUE(wait_for([&] { return !pending(dev); }, 1100));
        EXPECT_EQ(dev->operstate, IF_OPER_DOWN);
        EXPECT_EQ(ev.events, (event_list{"CHANGE np0 0"}));
        // Handling the event gives back the list's reference.
        EXPECT_EQ(netdev_refcnt_read(dev), refs);
        close_remove(dev);
    });
}

TEST_F(link_watch_env, a_device_that_is_down_gets_its_state_without_activation_or_announcement)
{
    in_net([](net *n) {
        testdev::config cfg;
        // Registered but never opened, so both carrier changes below meet a device that is not
        // running.
        net_device *dev = add_open(n, cfg, "dn0", false);
        ASSERT_NE(dev, nullptr);
        dev_events ev(n);
        netif_carrier_off(dev);
        ASSERT_TRUE(wait_for([&] { return !pending(dev); }, 1100));
        EXPECT_EQ(dev->operstate, IF_OPER_DOWN);
        netif_carrier_on(dev);
        ASSERT_TRUE(wait_for([&] { return !pending(dev); }, 1100));
        EXPECT_EQ(dev->operstate, IF_OPER_UP);
        EXPECT_TRUE(ev.events.empty());
        // Had the return of the carrier activated the device, a real qdisc would have replaced
        // noop_qdisc here.
        EXPECT_EQ(dev->root_qdisc, &noop_qdisc);
        EXPECT_EQ(READ_ONCE(netdev_get_tx_queue(dev, 0)->cur_qdisc), &noop_qdisc);
        remove_dev(dev);
    });
}

TEST_F(link_watch_env, carrier_changes_before_registration_only_set_the_state)
{
    in_net([](net *n) {
        testdev::config cfg;
        cfg.xmit = true;
        net_device *dev = testdev::alloc(cfg, "rg0");
        ASSERT_NE(dev, nullptr);
        // The device is allocated directly to get at it before registration, so its namespace is
        // set by hand.
        dev->net = n;
        netif_carrier_off(dev);
        netif_carrier_on(dev);
        netif_carrier_off(dev);
        netif_carrier_event(dev);
        // Four calls and no count: neither the counters nor the event list are touched before
        // registration. Only the carrier state sticks, and the last change left it off.
        EXPECT_EQ(atomic_read(&dev->carrier_up_count), 0);
        EXPECT_EQ(atomic_read(&dev->carrier_down_count), 0);
        EXPECT_FALSE(pending(dev));
        // Registration computes the state of a device without carrier.
        ASSERT_EQ(testdev::register_locked(dev), 0);
        // The state is there as soon as registration returns, with no event queued to bring it.
        EXPECT_EQ(dev->operstate, IF_OPER_DOWN);
        EXPECT_FALSE(pending(dev));
        remove_dev(dev);

        // A device with carrier keeps the state its driver gave it.
        testdev::config cfg2;
        net_device *dev2 = add_open(n, cfg2, "rg1", false);
        ASSERT_NE(dev2, nullptr);
        // A new device has its carrier on unless told otherwise, so registration has nothing to
        // correct.
        EXPECT_EQ(dev2->operstate, IF_OPER_UNKNOWN);
        remove_dev(dev2);
    });
}

TEST_F(link_watch_env, carrier_on_arms_the_watchdog_of_a_running_device)
{
    in_net([](net *n) {
        testdev::config cfg;
        // The watchdog is armed only for a device whose driver has a transmit timeout operation.
        cfg.tx_timeout_op = true;
        cfg.xmit = true;
        net_device *dev = testdev::alloc(cfg, "wd0");
        ASSERT_NE(dev, nullptr);
        dev->net = n;
        // Carrier is dropped before registration so that the open below already finds it missing.
        netif_carrier_off(dev);
        ASSERT_EQ(testdev::register_locked(dev), 0);
        rtnl_lock();
        ASSERT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        // Without carrier activation stops short: no watchdog.
        EXPECT_FALSE(timer_pending(&dev->watchdog_timer));
        netif_carrier_on(dev);
        // Checked right after the call: netif_carrier_on() arms the timer itself, whereas the
        // queues become active only once the event has been handled.
        EXPECT_TRUE(timer_pending(&dev->watchdog_timer));
        ASSERT_TRUE(wait_for([&] { return !pending(dev); }, 1100));
        EXPECT_TRUE(queues_active(dev));
        close_remove(dev);
    });
}

TEST_F(link_watch_env, unregistration_takes_a_pending_event_without_waiting_for_the_run)
{
    in_net([](net *n) {
        testdev::config keep;
        // A second device is needed to start the second of waiting, so that the event of ur0 is
        // still queued when it is removed.
        net_device *other = add_open(n, keep, "ur1");
        ASSERT_NE(other, nullptr);
        // A full run now holds ordinary events back for a second.
        netif_carrier_off(other);
        ASSERT_TRUE(wait_for([&] { return !pending(other); }, 1100));

        testdev::config cfg;
        net_device *dev = add_open(n, cfg, "ur0");
        ASSERT_NE(dev, nullptr);
        // An ordinary report within that second, so it stays on the list together with its
        // reference to the device.
        netif_carrier_off(dev);
        EXPECT_TRUE(pending(dev));
        // If removal had to wait for the next full run to drop the reference, it would take most
        // of a second; 100 ticks tells the two cases apart.
        unsigned long t0 = jiffies;
        rtnl_lock();
        dev_close(dev);
        rtnl_unlock();
        remove_dev(dev);
        // No wait for the reference the event list held.
        EXPECT_TRUE(time_before(jiffies, t0 + 100)) << jiffies - t0;
        close_remove(other);
    });
}

} // namespace

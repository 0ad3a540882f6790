// The device notifier chains on the real device core: replay of existing devices to a new
// subscriber and its unwind when the subscriber fails, the namespace chain stopping the global
// one, vetoes at registration, the announcements of unregistration and their repetition while
// a reference is held, event names and the error encoding.
#include "net/netdev_env.h"

#include <tests/shared/printk_capture.h>
#include <vorel/errno.h>
#include <vorel/netdevice.h>
#include <vorel/notifier.h>
#include <vorel/rtnetlink.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using cred_test::as_process1;

// A subscriber that records "<event> <device>" for the devices of one namespace and answers
// fail_with (an error) to one event for one device.
struct recorder {
    // The core passes only this block's address to the callback, so the address doubles as the key
    // that leads back to the recorder.
    notifier_block nb = {};
    net *only = nullptr;
    std::vector<std::string> events;
    unsigned long fail_event = 0;
    std::string fail_dev;
    int fail_with = 0;
    bool stop = false;  // the failure carries the stop bit (every error result does)
    int unregisters = 0;
    int release_at = 0; // drop one reference of the device at this many NETDEV_UNREGISTERs
    net_device *held = nullptr;

    // Entering the map here and leaving it in the destructor ties the entry to the recorder's
    // lifetime. Neither touches a notifier chain, so a test has to unsubscribe before its recorder
    // goes out of scope, or the chain keeps a pointer to a dead block.
    recorder(net *n) : only(n) { nb.callback = callback; registry()[&nb] = this; }
    ~recorder() { registry().erase(&nb); }

    static std::map<notifier_block *, recorder *> &registry()
    {
        static std::map<notifier_block *, recorder *> r;
        return r;
    }

    // Finds the recorder through the registry, logs the event, drops the held reference when its
    // turn comes and last decides the answer. An event chosen to fail is therefore logged as well,
    // which is why a vetoed REGISTER still shows in the expected lists.
    static int callback(notifier_block *nb, unsigned long event, void *info)
    {
        recorder *r = registry()[nb];
        net_device *dev = netdev_notifier_info_to_dev(info);
        // A global subscriber hears every namespace, so devices of the others are passed over to
        // keep the expected lists exact.
        if (dev_net(dev) != r->only)
            return notifier_done;
        std::string name = netdev_cmd_to_name(event);
        // The first 7 characters are the NETDEV_ prefix: NETDEV_GOING_DOWN for b is stored as
        // "GOING_DOWN b".
        r->events.push_back(name.substr(7) + " " + dev->name);
        // The counter moves only for the held device, and before the comparison: with release_at 3
        // the third announcement drops the reference. The default 0 is never reached, since the
        // first count is already 1.
        if (event == NETDEV_UNREGISTER && dev == r->held && ++r->unregisters == r->release_at)
            netdev_put(dev);
        // With the default empty fail_dev no named device matches, so a plain recorder accepts
        // everything.
        if (event == r->fail_event && r->fail_dev == dev->name)
            return notifier_from_errno(r->fail_with);
        return notifier_done;
    }
};

using events = std::vector<std::string>;

TEST(netdev_notifier, event_names_and_the_error_encoding)
{
    // The codes 0 and 41 lie just outside the named range, whose last entry is 40, and the largest
    // 32-bit value checks that a huge code does not index past the names.
    struct {
        unsigned long code;
        const char *name;
    } names[] = {{0, "UNKNOWN_NETDEV_EVENT"},     {1, "NETDEV_UP"},
                 {5, "NETDEV_REGISTER"},          {17, "NETDEV_POST_INIT"},
                 {40, "NETDEV_XDP_FEAT_CHANGE"},  {41, "UNKNOWN_NETDEV_EVENT"},
                 {0xffffffffu, "UNKNOWN_NETDEV_EVENT"}};
    for (auto &r : names)
        EXPECT_STREQ(netdev_cmd_to_name(r.code), r.name) << r.code;
    // Decoding drops the stop bit 0x8000 and takes what exceeds 1 as the error: 0x8000 | 17 leaves
    // 17, and 1 - 17 is -16, -EBUSY. 0 and 1 mean no error with or without the stop bit, and an
    // error decodes without it too.
    struct {
        int result, err;
    } codes[] = {{0, 0}, {1, 0}, {0x8000, 0}, {0x8001, 0}, {0x8000 | (1 + EBUSY), -EBUSY}, {1 + ENOMEM, -ENOMEM}};
    for (auto &r : codes)
        EXPECT_EQ(notifier_to_errno(r.result), r.err) << r.result;
    EXPECT_EQ(notifier_from_errno(-EBUSY), 0x8000 | (1 + EBUSY));
}

TEST_F(netdev_env, a_new_subscriber_hears_of_existing_devices_in_list_order_and_of_their_removal)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config down, up;
        up.flags = IFF_UP;
        net_device *a = add_dev(n, down, "a"), *b = add_dev(n, up, "b");
        ASSERT_TRUE(a && b);
        // Both ways of subscribing must give the same replay, so one set of expectations serves
        // the global chain and the namespace's.
        for (bool global : {true, false}) {
            recorder r(n);
            EXPECT_EQ(global ? register_netdevice_notifier(&r.nb) : register_netdevice_notifier_net(n, &r.nb), 0);
            // Only b was created with IFF_UP, so only b gets an UP after its REGISTER; lo exists
            // because the namespace brings it along.
            EXPECT_EQ(r.events, (events{"REGISTER lo", "REGISTER a", "REGISTER b", "UP b"}));
            r.events.clear();
            EXPECT_EQ(global ? unregister_netdevice_notifier(&r.nb) : unregister_netdevice_notifier_net(n, &r.nb), 0);
            // The devices themselves stay registered. Leaving the chain just plays their removal
            // to the departing subscriber, going down first for the one that is up, so that it can
            // drop what it keeps per device.
            EXPECT_EQ(r.events, (events{"UNREGISTER lo", "UNREGISTER a", "GOING_DOWN b", "DOWN b", "UNREGISTER b"}));
            // Not subscribed any more.
            EXPECT_EQ(global ? unregister_netdevice_notifier(&r.nb) : unregister_netdevice_notifier_net(n, &r.nb),
                      -ENOENT);
        }
        remove_dev(b);
        remove_dev(a);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, a_subscriber_failing_the_replay_is_unwound_and_left_off_the_chain)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config up, down;
        up.flags = IFF_UP;
        // The order matters: a is up and precedes the failing b, so the unwind has an UP to take
        // back, while c follows b and must never be heard of.
        net_device *a = add_dev(n, up, "a"), *b = add_dev(n, down, "b"), *c = add_dev(n, down, "c");
        ASSERT_TRUE(a && b && c);
        // The unwind walks backwards from the failure: a goes down and is unregistered, then lo.
        // The failing b gets no UNREGISTER, as it never accepted its REGISTER. Ignoring failures
        // changes the result and the later subscription, not the events heard.
        struct row {
            int how; // 0 global, 1 the namespace's, 2 the namespace's ignoring failures
            int expected;
            events heard;
        } rows[] = {
            {0, -ENOMEM, {"REGISTER lo", "REGISTER a", "UP a", "REGISTER b", "GOING_DOWN a", "DOWN a", "UNREGISTER a", "UNREGISTER lo"}},
            {1, -ENOMEM, {"REGISTER lo", "REGISTER a", "UP a", "REGISTER b", "GOING_DOWN a", "DOWN a", "UNREGISTER a", "UNREGISTER lo"}},
            {2, 0, {"REGISTER lo", "REGISTER a", "UP a", "REGISTER b", "GOING_DOWN a", "DOWN a", "UNREGISTER a", "UNREGISTER lo"}},
        };
        for (const row &rw : rows) {
            recorder r(n);
            r.fail_event = NETDEV_REGISTER;
            r.fail_dev = "b";
            r.fail_with = -ENOMEM;
            int err;
            if (rw.how == 0) {
                err = register_netdevice_notifier(&r.nb);
            } else {
                // The variant with leading underscores runs under the caller's RTNL, whereas the
                // global registration above is called without it.
                rtnl_lock();
                err = __register_netdevice_notifier_net(n, &r.nb, rw.how == 2);
                rtnl_unlock();
            }
            EXPECT_EQ(err, rw.expected) << rw.how;
            EXPECT_EQ(r.events, rw.heard) << rw.how;
            // Only the subscriber that ignores failures stays on its chain.
            r.events.clear();
            rtnl_lock();
            // A change event carries its changed flags, as the core sends it (the ARP layer,
            // subscribed once the program brought IPv4 up, reads them).
            netdev_notifier_change_info change = {.info = {.dev = c, .extack = nullptr}, .flags_changed = 0};
            call_netdevice_notifiers_info(NETDEV_CHANGE, &change.info);
            // The subscriber that stayed has to leave before r is destroyed at the end of this
            // round. The other two were never kept, so there is nothing to take off.
            if (rw.how == 2)
                EXPECT_EQ(__unregister_netdevice_notifier_net(n, &r.nb), 0);
            rtnl_unlock();
            EXPECT_EQ(r.events.empty(), rw.how != 2) << rw.how;
        }
        remove_dev(c);
        remove_dev(b);
        remove_dev(a);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, a_namespace_veto_stops_the_global_chain_and_undoes_the_registration)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        // Both recorders watch the same namespace, so any difference between their logs comes from
        // the chain they sit on.
        recorder local(n), global(n);
        local.fail_event = NETDEV_REGISTER;
        local.fail_dev = "v";
        local.fail_with = -EBUSY;
        // No device v exists yet, so this replay meets only lo and the subscription succeeds
        // although a failure is armed.
        ASSERT_EQ(register_netdevice_notifier_net(n, &local.nb), 0);
        ASSERT_EQ(register_netdevice_notifier(&global.nb), 0);

        testdev::config cfg;
        cfg.free_on_todo = true; // the veto takes this back: the caller frees
        net_device *dev = testdev::alloc(cfg, "v");
        ASSERT_NE(dev, nullptr);
        // Allocation places a device in init_net, so the namespace has to be set before
        // registration.
        dev->net = n;
        EXPECT_EQ(testdev::register_locked(dev), -EBUSY);
        EXPECT_EQ(local.events, (events{"REGISTER lo", "POST_INIT v", "REGISTER v", "UNREGISTER v", "PRE_UNINIT v"}));
        // The veto on the namespace chain keeps REGISTER v from the global subscriber, yet the
        // undo is announced to both. A subscriber must therefore cope with an UNREGISTER for a
        // device it was never told about.
        EXPECT_EQ(global.events, (events{"REGISTER lo", "POST_INIT v", "UNREGISTER v", "PRE_UNINIT v"}));
        EXPECT_EQ(cfg.log, (std::vector<std::string>{"init v", "uninit v", "destructor v"}));
        EXPECT_EQ(dev->reg_state, NETREG_UNREGISTERED);
        EXPECT_FALSE(dev->needs_free_netdev);
        rtnl_lock();
        EXPECT_EQ(__dev_get_by_name(n, "v"), nullptr);
        rtnl_unlock();
        free_netdev(dev);

        // A veto after the driver's init refuses the device before it is linked.
        local.events.clear();
        local.fail_event = NETDEV_POST_INIT;
        local.fail_with = -EINVAL;
        testdev::config cfg2;
        int err = 0;
        EXPECT_EQ(add_dev(n, cfg2, "v", &err), nullptr);
        EXPECT_EQ(err, -EINVAL);
        // The device was not yet announced as registered, so no UNREGISTER follows, though the
        // driver's init is still undone below.
        EXPECT_EQ(local.events, (events{"POST_INIT v"}));
        EXPECT_EQ(cfg2.log, (std::vector<std::string>{"init v", "uninit v", "destructor v"}));

        EXPECT_EQ(unregister_netdevice_notifier(&global.nb), 0);
        EXPECT_EQ(unregister_netdevice_notifier_net(n, &local.nb), 0);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, a_subscription_following_a_device_hears_its_namespace)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *a = add_dev(n, cfg, "a");
        ASSERT_NE(a, nullptr);
        recorder r(n);
        netdev_ns_subscription nn;
        EXPECT_EQ(register_netdevice_notifier_dev_net(a, &r.nb, &nn), 0);
        // The subscription record is linked on the device itself, which lets the core find the
        // subscriptions that follow a device.
        EXPECT_EQ(a->net_notifier_list.next, &nn.list);
        EXPECT_EQ(nn.nb, &r.nb);
        EXPECT_EQ(unregister_netdevice_notifier_dev_net(a, &r.nb, &nn), 0);
        EXPECT_TRUE(list_empty(&a->net_notifier_list));
        // Naming a device only selects the namespace: the replay and its reversal cover lo as well
        // as a.
        EXPECT_EQ(r.events, (events{"REGISTER lo", "REGISTER a", "UNREGISTER lo", "UNREGISTER a"}));
        remove_dev(a);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, a_held_device_is_announced_again_until_released_and_reported_after_the_timeout)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *h = add_dev(n, cfg, "h");
        ASSERT_NE(h, nullptr);
        recorder r(n);
        ASSERT_EQ(register_netdevice_notifier_net(n, &r.nb), 0);
        r.events.clear();
        dev_hold(h);
        r.held = h;
        r.release_at = 3; // the unregistration and two repetitions a second apart
        // The timeout is a global of the core, so the old value is put back before the checks. One
        // second lets the report appear while the device is still waited for.
        int saved = netdev_unregister_timeout_secs;
        netdev_unregister_timeout_secs = 1;
        test_log::clear();
        // Returns only once the extra reference is gone, because the RTNL release waits for it.
        // The recorder drops it from inside an announcement, so nothing else has to run meanwhile.
        testdev::unregister_locked(h);
        netdev_unregister_timeout_secs = saved;
        // The first UNREGISTER belongs to the unregistration itself; the two after PRE_UNINIT are
        // the repetitions, and the second of them is the third count, which releases the device.
        EXPECT_EQ(r.events, (events{"UNREGISTER h", "PRE_UNINIT h", "UNREGISTER h", "UNREGISTER h"}));
        EXPECT_NE(test_log::text().find(KERN_EMERG "unregister_netdevice: waiting for h to become free. Usage count = 2\n"),
                  std::string::npos)
            << test_log::text();
        EXPECT_EQ(h->reg_state, NETREG_UNREGISTERED);
        // The report counted 2, the allocation's reference and the held one. With the held one
        // dropped, free_netdev below gives up the last.
        EXPECT_EQ(netdev_refcnt_read(h), 1);
        free_netdev(h);
        rtnl_lock();
        EXPECT_EQ(__unregister_netdevice_notifier_net(n, &r.nb), 0);
        rtnl_unlock();
        put_net(n);
        settle_netns();
    });
}

} // namespace

// Network devices on the real lower layers: allocation limits and defaults, registration with
// name checks, template expansion, index reservation and the driver's init and VLAN operations,
// lookups by name, alternative name and index, the alias text, and unregistration with the todo
// list run by the RTNL release.  Each test works in a namespace of its own.
// The netlink helpers come first: their socket buffer helpers must not see the kernel's string
// functions beside the C library's.
#include "net/nl_env.h"
#include "net/netdev_env.h"

#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/inetdevice.h>
#include <vorel/ip6_fib.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/rtnetlink.h>
#include <vorel/sock.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using cred_test::as_process1;

// Accepts null, so a failed registration shows up as a readable mismatch instead of a crash in the
// test.
std::string name_of(net_device *dev) { return dev ? dev->name : "(none)"; }

// A name holds at most 15 bytes, since IFNAMSIZ is 16 with the terminator: the 15 letters up to o
// pass and the 16 up to p fail. Byte 0xa0 counts as white space like the others. Its literal is
// split because a following b would be read as part of the hex escape.
TEST_F(netdev_env, names_follow_the_validity_rules)
{
    struct row {
        const char *name;
        bool valid;
    } rows[] = {
        {"lo", true},          {"eth0", true},         {"a.b", true},      {"abcdefghijklmno", true},
        {"", false},           {".", false},           {"..", false},      {"a/b", false},
        {"a:b", false},        {"a b", false},         {"a\tb", false},    {"a\nb", false},
        {"a\rb", false},       {"a\vb", false},        {"a\fb", false},    {"a\xa0" "b", false},
        {"abcdefghijklmnop", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(dev_valid_name(r.name), r.valid) << '"' << r.name << '"';
}

TEST_F(netdev_env, registration_refuses_bad_names_and_templates)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        // The first six break the rules for plain names. The rest are malformed templates: a
        // template may hold one %d and no other conversion, so two %d, %s, a lone % and %x are all
        // refused with the same error.
        const char *bad[] = {"", ".", "..", "a/b", "a b", "a:b", "e%d%d", "e%s", "e%", "%x"};
        for (const char *name : bad) {
            testdev::config cfg;
            int err = 0;
            EXPECT_EQ(add_dev(n, cfg, name, &err), nullptr) << name;
            EXPECT_EQ(err, -EINVAL) << '"' << name << '"';
        }
        put_net(n);
        settle_netns();
    });
}

// Each new device depends on the numbers taken by those before it, so the steps cannot be
// reordered without changing the expected names.
TEST_F(netdev_env, a_template_takes_the_lowest_free_number_counting_alternative_names)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *e0 = add_dev(n, cfg, "eth0"), *e2 = add_dev(n, cfg, "eth2"), *e01 = add_dev(n, cfg, "eth01");
        ASSERT_TRUE(e0 && e2 && e01);
        // eth01 is a plain name: printing 1 gives eth1, so it does not take number 1.
        net_device *t1 = add_dev(n, cfg, "eth%d");
        EXPECT_EQ(name_of(t1), "eth1");
        // An alternative name takes its number too.
        net_device *other = add_dev(n, cfg, "other");
        ASSERT_NE(other, nullptr);
        rtnl_lock();
        EXPECT_EQ(netdev_name_node_alt_create(other, "eth3"), 0);
        rtnl_unlock();
        // By now 0, 1 and 2 are taken by device names and 3 by the alternative name, so 4 is the
        // lowest free number.
        net_device *t4 = add_dev(n, cfg, "eth%d");
        EXPECT_EQ(name_of(t4), "eth4");
        // dev_alloc_name writes the name and returns the number.
        net_device *spare = testdev::alloc(cfg, "spare");
        ASSERT_NE(spare, nullptr);
        // The search for a free number looks at the names in the device's own namespace, so this
        // must be set first; in init_net none of the names above exist.
        spare->net = n;
        rtnl_lock();
        // The numbers 0 to 4 are in use. The device is still unregistered, and the call writes the
        // result straight into its name.
        EXPECT_EQ(dev_alloc_name(spare, "eth%d"), 5);
        EXPECT_STREQ(spare->name, "eth5");
        // A name without %d that is already taken gives -ENFILE here, unlike registration under a
        // taken name, which gives -EEXIST.
        EXPECT_EQ(dev_alloc_name(spare, "eth0"), -ENFILE);
        rtnl_unlock();
        // Never registered, so it is freed directly; the others go through unregistration first.
        free_netdev(spare);
        // The template devices are only checked with EXPECT, so the test goes on when one is
        // missing and the null has to be skipped here.
        for (net_device *d : {t4, other, t1, e01, e2, e0})
            if (d)
                remove_dev(d);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, every_template_number_taken_gives_enfile)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *holder = add_dev(n, cfg, "holder");
        ASSERT_NE(holder, nullptr);
        rtnl_lock();
        char name[IFNAMSIZ];
        // Template numbers run from 0 to 32767. One device carries the 32767 names e1 to e32767,
        // which leaves exactly one number for the template.
        for (int i = 1; i < 32768; i++) {
            ::snprintf(name, sizeof(name), "e%d", i);
            ASSERT_EQ(netdev_name_node_alt_create(holder, name), 0) << name;
        }
        rtnl_unlock();
        // Only 0 is free.
        net_device *e0 = add_dev(n, cfg, "e%d");
        EXPECT_EQ(name_of(e0), "e0");
        int err = 0;
        // e0 is now taken by the device just added, so the search finds no free number at all.
        EXPECT_EQ(add_dev(n, cfg, "e%d", &err), nullptr);
        EXPECT_EQ(err, -ENFILE);
        // Numbers beyond the range do not count: a name printed from 32768 leaves nothing free.
        if (e0)
            remove_dev(e0);
        remove_dev(holder);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, a_taken_name_gives_eexist_and_lookups_find_names_and_indexes)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *a = add_dev(n, cfg, "eth0");
        ASSERT_NE(a, nullptr);
        int err = 0;
        EXPECT_EQ(add_dev(n, cfg, "eth0", &err), nullptr);
        EXPECT_EQ(err, -EEXIST);
        net_device *b = add_dev(n, cfg, "b");
        ASSERT_NE(b, nullptr);
        rtnl_lock();
        // Alternative names share one space with device names, so b cannot take the name that a is
        // registered under.
        EXPECT_EQ(netdev_name_node_alt_create(b, "eth0"), -EEXIST);
        EXPECT_EQ(netdev_name_node_alt_create(b, "bee"), 0);
        EXPECT_EQ(__dev_get_by_name(n, "bee"), b);
        EXPECT_EQ(__dev_get_by_name(n, "eth0"), a);
        // Names are looked up per namespace: eth0 of n is invisible from init_net.
        EXPECT_EQ(__dev_get_by_name(&init_net, "eth0"), nullptr);
        EXPECT_EQ(__dev_get_by_index(n, a->ifindex), a);
        EXPECT_EQ(__dev_get_by_index(n, b->ifindex), b);
        EXPECT_NE(a->ifindex, 0);
        EXPECT_NE(a->ifindex, b->ifindex);
        // Only an alternative name of this very device can be removed. An unknown name gives
        // -ENOENT, while the device's own main name and a name belonging to another device both
        // give -EINVAL.
        EXPECT_EQ(netdev_name_node_alt_destroy(b, "nope"), -ENOENT);
        EXPECT_EQ(netdev_name_node_alt_destroy(b, "b"), -EINVAL);
        EXPECT_EQ(netdev_name_node_alt_destroy(b, "eth0"), -EINVAL);
        EXPECT_EQ(netdev_name_node_alt_destroy(b, "bee"), 0);
        EXPECT_EQ(__dev_get_by_name(n, "bee"), nullptr);
        rtnl_unlock();
        // The referencing lookups take a reference.
        int before = netdev_refcnt_read(a);
        net_device *got = dev_get_by_name(n, "eth0");
        EXPECT_EQ(got, a);
        EXPECT_EQ(netdev_refcnt_read(a), before + 1);
        // Each reference taken by a lookup has to be given back, or the removal further down would
        // wait for the device to become free.
        netdev_put(got);
        got = dev_get_by_index(n, b->ifindex);
        EXPECT_EQ(got, b);
        netdev_put(got);
        // Copied now because a must not be read after its removal, while the index is still needed
        // to show that the lookup fails.
        int index = a->ifindex;
        remove_dev(a);
        EXPECT_EQ(dev_get_by_name(n, "eth0"), nullptr);
        EXPECT_EQ(dev_get_by_index(n, index), nullptr);
        remove_dev(b);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, index_reservation_is_exclusive_and_never_zero)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        EXPECT_EQ(dev_index_reserve(n, 5), 5);
        EXPECT_EQ(dev_index_reserve(n, 5), -EBUSY);
        // As an unsigned value this exceeds the largest int, and an index has to be a positive
        // int.
        EXPECT_EQ(dev_index_reserve(n, u32(-1)), -EINVAL);
        // Asking for 0 means any free index. The second answer is above the first because the
        // choice moves forward instead of starting again from the bottom.
        int first = dev_index_reserve(n, 0);
        int second = dev_index_reserve(n, 0);
        EXPECT_GT(first, 0);
        EXPECT_GT(second, first);
        // A device asking for a taken index fails; asking for a free one gets it.
        testdev::config cfg;
        net_device *dev = testdev::alloc(cfg, "five");
        ASSERT_NE(dev, nullptr);
        dev->net = n;
        // A nonzero index set before registration is a request for exactly that one; 5 is still
        // reserved above.
        dev->ifindex = 5;
        EXPECT_EQ(testdev::register_locked(dev), -EBUSY);
        // The index is taken after the driver's init, so the refusal has to run uninit and the
        // destructor as well.
        EXPECT_EQ(cfg.log, (std::vector<std::string>{"init five", "uninit five", "destructor five"}));
        dev_index_release(n, 5);
        // The refused device was left in a state that can be registered again, and this time 5 is
        // free.
        EXPECT_EQ(testdev::register_locked(dev), 0);
        EXPECT_EQ(dev->ifindex, 5);
        // Index 5 now belongs to the device, so only the two reservations made by hand are
        // released afterwards.
        remove_dev(dev);
        dev_index_release(n, first);
        dev_index_release(n, second);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, the_alias_takes_up_to_255_bytes_and_length_0_clears_it)
{
    testdev::config cfg;
    net_device *dev = testdev::alloc(cfg, "eth%d");
    ASSERT_NE(dev, nullptr);
    // The name still holds a % and means nothing to a reader, so messages get a placeholder until
    // registration fills in the number.
    EXPECT_STREQ(netdev_name(dev), "(unnamed net_device)");
    std::string text(256, 'x');
    char buf[300];
    // The limit of 256 bytes includes the terminator, so 256 characters are one too many. The
    // refusal leaves the alias as it was, here empty.
    EXPECT_EQ(netif_set_alias(dev, text.data(), 256), -EINVAL);
    EXPECT_EQ(dev_get_alias(dev, buf, sizeof(buf)), 0);
    EXPECT_EQ(netif_set_alias(dev, text.data(), 255), 255);
    EXPECT_EQ(dev_get_alias(dev, buf, sizeof(buf)), 255);
    // Building the string from the bare buffer also proves that a terminator follows the 255
    // bytes, since the buffer was never cleared.
    EXPECT_EQ(std::string(buf), text.substr(0, 255));
    // Replacing the long text with a short one must leave no tail of x behind.
    EXPECT_EQ(netif_set_alias(dev, "up", 2), 2);
    EXPECT_EQ(dev_get_alias(dev, buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "up");
    EXPECT_EQ(netif_set_alias(dev, nullptr, 0), 0);
    EXPECT_EQ(dev_get_alias(dev, buf, sizeof(buf)), 0);
    // Waits for RCU callbacks still pending from the replaced texts before the device goes.
    rcu_barrier();
    free_netdev(dev);
}

TEST_F(netdev_env, allocation_checks_queue_counts_and_sets_the_defaults)
{
    // The message selects one of three outcomes: null expects a device, a text expects a refusal
    // that logs it, and an empty text expects a refusal without checking the log. 65535 queues is
    // the largest count accepted and 65536 the first refused.
    struct row {
        unsigned int txqs, rxqs;
        const char *message; // logged on refusal, or null when allocation succeeds
    } rows[] = {
        {0, 1, "alloc_netdev: Unable to allocate device with zero queues\n"},
        {1, 0, "alloc_netdev: Unable to allocate device with zero RX queues\n"},
        {65536, 1, ""},
        {1, 1, nullptr},
        {4, 2, nullptr},
        {65535, 1, nullptr},
    };
    for (const row &r : rows) {
        testdev::config cfg;
        cfg.txqs = r.txqs;
        cfg.rxqs = r.rxqs;
        test_log::clear();
        net_device *dev = testdev::alloc(cfg, "q%d");
        if (r.message) {
            EXPECT_EQ(dev, nullptr) << r.txqs << " " << r.rxqs;
            if (*r.message)
                EXPECT_NE(test_log::plain().find(r.message), std::string::npos) << test_log::plain();
            continue;
        }
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->num_tx_queues, r.txqs);
        EXPECT_EQ(dev->real_num_tx_queues, r.txqs);
        EXPECT_EQ(dev->num_rx_queues, r.rxqs);
        EXPECT_EQ(dev->real_num_rx_queues, r.rxqs);
        // The last queue is the one checked, at index 65534 in the largest row, because a setup
        // loop ending early would miss it first.
        EXPECT_EQ(dev->tx_queues[r.txqs - 1].dev, dev);
        // Means that no CPU holds the transmit lock; 0 would name a real CPU.
        EXPECT_EQ(dev->tx_queues[r.txqs - 1].xmit_lock_owner, -1);
        EXPECT_EQ(dev->rx_queues[r.rxqs - 1].dev, dev);
        // The single reference is the allocation's own, the one free_netdev gives up.
        EXPECT_EQ(netdev_refcnt_read(dev), 1);
        EXPECT_EQ(dev->reg_state, NETREG_UNINITIALIZED);
        EXPECT_EQ(dev->net, &init_net);
        EXPECT_EQ(dev->gso_max_size, 65536u);
        EXPECT_EQ(dev->tso_max_size, 65536u);
        EXPECT_EQ(dev->gso_max_segs, 65535u);
        EXPECT_EQ(dev->upper_level, 1u);
        // The private area starts a multiple of 32 bytes after the device, so both addresses leave
        // the same remainder whatever the allocator returned.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(netdev_priv(dev)) % 32, reinterpret_cast<uintptr_t>(dev) % 32);
        // Allocation stores the template as given; the number is filled in at registration.
        EXPECT_STREQ(dev->name, "q%d");
        free_netdev(dev);
    }
}

// A driver that leaves the length at 0 is taken to want no queue: the flag records that and the
// length becomes 1000, so a queue attached later can still hold packets. A length of 5 is kept and
// sets no flag.
TEST_F(netdev_env, a_zero_transmit_queue_length_becomes_1000_with_the_no_queue_flag)
{
    struct row {
        unsigned int asked, got;
        bool no_queue;
    } rows[] = {{0, 1000, true}, {5, 5, false}};
    for (const row &r : rows) {
        testdev::config cfg;
        cfg.tx_queue_len = r.asked;
        net_device *dev = testdev::alloc(cfg, "t0");
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->tx_queue_len, r.got);
        EXPECT_EQ((dev->private_flags & IFF_NO_QUEUE) != 0, r.no_queue);
        // Both flags are on in either row, so they do not depend on the queue length.
        EXPECT_EQ(dev->private_flags & (IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM),
                  IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
        free_netdev(dev);
    }
}

TEST_F(netdev_env, driver_init_and_vlan_operations_decide_registration)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        // A positive result from init is no valid error and becomes -EIO, while a negative one is
        // passed on. After a failed init neither uninit nor the destructor runs. The VLAN check
        // comes later, so its refusal runs both. Claiming the filter in either feature set without
        // the VLAN operations is refused; with them the same feature is accepted.
        struct row {
            int init_result;
            netdev_features_t features, hw_features;
            bool vlan_ops;
            int expected;
            std::vector<std::string> log;
        } rows[] = {
            {1, 0, 0, false, -EIO, {"init d"}},
            {-ENOMEM, 0, 0, false, -ENOMEM, {"init d"}},
            {0, NETIF_F_HW_VLAN_CTAG_FILTER, 0, false, -EINVAL, {"init d", "uninit d", "destructor d"}},
            {0, 0, NETIF_F_HW_VLAN_CTAG_FILTER, false, -EINVAL, {"init d", "uninit d", "destructor d"}},
            {0, NETIF_F_HW_VLAN_CTAG_FILTER, 0, true, 0, {"init d"}},
        };
        for (const row &r : rows) {
            testdev::config cfg;
            cfg.init_result = r.init_result;
            cfg.features = r.features;
            cfg.hw_features = r.hw_features;
            cfg.vlan_ops = r.vlan_ops;
            warn_capture w;
            // No row expects 1, so a result that was never written would be noticed, even in the
            // row that expects 0.
            int err = 1;
            net_device *dev = add_dev(n, cfg, "d", &err);
            EXPECT_EQ(err, r.expected);
            EXPECT_EQ(cfg.log, r.log);
            if (r.expected == -EINVAL)
                EXPECT_NE(test_log::plain().find("netdevice: d (uninitialized): Buggy VLAN acceleration in driver!"),
                          std::string::npos)
                    << test_log::plain();
            // A refused device leaves no name behind.
            rtnl_lock();
            // For a refused row dev is null, so one comparison covers both outcomes: the lookup
            // finds the device or nothing.
            EXPECT_EQ(__dev_get_by_name(n, "d"), dev);
            rtnl_unlock();
            if (dev)
                remove_dev(dev);
        }
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, unregistration_finishes_on_the_rtnl_release_and_frees_a_device_marked_meanwhile)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *a = add_dev(n, cfg, "a"), *b = add_dev(n, cfg, "b");
        ASSERT_TRUE(a && b);
        // The allocation's, the registration's and one of each of its two queue objects; a
        // protocol started earlier in the program also attached its state to the device: its
        // per-device record and its neighbour parameters hold one each.
        int protocol_refs = (__in_dev_get_rtnl(a) ? 2 : 0) + (__in6_dev_get(a) ? 2 : 0);
        // Without protocol state that is 1 for the allocation, 1 for the registration and 2 for
        // the queue objects, 4 together. With both IPv4 and IPv6 attached it would be 8.
        EXPECT_EQ(netdev_refcnt_read(a), 4 + protocol_refs);
        EXPECT_EQ(a->reg_state, NETREG_REGISTERED);
        cfg.log.clear();
        rtnl_lock();
        LIST_HEAD(batch);
        // Queueing only links the device on the batch. Nothing is torn down until the batch is
        // processed, which lets both devices go through each stage together.
        unregister_netdevice_queue(a, &batch);
        unregister_netdevice_queue(b, &batch);
        EXPECT_TRUE(unregister_netdevice_queued(a));
        unregister_netdevice_many(&batch);
        // The batch runs the driver's uninit and unlinks the device, but the final state is set on
        // the RTNL release, which comes further down.
        EXPECT_EQ(a->reg_state, NETREG_UNREGISTERING);
        // Protocol state is freed after a grace period, and its references with it.
        if (protocol_refs)
            rcu_barrier();
        EXPECT_EQ(netdev_refcnt_read(a), 1);
        EXPECT_EQ(__dev_get_by_name(n, "a"), nullptr);
        EXPECT_EQ(atomic_read(&dev_unreg_count), 2);
        // Freed while unregistering: only marked, the todo list frees it.
        free_netdev(a);
        EXPECT_TRUE(a->needs_free_netdev);
        EXPECT_EQ(cfg.log, (std::vector<std::string>{"uninit a", "uninit b"}));
        rtnl_unlock();
        EXPECT_EQ(cfg.log, (std::vector<std::string>{"uninit a", "uninit b", "destructor a", "destructor b"}));
        EXPECT_EQ(atomic_read(&dev_unreg_count), 0);
        EXPECT_EQ(b->reg_state, NETREG_UNREGISTERED);
        free_netdev(b);
        put_net(n);
        settle_netns();
    });
}

// A batch takes each device in turn: one never registered warns and leaves the batch untouched
// (not marked as dismantled: the mark goes only on a device whose state the next check then
// requires to be registered, and anything else stops the kernel), the registered ones go.
TEST_F(netdev_env, a_batch_drops_a_device_never_registered_with_a_warning_and_unregisters_the_rest)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *a = add_dev(n, cfg, "a");
        ASSERT_NE(a, nullptr);
        net_device *never = testdev::alloc(cfg, "never");
        ASSERT_NE(never, nullptr);
        never->net = n;
        EXPECT_EQ(never->reg_state, NETREG_UNINITIALIZED);
        cfg.log.clear();
        {
            warn_capture w;
            rtnl_lock();
            LIST_HEAD(batch);
            // Linked by hand because this device was never registered. It stands before a, so the
            // batch has to get past it to reach the registered one.
            list_add_tail(&never->unreg_list, &batch);
            unregister_netdevice_queue(a, &batch);
            unregister_netdevice_many(&batch);
            // Exactly one warning: the registered device must not add another.
            EXPECT_EQ(w.traps, 1);
            EXPECT_FALSE(never->dismantle);
            // An empty entry means it was taken off the batch and initialised again, so nothing
            // points to it when it is freed later.
            EXPECT_TRUE(list_empty(&never->unreg_list));
            EXPECT_EQ(never->reg_state, NETREG_UNINITIALIZED);
            EXPECT_TRUE(a->dismantle);
            EXPECT_EQ(a->reg_state, NETREG_UNREGISTERING);
            rtnl_unlock();
        }
        EXPECT_EQ(a->reg_state, NETREG_UNREGISTERED);
        // The driver callbacks ran for a alone. The device dropped from the batch never had its
        // init called, so there is nothing to undo for it.
        EXPECT_EQ(cfg.log, (std::vector<std::string>{"uninit a", "destructor a"}));
        free_netdev(a);
        free_netdev(never);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, device_messages_carry_the_name_and_registration_state)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *fresh = testdev::alloc(cfg, "eth%d");
        ASSERT_NE(fresh, nullptr);
        net_device *reg = add_dev(n, cfg, "eth7");
        ASSERT_NE(reg, nullptr);
        test_log::clear();
        // The text shows both substitutes: the placeholder for a name that is still a template,
        // and the state in brackets, which a registered device such as eth7 does not get.
        netdev_err(fresh, "one %d\n", 1);
        netdev_info(reg, "two\n");
        // A null device is accepted and printed as such, so a message can be logged before a
        // device exists.
        netdev_warn(nullptr, "three\n");
        EXPECT_EQ(test_log::text(), std::string(KERN_ERR "(unnamed net_device) (uninitialized): one 1\n" KERN_INFO
                                                         "eth7: two\n" KERN_WARNING "(NULL net_device): three\n"));
        free_netdev(fresh);
        remove_dev(reg);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, a_link_kind_registers_once_and_takes_its_devices_when_it_goes)
{
    as_process1([] {
        auto setup = [](net_device *) {};
        {
            warn_capture w;
            link_kind_ops wide = {};
            wide.kind = "wide";
            wide.setup = setup;
            // The largest values accepted are 50 here and 44 for slave_maxtype, as the successful
            // registration below shows. Each refusal exceeds one of them by one.
            wide.maxtype = 51;
            EXPECT_EQ(rtnl_link_register(&wide), -EINVAL);
            // Brought back within its limit, so the second refusal can come only from
            // slave_maxtype.
            wide.maxtype = 50;
            wide.slave_maxtype = 45;
            EXPECT_EQ(rtnl_link_register(&wide), -EINVAL);
        }
        link_kind_ops kind = {}, twin = {};
        kind.kind = twin.kind = "tkind";
        kind.setup = twin.setup = setup;
        kind.maxtype = 50;
        kind.slave_maxtype = 44;
        ASSERT_EQ(rtnl_link_register(&kind), 0);
        // A kind without its own dellink gets the plain queueing unregistration, which is how its
        // devices are taken down below.
        EXPECT_EQ(kind.dellink, unregister_netdevice_queue);
        // Kinds are told apart by their name, not by address, so a different structure with the
        // same name is refused.
        EXPECT_EQ(rtnl_link_register(&twin), -EEXIST);
        int idx = -1;
        EXPECT_EQ(rtnl_link_ops_get("tkind", &idx), &kind);
        // A successful lookup returns inside an SRCU read section of the kind, with idx as its
        // token. It has to be left before the kind is unregistered, which waits for such readers.
        // The failed lookup below leaves nothing to release.
        srcu_read_unlock(&kind.srcu, idx);
        EXPECT_EQ(rtnl_link_ops_get("tkin", &idx), nullptr);

        net *n1 = new_net(), *n2 = new_net();
        ASSERT_FALSE(IS_ERR(n1) || IS_ERR(n2));
        testdev::config made, plain;
        made.free_on_todo = true;
        auto add_kind = [&](net *n, const char *name) {
            net_device *dev = testdev::alloc(made, name);
            dev->net = n;
            dev->rtnl_link_ops = &kind;
            EXPECT_EQ(testdev::register_locked(dev), 0);
        };
        add_kind(n1, "a");
        add_kind(n2, "c");
        // A device of no kind, in the same namespace as a, shows that only the kind's own devices
        // are taken.
        net_device *b = add_dev(n1, plain, "b");
        ASSERT_NE(b, nullptr);
        made.log.clear();
        rtnl_link_unregister(&kind);
        // Both uninits come before both destructors, so devices of two namespaces were taken down
        // in one batch and finished together on the RTNL release.
        EXPECT_EQ(made.log, (std::vector<std::string>{"uninit a", "uninit c", "destructor a", "destructor c"}));
        rtnl_lock();
        EXPECT_EQ(__dev_get_by_name(n1, "a"), nullptr);
        EXPECT_EQ(__dev_get_by_name(n2, "c"), nullptr);
        EXPECT_EQ(__dev_get_by_name(n1, "b"), b);
        rtnl_unlock();
        EXPECT_EQ(rtnl_link_ops_get("tkind", &idx), nullptr);
        remove_dev(b);
        put_net(n1);
        put_net(n2);
        settle_netns();
    });
}

TEST_F(netdev_env, a_sock_binds_to_a_device_by_name_or_index)
{
    as_process1([] {
        // The sock created below is of the netlink family, which must be registered by then.
        nl_test::ensure_netlink_family();
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *a = add_dev(n, cfg, "bind0"), *b = add_dev(n, cfg, "bind1");
        ASSERT_TRUE(a && b);
        socket *so = nullptr;
        ASSERT_EQ(sock_create_kern(n, AF_NETLINK, SOCK_RAW, 0, &so), 0);
        sock *sk = so->sk;
        // The buffer is longer than any name used and zeroed, and the length is passed separately,
        // so a call can claim fewer or more bytes than the name has, or a negative count.
        auto set_name = [&](const char *name, int len) {
            char buf[32] = {};
            std::memcpy(buf, name, std::strlen(name));
            return sk_setsockopt(sk, SOL_SOCKET, SO_BINDTODEVICE, KERNEL_SOCKPTR(buf), unsigned(len));
        };
        // The length goes in as the buffer's size, 16 being IFNAMSIZ, and comes back as the number
        // of bytes written. The string is built from that number, not up to the terminator, so the
        // terminator can be checked too.
        auto get_name = [&](std::string *out, int len = 16) {
            char buf[32] = {};
            int err = sk_getsockopt(sk, SOL_SOCKET, SO_BINDTODEVICE, KERNEL_SOCKPTR(buf), KERNEL_SOCKPTR(&len));
            *out = std::string(buf, size_t(len > 0 ? len : 0));
            return err;
        };
        auto set_index = [&](int index) {
            return sk_setsockopt(sk, SOL_SOCKET, SO_BINDTOIFINDEX, KERNEL_SOCKPTR(&index), sizeof(index));
        };
        std::string got;
        // Unbound: the name reads as nothing.
        EXPECT_EQ(get_name(&got), 0);
        EXPECT_EQ(got, "");
        EXPECT_EQ(set_name("nosuch", 6), -ENODEV);
        EXPECT_EQ(set_name("bind0", -1), -EINVAL);
        EXPECT_EQ(set_name("bind0", 5), 0);
        EXPECT_EQ(sk->sk_bound_dev_if, a->ifindex);
        EXPECT_EQ(get_name(&got), 0);
        // The reported length includes the terminator, so the five letters of bind0 come back as 6
        // bytes.
        EXPECT_EQ(got, std::string("bind0\0", 6));
        // One byte less than IFNAMSIZ is refused although bind0 would fit: the buffer must have
        // room for the longest possible name.
        EXPECT_EQ(get_name(&got, 15), -EINVAL);
        // Only the first 15 bytes of a longer buffer count.
        EXPECT_EQ(set_name("bind1xxxxxxxxxxxxxx", 20), -ENODEV);
        EXPECT_EQ(set_index(b->ifindex), 0);
        EXPECT_EQ(get_name(&got), 0);
        EXPECT_EQ(got, std::string("bind1\0", 6));
        EXPECT_EQ(set_index(-1), -EINVAL);
        // Without CAP_NET_RAW a bound sock stays where it is; the empty name unbinds with it.
        cred_test::commit_changed(cred_test::make_unprivileged);
        // Both the name and the index option are refused, and neither changes the binding, which
        // is still bind1. The privileges come back before the next step because unbinding needs
        // them as well.
        EXPECT_EQ(set_name("bind0", 5), -EPERM);
        EXPECT_EQ(set_index(0), -EPERM);
        cred_test::restore_init_creds();
        // Length 0 gives the empty name, which removes the binding and sets the stored index to 0.
        EXPECT_EQ(set_name("", 0), 0);
        EXPECT_EQ(sk->sk_bound_dev_if, 0);
        cred_test::commit_changed(cred_test::make_unprivileged);
        EXPECT_EQ(set_index(a->ifindex), 0) << "the first binding needs no capability";
        cred_test::restore_init_creds();
        int index = 0, len = 4;
        EXPECT_EQ(sk_getsockopt(sk, SOL_SOCKET, SO_BINDTOIFINDEX, KERNEL_SOCKPTR(&index), KERNEL_SOCKPTR(&len)), 0);
        EXPECT_EQ(index, a->ifindex);
        // A bound index whose device went away reads as -ENODEV.
        remove_dev(a);
        EXPECT_EQ(get_name(&got), -ENODEV);
        // The sock was created in n, so it is released before the namespace is given up.
        sock_release(so);
        remove_dev(b);
        put_net(n);
        settle_netns();
    });
}

} // namespace

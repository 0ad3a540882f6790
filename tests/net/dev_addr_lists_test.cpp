// The hardware address lists on the real device core: reference, global and exclusive counting,
// the 32-byte limit, the tree against a model on random operations, the current address's last
// reference and its shadow check, syncing from an upper to lower devices, syncing to a driver
// (plain and with the hardware's own counts), unicast promiscuity, the deferred receive-mode
// update with snapshots merged back while the real lists change, the spare-entry recycling, and
// the lists' part in allocation, registration and unregistration.
#include "net/netdev_env.h"

#include <asm/alloc_fault.h>

#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/etherdevice.h>
#include <vorel/netdevice.h>
#include <vorel/notifier.h>
#include <vorel/rtnetlink.h>
#include <vorel/workqueue.h>

#include <array>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using cred_test::as_process1;

using mac = std::array<u8, 6>;
// The low bit of the first octet marks a group address, so MC1 (0x01) and MC2 (0x33) are
// multicast, while 0x02 is a locally administered unicast address.
constexpr mac MC1 = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, MC2 = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01},
              UC1 = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, UC2 = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02},
              OWN = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

std::string hex(const u8 *a)
{
    // Six pairs of digits, five colons and the terminating NUL make 12 + 5 + 1 = 18 bytes. Six
    // bytes are read whatever the device's addr_len is.
    char b[18];
    std::snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

// "address sync_cnt/refcount" of every entry in list order.
std::vector<std::string> entries(hw_addr_list *l)
{
    // In the strings built here, "1/2" reads as one sync out of two references: the sync holds one
    // and a user the other. "1/1" is an entry that lives on through its sync alone and is due to
    // leave at the next one.
    std::vector<std::string> v;
    for (netdev_hw_addr *ha : list_entries(&l->list, &netdev_hw_addr::list))
        v.push_back(hex(ha->addr) + " " + std::to_string(ha->sync_cnt) + "/" + std::to_string(ha->refcount));
    return v;
}
using strs = std::vector<std::string>;

// What a driver's receive filter holds, with a count per address, and its operation log.
struct hw_filter {
    // The counts let a comparison with {address, 1} catch an address that was programmed twice,
    // which a plain set would hide.
    std::map<std::string, int> uc, mc;
    int sync_calls = 0, async_calls = 0;
    // One budget serves both lists: a refused unicast removal uses it up just as a multicast one
    // does.
    int fail_unsync = 0; // refuse the next this many removals
    std::function<void(net_device *)> during; // runs inside the asynchronous operation
};
// Map nodes do not move, so a test may hold a reference to its device's filter while other devices
// are added. The reference dies when drop_dev erases the entry.
std::map<const net_device *, hw_filter> filters;

// The comma expression counts the address and then returns 0, so this hardware accepts every add.
int hw_uc_sync(net_device *d, const u8 *a) { return filters[d].uc[hex(a)]++, 0; }
int hw_mc_sync(net_device *d, const u8 *a) { return filters[d].mc[hex(a)]++, 0; }
// A refused removal leaves the count alone, as if the hardware still held the address. Removing an
// address that was not there takes a fresh 0 to -1, which is not erased, so it stays in the map
// and fails the next comparison.
int hw_unsync(std::map<std::string, int> &m, hw_filter &f, const u8 *a)
{
    if (f.fail_unsync > 0)
        return f.fail_unsync--, -EIO;
    if (--m[hex(a)] == 0)
        m.erase(hex(a));
    return 0;
}
int hw_uc_unsync(net_device *d, const u8 *a) { return hw_unsync(filters[d].uc, filters[d], a); }
int hw_mc_unsync(net_device *d, const u8 *a) { return hw_unsync(filters[d].mc, filters[d], a); }

// It counts the call and programs nothing; tests that use it look at the device's lists instead of
// the filter maps.
void op_set_rx_mode(net_device *dev) { filters[dev].sync_calls++; }
void op_set_rx_mode_async(net_device *dev, hw_addr_list *uc, hw_addr_list *mc)
{
    hw_filter &f = filters[dev];
    f.async_calls++;
    if (f.during) {
        // The hook is copied out and cleared before it runs, so it fires for one update and the
        // following one runs without it. Clearing the member while it was executing would destroy
        // the callable in use.
        auto during = f.during;
        f.during = nullptr;
        during(dev);
    }
    // The lists synced are the ones handed in, not dev->uc and dev->mc. What the hook just did to
    // the real lists is therefore not seen by these two calls.
    EXPECT_EQ(__hw_addr_sync_dev(uc, dev, hw_uc_sync, hw_uc_unsync), 0);
    EXPECT_EQ(__hw_addr_sync_dev(mc, dev, hw_mc_sync, hw_mc_unsync), 0);
}

// A registered six-byte-address device of cfg (the receive-mode operation chosen by how: 0 none,
// 1 synchronous, 2 asynchronous), up and running.
net_device *eth_dev(net *n, testdev::config &cfg, const char *name, int how, bool up = true)
{
    // Operations are filled into cfg before registration, so whatever registration checks or calls
    // already sees them. With up false the device is registered but not started, and list changes
    // do not reach the driver's receive-mode operation.
    net_device *dev = testdev::alloc(cfg, name);
    if (!dev)
        return nullptr;
    dev->addr_len = ETH_ALEN;
    if (how == 1)
        cfg.ops.ndo_set_rx_mode = op_set_rx_mode;
    if (how == 2)
        cfg.ops.ndo_set_rx_mode_async = op_set_rx_mode_async;
    dev->net = n;
    // The filter is reset before registration, so calls made from there on are counted, and
    // nothing is left over from an earlier device at the same address.
    filters[dev] = {};
    if (testdev::register_locked(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    if (up)
        testdev::start(dev);
    return dev;
}

void drop_dev(net_device *dev)
{
    // The up flag and the start bit are cleared by hand, without a close path. The filter goes
    // last: a driver callback during removal would otherwise recreate it through operator[] and
    // leave a stale entry behind.
    dev->flags &= ~IFF_UP;
    dev->state &= ~(1ul << __LINK_STATE_START);
    remove_dev(dev);
    filters.erase(dev);
}

// Runs a pending deferred update now, as the ops-locked wrappers do.
void sync_now(net_device *dev)
{
    // The lock order is rtnl first, then the device's ops lock, released in reverse. The caller
    // must not already hold rtnl. For a device with no update pending this does nothing, so a test
    // must change a list or call dev_set_rx_mode first.
    rtnl_lock();
    netdev_lock_ops(dev);
    netif_rx_mode_sync(dev);
    netdev_unlock_ops(dev);
    rtnl_unlock();
}

} // namespace

TEST_F(netdev_env, references_global_and_exclusive_uses_count_as_their_flags_say)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *dev = eth_dev(n, cfg, "a0", 0, false);
        ASSERT_NE(dev, nullptr);
        // Twice the same multicast address: one entry, two references; the third delete fails.
        EXPECT_EQ(dev_mc_add(dev, MC1.data()), 0);
        // The second add finds the entry and raises its count from 1 to 2, while the list's own
        // count stays 1 because that counts entries, not references.
        EXPECT_EQ(dev_mc_add(dev, MC1.data()), 0);
        EXPECT_EQ(entries(&dev->mc), (strs{"01:00:5e:00:00:01 0/2"}));
        EXPECT_EQ(dev->mc.count, 1);
        EXPECT_EQ(dev_mc_del(dev, MC1.data()), 0);
        EXPECT_EQ(dev_mc_del(dev, MC1.data()), 0);
        EXPECT_EQ(dev_mc_del(dev, MC1.data()), -ENOENT);
        EXPECT_EQ(dev->mc.count, 0);
        // Only one global use counts; a global delete needs a global use.
        EXPECT_EQ(dev_mc_add_global(dev, MC2.data()), 0);
        // The repeat succeeds but takes no reference: the count stays 1, so the single global
        // delete further down is enough to remove the entry.
        EXPECT_EQ(dev_mc_add_global(dev, MC2.data()), 0);
        EXPECT_EQ(entries(&dev->mc), (strs{"33:33:00:00:00:01 0/1"}));
        EXPECT_EQ(dev_mc_add(dev, MC1.data()), 0);
        // MC1 is present with one ordinary reference. The refused global delete must not take that
        // one, which the 0/1 a few lines below confirms.
        EXPECT_EQ(dev_mc_del_global(dev, MC1.data()), -ENOENT) << "never added global";
        EXPECT_EQ(dev_mc_del_global(dev, MC2.data()), 0);
        EXPECT_EQ(dev_mc_del_global(dev, MC2.data()), -ENOENT);
        EXPECT_EQ(entries(&dev->mc), (strs{"01:00:5e:00:00:01 0/1"}));
        // Exclusive adds refuse a present address.
        EXPECT_EQ(dev_uc_add_excl(dev, UC1.data()), 0);
        // Exclusiveness is tested at the moment of the add and not remembered: the ordinary
        // dev_uc_add that follows is accepted and brings the entry to two references.
        EXPECT_EQ(dev_uc_add_excl(dev, UC1.data()), -EEXIST);
        EXPECT_EQ(dev_mc_add_excl(dev, MC1.data()), -EEXIST);
        EXPECT_EQ(dev_uc_add(dev, UC1.data()), 0);
        EXPECT_EQ(entries(&dev->uc), (strs{"02:00:00:00:00:01 0/2"}));
        // The same address of another type is another entry.
        EXPECT_EQ(dev_mc_add(dev, UC1.data()), 0);
        // The two entries are MC1 and UC1. The multicast list takes an address without the group
        // bit, and the UC1 already in the unicast list does not count against it.
        EXPECT_EQ(dev->mc.count, 2);
        drop_dev(dev);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, addresses_longer_than_32_bytes_are_refused)
{
    as_process1([] {
        hw_addr_list l;
        __hw_addr_init(&l);
        // The buffer is longer than any length tried below, so even a 33-byte read would stay
        // inside it.
        u8 addr[40] = {1, 2, 3};
        EXPECT_EQ(__hw_addr_add_ex(&l, addr, 33, NETDEV_HW_ADDR_T_MULTICAST, false, false, 0, false), -EINVAL);
        EXPECT_EQ(__hw_addr_add_ex(&l, addr, -1, NETDEV_HW_ADDR_T_MULTICAST, false, false, 0, false), -EINVAL);
        EXPECT_EQ(l.count, 0);
        EXPECT_EQ(__hw_addr_add_ex(&l, addr, 32, NETDEV_HW_ADDR_T_MULTICAST, false, false, 0, false), 0);
        EXPECT_EQ(l.count, 1);
        // An oversized length is -EINVAL for an add but plain "not found" for a delete or a
        // lookup, even though the stored 32-byte entry has the same leading bytes.
        EXPECT_EQ(__hw_addr_del_ex(&l, addr, 33, NETDEV_HW_ADDR_T_MULTICAST, false, false), -ENOENT);
        EXPECT_EQ(__hw_addr_lookup(&l, addr, 33, 0), nullptr);
        __hw_addr_flush(&l);

        // A device whose address length is 33 refuses every list address.
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *dev = eth_dev(n, cfg, "a1", 0, false);
        ASSERT_NE(dev, nullptr);
        // The length is changed after registration and put back before the device is dropped, so
        // removal sees the value it was registered with.
        dev->addr_len = 33;
        EXPECT_EQ(dev_uc_add(dev, addr), -EINVAL);
        EXPECT_EQ(dev_mc_add(dev, addr), -EINVAL);
        EXPECT_EQ(dev->uc.count + dev->mc.count, 0);
        dev->addr_len = ETH_ALEN;
        drop_dev(dev);
        put_net(n);
        settle_netns();
        // Waits for the RCU callbacks queued so far, so entries released that way are gone before
        // the test ends.
        rcu_barrier();
    });
}

// Random adds and deletes against a model of (address, type) -> (refcount, global): the list
// keeps insertion order, the tree finds every entry, type 0 finds any type.
TEST_F(netdev_env, random_operations_match_a_model_of_the_list)
{
    as_process1([] {
        // The seed is fixed and mt19937's sequence is defined by the standard, so a failure
        // repeats exactly; the seed and step in each message locate it.
        const unsigned seed = 290;
        std::mt19937 rng(seed);
        hw_addr_list l;
        __hw_addr_init(&l);
        struct model_entry {
            int refs;
            bool global;
        };
        std::map<std::pair<std::string, u8>, model_entry> model;
        std::vector<std::pair<std::string, u8>> order;
        for (int step = 0; step < 3000; step++) {
            // Three bytes of four values give 64 addresses, and two types make 128 keys. Over 3000
            // steps each key comes up about 23 times, so repeated adds and deletes of present
            // entries are common. The braces fix the order in which the random numbers are drawn.
            u8 a[3] = {u8(rng() % 4), u8(rng() % 4), u8(rng() % 4)};
            u8 type = u8(3 + rng() % 2);
            bool global = rng() % 4 == 0;
            // The length is passed explicitly because the bytes are often zero, and a string built
            // from the pointer alone would stop at the first one.
            auto key = std::make_pair(std::string(reinterpret_cast<char *>(a), 3), type);
            auto it = model.find(key);
            if (rng() % 2) {
                int err = __hw_addr_add_ex(&l, a, 3, type, global, false, 0, false);
                ASSERT_EQ(err, 0) << "seed " << seed << " step " << step;
                if (it == model.end()) {
                    model[key] = {1, global};
                    order.push_back(key);
                } else if (!(global && it->second.global)) {
                    // A reference is taken unless both the add and the entry are global already.
                    // Example: an ordinary add, then two global ones, give 1, 2 and 2 references.
                    it->second.refs++;
                    it->second.global |= global;
                }
            } else {
                int err = __hw_addr_del_ex(&l, a, 3, type, global, false);
                // The whole "or" expression is the condition of the ?: operator. An ordinary
                // delete ignores the global flag, so it can take the last reference of an entry
                // that was added globally.
                int want = it == model.end() || (global && !it->second.global) ? -ENOENT : 0;
                ASSERT_EQ(err, want) << "seed " << seed << " step " << step;
                if (!want) {
                    if (global)
                        it->second.global = false;
                    if (--it->second.refs == 0) {
                        model.erase(it);
                        // The key leaves the order as well; if it is added again later it belongs
                        // at the end, as a new entry in the real list does.
                        std::erase(order, key);
                    }
                }
            }
            ASSERT_EQ(l.count, int(model.size())) << "seed " << seed << " step " << step;
            netdev_hw_addr *any = __hw_addr_lookup(&l, a, 3, 0);
            // Type 0 has to find the address if either of the two types in use holds it, so the
            // model is asked for both.
            bool present = model.count({key.first, 3}) || model.count({key.first, 4});
            ASSERT_EQ(any != nullptr, present) << "seed " << seed << " step " << step;
        }
        size_t i = 0;
        for (netdev_hw_addr *ha : list_entries(&l.list, &netdev_hw_addr::list)) {
            // Stops before reading past the model if the list is longer; a shorter list is caught
            // by comparing i with the size after the loop.
            ASSERT_LT(i, order.size());
            EXPECT_EQ(std::string(reinterpret_cast<char *>(ha->addr), 3), order[i].first);
            EXPECT_EQ(ha->type, order[i].second);
            EXPECT_EQ(ha->refcount, model[order[i]].refs);
            EXPECT_EQ(ha->global_use, model[order[i]].global);
            // Comparing pointers shows that the tree leads to the very entry the list holds, not
            // just to one with equal contents.
            EXPECT_EQ(__hw_addr_lookup(&l, ha->addr, 3, ha->type), ha);
            i++;
        }
        EXPECT_EQ(i, order.size());
        __hw_addr_flush(&l);
        EXPECT_EQ(l.count, 0);
        EXPECT_TRUE(list_empty(&l.list));
        rcu_barrier();
    });
}

namespace {
// Records the address announcements of one device and can veto them. The callback is a captureless
// lambda and reaches the object through the static self, so one instance at a time may exist.
struct addr_events {
    notifier_block nb = {};
    net_device *dev = nullptr;
    std::vector<std::string> seen;
    int veto = 0;
    static inline addr_events *self;
    addr_events(net_device *d) : dev(d)
    {
        self = this;
        nb.callback = [](notifier_block *, unsigned long ev, void *info) {
            // Events of other devices are ignored. The stored pointer is compared and never
            // followed, so the object may outlive the device, as it does in the test below.
            if (netdev_notifier_info_to_dev(info) != self->dev)
                return notifier_done;
            if (ev == NETDEV_PRE_CHANGEADDR) {
                auto *pi = static_cast<netdev_notifier_pre_changeaddr_info *>(info);
                self->seen.push_back("PRE " + hex(pi->dev_addr));
                // With veto at 0 the change goes ahead; a negative errno stops it, and the caller
                // of dev_addr_add gets that errno back.
                return notifier_from_errno(self->veto);
            }
            if (ev == NETDEV_CHANGEADDR)
                self->seen.push_back("CHANGEADDR");
            return notifier_done;
        };
        EXPECT_EQ(register_netdevice_notifier(&nb), 0);
    }
    ~addr_events() { unregister_netdevice_notifier(&nb); }
};
} // namespace

TEST_F(netdev_env, the_current_address_keeps_its_last_reference_and_changes_are_announced)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *dev = eth_dev(n, cfg, "a2", 0, false);
        ASSERT_NE(dev, nullptr);
        addr_events ev(dev);
        // Held across all the address changes of this test, and released before drop_dev.
        rtnl_lock();
        dev_addr_set(dev, OWN.data());
        EXPECT_EQ(hex(dev->dev_addr), "02:11:22:33:44:55");
        EXPECT_EQ(dev_addr_del(dev, OWN.data(), NETDEV_HW_ADDR_T_LAN), -ENOENT) << "its only reference";
        EXPECT_EQ(hex(dev->dev_addr), "02:11:22:33:44:55");
        // A second own address comes and goes with announcements; a veto stops an add.
        EXPECT_EQ(dev_addr_add(dev, UC1.data(), NETDEV_HW_ADDR_T_LAN), 0);
        // dev_addr_set rewrote the entry the device has had since allocation instead of adding
        // one, so UC1 is the second entry and not the third.
        EXPECT_EQ(dev->dev_addrs.count, 2);
        ev.veto = -EPERM;
        EXPECT_EQ(dev_addr_add(dev, UC2.data(), NETDEV_HW_ADDR_T_LAN), -EPERM);
        ev.veto = 0;
        EXPECT_EQ(dev->dev_addrs.count, 2);
        EXPECT_EQ(dev_addr_del(dev, UC1.data(), NETDEV_HW_ADDR_T_LAN), 0);
        EXPECT_EQ(dev_addr_del(dev, UC1.data(), NETDEV_HW_ADDR_T_LAN), -ENOENT);
        // The first pair is the add of UC1, the lone PRE is the vetoed UC2, and the last
        // CHANGEADDR is the delete of UC1, which has no PRE. dev_addr_set and the two refused
        // deletes announce nothing.
        EXPECT_EQ(ev.seen, (strs{"PRE 02:00:00:00:00:01", "CHANGEADDR", "PRE 02:00:00:00:00:02", "CHANGEADDR"}));
        // With a second reference the current address may lose one.
        EXPECT_EQ(dev_addr_add(dev, OWN.data(), NETDEV_HW_ADDR_T_LAN), 0);
        EXPECT_EQ(dev_addr_del(dev, OWN.data(), NETDEV_HW_ADDR_T_LAN), 0);
        EXPECT_EQ(hex(dev->dev_addr), "02:11:22:33:44:55");
        EXPECT_EQ(dev->dev_addrs.count, 1);
        // dev_addr_mod rewrites part of the address and keeps the tree's order right.
        u8 tail[2] = {0xaa, 0xbb};
        // Two bytes from offset 4 on turn 44:55 into aa:bb. The address is the tree's key, so the
        // entry has to be placed anew: the lookups below must find the new value and miss the old
        // one.
        dev_addr_mod(dev, 4, tail, 2);
        EXPECT_EQ(hex(dev->dev_addr), "02:11:22:33:aa:bb");
        u8 now[6] = {0x02, 0x11, 0x22, 0x33, 0xaa, 0xbb};
        EXPECT_NE(__hw_addr_lookup(&dev->dev_addrs, now, ETH_ALEN, NETDEV_HW_ADDR_T_LAN), nullptr);
        EXPECT_EQ(__hw_addr_lookup(&dev->dev_addrs, OWN.data(), ETH_ALEN, NETDEV_HW_ADDR_T_LAN), nullptr);
        rtnl_unlock();
        drop_dev(dev);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, an_address_written_past_dev_addr_mod_is_reported)
{
    as_process1([] {
        testdev::config cfg;
        net_device *dev = testdev::alloc(cfg, "a3");
        // The device is never registered, which is why the expected message calls it
        // "(uninitialized)".
        ASSERT_NE(dev, nullptr);
        dev->addr_len = ETH_ALEN;
        warn_capture w;
        dev_addr_set(dev, OWN.data());
        dev_addr_check(dev);
        EXPECT_EQ(w.traps, 0) << test_log::plain();
        const_cast<u8 *>(dev->dev_addr)[0] = 0x06; // a write that bypassed dev_addr_mod
        dev_addr_check(dev);
        // Reporting does not repair anything: the address and its shadow still differ, so the
        // check made by free_netdev traps a second time.
        EXPECT_EQ(w.traps, 1);
        std::string log = test_log::plain();
        EXPECT_NE(log.find("Current addr:  06 11 22 33 44 55 00"), std::string::npos) << log;
        EXPECT_NE(log.find("Expected addr: 02 11 22 33 44 55 00"), std::string::npos) << log;
        EXPECT_NE(log.find("netdevice: a3 (uninitialized): Incorrect netdev->dev_addr"), std::string::npos) << log;
        free_netdev(dev); // the free checks once more
        EXPECT_EQ(w.traps, 2);
    });
}

TEST_F(netdev_env, an_upper_devices_lists_sync_down_and_deleted_addresses_leave_at_the_next_sync)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cu, cl1, cl2, cw;
        net_device *up = eth_dev(n, cu, "up0", 0), *lo1 = eth_dev(n, cl1, "low1", 1), *lo2 = eth_dev(n, cl2, "low2", 1);
        net_device *wide = eth_dev(n, cw, "wide", 0);
        ASSERT_TRUE(up && lo1 && lo2 && wide);
        // The source uses 6-byte addresses and this target now 8, so both kinds of sync are
        // refused. The unsync has no return value and simply does nothing.
        wide->addr_len = 8;
        EXPECT_EQ(dev_mc_sync(wide, up), -EINVAL);
        EXPECT_EQ(dev_uc_sync_multiple(wide, up), -EINVAL);
        dev_mc_unsync(wide, up); // nothing for other lengths

        EXPECT_EQ(dev_mc_add(up, MC1.data()), 0);
        EXPECT_EQ(dev_mc_add(up, MC2.data()), 0);
        // A baseline is taken because earlier steps may already have called the operation; what
        // matters is that the sync adds exactly one call for two addresses.
        int calls = filters[lo1].sync_calls;
        EXPECT_EQ(dev_mc_sync(lo1, up), 0);
        EXPECT_EQ(filters[lo1].sync_calls, calls + 1) << "the lower device is reprogrammed";
        // In the source each address has its user's reference plus one held by the sync, hence
        // 1/2. The target received one ordinary reference per address and knows nothing of a sync,
        // hence 0/1.
        EXPECT_EQ(entries(&up->mc), (strs{"01:00:5e:00:00:01 1/2", "33:33:00:00:00:01 1/2"}));
        EXPECT_EQ(entries(&lo1->mc), (strs{"01:00:5e:00:00:01 0/1", "33:33:00:00:00:01 0/1"}));
        EXPECT_EQ(dev_mc_sync(lo1, up), 0) << "a second sync changes nothing";
        EXPECT_EQ(entries(&lo1->mc), (strs{"01:00:5e:00:00:01 0/1", "33:33:00:00:00:01 0/1"}));
        // The lower device's own user of the same address stays when the sync goes.
        EXPECT_EQ(dev_mc_add(lo1, MC2.data()), 0);
        // lo1 now holds MC2 twice, once for the sync and once for its own user. Deleting in the
        // upper device drops its user's references and leaves 1/1; the lower device is not touched
        // until the next sync.
        EXPECT_EQ(dev_mc_del(up, MC1.data()), 0);
        EXPECT_EQ(dev_mc_del(up, MC2.data()), 0);
        EXPECT_EQ(entries(&up->mc), (strs{"01:00:5e:00:00:01 1/1", "33:33:00:00:00:01 1/1"}));
        // References equal to the sync count mean no user is left, so the sync takes its reference
        // back from lo1 and drops the entry from the source. In lo1, MC1 goes from 1 to 0 and
        // disappears, MC2 from 2 to 1 and stays.
        EXPECT_EQ(dev_mc_sync(lo1, up), 0);
        EXPECT_EQ(entries(&up->mc), strs{});
        EXPECT_EQ(entries(&lo1->mc), (strs{"33:33:00:00:00:01 0/1"}));

        // One source to two targets: an entry held only by syncs leaves each target in turn.
        EXPECT_EQ(dev_uc_add(up, UC1.data()), 0);
        EXPECT_EQ(dev_uc_sync_multiple(lo1, up), 0);
        EXPECT_EQ(dev_uc_sync_multiple(lo2, up), 0);
        // One user and one reference per target make 3, two of them syncs. After the delete it is
        // 2/2, the sync to lo1 leaves 1/1 and the sync to lo2 removes it, so the source keeps the
        // entry until the last target has let go.
        EXPECT_EQ(entries(&up->uc), (strs{"02:00:00:00:00:01 2/3"}));
        EXPECT_EQ(entries(&lo2->uc), (strs{"02:00:00:00:00:01 0/1"}));
        EXPECT_EQ(dev_uc_del(up, UC1.data()), 0);
        EXPECT_EQ(dev_uc_sync_multiple(lo1, up), 0);
        EXPECT_EQ(entries(&lo1->uc), strs{});
        EXPECT_EQ(entries(&up->uc), (strs{"02:00:00:00:00:01 1/1"}));
        EXPECT_EQ(dev_uc_sync_multiple(lo2, up), 0);
        EXPECT_EQ(entries(&lo2->uc), strs{});
        EXPECT_EQ(entries(&up->uc), strs{});

        // Unsync takes every synced entry back out of the target.
        EXPECT_EQ(dev_uc_add(up, UC2.data()), 0);
        EXPECT_EQ(dev_uc_sync(lo1, up), 0);
        EXPECT_EQ(entries(&lo1->uc), (strs{"02:00:00:00:00:02 0/1"}));
        dev_uc_unsync(lo1, up);
        EXPECT_EQ(entries(&lo1->uc), strs{});
        // The source went 0/1, 1/2 and back to 0/1: unsync returns its own reference and keeps the
        // user's.
        EXPECT_EQ(entries(&up->uc), (strs{"02:00:00:00:00:02 0/1"}));
        wide->addr_len = ETH_ALEN;
        for (net_device *d : {wide, lo2, lo1, up})
            drop_dev(d);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, syncing_to_a_driver_retries_failed_removals_and_counts_references_for_counting_hardware)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        // The device is not started, so adding and deleting addresses does not call a driver
        // operation; the syncs below are made by hand.
        net_device *dev = eth_dev(n, cfg, "drv0", 0, false);
        ASSERT_NE(dev, nullptr);
        hw_filter &f = filters[dev];
        hw_addr_list *l = &dev->mc;
        ASSERT_EQ(dev_mc_add(dev, MC1.data()), 0);
        ASSERT_EQ(dev_mc_add(dev, MC2.data()), 0);
        EXPECT_EQ(__hw_addr_sync_dev(l, dev, hw_mc_sync, hw_mc_unsync), 0);
        EXPECT_EQ(f.mc, (std::map<std::string, int>{{"01:00:5e:00:00:01", 1}, {"33:33:00:00:00:01", 1}}));
        EXPECT_EQ(entries(l), (strs{"01:00:5e:00:00:01 1/2", "33:33:00:00:00:01 1/2"}));
        // A user goes; the hardware refuses the first removal, the next sync retries it.
        ASSERT_EQ(dev_mc_del(dev, MC1.data()), 0);
        f.fail_unsync = 1;
        // A refused removal is not reported: the result is still 0. The entry stays at 1/1, which
        // records that the hardware still holds the address, and that is what lets the next sync
        // try again.
        EXPECT_EQ(__hw_addr_sync_dev(l, dev, hw_mc_sync, hw_mc_unsync), 0);
        EXPECT_EQ(f.mc.count("01:00:5e:00:00:01"), 1u);
        EXPECT_EQ(entries(l), (strs{"01:00:5e:00:00:01 1/1", "33:33:00:00:00:01 1/2"}));
        EXPECT_EQ(__hw_addr_sync_dev(l, dev, hw_mc_sync, hw_mc_unsync), 0);
        EXPECT_EQ(f.mc, (std::map<std::string, int>{{"33:33:00:00:00:01", 1}}));
        EXPECT_EQ(entries(l), (strs{"33:33:00:00:00:01 1/2"}));
        // A refused add is returned at once.
        ASSERT_EQ(dev_mc_add(dev, MC1.data()), 0);
        EXPECT_EQ(__hw_addr_sync_dev(l, dev, [](net_device *, const u8 *) { return -ENOSPC; }, hw_mc_unsync), -ENOSPC);
        // MC2 keeps its earlier sync and MC1 stays unsynced at 0/1, ready for a later attempt. MC1
        // is listed last because it left the list entirely and was added again.
        EXPECT_EQ(entries(l), (strs{"33:33:00:00:00:01 1/2", "01:00:5e:00:00:01 0/1"}));
        // Entries that were never synced must be skipped. If MC1 were passed to the driver here,
        // its count would become -1 and the filter would not end up empty.
        __hw_addr_unsync_dev(l, dev, hw_mc_unsync);
        EXPECT_EQ(entries(l), (strs{"33:33:00:00:00:01 0/1", "01:00:5e:00:00:01 0/1"}));
        EXPECT_TRUE(f.mc.empty());

        // Counting hardware: n users synced as n; users coming and going change the count.
        static std::map<std::string, int> counts;
        static std::vector<std::string> calls;
        counts.clear();
        calls.clear();
        // The number passed is the new total of users, not a difference, so it is stored as it is.
        auto rsync = [](net_device *, const u8 *a, int c) {
            calls.push_back("+" + hex(a) + " " + std::to_string(c));
            return counts[hex(a)] = c, 0;
        };
        auto runsync = [](net_device *, const u8 *a, int c) {
            calls.push_back("-" + hex(a) + " " + std::to_string(c));
            if (c)
                counts[hex(a)] = c;
            else
                counts.erase(hex(a));
            return 0;
        };
        // Drops the two entries left from the plain syncs, so the counts below start from an empty
        // list.
        dev_mc_flush(dev);
        ASSERT_EQ(dev_mc_add(dev, MC1.data()), 0);
        ASSERT_EQ(dev_mc_add(dev, MC1.data()), 0);
        EXPECT_EQ(__hw_addr_ref_sync_dev(l, dev, rsync, runsync), 0);
        // Two users plus as many references held by the sync: 2/4. A third user makes it 2/5, so 5
        // - 2 = 3 users differ from the 2 synced, the driver is told 3 and the entry becomes 3/6.
        EXPECT_EQ(entries(l), (strs{"01:00:5e:00:00:01 2/4"}));
        EXPECT_EQ(counts["01:00:5e:00:00:01"], 2);
        ASSERT_EQ(dev_mc_add(dev, MC1.data()), 0); // a third user
        EXPECT_EQ(__hw_addr_ref_sync_dev(l, dev, rsync, runsync), 0);
        EXPECT_EQ(entries(l), (strs{"01:00:5e:00:00:01 3/6"}));
        EXPECT_EQ(counts["01:00:5e:00:00:01"], 3);
        ASSERT_EQ(dev_mc_del(dev, MC1.data()), 0);
        ASSERT_EQ(dev_mc_del(dev, MC1.data()), 0); // one user left
        // The entry stands at 3/4, which leaves 4 - 3 = 1 user. That is fewer than the 3 synced,
        // so the removal callback gets the new total 1 and the entry becomes 1/2. After the last
        // delete it is 1/1, the callback gets 0 and the entry goes.
        EXPECT_EQ(__hw_addr_ref_sync_dev(l, dev, rsync, runsync), 0);
        EXPECT_EQ(entries(l), (strs{"01:00:5e:00:00:01 1/2"}));
        EXPECT_EQ(counts["01:00:5e:00:00:01"], 1);
        ASSERT_EQ(dev_mc_del(dev, MC1.data()), 0); // none left
        EXPECT_EQ(__hw_addr_ref_sync_dev(l, dev, rsync, runsync), 0);
        EXPECT_EQ(entries(l), strs{});
        EXPECT_TRUE(counts.empty());
        ASSERT_EQ(dev_mc_add(dev, MC2.data()), 0);
        EXPECT_EQ(__hw_addr_ref_sync_dev(l, dev, rsync, runsync), 0);
        __hw_addr_ref_unsync_dev(l, dev, runsync);
        EXPECT_EQ(entries(l), (strs{"33:33:00:00:00:01 0/1"})) << "the user stays, the hardware's count goes";
        // The final unsync passes 1, not 0, so counts still holds MC2 afterwards; the outcome is
        // judged by the entries and the call log. The log also shows that a growing count goes
        // through the sync callback and a shrinking one through the unsync callback.
        EXPECT_EQ(calls, (strs{"+01:00:5e:00:00:01 2", "+01:00:5e:00:00:01 3", "-01:00:5e:00:00:01 1",
                               "-01:00:5e:00:00:01 0", "+33:33:00:00:00:01 1", "-33:33:00:00:00:01 1"}));
        drop_dev(dev);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, extra_unicast_addresses_make_a_device_without_unicast_filtering_promiscuous)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config c1, c2, c3;
        net_device *plain = eth_dev(n, c1, "uc0", 1), *filtering = eth_dev(n, c2, "uc1", 1);
        net_device *down = eth_dev(n, c3, "uc2", 1, false);
        ASSERT_TRUE(plain && filtering && down);
        // Set before the first address is added, so this device is never taken for one that lacks
        // a unicast filter.
        filtering->private_flags |= IFF_UNICAST_FLT;
        for (net_device *d : {plain, filtering, down}) {
            EXPECT_EQ(dev_uc_add(d, UC1.data()), 0);
            EXPECT_EQ(dev_uc_add(d, UC2.data()), 0);
        }
        // uc_promisc remembers that the list has already contributed its one count, so the second
        // address adds nothing and the last delete knows there is one to give back.
        EXPECT_EQ(plain->promiscuity, 1u) << "+1 with the first extra address only";
        EXPECT_TRUE(plain->flags & IFF_PROMISC);
        EXPECT_TRUE(plain->uc_promisc);
        EXPECT_EQ(filtering->promiscuity, 0u);
        EXPECT_FALSE(filtering->uc_promisc);
        // One call per add. Registering and starting the device made none, and the switch to
        // promiscuous mode does not cause an extra one.
        EXPECT_EQ(filters[plain].sync_calls, 2);
        EXPECT_EQ(filters[filtering].sync_calls, 2);
        EXPECT_EQ(filters[down].sync_calls, 0) << "nothing is programmed on a device that is down";
        EXPECT_EQ(down->promiscuity, 0u);
        EXPECT_EQ(dev_uc_del(plain, UC1.data()), 0);
        EXPECT_EQ(plain->promiscuity, 1u);
        EXPECT_EQ(dev_uc_del(plain, UC2.data()), 0);
        EXPECT_EQ(plain->promiscuity, 0u) << "-1 when the last one goes";
        EXPECT_FALSE(plain->flags & IFF_PROMISC);
        EXPECT_FALSE(plain->uc_promisc);
        // With the list empty and uc_promisc clear there is nothing to change, and the result is
        // 0.
        EXPECT_EQ(netif_uc_promisc_update(plain), 0);
        for (net_device *d : {down, filtering, plain})
            drop_dev(d);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, a_deferred_update_runs_from_the_work_item_on_snapshots_and_reuses_its_entries)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *dev = eth_dev(n, cfg, "as0", 2);
        ASSERT_NE(dev, nullptr);
        hw_filter &f = filters[dev];
        // Read before the first change, so the pending reference shows up as exactly one more.
        int refs = netdev_refcnt_read(dev);
        rtnl_lock(); // the work item waits for it
        ASSERT_EQ(dev_uc_add(dev, UC1.data()), 0);
        ASSERT_EQ(dev_mc_add(dev, MC1.data()), 0);
        EXPECT_EQ(f.async_calls, 0) << "deferred";
        EXPECT_EQ(netdev_refcnt_read(dev), refs + 1) << "one reference while pending, however many changes";
        rtnl_unlock();
        // This has to come after rtnl_unlock: the work item needs rtnl, and waiting for it with
        // the lock held would never end.
        flush_workqueue(system_wq);
        EXPECT_EQ(f.async_calls, 1);
        EXPECT_EQ(netdev_refcnt_read(dev), refs);
        EXPECT_EQ(f.uc.count("02:00:00:00:00:01"), 1u);
        EXPECT_EQ(f.mc.count("01:00:5e:00:00:01"), 1u);
        // The driver worked on snapshots, yet the real lists show 1/2: the sync counts were merged
        // back once the callback had finished.
        EXPECT_EQ(entries(&dev->uc), (strs{"02:00:00:00:00:01 1/2"}));
        EXPECT_EQ(entries(&dev->mc), (strs{"01:00:5e:00:00:01 1/2"}));
        EXPECT_EQ(dev->promiscuity, 1u) << "the unicast overflow is applied by the update";
        // The four snapshots' entries wait in the cache; later updates take them from there.
        EXPECT_EQ(dev->rx_mode_cache.count, 4);
        // Each round puts MC2 into the hardware and takes it out again, six updates in all. The
        // largest needs two copies of one unicast and two multicast entries, 2 * (1 + 2) = 6,
        // which is the upper bound checked below.
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(dev_mc_add(dev, MC2.data()), 0);
            sync_now(dev);
            ASSERT_EQ(dev_mc_del(dev, MC2.data()), 0);
            sync_now(dev);
        }
        EXPECT_EQ(f.mc, (std::map<std::string, int>{{"01:00:5e:00:00:01", 1}}));
        EXPECT_LE(dev->rx_mode_cache.count, 6) << "recycled, not grown per update";
        EXPECT_GE(dev->rx_mode_cache.count, 4);
        // A clean takes a pending device off the list; nothing was pending now.
        EXPECT_FALSE(netif_rx_mode_clean(dev));
        // The delete queues the device again, so this time the clean finds it pending. The entry
        // is now at 1/1 and still has to be removed from the hardware.
        ASSERT_EQ(dev_uc_del(dev, UC1.data()), 0);
        EXPECT_TRUE(netif_rx_mode_clean(dev));
        netdev_put(dev); // the pending reference the clean took over
        // No update runs, because the clean took the device off the pending list. The change is
        // not forgotten, since the list still records it, but dev_set_rx_mode must queue the
        // device again.
        sync_now(dev);
        EXPECT_EQ(entries(&dev->uc), (strs{"02:00:00:00:00:01 1/1"})) << "not run: still in the hardware";
        dev_set_rx_mode(dev);
        sync_now(dev);
        EXPECT_TRUE(f.uc.empty());
        EXPECT_EQ(entries(&dev->uc), strs{});
        // The overflow was computed before the driver took the address out; the next update
        // ends it.
        dev_set_rx_mode(dev);
        sync_now(dev);
        EXPECT_EQ(dev->promiscuity, 0u);
        // The updates were run in the foreground; this lets any work item queued along the way
        // finish before the device goes.
        flush_workqueue(system_wq);
        drop_dev(dev);
        put_net(n);
        settle_netns();
    });
}

// Addresses that change while the driver works on its snapshots end synced in the real list or
// removed from the hardware by the next update: never left in the hardware unused.
TEST_F(netdev_env, changes_during_the_drivers_callback_are_neither_lost_nor_leaked)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *dev = eth_dev(n, cfg, "as1", 2);
        ASSERT_NE(dev, nullptr);
        dev->request_ops_lock = true; // ops-locked: the update runs under the instance lock
        hw_filter &f = filters[dev];
        ASSERT_EQ(dev_mc_add(dev, MC1.data()), 0);
        // The hook runs after the snapshots are taken and before they are synced. The driver
        // therefore still programs MC1 from its copy, although the real list has lost it, and sees
        // nothing of MC2.
        f.during = [](net_device *d) {
            EXPECT_EQ(dev_mc_del(d, MC1.data()), 0); // removed while being synced
            EXPECT_EQ(dev_mc_add(d, MC2.data()), 0); // added while the snapshot is out
        };
        sync_now(dev);
        EXPECT_EQ(f.async_calls, 1);
        EXPECT_EQ(f.mc, (std::map<std::string, int>{{"01:00:5e:00:00:01", 1}})) << "the hardware took MC1";
        // The merge finds that the hardware took MC1 while the real list no longer has it, so it
        // puts MC1 back as an entry held by the sync alone, behind MC2. Without it nothing would
        // record that the hardware needs a removal.
        EXPECT_EQ(entries(&dev->mc), (strs{"33:33:00:00:00:01 0/1", "01:00:5e:00:00:01 1/1"}));
        sync_now(dev); // the changes queued the device again
        EXPECT_EQ(f.async_calls, 2);
        EXPECT_EQ(f.mc, (std::map<std::string, int>{{"33:33:00:00:00:01", 1}}));
        EXPECT_EQ(entries(&dev->mc), (strs{"33:33:00:00:00:01 1/2"}));
        // A user added and removed again during the callback leaves the synced entry alone.
        f.during = [](net_device *d) {
            // MC2 goes from 1/2 to 1/3 and back, so the merge finds the entry as it was when the
            // snapshot was taken.
            EXPECT_EQ(dev_mc_add(d, MC2.data()), 0);
            EXPECT_EQ(dev_mc_del(d, MC2.data()), 0);
        };
        dev_set_rx_mode(dev);
        // The first call runs the update with the hook, the second the one that the hook's own
        // changes queued. The count of 1 in the filter shows that MC2 was not programmed again.
        sync_now(dev);
        sync_now(dev);
        EXPECT_EQ(f.mc, (std::map<std::string, int>{{"33:33:00:00:00:01", 1}}));
        EXPECT_EQ(entries(&dev->mc), (strs{"33:33:00:00:00:01 1/2"}));
        dev->request_ops_lock = false;
        flush_workqueue(system_wq);
        drop_dev(dev);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, allocation_registration_and_unregistration_set_up_copy_and_flush_the_lists)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *dev = testdev::alloc(cfg, "life0");
        ASSERT_NE(dev, nullptr);
        // One all-zero own address of type 1 from allocation on.
        ASSERT_NE(dev->dev_addr, nullptr);
        EXPECT_EQ(dev->dev_addrs.count, 1);
        netdev_hw_addr *first = list_first_entry_or_null(&dev->dev_addrs.list, &netdev_hw_addr::list);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->type, NETDEV_HW_ADDR_T_LAN);
        // dev_addr points into the list entry itself and is not a copy, so the entry must live as
        // long as the pointer is used.
        EXPECT_EQ(dev->dev_addr, first->addr);
        // All 32 bytes are compared, not just the first addr_len, since a longer address may be
        // set later.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(dev->dev_addr), 32), std::string(32, '\0'));
        EXPECT_EQ(dev->uc.count + dev->mc.count + dev->rx_mode_cache.count, 0);
        dev->addr_len = ETH_ALEN;
        dev_addr_set(dev, OWN.data());
        dev->net = n;
        ASSERT_EQ(testdev::register_locked(dev), 0);
        EXPECT_EQ(hex(dev->perm_addr), "02:11:22:33:44:55") << "a permanent address is copied";
        ASSERT_EQ(dev_uc_add(dev, UC1.data()), 0);
        ASSERT_EQ(dev_mc_add(dev, MC1.data()), 0);
        // Unregistering does not free the device, so its emptied lists can still be read until
        // free_netdev.
        testdev::unregister_locked(dev);
        EXPECT_EQ(dev->uc.count, 0);
        EXPECT_EQ(dev->mc.count, 0);
        EXPECT_TRUE(list_empty(&dev->uc.list) && list_empty(&dev->mc.list));
        free_netdev(dev);

        // A random address is not the permanent one.
        net_device *r = testdev::alloc(cfg, "life1");
        ASSERT_NE(r, nullptr);
        r->addr_len = ETH_ALEN;
        dev_addr_set(r, UC2.data());
        // A nonzero assign type keeps registration from copying the address, so perm_addr stays
        // all zero even though dev_addr is set.
        r->addr_assign_type = 1;
        r->net = n;
        ASSERT_EQ(testdev::register_locked(r), 0);
        EXPECT_EQ(hex(r->perm_addr), "00:00:00:00:00:00");
        remove_dev(r);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, an_allocation_failing_anywhere_returns_null_and_leaks_nothing)
{
    as_process1([] {
        testdev::config cfg;
        bool done = false;
        // Round k makes the k-th allocation fail. Once k exceeds the number of allocations a
        // device needs, the call succeeds and the loop ends, so each single point of failure has
        // been tried.
        for (int k = 1; k < 40 && !done; k++) {
            // Deferred frees from the previous round must be over before the live count is read,
            // or they would lower it later and hide a leak.
            rcu_barrier();
            long live = hosted_alloc_faults.live_kmalloc;
            hosted_alloc_faults.fail_kmalloc_after = k;
            net_device *dev = testdev::alloc(cfg, "fail0");
            hosted_alloc_faults.fail_kmalloc_after = 0;
            if (dev) {
                // Success in round 1 or 2 would mean that a failure of one of the two essential
                // allocations had been ignored.
                EXPECT_GT(k, 2) << "the record and its own address entry come first";
                free_netdev(dev);
                done = true;
            }
            rcu_barrier();
            EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live) << "failing allocation " << k;
        }
        // Guards against the loop running out at k = 39 without ever getting a device, in which
        // case the success path would not have been tested.
        EXPECT_TRUE(done);
    });
}

TEST_F(netdev_env, a_snapshot_that_cannot_be_taken_warns_and_changes_nothing)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        net_device *dev = eth_dev(n, cfg, "as3", 2);
        ASSERT_NE(dev, nullptr);
        hw_filter &f = filters[dev];
        warn_capture w;
        // Keeps the work item from running the update before the fault is armed. As the lock is
        // already held, netif_rx_mode_sync is called directly and not through sync_now.
        rtnl_lock();
        ASSERT_EQ(dev_uc_add(dev, UC1.data()), 0);
        ASSERT_EQ(dev_mc_add(dev, MC1.data()), 0);
        // One unicast and one multicast address need 2 * 2 = 4 snapshot entries. The device is new
        // and its cache empty, so all four are allocated, and the failure comes when two have
        // already been taken.
        hosted_alloc_faults.fail_kmalloc_after = 3; // the third snapshot entry
        netif_rx_mode_sync(dev);
        hosted_alloc_faults.fail_kmalloc_after = 0;
        rtnl_unlock();
        EXPECT_EQ(w.traps, 1);
        EXPECT_NE(test_log::plain().find("netdevice: as3: failed to sync uc/mc addresses"), std::string::npos)
            << test_log::plain();
        // The driver is not called with half a snapshot, and neither the sync counts nor the
        // promiscuity change, so a later update can start from the same state.
        EXPECT_EQ(f.async_calls, 0);
        EXPECT_EQ(entries(&dev->uc), (strs{"02:00:00:00:00:01 0/1"}));
        EXPECT_EQ(entries(&dev->mc), (strs{"01:00:5e:00:00:01 0/1"}));
        EXPECT_EQ(dev->promiscuity, 0u);
        // The next update goes through.
        dev_set_rx_mode(dev);
        sync_now(dev);
        EXPECT_EQ(f.async_calls, 1);
        EXPECT_EQ(entries(&dev->uc), (strs{"02:00:00:00:00:01 1/2"}));
        EXPECT_EQ(entries(&dev->mc), (strs{"01:00:5e:00:00:01 1/2"}));
        flush_workqueue(system_wq);
        drop_dev(dev);
        put_net(n);
        settle_netns();
    });
}

TEST_F(netdev_env, an_ops_locked_driver_with_only_the_synchronous_operation_is_warned_at_registration)
{
    as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        for (int how : {1, 2}) {
            // A fresh config per round keeps the synchronous operation of the first round out of
            // the second, where it would change the result.
            testdev::config cfg;
            net_device *dev = testdev::alloc(cfg, "ol0");
            ASSERT_NE(dev, nullptr);
            dev->request_ops_lock = true;
            if (how == 1)
                cfg.ops.ndo_set_rx_mode = op_set_rx_mode;
            else
                cfg.ops.ndo_set_rx_mode_async = op_set_rx_mode_async;
            dev->net = n;
            // Without this the warning from the first round would still be in the log and be found
            // in the second.
            test_log::clear();
            ASSERT_EQ(testdev::register_locked(dev), 0);
            std::string text = "netdevice: ol0 (uninitialized): ops-locked drivers should use ndo_set_rx_mode_async";
            bool warned = test_log::plain().find(text) != std::string::npos;
            EXPECT_EQ(warned, how == 1) << test_log::plain();
            // The lock request is withdrawn before removal, as in the test above that sets it on a
            // running device.
            dev->request_ops_lock = false;
            remove_dev(dev);
        }
        put_net(n);
        settle_netns();
    });
}

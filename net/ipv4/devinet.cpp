// The IPv4 state of network devices: creation and teardown driven by device events, the
// address lists with primaries, secondaries and promotion, the namespace address hash and the
// lookups on it, address lifetimes and their periodic check, source-address selection and
// confirmation, the address notifier and validator chains and the address messages of
// routing netlink.  The configuration values of devices and of the namespace's "all" and
// "default" records, their sysctl files, netconf messages, the IPv4 link attributes and the
// address ioctls are in the second half.
#include <vorel/arp.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/err.h>
#include <vorel/igmp.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/inet.h>
#include <vorel/inetdevice.h>
#include <vorel/ip_fib.h>
#include <vorel/jhash.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/notifier.h>
#include <vorel/nsproxy.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/route.h>
#include <vorel/rtnetlink.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/timer.h>
#include <vorel/uaccess.h>
#include <vorel/workqueue.h>
#include <uapi/vorel/if_addr.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/route.h>

namespace vorel {

namespace {

constexpr int IPV4_MIN_MTU = 68;
// The address hash has 1 << 8 = 256 buckets. inet_addr_hash shifts by the same constant, so table
// size and hash range change together.
constexpr int IN4_ADDR_HSIZE_SHIFT = 8;
constexpr int IN4_ADDR_HSIZE = 1 << IN4_ADDR_HSIZE_SHIFT;
// The longest pause between two lifetime checks: two minutes. check_lifetime starts from this and
// moves the next run earlier when an address is due sooner.
constexpr unsigned long ADDR_CHECK_FREQUENCY = 120 * HZ;
// Added to an address's age before dividing by HZ, so a check that runs up to a fiftieth of a
// second early still counts the second as complete.
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MINUS = HZ / 50;
// How much later, at most a quarter of a second, the next check may run in order to land on a
// rounded second.
constexpr unsigned long ADDRCONF_TIMER_FUZZ = HZ / 4;
// Room for the largest message rtmsg_ifa builds: 8 bytes of ifaddrmsg, five 4-byte attributes at 8
// each (address, local, broadcast, flags, priority), label 20, cache info 20, protocol 8, which is
// 96. A new attribute in inet_fill_ifaddr needs this raised, or the WARN_ON in rtmsg_ifa fires.
constexpr size_t IFADDR_MSG_PAYLOAD = 96;

// inetaddr_chain hears of addresses that have been added or removed; inetaddr_validator_chain is
// asked before an address is linked and may refuse it.
blocking_notifier_head inetaddr_chain = {};
blocking_notifier_head inetaddr_validator_chain = {};

// Gives the big-endian value as a plain u32, the form in which addresses are stored in in_ifaddr.
inline u32 htonl_(u32 v) { return cpu_to_be32(v).raw; }

// ---- the namespace address hash -------------------------------------------------------------------

u32 inet_addr_hash(const net *n, u32 addr)
{
    // The per-namespace salt makes the bucket of an address differ between namespaces.
    u32 h = jhash_1word(addr, n->hash_salt);
    // Multiplies modulo 2^32 and keeps the top 8 bits (a shift by 32 - 8 = 24), so the result lies
    // in 0 to 255 and needs no further bounds check.
    return (h * 0x61C88647u) >> (32 - IN4_ADDR_HSIZE_SHIFT);
}

// The key is ifa_local, so that field must not change while the record is hashed; code that alters
// it removes the address first and inserts it again. New records go to the head of the bucket, so
// of two equal local addresses in a namespace the later one is found first.
void inet_hash_insert(net *n, in_ifaddr *ifa)
{
    ASSERT_RTNL();
    hlist_add_head_rcu(&ifa->hash, &n->ipv4.inet_addr_lst[inet_addr_hash(n, ifa->ifa_local)]);
}

void inet_hash_remove(in_ifaddr *ifa)
{
    ASSERT_RTNL();
    // The init variant leaves the node marked as unhashed, so the record can be hashed again when
    // inet_del_ifa is called without destroying it.
    hlist_del_init_rcu(&ifa->hash);
}

// ---- records ----------------------------------------------------------------------------------------

void inet_rcu_free_ifa(rcu_head *head)
{
    // Runs after a grace period. The reference on the in_device is dropped only here because RCU
    // readers that still hold the address may follow ifa_dev until then.
    in_ifaddr *ifa = container_of(head, in_ifaddr, rcu);
    in_dev_put(ifa->ifa_dev);
    kfree(ifa);
}

// Second stage of in_dev_finish_destroy: the record and its multicast hash stay readable until
// readers that fetched dev->ip_ptr earlier have left their RCU sections.
void in_dev_free_rcu(rcu_head *head)
{
    in_device *idev = container_of(head, in_device, rcu);
    kfree(idev->mc_hash);
    kfree(idev);
}

// Cancels the namespace's lifetime check and runs it at once.
void addr_check_now(net *n)
{
    // Queuing alone would leave work that is already pending at its old, possibly distant, time;
    // cancelling first makes the zero delay take effect. check_lifetime then works out the next
    // run from all addresses, the changed one included.
    cancel_delayed_work(&n->ipv4.addr_chk_work);
    queue_delayed_work(system_power_efficient_wq, &n->ipv4.addr_chk_work, 0);
}

// Sets lifetimes in seconds, counted from now. Infinite validity sets the permanent flag, which
// makes check_lifetime skip the address. Finite values are capped at ADDRCONF_TIMER_FUZZ_MAX_SECS.
// For example, valid 100 and preferred 0 gives an address that is deprecated at once and expires
// after 100 seconds.
void set_ifa_lifetime(in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft)
{
    // Both flags are recomputed from the arguments, so renewing an address can lift an earlier
    // deprecation or end its permanence.
    ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
    unsigned long timeout = valid_lft;
    if (valid_lft == INFINITY_LIFE_TIME)
        ifa->ifa_flags |= IFA_F_PERMANENT;
    else
        ifa->ifa_valid_lft = u32(timeout < ADDRCONF_TIMER_FUZZ_MAX_SECS ? timeout : ADDRCONF_TIMER_FUZZ_MAX_SECS);
    if (prefered_lft != INFINITY_LIFE_TIME) {
        timeout = prefered_lft;
        ifa->ifa_preferred_lft =
            u32(timeout < ADDRCONF_TIMER_FUZZ_MAX_SECS ? timeout : ADDRCONF_TIMER_FUZZ_MAX_SECS);
        // A preferred lifetime of zero has already run out, so the flag is set here instead of
        // waiting for the next check.
        if (!timeout)
            ifa->ifa_flags |= IFA_F_DEPRECATED;
    }
    // The update stamp restarts with every call; ages are measured from it.
    WRITE_ONCE(ifa->ifa_tstamp, jiffies);
    // The creation stamp is written only while it is still zero, so a renewed address keeps its
    // original one.
    if (!ifa->ifa_cstamp)
        WRITE_ONCE(ifa->ifa_cstamp, ifa->ifa_tstamp);
}

// Called wherever an address is configured: by netlink, by ioctl and when loopback comes up.
// devinet_copy_dflt_conf skips values whose state bit is set, so later changes of the "default"
// record no longer reach this device.
void mark_all_set(in_device *in_dev)
{
    ipv4_devconf_setall_raw(&in_dev->cnf);
    // The ARP parameters of the device would be marked too; no device holds any yet.
}

} // namespace

// ---- device state -----------------------------------------------------------------------------------

static int devinet_sysctl_register(in_device *idev);
// Declared ahead because inetdev_init, inetdev_destroy and the device events need the sysctl
// functions, which are defined with the configuration code further down.
static void devinet_sysctl_unregister(in_device *idev);

// The names of the namespace's own configuration directories, which no device may take.
static bool devinet_reserved_name(const char *name) { return !strcmp(name, "default") || !strcmp(name, "all"); }

// Null when the index is unknown or the device has no IPv4 state. No reference is taken and the
// RCU section ends before the return, so the caller must keep the state alive itself;
// inet_rtm_deladdr does so by holding RTNL.
in_device *inetdev_by_index(net *n, int ifindex)
{
    rcu_read_lock();
    net_device *dev = dev_get_by_index_rcu(n, ifindex);
    in_device *in_dev = dev ? rcu_dereference(dev->ip_ptr) : nullptr;
    rcu_read_unlock();
    return in_dev;
}

// Expects a record whose address and multicast lists are empty and whose dead flag is set. A
// record that is not marked dead is reported and not freed, which is why both inetdev_destroy and
// the failure path of inetdev_init set the flag before their put.
void in_dev_finish_destroy(in_device *idev)
{
    net_device *dev = idev->dev;
    WARN_ON(idev->ifa_list);
    WARN_ON(idev->mc_list);
    // Gives back the device reference that inetdev_init took with dev_hold.
    netdev_put(dev);
    if (!idev->dead)
        printk("\0013Freeing alive in_device %p\n", static_cast<void *>(idev));
    else
        call_rcu(&idev->rcu, in_dev_free_rcu);
}

// Builds the IPv4 state of a device under RTNL and returns it or an error pointer, never null. The
// values start as a copy of the namespace's "default" record, so later changes there arrive only
// through devinet_copy_dflt_conf. The single reference set here belongs to dev->ip_ptr and is
// dropped by inetdev_destroy.
in_device *inetdev_init(net_device *dev)
{
    ASSERT_RTNL();
    net *n = dev_net(dev);
    auto *in_dev = static_cast<in_device *>(kzalloc(sizeof(in_device), GFP_KERNEL));
    if (!in_dev)
        return ERR_PTR<in_device>(-ENOMEM);
    memcpy(in_dev->cnf.data, n->ipv4.devconf_dflt->data, sizeof(in_dev->cnf.data));
    // The state bits are copied with the values: one that is set in "default" also counts as set
    // here.
    memcpy(in_dev->cnf.state, n->ipv4.devconf_dflt->state, sizeof(in_dev->cnf.state));
    in_dev->cnf.sysctl = nullptr;
    in_dev->dev = dev;
    // No device reference is held and nothing has been published yet, so a plain kfree undoes this
    // step; later failures have to go through in_dev_put.
    if (arp_dev_parms_attach(in_dev)) {
        kfree(in_dev);
        return ERR_PTR<in_device>(-ENOMEM);
    }
    // Large receive offload merges incoming packets, which does not fit forwarding them, so a
    // device that inherits forwarding has it switched off from the start.
    if (IN_DEV_FORWARD(in_dev))
        dev_disable_lro(dev);
    dev_hold(dev);
    refcount_set(&in_dev->refcnt, 1);
    // The blackhole device gets neither sysctl files nor multicast set-up.
    if (dev != blackhole_netdev) {
        int err = devinet_sysctl_register(in_dev);
        if (err) {
            // The dead flag must precede the put: in_dev_finish_destroy would otherwise only print
            // a message and keep the memory.
            in_dev->dead = true;
            arp_dev_parms_release(in_dev);
            in_dev_put(in_dev);
            return ERR_PTR<in_device>(err);
        }
        ip_mc_init_dev(in_dev);
        // State can be created for a device that is already up, for instance when its MTU grows.
        // No NETDEV_UP follows in that case, so the multicast side is started here.
        if (dev->flags & IFF_UP)
            ip_mc_up(in_dev);
    }
    // Published last, so an RCU reader that finds the pointer sees a fully set-up record.
    rcu_assign_pointer(dev->ip_ptr, in_dev);
    return in_dev;
}

// Tears the device's IPv4 state down: every address goes, then the state itself.
static void inetdev_destroy(in_device *in_dev)
{
    ASSERT_RTNL();
    net_device *dev = in_dev->dev;
    // Set before the addresses go: __inet_del_ifa then neither promotes a secondary nor removes
    // secondaries along with their primary, and the loop below takes the addresses off one at a
    // time.
    in_dev->dead = true;
    ip_mc_destroy_dev(in_dev);
    while (in_ifaddr *ifa = in_dev->ifa_list) {
        // Always deletes through the list head, so the list shrinks by one in each round. The
        // record is kept by the zero and freed on the next line.
        inet_del_ifa(in_dev, &in_dev->ifa_list, 0);
        inet_free_ifa(ifa);
    }
    // New readers find no IPv4 state from here on; those already holding the pointer are covered
    // by the RCU delay before the memory is freed.
    rcu_assign_pointer(dev->ip_ptr, static_cast<in_device *>(nullptr));
    devinet_sysctl_unregister(in_dev);
    arp_dev_parms_release(in_dev);
    arp_ifdown(dev);
    // Drops the reference from inetdev_init. Addresses waiting for their grace period hold their
    // own, so the state can outlive this call.
    in_dev_put(in_dev);
}

// ---- addresses --------------------------------------------------------------------------------------

in_ifaddr *inet_alloc_ifa(in_device *in_dev)
{
    // The record starts zeroed and unlinked. It holds a reference on in_dev, so it must end up
    // either in __inet_insert_ifa, which takes it over, or in inet_free_ifa.
    auto *ifa = static_cast<in_ifaddr *>(kzalloc(sizeof(in_ifaddr), GFP_KERNEL_ACCOUNT));
    if (!ifa)
        return nullptr;
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    INIT_HLIST_NODE(&ifa->hash);
    return ifa;
}

// Frees after a grace period and drops the in_device reference then. It does not unlink anything:
// the address must already be off the list and out of the hash, or never have been there.
void inet_free_ifa(in_ifaddr *ifa) { call_rcu(&ifa->rcu, inet_rcu_free_ifa); }

int inet_addr_onlink(in_device *in_dev, u32 a, u32 b)
{
    rcu_read_lock();
    in_dev_for_each_ifa_rcu(ifa, in_dev)
    {
        if (inet_ifa_match(a, ifa) && (!b || inet_ifa_match(b, ifa))) {
            rcu_read_unlock();
            return 1;
        }
    }
    rcu_read_unlock();
    return 0;
}

// The caller must be in an RCU read section and may use the result only inside it. A namespace
// without a hash table, before set-up or after teardown, yields null.
in_ifaddr *inet_lookup_ifaddr_rcu(net *n, u32 addr)
{
    if (!n->ipv4.inet_addr_lst)
        return nullptr;
    u32 hash = inet_addr_hash(n, addr);
    // Different addresses can share a bucket, so the full address is compared.
    for (in_ifaddr *ifa : hlist_entries_rcu(&n->ipv4.inet_addr_lst[hash], &in_ifaddr::hash))
        if (ifa->ifa_local == addr)
            return ifa;
    return nullptr;
}

// Finds the device that owns a local address: first by the address hash, then by a local route.
// With devref the caller gets a reference to put; without it, the pointer is valid only as long as
// the caller keeps the device alive by other means.
net_device *__ip_dev_find(net *n, u32 addr, bool devref)
{
    net_device *result = nullptr;
    rcu_read_lock();
    in_ifaddr *ifa = inet_lookup_ifaddr_rcu(n, addr);
    if (ifa) {
        result = ifa->ifa_dev->dev;
    } else {
        // An address the local table knows (a local route) belongs to the route's device.
        fib_table *local = fib_get_table(n, RT_TABLE_LOCAL);
        if (local) {
            flowi4 fl4 = {};
            fl4.daddr = addr;
            fib_result res = {};
            if (!fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF) && res.type == RTN_LOCAL && res.nhc)
                result = res.nhc->nhc_dev;
        }
    }
    // The reference has to be taken before the RCU section ends, while the device cannot yet be
    // freed.
    if (result && devref)
        dev_hold(result);
    rcu_read_unlock();
    return result;
}

in_ifaddr *inet_ifa_byprefix(in_device *in_dev, u32 prefix, u32 mask)
{
    ASSERT_RTNL();
    in_dev_for_each_ifa_rtnl(ifa, in_dev)
    {
        if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
            return ifa;
    }
    return nullptr;
}

int register_inetaddr_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&inetaddr_chain, nb); }
int unregister_inetaddr_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}
// Validators receive an in_validator_info, not an in_ifaddr, and an error they return makes
// __inet_insert_ifa drop the new address.
int register_inetaddr_validator_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_register(&inetaddr_validator_chain, nb);
}
int unregister_inetaddr_validator_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&inetaddr_validator_chain, nb);
}

// Removes the address that *ifap points to; ifap must be the link holding it, the list head or the
// ifa_next of its predecessor. nlh and portid identify the requester in the announcements. With
// destroy 0 the record stays with the caller, who can change it and insert it again.
void __inet_del_ifa(in_device *in_dev, in_ifaddr **ifap, int destroy, const nlmsghdr *nlh, u32 portid)
{
    ASSERT_RTNL();
    in_ifaddr *ifa1 = *ifap;
    in_ifaddr *promote = nullptr;
    in_ifaddr *prev_prom = nullptr;
    // The link behind which a promoted address will be placed. It advances past each later primary
    // whose scope value is at least that of ifa1.
    in_ifaddr **last_prim = ifap;
    bool do_promote = IN_DEV_PROMOTE_SECONDARIES(in_dev);

    // 1. A primary of a live device takes its secondaries with it, or hands over to the first
    // of them.
    if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && !in_dev->dead) {
        // ifap1 always points to the link that leads to the address under inspection, so a
        // secondary can be cut out without searching for its predecessor.
        in_ifaddr **ifap1 = &ifa1->ifa_next;
        while (in_ifaddr *ifa = *ifap1) {
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
                last_prim = &ifa->ifa_next;
            // Only secondaries with the same mask and the same subnet belong to ifa1; everything
            // else is stepped over and remembered as the possible predecessor of the candidate.
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
                !inet_ifa_match(ifa1->ifa_address, ifa)) {
                ifap1 = &ifa->ifa_next;
                prev_prom = ifa;
                continue;
            }
            // Without promotion the secondary goes completely: hash, list, message, notifier,
            // memory. ifap1 stays where it is because it now leads to the next address.
            if (!do_promote) {
                inet_hash_remove(ifa);
                rcu_assign_pointer(*ifap1, ifa->ifa_next);
                rtmsg_ifa(RTM_DELADDR, ifa, nlh, portid);
                blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa);
                inet_free_ifa(ifa);
            } else {
                // The first matching secondary becomes the candidate. It stays linked until ifa1
                // is gone, and later secondaries of the subnet are left to the loops below.
                promote = ifa;
                break;
            }
        }
    }

    // 2. The FIB hears that ifa1 goes for the addresses of its subnet from the candidate on.
    if (promote) {
        // Runs while ifa1 is still listed. The loop after the promotion adds the routes of the
        // remaining secondaries back, then with the new primary in place.
        for (in_ifaddr *ifa = promote; ifa; ifa = ifa->ifa_next)
            if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa))
                fib_del_ifaddr(ifa, ifa1);
    }

    // 3. Unlink ifa1 and tell everybody.
    rcu_assign_pointer(*ifap, ifa1->ifa_next);
    // From here lookups by address no longer find ifa1, but the record itself is intact for the
    // message and the listeners.
    inet_hash_remove(ifa1);
    // The message precedes the notifier chain, so whatever listeners announce in response comes
    // after it.
    rtmsg_ifa(RTM_DELADDR, ifa1, nlh, portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa1);

    // 4. The candidate becomes primary, at the place of the last primary of its scope.
    if (promote) {
        // Saved before the candidate moves, because the move changes its ifa_next and the last
        // loop must visit the addresses that originally followed it.
        in_ifaddr *next_sec = promote->ifa_next;
        if (prev_prom) {
            // The candidate was not directly behind ifa1: move it.
            rcu_assign_pointer(prev_prom->ifa_next, next_sec);
            // Read after the candidate has been unlinked: last_prim may be the very link that led
            // to it, and would then give the candidate itself as its own successor.
            in_ifaddr *last_sec = *last_prim;
            rcu_assign_pointer(promote->ifa_next, last_sec);
            rcu_assign_pointer(*last_prim, promote);
        }
        // The flag is cleared before the message and the notifier, so both already describe a
        // primary address.
        promote->ifa_flags &= ~IFA_F_SECONDARY;
        rtmsg_ifa(RTM_NEWADDR, promote, nlh, portid);
        blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, promote);
        for (in_ifaddr *ifa = next_sec; ifa; ifa = ifa->ifa_next) {
            if (ifa1->ifa_mask != ifa->ifa_mask || !inet_ifa_match(ifa1->ifa_address, ifa))
                continue;
            // The candidate is not handled here: the loop starts behind it, and it was announced
            // with NETDEV_UP just before.
            fib_add_ifaddr(ifa);
        }
    }
    if (destroy)
        inet_free_ifa(ifa1);
}

void inet_del_ifa(in_device *in_dev, in_ifaddr **ifap, int destroy) { __inet_del_ifa(in_dev, ifap, destroy, nullptr, 0); }

// Takes over ifa in every case: it is linked into the device's list on success and freed on any
// refusal, so the caller must not touch it after an error. A zero local address is dropped with
// result 0. Duplicates give -EEXIST, and a subnet already present with another scope gives
// -EINVAL.
int __inet_insert_ifa(in_ifaddr *ifa, const nlmsghdr *nlh, u32 portid, netlink_extack *extack)
{
    ASSERT_RTNL();
    in_device *in_dev = ifa->ifa_dev;
    if (!ifa->ifa_local) {
        inet_free_ifa(ifa);
        return 0;
    }
    // Bits without a meaning for IPv4 go, and the secondary bit is decided here.
    ifa->ifa_flags &= ~(IFA_F_SECONDARY | IFA_F_NODAD | IFA_F_OPTIMISTIC | IFA_F_DADFAILED | IFA_F_HOMEADDRESS |
                        IFA_F_TENTATIVE | IFA_F_MANAGETEMPADDR | IFA_F_STABLE_PRIVACY);
    // A primary is placed behind the last primary whose scope value is equal or higher, which
    // keeps primaries in descending order of scope value. With 254 and 0 listed, a new one of 253
    // goes between them.
    in_ifaddr **last_primary = &in_dev->ifa_list;
    in_ifaddr **ifap = &in_dev->ifa_list;
    while (in_ifaddr *ifa1 = *ifap) {
        if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
            last_primary = &ifa1->ifa_next;
        // Same mask and same subnet as an existing address: either a duplicate or a secondary. The
        // walk goes on after the flag is set because a duplicate may still come later in the list.
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
            if (ifa1->ifa_local == ifa->ifa_local) {
                inet_free_ifa(ifa);
                return -EEXIST;
            }
            if (ifa1->ifa_scope != ifa->ifa_scope) {
                nl_set_err_msg(extack, "ipv4: Invalid scope value");
                inet_free_ifa(ifa);
                return -EINVAL;
            }
            ifa->ifa_flags |= IFA_F_SECONDARY;
        }
        ifap = &ifa1->ifa_next;
    }

    // Listeners may veto the address before it is seen.
    in_validator_info ivi = {ifa->ifa_address, in_dev, extack};
    int ret = blocking_notifier_call_chain(&inetaddr_validator_chain, NETDEV_UP, &ivi);
    // Turns the chain's return code into 0 or a negative errno.
    ret = notifier_to_errno(ret);
    if (ret) {
        inet_free_ifa(ifa);
        return ret;
    }

    // After the walk ifap is the link at the end of the list, which is where a secondary stays; a
    // primary moves forward to its place by scope.
    if (!(ifa->ifa_flags & IFA_F_SECONDARY))
        ifap = last_primary;
    // The new record gets its successor before the list points to it, so readers walking under RCU
    // never meet a broken chain.
    rcu_assign_pointer(ifa->ifa_next, *ifap);
    rcu_assign_pointer(*ifap, ifa);
    net *n = dev_net(in_dev->dev);
    inet_hash_insert(n, ifa);
    // The new address may expire earlier than the currently planned check.
    addr_check_now(n);

    rtmsg_ifa(RTM_NEWADDR, ifa, nlh, portid);
    // Runs after linking, hashing and the netlink message, so listeners can already find the
    // address by lookup.
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, ifa);
    return 0;
}

int inet_insert_ifa(in_ifaddr *ifa) { return __inet_insert_ifa(ifa, nullptr, 0, nullptr); }

u32 inet_select_addr(const net_device *dev, u32 dst, int scope)
{
    u32 addr = 0;
    int localnet_scope = RT_SCOPE_HOST;
    rcu_read_lock();
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (in_dev) {
        if (IN_DEV_ROUTE_LOCALNET(in_dev))
            localnet_scope = RT_SCOPE_LINK;
        in_dev_for_each_ifa_rcu(ifa, in_dev)
        {
            if (ifa->ifa_flags & IFA_F_SECONDARY)
                continue;
            // The smaller of the two scope values: an address of scope 254 counts as 253 when
            // localnet_scope is 253, and addresses of lower scope values are unchanged. A value
            // above the requested scope excludes the address.
            int s = ifa->ifa_scope < localnet_scope ? ifa->ifa_scope : localnet_scope;
            if (s > scope)
                continue;
            if (!dst || inet_ifa_match(dst, ifa)) {
                addr = ifa->ifa_local;
                break;
            }
            // Only the first usable address is remembered; the walk continues in case a later one
            // shares dst's subnet.
            if (!addr)
                addr = ifa->ifa_local;
        }
    }
    if (!addr) {
        // Any device's first primary address that is not link scope and within scope.
        net *n = dev_net(dev);
        for (net_device *d : list_entries_rcu(&n->devices->dev_base_head, &net_device::dev_list)) {
            in_device *idev = __in_dev_get_rcu(d);
            if (!idev)
                continue;
            in_dev_for_each_ifa_rcu(ifa, idev)
            {
                // Link-scope addresses are left out because they mean something only on their own
                // link, not on the device asked about.
                if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope != RT_SCOPE_LINK &&
                    ifa->ifa_scope <= scope) {
                    addr = ifa->ifa_local;
                    break;
                }
            }
            if (addr)
                break;
        }
    }
    rcu_read_unlock();
    return addr;
}

// Looks for two things that may come from different entries: addr, an acceptable address (equal to
// local, or any when local is 0, within scope), and same, a subnet holding both local and dst
// where given. The result is addr only if both were found, else 0. The caller must be in an RCU
// read section.
static u32 confirm_addr_indev(in_device *in_dev, u32 dst, u32 local, int scope)
{
    int localnet_scope = IN_DEV_ROUTE_LOCALNET(in_dev) ? RT_SCOPE_LINK : RT_SCOPE_HOST;
    u32 addr = 0;
    bool same = false;
    in_dev_for_each_ifa_rcu(ifa, in_dev)
    {
        int min_scope = ifa->ifa_scope < localnet_scope ? ifa->ifa_scope : localnet_scope;
        if (!addr && (local == ifa->ifa_local || !local) && min_scope <= scope) {
            addr = ifa->ifa_local;
            // The subnet condition was already met by an earlier entry, so the acceptable address
            // completes the answer.
            if (same)
                break;
        }
        if (!same) {
            same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
            if (same && addr) {
                // With local given, addr is that very address; without dst there is no subnet to
                // compare. In both cases the address found stands.
                if (local || !dst)
                    break;
                // An earlier address of another subnet: is it in this one?
                if (inet_ifa_match(addr, ifa))
                    break;
                if (min_scope <= scope) {
                    addr = ifa->ifa_local;
                    break;
                }
                // This subnet fits but its address is out of scope, so the search goes on for
                // another one.
                same = false;
            }
        }
    }
    return same ? addr : 0;
}

// With in_dev given only that device is searched, and no RCU section is opened here, so the caller
// must hold one. A null in_dev searches all devices of the namespace and returns the first
// confirmed address.
u32 inet_confirm_addr(net *n, in_device *in_dev, u32 dst, u32 local, int scope)
{
    if (in_dev)
        return confirm_addr_indev(in_dev, dst, local, scope);
    u32 addr = 0;
    rcu_read_lock();
    for (net_device *dev : list_entries_rcu(&n->devices->dev_base_head, &net_device::dev_list)) {
        in_device *idev = __in_dev_get_rcu(dev);
        if (idev) {
            addr = confirm_addr_indev(idev, dst, local, scope);
            if (addr)
                break;
        }
    }
    rcu_read_unlock();
    return addr;
}

// ---- lifetimes --------------------------------------------------------------------------------------

static void check_lifetime(work_item *work)
{
    delayed_work *dw = container_of(work, delayed_work, work);
    net *n = container_of(dw, net, ipv4.addr_chk_work);
    // One reading of the clock serves all buckets, so every age in this run refers to the same
    // moment.
    unsigned long now = jiffies;
    unsigned long next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);

    for (int i = 0; i < IN4_ADDR_HSIZE; i++) {
        bool change_needed = false;
        rcu_read_lock();
        for (in_ifaddr *ifa : hlist_entries_rcu(&n->ipv4.inet_addr_lst[i], &in_ifaddr::hash)) {
            // The fields are read once each, without a lock, while a netlink request may be
            // changing them. The second pass reads them again under RTNL before acting on them.
            u32 flags = READ_ONCE(ifa->ifa_flags);
            if (flags & IFA_F_PERMANENT)
                continue;
            u32 preferred_lft = READ_ONCE(ifa->ifa_preferred_lft);
            u32 valid_lft = READ_ONCE(ifa->ifa_valid_lft);
            unsigned long tstamp = READ_ONCE(ifa->ifa_tstamp);
            // Rounding up by a fiftieth of a second keeps an expiry due now from waiting a
            // whole extra round.
            unsigned long age = (now - tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
            if (valid_lft != INFINITY_LIFE_TIME && age >= valid_lft) {
                change_needed = true;
            } else if (preferred_lft == INFINITY_LIFE_TIME) {
                continue;
            } else if (age >= preferred_lft) {
                // Past its preferred time the address next needs attention when its validity ends,
                // whether or not it carries the flag yet.
                if (time_before(tstamp + valid_lft * HZ, next))
                    next = tstamp + valid_lft * HZ;
                if (!(flags & IFA_F_DEPRECATED))
                    change_needed = true;
            } else if (time_before(tstamp + preferred_lft * HZ, next)) {
                // Still preferred: the end of that period comes first, as newly requested
                // addresses cannot have a preferred lifetime above the valid one.
                next = tstamp + preferred_lft * HZ;
            }
        }
        rcu_read_unlock();
        if (!change_needed)
            continue;
        // Under RTNL the bucket is walked afresh after each change: a deletion may take other
        // addresses of the bucket with it, and the announcements may sleep.
        rtnl_lock();
        // Each round handles one address. It ends because an expired address leaves the bucket and
        // a deprecated one gets the flag that excludes it from the next search.
        for (;;) {
            in_ifaddr *victim = nullptr;
            bool expire = false;
            for (in_ifaddr *ifa : hlist_entries(&n->ipv4.inet_addr_lst[i], &in_ifaddr::hash)) {
                if (ifa->ifa_flags & IFA_F_PERMANENT)
                    continue;
                // With HZ at 1000, an address stamped 59985 ticks ago gives (59985 + 20) / 1000 =
                // 60 and counts as 60 seconds old.
                unsigned long age = (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
                if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
                    victim = ifa;
                    expire = true;
                    break;
                }
                if (ifa->ifa_preferred_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_preferred_lft &&
                    !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
                    victim = ifa;
                    break;
                }
            }
            if (!victim)
                break;
            if (expire) {
                in_device *in_dev = victim->ifa_dev;
                in_ifaddr **ifap = &in_dev->ifa_list;
                // inet_del_ifa needs the link that points to the victim, and the hash entry does
                // not know its predecessor in the device's list.
                while (*ifap && *ifap != victim)
                    ifap = &(*ifap)->ifa_next;
                if (!*ifap)
                    break; // hashed but not listed: cannot happen, and must not loop
                inet_del_ifa(in_dev, ifap, 1);
            } else {
                // Deprecation only changes the flag: the address stays configured, and user space
                // learns of it by another new-address message.
                victim->ifa_flags |= IFA_F_DEPRECATED;
                rtmsg_ifa(RTM_NEWADDR, victim, nullptr, 0);
            }
        }
        rtnl_unlock();
    }

    unsigned long next_sec = round_jiffies_up(next);
    unsigned long next_sched = next;
    // A whole second is taken when it is not much later.
    if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ))
        next_sched = next_sec;
    // Read again because the walk may have waited for RTNL. The next run is then at least one
    // second away, even when a deadline has already passed.
    now = jiffies;
    if (time_before(next_sched, now + HZ))
        next_sched = now + HZ;
    queue_delayed_work(system_power_efficient_wq, &n->ipv4.addr_chk_work, next_sched - now);
}

// ---- address messages -------------------------------------------------------------------------------

u32 cstamp_delta(unsigned long cstamp) { return (u32(cstamp) * 100u + 30000000u) / 1000u; }

namespace {

// The two stamps are converted by cstamp_delta; the lifetimes go out as passed, already reduced by
// the caller to what is left of them.
int put_cacheinfo(skbuff *skb, unsigned long cstamp, unsigned long tstamp, u32 preferred, u32 valid)
{
    ifa_cacheinfo ci;
    ci.cstamp = cstamp_delta(cstamp);
    ci.tstamp = cstamp_delta(tstamp);
    ci.ifa_prefered = preferred;
    ci.ifa_valid = valid;
    return nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci);
}

// What a message needs besides the address itself. netnsid below 0 leaves the namespace attribute
// out; ifindex is a device filter that only the dump uses.
struct inet_fill_args {
    u32 portid;
    u32 seq;
    int event;
    unsigned int flags;
    int netnsid;
    int ifindex;
};

// Appends one address message to skb, for notifications as well as dumps. It returns 0, or
// -EMSGSIZE when the buffer is full, in which case the partial message has been taken back and
// those before it remain.
int inet_fill_ifaddr(skbuff *skb, const in_ifaddr *ifa, const inet_fill_args *args)
{
    nlmsghdr *nlh = nlmsg_put(skb, args->portid, args->seq, args->event, sizeof(ifaddrmsg), int(args->flags));
    if (!nlh)
        return -EMSGSIZE;
    auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
    ifm->ifa_family = 2;
    ifm->ifa_prefixlen = ifa->ifa_prefixlen;
    u32 flags = READ_ONCE(ifa->ifa_flags);
    // The header has only 8 bits for flags; the full 32 go into the IFA_FLAGS attribute further
    // down.
    ifm->ifa_flags = u8(flags);
    ifm->ifa_scope = ifa->ifa_scope;
    ifm->ifa_index = u32(ifa->ifa_dev->dev->ifindex);

    if (args->netnsid >= 0 && nla_put_s32(skb, IFA_TARGET_NETNSID, args->netnsid))
        goto nla_put_failure;

    {
        u32 preferred, valid;
        unsigned long tstamp = READ_ONCE(ifa->ifa_tstamp);
        // Reports remaining time, not the configured lifetimes. With preferred 60 and valid 100,
        // 70 seconds after the stamp the message says 0 and 30. The comparisons prevent the
        // unsigned subtraction from wrapping.
        if (!(flags & IFA_F_PERMANENT)) {
            preferred = READ_ONCE(ifa->ifa_preferred_lft);
            valid = READ_ONCE(ifa->ifa_valid_lft);
            if (preferred != INFINITY_LIFE_TIME) {
                u32 tval = u32((jiffies - tstamp) / HZ);
                preferred = preferred > tval ? preferred - tval : 0;
                if (valid != INFINITY_LIFE_TIME)
                    valid = valid > tval ? valid - tval : 0;
            }
        } else {
            preferred = INFINITY_LIFE_TIME;
            valid = INFINITY_LIFE_TIME;
        }
        // Attributes whose value is zero or empty are left out, except for the flags and the cache
        // info, which are always sent.
        if ((ifa->ifa_address && nla_put_u32(skb, IFA_ADDRESS, ifa->ifa_address)) ||
            (ifa->ifa_local && nla_put_u32(skb, IFA_LOCAL, ifa->ifa_local)) ||
            (ifa->ifa_broadcast && nla_put_u32(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
            (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
            (ifa->ifa_proto && nla_put_u8(skb, IFA_PROTO, ifa->ifa_proto)) ||
            nla_put_u32(skb, IFA_FLAGS, flags) ||
            (ifa->ifa_rt_priority && nla_put_u32(skb, IFA_RT_PRIORITY, ifa->ifa_rt_priority)) ||
            put_cacheinfo(skb, READ_ONCE(ifa->ifa_cstamp), tstamp, preferred, valid))
            goto nla_put_failure;
    }
    nlmsg_end(skb, nlh);
    return 0;

nla_put_failure:
    // Cuts the unfinished message off again, so a dump can deliver the complete ones and resume
    // with this address.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Attribute checks shared by the add, delete and dump requests, filled in at compile time by
// attribute number.
struct ifa_policy_table {
    nla_policy p[IFA_MAX + 1];
    constexpr ifa_policy_table() : p{}
    {
        p[IFA_LOCAL] = NLA_POLICY(NLA_U32);
        p[IFA_ADDRESS] = NLA_POLICY(NLA_U32);
        p[IFA_BROADCAST] = NLA_POLICY(NLA_U32);
        // At most 15 characters, which leaves room for the terminating zero in ifa_label.
        p[IFA_LABEL] = NLA_POLICY(NLA_STRING, IFNAMSIZ - 1);
        // The length check here is what lets inet_rtm_newaddr copy a whole ifa_cacheinfo out of
        // the attribute.
        p[IFA_CACHEINFO] = NLA_POLICY(NLA_UNSPEC, sizeof(ifa_cacheinfo));
        p[IFA_FLAGS] = NLA_POLICY(NLA_U32);
        p[IFA_RT_PRIORITY] = NLA_POLICY(NLA_U32);
        p[IFA_TARGET_NETNSID] = NLA_POLICY(NLA_S32);
        p[IFA_PROTO] = NLA_POLICY(NLA_U8);
    }
};
constexpr ifa_policy_table ifa_ipv4_policy_tab;
const nla_policy *const ifa_ipv4_policy = ifa_ipv4_policy_tab.p;

} // namespace

// Sends an address event to the IPv4 address group. nlh, when given, is the request that caused it
// and supplies the sequence number. Nothing is returned: if no message can be built, the error is
// recorded on the group's listeners so they can tell that they missed one.
void rtmsg_ifa(int event, in_ifaddr *ifa, const nlmsghdr *nlh, u32 portid)
{
    net *n = dev_net(ifa->ifa_dev->dev);
    // Without the namespace's routing netlink socket there is nobody to tell.
    if (!n->rtnl)
        return;
    inet_fill_args fillargs = {portid, nlh ? nlh->nlmsg_seq : 0, event, 0, -1, 0};
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(IFADDR_MSG_PAYLOAD, GFP_KERNEL);
    if (skb) {
        err = inet_fill_ifaddr(skb, ifa, &fillargs);
        if (err < 0) {
            // The buffer is sized for every attribute: a fill that overflows is a defect.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            // The buffer is handed over here, so it must not be freed afterwards.
            rtnl_notify(skb, n, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
            return;
        }
    }
    rtnl_set_sk_err(n, RTNLGRP_IPV4_IFADDR, err);
}

// Deletes the first address of the device that agrees with every attribute given; an attribute
// left out does not restrict the search. The handler is registered as unlocked and takes RTNL
// itself.
static int inet_rtm_deladdr(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(skb->sk);
    nlattr *tb[IFA_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0)
        return err;
    auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
    rtnl_lock();
    in_device *in_dev = inetdev_by_index(n, int(ifm->ifa_index));
    if (!in_dev) {
        nl_set_err_msg(extack, "ipv4: Device not found");
        err = -ENODEV;
        goto out;
    }
    for (in_ifaddr **ifap = &in_dev->ifa_list; in_ifaddr *ifa = *ifap; ifap = &ifa->ifa_next) {
        if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_u32(tb[IFA_LOCAL]))
            continue;
        if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
            continue;
        if (tb[IFA_ADDRESS] &&
            (ifm->ifa_prefixlen != ifa->ifa_prefixlen || !inet_ifa_match(nla_get_u32(tb[IFA_ADDRESS]), ifa)))
            continue;
        // A multicast address leaves its auto-joined group first.
        if (ipv4_is_multicast(ifa->ifa_address))
            ip_mc_autojoin_config(n, false, ifa);
        // ifap is the link that led to this address, as the deletion requires. The loop is left
        // right after, since the record must not be used any more.
        __inet_del_ifa(in_dev, ifap, 1, nlh, NETLINK_CB(skb)->portid);
        err = 0;
        goto out;
    }
    nl_set_err_msg(extack, "ipv4: Address not found");
    err = -EADDRNOTAVAIL;
out:
    rtnl_unlock();
    return err;
}

// Parses a new-address request into a fresh record of the device (RTNL held): the record, or
// an error pointer.  valid and preferred receive the requested lifetimes.
static in_ifaddr *inet_rtm_to_ifa(net *n, nlmsghdr *nlh, nlattr **tb, netlink_extack *extack)
{
    auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
    net_device *dev = __dev_get_by_index(n, int(ifm->ifa_index));
    if (!dev) {
        nl_set_err_msg(extack, "ipv4: Device not found");
        return ERR_PTR<in_ifaddr>(-ENODEV);
    }
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return ERR_PTR<in_ifaddr>(-ENOBUFS);
    in_ifaddr *ifa = inet_alloc_ifa(in_dev);
    if (!ifa)
        return ERR_PTR<in_ifaddr>(-ENOBUFS);
    mark_all_set(in_dev);
    // Without a separate address attribute, ifa_address equals ifa_local. They differ when the
    // request names a peer, as on a point-to-point link.
    if (!tb[IFA_ADDRESS])
        tb[IFA_ADDRESS] = tb[IFA_LOCAL];
    ifa->ifa_prefixlen = ifm->ifa_prefixlen;
    ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
    // The attribute carries all 32 flag bits and replaces the 8-bit header field when present.
    ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
    ifa->ifa_scope = ifm->ifa_scope;
    ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
    ifa->ifa_address = nla_get_u32(tb[IFA_ADDRESS]);
    if (tb[IFA_BROADCAST])
        ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
    // Without a label the address takes the device's name, which is what the address ioctls
    // compare against.
    if (tb[IFA_LABEL])
        nla_strscpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
    else
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    if (tb[IFA_RT_PRIORITY])
        ifa->ifa_rt_priority = nla_get_u32(tb[IFA_RT_PRIORITY]);
    if (tb[IFA_PROTO])
        ifa->ifa_proto = nla_get_u8(tb[IFA_PROTO]);
    return ifa;
}

static in_ifaddr *find_matching_ifa(const in_ifaddr *ifa)
{
    in_device *in_dev = ifa->ifa_dev;
    in_dev_for_each_ifa_rtnl(ifa1, in_dev)
    {
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
            ifa1->ifa_local == ifa->ifa_local)
            return ifa1;
    }
    return nullptr;
}

// Adds an address, or updates an existing one when the request allows replacing. Attributes are
// checked before RTNL is taken. An update touches only priority, protocol and lifetimes; label,
// broadcast address and the other flags of the existing record stay as they are.
static int inet_rtm_newaddr(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(skb->sk);
    nlattr *tb[IFA_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0)
        return err;
    auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
    // inet_make_mask and the message's prefix field expect 0 to 32, so larger values stop here.
    if (ifm->ifa_prefixlen > 32) {
        nl_set_err_msg(extack, "ipv4: Invalid prefix length");
        return -EINVAL;
    }
    if (!tb[IFA_LOCAL]) {
        nl_set_err_msg(extack, "ipv4: Local address is not supplied");
        return -EINVAL;
    }
    // A request without cache info creates a permanent address.
    u32 valid_lft = INFINITY_LIFE_TIME, prefered_lft = INFINITY_LIFE_TIME;
    if (tb[IFA_CACHEINFO]) {
        ifa_cacheinfo ci;
        memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
        // A preferred lifetime may not exceed the valid one, and zero validity is refused. The
        // infinite value is the largest u32, so infinite preferred implies infinite valid, which
        // check_lifetime builds on.
        if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
            nl_set_err_msg(extack, "ipv4: address lifetime invalid");
            return -EINVAL;
        }
        valid_lft = ci.ifa_valid;
        prefered_lft = ci.ifa_prefered;
    }
    if (!nla_get_u32(tb[IFA_LOCAL]))
        return 0;

    rtnl_lock();
    in_ifaddr *ifa = inet_rtm_to_ifa(n, nlh, tb, extack);
    if (IS_ERR(ifa)) {
        err = int(PTR_ERR(ifa));
        goto out;
    }
    {
        in_ifaddr *ifa_existing = find_matching_ifa(ifa);
        if (!ifa_existing) {
            set_ifa_lifetime(ifa, valid_lft, prefered_lft);
            // The group is joined before the address is inserted, so a failed join leaves only an
            // unlinked record to free.
            if (ifa->ifa_flags & IFA_F_MCAUTOJOIN) {
                err = ip_mc_autojoin_config(sock_net(skb->sk), true, ifa);
                if (err < 0) {
                    nl_set_err_msg(extack, "ipv4: Multicast auto join failed");
                    inet_free_ifa(ifa);
                    goto out;
                }
            }
            // Ownership passes here: on an error the record has already been freed.
            err = __inet_insert_ifa(ifa, nlh, NETLINK_CB(skb)->portid, extack);
            goto out;
        }
        // Saved first because the freshly parsed record is given up before the existing one is
        // updated.
        u32 new_metric = ifa->ifa_rt_priority;
        u8 new_proto = ifa->ifa_proto;
        inet_free_ifa(ifa);
        // Only a request with the replace flag and without the exclusive flag may change an
        // existing address.
        if (nlh->nlmsg_flags & NLM_F_EXCL || !(nlh->nlmsg_flags & NLM_F_REPLACE)) {
            nl_set_err_msg(extack, "ipv4: Address already assigned");
            err = -EEXIST;
            goto out;
        }
        ifa = ifa_existing;
        if (ifa->ifa_rt_priority != new_metric) {
            // Called while the record still holds the old metric; the new one is stored
            // afterwards.
            fib_modify_prefix_metric(ifa, new_metric);
            ifa->ifa_rt_priority = new_metric;
        }
        ifa->ifa_proto = new_proto;
        set_ifa_lifetime(ifa, valid_lft, prefered_lft);
        // The new lifetimes may end before the check that is already planned.
        addr_check_now(n);
        rtmsg_ifa(RTM_NEWADDR, ifa, nlh, NETLINK_CB(skb)->portid);
        err = 0;
    }
out:
    rtnl_unlock();
    return err;
}

namespace {

// The dump's position: the next device index and the next address within it.
struct addr_dump_ctx {
    // Kept in the callback's ctx area between calls, so it must fit there, which the assertion
    // below checks.
    unsigned long ifindex;
    long ip_idx;
};
static_assert(sizeof(addr_dump_ctx) <= sizeof(netlink_callback::ctx));

// Checks a dump request in strict mode and fills in the filters. Only the device index and the
// target namespace attribute are allowed. On success with a namespace id, *tgt_net holds a
// reference that inet_dump_addr puts, recognising it by netnsid not being negative.
int inet_valid_dump_ifaddr_req(const nlmsghdr *nlh, inet_fill_args *fillargs, net **tgt_net, sock *sk,
                               netlink_callback *cb)
{
    netlink_extack *extack = cb->extack;
    if (int(nlh->nlmsg_len) < nlmsg_msg_size(sizeof(ifaddrmsg))) {
        nl_set_err_msg(extack, "ipv4: Invalid header for address dump request");
        return -EINVAL;
    }
    auto *ifm = static_cast<const ifaddrmsg *>(nlmsg_data(nlh));
    if (ifm->ifa_prefixlen || ifm->ifa_flags || ifm->ifa_scope) {
        nl_set_err_msg(extack, "ipv4: Invalid values in header for address dump request");
        return -EINVAL;
    }
    fillargs->ifindex = int(ifm->ifa_index);
    if (fillargs->ifindex) {
        // Tells the requester that the answer was limited to the device asked for.
        cb->answer_flags |= NLM_F_DUMP_FILTERED;
        fillargs->flags |= NLM_F_DUMP_FILTERED;
    }
    nlattr *tb[IFA_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy, NL_VALIDATE_STRICT, extack);
    if (err < 0)
        return err;
    for (int i = 0; i <= IFA_MAX; ++i) {
        if (!tb[i])
            continue;
        if (i == IFA_TARGET_NETNSID) {
            fillargs->netnsid = nla_get_s32(tb[i]);
            net *nn = rtnl_get_net_ns_capable(sk, fillargs->netnsid);
            if (IS_ERR(nn)) {
                // Back to -1, so the caller does not put a namespace it never received.
                fillargs->netnsid = -1;
                nl_set_err_msg(extack, "ipv4: Invalid target network namespace id");
                return int(PTR_ERR(nn));
            }
            *tgt_net = nn;
        } else {
            nl_set_err_msg(extack, "ipv4: Unsupported attribute in dump request");
            return -EINVAL;
        }
    }
    return 0;
}

// Dumps one device's addresses, starting at position *s_ip_idx. When the buffer fills, the
// position of the address that did not fit is stored for the next call; after a complete walk it
// is 0.
int in_dev_dump_addr(in_device *in_dev, skbuff *skb, netlink_callback *cb, long *s_ip_idx,
                     const inet_fill_args *fillargs)
{
    long ip_idx = 0;
    int err = 0;
    in_dev_for_each_ifa_rcu(ifa, in_dev)
    {
        if (ip_idx < *s_ip_idx) {
            ip_idx++;
            continue;
        }
        err = inet_fill_ifaddr(skb, ifa, fillargs);
        if (err < 0)
            break;
        ip_idx++;
    }
    *s_ip_idx = err ? ip_idx : 0;
    return err;
}

// The dump's consistency sequence: the device-list generation plus the address generation.
unsigned int inet_base_seq(const net *n)
{
    unsigned int res = n->dev_list_gen + unsigned(atomic_read(&n->ipv4.dev_addr_genid));
    // The sum can be 0, for example after wrapping around; the replacement keeps the sequence
    // nonzero.
    return res ? res : 0x80000000u;
}

// Common dump for unicast and multicast addresses, chosen by type. It is called again until it
// returns 0: each call fills one buffer and stores its position in cb->ctx. A namespace reference
// obtained from the request is put on both ways out.
int inet_dump_addr(skbuff *skb, netlink_callback *cb, int type)
{
    const nlmsghdr *nlh = cb->nlh;
    inet_fill_args fillargs = {NETLINK_CB(cb->skb)->portid, nlh->nlmsg_seq, type, NLM_F_MULTI, -1, 0};
    net *n = sock_net(skb->sk);
    net *tgt_net = n;
    auto *ctx = reinterpret_cast<addr_dump_ctx *>(cb->ctx);
    int err = 0;
    rcu_read_lock();
    if (cb->strict_check) {
        err = inet_valid_dump_ifaddr_req(nlh, &fillargs, &tgt_net, skb->sk, cb);
        if (err < 0)
            goto done;
        if (fillargs.ifindex) {
            // One device: ctx->ifindex marks it done once all its addresses went out.
            if (ctx->ifindex)
                goto done;
            net_device *dev = dev_get_by_index_rcu(tgt_net, fillargs.ifindex);
            if (!dev) {
                err = -ENODEV;
                goto done;
            }
            in_device *in_dev = __in_dev_get_rcu(dev);
            if (!in_dev)
                goto done;
            if (type == RTM_NEWADDR)
                err = in_dev_dump_addr(in_dev, skb, cb, &ctx->ip_idx, &fillargs);
            else
                err = in_dev_dump_ifmcaddr(in_dev, skb, cb, &ctx->ip_idx, fillargs.portid, fillargs.seq, type,
                                           u16(fillargs.flags));
            if (!err)
                ctx->ifindex = 1;
            goto done;
        }
    }
    cb->seq = inet_base_seq(tgt_net);
    {
        unsigned long ifindex = ctx->ifindex;
        while (net_device *dev =
                   static_cast<net_device *>(xa_find(&tgt_net->devices->dev_by_index, &ifindex, ~0ul, XA_PRESENT))) {
            in_device *in_dev = __in_dev_get_rcu(dev);
            if (in_dev) {
                if (type == RTM_NEWADDR)
                    err = in_dev_dump_addr(in_dev, skb, cb, &ctx->ip_idx, &fillargs);
                else
                    err = in_dev_dump_ifmcaddr(in_dev, skb, cb, &ctx->ip_idx, fillargs.portid, fillargs.seq, type,
                                               u16(fillargs.flags));
                if (err < 0)
                    break;
            }
            // xa_find sets ifindex to the index it found, so the next search starts one above it.
            // On a break this step is skipped and the same device is resumed.
            ifindex++;
            ctx->ip_idx = 0;
        }
        ctx->ifindex = ifindex;
    }
    if (skb->len)
        nl_dump_check_consistent(cb, reinterpret_cast<nlmsghdr *>(skb->data));
done:
    // -EMSGSIZE only means that the buffer is full and the dump goes on in another call; other
    // errors end it.
    if (err < 0 && err != -EMSGSIZE) {
        rcu_read_unlock();
        if (fillargs.netnsid >= 0)
            put_net(tgt_net);
        return err;
    }
    rcu_read_unlock();
    if (fillargs.netnsid >= 0)
        put_net(tgt_net);
    // Any bytes written are reported as progress, even with -EMSGSIZE. The error itself comes back
    // only when not a single message fitted.
    return skb->len ? int(skb->len) : err;
}

int inet_dump_ifaddr(skbuff *skb, netlink_callback *cb) { return inet_dump_addr(skb, cb, RTM_NEWADDR); }
int inet_dump_ifmcaddr(skbuff *skb, netlink_callback *cb) { return inet_dump_addr(skb, cb, RTM_GETMULTICAST); }

} // namespace

// ---- device events ----------------------------------------------------------------------------------

static void inetdev_changename(net_device *dev, in_device *in_dev)
{
    int named = 0;
    in_dev_for_each_ifa_rtnl(ifa, in_dev)
    {
        char old[IFNAMSIZ];
        memcpy(old, ifa->ifa_label, IFNAMSIZ);
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        if (named++ == 0)
            goto skip;
        {
            char *dot = strchr(old, ':');
            if (!dot) {
                snprintf(old, IFNAMSIZ, ":%d", named);
                dot = old;
            }
            // Strictly below IFNAMSIZ, so the terminating zero fits. Otherwise the suffix
            // overwrites the end of the name: with a 15-character name and ":1" it is written at
            // offset 16 - 2 - 1 = 13, and the label is exactly 15 characters long.
            if (strlen(dot) + strlen(dev->name) < IFNAMSIZ)
                strcat(ifa->ifa_label, dot);
            else
                strcpy(ifa->ifa_label + (IFNAMSIZ - strlen(dot) - 1), dot);
        }
    skip:
        rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
    }
}

// Requests each address from itself, with sender and target equal, so that neighbours hear which
// hardware address now goes with it.
static void inetdev_send_gratuitous_arp(net_device *dev, in_device *in_dev)
{
    in_dev_for_each_ifa_rtnl(ifa, in_dev)
        arp_send(ARPOP_REQUEST, ETH_P_ARP_PROTO, ifa->ifa_local, dev, ifa->ifa_local, nullptr, dev->dev_addr,
                 nullptr);
}

// Creates, adjusts and destroys the IPv4 state as the device changes, with RTNL held. Without
// state only registration and an MTU change matter, since either can create it. With state, the
// events in the switch apply, and several cases fall through on purpose.
static int inetdev_event(notifier_block *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    in_device *in_dev = __in_dev_get_rtnl(dev);
    ASSERT_RTNL();
    if (!in_dev) {
        if (event == NETDEV_REGISTER) {
            in_dev = inetdev_init(dev);
            if (IS_ERR(in_dev)) {
                // A device named like a configuration directory gets no IPv4 state but still
                // registers; any other failure stops the registration.
                if (PTR_ERR(in_dev) == -EINVAL && devinet_reserved_name(dev->name))
                    return notifier_done;
                return notifier_from_errno(int(PTR_ERR(in_dev)));
            }
            if (dev->flags & IFF_LOOPBACK) {
                IN_DEV_CONF_SET(in_dev, IPV4_DEVCONF_NOXFRM, 1);
                IN_DEV_CONF_SET(in_dev, IPV4_DEVCONF_NOPOLICY, 1);
            }
        } else if (event == NETDEV_CHANGEMTU) {
            // A device whose MTU grew large enough for IPv4 gets its state back.
            if (int(dev->mtu) >= IPV4_MIN_MTU) {
                in_dev = inetdev_init(dev);
                if (IS_ERR(in_dev) && !(PTR_ERR(in_dev) == -EINVAL && devinet_reserved_name(dev->name)))
                    return notifier_from_errno(int(PTR_ERR(in_dev)));
            }
        }
        return notifier_done;
    }

    switch (event) {
    case NETDEV_REGISTER:
        rcu_assign_pointer(dev->ip_ptr, static_cast<in_device *>(nullptr));
        break;
    case NETDEV_UP:
        // A device that comes up with an MTU below 68 gets no loopback address, multicast start or
        // announcement.
        if (int(dev->mtu) < IPV4_MIN_MTU)
            break;
        if (dev->flags & IFF_LOOPBACK) {
            in_ifaddr *ifa = inet_alloc_ifa(in_dev);
            if (ifa) {
                ifa->ifa_local = ifa->ifa_address = htonl_(0x7f000001);
                ifa->ifa_prefixlen = 8;
                ifa->ifa_mask = inet_make_mask(8);
                ifa->ifa_scope = RT_SCOPE_HOST;
                memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
                set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
                mark_all_set(in_dev);
                inet_insert_ifa(ifa);
            }
        }
        ip_mc_up(in_dev);
        fallthrough;
    case NETDEV_CHANGEADDR:
        // Coming up and changing the hardware address are announced only when arp_notify is on;
        // NETDEV_NOTIFY_PEERS enters below this test and always announces.
        if (!IN_DEV_ARP_NOTIFY(in_dev))
            break;
        fallthrough;
    case NETDEV_NOTIFY_PEERS:
        inetdev_send_gratuitous_arp(dev, in_dev);
        break;
    case NETDEV_DOWN:
        ip_mc_down(in_dev);
        break;
    case NETDEV_PRE_TYPE_CHANGE:
        ip_mc_unmap(in_dev);
        break;
    case NETDEV_POST_TYPE_CHANGE:
        ip_mc_remap(in_dev);
        break;
    case NETDEV_CHANGEMTU:
        if (int(dev->mtu) >= IPV4_MIN_MTU)
            break;
        // An MTU too small for IPv4: the device loses its IPv4 state.
        fallthrough;
    case NETDEV_UNREGISTER:
        inetdev_destroy(in_dev);
        break;
    case NETDEV_CHANGENAME:
        inetdev_changename(dev, in_dev);
        // The directory is named after the device, so it is removed and registered again under the
        // new name.
        devinet_sysctl_unregister(in_dev);
        devinet_sysctl_register(in_dev);
        break;
    default:
        break;
    }
    return notifier_done;
}

static notifier_block ip_netdev_notifier = {.callback = inetdev_event, .next = nullptr, .priority = 0};

// ---- configuration values ---------------------------------------------------------------------------

namespace {

// The built-in "all" and "default" values (value n at index n - 1).
void devconf_builtin(in_devconf *cnf, bool all)
{
    memset(cnf, 0, sizeof(*cnf));
    int *d = cnf->data;
    d[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = 1;
    d[IPV4_DEVCONF_SEND_REDIRECTS - 1] = 1;
    d[IPV4_DEVCONF_SECURE_REDIRECTS - 1] = 1;
    d[IPV4_DEVCONF_SHARED_MEDIA - 1] = 1;
    // The one value that differs between the two records: off in "all", on in "default".
    d[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] = all ? 0 : 1;
    d[IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1] = 10000;
    d[IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL - 1] = 1000;
    d[IPV4_DEVCONF_ARP_EVICT_NOCARRIER - 1] = 1;
}

// Selects the sysctl handler and file mode of an entry in __devinet_sysctl_register; readonly
// entries get mode 0444, the others 0644.
enum class handler_kind { forward, readonly, conf, flush };

struct devinet_var {
    const char *name;
    // Counts from 1, while the data array counts from 0, so every access subtracts one.
    int index;
    handler_kind kind;
};

// The sysctl entries in table order.
constexpr devinet_var devinet_vars[IPV4_DEVCONF_MAX] = {
    {"forwarding", IPV4_DEVCONF_FORWARDING, handler_kind::forward},
    {"mc_forwarding", IPV4_DEVCONF_MC_FORWARDING, handler_kind::readonly},
    {"bc_forwarding", IPV4_DEVCONF_BC_FORWARDING, handler_kind::conf},
    {"accept_redirects", IPV4_DEVCONF_ACCEPT_REDIRECTS, handler_kind::conf},
    {"secure_redirects", IPV4_DEVCONF_SECURE_REDIRECTS, handler_kind::conf},
    {"shared_media", IPV4_DEVCONF_SHARED_MEDIA, handler_kind::conf},
    {"rp_filter", IPV4_DEVCONF_RP_FILTER, handler_kind::conf},
    {"send_redirects", IPV4_DEVCONF_SEND_REDIRECTS, handler_kind::conf},
    {"accept_source_route", IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, handler_kind::conf},
    {"accept_local", IPV4_DEVCONF_ACCEPT_LOCAL, handler_kind::conf},
    {"src_valid_mark", IPV4_DEVCONF_SRC_VMARK, handler_kind::conf},
    {"proxy_arp", IPV4_DEVCONF_PROXY_ARP, handler_kind::conf},
    {"medium_id", IPV4_DEVCONF_MEDIUM_ID, handler_kind::conf},
    {"bootp_relay", IPV4_DEVCONF_BOOTP_RELAY, handler_kind::conf},
    {"log_martians", IPV4_DEVCONF_LOG_MARTIANS, handler_kind::conf},
    {"tag", IPV4_DEVCONF_TAG, handler_kind::conf},
    {"arp_filter", IPV4_DEVCONF_ARPFILTER, handler_kind::conf},
    {"arp_announce", IPV4_DEVCONF_ARP_ANNOUNCE, handler_kind::conf},
    {"arp_ignore", IPV4_DEVCONF_ARP_IGNORE, handler_kind::conf},
    {"arp_accept", IPV4_DEVCONF_ARP_ACCEPT, handler_kind::conf},
    {"arp_notify", IPV4_DEVCONF_ARP_NOTIFY, handler_kind::conf},
    {"arp_evict_nocarrier", IPV4_DEVCONF_ARP_EVICT_NOCARRIER, handler_kind::conf},
    {"proxy_arp_pvlan", IPV4_DEVCONF_PROXY_ARP_PVLAN, handler_kind::conf},
    {"force_igmp_version", IPV4_DEVCONF_FORCE_IGMP_VERSION, handler_kind::conf},
    {"igmpv2_unsolicited_report_interval", IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, handler_kind::conf},
    {"igmpv3_unsolicited_report_interval", IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL, handler_kind::conf},
    {"ignore_routes_with_linkdown", IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN, handler_kind::conf},
    {"drop_gratuitous_arp", IPV4_DEVCONF_DROP_GRATUITOUS_ARP, handler_kind::conf},
    {"disable_xfrm", IPV4_DEVCONF_NOXFRM, handler_kind::flush},
    {"disable_policy", IPV4_DEVCONF_NOPOLICY, handler_kind::flush},
    {"promote_secondaries", IPV4_DEVCONF_PROMOTE_SECONDARIES, handler_kind::flush},
    {"route_localnet", IPV4_DEVCONF_ROUTE_LOCALNET, handler_kind::flush},
    {"drop_unicast_in_l2_multicast", IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, handler_kind::flush},
};

// extra1 holds the record and extra2 the namespace of an entry. Both tables that use these
// handlers, the per-record one and the single ip_forward entry, must fill in both fields.
in_devconf *ctl_cnf(const ctl_table *ctl) { return static_cast<in_devconf *>(ctl->extra1); }
net *ctl_net(const ctl_table *ctl) { return static_cast<net *>(ctl->extra2); }
// The value number (1 to 33) of an entry.
int ctl_index(const ctl_table *ctl) { return int(static_cast<int *>(ctl->data) - ctl_cnf(ctl)->data) + 1; }

// The index announced for a record: -1 for "all", -2 for "default", else its device's.
int devconf_ifindex(net *n, in_devconf *cnf)
{
    // The two namespace records have to be ruled out first: they are not embedded in an in_device,
    // so container_of on them would yield a meaningless pointer.
    if (cnf == n->ipv4.devconf_dflt)
        return NETCONFA_IFINDEX_DEFAULT;
    if (cnf == n->ipv4.devconf_all)
        return NETCONFA_IFINDEX_ALL;
    in_device *idev = container_of(cnf, in_device, cnf);
    return idev->dev->ifindex;
}

// Carries value i (counted from 0) from "default" to the existing devices. A device where the
// value was set explicitly has its state bit on and keeps its own.
void devinet_copy_dflt_conf(net *n, int i)
{
    rcu_read_lock();
    for (net_device *dev : list_entries_rcu(&n->devices->dev_base_head, &net_device::dev_list)) {
        in_device *in_dev = __in_dev_get_rcu(dev);
        if (in_dev && !test_bit(unsigned(i), in_dev->cnf.state))
            WRITE_ONCE(in_dev->cnf.data[i], READ_ONCE(n->ipv4.devconf_dflt->data[i]));
    }
    rcu_read_unlock();
}

int devinet_conf_proc(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // Read before proc_dointvec overwrites it, since the steps below depend on what changed.
    int old_value = *static_cast<int *>(ctl->data);
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    int new_value = *static_cast<int *>(ctl->data);
    if (!write)
        return ret;
    in_devconf *cnf = ctl_cnf(ctl);
    net *n = ctl_net(ctl);
    int i = ctl_index(ctl) - 1;
    // A write marks the value as set even if the number stays the same, which detaches it from
    // later changes of "default".
    set_bit(unsigned(i), cnf->state);
    if (cnf == n->ipv4.devconf_dflt)
        devinet_copy_dflt_conf(n, i);
    // Only turning accept_local off needs the flush; turning it on does not. bc_forwarding below
    // flushes in both directions.
    if (i == IPV4_DEVCONF_ACCEPT_LOCAL - 1 && old_value && !new_value)
        rt_cache_flush(n);
    if (i == IPV4_DEVCONF_BC_FORWARDING - 1 && new_value != old_value)
        rt_cache_flush(n);
    if (new_value != old_value) {
        int type = i == IPV4_DEVCONF_RP_FILTER - 1                   ? NETCONFA_RP_FILTER
                   : i == IPV4_DEVCONF_PROXY_ARP - 1                 ? NETCONFA_PROXY_NEIGH
                   : i == IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN - 1 ? NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN
                                                                     : 0;
        // Type 0 stands for a value without a netconf attribute, whose change is not announced.
        if (type)
            inet_netconf_notify_devconf(n, RTM_NEWNETCONF, type, devconf_ifindex(n, cnf), cnf);
    }
    return ret;
}

// Applies the new "all" forwarding value to "default" and to every device, overwriting values set
// individually. Needs RTNL for the device walk. The caller has already stored the new value and
// flushes the route cache afterwards.
void inet_forward_change(net *n)
{
    int on = IPV4_DEVCONF_ALL(n, FORWARDING);
    // Redirects are accepted in the "all" record only while the host does not forward.
    ipv4_devconf_set_raw(n->ipv4.devconf_all, IPV4_DEVCONF_ACCEPT_REDIRECTS, !on);
    WRITE_ONCE(n->ipv4.devconf_dflt->data[IPV4_DEVCONF_FORWARDING - 1], on);
    inet_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, n->ipv4.devconf_all);
    inet_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
                                n->ipv4.devconf_dflt);
    for (net_device *dev : list_entries(&n->devices->dev_base_head, &net_device::dev_list)) {
        if (on)
            dev_disable_lro(dev);
        in_device *in_dev = __in_dev_get_rtnl(dev);
        if (in_dev) {
            IN_DEV_CONF_SET(in_dev, IPV4_DEVCONF_FORWARDING, on);
            inet_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_FORWARDING, dev->ifindex, &in_dev->cnf);
        }
    }
}

// Handles forwarding for a device, for "default", for "all" and for ip_forward, which points to
// the "all" value. A write that leaves the value unchanged has no further effect. A change of
// "default" only concerns devices created later, so it needs neither RTNL nor a flush.
int devinet_sysctl_forward(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int *valp = static_cast<int *>(ctl->data);
    int val = *valp;
    loff_t pos = *ppos;
    net *n = ctl_net(ctl);
    if (write && !ns_capable(n->owner_user_ns, CAP_NET_ADMIN))
        return -EPERM;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (write && *valp != val) {
        in_devconf *cnf = ctl_cnf(ctl);
        if (cnf == n->ipv4.devconf_dflt) {
            inet_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, cnf);
            return ret;
        }
        // Does not wait for RTNL: inetdev_destroy removes these files with RTNL held, and that
        // removal may in turn have to wait for a handler in progress.
        if (!rtnl_trylock()) {
            // The write is retried once the lock is free.
            *valp = val;
            *ppos = pos;
            // The pending-signal flag makes the task leave the system call, and the return code
            // makes the call start over. Value and position were put back, so the second attempt
            // sees the change afresh.
            set_tsk_thread_flag(current, tif_sigpending);
            return -ERESTARTNOINTR;
        }
        if (cnf == n->ipv4.devconf_all) {
            inet_forward_change(n);
        } else {
            in_device *idev = container_of(cnf, in_device, cnf);
            if (*valp)
                dev_disable_lro(idev->dev);
            inet_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_FORWARDING, idev->dev->ifindex, cnf);
        }
        rtnl_unlock();
        rt_cache_flush(n);
    }
    return ret;
}

// For values that affect routes already cached: a changed value flushes the cache, so that later
// lookups take it into account.
int ipv4_doint_and_flush(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int *valp = static_cast<int *>(ctl->data);
    int val = *valp;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (write && *valp != val)
        rt_cache_flush(ctl_net(ctl));
    return ret;
}

// Registers a record's files under net/ipv4/conf/<dev_name> and announces all its values. Each
// record has its own table because the entries point into that record. The table belongs to the
// registration and is freed by __devinet_sysctl_unregister.
int __devinet_sysctl_register(net *n, const char *dev_name, int ifindex, in_devconf *p)
{
    auto *t = static_cast<ctl_table *>(kzalloc(sizeof(ctl_table) * IPV4_DEVCONF_MAX, GFP_KERNEL_ACCOUNT));
    if (!t)
        return -ENOMEM;
    for (int i = 0; i < IPV4_DEVCONF_MAX; i++) {
        const devinet_var &v = devinet_vars[i];
        ctl_table &e = t[i];
        e.procname = v.name;
        e.data = &p->data[v.index - 1];
        e.maxlen = sizeof(int);
        e.mode = v.kind == handler_kind::readonly ? 0444 : 0644;
        e.proc_handler = v.kind == handler_kind::forward ? devinet_sysctl_forward
                         : v.kind == handler_kind::flush ? ipv4_doint_and_flush
                         : v.kind == handler_kind::conf  ? devinet_conf_proc
                                                         : proc_dointvec;
        e.extra1 = p;
        e.extra2 = n;
    }
    // sizeof the literal already counts its terminating zero, so a name of up to IFNAMSIZ - 1
    // characters fits with room to spare.
    char path[sizeof("net/ipv4/conf/") + IFNAMSIZ];
    snprintf(path, sizeof(path), "net/ipv4/conf/%s", dev_name);
    p->sysctl = register_net_sysctl_sz(n, path, t, IPV4_DEVCONF_MAX);
    if (!p->sysctl) {
        kfree(t);
        return -ENOMEM;
    }
    inet_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_ALL, ifindex, p);
    return 0;
}

// Removes the files if there are any and announces the end of the configuration in any case. cnf
// must still be allocated, as the entries refer to its values.
void __devinet_sysctl_unregister(net *n, in_devconf *cnf, int ifindex)
{
    if (ctl_table_header *h = cnf->sysctl) {
        cnf->sysctl = nullptr;
        // Fetched before the unregistration because the header must not be used after it.
        const ctl_table *t = h->table_arg;
        unregister_net_sysctl_table(h);
        kfree(const_cast<ctl_table *>(t));
    }
    inet_netconf_notify_devconf(n, RTM_DELNETCONF, 0, ifindex, nullptr);
}

} // namespace

static int devinet_sysctl_register(in_device *idev)
{
    net_device *dev = idev->dev;
    // -EINVAL with such a name is what inetdev_event recognises, so that the device can still
    // register without IPv4 state.
    if (devinet_reserved_name(dev->name))
        return -EINVAL;
    // The device's ARP parameter files would be registered here; no device holds ARP
    // parameters yet.
    return __devinet_sysctl_register(dev_net(dev), dev->name, dev->ifindex, &idev->cnf);
}

static void devinet_sysctl_unregister(in_device *idev)
{
    __devinet_sysctl_unregister(dev_net(idev->dev), &idev->cnf, idev->dev->ifindex);
}

int ipv4_devconf_all_forwarding(const net *n)
{
    // Answers 0 while the namespace has no records, before set-up or after teardown.
    return n->ipv4.devconf_all ? IPV4_DEVCONF_ALL(n, FORWARDING) : 0;
}

// ---- netconf messages -------------------------------------------------------------------------------

namespace {

// Must list the same attributes as inet_netconf_fill_devconf, or messages overflow and the WARN_ON
// of the callers fires. One value needs 4 + 8 + 8 = 20 bytes, and NETCONFA_ALL needs 4 + 8 + 6 * 8
// = 60.
int inet_netconf_msgsize_devconf(int type)
{
    int size = NLMSG_ALIGN(sizeof(netconfmsg)) + nla_total_size(4); // NETCONFA_IFINDEX
    bool all = type == NETCONFA_ALL;
    if (all || type == NETCONFA_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_RP_FILTER)
        size += nla_total_size(4);
    if (all || type == NETCONFA_MC_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_BC_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_PROXY_NEIGH)
        size += nla_total_size(4);
    if (all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN)
        size += nla_total_size(4);
    return size;
}

// Writes one netconf message with the value named by type, or with all six for NETCONFA_ALL. On
// -EMSGSIZE the partial message has been taken back.
int inet_netconf_fill_devconf(skbuff *skb, int ifindex, const in_devconf *devconf, u32 portid, u32 seq, int event,
                              unsigned int flags, int type)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(netconfmsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    bool all = type == NETCONFA_ALL;
    auto *ncm = static_cast<netconfmsg *>(nlmsg_data(nlh));
    ncm->ncm_family = 2;
    if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex) < 0)
        goto nla_put_failure;
    // The removal notice passes no record: the index alone says whose configuration has gone.
    if (!devconf)
        goto out;
    if ((all || type == NETCONFA_FORWARDING) &&
        nla_put_s32(skb, NETCONFA_FORWARDING, ipv4_devconf_get_raw(devconf, IPV4_DEVCONF_FORWARDING)) < 0)
        goto nla_put_failure;
    if ((all || type == NETCONFA_RP_FILTER) &&
        nla_put_s32(skb, NETCONFA_RP_FILTER, ipv4_devconf_get_raw(devconf, IPV4_DEVCONF_RP_FILTER)) < 0)
        goto nla_put_failure;
    if ((all || type == NETCONFA_MC_FORWARDING) &&
        nla_put_s32(skb, NETCONFA_MC_FORWARDING, ipv4_devconf_get_raw(devconf, IPV4_DEVCONF_MC_FORWARDING)) < 0)
        goto nla_put_failure;
    if ((all || type == NETCONFA_BC_FORWARDING) &&
        nla_put_s32(skb, NETCONFA_BC_FORWARDING, ipv4_devconf_get_raw(devconf, IPV4_DEVCONF_BC_FORWARDING)) < 0)
        goto nla_put_failure;
    if ((all || type == NETCONFA_PROXY_NEIGH) &&
        nla_put_s32(skb, NETCONFA_PROXY_NEIGH, ipv4_devconf_get_raw(devconf, IPV4_DEVCONF_PROXY_ARP)) < 0)
        goto nla_put_failure;
    if ((all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN) &&
        nla_put_s32(skb, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
                    ipv4_devconf_get_raw(devconf, IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN)) < 0)
        goto nla_put_failure;
out:
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

struct netconf_policy_table {
    // One slot more than NETCONF_POLICY_MAX, the highest attribute number handed to the parser as
    // its limit.
    nla_policy p[NETCONFA_MAX + 2];
    constexpr netconf_policy_table() : p{}
    {
        p[NETCONFA_IFINDEX] = NLA_POLICY(NLA_S32);
        p[NETCONFA_FORWARDING] = NLA_POLICY(NLA_S32);
        p[NETCONFA_RP_FILTER] = NLA_POLICY(NLA_S32);
        p[NETCONFA_PROXY_NEIGH] = NLA_POLICY(NLA_S32);
        p[NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN] = NLA_POLICY(NLA_S32);
    }
};
constexpr netconf_policy_table devconf_ipv4_policy_tab;
constexpr int NETCONF_POLICY_MAX = NETCONFA_MAX + 1;

// Sockets without strict checking get the lenient parse only. With it, the index is the sole
// attribute accepted, since others would be ignored and mislead the requester.
int inet_netconf_valid_get_req(skbuff *skb, const nlmsghdr *nlh, nlattr **tb, netlink_extack *extack)
{
    if (int(nlh->nlmsg_len) < nlmsg_msg_size(sizeof(netconfmsg))) {
        nl_set_err_msg(extack, "ipv4: Invalid header for netconf get request");
        return -EINVAL;
    }
    if (!netlink_strict_get_check(skb))
        return __nlmsg_parse(nlh, sizeof(netconfmsg), tb, NETCONF_POLICY_MAX, devconf_ipv4_policy_tab.p,
                             NL_VALIDATE_LIBERAL, extack);
    int err = __nlmsg_parse(nlh, sizeof(netconfmsg), tb, NETCONF_POLICY_MAX, devconf_ipv4_policy_tab.p,
                            NL_VALIDATE_STRICT, extack);
    if (err)
        return err;
    for (int i = 0; i <= NETCONF_POLICY_MAX; i++) {
        if (!tb[i])
            continue;
        if (i != NETCONFA_IFINDEX) {
            nl_set_err_msg(extack, "ipv4: Unsupported attribute in netconf get request");
            return -EINVAL;
        }
    }
    return 0;
}

// Answers with all values of one record. The index selects a device, or "all" and "default"
// through their negative numbers; a device without IPv4 state gives -ENODEV like an unknown one.
int inet_netconf_get_devconf(skbuff *in_skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(in_skb->sk);
    nlattr *tb[NETCONF_POLICY_MAX + 1];
    int err = inet_netconf_valid_get_req(in_skb, nlh, tb, extack);
    if (err)
        return err;
    if (!tb[NETCONFA_IFINDEX])
        return -EINVAL;
    int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
    const in_devconf *devconf = nullptr;
    net_device *dev = nullptr;
    switch (ifindex) {
    case NETCONFA_IFINDEX_ALL:
        devconf = n->ipv4.devconf_all;
        break;
    case NETCONFA_IFINDEX_DEFAULT:
        devconf = n->ipv4.devconf_dflt;
        break;
    default: {
        // The reference is kept until the reply has been built, because devconf points into the
        // state of this device.
        dev = dev_get_by_index(n, ifindex);
        if (!dev)
            return -ENODEV;
        in_device *in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev) {
            netdev_put(dev);
            return -ENODEV;
        }
        devconf = &in_dev->cnf;
        break;
    }
    }
    err = -ENOBUFS;
    skbuff *skb = nlmsg_new(size_t(inet_netconf_msgsize_devconf(NETCONFA_ALL)), GFP_KERNEL);
    if (skb) {
        err = inet_netconf_fill_devconf(skb, ifindex, devconf, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq,
                                        RTM_NEWNETCONF, 0, NETCONFA_ALL);
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            // The buffer passes to rtnl_unicast, whose result becomes the result of the request.
            err = rtnl_unicast(skb, n, NETLINK_CB(in_skb)->portid);
        }
    }
    if (dev)
        netdev_put(dev);
    return err;
}

// The netconf dump's position: the next device index; then "all" and "default".
struct netconf_dump_ctx {
    unsigned long ifindex;
    // 0: neither sent, 1: "all" sent, 2: both sent.
    long all_default;
};
static_assert(sizeof(netconf_dump_ctx) <= sizeof(netlink_callback::ctx));

// Dumps devices by rising index, then "all", then "default". A record that does not fit leaves the
// position unchanged and is sent in the next call. Once everything has gone out, a call adds
// nothing and returns 0, which ends the dump.
int inet_netconf_dump_devconf(skbuff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    net *n = sock_net(skb->sk);
    auto *ctx = reinterpret_cast<netconf_dump_ctx *>(cb->ctx);
    int err = 0;
    if (cb->strict_check) {
        netlink_extack *extack = cb->extack;
        if (int(nlh->nlmsg_len) < nlmsg_msg_size(sizeof(netconfmsg))) {
            nl_set_err_msg(extack, "ipv4: Invalid header for netconf dump request");
            return -EINVAL;
        }
        // A strict request consists of the header alone; attributes after it are refused.
        if (int(nlh->nlmsg_len) != int(NLMSG_LENGTH(NLMSG_ALIGN(sizeof(netconfmsg))))) {
            nl_set_err_msg(extack, "ipv4: Invalid data after header in netconf dump request");
            return -EINVAL;
        }
    }
    rcu_read_lock();
    {
        unsigned long ifindex = ctx->ifindex;
        while (net_device *dev =
                   static_cast<net_device *>(xa_find(&n->devices->dev_by_index, &ifindex, ~0ul, XA_PRESENT))) {
            in_device *in_dev = __in_dev_get_rcu(dev);
            if (in_dev) {
                err = inet_netconf_fill_devconf(skb, dev->ifindex, &in_dev->cnf, NETLINK_CB(cb->skb)->portid,
                                                nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI, NETCONFA_ALL);
                if (err < 0)
                    break;
            }
            ifindex++;
        }
        ctx->ifindex = ifindex;
    }
    // Reached with an error only if the device walk stopped on a full buffer; the two namespace
    // records then wait for a later call.
    if (err >= 0 && ctx->all_default == 0) {
        err = inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_ALL, n->ipv4.devconf_all, NETLINK_CB(cb->skb)->portid,
                                        nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI, NETCONFA_ALL);
        if (err >= 0)
            ctx->all_default++;
    }
    if (err >= 0 && ctx->all_default == 1) {
        err = inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_DEFAULT, n->ipv4.devconf_dflt,
                                        NETLINK_CB(cb->skb)->portid, nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI,
                                        NETCONFA_ALL);
        if (err >= 0)
            ctx->all_default++;
    }
    rcu_read_unlock();
    return skb->len ? int(skb->len) : err;
}

} // namespace

// Announces a changed value, or all of them, to the netconf group. devconf is null for
// RTM_DELNETCONF. As in rtmsg_ifa, a failure is recorded on the listeners and not returned.
void inet_netconf_notify_devconf(net *n, int event, int type, int ifindex, in_devconf *devconf)
{
    if (!n->rtnl)
        return;
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(size_t(inet_netconf_msgsize_devconf(type)), GFP_KERNEL);
    if (skb) {
        err = inet_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, event, 0, type);
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, n, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_KERNEL);
            return;
        }
    }
    rtnl_set_sk_err(n, RTNLGRP_IPV4_NETCONF, err);
}

// ---- IPv4 link attributes ---------------------------------------------------------------------------

namespace {

// Writes all values as one plain array in which element i holds value number i + 1. This differs
// from the setting direction, where each value is a nested attribute of its own.
int inet_fill_link_af(skbuff *skb, const net_device *dev, u32)
{
    in_device *in_dev = rcu_dereference(dev->ip_ptr);
    if (!in_dev)
        return -ENODATA;
    nlattr *nla = nla_reserve(skb, IFLA_INET_CONF, IPV4_DEVCONF_MAX * 4);
    if (!nla)
        return -EMSGSIZE;
    u32 *out = static_cast<u32 *>(nla_data(nla));
    for (int i = 0; i < IPV4_DEVCONF_MAX; i++) {
        u32 v = u32(READ_ONCE(in_dev->cnf.data[i]));
        memcpy(&out[i], &v, 4);
    }
    return 0;
}

size_t inet_get_link_af_size(const net_device *dev, u32)
{
    if (!rcu_dereference(dev->ip_ptr))
        return 0;
    // Must match what inet_fill_link_af reserves: 33 values of 4 bytes plus the attribute header,
    // 136 bytes in all.
    return size_t(nla_total_size(IPV4_DEVCONF_MAX * 4));
}

struct inet_af_policy_table {
    nla_policy p[IFLA_INET_CONF + 1];
    constexpr inet_af_policy_table() : p{} { p[IFLA_INET_CONF] = NLA_POLICY(NLA_NESTED); }
};
constexpr inet_af_policy_table inet_af_policy_tab;

// The limits of the 33 values when set through a link message.
struct inet_conf_policy_table {
    nla_policy p[IPV4_DEVCONF_MAX + 1];
    constexpr inet_conf_policy_table() : p{}
    {
        // Values are switches unless stated otherwise, so the loop sets 0 to 1 for all of them
        // first and the lines below replace the exceptions. The order matters.
        for (int i = 1; i <= IPV4_DEVCONF_MAX; i++)
            p[i] = NLA_POLICY_RANGE(NLA_U32, 0, 1);
        // mc_forwarding cannot be set by a link message, just as its sysctl file is read-only.
        p[IPV4_DEVCONF_MC_FORWARDING] = NLA_POLICY_REJECT();
        p[IPV4_DEVCONF_RP_FILTER] = NLA_POLICY_RANGE(NLA_U32, 0, 2);
        p[IPV4_DEVCONF_TAG] = NLA_POLICY(NLA_U32);
        p[IPV4_DEVCONF_MEDIUM_ID] = NLA_POLICY_MIN(NLA_S32, -1);
        p[IPV4_DEVCONF_FORCE_IGMP_VERSION] = NLA_POLICY_RANGE(NLA_U32, 0, 3);
        p[IPV4_DEVCONF_ARP_ANNOUNCE] = NLA_POLICY_RANGE(NLA_U32, 0, 2);
        p[IPV4_DEVCONF_ARP_IGNORE] = NLA_POLICY_RANGE(NLA_U32, 0, 8);
        p[IPV4_DEVCONF_ARP_ACCEPT] = NLA_POLICY_RANGE(NLA_U32, 0, 2);
        p[IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL] = NLA_POLICY(NLA_U32);
        p[IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL] = NLA_POLICY(NLA_U32);
    }
};
constexpr inet_conf_policy_table inet_conf_policy_tab;

// Checks a link message before anything is changed, so inet_set_link_af can apply values without
// testing their limits again. With a null dev the test for existing IPv4 state is skipped.
int inet_validate_link_af(const net_device *dev, const nlattr *nla, netlink_extack *extack)
{
    if (dev && !rcu_dereference(dev->ip_ptr))
        return -EAFNOSUPPORT;
    nlattr *tb[IFLA_INET_CONF + 1];
    int err = __nla_parse(tb, IFLA_INET_CONF, static_cast<const nlattr *>(nla_data(nla)), nla_len(nla),
                          inet_af_policy_tab.p, NL_VALIDATE_LIBERAL, extack);
    if (err < 0)
        return err;
    if (tb[IFLA_INET_CONF]) {
        if (!(tb[IFLA_INET_CONF]->attr_type & NLA_F_NESTED)) {
            nl_set_err_msg(extack, "NLA_F_NESTED is missing");
            return -EINVAL;
        }
        nlattr *conf[IPV4_DEVCONF_MAX + 1];
        // A value outside its limits refuses the whole block (the parser's text explains it).
        err = __nla_parse(conf, IPV4_DEVCONF_MAX, static_cast<const nlattr *>(nla_data(tb[IFLA_INET_CONF])),
                          nla_len(tb[IFLA_INET_CONF]), inet_conf_policy_tab.p, NL_VALIDATE_STRICT, extack);
        if (err < 0)
            return -EINVAL;
    }
    return 0;
}

// Applies the values one by one; the attribute type is the value number. It tests only number and
// length itself and relies on inet_validate_link_af for the permitted range.
int inet_set_link_af(net_device *dev, const nlattr *nla, netlink_extack *)
{
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return -EAFNOSUPPORT;
    nlattr *tb[IFLA_INET_CONF + 1];
    if (__nla_parse(tb, IFLA_INET_CONF, static_cast<const nlattr *>(nla_data(nla)), nla_len(nla),
                    inet_af_policy_tab.p, NL_VALIDATE_LIBERAL, nullptr) < 0)
        return -EINVAL;
    if (tb[IFLA_INET_CONF]) {
        nlattr *a;
        int rem;
        nla_for_each_nested(a, tb[IFLA_INET_CONF], rem)
        {
            int t = nla_type(a);
            // Value numbers start at 1, and fewer than 4 bytes could not be read as a u32.
            if (t >= 1 && t <= IPV4_DEVCONF_MAX && nla_len(a) >= 4)
                ipv4_devconf_set_raw(&in_dev->cnf, t, int(nla_get_u32(a)));
        }
    }
    return 0;
}

rtnl_af_ops inet_af_ops = {
    .list = {},
    .srcu = {},
    .family = 2,
    .fill_link_af = inet_fill_link_af,
    .get_link_af_size = inet_get_link_af_size,
    .validate_link_af = inet_validate_link_af,
    .set_link_af = inet_set_link_af,
    .fill_stats_af = nullptr,
    .get_stats_af_size = nullptr,
};

} // namespace

// ---- address ioctls ---------------------------------------------------------------------------------

int inet_abc_len(u32 addr)
{
    u32 haddr = be32_to_cpu(be32{addr});
    if (haddr == 0 || haddr == 0xffffffffu)
        return 0;
    if (!(haddr & 0x80000000u))
        return 8;
    if ((haddr & 0xc0000000u) == 0x80000000u)
        return 16;
    if ((haddr & 0xe0000000u) == 0xc0000000u)
        return 24;
    if ((haddr & 0xf0000000u) == 0xe0000000u)
        return -1; // multicast
    return 32;
}

namespace {

constexpr unsigned SIOCSIFFLAGS_ = 0x8914;
constexpr unsigned SIOCGIFADDR_ = 0x8915;
constexpr unsigned SIOCSIFADDR_ = 0x8916;
constexpr unsigned SIOCGIFDSTADDR_ = 0x8917;
constexpr unsigned SIOCSIFDSTADDR_ = 0x8918;
constexpr unsigned SIOCGIFBRDADDR_ = 0x8919;
constexpr unsigned SIOCSIFBRDADDR_ = 0x891A;
constexpr unsigned SIOCGIFNETMASK_ = 0x891B;
constexpr unsigned SIOCSIFNETMASK_ = 0x891C;

// The IPv4 view of the socket address inside an ifreq; the assertion fixes it at 16 bytes because
// it is laid over that field.
struct sockaddr_in4 {
    u16 family;
    u16 port;
    u32 addr;
    u8 zero[8];
};
static_assert(sizeof(sockaddr_in4) == 16);

sockaddr_in4 *ifr_sin(ifreq *ifr) { return reinterpret_cast<sockaddr_in4 *>(&ifr->ifr_addr); }

} // namespace

// The classic address ioctls. The name may carry a label such as "eth0:1": the part before the
// colon finds the device, the whole string finds the address. Changes are made by removing the
// address, editing the record and inserting it again, so hash, routes and listeners follow.
int devinet_ioctl(net *n, unsigned int cmd, ifreq *ifr)
{
    sockaddr_in4 *sin = ifr_sin(ifr);
    sockaddr_in4 sin_orig;
    bool tryaddrmatch = false;
    int ret;

    // The name comes from the caller, so it is terminated here before any string function reads
    // it.
    ifr->ifr_name[IFNAMSIZ - 1] = 0;
    // The get commands clear the address field for the reply, but the address passed in is still
    // needed to pick the entry.
    memcpy(&sin_orig, sin, sizeof(*sin));
    char *colon = strchr(ifr->ifr_name, ':');
    if (colon)
        *colon = 0;
    // Called before RTNL is taken, with the bare device name.
    dev_load(n, ifr->ifr_name);

    switch (cmd) {
    case SIOCGIFADDR_:
    case SIOCGIFBRDADDR_:
    case SIOCGIFDSTADDR_:
    case SIOCGIFNETMASK_:
        // Match the given address when there is one; else the first address of the label.
        tryaddrmatch = sin_orig.family == 2;
        memset(sin, 0, sizeof(*sin));
        sin->family = 2;
        break;
    case SIOCSIFFLAGS_:
        if (!ns_capable(n->owner_user_ns, CAP_NET_ADMIN))
            return -EPERM;
        break;
    case SIOCSIFADDR_:
    case SIOCSIFBRDADDR_:
    case SIOCSIFDSTADDR_:
    case SIOCSIFNETMASK_:
        if (!ns_capable(n->owner_user_ns, CAP_NET_ADMIN))
            return -EPERM;
        if (sin->family != 2)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }

    rtnl_lock();
    net_device *dev = __dev_get_by_name(n, ifr->ifr_name);
    in_device *in_dev = nullptr;
    in_ifaddr **ifap = nullptr;
    in_ifaddr *ifa = nullptr;
    if (!dev) {
        ret = -ENODEV;
        goto done;
    }
    // The label comparisons below need the full name again.
    if (colon)
        *colon = ':';
    in_dev = __in_dev_get_rtnl(dev);
    if (in_dev) {
        if (tryaddrmatch) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
                if (!strcmp(ifr->ifr_name, ifa->ifa_label) && sin_orig.addr == ifa->ifa_local)
                    break;
        }
        // No exact match was asked for or found, so the label alone decides. ifap ends at the link
        // of the entry found, which the deletions below need.
        if (!ifa) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
                if (!strcmp(ifr->ifr_name, ifa->ifa_label))
                    break;
        }
    }
    ret = -EADDRNOTAVAIL;
    // Only two commands work without an existing address: SIOCSIFADDR_ creates one and
    // SIOCSIFFLAGS_ can act on the device itself. The later cases may therefore use ifa without a
    // null test.
    if (!ifa && cmd != SIOCSIFADDR_ && cmd != SIOCSIFFLAGS_)
        goto done;

    switch (cmd) {
    case SIOCGIFADDR_:
        sin->addr = ifa->ifa_local;
        ret = 0;
        break;
    case SIOCGIFBRDADDR_:
        sin->addr = ifa->ifa_broadcast;
        ret = 0;
        break;
    case SIOCGIFDSTADDR_:
        sin->addr = ifa->ifa_address;
        ret = 0;
        break;
    case SIOCGIFNETMASK_:
        sin->addr = ifa->ifa_mask;
        ret = 0;
        break;
    case SIOCSIFFLAGS_:
        // An alias has no flags of its own: taking it down deletes its address, and bringing it up
        // succeeds without effect.
        if (colon) {
            ret = -EADDRNOTAVAIL;
            if (!ifa)
                break;
            ret = 0;
            if (!(ifr->ifr_flags & IFF_UP))
                inet_del_ifa(in_dev, ifap, 1);
            break;
        }
        // ifr_flags is a signed short. Going through u16 keeps a set top bit from spreading:
        // 0x8043 stays 0x8043 and does not become 0xffff8043.
        ret = dev_change_flags(dev, unsigned(u16(ifr->ifr_flags)), nullptr);
        break;
    case SIOCSIFADDR_: {
        ret = -EINVAL;
        if (inet_abc_len(sin->addr) < 0)
            break;
        if (!ifa) {
            ret = -ENOBUFS;
            if (!in_dev)
                break;
            ifa = inet_alloc_ifa(in_dev);
            if (!ifa)
                break;
            if (colon)
                memcpy(ifa->ifa_label, ifr->ifr_name, IFNAMSIZ);
            else
                memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        } else {
            ret = 0;
            if (ifa->ifa_local == sin->addr)
                break;
            // Taken out but not freed. It must leave the hash under its old local address before
            // that field changes.
            inet_del_ifa(in_dev, ifap, 0);
            ifa->ifa_broadcast = 0;
            ifa->ifa_scope = 0;
        }
        ifa->ifa_address = ifa->ifa_local = sin->addr;
        if (!(dev->flags & IFF_POINTOPOINT)) {
            ifa->ifa_prefixlen = u8(inet_abc_len(ifa->ifa_address));
            ifa->ifa_mask = inet_make_mask(ifa->ifa_prefixlen);
            if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
                ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
        } else {
            ifa->ifa_prefixlen = 32;
            ifa->ifa_mask = inet_make_mask(32);
        }
        set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
        mark_all_set(in_dev);
        if (ipv4_is_loopback(ifa->ifa_local))
            ifa->ifa_scope = RT_SCOPE_HOST;
        ret = inet_insert_ifa(ifa);
        break;
    }
    case SIOCSIFBRDADDR_:
        ret = 0;
        if (ifa->ifa_broadcast != sin->addr) {
            inet_del_ifa(in_dev, ifap, 0);
            ifa->ifa_broadcast = sin->addr;
            inet_insert_ifa(ifa);
        }
        break;
    case SIOCSIFDSTADDR_:
        ret = 0;
        if (ifa->ifa_address == sin->addr)
            break;
        ret = -EINVAL;
        // A multicast peer address is refused before the existing entry is touched.
        if (inet_abc_len(sin->addr) < 0)
            break;
        ret = 0;
        inet_del_ifa(in_dev, ifap, 0);
        ifa->ifa_address = sin->addr;
        inet_insert_ifa(ifa);
        break;
    case SIOCSIFNETMASK_: {
        ret = -EINVAL;
        if (bad_mask(sin->addr, 0))
            break;
        ret = 0;
        if (ifa->ifa_mask != sin->addr) {
            u32 old_mask = ifa->ifa_mask;
            inet_del_ifa(in_dev, ifap, 0);
            ifa->ifa_mask = sin->addr;
            ifa->ifa_prefixlen = u8(inet_mask_len(ifa->ifa_mask));
            // A broadcast address that followed the old mask follows the new one.
            if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
                ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
                ifa->ifa_broadcast = ifa->ifa_local | ~sin->addr;
            inet_insert_ifa(ifa);
        }
        break;
    }
    }
done:
    rtnl_unlock();
    return ret;
}

// Writes one record of size bytes per address to a user buffer and returns the bytes used. With a
// null buf it returns the space needed. A buffer that is too short gets as many whole records as
// fit, without an error.
int inet_gifconf(net_device *dev, char *buf, int len, int size)
{
    // A record larger than the interface request would overrun each slot of the buffer.
    if (WARN_ON(size > int(sizeof(ifreq))))
        return 0;
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return 0;
    int done = 0;
    in_dev_for_each_ifa_rtnl(ifa, in_dev)
    {
        if (!buf) {
            done += size;
            continue;
        }
        if (len < size)
            break;
        ifreq ifr;
        // The whole record is copied out, so unused bytes are cleared to keep stack contents from
        // reaching user space.
        memset(&ifr, 0, sizeof(ifr));
        strcpy(ifr.ifr_name, ifa->ifa_label);
        sockaddr_in4 *sin = ifr_sin(&ifr);
        sin->family = 2;
        sin->addr = ifa->ifa_local;
        if (copy_to_user(buf + done, &ifr, unsigned(size)))
            return -EFAULT;
        len -= size;
        done += size;
    }
    return done;
}

// ---- namespaces and start-up ------------------------------------------------------------------------

namespace {

// net/ipv4/ip_forward is a second file for the "all" forwarding value. With extra1 set to that
// record, devinet_sysctl_forward treats a write to it exactly like one to conf/all/forwarding.
ctl_table *forward_table_for(net *n)
{
    auto *t = static_cast<ctl_table *>(kzalloc(sizeof(ctl_table), GFP_KERNEL));
    if (!t)
        return nullptr;
    t->procname = "ip_forward";
    t->data = &n->ipv4.devconf_all->data[IPV4_DEVCONF_FORWARDING - 1];
    t->maxlen = sizeof(int);
    t->mode = 0644;
    t->proc_handler = devinet_sysctl_forward;
    t->extra1 = n->ipv4.devconf_all;
    t->extra2 = n;
    return t;
}

// The namespace of the calling process (the initial one before any process has one).
net *caller_net()
{
    // A task can be without an nsproxy or a network namespace, in which case init_net stands in.
    nsproxy *nsp = current ? current->nsproxy : nullptr;
    return nsp && nsp->net_ns ? nsp->net_ns : &init_net;
}

// Sets up a namespace: address hash, the "all" and "default" records, the lifetime work and the
// sysctl files. Each failure undoes the completed steps in reverse order through the labels at the
// end.
int devinet_init_net(net *n)
{
    netns_ipv4 *v = &n->ipv4;
    int err = -ENOMEM;
    v->inet_addr_lst = static_cast<hlist_head *>(kzalloc(sizeof(hlist_head) * IN4_ADDR_HSIZE, GFP_KERNEL));
    auto *all = static_cast<in_devconf *>(kzalloc(sizeof(in_devconf), GFP_KERNEL));
    auto *dflt = static_cast<in_devconf *>(kzalloc(sizeof(in_devconf), GFP_KERNEL));
    ctl_table *tbl = nullptr;
    // Tested together because kfree accepts null, so one label serves whichever allocation failed.
    if (!v->inet_addr_lst || !all || !dflt)
        goto err_alloc;
    devconf_builtin(all, true);
    devconf_builtin(dflt, false);
    if (n != &init_net) {
        // Where a new namespace's records start from: 3 the creator's namespace, 0 or 1 the
        // initial namespace, anything else the built-in values.
        int mode = READ_ONCE(sysctl_devconf_inherit_init_net);
        net *from = mode == 3 ? caller_net() : (mode == 0 || mode == 1) ? &init_net : nullptr;
        // A source without records, or the namespace itself, leaves the built-in values in place.
        if (from && from != n && from->ipv4.devconf_all) {
            memcpy(all->data, from->ipv4.devconf_all->data, sizeof(all->data));
            memcpy(all->state, from->ipv4.devconf_all->state, sizeof(all->state));
            memcpy(dflt->data, from->ipv4.devconf_dflt->data, sizeof(dflt->data));
            memcpy(dflt->state, from->ipv4.devconf_dflt->state, sizeof(dflt->state));
        }
    }
    v->devconf_all = all;
    v->devconf_dflt = dflt;
    atomic_set(&v->dev_addr_genid, 0);
    // Prepared before the namespace can receive an address, since every insertion queues this
    // work.
    INIT_DELAYED_WORK(&v->addr_chk_work, check_lifetime);

    err = __devinet_sysctl_register(n, "all", NETCONFA_IFINDEX_ALL, all);
    if (err < 0)
        goto err_reg_all;
    err = __devinet_sysctl_register(n, "default", NETCONFA_IFINDEX_DEFAULT, dflt);
    if (err < 0)
        goto err_reg_dflt;
    // Both remaining failures, the table and its registration, report lack of memory. tbl is null
    // in the first case, which kfree accepts.
    err = -ENOMEM;
    tbl = forward_table_for(n);
    if (!tbl)
        goto err_reg_ctl;
    v->forw_hdr = register_net_sysctl_sz(n, "net/ipv4", tbl, 1);
    if (!v->forw_hdr)
        goto err_reg_ctl;
    return 0;

err_reg_ctl:
    kfree(tbl);
    __devinet_sysctl_unregister(n, dflt, NETCONFA_IFINDEX_DEFAULT);
err_reg_dflt:
    __devinet_sysctl_unregister(n, all, NETCONFA_IFINDEX_ALL);
err_reg_all:
    // Cleared before the records are freed, so the namespace does not keep pointers to them.
    v->devconf_all = nullptr;
    v->devconf_dflt = nullptr;
err_alloc:
    kfree(dflt);
    kfree(all);
    kfree(v->inet_addr_lst);
    v->inet_addr_lst = nullptr;
    return err;
}

void devinet_exit_net(net *n)
{
    netns_ipv4 *v = &n->ipv4;
    // First, and waiting for a running check: the work walks the address hash and queues itself
    // again, so it must have stopped before the table is freed.
    cancel_delayed_work_sync(&v->addr_chk_work);
    if (v->forw_hdr) {
        // The table is read from the header before unregistering, then freed once no file refers
        // to it.
        const ctl_table *t = v->forw_hdr->table_arg;
        unregister_net_sysctl_table(v->forw_hdr);
        v->forw_hdr = nullptr;
        kfree(const_cast<ctl_table *>(t));
    }
    // The files point into the records, so they go before the records do.
    __devinet_sysctl_unregister(n, v->devconf_dflt, NETCONFA_IFINDEX_DEFAULT);
    __devinet_sysctl_unregister(n, v->devconf_all, NETCONFA_IFINDEX_ALL);
    kfree(v->devconf_dflt);
    kfree(v->devconf_all);
    v->devconf_dflt = nullptr;
    v->devconf_all = nullptr;
    kfree(v->inet_addr_lst);
    v->inet_addr_lst = nullptr;
}

constinit pernet_operations devinet_ops = {
    .list = {},
    .init = devinet_init_net,
    .pre_exit = nullptr,
    .exit = devinet_exit_net,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// The address and netconf handlers run without RTNL held by the caller; those that change
// addresses take it themselves, and the dumps rely on RCU.
const rtnl_msg_handler devinet_rtnl_msg_handlers[] = {
    {.owner = nullptr, .protocol = 2, .msgtype = RTM_NEWADDR, .doit = inet_rtm_newaddr, .dumpit = nullptr,
     .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = 2, .msgtype = RTM_DELADDR, .doit = inet_rtm_deladdr, .dumpit = nullptr,
     .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = 2, .msgtype = RTM_GETADDR, .doit = nullptr, .dumpit = inet_dump_ifaddr,
     .flags = RTNL_FLAG_DUMP_UNLOCKED | RTNL_FLAG_DUMP_SPLIT_NLM_DONE},
    {.owner = nullptr, .protocol = 2, .msgtype = RTM_GETNETCONF, .doit = inet_netconf_get_devconf,
     .dumpit = inet_netconf_dump_devconf, .flags = RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
    {.owner = nullptr, .protocol = 2, .msgtype = RTM_GETMULTICAST, .doit = nullptr, .dumpit = inet_dump_ifmcaddr,
     .flags = RTNL_FLAG_DUMP_UNLOCKED},
};

} // namespace

void devinet_init()
{
    // Before the device notifier: inetdev_init copies the namespace's "default" record, so that
    // must exist when the first device event arrives.
    register_pernet_subsys(&devinet_ops);
    register_netdevice_notifier(&ip_netdev_notifier);
    if (rtnl_af_register(&inet_af_ops))
        panic("Unable to register inet_af_ops\n");
    rtnl_register_many(devinet_rtnl_msg_handlers);
}

// The blackhole device's IPv4 state (without sysctl files), made late in start-up.
static int inet_blackhole_dev_init()
{
    if (!blackhole_netdev)
        return 0;
    rtnl_lock();
    int err = 0;
    // State that already exists is left alone, so it is created at most once. RTNL is needed
    // because inetdev_init asserts it.
    if (!__in_dev_get_rtnl(blackhole_netdev)) {
        in_device *in_dev = inetdev_init(blackhole_netdev);
        if (IS_ERR(in_dev))
            err = int(PTR_ERR(in_dev));
    }
    rtnl_unlock();
    return err;
}
late_initcall(inet_blackhole_dev_init);

} // namespace vorel

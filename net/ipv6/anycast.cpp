// IPv6 anycast addresses.  A device answers for an anycast address while sockets have joined
// it, or while it forwards and the address is the subnet-router anycast address of one of its
// prefixes.  Each device keeps its anycast records with their user counts, each bringing a
// local anycast route and the solicited-node group of the address; a global hash finds them
// without a device.  Sockets keep the list of their joins, left when the socket closes.
#include <vorel/addrconf.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/ip6_fib.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jiffies.h>
#include <vorel/mcast6.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <uapi/vorel/if_addr.h>

namespace vorel {

namespace {

constexpr u32 RTNLGRP_IPV6_ACADDR = 39;
constexpr int RTM_NEWANYCAST = 60, RTM_DELANYCAST = 61;

// The global hash of every namespace's anycast records.
hlist_head inet6_acaddr_lst[IN6_ADDR_HSIZE];
DEFINE_SPINLOCK(acaddr_hash_lock);

// The device lock with software interrupts off, as the address code takes it.
void idev_write_lock(inet6_dev *idev)
{
    local_bh_disable();
    write_lock(&idev->lock);
}
void idev_write_unlock(inet6_dev *idev)
{
    write_unlock(&idev->lock);
    local_bh_enable();
}

// The field is declared with another type, so it is reached through a cast. Returning a reference
// lets callers replace the list head itself, even through a const sock.
ipv6_ac_socklist *&sk_ac_list(const sock *sk)
{
    return *reinterpret_cast<ipv6_ac_socklist **>(&inet6_sk(sk)->ipv6_ac_list);
}

// The namespace goes into the hash, but buckets are shared, so a lookup must still compare
// namespace and address. The hash takes no reference of its own: it relies on the device list's,
// so a record must leave the hash before that reference is dropped.
void ipv6_add_acaddr_hash(net *n, ifacaddr6 *aca)
{
    u32 hash = inet6_addr_hash(n, &aca->aca_addr);
    spin_lock_bh(&acaddr_hash_lock);
    hlist_add_head_rcu(&aca->aca_addr_lst, &inet6_acaddr_lst[hash]);
    spin_unlock_bh(&acaddr_hash_lock);
}

// A reader under RCU may still stand on this node and can walk on from it; the init variant also
// leaves the node marked as unhashed.
void ipv6_del_acaddr_hash(ifacaddr6 *aca)
{
    spin_lock_bh(&acaddr_hash_lock);
    hlist_del_init_rcu(&aca->aca_addr_lst);
    spin_unlock_bh(&acaddr_hash_lock);
}

// Runs after a grace period, so a reader that found the record can still follow aca_rt to its
// device until then.
void aca_free_rcu(rcu_head *h)
{
    ifacaddr6 *aca = container_of(h, ifacaddr6, rcu);
    fib6_info_release(aca->aca_rt);
    kfree(aca);
}

void aca_get(ifacaddr6 *aca) { refcount_inc(&aca->aca_refcnt); }
void aca_put(ifacaddr6 *aca)
{
    if (refcount_dec_and_test(&aca->aca_refcnt))
        call_rcu(&aca->rcu, aca_free_rcu);
}

// GFP_ATOMIC allows calls where sleeping is forbidden. The record takes its own route reference,
// and the caller still has to release the one it came with. aca_users counts joins while
// aca_refcnt counts holders of the pointer; both start at 1, the latter standing for the device
// list.
ifacaddr6 *aca_alloc(fib6_info *f6i, const in6_addr *addr)
{
    auto *aca = static_cast<ifacaddr6 *>(kzalloc(sizeof(ifacaddr6), GFP_ATOMIC));
    if (!aca)
        return nullptr;
    aca->aca_addr = *addr;
    fib6_info_hold(f6i);
    aca->aca_rt = f6i;
    INIT_HLIST_NODE(&aca->aca_addr_lst);
    aca->aca_users = 1;
    aca->aca_cstamp = aca->aca_tstamp = jiffies;
    refcount_set(&aca->aca_refcnt, 1);
    return aca;
}

} // namespace

// The GFP_KERNEL allocation may sleep, so this is called without the device lock. If no message
// can be built, the error is set on the group's listeners, which tells them that an event was
// missed.
void inet6_ifacaddr_notify(net_device *dev, const ifacaddr6 *ifaca, int event)
{
    net *n = dev_net(dev);
    skbuff *skb = nlmsg_new(64, GFP_KERNEL);
    int err = -ENOMEM;
    if (skb) {
        net_device *rdev = ifaca->aca_rt ? fib6_info_nh_dev(ifaca->aca_rt) : nullptr;
        err = inet6_fill_ifmc_or_ac(skb, rdev ? rdev->ifindex : 1, &ifaca->aca_addr, IFA_ANYCAST,
                                    ifaca->aca_cstamp, ifaca->aca_tstamp, 0, 0, event, 0, -1);
        if (err >= 0) {
            // rtnl_notify consumes the buffer, hence the return; after a failed fill it is still
            // ours to free.
            rtnl_notify(skb, n, 0, RTNLGRP_IPV6_ACADDR, nullptr, GFP_KERNEL);
            return;
        }
        pr_err("Failed to fill in anycast addresses (err %d)\n", err);
        kfree_skb(skb);
    }
    rtnl_set_sk_err(n, RTNLGRP_IPV6_ACADDR, err);
}

// Adds one join, and creates the record on the first. The list is searched twice because the lock
// is dropped while the route and the record are built: meanwhile the device may die or another
// join may add the same address. An address already present just gains a user and returns 0.
int __ipv6_dev_ac_inc(inet6_dev *idev, const in6_addr *addr)
{
    net *n = dev_net(idev->dev);
    idev_write_lock(idev);
    if (idev->dead) {
        idev_write_unlock(idev);
        return -ENODEV;
    }
    for (ifacaddr6 *aca = idev->anycasts; aca; aca = aca->aca_next) {
        if (ipv6_addr_equal(&aca->aca_addr, addr)) {
            aca->aca_users++;
            idev_write_unlock(idev);
            return 0;
        }
    }
    idev_write_unlock(idev);

    fib6_info *f6i = addrconf_f6i_alloc(n, idev, addr, true, GFP_ATOMIC, nullptr);
    if (IS_ERR(f6i))
        return int(PTR_ERR(f6i));
    ifacaddr6 *aca = aca_alloc(f6i, addr);
    if (!aca) {
        fib6_info_release(f6i);
        return -ENOMEM;
    }
    idev_write_lock(idev);
    if (idev->dead) {
        idev_write_unlock(idev);
        // This drops the record's sole reference, and with it, after a grace period, the record's
        // hold on the route. The reference from the route's allocation is separate and is released
        // next.
        aca_put(aca);
        fib6_info_release(f6i);
        return -ENODEV;
    }
    // A join that raced this one wins; this record is dropped.
    for (ifacaddr6 *o = idev->anycasts; o; o = o->aca_next) {
        if (ipv6_addr_equal(&o->aca_addr, addr)) {
            o->aca_users++;
            idev_write_unlock(idev);
            aca_put(aca);
            fib6_info_release(f6i);
            return 0;
        }
    }
    // The link is set before the record becomes the head, so a lockless reader that sees the new
    // head can reach the older records.
    aca->aca_next = idev->anycasts;
    rcu_assign_pointer(idev->anycasts, aca);
    // Once the lock is released a leave could drop the list's reference, and the steps below still
    // read the record.
    aca_get(aca); // for the code below
    idev_write_unlock(idev);
    ipv6_add_acaddr_hash(n, aca);

    ip6_ins_rt(n, f6i);
    addrconf_join_solict(idev->dev, &aca->aca_addr);
    inet6_ifacaddr_notify(idev->dev, aca, RTM_NEWANYCAST);
    // The record holds the route; the allocation's reference goes.
    fib6_info_release(f6i);
    aca_put(aca);
    return 0;
}

// Gives back one join. With two joins the first call takes aca_users from 2 to 1 and changes
// nothing else; the second removes the record, its route and its group. An address without a
// record gives -ENOENT.
int __ipv6_dev_ac_dec(inet6_dev *idev, const in6_addr *addr)
{
    idev_write_lock(idev);
    ifacaddr6 *prev = nullptr, *aca;
    for (aca = idev->anycasts; aca; aca = aca->aca_next) {
        if (ipv6_addr_equal(&aca->aca_addr, addr))
            break;
        prev = aca;
    }
    if (!aca) {
        idev_write_unlock(idev);
        return -ENOENT;
    }
    if (--aca->aca_users > 0) {
        idev_write_unlock(idev);
        return 0;
    }
    // The removed record keeps its own aca_next, so a reader standing on it still finds the rest
    // of the list.
    if (prev)
        rcu_assign_pointer(prev->aca_next, aca->aca_next);
    else
        rcu_assign_pointer(idev->anycasts, aca->aca_next);
    idev_write_unlock(idev);
    ipv6_del_acaddr_hash(aca);
    addrconf_leave_solict(idev, &aca->aca_addr);
    // ip6_del_rt is given a reference of its own, as the record's is released later, in
    // aca_free_rcu.
    fib6_info_hold(aca->aca_rt);
    ip6_del_rt(dev_net(idev->dev), aca->aca_rt, false);
    // The notice reads both the record and its route, so it must come before the put.
    inet6_ifacaddr_notify(idev->dev, aca, RTM_DELANYCAST);
    aca_put(aca);
    return 0;
}

// __in6_dev_get takes no reference, so callers hold the RTNL lock to keep the device's IPv6 state
// in place.
int ipv6_dev_ac_dec(net_device *dev, const in6_addr *addr)
{
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return -ENODEV;
    return __ipv6_dev_ac_dec(idev, addr);
}

// Takes no lock, so the caller must be inside an RCU read section, as ipv6_chk_acast_addr is.
bool ipv6_dev_ac_joined(inet6_dev *idev, const in6_addr *addr)
{
    for (ifacaddr6 *aca = rcu_dereference(idev->anycasts); aca; aca = rcu_dereference(aca->aca_next))
        if (ipv6_addr_equal(&aca->aca_addr, addr))
            return true;
    return false;
}

// Removes the records whatever their user counts. Sockets may still list these joins; when they
// leave later no record is found, and they ignore that result. Unlike a last leave, this sends no
// RTM_DELANYCAST.
void ipv6_ac_destroy_dev(inet6_dev *idev)
{
    net *n = dev_net(idev->dev);
    idev_write_lock(idev);
    while (ifacaddr6 *aca = idev->anycasts) {
        rcu_assign_pointer(idev->anycasts, aca->aca_next);
        // The lock is dropped while a record is torn down, so each turn starts again from the
        // current head.
        idev_write_unlock(idev);
        ipv6_del_acaddr_hash(aca);
        addrconf_leave_solict(idev, &aca->aca_addr);
        fib6_info_hold(aca->aca_rt);
        ip6_del_rt(n, aca->aca_rt, false);
        aca_put(aca);
        idev_write_lock(idev);
    }
    idev_write_unlock(idev);
}

// With a device its own list is searched; without one the hash answers for the whole namespace.
bool ipv6_chk_acast_addr(net *n, net_device *dev, const in6_addr *addr)
{
    bool found = false;
    rcu_read_lock();
    if (dev) {
        if (inet6_dev *idev = __in6_dev_get(dev))
            found = ipv6_dev_ac_joined(idev, addr);
        rcu_read_unlock();
        return found;
    }
    u32 hash = inet6_addr_hash(n, addr);
    hlist_node *pos;
    for (pos = rcu_dereference(inet6_acaddr_lst[hash].first); pos; pos = rcu_dereference(pos->next)) {
        ifacaddr6 *aca = container_of(pos, ifacaddr6, aca_addr_lst);
        // A record stores no namespace, so it is taken from the route's device to pass over
        // records of other namespaces in the same bucket.
        net_device *nh_dev = aca->aca_rt ? fib6_info_nh_dev(aca->aca_rt) : nullptr;
        if (!nh_dev || !net_eq(dev_net(nh_dev), n))
            continue;
        if (ipv6_addr_equal(&aca->aca_addr, addr)) {
            found = true;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

// A link-local address has meaning on one link alone, so it is checked on the given device; other
// addresses may sit on any device of the namespace.
bool ipv6_chk_acast_addr_src(net *n, net_device *dev, const in6_addr *addr)
{
    return ipv6_chk_acast_addr(n, (ipv6_addr_type(addr) & IPV6_ADDR_LINKLOCAL) ? dev : nullptr, addr);
}

// ---- socket joins ----

int ipv6_sock_ac_join(sock *sk, int ifindex, const in6_addr *addr)
{
    net *n = sock_net(sk);
    // The capability is tested in the user namespace that owns the network namespace, so an
    // administrator of a container can join there.
    if (!ns_capable(n->owner_user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (ipv6_addr_is_multicast(addr))
        return -EINVAL;
    if (ipv6_chk_addr_and_flags(n, addr, nullptr, true, 0, IFA_F_TENTATIVE))
        return -EINVAL;
    // The memory is charged to the socket, so it must go back through sock_kfree_s with the same
    // size.
    auto *pac = static_cast<ipv6_ac_socklist *>(sock_kmalloc(sk, sizeof(ipv6_ac_socklist), GFP_KERNEL));
    if (!pac)
        return -ENOMEM;
    pac->acl_next = nullptr;
    pac->acl_addr = *addr;

    int err = 0;
    net_device *dev = nullptr;
    inet6_dev *idev = nullptr;
    rtnl_lock();
    // Without an index the route to the address picks the device. If there is no route, a host
    // fails, while a forwarding system takes the first device that is up and is not loopback.
    if (ifindex == 0) {
        rt6_info *rt = rt6_lookup(n, addr, nullptr, 0, nullptr, 0);
        if (rt) {
            dev = rt->dst.dev;
            if (dev)
                dev_hold(dev);
            dst_release(&rt->dst);
        } else if (n->ipv6.devconf_all->forwarding == 0) {
            err = -EADDRNOTAVAIL;
            goto error;
        } else {
            for (net_device *d : list_entries(&n->devices->dev_base_head, &net_device::dev_list)) {
                if ((d->flags & IFF_UP) && !(d->flags & IFF_LOOPBACK)) {
                    dev = d;
                    dev_hold(dev);
                    break;
                }
            }
        }
    } else {
        dev = __dev_get_by_index(n, ifindex);
        if (dev)
            dev_hold(dev);
    }
    if (!dev) {
        err = -ENODEV;
        goto error;
    }
    idev = __in6_dev_get(dev);
    if (!idev) {
        err = ifindex ? -ENODEV : -EADDRNOTAVAIL;
        goto error;
    }
    in6_dev_hold(idev);
    pac->acl_ifindex = dev->ifindex;
    // A host only answers for anycast addresses of its own prefixes.
    if (!idev->conf.forwarding && !ipv6_chk_prefix(addr, dev)) {
        err = -EADDRNOTAVAIL;
        goto error;
    }
    // On success the entry becomes the list head and pac is cleared. A pac still set at the exit
    // therefore marks a failed join, and is freed there.
    err = __ipv6_dev_ac_inc(idev, addr);
    if (!err) {
        pac->acl_next = sk_ac_list(sk);
        sk_ac_list(sk) = pac;
        pac = nullptr;
    }
error:
    rtnl_unlock();
    if (idev)
        in6_dev_put(idev);
    if (dev)
        netdev_put(dev);
    if (pac)
        sock_kfree_s(sk, pac, sizeof(*pac));
    return err;
}

// Index 0 matches any device and takes the newest matching join, since joins are added at the
// head: after joins on devices 2 and 3, it drops the one on 3.
int ipv6_sock_ac_drop(sock *sk, int ifindex, const in6_addr *addr)
{
    net *n = sock_net(sk);
    ipv6_ac_socklist *prev = nullptr, *pac;
    for (pac = sk_ac_list(sk); pac; pac = pac->acl_next) {
        if ((ifindex == 0 || pac->acl_ifindex == ifindex) && ipv6_addr_equal(&pac->acl_addr, addr))
            break;
        prev = pac;
    }
    if (!pac)
        return -ENOENT;
    if (prev)
        prev->acl_next = pac->acl_next;
    else
        sk_ac_list(sk) = pac->acl_next;
    rtnl_lock();
    // The device may have gone since the join; then just the socket's entry is left to free.
    if (net_device *dev = __dev_get_by_index(n, pac->acl_ifindex))
        ipv6_dev_ac_dec(dev, &pac->acl_addr);
    rtnl_unlock();
    sock_kfree_s(sk, pac, sizeof(*pac));
    return 0;
}

// The caller holds the RTNL lock, which keeps dev valid from one turn to the next.
void __ipv6_sock_ac_close(sock *sk)
{
    net *n = sock_net(sk);
    ipv6_ac_socklist *pac = sk_ac_list(sk);
    sk_ac_list(sk) = nullptr;
    net_device *dev = nullptr;
    int prev_index = 0;
    while (pac) {
        ipv6_ac_socklist *next = pac->acl_next;
        // Neighbouring entries on the same device share one lookup, and a failed lookup is
        // remembered too.
        if (pac->acl_ifindex != prev_index) {
            dev = __dev_get_by_index(n, pac->acl_ifindex);
            prev_index = pac->acl_ifindex;
        }
        if (dev)
            ipv6_dev_ac_dec(dev, &pac->acl_addr);
        sock_kfree_s(sk, pac, sizeof(*pac));
        pac = next;
    }
}

void ipv6_sock_ac_close(sock *sk)
{
    ipv6_sock_info *np = inet6_sk(sk);
    // Sockets without joins return here and never take the RTNL lock.
    if (!np || !np->ipv6_ac_list)
        return;
    rtnl_lock();
    __ipv6_sock_ac_close(sk);
    rtnl_unlock();
}

// ---- /proc/net/anycast6 ----

namespace {

// The device of the record last handed out, from which ac6_next goes on when that device's list
// ends.
struct ac6_iter_state {
    net_device *dev;
};

net *ac6_seq_net(seq_file *seq) { return static_cast<net *>(pde_data(seq->file->f_inode)); }
ac6_iter_state *ac6_state(seq_file *seq) { return static_cast<ac6_iter_state *>(seq->private_); }

// A null dev starts at the first device; coming back to the list head means the end.
net_device *ac6_next_dev(net *n, net_device *dev)
{
    list_head *head = &n->devices->dev_base_head;
    list_head *pos = dev ? rcu_dereference(dev->dev_list.next) : rcu_dereference(head->next);
    if (pos == head)
        return nullptr;
    return container_of(pos, net_device, dev_list);
}

// Finds the first record at or after dev, skipping devices without IPv6 state or records.
ifacaddr6 *ac6_from_dev(seq_file *seq, net_device *dev)
{
    ac6_iter_state *st = ac6_state(seq);
    for (; dev; dev = ac6_next_dev(ac6_seq_net(seq), dev)) {
        inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        if (ifacaddr6 *aca = rcu_dereference(idev->anycasts)) {
            st->dev = dev;
            return aca;
        }
    }
    st->dev = nullptr;
    return nullptr;
}

ifacaddr6 *ac6_next(seq_file *seq, ifacaddr6 *aca)
{
    if (ifacaddr6 *nx = rcu_dereference(aca->aca_next))
        return nx;
    return ac6_from_dev(seq, ac6_next_dev(ac6_seq_net(seq), ac6_state(seq)->dev));
}

// Recounts from the beginning for each read. If the first device has two records and the second
// has one, position 2 lands on the second device's record.
void *ac6_seq_start(seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    ifacaddr6 *aca = ac6_from_dev(seq, ac6_next_dev(ac6_seq_net(seq), nullptr));
    for (loff_t p = *pos; aca && p > 0; p--)
        aca = ac6_next(seq, aca);
    return aca;
}

void *ac6_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return ac6_next(seq, static_cast<ifacaddr6 *>(v));
}

// Pairs with the lock taken in start, which is held even when start returned null.
void ac6_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

int ac6_seq_show(seq_file *seq, void *v)
{
    auto *im = static_cast<ifacaddr6 *>(v);
    net_device *dev = ac6_state(seq)->dev;
    seq_printf(seq, "%-4d %-15s %pi6 %5d\n", dev->ifindex, dev->name, &im->aca_addr, im->aca_users);
    return 0;
}

constexpr seq_operations ac6_seq_ops = {
    .start = ac6_seq_start,
    .stop = ac6_seq_stop,
    .next = ac6_seq_next,
    .show = ac6_seq_show,
};

} // namespace

int ac6_proc_init(net *n)
{
    // The namespace is passed as the entry's data, where ac6_seq_net finds it again.
    if (!proc_create_seq_private("anycast6", 0444, n->proc_net, &ac6_seq_ops, sizeof(ac6_iter_state), n))
        return -ENOMEM;
    return 0;
}

void ac6_proc_exit(net *n) { remove_proc_entry("anycast6", n->proc_net); }

int ipv6_anycast_init()
{
    for (auto &h : inet6_acaddr_lst)
        INIT_HLIST_HEAD(&h);
    return 0;
}

// A record still hashed here means that some device was not torn down first.
void ipv6_anycast_cleanup()
{
    spin_lock_bh(&acaddr_hash_lock);
    for (auto &h : inet6_acaddr_lst)
        WARN_ON(!hlist_empty(&h));
    spin_unlock_bh(&acaddr_hash_lock);
}

} // namespace vorel

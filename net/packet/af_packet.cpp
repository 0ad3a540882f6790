// Packet sockets (family 17): creation for the raw, cooked and legacy types, binding to a
// device and an ethertype, the receive hook each socket registers, the reaction to device
// events, names, ioctls, release and /proc/net/packet.  A socket's hook is in the receive path
// exactly while its running flag is set; a socket in a fanout group is reached through the
// group's hook instead of its own.
#include "internal.h"

#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/datagram.h>
#include <vorel/net_generic.h>
#include <vorel/net_namespace.h>
#include <vorel/notifier.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/rtnetlink.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/sock_ts.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/ioctl.h>
#include <vorel/user_namespace.h>
#include <uapi/vorel/un.h>

namespace vorel {

namespace {

// The object size covers the whole packet_sock, so sk_alloc hands out room for the private fields
// behind the embedded sock, and pkt_sk can cast between the two.
constinit proto packet_proto = {.obj_size = sizeof(packet_sock), .name = "PACKET"};
// Filled in through packet_net_ops.id when the namespace state is registered; it means nothing
// before that.
constinit unsigned int packet_net_id = 0;

} // namespace

// Usable only after register_pernet_subsys has stored the id, which is why packet_init performs
// that step first.
packet_net_state *packet_pernet(const net *n) { return static_cast<packet_net_state *>(net_generic(n, packet_net_id)); }

// ---- the receive hook ----------------------------------------------------------------------------

void __register_prot_hook(sock *sk)
{
    packet_sock *po = pkt_sk(sk);
    // A second call must do nothing: linking the hook twice would corrupt the receive list and
    // take a socket reference that the single unregister never gives back.
    if (packet_sock_flag(po, PACKET_SOCK_RUNNING))
        return;
    if (po->fanout)
        __fanout_link(sk, po);
    else
        dev_add_pack(&po->prot_hook);
    // The linked hook owns a reference, so the receive path cannot be left with a freed socket in
    // owner_data. The matching drop is in __unregister_prot_hook.
    sock_hold(sk);
    packet_sock_flag_set(po, PACKET_SOCK_RUNNING, true);
}

// For callers that do not hold the bind lock. Its counterpart unregister_prot_hook is not
// symmetric: that one expects the lock to be held already.
void register_prot_hook(sock *sk)
{
    spin_lock(&pkt_sk(sk)->bind_lock);
    __register_prot_hook(sk);
    spin_unlock(&pkt_sk(sk)->bind_lock);
}

// Called with the bind lock held; with sync it is dropped while the receive path's readers
// finish, so the hook may be freed or reused afterwards.
void __unregister_prot_hook(sock *sk, bool sync)
{
    packet_sock *po = pkt_sk(sk);
    packet_sock_flag_set(po, PACKET_SOCK_RUNNING, false);
    if (po->fanout)
        __fanout_unlink(sk, po);
    else
        __dev_remove_pack(&po->prot_hook);
    // This drops the hook's reference without ever destroying the socket, so the caller must hold
    // a reference of its own.
    __sock_put(sk);
    if (sync) {
        // Waiting for readers can sleep, which is not allowed under a spinlock. Whatever the lock
        // protects may have changed once it is taken again, so callers passing sync must recheck
        // what they read before.
        spin_unlock(&po->bind_lock);
        synchronize_net();
        spin_lock(&po->bind_lock);
    }
}

// Needs the bind lock, and with sync drops and retakes it. A socket that is not running is left
// alone, so release can call this without knowing whether a protocol was ever set.
void unregister_prot_hook(sock *sk, bool sync)
{
    packet_sock *po = pkt_sk(sk);
    if (packet_sock_flag(po, PACKET_SOCK_RUNNING))
        __unregister_prot_hook(sk, sync);
}

namespace {

void packet_report_netdown(sock *sk)
{
    WRITE_ONCE(sk->sk_err, ENETDOWN);
    // A dead socket has no owner left to wake; the error is stored but not reported.
    if (!sock_flag(sk, SOCK_DEAD))
        sk_error_report(sk);
}

// ---- binding ---------------------------------------------------------------------------------

int packet_do_bind(sock *sk, const char *name, int ifindex, be16 proto)
{
    packet_sock *po = pkt_sk(sk);
    net_device *dev = nullptr;
    bool need_rehook;
    bool unlisted = false;
    int ret = 0;

    lock_sock(sk);
    spin_lock(&po->bind_lock);
    // Protocol 0 keeps the current one. The legacy bind relies on this, as its address carries
    // only a device name.
    if (!proto)
        proto = po->num;
    rcu_read_lock();
    // A fanout member is reached through the group's hook, so changing its own device or protocol
    // would put it at odds with the group; the bind is refused.
    if (po->fanout) {
        ret = -EINVAL;
        goto out_unlock;
    }
    if (name) {
        dev = dev_get_by_name_rcu(sock_net(sk), name);
        if (!dev) {
            ret = -ENODEV;
            goto out_unlock;
        }
    } else if (ifindex) {
        dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
        if (!dev) {
            ret = -ENODEV;
            goto out_unlock;
        }
    }
    // Binding again to the same device and protocol is a successful no-op that loses no frames. A
    // null dev stands for every device and is compared like any other value.
    need_rehook = po->prot_hook.type != proto || po->prot_hook.dev != dev;
    if (need_rehook) {
        // The lookups take no reference, and the pointer is good only inside the RCU section. It
        // has to be pinned here because that section is left below.
        if (dev)
            dev_hold(dev);
        if (packet_sock_flag(po, PACKET_SOCK_RUNNING)) {
            // The synchronous unregister waits for RCU readers, so calling it from inside a read
            // section would wait for itself.
            rcu_read_unlock();
            // num 0 keeps the notifier from registering the hook again meanwhile.
            po->num = be16{0};
            __unregister_prot_hook(sk, true);
            rcu_read_lock();
            // While the lock was dropped the new device may have been unregistered. The notifier
            // compares with po->ifindex, which still names the old device, so it would not have
            // detached this socket; looking the index up again catches that case.
            if (dev)
                unlisted = !dev_get_by_index_rcu(sock_net(sk), dev->ifindex);
        }
        po->num = proto;
        po->prot_hook.type = proto;
        // Tested afresh because the notifier may have cleared it during the wait. When only the
        // protocol changes, old and new device are the same, and this put cancels the hold taken
        // above.
        if (po->prot_hook.dev)
            netdev_put(po->prot_hook.dev);
        if (unlikely(unlisted)) {
            // Gives back the hold taken above, since nothing will point to the device. Index -1
            // matches no device, so later events pass this socket by.
            netdev_put(dev);
            po->prot_hook.dev = nullptr;
            WRITE_ONCE(po->ifindex, -1);
            po->cached_dev = nullptr;
        } else {
            po->prot_hook.dev = dev;
            WRITE_ONCE(po->ifindex, dev ? dev->ifindex : 0);
            po->cached_dev = dev;
        }
    }
    // With protocol 0 the device is recorded but no hook is linked, so the socket receives nothing
    // until a later bind names a protocol.
    if (!proto || !need_rehook)
        goto out_unlock;
    if (!unlisted && (!dev || (dev->flags & IFF_UP))) {
        __register_prot_hook(sk);
    } else {
        // Binding to a device that is down still returns 0. The error is left pending on the
        // socket, and since num is set, NETDEV_UP links the hook later.
        WRITE_ONCE(sk->sk_err, ENETDOWN);
        if (!sock_flag(sk, SOCK_DEAD))
            sk_error_report(sk);
    }
out_unlock:
    rcu_read_unlock();
    spin_unlock(&po->bind_lock);
    release_sock(sk);
    return ret;
}

int packet_bind_spkt(socket *sock, sockaddr *uaddr, int addr_len)
{
    if (addr_len != int(sizeof(sockaddr)))
        return -EINVAL;
    // The device name may fill all 14 bytes of sa_data with no terminator. The extra byte, written
    // as 0 below, ends the string in that case.
    char name[sizeof(uaddr->sa_data) + 1];
    memcpy(name, uaddr->sa_data, sizeof(uaddr->sa_data));
    name[sizeof(uaddr->sa_data)] = 0;
    return packet_do_bind(sock->sk, name, 0, be16{0});
}

int packet_bind(socket *sock, sockaddr *uaddr, int addr_len)
{
    auto *sll = reinterpret_cast<sockaddr_ll *>(uaddr);
    if (addr_len < int(sizeof(sockaddr_ll)))
        return -EINVAL;
    if (sll->sll_family != AF_PACKET)
        return -EINVAL;
    // The name is null, so the index selects the device, and index 0 binds to all of them. The
    // protocol is already in network order and is wrapped without swapping.
    return packet_do_bind(sock->sk, nullptr, sll->sll_ifindex, be16{sll->sll_protocol});
}

int packet_getname_spkt(socket *sock, sockaddr *uaddr, int peer)
{
    if (peer)
        return -EOPNOTSUPP;
    struct sock *sk = sock->sk;
    uaddr->sa_family = AF_PACKET;
    // Clearing first leaves an empty name when no device is bound or it has gone, and keeps stale
    // kernel bytes from reaching the caller.
    memset(uaddr->sa_data, 0, sizeof(uaddr->sa_data));
    rcu_read_lock();
    net_device *dev = dev_get_by_index_rcu(sock_net(sk), READ_ONCE(pkt_sk(sk)->ifindex));
    if (dev)
        strscpy(uaddr->sa_data, dev->name, sizeof(uaddr->sa_data));
    rcu_read_unlock();
    return int(sizeof(*uaddr));
}

} // namespace

int packet_getname(socket *sock, sockaddr *uaddr, int peer)
{
    if (peer)
        return -EOPNOTSUPP;
    struct sock *sk = sock->sk;
    packet_sock *po = pkt_sk(sk);
    auto *sll = reinterpret_cast<sockaddr_ll *>(uaddr);
    // Read once, so that the index reported and the device looked up belong together even if a
    // bind runs at the same time.
    int ifindex = READ_ONCE(po->ifindex);
    sll->sll_family = AF_PACKET;
    sll->sll_ifindex = ifindex;
    sll->sll_protocol = po->num.raw;
    sll->sll_pkttype = 0;
    rcu_read_lock();
    net_device *dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
    if (dev) {
        sll->sll_hatype = dev->type;
        sll->sll_halen = dev->addr_len;
        // The address bytes run past the record's 8 when a device's address is longer; the
        // caller's buffer is a full socket address.
        memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len);
    } else {
        sll->sll_hatype = 0;
        sll->sll_halen = 0;
    }
    rcu_read_unlock();
    // The length depends on the device: the fixed part is 12 bytes, so an Ethernet address of 6
    // gives 18, and a missing device gives 12.
    return int(offsetof(sockaddr_ll, sll_addr)) + sll->sll_halen;
}

namespace {

int packet_ioctl(socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;
    switch (cmd) {
    case SIOCOUTQ: {
        int amount = sk_wmem_alloc_get(sk);
        return copy_to_user(reinterpret_cast<void *>(arg), &amount, sizeof(amount)) ? -EFAULT : 0;
    }
    case SIOCINQ: {
        int amount = 0;
        // The lock keeps a receiver from taking and freeing the first frame while its length is
        // read. The copy to user space may fault and sleep, so it waits until the lock is dropped.
        spin_lock_bh(&sk->sk_receive_queue.lock);
        // Reports the length of the next frame, not the total queued: with frames of 60 and 1500
        // bytes waiting the answer is 60. An empty queue gives 0.
        if (skbuff *skb = skb_peek(&sk->sk_receive_queue))
            amount = int(skb->len);
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        return copy_to_user(reinterpret_cast<void *>(arg), &amount, sizeof(amount)) ? -EFAULT : 0;
    }
    default:
        // The IPv4 routing, address and ARP requests belong to the IPv4 datagram socket,
        // which this system does not have: they are not served here either.
        return -ENOIOCTLCMD;
    }
}

// ---- release ---------------------------------------------------------------------------------

void packet_sock_destruct(sock *sk)
{
    skb_queue_purge(&sk->sk_error_queue);
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    WARN_ON(refcount_read(&sk->sk_wmem_alloc) > 1);
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_err("af_packet: Attempt to release alive packet socket: %p\n", static_cast<void *>(sk));
        return;
    }
}

int packet_release(socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    net *n = sock_net(sk);
    packet_sock *po = pkt_sk(sk);
    packet_net_state *pn = packet_pernet(n);

    // The mutex orders writers only. The notifier and the proc file may still be standing on this
    // entry under RCU, so the socket must outlive the synchronize_net below.
    mutex_lock(&pn->sklist_lock);
    list_del_rcu(&po->node);
    mutex_unlock(&pn->sklist_lock);
    sock_prot_inuse_add(n, sk->sk_prot, -1);

    spin_lock(&po->bind_lock);
    // Must come before fanout_release: while po->fanout is set, this takes the member out of its
    // group. No waiting is needed here, as one grace period further down covers the hook too.
    unregister_prot_hook(sk, false);
    // A notifier walk that still sees this socket finds num 0 and will not link the hook again on
    // NETDEV_UP.
    po->num = be16{0};
    po->cached_dev = nullptr;
    if (po->prot_hook.dev) {
        netdev_put(po->prot_hook.dev);
        po->prot_hook.dev = nullptr;
    }
    spin_unlock(&po->bind_lock);

    packet_flush_mclist(sk);

    lock_sock(sk);
    // An all-zero request with closing set asks packet_set_ring to tear the ring down. The last
    // argument picks the ring: 0 receive, 1 transmit.
    ring_request_v3 req = {};
    if (po->rx_ring.pg_vec)
        packet_set_ring(sk, &req, 1, 0);
    if (po->tx_ring.pg_vec)
        packet_set_ring(sk, &req, 1, 1);
    release_sock(sk);

    packet_fanout *f = fanout_release(sk);
    // After this no receive path or list walk can still be using the socket, its rollover record
    // or the group, so the frees below may follow.
    synchronize_net();
    kfree(po->rollover);
    po->rollover = nullptr;
    // A non-null result hands the group over to this call, which releases its data and then the
    // record itself.
    if (f) {
        fanout_release_data(f);
        kfree(f);
    }

    sock_orphan(sk);
    sock->sk = nullptr;
    skb_queue_purge_reason(&sk->sk_receive_queue, SKB_DROP_REASON_QUEUE_PURGE);
    // Drops the reference held since creation. Frames in flight may hold others, so the destructor
    // can run later than this call.
    sock_put(sk);
    return 0;
}

// ---- creation --------------------------------------------------------------------------------

int packet_create(net *n, socket *sock, int protocol, int kern);

// The legacy type has no packet-level options and no mappable ring, so it polls as a plain
// datagram socket.
constexpr proto_ops packet_ops_spkt = {
    .family = PF_PACKET,
    .owner = nullptr,
    .release = packet_release,
    .bind = packet_bind_spkt,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname_spkt,
    .poll = datagram_poll,
    .ioctl = packet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = nullptr,
    .getsockopt = nullptr,
    .getsockopt_iter = nullptr,
    .show_fdinfo = nullptr,
    .sendmsg = packet_sendmsg_spkt,
    .recvmsg = packet_recvmsg,
    .mmap = sock_no_mmap,
};

// Raw and cooked sockets share this table. They may own rings, which is why poll and mmap are the
// family's own.
constexpr proto_ops packet_ops = {
    .family = PF_PACKET,
    .owner = nullptr,
    .release = packet_release,
    .bind = packet_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname,
    .poll = packet_poll,
    .ioctl = packet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = packet_setsockopt,
    .getsockopt = nullptr,
    .getsockopt_iter = packet_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = packet_sendmsg,
    .recvmsg = packet_recvmsg,
    .mmap = packet_mmap,
};

int packet_create(net *n, socket *sock, int protocol, int kern)
{
    // The capability is checked in the user namespace that owns the network namespace, so a
    // container's root can open packet sockets inside its own network.
    if (!ns_capable(n->owner_user_ns, CAP_NET_RAW))
        return -EPERM;
    if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
        return -ESOCKTNOSUPPORT;
    sock->state = SS_UNCONNECTED;
    struct sock *sk = sk_alloc(n, PF_PACKET, GFP_KERNEL, &packet_proto, kern);
    if (!sk)
        return -ENOBUFS;
    sock->ops = sock->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
    packet_sock *po = pkt_sk(sk);
    sock_init_data(sock, sk);
    init_completion(&po->tx_completion);
    sk->sk_family = PF_PACKET;
    // The caller passes the protocol in network order; it is only narrowed to 16 bits, not
    // swapped.
    be16 proto = be16{u16(protocol)};
    po->num = proto;
    po->cached_dev = nullptr;
    sk->sk_destruct = packet_sock_destruct;
    spin_lock_init(&po->bind_lock);
    mutex_init(&po->ring_mutex);
    po->rollover = nullptr;
    // The legacy type has its own handler because it reports a different address record with each
    // frame.
    po->prot_hook.rcv = sock->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
    po->prot_hook.owner_data = sk;
    po->prot_hook.owner_net = n;
    INIT_LIST_HEAD(&po->prot_hook.link);
    // The unlocked form is enough, as nobody else can reach the socket yet. Protocol 0 leaves it
    // silent until bind names one.
    if (proto) {
        po->prot_hook.type = proto;
        __register_prot_hook(sk);
    }
    packet_net_state *pn = packet_pernet(n);
    mutex_lock(&pn->sklist_lock);
    list_add_tail_rcu(&po->node, &pn->sklist);
    mutex_unlock(&pn->sklist_lock);
    sock_prot_inuse_add(n, &packet_proto, 1);
    return 0;
}

// ---- device events ---------------------------------------------------------------------------

int packet_notifier(notifier_block *, unsigned long msg, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    net *n = dev_net(dev);
    packet_net_state *pn = packet_pernet(n);
    LIST_HEAD(mclist);

    rcu_read_lock();
    for (packet_sock *po : list_entries_rcu(&pn->sklist, &packet_sock::node)) {
        struct sock *sk = &po->sk;
        switch (msg) {
        case NETDEV_UNREGISTER:
            // Memberships are collected for every socket, whatever it is bound to, because one can
            // be held on a device other than the bound one.
            if (po->mclist)
                packet_dev_mclist_delete(dev, &po->mclist, &mclist);
            fallthrough;
        case NETDEV_DOWN:
            if (dev->ifindex == po->ifindex) {
                spin_lock(&po->bind_lock);
                if (packet_sock_flag(po, PACKET_SOCK_RUNNING)) {
                    // No sync here: the walk is itself an RCU reader and could not wait for
                    // readers to finish.
                    __unregister_prot_hook(sk, false);
                    // Reported only on the change from running to stopped, so an unregister that
                    // follows a down event does not raise the error twice.
                    packet_report_netdown(sk);
                }
                if (msg == NETDEV_UNREGISTER) {
                    po->cached_dev = nullptr;
                    WRITE_ONCE(po->ifindex, -1);
                    // Gives back the reference taken by bind, without which the device could never
                    // finish unregistering. A plain down event keeps it, so that NETDEV_UP can
                    // resume.
                    if (po->prot_hook.dev)
                        netdev_put(po->prot_hook.dev);
                    po->prot_hook.dev = nullptr;
                }
                spin_unlock(&po->bind_lock);
            }
            break;
        case NETDEV_UP:
            if (dev->ifindex == po->ifindex) {
                spin_lock(&po->bind_lock);
                // Num is 0 when no protocol was chosen or while a bind is waiting with the lock
                // dropped; linking the hook then would undo the bind's unregister.
                if (po->num)
                    __register_prot_hook(sk);
                spin_unlock(&po->bind_lock);
            }
            break;
        default:
            break;
        }
    }
    rcu_read_unlock();

    // Memberships on a vanished device are undone outside the walk.
    while (!list_empty(&mclist)) {
        packet_mclist *ml = list_first_entry(&mclist, &packet_mclist::remove_list);
        list_del(&ml->remove_list);
        packet_dev_mc(dev, ml, -1);
        kfree(ml);
    }
    return 0; // done: the chain goes on
}

constinit notifier_block packet_netdev_notifier = {.callback = packet_notifier, .next = nullptr, .priority = 0};

// ---- /proc/net/packet ------------------------------------------------------------------------

net *packet_seq_net(seq_file *seq) { return static_cast<net *>(pde_data(seq->file->f_inode)); }

void *packet_seq_start(seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    // Position 0 yields the list head itself, which show turns into the title line; sockets start
    // at position 1. The read lock stays held until stop.
    return seq_list_start_head_rcu(&packet_pernet(packet_seq_net(seq))->sklist, *pos);
}

void *packet_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    return seq_list_next_rcu(v, &packet_pernet(packet_seq_net(seq))->sklist, pos);
}

// The seq_file core calls stop even when start found nothing, so the lock taken there is always
// paired.
void packet_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

int packet_seq_show(seq_file *seq, void *v)
{
    if (v == &packet_pernet(packet_seq_net(seq))->sklist) {
        // A negative width left-justifies, so the title begins with "sk" padded to 9 columns.
        seq_printf(seq, "%*sRefCnt Type Proto  Iface R Rmem   User   Inode\n", -9, "sk");
        return 0;
    }
    packet_sock *po = list_entry(static_cast<list_head *>(v), &packet_sock::node);
    sock *s = &po->sk;
    // The protocol is printed in host order, so a socket for all protocols shows 0003. Iface is 0
    // when unbound and -1 once the device has gone.
    seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6llu\n", static_cast<void *>(s),
               int(refcount_read(&s->sk_refcnt)), int(s->sk_type), unsigned(be16_to_cpu(po->num)),
               READ_ONCE(po->ifindex), packet_sock_flag(po, PACKET_SOCK_RUNNING) ? 1 : 0,
               unsigned(atomic_read(&s->sk_rmem_alloc)),
               unsigned(from_kuid_munged(seq->file->f_cred->user_ns, s->sk_uid)), (unsigned long long)s->sk_ino);
    return 0;
}

constexpr seq_operations packet_seq_ops = {
    .start = packet_seq_start,
    .stop = packet_seq_stop,
    .next = packet_seq_next,
    .show = packet_seq_show,
};

int packet_net_init(net *n)
{
    packet_net_state *pn = packet_pernet(n);
    mutex_init(&pn->sklist_lock);
    INIT_LIST_HEAD(&pn->sklist);
    // Created last, since the file can be opened as soon as it exists and its reader walks the
    // list at once.
    if (!proc_create_seq_private("packet", 0444, n->proc_net, &packet_seq_ops, 0, n))
        return -ENOMEM;
    return 0;
}

void packet_net_exit(net *n)
{
    // Removed before the list is checked, so no reader is still walking state that is about to go
    // away.
    remove_proc_entry("packet", n->proc_net);
    WARN_ON_ONCE(!list_empty(&packet_pernet(n)->sklist));
}

constinit pernet_operations packet_net_ops = {
    .list = {},
    .init = packet_net_init,
    .pre_exit = nullptr,
    .exit = packet_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = &packet_net_id,
    .size = sizeof(packet_net_state),
};

} // namespace

constinit const net_proto_family packet_family_ops = {PF_PACKET, packet_create, nullptr};

int packet_init()
{
    // The notifier and packet_create both use the per-namespace state, so it comes first. The
    // family is registered last, so no socket can be created before the rest is ready.
    int rc = register_pernet_subsys(&packet_net_ops);
    if (rc)
        return rc;
    rc = register_netdevice_notifier(&packet_netdev_notifier);
    if (rc)
        goto out_pernet;
    rc = proto_register(&packet_proto, 0);
    if (rc)
        goto out_notifier;
    rc = sock_register(&packet_family_ops);
    if (rc)
        goto out_proto;
    return 0;
// The labels fall through in reverse order of registration: a failed sock_register undoes all
// three earlier steps, a failed proto_register only the notifier and the namespace state.
out_proto:
    proto_unregister(&packet_proto);
out_notifier:
    unregister_netdevice_notifier(&packet_netdev_notifier);
out_pernet:
    unregister_pernet_subsys(&packet_net_ops);
    return rc;
}
device_initcall(packet_init);

} // namespace vorel

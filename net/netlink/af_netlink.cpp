// The netlink family (16): one table entry per protocol with the port hash table, the
// multicast list and the listeners bitmap; sockets with ports (chosen automatically when not
// given), group subscriptions, unicast with the receive-buffer rules and the overrun state,
// broadcast to the subscribers of a group, the socket options of level 270, kernel sockets
// whose input function runs in the sender's context, and /proc/net/netlink.
#include <uapi/vorel/netlink.h>
#include <vorel/bitops.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/datagram.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/filter.h>
#include <vorel/genetlink.h>
#include <vorel/init.h>
#include <vorel/jhash.h>
#include <vorel/module.h>
#include <vorel/net_namespace.h>
#include <vorel/notifier.h>
#include <vorel/panic.h>
#include <vorel/nsproxy.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/random.h>
#include <vorel/rtnetlink.h>
#include <vorel/scm.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>
#include <vorel/vmalloc.h>

#include "af_netlink.h"

namespace vorel {

// Implements netlink sockets on top of nl_table, an array with one entry per protocol that holds
// the port hash, the subscriber list and the kernel side's callbacks. A send binds the socket if
// needed, then goes to a group through the broadcast path and to a port through the unicast path,
// where a kernel socket's input function runs inside the send itself. Table changes go between
// grab and ungrab, readers that may sleep hold a user count, and port lookups rely on RCU. The
// table must be built by netlink_proto_init before any socket is created.
void nl_set_err_msg_fmt(netlink_extack *extack, const char *fmt, ...)
{
    if (!extack)
        return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(extack->_msg_buf, sizeof(extack->_msg_buf), fmt, args);
    va_end(args);
    do_trace_netlink_extack(extack->_msg_buf);
    extack->msg = extack->_msg_buf;
}

// Indexed by protocol number, with MAX_LINKS entries, so a protocol must be range checked before
// it is used as an index.
netlink_table *nl_table;
DEFINE_RWLOCK(nl_table_lock);

namespace {

// Counts readers that keep the table stable without holding nl_table_lock, which lets them sleep.
// A writer goes ahead only when it sees zero under the write lock.
constinit atomic_t nl_table_users = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
BLOCKING_NOTIFIER_HEAD(netlink_chain);

constexpr unsigned NLGRPSZ(unsigned x) { return ((x + 31) & ~31u) / 8; }
constexpr unsigned NLGRPLONGS(unsigned x) { return NLGRPSZ(x) / sizeof(unsigned long); }

// The key joins namespace and port, so the same port can be in use once in each namespace. The
// null functions select the hash table's default hashing and comparison of the key bytes.
constexpr rhashtable_params netlink_rhashtable_params = {
    .nelem_hint = 0,
    .key_len = sizeof(netlink_compare_arg),
    .key_offset = u16(offsetof(netlink_sock, key)),
    .head_offset = u16(offsetof(netlink_sock, node)),
    .max_size = 0,
    .min_size = 0,
    .unbounded_chains = false,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

constinit proto netlink_proto = {.obj_size = sizeof(netlink_sock), .name = "NETLINK"};

const proto_ops &netlink_ops_table();

// Connection states of a netlink sock.
constexpr u8 NETLINK_UNCONNECTED = 0, NETLINK_CONNECTED = 1;

u32 current_tgid_vnr() { return u32(__task_pid_nr_ns(current, PIDKIND_TGID, nullptr)); }

} // namespace

// ---- Table locking -----------------------------------------------------------------------------

void netlink_table_grab()
{
    // Returns with the write lock held, interrupts off and no counted readers. The wait may sleep,
    // but code between grab and ungrab must not, which is why allocations there use GFP_ATOMIC.
    write_lock_irq(&nl_table_lock);
    if (atomic_read(&nl_table_users)) {
        DECLARE_WAITQUEUE(wait, current);
        add_wait_queue_exclusive(&nl_table_wait, &wait);
        for (;;) {
            // The state is set before the count is read, so a wake-up that arrives between the
            // test and schedule() is not lost.
            set_current_state(TASK_UNINTERRUPTIBLE);
            // Leaving the loop with the write lock held keeps the count at zero, since
            // netlink_lock_table needs the read lock to raise it.
            if (atomic_read(&nl_table_users) == 0)
                break;
            write_unlock_irq(&nl_table_lock);
            schedule();
            write_lock_irq(&nl_table_lock);
        }
        __set_current_state(TASK_RUNNING);
        remove_wait_queue(&nl_table_wait, &wait);
    }
}

void netlink_table_ungrab()
{
    write_unlock_irq(&nl_table_lock);
    // Writers wait exclusively, so a wake-up reaches one of them at a time; waking here passes the
    // turn on to the next.
    wake_up(&nl_table_wait);
}

void netlink_lock_table()
{
    unsigned long flags;
    // The lock is held just long enough to raise the count. That waits out a current writer, yet
    // leaves the caller free to sleep until netlink_unlock_table.
    read_lock_irqsave(&nl_table_lock, flags);
    atomic_inc(&nl_table_users);
    read_unlock_irqrestore(&nl_table_lock, flags);
}

void netlink_unlock_table()
{
    if (atomic_dec_and_test(&nl_table_users))
        wake_up(&nl_table_wait);
}

// ---- Ports -------------------------------------------------------------------------------------

namespace {

netlink_sock *__netlink_lookup(netlink_table *table, u32 portid, net *n)
{
    // Runs under rcu_read_lock and takes no reference, so the result must not be used after the
    // read section unless the caller gets one.
    netlink_compare_arg arg = {n, portid};
    return static_cast<netlink_sock *>(rhashtable_lookup_fast(&table->hash, &arg, netlink_rhashtable_params));
}

void netlink_update_listeners(sock *sk);

int netlink_insert(sock *sk, u32 portid)
{
    netlink_table *table = &nl_table[sk->sk_protocol];
    netlink_sock *nlk = nlk_sk(sk);
    lock_sock(sk);
    // On a bound socket, asking for the port it already has succeeds, and any other port gives
    // -EBUSY.
    int err = nlk->key.portid == portid ? 0 : -EBUSY;
    if (nlk->bound)
        goto out;
    nlk->key.portid = portid;
    // This reference belongs to the hash table. It is taken before the insert because a lookup can
    // find the socket at once, and dropped by netlink_remove or on failure below.
    sock_hold(sk);
    err = rhashtable_lookup_insert_fast(&table->hash, &nlk->node, netlink_rhashtable_params);
    if (err) {
        // A taken port becomes -EADDRINUSE, on which autobind retries. The table's own -EBUSY must
        // be renamed, because autobind reads -EBUSY as "already bound" and would report success.
        if (err == -EEXIST)
            err = -EADDRINUSE;
        else if (err == -EBUSY)
            err = -EOVERFLOW;
        sock_put(sk);
        goto out;
    }
    // Kernel sockets sit at port 0 and stay unbound.
    if (portid)
        WRITE_ONCE(nlk->bound, true);
out:
    release_sock(sk);
    return err;
}

void netlink_remove(sock *sk)
{
    netlink_table *table = &nl_table[sk->sk_protocol];
    netlink_sock *nlk = nlk_sk(sk);
    // Only a socket that was really in the table gives back the table's reference; one that was
    // never bound has none to drop.
    if (!rhashtable_remove_fast(&table->hash, &nlk->node, netlink_rhashtable_params))
        __sock_put(sk);
    netlink_table_grab();
    if (nlk->subscriptions) {
        list_del_init(&nlk->mc_node);
        // Only the count is cleared. The groups bitmap stays, because netlink_release still walks
        // it for the unbind callbacks.
        nlk->subscriptions = 0;
        if (nl_table[sk->sk_protocol].listeners)
            netlink_update_listeners(sk);
    }
    netlink_table_ungrab();
}

// Below this value the automatic ports start at a random point and walk downwards.
constexpr s32 NETLINK_ROVER_START = -4096;
constinit s32 netlink_rover = NETLINK_ROVER_START;

int netlink_autobind(socket *sock)
{
    struct sock *sk = sock->sk;
    net *n = sock_net(sk);
    netlink_table *table = &nl_table[sk->sk_protocol];
    // The process id is tried first, so a process's first socket usually gets it as port, and a
    // second one collides and takes a port from the rover.
    s32 portid = s32(current_tgid_vnr());
    for (;;) {
        cond_resched();
        rcu_read_lock();
        bool taken = __netlink_lookup(table, u32(portid), n) != nullptr;
        rcu_read_unlock();
        if (!taken) {
            int err = netlink_insert(sk, u32(portid));
            // Another socket can take the port between the lookup and the insert, which counts as
            // a collision like any other.
            if (err == -EADDRINUSE)
                taken = true;
            else
                return err == -EBUSY ? 0 : err; // another thread bound the socket meanwhile
        }
        // The random part is at most 2147479551, so the first rover value lies between -2147483648
        // and -4097. As unsigned ports these are far above ordinary process ids.
        if (netlink_rover == NETLINK_ROVER_START)
            netlink_rover = s32(-2147483647 - 1 + s64(get_random_u32_below(2147479552u)));
        else if (netlink_rover >= NETLINK_ROVER_START)
            netlink_rover = NETLINK_ROVER_START - 1;
        portid = netlink_rover--;
    }
}

} // namespace

sock *netlink_lookup(net *n, int protocol, u32 portid)
{
    rcu_read_lock();
    netlink_sock *nlk = __netlink_lookup(&nl_table[protocol], portid, n);
    sock *sk = nlk ? &nlk->sk : nullptr;
    // A socket can still be hashed while its last reference is going away, so one is taken only if
    // the count is not zero. The caller must drop it with sock_put.
    if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
        sk = nullptr;
    rcu_read_unlock();
    return sk;
}

// ---- Groups ------------------------------------------------------------------------------------

namespace {

bool netlink_allowed(const socket *sock, unsigned int flag)
{
    // Either the protocol opened this operation to everyone through its flags, or the caller needs
    // CAP_NET_ADMIN in the user namespace that owns the socket's network namespace.
    return (nl_table[sock->sk->sk_protocol].flags & flag) || ns_capable(sock_net(sock->sk)->owner_user_ns, CAP_NET_ADMIN);
}

// Recomputes the protocol's listeners bitmap from the multicast list (table write lock held).
void netlink_update_listeners(sock *sk)
{
    netlink_table *tbl = &nl_table[sk->sk_protocol];
    netlink_listeners *listeners = tbl->listeners;
    for (unsigned i = 0; i < NLGRPLONGS(tbl->groups); i++) {
        unsigned long mask = 0;
        for (netlink_sock *nlk : list_entries(&tbl->mc_list, &netlink_sock::mc_node))
            if (i < NLGRPLONGS(nlk->ngroups))
                mask |= nlk->groups[i];
        listeners->masks[i] = mask;
    }
}

void netlink_update_subscriptions(sock *sk, unsigned int subscriptions)
{
    netlink_sock *nlk = nlk_sk(sk);
    // A socket is on mc_list exactly while its count is nonzero, so the list changes only when the
    // count leaves or reaches zero. The caller holds the table write lock.
    if (nlk->subscriptions && !subscriptions)
        list_del_init(&nlk->mc_node);
    else if (!nlk->subscriptions && subscriptions)
        list_add_tail(&nlk->mc_node, &nl_table[sk->sk_protocol].mc_list);
    nlk->subscriptions = subscriptions;
}

int netlink_realloc_groups(sock *sk)
{
    netlink_sock *nlk = nlk_sk(sk);
    int err = 0;
    netlink_table_grab();
    unsigned groups = nl_table[sk->sk_protocol].groups;
    // The protocol's last kernel socket may have gone since this socket was created, and then
    // there are no groups to join.
    if (!nl_table[sk->sk_protocol].registered) {
        err = -ENOENT;
    } else if (nlk->ngroups < groups) {
        // On failure the old array and ngroups stay as they were, so the memberships the socket
        // already has are not lost.
        auto *new_groups = static_cast<unsigned long *>(krealloc(nlk->groups, NLGRPSZ(groups), GFP_ATOMIC));
        if (!new_groups) {
            err = -ENOMEM;
        } else {
            memset(reinterpret_cast<u8 *>(new_groups) + NLGRPSZ(nlk->ngroups), 0,
                   NLGRPSZ(groups) - NLGRPSZ(nlk->ngroups));
            nlk->groups = new_groups;
            nlk->ngroups = groups;
        }
    }
    netlink_table_ungrab();
    return err;
}

void netlink_undo_bind(int group, unsigned long groups, sock *sk)
{
    netlink_sock *nlk = nlk_sk(sk);
    if (!nlk->netlink_unbind)
        return;
    // Stops before the group that failed, as its bind never took effect. With groups 0b1011 and a
    // failure at bit 3, unbind runs for groups 1 and 2.
    for (int undo = 0; undo < group; undo++)
        if (test_bit(unsigned(undo), &groups))
            nlk->netlink_unbind(sock_net(sk), undo + 1);
}

void netlink_update_socket_mc(netlink_sock *nlk, unsigned int group, int is_new)
{
    // The old bit is subtracted so that repeats do not shift the count: joining a group twice with
    // three subscriptions gives 3 - 1 + 1 = 3.
    int old = test_bit(group - 1, nlk->groups);
    netlink_update_subscriptions(&nlk->sk, unsigned(int(nlk->subscriptions) - old + is_new));
    if (is_new)
        __set_bit(group - 1, nlk->groups);
    else
        __clear_bit(group - 1, nlk->groups);
    netlink_update_listeners(&nlk->sk);
}

} // namespace

// ---- Socket creation ---------------------------------------------------------------------------

namespace {

// Messages to a kernel socket go straight to its input function and are never queued by the
// unicast path, so being called here means a broken caller.
void netlink_data_ready(sock *) { BUG(); }

void netlink_sock_destruct(sock *sk)
{
    netlink_sock *nlk = nlk_sk(sk);
    if (nlk->cb_running)
        netlink_dump_release(nlk);
    skb_queue_purge(&sk->sk_receive_queue);
    if (!sock_flag(sk, SOCK_DEAD)) {
        printk(KERN_ERR "Freeing alive netlink socket %p\n", sk);
        return;
    }
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    WARN_ON(refcount_read(&sk->sk_wmem_alloc));
    // deferred_put_nlk_sk frees the bitmap before the last reference can go, so a leftover pointer
    // shows that the normal release path was skipped.
    WARN_ON(nlk->groups);
}

int __netlink_create(net *n, socket *sock, int protocol, int kern)
{
    // Set before the allocation, so that after a failure sock_release can still call
    // netlink_release, which returns early on a null sk.
    sock->ops = &netlink_ops_table();
    struct sock *sk = sk_alloc(n, PF_NETLINK, GFP_KERNEL, &netlink_proto, kern);
    if (!sk)
        return -ENOMEM;
    sock_init_data(sock, sk);
    netlink_sock *nlk = nlk_sk(sk);
    mutex_init(&nlk->cb_mutex);
    init_waitqueue_head(&nlk->wait);
    INIT_LIST_HEAD(&nlk->mc_node);
    nlk->key.pnet = n;
    sk->sk_destruct = netlink_sock_destruct;
    sk->sk_protocol = u16(protocol);
    return 0;
}

int netlink_create(net *n, socket *sock, int protocol, int kern)
{
    sock->state = SS_UNCONNECTED;
    if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    if (protocol < 0 || protocol >= MAX_LINKS)
        return -EPROTONOSUPPORT;

    netlink_lock_table();
    if (!nl_table[protocol].registered) {
        // The table must be unlocked while the module loads: its setup registers through
        // netlink_table_grab, which would wait for this very user count. The entry is tested again
        // afterwards.
        netlink_unlock_table();
        request_module("net-pf-%d-proto-%d", PF_NETLINK, protocol);
        netlink_lock_table();
    }
    module *mod = nullptr;
    int err = 0;
    // The module reference is taken while the entry cannot change, and is held until
    // netlink_release, so the callbacks copied below stay loaded as long as the socket uses them.
    if (!nl_table[protocol].registered || !try_module_get(nl_table[protocol].module))
        err = -EPROTONOSUPPORT;
    else
        mod = nl_table[protocol].module;
    auto bind = nl_table[protocol].bind;
    auto unbind = nl_table[protocol].unbind;
    auto release = nl_table[protocol].release;
    netlink_unlock_table();
    if (err)
        return err;

    err = __netlink_create(n, sock, protocol, kern);
    if (err < 0) {
        module_put(mod);
        return err;
    }
    sock_prot_inuse_add(n, &netlink_proto, 1);
    netlink_sock *nlk = nlk_sk(sock->sk);
    nlk->module = mod;
    nlk->netlink_bind = bind;
    nlk->netlink_unbind = unbind;
    nlk->netlink_release = release;
    return 0;
}

void deferred_put_nlk_sk(rcu_head *head)
{
    netlink_sock *nlk = container_of(head, netlink_sock, rcu);
    sock *sk = &nlk->sk;
    // Runs after an RCU grace period, so readers that found the socket in the hash have finished.
    // It then drops the socket's initial reference, and other holders may still delay the freeing.
    kfree(nlk->groups);
    nlk->groups = nullptr;
    if (!refcount_dec_and_test(&sk->sk_refcnt))
        return;
    sk_free(sk);
}

int netlink_release(socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    netlink_sock *nlk = nlk_sk(sk);
    // The socket leaves the hash and the subscriber list first, so no new sender can find it while
    // the rest is torn down.
    netlink_remove(sk);
    // A generic family being removed waits for the release callbacks of its sockets.
    bool generic = sk->sk_protocol == NETLINK_GENERIC;
    if (generic)
        genl_sk_destructing_begin();
    sock_orphan(sk);

    if (nlk->netlink_release)
        nlk->netlink_release(sk, nlk->groups);
    // The bitmap still holds the memberships here, so each group the socket had joined gets its
    // unbind call, numbered from 1.
    if (nlk->netlink_unbind) {
        for (unsigned i = 0; i < nlk->ngroups; i++)
            if (test_bit(i, nlk->groups))
                nlk->netlink_unbind(sock_net(sk), int(i) + 1);
    }
    if (generic)
        genl_sk_destructing_end();
    sock->sk = nullptr;
    // Senders sleeping in netlink_attachskb wake up, look the port up again and fail, because the
    // socket is no longer hashed.
    wake_up_interruptible_all(&nlk->wait);
    skb_queue_purge(&sk->sk_write_queue);

    // Kernel sockets at port 0 and sockets that were never bound send no release notice.
    if (nlk->key.portid && nlk->bound) {
        netlink_notify nn = {sock_net(sk), nlk->key.portid, sk->sk_protocol};
        blocking_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &nn);
    }

    // Ends an unfinished dump under cb_mutex, so that it cannot run at the same time as its
    // release.
    mutex_lock(&nlk->cb_mutex);
    if (nlk->cb_running)
        netlink_dump_release(nlk);
    mutex_unlock(&nlk->cb_mutex);

    module_put(nlk->module);

    if (netlink_is_kernel(sk)) {
        netlink_table_grab();
        netlink_table *tbl = &nl_table[sk->sk_protocol];
        BUG_ON(tbl->registered == 0);
        // Each kernel socket of the protocol, one per namespace, counts once in registered. Only
        // the last one clears the entry, after which netlink_create finds the protocol
        // unregistered.
        if (--tbl->registered == 0) {
            netlink_listeners *old = tbl->listeners;
            tbl->listeners = nullptr;
            // netlink_has_listeners reads this bitmap under RCU without the table lock, so it may
            // be freed only after a grace period.
            kfree_rcu(old, &netlink_listeners::rcu);
            tbl->module = nullptr;
            tbl->bind = nullptr;
            tbl->unbind = nullptr;
            tbl->release = nullptr;
            tbl->flags = 0;
        }
        netlink_table_ungrab();
    }

    sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
    call_rcu(&nlk->rcu, deferred_put_nlk_sk);
    return 0;
}

// ---- Bind, connect, names ------------------------------------------------------------------------

int netlink_bind(socket *sock, sockaddr *addr, int addr_len)
{
    struct sock *sk = sock->sk;
    net *n = sock_net(sk);
    netlink_sock *nlk = nlk_sk(sk);
    auto *nladdr = reinterpret_cast<sockaddr_nl *>(addr);
    if (addr_len < int(sizeof(sockaddr_nl)))
        return -EINVAL;
    if (nladdr->nl_family != AF_NETLINK)
        return -EINVAL;
    unsigned long groups = nladdr->nl_groups;
    int err;

    if (groups) {
        if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
            return -EPERM;
        err = netlink_realloc_groups(sk);
        if (err)
            return err;
    }
    if (nlk->ngroups < 32)
        groups &= (1ul << nlk->ngroups) - 1;

    bool bound = READ_ONCE(nlk->bound);
    // A bound socket can be bound again to change its groups, but only with the port it already
    // has. Zero is refused too, unless that is its port.
    if (bound && nladdr->nl_pid != nlk->key.portid)
        return -EINVAL;

    // The protocol is asked about each group before anything changes, so a refusal only needs the
    // earlier groups of this call undone.
    if (nlk->netlink_bind && groups) {
        for (int group = 0; group < 32; group++) {
            if (!test_bit(unsigned(group), &groups))
                continue;
            err = nlk->netlink_bind(n, group + 1);
            if (!err)
                continue;
            netlink_undo_bind(group, groups, sk);
            return err;
        }
    }

    netlink_lock_table();
    if (!bound) {
        // Port 0 asks for an automatic port. Either call can sleep on the socket lock, which is
        // allowed because only the user count is held.
        err = nladdr->nl_pid ? netlink_insert(sk, nladdr->nl_pid) : netlink_autobind(sock);
        if (err) {
            netlink_undo_bind(32, groups, sk);
            netlink_unlock_table();
            return err;
        }
    }
    netlink_unlock_table();

    // With no groups asked for and none set among the first 32, the subscriptions stay the same
    // and the exclusive table lock is avoided.
    if (!groups && (nlk->groups == nullptr || !(u32)nlk->groups[0]))
        return 0;

    netlink_table_grab();
    // Bind replaces only groups 1 to 32, so the count changes by the difference. Five
    // subscriptions, three of them in the low word, become 5 + 1 - 3 = 3 when one low group is
    // asked for.
    netlink_update_subscriptions(sk, unsigned(int(nlk->subscriptions) + hweight32(u32(groups)) -
                                              hweight32(u32(nlk->groups[0]))));
    nlk->groups[0] = (nlk->groups[0] & ~0xFFFFFFFFul) | groups;
    netlink_update_listeners(sk);
    netlink_table_ungrab();
    return 0;
}

int netlink_connect(socket *sock, sockaddr *addr, int alen, int)
{
    struct sock *sk = sock->sk;
    netlink_sock *nlk = nlk_sk(sk);
    auto *nladdr = reinterpret_cast<sockaddr_nl *>(addr);
    if (alen < int(sizeof(addr->sa_family)))
        return -EINVAL;
    // AF_UNSPEC dissolves the connection, and only the family field has to be present for that.
    if (addr->sa_family == AF_UNSPEC) {
        WRITE_ONCE(sk->sk_state, u8(NETLINK_UNCONNECTED));
        WRITE_ONCE(nlk->dst_portid, 0u);
        WRITE_ONCE(nlk->dst_group, 0u);
        return 0;
    }
    if (addr->sa_family != AF_NETLINK || alen < int(sizeof(sockaddr_nl)))
        return -EINVAL;
    if ((nladdr->nl_groups || nladdr->nl_pid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
        return -EPERM;
    int err = 0;
    if (!READ_ONCE(nlk->bound))
        err = netlink_autobind(sock);
    if (err == 0) {
        WRITE_ONCE(sk->sk_state, u8(NETLINK_CONNECTED));
        WRITE_ONCE(nlk->dst_portid, nladdr->nl_pid);
        // Only the lowest group bit is used as the destination: a mask of 0x6 becomes group 2.
        WRITE_ONCE(nlk->dst_group, nladdr->nl_groups ? u32(__builtin_ffs(int(nladdr->nl_groups))) : 0u);
    }
    return err;
}

int netlink_getname(socket *sock, sockaddr *addr, int peer)
{
    struct sock *sk = sock->sk;
    netlink_sock *nlk = nlk_sk(sk);
    auto *nladdr = reinterpret_cast<sockaddr_nl *>(addr);
    nladdr->nl_family = AF_NETLINK;
    nladdr->nl_pad = 0;
    if (peer) {
        nladdr->nl_pid = READ_ONCE(nlk->dst_portid);
        u32 g = READ_ONCE(nlk->dst_group);
        // Turns the group number back into a mask, so group 3 is reported as 0x4 even if connect
        // was given more bits.
        nladdr->nl_groups = g ? 1u << (g - 1) : 0;
    } else {
        nladdr->nl_pid = READ_ONCE(nlk->key.portid);
        netlink_lock_table();
        nladdr->nl_groups = nlk->groups ? u32(nlk->groups[0]) : 0;
        netlink_unlock_table();
    }
    return int(sizeof(*nladdr));
}

int netlink_ioctl(socket *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }

} // namespace

// ---- Unicast -----------------------------------------------------------------------------------

namespace {

void netlink_overrun(sock *sk)
{
    netlink_sock *nlk = nlk_sk(sk);
    if (!(nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
        // The bit makes sure that ENOBUFS is reported once for each congestion, not for each lost
        // packet. Every loss still counts in sk_drops.
        if (!test_and_set_bit(NETLINK_S_CONGESTED, &nlk->state)) {
            WRITE_ONCE(sk->sk_err, ENOBUFS);
            sk_error_report(sk);
        }
    }
    atomic_inc(&sk->sk_drops);
}

void netlink_rcv_wake(sock *sk)
{
    netlink_sock *nlk = nlk_sk(sk);
    // Congestion ends only when the queue is fully drained, not when some room appears, so senders
    // stay asleep until the reader has caught up.
    if (skb_queue_empty(&sk->sk_receive_queue))
        clear_bit(NETLINK_S_CONGESTED, &nlk->state);
    if (!test_bit(NETLINK_S_CONGESTED, &nlk->state))
        wake_up_interruptible(&nlk->wait);
}

sock *netlink_getsockbyportid(sock *ssk, u32 portid)
{
    sock *sock = netlink_lookup(sock_net(ssk), ssk->sk_protocol, portid);
    if (!sock)
        return ERR_PTR<struct sock>(-ECONNREFUSED);
    // Don't bother queuing a packet the peer would refuse.
    netlink_sock *nlk = nlk_sk(sock);
    // A connected socket accepts packets only from the port it is connected to; others are refused
    // as if nobody were there.
    if (sock->sk_state == NETLINK_CONNECTED && nlk->dst_portid != nlk_sk(ssk)->key.portid) {
        sock_put(sock);
        return ERR_PTR<struct sock>(-ECONNREFUSED);
    }
    return sock;
}

// Gives the packet back the memory its unused tail took, when that is more than half of it.
skbuff *netlink_trim(skbuff *skb, gfp_t allocation)
{
    int delta = int(skb->end - skb->tail);
    // With a truesize of 4096, an unused tail of 2047 bytes leaves the packet alone, and one of
    // 2048 gets it trimmed.
    if (is_vmalloc_addr(skb->head) || delta * 2 < int(skb->truesize))
        return skb;
    // A shared packet must not have its head replaced under its other users, so a clone is trimmed
    // instead. If cloning fails, the packet simply goes on untrimmed.
    if (skb_shared(skb)) {
        skbuff *nskb = skb_clone(skb, allocation);
        if (!nskb)
            return skb;
        consume_skb(skb);
        skb = nskb;
    }
    // Trimming only saves memory, so the allocation gives up quickly and quietly, and a failure is
    // ignored.
    pskb_expand_head(skb, 0, -delta, (allocation & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
    return skb;
}

// Whether sk's receive buffer takes the packet: always when it is empty, else while the
// packet keeps it within its size, and never while the socket is congested.
bool netlink_rcvbuf_accepts(sock *sk, skbuff *skb)
{
    // With a 1000 byte buffer, 600 already charged and a packet of 500, the sum of 1100 is
    // refused. A 5000 byte packet to an empty queue is accepted, so that no packet is too large
    // forever.
    int rmem = atomic_add_return(int(skb->truesize), &sk->sk_rmem_alloc);
    bool ok = (rmem == int(skb->truesize) || rmem <= READ_ONCE(sk->sk_rcvbuf)) &&
              !test_bit(NETLINK_S_CONGESTED, &nlk_sk(sk)->state);
    // skb_set_owner_r charges it for good.
    atomic_sub(int(skb->truesize), &sk->sk_rmem_alloc);
    return ok;
}

// Charges the packet to sk: 0 when accepted, 1 to look the socket up again after a wait,
// or a negative error (the packet and the reference gone).
int netlink_attachskb(sock *sk, skbuff *skb, long *timeo, sock *ssk)
{
    netlink_sock *nlk = nlk_sk(sk);
    if (netlink_rcvbuf_accepts(sk, skb)) {
        skb_set_owner_r(skb, sk);
        return 0;
    }

    if (!*timeo) {
        // A user space sender learns of the loss from -EAGAIN. For a kernel sender the receiver is
        // marked as overrun instead, so that it knows it has missed something.
        if (!ssk || netlink_is_kernel(ssk))
            netlink_overrun(sk);
        sock_put(sk);
        kfree_skb(skb);
        return -EAGAIN;
    }

    DECLARE_WAITQUEUE(wait, current);
    // The task state and the wait entry are set before the buffer is checked again, so room that
    // appears in between is not missed and the sleep is skipped or cut short.
    __set_current_state(TASK_INTERRUPTIBLE);
    add_wait_queue(&nlk->wait, &wait);
    int rmem = atomic_read(&sk->sk_rmem_alloc);
    if (((rmem && rmem + int(skb->truesize) > READ_ONCE(sk->sk_rcvbuf)) ||
         test_bit(NETLINK_S_CONGESTED, &nlk->state)) &&
        !sock_flag(sk, SOCK_DEAD))
        *timeo = schedule_timeout(*timeo);
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&nlk->wait, &wait);
    // The receiver may be closed during the wait, so its reference is given up and the caller
    // looks the port up again. The packet is kept for that next try.
    sock_put(sk);

    if (signal_pending(current)) {
        kfree_skb(skb);
        return sock_intr_errno(*timeo);
    }
    return 1;
}

int netlink_unicast_kernel(sock *sk, skbuff *skb, sock *ssk)
{
    netlink_sock *nlk = nlk_sk(sk);
    int ret = -ECONNREFUSED;
    if (nlk->netlink_rcv) {
        // The length is saved first, because the input function may change the packet and the
        // sender must be told what it sent.
        ret = int(skb->len);
        skb_set_owner_r(skb, sk);
        // Handlers find the sending socket here, for example in netlink_net_capable. It is valid
        // while the input function runs, because the sender is still inside its call.
        NETLINK_CB(skb)->sk = ssk;
        nlk->netlink_rcv(skb);
        consume_skb(skb);
    } else {
        kfree_skb(skb);
    }
    sock_put(sk);
    return ret;
}

} // namespace

int __netlink_sendskb(sock *sk, skbuff *skb)
{
    // Read before queueing, since a reader on another CPU may take and free the packet at once.
    int len = int(skb->len);
    skb_queue_tail(&sk->sk_receive_queue, skb);
    sk->sk_data_ready(sk);
    return len;
}

int netlink_sendskb(sock *sk, skbuff *skb)
{
    int len = __netlink_sendskb(sk, skb);
    sock_put(sk);
    return len;
}

void netlink_detachskb(sock *sk, skbuff *skb)
{
    kfree_skb(skb);
    sock_put(sk);
}

int netlink_unicast(sock *ssk, skbuff *skb, u32 portid, int nonblock)
{
    skb = netlink_trim(skb, GFP_KERNEL);
    long timeo = nonblock ? 0 : ssk->sk_sndtimeo;
    for (;;) {
        sock *sk = netlink_getsockbyportid(ssk, portid);
        if (IS_ERR(sk)) {
            kfree_skb(skb);
            return int(PTR_ERR(sk));
        }
        // Buffer limits and waiting do not apply to kernel sockets, as their input function
        // handles the packet before the send returns.
        if (netlink_is_kernel(sk))
            return netlink_unicast_kernel(sk, skb, ssk);
        if (sk_filter_trim_cap(sk, skb, skb->len)) {
            // A packet dropped by the receiver's filter is reported as fully sent, so the sender
            // cannot tell that it was filtered.
            int err = int(skb->len);
            kfree_skb(skb);
            sock_put(sk);
            return err;
        }
        int err = netlink_attachskb(sk, skb, &timeo, ssk);
        // The wait is over but the reference is gone, so the lookup starts afresh with what is
        // left of timeo.
        if (err == 1)
            continue;
        if (err)
            return err;
        return netlink_sendskb(sk, skb);
    }
}

sock *netlink_getsockbyfd(int fd)
{
    int err;
    socket *s = sockfd_lookup(fd, &err);
    if (!s)
        return ERR_PTR<sock>(err);
    sock *sk = s->sk;
    if (!sk || sk->sk_family != AF_NETLINK) {
        fput(s->file);
        return ERR_PTR<sock>(-EINVAL);
    }
    // The socket gets its own reference before the file is released, because fput may drop the
    // last thing keeping it alive.
    sock_hold(sk);
    fput(s->file);
    return sk;
}

// ---- Broadcast ---------------------------------------------------------------------------------

int netlink_has_listeners(sock *sk, unsigned int group)
{
    BUG_ON(!netlink_is_kernel(sk));
    rcu_read_lock();
    netlink_listeners *listeners = rcu_dereference(nl_table[sk->sk_protocol].listeners);
    int res = 0;
    // Group 0 wraps to the largest unsigned value and fails the range test, so it has no
    // listeners.
    if (listeners && group - 1 < nl_table[sk->sk_protocol].groups)
        res = test_bit(group - 1, listeners->masks);
    rcu_read_unlock();
    return res;
}

namespace {

// 0 queued, 1 queued with the receiver more than half full, -1 refused.
int netlink_broadcast_deliver(sock *sk, skbuff *skb)
{
    if (netlink_rcvbuf_accepts(sk, skb)) {
        skb_set_owner_r(skb, sk);
        __netlink_sendskb(sk, skb);
        return atomic_read(&sk->sk_rmem_alloc) > (READ_ONCE(sk->sk_rcvbuf) >> 1);
    }
    return -1;
}

// State that one broadcast carries from receiver to receiver. skb2 is the packet prepared for the
// next delivery, and it stays set when a receiver refuses it so that the next one can reuse it.
struct netlink_broadcast_data {
    sock *exclude_sk;
    ::vorel::net *net;
    u32 portid;
    u32 group;
    int failure;
    int delivery_failure;
    int congested;
    int delivered;
    gfp_t allocation;
    skbuff *skb, *skb2;
    int (*tx_filter)(sock *dsk, skbuff *skb, void *data);
    void *tx_data;
};

bool nlk_subscribed(netlink_sock *nlk, u32 group)
{
    return group && group - 1 < nlk->ngroups && test_bit(group - 1, nlk->groups);
}

void do_one_broadcast(sock *sk, netlink_broadcast_data *p)
{
    netlink_sock *nlk = nlk_sk(sk);
    if (p->exclude_sk == sk)
        return;
    // portid names the port to leave out, so the requester of a change, or the unicast target of
    // the same message, does not get it twice.
    if (nlk->key.portid == p->portid || !nlk_subscribed(nlk, p->group))
        return;
    // Only one namespace exists for a receiver without the all-namespaces flag; another
    // namespace's socket receives only with it and an id for the sender's namespace.
    int nsid = -1;
    if (!net_eq(sock_net(sk), p->net)) {
        if (!(nlk->flags & NETLINK_F_LISTEN_ALL_NSID))
            return;
        nsid = peernet2id(sock_net(sk), p->net);
        if (nsid < 0)
            return;
        // The right is checked on the credentials that opened the receiver's file, against the
        // namespace the message comes from, so the flag alone is not enough.
        if (!sk->sk_socket || !file_ns_capable(sk->sk_socket->file, p->net->owner_user_ns, CAP_NET_BROADCAST))
            return;
    }
    // After a failed clone the remaining subscribers get no packet, so each is marked as overrun
    // to learn of the loss.
    if (p->failure) {
        netlink_overrun(sk);
        return;
    }
    if (!p->skb2) {
        // The first receiver gets the original with an extra reference. Once it is queued the
        // original counts as shared, so the second receiver gets a clone.
        if (skb_shared(p->skb)) {
            p->skb2 = skb_clone(p->skb, p->allocation);
        } else {
            p->skb2 = skb_get(p->skb);
            // An earlier receiver may still be charged for this buffer, so that charge is released
            // before a new owner is set.
            skb_orphan(p->skb2);
        }
    }
    if (!p->skb2) {
        netlink_overrun(sk);
        p->failure = 1;
        if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR)
            p->delivery_failure = 1;
        return;
    }
    // The filter may have altered the packet for this receiver, so it is thrown away rather than
    // offered to the next one.
    if (p->tx_filter && p->tx_filter(sk, p->skb2, p->tx_data)) {
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
        return;
    }
    if (sk_filter_trim_cap(sk, p->skb2, p->skb2->len)) {
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
        return;
    }
    NETLINK_CB(p->skb2)->nsid = nsid;
    NETLINK_CB(p->skb2)->nsid_is_set = nsid >= 0;
    int val = netlink_broadcast_deliver(sk, p->skb2);
    // A full receiver does not stop the broadcast. The sender hears of it only if that receiver
    // asked for send errors.
    if (val < 0) {
        netlink_overrun(sk);
        if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR)
            p->delivery_failure = 1;
    } else {
        p->congested |= val;
        p->delivered = 1;
        // The receive queue owns the packet now, so the next receiver needs a new one.
        p->skb2 = nullptr;
    }
}

} // namespace

int netlink_broadcast_filtered(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(sock *dsk, skbuff *skb, void *data), void *filter_data)
{
    skb = netlink_trim(skb, allocation);
    netlink_broadcast_data info = {};
    info.exclude_sk = ssk;
    info.net = sock_net(ssk);
    info.portid = portid;
    info.group = group;
    info.allocation = allocation;
    info.skb = skb;
    info.tx_filter = filter;
    info.tx_data = filter_data;

    // Only the user count is held during the walk, so cloning may sleep if allocation permits it,
    // while writers are kept from changing the list.
    netlink_lock_table();
    for (netlink_sock *nlk : list_entries(&nl_table[ssk->sk_protocol].mc_list, &netlink_sock::mc_node))
        do_one_broadcast(&nlk->sk, &info);
    consume_skb(skb);
    netlink_unlock_table();

    // This result wins even when other subscribers did get the message. Without it, one delivery
    // is enough for 0, and no delivery at all gives -ESRCH.
    if (info.delivery_failure) {
        kfree_skb(info.skb2);
        return -ENOBUFS;
    }
    consume_skb(info.skb2);
    if (info.delivered) {
        // At least one receiver is more than half full, so it is given a chance to run, but only
        // if the caller may sleep.
        if (info.congested && gfpflags_allow_blocking(allocation))
            cond_resched();
        return 0;
    }
    return -ESRCH;
}

int netlink_broadcast(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation)
{
    return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}

int netlink_set_err(sock *ssk, u32 portid, u32 group, int code)
{
    int ret = 0;
    unsigned long flags;
    read_lock_irqsave(&nl_table_lock, flags);
    for (netlink_sock *nlk : list_entries(&nl_table[ssk->sk_protocol].mc_list, &netlink_sock::mc_node)) {
        sock *sk = &nlk->sk;
        if (sk == ssk || !net_eq(sock_net(sk), sock_net(ssk)) || nlk->key.portid == portid ||
            !nlk_subscribed(nlk, group))
            continue;
        // Such sockets are skipped and counted instead, so the return value tells how many
        // subscribers did not get the ENOBUFS.
        if (code == -ENOBUFS && (nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
            ret++;
            continue;
        }
        // Callers pass a negative code, while sk_err holds the positive value.
        WRITE_ONCE(sk->sk_err, -code);
        sk_error_report(sk);
    }
    read_unlock_irqrestore(&nl_table_lock, flags);
    return ret;
}

// ---- Options -----------------------------------------------------------------------------------

namespace {

constexpr u32 netlink_option_flag(int optname)
{
    switch (optname) {
    case NETLINK_PKTINFO:
        return NETLINK_F_RECV_PKTINFO;
    case NETLINK_BROADCAST_ERROR:
        return NETLINK_F_BROADCAST_SEND_ERROR;
    case NETLINK_NO_ENOBUFS:
        return NETLINK_F_RECV_NO_ENOBUFS;
    case NETLINK_LISTEN_ALL_NSID:
        return NETLINK_F_LISTEN_ALL_NSID;
    case NETLINK_CAP_ACK:
        return NETLINK_F_CAP_ACK;
    case NETLINK_EXT_ACK:
        return NETLINK_F_EXT_ACK;
    case NETLINK_GET_STRICT_CHK:
        return NETLINK_F_STRICT_CHK;
    default:
        return 0;
    }
}

int netlink_setsockopt(socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    struct sock *sk = sock->sk;
    netlink_sock *nlk = nlk_sk(sk);
    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    unsigned int val = 0;
    // An option shorter than an int leaves val at 0, which switches a flag off and makes a
    // membership change fail with -EINVAL.
    if (optlen >= sizeof(int) && copy_from_sockptr(&val, optval, sizeof(val)))
        return -EFAULT;

    switch (optname) {
    case NETLINK_ADD_MEMBERSHIP:
    case NETLINK_DROP_MEMBERSHIP: {
        if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
            return -EPERM;
        int err = netlink_realloc_groups(sk);
        if (err)
            return err;
        // Groups count from 1, so with 32 groups the values 1 to 32 pass, and 0 and 33 are
        // refused.
        if (!val || val - 1 >= nlk->ngroups)
            return -EINVAL;
        // The protocol can refuse a join before the bit is set, while on a leave it is told only
        // after the bit is cleared.
        if (optname == NETLINK_ADD_MEMBERSHIP && nlk->netlink_bind) {
            err = nlk->netlink_bind(sock_net(sk), int(val));
            if (err)
                return err;
        }
        netlink_table_grab();
        netlink_update_socket_mc(nlk, val, optname == NETLINK_ADD_MEMBERSHIP);
        netlink_table_ungrab();
        if (optname == NETLINK_DROP_MEMBERSHIP && nlk->netlink_unbind)
            nlk->netlink_unbind(sock_net(sk), int(val));
        return 0;
    }
    case NETLINK_LISTEN_ALL_NSID:
    case NETLINK_PKTINFO:
    case NETLINK_BROADCAST_ERROR:
    case NETLINK_NO_ENOBUFS:
    case NETLINK_CAP_ACK:
    case NETLINK_EXT_ACK:
    case NETLINK_GET_STRICT_CHK: {
        if (optname == NETLINK_LISTEN_ALL_NSID && !ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_BROADCAST))
            return -EPERM;
        u32 flag = netlink_option_flag(optname);
        if (val) {
            __atomic_fetch_or(&nlk->flags, flag, __ATOMIC_RELAXED);
            if (optname == NETLINK_NO_ENOBUFS) {
                // The socket no longer wants overrun errors, so the congested state is lifted and
                // waiting senders may try again even though the queue is not empty.
                clear_bit(NETLINK_S_CONGESTED, &nlk->state);
                wake_up_interruptible(&nlk->wait);
            }
        } else {
            __atomic_fetch_and(&nlk->flags, ~flag, __ATOMIC_RELAXED);
        }
        return 0;
    }
    default:
        return -ENOPROTOOPT;
    }
}

int netlink_getsockopt(socket *sock, int level, int optname, char *optval, int *optlen)
{
    struct sock *sk = sock->sk;
    netlink_sock *nlk = nlk_sk(sk);
    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    int len;
    if (copy_from_user(&len, optlen, sizeof(len)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    switch (optname) {
    case NETLINK_LIST_MEMBERSHIPS: {
        int err = 0;
        netlink_lock_table();
        for (unsigned pos = 0; pos * 8 < nlk->ngroups; pos += sizeof(u32)) {
            // A short buffer gets only the whole words that fit, and this is not an error.
            if (len - int(pos) < int(sizeof(u32)))
                break;
            u32 word = u32(nlk->groups[pos / sizeof(u32)]);
            if (copy_to_user(optval + pos, &word, sizeof(word))) {
                err = -EFAULT;
                break;
            }
        }
        // The full size is reported even when less was copied, so a caller can retry with enough
        // room. For 40 groups, 5 bytes round up to 8.
        int need = int(((nlk->ngroups + 7) / 8 + 3) & ~3u);
        if (!err && copy_to_user(optlen, &need, sizeof(need)))
            err = -EFAULT;
        netlink_unlock_table();
        return err;
    }
    case NETLINK_PKTINFO:
    case NETLINK_BROADCAST_ERROR:
    case NETLINK_NO_ENOBUFS:
    case NETLINK_LISTEN_ALL_NSID:
    case NETLINK_CAP_ACK:
    case NETLINK_EXT_ACK:
    case NETLINK_GET_STRICT_CHK: {
        if (len < int(sizeof(int)))
            return -EINVAL;
        len = sizeof(int);
        int val = (READ_ONCE(nlk->flags) & netlink_option_flag(optname)) ? 1 : 0;
        if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &val, sizeof(val)))
            return -EFAULT;
        return 0;
    }
    default:
        return -ENOPROTOOPT;
    }
}

} // namespace

// ---- Send and receive --------------------------------------------------------------------------

namespace {

void netlink_cmsg_recv_pktinfo(msghdr *msg, skbuff *skb)
{
    nl_pktinfo info = {NETLINK_CB(skb)->dst_group};
    put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, int(sizeof(info)), &info);
}

void netlink_cmsg_listen_all_nsid(sock *sk, msghdr *msg, skbuff *skb)
{
    if (!NETLINK_CB(skb)->nsid_is_set)
        return;
    put_cmsg(msg, SOL_NETLINK, NETLINK_LISTEN_ALL_NSID_CMSG, int(sizeof(int)), &NETLINK_CB(skb)->nsid);
}

constinit bool netlink_zero_len_warned = false;

int netlink_sendmsg(socket *sock, msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    netlink_sock *nlk = nlk_sk(sk);
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (len == 0) {
        if (!netlink_zero_len_warned) {
            netlink_zero_len_warned = true;
            printk(KERN_WARNING "Zero length message leads to an empty skb\n");
        }
        return -ENODATA;
    }

    scm_cookie scm = {};
    scm.pid = get_task_pid(current, PIDKIND_TGID);
    // Filled from the calling task before any control message is read, so a send without one still
    // carries the caller's identity.
    scm.creds = {current_tgid_vnr(), current_uid(), current_cred()->gid};
    int err = msg->msg_controllen ? __scm_send(sock, msg, &scm) : 0;
    if (err < 0) {
        put_pid(scm.pid);
        return err;
    }
    scm_destroy(&scm);
    put_pid(scm.pid);

    u32 dst_portid, dst_group;
    u32 netlink_skb_flags = 0;
    if (msg->msg_namelen) {
        auto *addr = static_cast<sockaddr_nl *>(msg->msg_name);
        if (msg->msg_namelen < int(sizeof(sockaddr_nl)) || addr->nl_family != AF_NETLINK)
            return -EINVAL;
        dst_portid = addr->nl_pid;
        // As in connect, only the lowest group bit counts: 0xC sends to group 3.
        dst_group = addr->nl_groups ? u32(__builtin_ffs(int(addr->nl_groups))) : 0;
        if ((dst_group || dst_portid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
            return -EPERM;
        // Records that the sender named the destination itself, which netlink_ns_capable later
        // takes into account.
        netlink_skb_flags |= NETLINK_SKB_DST;
    } else {
        // The permission for this destination was checked when connect stored it.
        dst_portid = READ_ONCE(nlk->dst_portid);
        dst_group = READ_ONCE(nlk->dst_group);
    }

    if (!READ_ONCE(nlk->bound)) {
        err = netlink_autobind(sock);
        if (err)
            return err;
    }

    // The message must leave 32 bytes of the send buffer free: with a limit of 4096, the largest
    // one accepted is 4064 bytes.
    if (len > size_t(READ_ONCE(sk->sk_sndbuf)) - 32)
        return -EMSGSIZE;
    skbuff *skb = alloc_skb(unsigned(len), GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;

    netlink_skb_parms *cb = NETLINK_CB(skb);
    cb->portid = nlk->key.portid;
    cb->dst_group = dst_group;
    cb->creds_pid = scm.creds.pid;
    cb->creds_uid = scm.creds.uid;
    cb->creds_gid = scm.creds.gid;
    cb->flags = netlink_skb_flags;

    if (copy_from_iter(skb_put(skb, unsigned(len)), len, &msg->msg_iter) != len) {
        kfree_skb(skb);
        return -EFAULT;
    }

    if (dst_group) {
        // Broadcast gives up one reference to the packet, so a second is taken to keep it for the
        // unicast below.
        refcount_inc(&skb->users);
        netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
    }
    // The result is that of the unicast alone; the broadcast's outcome is ignored. A dst_portid of
    // 0 leads to the kernel socket of the protocol.
    return netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
}

int netlink_recvmsg(socket *sock, msghdr *msg, size_t len, int flags)
{
    struct sock *sk = sock->sk;
    netlink_sock *nlk = nlk_sk(sk);
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    int err;
    skbuff *skb = skb_recv_datagram(sk, unsigned(flags), &err);
    if (!skb)
        return err;

    int copied = int(skb->len);
    // The rest of a message that does not fit is lost, because the packet is freed below.
    // MSG_TRUNC tells the reader so.
    if (len < size_t(copied)) {
        msg->msg_flags |= MSG_TRUNC;
        copied = int(len);
    }
    // The dump engine sizes its packets to the largest buffer a reader offered.
    size_t max_len = len < NETLINK_MAX_RECVMSG_LEN ? len : NETLINK_MAX_RECVMSG_LEN;
    // The value only grows and is capped by NETLINK_MAX_RECVMSG_LEN, so one small read does not
    // shrink later dump packets.
    if (max_len > nlk->max_recvmsg_len)
        nlk->max_recvmsg_len = max_len;
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);

    if (msg->msg_name) {
        auto *addr = static_cast<sockaddr_nl *>(msg->msg_name);
        addr->nl_family = AF_NETLINK;
        addr->nl_pad = 0;
        addr->nl_pid = NETLINK_CB(skb)->portid;
        u32 g = NETLINK_CB(skb)->dst_group;
        addr->nl_groups = g ? 1u << (g - 1) : 0;
        msg->msg_namelen = int(sizeof(*addr));
    }
    if (nlk->flags & NETLINK_F_RECV_PKTINFO)
        netlink_cmsg_recv_pktinfo(msg, skb);
    if (nlk->flags & NETLINK_F_LISTEN_ALL_NSID)
        netlink_cmsg_listen_all_nsid(sk, msg, skb);

    scm_cookie scm = {};
    scm.creds = {NETLINK_CB(skb)->creds_pid, NETLINK_CB(skb)->creds_uid, NETLINK_CB(skb)->creds_gid};
    // A caller that passes MSG_TRUNC gets the real message length, even if less was copied: 100
    // for a 100 byte message read into 20.
    if (flags & MSG_TRUNC)
        copied = int(skb->len);
    skb_free_datagram(sk, skb);

    // A dump goes on as its reader drains the queue. This comes after the packet is freed, so that
    // its memory no longer counts against the half-buffer limit.
    if (READ_ONCE(nlk->cb_running) && atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf / 2) {
        int ret = netlink_dump(sk, false);
        if (ret) {
            // The reader still gets the message it has just read; the dump's failure shows up as
            // an error on a later call.
            WRITE_ONCE(sk->sk_err, -ret);
            sk_error_report(sk);
        }
    }
    scm_recv(sock, msg, &scm, flags);
    netlink_rcv_wake(sk);
    return err ? err : copied;
}

} // namespace

// ---- Kernel sockets ----------------------------------------------------------------------------

sock *__netlink_kernel_create(net *n, int unit, module *mod, netlink_kernel_cfg *cfg)
{
    if (unit < 0 || unit >= MAX_LINKS)
        return nullptr;
    socket *sock = nullptr;
    if (sock_create_lite(PF_NETLINK, SOCK_DGRAM, unit, &sock))
        return nullptr;
    if (__netlink_create(n, sock, unit, 1) < 0) {
        sock_release(sock);
        return nullptr;
    }
    struct sock *sk = sock->sk;
    // There are at least 32 groups, to match the 32 bits of nl_groups in an address.
    unsigned groups = (!cfg || cfg->groups < 32) ? 32 : cfg->groups;
    auto *listeners = static_cast<netlink_listeners *>(kzalloc(sizeof(netlink_listeners) + NLGRPSZ(groups), GFP_KERNEL));
    if (!listeners) {
        sock_release(sock);
        return nullptr;
    }
    sk->sk_data_ready = netlink_data_ready;
    if (cfg && cfg->input)
        nlk_sk(sk)->netlink_rcv = cfg->input;
    // A second kernel socket for the same protocol and namespace fails here, as port 0 is taken.
    // Other namespaces have their own port 0.
    if (netlink_insert(sk, 0)) {
        kfree(listeners);
        sock_release(sock);
        return nullptr;
    }
    // The failure paths above run before this flag is set, when the socket is not yet counted in
    // registered.
    nlk_sk(sk)->flags |= NETLINK_F_KERNEL_SOCKET;

    netlink_table_grab();
    netlink_table *tbl = &nl_table[unit];
    // The first kernel socket of a protocol fills in the shared entry. Later ones, from other
    // namespaces, only raise the count, and their bitmap and callbacks are not used.
    if (!tbl->registered) {
        tbl->groups = groups;
        rcu_assign_pointer(tbl->listeners, listeners);
        tbl->module = mod;
        if (cfg) {
            tbl->bind = cfg->bind;
            tbl->unbind = cfg->unbind;
            tbl->release = cfg->release;
            tbl->flags = cfg->flags;
        }
        tbl->registered = 1;
    } else {
        kfree(listeners);
        tbl->registered++;
    }
    netlink_table_ungrab();
    return sk;
}

void netlink_kernel_release(sock *sk)
{
    if (!sk || !sk->sk_socket)
        return;
    sock_release(sk->sk_socket);
}

int __netlink_change_ngroups(sock *sk, unsigned int groups)
{
    netlink_table *tbl = &nl_table[sk->sk_protocol];
    if (groups < 32)
        groups = 32;
    // The bitmap is replaced only when it must grow. A smaller count keeps the old allocation and
    // just lowers the limit.
    if (NLGRPSZ(tbl->groups) < NLGRPSZ(groups)) {
        auto *n = static_cast<netlink_listeners *>(kzalloc(sizeof(netlink_listeners) + NLGRPSZ(groups), GFP_ATOMIC));
        if (!n)
            return -ENOMEM;
        netlink_listeners *old = tbl->listeners;
        memcpy(n->masks, old->masks, NLGRPSZ(tbl->groups));
        // Readers under RCU see either the old bitmap or the complete copy, and the old one is
        // freed once they are done.
        rcu_assign_pointer(tbl->listeners, n);
        kfree_rcu(old, &netlink_listeners::rcu);
    }
    tbl->groups = groups;
    return 0;
}

int netlink_change_ngroups(sock *sk, unsigned int groups)
{
    netlink_table_grab();
    int err = __netlink_change_ngroups(sk, groups);
    netlink_table_ungrab();
    return err;
}

void __netlink_clear_multicast_users(sock *ksk, unsigned int group)
{
    netlink_table *tbl = &nl_table[ksk->sk_protocol];
    // Clearing a socket's last group unlinks it from this list, so the walk has to survive
    // removal. The table write lock must be held.
    for (netlink_sock *nlk : list_entries_safe(&tbl->mc_list, &netlink_sock::mc_node))
        if (net_eq(sock_net(&nlk->sk), sock_net(ksk)) && group - 1 < nlk->ngroups && test_bit(group - 1, nlk->groups))
            netlink_update_socket_mc(nlk, group, 0);
}

// ---- Sender rights -----------------------------------------------------------------------------

bool netlink_ns_capable(const skbuff *skb, user_namespace *user_ns, int cap)
{
    const netlink_skb_parms *cb = reinterpret_cast<const netlink_skb_parms *>(skb->cb);
    // The task running now must hold the capability in any case; the tests below only add
    // conditions.
    if (!ns_capable(user_ns, cap))
        return false;
    if (cb->flags & NETLINK_SKB_DST)
        return true;
    const sock *sk = cb->sk;
    // Without an explicit destination, the credentials that opened the socket must hold the
    // capability as well. A privileged program then cannot lend its rights by writing to a socket
    // it was handed.
    return sk && sk->sk_socket && sk->sk_socket->file && file_ns_capable(sk->sk_socket->file, user_ns, cap);
}

bool netlink_capable(const skbuff *skb, int cap) { return netlink_ns_capable(skb, &init_user_ns, cap); }

bool netlink_net_capable(const skbuff *skb, int cap)
{
    const netlink_skb_parms *cb = reinterpret_cast<const netlink_skb_parms *>(skb->cb);
    return cb->sk && netlink_ns_capable(skb, sock_net(cb->sk)->owner_user_ns, cap);
}

bool netlink_strict_get_check(skbuff *skb)
{
    sock *sk = NETLINK_CB(skb)->sk;
    return sk && (nlk_sk(sk)->flags & NETLINK_F_STRICT_CHK);
}

nlmsghdr *__nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int len, int flags)
{
    // For a 5 byte payload the 16 byte header makes 21. nlmsg_len says 21, but 24 bytes are taken
    // from the packet, which must have that much tailroom.
    int size = nlmsg_msg_size(len);
    auto *nlh = reinterpret_cast<nlmsghdr *>(skb_put(skb, NLMSG_ALIGN(unsigned(size))));
    nlh->nlmsg_type = u16(type);
    nlh->nlmsg_len = u32(size);
    nlh->nlmsg_flags = u16(flags);
    nlh->nlmsg_pid = portid;
    nlh->nlmsg_seq = seq;
    // The padding is cleared so that old buffer contents do not reach the receiver; for the 5 byte
    // payload that is 3 bytes.
    if (NLMSG_ALIGN(unsigned(size)) - unsigned(size))
        memset(reinterpret_cast<u8 *>(nlmsg_data(nlh)) + len, 0, NLMSG_ALIGN(unsigned(size)) - unsigned(size));
    return nlh;
}

int netlink_register_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&netlink_chain, nb); }
int netlink_unregister_notifier(notifier_block *nb) { return blocking_notifier_chain_unregister(&netlink_chain, nb); }

// ---- /proc/net/netlink -------------------------------------------------------------------------

namespace {

struct nl_seq_iter {
    rhashtable_iter hti;
    int link;
};

net *nl_seq_net(seq_file *seq) { return static_cast<net *>(pde_data(seq->file->f_inode)); }

int netlink_walk_start(nl_seq_iter *iter)
{
    rhashtable_walk_enter(&nl_table[iter->link].hash, &iter->hti);
    rhashtable_walk_start(&iter->hti);
    return 0;
}

void netlink_walk_stop(nl_seq_iter *iter)
{
    rhashtable_walk_stop(&iter->hti);
    rhashtable_walk_exit(&iter->hti);
}

void *__netlink_seq_next(seq_file *seq)
{
    auto *iter = static_cast<nl_seq_iter *>(seq->private_);
    netlink_sock *nlk;
    do {
        for (;;) {
            nlk = static_cast<netlink_sock *>(rhashtable_walk_next(&iter->hti));
            if (IS_ERR(nlk)) {
                // The table was resized during the walk, which starts over, so a socket may be
                // listed twice.
                if (PTR_ERR(nlk) == -EAGAIN)
                    continue;
                return nlk;
            }
            if (nlk)
                break;
            // This protocol is finished. Its walk is closed before link moves on, so exactly one
            // walk is open at a time, and none after the last protocol.
            netlink_walk_stop(iter);
            if (++iter->link >= MAX_LINKS)
                return nullptr;
            netlink_walk_start(iter);
        }
    } while (sock_net(&nlk->sk) != nl_seq_net(seq));
    return nlk;
}

void *netlink_seq_start(seq_file *seq, loff_t *posp)
{
    auto *iter = static_cast<nl_seq_iter *>(seq->private_);
    iter->link = 0;
    netlink_walk_start(iter);
    void *obj = SEQ_START_TOKEN;
    // No position is kept between reads, so each start walks again from the first protocol and
    // skips *posp entries, the header line being entry 0.
    for (loff_t pos = *posp; pos && obj && !IS_ERR(obj); pos--)
        obj = __netlink_seq_next(seq);
    return obj;
}

void *netlink_seq_next(seq_file *seq, void *, loff_t *pos)
{
    ++*pos;
    return __netlink_seq_next(seq);
}

void netlink_seq_stop(seq_file *seq, void *v)
{
    auto *iter = static_cast<nl_seq_iter *>(seq->private_);
    // The walk was already closed when the last protocol ran out, and stopping it again would
    // unbalance it.
    if (iter->link >= MAX_LINKS)
        return;
    netlink_walk_stop(iter);
}

int netlink_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n");
        return 0;
    }
    sock *s = static_cast<sock *>(v);
    netlink_sock *nlk = nlk_sk(s);
    // The Locks column prints the reference count, and Groups shows the low 32 bits of the
    // memberships.
    seq_printf(seq, "%pK %-3d %-10u %08x %-8d %-8d %-5d %-8d %-8u %-8llu\n", s, s->sk_protocol, nlk->key.portid,
               nlk->groups ? u32(nlk->groups[0]) : 0u, sk_rmem_alloc_get(s), sk_wmem_alloc_get(s),
               READ_ONCE(nlk->cb_running) ? 1 : 0, int(refcount_read(&s->sk_refcnt)), u32(atomic_read(&s->sk_drops)),
               (unsigned long long)s->sk_ino);
    return 0;
}

constexpr seq_operations netlink_seq_ops = {
    .start = netlink_seq_start,
    .stop = netlink_seq_stop,
    .next = netlink_seq_next,
    .show = netlink_seq_show,
};

int netlink_net_init(net *n)
{
    if (!proc_create_seq_private("netlink", 0444, n->proc_net, &netlink_seq_ops, sizeof(nl_seq_iter), n))
        return -ENOMEM;
    return 0;
}

void netlink_net_exit(net *n) { remove_proc_entry("netlink", n->proc_net); }

constinit pernet_operations netlink_net_ops = {
    .list = {},
    .init = netlink_net_init,
    .pre_exit = nullptr,
    .exit = netlink_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// ---- The family --------------------------------------------------------------------------------

const proto_ops &netlink_ops_table()
{
    // Built on the first call, so it does not depend on the order in which static objects are set
    // up.
    static const proto_ops ops = [] {
        proto_ops o = {};
        o.family = PF_NETLINK;
        o.release = netlink_release;
        o.bind = netlink_bind;
        o.connect = netlink_connect;
        o.socketpair = sock_no_socketpair;
        o.accept = sock_no_accept;
        o.getname = netlink_getname;
        o.poll = datagram_poll;
        o.ioctl = netlink_ioctl;
        o.listen = sock_no_listen;
        o.shutdown = sock_no_shutdown;
        o.setsockopt = netlink_setsockopt;
        o.getsockopt = netlink_getsockopt;
        o.sendmsg = netlink_sendmsg;
        o.recvmsg = netlink_recvmsg;
        o.mmap = sock_no_mmap;
        return o;
    }();
    return ops;
}

constexpr net_proto_family netlink_family_ops = {PF_NETLINK, netlink_create, nullptr};

void netlink_add_usersock_entry()
{
    auto *listeners = static_cast<netlink_listeners *>(kzalloc(sizeof(netlink_listeners) + NLGRPSZ(32), GFP_KERNEL));
    if (!listeners)
        panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
    netlink_table_grab();
    // This protocol has no kernel socket to register it, so its entry is filled in by hand and
    // user programs can talk to each other over it.
    nl_table[NETLINK_USERSOCK].groups = 32;
    rcu_assign_pointer(nl_table[NETLINK_USERSOCK].listeners, listeners);
    nl_table[NETLINK_USERSOCK].module = nullptr;
    nl_table[NETLINK_USERSOCK].registered = 1;
    // Unprivileged sockets may send here, but joining a group still needs CAP_NET_ADMIN.
    nl_table[NETLINK_USERSOCK].flags = NL_CFG_F_NONROOT_SEND;
    netlink_table_ungrab();
}

} // namespace

int netlink_proto_init()
{
    int err = proto_register(&netlink_proto, 0);
    if (err)
        return err;
    nl_table = static_cast<netlink_table *>(kcalloc(MAX_LINKS, sizeof(*nl_table), GFP_KERNEL));
    if (!nl_table)
        panic("netlink_init: Cannot allocate nl_table\n");
    // Each hash and list must exist before the family is registered below, since any socket
    // creation after that may use them.
    for (int i = 0; i < MAX_LINKS; i++) {
        if (rhashtable_init(&nl_table[i].hash, &netlink_rhashtable_params) < 0)
            panic("netlink_init: Cannot allocate nl_table\n");
        INIT_LIST_HEAD(&nl_table[i].mc_list);
    }
    netlink_add_usersock_entry();
    sock_register(&netlink_family_ops);
    register_pernet_subsys(&netlink_net_ops);
    // Comes last because it relies on the table and the family being ready.
    rtnetlink_init();
    return 0;
}
core_initcall(netlink_proto_init);

} // namespace vorel

// Routing netlink: the mutex that serialises network configuration, the handler tables (one
// table of 108 entries per family, read under RCU and replaced, never changed in place), the
// dispatcher of the protocol-0 kernel socket each namespace has, the family-walking dump, the
// sending services, the registry of per-family link attribute operations and the route
// attributes (metrics, cache information) the families' route messages share.
#include <vorel/capability.h>
#include <vorel/dst.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/jiffies.h>
#include <vorel/module.h>
#include <vorel/mutex.h>
#include <vorel/neighbour.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/nlattr.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/tcp.h>
#include <uapi/vorel/route.h>

namespace vorel {

// ---- the lock ----------------------------------------------------------------------------------

static constinit mutex rtnl_mutex = __MUTEX_INITIALIZER(rtnl_mutex);
// Packets code holding RTNL wants freed once it is released.
static constinit skbuff *defer_kfree_skb_list = nullptr;

void rtnl_lock() { mutex_lock(&rtnl_mutex); }
EXPORT_SYMBOL(rtnl_lock);
// Here and in the interruptible form 0 means the lock is held and a negative error that a signal
// ended the wait. rtnl_trylock is the other way round: nonzero means held.
int rtnl_lock_killable() { return mutex_lock_killable(&rtnl_mutex); }
int rtnl_lock_interruptible() { return mutex_lock_interruptible(&rtnl_mutex); }
int rtnl_trylock() { return mutex_trylock(&rtnl_mutex); }
EXPORT_SYMBOL(rtnl_trylock);
// Tells whether anyone holds the mutex, not whether the caller does, so it serves for assertions
// and not for deciding to skip the lock.
bool rtnl_is_locked() { return mutex_is_locked(&rtnl_mutex); }
EXPORT_SYMBOL(rtnl_is_locked);

// Puts a ready-linked chain, head to tail, in front of the waiting list; __rtnl_unlock frees it.
// The list has no lock of its own, so the caller must hold RTNL. Nothing is queued if either end
// is null.
void rtnl_kfree_skbs(skbuff *head, skbuff *tail)
{
    if (head && tail) {
        tail->next = defer_kfree_skb_list;
        defer_kfree_skb_list = head;
    }
}

void __rtnl_unlock()
{
    // The list is detached while the mutex is still held, since the next holder may start a new
    // one at once. The packets are freed after the unlock, so a long list does not keep others
    // waiting for RTNL.
    skbuff *head = defer_kfree_skb_list;
    defer_kfree_skb_list = nullptr;
    // Code that queued devices for unregistration must release RTNL through rtnl_unlock.
    WARN_ON(!list_empty(&net_todo_list));
    mutex_unlock(&rtnl_mutex);
    while (head) {
        // The link is read before the free, because the packet's memory may be gone afterwards.
        skbuff *next = head->next;
        kfree_skb(head);
        head = next;
        cond_resched();
    }
}

// The ordinary release goes through netdev_run_todo, so that devices queued on net_todo_list are
// dealt with; __rtnl_unlock does not process that list and only warns if it has entries.
void rtnl_unlock() { netdev_run_todo(); }
EXPORT_SYMBOL(rtnl_unlock);

// Drops one reference. Returns true with RTNL held when it was the last one, and the caller must
// then release the lock; otherwise returns false without the lock.
bool refcount_dec_and_rtnl_lock(refcount_t *r) { return refcount_dec_and_mutex_lock(r, &rtnl_mutex); }

// ---- handler tables ------------------------------------------------------------------------------

namespace {

constexpr int RTNL_FAMILIES = RTNL_FAMILY_MAX + 1;

using rtnl_family_table = rtnl_handler_entry *[RTNL_MSGTYPE_COUNT];
// Readers follow these pointers under RCU, while writers change them with RTNL held. A null slot
// means the family has registered nothing, or that its table was taken away by
// rtnl_unregister_all.
constinit rtnl_family_table *rtnl_msg_handlers[RTNL_FAMILIES] = {};

int rtm_msgindex(int msgtype)
{
    // With a base of 16, type 16 gives row 0 and type 123 gives row 107, the last one.
    int msgindex = msgtype - RTM_BASE;
    // The table covers types 16 to 123: a row outside it is a programming error.
    BUG_ON(msgindex < 0 || msgindex >= RTNL_MSGTYPE_COUNT);
    return msgindex;
}

rtnl_family_table *rtnl_dereference_table(int protocol)
{
    return rcu_dereference(rtnl_msg_handlers[protocol]);
}

// Frees after a grace period, so a reader that fetched the entry before it was replaced can finish
// with it. A null entry is accepted, which spares the callers a test for an empty row.
void free_entry_rcu(rtnl_handler_entry *entry)
{
    if (entry)
        kfree_rcu(entry, &rtnl_handler_entry::rcu);
}

// One row: 0, or -ENOBUFS when a table or entry cannot be allocated.
int rtnl_register_internal(const rtnl_msg_handler *h)
{
    BUG_ON(h->protocol < 0 || h->protocol > RTNL_FAMILY_MAX);
    int msgindex = rtm_msgindex(h->msgtype);
    rtnl_lock();
    rtnl_family_table *tab = rtnl_dereference_table(h->protocol);
    if (!tab) {
        tab = static_cast<rtnl_family_table *>(kzalloc(sizeof(rtnl_family_table), GFP_KERNEL));
        if (!tab) {
            rtnl_unlock();
            return -ENOBUFS;
        }
        // The new table is published while still all zero; a reader that arrives now finds null
        // rows and treats them as unhandled. If the entry allocation below fails, the empty table
        // simply stays for the next registration.
        rcu_assign_pointer(rtnl_msg_handlers[h->protocol], tab);
    }
    rtnl_handler_entry *old = rcu_dereference((*tab)[msgindex]);
    // A fresh entry is built even when the row already has one, because readers may be using the
    // old one without a lock and must never see it half changed.
    auto *link = static_cast<rtnl_handler_entry *>(kzalloc(sizeof(rtnl_handler_entry), GFP_KERNEL));
    if (!link) {
        rtnl_unlock();
        return -ENOBUFS;
    }
    // Starting from the old contents lets separate registrations share a row: one that brings only
    // a dumpit keeps the doit registered earlier, and the flags of both add up.
    if (old)
        *link = *old;
    // These warnings only report a conflict; the newer owner or handler still takes the place of
    // the older.
    WARN_ON(link->owner && link->owner != h->owner);
    link->owner = h->owner;
    if (h->doit) {
        WARN_ON(link->doit && link->doit != h->doit);
        link->doit = h->doit;
    }
    if (h->dumpit) {
        WARN_ON(link->dumpit && link->dumpit != h->dumpit);
        link->dumpit = h->dumpit;
    }
    // Bulk deletion belongs to delete-kind types only.
    WARN_ON((h->flags & RTNL_FLAG_BULK_DEL_SUPPORTED) && (h->msgtype - RTM_BASE) % 4 != RTM_KIND_DEL);
    link->flags |= h->flags;
    // The copy above also brought the old entry's RCU head, which belongs to that entry's own
    // deferred free and must not be carried over.
    link->rcu = {};
    // The entry must be complete before this store, which makes it visible to readers. Only after
    // it may the old entry be handed over for freeing.
    rcu_assign_pointer((*tab)[msgindex], link);
    free_entry_rcu(old);
    rtnl_unlock();
    return 0;
}

// Empties the whole row, including handlers that another registration merged into it. The family's
// table stays in place even when no row is left. An absent table or an empty row is no error.
void rtnl_unregister_one(int protocol, int msgtype)
{
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    int msgindex = rtm_msgindex(msgtype);
    rtnl_lock();
    rtnl_family_table *tab = rtnl_dereference_table(protocol);
    if (!tab) {
        rtnl_unlock();
        return;
    }
    rtnl_handler_entry *link = rcu_dereference((*tab)[msgindex]);
    rcu_assign_pointer((*tab)[msgindex], static_cast<rtnl_handler_entry *>(nullptr));
    rtnl_unlock();
    free_entry_rcu(link);
}

} // namespace

int __rtnl_register_many(const rtnl_msg_handler *handlers, int n)
{
    for (int i = 0; i < n; i++) {
        int err = rtnl_register_internal(&handlers[i]);
        if (!err)
            continue;
        // Rows without an owner module cannot fail quietly: the system stops. For a module the
        // rows registered so far, 0 to i - 1, are taken back and the error is returned, so either
        // all of its rows are in place or none.
        if (!handlers[i].owner)
            panic("Unable to register rtnetlink message handlers, %pS\n", handlers);
        __rtnl_unregister_many(handlers, i);
        return err;
    }
    return 0;
}

void __rtnl_unregister_many(const rtnl_msg_handler *handlers, int n)
{
    // Goes backwards, undoing the registrations in the reverse of their order.
    for (int i = n - 1; i >= 0; i--)
        rtnl_unregister_one(handlers[i].protocol, handlers[i].msgtype);
}

void rtnl_unregister_all(int protocol)
{
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    rtnl_lock();
    rtnl_family_table *tab = rtnl_dereference_table(protocol);
    if (!tab) {
        rtnl_unlock();
        return;
    }
    // The table is unpublished first, so new readers fall back to family 0; those already inside
    // it may then see rows turn null one by one, which they must expect anyway.
    rcu_assign_pointer(rtnl_msg_handlers[protocol], static_cast<rtnl_family_table *>(nullptr));
    for (int i = 0; i < RTNL_MSGTYPE_COUNT; i++) {
        rtnl_handler_entry *link = rcu_dereference((*tab)[i]);
        if (!link)
            continue;
        rcu_assign_pointer((*tab)[i], static_cast<rtnl_handler_entry *>(nullptr));
        free_entry_rcu(link);
    }
    rtnl_unlock();
    // The entries are freed through RCU callbacks, but the table is freed directly, so this waits
    // until no reader can still be indexing it. The wait comes after RTNL is released and may
    // sleep.
    synchronize_rcu();
    kfree(tab);
}

// The caller must be in an RCU read section or hold RTNL for as long as it uses the result, and
// must pass an index within the table. Family 0 stands in only when the family is out of range or
// has no table; a table with an empty row gives null, a case rtnl_find_handler covers itself.
rtnl_handler_entry *rtnl_get_link(int protocol, int msgtype_index)
{
    if (protocol < 0 || protocol > RTNL_FAMILY_MAX)
        protocol = 0;
    rtnl_family_table *tab = rcu_dereference(rtnl_msg_handlers[protocol]);
    if (!tab)
        tab = rcu_dereference(rtnl_msg_handlers[0]);
    if (!tab)
        return nullptr;
    return rcu_dereference((*tab)[msgtype_index]);
}

// ---- dumps ---------------------------------------------------------------------------------------

int rtnl_dump_all(skbuff *skb, netlink_callback *cb)
{
    int idx;
    // cb->family is the resume point between passes. It starts at 0, which means family 1; if
    // family 10 stops a pass, 10 is stored and the next pass begins there.
    int s_idx = cb->family;
    int type = cb->nlh->nlmsg_type - RTM_BASE;
    int ret = 0;
    if (s_idx == 0)
        s_idx = 1;
    for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
        // Family 17 (packet sockets) has no routing data of its own.
        if (idx < s_idx || idx == 17)
            continue;
        rtnl_family_table *tab = rcu_dereference(rtnl_msg_handlers[idx]);
        if (!tab)
            continue;
        rtnl_handler_entry *link = rcu_dereference((*tab)[type]);
        if (!link || !link->dumpit)
            continue;
        // A family reached for the first time must start with clean dump state, not with the
        // position its predecessor left. The family being resumed, idx equal to s_idx, keeps its
        // state, or it would repeat its first entries.
        if (idx > s_idx) {
            memset(&cb->ctx, 0, sizeof(cb->ctx));
            cb->prev_seq = 0;
            cb->seq = 0;
        }
        ret = link->dumpit(skb, cb);
        if (ret)
            break;
    }
    // After a full walk idx is RTNL_FAMILY_MAX + 1, so the next pass skips every family, leaves
    // the packet empty and returns 0, which ends the dump.
    cb->family = u16(idx);
    return skb->len ? int(skb->len) : ret;
}

namespace {

// The dump of a handler that runs under RTNL or splits its end-of-dump marker off.
int rtnl_dumpit(skbuff *skb, netlink_callback *cb)
{
    // rtnetlink_rcv_msg stored the real handler here. Null means the pass before this one
    // delivered the last data, and returning 0 lets the dump end.
    auto dumpit = reinterpret_cast<rtnl_dumpit_func>(cb->data);
    if (!dumpit)
        return 0;
    // The lock is taken for each pass separately, so the configuration may change between two
    // packets of one dump.
    bool needs_lock = !(cb->flags & RTNL_FLAG_DUMP_UNLOCKED);
    if (needs_lock)
        rtnl_lock();
    int ret = dumpit(skb, cb);
    if (needs_lock)
        rtnl_unlock();
    if (!(cb->flags & RTNL_FLAG_DUMP_SPLIT_NLM_DONE))
        return ret;
    if (ret < 0 && ret != -EMSGSIZE)
        return ret;
    // A message too big for even an empty packet is an error the reader must hear: turned into
    // the empty packet's length it would end the dump as if complete, the rest lost.
    if (ret == -EMSGSIZE && !skb->len)
        return ret;
    // The data ended: the next pass only carries the end-of-dump marker.
    if (ret == 0)
        cb->data = nullptr;
    return int(skb->len);
}

// Under RCU: the entry of (family, type) with the handler wanted (a dumpit or a doit), else
// family 0's (the family then becomes 0), with its owner module held.  0, -EOPNOTSUPP when
// neither has one, -EPROTONOSUPPORT when the owner is going away.
int rtnl_find_handler(int *family, int type, bool dump, rtnl_handler_entry **out)
{
    // A row can exist with only one kind of handler, so an entry counts only if it has the kind
    // asked for; a family with a doit but no dumpit still gets family 0's dump.
    auto serves = [dump](const rtnl_handler_entry *e) { return e && (dump ? !!e->dumpit : !!e->doit); };
    rtnl_handler_entry *link = rtnl_get_link(*family, type);
    if (!serves(link)) {
        *family = 0;
        link = rtnl_get_link(0, type);
        if (!serves(link))
            return -EOPNOTSUPP;
    }
    // The reference keeps the handler's code loaded after the RCU section ends. On success the
    // caller must give it back with module_put.
    if (!try_module_get(link->owner))
        return -EPROTONOSUPPORT;
    *out = link;
    return 0;
}

int rtnetlink_rcv_msg(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(NETLINK_CB(skb)->sk);
    int type = nlh->nlmsg_type;
    if (type > RTM_MAX)
        return -EOPNOTSUPP;
    type -= RTM_BASE;
    // A request without even the family byte has nothing to act on.
    if (nlmsg_len(nlh) < int(sizeof(rtgenmsg)))
        return 0;
    int family = static_cast<rtgenmsg *>(nlmsg_data(nlh))->rtgen_family;
    // Message types come in groups of four per subject, in the order new, delete, get, set:
    // RTM_GETLINK is 18, less the base 2, and 2 & 3 is the get kind. Everything but a get needs
    // CAP_NET_ADMIN over the namespace.
    int kind = type & 3;
    bool dump = kind == RTM_KIND_GET && (nlh->nlmsg_flags & NLM_F_DUMP);
    if (kind != RTM_KIND_GET && !netlink_net_capable(skb, CAP_NET_ADMIN))
        return -EPERM;

    if (dump) {
        rcu_read_lock();
        rtnl_handler_entry *link;
        int err = rtnl_find_handler(&family, type, true, &link);
        if (err) {
            rcu_read_unlock();
            return err;
        }
        ::vorel::module *owner = link->owner;
        // Copied out because the entry may be replaced and freed once the RCU section ends; the
        // module reference protects the code, not the entry.
        u32 flags = link->flags;
        rtnl_dumpit_func dumpit = link->dumpit;
        netlink_dump_control c = {};
        // A link dump's packets must hold its largest message.
        if (type == RTM_GETLINK - RTM_BASE)
            c.min_dump_alloc = rtnl_calcit(skb, nlh);
        rcu_read_unlock();
        c.module = owner;
        c.flags = int(flags);
        c.extack = extack;
        // Only a handler that needs neither RTNL nor the split end marker is called directly. The
        // others go through rtnl_dumpit, which finds the real handler in c.data and the flags in
        // the callback.
        if ((flags & RTNL_FLAG_DUMP_UNLOCKED) && !(flags & RTNL_FLAG_DUMP_SPLIT_NLM_DONE)) {
            c.dump = dumpit;
        } else {
            c.dump = rtnl_dumpit;
            c.data = reinterpret_cast<void *>(dumpit);
        }
        err = __netlink_dump_start(n->rtnl, skb, nlh, &c);
        module_put(owner);
        return err;
    }

    rcu_read_lock();
    rtnl_handler_entry *link;
    int err = rtnl_find_handler(&family, type, false, &link);
    if (err) {
        rcu_read_unlock();
        return err;
    }
    ::vorel::module *owner = link->owner;
    u32 flags = link->flags;
    // Refused before the handler runs, since a delete handler that does not know the bulk flag
    // could take the request for an ordinary one.
    if (kind == RTM_KIND_DEL && (nlh->nlmsg_flags & NLM_F_BULK) && !(flags & RTNL_FLAG_BULK_DEL_SUPPORTED)) {
        rcu_read_unlock();
        nl_set_err_msg(extack, "Bulk delete is not supported");
        module_put(owner);
        return -EOPNOTSUPP;
    }
    if (flags & RTNL_FLAG_DOIT_UNLOCKED) {
        rtnl_doit_func doit = link->doit;
        rcu_read_unlock();
        err = doit(skb, nlh, extack);
    } else {
        // RTNL is a sleeping mutex and must not be awaited inside an RCU read section, so that
        // section ends first.
        rcu_read_unlock();
        rtnl_lock();
        // The entry may have been replaced while the lock was awaited.
        link = rtnl_get_link(family, type);
        // Registration changes rows only with RTNL held, so this second lookup stays valid
        // throughout the call. The handler may have been unregistered meanwhile, hence the test
        // for null.
        err = link && link->doit ? link->doit(skb, nlh, extack) : -EOPNOTSUPP;
        rtnl_unlock();
    }
    module_put(owner);
    return err;
}

void rtnetlink_rcv(skbuff *skb) { netlink_rcv_skb(skb, rtnetlink_rcv_msg); }

// Groups 30 and 31 carry traffic-control data: only administrators may listen.
int rtnetlink_bind(net *n, int group)
{
    if ((group == 30 || group == 31) && !ns_capable(n->owner_user_ns, CAP_NET_ADMIN))
        return -EPERM;
    return 0;
}

int rtnetlink_net_init(net *n)
{
    netlink_kernel_cfg cfg = {};
    cfg.groups = RTNLGRP_MAX;
    cfg.input = rtnetlink_rcv;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    cfg.bind = rtnetlink_bind;
    sock *sk = netlink_kernel_create(n, NETLINK_ROUTE, &cfg);
    // n->rtnl is set only on success; the senders below and the dump start use it without a test.
    if (!sk)
        return -ENOMEM;
    n->rtnl = sk;
    return 0;
}

void rtnetlink_net_exit(net *n)
{
    netlink_kernel_release(n->rtnl);
    n->rtnl = nullptr;
}

constinit pernet_operations rtnetlink_net_ops = {
    .list = {},
    .init = rtnetlink_net_init,
    .pre_exit = nullptr,
    .exit = rtnetlink_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// The core rows whose handlers this file provides: the address, route and configuration dumps
// of family 0 walk every family's own.
constexpr rtnl_msg_handler rtnetlink_rtnl_msg_handlers[] = {
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_GETLINK, .doit = rtnl_getlink, .dumpit = rtnl_dump_ifinfo,
     .flags = RTNL_FLAG_DUMP_SPLIT_NLM_DONE},
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_GETADDR, .doit = nullptr, .dumpit = rtnl_dump_all, .flags = 0},
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_GETROUTE, .doit = nullptr, .dumpit = rtnl_dump_all, .flags = 0},
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_GETNETCONF, .doit = nullptr, .dumpit = rtnl_dump_all,
     .flags = 0},
};

} // namespace

void rtnetlink_init()
{
    if (register_pernet_subsys(&rtnetlink_net_ops))
        panic("rtnetlink_init: cannot initialize rtnetlink\n");
    register_netdevice_notifier(&rtnetlink_dev_notifier);
    rtnl_register_many(rtnetlink_rtnl_msg_handlers);
    rtnl_setlink_init();
    // Bridge, forwarding-database and multicast-database rows; link statistics rows.
    rtnl_bridge_init();
    rtnl_stats_init();
    // Neighbours: rows 28, 29, 30, 66 and 67 of every family, and the tables' device events.
    neigh_init();
}

// ---- sending -------------------------------------------------------------------------------------

int rtnl_unicast(skbuff *skb, net *n, u32 pid)
{
    int err = netlink_unicast(n->rtnl, skb, pid, MSG_DONTWAIT);
    // A delivered message gives a positive byte count, which callers here see as 0; errors pass
    // through.
    return err > 0 ? 0 : err;
}

void rtnl_notify(skbuff *skb, net *n, u32 pid, u32 group, const nlmsghdr *nlh, gfp_t flags)
{
    // The sender gets its own copy only if its request asked for an echo; without a request there
    // is nobody to report to.
    int report = nlh ? (nlh->nlmsg_flags & NLM_F_ECHO) != 0 : 0;
    nlmsg_notify(n->rtnl, skb, pid, group, report, flags);
}

int rtnetlink_send(skbuff *skb, net *n, u32 pid, unsigned int group, int echo)
{
    return nlmsg_notify(n->rtnl, skb, pid, group, echo, GFP_KERNEL);
}

void rtnl_set_sk_err(net *n, u32 group, int error) { netlink_set_err(n->rtnl, 0, group, error); }

// ---- namespaces ----------------------------------------------------------------------------------

net *rtnl_get_net_ns_capable(sock *sk, int netnsid)
{
    // Takes a reference on the namespace. It is dropped again on refusal; on success the caller
    // owns it and must call put_net. Failures come back as error pointers, never as null.
    net *n = get_net_ns_by_id(sock_net(sk), netnsid);
    if (!n)
        return ERR_PTR<net>(-EINVAL);
    // The socket's opener must administer the target namespace.
    if (!sk_ns_capable(sk, n->owner_user_ns, CAP_NET_ADMIN)) {
        put_net(n);
        return ERR_PTR<net>(-EACCES);
    }
    return n;
}

net_device *rtnl_dev_get(net *n, nlattr *tb[])
{
    char ifname[ALTIFNAMSIZ];
    // The ordinary name wins when both are given. The buffer has the size of the longer
    // alternative name, and each copy is cut to the limit of its own kind.
    if (tb[IFLA_IFNAME])
        nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    else if (tb[IFLA_ALT_IFNAME])
        nla_strscpy(ifname, tb[IFLA_ALT_IFNAME], ALTIFNAMSIZ);
    else
        return nullptr;
    return __dev_get_by_name(n, ifname);
}

net_device *rtnl_request_dev(net *n, const ifinfomsg *ifm, nlattr *tb[], bool *named)
{
    *named = ifm->ifi_index > 0 || tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME];
    // A positive index decides alone, even if a name is given too. The named result lets the
    // caller tell a device that was asked for but not found from a request that named none; both
    // return null.
    if (ifm->ifi_index > 0)
        return __dev_get_by_index(n, ifm->ifi_index);
    return *named ? rtnl_dev_get(n, tb) : nullptr;
}

int rtnl_ensure_unique_netns(nlattr *tb[], netlink_extack *extack, bool netns_id_only)
{
    if (netns_id_only) {
        if (!tb[IFLA_NET_NS_PID] && !tb[IFLA_NET_NS_FD])
            return 0;
        nl_set_err_msg(extack, "specified netns attribute not supported");
        return -EOPNOTSUPP;
    }
    // Each double negation turns a pointer into 0 or 1, so the sum counts the attributes present:
    // a PID together with an FD gives 2 and is refused, while none or one passes.
    if (!!tb[IFLA_NET_NS_PID] + !!tb[IFLA_NET_NS_FD] + !!tb[IFLA_TARGET_NETNSID] > 1) {
        nl_set_err_msg(extack, "multiple netns identifying attributes specified");
        return -EINVAL;
    }
    return 0;
}

// ---- the minimum link dump buffer ----------------------------------------------------------------

u32 rtnl_calcit(skbuff *skb, const nlmsghdr *nlh)
{
    constexpr u32 default_min = 3840;
    // Some requests carry only the one-byte family header instead of a full ifinfomsg; the
    // attributes are then looked for behind the shorter header.
    int hdrlen = nlmsg_len(nlh) < int(sizeof(ifinfomsg)) ? int(sizeof(rtgenmsg)) : int(sizeof(ifinfomsg));
    if (int(nlh->nlmsg_len) < nlmsg_msg_size(hdrlen))
        return default_min;
    u32 ext_filter_mask = 0;
    nlattr *a;
    int rem;
    nla_for_each_attr(a, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), rem)
        if (nla_type(a) == IFLA_EXT_MASK && a->attr_len == nla_attr_size(sizeof(u32)))
            ext_filter_mask = nla_get_u32(a);
    // Without a filter mask no optional parts are asked for and the default is enough, so the walk
    // over all devices is spared.
    if (!ext_filter_mask)
        return default_min;
    net *n = sock_net(NETLINK_CB(skb)->sk);
    size_t largest = 0;
    rcu_read_lock();
    for (net_device *dev : list_entries_rcu(&n->devices->dev_base_head, &net_device::dev_list))
        largest = max(largest, if_nlmsg_size(dev, ext_filter_mask));
    rcu_read_unlock();
    return u32(nlmsg_total_size(int(largest)));
}

// ---- per-family link attribute operations --------------------------------------------------------

constinit list_head rtnl_af_ops_list = LIST_HEAD_INIT(rtnl_af_ops_list);

// On a match the entry is returned with its SRCU read lock held, and the caller must release it
// with the index stored in srcu_index. When nothing matches, null is returned and srcu_index is
// left unwritten.
rtnl_af_ops *rtnl_af_lookup(int family, int *srcu_index)
{
    ASSERT_RTNL();
    rtnl_af_ops *res = nullptr;
    rcu_read_lock();
    for (rtnl_af_ops *ops : list_entries_rcu(&rtnl_af_ops_list, &rtnl_af_ops::list)) {
        if (ops->family == family) {
            *srcu_index = srcu_read_lock(&ops->srcu);
            res = ops;
            break;
        }
    }
    rcu_read_unlock();
    return res;
}

int rtnl_af_register(rtnl_af_ops *ops)
{
    // Set up before the entry goes on the list, because a lookup may take the SRCU lock as soon as
    // it can see the entry.
    int err = init_srcu_struct(&ops->srcu);
    if (err)
        return err;
    rtnl_lock();
    list_add_tail_rcu(&ops->list, &rtnl_af_ops_list);
    rtnl_unlock();
    return 0;
}

void rtnl_af_unregister(rtnl_af_ops *ops)
{
    rtnl_lock();
    list_del_rcu(&ops->list);
    rtnl_unlock();
    // The order matters: the RCU wait covers lookups that found the entry but do not yet hold its
    // SRCU lock, and the SRCU wait then covers those that do. Only after both can the structure be
    // torn down.
    synchronize_rcu();
    synchronize_srcu(&ops->srcu);
    cleanup_srcu_struct(&ops->srcu);
}

// ---- link kinds ------------------------------------------------------------------------------------

static constinit list_head link_ops_list = LIST_HEAD_INIT(link_ops_list);
static DEFINE_MUTEX(link_ops_mutex);

int rtnl_link_register(link_kind_ops *ops)
{
    // The attribute limits are checked here once, so that a registered kind never declares more
    // types than RTNL_MAX_TYPE or RTNL_SLAVE_MAX_TYPE allows.
    if (WARN_ON(ops->maxtype > unsigned(RTNL_MAX_TYPE) || ops->slave_maxtype > unsigned(RTNL_SLAVE_MAX_TYPE)))
        return -EINVAL;
    // A kind that creates devices deletes them by unregistering when it says nothing else.
    if ((ops->alloc || ops->setup) && !ops->dellink)
        ops->dellink = unregister_netdevice_queue;
    int err = init_srcu_struct(&ops->srcu);
    if (err)
        return err;
    mutex_lock(&link_ops_mutex);
    // The search and the insertion share one hold of the mutex; otherwise two registrations of the
    // same name could both find it free. A duplicate gets -EEXIST and its SRCU structure is taken
    // down again.
    for (link_kind_ops *tmp : list_entries(&link_ops_list, &link_kind_ops::list)) {
        if (!strcmp(ops->kind, tmp->kind)) {
            err = -EEXIST;
            break;
        }
    }
    if (!err)
        list_add_tail_rcu(&ops->list, &link_ops_list);
    mutex_unlock(&link_ops_mutex);
    if (err)
        cleanup_srcu_struct(&ops->srcu);
    return err;
}
EXPORT_SYMBOL(rtnl_link_register);

// Finds a kind by its exact name. A hit comes back with its SRCU read lock held, to be released by
// the caller with srcu_index; this is what rtnl_link_unregister waits for.
link_kind_ops *rtnl_link_ops_get(const char *kind, int *srcu_index)
{
    link_kind_ops *res = nullptr;
    rcu_read_lock();
    for (link_kind_ops *ops : list_entries_rcu(&link_ops_list, &link_kind_ops::list)) {
        if (!strcmp(ops->kind, kind)) {
            *srcu_index = srcu_read_lock(&ops->srcu);
            res = ops;
            break;
        }
    }
    rcu_read_unlock();
    return res;
}

// Takes RTNL at a moment when no device is between its unregistration and its todo processing,
// so that no device of a namespace being walked is half gone.
static void rtnl_lock_unregistering_all()
{
    for (;;) {
        rtnl_lock();
        if (!atomic_read(&dev_unreg_count))
            return;
        // The lock is given up before sleeping, so that work needing RTNL can go on. The count may
        // rise again between the wake-up and the next rtnl_lock, so it is tested again with the
        // lock held.
        __rtnl_unlock();
        wait_event(netdev_unregistering_wq, !atomic_read(&dev_unreg_count));
    }
}

void rtnl_link_unregister(link_kind_ops *ops)
{
    mutex_lock(&link_ops_mutex);
    // The kind leaves the list before its devices are deleted, so that no new lookup can find it
    // while the walk below runs.
    list_del_rcu(&ops->list);
    mutex_unlock(&link_ops_mutex);
    synchronize_srcu(&ops->srcu);
    cleanup_srcu_struct(&ops->srcu);

    // Keeps the set of namespaces still during the walk. It is taken before RTNL and released
    // after it.
    down_write(&pernet_ops_rwsem);
    rtnl_lock_unregistering_all();
    for_each_net(n) {
        // Devices are gathered per namespace and unregistered together, after the walk over that
        // namespace's device list is finished.
        LIST_HEAD(kill);
        for (net_device *dev : list_entries(&n->devices->dev_base_head, &net_device::dev_list))
            if (dev->rtnl_link_ops == ops)
                ops->dellink(dev, &kill);
        unregister_netdevice_many(&kill);
    }
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
}
EXPORT_SYMBOL(rtnl_link_unregister);

// ---- route attributes shared by the families ----

int rtnetlink_put_metrics(skbuff *skb, const u32 *metrics)
{
    nlattr *mx = nla_nest_start_noflag(skb, RTA_METRICS);
    if (!mx)
        return -ENOBUFS;
    bool any = false;
    for (unsigned i = 0; i < RTAX_MAX; i++) {
        u32 v = metrics[i];
        if (!v)
            continue;
        // The array starts at 0 and the attribute types at 1: metrics[i] goes out as type i + 1.
        if (i + 1 == RTAX_CC_ALGO) {
            // The key goes out as the algorithm's name; a key without one is left out.
            char name[TCP_CA_NAME_MAX];
            if (!tcp_ca_get_name_by_key(v, name))
                continue;
            any = true;
            if (nla_put_string(skb, int(i + 1), name))
                goto full;
            continue;
        }
        if (i + 1 == RTAX_FEATURES) {
            // Only the low five bits are reported: 0x21 goes out as 1, while 0x20 becomes 0 and is
            // left out like an unset metric.
            v &= 0x1f;
            if (!v)
                continue;
        }
        any = true;
        if (nla_put_u32(skb, int(i + 1), v))
            goto full;
    }
    if (!any) {
        nla_nest_cancel(skb, mx);
        return 0;
    }
    return nla_nest_end(skb, mx);
full:
    // A partly filled nest is removed whole, so the message holds either all the metrics or none
    // of them.
    nla_nest_cancel(skb, mx);
    return -EMSGSIZE;
}

int rtnl_put_cacheinfo(skbuff *skb, const dst_entry *dst, u32, long expires, u32 error)
{
    // Fields not set below go out as zero, and without a dst this includes the reference count,
    // the age and the use count.
    u32 ci[8] = {};
    if (dst) {
        ci[0] = rcuref_read(const_cast<rcuref_t *>(&dst->__rcuref));
        // The signed difference survives a wrap of jiffies. A lastuse slightly ahead of the
        // current time gives a negative value, which is reported as age 0.
        long since = long(jiffies - dst->lastuse);
        ci[1] = u32(jiffies_to_clock_t(since > 0 ? (unsigned long)since : 0));
        ci[4] = dst->__use;
    }
    if (expires) {
        // The size is converted and limited without its sign, which is put back afterwards, so an
        // expired entry stays negative: a converted value of 500 for a negative expires is stored
        // as -500. The limit is the largest signed 32-bit number. An expires of 0 leaves the field
        // at 0.
        unsigned long clock = (unsigned long)jiffies_to_clock_t((unsigned long)(expires < 0 ? -expires : expires));
        if (clock > 2147483647ul)
            clock = 2147483647ul;
        ci[2] = u32(expires < 0 ? -long(clock) : long(clock));
    }
    ci[3] = error;
    return nla_put(skb, RTA_CACHEINFO, sizeof(ci), ci);
}

} // namespace vorel

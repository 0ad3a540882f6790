// Socket diagnostics: the netlink protocol 4 of every namespace, which hands each request to
// the handler its socket family registered (loaded on demand), the destroy notifications of
// TCP and UDP socks, and the socket cookie.  A cookie is drawn on first use from an upward
// per-CPU sequence (first value 1), or, for a draw interrupting another on the same CPU, from a
// global downward sequence starting at all ones, so that the two never hand out the same value.
#include <uapi/vorel/sock_diag.h>
#include <vorel/atomic64.h>
#include <vorel/capability.h>
#include <vorel/bpf.h>
#include <vorel/errno.h>
#include <vorel/filter.h>
#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/module.h>
#include <vorel/net_generic.h>
#include <vorel/net_namespace.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/sock_diag.h>
#include <vorel/workqueue.h>

namespace vorel {

namespace {

// Nesting counts the draws in progress and last holds the newest number of the upward sequence.
// Preemption must be off during a draw, so that what overlaps it is an interrupt that finishes
// before the outer draw resumes.
struct cookie_gen {
    int nesting;
    u64 last;
};
constinit cookie_gen sock_cookie_gen = {};
constinit atomic64_t sock_cookie_down = ATOMIC64_INIT(0);

u64 gen_cookie_next()
{
    cookie_gen *gen = &sock_cookie_gen;
    u64 val;
    // Nesting is raised as part of the test, so an interrupting draw sees 1 and leaves last alone,
    // which may be half updated. Its number comes from the atomic counter instead: 0 minus 1, read
    // as unsigned, is the largest 64-bit value.
    if (gen->nesting++ == 0)
        val = ++gen->last;
    else
        val = u64(atomic64_sub_return(1, &sock_cookie_down));
    gen->nesting--;
    return val;
}

} // namespace

u64 __sock_gen_cookie(sock *sk)
{
    // Zero marks a cookie not yet drawn. The field is read again after the exchange, so a caller
    // that lost the race returns the winner's value and its own number goes unused.
    u64 res = atomic64_read(reinterpret_cast<atomic64_t *>(&sk->__sk_common.skc_cookie));
    if (!res) {
        u64 n = gen_cookie_next();
        // Stored only when still unset: concurrent first uses agree on one value.
        atomic64_cmpxchg(reinterpret_cast<atomic64_t *>(&sk->__sk_common.skc_cookie), 0, s64(n));
        res = atomic64_read(reinterpret_cast<atomic64_t *>(&sk->__sk_common.skc_cookie));
    }
    return res;
}

u64 sock_gen_cookie(sock *sk)
{
    // gen_cookie_next relies on the nesting counter, which another task could upset if it were
    // scheduled in the middle of a draw.
    preempt_disable();
    u64 cookie = __sock_gen_cookie(sk);
    preempt_enable();
    return cookie;
}

int sock_diag_check_cookie(sock *sk, const u32 *cookie)
{
    // Both words set to INET_DIAG_NOCOOKIE mean the requester does not care which sock it gets; no
    // cookie is drawn for that.
    if (cookie[0] == INET_DIAG_NOCOOKIE && cookie[1] == INET_DIAG_NOCOOKIE)
        return 0;
    u64 res = sock_gen_cookie(sk);
    if (u32(res) != cookie[0] || u32(res >> 32) != cookie[1])
        return -ESTALE;
    return 0;
}

void sock_diag_save_cookie(sock *sk, u32 *cookie)
{
    u64 res = sock_gen_cookie(sk);
    // Low word first, the order sock_diag_check_cookie compares in: 0x0000000500000007 is stored
    // as 7, then 5.
    cookie[0] = u32(res);
    cookie[1] = u32(res >> 32);
}

int sock_diag_put_meminfo(sock *sk, skbuff *skb, int attrtype)
{
    u32 mem[SK_MEMINFO_VARS];
    sk_get_meminfo(sk, mem);
    return nla_put(skb, attrtype, int(sizeof(mem)), mem);
}

int sock_diag_put_filterinfo(bool may_report_filterinfo, sock *sk, skbuff *skb, int attrtype)
{
    if (!may_report_filterinfo) {
        // A requester without the right to see the filter gets an empty attribute instead of an
        // error.
        nla_reserve(skb, attrtype, 0);
        return 0;
    }
    int err = 0;
    rcu_read_lock();
    sk_filter *filter = rcu_dereference(sk->sk_attached_filter);
    // A filter without a classic program is treated like no filter: nothing is added and the
    // result is 0.
    const auto *fprog = filter ? static_cast<const classic_program *>(filter->prog->orig_prog) : nullptr;
    if (fprog) {
        // The length is in bytes: 4 instructions of 8 bytes each would reserve 32. The RCU section
        // keeps the program in place until it is copied.
        int flen = int(fprog->len) * int(sizeof(classic_insn));
        nlattr *attr = nla_reserve(skb, attrtype, flen);
        if (!attr)
            err = -EMSGSIZE;
        else
            memcpy(nla_data(attr), fprog->filter, size_t(flen));
    }
    rcu_read_unlock();
    return err;
}

// ---- Handlers ----------------------------------------------------------------------------------

namespace {

// One slot per family, null while no handler is registered. Slots change by atomic
// compare-and-exchange and are looked up under RCU.
constinit const sock_diag_handler *sock_diag_handlers[AF_MAX] = {};
constinit const sock_diag_inet_compat *inet_rcv_compat = nullptr;
constinit workqueue *broadcast_wq = nullptr;
// Filled in through diag_net_ops when the operations are registered; net_generic uses it to find
// this code's slot in a namespace.
constinit unsigned int sock_diag_net_id = 0;

const sock_diag_handler *sock_diag_lock_handler(int family)
{
    rcu_read_lock();
    const sock_diag_handler *handler = rcu_dereference(sock_diag_handlers[family]);
    // The module is pinned inside the RCU section, before the handler can go away. A module
    // already unloading counts as no handler. A non-null result must be given back with
    // sock_diag_unlock_handler.
    if (handler && !try_module_get(handler->owner))
        handler = nullptr;
    rcu_read_unlock();
    return handler;
}

void sock_diag_unlock_handler(const sock_diag_handler *handler) { module_put(handler->owner); }

} // namespace

int sock_diag_register(const sock_diag_handler *hndl)
{
    int family = hndl->family;
    if (family >= AF_MAX)
        return -EINVAL;
    const sock_diag_handler *expected = nullptr;
    // The slot is taken only if empty, so of two handlers for one family the second gets -EBUSY
    // and the first stays.
    return __atomic_compare_exchange_n(&sock_diag_handlers[family], &expected, hndl, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 0
               : -EBUSY;
}

void sock_diag_unregister(const sock_diag_handler *hndl)
{
    int family = hndl->family;
    if (family >= AF_MAX)
        return;
    const sock_diag_handler *expected = hndl;
    // Clears the slot only while it still holds this handler, so a handler whose registration
    // failed cannot remove another one.
    __atomic_compare_exchange_n(&sock_diag_handlers[family], &expected, nullptr, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
}

void sock_diag_register_inet_compat(const sock_diag_inet_compat *ptr) { __atomic_exchange_n(&inet_rcv_compat, ptr, __ATOMIC_SEQ_CST); }

void sock_diag_unregister_inet_compat(const sock_diag_inet_compat *ptr)
{
    const sock_diag_inet_compat *old = __atomic_exchange_n(&inet_rcv_compat, nullptr, __ATOMIC_SEQ_CST);
    WARN_ON_ONCE(old != ptr);
}

int sock_diag_destroy(sock *sk, int err)
{
    // The right is checked in the user namespace owning the sock's network namespace, so a
    // container's administrator can destroy socks there without rights outside it.
    if (!ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (!sk->sk_prot->diag_destroy)
        return -EOPNOTSUPP;
    return sk->sk_prot->diag_destroy(sk, err);
}

// ---- Destroy notifications ---------------------------------------------------------------------

namespace {

// Carries a dying sock from the place of its last release to the workqueue, which then destroys
// the sock and frees this record.
struct broadcast_sk {
    sock *sk;
    work_item work;
};

int sock_diag_destroy_group(const sock *sk)
{
    switch (sk->sk_family) {
    case AF_INET:
        // The type is checked before the protocol because a raw sock can carry IPPROTO_TCP without
        // being a TCP connection; it gets no group.
        if (sk->sk_type == SOCK_RAW)
            return SKNLGRP_NONE;
        return sk->sk_protocol == IPPROTO_TCP   ? SKNLGRP_INET_TCP_DESTROY
               : sk->sk_protocol == IPPROTO_UDP ? SKNLGRP_INET_UDP_DESTROY
                                                : SKNLGRP_NONE;
    case AF_INET6:
        if (sk->sk_type == SOCK_RAW)
            return SKNLGRP_NONE;
        return sk->sk_protocol == IPPROTO_TCP   ? SKNLGRP_INET6_TCP_DESTROY
               : sk->sk_protocol == IPPROTO_UDP ? SKNLGRP_INET6_UDP_DESTROY
                                                : SKNLGRP_NONE;
    default:
        return SKNLGRP_NONE;
    }
}

sock *sock_diag_nlsk(net *n) { return *static_cast<sock **>(net_generic(n, sock_diag_net_id)); }

void sock_diag_broadcast_destroy_work(work_item *work)
{
    broadcast_sk *bsk = container_of(work, broadcast_sk, work);
    sock *sk = bsk->sk;
    int group = sock_diag_destroy_group(sk);
    WARN_ON(group == SKNLGRP_NONE);
    // Runs from the workqueue, so it may sleep for memory. The sock's own destruction comes last,
    // since the handler still reads the sock. If no buffer can be had, the notification is skipped
    // and the sock is destroyed all the same.
    skbuff *skb = nlmsg_new(380, GFP_KERNEL);
    if (skb) {
        const sock_diag_handler *hndl = sock_diag_lock_handler(sk->sk_family);
        // Stays an error when there is no handler or it has no get_info; the message is then freed
        // here. Otherwise nlmsg_multicast takes it over.
        int err = -EINVAL;
        if (hndl) {
            if (hndl->get_info)
                err = hndl->get_info(skb, sk);
            sock_diag_unlock_handler(hndl);
        }
        if (!err)
            nlmsg_multicast(sock_diag_nlsk(sock_net(sk)), skb, 0, unsigned(group), GFP_KERNEL);
        else
            kfree_skb(skb);
    }
    sk_destruct(sk);
    kfree(bsk);
}

} // namespace

void sock_diag_broadcast_destroy(sock *sk)
{
    // The last release may happen in softirq context, where sleeping is not allowed. Without
    // memory for the record the sock is destroyed at once and listeners hear nothing.
    auto *bsk = static_cast<broadcast_sk *>(kmalloc(sizeof(broadcast_sk), GFP_ATOMIC));
    if (!bsk) {
        sk_destruct(sk);
        return;
    }
    bsk->sk = sk;
    INIT_WORK(&bsk->work, sock_diag_broadcast_destroy_work);
    queue_work(broadcast_wq, &bsk->work);
}

// ---- Requests ----------------------------------------------------------------------------------

namespace {

int __sock_diag_cmd(skbuff *skb, nlmsghdr *nlh)
{
    // The length is checked before the request is read, and the family before it is used as an
    // index.
    if (nlmsg_len(nlh) < int(sizeof(sock_diag_req)))
        return -EINVAL;
    auto *req = static_cast<sock_diag_req *>(nlmsg_data(nlh));
    if (req->sdiag_family >= AF_MAX)
        return -EINVAL;
    // The outcome of loading is not looked at; the lookup that follows decides, and a family still
    // without a handler ends in -ENOENT.
    if (!READ_ONCE(sock_diag_handlers[req->sdiag_family]))
        sock_load_diag_module(req->sdiag_family, 0);
    const sock_diag_handler *hndl = sock_diag_lock_handler(req->sdiag_family);
    if (!hndl)
        return -ENOENT;
    int err;
    // A dump handler is taken for granted, while destroy is optional and its absence gives
    // -EOPNOTSUPP.
    if (nlh->nlmsg_type == SOCK_DIAG_BY_FAMILY)
        err = hndl->dump(skb, nlh);
    else if (nlh->nlmsg_type == SOCK_DESTROY && hndl->destroy)
        err = hndl->destroy(skb, nlh);
    else
        err = -EOPNOTSUPP;
    sock_diag_unlock_handler(hndl);
    return err;
}

int sock_diag_rcv_msg(skbuff *skb, nlmsghdr *nlh, netlink_extack *)
{
    switch (nlh->nlmsg_type) {
    case TCPDIAG_GETSOCK: {
        if (!READ_ONCE(inet_rcv_compat))
            sock_load_diag_module(AF_INET, 0);
        rcu_read_lock();
        const sock_diag_inet_compat *ptr = rcu_dereference(inet_rcv_compat);
        // The module reference taken here keeps the handler's code in place after the RCU section
        // ends, while fn runs.
        if (ptr && !try_module_get(ptr->owner))
            ptr = nullptr;
        rcu_read_unlock();
        if (!ptr)
            return -EOPNOTSUPP;
        int ret = ptr->fn(skb, nlh);
        module_put(ptr->owner);
        return ret;
    }
    case SOCK_DIAG_BY_FAMILY:
    case SOCK_DESTROY:
        return __sock_diag_cmd(skb, nlh);
    default:
        return -EINVAL;
    }
}

void sock_diag_rcv(skbuff *skb) { netlink_rcv_skb(skb, sock_diag_rcv_msg); }

int sock_diag_bind(net *, int group)
{
    switch (group) {
    case SKNLGRP_INET_TCP_DESTROY:
    case SKNLGRP_INET_UDP_DESTROY:
        // The broadcast work looks a handler up but does not load one, so the module is brought in
        // when someone subscribes. Subscribing succeeds even if loading does not.
        if (!READ_ONCE(sock_diag_handlers[AF_INET]))
            sock_load_diag_module(AF_INET, 0);
        break;
    case SKNLGRP_INET6_TCP_DESTROY:
    case SKNLGRP_INET6_UDP_DESTROY:
        if (!READ_ONCE(sock_diag_handlers[AF_INET6]))
            sock_load_diag_module(AF_INET6, 0);
        break;
    }
    return 0;
}

int diag_net_init(net *n)
{
    netlink_kernel_cfg cfg = {};
    // The last destroy group sets how many multicast groups the protocol has. The flag below lets
    // listeners without privileges join them.
    cfg.groups = SKNLGRP_INET6_UDP_DESTROY;
    cfg.input = sock_diag_rcv;
    cfg.bind = sock_diag_bind;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    sock *sk = netlink_kernel_create(n, NETLINK_SOCK_DIAG, &cfg);
    if (!sk)
        return -ENOMEM;
    *static_cast<sock **>(net_generic(n, sock_diag_net_id)) = sk;
    return 0;
}

void diag_net_exit(net *n)
{
    // The slot holds a pointer to the netlink sock, hence the double pointer; diag_net_init has
    // filled it for every namespace it succeeded in.
    sock **slot = static_cast<sock **>(net_generic(n, sock_diag_net_id));
    netlink_kernel_release(*slot);
    *slot = nullptr;
}

constinit pernet_operations diag_net_ops = {
    .list = {},
    .init = diag_net_init,
    .pre_exit = nullptr,
    .exit = diag_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = &sock_diag_net_id,
    .size = sizeof(sock *),
};

} // namespace

int sock_diag_init()
{
    // The queue exists before the namespace operations are registered, because that step opens the
    // netlink socks through which listeners can subscribe to destroy events.
    broadcast_wq = alloc_workqueue("sock_diag_events", 0, 0);
    BUG_ON(!broadcast_wq);
    return register_pernet_subsys(&diag_net_ops);
}
device_initcall(sock_diag_init);

} // namespace vorel

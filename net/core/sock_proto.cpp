// Protocols: registration with their object caches and in-use index, the per-namespace in-use
// counters and "protocols" file, and the small operations on a sock that protocols and
// families share (cached route and its capabilities, timers, capability checks, ioctl
// forwarding, kernel-internal setters, the stub and forwarding family operations).
#include <vorel/bitmap.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dst.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/kasprintf.h>
#include <vorel/module.h>
#include <vorel/mutex.h>
#include <vorel/net_generic.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/inet_sock.h>
#include <vorel/ipv6_sock.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/timer.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>

namespace vorel {

// ---- Registration -----------------------------------------------------------------------------

namespace {

constinit list_head proto_list = LIST_HEAD_INIT(proto_list);
DEFINE_MUTEX(proto_list_mutex);
constinit unsigned long proto_inuse_idx[BITS_TO_LONGS(PROTO_INUSE_NR)] = {};

// The in-use counters of one namespace.
struct prot_inuse {
    int all;
    int val[PROTO_INUSE_NR];
};

constinit unsigned int prot_inuse_id = 0;

prot_inuse *net_inuse(const net *n) { return static_cast<prot_inuse *>(net_generic(n, prot_inuse_id)); }

int assign_proto_idx(proto *prot)
{
    prot->inuse_idx = unsigned(find_first_zero_bit(proto_inuse_idx, PROTO_INUSE_NR));
    if (prot->inuse_idx >= PROTO_INUSE_NR) {
        pr_err("sock: PROTO_INUSE_NR exhausted\n");
        return -ENOSPC;
    }
    __set_bit(prot->inuse_idx, proto_inuse_idx);
    return 0;
}

void release_proto_idx(proto *prot)
{
    if (prot->inuse_idx != PROTO_INUSE_NR)
        __clear_bit(prot->inuse_idx, proto_inuse_idx);
}

void tw_prot_cleanup(timewait_sock_ops *twsk_prot)
{
    if (!twsk_prot)
        return;
    kfree(twsk_prot->twsk_slab_name);
    twsk_prot->twsk_slab_name = nullptr;
    kmem_cache_destroy(twsk_prot->twsk_slab);
    twsk_prot->twsk_slab = nullptr;
}

void req_prot_cleanup(request_sock_ops *rsk_prot)
{
    if (!rsk_prot)
        return;
    kfree(rsk_prot->slab_name);
    rsk_prot->slab_name = nullptr;
    kmem_cache_destroy(rsk_prot->slab);
    rsk_prot->slab = nullptr;
}

int req_prot_init(const proto *prot)
{
    request_sock_ops *rsk_prot = prot->rsk_prot;
    if (!rsk_prot)
        return 0;
    rsk_prot->slab_name = kasprintf(GFP_KERNEL, "request_sock_%s", prot->name);
    if (!rsk_prot->slab_name)
        return -ENOMEM;
    rsk_prot->slab = kmem_cache_create(rsk_prot->slab_name, rsk_prot->obj_size, 0, prot->slab_flags, nullptr);
    if (!rsk_prot->slab) {
        pr_crit("sock: %s: Can't create request sock SLAB cache!\n", prot->name);
        return -ENOMEM;
    }
    return 0;
}

} // namespace

int proto_register(proto *prot, int alloc_slab)
{
    int ret = -ENOBUFS;
    if (prot->memory_allocated && !prot->sysctl_mem) {
        pr_err("sock: %s: missing sysctl_mem\n", prot->name);
        return -EINVAL;
    }
    if (prot->memory_allocated && !prot->per_cpu_fw_alloc) {
        pr_err("sock: %s: missing per_cpu_fw_alloc\n", prot->name);
        return -EINVAL;
    }
    if (alloc_slab) {
        cache_create_args args = {};
        args.align = 0;
        args.user_offset = prot->useroffset;
        args.user_size = prot->usersize;
        if (prot->freeptr_offset) {
            args.free_ptr_offset = prot->freeptr_offset;
            args.has_free_ptr_offset = true;
        }
        prot->slab =
            __kmem_cache_create_args(prot->name, prot->obj_size, &args, SLABF_HWCACHE_ALIGN | prot->slab_flags);
        if (!prot->slab) {
            pr_crit("sock: %s: Can't create sock SLAB cache!\n", prot->name);
            goto out;
        }
        if (req_prot_init(prot))
            goto out_free_request_sock_slab;
        if (prot->twsk_prot) {
            prot->twsk_prot->twsk_slab_name = kasprintf(GFP_KERNEL, "tw_sock_%s", prot->name);
            if (!prot->twsk_prot->twsk_slab_name)
                goto out_free_request_sock_slab;
            prot->twsk_prot->twsk_slab = kmem_cache_create(prot->twsk_prot->twsk_slab_name,
                                                           prot->twsk_prot->twsk_obj_size, 0, prot->slab_flags, nullptr);
            if (!prot->twsk_prot->twsk_slab) {
                pr_crit("sock: %s: Can't create timewait sock SLAB cache!\n", prot->name);
                goto out_free_timewait_sock_slab;
            }
        }
    }
    mutex_lock(&proto_list_mutex);
    ret = assign_proto_idx(prot);
    if (ret) {
        mutex_unlock(&proto_list_mutex);
        goto out_free_timewait_sock_slab;
    }
    list_add(&prot->node, &proto_list);
    mutex_unlock(&proto_list_mutex);
    return 0;

out_free_timewait_sock_slab:
    if (alloc_slab)
        tw_prot_cleanup(prot->twsk_prot);
out_free_request_sock_slab:
    if (alloc_slab) {
        req_prot_cleanup(prot->rsk_prot);
        kmem_cache_destroy(prot->slab);
        prot->slab = nullptr;
    }
out:
    return ret;
}

void proto_unregister(proto *prot)
{
    mutex_lock(&proto_list_mutex);
    release_proto_idx(prot);
    list_del(&prot->node);
    mutex_unlock(&proto_list_mutex);
    kmem_cache_destroy(prot->slab);
    prot->slab = nullptr;
    req_prot_cleanup(prot->rsk_prot);
    tw_prot_cleanup(prot->twsk_prot);
}

// ---- In-use counters --------------------------------------------------------------------------

void sock_prot_inuse_add(const net *n, const proto *prot, int val)
{
    unsigned long flags;
    local_irq_save(flags);
    net_inuse(n)->val[prot->inuse_idx] += val;
    local_irq_restore(flags);
}

int sock_prot_inuse_get(net *n, proto *prot)
{
    if (prot->inuse_idx >= PROTO_INUSE_NR)
        return 0;
    int res = READ_ONCE(net_inuse(n)->val[prot->inuse_idx]);
    return res >= 0 ? res : 0;
}

void sock_inuse_add(const net *n, int val)
{
    unsigned long flags;
    local_irq_save(flags);
    net_inuse(n)->all += val;
    local_irq_restore(flags);
}

int sock_inuse_get(net *n)
{
    int res = READ_ONCE(net_inuse(n)->all);
    return res >= 0 ? res : 0;
}

int sock_load_diag_module(int family, int protocol)
{
    if (!protocol) {
        if (!sock_is_registered(family))
            return -ENOENT;
        return request_module("net-pf-%d-proto-%d-type-%d", PF_NETLINK, 4, family);
    }
    // No IPv4 protocol handler exists yet: every IPv4 protocol below 255 has none.
    if (family == AF_INET && protocol != IPPROTO_RAW && protocol < IPPROTO_MAX)
        return -ENOENT;
    return request_module("net-pf-%d-proto-%d-type-%d-%d", PF_NETLINK, 4, family, protocol);
}

// ---- The "protocols" file ---------------------------------------------------------------------

namespace {

void *proto_seq_start(seq_file *, loff_t *pos)
{
    mutex_lock(&proto_list_mutex);
    return seq_list_start_head(&proto_list, *pos);
}

void *proto_seq_next(seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &proto_list, pos); }

void proto_seq_stop(seq_file *, void *) { mutex_unlock(&proto_list_mutex); }

char proto_method_implemented(const void *method) { return method ? 'y' : 'n'; }

// Pages allocated, negative counts read as 0; -1 for a protocol without accounting.
long sock_prot_memory_allocated(const proto *p)
{
    if (!p->memory_allocated)
        return -1L;
    long pages = atomic_long_read(p->memory_allocated);
    return pages < 0 ? 0L : pages;
}

const char *sock_prot_memory_pressure(const proto *p)
{
    return p->memory_pressure ? (READ_ONCE(*p->memory_pressure) ? "yes" : "no") : "NI";
}

int proto_seq_show(seq_file *seq, void *v)
{
    if (v == &proto_list) {
        seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory",
                   "press", "maxhdr", "slab", "module",
                   "cl co di ac io in de sh ss gs se re bi br ha uh gp em\n");
        return 0;
    }
    proto *p = list_entry(static_cast<list_head *>(v), &proto::node);
    net *n = static_cast<net *>(pde_data(seq->file->f_inode));
    seq_printf(seq,
               "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s "
               "%2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c\n",
               p->name, p->obj_size, sock_prot_inuse_get(n, p), sock_prot_memory_allocated(p), sock_prot_memory_pressure(p),
               unsigned(p->max_header), p->slab ? "yes" : "no", p->owner ? p->owner->name : "kernel",
               proto_method_implemented(reinterpret_cast<const void *>(p->close)),
               proto_method_implemented(reinterpret_cast<const void *>(p->connect)),
               proto_method_implemented(reinterpret_cast<const void *>(p->disconnect)),
               proto_method_implemented(reinterpret_cast<const void *>(p->accept)),
               proto_method_implemented(reinterpret_cast<const void *>(p->ioctl)),
               proto_method_implemented(reinterpret_cast<const void *>(p->init)),
               proto_method_implemented(reinterpret_cast<const void *>(p->destroy)),
               proto_method_implemented(reinterpret_cast<const void *>(p->shutdown)),
               proto_method_implemented(reinterpret_cast<const void *>(p->setsockopt)),
               proto_method_implemented(reinterpret_cast<const void *>(p->getsockopt)),
               proto_method_implemented(reinterpret_cast<const void *>(p->sendmsg)),
               proto_method_implemented(reinterpret_cast<const void *>(p->recvmsg)),
               proto_method_implemented(reinterpret_cast<const void *>(p->bind)),
               proto_method_implemented(reinterpret_cast<const void *>(p->backlog_rcv)),
               proto_method_implemented(reinterpret_cast<const void *>(p->hash)),
               proto_method_implemented(reinterpret_cast<const void *>(p->unhash)),
               proto_method_implemented(reinterpret_cast<const void *>(p->get_port)),
               proto_method_implemented(reinterpret_cast<const void *>(p->enter_memory_pressure)));
    return 0;
}

constexpr seq_operations proto_seq_ops = {
    .start = proto_seq_start,
    .stop = proto_seq_stop,
    .next = proto_seq_next,
    .show = proto_seq_show,
};

int proto_init_net(net *n)
{
    if (!proc_create_seq_private("protocols", 0444, n->proc_net, &proto_seq_ops, 0, n))
        return -ENOMEM;
    return 0;
}

void proto_exit_net(net *n) { remove_proc_entry("protocols", n->proc_net); }

constinit pernet_operations proto_net_ops = {
    .list = {},
    .init = proto_init_net,
    .pre_exit = nullptr,
    .exit = proto_exit_net,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = &prot_inuse_id,
    .size = sizeof(prot_inuse),
};

} // namespace

int proto_init() { return register_pernet_subsys(&proto_net_ops); }
subsys_initcall(proto_init);

// ---- Cached route and its capabilities --------------------------------------------------------

void sk_dst_set(sock *sk, dst_entry *dst)
{
    sk->sk_tx_queue_mapping = NO_QUEUE_MAPPING;
    WRITE_ONCE(sk->sk_dst_pending_confirm, 0u);
    dst_entry *old = xchg(&sk->sk_dst_cache, dst);
    dst_release(old);
}

void sk_dst_reset(sock *sk) { sk_dst_set(sk, nullptr); }

dst_entry *__sk_dst_check(sock *sk, u32 cookie)
{
    dst_entry *dst = sk->sk_dst_cache;
    if (dst && dst->obsolete && (!dst->ops->check || !dst->ops->check(dst, cookie))) {
        sk->sk_tx_queue_mapping = NO_QUEUE_MAPPING;
        WRITE_ONCE(sk->sk_dst_pending_confirm, 0u);
        sk->sk_dst_cache = nullptr;
        dst_release(dst);
        return nullptr;
    }
    return dst;
}

dst_entry *sk_dst_check(sock *sk, u32 cookie)
{
    rcu_read_lock();
    dst_entry *dst = READ_ONCE(sk->sk_dst_cache);
    if (dst && !dst_hold_safe(dst))
        dst = nullptr;
    rcu_read_unlock();
    if (dst && dst->obsolete && (!dst->ops->check || !dst->ops->check(dst, cookie))) {
        sk_dst_reset(sk);
        dst_release(dst);
        return nullptr;
    }
    return dst;
}

namespace {

bool net_gso_ok(netdev_features_t features, int gso_type)
{
    netdev_features_t feature = netdev_features_t(unsigned(gso_type)) << NETIF_F_GSO_SHIFT;
    return (features & feature) == feature;
}

unsigned int sk_dst_gso_max_size(const sock *sk, const dst_entry *dst)
{
    const in6_addr &a = sk->__sk_common.skc_v6_rcv_saddr;
    const u8 *b = a.s6_addr;
    bool v4mapped = !b[0] && !b[1] && !b[2] && !b[3] && !b[4] && !b[5] && !b[6] && !b[7] && !b[8] && !b[9] &&
                    b[10] == 0xff && b[11] == 0xff;
    bool is_ipv6 = sk->sk_family == AF_INET6 && !v4mapped;
    unsigned int max_size = is_ipv6 ? READ_ONCE(dst->dev->gso_max_size) : READ_ONCE(dst->dev->gso_ipv4_max_size);
    if (max_size > GSO_LEGACY_MAX_SIZE && !sk_is_tcp(sk))
        max_size = GSO_LEGACY_MAX_SIZE;
    return max_size - 289;
}

} // namespace

void sk_setup_caps(sock *sk, dst_entry *dst)
{
    u16 max_segs = 1;
    sk->sk_route_caps = dst->dev->features;
    if (sk_is_tcp(sk))
        sk->sk_route_caps |= NETIF_F_GSO;
    if (sk->sk_route_caps & NETIF_F_GSO)
        sk->sk_route_caps |= NETIF_F_GSO_SOFTWARE;
    if (sk->sk_gso_disabled)
        sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
    if (net_gso_ok(sk->sk_route_caps, sk->sk_gso_type)) {
        if (dst->header_len) {
            sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
        } else {
            sk->sk_route_caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
            sk->sk_gso_max_size = sk_dst_gso_max_size(sk, dst);
            max_segs = READ_ONCE(dst->dev->gso_max_segs);
            if (max_segs < 1)
                max_segs = 1;
        }
    }
    sk->sk_gso_max_segs = max_segs;
    sk_dst_set(sk, dst);
}

// ---- Timers -----------------------------------------------------------------------------------

void sk_reset_timer(sock *sk, timer_list *timer, unsigned long expires)
{
    if (!mod_timer(timer, expires))
        sock_hold(sk);
}

void sk_stop_timer(sock *sk, timer_list *timer)
{
    if (timer_delete(timer))
        __sock_put(sk);
}

void sk_stop_timer_sync(sock *sk, timer_list *timer)
{
    if (timer_delete_sync(timer))
        __sock_put(sk);
}

// ---- Checks and flags -------------------------------------------------------------------------

bool sk_mc_loop(const sock *sk)
{
    // No device transmit path exists to recurse.
    if (!sk)
        return true;
    switch (sk->sk_family) {
    case AF_INET:
        return inet_test_bit(inet_sk(sk), INET_FLAGS_MC_LOOP);
    case AF_INET6:
        return inet_test_bit(inet_sk(sk), INET_FLAGS_MC6_LOOP);
    default:
        WARN_ON_ONCE(1);
        return true;
    }
}

bool sk_ns_capable(const sock *sk, user_namespace *user_ns, int cap)
{
    return sk->sk_socket && sk->sk_socket->file && file_ns_capable(sk->sk_socket->file, user_ns, cap) &&
           ns_capable(user_ns, cap);
}

bool sk_capable(const sock *sk, int cap) { return sk_ns_capable(sk, &init_user_ns, cap); }

bool sk_net_capable(const sock *sk, int cap) { return sk_ns_capable(sk, sock_net(sk)->owner_user_ns, cap); }

bool sockopt_ns_capable(user_namespace *ns, int cap) { return ns_capable(ns, cap); }

bool sockopt_capable(int cap) { return capable(cap); }

bool sk_set_prio_allowed(const sock *sk, int val)
{
    if (val >= 0 && val <= 6)
        return true;
    user_namespace *ns = sock_net(sk)->owner_user_ns;
    return sockopt_ns_capable(ns, CAP_NET_RAW) || sockopt_ns_capable(ns, CAP_NET_ADMIN);
}

constinit atomic_t memalloc_socks = {};

void sk_set_memalloc(sock *sk)
{
    sock_set_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation |= __GFP_MEMALLOC;
    atomic_inc(&memalloc_socks);
}

void sk_clear_memalloc(sock *sk)
{
    sock_reset_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation &= ~__GFP_MEMALLOC;
    atomic_dec(&memalloc_socks);
    // Forward-allocated memory is only kept by accounting protocols, which reclaim it themselves.
    sk->sk_forward_alloc = 0;
}

int sk_set_peek_off(sock *sk, int val)
{
    WRITE_ONCE(sk->sk_peek_off, val);
    return 0;
}

// Nothing to do for a socket passed by descriptor beyond finding it.
void __receive_sock(struct file *file) { (void)sock_from_file(file); }

// ---- Ioctl forwarding -------------------------------------------------------------------------

int sock_ioctl_inout(sock *sk, unsigned int cmd, void *arg, void *karg, size_t size)
{
    if (copy_from_user(karg, arg, size))
        return -EFAULT;
    int ret = sk->sk_prot->ioctl(sk, int(cmd), static_cast<int *>(karg));
    if (ret)
        return ret;
    if (copy_to_user(arg, karg, size))
        return -EFAULT;
    return 0;
}

int sk_ioctl(sock *sk, unsigned int cmd, void *arg)
{
    if (sk->sk_family == AF_PHONET && (cmd == 0x89EE || cmd == 0x89EF)) {
        int karg;
        int rc = sock_ioctl_inout(sk, cmd, arg, &karg, sizeof(karg));
        if (rc <= 0)
            return rc;
    }
    int karg = 0;
    int rc = sk->sk_prot->ioctl(sk, int(cmd), &karg);
    if (rc)
        return rc;
    if (copy_to_user(arg, &karg, sizeof(karg)))
        return -EFAULT;
    return 0;
}

// ---- Kernel-internal setters ------------------------------------------------------------------

void sock_set_reuseaddr(sock *sk)
{
    lock_sock(sk);
    sk->sk_reuse = SK_CAN_REUSE;
    release_sock(sk);
}

void sock_set_reuseport(sock *sk)
{
    lock_sock(sk);
    sk->sk_reuseport = 1;
    release_sock(sk);
}

void sock_no_linger(sock *sk)
{
    lock_sock(sk);
    WRITE_ONCE(sk->sk_lingertime, 0L);
    sock_set_flag(sk, SOCK_LINGER);
    release_sock(sk);
}

void sock_set_keepalive(sock *sk)
{
    lock_sock(sk);
    if (sk->sk_prot->keepalive)
        sk->sk_prot->keepalive(sk, 1);
    sock_valbool_flag(sk, SOCK_KEEPOPEN, 1);
    release_sock(sk);
}

void sock_set_rcvbuf(sock *sk, int val)
{
    lock_sock(sk);
    __sock_set_rcvbuf(sk, val);
    release_sock(sk);
}

void sock_set_mark(sock *sk, u32 val)
{
    lock_sock(sk);
    if (val != sk->sk_mark) {
        WRITE_ONCE(sk->sk_mark, val);
        sk_dst_reset(sk);
    }
    release_sock(sk);
}

int sock_bindtoindex(sock *sk, int ifindex, bool lock_sk)
{
    if (lock_sk)
        lock_sock(sk);
    int ret = sock_bindtoindex_locked(sk, ifindex);
    if (lock_sk)
        release_sock(sk);
    return ret;
}

void sock_set_priority(sock *sk, u32 priority) { WRITE_ONCE(sk->sk_priority, priority); }

void sock_set_sndtimeo(sock *sk, s64 secs)
{
    if (secs && secs <= 2147481)
        WRITE_ONCE(sk->sk_sndtimeo, long(secs * 1000));
    else
        WRITE_ONCE(sk->sk_sndtimeo, MAX_SCHEDULE_TIMEOUT_SOCK);
}

// Sock objects are not charged to a memory controller on this system.
void __sk_charge(sock *, gfp_t) {}

// ---- Family operations a family lacks or forwards ---------------------------------------------

int sock_no_bind(socket *, sockaddr *, int) { return -EOPNOTSUPP; }
int sock_no_connect(socket *, sockaddr *, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(socket *, socket *) { return -EOPNOTSUPP; }
int sock_no_accept(socket *, socket *, proto_accept_arg *) { return -EOPNOTSUPP; }
int sock_no_getname(socket *, sockaddr *, int) { return -EOPNOTSUPP; }
int sock_no_ioctl(socket *, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(socket *, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(socket *, int) { return -EOPNOTSUPP; }
int sock_no_sendmsg(socket *, msghdr *, size_t) { return -EOPNOTSUPP; }
int sock_no_sendmsg_locked(sock *, msghdr *, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(socket *, msghdr *, size_t, int) { return -EOPNOTSUPP; }
int sock_no_mmap(struct file *, socket *, vm_area_struct *) { return -EOPNOTSUPP; }

int sock_common_getsockopt(socket *sock, int level, int optname, char *optval, int *optlen)
{
    struct sock *sk = sock->sk;
    return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}

int sock_common_setsockopt(socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    struct sock *sk = sock->sk;
    return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}

int sock_common_recvmsg(socket *sock, msghdr *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    int addr_len = 0;
    int err = sk->sk_prot->recvmsg(sk, msg, size, flags, &addr_len);
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}

int sock_bind_add(sock *sk, sockaddr *addr, int addr_len)
{
    if (!sk->sk_prot->bind_add)
        return -EOPNOTSUPP;
    return sk->sk_prot->bind_add(sk, addr, addr_len);
}

} // namespace vorel

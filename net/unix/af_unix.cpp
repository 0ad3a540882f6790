// The local (Unix-domain) socket family: the sock and its names (file-system paths, abstract
// names and automatic names), the per-namespace table and the global table of path-bound
// sockets, binding and the lookup of a destination, creation and release, the family's ioctls,
// fdinfo and /proc/net/unix, and the pieces the stream and datagram paths share (credentials,
// the packet destructor, waiting for room in a peer's queue).
#include <vorel/af_unix.h>
#include <vorel/capability.h>
#include <vorel/checksum.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/init.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mount.h>
#include <vorel/net_namespace.h>
#include <vorel/pid.h>
#include <vorel/pidfs.h>
#include <vorel/poll.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/random.h>
#include <vorel/sched.h>
#include <vorel/scm.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/sock_ts.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>

namespace vorel {

constinit atomic_long_t unix_nr_socks = {0};

namespace {

// The path-bound sockets of every namespace, by inode number & 0xFF.
hlist_head unix_path_table[UNIX_PATH_HASH_SIZE];

void unix_close(sock *, long) {}
bool unix_bpf_bypass_getsockopt(int level, int optname) { return level == SOL_SOCKET && optname == SO_PEERPIDFD; }

proto unix_dgram_proto = {};
proto unix_stream_proto = {};

sock *sk_of_bind_node(hlist_node *n)
{
    return reinterpret_cast<sock *>(reinterpret_cast<char *>(n) - offsetof(sock, __sk_common) -
                                    offsetof(sock_common, skc_bind_node));
}

u32 unix_unbound_hash(sock *sk)
{
    u32 hash = u32(reinterpret_cast<unsigned long>(sk));
    hash ^= hash >> 16;
    hash ^= hash >> 8;
    hash ^= sk->sk_type;
    return hash & UNIX_HASH_MOD;
}

u32 unix_bsd_hash(inode *i) { return u32(i->i_ino) & UNIX_HASH_MOD; }

// The Internet checksum of the stored address, folded with the type into the upper half.
u32 unix_abstract_hash(const sockaddr_un *sunaddr, int addr_len, int type)
{
    const u8 *b = reinterpret_cast<const u8 *>(sunaddr);
    u32 sum = 0;
    for (int i = 0; i + 1 < addr_len; i += 2)
        sum += u32(b[i]) << 8 | b[i + 1];
    if (addr_len & 1)
        sum += u32(b[addr_len - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    u32 hash = ~sum & 0xFFFF;
    hash ^= hash >> 8;
    hash ^= u32(type);
    return UNIX_HASH_MOD + 1 + (hash & UNIX_HASH_MOD);
}


void __unix_remove_socket(sock *sk) { hlist_del_init(&sk->sk_node); }

void __unix_insert_socket(net *n, sock *sk) { hlist_add_head(&sk->sk_node, &n->unx.buckets[sk->__sk_common.skc_hash]); }

void __unix_set_addr_hash(net *n, sock *sk, unix_address *addr, u32 hash)
{
    __unix_remove_socket(sk);
    smp_wmb();
    WRITE_ONCE(unix_sk(sk)->addr, addr);
    sk->__sk_common.skc_hash = hash;
    __unix_insert_socket(n, sk);
}

void unix_remove_bsd_socket(sock *sk)
{
    if (!hlist_unhashed(&sk->__sk_common.skc_bind_node))
        hlist_del_init(&sk->__sk_common.skc_bind_node);
}

void unix_release_addr(unix_address *addr)
{
    if (refcount_dec_and_test(&addr->refcnt))
        kfree(addr);
}

unix_address *unix_create_addr(const sockaddr_un *sunaddr, int addr_len)
{
    auto *addr = static_cast<unix_address *>(kmalloc(sizeof(unix_address) + size_t(addr_len), GFP_KERNEL));
    if (!addr)
        return nullptr;
    refcount_set(&addr->refcnt, 1);
    addr->len = addr_len;
    memcpy(addr->name, sunaddr, size_t(addr_len));
    return addr;
}

sock *__unix_find_socket_byname(net *n, const sockaddr_un *sunname, int len, u32 hash)
{
    for (hlist_node *p = n->unx.buckets[hash].first; p; p = p->next) {
        sock *s = sk_of_node(p);
        unix_address *a = unix_sk(s)->addr;
        if (a && a->len == len && !memcmp(a->name, sunname, size_t(len)))
            return s;
    }
    return nullptr;
}

sock *unix_find_socket_byinode(inode *i)
{
    u32 hash = unix_bsd_hash(i);
    for (hlist_node *p = unix_path_table[hash].first; p; p = p->next) {
        sock *s = sk_of_bind_node(p);
        if (unix_sk(s)->path.dentry && d_inode(unix_sk(s)->path.dentry) == i) {
            sock_hold(s);
            return s;
        }
    }
    return nullptr;
}

void unix_sock_destructor(sock *sk)
{
    unix_sock *u = unix_sk(sk);
    skb_queue_purge_reason(&sk->sk_receive_queue, SKB_DROP_REASON_SOCKET_CLOSE);
    skb_queue_purge(&sk->sk_error_queue); // records nobody read still point at the sock
    WARN_ON(refcount_read(&sk->sk_wmem_alloc));
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_info("unix: Attempt to release alive unix socket: %p\n", static_cast<void *>(sk));
        return;
    }
    if (u->addr)
        unix_release_addr(u->addr);
    atomic_long_dec(&unix_nr_socks);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

// ---- Binding ------------------------------------------------------------------------------

int unix_bind_bsd(sock *sk, sockaddr_un *sunaddr, int addr_len)
{
    unix_sock *u = unix_sk(sk);
    umode_t mode = umode_t(S_IFSOCK | (SOCK_INODE(sk->sk_socket)->i_mode & ~current_umask()));
    // The name ends at the given length or its first NUL.
    char name[UNIX_PATH_MAX + 1] = {};
    memcpy(name, sunaddr->sun_path, size_t(addr_len) - offsetof(sockaddr_un, sun_path));
    addr_len = int(strlen(name)) + 2 + 1;
    unix_address *addr = static_cast<unix_address *>(kzalloc(sizeof(unix_address) + size_t(addr_len), GFP_KERNEL));
    if (!addr)
        return -ENOMEM;
    refcount_set(&addr->refcnt, 1);
    addr->len = addr_len;
    addr->name->sun_family = AF_UNIX;
    memcpy(addr->name->sun_path, name, size_t(addr_len) - 2);
    path parent;
    dentry *d = start_creating_path(AT_FDCWD, name, &parent, 0);
    if (IS_ERR(d)) {
        int err = int(PTR_ERR(d));
        unix_release_addr(addr);
        return err == -EEXIST ? -EADDRINUSE : err;
    }
    mnt_idmap *idmap = parent.mnt->mnt_idmap;
    int err = vfs_mknod(idmap, d_inode(parent.dentry), d, mode, 0, nullptr);
    if (err) {
        end_creating_path(&parent, d);
        unix_release_addr(addr);
        return err == -EEXIST ? -EADDRINUSE : err;
    }
    err = mutex_lock_interruptible(&u->bindlock);
    if (!err && u->addr) {
        mutex_unlock(&u->bindlock);
        err = -EINVAL;
    }
    if (err) {
        // The node made for a bind that failed does not stay behind.
        vfs_unlink(idmap, d_inode(parent.dentry), d, nullptr);
        end_creating_path(&parent, d);
        unix_release_addr(addr);
        return err;
    }
    u32 new_hash = unix_bsd_hash(d_inode(d));
    u->path.mnt = mntget(parent.mnt);
    u->path.dentry = dget(d);
    __unix_set_addr_hash(sock_net(sk), sk, addr, new_hash);
    hlist_add_head(&sk->__sk_common.skc_bind_node, &unix_path_table[new_hash]);
    mutex_unlock(&u->bindlock);
    end_creating_path(&parent, d);
    return 0;
}

int unix_bind_abstract(sock *sk, sockaddr_un *sunaddr, int addr_len)
{
    unix_sock *u = unix_sk(sk);
    unix_address *addr = unix_create_addr(sunaddr, addr_len);
    if (!addr)
        return -ENOMEM;
    int err = mutex_lock_interruptible(&u->bindlock);
    if (err)
        goto out;
    if (u->addr) {
        err = -EINVAL;
        goto out_mutex;
    }
    {
        u32 new_hash = unix_abstract_hash(addr->name, addr->len, sk->sk_type);
        if (__unix_find_socket_byname(sock_net(sk), addr->name, addr->len, new_hash)) {
            err = -EADDRINUSE;
            goto out_mutex;
        }
        __unix_set_addr_hash(sock_net(sk), sk, addr, new_hash);
    }
    mutex_unlock(&u->bindlock);
    return 0;
out_mutex:
    mutex_unlock(&u->bindlock);
out:
    unix_release_addr(addr);
    return err;
}

int unix_bind(socket *sock, sockaddr *uaddr, int addr_len)
{
    auto *sunaddr = reinterpret_cast<sockaddr_un *>(uaddr);
    struct sock *sk = sock->sk;
    if (addr_len == int(offsetof(sockaddr_un, sun_path)) && sunaddr->sun_family == AF_UNIX)
        return unix_autobind(sk);
    int err = unix_validate_addr(sunaddr, addr_len);
    if (err)
        return err;
    if (sunaddr->sun_path[0])
        return unix_bind_bsd(sk, sunaddr, addr_len);
    return unix_bind_abstract(sk, sunaddr, addr_len);
}

// ---- Poll and ioctl -------------------------------------------------------------------------

int unix_open_file(sock *sk)
{
    if (!ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (!READ_ONCE(unix_sk(sk)->addr))
        return -ENOENT;
    path p = unix_sk(sk)->path;
    if (!p.dentry)
        return -ENOENT;
    path_get(&p);
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0) {
        path_put(&p);
        return fd;
    }
    struct file *f = dentry_open(&p, O_PATH_ONLY, current_cred());
    path_put(&p);
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(f));
    }
    fd_install(unsigned(fd), f);
    return fd;
}

int put_int(int v, int *uarg) { return copy_to_user(uarg, &v, sizeof(v)) ? -EFAULT : 0; }

int unix_ioctl(socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;
    int *uarg = reinterpret_cast<int *>(arg);
    long amount;
    switch (cmd) {
    case SIOCOUTQ:
        amount = unix_outq_len(sk);
        return put_int(int(amount), uarg);
    case SIOCINQ:
        amount = unix_inq_len(sk);
        if (amount < 0)
            return int(amount);
        return put_int(int(amount), uarg);
    case SIOCUNIXFILE:
        return unix_open_file(sk);
    case SIOCATMARK: {
        if (sk->sk_type != SOCK_STREAM)
            return -EOPNOTSUPP;
        int answ = 0;
        mutex_lock(&unix_sk(sk)->iolock);
        skbuff *skb = skb_peek(&sk->sk_receive_queue);
        if (skb) {
            skbuff *oob = READ_ONCE(unix_sk(sk)->oob_skb);
            skbuff *next = skb_peek_next(skb, &sk->sk_receive_queue);
            if (skb == oob || (!unix_skb_len(skb) && (!oob || next == oob)))
                answ = 1;
        }
        mutex_unlock(&unix_sk(sk)->iolock);
        return put_int(answ, uarg);
    }
    default:
        return -ENOIOCTLCMD;
    }
}

void unix_show_fdinfo(seq_file *m, socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return;
    int n_scm = 0;
    unsigned char s_state = READ_ONCE(sk->sk_state);
    if (sock->type == SOCK_DGRAM) {
        n_scm = atomic_read(&unix_sk(sk)->fd_count);
    } else if (s_state == TCP_LISTEN) {
        spin_lock(&sk->sk_receive_queue.lock);
        for (skbuff *skb = skb_peek(&sk->sk_receive_queue); skb; skb = skb_peek_next(skb, &sk->sk_receive_queue))
            n_scm += atomic_read(&unix_sk(skb->sk)->fd_count);
        spin_unlock(&sk->sk_receive_queue.lock);
    } else if (s_state == TCP_ESTABLISHED) {
        n_scm = atomic_read(&unix_sk(sk)->fd_count);
    }
    seq_printf(m, "scm_fds: %u\n", unsigned(n_scm));
}

// ---- /proc/net/unix ---------------------------------------------------------------------------

constexpr int BUCKET_SPACE = 32 - (UNIX_HASH_BITS + 1) - 1;
loff_t set_bucket_offset(unsigned long b, unsigned long o) { return loff_t(b << BUCKET_SPACE | o); }
unsigned long get_bucket(loff_t x) { return static_cast<unsigned long>(x) >> BUCKET_SPACE; }
unsigned long get_offset(loff_t x) { return static_cast<unsigned long>(x) & ((1ul << BUCKET_SPACE) - 1); }

net *seq_net_of(seq_file *seq) { return static_cast<net *>(pde_data(seq->file->f_inode)); }

sock *unix_from_bucket(seq_file *seq, loff_t *pos)
{
    net *n = seq_net_of(seq);
    unsigned long offset = get_offset(*pos), bucket = get_bucket(*pos);
    unsigned long count = 0;
    for (hlist_node *p = n->unx.buckets[bucket].first; p; p = p->next) {
        if (++count == offset)
            return sk_of_node(p);
    }
    return nullptr;
}

sock *unix_get_first(seq_file *seq, loff_t *pos)
{
    unsigned long bucket = get_bucket(*pos);
    while (bucket < UNIX_HASH_SIZE) {
        sock *sk = unix_from_bucket(seq, pos);
        if (sk)
            return sk;
        *pos = set_bucket_offset(++bucket, 1);
    }
    return nullptr;
}

void *unix_seq_start(seq_file *seq, loff_t *pos)
{
    local_bh_disable();
    if (!*pos)
        return SEQ_START_TOKEN;
    return unix_get_first(seq, pos);
}

void *unix_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return unix_get_first(seq, pos);
    sock *sk = static_cast<sock *>(v);
    hlist_node *next = sk->sk_node.next;
    if (next)
        return sk_of_node(next);
    *pos = set_bucket_offset(get_bucket(*pos) + 1, 1);
    return unix_get_first(seq, pos);
}

void unix_seq_stop(seq_file *, void *) { local_bh_enable(); }

int unix_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
        return 0;
    }
    sock *s = static_cast<sock *>(v);
    unix_sock *u = unix_sk(s);
    unix_state_lock(s);
    seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5llu", static_cast<void *>(s), refcount_read(&s->sk_refcnt), 0u,
               s->sk_state == TCP_LISTEN ? 0x10000u : 0u, unsigned(s->sk_type),
               unsigned(s->sk_socket ? (s->sk_state == TCP_ESTABLISHED ? 3 : 1)
                                     : (s->sk_state == TCP_ESTABLISHED ? 2 : 4)),
               (unsigned long long)s->sk_ino);
    if (u->addr) {
        seq_putc(seq, ' ');
        int i = 0;
        int len = u->addr->len - int(offsetof(sockaddr_un, sun_path));
        if (u->addr->name->sun_path[0]) {
            len--;
        } else {
            seq_putc(seq, '@');
            i++;
        }
        for (; i < len; i++)
            seq_putc(seq, u->addr->name->sun_path[i] ?: '@');
    }
    unix_state_unlock(s);
    seq_putc(seq, '\n');
    return 0;
}

constexpr seq_operations unix_seq_ops = {
    .start = unix_seq_start,
    .stop = unix_seq_stop,
    .next = unix_seq_next,
    .show = unix_seq_show,
};

// ---- The family -------------------------------------------------------------------------------

int unix_net_init(net *n)
{
    n->unx.sysctl_max_dgram_qlen = 10;
    if (unix_sysctl_register(n))
        return -ENOMEM;
    if (!proc_create_seq_private("unix", 0, n->proc_net, &unix_seq_ops, 0, n)) {
        unix_sysctl_unregister(n);
        return -ENOMEM;
    }
    n->unx.buckets = static_cast<hlist_head *>(kmalloc_array(UNIX_HASH_SIZE, sizeof(hlist_head), GFP_KERNEL));
    if (!n->unx.buckets) {
        remove_proc_entry("unix", n->proc_net);
        unix_sysctl_unregister(n);
        return -ENOMEM;
    }
    for (int i = 0; i < UNIX_HASH_SIZE; i++)
        INIT_HLIST_HEAD(&n->unx.buckets[i]);
    return 0;
}

void unix_net_exit(net *n)
{
    kfree(n->unx.buckets);
    n->unx.buckets = nullptr;
    unix_sysctl_unregister(n);
    remove_proc_entry("unix", n->proc_net);
}

pernet_operations unix_net_ops = {
    .init = unix_net_init,
    .exit = unix_net_exit,
};



} // namespace

const net_proto_family unix_family_ops = {
    .family = AF_UNIX,
    .create = unix_create,
    .owner = nullptr,
};

namespace {

void unix_proto_setup(proto *p, const char *name)
{
    p->close = unix_close;
    p->bpf_bypass_getsockopt = unix_bpf_bypass_getsockopt;
    p->obj_size = sizeof(unix_sock);
    strscpy(p->name, name, sizeof(p->name));
}

} // namespace

int af_unix_init()
{
    for (auto &h : unix_path_table)
        INIT_HLIST_HEAD(&h);
    unix_proto_setup(&unix_dgram_proto, "UNIX");
    unix_proto_setup(&unix_stream_proto, "UNIX-STREAM");
    int rc = proto_register(&unix_dgram_proto, 1);
    if (rc) {
        pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", "af_unix_init");
        return rc;
    }
    rc = proto_register(&unix_stream_proto, 1);
    if (rc) {
        pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", "af_unix_init");
        proto_unregister(&unix_dgram_proto);
        return rc;
    }
    sock_register(&unix_family_ops);
    register_pernet_subsys(&unix_net_ops);
    return 0;
}
fs_initcall(af_unix_init);

// ---- Creation and release -----------------------------------------------------------------------

sock *unix_create1(net *n, socket *sock, int kern, int type)
{
    atomic_long_inc(&unix_nr_socks);
    if (atomic_long_read(&unix_nr_socks) > 2 * long(get_max_files())) {
        atomic_long_dec(&unix_nr_socks);
        return ERR_PTR<struct sock>(-ENFILE);
    }
    proto *prot = type == SOCK_STREAM ? &unix_stream_proto : &unix_dgram_proto;
    struct sock *sk = sk_alloc(n, PF_UNIX, GFP_KERNEL, prot, kern);
    if (!sk) {
        atomic_long_dec(&unix_nr_socks);
        return ERR_PTR<struct sock>(-ENOMEM);
    }
    sock_init_data(sock, sk);
    sk->sk_type = u16(type);
    sk->sk_scm_flags |= SK_SCM_RIGHTS;
    sk->__sk_common.skc_hash = unix_unbound_hash(sk);
    sk->sk_allocation = GFP_KERNEL_ACCOUNT;
    sk->sk_write_space = unix_write_space;
    sk->sk_max_ack_backlog = u32(READ_ONCE(n->unx.sysctl_max_dgram_qlen));
    sk->sk_destruct = unix_sock_destructor;
    unix_sock *u = unix_sk(sk);
    u->listener = nullptr;
    u->vertex = nullptr;
    u->path = {};
    u->addr = nullptr;
    u->peer = nullptr;
    u->oob_skb = nullptr;
    u->queued_bytes = 0;
    u->report_inq = false;
    spin_lock_init(&u->lock);
    mutex_init(&u->iolock);
    mutex_init(&u->bindlock);
    init_waitqueue_head(&u->peer_wq.wait);
    u->peer_wq.fasync_list = nullptr;
    u->peer_wq.flags = 0;
    init_waitqueue_func_entry(&u->peer_wake, unix_dgram_peer_wake_relay);
    u->peer_wake.private_ = nullptr;
    atomic_set(&u->fd_count, 0);
    u->unix_fd_count = 0;
    INIT_HLIST_NODE(&sk->__sk_common.skc_bind_node);
    __unix_insert_socket(n, sk);
    sock_prot_inuse_add(n, sk->sk_prot, 1);
    return sk;
}

int unix_create(net *n, socket *sock, int protocol, int kern)
{
    if (protocol && protocol != PF_UNIX)
        return -EPROTONOSUPPORT;
    sock->state = SS_UNCONNECTED;
    switch (sock->type) {
    case SOCK_STREAM:
        set_bit(SOCK_CUSTOM_SOCKOPT, &sock->flags);
        sock->ops = &unix_stream_ops;
        break;
    case SOCK_RAW:
        sock->type = SOCK_DGRAM;
        fallthrough;
    case SOCK_DGRAM:
        sock->ops = &unix_dgram_ops;
        break;
    case SOCK_SEQPACKET:
        sock->ops = &unix_seqpacket_ops;
        break;
    default:
        return -ESOCKTNOSUPPORT;
    }
    struct sock *sk = unix_create1(n, sock, kern, sock->type);
    if (IS_ERR(sk))
        return int(PTR_ERR(sk));
    return 0;
}

void unix_release_sock(struct sock *sk, int embrion)
{
    unix_sock *u = unix_sk(sk);
    __unix_remove_socket(sk);
    unix_remove_bsd_socket(sk);

    unix_state_lock(sk);
    sock_orphan(sk);
    WRITE_ONCE(sk->sk_shutdown, SHUTDOWN_MASK);
    path p = u->path;
    u->path = {};
    int state = sk->sk_state;
    WRITE_ONCE(sk->sk_state, TCP_CLOSE);
    struct sock *skpair = unix_peer(sk);
    unix_sk(sk)->peer = nullptr;
    unix_state_unlock(sk);

    if (u->oob_skb)
        u->oob_skb = nullptr;
    wake_up_interruptible_all(&u->peer_wq.wait);

    if (skpair) {
        if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
            skbuff *skb = skb_peek(&sk->sk_receive_queue);
            if (skb && !unix_skb_len(skb))
                skb = skb_peek_next(skb, &sk->sk_receive_queue);
            unix_state_lock(skpair);
            WRITE_ONCE(skpair->sk_shutdown, SHUTDOWN_MASK);
            if (skb || embrion)
                WRITE_ONCE(skpair->sk_err, ECONNRESET);
            unix_state_unlock(skpair);
            skpair->sk_state_change(skpair);
            sk_wake_async_rcu(skpair, SOCK_WAKE_WAITD, POLL_HUP);
        }
        unix_dgram_peer_wake_disconnect(sk, skpair);
        sock_put(skpair);
    }

    skbuff *skb;
    while ((skb = skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
        if (state == TCP_LISTEN)
            unix_release_sock(skb->sk, 1);
        kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_CLOSE);
    }
    if (p.dentry)
        path_put(&p);
    sock_put(sk);
    unix_schedule_gc(nullptr);
}

namespace {

int unix_release(socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    sk->sk_prot->close(sk, 0);
    unix_release_sock(sk, 0);
    sock->sk = nullptr;
    return 0;
}

} // namespace

// ---- Addresses and lookup -----------------------------------------------------------------------

int unix_validate_addr(const sockaddr_un *sunaddr, int addr_len)
{
    if (addr_len <= int(offsetof(sockaddr_un, sun_path)) || addr_len > int(sizeof(*sunaddr)))
        return -EINVAL;
    if (sunaddr->sun_family != AF_UNIX)
        return -EINVAL;
    return 0;
}

int unix_autobind(struct sock *sk)
{
    unix_sock *u = unix_sk(sk);
    int err = mutex_lock_interruptible(&u->bindlock);
    if (err)
        return err;
    if (u->addr)
        goto out;
    {
        err = -ENOMEM;
        int len = int(offsetof(sockaddr_un, sun_path)) + 6;
        auto *addr = static_cast<unix_address *>(kzalloc(sizeof(unix_address) + size_t(len), GFP_KERNEL));
        if (!addr)
            goto out;
        refcount_set(&addr->refcnt, 1);
        addr->len = len;
        addr->name->sun_family = AF_UNIX;
        u32 ordernum = get_random_u32();
        u32 lastnum = ordernum & 0xFFFFF;
        net *n = sock_net(sk);
        for (;;) {
            ordernum = (ordernum + 1) & 0xFFFFF;
            char digits[8];
            snprintf(digits, sizeof digits, "%05x", ordernum);
            memcpy(addr->name->sun_path + 1, digits, 5);
            u32 new_hash = unix_abstract_hash(addr->name, addr->len, sk->sk_type);
            if (!__unix_find_socket_byname(n, addr->name, addr->len, new_hash)) {
                __unix_set_addr_hash(n, sk, addr, new_hash);
                err = 0;
                break;
            }
            if (ordernum == lastnum) {
                unix_release_addr(addr);
                err = -ENOSPC;
                break;
            }
            cond_resched();
        }
    }
out:
    mutex_unlock(&u->bindlock);
    return err;
}

namespace {

struct sock *unix_find_bsd(sockaddr_un *sunaddr, int addr_len, int type, int flags)
{
    // The name ends at the given length or its first NUL.
    char name[UNIX_PATH_MAX + 1] = {};
    memcpy(name, sunaddr->sun_path, size_t(addr_len) - offsetof(sockaddr_un, sun_path));
    path p;
    int err;
    if (flags & SOCK_COREDUMP) {
        path root;
        get_fs_root(&init_fs, &root);
        const cred *old = override_creds(&init_cred);
        err = vfs_path_lookup(root.dentry, root.mnt, name, LK_IN_ROOT | LK_NO_SYMLINKS | LK_NO_MAGICLINKS,
                              &p);
        revert_creds(old);
        path_put(&root);
        if (err)
            return ERR_PTR<struct sock>(err);
    } else {
        err = kern_path(name, LK_FOLLOW, &p);
        if (err)
            return ERR_PTR<struct sock>(err);
        err = inode_permission(p.mnt->mnt_idmap, d_inode(p.dentry), PERM_WRITE);
        if (err)
            goto path_put;
    }
    {
        inode *i = d_inode(p.dentry);
        err = -ECONNREFUSED;
        if ((i->i_mode & S_IFMT) != S_IFSOCK)
            goto path_put;
        struct sock *sk = unix_find_socket_byinode(i);
        if (!sk)
            goto path_put;
        err = -EPROTOTYPE;
        if (sk->sk_type != type) {
            sock_put(sk);
            goto path_put;
        }
        touch_atime(&p);
        path_put(&p);
        return sk;
    }
path_put:
    path_put(&p);
    return ERR_PTR<struct sock>(err);
}

struct sock *unix_find_abstract(net *n, sockaddr_un *sunaddr, int addr_len, int type)
{
    u32 hash = unix_abstract_hash(sunaddr, addr_len, type);
    struct sock *sk = __unix_find_socket_byname(n, sunaddr, addr_len, hash);
    if (!sk)
        return ERR_PTR<struct sock>(-ECONNREFUSED);
    sock_hold(sk);
    return sk;
}

} // namespace

struct sock *unix_find_other(net *n, sockaddr_un *sunaddr, int addr_len, int type, int flags)
{
    if (sunaddr->sun_path[0])
        return unix_find_bsd(sunaddr, addr_len, type, flags);
    return unix_find_abstract(n, sunaddr, addr_len, type);
}

int unix_getname(socket *sock, sockaddr *uaddr, int peer)
{
    struct sock *sk = sock->sk;
    auto *sunaddr = reinterpret_cast<sockaddr_un *>(uaddr);
    if (peer) {
        unix_state_lock(sk);
        sk = unix_peer(sk);
        if (sk)
            sock_hold(sk);
        unix_state_unlock(sock->sk);
        if (!sk)
            return -ENOTCONN;
    } else {
        sock_hold(sk);
    }
    unix_address *addr = READ_ONCE(unix_sk(sk)->addr);
    int err;
    if (!addr) {
        sunaddr->sun_family = AF_UNIX;
        sunaddr->sun_path[0] = 0;
        err = int(offsetof(sockaddr_un, sun_path));
    } else {
        err = addr->len;
        memcpy(sunaddr, addr->name, size_t(addr->len));
    }
    sock_put(sk);
    return err;
}

void unix_state_double_lock(struct sock *a, struct sock *b)
{
    unix_state_lock(a);
    if (a != b)
        unix_state_lock(b);
}

void unix_state_double_unlock(struct sock *a, struct sock *b)
{
    if (a != b)
        unix_state_unlock(b);
    unix_state_unlock(a);
}

// ---- The operation tables ----------------------------------------------------------------------

const proto_ops unix_stream_ops = {
    .family = PF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_poll,
    .ioctl = unix_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = unix_setsockopt,
    .show_fdinfo = unix_show_fdinfo,
    .sendmsg = unix_stream_sendmsg,
    .recvmsg = unix_stream_recvmsg,
    .mmap = sock_no_mmap,
    .splice_read = unix_stream_splice_read,
    .set_peek_off = sk_set_peek_off,
    .read_skb = unix_stream_read_skb,
};

const proto_ops unix_dgram_ops = {
    .family = PF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_dgram_connect,
    .socketpair = unix_socketpair,
    .accept = sock_no_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = unix_shutdown,
    .show_fdinfo = unix_show_fdinfo,
    .sendmsg = unix_dgram_sendmsg,
    .recvmsg = unix_dgram_recvmsg,
    .mmap = sock_no_mmap,
    .set_peek_off = sk_set_peek_off,
    .read_skb = unix_read_skb,
};

const proto_ops unix_seqpacket_ops = {
    .family = PF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .show_fdinfo = unix_show_fdinfo,
    .sendmsg = unix_seqpacket_sendmsg,
    .recvmsg = unix_seqpacket_recvmsg,
    .mmap = sock_no_mmap,
    .set_peek_off = sk_set_peek_off,
    .read_skb = unix_read_skb,
};

// ---- Shared by the data paths -------------------------------------------------------------------

bool unix_writable(const struct sock *sk, u8 state)
{
    return state != TCP_LISTEN && (refcount_read(&sk->sk_wmem_alloc) << 2) <= unsigned(READ_ONCE(sk->sk_sndbuf));
}

void unix_write_space(struct sock *sk)
{
    rcu_read_lock();
    if (unix_writable(sk, READ_ONCE(sk->sk_state))) {
        socket_wq *wq = rcu_dereference(sk->sk_wq);
        if (wq && wq_has_sleeper(&wq->wait))
            __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, poll_to_key(POLLOUT | POLLWRNORM | POLLWRBAND));
        sk_wake_async_rcu(sk, SOCK_WAKE_SPACE, POLL_OUT);
    }
    rcu_read_unlock();
}

bool unix_may_passcred(const struct sock *sk) { return sk->sk_scm_flags & (SK_SCM_CREDENTIALS | SK_SCM_PIDFD); }

int prepare_peercred(unix_peercred *pc)
{
    pid *p = get_task_pid(current, PIDKIND_TGID);
    int err = pidfs_register_pid(p);
    if (err) {
        put_pid(p);
        return err;
    }
    pc->peer_pid = p;
    pc->peer_cred = get_cred(current_cred());
    return 0;
}

void drop_peercred(unix_peercred *pc)
{
    put_pid(pc->peer_pid);
    if (pc->peer_cred)
        put_cred(pc->peer_cred);
    pc->peer_pid = nullptr;
    pc->peer_cred = nullptr;
}

void init_peercred(struct sock *sk, unix_peercred *pc)
{
    spin_lock(&sk->sk_peer_lock);
    pid *old_pid = sk->sk_peer_pid;
    const cred *old_cred = sk->sk_peer_cred;
    sk->sk_peer_pid = pc->peer_pid;
    sk->sk_peer_cred = pc->peer_cred;
    spin_unlock(&sk->sk_peer_lock);
    pc->peer_pid = old_pid;
    pc->peer_cred = old_cred;
}

void copy_peercred(struct sock *to, struct sock *from)
{
    spin_lock(&from->sk_peer_lock);
    pid *p = get_pid(from->sk_peer_pid);
    const cred *c = from->sk_peer_cred ? get_cred(from->sk_peer_cred) : nullptr;
    spin_unlock(&from->sk_peer_lock);
    spin_lock(&to->sk_peer_lock);
    pid *op = to->sk_peer_pid;
    const cred *oc = to->sk_peer_cred;
    to->sk_peer_pid = p;
    to->sk_peer_cred = c;
    spin_unlock(&to->sk_peer_lock);
    put_pid(op);
    if (oc)
        put_cred(oc);
}

void unix_destruct_scm(skbuff *skb)
{
    // Most packets carry neither a sender pid nor descriptors.
    if (!UNIXCB(skb)->pid && !UNIXCB(skb)->fp)
        return;
    scm_cookie scm = {};
    scm.pid = UNIXCB(skb)->pid;
    UNIXCB(skb)->pid = nullptr;
    if (UNIXCB(skb)->fp) {
        scm.fp = UNIXCB(skb)->fp;
        UNIXCB(skb)->fp = nullptr;
        unix_destroy_fpl(scm.fp);
    }
    unix_scm_release(&scm);
}

void unix_wfree(skbuff *skb)
{
    unix_destruct_scm(skb);
    sock_wfree(skb);
}

int unix_scm_prepare(socket *sock, msghdr *msg, scm_cookie *scm)
{
    scm->creds.uid = INVALID_UID;
    scm->creds.gid = INVALID_GID;
    if (!msg->msg_controllen)
        return 0;
    return __scm_send(sock, msg, scm);
}

void unix_scm_release(scm_cookie *scm)
{
    scm_destroy(scm);
    put_pid(scm->pid);
    scm->pid = nullptr;
}

int unix_scm_to_skb(scm_cookie *scm, skbuff *skb, bool send_fds)
{
    UNIXCB(skb)->pid = get_pid(scm->pid);
    UNIXCB(skb)->uid = scm->creds.uid;
    UNIXCB(skb)->gid = scm->creds.gid;
    UNIXCB(skb)->fp = nullptr;
    UNIXCB(skb)->consumed = 0;
    int err = 0;
    if (scm->fp && send_fds) {
        if (too_many_unix_fds(current)) {
            err = -ETOOMANYREFS;
        } else {
            UNIXCB(skb)->fp = scm->fp;
            scm->fp = nullptr;
            err = unix_prepare_fpl(UNIXCB(skb)->fp);
            if (err) {
                scm->fp = UNIXCB(skb)->fp;
                UNIXCB(skb)->fp = nullptr;
            }
        }
    }
    skb->destructor = unix_wfree;
    return err;
}

int unix_maybe_add_creds(skbuff *skb, const struct sock *sk, const struct sock *other)
{
    if (UNIXCB(skb)->pid)
        return 0;
    if (unix_may_passcred(sk) || unix_may_passcred(other) || !other->sk_socket) {
        pid *p = get_task_pid(current, PIDKIND_TGID);
        int err = pidfs_register_pid(p);
        if (err) {
            put_pid(p);
            return err;
        }
        UNIXCB(skb)->pid = p;
        UNIXCB(skb)->uid = current_uid();
        UNIXCB(skb)->gid = current_cred()->gid;
    }
    return 0;
}

bool unix_skb_scm_eq(skbuff *skb, scm_cookie *scm)
{
    const unix_skb_parms *u = UNIXCB(skb);
    return u->pid == scm->pid && u->uid == scm->creds.uid && u->gid == scm->creds.gid;
}

void unix_copy_addr(msghdr *msg, struct sock *sk)
{
    unix_address *addr = READ_ONCE(unix_sk(sk)->addr);
    msg->msg_namelen = 0;
    if (addr) {
        msg->msg_namelen = addr->len;
        memcpy(msg->msg_name, addr->name, size_t(addr->len));
    }
}

long unix_wait_for_peer(struct sock *other, long timeo)
{
    unix_sock *u = unix_sk(other);
    DEFINE_WAIT(wait);
    prepare_to_wait_exclusive(&u->peer_wq.wait, &wait, TASK_INTERRUPTIBLE);
    bool sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) &&
                 skb_queue_len(&other->sk_receive_queue) > other->sk_max_ack_backlog;
    unix_state_unlock(other);
    if (sched)
        timeo = schedule_timeout(timeo);
    finish_wait(&u->peer_wq.wait, &wait);
    return timeo;
}

} // namespace vorel

// The local (Unix-domain) socket family: its sock, addresses, the per-namespace tables and
// the collector of in-flight sockets (net/unix/).
#pragma once

#include <uapi/vorel/un.h>
#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/namei.h>
#include <vorel/refcount.h>
#include <vorel/sock.h>
#include <vorel/spinlock.h>
#include <vorel/wait.h>

namespace vorel {

struct ctl_table_header;
struct pid;
struct scm_cookie;
struct scm_fp_list;
struct unix_vertex;
struct uid_cache;

constexpr int UNIX_HASH_MOD = 255;
constexpr int UNIX_HASH_SIZE = 512;
constexpr int UNIX_HASH_BITS = 8;
constexpr int UNIX_PATH_HASH_SIZE = 256;
// The marker in connect's flags of the core-dump writer: resolve from the initial root.
constexpr int SOCK_COREDUMP = 0x100;
// A stream packet's most linear bytes, and its most bytes in all.
constexpr unsigned int UNIX_SKB_LINEAR = 3840, UNIX_SKB_MAX = 36608;
// The drop reasons of this family.
constexpr drop_reason SKB_DROP_REASON_SOCKET_CLOSE = 4, SKB_DROP_REASON_UNIX_DISCONNECT = 7,
                      SKB_DROP_REASON_UNIX_SKIP_OOB = 8;

// A bound name, shared by a listener and the sockets it accepts.
struct unix_address {
    refcount_t refcnt;
    int len;
    sockaddr_un name[]; // len bytes
};

struct unix_sock {
    struct sock sk;
    unix_address *addr;
    ::vorel::path path;
    mutex iolock;
    mutex bindlock;
    struct sock *peer;
    struct sock *listener;
    unix_vertex *vertex;
    spinlock_t lock;
    socket_wq peer_wq;
    wait_queue_entry peer_wake;
    atomic_t fd_count;
    int unix_fd_count;
    u32 queued_bytes;
    bool report_inq;
    skbuff *oob_skb;
};

inline unix_sock *unix_sk(const struct sock *sk) { return reinterpret_cast<unix_sock *>(const_cast<struct sock *>(sk)); }
inline struct sock *unix_peer(const struct sock *sk) { return unix_sk(sk)->peer; }
// The per-socket state lock.
inline void unix_state_lock(struct sock *sk) { spin_lock(&unix_sk(sk)->lock); }
inline void unix_state_unlock(struct sock *sk) { spin_unlock(&unix_sk(sk)->lock); }
// The peek offset a read starts at (never negative), and its moves after a read or a peek.
inline int sk_peek_offset(const struct sock *sk, int flags)
{
    if (!(flags & MSG_PEEK))
        return 0;
    int off = READ_ONCE(sk->sk_peek_off);
    return off < 0 ? 0 : off;
}
inline void sk_peek_offset_bwd(struct sock *sk, int val)
{
    int off = READ_ONCE(sk->sk_peek_off);
    if (off >= 0)
        WRITE_ONCE(sk->sk_peek_off, off - val < 0 ? 0 : off - val);
}
inline void sk_peek_offset_fwd(struct sock *sk, int val)
{
    int off = READ_ONCE(sk->sk_peek_off);
    if (off >= 0)
        WRITE_ONCE(sk->sk_peek_off, off + val);
}

// The Unix fields of a packet's control area.
struct unix_skb_parms {
    ::vorel::pid *pid;
    kuid_t uid;
    kgid_t gid;
    scm_fp_list *fp;
    u32 consumed;
};
static_assert(sizeof(unix_skb_parms) <= sizeof(skbuff::cb) - sizeof(sock_skb_cb));
inline unix_skb_parms *UNIXCB(const skbuff *skb)
{
    return reinterpret_cast<unix_skb_parms *>(const_cast<char *>(skb->cb));
}

// ---- Names, lookup, life (net/unix/af_unix.cpp) -------------------------------------------

extern atomic_long_t unix_nr_socks;
extern const net_proto_family unix_family_ops;
// Start-up: the path table, the two protocols, the family and the per-namespace state.
int af_unix_init();
extern const proto_ops unix_stream_ops, unix_dgram_ops, unix_seqpacket_ops;

struct sock *unix_create1(net *n, socket *sock, int kern, int type);
int unix_create(net *n, socket *sock, int protocol, int kern);
int unix_validate_addr(const sockaddr_un *sunaddr, int addr_len);
int unix_autobind(struct sock *sk);
struct sock *unix_find_other(net *n, sockaddr_un *sunaddr, int addr_len, int type, int flags);
int unix_getname(socket *sock, sockaddr *uaddr, int peer);
void unix_release_sock(struct sock *sk, int embrion);
void unix_state_double_lock(struct sock *a, struct sock *b);
void unix_state_double_unlock(struct sock *a, struct sock *b);
bool unix_writable(const struct sock *sk, u8 state);
bool unix_may_passcred(const struct sock *sk);
// Bytes of the packet not yet read.
inline unsigned int unix_skb_len(const skbuff *skb) { return skb->len - UNIXCB(skb)->consumed; }
// The sending side's peer credentials record (the caller's pid and credentials).
struct unix_peercred {
    ::vorel::pid *peer_pid;
    const cred *peer_cred;
};
int prepare_peercred(unix_peercred *pc);
void drop_peercred(unix_peercred *pc);
void init_peercred(struct sock *sk, unix_peercred *pc);
void copy_peercred(struct sock *to, struct sock *from);
// The control state of a send: no credentials yet, then the message's control entries; and
// its release.
int unix_scm_prepare(socket *sock, msghdr *msg, scm_cookie *scm);
void unix_scm_release(scm_cookie *scm);
// Control state onto a packet and back.
int unix_scm_to_skb(scm_cookie *scm, skbuff *skb, bool send_fds);
int unix_maybe_add_creds(skbuff *skb, const struct sock *sk, const struct sock *other);
bool unix_skb_scm_eq(skbuff *skb, scm_cookie *scm);
void unix_wfree(skbuff *skb);
// Drops the packet's sender pid and releases the descriptors it still carries.
void unix_destruct_scm(skbuff *skb);
void unix_copy_addr(msghdr *msg, struct sock *sk);
// Waits on other's peer queue for room; other's state lock is released.
long unix_wait_for_peer(struct sock *other, long timeo);
// Sleeps until the queue's last packet differs from last.
long unix_stream_data_wait(struct sock *sk, long timeo, skbuff *last, unsigned int last_len, bool freezable);
void unix_write_space(struct sock *sk);
constexpr u8 SHUTDOWN_MASK = 3;
inline skbuff *skb_peek_next(skbuff *skb, const skbuff_queue *q)
{
    skbuff *next = skb->next;
    return next == reinterpret_cast<const skbuff *>(q) ? nullptr : next;
}

// ---- Stream and seqpacket (net/unix/unix_stream.cpp) ---------------------------------------

int unix_listen(socket *sock, int backlog);
int unix_stream_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags);
int unix_accept(socket *sock, socket *newsock, proto_accept_arg *arg);
int unix_socketpair(socket *a, socket *b);
int unix_stream_sendmsg(socket *sock, msghdr *msg, size_t len);
int unix_stream_recvmsg(socket *sock, msghdr *msg, size_t size, int flags);
// Moves the stream's bytes into the pipe by page reference (the read loop without a message).
ssize_t unix_stream_splice_read(socket *sock, loff_t *ppos, pipe_info *pipe, size_t size, unsigned int flags);
// The read-packet operation of sock maps: the first queued packet, without its descriptors
// and credentials, handed to the actor.
int unix_stream_read_skb(struct sock *sk, skb_read_actor_t recv_actor);
int unix_shutdown(socket *sock, int mode);
unsigned int unix_poll(struct file *file, socket *sock, poll_table_struct *wait);
int unix_setsockopt(socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen);
int unix_inq_len(struct sock *sk);

// ---- Datagram (net/unix/unix_dgram.cpp) ----------------------------------------------------

int unix_dgram_connect(socket *sock, sockaddr *addr, int alen, int flags);
int unix_dgram_sendmsg(socket *sock, msghdr *msg, size_t len);
int unix_dgram_recvmsg(socket *sock, msghdr *msg, size_t size, int flags);
// The read-packet operation of sock maps: one message taken without waiting, without its
// descriptors and credentials, handed to the actor.
int unix_read_skb(struct sock *sk, skb_read_actor_t recv_actor);
int unix_seqpacket_sendmsg(socket *sock, msghdr *msg, size_t len);
int unix_seqpacket_recvmsg(socket *sock, msghdr *msg, size_t size, int flags);
unsigned int unix_dgram_poll(struct file *file, socket *sock, poll_table_struct *wait);
int unix_dgram_peer_wake_relay(wait_queue_entry *q, unsigned mode, int flags, void *key);
void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other);
void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other);
void unix_dgram_disconnected(struct sock *sk, struct sock *other);
int unix_outq_len(struct sock *sk);

// ---- In-flight sockets (net/unix/garbage.cpp) ----------------------------------------------

unix_sock *unix_get_socket(struct file *filp);
int unix_prepare_fpl(scm_fp_list *fpl);
void unix_destroy_fpl(scm_fp_list *fpl);
void unix_add_edges(scm_fp_list *fpl, unix_sock *receiver);
void unix_del_edges(scm_fp_list *fpl);
void unix_update_edges(unix_sock *receiver);
void unix_peek_fpl(scm_fp_list *fpl);
void unix_schedule_gc(uid_cache *user);
// Waits until no collection is queued or running.
void unix_gc_flush();
bool too_many_unix_fds(task_struct *p);
// Receiver-side counts of the descriptors a queued packet carries.
void scm_stat_add(struct sock *sk, skbuff *skb);
void scm_stat_del(struct sock *sk, skbuff *skb);

// ---- The "net/unix" sysctl (net/unix/sysctl_net_unix.cpp) ----------------------------------

int unix_sysctl_register(net *n);
void unix_sysctl_unregister(net *n);

} // namespace vorel

// The protocol side of a socket: the generic sock with its owner lock and backlog, cloning and
// destruction (net/core/sock.cpp), and the protocols that describe themselves with a proto
// record, their registration, in-use counters and the shared sock operations
// (net/core/sock_proto.cpp).
#pragma once

#include <uapi/vorel/in.h>
#include <vorel/atomic.h>
#include <vorel/busy_poll.h>
#include <vorel/gfp.h>
#include <vorel/jump_label.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/net.h>
#include <vorel/refcount.h>
#include <vorel/seqlock.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/uidgid.h>
#include <vorel/wait.h>

namespace vorel {

struct cred;
struct dst_entry;
struct kmem_cache;
struct page;
struct pid;
struct proto;
struct sk_filter;
struct user_namespace;

// Connection states of the common part (TCP numbering).
enum {
    TCP_ESTABLISHED = 1,
    TCP_SYN_SENT = 2,
    TCP_SYN_RECV = 3,
    TCP_FIN_WAIT1 = 4,
    TCP_FIN_WAIT2 = 5,
    TCP_TIME_WAIT = 6,
    TCP_CLOSE = 7,
    TCP_CLOSE_WAIT = 8,
    TCP_LAST_ACK = 9,
    TCP_LISTEN = 10,
    TCP_CLOSING = 11,
    TCP_NEW_SYN_RECV = 12,
};

// Reuse values of the common part.
constexpr u8 SK_NO_REUSE = 0, SK_CAN_REUSE = 1;

struct sock_common {
    u32 skc_daddr;
    u32 skc_rcv_saddr;
    u32 skc_hash;
    u16 skc_dport;
    u16 skc_num;
    u16 skc_family;
    u8 skc_state;
    u8 skc_reuse : 4;
    u8 skc_reuseport : 1;
    u8 skc_net_refcnt : 1;
    u8 skc_bypass_prot_mem : 1;
    u8 skc_ipv6only : 1; // an IPv6 sock that takes no IPv4 traffic
    int skc_bound_dev_if;
    hlist_node skc_bind_node;
    proto *skc_prot;
    net *skc_net;
    in6_addr skc_v6_daddr;
    in6_addr skc_v6_rcv_saddr;
    u64 skc_cookie;
    // The lockless lookups of a type-safe-by-RCU cache may still follow this node's next
    // pointer after the object was freed: allocation keeps it.
    hlist_node skc_node;
    u16 skc_tx_queue_mapping;
    int skc_incoming_cpu;
    refcount_t skc_refcnt;
};

// The page fragment a sock's senders copy into.
struct page_frag {
    ::vorel::page *page;
    u32 offset;
    u32 size;
};

struct sock_backlog {
    int len;
    skbuff *head;
    skbuff *tail;
};

// The owner lock: the spin part has no word on this uniprocessor system (bottom halves are
// disabled by process context, preemption by softirq context).
struct socket_lock_t {
    bool owned;
    wait_queue_head wq;
};

struct sock {
    sock_common __sk_common;
    // Receive side.
    atomic_t sk_drops;
    int sk_peek_off;
    skbuff_queue sk_error_queue;
    skbuff_queue sk_receive_queue;
    atomic_t sk_rmem_alloc;
    sock_backlog sk_backlog;
    unsigned int sk_ll_usec;
    unsigned int sk_napi_id;
    u16 sk_busy_poll_budget;
    u8 sk_prefer_busy_poll;
    u8 sk_userlocks;
    int sk_rcvbuf;
    u32 sk_max_ack_backlog; // the receive-queue limit of a listener or a local datagram socket
    u32 sk_ack_backlog;     // a listener's finished connections waiting for accept
    ::vorel::sk_filter *sk_attached_filter;
    socket_wq *sk_wq;
    void (*sk_data_ready)(sock *sk);
    long sk_rcvtimeo;
    int sk_rcvlowat;
    int sk_err;
    // The owner lock.
    socket *sk_socket;
    socket_lock_t sk_lock;
    // Accounting.
    int sk_reserved_mem;
    int sk_forward_alloc;
    u32 sk_tsflags;
    int sk_write_pending;
    atomic_t sk_omem_alloc;
    int sk_err_soft;
    int sk_wmem_queued;
    refcount_t sk_wmem_alloc;
    skbuff_queue sk_write_queue;
    skbuff *sk_send_head;
    // Send side.
    unsigned long sk_pacing_rate;
    u32 sk_pacing_status;
    unsigned long sk_max_pacing_rate;
    u32 sk_tskey;
    u32 sk_zckey;
    long sk_sndtimeo;
    u32 sk_priority;
    u32 sk_mark;
    kuid_t sk_uid;
    u16 sk_protocol;
    u16 sk_type;
    dst_entry *sk_dst_cache;
    u32 sk_dst_pending_confirm;
    u64 sk_route_caps;
    int sk_gso_type;
    u16 sk_gso_max_segs;
    unsigned int sk_gso_max_size;
    gfp_t sk_allocation;
    u32 sk_txhash;
    // Program callbacks the sock asked for (socket-level option 1009 of programs), and whether
    // the sock's memory is left out of the protocol's accounting (option 1010).
    u8 sk_bpf_cb_flags;
    u8 sk_bypass_prot_mem : 1;
    unsigned long sk_tx_queue_mapping_jiffies; // when the cached transmit queue was chosen
    int sk_sndbuf;
    u8 sk_pacing_shift;
    u8 sk_gso_disabled : 1;
    u8 sk_kern_sock : 1;
    u8 sk_no_check_tx : 1;
    u8 sk_scm_flags; // SK_SCM_*: what a reader's control messages receive
    u8 sk_shutdown;
    long sk_lingertime;
    proto *sk_prot_creator;
    spinlock_t sk_peer_lock;
    u64 sk_ino;
    int sk_bind_phc;
    pid *sk_peer_pid;
    const cred *sk_peer_cred;
    s64 sk_stamp;
    seqcount_t sk_stamp_seq;
    int sk_disconnects;
    u8 sk_txrehash;
    u8 sk_clockid;
    u8 sk_txtime_bits;
    void *sk_user_data;
    void *sk_reuseport_cb;
    timer_list sk_timer;
    page_frag sk_frag;
    rcu_head sk_rcu;
    // Callbacks.
    void (*sk_state_change)(sock *sk);
    void (*sk_write_space)(sock *sk);
    void (*sk_error_report)(sock *sk);
    int (*sk_backlog_rcv)(sock *sk, skbuff *skb);
    void (*sk_destruct)(sock *sk);
    unsigned long sk_flags;
};

#define sk_family __sk_common.skc_family
#define sk_state __sk_common.skc_state
#define sk_reuse __sk_common.skc_reuse
#define sk_reuseport __sk_common.skc_reuseport
#define sk_net_refcnt __sk_common.skc_net_refcnt
#define sk_bound_dev_if __sk_common.skc_bound_dev_if
#define sk_prot __sk_common.skc_prot
#define sk_net __sk_common.skc_net
#define sk_refcnt __sk_common.skc_refcnt
#define sk_node __sk_common.skc_node
#define sk_tx_queue_mapping __sk_common.skc_tx_queue_mapping
#define sk_incoming_cpu __sk_common.skc_incoming_cpu

// The sock of a hash-chain node (its skc_node).
inline sock *sk_of_node(hlist_node *n)
{
    return reinterpret_cast<sock *>(reinterpret_cast<char *>(n) - offsetof(sock, __sk_common.skc_node));
}

// Sock flag bits.
enum sock_flags {
    SOCK_DEAD = 0,
    SOCK_DONE = 1,
    SOCK_URGINLINE = 2,
    SOCK_KEEPOPEN = 3,
    SOCK_LINGER = 4,
    SOCK_BROADCAST = 6,
    SOCK_TIMESTAMP = 7,
    SOCK_ZAPPED = 8,
    SOCK_USE_WRITE_QUEUE = 9,
    SOCK_DBG = 10,
    SOCK_RCVTSTAMP = 11,
    SOCK_RCVTSTAMPNS = 12,
    SOCK_LOCALROUTE = 13,
    SOCK_MEMALLOC = 14,
    SOCK_TIMESTAMPING_RX_SOFTWARE = 15,
    SOCK_FASYNC = 16,
    SOCK_RXQ_OVFL = 17,
    SOCK_ZEROCOPY = 18,
    SOCK_WIFI_STATUS = 19,
    SOCK_NOFCS = 20,
    SOCK_FILTER_LOCKED = 21,
    SOCK_SELECT_ERR_QUEUE = 22,
    SOCK_RCU_FREE = 23,
    SOCK_TXTIME = 24,
    SOCK_TSTAMP_NEW = 26,
    SOCK_RCVMARK = 27,
    SOCK_RCVPRIORITY = 28,
    SOCK_TIMESTAMPING_ANY = 29,
};

// User-lock bits.
constexpr u8 SOCK_SNDBUF_LOCK = 1, SOCK_RCVBUF_LOCK = 2, SOCK_BINDADDR_LOCK = 4, SOCK_BINDPORT_LOCK = 8;
// Bits of sk_scm_flags.
constexpr u8 SK_SCM_RIGHTS = 0x10, SK_SCM_PIDFD = 0x20, SK_SCM_SECURITY = 0x40, SK_SCM_CREDENTIALS = 0x80;
// Pacing states.
constexpr u32 SK_PACING_NONE = 0, SK_PACING_NEEDED = 1, SK_PACING_FQ = 2;
// Shutdown bits.
constexpr u8 RCV_SHUTDOWN = 1, SEND_SHUTDOWN = 2;
// User data tagged do-not-copy when cloning.
constexpr unsigned long SK_USER_DATA_NOCOPY = 1;
constexpr u16 NO_QUEUE_MAPPING = 0xFFFF;
// The drop reasons of the sock's receive paths.
constexpr drop_reason SKB_DROP_REASON_SOCKET_FILTER = 5, SKB_DROP_REASON_SOCKET_RCVBUFF = 6,
                      SKB_DROP_REASON_PROTO_MEM = 20, SKB_DROP_REASON_SOCKET_BACKLOG = 29,
                      SKB_DROP_REASON_PFMEMALLOC = 122;
constexpr long MAX_SCHEDULE_TIMEOUT_SOCK = 0x7FFFFFFF;
constexpr int SK_DEFAULT_STAMP_SEC = -1;

inline void sock_set_flag(sock *sk, sock_flags flag) { __set_bit(flag, &sk->sk_flags); }
inline void sock_reset_flag(sock *sk, sock_flags flag) { __clear_bit(flag, &sk->sk_flags); }
inline void sock_valbool_flag(sock *sk, sock_flags bit, int valbool)
{
    if (valbool)
        sock_set_flag(sk, bit);
    else
        sock_reset_flag(sk, bit);
}
inline bool sock_flag(const sock *sk, sock_flags flag) { return test_bit(flag, &sk->sk_flags); }
inline net *sock_net(const sock *sk) { return sk->sk_net; }
inline void sock_hold(sock *sk) { refcount_inc(&sk->sk_refcnt); }
inline void __sock_put(sock *sk) { refcount_dec(&sk->sk_refcnt); }
inline bool sk_is_tcp(const sock *sk)
{
    return (sk->sk_family == AF_INET || sk->sk_family == AF_INET6) && sk->sk_type == SOCK_STREAM &&
           sk->sk_protocol == IPPROTO_TCP;
}
inline void sk_drops_inc(sock *sk) { atomic_inc(&sk->sk_drops); }
inline bool sock_owned_by_user(const sock *sk) { return sk->sk_lock.owned; }
inline socket_wq *sk_sleep_wq(sock *sk) { return sk->sk_wq; }
inline int sk_rmem_alloc_get(const sock *sk) { return atomic_read(&sk->sk_rmem_alloc); }
inline int sk_wmem_alloc_get(const sock *sk) { return int(refcount_read(&sk->sk_wmem_alloc)) - 1; }
// The smallest send and receive buffers.
constexpr int SOCK_MIN_SNDBUF = 4480, SOCK_MIN_RCVBUF = 2240;
// The flags that make the socket layer stamp received packets for a sock.
constexpr unsigned long SK_FLAGS_TIMESTAMP = (1ul << SOCK_TIMESTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE);
// Whether the family's received packets are stamped by the network core for its socks.
inline bool sock_needs_netstamp(const sock *sk) { return sk->sk_family != AF_UNSPEC && sk->sk_family != AF_UNIX; }
// The wait record's async bits (the no-space one only for socks with asynchronous waiters),
// and the socket's no-space bit that makes a later write-space wake-up signal writers.
inline void sk_wq_assign_bit(sock *sk, int nr, bool on)
{
    if ((nr == SOCKWQ_ASYNC_NOSPACE && !sock_flag(sk, SOCK_FASYNC)) || !sk->sk_wq)
        return;
    if (on)
        set_bit(unsigned(nr), &sk->sk_wq->flags);
    else
        clear_bit(unsigned(nr), &sk->sk_wq->flags);
}
inline void sk_set_nospace(sock *sk)
{
    if (sk->sk_socket)
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
}
// A sock with the full record (not a time-wait or request sock).
inline bool sk_fullsock(const sock *sk) { return sk->sk_state != TCP_TIME_WAIT && sk->sk_state != TCP_NEW_SYN_RECV; }

// What the receive queue notes in a packet's control area: the sock's drop count when it
// was queued (SO_RXQ_OVFL), in the area's last word.
struct sock_skb_cb {
    u32 dropcount;
};
inline sock_skb_cb *SOCK_SKB_CB(skbuff *skb)
{
    return reinterpret_cast<sock_skb_cb *>(skb->cb + sizeof(skb->cb) - sizeof(sock_skb_cb));
}
inline void sock_skb_set_dropcount(const sock *sk, skbuff *skb)
{
    SOCK_SKB_CB(skb)->dropcount = sock_flag(sk, SOCK_RXQ_OVFL) ? u32(atomic_read(&sk->sk_drops)) : 0;
}

// ---- The sock's life (net/core/sock.cpp) ----------------------------------------------------

sock *sk_alloc(net *net, int family, gfp_t priority, proto *prot, int kern);
void sk_free(sock *sk);
void sk_destruct(sock *sk);
void sock_put(sock *sk);
void sock_init_data(socket *sock, struct sock *sk);
void sock_init_data_uid(socket *sock, struct sock *sk, kuid_t uid);
sock *sk_clone_lock(const sock *sk, gfp_t priority);
sock *sk_clone(const sock *sk, gfp_t priority, bool lock);
void sk_common_release(sock *sk);
void sk_net_refcnt_upgrade(sock *sk);
void sock_efree(skbuff *skb);
void sock_pfree(skbuff *skb);
void sock_orphan(sock *sk);

void lock_sock_nested(sock *sk, int subclass);
// The spin part of the owner lock, as bottom-half context takes it.
void bh_lock_sock(sock *sk);
void bh_unlock_sock(sock *sk);
inline void lock_sock(sock *sk) { lock_sock_nested(sk, 0); }
void release_sock(sock *sk);
bool __lock_sock_fast(sock *sk);
// The fast unlock: release_sock when the lock was taken the slow way, else bottom halves back.
void unlock_sock_fast(sock *sk, bool slow);
void __release_sock(sock *sk);
void __sk_flush_backlog(sock *sk);
int __sk_backlog_rcv(sock *sk, skbuff *skb);
int sk_backlog_rcv(sock *sk, skbuff *skb);
// Appends a packet to the backlog: -ENOBUFS past limit, -ENOMEM for a reserve packet the sock
// may not take.
int sk_add_backlog(sock *sk, skbuff *skb, unsigned int limit);
int __sk_receive_skb(sock *sk, skbuff *skb, const int nested, unsigned int trim_cap, bool refcounted);
// The sock lock of socket-option code: taken unless a packet program's helper called the code
// on a sock its caller already holds.
void sockopt_lock_sock(sock *sk);
void sockopt_release_sock(sock *sk);

void sock_def_wakeup(sock *sk);
void sock_def_readable(sock *sk);
void sock_def_write_space(sock *sk);
void sock_def_error_report(sock *sk);
void sock_def_destruct(sock *sk);
void sk_error_report(sock *sk);
void sk_send_sigurg(sock *sk);
int sk_wake_async_rcu(sock *sk, int how, int band);

void __sk_free(sock *sk);
int sock_error(sock *sk);

// ---- Memory accounting (net/core/sock_mem.cpp) ---------------------------------------------

// Pages a CPU charges to a protocol before they are added to its global count.
constexpr int SK_MEMORY_PCPU_RESERVE = 256;
extern int sysctl_mem_pcpu_rsv;
extern static_key_false net_high_order_alloc_disable_key;
constexpr int SK_MEM_SEND = 0, SK_MEM_RECV = 1;
// The SO_MEMINFO vector.
enum {
    SK_MEMINFO_RMEM_ALLOC,
    SK_MEMINFO_RCVBUF,
    SK_MEMINFO_WMEM_ALLOC,
    SK_MEMINFO_SNDBUF,
    SK_MEMINFO_FWD_ALLOC,
    SK_MEMINFO_WMEM_QUEUED,
    SK_MEMINFO_OPTMEM,
    SK_MEMINFO_BACKLOG,
    SK_MEMINFO_DROPS,
    SK_MEMINFO_VARS,
};

// 1 when size bytes of kind SK_MEM_SEND or SK_MEM_RECV may be used (charged ahead in pages).
int __sk_mem_schedule(sock *sk, int size, int kind);
int __sk_mem_raise_allocated(sock *sk, int size, int amt, int kind);
void __sk_mem_reduce_allocated(sock *sk, int amount);
void __sk_mem_reclaim(sock *sk, int amount);
void sk_mem_reclaim(sock *sk);
void sk_enter_memory_pressure(sock *sk);
void sk_leave_memory_pressure(sock *sk);
void proto_memory_pcpu_drain(proto *prot);
void sk_memory_allocated_sub(sock *sk, int val);
void sk_stream_moderate_sndbuf(sock *sk);
void sk_get_meminfo(const sock *sk, u32 *mem);

// Owners of packets and their destructors.
void skb_set_owner_w(skbuff *skb, sock *sk);
void skb_set_owner_r(skbuff *skb, sock *sk);
void sock_wfree(skbuff *skb);
void __sock_wfree(skbuff *skb);
void sock_rfree(skbuff *skb);
void sock_ofree(skbuff *skb);
void sock_edemux(skbuff *skb);
void skb_orphan_partial(skbuff *skb);

skbuff *sock_wmalloc(sock *sk, unsigned long size, int force, gfp_t priority);
skbuff *sock_omalloc(sock *sk, unsigned long size, gfp_t priority);
// A packet of header_len linear bytes and up to data_len in fragments, owned for writing;
// waits for send space unless noblock (errors in *errcode).
skbuff *sock_alloc_send_pskb(sock *sk, unsigned long header_len, unsigned long data_len, int noblock, int *errcode,
                             int max_page_order);
// -ERESTARTSYS for a wait without time-out, else -EINTR.
int sock_intr_errno(long timeo);

// Option memory of a sock, bounded by the namespace's optmem_max.
void *sock_kmalloc(sock *sk, int size, gfp_t priority);
void sock_kfree_s(sock *sk, void *mem, int size);
void sock_kzfree_s(sock *sk, void *mem, int size);
void *sock_kmemdup(sock *sk, const void *src, int size, gfp_t priority);

bool skb_page_frag_refill(unsigned int sz, page_frag *pfrag, gfp_t gfp);
bool sk_page_frag_refill(sock *sk, page_frag *pfrag);

// Queues a received packet: 0, -ENOMEM (receive buffer full) or -ENOBUFS (protocol memory).
int __sock_queue_rcv_skb(sock *sk, skbuff *skb);
// The filter, then the queue: 0 when queued, else why the caller drops it.
drop_reason sock_queue_rcv_skb_reason(sock *sk, skbuff *skb);
// Sleeps (the owner lock released) until the receive queue's last packet is no longer skb:
// non-zero then, 0 on time-out, -EPIPE when the sock was disconnected meanwhile.
int sk_wait_data(sock *sk, long *timeo, const skbuff *skb);
// The busy-poll time socks start with on read ("busy_read", microseconds; 0: none).
extern unsigned int sysctl_net_busy_read;


// ---- Protocols (net/core/sock_proto.cpp) ----------------------------------------------------

constexpr unsigned int PROTO_INUSE_NR = 64;

struct request_sock_ops {
    int family;
    unsigned int obj_size;
    kmem_cache *slab;
    char *slab_name;
};

struct timewait_sock_ops {
    kmem_cache *twsk_slab;
    char *twsk_slab_name;
    unsigned int twsk_obj_size;
};

struct proto {
    void (*close)(sock *sk, long timeout);
    int (*pre_connect)(sock *sk, sockaddr *uaddr, int addr_len);
    int (*connect)(sock *sk, sockaddr *uaddr, int addr_len);
    int (*disconnect)(sock *sk, int flags);
    sock *(*accept)(sock *sk, proto_accept_arg *arg);
    int (*ioctl)(sock *sk, int cmd, int *karg);
    int (*init)(sock *sk);
    void (*destroy)(sock *sk);
    void (*shutdown)(sock *sk, int how);
    int (*setsockopt)(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
    int (*getsockopt)(sock *sk, int level, int optname, char *optval, int *option);
    void (*keepalive)(sock *sk, int valbool);
    int (*sendmsg)(sock *sk, msghdr *msg, size_t len);
    int (*recvmsg)(sock *sk, msghdr *msg, size_t len, int flags, int *addr_len);
    void (*splice_eof)(socket *sock);
    int (*bind)(sock *sk, sockaddr *addr, int addr_len);
    int (*bind_add)(sock *sk, sockaddr *addr, int addr_len);
    int (*backlog_rcv)(sock *sk, skbuff *skb);
    bool (*bpf_bypass_getsockopt)(int level, int optname);
    void (*release_cb)(sock *sk);
    int (*hash)(sock *sk);
    void (*unhash)(sock *sk);
    void (*rehash)(sock *sk);
    int (*get_port)(sock *sk, unsigned short snum);
    void (*put_port)(sock *sk);
    unsigned int inuse_idx;
    bool (*stream_memory_free)(const sock *sk, int wake);
    bool (*sock_is_readable)(sock *sk);
    void (*enter_memory_pressure)(sock *sk);
    void (*leave_memory_pressure)(sock *sk);
    atomic_long_t *memory_allocated;
    int *per_cpu_fw_alloc;
    atomic_t *sockets_allocated;
    unsigned long *memory_pressure;
    long *sysctl_mem;
    int *sysctl_wmem;
    int *sysctl_rmem;
    u32 sysctl_wmem_offset;
    u32 sysctl_rmem_offset;
    int max_header;
    bool no_autobind;
    kmem_cache *slab;
    unsigned int obj_size;
    unsigned int freeptr_offset;
    unsigned int ipv6_pinfo_offset;
    slab_flags_t slab_flags;
    unsigned int useroffset;
    unsigned int usersize;
    request_sock_ops *rsk_prot;
    timewait_sock_ops *twsk_prot;
    void *h;
    module *owner;
    char name[32];
    list_head node;
    int (*diag_destroy)(sock *sk, int err);
};

// Whether the sock's protocol accounts the memory of its queued buffers.
inline bool sk_has_account(const sock *sk) { return sk->sk_prot->memory_allocated != nullptr; }

// Memory of queued buffers against the sock's forward allocation, for protocols that account
// memory (the others always have room).  The schedule forms tell whether size bytes may be
// queued, charging whole pages ahead when the forward allocation does not cover them; charge
// takes bytes off the allocation, uncharge gives them back and returns what lies above the
// kept reserve.
inline bool sk_wmem_schedule(sock *sk, int size)
{
    if (!sk_has_account(sk))
        return true;
    return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}
inline bool sk_rmem_schedule(sock *sk, int size)
{
    if (!sk_has_account(sk))
        return true;
    return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_RECV);
}
inline void sk_mem_charge(sock *sk, int size)
{
    if (sk_has_account(sk))
        sk->sk_forward_alloc -= size;
}
inline void sk_mem_uncharge(sock *sk, int size)
{
    if (!sk_has_account(sk))
        return;
    sk->sk_forward_alloc += size;
    sk_mem_reclaim(sk);
}

int proto_register(proto *prot, int alloc_slab);
void proto_unregister(proto *prot);
int sock_prot_inuse_get(net *net, proto *prot);
void sock_prot_inuse_add(const net *net, const proto *prot, int val);
int sock_inuse_get(net *net);
void sock_inuse_add(const net *net, int val);
int sock_load_diag_module(int family, int protocol);

// Shared operations on a sock.
void sk_dst_set(sock *sk, dst_entry *dst);
void sk_dst_reset(sock *sk);
dst_entry *__sk_dst_check(sock *sk, u32 cookie);
dst_entry *sk_dst_check(sock *sk, u32 cookie);
void sk_setup_caps(sock *sk, dst_entry *dst);
void sk_reset_timer(sock *sk, timer_list *timer, unsigned long expires);
void sk_stop_timer(sock *sk, timer_list *timer);
void sk_stop_timer_sync(sock *sk, timer_list *timer);
bool sk_mc_loop(const sock *sk);
bool sk_ns_capable(const sock *sk, user_namespace *user_ns, int cap);
bool sk_capable(const sock *sk, int cap);
bool sk_net_capable(const sock *sk, int cap);
bool sockopt_ns_capable(user_namespace *ns, int cap);
bool sockopt_capable(int cap);
bool sk_set_prio_allowed(const sock *sk, int val);
void sk_set_memalloc(sock *sk);
void sk_clear_memalloc(sock *sk);
int sk_set_peek_off(sock *sk, int val);
void __receive_sock(struct file *file);
int sk_ioctl(sock *sk, unsigned int cmd, void *arg);
int sock_ioctl_inout(sock *sk, unsigned int cmd, void *arg, void *karg, size_t size);
void sock_set_reuseaddr(sock *sk);
void sock_set_reuseport(sock *sk);
void sock_no_linger(sock *sk);
void sock_set_keepalive(sock *sk);
void sock_set_rcvbuf(sock *sk, int val);
void sock_set_mark(sock *sk, u32 val);
int sock_bindtoindex(sock *sk, int ifindex, bool lock_sk);
// With the owner lock: binds to the device index (0 unbinds); a bound sock needs CAP_NET_RAW to
// move.
int sock_bindtoindex_locked(sock *sk, int ifindex);
void sock_set_priority(sock *sk, u32 priority);
void sock_set_sndtimeo(sock *sk, s64 secs);
void __sk_charge(sock *sk, gfp_t gfp);
// The emergency-reserve socks counted (the checks run while any exists).
extern atomic_t memalloc_socks;
// Whether the socket layer stamps received packets (a timestamp flag is set on some sock).
extern atomic_t netstamp_needed;

int sock_no_bind(socket *sock, sockaddr *addr, int len);
int sock_no_connect(socket *sock, sockaddr *addr, int len, int flags);
int sock_no_socketpair(socket *a, socket *b);
int sock_no_accept(socket *sock, socket *newsock, proto_accept_arg *arg);
int sock_no_getname(socket *sock, sockaddr *addr, int peer);
int sock_no_ioctl(socket *sock, unsigned int cmd, unsigned long arg);
int sock_no_listen(socket *sock, int backlog);
int sock_no_shutdown(socket *sock, int how);
int sock_no_sendmsg(socket *sock, msghdr *m, size_t len);
int sock_no_sendmsg_locked(sock *sk, msghdr *m, size_t len);
int sock_no_recvmsg(socket *sock, msghdr *m, size_t len, int flags);
int sock_no_mmap(struct file *file, socket *sock, vm_area_struct *vma);
int sock_common_getsockopt(socket *sock, int level, int optname, char *optval, int *optlen);
int sock_common_setsockopt(socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen);
int sock_common_recvmsg(socket *sock, msghdr *msg, size_t size, int flags);
int sock_bind_add(sock *sk, sockaddr *addr, int addr_len);

// ---- Level SOL_SOCKET (net/core/sock_opt.cpp) ---------------------------------------------

int sk_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int sock_setsockopt(socket *sock, int level, int op, sockptr_t optval, unsigned int optlen);
int sk_getsockopt(sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen);

// The per-message settings of one send.
struct sockcm_cookie {
    u64 transmit_time;
    u32 mark;
    u32 tsflags; // SOCKCM_FLAG_TS_OPT_ID: ts_opt_id was given
    u32 ts_opt_id;
    u32 priority;
    u32 dmabuf_id;
};
constexpr u32 SOCKCM_FLAG_TS_OPT_ID = 1u << 31;
int sock_cmsg_send(sock *sk, msghdr *msg, sockcm_cookie *sockc);
int __sock_cmsg_send(sock *sk, cmsghdr *cmsg, sockcm_cookie *sockc);

// Time-outs: a value in the old (8-byte) or new (16-byte) layout; the bytes written back.
int sock_copy_user_timeval(__kernel_sock_timeval *tv, sockptr_t optval, unsigned int optlen, bool old_timeval);
int sock_set_timeout(long *timeo_p, sockptr_t optval, unsigned int optlen, bool old_timeval);
int sock_get_timeout(long timeo, void *optval, bool old_timeval);
void sock_set_timestamp(sock *sk, int optname, bool valbool);
int sock_set_timestamping(sock *sk, int optname, so_timestamping timestamping);
void sock_enable_timestamp(sock *sk, sock_flags flag);
void sock_disable_timestamp(sock *sk, unsigned long flags);
void __sock_set_rcvbuf(sock *sk, int val);

// The "protocols" file and the in-use records of every namespace.
int proto_init();

} // namespace vorel

// The netlink family's own records: the netlink sock, the per-protocol table with its port hash
// table, multicast list and listeners bitmap, shared by the socket code and the dump engine.
#pragma once

#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/netlink.h>
#include <vorel/rhashtable.h>
#include <vorel/sock.h>
#include <vorel/spinlock.h>
#include <vorel/wait.h>

namespace vorel {

// Bits of netlink_sock::flags.
constexpr u32 NETLINK_F_KERNEL_SOCKET = 0x1, NETLINK_F_RECV_PKTINFO = 0x2, NETLINK_F_BROADCAST_SEND_ERROR = 0x4,
              NETLINK_F_RECV_NO_ENOBUFS = 0x8, NETLINK_F_LISTEN_ALL_NSID = 0x10, NETLINK_F_CAP_ACK = 0x20,
              NETLINK_F_EXT_ACK = 0x40, NETLINK_F_STRICT_CHK = 0x80;
// Bit of netlink_sock::state.
constexpr unsigned NETLINK_S_CONGESTED = 0;

// The key of the port hash table: the namespace and the port id.
struct netlink_compare_arg {
    net *pnet;
    u32 portid;
};
static_assert(sizeof(netlink_compare_arg) == 8);

struct netlink_sock {
    sock sk;
    unsigned long flags;
    netlink_compare_arg key; // key.portid is the socket's own port
    u32 dst_portid;
    u32 dst_group;
    u32 subscriptions;
    u32 ngroups;
    unsigned long *groups; // 32 groups a word
    unsigned long state;
    size_t max_recvmsg_len;
    wait_queue_head wait;
    bool bound;
    bool cb_running;
    int dump_done_errno;
    netlink_callback cb;
    mutex cb_mutex;
    void (*netlink_rcv)(skbuff *skb);
    int (*netlink_bind)(net *net, int group);
    void (*netlink_unbind)(net *net, int group);
    void (*netlink_release)(sock *sk, unsigned long *groups);
    ::vorel::module *module;
    rhash_head node;
    list_head mc_node;
    rcu_head rcu;
};

inline netlink_sock *nlk_sk(sock *sk) { return reinterpret_cast<netlink_sock *>(sk); }
inline bool netlink_is_kernel(sock *sk) { return nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET; }

struct netlink_listeners {
    rcu_head rcu;
    unsigned long masks[];
};

struct netlink_table {
    rhashtable hash;
    list_head mc_list;
    netlink_listeners *listeners;
    unsigned int flags;
    unsigned int groups;
    ::vorel::module *module;
    int (*bind)(net *net, int group);
    void (*unbind)(net *net, int group);
    void (*release)(sock *sk, unsigned long *groups);
    int registered;
};

extern netlink_table *nl_table;
extern rwlock_t nl_table_lock;

// The largest buffer a reader may offer that the dump engine sizes its packets to.
constexpr size_t NETLINK_MAX_RECVMSG_LEN = 32768 - 256;

// Looks up a socket by {namespace, protocol, port} with a reference taken, or null.
sock *netlink_lookup(net *net, int protocol, u32 portid);
// Queues a packet on a socket: taps, the receive queue, the data-ready callback; its length.
int __netlink_sendskb(sock *sk, skbuff *skb);
// A pass of the running dump of sk: 0 or a negative error (the lock is the dump mutex).
int netlink_dump(sock *sk, bool lock_taken);
// Ends a socket's dump at release: done, the module and the request go.
void netlink_dump_release(netlink_sock *nlk);

} // namespace vorel

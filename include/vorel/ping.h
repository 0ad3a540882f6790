// Ping sockets (net/ipv4/ping.cpp): datagram sockets of protocol ICMP that send echo requests
// and receive the replies.  The socket's local port number is the echo identifier; the
// identifier table is shared by both address families.  Creation is limited to the groups of
// the namespace's "ping_group_range".
#pragma once

#include <vorel/checksum.h>
#include <vorel/icmp.h>
#include <vorel/inet_sock.h>
#include <vorel/list.h>
#include <vorel/skbuff.h>
#include <vorel/sock.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <uapi/vorel/socket.h>

namespace vorel {

struct msghdr;
struct net;
struct seq_file;

// The identifier table: 64 chains, slot = (identifier + namespace mix) & 63.
constexpr unsigned int PING_HTABLE_SIZE = 64;
constexpr unsigned int PING_HTABLE_MASK = PING_HTABLE_SIZE - 1;

struct ping_table {
    hlist_head hash[PING_HTABLE_SIZE];
    spinlock_t lock;
};
extern ping_table ping_id_table;

// The echo header of one send with the message, the running partial checksum and the family.
struct ping_send_state {
    icmphdr icmph;
    msghdr *msg;
    wsum wcheck;
    u8 family;
};

// The IPv6 operations the shared code reaches (null until IPv6 fills them).
struct ping_ipv6_hooks {
    int (*ipv6_recv_error)(sock *sk, msghdr *msg, int len, int *addr_len);
    void (*ip6_datagram_recv_common_ctl)(sock *sk, msghdr *msg, skbuff *skb);
    void (*ip6_datagram_recv_specific_ctl)(sock *sk, msghdr *msg, skbuff *skb);
    int (*icmpv6_err_convert)(u8 type, u8 code, int *err);
    void (*ipv6_icmp_error)(sock *sk, skbuff *skb, int err, u16 port, u32 info, u8 *payload);
    int (*ipv6_chk_addr)(net *net, const void *addr, const void *dev, int strict);
};
extern const ping_ipv6_hooks *pingv6_ops;
// The hooks while IPv6 ping is not registered.
extern const ping_ipv6_hooks ping_ipv6_dummy_hooks;

bool ping_supported(int family, int type, int code);
int ping_init_sock(sock *sk);
int ping_get_port(sock *sk, unsigned short ident);
void ping_unhash(sock *sk);
int ping_bind(sock *sk, sockaddr *uaddr, int addr_len);
sock *ping_lookup(net *net, skbuff *skb, u16 ident);
drop_reason ping_rcv(skbuff *skb);
void ping_err(skbuff *skb, int offset, u32 info);
int ping_queue_rcv_skb(sock *sk, skbuff *skb);
int ping_recvmsg(sock *sk, msghdr *msg, size_t len, int flags, int *addr_len);
int ping_common_sendmsg(int family, msghdr *msg, size_t len, void *user_icmph, size_t icmph_len);
int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, skbuff *skb);
int ping_pre_connect(sock *sk, sockaddr *uaddr, int addr_len);
void ping_close(sock *sk, long timeout);

extern proto ping_prot;

// /proc/net/icmp iteration (the family selects the sockets shown); the files' private state.
struct ping_iter_state {
    int bucket;
    u8 family;
};
void *ping_seq_start(seq_file *seq, loff_t *pos, u8 family);
void *ping_seq_next(seq_file *seq, void *v, loff_t *pos);
void ping_seq_stop(seq_file *seq, void *v);

// Start-up: the empty table; the per-namespace /proc files (which seed the rover).
void ping_init();
int ping_proc_init();
void ping_proc_exit();

} // namespace vorel

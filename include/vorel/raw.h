// Raw IPv4 sockets as the rest of IPv4 sees them (net/ipv4/raw.cpp): the raw socket table,
// delivery of received datagrams and ICMP errors, and the transport record.
#pragma once

#include <vorel/inet_sock.h>
#include <vorel/list.h>
#include <vorel/sock.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct net;
struct net_device;
struct seq_file;
struct seq_operations;
struct skbuff;

// The raw socket table: 256 chains, slot = top 8 bits of the golden-ratio hash of the
// namespace mix XOR the protocol number.
constexpr unsigned int RAW_HTABLE_LOG = 8;
constexpr unsigned int RAW_HTABLE_SIZE = 1u << RAW_HTABLE_LOG;

struct raw_hashinfo {
    spinlock_t lock;
    hlist_head ht[RAW_HTABLE_SIZE];
};

// The slot of a protocol in a namespace.
unsigned int raw_hashfunc(const net *net, unsigned int proto);
// Clears the table (every chain empty).
void raw_hashinfo_init(raw_hashinfo *hashinfo);

extern raw_hashinfo raw_v4_hashinfo;

// A raw IPv4 sock: the ICMP type filter (bit t set: ICMP type t is not delivered; protocol 1
// only) and its drop counter.
struct icmp_filter {
    u32 data;
};

struct raw_sock {
    inet_sock inet; // first
    icmp_filter filter;
    u32 ipmr_table;
    atomic_t drops;
};

inline raw_sock *raw_sk(const sock *sk) { return reinterpret_cast<raw_sock *>(const_cast<sock *>(sk)); }

// The ICMP_FILTER option (level 255, name 1).
constexpr int SOL_RAW = 255;
constexpr int ICMP_FILTER = 1;

// Whether the sock takes a datagram of protocol num from raddr to laddr arriving on dif/sdif.
bool raw_v4_match(net *net, const sock *sk, unsigned short num, u32 raddr, u32 laddr, int dif, int sdif);
// Offers a local datagram to the raw socks of its protocol: 1 when at least one took it.
int raw_local_deliver(skbuff *skb, int protocol);
// Offers an ICMP error (the skb's data is the quoted datagram) to the raw socks.
void raw_icmp_error(skbuff *skb, int protocol, u32 info);
int raw_rcv(sock *sk, skbuff *skb);
int raw_abort(sock *sk, int err);

// Chain links of the table; the hash operations of the raw transports.
int raw_hash_sk(sock *sk);
void raw_unhash_sk(sock *sk);

// /proc/net/raw iteration, shared with IPv6: the walk's private state names its table (null:
// the IPv4 one) and the slot it reads.
struct raw_iter_state {
    int bucket;
    raw_hashinfo *h;
};
void *raw_seq_start(seq_file *seq, loff_t *pos);
void *raw_seq_next(seq_file *seq, void *v, loff_t *pos);
void raw_seq_stop(seq_file *seq, void *v);

extern proto raw_prot;

// Start-up: the per-namespace settings; the /proc files.
void raw_init();
int raw_proc_init();
void raw_proc_exit();

} // namespace vorel

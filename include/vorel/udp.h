// UDP as the rest of the network stack sees it: the header, the UDP sock with its hashing,
// sending and receive-queue state, the table every bound UDP sock of either family sits in,
// and the functions the IPv4 and IPv6 sides share (net/ipv4/udp.cpp).  Ports stored in a sock's
// common part are in network order except skc_num and the two hashes, which are host values.
#pragma once

#include <vorel/atomic.h>
#include <vorel/byteorder.h>
#include <vorel/inet_sock.h>
#include <vorel/list.h>
#include <vorel/list_nulls.h>
#include <vorel/skbuff.h>
#include <vorel/net_namespace.h>
#include <vorel/sock.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

// A datagram with a bad checksum (both families).
constexpr drop_reason SKB_DROP_REASON_UDP_CSUM = 11;

struct file;
struct flowi4;
struct ip_cork;
struct msghdr;
struct net;
struct poll_table_struct;
struct rtable;
struct seq_file;
struct socket;

// ---- the header ---------------------------------------------------------------------------------

struct udphdr {
    be16 source;
    be16 dest;
    be16 len;
    be16 check; // 0: the sender computed none (IPv4)
};
static_assert(sizeof(udphdr) == 8);

inline udphdr *udp_hdr(const skbuff *skb) { return reinterpret_cast<udphdr *>(skb_transport_header(skb)); }

// Option level and names.
constexpr int SOL_UDP = 17;
constexpr int UDP_CORK = 1, UDP_ENCAP = 100, UDP_NO_CHECK6_TX = 101, UDP_NO_CHECK6_RX = 102, UDP_SEGMENT = 103,
              UDP_GRO = 104;
// Encapsulation types accepted by UDP_ENCAP.
constexpr int UDP_ENCAP_ESPINUDP_NON_IKE = 1, UDP_ENCAP_ESPINUDP = 2, UDP_ENCAP_L2TPINUDP = 3;
// The most segments one segmented send may carry.
constexpr unsigned int UDP_MAX_SEGMENTS = 128;
// Datagrams up to this length are verified as soon as they arrive.
constexpr unsigned int UDP_CSUM_EARLY_MAX = 76;

// ---- the table ------------------------------------------------------------------------------------

// A chain of socks with its length and lock.  In the tuple slots the chain is a nulls list
// whose end marker is the slot's index.
struct udp_table_slot {
    union {
        hlist_head head;
        hlist_nulls_head nulls_head;
    };
    int count;
    spinlock_t lock;
};

// An address-port slot, with the number of connected socks in the tuple slots whose
// address-port hash falls here (lookups consult the tuple slots only when it is not 0).
struct udp_addr_port_slot {
    udp_table_slot slot;
    u32 hash4_cnt;
};

struct udp_table {
    udp_table_slot *hash;       // by port
    udp_addr_port_slot *hash2;  // by local address and port
    udp_table_slot *hash4;      // by 4-tuple
    unsigned int mask;          // slot count minus one (same for the three arrays)
    unsigned int log;           // log2 of the slot count
};

// The table of the initial namespace, shared by every namespace without its own.
extern struct udp_table udp_global_table;

// ---- the UDP sock ---------------------------------------------------------------------------------

// Bits of udp_sock::udp_flags.
enum udp_flags_bits : unsigned int {
    UDP_FLAGS_CORK = 0,
    UDP_FLAGS_NO_CHECK6_TX = 1,
    UDP_FLAGS_NO_CHECK6_RX = 2,
    UDP_FLAGS_GRO_ENABLED = 3,
    UDP_FLAGS_ACCEPT_FRAGLIST = 4,
    UDP_FLAGS_ACCEPT_L4 = 5,
    UDP_FLAGS_ENCAP_ENABLED = 6,
};

// One producer queue (one memory node in this configuration): packets pushed by softirq
// receivers, newest first, and their byte count.
struct udp_prod_queue {
    skbuff *head; // single-linked through skbuff::next
    atomic_t rmem_alloc;
};

struct udp_sock {
    inet_sock inet; // first: a sock pointer is a udp_sock pointer
    // Hashing (the port and address-port hashes are the halves of the common hash word).
    u16 udp_lrpa_hash;               // tuple hash (low 16 bits of the 4-tuple hash)
    hlist_nulls_node udp_lrpa_node;  // on the tuple slot chain; unhashed when pprev is null
    // Sending.
    unsigned long udp_flags; // UDP_FLAGS_* bits, changed atomically
    int pending;             // family of the corked datagram: 0 none, AF_INET, AF_INET6
    u8 encap_type;           // 0 none
    u16 len;                 // UDP length of the corked datagram so far
    u16 gso_size;            // UDP_SEGMENT; 0 off
    // Encapsulation hooks of tunnel socks.
    int (*encap_rcv)(sock *sk, skbuff *skb);
    int (*encap_err_lookup)(sock *sk, skbuff *skb);
    void (*encap_err_rcv)(sock *sk, skbuff *skb, int err, be16 port, u32 info, u8 *payload);
    void (*encap_destroy)(sock *sk);
    // Receive queue.
    skbuff_queue reader_queue;
    int forward_deficit;
    int forward_threshold;
    bool peeking_with_offset;
    struct {
        atomic_t drops0;
        atomic_t drops1;
    } drop_counters;
    udp_prod_queue *prod_queue; // one entry per memory node
    // The input route of the last datagram (a reference), for early demultiplexing.
    dst_entry *rx_dst;
    // Receive-offload callbacks of tunnel socks: merging behind the UDP header, and completion.
    list_head *(*gro_receive)(sock *sk, list_head *head, skbuff *skb);
    int (*gro_complete)(sock *sk, skbuff *skb, int nhoff);
};

inline udp_sock *udp_sk(const sock *sk) { return reinterpret_cast<udp_sock *>(const_cast<sock *>(sk)); }

inline bool udp_test_bit(const udp_sock *up, udp_flags_bits nr) { return test_bit(nr, &up->udp_flags); }
inline void udp_set_bit(udp_sock *up, udp_flags_bits nr) { set_bit(nr, &up->udp_flags); }
inline void udp_clear_bit(udp_sock *up, udp_flags_bits nr) { clear_bit(nr, &up->udp_flags); }
inline bool udp_test_and_set_bit(udp_sock *up, udp_flags_bits nr) { return test_and_set_bit(nr, &up->udp_flags); }
inline void udp_assign_bit(udp_sock *up, udp_flags_bits nr, bool val)
{
    if (val)
        udp_set_bit(up, nr);
    else
        udp_clear_bit(up, nr);
}

// The port hash (the host-order local port) is the high half of the common hash word, the
// address-port hash its low half.
inline u16 udp_port_hash(const sock *sk) { return u16(sk->__sk_common.skc_hash >> 16); }
inline u16 udp_portaddr_hash(const sock *sk) { return u16(sk->__sk_common.skc_hash); }
inline void udp_set_port_hash(sock *sk, u16 h)
{
    sk->__sk_common.skc_hash = (u32(h) << 16) | (sk->__sk_common.skc_hash & 0xffff);
}
inline void udp_set_portaddr_hash(sock *sk, u32 h)
{
    sk->__sk_common.skc_hash = (sk->__sk_common.skc_hash & 0xffff0000u) | (h & 0xffff);
}
// Whether the sock is in the port slots (its common node is linked).
inline bool udp_sk_hashed(const sock *sk) { return !hlist_unhashed(&sk->sk_node); }
// Whether the sock is in the tuple slots.
inline bool udp_hashed4(const sock *sk) { return !hlist_nulls_unhashed(&udp_sk(sk)->udp_lrpa_node); }

// The byte count its receive-queue reader has not yet returned to the accounting.
inline int udp_rqueue_get(const sock *sk) { return sk_rmem_alloc_get(sk) - READ_ONCE(udp_sk(sk)->forward_deficit); }

// ---- slots and hashes -------------------------------------------------------------------------------

inline udp_table_slot *udp_hashslot(udp_table *table, const net *net, unsigned int num);
inline udp_addr_port_slot *udp_hashslot2(udp_table *table, unsigned int hash)
{
    return &table->hash2[hash & table->mask];
}
inline udp_table_slot *udp_hashslot4(udp_table *table, unsigned int hash) { return &table->hash4[hash & table->mask]; }

// The namespace's UDP table.
udp_table *udp_get_table(const net *net);
inline udp_table_slot *udp_hashslot(udp_table *table, const net *net, unsigned int num)
{
    return &table->hash[(num + net_hash_mix(net)) & table->mask];
}

// The address-port hash of an IPv4 address with a port is ipv4_portaddr_hash
// (include/vorel/inet_hashtables.h).
// The 4-tuple hash, also the reuseport selection hash (ports in network order).
u32 udp_ehashfn(const net *net, u32 laddr, u16 lport_host, u32 faddr, be16 fport);
u32 udp_flow_hashrnd();

// ---- tables and ports -------------------------------------------------------------------------------

int udp_lib_get_port(sock *sk, unsigned short snum, unsigned int hash2_nulladdr);
int udp_v4_get_port(sock *sk, unsigned short snum);
int udp_lib_hash(sock *sk);
void udp_lib_unhash(sock *sk);
void udp_lib_rehash(sock *sk, u16 new_hash, u16 new_hash4);
void udp_v4_rehash(sock *sk);
void udp_lib_hash4(sock *sk, u16 hash);
void udp4_hash4(sock *sk);
int udp_connect(sock *sk, sockaddr *uaddr, int addr_len);
int udp_pre_connect(sock *sk, sockaddr *uaddr, int addr_len);
void udp_lib_close(sock *sk, long timeout);
void udp_table_hash4_init(udp_table *table);
int udp_pernet_init(net *net);
void udp_pernet_exit(net *net);
// Parses "uhash_entries=" (1 when taken).
int set_uhash_entries(char *str);
// The slot count of the global table asked for at boot (0: sized from memory).
extern unsigned long uhash_entries;
// Makes a table of the given slot count (a power of two); null without memory.
udp_table *udp_pernet_table_alloc(unsigned int hash_entries);
void udp_pernet_table_free(udp_table *table);

// Lookups (addresses and source/destination ports as in the packet, network order).
sock *__udp4_lib_lookup(const net *net, u32 saddr, be16 sport, u32 daddr, be16 dport, int dif, int sdif,
                        udp_table *tbl, skbuff *skb);
sock *udp4_lib_lookup_skb(const skbuff *skb, be16 sport, be16 dport);
// Early demultiplexing of IPv4 input: 0, or the drop reason of multicast source validation.
int udp_v4_early_demux(skbuff *skb);
bool udp_sk_rx_dst_set(sock *sk, dst_entry *dst);

// ---- sending --------------------------------------------------------------------------------------------

int udp_sendmsg(sock *sk, msghdr *msg, size_t len);
int udp_push_pending_frames(sock *sk);
void udp_flush_pending_frames(sock *sk);
void udp_splice_eof(socket *sock);
int udp_cmsg_send(sock *sk, msghdr *msg, u16 *gso_size);
int udp_send_skb(skbuff *skb, flowi4 *fl4, ip_cork *cork);
void udp4_hwcsum(skbuff *skb, u32 src, u32 dst);
void udp_set_csum(bool nocheck, skbuff *skb, u32 saddr, u32 daddr, int len);

// ---- receiving ------------------------------------------------------------------------------------------

int udp_rcv(skbuff *skb);
int udp_err(skbuff *skb, u32 info);
int udp_queue_rcv_skb(sock *sk, skbuff *skb);
int udp_unicast_rcv_skb(sock *sk, skbuff *skb, udphdr *uh);
int udp_queue_rcv_one_skb(sock *sk, skbuff *skb);
// The UDP header's pseudo-header checksum set-up of IPv4 receive: 0, or nonzero for a
// checksum error found at once.
int udp4_csum_init(skbuff *skb, udphdr *uh, int proto);

// ---- options, teardown, the encapsulation switch -----------------------------------------------------

int udp_lib_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen,
                       int (*push_pending_frames)(sock *));
int udp_lib_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen);
int udp_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int udp_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen);
void udp_encap_enable();
void udp_encap_disable();
void udp_tunnel_encap_enable(sock *sk);
// Whether the IPv4 encapsulation paths are switched on.
bool udp_encap_needed();
int udp_init_sock(sock *sk);
// Undoes a datagram connect (the sock's lock held): no peer, no bound device, the addresses
// and port kept only where the user fixed them; 0.
int __udp_disconnect(sock *sk, int flags);
int udp_disconnect(sock *sk, int flags);
int udp_abort(sock *sk, int err);
void udp_destroy_sock(sock *sk);

// ---- the receive queue ----------------------------------------------------------------------------------

int __udp_enqueue_schedule_skb(sock *sk, skbuff *skb);
void udp_rmem_release(sock *sk, unsigned int size, int partial, bool rx_queue_lock_held);
void udp_skb_destructor(sock *sk, skbuff *skb);
int udp_recvmsg(sock *sk, msghdr *msg, size_t len, int flags, int *addr_len);
skbuff *__skb_recv_udp(sock *sk, unsigned int flags, int *off, int *err);
void skb_consume_udp(sock *sk, skbuff *skb, int len);
int first_packet_length(sock *sk);
int udp_lib_checksum_complete(skbuff *skb);
int udp_ioctl(sock *sk, int cmd, int *karg);
unsigned int udp_poll(struct file *file, socket *sock, poll_table_struct *wait);
using skb_read_actor_t = int (*)(sock *sk, skbuff *skb);
int udp_read_skb(sock *sk, skb_read_actor_t recv_actor);
void udp_destruct_common(sock *sk);
void udp_destruct_sock(sock *sk);
// The peek-offset operation of UDP sockets (marks the sock as peeking with an offset).
int udp_set_peek_off(sock *sk, int val);
// Whether the sock has datagrams a reader can take.
bool udp_sk_is_readable(sock *sk);

// The packet's true size as queued (the scratch word without bit 31).
inline unsigned int udp_skb_truesize(const skbuff *skb) { return unsigned(skb->dev_scratch) & 0x7fffffffu; }

// ---- the record, the statistics and start-up ---------------------------------------------------------

extern proto udp_prot;
extern atomic_long_t udp_memory_allocated; // pages
extern const net_protocol udp_protocol;

void udp_init();
int udp4_proc_init();
void udp4_proc_exit();

// Statistics of the namespace's UDP block of the packet's family (IPv6 block for family 10).
void udp_inc_stats(const net *net, int field, bool ipv4);

// ---- pieces the IPv6 side shares (net/ipv4/udp.cpp) ------------------------------------------------------

// Whether a bound device admits a datagram from dif or sdif (0: any).
bool udp_sk_bound_dev_eq(const net *net, int bound_dev_if, int dif, int sdif);
// A cached route still valid for cookie, or null.
dst_entry *udp_dst_check(dst_entry *dst, u32 cookie);
// Whether the checksum is known good; one level of device verification consumed.
bool udp_skb_csum_unnecessary(const skbuff *skb);
void udp_decr_checksum_unnecessary(skbuff *skb);
// Pulls the UDP header, adding it to a running software sum.
void udp_csum_pull_header(skbuff *skb);
// Whether sk did not ask for this aggregate and it must be split before queueing.
bool udp_unexpected_gso(sock *sk, skbuff *skb);

// The iterator of the per-family /proc files over the namespace's table (the private state is
// a udp_iter_state; start sets the family first).
struct udp_iter_state {
    int bucket;
    u8 family; // AF_UNSPEC: every sock
};
void *udp_seq_start(seq_file *seq, loff_t *pos);
void *udp_seq_next(seq_file *seq, void *v, loff_t *pos);
void udp_seq_stop(seq_file *seq, void *v);

} // namespace vorel

// The hash tables of connection socks (net/ipv4/inet_hashtables.cpp): the established table
// keyed by the 4-tuple (full, time-wait and request socks), the listener table keyed by local
// address and port, and the two bind tables recording which ports, and which port-address
// pairs, are in use; the lookups of the receive path, insertion and removal, the bind-bucket
// bookkeeping shared by bind and connect, and the ephemeral-port search of a connect.
// Addresses and ports are in network byte order unless a comment says host order.
#pragma once

#include <vorel/inet_sock.h>
#include <vorel/list.h>
#include <vorel/sock.h>
#include <vorel/types.h>

namespace vorel {

struct kmem_cache;
struct net;
struct skbuff;
struct timewait_row;
struct tw_sock;

// The user-lock bit of a sock whose port was chosen by connect.
constexpr u8 SOCK_CONNECT_BIND = 0x10;
// The address type of a bind2 bucket of an IPv4 sock (IPv4-mapped).
constexpr u16 IPV6_ADDR_MAPPED_TYPE = 0x1000;

// One per namespace, local port and master device.
struct tcp_bind_bucket {
    net *ib_net;
    int l3mdev;            // always 0: no layer-3 master devices
    u16 port;              // host order
    s8 fastreuse;          // -1 connect-made; 0 no shortcut; 1 all owners reuse, none listens
    s8 fastreuseport;      // -1 connect-made; 0 none; 1 same uid with reuseport; 2 only the recorded address
    kuid_t fastuid;
    in6_addr fast_v6_rcv_saddr;
    u32 fast_rcv_saddr;
    u16 fast_sk_family;
    bool fast_ipv6_only;
    hlist_node node;       // bind chain
    hlist_head bhash2;     // this port's bind2 buckets (through tcp_bind2_bucket::bhash_node)
    rcu_head rcu;
};

// One per namespace, local port, master device and local address.
struct tcp_bind2_bucket {
    net *ib_net;
    int l3mdev;
    u16 port;              // host order
    u16 addr_type;         // IPV6_ADDR_MAPPED_TYPE for an IPv4 sock, 0 for the IPv6 any address
    in6_addr v6_rcv_saddr; // an IPv4 address is stored IPv4-mapped
    hlist_node node;       // bind2 chain
    hlist_node bhash_node; // in the port bucket's list
    hlist_head owners;     // socks and time-wait socks, through skc_bind_node
    s8 fastreuse;
    s8 fastreuseport;
};

// A bucket of the established or listener table.  This uniprocessor build keeps no locks; a
// bucket is its chain head (writers run with bottom halves off, readers in softirq context).
struct inet_ehash_bucket {
    hlist_head chain;
};
struct inet_listen_hashbucket {
    hlist_head head;
};
struct inet_bind_hashbucket {
    hlist_head chain;
};

// The table set.
struct inet_hash_tables {
    inet_ehash_bucket *ehash;
    void *ehash_locks;        // never allocated: lock mask 0
    unsigned int ehash_mask;  // buckets - 1
    unsigned int ehash_locks_mask;
    kmem_cache *bind_bucket_cachep;
    inet_bind_hashbucket *bhash;
    kmem_cache *bind2_bucket_cachep;
    inet_bind_hashbucket *bhash2;
    unsigned int bhash_size;  // power of two, for both bind arrays
    unsigned int lhash2_mask;
    inet_listen_hashbucket *lhash2;
    bool pernet;
};

// The tables a namespace's TCP socks live in.
inline inet_hash_tables *tcp_or_dccp_get_hashinfo(const sock *sk);

// The established secret (drawn once) and the connect-time perturbation table.
extern u32 inet_ehash_secret;
void inet_init_ehash_secret();
constexpr unsigned int INET_TABLE_PERTURB_SIZE = 1u << 16;
extern u32 *inet_table_perturb;

// Hashes.
u32 inet_ehashfn(const net *net, u32 laddr, u16 lport_host, u32 faddr, u16 fport);
u32 ipv4_portaddr_hash(const net *net, u32 saddr, unsigned int port);
u32 ipv6_portaddr_hash(const net *net, const in6_addr *addr6, unsigned int port);
inline u32 inet_bhashfn(const net *net, u16 lport_host, u32 bhash_size);
inet_bind_hashbucket *inet_bhashfn_portaddr(const inet_hash_tables *h, const sock *sk, const net *net, u16 port);
inet_bind_hashbucket *inet_bhash2_addr_any_hashbucket(const sock *sk, const net *net, int port);
inet_listen_hashbucket *inet_lhash2_bucket_sk(inet_hash_tables *h, sock *sk);
inline inet_ehash_bucket *inet_ehash_bucket_of(inet_hash_tables *h, u32 hash) { return &h->ehash[hash & h->ehash_mask]; }

// The established match of an entry (port pair: foreign port high, local port low in network
// order of each; addresses foreign, local; bound device 0 or one of the given).
bool inet_match(const net *net, const sock *sk, u32 saddr, u32 daddr, u32 ports, int dif, int sdif);
inline u32 inet_ports(u16 sport_net, u16 dport_net) { return u32(sport_net) << 16 | dport_net; }

// Lookups.
sock *__inet_lookup_established(const net *net, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif, int sdif);
sock *__inet_lookup_listener(const net *net, skbuff *skb, int doff, u32 saddr, u16 sport, u32 daddr, u16 hnum,
                             int dif, int sdif);
// Established, then listener; the listener carries a reference too (taken here); *refcounted
// false when none was taken (only for a listener without one to take).
sock *__inet_lookup(net *net, skbuff *skb, int doff, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif, int sdif,
                    bool *refcounted);
sock *inet_lookup_run_sk_lookup(const net *net, int protocol, skbuff *skb, int doff, u32 saddr, u16 sport, u32 daddr,
                                u16 hnum, int dif);
sock *inet_lookup_reuseport(const net *net, sock *sk, skbuff *skb, int doff, u32 saddr, u16 sport, u32 daddr,
                            u16 hnum);

// Insertion and removal.
bool inet_ehash_insert(sock *sk, sock *osk, bool *found_dup_sk);
bool inet_ehash_nolisten(sock *sk, sock *osk, bool *found_dup_sk);
int inet_hash(sock *sk);
int __inet_hash(sock *sk, sock *osk);
void inet_unhash(sock *sk);

// Bind buckets.
tcp_bind_bucket *inet_bind_bucket_create(kmem_cache *cachep, net *net, inet_bind_hashbucket *head, u16 snum,
                                         int l3mdev);
void inet_bind_bucket_destroy(tcp_bind_bucket *tb);
bool inet_bind_bucket_match(const tcp_bind_bucket *tb, const net *net, u16 port, int l3mdev);
tcp_bind2_bucket *inet_bind2_bucket_create(kmem_cache *cachep, net *net, inet_bind_hashbucket *head,
                                           tcp_bind_bucket *tb, const sock *sk);
// Fills a spare bucket as create does.
void inet_bind2_bucket_init(tcp_bind2_bucket *tb2, net *net, inet_bind_hashbucket *head, tcp_bind_bucket *tb,
                            const sock *sk);
void inet_bind2_bucket_destroy(kmem_cache *cachep, tcp_bind2_bucket *tb2);
tcp_bind2_bucket *inet_bind2_bucket_find(const inet_bind_hashbucket *head, const net *net, u16 port, int l3mdev,
                                         const sock *sk);
bool inet_bind2_bucket_match_addr_any(const tcp_bind2_bucket *tb, const net *net, u16 port, int l3mdev,
                                      const sock *sk);
void inet_bind_hash(sock *sk, tcp_bind_bucket *tb, tcp_bind2_bucket *tb2, u16 port);
void inet_put_port(sock *sk);
int __inet_inherit_port(const sock *sk, sock *child);
int inet_bhash2_update_saddr(sock *sk, void *saddr, int family);
void inet_bhash2_reset_saddr(sock *sk);

// Connect-time port search.
using inet_check_established_fn = int (*)(timewait_row *death_row, sock *sk, u16 lport, tw_sock **twp, bool rcu_lookup,
                                          u32 hash);
int __inet_check_established(timewait_row *death_row, sock *sk, u16 lport, tw_sock **twp, bool rcu_lookup,
                             u32 hash);
int __inet_hash_connect(timewait_row *death_row, sock *sk, u64 port_offset, u32 hash_port0,
                        inet_check_established_fn check_established);
int inet_hash_connect(timewait_row *death_row, sock *sk);

// Tables.
inet_hash_tables *inet_pernet_hashinfo_alloc(inet_hash_tables *hashinfo, unsigned int ehash_entries);
void inet_pernet_hashinfo_free(inet_hash_tables *hashinfo);
void inet_hashinfo2_init(inet_hash_tables *h, const char *name, unsigned long numentries, int scale,
                         unsigned long low_limit, unsigned long high_limit);
// The 16-bit counters of the connect-time search (allocated by inet_hashinfo2_init).
void inet_table_perturb_fill();

// Drops a reference of a sock of any kind.
void sock_gen_put(sock *sk);

} // namespace vorel

#include <vorel/net_namespace.h>
#include <vorel/netns_ipv4.h>

namespace vorel {

inline inet_hash_tables *tcp_or_dccp_get_hashinfo(const sock *sk) { return sock_net(sk)->ipv4.tcp_tables; }
inline u32 inet_bhashfn(const net *net, u16 lport_host, u32 bhash_size)
{
    return (u32(lport_host) + net_hash_mix(net)) & (bhash_size - 1);
}
// Whether "ip_local_reserved_ports" holds port (no automatic choice takes it).
inline bool inet_is_local_reserved_port(const net *net, unsigned int port)
{
    const unsigned long *bits = net->ipv4.sysctl_local_reserved_ports;
    return bits && test_bit(port, bits);
}
// The sock of a bind bucket's owner-list node.
inline sock *sk_of_bind_node(hlist_node *n)
{
    return reinterpret_cast<sock *>(reinterpret_cast<char *>(n) - offsetof(sock_common, skc_bind_node));
}

} // namespace vorel

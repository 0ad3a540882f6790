// Inet peers (net/ipv4/inetpeer.cpp): one small long-lived record per remote address of a
// namespace, shared by the rate limits of ICMP errors and redirects and by reassembly.  The
// records of a base live in a red-black tree read without locks under RCU (a sequence counter
// tells readers of writers); idle records are collected on the insertion path.
#pragma once

#include <vorel/atomic.h>
#include <vorel/rbtree.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/seqlock.h>
#include <vorel/types.h>

namespace vorel {

struct net;

// A peer's key: the address in a4 (IPv4, second word 0) or a6, and the family (2 or 10).
struct inetpeer_addr {
    union {
        u32 a4[2]; // network order
        u32 a6[4]; // network order
        u32 key[4];
    };
    u16 family;
};

constexpr unsigned int INETPEER_METRICS_NEW = ~0u;

struct inet_peer {
    rbtree_node rb_node;
    inetpeer_addr daddr;
    u32 metrics[17];       // the first is all-ones at creation
    u32 rate_tokens;       // ticks
    u32 n_redirects;
    u32 rate_last;          // ticks
    // The fragment identifier counter; its storage becomes the RCU head when freed.
    union {
        atomic_t rid;
        rcu_head rcu;
    };
    u32 dtime;             // last use, ticks
    refcount_t refcnt;     // 1: only the tree
};

// A namespace's tree of one family.
struct inet_peer_base {
    rbtree_root rb_root;
    seqlock_t lock;
    int total;
};

void inet_peer_base_init(inet_peer_base *base);
// The record of the key, created when missing; null only when memory ran out.  The caller is
// inside an RCU read-side section and holds no reference (refcount_inc_not_zero to keep it).
inet_peer *inet_getpeer(inet_peer_base *base, const inetpeer_addr *daddr);

inline void inetpeer_set_addr_v4(inetpeer_addr *iaddr, u32 ip)
{
    iaddr->a4[0] = ip;
    iaddr->a4[1] = 0;
    iaddr->family = 2;
}
inline void inetpeer_set_addr_v6(inetpeer_addr *iaddr, const u8 *in6)
{
    __builtin_memcpy(iaddr->a6, in6, 16);
    iaddr->family = 10;
}
inline inet_peer *inet_getpeer_v4(inet_peer_base *base, u32 v4daddr)
{
    inetpeer_addr daddr;
    inetpeer_set_addr_v4(&daddr, v4daddr);
    return inet_getpeer(base, &daddr);
}
inline inet_peer *inet_getpeer_v6(inet_peer_base *base, const u8 *v6daddr)
{
    inetpeer_addr daddr;
    inetpeer_set_addr_v6(&daddr, v6daddr);
    return inet_getpeer(base, &daddr);
}

// Drops a reference; the last frees the record after a grace period.
void inet_putpeer(inet_peer *p);
// Token-bucket admission (a burst of six, then one per timeout ticks); a null peer passes.
bool inet_peer_xrlim_allow(inet_peer *peer, int timeout);
// Empties the tree (namespace teardown; nobody else uses the base).
void inetpeer_invalidate_tree(inet_peer_base *base);

// The IPv4 base of a namespace, and the start-up of the record cache.
int ipv4_inetpeer_init(net *net);
void ipv4_inetpeer_exit(net *net);
void inet_initpeers();

} // namespace vorel

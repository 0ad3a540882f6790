// IPv6 reassembly (net/ipv6/reassembly.cpp): the handler of the fragment header on the shared
// fragment-queue engine, the IPv6 queue record and its key, and the namespace's settings.
#pragma once

#include <vorel/inet_frag.h>
#include <vorel/types.h>

namespace vorel {

struct net;
struct skbuff;
struct timer_list;

// One packet being reassembled: the engine's head (its key is the ipv6_frag_key: source,
// destination, identification, user, and the receiving interface for link-local and multicast
// destinations), then the IPv6 part.
struct frag_queue {
    inet_frag_queue q;
    int iif;          // device of the last fragment (the expiry error leaves through it)
    u16 nhoffset;     // next-header offset of the first fragment
    u8 ecn;           // IPFRAG_ECN_* bits of every fragment
};

// Defaults of the namespace's settings.
constexpr long IPV6_FRAG_HIGH_THRESH = 4 * 1024 * 1024, IPV6_FRAG_LOW_THRESH = 3 * 1024 * 1024;

// 1: skb is the whole packet (resubmit); negative: consumed (queued or dropped).
int ipv6_frag_rcv(skbuff *skb);
void ip6_frag_expire(timer_list *t);
int ipv6_frag_init();
void ipv6_frag_exit();

} // namespace vorel

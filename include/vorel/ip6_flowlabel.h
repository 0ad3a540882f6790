// IPv6 flow labels (net/ipv6/ip6_flowlabel.cpp): labels leased to sockets through the
// IPV6_FLOWLABEL_MGR option, shared, renewed and released, kept reserved for a linger time
// after their last user and collected by a timer; the send paths' check that a sock sends only
// labels it holds, the merge of a label's options into a datagram's, and /proc/net/ip6_flowlabel.
#pragma once

#include <vorel/atomic.h>
#include <vorel/ipv6_sock.h>
#include <vorel/rcupdate.h>
#include <vorel/types.h>

namespace vorel {

struct net;
struct pid;
struct sock;

// Share modes of a label.
constexpr u8 IPV6_FL_S_NONE = 0, IPV6_FL_S_EXCL = 1, IPV6_FL_S_PROCESS = 2, IPV6_FL_S_USER = 3,
             IPV6_FL_S_ANY = 255;
// Actions and flags of a request.
constexpr u8 IPV6_FL_A_GET = 0, IPV6_FL_A_PUT = 1, IPV6_FL_A_RENEW = 2;
constexpr u16 IPV6_FL_F_CREATE = 1, IPV6_FL_F_EXCL = 2, IPV6_FL_F_REFLECT = 4, IPV6_FL_F_REMOTE = 8;

constexpr int IPV6_FLOWLABEL_MGR = 32, IPV6_FLOWINFO_SEND = 33;

// The request of IPV6_FLOWLABEL_MGR (32 bytes; options as control messages may follow).
struct in6_flowlabel_req {
    in6_addr flr_dst;
    u32 flr_label;   // network order
    u8 flr_action;
    u8 flr_share;
    u16 flr_flags;
    u16 flr_expires; // seconds
    u16 flr_linger;  // seconds
    u32 __flr_pad;
};
static_assert(sizeof(in6_flowlabel_req) == 32);

// One leased label.
struct ipv6_flow_label {
    ipv6_flow_label *next;   // hash chain (RCU)
    u32 label;               // network order
    atomic_t users;
    in6_addr dst;
    ipv6_tx_options *opt;    // options sent with the label (no fragmentable part), or null
    unsigned long linger;    // ticks
    rcu_head rcu;
    u8 share;
    union {
        ::vorel::pid *proc;   // share 2 (the thread group)
        u32 uid;             // share 3 (effective uid)
    } owner;
    unsigned long lastuse;
    unsigned long expires;
    ::vorel::net *fl_net;
};

// A sock's lease of one label (the list hangs from ipv6_sock_info::ipv6_fl_list).
struct ipv6_fl_socklist {
    ipv6_fl_socklist *next;
    ipv6_flow_label *fl;
    rcu_head rcu;
};

// Whether any label is leased exclusively (the send paths then check a sock's label).
bool fl6_exclusive_in_use(net *net);

// The sock's lease of the 20-bit label of `label` (network order), held (users + 1), or null.
ipv6_flow_label *__fl6_sock_lookup(sock *sk, u32 label);
// The same, or an -ENOENT error pointer when labels are leased exclusively in the namespace and
// the sock holds none of that value; null when any label may be sent.
ipv6_flow_label *fl6_sock_lookup(sock *sk, u32 label);
// Drops the hold a lookup took.
void fl6_sock_release(ipv6_flow_label *fl);
// The options a datagram sends with label fl: the label's unfragmentable headers merged with
// the send's (built in opt_space when both exist).
ipv6_tx_options *fl6_merge_options(ipv6_tx_options *opt_space, ipv6_flow_label *fl, ipv6_tx_options *fopt);
// Releases every lease of a sock.
void fl6_free_socklist(sock *sk);

// IPV6_FLOWLABEL_MGR set, and the get form (fills req for the sock's current label).
int ipv6_flowlabel_opt(sock *sk, sockptr_t optval, int optlen);
int ipv6_flowlabel_opt_get(sock *sk, in6_flowlabel_req *freq, int flags);

int ip6_flowlabel_init();
void ip6_flowlabel_cleanup();

} // namespace vorel

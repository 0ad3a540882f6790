// IPv6 neighbour discovery: the "ndisc_cache" neighbour table, the wire formats of router and
// neighbour solicitations and advertisements, redirects and their options, the parsed-options
// record, the senders, the receiver the ICMPv6 input hands types 133-137 to, and the start-up.
#pragma once

#include <vorel/byteorder.h>
#include <vorel/checksum.h>
#include <vorel/icmpv6.h>
#include <vorel/neighbour.h>
#include <vorel/types.h>

namespace vorel {

struct net;
struct net_device;
struct netlink_extack;
struct skbuff;
struct sock;
struct inet6_dev;
struct pneigh_entry;
struct ctl_table;

extern neigh_table nd_tbl;

// ICMPv6 types of neighbour discovery.
constexpr u8 NDISC_ROUTER_SOLICITATION = 133, NDISC_ROUTER_ADVERTISEMENT = 134, NDISC_NEIGHBOUR_SOLICITATION = 135,
             NDISC_NEIGHBOUR_ADVERTISEMENT = 136, NDISC_REDIRECT = 137;

// Option types.
enum : u8 {
    ND_OPT_SOURCE_LL_ADDR = 1,
    ND_OPT_TARGET_LL_ADDR = 2,
    ND_OPT_PREFIX_INFO = 3,
    ND_OPT_REDIRECT_HDR = 4,
    ND_OPT_MTU = 5,
    ND_OPT_NONCE = 14,
    __ND_OPT_ARRAY_MAX,
    ND_OPT_ROUTE_INFO = 24,
    ND_OPT_RDNSS = 25,
    ND_OPT_DNSSL = 31,
    ND_OPT_6CO = 34,
    ND_OPT_CAPTIVE_PORTAL = 37,
    ND_OPT_PREF64 = 38,
};

// Fixed sizes counted from the ICMPv6 header.
constexpr unsigned int NDISC_RS_LEN = 8, NDISC_RA_LEN = 16, NDISC_NS_LEN = 24, NDISC_NA_LEN = 24,
                       NDISC_RD_LEN = 40;
// Room a redirect leaves for its options and the redirected packet (1280 - 40 - 40).
constexpr unsigned int NDISC_REDIRECT_BUDGET = 1200;
constexpr int NDISC_NONCE_LEN = 6;

// Neighbour advertisement flags (the first word after the ICMPv6 type, code and checksum).
constexpr u32 ND_NA_FLAG_ROUTER = 0x80000000, ND_NA_FLAG_SOLICITED = 0x40000000,
              ND_NA_FLAG_OVERRIDE = 0x20000000;
// Router advertisement flags.
constexpr u8 ND_RA_FLAG_MANAGED = 0x80, ND_RA_FLAG_OTHER = 0x40;

// Neighbour-discovery node type marks of received packets (skb->ndisc_nodetype).
constexpr u8 NDISC_NODETYPE_UNSPEC = 0, NDISC_NODETYPE_HOST = 1, NDISC_NODETYPE_NODEFAULT = 2,
             NDISC_NODETYPE_DEFAULT = 3;

// The 4-byte ICMPv6 header every message starts with (the same bytes as the ICMPv6 record).
struct nd_icmp6_head {
    u8 icmp6_type;
    u8 icmp6_code;
    be16 icmp6_cksum;
};

// Neighbour solicitation (135) and advertisement (136).
struct nd_msg {
    nd_icmp6_head icmph;
    be32 flags;                  // advertisement flags; reserved in a solicitation
    in6_addr target;
    u8 opt[];
};
static_assert(sizeof(nd_msg) == NDISC_NS_LEN);

// Router solicitation (133).
struct rs_msg {
    nd_icmp6_head icmph;
    be32 reserved;
    u8 opt[];
};
static_assert(sizeof(rs_msg) == NDISC_RS_LEN);

// Router advertisement (134).
struct ra_msg {
    nd_icmp6_head icmph;
    u8 hop_limit;
    u8 ra_flags;                 // ND_RA_FLAG_*
    be16 router_lifetime;        // seconds
    be32 reachable_time;         // ms
    be32 retrans_timer;          // ms
    u8 opt[];
};
static_assert(sizeof(ra_msg) == NDISC_RA_LEN);

// Redirect (137).
struct rd_msg {
    nd_icmp6_head icmph;
    be32 reserved;
    in6_addr target;
    in6_addr dest;
    u8 opt[];
};
static_assert(sizeof(rd_msg) == NDISC_RD_LEN);

// The header of every option; nd_opt_len counts units of 8 bytes (0 is invalid).
struct nd_opt_hdr {
    u8 nd_opt_type;
    u8 nd_opt_len;
};

// The prefix information option (32 bytes).
struct prefix_info {
    u8 type;
    u8 length;
    u8 prefix_len;
    u8 flags;                    // PREFIX_INFO_*
    be32 valid;                  // seconds
    be32 prefered;               // seconds
    be32 reserved2;
    in6_addr prefix;
};
static_assert(sizeof(prefix_info) == 32);
constexpr u8 PREFIX_INFO_ONLINK = 0x80, PREFIX_INFO_AUTOCONF = 0x40, PREFIX_INFO_ROUTERADDR = 0x20,
             PREFIX_INFO_PREFERPD = 0x10;

// What ndisc_parse_options files: slot 0 the last prefix information option, slots 1-14 the
// first option of each type; the user options (prefix information, recursive DNS servers, DNS
// search list, 6LoWPAN context, captive portal, PREF64) from the first to the last.
struct ndisc_options {
    nd_opt_hdr *nd_opt_array[__ND_OPT_ARRAY_MAX];
    nd_opt_hdr *nd_useropts;
    nd_opt_hdr *nd_useropts_end;
};
#define nd_opts_src_lladdr nd_opt_array[ND_OPT_SOURCE_LL_ADDR]
#define nd_opts_tgt_lladdr nd_opt_array[ND_OPT_TARGET_LL_ADDR]
#define nd_opts_pi nd_opt_array[ND_OPT_PREFIX_INFO]
#define nd_opts_pi_end nd_opt_array[0]
#define nd_opts_rh nd_opt_array[ND_OPT_REDIRECT_HDR]
#define nd_opts_mtu nd_opt_array[ND_OPT_MTU]
#define nd_opts_nonce nd_opt_array[ND_OPT_NONCE]

// Drop reasons of the receiver.
constexpr drop_reason SKB_DROP_REASON_IPV6_NDISC_FRAG = 98, SKB_DROP_REASON_IPV6_NDISC_HOP_LIMIT = 99,
                      SKB_DROP_REASON_IPV6_NDISC_BAD_CODE = 100, SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS = 101,
                      SKB_DROP_REASON_IPV6_NDISC_NS_OTHERHOST = 102;

// ---- options -----------------------------------------------------------------------------------

// Link-layer address padding on the device (2 on InfiniBand, else 0).
int ndisc_addr_option_pad(unsigned short type);
// The size of a link-layer address option for a device: (len + pad + 2 + 7) & ~7.
int __ndisc_opt_addr_space(unsigned char addr_len, int pad);
int ndisc_opt_addr_space(const net_device *dev, u8 icmp6_type);
// The address an option carries for dev, or null when its length is not the device's.
u8 *ndisc_opt_addr_data(nd_opt_hdr *p, const net_device *dev);
// Walks len bytes of options into ndopts: ndopts, or null for a malformed list.
ndisc_options *ndisc_parse_options(const net_device *dev, u8 *opt, int opt_len, ndisc_options *ndopts);
// The option after cur among the prefix-information ones up to end, and among the user ones.
nd_opt_hdr *ndisc_next_option(nd_opt_hdr *cur, nd_opt_hdr *end);
nd_opt_hdr *ndisc_next_useropt(const net_device *dev, nd_opt_hdr *cur, nd_opt_hdr *end);
void __ndisc_fill_addr_option(skbuff *skb, int type, const void *data, int data_len, int pad);
void ndisc_fill_addr_option(skbuff *skb, int type, const void *data, u8 icmp6_type);

// The link-layer group of an IPv6 multicast address: 0, or -EINVAL when the device type has
// none (dir nonzero takes the broadcast address for other types).
int ndisc_mc_map(const in6_addr *addr, u8 *buf, net_device *dev, int dir);

// ---- table operations ----------------------------------------------------------------------------

u32 ndisc_hash(const void *pkey, const net_device *dev, u32 *hash_rnd);
bool ndisc_key_eq(const neighbour *n, const void *pkey);
int ndisc_is_multicast(const void *pkey);
bool ndisc_allow_add(const net_device *dev, netlink_extack *extack);
void ndisc_update(const net_device *dev, neighbour *neigh, const u8 *lladdr, u8 state, u32 flags, u8 icmp6_type,
                  ndisc_options *ndopts);

// ---- senders -------------------------------------------------------------------------------------

// Solicitation for target to daddr from saddr (null: a usable link-local address of the device),
// with a nonce option when nonce is nonzero (the first 6 bytes of its memory).
void ndisc_send_ns(net_device *dev, const in6_addr *solicit, const in6_addr *daddr, const in6_addr *saddr,
                   u64 nonce);
skbuff *ndisc_ns_create(net_device *dev, const in6_addr *solicit, const in6_addr *saddr, u64 nonce);
void ndisc_send_na(net_device *dev, const in6_addr *daddr, const in6_addr *solicited_addr, bool router,
                   bool solicited, bool override, bool inc_opt);
void ndisc_send_unsol_na(net_device *dev);
void ndisc_send_rs(net_device *dev, const in6_addr *saddr, const in6_addr *daddr);
// A redirect for the sender of forwarded packet skb naming target as the better next hop.
void ndisc_send_redirect(skbuff *skb, const in6_addr *target);
// Sends a built message (the transport header at its ICMPv6 header) from saddr to daddr.
void ndisc_send_skb(skbuff *skb, const in6_addr *daddr, const in6_addr *saddr);

// ---- receiver ------------------------------------------------------------------------------------

// One ND message (its transport header at the ICMPv6 header): SKB_CONSUMED when used, else the
// reason it was not; the caller frees the packet.
drop_reason ndisc_rcv(skbuff *skb);

// ---- settings and life cycle ---------------------------------------------------------------------

int ndisc_ifinfo_sysctl_change(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
int ndisc_init();
int ndisc_net_init(net *n);
void ndisc_net_exit(net *n);
int ndisc_late_init();
void ndisc_late_cleanup();
void ndisc_cleanup();

// The solicited-node group of addr: ff02::1:ff00:0/104 with its last three bytes.
inline void addrconf_addr_solict_mult(const in6_addr *addr, in6_addr *solicited)
{
    static constexpr u8 head[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
    for (int i = 0; i < 13; i++)
        solicited->s6_addr[i] = head[i];
    solicited->s6_addr[13] = addr->s6_addr[13];
    solicited->s6_addr[14] = addr->s6_addr[14];
    solicited->s6_addr[15] = addr->s6_addr[15];
}
inline bool ipv6_addr_is_solict_mult(const in6_addr *a)
{
    static constexpr u8 head[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
    for (int i = 0; i < 13; i++)
        if (a->s6_addr[i] != head[i])
            return false;
    return true;
}

} // namespace vorel

// IPv6 neighbour discovery: the "ndisc_cache" neighbour table (keys, hashing, entry
// construction by device type, proxy entries), the builders and senders of neighbour and
// router solicitations, neighbour advertisements and redirects with their options, and the
// receiver of all five message types.  Solicitations resolve link-layer addresses for the
// neighbour core and carry duplicate address detection's probes (with the nonce that tells our
// own looped-back probe from another node's); advertisements and solicitations received for a
// tentative address report the conflict to the address code; router advertisements feed the
// default routes, reachable and retransmission times, the link MTU, prefixes and user options.
#include <vorel/addrconf.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/icmpv6.h>
#include <vorel/ip6_fib.h>
#include <vorel/ip6_route.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jiffies.h>
#include <vorel/mcast6.h>
#include <vorel/ndisc.h>
#include <vorel/neighbour.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/notifier.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/etherdevice.h>
#include <vorel/inet_sock.h>
#include <vorel/inetpeer.h>
#include <vorel/random.h>
#include <vorel/rtnetlink.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <uapi/vorel/if_ether.h>

namespace vorel {

// Sends and receives the ICMPv6 messages that keep this neighbour table current. Outgoing messages
// are built in a buffer from ndisc_alloc_skb, with the ICMPv6 part written first, and end in
// ndisc_send_skb, which finds a route if none is attached, computes the checksum and puts the IPv6
// header in front. Incoming ones enter at ndisc_rcv, which makes the packet linear and checks it
// before a handler for its type parses the options and updates the sender's or target's entry
// through ndisc_update. Handlers leave the packet with their caller and return a drop reason.
// ndisc_init must set up the table before ndisc_late_init lets device events reach it.
constinit neigh_table nd_tbl = {};

namespace {

constexpr u32 RTNLGRP_ND_USEROPT = 20;
constexpr int RTM_NEWNDUSEROPT = 68;
constexpr u16 ARPHRD_ETHER_T = 1, ARPHRD_IEEE802_T = 6, ARPHRD_ARCNET_T = 7, ARPHRD_INFINIBAND_T = 32,
              ARPHRD_FDDI_T = 774, ARPHRD_IPGRE_T = 778;
constexpr unsigned int ICMPV6_ROUTER_PREF_MEDIUM = 0;

// The link-local all-nodes group: destination of unsolicited advertisements, and of answers to a
// duplicate-detection probe, whose sender has no address to reply to.
constexpr in6_addr all_nodes = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}};

// Selects the options that ndisc_router_discovery passes on to user space. Prefix information is
// on this list as well as being handled by the kernel, so such an option is both applied and
// reported.
bool ndisc_is_useropt(const net_device *, const nd_opt_hdr *opt)
{
    switch (opt->nd_opt_type) {
    case ND_OPT_PREFIX_INFO:
    case ND_OPT_RDNSS:
    case ND_OPT_DNSSL:
    case ND_OPT_6CO:
    case ND_OPT_CAPTIVE_PORTAL:
    case ND_OPT_PREF64:
        return true;
    default:
        return false;
    }
}

// Accepts a null device and gives null for it. Takes no reference, unlike in6_dev_get, so the
// result must not be put.
inet6_dev *in6_dev_of(const net_device *dev) { return dev ? __in6_dev_get(const_cast<net_device *>(dev)) : nullptr; }

int ndisc_forwarding(const inet6_dev *idev) { return idev->conf.forwarding; }

} // namespace

// ---- options ------------------------------------------------------------------------------------

int ndisc_addr_option_pad(unsigned short type) { return type == ARPHRD_INFINIBAND_T ? 2 : 0; }

// Rounds the two header bytes, the pad and the address up to the 8-byte unit in which option
// lengths are counted. A 6-byte Ethernet address gives (6 + 0 + 2 + 7) & ~7 = 8; a 20-byte
// InfiniBand address with pad 2 gives 31 & ~7 = 24.
int __ndisc_opt_addr_space(unsigned char addr_len, int pad) { return (addr_len + pad + 2 + 7) & ~7; }

int ndisc_opt_addr_space(const net_device *dev, u8) { return __ndisc_opt_addr_space(dev->addr_len, ndisc_addr_option_pad(dev->type)); }

// Returns the address bytes inside a link-layer address option, or null when the option's length
// is not exactly the one this device's address needs. Callers treat null as a malformed message
// and drop it, so a later copy of dev->addr_len bytes stays within the option.
u8 *ndisc_opt_addr_data(nd_opt_hdr *p, const net_device *dev)
{
    int lladdrlen = p->nd_opt_len << 3;
    if (lladdrlen != ndisc_opt_addr_space(dev, 0))
        return nullptr;
    return reinterpret_cast<u8 *>(p + 1) + ndisc_addr_option_pad(dev->type);
}

// Walks the options once and records pointers into the packet, not copies, so ndopts is valid only
// while the packet data stays in place. Returns null when ndopts is null, an option is cut short
// or an option has length zero. An empty option area is valid and leaves all pointers null.
// Unknown types are stepped over without error.
ndisc_options *ndisc_parse_options(const net_device *dev, u8 *opt, int opt_len, ndisc_options *ndopts)
{
    if (!ndopts)
        return nullptr;
    memset(ndopts, 0, sizeof(*ndopts));
    auto *nd_opt = reinterpret_cast<nd_opt_hdr *>(opt);
    while (opt_len) {
        if (opt_len < int(sizeof(nd_opt_hdr)))
            return nullptr;
        // The length byte counts 8-byte units, so 3 means 24 bytes. Zero is refused because the
        // walk would then never advance, and a length beyond the bytes left would carry it past
        // the packet.
        int l = nd_opt->nd_opt_len << 3;
        if (opt_len < l || l == 0)
            return nullptr;
        switch (nd_opt->nd_opt_type) {
        case ND_OPT_SOURCE_LL_ADDR:
        case ND_OPT_TARGET_LL_ADDR:
        case ND_OPT_MTU:
        case ND_OPT_NONCE:
        case ND_OPT_REDIRECT_HDR:
            // Later duplicates are ignored.
            if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
                ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
            break;
        // Prefix options may repeat. The array keeps the first and nd_opts_pi_end follows the
        // last, which gives ndisc_next_option its bounds.
        case ND_OPT_PREFIX_INFO:
            ndopts->nd_opts_pi_end = nd_opt;
            if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
                ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
            break;
        default:
            break;
        }
        // This test is separate from the switch because the two sets overlap: a prefix option is
        // recorded in both ranges. The range from first to last user option may hold other types
        // in between, which ndisc_next_useropt skips.
        if (ndisc_is_useropt(dev, nd_opt)) {
            ndopts->nd_useropts_end = nd_opt;
            if (!ndopts->nd_useropts)
                ndopts->nd_useropts = nd_opt;
        }
        opt_len -= l;
        nd_opt = reinterpret_cast<nd_opt_hdr *>(reinterpret_cast<u8 *>(nd_opt) + l);
    }
    return ndopts;
}

// Steps from cur to the next option of the same type. The end argument must be the last option of
// that type as recorded by ndisc_parse_options, since the lengths are not checked again here and
// the option at end is itself read. Returns null once cur has reached end.
nd_opt_hdr *ndisc_next_option(nd_opt_hdr *cur, nd_opt_hdr *end)
{
    if (!cur || !end || cur >= end)
        return nullptr;
    int type = cur->nd_opt_type;
    do {
        cur = reinterpret_cast<nd_opt_hdr *>(reinterpret_cast<u8 *>(cur) + (cur->nd_opt_len << 3));
    } while (cur < end && cur->nd_opt_type != type);
    return cur <= end && cur->nd_opt_type == type ? cur : nullptr;
}

// Works like ndisc_next_option, but stops at any option ndisc_is_useropt accepts, so successive
// results may differ in type.
nd_opt_hdr *ndisc_next_useropt(const net_device *dev, nd_opt_hdr *cur, nd_opt_hdr *end)
{
    if (!cur || !end || cur >= end)
        return nullptr;
    do {
        cur = reinterpret_cast<nd_opt_hdr *>(reinterpret_cast<u8 *>(cur) + (cur->nd_opt_len << 3));
    } while (cur < end && !ndisc_is_useropt(dev, cur));
    return cur <= end && ndisc_is_useropt(dev, cur) ? cur : nullptr;
}

// Appends a link-layer address option laid out as type, length, pad, address and zeroed tail. The
// caller must have sized the buffer with the same addr_len and pad, because skb_put takes the full
// rounded space. An 8-byte address without pad takes 16 bytes: 2 of header, 8 of address and 6
// zeroed at the end.
void __ndisc_fill_addr_option(skbuff *skb, int type, const void *data, int data_len, int pad)
{
    int space = __ndisc_opt_addr_space(u8(data_len), pad);
    u8 *opt = skb_put(skb, unsigned(space));
    opt[0] = u8(type);
    opt[1] = u8(space >> 3);
    memset(opt + 2, 0, size_t(pad));
    opt += pad;
    space -= pad;
    memcpy(opt + 2, data, size_t(data_len));
    data_len += 2;
    opt += data_len;
    space -= data_len;
    // The tail is cleared so that leftover buffer contents do not go out on the wire.
    if (space > 0)
        memset(opt, 0, size_t(space));
}

// Takes the address length and pad from skb->dev, so data must hold an address of that device's
// length.
void ndisc_fill_addr_option(skbuff *skb, int type, const void *data, u8)
{
    __ndisc_fill_addr_option(skb, type, data, skb->dev->addr_len, ndisc_addr_option_pad(skb->dev->type));
}

// ---- the table ----------------------------------------------------------------------------------

u32 ndisc_hash(const void *pkey, const net_device *dev, u32 *hash_rnd)
{
    // Multiplies each 32-bit word of the address by its own random factor and adds the products.
    // The device pointer is mixed into the first word, so the same link-local address on two
    // interfaces usually lands in different buckets.
    const u32 *k = static_cast<const u32 *>(pkey);
    u32 w[4];
    memcpy(w, k, 16);
    return (w[0] ^ u32(reinterpret_cast<uintptr_t>(dev))) * hash_rnd[0] + w[1] * hash_rnd[1] + w[2] * hash_rnd[2] +
           w[3] * hash_rnd[3];
}

// Compares the 16 address bytes and nothing else; the device, although part of the hash, is not
// looked at here.
bool ndisc_key_eq(const neighbour *n, const void *pkey) { return memcmp(n->primary_key, pkey, 16) == 0; }

int ndisc_is_multicast(const void *pkey) { return static_cast<const u8 *>(pkey)[0] == 0xff; }

// Writes into buf the link-layer address that carries an IPv6 multicast group, and returns 0 or
// -EINVAL when there is no mapping. The buffer must have room for the device's address length. A
// nonzero dir lets device types without a mapping of their own fall back to the broadcast address.
int ndisc_mc_map(const in6_addr *addr, u8 *buf, net_device *dev, int dir)
{
    switch (dev->type) {
    case ARPHRD_ETHER_T:
    case ARPHRD_IEEE802_T:
    case ARPHRD_FDDI_T:
        // Ethernet-style mapping: 33 33 followed by the last four bytes of the group. The
        // all-nodes group, ending in 00 00 00 01, becomes 33 33 00 00 00 01. Groups that share
        // those four bytes share a link address, so the IPv6 layer still has to filter.
        buf[0] = 0x33;
        buf[1] = 0x33;
        memcpy(buf + 2, addr->s6_addr + 12, 4);
        return 0;
    case ARPHRD_ARCNET_T:
        buf[0] = 0x00;
        return 0;
    case ARPHRD_INFINIBAND_T: {
        // Part of the address comes from the device's own broadcast address: the low four bits of
        // byte 5, and bytes 8 and 9. The last ten bytes are those of the group, which fills the
        // 20-byte address.
        const u8 *b = dev->broadcast;
        buf[0] = 0x00;
        buf[1] = 0xff;
        buf[2] = 0xff;
        buf[3] = 0xff;
        buf[4] = 0xff;
        buf[5] = u8(0x10 | (b[5] & 0xf));
        buf[6] = 0x60;
        buf[7] = 0x1b;
        buf[8] = b[8];
        buf[9] = b[9];
        memcpy(buf + 10, addr->s6_addr + 6, 10);
        return 0;
    }
    case ARPHRD_IPGRE_T: {
        // A tunnel address is four bytes of IPv4. A configured, nonzero broadcast address serves
        // for every group; without one, only an IPv4-mapped address supplies a destination, from
        // its last four bytes.
        const u8 *b = dev->broadcast;
        if (b[0] | b[1] | b[2] | b[3]) {
            memcpy(buf, b, 4);
            return 0;
        }
        if (ipv6_addr_type(addr) & IPV6_ADDR_MAPPED) {
            memcpy(buf, addr->s6_addr + 12, 4);
            return 0;
        }
        return -EINVAL;
    }
    default:
        if (dir) {
            memcpy(buf, dev->broadcast, dev->addr_len);
            return 0;
        }
        return -EINVAL;
    }
}

namespace {

void ndisc_solicit(neighbour *neigh, skbuff *skb);

// Called with a packet whose neighbour could not be resolved. The route is told of the link
// failure first, because that callback needs the packet, and the packet is freed after it.
void ndisc_error_report(neighbour *, skbuff *skb)
{
    dst_entry *dst = skb_dst(skb);
    if (dst && dst->ops && dst->ops->link_failure)
        dst->ops->link_failure(skb);
    kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_FAILED);
}

constexpr neigh_ops ndisc_generic_ops = {
    .family = AF_INET6,
    .solicit = ndisc_solicit,
    .error_report = ndisc_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};
// For devices whose header_ops has a cache callback. Unlike in the generic set, connected_output
// stays neigh_resolve_output, so a connected entry goes through the same output function as an
// unresolved one.
constexpr neigh_ops ndisc_hh_ops = {
    .family = AF_INET6,
    .solicit = ndisc_solicit,
    .error_report = ndisc_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
};
// For devices without link-layer headers. There is nothing to resolve, so solicit and error_report
// are null and packets go straight out.
constexpr neigh_ops ndisc_direct_ops = {
    .family = AF_INET6,
    .solicit = nullptr,
    .error_report = nullptr,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

// Completes a new entry whose key, device and default parms are already set. Fails with -EINVAL
// when the device has no IPv6 state. Entries that need no resolution get NUD_NOARP and a link
// address now; ordinary unicast entries keep their initial state until a solicitation is answered.
int ndisc_constructor(neighbour *neigh)
{
    net_device *dev = neigh->dev;
    auto *addr = reinterpret_cast<const in6_addr *>(neigh->primary_key);
    bool is_multicast = ipv6_addr_is_multicast(addr);
    inet6_dev *in6_dev = __in6_dev_get(dev);
    if (!in6_dev)
        return -EINVAL;
    // Swaps the entry's parameters for the device's own. The entry owns one reference on whatever
    // parms points to, so the old one is put and the new one counted before the pointer changes
    // hands.
    if (in6_dev->nd_params && neigh->parms != in6_dev->nd_params) {
        neigh_parms_put(neigh->parms);
        refcount_inc(&in6_dev->nd_params->refcnt);
        neigh->parms = in6_dev->nd_params;
    }
    neigh->type = is_multicast ? RTN_MULTICAST : RTN_UNICAST;
    // Without header_ops no link address is ever written, so the entry is finished here and the ha
    // field is left as it is.
    if (!dev->header_ops) {
        neigh->nud_state = NUD_NOARP;
        neigh->ops = &ndisc_direct_ops;
        neigh->output = neigh_direct_output;
        return 0;
    }
    // The order of these tests matters: a group on a loopback or NOARP device is still mapped as
    // multicast, and a NOARP point-to-point device uses its own dev_addr instead of the broadcast
    // address.
    if (is_multicast) {
        neigh->nud_state = NUD_NOARP;
        ndisc_mc_map(addr, neigh->ha, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
        if (dev->flags & IFF_LOOPBACK)
            neigh->type = RTN_LOCAL;
    } else if (dev->flags & IFF_POINTOPOINT) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->broadcast, dev->addr_len);
    }
    neigh->ops = dev->header_ops->cache ? &ndisc_hh_ops : &ndisc_generic_ops;
    // Must follow the state and ops assignments, as it reads both. NUD_NOARP counts as a valid
    // state, so those entries start on the connected path, while others start on the path that
    // triggers resolution.
    neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
    return 0;
}

// Joins the solicited-node group of the proxied address, since solicitations for it are sent to
// that group and the device might otherwise not receive them. The group depends on the low 24 bits
// of the address, so several addresses can share one, and joins are counted.
int pndisc_constructor(pneigh_entry *n)
{
    auto *addr = reinterpret_cast<const in6_addr *>(n->key);
    net_device *dev = n->dev;
    if (!dev || !__in6_dev_get(dev))
        return -EINVAL;
    in6_addr maddr;
    addrconf_addr_solict_mult(addr, &maddr);
    ipv6_dev_mc_inc(dev, &maddr);
    return 0;
}

// Drops the membership taken by pndisc_constructor. If the device's IPv6 state is already gone
// there is no membership list left to change, so it returns without doing anything.
void pndisc_destructor(pneigh_entry *n)
{
    auto *addr = reinterpret_cast<const in6_addr *>(n->key);
    net_device *dev = n->dev;
    if (!dev || !__in6_dev_get(dev))
        return;
    in6_addr maddr;
    addrconf_addr_solict_mult(addr, &maddr);
    ipv6_dev_mc_dec(dev, &maddr);
}

drop_reason ndisc_recv_ns(skbuff *skb);

// Runs a solicitation that ndisc_recv_ns put on the proxy queue through that function again once
// its delay is over. The queued clone belongs to this path, so it is freed here whatever the
// outcome.
void pndisc_redo(skbuff *skb)
{
    drop_reason r = ndisc_recv_ns(skb);
    kfree_skb_reason(skb, r);
}

} // namespace

// Refuses new entries on a device without IPv6 state or with IPv6 switched off, and leaves the
// reason in extack for the netlink caller.
bool ndisc_allow_add(const net_device *dev, netlink_extack *extack)
{
    inet6_dev *idev = in6_dev_of(dev);
    if (!idev || idev->conf.disable_ipv6) {
        nl_set_err_msg(extack, "IPv6 is disabled on this device");
        return false;
    }
    return true;
}

// The single point through which the handlers below change an entry. A null lladdr means the
// message carried no link-layer address. The message type and parsed options are accepted but not
// used.
void ndisc_update(const net_device *, neighbour *neigh, const u8 *lladdr, u8 state, u32 flags, u8, ndisc_options *)
{
    // No device here has neighbour-discovery operations of its own: the generic update only.
    neigh_update(neigh, lladdr, state, flags, 0);
}

// ---- sending ------------------------------------------------------------------------------------

namespace {

// Allocates a buffer for len bytes of ICMPv6 message and reserves room in front for the link and
// IPv6 headers. A link header of 14 bytes is rounded up to 16, so with the 40-byte IPv6 header 56
// bytes are reserved. len must cover the message and its options, as the builders append with
// skb_put. Returns null on failure; the allocation is atomic, so it cannot sleep.
skbuff *ndisc_alloc_skb(net_device *dev, int len)
{
    int hlen = int(ll_reserved_space(dev)), tlen = int(dev->needed_tailroom);
    skbuff *skb = alloc_skb(unsigned(((hlen + 15) & ~15) + int(sizeof(ipv6hdr)) + len + tlen), GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->dev = dev;
    skb_reserve(skb, ((hlen + 15) & ~15) + int(sizeof(ipv6hdr)));
    // Marks where the ICMPv6 message will begin. ndisc_send_skb finds the message through this
    // mark, so the builder must put its header first.
    skb_reset_transport_header(skb);
    // Owned by the namespace's control sock (charged to it, its send limit not applied).
    if (sock *sk = dev_net(dev)->ipv6.ndisc_sk)
        skb_set_owner_w(skb, sk);
    return skb;
}

// Pushes the IPv6 header into the room ndisc_alloc_skb reserved. len is the ICMPv6 length alone,
// so it has to be measured before this push enlarges skb->len.
void ip6_nd_hdr(skbuff *skb, const in6_addr *saddr, const in6_addr *daddr, int hop_limit, int len)
{
    inet6_dev *idev = __in6_dev_get(skb->dev);
    unsigned int tclass = idev ? unsigned(READ_ONCE(idev->conf.ndisc_tclass)) : 0;
    skb_push(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    ipv6hdr *hdr = ipv6_hdr(skb);
    ip6_flow_hdr(hdr, tclass, 0);
    hdr->payload_len = cpu_to_be16(u16(len));
    hdr->nexthdr = IPPROTO_ICMPV6;
    hdr->hop_limit = u8(hop_limit);
    hdr->saddr = *saddr;
    hdr->daddr = *daddr;
}

// Writes an option of one 8-byte unit: two header bytes, then the nonce in memory order.
// ndisc_recv_ns copies the bytes back the same way into a zeroed u64, so the values compare equal
// without any byte swapping.
void ndisc_fill_nonce(skbuff *skb, u64 nonce)
{
    u8 *opt = skb_put(skb, 8);
    opt[0] = ND_OPT_NONCE;
    opt[1] = 1;
    memcpy(opt + 2, &nonce, NDISC_NONCE_LEN);
}

} // namespace

// Takes over skb in all cases: it is freed if no route can be made, and otherwise handed to
// ip6_local_out. The message and its options must be complete, because the checksum covers them
// all. Failures are not reported to the caller.
void ndisc_send_skb(skbuff *skb, const in6_addr *daddr, const in6_addr *saddr)
{
    net_device *dev = skb->dev;
    net *n = dev_net(dev);
    auto *icmp6h = reinterpret_cast<icmp6hdr *>(skb_transport_header(skb));
    // Read now because the packet is no longer ours after ip6_local_out, while the message counter
    // still needs the type.
    u8 type = icmp6h->icmp6_type;
    dst_entry *dst = skb_dst(skb);
    // A caller such as ndisc_send_redirect may attach a route beforehand; otherwise one is made
    // for this device, and skb then owns the reference.
    if (!dst) {
        flowi6 fl6 = {};
        icmpv6_flow_init(nullptr, &fl6, type, saddr, daddr, dev->ifindex);
        dst = icmp6_dst_alloc(dev, &fl6);
        if (IS_ERR(dst)) {
            kfree_skb(skb);
            return;
        }
        skb_dst_set(skb, dst);
    }
    int len = int(skb->len);
    // The checksum field is part of the summed data, so it must be zero during the computation.
    // The sum also covers a pseudo-header with both addresses and the length, so these must be the
    // values ip6_nd_hdr writes.
    icmp6h->icmp6_cksum = 0;
    sum16 csum = csum_ipv6_magic(saddr, daddr, unsigned(len), IPPROTO_ICMPV6, csum_partial(icmp6h, len, 0));
    icmp6h->icmp6_cksum = cpu_to_be16(u16(csum)).raw;
    sock *sk = n->ipv6.ndisc_sk;
    ipv6_sock_info *np = sk ? inet6_sk(sk) : nullptr;
    // Receivers discard neighbour discovery messages whose hop limit is not 255, as ndisc_rcv
    // does, so 255 is also the fallback when the namespace has no control sock.
    ip6_nd_hdr(skb, saddr, daddr, np ? np->hop_limit : 255, len);
    inet6_dev *idev = ip6_dst_idev(skb_dst(skb));
    ip6_stats_inc(n, idev, IPSTATS_MIB_OUTREQUESTS);
    int err = ip6_local_out(n, sk, skb);
    if (!err)
        icmp6_count_msg_out(n, idev, type);
}

// Builds a solicitation for the target address without sending it; returns null when memory is
// short. A nonce of 0 means no nonce option. With an Ethernet address and a nonce, the 24-byte
// message grows by 8 + 8 to 40 bytes.
skbuff *ndisc_ns_create(net_device *dev, const in6_addr *solicit, const in6_addr *saddr, u64 nonce)
{
    // A probe for duplicate detection comes from the unspecified address and must not carry a
    // source link-layer address; ndisc_recv_ns drops one that does. Devices without addresses have
    // nothing to put there either.
    bool inc_opt = dev->addr_len && !ipv6_addr_any(saddr);
    int optlen = 0;
    if (inc_opt)
        optlen += ndisc_opt_addr_space(dev, NDISC_NEIGHBOUR_SOLICITATION);
    if (nonce)
        optlen += 8;
    skbuff *skb = ndisc_alloc_skb(dev, int(sizeof(nd_msg)) + optlen);
    if (!skb)
        return nullptr;
    auto *msg = reinterpret_cast<nd_msg *>(skb_put(skb, sizeof(nd_msg)));
    memset(msg, 0, sizeof(*msg));
    msg->icmph.icmp6_type = NDISC_NEIGHBOUR_SOLICITATION;
    msg->target = *solicit;
    if (inc_opt)
        ndisc_fill_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr, NDISC_NEIGHBOUR_SOLICITATION);
    if (nonce)
        ndisc_fill_nonce(skb, nonce);
    return skb;
}

// A null saddr asks for the device's link-local address. If that is missing, tentative or
// optimistic, nothing is sent, because an address not yet confirmed unique must not be tied to our
// link address. A duplicate-detection caller passes the unspecified address explicitly instead.
void ndisc_send_ns(net_device *dev, const in6_addr *solicit, const in6_addr *daddr, const in6_addr *saddr, u64 nonce)
{
    in6_addr addr_buf;
    if (!saddr) {
        if (ipv6_get_lladdr(dev, &addr_buf, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC))
            return;
        saddr = &addr_buf;
    }
    skbuff *skb = ndisc_ns_create(dev, solicit, saddr, nonce);
    if (skb)
        ndisc_send_skb(skb, daddr, saddr);
}

// Announces solicited_addr as reachable at this device. If the address is configured here it is
// also the source; for a proxied or anycast target, where no such address is found, a suitable
// local source is chosen, and nothing is sent if there is none.
void ndisc_send_na(net_device *dev, const in6_addr *daddr, const in6_addr *solicited_addr, bool router,
                   bool solicited, bool override, bool inc_opt)
{
    net *n = dev_net(dev);
    in6_addr tmpaddr;
    const in6_addr *src_addr;
    if (inet6_ifaddr *ifp = ipv6_get_ifaddr(n, solicited_addr, dev, 1)) {
        src_addr = solicited_addr;
        // An optimistic address may still turn out to belong to another node, so the advertisement
        // must not replace a link address that neighbours already hold.
        if (ifp->flags & IFA_F_OPTIMISTIC)
            override = false;
        inet6_dev *idev = ifp->idev;
        // The device setting can add the target link-layer option when the caller did not ask for
        // it. It is applied before the addr_len test below, which removes the option again on
        // devices that have no address.
        inc_opt |= idev->conf.force_tllao != 0;
        in6_ifa_put(ifp);
    } else {
        if (ipv6_dev_get_saddr(n, dev, daddr, 0, &tmpaddr))
            return;
        src_addr = &tmpaddr;
    }
    if (!dev->addr_len)
        inc_opt = false;
    int optlen = inc_opt ? ndisc_opt_addr_space(dev, NDISC_NEIGHBOUR_ADVERTISEMENT) : 0;
    skbuff *skb = ndisc_alloc_skb(dev, int(sizeof(nd_msg)) + optlen);
    if (!skb)
        return;
    auto *msg = reinterpret_cast<nd_msg *>(skb_put(skb, sizeof(nd_msg)));
    memset(msg, 0, sizeof(*msg));
    msg->icmph.icmp6_type = NDISC_NEIGHBOUR_ADVERTISEMENT;
    u32 flags = (router ? ND_NA_FLAG_ROUTER : 0) | (solicited ? ND_NA_FLAG_SOLICITED : 0) |
                (override ? ND_NA_FLAG_OVERRIDE : 0);
    msg->flags = cpu_to_be32(flags);
    msg->target = *solicited_addr;
    if (inc_opt)
        ndisc_fill_addr_option(skb, ND_OPT_TARGET_LL_ADDR, dev->dev_addr, NDISC_NEIGHBOUR_ADVERTISEMENT);
    ndisc_send_skb(skb, daddr, src_addr);
}

// Sends an override advertisement to all nodes for each usable address of the device, so that
// neighbours replace an outdated link address. It may sleep when more than 16 addresses are
// present, because the larger buffer is allocated with GFP_KERNEL.
void ndisc_send_unsol_na(net_device *dev)
{
    inet6_dev *idev = in6_dev_get(dev);
    if (!idev)
        return;
    // Copy the targets first: the sends take the address lookups' locks themselves.  Every
    // address is announced: a list longer than the buffer on the stack is copied again into
    // one sized to it, and again when the list grew between the count and the copy.
    constexpr int NA_STACK_TARGETS = 16;
    in6_addr stack_targets[NA_STACK_TARGETS];
    in6_addr *targets = stack_targets;
    int n = 0, room = NA_STACK_TARGETS;
    for (;;) {
        read_lock(&idev->lock);
        local_bh_disable();
        n = 0;
        for (inet6_ifaddr *ifa : list_entries(&idev->addresses, &inet6_ifaddr::dev_link)) {
            // An address still being checked for uniqueness is not announced, unless it is
            // optimistic and therefore already in use.
            if ((ifa->flags & IFA_F_TENTATIVE) && !(ifa->flags & IFA_F_OPTIMISTIC))
                continue;
            if (n < room)
                targets[n] = ifa->address;
            // Counts on after the buffer is full, so n ends as the size needed. With 20 addresses
            // the first pass stores 16 and counts 20, and a buffer of 20 is allocated; if the list
            // has grown to 22 by the next pass, that one is freed and 22 are allocated.
            n++;
        }
        local_bh_enable();
        read_unlock(&idev->lock);
        // Counted beyond the room: the list did not fit.
        if (n <= room)
            break;
        if (targets != stack_targets)
            kfree(targets);
        room = n;
        targets = static_cast<in6_addr *>(kmalloc_array(size_t(room), sizeof(in6_addr), GFP_KERNEL));
        if (!targets) {
            in6_dev_put(idev);
            return;
        }
    }
    for (int i = 0; i < n; i++)
        ndisc_send_na(dev, &all_nodes, &targets[i], ndisc_forwarding(idev) != 0, false, true, true);
    if (targets != stack_targets)
        kfree(targets);
    in6_dev_put(idev);
}

// Builds and sends a router solicitation. The source link-layer option depends only on whether the
// device has an address, not on saddr.
void ndisc_send_rs(net_device *dev, const in6_addr *saddr, const in6_addr *daddr)
{
    bool send_sllao = dev->addr_len != 0;
    int optlen = send_sllao ? ndisc_opt_addr_space(dev, NDISC_ROUTER_SOLICITATION) : 0;
    skbuff *skb = ndisc_alloc_skb(dev, int(sizeof(rs_msg)) + optlen);
    if (!skb)
        return;
    auto *msg = reinterpret_cast<rs_msg *>(skb_put(skb, sizeof(rs_msg)));
    memset(msg, 0, sizeof(*msg));
    msg->icmph.icmp6_type = NDISC_ROUTER_SOLICITATION;
    if (send_sllao)
        ndisc_fill_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr, NDISC_ROUTER_SOLICITATION);
    ndisc_send_skb(skb, daddr, saddr);
}

namespace {

// Sends the next probe for an unresolved or doubtful entry. skb is the packet waiting for the
// entry and may be null; it lends its source address and is not consumed.
void ndisc_solicit(neighbour *neigh, skbuff *skb)
{
    net_device *dev = neigh->dev;
    auto *target = reinterpret_cast<const in6_addr *>(neigh->primary_key);
    in6_addr saddr_buf;
    const in6_addr *saddr = nullptr;
    // Using the waiting packet's source makes it likely that the neighbour, which learns an entry
    // from the solicitation, can answer the coming traffic without resolving in turn. A source
    // that is not ours, as in forwarded traffic, or is tentative or optimistic, leaves saddr null
    // and ndisc_send_ns picks the link-local address.
    if (skb && ipv6_chk_addr_and_flags(dev_net(dev), &ipv6_hdr(skb)->saddr, dev, false, 1,
                                       IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
        saddr_buf = ipv6_hdr(skb)->saddr;
        saddr = &saddr_buf;
    }
    // The probe count is split into ranges by subtraction. With 3 unicast and 1 user-space probe,
    // counts 0 to 2 give -3 to -1 and go to the known link address; 3 gives 0, then -1, and goes
    // to the user-space resolver; 4 gives 1, then 0, and goes to the solicited-node group. With
    // the default of 0 user-space probes, 3 is already multicast.
    int probes = atomic_read(&neigh->probes) - neigh_var(neigh->parms, NEIGH_VAR_UCAST_PROBES);
    if (probes < 0) {
        ndisc_send_ns(dev, target, target, saddr, 0);
        return;
    }
    probes -= neigh_var(neigh->parms, NEIGH_VAR_APP_PROBES);
    if (probes < 0) {
        neigh_app_ns(neigh);
        return;
    }
    in6_addr mcaddr;
    addrconf_addr_solict_mult(target, &mcaddr);
    ndisc_send_ns(dev, target, &mcaddr, saddr, 0);
}

} // namespace

// Tells the sender of skb about a better first hop. The packet is only read and stays with the
// caller. Sending is given up silently when a condition fails or memory is short, and each exit
// after the route lookup has to release dst.
void ndisc_send_redirect(skbuff *skb, const in6_addr *target)
{
    net_device *dev = skb->dev;
    net *n = dev_net(dev);
    in6_addr saddr_buf;
    if (ipv6_get_lladdr(dev, &saddr_buf, IFA_F_TENTATIVE))
        return;
    const ipv6hdr *hdr = ipv6_hdr(skb);
    // Either the destination is itself on the link, in which case target equals it, or the target
    // is another router, which must be named by its link-local address.
    if (!ipv6_addr_equal(&hdr->daddr, target) &&
        ipv6_addr_type(target) != (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL))
        return;
    flowi6 fl6 = {};
    icmpv6_flow_init(nullptr, &fl6, NDISC_REDIRECT, &saddr_buf, &hdr->saddr, dev->ifindex);
    dst_entry *dst = ip6_route_output(n, nullptr, &fl6);
    if (dst->error) {
        dst_release(dst);
        return;
    }
    auto *rt = reinterpret_cast<rt6_info *>(dst);
    // A redirect is meaningful only to a host on this link. If our own route back to the source
    // goes through a gateway, the source is further away.
    if (rt->rt6i_flags & RTF_GATEWAY) {
        // The source is not a neighbour.
        dst_release(dst);
        return;
    }
    {
        // The peer records are read under RCU; the lookup takes no reference.
        rcu_read_lock();
        inet_peer *peer = n->ipv6.peers ? inet_getpeer_v6(n->ipv6.peers, hdr->saddr.s6_addr) : nullptr;
        // Limits redirects per source address, with one second as the interval, so a host that
        // ignores them is not answered for every packet.
        bool ret = inet_peer_xrlim_allow(peer, 1 * HZ);
        rcu_read_unlock();
        if (!ret) {
            dst_release(dst);
            return;
        }
    }
    u8 ha_buf[MAX_ADDR_LEN], *ha = nullptr;
    int optlen = 0;
    if (dev->addr_len) {
        // The target's entry, made when the route's device has none yet.
        neighbour *neigh = __neigh_lookup_noref(&nd_tbl, target, dev);
        if (neigh)
            neigh_hold(neigh);
        else
            neigh = neigh_create(&nd_tbl, target, dev);
        if (IS_ERR_OR_NULL(neigh)) {
            dst_release(dst);
            return;
        }
        // State and address are read together under the lock so that a concurrent update cannot
        // give half of a new address. An entry that is not valid contributes no address option,
        // and the redirect goes out without it.
        spin_lock_bh(&neigh->lock);
        if (neigh->nud_state & NUD_VALID) {
            memcpy(ha_buf, neigh->ha, dev->addr_len);
            ha = ha_buf;
            optlen += ndisc_opt_addr_space(dev, NDISC_REDIRECT);
        }
        spin_unlock_bh(&neigh->lock);
        neigh_release(neigh);
    }
    // The quoted packet gets what the budget leaves after the address option, or its own length
    // plus the 8-byte option header, whichever is less, rounded down to whole units. A 100-byte
    // packet gives 108, then 104: the length byte is 13 and 96 bytes are quoted.
    int rd_len = int(NDISC_REDIRECT_BUDGET) - optlen;
    if (int(skb->len) + 8 < rd_len)
        rd_len = int(skb->len) + 8;
    rd_len &= ~0x7;
    optlen += rd_len;
    skbuff *buff = ndisc_alloc_skb(dev, int(sizeof(rd_msg)) + optlen);
    if (!buff) {
        dst_release(dst);
        return;
    }
    auto *msg = reinterpret_cast<rd_msg *>(skb_put(buff, sizeof(rd_msg)));
    memset(msg, 0, sizeof(*msg));
    msg->icmph.icmp6_type = NDISC_REDIRECT;
    msg->target = *target;
    msg->dest = hdr->daddr;
    if (ha)
        ndisc_fill_addr_option(buff, ND_OPT_TARGET_LL_ADDR, ha, NDISC_REDIRECT);
    if (rd_len) {
        u8 *opt = skb_put(buff, unsigned(rd_len));
        // Clears the option header including its reserved bytes; the rest is overwritten by the
        // quoted packet, which starts at its IPv6 header.
        memset(opt, 0, 8);
        opt[0] = ND_OPT_REDIRECT_HDR;
        opt[1] = u8(rd_len >> 3);
        skb_copy_bits(skb, int(skb_network_offset(skb)), opt + 8, rd_len - 8);
    }
    // Hands the route reference to buff, so there is no dst_release after this point. The preset
    // route also keeps ndisc_send_skb from making another.
    skb_dst_set(buff, dst);
    ndisc_send_skb(buff, &hdr->saddr, &saddr_buf);
}

// ---- receiving ----------------------------------------------------------------------------------

namespace {

// Returns true when the message is to be dropped: the device has no IPv6 state, or the packet
// arrived in fragments and the setting forbids that.
bool ndisc_suppress_frag_ndisc(skbuff *skb)
{
    inet6_dev *idev = __in6_dev_get(skb->dev);
    if (!idev)
        return true;
    if ((IP6CB(skb)->cb_flags & IP6SKB_FRAGMENTED) && idev->conf.suppress_frag_ndisc) {
        pr_warn_ratelimited("ICMPv6: Received fragmented ndisc packet. Carefully consider disabling suppress_frag_ndisc.\n");
        return true;
    }
    return false;
}

// The message length from the ICMPv6 header to the end of the packet.
unsigned int ndisc_len(const skbuff *skb) { return unsigned(skb_tail_pointer(skb) - skb_transport_header(skb)); }

// Handles a neighbour solicitation, both fresh from ndisc_rcv and replayed by pndisc_redo. An
// unspecified source marks a duplicate-detection probe. When the target is one of our addresses,
// ifp holds a reference that each later exit must drop or hand on.
drop_reason ndisc_recv_ns(skbuff *skb)
{
    auto *msg = reinterpret_cast<nd_msg *>(skb_transport_header(skb));
    const in6_addr *saddr = &ipv6_hdr(skb)->saddr;
    const in6_addr *daddr = &ipv6_hdr(skb)->daddr;
    unsigned int ndoptlen = ndisc_len(skb) < sizeof(nd_msg) ? 0 : ndisc_len(skb) - unsigned(sizeof(nd_msg));
    net_device *dev = skb->dev;
    net *n = dev_net(dev);
    bool dad = ipv6_addr_any(saddr);
    if (ndisc_len(skb) < sizeof(nd_msg))
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    if (ipv6_addr_is_multicast(&msg->target))
        return SKB_DROP_REASON_NOT_SPECIFIED;
    // A duplicate-detection probe goes to a solicited-node group.
    if (dad && !ipv6_addr_is_solict_mult(daddr))
        return SKB_DROP_REASON_NOT_SPECIFIED;
    ndisc_options ndopts;
    if (!ndisc_parse_options(dev, msg->opt, int(ndoptlen), &ndopts))
        return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
    u8 *lladdr = nullptr;
    if (ndopts.nd_opts_src_lladdr) {
        lladdr = ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, dev);
        if (!lladdr)
            return SKB_DROP_REASON_NOT_SPECIFIED;
        // RFC 4861: no source link-layer address in a duplicate-detection probe.
        if (dad)
            return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    u64 nonce = 0;
    // Only a nonce of one unit, the size ndisc_fill_nonce writes, is taken. Any other leaves nonce
    // at 0, which counts as none.
    if (ndopts.nd_opts_nonce && ndopts.nd_opts_nonce->nd_opt_len == 1)
        memcpy(&nonce, reinterpret_cast<u8 *>(ndopts.nd_opts_nonce + 1), NDISC_NONCE_LEN);

    int inc = ipv6_addr_is_multicast(daddr);
    bool is_router = false;
    inet6_dev *idev;
    inet6_ifaddr *ifp = ipv6_get_ifaddr(n, &msg->target, dev, 1);
    if (ifp) {
        if (ifp->flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
            if (dad) {
                u64 own = 0;
                memcpy(&own, ifp->dad_nonce, NDISC_NONCE_LEN);
                // The test for nonzero matters: if neither side used a nonce, both values would be
                // 0, and another node's probe would pass for our own and hide a real conflict.
                if (nonce != 0 && own == nonce) {
                    // Our own looped-back probe.
                    in6_ifa_put(ifp);
                    return SKB_DROP_REASON_NOT_SPECIFIED;
                }
                // Another node probes the same address: a duplicate (the reference goes).
                addrconf_dad_failure(skb, ifp);
                return SKB_DROP_REASON_NOT_SPECIFIED;
            }
            // A normal solicitation for a tentative address is not answered.
            if (!(ifp->flags & IFA_F_OPTIMISTIC)) {
                in6_ifa_put(ifp);
                return SKB_DROP_REASON_NOT_SPECIFIED;
            }
        }
        idev = ifp->idev;
    } else {
        idev = in6_dev_get(dev);
        if (!idev)
            return SKB_DROP_REASON_NOT_SPECIFIED;
        in6_dev_put(idev);
        bool proxied = false;
        // Proxy answers need forwarding on the device and proxy_ndp set either for all devices or
        // for this one. The proxy entry decides with its own flag whether the target is announced
        // as a router.
        if (ndisc_forwarding(idev) &&
            (n->ipv6.devconf_all->proxy_ndp || idev->conf.proxy_ndp)) {
            if (pneigh_entry *pn = pneigh_lookup(&nd_tbl, n, &msg->target, dev)) {
                proxied = true;
                is_router = pn->flags & NTF_ROUTER;
            }
        }
        if (!ipv6_chk_acast_addr(n, dev, &msg->target) && !proxied)
            return SKB_DROP_REASON_IPV6_NDISC_NS_OTHERHOST;
        // Answers on behalf of a proxied or anycast address are held back, so another node can
        // answer first. The LOCALLY_ENQUEUED flag shows that a packet has already waited; without
        // that test the replay would be queued again. If cloning fails, the solicitation simply
        // goes unanswered.
        if (skb->pkttype != PACKET_HOST && inc && !(NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) && idev->nd_params &&
            neigh_var(idev->nd_params, NEIGH_VAR_PROXY_DELAY) != 0) {
            // A delayed answer: the copy is processed again later.
            if (skbuff *n2 = skb_clone(skb, GFP_ATOMIC))
                pneigh_enqueue(&nd_tbl, idev->nd_params, n2);
            return SKB_CONSUMED;
        }
        if (!proxied)
            is_router = false;
        else
            goto have_router;
    }
    is_router = ndisc_forwarding(idev) != 0;
// Proxied targets jump here to keep the router flag of their proxy entry; own and anycast
// addresses report this device's forwarding state.
have_router:
    if (dad) {
        // The prober has no address yet, so the answer goes to all nodes without the solicited
        // flag. Override is set only for an address that is really ours, not for a proxied or
        // anycast one.
        ndisc_send_na(dev, &all_nodes, &msg->target, is_router, false, ifp != nullptr, true);
        if (ifp)
            in6_ifa_put(ifp);
        return SKB_CONSUMED;
    }
    if (inc)
        NEIGH_CACHE_STAT_INC(&nd_tbl, rcv_probes_mcast);
    else
        NEIGH_CACHE_STAT_INC(&nd_tbl, rcv_probes_ucast);
    neighbour *neigh = __neigh_lookup_noref(&nd_tbl, saddr, dev);
    if (neigh)
        neigh_hold(neigh);
    else if (!inc || lladdr || !dev->addr_len)
        neigh = neigh_create(&nd_tbl, saddr, dev);
    if (!IS_ERR_OR_NULL(neigh)) {
        // The entry becomes stale, not reachable: the solicitation shows that the sender can reach
        // us, not that our packets reach it.
        ndisc_update(dev, neigh, lladdr, NUD_STALE, NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE,
                     NDISC_NEIGHBOUR_SOLICITATION, &ndopts);
    }
    // A sender that used unicast already has our link address, so the target option is requested
    // only for multicast solicitations. Override likewise needs a multicast solicitation for an
    // address of our own.
    if (!IS_ERR_OR_NULL(neigh) || !dev->header_ops)
        ndisc_send_na(dev, saddr, &msg->target, is_router, true, ifp != nullptr && inc, inc != 0);
    if (!IS_ERR_OR_NULL(neigh))
        neigh_release(neigh);
    if (ifp)
        in6_ifa_put(ifp);
    return SKB_CONSUMED;
}

// Handles a neighbour advertisement. It updates an entry that exists and normally does not create
// one, since an answer nobody asked for has no use here; accept_untracked_na relaxes this on
// routers.
drop_reason ndisc_recv_na(skbuff *skb)
{
    auto *msg = reinterpret_cast<nd_msg *>(skb_transport_header(skb));
    const in6_addr *saddr = &ipv6_hdr(skb)->saddr;
    const in6_addr *daddr = &ipv6_hdr(skb)->daddr;
    net_device *dev = skb->dev;
    net *n = dev_net(dev);
    inet6_dev *idev = __in6_dev_get(dev);
    if (ndisc_len(skb) < sizeof(nd_msg))
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    unsigned int ndoptlen = ndisc_len(skb) - unsigned(sizeof(nd_msg));
    if (ipv6_addr_is_multicast(&msg->target))
        return SKB_DROP_REASON_NOT_SPECIFIED;
    u32 flags = be32_to_cpu(msg->flags);
    bool solicited = flags & ND_NA_FLAG_SOLICITED, override = flags & ND_NA_FLAG_OVERRIDE,
         router = flags & ND_NA_FLAG_ROUTER;
    // A solicited advertisement answers one particular node, so it cannot validly arrive by
    // multicast.
    if (ipv6_addr_is_multicast(daddr) && solicited)
        return SKB_DROP_REASON_NOT_SPECIFIED;
    if (!solicited && idev && idev->conf.drop_unsolicited_na)
        return SKB_DROP_REASON_NOT_SPECIFIED;
    ndisc_options ndopts;
    if (!ndisc_parse_options(dev, msg->opt, int(ndoptlen), &ndopts))
        return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
    u8 *lladdr = nullptr;
    if (ndopts.nd_opts_tgt_lladdr) {
        lladdr = ndisc_opt_addr_data(ndopts.nd_opts_tgt_lladdr, dev);
        if (!lladdr)
            return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    // The target is one of our own addresses. While it is still tentative this is a conflict, and
    // addrconf_dad_failure takes over the reference. Later it is only logged, and our own
    // looped-back announcement is ignored quietly. No entry is updated in these cases.
    if (inet6_ifaddr *ifp = ipv6_get_ifaddr(n, &msg->target, dev, 1)) {
        if (skb->pkttype != PACKET_LOOPBACK && (ifp->flags & IFA_F_TENTATIVE)) {
            addrconf_dad_failure(skb, ifp);
            return SKB_DROP_REASON_NOT_SPECIFIED;
        }
        if (skb->pkttype != PACKET_LOOPBACK)
            pr_warn_ratelimited("ICMPv6: NA: %pM advertised our address %pI6c on %s!\n",
                                 (skb_mac_header_was_set(skb) ? eth_hdr(skb)->h_source : nullptr), &ifp->address, ifp->idev->dev->name);
        in6_ifa_put(ifp);
        return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    neighbour *neigh = neigh_lookup(&nd_tbl, &msg->target, dev);
    u8 new_state = solicited ? NUD_REACHABLE : NUD_STALE;
    if (!neigh && lladdr && idev && ndisc_forwarding(idev)) {
        // 1 accepts such advertisements from any sender, 2 only when the sender's address matches
        // a prefix on this device. The entry starts as stale even if the solicited flag was set,
        // because we had no solicitation outstanding for it.
        int untracked = idev->conf.accept_untracked_na;
        if (untracked == 1 || (untracked == 2 && ipv6_chk_prefix(saddr, dev))) {
            neigh = neigh_create(&nd_tbl, &msg->target, dev);
            if (IS_ERR(neigh))
                neigh = nullptr;
            new_state = NUD_STALE;
        }
    }
    if (!neigh)
        return SKB_DROP_REASON_NOT_SPECIFIED;
    // An entry already given up is not revived by a late advertisement; it has to be resolved
    // anew.
    if (neigh->nud_state & NUD_FAILED)
        goto out;
    // Our own proxy advertisement looped back.
    if (lladdr && !memcmp(lladdr, dev->dev_addr, dev->addr_len) && n->ipv6.devconf_all->forwarding &&
        n->ipv6.devconf_all->proxy_ndp && pneigh_lookup(&nd_tbl, n, &msg->target, dev))
        goto out;
    {
        // The flag is sampled before the update because the update may clear it. When a router
        // stops being one, the routes that rely on it have to go, or traffic would continue to a
        // node that no longer forwards.
        bool was_router = neigh->flags & NTF_ROUTER;
        ndisc_update(dev, neigh, lladdr, new_state,
                     NEIGH_UPDATE_F_WEAK_OVERRIDE | (override ? NEIGH_UPDATE_F_OVERRIDE : 0) |
                         NEIGH_UPDATE_F_OVERRIDE_ISROUTER | (router ? NEIGH_UPDATE_F_ISROUTER : 0),
                     NDISC_NEIGHBOUR_ADVERTISEMENT, &ndopts);
        if (was_router && !(neigh->flags & NTF_ROUTER))
            rt6_clean_tohost(n, saddr);
    }
out:
    neigh_release(neigh);
    return SKB_CONSUMED;
}

// Only learns the sender's address; no router advertisement is sent from here. Hosts ignore
// solicitations, and so do routers when the source is unspecified, as there is then no address to
// make an entry for.
drop_reason ndisc_recv_rs(skbuff *skb)
{
    auto *rs = reinterpret_cast<rs_msg *>(skb_transport_header(skb));
    const in6_addr *saddr = &ipv6_hdr(skb)->saddr;
    if (ndisc_len(skb) < sizeof(rs_msg))
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    unsigned int ndoptlen = ndisc_len(skb) - unsigned(sizeof(rs_msg));
    inet6_dev *idev = __in6_dev_get(skb->dev);
    if (!idev) {
        pr_err_ratelimited("ICMPv6: RS: can't find in6 device\n");
        return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    if (!ndisc_forwarding(idev) || ipv6_addr_any(saddr))
        return SKB_DROP_REASON_NOT_SPECIFIED;
    ndisc_options ndopts;
    if (!ndisc_parse_options(skb->dev, rs->opt, int(ndoptlen), &ndopts))
        return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
    u8 *lladdr = nullptr;
    if (ndopts.nd_opts_src_lladdr) {
        lladdr = ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, skb->dev);
        if (!lladdr)
            return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    neighbour *neigh = __neigh_lookup_noref(&nd_tbl, saddr, skb->dev);
    if (neigh)
        neigh_hold(neigh);
    else
        neigh = neigh_create(&nd_tbl, saddr, skb->dev);
    if (!IS_ERR_OR_NULL(neigh)) {
        // NEIGH_UPDATE_F_OVERRIDE_ISROUTER without NEIGH_UPDATE_F_ISROUTER clears the router mark,
        // since a node asking for routers is acting as a host.
        ndisc_update(skb->dev, neigh, lladdr, NUD_STALE,
                     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER,
                     NDISC_ROUTER_SOLICITATION, &ndopts);
        neigh_release(neigh);
    }
    return SKB_CONSUMED;
}

// A user option of a router advertisement to the listeners of group 20.
void ndisc_ra_useropt(skbuff *ra, nd_opt_hdr *opt)
{
    auto *icmp6h = reinterpret_cast<icmp6hdr *>(skb_transport_header(ra));
    net *n = dev_net(ra->dev);
    // The message is a 16-byte header, the option copied unchanged, and an attribute with the
    // router's address. For a 24-byte option that is 40 bytes plus 20 for the attribute, so 60 are
    // allocated.
    int base_size = 16; // family, pad, option length, index, type, code, pad
    int optlen = opt->nd_opt_len << 3;
    size_t msg_size = NLMSG_ALIGN(size_t(base_size + optlen)) + nla_total_size(16);
    skbuff *skb = nlmsg_new(msg_size, GFP_ATOMIC);
    int err = -ENOBUFS;
    if (!skb)
        goto errout;
    {
        nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWNDUSEROPT, base_size + optlen, 0);
        if (!nlh) {
            kfree_skb(skb);
            err = -EMSGSIZE;
            goto errout;
        }
        u8 *m = static_cast<u8 *>(nlmsg_data(nlh));
        memset(m, 0, size_t(base_size));
        m[0] = AF_INET6;
        // Header fields are placed by offset in host byte order: the option length at 2, the
        // interface index at 4, the ICMPv6 type at 8 and the code at 9. Readers depend on these
        // offsets, so they must not move.
        u16 ol = u16(optlen);
        memcpy(m + 2, &ol, 2);
        int ifindex = ra->dev->ifindex;
        memcpy(m + 4, &ifindex, 4);
        m[8] = icmp6h->icmp6_type;
        m[9] = icmp6h->icmp6_code;
        memcpy(m + base_size, opt, size_t(optlen));
        if (nla_put(skb, 1, 16, &ipv6_hdr(ra)->saddr)) {
            nlmsg_cancel(skb, nlh);
            kfree_skb(skb);
            err = -EMSGSIZE;
            goto errout;
        }
        nlmsg_end(skb, nlh);
        rtnl_notify(skb, n, 0, RTNLGRP_ND_USEROPT, nullptr, GFP_ATOMIC);
        return;
    }
errout:
    // Listeners cannot see a lost message by themselves, so the error is set on the group's
    // sockets.
    rtnl_set_sk_err(n, RTNLGRP_ND_USEROPT, err);
}

// A host accepts advertisements when accept_ra is any nonzero value. A forwarding device needs the
// explicit value 2, so turning on forwarding with accept_ra at 1 stops them.
bool ipv6_accept_ra_dev(const inet6_dev *idev)
{
    return ndisc_forwarding(idev) ? idev->conf.accept_ra == 2 : idev->conf.accept_ra != 0;
}

// Applies a router advertisement in stages: flags, default route and hop limit, timers, the
// sender's entry, then prefixes, MTU and user options. rt and neigh each hold a reference from the
// moment they are set, and the exit at out releases them and sends one notification for all
// changes.
drop_reason ndisc_router_discovery(skbuff *skb)
{
    auto *ra_msg_p = reinterpret_cast<ra_msg *>(skb_transport_header(skb));
    net_device *dev = skb->dev;
    net *n = dev_net(dev);
    const in6_addr *saddr = &ipv6_hdr(skb)->saddr;
    // Routers must advertise from their link-local address, which is also the gateway address
    // stored in the default route.
    if (!(ipv6_addr_type(saddr) & IPV6_ADDR_LINKLOCAL))
        return SKB_DROP_REASON_NOT_SPECIFIED;
    if (ndisc_len(skb) < sizeof(ra_msg))
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    int optlen = int(ndisc_len(skb) - sizeof(ra_msg));
    if (skb->ndisc_nodetype == NDISC_NODETYPE_HOST)
        return SKB_DROP_REASON_NOT_SPECIFIED;
    inet6_dev *in6_dev = __in6_dev_get(dev);
    if (!in6_dev) {
        pr_err_ratelimited("ICMPv6: RA: can't find inet6 device for %s\n", dev->name);
        return SKB_DROP_REASON_NOT_SPECIFIED;
    }
    ndisc_options ndopts;
    if (!ndisc_parse_options(dev, ra_msg_p->opt, optlen, &ndopts))
        return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;

    bool send_ifinfo_notify = false;
    neighbour *neigh = nullptr;
    fib6_info *rt = nullptr;
    drop_reason reason = SKB_CONSUMED;
    // When advertisements are not accepted, the sender's neighbour entry is still refreshed. The
    // same test is repeated after that step to leave out prefixes, MTU and user options.
    if (!ipv6_accept_ra_dev(in6_dev) || skb->ndisc_nodetype == NDISC_NODETYPE_NODEFAULT)
        goto skip_linkparms;

    // Recorded only as the reply to a solicitation we sent.
    if (in6_dev->state_flags & IF_RS_SENT)
        in6_dev->state_flags |= IF_RA_RCVD;
    {
        u32 old = in6_dev->state_flags;
        in6_dev->state_flags = (in6_dev->state_flags & ~(IF_RA_MANAGED | IF_RA_OTHERCONF)) |
                               ((ra_msg_p->ra_flags & ND_RA_FLAG_MANAGED) ? IF_RA_MANAGED : 0) |
                               ((ra_msg_p->ra_flags & ND_RA_FLAG_OTHER) ? IF_RA_OTHERCONF : 0);
        if (old != in6_dev->state_flags)
            send_ifinfo_notify = true;
    }
    {
        unsigned int lifetime = be16_to_cpu(ra_msg_p->router_lifetime);
        // Three reasons to leave default routes and the hop limit alone: the setting is off, the
        // lifetime is below the configured minimum, or the sender is this host itself. A lifetime
        // of 0 is exempt from the minimum, because it withdraws the router and has to be honoured.
        bool skip_defrtr = !in6_dev->conf.accept_ra_defrtr ||
                           (lifetime != 0 && lifetime < unsigned(in6_dev->conf.accept_ra_min_lft)) ||
                           (!in6_dev->conf.accept_ra_from_local && ipv6_chk_addr(n, saddr, nullptr, 0));
        if (skip_defrtr)
            goto skip_defrtr_label;
        u32 defrtr_usr_metric = u32(in6_dev->conf.ra_defrtr_metric);
        rt = rt6_get_dflt_router(n, saddr, dev);
        if (rt) {
            neigh = __neigh_lookup_noref(&nd_tbl, saddr, dev);
            if (neigh)
                neigh_hold(neigh);
            else {
                pr_err_ratelimited("ICMPv6: RA: %s got default router without neighbour\n", __func__);
                fib6_info_release(rt);
                return SKB_DROP_REASON_NOT_SPECIFIED;
            }
        }
        // A lifetime of 0 removes the route for good. A changed metric removes it too, and the
        // next step adds it again with the new one. rt is cleared so that out does not release it.
        if (rt && (lifetime == 0 || rt->fib6_metric != defrtr_usr_metric)) {
            ip6_del_rt(n, rt, false);
            rt = nullptr;
        }
        if (!rt && lifetime) {
            rt = rt6_add_dflt_router(n, saddr, dev, ICMPV6_ROUTER_PREF_MEDIUM, defrtr_usr_metric, int(lifetime));
            if (!rt) {
                pr_err_ratelimited("ICMPv6: RA: %s failed to add default route\n", __func__);
                if (neigh)
                    neigh_release(neigh);
                return SKB_DROP_REASON_NOT_SPECIFIED;
            }
            if (!neigh) {
                neigh = __neigh_lookup_noref(&nd_tbl, saddr, dev);
                if (!neigh)
                    neigh = neigh_create(&nd_tbl, saddr, dev);
                else
                    neigh_hold(neigh);
                if (IS_ERR_OR_NULL(neigh)) {
                    pr_err_ratelimited("ICMPv6: RA: %s got default router without neighbour\n", __func__);
                    // The route just added goes again: kept without its neighbour entry, it
                    // would end the processing of every later advertisement of this router.
                    ip6_del_rt(n, rt, false);
                    return SKB_DROP_REASON_NOT_SPECIFIED;
                }
            }
            neigh->flags |= NTF_ROUTER;
        }
        if (rt) {
            spin_lock_bh(&rt->fib6_table->tb6_lock);
            // Each advertisement restarts the expiry: a lifetime of 1800 makes the route last 1800
            // seconds from now. Expiry and collection list change together under the table lock,
            // so the collector does not see one without the other.
            fib6_set_expires(rt, jiffies + HZ * lifetime);
            fib6_add_gc_list(rt);
            spin_unlock_bh(&rt->fib6_table->tb6_lock);
        }
        // Hop limit.
        if (in6_dev->conf.accept_ra_min_hop_limit < 256 && ra_msg_p->hop_limit) {
            if (in6_dev->conf.accept_ra_min_hop_limit <= ra_msg_p->hop_limit) {
                in6_dev->conf.hop_limit = ra_msg_p->hop_limit;
                if (rt)
                    fib6_metric_set(rt, RTAX_HOPLIMIT, ra_msg_p->hop_limit);
            }
        }
    }
skip_defrtr_label:
    // Timers.
    if (in6_dev->nd_params) {
        unsigned long rtime = be32_to_cpu(ra_msg_p->retrans_timer);
        // Times arrive in milliseconds. The range test accepts 1 to 2147482999; 0 means
        // unspecified and keeps the present value. After conversion a floor of 10 jiffies applies.
        if (rtime && rtime - 1 <= 2147482998ul) {
            unsigned long j = msecs_to_jiffies(static_cast<unsigned int>(rtime));
            if (j < 10)
                j = 10;
            neigh_var_set(in6_dev->nd_params, NEIGH_VAR_RETRANS_TIME, int(j));
            in6_dev->changed_at = jiffies;
            send_ifinfo_notify = true;
        }
        rtime = be32_to_cpu(ra_msg_p->reachable_time);
        // The bound is tighter here because three times the value is stored as well: 3 * 715826999
        // = 2147480997 still fits an int when HZ is at most 1000.
        if (rtime && rtime - 1 <= 715826998ul) {
            unsigned long j = msecs_to_jiffies(static_cast<unsigned int>(rtime));
            if (j < 100)
                j = 100;
            // Routers repeat the same value in each advertisement, so only a change is stored and
            // notified. The time in use is drawn at random around the base, and redrawing it here
            // makes the new base take effect at once.
            if (j != unsigned(neigh_var(in6_dev->nd_params, NEIGH_VAR_BASE_REACHABLE_TIME))) {
                neigh_var_set(in6_dev->nd_params, NEIGH_VAR_BASE_REACHABLE_TIME, int(j));
                neigh_var_set(in6_dev->nd_params, NEIGH_VAR_GC_STALETIME, int(3 * j));
                in6_dev->nd_params->reachable_time = int(neigh_rand_reach_time(j));
                in6_dev->changed_at = jiffies;
                send_ifinfo_notify = true;
            }
        }
    }

skip_linkparms:
    // The sender's entry.
    if (!neigh) {
        neigh = __neigh_lookup_noref(&nd_tbl, saddr, dev);
        if (neigh)
            neigh_hold(neigh);
        else
            neigh = neigh_create(&nd_tbl, saddr, dev);
        if (IS_ERR(neigh))
            neigh = nullptr;
    }
    if (neigh) {
        u8 *lladdr = nullptr;
        if (ndopts.nd_opts_src_lladdr) {
            lladdr = ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, dev);
            if (!lladdr) {
                reason = SKB_DROP_REASON_NOT_SPECIFIED;
                goto out;
            }
        }
        ndisc_update(dev, neigh, lladdr, NUD_STALE,
                     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER |
                         NEIGH_UPDATE_F_ISROUTER,
                     NDISC_ROUTER_ADVERTISEMENT, &ndopts);
    }
    if (!ipv6_accept_ra_dev(in6_dev) || skb->ndisc_nodetype == NDISC_NODETYPE_NODEFAULT)
        goto out;

    // Prefix information.
    if (in6_dev->conf.accept_ra_pinfo && ndopts.nd_opts_pi) {
        // Visits each prefix option in packet order and passes it whole, with its length in bytes
        // and whether the router gave its link address.
        for (nd_opt_hdr *p = ndopts.nd_opts_pi; p; p = ndisc_next_option(p, ndopts.nd_opts_pi_end))
            addrconf_prefix_rcv(dev, reinterpret_cast<u8 *>(p), (p->nd_opt_len) << 3,
                                ndopts.nd_opts_src_lladdr != nullptr);
    }
    // The link MTU.
    if (ndopts.nd_opts_mtu && in6_dev->conf.accept_ra_mtu) {
        be32 nmtu;
        // The MTU sits at byte 4 of the option, after two header and two reserved bytes.
        memcpy(&nmtu, reinterpret_cast<u8 *>(ndopts.nd_opts_mtu + 1) + 2, sizeof(nmtu));
        u32 mtu = be32_to_cpu(nmtu);
        // What the router announced is recorded even when it is not applied. On a device with MTU
        // 1500, an announced 9000 is stored in router_mtu and then ignored, while 1400 also
        // becomes conf.mtu and reaches the routes.
        if (in6_dev->router_mtu != mtu) {
            in6_dev->router_mtu = mtu;
            send_ifinfo_notify = true;
        }
        if (mtu < unsigned(IPV6_MIN_MTU) || mtu > dev->mtu) {
            // Ignored: below the IPv6 minimum or above the device's.
        } else if (unsigned(in6_dev->conf.mtu) != mtu) {
            in6_dev->conf.mtu = int(mtu);
            if (rt)
                fib6_metric_set(rt, RTAX_MTU, mtu);
            rt6_mtu_change(dev, mtu);
        }
    }
    // User options.
    if (ndopts.nd_useropts) {
        for (nd_opt_hdr *p = ndopts.nd_useropts; p; p = ndisc_next_useropt(dev, p, ndopts.nd_useropts_end))
            ndisc_ra_useropt(skb, p);
    }
out:
    if (send_ifinfo_notify)
        inet6_ifinfo_notify(RTM_NEWLINK, in6_dev);
    if (rt)
        fib6_info_release(rt);
    if (neigh)
        neigh_release(neigh);
    return reason;
}

// Checks a redirect and passes it to the code that owns the affected route. It must come from a
// link-local address, as the sender should be the router currently used as first hop.
drop_reason ndisc_redirect_rcv(skbuff *skb)
{
    auto *msg = reinterpret_cast<rd_msg *>(skb_transport_header(skb));
    if (ndisc_len(skb) < sizeof(rd_msg))
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    unsigned int ndoptlen = ndisc_len(skb) - unsigned(sizeof(rd_msg));
    if (skb->ndisc_nodetype == NDISC_NODETYPE_HOST || skb->ndisc_nodetype == NDISC_NODETYPE_NODEFAULT)
        return SKB_DROP_REASON_NOT_SPECIFIED;
    if (!(ipv6_addr_type(&ipv6_hdr(skb)->saddr) & IPV6_ADDR_LINKLOCAL))
        return SKB_DROP_REASON_NOT_SPECIFIED;
    ndisc_options ndopts;
    if (!ndisc_parse_options(skb->dev, msg->opt, int(ndoptlen), &ndopts))
        return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
    // Without the quoted packet there is no original flow to match, so the route is looked up from
    // the redirect message itself.
    if (!ndopts.nd_opts_rh) {
        ip6_redirect_no_header(skb, dev_net(skb->dev), skb->dev->ifindex);
        return SKB_CONSUMED;
    }
    u8 *hdr = reinterpret_cast<u8 *>(ndopts.nd_opts_rh);
    // Skips the 8-byte option header to reach the quoted IPv6 packet, then moves the start of skb
    // there, where icmpv6_notify expects it. The distance is counted from the ICMPv6 header, so
    // skb->data must still point at that header on entry.
    hdr += 8;
    if (!pskb_pull(skb, unsigned(hdr - skb_transport_header(skb))))
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    return icmpv6_notify(skb, NDISC_REDIRECT, 0, 0);
}

} // namespace

// Entry point for the five message types. Code 0 and the common header length are checked here;
// each handler checks the size of its own message.
drop_reason ndisc_rcv(skbuff *skb)
{
    if (ndisc_suppress_frag_ndisc(skb))
        return SKB_DROP_REASON_IPV6_NDISC_FRAG;
    // The handlers read the message and options through plain pointers, so all data must be in one
    // piece before any pointer is taken.
    if (skb_linearize(skb))
        return SKB_DROP_REASON_NOMEM;
    auto *msg = reinterpret_cast<nd_msg *>(skb_transport_header(skb));
    if (ndisc_len(skb) < sizeof(nd_icmp6_head))
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    // Routers lower the hop limit, so a message still at 255 was not forwarded and comes from this
    // link.
    if (ipv6_hdr(skb)->hop_limit != 255)
        return SKB_DROP_REASON_IPV6_NDISC_HOP_LIMIT;
    if (msg->icmph.icmp6_code != 0)
        return SKB_DROP_REASON_IPV6_NDISC_BAD_CODE;
    switch (msg->icmph.icmp6_type) {
    case NDISC_NEIGHBOUR_SOLICITATION:
        // ndisc_recv_ns reads LOCALLY_ENQUEUED from this area, which until now held data of the
        // IPv6 layer, so it must be cleared after the fragment test above. A replay through
        // pndisc_redo does not pass here and so keeps its flag.
        memset(NEIGH_CB(skb), 0, sizeof(neighbour_cb));
        return ndisc_recv_ns(skb);
    case NDISC_NEIGHBOUR_ADVERTISEMENT:
        return ndisc_recv_na(skb);
    case NDISC_ROUTER_SOLICITATION:
        return ndisc_recv_rs(skb);
    case NDISC_ROUTER_ADVERTISEMENT:
        return ndisc_router_discovery(skb);
    case NDISC_REDIRECT:
        return ndisc_redirect_rcv(skb);
    default:
        return SKB_DROP_REASON_NOT_SPECIFIED;
    }
}

// ---- settings, device events, life cycle ---------------------------------------------------------

namespace {

// The last process name warned about. Together with warn_count it prevents repeats from the same
// process and ends the warnings after five in all.
char warn_comm[TASK_COMM_LEN];
int warn_count;

void ndisc_warn_deprecated_sysctl(const ctl_table *ctl, const char *dev_name)
{
    if (strcmp(warn_comm, current->comm) && warn_count < 5) {
        strscpy(warn_comm, current->comm, sizeof(warn_comm));
        pr_warn("ICMPv6: process `%s' is using deprecated sysctl (%s) net.ipv6.neigh.%s.%s - use "
                "net.ipv6.neigh.%s.%s_ms instead\n",
                warn_comm, "syscall", dev_name, ctl->procname, dev_name, ctl->procname);
        warn_count++;
    }
}

} // namespace

// Handles reads and writes of the retransmission and reachable times, converting units by entry
// name: the _ms names use milliseconds, base_reachable_time seconds, and retrans_time the plain
// stored number. extra1 is the device, or null for the defaults. An unknown name returns -1.
int ndisc_ifinfo_sysctl_change(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    auto *dev = static_cast<net_device *>(ctl->extra1);
    int ret;
    if (!strcmp(ctl->procname, "retrans_time") || !strcmp(ctl->procname, "base_reachable_time"))
        ndisc_warn_deprecated_sysctl(ctl, dev ? dev->name : "default");
    if (!strcmp(ctl->procname, "retrans_time"))
        ret = neigh_proc_dointvec(ctl, write, buffer, lenp, ppos);
    else if (!strcmp(ctl->procname, "base_reachable_time"))
        ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
    else if (!strcmp(ctl->procname, "retrans_time_ms") || !strcmp(ctl->procname, "base_reachable_time_ms"))
        ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
    else
        ret = -1;
    inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
    if (write && ret == 0 && idev && idev->nd_params) {
        // The entry is recognised by the value it points to rather than by name, so any name for
        // the same slot counts. The randomised time is redrawn at once, so the written base
        // applies without delay.
        if (ctl->data == &idev->nd_params->data[NEIGH_VAR_BASE_REACHABLE_TIME])
            idev->nd_params->reachable_time =
                int(neigh_rand_reach_time(unsigned(neigh_var(idev->nd_params, NEIGH_VAR_BASE_REACHABLE_TIME))));
        idev->changed_at = jiffies;
        inet6_ifinfo_notify(RTM_NEWLINK, idev);
    }
    return ret;
}

namespace {

// Keeps the table in step with device changes. idev may be null, as a device need not have IPv6
// state.
int ndisc_netdev_event(notifier_block *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    net *n = dev_net(dev);
    inet6_dev *idev = __in6_dev_get(dev);
    switch (event) {
    case NETDEV_CHANGEADDR:
        neigh_changeaddr(&nd_tbl, dev);
        fib6_run_gc(0, n, false);
        // After a change of address the old entries are flushed first, then the new address is
        // announced under the same settings as when the device comes up.
        fallthrough;
    case NETDEV_UP:
        if (idev && (idev->conf.ndisc_notify || n->ipv6.devconf_all->ndisc_notify))
            ndisc_send_unsol_na(dev);
        break;
    case NETDEV_CHANGE: {
        auto *ci = static_cast<const netdev_notifier_change_info *>(ptr);
        if (ci->flags_changed & IFF_NOARP)
            neigh_changeaddr(&nd_tbl, dev);
        // Entries are dropped on carrier loss unless either the device or the global setting is
        // off; both must be on. Without IPv6 state there is no setting to consult, and they are
        // dropped.
        bool evict = !idev || (idev->conf.ndisc_evict_nocarrier && n->ipv6.devconf_all->ndisc_evict_nocarrier);
        if (evict && !netif_carrier_ok(dev))
            neigh_carrier_down(&nd_tbl, dev);
        break;
    }
    case NETDEV_DOWN:
        neigh_ifdown(&nd_tbl, dev);
        fib6_run_gc(0, n, false);
        break;
    case NETDEV_NOTIFY_PEERS:
        // An explicit request to inform neighbours, so the ndisc_notify settings are not
        // consulted.
        ndisc_send_unsol_na(dev);
        break;
    default:
        break;
    }
    return 0;
}

constinit notifier_block ndisc_netdev_notifier = {.callback = ndisc_netdev_event, .next = nullptr, .priority = 0};

} // namespace

// The namespace's control sock: the owner of every message sent here, hop limit 255, its
// multicast messages not looped back to this host.
int ndisc_net_init(net *n)
{
    sock *sk;
    int err = inet_ctl_sock_create(&sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, n);
    if (err < 0) {
        pr_err_ratelimited("ICMPv6: NDISC: Failed to initialize the control socket (err %d)\n", err);
        return err;
    }
    ipv6_sock_info *np = inet6_sk(sk);
    np->hop_limit = 255;
    inet_clear_bit(inet_sk(sk), INET_FLAGS_MC6_LOOP);
    // Published only after the hop limit and loop settings are in place, because ndisc_alloc_skb
    // and ndisc_send_skb use the sock as soon as it is set.
    n->ipv6.ndisc_sk = sk;
    return 0;
}

// Copes with a namespace that has no sock, and clears the pointer so that the senders, which test
// it, do not use a released one.
void ndisc_net_exit(net *n)
{
    if (n->ipv6.ndisc_sk)
        sock_release(n->ipv6.ndisc_sk->sk_socket);
    n->ipv6.ndisc_sk = nullptr;
}

namespace {

constinit pernet_operations ndisc_net_ops = {
    .list = {},
    .init = ndisc_net_init,
    .pre_exit = nullptr,
    .exit = ndisc_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

} // namespace

// Creates the control socks first, then fills in the table, registers it and adds its sysctl
// entries. The callbacks and defaults must be set before neigh_table_init makes the table known to
// the neighbour core. A failure undoes the completed steps in reverse and returns the error.
int ndisc_init()
{
    // Defaults, milliseconds: 3 multicast, 3 unicast and 0 user-space probes, 0 multicast
    // reprobes, retransmission 1000, base reachable time 30000, first probe delay 5000, probe
    // interval 5000, stale collection 60000, 180224 queued bytes, a proxy queue of 64, anycast
    // delay 1000, proxy delay 800, lock time 0.
    static constexpr int parms[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 1000, 30000, 5000, 5000, 60000, 180224, 64, 1000, 800, 0};
    int err = register_pernet_subsys(&ndisc_net_ops);
    if (err)
        return err;
    nd_tbl.family = AF_INET6;
    nd_tbl.key_len = 16;
    nd_tbl.protocol = cpu_to_be16(ETH_P_IPV6);
    nd_tbl.hash = ndisc_hash;
    nd_tbl.key_eq = ndisc_key_eq;
    nd_tbl.constructor = ndisc_constructor;
    nd_tbl.pconstructor = pndisc_constructor;
    nd_tbl.pdestructor = pndisc_destructor;
    nd_tbl.proxy_redo = pndisc_redo;
    nd_tbl.is_multicast = ndisc_is_multicast;
    nd_tbl.allow_add = ndisc_allow_add;
    nd_tbl.id = "ndisc_cache";
    for (int i = 0; i < NEIGH_VAR_DATA_MAX; i++)
        nd_tbl.parms.data[i] = parms[i];
    nd_tbl.parms.reachable_time = 30000;
    nd_tbl.gc_interval = 30000;
    nd_tbl.gc_thresh1 = 128;
    nd_tbl.gc_thresh2 = 512;
    nd_tbl.gc_thresh3 = 1024;
    neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
    err = neigh_sysctl_register(nullptr, &nd_tbl.parms, ndisc_ifinfo_sysctl_change);
    if (err) {
        neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl);
        unregister_pernet_subsys(&ndisc_net_ops);
        return err;
    }
    return 0;
}

// Separate from ndisc_init because the handler works on nd_tbl: the table must be ready before
// events arrive and must outlast the registration.
int ndisc_late_init() { return register_netdevice_notifier(&ndisc_netdev_notifier); }

void ndisc_late_cleanup() { unregister_netdevice_notifier(&ndisc_netdev_notifier); }

// Undoes ndisc_init in reverse order. ndisc_late_cleanup has to run before it, or a device event
// could reach a table already cleared.
void ndisc_cleanup()
{
    neigh_sysctl_unregister(&nd_tbl.parms);
    neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl);
    unregister_pernet_subsys(&ndisc_net_ops);
}

} // namespace vorel

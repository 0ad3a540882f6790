// ICMP: the receive dispatch by message type, the echo, timestamp and extended-echo answers,
// errors received about our datagrams handed to their transports and raw sockets, and errors
// sent about received packets.  Every message leaves through one raw control socket borrowed
// with bottom halves disabled and switched to the sender's namespace for the send.  Output is
// limited by a lock-free per-namespace credit and a per-destination inet-peer bucket; no error
// is ever sent about an error, a non-first fragment, a broadcast or multicast packet, or a
// packet not addressed to this host.
#include <vorel/addrconf.h>
#include <vorel/byteorder.h>
#include <vorel/checksum.h>
#include <vorel/errno.h>
#include <vorel/icmp.h>
#include <vorel/inet_sock.h>
#include <vorel/inetdevice.h>
#include <vorel/inetpeer.h>
#include <vorel/ip.h>
#include <vorel/ip6_fib.h>
#include <vorel/ip_fib.h>
#include <vorel/ipv6.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/ping.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/raw.h>
#include <vorel/route.h>
#include <vorel/snmp.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/jiffies.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/in.h>
#include <uapi/vorel/socket.h>

namespace vorel {

namespace {

inline u32 be32_of(u32 host) { return cpu_to_be32(host).raw; }
inline u32 host_of(u32 net_order) { return be32_to_cpu(be32{net_order}); }

// The parameters of one reply or error while it is built.
struct icmp_bxm {
    skbuff *skb;  // the packet quoted
    int offset;   // of the quoted bytes in skb
    int data_len;
    struct {
        icmphdr icmph;
        u32 times[3];
    } data;
    int head_len; // 8, or 20 for a timestamp reply
    struct {
        ip_opts_rcu rec;
        u8 data[IP_OPTIONS_MAX];
    } replyopts;
};

// The control socket (one: this machine has one processor) and whether a send holds it.
sock *icmp_ctl_sk;
bool icmp_ctl_busy;

} // namespace

bool icmp_is_err(int type)
{
    switch (type) {
    case ICMP_DEST_UNREACH:
    case ICMP_SOURCE_QUENCH:
    case ICMP_REDIRECT:
    case ICMP_TIME_EXCEEDED:
    case ICMP_PARAMETERPROB:
        return true;
    default:
        return false;
    }
}

// ---- the control socket ---------------------------------------------------------------------------

// Borrows the socket for net (bottom halves are disabled by the caller); null when a send on
// this processor already holds it.
static sock *icmp_xmit_lock(net *net)
{
    if (!icmp_ctl_sk || icmp_ctl_busy)
        return nullptr;
    preempt_disable();
    icmp_ctl_busy = true;
    icmp_ctl_sk->sk_net = net;
    return icmp_ctl_sk;
}

static void icmp_xmit_unlock(sock *sk)
{
    sk->sk_net = &init_net;
    icmp_ctl_busy = false;
    preempt_enable();
}

// ---- output limits --------------------------------------------------------------------------------

bool icmp_global_allow(net *net)
{
    if (atomic_read(&net->ipv4.icmp_global_credit) > 0)
        return true;
    u32 now = u32(jiffies);
    u32 oldstamp = u32(atomic_read(&net->ipv4.icmp_global_stamp));
    u32 delta = now - oldstamp;
    // Refills happen at most every 20 ticks.
    if (delta < 20)
        return false;
    if (delta > 1000)
        delta = 1000;
    u32 incr = u32(u64(READ_ONCE(net->ipv4.sysctl_icmp_msgs_per_sec)) * delta / 1000);
    if (!incr)
        return false;
    int old = int(oldstamp);
    if (atomic_try_cmpxchg(&net->ipv4.icmp_global_stamp, &old, int(now))) {
        int credit = atomic_read(&net->ipv4.icmp_global_credit);
        int burst = READ_ONCE(net->ipv4.sysctl_icmp_msgs_burst);
        int want;
        do {
            long long sum = (long long)credit + incr;
            want = int(sum < burst ? sum : burst);
        } while (!atomic_try_cmpxchg(&net->ipv4.icmp_global_credit, &credit, want));
    }
    return true;
}

void icmp_global_consume(net *net)
{
    int credits = int(get_random_u32_below(3));
    if (credits)
        atomic_sub(credits, &net->ipv4.icmp_global_credit);
}

// Types never limited: above 18, fragmentation needed, and those outside the rate mask.
static bool icmpv4_mask_allow(net *net, int type, int code)
{
    if (type > NR_ICMP_TYPES)
        return true;
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        return true;
    if (!((1 << type) & READ_ONCE(net->ipv4.sysctl_icmp_ratemask)))
        return true;
    return false;
}

static bool icmpv4_global_allow(net *net, int type, int code, bool *apply_ratelimit)
{
    if (icmpv4_mask_allow(net, type, code))
        return true;
    if (icmp_global_allow(net)) {
        *apply_ratelimit = true;
        return true;
    }
    ICMP_INC_STATS(net, ICMP_MIB_RATELIMITGLOBAL);
    return false;
}

static bool icmpv4_xrlim_allow(net *net, rtable *rt, flowi4 *fl4, int, bool apply_ratelimit)
{
    if (!apply_ratelimit)
        return true;
    bool rc = true;
    // Loopback traffic is never limited per destination.
    if (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK))
        goto out;
    if (int timeout = READ_ONCE(net->ipv4.sysctl_icmp_ratelimit)) {
        rcu_read_lock();
        inet_peer *peer = net->ipv4.peers ? inet_getpeer_v4(net->ipv4.peers, fl4->daddr) : nullptr;
        rc = inet_peer_xrlim_allow(peer, timeout);
        rcu_read_unlock();
    }
out:
    if (!rc)
        ICMP_INC_STATS(net, ICMP_MIB_RATELIMITHOST);
    else
        icmp_global_consume(net);
    return rc;
}

void icmp_out_count(net *net, u8 type)
{
    ICMPMSGOUT_INC_STATS(net, type);
    ICMP_INC_STATS(net, ICMP_MIB_OUTMSGS);
}

// ---- building and pushing -------------------------------------------------------------------------

static int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, skbuff *skb)
{
    auto *param = static_cast<icmp_bxm *>(from);
    wsum csum = skb_copy_and_csum_bits(param->skb, param->offset + offset, reinterpret_cast<u8 *>(to), len);
    skb->csum = csum_block_add(skb->csum, csum, odd);
    return 0;
}

static void icmp_push_reply(sock *sk, icmp_bxm *param, flowi4 *fl4, ipv4_send_params *ipc, rtable **rt)
{
    if (ip_append_data(sk, fl4, icmp_glue_bits, param, param->data_len + param->head_len, param->head_len, ipc, rt,
                       MSG_DONTWAIT) < 0) {
        ICMP_INC_STATS(sock_net(sk), ICMP_MIB_OUTERRORS);
        ip_flush_pending_frames(sk);
        return;
    }
    skbuff *skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return;
    // The checksum covers the header and every queued buffer's data.
    wsum csum = 0;
    for (skbuff *s = skb; s; s = s->next == reinterpret_cast<skbuff *>(&sk->sk_write_queue) ? nullptr : s->next)
        csum = csum_add(csum, s->csum);
    auto *icmph = icmp_hdr(skb);
    param->data.icmph.checksum = 0;
    memcpy(icmph, &param->data, size_t(param->head_len));
    csum = csum_partial(icmph, param->head_len, csum);
    icmph->checksum = cpu_to_be16(csum_fold(csum)).raw;
    skb->ip_summed = CHECKSUM_NONE;
    ip_push_pending_frames(sk, fl4);
}

// Echoes the request's options into param; false when they cannot be.
static bool icmp_echo_options(net *net, icmp_bxm *param, skbuff *skb, const ip_opts_record *sopt)
{
    return __ip_options_echo(net, &param->replyopts.rec.opt, skb, sopt) == 0;
}

static void icmp_reply(icmp_bxm *param, skbuff *skb)
{
    rtable *rt = skb_rtable(skb);
    net *net = dev_net(rt->dst.dev);
    bool apply_ratelimit = false;
    ipv4_send_params ipc;
    flowi4 fl4;
    u32 daddr, saddr;
    u32 mark = READ_ONCE(net->ipv4.sysctl_fwmark_reflect) ? skb->mark : 0;

    if (!icmp_echo_options(net, param, skb, &IPCB(skb)->opt))
        return;

    local_bh_disable();
    // The global limit guards replies too (echo replies are outside the default mask).
    if (!icmpv4_global_allow(net, param->data.icmph.type, param->data.icmph.code, &apply_ratelimit))
        goto out_bh_enable;
    {
        sock *sk = icmp_xmit_lock(net);
        if (!sk)
            goto out_bh_enable;
        inet_sk(sk)->tos = ip_hdr(skb)->tos;
        ipcm_init(&ipc);
        daddr = ipc.addr = ip_hdr(skb)->saddr;
        saddr = fib_compute_spec_dst(skb);
        if (param->replyopts.rec.opt.optlen) {
            ipc.opt = &param->replyopts.rec;
            if (ipc.opt->opt.srr)
                daddr = param->replyopts.rec.opt.faddr;
        }
        fl4 = {};
        fl4.daddr = daddr;
        fl4.saddr = saddr;
        fl4.flowi4_mark = mark;
        fl4.flowi4_uid = make_kuid(net->owner_user_ns, 0);
        fl4.flowi4_tos = u8(ip_hdr(skb)->tos & 0xfc);
        fl4.flowi4_proto = IPPROTO_ICMP;
        fl4.flowi4_oif = 0;
        fl4.flowi4_iif = 1;
        fl4.uli.icmpt.type = param->data.icmph.type;
        fl4.uli.icmpt.code = param->data.icmph.code;
        ipc.sockc.mark = mark;
        rtable *rrt = ip_route_output_key(net, &fl4);
        if (!IS_ERR(rrt)) {
            if (icmpv4_xrlim_allow(net, rrt, &fl4, param->data.icmph.type, apply_ratelimit))
                icmp_push_reply(sk, param, &fl4, &ipc, &rrt);
            ip_rt_put(rrt);
        }
        icmp_xmit_unlock(sk);
    }
out_bh_enable:
    local_bh_enable();
}

// ---- the RFC 4884 extension with the incoming-interface object -------------------------------------

namespace {

constexpr int ICMP_EXT_ORIG_DGRAM_MIN_LEN = 128;
constexpr int ICMP_EXT_MAX_LEN = 44; // header and one interface object with an IPv4 address

struct icmp_ext_hdr {
    u8 version_reserved; // version in the upper four bits
    u8 reserved;
    be16 checksum;
};
struct icmp_extobj_hdr {
    be16 length;
    u8 class_num;
    u8 class_type;
};
static_assert(sizeof(icmp_ext_hdr) == ICMP_EXT_HDR_LEN && sizeof(icmp_extobj_hdr) == 4);

// Appends len bytes to the clone's tail; null when there is no room.
u8 *icmp_ext_put(skbuff *skb, unsigned int len)
{
    if (skb_tailroom(skb) < int(len))
        return nullptr;
    return skb_put(skb, len);
}

} // namespace

unsigned int icmp_ext_iio_fill(u8 *obj, u32 ifindex, const net_device *dev, u16 afi, const void *addr)
{
    unsigned int len = sizeof(icmp_extobj_hdr);
    u8 ctype = ICMP_EXT_CTYPE_IIO_ROLE_IN;
    put_unaligned_be32(ifindex, obj + len);
    len += 4;
    ctype |= ICMP_EXT_IIO_IFINDEX;
    if (dev) {
        if (addr) {
            unsigned int alen = afi == ICMP_AFI_IP ? 4 : 16;
            put_unaligned_be16(afi, obj + len);
            put_unaligned_be16(0, obj + len + 2);
            memcpy(obj + len + 4, addr, alen);
            len += 4 + alen;
            ctype |= ICMP_EXT_IIO_IPADDR;
        }
        // The name part: its length (20) and the name, NUL-padded.
        memset(obj + len, 0, 20);
        obj[len] = 20;
        size_t n = strnlen(dev->name, IFNAMSIZ);
        memcpy(obj + len + 1, dev->name, n < 19 ? n : 19);
        len += 20;
        ctype |= ICMP_EXT_IIO_NAME;
        put_unaligned_be32(dev->mtu, obj + len);
        len += 4;
        ctype |= ICMP_EXT_IIO_MTU;
    }
    put_unaligned_be16(u16(len), obj);
    obj[2] = ICMP_EXT_OBJ_CLASS_IIO;
    obj[3] = ctype;
    return len;
}

void icmp_ext_hdr_fill(u8 *ext, unsigned int obj_len)
{
    ext[0] = u8(ICMP_EXT_VERSION_2 << 4);
    ext[1] = 0;
    ext[2] = ext[3] = 0;
    put_unaligned_be16(u16(csum_fold(csum_partial(ext, int(ICMP_EXT_HDR_LEN + obj_len), 0))), ext + 2);
}

// The first primary universe-scope, non-multicast address of the device (0: none).
static u32 icmp_ext_iio_addr4(net_device *dev)
{
    in_device *idev = __in_dev_get_rcu(dev);
    if (!idev)
        return 0;
    in_dev_for_each_ifa_rcu(ifa, idev)
    {
        if (ifa->ifa_flags & IFA_F_SECONDARY)
            continue;
        if (ifa->ifa_scope != 0 || (host_of(ifa->ifa_address) & 0xf0000000u) == 0xe0000000u)
            continue;
        return ifa->ifa_local;
    }
    return 0;
}

// Appends the incoming-interface object; false on failure (no room).
static bool icmp_ext_iio_append(net *net, skbuff *skb, int iif)
{
    u8 obj[ICMP_EXT_IIO_MAX_LEN];
    rcu_read_lock();
    net_device *dev = dev_get_by_index_rcu(net, iif);
    u32 addr = dev ? icmp_ext_iio_addr4(dev) : 0;
    unsigned int len = icmp_ext_iio_fill(obj, u32(iif), dev, ICMP_AFI_IP, addr ? &addr : nullptr);
    rcu_read_unlock();
    u8 *p = icmp_ext_put(skb, len);
    if (!p)
        return false;
    memcpy(p, obj, len);
    return true;
}

// The quoted packet with the extension for error types 3, 11 and 12, or null to send without.
static skbuff *icmp_ext_append(net *net, skbuff *skb_in, icmphdr *icmph, unsigned int room, int iif)
{
    unsigned int mask = READ_ONCE(net->ipv4.sysctl_icmp_errors_extension_mask);
    if (!mask)
        return nullptr;
    switch (icmph->type) {
    case ICMP_DEST_UNREACH:
    case ICMP_TIME_EXCEEDED:
    case ICMP_PARAMETERPROB:
        break;
    default:
        return nullptr;
    }
    if (room < unsigned(ICMP_EXT_ORIG_DGRAM_MIN_LEN + ICMP_EXT_MAX_LEN))
        return nullptr;
    // A private linear copy of the quoted datagram with room for the extension behind it.
    int nh = skb_network_offset(skb_in);
    int have = int(skb_in->len) - nh;
    if (have < 0)
        return nullptr;
    skbuff *skb = alloc_skb(unsigned(ICMP_EXT_ORIG_DGRAM_MIN_LEN + ICMP_EXT_MAX_LEN), GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reset_network_header(skb);
    u8 *q = skb_put(skb, ICMP_EXT_ORIG_DGRAM_MIN_LEN);
    int take = have < ICMP_EXT_ORIG_DGRAM_MIN_LEN ? have : ICMP_EXT_ORIG_DGRAM_MIN_LEN;
    // Trimmed when longer, padded with zero bytes when shorter.
    memset(q, 0, ICMP_EXT_ORIG_DGRAM_MIN_LEN);
    if (skb_copy_bits(skb_in, nh, q, take) < 0)
        goto free_skb;
    {
        unsigned int ext_off = skb->len;
        u8 *ext = icmp_ext_put(skb, sizeof(icmp_ext_hdr));
        if (!ext)
            goto free_skb;
        if ((mask & 1) && iif) {
            if (!icmp_ext_iio_append(net, skb, iif))
                goto free_skb;
        }
        // An extension without an object is not sent.
        if (skb->len - ext_off == sizeof(icmp_ext_hdr))
            goto free_skb;
        icmp_ext_hdr_fill(ext, skb->len - ext_off - unsigned(sizeof(icmp_ext_hdr)));
        // Byte 5: the quoted datagram's length in 32-bit words.
        reinterpret_cast<u8 *>(&icmph->un)[1] = u8(ICMP_EXT_ORIG_DGRAM_MIN_LEN / 4);
        return skb;
    }
free_skb:
    consume_skb(skb);
    return nullptr;
}

// ---- sending errors ---------------------------------------------------------------------------------

static rtable *icmp_route_lookup(net *net, flowi4 *fl4, skbuff *skb_in, const iphdr *iph, u32 saddr, u8 tos,
                                 u32 mark, int type, int code, icmp_bxm *param)
{
    *fl4 = {};
    fl4->daddr = param->replyopts.rec.opt.srr ? param->replyopts.rec.opt.faddr : iph->saddr;
    fl4->saddr = saddr;
    fl4->flowi4_mark = mark;
    fl4->flowi4_uid = make_kuid(net->owner_user_ns, 0);
    fl4->flowi4_tos = u8(tos & 0xfc);
    fl4->flowi4_proto = IPPROTO_ICMP;
    fl4->flowi4_iif = 1;
    fl4->uli.icmpt.type = u8(type);
    fl4->uli.icmpt.code = u8(code);
    rtable *rt = ip_route_output_key_hash(net, fl4, skb_in);
    if (IS_ERR(rt))
        return rt;
    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
        ip_rt_put(rt);
        return ERR_PTR<rtable>(-EINVAL);
    }
    return rt;
}

void __icmp_send(skbuff *skb_in, int type, int code, u32 info, const ip_opts_record *opt)
{
    rtable *rt = skb_rtable(skb_in);
    if (!rt)
        return;
    net_device *rdev = rt->dst.dev ? rt->dst.dev : skb_in->dev;
    if (!rdev)
        return;
    net *net = dev_net(rdev);

    // The IPv4 header must lie inside the buffer.
    const iphdr *iph = ip_hdr(skb_in);
    if (reinterpret_cast<const u8 *>(iph) < skb_in->head ||
        reinterpret_cast<const u8 *>(iph) + sizeof(iphdr) > skb_tail_pointer(skb_in))
        return;
    // Only packets addressed to this host at the link layer.
    if (skb_in->pkttype != PACKET_HOST)
        return;
    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
        return;
    // Only the first fragment.
    if (iph->frag_off & cpu_to_be16(IP_OFFSET))
        return;
    // Never an error about an error.
    if (icmp_is_err(type)) {
        if (iph->protocol == IPPROTO_ICMP) {
            u8 inner_type, buf;
            const u8 *itp = static_cast<const u8 *>(skb_header_pointer(
                skb_in, int(skb_network_offset(skb_in) + iph_ihl(iph) * 4), 1, &buf));
            if (!itp)
                return;
            inner_type = *itp;
            if (inner_type > NR_ICMP_TYPES || icmp_is_err(inner_type))
                return;
        }
    }

    bool apply_ratelimit = false;
    local_bh_disable();
    // Loopback packets skip both limits.
    if (!(skb_in->dev && (skb_in->dev->flags & IFF_LOOPBACK)) &&
        !icmpv4_global_allow(net, type, code, &apply_ratelimit))
        goto out_bh_enable;
    {
        sock *sk = icmp_xmit_lock(net);
        if (!sk)
            goto out_bh_enable;

        // The source address.
        u32 saddr = 0;
        if (rt->rt_flags & RTCF_LOCAL) {
            saddr = iph->daddr;
        } else if (READ_ONCE(net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr) && rt_is_input_route(rt)) {
            net_device *dev = nullptr;
            rcu_read_lock();
            int ifindex = IPCB(skb_in)->iif ? IPCB(skb_in)->iif : skb_in->iif;
            dev = dev_get_by_index_rcu(net, ifindex);
            if (dev)
                saddr = inet_select_addr(dev, iph->saddr, 253);
            rcu_read_unlock();
        }

        u8 tos = icmp_is_err(type) ? u8((iph->tos & 0x1e) | 0xc0) : iph->tos;
        u32 mark = READ_ONCE(net->ipv4.sysctl_fwmark_reflect) ? skb_in->mark : 0;

        icmp_bxm param;
        if (!icmp_echo_options(net, &param, skb_in, opt))
            goto out_unlock;

        param.data.icmph.type = u8(type);
        param.data.icmph.code = u8(code);
        param.data.icmph.checksum = 0;
        param.data.icmph.un = be32_of(info); // the info word arrives in host order
        param.skb = skb_in;
        param.offset = skb_network_offset(skb_in);
        inet_sk(sk)->tos = tos;
        ipv4_send_params ipc;
        ipcm_init(&ipc);
        ipc.addr = iph->saddr;
        if (param.replyopts.rec.opt.optlen)
            ipc.opt = &param.replyopts.rec;
        ipc.sockc.mark = mark;

        flowi4 fl4;
        rt = icmp_route_lookup(net, &fl4, skb_in, iph, saddr, tos, mark, type, code, &param);
        if (IS_ERR(rt))
            goto out_unlock;

        // Per-destination limit.
        if (!icmpv4_xrlim_allow(net, rt, &fl4, type, apply_ratelimit))
            goto ende;

        {
            unsigned int mtu = dst_mtu(&rt->dst);
            int room = int(mtu < 576 ? mtu : 576);
            room -= int(sizeof(iphdr)) + int(param.replyopts.rec.opt.optlen) + int(sizeof(icmphdr));
            if (room <= int(sizeof(iphdr)))
                goto ende;

            skbuff *ext_skb = icmp_ext_append(net, skb_in, &param.data.icmph, unsigned(room), IPCB(skb_in)->iif);
            if (ext_skb) {
                param.skb = ext_skb;
                param.offset = skb_network_offset(ext_skb);
            }

            int quoted = int(param.skb->len) - param.offset;
            param.data_len = quoted < room ? quoted : room;
            param.head_len = sizeof(icmphdr);

            // A source still unset is the dummy address.
            if (!fl4.saddr)
                fl4.saddr = be32_of(ICMP_DUMMY_SOURCE);

            icmp_push_reply(sk, &param, &fl4, &ipc, &rt);
            if (ext_skb)
                consume_skb(ext_skb);
        }
    ende:
        ip_rt_put(rt);
    out_unlock:
        icmp_xmit_unlock(sk);
    }
out_bh_enable:
    local_bh_enable();
}

void icmp_send(skbuff *skb, int type, int code, u32 info) { __icmp_send(skb, type, code, info, &IPCB(skb)->opt); }

// ---- errors received ---------------------------------------------------------------------------------

static void icmp_socket_deliver(skbuff *skb, u32 info)
{
    const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
    int protocol = iph->protocol;
    // The quoted header and 8 bytes of its payload.
    if (!pskb_may_pull(skb, iph_ihl(iph) * 4 + 8)) {
        ICMP_INC_STATS(dev_net(skb->dev), ICMP_MIB_INERRORS);
        return;
    }
    iph = reinterpret_cast<const iphdr *>(skb->data);
    if (protocol == IPPROTO_RAW) {
        ICMP_INC_STATS(dev_net(skb->dev), ICMP_MIB_INERRORS);
        return;
    }
    raw_icmp_error(skb, protocol, info);
    const net_protocol *ipprot = rcu_dereference(inet_protos[protocol]);
    if (ipprot && ipprot->err_handler)
        ipprot->err_handler(skb, info);
}

static bool icmp_tag_validation(int proto)
{
    rcu_read_lock();
    const net_protocol *p = rcu_dereference(inet_protos[proto]);
    bool ok = p ? (p->flags & NET_PROTO_ICMP_STRICT_TAG_VALIDATION) != 0 : false;
    rcu_read_unlock();
    return ok;
}

static drop_reason icmp_unreach(skbuff *skb)
{
    net *net = dev_net(skb_dst(skb)->dev);
    const icmphdr *icmph = icmp_hdr(skb);
    u32 info = 0;

    if (!pskb_may_pull(skb, sizeof(iphdr)))
        goto out_err;
    {
        const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
        if (iph_ihl(iph) < 5)
            goto out_err;
        icmph = icmp_hdr(skb);

        switch (icmph->type) {
        case ICMP_TIME_EXCEEDED:
            ICMP_INC_STATS(net, ICMP_MIB_INTIMEEXCDS);
            if (icmph->code == ICMP_EXC_FRAGTIME)
                return 0;
            break;
        case ICMP_PARAMETERPROB:
            info = host_of(icmph->un) >> 24;
            break;
        case ICMP_DEST_UNREACH:
            if ((icmph->code & 15) == ICMP_FRAG_NEEDED) {
                switch (READ_ONCE(net->ipv4.sysctl_ip_no_pmtu_disc)) {
                default:
                    break;
                case 0:
                    info = host_of(icmph->un) & 0xffff;
                    break;
                case 2:
                    return 0;
                case 3:
                    if (!icmp_tag_validation(iph->protocol))
                        return 0;
                    info = host_of(icmph->un) & 0xffff;
                    break;
                }
            }
            if (icmph->code > 15)
                return 0;
            break;
        default:
            break;
        }

        if (!READ_ONCE(net->ipv4.sysctl_icmp_ignore_bogus_error_responses) &&
            inet_addr_type_dev_table(net, skb->dev, iph->daddr) == RTN_BROADCAST) {
            if (net_ratelimit())
                printk("\0014icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
                       &ip_hdr(skb)->saddr, unsigned(icmph->type), unsigned(icmph->code), &iph->daddr,
                       skb->dev->name);
            return 0;
        }
        icmp_socket_deliver(skb, info);
        return 0;
    }
out_err:
    ICMP_INC_STATS(net, ICMP_MIB_INERRORS);
    return SKB_DROP_REASON_NOT_SPECIFIED;
}

static drop_reason icmp_redirect(skbuff *skb)
{
    if (skb->len < sizeof(iphdr)) {
        ICMP_INC_STATS(dev_net(skb->dev), ICMP_MIB_INERRORS);
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    }
    if (!pskb_may_pull(skb, sizeof(iphdr)))
        return SKB_DROP_REASON_NOMEM;
    icmp_socket_deliver(skb, icmp_hdr(skb)->un);
    return 0;
}

static drop_reason icmp_echo(skbuff *skb)
{
    net *net = dev_net(skb_dst(skb)->dev);
    if (READ_ONCE(net->ipv4.sysctl_icmp_echo_ignore_all))
        return 0;
    icmp_bxm param;
    param.data.icmph = *icmp_hdr(skb);
    param.skb = skb;
    param.offset = 0;
    param.data_len = int(skb->len);
    param.head_len = sizeof(icmphdr);
    if (param.data.icmph.type == ICMP_ECHO)
        param.data.icmph.type = ICMP_ECHOREPLY;
    else if (!icmp_build_probe(skb, &param.data.icmph))
        return 0;
    icmp_reply(&param, skb);
    return 0;
}

bool icmp_build_probe(skbuff *skb, icmphdr *icmph)
{
    net *net = dev_net(skb->dev);
    // The sequence field is the low half of the word.
    u8 *word = reinterpret_cast<u8 *>(&icmph->un);
    u16 seq = u16(word[2] << 8 | word[3]);
    if (!READ_ONCE(net->ipv4.sysctl_icmp_echo_enable_probe))
        return false;
    if (!(seq & ICMP_EXT_ECHO_LOCAL))
        return false;
    // The status bits start clear.
    word[3] = 0;
    icmph->type = icmph->type == ICMP_EXT_ECHO ? ICMP_EXT_ECHOREPLY : ICMPV6_EXT_ECHO_REPLY;
    icmph->code = 0;

    struct {
        icmp_ext_hdr ext;
        icmp_extobj_hdr obj;
        u8 ident[20];
    } req;
    char name[IFNAMSIZ];
    net_device *dev = nullptr;
    u8 status = 0;

    const void *p = skb_header_pointer(skb, 0, sizeof(req.ext), &req.ext);
    if (!p)
        goto send_mal_query;
    memcpy(&req.ext, p, sizeof(req.ext));
    p = skb_header_pointer(skb, sizeof(req.ext), sizeof(req.obj), &req.obj);
    if (!p)
        goto send_mal_query;
    memcpy(&req.obj, p, sizeof(req.obj));
    {
        unsigned int objlen = be16_to_cpu(req.obj.length);
        if (objlen <= sizeof(req.obj) || objlen > sizeof(req.obj) + sizeof(req.ident))
            goto send_mal_query;
        unsigned int ident_len = objlen - sizeof(req.obj);
        p = skb_header_pointer(skb, sizeof(req.ext) + sizeof(req.obj), int(ident_len), req.ident);
        if (!p)
            goto send_mal_query;
        if (p != req.ident)
            memcpy(req.ident, p, ident_len);

        rcu_read_lock();
        switch (req.obj.class_type) {
        case ICMP_EXT_ECHO_CTYPE_NAME:
            if (ident_len >= IFNAMSIZ)
                goto mal_unlock;
            memset(name, 0, sizeof(name));
            memcpy(name, req.ident, ident_len);
            dev = dev_get_by_name_rcu(net, name);
            break;
        case ICMP_EXT_ECHO_CTYPE_INDEX: {
            if (ident_len != 4)
                goto mal_unlock;
            u32 idx;
            memcpy(&idx, req.ident, 4);
            dev = dev_get_by_index_rcu(net, int(host_of(idx)));
            break;
        }
        case ICMP_EXT_ECHO_CTYPE_ADDR: {
            if (ident_len < 4)
                goto mal_unlock;
            u16 afi = u16(req.ident[0] << 8 | req.ident[1]);
            u8 addrlen = req.ident[2];
            if (ident_len != 4u + addrlen)
                goto mal_unlock;
            if (afi == 1 && addrlen == 4) {
                u32 addr;
                memcpy(&addr, req.ident + 4, 4);
                dev = __ip_dev_find(net, addr, false);
            } else if (afi == 2 && addrlen == 16) {
                in6_addr addr6;
                memcpy(addr6.s6_addr, req.ident + 4, 16);
                dev = ipv6_dev_find(net, &addr6, nullptr);
            } else {
                goto mal_unlock;
            }
            break;
        }
        default:
            goto mal_unlock;
        }
        if (!dev) {
            rcu_read_unlock();
            icmph->code = ICMP_EXT_CODE_NO_IF;
            return true;
        }
        if (dev->flags & IFF_UP)
            status |= ICMP_EXT_ECHOREPLY_ACTIVE;
        {
            in_device *idev = __in_dev_get_rcu(dev);
            if (idev && in_dev_first_ifa(idev))
                status |= ICMP_EXT_ECHOREPLY_IPV4;
            inet6_dev *in6_dev = __in6_dev_get(dev);
            if (in6_dev && !list_empty(&in6_dev->addresses))
                status |= ICMP_EXT_ECHOREPLY_IPV6;
        }
        rcu_read_unlock();
        word[3] = status;
        return true;
    mal_unlock:
        rcu_read_unlock();
    }
send_mal_query:
    icmph->code = ICMP_EXT_CODE_MAL_QUERY;
    return true;
}

static drop_reason icmp_timestamp(skbuff *skb)
{
    if (skb->len < 4) {
        ICMP_INC_STATS(dev_net(skb_dst(skb)->dev), ICMP_MIB_INERRORS);
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    }
    icmp_bxm param;
    param.data.times[1] = inet_current_timestamp();
    param.data.times[2] = param.data.times[1];
    if (skb_copy_bits(skb, 0, &param.data.times[0], 4) < 0)
        return SKB_DROP_REASON_NOT_SPECIFIED;
    param.data.icmph = *icmp_hdr(skb);
    param.data.icmph.type = ICMP_TIMESTAMPREPLY;
    param.data.icmph.code = 0;
    param.skb = skb;
    param.offset = 0;
    param.data_len = 0;
    param.head_len = sizeof(icmphdr) + 12;
    icmp_reply(&param, skb);
    return 0;
}

static drop_reason icmp_discard(skbuff *) { return 0; }

// The receive handler and error flag of types 0..18.
struct icmp_control {
    drop_reason (*handler)(skbuff *skb);
    short error;
};

static drop_reason icmp_ping_reply(skbuff *skb) { return ping_rcv(skb); }

static constexpr icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
    {icmp_ping_reply, 0}, {icmp_discard, 1}, {icmp_discard, 1}, {icmp_unreach, 1}, {icmp_unreach, 1},
    {icmp_redirect, 1},   {icmp_discard, 1}, {icmp_discard, 1}, {icmp_echo, 0},    {icmp_discard, 1},
    {icmp_discard, 1},    {icmp_unreach, 1}, {icmp_unreach, 1}, {icmp_timestamp, 0}, {icmp_discard, 0},
    {icmp_discard, 0},    {icmp_discard, 0}, {icmp_discard, 0}, {icmp_discard, 0},
};

int icmp_rcv(skbuff *skb)
{
    rtable *rt = skb_rtable(skb);
    net *net = dev_net(rt->dst.dev);
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    icmphdr *icmph;

    ICMP_INC_STATS(net, ICMP_MIB_INMSGS);

    if (skb->ip_summed != CHECKSUM_UNNECESSARY) {
        if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(skb->csum)) {
            // the device's sum is right
        } else if (csum_fold(skb_checksum(skb, 0, int(skb->len), 0))) {
            reason = SKB_DROP_REASON_ICMP_CSUM;
            goto csum_error;
        }
    }
    if (!pskb_pull(skb, sizeof(icmphdr)))
        goto error;
    icmph = icmp_hdr(skb);
    ICMPMSGIN_INC_STATS(net, icmph->type);

    if (icmph->type == ICMP_EXT_ECHO) {
        reason = icmp_echo(skb);
        goto reason_check;
    }

    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
        if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) &&
            READ_ONCE(net->ipv4.sysctl_icmp_echo_ignore_broadcasts)) {
            reason = SKB_DROP_REASON_INVALID_PROTO;
            goto error;
        }
        if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP && icmph->type != ICMP_ADDRESS &&
            icmph->type != ICMP_ADDRESSREPLY) {
            reason = SKB_DROP_REASON_INVALID_PROTO;
            goto error;
        }
    }

    if (icmph->type == ICMP_EXT_ECHOREPLY || icmph->type == ICMP_ECHOREPLY) {
        reason = ping_rcv(skb);
        goto reason_check;
    }
    if (icmph->type > NR_ICMP_TYPES) {
        reason = SKB_DROP_REASON_UNHANDLED_PROTO;
        goto error;
    }
    reason = icmp_pointers[icmph->type].handler(skb);
reason_check:
    if (!reason) {
        consume_skb(skb);
        return 0;
    }
drop:
    kfree_skb_reason(skb, reason);
    return 1;
csum_error:
    ICMP_INC_STATS(net, ICMP_MIB_CSUMERRORS);
error:
    ICMP_INC_STATS(net, ICMP_MIB_INERRORS);
    goto drop;
}

constinit const net_protocol icmp_protocol = {
    .handler = icmp_rcv,
    .err_handler = icmp_err,
    .flags = NET_PROTO_NO_POLICY,
};

constinit const icmp_err_entry icmp_err_convert[NR_ICMP_UNREACH + 1] = {
    {ENETUNREACH, false}, {EHOSTUNREACH, false}, {ENOPROTOOPT, true}, {ECONNREFUSED, true},
    {EMSGSIZE, false},    {EOPNOTSUPP, false},   {ENETUNREACH, true}, {EHOSTDOWN, true},
    {ENONET, true},       {ENETUNREACH, true},   {EHOSTUNREACH, true}, {ENETUNREACH, false},
    {EHOSTUNREACH, false}, {EHOSTUNREACH, true}, {EHOSTUNREACH, true}, {EHOSTUNREACH, true},
};

int icmp_err(skbuff *skb, u32 info)
{
    const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
    int offset = int(iph_ihl(iph) * 4);
    const icmphdr *icmph = reinterpret_cast<const icmphdr *>(skb->data + offset);
    int type = icmp_hdr(skb)->type;
    int code = icmp_hdr(skb)->code;
    net *net = dev_net(skb->dev);

    // Errors about our echo requests go to the ping sockets.
    if (icmph->type != ICMP_ECHOREPLY) {
        ping_err(skb, offset, info);
        return 0;
    }
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        ipv4_update_pmtu(skb, net, info, 0, IPPROTO_ICMP);
    else if (type == ICMP_REDIRECT)
        ipv4_redirect(skb, net, 0, IPPROTO_ICMP);
    return 0;
}

// ---- the extension of a received error --------------------------------------------------------------

void ip_icmp_error_rfc4884(const skbuff *skb, sock_ee_data_rfc4884 *out, int thlen, int off)
{
    int hlen = int(sizeof(icmphdr)) + thlen;
    // The announced length must cover the minimum quote and the headers before the payload.
    if (off < ICMP_EXT_ORIG_DGRAM_MIN_LEN || off < hlen)
        return;
    int ext_off = off - hlen;
    icmp_ext_hdr ext;
    // The extension starts off bytes into the quote, which starts after the ICMP header.
    int base = int(skb_transport_offset(skb)) + int(sizeof(icmphdr));
    const auto *exth = static_cast<const icmp_ext_hdr *>(skb_header_pointer(skb, base + off, sizeof(ext), &ext));
    if (!exth)
        return;
    out->len = u16(ext_off);
    if ((exth->version_reserved >> 4) != ICMP_EXT_VERSION_2)
        goto invalid;
    {
        int ext_len = int(skb->len) - (base + off);
        if (exth->checksum != be16{0} && csum_fold(skb_checksum(skb, base + off, ext_len, 0)))
            goto invalid;
        int pos = base + off + int(sizeof(icmp_ext_hdr));
        int end = int(skb->len);
        while (pos < end) {
            icmp_extobj_hdr obj;
            const auto *o = static_cast<const icmp_extobj_hdr *>(skb_header_pointer(skb, pos, sizeof(obj), &obj));
            if (!o)
                goto invalid;
            int olen = be16_to_cpu(o->length);
            if (olen < int(sizeof(icmp_extobj_hdr)) || olen > end - pos)
                goto invalid;
            pos += olen;
        }
    }
    return;
invalid:
    out->flags |= SO_EE_RFC4884_FLAG_INVALID;
}

// ---- start-up ------------------------------------------------------------------------------------------

static int icmp_sk_init(net *net)
{
    netns_ipv4 *v = &net->ipv4;
    v->sysctl_icmp_echo_ignore_all = 0;
    v->sysctl_icmp_echo_enable_probe = 0;
    v->sysctl_icmp_echo_ignore_broadcasts = 1;
    v->sysctl_icmp_ignore_bogus_error_responses = 1;
    v->sysctl_icmp_errors_use_inbound_ifaddr = 0;
    v->sysctl_icmp_errors_extension_mask = 0;
    v->sysctl_icmp_ratelimit = int(msecs_to_jiffies(1000));
    v->sysctl_icmp_ratemask = 0x1818;
    v->sysctl_icmp_msgs_per_sec = 10000;
    v->sysctl_icmp_msgs_burst = 10000;
    atomic_set(&v->icmp_global_credit, 0);
    atomic_set(&v->icmp_global_stamp, int(u32(jiffies)));
    return 0;
}

static constinit pernet_operations icmp_sk_ops = {
    .list = {},
    .init = icmp_sk_init,
    .pre_exit = nullptr,
    .exit = nullptr,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

int icmp_init()
{
    sock *sk;
    int err = inet_ctl_sock_create(&sk, PF_INET, SOCK_RAW, IPPROTO_ICMP, &init_net);
    if (err < 0)
        return err;
    // Room for two 64 KiB messages with their overhead.
    sk->sk_sndbuf = 131968;
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
    icmp_ctl_sk = sk;
    return register_pernet_subsys(&icmp_sk_ops);
}

// ---- the timestamp ----------------------------------------------------------------------------------

u32 inet_current_timestamp()
{
    timespec64 ts;
    ktime_get_real_ts64(&ts);
    u32 secs = u32(ts.tv_sec % 86400);
    u32 msecs = secs * 1000 + u32(ts.tv_nsec / 1000000);
    return cpu_to_be32(msecs).raw;
}

} // namespace vorel

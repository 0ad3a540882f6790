// Redirects of packet programs: the per-task record the redirect helpers fill during a run,
// and the consumers that act on it right after the run (the XDP redirect of drivers and of
// generic XDP, the traffic-control redirect), the clone-and-redirect helper, the bonding
// master's redirect and the transmit step with its nesting limit.
#include <vorel/bpf_net.h>
#include <vorel/etherdevice.h>
#include <vorel/gso.h>
#include <vorel/inet.h>
#include <vorel/bottom_half.h>
#include <vorel/neighbour.h>
#include <vorel/net_namespace.h>
#include <vorel/netdev_queues.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/skbuff_zc.h>
#include <vorel/string.h>

namespace vorel {

// ---- the record ----------------------------------------------------------------------------

net_run_context *bpf_net_ctx_set(net_run_context *ctx)
{
    // One record per task: if one is already installed, the caller gets null and the outer record
    // stays in force. A nested caller hands that null to bpf_net_ctx_clear, which then leaves the
    // outer record in place.
    task_struct *tsk = current;
    if (tsk->bpf_net_context)
        return nullptr;
    // Only the flags are cleared here; the redirect part is filled with defaults on first use in
    // bpf_net_ctx_get_ri, so runs that never redirect skip that work.
    ctx->context_flags = 0;
    tsk->bpf_net_context = ctx;
    return ctx;
}

void bpf_net_ctx_clear(net_run_context *ctx)
{
    if (ctx)
        current->bpf_net_context = nullptr;
}

redirect_info *bpf_net_ctx_get_ri()
{
    net_run_context *ctx = current->bpf_net_context;
    if (!ctx)
        return nullptr;
    // The flag makes this happen once per installed record, so values a helper stores survive
    // until the consumer asks for them. The next hop ri->nh is not reset: it has meaning only
    // while BPF_F_NEXTHOP is set.
    if (!(ctx->context_flags & BPF_RI_F_RI_INIT)) {
        redirect_info *ri = &ctx->ri;
        ri->target_index = 0;
        ri->target_value = nullptr;
        ri->map = nullptr;
        ri->flags = 0;
        ri->map_id = 0;
        ri->map_type = 0;
        ctx->context_flags |= BPF_RI_F_RI_INIT;
    }
    return &ctx->ri;
}

// ---- redirect helpers ----------------------------------------------------------------------

u64 bpf_redirect(u64 ifindex, u64 flags, u64, u64, u64)
{
    redirect_info *ri = bpf_net_ctx_get_ri();
    // Refusing every bit but BPF_F_INGRESS keeps a program from setting the record's own peer and
    // neighbour flags through this helper, and means the narrowing to 32 bits below loses nothing.
    if (!ri || (flags & ~BPF_F_INGRESS))
        return TC_ACT_SHOT;
    ri->flags = u32(flags);
    // The index is stored unchecked; whether such a device exists is found out only when
    // skb_do_redirect looks it up.
    ri->target_index = ifindex;
    return TC_ACT_REDIRECT;
}

u64 bpf_redirect_peer(u64 ifindex, u64 flags, u64, u64, u64)
{
    redirect_info *ri = bpf_net_ctx_get_ri();
    if (!ri || flags)
        return TC_ACT_SHOT;
    ri->flags = BPF_F_PEER;
    ri->target_index = ifindex;
    return TC_ACT_REDIRECT;
}

u64 bpf_redirect_neigh(u64 ifindex, u64 params, u64 plen, u64 flags, u64)
{
    redirect_info *ri = bpf_net_ctx_get_ri();
    // The parameters are optional: plen 0 means none, a length shorter than bpf_nh_params is
    // refused, and a longer one is accepted though only the size of the structure is copied.
    if (!ri || flags || (plen != 0 && plen < sizeof(bpf_nh_params)) || (plen && !params))
        return TC_ACT_SHOT;
    // BPF_F_NEXTHOP records that ri->nh was filled in this call; without it skb_do_redirect passes
    // a null next hop and a stale one is never used.
    ri->flags = BPF_F_NEIGH | (plen ? BPF_F_NEXTHOP : 0);
    ri->target_index = ifindex;
    if (plen)
        memcpy(&ri->nh, reinterpret_cast<const void *>(uintptr_t(params)), sizeof(ri->nh));
    return TC_ACT_REDIRECT;
}

u64 bpf_xdp_redirect(u64 ifindex, u64 flags, u64, u64, u64)
{
    redirect_info *ri = bpf_net_ctx_get_ri();
    if (!ri || flags)
        return XDP_ABORTED;
    ri->target_index = ifindex;
    // This id together with map type 0 marks a redirect by device index. Type 0 alone is not
    // enough, since a record nobody filled has it too.
    ri->map_id = BPF_MAP_ID_BY_INDEX;
    ri->map_type = 0;
    return XDP_REDIRECT;
}

// Map redirects go through the map's own redirect operation; no map type with one exists on
// this system, so the program's fallback in the low bits of the flags is its verdict.
u64 bpf_xdp_redirect_map(u64 map, u64, u64 flags, u64, u64)
{
    if (!map)
        return XDP_ABORTED;
    // Two bits give 0 to 3, so flags of 2 yield XDP_PASS, and XDP_REDIRECT, which is 4, can never
    // come out. No record is therefore needed.
    return flags & 0x3;
}

void bpf_prog_change_xdp(bpf_prog *, bpf_prog *)
{
    // Nothing to tell: no dispatcher caches the attached programs on this system.
}

// ---- XDP redirect --------------------------------------------------------------------------

xdp_frame *xdp_convert_buff_to_frame(xdp_buff *xdp)
{
    // Buffers of an AF_XDP pool take their own conversion, apart from the in-place one below.
    if (xdp->rxq && xdp->rxq->mem.type == MEM_TYPE_XSK_BUFF_POOL)
        return xdp_convert_zc_to_xdp_frame(xdp);
    u8 *hard_start = static_cast<u8 *>(xdp->data_hard_start);
    long headroom = static_cast<u8 *>(xdp->data) - hard_start;
    long metasize = static_cast<u8 *>(xdp->data) - static_cast<u8 *>(xdp->data_meta);
    // A data_meta pointer beyond data means the buffer carries no metadata, and counts as length
    // 0.
    if (metasize < 0)
        metasize = 0;
    // The frame header is written into the start of the headroom, so what metadata leaves free
    // must hold it. With 256 bytes of headroom and 32 of metadata, 224 remain for the header.
    if (headroom - metasize < long(sizeof(xdp_frame)))
        return nullptr;
    // The shared information of a frame lies at its end: a buffer reaching into it is a driver
    // that did not reserve it.
    if (static_cast<u8 *>(xdp->data_end) > hard_start + xdp->frame_sz - XDP_SHINFO_ROOM) {
        xdp_warn("Driver BUG: missing reserved tailroom", "xdp_update_frame_from_buff", __LINE__);
        return nullptr;
    }
    // No memory is allocated: the frame lives inside the buffer it describes and is valid only as
    // long as that buffer. The packet bytes stay where they are.
    auto *xdpf = reinterpret_cast<xdp_frame *>(hard_start);
    xdpf->data = xdp->data;
    xdpf->len = u32(static_cast<u8 *>(xdp->data_end) - static_cast<u8 *>(xdp->data));
    // The header's own room is no longer usable, so it is taken off. The check above ensures that
    // this cannot wrap.
    xdpf->headroom = u32(headroom) - u32(sizeof(xdp_frame));
    xdpf->metasize = u32(metasize);
    xdpf->frame_sz = xdp->frame_sz;
    xdpf->flags = xdp->flags;
    xdpf->mem_type = xdp->rxq ? xdp->rxq->mem.type : MEM_TYPE_PAGE_ORDER0;
    xdpf->dev_rx = xdp->rxq ? xdp->rxq->dev : nullptr;
    return xdpf;
}

// The by-index target takes the frame as a packet of its own transmit path: there are no
// per-device XDP transmit queues to flush later.
static int xdp_frame_xmit(xdp_frame *xdpf, net_device *fwd, bpf_prog *prog)
{
    if (!(fwd->flags & IFF_UP))
        return -ENETDOWN;
    skbuff *skb = xdp_build_skb_from_frame(xdpf, fwd);
    if (!skb)
        return -ENOMEM;
    // Moves data back to the link-layer header, which transmission needs; after a pulled Ethernet
    // header that is 14 bytes.
    skb_push(skb, u32(skb->data - skb_mac_header(skb)));
    skb->dev = fwd;
    generic_xdp_tx(skb, prog);
    return 0;
}

static int __xdp_do_redirect_frame(redirect_info *ri, net_device *dev, xdp_frame *xdpf, bpf_prog *prog)
{
    u32 map_type = ri->map_type;
    u32 map_id = ri->map_id;
    u32 flags = ri->flags;
    // The request is consumed before anything can fail, even a missing frame, so a later call
    // cannot act on it again.
    ri->map_id = 0;
    ri->flags = 0;
    ri->map_type = 0;
    // xdp_do_redirect passes on a null frame when the conversion found too little headroom or
    // tailroom.
    if (!xdpf)
        return -EOVERFLOW;
    switch (map_type) {
    case 0:
        if (map_id == BPF_MAP_ID_BY_INDEX) {
            net_device *fwd = dev_get_by_index_rcu(dev_net(dev), int(ri->target_index));
            if (!fwd)
                return -EINVAL;
            return xdp_frame_xmit(xdpf, fwd, prog);
        }
        return -EBADRQC;
    case BPF_MAP_TYPE_DEVMAP:
    case BPF_MAP_TYPE_DEVMAP_HASH:
        if (flags & BPF_F_BROADCAST) {
            bpf_map *map = ri->map;
            ri->map = nullptr;
            if (!map)
                return -ENOENT;
        }
        // Device maps hold their queues in the map layer, which this system lacks.
        return -EOPNOTSUPP;
    case BPF_MAP_TYPE_CPUMAP:
        return -EOPNOTSUPP;
    default:
        return -EBADRQC;
    }
}

int xdp_do_redirect(net_device *dev, xdp_buff *xdp, bpf_prog *prog)
{
    redirect_info *ri = bpf_net_ctx_get_ri();
    if (!ri)
        return -EINVAL;
    // Tested before the conversion, which would write a frame header into the buffer's headroom.
    if (ri->map_type == BPF_MAP_TYPE_XSKMAP) {
        ri->map_id = 0;
        ri->map_type = 0;
        return -EOPNOTSUPP;
    }
    return __xdp_do_redirect_frame(ri, dev, xdp_convert_buff_to_frame(xdp), prog);
}

int xdp_do_redirect_frame(net_device *dev, xdp_buff *, xdp_frame *xdpf, bpf_prog *prog)
{
    redirect_info *ri = bpf_net_ctx_get_ri();
    if (!ri)
        return -EINVAL;
    // Same order as in xdp_do_redirect, but the caller already holds a frame, so no conversion
    // takes place.
    if (ri->map_type == BPF_MAP_TYPE_XSKMAP) {
        ri->map_id = 0;
        ri->map_type = 0;
        return -EOPNOTSUPP;
    }
    return __xdp_do_redirect_frame(ri, dev, xdpf, prog);
}

void xdp_do_flush()
{
    // Redirected frames are sent when redirected: no queue waits for the end of a poll.
}

int xdp_do_generic_redirect(net_device *dev, skbuff *skb, xdp_buff *, bpf_prog *prog)
{
    redirect_info *ri = bpf_net_ctx_get_ri();
    if (!ri)
        return -EINVAL;
    u32 map_type = ri->map_type;
    u32 map_id = ri->map_id;
    u32 flags = ri->flags;
    // Consumed up front, as for frames. On the error returns below nothing frees the packet: it
    // stays with the caller, unlike in skb_do_redirect.
    ri->map_id = 0;
    ri->flags = 0;
    ri->map_type = 0;
    if (map_type == 0 && map_id == BPF_MAP_ID_BY_INDEX) {
        net_device *fwd = dev_get_by_index_rcu(dev_net(dev), int(ri->target_index));
        if (!fwd)
            return -EINVAL;
        if (!(fwd->flags & IFF_UP))
            return -ENETDOWN;
        // With an MTU of 1500 and a 14-byte link header, a packet of 1518 bytes passes and one of
        // 1519 is refused.
        if (skb->len > fwd->mtu + fwd->hard_header_len + 4u)
            return -EMSGSIZE;
        skb->dev = fwd;
        generic_xdp_tx(skb, prog);
        return 0;
    }
    switch (map_type) {
    case BPF_MAP_TYPE_DEVMAP:
    case BPF_MAP_TYPE_DEVMAP_HASH:
        if (flags & BPF_F_BROADCAST)
            ri->map = nullptr;
        return -EOPNOTSUPP;
    case BPF_MAP_TYPE_CPUMAP:
        return -EOPNOTSUPP;
    case BPF_MAP_TYPE_XSKMAP:
        return -ENOTSUPP;
    default:
        return -EBADRQC;
    }
}

u32 xdp_master_redirect(xdp_buff *xdp)
{
    if (!xdp->rxq || !xdp->rxq->dev)
        return XDP_ABORTED;
    net_device *dev = xdp->rxq->dev;
    net_device *master = netdev_master_upper_dev_get_rcu(dev);
    // The choice of port belongs to the master, so it must be up and offer the operation that
    // picks a slave; otherwise the packet is aborted.
    if (!master || !(master->flags & IFF_UP) || !master->ops || !master->ops->ndo_xdp_get_xmit_slave)
        return XDP_ABORTED;
    net_device *slave = master->ops->ndo_xdp_get_xmit_slave(master, xdp);
    if (slave && slave != dev) {
        redirect_info *ri = bpf_net_ctx_get_ri();
        if (!ri)
            return XDP_ABORTED;
        // Fills the record just as bpf_xdp_redirect does, so the XDP consumers treat the chosen
        // slave as an ordinary redirect by index.
        ri->target_index = u64(slave->ifindex);
        ri->map_id = BPF_MAP_ID_BY_INDEX;
        ri->map_type = 0;
        return XDP_REDIRECT;
    }
    // Reached when the master picks the receiving device itself or no slave at all: the packet
    // goes back out where it came in, without a record.
    return XDP_TX;
}

void bpf_warn_invalid_xdp_action(net_device *dev, bpf_prog *prog, u32 act)
{
    // One flag for all devices and programs: only the first bad verdict since start is reported.
    static bool warned;
    if (warned)
        return;
    warned = true;
    const char *name = prog && prog->aux ? prog->aux->name : "";
    int id = prog && prog->aux ? int(prog->aux->id) : 0;
    // Values above XDP_REDIRECT are no known action; lower ones are known, but the driver does not
    // handle them.
    pr_warn("%s XDP return value %u on prog %s (id %d) dev %s, expect packet loss!\n",
            act > XDP_REDIRECT ? "Illegal" : "Driver unsupported", act, name, id, dev ? dev->name : "N/A");
}

// ---- transmit and traffic-control redirect -------------------------------------------------

// The processor's nesting of program-driven transmissions (one processor: one count).  A
// redirect loop through virtual devices ends at the limit.
static u16 bpf_xmit_depth;

int __bpf_tx_skb(net_device *dev, skbuff *skb)
{
    // The test is strict, so a depth equal to the limit still passes. Were the limit 8, nine
    // transmissions could nest and the tenth would be dropped.
    if (bpf_xmit_depth > BPF_XMIT_RECURSION_LIMIT) {
        if (net_ratelimit())
            printk(KERN_CRIT "bpf: recursion limit reached on datapath, buggy bpf program?\n");
        kfree_skb(skb);
        return -ENETDOWN;
    }
    skb->dev = dev;
    skb->redirected = 1;
    // A timestamp left from reception could be taken for a departure time by the queueing layer
    // and delay the packet; one with a tstamp_type is kept.
    if (!skb->tstamp_type)
        skb->timestamp = 0;
    // Transmission through a virtual device can run another program that redirects again on the
    // same call stack, which is what the count measures. The packet is gone after the call,
    // whatever it returns.
    bpf_xmit_depth++;
    int ret = dev_queue_xmit(skb);
    bpf_xmit_depth--;
    return ret;
}

// Link-layer types whose devices carry no link-layer header.
static bool dev_type_has_no_mac(u16 type)
{
    switch (type) {
    case 512:  // PPP
    case 519:  // raw IP
    case 768:  // IP-in-IP
    case 769:  // IPv6-in-IPv6
    case 776:  // IPv6-in-IPv4
    case 778:  // GRE
    case 779:  // raw IPv4 or IPv6
    case 823:  // IPv6 over GRE
    case 0xfffe:
    case 0xffff:
        return true;
    default:
        return false;
    }
}

static int __bpf_redirect_no_mac(skbuff *skb, net_device *dev, u32 flags)
{
    // The bytes ahead of the network header. A negative offset turns into a huge unsigned value
    // and so fails the length check below, as does a packet with nothing after its link header.
    unsigned int mlen = unsigned(skb_network_offset(skb));
    if (skb->len <= mlen) {
        kfree_skb(skb);
        return -ERANGE;
    }
    if (mlen) {
        // The start is kept because the checksum correction must read the bytes just pulled and
        // take them out of a hardware-computed sum.
        const u8 *start = skb->data;
        skb_pull(skb, mlen);
        skb_postpull_rcsum(skb, start, mlen);
        // Both headers now coincide, so the link-layer length becomes 0, as a device without such
        // a header expects.
        skb->mac_header = skb->network_header;
        skb_reset_mac_len(skb);
    }
    if (flags & BPF_F_INGRESS) {
        // The packet enters a receive path, so user-owned fragments are copied and a head shared
        // with a clone, as bpf_clone_redirect makes, becomes private before it is changed.
        if (skb_orphan_frags(skb, GFP_ATOMIC) || skb_unclone(skb, GFP_ATOMIC)) {
            dev_core_stats_rx_dropped_inc(dev);
            kfree_skb(skb);
            return -ENOMEM;
        }
        // The namespaces must be compared before skb->dev is replaced; afterwards they would
        // always match.
        skb_scrub_packet(skb, dev_net(skb->dev) != dev_net(dev));
        skb->dev = dev;
        return netif_rx(skb);
    }
    return __bpf_tx_skb(dev, skb);
}

static int __bpf_redirect_common(skbuff *skb, net_device *dev, u32 flags)
{
    // The target expects a link-layer header, so its position must be known and not lie behind the
    // network header.
    if (!skb_mac_header_was_set(skb) || skb->mac_header > skb->network_header || skb->len == 0) {
        kfree_skb(skb);
        return -ERANGE;
    }
    if (flags & BPF_F_INGRESS)
        return dev_forward_skb_nomtu(dev, skb);
    return __bpf_tx_skb(dev, skb);
}

int __bpf_redirect(skbuff *skb, net_device *dev, u32 flags)
{
    // The target's type decides, not that of the device the packet came from.
    if (dev_type_has_no_mac(dev->type))
        return __bpf_redirect_no_mac(skb, dev, flags);
    return __bpf_redirect_common(skb, dev, flags);
}

u64 bpf_clone_redirect(u64 skb_arg, u64 ifindex, u64 flags, u64, u64)
{
    auto *skb = reinterpret_cast<skbuff *>(uintptr_t(skb_arg));
    if (flags & ~BPF_F_INGRESS)
        return u64(-EINVAL);
    // A GSO packet without a type does not say how to segment it, so it is refused before cloning.
    if (skb_is_gso(skb) && !skb_shinfo(skb)->gso_type)
        return u64(-EBADMSG);
    net_device *dev = dev_get_by_index_rcu(dev_net(skb->dev), int(ifindex));
    if (!dev)
        return u64(-EINVAL);
    skbuff *clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone)
        return u64(-ENOMEM);
    // The clone shares the linear part: the program's own packet gets a private one again.
    if (bpf_try_make_writable(skb, skb_headlen(skb))) {
        // Only the clone is dropped on failure; the program keeps its own packet on every path of
        // this helper.
        kfree_skb(clone);
        return u64(-ENOMEM);
    }
    return u64(s64(__bpf_redirect(clone, dev, u32(flags))));
}

// The neighbour redirect: the next hop's neighbour entry on the target sends the packet.
static int bpf_out_neigh(net_device *dev, skbuff *skb, const bpf_nh_params *nh)
{
    // Shares its counter with __bpf_tx_skb, so a loop that mixes plain and neighbour redirects is
    // bounded too.
    if (bpf_xmit_depth > BPF_XMIT_RECURSION_LIMIT) {
        if (net_ratelimit())
            printk(KERN_CRIT "bpf: recursion limit reached on datapath, buggy bpf program?\n");
        kfree_skb(skb);
        return -ENETDOWN;
    }
    skb->dev = dev;
    skb->timestamp = 0;
    unsigned int hh_len = ll_reserved_space(dev);
    // The old Ethernet header was stripped, and the neighbour code writes a new one in front of
    // the packet. With 32 bytes needed and 20 free, the head grows by 12. A device without
    // header_ops gets no header and needs no room.
    if (skb_headroom(skb) < hh_len && dev->header_ops) {
        if (pskb_expand_head(skb, int(hh_len - skb_headroom(skb)), 0, GFP_ATOMIC)) {
            dev_core_stats_tx_dropped_inc(dev);
            kfree_skb(skb);
            return -ENOMEM;
        }
    }
    // Family 10 selects the neighbour discovery table and the IPv6 address; every other value is
    // treated as IPv4.
    neigh_table *tbl = neigh_tables[nh->nh_family == 10 ? NEIGH_ND_TABLE : NEIGH_ARP_TABLE];
    int err = -ENETDOWN;
    // The entry is obtained without a reference, so it may be used only until bottom halves are
    // enabled again.
    local_bh_disable();
    neighbour *n = tbl ? __neigh_create(tbl, nh->nh_family == 10 ? static_cast<const void *>(nh->ipv6_nh)
                                                                 : static_cast<const void *>(&nh->ipv4_nh),
                                        dev, false)
                       : nullptr;
    if (n && !IS_ERR(n)) {
        bpf_xmit_depth++;
        err = neigh_output(n, skb, false);
        bpf_xmit_depth--;
        local_bh_enable();
        // neigh_output has taken the packet even when it fails, so only the drop is counted. On
        // the path below it was never handed over and must be freed here.
        if (err < 0)
            dev_core_stats_tx_dropped_inc(dev);
        return err;
    }
    local_bh_enable();
    dev_core_stats_tx_dropped_inc(dev);
    kfree_skb(skb);
    return err;
}

static int __bpf_redirect_neigh(skbuff *skb, net_device *dev, const bpf_nh_params *nh)
{
    // Stricter than __bpf_redirect_common: equal header positions are refused as well, because a
    // real Ethernet header must be there to strip, and its destination must be unicast.
    if (!skb_mac_header_was_set(skb) || skb->mac_header >= skb->network_header ||
        is_multicast_ether_addr(skb_mac_header(skb))) {
        kfree_skb(skb);
        return -ENOTSUPP;
    }
    skb_pull(skb, ETH_HLEN);
    skb->mac_header = SKB_HEADER_UNSET;
    // Has to follow the pull, since it takes the current data pointer as the start of the IP
    // header.
    skb_reset_network_header(skb);
    be16 proto = skb->protocol;
    if (proto != cpu_to_be16(0x0800) && proto != cpu_to_be16(0x86dd)) {
        kfree_skb(skb);
        return -ENOTSUPP;
    }
    if (!nh) {
        // The next hop would come from the namespace's routes: no IP routing is built here, so
        // the lookup finds nothing.
        dev_core_stats_tx_dropped_inc(dev);
        kfree_skb(skb);
        return -ENETUNREACH;
    }
    return bpf_out_neigh(dev, skb, nh);
}

int skb_do_redirect(skbuff *skb)
{
    redirect_info *ri = bpf_net_ctx_get_ri();
    if (!ri) {
        kfree_skb(skb);
        return -EINVAL;
    }
    net_device *dev = dev_get_by_index_rcu(dev_net(skb->dev), int(ri->target_index));
    u32 flags = ri->flags;
    // The request is cleared before the packet is sent, so a program run during the transmission
    // does not find it. The copied flags alone steer the rest.
    ri->target_index = 0;
    ri->flags = 0;
    if (!dev || (flags & BPF_F_PEER)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    if (flags & BPF_F_NEIGH)
        return __bpf_redirect_neigh(skb, dev, (flags & BPF_F_NEXTHOP) ? &ri->nh : nullptr);
    return __bpf_redirect(skb, dev, flags);
}

} // namespace vorel

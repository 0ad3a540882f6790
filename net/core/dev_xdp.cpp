// XDP on devices: the per-mode attachment state, the attach and detach requests of link
// messages, the generic-mode install with its global switch, and generic XDP itself (the
// receive hook the receive core calls while the switch is on, and the transmit-back action).
// No program can be obtained from user space on this system, so every request naming a
// program file is refused; detaching and the receive hook follow the full rules.
#include <vorel/bpf_net.h>
#include <vorel/etherdevice.h>
#include <vorel/netdev_queues.h>
#include <vorel/net_namespace.h>
#include <vorel/netlink.h>
#include <vorel/nsproxy.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/smp.h>
#include <vorel/string.h>

namespace vorel {

// ---- attachment state ----------------------------------------------------------------------

static bpf_xdp_link *dev_xdp_link(net_device *dev, bpf_xdp_mode mode) { return dev->xdp_state[mode].link; }

static bpf_prog *dev_xdp_prog(net_device *dev, bpf_xdp_mode mode)
{
    bpf_xdp_link *link = dev_xdp_link(dev, mode);
    return link ? link->prog : dev->xdp_state[mode].prog;
}

u8 dev_xdp_prog_count(net_device *dev)
{
    u8 count = 0;
    for (int i = 0; i < __MAX_XDP_MODE; i++)
        if (dev->xdp_state[i].prog || dev->xdp_state[i].link)
            count++;
    return count;
}

u8 dev_xdp_sb_prog_count(net_device *dev)
{
    u8 count = 0;
    for (int i = 0; i < __MAX_XDP_MODE; i++) {
        bpf_prog *prog = dev->xdp_state[i].prog;
        if (prog && !(prog->aux && prog->aux->xdp_has_frags))
            count++;
    }
    return count;
}

u32 dev_xdp_prog_id(net_device *dev, bpf_xdp_mode mode)
{
    bpf_prog *prog = dev_xdp_prog(dev, mode);
    return prog && prog->aux ? prog->aux->id : 0;
}

static void dev_xdp_set_prog(net_device *dev, bpf_xdp_mode mode, bpf_prog *prog)
{
    dev->xdp_state[mode].prog = prog;
}

static void dev_xdp_set_link(net_device *dev, bpf_xdp_mode mode, bpf_xdp_link *link)
{
    dev->xdp_state[mode].link = link;
}

static bpf_xdp_mode dev_xdp_mode(net_device *dev, u32 flags)
{
    if (flags & XDP_FLAGS_HW_MODE)
        return XDP_MODE_HW;
    if (flags & XDP_FLAGS_DRV_MODE)
        return XDP_MODE_DRV;
    if (flags & XDP_FLAGS_SKB_MODE)
        return XDP_MODE_SKB;
    return dev->ops && dev->ops->ndo_bpf ? XDP_MODE_DRV : XDP_MODE_SKB;
}

using bpf_op_t = int (*)(net_device *, netdev_bpf *);

static bpf_op_t dev_xdp_bpf_op(net_device *dev, bpf_xdp_mode mode)
{
    if (mode == XDP_MODE_SKB)
        return generic_xdp_install;
    return dev->ops ? dev->ops->ndo_bpf : nullptr;
}

// ---- generic-mode install ------------------------------------------------------------------

// Hardware receive aggregation hands the program merged frames: generic XDP turns it off.
static void dev_disable_gro_hw(net_device *dev)
{
    dev->wanted_features &= ~NETIF_F_GRO_HW;
    netdev_update_features(dev);
    if (dev->features & NETIF_F_GRO_HW)
        pr_warn("netdevice: %s%s: failed to disable GRO_HW!\n", netdev_name(dev), netdev_reg_state(dev));
}

int generic_xdp_install(net_device *dev, netdev_bpf *xdp)
{
    if (xdp->command != XDP_SETUP_PROG)
        return -EINVAL;
    const bpf_prog *old = static_cast<const bpf_prog *>(dev->xdp_prog);
    bpf_prog *new_prog = xdp->prog;
    WRITE_ONCE(dev->xdp_prog, static_cast<const void *>(new_prog));
    if (old && !new_prog) {
        static_branch_dec(&generic_xdp_needed_key);
    } else if (new_prog && !old) {
        static_branch_inc(&generic_xdp_needed_key);
        dev_disable_lro(dev);
        dev_disable_gro_hw(dev);
    }
    return 0;
}

// A device splitting headers from data gives programs without multi-buffer support only the
// headers; queues bound to a memory provider cannot take buffers from the program's path.
static bool dev_xdp_hds_refuses(net_device *dev, const bpf_prog *prog)
{
    return dev->hds_config == 2 && prog && !(prog->aux && prog->aux->xdp_has_frags);
}

static bool dev_has_memory_provider(net_device *dev)
{
    for (unsigned int i = 0; i < dev->real_num_rx_queues && dev->rx_queues; i++)
        if (dev->rx_queues[i].mp_params.mp_ops || dev->rx_queues[i].mp_params.mp_priv)
            return true;
    return false;
}

int netif_xdp_propagate(net_device *dev, netdev_bpf *bpf)
{
    if (!dev->ops || !dev->ops->ndo_bpf)
        return -EOPNOTSUPP;
    if (dev_xdp_hds_refuses(dev, bpf->prog)) {
        nl_set_err_msg(bpf->extack, "unable to propagate XDP to device using tcp-data-split");
        return -EBUSY;
    }
    if (dev_has_memory_provider(dev)) {
        nl_set_err_msg(bpf->extack, "unable to propagate XDP to device using memory provider");
        return -EBUSY;
    }
    return dev->ops->ndo_bpf(dev, bpf);
}

int dev_xdp_install(net_device *dev, bpf_xdp_mode mode, bpf_op_t bpf_op, netlink_extack *extack, u32 flags,
                    bpf_prog *prog)
{
    netdev_ops_assert_locked(dev);
    if (dev_xdp_hds_refuses(dev, prog)) {
        nl_set_err_msg(extack, "unable to install XDP to device using tcp-data-split");
        return -EBUSY;
    }
    if (dev_has_memory_provider(dev)) {
        nl_set_err_msg(extack, "unable to install XDP to device using memory provider");
        return -EBUSY;
    }
    netdev_bpf xdp = {};
    xdp.command = mode == XDP_MODE_HW ? XDP_SETUP_PROG_HW : XDP_SETUP_PROG;
    xdp.extack = extack;
    xdp.flags = flags;
    xdp.prog = prog;
    bpf_prog *prev_prog = dev_xdp_prog(dev, mode);
    int err = bpf_op(dev, &xdp);
    if (err)
        return err;
    if (mode != XDP_MODE_HW)
        bpf_prog_change_xdp(prev_prog, prog);
    return 0;
}

// ---- attach and detach requests ------------------------------------------------------------

static bool dev_upper_has_program(net_device *dev)
{
    bool found = false;
    rcu_read_lock();
    list_head *iter = &dev->adj_upper;
    for (net_device *upper = netdev_upper_get_next_dev_rcu(dev, &iter); upper;
         upper = netdev_upper_get_next_dev_rcu(dev, &iter)) {
        if (dev_xdp_prog_count(upper)) {
            found = true;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

int dev_change_xdp_fd(net_device *dev, netlink_extack *extack, int fd, int expected_fd, u32 flags)
{
    ASSERT_RTNL();
    // Programs live behind file descriptors of the program loader, which this system lacks.
    if (fd >= 0 || expected_fd >= 0)
        return -EOPNOTSUPP;

    u32 num_modes = __builtin_popcount(flags & XDP_FLAGS_MODES);
    if (num_modes > 1) {
        nl_set_err_msg(extack, "Only one XDP mode flag can be set");
        return -EINVAL;
    }
    if (!num_modes && dev_xdp_prog_count(dev) > 1) {
        nl_set_err_msg(extack, "More than one program loaded, unset mode is ambiguous");
        return -EINVAL;
    }
    bpf_xdp_mode mode = dev_xdp_mode(dev, flags);
    if (dev_xdp_link(dev, mode)) {
        nl_set_err_msg(extack, "Can't replace active BPF XDP link");
        return -EBUSY;
    }
    if (dev_upper_has_program(dev)) {
        nl_set_err_msg(extack, "Cannot attach when an upper device already has a program");
        return -EEXIST;
    }
    bpf_prog *cur_prog = dev_xdp_prog(dev, mode);
    // The expected program is given by descriptor, so with the replace flag any attached
    // program differs from it.
    if ((flags & XDP_FLAGS_REPLACE) && cur_prog) {
        nl_set_err_msg(extack, "Active program does not match expected");
        return -EEXIST;
    }
    if (cur_prog) {
        bpf_op_t bpf_op = dev_xdp_bpf_op(dev, mode);
        if (!bpf_op) {
            nl_set_err_msg(extack, "Underlying driver does not support XDP in native mode");
            return -EOPNOTSUPP;
        }
        int err = dev_xdp_install(dev, mode, bpf_op, extack, flags, nullptr);
        if (err)
            return err;
    }
    dev_xdp_set_link(dev, mode, nullptr);
    dev_xdp_set_prog(dev, mode, nullptr);
    return 0;
}

int bpf_xdp_link_attach(const bpf_link_create_attr *attr, bpf_prog *prog)
{
    rtnl_lock();
    net_device *dev = dev_get_by_index(current->nsproxy->net_ns, int(attr->target_ifindex));
    if (!dev) {
        rtnl_unlock();
        return -EINVAL;
    }
    auto *link = static_cast<bpf_xdp_link *>(kzalloc(sizeof(bpf_xdp_link), GFP_USER));
    if (!link) {
        netdev_put(dev);
        rtnl_unlock();
        return -ENOMEM;
    }
    link->prog = prog;
    link->dev = dev;
    link->flags = int(attr->flags);
    // Links are published through the program loader's descriptors, which do not exist here.
    kfree(link);
    netdev_put(dev);
    rtnl_unlock();
    return -EOPNOTSUPP;
}

// ---- generic XDP ---------------------------------------------------------------------------

constinit DEFINE_STATIC_KEY_FALSE(bpf_master_redirect_enabled_key);

u32 bpf_prog_run_xdp(bpf_prog *prog, xdp_buff *xdp)
{
    u32 act = bpf_prog_run(prog, xdp);
    if (static_branch_unlikely(&bpf_master_redirect_enabled_key)) {
        if (act == XDP_TX && xdp->rxq && xdp->rxq->dev && (xdp->rxq->dev->flags & IFF_SLAVE))
            act = xdp_master_redirect(xdp);
    }
    return act;
}

u32 bpf_prog_run_generic_xdp(skbuff *skb, xdp_buff *xdp, bpf_prog *xdp_prog)
{
    net_device *dev = skb->dev;
    // The receive queue the driver recorded (queue_index counts from 1), else queue 0.
    u32 queue = 0;
    if (skb->queue_index) {
        u32 index = skb->queue_index - 1u;
        if (index < dev->real_num_rx_queues) {
            queue = index;
        } else if (dev->real_num_rx_queues > 1) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_warn("%s received packet on queue %u, but number of RX queues is %u\n", dev->name, index,
                        dev->real_num_rx_queues);
            }
        }
    }
    xdp_rxq_info rxq = {};
    rxq.dev = dev;
    rxq.queue_index = queue;
    rxq.reg_state = REG_STATE_REGISTERED;

    u32 mac_len = skb_mac_header_was_set(skb) ? u32(skb->data - skb_mac_header(skb)) : 0;
    u8 *hard_start = skb->head;
    xdp->data_hard_start = hard_start;
    xdp->data = skb->data - mac_len;
    xdp->data_meta = xdp->data;
    xdp->data_end = skb->data + skb_headlen(skb);
    xdp->frame_sz = u32(skb_end_pointer(skb) - hard_start) + SKB_SHINFO_SIZE;
    xdp->rxq = &rxq;
    xdp->txq = nullptr;
    xdp->flags = skb_is_nonlinear(skb) ? XDP_FLAGS_HAS_FRAGS : 0;
    // Metadata the packet carries lies right in front of the link header.
    u8 meta = skb_shinfo(skb)->meta_len;
    if (meta && meta <= skb_headroom(skb) - mac_len)
        xdp->data_meta = static_cast<u8 *>(xdp->data) - meta;

    void *orig_data = xdp->data, *orig_data_end = xdp->data_end;
    // A frame shorter than a link header has no addresses to compare.
    bool has_eth = static_cast<u8 *>(orig_data_end) - static_cast<u8 *>(orig_data) >= long(ETH_HLEN);
    ethhdr eth_before = {};
    if (has_eth)
        memcpy(&eth_before, orig_data, sizeof(eth_before));
    bool orig_host = dev->dev_addr && ether_addr_equal(eth_before.h_dest, dev->dev_addr);
    bool orig_bcast = is_multicast_ether_addr(eth_before.h_dest);

    u32 act = bpf_prog_run_xdp(xdp_prog, xdp);

    // A moved start is pulled or pushed; the link header follows it.
    int off = int(static_cast<u8 *>(xdp->data) - static_cast<u8 *>(orig_data));
    if (off > 0)
        skb_pull(skb, unsigned(off));
    else if (off < 0)
        skb_push(skb, unsigned(-off));
    if (off) {
        if (skb_mac_header_was_set(skb))
            skb->mac_header = u16(skb->mac_header + off);
        skb_reset_network_header(skb);
    }
    // A moved end trims or extends the linear part.
    off = int(static_cast<u8 *>(xdp->data_end) - static_cast<u8 *>(orig_data_end));
    if (off) {
        skb->tail = static_cast<u8 *>(xdp->data_end);
        skb->len = u32(int(skb->len) + off);
    }
    ethhdr eth_after = {};
    bool has_eth_after = static_cast<u8 *>(xdp->data_end) - static_cast<u8 *>(xdp->data) >= long(ETH_HLEN);
    if (has_eth_after)
        memcpy(&eth_after, xdp->data, sizeof(eth_after));
    bool host = dev->dev_addr && ether_addr_equal(eth_after.h_dest, dev->dev_addr);
    if (has_eth_after && (eth_after.h_proto != eth_before.h_proto || host != orig_host ||
                          is_multicast_ether_addr(eth_after.h_dest) != orig_bcast)) {
        skb_push(skb, ETH_HLEN);
        skb->pkttype = PACKET_HOST;
        skb->protocol = eth_type_trans(skb, dev);
    }
    switch (act) {
    case XDP_REDIRECT:
    case XDP_TX:
        skb_push(skb, mac_len);
        break;
    case XDP_PASS: {
        long metalen = static_cast<u8 *>(xdp->data) - static_cast<u8 *>(xdp->data_meta);
        skb_shinfo(skb)->meta_len = u8(metalen > 0 ? metalen : 0);
        break;
    }
    default:
        break;
    }
    xdp->rxq = nullptr;
    return act;
}

// Makes the packet private and linear with the program's headroom.
static int netif_skb_check_for_xdp(skbuff *skb)
{
    int hroom = int(XDP_PACKET_HEADROOM) - int(skb_headroom(skb));
    int troom = int(skb->tail + skb->data_len - skb->end);
    int nhead = hroom > 0 ? int(ALIGN(unsigned(hroom), 32u)) : 0;
    int ntail = troom > 0 ? troom + 128 : 0;
    if (pskb_expand_head(skb, nhead, ntail, GFP_ATOMIC))
        return -ENOMEM;
    if (skb_linearize(skb))
        return -ENOMEM;
    return 0;
}

int do_xdp_generic(bpf_prog *xdp_prog, skbuff **pskb)
{
    if (!xdp_prog)
        return XDP_PASS;
    net_run_context run_ctx;
    net_run_context *ctx = bpf_net_ctx_set(&run_ctx);
    skbuff *skb = *pskb;
    int ret = XDP_DROP;
    if (skb->redirected) {
        bpf_net_ctx_clear(ctx);
        return XDP_PASS;
    }

    // The program sees the frame from its link header.
    u32 mac_len = skb_mac_header_was_set(skb) ? u32(skb->data - skb_mac_header(skb)) : 0;
    skb_push(skb, mac_len);
    if (skb_cloned(skb) || skb_is_nonlinear(skb) || skb_headroom(skb) < XDP_PACKET_HEADROOM) {
        // A copy into page-pool pages needs a pool, which no device here has: the head is
        // expanded in place instead.
        if (netif_skb_check_for_xdp(skb)) {
            kfree_skb(skb);
            *pskb = nullptr;
            bpf_net_ctx_clear(ctx);
            return XDP_DROP;
        }
    }
    skb_pull(skb, mac_len);

    xdp_buff xdp = {};
    u32 act = bpf_prog_run_generic_xdp(skb, &xdp, xdp_prog);
    switch (act) {
    case XDP_PASS:
        ret = XDP_PASS;
        break;
    case XDP_ABORTED:
    case XDP_DROP:
        kfree_skb(skb);
        break;
    case XDP_TX:
        generic_xdp_tx(skb, xdp_prog);
        break;
    case XDP_REDIRECT: {
        xdp_rxq_info rxq = {};
        rxq.dev = skb->dev;
        xdp.rxq = &rxq;
        int err = xdp_do_generic_redirect(skb->dev, skb, &xdp, xdp_prog);
        if (err)
            kfree_skb_reason(skb, SKB_DROP_REASON_XDP);
        break;
    }
    default:
        bpf_warn_invalid_xdp_action(skb->dev, xdp_prog, act);
        kfree_skb(skb);
        break;
    }
    if (ret != XDP_PASS)
        *pskb = nullptr;
    else
        *pskb = skb;
    bpf_net_ctx_clear(ctx);
    return ret;
}

void generic_xdp_tx(skbuff *skb, bpf_prog *)
{
    net_device *dev = skb->dev;
    netdev_queue *txq = netdev_core_pick_tx(dev, skb, nullptr);
    bool free_skb = true;
    if (!dev->lltx) {
        spin_lock(&txq->_xmit_lock);
        txq->xmit_lock_owner = int(smp_processor_id());
    }
    if (!netif_xmit_frozen_or_drv_stopped(txq)) {
        int rc = netdev_start_xmit(skb, dev, txq, false);
        if (dev_xmit_complete(rc))
            free_skb = false;
    }
    if (!dev->lltx) {
        txq->xmit_lock_owner = -1;
        spin_unlock(&txq->_xmit_lock);
    }
    if (free_skb) {
        dev_core_stats_tx_dropped_inc(dev);
        kfree_skb(skb);
    }
}

} // namespace vorel

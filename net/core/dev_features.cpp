// Device features: the active set computed from the driver's and the user's choices under the
// dependency rules between features, the driver asked to switch, the announcement of changes,
// the combination rules of master devices and the segmentation size limits.
#include <vorel/bug.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>

namespace vorel {

namespace {

netdev_features_t netdev_fix_features(net_device *dev, netdev_features_t features)
{
    if ((features & NETIF_F_HW_CSUM) && (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
        netdev_warn(dev, "mixed HW and IP checksum settings.\n");
        features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    }
    // Segmentation builds packets of fragments: it needs scatter-gather.
    if ((features & NETIF_F_ALL_TSO) && !(features & NETIF_F_SG))
        features &= ~NETIF_F_ALL_TSO;
    if ((features & NETIF_F_TSO) && !(features & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM)))
        features &= ~(NETIF_F_TSO | NETIF_F_TSO_ECN);
    if ((features & NETIF_F_TSO6) && !(features & (NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM)))
        features &= ~NETIF_F_TSO6;
    if ((features & NETIF_F_TSO_MANGLEID) && !(features & NETIF_F_TSO))
        features &= ~NETIF_F_TSO_MANGLEID;
    if ((features & NETIF_F_ALL_TSO) == NETIF_F_TSO_ECN)
        features &= ~NETIF_F_TSO_ECN;
    if ((features & NETIF_F_GSO) && !(features & NETIF_F_SG))
        features &= ~NETIF_F_GSO;
    if ((features & dev->gso_partial_features) && !(features & NETIF_F_GSO_PARTIAL))
        features &= ~dev->gso_partial_features;
    if ((features & NETIF_F_GRO_HW) && !(features & NETIF_F_RXCSUM))
        features &= ~NETIF_F_GRO_HW;
    if (features & NETIF_F_RXFCS)
        features &= ~(NETIF_F_LRO | NETIF_F_GRO_HW);
    if ((features & NETIF_F_GRO_HW) && (features & NETIF_F_LRO))
        features &= ~NETIF_F_LRO;
    bool both_ip_csum = (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) == (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    if ((features & NETIF_F_HW_TLS_TX) && !(features & NETIF_F_HW_CSUM) && !both_ip_csum)
        features &= ~NETIF_F_HW_TLS_TX;
    if ((features & NETIF_F_HW_TLS_RX) && !(features & NETIF_F_RXCSUM))
        features &= ~NETIF_F_HW_TLS_RX;
    if ((features & NETIF_F_GSO_UDP_L4) && !(features & NETIF_F_HW_CSUM) && !both_ip_csum)
        features &= ~NETIF_F_GSO_UDP_L4;
    return features;
}

// Raises a filter announcement when the filter bit changes: an error of a veto on the way on.
int vlan_filter_change(net_device *dev, netdev_features_t &features, netdev_features_t bit, unsigned long push,
                       unsigned long drop)
{
    netdev_features_t diff = features ^ dev->features;
    if (!(diff & bit))
        return 0;
    if (features & bit) {
        dev->features = features;
        return notifier_to_errno(call_netdevice_notifiers(push, dev));
    }
    call_netdevice_notifiers(drop, dev);
    return 0;
}

// An upper device that does not want an upper-disables feature takes it from dev.
netdev_features_t netdev_upper_disables_features(net_device *dev, netdev_features_t features)
{
    list_head *iter = &dev->adj_upper;
    for (net_device *upper; (upper = netdev_upper_get_next_dev_rcu(dev, &iter));)
        features &= ~(NETIF_F_UPPER_DISABLES & ~upper->wanted_features);
    return features;
}

// What dev lost of the upper-disables features its lower devices lose too.
void netdev_sync_lower_features(net_device *upper, netdev_features_t features)
{
    list_head *iter = &upper->adj_lower;
    for (net_device *lower; (lower = netdev_lower_get_next(upper, &iter));) {
        for (unsigned int bit = 0; bit < 64; bit++) {
            netdev_features_t feature = netdev_feature(bit);
            if (!(NETIF_F_UPPER_DISABLES & feature) || (features & feature) || !(lower->features & feature))
                continue;
            lower->wanted_features &= ~feature;
            __netdev_update_features(lower);
            if (lower->features & feature)
                WARN(1, "netdevice: %s%s: failed to disable %pNF on %s!\n", netdev_name(upper),
                     netdev_reg_state(upper), &feature, lower->name);
            else
                netdev_features_change(lower);
        }
    }
}

} // namespace

int __netdev_update_features(net_device *dev)
{
    ASSERT_RTNL();
    netdev_features_t features = (dev->features & ~dev->hw_features) | dev->wanted_features;
    if (dev->ops && dev->ops->ndo_fix_features)
        features = dev->ops->ndo_fix_features(dev, features);
    features = netdev_fix_features(dev, features);
    features = netdev_upper_disables_features(dev, features);

    if (dev->features == features)
        return 0;

    int err = 0;
    if (dev->ops && dev->ops->ndo_set_features)
        err = dev->ops->ndo_set_features(dev, features);
    if (err < 0) {
        netdev_err(dev, "set_features() failed (%d); wanted %pNF, left %pNF\n", err, &features, &dev->features);
        // A spurious announcement is better than a missed one.
        return -1;
    }

    netdev_sync_lower_features(dev, features);

    // No UDP tunnel port offload is built, so its bit has nobody to hear of it.
    err = vlan_filter_change(dev, features, NETIF_F_HW_VLAN_CTAG_FILTER, NETDEV_CVLAN_FILTER_PUSH_INFO,
                             NETDEV_CVLAN_FILTER_DROP_INFO);
    if (!err)
        err = vlan_filter_change(dev, features, NETIF_F_HW_VLAN_STAG_FILTER, NETDEV_SVLAN_FILTER_PUSH_INFO,
                                 NETDEV_SVLAN_FILTER_DROP_INFO);
    dev->features = features;
    return err < 0 ? 0 : 1;
}

void netdev_features_change(net_device *dev) { call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev); }

void netdev_update_features(net_device *dev)
{
    if (__netdev_update_features(dev))
        netdev_features_change(dev);
}

void netdev_change_features(net_device *dev)
{
    __netdev_update_features(dev);
    netdev_features_change(dev);
}

void netif_disable_lro(net_device *dev)
{
    dev->wanted_features &= ~NETIF_F_LRO;
    netdev_update_features(dev);
    if (dev->features & NETIF_F_LRO)
        WARN(1, "netdevice: %s%s: failed to disable LRO!\n", netdev_name(dev), netdev_reg_state(dev));
    list_head *iter = &dev->adj_lower;
    for (net_device *lower; (lower = netdev_lower_get_next(dev, &iter));)
        netif_disable_lro(lower);
}

netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask)
{
    if (mask & NETIF_F_HW_CSUM)
        mask |= NETIF_F_CSUM_MASK;
    mask |= NETIF_F_VLAN_CHALLENGED;
    all |= one & (NETIF_F_ONE_FOR_ALL | NETIF_F_CSUM_MASK) & mask;
    all &= one | ~NETIF_F_ALL_FOR_ALL;
    if (all & NETIF_F_HW_CSUM)
        all &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    return all;
}

void netdev_compute_master_upper_features(net_device *dev, bool update_header)
{
    constexpr netdev_features_t partial_mask = NETIF_F_GSO_ESP;
    constexpr netdev_features_t vlan_mask = NETIF_F_HW_CSUM | NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_GSO_SOFTWARE |
                                            NETIF_F_GSO_ENCAP_ALL | NETIF_F_HIGHDMA | NETIF_F_LRO;
    constexpr netdev_features_t enc_mask =
        NETIF_F_HW_CSUM | NETIF_F_SG | NETIF_F_RXCSUM | NETIF_F_GSO_SOFTWARE | NETIF_F_GSO_PARTIAL;
    constexpr netdev_features_t mpls_mask = NETIF_F_HW_CSUM | NETIF_F_SG | NETIF_F_GSO_SOFTWARE;
    constexpr u32 dst_release_flags = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;

    netdev_features_t gso_partial = NETIF_F_GSO_ESP, vlan = netdev_base_features(vlan_mask),
                      enc = netdev_base_features(enc_mask), mpls = netdev_base_features(mpls_mask);
    u32 dst_release = dst_release_flags;
    unsigned int tso_max_size = 0xffffffffu, tso_max_segs = 65535;
    unsigned int header_len = 14, headroom = 0, tailroom = 0;

    list_head *iter = &dev->adj_lower;
    for (net_device *lower; (lower = netdev_lower_get_next(dev, &iter));) {
        gso_partial = netdev_increment_features(gso_partial, lower->gso_partial_features, partial_mask);
        vlan = netdev_increment_features(vlan, lower->vlan_features, vlan_mask);
        enc = netdev_increment_features(enc, lower->hw_enc_features, enc_mask);
        mpls = netdev_increment_features(mpls, lower->mpls_features, mpls_mask);
        dst_release &= lower->private_flags;
        tso_max_size = min(tso_max_size, lower->tso_max_size);
        tso_max_segs = min(tso_max_segs, unsigned(lower->tso_max_segs));
        if (update_header) {
            header_len = max(header_len, unsigned(lower->hard_header_len));
            headroom = max(headroom, unsigned(lower->needed_headroom));
            tailroom = max(tailroom, unsigned(lower->needed_tailroom));
        }
    }

    dev->gso_partial_features = gso_partial;
    dev->vlan_features = vlan;
    dev->hw_enc_features = enc | NETIF_F_GSO_ENCAP_ALL | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX;
    dev->mpls_features = mpls;
    dev->private_flags &= ~IFF_XMIT_DST_RELEASE;
    if ((dev->private_flags & IFF_XMIT_DST_RELEASE_PERM) && dst_release == dst_release_flags)
        dev->private_flags |= IFF_XMIT_DST_RELEASE;
    if (update_header) {
        dev->hard_header_len = u16(header_len);
        dev->needed_headroom = u16(headroom);
        dev->needed_tailroom = u16(tailroom);
    }
    netif_set_tso_max_size(dev, tso_max_size);
    netif_set_tso_max_segs(dev, tso_max_segs);
    netdev_change_features(dev);
}

void netif_set_tso_max_size(net_device *dev, unsigned int size)
{
    dev->tso_max_size = min(size, TSO_MAX_SIZE);
    if (size < dev->gso_max_size) {
        dev->gso_max_size = size;
        if (size <= GSO_LEGACY_MAX_SIZE)
            dev->gso_ipv4_max_size = size;
    }
    if (size < dev->gso_ipv4_max_size)
        dev->gso_ipv4_max_size = size;
}

void netif_set_tso_max_segs(net_device *dev, unsigned int segs)
{
    dev->tso_max_segs = u16(segs);
    if (segs < dev->gso_max_segs)
        dev->gso_max_segs = u16(segs);
}

void netif_inherit_tso_max(net_device *to, const net_device *from)
{
    netif_set_tso_max_size(to, from->tso_max_size);
    netif_set_tso_max_segs(to, from->tso_max_segs);
}

} // namespace vorel

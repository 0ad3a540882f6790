// Ethtool's shared data and checks: the name tables of features, link modes and the other bit
// sets, the link-mode parameters derived from the link-mode names, the registration check of a
// driver's operations and the per-device state, RSS table and context helpers, the channel
// checks that protect the queues RSS and classification rules use, time-stamping information
// lookup and the small routines drivers share.
#include <uapi/vorel/ethtool_netlink.h>
#include <uapi/vorel/socket.h>
#include <vorel/errno.h>
#include <vorel/ethtool.h>
#include <vorel/genetlink.h>
#include <vorel/kernel.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/ptp_clock_kernel.h>
#include <vorel/random.h>
#include <vorel/ratelimit.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/utility.h>
#include <vorel/net_tstamp.h>

#include <stdarg.h>

namespace vorel {

// ---- name tables ------------------------------------------------------------------------------

constexpr const char netdev_features_strings[NETDEV_FEATURE_COUNT][ETH_GSTRING_LEN] = {
    "tx-scatter-gather", "tx-checksum-ipv4", "", "tx-checksum-ip-generic", "tx-checksum-ipv6", "highdma",
    "tx-scatter-gather-fraglist", "tx-vlan-hw-insert", "rx-vlan-hw-parse", "rx-vlan-filter", "vlan-challenged",
    "tx-generic-segmentation", "", "", "rx-gro", "rx-lro", "tx-tcp-segmentation", "tx-gso-robust",
    "tx-tcp-ecn-segmentation", "tx-tcp-mangleid-segmentation", "tx-tcp6-segmentation", "tx-fcoe-segmentation",
    "tx-gre-segmentation", "tx-gre-csum-segmentation", "tx-ipxip4-segmentation", "tx-ipxip6-segmentation",
    "tx-udp_tnl-segmentation", "tx-udp_tnl-csum-segmentation", "tx-gso-partial", "tx-tunnel-remcsum-segmentation",
    "tx-sctp-segmentation", "tx-esp-segmentation", "", "tx-udp-segmentation", "tx-gso-list",
    "tx-tcp-accecn-segmentation", "tx-checksum-fcoe-crc", "tx-checksum-sctp", "rx-ntuple-filter", "rx-hashing",
    "rx-checksum", "tx-nocache-copy", "loopback", "rx-fcs", "rx-all", "tx-vlan-stag-hw-insert",
    "rx-vlan-stag-hw-parse", "rx-vlan-stag-filter", "l2-fwd-offload", "hw-tc-offload", "esp-hw-offload",
    "esp-tx-csum-hw-offload", "rx-udp_tunnel-port-offload", "tls-hw-tx-offload", "tls-hw-rx-offload", "rx-gro-hw",
    "tls-hw-record", "rx-gro-list", "macsec-hw-offload", "rx-udp-gro-forwarding", "hsr-tag-ins-offload",
    "hsr-tag-rm-offload", "hsr-fwd-offload", "hsr-dup-offload",
};

constexpr const char rss_hash_func_strings[3][ETH_GSTRING_LEN] = {"toeplitz", "xor", "crc32"};
constexpr const char tunable_strings[5][ETH_GSTRING_LEN] = {"Unspec", "rx-copybreak", "tx-copybreak",
                                                            "pfc-prevention-tout", "tx-copybreak-buf-size"};
constexpr const char phy_tunable_strings[4][ETH_GSTRING_LEN] = {"Unspec", "phy-downshift", "phy-fast-link-down",
                                                                "phy-energy-detect-power-down"};

constexpr const char link_mode_names[ETHTOOL_LINK_MODE_COUNT][ETH_GSTRING_LEN] = {
    "10baseT/Half", "10baseT/Full", "100baseT/Half", "100baseT/Full", "1000baseT/Half", "1000baseT/Full",
    "Autoneg", "TP", "AUI", "MII", "FIBRE", "BNC", "10000baseT/Full", "Pause", "Asym_Pause", "2500baseX/Full",
    "Backplane", "1000baseKX/Full", "10000baseKX4/Full", "10000baseKR/Full", "10000baseR_FEC",
    "20000baseMLD2/Full", "20000baseKR2/Full", "40000baseKR4/Full", "40000baseCR4/Full", "40000baseSR4/Full",
    "40000baseLR4/Full", "56000baseKR4/Full", "56000baseCR4/Full", "56000baseSR4/Full", "56000baseLR4/Full",
    "25000baseCR/Full", "25000baseKR/Full", "25000baseSR/Full", "50000baseCR2/Full", "50000baseKR2/Full",
    "100000baseKR4/Full", "100000baseSR4/Full", "100000baseCR4/Full", "100000baseLR4_ER4/Full",
    "50000baseSR2/Full", "1000baseX/Full", "10000baseCR/Full", "10000baseSR/Full", "10000baseLR/Full",
    "10000baseLRM/Full", "10000baseER/Full", "2500baseT/Full", "5000baseT/Full", "None", "RS", "BASER",
    "50000baseKR/Full", "50000baseSR/Full", "50000baseCR/Full", "50000baseLR_ER_FR/Full", "50000baseDR/Full",
    "100000baseKR2/Full", "100000baseSR2/Full", "100000baseCR2/Full", "100000baseLR2_ER2_FR2/Full",
    "100000baseDR2/Full", "200000baseKR4/Full", "200000baseSR4/Full", "200000baseLR4_ER4_FR4/Full",
    "200000baseDR4/Full", "200000baseCR4/Full", "100baseT1/Full", "1000baseT1/Full", "400000baseKR8/Full",
    "400000baseSR8/Full", "400000baseLR8_ER8_FR8/Full", "400000baseDR8/Full", "400000baseCR8/Full", "LLRS",
    "100000baseKR/Full", "100000baseSR/Full", "100000baseLR_ER_FR/Full", "100000baseCR/Full",
    "100000baseDR/Full", "200000baseKR2/Full", "200000baseSR2/Full", "200000baseLR2_ER2_FR2/Full",
    "200000baseDR2/Full", "200000baseCR2/Full", "400000baseKR4/Full", "400000baseSR4/Full",
    "400000baseLR4_ER4_FR4/Full", "400000baseDR4/Full", "400000baseCR4/Full", "100baseFX/Half",
    "100baseFX/Full", "10baseT1L/Full", "800000baseCR8/Full", "800000baseKR8/Full", "800000baseDR8/Full",
    "800000baseDR8_2/Full", "800000baseSR8/Full", "800000baseVR8/Full", "10baseT1S/Full", "10baseT1S/Half",
    "10baseT1S_P2MP/Half", "10baseT1BRR/Full", "200000baseCR/Full", "200000baseKR/Full", "200000baseDR/Full",
    "200000baseDR_2/Full", "200000baseSR/Full", "200000baseVR/Full", "400000baseCR2/Full", "400000baseKR2/Full",
    "400000baseDR2/Full", "400000baseDR2_2/Full", "400000baseSR2/Full", "400000baseVR2/Full",
    "800000baseCR4/Full", "800000baseKR4/Full", "800000baseDR4/Full", "800000baseDR4_2/Full",
    "800000baseSR4/Full", "800000baseVR4/Full", "1600000baseCR8/Full", "1600000baseKR8/Full",
    "1600000baseDR8/Full", "1600000baseDR8_2/Full",
};

constexpr const char netif_msg_class_names[15][ETH_GSTRING_LEN] = {
    "drv", "probe", "link", "timer", "ifdown", "ifup", "rx_err", "tx_err",
    "tx_queued", "intr", "tx_done", "rx_status", "pktdata", "hw", "wol",
};
constexpr const char wol_mode_names[8][ETH_GSTRING_LEN] = {"phy", "ucast", "mcast", "bcast",
                                                           "arp", "magic", "magicsecure", "filter"};
constexpr const char sof_timestamping_names[19][ETH_GSTRING_LEN] = {
    "hardware-transmit", "software-transmit", "hardware-receive", "software-receive", "software-system-clock",
    "hardware-legacy-clock", "hardware-raw-clock", "option-id", "sched-transmit", "ack-transmit", "option-cmsg",
    "option-tsonly", "option-stats", "option-pktinfo", "option-tx-swhw", "bind-phc", "option-id-tcp",
    "option-rx-filter", "tx-completion",
};
constexpr const char ts_tx_type_names[4][ETH_GSTRING_LEN] = {"off", "on", "onestep-sync", "onestep-p2p"};
constexpr const char ts_rx_filter_names[16][ETH_GSTRING_LEN] = {
    "none", "all", "some", "ptpv1-l4-event", "ptpv1-l4-sync", "ptpv1-l4-delay-req", "ptpv2-l4-event",
    "ptpv2-l4-sync", "ptpv2-l4-delay-req", "ptpv2-l2-event", "ptpv2-l2-sync", "ptpv2-l2-delay-req",
    "ptpv2-event", "ptpv2-sync", "ptpv2-delay-req", "ntp-all",
};
constexpr const char udp_tunnel_type_names[3][ETH_GSTRING_LEN] = {"vxlan", "geneve", "vxlan-gpe"};
constexpr const char ts_flags_names[1][ETH_GSTRING_LEN] = {"bonded-phc-index"};
constexpr const char ethtool_link_medium_names[ETHTOOL_LINK_MEDIUM_COUNT][ETH_GSTRING_LEN] = {
    "BaseT", "BaseK", "BaseS", "BaseC", "BaseL", "BaseD", "BaseE", "BaseF", "BaseV", "BaseMLD", "None",
};
constexpr const char stats_std_names[5][ETH_GSTRING_LEN] = {"eth-phy", "eth-mac", "eth-ctrl", "rmon", "phydev"};
constexpr const char stats_eth_phy_names[1][ETH_GSTRING_LEN] = {"SymbolErrorDuringCarrier"};
constexpr const char stats_eth_mac_names[22][ETH_GSTRING_LEN] = {
    "FramesTransmittedOK", "SingleCollisionFrames", "MultipleCollisionFrames", "FramesReceivedOK",
    "FrameCheckSequenceErrors", "AlignmentErrors", "OctetsTransmittedOK", "FramesWithDeferredXmissions",
    "LateCollisions", "FramesAbortedDueToXSColls", "FramesLostDueToIntMACXmitError", "CarrierSenseErrors",
    "OctetsReceivedOK", "FramesLostDueToIntMACRcvError", "MulticastFramesXmittedOK", "BroadcastFramesXmittedOK",
    "FramesWithExcessiveDeferral", "MulticastFramesReceivedOK", "BroadcastFramesReceivedOK",
    "InRangeLengthErrors", "OutOfRangeLengthField", "FrameTooLongErrors",
};
constexpr const char stats_eth_ctrl_names[3][ETH_GSTRING_LEN] = {
    "MACControlFramesTransmitted", "MACControlFramesReceived", "UnsupportedOpcodesReceived"};
constexpr const char stats_rmon_names[4][ETH_GSTRING_LEN] = {"etherStatsUndersizePkts", "etherStatsOversizePkts",
                                                             "etherStatsFragments", "etherStatsJabbers"};
constexpr const char stats_phy_names[6][ETH_GSTRING_LEN] = {"RxFrames", "RxOctets", "RxErrors",
                                                            "TxFrames", "TxOctets", "TxErrors"};

// ---- link-mode parameters -----------------------------------------------------------------------

namespace {

// Media bits, by medium number.
enum : u16 {
    M_T = 1 << 0, M_K = 1 << 1, M_S = 1 << 2, M_C = 1 << 3, M_L = 1 << 4, M_D = 1 << 5,
    M_E = 1 << 6, M_F = 1 << 7, M_V = 1 << 8, M_MLD = 1 << 9, M_NONE = 1 << 10,
};

constexpr bool lm_digit(char c) { return c >= '0' && c <= '9'; }

constexpr u16 lm_medium_of(char c)
{
    switch (c) {
    case 'T': return M_T;
    case 'K': return M_K;
    case 'S': return M_S;
    case 'C': return M_C;
    case 'L': return M_L;
    case 'D': return M_D;
    case 'E': return M_E;
    case 'F': return M_F;
    case 'V': return M_V;
    default: return 0;
    }
}

// The parameters a link-mode name spells: "<speed>base<code>/<Half|Full>"; names that do not
// start with a digit are not speeds; "10000baseR_FEC" is the one speed without a duplex part
// (full duplex, one lane, no medium).
constexpr link_mode_info lm_parse(const char *name)
{
    link_mode_info p = {-1, 0, 0, 0, DUPLEX_UNKNOWN, M_NONE};
    if (!lm_digit(name[0]))
        return p;
    int i = 0;
    s32 speed = 0;
    while (lm_digit(name[i]))
        speed = speed * 10 + (name[i++] - '0');
    i += 4; // "base"
    int code = i, end = i;
    while (name[end] && name[end] != '/')
        end++;
    p.speed = speed;
    if (!name[end]) { // "10000baseR_FEC"
        p.lanes = 1;
        p.duplex = DUPLEX_FULL;
        return p;
    }
    p.duplex = name[end + 1] == 'H' ? DUPLEX_HALF : DUPLEX_FULL;
    // Lanes: the number that ends the code's first part; none: one lane.
    int first_end = code;
    while (first_end < end && name[first_end] != '_')
        first_end++;
    bool t1 = name[code] == 'T' && name[code + 1] == '1';
    int d = first_end;
    while (d > code && lm_digit(name[d - 1]))
        d--;
    u8 lanes = 0;
    for (int k = d; k < first_end; k++)
        lanes = u8(lanes * 10 + (name[k] - '0'));
    p.lanes = (t1 || !lanes) ? 1 : lanes;
    // Media: the first letter of each part of the code; "X" alone means S, C and L.
    u16 media = 0;
    if (end - code == 1 && name[code] == 'X') {
        media = M_S | M_C | M_L;
    } else {
        for (int s = code; s < end;) {
            if (name[s] == 'M' && name[s + 1] == 'L' && name[s + 2] == 'D')
                media |= M_MLD;
            else
                media |= lm_medium_of(name[s]);
            while (s < end && name[s] != '_')
                s++;
            s++;
        }
    }
    p.mediums = media ? media : u16(M_NONE);
    // Twisted pairs.
    if (t1) {
        p.min_pairs = p.pairs = 1;
    } else if (end - code == 1 && name[code] == 'T') {
        p.min_pairs = speed <= 100 ? 2 : 4;
        p.pairs = 4;
    }
    return p;
}

} // namespace

#define LMP(n) lm_parse(link_mode_names[n])
#define LMP10(n) LMP(n), LMP(n + 1), LMP(n + 2), LMP(n + 3), LMP(n + 4), LMP(n + 5), LMP(n + 6), LMP(n + 7), LMP(n + 8), LMP(n + 9)
constexpr const link_mode_info link_mode_params[ETHTOOL_LINK_MODE_COUNT] = {
    LMP10(0),  LMP10(10), LMP10(20), LMP10(30), LMP10(40),  LMP10(50),  LMP10(60),
    LMP10(70), LMP10(80), LMP10(90), LMP10(100), LMP10(110), LMP(120), LMP(121), LMP(122), LMP(123), LMP(124),
};
#undef LMP10
#undef LMP

// ---- registration and the per-device state -----------------------------------------------------

const ethtool_phy_ops *ethtool_phy_ops_hooks;

void ethtool_set_ethtool_phy_ops(const ethtool_phy_ops *ops)
{
    ASSERT_RTNL();
    ethtool_phy_ops_hooks = ops;
}

int ethtool_check_ops(const ethtool_ops *ops)
{
    if (!ops)
        return 0;
    if (ops->set_coalesce && !ops->supported_coalesce_params) {
        pr_warn("ethtool: driver sets coalescing without naming the parameters it supports\n");
        return -EINVAL;
    }
    if (ops->rxfh_max_num_contexts == 1) {
        pr_warn("ethtool: a driver with RSS contexts must support more than the default one\n");
        return -EINVAL;
    }
    if (ops->supported_input_xfrm) {
        if (!ops->get_rxfh_fields) {
            pr_warn("ethtool: RSS input transforms need a way to read the hashed fields\n");
            return -EINVAL;
        }
        if (!(ops->cap_flags & ETHTOOL_CAP_RSS_CTX_FIELDS) != !(ops->cap_flags & ETHTOOL_CAP_RSS_CTX_KEY)) {
            pr_warn("ethtool: RSS input transforms need per-context fields and keys alike\n");
            return -EINVAL;
        }
    }
    return 0;
}

int ethtool_netdev_register(net_device *dev)
{
    int ret = ethtool_check_ops(dev->ethtool_ops);
    if (ret)
        return ret;
    xa_init_flags(&dev->ethtool.rss_ctx, XA_FLAGS_ALLOC1);
    mutex_init(&dev->ethtool.rss_lock);
    return 0;
}

void ethtool_netdev_unregister(net_device *dev)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    mutex_lock(&dev->ethtool.rss_lock);
    unsigned long id = 0;
    for (void *p = xa_find(&dev->ethtool.rss_ctx, &id, ~0ul, XA_PRESENT); p;
         p = xa_find_after(&dev->ethtool.rss_ctx, &id, ~0ul, XA_PRESENT)) {
        auto *ctx = static_cast<ethtool_rxfh_context *>(p);
        xa_erase(&dev->ethtool.rss_ctx, id);
        if (ops && ops->remove_rxfh_context)
            ops->remove_rxfh_context(dev, ctx, u32(id), nullptr);
        kfree(ctx);
    }
    xa_destroy(&dev->ethtool.rss_ctx);
    mutex_unlock(&dev->ethtool.rss_lock);
}

// ---- link state, flags and link-mode conversions ----------------------------------------------

int __ethtool_get_link(net_device *dev)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops || !ops->get_link)
        return -EOPNOTSUPP;
    return netif_running(dev) && ops->get_link(dev);
}

u32 ethtool_op_get_link(net_device *dev)
{
    linkwatch_sync_dev(dev);
    return netif_carrier_ok(dev) ? 1 : 0;
}

int ethtool_op_get_ts_info(net_device *, kernel_ethtool_ts_info *info)
{
    info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    info->phc_index = -1;
    return 0;
}

u32 __ethtool_get_flags(net_device *dev)
{
    static constexpr struct {
        unsigned flag_bit, feature_bit;
    } map[] = {{7, 7}, {8, 8}, {15, 15}, {27, 38}, {28, 39}};
    u32 flags = 0;
    for (auto m : map)
        if (dev->features & (netdev_features_t(1) << m.feature_bit))
            flags |= 1u << m.flag_bit;
    return flags;
}

void ethtool_intersect_link_masks(ethtool_link_ksettings *dst, const ethtool_link_ksettings *src)
{
    for (unsigned i = 0; i < ETHTOOL_LINK_MODE_MASK_WORDS; i++) {
        dst->link_modes.supported[i] &= src->link_modes.supported[i];
        dst->link_modes.advertising[i] &= src->link_modes.advertising[i];
    }
}

void ethtool_convert_legacy_u32_to_link_mode(u32 *dst, u32 legacy)
{
    memset(dst, 0, ETHTOOL_LINK_MODE_MASK_WORDS * sizeof(u32));
    dst[0] = legacy;
}

bool ethtool_convert_link_mode_to_legacy_u32(u32 *legacy, const u32 *src)
{
    *legacy = src[0];
    // Bits 32-124 do not fit the legacy word.
    return !src[1] && !src[2] && !(src[3] & ((1u << (ETHTOOL_LINK_MODE_COUNT - 96)) - 1));
}

void ethtool_params_from_link_mode(ethtool_link_ksettings *ks, unsigned mode)
{
    BUG_ON(mode >= ETHTOOL_LINK_MODE_COUNT);
    const link_mode_info &p = link_mode_params[mode];
    ks->base.speed = u32(p.speed);
    ks->lanes = p.lanes;
    ks->base.duplex = p.duplex;
}

unsigned ethtool_str_to_medium(const char *name)
{
    for (unsigned i = 0; i < ETHTOOL_LINK_MEDIUM_COUNT; i++)
        if (!strcmp(ethtool_link_medium_names[i], name))
            return i;
    return ETHTOOL_LINK_MEDIUM_NONE;
}

bool convert_legacy_settings_to_link_ksettings(ethtool_link_ksettings *ks, const ethtool_cmd *legacy)
{
    memset(ks, 0, sizeof(*ks));
    ethtool_convert_legacy_u32_to_link_mode(ks->link_modes.supported, legacy->supported);
    ethtool_convert_legacy_u32_to_link_mode(ks->link_modes.advertising, legacy->advertising);
    ethtool_convert_legacy_u32_to_link_mode(ks->link_modes.lp_advertising, legacy->lp_advertising);
    ks->base.speed = u32(legacy->speed_hi) << 16 | legacy->speed;
    ks->base.duplex = legacy->duplex;
    ks->base.port = legacy->port;
    ks->base.phy_address = legacy->phy_address;
    ks->base.autoneg = legacy->autoneg;
    ks->base.mdio_support = legacy->mdio_support;
    ks->base.eth_tp_mdix = legacy->eth_tp_mdix;
    ks->base.eth_tp_mdix_ctrl = legacy->eth_tp_mdix_ctrl;
    return !legacy->maxtxpkt && !legacy->maxrxpkt;
}

// ---- string-set counts, modules, coalescing and rings -------------------------------------------

int __ethtool_get_sset_count(net_device *dev, int sset)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    const ethtool_phy_ops *phy_ops = ethtool_phy_ops_hooks;
    switch (sset) {
    case ETH_SS_FEATURES: return int(NETDEV_FEATURE_COUNT);
    case ETH_SS_RSS_HASH_FUNCS: return int(ARRAY_SIZE(rss_hash_func_strings));
    case ETH_SS_TUNABLES: return int(ARRAY_SIZE(tunable_strings));
    case ETH_SS_PHY_TUNABLES: return int(ARRAY_SIZE(phy_tunable_strings));
    case ETH_SS_LINK_MODES: return int(ETHTOOL_LINK_MODE_COUNT);
    case ETH_SS_PHY_STATS:
        if (dev->phydev && !ops->get_ethtool_phy_stats && phy_ops && phy_ops->get_sset_count)
            return phy_ops->get_sset_count(dev->phydev);
        break;
    default:
        break;
    }
    if (ops->get_sset_count && ops->get_strings)
        return ops->get_sset_count(dev, sset);
    return -EOPNOTSUPP;
}

int ethtool_get_module_eeprom_call(net_device *dev, ethtool_eeprom *ee, u8 *data)
{
    if (dev->ethtool.module_fw_flash_in_progress)
        return -EBUSY;
    // No pluggable-module bus exists here and PHYs carry no module operations: the driver
    // answers.
    if (dev->ethtool_ops->get_module_eeprom)
        return dev->ethtool_ops->get_module_eeprom(dev, ee, data);
    return -EOPNOTSUPP;
}

int ethtool_get_module_info_call(net_device *dev, ethtool_modinfo *info)
{
    if (dev->ethtool.module_fw_flash_in_progress)
        return -EBUSY;
    if (dev->ethtool_ops->get_module_info)
        return dev->ethtool_ops->get_module_info(dev, info);
    return -EOPNOTSUPP;
}

bool ethtool_set_coalesce_supported(net_device *dev, const ethtool_coalesce *coalesce)
{
    u32 used = 0;
    for (unsigned k = 0; k < ARRAY_SIZE(coalesce->params); k++)
        if (coalesce->params[k])
            used |= 1u << k;
    return !(used & ~dev->ethtool_ops->supported_coalesce_params);
}

int ethtool_get_rx_ring_count(net_device *dev)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rx_ring_count)
        return -EOPNOTSUPP;
    return ops->get_rx_ring_count(dev);
}

void ethtool_sprintf(u8 **data, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsnprintf(reinterpret_cast<char *>(*data), ETH_GSTRING_LEN, fmt, args);
    va_end(args);
    *data += ETH_GSTRING_LEN;
}

void ethtool_puts(u8 **data, const char *str)
{
    char *out = reinterpret_cast<char *>(*data);
    size_t n = strnlen(str, ETH_GSTRING_LEN - 1);
    memcpy(out, str, n);
    memset(out + n, 0, ETH_GSTRING_LEN - n);
    *data += ETH_GSTRING_LEN;
}

void ethtool_forced_speed_maps_init(ethtool_forced_speed_map *maps, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        ethtool_forced_speed_map *map = &maps[i];
        for (u32 j = 0; j < map->arr_size; j++) {
            u32 bit = map->cap_arr[j];
            if (bit < ETHTOOL_LINK_MODE_COUNT)
                map->caps[bit / 32] |= 1u << (bit % 32);
        }
        map->cap_arr = nullptr;
        map->arr_size = 0;
    }
}

// ---- RSS tables and contexts ------------------------------------------------------------------

bool netif_is_rxfh_configured(const net_device *dev) { return dev->ethtool.rss_indir_user_size; }

void ethtool_rxfh_indir_resize(net_device *dev, u32 *indir, u32 old_size, u32 new_size)
{
    if (!netif_is_rxfh_configured(dev) || !old_size)
        return;
    for (u32 i = old_size; i < new_size; i++)
        indir[i] = indir[i % old_size];
}

bool ethtool_rxfh_can_resize(const u32 *indir, u32 old_size, u32 new_size, u32 user_size)
{
    if (old_size == new_size || !user_size)
        return true;
    if (!old_size || !new_size)
        return false;
    if (new_size > old_size)
        return new_size % old_size == 0;
    if (new_size < user_size || old_size % new_size)
        return false;
    for (u32 i = new_size; i < old_size; i++)
        if (indir[i] != indir[i % new_size])
            return false;
    return true;
}

bool ethtool_rxfh_indir_can_resize(net_device *dev, const u32 *indir, u32 old_size, u32 new_size)
{
    return ethtool_rxfh_can_resize(indir, old_size, new_size, dev->ethtool.rss_indir_user_size);
}

int ethtool_rxfh_ctxs_can_resize(net_device *dev, u32 new_size)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->rxfh_indir_space || ops->rxfh_indir_space < new_size)
        return -EINVAL;
    int ret = 0;
    mutex_lock(&dev->ethtool.rss_lock);
    unsigned long id = 0;
    for (void *p = xa_find(&dev->ethtool.rss_ctx, &id, ~0ul, XA_PRESENT); p;
         p = xa_find_after(&dev->ethtool.rss_ctx, &id, ~0ul, XA_PRESENT)) {
        auto *ctx = static_cast<ethtool_rxfh_context *>(p);
        if (!ethtool_rxfh_can_resize(ethtool_rxfh_context_indir(ctx), ctx->indir_size, new_size,
                                     ctx->indir_user_size)) {
            ret = -EINVAL;
            break;
        }
    }
    mutex_unlock(&dev->ethtool.rss_lock);
    return ret;
}

void ethtool_rxfh_ctxs_resize(net_device *dev, u32 new_size)
{
    unsigned count = 0;
    mutex_lock(&dev->ethtool.rss_lock);
    unsigned long id = 0;
    for (void *p = xa_find(&dev->ethtool.rss_ctx, &id, ~0ul, XA_PRESENT); p;
         p = xa_find_after(&dev->ethtool.rss_ctx, &id, ~0ul, XA_PRESENT)) {
        auto *ctx = static_cast<ethtool_rxfh_context *>(p);
        u32 *indir = ethtool_rxfh_context_indir(ctx);
        if (ctx->indir_size)
            for (u32 i = ctx->indir_size; i < new_size; i++)
                indir[i] = indir[i % ctx->indir_size];
        ctx->indir_size = new_size;
        count++;
    }
    mutex_unlock(&dev->ethtool.rss_lock);
    // Listeners learn of every context's new table.
    for (unsigned i = 0; i < count; i++)
        ethtool_notify(dev, ETHTOOL_MSG_RSS_NTF);
}

void ethtool_rxfh_context_lost(net_device *dev, u32 context_id)
{
    ASSERT_RTNL();
    netdev_err(dev, "device error, RSS context %d lost\n", int(context_id));
    mutex_lock(&dev->ethtool.rss_lock);
    void *ctx = xa_erase(&dev->ethtool.rss_ctx, context_id);
    mutex_unlock(&dev->ethtool.rss_lock);
    kfree(ctx);
    ethtool_notify(dev, ETHTOOL_MSG_RSS_DELETE_NTF);
}

void ethtool_rxfh_indir_lost(net_device *dev)
{
    netdev_err(dev, "device error, RSS indirection table lost\n");
    dev->ethtool.rss_indir_user_size = 0;
    ethtool_notify(dev, ETHTOOL_MSG_RSS_NTF);
}

ethtool_rxfh_context *ethtool_rxfh_ctx_alloc(const ethtool_ops *ops, u32 indir_size, u32 key_size)
{
    u64 priv = (u64(ops->rxfh_priv_size) + 3) & ~u64(3);
    u64 indir_bytes = u64(max(indir_size, ops->rxfh_indir_space)) * sizeof(u32);
    u64 key_bytes = max(key_size, u32(ops->rxfh_key_space));
    u64 total = sizeof(ethtool_rxfh_context) + priv + indir_bytes + key_bytes;
    if (total > 0x7fffffffull)
        return nullptr;
    auto *ctx = static_cast<ethtool_rxfh_context *>(kzalloc(size_t(total), GFP_KERNEL));
    if (!ctx)
        return nullptr;
    ctx->indir_size = indir_size;
    ctx->key_size = key_size;
    ctx->key_off = u32(priv + indir_bytes);
    ctx->priv_size = ops->rxfh_priv_size;
    return ctx;
}

bool ethtool_rxfh_config_is_sym(u64 fields)
{
    // Only the address and port bits (4-7), each pair taken together.
    if (fields & ~u64(0xf0))
        return false;
    return !((fields >> 4) & 1) == !((fields >> 5) & 1) && !((fields >> 6) & 1) == !((fields >> 7) & 1);
}

u32 ethtool_get_rss_ctx_max_channel(ethtool_rxfh_context *ctx)
{
    const u32 *indir = ethtool_rxfh_context_indir(ctx);
    u32 max_ring = 0;
    for (u32 i = 0; i < ctx->indir_size; i++)
        max_ring = max(max_ring, indir[i]);
    return max_ring;
}

namespace {

// The number of classification rules, or an error (0 rules: -EINVAL).
int rxnfc_rule_count(net_device *dev, ethtool_rxnfc *info)
{
    memset(info, 0, sizeof(*info));
    info->cmd = ETHTOOL_GRXCLSRLCNT;
    int err = dev->ethtool_ops->get_rxnfc(dev, info, nullptr);
    if (err)
        return err;
    return int(info->rule_cnt);
}

// All rule locations into a new array of count entries (null: no memory, or the driver's error
// in *err).
u32 *rxnfc_rule_locations(net_device *dev, u32 count, int *err)
{
    u32 *locs = static_cast<u32 *>(kcalloc(count, sizeof(u32), GFP_KERNEL));
    if (!locs) {
        *err = -ENOMEM;
        return nullptr;
    }
    ethtool_rxnfc info = {};
    info.cmd = ETHTOOL_GRXCLSRLALL;
    info.rule_cnt = count;
    *err = dev->ethtool_ops->get_rxnfc(dev, &info, locs);
    if (*err) {
        kfree(locs);
        return nullptr;
    }
    return locs;
}

int rxnfc_rule(net_device *dev, u32 loc, ethtool_rxnfc *info)
{
    memset(info, 0, sizeof(*info));
    info->cmd = ETHTOOL_GRXCLSRULE;
    info->fs.location = loc;
    return dev->ethtool_ops->get_rxnfc(dev, info, nullptr);
}

} // namespace

int ethtool_get_max_rxnfc_channel(net_device *dev, u64 *max_out)
{
    if (!dev->ethtool_ops->get_rxnfc)
        return -EOPNOTSUPP;
    ethtool_rxnfc info;
    int count = rxnfc_rule_count(dev, &info);
    if (count <= 0)
        return -EINVAL;
    int err;
    u32 *locs = rxnfc_rule_locations(dev, u32(count), &err);
    if (!locs)
        return err;
    u64 max_ring = 0;
    for (int i = 0; i < count; i++) {
        err = rxnfc_rule(dev, locs[i], &info);
        if (err)
            goto out;
        u64 cookie = info.fs.ring_cookie;
        if (cookie == RX_CLS_FLOW_DISC || cookie == RX_CLS_FLOW_WAKE)
            continue;
        if (cookie & ETHTOOL_RX_FLOW_SPEC_RING_VF)
            continue;
        u64 queue = cookie;
        if (info.fs.flow_type & FLOW_RSS) {
            mutex_lock(&dev->ethtool.rss_lock);
            auto *ctx = static_cast<ethtool_rxfh_context *>(xa_load(&dev->ethtool.rss_ctx, info.rss_context));
            if (ctx)
                queue += ethtool_get_rss_ctx_max_channel(ctx);
            mutex_unlock(&dev->ethtool.rss_lock);
        }
        max_ring = max(max_ring, queue);
    }
    *max_out = max_ring;
out:
    kfree(locs);
    return err;
}

namespace {

// A formatted refusal into the request's message buffer; a message cut short is also logged.
__printf(2, 3) void ethtool_extack_fmt(genl_request *info, const char *fmt, ...)
{
    if (!info || !info->extack)
        return;
    char buf[256];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    netlink_extack *extack = info->extack;
    strscpy(extack->_msg_buf, buf, sizeof(extack->_msg_buf));
    extack->msg = extack->_msg_buf;
    if (n >= int(sizeof(extack->_msg_buf)))
        printk_ratelimited(KERN_WARNING "truncated extack: %s\n", buf);
}

} // namespace

int ethtool_check_max_channel(net_device *dev, ethtool_channels channels, genl_request *info)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    u64 max_rxnfc = 0;
    u64 n = u64(channels.combined_count) + channels.rx_count;
    bool have_rxnfc = !ethtool_get_max_rxnfc_channel(dev, &max_rxnfc);
    if (!have_rxnfc)
        max_rxnfc = 0;
    u64 max_rss = 0;
    mutex_lock(&dev->ethtool.rss_lock);
    unsigned long id = 0;
    for (void *p = xa_find(&dev->ethtool.rss_ctx, &id, ~0ul, XA_PRESENT); p;
         p = xa_find_after(&dev->ethtool.rss_ctx, &id, ~0ul, XA_PRESENT))
        max_rss = max(max_rss, u64(ethtool_get_rss_ctx_max_channel(static_cast<ethtool_rxfh_context *>(p))));
    if (netif_is_rxfh_configured(dev) && ops->get_rxfh_indir_size && ops->get_rxfh) {
        u32 size = ops->get_rxfh_indir_size(dev);
        u32 *indir = size ? static_cast<u32 *>(kcalloc(size, sizeof(u32), GFP_KERNEL)) : nullptr;
        ethtool_rxfh_param rxfh = {};
        rxfh.indir = indir;
        rxfh.indir_size = size;
        if (!indir || ops->get_rxfh(dev, &rxfh)) {
            // An unreadable table counts as using every queue.
            max_rss = ~0ull;
        } else {
            for (u32 i = 0; i < size; i++)
                max_rss = max(max_rss, u64(indir[i]));
        }
        kfree(indir);
    }
    mutex_unlock(&dev->ethtool.rss_lock);

    if (max_rss >= n) {
        ethtool_extack_fmt(info, "requested channel counts are too low for existing indirection table (%d)",
                           int(max_rss));
        return -EINVAL;
    }
    if (have_rxnfc && max_rxnfc >= n) {
        if (info)
            nl_set_err_msg(info->extack, "requested channel counts are too low for existing ntuple filter settings");
        return -EINVAL;
    }
    int mp = dev_get_min_mp_channel_count(dev);
    if (mp > 0 && u64(mp) >= n) {
        ethtool_extack_fmt(info, "requested channel counts are too low for existing memory provider setting (%d)",
                           mp);
        return -EINVAL;
    }
    return 0;
}

int ethtool_check_rss_ctx_busy(net_device *dev, u32 context_id)
{
    if (!dev->ethtool_ops->get_rxnfc)
        return 0;
    ethtool_rxnfc info;
    int count = rxnfc_rule_count(dev, &info);
    if (count == 0)
        return 0;
    if (count < 0)
        return -EINVAL;
    int err;
    u32 *locs = rxnfc_rule_locations(dev, u32(count), &err);
    if (!locs)
        return err;
    for (int i = 0; i < count; i++) {
        err = rxnfc_rule(dev, locs[i], &info);
        if (err)
            break;
        if ((info.fs.flow_type & FLOW_RSS) && info.rss_context == context_id) {
            err = -EBUSY;
            break;
        }
    }
    kfree(locs);
    return err;
}

// ---- time-stamping information ----------------------------------------------------------------

void ethtool_init_tsinfo(kernel_ethtool_ts_info *info)
{
    memset(info, 0, sizeof(*info));
    info->cmd = ETHTOOL_GET_TS_INFO;
    info->phc_index = -1;
}

bool net_support_hwtstamp_qualifier(net_device *dev, u32 qualifier)
{
    u32 mask = dev->ethtool_ops->supported_hwtstamp_qualifiers;
    if (!mask)
        return qualifier == 0;
    return qualifier < 32 && (mask & (1u << qualifier));
}

int ethtool_net_get_ts_info_by_phc(net_device *dev, kernel_ethtool_ts_info *info, int phc_index, u32 qualifier)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_ts_info)
        return -EOPNOTSUPP;
    ethtool_init_tsinfo(info);
    info->phc_qualifier = qualifier;
    int err = ops->get_ts_info(dev, info);
    if (err)
        return err;
    if (info->phc_index == phc_index && net_support_hwtstamp_qualifier(dev, qualifier))
        return 0;
    return -ENODEV;
}

int ethtool_phy_get_ts_info_by_phc(net_device *, kernel_ethtool_ts_info *, int, u32)
{
    // PHYs here carry no time-stamping information operation, so none reports the clock.
    return -ENODEV;
}

int ethtool_get_ts_info_by_phc(net_device *dev, kernel_ethtool_ts_info *info, int phc_index, u32 qualifier)
{
    int err = ethtool_net_get_ts_info_by_phc(dev, info, phc_index, qualifier);
    if (err == -EOPNOTSUPP || err == -ENODEV) {
        err = ethtool_phy_get_ts_info_by_phc(dev, info, phc_index, qualifier);
        if (!err)
            info->phc_source = HWTSTAMP_SOURCE_PHYLIB;
    } else if (!err) {
        info->phc_source = HWTSTAMP_SOURCE_NETDEV;
    }
    info->so_timestamping |= SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    return err;
}

int __ethtool_get_ts_info(net_device *dev, kernel_ethtool_ts_info *info)
{
    rcu_read_lock();
    hwtstamp_provider *hwprov = rcu_dereference(dev->hwprov);
    int err = 0;
    if (hwprov) {
        int index = hwprov->desc.index;
        u32 qualifier = hwprov->desc.qualifier;
        rcu_read_unlock();
        return ethtool_get_ts_info_by_phc(dev, info, index, qualifier);
    }
    rcu_read_unlock();
    ethtool_init_tsinfo(info);
    const ethtool_ops *ops = dev->ethtool_ops;
    if (ops->get_ts_info) {
        err = ops->get_ts_info(dev, info);
        if (info->phc_index >= 0)
            info->phc_source = HWTSTAMP_SOURCE_NETDEV;
    }
    info->so_timestamping |= SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    return err;
}

int ethtool_get_ts_info_by_layer(net_device *dev, kernel_ethtool_ts_info *info)
{
    return __ethtool_get_ts_info(dev, info);
}

int ethtool_get_phc_vclocks(net_device *dev, int **vclock_index)
{
    kernel_ethtool_ts_info info;
    if (__ethtool_get_ts_info(dev, &info))
        return 0;
    return ptp_get_vclocks_index(info.phc_index, vclock_index);
}

} // namespace vorel

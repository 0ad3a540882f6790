// The ethtool netlink core's internal interface: the request and reply records every message
// type begins with, the per-message-type callbacks, the header and reply helpers, and the bit
// set routines.
#pragma once

#include <uapi/vorel/ethtool_netlink.h>
#include <vorel/ethtool.h>
#include <vorel/ethtool_msgs.h>
#include <vorel/net_tstamp.h>
#include <vorel/genetlink.h>
#include <vorel/netdevice.h>

namespace vorel {

// The start of every request record.
struct ethnl_request_info {
    net_device *dev; // referenced, or null
    u32 flags;       // ETHTOOL_FLAG_*
    u32 phy_index;   // 0: none given
};

// The start of every reply record.
struct ethnl_reply_base {
    net_device *dev; // for one prepare and fill
};

// One message type's callbacks.
struct ethnl_request_ops {
    u8 request_cmd;
    u8 reply_cmd;
    u16 hdr_attr;
    unsigned int req_info_size;
    unsigned int reply_data_size;
    bool allow_nodev_do;
    u8 set_ntf_cmd;
    int (*parse_request)(ethnl_request_info *req_info, nlattr **tb, netlink_extack *extack);
    int (*prepare_data)(const ethnl_request_info *req_info, ethnl_reply_base *reply_data, const genl_request *info);
    int (*reply_size)(const ethnl_request_info *req_info, const ethnl_reply_base *reply_data);
    int (*fill_reply)(skbuff *skb, const ethnl_request_info *req_info, const ethnl_reply_base *reply_data);
    void (*cleanup_data)(ethnl_reply_base *reply_data);
    int (*set_validate)(ethnl_request_info *req_info, genl_request *info);
    int (*set)(ethnl_request_info *req_info, genl_request *info);
};

extern const ethnl_request_ops ethnl_strset_request_ops;
extern const ethnl_request_ops ethnl_linkinfo_request_ops;
extern const ethnl_request_ops ethnl_linkmodes_request_ops;
extern const ethnl_request_ops ethnl_linkstate_request_ops;

// ---- pause, EEE, time stamping, cable tests, tunnels, FEC, module memory and power, statistics,
// virtual clocks, MAC merge, PSE, PLCA, PHY, time-stamping configuration and MSE ----------------
extern const ethnl_request_ops ethnl_pause_request_ops;
extern const ethnl_request_ops ethnl_eee_request_ops;
extern const ethnl_request_ops ethnl_tsinfo_request_ops;
extern const ethnl_request_ops ethnl_fec_request_ops;
extern const ethnl_request_ops ethnl_module_eeprom_request_ops;
extern const ethnl_request_ops ethnl_stats_request_ops;
extern const ethnl_request_ops ethnl_phc_vclocks_request_ops;
extern const ethnl_request_ops ethnl_module_request_ops;
extern const ethnl_request_ops ethnl_pse_request_ops;
extern const ethnl_request_ops ethnl_plca_cfg_request_ops;
extern const ethnl_request_ops ethnl_plca_status_request_ops;
extern const ethnl_request_ops ethnl_mm_request_ops;
extern const ethnl_request_ops ethnl_phy_request_ops;
extern const ethnl_request_ops ethnl_tsconfig_request_ops;
extern const ethnl_request_ops ethnl_mse_request_ops;

// The policy of a time-stamping provider nest.
extern const nla_policy ethnl_ts_hwtst_prov_policy[ETHTOOL_A_TS_HWTSTAMP_PROVIDER_MAX + 1];

// The handlers of their own.
int ethnl_tsinfo_start(netlink_callback *cb);
int ethnl_tsinfo_dumpit(skbuff *skb, netlink_callback *cb);
int ethnl_tsinfo_done(netlink_callback *cb);
int ethnl_act_cable_test(skbuff *skb, genl_request *info);
int ethnl_act_cable_test_tdr(skbuff *skb, genl_request *info);
int ethnl_tunnel_info_doit(skbuff *skb, genl_request *info);
int ethnl_tunnel_info_start(netlink_callback *cb);
int ethnl_tunnel_info_dumpit(skbuff *skb, netlink_callback *cb);
int ethnl_act_module_fw_flash(skbuff *skb, genl_request *info);
// The dump over the PHYs of devices (each PHY of a device's link topology in turn).
int ethnl_perphy_start(netlink_callback *cb);
int ethnl_perphy_dumpit(skbuff *skb, netlink_callback *cb);
int ethnl_perphy_done(netlink_callback *cb);
// Stores the socket's namespace, port and kind in the socket's private area of the family.
int ethnl_sock_priv_set(skbuff *skb, ::vorel::net *net, u32 portid, u32 type);
// A time-stamping provider nest {index, qualifier}: both required.
int ts_parse_hwtst_provider(const nlattr *nest, hwtstamp_provider_desc *hwprov_desc, netlink_extack *extack,
                            bool *mod);
// A u64 counter as a u64 attribute unless it is ETHTOOL_STAT_NOT_SET: 0 or -EMSGSIZE.
inline int ethtool_put_stat(skbuff *skb, u64 val, u16 attrtype, u16 padtype)
{
    if (val == ETHTOOL_STAT_NOT_SET)
        return 0;
    if (nla_put_u64_64bit(skb, attrtype, val, padtype))
        return -EMSGSIZE;
    return 0;
}

// The header policies: indices and name, flags (masks 0x3 and 0x7), and with a PHY index.
extern const nla_policy ethnl_header_policy[ETHTOOL_A_HEADER_FLAGS + 1];
extern const nla_policy ethnl_header_policy_stats[ETHTOOL_A_HEADER_FLAGS + 1];
extern const nla_policy ethnl_header_policy_phy[ETHTOOL_A_HEADER_PHY_INDEX + 1];

extern genl_family ethtool_genl_family;
constexpr unsigned ETHNL_MCGRP_MONITOR = 0;

int ethnl_parse_header_dev_get(ethnl_request_info *req_info, const nlattr *header, ::vorel::net *net,
                               netlink_extack *extack, bool require_dev);
inline void ethnl_parse_header_dev_put(ethnl_request_info *req_info)
{
    if (req_info->dev)
        netdev_put(req_info->dev);
    req_info->dev = nullptr;
}
phy_device *ethnl_req_get_phydev(const ethnl_request_info *req_info, nlattr **tb, unsigned header,
                                 netlink_extack *extack);
int ethnl_ops_begin(net_device *dev);
void ethnl_ops_complete(net_device *dev);
// The size budget of a reply header: nest, index and a name of at most 16 bytes.
constexpr int ethnl_reply_header_size() { return 32; }
int ethnl_fill_reply_header(skbuff *skb, net_device *dev, u16 attrtype);
skbuff *ethnl_reply_init(size_t payload, net_device *dev, u8 cmd, u16 hdr_attrtype, genl_request *info,
                         void **ehdrp);
void *ethnl_dump_put(skbuff *skb, netlink_callback *cb, u8 cmd);
void *ethnl_unicast_put(skbuff *skb, u32 portid, u32 seq, u8 cmd);
void *ethnl_bcastmsg_put(skbuff *skb, u8 cmd);
u32 ethnl_bcast_seq_next();
int ethnl_multicast(skbuff *skb, net_device *dev);
void ethnl_notify(net_device *dev, unsigned int cmd, const ethnl_request_info *req_info);
bool ethnl_is_ready();

// The default handlers (exposed for the family's operation table and for tests).
int ethnl_default_doit(skbuff *skb, genl_request *info);
int ethnl_default_set_doit(skbuff *skb, genl_request *info);
int ethnl_default_start(netlink_callback *cb);
int ethnl_default_dumpit(skbuff *skb, netlink_callback *cb);
int ethnl_default_done(netlink_callback *cb);
int ethnl_netdev_event(notifier_block *nb, unsigned long event, void *ptr);

// Compares and stores a received value: sets *mod when it changed.
inline void ethnl_update_u8(u8 *dst, const nlattr *attr, bool *mod)
{
    if (!attr)
        return;
    u8 v = nla_get_u8(attr);
    if (v != *dst) {
        *dst = v;
        *mod = true;
    }
}
inline void ethnl_update_u32(u32 *dst, const nlattr *attr, bool *mod)
{
    if (!attr)
        return;
    u32 v = nla_get_u32(attr);
    if (v != *dst) {
        *dst = v;
        *mod = true;
    }
}

// ---- bit sets (net/ethtool/bitset.cpp) ---------------------------------------------------------

using ethnl_string_array_t = const char (*)[ETH_GSTRING_LEN];

int ethnl_bitset32_size(const u32 *val, const u32 *mask, unsigned nbits, ethnl_string_array_t names, bool compact);
int ethnl_bitset_size(const u32 *val, const u32 *mask, unsigned nbits, ethnl_string_array_t names, bool compact);
int ethnl_put_bitset32(skbuff *skb, int attrtype, const u32 *val, const u32 *mask, unsigned nbits,
                       ethnl_string_array_t names, bool compact);
int ethnl_put_bitset(skbuff *skb, int attrtype, const u32 *val, const u32 *mask, unsigned nbits,
                     ethnl_string_array_t names, bool compact);
int ethnl_bitset_is_compact(const nlattr *bitset, bool *compact);
int ethnl_update_bitset32(u32 *bitmap, unsigned nbits, const nlattr *attr, ethnl_string_array_t names,
                          netlink_extack *extack, bool *mod);
int ethnl_update_bitset(u32 *bitmap, unsigned nbits, const nlattr *attr, ethnl_string_array_t names,
                        netlink_extack *extack, bool *mod);
int ethnl_parse_bitset(u32 *val, u32 *mask, unsigned nbits, const nlattr *attr, ethnl_string_array_t names,
                       netlink_extack *extack);

} // namespace vorel

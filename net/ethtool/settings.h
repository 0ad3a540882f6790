// The settings message types of the ethtool family: debug level, wake-on-LAN, features,
// private flags, rings, channels, coalescing and RSS; their request records, policies and
// handlers of their own.
#pragma once

#include <uapi/vorel/ethtool_netlink_settings.h>

#include "netlink.h"

namespace vorel {

extern const ethnl_request_ops ethnl_debug_request_ops;
extern const ethnl_request_ops ethnl_wol_request_ops;
extern const ethnl_request_ops ethnl_features_request_ops;
extern const ethnl_request_ops ethnl_privflags_request_ops;
extern const ethnl_request_ops ethnl_rings_request_ops;
extern const ethnl_request_ops ethnl_channels_request_ops;
extern const ethnl_request_ops ethnl_coalesce_request_ops;
extern const ethnl_request_ops ethnl_rss_request_ops;

extern const nla_policy ethnl_debug_get_policy[ETHTOOL_A_DEBUG_HEADER + 1];
extern const nla_policy ethnl_debug_set_policy[ETHTOOL_A_DEBUG_MSGMASK + 1];
extern const nla_policy ethnl_wol_get_policy[ETHTOOL_A_WOL_HEADER + 1];
extern const nla_policy ethnl_wol_set_policy[ETHTOOL_A_WOL_SOPASS + 1];
extern const nla_policy ethnl_features_get_policy[ETHTOOL_A_FEATURES_HEADER + 1];
extern const nla_policy ethnl_features_set_policy[ETHTOOL_A_FEATURES_WANTED + 1];
extern const nla_policy ethnl_privflags_get_policy[ETHTOOL_A_PRIVFLAGS_HEADER + 1];
extern const nla_policy ethnl_privflags_set_policy[ETHTOOL_A_PRIVFLAGS_FLAGS + 1];
extern const nla_policy ethnl_rings_get_policy[ETHTOOL_A_RINGS_HEADER + 1];
extern const nla_policy ethnl_rings_set_policy[ETHTOOL_A_RINGS_MAX + 1];
extern const nla_policy ethnl_channels_get_policy[ETHTOOL_A_CHANNELS_HEADER + 1];
extern const nla_policy ethnl_channels_set_policy[ETHTOOL_A_CHANNELS_COMBINED_COUNT + 1];
extern const nla_policy ethnl_coalesce_get_policy[ETHTOOL_A_COALESCE_HEADER + 1];
extern const nla_policy ethnl_coalesce_set_policy[ETHTOOL_A_COALESCE_MAX + 1];
extern const nla_policy ethnl_rss_get_policy[ETHTOOL_A_RSS_START_CONTEXT + 1];
extern const nla_policy ethnl_rss_set_policy[ETHTOOL_A_RSS_FLOW_HASH + 1];
extern const nla_policy ethnl_rss_create_policy[ETHTOOL_A_RSS_INPUT_XFRM + 1];
extern const nla_policy ethnl_rss_delete_policy[ETHTOOL_A_RSS_CONTEXT + 1];

// The features set, and RSS create, delete and dump.
int ethnl_set_features(skbuff *skb, genl_request *info);
int ethnl_rss_create_doit(skbuff *skb, genl_request *info);
int ethnl_rss_delete_doit(skbuff *skb, genl_request *info);
int ethnl_rss_dump_start(netlink_callback *cb);
int ethnl_rss_dumpit(skbuff *skb, netlink_callback *cb);
// The RSS request record: the context a get or notification is about.
struct rss_req_info {
    ethnl_request_info base;
    u32 rss_context;
};
// The delete notification (its own small message).
void ethnl_rss_delete_notify(net_device *dev, u32 rss_context);

// The private flags of a device: their count and, when names is non-null, a buffer of
// count x 32 names to be freed by the caller.
int ethnl_get_priv_flags_info(net_device *dev, unsigned *count, const char (**names)[ETH_GSTRING_LEN]);

} // namespace vorel

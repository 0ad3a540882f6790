// The "ethtool" generic netlink family: the request header with its device lookup, the generic
// get (one device or a dump over all) and set machinery driven by each message type's
// callbacks, reply and notification builders, notifications on the "monitor" group, and the
// device events that concern ethtool.
#include "netlink.h"
// ethtool settings message types (debug, wol, features, privflags, rings, channels, coalesce, rss)
#include "settings.h"

#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/net_namespace.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/utility.h>

namespace vorel {

namespace {

// Set once by ethnl_init() after the family is registered. Until then ethnl_notify() drops its
// call quietly, since there is no registered family whose group could carry the message.
bool ethnl_ready;
// Sequence number shared by all notifications. It is raised before use, so the first notification
// carries 1, and RTNL is what protects it. As a u32 it wraps to 0 after 4294967295.
u32 ethnl_bcast_seq;

} // namespace

bool ethnl_is_ready() { return ethnl_ready; }

// ---- policies ---------------------------------------------------------------------------------

constexpr nla_policy ethnl_header_policy[ETHTOOL_A_HEADER_FLAGS + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_NUL_STRING, ALTIFNAMSIZ - 1),
    NLA_POLICY_MASK(NLA_U32, ETHTOOL_FLAG_ALL),
};
// Same layout as the plain header policy, but the flags mask also admits ETHTOOL_FLAG_STATS. A
// command whose policy nests the plain table refuses that flag, so the choice of table decides
// which commands can be asked for statistics.
constexpr nla_policy ethnl_header_policy_stats[ETHTOOL_A_HEADER_FLAGS + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_NUL_STRING, ALTIFNAMSIZ - 1),
    NLA_POLICY_MASK(NLA_U32, ETHTOOL_FLAG_ALL | ETHTOOL_FLAG_STATS),
};
// One slot longer than the other two header tables. The minimum of 1 keeps 0 free to mean "no PHY
// index given", which is how ethnl_req_get_phydev() reads req_info->phy_index.
constexpr nla_policy ethnl_header_policy_phy[ETHTOOL_A_HEADER_PHY_INDEX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_NUL_STRING, ALTIFNAMSIZ - 1),
    NLA_POLICY_MASK(NLA_U32, ETHTOOL_FLAG_ALL),
    NLA_POLICY_MIN(NLA_U32, 1),
};

// ---- the request header -------------------------------------------------------------------------

int ethnl_parse_header_dev_get(ethnl_request_info *req_info, const nlattr *header, ::vorel::net *net,
                               netlink_extack *extack, bool require_dev)
{
    // Without a header, req_info is left untouched. Callers pass a zeroed record, so that case
    // reads as no device, no flags and no PHY index.
    if (!header) {
        if (!require_dev)
            return 0;
        nl_set_err_msg(extack, "request header missing");
        return -EINVAL;
    }
    // The three header policies describe a nest, so an attribute without the nested flag is
    // refused before its payload is taken apart.
    if (!(header->attr_type & NLA_F_NESTED)) {
        nl_set_err_msg_attr(extack, header, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    // The header was validated against its command's policy already.
    nlattr *tb[ETHTOOL_A_HEADER_PHY_INDEX + 1];
    // tb is sized for the longest header layout, so one parse serves all three policies; a header
    // of a shorter layout simply leaves the PHY slot null. The policy argument is null because
    // only the split into attributes is wanted here.
    int ret = __nla_parse(tb, ETHTOOL_A_HEADER_PHY_INDEX, static_cast<const nlattr *>(nla_data(header)),
                          nla_len(header), nullptr, NL_VALIDATE_STRICT, extack);
    if (ret < 0)
        return ret;
    net_device *dev = nullptr;
    const nlattr *devname_attr = tb[ETHTOOL_A_HEADER_DEV_NAME];
    // The index takes precedence when both identifiers are present, and the name then only serves
    // as a cross-check. The name lookup below runs only when no index was sent.
    if (tb[ETHTOOL_A_HEADER_DEV_INDEX]) {
        u32 ifindex = nla_get_u32(tb[ETHTOOL_A_HEADER_DEV_INDEX]);
        // Interface indexes are signed ints. A value such as 0x80000000 would turn negative in the
        // cast, so it skips the lookup and ends as -ENODEV like any unknown index.
        dev = ifindex <= 0x7fffffff ? dev_get_by_index(net, int(ifindex)) : nullptr;
        if (!dev) {
            nl_set_err_msg_attr(extack, tb[ETHTOOL_A_HEADER_DEV_INDEX], "no device matches ifindex");
            return -ENODEV;
        }
        // The name, when given too, must be the device's.
        if (devname_attr && strncmp(dev->name, static_cast<const char *>(nla_data(devname_attr)), IFNAMSIZ)) {
            // The lookup above took a reference. It has to be dropped here, because a caller that
            // gets an error does not release the device.
            netdev_put(dev);
            nl_set_err_msg_attr(extack, header, "ifindex and name do not match");
            return -ENODEV;
        }
    } else if (devname_attr) {
        dev = dev_get_by_name(net, static_cast<const char *>(nla_data(devname_attr)));
        if (!dev) {
            nl_set_err_msg_attr(extack, devname_attr, "no device matches name");
            return -ENODEV;
        }
    } else if (require_dev) {
        nl_set_err_msg_attr(extack, header, "neither ifindex nor name specified");
        return -EINVAL;
    }
    if (tb[ETHTOOL_A_HEADER_PHY_INDEX]) {
        // dev can be null here only when require_dev is false and neither identifier was sent, so
        // this error path has no reference to give back.
        if (!dev) {
            nl_set_err_msg_attr(extack, header, "phy_index set without a netdev");
            return -EINVAL;
        }
        req_info->phy_index = nla_get_u32(tb[ETHTOOL_A_HEADER_PHY_INDEX]);
    }
    // The device is stored only once nothing can fail any more. On success the reference passes to
    // req_info and the caller must release it with ethnl_parse_header_dev_put(); on an error
    // req_info->dev keeps its old value.
    req_info->dev = dev;
    req_info->flags = tb[ETHTOOL_A_HEADER_FLAGS] ? nla_get_u32(tb[ETHTOOL_A_HEADER_FLAGS]) : 0;
    return 0;
}

// Has three kinds of result: null when there is no device or the device has no PHY, the device's
// own PHY when no index was given, and an ERR_PTR when an index was given. Callers need both an
// IS_ERR test and a null test. RTNL must be held while the PHY pointer is fetched.
phy_device *ethnl_req_get_phydev(const ethnl_request_info *req_info, nlattr **tb, unsigned header,
                                 netlink_extack *extack)
{
    ASSERT_RTNL();
    if (!req_info->dev)
        return nullptr;
    if (!req_info->phy_index)
        return req_info->dev->phydev;
    // Devices here have no PHY link topology: no PHY carries an index.
    if (tb)
        nl_set_err_msg_attr(extack, tb[header], "no phy matching phyindex");
    return static_cast<phy_device *>(ERR_PTR(-ENODEV));
}

// Opens a bracket around driver calls, to be closed by ethnl_ops_complete() only if this returned
// 0 or more. The caller holds the device's ops lock, so the presence and registration state tested
// here can be relied on for the driver's begin hook. A missing hook counts as success.
int ethnl_ops_begin(net_device *dev)
{
    if (!dev)
        return -ENODEV;
    netdev_ops_assert_locked(dev);
    // A device that is detached or already being unregistered must not be driven any further, so
    // it is reported as if it did not exist.
    if (!netif_device_present(dev) || dev->reg_state >= NETREG_UNREGISTERING)
        return -ENODEV;
    if (dev->ethtool_ops->begin)
        return dev->ethtool_ops->begin(dev);
    return 0;
}

// Second half of the bracket opened by ethnl_ops_begin(); call it under the same locks and not
// after a failed begin.
void ethnl_ops_complete(net_device *dev)
{
    if (dev->ethtool_ops->complete)
        dev->ethtool_ops->complete(dev);
}

// ---- replies ----------------------------------------------------------------------------------

int ethnl_fill_reply_header(skbuff *skb, net_device *dev, u16 attrtype)
{
    // Requests that name no device get a reply without a header nest, which counts as success.
    if (!dev)
        return 0;
    nlattr *nest = nla_nest_start(skb, attrtype);
    if (!nest)
        return -EMSGSIZE;
    if (nla_put_u32(skb, ETHTOOL_A_HEADER_DEV_INDEX, u32(dev->ifindex)) ||
        nla_put_string(skb, ETHTOOL_A_HEADER_DEV_NAME, dev->name)) {
        // Cancelling the nest trims the message back to where it was, so no half-written header is
        // left behind.
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

// Allocates a reply and writes the generic netlink header and, when there is a device, the device
// header. The payload size must already include room for the device header; ethnl_default_doit()
// adds ethnl_reply_header_size() for it. On failure the buffer is freed and null is returned, so
// the caller picks the error code. On success the caller owns the buffer and must finish it with
// genlmsg_end() on the pointer stored through ehdrp.
skbuff *ethnl_reply_init(size_t payload, net_device *dev, u8 cmd, u16 hdr_attrtype, genl_request *info,
                         void **ehdrp)
{
    skbuff *skb = genlmsg_new(payload, GFP_KERNEL);
    if (!skb)
        goto err;
    {
        // The inner block keeps ehdr out of scope at the err label: C++ does not allow a goto to
        // jump forward past an initialised variable that is still in scope at its target.
        void *ehdr = genlmsg_put(skb, info->snd_portid, info->snd_seq, &ethtool_genl_family, 0, cmd);
        if (!ehdr)
            goto err;
        if (ehdrp)
            *ehdrp = ehdr;
        if (dev && ethnl_fill_reply_header(skb, dev, hdr_attrtype))
            goto err;
    }
    return skb;
err:
    if (skb)
        nlmsg_free(skb);
    if (info)
        nl_set_err_msg(info->extack, "failed to setup reply message");
    return nullptr;
}

// Starts a message inside a dump, taking the port and sequence number from the request that began
// the dump so that the receiver can match the two.
void *ethnl_dump_put(skbuff *skb, netlink_callback *cb, u8 cmd)
{
    return genlmsg_put(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, &ethtool_genl_family, 0, cmd);
}

// Starts a message to one known port, for senders that kept the port and sequence number
// themselves instead of holding a request.
void *ethnl_unicast_put(skbuff *skb, u32 portid, u32 seq, u8 cmd)
{
    return genlmsg_put(skb, portid, seq, &ethtool_genl_family, 0, cmd);
}

// RTNL makes the increment exclusive, so concurrent notifications cannot share a number.
u32 ethnl_bcast_seq_next()
{
    ASSERT_RTNL();
    return ++ethnl_bcast_seq;
}

// Port 0 marks the kernel as sender. The sequence number is drawn before the header is written, so
// a message that then fails to build still uses one up and listeners see a gap.
void *ethnl_bcastmsg_put(skbuff *skb, u8 cmd)
{
    return genlmsg_put(skb, 0, ethnl_bcast_seq_next(), &ethtool_genl_family, 0, cmd);
}

// The buffer is handed over whatever the result, so callers must not free it afterwards. Delivery
// stays within the device's own network namespace.
int ethnl_multicast(skbuff *skb, net_device *dev)
{
    BUG_ON(!ethtool_genl_family.n_mcgrps);
    return genlmsg_multicast_netns(&ethtool_genl_family, dev_net(dev), skb, 0, ETHNL_MCGRP_MONITOR, GFP_KERNEL);
}

// ---- message types ----------------------------------------------------------------------------

namespace {

// Tables are indexed directly by command number, so each needs the highest number plus one slots.
constexpr unsigned ETHNL_REQUEST_SLOTS = ETHTOOL_MSG_USER_MAX + 1;
constexpr unsigned ETHNL_NOTIFY_REQUEST_SLOTS = ETHTOOL_MSG_KERNEL_MAX + 1;
// This table ends at the highest notification the constructor below lists. Adding one with a
// larger number means raising this bound, because ethnl_notify() treats numbers at or past it as
// not implemented.
constexpr unsigned ETHNL_NOTIFY_HANDLER_SLOTS = ETHTOOL_MSG_RSS_CREATE_NTF + 1;

// Declared ahead of its body because the table constructor below takes its address.
void ethnl_default_notify(net_device *dev, unsigned int cmd, const ethnl_request_info *orig_req);

using ethnl_notify_handler_t = void (*)(net_device *dev, unsigned int cmd, const ethnl_request_info *req_info);

// The message types by request command; the message types that build each notification, and
// the senders of the notifications (every listed one through the default sender).
struct ethnl_tables {
    // A null slot means the default handlers do not serve that command.
    const ethnl_request_ops *request[ETHNL_REQUEST_SLOTS];
    // Indexed by notification number rather than request number, and read by
    // ethnl_default_notify() to find the callbacks that build the message.
    const ethnl_request_ops *notify_request[ETHNL_NOTIFY_REQUEST_SLOTS];
    // Consulted first, by ethnl_notify(). A notification therefore needs an entry both here and in
    // notify_request to be sent.
    ethnl_notify_handler_t notify_handler[ETHNL_NOTIFY_HANDLER_SLOTS];
    // All three arrays start out null and only the listed slots are filled, so a command left out
    // is detected at lookup instead of calling through garbage.
    constexpr ethnl_tables() : request{}, notify_request{}, notify_handler{}
    {
        request[ETHTOOL_MSG_STRSET_GET] = &ethnl_strset_request_ops;
        request[ETHTOOL_MSG_LINKINFO_GET] = &ethnl_linkinfo_request_ops;
        request[ETHTOOL_MSG_LINKINFO_SET] = &ethnl_linkinfo_request_ops;
        request[ETHTOOL_MSG_LINKMODES_GET] = &ethnl_linkmodes_request_ops;
        request[ETHTOOL_MSG_LINKMODES_SET] = &ethnl_linkmodes_request_ops;
        request[ETHTOOL_MSG_LINKSTATE_GET] = &ethnl_linkstate_request_ops;
        notify_request[ETHTOOL_MSG_LINKINFO_NTF] = &ethnl_linkinfo_request_ops;
        notify_request[ETHTOOL_MSG_LINKMODES_NTF] = &ethnl_linkmodes_request_ops;
        // The settings message types: debug level to RSS.
        request[ETHTOOL_MSG_DEBUG_GET] = &ethnl_debug_request_ops;
        request[ETHTOOL_MSG_DEBUG_SET] = &ethnl_debug_request_ops;
        request[ETHTOOL_MSG_WOL_GET] = &ethnl_wol_request_ops;
        request[ETHTOOL_MSG_WOL_SET] = &ethnl_wol_request_ops;
        // Only the get is listed: the features set has its own handler, ethnl_set_features, in the
        // operations table and does not pass through ethnl_default_set_doit().
        request[ETHTOOL_MSG_FEATURES_GET] = &ethnl_features_request_ops;
        request[ETHTOOL_MSG_PRIVFLAGS_GET] = &ethnl_privflags_request_ops;
        request[ETHTOOL_MSG_PRIVFLAGS_SET] = &ethnl_privflags_request_ops;
        request[ETHTOOL_MSG_RINGS_GET] = &ethnl_rings_request_ops;
        request[ETHTOOL_MSG_RINGS_SET] = &ethnl_rings_request_ops;
        request[ETHTOOL_MSG_CHANNELS_GET] = &ethnl_channels_request_ops;
        request[ETHTOOL_MSG_CHANNELS_SET] = &ethnl_channels_request_ops;
        request[ETHTOOL_MSG_COALESCE_GET] = &ethnl_coalesce_request_ops;
        request[ETHTOOL_MSG_COALESCE_SET] = &ethnl_coalesce_request_ops;
        request[ETHTOOL_MSG_RSS_GET] = &ethnl_rss_request_ops;
        // Creating and deleting RSS contexts have handlers of their own and so have no request
        // entry.
        request[ETHTOOL_MSG_RSS_SET] = &ethnl_rss_request_ops;
        notify_request[ETHTOOL_MSG_DEBUG_NTF] = &ethnl_debug_request_ops;
        notify_request[ETHTOOL_MSG_WOL_NTF] = &ethnl_wol_request_ops;
        notify_request[ETHTOOL_MSG_FEATURES_NTF] = &ethnl_features_request_ops;
        notify_request[ETHTOOL_MSG_PRIVFLAGS_NTF] = &ethnl_privflags_request_ops;
        notify_request[ETHTOOL_MSG_RINGS_NTF] = &ethnl_rings_request_ops;
        notify_request[ETHTOOL_MSG_CHANNELS_NTF] = &ethnl_channels_request_ops;
        notify_request[ETHTOOL_MSG_COALESCE_NTF] = &ethnl_coalesce_request_ops;
        // Both RSS notifications are built by the same callbacks; they differ only in the command
        // number placed in the message.
        notify_request[ETHTOOL_MSG_RSS_NTF] = &ethnl_rss_request_ops;
        notify_request[ETHTOOL_MSG_RSS_CREATE_NTF] = &ethnl_rss_request_ops;
        // Pause, EEE, time stamping, cable tests, tunnels, FEC, module memory, statistics, virtual
        // clocks, MAC merge, module power, PSE, PLCA, PHY, tsconfig and MSE.
        request[ETHTOOL_MSG_PAUSE_GET] = &ethnl_pause_request_ops;
        request[ETHTOOL_MSG_PAUSE_SET] = &ethnl_pause_request_ops;
        request[ETHTOOL_MSG_EEE_GET] = &ethnl_eee_request_ops;
        request[ETHTOOL_MSG_EEE_SET] = &ethnl_eee_request_ops;
        request[ETHTOOL_MSG_TSINFO_GET] = &ethnl_tsinfo_request_ops;
        request[ETHTOOL_MSG_FEC_GET] = &ethnl_fec_request_ops;
        request[ETHTOOL_MSG_FEC_SET] = &ethnl_fec_request_ops;
        request[ETHTOOL_MSG_MODULE_EEPROM_GET] = &ethnl_module_eeprom_request_ops;
        request[ETHTOOL_MSG_STATS_GET] = &ethnl_stats_request_ops;
        request[ETHTOOL_MSG_PHC_VCLOCKS_GET] = &ethnl_phc_vclocks_request_ops;
        request[ETHTOOL_MSG_MODULE_GET] = &ethnl_module_request_ops;
        request[ETHTOOL_MSG_MODULE_SET] = &ethnl_module_request_ops;
        request[ETHTOOL_MSG_PSE_GET] = &ethnl_pse_request_ops;
        request[ETHTOOL_MSG_PSE_SET] = &ethnl_pse_request_ops;
        request[ETHTOOL_MSG_PLCA_GET_CFG] = &ethnl_plca_cfg_request_ops;
        request[ETHTOOL_MSG_PLCA_SET_CFG] = &ethnl_plca_cfg_request_ops;
        // The status is read-only, so it has neither a set entry nor a notification, unlike the
        // PLCA configuration above.
        request[ETHTOOL_MSG_PLCA_GET_STATUS] = &ethnl_plca_status_request_ops;
        request[ETHTOOL_MSG_MM_GET] = &ethnl_mm_request_ops;
        request[ETHTOOL_MSG_MM_SET] = &ethnl_mm_request_ops;
        request[ETHTOOL_MSG_PHY_GET] = &ethnl_phy_request_ops;
        request[ETHTOOL_MSG_TSCONFIG_GET] = &ethnl_tsconfig_request_ops;
        request[ETHTOOL_MSG_TSCONFIG_SET] = &ethnl_tsconfig_request_ops;
        request[ETHTOOL_MSG_MSE_GET] = &ethnl_mse_request_ops;
        notify_request[ETHTOOL_MSG_PAUSE_NTF] = &ethnl_pause_request_ops;
        notify_request[ETHTOOL_MSG_EEE_NTF] = &ethnl_eee_request_ops;
        notify_request[ETHTOOL_MSG_FEC_NTF] = &ethnl_fec_request_ops;
        notify_request[ETHTOOL_MSG_MODULE_NTF] = &ethnl_module_request_ops;
        notify_request[ETHTOOL_MSG_PLCA_NTF] = &ethnl_plca_cfg_request_ops;
        notify_request[ETHTOOL_MSG_MM_NTF] = &ethnl_mm_request_ops;
        // Must list the same notifications as the notify_request entries. One missing here is
        // reported by ethnl_notify() as not implemented; one listed here but absent from
        // notify_request gets as far as ethnl_default_notify() and is reported as unexpected. The
        // u8 type fits the command field of the generic netlink header.
        constexpr u8 sent[] = {
            ETHTOOL_MSG_LINKINFO_NTF, ETHTOOL_MSG_LINKMODES_NTF, ETHTOOL_MSG_DEBUG_NTF,  ETHTOOL_MSG_WOL_NTF,
            ETHTOOL_MSG_FEATURES_NTF, ETHTOOL_MSG_PRIVFLAGS_NTF, ETHTOOL_MSG_RINGS_NTF,  ETHTOOL_MSG_CHANNELS_NTF,
            ETHTOOL_MSG_COALESCE_NTF, ETHTOOL_MSG_PAUSE_NTF,     ETHTOOL_MSG_EEE_NTF,    ETHTOOL_MSG_FEC_NTF,
            ETHTOOL_MSG_MODULE_NTF,   ETHTOOL_MSG_PLCA_NTF,      ETHTOOL_MSG_MM_NTF,     ETHTOOL_MSG_RSS_NTF,
            ETHTOOL_MSG_RSS_CREATE_NTF,
        };
        for (u8 n : sent)
            notify_handler[n] = ethnl_default_notify;
    }
};
// Built at compile time and constant afterwards, so lookups need no lock and do not depend on
// initialisation order.
constexpr ethnl_tables ethnl_table;

// Returns null both for a number past the table and for an empty slot inside it; the callers turn
// either into -EOPNOTSUPP. The warning is printed once, since it points to an operation registered
// with a default handler but without a table entry.
const ethnl_request_ops *ethnl_default_requests(unsigned cmd)
{
    if (cmd < ETHNL_REQUEST_SLOTS && ethnl_table.request[cmd])
        return ethnl_table.request[cmd];
    pr_warn_once("cmd %u has no ethnl_request_ops\n", cmd);
    return nullptr;
}

// Either pointer may be null, which lets callers use this after just one of the two allocations
// succeeded. It does not release the device reference or anything the records point to; that has
// to happen first.
void ethnl_free_records(ethnl_request_info *req_info, ethnl_reply_base *reply_data)
{
    kfree(reply_data);
    kfree(req_info);
}

} // namespace

// ---- the default get ---------------------------------------------------------------------------

int ethnl_default_doit(skbuff *, genl_request *info)
{
    // One get passes through fixed stages: parse the header, parse the rest, collect data under
    // the locks, size the reply, fill it, send it. The labels at the end undo these stages in
    // reverse order.
    u8 cmd = info->genlhdr->cmd;
    const ethnl_request_ops *ops = ethnl_default_requests(cmd);
    if (!ops)
        return -EOPNOTSUPP;
    // The header attribute is required even for message types with allow_nodev_do; for them it may
    // just leave the device out.
    if (!info->attrs[ops->hdr_attr]) {
        nl_set_err_attr_missing(info->extack, nullptr, ops->hdr_attr);
        return -EINVAL;
    }
    // Both records are larger, type-specific structures that begin with the common base, so the
    // sizes come from ops. The request record is zeroed at once because parsing fills in only what
    // was sent; the reply record is cleared just before use.
    auto *req_info = static_cast<ethnl_request_info *>(kzalloc(ops->req_info_size, GFP_KERNEL));
    auto *reply_data = static_cast<ethnl_reply_base *>(kmalloc(ops->reply_data_size, GFP_KERNEL));
    if (!req_info || !reply_data) {
        ethnl_free_records(req_info, reply_data);
        return -ENOMEM;
    }
    int ret = ethnl_parse_header_dev_get(req_info, info->attrs[ops->hdr_attr], genl_info_net(info), info->extack,
                                         !ops->allow_nodev_do);
    // A failed header parse leaves no device reference, so this exit skips the label that drops
    // it.
    if (ret < 0)
        goto err_free;
    if (ops->parse_request) {
        ret = ops->parse_request(req_info, info->attrs, info->extack);
        if (ret < 0)
            goto err_dev;
    }
    memset(reply_data, 0, ops->reply_data_size);
    reply_data->dev = req_info->dev;
    // RTNL is taken before the device's own lock and released after it, and the set path uses the
    // same order. Both locks cover only prepare_data(), which must therefore copy whatever the
    // reply needs into reply_data; sizing and filling run unlocked.
    rtnl_lock();
    if (req_info->dev)
        netdev_lock_ops(req_info->dev);
    ret = ops->prepare_data(req_info, reply_data, info);
    if (req_info->dev)
        netdev_unlock_ops(req_info->dev);
    rtnl_unlock();
    // cleanup_data() is skipped when prepare_data() fails, so a failing prepare_data() must
    // release whatever it had acquired.
    if (ret < 0)
        goto err_dev;
    {
        // The size covers the type's own attributes only; the device header is added separately
        // below. A negative value is an error code.
        int reply_len = ops->reply_size(req_info, reply_data);
        if (reply_len < 0) {
            ret = reply_len;
            goto err_cleanup;
        }
        // ethnl_reply_init() reports failure only as null, so the error is chosen in advance.
        ret = -ENOMEM;
        void *reply_payload = nullptr;
        skbuff *rskb = ethnl_reply_init(size_t(reply_len + ethnl_reply_header_size()), req_info->dev,
                                        ops->reply_cmd, ops->hdr_attr, info, &reply_payload);
        if (!rskb)
            goto err_cleanup;
        // Measured after the headers are in place, so the difference later on covers fill_reply()
        // alone and can be compared with reply_len. With 60 bytes before and 100 after, 40 were
        // consumed, and a reply_len of 36 would trigger the warning.
        unsigned before = rskb->len;
        ret = ops->fill_reply(rskb, req_info, reply_data);
        if (ret < 0) {
            // -EMSGSIZE here means that reply_size() promised less than fill_reply() needed, a
            // mismatch between two callbacks of one message type, hence the log entry.
            if (ret == -EMSGSIZE)
                pr_warn_once("calculated message payload length (%d) not sufficient\n", reply_len);
            nlmsg_free(rskb);
            goto err_cleanup;
        }
        int consumed = int(rskb->len - before);
        if (consumed > reply_len)
            pr_warn_once("ethnl cmd %d: calculated reply length %d, but consumed %d\n", int(cmd), reply_len,
                         consumed);
        // The message now holds its own copy of the data, so the collected data and then the
        // records can go before it is sent.
        if (ops->cleanup_data)
            ops->cleanup_data(reply_data);
        genlmsg_end(rskb, reply_payload);
        ethnl_parse_header_dev_put(req_info);
        ethnl_free_records(req_info, reply_data);
        // Sending takes over the buffer even when it fails, so there is nothing left to free. A
        // positive result is folded into 0.
        ret = genlmsg_reply(rskb, info);
        return ret > 0 ? 0 : ret;
    }
// Each label falls through to the next: collected data first, then the device reference, then the
// records. A new stage has to keep this order, because cleanup_data() still works on reply_data.
err_cleanup:
    if (ops->cleanup_data)
        ops->cleanup_data(reply_data);
err_dev:
    ethnl_parse_header_dev_put(req_info);
err_free:
    ethnl_free_records(req_info, reply_data);
    return ret;
}

// ---- the default dump ---------------------------------------------------------------------------

namespace {

// A dump's state, in the callback's context area.
struct ethnl_dump_ctx {
    // Kept so that each pass uses the callbacks chosen at the start.
    const ethnl_request_ops *ops;
    // Allocated by ethnl_default_start() with the flags and parsed attributes, and reused for
    // every device. Its dev field is set only while one device is being dumped.
    ethnl_request_info *req_info;
    // Scratch record, cleared again for each device so that the dump needs no allocation per
    // device.
    ethnl_reply_base *reply_data;
    // Lowest interface index not yet handled; this is what lets a dump continue across several
    // buffers.
    unsigned long pos_ifindex;
};
// The callback offers a fixed byte area that is reinterpreted as this structure, so one that
// outgrew it would overwrite its neighbours.
static_assert(sizeof(ethnl_dump_ctx) <= sizeof(netlink_callback::ctx));

ethnl_dump_ctx *ethnl_dump_context(netlink_callback *cb) { return reinterpret_cast<ethnl_dump_ctx *>(cb->ctx); }

// One device of a dump: 0, or an error with nothing left in the buffer for it.
int ethnl_default_dump_one(skbuff *skb, net_device *dev, ethnl_dump_ctx *ctx, const genl_request *info)
{
    // NLM_F_MULTI marks each message as part of a series that netlink closes with a final done
    // message.
    void *ehdr = genlmsg_put(skb, info->snd_portid, info->snd_seq, &ethtool_genl_family, NLM_F_MULTI,
                             ctx->ops->reply_cmd);
    if (!ehdr)
        return -EMSGSIZE;
    // The previous device's data is still in the shared record and must not show through in fields
    // the callback leaves alone.
    memset(ctx->reply_data, 0, ctx->ops->reply_data_size);
    // Borrowed pointers: the caller holds a reference for the length of this call, and both are
    // cleared again below before it is dropped.
    ctx->reply_data->dev = dev;
    ctx->req_info->dev = dev;
    // These locks may sleep, which is why the caller leaves its RCU section before calling.
    rtnl_lock();
    netdev_lock_ops(dev);
    int ret = ctx->ops->prepare_data(ctx->req_info, ctx->reply_data, info);
    netdev_unlock_ops(dev);
    rtnl_unlock();
    if (ret >= 0) {
        ret = ethnl_fill_reply_header(skb, dev, ctx->ops->hdr_attr);
        if (ret >= 0)
            ret = ctx->ops->fill_reply(skb, ctx->req_info, ctx->reply_data);
        // Runs whether or not filling succeeded, but not after a failed prepare_data(), matching
        // the rule in ethnl_default_doit().
        if (ctx->ops->cleanup_data)
            ctx->ops->cleanup_data(ctx->reply_data);
    }
    ctx->reply_data->dev = nullptr;
    ctx->req_info->dev = nullptr;
    // Cancelling removes the whole message, including a header that was already written, so the
    // buffer still ends at the last complete device.
    if (ret < 0)
        genlmsg_cancel(skb, ehdr);
    else
        genlmsg_end(skb, ehdr);
    return ret < 0 ? ret : 0;
}

} // namespace

// Prepares a dump once, before its first pass. The records allocated here live across all passes
// until ethnl_default_done() frees them. They are stored in the context only when everything has
// succeeded; on failure they are freed here.
int ethnl_default_start(netlink_callback *cb)
{
    genl_request *info = genl_info_dump(cb);
    ethnl_dump_ctx *ctx = ethnl_dump_context(cb);
    const ethnl_request_ops *ops = ethnl_default_requests(info->genlhdr->cmd);
    if (!ops)
        return -EOPNOTSUPP;
    auto *req_info = static_cast<ethnl_request_info *>(kzalloc(ops->req_info_size, GFP_KERNEL));
    auto *reply_data = static_cast<ethnl_reply_base *>(kmalloc(ops->reply_data_size, GFP_KERNEL));
    if (!req_info || !reply_data) {
        ethnl_free_records(req_info, reply_data);
        return -ENOMEM;
    }
    // A dump request may come without any attributes, and then counts as one without a header.
    nlattr *header = info->attrs ? info->attrs[ops->hdr_attr] : nullptr;
    // Parsed mainly for its flags, which stay in req_info for every device. A device that is named
    // but does not exist still fails the dump.
    int ret = ethnl_parse_header_dev_get(req_info, header, sock_net(cb->skb->sk), cb->extack, false);
    if (ret < 0)
        goto err;
    // A dump covers every device, whichever the header named.
    ethnl_parse_header_dev_put(req_info);
    if (ops->parse_request) {
        ret = ops->parse_request(req_info, info->attrs, cb->extack);
        if (ret < 0)
            goto err;
    }
    ctx->ops = ops;
    ctx->req_info = req_info;
    ctx->reply_data = reply_data;
    ctx->pos_ifindex = 0;
    return 0;
err:
    ethnl_free_records(req_info, reply_data);
    return ret;
}

// Fills one buffer and is called again while it returns a positive length; 0 ends the dump.
// Devices are visited in order of index, so one that appears behind the current position during
// the dump is not reported, while one ahead of it is.
int ethnl_default_dumpit(skbuff *skb, netlink_callback *cb)
{
    ethnl_dump_ctx *ctx = ethnl_dump_context(cb);
    ::vorel::net *net = sock_net(skb->sk);
    const genl_request *info = genl_info_dump(cb);
    int ret = 0;
    rcu_read_lock();
    for (;;) {
        unsigned long index = ctx->pos_ifindex;
        // Finds the first device at or after index and writes its real index back. With devices 1,
        // 2 and 5 and a position of 3, it returns device 5 and the position then becomes 6.
        auto *dev = static_cast<net_device *>(xa_find(&net->devices->dev_by_index, &index, ~0ul, XA_PRESENT));
        if (!dev)
            break;
        // The reference has to be taken inside the RCU section that found the device; it then
        // keeps the device alive while the section is left for code that sleeps.
        dev_hold(dev);
        rcu_read_unlock();
        ret = ethnl_default_dump_one(skb, dev, ctx, info);
        rcu_read_lock();
        netdev_put(dev);
        // -EOPNOTSUPP only means that this device lacks the feature, so the walk moves on to the
        // next one. Any other error stops the pass.
        if (ret < 0 && ret != -EOPNOTSUPP) {
            // What fitted goes out now; this device is tried again by the next pass.
            if (skb->len)
                ret = int(skb->len);
            // The position was not advanced. If the buffer held earlier devices, their length is
            // returned and the failing device comes first in the next pass; if it fails there too,
            // with an empty buffer, its error ends the dump.
            break;
        }
        ret = 0;
        ctx->pos_ifindex = index + 1;
    }
    rcu_read_unlock();
    return ret;
}

// Frees what ethnl_default_start() allocated and clears the pointers, so the context does not keep
// stale ones.
int ethnl_default_done(netlink_callback *cb)
{
    ethnl_dump_ctx *ctx = ethnl_dump_context(cb);
    ethnl_free_records(ctx->req_info, ctx->reply_data);
    ctx->req_info = nullptr;
    ctx->reply_data = nullptr;
    return 0;
}

// ---- the default set ----------------------------------------------------------------------------

int ethnl_default_set_doit(skbuff *, genl_request *info)
{
    // Runs a set in two steps: an optional check without locks, then the change itself under RTNL
    // and the device lock. There is no reply record, since the requester gets only the result
    // code.
    u8 cmd = info->genlhdr->cmd;
    const ethnl_request_ops *ops = ethnl_default_requests(cmd);
    if (!ops)
        return -EOPNOTSUPP;
    if (!info->attrs[ops->hdr_attr]) {
        nl_set_err_attr_missing(info->extack, nullptr, ops->hdr_attr);
        return -EINVAL;
    }
    auto *req_info = static_cast<ethnl_request_info *>(kzalloc(ops->req_info_size, GFP_KERNEL));
    if (!req_info)
        return -ENOMEM;
    // Unlike a get, a set needs a device whatever the message type says, so req_info->dev is not
    // null from here on.
    int ret = ethnl_parse_header_dev_get(req_info, info->attrs[ops->hdr_attr], genl_info_net(info), info->extack,
                                         true);
    if (ret < 0)
        goto out_free;
    if (ops->set_validate) {
        // Three-way result: negative is an error, 0 ends the request successfully without taking
        // any lock, and a positive value goes on to set().
        ret = ops->set_validate(req_info, info);
        // 0: nothing to do.
        if (ret <= 0)
            goto out_dev;
    }
    {
        net_device *dev = req_info->dev;
        // Same lock order as in the get. The locks are held across begin, set, notification and
        // complete, so listeners are told of the state this request produced before another change
        // can slip in.
        rtnl_lock();
        netdev_lock_ops(dev);
        ret = ethnl_ops_begin(dev);
        if (ret >= 0) {
            ret = ops->set(req_info, info);
            // A positive result from set() means that something changed. If it returns 1 the group
            // is notified and the requester gets 0; if it returns 0 the request succeeds without a
            // notification.
            if (ret > 0 && ops->set_ntf_cmd)
                ethnl_notify(dev, ops->set_ntf_cmd, req_info);
            // Reached only after a successful begin, even if set() itself failed.
            ethnl_ops_complete(dev);
        }
        netdev_unlock_ops(dev);
        rtnl_unlock();
    }
out_dev:
    ethnl_parse_header_dev_put(req_info);
out_free:
    kfree(req_info);
    // Positive values are internal signals and must not reach the requester.
    return ret < 0 ? ret : 0;
}

// ---- notifications ----------------------------------------------------------------------------

namespace {

// Builds the same message a get would return and multicasts it. The caller already holds RTNL and
// the device lock, so none is taken here, and the lock assertion below checks the latter. There is
// nobody to report an error to, so a failure just means that no notification goes out.
void ethnl_default_notify(net_device *dev, unsigned int cmd, const ethnl_request_info *orig_req)
{
    const ethnl_request_ops *ops = cmd < ETHNL_NOTIFY_REQUEST_SLOTS ? ethnl_table.notify_request[cmd] : nullptr;
    if (!ops) {
        pr_warn_once("unexpected notification type %u\n", cmd);
        return;
    }
    auto *req_info = static_cast<ethnl_request_info *>(kzalloc(ops->req_info_size, GFP_KERNEL));
    auto *reply_data = static_cast<ethnl_reply_base *>(kmalloc(ops->reply_data_size, GFP_KERNEL));
    if (!req_info || !reply_data) {
        ethnl_free_records(req_info, reply_data);
        return;
    }
    // The device is borrowed from the caller without a reference of its own, which is why no exit
    // path releases one.
    req_info->dev = dev;
    // There is no requester whose flags could be followed, so bitsets go out in compact form.
    req_info->flags = ETHTOOL_FLAG_COMPACT_BITSETS;
    if (orig_req) {
        req_info->phy_index = orig_req->phy_index;
        // Copies the type-specific part behind the common base, so that the notification describes
        // the same object the request addressed. With a 24-byte base and a 40-byte record, say,
        // bytes 24 to 39 are copied. The length comes from the notification's type, so orig_req
        // must be a record of that same type.
        memcpy(reinterpret_cast<u8 *>(req_info) + sizeof(ethnl_request_info),
               reinterpret_cast<const u8 *>(orig_req) + sizeof(ethnl_request_info),
               ops->req_info_size - sizeof(ethnl_request_info));
    }
    netdev_ops_assert_locked(dev);
    memset(reply_data, 0, ops->reply_data_size);
    reply_data->dev = dev;
    // The request context the callbacks see: this family, the notification as command.
    genlmsghdr ghdr = {u8(cmd), ETHTOOL_GENL_VERSION, 0};
    // Only the family, command and namespace are filled in. A prepare_data() used for
    // notifications must therefore cope with a request that has no attributes and no place for an
    // error text.
    genl_request info = {};
    info.family = &ethtool_genl_family;
    info.genlhdr = &ghdr;
    info._net = dev_net(dev);
    int ret = ops->prepare_data(req_info, reply_data, &info);
    if (ret < 0)
        goto err_free;
    {
        int reply_len = ops->reply_size(req_info, reply_data);
        if (reply_len < 0)
            goto err_cleanup;
        // From here on the length includes the device header, unlike in the get, so the warning
        // below prints the larger figure.
        reply_len += ethnl_reply_header_size();
        skbuff *skb = genlmsg_new(size_t(reply_len), GFP_KERNEL);
        if (!skb)
            goto err_cleanup;
        void *ehdr = ethnl_bcastmsg_put(skb, u8(cmd));
        if (!ehdr) {
            ret = -EMSGSIZE;
        } else {
            ret = ethnl_fill_reply_header(skb, dev, ops->hdr_attr);
            if (ret >= 0)
                ret = ops->fill_reply(skb, req_info, reply_data);
        }
        // Joins the failures of all three writing steps. The message was not sent yet, so it is
        // still ours to free.
        if (ret < 0) {
            if (ret == -EMSGSIZE)
                pr_warn_once("calculated message payload length (%d) not sufficient\n", reply_len);
            nlmsg_free(skb);
            goto err_cleanup;
        }
        if (ops->cleanup_data)
            ops->cleanup_data(reply_data);
        genlmsg_end(skb, ehdr);
        ethnl_free_records(req_info, reply_data);
        // Last step, because the buffer no longer belongs to this function afterwards. The result
        // is dropped: having no listeners is normal.
        ethnl_multicast(skb, dev);
        return;
    }
err_cleanup:
    if (ops->cleanup_data)
        ops->cleanup_data(reply_data);
err_free:
    ethnl_free_records(req_info, reply_data);
}

} // namespace

// Entry point for all notifications. Needs RTNL, and for those sent by the default sender also the
// device's ops lock. An unknown command is logged once and otherwise ignored, so a caller cannot
// tell from here whether anything was sent.
void ethnl_notify(net_device *dev, unsigned int cmd, const ethnl_request_info *req_info)
{
    if (!ethnl_ready)
        return;
    ASSERT_RTNL();
    if (cmd < ETHNL_NOTIFY_HANDLER_SLOTS && ethnl_table.notify_handler[cmd]) {
        ethnl_table.notify_handler[cmd](dev, cmd, req_info);
        return;
    }
    // A name with a '%' is still a template such as "eth%d" whose number has not been assigned, so
    // printing it would mislead.
    bool named = dev->name[0] && !strchr(dev->name, '%');
    pr_warn_once("notification %u not implemented (dev=%s)\n", cmd, named ? dev->name : "(unnamed net_device)");
}

// For changes that did not come from a netlink request: with no request to copy from, the PHY
// index and the type-specific fields stay zero.
void ethtool_notify(net_device *dev, unsigned int cmd) { ethnl_notify(dev, cmd, nullptr); }

// ---- device events ------------------------------------------------------------------------------

int ethnl_netdev_event(notifier_block *, unsigned long event, void *ptr)
{
    auto *info = static_cast<netdev_notifier_info *>(ptr);
    net_device *dev = info->dev;
    switch (event) {
    // Feature changes can come from many places, so they are announced from the device event.
    case NETDEV_FEAT_CHANGE:
        ethnl_notify(dev, ETHTOOL_MSG_FEATURES_NTF, nullptr);
        break;
    // Raised before the device is brought up and able to veto it: returning notifier_bad makes the
    // attempt fail, with the reason in the extack. This keeps the port down while its module's
    // firmware is being rewritten.
    case NETDEV_PRE_UP:
        if (dev->ethtool.module_fw_flash_in_progress) {
            nl_set_err_msg(info->extack, "Can't set port up while flashing module firmware");
            return notifier_bad;
        }
        break;
    default:
        break;
    }
    return notifier_done;
}

// ---- the per-PHY dump and the socket state --------------------------

namespace {

// A per-PHY dump's state: the device the request named (0: all) and the next PHY to visit.
struct ethnl_perphy_dump_ctx {
    // Embedded by value as the common base only, so per-PHY dumps need no allocation, and the
    // type's parse_request() is not used for them.
    ethnl_request_info req_info;
    unsigned long ifindex;
    // Next device index to visit when the dump covers all devices; unused when ifindex names one.
    unsigned long pos_ifindex;
    unsigned long pos_phyindex;
};
static_assert(sizeof(ethnl_perphy_dump_ctx) <= sizeof(netlink_callback::ctx));

// The PHYs of one device: devices here carry no link topology, so none has PHYs to list.
int ethnl_perphy_dump_one_dev(skbuff *, net_device *, ethnl_perphy_dump_ctx *ctx)
{
    // Reset so that the next device of a full dump starts from its first PHY again.
    ctx->pos_phyindex = 0;
    return 0;
}

// Called for a socket's private area when that goes away. Only a socket that started a firmware
// flash has state elsewhere to detach; for other kinds there is nothing to undo.
void ethnl_sock_priv_destroy(void *priv)
{
    auto *sk_priv = static_cast<ethnl_socket_private *>(priv);
    if (sk_priv->kind == ETHTOOL_SOCK_TYPE_MODULE_FW_FLASH)
        ethnl_module_fw_flash_sock_destroy(sk_priv);
}

} // namespace

int ethnl_perphy_start(netlink_callback *cb)
{
    genl_request *info = genl_info_dump(cb);
    auto *ctx = reinterpret_cast<ethnl_perphy_dump_ctx *>(cb->ctx);
    *ctx = {};
    // Needed here only for hdr_attr, which tells where this command keeps its header.
    const ethnl_request_ops *ops = ethnl_default_requests(info->genlhdr->cmd);
    if (!ops)
        return -EOPNOTSUPP;
    nlattr *header = info->attrs ? info->attrs[ops->hdr_attr] : nullptr;
    int ret = ethnl_parse_header_dev_get(&ctx->req_info, header, sock_net(cb->skb->sk), cb->extack, false);
    if (ret < 0)
        return ret;
    // The named device is kept by index only; it is looked up again by each pass.
    if (ctx->req_info.dev)
        ctx->ifindex = unsigned(ctx->req_info.dev->ifindex);
    ethnl_parse_header_dev_put(&ctx->req_info);
    return 0;
}

int ethnl_perphy_dumpit(skbuff *skb, netlink_callback *cb)
{
    auto *ctx = reinterpret_cast<ethnl_perphy_dump_ctx *>(cb->ctx);
    ::vorel::net *net = sock_net(skb->sk);
    int ret = 0;
    // A dump limited to one device takes a single pass. The device may have vanished since the
    // start, because only its index was kept, and the dump then ends with -ENODEV.
    if (ctx->ifindex) {
        net_device *dev = dev_get_by_index(net, int(ctx->ifindex));
        if (!dev)
            return -ENODEV;
        ret = ethnl_perphy_dump_one_dev(skb, dev, ctx);
        netdev_put(dev);
        return ret;
    }
    rcu_read_lock();
    // Same walk as in ethnl_default_dumpit(): take a reference under RCU, leave the section for
    // the work, and advance the position only past a device that was handled or does not support
    // the request.
    for (;;) {
        unsigned long index = ctx->pos_ifindex;
        auto *dev = static_cast<net_device *>(xa_find(&net->devices->dev_by_index, &index, ~0ul, XA_PRESENT));
        if (!dev)
            break;
        dev_hold(dev);
        rcu_read_unlock();
        ret = ethnl_perphy_dump_one_dev(skb, dev, ctx);
        rcu_read_lock();
        netdev_put(dev);
        if (ret < 0 && ret != -EOPNOTSUPP) {
            if (skb->len)
                ret = int(skb->len);
            break;
        }
        ret = 0;
        ctx->pos_ifindex = index + 1;
    }
    rcu_read_unlock();
    return ret;
}

// The context holds no allocations and no device reference, so there is nothing to release.
int ethnl_perphy_done(netlink_callback *) { return 0; }

// Records on the sending socket what kind of long-running work it owns, so that
// ethnl_sock_priv_destroy() can act when the socket closes. A later call on the same socket
// overwrites the earlier record.
int ethnl_sock_priv_set(skbuff *skb, ::vorel::net *net, u32 portid, u32 type)
{
    void *p = genl_sk_priv_get(&ethtool_genl_family, NETLINK_CB(skb)->sk);
    if (IS_ERR(p))
        return int(PTR_ERR(p));
    auto *sk_priv = static_cast<ethnl_socket_private *>(p);
    sk_priv->net = net;
    sk_priv->portid = portid;
    sk_priv->kind = type;
    return 0;
}

// ---- the family ---------------------------------------------------------------------------------

namespace {

// Policy tables are positional: slot n describes attribute number n, so the order must follow the
// attribute enumeration and slot 0 is a placeholder. Inserting a line in the middle would shift
// the checks of all later attributes.
constexpr nla_policy ethnl_strset_get_policy[ETHTOOL_A_STRSET_COUNTS_ONLY + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy_phy, ETHTOOL_A_HEADER_PHY_INDEX),
    NLA_POLICY(NLA_NESTED),
    NLA_POLICY(NLA_FLAG),
};
constexpr nla_policy ethnl_linkinfo_get_policy[ETHTOOL_A_LINKINFO_HEADER + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
};
// The rejected slot belongs to an attribute that a set may not carry; sending it fails the request
// instead of being silently ignored.
constexpr nla_policy ethnl_linkinfo_set_policy[ETHTOOL_A_LINKINFO_TP_MDIX_CTRL + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY(NLA_U8),
    NLA_POLICY(NLA_U8),
    NLA_POLICY_REJECT(),
    NLA_POLICY(NLA_U8),
};
constexpr nla_policy ethnl_linkmodes_get_policy[ETHTOOL_A_LINKMODES_HEADER + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
};
// Two slots are rejected in a set. The range at the end admits 1 to 8, so both 0 and 9 fail before
// any handler runs.
constexpr nla_policy ethnl_linkmodes_set_policy[ETHTOOL_A_LINKMODES_LANES + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY(NLA_U8),
    NLA_POLICY(NLA_NESTED),
    NLA_POLICY_REJECT(),
    NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_U8),
    NLA_POLICY(NLA_U8),
    NLA_POLICY_REJECT(),
    NLA_POLICY_RANGE(NLA_U32, 1, 8),
};
// Uses the statistics variant of the header, so this get accepts ETHTOOL_FLAG_STATS.
constexpr nla_policy ethnl_linkstate_get_policy[ETHTOOL_A_LINKSTATE_HEADER + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy_stats, ETHTOOL_A_HEADER_FLAGS),
};

// ---- policies of the pause to MSE message types -------------------------------------------------
// A get whose only attribute is its header, with or without the statistics flag or a PHY index.
constexpr nla_policy ethnl_hdr_only_policy[2] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
};
// These two-slot tables serve several commands. An operation that uses one must register its
// header attribute as the highest, or the parser would read past the end of the table.
constexpr nla_policy ethnl_hdr_only_stats_policy[2] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy_stats, ETHTOOL_A_HEADER_FLAGS),
};
constexpr nla_policy ethnl_hdr_only_phy_policy[2] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy_phy, ETHTOOL_A_HEADER_PHY_INDEX),
};
constexpr nla_policy ethnl_pause_get_policy[ETHTOOL_A_PAUSE_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy_stats, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_MAX(NLA_U32, ETHTOOL_MAC_STATS_SRC_PMAC),
};
// The last slot, which selects a statistics source in the get, is rejected here because it has no
// meaning in a set.
constexpr nla_policy ethnl_pause_set_policy[ETHTOOL_A_PAUSE_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY(NLA_U8),
    NLA_POLICY(NLA_U8),
    NLA_POLICY(NLA_U8),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_REJECT(),
};
constexpr const nla_policy *ethnl_eee_get_policy = ethnl_hdr_only_policy;
// The on/off values are limited to 0 and 1 here, so handlers need not deal with other values.
constexpr nla_policy ethnl_eee_set_policy[ETHTOOL_A_EEE_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY(NLA_NESTED),
    NLA_POLICY_REJECT(),
    NLA_POLICY_REJECT(),
    NLA_POLICY_MAX(NLA_U8, 1),
    NLA_POLICY_MAX(NLA_U8, 1),
    NLA_POLICY(NLA_U32),
};
// The provider nest is checked by a policy shared with the tsconfig set, so both accept the same
// description of a time stamping provider.
constexpr nla_policy ethnl_tsinfo_get_policy[ETHTOOL_A_TSINFO_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy_stats, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_ts_hwtst_prov_policy, ETHTOOL_A_TS_HWTSTAMP_PROVIDER_MAX),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
};
constexpr const nla_policy *ethnl_cable_test_act_policy = ethnl_hdr_only_phy_policy;
// The second nest has no inner policy here; only its being a nest is checked at this level.
constexpr nla_policy ethnl_cable_test_tdr_act_policy[ETHTOOL_A_CABLE_TEST_TDR_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy_phy, ETHTOOL_A_HEADER_PHY_INDEX),
    NLA_POLICY(NLA_NESTED),
};
constexpr const nla_policy *ethnl_tunnel_info_get_policy = ethnl_hdr_only_policy;
constexpr const nla_policy *ethnl_fec_get_policy = ethnl_hdr_only_stats_policy;
constexpr nla_policy ethnl_fec_set_policy[ETHTOOL_A_FEC_AUTO + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY(NLA_NESTED),
    NLA_POLICY_MAX(NLA_U8, 1),
};
// Each value is bounded by itself: slot 2 up to 255, slot 3 from 1 to 128, and the last within the
// 7-bit range 0 to 127. The policy does not relate them, so 200 in slot 2 together with 100 in
// slot 3 passes this check.
constexpr nla_policy ethnl_module_eeprom_get_policy[ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY_MAX(NLA_U32, 255),
    NLA_POLICY_RANGE(NLA_U32, 1, 128),
    NLA_POLICY(NLA_U8),
    NLA_POLICY(NLA_U8),
    NLA_POLICY_RANGE(NLA_U8, 0, 127),
};
// The header sits in slot 2 here, not in slot 1 as in the other tables. This is why the default
// handlers look it up through ops->hdr_attr and not by a fixed number.
constexpr nla_policy ethnl_stats_get_policy[ETHTOOL_A_STATS_SRC + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY(NLA_NESTED),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_MAX(NLA_U32, ETHTOOL_MAC_STATS_SRC_PMAC),
};
constexpr const nla_policy *ethnl_phc_vclocks_get_policy = ethnl_hdr_only_policy;
constexpr const nla_policy *ethnl_module_get_policy = ethnl_hdr_only_policy;
// The range relies on the two named values being the lowest and highest valid policies.
constexpr nla_policy ethnl_module_set_policy[ETHTOOL_A_MODULE_POWER_MODE_POLICY + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY_RANGE(NLA_U8, ETHTOOL_MODULE_POWER_MODE_POLICY_HIGH, ETHTOOL_MODULE_POWER_MODE_POLICY_AUTO),
};
constexpr const nla_policy *ethnl_pse_get_policy = ethnl_hdr_only_phy_policy;
// The two ranged slots admit only 2 and 3. Most other slots are placeholders that keep the
// numbering aligned.
constexpr nla_policy ethnl_pse_set_policy[ETHTOOL_A_PSE_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy_phy, ETHTOOL_A_HEADER_PHY_INDEX),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_RANGE(NLA_U32, 2, 3),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_RANGE(NLA_U32, 2, 3),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_U32),
};
constexpr const nla_policy *ethnl_plca_get_cfg_policy = ethnl_hdr_only_phy_policy;
constexpr const nla_policy *ethnl_plca_get_status_policy = ethnl_hdr_only_phy_policy;
// The U32 values are capped at 255 although the attributes are wider; the ranged slot also refuses
// 0.
constexpr nla_policy ethnl_plca_set_cfg_policy[ETHTOOL_A_PLCA_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy_phy, ETHTOOL_A_HEADER_PHY_INDEX),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_MAX(NLA_U8, 1),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_RANGE(NLA_U32, 1, 255),
    NLA_POLICY_MAX(NLA_U32, 255),
    NLA_POLICY_MAX(NLA_U32, 255),
    NLA_POLICY_MAX(NLA_U32, 255),
    NLA_POLICY_MAX(NLA_U32, 255),
};
constexpr const nla_policy *ethnl_mm_get_policy = ethnl_hdr_only_stats_policy;
// Slot 5 admits 60 to 252 and slot 9 admits 1 to 128; values between the limits that a device
// cannot use are not filtered here.
constexpr nla_policy ethnl_mm_set_policy[ETHTOOL_A_MM_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY_MAX(NLA_U8, 1),
    NLA_POLICY_MAX(NLA_U8, 1),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_RANGE(NLA_U32, 60, 252),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_MAX(NLA_U8, 1),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_RANGE(NLA_U32, 1, 128),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
};
constexpr nla_policy ethnl_module_fw_flash_act_policy[ETHTOOL_A_MODULE_FW_FLASH_PASSWORD + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY(NLA_NUL_STRING),
    NLA_POLICY(NLA_U32),
};
// Uses the plain header, which has no slot for a PHY index, although its dump goes through the
// per-PHY handlers.
constexpr const nla_policy *ethnl_phy_get_policy = ethnl_hdr_only_policy;
constexpr const nla_policy *ethnl_tsconfig_get_policy = ethnl_hdr_only_policy;
constexpr nla_policy ethnl_tsconfig_set_policy[ETHTOOL_A_TSCONFIG_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY_NESTED(ethnl_ts_hwtst_prov_policy, ETHTOOL_A_TS_HWTSTAMP_PROVIDER_MAX),
    NLA_POLICY(NLA_NESTED),
    NLA_POLICY(NLA_NESTED),
    NLA_POLICY(NLA_NESTED),
};
constexpr const nla_policy *ethnl_mse_get_policy = ethnl_hdr_only_phy_policy;

// Entries are positional: doit, start, dumpit, done, policy, highest attribute, command, then the
// flags. Sets and actions have no dump handlers and require GENL_UNS_ADMIN_PERM, as do the
// Wake-on-LAN and module EEPROM gets. An entry using a default handler also needs a slot in
// ethnl_table, and its highest attribute must not exceed the last slot of its policy.
constexpr genl_ops ethtool_genl_ops[] = {
    {ethnl_default_doit, ethnl_default_start, ethnl_default_dumpit, ethnl_default_done, ethnl_strset_get_policy,
     ETHTOOL_A_STRSET_COUNTS_ONLY, ETHTOOL_MSG_STRSET_GET, 0, 0, 0},
    {ethnl_default_doit, ethnl_default_start, ethnl_default_dumpit, ethnl_default_done, ethnl_linkinfo_get_policy,
     ETHTOOL_A_LINKINFO_HEADER, ETHTOOL_MSG_LINKINFO_GET, 0, 0, 0},
    {ethnl_default_set_doit, nullptr, nullptr, nullptr, ethnl_linkinfo_set_policy, ETHTOOL_A_LINKINFO_TP_MDIX_CTRL,
     ETHTOOL_MSG_LINKINFO_SET, 0, GENL_UNS_ADMIN_PERM, 0},
    {ethnl_default_doit, ethnl_default_start, ethnl_default_dumpit, ethnl_default_done, ethnl_linkmodes_get_policy,
     ETHTOOL_A_LINKMODES_HEADER, ETHTOOL_MSG_LINKMODES_GET, 0, 0, 0},
    {ethnl_default_set_doit, nullptr, nullptr, nullptr, ethnl_linkmodes_set_policy, ETHTOOL_A_LINKMODES_LANES,
     ETHTOOL_MSG_LINKMODES_SET, 0, GENL_UNS_ADMIN_PERM, 0},
    {ethnl_default_doit, ethnl_default_start, ethnl_default_dumpit, ethnl_default_done, ethnl_linkstate_get_policy,
     ETHTOOL_A_LINKSTATE_HEADER, ETHTOOL_MSG_LINKSTATE_GET, 0, 0, 0},
    // The settings message types: debug level to RSS.
    {ethnl_default_doit, ethnl_default_start, ethnl_default_dumpit, ethnl_default_done, ethnl_debug_get_policy,
     ETHTOOL_A_DEBUG_HEADER, ETHTOOL_MSG_DEBUG_GET, 0, 0, 0},
    {ethnl_default_set_doit, nullptr, nullptr, nullptr, ethnl_debug_set_policy, ETHTOOL_A_DEBUG_MSGMASK,
     ETHTOOL_MSG_DEBUG_SET, 0, GENL_UNS_ADMIN_PERM, 0},
    {ethnl_default_doit, ethnl_default_start, ethnl_default_dumpit, ethnl_default_done, ethnl_wol_get_policy,
     ETHTOOL_A_WOL_HEADER, ETHTOOL_MSG_WOL_GET, 0, GENL_UNS_ADMIN_PERM, 0},
    {ethnl_default_set_doit, nullptr, nullptr, nullptr, ethnl_wol_set_policy, ETHTOOL_A_WOL_SOPASS,
     ETHTOOL_MSG_WOL_SET, 0, GENL_UNS_ADMIN_PERM, 0},
    {ethnl_default_doit, ethnl_default_start, ethnl_default_dumpit, ethnl_default_done, ethnl_features_get_policy,
     ETHTOOL_A_FEATURES_HEADER, ETHTOOL_MSG_FEATURES_GET, 0, 0, 0},
    {ethnl_set_features, nullptr, nullptr, nullptr, ethnl_features_set_policy, ETHTOOL_A_FEATURES_WANTED,
     ETHTOOL_MSG_FEATURES_SET, 0, GENL_UNS_ADMIN_PERM, 0},
    {ethnl_default_doit, ethnl_default_start, ethnl_default_dumpit, ethnl_default_done, ethnl_privflags_get_policy,
     ETHTOOL_A_PRIVFLAGS_HEADER, ETHTOOL_MSG_PRIVFLAGS_GET, 0, 0, 0},
    {ethnl_default_set_doit, nullptr, nullptr, nullptr, ethnl_privflags_set_policy, ETHTOOL_A_PRIVFLAGS_FLAGS,
     ETHTOOL_MSG_PRIVFLAGS_SET, 0, GENL_UNS_ADMIN_PERM, 0},
    {ethnl_default_doit, ethnl_default_start, ethnl_default_dumpit, ethnl_default_done, ethnl_rings_get_policy,
     ETHTOOL_A_RINGS_HEADER, ETHTOOL_MSG_RINGS_GET, 0, 0, 0},
    {ethnl_default_set_doit, nullptr, nullptr, nullptr, ethnl_rings_set_policy, ETHTOOL_A_RINGS_MAX,
     ETHTOOL_MSG_RINGS_SET, 0, GENL_UNS_ADMIN_PERM, 0},
    {ethnl_default_doit, ethnl_default_start, ethnl_default_dumpit, ethnl_default_done, ethnl_channels_get_policy,
     ETHTOOL_A_CHANNELS_HEADER, ETHTOOL_MSG_CHANNELS_GET, 0, 0, 0},
    {ethnl_default_set_doit, nullptr, nullptr, nullptr, ethnl_channels_set_policy, ETHTOOL_A_CHANNELS_COMBINED_COUNT,
     ETHTOOL_MSG_CHANNELS_SET, 0, GENL_UNS_ADMIN_PERM, 0},
    {ethnl_default_doit, ethnl_default_start, ethnl_default_dumpit, ethnl_default_done, ethnl_coalesce_get_policy,
     ETHTOOL_A_COALESCE_HEADER, ETHTOOL_MSG_COALESCE_GET, 0, 0, 0},
    {ethnl_default_set_doit, nullptr, nullptr, nullptr, ethnl_coalesce_set_policy, ETHTOOL_A_COALESCE_MAX,
     ETHTOOL_MSG_COALESCE_SET, 0, GENL_UNS_ADMIN_PERM, 0},
    {ethnl_default_doit, ethnl_rss_dump_start, ethnl_rss_dumpit, nullptr, ethnl_rss_get_policy,
     ETHTOOL_A_RSS_START_CONTEXT, ETHTOOL_MSG_RSS_GET, 0, 0, 0},
    {ethnl_default_set_doit, nullptr, nullptr, nullptr, ethnl_rss_set_policy, ETHTOOL_A_RSS_FLOW_HASH,
     ETHTOOL_MSG_RSS_SET, 0, GENL_UNS_ADMIN_PERM, 0},
    {ethnl_rss_create_doit, nullptr, nullptr, nullptr, ethnl_rss_create_policy, ETHTOOL_A_RSS_INPUT_XFRM,
     ETHTOOL_MSG_RSS_CREATE_ACT, 0, GENL_UNS_ADMIN_PERM, 0},
    {ethnl_rss_delete_doit, nullptr, nullptr, nullptr, ethnl_rss_delete_policy, ETHTOOL_A_RSS_CONTEXT,
     ETHTOOL_MSG_RSS_DELETE_ACT, 0, GENL_UNS_ADMIN_PERM, 0},
    // Pause, EEE, time stamping, cable tests, tunnels, FEC, module memory, statistics, virtual
    // clocks, MAC merge, module power, PSE, PLCA, PHY, tsconfig and MSE.
#define ETHNL_GET_OPS(policy, maxattr, cmd, flags)                                                                  \
    {ethnl_default_doit, ethnl_default_start, ethnl_default_dumpit, ethnl_default_done, policy, maxattr, cmd, 0,     \
     flags, 0}
#define ETHNL_PERPHY_OPS(policy, maxattr, cmd)                                                                       \
    {ethnl_default_doit, ethnl_perphy_start, ethnl_perphy_dumpit, ethnl_perphy_done, policy, maxattr, cmd, 0, 0, 0}
#define ETHNL_SET_OPS(policy, maxattr, cmd)                                                                          \
    {ethnl_default_set_doit, nullptr, nullptr, nullptr, policy, maxattr, cmd, 0, GENL_UNS_ADMIN_PERM, 0}
    ETHNL_GET_OPS(ethnl_pause_get_policy, ETHTOOL_A_PAUSE_STATS_SRC, ETHTOOL_MSG_PAUSE_GET, 0),
    ETHNL_SET_OPS(ethnl_pause_set_policy, ETHTOOL_A_PAUSE_STATS_SRC, ETHTOOL_MSG_PAUSE_SET),
    ETHNL_GET_OPS(ethnl_eee_get_policy, ETHTOOL_A_EEE_HEADER, ETHTOOL_MSG_EEE_GET, 0),
    ETHNL_SET_OPS(ethnl_eee_set_policy, ETHTOOL_A_EEE_TX_LPI_TIMER, ETHTOOL_MSG_EEE_SET),
    {ethnl_default_doit, ethnl_tsinfo_start, ethnl_tsinfo_dumpit, ethnl_tsinfo_done, ethnl_tsinfo_get_policy,
     ETHTOOL_A_TSINFO_MAX, ETHTOOL_MSG_TSINFO_GET, 0, 0, 0},
    {ethnl_act_cable_test, nullptr, nullptr, nullptr, ethnl_cable_test_act_policy, ETHTOOL_A_CABLE_TEST_HEADER,
     ETHTOOL_MSG_CABLE_TEST_ACT, 0, GENL_UNS_ADMIN_PERM, 0},
    {ethnl_act_cable_test_tdr, nullptr, nullptr, nullptr, ethnl_cable_test_tdr_act_policy,
     ETHTOOL_A_CABLE_TEST_TDR_CFG, ETHTOOL_MSG_CABLE_TEST_TDR_ACT, 0, GENL_UNS_ADMIN_PERM, 0},
    {ethnl_tunnel_info_doit, ethnl_tunnel_info_start, ethnl_tunnel_info_dumpit, nullptr, ethnl_tunnel_info_get_policy,
     ETHTOOL_A_TUNNEL_INFO_HEADER, ETHTOOL_MSG_TUNNEL_INFO_GET, 0, 0, 0},
    ETHNL_GET_OPS(ethnl_fec_get_policy, ETHTOOL_A_FEC_HEADER, ETHTOOL_MSG_FEC_GET, 0),
    ETHNL_SET_OPS(ethnl_fec_set_policy, ETHTOOL_A_FEC_AUTO, ETHTOOL_MSG_FEC_SET),
    ETHNL_GET_OPS(ethnl_module_eeprom_get_policy, ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS, ETHTOOL_MSG_MODULE_EEPROM_GET,
                  GENL_UNS_ADMIN_PERM),
    ETHNL_GET_OPS(ethnl_stats_get_policy, ETHTOOL_A_STATS_SRC, ETHTOOL_MSG_STATS_GET, 0),
    ETHNL_GET_OPS(ethnl_phc_vclocks_get_policy, ETHTOOL_A_PHC_VCLOCKS_HEADER, ETHTOOL_MSG_PHC_VCLOCKS_GET, 0),
    ETHNL_GET_OPS(ethnl_module_get_policy, ETHTOOL_A_MODULE_HEADER, ETHTOOL_MSG_MODULE_GET, 0),
    ETHNL_SET_OPS(ethnl_module_set_policy, ETHTOOL_A_MODULE_POWER_MODE_POLICY, ETHTOOL_MSG_MODULE_SET),
    ETHNL_PERPHY_OPS(ethnl_pse_get_policy, ETHTOOL_A_PSE_HEADER, ETHTOOL_MSG_PSE_GET),
    ETHNL_SET_OPS(ethnl_pse_set_policy, ETHTOOL_A_PSE_MAX, ETHTOOL_MSG_PSE_SET),
    ETHNL_PERPHY_OPS(ethnl_plca_get_cfg_policy, ETHTOOL_A_PLCA_HEADER, ETHTOOL_MSG_PLCA_GET_CFG),
    ETHNL_SET_OPS(ethnl_plca_set_cfg_policy, ETHTOOL_A_PLCA_MAX, ETHTOOL_MSG_PLCA_SET_CFG),
    ETHNL_PERPHY_OPS(ethnl_plca_get_status_policy, ETHTOOL_A_PLCA_HEADER, ETHTOOL_MSG_PLCA_GET_STATUS),
    ETHNL_GET_OPS(ethnl_mm_get_policy, ETHTOOL_A_MM_HEADER, ETHTOOL_MSG_MM_GET, 0),
    ETHNL_SET_OPS(ethnl_mm_set_policy, ETHTOOL_A_MM_MAX, ETHTOOL_MSG_MM_SET),
    {ethnl_act_module_fw_flash, nullptr, nullptr, nullptr, ethnl_module_fw_flash_act_policy,
     ETHTOOL_A_MODULE_FW_FLASH_PASSWORD, ETHTOOL_MSG_MODULE_FW_FLASH_ACT, 0, GENL_UNS_ADMIN_PERM, 0},
    ETHNL_PERPHY_OPS(ethnl_phy_get_policy, ETHTOOL_A_PHY_HEADER, ETHTOOL_MSG_PHY_GET),
    ETHNL_GET_OPS(ethnl_tsconfig_get_policy, ETHTOOL_A_TSCONFIG_HEADER, ETHTOOL_MSG_TSCONFIG_GET, 0),
    ETHNL_SET_OPS(ethnl_tsconfig_set_policy, ETHTOOL_A_TSCONFIG_MAX, ETHTOOL_MSG_TSCONFIG_SET),
    ETHNL_PERPHY_OPS(ethnl_mse_get_policy, ETHTOOL_A_MSE_HEADER, ETHTOOL_MSG_MSE_GET),
#undef ETHNL_GET_OPS
#undef ETHNL_PERPHY_OPS
#undef ETHNL_SET_OPS
};

// ethnl_multicast() picks the group by its position here, through ETHNL_MCGRP_MONITOR, so the
// order matters if a group is added.
constexpr genl_multicast_group ethtool_nl_mcgrps[] = {
    {ETHTOOL_MCGRP_MONITOR_NAME, 0},
};

// Not const, because the notifier chain links its entries through the block itself; constinit
// guarantees that it is ready before any initialisation code runs.
constinit notifier_block ethnl_netdev_notifier = {ethnl_netdev_event, nullptr, 0};

} // namespace

// Not const, because registration fills in fields such as the id. The family works in every
// network namespace, which is why lookups use the namespace of the request. With parallel_ops set,
// generic netlink does not serialise requests, so handlers must do their own locking. Policies are
// given per operation, hence the empty family-wide one. Each socket gets a private area sized for
// ethnl_socket_private.
genl_family ethtool_genl_family = {
    .hdrsize = 0,
    .name = ETHTOOL_GENL_NAME,
    .version = ETHTOOL_GENL_VERSION,
    .maxattr = 0,
    .netnsok = true,
    .parallel_ops = true,
    .n_ops = ARRAY_SIZE(ethtool_genl_ops),
    .n_small_ops = 0,
    .n_split_ops = 0,
    .n_mcgrps = ARRAY_SIZE(ethtool_nl_mcgrps),
    .resv_start_op = ETHTOOL_MSG_MODULE_SET,
    .policy = nullptr,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .bind = nullptr,
    .unbind = nullptr,
    .ops = ethtool_genl_ops,
    .small_ops = nullptr,
    .split_ops = nullptr,
    .mcgrps = ethtool_nl_mcgrps,
    .module = nullptr,
    .sock_priv_size = sizeof(ethnl_socket_private),
    .sock_priv_init = nullptr,
    .sock_priv_destroy = ethnl_sock_priv_destroy,
    .id = 0,
    .mcgrp_offset = 0,
    .sock_privs = nullptr,
};

// The order matters: the family has to exist before ethnl_ready lets notifications through, and
// the flag is set before the notifier is registered so that the first device event can already be
// announced.
int ethnl_init()
{
    int ret = genl_register_family(&ethtool_genl_family);
    if (ret < 0) {
        pr_warn("ethtool: genetlink family registration failed\n");
        return ret;
    }
    ethnl_ready = true;
    ret = register_netdevice_notifier(&ethnl_netdev_notifier);
    if (ret < 0) {
        pr_warn("ethtool: net device notifier registration failed\n");
        return ret;
    }
    return 0;
}
// Subsystem level runs before ordinary device drivers are initialised, so the family is there when
// they start to register devices.
subsys_initcall(ethnl_init);

} // namespace vorel

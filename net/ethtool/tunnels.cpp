// The tunnel information message type: the UDP tunnel port tables a device offloads, each with
// its size and tunnel types, the entries written by the UDP tunnel offload module when one is
// registered, and the static IANA VXLAN port of devices that always offload it.
#include "netlink.h"

#include <vorel/errno.h>
#include <vorel/net_namespace.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/sock.h>

namespace vorel {

// No UDP tunnel offload module is registered until one installs its table.
const udp_tunnel_nic_ops *udp_tunnel_nic_ops_hook;

namespace {

// Number of bits in each tunnel type bitset. Sizing and filling must both use it, and
// udp_tunnel_type_names needs a name for each bit.
constexpr unsigned UDP_TUNNEL_TYPE_COUNT = 3;

// Sizes the ports nest for the single query, and must count whatever
// ethnl_tunnel_info_fill_reply() writes. The message header is not included;
// ethnl_tunnel_info_doit() adds it.
int ethnl_tunnel_info_reply_size(const ethnl_request_info *req_base, netlink_extack *extack)
{
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    net_device *dev = req_base->dev;
    const udp_tunnel_nic_info *info = dev->udp_tunnel_nic_info;
    const udp_tunnel_nic_ops *ops = udp_tunnel_nic_ops_hook;
    if (!info) {
        nl_set_err_msg(extack, "device does not report tunnel offload info");
        return -EOPNOTSUPP;
    }
    int size = nla_total_size(0); // the ports nest
    for (unsigned i = 0; i < UDP_TUNNEL_NIC_MAX_TABLES; i++) {
        // Tables are filled from the front, so the first one without entries ends the list.
        if (!info->tables[i].n_entries)
            break;
        size += nla_total_size(0) + nla_total_size(sizeof(u32)); // table nest and size
        int ret = ethnl_bitset32_size(&info->tables[i].tunnel_types, nullptr, UDP_TUNNEL_TYPE_COUNT,
                                      udp_tunnel_type_names, compact);
        if (ret < 0)
            return ret;
        size += ret;
        // The port entries belong to the offload module and are read under its lock. Without a
        // module the table is still described by its size and types, just without entries.
        if (ops) {
            ops->lock(dev);
            size += int(ops->dump_size(dev, i));
            ops->unlock(dev);
        }
    }
    if (info->flags & UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN) {
        const u32 zero = 0;
        size += nla_total_size(0) + nla_total_size(sizeof(u32));
        int ret = ethnl_bitset32_size(&zero, nullptr, UDP_TUNNEL_TYPE_COUNT, udp_tunnel_type_names, compact);
        if (ret < 0)
            return ret;
        size += ret;
        // The 2-byte port is padded to a full 8-byte attribute, so the entry takes 4 + 8 + 8 = 20
        // bytes.
        size += nla_total_size(0) + nla_total_size(sizeof(be16)) + nla_total_size(sizeof(u32)); // the entry
    }
    return size;
}

// Writes the ports nest completely or not at all: a failure after the nest is opened cancels it
// and returns -EMSGSIZE, whatever the inner call returned.
int ethnl_tunnel_info_fill_reply(const ethnl_request_info *req_base, skbuff *skb)
{
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    net_device *dev = req_base->dev;
    const udp_tunnel_nic_info *info = dev->udp_tunnel_nic_info;
    const udp_tunnel_nic_ops *ops = udp_tunnel_nic_ops_hook;
    // The dump does not run the size function, so it relies on this check to recognise devices
    // without tunnel information, before anything is written.
    if (!info)
        return -EOPNOTSUPP;
    nlattr *ports = nla_nest_start(skb, ETHTOOL_A_TUNNEL_INFO_UDP_PORTS);
    if (!ports)
        return -EMSGSIZE;
    for (unsigned i = 0; i < UDP_TUNNEL_NIC_MAX_TABLES; i++) {
        if (!info->tables[i].n_entries)
            break;
        nlattr *table = nla_nest_start(skb, ETHTOOL_A_TUNNEL_UDP_TABLE);
        if (!table)
            goto err_cancel_ports;
        if (nla_put_u32(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_SIZE, info->tables[i].n_entries))
            goto err_cancel_table;
        if (ethnl_put_bitset32(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_TYPES, &info->tables[i].tunnel_types, nullptr,
                               UDP_TUNNEL_TYPE_COUNT, udp_tunnel_type_names, compact))
            goto err_cancel_table;
        if (ops) {
            ops->lock(dev);
            int ret = ops->dump_write(dev, i, skb);
            // Unlocks before the result is tested, so the error path never leaves with the
            // module's lock held.
            ops->unlock(dev);
            if (ret)
                goto err_cancel_table;
        }
        nla_nest_end(skb, table);
        continue;
    // Reached only by goto, since the continue above ends each successful pass. The inner nest is
    // cancelled first, then the ports nest around it.
    err_cancel_table:
        nla_nest_cancel(skb, table);
        goto err_cancel_ports;
    }
    // Described as a table of size 1 with an empty type set, holding one entry of type 0 whose
    // port is in network byte order.
    if (info->flags & UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN) {
        const u32 zero = 0;
        nlattr *table = nla_nest_start(skb, ETHTOOL_A_TUNNEL_UDP_TABLE);
        if (!table)
            goto err_cancel_ports;
        nlattr *entry = nullptr;
        if (nla_put_u32(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_SIZE, 1) ||
            ethnl_put_bitset32(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_TYPES, &zero, nullptr, UDP_TUNNEL_TYPE_COUNT,
                               udp_tunnel_type_names, compact) ||
            !(entry = nla_nest_start(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_ENTRY)) ||
            nla_put_u16(skb, ETHTOOL_A_TUNNEL_UDP_ENTRY_PORT, cpu_to_be16(IANA_VXLAN_UDP_PORT).raw) ||
            nla_put_u32(skb, ETHTOOL_A_TUNNEL_UDP_ENTRY_TYPE, 0)) {
            // Cancelling the table also removes an entry nest opened inside it, so one call covers
            // a failure at any point of the chain.
            nla_nest_cancel(skb, table);
            goto err_cancel_ports;
        }
        nla_nest_end(skb, entry);
        nla_nest_end(skb, table);
    }
    nla_nest_end(skb, ports);
    return 0;
err_cancel_ports:
    nla_nest_cancel(skb, ports);
    return -EMSGSIZE;
}

struct ethnl_tunnel_info_dump_ctx {
    ethnl_request_info req_info;
    // Lowest interface index still to be dumped, kept from one skb to the next.
    unsigned long ifindex;
};
static_assert(sizeof(ethnl_tunnel_info_dump_ctx) <= sizeof(netlink_callback::ctx));

} // namespace

// The RTNL lock is held across both sizing and filling, and the device reference until after that
// lock is released. Errors unwind in the same order, freeing the reply first if it was allocated.
int ethnl_tunnel_info_doit(skbuff *, genl_request *info)
{
    nlattr **tb = info->attrs;
    ethnl_request_info req_info = {};
    int ret = ethnl_parse_header_dev_get(&req_info, tb[ETHTOOL_A_TUNNEL_INFO_HEADER], genl_info_net(info),
                                         info->extack, true);
    if (ret < 0)
        return ret;
    rtnl_lock();
    skbuff *rskb = nullptr;
    void *reply_payload = nullptr;
    ret = ethnl_tunnel_info_reply_size(&req_info, info->extack);
    if (ret < 0)
        goto err_unlock_rtnl;
    rskb = ethnl_reply_init(size_t(ret) + ethnl_reply_header_size(), req_info.dev, ETHTOOL_MSG_TUNNEL_INFO_GET_REPLY,
                            ETHTOOL_A_TUNNEL_INFO_HEADER, info, &reply_payload);
    if (!rskb) {
        ret = -ENOMEM;
        goto err_unlock_rtnl;
    }
    ret = ethnl_tunnel_info_fill_reply(&req_info, rskb);
    if (ret)
        goto err_free_msg;
    rtnl_unlock();
    ethnl_parse_header_dev_put(&req_info);
    genlmsg_end(rskb, reply_payload);
    ret = genlmsg_reply(rskb, info);
    // Callers expect 0 or a negative error, so a positive result from the send is turned into 0.
    return ret > 0 ? 0 : ret;
err_free_msg:
    nlmsg_free(rskb);
err_unlock_rtnl:
    rtnl_unlock();
    ethnl_parse_header_dev_put(&req_info);
    return ret;
}

// The header is still parsed, because its flags stay in ctx and choose the bitset format of every
// message in the dump.
int ethnl_tunnel_info_start(netlink_callback *cb)
{
    genl_request *info = genl_info_dump(cb);
    auto *ctx = reinterpret_cast<ethnl_tunnel_info_dump_ctx *>(cb->ctx);
    *ctx = {};
    nlattr *header = info->attrs ? info->attrs[ETHTOOL_A_TUNNEL_INFO_HEADER] : nullptr;
    int ret = ethnl_parse_header_dev_get(&ctx->req_info, header, sock_net(cb->skb->sk), cb->extack, false);
    // The dump covers every device, whichever the header named.
    ethnl_parse_header_dev_put(&ctx->req_info);
    return ret;
}

int ethnl_tunnel_info_dumpit(skbuff *skb, netlink_callback *cb)
{
    auto *ctx = reinterpret_cast<ethnl_tunnel_info_dump_ctx *>(cb->ctx);
    ::vorel::net *net = sock_net(skb->sk);
    const genl_request *info = genl_info_dump(cb);
    int ret = 0;
    rtnl_lock();
    for (;;) {
        unsigned long index = ctx->ifindex;
        rcu_read_lock();
        auto *dev = static_cast<net_device *>(xa_find(&net->devices->dev_by_index, &index, ~0ul, XA_PRESENT));
        rcu_read_unlock();
        if (!dev)
            break;
        void *ehdr = genlmsg_put(skb, info->snd_portid, info->snd_seq, &ethtool_genl_family, NLM_F_MULTI,
                                 ETHTOOL_MSG_TUNNEL_INFO_GET_REPLY);
        if (!ehdr) {
            ret = -EMSGSIZE;
            break;
        }
        ret = ethnl_fill_reply_header(skb, dev, ETHTOOL_A_TUNNEL_INFO_HEADER);
        if (ret < 0) {
            genlmsg_cancel(skb, ehdr);
            break;
        }
        // The device is lent to the request only for this one call. The context outlives it and
        // holds no reference, so the pointer is cleared straight after.
        ctx->req_info.dev = dev;
        ret = ethnl_tunnel_info_fill_reply(&ctx->req_info, skb);
        ctx->req_info.dev = nullptr;
        if (ret < 0) {
            genlmsg_cancel(skb, ehdr);
            if (ret != -EOPNOTSUPP)
                break;
            // A device without tunnel information is skipped. Resetting ret keeps the dump from
            // ending in an error when such a device is the last one.
            ret = 0;
        } else {
            genlmsg_end(skb, ehdr);
        }
        // Reached only when the device was written or skipped. Every break comes earlier, so a
        // device that did not fit is tried again in the next skb.
        ctx->ifindex = index + 1;
    }
    rtnl_unlock();
    // The message that did not fit was cancelled, so those before it are complete and their length
    // is returned to have the dump continue. With an empty skb not even one message fits, and the
    // error is passed on.
    if (ret == -EMSGSIZE && skb->len)
        return int(skb->len);
    return ret;
}

} // namespace vorel

// The RSS message types: the indirection table, hash key, hash function, input transform and
// per-flow-type hashed fields of the default context and of additional contexts; get, dump,
// set, create and delete, and their notifications.
#include "settings.h"

#include <vorel/errno.h>
#include <vorel/net_namespace.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr u8 RXH_XFRM_NO_CHANGE = 0xff;
constexpr u32 RSS_FLOW_HASH_COUNT = ETHTOOL_A_FLOW_MAX;

// Flow-hash attribute n (1-27) to its flow type.
constexpr u8 rss_flow_type_of[RSS_FLOW_HASH_COUNT + 1] = {
    0, 18, 16, 17, 1, 5, 2, 6, 3, 7, 9, 11, 10, 12, 4, 8, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
};

struct rss_reply_data {
    ethnl_reply_base base;
    bool has_flow_hash;
    bool no_key_fill;
    u32 indir_size;
    u32 hkey_size;
    u32 hfunc;
    u32 input_xfrm;
    u32 *indir_table; // owned; the key follows the table in the same buffer
    u8 *hkey;
    u32 flow_hash[RSS_FLOW_HASH_COUNT + 1];
};

int rss_parse_request(ethnl_request_info *req_info, nlattr **tb, netlink_extack *extack)
{
    auto *request = reinterpret_cast<rss_req_info *>(req_info);
    if (tb[ETHTOOL_A_RSS_CONTEXT])
        request->rss_context = nla_get_u32(tb[ETHTOOL_A_RSS_CONTEXT]);
    if (tb[ETHTOOL_A_RSS_START_CONTEXT]) {
        nl_set_bad_attr_policy(extack, tb[ETHTOOL_A_RSS_START_CONTEXT], nullptr);
        return -EINVAL;
    }
    return 0;
}

void rss_get_data_flow_hash(net_device *dev, u32 rss_context, rss_reply_data *data)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rxfh_fields || (rss_context && !(ops->cap_flags & ETHTOOL_CAP_RSS_CTX_FIELDS)))
        return;
    mutex_lock(&dev->ethtool.rss_lock);
    for (u32 i = 1; i <= RSS_FLOW_HASH_COUNT; i++) {
        ethtool_rxfh_fields fields = {rss_flow_type_of[i], 0, rss_context};
        if (ops->get_rxfh_fields(dev, &fields)) {
            data->flow_hash[i] = ~0u;
            continue;
        }
        data->flow_hash[i] = u32(fields.data);
        data->has_flow_hash = true;
    }
    mutex_unlock(&dev->ethtool.rss_lock);
}

int rss_prepare_get(net_device *dev, rss_reply_data *data)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    mutex_lock(&dev->ethtool.rss_lock);
    data->indir_size = ops->get_rxfh_indir_size ? ops->get_rxfh_indir_size(dev) : 0;
    data->hkey_size = ops->get_rxfh_key_size ? ops->get_rxfh_key_size(dev) : 0;
    size_t total = size_t(data->indir_size) * sizeof(u32) + data->hkey_size;
    u8 *buf = static_cast<u8 *>(kzalloc(total ? total : 1, GFP_KERNEL));
    if (!buf) {
        ret = -ENOMEM;
    } else {
        data->indir_table = reinterpret_cast<u32 *>(buf);
        data->hkey = buf + size_t(data->indir_size) * sizeof(u32);
        ethtool_rxfh_param rxfh = {};
        rxfh.indir_size = data->indir_size;
        rxfh.indir = data->indir_table;
        rxfh.key_size = data->hkey_size;
        rxfh.key = data->hkey;
        ret = ops->get_rxfh(dev, &rxfh);
        data->hfunc = rxfh.hfunc;
        data->input_xfrm = rxfh.input_xfrm;
    }
    mutex_unlock(&dev->ethtool.rss_lock);
    ethnl_ops_complete(dev);
    return ret;
}

int rss_prepare_ctx(net_device *dev, u32 rss_context, rss_reply_data *data)
{
    int ret = 0;
    mutex_lock(&dev->ethtool.rss_lock);
    auto *ctx = static_cast<ethtool_rxfh_context *>(xa_load(&dev->ethtool.rss_ctx, rss_context));
    if (!ctx) {
        ret = -ENOENT;
    } else {
        data->indir_size = ctx->indir_size;
        data->hkey_size = ctx->key_size;
        data->hfunc = ctx->hfunc;
        data->input_xfrm = ctx->input_xfrm;
        size_t indir_bytes = size_t(data->indir_size) * sizeof(u32);
        u8 *buf = static_cast<u8 *>(kzalloc(indir_bytes + data->hkey_size + 1, GFP_KERNEL));
        if (!buf) {
            ret = -ENOMEM;
        } else {
            data->indir_table = reinterpret_cast<u32 *>(buf);
            data->hkey = buf + indir_bytes;
            memcpy(data->indir_table, ethtool_rxfh_context_indir(ctx), indir_bytes);
            memcpy(data->hkey, ethtool_rxfh_context_key(ctx), data->hkey_size);
        }
    }
    mutex_unlock(&dev->ethtool.rss_lock);
    return ret;
}

int rss_prepare(net_device *dev, u32 rss_context, rss_reply_data *data)
{
    rss_get_data_flow_hash(dev, rss_context, data);
    if (!rss_context)
        return rss_prepare_get(dev, data);
    data->no_key_fill = !(dev->ethtool_ops->cap_flags & ETHTOOL_CAP_RSS_CTX_KEY);
    return rss_prepare_ctx(dev, rss_context, data);
}

int rss_prepare_data(const ethnl_request_info *req_base, ethnl_reply_base *reply_base, const genl_request *)
{
    auto *request = reinterpret_cast<const rss_req_info *>(req_base);
    auto *data = reinterpret_cast<rss_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rxfh)
        return -EOPNOTSUPP;
    if (request->rss_context && !ops->create_rxfh_context)
        return -EOPNOTSUPP;
    return rss_prepare(dev, request->rss_context, data);
}

int rss_reply_size(const ethnl_request_info *, const ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<const rss_reply_data *>(reply_base);
    return int(248 + nla_total_size(size_t(data->indir_size) * sizeof(u32)) + nla_total_size(data->hkey_size));
}

int rss_fill_reply(skbuff *skb, const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    auto *request = reinterpret_cast<const rss_req_info *>(req_base);
    auto *data = reinterpret_cast<const rss_reply_data *>(reply_base);
    if (request->rss_context && nla_put_u32(skb, ETHTOOL_A_RSS_CONTEXT, request->rss_context))
        return -EMSGSIZE;
    if (data->indir_size &&
        nla_put(skb, ETHTOOL_A_RSS_INDIR, int(data->indir_size * sizeof(u32)), data->indir_table))
        return -EMSGSIZE;
    if (!data->no_key_fill) {
        if ((data->hfunc && nla_put_u32(skb, ETHTOOL_A_RSS_HFUNC, data->hfunc)) ||
            (data->input_xfrm && nla_put_u32(skb, ETHTOOL_A_RSS_INPUT_XFRM, data->input_xfrm)) ||
            (data->hkey_size && nla_put(skb, ETHTOOL_A_RSS_HKEY, int(data->hkey_size), data->hkey)))
            return -EMSGSIZE;
    }
    if (data->has_flow_hash) {
        nlattr *nest = nla_nest_start(skb, ETHTOOL_A_RSS_FLOW_HASH);
        if (!nest)
            return -EMSGSIZE;
        for (u32 i = 1; i <= RSS_FLOW_HASH_COUNT; i++) {
            if (data->flow_hash[i] == ~0u)
                continue;
            if (nla_put_u32(skb, int(i), data->flow_hash[i])) {
                nla_nest_cancel(skb, nest);
                return -EMSGSIZE;
            }
        }
        nla_nest_end(skb, nest);
    }
    return 0;
}

void rss_cleanup_data(ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<rss_reply_data *>(reply_base);
    kfree(data->indir_table);
    data->indir_table = nullptr;
    data->hkey = nullptr;
}

// ---- set -----------------------------------------------------------------------------------------

int ethnl_rss_set_validate(ethnl_request_info *req_info, genl_request *info)
{
    auto *request = reinterpret_cast<rss_req_info *>(req_info);
    const ethtool_ops *ops = req_info->dev->ethtool_ops;
    nlattr **tb = info->attrs;
    request->rss_context = tb[ETHTOOL_A_RSS_CONTEXT] ? nla_get_u32(tb[ETHTOOL_A_RSS_CONTEXT]) : 0;
    const nlattr *bad = nullptr;
    if (request->rss_context && !ops->create_rxfh_context)
        bad = tb[ETHTOOL_A_RSS_CONTEXT];
    else if (request->rss_context && !(ops->cap_flags & ETHTOOL_CAP_RSS_CTX_KEY))
        bad = tb[ETHTOOL_A_RSS_HFUNC] ? tb[ETHTOOL_A_RSS_HFUNC]
              : tb[ETHTOOL_A_RSS_HKEY] ? tb[ETHTOOL_A_RSS_HKEY]
                                       : tb[ETHTOOL_A_RSS_INPUT_XFRM];
    if (!bad && tb[ETHTOOL_A_RSS_INPUT_XFRM] &&
        (nla_get_u32(tb[ETHTOOL_A_RSS_INPUT_XFRM]) & ~u32(ops->supported_input_xfrm)))
        bad = tb[ETHTOOL_A_RSS_INPUT_XFRM];
    if (!bad && tb[ETHTOOL_A_RSS_FLOW_HASH] &&
        (!ops->set_rxfh_fields || (request->rss_context && !(ops->cap_flags & ETHTOOL_CAP_RSS_CTX_FIELDS))))
        bad = tb[ETHTOOL_A_RSS_FLOW_HASH];
    if (bad) {
        nl_set_bad_attr_policy(info->extack, bad, nullptr);
        return -EOPNOTSUPP;
    }
    return 1;
}

// The new table in rxfh->indir (allocated, the device size), or none when the attribute is
// absent.  *reset: the default table was asked for; *user_size: the entries given.
int rss_set_prep_indir(net_device *dev, genl_request *info, const rss_reply_data *data, ethtool_rxfh_param *rxfh,
                       u32 rss_context, bool *reset, bool *mod, u32 *user_size)
{
    nlattr **tb = info->attrs;
    const nlattr *attr = tb[ETHTOOL_A_RSS_INDIR];
    *reset = false;
    *user_size = 0;
    if (!attr)
        return 0;
    if (!data->indir_size)
        return -EOPNOTSUPP;
    int rings = ethtool_get_rx_ring_count(dev);
    if (rings < 0)
        return rings;
    if (nla_len(attr) % 4) {
        nl_set_bad_attr_policy(info->extack, attr, nullptr);
        return -EINVAL;
    }
    u32 n = u32(nla_len(attr)) / 4;
    if (n) {
        if (data->indir_size % n) {
            nl_set_err_msg_fmt(info->extack, "size (%d) mismatch with device indir table (%d)", int(n),
                               int(data->indir_size));
            if (info->extack)
                info->extack->bad_attr = attr;
            return -EINVAL;
        }
    } else {
        if (rss_context) {
            nl_set_err_msg_attr(info->extack, attr, "can't reset table for a context");
            return -EINVAL;
        }
        *reset = true;
    }
    rxfh->indir_size = data->indir_size;
    rxfh->indir = static_cast<u32 *>(kcalloc(data->indir_size, sizeof(u32), GFP_KERNEL));
    if (!rxfh->indir)
        return -ENOMEM;
    if (n) {
        const u32 *given = static_cast<const u32 *>(nla_data(attr));
        for (u32 i = 0; i < n; i++) {
            u32 q;
            memcpy(&q, given + i, sizeof(q));
            if (q >= u32(rings)) {
                nl_set_err_msg_fmt(info->extack, "entry %d: queue out of range (%d)", int(i), int(q));
                if (info->extack)
                    info->extack->bad_attr = attr;
                return -EINVAL;
            }
            rxfh->indir[i] = q;
        }
        for (u32 i = n; i < data->indir_size; i++)
            rxfh->indir[i] = rxfh->indir[i % n];
        *user_size = n;
    } else {
        if (rings == 0)
            return -EINVAL;
        for (u32 i = 0; i < data->indir_size; i++)
            rxfh->indir[i] = i % u32(rings);
    }
    *mod |= memcmp(rxfh->indir, data->indir_table, size_t(data->indir_size) * sizeof(u32)) != 0;
    return 0;
}

int rss_set_prep_hkey(genl_request *info, const rss_reply_data *data, ethtool_rxfh_param *rxfh, bool *mod)
{
    const nlattr *attr = info->attrs[ETHTOOL_A_RSS_HKEY];
    if (!attr)
        return 0;
    if (u32(nla_len(attr)) != data->hkey_size) {
        nl_set_bad_attr_policy(info->extack, attr, nullptr);
        return -EINVAL;
    }
    rxfh->key_size = data->hkey_size;
    rxfh->key = static_cast<u8 *>(kmemdup(data->hkey, data->hkey_size ? data->hkey_size : 1, GFP_KERNEL));
    if (!rxfh->key)
        return -ENOMEM;
    if (memcmp(rxfh->key, nla_data(attr), data->hkey_size)) {
        memcpy(rxfh->key, nla_data(attr), data->hkey_size);
        *mod = true;
    }
    return 0;
}

constexpr nla_policy rss_flow_hash_policy_entry(unsigned a)
{
    if (a == 0)
        return NLA_POLICY(NLA_UNSPEC);
    // IPv6 flow types (odd attributes 3-27) may also hash the flow label (bit 9).
    bool v6 = (a % 2 == 1) && a >= 3;
    return NLA_POLICY_MASK(NLA_U32, 0x800001feu | (v6 ? 0x200u : 0u));
}
struct rss_flow_hash_policy_table {
    nla_policy p[RSS_FLOW_HASH_COUNT + 1];
    constexpr rss_flow_hash_policy_table() : p{}
    {
        for (unsigned a = 0; a <= RSS_FLOW_HASH_COUNT; a++)
            p[a] = rss_flow_hash_policy_entry(a);
    }
};
constexpr rss_flow_hash_policy_table rss_flow_hash_policy;

int ethnl_set_rss_fields(net_device *dev, genl_request *info, u32 rss_context, const rss_reply_data *data,
                         bool xfrm_sym, bool *mod)
{
    const nlattr *flow_nest = info->attrs[ETHTOOL_A_RSS_FLOW_HASH];
    if (xfrm_sym) {
        if (!data->has_flow_hash) {
            nl_set_err_msg_attr(info->extack, info->attrs[ETHTOOL_A_RSS_INPUT_XFRM], "hash field config not reported");
            return -EINVAL;
        }
        for (u32 i = 1; i <= RSS_FLOW_HASH_COUNT; i++) {
            if (data->flow_hash[i] != ~0u && !ethtool_rxfh_config_is_sym(data->flow_hash[i])) {
                nl_set_err_msg_attr(info->extack, info->attrs[ETHTOOL_A_RSS_INPUT_XFRM],
                                    "hash field config is not symmetric");
                return -EINVAL;
            }
        }
    }
    if (!flow_nest)
        return 0;
    if (!(flow_nest->attr_type & NLA_F_NESTED)) {
        nl_set_err_msg_attr(info->extack, flow_nest, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    nlattr *tb[RSS_FLOW_HASH_COUNT + 1];
    int ret = __nla_parse(tb, RSS_FLOW_HASH_COUNT, static_cast<const nlattr *>(nla_data(flow_nest)),
                          nla_len(flow_nest), rss_flow_hash_policy.p, NL_VALIDATE_STRICT, info->extack);
    if (ret < 0)
        return ret;
    for (u32 i = 1; i <= RSS_FLOW_HASH_COUNT; i++) {
        if (!tb[i])
            continue;
        u32 value = nla_get_u32(tb[i]);
        if (value == data->flow_hash[i])
            continue;
        if (xfrm_sym && !ethtool_rxfh_config_is_sym(value)) {
            nl_set_err_msg_attr(info->extack, tb[i], "conflict with xfrm-input");
            return -EINVAL;
        }
        ethtool_rxfh_fields fields = {rss_flow_type_of[i], value, rss_context};
        ret = dev->ethtool_ops->set_rxfh_fields(dev, &fields, info->extack);
        if (ret)
            return ret;
        *mod = true;
    }
    return 0;
}

// A context record takes what was set.
void rss_set_ctx_update(ethtool_rxfh_context *ctx, nlattr **tb, const rss_reply_data *data,
                        const ethtool_rxfh_param *rxfh, u32 user_size)
{
    if (rxfh->indir) {
        memcpy(ethtool_rxfh_context_indir(ctx), rxfh->indir, size_t(data->indir_size) * sizeof(u32));
        ctx->indir_configured = tb[ETHTOOL_A_RSS_INDIR] && nla_len(tb[ETHTOOL_A_RSS_INDIR]) > int(sizeof(u32));
        if (user_size)
            ctx->indir_user_size = user_size;
    }
    if (rxfh->key) {
        memcpy(ethtool_rxfh_context_key(ctx), rxfh->key, data->hkey_size);
        ctx->key_configured = 1;
    }
    if (rxfh->hfunc)
        ctx->hfunc = rxfh->hfunc;
    if (rxfh->input_xfrm != RXH_XFRM_NO_CHANGE)
        ctx->input_xfrm = rxfh->input_xfrm;
}

int ethnl_rss_set(ethnl_request_info *req_info, genl_request *info)
{
    auto *request = reinterpret_cast<rss_req_info *>(req_info);
    net_device *dev = req_info->dev;
    const ethtool_ops *ops = dev->ethtool_ops;
    nlattr **tb = info->attrs;
    rss_reply_data data = {};
    data.base.dev = dev;
    int ret = rss_prepare(dev, request->rss_context, &data);
    if (ret)
        return ret;
    ethtool_rxfh_param rxfh = {};
    rxfh.rss_context = request->rss_context;
    bool mod = false, fields_mod = false, indir_reset = false;
    u32 user_size = 0;
    ret = rss_set_prep_indir(dev, info, &data, &rxfh, request->rss_context, &indir_reset, &mod, &user_size);
    if (ret)
        goto exit_clean;
    {
        u32 hfunc = data.hfunc;
        ethnl_update_u32(&hfunc, tb[ETHTOOL_A_RSS_HFUNC], &mod);
        rxfh.hfunc = hfunc == data.hfunc ? 0 : u8(hfunc);
        ret = rss_set_prep_hkey(info, &data, &rxfh, &mod);
        if (ret)
            goto exit_clean;
        u32 xfrm = data.input_xfrm;
        ethnl_update_u32(&xfrm, tb[ETHTOOL_A_RSS_INPUT_XFRM], &mod);
        rxfh.input_xfrm = xfrm == data.input_xfrm ? RXH_XFRM_NO_CHANGE : u8(xfrm);
        bool xfrm_sym = xfrm != 0;

        mutex_lock(&dev->ethtool.rss_lock);
        ethtool_rxfh_context *ctx = nullptr;
        if (request->rss_context) {
            ctx = static_cast<ethtool_rxfh_context *>(xa_load(&dev->ethtool.rss_ctx, request->rss_context));
            if (!ctx)
                ret = -ENOENT;
        }
        if (!ret)
            ret = ethnl_set_rss_fields(dev, info, request->rss_context, &data, xfrm_sym, &fields_mod);
        if (!ret && mod) {
            if (!ops->set_rxfh)
                ret = -EOPNOTSUPP;
            else if (ctx)
                ret = ops->modify_rxfh_context ? ops->modify_rxfh_context(dev, ctx, &rxfh, info->extack) : -EOPNOTSUPP;
            else
                ret = ops->set_rxfh(dev, &rxfh, info->extack);
            if (!ret) {
                if (ctx)
                    rss_set_ctx_update(ctx, tb, &data, &rxfh, user_size);
                else if (indir_reset)
                    dev->ethtool.rss_indir_user_size = 0;
                else if (rxfh.indir)
                    dev->ethtool.rss_indir_user_size = user_size;
            }
        }
        mutex_unlock(&dev->ethtool.rss_lock);
    }
exit_clean:
    kfree(rxfh.indir);
    kfree(rxfh.key);
    rss_cleanup_data(&data.base);
    if (ret)
        return ret;
    return mod || fields_mod ? 1 : 0;
}

// ---- create and delete ----------------------------------------------------------------------------

// The context attributes of a create reply and notification.
int rss_fill_create(skbuff *skb, net_device *dev, u32 id, const ethtool_rxfh_context *ctx, u8 cmd, u32 portid,
                    u32 seq)
{
    void *hdr = genlmsg_put(skb, portid, seq, &ethtool_genl_family, 0, cmd);
    if (!hdr)
        return -EMSGSIZE;
    auto *c = const_cast<ethtool_rxfh_context *>(ctx);
    if (ethnl_fill_reply_header(skb, dev, ETHTOOL_A_RSS_HEADER) || nla_put_u32(skb, ETHTOOL_A_RSS_CONTEXT, id) ||
        (ctx->indir_size &&
         nla_put(skb, ETHTOOL_A_RSS_INDIR, int(ctx->indir_size * sizeof(u32)), ethtool_rxfh_context_indir(c))) ||
        nla_put_u32(skb, ETHTOOL_A_RSS_HFUNC, ctx->hfunc) || nla_put_u32(skb, ETHTOOL_A_RSS_INPUT_XFRM, ctx->input_xfrm) ||
        (ctx->key_size && nla_put(skb, ETHTOOL_A_RSS_HKEY, int(ctx->key_size), ethtool_rxfh_context_key(c)))) {
        genlmsg_cancel(skb, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(skb, hdr);
    return 0;
}

size_t rss_create_size(const ethtool_rxfh_context *ctx)
{
    return size_t(ethnl_reply_header_size()) + 64 + nla_total_size(ctx->indir_size * sizeof(u32)) +
           nla_total_size(ctx->key_size);
}

} // namespace

int ethnl_rss_create_doit(skbuff *, genl_request *info)
{
    nlattr **tb = info->attrs;
    rss_req_info req = {};
    int ret = ethnl_parse_header_dev_get(&req.base, tb[ETHTOOL_A_RSS_HEADER], genl_info_net(info), info->extack,
                                         true);
    if (ret < 0)
        return ret;
    net_device *dev = req.base.dev;
    const ethtool_ops *ops = dev->ethtool_ops;
    u32 req_id = tb[ETHTOOL_A_RSS_CONTEXT] ? nla_get_u32(tb[ETHTOOL_A_RSS_CONTEXT]) : 0;
    const nlattr *bad = nullptr;
    if (!ops->create_rxfh_context) {
        ethnl_parse_header_dev_put(&req.base);
        return -EOPNOTSUPP;
    }
    if (req_id && ops->rxfh_max_num_contexts && req_id >= ops->rxfh_max_num_contexts) {
        nl_set_bad_attr_policy(info->extack, tb[ETHTOOL_A_RSS_CONTEXT], nullptr);
        ethnl_parse_header_dev_put(&req.base);
        return -ERANGE;
    }
    if (!(ops->cap_flags & ETHTOOL_CAP_RSS_CTX_KEY))
        bad = tb[ETHTOOL_A_RSS_HFUNC] ? tb[ETHTOOL_A_RSS_HFUNC]
              : tb[ETHTOOL_A_RSS_HKEY] ? tb[ETHTOOL_A_RSS_HKEY]
                                       : tb[ETHTOOL_A_RSS_INPUT_XFRM];
    if (!bad && tb[ETHTOOL_A_RSS_INPUT_XFRM] &&
        (nla_get_u32(tb[ETHTOOL_A_RSS_INPUT_XFRM]) & ~u32(ops->supported_input_xfrm)))
        bad = tb[ETHTOOL_A_RSS_INPUT_XFRM];
    if (bad) {
        nl_set_bad_attr_policy(info->extack, bad, nullptr);
        ethnl_parse_header_dev_put(&req.base);
        return -EOPNOTSUPP;
    }

    rtnl_lock();
    netdev_lock_ops(dev);
    rss_reply_data data = {};
    ethtool_rxfh_param rxfh = {};
    ethtool_rxfh_context *ctx = nullptr;
    skbuff *rsp = nullptr, *ntf = nullptr;
    bool mod = false, indir_reset = false;
    u32 user_size = 0, id = req_id;
    ret = ethnl_ops_begin(dev);
    if (ret < 0)
        goto out_unlock;
    data.base.dev = dev;
    // Sizes and the current default table (the prepared table repeats or replaces it).
    ret = rss_prepare(dev, 0, &data);
    if (ret)
        goto out_ops;
    ret = rss_set_prep_indir(dev, info, &data, &rxfh, 1, &indir_reset, &mod, &user_size);
    if (ret)
        goto out_ops;
    rxfh.hfunc = tb[ETHTOOL_A_RSS_HFUNC] ? u8(nla_get_u32(tb[ETHTOOL_A_RSS_HFUNC])) : 0;
    ret = rss_set_prep_hkey(info, &data, &rxfh, &mod);
    if (ret)
        goto out_ops;
    rxfh.input_xfrm = tb[ETHTOOL_A_RSS_INPUT_XFRM] ? u8(nla_get_u32(tb[ETHTOOL_A_RSS_INPUT_XFRM])) : RXH_XFRM_NO_CHANGE;
    ctx = ethtool_rxfh_ctx_alloc(ops, data.indir_size, data.hkey_size);
    if (!ctx) {
        ret = -ENOMEM;
        goto out_ops;
    }
    mutex_lock(&dev->ethtool.rss_lock);
    if (req_id) {
        ret = xa_insert(&dev->ethtool.rss_ctx, req_id, ctx, GFP_KERNEL);
    } else {
        u32 limit = ops->rxfh_max_num_contexts ? ops->rxfh_max_num_contexts - 1 : 0xfffffffe;
        ret = __xa_alloc(&dev->ethtool.rss_ctx, &id, ctx, XA_LIMIT(1, limit), GFP_KERNEL);
    }
    if (ret < 0) {
        nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_RSS_CONTEXT], "error allocating context ID");
        mutex_unlock(&dev->ethtool.rss_lock);
        kfree(ctx);
        ctx = nullptr;
        goto out_ops;
    }
    ret = 0;
    rxfh.rss_context = id;
    ret = ops->create_rxfh_context(dev, ctx, &rxfh, info->extack);
    if (ret) {
        xa_erase(&dev->ethtool.rss_ctx, id);
        mutex_unlock(&dev->ethtool.rss_lock);
        kfree(ctx);
        ctx = nullptr;
        goto out_ops;
    }
    if ((ops->cap_flags & ETHTOOL_CAP_RSS_CTX_KEY) && !rxfh.key && ctx->key_size) {
        bool filled = false;
        for (u32 i = 0; i < ctx->key_size; i++)
            filled |= ethtool_rxfh_context_key(ctx)[i] != 0;
        WARN_ON(!filled);
    }
    rss_set_ctx_update(ctx, tb, &data, &rxfh, user_size);
    {
        // The reply to the requester, and the same content as the create notification.
        size_t size = rss_create_size(ctx);
        rsp = genlmsg_new(size, GFP_KERNEL);
        ntf = genlmsg_new(size, GFP_KERNEL);
        if (!rsp || rss_fill_create(rsp, dev, id, ctx, ETHTOOL_MSG_RSS_CREATE_ACT_REPLY, info->snd_portid,
                                    info->snd_seq))
            ret = -EMSGSIZE;
        if (ntf && rss_fill_create(ntf, dev, id, ctx, ETHTOOL_MSG_RSS_CREATE_NTF, 0, ethnl_bcast_seq_next())) {
            nlmsg_free(ntf);
            ntf = nullptr;
        }
    }
    mutex_unlock(&dev->ethtool.rss_lock);
out_ops:
    ethnl_ops_complete(dev);
out_unlock:
    netdev_unlock_ops(dev);
    rtnl_unlock();
    kfree(rxfh.indir);
    kfree(rxfh.key);
    rss_cleanup_data(&data.base);
    if (rsp && !ret) {
        ret = genlmsg_reply(rsp, info);
        rsp = nullptr;
        if (ret > 0)
            ret = 0;
    }
    if (rsp)
        nlmsg_free(rsp);
    if (ntf) {
        if (ctx)
            ethnl_multicast(ntf, dev);
        else
            nlmsg_free(ntf);
    }
    ethnl_parse_header_dev_put(&req.base);
    return ret;
}

void ethnl_rss_delete_notify(net_device *dev, u32 rss_context)
{
    size_t size = size_t(ethnl_reply_header_size()) + nla_total_size(sizeof(u32));
    skbuff *ntf = genlmsg_new(size, GFP_KERNEL);
    if (!ntf)
        goto fail;
    {
        void *hdr = ethnl_bcastmsg_put(ntf, ETHTOOL_MSG_RSS_DELETE_NTF);
        if (!hdr || ethnl_fill_reply_header(ntf, dev, ETHTOOL_A_RSS_HEADER) ||
            nla_put_u32(ntf, ETHTOOL_A_RSS_CONTEXT, rss_context))
            goto fail;
        genlmsg_end(ntf, hdr);
        // A group without listeners is not a failure.
        ethnl_multicast(ntf, dev);
        return;
    }
fail:
    if (ntf)
        nlmsg_free(ntf);
    pr_warn_once("Failed to send a RSS delete notification");
}

int ethnl_rss_delete_doit(skbuff *, genl_request *info)
{
    nlattr **tb = info->attrs;
    if (!tb[ETHTOOL_A_RSS_CONTEXT]) {
        nl_set_err_attr_missing(info->extack, nullptr, ETHTOOL_A_RSS_CONTEXT);
        return -EINVAL;
    }
    u32 rss_context = nla_get_u32(tb[ETHTOOL_A_RSS_CONTEXT]);
    ethnl_request_info req = {};
    int ret = ethnl_parse_header_dev_get(&req, tb[ETHTOOL_A_RSS_HEADER], genl_info_net(info), info->extack, true);
    if (ret < 0)
        return ret;
    net_device *dev = req.dev;
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->create_rxfh_context) {
        ethnl_parse_header_dev_put(&req);
        return -EOPNOTSUPP;
    }
    rtnl_lock();
    netdev_lock_ops(dev);
    ret = ethnl_ops_begin(dev);
    if (ret >= 0) {
        mutex_lock(&dev->ethtool.rss_lock);
        ret = ethtool_check_rss_ctx_busy(dev, rss_context);
        ethtool_rxfh_context *ctx = nullptr;
        if (!ret) {
            ctx = static_cast<ethtool_rxfh_context *>(xa_load(&dev->ethtool.rss_ctx, rss_context));
            if (!ctx)
                ret = -ENOENT;
        }
        if (!ret)
            ret = ops->remove_rxfh_context ? ops->remove_rxfh_context(dev, ctx, rss_context, info->extack)
                                           : -EOPNOTSUPP;
        if (!ret) {
            xa_erase(&dev->ethtool.rss_ctx, rss_context);
            kfree(ctx);
        }
        mutex_unlock(&dev->ethtool.rss_lock);
        if (!ret)
            ethnl_rss_delete_notify(dev, rss_context);
        ethnl_ops_complete(dev);
    }
    netdev_unlock_ops(dev);
    rtnl_unlock();
    ethnl_parse_header_dev_put(&req);
    return ret;
}

void ethtool_rss_notify(net_device *dev, u32 type, u32 rss_context)
{
    if (type == ETHTOOL_MSG_RSS_DELETE_NTF) {
        if (ethnl_is_ready())
            ethnl_rss_delete_notify(dev, rss_context);
        return;
    }
    rss_req_info req = {};
    req.base.dev = dev;
    req.rss_context = rss_context;
    ethnl_notify(dev, type, &req.base);
}

// ---- dump ---------------------------------------------------------------------------------------

namespace {

struct rss_dump_ctx {
    unsigned long match_ifindex;
    unsigned long start_ctx;
    unsigned long pos_ifindex;
    unsigned long pos_ctx;
    bool ctx0_done;
};
static_assert(sizeof(rss_dump_ctx) <= sizeof(netlink_callback::ctx));

rss_dump_ctx *rss_dump_context(netlink_callback *cb) { return reinterpret_cast<rss_dump_ctx *>(cb->ctx); }

int rss_dump_one_ctx(skbuff *skb, netlink_callback *cb, net_device *dev, u32 rss_context)
{
    void *ehdr = ethnl_dump_put(skb, cb, ETHTOOL_MSG_RSS_GET_REPLY);
    if (!ehdr)
        return -EMSGSIZE;
    rss_req_info req = {};
    req.base.dev = dev;
    req.rss_context = rss_context;
    rss_reply_data data = {};
    data.base.dev = dev;
    int ret = ethnl_fill_reply_header(skb, dev, ETHTOOL_A_RSS_HEADER);
    if (!ret)
        ret = rss_prepare(dev, rss_context, &data);
    if (!ret)
        ret = rss_fill_reply(skb, &req.base, &data.base);
    rss_cleanup_data(&data.base);
    if (ret < 0) {
        genlmsg_cancel(skb, ehdr);
        return ret;
    }
    genlmsg_end(skb, ehdr);
    return 0;
}

int rss_dump_one_dev(skbuff *skb, netlink_callback *cb, net_device *dev)
{
    rss_dump_ctx *ctx = rss_dump_context(cb);
    if (!ctx->ctx0_done && ctx->start_ctx == 0) {
        int ret = rss_dump_one_ctx(skb, cb, dev, 0);
        if (ret)
            return ret;
        ctx->ctx0_done = true;
    }
    for (;;) {
        unsigned long index = max(ctx->pos_ctx, max(ctx->start_ctx, 1ul));
        mutex_lock(&dev->ethtool.rss_lock);
        void *p = xa_find(&dev->ethtool.rss_ctx, &index, ~0ul, XA_PRESENT);
        mutex_unlock(&dev->ethtool.rss_lock);
        if (!p)
            break;
        int ret = rss_dump_one_ctx(skb, cb, dev, u32(index));
        if (ret)
            return ret;
        ctx->pos_ctx = index + 1;
    }
    ctx->pos_ctx = 0;
    ctx->ctx0_done = false;
    return 0;
}

} // namespace

int ethnl_rss_dump_start(netlink_callback *cb)
{
    genl_request *info = genl_info_dump(cb);
    rss_dump_ctx *ctx = rss_dump_context(cb);
    memset(ctx, 0, sizeof(*ctx));
    nlattr **tb = info->attrs;
    if (!tb)
        return 0;
    if (tb[ETHTOOL_A_RSS_CONTEXT]) {
        nl_set_bad_attr_policy(cb->extack, tb[ETHTOOL_A_RSS_CONTEXT], nullptr);
        return -EINVAL;
    }
    if (tb[ETHTOOL_A_RSS_START_CONTEXT])
        ctx->start_ctx = nla_get_u32(tb[ETHTOOL_A_RSS_START_CONTEXT]);
    ethnl_request_info req = {};
    int ret = ethnl_parse_header_dev_get(&req, tb[ETHTOOL_A_RSS_HEADER], sock_net(cb->skb->sk), cb->extack, false);
    if (ret < 0)
        return ret;
    if (req.dev) {
        ctx->match_ifindex = unsigned(req.dev->ifindex);
        ethnl_parse_header_dev_put(&req);
    }
    return 0;
}

int ethnl_rss_dumpit(skbuff *skb, netlink_callback *cb)
{
    rss_dump_ctx *ctx = rss_dump_context(cb);
    ::vorel::net *net = sock_net(skb->sk);
    int ret = 0;
    rtnl_lock();
    for (;;) {
        unsigned long index = max(ctx->pos_ifindex, ctx->match_ifindex);
        auto *dev = static_cast<net_device *>(xa_find(&net->devices->dev_by_index, &index, ~0ul, XA_PRESENT));
        if (!dev || (ctx->match_ifindex && index != ctx->match_ifindex))
            break;
        ctx->pos_ifindex = index;
        if (dev->ethtool_ops->get_rxfh) {
            netdev_lock_ops(dev);
            ret = rss_dump_one_dev(skb, cb, dev);
            netdev_unlock_ops(dev);
            if (ret)
                break;
        }
        ctx->pos_ifindex = index + 1;
    }
    rtnl_unlock();
    if (ret == -EMSGSIZE && skb->len)
        return int(skb->len);
    return ret;
}

// ---- policies and the request record ---------------------------------------------------------------

constexpr nla_policy ethnl_rss_get_policy[ETHTOOL_A_RSS_START_CONTEXT + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY(NLA_U32),
    NLA_POLICY_REJECT(),
    NLA_POLICY_REJECT(),
    NLA_POLICY_REJECT(),
    NLA_POLICY_REJECT(),
    NLA_POLICY(NLA_U32),
};
constexpr nla_policy ethnl_rss_set_policy[ETHTOOL_A_RSS_FLOW_HASH + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY(NLA_U32),
    NLA_POLICY_MIN(NLA_U32, 1),
    NLA_POLICY(NLA_BINARY),
    NLA_POLICY_MIN(NLA_BINARY, 1),
    NLA_POLICY_MAX(NLA_U32, 2),
    NLA_POLICY_REJECT(),
    NLA_POLICY(NLA_NESTED),
};
constexpr nla_policy ethnl_rss_create_policy[ETHTOOL_A_RSS_INPUT_XFRM + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY_MIN(NLA_U32, 1),
    NLA_POLICY_MIN(NLA_U32, 1),
    NLA_POLICY_MIN(NLA_BINARY, 1),
    NLA_POLICY_MIN(NLA_BINARY, 1),
    NLA_POLICY_MAX(NLA_U32, 2),
};
constexpr nla_policy ethnl_rss_delete_policy[ETHTOOL_A_RSS_CONTEXT + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY_MIN(NLA_U32, 1),
};

const ethnl_request_ops ethnl_rss_request_ops = {
    .request_cmd = ETHTOOL_MSG_RSS_GET,
    .reply_cmd = ETHTOOL_MSG_RSS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_RSS_HEADER,
    .req_info_size = sizeof(rss_req_info),
    .reply_data_size = sizeof(rss_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_RSS_NTF,
    .parse_request = rss_parse_request,
    .prepare_data = rss_prepare_data,
    .reply_size = rss_reply_size,
    .fill_reply = rss_fill_reply,
    .cleanup_data = rss_cleanup_data,
    .set_validate = ethnl_rss_set_validate,
    .set = ethnl_rss_set,
};

} // namespace vorel

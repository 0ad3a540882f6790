// Cable tests and time-domain reflectometry: the actions ask the PHY library to start a test
// and announce it on "monitor"; the library later reports the results through the builders
// here, which keep the notification being built in the PHY's record until it is finished.
#include "netlink.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/phy.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>

namespace vorel {

namespace {

constexpr int ETHNL_CABLE_TEST_STARTED_SIZE = 3840;
constexpr int ETHNL_CABLE_TEST_RESULTS_SIZE = 16384;
constexpr u32 ETHTOOL_TDR_MAX_DISTANCE = 15000;

constexpr nla_policy cable_test_tdr_act_cfg_policy[ETHTOOL_A_CABLE_TEST_TDR_CFG_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_U8),
};

int ethnl_cable_test_started(phy_device *phydev, u8 cmd)
{
    int err = -ENOMEM;
    skbuff *skb = genlmsg_new(ETHNL_CABLE_TEST_STARTED_SIZE, GFP_KERNEL);
    if (!skb)
        goto out;
    {
        void *ehdr = ethnl_bcastmsg_put(skb, cmd);
        if (!ehdr) {
            err = -EMSGSIZE;
            goto out_free;
        }
        err = ethnl_fill_reply_header(skb, phydev->attached_dev, ETHTOOL_A_CABLE_TEST_NTF_HEADER);
        if (err)
            goto out_free;
        err = nla_put_u8(skb, ETHTOOL_A_CABLE_TEST_NTF_STATUS, ETHTOOL_A_CABLE_TEST_NTF_STATUS_STARTED);
        if (err)
            goto out_free;
        genlmsg_end(skb, ehdr);
        return ethnl_multicast(skb, phydev->attached_dev);
    }
out_free:
    nlmsg_free(skb);
out:
    pr_err("%s: Error %pe\n", "ethnl_cable_test_started", ERR_PTR(err));
    return err;
}

// The common part of both actions: the PHY, the PHY library's slot, the start, the
// announcement.  start_tdr is used when cfg is given.
int ethnl_cable_test_run(genl_request *info, unsigned maxattr, const phy_tdr_config *cfg)
{
    nlattr **tb = info->attrs;
    ethnl_request_info req_info = {};
    int ret = ethnl_parse_header_dev_get(&req_info, tb[ETHTOOL_A_CABLE_TEST_HEADER], genl_info_net(info),
                                         info->extack, true);
    if (ret < 0)
        return ret;
    (void)maxattr;
    net_device *dev = req_info.dev;
    rtnl_lock();
    netdev_lock_ops(dev);
    phy_device *phydev = ethnl_req_get_phydev(&req_info, tb, ETHTOOL_A_CABLE_TEST_HEADER, info->extack);
    const ethtool_phy_ops *ops = ethtool_phy_ops_hooks;
    if (IS_ERR_OR_NULL(phydev)) {
        ret = -EOPNOTSUPP;
        goto out_unlock;
    }
    if (!ops || (cfg ? !ops->start_cable_test_tdr : !ops->start_cable_test)) {
        ret = -EOPNOTSUPP;
        goto out_unlock;
    }
    ret = ethnl_ops_begin(dev);
    if (ret < 0)
        goto out_unlock;
    ret = cfg ? ops->start_cable_test_tdr(phydev, info->extack, cfg) : ops->start_cable_test(phydev, info->extack);
    ethnl_ops_complete(dev);
    if (!ret)
        ethnl_cable_test_started(phydev, cfg ? ETHTOOL_MSG_CABLE_TEST_TDR_NTF : ETHTOOL_MSG_CABLE_TEST_NTF);
out_unlock:
    netdev_unlock_ops(dev);
    rtnl_unlock();
    ethnl_parse_header_dev_put(&req_info);
    return ret;
}

int ethnl_act_cable_test_tdr_cfg(const nlattr *nest, genl_request *info, phy_tdr_config *cfg)
{
    cfg->first = 100;
    cfg->last = ETHTOOL_TDR_MAX_DISTANCE;
    cfg->step = 100;
    cfg->pair = s8(PHY_PAIR_ALL);
    if (!nest)
        return 0;
    if (!(nest->attr_type & NLA_F_NESTED)) {
        nl_set_err_msg_attr(info->extack, nest, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    nlattr *tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_MAX + 1];
    int ret = __nla_parse(tb, ETHTOOL_A_CABLE_TEST_TDR_CFG_MAX, static_cast<const nlattr *>(nla_data(nest)),
                          nla_len(nest), cable_test_tdr_act_cfg_policy, NL_VALIDATE_STRICT, info->extack);
    if (ret < 0)
        return ret;
    if (tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST])
        cfg->first = nla_get_u32(tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST]);
    if (tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST])
        cfg->last = nla_get_u32(tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST]);
    if (tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP])
        cfg->step = nla_get_u32(tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP]);
    if (tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR]) {
        cfg->pair = nla_get_s8(tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR]);
        if (cfg->pair > 3) {
            nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR], "invalid pair parameter");
            return -EINVAL;
        }
    }
    if (cfg->first > ETHTOOL_TDR_MAX_DISTANCE) {
        nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST], "invalid first parameter");
        return -EINVAL;
    }
    if (cfg->last > ETHTOOL_TDR_MAX_DISTANCE) {
        nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST], "invalid last parameter");
        return -EINVAL;
    }
    if (cfg->first > cfg->last) {
        nl_set_err_msg(info->extack, "invalid first/last parameter");
        return -EINVAL;
    }
    if (!cfg->step) {
        nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP], "invalid step parameter");
        return -EINVAL;
    }
    if (cfg->step > cfg->last - cfg->first) {
        nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP], "step parameter too big");
        return -EINVAL;
    }
    return 0;
}

} // namespace

int ethnl_act_cable_test(skbuff *, genl_request *info)
{
    return ethnl_cable_test_run(info, ETHTOOL_A_CABLE_TEST_MAX, nullptr);
}

int ethnl_act_cable_test_tdr(skbuff *, genl_request *info)
{
    phy_tdr_config cfg;
    int ret = ethnl_act_cable_test_tdr_cfg(info->attrs[ETHTOOL_A_CABLE_TEST_TDR_CFG], info, &cfg);
    if (ret < 0)
        return ret;
    return ethnl_cable_test_run(info, ETHTOOL_A_CABLE_TEST_TDR_MAX, &cfg);
}

// ---- the completed notification, built by the PHY library ------------------------------------------

int ethnl_cable_test_alloc(phy_device *phydev, u8 cmd)
{
    int err = -ENOMEM;
    phydev->skb = genlmsg_new(ETHNL_CABLE_TEST_RESULTS_SIZE, GFP_KERNEL);
    if (!phydev->skb)
        goto out;
    phydev->ehdr = ethnl_bcastmsg_put(phydev->skb, cmd);
    if (!phydev->ehdr) {
        err = -EMSGSIZE;
        goto out_free;
    }
    err = ethnl_fill_reply_header(phydev->skb, phydev->attached_dev, ETHTOOL_A_CABLE_TEST_NTF_HEADER);
    if (err)
        goto out_free;
    err = nla_put_u8(phydev->skb, ETHTOOL_A_CABLE_TEST_NTF_STATUS, ETHTOOL_A_CABLE_TEST_NTF_STATUS_COMPLETED);
    if (err)
        goto out_free;
    phydev->nest = nla_nest_start(phydev->skb, ETHTOOL_A_CABLE_TEST_NTF_NEST);
    if (!phydev->nest) {
        err = -EMSGSIZE;
        goto out_free;
    }
    return 0;
out_free:
    nlmsg_free(phydev->skb);
    phydev->skb = nullptr;
out:
    return err;
}

void ethnl_cable_test_free(phy_device *phydev)
{
    nlmsg_free(phydev->skb);
    phydev->skb = nullptr;
}

void ethnl_cable_test_finished(phy_device *phydev)
{
    nla_nest_end(phydev->skb, phydev->nest);
    genlmsg_end(phydev->skb, phydev->ehdr);
    ethnl_multicast(phydev->skb, phydev->attached_dev);
    phydev->skb = nullptr;
}

namespace {

// One nest of the given type with up to three u32-or-smaller fields, removed again when it does
// not fit.
struct cable_field {
    u16 type;
    u8 width; // 1, 2 or 4 bytes
    u32 value;
    bool present;
};

int cable_put_nest(phy_device *phydev, u16 type, const cable_field *fields, unsigned n)
{
    skbuff *skb = phydev->skb;
    nlattr *nest = nla_nest_start(skb, type);
    if (!nest)
        return -EMSGSIZE;
    for (unsigned i = 0; i < n; i++) {
        const cable_field &f = fields[i];
        if (!f.present)
            continue;
        int err = f.width == 1 ? nla_put_u8(skb, f.type, u8(f.value))
                  : f.width == 2 ? nla_put_u16(skb, f.type, u16(f.value))
                                 : nla_put_u32(skb, f.type, f.value);
        if (err) {
            nla_nest_cancel(skb, nest);
            return -EMSGSIZE;
        }
    }
    nla_nest_end(skb, nest);
    return 0;
}

} // namespace

int ethnl_cable_test_result_with_src(phy_device *phydev, u8 pair, u8 result, u32 src)
{
    const cable_field f[] = {
        {ETHTOOL_A_CABLE_RESULT_PAIR, 1, pair, true},
        {ETHTOOL_A_CABLE_RESULT_CODE, 1, result, true},
        {ETHTOOL_A_CABLE_RESULT_SRC, 4, src, src != 0},
    };
    return cable_put_nest(phydev, ETHTOOL_A_CABLE_NEST_RESULT, f, 3);
}

int ethnl_cable_test_fault_length_with_src(phy_device *phydev, u8 pair, u32 cm, u32 src)
{
    const cable_field f[] = {
        {ETHTOOL_A_CABLE_FAULT_LENGTH_PAIR, 1, pair, true},
        {ETHTOOL_A_CABLE_FAULT_LENGTH_CM, 4, cm, true},
        {ETHTOOL_A_CABLE_FAULT_LENGTH_SRC, 4, src, src != 0},
    };
    return cable_put_nest(phydev, ETHTOOL_A_CABLE_NEST_FAULT_LENGTH, f, 3);
}

int ethnl_cable_test_amplitude(phy_device *phydev, u8 pair, s16 mV)
{
    const cable_field f[] = {
        {ETHTOOL_A_CABLE_AMPLITUDE_PAIR, 1, pair, true},
        {ETHTOOL_A_CABLE_AMPLITUDE_mV, 2, u16(mV), true},
    };
    return cable_put_nest(phydev, ETHTOOL_A_CABLE_TDR_NEST_AMPLITUDE, f, 2);
}

int ethnl_cable_test_pulse(phy_device *phydev, u16 mV)
{
    const cable_field f[] = {{ETHTOOL_A_CABLE_PULSE_mV, 2, mV, true}};
    return cable_put_nest(phydev, ETHTOOL_A_CABLE_TDR_NEST_PULSE, f, 1);
}

int ethnl_cable_test_step(phy_device *phydev, u32 first, u32 last, u32 step)
{
    const cable_field f[] = {
        {ETHTOOL_A_CABLE_STEP_FIRST_DISTANCE, 4, first, true},
        {ETHTOOL_A_CABLE_STEP_LAST_DISTANCE, 4, last, true},
        {ETHTOOL_A_CABLE_STEP_STEP_DISTANCE, 4, step, true},
    };
    return cable_put_nest(phydev, ETHTOOL_A_CABLE_TDR_NEST_STEP, f, 3);
}

} // namespace vorel

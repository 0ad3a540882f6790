// MAC merge: the message type that reports and changes a device's MAC merge layer through its
// driver, the test whether a device has one, and the software verification of the link
// partner (verify frames on a timer, the partner's response) that drivers embed when their
// hardware does not verify by itself.
#include "netlink.h"

#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/rtnetlink.h>
#include <vorel/string.h>

namespace vorel {

namespace {

struct mm_reply_data {
    ethnl_reply_base base;
    ethtool_mm_state state;
    ethtool_mm_stats stats;
};

constexpr unsigned MM_STATS_CNT = sizeof(ethtool_mm_stats) / sizeof(u64);

int mm_prepare_data(const ethnl_request_info *req_base, ethnl_reply_base *reply_base, const genl_request *)
{
    auto *data = reinterpret_cast<mm_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_mm)
        return -EOPNOTSUPP;
    memset(&data->stats, 0xff, sizeof(data->stats));
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ret = ops->get_mm(dev, &data->state);
    if (!ret && (req_base->flags & ETHTOOL_FLAG_STATS) && ops->get_mm_stats)
        ops->get_mm_stats(dev, &data->stats);
    ethnl_ops_complete(dev);
    return ret;
}

int mm_reply_size(const ethnl_request_info *req_base, const ethnl_reply_base *)
{
    int len = 5 * nla_total_size(sizeof(u8)) + 4 * nla_total_size(sizeof(u32));
    if (req_base->flags & ETHTOOL_FLAG_STATS)
        len += nla_total_size(0) + int(MM_STATS_CNT) * nla_total_size(sizeof(u64));
    return len;
}

int mm_put_stat(skbuff *skb, u64 val, u16 attrtype)
{
    return ethtool_put_stat(skb, val, attrtype, ETHTOOL_A_MM_STAT_PAD);
}

int mm_put_stats(skbuff *skb, const ethtool_mm_stats *stats)
{
    nlattr *nest = nla_nest_start(skb, ETHTOOL_A_MM_STATS);
    if (!nest)
        return -EMSGSIZE;
    if (mm_put_stat(skb, stats->MACMergeFrameAssErrorCount, ETHTOOL_A_MM_STAT_REASSEMBLY_ERRORS) ||
        mm_put_stat(skb, stats->MACMergeFrameSmdErrorCount, ETHTOOL_A_MM_STAT_SMD_ERRORS) ||
        mm_put_stat(skb, stats->MACMergeFrameAssOkCount, ETHTOOL_A_MM_STAT_REASSEMBLY_OK) ||
        mm_put_stat(skb, stats->MACMergeFragCountRx, ETHTOOL_A_MM_STAT_RX_FRAG_COUNT) ||
        mm_put_stat(skb, stats->MACMergeFragCountTx, ETHTOOL_A_MM_STAT_TX_FRAG_COUNT) ||
        mm_put_stat(skb, stats->MACMergeHoldCount, ETHTOOL_A_MM_STAT_HOLD_COUNT)) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

int mm_fill_reply(skbuff *skb, const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    const auto *data = reinterpret_cast<const mm_reply_data *>(reply_base);
    const ethtool_mm_state *state = &data->state;
    if (nla_put_u8(skb, ETHTOOL_A_MM_TX_ENABLED, state->tx_enabled) ||
        nla_put_u8(skb, ETHTOOL_A_MM_TX_ACTIVE, state->tx_active) ||
        nla_put_u8(skb, ETHTOOL_A_MM_PMAC_ENABLED, state->pmac_enabled) ||
        nla_put_u8(skb, ETHTOOL_A_MM_VERIFY_ENABLED, state->verify_enabled) ||
        nla_put_u8(skb, ETHTOOL_A_MM_VERIFY_STATUS, u8(state->verify_status)) ||
        nla_put_u32(skb, ETHTOOL_A_MM_VERIFY_TIME, state->verify_time) ||
        nla_put_u32(skb, ETHTOOL_A_MM_MAX_VERIFY_TIME, state->max_verify_time) ||
        nla_put_u32(skb, ETHTOOL_A_MM_TX_MIN_FRAG_SIZE, state->tx_min_frag_size) ||
        nla_put_u32(skb, ETHTOOL_A_MM_RX_MIN_FRAG_SIZE, state->rx_min_frag_size))
        return -EMSGSIZE;
    if ((req_base->flags & ETHTOOL_FLAG_STATS) && mm_put_stats(skb, &data->stats))
        return -EMSGSIZE;
    return 0;
}

int ethnl_set_mm_validate(ethnl_request_info *req_info, genl_request *)
{
    const ethtool_ops *ops = req_info->dev->ethtool_ops;
    return ops->get_mm && ops->set_mm ? 1 : -EOPNOTSUPP;
}

void mm_update_bool(bool *dst, const nlattr *attr, bool *mod)
{
    if (!attr)
        return;
    bool v = nla_get_u8(attr);
    if (v != *dst) {
        *dst = v;
        *mod = true;
    }
}

int ethnl_set_mm(ethnl_request_info *req_info, genl_request *info)
{
    net_device *dev = req_info->dev;
    netlink_extack *extack = info->extack;
    nlattr **tb = info->attrs;
    ethtool_mm_state state = {};
    int ret = dev->ethtool_ops->get_mm(dev, &state);
    if (ret)
        return ret;
    ethtool_mm_cfg cfg = {};
    cfg.verify_time = state.verify_time;
    cfg.verify_enabled = state.verify_enabled;
    cfg.tx_enabled = state.tx_enabled;
    cfg.pmac_enabled = state.pmac_enabled;
    cfg.tx_min_frag_size = state.tx_min_frag_size;
    bool mod = false;
    mm_update_bool(&cfg.verify_enabled, tb[ETHTOOL_A_MM_VERIFY_ENABLED], &mod);
    ethnl_update_u32(&cfg.verify_time, tb[ETHTOOL_A_MM_VERIFY_TIME], &mod);
    mm_update_bool(&cfg.tx_enabled, tb[ETHTOOL_A_MM_TX_ENABLED], &mod);
    mm_update_bool(&cfg.pmac_enabled, tb[ETHTOOL_A_MM_PMAC_ENABLED], &mod);
    ethnl_update_u32(&cfg.tx_min_frag_size, tb[ETHTOOL_A_MM_TX_MIN_FRAG_SIZE], &mod);
    if (!mod)
        return 0;
    if (cfg.verify_time > state.max_verify_time) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_MM_VERIFY_TIME], "verifyTime exceeds device maximum");
        return -ERANGE;
    }
    if (cfg.verify_enabled && !cfg.tx_enabled) {
        nl_set_err_msg(extack, "Verification requires TX enabled");
        return -EINVAL;
    }
    if (cfg.tx_enabled && !cfg.pmac_enabled) {
        nl_set_err_msg(extack, "TX enabled requires pMAC enabled");
        return -EINVAL;
    }
    ret = dev->ethtool_ops->set_mm(dev, &cfg, extack);
    return ret < 0 ? ret : 1;
}

} // namespace

bool __ethtool_dev_mm_supported(net_device *dev)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    ethtool_mm_state state = {};
    int ret = -EOPNOTSUPP;
    if (ops && ops->get_mm)
        ret = ops->get_mm(dev, &state);
    return !ret;
}

bool ethtool_dev_mm_supported(net_device *dev)
{
    WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", "net/ethtool/mm.c", __LINE__);
    if (!dev->ethtool_ops)
        return false;
    if (ethnl_ops_begin(dev) < 0)
        return false;
    bool supported = __ethtool_dev_mm_supported(dev);
    ethnl_ops_complete(dev);
    return supported;
}

const ethnl_request_ops ethnl_mm_request_ops = {
    .request_cmd = ETHTOOL_MSG_MM_GET,
    .reply_cmd = ETHTOOL_MSG_MM_GET_REPLY,
    .hdr_attr = ETHTOOL_A_MM_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(mm_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_MM_NTF,
    .parse_request = nullptr,
    .prepare_data = mm_prepare_data,
    .reply_size = mm_reply_size,
    .fill_reply = mm_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = ethnl_set_mm_validate,
    .set = ethnl_set_mm,
};

// ---- the verification state machine ------------------------------------------------------------

namespace {

void ethtool_mmsv_configure_tx(ethtool_mmsv *mmsv, bool tx_active)
{
    if (mmsv->ops->configure_tx)
        mmsv->ops->configure_tx(mmsv, tx_active);
}

void ethtool_mmsv_configure_pmac(ethtool_mmsv *mmsv, bool pmac_enabled)
{
    if (mmsv->ops->configure_pmac)
        mmsv->ops->configure_pmac(mmsv, pmac_enabled);
}

void ethtool_mmsv_send_mpacket(ethtool_mmsv *mmsv, ethtool_mpacket mpacket)
{
    if (mmsv->ops->send_mpacket)
        mmsv->ops->send_mpacket(mmsv, mpacket);
}

void ethtool_mmsv_verify_timer(timer_list *t)
{
    ethtool_mmsv *mmsv = container_of(t, ethtool_mmsv, verify_timer);
    bool rearm = false;
    unsigned long flags;
    spin_lock_irqsave(&mmsv->lock, flags);
    switch (mmsv->status) {
    case ETHTOOL_MM_VERIFY_STATUS_INITIAL:
    case ETHTOOL_MM_VERIFY_STATUS_VERIFYING:
        if (mmsv->verify_retries != 0) {
            ethtool_mmsv_send_mpacket(mmsv, ETHTOOL_MPACKET_VERIFY);
            mmsv->verify_retries--;
            rearm = true;
        } else {
            mmsv->status = ETHTOOL_MM_VERIFY_STATUS_FAILED;
        }
        break;
    case ETHTOOL_MM_VERIFY_STATUS_SUCCEEDED:
        ethtool_mmsv_configure_tx(mmsv, true);
        break;
    default:
        break;
    }
    if (rearm)
        mod_timer(&mmsv->verify_timer, jiffies + msecs_to_jiffies(mmsv->verify_time));
    spin_unlock_irqrestore(&mmsv->lock, flags);
}

// Called with the lock held.
void ethtool_mmsv_apply(ethtool_mmsv *mmsv)
{
    if (!mmsv->verify_enabled) {
        ethtool_mmsv_configure_pmac(mmsv, mmsv->pmac_enabled);
        ethtool_mmsv_configure_tx(mmsv, mmsv->tx_enabled);
        return;
    }
    mmsv->status = ETHTOOL_MM_VERIFY_STATUS_INITIAL;
    mmsv->verify_retries = ETHTOOL_MM_MAX_VERIFY_RETRIES;
    if (netif_running(mmsv->dev) && mmsv->pmac_enabled && mmsv->tx_enabled) {
        timer_setup(&mmsv->verify_timer, ethtool_mmsv_verify_timer, 0);
        mod_timer(&mmsv->verify_timer, jiffies);
    }
}

} // namespace

void ethtool_mmsv_init(ethtool_mmsv *mmsv, net_device *dev, const ethtool_mmsv_ops *ops)
{
    mmsv->ops = ops;
    mmsv->dev = dev;
    mmsv->verify_retries = ETHTOOL_MM_MAX_VERIFY_RETRIES;
    mmsv->verify_time = ETHTOOL_MM_MAX_VERIFY_TIME_MS;
    mmsv->status = ETHTOOL_MM_VERIFY_STATUS_DISABLED;
    mmsv->verify_enabled = false;
    mmsv->pmac_enabled = false;
    mmsv->tx_enabled = false;
    timer_setup(&mmsv->verify_timer, ethtool_mmsv_verify_timer, 0);
    spin_lock_init(&mmsv->lock);
}

void ethtool_mmsv_stop(ethtool_mmsv *mmsv) { timer_shutdown_sync(&mmsv->verify_timer); }

void ethtool_mmsv_get_mm(ethtool_mmsv *mmsv, ethtool_mm_state *state)
{
    unsigned long flags;
    spin_lock_irqsave(&mmsv->lock, flags);
    state->max_verify_time = ETHTOOL_MM_MAX_VERIFY_TIME_MS;
    state->verify_enabled = mmsv->verify_enabled;
    state->pmac_enabled = mmsv->pmac_enabled;
    state->verify_time = mmsv->verify_time;
    state->tx_enabled = mmsv->tx_enabled;
    state->verify_status = mmsv->status;
    state->tx_active = mmsv->tx_enabled && (mmsv->status == ETHTOOL_MM_VERIFY_STATUS_SUCCEEDED ||
                                            mmsv->status == ETHTOOL_MM_VERIFY_STATUS_DISABLED);
    spin_unlock_irqrestore(&mmsv->lock, flags);
}

void ethtool_mmsv_set_mm(ethtool_mmsv *mmsv, ethtool_mm_cfg *cfg)
{
    // No expiry runs while the configuration changes.
    timer_shutdown_sync(&mmsv->verify_timer);
    unsigned long flags;
    spin_lock_irqsave(&mmsv->lock, flags);
    mmsv->verify_enabled = cfg->verify_enabled;
    mmsv->pmac_enabled = cfg->pmac_enabled;
    mmsv->verify_time = cfg->verify_time;
    mmsv->tx_enabled = cfg->tx_enabled;
    if (!cfg->verify_enabled)
        mmsv->status = ETHTOOL_MM_VERIFY_STATUS_DISABLED;
    ethtool_mmsv_apply(mmsv);
    spin_unlock_irqrestore(&mmsv->lock, flags);
}

void ethtool_mmsv_link_state_handle(ethtool_mmsv *mmsv, bool up)
{
    timer_shutdown_sync(&mmsv->verify_timer);
    unsigned long flags;
    spin_lock_irqsave(&mmsv->lock, flags);
    if (up && mmsv->pmac_enabled) {
        ethtool_mmsv_configure_pmac(mmsv, true);
        ethtool_mmsv_apply(mmsv);
    } else {
        if (mmsv->verify_enabled)
            mmsv->status = ETHTOOL_MM_VERIFY_STATUS_INITIAL;
        ethtool_mmsv_configure_pmac(mmsv, false);
        ethtool_mmsv_configure_tx(mmsv, false);
    }
    spin_unlock_irqrestore(&mmsv->lock, flags);
}

void ethtool_mmsv_event_handle(ethtool_mmsv *mmsv, ethtool_mmsv_event event)
{
    spin_lock(&mmsv->lock);
    if (!mmsv->pmac_enabled)
        goto unlock;
    switch (event) {
    case ETHTOOL_MMSV_LP_SENT_VERIFY_MPACKET:
        ethtool_mmsv_send_mpacket(mmsv, ETHTOOL_MPACKET_RESPONSE);
        break;
    case ETHTOOL_MMSV_LD_SENT_VERIFY_MPACKET:
        if (mmsv->status != ETHTOOL_MM_VERIFY_STATUS_SUCCEEDED)
            mmsv->status = ETHTOOL_MM_VERIFY_STATUS_VERIFYING;
        break;
    case ETHTOOL_MMSV_LP_SENT_RESPONSE_MPACKET:
        if (mmsv->status == ETHTOOL_MM_VERIFY_STATUS_VERIFYING)
            mmsv->status = ETHTOOL_MM_VERIFY_STATUS_SUCCEEDED;
        break;
    }
unlock:
    spin_unlock(&mmsv->lock);
}

} // namespace vorel

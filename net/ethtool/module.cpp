// Transceiver modules: the power mode policy message type, and the start of a CMIS module
// firmware flash (checks, the image from the firmware loader, the job list and the work item
// that runs the update) with its progress notifications to the requesting socket.
#include "cmis.h"

#include <vorel/errno.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/sprintf.h>

namespace vorel {

namespace {

struct module_reply_data {
    ethnl_reply_base base;
    ethtool_module_power_mode_params power;
};

int module_get_power_mode(net_device *dev, module_reply_data *data, netlink_extack *extack)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_module_power_mode)
        return 0;
    if (dev->ethtool.module_fw_flash_in_progress) {
        nl_set_err_msg(extack, "Module firmware flashing is in progress");
        return -EBUSY;
    }
    return ops->get_module_power_mode(dev, &data->power, extack);
}

int module_prepare_data(const ethnl_request_info *, ethnl_reply_base *reply_base, const genl_request *info)
{
    auto *data = reinterpret_cast<module_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ret = module_get_power_mode(dev, data, info ? info->extack : nullptr);
    ethnl_ops_complete(dev);
    return ret;
}

int module_reply_size(const ethnl_request_info *, const ethnl_reply_base *reply_base)
{
    const auto *data = reinterpret_cast<const module_reply_data *>(reply_base);
    int len = 0;
    if (data->power.policy)
        len += nla_total_size(sizeof(u8));
    if (data->power.mode)
        len += nla_total_size(sizeof(u8));
    return len;
}

int module_fill_reply(skbuff *skb, const ethnl_request_info *, const ethnl_reply_base *reply_base)
{
    const auto *data = reinterpret_cast<const module_reply_data *>(reply_base);
    if (data->power.policy && nla_put_u8(skb, ETHTOOL_A_MODULE_POWER_MODE_POLICY, u8(data->power.policy)))
        return -EMSGSIZE;
    if (data->power.mode && nla_put_u8(skb, ETHTOOL_A_MODULE_POWER_MODE, u8(data->power.mode)))
        return -EMSGSIZE;
    return 0;
}

int ethnl_set_module_validate(ethnl_request_info *req_info, genl_request *info)
{
    nlattr **tb = info->attrs;
    if (!tb[ETHTOOL_A_MODULE_POWER_MODE_POLICY])
        return 0;
    const ethtool_ops *ops = req_info->dev->ethtool_ops;
    if (!ops->get_module_power_mode || !ops->set_module_power_mode) {
        nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_MODULE_POWER_MODE_POLICY],
                            "Setting power mode policy is not supported by this device");
        return -EOPNOTSUPP;
    }
    return 1;
}

int ethnl_set_module(ethnl_request_info *req_info, genl_request *info)
{
    net_device *dev = req_info->dev;
    nlattr **tb = info->attrs;
    const ethtool_ops *ops = dev->ethtool_ops;
    if (dev->ethtool.module_fw_flash_in_progress) {
        nl_set_err_msg(info->extack, "Module firmware flashing is in progress");
        return -EBUSY;
    }
    ethtool_module_power_mode_params power = {};
    int ret = ops->get_module_power_mode(dev, &power, info->extack);
    if (ret < 0)
        return ret;
    u32 policy = nla_get_u8(tb[ETHTOOL_A_MODULE_POWER_MODE_POLICY]);
    if (power.policy == policy)
        return 0;
    ethtool_module_power_mode_params new_power = {};
    new_power.policy = policy;
    ret = ops->set_module_power_mode(dev, &new_power, info->extack);
    return ret < 0 ? ret : 1;
}

// ---- firmware flashing ------------------------------------------------------------------------

LIST_HEAD(module_fw_flash_work_list);
DEFINE_SPINLOCK(module_fw_flash_work_list_lock);

constexpr int ETHNL_MODULE_FW_FLASH_NTF_SIZE = 3840;

void ethnl_module_fw_flash_ntf(net_device *dev, u32 status, ethnl_module_fw_flash_ntf_params *ntf_params,
                               const char *err_msg, const char *sub_err_msg, u64 done, u64 total)
{
    if (ntf_params->closed)
        return;
    skbuff *skb = genlmsg_new(ETHNL_MODULE_FW_FLASH_NTF_SIZE, GFP_KERNEL);
    if (!skb)
        return;
    void *hdr = ethnl_unicast_put(skb, ntf_params->portid, ++ntf_params->seq, ETHTOOL_MSG_MODULE_FW_FLASH_NTF);
    if (!hdr)
        goto err_skb;
    if (ethnl_fill_reply_header(skb, dev, ETHTOOL_A_MODULE_FW_FLASH_HEADER))
        goto err_skb;
    if (nla_put_u32(skb, ETHTOOL_A_MODULE_FW_FLASH_STATUS, status))
        goto err_skb;
    if (err_msg) {
        char msg[256];
        if (sub_err_msg)
            snprintf(msg, sizeof(msg), "%s, %s.", err_msg, sub_err_msg);
        else
            snprintf(msg, sizeof(msg), "%s.", err_msg);
        if (nla_put_string(skb, ETHTOOL_A_MODULE_FW_FLASH_STATUS_MSG, msg))
            goto err_skb;
    }
    if (nla_put_uint(skb, ETHTOOL_A_MODULE_FW_FLASH_DONE, done) ||
        nla_put_uint(skb, ETHTOOL_A_MODULE_FW_FLASH_TOTAL, total))
        goto err_skb;
    genlmsg_end(skb, hdr);
    genlmsg_unicast(dev_net(dev), skb, ntf_params->portid);
    return;
err_skb:
    nlmsg_free(skb);
}

void module_flash_fw_work(work_item *work)
{
    auto *module_fw = container_of(work, ethtool_module_fw_flash, work);
    net_device *dev = module_fw->fw_update.dev;
    ethtool_cmis_fw_update(&module_fw->fw_update);
    {
        unsigned long flags;
        spin_lock_irqsave(&module_fw_flash_work_list_lock, flags);
        list_del(&module_fw->list);
        spin_unlock_irqrestore(&module_fw_flash_work_list_lock, flags);
    }
    rtnl_lock();
    netdev_lock_ops(dev);
    dev->ethtool.module_fw_flash_in_progress = false;
    netdev_unlock_ops(dev);
    rtnl_unlock();
    netdev_put(dev);
    release_firmware(module_fw->fw_update.fw);
    kfree(module_fw);
}

int module_flash_fw_work_list_add(ethtool_module_fw_flash *module_fw, genl_request *info)
{
    unsigned long flags;
    int err = 0;
    spin_lock_irqsave(&module_fw_flash_work_list_lock, flags);
    for (auto *work : list_entries(&module_fw_flash_work_list, &ethtool_module_fw_flash::list)) {
        if (work->fw_update.dev == module_fw->fw_update.dev && work->fw_update.ntf_params.portid == info->snd_portid) {
            err = -EALREADY;
            break;
        }
    }
    if (!err)
        list_add_tail(&module_fw->list, &module_fw_flash_work_list);
    spin_unlock_irqrestore(&module_fw_flash_work_list_lock, flags);
    return err;
}

constexpr u8 SFF8024_ID_QSFP_DD = 0x18, SFF8024_ID_OSFP = 0x19, SFF8024_ID_DSFP = 0x1b,
             SFF8024_ID_QSFP_PLUS_CMIS = 0x1e, SFF8024_ID_SFP_DD_CMIS = 0x1f, SFF8024_ID_SFP_PLUS_CMIS = 0x20;

int ethnl_module_fw_flash_validate_identifier(net_device *dev, netlink_extack *extack)
{
    u8 identifier = 0;
    ethtool_module_eeprom page_data = {};
    ethtool_cmis_page_init(&page_data, 0, 0, 1);
    page_data.data = &identifier;
    int err = dev->ethtool_ops->get_module_eeprom_by_page(dev, &page_data, extack);
    if (err < 0)
        return err;
    switch (identifier) {
    case SFF8024_ID_QSFP_DD:
    case SFF8024_ID_OSFP:
    case SFF8024_ID_DSFP:
    case SFF8024_ID_QSFP_PLUS_CMIS:
    case SFF8024_ID_SFP_DD_CMIS:
    case SFF8024_ID_SFP_PLUS_CMIS:
        return 0;
    default:
        nl_set_err_msg(extack, "Module type does not support firmware flashing");
        return -EOPNOTSUPP;
    }
}

int module_flash_fw_schedule(net_device *dev, const char *file_name, ethtool_module_fw_flash_params *params,
                             skbuff *skb, genl_request *info)
{
    auto *module_fw = static_cast<ethtool_module_fw_flash *>(kzalloc(sizeof(ethtool_module_fw_flash), GFP_KERNEL));
    if (!module_fw)
        return -ENOMEM;
    ethtool_cmis_fw_update_params *fw_update = &module_fw->fw_update;
    fw_update->params = *params;
    int err = request_firmware_direct(&fw_update->fw, file_name, &dev->dev);
    if (err) {
        nl_set_err_msg(info->extack, "Failed to request module firmware image");
        goto err_free;
    }
    err = ethnl_module_fw_flash_validate_identifier(dev, info->extack);
    if (err)
        goto err_release_firmware;
    INIT_WORK(&module_fw->work, module_flash_fw_work);
    fw_update->dev = dev;
    dev_hold(dev);
    fw_update->ntf_params.portid = info->snd_portid;
    fw_update->ntf_params.seq = info->snd_seq;
    fw_update->ntf_params.closed = false;
    err = ethnl_sock_priv_set(skb, dev_net(dev), fw_update->ntf_params.portid, ETHTOOL_SOCK_TYPE_MODULE_FW_FLASH);
    if (err < 0)
        goto err_put_dev;
    err = module_flash_fw_work_list_add(module_fw, info);
    if (err < 0)
        goto err_put_dev;
    dev->ethtool.module_fw_flash_in_progress = true;
    schedule_work(&module_fw->work);
    return 0;
err_put_dev:
    netdev_put(dev);
err_release_firmware:
    release_firmware(fw_update->fw);
err_free:
    kfree(module_fw);
    return err;
}

int ethnl_module_fw_flash_validate(net_device *dev, netlink_extack *extack)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_module_eeprom_by_page || !ops->get_module_eeprom_by_page) {
        nl_set_err_msg(extack, "Flashing module firmware is not supported by this device");
        return -EOPNOTSUPP;
    }
    if (!ops->reset) {
        nl_set_err_msg(extack, "Reset module is not supported by this device, so flashing is not permitted");
        return -EOPNOTSUPP;
    }
    if (dev->ethtool.module_fw_flash_in_progress) {
        nl_set_err_msg(extack, "Module firmware flashing already in progress");
        return -EBUSY;
    }
    if (dev->flags & IFF_UP) {
        nl_set_err_msg(extack, "Netdevice is up, so flashing is not permitted");
        return -EBUSY;
    }
    // Devices here have no port records, so none is a split port.
    return 0;
}

} // namespace

int ethnl_act_module_fw_flash(skbuff *skb, genl_request *info)
{
    nlattr **tb = info->attrs;
    ethnl_request_info req_info = {};
    int ret = ethnl_parse_header_dev_get(&req_info, tb[ETHTOOL_A_MODULE_FW_FLASH_HEADER], genl_info_net(info),
                                         info->extack, true);
    if (ret < 0)
        return ret;
    net_device *dev = req_info.dev;
    rtnl_lock();
    netdev_lock_ops(dev);
    ret = ethnl_ops_begin(dev);
    if (ret < 0)
        goto out_unlock;
    ret = ethnl_module_fw_flash_validate(dev, info->extack);
    if (ret < 0)
        goto out_complete;
    if (!tb[ETHTOOL_A_MODULE_FW_FLASH_FILE_NAME]) {
        nl_set_err_attr_missing(info->extack, nullptr, ETHTOOL_A_MODULE_FW_FLASH_FILE_NAME);
        ret = -EINVAL;
        goto out_complete;
    }
    {
        ethtool_module_fw_flash_params params = {};
        if (tb[ETHTOOL_A_MODULE_FW_FLASH_PASSWORD]) {
            params.password = nla_get_u32(tb[ETHTOOL_A_MODULE_FW_FLASH_PASSWORD]);
            params.password_valid = true;
        }
        const char *file_name = static_cast<const char *>(nla_data(tb[ETHTOOL_A_MODULE_FW_FLASH_FILE_NAME]));
        ret = module_flash_fw_schedule(dev, file_name, &params, skb, info);
    }
out_complete:
    ethnl_ops_complete(dev);
out_unlock:
    netdev_unlock_ops(dev);
    rtnl_unlock();
    ethnl_parse_header_dev_put(&req_info);
    return ret;
}

void ethnl_module_fw_flash_sock_destroy(ethnl_socket_private *sk_priv)
{
    unsigned long flags;
    spin_lock_irqsave(&module_fw_flash_work_list_lock, flags);
    for (auto *work : list_entries(&module_fw_flash_work_list, &ethtool_module_fw_flash::list)) {
        if (dev_net(work->fw_update.dev) == sk_priv->net && work->fw_update.ntf_params.portid == sk_priv->portid) {
            work->fw_update.ntf_params.closed = true;
            break;
        }
    }
    spin_unlock_irqrestore(&module_fw_flash_work_list_lock, flags);
}

void ethnl_module_fw_flash_ntf_err(net_device *dev, ethnl_module_fw_flash_ntf_params *params, const char *err_msg,
                                   const char *sub_err_msg)
{
    ethnl_module_fw_flash_ntf(dev, ETHTOOL_MODULE_FW_FLASH_STATUS_ERROR, params, err_msg, sub_err_msg, 0, 0);
}

void ethnl_module_fw_flash_ntf_start(net_device *dev, ethnl_module_fw_flash_ntf_params *params)
{
    ethnl_module_fw_flash_ntf(dev, ETHTOOL_MODULE_FW_FLASH_STATUS_STARTED, params, nullptr, nullptr, 0, 0);
}

void ethnl_module_fw_flash_ntf_complete(net_device *dev, ethnl_module_fw_flash_ntf_params *params)
{
    ethnl_module_fw_flash_ntf(dev, ETHTOOL_MODULE_FW_FLASH_STATUS_COMPLETED, params, nullptr, nullptr, 0, 0);
}

void ethnl_module_fw_flash_ntf_in_progress(net_device *dev, ethnl_module_fw_flash_ntf_params *params, u64 done,
                                           u64 total)
{
    ethnl_module_fw_flash_ntf(dev, ETHTOOL_MODULE_FW_FLASH_STATUS_IN_PROGRESS, params, nullptr, nullptr, done, total);
}

const ethnl_request_ops ethnl_module_request_ops = {
    .request_cmd = ETHTOOL_MSG_MODULE_GET,
    .reply_cmd = ETHTOOL_MSG_MODULE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_MODULE_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(module_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_MODULE_NTF,
    .parse_request = nullptr,
    .prepare_data = module_prepare_data,
    .reply_size = module_reply_size,
    .fill_reply = module_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = ethnl_set_module_validate,
    .set = ethnl_set_module,
};

} // namespace vorel

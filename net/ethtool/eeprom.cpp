// The module EEPROM message type: one window of a transceiver module's memory, by page, bank
// and I2C address, read through the driver's page operation or, when the driver has none, its
// linear module EEPROM (where the SFF-8472 diagnostics at address 0x51 follow the first 256
// bytes).
#include "netlink.h"

#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Reads a window of a transceiver module's memory into a buffer and sends it as one attribute. The
// request is parsed and bounded first, then the prepare step asks the driver's page operation and
// turns to the linear EEPROM if that is not supported. The buffer belongs to the reply from the
// moment it is allocated: the prepare step releases it on failure, and the cleanup callback does
// so after a success.
constexpr u32 ETH_MODULE_EEPROM_PAGE_LEN = 128;
constexpr u8 SFF_DIAGNOSTICS_I2C_ADDRESS = 0x51;

// The base must come first, as the callbacks cast the generic request pointer to this type.
// Offsets count from the start of a page's 256-byte view, so an upper-half read begins at 128 or
// above.
struct eeprom_req_info {
    ethnl_request_info base;
    u32 offset;
    u32 length;
    u8 page;
    u8 bank;
    u8 i2c_address;
};

// length is the number of valid bytes in data, which can be fewer than were requested.
struct eeprom_reply_data {
    ethnl_reply_base base;
    u32 length;
    u8 *data;
};

int eeprom_parse_request(ethnl_request_info *req_base, nlattr **tb, netlink_extack *extack)
{
    auto *request = reinterpret_cast<eeprom_req_info *>(req_base);
    // The bank is missing from this list because it is optional.
    static constexpr u16 required[] = {ETHTOOL_A_MODULE_EEPROM_OFFSET, ETHTOOL_A_MODULE_EEPROM_LENGTH,
                                       ETHTOOL_A_MODULE_EEPROM_PAGE, ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS};
    for (u16 t : required) {
        if (!tb[t]) {
            nl_set_err_attr_missing(extack, nullptr, t);
            return -EINVAL;
        }
    }
    request->i2c_address = nla_get_u8(tb[ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS]);
    request->offset = nla_get_u32(tb[ETHTOOL_A_MODULE_EEPROM_OFFSET]);
    request->length = nla_get_u32(tb[ETHTOOL_A_MODULE_EEPROM_LENGTH]);
    request->page = nla_get_u8(tb[ETHTOOL_A_MODULE_EEPROM_PAGE]);
    // The lower half of page 0 is always mapped; other pages are read from their upper half.
    if (request->page && request->offset < ETH_MODULE_EEPROM_PAGE_LEN) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_MODULE_EEPROM_PAGE],
                            "reading from lower half page is allowed for page 0 only");
        return -EINVAL;
    }
    // A lower-half read may end exactly at the boundary: offset 100 with length 28 ends at 128 and
    // passes, while length 29 is refused.
    if (request->offset < ETH_MODULE_EEPROM_PAGE_LEN &&
        request->offset + request->length > ETH_MODULE_EEPROM_PAGE_LEN) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_MODULE_EEPROM_LENGTH],
                            "reading cross half page boundary is illegal");
        return -EINVAL;
    }
    // The upper half ends at 256, so offset 200 accepts a length of 56 and refuses 57.
    if (request->offset >= ETH_MODULE_EEPROM_PAGE_LEN &&
        request->offset + request->length > ETH_MODULE_EEPROM_PAGE_LEN * 2) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_MODULE_EEPROM_LENGTH], "reading cross page boundary is illegal");
        return -EINVAL;
    }
    if (tb[ETHTOOL_A_MODULE_EEPROM_BANK])
        request->bank = nla_get_u8(tb[ETHTOOL_A_MODULE_EEPROM_BANK]);
    return 0;
}

// The linear EEPROM of the legacy operations.
int eeprom_fallback(const eeprom_req_info *request, eeprom_reply_data *reply)
{
    net_device *dev = reply->base.dev;
    ethtool_modinfo modinfo = {};
    modinfo.cmd = ETHTOOL_GMODULEINFO;
    int err = ethtool_get_module_info_call(dev, &modinfo);
    if (err < 0)
        return err;
    // Pages above 0 contribute just their upper halves to the linear layout, one after another
    // behind page 0. Since the offset already includes 128, adding 128 per page is enough: page 2
    // at offset 130 becomes 386.
    u32 offset = request->offset;
    if (request->page)
        offset += ETH_MODULE_EEPROM_PAGE_LEN * request->page;
    if (modinfo.type == ETH_MODULE_SFF_8472 && request->i2c_address == SFF_DIAGNOSTICS_I2C_ADDRESS)
        offset += ETH_MODULE_EEPROM_PAGE_LEN * 2;
    // This test must precede the length check below, whose unsigned subtraction would wrap if the
    // offset lay past the end. With eeprom_len 512 and offset 384, up to 128 bytes may be read.
    if (offset >= modinfo.eeprom_len)
        return -EINVAL;
    ethtool_eeprom eeprom = {};
    eeprom.cmd = ETHTOOL_GMODULEEEPROM;
    eeprom.len = request->length;
    eeprom.offset = offset;
    if (eeprom.len > modinfo.eeprom_len - offset)
        return -EINVAL;
    auto *data = static_cast<u8 *>(kzalloc(eeprom.len, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    err = ethtool_get_module_eeprom_call(dev, &eeprom, data);
    if (err < 0) {
        kfree(data);
        return err;
    }
    // The buffer from eeprom_prepare_data is swapped for the new one after the read has succeeded.
    // On the earlier error returns it is left in place for the caller to free.
    kfree(reply->data);
    reply->data = data;
    reply->length = eeprom.len;
    return 0;
}

int eeprom_prepare_data(const ethnl_request_info *req_base, ethnl_reply_base *reply_base, const genl_request *info)
{
    const auto *request = reinterpret_cast<const eeprom_req_info *>(req_base);
    auto *reply = reinterpret_cast<eeprom_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    netlink_extack *extack = info ? info->extack : nullptr;
    // Allocating before ethnl_ops_begin means a failure here can return directly, with no device
    // to release.
    reply->data = static_cast<u8 *>(kmalloc(request->length, GFP_KERNEL));
    if (!reply->data)
        return -ENOMEM;
    int ret = ethnl_ops_begin(dev);
    if (ret)
        goto err_free;
    if (dev->ethtool.module_fw_flash_in_progress) {
        nl_set_err_msg(extack, "Module firmware flashing is in progress");
        ret = -EBUSY;
        goto err_ops;
    }
    // No pluggable-module bus exists here, so the driver's page operation is asked first.
    {
        // The enclosing braces limit page_data's scope, since the gotos above could not jump past
        // its initialisation to labels in the same scope.
        ethtool_module_eeprom page_data = {};
        page_data.offset = request->offset;
        page_data.length = request->length;
        page_data.i2c_address = request->i2c_address;
        page_data.page = request->page;
        page_data.bank = request->bank;
        page_data.data = reply->data;
        if (dev->ethtool_ops->get_module_eeprom_by_page)
            ret = dev->ethtool_ops->get_module_eeprom_by_page(dev, &page_data, extack);
        else
            ret = -EOPNOTSUPP;
        // This covers both a missing operation and one that declines the request; other driver
        // errors end the request without trying the linear EEPROM.
        if (ret == -EOPNOTSUPP) {
            ret = eeprom_fallback(request, reply);
            if (ret)
                goto err_ops;
        } else if (ret < 0) {
            goto err_ops;
        } else {
            // A driver never hands back more than the window it was given.
            reply->length = u32(ret) < request->length ? u32(ret) : request->length;
            // The positive byte count has been moved to reply->length, so the result becomes the
            // plain 0 of success.
            ret = 0;
        }
    }
    ethnl_ops_complete(dev);
    return 0;
// The labels undo the steps in reverse order, and a failed ethnl_ops_begin enters at the second
// one. Clearing the pointer afterwards keeps a later cleanup from freeing the buffer twice.
err_ops:
    ethnl_ops_complete(dev);
err_free:
    kfree(reply->data);
    reply->data = nullptr;
    return ret;
}

// The requested length is an upper bound, because the prepare step never sets reply->length above
// it.
int eeprom_reply_size(const ethnl_request_info *req_base, const ethnl_reply_base *)
{
    const auto *request = reinterpret_cast<const eeprom_req_info *>(req_base);
    return nla_total_size(int(request->length));
}

int eeprom_fill_reply(skbuff *skb, const ethnl_request_info *, const ethnl_reply_base *reply_base)
{
    const auto *reply = reinterpret_cast<const eeprom_reply_data *>(reply_base);
    return nla_put(skb, ETHTOOL_A_MODULE_EEPROM_DATA, int(reply->length), reply->data);
}

// Frees whichever buffer the reply ended up with, the original one or the replacement from
// eeprom_fallback.
void eeprom_cleanup_data(ethnl_reply_base *reply_base)
{
    auto *reply = reinterpret_cast<eeprom_reply_data *>(reply_base);
    kfree(reply->data);
    reply->data = nullptr;
}

} // namespace

// The set callbacks are null and there is no notification command, as this message type is
// read-only.
const ethnl_request_ops ethnl_module_eeprom_request_ops = {
    .request_cmd = ETHTOOL_MSG_MODULE_EEPROM_GET,
    .reply_cmd = ETHTOOL_MSG_MODULE_EEPROM_GET_REPLY,
    .hdr_attr = ETHTOOL_A_MODULE_EEPROM_HEADER,
    .req_info_size = sizeof(eeprom_req_info),
    .reply_data_size = sizeof(eeprom_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .parse_request = eeprom_parse_request,
    .prepare_data = eeprom_prepare_data,
    .reply_size = eeprom_reply_size,
    .fill_reply = eeprom_fill_reply,
    .cleanup_data = eeprom_cleanup_data,
    .set_validate = nullptr,
    .set = nullptr,
};

} // namespace vorel

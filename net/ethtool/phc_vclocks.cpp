// The PHC virtual clocks message type: the indexes of the virtual clocks that run on a device's
// hardware clock.
#include "netlink.h"

#include <vorel/errno.h>
#include <vorel/slab.h>

namespace vorel {

namespace {

// The request table at the end gives the common ethtool netlink code four callbacks around this
// struct. Prepare stores a count and an index array, size and fill turn the two into attributes,
// and cleanup releases the array. The count steers the later steps: at zero or below, size and
// fill both add nothing.
struct phc_vclocks_reply_data {
    ethnl_reply_base base;
    int num;
    int *index;
};

int phc_vclocks_prepare_data(const ethnl_request_info *, ethnl_reply_base *reply_base, const genl_request *)
{
    auto *data = reinterpret_cast<phc_vclocks_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // A zero or negative count is stored, not returned, so the request still succeeds and the
    // reply just lacks the clock attributes.
    data->num = ethtool_get_phc_vclocks(dev, &data->index);
    ethnl_ops_complete(dev);
    return 0;
}

int phc_vclocks_reply_size(const ethnl_request_info *, const ethnl_reply_base *reply_base)
{
    const auto *data = reinterpret_cast<const phc_vclocks_reply_data *>(reply_base);
    if (data->num <= 0)
        return 0;
    // With 3 clocks this is 8 bytes for the count and 4 + 12 = 16 for the indexes, attribute
    // headers included.
    return nla_total_size(sizeof(u32)) + nla_total_size(int(sizeof(s32)) * data->num);
}

int phc_vclocks_fill_reply(skbuff *skb, const ethnl_request_info *, const ethnl_reply_base *reply_base)
{
    const auto *data = reinterpret_cast<const phc_vclocks_reply_data *>(reply_base);
    if (data->num <= 0)
        return 0;
    if (nla_put_u32(skb, ETHTOOL_A_PHC_VCLOCKS_NUM, u32(data->num)) ||
        nla_put(skb, ETHTOOL_A_PHC_VCLOCKS_INDEX, int(sizeof(s32)) * data->num, data->index))
        return -EMSGSIZE;
    return 0;
}

void phc_vclocks_cleanup_data(ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<phc_vclocks_reply_data *>(reply_base);
    // The reply data owns the array filled in by prepare. Clearing the pointer keeps a repeated
    // cleanup from freeing it twice.
    kfree(data->index);
    data->index = nullptr;
}

} // namespace

const ethnl_request_ops ethnl_phc_vclocks_request_ops = {
    .request_cmd = ETHTOOL_MSG_PHC_VCLOCKS_GET,
    .reply_cmd = ETHTOOL_MSG_PHC_VCLOCKS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_PHC_VCLOCKS_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(phc_vclocks_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .parse_request = nullptr,
    .prepare_data = phc_vclocks_prepare_data,
    .reply_size = phc_vclocks_reply_size,
    .fill_reply = phc_vclocks_fill_reply,
    .cleanup_data = phc_vclocks_cleanup_data,
    .set_validate = nullptr,
    .set = nullptr,
};

} // namespace vorel

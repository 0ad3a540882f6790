// The CMIS command data block engine: a module's CDB support and revision, password entry,
// and the execution of one CDB command (check code, local and extended payload, the command
// id written last, then completion, status and reply read back from page 0 and page 0x9f).
#include "cmis.h"

#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr u8 CMIS_MODULE_I2C_ADDRESS = 0x50;
constexpr u8 CMIS_REVISION_PAGE = 0x00, CMIS_REVISION_OFFSET = 0x01;
constexpr u8 CMIS_CDB_ADVERTISEMENT_PAGE = 0x01, CMIS_CDB_ADVERTISEMENT_OFFSET = 0xa3;
constexpr u8 CMIS_PASSWORD_ENTRY_PAGE = 0x00, CMIS_PASSWORD_ENTRY_OFFSET = 0x7a;
constexpr u8 CMIS_CDB_CMD_PAGE = 0x9f;
constexpr u8 CMIS_CDB_EPL_PAGE_START = 0xa0, CMIS_CDB_EPL_PAGE_END = 0xaf;
constexpr u8 CMIS_CDB_EPL_FW_BLOCK_OFFSET_START = 128;
constexpr u32 CMIS_CDB_EPL_FW_BLOCK_OFFSET_END = 255;
constexpr u8 CMIS_CDB_CMD_ID_OFFSET = 0x80;
constexpr u8 CMIS_CDB_CMD_LPL_OFFSET = 0x82;
constexpr u8 CMIS_CDB_FLAGS_OFFSET = 0x08;
constexpr u8 CMIS_CDB_STATUS_OFFSET = 0x25;
constexpr u16 CMIS_CDB_MAX_DURATION_DEFAULT = 65535;
constexpr unsigned CMIS_CDB_POLL_MS = 20;
constexpr u8 CMIS_CDB_COMPLETE_FLAG = 0x40;
constexpr u8 CMIS_CDB_STATUS_SUCCESS = 0x01;
constexpr u8 CMIS_CDB_STATUS_FAIL = 0x40;

struct cmis_cdb_advert_rpl {
    u8 inst_supported;
    u8 read_write_len_ext;
    u8 resv1;
    u8 resv2;
};

struct cmis_cdb_query_status_pl {
    u16 response_delay;
};
struct cmis_cdb_query_status_rpl {
    u8 length;
    u8 status;
};

struct cmis_cdb_module_features_rpl {
    u8 resv1[34];
    be16 max_completion_time;
};
static_assert(sizeof(cmis_cdb_module_features_rpl) == 36);

struct cmis_password_entry_pl {
    be32 password;
};

struct cmis_rev_rpl {
    u8 rev;
};

// One read or write of module memory through the driver: 0 or its error (the driver's report
// logged).
int cmis_page_access(net_device *dev, ethtool_module_eeprom *page_data, bool write)
{
    netlink_extack extack = {};
    const ethtool_ops *ops = dev->ethtool_ops;
    int (*op)(net_device *, const ethtool_module_eeprom *, netlink_extack *) =
        write ? ops->set_module_eeprom_by_page : ops->get_module_eeprom_by_page;
    if (!op)
        return -EOPNOTSUPP;
    int err = op(dev, page_data, &extack);
    if (err < 0) {
        if (extack.msg)
            netdev_err(dev, "%s\n", extack.msg);
        return err;
    }
    return 0;
}

int cmis_rev_major_get(net_device *dev, u8 *rev_major)
{
    ethtool_module_eeprom page_data = {};
    cmis_rev_rpl rpl = {};
    ethtool_cmis_page_init(&page_data, CMIS_REVISION_PAGE, CMIS_REVISION_OFFSET, sizeof(rpl));
    page_data.data = reinterpret_cast<u8 *>(&rpl);
    int err = cmis_page_access(dev, &page_data, false);
    if (err)
        return err;
    *rev_major = rpl.rev >> 4;
    return 0;
}

int cmis_cdb_advertisement_get(ethtool_cmis_cdb *cdb, net_device *dev,
                               ethnl_module_fw_flash_ntf_params *ntf_params)
{
    ethtool_module_eeprom page_data = {};
    cmis_cdb_advert_rpl rpl = {};
    ethtool_cmis_page_init(&page_data, CMIS_CDB_ADVERTISEMENT_PAGE, CMIS_CDB_ADVERTISEMENT_OFFSET, sizeof(rpl));
    page_data.data = reinterpret_cast<u8 *>(&rpl);
    int err = cmis_page_access(dev, &page_data, false);
    if (err)
        return err;
    if (!(rpl.inst_supported & 0xc0)) {
        ethnl_module_fw_flash_ntf_err(dev, ntf_params, "CDB functionality is not supported", nullptr);
        return -EOPNOTSUPP;
    }
    cdb->read_write_len_ext = rpl.read_write_len_ext;
    return 0;
}

int cmis_cdb_validate_password(ethtool_cmis_cdb *cdb, net_device *dev,
                               const ethtool_module_fw_flash_params *params,
                               ethnl_module_fw_flash_ntf_params *ntf_params)
{
    cmis_password_entry_pl pe_pl = {cpu_to_be32(params->password)};
    ethtool_module_eeprom page_data = {};
    ethtool_cmis_page_init(&page_data, CMIS_PASSWORD_ENTRY_PAGE, CMIS_PASSWORD_ENTRY_OFFSET, sizeof(pe_pl));
    page_data.data = reinterpret_cast<u8 *>(&pe_pl);
    int err = cmis_page_access(dev, &page_data, true);
    if (err)
        return err;
    cmis_cdb_query_status_pl qs_pl = {0};
    ethtool_cmis_cdb_cmd_args args = {};
    ethtool_cmis_cdb_compose_args(&args, ETHTOOL_CMIS_CDB_CMD_QUERY_STATUS, reinterpret_cast<const u8 *>(&qs_pl),
                                  sizeof(qs_pl), nullptr, 0, 0, cdb->read_write_len_ext, 1000,
                                  sizeof(cmis_cdb_query_status_rpl), CDB_F_COMPLETION_VALID | CDB_F_STATUS_VALID);
    err = ethtool_cmis_cdb_execute_cmd(dev, &args);
    if (err < 0) {
        ethnl_module_fw_flash_ntf_err(dev, ntf_params, "Query Status command failed", args.err_msg);
        return err;
    }
    auto *rpl = reinterpret_cast<const cmis_cdb_query_status_rpl *>(args.req.payload);
    if (!rpl->length || !rpl->status) {
        ethnl_module_fw_flash_ntf_err(dev, ntf_params, "Password was not accepted", nullptr);
        return -EINVAL;
    }
    return 0;
}

int cmis_cdb_module_features_get(ethtool_cmis_cdb *cdb, net_device *dev,
                                 ethnl_module_fw_flash_ntf_params *ntf_params)
{
    u8 flags = CDB_F_STATUS_VALID;
    ethtool_cmis_cdb_check_completion_flag(cdb->cmis_rev, &flags);
    ethtool_cmis_cdb_cmd_args args = {};
    ethtool_cmis_cdb_compose_args(&args, ETHTOOL_CMIS_CDB_CMD_MODULE_FEATURES, nullptr, 0, nullptr, 0, 0,
                                  cdb->read_write_len_ext, 1000, sizeof(cmis_cdb_module_features_rpl), flags);
    int err = ethtool_cmis_cdb_execute_cmd(dev, &args);
    if (err < 0) {
        ethnl_module_fw_flash_ntf_err(dev, ntf_params, "Module Features command failed", args.err_msg);
        return err;
    }
    auto *rpl = reinterpret_cast<const cmis_cdb_module_features_rpl *>(args.req.payload);
    cdb->max_completion_time = be16_to_cpu(rpl->max_completion_time);
    return 0;
}

// The ones' complement of the 8-bit sum of the request (its check code counted as 0).
u8 cmis_cdb_calc_checksum(const void *data, size_t size)
{
    const u8 *bytes = static_cast<const u8 *>(data);
    u8 checksum = 0;
    for (size_t i = 0; i < size; i++)
        checksum = u8(checksum + bytes[i]);
    return u8(~checksum);
}

int ethtool_cmis_module_poll(net_device *dev, u32 offset, bool (*cond_success)(u8), bool (*cond_fail)(u8),
                             u8 *state)
{
    ethtool_module_eeprom page_data = {};
    u8 data = 0;
    ethtool_cmis_page_init(&page_data, 0, offset, sizeof(data));
    page_data.data = &data;
    netlink_extack extack = {};
    int err = dev->ethtool_ops->get_module_eeprom_by_page(dev, &page_data, &extack);
    if (err < 0) {
        if (extack.msg)
            netdev_err_once(dev, "%s\n", extack.msg);
        return -EBUSY;
    }
    if (cond_success && cond_success(data)) {
        if (state)
            *state = data;
        return 0;
    }
    if (cond_fail && cond_fail(data)) {
        if (state)
            *state = data;
        return -EIO;
    }
    return -EBUSY;
}

bool is_completed(u8 data) { return data & CMIS_CDB_COMPLETE_FLAG; }
bool status_success(u8 data) { return data == CMIS_CDB_STATUS_SUCCESS; }
bool status_fail(u8 data) { return data & CMIS_CDB_STATUS_FAIL; }

struct cmis_cdb_status_text {
    u8 status;
    const char *text;
};
constexpr cmis_cdb_status_text cmis_cdb_status_texts[] = {
    {0x40, "CDB status failed: no specific failure"},
    {0x42, "CDB status failed: Parameter range error or parameter not supported"},
    {0x45, "CDB status failed: CdbChkCode error"},
    {0x46, "CDB status failed: Password error"},
    {0x81, "CDB Status is in progress: Busy capturing command"},
    {0x82, "CDB Status is in progress: Busy checking/validating command"},
    {0x83, "CDB Status is in progress: Busy executing"},
};

void cmis_cdb_status_fail_msg_get(u8 status, const char **err_msg)
{
    for (const auto &t : cmis_cdb_status_texts) {
        if (t.status == status) {
            *err_msg = t.text;
            return;
        }
    }
    *err_msg = "Unknown failure reason";
}

int cmis_cdb_wait_for_completion(net_device *dev, ethtool_cmis_cdb_cmd_args *args)
{
    u8 flag = 0;
    int err = ethtool_cmis_wait_for_cond(dev, args->flags, CDB_F_COMPLETION_VALID, args->max_duration,
                                         CMIS_CDB_FLAGS_OFFSET, is_completed, nullptr, &flag);
    if (err < 0)
        args->err_msg = "Completion Flag did not set on time";
    return err;
}

int cmis_cdb_wait_for_status(net_device *dev, ethtool_cmis_cdb_cmd_args *args)
{
    u8 status = 0;
    int err = ethtool_cmis_wait_for_cond(dev, args->flags, CDB_F_STATUS_VALID, args->max_duration,
                                         CMIS_CDB_STATUS_OFFSET, status_success, status_fail, &status);
    if (err < 0 && !args->err_msg)
        cmis_cdb_status_fail_msg_get(status, &args->err_msg);
    return err;
}

int cmis_cdb_process_reply(net_device *dev, ethtool_module_eeprom *page_data, ethtool_cmis_cdb_cmd_args *args)
{
    u8 rpl_hdr_len = 2; // reply length and check code
    u8 rpl_exp_len = args->rpl_exp_len;
    if (!rpl_exp_len)
        return 0;
    ethtool_cmis_page_init(page_data, CMIS_CDB_CMD_PAGE, CMIS_CDB_REPLY_OFFSET, u32(rpl_exp_len) + rpl_hdr_len);
    auto *data = static_cast<u8 *>(kmalloc(page_data->length, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    page_data->data = data;
    int err = cmis_page_access(dev, page_data, false);
    if (err < 0)
        goto out;
    if (data[0] != rpl_exp_len) {
        netdev_warn(dev, "CDB reply length mismatch, expected %u got %u\n", unsigned(rpl_exp_len), unsigned(data[0]));
        err = -EIO;
        goto out;
    }
    if (!data[1]) {
        err = -EIO;
        goto out;
    }
    memcpy(args->req.payload, data + rpl_hdr_len, rpl_exp_len);
    args->req.lpl_len = rpl_exp_len;
out:
    kfree(data);
    page_data->data = nullptr;
    return err;
}

// Writes length bytes of data at offset of the page through a temporary buffer.
int cmis_cdb_write(net_device *dev, u8 page, u32 offset, const void *data, u32 length)
{
    ethtool_module_eeprom page_data = {};
    ethtool_cmis_page_init(&page_data, page, offset, length);
    page_data.data = static_cast<u8 *>(kmemdup(data, length, GFP_KERNEL));
    if (!page_data.data)
        return -ENOMEM;
    int err = cmis_page_access(dev, &page_data, true);
    kfree(page_data.data);
    return err;
}

int __ethtool_cmis_cdb_execute_cmd(net_device *dev, ethtool_cmis_cdb_cmd_args *args)
{
    // The request after its id, then the extended payload, then the id, which starts the command.
    int err = cmis_cdb_write(dev, CMIS_CDB_CMD_PAGE, CMIS_CDB_CMD_LPL_OFFSET,
                             reinterpret_cast<const u8 *>(&args->req) + sizeof(args->req.id),
                             sizeof(args->req) - sizeof(args->req.id));
    if (err < 0)
        return err;
    u32 epl_len = be16_to_cpu(args->req.epl_len);
    if (epl_len && args->epl) {
        u32 limit = args->read_write_len_ext ? args->read_write_len_ext : 8;
        u32 done = 0;
        u8 page = CMIS_CDB_EPL_PAGE_START;
        u32 offset = CMIS_CDB_EPL_FW_BLOCK_OFFSET_START;
        while (done < epl_len) {
            if (page > CMIS_CDB_EPL_PAGE_END)
                break;
            u32 room = CMIS_CDB_EPL_FW_BLOCK_OFFSET_END + 1 - offset;
            u32 n = epl_len - done;
            if (n > limit)
                n = limit;
            if (n > room)
                n = room;
            err = cmis_cdb_write(dev, page, offset, args->epl + done, n);
            if (err < 0)
                return err;
            done += n;
            offset += n;
            if (offset > CMIS_CDB_EPL_FW_BLOCK_OFFSET_END) {
                page++;
                offset = CMIS_CDB_EPL_FW_BLOCK_OFFSET_START;
            }
        }
    }
    return cmis_cdb_write(dev, CMIS_CDB_CMD_PAGE, CMIS_CDB_CMD_ID_OFFSET, &args->req.id, sizeof(args->req.id));
}

} // namespace

void ethtool_cmis_cdb_compose_args(ethtool_cmis_cdb_cmd_args *args, u16 cmd, const u8 *lpl, u8 lpl_len, u8 *epl,
                                   u16 epl_len, u16 max_duration, u8 read_write_len_ext, u16 msleep_pre_rpl,
                                   u8 rpl_exp_len, u8 flags)
{
    *args = {};
    args->req.id = cpu_to_be16(cmd);
    args->req.lpl_len = lpl_len;
    if (lpl) {
        u8 n = lpl_len < ETHTOOL_CMIS_CDB_LPL_MAX_PL_LENGTH ? lpl_len : u8(ETHTOOL_CMIS_CDB_LPL_MAX_PL_LENGTH);
        memcpy(args->req.payload, lpl, n);
    }
    if (epl) {
        args->req.epl_len = cpu_to_be16(epl_len);
        args->epl = epl;
    }
    args->max_duration = max_duration;
    args->read_write_len_ext = u8(ethtool_cmis_get_max_lpl_size(read_write_len_ext));
    args->msleep_pre_rpl = msleep_pre_rpl;
    args->rpl_exp_len = rpl_exp_len;
    args->flags = flags;
    args->err_msg = nullptr;
}

void ethtool_cmis_cdb_check_completion_flag(u8 cmis_rev, u8 *flags)
{
    // Revision 5 and later set the completion flag for every command.
    if (cmis_rev >= 5)
        *flags |= CDB_F_COMPLETION_VALID;
}

void ethtool_cmis_page_init(ethtool_module_eeprom *page_data, u8 page, u32 offset, u32 length)
{
    page_data->page = page;
    page_data->offset = offset;
    page_data->length = length;
    page_data->i2c_address = CMIS_MODULE_I2C_ADDRESS;
    page_data->bank = 0;
}

u32 ethtool_cmis_get_max_lpl_size(u8 num_of_byte_octs)
{
    return 8u * (1u + (num_of_byte_octs < 15 ? num_of_byte_octs : 15u));
}

int ethtool_cmis_wait_for_cond(net_device *dev, u8 flags, u8 flag, u16 max_duration, u32 offset,
                               bool (*cond_success)(u8), bool (*cond_fail)(u8), u8 *state)
{
    if (!(flags & flag))
        return 0;
    if (max_duration == 0)
        max_duration = CMIS_CDB_MAX_DURATION_DEFAULT;
    unsigned long end = jiffies + msecs_to_jiffies(max_duration);
    int err;
    do {
        err = ethtool_cmis_module_poll(dev, offset, cond_success, cond_fail, state);
        if (err != -EBUSY)
            return err;
        msleep(CMIS_CDB_POLL_MS);
    } while (time_before(jiffies, end));
    err = ethtool_cmis_module_poll(dev, offset, cond_success, cond_fail, state);
    if (err == -EBUSY)
        err = -ETIMEDOUT;
    return err;
}

int ethtool_cmis_cdb_execute_cmd(net_device *dev, ethtool_cmis_cdb_cmd_args *args)
{
    ethtool_module_eeprom page_data = {};
    args->req.chk_code = 0;
    args->req.chk_code = cmis_cdb_calc_checksum(&args->req, sizeof(args->req));
    if (args->req.lpl_len > args->read_write_len_ext) {
        args->err_msg = "LPL length is longer than CDB read write length extension allows";
        return -EINVAL;
    }
    int err = __ethtool_cmis_cdb_execute_cmd(dev, args);
    if (err < 0)
        return err;
    msleep(args->msleep_pre_rpl);
    err = cmis_cdb_wait_for_completion(dev, args);
    if (err < 0)
        return err;
    msleep(args->msleep_pre_rpl);
    err = cmis_cdb_wait_for_status(dev, args);
    if (err < 0)
        return err;
    return cmis_cdb_process_reply(dev, &page_data, args);
}

ethtool_cmis_cdb *ethtool_cmis_cdb_init(net_device *dev, const ethtool_module_fw_flash_params *params,
                                        ethnl_module_fw_flash_ntf_params *ntf_params)
{
    auto *cdb = static_cast<ethtool_cmis_cdb *>(kzalloc(sizeof(ethtool_cmis_cdb), GFP_KERNEL));
    if (!cdb)
        return static_cast<ethtool_cmis_cdb *>(ERR_PTR(-ENOMEM));
    int err = cmis_rev_major_get(dev, &cdb->cmis_rev);
    if (err < 0)
        goto err;
    if (cdb->cmis_rev <= 3) {
        ethnl_module_fw_flash_ntf_err(dev, ntf_params, "CMIS revision doesn't support module firmware flashing",
                                      nullptr);
        err = -EOPNOTSUPP;
        goto err;
    }
    err = cmis_cdb_advertisement_get(cdb, dev, ntf_params);
    if (err < 0)
        goto err;
    if (params->password_valid) {
        err = cmis_cdb_validate_password(cdb, dev, params, ntf_params);
        if (err < 0)
            goto err;
    }
    err = cmis_cdb_module_features_get(cdb, dev, ntf_params);
    if (err < 0)
        goto err;
    return cdb;
err:
    ethtool_cmis_cdb_fini(cdb);
    return static_cast<ethtool_cmis_cdb *>(ERR_PTR(err));
}

void ethtool_cmis_cdb_fini(ethtool_cmis_cdb *cdb) { kfree(cdb); }

} // namespace vorel

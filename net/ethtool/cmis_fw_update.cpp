// The CMIS module firmware update, run from a work item: firmware management features, start
// download with the image's first bytes, the rest written in blocks through the local or the
// extended payload, complete download, run the image, wait for the module to come back, commit,
// and reset the module; each step reports its failure to the requester.
#include "cmis.h"

#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

struct cmis_fw_update_fw_mng_features {
    u8 start_cmd_payload_size;
    u8 write_mechanism;
    u16 max_duration_start;
    u16 max_duration_write;
    u16 max_duration_complete;
};

// The firmware management features reply (18 bytes).
struct cmis_cdb_fw_mng_features_rpl {
    u8 resv1;
    u8 resv2;
    u8 start_cmd_payload_size;
    u8 resv3;
    u8 read_write_len_ext;
    u8 write_mechanism;
    u8 resv4;
    u8 resv5;
    be16 max_duration_start;
    be16 resv6;
    be16 max_duration_write;
    be16 max_duration_complete;
    be16 resv7;
};
static_assert(sizeof(cmis_cdb_fw_mng_features_rpl) == 18);

constexpr u8 CMIS_CDB_FW_WRITE_MECHANISM_NONE = 0x00;
constexpr u8 CMIS_CDB_FW_WRITE_MECHANISM_LPL = 0x01;
constexpr u8 CMIS_CDB_FW_WRITE_MECHANISM_EPL = 0x10;
constexpr u8 CMIS_CDB_FW_WRITE_MECHANISM_BOTH = 0x11;
constexpr u8 CMIS_MODULE_STATE_OFFSET = 3;
constexpr u16 CMIS_MODULE_READY_MAX_DURATION_MSEC = 1000;

int cmis_fw_update_fw_mng_features_get(ethtool_cmis_cdb *cdb, net_device *dev,
                                       cmis_fw_update_fw_mng_features *fw_mng,
                                       ethnl_module_fw_flash_ntf_params *ntf_params)
{
    u8 flags = CDB_F_STATUS_VALID;
    ethtool_cmis_cdb_check_completion_flag(cdb->cmis_rev, &flags);
    ethtool_cmis_cdb_cmd_args args = {};
    ethtool_cmis_cdb_compose_args(&args, ETHTOOL_CMIS_CDB_CMD_FW_MANAGMENT_FEATURES, nullptr, 0, nullptr, 0,
                                  cdb->max_completion_time, cdb->read_write_len_ext, 1000,
                                  sizeof(cmis_cdb_fw_mng_features_rpl), flags);
    int err = ethtool_cmis_cdb_execute_cmd(dev, &args);
    if (err < 0) {
        ethnl_module_fw_flash_ntf_err(dev, ntf_params, "FW Management Features command failed", args.err_msg);
        return err;
    }
    auto *rpl = reinterpret_cast<const cmis_cdb_fw_mng_features_rpl *>(args.req.payload);
    if (rpl->write_mechanism == CMIS_CDB_FW_WRITE_MECHANISM_NONE) {
        ethnl_module_fw_flash_ntf_err(dev, ntf_params, "CDB write mechanism is not supported", nullptr);
        return -EOPNOTSUPP;
    }
    // The module's own extension applies to the download commands.
    cdb->read_write_len_ext = rpl->read_write_len_ext;
    fw_mng->start_cmd_payload_size = rpl->start_cmd_payload_size;
    fw_mng->write_mechanism = rpl->write_mechanism == CMIS_CDB_FW_WRITE_MECHANISM_LPL
                                  ? CMIS_CDB_FW_WRITE_MECHANISM_LPL
                                  : CMIS_CDB_FW_WRITE_MECHANISM_EPL;
    fw_mng->max_duration_start = be16_to_cpu(rpl->max_duration_start);
    fw_mng->max_duration_write = be16_to_cpu(rpl->max_duration_write);
    fw_mng->max_duration_complete = be16_to_cpu(rpl->max_duration_complete);
    // The start command carries 8 bytes of its own before the image bytes.
    if (fw_mng->start_cmd_payload_size > ETHTOOL_CMIS_CDB_LPL_MAX_PL_LENGTH - 8) {
        ethnl_module_fw_flash_ntf_err(dev, ntf_params, "Start cmd payload size exceeds max LPL payload", nullptr);
        return -EINVAL;
    }
    return 0;
}

struct cmis_cdb_start_fw_download_pl_h {
    be32 image_size;
    be32 resv1;
};

int cmis_fw_update_start_download(ethtool_cmis_cdb *cdb, ethtool_cmis_fw_update_params *fw_update,
                                  const cmis_fw_update_fw_mng_features *fw_mng)
{
    u8 vendor_data_size = fw_mng->start_cmd_payload_size;
    if (fw_update->fw->size < vendor_data_size) {
        ethnl_module_fw_flash_ntf_err(fw_update->dev, &fw_update->ntf_params,
                                      "Firmware image too small for module's start payload", nullptr);
        return -EINVAL;
    }
    u8 pl[ETHTOOL_CMIS_CDB_LPL_MAX_PL_LENGTH] = {};
    cmis_cdb_start_fw_download_pl_h h = {cpu_to_be32(u32(fw_update->fw->size)), cpu_to_be32(0)};
    memcpy(pl, &h, sizeof(h));
    memcpy(pl + sizeof(h), fw_update->fw->data, vendor_data_size);
    u8 lpl_len = u8(sizeof(h) + vendor_data_size);
    ethtool_cmis_cdb_cmd_args args = {};
    ethtool_cmis_cdb_compose_args(&args, ETHTOOL_CMIS_CDB_CMD_START_FW_DOWNLOAD, pl, lpl_len, nullptr, 0,
                                  fw_mng->max_duration_start, cdb->read_write_len_ext, 1000, 0,
                                  CDB_F_COMPLETION_VALID | CDB_F_STATUS_VALID);
    int err = ethtool_cmis_cdb_execute_cmd(fw_update->dev, &args);
    if (err < 0)
        ethnl_module_fw_flash_ntf_err(fw_update->dev, &fw_update->ntf_params, "Start FW download command failed",
                                      args.err_msg);
    return err;
}

int cmis_fw_update_write_image_lpl(ethtool_cmis_cdb *cdb, ethtool_cmis_fw_update_params *fw_update,
                                   const cmis_fw_update_fw_mng_features *fw_mng)
{
    u8 start = fw_mng->start_cmd_payload_size;
    u32 image_size = u32(fw_update->fw->size);
    u32 lpl_limit = ethtool_cmis_get_max_lpl_size(cdb->read_write_len_ext);
    u32 max_lpl = lpl_limit < ETHTOOL_CMIS_CDB_LPL_MAX_PL_LENGTH ? lpl_limit : ETHTOOL_CMIS_CDB_LPL_MAX_PL_LENGTH;
    u32 block_size = max_lpl - 4; // the block address comes first
    for (u32 offset = start; offset < image_size; offset += block_size) {
        u32 n = image_size - offset < block_size ? image_size - offset : block_size;
        ethnl_module_fw_flash_ntf_in_progress(fw_update->dev, &fw_update->ntf_params, offset - start, image_size);
        u8 pl[ETHTOOL_CMIS_CDB_LPL_MAX_PL_LENGTH] = {};
        be32 addr = cpu_to_be32(offset - start);
        memcpy(pl, &addr, sizeof(addr));
        memcpy(pl + 4, fw_update->fw->data + offset, n);
        ethtool_cmis_cdb_cmd_args args = {};
        ethtool_cmis_cdb_compose_args(&args, ETHTOOL_CMIS_CDB_CMD_WRITE_FW_BLOCK_LPL, pl, u8(4 + n), nullptr, 0,
                                      fw_mng->max_duration_write, cdb->read_write_len_ext, 1, 0,
                                      CDB_F_COMPLETION_VALID | CDB_F_STATUS_VALID);
        int err = ethtool_cmis_cdb_execute_cmd(fw_update->dev, &args);
        if (err < 0) {
            ethnl_module_fw_flash_ntf_err(fw_update->dev, &fw_update->ntf_params, "Write FW block LPL command failed",
                                          args.err_msg);
            return err;
        }
    }
    return 0;
}

int cmis_fw_update_write_image_epl(ethtool_cmis_cdb *cdb, ethtool_cmis_fw_update_params *fw_update,
                                   const cmis_fw_update_fw_mng_features *fw_mng)
{
    u8 start = fw_mng->start_cmd_payload_size;
    u32 image_size = u32(fw_update->fw->size);
    for (u32 offset = start; offset < image_size; offset += ETHTOOL_CMIS_CDB_EPL_MAX_PL_LENGTH) {
        u32 n = image_size - offset < ETHTOOL_CMIS_CDB_EPL_MAX_PL_LENGTH ? image_size - offset
                                                                         : ETHTOOL_CMIS_CDB_EPL_MAX_PL_LENGTH;
        ethnl_module_fw_flash_ntf_in_progress(fw_update->dev, &fw_update->ntf_params, offset - start, image_size);
        auto *epl = static_cast<u8 *>(kmemdup(fw_update->fw->data + offset, n, GFP_KERNEL));
        if (!epl)
            return -ENOMEM;
        be32 addr = cpu_to_be32(offset - start);
        ethtool_cmis_cdb_cmd_args args = {};
        ethtool_cmis_cdb_compose_args(&args, ETHTOOL_CMIS_CDB_CMD_WRITE_FW_BLOCK_EPL, reinterpret_cast<u8 *>(&addr),
                                      sizeof(addr), epl, u16(n), fw_mng->max_duration_write,
                                      cdb->read_write_len_ext, 1, 0, CDB_F_COMPLETION_VALID | CDB_F_STATUS_VALID);
        int err = ethtool_cmis_cdb_execute_cmd(fw_update->dev, &args);
        kfree(epl);
        if (err < 0) {
            ethnl_module_fw_flash_ntf_err(fw_update->dev, &fw_update->ntf_params, "Write FW block EPL command failed",
                                          args.err_msg);
            return err;
        }
    }
    return 0;
}

int cmis_fw_update_simple_cmd(ethtool_cmis_cdb *cdb, ethtool_cmis_fw_update_params *fw_update, u16 cmd,
                              const u8 *lpl, u8 lpl_len, u16 max_duration, u8 flags, const char *what)
{
    ethtool_cmis_cdb_cmd_args args = {};
    ethtool_cmis_cdb_compose_args(&args, cmd, lpl, lpl_len, nullptr, 0, max_duration, cdb->read_write_len_ext, 1000,
                                  0, flags);
    int err = ethtool_cmis_cdb_execute_cmd(fw_update->dev, &args);
    if (err < 0)
        ethnl_module_fw_flash_ntf_err(fw_update->dev, &fw_update->ntf_params, what, args.err_msg);
    return err;
}

int cmis_fw_update_complete_download(ethtool_cmis_cdb *cdb, ethtool_cmis_fw_update_params *fw_update,
                                     const cmis_fw_update_fw_mng_features *fw_mng)
{
    return cmis_fw_update_simple_cmd(cdb, fw_update, ETHTOOL_CMIS_CDB_CMD_COMPLETE_FW_DOWNLOAD, nullptr, 0,
                                     fw_mng->max_duration_complete, CDB_F_COMPLETION_VALID | CDB_F_STATUS_VALID,
                                     "Complete FW download command failed");
}

bool module_is_ready(u8 data)
{
    // Module state in bits 1-3: low power (1) or ready (3).
    return (data & 0x0a) == 0x02;
}

int cmis_fw_update_wait_module_ready(ethtool_cmis_fw_update_params *fw_update)
{
    u8 state = 0;
    int err = ethtool_cmis_wait_for_cond(fw_update->dev, CDB_F_MODULE_STATE_VALID, CDB_F_MODULE_STATE_VALID,
                                         CMIS_MODULE_READY_MAX_DURATION_MSEC, CMIS_MODULE_STATE_OFFSET,
                                         module_is_ready, nullptr, &state);
    if (err < 0)
        ethnl_module_fw_flash_ntf_err(fw_update->dev, &fw_update->ntf_params,
                                      "Module is not ready on time after reset", nullptr);
    return err;
}

int cmis_fw_update_run_image(ethtool_cmis_cdb *cdb, ethtool_cmis_fw_update_params *fw_update)
{
    const u8 pl[4] = {}; // image 0, no reset delay
    int err = cmis_fw_update_simple_cmd(cdb, fw_update, ETHTOOL_CMIS_CDB_CMD_RUN_FW_IMAGE, pl, sizeof(pl),
                                        cdb->max_completion_time, CDB_F_MODULE_STATE_VALID, "Run image command failed");
    if (err < 0)
        return err;
    return cmis_fw_update_wait_module_ready(fw_update);
}

int cmis_fw_update_commit_image(ethtool_cmis_cdb *cdb, ethtool_cmis_fw_update_params *fw_update)
{
    return cmis_fw_update_simple_cmd(cdb, fw_update, ETHTOOL_CMIS_CDB_CMD_COMMIT_FW_IMAGE, nullptr, 0,
                                     cdb->max_completion_time, CDB_F_COMPLETION_VALID | CDB_F_STATUS_VALID,
                                     "Commit image command failed");
}

int cmis_fw_update_reset(net_device *dev)
{
    u32 reset_data = ETH_RESET_MODULE_FW;
    netdev_lock_ops(dev);
    int ret = dev->ethtool_ops->reset(dev, &reset_data);
    netdev_unlock_ops(dev);
    return ret;
}

} // namespace

void ethtool_cmis_fw_update(ethtool_cmis_fw_update_params *fw_update)
{
    net_device *dev = fw_update->dev;
    ethnl_module_fw_flash_ntf_params *ntf = &fw_update->ntf_params;
    cmis_fw_update_fw_mng_features fw_mng = {};
    ethtool_cmis_cdb *cdb = ethtool_cmis_cdb_init(dev, &fw_update->params, ntf);
    int err;
    if (IS_ERR(cdb))
        goto err_send_ntf;
    ethnl_module_fw_flash_ntf_start(dev, ntf);
    err = cmis_fw_update_fw_mng_features_get(cdb, dev, &fw_mng, ntf);
    if (err < 0)
        goto err_cdb_fini;
    err = cmis_fw_update_start_download(cdb, fw_update, &fw_mng);
    if (err < 0)
        goto err_cdb_fini;
    if (fw_mng.write_mechanism == CMIS_CDB_FW_WRITE_MECHANISM_LPL)
        err = cmis_fw_update_write_image_lpl(cdb, fw_update, &fw_mng);
    else
        err = cmis_fw_update_write_image_epl(cdb, fw_update, &fw_mng);
    if (err < 0)
        goto err_cdb_fini;
    err = cmis_fw_update_complete_download(cdb, fw_update, &fw_mng);
    if (err < 0)
        goto err_cdb_fini;
    err = cmis_fw_update_run_image(cdb, fw_update);
    if (err < 0)
        goto err_cdb_fini;
    // The module restarted with the new image.
    ethtool_cmis_cdb_fini(cdb);
    cdb = ethtool_cmis_cdb_init(dev, &fw_update->params, ntf);
    if (IS_ERR(cdb))
        goto err_send_ntf;
    err = cmis_fw_update_commit_image(cdb, fw_update);
    if (err < 0)
        goto err_cdb_fini;
    err = cmis_fw_update_reset(dev);
    if (err < 0)
        goto err_cdb_fini;
    ethnl_module_fw_flash_ntf_complete(dev, ntf);
    ethtool_cmis_cdb_fini(cdb);
    return;
err_cdb_fini:
    ethtool_cmis_cdb_fini(cdb);
err_send_ntf:
    ethnl_module_fw_flash_ntf_err(dev, ntf, nullptr, nullptr);
}

} // namespace vorel

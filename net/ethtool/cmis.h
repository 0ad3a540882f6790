// The CMIS command data block (CDB) engine and the module firmware update that runs over it:
// commands are written into module page 0x9f (their extended payload into pages 0xa0-0xaf)
// through the driver's page operations, and completion and status are polled from page 0.
#pragma once

#include "netlink.h"

#include <vorel/firmware.h>
#include <vorel/list.h>
#include <vorel/workqueue.h>

namespace vorel {

// Where progress notifications go: the requester's port, the sequence of the last one, and
// whether the requesting socket has closed.
struct ethnl_module_fw_flash_ntf_params {
    u32 portid;
    u32 seq;
    bool closed;
};

struct ethtool_module_fw_flash_params {
    u32 password;
    bool password_valid;
};

struct ethtool_cmis_fw_update_params {
    net_device *dev;
    ethtool_module_fw_flash_params params;
    ethnl_module_fw_flash_ntf_params ntf_params;
    const firmware *fw;
};

// One running flash (in the job list).
struct ethtool_module_fw_flash {
    list_head list;
    work_item work;
    ethtool_cmis_fw_update_params fw_update;
};

// What the CDB layer keeps of a module.
struct ethtool_cmis_cdb {
    u8 cmis_rev;
    u8 read_write_len_ext;
    u16 max_completion_time;
};
static_assert(sizeof(ethtool_cmis_cdb) == 4);

constexpr unsigned ETHTOOL_CMIS_CDB_LPL_MAX_PL_LENGTH = 120;
constexpr unsigned ETHTOOL_CMIS_CDB_EPL_MAX_PL_LENGTH = 2048;
constexpr u8 CMIS_CDB_REPLY_OFFSET = 0x86;

// The request as laid out in page 0x9f from byte 128.
struct ethtool_cmis_cdb_request {
    be16 id;
    be16 epl_len;
    u8 lpl_len;
    u8 chk_code;
    u8 resv1;
    u8 resv2;
    u8 payload[ETHTOOL_CMIS_CDB_LPL_MAX_PL_LENGTH];
};
static_assert(sizeof(ethtool_cmis_cdb_request) == 128);

enum : u8 {
    CDB_F_COMPLETION_VALID = 1 << 0,
    CDB_F_STATUS_VALID = 1 << 1,
    CDB_F_MODULE_STATE_VALID = 1 << 2,
};

struct ethtool_cmis_cdb_cmd_args {
    ethtool_cmis_cdb_request req;
    u8 *epl;            // the extended payload (epl_len bytes), or null
    u16 max_duration;   // ms, 0: 65535
    u16 msleep_pre_rpl; // ms before each wait
    u8 read_write_len_ext; // the local payload limit in bytes
    u8 rpl_exp_len;
    u8 flags;
    const char *err_msg;
};

// The CDB commands used.
enum : u16 {
    ETHTOOL_CMIS_CDB_CMD_QUERY_STATUS = 0x0000,
    ETHTOOL_CMIS_CDB_CMD_MODULE_FEATURES = 0x0040,
    ETHTOOL_CMIS_CDB_CMD_FW_MANAGMENT_FEATURES = 0x0041,
    ETHTOOL_CMIS_CDB_CMD_START_FW_DOWNLOAD = 0x0101,
    ETHTOOL_CMIS_CDB_CMD_WRITE_FW_BLOCK_LPL = 0x0103,
    ETHTOOL_CMIS_CDB_CMD_WRITE_FW_BLOCK_EPL = 0x0104,
    ETHTOOL_CMIS_CDB_CMD_COMPLETE_FW_DOWNLOAD = 0x0107,
    ETHTOOL_CMIS_CDB_CMD_RUN_FW_IMAGE = 0x0109,
    ETHTOOL_CMIS_CDB_CMD_COMMIT_FW_IMAGE = 0x010a,
};

ethtool_cmis_cdb *ethtool_cmis_cdb_init(net_device *dev, const ethtool_module_fw_flash_params *params,
                                        ethnl_module_fw_flash_ntf_params *ntf_params);
void ethtool_cmis_cdb_fini(ethtool_cmis_cdb *cdb);
void ethtool_cmis_cdb_compose_args(ethtool_cmis_cdb_cmd_args *args, u16 cmd, const u8 *lpl, u8 lpl_len, u8 *epl,
                                   u16 epl_len, u16 max_duration, u8 read_write_len_ext, u16 msleep_pre_rpl,
                                   u8 rpl_exp_len, u8 flags);
void ethtool_cmis_cdb_check_completion_flag(u8 cmis_rev, u8 *flags);
void ethtool_cmis_page_init(ethtool_module_eeprom *page_data, u8 page, u32 offset, u32 length);
u32 ethtool_cmis_get_max_lpl_size(u8 num_of_byte_octs);
int ethtool_cmis_cdb_execute_cmd(net_device *dev, ethtool_cmis_cdb_cmd_args *args);
// Polls the byte at offset of page 0 every 20 ms until cond says done (flag must be in flags).
int ethtool_cmis_wait_for_cond(net_device *dev, u8 flags, u8 flag, u16 max_duration, u32 offset,
                               bool (*cond_success)(u8), bool (*cond_fail)(u8), u8 *state);
void ethtool_cmis_fw_update(ethtool_cmis_fw_update_params *params);

// Progress notifications to the requester.
void ethnl_module_fw_flash_ntf_err(net_device *dev, ethnl_module_fw_flash_ntf_params *params, const char *err_msg,
                                   const char *sub_err_msg);
void ethnl_module_fw_flash_ntf_start(net_device *dev, ethnl_module_fw_flash_ntf_params *params);
void ethnl_module_fw_flash_ntf_complete(net_device *dev, ethnl_module_fw_flash_ntf_params *params);
void ethnl_module_fw_flash_ntf_in_progress(net_device *dev, ethnl_module_fw_flash_ntf_params *params, u64 done,
                                           u64 total);

} // namespace vorel

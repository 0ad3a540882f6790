// The USB Attached SCSI driver's records (uas.cpp): the information units, a command's state
// bits and the per-interface and per-command records.
#pragma once

#include "usb.h"

#include <vorel/scsi/scsi_common.h>
#include <vorel/scsi/scsi_proto.h>
#include <vorel/spinlock.h>

namespace vorel {

constexpr unsigned MAX_CMNDS = 256;
// Size of a whole sense_iu: 16 bytes of header plus the sense area, so SCSI_SENSE_BUFFERSIZE has
// to be 96. Changing either constant alone breaks the build at the assertion on sizeof(sense_iu).
constexpr unsigned UAS_STATUS_BUF = 112;

// Information units.
constexpr u8 IU_ID_COMMAND = 0x01, IU_ID_STATUS = 0x03, IU_ID_RESPONSE = 0x04, IU_ID_READ_READY = 0x06,
             IU_ID_WRITE_READY = 0x07;
constexpr u8 RC_TMF_NOT_SUPPORTED = 0x04, RC_TMF_SUCCEEDED = 0x08, RC_INCORRECT_LUN = 0x09;
constexpr u8 UAS_SIMPLE_TAG = 0;

// The four bytes that the other units also begin with, so a received buffer can be read as an iu
// to learn its iu_id and tag before choosing the full layout.
struct iu {
    u8 iu_id;
    u8 rsvd1;
    be16 tag;
} __packed;

struct command_iu {
    u8 iu_id;
    u8 rsvd1;
    be16 tag;
    u8 prio_attr;
    u8 rsvd5;
    u8 len;
    u8 rsvd7;
    scsi_lun lun;
    u8 cdb[16];
} __packed;

struct sense_iu {
    u8 iu_id;
    u8 rsvd1;
    be16 tag;
    be16 status_qual;
    u8 status;
    u8 rsvd7[7];
    be16 len;
    u8 sense[SCSI_SENSE_BUFFERSIZE];
} __packed;

struct response_iu {
    u8 iu_id;
    u8 rsvd1;
    be16 tag;
    u8 add_response_info[3];
    u8 response_code;
} __packed;

// These records are laid over bytes exchanged with the device, so packing, field order and
// big-endian fields are fixed. command_iu, for example, adds up as 8 + 8 for lun + 16 for cdb =
// 32.
static_assert(sizeof(iu) == 4);
static_assert(sizeof(command_iu) == 32);
static_assert(__builtin_offsetof(sense_iu, len) == 14 && __builtin_offsetof(sense_iu, sense) == 16);
static_assert(sizeof(sense_iu) == UAS_STATUS_BUF);
static_assert(sizeof(response_iu) == 8);

// Command state bits.
constexpr u32 SUBMIT_STATUS_URB = 0x2, ALLOC_DATA_IN_URB = 0x4, SUBMIT_DATA_IN_URB = 0x8,
              ALLOC_DATA_OUT_URB = 0x10, SUBMIT_DATA_OUT_URB = 0x20, ALLOC_CMD_URB = 0x40, SUBMIT_CMD_URB = 0x80,
              COMMAND_INFLIGHT = 0x100, DATA_IN_URB_INFLIGHT = 0x200, DATA_OUT_URB_INFLIGHT = 0x400,
              COMMAND_ABORTED = 0x800, IS_IN_WORK_LIST = 0x1000;

struct uas_dev_info {
    usb_interface *intf;
    usb_device *udev;
    usb_anchor cmd_urbs;
    usb_anchor sense_urbs;
    usb_anchor data_urbs;
    u64 flags;
    int qdepth;
    int resetting;
    unsigned cmd_pipe, status_pipe, data_in_pipe, data_out_pipe;
    unsigned use_streams : 1;
    unsigned shutdown : 1;
    // Holds pointers only, at indexes 0 to MAX_CMNDS - 1.
    scsi_cmnd *cmnd[MAX_CMNDS];
    spinlock_t lock;
    work_item work;
    work_item scan_work;
};

struct uas_cmd_info {
    // An OR of the command state bits above, which don't overlap: SUBMIT_CMD_URB |
    // COMMAND_INFLIGHT is 0x180.
    u32 state;
    u32 uas_tag;
    urb *cmd_urb;
    urb *data_in_urb;
    urb *data_out_urb;
};

} // namespace vorel

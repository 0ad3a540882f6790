// The SCSI generic devices' user interface: the version-3 request header (also SG_IO's), the
// older header that a request's command and data follow, the records of the identifier and
// request-table ioctls, and the ioctl numbers and flags.  Records are laid out for the 32-bit
// ABI.
#pragma once

#include <uapi/vorel/types.h>

// Version-3 header (interface id 'S'): [i] set by the caller, [o] filled in by the driver.
struct sg_io_hdr {
    int interface_id;      // [i] 'S'
    int dxfer_direction;   // [i] SG_DXFER_
    __u8 cmd_len;          // [i] command length
    __u8 mx_sb_len;        // [i] most sense bytes to write
    __u16 iovec_count;     // [i] 0: dxferp is a plain buffer
    unsigned dxfer_len;    // [i] data length
    void *dxferp;          // [i] data buffer or I/O vector
    __u8 *cmdp;            // [i] command
    void *sbp;             // [i] sense buffer
    unsigned timeout;      // [i] milliseconds
    unsigned flags;        // [i] SG_FLAG_
    int pack_id;           // [i/o]
    void *usr_ptr;         // [i/o]
    __u8 status;           // [o] SCSI status byte
    __u8 masked_status;    // [o] (status >> 1) & 0x7f
    __u8 msg_status;       // [o]
    __u8 sb_len_wr;        // [o] sense bytes written
    __u16 host_status;     // [o]
    __u16 driver_status;   // [o]
    int resid;             // [o] residual count
    unsigned duration;     // [o] milliseconds
    unsigned info;         // [o] SG_INFO_
};

// The older header: 36 bytes, followed in a write by the command and the data to send.
struct sg_header {
    int pack_len;              // [o] the reply length
    int reply_len;             // [i] the expected reply with this header; negative: a sg_io_hdr
    int pack_id;               // [i/o]
    int result;                // [o] 0 or a positive error number
    unsigned int twelve_byte : 1;     // [i/o] opcodes 0xc0 and above take 12-byte commands
    unsigned int target_status : 5;   // [o] masked status
    unsigned int host_status : 8;     // [o]
    unsigned int driver_status : 8;   // [o]
    unsigned int other_flags : 10;    // always 0
    unsigned char sense_buffer[16];   // [o] first sense bytes
};

// SG_GET_SCSI_ID's record.
struct sg_scsi_id {
    int host_no;
    int channel;
    int scsi_id;
    int lun;
    int scsi_type;
    short h_cmd_per_lun;
    short d_queue_depth;
    int unused[2];
};

// One of SG_GET_REQUEST_TABLE's 16 records.
struct sg_req_info {
    char req_state;     // 0 free, 1 running, 2 completed and unread, 3 being read
    char orphan;
    char sg_io_owned;
    char problem;
    int pack_id;
    void *usr_ptr;
    unsigned int duration;
    int unused;
};

#define SG_DXFER_NONE (-1)
#define SG_DXFER_TO_DEV (-2)
#define SG_DXFER_FROM_DEV (-3)
#define SG_DXFER_TO_FROM_DEV (-4)
#define SG_DXFER_UNKNOWN (-5)

#define SG_FLAG_DIRECT_IO 0x1u
#define SG_FLAG_MMAP_IO 0x4u
#define SG_FLAG_Q_AT_TAIL 0x10u
#define SG_FLAG_Q_AT_HEAD 0x20u

#define SG_INFO_CHECK 0x1u
#define SG_INFO_DIRECT_IO 0x2u

#define SG_SET_TIMEOUT 0x2201
#define SG_GET_TIMEOUT 0x2202
#define SG_EMULATED_HOST 0x2203
#define SG_SET_TRANSFORM 0x2204
#define SG_GET_TRANSFORM 0x2205
#define SG_GET_COMMAND_Q 0x2270
#define SG_SET_COMMAND_Q 0x2271
#define SG_GET_RESERVED_SIZE 0x2272
#define SG_SET_RESERVED_SIZE 0x2275
#define SG_GET_SCSI_ID 0x2276
#define SG_SET_FORCE_LOW_DMA 0x2279
#define SG_GET_LOW_DMA 0x227a
#define SG_SET_FORCE_PACK_ID 0x227b
#define SG_GET_PACK_ID 0x227c
#define SG_GET_NUM_WAITING 0x227d
#define SG_SET_DEBUG 0x227e
#define SG_GET_SG_TABLESIZE 0x227f
#define SG_GET_VERSION_NUM 0x2282
#define SG_NEXT_CMD_LEN 0x2283
#define SG_SCSI_RESET 0x2284
#define SG_IO 0x2285
#define SG_GET_REQUEST_TABLE 0x2286
#define SG_SET_KEEP_ORPHAN 0x2287
#define SG_GET_KEEP_ORPHAN 0x2288
#define SG_GET_ACCESS_COUNT 0x2289

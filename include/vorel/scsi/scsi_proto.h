// What the SCSI standards fix for every initiator: operation codes, SAM status codes, sense
// keys, peripheral device types, and the parts of the mid layer's status word (host byte and
// mid-layer status) that host drivers set.
#pragma once

#include <vorel/types.h>

namespace vorel {

// Operation codes.
enum : u8 {
    TEST_UNIT_READY = 0x00,
    REQUEST_SENSE = 0x03,
    READ_6 = 0x08,
    WRITE_6 = 0x0a,
    INQUIRY = 0x12,
    MODE_SELECT = 0x15,
    MODE_SENSE = 0x1a,
    START_STOP = 0x1b,
    SEND_DIAGNOSTIC = 0x1d,
    ALLOW_MEDIUM_REMOVAL = 0x1e,
    READ_CAPACITY = 0x25,
    READ_10 = 0x28,
    WRITE_10 = 0x2a,
    SYNCHRONIZE_CACHE = 0x35,
    MODE_SELECT_10 = 0x55,
    MODE_SENSE_10 = 0x5a,
    VARIABLE_LENGTH_CMD = 0x7f,
    ATA_16 = 0x85,
    READ_16 = 0x88,
    WRITE_16 = 0x8a,
    SERVICE_ACTION_IN_16 = 0x9e,
    REPORT_LUNS = 0xa0,
    ATA_12 = 0xa1,
    MAINTENANCE_IN = 0xa3,
};
constexpr u8 MI_REPORT_SUPPORTED_OPERATION_CODES = 0x0c;
constexpr u16 READ_32 = 0x09, WRITE_32 = 0x0b; // service actions of VARIABLE_LENGTH_CMD

// SAM status codes.
enum : u8 {
    SAM_STAT_GOOD = 0x00,
    SAM_STAT_CHECK_CONDITION = 0x02,
    SAM_STAT_CONDITION_MET = 0x04,
    SAM_STAT_BUSY = 0x08,
    SAM_STAT_INTERMEDIATE = 0x10,
    SAM_STAT_INTERMEDIATE_CONDITION_MET = 0x14,
    SAM_STAT_RESERVATION_CONFLICT = 0x18,
    SAM_STAT_COMMAND_TERMINATED = 0x22,
    SAM_STAT_TASK_SET_FULL = 0x28,
    SAM_STAT_ACA_ACTIVE = 0x30,
    SAM_STAT_TASK_ABORTED = 0x40,
};

// Sense keys.
enum : u8 {
    NO_SENSE = 0x00,
    RECOVERED_ERROR = 0x01,
    NOT_READY = 0x02,
    MEDIUM_ERROR = 0x03,
    HARDWARE_ERROR = 0x04,
    ILLEGAL_REQUEST = 0x05,
    UNIT_ATTENTION = 0x06,
    DATA_PROTECT = 0x07,
    BLANK_CHECK = 0x08,
    VENDOR_SPECIFIC = 0x09,
    COPY_ABORTED = 0x0a,
    ABORTED_COMMAND = 0x0b,
    VOLUME_OVERFLOW = 0x0d,
    MISCOMPARE = 0x0e,
    COMPLETED = 0x0f,
};

// Peripheral device types.
enum : u8 {
    TYPE_DISK = 0x00,
    TYPE_TAPE = 0x01,
    TYPE_PROCESSOR = 0x03,
    TYPE_WORM = 0x04,
    TYPE_ROM = 0x05,
    TYPE_MOD = 0x07,
    TYPE_RBC = 0x0e,
    TYPE_ZBC = 0x14,
    TYPE_WLUN = 0x1e,
    TYPE_NO_LUN = 0x1f,
};

// Host bytes (byte 2 of the status word).
enum : u8 {
    DID_OK = 0x00,
    DID_NO_CONNECT = 0x01,
    DID_BUS_BUSY = 0x02,
    DID_TIME_OUT = 0x03,
    DID_BAD_TARGET = 0x04,
    DID_ABORT = 0x05,
    DID_PARITY = 0x06,
    DID_ERROR = 0x07,
    DID_RESET = 0x08,
    DID_BAD_INTR = 0x09,
    DID_PASSTHROUGH = 0x0a,
    DID_SOFT_ERROR = 0x0b,
    DID_IMM_RETRY = 0x0c,
    DID_REQUEUE = 0x0d,
    DID_TRANSPORT_DISRUPTED = 0x0e,
    DID_TRANSPORT_FAILFAST = 0x0f,
    DID_TRANSPORT_MARGINAL = 0x14,
};

// Mid-layer status (byte 1 of the status word).
enum : u8 {
    SCSIML_STAT_OK = 0x00,
    SCSIML_STAT_RESV_CONFLICT = 0x01,
    SCSIML_STAT_NOSPC = 0x02,
    SCSIML_STAT_MED_ERROR = 0x03,
    SCSIML_STAT_TGT_FAILURE = 0x04,
    SCSIML_STAT_DL_TIMEOUT = 0x05,
};

constexpr unsigned SCSI_SENSE_BUFFERSIZE = 96;
constexpr unsigned SCSI_MAX_VARLEN_CDB_SIZE = 32;

// The parts of a status word.
inline u8 status_byte(int result) { return u8(result & 0xff); }
inline u8 host_byte(int result) { return u8((result >> 16) & 0xff); }
inline u8 scsi_ml_byte(int result) { return u8((result >> 8) & 0xff); }

} // namespace vorel

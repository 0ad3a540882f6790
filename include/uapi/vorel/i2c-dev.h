// The I2C character device for programs (/dev/i2c-%d): the ioctl numbers, the combined-transfer
// and SMBus request records and the message flags they carry.  Pointers are 32 bits, records
// big-endian.
#pragma once

#include <uapi/vorel/types.h>

#define I2C_RETRIES 0x0701
#define I2C_TIMEOUT 0x0702
#define I2C_SLAVE 0x0703
#define I2C_TENBIT 0x0704
#define I2C_FUNCS 0x0705
#define I2C_SLAVE_FORCE 0x0706
#define I2C_RDWR 0x0707
#define I2C_PEC 0x0708
#define I2C_SMBUS 0x0720

#define I2C_RDWR_IOCTL_MAX_MSGS 42

// Message flags (I2C_DEV_M_*) and SMBus transaction numbers as the ioctls take them.
#define I2C_DEV_M_RD 0x0001
#define I2C_DEV_M_TEN 0x0010
#define I2C_DEV_M_RECV_LEN 0x0400
#define I2C_DEV_SMBUS_WRITE 0
#define I2C_DEV_SMBUS_READ 1
#define I2C_DEV_SMBUS_QUICK 0
#define I2C_DEV_SMBUS_BYTE 1
#define I2C_DEV_SMBUS_BYTE_DATA 2
#define I2C_DEV_SMBUS_WORD_DATA 3
#define I2C_DEV_SMBUS_PROC_CALL 4
#define I2C_DEV_SMBUS_BLOCK_DATA 5
#define I2C_DEV_SMBUS_I2C_BLOCK_BROKEN 6
#define I2C_DEV_SMBUS_BLOCK_PROC_CALL 7
#define I2C_DEV_SMBUS_I2C_BLOCK_DATA 8
#define I2C_DEV_SMBUS_BLOCK_MAX 32

struct i2c_dev_message {
    __u16 addr;
    __u16 flags;
    __u16 len;
    __u16 reserved;
    __u32 buf;
};

struct i2c_dev_rdwr_request {
    __u32 msgs;
    __u32 nmsgs;
};

struct i2c_dev_smbus_request {
    __u8 read_write;
    __u8 command;
    __u16 reserved;
    __u32 size;
    __u32 data;
};

union i2c_dev_smbus_data {
    __u8 byte;
    __u16 word;
    __u8 block[I2C_DEV_SMBUS_BLOCK_MAX + 2];
};

static_assert(sizeof(struct i2c_dev_message) == 12, "message record");
static_assert(sizeof(struct i2c_dev_rdwr_request) == 8, "combined-transfer request");
static_assert(sizeof(struct i2c_dev_smbus_request) == 12, "SMBus request");
static_assert(sizeof(union i2c_dev_smbus_data) == 34, "SMBus data");

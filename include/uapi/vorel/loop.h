// The loop devices' user interface: the device and control ioctls, the status records (the old
// 140-byte one and the 64-bit 232-byte one), the configuration record and the device flags.
#pragma once

#include <uapi/vorel/types.h>

#define LO_NAME_SIZE 64
#define LO_KEY_SIZE 32

#define LO_FLAGS_READ_ONLY 0x01u
#define LO_FLAGS_AUTOCLEAR 0x04u
#define LO_FLAGS_PARTSCAN 0x08u
#define LO_FLAGS_DIRECT_IO 0x10u

#define LOOP_SET_FD 0x4C00u
#define LOOP_CLR_FD 0x4C01u
#define LOOP_SET_STATUS 0x4C02u
#define LOOP_GET_STATUS 0x4C03u
#define LOOP_SET_STATUS64 0x4C04u
#define LOOP_GET_STATUS64 0x4C05u
#define LOOP_CHANGE_FD 0x4C06u
#define LOOP_SET_CAPACITY 0x4C07u
#define LOOP_SET_DIRECT_IO 0x4C08u
#define LOOP_SET_BLOCK_SIZE 0x4C09u
#define LOOP_CONFIGURE 0x4C0Au

#define LOOP_CTL_ADD 0x4C80u
#define LOOP_CTL_REMOVE 0x4C81u
#define LOOP_CTL_GET_FREE 0x4C82u

// 140 bytes.
struct loop_status_record_old {
    __s32 lo_number;
    __u32 lo_device;
    __u32 lo_inode;
    __u32 lo_rdevice;
    __s32 lo_offset;
    __s32 lo_encrypt_type;
    __s32 lo_encrypt_key_size;
    __s32 lo_flags;
    char lo_name[LO_NAME_SIZE];
    __u8 lo_encrypt_key[LO_KEY_SIZE];
    __u32 lo_init[2];
    char reserved[4];
};

// 232 bytes.
struct loop_status_record {
    __u64 lo_device;
    __u64 lo_inode;
    __u64 lo_rdevice;
    __u64 lo_offset;
    __u64 lo_sizelimit;
    __u32 lo_number;
    __u32 lo_encrypt_type;
    __u32 lo_encrypt_key_size;
    __u32 lo_flags;
    __u8 lo_file_name[LO_NAME_SIZE];
    __u8 lo_crypt_name[LO_NAME_SIZE];
    __u8 lo_encrypt_key[LO_KEY_SIZE];
    __u64 lo_init[2];
};

// 304 bytes.
struct loop_config_record {
    __u32 fd;
    __u32 block_size;
    struct loop_status_record info;
    __u64 __reserved[8];
};

static_assert(sizeof(struct loop_status_record_old) == 140, "old status record");
static_assert(sizeof(struct loop_status_record) == 232, "status record");
static_assert(sizeof(struct loop_config_record) == 304, "configuration record");

// System V IPC for programs: the get flags shared by message queues, semaphore arrays and
// shared-memory segments, the control commands common to the three kinds, and the permission
// records the control commands read and write (big-endian, 32-bit layout).
#pragma once

#include <uapi/vorel/types.h>

// The key of an object only its creator's identifier reaches.
#define IPC_KEY_PRIVATE 0
// Get flags: the low 9 bits are the new object's permission bits.
#define IPC_GET_CREATE 0x200
#define IPC_GET_EXCLUSIVE 0x400
// Operations that would wait fail at once instead.
#define IPC_NO_WAIT 0x800

// Control commands.
#define IPC_CMD_REMOVE 0
#define IPC_CMD_SET 1
#define IPC_CMD_STAT 2
#define IPC_CMD_INFO 3
// Or-ed into a command: the 64-bit records (the individual control calls always use them).
#define IPC_RECORD_64 0x100

// The 64-bit permission record.
struct ipc64_perm_record {
    __s32 key;
    __u32 uid;
    __u32 gid;
    __u32 cuid;
    __u32 cgid;
    __u32 mode;
    __u32 seq;
    __u32 pad;
    __u64 reserved1;
    __u64 reserved2;
};

// The old permission record.
struct ipc_perm_record_old {
    __s32 key;
    __u32 uid;
    __u32 gid;
    __u32 cuid;
    __u32 cgid;
    __u32 mode;
    __u16 seq;
    __u16 pad;
};

#ifdef __cplusplus
static_assert(sizeof(struct ipc64_perm_record) == 48);
static_assert(sizeof(struct ipc_perm_record_old) == 28);
#endif

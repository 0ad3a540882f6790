// System V message queues for programs: the receive flags, the control commands of queues and
// the records msgctl reads and writes (big-endian, 32-bit layout).  A message buffer is a
// signed 32-bit type (at least 1 when sending) followed by the text.
#pragma once

#include <uapi/vorel/ipc.h>
#include <uapi/vorel/types.h>

// Receive flags (with IPC_NO_WAIT).
#define MSG_TRUNCATE 0x1000     // a longer message is cut to the buffer instead of failing
#define MSG_OTHER_TYPE 0x2000   // a positive type asks for the first message of another type
#define MSG_BY_POSITION 0x4000  // copy by position: not supported

// Queue control commands (with the common ones of ipc.h).
#define MSG_CMD_STAT_INDEX 11     // status of the queue at an index; returns its identifier
#define MSG_CMD_USAGE 12          // the limits record with the namespace's usage
#define MSG_CMD_STAT_INDEX_ANY 13 // as 11 without the read-permission check

// The 64-bit queue record.
struct msqid64_record {
    struct ipc64_perm_record msg_perm;
    __u32 msg_stime_high;
    __u32 msg_stime;
    __u32 msg_rtime_high;
    __u32 msg_rtime;
    __u32 msg_ctime_high;
    __u32 msg_ctime;
    __u32 msg_cbytes;
    __u32 msg_qnum;
    __u32 msg_qbytes;
    __s32 msg_lspid;
    __s32 msg_lrpid;
    __u32 reserved4;
    __u32 reserved5;
    __u32 pad;
};

// The old queue record.
struct msqid_record_old {
    struct ipc_perm_record_old msg_perm;
    __u32 msg_first; // unused pointers
    __u32 msg_last;
    __u32 msg_stime;
    __u32 msg_rtime;
    __u32 msg_ctime;
    __u32 msg_lcbytes;
    __u32 msg_lqbytes;
    __u16 msg_cbytes; // 0xffff when larger
    __u16 msg_qnum;
    __u16 msg_qbytes;
    __u16 msg_lspid;
    __u16 msg_lrpid;
    __u16 pad;
};

// The limits record of commands 3 and 12.
struct msginfo_record {
    __s32 msgpool;
    __s32 msgmap;
    __s32 msgmax;
    __s32 msgmnb;
    __s32 msgmni;
    __s32 msgssz;
    __s32 msgtql;
    __u16 msgseg;
    __u16 pad;
};

#ifdef __cplusplus
static_assert(sizeof(struct msqid64_record) == 104);
static_assert(sizeof(struct msqid_record_old) == 68);
static_assert(sizeof(struct msginfo_record) == 32);
#endif

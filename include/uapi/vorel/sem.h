// System V semaphore arrays for programs: the operation record and its flags, the control
// commands of arrays and the records semctl reads and writes (big-endian, 32-bit layout).
#pragma once

#include <uapi/vorel/ipc.h>
#include <uapi/vorel/types.h>

// Operation flags (with IPC_NO_WAIT): record an undo adjustment applied at exit.
#define SEM_UNDO 0x1000

// Array control commands (with the common ones of ipc.h).
#define SEM_CMD_GETPID 11
#define SEM_CMD_GETVAL 12
#define SEM_CMD_GETALL 13
#define SEM_CMD_GETNCNT 14
#define SEM_CMD_GETZCNT 15
#define SEM_CMD_SETVAL 16
#define SEM_CMD_SETALL 17
#define SEM_CMD_STAT_INDEX 18     // status of the array at an index; returns its identifier
#define SEM_CMD_USAGE 19          // the limits record with the namespace's usage
#define SEM_CMD_STAT_INDEX_ANY 20 // as 18 without the read-permission check

// The largest value of a semaphore.
#define SEM_VALUE_LIMIT 32767

// One operation.
struct sembuf_record {
    __u16 sem_num;
    __s16 sem_op;
    __s16 sem_flg;
};

// The 64-bit array record.
struct semid64_record {
    struct ipc64_perm_record sem_perm;
    __u32 sem_otime_high;
    __u32 sem_otime;
    __u32 sem_ctime_high;
    __u32 sem_ctime;
    __u32 sem_nsems;
    __u32 reserved3;
    __u32 reserved4;
    __u32 pad;
};

// The old array record.
struct semid_record_old {
    struct ipc_perm_record_old sem_perm;
    __u32 sem_otime;
    __u32 sem_ctime;
    __u32 sem_base; // unused pointers
    __u32 sem_pending;
    __u32 sem_pending_last;
    __u32 undo;
    __u16 sem_nsems;
    __u16 pad;
};

// The limits record of commands 3 and 19.
struct seminfo_record {
    __s32 semmap;
    __s32 semmni;
    __s32 semmns;
    __s32 semmnu;
    __s32 semmsl;
    __s32 semopm;
    __s32 semume;
    __s32 semusz;
    __s32 semvmx;
    __s32 semaem;
};

#ifdef __cplusplus
static_assert(sizeof(struct sembuf_record) == 6);
static_assert(sizeof(struct semid64_record) == 80);
static_assert(sizeof(struct semid_record_old) == 56);
static_assert(sizeof(struct seminfo_record) == 40);
#endif

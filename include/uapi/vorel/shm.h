// System V shared-memory segments for programs: the get and attach flags, the control commands
// of segments and the records shmctl reads and writes (big-endian, 32-bit layout).
#pragma once

#include <uapi/vorel/ipc.h>
#include <uapi/vorel/types.h>

// Get flags: huge pages (not available), no swap reservation.
#define SHM_HUGE_PAGES 0x800
#define SHM_NO_RESERVE 0x1000
// Attach flags.
#define SHM_READ_ONLY 0x1000
#define SHM_ROUND 0x2000   // round an unaligned address down
#define SHM_REPLACE 0x4000 // replace existing mappings
#define SHM_EXECUTE 0x8000
// Mode bits of the status records.
#define SHM_MODE_DESTROY 0x200 // removed while attached: destroyed at the last detach
#define SHM_MODE_LOCKED 0x400

// Segment control commands (with the common ones of ipc.h).
#define SHM_CMD_LOCK 11
#define SHM_CMD_UNLOCK 12
#define SHM_CMD_STAT_INDEX 13     // status of the segment at an index; returns its identifier
#define SHM_CMD_USAGE 14          // the usage record
#define SHM_CMD_STAT_INDEX_ANY 15 // as 13 without the read-permission check

// The 64-bit segment record.
struct shmid64_record {
    struct ipc64_perm_record shm_perm;
    __u32 shm_atime_high;
    __u32 shm_atime;
    __u32 shm_dtime_high;
    __u32 shm_dtime;
    __u32 shm_ctime_high;
    __u32 shm_ctime;
    __u32 reserved3;
    __u32 shm_segsz;
    __s32 shm_cpid;
    __s32 shm_lpid;
    __u32 shm_nattch;
    __u32 reserved5;
    __u32 reserved6;
    __u32 pad;
};

// The old segment record.
struct shmid_record_old {
    struct ipc_perm_record_old shm_perm;
    __s32 shm_segsz;
    __s32 shm_atime;
    __s32 shm_dtime;
    __s32 shm_ctime;
    __u16 shm_cpid;
    __u16 shm_lpid;
    __u16 shm_nattch;
    __u16 shm_unused;
    __u32 shm_unused2;
    __u32 shm_unused3;
};

// The limits record of command 3: 64-bit and old forms.
struct shminfo64_record {
    __u32 shmmax;
    __u32 shmmin;
    __u32 shmmni;
    __u32 shmseg;
    __u32 shmall;
    __u32 unused1;
    __u32 unused2;
    __u32 unused3;
    __u32 unused4;
};
struct shminfo_record_old {
    __s32 shmmax;
    __s32 shmmin;
    __s32 shmmni;
    __s32 shmseg;
    __s32 shmall;
};

// The usage record of command 14.
struct shm_info_record {
    __s32 used_ids;
    __u32 shm_tot;
    __u32 shm_rss;
    __u32 shm_swp;
    __u32 swap_attempts;
    __u32 swap_successes;
};

#ifdef __cplusplus
static_assert(sizeof(struct shmid64_record) == 104);
static_assert(sizeof(struct shmid_record_old) == 60);
static_assert(sizeof(struct shminfo64_record) == 36);
static_assert(sizeof(struct shminfo_record_old) == 20);
static_assert(sizeof(struct shm_info_record) == 24);
#endif

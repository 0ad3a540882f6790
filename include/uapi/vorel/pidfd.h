// Process file descriptors for programs: the flags of pidfd_open and of the files it makes, the
// ioctl commands of a pidfd and the process-information record.  Every field is in the
// processor's byte order.
#pragma once

#include <uapi/vorel/ioctl.h>
#include <uapi/vorel/types.h>

// pidfd_open flags, kept in the open file.
#define PIDFD_NONBLOCK 0x800   // non-blocking waits
#define PIDFD_THREAD 0x80      // the pidfd names one thread rather than the group
#define PIDFD_AUTOKILL 0x200   // closing the last descriptor kills the process

// Process-information record.
struct pidfd_info {
    __u64 mask; // in: the requested bits; out: the bits whose fields are valid
    __u64 cgroupid;
    __u32 pid;
    __u32 tgid;
    __u32 ppid;
    __u32 ruid;
    __u32 rgid;
    __u32 euid;
    __u32 egid;
    __u32 suid;
    __u32 sgid;
    __u32 fsuid;
    __u32 fsgid;
    __s32 exit_code;
    __u32 coredump_mask;
    __u32 coredump_signal;
    __u32 coredump_code;
    __u32 reserved;
    __u64 supported_mask;
};
static_assert(sizeof(struct pidfd_info) == 88 && __builtin_offsetof(struct pidfd_info, pid) == 16 &&
              __builtin_offsetof(struct pidfd_info, fsgid) == 56 && __builtin_offsetof(struct pidfd_info, exit_code) == 60 &&
              __builtin_offsetof(struct pidfd_info, coredump_code) == 72 &&
              __builtin_offsetof(struct pidfd_info, supported_mask) == 80);
// The smallest record a caller may pass.
#define PIDFD_INFO_SIZE_VER0 64

// Mask bits.
#define PIDFD_INFO_PID 0x01
#define PIDFD_INFO_CREDS 0x02
#define PIDFD_INFO_CGROUPID 0x04
#define PIDFD_INFO_EXIT 0x08
#define PIDFD_INFO_COREDUMP 0x10
#define PIDFD_INFO_SUPPORTED_MASK 0x20
#define PIDFD_INFO_COREDUMP_SIGNAL 0x40
#define PIDFD_INFO_COREDUMP_CODE 0x80
#define PIDFD_INFO_MASK_ALL 0xffu

// Coredump mask bits.
#define PIDFD_COREDUMPED 0x01
#define PIDFD_COREDUMP_SKIP 0x02
#define PIDFD_COREDUMP_USER 0x04
#define PIDFD_COREDUMP_ROOT 0x08

// ioctl commands (type 0xff).
#define PIDFS_IOCTL_MAGIC 0xff
#define PIDFD_GET_CGROUP_NAMESPACE _IO(PIDFS_IOCTL_MAGIC, 1)
#define PIDFD_GET_IPC_NAMESPACE _IO(PIDFS_IOCTL_MAGIC, 2)
#define PIDFD_GET_MNT_NAMESPACE _IO(PIDFS_IOCTL_MAGIC, 3)
#define PIDFD_GET_NET_NAMESPACE _IO(PIDFS_IOCTL_MAGIC, 4)
#define PIDFD_GET_PID_NAMESPACE _IO(PIDFS_IOCTL_MAGIC, 5)
#define PIDFD_GET_PID_FOR_CHILDREN_NAMESPACE _IO(PIDFS_IOCTL_MAGIC, 6)
#define PIDFD_GET_TIME_NAMESPACE _IO(PIDFS_IOCTL_MAGIC, 7)
#define PIDFD_GET_TIME_FOR_CHILDREN_NAMESPACE _IO(PIDFS_IOCTL_MAGIC, 8)
#define PIDFD_GET_USER_NAMESPACE _IO(PIDFS_IOCTL_MAGIC, 9)
#define PIDFD_GET_UTS_NAMESPACE _IO(PIDFS_IOCTL_MAGIC, 10)
#define PIDFD_GET_INFO _IOWR(PIDFS_IOCTL_MAGIC, 11, struct pidfd_info)
// The inode generation of any file (type 'v', number 1, a 32-bit result).
#define FS_IOC_GETVERSION _IOR('v', 1, __u32)
static_assert(PIDFD_GET_CGROUP_NAMESPACE == 0x2000ff01 && PIDFD_GET_UTS_NAMESPACE == 0x2000ff0a &&
              PIDFD_GET_INFO == 0xc058ff0b && FS_IOC_GETVERSION == 0x40047601);

// pidfs file handles: the 64-bit inode number in two words.
#define FILEID_PIDFS 0xfe

// Namespace files for programs: the ioctl commands of a namespace file (type 0xb7), the
// mount-namespace information record and the namespace file handle.  Every field is in the
// processor's byte order.
#pragma once

#include <uapi/vorel/ioctl.h>
#include <uapi/vorel/types.h>

// Mount-namespace information record.
struct mnt_ns_info {
    __u32 size;     // bytes the kernel filled
    __u32 nr_mounts; // mounts, the namespace's root mount not counted
    __u64 mnt_ns_id;
};
static_assert(sizeof(struct mnt_ns_info) == 16 && __builtin_offsetof(struct mnt_ns_info, mnt_ns_id) == 8);
#define MNT_NS_INFO_SIZE_VER0 16

#define NSIO 0xb7
#define NS_GET_USERNS _IO(NSIO, 0x1)
#define NS_GET_PARENT _IO(NSIO, 0x2)
#define NS_GET_NSTYPE _IO(NSIO, 0x3)
#define NS_GET_OWNER_UID _IO(NSIO, 0x4)
#define NS_GET_MNTNS_ID _IOR(NSIO, 0x5, __u64)
#define NS_GET_PID_FROM_PIDNS _IOR(NSIO, 0x6, int)
#define NS_GET_TGID_FROM_PIDNS _IOR(NSIO, 0x7, int)
#define NS_GET_PID_IN_PIDNS _IOR(NSIO, 0x8, int)
#define NS_GET_TGID_IN_PIDNS _IOR(NSIO, 0x9, int)
#define NS_MNT_GET_INFO _IOR(NSIO, 10, struct mnt_ns_info)
#define NS_MNT_GET_NEXT _IOR(NSIO, 11, struct mnt_ns_info)
#define NS_MNT_GET_PREV _IOR(NSIO, 12, struct mnt_ns_info)
#define NS_GET_ID _IOR(NSIO, 13, __u64)
static_assert(NS_GET_USERNS == 0x2000b701 && NS_GET_OWNER_UID == 0x2000b704 && NS_GET_MNTNS_ID == 0x4008b705 &&
              NS_GET_PID_FROM_PIDNS == 0x4004b706 && NS_GET_TGID_IN_PIDNS == 0x4004b709 &&
              NS_MNT_GET_INFO == 0x4010b70a && NS_MNT_GET_PREV == 0x4010b70c && NS_GET_ID == 0x4008b70d);

// Namespace file handle (type 0xf1, four words).
struct nsfs_file_handle {
    __u64 ns_id;
    __u32 ns_type;
    __u32 ns_inum;
};
static_assert(sizeof(struct nsfs_file_handle) == 16 && __builtin_offsetof(struct nsfs_file_handle, ns_inum) == 12);
#define FILEID_NSFS 0xf1

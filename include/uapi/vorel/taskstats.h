// Task statistics for programs: the "TASKSTATS" generic netlink family's commands and
// attributes, and the statistics record it sends for a task or a thread group (688 bytes,
// version 17, in host byte order) and the control-group task-state record.
#pragma once

#include <uapi/vorel/cgroupstats.h>
#include <uapi/vorel/types.h>

#define TASKSTATS_GENL_NAME "TASKSTATS"
#define TASKSTATS_GENL_VERSION 0x1
#define TASKSTATS_VERSION 17
#define TS_COMM_LEN 32

// Commands: requests 1 (task statistics, needs network administration) and 4 (control-group
// statistics); 2 and 5 are their replies, 2 also the exit notifications.
enum {
    TASKSTATS_CMD_UNSPEC = 0,
    TASKSTATS_CMD_GET = 1,
    TASKSTATS_CMD_NEW = 2,
    CGROUPSTATS_CMD_GET = 4,
    CGROUPSTATS_CMD_NEW = 5,
};

// Reply attributes: the two ids, the record, the nests of a pid and of a thread group.
enum {
    TASKSTATS_TYPE_UNSPEC = 0,
    TASKSTATS_TYPE_PID = 1,
    TASKSTATS_TYPE_TGID = 2,
    TASKSTATS_TYPE_STATS = 3,
    TASKSTATS_TYPE_AGGR_PID = 4,
    TASKSTATS_TYPE_AGGR_TGID = 5,
    TASKSTATS_TYPE_NULL = 6, // padding
};
#define TASKSTATS_TYPE_MAX TASKSTATS_TYPE_NULL

// Request attributes of command 1: an id (u32) or a CPU list text to register or deregister.
enum {
    TASKSTATS_CMD_ATTR_UNSPEC = 0,
    TASKSTATS_CMD_ATTR_PID = 1,
    TASKSTATS_CMD_ATTR_TGID = 2,
    TASKSTATS_CMD_ATTR_REGISTER_CPUMASK = 3,
    TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK = 4,
};
#define TASKSTATS_CMD_ATTR_MAX TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK

// Request attribute of command 4: a descriptor of a control-group directory (u32); reply
// attribute of command 5: the task-state record.
enum { CGROUPSTATS_CMD_ATTR_UNSPEC = 0, CGROUPSTATS_CMD_ATTR_FD = 1 };
#define CGROUPSTATS_CMD_ATTR_MAX CGROUPSTATS_CMD_ATTR_FD
enum { CGROUPSTATS_TYPE_UNSPEC = 0, CGROUPSTATS_TYPE_CGROUP_STATS = 1 };

// acct_flags bits.
#define TS_AFORK 0x01  // forked but did not exec
#define TS_ASU 0x02    // used super-user privileges
#define TS_ACORE 0x08  // dumped core
#define TS_AXSIG 0x10  // killed by a signal
#define TS_AGROUP 0x20 // the last thread of its group (exit notifications)

// The record. Fields the system does not keep (delay accounting) stay zero.
struct taskstats {
    __u16 version;
    __u16 pad0;
    __u32 exit_code;
    __u8 acct_flags;
    __u8 nice;
    __u8 pad1[6];
    __u64 delay_a[8];
    char comm[TS_COMM_LEN];
    __u8 sched_policy;
    __u8 pad2[7];
    __u32 uid;
    __u32 gid;
    __u32 pid;
    __u32 ppid;
    __u32 begin_time32;
    __u32 pad3;
    __u64 elapsed_us;
    __u64 user_us;
    __u64 system_us;
    __u64 minor_faults;
    __u64 major_faults;
    __u64 core_mem;       // resident-memory integral, MiB times microseconds
    __u64 virt_mem;       // virtual-memory integral, same unit
    __u64 hiwater_rss_kb; // peak resident size, KiB
    __u64 hiwater_vm_kb;  // peak virtual size, KiB
    __u64 read_chars;
    __u64 write_chars;
    __u64 read_syscalls;
    __u64 write_syscalls;
    __u64 read_bytes;
    __u64 write_bytes;
    __u64 cancelled_write_bytes;
    __u64 voluntary_switches;
    __u64 involuntary_switches;
    __u64 user_scaled_us;
    __u64 system_scaled_us;
    __u64 delay_b[5];
    __s64 begin_time; // seconds since the epoch
    __u64 delay_c[2];
    __u32 tgid;
    __u32 pad4;
    __u64 group_elapsed_us;
    __u64 exe_dev;
    __u64 exe_inode;
    __u64 delay_d[36];
};

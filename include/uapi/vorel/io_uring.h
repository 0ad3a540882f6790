// io_uring for programs: the setup record and its offset records, the submission and completion
// entries, the ring header layout and every flag word of io_uring_setup (425) and
// io_uring_enter (426).  Multi-byte fields are in the machine's (big-endian) order.
#pragma once

#include <uapi/vorel/types.h>

// Setup flags (ring_params.flags).
#define SETUP_POLLED_COMPLETIONS 0x1u
#define SETUP_SUBMIT_THREAD 0x2u
#define SETUP_THREAD_CPU 0x4u
#define SETUP_CQ_SIZE 0x8u
#define SETUP_CLAMP 0x10u
#define SETUP_SHARE_WORKERS 0x20u
#define SETUP_START_DISABLED 0x40u
#define SETUP_SUBMIT_ALL 0x80u
#define SETUP_COOPERATIVE 0x100u
#define SETUP_WORK_FLAG 0x200u
#define SETUP_BIG_SQE 0x400u
#define SETUP_BIG_CQE 0x800u
#define SETUP_ONE_SUBMITTER 0x1000u
#define SETUP_DEFERRED_WORK 0x2000u
#define SETUP_USER_MEMORY 0x4000u
#define SETUP_REGISTERED_FD_ONLY 0x8000u
#define SETUP_NO_INDEX_ARRAY 0x10000u
#define SETUP_HYBRID_POLL 0x20000u
#define SETUP_MIXED_CQE 0x40000u
#define SETUP_MIXED_SQE 0x80000u
#define SETUP_SQ_REWIND 0x100000u

// The feature word io_uring_setup returns.
#define RING_FEATURES 0x3ffffu

// mmap offsets of the ring memory and of the submission-entry array.
#define RING_OFF_SQ_RING 0x0u
#define RING_OFF_CQ_RING 0x8000000u
#define RING_OFF_SQES 0x10000000u
#define RING_OFF_PARAM_REGION 0x20000000u
#define RING_OFF_PBUF_RING 0x80000000u

// SQ flags word (ring offset 36) and CQ flags word (offset 40).
#define SQ_NEED_WAKEUP 0x1u
#define SQ_CQ_OVERFLOW 0x2u
#define SQ_TASKRUN 0x4u
#define CQ_EVENTFD_DISABLED 0x1u

// Submission-entry flags.
#define SQE_FIXED_FILE 0x1u
#define SQE_DRAIN 0x2u
#define SQE_LINK 0x4u
#define SQE_HARD_LINK 0x8u
#define SQE_ASYNC 0x10u
#define SQE_BUFFER_SELECT 0x20u
#define SQE_SKIP_SUCCESS 0x40u

// Completion-entry flags.
#define CQE_BUFFER 0x1u
#define CQE_MORE 0x2u
#define CQE_SOCK_DATA 0x4u
#define CQE_NOTIF 0x8u
#define CQE_BUF_PARTIAL 0x10u
#define CQE_SKIP 0x20u
#define CQE_BIG 0x8000u

// io_uring_enter flags.
#define ENTER_GETEVENTS 0x1u
#define ENTER_SQ_WAKEUP 0x2u
#define ENTER_SQ_WAIT 0x4u
#define ENTER_EXT_ARG 0x8u
#define ENTER_REGISTERED_RING 0x10u
#define ENTER_ABS_TIMER 0x20u
#define ENTER_EXT_ARG_REG 0x40u
#define ENTER_NO_IOWAIT 0x80u

// NOP's own flags (the SQE's rw_flags).
#define NOP_INJECT_RESULT 0x1u
#define NOP_FILE 0x2u
#define NOP_FIXED_FILE 0x4u
#define NOP_FIXED_BUFFER 0x8u
#define NOP_TW 0x10u
#define NOP_CQE32 0x20u

// Timeout flags (the SQE's rw_flags of TIMEOUT, LINK_TIMEOUT and TIMEOUT_REMOVE).
#define TIMEOUT_ABS 0x1u
#define TIMEOUT_UPDATE 0x2u
#define TIMEOUT_BOOTTIME 0x4u
#define TIMEOUT_REALTIME 0x8u
#define TIMEOUT_LINK_UPDATE 0x10u
#define TIMEOUT_ETIME_SUCCESS 0x20u
#define TIMEOUT_MULTISHOT 0x40u
#define TIMEOUT_IMMEDIATE 0x80u

// Cancel flags (the SQE's rw_flags of ASYNC_CANCEL, the flags of the synchronous cancel).
#define CANCEL_ALL 0x1u
#define CANCEL_FD 0x2u
#define CANCEL_ANY 0x4u
#define CANCEL_FD_FIXED 0x8u
#define CANCEL_USERDATA 0x10u
#define CANCEL_OP 0x20u

// Opcodes the core itself implements, and the waiting requests.
#define OP_NOP 0
#define OP_READV 1
#define OP_WRITEV 2
#define OP_READ_FIXED 4
#define OP_WRITE_FIXED 5
#define OP_POLL_ADD 6
#define OP_POLL_REMOVE 7
#define OP_TIMEOUT 11
#define OP_TIMEOUT_REMOVE 12
#define OP_ASYNC_CANCEL 14
#define OP_LINK_TIMEOUT 15
#define OP_FILES_UPDATE 20
#define OP_READ 22
#define OP_WRITE 23
#define OP_EPOLL_CTL 29
#define OP_READ_MULTISHOT 49
#define OP_WAITID 50
#define OP_FUTEX_WAIT 51
#define OP_FUTEX_WAKE 52
#define OP_FUTEX_WAITV 53
#define OP_EPOLL_WAIT 59
#define OP_READV_FIXED 60
#define OP_WRITEV_FIXED 61
#define OP_NOP128 63
#define OP_LAST 64

// Region descriptor flag.
#define REGION_USER 0x1u

struct ring_sq_offsets {
    __u32 head, tail, mask, entries, flags, dropped, index_array, reserved;
    __u64 user_address;
};

struct ring_cq_offsets {
    __u32 head, tail, mask, entries, overflow, cqes, flags, reserved;
    __u64 user_address;
};

struct ring_params {
    __u32 sq_size;
    __u32 cq_size;
    __u32 flags;
    __u32 thread_cpu;
    __u32 thread_idle_ms;
    __u32 features;
    __u32 share_fd;
    __u32 reserved[3];
    struct ring_sq_offsets sq_offsets;
    struct ring_cq_offsets cq_offsets;
};

struct io_uring_sqe {
    __u8 opcode;
    __u8 flags;
    __u16 ioprio;
    __s32 fd;
    __u64 off;
    __u64 addr;
    __u32 len;
    __u32 rw_flags;
    __u64 user_data;
    __u16 buf_index;
    __u16 personality;
    __u32 file_index;
    __u64 addr3;
    __u64 pad;
};

struct io_uring_cqe {
    __u64 user_data;
    __s32 res;
    __u32 flags;
};

// A 32-byte completion entry.
struct io_uring_cqe32 {
    __u64 user_data;
    __s32 res;
    __u32 flags;
    __u64 extra1;
    __u64 extra2;
};

struct region_desc {
    __u64 user_address;
    __u64 size;
    __u32 flags;
    __u32 id;
    __u64 mmap_offset;
    __u64 reserved[4];
};

// The extended argument of io_uring_enter with ENTER_EXT_ARG.
struct wait_arg {
    __u64 signal_mask;
    __u32 signal_mask_size;
    __u32 min_wait;
    __u64 timeout;
};

struct ring_timespec {
    __s64 tv_sec;
    __s64 tv_nsec;
};

struct registered_wait {
    struct ring_timespec timeout;
    __u32 min_wait;
    __u32 flags;
    __u64 signal_mask;
    __u32 signal_mask_size;
    __u32 pad[7];
};
#define REG_WAIT_TS 0x1u

// The record of the synchronous cancel (registration 24); a timeout of {-1, -1} waits without
// a limit.
struct sync_cancel_record {
    __u64 addr;
    __s32 fd;
    __u32 flags;
    struct ring_timespec timeout;
    __u8 opcode;
    __u8 pad[7];
    __u64 reserved[3];
};

#ifdef __cplusplus
static_assert(sizeof(struct ring_params) == 120);
static_assert(sizeof(struct io_uring_sqe) == 64);
static_assert(sizeof(struct io_uring_cqe) == 16);
static_assert(sizeof(struct io_uring_cqe32) == 32);
static_assert(sizeof(struct region_desc) == 64);
static_assert(sizeof(struct wait_arg) == 24);
static_assert(sizeof(struct registered_wait) == 64);
static_assert(sizeof(struct sync_cancel_record) == 64);
#endif

// io_uring_register (427) opcodes; bit 31 of the opcode word names the ring by its index in
// the caller's registered ring table.
#define REGISTER_BUFFERS 0
#define UNREGISTER_BUFFERS 1
#define REGISTER_FILES 2
#define UNREGISTER_FILES 3
#define REGISTER_EVENTFD 4
#define UNREGISTER_EVENTFD 5
#define REGISTER_FILES_UPDATE 6
#define REGISTER_EVENTFD_ASYNC 7
#define REGISTER_PROBE 8
#define REGISTER_PERSONALITY 9
#define UNREGISTER_PERSONALITY 10
#define REGISTER_RESTRICTIONS 11
#define REGISTER_ENABLE_RINGS 12
#define REGISTER_FILES2 13
#define REGISTER_FILES_UPDATE2 14
#define REGISTER_BUFFERS2 15
#define REGISTER_BUFFERS_UPDATE 16
#define REGISTER_IOWQ_AFF 17
#define UNREGISTER_IOWQ_AFF 18
#define REGISTER_IOWQ_MAX_WORKERS 19
#define REGISTER_RING_FDS 20
#define UNREGISTER_RING_FDS 21
#define REGISTER_PBUF_RING 22
#define UNREGISTER_PBUF_RING 23
#define REGISTER_SYNC_CANCEL 24
#define REGISTER_FILE_ALLOC_RANGE 25
#define REGISTER_PBUF_STATUS 26
#define REGISTER_NAPI 27
#define UNREGISTER_NAPI 28
#define REGISTER_CLOCK 29
#define REGISTER_CLONE_BUFFERS 30
#define REGISTER_SEND_MSG_RING 31
#define REGISTER_ZCRX_IFQ 32
#define REGISTER_RESIZE_RINGS 33
#define REGISTER_MEM_REGION 34
#define REGISTER_QUERY 35
#define REGISTER_ZCRX_CTRL 36
#define REGISTER_BPF_FILTER 37
#define REGISTER_LAST 38
#define REGISTER_USE_REGISTERED_RING 0x80000000u

// Restriction entry types.
#define RESTRICTION_REGISTER_OP 0
#define RESTRICTION_SQE_OP 1
#define RESTRICTION_SQE_FLAGS_ALLOWED 2
#define RESTRICTION_SQE_FLAGS_REQUIRED 3

struct ring_restriction {
    __u16 type;
    __u8 value; // a registration opcode, an SQE opcode or an SQE flag mask
    __u8 reserved;
    __u32 reserved2[3];
};

// The header of the task restrictions (registration 11 with fd -1), before its entries.
struct task_restriction {
    __u16 flags;
    __u16 nr_res;
    __u32 reserved[3];
    struct ring_restriction restrictions[];
};

#define PROBE_OP_SUPPORTED 0x1u

struct ring_probe_op {
    __u8 op;
    __u8 reserved;
    __u16 flags;
    __u32 reserved2;
};

struct ring_probe {
    __u8 last_op;
    __u8 ops_len;
    __u16 reserved;
    __u32 reserved2[3];
    struct ring_probe_op ops[];
};

// The wait clock (registration 29): 1 monotonic, 7 boot time.
struct ring_clock_register {
    __u32 clockid;
    __u32 reserved[3];
};

// Worker counts of registration 19: bounded, unbounded.
#define IOWQ_BOUND 0
#define IOWQ_UNBOUND 1

#define REGION_WAIT_ARG 0x1u

struct mem_region_reg {
    __u64 region_uptr; // a struct region_desc
    __u64 flags;
    __u64 reserved[2];
};

// An entry of the ring-descriptor registrations (20, 21).
#define RING_FD_ANY_SLOT 0xffffffffu
struct ring_fd_update {
    __u32 offset;
    __u32 reserved;
    __u64 data;
};

// Queries (registration 35): a chain of headers.
#define QUERY_OPCODES 0
#define QUERY_ZCRX 1
#define QUERY_SCQ 2
#define QUERY_LAST 3

struct query_hdr {
    __u64 next_entry;
    __u64 query_data;
    __u32 query_op;
    __u32 size;
    __s32 result;
    __u32 reserved[3];
};

struct query_opcode {
    __u32 nr_request_opcodes;
    __u32 nr_register_opcodes;
    __u64 feature_flags;
    __u64 ring_setup_flags;
    __u64 enter_flags;
    __u64 sqe_flags;
    __u32 nr_query_opcodes;
    __u32 pad;
};

struct query_zcrx {
    __u64 register_flags;
    __u64 area_flags;
    __u32 nr_ctrl_opcodes;
    __u32 rq_hdr_size;
    __u32 rq_hdr_alignment;
    __u32 features;
    __u64 reserved;
};

struct query_scq {
    __u64 hdr_size;
    __u64 hdr_alignment;
};

#ifdef __cplusplus
static_assert(sizeof(struct ring_restriction) == 16);
static_assert(sizeof(struct task_restriction) == 16);
static_assert(sizeof(struct ring_probe) == 16);
static_assert(sizeof(struct ring_probe_op) == 8);
static_assert(sizeof(struct ring_clock_register) == 16);
static_assert(sizeof(struct mem_region_reg) == 32);
static_assert(sizeof(struct ring_fd_update) == 16);
static_assert(sizeof(struct query_hdr) == 40);
static_assert(sizeof(struct query_opcode) == 48);
static_assert(sizeof(struct query_zcrx) == 40);
static_assert(sizeof(struct query_scq) == 16);
#endif

// io_uring's shared records: the ring instance, the request, the opcode row, the task context,
// the worker-pool item, the allocation cache and the memory region.  The code is in io_uring/.
#pragma once

#include <vorel/atomic64.h>
#include <vorel/blk_plug.h>
#include <vorel/completion.h>
#include <vorel/list.h>
#include <vorel/llist.h>
#include <vorel/mutex.h>
#include <vorel/percpu-refcount.h>
#include <vorel/spinlock.h>
#include <vorel/task_work.h>
#include <vorel/types.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>
#include <vorel/xarray.h>
#include <uapi/vorel/io_uring.h>

namespace vorel {

struct file;
struct page;
struct cred;
struct uid_cache;
struct mm_struct;
struct task_struct;
struct io_ring_ctx;
struct io_request;
struct io_task_ctx;
struct io_wq;
struct io_wq_hash;
struct eventfd_ctx;

// Request flags (bits 0-6 are the SQE flags), in their own namespace: the block layer has
// request flags of the same names.
namespace iou {
constexpr u64 REQ_FIXED_FILE = 0x1;
constexpr u64 REQ_DRAIN = 0x2;
constexpr u64 REQ_LINK = 0x4;
constexpr u64 REQ_HARD_LINK = 0x8;
constexpr u64 REQ_FORCE_ASYNC = 0x10;
constexpr u64 REQ_BUFFER_SELECT = 0x20;
constexpr u64 REQ_SKIP_CQE = 0x40;
constexpr u64 REQ_FAIL = 0x100;
constexpr u64 REQ_INFLIGHT = 0x200;
constexpr u64 REQ_FILE_POS = 0x400;
constexpr u64 REQ_NOWAIT = 0x800;
constexpr u64 REQ_LINK_TIMEOUT = 0x1000;
constexpr u64 REQ_NEED_CLEANUP = 0x2000;
constexpr u64 REQ_POLLED = 0x4000;
constexpr u64 REQ_POLL_SLEPT = 0x8000;
constexpr u64 REQ_BUFFER_SELECTED = 0x10000;
constexpr u64 REQ_BUFFER_RING = 0x20000;
constexpr u64 REQ_REISSUE = 0x40000;
constexpr u64 REQ_CREDS = 0x80000;
constexpr u64 REQ_REFCOUNT = 0x100000;
constexpr u64 REQ_ARM_LTIMEOUT = 0x200000;
constexpr u64 REQ_ASYNC_DATA = 0x400000;
constexpr u64 REQ_SKIP_LINK_CQES = 0x800000;
constexpr u64 REQ_SINGLE_POLL = 0x1000000;
constexpr u64 REQ_DOUBLE_POLL = 0x2000000;
constexpr u64 REQ_MULTISHOT = 0x4000000;
constexpr u64 REQ_APOLL_MULTISHOT = 0x8000000;
constexpr u64 REQ_CLEAR_POLLIN = 0x10000000;
constexpr u64 REQ_SUPPORT_NOWAIT = 0x20000000;
constexpr u64 REQ_ISREG = 0x40000000;
constexpr u64 REQ_POLL_NO_LAZY = 0x80000000;
constexpr u64 REQ_CAN_POLL = 1ull << 32;
constexpr u64 REQ_GROUP_EMPTY = 1ull << 33;
constexpr u64 REQ_NO_RECYCLE = 1ull << 34;
constexpr u64 REQ_COMMIT_PENDING = 1ull << 35;
constexpr u64 REQ_BUF_NODE = 1ull << 36;
constexpr u64 REQ_BUF_PARTIAL = 1ull << 37;
constexpr u64 REQ_HAS_META = 1ull << 38;
constexpr u64 REQ_IMPORT_AT_ISSUE = 1ull << 39;
constexpr u64 REQ_SQE_COPIED = 1ull << 40;
constexpr u64 REQ_IOPOLL = 1ull << 41;
// The file is borrowed from the submitting task's descriptor table, without a reference.
constexpr u64 REQ_FILE_BORROWED = 1ull << 42;
} // namespace iou

// Flags a request is started with (the submitting task or a worker).
constexpr unsigned ISSUE_COMPLETE_DEFER = 0x1;
constexpr unsigned ISSUE_UNLOCKED = 0x2;
constexpr unsigned ISSUE_MULTISHOT = 0x4;
constexpr unsigned ISSUE_WORKER = 0x8;
constexpr unsigned ISSUE_INLINE = 0x10;
constexpr unsigned ISSUE_BIG_SQE = 0x100;
constexpr unsigned ISSUE_BIG_CQE = 0x200;
constexpr unsigned ISSUE_POLLED = 0x400;
constexpr unsigned ISSUE_CANCEL = 0x800;
constexpr unsigned ISSUE_NONBLOCK = 0x80000000u;

// A start function's "the operation posts its completion later".
constexpr int IOU_ISSUE_SKIP_COMPLETE = -529;

// Opcode-row flags.
constexpr u16 OPDEF_NEEDS_FILE = 0x8000;
constexpr u16 OPDEF_PLUG = 0x4000;
constexpr u16 OPDEF_IOPRIO = 0x2000;
constexpr u16 OPDEF_IOPOLL = 0x1000;
constexpr u16 OPDEF_BUFFER_SELECT = 0x0800;
constexpr u16 OPDEF_HASH_REGULAR = 0x0400;
constexpr u16 OPDEF_UNBOUND_NONREG = 0x0200;
constexpr u16 OPDEF_POLL_IN = 0x0100;
constexpr u16 OPDEF_POLL_OUT = 0x0080;
constexpr u16 OPDEF_POLL_EXCLUSIVE = 0x0040;
constexpr u16 OPDEF_AUDIT_SKIP = 0x0020;
constexpr u16 OPDEF_VECTORED = 0x0010;
constexpr u16 OPDEF_BIG_SQE = 0x0008;

// How an opcode is started and how it is described, in one row.
struct io_opcode_def {
    u16 flags;
    u16 async_size;
    u16 filter_size;
    int (*issue)(io_request *req, unsigned issue_flags);
    int (*prep)(io_request *req, const io_uring_sqe *sqe);
    void (*filter_populate)(void *ctx, io_request *req);
    const char *name;
    void (*sqe_copy)(io_request *req);
    void (*cleanup)(io_request *req);
    void (*fail)(io_request *req);
};

// Worker-pool work flags.
constexpr u32 IO_WQ_WORK_CANCEL = 0x1;
constexpr u32 IO_WQ_WORK_HASHED = 0x2;
constexpr u32 IO_WQ_WORK_UNBOUND = 0x4;
constexpr u32 IO_WQ_WORK_CONCURRENT = 0x10;
constexpr unsigned IO_WQ_HASH_SHIFT = 24;
constexpr unsigned IO_WQ_HASH_BUCKETS = 32;

struct io_wq_work_item {
    io_wq_work_item *next;
    atomic_t flags;
    u32 cancel_seq;
};

// A memory region: pages, their kernel mapping, count and how they were had.
constexpr u32 IO_REGION_F_VMAP = 0x1;
constexpr u32 IO_REGION_F_USER_PROVIDED = 0x2;
constexpr u32 IO_REGION_F_SINGLE_REF = 0x4;

struct io_mem_region {
    page **pages;
    void *ptr;
    u32 nr_pages;
    u32 flags;
};

struct io_alloc_cache {
    void **entries;
    u32 nr_cached;
    u32 max_cached;
    u32 elem_size;
    u32 init_clear;
};

// Ring state bits (io_ring_ctx.state).
constexpr u32 RING_DRAIN_AFTER_LINK = 0x1;
constexpr u32 RING_SQE_RESTRICTED = 0x2;
constexpr u32 RING_REGISTER_RESTRICTED = 0x4;
constexpr u32 RING_COUNT_TIMEOUTS = 0x8;
constexpr u32 RING_DRAINING = 0x10;
constexpr u32 RING_HAS_EVENTFD = 0x20;
constexpr u32 RING_COMPLETES_IN_TASK = 0x40;
constexpr u32 RING_CQ_WITHOUT_LOCK = 0x80;
constexpr u32 RING_POLL_IN_ENTER = 0x100;
constexpr u32 RING_POLLWQ_ACTIVE = 0x200;
constexpr u32 RING_DRAIN_REFUSED = 0x400;
constexpr u32 RING_WORKER_LIMITS_SET = 0x1000;

// cq_check bits.
constexpr unsigned long IO_CHECK_CQ_OVERFLOW = 0x1;
constexpr unsigned long IO_CHECK_CQ_DROPPED = 0x2;

// The 48-byte header at the start of the ring memory.
struct io_ring_header {
    u32 sq_head, sq_tail, cq_head, cq_tail;
    u32 sq_mask, cq_mask, sq_entries, cq_entries;
    u32 sq_dropped, sq_flags, cq_flags, cq_overflow;
};
static_assert(sizeof(io_ring_header) == 48);

struct io_submit_batch {
    io_request *free_list;
    io_request *done_head;
    io_request *done_tail;
    io_request *link_head;
    io_request *link_last;
    blk_plug plug; // started by the first request of a batch of more than two that plugs
    bool plug_started;
    bool plug_wanted;
    bool cq_flush_needed;
    u16 submit_nr;
};

struct io_overflow_cqe {
    list_head list;
    io_uring_cqe32 cqe; // the last 16 bytes only for a big entry
};

struct io_ev_fd;
struct io_sq_data;
struct io_filter_set;
struct io_reg_buf;

// A slot of a fixed file or registered buffer table, shared by the table and by the requests
// using it; a non-zero tag is posted as a completion when the node is released.
constexpr u8 IORING_RSRC_FILE = 0;
constexpr u8 IORING_RSRC_BUFFER = 1;
struct io_rsrc_node {
    u8 type;
    atomic_t refs;
    u64 tag;
    union {
        unsigned long file_ptr; // the file, with its capability bits in bits 0-1
        io_reg_buf *buf;
    };
};

// An array of node pointers and its size.
struct io_rsrc_data {
    u32 nr;
    io_rsrc_node **nodes;
};

struct io_file_table {
    io_rsrc_data data;
    unsigned long *bitmap;
    u32 alloc_hint;
    u32 alloc_start, alloc_end;
};

// What a ring (or a task, for the rings it creates later) may register and submit.
struct restriction_record {
    unsigned long register_op[2]; // registration opcodes 0..37
    unsigned long sqe_op[3];      // SQE opcodes 0..64
    io_filter_set *bpf_filters;
    u8 sqe_flags_allowed;
    u8 sqe_flags_required;
    bool sqe_registered;
    bool register_registered;
    bool bpf_filters_cow; // the filter set is shared with the record this one was cloned from
};

// The state a loop step sees: it sets cq_wait_idx to the CQ tail it wants to wait for (0: no
// wait) before it returns.
struct io_loop_state {
    u32 cq_wait_idx;
};
// A loop step: 0 to go on, IO_LOOP_STOP to end the loop (io_uring_enter returns 0), anything
// else is an error (-EINVAL).
constexpr int IO_LOOP_STOP = 1;
using io_loop_fn = int (*)(io_ring_ctx *ctx, io_loop_state *state);

// Tracking modes of network busy polling.
constexpr u8 IO_NAPI_TRACKING_DYNAMIC = 0;
constexpr u8 IO_NAPI_TRACKING_STATIC = 1;
constexpr u8 IO_NAPI_TRACKING_INACTIVE = 255;

struct io_ring_ctx {
    // Configuration.
    u32 flags;
    u32 state;
    u32 work_signal_mode;
    task_struct *submitter;
    uid_cache *charge_user;
    mm_struct *charge_mm;

    // Ring memory.
    io_ring_header *ring_header;
    u32 *sq_index_array;
    void *sqe_array;
    u32 sq_entries;
    u32 cq_entries;
    io_mem_region ring_mem;
    io_mem_region sqe_mem;
    io_mem_region param_mem;
    void *cq_wait_arg; // the registered wait records (in param_mem), and their size
    size_t cq_wait_size;
    mutex region_lock;

    // Submission.
    mutex ring_lock;
    u32 sq_head_cache;
    io_submit_batch submit_batch;
    xarray personality_table; // ids 1..65535, each a credentials reference
    xarray buf_groups;        // provided-buffer groups by group id
    hlist_head cancelable_uring_cmd; // passthrough commands the driver marked cancelable
    u32 pers_next;
    restriction_record restrictions;
    list_head iopoll_list;

    // Completion.
    u32 cq_tail_cache;
    io_uring_cqe *cqe_next;
    io_uring_cqe *cqe_end;
    wait_queue_head cq_wait;
    wait_queue_head poll_wq;
    wait_queue_head sqo_sq_wait;
    unsigned long cq_check;
    list_head overflow_list;
    spinlock_t completion_lock;
    u32 cq_timeouts;
    io_ev_fd *ev_fd;
    int clockid; // the clock of CQ waits and their timeouts: monotonic or boot time
    llist_head deferred_work;
    llist_node *retry_work;
    u32 wait_target;
    bool pollwq_queued;
    callback_head poll_wq_task_work;

    // Request caches.
    u32 req_allocated;
    u32 drained_count;
    list_head defer_list;
    io_alloc_cache apoll_cache, netmsg_cache, rw_cache, cmd_cache;

    // Cancellation.
    hlist_head *poll_hash;
    u32 poll_hash_bits;
    atomic_t cancel_seq; // drawn once per cancellation pass

    // Timeouts: pending TIMEOUTs, armed linked timeouts, their lock (taken with interrupts
    // disabled) and the completion count of the last flush of counted timeouts.
    list_head timeout_list;
    list_head ltimeout_list;
    spinlock_t timeout_lock;
    u32 last_flush_seq;

    // The submission thread (SETUP_SUBMIT_THREAD): its shared record, the creator's
    // credentials, this ring's idle time in jiffies and its link in the record's ring list.
    io_sq_data *sq_data;
    const cred *sq_creds;
    u32 sq_thread_idle;
    list_head sqd_list;

    // Futex and waitid requests armed on this ring (linked by their hash_node), and the cache of
    // futex wait records.
    hlist_head futex_list;
    hlist_head waitid_list;
    io_alloc_cache futex_cache;

    // Network busy polling: the tracking mode (IO_NAPI_INACTIVE, dynamic or static), the
    // busy-poll time in nanoseconds and the prefer-busy-poll flag.
    u8 napi_track_mode;
    bool napi_prefer_busy_poll;
    u64 napi_busy_poll_dt;
    // The NAPI instances polled (io_napi_entry records): a list and a hash of 16 buckets by
    // id, read under RCU and changed under napi_lock.
    list_head napi_list;
    hlist_head napi_ht[16];
    spinlock_t napi_lock;

    // A loop step io_uring_enter runs instead of submitting and waiting, when one is installed.
    io_loop_fn loop_step;

    // Registered resources.
    io_file_table file_table;
    io_rsrc_data buf_table;
    io_alloc_cache node_cache, imu_cache;

    // Lifecycle.
    percpu_ref refs;
    completion refs_gone;
    work_item exit_work;
    delayed_work fallback_work;
    llist_head fallback_list;
    list_head tctx_list;
    mutex tctx_lock;
    io_wq_hash *hash;
    u32 worker_limits[2];
    file *ring_file;
};

struct io_cmd_data {
    u64 data[7];
};

struct io_request {
    struct file *file;
    io_cmd_data cmd;
    u8 opcode;
    u16 buf_index;
    u64 flags;
    struct {
        u64 user_data;
        s32 res;
        u32 cflags;
    } cqe;
    io_ring_ctx *ctx;
    io_task_ctx *tctx;
    void *file_node;
    void *buf_node;
    void *kbuf;    // the legacy provided buffer selected (REQ_BUFFER_SELECTED)
    u16 buf_group; // the group a provided buffer was selected from
    io_request *comp_next; // free list and done list
    atomic_t refs;
    bool cancel_seq_set;
    u32 cancel_seq;
    struct {
        llist_node node;
        void (*func)(io_request *req, bool cancel);
    } io_task_work;
    u32 work_ahead;
    list_head iopoll_entry;
    hlist_node hash_node; // in the ring's poll hash while armed
    atomic_t poll_refs;
    u32 apoll_events;
    u8 iopoll_completed;
    void *apoll;
    void *async_data;
    io_request *link;
    const cred *creds;
    io_wq_work_item work;
    struct {
        u64 extra1;
        u64 extra2;
    } big_cqe;
};

// The task context: one per task using io_uring.
struct io_task_ctx {
    s32 cached_refs;
    io_ring_ctx *last_ring;
    task_struct *task;
    io_wq *tctx_workers;
    file *ring_files[16];
    list_head ring_nodes;
    wait_queue_head wait;
    bool in_cancel;
    atomic_t tracked_inflight;
    atomic64_t inflight;
    llist_head work_list;
    callback_head work_cb;
};

struct tctx_ring_node {
    list_head ctx_link;  // in the ring's task list
    list_head task_link; // in the task context's ring list
    task_struct *task;
    io_ring_ctx *ctx;
};

} // namespace vorel

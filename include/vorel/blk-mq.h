// The multi-queue request layer: tag sets that drivers fill, hardware and software contexts of
// a queue, tag tables with their preallocated requests, requests and their submission, dispatch
// to the driver and completion, flush sequencing, requeueing, polling and time-outs
// (block/blk-mq.cpp, blk-mq-tag.cpp, blk-mq-sched.cpp, blk-merge.cpp, blk-timeout.cpp,
// blk-flush.cpp).
#pragma once

#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/cpumask.h>
#include <vorel/kobject.h>
#include <vorel/list.h>
#include <vorel/llist.h>
#include <vorel/mutex.h>
#include <vorel/rbtree.h>
#include <vorel/rwsem.h>
#include <vorel/sbitmap.h>
#include <vorel/srcu.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

namespace vorel {

struct blk_mq_tags;
struct blk_flush_queue;
struct device;

// Request flags (request::rq_flags).
using req_flags_t = u32;
constexpr req_flags_t RQF_STARTED = 0x1;
constexpr req_flags_t RQF_FLUSH_SEQ = 0x2;
constexpr req_flags_t RQF_MIXED_MERGE = 0x4;
constexpr req_flags_t RQF_DONTPREP = 0x8;
constexpr req_flags_t RQF_SCHED_TAGS = 0x10;
constexpr req_flags_t RQF_USE_SCHED = 0x20;
constexpr req_flags_t RQF_QUIET = 0x80;
constexpr req_flags_t RQF_IO_STAT = 0x100;
constexpr req_flags_t RQF_PM = 0x200;
constexpr req_flags_t RQF_HASHED = 0x400; // in the scheduler's request hash
constexpr req_flags_t RQF_STATS = 0x800;
constexpr req_flags_t RQF_SPECIAL_PAYLOAD = 0x1000;
constexpr req_flags_t RQF_ZONE_WRITE_PLUGGING = 0x2000;
constexpr req_flags_t RQF_TIMED_OUT = 0x4000;
constexpr req_flags_t RQF_RESV = 0x8000;

enum mq_rq_state { MQ_RQ_IDLE = 0, MQ_RQ_IN_FLIGHT = 1, MQ_RQ_COMPLETE = 2 };
enum rq_end_io_ret { RQ_END_IO_NONE = 0, RQ_END_IO_FREE = 1 };

constexpr int BLK_MQ_NO_TAG = -1;
constexpr unsigned BLK_MQ_MAX_DEPTH = 10240;
constexpr unsigned BLK_MQ_RESOURCE_DELAY = 3; // milliseconds
constexpr unsigned BLK_MQ_BUDGET_DELAY = 3;
constexpr unsigned BLK_MAX_REQUEST_COUNT = 32;
constexpr unsigned BLK_PLUG_FLUSH_SIZE = 128 * 1024;
constexpr int NUMA_NO_NODE = -1;

using rq_end_io_fn = rq_end_io_ret (*)(request *rq, blk_status_t status, io_comp_batch *iob);

// One request: what a multi-queue driver receives.  The driver's payload follows the record.
struct request {
    request_queue *q;
    blk_mq_ctx *mq_ctx;
    blk_mq_hw_ctx *mq_hctx;
    blk_opf_t cmd_flags;
    req_flags_t rq_flags;
    int tag;
    int internal_tag;
    unsigned timeout;
    unsigned data_len;
    u64 sector;
    struct bio *bio; // first bio of the chain
    struct bio *biotail;
    union {
        list_head queuelist;
        request *rq_next;
    };
    block_device *part;
    u64 start_time_ns;
    u64 io_start_time_ns;
    u16 stats_sectors;
    u16 nr_phys_segments;
    u16 nr_integrity_segments;
    u8 gap_bit;
    u32 state;
    atomic_t ref;
    unsigned long deadline;
    union {
        hlist_node hash;
        llist_node ipi_list;
    };
    union {
        rbtree_node rb_node;
        biovec special_vec;
    };
    void *elv_icq;
    void *elv_priv[2];
    u32 flush_seq;
    rq_end_io_fn flush_saved_end_io;
    u64 fifo_time;
    rq_end_io_fn end_io;
    void *end_io_data;
};

inline blk_opf_t req_op(const request *rq) { return rq->cmd_flags & REQ_OP_MASK; }
inline bool blk_rq_is_passthrough(const request *rq)
{
    return req_op(rq) == REQ_OP_DRV_IN || req_op(rq) == REQ_OP_DRV_OUT;
}
inline bool blk_op_is_passthrough(blk_opf_t op)
{
    return (op & REQ_OP_MASK) == REQ_OP_DRV_IN || (op & REQ_OP_MASK) == REQ_OP_DRV_OUT;
}
inline u64 blk_rq_pos(const request *rq) { return rq->sector; }
inline unsigned blk_rq_bytes(const request *rq) { return rq->data_len; }
inline unsigned blk_rq_sectors(const request *rq) { return rq->data_len >> 9; }
inline void *blk_mq_rq_to_pdu(request *rq) { return rq + 1; }
inline request *blk_mq_rq_from_pdu(void *pdu) { return static_cast<request *>(pdu) - 1; }
inline mq_rq_state blk_mq_rq_state(const request *rq) { return mq_rq_state(READ_ONCE(rq->state)); }
inline bool blk_mq_request_started(const request *rq) { return blk_mq_rq_state(rq) != MQ_RQ_IDLE; }
inline bool blk_mq_request_completed(const request *rq) { return blk_mq_rq_state(rq) == MQ_RQ_COMPLETE; }
inline bool rq_is_sync(const request *rq)
{
    return req_op(rq) == REQ_OP_READ || (rq->cmd_flags & (REQ_SYNC | REQ_FUA | REQ_PREFLUSH));
}
inline bool op_is_sync(blk_opf_t op)
{
    return (op & REQ_OP_MASK) == REQ_OP_READ || (op & (REQ_SYNC | REQ_FUA | REQ_PREFLUSH));
}
bool rq_mergeable(const request *rq);
inline bool bio_mergeable(const bio *b) { return !(b->opf & (REQ_NOMERGE | REQ_PREFLUSH | REQ_FUA)); }

// rq_list helpers: a singly linked list through rq_next.
inline bool rq_list_empty(const rq_list *l) { return l->head == nullptr; }
inline void rq_list_init(rq_list *l) { l->head = l->tail = nullptr; }
inline void rq_list_add_tail(rq_list *l, request *rq)
{
    rq->rq_next = nullptr;
    if (l->tail)
        l->tail->rq_next = rq;
    else
        l->head = rq;
    l->tail = rq;
}
inline void rq_list_add_head(rq_list *l, request *rq)
{
    rq->rq_next = l->head;
    l->head = rq;
    if (!l->tail)
        l->tail = rq;
}
inline request *rq_list_pop(rq_list *l)
{
    request *rq = l->head;
    if (rq) {
        l->head = rq->rq_next;
        if (!l->head)
            l->tail = nullptr;
        rq->rq_next = nullptr;
    }
    return rq;
}
inline request *rq_list_peek(rq_list *l) { return l->head; }

// A completion batch filled by a driver's poll or interrupt path.
struct io_comp_batch {
    rq_list req_list;
    bool need_ts;
    void (*complete)(io_comp_batch *iob);
};

enum hctx_type { HCTX_TYPE_DEFAULT = 0, HCTX_TYPE_READ = 1, HCTX_TYPE_POLL = 2, HCTX_MAX_TYPES = 3 };

// Hardware-context state bits.
enum : unsigned { BLK_MQ_S_STOPPED = 0, BLK_MQ_S_TAG_ACTIVE = 1, BLK_MQ_S_SCHED_RESTART = 2, BLK_MQ_S_INACTIVE = 3 };

// Tag-set flags.
constexpr u32 BLK_MQ_F_TAG_QUEUE_SHARED = 0x2;
constexpr u32 BLK_MQ_F_STACKING = 0x4;
constexpr u32 BLK_MQ_F_TAG_HCTX_SHARED = 0x8;
constexpr u32 BLK_MQ_F_BLOCKING = 0x10;
constexpr u32 BLK_MQ_F_TAG_RR = 0x20;
constexpr u32 BLK_MQ_F_NO_SCHED_BY_DEFAULT = 0x40;

// Insertion flags.
constexpr unsigned BLK_MQ_INSERT_AT_HEAD = 0x1;

struct blk_mq_queue_data {
    request *rq;
    bool last;
};

struct blk_mq_tag_set;
struct blk_mq_ops {
    blk_status_t (*queue_rq)(blk_mq_hw_ctx *hctx, const blk_mq_queue_data *bd);
    void (*commit_rqs)(blk_mq_hw_ctx *hctx);
    void (*queue_rqs)(rq_list *rqlist);
    int (*get_budget)(request_queue *q);
    void (*put_budget)(request_queue *q, int budget_token);
    void (*set_rq_budget_token)(request *rq, int token);
    int (*get_rq_budget_token)(request *rq);
    int (*timeout)(request *rq); // the time-out scan's handler
    int (*poll)(blk_mq_hw_ctx *hctx, io_comp_batch *iob);
    void (*complete)(request *rq);
    int (*init_hctx)(blk_mq_hw_ctx *hctx, void *driver_data, unsigned index);
    void (*exit_hctx)(blk_mq_hw_ctx *hctx, unsigned index);
    int (*init_request)(blk_mq_tag_set *set, request *rq, unsigned hctx_idx, int node);
    void (*exit_request)(blk_mq_tag_set *set, request *rq, unsigned hctx_idx);
    void (*cleanup_rq)(request *rq);
    bool (*busy)(request_queue *q);
    void (*map_queues)(blk_mq_tag_set *set);
};

struct blk_mq_queue_map {
    unsigned *mq_map; // one hardware-queue index per possible CPU
    unsigned nr_queues;
    unsigned queue_offset;
};

struct blk_mq_tag_set {
    const blk_mq_ops *ops;
    blk_mq_queue_map map[HCTX_MAX_TYPES];
    unsigned nr_maps;
    unsigned nr_hw_queues;
    unsigned queue_depth;
    unsigned reserved_tags;
    unsigned cmd_size;
    int numa_node;
    unsigned timeout;
    unsigned flags;
    void *driver_data;
    blk_mq_tags **tags;
    blk_mq_tags *shared_tags;
    mutex tag_list_lock;
    list_head tag_list;
    srcu_struct *srcu;
    srcu_struct tags_srcu;
    rwsem update_nr_hwq_lock;
};

// A tag table and the requests it owns.
struct blk_mq_tags {
    unsigned nr_tags;
    unsigned nr_reserved_tags;
    unsigned active_queues;
    sbitmap_queue bitmap_tags;
    sbitmap_queue breserved_tags;
    request **rqs;
    request **static_rqs;
    list_head page_list;
    ::vorel::rcu_head rcu_head;
    srcu_struct *srcu; // the set's tags_srcu, for the delayed free
};

// The flush machinery's per-context record with its preallocated flush request.
struct blk_flush_queue {
    unsigned flush_pending_idx : 1;
    unsigned flush_running_idx : 1;
    blk_status_t rq_status;
    unsigned long flush_pending_since;
    list_head flush_queue[2];
    unsigned flush_data_in_flight;
    request *flush_rq;
    spinlock_t mq_flush_lock;
    ::vorel::rcu_head rcu_head;
};
blk_flush_queue *blk_alloc_flush_queue(int node, int cmd_size, gfp_t flags);
void blk_free_flush_queue(blk_flush_queue *fq);
// Takes a REQ_PREFLUSH or REQ_FUA request into the flush sequence (block/blk-flush.cpp): true
// when it was completed or queued there, false when the caller dispatches it as usual.
struct request;
bool blk_insert_flush(request *rq);
bool is_flush_rq(const request *rq);

// The software context (one per CPU per queue).
struct blk_mq_ctxs;
struct blk_mq_ctx {
    list_head rq_lists[HCTX_MAX_TYPES];
    spinlock_t lock;
    unsigned cpu;
    u16 index_hw[HCTX_MAX_TYPES];
    blk_mq_hw_ctx *hctxs[HCTX_MAX_TYPES];
    request_queue *queue;
    blk_mq_ctxs *ctxs;
    kobject kobj;
};

// The queue's holder of its software contexts: the "mq" object.
struct blk_mq_ctxs {
    kobject kobj;
    blk_mq_ctx *queue_ctx;
};

struct blk_mq_hw_ctx {
    list_head dispatch;
    spinlock_t lock;
    unsigned long state;
    delayed_work run_work;
    struct cpumask cpumask;
    int next_cpu;
    int next_cpu_batch;
    unsigned long flags;
    void *sched_data;
    request_queue *queue;
    blk_flush_queue *fq;
    void *driver_data;
    unsigned long ctx_map; // one bit per mapped software context (one CPU: one bit)
    blk_mq_ctx *dispatch_from;
    unsigned dispatch_busy;
    u16 type;
    u16 nr_ctx;
    blk_mq_ctx **ctxs;
    wait_queue_entry dispatch_wait;
    sbitmap_queue *dispatch_wait_sbq; // the bitmap dispatch_wait was added to
    atomic_t wait_index;
    blk_mq_tags *tags;
    blk_mq_tags *sched_tags;
    int numa_node;
    unsigned queue_num;
    atomic_t nr_active;
    hlist_node cpuhp_online;
    hlist_node cpuhp_dead;
    kobject kobj;
    list_head hctx_list;
};

inline bool blk_mq_hctx_stopped(const blk_mq_hw_ctx *hctx) { return test_bit(BLK_MQ_S_STOPPED, &hctx->state); }
inline bool blk_mq_hw_queue_mapped(const blk_mq_hw_ctx *hctx) { return hctx->nr_ctx && hctx->tags; }
inline unsigned blk_mq_unique_tag(const request *rq) { return rq->mq_hctx->queue_num << 16 | (unsigned(rq->tag) & 0xffff); }

// One allocation's parameters and outputs.
struct blk_mq_alloc_data {
    request_queue *q;
    unsigned flags;
    unsigned shallow_depth;
    blk_opf_t cmd_flags;
    req_flags_t rq_flags;
    unsigned nr_tags;
    rq_list *cached_rqs;
    blk_mq_ctx *ctx;
    blk_mq_hw_ctx *hctx;
};

// ---- Tag sets, contexts, queues (block/blk-mq.cpp) ----------------------------------------

int blk_mq_alloc_tag_set(blk_mq_tag_set *set);
int blk_mq_alloc_sq_tag_set(blk_mq_tag_set *set, const blk_mq_ops *ops, unsigned queue_depth, unsigned flags);
void blk_mq_free_tag_set(blk_mq_tag_set *set);
request_queue *blk_mq_alloc_queue(blk_mq_tag_set *set, queue_limits *lim, void *queuedata);
int blk_mq_init_allocated_queue(blk_mq_tag_set *set, request_queue *q);
// A disk with its own queue on the tag set (put_disk frees both).
gendisk *blk_mq_alloc_disk(blk_mq_tag_set *set, queue_limits *lim, void *queuedata);
// A disk on a queue the driver owns (a SCSI device's): holds a queue reference, null when the
// queue is dying or memory is short.
gendisk *blk_mq_alloc_disk_for_queue(request_queue *q, void *lkclass);
void blk_mq_destroy_queue(request_queue *q);
void blk_mq_exit_queue(request_queue *q);
void blk_mq_update_nr_hw_queues(blk_mq_tag_set *set, int nr_hw_queues);
struct elevator_tags;
elevator_tags *blk_mq_update_nr_requests(request_queue *q, elevator_tags *et, unsigned nr);
unsigned blk_mq_num_possible_queues(unsigned max_queues);
unsigned blk_mq_num_online_queues(unsigned max_queues);
void blk_mq_map_queues(blk_mq_queue_map *qmap);
void blk_mq_map_hw_queues(blk_mq_queue_map *qmap, device *dev, unsigned offset);
int blk_mq_hw_queue_to_node(blk_mq_queue_map *qmap, unsigned index);
void blk_mq_cancel_work_sync(request_queue *q);
int blk_mq_init();

inline blk_mq_hw_ctx *blk_mq_map_queue_type(request_queue *q, hctx_type type, unsigned cpu)
{
    return q->queue_hw_ctx[q->tag_set->map[type].mq_map[cpu]];
}
hctx_type blk_mq_get_hctx_type(blk_opf_t opf);
inline blk_mq_hw_ctx *blk_mq_map_queue(blk_opf_t opf, blk_mq_ctx *ctx) { return ctx->hctxs[blk_mq_get_hctx_type(opf)]; }
inline blk_mq_ctx *blk_mq_get_ctx(request_queue *q) { return &q->queue_ctx[0]; }

// ---- Requests and submission -------------------------------------------------------------

request *blk_mq_alloc_request(request_queue *q, blk_opf_t opf, unsigned flags);
request *blk_mq_alloc_request_hctx(request_queue *q, blk_opf_t opf, unsigned flags, unsigned hctx_idx);
void blk_mq_free_request(request *rq);
void blk_rq_init(request_queue *q, request *rq);
blk_status_t blk_execute_rq(request *rq, bool at_head);
void blk_execute_rq_nowait(request *rq, bool at_head);
void blk_steal_bios(bio_list *list, request *rq);
inline unsigned blk_mq_rq_cpu(const request *rq) { return rq->mq_ctx->cpu; }
void blk_rq_bio_prep(request *rq, bio *b, unsigned nr_segs);

// ---- Dispatch and completion -------------------------------------------------------------

void blk_mq_run_hw_queue(blk_mq_hw_ctx *hctx, bool async);
void blk_mq_delay_run_hw_queue(blk_mq_hw_ctx *hctx, unsigned long msecs);
void blk_mq_delay_run_hw_queues(request_queue *q, unsigned long msecs);
void blk_mq_stop_hw_queue(blk_mq_hw_ctx *hctx);
void blk_mq_start_hw_queue(blk_mq_hw_ctx *hctx);
void blk_mq_start_stopped_hw_queue(blk_mq_hw_ctx *hctx, bool async);
void blk_mq_stop_hw_queues(request_queue *q);
void blk_mq_start_hw_queues(request_queue *q);
void blk_mq_start_stopped_hw_queues(request_queue *q, bool async);
void blk_mq_insert_request(request *rq, unsigned flags);
void blk_mq_request_bypass_insert(request *rq, unsigned flags);
bool blk_mq_dispatch_rq_list(blk_mq_hw_ctx *hctx, list_head *list, bool get_budget);
void blk_mq_start_request(request *rq);
void blk_mq_complete_request(request *rq);
bool blk_mq_complete_request_remote(request *rq);
void blk_mq_end_request(request *rq, blk_status_t error);
void __blk_mq_end_request(request *rq, blk_status_t error);
bool blk_update_request(request *rq, blk_status_t error, unsigned nr_bytes);
void blk_mq_end_request_batch(io_comp_batch *iob);
void blk_dump_rq_flags(request *rq, const char *msg);
unsigned blk_rq_cur_bytes(const request *rq);
void blk_done_softirq();
void blk_mq_put_rq_ref(request *rq);

// ---- Requeue, polling and time-outs ------------------------------------------------------

// Gives a started request back for a later dispatch; with kick_requeue_list the requeue work
// runs at once.
void blk_mq_requeue_request(request *rq, bool kick_requeue_list);
void blk_mq_kick_requeue_list(request_queue *q);
void blk_mq_delay_kick_requeue_list(request_queue *q, unsigned long msecs);
// What a driver's timeout operation returns.
enum blk_eh_timer_return { BLK_EH_DONE = 0, BLK_EH_RESET_TIMER = 1 };
// The queue's time-out scan (its timeout_work), installed at queue creation.
void blk_mq_timeout_work(work_item *work);
// Waits until every dispatch that began before now has left its dispatch read section.
void blk_mq_wait_quiesce_done(blk_mq_tag_set *set);
// The driver's poll of one context: its completions (more than 0), 0, or 1 for a pending signal.
int blk_hctx_poll(request_queue *q, blk_mq_hw_ctx *hctx, io_comp_batch *iob, unsigned flags);
inline bool blk_rq_is_poll(const request *rq) { return rq->mq_hctx && rq->mq_hctx->type == HCTX_TYPE_POLL; }
int blk_rq_poll(request *rq, io_comp_batch *iob, unsigned poll_flags);

// ---- Tags (block/blk-mq-tag.cpp) ---------------------------------------------------------

blk_mq_tags *blk_mq_init_tags(unsigned nr_tags, unsigned reserved_tags, unsigned flags, int node);
void blk_mq_free_tags(blk_mq_tag_set *set, blk_mq_tags *tags);
blk_mq_tags *blk_mq_alloc_map_and_rqs(blk_mq_tag_set *set, unsigned hctx_idx, unsigned depth);
void blk_mq_free_map_and_rqs(blk_mq_tag_set *set, blk_mq_tags *tags, unsigned hctx_idx);
void blk_mq_free_rqs(blk_mq_tag_set *set, blk_mq_tags *tags, unsigned hctx_idx);
void blk_mq_free_rq_map(blk_mq_tag_set *set, blk_mq_tags *tags);
unsigned blk_mq_rq_record_size(unsigned cmd_size);
int blk_mq_get_tag(blk_mq_alloc_data *data);
unsigned long blk_mq_get_tags(blk_mq_alloc_data *data, int nr_tags, unsigned *offset);
void blk_mq_put_tag(blk_mq_tags *tags, blk_mq_ctx *ctx, unsigned tag);
void blk_mq_put_tags(blk_mq_tags *tags, int *tag_array, int nr_tags);
bool blk_mq_get_driver_tag(request *rq);
void blk_mq_put_driver_tag(request *rq);
void blk_mq_tag_busy(blk_mq_hw_ctx *hctx);
void blk_mq_tag_idle(blk_mq_hw_ctx *hctx);
void blk_mq_tag_wakeup_all(blk_mq_tags *tags, bool include_reserved);
void blk_mq_tag_resize_shared_tags(blk_mq_tag_set *set, unsigned size);
bool hctx_may_queue(blk_mq_hw_ctx *hctx, sbitmap_queue *bt);
using busy_tag_iter_fn = bool (*)(request *rq, void *priv);
void blk_mq_queue_tag_busy_iter(request_queue *q, busy_tag_iter_fn fn, void *priv);
void blk_mq_tagset_busy_iter(blk_mq_tag_set *set, busy_tag_iter_fn fn, void *priv);
void blk_mq_all_tag_iter(blk_mq_tags *tags, busy_tag_iter_fn fn, void *priv);
void blk_mq_tagset_wait_completed_request(blk_mq_tag_set *set);
bool blk_mq_queue_inflight(request_queue *q);
void blk_mq_in_driver_rw(block_device *part, unsigned inflight[2]);
inline bool blk_mq_is_shared_tags(unsigned flags) { return flags & BLK_MQ_F_TAG_HCTX_SHARED; }
inline blk_mq_tags *blk_mq_tags_from_data(blk_mq_alloc_data *data)
{
    return data->rq_flags & RQF_SCHED_TAGS ? data->hctx->sched_tags : data->hctx->tags;
}

// ---- Dispatch entry and software-queue merge (block/blk-mq-sched.cpp) --------------------

void blk_mq_sched_dispatch_requests(blk_mq_hw_ctx *hctx);
void blk_mq_sched_mark_restart_hctx(blk_mq_hw_ctx *hctx);
void __blk_mq_sched_restart(blk_mq_hw_ctx *hctx);
bool blk_mq_sched_bio_merge(request_queue *q, bio *b, unsigned nr_segs);
bool blk_mq_hctx_has_pending(blk_mq_hw_ctx *hctx);

// ---- The "mq" directory (block/blk-mq-sysfs.cpp) -----------------------------------------

int blk_mq_sysfs_register(gendisk *disk);
void blk_mq_sysfs_unregister(gendisk *disk);
int blk_mq_sysfs_register_hctxs(request_queue *q);
void blk_mq_sysfs_unregister_hctxs(request_queue *q);
// What a hardware context's directory holds, for its kobject type.
extern const sysfs_ops blk_mq_hw_sysfs_ops;
extern const attribute_group *blk_mq_hw_ctx_groups[];

// ---- Splitting and merging (block/blk-merge.cpp) -----------------------------------------

enum bio_merge_status { BIO_MERGE_OK = 0, BIO_MERGE_NONE = 1, BIO_MERGE_FAILED = 2 };
enum elv_merge { ELEVATOR_NO_MERGE = 0, ELEVATOR_FRONT_MERGE = 1, ELEVATOR_BACK_MERGE = 2, ELEVATOR_DISCARD_MERGE = 3 };
bio *bio_split_to_limits(bio *b);
bio *__bio_split_to_limits(bio *b, const queue_limits *lim, unsigned *nr_segs);
bio *bio_split_rw(bio *b, const queue_limits *lim, unsigned *nr_segs);
bio *bio_split_discard(bio *b, const queue_limits *lim, unsigned *nr_segs);
bio *bio_split_write_zeroes(bio *b, const queue_limits *lim, unsigned *nr_segs);
bio *bio_split_zone_append(bio *b, const queue_limits *lim, unsigned *nr_segs);
int bio_split_io_at(bio *b, const queue_limits *lim, unsigned *segs, unsigned max_bytes, unsigned len_align_mask);
bio *bio_submit_split(bio *b, int split_sectors);
bio *bio_submit_split_bioset(bio *b, unsigned split_sectors, bioset *bs);
unsigned blk_recalc_rq_segments(request *rq);
unsigned blk_rq_get_max_sectors(request *rq, u64 offset);
bool blk_rq_merge_ok(request *rq, bio *b);
elv_merge blk_try_merge(request *rq, bio *b);
bool blk_attempt_plug_merge(request_queue *q, bio *b, unsigned nr_segs);
bool blk_bio_list_merge(request_queue *q, list_head *list, bio *b, unsigned nr_segs);
bool blk_attempt_req_merge(request_queue *q, request *rq, request *next);
void blk_rq_set_mixed_merge(request *rq);
bool blk_discard_mergable(request *rq);
bool bio_will_gap(request_queue *q, request *prev_rq, bio *prev, bio *next);
// The gap bit of prev joined with next; whether bio fits at the back of rq (segments and size).
u8 bio_seg_gap(request_queue *q, bio *prev, bio *next, u8 gap_bit);
bool ll_back_merge_fn(request *rq, bio *b, unsigned nr_segs);

// ---- Request time-outs (block/blk-timeout.cpp) -------------------------------------------

constexpr unsigned long blk_timeout_mask = 1023;
void blk_add_timer(request *rq);
unsigned long blk_rq_timeout(unsigned long timeout);
void blk_abort_request(request *rq);

} // namespace vorel

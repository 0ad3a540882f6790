// I/O schedulers ("elevators") of multi-queue request queues (block/elevator.cpp): the registry
// of scheduler types, the per-queue instance with its "iosched" directory, switching through
// the queue's "scheduler" file, the request hash and sort tree the schedulers share, and the
// merge lookups of the request layer.  The scheduler tags and the scheduler pass of a
// hardware-context run are in block/blk-mq-sched.cpp.
#pragma once

#include <vorel/blk-mq.h>
#include <vorel/kobject.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/rbtree.h>
#include <vorel/xarray.h>

namespace vorel {

struct io_cq;
struct elevator_type;
struct elevator_queue;
struct kmem_cache;
struct module;

// The scheduler tag tables of one queue: one per hardware queue, or one shared table.
struct elevator_tags {
    u32 nr_hw_queues;
    u32 nr_requests;
    blk_mq_tags *tags[];
};

// What a scheduler switch needs, made before the queue is frozen.
struct elevator_resources {
    void *data;
    elevator_tags *et;
};

struct elevator_ops {
    int (*init_sched)(request_queue *q, elevator_queue *eq);
    void (*exit_sched)(elevator_queue *eq);
    int (*init_hctx)(blk_mq_hw_ctx *hctx, unsigned idx);
    void (*exit_hctx)(blk_mq_hw_ctx *hctx, unsigned idx);
    void (*depth_updated)(request_queue *q);
    void *(*alloc_sched_data)(request_queue *q);
    void (*free_sched_data)(void *data);
    bool (*allow_merge)(request_queue *q, request *rq, bio *b);
    bool (*bio_merge)(request_queue *q, bio *b, unsigned nr_segs);
    elv_merge (*request_merge)(request_queue *q, request **rq, bio *b);
    void (*request_merged)(request_queue *q, request *rq, elv_merge type);
    void (*requests_merged)(request_queue *q, request *rq, request *next);
    void (*limit_depth)(blk_opf_t opf, blk_mq_alloc_data *data);
    void (*prepare_request)(request *rq);
    void (*finish_request)(request *rq);
    void (*insert_requests)(blk_mq_hw_ctx *hctx, list_head *list, unsigned flags);
    request *(*dispatch_request)(blk_mq_hw_ctx *hctx);
    bool (*has_work)(blk_mq_hw_ctx *hctx);
    void (*completed_request)(request *rq, u64 now);
    void (*requeue_request)(request *rq);
    request *(*former_request)(request_queue *q, request *rq);
    request *(*next_request)(request_queue *q, request *rq);
    void (*init_icq)(io_cq *icq);
    void (*exit_icq)(io_cq *icq);
};

// One tunable of a scheduler, a file of "iosched".
struct elv_fs_entry {
    sysfs_attribute attr;
    ssize_t (*show)(elevator_queue *eq, char *page);
    ssize_t (*store)(elevator_queue *eq, const char *page, size_t count);
};

constexpr size_t ELV_NAME_MAX = 16;

struct elevator_type {
    kmem_cache *icq_cache;
    elevator_ops ops;
    size_t icq_size;
    size_t icq_align;
    const elv_fs_entry *elevator_attrs;
    const char *elevator_name;
    const char *elevator_alias;
    module *elevator_owner;
    char icq_cache_name[ELV_NAME_MAX + 6];
    list_head list;
};

constexpr unsigned ELV_HASH_BITS = 6;
constexpr unsigned ELEVATOR_FLAG_REGISTERED = 0;
constexpr unsigned ELEVATOR_FLAG_DYING = 1;

struct elevator_queue {
    elevator_type *type;
    void *elevator_data;
    elevator_tags *et;
    kobject kobj;
    mutex sysfs_lock;
    unsigned long flags;
    hlist_head hash[1u << ELV_HASH_BITS];
};

// One scheduler change, on the changer's stack.
struct elv_change_ctx {
    const char *name;
    bool no_uevent;
    elevator_queue *old;
    elevator_queue *new_;
    elevator_type *type;
    elevator_resources res;
};

constexpr unsigned MAX_SCHED_RQ = 16 * 128;       // tags of a shared scheduler table
constexpr unsigned BLKDEV_DEFAULT_RQ = 128;

// Registry.
int elv_register(elevator_type *e);
void elv_unregister(elevator_type *e);
elevator_type *elevator_find_get(const char *name);
void elevator_put(elevator_type *e);
bool elevator_match(const elevator_type *e, const char *name);

// Per-queue instance.
elevator_queue *elevator_alloc(request_queue *q, elevator_type *e, elevator_resources *res);
void elevator_exit(request_queue *q);
int elevator_change(request_queue *q, elv_change_ctx *ctx);
void elevator_set_default(request_queue *q);
void elevator_set_none(request_queue *q);
void elv_update_nr_hw_queues(request_queue *q, elv_change_ctx *ctx);
ssize_t elv_iosched_show(gendisk *disk, char *page);
ssize_t elv_iosched_store(gendisk *disk, const char *page, size_t count);

// Request hash by end sector, for back merges.
void elv_rqhash_add(request_queue *q, request *rq);
void elv_rqhash_del(request_queue *q, request *rq);
void elv_rqhash_reposition(request_queue *q, request *rq);
request *elv_rqhash_find(request_queue *q, u64 sector);
inline bool ELV_ON_HASH(const request *rq) { return !hlist_unhashed(&rq->hash); }

// Sort tree by start sector.
void elv_rb_add(rbtree_root *root, request *rq);
void elv_rb_del(rbtree_root *root, request *rq);
request *elv_rb_find(rbtree_root *root, u64 sector);
request *elv_rb_former_request(request_queue *q, request *rq);
request *elv_rb_latter_request(request_queue *q, request *rq);

// Merging.
bool elv_bio_merge_ok(request *rq, bio *b);
elv_merge elv_merge(request_queue *q, request **req, bio *b);
bool elv_attempt_insert_merge(request_queue *q, request *rq, list_head *free);
void elv_merged_request(request_queue *q, request *rq, enum elv_merge type);
void elv_merge_requests(request_queue *q, request *rq, request *next);
request *elv_former_request(request_queue *q, request *rq);
request *elv_latter_request(request_queue *q, request *rq);

// Register mq-deadline (block/mq-deadline.cpp) and kyber (block/kyber-iosched.cpp), at device
// initialisation.
int deadline_init();
int kyber_init();

// ---- Scheduler tags, resources and attaching (block/blk-mq-sched.cpp) ---------------------

elevator_tags *blk_mq_alloc_sched_tags(blk_mq_tag_set *set, unsigned nr_hw_queues, unsigned nr_requests);
void blk_mq_free_sched_tags(elevator_tags *et, blk_mq_tag_set *set);
int blk_mq_alloc_sched_res(request_queue *q, elevator_type *type, elevator_resources *res, unsigned nr_hw_queues);
void blk_mq_free_sched_res(elevator_resources *res, elevator_type *type, blk_mq_tag_set *set);
// The batch forms over every queue of a set: a table of switch contexts indexed by queue id.
int blk_mq_alloc_sched_ctx_batch(xarray *table, blk_mq_tag_set *set);
void blk_mq_free_sched_ctx_batch(xarray *table);
int blk_mq_alloc_sched_res_batch(xarray *table, blk_mq_tag_set *set, unsigned nr_hw_queues);
void blk_mq_free_sched_res_batch(xarray *table, blk_mq_tag_set *set);
int blk_mq_init_sched(request_queue *q, elevator_type *e, elevator_resources *res);
void blk_mq_exit_sched(request_queue *q, elevator_queue *eq);
void blk_mq_sched_free_rqs(request_queue *q);
void blk_mq_sched_tags_teardown(request_queue *q, unsigned set_flags);
bool blk_mq_sched_try_merge(request_queue *q, bio *b, unsigned nr_segs, request **merged_request);
bool blk_mq_sched_try_insert_merge(request_queue *q, request *rq, list_head *free);
void blk_mq_sched_reg_debugfs(request_queue *q);
void blk_mq_sched_unreg_debugfs(request_queue *q);
// The scheduler's side of a request's life, called by the request layer.
void blk_mq_sched_prepare(request *rq);
void blk_mq_sched_finish(request *rq);
void blk_mq_sched_requeue(request *rq);
void blk_mq_sched_insert_list(blk_mq_hw_ctx *hctx, list_head *list, unsigned flags);
// The depth rules of schedulers that hold asynchronous allocations to the queue's async_depth
// (the limit_depth and depth_updated slots of mq-deadline and kyber): every allocation except
// synchronous reads gets it as its shallow depth, the smallest shallow depth of each hardware
// context's scheduler tags.
void blk_mq_sched_limit_async_depth(blk_opf_t opf, blk_mq_alloc_data *data);
void blk_mq_sched_async_depth_updated(request_queue *q);
// The default scheduler request count of a queue: twice its depth, at most 256.
unsigned blk_mq_default_nr_requests(const blk_mq_tag_set *set);

} // namespace vorel

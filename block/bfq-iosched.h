// The BFQ proportional-share scheduler's records and the functions its files share
// (block/bfq-iosched.cpp: queues, requests, tunables; bfq-wf2q.cpp: the service trees;
// bfq-dispatch.cpp: budgets, expiration, idling and injection; bfq-heuristics.cpp: device
// estimates and low-latency heuristics; bfq-merge.cpp: queue merging and splitting).
#pragma once

#include <vorel/blk-mq.h>
#include <vorel/blkdev.h>
#include <vorel/elevator.h>
#include <vorel/hrtimer.h>
#include <vorel/iocontext.h>
#include <vorel/ioprio.h>
#include <vorel/jiffies.h>
#include <vorel/list.h>
#include <vorel/rbtree.h>
#include <vorel/spinlock.h>

namespace vorel {

// Holds the records that tie a device's scheduler data, its groups, its queues and the tasks'
// records together, plus the calls the scheduler's files make into each other. A request carries
// its task record and its queue in two private words, and a task record finds a queue by direction
// (sync or async) and actuator. Queues and groups each embed a bfq_entity, so code moves from an
// entity to its queue by pointer arithmetic. Queues are reference counted, and a merge links them
// through new_bfqq, while each task's own state waits in the bfqq_data slot of its record until a
// split.
constexpr unsigned BFQ_IOPRIO_CLASSES = 3;
constexpr unsigned IOPRIO_NR_LEVELS = 8;
constexpr int BFQ_MIN_WEIGHT = 1;
constexpr int BFQ_MAX_WEIGHT = 1000;
constexpr int BFQ_WEIGHT_CONVERSION_COEFF = 10;
constexpr int BFQ_DEFAULT_QUEUE_IOPRIO = 4;
constexpr int BFQ_DEFAULT_GRP_WEIGHT = 40;
// Sizes the per-actuator arrays in the task record, the group and the device data, so an actuator
// index used on them must stay below 8.
constexpr unsigned BFQ_MAX_ACTUATORS = 8;
constexpr unsigned long BFQ_CL_IDLE_TIMEOUT = 200; // jiffies
constexpr unsigned WFQ_SERVICE_SHIFT = 22;
constexpr int BFQ_DEFAULT_MAX_BUDGET = 16384;
constexpr int bfq_stats_min_budgets = 194;
constexpr unsigned BFQ_RATE_SHIFT = 16;

enum bfqq_expiration {
    BFQQE_TOO_IDLE = 0,
    BFQQE_BUDGET_TIMEOUT,
    BFQQE_BUDGET_EXHAUSTED,
    BFQQE_NO_MORE_REQUESTS,
    BFQQE_PREEMPTED,
};

struct bfq_queue;
struct bfq_data;
struct bfq_group;
struct bfq_sched_data;

// The schedulable part shared by queues and groups, embedded in both. Two queues may be merged
// only when their entities have the same parent.
struct bfq_entity {
    rbtree_node rb_node;
    bool on_st_or_in_serv;
    u64 start, finish;
    rbtree_root *tree;
    u64 min_start;
    // The difference budget - service is what the queue may still use, see bfq_bfqq_budget_left.
    int service, budget;
    int allocated;
    // A restored weight is posted in new_weight together with prio_changed, not written to weight
    // directly; a saved one is taken from orig_weight.
    int weight, new_weight, orig_weight;
    bfq_entity *parent;
    bfq_sched_data *my_sched_data;
    bfq_sched_data *sched_data;
    // Set to 1 by the merge code whenever it changes the weight or wr_coeff of a queue, since the
    // entity's weight has to be worked out again from them.
    int prio_changed;
    // The merge code uses the copy in the root group's entity as the candidate for merging with
    // the next queue created. It is stored without taking a reference, so it must be redirected
    // when that queue is merged away.
    bfq_queue *last_bfqq_created;
};

struct bfq_service_tree {
    rbtree_root active;
    rbtree_root idle;
    bfq_entity *first_idle;
    bfq_entity *last_idle;
    u64 vtime;
    unsigned long wsum;
};

struct bfq_sched_data {
    bfq_entity *in_service_entity;
    bfq_entity *next_in_service;
    bfq_service_tree service_tree[BFQ_IOPRIO_CLASSES];
    unsigned long bfq_class_idle_last_service;
};

struct bfq_weight_counter {
    unsigned weight;
    unsigned num_active;
    rbtree_node weights_node;
};

// Copied by value into the task's record at a merge and back afterwards, so it must stay plain
// data, without list nodes or owned pointers.
struct bfq_ttime {
    u64 last_end_request;
    u64 ttime_total;
    unsigned long ttime_samples;
    u64 ttime_mean;
};

// Queue flags, in their bit order.
enum bfqq_state_flags {
    // The values are bit numbers, not masks: the helpers below shift 1ul by them, so BFQQF_busy,
    // which is 1, stands for mask 0x2.
    BFQQF_just_created = 0,
    BFQQF_busy,
    BFQQF_wait_request,
    BFQQF_non_blocking_wait_rq,
    BFQQF_fifo_expire,
    BFQQF_has_short_ttime,
    BFQQF_sync,
    BFQQF_IO_bound,
    BFQQF_in_large_burst,
    BFQQF_softrt_update,
    BFQQF_coop,
    BFQQF_split_coop,
};

struct bfq_queue {
    // Setting up a merge raises the target's count by all process references of the queue to be
    // merged, before any of them has moved.
    int ref;
    // The references held by tasks with a postponed stable merge. Each is also counted in ref, so
    // the two are raised and dropped together.
    int stable_ref;
    bfq_data *bfqd;
    u16 ioprio, ioprio_class;
    u16 new_ioprio, new_ioprio_class;
    u64 last_serv_time_ns;
    unsigned inject_limit;
    unsigned long decrease_time_jif;
    // The queue this one is to be merged into, or null. Targets can have targets of their own, so
    // the merge code follows the chain to its end, and bfq_setup_merge refuses links that would
    // close a loop.
    bfq_queue *new_bfqq;
    // Linked in the position tree exactly while pos_root is not null. The key is the start sector
    // of next_rq, so the node has to be moved with bfq_pos_tree_add_move when next_rq changes.
    rbtree_node pos_node;
    rbtree_root *pos_root;
    rbtree_root sort_list;
    // Read without a null check for queues in the position tree, so a queue must leave the tree
    // before this becomes null.
    request *next_rq;
    int queued[2];
    int meta_pending;
    list_head fifo;
    bfq_entity entity;
    bfq_weight_counter *weight_counter;
    int max_budget;
    unsigned long budget_timeout;
    int dispatched;
    unsigned long flags;
    list_head bfqq_list;
    bfq_ttime ttime;
    u64 io_start_time;
    u64 tot_idle_time;
    u32 seek_history;
    hlist_node burst_list_node;
    u64 last_request_pos;
    // Set to -1 when the queue becomes shared, and to the current task's pid when a split leaves
    // it with a single task.
    int pid;
    // The record of the one task owning the queue. It is null once the queue is shared, and
    // bfq_bfqq_save_state then has nowhere to save and returns.
    struct bfq_io_cq *bic;
    unsigned long wr_cur_max_time;
    unsigned long soft_rt_next_start;
    unsigned long last_wr_start_finish;
    // 1 means no raising, above 1 means raised. A change across that border on a busy queue must
    // be matched in wr_busy_queues.
    unsigned int wr_coeff;
    unsigned long last_idle_bklogged;
    unsigned long service_from_backlogged;
    unsigned long service_from_wr;
    unsigned long wr_start_at_switch_to_srt;
    // Together with creation_time this holds back a postponed stable merge: both have to be more
    // than 600 ms old.
    unsigned long split_time;
    unsigned long first_IO_time;
    unsigned long creation_time;
    // When set, woken_list_node is linked in the waker's woken_list, so the pointer and the list
    // membership have to change together.
    bfq_queue *waker_bfqq;
    bfq_queue *tentative_waker_bfqq;
    unsigned int num_waker_detections;
    u64 waker_detection_started;
    hlist_node woken_list_node;
    hlist_head woken_list;
    unsigned int actuator_idx;
};

// Generates the mark, clear and test helpers of one flag by pasting its name. They are plain
// read-modify-write operations on a shared word, not atomic ones, so callers must not run them
// concurrently on one queue.
#define BFQ_BFQQ_FNS(name)                                                                                  \
    inline void bfq_mark_bfqq_##name(bfq_queue *bfqq) { bfqq->flags |= 1ul << BFQQF_##name; }              \
    inline void bfq_clear_bfqq_##name(bfq_queue *bfqq) { bfqq->flags &= ~(1ul << BFQQF_##name); }          \
    inline bool bfq_bfqq_##name(const bfq_queue *bfqq) { return bfqq->flags & (1ul << BFQQF_##name); }
BFQ_BFQQ_FNS(just_created)
BFQ_BFQQ_FNS(busy)
BFQ_BFQQ_FNS(wait_request)
BFQ_BFQQ_FNS(non_blocking_wait_rq)
BFQ_BFQQ_FNS(fifo_expire)
BFQ_BFQQ_FNS(has_short_ttime)
BFQ_BFQQ_FNS(sync)
BFQ_BFQQ_FNS(IO_bound)
BFQ_BFQQ_FNS(in_large_burst)
BFQ_BFQQ_FNS(softrt_update)
BFQ_BFQQ_FNS(coop)
BFQ_BFQQ_FNS(split_coop)
#undef BFQ_BFQQ_FNS

// The state a task's queue leaves in the task's record across a merge, to get back at a split.
struct bfq_iocq_bfqq_data {
    bool saved_has_short_ttime;
    bool saved_IO_bound;
    u64 saved_io_start_time;
    u64 saved_tot_idle_time;
    bool saved_in_large_burst;
    // Records whether burst_list_node was linked at the time of saving; the list itself is not
    // touched by the save.
    bool was_in_burst_list;
    // Taken from the entity's orig_weight and given back through new_weight.
    unsigned int saved_weight;
    // A value of 0 is turned into 1 when the state is resumed, so that a record without a saved
    // coefficient means no raising.
    unsigned long saved_wr_coeff;
    unsigned long saved_last_wr_start_finish;
    unsigned long saved_service_from_wr;
    unsigned long saved_wr_start_at_switch_to_srt;
    unsigned int saved_wr_cur_max_time;
    bfq_ttime saved_ttime;
    u64 saved_last_serv_time_ns;
    unsigned int saved_inject_limit;
    unsigned long saved_decrease_time_jif;
    // Holds one ref and one stable_ref on the queue, from the moment the merge is postponed until
    // bfq_setup_cooperator decides on it and drops both.
    bfq_queue *stable_merge_bfqq;
    bool stably_merged;
};

struct bfq_io_cq {
    // Must stay the first member: icq_to_bic casts the pointer without applying an offset.
    io_cq icq; // the generic record first
    // The first index is 0 for async and 1 for sync, the second is the actuator. After a merge,
    // the sync slots of several tasks can point to the same queue.
    bfq_queue *bfqq[2][BFQ_MAX_ACTUATORS];
    int ioprio;
    bfq_iocq_bfqq_data bfqq_data[BFQ_MAX_ACTUATORS];
    unsigned int requests;
};

struct bfq_group {
    bfq_entity entity;
    bfq_sched_data sched_data;
    bfq_queue *async_bfqq[2][IOPRIO_NR_LEVELS][BFQ_MAX_ACTUATORS];
    bfq_queue *async_idle_bfqq[BFQ_MAX_ACTUATORS];
    // Queues ordered by the start sector of their next request, at most one per sector. The merge
    // code uses the tree of the root group.
    rbtree_root rq_pos_tree;
};

struct bfq_data {
    request_queue *queue;
    list_head dispatch;
    bfq_group *root_group;
    rbtree_root_cached queue_weights_tree;
    unsigned int busy_queues[BFQ_IOPRIO_CLASSES];
    // Counts the busy queues whose wr_coeff is above 1. Merging and resuming adjust it on a change
    // of coefficient, but only for queues that are busy.
    int wr_busy_queues;
    int queued;
    int tot_rq_in_driver;
    int rq_in_driver[BFQ_MAX_ACTUATORS];
    // Decides how queues are merged: when true, queues created close together are merged at once
    // and closeness of requests is not looked at; when false, the stable merge is postponed and
    // close requests count too.
    bool nonrot_with_queueing;
    int max_rq_in_driver;
    int hw_tag_samples;
    int hw_tag;
    int budgets_assigned;
    hrtimer idle_slice_timer;
    bfq_queue *in_service_queue;
    u64 last_position;
    // The position that new I/O is compared with to find out whether it is close to the queue in
    // service.
    u64 in_serv_last_pos;
    u64 last_completion;
    bfq_queue *last_completed_rq_bfqq;
    bfq_queue *last_bfqq_created;
    u64 last_empty_occupied_ns;
    bool wait_dispatch;
    request *waited_rq;
    bool rqs_injected;
    u64 first_dispatch;
    u64 last_dispatch;
    ktime_t last_budget_start;
    ktime_t last_idling_start;
    unsigned long last_idling_start_jiffies;
    int peak_rate_samples;
    u32 sequential_samples;
    u64 tot_sectors_dispatched;
    u32 last_rq_max_size;
    u64 delta_from_first;
    u32 peak_rate;
    int bfq_max_budget;
    list_head active_list[BFQ_MAX_ACTUATORS];
    list_head idle_list;
    u64 bfq_fifo_expire[2];
    unsigned int bfq_back_penalty;
    unsigned int bfq_back_max;
    u32 bfq_slice_idle;
    int bfq_user_max_budget;
    unsigned int bfq_timeout;
    bool strict_guarantees;
    unsigned long last_ins_in_burst;
    // In jiffies. For stable merging it is the longest gap between the creation of two queues that
    // still makes them a pair.
    unsigned long bfq_burst_interval;
    int burst_size;
    bfq_entity *burst_parent_entity;
    unsigned long bfq_large_burst_thresh;
    bool large_burst;
    hlist_head burst_list;
    bool low_latency;
    unsigned int bfq_wr_coeff;
    unsigned int bfq_wr_rt_max_time;
    unsigned int bfq_wr_min_idle_time;
    unsigned long bfq_wr_min_inter_arr_async;
    unsigned int bfq_wr_max_softrt_rate;
    u64 rate_dur_prod;
    // Embedded here rather than allocated, and recognised by its address. The merge code keeps it
    // out of the position tree and out of merges based on closeness.
    bfq_queue oom_bfqq;
    spinlock_t lock;
    bfq_io_cq *bio_bic;
    bfq_queue *bio_bfqq;
    unsigned int async_depths[2][2];
    unsigned int num_actuators;
    u64 sector[BFQ_MAX_ACTUATORS];
    u64 nr_sectors[BFQ_MAX_ACTUATORS];
    unsigned int actuator_load_threshold;
};

// Request private words.
inline bfq_io_cq *RQ_BIC(const request *rq) { return static_cast<bfq_io_cq *>(rq->elv_priv[0]); }
inline bfq_queue *RQ_BFQQ(const request *rq) { return static_cast<bfq_queue *>(rq->elv_priv[1]); }

inline bfq_io_cq *icq_to_bic(io_cq *icq) { return reinterpret_cast<bfq_io_cq *>(icq); }
// Valid only for an entity embedded in a queue; a group's entity would yield a pointer to
// something else.
inline bfq_queue *bfq_entity_to_bfqq(bfq_entity *entity) { return container_of(entity, bfq_queue, entity); }
inline bfq_queue *bic_to_bfqq(bfq_io_cq *bic, bool is_sync, unsigned actuator_idx)
{
    return bic->bfqq[is_sync][actuator_idx];
}
// Adds the classes one by one, so a change of BFQ_IOPRIO_CLASSES has to be followed here.
inline unsigned int bfq_tot_busy_queues(const bfq_data *bfqd)
{
    return bfqd->busy_queues[0] + bfqd->busy_queues[1] + bfqd->busy_queues[2];
}
// Classes count from 1 and array slots from 0, so class 3 gives index 2.
inline int bfq_class_idx(bfq_entity *entity)
{
    const bfq_queue *bfqq = container_of(entity, bfq_queue, entity);
    return bfqq->ioprio_class - 1;
}
inline bool bfq_class_idle(const bfq_queue *bfqq) { return bfqq->ioprio_class == IOPRIO_CLASS_IDLE_V; }
inline bool bfq_class_rt(const bfq_queue *bfqq) { return bfqq->ioprio_class == IOPRIO_CLASS_RT_V; }
// A budget of 100 with 30 served leaves 70. The result is signed and turns negative when the
// service exceeds the budget.
inline int bfq_bfqq_budget_left(const bfq_queue *bfqq) { return bfqq->entity.budget - bfqq->entity.service; }
inline bool blk_queue_nonrot_of(const request_queue *q) { return !(q->limits.features & BLK_FEAT_ROTATIONAL); }

// These three compare a time stamp with the present, in a way that survives a wrap of jiffies.
// With jiffies at 500 and a stamp of 500, both forms with eq are true and time_is_after_jiffies is
// false.
inline bool time_is_before_eq_jiffies(unsigned long a) { return time_after_eq(jiffies, a); }
inline bool time_is_after_jiffies(unsigned long a) { return time_before(jiffies, a); }
inline bool time_is_after_eq_jiffies(unsigned long a) { return time_before_eq(jiffies, a); }

// ---- bfq-iosched.cpp ----------------------------------------------------------------------
// Registers the scheduler and its queue cache ("bfq_queue"), at device initialisation after
// kyber.
int bfq_init();
extern kmem_cache *bfq_pool;
unsigned short bfq_ioprio_to_weight(int ioprio);
void bfq_put_queue(bfq_queue *bfqq);
void bfq_release_process_ref(bfq_data *bfqd, bfq_queue *bfqq);
int bfqq_process_refs(const bfq_queue *bfqq);
void bfq_schedule_dispatch(bfq_data *bfqd);
void bfq_remove_request(request_queue *q, request *rq);
bfq_queue *bfq_get_queue(bfq_data *bfqd, bio *b, bool is_sync, bfq_io_cq *bic, bool respawn);
void bic_set_bfqq(bfq_io_cq *bic, bfq_queue *bfqq, bool is_sync, unsigned actuator_idx);
void bfq_pos_tree_add_move(bfq_data *bfqd, bfq_queue *bfqq);
void bfq_init_bfqq(bfq_data *bfqd, bfq_queue *bfqq, bfq_io_cq *bic, int pid, bool is_sync, unsigned act_idx);
unsigned long bfq_smallest_from_now();
// The default maximum budget until enough budgets were assigned, the estimate afterwards.
int bfq_max_budget(const bfq_data *bfqd);
int bfq_min_budget(const bfq_data *bfqd);
int bfq_calc_max_budget(const bfq_data *bfqd);
// The I/O priority of a task's record as its queues take it (class none mapped).
void bfq_set_next_ioprio_data(bfq_queue *bfqq, bfq_io_cq *bic);
unsigned bfq_actuator_index(bfq_data *bfqd, bio *b);
bool bfq_bfqq_is_oom(const bfq_data *bfqd, const bfq_queue *bfqq);

// ---- bfq-wf2q.cpp ---------------------------------------------------------------------------
void bfq_init_entity(bfq_entity *entity, bfq_group *bfqg);
bfq_service_tree *bfq_entity_service_tree(bfq_entity *entity);
bfq_service_tree *__bfq_entity_update_weight_prio(bfq_service_tree *old_st, bfq_entity *entity,
                                                  bool update_class_too);
void bfq_activate_bfqq(bfq_data *bfqd, bfq_queue *bfqq);
void bfq_requeue_bfqq(bfq_data *bfqd, bfq_queue *bfqq, bool expiration);
void bfq_deactivate_bfqq(bfq_data *bfqd, bfq_queue *bfqq, bool ins_into_idle_tree, bool expiration);
void bfq_add_bfqq_busy(bfq_queue *bfqq);
void bfq_del_bfqq_busy(bfq_queue *bfqq, bool expiration);
bfq_queue *bfq_get_next_queue(bfq_data *bfqd);
bool __bfq_bfqd_reset_in_service(bfq_data *bfqd);
void bfq_bfqq_served(bfq_queue *bfqq, int served);
void bfq_bfqq_charge_time(bfq_data *bfqd, bfq_queue *bfqq, unsigned long time_ms);
bool next_queue_may_preempt(bfq_data *bfqd);
void bfq_weights_tree_add(bfq_queue *bfqq);
void bfq_weights_tree_remove(bfq_queue *bfqq);
void bfq_put_idle_entity(bfq_service_tree *st, bfq_entity *entity);
bool bfq_gt(u64 a, u64 b);
u64 bfq_delta(unsigned long service, unsigned long weight);

// ---- bfq-dispatch.cpp -----------------------------------------------------------------------
request *bfq_dispatch_request(blk_mq_hw_ctx *hctx);
void bfq_bfqq_expire(bfq_data *bfqd, bfq_queue *bfqq, bool compensate, bfqq_expiration reason);
bool __bfq_bfqq_expire(bfq_data *bfqd, bfq_queue *bfqq, bfqq_expiration reason);
bool bfq_better_to_idle(bfq_queue *bfqq);
bool idling_boosts_thr_without_issues(bfq_data *bfqd, bfq_queue *bfqq);
bool idling_needed_for_service_guarantees(bfq_data *bfqd, bfq_queue *bfqq);
bool bfq_asymmetric_scenario(bfq_data *bfqd, bfq_queue *bfqq);
hrtimer_restart bfq_idle_slice_timer(hrtimer *timer);
void bfq_completed_request(bfq_queue *bfqq, bfq_data *bfqd);
unsigned long bfq_serv_to_charge(const request *rq, const bfq_queue *bfqq);
bool bfq_bfqq_budget_timeout(const bfq_queue *bfqq);
void bfq_clear_bfqq_wait_request_timer(bfq_data *bfqd, bfq_queue *bfqq);
void bfq_reset_inject_limit(bfq_data *bfqd, bfq_queue *bfqq);
void bfq_update_inject_limit(bfq_data *bfqd, bfq_queue *bfqq);
void bfq_check_waker_and_inject_setup(bfq_data *bfqd, bfq_queue *bfqq);

// ---- bfq-heuristics.cpp ---------------------------------------------------------------------
void bfq_reset_rate_computation(bfq_data *bfqd, request *rq);
void bfq_update_rate_reset(bfq_data *bfqd, request *rq);
void bfq_update_peak_rate(bfq_data *bfqd, request *rq);
void bfq_completion_rate_check(bfq_data *bfqd, u64 now_ns);
unsigned int bfq_wr_duration(const bfq_data *bfqd);
void bfq_bfqq_end_wr(bfq_queue *bfqq);
void bfq_end_wr(bfq_data *bfqd);
unsigned long bfq_bfqq_softrt_next_start(bfq_data *bfqd, bfq_queue *bfqq);
void bfq_update_io_thinktime(bfq_data *bfqd, bfq_queue *bfqq);
void bfq_update_has_short_ttime(bfq_data *bfqd, bfq_queue *bfqq, bfq_io_cq *bic);
void bfq_update_io_seektime(bfq_data *bfqd, bfq_queue *bfqq, request *rq);
void bfq_update_io_intensity(bfq_queue *bfqq, u64 now_ns);
void bfq_check_waker(bfq_data *bfqd, bfq_queue *bfqq, u64 now_ns);
void bfq_handle_burst(bfq_data *bfqd, bfq_queue *bfqq);
void bfq_burst_list_del(bfq_data *bfqd, bfq_queue *bfqq);
void bfq_bfqq_handle_idle_busy_switch(bfq_data *bfqd, bfq_queue *bfqq, int old_wr_coeff, request *rq,
                                      bool *interactive);
void bfq_update_wr_data(bfq_data *bfqd, bfq_queue *bfqq);
bool bfq_bfqq_is_seeky(const bfq_queue *bfqq);
bool bfq_bfqq_totally_seeky(const bfq_queue *bfqq);
bool bfq_rq_seeky(const bfq_data *bfqd, u64 last_pos, const request *rq);

// ---- bfq-merge.cpp --------------------------------------------------------------------------
bfq_queue *bfq_setup_cooperator(bfq_data *bfqd, bfq_queue *bfqq, void *io_struct, bool request,
                                bfq_io_cq *bic);
bfq_queue *bfq_setup_merge(bfq_queue *bfqq, bfq_queue *new_bfqq);
bfq_queue *bfq_merge_bfqqs(bfq_data *bfqd, bfq_io_cq *bic, bfq_queue *bfqq);
bool bfq_too_late_for_merging(const bfq_queue *bfqq);
void bfq_put_cooperator(bfq_queue *bfqq);
void bfq_put_stable_ref(bfq_queue *bfqq);
void bfq_bfqq_save_state(bfq_queue *bfqq);
void bfq_bfqq_resume_state(bfq_queue *bfqq, bfq_data *bfqd, bfq_io_cq *bic, bool bfqq_already_existing);
bfq_queue *bfq_do_or_sched_stable_merge(bfq_data *bfqd, bfq_queue *bfqq, bfq_io_cq *bic);
bfq_queue *bfq_split_bfqq(bfq_io_cq *bic, bfq_queue *bfqq);

} // namespace vorel

// Request QoS: a chain of policies attached to a request queue that observe and throttle I/O
// at fixed points of its life (bio submission, merge and tracking into a request; request
// start at the driver, requeue and completion; bio end; queue-depth changes), with the tools policies use
// (a wait for an in-flight slot and a depth-scaling calculator) (block/blk-rq-qos.cpp).  The
// callers test QUEUE_FLAG_QOS_ENABLED first, so a queue without policies pays one bit test.
#pragma once

#include <vorel/atomic.h>
#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/wait.h>

namespace vorel {

struct request;
struct rq_qos;

struct rq_qos_ops {
    void (*throttle)(rq_qos *rqos, bio *b);
    void (*track)(rq_qos *rqos, request *rq, bio *b);
    void (*merge)(rq_qos *rqos, request *rq, bio *b);
    void (*issue)(rq_qos *rqos, request *rq);
    void (*requeue)(rq_qos *rqos, request *rq);
    void (*done)(rq_qos *rqos, request *rq);
    void (*done_bio)(rq_qos *rqos, bio *b);
    void (*cleanup)(rq_qos *rqos, bio *b);
    void (*queue_depth_changed)(rq_qos *rqos);
    void (*exit)(rq_qos *rqos);
    const void *debugfs_attrs;
};

struct rq_qos {
    const rq_qos_ops *ops;
    gendisk *disk;
    int id; // the policy's identifier: at most one policy of each on a queue
    rq_qos *next;
};

// A wait for in-flight slots: sleepers and the count in flight.
struct rq_wait {
    wait_queue_head wait;
    atomic_t inflight;
};
inline void rq_wait_init(rq_wait *rqw)
{
    atomic_set(&rqw->inflight, 0);
    init_waitqueue_head(&rqw->wait);
}

// Depth scaling: the result max_depth from the step (0 default, positive scaled down,
// negative scaled up), the device's depth and the policy's default.
struct rq_depth {
    unsigned max_depth;
    int scale_step;
    bool scaled_max;
    unsigned queue_depth;
    unsigned default_depth;
};

// ---- The chain walks -------------------------------------------------------------------------

void __rq_qos_cleanup(rq_qos *rqos, bio *b);
void __rq_qos_done(rq_qos *rqos, request *rq);
void __rq_qos_issue(rq_qos *rqos, request *rq);
void __rq_qos_requeue(rq_qos *rqos, request *rq);
void __rq_qos_throttle(rq_qos *rqos, bio *b);
void __rq_qos_track(rq_qos *rqos, request *rq, bio *b);
void __rq_qos_merge(rq_qos *rqos, request *rq, bio *b);
void __rq_qos_done_bio(rq_qos *rqos, bio *b);
void __rq_qos_queue_depth_changed(rq_qos *rqos);

// The callers' entries: nothing unless the queue has policies.
inline bool rq_qos_enabled(const request_queue *q) { return test_bit(QUEUE_FLAG_QOS_ENABLED, &q->queue_flags) && q->rq_qos; }
inline void rq_qos_cleanup(request_queue *q, bio *b)
{
    if (rq_qos_enabled(q))
        __rq_qos_cleanup(q->rq_qos, b);
}
inline void rq_qos_done(request_queue *q, request *rq)
{
    if (rq_qos_enabled(q))
        __rq_qos_done(q->rq_qos, rq);
}
inline void rq_qos_issue(request_queue *q, request *rq)
{
    if (rq_qos_enabled(q))
        __rq_qos_issue(q->rq_qos, rq);
}
inline void rq_qos_requeue(request_queue *q, request *rq)
{
    if (rq_qos_enabled(q))
        __rq_qos_requeue(q->rq_qos, rq);
}
// Marks the bio so that its end reaches the done_bio hook.
inline void rq_qos_throttle(request_queue *q, bio *b)
{
    if (rq_qos_enabled(q)) {
        bio_set_flag(b, BIO_QOS_THROTTLED);
        __rq_qos_throttle(q->rq_qos, b);
    }
}
inline void rq_qos_track(request_queue *q, request *rq, bio *b)
{
    if (rq_qos_enabled(q))
        __rq_qos_track(q->rq_qos, rq, b);
}
inline void rq_qos_merge(request_queue *q, request *rq, bio *b)
{
    if (rq_qos_enabled(q)) {
        bio_set_flag(b, BIO_QOS_MERGED);
        __rq_qos_merge(q->rq_qos, rq, b);
    }
}
inline void rq_qos_done_bio(bio *b)
{
    if (b->bdev && (bio_flagged(b, BIO_QOS_THROTTLED) || bio_flagged(b, BIO_QOS_MERGED))) {
        request_queue *q = bdev_get_queue(b->bdev);
        if (rq_qos_enabled(q))
            __rq_qos_done_bio(q->rq_qos, b);
    }
}
inline void rq_qos_queue_depth_changed(request_queue *q)
{
    if (rq_qos_enabled(q))
        __rq_qos_queue_depth_changed(q->rq_qos);
}

// ---- Management (the caller holds the queue's rq_qos_mutex) ---------------------------------

// Attaches rqos to the disk's queue: 0, or -EBUSY when a policy of id is attached already.
int rq_qos_add(rq_qos *rqos, gendisk *disk, int id, const rq_qos_ops *ops);
void rq_qos_del(rq_qos *rqos);
// Detaches every policy, calling its exit (takes rq_qos_mutex itself).
void rq_qos_exit(request_queue *q);

// ---- Tools for policies ---------------------------------------------------------------------

bool rq_wait_inc_below(rq_wait *rqw, unsigned limit);
using acquire_inflight_cb_t = bool(rq_wait *rqw, void *private_data);
using cleanup_cb_t = void(rq_wait *rqw, void *private_data);
// Takes an in-flight slot through acquire, or sleeps until a waker hands one over.
void rq_qos_wait(rq_wait *rqw, void *private_data, acquire_inflight_cb_t *acquire_inflight_cb,
                 cleanup_cb_t *cleanup_cb);
bool rq_depth_calc_max_depth(rq_depth *rqd);
bool rq_depth_scale_up(rq_depth *rqd);
bool rq_depth_scale_down(rq_depth *rqd, bool hard_throttle);

} // namespace vorel

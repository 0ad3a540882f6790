// A submitter's block plug and the request list it batches, apart from the rest of the block
// layer's declarations so that records embedding a plug need not see them.
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct request;

// A list of requests with head and tail (the request layer links them).
struct rq_list {
    request *head;
    request *tail;
};

// A callback on a plug (blk_check_plugged): run once by the flush that empties the plug, with
// whether the flush comes from the scheduler.  Callers allocate larger records beginning with it.
struct blk_plug_cb;
using blk_plug_cb_fn = void (*)(blk_plug_cb *cb, bool from_schedule);
struct blk_plug_cb {
    list_head list;
    blk_plug_cb_fn callback;
    void *data;
};

// A submitter's plug, on its stack and reachable from its task record while installed: the
// requests batched until the plug is flushed, preallocated requests, a cached clock reading, and
// callbacks.
struct blk_plug {
    rq_list mq_list;
    rq_list cached_rqs;
    u64 cur_ktime; // the cached clock of the plug's submissions, 0 when not taken
    u16 nr_ios;    // the number of I/Os expected, at most 32
    u16 rq_count;
    bool multiple_queues;
    bool has_elevator;
    list_head cb_list;
};

// Installs plug as the current task's unless the task already has one (a nested start).
void blk_start_plug_nr_ios(blk_plug *plug, unsigned short nr_ios);
void blk_start_plug(blk_plug *plug);
// Flushes and removes the current task's plug when it is plug.
void blk_finish_plug(blk_plug *plug);

} // namespace vorel

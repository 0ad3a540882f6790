// The task plug: a submitter installs it on its stack, work attaches callbacks and requests to
// it, and a flush (at the plug's end, or by the scheduler before the task sleeps) runs the
// callbacks and hands the requests on.
#include <vorel/blkdev.h>

#include <vorel/bug.h>
#include <vorel/preempt.h>
#include <vorel/timekeeping.h>
#include <vorel/sched.h>
#include <vorel/slab.h>

namespace vorel {

constexpr unsigned short BLK_MAX_REQUEST_COUNT = 32;

void blk_start_plug_nr_ios(blk_plug *plug, unsigned short nr_ios)
{
    task_struct *tsk = current;
    // A nested plug does nothing: the outermost one is flushed at its end.
    if (tsk->plug)
        return;
    plug->mq_list = {};
    plug->cached_rqs = {};
    plug->cur_ktime = 0;
    plug->nr_ios = nr_ios < BLK_MAX_REQUEST_COUNT ? nr_ios : BLK_MAX_REQUEST_COUNT;
    plug->rq_count = 0;
    plug->multiple_queues = false;
    plug->has_elevator = false;
    INIT_LIST_HEAD(&plug->cb_list);
    tsk->plug = plug;
}

void blk_start_plug(blk_plug *plug) { blk_start_plug_nr_ios(plug, 1); }

blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, unsigned size)
{
    blk_plug *plug = current->plug;
    if (!plug)
        return nullptr;
    for (auto *cb : list_entries(&plug->cb_list, &blk_plug_cb::list))
        if (cb->callback == unplug && cb->data == data)
            return cb;
    BUG_ON(size < sizeof(blk_plug_cb));
    auto *cb = static_cast<blk_plug_cb *>(kzalloc(size, GFP_ATOMIC));
    if (cb) {
        cb->data = data;
        cb->callback = unplug;
        list_add(&cb->list, &plug->cb_list);
    }
    return cb;
}

// A callback may add others to the plug: the list is taken again until it stays empty.
static void flush_plug_callbacks(blk_plug *plug, bool from_schedule)
{
    LIST_HEAD(callbacks);
    while (!list_empty(&plug->cb_list)) {
        list_splice_init(&plug->cb_list, &callbacks);
        while (!list_empty(&callbacks)) {
            auto *cb = list_first_entry(&callbacks, &blk_plug_cb::list);
            list_del(&cb->list);
            cb->callback(cb, from_schedule);
        }
    }
}

void __blk_flush_plug(blk_plug *plug, bool from_schedule)
{
    flush_plug_callbacks(plug, from_schedule);
    if (plug->mq_list.head)
        blk_mq_flush_plug_list(plug, from_schedule);
    // Requests taken for the plug but not used go back.
    if (plug->cached_rqs.head)
        blk_mq_free_plug_rqs(plug);
    plug->cur_ktime = 0;
    current->flags &= ~PF_BLOCK_TS;
}

u64 blk_time_get_ns()
{
    blk_plug *plug = current->plug;
    if (!plug || !in_task())
        return ktime_get_ns();
    // One clock reading serves every submission of the plug.
    if (!plug->cur_ktime) {
        plug->cur_ktime = ktime_get_ns();
        current->flags |= PF_BLOCK_TS;
    }
    return plug->cur_ktime;
}

void blk_finish_plug(blk_plug *plug)
{
    if (plug == current->plug) {
        __blk_flush_plug(plug, false);
        current->plug = nullptr;
    }
}

} // namespace vorel

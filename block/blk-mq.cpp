// The multi-queue request layer's entries that bio submission, polling, plugs and freezing
// reach.  No tag set exists in this build, so no queue has multi-queue operations, hardware
// contexts or plugged requests: these entries see only what such queues would leave.
#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>

namespace vorel {

// Only a queue made by the request layer has operations; none is made, so a bio reaching here
// has a disk without a driver entry at all and is failed.
void blk_mq_submit_bio(bio *b)
{
    WARN_ON_ONCE(1);
    bio_io_error(b);
}

int blk_mq_poll(request_queue *, u32, io_comp_batch *, unsigned) { return 0; }

// A queue without hardware contexts has none to run.
void blk_mq_run_hw_queues(request_queue *q, bool) { WARN_ON_ONCE(q->nr_hw_queues != 0); }

// The plug's request lists stay empty while no request is ever allocated.
void blk_mq_flush_plug_list(blk_plug *plug, bool) { WARN_ON_ONCE(plug->mq_list.head != nullptr); }
void blk_mq_free_plug_rqs(blk_plug *plug) { WARN_ON_ONCE(plug->cached_rqs.head != nullptr); }

// Tag waiters wait on hardware contexts, of which there are none.
void blk_mq_wake_waiters(request_queue *q) { WARN_ON_ONCE(q->nr_hw_queues != 0); }

void blk_mq_release(request_queue *q) { WARN_ON_ONCE(q->nr_hw_queues != 0); }
int blk_mq_lld_busy(request_queue *) { return 0; }

} // namespace vorel

// A queue's request statistics record: the list of statistics callbacks and the count of users
// that want latency stamps without one.
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/list.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>

namespace vorel {

struct blk_queue_stats {
    list_head callbacks;
    spinlock_t lock;
    s32 accounting;
};

blk_queue_stats *blk_alloc_queue_stats()
{
    auto *stats = static_cast<blk_queue_stats *>(kmalloc(sizeof(blk_queue_stats), GFP_KERNEL));
    if (!stats)
        return nullptr;
    INIT_LIST_HEAD(&stats->callbacks);
    spin_lock_init(&stats->lock);
    stats->accounting = 0;
    return stats;
}

void blk_free_queue_stats(blk_queue_stats *stats)
{
    if (!stats)
        return;
    WARN_ON(!list_empty(&stats->callbacks));
    kfree(stats);
}

} // namespace vorel

// The request queue in sysfs: the disk's "queue" directory with the queue's limits, features
// and tunables, made when the disk is registered (together with "mq" and the default
// scheduler) and removed with it.
#include <vorel/backing-dev.h>
#include <vorel/blk-mq.h>
#include <vorel/blk-ia-ranges.h>
#include <vorel/blkdev.h>
#include <vorel/elevator.h>
#include <vorel/kobject.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

namespace {

// Each queue file is an entry that embeds its sysfs attribute, and the two dispatchers at the end
// recover the entry from the attribute and the disk from the kobject. Limit handlers run under the
// limits lock, and their stores edit a copy of the limits that is then committed with the queue
// frozen. Plain handlers take whatever locks they need themselves. Macros generate the simple
// handlers and the entries, two null-terminated arrays list them, and visibility callbacks decide
// which files appear. Registration builds the directory in steps that are undone in reverse on
// failure.
struct queue_sysfs_entry {
    sysfs_attribute attr;
    ssize_t (*show)(gendisk *disk, char *page);
    ssize_t (*show_limit)(gendisk *disk, char *page);
    ssize_t (*store)(gendisk *disk, const char *page, size_t count);
    int (*store_limit)(gendisk *disk, const char *page, size_t count, queue_limits *lim);
};

ssize_t queue_var_show(unsigned long var, char *page) { return sysfs_emit(page, "%lu\n", var); }

// Parses a decimal number, turning any parse failure, overflow included, into -EINVAL and leaving
// *var unset. Callers must therefore test for a negative result before they read the variable.
// Success returns the full count, which plain store handlers can pass straight back to sysfs.
ssize_t queue_var_store(unsigned long *var, const char *page, size_t count)
{
    unsigned long v;
    if (kstrtoul(page, 10, &v))
        return -EINVAL;
    *var = v;
    return ssize_t(count);
}

// The parameter is 64 bits wide so that a 32-bit sector count cannot overflow when scaled:
// 0xffffffff sectors gives 2199023255040 bytes.
ssize_t bytes_show(u64 sectors, char *page) { return sysfs_emit(page, "%llu\n", (unsigned long long)(sectors * 512)); }

request_queue *queue_of(gendisk *disk) { return disk->queue; }
const queue_limits &lim_of(gendisk *disk) { return disk->queue->limits; }

// ---- Read-only limits ----------------------------------------------------------------------

#define QUEUE_LIM_VAR(name, expr)                                                                            \
    ssize_t queue_##name##_show(gendisk *disk, char *page) { return queue_var_show((unsigned long)(expr), page); }
// The second argument is a field name of queue_limits, not an expression, because it is pasted
// after the dot.
#define QUEUE_LIM_BYTES(name, sectors)                                                                       \
    ssize_t queue_##name##_show(gendisk *disk, char *page) { return bytes_show(lim_of(disk).sectors, page); }

// Sectors are 512 bytes, so halving gives kilobytes: 2560 sectors reads as 1280. An odd sector
// count loses its last half kilobyte.
QUEUE_LIM_VAR(max_hw_sectors_kb, lim_of(disk).max_hw_sectors >> 1)
QUEUE_LIM_VAR(max_sectors_kb, lim_of(disk).max_sectors >> 1)
QUEUE_LIM_VAR(max_segments, lim_of(disk).max_segments)
QUEUE_LIM_VAR(max_discard_segments, lim_of(disk).max_discard_segments)
QUEUE_LIM_VAR(max_integrity_segments, lim_of(disk).max_integrity_segments)
QUEUE_LIM_VAR(max_segment_size, lim_of(disk).max_segment_size)
QUEUE_LIM_VAR(max_write_streams, lim_of(disk).max_write_streams)
QUEUE_LIM_VAR(write_stream_granularity, lim_of(disk).write_stream_granularity)
QUEUE_LIM_VAR(hw_sector_size, lim_of(disk).logical_block_size)
QUEUE_LIM_VAR(logical_block_size, lim_of(disk).logical_block_size)
QUEUE_LIM_VAR(physical_block_size, lim_of(disk).physical_block_size)
QUEUE_LIM_VAR(chunk_sectors, lim_of(disk).chunk_sectors)
QUEUE_LIM_VAR(io_min, lim_of(disk).io_min)
QUEUE_LIM_VAR(io_opt, lim_of(disk).io_opt)
QUEUE_LIM_VAR(discard_granularity, lim_of(disk).discard_granularity)
QUEUE_LIM_BYTES(discard_max, max_discard_sectors)
QUEUE_LIM_BYTES(discard_max_hw, max_hw_discard_sectors)
QUEUE_LIM_BYTES(atomic_write_max_bytes, atomic_write_max_sectors)
QUEUE_LIM_BYTES(atomic_write_boundary_bytes, atomic_write_boundary_sectors)
QUEUE_LIM_VAR(atomic_write_unit_min_bytes, lim_of(disk).atomic_write_unit_min)
QUEUE_LIM_VAR(atomic_write_unit_max_bytes, lim_of(disk).atomic_write_unit_max)
QUEUE_LIM_BYTES(write_zeroes_max, max_write_zeroes_sectors)
QUEUE_LIM_BYTES(write_zeroes_unmap_max_hw, max_hw_wzeroes_unmap_sectors)
QUEUE_LIM_BYTES(write_zeroes_unmap_max, max_wzeroes_unmap_sectors)
QUEUE_LIM_BYTES(zone_append_max, max_zone_append_sectors)
QUEUE_LIM_VAR(zone_write_granularity, lim_of(disk).zone_write_granularity)
QUEUE_LIM_VAR(max_open_zones, lim_of(disk).max_open_zones)
QUEUE_LIM_VAR(max_active_zones, lim_of(disk).max_active_zones)
QUEUE_LIM_VAR(virt_boundary_mask, lim_of(disk).virt_boundary_mask)
QUEUE_LIM_VAR(dma_alignment, lim_of(disk).dma_alignment)
QUEUE_LIM_VAR(rotational, (lim_of(disk).features & BLK_FEAT_ROTATIONAL) != 0)
QUEUE_LIM_VAR(iostats, (lim_of(disk).features & BLK_FEAT_IO_STAT) != 0)
QUEUE_LIM_VAR(stable_writes, (lim_of(disk).features & BLK_FEAT_STABLE_WRITES) != 0)
QUEUE_LIM_VAR(add_random, (lim_of(disk).features & BLK_FEAT_ADD_RANDOM) != 0)
QUEUE_LIM_VAR(fua, (lim_of(disk).features & BLK_FEAT_FUA) != 0)
QUEUE_LIM_VAR(dax, (lim_of(disk).features & BLK_FEAT_DAX) != 0)
QUEUE_LIM_VAR(iostats_passthrough, (lim_of(disk).flags & BLK_FLAG_IOSTATS_PASSTHROUGH) != 0)
#undef QUEUE_LIM_VAR
#undef QUEUE_LIM_BYTES

ssize_t queue_zero_show(gendisk *, char *page) { return sysfs_emit(page, "0\n"); }
ssize_t queue_zoned_show(gendisk *, char *page) { return sysfs_emit(page, "none\n"); }

// ---- Writable limits -----------------------------------------------------------------------

int queue_max_sectors_store(gendisk *, const char *page, size_t count, queue_limits *lim)
{
    unsigned long kb;
    ssize_t ret = queue_var_store(&kb, page, count);
    if (ret < 0)
        return int(ret);
    // The sector count must fit the 32-bit field: a larger one would wrap to another limit.
    if (u64(kb) * 2 > 0xffffffffull)
        return -EINVAL;
    // Writing 1280 stores 2560 sectors. The value goes into the user's field, not into
    // max_sectors, which is the one the file shows.
    lim->max_user_sectors = u32(kb * 2);
    return 0;
}

// Takes bytes but stores sectors. The checks refuse a size that is no multiple of the discard
// granularity, and one whose sector count would not fit 32 bits.
int queue_discard_max_store(gendisk *, const char *page, size_t count, queue_limits *lim)
{
    u64 bytes;
    if (kstrtou64(page, 10, &bytes))
        return -EINVAL;
    (void)count;
    // With a granularity of 4096, 8192 passes and becomes 16 sectors, while 6000 is refused. The
    // zero test guards the remainder operation; without a granularity, a size is simply rounded
    // down to whole sectors below.
    if (lim->discard_granularity && bytes % lim->discard_granularity)
        return -EINVAL;
    if (bytes / 512 > 0xffffffffull)
        return -EINVAL;
    lim->max_user_discard_sectors = u32(bytes / 512);
    return 0;
}

// Works as a switch rather than a free limit: the value must be 0 or exactly the hardware maximum
// in bytes. If the hardware limit is 8 sectors, only 0 and 4096 are accepted.
int queue_write_zeroes_unmap_max_store(gendisk *, const char *page, size_t, queue_limits *lim)
{
    u64 bytes;
    if (kstrtou64(page, 10, &bytes))
        return -EINVAL;
    // Widened before multiplying, so a large 32-bit sector count does not wrap and match a wrong
    // byte value.
    u64 hw = u64(lim->max_hw_wzeroes_unmap_sectors) * 512;
    if (bytes != 0 && bytes != hw)
        return -EINVAL;
    lim->max_user_wzeroes_unmap_sectors = u32(bytes / 512);
    return 0;
}

// Any non-zero number sets the bit and 0 clears it. Success returns 0 rather than the byte count,
// as limit stores do; queue_attr_store reports the length to sysfs.
int feature_store(u32 *word, u32 bit, const char *page, size_t count)
{
    unsigned long v;
    ssize_t ret = queue_var_store(&v, page, count);
    if (ret < 0)
        return int(ret);
    if (v)
        *word |= bit;
    else
        *word &= ~bit;
    return 0;
}

#define QUEUE_FEATURE_STORE(name, field, bit)                                                               \
    int queue_##name##_store(gendisk *, const char *page, size_t count, queue_limits *lim)                  \
    {                                                                                                       \
        return feature_store(&lim->field, bit, page, count);                                                \
    }
// The word changed here belongs to the caller's copy of the limits, so the new bit takes effect
// only when queue_attr_store commits that copy.
QUEUE_FEATURE_STORE(rotational, features, BLK_FEAT_ROTATIONAL)
QUEUE_FEATURE_STORE(iostats, features, BLK_FEAT_IO_STAT)
QUEUE_FEATURE_STORE(stable_writes, features, BLK_FEAT_STABLE_WRITES)
QUEUE_FEATURE_STORE(add_random, features, BLK_FEAT_ADD_RANDOM)
QUEUE_FEATURE_STORE(iostats_passthrough, flags, BLK_FLAG_IOSTATS_PASSTHROUGH)
#undef QUEUE_FEATURE_STORE

ssize_t queue_wc_show(gendisk *disk, char *page)
{
    const queue_limits &l = lim_of(disk);
    // Write back needs both the device's feature bit and the absence of the user's disabling flag,
    // which are kept apart so that disabling the cache does not lose what the device can do.
    bool wb = (l.features & BLK_FEAT_WRITE_CACHE) && !(l.flags & BLK_FLAG_WRITE_CACHE_DISABLED);
    return sysfs_emit(page, wb ? "write back\n" : "write through\n");
}

// Only the disabling flag changes. On a device without the write cache feature, "write back" is
// accepted here, yet queue_wc_show goes on reporting "write through".
int queue_wc_store(gendisk *, const char *page, size_t, queue_limits *lim)
{
    // Comparing prefixes lets the newline that usually ends a sysfs write pass, along with any
    // other trailing text. "none" is taken as another word for "write through".
    if (!strncmp(page, "write back", 10))
        lim->flags &= ~BLK_FLAG_WRITE_CACHE_DISABLED;
    else if (!strncmp(page, "write through", 13) || !strncmp(page, "none", 4))
        lim->flags |= BLK_FLAG_WRITE_CACHE_DISABLED;
    else
        return -EINVAL;
    return 0;
}

ssize_t queue_ra_show(gendisk *disk, char *page)
{
    request_queue *q = queue_of(disk);
    // The lock is taken here because this is a plain show handler, which queue_attr_show calls
    // without it.
    mutex_lock(&q->limits_lock);
    // Converts pages to kilobytes: with 4 KB pages the shift is 2, so 32 pages reads as 128.
    ssize_t ret = queue_var_show(disk->bdi->ra_pages << (PAGE_SHIFT - 10), page);
    mutex_unlock(&q->limits_lock);
    return ret;
}

ssize_t queue_ra_store(gendisk *disk, const char *page, size_t count)
{
    request_queue *q = queue_of(disk);
    unsigned long kb;
    ssize_t ret = queue_var_store(&kb, page, count);
    if (ret < 0)
        return ret;
    mutex_lock(&q->limits_lock);
    // Rounds down to whole pages. With 4 KB pages, writing 130 stores 32 pages and reads back as
    // 128, and anything below 4 turns into 0.
    disk->bdi->ra_pages = kb >> (PAGE_SHIFT - 10);
    mutex_unlock(&q->limits_lock);
    return ret;
}

// ---- Flags and the request path ------------------------------------------------------------

ssize_t queue_nomerges_show(gendisk *disk, char *page)
{
    request_queue *q = queue_of(disk);
    // Packs the two flags into one number: 0 for neither, 1 for NOXMERGES, 2 for NOMERGES.
    return queue_var_show((test_bit(QUEUE_FLAG_NOMERGES, &q->queue_flags) << 1) |
                              test_bit(QUEUE_FLAG_NOXMERGES, &q->queue_flags),
                          page);
}

ssize_t queue_nomerges_store(gendisk *disk, const char *page, size_t count)
{
    request_queue *q = queue_of(disk);
    unsigned long nm;
    ssize_t ret = queue_var_store(&nm, page, count);
    if (ret < 0)
        return ret;
    // Both flags are cleared first so that the earlier mode does not linger: going from 2 to 1
    // would otherwise leave both set and read back as 3.
    blk_queue_flag_clear(QUEUE_FLAG_NOMERGES, q);
    blk_queue_flag_clear(QUEUE_FLAG_NOXMERGES, q);
    // Only 2 selects NOMERGES. Any other non-zero value counts as 1, so writing 5 reads back as 1.
    if (nm == 2)
        blk_queue_flag_set(QUEUE_FLAG_NOMERGES, q);
    else if (nm)
        blk_queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
    return ret;
}

ssize_t queue_poll_show(gendisk *disk, char *page)
{
    request_queue *q = queue_of(disk);
    // A multi-queue device must also have at least one queue in its poll map, whereas for other
    // devices the feature bit alone decides.
    if (queue_is_mq(q))
        return sysfs_emit(page, "%u\n",
                          unsigned((q->limits.features & BLK_FEAT_POLL) && q->tag_set->map[HCTX_TYPE_POLL].nr_queues));
    return sysfs_emit(page, "%u\n", unsigned((q->limits.features & BLK_FEAT_POLL) != 0));
}

// Each message has its own allowance of 10 per 5 seconds. With a shared one, every write would use
// up two, and one line of the pair could appear without the other.
DEFINE_RATELIMIT_STATE(poll_msg_rs1, 5 * HZ, 10);
DEFINE_RATELIMIT_STATE(poll_msg_rs2, 5 * HZ, 10);

// Changes nothing. Without the poll feature the write fails; with it, the write is reported as
// successful and the log says that it was ignored.
ssize_t queue_poll_store(gendisk *disk, const char *, size_t count)
{
    if (!(lim_of(disk).features & BLK_FEAT_POLL))
        return -EINVAL;
    if (__ratelimit(&poll_msg_rs1))
        pr_info("writes to the poll attribute are ignored.\n");
    if (__ratelimit(&poll_msg_rs2))
        pr_info("please use driver specific parameters instead.\n");
    return ssize_t(count);
}

// The value is fixed at -1, and the store handler below accepts any text and discards it.
ssize_t queue_poll_delay_show(gendisk *, char *page) { return sysfs_emit(page, "%d\n", -1); }
ssize_t queue_poll_delay_store(gendisk *, const char *, size_t count) { return ssize_t(count); }

ssize_t queue_zoned_qd1_writes_show(gendisk *disk, char *page)
{
    return sysfs_emit(page, "%u\n", unsigned(test_bit(QUEUE_FLAG_ZONED_QD1_WRITES, &queue_of(disk)->queue_flags)));
}

ssize_t queue_zoned_qd1_writes_store(gendisk *disk, const char *page, size_t count)
{
    request_queue *q = queue_of(disk);
    unsigned long v;
    ssize_t ret = queue_var_store(&v, page, count);
    if (ret < 0)
        return ret;
    // The freeze waits for requests in flight and the quiesce stops dispatch, so the flag does not
    // change under a running request. The two are undone in reverse order.
    blk_mq_freeze_queue_nomemsave(q);
    blk_mq_quiesce_queue(q);
    if (v)
        blk_queue_flag_set(QUEUE_FLAG_ZONED_QD1_WRITES, q);
    else
        blk_queue_flag_clear(QUEUE_FLAG_ZONED_QD1_WRITES, q);
    blk_mq_unquiesce_queue(q);
    blk_mq_unfreeze_queue_nomemrestore(q);
    return ret;
}

// ---- Multi-queue files ---------------------------------------------------------------------

// A depth of the queue read under elevator_lock, which guards it.
ssize_t depth_show(gendisk *disk, char *page, u32 request_queue::*depth)
{
    request_queue *q = queue_of(disk);
    mutex_lock(&q->elevator_lock);
    ssize_t ret = queue_var_show(q->*depth, page);
    mutex_unlock(&q->elevator_lock);
    return ret;
}

ssize_t queue_requests_show(gendisk *disk, char *page) { return depth_show(disk, page, &request_queue::nr_requests); }

// Resizes the queue's request depth. update_nr_hwq_lock is held for reading throughout and is
// taken before elevator_lock; elevator_lock is dropped for a while if new tags must be allocated.
ssize_t queue_requests_store(gendisk *disk, const char *page, size_t count)
{
    request_queue *q = queue_of(disk);
    blk_mq_tag_set *set = q->tag_set;
    unsigned long nr;
    ssize_t ret = queue_var_store(&nr, page, count);
    if (ret < 0)
        return ret;
    // Does not wait for a writer: the caller gets -EBUSY and may try again.
    if (!down_read_trylock(&set->update_nr_hwq_lock))
        return -EBUSY;
    elevator_tags *et = nullptr;
    mutex_lock(&q->elevator_lock);
    // An unchanged depth leaves with ret still holding the byte count, so it succeeds without
    // freezing the queue.
    if (nr == q->nr_requests)
        goto unlock;
    // Small values are raised rather than refused, so writing 1 asks for 4. The next check uses
    // the raised value: with 4 reserved tags, that request still fails.
    if (nr < 4)
        nr = 4;
    // At least one tag must remain beyond the reserved ones. The upper bound depends on whether a
    // scheduler is attached, and it also ensures that the later casts to unsigned lose nothing.
    if (nr <= set->reserved_tags || nr > (q->elevator ? MAX_SCHED_RQ : set->queue_depth)) {
        ret = -EINVAL;
        goto unlock;
    }
    // Growing scheduler tags of unshared sets are made before the queue is frozen.
    if (!blk_mq_is_shared_tags(set->flags) && q->elevator && nr > q->elevator->et->nr_requests) {
        mutex_unlock(&q->elevator_lock);
        et = blk_mq_alloc_sched_tags(set, q->nr_hw_queues, unsigned(nr));
        // elevator_lock is already released here, so this path must not jump to the unlock label,
        // which would release it again.
        if (!et) {
            up_read(&set->update_nr_hwq_lock);
            return -ENOMEM;
        }
        mutex_lock(&q->elevator_lock);
    }
    {
        // Remembers whether the task already had the flag, so that the restore below does not
        // clear it for an outer user. While it is set, memory allocation starts no I/O, which
        // could otherwise wait for ever on the frozen queue.
        u32 noio = current->flags & PF_MEMALLOC_NOIO;
        current->flags |= PF_MEMALLOC_NOIO;
        blk_mq_freeze_queue_nomemsave(q);
        // From here on, et is whatever the update hands back, and that is what gets freed below.
        // Null means there is nothing to free.
        et = blk_mq_update_nr_requests(q, et, unsigned(nr));
        blk_mq_unfreeze_queue_nomemrestore(q);
        current->flags = (current->flags & ~PF_MEMALLOC_NOIO) | noio;
    }
unlock:
    mutex_unlock(&q->elevator_lock);
    // Freed after the queue is running again and elevator_lock is dropped. On the early exits et
    // is still null.
    if (et)
        blk_mq_free_sched_tags(et, set);
    up_read(&set->update_nr_hwq_lock);
    return ret;
}

ssize_t queue_async_depth_show(gendisk *disk, char *page) { return depth_show(disk, page, &request_queue::async_depth); }

// Takes effect only with a scheduler attached. Zero is refused, while a value above nr_requests is
// quietly lowered to it.
ssize_t queue_async_depth_store(gendisk *disk, const char *page, size_t count)
{
    request_queue *q = queue_of(disk);
    unsigned long nr;
    ssize_t ret = queue_var_store(&nr, page, count);
    if (ret < 0)
        return ret;
    if (!queue_is_mq(q) || nr == 0)
        return -EINVAL;
    u32 noio = current->flags & PF_MEMALLOC_NOIO;
    current->flags |= PF_MEMALLOC_NOIO;
    blk_mq_freeze_queue_nomemsave(q);
    mutex_lock(&q->elevator_lock);
    if (q->elevator) {
        // The comparison is done in unsigned long, before the cast, so a huge value is capped
        // rather than truncated. With nr_requests at 256, writing 1000 stores 256.
        q->async_depth = u32(min(nr, (unsigned long)q->nr_requests));
        if (q->elevator->type->ops.depth_updated)
            q->elevator->type->ops.depth_updated(q);
    } else {
        // Only ret is set, because the lock, the freeze and the task flag must still be undone
        // below.
        ret = -EINVAL;
    }
    mutex_unlock(&q->elevator_lock);
    blk_mq_unfreeze_queue_nomemrestore(q);
    current->flags = (current->flags & ~PF_MEMALLOC_NOIO) | noio;
    return ret;
}

ssize_t queue_rq_affinity_show(gendisk *disk, char *page)
{
    request_queue *q = queue_of(disk);
    bool set = test_bit(QUEUE_FLAG_SAME_COMP, &q->queue_flags);
    bool force = test_bit(QUEUE_FLAG_SAME_FORCE, &q->queue_flags);
    // SAME_FORCE counts only together with SAME_COMP: 1 << 0 gives 1, 1 << 1 gives 2, and 0 stays
    // 0 whatever the shift.
    return queue_var_show((unsigned long)(set << force), page);
}

// One CPU: completions always run where the request was issued.
ssize_t queue_rq_affinity_store(gendisk *, const char *, size_t) { return -EINVAL; }

ssize_t queue_io_timeout_show(gendisk *disk, char *page)
{
    return sysfs_emit(page, "%u\n", jiffies_to_msecs(queue_of(disk)->rq_timeout));
}

// Takes milliseconds but keeps jiffies, so a value may read back rounded up: at 100 ticks a
// second, 15 becomes 2 jiffies and reads as 20. Zero is refused.
ssize_t queue_io_timeout_store(gendisk *disk, const char *page, size_t count)
{
    unsigned v;
    if (kstrtouint(page, 10, &v) || v == 0)
        return -EINVAL;
    blk_queue_rq_timeout(queue_of(disk), msecs_to_jiffies(v));
    return ssize_t(count);
}

// ---- The tables ----------------------------------------------------------------------------

#define RO_LIM(fname, fn) queue_sysfs_entry queue_##fn##_entry = {{fname, 0444}, nullptr, queue_##fn##_show, nullptr, nullptr}
// The _LIM forms fill the show_limit and store_limit slots, which makes the dispatchers handle
// locking and commit. The initialisers are positional, so they must follow the member order of
// queue_sysfs_entry.
#define RW_LIM(fname, fn, st)                                                                                \
    queue_sysfs_entry queue_##fn##_entry = {{fname, 0644}, nullptr, queue_##fn##_show, nullptr, st}
// Takes the show handler as an argument instead of deriving it from the name, which lets several
// files share one handler.
#define RO(fname, fn, sh) queue_sysfs_entry queue_##fn##_entry = {{fname, 0444}, sh, nullptr, nullptr, nullptr}
#define RW(fname, fn, sh, st) queue_sysfs_entry queue_##fn##_entry = {{fname, 0644}, sh, nullptr, st, nullptr}

RO_LIM("max_hw_sectors_kb", max_hw_sectors_kb);
RW_LIM("max_sectors_kb", max_sectors_kb, queue_max_sectors_store);
RO_LIM("max_segments", max_segments);
RO_LIM("max_discard_segments", max_discard_segments);
RO_LIM("max_integrity_segments", max_integrity_segments);
RO_LIM("max_segment_size", max_segment_size);
RO_LIM("max_write_streams", max_write_streams);
RO_LIM("write_stream_granularity", write_stream_granularity);
// Reports the same field as logical_block_size below, under a second file name.
RO_LIM("hw_sector_size", hw_sector_size);
RO_LIM("logical_block_size", logical_block_size);
RO_LIM("physical_block_size", physical_block_size);
RO_LIM("chunk_sectors", chunk_sectors);
// The file name and the identifier may differ: the first argument is what user space sees, the
// second picks the handler and names the entry.
RO_LIM("minimum_io_size", io_min);
RO_LIM("optimal_io_size", io_opt);
RO_LIM("discard_granularity", discard_granularity);
RW_LIM("discard_max_bytes", discard_max, queue_discard_max_store);
RO_LIM("discard_max_hw_bytes", discard_max_hw);
RO_LIM("atomic_write_max_bytes", atomic_write_max_bytes);
RO_LIM("atomic_write_boundary_bytes", atomic_write_boundary_bytes);
RO_LIM("atomic_write_unit_min_bytes", atomic_write_unit_min_bytes);
RO_LIM("atomic_write_unit_max_bytes", atomic_write_unit_max_bytes);
RO_LIM("write_zeroes_max_bytes", write_zeroes_max);
RO_LIM("write_zeroes_unmap_max_hw_bytes", write_zeroes_unmap_max_hw);
RW_LIM("write_zeroes_unmap_max_bytes", write_zeroes_unmap_max, queue_write_zeroes_unmap_max_store);
RO_LIM("zone_append_max_bytes", zone_append_max);
RO_LIM("zone_write_granularity", zone_write_granularity);
RW_LIM("rotational", rotational, queue_rotational_store);
RO("zoned", zoned, queue_zoned_show);
RO_LIM("max_open_zones", max_open_zones);
RO_LIM("max_active_zones", max_active_zones);
RW_LIM("iostats_passthrough", iostats_passthrough, queue_iostats_passthrough_store);
RW_LIM("iostats", iostats, queue_iostats_store);
RW_LIM("stable_writes", stable_writes, queue_stable_writes_store);
RW_LIM("add_random", add_random, queue_add_random_store);
RW_LIM("write_cache", wc, queue_wc_store);
RO_LIM("fua", fua);
RO_LIM("dax", dax);
RO_LIM("virt_boundary_mask", virt_boundary_mask);
RO_LIM("dma_alignment", dma_alignment);
// Not a limit entry, because the read-ahead size lives in the disk's bdi and not in queue_limits.
// Its handlers take the limits lock themselves.
RW("read_ahead_kb", ra, queue_ra_show, queue_ra_store);
// This file and the next two share one handler and read as 0 for every disk.
RO("discard_zeroes_data", discard_zeroes_data, queue_zero_show);
RO("write_same_max_bytes", write_same_max_bytes, queue_zero_show);
RO("nr_zones", nr_zones, queue_zero_show);
RW("nomerges", nomerges, queue_nomerges_show, queue_nomerges_store);
RW("io_poll", poll, queue_poll_show, queue_poll_store);
RW("io_poll_delay", poll_delay, queue_poll_delay_show, queue_poll_delay_store);
RW("zoned_qd1_writes", zoned_qd1_writes, queue_zoned_qd1_writes_show, queue_zoned_qd1_writes_store);

ssize_t elv_scheduler_show(gendisk *disk, char *page) { return elv_iosched_show(disk, page); }
ssize_t elv_scheduler_store(gendisk *disk, const char *page, size_t count) { return elv_iosched_store(disk, page, count); }
RW("scheduler", elv_iosched, elv_scheduler_show, elv_scheduler_store);
RW("nr_requests", requests, queue_requests_show, queue_requests_store);
RW("async_depth", async_depth, queue_async_depth_show, queue_async_depth_store);
RW("rq_affinity", rq_affinity, queue_rq_affinity_show, queue_rq_affinity_store);
RW("io_timeout", io_timeout, queue_io_timeout_show, queue_io_timeout_store);
#undef RO_LIM
#undef RW_LIM
#undef RO
#undef RW

// An entry has no file until its attribute is listed here or in the next array. The final null
// ends the list for sysfs.
sysfs_attribute *queue_attrs[] = {
    &queue_max_hw_sectors_kb_entry.attr, &queue_max_sectors_kb_entry.attr, &queue_max_segments_entry.attr,
    &queue_max_discard_segments_entry.attr, &queue_max_integrity_segments_entry.attr,
    &queue_max_segment_size_entry.attr, &queue_max_write_streams_entry.attr,
    &queue_write_stream_granularity_entry.attr, &queue_hw_sector_size_entry.attr,
    &queue_logical_block_size_entry.attr, &queue_physical_block_size_entry.attr, &queue_chunk_sectors_entry.attr,
    &queue_io_min_entry.attr, &queue_io_opt_entry.attr, &queue_discard_granularity_entry.attr,
    &queue_discard_max_entry.attr, &queue_discard_max_hw_entry.attr, &queue_atomic_write_max_bytes_entry.attr,
    &queue_atomic_write_boundary_bytes_entry.attr, &queue_atomic_write_unit_min_bytes_entry.attr,
    &queue_atomic_write_unit_max_bytes_entry.attr, &queue_write_zeroes_max_entry.attr,
    &queue_write_zeroes_unmap_max_hw_entry.attr, &queue_write_zeroes_unmap_max_entry.attr,
    &queue_zone_append_max_entry.attr, &queue_zone_write_granularity_entry.attr, &queue_rotational_entry.attr,
    &queue_zoned_entry.attr, &queue_max_open_zones_entry.attr, &queue_max_active_zones_entry.attr,
    &queue_iostats_passthrough_entry.attr, &queue_iostats_entry.attr, &queue_stable_writes_entry.attr,
    &queue_add_random_entry.attr, &queue_wc_entry.attr, &queue_fua_entry.attr, &queue_dax_entry.attr,
    &queue_virt_boundary_mask_entry.attr, &queue_dma_alignment_entry.attr, &queue_ra_entry.attr,
    &queue_discard_zeroes_data_entry.attr, &queue_write_same_max_bytes_entry.attr, &queue_nr_zones_entry.attr,
    &queue_nomerges_entry.attr, &queue_poll_entry.attr, &queue_poll_delay_entry.attr,
    &queue_zoned_qd1_writes_entry.attr, nullptr,
};

// Kept apart from the general files so that one visibility callback can hide the whole set on
// queues that are not multi-queue.
sysfs_attribute *blk_mq_queue_attrs[] = {
    &queue_elv_iosched_entry.attr, &queue_requests_entry.attr, &queue_async_depth_entry.attr,
    &queue_rq_affinity_entry.attr, &queue_io_timeout_entry.attr, nullptr,
};

// Works only for the kobject embedded in a gendisk. Passing another one would give a meaningless
// pointer.
gendisk *disk_of_queue_kobj(kobject *kobj) { return container_of(kobj, gendisk, queue_kobj); }

// Zoned devices do not exist here: their files stay hidden.
umode_t queue_attr_visible(kobject *, sysfs_attribute *attr, int)
{
    // Only these three are hidden. The other zone files stay visible, with "zoned" reading "none"
    // and "nr_zones" reading 0.
    if (attr == &queue_max_open_zones_entry.attr || attr == &queue_max_active_zones_entry.attr ||
        attr == &queue_zoned_qd1_writes_entry.attr)
        return 0;
    return attr->mode;
}

umode_t blk_mq_queue_attr_visible(kobject *kobj, sysfs_attribute *attr, int)
{
    request_queue *q = disk_of_queue_kobj(kobj)->queue;
    // Must come before the timeout test, which dereferences mq_ops.
    if (!queue_is_mq(q))
        return 0;
    // A driver without a timeout handler gets no io_timeout file.
    if (attr == &queue_io_timeout_entry.attr && !q->mq_ops->timeout)
        return 0;
    return attr->mode;
}

const attribute_group queue_attr_group = {.is_visible = queue_attr_visible, .attrs = queue_attrs};
const attribute_group blk_mq_queue_attr_group = {.is_visible = blk_mq_queue_attr_visible, .attrs = blk_mq_queue_attrs};
const attribute_group *blk_queue_attr_groups[] = {&queue_attr_group, &blk_mq_queue_attr_group, nullptr};

ssize_t queue_attr_show(kobject *kobj, sysfs_attribute *attr, char *page)
{
    auto *entry = container_of(attr, queue_sysfs_entry, attr);
    gendisk *disk = disk_of_queue_kobj(kobj);
    if (!entry->show && !entry->show_limit)
        return -EIO;
    if (entry->show_limit) {
        // The limits lock keeps the handler from reading a value while an update is being
        // committed. A limit show handler must not take this lock itself, or it would deadlock.
        mutex_lock(&disk->queue->limits_lock);
        ssize_t res = entry->show_limit(disk, page);
        mutex_unlock(&disk->queue->limits_lock);
        return res;
    }
    // Called with no lock held, so the handler has to take any that it needs.
    return entry->show(disk, page);
}

ssize_t queue_attr_store(kobject *kobj, sysfs_attribute *attr, const char *page, size_t length)
{
    auto *entry = container_of(attr, queue_sysfs_entry, attr);
    gendisk *disk = disk_of_queue_kobj(kobj);
    request_queue *q = disk->queue;
    if (!entry->store_limit && !entry->store)
        return -EIO;
    if (entry->store_limit) {
        // Opens an update by taking the limits lock and returning a copy. Each path from here must
        // end in either a cancel or a commit, since these release the lock.
        queue_limits lim = queue_limits_start_update(q);
        int res = entry->store_limit(disk, page, length, &lim);
        if (res < 0) {
            // The handler refused the input, so the edited copy is dropped and the queue's limits
            // stay as they were.
            queue_limits_cancel_update(q);
            return res;
        }
        // The commit can still refuse values that the handler accepted, and its error then reaches
        // the writer in place of the length.
        res = queue_limits_commit_update_frozen(q, &lim);
        return res ? res : ssize_t(length);
    }
    return entry->store(disk, page, length);
}

const sysfs_ops queue_sysfs_ops = {
    .show = queue_attr_show,
    .store = queue_attr_store,
};

// The kobject is part of the disk, which frees it.
void blk_queue_release(kobject *) {}

// Adding a kobject of this type also creates the files of default_groups, so blk_register_queue
// needs no separate step for them.
const kobj_type blk_queue_ktype = {
    .release = blk_queue_release,
    .sysfs_ops = &queue_sysfs_ops,
    .default_groups = blk_queue_attr_groups,
};

} // namespace

// Has to run before blk_register_queue, which adds the kobject but does not initialise it.
void blk_queue_kobj_init(gendisk *disk) { kobject_init(&disk->queue_kobj, &blk_queue_ktype); }

// Returns 0 or the first error, with the earlier steps undone. QUEUE_FLAG_REGISTERED is set only
// once nothing can fail any more, so blk_unregister_queue skips a disk whose registration failed.
int blk_register_queue(gendisk *disk)
{
    request_queue *q = disk->queue;
    // Creates the directory together with its attribute files, so reads and writes can arrive from
    // here on, before the rest of the registration is done.
    int ret = kobject_add(&disk->queue_kobj, &disk_to_dev(disk)->kobj, "queue");
    if (ret)
        return ret;
    if (queue_is_mq(q)) {
        ret = blk_mq_sysfs_register(disk);
        if (ret) {
            kobject_del(&disk->queue_kobj);
            return ret;
        }
    }
    mutex_lock(&q->sysfs_lock);
    ret = disk_register_independent_access_ranges(disk);
    // The lock is released before the removals, which then run in the reverse of the order of
    // creation.
    if (ret) {
        mutex_unlock(&q->sysfs_lock);
        if (queue_is_mq(q))
            blk_mq_sysfs_unregister(disk);
        kobject_del(&disk->queue_kobj);
        return ret;
    }
    // No debug file system exists here.
    if (queue_is_mq(q))
        elevator_set_default(q);
    blk_queue_flag_set(QUEUE_FLAG_REGISTERED, q);
    // Announced after the directory, the ranges and the scheduler are in place, so that a listener
    // reacting to the event finds them.
    kobject_uevent(&disk->queue_kobj, KOBJ_ADD);
    // The queue may have ended up without a scheduler, in which case there is no second event.
    if (q->elevator)
        kobject_uevent(&q->elevator->kobj, KOBJ_ADD);
    mutex_unlock(&q->sysfs_lock);
    blk_queue_flag_set(QUEUE_FLAG_INIT_DONE, q);
    return 0;
}

// Does nothing for a disk that is not registered, so a second call after a completed one is
// harmless. The flag is cleared first, then the parts are taken down, with the scheduler last.
void blk_unregister_queue(gendisk *disk)
{
    request_queue *q = disk->queue;
    if (WARN_ON(!q))
        return;
    if (!test_bit(QUEUE_FLAG_REGISTERED, &q->queue_flags))
        return;
    mutex_lock(&q->sysfs_lock);
    blk_queue_flag_clear(QUEUE_FLAG_REGISTERED, q);
    disk_unregister_independent_access_ranges(disk);
    mutex_unlock(&q->sysfs_lock);
    if (queue_is_mq(q))
        blk_mq_sysfs_unregister(disk);
    kobject_uevent(&disk->queue_kobj, KOBJ_REMOVE);
    // Only takes the directory out of sysfs. The kobject's memory stays with the disk.
    kobject_del(&disk->queue_kobj);
    // Comes after the directory is gone, when no write to the "scheduler" file can attach a new
    // one.
    if (queue_is_mq(q))
        elevator_set_none(q);
}

} // namespace vorel

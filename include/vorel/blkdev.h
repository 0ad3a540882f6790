// Block devices as start-up sees them: finding the root device by name and listing the
// partitions after a failed root mount; and a task's block plug, which the scheduler flushes
// before the task sleeps.
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

// A device number: major in the high 12 bits, minor in the low 20.
constexpr unsigned MINORBITS = 20;
constexpr u32 MKDEV(unsigned ma, unsigned mi) { return u32(ma) << MINORBITS | mi; }
constexpr unsigned MAJOR(u32 dev) { return dev >> MINORBITS; }
constexpr unsigned MINOR(u32 dev) { return dev & ((1u << MINORBITS) - 1); }

// The device a root name gives ("/dev/NAME", "MAJOR:MINOR", "PARTUUID=...", "PARTLABEL=..."):
// 0 and the number, -EINVAL for a name of none of these forms, -ENODEV when no such device exists.
int early_lookup_bdev(const char *pathname, u32 *dev);
// Prints every partition of every disk.
void printk_all_partitions();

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
// work batched until the plug is flushed.  No request layer exists here, so what a plug holds
// are its callbacks.
struct blk_plug {
    u64 cur_ktime; // the cached clock of the plug's submissions, 0 when not taken
    u16 nr_ios;    // the number of I/Os expected, at most 32
    list_head cb_list;
};

// Installs plug as the current task's unless the task already has one (a nested start).
void blk_start_plug_nr_ios(blk_plug *plug, unsigned short nr_ios);
void blk_start_plug(blk_plug *plug);
// Flushes and removes the current task's plug when it is plug.
void blk_finish_plug(blk_plug *plug);
// The current plug's callback record for (unplug, data), made zeroed with size bytes when there
// is none; null without a plug or when the record cannot be allocated.
blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, unsigned size);
// Runs the plug's callbacks and forgets its cached clock.
void __blk_flush_plug(blk_plug *plug, bool from_schedule);
inline void blk_flush_plug(blk_plug *plug, bool async)
{
    if (plug)
        __blk_flush_plug(plug, async);
}

} // namespace vorel

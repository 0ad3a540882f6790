// Block devices: the device and disk records that file systems on devices read, opening a
// device by number for a holder and releasing it, the device behind a path, block sizes and
// device syncs (block/bdev.cpp); as start-up sees them: finding the root device by name and
// listing the partitions after a failed root mount; and a task's block plug, which the
// scheduler flushes before the task sleeps.
#pragma once

#include <vorel/atomic.h>
#include <vorel/fs.h>
#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

// A device number: major in the high 12 bits, minor in the low 20.
constexpr unsigned MINORBITS = 20;
constexpr u32 MKDEV(unsigned ma, unsigned mi) { return u32(ma) << MINORBITS | mi; }
constexpr unsigned MAJOR(u32 dev) { return dev >> MINORBITS; }
constexpr unsigned MINOR(u32 dev) { return dev & ((1u << MINORBITS) - 1); }

struct gendisk;
struct backing_dev_info;

// Open modes.
using blk_mode_t = unsigned int;
constexpr blk_mode_t BLK_OPEN_READ = 0x1;
constexpr blk_mode_t BLK_OPEN_WRITE = 0x2;
constexpr blk_mode_t BLK_OPEN_EXCL = 0x4;
constexpr blk_mode_t BLK_OPEN_RESTRICT_WRITES = 0x20;

// Device capability bits of the queue limits.
constexpr u32 BLK_FEAT_STABLE_WRITES = 1u << 5;

struct queue_limits {
    u32 features;
    unsigned int logical_block_size;
};

struct request_queue {
    queue_limits limits;
};

constexpr unsigned DISK_STATE_READ_ONLY = 1; // a bit number of gendisk::state

struct timer_rand_state;
struct gendisk {
    char disk_name[32];
    request_queue *queue;
    unsigned long state;
    backing_dev_info *bdi;
    int major, first_minor;
    timer_rand_state *random; // the disk's timing state as an entropy source
};

// The holder's callbacks, each entered with bd_holder_lock held.
struct blk_holder_ops {
    void (*mark_dead)(block_device *bdev, bool surprise);
    void (*sync)(block_device *bdev);
    int (*freeze)(block_device *bdev);
    int (*thaw)(block_device *bdev);
};

constexpr u32 BD_PARTNO = 0xff;
constexpr u32 BD_READ_ONLY = 0x100;

struct block_device {
    u64 bd_start_sect;
    u64 bd_nr_sectors;
    gendisk *bd_disk;
    request_queue *bd_queue;
    atomic_t bd_flags; // the partition number in the low byte, BD_* above
    u32 bd_dev;
    address_space *bd_mapping;
    atomic_t bd_openers;
    void *bd_holder;
    const blk_holder_ops *bd_holder_ops;
    int bd_holders;
    mutex bd_holder_lock;     // held across the holder's callbacks
    atomic_t bd_fsfreeze_count;
    mutex bd_fsfreeze_mutex;  // serialises freezes and thaws of the device
};

// A block device lives in the inode of its number.
struct bdev_inode {
    block_device bdev;
    inode vfs_inode;
};
inline block_device *I_BDEV(inode *inode) { return &container_of(inode, bdev_inode, vfs_inode)->bdev; }
inline block_device *file_bdev(struct file *bdev_file) { return I_BDEV(bdev_file->f_mapping->host); }
inline unsigned bdev_partno(const block_device *bdev) { return unsigned(atomic_read(&bdev->bd_flags)) & BD_PARTNO; }
inline bool bdev_read_only(block_device *bdev)
{
    return (unsigned(atomic_read(&bdev->bd_flags)) & BD_READ_ONLY) || (bdev->bd_disk->state & (1ul << DISK_STATE_READ_ONLY));
}
inline bool bdev_stable_writes(block_device *bdev) { return bdev->bd_queue->limits.features & BLK_FEAT_STABLE_WRITES; }
inline unsigned bdev_logical_block_size(block_device *bdev) { return bdev->bd_queue->limits.logical_block_size; }
inline unsigned block_size(block_device *bdev) { return 1u << bdev->bd_mapping->host->i_blkbits; }

// The device number of the block-device node at the path: 0, -EINVAL for an empty name, the
// path walk's error, -ENOTBLK, -EACCES.
int lookup_bdev(const char *pathname, u32 *dev);
// Opens and claims the device for the holder: a block-device file, or an error pointer
// (-ENXIO no such device, -EBUSY, -EACCES).
struct file *bdev_file_open_by_dev(u32 dev, blk_mode_t mode, void *holder, const blk_holder_ops *hops);
// Gives up the claim and the file.
void bdev_fput(struct file *bdev_file);
// Drops one freeze of the device: -EINVAL when it is not frozen; at the last one the holder's
// thaw runs (its error puts the freeze back and is returned); else 0.
int bdev_thaw(block_device *bdev);
// Drops the device's clean cached pages.
void invalidate_bdev(block_device *bdev);
// Writes and waits on the device's page cache (NULL accepted); 0 or the error.
int sync_blockdev(block_device *bdev);
int sync_blockdev_nowait(block_device *bdev);
// Writes back the cache of every block device, waiting for it with wait.
void sync_bdevs(bool wait);
// Sets a super block's block size: the size, or 0 when the device does not take it.
int sb_set_blocksize(super_block *sb, int size);
// Completes the attributes of a block-device node from the device its number names: the
// direct-I/O alignments and untorn-write limits asked for, and the block size.
struct stat_attrs;
void bdev_statx(const path *path, stat_attrs *stat, u32 request_mask);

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

// Block devices and disks: the queue, the disk record (block/genhd.cpp) and the block-device
// record living in an inode of the "bdev" file system (block/bdev.cpp) with its opens, claims,
// freezes, block sizes and syncs; disk media events (block/disk-events.cpp); the queue's sysfs
// directory; partitions; as start-up sees them: finding the root device by name and listing
// the partitions after a failed root mount; and a task's block plug, which the scheduler
// flushes before the task sleeps.
#pragma once

#include <vorel/atomic.h>
#include <vorel/bio.h>
#include <vorel/bitops.h>
#include <vorel/blk_plug.h>
#include <vorel/device.h>
#include <vorel/kdev_t.h>
#include <vorel/xarray.h>
#include <vorel/fs.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/percpu-refcount.h>
#include <vorel/refcount.h>
#include <vorel/timer.h>
#include <vorel/types.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

namespace vorel {

struct gendisk;
struct backing_dev_info;
struct blk_mq_ops;
struct blk_mq_ctx;
struct blk_mq_hw_ctx;
struct blk_mq_tag_set;
struct blk_mq_tags;
struct elevator_queue;
struct blk_queue_stats;
struct rq_qos;
struct request;
struct kobject;
struct io_comp_batch;
struct timer_rand_state;

// Open modes.
using blk_mode_t = unsigned int;
constexpr blk_mode_t BLK_OPEN_READ = 0x1;
constexpr blk_mode_t BLK_OPEN_WRITE = 0x2;
constexpr blk_mode_t BLK_OPEN_EXCL = 0x4;
constexpr blk_mode_t BLK_OPEN_NDELAY = 0x8;
constexpr blk_mode_t BLK_OPEN_WRITE_IOCTL = 0x10;
constexpr blk_mode_t BLK_OPEN_RESTRICT_WRITES = 0x20;
constexpr blk_mode_t BLK_OPEN_STRICT_SCAN = 0x40;

// Device capability bits of the queue limits.
constexpr u32 BLK_FEAT_WRITE_CACHE = 1u << 0;
constexpr u32 BLK_FEAT_FUA = 1u << 1;
constexpr u32 BLK_FEAT_ROTATIONAL = 1u << 2;
constexpr u32 BLK_FEAT_ADD_RANDOM = 1u << 3;
constexpr u32 BLK_FEAT_IO_STAT = 1u << 4;
constexpr u32 BLK_FEAT_STABLE_WRITES = 1u << 5;
constexpr u32 BLK_FEAT_NOWAIT = 1u << 7;
constexpr u32 BLK_FEAT_DAX = 1u << 8;
constexpr u32 BLK_FEAT_POLL = 1u << 9;
constexpr u32 BLK_FEAT_ZONED = 1u << 10;
constexpr u32 BLK_FEAT_PCI_P2PDMA = 1u << 12;
constexpr u32 BLK_FEAT_SKIP_TAGSET_QUIESCE = 1u << 13;
constexpr u32 BLK_FEAT_ATOMIC_WRITES = 1u << 14;
// Passed up by stacking only: a capability the lower devices share with the stacked one.
constexpr u32 BLK_FEAT_INHERITED = 1u << 15;

// Limit flags.
constexpr u32 BLK_FLAG_WRITE_CACHE_DISABLED = 1u << 0;
constexpr u32 BLK_FLAG_MISALIGNED = 1u << 1;
constexpr u32 BLK_FLAG_IOSTATS_PASSTHROUGH = 1u << 2;

// The protection-information description; this build keeps none and refuses any.
struct blk_integrity {
    u8 flags;
    u8 csum_type;
    u8 metadata_size;
    u8 tag_size;
};
constexpr u8 BLK_INTEGRITY_NOVERIFY = 1u << 0;
constexpr u8 BLK_INTEGRITY_NOGENERATE = 1u << 1;
constexpr u8 BLK_INTEGRITY_REF_TAG = 1u << 3;

// What a device takes: sizes and alignments of transfers and segments, and its capabilities.
struct queue_limits {
    u32 features;
    u32 flags;
    u32 seg_boundary_mask;
    u32 virt_boundary_mask;
    u32 max_hw_sectors;
    u32 max_dev_sectors;
    u32 chunk_sectors;
    u32 max_sectors;
    u32 max_user_sectors;
    u32 max_segment_size;
    u32 min_segment_size;
    u32 physical_block_size;
    u32 logical_block_size;
    u32 alignment_offset;
    u32 io_min;
    u32 io_opt;
    u32 max_discard_sectors;
    u32 max_hw_discard_sectors;
    u32 max_user_discard_sectors;
    u32 max_secure_erase_sectors;
    u32 max_write_zeroes_sectors;
    u32 max_wzeroes_unmap_sectors;
    u32 max_hw_wzeroes_unmap_sectors;
    u32 max_user_wzeroes_unmap_sectors;
    u32 max_hw_zone_append_sectors;
    u32 max_zone_append_sectors;
    u32 discard_granularity;
    u32 discard_alignment;
    u32 zone_write_granularity;
    u32 atomic_write_hw_max;
    u32 atomic_write_max_sectors;
    u32 atomic_write_hw_boundary;
    u32 atomic_write_boundary_sectors;
    u32 atomic_write_hw_unit_min;
    u32 atomic_write_unit_min;
    u32 atomic_write_hw_unit_max;
    u32 atomic_write_unit_max;
    u16 max_segments;
    u16 max_integrity_segments;
    u16 max_discard_segments;
    u16 max_write_streams;
    u32 write_stream_granularity;
    u32 max_open_zones;
    u32 max_active_zones;
    u32 dma_alignment;
    u32 dma_pad_mask;
    blk_integrity integrity;
};

// Queue flag bits.
enum : unsigned {
    QUEUE_FLAG_DYING = 0,
    QUEUE_FLAG_NOMERGES = 1,
    QUEUE_FLAG_SAME_COMP = 2,
    QUEUE_FLAG_NOXMERGES = 4,
    QUEUE_FLAG_SAME_FORCE = 5,
    QUEUE_FLAG_INIT_DONE = 6,
    QUEUE_FLAG_STATS = 7,
    QUEUE_FLAG_REGISTERED = 8,
    QUEUE_FLAG_QUIESCED = 9,
    QUEUE_FLAG_HCTX_ACTIVE = 11,
    QUEUE_FLAG_SQ_SCHED = 12,
    QUEUE_FLAG_NO_ELV_SWITCH = 14,
    QUEUE_FLAG_QOS_ENABLED = 15,
    QUEUE_FLAG_ZONED_QD1_WRITES = 17,
};

// The queue every bio of a disk passes: its limits, its usage counter, and (for multi-queue
// drivers) its scheduler and hardware contexts.
struct request_queue {
    void *queuedata;
    elevator_queue *elevator;
    const blk_mq_ops *mq_ops;
    blk_mq_ctx *queue_ctx;
    unsigned long queue_flags;
    u32 rq_timeout;
    u32 queue_depth;
    refcount_t refs;
    u32 nr_hw_queues;
    blk_mq_hw_ctx **queue_hw_ctx;
    percpu_ref q_usage_counter;
    request *last_merge;
    spinlock_t queue_lock;
    int quiesce_depth;
    gendisk *disk;
    kobject *mq_kobj;
    queue_limits limits;
    atomic_t pm_only;
    blk_queue_stats *stats;
    ::vorel::rq_qos *rq_qos;
    mutex rq_qos_mutex;
    int id;
    u32 nr_requests;
    u32 async_depth;
    timer_list timeout;
    work_item timeout_work;
    atomic_t nr_active_requests_shared_tags;
    blk_mq_tags *sched_shared_tags;
    list_head icq_list;
    int node;
    list_head requeue_list;
    spinlock_t requeue_lock;
    delayed_work requeue_work;
    list_head flush_list;
    mutex elevator_lock;
    mutex sysfs_lock;
    mutex limits_lock;
    list_head idle_hctx_list;
    int mq_freeze_depth;
    ::vorel::rcu_head rcu_head;
    wait_queue_head mq_freeze_wq;
    mutex mq_freeze_lock;
    blk_mq_tag_set *tag_set;
    list_head tag_set_list;
};

inline bool blk_queue_dying(const request_queue *q) { return test_bit(QUEUE_FLAG_DYING, &q->queue_flags); }
inline bool blk_queue_quiesced(const request_queue *q) { return test_bit(QUEUE_FLAG_QUIESCED, &q->queue_flags); }
inline bool queue_is_mq(const request_queue *q) { return q->mq_ops != nullptr; }

// Per-CPU I/O statistics of a device; the groups are read, write, discard and flush.
enum stat_group { STAT_READ, STAT_WRITE, STAT_DISCARD, STAT_FLUSH, NR_STAT_GROUPS };
struct disk_stats {
    u64 nsecs[NR_STAT_GROUPS];
    u32 sectors[NR_STAT_GROUPS];
    u32 ios[NR_STAT_GROUPS];
    u32 merges[NR_STAT_GROUPS];
    u32 io_ticks;
    s32 in_flight[2];
};

struct hd_geometry;
struct pr_ops;
struct module;
struct disk_events;
struct badblocks;
struct blk_independent_access_ranges;
struct partition_meta_info;

// The driver's operations on its disk, a constant table of each driver.
struct block_device_operations {
    void (*submit_bio)(bio *b); // bio-based drivers only
    int (*poll_bio)(bio *b, io_comp_batch *iob, unsigned flags);
    int (*open)(gendisk *disk, blk_mode_t mode);   // every open of the disk or a partition
    void (*release)(gendisk *disk);                // every close
    int (*ioctl)(block_device *bdev, blk_mode_t mode, unsigned cmd, unsigned long arg);
    int (*compat_ioctl)(block_device *bdev, blk_mode_t mode, unsigned cmd, unsigned long arg);
    unsigned (*check_events)(gendisk *disk, unsigned clearing); // the pending media events
    void (*unlock_native_capacity)(gendisk *disk);
    int (*getgeo)(gendisk *disk, hd_geometry *geo);
    int (*set_read_only)(block_device *bdev, bool ro);
    void (*free_disk)(gendisk *disk);
    void (*swap_slot_free_notify)(block_device *bdev, unsigned long offset);
    int (*report_zones)(gendisk *disk, u64 sector, unsigned nr_zones, void *cb, void *data);
    char *(*devnode)(gendisk *disk, umode_t *mode);
    int (*get_unique_id)(gendisk *disk, u8 id[16], int type);
    module *owner;
    const ::vorel::pr_ops *pr_ops;
    int (*alternative_gpt_sector)(gendisk *disk, u64 *sector);
};

constexpr unsigned DISK_STATE_NEED_PART_SCAN = 0; // bit numbers of gendisk::state
constexpr unsigned DISK_STATE_READ_ONLY = 1;
constexpr unsigned DISK_STATE_DEAD = 2;
constexpr unsigned DISK_STATE_NATIVE_CAPACITY = 3;
constexpr unsigned DISK_STATE_ADDED = 4;
constexpr unsigned DISK_STATE_SUPPRESS_PART_SCAN = 5;
constexpr unsigned DISK_STATE_OWNS_QUEUE = 6;

// Media events a driver reports (gendisk::events, check_events), and how they are handled.
constexpr unsigned DISK_EVENT_MEDIA_CHANGE = 1;
constexpr unsigned DISK_EVENT_EJECT_REQUEST = 2;
constexpr unsigned DISK_EVENT_FLAG_POLL = 1;
constexpr unsigned DISK_EVENT_FLAG_UEVENT = 2;
constexpr unsigned DISK_EVENT_FLAG_BLOCK_ON_EXCL_WRITE = 4;

// The holder's callbacks, each entered with bd_holder_lock held, which it releases.
struct blk_holder_ops {
    void (*mark_dead)(block_device *bdev, bool surprise);
    void (*sync)(block_device *bdev);
    int (*freeze)(block_device *bdev);
    int (*thaw)(block_device *bdev);
};

constexpr u32 BD_PARTNO = 0xff;
constexpr u32 BD_READ_ONLY = 0x100;
constexpr u32 BD_WRITE_HOLDER = 0x200;
constexpr u32 BD_HAS_SUBMIT_BIO = 0x400;
constexpr u32 BD_RO_WARNED = 0x800; // a write to the read-only device was reported

// One whole disk or one partition, living in the inode of its number in the "bdev" file system.
struct block_device {
    u64 bd_start_sect;
    u64 bd_nr_sectors;       // with the inode size, under bd_size_lock
    gendisk *bd_disk;
    request_queue *bd_queue;
    disk_stats *bd_stats;    // per CPU
    unsigned long bd_stamp;  // jiffies of the last busy-time update
    atomic_t bd_flags; // the partition number in the low byte, BD_* above
    u32 bd_dev;
    address_space *bd_mapping;
    atomic_t bd_openers;
    spinlock_t bd_size_lock;
    void *bd_claiming;       // the holder preparing a claim (whole disk only)
    void *bd_holder;
    const blk_holder_ops *bd_holder_ops;
    mutex bd_holder_lock;     // held across the holder's callbacks
    int bd_holders;
    kobject *bd_holder_dir;
    atomic_t bd_fsfreeze_count;
    mutex bd_fsfreeze_mutex;  // serialises freezes and thaws of the device
    partition_meta_info *bd_meta_info;
    int bd_writers;           // shared writers, or -1 while writes are blocked
    device bd_device;
};

// A block device lives in the inode of its number.
struct bdev_inode {
    block_device bdev;
    inode vfs_inode;
};
inline block_device *I_BDEV(inode *inode) { return &container_of(inode, bdev_inode, vfs_inode)->bdev; }
inline inode *BD_INODE(block_device *bdev) { return &container_of(bdev, bdev_inode, bdev)->vfs_inode; }
inline block_device *file_bdev(struct file *bdev_file) { return I_BDEV(bdev_file->f_mapping->host); }
inline unsigned bdev_partno(const block_device *bdev) { return unsigned(atomic_read(&bdev->bd_flags)) & BD_PARTNO; }
inline bool bdev_is_partition(const block_device *bdev) { return bdev_partno(bdev) != 0; }
inline bool bdev_test_flag(const block_device *bdev, u32 flag) { return unsigned(atomic_read(&bdev->bd_flags)) & flag; }
inline void bdev_set_flag(block_device *bdev, u32 flag) { atomic_or(int(flag), &bdev->bd_flags); }
inline void bdev_clear_flag(block_device *bdev, u32 flag) { atomic_andnot(int(flag), &bdev->bd_flags); }

constexpr u32 DISK_FLAG_REMOVABLE = 1, DISK_FLAG_HIDDEN = 2, DISK_FLAG_NO_PART = 4;
constexpr u32 BLOCK_EXT_MAJOR = 259;
constexpr unsigned DISK_MAX_PARTS = 256;
constexpr u32 NR_EXT_DEVT = 1u << MINORBITS;

// One registered disk: its numbers and name, its partitions by number, its driver and queue.
struct gendisk {
    int major, first_minor, minors;
    char disk_name[32];
    u16 events;
    u16 event_flags;
    xarray part_tbl;          // partition number -> block_device; 0 is part0
    block_device *part0;
    const block_device_operations *fops;
    request_queue *queue;
    void *private_data;
    bioset bio_split;
    int flags;
    unsigned long state;
    mutex open_mutex;
    unsigned open_partitions;
    backing_dev_info *bdi;
    kobject queue_kobj;
    kobject *slave_dir;
    timer_rand_state *random; // the disk's timing state as an entropy source
    disk_events *ev;
    int node_id;
    badblocks *bb;
    u64 diskseq;
    blk_independent_access_ranges *ia_ranges;
};

inline bool bdev_read_only(block_device *bdev)
{
    gendisk *disk = bdev->bd_disk;
    return bdev_test_flag(bdev, BD_READ_ONLY) || (disk->part0 && bdev_test_flag(disk->part0, BD_READ_ONLY)) ||
           (disk->state & (1ul << DISK_STATE_READ_ONLY));
}
inline block_device *bdev_whole(block_device *bdev) { return bdev->bd_disk->part0 ? bdev->bd_disk->part0 : bdev; }
inline u64 bdev_nr_sectors(const block_device *bdev) { return bdev->bd_nr_sectors; }
inline loff_t bdev_nr_bytes(const block_device *bdev) { return loff_t(bdev->bd_nr_sectors << 9); }
inline request_queue *bdev_get_queue(block_device *bdev) { return bdev->bd_queue; }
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
// The number of partition partno of the disk registered under name, or 0.
u32 blk_lookup_devt(const char *name, int partno);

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

// The current time for a block submission: the plug's cached reading inside a plug.
u64 blk_time_get_ns();

// The request layer's side of a plug flush: submits the plugged requests and frees the cached
// ones (block/blk-plug.cpp while no request layer exists: both lists are then empty).
void blk_mq_flush_plug_list(blk_plug *plug, bool from_schedule);
void blk_mq_free_plug_rqs(blk_plug *plug);

// ---- Request queues and submission (block/blk-core.cpp) -----------------------------------

request_queue *blk_alloc_queue(queue_limits *lim, int node);
bool blk_get_queue(request_queue *q);
void blk_put_queue(request_queue *q);
constexpr unsigned BLK_MQ_REQ_NOWAIT = 1u << 0;
constexpr unsigned BLK_MQ_REQ_RESERVED = 1u << 1;
constexpr unsigned BLK_MQ_REQ_PM = 1u << 2;
int blk_queue_enter(request_queue *q, unsigned flags);
void blk_queue_exit(request_queue *q);
int __bio_queue_enter(request_queue *q, bio *b);
void blk_queue_start_drain(request_queue *q);
void blk_set_pm_only(request_queue *q);
void blk_clear_pm_only(request_queue *q);
void blk_sync_queue(request_queue *q);
int blk_lld_busy(request_queue *q);
void blk_queue_flag_set(unsigned flag, request_queue *q);
void blk_queue_flag_clear(unsigned flag, request_queue *q);

void submit_bio(bio *b);
void submit_bio_noacct(bio *b);
void submit_bio_noacct_nocheck(bio *b, bool split);
// Poll flags: ask the driver once, do not spin.
constexpr unsigned BLK_POLL_ONESHOT = 1;
int bio_poll(bio *b, io_comp_batch *iob, unsigned flags);
struct kiocb;
int iocb_bio_iopoll(kiocb *kiocb, io_comp_batch *iob, unsigned flags);
// The request layer's entry for a bio of a multi-queue queue.
void blk_mq_submit_bio(bio *b);
// The request layer's release of a multi-queue queue's parts, and the driver's busy report.
void blk_mq_release(request_queue *q);
int blk_mq_lld_busy(request_queue *q);
// The queue's request statistics record (block/blk-stat.cpp).
blk_queue_stats *blk_alloc_queue_stats();
void blk_free_queue_stats(blk_queue_stats *stats);
// Polls a multi-queue queue for the cookie's completions.
int blk_mq_poll(request_queue *q, u32 cookie, io_comp_batch *iob, unsigned flags);

unsigned long bdev_start_io_acct(block_device *bdev, blk_opf_t op, unsigned long start_time);
unsigned long bio_start_io_acct(bio *b);
void bdev_end_io_acct(block_device *bdev, blk_opf_t op, unsigned sectors, unsigned long start_time);
void bio_end_io_acct_remapped(bio *b, unsigned long start_time, block_device *orig_bdev);
inline void bio_end_io_acct(bio *b, unsigned long start_time) { bio_end_io_acct_remapped(b, start_time, b->bdev); }
void update_io_ticks(block_device *part, unsigned long now, bool end);
// The sum over CPUs of a device's statistics.
void part_stat_read_all(block_device *part, disk_stats *stat);

extern workqueue *kblockd_workqueue;
bool kblockd_schedule_work(work_item *work);
bool kblockd_mod_delayed_work_on(int cpu, delayed_work *dwork, unsigned long delay);
void blk_io_schedule();
int blk_dev_init();
// Flushes the device's volatile write cache and waits: 0 or the errno of the flush.
int blkdev_issue_flush(block_device *bdev);

// ---- Range operations (block/blk-lib.cpp), in 512-byte sectors -----------------------------

constexpr unsigned BLKDEV_ZERO_NOUNMAP = 1;    // keep the blocks allocated
constexpr unsigned BLKDEV_ZERO_NOFALLBACK = 2; // only the device's write-zeroes operation
constexpr unsigned BLKDEV_ZERO_KILLABLE = 4;   // a fatal signal stops it (-EINTR)
// The next discard bio of the range, advancing both arguments; NULL when the range is done.
bio *blk_alloc_discard_bio(block_device *bdev, u64 *sector, u64 *nr_sects, gfp_t gfp);
void __blkdev_issue_discard(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio **biop);
int blkdev_issue_discard(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp);
int blkdev_issue_secure_erase(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp);
int blkdev_issue_zeroout(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned flags);
// Builds the chain without waiting and leaves its last bio in biop: 0, -EPERM, -EOPNOTSUPP.
int __blkdev_issue_zeroout(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio **biop, unsigned flags);

// ---- Queue limits (block/blk-settings.cpp) ------------------------------------------------

int blk_validate_limits(queue_limits *lim);
int blk_set_default_limits(queue_limits *lim);
void blk_set_stacking_limits(queue_limits *lim);
// An update: lock limits_lock and take a copy; commit or cancel it.
inline queue_limits queue_limits_start_update(request_queue *q)
{
    mutex_lock(&q->limits_lock);
    return q->limits;
}
inline void queue_limits_cancel_update(request_queue *q) { mutex_unlock(&q->limits_lock); }
int queue_limits_commit_update(request_queue *q, queue_limits *lim);
int queue_limits_commit_update_frozen(request_queue *q, queue_limits *lim);
int queue_limits_set(request_queue *q, queue_limits *lim);
void blk_apply_bdi_limits(backing_dev_info *bdi, const queue_limits *lim);
int blk_stack_limits(queue_limits *t, const queue_limits *b, u64 start);
void queue_limits_stack_bdev(queue_limits *t, block_device *bdev, u64 offset, const char *pfx);
bool queue_limits_stack_integrity(queue_limits *t, block_device *bdev);
int queue_limit_alignment_offset(const queue_limits *lim, u64 sector);
int queue_limit_discard_alignment(const queue_limits *lim, u64 sector);
int bdev_alignment_offset(block_device *bdev);
int bdev_discard_alignment(block_device *bdev);
void blk_queue_rq_timeout(request_queue *q, unsigned timeout);
void blk_set_queue_depth(request_queue *q, unsigned depth);
inline u32 bdev_max_discard_sectors(block_device *bdev) { return bdev->bd_queue->limits.max_discard_sectors; }
inline bool bdev_write_cache(block_device *bdev)
{
    const queue_limits &l = bdev->bd_queue->limits;
    return (l.features & BLK_FEAT_WRITE_CACHE) && !(l.flags & BLK_FLAG_WRITE_CACHE_DISABLED);
}

// ---- Freezing and quiescing (block/blk-freeze.cpp) ----------------------------------------

void blk_freeze_queue_start(request_queue *q);
void blk_freeze_queue_start_non_owner(request_queue *q);
void blk_mq_freeze_queue_wait(request_queue *q);
long blk_mq_freeze_queue_wait_timeout(request_queue *q, unsigned long timeout);
void blk_mq_freeze_queue_nomemsave(request_queue *q);
void __blk_mq_unfreeze_queue(request_queue *q, bool force_atomic);
void blk_mq_unfreeze_queue_nomemrestore(request_queue *q);
void blk_mq_unfreeze_queue_non_owner(request_queue *q);
void blk_mq_quiesce_queue_nowait(request_queue *q);
void blk_mq_quiesce_queue(request_queue *q);
void blk_mq_unquiesce_queue(request_queue *q);
void blk_mq_wake_waiters(request_queue *q);
// Runs every hardware context of a multi-queue queue (none on a bio-based one).
void blk_mq_run_hw_queues(request_queue *q, bool async);

// ---- Disks (block/genhd.cpp) --------------------------------------------------------------

inline device *disk_to_dev(gendisk *disk) { return &disk->part0->bd_device; }
inline gendisk *dev_to_disk(device *dev) { return container_of(dev, block_device, bd_device)->bd_disk; }
inline block_device *dev_to_bdev(device *dev) { return container_of(dev, block_device, bd_device); }
extern const device_class block_class;
extern const device_type disk_type;
extern kobject *block_depr; // /sys/block

inline u64 get_capacity(gendisk *disk) { return bdev_nr_sectors(disk->part0); }
inline u32 disk_devt(gendisk *disk) { return disk->part0->bd_dev; }
inline bool get_disk_ro(gendisk *disk)
{
    return bdev_test_flag(disk->part0, BD_READ_ONLY) || test_bit(DISK_STATE_READ_ONLY, &disk->state);
}

// A new disk on the queue: NULL when a part cannot be made.
gendisk *__alloc_disk_node(request_queue *q, int node_id, void *lkclass);
// A queue with the limits (zeroed when NULL) and a disk owning it, or an error pointer.
gendisk *__blk_alloc_disk(queue_limits *lim, int node, void *lkclass);
inline gendisk *blk_alloc_disk(queue_limits *lim, int node) { return __blk_alloc_disk(lim, node, nullptr); }
struct fwnode_handle;
int add_disk_fwnode(device *parent, gendisk *disk, const attribute_group **groups, fwnode_handle *fwnode);
int device_add_disk(device *parent, gendisk *disk, const attribute_group **groups);
inline int add_disk(gendisk *disk) { return device_add_disk(nullptr, disk, nullptr); }
void del_gendisk(gendisk *disk);
void put_disk(gendisk *disk);
void set_capacity(gendisk *disk, u64 sectors);
bool set_capacity_and_notify(gendisk *disk, u64 sectors);
void set_disk_ro(gendisk *disk, bool read_only);
void invalidate_disk(gendisk *disk);
void blk_mark_disk_dead(gendisk *disk);
int disk_scan_partitions(gendisk *disk, blk_mode_t mode);
bool disk_has_partscan(gendisk *disk);
u32 part_devt(gendisk *disk, u8 partno);
void inc_diskseq(gendisk *disk);
void disk_uevent(gendisk *disk, kobject_action action);
int blk_alloc_ext_minor();
void blk_free_ext_minor(unsigned minor);
// Major numbers: 0 asks for a free one (returned), else 0 or the error.
int __register_blkdev(unsigned major, const char *name, void (*probe)(u32 devt));
inline int register_blkdev(unsigned major, const char *name) { return __register_blkdev(major, name, nullptr); }
void unregister_blkdev(unsigned major, const char *name);
void blk_request_module(u32 devt);
struct seq_file;
void blkdev_show(seq_file *seqf, loff_t offset);
// The "stat" and "inflight" attributes, shown by disks and partitions alike.
extern device_attribute dev_attr_stat;
extern device_attribute dev_attr_inflight;

// ---- Partitions (block/partitions/core.cpp) -------------------------------------------------

// What a partition table says of a partition besides its extent: its UUID text and its name.
struct partition_meta_info {
    char uuid[37];
    char volname[64];
};
constexpr int ADDPART_FLAG_RAID = 1;
constexpr int ADDPART_FLAG_WHOLEDISK = 2;
constexpr int ADDPART_FLAG_READONLY = 4;

extern const device_type part_type;
// A partition device of the disk with its start and length in sectors, flags and table
// information (NULL: none), the disk's open_mutex held: the partition, or an error pointer
// (-EINVAL above 255, -EBUSY for a number in use, -ENOMEM, the registration's error).
block_device *add_partition(gendisk *disk, unsigned partno, u64 start, u64 len, int flags,
                            const partition_meta_info *info);
void drop_partition(block_device *part);
// Whether a partition other than number skip overlaps [start, start + length).
bool partition_overlaps(gendisk *disk, u64 start, u64 length, int skip);
// Drops the partitions of a disk and (unless invalidate) reads its partition table again, with
// the disk's open_mutex held: 0, -ENXIO, -EBUSY, -EIO.
int bdev_disk_changed(gendisk *disk, bool invalidate);
// The partition requests of user space, each under open_mutex: 0 or -ENXIO, -EINVAL, -EBUSY and
// add_partition's errors.
int bdev_add_partition(gendisk *disk, int partno, u64 start, u64 length);
int bdev_del_partition(gendisk *disk, int partno);
int bdev_resize_partition(gendisk *disk, int partno, u64 start, u64 length);
// The "gpt" boot option: look for a GPT without a protective MBR, and for its backup harder.
extern bool force_gpt;
int genhd_device_init();
int proc_genhd_init();

// ---- Request-queue sysfs (block/blk-sysfs.cpp) ----------------------------------------------

// The disk's "queue" kobject, made with the disk; its directory, made and removed with the
// disk's registration.
void blk_queue_kobj_init(gendisk *disk);
int blk_register_queue(gendisk *disk);
void blk_unregister_queue(gendisk *disk);

// ---- Block devices (block/bdev.cpp) ---------------------------------------------------------

extern super_block *blockdev_superblock;
void bdev_cache_init();
// The file and page-cache operations of block-device files and inodes (block/fops.cpp).
extern const file_ops def_blk_fops;
extern const address_space_ops def_blk_aops;
// Opens the device of a block-device node for the file: 0, -ENXIO without a disk, or the
// errors of bdev_permission and bdev_open.  An exclusive open is claimed with the file as holder.
int blkdev_open(inode *inode, struct file *filp);
// The block-device open mode of a file: its access mode, exclusive (private data or O_EXCL),
// no-delay (O_NDELAY), and ioctl-only writing for the access mode 3.
blk_mode_t file_to_blk_mode(struct file *file);
// The ioctl slot of block-device files: generic requests, then the driver's ioctl (-ENOTTY
// without one).
long blkdev_ioctl(struct file *file, unsigned cmd, unsigned long arg);
// Whether the device can take untorn writes from files (a partition must start aligned to the
// atomic-write unit).
bool bdev_can_atomic_write(block_device *bdev);
// Start-up of block-device files: the bio set of direct I/O (device level).
int blkdev_init();
struct buffer_head;
// The block mapping of block-device inodes: file block n is device block n, always mapped.
int blkdev_get_block(inode *inode, u64 iblock, buffer_head *bh, int create);
// Drops every cached page of the device.
void kill_bdev(block_device *bdev);
block_device *bdev_alloc(gendisk *disk, u8 partno);
void bdev_add(block_device *bdev, u32 dev);
void bdev_unhash(block_device *bdev);
void bdev_drop(block_device *bdev);
void bdev_set_nr_sectors(block_device *bdev, u64 sectors);
block_device *blkdev_get_no_open(u32 dev, bool autoload);
void blkdev_put_no_open(block_device *bdev);
int bdev_permission(u32 dev, blk_mode_t mode, void *holder);
int bdev_open(block_device *bdev, blk_mode_t mode, void *holder, const blk_holder_ops *hops, struct file *bdev_file);
struct file *bdev_file_open_by_path(const char *path, blk_mode_t mode, void *holder, const blk_holder_ops *hops);
void bdev_release(struct file *bdev_file);
int bd_prepare_to_claim(block_device *bdev, void *holder, const blk_holder_ops *hops);
void bd_abort_claiming(block_device *bdev, void *holder);
int bdev_freeze(block_device *bdev);
void bdev_mark_dead(block_device *bdev, bool surprise);
int set_blocksize(struct file *bdev_file, int size);
int sb_min_blocksize(super_block *sb, int size);
int bdev_validate_blocksize(block_device *bdev, int size);
int sync_blockdev_range(block_device *bdev, loff_t lstart, loff_t lend);
int truncate_bdev_range(block_device *bdev, blk_mode_t mode, loff_t lstart, loff_t lend);
long nr_blockdev_pages();
// The boot option's value: whether writes to devices claimed with BLK_OPEN_RESTRICT_WRITES stay allowed.
extern bool bdev_allow_write_mounted;
inline bool disk_live(gendisk *disk) { return !inode_unhashed(BD_INODE(disk->part0)); }

// ---- Disk media events (block/disk-events.cpp) ----------------------------------------------

void disk_block_events(gendisk *disk);
void disk_unblock_events(gendisk *disk);
void disk_flush_events(gendisk *disk, unsigned mask);
bool disk_check_media_change(gendisk *disk);
void disk_force_media_change(gendisk *disk);
int disk_alloc_events(gendisk *disk);
void disk_add_events(gendisk *disk);
void disk_del_events(gendisk *disk);
void disk_release_events(gendisk *disk);
extern const device_attribute dev_attr_events;
extern const device_attribute dev_attr_events_async;
extern const device_attribute dev_attr_events_poll_msecs;

} // namespace vorel

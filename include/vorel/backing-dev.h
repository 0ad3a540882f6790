// Backing devices: what a file system's or a block device's dirty data is written to, with its
// readahead and I/O sizes, capabilities, share of the dirty threshold and one writeback context
// (the flusher's inode lists, the writeback counters, the bandwidth estimates and the works).
// Registered devices are numbered by a 64-bit id, listed under RCU and appear in sysfs in the
// class "bdi" (mm/backing-dev.cpp).
#pragma once

#include <vorel/atomic.h>
#include <vorel/flex_proportions.h>
#include <vorel/list.h>
#include <vorel/rbtree.h>
#include <vorel/spinlock.h>
#include <vorel/sprintf.h>
#include <vorel/types.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

namespace vorel {

struct device;
struct backing_dev_info;

constexpr unsigned int BDI_CAP_WRITEBACK = 0x1;
constexpr unsigned int BDI_CAP_STRICTLIMIT = 0x2;

// The state bit numbers of a writeback context: work may be queued, the flusher is writing,
// some inode list holds dirty I/O; the flusher's own start-everything request.
enum wb_state : unsigned {
    WB_registered = 0,
    WB_writeback_running = 1,
    WB_has_dirty_io = 2,
    WB_start_all = 3,
};

// The writeback counters of a context (plain 64-bit counts changed with interrupts disabled).
enum wb_stat_item : unsigned { WB_RECLAIMABLE, WB_WRITEBACK, WB_DIRTIED, WB_WRITTEN, NR_WB_STAT_ITEMS };

// Pages per second every rate of a new context starts with (100 MiB/s).
constexpr unsigned long INIT_BW = 25600;

struct bdi_writeback {
    backing_dev_info *bdi;
    unsigned long state;          // 1 << WB_* above
    unsigned long last_old_flush; // jiffies of the last periodic flush
    spinlock_t list_lock;         // guards the four inode lists and the bandwidth estimate
    list_head dirty, io, more_io, dirty_time;
    atomic_long_t inodes_under_writeback; // mappings with a folio under writeback
    u64 stat[NR_WB_STAT_ITEMS];
    unsigned long bw_time_stamp; // jiffies of the last bandwidth estimate
    u64 dirtied_stamp;           // stat[WB_DIRTIED] at the stamp
    u64 written_stamp;           // stat[WB_WRITTEN] at the stamp
    unsigned long write_bw;      // pages per second
    unsigned long avg_write_bw;  // smoothed write_bw
    unsigned long ratelimit;     // pages per second a dirtying task may go at
    unsigned long balanced_ratelimit;
    fprop_local completions; // share of the completed writeback
    int over_limit_flag;
    int start_all_reason; // why everything was last asked to be written
    spinlock_t work_lock; // taken with interrupts disabled
    list_head work_list;  // the flusher's requests, oldest first
    delayed_work dwork;   // the flusher, wb_workfn
    delayed_work bw_dwork; // the bandwidth estimate, wb_update_bandwidth
    list_head bdi_node;   // in bdi->wb_list
};

struct backing_dev_info {
    u64 id;                 // from registration (the first is 1); 0 before
    rbtree_node rb_node;    // in the id tree
    list_head bdi_list;     // in the list of registered devices
    unsigned long ra_pages; // readahead window
    unsigned long io_pages; // largest I/O
    atomic_t refcnt;
    unsigned int capabilities;
    unsigned int min_ratio; // millionths of the dirty threshold
    unsigned int max_ratio;
    unsigned int max_prop_frac; // max_ratio scaled to 1024
    // The smoothed bandwidths of the contexts with dirty I/O: non-zero exactly while one has.
    atomic_long_t tot_write_bandwidth;
    bdi_writeback wb;
    list_head wb_list;
    wait_queue_head wb_waitq;
    device *dev; // the sysfs device, while registered
    char dev_name[64];
    device *owner; // referenced while set
};

// The device of inodes without a real one: initialised by driver_init, never registered, no
// capabilities, no readahead.
extern backing_dev_info noop_backing_dev_info;
// The unbound, reclaim-safe "writeback" workqueue the flushers and bandwidth works run on.
extern workqueue *bdi_wq;
// Guards the id tree, the device list and the devices' ratios (taken with bottom halves off).
extern spinlock_t bdi_lock;
// The registered devices, under bdi_lock (readers under RCU).
extern list_head bdi_list;
// The class "bdi" (at the post-core level) and the "writeback" workqueue (subsystem level).
int bdi_class_init();
int default_bdi_init();

// 0 or an error: the defaults of a new device and its context.
int bdi_init(backing_dev_info *bdi);
// A new device with one reference and writeback capability, or NULL.
backing_dev_info *bdi_alloc(int node_id);
// Names it, gives it its sysfs device, an id and a place in the tree and the list: 0 or an
// error.  A device already registered stays as it is (0).
int bdi_register_va(backing_dev_info *bdi, const char *fmt, va_list args);
__printf(2, 3) int bdi_register(backing_dev_info *bdi, const char *fmt, ...);
// Records the device the backing device belongs to, holding a reference on it.
void bdi_set_owner(backing_dev_info *bdi, device *owner);
// Takes it out of the tree and the list, shuts its context down (waiting for the flusher and
// the bandwidth work), and removes its sysfs device.
void bdi_unregister(backing_dev_info *bdi);
inline backing_dev_info *bdi_get(backing_dev_info *bdi)
{
    atomic_inc(&bdi->refcnt);
    return bdi;
}
// Drops a reference; the last one frees it.
void bdi_put(backing_dev_info *bdi);
// The registered device of the id with a reference taken, or NULL.
backing_dev_info *bdi_get_by_id(u64 id);
// Its name, or "(unknown)" when it has no sysfs device.
const char *bdi_dev_name(const backing_dev_info *bdi);

inline bool wb_has_dirty_io(const bdi_writeback *wb) { return wb->state & (1ul << WB_has_dirty_io); }

// The device an inode's dirty data goes to: its super block's (noop_backing_dev_info without
// an inode); whether a mapping's device writes dirty data back.
struct inode;
struct address_space;
backing_dev_info *inode_to_bdi(inode *inode);
bool mapping_can_writeback(address_space *mapping);

} // namespace vorel

// Backing devices: what a file system's or a block device's dirty data is written to, with its
// readahead and I/O sizes, capabilities and share of the dirty threshold; registered devices are
// numbered and listed (mm/backing-dev.cpp).
#pragma once

#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/sprintf.h>
#include <vorel/types.h>

namespace vorel {

struct device;

constexpr unsigned int BDI_CAP_WRITEBACK = 0x1;
constexpr unsigned int BDI_CAP_STRICTLIMIT = 0x2;

struct backing_dev_info {
    u64 id;                 // from registration; 0 before
    list_head bdi_list;     // in the list of registered devices
    unsigned long ra_pages; // readahead window
    unsigned long io_pages; // largest I/O
    atomic_t refcnt;
    unsigned int capabilities;
    unsigned int min_ratio; // millionths of the dirty threshold
    unsigned int max_ratio;
    unsigned int max_prop_frac;
    char dev_name[64];
    device *owner;
};

// The device of inodes without a real one: never registered, no capabilities, no readahead.
extern backing_dev_info noop_backing_dev_info;

// A new device with one reference, or NULL.
backing_dev_info *bdi_alloc(int node_id);
// Names, numbers and lists it: 0 or an error.
int bdi_register_va(backing_dev_info *bdi, const char *fmt, va_list args);
__printf(2, 3) int bdi_register(backing_dev_info *bdi, const char *fmt, ...);
void bdi_unregister(backing_dev_info *bdi);
inline backing_dev_info *bdi_get(backing_dev_info *bdi)
{
    atomic_inc(&bdi->refcnt);
    return bdi;
}
// Drops a reference; the last one unregisters and frees it.
void bdi_put(backing_dev_info *bdi);

// The device an inode's dirty data goes to: its super block's (noop_backing_dev_info without
// an inode); whether a mapping's device writes dirty data back.
struct inode;
struct address_space;
backing_dev_info *inode_to_bdi(inode *inode);
bool mapping_can_writeback(address_space *mapping);

} // namespace vorel

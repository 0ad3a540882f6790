// Extent maps (fs/ioctl.cpp): the record a file system's fiemap slot fills, the check it makes
// first and the call that stores one extent into the caller's array.
#pragma once

#include <uapi/vorel/fiemap.h>
#include <vorel/types.h>

namespace vorel {

struct inode;

struct fiemap_extent_info {
    u32 fi_flags;                       // request flags; the unsupported ones after -EBADR
    u32 fi_extents_mapped;              // extents counted or stored
    u32 fi_extents_max;                 // capacity of the user array (0: only count)
    extent_map_entry *fi_extents_start; // the user array
};

// Checks the range and the request flags (supported: the file system's, within 0x3, plus SYNC)
// and writes the file back with SYNC: 0, -EINVAL (length 0), -EFBIG (start at or past the
// largest size), -EBADR (unsupported flags, left in fi_flags) or the write-back's error.  The
// length is clamped to the largest size.
int fiemap_prep(inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 *len, u32 supported_flags);
// 0 = go on, 1 = stop (array full or last extent), -EFAULT.
int fiemap_fill_next_extent(fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len, u32 flags);

} // namespace vorel

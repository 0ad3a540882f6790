// File-change notification: the hooks the VFS calls when something happens to a file
// (fs/notify/fsnotify.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct inode;
struct super_block;

// Event bits.
constexpr u32 FSN_DELETE_SELF = 0x400;
constexpr u32 FSN_EVENT_ON_CHILD = 0x08000000;
constexpr u32 FSN_ISDIR = 0x40000000;
// What a child can report to a parent that watches its children.
constexpr u32 FSN_EVENTS_ON_CHILD = 0x17103f;

// The last dentry of an inode without links let go of it: its watchers hear FSN_DELETE_SELF
// and its marks are destroyed.
void fsnotify_inoderemove(inode *inode);

} // namespace vorel

// Writeback of inodes and their pages: the request record that travels with every writeback,
// and the inode calls of the flusher's side (fs/fs-writeback.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct inode;
struct folio;

// A writeback request, zero-filled by its caller.
struct writeback_control {
    long pages_to_write;  // pages the caller still wants written
    long skipped_pages;   // pages a file system declined to write
    s64 range_first;      // first byte
    s64 range_last;       // last byte, inclusive
    u32 integrity;        // 0 best effort, 1 data integrity
    u8 flags;             // WBC_* below
    u32 next_index;
    int first_error;
};
constexpr u8 WBC_PERIODIC = 0x80;
constexpr u8 WBC_BACKGROUND = 0x40;
constexpr u8 WBC_TAG_FIRST = 0x20;
constexpr u8 WBC_CYCLIC = 0x10;
constexpr u8 WBC_FROM_SYNC = 0x08;

// The inode state bit of an inode on a writeback list.
constexpr u32 IST_ON_WB_LIST = 0x20000;

// Adds the dirty state bits (IST_DIRTY_*) to the inode, after the instance's dirty_inode slot.
void __mark_inode_dirty(inode *inode, int flags);
// Writes the inode and its pages, waiting with sync; 0 or an error.
int write_inode_now(inode *inode, int sync);
// Takes the inode off its writeback list.
void inode_io_list_del(inode *inode);
// With the inode's spin lock held: sleeps (the lock dropped) while writeback of it runs.
void inode_wait_for_writeback(inode *inode);
// Flushes lazily dirty time stamps: 1 when there were any, else 0.
int sync_lazytime(inode *inode);

// Dirty and writeback state of folios (mm/page-writeback.cpp).  The end of writeback clears
// `writeback` in one atomic step that reads the old flags, clears the mapping's writeback mark
// and moves the writeback counters; true when the folio had waiters.
bool __folio_end_writeback(folio *f);
// A dirty folio leaves the cache: its dirty accounting goes, its flag stays.
void folio_account_cleaned(folio *f);
// Truncation cancels the dirty state: the flag, and its accounting on a writeback device.
void __folio_cancel_dirty(folio *f);
// Sleeps while the folio is under writeback; folio_wait_stable only when its mapping asks for
// stable writes.
void folio_wait_writeback(folio *f);
void folio_wait_stable(folio *f);

} // namespace vorel

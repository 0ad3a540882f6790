// Direct I/O for block-mapped files (fs/direct-io.cpp): bios built straight from the caller's
// pages, with the file's get_block mapping file blocks to disk blocks.
#pragma once

#include <vorel/buffer_head.h>
#include <vorel/types.h>

namespace vorel {

struct kiocb;
struct inode;
struct block_device;
struct iov_iter;

// Flags: a read takes the inode lock from submission to the end of block mapping and writes
// the cached pages of the range first; a write inside i_size must not allocate blocks.
constexpr int DIO_LOCKING = 0x01;
constexpr int DIO_SKIP_HOLES = 0x02;

// The file system's completion hook: its error, or 0 to keep the result.
using dio_iodone_t = int (*)(kiocb *iocb, loff_t offset, ssize_t size, void *private_data);

// Moves iter's data between memory and the file at iocb->ki_pos: the bytes moved, a negative
// error, or -EIOCBQUEUED when an asynchronous kiocb completes later.  A write that reaches a
// hole returns what was done (possibly 0) for the caller to write the rest through the cache.
ssize_t __blockdev_direct_IO(kiocb *iocb, inode *inode, block_device *bdev, iov_iter *iter,
                             get_block_t get_block, dio_iodone_t end_io, int flags);

// Makes the "dio" object cache (at boot; idempotent).
int dio_init();

} // namespace vorel

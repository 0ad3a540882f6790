// What the parts of fs/iomap share among themselves.
#pragma once

namespace vorel {

struct inode;

// Records a write-back error: the mapping's error sequence and flag (no space or I/O error),
// and the super block's error sequence.
void iomap_record_wb_error(struct inode *inode, int error);

} // namespace vorel

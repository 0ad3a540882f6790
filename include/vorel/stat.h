// File attributes (fs/stat.cpp): the byte accounting of inodes, the conversions between mode
// bits, file-type codes and directory-entry types, and readlink.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct inode;
struct pt_regs;

// An inode's allocated space: 512-byte blocks plus a remainder of bytes below 512.  The plain
// forms hold the inode's spin lock; the double-underscore forms and inode_set_bytes expect the
// caller to hold it.
void __inode_add_bytes(inode *inode, loff_t bytes);
void __inode_sub_bytes(inode *inode, loff_t bytes);
void inode_add_bytes(inode *inode, loff_t bytes);
void inode_sub_bytes(inode *inode, loff_t bytes);
loff_t __inode_get_bytes(const inode *inode);
loff_t inode_get_bytes(inode *inode);
void inode_set_bytes(inode *inode, loff_t bytes);

// File-type codes: 0 unknown, 1 regular, 2 directory, 3 character device, 4 block device,
// 5 FIFO, 6 socket, 7 symbolic link.
constexpr unsigned char FT_UNKNOWN = 0, FT_REG_FILE = 1, FT_DIR = 2, FT_CHRDEV = 3, FT_BLKDEV = 4, FT_FIFO = 5,
                        FT_SOCK = 6, FT_SYMLINK = 7, FT_MAX = 8;
unsigned char fs_umode_to_ftype(umode_t mode);
unsigned char fs_ftype_to_dtype(unsigned int filetype);
unsigned char fs_umode_to_dtype(umode_t mode);

// readlink 85 and readlinkat 296: the bytes of the link's target copied; -EINVAL for a size
// of 0 or less or a name that is not a link (-ENOENT for an empty name).
long sys_readlink(const pt_regs *regs);
long sys_readlinkat(const pt_regs *regs);
long do_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz);

} // namespace vorel

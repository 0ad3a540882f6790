// The ioctl system call (fs/ioctl.cpp): the generic commands of every open file, then the
// file's own ioctl slot.
#pragma once

#include <uapi/vorel/fs.h>
#include <vorel/types.h>

namespace vorel {

struct file;
struct pt_regs;

// The file's own ioctl slot: -ENOTTY without one, and for -ENOIOCTLCMD from it.
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
long sys_ioctl(const pt_regs *regs);

} // namespace vorel

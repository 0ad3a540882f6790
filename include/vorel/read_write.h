// The read, write and seek system calls and their in-kernel forms (fs/read_write.cpp), and the
// directory-reading calls.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct pt_regs;

// read 3, write 4, lseek 19 (a signed 32-bit offset; -EOVERFLOW for a result past 32 bits,
// the position moved all the same), _llseek 140 (the 64-bit result stored at r6), pread64 179
// and pwrite64 180 (the position in the pair r7:r8, high word first; the file position is
// untouched).
long sys_read(const pt_regs *regs);
long sys_write(const pt_regs *regs);
long sys_lseek(const pt_regs *regs);
long sys_llseek(const pt_regs *regs);
long sys_ppc_pread64(const pt_regs *regs);
long sys_ppc_pwrite64(const pt_regs *regs);
// readv 145, writev 146, preadv 320, pwritev 321 (the position as low word in r6, high word in
// r7), preadv2 380 and pwritev2 381 (the same with the request flags in r8; position -1: the file
// position); sendfile 186 (a 32-bit offset), sendfile64 226 (a 64-bit offset); copy_file_range
// 379 (fs/read_write.cpp).
long sys_readv(const pt_regs *regs);
long sys_writev(const pt_regs *regs);
long sys_preadv(const pt_regs *regs);
long sys_pwritev(const pt_regs *regs);
long sys_preadv2(const pt_regs *regs);
long sys_pwritev2(const pt_regs *regs);
long sys_sendfile(const pt_regs *regs);
long sys_sendfile64(const pt_regs *regs);
long sys_copy_file_range(const pt_regs *regs);

// getdents 141, getdents64 202 (the bytes stored, 0 at the end) and old_readdir 89 (one entry:
// 1, 0 at the end) (fs/readdir.cpp).
long sys_getdents(const pt_regs *regs);
long sys_getdents64(const pt_regs *regs);
long sys_old_readdir(const pt_regs *regs);
long ksys_getdents(unsigned int fd, void *dirent, unsigned int count);
long ksys_getdents64(unsigned int fd, void *dirent, unsigned int count);
long ksys_old_readdir(unsigned int fd, void *dirent, unsigned int count);

ssize_t ksys_read(unsigned int fd, char *buf, size_t count);
ssize_t ksys_write(unsigned int fd, const char *buf, size_t count);
long ksys_lseek(unsigned int fd, long offset, unsigned int whence);
long do_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t *result,
               unsigned int whence);

} // namespace vorel

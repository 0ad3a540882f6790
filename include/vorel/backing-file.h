// Backing files (fs/backing-file.cpp): the library of stacking file systems, which open a
// second file on the real file under each of their own open files and forward reads, writes,
// splices and mappings to it with the stacking file system's credentials.
#pragma once

#include <vorel/fs_types.h>
#include <vorel/types.h>

namespace vorel {

struct cred;
struct file;
struct kiocb;
struct iov_iter;
struct path;
struct pipe_info;
struct vm_area_struct;

// What one forwarded call acts with: the credentials, and the callbacks that update the user
// file after reads, splice reads and mappings (accessed) and after writes and splice writes
// (end_write).
struct backing_file_ctx {
    const struct cred *cred;
    void (*accessed)(struct file *user_file);
    void (*end_write)(kiocb *iocb, ssize_t ret);
};

// The backing file on real_path (or a new unnamed file in the real parent directory) for
// user_file, whose path users see: the file or an error pointer.
struct file *backing_file_open(struct file *user_file, int flags, const path *real_path, const cred *cred);
struct file *backing_tmpfile_open(struct file *user_file, int flags, const path *real_parentpath, umode_t mode,
                                  const cred *cred);

// The forwarding calls: bytes or an error; -EIOCBQUEUED when an asynchronous request was queued
// (it completes through the user request's completion).  A file that is not a backing file
// gives -EIO.
ssize_t backing_file_read_iter(struct file *file, iov_iter *iter, kiocb *iocb, int flags, backing_file_ctx *ctx);
ssize_t backing_file_write_iter(struct file *file, iov_iter *iter, kiocb *iocb, int flags, backing_file_ctx *ctx);
ssize_t backing_file_splice_read(struct file *in, kiocb *iocb, pipe_info *pipe, size_t len, unsigned int flags,
                                 backing_file_ctx *ctx);
ssize_t backing_file_splice_write(pipe_info *pipe, struct file *out, kiocb *iocb, size_t len, unsigned int flags,
                                  backing_file_ctx *ctx);
int backing_file_mmap(struct file *file, vm_area_struct *vma, backing_file_ctx *ctx);

// Makes the "backing_aio" cache (start-up): 0 or -ENOMEM.
int backing_aio_init();

} // namespace vorel

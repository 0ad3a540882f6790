// Whole-file reads for the kernel: a regular file read into one buffer (the caller's, or a
// virtually contiguous one of the file's size) with writers refused while it runs, whole or a
// piece at an offset; and the forms that take a descriptor or a path.
#include <uapi/vorel/fcntl.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/kernel_read_file.h>
#include <vorel/namei.h>
#include <vorel/sched.h>
#include <vorel/task.h>
#include <vorel/vmalloc.h>

namespace vorel {

ssize_t kernel_read_file(struct file *file, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                         kernel_read_file_id)
{
    if (offset != 0 && (!*buf || !file_size))
        return -EINVAL;
    inode *inode = file->f_inode;
    if (!S_ISREG(inode->i_mode))
        return -EINVAL;
    // No writer may change the file under the read.
    ssize_t ret = exe_file_deny_write_access(file);
    if (ret)
        return ret;
    void *allocated = nullptr;
    size_t copied = 0;
    loff_t i_size = i_size_read(inode);
    bool whole_file;
    loff_t pos = offset;
    if (i_size <= 0) {
        ret = -EINVAL;
        goto out;
    }
    if (i_size > 0x7fffffff) {
        ret = -EFBIG;
        goto out;
    }
    // Without a size slot the caller must get the whole file.
    if (!file_size && offset == 0 && u64(i_size) > buf_size) {
        ret = -EFBIG;
        goto out;
    }
    whole_file = offset == 0 && u64(i_size) <= buf_size;
    if (file_size)
        *file_size = size_t(i_size);
    if (!*buf) {
        *buf = allocated = vmalloc(size_t(i_size));
        if (!*buf) {
            ret = -ENOMEM;
            goto out;
        }
    }
    while (copied < buf_size && pos < i_size) {
        size_t wanted = min(buf_size - copied, size_t(i_size - pos));
        ssize_t bytes = kernel_read(file, static_cast<char *>(*buf) + copied, wanted, &pos);
        if (bytes < 0) {
            ret = bytes;
            goto out_free;
        }
        if (bytes == 0)
            break;
        copied += size_t(bytes);
    }
    // The file shrank under a whole-file read.
    if (whole_file && pos != i_size)
        ret = -EIO;
out_free:
    if (ret < 0 && allocated) {
        vfree(*buf);
        *buf = nullptr;
    }
out:
    exe_file_allow_write_access(file);
    return ret == 0 ? ssize_t(copied) : ret;
}

ssize_t kernel_read_file_from_fd(int fdn, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                                 kernel_read_file_id id)
{
    fd f = fdget(unsigned(fdn));
    ssize_t ret = -EBADF;
    if (fd_empty(f))
        return ret;
    if (fd_file(f)->f_mode & FMODE_READ)
        ret = kernel_read_file(fd_file(f), offset, buf, buf_size, file_size, id);
    fdput(f);
    return ret;
}

ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                                   kernel_read_file_id id)
{
    if (!path || !*path)
        return -EINVAL;
    struct file *file = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(file))
        return PTR_ERR(file);
    ssize_t ret = kernel_read_file(file, offset, buf, buf_size, file_size, id);
    fput(file);
    return ret;
}

ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset, void **buf, size_t buf_size,
                                          size_t *file_size, kernel_read_file_id id)
{
    if (!path || !*path)
        return -EINVAL;
    task_struct *first = idle_task(0);
    struct path root;
    task_lock(first);
    get_fs_root(first->fs, &root);
    task_unlock(first);
    struct file *file = file_open_root(&root, path, O_RDONLY, 0);
    path_put(&root);
    if (IS_ERR(file))
        return PTR_ERR(file);
    ssize_t ret = kernel_read_file(file, offset, buf, buf_size, file_size, id);
    fput(file);
    return ret;
}

} // namespace vorel

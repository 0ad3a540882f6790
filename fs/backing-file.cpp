// Backing files: the open of a stacking file system's second file on the real file, and the
// forwarding of reads, writes, splices and mappings to it under the stacking file system's
// credentials.  Asynchronous requests go to the backing file as a cloned request in a
// "backing_aio" record; its completion updates the user's request and calls the user's
// completion, writes from the user file system's direct-I/O completion workqueue.
#include <vorel/backing-file.h>
#include <vorel/bug.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/refcount.h>
#include <vorel/slab.h>
#include <vorel/splice.h>
#include <vorel/uio.h>
#include <vorel/workqueue.h>

namespace vorel {

struct file *backing_file_open(struct file *user_file, int flags, const path *real_path, const cred *cred)
{
    struct file *f = alloc_empty_backing_file(flags, cred);
    if (IS_ERR(f))
        return f;
    path_get(&user_file->f_path);
    backing_file_set_user_path(f, &user_file->f_path);
    int error = vfs_open(real_path, f);
    if (error) {
        fput(f);
        f = ERR_PTR<struct file>(error);
    }
    return f;
}

struct file *backing_tmpfile_open(struct file *user_file, int flags, const path *real_parentpath, umode_t mode,
                                  const cred *cred)
{
    struct file *f = alloc_empty_backing_file(flags, cred);
    if (IS_ERR(f))
        return f;
    path_get(&user_file->f_path);
    backing_file_set_user_path(f, &user_file->f_path);
    int error = vfs_tmpfile(real_parentpath->mnt->mnt_idmap, real_parentpath, f, mode);
    if (error) {
        fput(f);
        f = ERR_PTR<struct file>(error);
    }
    return f;
}

// ---- Asynchronous requests --------------------------------------------------------------------

struct backing_aio {
    kiocb iocb;       // the clone aimed at the backing file (holds a reference on it)
    refcount_t ref;   // the submitter's and the completion's
    kiocb *orig_iocb; // the user's request
    void (*end_write)(kiocb *, ssize_t);
    work_item work;
    long res;
};

static constinit kmem_cache *backing_aio_cachep = nullptr;

// The flags a forwarded request carries: those of the per-call request set.
constexpr int BACKING_IOCB_MASK = IOCB_POLLED | IOCB_DSYNC | IOCB_SYNC | IOCB_NOWAIT | IOCB_APPEND;

static void backing_aio_put(backing_aio *aio)
{
    if (refcount_dec_and_test(&aio->ref)) {
        fput(aio->iocb.ki_filp);
        kmem_cache_free(backing_aio_cachep, aio);
    }
}

static void backing_aio_cleanup(backing_aio *aio, long res)
{
    kiocb *orig_iocb = aio->orig_iocb;
    orig_iocb->ki_pos = aio->iocb.ki_pos;
    if (aio->end_write)
        aio->end_write(orig_iocb, res);
    backing_aio_put(aio);
}

static void backing_aio_rw_complete(kiocb *iocb, long res)
{
    backing_aio *aio = container_of(iocb, backing_aio, iocb);
    kiocb *orig_iocb = aio->orig_iocb;
    // A queued write kept its file system's write protection until now.
    if (iocb->ki_flags & IOCB_WRITE)
        sb_end_write(iocb->ki_filp->f_inode->i_sb);
    backing_aio_cleanup(aio, res);
    orig_iocb->ki_complete(orig_iocb, res);
}

static void backing_aio_complete_work(work_item *work)
{
    backing_aio *aio = container_of(work, backing_aio, work);
    backing_aio_rw_complete(&aio->iocb, aio->res);
}

// Write completions move to the user file system's workqueue, so that the user file's size and
// times are updated in process context, one after another.
static void backing_aio_queue_completion(kiocb *iocb, long res)
{
    backing_aio *aio = container_of(iocb, backing_aio, iocb);
    aio->res = res;
    INIT_WORK(&aio->work, backing_aio_complete_work);
    queue_work(aio->orig_iocb->ki_filp->f_inode->i_sb->s_dio_done_wq, &aio->work);
}

// The clone of the user's request on the backing file.
static void backing_aio_init_iocb(backing_aio *aio, struct file *file, kiocb *orig, int flags,
                                  void (*complete)(kiocb *, long))
{
    aio->iocb = {};
    aio->iocb.ki_filp = get_file(file);
    aio->iocb.ki_pos = orig->ki_pos;
    aio->iocb.ki_flags = flags;
    aio->iocb.ki_ioprio = orig->ki_ioprio;
    aio->iocb.ki_complete = complete;
    refcount_set(&aio->ref, 2);
    aio->orig_iocb = orig;
}

// ---- Forwarding -------------------------------------------------------------------------------

static bool is_backing(struct file *file)
{
    return !WARN_ON_ONCE(!(file->f_mode & FMODE_BACKING));
}

ssize_t backing_file_read_iter(struct file *file, iov_iter *iter, kiocb *iocb, int flags, backing_file_ctx *ctx)
{
    if (!is_backing(file))
        return -EIO;
    if (!iov_iter_count(iter))
        return 0;
    if ((iocb->ki_flags & IOCB_DIRECT) && !(file->f_mode & FMODE_CAN_ODIRECT))
        return -EINVAL;
    ssize_t ret;
    const cred *old_cred = override_creds(ctx->cred);
    if (is_sync_kiocb(iocb)) {
        ret = vfs_iter_read(file, iter, &iocb->ki_pos, flags & BACKING_IOCB_MASK);
    } else {
        auto *aio = static_cast<backing_aio *>(kmem_cache_zalloc(backing_aio_cachep, GFP_KERNEL));
        ret = -ENOMEM;
        if (aio) {
            backing_aio_init_iocb(aio, file, iocb, flags, backing_aio_rw_complete);
            aio->end_write = nullptr;
            ret = vfs_iocb_iter_read(file, &aio->iocb, iter);
            backing_aio_put(aio);
            if (ret != -EIOCBQUEUED)
                backing_aio_cleanup(aio, ret);
        }
    }
    revert_creds(old_cred);
    if (ctx->accessed)
        ctx->accessed(iocb->ki_filp);
    return ret;
}

ssize_t backing_file_write_iter(struct file *file, iov_iter *iter, kiocb *iocb, int flags, backing_file_ctx *ctx)
{
    if (!is_backing(file))
        return -EIO;
    if (!iov_iter_count(iter))
        return 0;
    ssize_t ret = file_remove_privs(iocb->ki_filp);
    if (ret)
        return ret;
    if ((iocb->ki_flags & IOCB_DIRECT) && !(file->f_mode & FMODE_CAN_ODIRECT))
        return -EINVAL;
    const cred *old_cred = override_creds(ctx->cred);
    if (is_sync_kiocb(iocb)) {
        ret = vfs_iter_write(file, iter, &iocb->ki_pos, flags & BACKING_IOCB_MASK);
        if (ctx->end_write)
            ctx->end_write(iocb, ret);
    } else {
        ret = sb_init_dio_done_wq(iocb->ki_filp->f_inode->i_sb);
        if (!ret) {
            auto *aio = static_cast<backing_aio *>(kmem_cache_zalloc(backing_aio_cachep, GFP_KERNEL));
            ret = -ENOMEM;
            if (aio) {
                backing_aio_init_iocb(aio, file, iocb, flags | IOCB_WRITE, backing_aio_queue_completion);
                aio->end_write = ctx->end_write;
                ret = vfs_iocb_iter_write(file, &aio->iocb, iter);
                backing_aio_put(aio);
                if (ret != -EIOCBQUEUED)
                    backing_aio_cleanup(aio, ret);
            }
        }
    }
    revert_creds(old_cred);
    return ret;
}

ssize_t backing_file_splice_read(struct file *in, kiocb *iocb, pipe_info *pipe, size_t len, unsigned int flags,
                                 backing_file_ctx *ctx)
{
    if (!is_backing(in))
        return -EIO;
    const cred *old_cred = override_creds(ctx->cred);
    ssize_t ret = vfs_splice_read(in, &iocb->ki_pos, pipe, len, flags);
    revert_creds(old_cred);
    if (ctx->accessed)
        ctx->accessed(iocb->ki_filp);
    return ret;
}

ssize_t backing_file_splice_write(pipe_info *pipe, struct file *out, kiocb *iocb, size_t len, unsigned int flags,
                                  backing_file_ctx *ctx)
{
    if (!is_backing(out))
        return -EIO;
    if (!out->f_op->splice_write)
        return -EINVAL;
    ssize_t ret = file_remove_privs(iocb->ki_filp);
    if (ret)
        return ret;
    const cred *old_cred = override_creds(ctx->cred);
    file_start_write(out);
    ret = out->f_op->splice_write(pipe, out, &iocb->ki_pos, len, flags);
    file_end_write(out);
    revert_creds(old_cred);
    if (ctx->end_write)
        ctx->end_write(iocb, ret);
    return ret;
}

int backing_file_mmap(struct file *file, vm_area_struct *vma, backing_file_ctx *ctx)
{
    if (!is_backing(file))
        return -EIO;
    // Exactly one mapping method; the preparation form runs on a description of the area.
    bool has_mmap = file->f_op->mmap, has_prepare = file->f_op->mmap_prepare;
    if (WARN_ON_ONCE(has_mmap && has_prepare))
        return -ENODEV;
    if (!has_mmap && !has_prepare)
        return -ENODEV;
    struct file *user_file = vma->file;
    // The area refers to the backing file from now on.
    vma->file = get_file(file);
    if (user_file)
        fput(user_file);
    const cred *old_cred = override_creds(ctx->cred);
    int ret = has_mmap ? file->f_op->mmap(file, vma) : compat_vma_mmap(file, vma);
    revert_creds(old_cred);
    if (ctx->accessed)
        ctx->accessed(user_file);
    return ret;
}

int backing_aio_init()
{
    backing_aio_cachep = kmem_cache_create("backing_aio", sizeof(backing_aio), 0, SLABF_HWCACHE_ALIGN, nullptr);
    return backing_aio_cachep ? 0 : -ENOMEM;
}
fs_initcall(backing_aio_init);

} // namespace vorel

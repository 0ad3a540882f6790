// File-lock contexts of inodes: the three lists of a context (flock locks, POSIX locks and
// leases), released with the inode.
#include <vorel/blkdev.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/printk.h>
#include <vorel/slab.h>

namespace vorel {

struct file_lock_context {
    spinlock_t flc_lock;
    list_head flc_flock;
    list_head flc_posix;
    list_head flc_lease;
};

void locks_free_lock_context(inode *inode)
{
    file_lock_context *ctx = inode->i_flctx;
    if (!ctx)
        return;
    if (!list_empty(&ctx->flc_flock) || !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_lease))
        pr_warn("Leaked locks on dev=0x%x:0x%x ino=0x%llx:\n", MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev),
                (unsigned long long)inode->i_ino);
    inode->i_flctx = nullptr;
    kfree(ctx);
}

// Lock removal of the close and release paths, and lease breaking at open.  This kernel has no
// call that sets a lock or a lease, so no file or inode holds one.
void locks_remove_posix(struct file *, fl_owner_t) {}
void locks_remove_file(struct file *) {}
int break_lease(inode *, unsigned int) { return 0; }

} // namespace vorel

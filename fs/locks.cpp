// File-lock contexts of inodes: the three lists of a context (flock locks, POSIX locks and
// leases), released with the inode, and the break of its leases before a change.
#include <vorel/blkdev.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/filelock.h>
#include <vorel/fs.h>
#include <vorel/printk.h>
#include <vorel/slab.h>

namespace vorel {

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

// Nothing here hands out leases, so a lease on the list is one its holder keeps until it
// gives it up: every break of it must be recalled from the holder, which a caller waits for.
int __break_lease(inode *inode, unsigned int)
{
    file_lock_context *ctx = READ_ONCE(inode->i_flctx);
    if (!ctx)
        return 0;
    spin_lock(&ctx->flc_lock);
    bool held = !list_empty(&ctx->flc_lease);
    spin_unlock(&ctx->flc_lock);
    return held ? -EWOULDBLOCK : 0;
}

// Lock removal of the close and release paths, and lease breaking at open.  This kernel has no
// call that sets a lock, so no file holds one; a lease break is the one above.
void locks_remove_posix(struct file *, fl_owner_t) {}
void locks_remove_file(struct file *) {}
int break_lease(inode *inode, unsigned int mode) { return __break_lease(inode, mode); }

} // namespace vorel

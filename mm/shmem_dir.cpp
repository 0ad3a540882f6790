// tmpfs, the names: creating and removing directory entries (every entry gets a position in its
// directory's offset map, and each adds 20 to the directory's size), hard links that charge
// inode space for every name after the first, renames with exchange and whiteout, symbolic
// links (short targets cached in the inode, long ones in page 0 of the link), extended
// attributes kept in memory and charged against the instance's inode space, file attribute
// flags, and getattr/setattr, which resize regular files under the rules of their seals.
#include <uapi/vorel/xattr.h>
#include <vorel/capability.h>
#include <vorel/dcache.h>
#include <vorel/delayed_call.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/libfs_dir.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mmu_gather.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/namei.h>
#include <vorel/pagemap.h>
#include <vorel/path.h>
#include <vorel/posix_acl.h>
#include <vorel/rcupdate.h>
#include <vorel/shmem_fs.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/xattr.h>

namespace vorel {

// Turns name and attribute requests on tmpfs inodes into changes of in-memory state, with the
// tables at the end as the way in. Creating a name runs in a fixed order: take an inode, give the
// dentry an offset in the parent's map, then grow the directory and publish the dentry, so that a
// failure undoes just the steps before it. Removal and rename work on the same map and the same
// i_size, which keeps the size in step with the entries. Extra links and extended attributes draw
// on the superblock's inode space and give it back when they go.
static dir_offset_map *shmem_get_offset_ctx(inode *inode) { return &SHMEM_I(inode)->dir_offsets; }

// The ctime just taken is reused as the mtime, so the two are equal after an entry is added.
static void shmem_dir_changed(inode *dir)
{
    inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
    inode_maybe_inc_iversion(dir, true);
}

// The mask names all three flags, so one that is absent from fsflags is cleared, not left alone:
// FS_APPEND_FL by itself sets INF_APPEND and drops INF_NOATIME and INF_IMMUTABLE.
void shmem_set_inode_flags(inode *inode, u32 fsflags)
{
    unsigned int i_flags = 0;
    if (fsflags & FS_NOATIME_FL)
        i_flags |= INF_NOATIME;
    if (fsflags & FS_APPEND_FL)
        i_flags |= INF_APPEND;
    if (fsflags & FS_IMMUTABLE_FL)
        i_flags |= INF_IMMUTABLE;
    inode_set_flags(inode, i_flags, INF_NOATIME | INF_APPEND | INF_IMMUTABLE);
}

// ---- Creating and removing names ---------------------------------------------------------------

static int shmem_mknod(mnt_idmap *idmap, inode *dir, dentry *dentry, umode_t mode, u32 dev)
{
    inode *inode = __shmem_get_inode(idmap, dir->i_sb, dir, mode, dev, VM_NORESERVE);
    if (IS_ERR(inode))
        return int(PTR_ERR(inode));
    int error = simple_acl_create(dir, inode);
    if (!error)
        error = simple_offset_add(shmem_get_offset_ctx(dir), dentry);
    // The offset is the last step that can fail, so there is never one to take back here, and
    // dropping the inode's reference is the whole undo.
    if (error) {
        iput(inode);
        return error;
    }
    dir->i_size += BOGO_DIRENT_SIZE;
    shmem_dir_changed(dir);
    // Comes last because it binds the inode to the name; by then the offset and the directory's
    // size are already right.
    d_make_persistent(dentry, inode);
    return 0;
}

// A null return tells the caller that the dentry it passed in was used. The parent gains a link
// for the child's dot-dot entry, but not before the child exists.
static dentry *shmem_mkdir(mnt_idmap *idmap, inode *dir, dentry *dentry, umode_t mode)
{
    int error = shmem_mknod(idmap, dir, dentry, umode_t(mode | S_IFDIR), 0);
    if (error)
        return ERR_PTR<struct dentry>(error);
    inc_nlink(dir);
    return nullptr;
}

static int shmem_create(mnt_idmap *idmap, inode *dir, dentry *dentry, umode_t mode, bool)
{
    return shmem_mknod(idmap, dir, dentry, umode_t(mode | S_IFREG), 0);
}

// With no name there is no offset to take and no directory to grow. The inode is left with a link
// count of zero, which is how shmem_link later recognises it.
static int shmem_tmpfile(mnt_idmap *idmap, inode *dir, struct file *file, umode_t mode)
{
    inode *inode = __shmem_get_inode(idmap, dir->i_sb, dir, mode, 0, VM_NORESERVE);
    if (IS_ERR(inode))
        return int(PTR_ERR(inode));
    if (int error = simple_acl_create(dir, inode)) {
        iput(inode);
        return error;
    }
    d_tmpfile(file, inode);
    return finish_open(file, file->f_path.dentry, nullptr);
}

static int shmem_link(dentry *old_dentry, inode *dir, dentry *dentry)
{
    inode *inode = d_inode(old_dentry);
    // An unnamed temporary file linked for the first time already paid for its inode.
    if (inode_nlink(inode)) {
        // Each further name is charged as if it were an inode, since its dentry stays in memory as
        // long as the name does.
        if (int ret = shmem_reserve_inode(inode->i_sb, nullptr))
            return ret;
    }
    if (int ret = simple_offset_add(shmem_get_offset_ctx(dir), dentry)) {
        // The link count does not rise until simple_link, so the test gives the same answer as
        // above and nothing is refunded that was not reserved.
        if (inode_nlink(inode))
            shmem_free_inode(inode->i_sb, 0);
        return ret;
    }
    dir->i_size += BOGO_DIRENT_SIZE;
    inode_maybe_inc_iversion(dir, true);
    // Also raises the link count and sets the timestamps, which is why shmem_dir_changed is not
    // called on this path.
    return simple_link(old_dentry, dir, dentry);
}

static int shmem_unlink(inode *dir, dentry *dentry)
{
    inode *inode = d_inode(dentry);
    // Refunds the charge made by shmem_link; the last name has none of its own, because its cost
    // belongs to the inode. Directories are left out because their link count does not count
    // names: one replaced by a rename arrives here with two links and a single name.
    if (inode_nlink(inode) > 1 && !S_ISDIR(inode->i_mode))
        shmem_free_inode(inode->i_sb, 0);
    simple_offset_remove(shmem_get_offset_ctx(dir), dentry);
    dir->i_size -= BOGO_DIRENT_SIZE;
    inode_maybe_inc_iversion(dir, true);
    simple_unlink(dir, dentry);
    return 0;
}

static int shmem_rmdir(inode *dir, dentry *dentry)
{
    if (!simple_empty(dentry))
        return -ENOTEMPTY;
    // An empty directory has two links, its name and its own dot entry. One goes here and the
    // other in simple_unlink, so the count runs 2, 1, 0. The parent loses the dot-dot link that
    // shmem_mkdir added.
    drop_nlink(d_inode(dentry));
    drop_nlink(dir);
    return shmem_unlink(dir, dentry);
}

// The character device 0:0 left in the old place by a rename with whiteout.
static int shmem_whiteout(mnt_idmap *idmap, inode *old_dir, dentry *old_dentry)
{
    // A second dentry with the same parent and name as the one being moved, so the old name stays
    // occupied once the rename is done.
    dentry *whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
    if (!whiteout)
        return -ENOMEM;
    int error = shmem_mknod(idmap, old_dir, whiteout, S_IFCHR, 0);
    // Drops the reference from d_alloc. After a success the dentry lives on because shmem_mknod
    // made it persistent; after a failure this frees it.
    dput(whiteout);
    return error;
}

static int shmem_rename2(mnt_idmap *idmap, inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
                         unsigned int flags)
{
    inode *inode = d_inode(old_dentry);
    bool they_are_dirs = S_ISDIR(inode->i_mode);
    // RNF_NOREPLACE is accepted but has no branch of its own below.
    if (flags & ~(RNF_NOREPLACE | RNF_EXCHANGE | RNF_WHITEOUT))
        return -EINVAL;
    // Each directory keeps its number of entries in an exchange, so the sizes need no change.
    if (flags & RNF_EXCHANGE)
        return simple_offset_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    bool had_offset = false;
    // The target's position is secured before anything is moved, while failing is still harmless.
    // -EBUSY means that new_dentry already has one, as an existing target does; had_offset records
    // this so that a failed whiteout does not remove a position this call did not add.
    int error = simple_offset_add(shmem_get_offset_ctx(new_dir), new_dentry);
    if (error == -EBUSY)
        had_offset = true;
    else if (error)
        return error;
    if (flags & RNF_WHITEOUT) {
        error = shmem_whiteout(idmap, old_dir, old_dentry);
        if (error) {
            if (!had_offset)
                simple_offset_remove(shmem_get_offset_ctx(new_dir), new_dentry);
            return error;
        }
    }
    // The steps that can fail are behind us; from here on no result is checked and nothing is
    // rolled back.
    simple_offset_rename(old_dir, old_dentry, new_dir, new_dentry);
    if (d_really_is_positive(new_dentry)) {
        // Takes one entry's size off new_dir, which the addition below puts back: a new_dir of 60
        // goes to 40 and returns to 60, as replacing a name must leave it.
        shmem_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            // shmem_unlink removed one of the replaced directory's two links and this removes the
            // other. new_dir loses that child and gains the moved one, so its count stays, while
            // old_dir is one subdirectory poorer.
            drop_nlink(d_inode(new_dentry));
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    // With a whiteout, shmem_mknod has already added 20 to old_dir, so this brings it back to
    // where it began: the old name is still taken there.
    old_dir->i_size -= BOGO_DIRENT_SIZE;
    new_dir->i_size += BOGO_DIRENT_SIZE;
    simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
    inode_maybe_inc_iversion(old_dir, true);
    inode_maybe_inc_iversion(new_dir, true);
    return 0;
}

// ---- Symbolic links ---------------------------------------------------------------------------

static int shmem_symlink(mnt_idmap *idmap, inode *dir, dentry *dentry, const char *symname)
{
    // The length includes the terminator, which must fit in the page too: with 4096-byte pages the
    // longest target has 4095 characters.
    size_t len = strlen(symname) + 1;
    if (len > PAGE_SIZE)
        return -ENAMETOOLONG;
    inode *inode = __shmem_get_inode(idmap, dir->i_sb, dir, S_IFLNK | 0777, 0, VM_NORESERVE);
    if (IS_ERR(inode))
        return int(PTR_ERR(inode));
    int error = simple_offset_add(shmem_get_offset_ctx(dir), dentry);
    if (error) {
        iput(inode);
        return error;
    }
    // The size is the target's length without the terminator: "a/b" has len 4 and i_size 3.
    inode->i_size = loff_t(len - 1);
    // The limit counts the terminator as well. A short target is copied to the heap and needs
    // neither a page nor shmem_get_link.
    if (len <= SHORT_SYMLINK_LEN) {
        char *link = static_cast<char *>(kmemdup(symname, len, GFP_KERNEL));
        if (!link) {
            error = -ENOMEM;
            goto out_remove_offset;
        }
        inode_set_cached_link(inode, link, int(len - 1));
        inode->i_op = &shmem_short_symlink_operations;
    } else {
        // shmem_get_link hands out the page's kernel address directly, so the page must come from
        // memory that is always mapped.
        inode_nohighmem(inode);
        inode->i_mapping->aops = &shmem_aops;
        folio *f;
        error = shmem_get_folio(inode, 0, loff_t(len), &f, SHMEM_GET_WRITE);
        if (error)
            goto out_remove_offset;
        inode->i_op = &shmem_symlink_inode_operations;
        memcpy(page_address(&f->p), symname, len);
        // Set after the copy, because an RCU walk trusts any page with this mark, and
        // shmem_writeout would fill a page without it with zeroes. The dirty mark then makes
        // reclaim save the page instead of dropping it.
        folio_set_uptodate(f);
        folio_mark_dirty(f);
        folio_unlock(f);
        folio_put(f);
    }
    dir->i_size += BOGO_DIRENT_SIZE;
    shmem_dir_changed(dir);
    d_make_persistent(dentry, inode);
    return 0;
// Reached with the offset taken but the directory not yet grown, so i_size needs no repair.
out_remove_offset:
    simple_offset_remove(shmem_get_offset_ctx(dir), dentry);
    iput(inode);
    return error;
}

// Runs when the path walk has finished with the target string and drops the reference that
// shmem_get_link left on the folio.
static void shmem_put_link(void *arg)
{
    auto *f = static_cast<folio *>(arg);
    folio_mark_accessed(f);
    folio_put(f);
}

// A null dentry means that the walk is under RCU and may not sleep. -ECHILD then makes the walker
// try again with references held, which leads to the other branch, where the page may be read back
// from swap.
static const char *shmem_get_link(dentry *dentry, inode *inode, delayed_call *done)
{
    folio *f = nullptr;
    if (!dentry) {
        // A walk under RCU uses only a cached, up-to-date page.
        f = filemap_get_folio(inode->i_mapping, 0);
        if (IS_ERR(f))
            return ERR_PTR<const char>(-ECHILD);
        if (!folio_test_uptodate(f)) {
            folio_put(f);
            return ERR_PTR<const char>(-ECHILD);
        }
    } else {
        int error = shmem_get_folio(inode, 0, 0, &f, SHMEM_GET_READ);
        if (error)
            return ERR_PTR<const char>(error);
        // SHMEM_GET_READ can succeed without a folio when nothing is stored at the index.
        if (!f)
            return ERR_PTR<const char>(-ECHILD);
        // The lock goes but the reference stays, since the caller goes on reading the string until
        // shmem_put_link runs.
        folio_unlock(f);
    }
    set_delayed_call(done, shmem_put_link, f);
    return static_cast<const char *>(page_address(&f->p));
}

// ---- Extended attributes ------------------------------------------------------------------------

static int shmem_xattr_handler_get(const xattr_handler *handler, dentry *, inode *inode, const char *name,
                                   void *buffer, size_t size)
{
    // Read once and without a lock, as the set handler may install the table at the same moment.
    // Null means that no attribute has been stored yet.
    simple_xattrs *xattrs = READ_ONCE(SHMEM_I(inode)->xattrs);
    if (!xattrs)
        return -ENODATA;
    return simple_xattr_get(xattrs, xattr_full_name(handler, name), buffer, size);
}

// A null value removes the attribute. The new value is charged in full before it is stored and the
// old one is refunded afterwards, so a replacement needs room for both for a moment: with 300
// free, a new cost of 200 and an old one of 150, the space goes 300, 100, 250.
static int shmem_xattr_handler_set(const xattr_handler *handler, mnt_idmap *, dentry *, inode *inode,
                                   const char *name, const void *value, size_t size, int flags)
{
    shmem_inode_info *info = SHMEM_I(inode);
    shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
    size_t ispace = 0;
    simple_xattrs *xattrs = simple_xattrs_lazy_alloc(&info->xattrs, value, flags);
    if (IS_ERR(xattrs))
        return int(PTR_ERR(xattrs));
    if (!xattrs)
        return 0; // nothing stored and nothing to remove
    name = xattr_full_name(handler, name);
    if (value && sbinfo->inode_limit) {
        ispace = simple_xattr_space(name, size);
        spin_lock(&sbinfo->stat_lock);
        // Zero doubles as the mark of a refusal, so the result can be tested after the lock is
        // dropped.
        if (sbinfo->inode_space_free < ispace)
            ispace = 0;
        else
            sbinfo->inode_space_free -= u32(ispace);
        spin_unlock(&sbinfo->stat_lock);
        if (!ispace)
            return -ENOSPC;
    }
    simple_xattr *old = simple_xattr_set(xattrs, name, value, size, flags);
    if (!IS_ERR(old)) {
        // From here ispace is the amount to give back. After a success it is the cost of the
        // replaced value, or zero if there was none; after a failure it still holds the charge
        // made above, which is returned in full.
        ispace = 0;
        if (old && sbinfo->inode_limit)
            ispace = simple_xattr_space(old->name, old->size);
        // The cost had to be worked out first, since it reads the old name and size. Freeing waits
        // for RCU because readers may still be looking at the old value.
        simple_xattr_free_rcu(old);
        inode_set_ctime_current(inode);
        inode_maybe_inc_iversion(inode, true);
    }
    if (ispace) {
        spin_lock(&sbinfo->stat_lock);
        sbinfo->inode_space_free += u32(ispace);
        spin_unlock(&sbinfo->stat_lock);
    }
    return IS_ERR(old) ? int(PTR_ERR(old)) : 0;
}

static constexpr xattr_handler shmem_security_xattr_handler = {
    .name = nullptr, .prefix = XATTR_SECURITY_PREFIX, .flags = 0, .list = nullptr,
    .get = shmem_xattr_handler_get, .set = shmem_xattr_handler_set,
};
static constexpr xattr_handler shmem_trusted_xattr_handler = {
    .name = nullptr, .prefix = XATTR_TRUSTED_PREFIX, .flags = 0, .list = nullptr,
    .get = shmem_xattr_handler_get, .set = shmem_xattr_handler_set,
};
static constexpr xattr_handler shmem_user_xattr_handler = {
    .name = nullptr, .prefix = XATTR_USER_PREFIX, .flags = 0, .list = nullptr,
    .get = shmem_xattr_handler_get, .set = shmem_xattr_handler_set,
};

// The handlers share one get and one set function and differ by prefix; the full name is rebuilt
// from it, so equal suffixes under different prefixes do not collide. The null entry ends the
// table.
constinit const xattr_handler *const shmem_xattr_handlers[] = {
    &shmem_security_xattr_handler,
    &shmem_trusted_xattr_handler,
    &shmem_user_xattr_handler,
    nullptr,
};

static ssize_t shmem_listxattr(dentry *dentry, char *buffer, size_t size)
{
    inode *inode = d_inode(dentry);
    return simple_xattr_list(inode, READ_ONCE(SHMEM_I(inode)->xattrs), buffer, size);
}

// ---- Attributes ----------------------------------------------------------------------------------

static int shmem_getattr(mnt_idmap *idmap, const path *path, stat_attrs *stat, u32 request_mask, unsigned int)
{
    inode *inode = d_inode(path->dentry);
    shmem_inode_info *info = SHMEM_I(inode);
    // Reclaim can drop clean pages without updating the inode's counts. With 10 allocated and 3
    // swapped, 7 should be cached; if just 5 are, the counts are brought into line before they are
    // reported.
    if (info->allocated_pages - info->swapped_pages != inode->i_mapping->nr_cached_pages)
        shmem_recalc_inode(inode, 0, 0);
    if (info->attr_flags & FS_APPEND_FL)
        stat->attributes |= SX_ATTR_APPEND;
    if (info->attr_flags & FS_IMMUTABLE_FL)
        stat->attributes |= SX_ATTR_IMMUTABLE;
    if (info->attr_flags & FS_NODUMP_FL)
        stat->attributes |= SX_ATTR_NODUMP;
    // The mask names the attributes that are reported, so a bit set here but clear in attributes
    // reads as "off", not as "unknown".
    stat->attributes_mask |= SX_ATTR_APPEND | SX_ATTR_IMMUTABLE | SX_ATTR_NODUMP;
    generic_fillattr(idmap, request_mask, inode, stat);
    if (request_mask & SX_BTIME) {
        stat->result_mask |= SX_BTIME;
        stat->btime = info->creation_time;
    }
    return 0;
}

static int shmem_setattr(mnt_idmap *idmap, dentry *dentry, iattr *attr)
{
    inode *inode = d_inode(dentry);
    shmem_inode_info *info = SHMEM_I(inode);
    bool update_mtime = false, update_ctime = true;
    int error = setattr_prepare(idmap, dentry, attr);
    if (error)
        return error;
    if ((info->seals & F_SEAL_EXEC) && (attr->ia_valid & IA_MODE)) {
        // The exclusive or leaves the bits that change. 0644 to 0755 differs in 0111 and is
        // refused; 0644 to 0600 differs in 0044, touches no execute bit and passes.
        if ((inode->i_mode ^ attr->ia_mode) & 0111)
            return -EPERM;
    }
    if (S_ISREG(inode->i_mode) && (attr->ia_valid & IA_SIZE)) {
        loff_t oldsize = inode->i_size, newsize = attr->ia_size;
        if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) ||
            (newsize > oldsize && (info->seals & F_SEAL_GROW)))
            return -EPERM;
        if (newsize != oldsize) {
            // A reserved file's commitment follows its size.
            if (!(info->flags & SHMEM_F_NORESERVE)) {
                // Sizes are rounded up to pages and just the difference is charged: growing from
                // 5000 to 9000 bytes goes from 2 pages to 3 and commits one, if pages are 4096
                // bytes.
                long oldpages = long((u64(oldsize) + PAGE_SIZE - 1) >> PAGE_SHIFT);
                long newpages = long((u64(newsize) + PAGE_SIZE - 1) >> PAGE_SHIFT);
                if (newpages > oldpages) {
                    if (__vm_enough_memory(current->mm, newpages - oldpages, capable(CAP_SYS_ADMIN)))
                        return -ENOMEM;
                } else if (newpages < oldpages) {
                    vm_unacct_memory(oldpages - newpages);
                }
            }
            // The size changes before any page is removed, so later faults beyond the new end are
            // already refused.
            i_size_write(inode, newsize);
            update_mtime = true;
        } else {
            update_ctime = false;
        }
        // Equality is included because pages preallocated beyond the end are dropped even when the
        // size stays the same.
        if (newsize <= oldsize) {
            // The first page boundary at or after the new end; the page that straddles the end
            // stays mapped. A new size of 5000 gives 8192, so an old size of 8000 needs no
            // unmapping and one of 20000 does.
            loff_t holebegin = loff_t((u64(newsize) + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1));
            if (oldsize > holebegin)
                unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
            if (info->allocated_pages)
                shmem_truncate_range(inode, newsize, -1);
            // A fault may have mapped a page beyond the new size meanwhile.
            if (oldsize > holebegin)
                unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
        }
    }
    setattr_copy(idmap, inode, attr);
    // Must follow setattr_copy, because it derives the access list from the mode just stored in
    // the inode.
    if (attr->ia_valid & IA_MODE)
        error = posix_acl_chmod(idmap, dentry, inode->i_mode);
    if (!error && update_ctime) {
        inode_set_ctime_current(inode);
        if (update_mtime)
            inode_set_mtime_to_ts(inode, inode_get_ctime(inode));
        inode_maybe_inc_iversion(inode, true);
    }
    return error;
}

// ---- Operation tables ------------------------------------------------------------------------------

const inode_ops shmem_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename2,
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr,
    .tmpfile = shmem_tmpfile,
    .set_acl = simple_set_acl,
    .get_offset_ctx = shmem_get_offset_ctx,
};

const inode_ops shmem_inode_operations = {
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr,
    .set_acl = simple_set_acl,
};

const inode_ops shmem_special_inode_operations = {
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr,
    .set_acl = simple_set_acl,
};

// Used for targets that shmem_symlink cached in the inode; there is no page to hold, so the
// generic get_link is enough.
const inode_ops shmem_short_symlink_operations = {
    .get_link = simple_get_link,
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr,
};

// Differs from the short form by its get_link, which has to find the page and pin it.
const inode_ops shmem_symlink_inode_operations = {
    .get_link = shmem_get_link,
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr,
};

} // namespace vorel

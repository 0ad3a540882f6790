// Directories of in-memory file systems.  They have no order on a disk, so a reader's place is
// kept one of two ways: a cursor dentry parked in the directory's children right before the next
// entry to return (positions count entries), or a stable offset per entry from a per-directory
// range map (positions survive insertions and removals).  Beside them: permanently empty
// directories, removal of whole subtrees, creation under a locked parent, the skeleton of pseudo
// file systems that are never mounted by users, and stashed dentries, which keep at most one
// dentry per object and hand out paths to it.
#include <asm/layout.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/filelock.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/fsnotify.h>
#include <vorel/libfs_dir.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/uidgid.h>

namespace vorel {

// With the dentry's lock held: a reference.
static dentry *dget_dlock(dentry *d)
{
    d->d_lockref.count++;
    return d;
}

static inline dentry *sib_dentry(hlist_node *n) { return container_of(n, dentry, d_sib); }

static unsigned char dir_entry_type(dir_context *ctx, const inode *inode)
{
    return fs_umode_to_dtype(inode->i_mode) & (ctx->dt_flags_mask | 0xf);
}

static bool dir_emit_dentry(dir_context *ctx, dentry *d)
{
    return dir_emit(ctx, reinterpret_cast<const char *>(d->d_name.name), int(d->d_name.len), d->d_inode->i_ino,
                    dir_entry_type(ctx, d->d_inode));
}

bool dir_emit_dots(struct file *file, dir_context *ctx)
{
    // The names go out from the stack, which lies in the kernel's data window on every build
    // (the hosted build's program image does not), since actors copy them to user space.
    const char dots[2] = {'.', '.'};
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, dots, 1, file->f_path.dentry->d_inode->i_ino, 4))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, dots, 2, d_parent_ino(file->f_path.dentry), 4))
            return false;
        ctx->pos = 2;
    }
    return true;
}

// ---- Cursor directories ---------------------------------------------------------------------------

// The position a directory seek asks for: from the start or from the current position; other
// whence values and negative results are -EINVAL.
static loff_t dir_seek_target(const struct file *file, loff_t offset, int whence)
{
    if (whence == SEEK_CUR)
        offset += file->f_pos;
    else if (whence != SEEK_SET)
        return -EINVAL;
    return offset < 0 ? -EINVAL : offset;
}


// The count-th positive child after `after` (the directory's first child when null), with a
// reference, or NULL; drops the reference on last.  A reschedule parks the cursor right after
// the entry reached so that the walk resumes from it with the lock dropped.
static dentry *scan_positives(dentry *cursor, hlist_node *after, loff_t count, dentry *last)
{
    dentry *parent = cursor->d_parent;
    dentry *found = nullptr;
    dentry_lock(parent);
    hlist_node *p = after ? after->next : parent->d_children.first;
    while (p) {
        dentry *d = sib_dentry(p);
        p = p->next;
        if (d->d_flags & DF_CURSOR)
            continue;
        if (simple_positive(d) && !--count) {
            dentry_lock(d);
            if (simple_positive(d))
                found = dget_dlock(d);
            dentry_unlock(d);
            if (found)
                break;
            count = 1;
        }
        if (need_resched()) {
            if (!hlist_unhashed(&cursor->d_sib))
                __hlist_del(&cursor->d_sib);
            hlist_add_behind(&cursor->d_sib, &d->d_sib);
            dentry_unlock(parent);
            cond_resched();
            dentry_lock(parent);
            p = cursor->d_sib.next;
        }
    }
    dentry_unlock(parent);
    dput(last);
    return found;
}

int dcache_dir_open(inode *, struct file *file)
{
    file->private_data = d_alloc_cursor(file->f_path.dentry);
    return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(inode *, struct file *file)
{
    dput(static_cast<dentry *>(file->private_data));
    return 0;
}

// Takes the cursor out of the children and, when `where` is given, puts it back beside it.
static void park_cursor(dentry *dir, dentry *cursor, dentry *where, bool before)
{
    dentry_lock(dir);
    if (!hlist_unhashed(&cursor->d_sib))
        hlist_del_init(&cursor->d_sib);
    if (where) {
        if (before)
            hlist_add_before(&cursor->d_sib, &where->d_sib);
        else
            hlist_add_behind(&cursor->d_sib, &where->d_sib);
    }
    dentry_unlock(dir);
}

loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence)
{
    dentry *dir = file->f_path.dentry;
    offset = dir_seek_target(file, offset, whence);
    if (offset < 0)
        return offset;
    if (offset != file->f_pos) {
        file->f_pos = offset;
        if (offset > DIR_OFFSET_FIRST) {
            auto *cursor = static_cast<dentry *>(file->private_data);
            inode_lock_shared(dir->d_inode);
            dentry *to = scan_positives(cursor, nullptr, offset - DIR_OFFSET_FIRST, nullptr);
            park_cursor(dir, cursor, to, false);
            dput(to);
            inode_unlock_shared(dir->d_inode);
        }
    }
    return offset;
}

int dcache_readdir(struct file *file, dir_context *ctx)
{
    dentry *dir = file->f_path.dentry;
    auto *cursor = static_cast<dentry *>(file->private_data);
    if (!dir_emit_dots(file, ctx))
        return 0;
    dentry *next = nullptr;
    if (ctx->pos == DIR_OFFSET_FIRST) {
        next = scan_positives(cursor, nullptr, 1, nullptr);
    } else {
        // Past the first entry the walk goes on right after the cursor; a cursor outside the
        // children has nothing after it.
        dentry_lock(dir);
        bool parked = !hlist_unhashed(&cursor->d_sib);
        dentry_unlock(dir);
        if (parked)
            next = scan_positives(cursor, &cursor->d_sib, 1, nullptr);
    }
    while (next) {
        if (!dir_emit_dentry(ctx, next))
            break;
        ctx->pos++;
        next = scan_positives(cursor, &next->d_sib, 1, next);
    }
    park_cursor(dir, cursor, next, true);
    dput(next);
    return 0;
}

const file_ops simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

// ---- Offset directories -----------------------------------------------------------------------------

static void offset_set(dentry *d, unsigned long offset) { d->d_fsdata = reinterpret_cast<void *>(offset); }

static dir_offset_map *offset_map_of(inode *dir) { return dir->i_op->get_offset_ctx(dir); }

void simple_offset_init(dir_offset_map *octx)
{
    mt_init_flags(&octx->mt, MT_FLAGS_ALLOC_RANGE);
    octx->next_offset = DIR_OFFSET_MIN;
}

int simple_offset_add(dir_offset_map *octx, dentry *dentry)
{
    if (dentry2offset(dentry))
        return -EBUSY;
    unsigned long offset;
    int ret = mtree_alloc_cyclic(&octx->mt, &offset, dentry, DIR_OFFSET_MIN, DIR_OFFSET_MAX, &octx->next_offset,
                                 GFP_KERNEL);
    if (ret == -EBUSY)
        return -ENOSPC;
    if (ret < 0)
        return ret;
    offset_set(dentry, offset);
    return 0;
}

void simple_offset_remove(dir_offset_map *octx, dentry *dentry)
{
    unsigned long offset = dentry2offset(dentry);
    if (!offset)
        return;
    mtree_erase(&octx->mt, offset);
    offset_set(dentry, 0);
}

void simple_offset_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
    dir_offset_map *old_ctx = offset_map_of(old_dir);
    dir_offset_map *new_ctx = offset_map_of(new_dir);
    unsigned long new_offset = dentry2offset(new_dentry);
    if (WARN_ON(!new_offset))
        return;
    simple_offset_remove(old_ctx, old_dentry);
    offset_set(new_dentry, 0);
    int ret = mtree_store(&new_ctx->mt, new_offset, old_dentry, GFP_KERNEL);
    if (WARN_ON(ret))
        return;
    offset_set(old_dentry, new_offset);
}

int simple_offset_rename_exchange(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
    dir_offset_map *old_ctx = offset_map_of(old_dir);
    dir_offset_map *new_ctx = offset_map_of(new_dir);
    unsigned long old_index = dentry2offset(old_dentry);
    unsigned long new_index = dentry2offset(new_dentry);
    if (WARN_ON(!old_index || !new_index))
        return -EINVAL;
    int ret = mtree_store(&new_ctx->mt, new_index, old_dentry, GFP_KERNEL);
    if (WARN_ON(ret))
        return ret;
    ret = mtree_store(&old_ctx->mt, old_index, new_dentry, GFP_KERNEL);
    if (WARN_ON(ret)) {
        mtree_store(&new_ctx->mt, new_index, new_dentry, GFP_KERNEL);
        return ret;
    }
    offset_set(old_dentry, new_index);
    offset_set(new_dentry, old_index);
    simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
    return 0;
}

void simple_offset_destroy(dir_offset_map *octx) { mtree_destroy(&octx->mt); }

loff_t offset_dir_llseek(struct file *file, loff_t offset, int whence)
{
    offset = dir_seek_target(file, offset, whence);
    if (offset < 0)
        return offset;
    return vfs_setpos(file, offset, DIR_OFFSET_EOD);
}

// The first positive child at `from` (the first child when null; the sibling after it when next
// is set), referenced, or NULL.
static dentry *find_positive_dentry(dentry *parent, dentry *from, bool next)
{
    dentry *found = nullptr;
    dentry_lock(parent);
    hlist_node *p = !from ? parent->d_children.first : next ? from->d_sib.next : &from->d_sib;
    for (; p; p = p->next) {
        dentry *d = sib_dentry(p);
        if ((d->d_flags & DF_CURSOR) || !simple_positive(d))
            continue;
        dentry_lock(d);
        if (simple_positive(d))
            found = dget_dlock(d);
        dentry_unlock(d);
        if (found)
            break;
    }
    dentry_unlock(parent);
    return found;
}

// The entry a listing position names: the first entry for 2, else the entry of the highest
// offset at or below the position and from it the first positive one in children order.
static dentry *offset_dir_lookup(dentry *parent, loff_t offset)
{
    if (offset == DIR_OFFSET_FIRST)
        return find_positive_dentry(parent, nullptr, false);
    dir_offset_map *octx = offset_map_of(parent->d_inode);
    rcu_read_lock();
    MA_STATE(mas, &octx->mt, static_cast<unsigned long>(offset), static_cast<unsigned long>(offset));
    auto *child = static_cast<dentry *>(mas_find_rev(&mas, DIR_OFFSET_MIN));
    dentry *found = find_positive_dentry(parent, child, false);
    rcu_read_unlock();
    return found;
}

int offset_readdir(struct file *file, dir_context *ctx)
{
    dentry *dir = file->f_path.dentry;
    if (!dir_emit_dots(file, ctx))
        return 0;
    if (ctx->pos == DIR_OFFSET_EOD)
        return 0;
    dentry *d = offset_dir_lookup(dir, ctx->pos);
    while (d) {
        ctx->pos = loff_t(dentry2offset(d));
        if (!dir_emit_dentry(ctx, d)) {
            dput(d);
            return 0;
        }
        dentry *next = find_positive_dentry(dir, d, true);
        dput(d);
        d = next;
    }
    ctx->pos = DIR_OFFSET_EOD;
    return 0;
}

const file_ops simple_offset_dir_operations = {
    .llseek = offset_dir_llseek,
    .read = generic_read_dir,
    .iterate = offset_readdir,
    .fsync = noop_fsync,
    .setlease = generic_setlease,
};

// ---- Permanently empty directories ----------------------------------------------------------------

static dentry *empty_dir_lookup(inode *, dentry *, unsigned int) { return ERR_PTR<dentry>(-ENOENT); }
static int empty_dir_setattr(mnt_idmap *, dentry *, iattr *) { return -EPERM; }
static ssize_t empty_dir_listxattr(dentry *, char *, size_t) { return -EOPNOTSUPP; }
static loff_t empty_dir_llseek(struct file *file, loff_t offset, int whence)
{
    return generic_file_llseek_size(file, offset, whence, 2, 2);
}
static int empty_dir_readdir(struct file *file, dir_context *ctx)
{
    dir_emit_dots(file, ctx);
    return 0;
}

const inode_ops empty_dir_inode_operations = {
    .lookup = empty_dir_lookup,
    .setattr = empty_dir_setattr,
    .listxattr = empty_dir_listxattr,
};

const file_ops empty_dir_operations = {
    .llseek = empty_dir_llseek,
    .read = generic_read_dir,
    .iterate = empty_dir_readdir,
    .fsync = noop_fsync,
};

void make_empty_dir_inode(inode *inode)
{
    set_nlink(inode, 2);
    inode->i_mode = S_IFDIR | 0555;
    inode->i_uid = GLOBAL_ROOT_UID;
    inode->i_gid = GLOBAL_ROOT_GID;
    inode->i_rdev = 0;
    inode->i_size = 0;
    inode->i_blkbits = 12;
    inode->i_blocks = 0;
    inode->i_op = &empty_dir_inode_operations;
    inode->i_opflags &= u16(~IOPF_XATTR);
    inode->i_fop = &empty_dir_operations;
}

bool is_empty_dir_inode(const inode *inode)
{
    return inode->i_fop == &empty_dir_operations && inode->i_op == &empty_dir_inode_operations;
}

// ---- Subtree removal ------------------------------------------------------------------------------

// The next positive child after prev (from the first when null), referenced; drops prev.
static dentry *find_next_child(dentry *parent, dentry *prev)
{
    dentry *child = find_positive_dentry(parent, prev, prev != nullptr);
    dput(prev);
    return child;
}

static void __simple_recursive_removal(dentry *top, void (*callback)(dentry *), bool locked)
{
    dentry *cur = dget(top);
    for (;;) {
        dentry *victim = nullptr;
        dentry *child;
        inode *inode = cur->d_inode;
        inode_lock(inode);
        if (d_is_dir(cur))
            inode->i_flags |= INF_DEAD;
        while (!(child = find_next_child(cur, victim))) {
            // Nothing left below cur: finish it and climb.
            inode_set_ctime_current(inode);
            clear_nlink(inode);
            inode_unlock(inode);
            victim = cur;
            cur = cur->d_parent;
            inode = cur->d_inode;
            if (!locked || victim != top)
                inode_lock(inode);
            if (simple_positive(victim)) {
                vorel::inode *vi = victim->d_inode;
                d_invalidate(victim);
                if (callback)
                    callback(victim);
                fsnotify_name(S_ISDIR(vi->i_mode) ? FSN_DELETE | FSN_ISDIR : FSN_DELETE, vi, FSN_DATA_INODE,
                              inode, &victim->d_name, 0);
                d_make_discardable(victim);
            }
            if (victim == top) {
                inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
                if (d_is_dir(top))
                    drop_nlink(inode);
                if (!locked)
                    inode_unlock(inode);
                dput(top);
                return;
            }
        }
        inode_unlock(inode);
        cur = child;
    }
}

void simple_recursive_removal(dentry *dentry, void (*callback)(struct dentry *))
{
    __simple_recursive_removal(dentry, callback, false);
}

void locked_recursive_removal(dentry *dentry, void (*callback)(struct dentry *))
{
    __simple_recursive_removal(dentry, callback, true);
}

int simple_remove_by_name(dentry *parent, const char *name, void (*callback)(struct dentry *))
{
    hashed_name qn = {u32(strlen(name)), 0, reinterpret_cast<const unsigned char *>(name)};
    dentry *d = lookup_noperm_positive_unlocked(&qn, parent);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    simple_recursive_removal(d, callback);
    dput(d);
    return 0;
}

dentry *simple_start_creating(dentry *parent, const char *name)
{
    hashed_name qn = {u32(strlen(name)), 0, reinterpret_cast<const unsigned char *>(name)};
    int err = lookup_noperm_common(&qn, parent);
    if (err)
        return ERR_PTR<dentry>(err);
    return start_dirop(parent, &qn, LK_CREATE | LK_EXCL);
}

void simple_done_creating(dentry *dentry) { end_dirop(dentry); }

// ---- Pseudo file systems ------------------------------------------------------------------------------

static int pseudo_fs_fill_super(super_block *s, fs_context *fc)
{
    auto *ctx = static_cast<pseudo_fs_info *>(fc->fs_private);
    s->s_maxbytes = MAX_LFS_FILESIZE;
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = ctx->magic;
    s->s_op = ctx->ops ? ctx->ops : &simple_super_operations;
    s->s_export_op = ctx->eops;
    s->s_xattr = ctx->xattr;
    s->s_time_gran = 1;
    s->s_d_flags |= ctx->s_d_flags;
    inode *root = new_inode(s);
    if (!root)
        return -ENOMEM;
    // The root takes number 1: new inodes of a pseudo file system must avoid it.
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0600;
    simple_inode_init_ts(root);
    s->s_root = d_make_root(root);
    if (!s->s_root)
        return -ENOMEM;
    set_default_d_op(s, ctx->dops);
    return 0;
}

static int pseudo_fs_get_tree(fs_context *fc) { return get_tree_nodev(fc, pseudo_fs_fill_super); }

static void pseudo_fs_free(fs_context *fc) { kfree(fc->fs_private); }

static constexpr fs_context_ops pseudo_fs_context_ops = {
    .free = pseudo_fs_free,
    .get_tree = pseudo_fs_get_tree,
};

pseudo_fs_info *init_pseudo(fs_context *fc, unsigned long magic)
{
    auto *ctx = static_cast<pseudo_fs_info *>(kzalloc(sizeof(pseudo_fs_info), GFP_KERNEL));
    if (ctx) {
        ctx->magic = magic;
        fc->fs_private = ctx;
        fc->ops = &pseudo_fs_context_ops;
        fc->sb_flags |= unsigned(SBF_NOUSER);
        fc->global = true;
    }
    return ctx;
}

// ---- Stashed dentries ----------------------------------------------------------------------------------

dentry *stashed_dentry_get(dentry **stashed)
{
    rcu_read_lock();
    dentry *d = rcu_dereference(*stashed);
    if (!d || IS_ERR(d)) {
        rcu_read_unlock();
        return d;
    }
    if (!lockref_get_not_dead(&d->d_lockref))
        d = nullptr;
    rcu_read_unlock();
    return d;
}

dentry *stash_dentry(dentry **stashed, dentry *dentry)
{
    rcu_read_lock();
    for (;;) {
        struct dentry *old = cmpxchg(stashed, static_cast<struct dentry *>(nullptr), dentry);
        if (!old) {
            rcu_read_unlock();
            return dentry;
        }
        if (lockref_get_not_dead(&old->d_lockref)) {
            rcu_read_unlock();
            return old;
        }
        // A dead dentry: replace it unless someone else changed the slot meanwhile.
        if (cmpxchg(stashed, old, dentry) == old) {
            rcu_read_unlock();
            return dentry;
        }
    }
}

static dentry *prepare_anon_dentry(dentry **stashed, super_block *sb, void *data)
{
    auto *sops = static_cast<const stash_ops *>(sb->s_fs_info);
    inode *inode = new_inode(sb);
    if (!inode) {
        sops->put_data(data);
        return ERR_PTR<dentry>(-ENOMEM);
    }
    inode->i_flags |= INF_IMMUTABLE;
    inode->i_mode = S_IFREG;
    simple_inode_init_ts(inode);
    int ret = sops->init_inode(inode, data);
    if (ret < 0) {
        iput(inode);
        return ERR_PTR<dentry>(ret);
    }
    // Stashed inodes stand for objects, never for anything that could be looked up.
    WARN_ON_ONCE(!S_ISREG(inode->i_mode));
    dentry *d = d_alloc_anon(sb);
    if (!d) {
        iput(inode);
        return ERR_PTR<dentry>(-ENOMEM);
    }
    // The data belongs to the file system now: the dentry's prune clears the slot.
    d->d_fsdata = stashed;
    d_instantiate(d, inode);
    return d;
}

int path_from_stashed(dentry **stashed, vfsmount *mnt, void *data, path *path)
{
    auto *sops = static_cast<const stash_ops *>(mnt->mnt_sb->s_fs_info);
    dentry *d = stashed_dentry_get(stashed);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    if (d) {
        sops->put_data(data);
        path->dentry = d;
        path->mnt = mntget(mnt);
        return 0;
    }
    dentry *fresh = prepare_anon_dentry(stashed, mnt->mnt_sb, data);
    if (IS_ERR(fresh))
        return int(PTR_ERR(fresh));
    d = sops->stash_dentry ? sops->stash_dentry(stashed, fresh) : stash_dentry(stashed, fresh);
    if (IS_ERR(d)) {
        dput(fresh);
        return int(PTR_ERR(d));
    }
    if (d != fresh)
        dput(fresh);
    path->dentry = d;
    path->mnt = mntget(mnt);
    return 0;
}

void stashed_dentry_prune(dentry *dentry)
{
    auto **stashed = static_cast<struct dentry **>(dentry->d_fsdata);
    if (WARN_ON_ONCE(!stashed))
        return;
    if (!dentry->d_inode)
        return;
    cmpxchg(stashed, dentry, static_cast<struct dentry *>(nullptr));
}

} // namespace vorel

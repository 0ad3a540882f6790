// Aliases, moves and names.  An inode's dentries (its aliases: hard links of a file, at most one
// for a directory) hang on its alias list.  A directory's lookup result is spliced in without
// making a second alias: a directory already known under another dentry is moved to the new
// place instead, unless that would make it its own ancestor.  Moves and exchanges change names
// and parents under the write side of rename_seqlock with both dentries' sequences odd, so that
// lockless readers (name snapshots, ancestry questions, path walks) retry; long names are shared
// records that the last holder frees after a grace period.
#include <vorel/bug.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/rwsem.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/utility.h>
#include <vorel/writeback.h>

#include "internal.h"

namespace vorel {

// ---- Finding aliases --------------------------------------------------------------------------

dentry *__d_find_any_alias(inode *inode)
{
    if (hlist_empty(&inode->i_dentry))
        return nullptr;
    dentry *alias = container_of(inode->i_dentry.first, dentry, d_alias);
    lockref_get(&alias->d_lockref);
    return alias;
}

dentry *d_find_any_alias(inode *inode)
{
    spin_lock(&inode->inode_spinlock);
    dentry *de = __d_find_any_alias(inode);
    spin_unlock(&inode->inode_spinlock);
    return de;
}

// With the inode's lock held: a directory's alias, or a hashed alias of anything else.
static dentry *d_choose_alias(inode *inode)
{
    if (S_ISDIR(inode->i_mode))
        return hlist_empty(&inode->i_dentry) ? nullptr : container_of(inode->i_dentry.first, dentry, d_alias);
    for (dentry *alias : hlist_entries(&inode->i_dentry, &dentry::d_alias))
        if (!d_unhashed(alias))
            return alias;
    return nullptr;
}

dentry *d_find_alias(inode *inode)
{
    if (hlist_empty(&inode->i_dentry))
        return nullptr;
    spin_lock(&inode->inode_spinlock);
    dentry *de = d_choose_alias(inode);
    if (de)
        lockref_get(&de->d_lockref);
    spin_unlock(&inode->inode_spinlock);
    return de;
}

dentry *d_find_alias_rcu(inode *inode)
{
    dentry *de = nullptr;
    spin_lock(&inode->inode_spinlock);
    if (likely(!(inode->i_state & IST_FREEING)))
        de = d_choose_alias(inode);
    spin_unlock(&inode->inode_spinlock);
    return de;
}

// ---- Dentries for inodes found by file handle -------------------------------------------------

static dentry *__d_obtain_alias(inode *inode, bool disconnected)
{
    if (!inode)
        return ERR_PTR<dentry>(-ESTALE);
    if (IS_ERR(inode))
        return ERR_CAST<dentry>(inode);
    dentry *res = d_find_any_alias(inode);
    if (res)
        goto out_iput;
    {
        dentry *fresh = d_alloc_anon(inode->i_sb);
        if (!fresh) {
            res = ERR_PTR<dentry>(-ENOMEM);
            goto out_iput;
        }
        spin_lock(&inode->inode_spinlock);
        res = __d_find_any_alias(inode);
        if (res) {
            // Another made one meanwhile.
            spin_unlock(&inode->inode_spinlock);
            dput(fresh);
            goto out_iput;
        }
        super_block *sb = inode->i_sb;
        dentry_lock(fresh);
        __d_set_inode(fresh, inode, d_flags_for_inode(inode) | (disconnected ? DF_DISCONNECTED : 0));
        if (!disconnected) {
            // Hashed on the anonymous roots, where no lookup by name finds it.
            preempt_disable();
            hlist_add_head(&fresh->d_hash, &sb->s_roots);
            preempt_enable();
        }
        dentry_unlock(fresh);
        spin_unlock(&inode->inode_spinlock);
        return fresh;
    }
out_iput:
    iput(inode);
    return res;
}

dentry *d_obtain_alias(inode *inode) { return __d_obtain_alias(inode, true); }
dentry *d_obtain_root(inode *inode) { return __d_obtain_alias(inode, false); }

// ---- Moves ------------------------------------------------------------------------------------

dentry *d_ancestor(dentry *p1, dentry *p2)
{
    for (dentry *p = p2; !IS_ROOT(p); p = p->d_parent)
        if (p->d_parent == p1)
            return p;
    return nullptr;
}

static void external_name_free(rcu_head *head) { kfree(container_of(head, external_dname, head)); }

static void external_name_put(external_dname *p)
{
    if (atomic_dec_and_test(&p->count))
        call_rcu(&p->head, external_name_free);
}

// A move: dentry takes target's name, sharing it when it is an external one.
static void copy_name(dentry *d, dentry *target)
{
    external_dname *old_name = dname_external(d) ? external_name(d) : nullptr;
    if (dname_external(target)) {
        atomic_inc(&external_name(target)->count);
        d->d_name = target->d_name;
    } else {
        memcpy(d->d_iname, target->d_iname, DNAME_INLINE_LEN);
        d->d_name.name = d->d_iname;
        d->d_name.len = target->d_name.len;
        d->d_name.hash = target->d_name.hash;
    }
    if (old_name)
        external_name_put(old_name);
}

// An exchange: each takes the other's name; an external one changes hands, an inline one is
// copied into the other's inline area.
static void swap_names(dentry *d, dentry *target)
{
    bool d_ext = dname_external(d), t_ext = dname_external(target);
    if (d_ext && t_ext) {
        swap(d->d_name.name, target->d_name.name);
    } else if (t_ext) {
        memcpy(target->d_iname, d->d_iname, DNAME_INLINE_LEN);
        d->d_name.name = target->d_name.name;
        target->d_name.name = target->d_iname;
    } else if (d_ext) {
        memcpy(d->d_iname, target->d_iname, DNAME_INLINE_LEN);
        target->d_name.name = d->d_name.name;
        d->d_name.name = d->d_iname;
    } else {
        for (unsigned int i = 0; i < DNAME_INLINE_LEN; i++)
            swap(d->d_iname[i], target->d_iname[i]);
    }
    swap(d->d_name.len, target->d_name.len);
    swap(d->d_name.hash, target->d_name.hash);
}

// With the parent's lock held: d becomes the first child of its (new) parent.
static void d_relink_child(dentry *d)
{
    if (!hlist_unhashed(&d->d_sib))
        __hlist_del(&d->d_sib);
    hlist_add_head(&d->d_sib, &d->d_parent->d_children);
}

// With the write side of rename_seqlock held: dentry takes target's place (a move) or the two
// swap places (an exchange).
static void __d_move(dentry *d, dentry *target, bool exchange)
{
    WARN_ON(!d->d_inode);
    if (WARN_ON(d == target))
        return;
    BUG_ON(d_ancestor(target, d));
    dentry *old_parent = d->d_parent;
    dentry *new_parent = target->d_parent;
    dentry *p = d_ancestor(old_parent, target);
    // The parents in ancestor order, then the moving dentry, then the target.
    dentry *first, *second = nullptr;
    if (IS_ROOT(d)) {
        BUG_ON(p);
        first = new_parent;
    } else if (!p) {
        first = new_parent;
        second = old_parent;
    } else {
        BUG_ON(p == d);
        first = old_parent;
        if (p != target)
            second = new_parent;
    }
    if (second == first)
        second = nullptr;
    dentry_lock(first);
    if (second)
        dentry_lock(second);
    dentry_lock(d);
    dentry_lock(target);

    wait_queue_head *d_wait = nullptr;
    inode *dir = nullptr;
    unsigned int n = 0;
    if (unlikely(d_in_lookup(target))) {
        dir = new_parent->d_inode;
        n = start_dir_add(dir);
        d_wait = __d_lookup_unhash(target);
    }

    raw_write_seqcount_begin(&d->d_seq);
    raw_write_seqcount_begin(&target->d_seq);
    if (!d_unhashed(d))
        ___d_drop(d);
    if (!d_unhashed(target))
        ___d_drop(target);

    d->d_parent = new_parent;
    if (!exchange) {
        copy_name(d, target);
        target->d_hash.prev_link = nullptr;
        new_parent->d_lockref.count++;
        if (d != old_parent)
            WARN_ON(!--old_parent->d_lockref.count);
    } else {
        target->d_parent = old_parent;
        swap_names(d, target);
        d_relink_child(target);
        __d_rehash(target);
        fsnotify_update_flags(target);
    }
    d_relink_child(d);
    __d_rehash(d);
    fsnotify_update_flags(d);

    raw_write_seqcount_end(&target->d_seq);
    raw_write_seqcount_end(&d->d_seq);
    if (dir)
        end_dir_add(dir, n, d_wait);

    dentry_unlock(target);
    dentry_unlock(d);
    if (second)
        dentry_unlock(second);
    dentry_unlock(first);
}

void d_move(dentry *d, dentry *target)
{
    write_seqlock(&rename_seqlock);
    __d_move(d, target, false);
    write_sequnlock(&rename_seqlock);
}

void d_exchange(dentry *dentry1, dentry *dentry2)
{
    write_seqlock(&rename_seqlock);
    WARN_ON(!dentry1->d_inode);
    WARN_ON(!dentry2->d_inode);
    WARN_ON(IS_ROOT(dentry1));
    WARN_ON(IS_ROOT(dentry2));
    __d_move(dentry1, dentry2, true);
    write_sequnlock(&rename_seqlock);
}

bool is_subdir(dentry *new_dentry, dentry *old_dentry)
{
    if (new_dentry == old_dentry)
        return true;
    // A lockless pass; when a rename ran meanwhile, once more with the lock.
    int seq = 0;
    bool res;
    for (;;) {
        read_seqbegin_or_lock(&rename_seqlock, &seq);
        rcu_read_lock();
        res = d_ancestor(old_dentry, new_dentry) != nullptr;
        rcu_read_unlock();
        if (!need_seqretry(&rename_seqlock, seq))
            break;
        seq = 1;
    }
    done_seqretry(&rename_seqlock, seq);
    return res;
}

// ---- Lookup results ---------------------------------------------------------------------------

// With the write side of rename_seqlock held: moves a directory's existing alias to the place
// the lookup found it.  Between different parents only when the rename mutex and the old
// parent's lock can be had without waiting, since the caller holds the new parent's lock.
static int __d_unalias(dentry *d, dentry *alias)
{
    mutex *m1 = nullptr;
    rwsem *m2 = nullptr;
    int ret = -ESTALE;
    if (alias->d_parent != d->d_parent) {
        if (!mutex_trylock(&d->d_sb->s_vfs_rename_mutex))
            goto out;
        m1 = &d->d_sb->s_vfs_rename_mutex;
        if (!down_read_trylock(&alias->d_parent->d_inode->i_rwsem))
            goto out;
        m2 = &alias->d_parent->d_inode->i_rwsem;
    }
    if (alias->d_op && alias->d_op->rebind_trylock && !alias->d_op->rebind_trylock(alias))
        goto out;
    __d_move(alias, d, false);
    if (alias->d_op && alias->d_op->rebind_unlock)
        alias->d_op->rebind_unlock(alias);
    ret = 0;
out:
    if (m2)
        up_read(m2);
    if (m1)
        mutex_unlock(m1);
    return ret;
}

dentry *d_splice_alias_ops(inode *inode, dentry *d, const dentry_ops *ops)
{
    if (IS_ERR(inode))
        return ERR_CAST<dentry>(inode);
    BUG_ON(!d_unhashed(d));
    if (!inode) {
        __d_add(d, nullptr, ops);
        return nullptr;
    }
    spin_lock(&inode->inode_spinlock);
    if (S_ISDIR(inode->i_mode)) {
        dentry *alias = __d_find_any_alias(inode);
        if (unlikely(alias)) {
            spin_unlock(&inode->inode_spinlock);
            write_seqlock(&rename_seqlock);
            dentry *res = alias;
            if (unlikely(d_ancestor(alias, d))) {
                write_sequnlock(&rename_seqlock);
                dput(alias);
                res = ERR_PTR<dentry>(-ELOOP);
                pr_warn_ratelimited("VFS: Lookup of '%s' in %s %s would have caused loop\n", d->d_name.name,
                                    inode->i_sb->s_type->name, inode->i_sb->s_id);
            } else if (IS_ROOT(alias)) {
                // A disconnected tree's top: it moves into place.
                __d_move(alias, d, false);
                write_sequnlock(&rename_seqlock);
            } else {
                dentry *old_parent = dget(alias->d_parent);
                int err = __d_unalias(d, alias);
                write_sequnlock(&rename_seqlock);
                if (err) {
                    dput(alias);
                    res = ERR_PTR<dentry>(err);
                }
                dput(old_parent);
            }
            iput(inode);
            return res;
        }
    }
    __d_add(d, inode, ops);
    return nullptr;
}

dentry *d_splice_alias(inode *inode, dentry *d) { return d_splice_alias_ops(inode, d, nullptr); }

dentry *d_add_ci(dentry *d, inode *inode, hashed_name *name)
{
    dentry *found = d_hash_and_lookup(d->d_parent, name);
    if (found) {
        iput(inode);
        return found;
    }
    if (d_in_lookup(d)) {
        found = d_alloc_parallel(d->d_parent, name, d->d_wait);
        if (IS_ERR(found) || !d_in_lookup(found)) {
            iput(inode);
            return found;
        }
    } else {
        found = d_alloc(d->d_parent, name);
        if (!found) {
            iput(inode);
            return ERR_PTR<dentry>(-ENOMEM);
        }
    }
    dentry *res = d_splice_alias(inode, found);
    if (res) {
        d_lookup_done(found);
        dput(found);
        return res;
    }
    return found;
}

// ---- Name snapshots ---------------------------------------------------------------------------

void take_dentry_name_snapshot(name_snapshot *name, dentry *d)
{
    rcu_read_lock();
    for (;;) {
        unsigned int seq = read_seqcount_begin(&d->d_seq);
        const unsigned char *s = READ_ONCE(d->d_name.name);
        name->name.len = READ_ONCE(d->d_name.len);
        name->name.hash = READ_ONCE(d->d_name.hash);
        name->name.name = name->inline_name;
        if (likely(s == d->d_iname)) {
            memcpy(name->inline_name, d->d_iname, DNAME_INLINE_LEN);
        } else {
            external_dname *p = container_of(const_cast<unsigned char *>(s), external_dname, name);
            // A count of 0: the record is on its way out, so the name has changed.
            if (unlikely(!atomic_inc_not_zero(&p->count)))
                continue;
            name->name.name = s;
        }
        if (likely(!read_seqcount_retry(&d->d_seq, seq)))
            break;
        release_dentry_name_snapshot(name);
    }
    rcu_read_unlock();
}

void release_dentry_name_snapshot(name_snapshot *name)
{
    if (unlikely(name->name.name != name->inline_name)) {
        auto *p = container_of(const_cast<unsigned char *>(name->name.name), external_dname, name);
        external_name_put(p);
    }
}

// ---- Temporary files --------------------------------------------------------------------------

static bool tmpfile_dentry_ok(const dentry *d)
{
    return !dname_external(d) && !d->d_inode && d_unlinked(d);
}

void d_mark_tmpfile(struct file *file, inode *inode)
{
    dentry *d = file->f_path.dentry;
    BUG_ON(!tmpfile_dentry_ok(d));
    dentry_lock(d->d_parent);
    dentry_lock(d);
    d->d_name.len = u32(sprintf(reinterpret_cast<char *>(d->d_iname), "#%llu", (unsigned long long)inode->i_ino));
    dentry_unlock(d);
    dentry_unlock(d->d_parent);
}

int d_mark_tmpfile_name(struct file *file, const hashed_name *name)
{
    dentry *d = file->f_path.dentry;
    if (!tmpfile_dentry_ok(d))
        return -EINVAL;
    if (name->len > DNAME_INLINE_LEN - 1)
        return -ENAMETOOLONG;
    dentry_lock(d->d_parent);
    dentry_lock(d);
    memcpy(d->d_iname, name->name, name->len);
    d->d_iname[name->len] = 0;
    d->d_name.len = name->len;
    dentry_unlock(d);
    dentry_unlock(d->d_parent);
    return 0;
}

void d_tmpfile(struct file *file, inode *inode)
{
    drop_nlink(inode);
    __mark_inode_dirty(inode, int(IST_DIRTY));
    d_mark_tmpfile(file, inode);
    d_instantiate(file->f_path.dentry, inode);
}

} // namespace vorel

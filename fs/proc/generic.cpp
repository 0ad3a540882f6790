// The tree of fixed /proc entries: creation and removal of files, directories, links and
// mount points under one global reader-writer lock, children kept ordered by name length and
// then bytes, the inode-number allocator, the lookup and listing of directories, attributes,
// the simple text-write method and the sequence and single-show file tables.
#include <asm/layout.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/idr.h>
#include <vorel/libfs_dir.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/namei.h>
#include <vorel/printk.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/string.h>

#include "internal.h"

namespace vorel {

// Keeps the fixed /proc entries as a tree of proc_dir_entry objects and answers lookups and
// listings from it. A create call resolves the parent directory, fills in a zeroed entry, sets its
// methods and only then publishes it through proc_register. proc_tree_lock guards the children
// trees, while a reference count keeps an entry in memory after the lock is dropped. Removal goes
// the other way: unlink under the lock, run the entry down with the lock released, then drop the
// reference that creation set up.
static DEFINE_IDA(proc_inum_ida);

// Hands out the lowest free number, shifted up by PROC_DYNAMIC_FIRST: allocator value 5 becomes
// PROC_DYNAMIC_FIRST + 5. On failure the negative error is returned and *inum is left untouched.
int proc_alloc_inum(u32 *inum)
{
    int i = ida_alloc_range(&proc_inum_ida, 0, 0x0fffffff, GFP_KERNEL);
    if (i < 0)
        return i;
    *inum = PROC_DYNAMIC_FIRST + u32(i);
    return 0;
}

// Takes off the same base that proc_alloc_inum added, so only numbers from that function may be
// passed in.
void proc_free_inum(u32 inum) { ida_free(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST); }

DEFINE_RWLOCK(proc_tree_lock);
kmem_cache *proc_dir_entry_cache;

// ---- The children tree ------------------------------------------------------------------------

// Shorter names first, then byte order.
static int proc_match(const char *name, const proc_dir_entry *de, unsigned len)
{
    if (len < de->name_len)
        return -1;
    if (len > de->name_len)
        return 1;
    // The lengths are equal here, so neither name is read past its end. The name needs no
    // terminating null, which lets a component in the middle of a path be compared in place.
    return memcmp(name, de->name, len);
}

static proc_dir_entry *pde_of(rbtree_node *n) { return n ? container_of(n, proc_dir_entry, sibling_node) : nullptr; }

static proc_dir_entry *pde_subdir_first(proc_dir_entry *dir) { return pde_of(rb_first(&dir->children)); }

// The argument is the current child, not the directory: the step goes to its next sibling in name
// order.
static proc_dir_entry *pde_subdir_next(proc_dir_entry *dir) { return pde_of(rb_next(&dir->sibling_node)); }

// Binary search that relies on pde_subdir_insert having used the same proc_match order. The length
// is passed separately because the name may be a slice of a longer path.
static proc_dir_entry *pde_subdir_find(proc_dir_entry *dir, const char *name, unsigned len)
{
    rbtree_node *node = dir->children.node;
    while (node) {
        proc_dir_entry *de = pde_of(node);
        int result = proc_match(name, de, len);
        if (result < 0)
            node = node->left;
        else if (result > 0)
            node = node->right;
        else
            return de;
    }
    return nullptr;
}

// Walks down to the empty slot where the name belongs, with parent trailing one step behind as the
// link call requires. A duplicate name returns false and leaves the tree as it was.
static bool pde_subdir_insert(proc_dir_entry *dir, proc_dir_entry *de)
{
    rbtree_node **link = &dir->children.node, *parent = nullptr;
    while (*link) {
        proc_dir_entry *cur = pde_of(*link);
        int result = proc_match(de->name, cur, de->name_len);
        parent = *link;
        if (result < 0)
            link = &(*link)->left;
        else if (result > 0)
            link = &(*link)->right;
        else
            return false;
    }
    rb_link_node(&de->sibling_node, parent, link);
    rb_insert_color(&de->sibling_node, &dir->children);
    return true;
}

// Path translation: every component before the last must be an existing entry.  Run with
// proc_tree_lock held.
static int __xlate_proc_name(const char *name, proc_dir_entry **ret, const char **residual)
{
    const char *cp = name, *next;
    // A null parent means the path starts at the root of /proc.
    proc_dir_entry *de = *ret ? *ret : &proc_root;
    // For "a/b/c" this finds "a", then "b" inside it, and stops with "c" as the residual and b's
    // entry as the parent. A name without a slash skips the loop and is itself the residual. On
    // failure neither output is written.
    while ((next = strchr(cp, '/')) != nullptr) {
        de = pde_subdir_find(de, cp, unsigned(next - cp));
        if (!de) {
            WARN(1, "name '%s'\n", name);
            return -ENOENT;
        }
        cp = next + 1;
    }
    *residual = cp;
    *ret = de;
    return 0;
}

// Takes the lock only for the walk. The directory comes back without an extra reference, so the
// caller has to know that it stays in place.
static int xlate_proc_name(const char *name, proc_dir_entry **ret, const char **residual)
{
    read_lock(&proc_tree_lock);
    int rv = __xlate_proc_name(name, ret, residual);
    read_unlock(&proc_tree_lock);
    return rv;
}

// ---- Entries ----------------------------------------------------------------------------------

proc_dir_entry *PDE(const inode *inode) { return PROC_I(inode)->pde; }

void *pde_data(const inode *inode) { return inode->i_private; }

// Gives the data of the directory that holds the entry, for files whose context is stored one
// level up.
void *proc_get_parent_data(const inode *inode)
{
    proc_dir_entry *de = PDE(inode);
    return de->parent->data;
}

// Frees the memory only. The inode number is given back separately, so this also suits entries
// that never got one.
void pde_free(proc_dir_entry *pde)
{
    // A link owns the copy of its target made by proc_symlink; for other types the data pointer
    // belongs to whoever created the entry.
    if (S_ISLNK(pde->mode))
        kfree(pde->data);
    // Short names live inside the entry itself and must not go to kfree.
    if (pde->name != pde->short_name)
        kfree(pde->name);
    kmem_cache_free(proc_dir_entry_cache, pde);
}

// Drops one reference; the last one also returns the inode number, so the number isn't reused
// while somebody still holds the entry.
void pde_put(proc_dir_entry *pde)
{
    if (refcount_dec_and_test(&pde->ref_count)) {
        proc_free_inum(pde->inode_number);
        pde_free(pde);
    }
}

void proc_set_size(proc_dir_entry *de, loff_t size) { de->size = size; }

void proc_set_user(proc_dir_entry *de, kuid_t uid, kgid_t gid)
{
    de->uid = uid;
    de->gid = gid;
}

// Publishes a finished entry and takes it over: on failure the entry is already freed and null is
// returned, so the caller must not touch it again. Everything that readers need has to be set
// before the call.
static proc_dir_entry *proc_register(proc_dir_entry *dir, proc_dir_entry *dp)
{
    if (proc_alloc_inum(&dp->inode_number)) {
        pde_free(dp);
        return nullptr;
    }
    // Copies what the method table offers into the entry's flags before the entry becomes visible.
    // Directories are left out, as they carry dir_ops, and links have no table, hence the null
    // checks.
    if (!S_ISDIR(dp->mode)) {
        const proc_ops *ops = dp->ops;
        if (ops && (ops->flags & PROC_ENTRY_PERMANENT))
            dp->flags |= PDE_PERMANENT;
        if (ops && ops->read_iter)
            dp->flags |= PDE_HAS_READ_ITER;
        if (ops && ops->lseek)
            dp->flags |= PDE_HAS_LSEEK;
    }
    write_lock(&proc_tree_lock);
    // Set before the insertion, under the same lock, so that whoever finds the entry can rely on
    // its parent.
    dp->parent = dir;
    if (!pde_subdir_insert(dir, dp)) {
        WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
        write_unlock(&proc_tree_lock);
        proc_free_inum(dp->inode_number);
        pde_free(dp);
        return nullptr;
    }
    dir->nlink++;
    write_unlock(&proc_tree_lock);
    return dp;
}

// Checks the name and builds an entry that is not yet in the tree. On return *parent is the
// directory the last component belongs in, which the callers then pass to proc_register.
static proc_dir_entry *__proc_create(proc_dir_entry **parent, const char *name, umode_t mode, u32 nlink)
{
    const char *fn;
    if (xlate_proc_name(name, parent, &fn) != 0)
        return nullptr;
    size_t len = strlen(fn);
    // name_len is stored in eight bits, so 255 is the longest length it can hold.
    if (len < 1 || len > 255) {
        WARN(1, "name len %u\n", unsigned(len));
        return nullptr;
    }
    if (!strcmp(fn, ".")) {
        WARN(1, "name '.'\n");
        return nullptr;
    }
    if (!strcmp(fn, "..")) {
        WARN(1, "name '..'\n");
        return nullptr;
    }
    // Numeric names directly under /proc are kept for process directories, so "123" is refused
    // there but allowed in a subdirectory.
    if (*parent == &proc_root && name_to_int(fn, unsigned(len)) != ~0u) {
        WARN(1, "create '/proc/%s' by hand\n", fn);
        return nullptr;
    }
    // A directory without inode methods is one made by proc_create_mount_point, which has to stay
    // empty.
    if (S_ISDIR((*parent)->mode) && !(*parent)->entry_iops) {
        WARN(1, "attempt to add to permanently empty directory");
        return nullptr;
    }
    // Zeroed memory matters: methods, data and state size that a creator doesn't set are read
    // later as null or zero.
    auto *ent = static_cast<proc_dir_entry *>(kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL));
    if (!ent)
        return nullptr;
    // The inline buffer also has to hold the terminating null, hence the one added to the length.
    if (len + 1 <= PROC_SHORT_NAME) {
        ent->name = ent->short_name;
    } else {
        ent->name = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
        if (!ent->name) {
            kmem_cache_free(proc_dir_entry_cache, ent);
            return nullptr;
        }
    }
    memcpy(ent->name, fn, len + 1);
    ent->name_len = u8(len);
    ent->mode = mode;
    ent->nlink = nlink;
    ent->children = RB_ROOT;
    RB_CLEAR_NODE(&ent->sibling_node);
    spin_lock_init(&ent->openers_lock);
    INIT_LIST_HEAD(&ent->openers);
    ent->uid = (*parent)->uid;
    ent->gid = (*parent)->gid;
    // This first reference stands for the entry's place in the tree and is dropped by the removal
    // functions.
    refcount_set(&ent->ref_count, 1);
    // Passed on at creation, so the whole subtree below a force-lookup directory gets the flag as
    // well.
    if ((*parent)->flags & PDE_FORCE_LOOKUP)
        ent->flags |= PDE_FORCE_LOOKUP;
    return ent;
}

proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *target)
{
    proc_dir_entry *ent = __proc_create(&parent, name, S_IFLNK | 0777, 1);
    if (!ent)
        return nullptr;
    ent->size = s64(strlen(target));
    // The entry keeps its own copy, so the caller's string may go away. The size excludes the
    // null: "self/net" gives 8. If the copy fails, pde_free copes with the null data pointer.
    ent->data = kmemdup_nul(target, size_t(ent->size), GFP_KERNEL);
    if (!ent->data) {
        pde_free(ent);
        return nullptr;
    }
    ent->entry_iops = &proc_link_inode_ops;
    return proc_register(parent, ent);
}

// Common base of the mkdir variants. A mode of 0 stands for 0555, and the link count starts at 2,
// for the name in the parent and the directory's own dot entry.
proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, proc_dir_entry *parent, void *data, bool force_lookup)
{
    if (mode == 0)
        mode = 0555;
    proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
    if (!ent)
        return nullptr;
    ent->data = data;
    ent->dir_ops = &proc_dir_file_ops;
    ent->entry_iops = &proc_dir_inode_ops;
    if (force_lookup)
        ent->flags |= PDE_FORCE_LOOKUP;
    return proc_register(parent, ent);
}

proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, proc_dir_entry *parent, void *data)
{
    return _proc_mkdir(name, mode, parent, data, false);
}

proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent)
{
    return _proc_mkdir(name, mode, parent, nullptr, false);
}

proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent)
{
    return _proc_mkdir(name, 0, parent, nullptr, false);
}

// Creates a directory for another file system to be mounted on. Its inode methods are left null on
// purpose: that is the mark by which __proc_create refuses to add children.
proc_dir_entry *proc_create_mount_point(const char *name)
{
    proc_dir_entry *parent = nullptr;
    proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | 0555, 2);
    if (!ent)
        return nullptr;
    return proc_register(parent, ent);
}

// Fills in missing mode parts: 0 becomes a regular file with 0444, while 0600 keeps its bits and
// only gains the file type. The parent is passed by address so that the caller gets the resolved
// directory for proc_register.
static proc_dir_entry *proc_create_reg(const char *name, umode_t mode, proc_dir_entry **parent, void *data)
{
    if ((mode & S_IFMT) == 0)
        mode |= S_IFREG;
    if ((mode & S_IALLUGO) == 0)
        mode |= 0444;
    if (WARN_ON_ONCE(!S_ISREG(mode)))
        return nullptr;
    proc_dir_entry *p = __proc_create(parent, name, mode, 1);
    if (p) {
        p->entry_iops = &proc_file_inode_ops;
        p->data = data;
    }
    return p;
}

proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent, const proc_ops *ops,
                                 void *data)
{
    proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
    if (!p)
        return nullptr;
    // Set before registration, because proc_register derives the entry's flags from this table.
    p->ops = ops;
    return proc_register(parent, p);
}

proc_dir_entry *proc_create(const char *name, umode_t mode, proc_dir_entry *parent, const proc_ops *ops)
{
    return proc_create_data(name, mode, parent, ops, nullptr);
}

// A nonzero state size makes the sequence file allocate that much private memory for each open;
// proc_seq_release tests the same field, so the size must not change after registration.
static int proc_seq_open(inode *inode, struct file *file)
{
    proc_dir_entry *de = PDE(inode);
    if (de->private_size)
        return seq_open_private(file, de->seq_ops, int(de->private_size));
    return seq_open(file, de->seq_ops);
}

static int proc_seq_release(inode *inode, struct file *file)
{
    proc_dir_entry *de = PDE(inode);
    if (de->private_size)
        return seq_release_private(inode, file);
    return seq_release(inode, file);
}

constinit const proc_ops seq_file_proc_ops = {
    .flags = 0,
    .open = proc_seq_open,
    .read = nullptr,
    .read_iter = seq_read_iter,
    .write = nullptr,
    .lseek = seq_lseek,
    .release = proc_seq_release,
};

proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, proc_dir_entry *parent,
                                        const seq_operations *ops, unsigned int state_size, void *data)
{
    proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
    if (!p)
        return nullptr;
    p->ops = &seq_file_proc_ops;
    p->seq_ops = ops;
    p->private_size = state_size;
    return proc_register(parent, p);
}

// The entry's data pointer is handed to single_open and reaches the show function as the sequence
// file's private pointer.
static int proc_single_open(inode *inode, struct file *file)
{
    proc_dir_entry *de = PDE(inode);
    return single_open(file, de->show_fn, pde_data(inode));
}

constinit const proc_ops single_show_proc_ops = {
    .flags = 0,
    .open = proc_single_open,
    .read = nullptr,
    .read_iter = seq_read_iter,
    .write = nullptr,
    .lseek = seq_lseek,
    .release = single_release,
};

proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                        int (*show)(seq_file *, void *), void *data)
{
    proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
    if (!p)
        return nullptr;
    p->ops = &single_show_proc_ops;
    p->show_fn = show;
    return proc_register(parent, p);
}

// Copies the whole text into a null-terminated kernel buffer and passes it to the entry's write
// method. The position is ignored, so each write is a complete command. A method result of 0
// reports all bytes as written, and any other value is returned as it is.
ssize_t proc_simple_write(struct file *f, const char *ubuf, size_t size, loff_t *)
{
    proc_dir_entry *pde = PDE(f->f_inode);
    if (!pde->write)
        return -EACCES;
    // The limit leaves room for the terminating null within one page: with 4096-byte pages, 4095
    // bytes are the most that is accepted.
    if (size == 0 || size > PAGE_SIZE - 1)
        return -EINVAL;
    char *buf = static_cast<char *>(memdup_user_nul(ubuf, size));
    if (IS_ERR(buf))
        return PTR_ERR(buf);
    int ret = pde->write(f, buf, size);
    kfree(buf);
    return ret == 0 ? ssize_t(size) : ret;
}

// ---- Removal ------------------------------------------------------------------------------------

static void pde_unlink(proc_dir_entry *parent, proc_dir_entry *de)
{
    rb_erase(&de->sibling_node, &parent->children);
    // Marks the node as being in no tree, so a listing that still holds this entry finds no next
    // sibling and ends instead of following stale links.
    RB_CLEAR_NODE(&de->sibling_node);
}

void remove_proc_entry(const char *name, proc_dir_entry *parent)
{
    proc_dir_entry *de = nullptr;
    const char *fn = name;
    // Search and unlink share one write section, so two removers can't both find the same entry.
    write_lock(&proc_tree_lock);
    if (__xlate_proc_name(name, &parent, &fn) != 0) {
        write_unlock(&proc_tree_lock);
        return;
    }
    unsigned len = unsigned(strlen(fn));
    de = pde_subdir_find(parent, fn, len);
    if (de) {
        if (unlikely(pde_is_permanent(de))) {
            WARN(1, "removing permanent /proc entry '%s'", de->name);
            de = nullptr;
        } else {
            pde_unlink(parent, de);
            if (S_ISDIR(de->mode))
                parent->nlink--;
        }
    }
    write_unlock(&proc_tree_lock);
    if (!de) {
        WARN(1, "name '%s'\n", name);
        return;
    }
    // The entry is out of the tree, so no new lookup can reach it, and the lock is free while the
    // remaining users are dealt with.
    proc_entry_rundown(de);
    WARN(pde_subdir_first(de), "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", __func__,
         de->parent->name, de->name, pde_subdir_first(de)->name);
    pde_put(de);
}

// Removes a whole subtree without recursion, going down to a childless entry, releasing it and
// climbing back through its parent pointer. If a holds b and c, and b holds d, the order of
// release is d, b, c, a.
int remove_proc_subtree(const char *name, proc_dir_entry *parent)
{
    const char *fn = name;
    write_lock(&proc_tree_lock);
    if (__xlate_proc_name(name, &parent, &fn) != 0) {
        write_unlock(&proc_tree_lock);
        return -ENOENT;
    }
    proc_dir_entry *root = pde_subdir_find(parent, fn, unsigned(strlen(fn)));
    if (!root) {
        write_unlock(&proc_tree_lock);
        return -ENOENT;
    }
    if (unlikely(pde_is_permanent(root))) {
        write_unlock(&proc_tree_lock);
        WARN(1, "removing permanent /proc entry '%s/%s'", root->parent->name, root->name);
        return -EINVAL;
    }
    pde_unlink(parent, root);
    proc_dir_entry *de = root;
    for (;;) {
        proc_dir_entry *next = pde_subdir_first(de);
        if (next) {
            if (unlikely(pde_is_permanent(next))) {
                write_unlock(&proc_tree_lock);
                WARN(1, "removing permanent /proc entry '%s/%s'", next->parent->name, next->name);
                return -EINVAL;
            }
            pde_unlink(de, next);
            de = next;
            continue;
        }
        // Read before the put below, which may free the entry. The parent itself is still held, as
        // it is released only after its children.
        next = de->parent;
        if (S_ISDIR(de->mode))
            next->nlink--;
        write_unlock(&proc_tree_lock);
        proc_entry_rundown(de);
        if (de == root) {
            pde_put(de);
            break;
        }
        pde_put(de);
        // The lock was dropped for the rundown, so the loop asks for the parent's first child
        // afresh and keeps no sibling pointer across the gap.
        write_lock(&proc_tree_lock);
        de = next;
    }
    return 0;
}

// Accepts null, so the result of a failed create call can be passed in unchecked.
void proc_remove(proc_dir_entry *de)
{
    if (de)
        remove_proc_subtree(de->name, de->parent);
}

// ---- Lookup, listing and attributes -------------------------------------------------------------

// Entries that must be looked up every time (force-lookup directories and their children).
static int proc_net_d_revalidate(inode *, const hashed_name *, dentry *, unsigned int) { return 0; }

// An ordinary entry's dentry stays valid until its entry starts going away.
static int proc_misc_d_revalidate(inode *, const hashed_name *, dentry *d, unsigned int flags)
{
    if (flags & LK_RCU)
        return -ECHILD;
    if (atomic_read(&PDE(d_inode(d))->use_count) < 0)
        return 0;
    return 1;
}

// A true result makes the dentry cache discard the dentry with its last user instead of keeping it
// for an entry that is going away.
static int proc_misc_d_delete(const dentry *d) { return atomic_read(&PDE(d_inode(d))->use_count) < 0; }

constinit const dentry_ops proc_misc_dentry_ops = {
    .revalidate = proc_misc_d_revalidate,
    .delete_dentry = proc_misc_d_delete,
};

constinit const dentry_ops proc_net_dentry_ops = {
    .revalidate = proc_net_d_revalidate,
    .delete_dentry = always_delete_dentry,
};

dentry *proc_lookup_de(inode *dir, dentry *d, proc_dir_entry *de)
{
    read_lock(&proc_tree_lock);
    de = pde_subdir_find(de, reinterpret_cast<const char *>(d->d_name.name), d->d_name.len);
    if (de) {
        // Taken before the lock is released; otherwise a removal in between could free the entry
        // while its inode is being made.
        pde_get(de);
        read_unlock(&proc_tree_lock);
        inode *inode = proc_get_inode(dir->i_sb, de);
        if (!inode)
            return ERR_PTR<dentry>(-ENOMEM);
        return d_splice_alias_ops(inode, d, (de->flags & PDE_FORCE_LOOKUP) ? &proc_net_dentry_ops
                                                                            : &proc_misc_dentry_ops);
    }
    read_unlock(&proc_tree_lock);
    return ERR_PTR<dentry>(-ENOENT);
}

// On a mount that shows only processes the fixed entries do not exist, and proc_readdir leaves
// them out in the same way.
dentry *proc_lookup(inode *dir, dentry *d, unsigned int)
{
    if (proc_sb_info_of(dir->i_sb)->pid_only)
        return ERR_PTR<dentry>(-ENOENT);
    return proc_lookup_de(dir, d, PDE(dir));
}

// Returns 1 when the end of the directory was reached and 0 when the caller's buffer filled up,
// which lets a caller go on with entries of its own. Children start at position 2, so a position
// of 5 skips the first three.
int proc_readdir_de(struct file *file, dir_context *ctx, proc_dir_entry *de)
{
    if (!dir_emit_dots(file, ctx))
        return 0;
    loff_t i = ctx->pos - 2;
    read_lock(&proc_tree_lock);
    de = pde_subdir_first(de);
    for (;;) {
        if (!de) {
            read_unlock(&proc_tree_lock);
            return 1;
        }
        if (!i)
            break;
        de = pde_subdir_next(de);
        i--;
    }
    do {
        pde_get(de);
        read_unlock(&proc_tree_lock);
        // The file type sits in the top mode bits, and shifting by 12 gives the directory-entry
        // type: 0040000 becomes 4 for a directory and 0100000 becomes 8 for a regular file. The
        // lock is not held here because copying to the reader may sleep.
        if (!dir_emit(ctx, de->name, de->name_len, de->inode_number, unsigned(de->mode) >> 12)) {
            pde_put(de);
            return 0;
        }
        ctx->pos++;
        read_lock(&proc_tree_lock);
        // The next sibling is fetched under the lock while the reference still pins the current
        // entry; dropping it first could free the node that is stepped from.
        proc_dir_entry *next = pde_subdir_next(de);
        pde_put(de);
        de = next;
    } while (de);
    read_unlock(&proc_tree_lock);
    return 1;
}

int proc_readdir(struct file *file, dir_context *ctx)
{
    inode *inode = file->f_inode;
    if (proc_sb_info_of(inode->i_sb)->pid_only)
        return 1;
    return proc_readdir_de(file, ctx, PDE(inode));
}

int proc_getattr(mnt_idmap *idmap, const path *path, stat_attrs *stat, u32 request_mask, unsigned int)
{
    inode *inode = d_inode(path->dentry);
    proc_dir_entry *de = PDE(inode);
    if (de) {
        // The inode's link count is only a copy, brought up to date here when attributes are asked
        // for. A count of 0 leaves the inode's value alone.
        u32 nlink = READ_ONCE(de->nlink);
        if (nlink > 0)
            set_nlink(inode, nlink);
    }
    generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
    return 0;
}

int proc_setattr(mnt_idmap *, dentry *d, iattr *iattr)
{
    inode *inode = d_inode(d);
    proc_dir_entry *de = PDE(inode);
    int error = setattr_prepare(&nop_mnt_idmap, d, iattr);
    if (error)
        return error;
    setattr_copy(&nop_mnt_idmap, inode, iattr);
    // Owner and mode are written back to the entry, which outlives the inode and from which new
    // children take their owner.
    proc_set_user(de, inode->i_uid, inode->i_gid);
    de->mode = inode->i_mode;
    return 0;
}

constinit const inode_ops proc_dir_inode_ops = {
    .lookup = proc_lookup,
    .setattr = proc_setattr,
    .getattr = proc_getattr,
};

constinit const file_ops proc_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_readdir,
};

constinit const inode_ops proc_file_inode_ops = {
    .setattr = proc_setattr,
};

} // namespace vorel

// Dentries of anonymous roots: allocation, instantiation, references and the keep-or-kill
// decision at the last reference (an unhashed or disconnected dentry is killed, a hashed one
// joins its super block's LRU once and is marked referenced on later uses), the LRU prune of the
// super block shrinker and the unmount of a root; and the VFS caches' start-up.
#include <vorel/bug.h>
#include <vorel/dcache.h>
#include <vorel/fs.h>
#include <vorel/kernel.h>
#include <vorel/list_lru.h>
#include <vorel/shrinker.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

constinit int sysctl_vfs_cache_pressure = 100;
constinit int sysctl_vfs_cache_pressure_denom = 100;

unsigned long vfs_pressure_ratio(unsigned long val)
{
    unsigned long mult = unsigned(sysctl_vfs_cache_pressure), div = unsigned(sysctl_vfs_cache_pressure_denom);
    return mult * (val / div) + mult * (val % div) / div;
}

static dentry *__d_alloc(super_block *sb, const hashed_name *name)
{
    auto *d = static_cast<dentry *>(kzalloc(sizeof(dentry), GFP_KERNEL));
    if (!d)
        return nullptr;
    static const hashed_name slash = {1, 0, reinterpret_cast<const unsigned char *>("/")};
    if (!name)
        name = &slash;
    // Names of 44 bytes or more do not fit inline; the anonymous roots made here are "/".
    BUG_ON(name->len >= DNAME_INLINE_LEN);
    memcpy(d->d_iname, name->name, name->len);
    d->d_iname[name->len] = 0;
    d->d_name = {name->len, name->hash, d->d_iname};
    d->d_lockref.count = 1;
    d->d_flags = sb->s_d_flags;
    d->d_parent = d;
    d->d_sb = sb;
    d->d_op = sb->s_d_op;
    INIT_LIST_HEAD(&d->d_lru);
    INIT_HLIST_NODE(&d->d_hash);
    INIT_HLIST_NODE(&d->d_sib);
    INIT_HLIST_HEAD(&d->d_children);
    INIT_HLIST_NODE(&d->d_alias);
    return d;
}

dentry *d_alloc_anon(super_block *sb) { return __d_alloc(sb, nullptr); }

// The type bits of a dentry bound to the inode.
static unsigned d_flags_for_inode(const inode *inode)
{
    if (!inode)
        return DTYPE_NEGATIVE << DF_TYPE_SHIFT;
    if (S_ISDIR(inode->i_mode))
        return DTYPE_DIRECTORY << DF_TYPE_SHIFT;
    if (S_ISLNK(inode->i_mode))
        return DTYPE_SYMLINK << DF_TYPE_SHIFT;
    return (S_ISREG(inode->i_mode) ? DTYPE_REGULAR : DTYPE_SPECIAL) << DF_TYPE_SHIFT;
}

void d_instantiate(dentry *d, inode *inode)
{
    BUG_ON(d->d_inode);
    if (!inode)
        return;
    spin_lock(&inode->inode_spinlock);
    spin_lock(&d->d_lockref.lock);
    hlist_add_head(&d->d_alias, &inode->i_dentry);
    raw_write_seqcount_begin(&d->d_seq);
    d->d_inode = inode;
    d->d_flags = (d->d_flags & ~DF_TYPE) | d_flags_for_inode(inode);
    raw_write_seqcount_end(&d->d_seq);
    spin_unlock(&d->d_lockref.lock);
    spin_unlock(&inode->inode_spinlock);
}

dentry *d_make_root(inode *root_inode)
{
    if (!root_inode)
        return nullptr;
    dentry *res = d_alloc_anon(root_inode->i_sb);
    if (res)
        d_instantiate(res, root_inode);
    else
        iput(root_inode);
    return res;
}

dentry *dget(dentry *d)
{
    if (d)
        lockref_get(&d->d_lockref);
    return d;
}

static void d_lru_add(dentry *d)
{
    d->d_flags |= DF_LRU;
    WARN_ON_ONCE(!list_lru_add_obj(&d->d_sb->s_dentry_lru, &d->d_lru));
}

static void d_lru_del(dentry *d)
{
    d->d_flags &= ~DF_LRU;
    WARN_ON_ONCE(!list_lru_del_obj(&d->d_sb->s_dentry_lru, &d->d_lru));
}

// With the dentry's lock held and its count at 0: whether it stays cached.
static bool retain_dentry(dentry *d)
{
    if (d_unhashed(d) || (d->d_flags & (DF_DISCONNECTED | DF_NO_CACHE)))
        return false;
    if (!(d->d_flags & DF_LRU))
        d_lru_add(d);
    else if (!(d->d_flags & DF_REFERENCED))
        d->d_flags |= DF_REFERENCED;
    return true;
}

static void dentry_free(dentry *d)
{
    WARN_ON(!hlist_unhashed(&d->d_alias));
    kfree(d);
}

// Kills a dentry whose lock is held and whose count is 0: it leaves the LRU and the hash, drops
// its inode and is freed, unless it is on a shrink list, whose holder frees it.
static void dentry_kill(dentry *d)
{
    lockref_mark_dead(&d->d_lockref);
    if ((d->d_flags & (DF_LRU | DF_SHRINK_LIST)) == DF_LRU)
        d_lru_del(d);
    if (!d_unhashed(d))
        hlist_del_init(&d->d_hash);
    inode *inode = d->d_inode;
    if (inode) {
        raw_write_seqcount_begin(&d->d_seq);
        d->d_flags &= ~DF_TYPE;
        d->d_inode = nullptr;
        hlist_del_init(&d->d_alias);
        raw_write_seqcount_end(&d->d_seq);
    }
    d->d_flags |= DF_KILLED;
    bool on_list = d->d_flags & DF_SHRINK_LIST;
    spin_unlock(&d->d_lockref.lock);
    iput(inode);
    if (!on_list)
        dentry_free(d);
}

void dput(dentry *d)
{
    if (!d)
        return;
    spin_lock(&d->d_lockref.lock);
    if (WARN_ON_ONCE(d->d_lockref.count <= 0)) {
        spin_unlock(&d->d_lockref.lock);
        return;
    }
    if (--d->d_lockref.count || retain_dentry(d)) {
        spin_unlock(&d->d_lockref.lock);
        return;
    }
    dentry_kill(d);
}

// The LRU walk's callback: a dentry in use only leaves the LRU, a referenced one gets a second
// pass, the others move to the caller's shrink list.
static lru_status dentry_lru_isolate(list_head *item, list_lru_one *lru, void *arg)
{
    auto *freeable = static_cast<list_head *>(arg);
    dentry *d = container_of(item, dentry, d_lru);
    if (d->d_lockref.count) {
        d->d_flags &= ~DF_LRU;
        list_lru_isolate(lru, &d->d_lru);
        return LRU_REMOVED;
    }
    if (d->d_flags & DF_REFERENCED) {
        d->d_flags &= ~DF_REFERENCED;
        return LRU_ROTATE;
    }
    d->d_flags |= DF_SHRINK_LIST;
    list_lru_isolate_move(lru, &d->d_lru, freeable);
    return LRU_REMOVED;
}

static void shrink_dentry_list(list_head *list)
{
    while (!list_empty(list)) {
        dentry *d = container_of(list->prev, dentry, d_lru);
        spin_lock(&d->d_lockref.lock);
        list_del_init(&d->d_lru);
        d->d_flags &= ~(DF_LRU | DF_SHRINK_LIST);
        if (d->d_lockref.count) {
            bool killed = d->d_flags & DF_KILLED;
            spin_unlock(&d->d_lockref.lock);
            if (killed)
                dentry_free(d);
            continue;
        }
        dentry_kill(d);
    }
}

long prune_dcache_sb(super_block *sb, shrink_control *sc)
{
    LIST_HEAD(dispose);
    long freed = long(list_lru_shrink_walk(&sb->s_dentry_lru, sc, dentry_lru_isolate, &dispose));
    shrink_dentry_list(&dispose);
    return freed;
}

void shrink_dcache_for_umount(super_block *sb)
{
    WARN(down_read_trylock(&sb->s_umount) ? (up_read(&sb->s_umount), true) : false, "s_umount should've been locked");
    dentry *root = sb->s_root;
    sb->s_root = nullptr;
    if (!root)
        return;
    spin_lock(&root->d_lockref.lock);
    if (!d_unhashed(root))
        hlist_del_init(&root->d_hash);
    spin_unlock(&root->d_lockref.lock);
    dput(root);
}

// ---- Start-up --------------------------------------------------------------------------------

void vfs_caches_init_early() { inode_init_early(); }

void vfs_caches_init()
{
    inode_init();
    mnt_init();
}

} // namespace vorel

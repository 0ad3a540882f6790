// The kernfs node tree: creation, activation and hiding, plain and active references,
// removal (also by a file's own handler), rename and move, lookup by name, path and id, and
// path text.  Siblings sit in their parent's red-black tree ordered by name hash, namespace
// id and name.
#include "kernfs-internal.h"

#include <vorel/bug.h>
#include <vorel/cred.h>
#include <vorel/libfs_dir.h>
#include <vorel/namei.h>
#include <vorel/stat.h>
#include <vorel/timekeeping.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/ns_common.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/spinlock.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

// Guards every node's parent pointer and name against rename while paths are built.
static DEFINE_RWLOCK(kernfs_rename_lock);
// The path-text buffer of the walk and of the log continuations.
static DEFINE_SPINLOCK(kernfs_pr_cont_lock);
static char kernfs_pr_cont_buf[4096];
// The inode-number maps change with preemption off.
static DEFINE_SPINLOCK(kernfs_idr_lock);

static u64 kernfs_ns_id(const namespace_common *ns) { return ns ? ns->ns_id : 0; }

static int kernfs_name_locked(kernfs_node *kn, char *buf, size_t buflen)
{
    if (!kn)
        return int(strscpy(buf, "(null)", buflen));
    return int(strscpy(buf, kn->parent ? kn->name : "/", buflen));
}

// The depth of to below from (from must be an ancestor of to).
static size_t kernfs_depth(kernfs_node *from, kernfs_node *to)
{
    size_t depth = 0;
    while (to->parent && to != from) {
        depth++;
        to = to->parent;
    }
    return depth;
}

static kernfs_node *kernfs_common_ancestor(kernfs_node *a, kernfs_node *b)
{
    if (a == b)
        return a;
    if (kernfs_root_of_node(a) != kernfs_root_of_node(b))
        return nullptr;
    size_t da = kernfs_depth(kernfs_root_of_node(a)->kn, a);
    size_t db = kernfs_depth(kernfs_root_of_node(b)->kn, b);
    while (da > db) {
        a = a->parent;
        da--;
    }
    while (db > da) {
        b = b->parent;
        db--;
    }
    while (b != a) {
        b = b->parent;
        a = a->parent;
    }
    return a;
}

static int kernfs_path_from_node_locked(kernfs_node *kn_to, kernfs_node *kn_from, char *buf, size_t buflen)
{
    static const char parent_str[] = "/..";
    if (!kn_to)
        return int(strscpy(buf, "(null)", buflen));
    if (!kn_from)
        kn_from = kernfs_root_of_node(kn_to)->kn;
    if (kn_from == kn_to)
        return int(strscpy(buf, "/", buflen));

    kernfs_node *common = kernfs_common_ancestor(kn_from, kn_to);
    if (WARN_ON(!common))
        return -EINVAL;
    size_t depth_to = kernfs_depth(common, kn_to);
    size_t depth_from = kernfs_depth(common, kn_from);

    buf[0] = '\0';
    ssize_t len = 0;
    for (size_t i = 0; i < depth_from; i++) {
        ssize_t copied = strscpy(buf + len, parent_str, buflen > size_t(len) ? buflen - size_t(len) : 0);
        if (copied < 0)
            return int(copied);
        len += copied;
    }
    // Calculate the prefix for each level of the target from the ancestor down.
    for (ssize_t i = ssize_t(depth_to) - 1; i >= 0; i--) {
        kernfs_node *kn = kn_to;
        for (ssize_t j = 0; j < i; j++)
            kn = kn->parent;
        len += scnprintf(buf + len, buflen > size_t(len) ? buflen - size_t(len) : 0, "/%s", kn->name);
    }
    return int(len);
}

int kernfs_name(kernfs_node *kn, char *buf, size_t buflen)
{
    unsigned long flags;
    read_lock_irqsave(&kernfs_rename_lock, flags);
    int ret = kernfs_name_locked(kn, buf, buflen);
    read_unlock_irqrestore(&kernfs_rename_lock, flags);
    return ret;
}

int kernfs_path_from_node(kernfs_node *to, kernfs_node *from, char *buf, size_t buflen)
{
    unsigned long flags;
    read_lock_irqsave(&kernfs_rename_lock, flags);
    int ret = kernfs_path_from_node_locked(to, from, buf, buflen);
    read_unlock_irqrestore(&kernfs_rename_lock, flags);
    return ret;
}

void pr_cont_kernfs_name(kernfs_node *kn)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_pr_cont_lock, flags);
    kernfs_name(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
    pr_cont("%s", kernfs_pr_cont_buf);
    spin_unlock_irqrestore(&kernfs_pr_cont_lock, flags);
}

void pr_cont_kernfs_path(kernfs_node *kn)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_pr_cont_lock, flags);
    int sz = kernfs_path_from_node(kn, nullptr, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
    if (sz < 0) {
        if (sz == -E2BIG)
            pr_cont("(name too long)");
        else
            pr_cont("(error)");
    } else {
        pr_cont("%s", kernfs_pr_cont_buf);
    }
    spin_unlock_irqrestore(&kernfs_pr_cont_lock, flags);
}

kernfs_node *kernfs_get_parent(kernfs_node *kn)
{
    unsigned long flags;
    read_lock_irqsave(&kernfs_rename_lock, flags);
    kernfs_node *parent = kn->parent;
    kernfs_get(parent);
    read_unlock_irqrestore(&kernfs_rename_lock, flags);
    return parent;
}

// The name hash: 31 bits, never 0, 1 or 0x7fffffff (readdir's positions of ".", ".." and the
// end).
// Each name byte's term, (c << 4) + (c >> 4), from a table of 512 bytes: one load in the loop.
struct kernfs_hash_terms {
    u16 term[256];
};
static constexpr kernfs_hash_terms kernfs_make_hash_terms()
{
    kernfs_hash_terms t{};
    for (unsigned c = 0; c < 256; c++)
        t.term[c] = u16((c << 4) + (c >> 4));
    return t;
}
static constexpr kernfs_hash_terms kernfs_hash_table = kernfs_make_hash_terms();

static unsigned int kernfs_name_hash(const char *name, const namespace_common *ns)
{
    u32 hash = u32(kernfs_ns_id(ns));
    for (const u8 *p = reinterpret_cast<const u8 *>(name); *p; p++)
        hash = (hash + kernfs_hash_table.term[*p]) * 11;
    hash = (hash * 0x61C88647u) & 0x7fffffff;
    if (hash < 2)
        hash += 2;
    if (hash >= 0x7fffffff)
        hash = 0x7ffffffe;
    return hash;
}

static int kernfs_name_compare(unsigned int hash, const char *name, const namespace_common *ns,
                               const kernfs_node *kn)
{
    if (hash < kn->hash)
        return -1;
    if (hash > kn->hash)
        return 1;
    u64 a = kernfs_ns_id(ns), b = kernfs_ns_id(kn->ns);
    if (a < b)
        return -1;
    if (a > b)
        return 1;
    return strcmp(name, kn->name);
}

static int kernfs_sd_compare(const kernfs_node *left, const kernfs_node *right)
{
    return kernfs_name_compare(left->hash, left->name, left->ns, right);
}

// Links kn into its parent's children tree: -EEXIST when an equal sibling exists.  With
// touch_parent the parent's change and modification times become now, under the same hold of
// the attribute lock (a parent without an attribute record has no times to keep).
static int kernfs_link_sibling(kernfs_node *kn, bool touch_parent)
{
    kernfs_node *dir = kn->parent;
    const unsigned int hash = kn->hash;
    rbtree_node **node = &dir->dir.children.node;
    rbtree_node *parent = nullptr;
    while (*node) {
        kernfs_node *pos = rb_entry(*node, &kernfs_node::rb);
        parent = *node;
        // Siblings mostly differ in their hash: the full comparison only where it is equal.
        int result = hash < pos->hash ? -1 : hash > pos->hash ? 1 : kernfs_sd_compare(kn, pos);
        if (result < 0)
            node = &pos->rb.left;
        else if (result > 0)
            node = &pos->rb.right;
        else
            return -EEXIST;
    }
    rb_link_node(&kn->rb, parent, node);
    rb_insert_color(&kn->rb, &dir->dir.children);

    rwsem *lock = kernfs_iattr_rwsem_of(kn);
    down_write_inline(lock);
    if (kernfs_type(kn) == KERNFS_DIR)
        dir->dir.subdirs++;
    dir->dir.rev++;
    if (touch_parent)
        kernfs_touch_parent_times_locked(dir);
    up_write_inline(lock);
    return 0;
}

// Unlinks kn from its parent: true for the one caller that did it.
static bool kernfs_unlink_sibling(kernfs_node *kn)
{
    if (RB_EMPTY_NODE(&kn->rb))
        return false;
    down_write_inline(kernfs_iattr_rwsem_of(kn));
    if (kernfs_type(kn) == KERNFS_DIR)
        kn->parent->dir.subdirs--;
    kn->parent->dir.rev++;
    up_write_inline(kernfs_iattr_rwsem_of(kn));

    rb_erase(&kn->rb, &kn->parent->dir.children);
    RB_CLEAR_NODE(&kn->rb);
    return true;
}

kernfs_node *kernfs_get_active(kernfs_node *kn)
{
    if (unlikely(!kn))
        return nullptr;
    // Increment unless negative.
    int v = atomic_read(&kn->active);
    for (;;) {
        if (v < 0)
            return nullptr;
        int old = atomic_cmpxchg(&kn->active, v, v + 1);
        if (old == v)
            return kn;
        v = old;
    }
}

void kernfs_put_active(kernfs_node *kn)
{
    if (unlikely(!kn))
        return;
    int v = atomic_dec_return(&kn->active);
    if (likely(v != KN_DEACTIVATED_BIAS))
        return;
    wake_up_all(&kernfs_root_of_node(kn)->deactivate_waitq);
}

// Waits until kn's running operations have left and its open files are drained.  Called with
// the tree lock held for writing (and the super-block lock for reading when drop_supers),
// which it releases while it waits.
static void kernfs_drain(kernfs_node *kn, bool drop_supers)
{
    kernfs_root *root = kernfs_root_of_node(kn);

    WARN_ON_ONCE(kernfs_active(kn));
    if (atomic_read(&kn->active) == KN_DEACTIVATED_BIAS && !kernfs_should_drain_open_files(kn))
        return;

    up_write(&root->kernfs_rwsem);
    if (drop_supers)
        up_read(&root->kernfs_supers_rwsem);

    wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
    if (kernfs_should_drain_open_files(kn))
        kernfs_drain_open_files(kn);

    if (drop_supers)
        down_read(&root->kernfs_supers_rwsem);
    down_write(&root->kernfs_rwsem);
}

void kernfs_get(kernfs_node *kn)
{
    if (kn) {
        WARN_ON(!atomic_read(&kn->count));
        atomic_inc(&kn->count);
    }
}

static void kernfs_free_rcu(rcu_head *rcu)
{
    kernfs_node *kn = container_of(rcu, kernfs_node, rcu);
    kfree_const(kn->name);
    if (kn->iattr)
        kmem_cache_free(kernfs_iattrs_cache, kn->iattr);
    kmem_cache_free(kernfs_node_cache, kn);
}

// The ids of n nodes go back to the allocator.
static void kernfs_free_ids(kernfs_root *root, kernfs_node *const *kns, unsigned n)
{
    spin_lock(&kernfs_idr_lock);
    for (unsigned i = 0; i < n; i++)
        idr_remove(&root->ino_idr, kernfs_ino(kns[i]));
    spin_unlock(&kernfs_idr_lock);
}

static void kernfs_free_id(kernfs_root *root, kernfs_node *kn) { kernfs_free_ids(root, &kn, 1); }

static void kernfs_root_free_rcu(rcu_head *rcu) { kfree(container_of(rcu, kernfs_root, rcu)); }

void kernfs_put(kernfs_node *kn)
{
    if (!kn || !atomic_dec_and_test(&kn->count))
        return;
    kernfs_root *root = kernfs_root_of_node(kn);
    for (;;) {
        // Moving or renaming is forbidden on a dying node, so parent and name are stable.
        kernfs_node *parent = kn->parent;
        WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
                  "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "",
                  kn->name, atomic_read(&kn->active));

        if (kernfs_type(kn) == KERNFS_LINK)
            kernfs_put(kn->symlink.target_kn);
        if (kn->iattr && kn->iattr->xattrs) {
            simple_xattrs_free(kn->iattr->xattrs, nullptr);
            kfree(kn->iattr->xattrs);
            kn->iattr->xattrs = nullptr;
        }

        kernfs_free_id(root, kn);

        call_rcu(&kn->rcu, kernfs_free_rcu);

        kn = parent;
        if (kn) {
            if (atomic_dec_and_test(&kn->count))
                continue;
        } else {
            // The root node went: the hierarchy's record goes with it.
            idr_destroy(&root->ino_idr);
            call_rcu(&root->rcu, kernfs_root_free_rcu);
        }
        break;
    }
}

// Gives kn the next number of the root's cyclic allocator (kn is what the number looks up).
static __always_inline int kernfs_assign_id(kernfs_root *root, kernfs_node *kn)
{
    idr_preload(GFP_KERNEL);
    spin_lock(&kernfs_idr_lock);
    int ret = idr_alloc_cyclic(&root->ino_idr, kn, 1, 0, GFP_ATOMIC);
    if (ret >= 0 && u32(ret) < root->last_id_lowbits)
        root->id_highbits++; // the numbers wrapped: a new generation keeps ids unique
    u32 id_highbits = root->id_highbits;
    if (ret >= 0)
        root->last_id_lowbits = u32(ret);
    spin_unlock(&kernfs_idr_lock);
    idr_preload_end();
    if (ret < 0)
        return ret;
    kn->id = (u64(id_highbits) << 32) | u32(ret);
    return 0;
}

kernfs_node *kernfs_new_node_in(kernfs_root *root, kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
                                kgid_t gid, unsigned flags)
{
    const char *copy = kstrdup_const(name, GFP_KERNEL);
    if (!copy)
        return nullptr;
    auto *kn = static_cast<kernfs_node *>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL));
    if (!kn)
        goto err_out1;
    if (kernfs_assign_id(root, kn) < 0)
        goto err_out2;

    atomic_set(&kn->count, 1);
    atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
    RB_CLEAR_NODE(&kn->rb);
    kn->name = copy;
    kn->mode = mode;
    kn->flags = u16(flags);
    if ((flags & KERNFS_TYPE_MASK) == KERNFS_DIR)
        kn->dir.root = root;

    if (uid != GLOBAL_ROOT_UID || gid != GLOBAL_ROOT_GID) {
        iattr iattr = {};
        iattr.ia_valid = IA_UID | IA_GID;
        iattr.ia_uid = uid;
        iattr.ia_gid = gid;
        if (__kernfs_setattr(kn, &iattr))
            goto err_out3;
    }
    return kn;

err_out3:
    kernfs_free_id(root, kn);
err_out2:
    kmem_cache_free(kernfs_node_cache, kn);
err_out1:
    kfree_const(copy);
    return nullptr;
}

kernfs_node *kernfs_new_node(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                             unsigned flags)
{
    // A set-group-id directory passes its group (and, to directories, the bit) on.
    if (parent->mode & MODE_ISGID) {
        if (parent->iattr)
            gid = parent->iattr->ia_gid;
        if ((flags & KERNFS_TYPE_MASK) == KERNFS_DIR)
            mode |= MODE_ISGID;
    }
    kernfs_node *kn = kernfs_new_node_in(kernfs_root_of_node(parent), parent, name, mode, uid, gid, flags);
    if (kn) {
        kernfs_get(parent);
        kn->parent = parent;
    }
    return kn;
}

kernfs_root *kernfs_root_of(const kernfs_node *kn) { return kernfs_root_of_node(kn); }
kernfs_node *kernfs_root_to_node(kernfs_root *root) { return root->kn; }
unsigned int kernfs_root_flags(const kernfs_node *kn) { return kernfs_root_of_node(kn)->flags; }

static void kernfs_activate_one(kernfs_node *kn);
static void kernfs_activate_locked(kernfs_node *kn);

int kernfs_add_one(kernfs_node *kn)
{
    kernfs_node *parent = kn->parent;
    kernfs_root *root = kernfs_root_of_node(parent);
    int ret;

    down_write_inline(&root->kernfs_rwsem);

    ret = -EINVAL;
    bool has_ns = kernfs_ns_enabled(parent);
    if (WARN(has_ns != bool(kn->ns), "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid",
             parent->name, kn->name))
        goto out_unlock;
    if (kernfs_type(parent) != KERNFS_DIR)
        goto out_unlock;
    ret = -ENOENT;
    if (parent->flags & (KERNFS_REMOVING | KERNFS_EMPTY_DIR))
        goto out_unlock;

    kn->hash = kernfs_name_hash(kn->name, kn->ns);
    ret = kernfs_link_sibling(kn, true);
    if (ret)
        goto out_unlock;

    // Activate unless the owner activates the tree itself, under this same hold of the tree
    // lock.  A new node is mostly childless: then the subtree's walk is the node alone.
    if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED)) {
        if (kernfs_type(kn) == KERNFS_DIR && kn->dir.children.node)
            kernfs_activate_locked(kn);
        else
            kernfs_activate_one(kn);
    }
    up_write_inline(&root->kernfs_rwsem);
    return 0;

out_unlock:
    up_write_inline(&root->kernfs_rwsem);
    return ret;
}

// The child of parent with this name and tag (tree lock held).
kernfs_node *kernfs_find_ns_locked(kernfs_node *parent, const char *name, const namespace_common *ns)
{
    bool has_ns = kernfs_ns_enabled(parent);
    if (has_ns != bool(ns)) {
        WARN(1, "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid", parent->name, name);
        return nullptr;
    }
    unsigned int hash = kernfs_name_hash(name, ns);
    rbtree_node *node = parent->dir.children.node;
    while (node) {
        kernfs_node *kn = rb_entry(node, &kernfs_node::rb);
        int result = kernfs_name_compare(hash, name, ns, kn);
        if (result < 0)
            node = node->left;
        else if (result > 0)
            node = node->right;
        else
            return kn;
    }
    return nullptr;
}

static kernfs_node *kernfs_walk_ns(kernfs_node *parent, const char *path, const namespace_common *ns)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_pr_cont_lock, flags);
    size_t len = size_t(strscpy(kernfs_pr_cont_buf, path, sizeof(kernfs_pr_cont_buf)));
    if (ssize_t(len) < 0) { // the path does not fit
        spin_unlock_irqrestore(&kernfs_pr_cont_lock, flags);
        return nullptr;
    }
    char *p = kernfs_pr_cont_buf;
    char *name;
    while ((name = strsep(&p, "/")) && parent) {
        if (*name == '\0')
            continue;
        parent = kernfs_find_ns_locked(parent, name, ns);
    }
    spin_unlock_irqrestore(&kernfs_pr_cont_lock, flags);
    return parent;
}

kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const namespace_common *ns)
{
    kernfs_root *root = kernfs_root_of_node(parent);
    down_read(&root->kernfs_rwsem);
    kernfs_node *kn = kernfs_find_ns_locked(parent, name, ns);
    kernfs_get(kn);
    up_read(&root->kernfs_rwsem);
    return kn;
}

kernfs_node *kernfs_walk_and_get_ns(kernfs_node *parent, const char *path, const namespace_common *ns)
{
    kernfs_root *root = kernfs_root_of_node(parent);
    down_read(&root->kernfs_rwsem);
    kernfs_node *kn = kernfs_walk_ns(parent, path, ns);
    kernfs_get(kn);
    up_read(&root->kernfs_rwsem);
    return kn;
}

kernfs_node *kernfs_find_and_get_node_by_id(kernfs_root *root, u64 id)
{
    u32 ino = kernfs_id_ino(id);
    u32 gen = kernfs_id_gen(id);

    rcu_read_lock();
    auto *kn = static_cast<kernfs_node *>(idr_find(&root->ino_idr, ino));
    if (!kn)
        goto err_unlock;
    // Generation 0 matches whichever node now has the number.
    if (gen && kernfs_gen(kn) != gen)
        goto err_unlock;
    // A node already deactivated is being removed: as good as gone.
    if (unlikely(!kernfs_active(kn)))
        goto err_unlock;
    // A plain reference unless the count already reached 0.
    {
        int v = atomic_read(&kn->count);
        for (;;) {
            if (!v)
                goto err_unlock;
            int old = atomic_cmpxchg(&kn->count, v, v + 1);
            if (old == v)
                break;
            v = old;
        }
    }
    rcu_read_unlock();
    return kn;
err_unlock:
    rcu_read_unlock();
    return nullptr;
}

kernfs_root *kernfs_create_root(const kernfs_syscall_ops *scops, unsigned int flags, void *priv)
{
    auto *root = static_cast<kernfs_root *>(kzalloc(sizeof(kernfs_root), GFP_KERNEL));
    if (!root)
        return ERR_PTR<kernfs_root>(-ENOMEM);

    idr_init(&root->ino_idr);
    init_rwsem(&root->kernfs_rwsem);
    init_rwsem(&root->kernfs_iattr_rwsem);
    init_rwsem(&root->kernfs_supers_rwsem);
    INIT_LIST_HEAD(&root->supers);
    // The generation starts at 1: a file handle of generation 0 matches any.
    root->id_highbits = 1;

    kernfs_node *kn = kernfs_new_node_in(root, nullptr, "", S_IFDIR | 0555, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
                                         KERNFS_DIR);
    if (!kn) {
        idr_destroy(&root->ino_idr);
        kfree(root);
        return ERR_PTR<kernfs_root>(-ENOMEM);
    }
    kn->priv = priv;
    kn->dir.root = root;
    root->syscall_ops = scops;
    root->flags = flags;
    root->kn = kn;
    init_waitqueue_head(&root->deactivate_waitq);

    if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
        kernfs_activate(kn);
    return root;
}

void kernfs_destroy_root(kernfs_root *root)
{
    // The root record goes with the root node's last reference.
    kernfs_node *kn = root->kn;
    kernfs_get(kn);
    kernfs_remove(kn);
    kernfs_put(kn);
}

kernfs_node *kernfs_create_dir_ns(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                                  void *priv, const namespace_common *ns)
{
    kernfs_node *kn = kernfs_new_node(parent, name, umode_t(mode | S_IFDIR), uid, gid, KERNFS_DIR);
    if (!kn)
        return ERR_PTR<kernfs_node>(-ENOMEM);
    kn->dir.root = kernfs_root_of_node(parent);
    kn->ns = ns;
    kn->priv = priv;
    int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return ERR_PTR<kernfs_node>(rc);
}

kernfs_node *kernfs_create_empty_dir(kernfs_node *parent, const char *name)
{
    kernfs_node *kn = kernfs_new_node(parent, name, S_IRUGO | 0111 | S_IFDIR, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
                                      KERNFS_DIR);
    if (!kn)
        return ERR_PTR<kernfs_node>(-ENOMEM);
    kn->flags |= KERNFS_EMPTY_DIR;
    kn->dir.root = kernfs_root_of_node(parent);
    kn->ns = nullptr;
    kn->priv = nullptr;
    int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return ERR_PTR<kernfs_node>(rc);
}

// Post-order walk: the leftmost deepest node below pos (pos itself when it has no children).
static kernfs_node *kernfs_leftmost_descendant(kernfs_node *pos)
{
    for (;;) {
        if (kernfs_type(pos) != KERNFS_DIR)
            break;
        rbtree_node *rbn = rb_first(&pos->dir.children);
        if (!rbn)
            break;
        pos = rb_entry(rbn, &kernfs_node::rb);
    }
    return pos;
}

// The next node of the post-order walk of root's subtree after pos (start with none).
static kernfs_node *kernfs_next_descendant_post(kernfs_node *pos, kernfs_node *root)
{
    if (!pos)
        return kernfs_leftmost_descendant(root);
    if (pos == root)
        return nullptr;
    rbtree_node *rbn = rb_next(&pos->rb);
    if (rbn)
        return kernfs_leftmost_descendant(rb_entry(rbn, &kernfs_node::rb));
    return pos->parent;
}

static void kernfs_activate_one(kernfs_node *kn)
{
    kn->flags |= KERNFS_ACTIVATED;
    if (kernfs_active(kn) || (kn->flags & (KERNFS_HIDDEN | KERNFS_REMOVING)))
        return;
    WARN_ON_ONCE(kn->parent && RB_EMPTY_NODE(&kn->rb));
    WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
    atomic_sub(KN_DEACTIVATED_BIAS, &kn->active);
}

// Activates every node of kn's subtree (tree lock held for writing).
static void kernfs_activate_locked(kernfs_node *kn)
{
    kernfs_node *pos = nullptr;
    while ((pos = kernfs_next_descendant_post(pos, kn)))
        kernfs_activate_one(pos);
}

void kernfs_activate(kernfs_node *kn)
{
    kernfs_root *root = kernfs_root_of_node(kn);
    down_write_inline(&root->kernfs_rwsem);
    kernfs_activate_locked(kn);
    up_write_inline(&root->kernfs_rwsem);
}

void kernfs_show(kernfs_node *kn, bool show)
{
    kernfs_root *root = kernfs_root_of_node(kn);
    if (WARN_ON_ONCE(kernfs_type(kn) == KERNFS_DIR))
        return;
    down_write(&root->kernfs_rwsem);
    if (show) {
        kn->flags &= u16(~KERNFS_HIDDEN);
        if (kn->flags & KERNFS_ACTIVATED)
            kernfs_activate_one(kn);
    } else {
        kn->flags |= KERNFS_HIDDEN;
        if (kernfs_active(kn))
            atomic_add(KN_DEACTIVATED_BIAS, &kn->active);
        kernfs_drain(kn, false);
    }
    up_write(&root->kernfs_rwsem);
}

static void __kernfs_remove(kernfs_node *kn)
{
    if (!kn)
        return;
    // A non-root node already unlinked is being (or was) removed by someone else.
    if (kn->parent && RB_EMPTY_NODE(&kn->rb))
        return;

    // Mark every node of the subtree removing and deactivate the active ones.
    down_write(kernfs_iattr_rwsem_of(kn));
    kernfs_node *pos = nullptr;
    while ((pos = kernfs_next_descendant_post(pos, kn))) {
        pos->flags |= KERNFS_REMOVING;
        if (kernfs_active(pos))
            atomic_add(KN_DEACTIVATED_BIAS, &pos->active);
    }
    up_write(kernfs_iattr_rwsem_of(kn));

    // Drain and unlink from the leaves up, so that each node is drained once.
    do {
        pos = kernfs_leftmost_descendant(kn);
        // Draining drops the locks: the reference keeps pos alive meanwhile.
        kernfs_get(pos);
        kernfs_drain(pos, true);
        kernfs_node *parent = pos->parent;
        if (!parent || kernfs_unlink_sibling(pos)) {
            // Cached inodes of the node lose their links, so the VFS drops them.
            kernfs_root *root = kernfs_root_of_node(kn);
            down_write(&root->kernfs_iattr_rwsem);
            for (kernfs_super_info *info : list_entries(&root->supers, &kernfs_super_info::node)) {
                inode *inode = ilookup(info->sb, kernfs_ino(pos));
                if (inode) {
                    clear_nlink(inode);
                    iput(inode);
                }
            }
            up_write(&root->kernfs_iattr_rwsem);
            if (parent)
                kernfs_update_parent_times(parent);
            kernfs_put(pos); // the tree's reference
        }
        kernfs_put(pos);
    } while (pos != kn);
}

void kernfs_remove(kernfs_node *kn)
{
    if (!kn)
        return;
    kernfs_root *root = kernfs_root_of_node(kn);
    down_read(&root->kernfs_supers_rwsem);
    down_write(&root->kernfs_rwsem);
    __kernfs_remove(kn);
    up_write(&root->kernfs_rwsem);
    up_read(&root->kernfs_supers_rwsem);
}

// A node that removing and making again would leave as it is but for its id: held by nobody
// but its tree, its children and the caller (refs), active, shown (a remake does not hide a
// node, so a hidden one would come back shown), and without an attribute record of its own (a
// node made again has none).
static bool kernfs_renewable(const kernfs_node *kn, int refs)
{
    return atomic_read(&kn->count) == refs && kernfs_active(kn) && !(kn->flags & (KERNFS_HIDDEN | KERNFS_REMOVING)) &&
           !kn->iattr;
}

int kernfs_renew_ids(kernfs_node *dir, kernfs_node *const *files, unsigned n)
{
    kernfs_root *root = kernfs_root_of_node(dir);
    kernfs_node *parent = dir->parent;
    int ret = -EBUSY;
    down_write(&root->kernfs_rwsem);
    unsigned children = 0;
    for (rbtree_node *rb = rb_first(&dir->dir.children); rb; rb = rb_next(rb))
        children++;
    if (!parent || kernfs_type(dir) != KERNFS_DIR || children != n || !kernfs_renewable(dir, int(n) + 2))
        goto out;
    for (unsigned i = 0; i < n; i++)
        if (files[i]->parent != dir || kernfs_type(files[i]) != KERNFS_FILE || !kernfs_renewable(files[i], 2))
            goto out;

    // The removal: the files' numbers go back, then the directory's; each unlink is a change
    // of its parent.
    kernfs_free_ids(root, files, n);
    kernfs_free_id(root, dir);
    // The making again: the directory's number, then each file's in turn.
    ret = kernfs_assign_id(root, dir);
    {
        unsigned i = 0;
        for (; i < n && !ret; i++)
            ret = kernfs_assign_id(root, files[i]);
        if (ret) {
            // Out of memory: the nodes not given a new number hold none, since their old ones
            // are back in the allocator and may go to other nodes.  The allocator hands out
            // numbers from 1, so removing a node with id 0 takes nobody else's.
            if (!i)
                dir->id = 0;
            else
                i--; // files[i - 1] failed
            for (; i < n; i++)
                files[i]->id = 0;
            goto out;
        }
    }
    {
        // The directory's children change under no dentry (the nodes are held by nobody
        // else), so only its parent's revision and times record the change.
        rwsem *lock = kernfs_iattr_rwsem_of(dir);
        down_write_inline(lock);
        parent->dir.rev += 2;
        kernfs_touch_parent_times_locked(parent);
        up_write_inline(lock);
    }
out:
    up_write(&root->kernfs_rwsem);
    return ret;
}

void kernfs_break_active_protection(kernfs_node *kn)
{
    // The caller's active reference goes; removal no longer waits for this operation.
    kernfs_put_active(kn);
}

void kernfs_unbreak_active_protection(kernfs_node *kn)
{
    // Unconditional: the node may be deactivated by now, and the caller's later
    // kernfs_put_active must balance again.
    atomic_inc(&kn->active);
}

bool kernfs_remove_self(kernfs_node *kn)
{
    kernfs_root *root = kernfs_root_of_node(kn);
    bool ret;

    down_read(&root->kernfs_supers_rwsem);
    down_write(&root->kernfs_rwsem);
    kernfs_break_active_protection(kn);

    if (!(kn->flags & KERNFS_SUICIDAL)) {
        kn->flags |= KERNFS_SUICIDAL;
        __kernfs_remove(kn);
        kn->flags |= KERNFS_SUICIDED;
        ret = true;
    } else {
        // Someone else is removing it: wait until it is done and drained.
        wait_queue_head *waitq = &root->deactivate_waitq;
        DEFINE_WAIT(wait);
        for (;;) {
            prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
            if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS)
                break;
            up_write(&root->kernfs_rwsem);
            up_read(&root->kernfs_supers_rwsem);
            schedule();
            down_read(&root->kernfs_supers_rwsem);
            down_write(&root->kernfs_rwsem);
        }
        finish_wait(waitq, &wait);
        WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
        ret = false;
    }

    // Balances the caller's kernfs_put_active after the node is gone.
    kernfs_unbreak_active_protection(kn);
    up_write(&root->kernfs_rwsem);
    up_read(&root->kernfs_supers_rwsem);
    return ret;
}

int kernfs_remove_by_name_ns(kernfs_node *parent, const char *name, const namespace_common *ns)
{
    if (!parent) {
        WARN(1, "kernfs: can not remove '%s', no directory\n", name);
        return -ENOENT;
    }
    kernfs_root *root = kernfs_root_of_node(parent);
    down_read(&root->kernfs_supers_rwsem);
    down_write(&root->kernfs_rwsem);
    kernfs_node *kn = kernfs_find_ns_locked(parent, name, ns);
    if (kn) {
        kernfs_get(kn);
        __kernfs_remove(kn);
        kernfs_put(kn);
    }
    up_write(&root->kernfs_rwsem);
    up_read(&root->kernfs_supers_rwsem);
    return kn ? 0 : -ENOENT;
}


// A replaced name, freed after a grace period: readers under RCU may still follow it.
struct kernfs_old_name {
    rcu_head rcu;
    const char *name;
};

static void kernfs_free_name_rcu(rcu_head *rcu)
{
    auto *old = container_of(rcu, kernfs_old_name, rcu);
    kfree_const(old->name);
    kfree(old);
}

int kernfs_rename_ns(kernfs_node *kn, kernfs_node *new_parent, const char *new_name, const namespace_common *new_ns)
{
    // A root node cannot be renamed.
    if (!kn->parent)
        return -EINVAL;

    kernfs_root *root = kernfs_root_of_node(kn);
    down_write(&root->kernfs_rwsem);

    int error = -ENOENT;
    kernfs_node *old_parent = kn->parent;
    const char *old_name = kn->name;
    const char *new_copy = nullptr;
    kernfs_old_name *old = nullptr;

    if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR))
        goto out;
    error = -EINVAL;
    if ((root->flags & KERNFS_ROOT_INVARIANT_PARENT) && WARN_ON(old_parent != new_parent))
        goto out;

    error = 0;
    if (!new_name)
        new_name = old_name;
    if (old_parent == new_parent && kernfs_ns_id(kn->ns) == kernfs_ns_id(new_ns) && !strcmp(old_name, new_name))
        goto out; // nothing to do

    error = -EEXIST;
    if (kernfs_find_ns_locked(new_parent, new_name, new_ns))
        goto out;

    if (strcmp(old_name, new_name)) {
        error = -ENOMEM;
        new_copy = kstrdup_const(new_name, GFP_KERNEL);
        old = static_cast<kernfs_old_name *>(kmalloc(sizeof(kernfs_old_name), GFP_KERNEL));
        if (!new_copy || !old) {
            kfree_const(new_copy);
            kfree(old);
            goto out;
        }
    }

    // Move under the new parent.
    kernfs_unlink_sibling(kn);
    if (old_parent != new_parent) {
        kernfs_get(new_parent);
        unsigned long flags;
        write_lock_irqsave(&kernfs_rename_lock, flags);
        kn->parent = new_parent;
        kn->ns = new_ns;
        if (new_copy)
            kn->name = new_copy;
        write_unlock_irqrestore(&kernfs_rename_lock, flags);
        kernfs_put(old_parent);
    } else {
        kn->ns = new_ns;
        if (new_copy)
            kn->name = new_copy;
    }

    kn->hash = kernfs_name_hash(kn->name, kn->ns);
    kernfs_link_sibling(kn, false);

    if (old) {
        old->name = old_name;
        call_rcu(&old->rcu, kernfs_free_name_rcu);
    }
    error = 0;
out:
    up_write(&root->kernfs_rwsem);
    return error;
}

bool kernfs_is_ancestor(kernfs_node *a, kernfs_node *b)
{
    for (; b; b = b->parent)
        if (b == a)
            return true;
    return false;
}

// ---- The directory operations of a mounted hierarchy ---------------------------------------------

// The readdir position after the last child.
static constexpr loff_t KERNFS_DIR_END = 0x7fffffff;

static u64 kernfs_ns_id_of_sb(super_block *sb) { return kernfs_ns_id(kernfs_info(sb)->ns); }

// Negative dentries stay valid until the parent's children change; positive ones while their
// node is active, has the same parent, name and (in a namespaced directory) tag.
static int kernfs_dop_revalidate(inode *, const hashed_name *, dentry *dentry, unsigned int flags)
{
    if (flags & LK_RCU)
        return -ECHILD;

    if (d_really_is_negative(dentry)) {
        kernfs_node *parent = kernfs_dentry_node(dentry->d_parent);
        if (!parent)
            return 0;
        kernfs_root *root = kernfs_root_of_node(parent);
        down_read(&root->kernfs_rwsem);
        bool valid = parent->dir.rev == dentry->d_time;
        up_read(&root->kernfs_rwsem);
        return valid;
    }

    kernfs_node *kn = kernfs_dentry_node(dentry);
    kernfs_root *root = kernfs_root_of_node(kn);
    down_read(&root->kernfs_rwsem);
    int valid = 0;
    if (kernfs_active(kn) && kn->parent == kernfs_dentry_node(dentry->d_parent) &&
        strcmp(reinterpret_cast<const char *>(dentry->d_name.name), kn->name) == 0 &&
        (!kn->parent || !kernfs_ns_enabled(kn->parent) || kernfs_ns_id(kn->ns) == kernfs_ns_id_of_sb(dentry->d_sb)))
        valid = 1;
    up_read(&root->kernfs_rwsem);
    return valid;
}

const dentry_ops kernfs_dops = {
    .revalidate = kernfs_dop_revalidate,
};

kernfs_node *kernfs_node_from_dentry(dentry *dentry)
{
    if (dentry->d_sb->s_op == &kernfs_sops && d_really_is_positive(dentry))
        return kernfs_dentry_node(dentry);
    return nullptr;
}

static dentry *kernfs_iop_lookup(inode *dir, dentry *dentry, unsigned int)
{
    auto *parent = static_cast<kernfs_node *>(dir->i_private);
    kernfs_root *root = kernfs_root_of_node(parent);
    inode *inode = nullptr;

    down_read(&root->kernfs_rwsem);
    const namespace_common *ns = kernfs_ns_enabled(parent) ? kernfs_info(dir->i_sb)->ns : nullptr;
    kernfs_node *kn = kernfs_find_ns_locked(parent, reinterpret_cast<const char *>(dentry->d_name.name), ns);
    if (kn) {
        // A node being set up or removed is not there for user space, and no negative entry
        // may stand for it either.
        if (!kernfs_active(kn)) {
            up_read(&root->kernfs_rwsem);
            return nullptr;
        }
        inode = kernfs_get_inode(dir->i_sb, kn);
        if (!inode) {
            up_read(&root->kernfs_rwsem);
            return ERR_PTR<struct dentry>(-ENOMEM);
        }
    }
    dentry->d_time = parent->dir.rev;
    up_read(&root->kernfs_rwsem);
    return d_splice_alias(inode, dentry);
}

// mkdir, rmdir and rename by users go to the hierarchy's owner, under active references.
static const kernfs_syscall_ops *kernfs_scops(kernfs_node *kn) { return kernfs_root_of_node(kn)->syscall_ops; }

static dentry *kernfs_iop_mkdir(mnt_idmap *, inode *dir, dentry *dentry, umode_t mode)
{
    auto *parent = static_cast<kernfs_node *>(dir->i_private);
    const kernfs_syscall_ops *scops = kernfs_scops(parent);
    if (!scops || !scops->mkdir)
        return ERR_PTR<struct dentry>(-EPERM);
    if (!kernfs_get_active(parent))
        return ERR_PTR<struct dentry>(-ENODEV);
    int ret = scops->mkdir(parent, reinterpret_cast<const char *>(dentry->d_name.name), mode);
    kernfs_put_active(parent);
    return ERR_PTR<struct dentry>(ret);
}

static int kernfs_iop_rmdir(inode *dir, dentry *dentry)
{
    kernfs_node *kn = kernfs_dentry_node(dentry);
    const kernfs_syscall_ops *scops = kernfs_scops(static_cast<kernfs_node *>(dir->i_private));
    if (!scops || !scops->rmdir)
        return -EPERM;
    if (!kernfs_get_active(kn))
        return -ENODEV;
    int ret = scops->rmdir(kn);
    kernfs_put_active(kn);
    return ret;
}

static int kernfs_iop_rename(mnt_idmap *, inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
                             unsigned int flags)
{
    kernfs_node *kn = kernfs_dentry_node(old_dentry);
    auto *new_parent = static_cast<kernfs_node *>(new_dir->i_private);
    const kernfs_syscall_ops *scops = kernfs_scops(static_cast<kernfs_node *>(old_dir->i_private));
    if (!scops || !scops->rename)
        return -EPERM;
    if (flags)
        return -EINVAL;
    if (!kernfs_get_active(kn))
        return -ENODEV;
    if (!kernfs_get_active(new_parent)) {
        kernfs_put_active(kn);
        return -ENODEV;
    }
    int ret = scops->rename(kn, new_parent, reinterpret_cast<const char *>(new_dentry->d_name.name));
    kernfs_put_active(new_parent);
    kernfs_put_active(kn);
    return ret;
}

const inode_ops kernfs_dir_iops = {
    .lookup = kernfs_iop_lookup,
    .permission = kernfs_iop_permission,
    .mkdir = kernfs_iop_mkdir,
    .rmdir = kernfs_iop_rmdir,
    .rename = kernfs_iop_rename,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

// The directory file keeps the node it stopped at (with a reference) in its private data.
static int kernfs_dir_fop_release(inode *, struct file *filp)
{
    kernfs_put(static_cast<kernfs_node *>(filp->private_data));
    return 0;
}

// The child to resume at: the kept node when it still stands at the position, else the first
// child whose hash is not below the position (a descent for the saved hash).
static kernfs_node *kernfs_dir_pos(const namespace_common *ns, kernfs_node *parent, loff_t hash, kernfs_node *pos)
{
    if (pos) {
        bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
        kernfs_put(pos);
        if (!valid)
            pos = nullptr;
    }
    if (!pos && hash > 1 && hash < KERNFS_DIR_END) {
        rbtree_node *node = parent->dir.children.node;
        u64 ns_id = kernfs_ns_id(ns);
        while (node) {
            pos = rb_entry(node, &kernfs_node::rb);
            if (u32(hash) < pos->hash)
                node = node->left;
            else if (u32(hash) > pos->hash)
                node = node->right;
            else if (ns_id < kernfs_ns_id(pos->ns))
                node = node->left;
            else if (ns_id > kernfs_ns_id(pos->ns))
                node = node->right;
            else
                break;
        }
    }
    // Skip nodes user space does not see here.
    while (pos && (!kernfs_active(pos) || kernfs_ns_id(pos->ns) != kernfs_ns_id(ns))) {
        rbtree_node *node = rb_next(&pos->rb);
        pos = node ? rb_entry(node, &kernfs_node::rb) : nullptr;
    }
    return pos;
}

static kernfs_node *kernfs_dir_next_pos(const namespace_common *ns, kernfs_node *pos)
{
    do {
        rbtree_node *node = rb_next(&pos->rb);
        pos = node ? rb_entry(node, &kernfs_node::rb) : nullptr;
    } while (pos && (!kernfs_active(pos) || kernfs_ns_id(pos->ns) != kernfs_ns_id(ns)));
    return pos;
}

static int kernfs_fop_readdir(struct file *file, dir_context *ctx)
{
    dentry *dentry = file->f_path.dentry;
    kernfs_node *parent = kernfs_dentry_node(dentry);
    kernfs_node *pos = static_cast<kernfs_node *>(file->private_data);
    kernfs_root *root = kernfs_root_of_node(parent);

    if (!dir_emit_dots(file, ctx))
        return 0;
    down_read(&root->kernfs_rwsem);
    const namespace_common *ns = kernfs_ns_enabled(parent) ? kernfs_info(dentry->d_sb)->ns : nullptr;
    file->private_data = nullptr; // kernfs_dir_pos consumed the kept reference
    for (pos = kernfs_dir_pos(ns, parent, ctx->pos, pos); pos; pos = kernfs_dir_next_pos(ns, pos)) {
        ctx->pos = pos->hash;
        kernfs_put(static_cast<kernfs_node *>(file->private_data));
        kernfs_get(pos);
        file->private_data = pos;
        if (!dir_emit(ctx, pos->name, int(strlen(pos->name)), kernfs_ino(pos), fs_umode_to_dtype(pos->mode))) {
            up_read(&root->kernfs_rwsem);
            return 0;
        }
    }
    up_read(&root->kernfs_rwsem);
    kernfs_put(static_cast<kernfs_node *>(file->private_data));
    file->private_data = nullptr;
    ctx->pos = KERNFS_DIR_END;
    return 0;
}

const file_ops kernfs_dir_fops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = kernfs_fop_readdir,
    .release = kernfs_dir_fop_release,
};

} // namespace vorel

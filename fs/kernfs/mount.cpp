// kernfs start-up and mounts: the node and attribute caches and the open-file mutexes; the
// super blocks of a hierarchy (one per namespace tag), their statistics and mount text, the
// dentry of a node, and file handles by node id.
#include "kernfs-internal.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs_context.h>
#include <vorel/init.h>
#include <vorel/namei.h>
#include <vorel/printk.h>
#include <vorel/seq_file.h>
#include <vorel/shrinker.h>
#include <vorel/statfs.h>
#include <vorel/string.h>
#include <vorel/uuid.h>

namespace vorel {

// Connects a node hierarchy to the VFS as super blocks. kernfs_get_tree records a root and a
// namespace tag, then either finds a super block with the same pair or fills a new one and puts it
// on the root's list; kernfs_kill_sb undoes this. The record belongs to the mount context until a
// new super block takes it over, which decides whether kernfs_free_fs_context or kernfs_kill_sb
// frees it. File handles and kernfs_node_dentry lead from a node id or a node back to a dentry.
// kernfs_init has to run before nodes or records are allocated.
kmem_cache *kernfs_node_cache;

void kernfs_init()
{
    // With SLABF_PANIC a failed creation halts the kernel, so neither result is checked.
    kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(kernfs_node), 0, SLABF_PANIC, nullptr);
    kernfs_iattrs_cache = kmem_cache_create("kernfs_iattrs_cache", sizeof(kernfs_iattrs), 0, SLABF_PANIC, nullptr);
    kernfs_init_open_mutexes();
}

// The little-endian word i of the super block's UUID.
static u32 kernfs_uuid_word(const super_block *sb, int i)
{
    // Word 1 covers bytes 4 to 7; bytes 01 02 03 04 there give 0x04030201, whatever the machine's
    // byte order. With a 16-byte UUID, i must be 0 to 3.
    const u8 *b = sb->s_uuid + 4 * i;
    return u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
}

static int kernfs_statfs(dentry *dentry, kstatfs *buf)
{
    simple_statfs(dentry, buf);
    // Folds the 16 UUID bytes into an 8-byte id, word 0 with word 2 and word 1 with word 3. The
    // UUID is drawn at random for each new super block, so the id differs between super blocks of
    // one hierarchy and does not last across a fresh mount.
    buf->f_fsid.val[0] = kernfs_uuid_word(dentry->d_sb, 0) ^ kernfs_uuid_word(dentry->d_sb, 2);
    buf->f_fsid.val[1] = kernfs_uuid_word(dentry->d_sb, 1) ^ kernfs_uuid_word(dentry->d_sb, 3);
    return 0;
}

static int kernfs_sop_show_options(seq_file *sf, dentry *dentry)
{
    kernfs_root *root = kernfs_root_of_node(kernfs_dentry_node(dentry));
    const kernfs_syscall_ops *scops = root->syscall_ops;
    // The table and its entries are optional. Without the callback nothing is printed, and that
    // counts as success.
    if (scops && scops->show_options)
        return scops->show_options(sf, root);
    return 0;
}

static int kernfs_sop_show_path(seq_file *sf, dentry *dentry)
{
    kernfs_node *node = kernfs_dentry_node(dentry);
    kernfs_root *root = kernfs_root_of_node(node);
    const kernfs_syscall_ops *scops = root->syscall_ops;
    if (scops && scops->show_path)
        return scops->show_path(sf, node, root);
    // The listed characters are written escaped, because blanks and line ends separate the fields
    // of the mount text.
    seq_dentry(sf, dentry, " \t\n\\");
    return 0;
}

// Unused inodes are dropped at once: the node keeps everything they would cache.
static int kernfs_drop_inode(inode *) { return 1; }

const super_ops kernfs_sops = {
    .drop_inode = kernfs_drop_inode,
    .evict_inode = kernfs_evict_inode,
    .statfs = kernfs_statfs,
    .show_options = kernfs_sop_show_options,
    .show_path = kernfs_sop_show_path,
};

kernfs_root *kernfs_root_from_sb(super_block *sb)
{
    // The operation table identifies a kernfs super block. Other file systems keep their own data
    // in s_fs_info, so it must not be interpreted before this test.
    if (sb->s_op == &kernfs_sops)
        return kernfs_info(sb)->root;
    return nullptr;
}

// Does not test the type as kernfs_root_from_sb does; the caller must already know that sb belongs
// to kernfs.
const namespace_common *kernfs_super_ns(super_block *sb) { return kernfs_info(sb)->ns; }

// ---- File handles ---------------------------------------------------------------------------------

static constexpr int FILEID_KERNFS = 0xfe;

// The handle is the 64-bit node id, generation word first.
static int kernfs_encode_fh(inode *inode, u32 *fh, int *max_len, struct inode *)
{
    // Lengths count 32-bit words. If the buffer is too small, the needed length goes back with
    // FILEID_INVALID, so that the caller can come again with enough room.
    if (*max_len < 2) {
        *max_len = 2;
        return FILEID_INVALID;
    }
    auto *kn = static_cast<kernfs_node *>(inode->i_private);
    // Generation 5 and inode number 7 are stored as the words 5, 7, which decoding joins to the id
    // 0x500000007.
    fh[0] = kernfs_gen(kn);
    fh[1] = kernfs_ino(kn);
    *max_len = 2;
    return FILEID_KERNFS;
}

// Returns null for a handle it cannot interpret, -ESTALE when the node or the wanted parent is not
// found, and -ENOMEM when no inode can be had.
static dentry *__kernfs_fh_to_dentry(super_block *sb, fid *fid, int fh_len, int fh_type, bool get_parent)
{
    if (fh_len < 2)
        return nullptr;
    u64 id;
    switch (fh_type) {
    case FILEID_KERNFS:
        id = u64(fid->raw[0]) << 32 | fid->raw[1];
        break;
    case FILEID_INO32_GEN:
    case FILEID_INO32_GEN_PARENT:
        // Inode number first, then the generation.
        id = u64(fid->i32.gen) << 32 | fid->i32.ino;
        break;
    default:
        return nullptr;
    }

    kernfs_node *kn = kernfs_find_and_get_node_by_id(kernfs_info(sb)->root, id);
    if (!kn)
        return ERR_PTR<dentry>(-ESTALE);
    // The parent is taken from the node as it is linked now, not from the handle, even for the
    // handle type that names a parent. It is fetched before kn is put, because kn has to stay
    // alive for that step.
    if (get_parent) {
        kernfs_node *parent = kernfs_get_parent(kn);
        kernfs_put(kn);
        kn = parent;
        if (!kn)
            return ERR_PTR<dentry>(-ESTALE);
    }
    inode *inode = kernfs_get_inode(sb, kn);
    // An inode holds its own reference to the node, so the one from the lookup is dropped whether
    // or not an inode was obtained.
    kernfs_put(kn);
    // d_obtain_alias takes over the inode reference and hands an error pointer back as its result,
    // so both outcomes can go through it.
    return d_obtain_alias(inode ? inode : ERR_PTR<struct inode>(-ENOMEM));
}

static dentry *kernfs_fh_to_dentry(super_block *sb, fid *fid, int fh_len, int fh_type)
{
    return __kernfs_fh_to_dentry(sb, fid, fh_len, fh_type, false);
}

static dentry *kernfs_fh_to_parent(super_block *sb, fid *fid, int fh_len, int fh_type)
{
    return __kernfs_fh_to_dentry(sb, fid, fh_len, fh_type, true);
}

static dentry *kernfs_get_parent_dentry(dentry *child)
{
    kernfs_node *kn = kernfs_dentry_node(child);
    kernfs_root *root = kernfs_root_of_node(kn);
    down_read(&root->kernfs_rwsem);
    inode *inode = kn->parent ? kernfs_get_inode(child->d_sb, kn->parent) : nullptr;
    up_read(&root->kernfs_rwsem);
    if (!kn->parent)
        return ERR_PTR<dentry>(-ESTALE);
    return d_obtain_alias(inode ? inode : ERR_PTR<struct inode>(-ENOMEM));
}

static const export_ops kernfs_export_ops = {
    .encode_fh = kernfs_encode_fh,
    .fh_to_dentry = kernfs_fh_to_dentry,
    .fh_to_parent = kernfs_fh_to_parent,
    .get_parent = kernfs_get_parent_dentry,
};

// ---- The dentry of a node -------------------------------------------------------------------------

// The ancestor of child one level below parent, or none.
static kernfs_node *kernfs_find_next_ancestor(kernfs_node *child, kernfs_node *parent)
{
    if (child == parent) {
        printk_once(KERN_CRIT "BUG in find_next_ancestor: called with parent == child");
        return nullptr;
    }
    // For child /a/b/c and parent / the climb passes c and b and returns a. Reaching the top
    // without meeting parent gives null. The caller holds the tree lock, so the links do not
    // change during the climb.
    while (child->parent != parent) {
        child = child->parent;
        if (!child)
            return nullptr;
    }
    return child;
}

// Returns a referenced dentry or an error pointer. The walk goes down from the root of sb with one
// lookup per level, so /a/b takes a lookup of a and then of b. Nodes link only upwards to their
// parents, so each round climbs again from kn to find the next step.
dentry *kernfs_node_dentry(kernfs_node *kn, super_block *sb)
{
    BUG_ON(sb->s_op != &kernfs_sops);
    dentry *d = dget(sb->s_root);
    kernfs_node *knparent = kernfs_root_of_node(kn)->kn;
    if (kn == knparent)
        return d;
    // Without fixed parents the names on the way down may change under the walk.
    if (WARN_ON_ONCE(!(kernfs_root_flags(kn) & KERNFS_ROOT_INVARIANT_PARENT))) {
        dput(d);
        return ERR_PTR<dentry>(-EINVAL);
    }

    kernfs_root *root = kernfs_root_of_node(kn);
    for (;;) {
        if (knparent == kn)
            return d;
        down_read(&root->kernfs_rwsem);
        kernfs_node *kntmp = kernfs_find_next_ancestor(kn, knparent);
        if (WARN_ON(!kntmp)) {
            up_read(&root->kernfs_rwsem);
            dput(d);
            return ERR_PTR<dentry>(-EINVAL);
        }
        // The name is copied because the lookup runs after the lock is released, when kntmp->name
        // is no longer protected.
        char *name = kstrdup(kntmp->name, GFP_KERNEL);
        up_read(&root->kernfs_rwsem);
        if (!name) {
            dput(d);
            return ERR_PTR<dentry>(-ENOMEM);
        }
        hashed_name qname = {u32(strlen(name)), 0, reinterpret_cast<const unsigned char *>(name)};
        dentry *dtmp = lookup_noperm_positive_unlocked(&qname, d);
        // A found dentry holds its parent, so the reference to d is no longer needed; after a
        // failed lookup it has to go as well.
        dput(d);
        kfree(name);
        if (IS_ERR(dtmp))
            return dtmp;
        knparent = kntmp;
        d = dtmp;
    }
}

// ---- Super blocks ---------------------------------------------------------------------------------

static int kernfs_fill_super(super_block *sb, kernfs_fs_context *kfc)
{
    kernfs_super_info *info = kernfs_info(sb);
    sb->s_iflags |= SBI_NOEXEC | SBI_NODEV;
    sb->s_blocksize = 4096;
    // Must remain the base-2 logarithm of the block size: 1 << 12 is 4096.
    sb->s_blocksize_bits = 12;
    sb->s_magic = kfc->magic;
    sb->s_xattr = kernfs_xattr_handlers;
    sb->s_op = &kernfs_sops;
    // Without this table the hierarchy offers no file handles, so the handle functions above are
    // reached only where the root's flag asks for them.
    if (info->root->flags & KERNFS_ROOT_SUPPORT_EXPORTOP)
        sb->s_export_op = &kernfs_export_ops;
    sb->s_time_gran = 1;
    sb->s_maxbytes = s64(0xffffffff000ll);
    sb->s_shrink->seeks = 0;

    down_read(&info->root->kernfs_rwsem);
    inode *inode = kernfs_get_inode(sb, info->root->kn);
    up_read(&info->root->kernfs_rwsem);
    // On failure the partly filled super block is left to kernfs_get_tree, which gives it up.
    if (!inode)
        return -ENOMEM;
    // d_make_root consumes the inode reference even when it fails, so the error path has nothing
    // to release.
    dentry *root = d_make_root(inode);
    if (!root)
        return -ENOMEM;
    sb->s_root = root;
    // Dentries receive the default operations when they are allocated. The root dentry already
    // exists here, so kernfs_dops applies to those below it.
    set_default_d_op(sb, &kernfs_dops);
    return 0;
}

static int kernfs_test_super(super_block *sb, fs_context *fc)
{
    kernfs_super_info *sb_info = kernfs_info(sb);
    auto *info = static_cast<kernfs_super_info *>(fc->s_fs_info);
    // Both parts must match: the same hierarchy mounted under another namespace tag gets a super
    // block of its own.
    return sb_info->root == info->root && sb_info->ns == info->ns;
}

static int kernfs_set_super(super_block *sb, fs_context *fc) { return set_anon_super_fc(sb, fc); }

int kernfs_get_tree(fs_context *fc)
{
    auto *kfc = static_cast<kernfs_fs_context *>(fc->fs_private);
    auto *info = static_cast<kernfs_super_info *>(kzalloc(sizeof(kernfs_super_info), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    info->root = kfc->root;
    info->ns = kfc->ns_tag;
    // Links the entry to itself. kernfs_kill_sb unlinks it without asking whether it was ever
    // added, and that must also work when filling fails.
    INIT_LIST_HEAD(&info->node);

    fc->s_fs_info = info;
    // A new super block takes the record over and fc->s_fs_info becomes null; on a match or an
    // error the record stays with the context. The super block comes back locked.
    super_block *sb = sget_fc(fc, kernfs_test_super, kernfs_set_super);
    if (IS_ERR(sb))
        return int(PTR_ERR(sb));

    // A missing root dentry marks a super block that was just created. A shared one was filled by
    // an earlier mount and is used as it stands.
    if (!sb->s_root) {
        kernfs_super_info *sb_info = kernfs_info(sb);
        sb_info->sb = sb;
        // The super block holds the namespace reference from now on.
        kfc->ns_tag = nullptr;
        kfc->new_sb_created = true;
        int error = kernfs_fill_super(sb, kfc);
        if (error) {
            deactivate_locked_super(sb);
            return error;
        }
        sb->s_flags |= SBF_ACTIVE;
        generate_random_uuid(sb->s_uuid);
        sb->s_uuid_len = 16;
        down_write(&sb_info->root->kernfs_supers_rwsem);
        // Added only after filling has succeeded, so a walk over supers under the lock does not
        // meet a super block without a root dentry.
        list_add(&sb_info->node, &sb_info->root->supers);
        up_write(&sb_info->root->kernfs_supers_rwsem);
    }
    fc->root = dget(sb->s_root);
    return 0;
}

void kernfs_free_fs_context(fs_context *fc)
{
    // A super block that was shared leaves the new record here.
    kfree(fc->s_fs_info);
    // Cleared so that a repeated call frees nothing. If a super block took the record, the field
    // was already null and kfree ignored it.
    fc->s_fs_info = nullptr;
}

void kernfs_kill_sb(super_block *sb)
{
    kernfs_super_info *info = kernfs_info(sb);
    kernfs_root *root = info->root;
    down_write(&root->kernfs_supers_rwsem);
    // Off the list before the teardown, so a walk over supers no longer finds a super block that
    // is going away.
    list_del(&info->node);
    up_write(&root->kernfs_supers_rwsem);
    kill_anon_super(sb);
    // Freed only after kill_anon_super: until then kernfs_test_super may still compare this super
    // block, and it reads the record.
    kfree(info);
}

} // namespace vorel

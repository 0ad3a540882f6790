// sysfs start-up and mounts: the kernfs hierarchy with the extra open-permission check (its
// nodes are active at once), and the "sysfs" type whose super blocks are tagged with the
// mounting task's network namespace.
#include "sysfs.h"

#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs_context.h>
#include <vorel/kobject.h>
#include <vorel/net_namespace.h>
#include <vorel/slab.h>
#include <vorel/user_namespace.h>

namespace vorel {

// sysfs_init builds the one hierarchy and then registers the file system type, in that order
// because a mount copies sysfs_root into its context. A mount starts in sysfs_init_fs_context,
// which grabs a network namespace reference as the tag, and gets its super block through
// sysfs_get_tree. Freeing the context and killing the super block each drop the tag they find.
kernfs_root *sysfs_root;
kernfs_node *sysfs_root_kn;

constexpr unsigned long SYSFS_MAGIC = 0x62656572;

static int sysfs_get_tree(fs_context *fc)
{
    auto *kfc = static_cast<kernfs_fs_context *>(fc->fs_private);
    int ret = kernfs_get_tree(fc);
    if (ret)
        return ret;
    // A reused super block was marked when it was first made.
    if (kfc->new_sb_created)
        fc->root->d_sb->s_iflags |= SBI_USERNS_VISIBLE;
    return 0;
}

static void sysfs_fs_context_free(fs_context *fc)
{
    auto *kfc = static_cast<kernfs_fs_context *>(fc->fs_private);
    if (kfc->ns_tag)
        kobj_ns_drop(KOBJ_NS_TYPE_NET, kfc->ns_tag);
    kernfs_free_fs_context(fc);
    kfree(kfc);
}

static constexpr fs_context_ops sysfs_fs_context_ops = {
    .free = sysfs_fs_context_free,
    .get_tree = sysfs_get_tree,
};

static int sysfs_init_fs_context(fs_context *fc)
{
    // Mounts made by the kernel itself skip the permission check.
    if (!(fc->sb_flags & SBF_KERNMOUNT) && !kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
        return -EPERM;
    auto *kfc = static_cast<kernfs_fs_context *>(kzalloc(sizeof(kernfs_fs_context), GFP_KERNEL));
    if (!kfc)
        return -ENOMEM;
    const namespace_common *netns = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
    kfc->ns_tag = netns;
    kfc->root = sysfs_root;
    kfc->magic = SYSFS_MAGIC;
    fc->fs_private = kfc;
    fc->ops = &sysfs_fs_context_ops;
    if (netns) {
        // The context changes over to the user namespace that owns the network namespace, giving
        // up its reference to the previous one.
        user_namespace *owner = container_of(const_cast<namespace_common *>(netns), net, ns)->owner_user_ns;
        put_user_ns(fc->user_ns);
        fc->user_ns = get_user_ns(owner);
    }
    fc->global = true;
    return 0;
}

static void sysfs_kill_sb(super_block *sb)
{
    // The tag is read first because the teardown frees the record holding it, and dropped last
    // because the super block uses it until then.
    const namespace_common *ns = kernfs_super_ns(sb);
    kernfs_kill_sb(sb);
    if (ns)
        kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

constinit fs_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = sysfs_init_fs_context,
    .parameters = nullptr,
    .kill_sb = sysfs_kill_sb,
};

int sysfs_init()
{
    sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
    if (IS_ERR(sysfs_root))
        return int(PTR_ERR(sysfs_root));
    sysfs_root_kn = kernfs_root_to_node(sysfs_root);
    int err = register_filesystem(&sysfs_fs_type);
    if (err) {
        // Clearing both pointers makes a later link request for the root fail with -EFAULT instead
        // of using a destroyed node.
        kernfs_destroy_root(sysfs_root);
        sysfs_root = nullptr;
        sysfs_root_kn = nullptr;
        return err;
    }
    return 0;
}

} // namespace vorel

// A kernfs hierarchy of its own for each test, on the booted kernel with kernel threads as
// workers (tests/locking/lock_env.h), mounted through a test file-system type whenever a test
// opens its files through the VFS, and a walk of the whole tree as text, so that a test can
// show that a refused operation left the tree unchanged.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tests/locking/lock_env.h"

#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/fs_context.h>
#include <vorel/kernfs.h>
#include <vorel/mount.h>
#include <vorel/ns_common.h>
#include <vorel/path.h>
#include <vorel/slab.h>

namespace kernfs_test {

using namespace vorel;
using lock_test::settle;

// Every node below kn in tree order: name, type, namespace id, mode and active state.
inline void walk(const kernfs_node *kn, int depth, std::string *out)
{
    char line[256];
    ::snprintf(line, sizeof(line), "%*s%s t%u ns%llu m%o%s\n", depth * 2, "", kn->name, unsigned(kernfs_type(kn)),
             (unsigned long long)(kn->ns ? kn->ns->ns_id : 0), unsigned(kn->mode),
             atomic_read(&kn->active) >= 0 ? "" : " inactive");
    *out += line;
    if (kernfs_type(kn) == KERNFS_DIR)
        for (const kernfs_node *c : rb_entries(&kn->dir.children, &kernfs_node::rb))
            walk(c, depth + 1, out);
}

inline std::string tree(const kernfs_node *kn)
{
    std::string s;
    walk(kn, 0, &s);
    return s;
}

// Whether path names a node below d (without keeping a reference).
inline bool exists(kernfs_node *d, const char *path)
{
    kernfs_node *kn = kernfs_walk_and_get_ns(d, path, nullptr);
    kernfs_put(kn);
    return kn;
}

// A file-system type over whichever hierarchy and tag the next mount names.
struct kernfs_test_fs {
    static inline kernfs_root *next_root;
    static inline const namespace_common *next_ns;
    static constexpr unsigned long MAGIC = 0x6b667374;

    static void free_fc(fs_context *fc)
    {
        kernfs_free_fs_context(fc);
        kfree(fc->fs_private);
    }
    static int get_tree(fs_context *fc) { return kernfs_get_tree(fc); }
    static constexpr fs_context_ops ops = {.free = free_fc, .get_tree = get_tree};
    static int init_fs_context(fs_context *fc)
    {
        auto *kfc = static_cast<kernfs_fs_context *>(kzalloc(sizeof(kernfs_fs_context), GFP_KERNEL));
        if (!kfc)
            return -ENOMEM;
        kfc->root = next_root;
        kfc->ns_tag = next_ns;
        kfc->magic = MAGIC;
        fc->fs_private = kfc;
        fc->ops = &ops;
        fc->global = true;
        return 0;
    }
    static inline fs_type type = {.name = "kernfs_test", .fs_flags = 0, .init_fs_context = init_fs_context,
                                  .parameters = nullptr, .kill_sb = kernfs_kill_sb};
};

struct kernfs_env : lock_test::lock_env {
    kernfs_root *root = nullptr;
    kernfs_node *top = nullptr;
    std::vector<vfsmount *> mounts;

    // A new mount of the test's hierarchy with the tag.
    vfsmount *mount(const namespace_common *ns = nullptr)
    {
        kernfs_test_fs::next_root = root;
        kernfs_test_fs::next_ns = ns;
        vfsmount *m = vfs_kern_mount(&kernfs_test_fs::type, SBF_KERNMOUNT, "kernfs_test", nullptr);
        EXPECT_FALSE(IS_ERR(m)) << PTR_ERR(m);
        if (IS_ERR(m))
            return nullptr;
        mounts.push_back(m);
        return m;
    }
    // Opens the path below the hierarchy's root, through the first mount (made on demand).
    struct file *open(const char *p, int flags)
    {
        if (mounts.empty() && !mount())
            return ERR_PTR<struct file>(-ENODEV);
        path root_path = {mounts[0], mounts[0]->mnt_root};
        return file_open_root(&root_path, p, flags, 0);
    }
    void unmount_all()
    {
        for (vfsmount *m : mounts)
            kern_unmount(m);
        mounts.clear();
    }

    void SetUp() override
    {
        lock_env::SetUp();
        make_root(0);
    }
    void make_root(unsigned flags)
    {
        root = kernfs_create_root(nullptr, flags, nullptr);
        ASSERT_FALSE(IS_ERR(root));
        top = kernfs_root_to_node(root);
    }
    void TearDown() override
    {
        unmount_all();
        if (root)
            kernfs_destroy_root(root);
    }
    kernfs_node *dir(kernfs_node *parent, const char *name, const namespace_common *ns = nullptr)
    {
        kernfs_node *kn = kernfs_create_dir_ns(parent, name, 0755, 0, 0, nullptr, ns);
        EXPECT_FALSE(IS_ERR(kn)) << name << " " << PTR_ERR(kn);
        return IS_ERR(kn) ? nullptr : kn;
    }
};

} // namespace kernfs_test

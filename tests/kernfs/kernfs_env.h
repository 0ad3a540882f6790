// A kernfs hierarchy of its own for each test, on the booted kernel with kernel threads as
// workers (tests/locking/lock_env.h), and a walk of the whole tree as text, so that a test
// can show that a refused operation left the tree unchanged.
#pragma once

#include <cstdio>
#include <string>

#include "tests/locking/lock_env.h"

#include <vorel/err.h>
#include <vorel/kernfs.h>
#include <vorel/ns_common.h>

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

struct kernfs_env : lock_test::lock_env {
    kernfs_root *root = nullptr;
    kernfs_node *top = nullptr;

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

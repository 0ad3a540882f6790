// Mount namespaces (fs/namespace.cpp): the record, with the namespace's mounts in a tree by
// unique id.  Only the initial namespace (id 8) exists, so a request for a new namespace at
// clone is refused.
#pragma once

#include <vorel/ns_common.h>
#include <vorel/rbtree.h>
#include <vorel/refcount.h>
#include <vorel/wait.h>

namespace vorel {

struct user_namespace;
struct ucounts;
struct mount;
struct fsnotify_mark_connector;

struct mnt_namespace {
    namespace_common ns;
    mount *root;
    rbtree_root mounts;      // by unique id
    rbtree_node *mnt_last_node;
    rbtree_node *mnt_first_node;
    user_namespace *user_ns; // the owner
    ::vorel::ucounts *ucounts;
    wait_queue_head poll;
    u64 seq_origin;
    u64 event;
    fsnotify_mark_connector *n_fsnotify_marks;
    u32 n_fsnotify_mask;
    unsigned int nr_mounts;
    unsigned int pending_mounts;
    refcount_t passive;
    bool is_anon;
};

extern mnt_namespace init_mnt_ns;

// The mnt kind's operations ("mnt").
extern const ns_operations mntns_operations;

} // namespace vorel

// Mount namespaces (fs/namespace.cpp): the record, with the namespace's mounts in a tree by
// unique id; the initial one (id 8) is static and never counted, the others are copied at clone
// and unshare and entered with setns.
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
struct fs_struct;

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
    refcount_t passive;      // the record itself, for lookups by id after the namespace died
    bool is_anon;
};

extern mnt_namespace init_mnt_ns;

// The mnt kind's operations ("mnt").
extern const ns_operations mntns_operations;

// The namespace a task gets at clone or unshare: ns itself with a reference without
// CLONE_NEW_MNT_NS, else a copy of its tree owned by user_ns (with CLONE_EMPTY_MNT_NS of its root
// mount alone), into which new_fs's root and working directory move; or an error pointer.
mnt_namespace *copy_mnt_ns(u64 flags, mnt_namespace *ns, user_namespace *user_ns, fs_struct *new_fs);
// References; the last put unmounts the whole tree.  The initial namespace is not counted.
inline void get_mnt_ns(mnt_namespace *ns) { ns_ref_get(&ns->ns); }
void put_mnt_ns(mnt_namespace *ns);
// The next or previous namespace in creation order that the caller administers, referenced,
// or an error pointer at the end.
mnt_namespace *get_sequential_mnt_ns(mnt_namespace *ns, bool previous);

} // namespace vorel

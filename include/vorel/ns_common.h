// The part every kind of namespace embeds (kernel/nsproxy.cpp, kernel/nstree.cpp).  Namespaces
// are told apart by their 64-bit unique id, never by the record's address (a record may be
// freed and its memory used again).  The initial namespaces have the ids 1 to 8 and the inode
// numbers 0xeffffff8 to 0xefffffff; their counts are never changed and they are never freed.
//
// Each namespace sits in three trees ordered by id, each a red-black tree with an id-ordered
// list beside it: its kind's, the unified tree of all namespaces, and its owning user
// namespace's tree of the namespaces it owns.  The trees change under one global sequence lock;
// readers search under RCU and retry when the sequence moved.
//
// The active count follows whether anything uses the namespace (tasks, credentials, and the
// active namespaces it owns): a count going from 0 to 1 takes one on the owner, one going to 0
// drops it, up the owner chain.  An inactive namespace is not listed or looked up by id.
#pragma once

#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/rbtree.h>
#include <vorel/refcount.h>
#include <vorel/types.h>

namespace vorel {

struct dentry;
struct task_struct;
struct nsset;
struct user_namespace;
struct namespace_common;

// The type values of the kinds (the clone flag that makes one).
constexpr u32 NS_TYPE_TIME = 0x00000080;
constexpr u32 NS_TYPE_MNT = 0x00020000;
constexpr u32 NS_TYPE_CGROUP = 0x02000000;
constexpr u32 NS_TYPE_UTS = 0x04000000;
constexpr u32 NS_TYPE_IPC = 0x08000000;
constexpr u32 NS_TYPE_USER = 0x10000000;
constexpr u32 NS_TYPE_PID = 0x20000000;
constexpr u32 NS_TYPE_NET = 0x40000000;
// Every kind; the kinds a proxy holds (all but user).
constexpr u32 CLONE_NS_ALL = 0x7e020080;
constexpr u32 CLONE_NS_PROXY = 0x6e020080;

// The highest id of an initial namespace; the first id a new one gets.
constexpr u64 NS_LAST_INIT_ID = 8;
constexpr u64 NS_FIRST_NEW_ID = 9;

// The inode numbers of the eight initial namespace files.
constexpr u32 IPC_NS_INIT_INO = 0xefffffff;
constexpr u32 UTS_NS_INIT_INO = 0xeffffffe;
constexpr u32 USER_NS_INIT_INO = 0xeffffffd;
constexpr u32 PID_NS_INIT_INO = 0xeffffffc;
constexpr u32 CGROUP_NS_INIT_INO = 0xeffffffb;
constexpr u32 TIME_NS_INIT_INO = 0xeffffffa;
constexpr u32 NET_NS_INIT_INO = 0xeffffff9;
constexpr u32 MNT_NS_INIT_INO = 0xeffffff8;
// Their ids.
constexpr u64 IPC_NS_INIT_ID = 1;
constexpr u64 UTS_NS_INIT_ID = 2;
constexpr u64 USER_NS_INIT_ID = 3;
constexpr u64 PID_NS_INIT_ID = 4;
constexpr u64 CGROUP_NS_INIT_ID = 5;
constexpr u64 TIME_NS_INIT_ID = 6;
constexpr u64 NET_NS_INIT_ID = 7;
constexpr u64 MNT_NS_INIT_ID = 8;

// One kind's operations.
struct ns_operations {
    const char *name;      // "user", "pid", ...
    const char *link_name; // the name the file refers to when it differs (null: name)
    namespace_common *(*get)(task_struct *task);
    void (*put)(namespace_common *ns);
    int (*install)(nsset *nsset, namespace_common *ns);
    user_namespace *(*owner)(namespace_common *ns);
    namespace_common *(*get_parent)(namespace_common *ns);
};

// A namespace's place in one tree: the tree node and the link in the id-ordered list.
struct ns_tree_node {
    rbtree_node rb;
    list_head list;
};
// A tree of namespaces by id, with the id-ordered list of its members.
struct ns_tree_root {
    rbtree_root rb;
    list_head list;
};

struct namespace_common {
    refcount_t count;             // references (1 at creation)
    u32 ns_type;                  // the kind's type value
    dentry *stashed;              // the namespace file's dentry (nsfs), null at creation
    const ns_operations *ops;
    u32 inum;                     // inode number of the namespace file
    u32 reserved;
    u64 ns_id;
    atomic_t active;              // active users (1 for an initial namespace)
    ns_tree_node ns_type_node;    // in the kind's tree
    ns_tree_node ns_unified_node; // in the tree of all namespaces
    ns_tree_node ns_owner_node;   // in the owner's tree
    ns_tree_root ns_owner_tree;   // the namespaces this one owns (user namespaces)
};

// The common part of an initial namespace, for its static record: its links are made when it
// enters the trees at start-up.
#define NS_COMMON_INIT(type, id, ino, operations)                                                  \
    {.count = REFCOUNT_INIT(1), .ns_type = (type), .stashed = nullptr, .ops = (operations), .inum = (ino),           \
     .reserved = 0, .ns_id = (id), .active = ATOMIC_INIT(1), .ns_type_node = {}, .ns_unified_node = {},            \
     .ns_owner_node = {}, .ns_owner_tree = {}}

// Whether the namespace is one of the eight initial ones (never counted, never freed).
inline bool is_initial_namespace(const namespace_common *ns) { return ns->ns_id && ns->ns_id <= NS_LAST_INIT_ID; }

// The common part of a new namespace: one reference, no stashed dentry, the kind's operations,
// the given inode number or a new one (0 asks for one), id 0 until the tree gives it one,
// inactive, on no tree.  0 or the inode-number allocator's error.
int __ns_common_init(namespace_common *ns, u32 type, const ns_operations *ops, u32 inum);
// Gives the inode number back.
void __ns_common_free(namespace_common *ns);
// The active count: a non-initial namespace's count up or down, carried up the owner chain
// whenever a count leaves or reaches 0.
void __ns_ref_active_get(namespace_common *ns);
void __ns_ref_active_put(namespace_common *ns);
inline bool ns_ref_active_read(const namespace_common *ns) { return atomic_read(&ns->active) > 0; }
// The owning user namespace's common part (null for the initial user namespace).
namespace_common *ns_owner(namespace_common *ns);
// Takes and drops a reference (none on an initial namespace); the last put is the kind's.
inline void ns_ref_get(namespace_common *ns)
{
    if (!is_initial_namespace(ns))
        refcount_inc(&ns->count);
}
void ns_put(namespace_common *ns);

// ---- the trees ---------------------------------------------------------------------------------

struct ns_tree {
    ns_tree_root root;
    u32 type; // 0 for the unified tree
};

// The tree of a kind (null for an unknown type), and the unified tree.
ns_tree *ns_tree_from_type(u32 type);
extern ns_tree ns_unified_tree;

// Assigns id, or the next value of the global id counter when id is 0; the id.
u64 __ns_tree_gen_id(namespace_common *ns, u64 id);
// Enters the namespace in its kind's tree (tree null) or in tree, in the unified tree and in its
// owner's tree; removal takes it out of all three.
void __ns_tree_add_raw(namespace_common *ns, ns_tree *tree);
void __ns_tree_remove(namespace_common *ns, ns_tree *tree);
inline void ns_tree_add(namespace_common *ns) { __ns_tree_add_raw(ns, nullptr); }
inline void ns_tree_remove(namespace_common *ns) { __ns_tree_remove(ns, nullptr); }
// Under RCU: the active namespace with the id in the kind's tree (type 0: any kind), or null.
namespace_common *ns_tree_lookup_rcu(u64 id, u32 type);
// Under RCU: the neighbour in id order in the tree (the unified tree when tree is null), the
// previous one or the next, or an error pointer (-ENOENT) at the end.
namespace_common *__ns_tree_adjoined_rcu(namespace_common *ns, ns_tree *tree, bool previous);
// Enters the eight initial namespaces in the trees (start-up).
void ns_tree_init_initial();

} // namespace vorel

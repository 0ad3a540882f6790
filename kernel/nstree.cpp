// The namespace trees (see ns_common.h): one per kind and one of all namespaces, each a
// red-black tree by id with the id-ordered list beside it, plus each user namespace's tree of
// what it owns.  Writers hold the tree sequence lock with preemption off; readers walk under
// RCU and start again when the sequence moved while they looked.
#include <asm/ptrace.h>
#include <vorel/bug.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/mm.h>
#include <vorel/ns_common.h>
#include <vorel/nsproxy.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/sched.h>
#include <vorel/uaccess.h>
#include <vorel/cgroup_namespace.h>
#include <vorel/ipc_namespace.h>
#include <vorel/mnt_namespace.h>
#include <vorel/net_namespace.h>
#include <vorel/time_namespace.h>
#include <vorel/utsname.h>
#include <vorel/rcupdate.h>
#include <vorel/seqlock.h>
#include <vorel/user_namespace.h>

namespace vorel {

namespace {

DEFINE_SEQLOCK(ns_tree_lock);

// The last id handed out; the first new namespace gets NS_FIRST_NEW_ID.
constinit u64 ns_id_counter = NS_LAST_INIT_ID;

#define NS_TREE_INIT(name, kind) {.root = {.rb = {}, .list = LIST_HEAD_INIT(name.root.list)}, .type = (kind)}

constinit ns_tree time_ns_tree = NS_TREE_INIT(time_ns_tree, NS_TYPE_TIME);
constinit ns_tree mnt_ns_tree = NS_TREE_INIT(mnt_ns_tree, NS_TYPE_MNT);
constinit ns_tree cgroup_ns_tree = NS_TREE_INIT(cgroup_ns_tree, NS_TYPE_CGROUP);
constinit ns_tree uts_ns_tree = NS_TREE_INIT(uts_ns_tree, NS_TYPE_UTS);
constinit ns_tree ipc_ns_tree = NS_TREE_INIT(ipc_ns_tree, NS_TYPE_IPC);
constinit ns_tree user_ns_tree = NS_TREE_INIT(user_ns_tree, NS_TYPE_USER);
constinit ns_tree pid_ns_tree = NS_TREE_INIT(pid_ns_tree, NS_TYPE_PID);
constinit ns_tree net_ns_tree = NS_TREE_INIT(net_ns_tree, NS_TYPE_NET);

// A namespace's three nodes: in its kind's tree, in the unified tree, in its owner's tree.
enum class slot { kind, unified, owner };

ns_tree_node *node_of(namespace_common *ns, slot sl)
{
    switch (sl) {
    case slot::kind: return &ns->ns_type_node;
    case slot::unified: return &ns->ns_unified_node;
    case slot::owner: break;
    }
    return &ns->ns_owner_node;
}

namespace_common *ns_of(ns_tree_node *node, slot sl)
{
    switch (sl) {
    case slot::kind: return container_of(node, namespace_common, ns_type_node);
    case slot::unified: return container_of(node, namespace_common, ns_unified_node);
    case slot::owner: break;
    }
    return container_of(node, namespace_common, ns_owner_node);
}

// Links ns's node of slot m into root in id order (ids are unique).
void tree_insert(ns_tree_root *root, namespace_common *ns, slot m)
{
    ns_tree_node *node = node_of(ns, m);
    rbtree_node **link = &root->rb.node, *parent = nullptr;
    ns_tree_node *prev = nullptr; // the nearest node below ns's id: the list goes on after it
    while (*link) {
        parent = *link;
        ns_tree_node *other = container_of(parent, ns_tree_node, rb);
        if (ns->ns_id < ns_of(other, m)->ns_id) {
            link = &parent->left;
        } else {
            prev = other;
            link = &parent->right;
        }
    }
    rb_link_node_rcu(&node->rb, parent, link);
    rb_insert_color(&node->rb, &root->rb);
    list_add_rcu(&node->list, prev ? &prev->list : &root->list);
}

void tree_erase(ns_tree_root *root, ns_tree_node *node)
{
    rb_erase(&node->rb, &root->rb);
    RB_CLEAR_NODE(&node->rb);
    list_del_rcu(&node->list);
}

// The owner's tree of what it owns (its list made on first use: the initial user namespace is
// a static record), or null for the initial user namespace itself.
ns_tree_root *owner_tree(namespace_common *ns)
{
    namespace_common *owner = ns_owner(ns);
    if (!owner)
        return nullptr;
    if (!owner->ns_owner_tree.list.next)
        INIT_LIST_HEAD(&owner->ns_owner_tree.list);
    return &owner->ns_owner_tree;
}

// Under RCU: the namespace with the id in the tree whose members use node m, or null.
namespace_common *tree_search(ns_tree_root *root, u64 id, slot m)
{
    namespace_common *found;
    unsigned seq;
    do {
        seq = read_seqbegin(&ns_tree_lock);
        found = nullptr;
        rbtree_node *n = READ_ONCE(root->rb.node);
        while (n) {
            namespace_common *ns = ns_of(container_of(n, ns_tree_node, rb), m);
            if (id < ns->ns_id) {
                n = READ_ONCE(n->left);
            } else if (id > ns->ns_id) {
                n = READ_ONCE(n->right);
            } else {
                found = ns;
                break;
            }
        }
    } while (read_seqretry(&ns_tree_lock, seq));
    return found;
}

slot member_of(ns_tree *tree) { return tree == &ns_unified_tree ? slot::unified : slot::kind; }

} // namespace

constinit ns_tree ns_unified_tree = NS_TREE_INIT(ns_unified_tree, 0);

ns_tree *ns_tree_from_type(u32 type)
{
    switch (type) {
    case NS_TYPE_TIME: return &time_ns_tree;
    case NS_TYPE_MNT: return &mnt_ns_tree;
    case NS_TYPE_CGROUP: return &cgroup_ns_tree;
    case NS_TYPE_UTS: return &uts_ns_tree;
    case NS_TYPE_IPC: return &ipc_ns_tree;
    case NS_TYPE_USER: return &user_ns_tree;
    case NS_TYPE_PID: return &pid_ns_tree;
    case NS_TYPE_NET: return &net_ns_tree;
    }
    return nullptr;
}

u64 __ns_tree_gen_id(namespace_common *ns, u64 id)
{
    if (!id) {
        write_seqlock(&ns_tree_lock);
        id = ++ns_id_counter;
        write_sequnlock(&ns_tree_lock);
    }
    ns->ns_id = id;
    return id;
}

void __ns_tree_add_raw(namespace_common *ns, ns_tree *tree)
{
    if (!tree)
        tree = ns_tree_from_type(ns->ns_type);
    BUG_ON(!tree || !ns->ns_id);
    if (!ns->ns_owner_tree.list.next) // a static record's own tree, made on its first entry
        INIT_LIST_HEAD(&ns->ns_owner_tree.list);
    ns_tree_root *owner = owner_tree(ns);
    write_seqlock(&ns_tree_lock);
    tree_insert(&tree->root, ns, slot::kind);
    tree_insert(&ns_unified_tree.root, ns, slot::unified);
    if (owner)
        tree_insert(owner, ns, slot::owner);
    write_sequnlock(&ns_tree_lock);
}

void __ns_tree_remove(namespace_common *ns, ns_tree *tree)
{
    if (!tree)
        tree = ns_tree_from_type(ns->ns_type);
    write_seqlock(&ns_tree_lock);
    tree_erase(&tree->root, &ns->ns_type_node);
    tree_erase(&ns_unified_tree.root, &ns->ns_unified_node);
    if (ns_tree_root *owner = owner_tree(ns))
        tree_erase(owner, &ns->ns_owner_node);
    write_sequnlock(&ns_tree_lock);
}

namespace_common *ns_tree_lookup_rcu(u64 id, u32 type)
{
    ns_tree *tree = type ? ns_tree_from_type(type) : &ns_unified_tree;
    if (!tree)
        return nullptr;
    namespace_common *found = tree_search(&tree->root, id, member_of(tree));
    return found && ns_ref_active_read(found) ? found : nullptr;
}

// ---- listns ------------------------------------------------------------------------------------

namespace {

// Under RCU: the first member of root (its members use node m) whose id is above id, or null.
namespace_common *tree_lower_bound(ns_tree_root *root, u64 id, slot m)
{
    namespace_common *found;
    unsigned seq;
    do {
        seq = read_seqbegin(&ns_tree_lock);
        found = nullptr;
        rbtree_node *n = READ_ONCE(root->rb.node);
        while (n) {
            namespace_common *ns = ns_of(container_of(n, ns_tree_node, rb), m);
            if (ns->ns_id > id) {
                found = ns;
                n = READ_ONCE(n->left);
            } else {
                n = READ_ONCE(n->right);
            }
        }
    } while (read_seqretry(&ns_tree_lock, seq));
    return found;
}

// Whether ns is one the caller uses: its user namespace, active pid namespace, or one of its
// proxy's.
bool is_current_namespace(const namespace_common *ns)
{
    if (ns == &current_user_ns()->ns || ns == &task_active_pid_ns(current)->ns)
        return true;
    const nsproxy *p = current->nsproxy;
    const namespace_common *mine[] = {&p->uts_ns->ns, &p->ipc_ns->ns, &p->mnt_ns->ns, &p->pid_ns_for_children->ns,
                                      &p->net_ns->ns, &p->time_ns->ns, &p->time_ns_for_children->ns, &p->cgroup_ns->ns};
    for (const namespace_common *m : mine)
        if (m == ns)
            return true;
    return false;
}

// A reference for the walk (none is counted on an initial namespace); false once it is dying.
bool walk_get(namespace_common *ns) { return is_initial_namespace(ns) || refcount_inc_not_zero(&ns->count); }

} // namespace

long sys_listns(const ns_id_req *ureq, u64 *ids, size_t nr_ids, unsigned flags)
{
    if (flags)
        return -EINVAL;
    if (nr_ids > LISTNS_MAX_IDS)
        return -EOVERFLOW;
    if (!access_ok(ids, nr_ids * sizeof(u64)))
        return -EFAULT;
    u32 size;
    if (copy_from_user(&size, ureq, sizeof(size)))
        return -EFAULT;
    if (size > PAGE_SIZE)
        return -E2BIG;
    if (size < sizeof(ns_id_req))
        return -EINVAL;
    if (size > sizeof(ns_id_req)) {
        int zero = check_zeroed_user(reinterpret_cast<const u8 *>(ureq) + sizeof(ns_id_req), size - sizeof(ns_id_req));
        if (zero < 0)
            return zero;
        if (!zero)
            return -E2BIG;
    }
    ns_id_req req;
    if (copy_from_user(&req, ureq, sizeof(req)))
        return -EFAULT;
    if (req.spare)
        return -EINVAL;
    if (req.ns_type & ~CLONE_NS_ALL)
        return -EOPNOTSUPP;

    // The owner whose namespaces are listed, referenced.
    user_namespace *owner = nullptr;
    if (req.user_ns_id == LISTNS_CURRENT_USER) {
        owner = get_user_ns(current_user_ns());
    } else if (req.user_ns_id) {
        rcu_read_lock();
        namespace_common *found = ns_tree_lookup_rcu(req.user_ns_id, NS_TYPE_USER);
        if (found && walk_get(found))
            owner = container_of(found, user_namespace, ns);
        rcu_read_unlock();
        if (!owner)
            return -EINVAL;
    }

    ns_tree_root *root;
    slot m;
    if (owner) {
        root = &owner->ns.ns_owner_tree;
        m = slot::owner;
    } else if (req.ns_type && !(req.ns_type & (req.ns_type - 1))) {
        root = &ns_tree_from_type(req.ns_type)->root;
        m = slot::kind;
    } else {
        root = &ns_unified_tree.root;
        m = slot::unified;
    }
    const bool see_all = may_see_all_namespaces();

    long written = 0;
    namespace_common *held = nullptr; // the member the walk stands on, referenced
    rcu_read_lock();
    list_head *pos;
    if (req.ns_id) {
        namespace_common *first = root->list.next ? tree_lower_bound(root, req.ns_id, m) : nullptr;
        if (!first || !ns_ref_active_read(first)) {
            rcu_read_unlock();
            written = -ENOENT;
            goto out;
        }
        pos = &node_of(first, m)->list;
    } else {
        pos = root->list.next ? READ_ONCE(root->list.next) : &root->list;
    }
    while (written < long(nr_ids) && pos != &root->list) {
        namespace_common *ns = ns_of(container_of(pos, ns_tree_node, list), m);
        bool listed = (!req.ns_type || (ns->ns_type & req.ns_type)) && ns_ref_active_read(ns) &&
                      (see_all || is_current_namespace(ns)) && walk_get(ns);
        if (listed) {
            // The copy may fault: out of the read side, the member held in its place.
            rcu_read_unlock();
            if (held)
                ns_put(held);
            held = ns;
            u64 id = ns->ns_id;
            if (copy_to_user(ids + written, &id, sizeof(id))) {
                written = -EFAULT;
                goto out;
            }
            written++;
            rcu_read_lock();
        }
        pos = READ_ONCE(pos->next);
    }
    rcu_read_unlock();
out:
    if (held)
        ns_put(held);
    put_user_ns(owner);
    return written;
}

long sys_listns(const pt_regs *r)
{
    return sys_listns(reinterpret_cast<const ns_id_req *>(r->gpr[3]), reinterpret_cast<u64 *>(r->gpr[4]),
                      size_t(r->gpr[5]), unsigned(r->gpr[6]));
}

namespace_common *__ns_tree_adjoined_rcu(namespace_common *ns, ns_tree *tree, bool previous)
{
    if (!tree)
        tree = &ns_unified_tree;
    slot m = member_of(tree);
    ns_tree_node *node = node_of(ns, m);
    list_head *next = previous ? READ_ONCE(node->list.prev) : READ_ONCE(node->list.next);
    if (next == &tree->root.list)
        return static_cast<namespace_common *>(ERR_PTR(-ENOENT));
    return ns_of(container_of(next, ns_tree_node, list), m);
}

} // namespace vorel

// Network namespaces: the ordered list of per-namespace operations with their data slots,
// creation at clone, unshare and setns, counting, the batched cleanup on the "netns" queue,
// peer ids, the lookups by descriptor, process and id, and the "net" namespace-file operations.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/key.h>
#include <vorel/net_generic.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/nlattr.h>
#include <vorel/nsproxy.h>
#include <vorel/panic.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/proc_ns.h>
#include <vorel/random.h>
#include <vorel/rtnetlink.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>
#include <vorel/workqueue.h>

namespace vorel {

// Declared ahead because the initializer of init_net takes its address. The extern also gives the
// later const definition external linkage, which a namespace-scope const would not have by
// default.
extern const ns_operations netns_operations;

// Every registered record: subsystem records first, then device records from first_device.
static constinit list_head pernet_list = LIST_HEAD_INIT(pernet_list);
// Equal to &pernet_list while no device record exists. Subsystem records are inserted just before
// this position, which keeps them ahead of the device records.
static constinit list_head *first_device = &pernet_list;

constinit list_head net_namespace_list = LIST_HEAD_INIT(net_namespace_list);
// Guards membership of net_namespace_list: setup_net and cleanup_net write it, while the walks
// that register records or drop peer ids read it.
constinit rwsem net_rwsem = __RWSEM_INITIALIZER(net_rwsem);
// Held for read while one namespace runs its hooks in setup_net or cleanup_net, and for write
// while the record list changes. A namespace therefore sees the same records through the whole of
// its setup.
constinit rwsem pernet_ops_rwsem = __RWSEM_INITIALIZER(pernet_ops_rwsem);
constinit workqueue *netns_wq = nullptr;
// The worker running cleanup_net, set for the length of that run and null otherwise.
constinit task_struct *cleanup_net_task = nullptr;

// Slot numbers, from 3; the slot count of data arrays allocated from now on.
static constinit ida net_generic_ids = IDA_INIT(net_generic_ids);
// It only grows. 13 covers slots 0 to 12, so ids 3 to 12 fit before a longer array is needed.
static constinit unsigned int max_gen_ptrs = 13;

static constinit kmem_cache *net_cachep = nullptr;
// The two lists are separate stages: cleanup_list holds namespaces whose hooks must still be
// undone, net_free_list holds records whose last passive reference is gone. One work item serves
// both.
static constinit llist_head cleanup_list = LLIST_HEAD_INIT(cleanup_list);
static constinit llist_head net_free_list = LLIST_HEAD_INIT(net_free_list);
static void cleanup_net(work_item *work);
static void rtnl_net_notifyid(net *n, int cmd, int id, u32 portid, const nlmsghdr *nlh, gfp_t gfp);
static constinit DECLARE_WORK(net_cleanup_work, cleanup_net);

// The key domain of the initial namespace.
constinit key_domain_tag init_net_key_domain = {.rcu = {}, .usage = REFCOUNT_INIT(1), .removed = false};

// The initial namespace is static storage, so net_free must not give it to the slab cache. Its
// slot array, salt, id table and lock are filled in by net_ns_init before its hooks run.
constinit net init_net = {
    .passive_refs = REFCOUNT_INIT(1),
    .dev_list_gen = 1,
    .last_ifindex = 0,
    .netns_link = LIST_HEAD_INIT(init_net.netns_link),
    .exit_link = LIST_HEAD_INIT(init_net.exit_link),
    .free_link = {},
    .cleanup_link = {},
    .ptype_all = LIST_HEAD_INIT(init_net.ptype_all),
    .ptype_specific = LIST_HEAD_INIT(init_net.ptype_specific),
    .keys_tag = &init_net_key_domain,
    .owner_user_ns = &init_user_ns,
    .count_charge = nullptr,
    .peer_ids = IDR_INIT(init_net.peer_ids),
    .nsid_lock = {},
    .ns = NS_COMMON_INIT(NS_TYPE_NET, NET_NS_INIT_ID, NET_NS_INIT_INO, &netns_operations),
    .hash_salt = 0,
    .dying = false,
    .somaxconn = 4096,
    .txq_reselection = 1000,
    .optmem_max = 131072,
    .txrehash = 1,
    .tstamp_allow_data = 1,
    .bypass_prot_mem = 0,
    .data_slots = nullptr,
    .cookie = NET_NS_INIT_ID,
    .ra_mutex = __MUTEX_INITIALIZER(init_net.ra_mutex),
    .ipv4 = {},
    .sysctls = {},
    .core_hdr = nullptr,
    .proc_net = nullptr,
    .proc_net_stat = nullptr,
    .rtnl = nullptr,
};

// ---- data slots ----------------------------------------------------------------------------------

pernet_data *net_alloc_generic()
{
    // Read once so that the allocated size and len agree. copy_net_ns calls this without
    // pernet_ops_rwsem, so the maximum may rise meanwhile; net_assign_generic then replaces the
    // array that came out too short.
    unsigned int n = max_gen_ptrs;
    auto *ng = static_cast<pernet_data *>(kzalloc(n * sizeof(void *), GFP_KERNEL));
    if (ng)
        ng->len = n;
    return ng;
}

static void free_generic_rcu(rcu_head *head) { kfree(container_of(head, pernet_data, rcu)); }

// Stores data in slot id, replacing the array when it is too short. With len 13 and id 13 the test
// fails, a new array of at least 14 slots is allocated, the ten pointers of ids 3 to 12 are copied
// and slot 13 is set.
static int net_assign_generic(net *net, unsigned int id, void *data)
{
    // A smaller id would overwrite the header that shares the array's first slots.
    BUG_ON(id < MIN_PERNET_OPS_ID);
    pernet_data *old_ng = net->data_slots;
    if (old_ng->len > id) {
        pernet_slots(old_ng)[id] = data;
        return 0;
    }
    pernet_data *ng = net_alloc_generic();
    if (!ng)
        return -ENOMEM;
    // The slots below 3 are the header: only the subsystems' ones are copied.
    memcpy(&pernet_slots(ng)[MIN_PERNET_OPS_ID], &pernet_slots(old_ng)[MIN_PERNET_OPS_ID],
           (old_ng->len - MIN_PERNET_OPS_ID) * sizeof(void *));
    // The slot is filled before the array is published, so a reader that sees the new array also
    // sees its data. Readers may still be using the old one, which is why it is freed after a
    // grace period.
    pernet_slots(ng)[id] = data;
    rcu_assign_pointer(net->data_slots, ng);
    call_rcu(&old_ng->rcu, free_generic_rcu);
    return 0;
}

// Runs one record's setup for one namespace. The data is stored in its slot before init is called,
// so the hook can look it up. On failure nothing of this record remains, and callers undo only the
// records or namespaces that succeeded earlier.
static int ops_init(const pernet_operations *ops, net *net)
{
    void *data = nullptr;
    int err = -ENOMEM;
    // A record without an id has no data, and only its init hook, if there is one, runs.
    if (ops->id) {
        data = kzalloc(ops->size, GFP_KERNEL);
        if (!data)
            return err;
        err = net_assign_generic(net, *ops->id, data);
        if (err)
            goto free;
    }
    err = 0;
    if (ops->init)
        err = ops->init(net);
    if (!err)
        return 0;
    // The slot is cleared before the data is freed so that it does not keep a dangling pointer. A
    // failed net_assign_generic jumps past this, as it stored nothing.
    if (ops->id)
        pernet_slots(net->data_slots)[*ops->id] = nullptr;
free:
    kfree(data);
    return err;
}

// ---- the undo sequence ---------------------------------------------------------------------------

static pernet_operations *ops_of(list_head *p) { return container_of(p, pernet_operations, list); }

// The exit hooks of the records before from (all with from the list head), last first, over
// the namespaces of net_exit_list: every pre_exit, a grace period, the exit_rtnl hooks, every
// exit and exit_batch, then the data.
static void ops_undo_list(list_head *ops_list, list_head *from, list_head *net_exit_list, bool expedite)
{
    bool hold_rtnl = false;
    // The walk starts before from, which itself is left out. With from equal to the list head it
    // covers the whole list; with from at the first record the loops do nothing.
    for (list_head *p = from->prev; p != ops_list; p = p->prev) {
        pernet_operations *ops = ops_of(p);
        if (ops->pre_exit) {
            for (net *n : list_entries(net_exit_list, &net::exit_link))
                ops->pre_exit(n);
        }
        // Remembers whether some record has an exit_rtnl hook, so that the RTNL lock is taken only
        // when there is work for it.
        hold_rtnl |= ops->exit_rtnl != nullptr;
    }
    // The namespaces' users found through RCU are gone after this.
    if (expedite)
        synchronize_rcu_expedited();
    else
        synchronize_rcu();
    if (hold_rtnl) {
        // The devices the hooks collect are unregistered in one batch.
        LIST_HEAD(dev_kill_list);
        rtnl_lock();
        for (list_head *p = from->prev; p != ops_list; p = p->prev) {
            pernet_operations *ops = ops_of(p);
            if (!ops->exit_rtnl)
                continue;
            for (net *n : list_entries(net_exit_list, &net::exit_link))
                ops->exit_rtnl(n, &dev_kill_list);
        }
        unregister_netdevice_many(&dev_kill_list);
        rtnl_unlock();
    }
    // Within a record, exit runs for each namespace before exit_batch gets the whole list, and
    // both finish before the previous record starts. Later records may depend on earlier ones, so
    // the order is the reverse of setup.
    for (list_head *p = from->prev; p != ops_list; p = p->prev) {
        pernet_operations *ops = ops_of(p);
        if (ops->exit) {
            for (net *n : list_entries(net_exit_list, &net::exit_link))
                ops->exit(n);
        }
        if (ops->exit_batch)
            ops->exit_batch(net_exit_list);
    }
    // A separate last pass: the data stays valid until every record's exit hooks have run, since a
    // hook may still read its own slot or that of another record.
    for (list_head *p = from->prev; p != ops_list; p = p->prev) {
        pernet_operations *ops = ops_of(p);
        if (!ops->id)
            continue;
        for (net *n : list_entries(net_exit_list, &net::exit_link))
            kfree(net_generic(n, *ops->id));
    }
}

// The undo sequence of one record alone (already off the list).
static void ops_undo_single(pernet_operations *ops, list_head *net_exit_list)
{
    // ops_undo_list works on a list, so the record is linked into a temporary one through its own
    // link. It must be off pernet_list by then, or that list would be corrupted.
    LIST_HEAD(ops_list);
    list_add(&ops->list, &ops_list);
    ops_undo_list(&ops_list, &ops_list, net_exit_list, false);
    list_del(&ops->list);
}

// ---- setting up and counting -----------------------------------------------------------------------

static void preinit_fields(net *net, user_namespace *user_ns)
{
    refcount_set(&net->passive_refs, 1);
    net->dev_list_gen = 1;
    net->last_ifindex = 0;
    INIT_LIST_HEAD(&net->netns_link);
    INIT_LIST_HEAD(&net->exit_link);
    INIT_LIST_HEAD(&net->ptype_all);
    INIT_LIST_HEAD(&net->ptype_specific);
    // This reference is dropped by put_user_ns, either at the end of cleanup_net or in the failure
    // path of copy_net_ns.
    net->owner_user_ns = get_user_ns(user_ns);
    idr_init(&net->peer_ids);
    spin_lock_init(&net->nsid_lock);
    net->hash_salt = get_random_u32();
    net->dying = false;
    net->somaxconn = 4096;
    net->txq_reselection = 1000; // jiffies at 1000 a second
    net->optmem_max = 131072;
    net->txrehash = 1;
    net->tstamp_allow_data = 1;
    net->bypass_prot_mem = 0;
    mutex_init(&net->ra_mutex);
}

// The namespace's hooks in list order; on the first failure the undo of the ones that ran.
static int setup_net(net *net)
{
    // The initial namespace has a fixed cookie; any other gets a freshly generated id.
    net->cookie = net == &init_net ? NET_NS_INIT_ID : __ns_tree_gen_id(&net->ns, 0);
    list_head *p;
    int error = 0;
    for (p = pernet_list.next; p != &pernet_list; p = p->next) {
        error = ops_init(ops_of(p), net);
        if (error < 0)
            break;
    }
    if (error < 0) {
        LIST_HEAD(net_exit_list);
        list_add(&net->exit_link, &net_exit_list);
        // p is the record that failed and has already cleaned up after itself in ops_init. If C
        // fails in the order A, B, C, the undo runs for B and then A.
        ops_undo_list(&pernet_list, p, &net_exit_list, false);
        list_del_init(&net->exit_link);
        // Waits for RCU callbacks the undone hooks may have queued, before the caller goes on to
        // release the namespace.
        rcu_barrier();
        return error;
    }
    // The namespace joins the list only after all its hooks succeeded, so walkers of the list do
    // not meet a half-built one. Adding at the tail matters to unhash_nsid, which stops at a
    // remembered last entry.
    down_write(&net_rwsem);
    list_add_tail_rcu(&net->netns_link, &net_namespace_list);
    up_write(&net_rwsem);
    if (net != &init_net)
        ns_tree_add(&net->ns);
    return 0;
}

static void net_free(net *net)
{
    if (net != &init_net)
        kmem_cache_free(net_cachep, net);
}

// The cleanup run frees records on the free list after its barrier; a run is queued when the
// list was empty, so a record freed outside a cleanup does not wait for another namespace.
void net_passive_dec(net *net)
{
    // The passive count keeps only the record's memory and is separate from the count taken by
    // get_net, whose end leads to cleanup_net. The last passive reference hands the slot array to
    // RCU and the record to the free list.
    if (!refcount_dec_and_test(&net->passive_refs))
        return;
    pernet_data *ng = net->data_slots;
    net->data_slots = nullptr;
    if (ng)
        call_rcu(&ng->rcu, free_generic_rcu);
    if (llist_add(&net->free_link, &net_free_list) && netns_wq)
        queue_work(netns_wq, &net_cleanup_work);
}

// A null pointer is accepted and ignored.
void net_drop_ns(void *ns)
{
    if (ns)
        net_passive_dec(to_net_ns(static_cast<namespace_common *>(ns)));
}

// Without the flag the caller gets another reference to old. Otherwise the new namespace is
// charged to the user, allocated, initialised and run through the hooks, and each failure gives
// back what was taken so far. The result is a namespace or an error pointer, not null.
net *copy_net_ns(u64 flags, user_namespace *user_ns, net *old)
{
    if (!(flags & CLONE_NEW_NET_NS))
        return get_net(old);
    ::vorel::ucounts *uc = inc_ucount(user_ns, current_euid(), UCOUNT_NET_NAMESPACES);
    if (!uc)
        return ERR_PTR<net>(-ENOSPC);
    int rv = -ENOMEM;
    pernet_data *ng = net_alloc_generic();
    net *n = ng ? static_cast<net *>(kmem_cache_zalloc(net_cachep, GFP_KERNEL)) : nullptr;
    key_domain_tag *tag = n ? static_cast<key_domain_tag *>(kzalloc(sizeof(key_domain_tag), GFP_KERNEL)) : nullptr;
    // Each allocation is tried only if the one before succeeded, so a non-null tag proves all
    // three. In the failure path kfree accepts a null ng.
    if (!tag) {
        if (n)
            kmem_cache_free(net_cachep, n);
        kfree(ng);
        dec_ucount(uc, UCOUNT_NET_NAMESPACES);
        return ERR_PTR<net>(-ENOMEM);
    }
    refcount_set(&tag->usage, 1);
    n->keys_tag = tag;
    rcu_assign_pointer(n->data_slots, ng);
    rv = __ns_common_init(&n->ns, NS_TYPE_NET, &netns_operations, 0);
    // preinit_fields has not run yet, so there is no user namespace reference or passive count to
    // drop and the pieces are freed directly.
    if (rv) {
        kfree(tag);
        kfree(ng);
        kmem_cache_free(net_cachep, n);
        dec_ucount(uc, UCOUNT_NET_NAMESPACES);
        return ERR_PTR<net>(rv);
    }
    preinit_fields(n, user_ns);
    n->count_charge = uc;
    // The wait can be ended by a fatal signal; setup_net is then skipped and the negative result
    // takes the same failure path as a failed hook.
    rv = down_read_killable(&pernet_ops_rwsem);
    if (rv == 0) {
        rv = setup_net(n);
        up_read(&pernet_ops_rwsem);
    }
    // setup_net has already undone its hooks. What is left is the common part, the key domain, the
    // user namespace reference and the passive count of 1, whose drop sends the record through the
    // free list instead of freeing it here.
    if (rv < 0) {
        __ns_common_free(&n->ns);
        key_remove_domain(n->keys_tag);
        put_user_ns(user_ns);
        net_passive_dec(n);
        dec_ucount(uc, UCOUNT_NET_NAMESPACES);
        return ERR_PTR<net>(rv);
    }
    return n;
}

void __put_net(net *net)
{
    // Only the first entry of an empty list queues the work: one run takes them all.
    if (llist_add(&net->cleanup_link, &cleanup_list))
        queue_work(netns_wq, &net_cleanup_work);
}

// Takes a reference only if the count has not reached 0; a namespace already on its way out gives
// -EINVAL.
net *get_net_ns(namespace_common *ns)
{
    net *n = maybe_get_net(to_net_ns(ns));
    return n ? n : ERR_PTR<net>(-EINVAL);
}

// ---- cleanup ---------------------------------------------------------------------------------------

// The id of a peer being searched for: idr_for_each stops on a nonzero answer, so id 0 answers
// the marker -1.
static int net_eq_idr(int id, void *p, void *data)
{
    if (net_eq(static_cast<net *>(p), static_cast<net *>(data)))
        return id ? id : -1;
    return 0;
}

// Turns the walk's answer into an id: 3 stays 3, the marker -1 becomes 0, and 0, meaning no match,
// becomes -1. The search is linear in the number of ids. Callers hold nsid_lock or are in an RCU
// read section.
static int __peernet2id(const net *n, net *peer)
{
    int id = idr_for_each(&n->peer_ids, net_eq_idr, peer);
    if (id > 0)
        return id;
    if (id == -1)
        return 0;
    return -1;
}

// Namespaces added behind last during the run need no visit: the dying peer's count is already 0,
// so they cannot take the reference needed to give it an id.
static void unhash_nsid(net *dying, net *last)
{
    // Every live namespace up to the last one drops the ids of the dying peer.
    down_read(&net_rwsem);
    for_each_net(tmp) {
        spin_lock_bh(&tmp->nsid_lock);
        int id = __peernet2id(tmp, dying);
        if (id >= 0)
            idr_remove(&tmp->peer_ids, unsigned(id));
        spin_unlock_bh(&tmp->nsid_lock);
        // Sent after the spinlock is released, because a GFP_KERNEL allocation may sleep.
        if (id >= 0)
            rtnl_net_notifyid(tmp, RTM_DELNSID, id, 0, nullptr, GFP_KERNEL);
        if (tmp == last)
            break;
    }
    up_read(&net_rwsem);
    // The dying namespace's own table goes last; its entries hold no references, so there is
    // nothing to put.
    spin_lock_bh(&dying->nsid_lock);
    idr_destroy(&dying->peer_ids);
    spin_unlock_bh(&dying->nsid_lock);
}

static void cleanup_net(work_item *)
{
    cleanup_net_task = current;
    // Takes the whole batch at once. The next __put_net finds an empty list and queues the work
    // again, so nothing added during this run is lost. The batch may be empty when the run was
    // queued only for the free list.
    llist_node *net_kill_list = llist_del_all(&cleanup_list);
    LIST_HEAD(net_exit_list);
    down_read(&pernet_ops_rwsem);
    down_write(&net_rwsem);
    net *last = nullptr;
    // The batch is unlinked as a whole under one write lock, so no dying namespace is visited as a
    // live one by the unhash_nsid calls below.
    for (llist_node *p = net_kill_list; p; p = p->next) {
        net *n = container_of(p, net, cleanup_link);
        ns_tree_remove(&n->ns);
        list_del_rcu(&n->netns_link);
        n->dying = true;
    }
    // Taken after the unlinking, so it is a surviving namespace. This work is what removes entries
    // from the list, so last stays on it throughout the loop below.
    if (!list_empty(&net_namespace_list))
        last = list_last_entry(&net_namespace_list, &net::netns_link);
    up_write(&net_rwsem);
    for (llist_node *p = net_kill_list; p; p = p->next) {
        net *n = container_of(p, net, cleanup_link);
        if (last)
            unhash_nsid(n, last);
        else
            idr_destroy(&n->peer_ids);
        // Appending keeps the batch order for the hooks and links the namespaces through
        // exit_link, which the exit loops and the final release below use.
        list_add_tail(&n->exit_link, &net_exit_list);
    }
    // Without a batch there is nothing to undo, and the grace period in ops_undo_list is spared.
    if (net_kill_list)
        ops_undo_list(&pernet_list, &pernet_list, &net_exit_list, true);
    up_read(&pernet_ops_rwsem);
    // The grace periods of the hooks' own callbacks end before the records go.
    rcu_barrier();
    for (llist_node *p = llist_del_all(&net_free_list); p;) {
        net *n = container_of(p, net, free_link);
        // The link lives inside the record, so the next entry is read before net_free releases it.
        p = p->next;
        net_free(n);
    }
    for (net *n : list_entries_safe(&net_exit_list, &net::exit_link)) {
        list_del_init(&n->exit_link);
        __ns_common_free(&n->ns);
        dec_ucount(n->count_charge, UCOUNT_NET_NAMESPACES);
        key_remove_domain(n->keys_tag);
        put_user_ns(n->owner_user_ns);
        // Drops the count set in preinit_fields. If it was the last one, the record goes on
        // net_free_list, which was emptied above, and a later run frees it after another barrier.
        // Other holders can keep the memory longer.
        net_passive_dec(n);
    }
    cleanup_net_task = nullptr;
}

// Taking the semaphore for write waits until the setups and cleanups holding it for read have
// finished. It does not wait for cleanup work that is queued but has not yet taken the semaphore.
void net_ns_barrier()
{
    down_write(&pernet_ops_rwsem);
    up_write(&pernet_ops_rwsem);
}

// ---- lookups ---------------------------------------------------------------------------------------

net *get_net_ns_by_fd(int fd)
{
    struct fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return ERR_PTR<net>(-EBADF);
    net *res = ERR_PTR<net>(-EINVAL);
    namespace_common *ns = proc_ns_file(fd_file(f));
    // The operations table identifies the kind of namespace. A file that is no namespace file, or
    // one of another kind, leaves the -EINVAL set above.
    if (ns && ns->ops == &netns_operations)
        res = get_net(to_net_ns(ns));
    // The file is released only after get_net, since until then it may be what keeps the namespace
    // alive.
    fdput(f);
    return res;
}

// RCU keeps the task valid while it is looked up, and the task lock keeps its nsproxy in place
// while the reference is taken. A task without an nsproxy gives -ESRCH, like a process that is not
// found.
net *get_net_ns_by_pid(int pid)
{
    net *res = ERR_PTR<net>(-ESRCH);
    rcu_read_lock();
    task_struct *tsk = find_task_by_vpid(pid);
    if (tsk) {
        task_lock(tsk);
        if (tsk->nsproxy)
            res = get_net(tsk->nsproxy->net_ns);
        task_unlock(tsk);
    }
    rcu_read_unlock();
    return res;
}

// The id table holds no reference to its peers, so the one found may already have a count of 0;
// maybe_get_net then gives null. A negative or unassigned id gives null too.
net *get_net_ns_by_id(const net *n, int id)
{
    if (id < 0)
        return nullptr;
    rcu_read_lock();
    auto *peer = static_cast<net *>(idr_find(&n->peer_ids, unsigned(id)));
    if (peer)
        peer = maybe_get_net(peer);
    rcu_read_unlock();
    return peer;
}

// ---- peer ids --------------------------------------------------------------------------------------

int peernet2id(const net *n, net *peer)
{
    rcu_read_lock();
    int id = __peernet2id(n, peer);
    rcu_read_unlock();
    return id;
}

bool peernet_has_id(const net *n, net *peer) { return peernet2id(n, peer) >= 0; }

// Returns the peer's existing id in n or gives it the lowest free one, and -1 on failure. Search
// and allocation share one hold of nsid_lock, so two callers cannot give the same peer two ids.
int peernet2id_alloc(net *n, net *peer, gfp_t gfp)
{
    if (!check_net(n))
        return -1;
    spin_lock_bh(&n->nsid_lock);
    int id = __peernet2id(n, peer);
    if (id >= 0) {
        spin_unlock_bh(&n->nsid_lock);
        return id;
    }
    // A peer whose count already reached 0 is being freed: it gets no id.
    if (!maybe_get_net(peer)) {
        spin_unlock_bh(&n->nsid_lock);
        return -1;
    }
    // The temporary reference keeps the peer from starting its cleanup before the id is in the
    // table, so unhash_nsid will find and remove it later. GFP_ATOMIC is needed because the
    // spinlock is held.
    id = idr_alloc(&n->peer_ids, peer, 0, 0, GFP_ATOMIC);
    spin_unlock_bh(&n->nsid_lock);
    put_net(peer);
    if (id < 0)
        return -1;
    // Sent outside the lock with the caller's own gfp, as the caller may not be allowed to sleep.
    rtnl_net_notifyid(n, RTM_NEWNSID, id, 0, nullptr, gfp);
    return id;
}

// Gives the ids that user and group 0 of the owning user namespace map to. An id without a mapping
// leaves the caller's value untouched, so callers must set both beforehand. A null namespace gives
// the global root ids.
void net_ns_get_ownership(const net *n, kuid_t *uid, kgid_t *gid)
{
    if (n) {
        kuid_t ns_root_uid = make_kuid(n->owner_user_ns, 0);
        kgid_t ns_root_gid = make_kgid(n->owner_user_ns, 0);
        if (uid_valid(ns_root_uid))
            *uid = ns_root_uid;
        if (gid_valid(ns_root_gid))
            *gid = ns_root_gid;
    } else {
        *uid = GLOBAL_ROOT_UID;
        *gid = GLOBAL_ROOT_GID;
    }
}

// ---- peer ids over routing netlink ------------------------------------------------------------------

namespace {

// The position is the attribute number, so the order must match the NETNSA_ values. Namespace ids
// are signed, since a request may carry a negative one; process and descriptor are unsigned.
const nla_policy rtnl_net_policy[NETNSA_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_S32), NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_U32),    NLA_POLICY(NLA_S32), NLA_POLICY(NLA_UNSPEC),
};

// What one id message carries.
struct net_fill_args {
    u32 portid;
    u32 seq;
    // NLM_F_MULTI for the parts of a dump, 0 for single replies and notifications.
    int flags;
    int cmd;
    // May be -1 in a reply, when the peer has no id in the namespace asked about.
    int nsid;
    bool add_ref;  // attribute 5 with ref_nsid too
    int ref_nsid;
};

// The family header and two 32-bit attributes.
size_t rtnl_net_get_size() { return NLMSG_ALIGN(sizeof(rtgenmsg)) + size_t(nla_total_size(sizeof(s32))) * 2; }

int rtnl_net_fill(skbuff *skb, const net_fill_args *args)
{
    unsigned int start = skb->len;
    nlmsghdr *nlh = nlmsg_put(skb, args->portid, args->seq, args->cmd, sizeof(rtgenmsg), args->flags);
    if (!nlh)
        return -EMSGSIZE;
    static_cast<rtgenmsg *>(nlmsg_data(nlh))->rtgen_family = AF_UNSPEC;
    s32 nsid = args->nsid, ref = args->ref_nsid;
    if (nla_put(skb, NETNSA_NSID, sizeof(nsid), &nsid) ||
        (args->add_ref && nla_put(skb, NETNSA_CURRENT_NSID, sizeof(ref), &ref))) {
        // Cuts the buffer back to its length on entry, so a dump keeps the complete messages
        // before this one and no partial one.
        skb_trim(skb, start);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// Ids are relative to the namespace of the requesting socket, not to that of the running task.
net *sender_net(skbuff *skb) { return sock_net(NETLINK_CB(skb)->sk); }

// The peer a request names by process or descriptor: the namespace or an error, the attribute
// used through nla.
net *peer_by_pid_or_fd(nlattr **tb, nlattr **nla)
{
    // When both attributes are present, the process wins and the descriptor is ignored.
    if (tb[NETNSA_PID]) {
        *nla = tb[NETNSA_PID];
        return get_net_ns_by_pid(int(nla_get_u32(tb[NETNSA_PID])));
    }
    if (tb[NETNSA_FD]) {
        *nla = tb[NETNSA_FD];
        return get_net_ns_by_fd(int(nla_get_u32(tb[NETNSA_FD])));
    }
    *nla = nullptr;
    return nullptr;
}

// A request's peer that was not named (nla null) or names no namespace: the error and reason.
int peer_ref_error(net *peer, const nlattr *nla, netlink_extack *extack)
{
    // Tested first, because an unnamed peer is a null pointer and IS_ERR does not catch null.
    if (!nla) {
        nl_set_err_msg(extack, "Peer netns reference is missing");
        return -EINVAL;
    }
    if (IS_ERR(peer)) {
        nl_set_err_msg_attr(extack, nla, "Peer netns reference is invalid");
        return int(PTR_ERR(peer));
    }
    return 0;
}

// Exactly the requested id, or the lowest free one for a negative request.
int alloc_netid(net *n, net *peer, int reqid)
{
    // A request for 5 searches the range 5 up to but not including 6, so it gets 5 or -ENOSPC. A
    // request for -1 leaves both bounds 0, which idr_alloc takes as starting at 0 with no upper
    // limit.
    int min = 0, max = 0;
    if (reqid >= 0) {
        min = reqid;
        max = reqid + 1;
    }
    return idr_alloc(&n->peer_ids, peer, min, max, GFP_ATOMIC);
}

int rtnl_net_newid(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sender_net(skb);
    nlattr *tb[NETNSA_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0)
        return err;
    if (!tb[NETNSA_NSID]) {
        nl_set_err_msg(extack, "nsid is missing");
        return -EINVAL;
    }
    int nsid = nla_get_s32(tb[NETNSA_NSID]);
    nlattr *nla;
    net *peer = peer_by_pid_or_fd(tb, &nla);
    err = peer_ref_error(peer, nla, extack);
    if (err)
        return err;
    // The check for an existing id and the allocation stay under one lock hold; this handler runs
    // without the RTNL lock, so nothing else keeps two requests apart.
    spin_lock_bh(&n->nsid_lock);
    if (__peernet2id(n, peer) >= 0) {
        spin_unlock_bh(&n->nsid_lock);
        nl_set_err_msg_attr(extack, nla, "Peer netns already has a nsid assigned");
        put_net(peer);
        return -EEXIST;
    }
    err = alloc_netid(n, peer, nsid);
    spin_unlock_bh(&n->nsid_lock);
    if (err >= 0) {
        // err holds the new id here. The notification carries it, and the handler then answers 0
        // for success.
        rtnl_net_notifyid(n, RTM_NEWNSID, err, NETLINK_CB(skb)->portid, nlh, GFP_KERNEL);
        err = 0;
    } else if (err == -ENOSPC && nsid >= 0) {
        // With a range of a single id, no space means that this id is taken, so the requester is
        // told it exists.
        err = -EEXIST;
        nl_set_err_msg_attr(extack, tb[NETNSA_NSID], "The specified nsid is already used");
    }
    // The table entry owns no reference; the one from the lookup by process or descriptor is
    // dropped on success and failure alike.
    put_net(peer);
    return err;
}

// Strict checking admits attributes 1 to 4 only.
int rtnl_net_valid_getid_req(skbuff *skb, const nlmsghdr *nlh, nlattr **tb, netlink_extack *extack)
{
    if (!netlink_strict_get_check(skb))
        return __nlmsg_parse(nlh, sizeof(rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy, NL_VALIDATE_LIBERAL, extack);
    int err = __nlmsg_parse(nlh, sizeof(rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy, NL_VALIDATE_STRICT, extack);
    if (err)
        return err;
    for (int i = 0; i <= NETNSA_MAX; i++) {
        if (!tb[i])
            continue;
        if (i < NETNSA_NSID || i > NETNSA_TARGET_NSID) {
            nl_set_err_msg(extack, "Unsupported attribute in peer netns getid request");
            return -EINVAL;
        }
    }
    return 0;
}

// Finds the peer by process, descriptor or id and replies with its id, as seen from the sender's
// namespace or from a target one. Every path after the lookup leaves through out, which drops the
// peer and, if one was taken, the target.
int rtnl_net_getid(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sender_net(skb);
    nlattr *tb[NETNSA_MAX + 1];
    int err = rtnl_net_valid_getid_req(skb, nlh, tb, extack);
    if (err < 0)
        return err;
    nlattr *nla;
    net *peer = peer_by_pid_or_fd(tb, &nla);
    if (!nla && tb[NETNSA_NSID]) {
        nla = tb[NETNSA_NSID];
        peer = get_net_ns_by_id(n, nla_get_s32(nla));
        // The lookup by id answers null for no match; as an error pointer it is reported by
        // peer_ref_error like the other lookups.
        if (!peer)
            peer = ERR_PTR<net>(-ENOENT);
    }
    err = peer_ref_error(peer, nla, extack);
    if (err)
        return err;
    net_fill_args fillargs = {NETLINK_CB(skb)->portid, nlh->nlmsg_seq, 0, RTM_NEWNSID, 0, false, 0};
    net *target = n;
    if (tb[NETNSA_TARGET_NSID]) {
        target = rtnl_get_net_ns_capable(NETLINK_CB(skb)->sk, nla_get_s32(tb[NETNSA_TARGET_NSID]));
        if (IS_ERR(target)) {
            nl_set_err_msg_attr(extack, tb[NETNSA_TARGET_NSID], "Target netns reference is invalid");
            err = int(PTR_ERR(target));
            // Cleared so that the exit path cannot put an error pointer.
            target = nullptr;
            goto out;
        }
        fillargs.add_ref = true;
        // With a target the reply carries both views. If the peer is 4 in the target and 2 in the
        // sender's namespace, NETNSA_NSID is 4 and NETNSA_CURRENT_NSID is 2.
        fillargs.ref_nsid = peernet2id(n, peer);
    }
    {
        // The enclosing block limits the scope of msg: C++ does not allow the goto above to jump
        // past its initialisation into the same scope.
        skbuff *msg = nlmsg_new(rtnl_net_get_size(), GFP_KERNEL);
        if (!msg) {
            err = -ENOMEM;
            goto out;
        }
        fillargs.nsid = peernet2id(target, peer);
        err = rtnl_net_fill(msg, &fillargs);
        if (err < 0) {
            nlmsg_free(msg);
            goto out;
        }
        err = rtnl_unicast(msg, n, NETLINK_CB(skb)->portid);
    }
out:
    // Without the target attribute, target is the sender's namespace, for which no reference was
    // taken; add_ref tells the two cases apart.
    if (fillargs.add_ref && target)
        put_net(target);
    put_net(peer);
    return err;
}

struct rtnl_net_dump_cb {
    // The namespace whose ids are listed: the socket's own, or the requested target, which then
    // carries a reference.
    net *tgt_net;
    // Set only with a target: the socket's namespace, in which each listed peer's second id is
    // looked up.
    net *ref_net;
    skbuff *skb;
    net_fill_args fillargs;
    // Position in the walk, not an id. With ids 0, 3 and 7 and s_idx 2, the first two entries are
    // skipped and the dump goes on at id 7.
    int idx;
    int s_idx;
};

// One (id, peer) pair of the walk, from the saved index on.
int rtnl_net_dumpid_one(int id, void *peer, void *data)
{
    auto *net_cb = static_cast<rtnl_net_dump_cb *>(data);
    if (net_cb->idx >= net_cb->s_idx) {
        net_cb->fillargs.nsid = id;
        if (net_cb->fillargs.add_ref)
            net_cb->fillargs.ref_nsid = __peernet2id(net_cb->ref_net, static_cast<net *>(peer));
        int ret = rtnl_net_fill(net_cb->skb, &net_cb->fillargs);
        // Returns before idx is advanced, so the saved position names the entry that did not fit
        // and the next call starts with it. The nonzero result also stops idr_for_each.
        if (ret < 0)
            return ret;
    }
    net_cb->idx++;
    return 0;
}

int rtnl_valid_dump_net_req(const nlmsghdr *nlh, sock *sk, rtnl_net_dump_cb *net_cb, netlink_callback *cb)
{
    netlink_extack *extack = cb->extack;
    nlattr *tb[NETNSA_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy, NL_VALIDATE_STRICT, extack);
    if (err < 0)
        return err;
    for (int i = 0; i <= NETNSA_MAX; i++) {
        if (!tb[i])
            continue;
        if (i == NETNSA_TARGET_NSID) {
            net *n = rtnl_get_net_ns_capable(sk, nla_get_s32(tb[i]));
            if (IS_ERR(n)) {
                nl_set_err_msg_attr(extack, tb[i], "Invalid target network namespace id");
                return int(PTR_ERR(n));
            }
            // From here tgt_net holds a reference and add_ref marks it. The caller drops it, even
            // if a later attribute in this loop is rejected.
            net_cb->fillargs.add_ref = true;
            net_cb->ref_net = net_cb->tgt_net;
            net_cb->tgt_net = n;
        } else {
            nl_set_bad_attr_policy(extack, tb[i], nullptr);
            nl_set_err_msg(extack, "Unsupported attribute in dump request");
            return -EINVAL;
        }
    }
    return 0;
}

int rtnl_net_dumpid(skbuff *skb, netlink_callback *cb)
{
    sock *sk = NETLINK_CB(cb->skb)->sk;
    // The callback context keeps the position between the calls of one dump.
    int *saved = reinterpret_cast<int *>(cb->ctx);
    rtnl_net_dump_cb net_cb = {};
    net_cb.tgt_net = sock_net(sk);
    net_cb.skb = skb;
    net_cb.fillargs = {NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, RTM_NEWNSID, 0, false, 0};
    net_cb.s_idx = *saved;
    int err = 0;
    // Attributes are parsed only for sockets with strict checking; otherwise they are ignored and
    // the socket's own namespace is listed.
    if (cb->strict_check && nlmsg_attrlen(cb->nlh, sizeof(rtgenmsg))) {
        err = rtnl_valid_dump_net_req(cb->nlh, sk, &net_cb, cb);
        if (err < 0)
            goto end;
    }
    rcu_read_lock();
    // A target being torn down has nothing left to list.
    if (!net_cb.fillargs.add_ref || check_net(net_cb.ref_net)) {
        spin_lock_bh(&net_cb.tgt_net->nsid_lock);
        err = idr_for_each(&net_cb.tgt_net->peer_ids, rtnl_net_dumpid_one, &net_cb);
        spin_unlock_bh(&net_cb.tgt_net->nsid_lock);
    }
    rcu_read_unlock();
    *saved = net_cb.idx;
end:
    // Also reached when the request check failed after it had taken the target.
    if (net_cb.fillargs.add_ref)
        put_net(net_cb.tgt_net);
    return err < 0 ? err : int(skb->len);
}

// The unlocked flags mean that these handlers run without the RTNL lock, so they rely on
// nsid_lock, RCU and their own references instead.
constexpr rtnl_msg_handler net_ns_rtnl_msg_handlers[] = {
    {.owner = nullptr, .protocol = AF_UNSPEC, .msgtype = RTM_NEWNSID, .doit = rtnl_net_newid, .dumpit = nullptr,
     .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = AF_UNSPEC, .msgtype = RTM_GETNSID, .doit = rtnl_net_getid,
     .dumpit = rtnl_net_dumpid, .flags = RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
};

} // namespace

// Builds one id message and sends it to group 28 (and to the requester when it asked for an
// echo); when it cannot be built, the group's listeners get the error instead.
static void rtnl_net_notifyid(net *n, int cmd, int id, u32 portid, const nlmsghdr *nlh, gfp_t gfp)
{
    // A change that no request caused has no header, and its message gets sequence number 0.
    net_fill_args fillargs = {portid, nlh ? nlh->nlmsg_seq : 0, 0, cmd, id, false, 0};
    int err = -ENOMEM;
    skbuff *msg = nlmsg_new(rtnl_net_get_size(), gfp);
    if (msg) {
        err = rtnl_net_fill(msg, &fillargs);
        if (err >= 0) {
            rtnl_notify(msg, n, portid, RTNLGRP_NSID, nlh, gfp);
            return;
        }
        nlmsg_free(msg);
    }
    rtnl_set_sk_err(n, RTNLGRP_NSID, err);
}

// ---- registration ----------------------------------------------------------------------------------

static int register_pernet_operations(list_head *list, pernet_operations *ops)
{
    // A record has both an id pointer and a data size, or neither; one alone is refused before
    // anything is changed.
    if (WARN_ON(!!ops->id ^ !!ops->size))
        return -EINVAL;
    int error;
    if (ops->id) {
        error = ida_alloc_range(&net_generic_ids, MIN_PERNET_OPS_ID, 0x7fffffff, GFP_KERNEL);
        if (error < 0)
            return error;
        *ops->id = unsigned(error);
        // Raised before ops_init runs, so that the replacement array net_assign_generic allocates
        // is long enough. For id 13 the count goes from 13 to 14.
        if (*ops->id + 1 > max_gen_ptrs)
            max_gen_ptrs = *ops->id + 1;
    }
    list_add_tail(&ops->list, list);
    error = 0;
    if (ops->init || ops->id) {
        LIST_HEAD(net_exit_list);
        down_read(&net_rwsem);
        for_each_net(n) {
            error = ops_init(ops, n);
            if (error)
                break;
            // Only namespaces where the setup succeeded are collected. If the third one fails, the
            // undo covers the first two, and ops_init has cleaned up the third itself.
            list_add_tail(&n->exit_link, &net_exit_list);
        }
        up_read(&net_rwsem);
        if (error) {
            // Off the main list first, because ops_undo_single reuses the same link.
            list_del(&ops->list);
            ops_undo_single(ops, &net_exit_list);
        }
        // The list head is on this function's stack, so every exit_link is reset before it goes
        // out of scope.
        for (net *n : list_entries_safe(&net_exit_list, &net::exit_link))
            list_del_init(&n->exit_link);
        if (error) {
            // The id may be handed out again once it is freed, so callbacks the hooks queued must
            // finish first.
            rcu_barrier();
            if (ops->id)
                ida_free(&net_generic_ids, *ops->id);
        }
    }
    return error;
}

static void unregister_pernet_operations(pernet_operations *ops)
{
    LIST_HEAD(net_exit_list);
    list_del(&ops->list);
    // Collects the live namespaces for the undo. The write hold on pernet_ops_rwsem in the callers
    // keeps setup and cleanup out, so the set stays the same after net_rwsem is released.
    down_read(&net_rwsem);
    for_each_net(n)
        list_add_tail(&n->exit_link, &net_exit_list);
    up_read(&net_rwsem);
    ops_undo_single(ops, &net_exit_list);
    for (net *n : list_entries_safe(&net_exit_list, &net::exit_link))
        list_del_init(&n->exit_link);
    rcu_barrier();
    if (ops->id)
        ida_free(&net_generic_ids, *ops->id);
}

int register_pernet_subsys(pernet_operations *ops)
{
    down_write(&pernet_ops_rwsem);
    // Adding at the tail of first_device means inserting right before it. With S1, D1 on the list,
    // a new S2 gives S1, S2, D1.
    int error = register_pernet_operations(first_device, ops);
    up_write(&pernet_ops_rwsem);
    return error;
}

void unregister_pernet_subsys(pernet_operations *ops)
{
    down_write(&pernet_ops_rwsem);
    unregister_pernet_operations(ops);
    up_write(&pernet_ops_rwsem);
}

int register_pernet_device(pernet_operations *ops)
{
    down_write(&pernet_ops_rwsem);
    int error = register_pernet_operations(&pernet_list, ops);
    // The first device record to register marks the border. A failed one is off the list again and
    // must not become first_device.
    if (!error && first_device == &pernet_list)
        first_device = &ops->list;
    up_write(&pernet_ops_rwsem);
    return error;
}

void unregister_pernet_device(pernet_operations *ops)
{
    down_write(&pernet_ops_rwsem);
    // Moved on before the record is unlinked, while its next pointer is still valid. For the last
    // device record, next is the list head, which is the state without device records.
    if (&ops->list == first_device)
        first_device = first_device->next;
    unregister_pernet_operations(ops);
    up_write(&pernet_ops_rwsem);
}

// ---- start-up --------------------------------------------------------------------------------------

// The core's own record; its init has nothing to set up.
static int net_ns_net_init(net *) { return 0; }
static constinit pernet_operations net_ns_ops = {
    .list = {},
    .init = net_ns_net_init,
    .pre_exit = nullptr,
    .exit = nullptr,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

void net_ns_init()
{
    net_cachep = kmem_cache_create("net_namespace", sizeof(net), 32, SLABF_PANIC, nullptr);
    netns_wq = alloc_ordered_workqueue("netns", WQ_MEM_RECLAIM);
    if (!netns_wq)
        panic("Could not create netns workq");
    // The slot array must exist before setup_net, because ops_init stores data through it for
    // records already registered.
    pernet_data *ng = net_alloc_generic();
    if (!ng)
        panic("Could not allocate generic netns");
    rcu_assign_pointer(init_net.data_slots, ng);
    init_net.hash_salt = get_random_u32();
    idr_init(&init_net.peer_ids);
    spin_lock_init(&init_net.nsid_lock);
    down_write(&pernet_ops_rwsem);
    if (setup_net(&init_net))
        panic("Could not setup the initial network namespace");
    up_write(&pernet_ops_rwsem);
    // Registered after setup_net, so the initial namespace is already on the list and gets this
    // record's init through the registration walk.
    if (register_pernet_subsys(&net_ns_ops))
        panic("Could not register network namespace subsystems");
    rtnl_register_many(net_ns_rtnl_msg_handlers);
}

// ---- the namespace files ------------------------------------------------------------------------------

static namespace_common *netns_get(task_struct *task)
{
    net *n = nullptr;
    task_lock(task);
    // A task that no longer has an nsproxy gives null. Otherwise the reference taken here is the
    // one netns_put returns.
    if (task->nsproxy)
        n = get_net(task->nsproxy->net_ns);
    task_unlock(task);
    return n ? &n->ns : nullptr;
}

static void netns_put(namespace_common *ns) { put_net(to_net_ns(ns)); }

static int netns_install(nsset *nsset, namespace_common *ns)
{
    net *n = to_net_ns(ns);
    // The caller needs the capability both over the owner of the target namespace and in the user
    // namespace of the credentials being installed.
    if (!ns_capable(n->owner_user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    net *old = nsset->nsproxy->net_ns;
    // The new reference is taken before the old one is dropped, so installing the namespace
    // already in use cannot bring its count to 0.
    nsset->nsproxy->net_ns = get_net(n);
    put_net(old);
    return 0;
}

// Returns the owner without taking a reference; it stays valid as long as the namespace holds its
// own.
static user_namespace *netns_owner(namespace_common *ns) { return to_net_ns(ns)->owner_user_ns; }

const ns_operations netns_operations = {
    .name = "net",
    .link_name = nullptr,
    .get = netns_get,
    .put = netns_put,
    .install = netns_install,
    .owner = netns_owner,
    .get_parent = nullptr,
};

} // namespace vorel

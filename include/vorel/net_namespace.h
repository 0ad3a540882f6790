// Network namespaces (net/core/net_namespace.cpp).  A namespace is an independent instance of
// the network state: every subsystem that keeps per-namespace state registers a
// pernet_operations record, whose init hook runs for each namespace made (and for every live
// one when the record registers late) and whose exit hooks run, in reverse order, when a
// namespace dies.  Dying namespaces are batched and cleaned on the ordered "netns" work queue.
//
// The initial namespace (id 7, inode number 4026531833) is a static record owned by the initial
// user namespace; like every initial namespace its counts never change and it is never freed.
#pragma once

#include <vorel/idr.h>
#include <vorel/list.h>
#include <vorel/llist.h>
#include <vorel/mutex.h>
#include <vorel/netns_ipv4.h>
#include <vorel/netns_ipv6.h>
#include <vorel/ns_common.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/rwsem.h>
#include <vorel/spinlock.h>
#include <vorel/sysctl.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>

namespace vorel {

struct user_namespace;
struct ucounts;
struct proc_dir_entry;
struct key_domain_tag;
struct ctl_table_header;
struct nsset;
struct workqueue;
struct task_struct;
struct sock;
struct netdev_ns;

// The per-namespace data of the subsystems that asked for it: a header (the slot count and the
// record that frees it after a grace period) over the first three pointer slots, then slots 3
// and up, one per registered record with a size.
struct pernet_data {
    u32 len;
    rcu_head rcu;
};
constexpr unsigned int MIN_PERNET_OPS_ID = 3;
static_assert(sizeof(pernet_data) == MIN_PERNET_OPS_ID * sizeof(void *));
inline void **pernet_slots(pernet_data *ng) { return reinterpret_cast<void **>(ng); }

struct net {
    refcount_t passive_refs; // keeps the memory; the record is freed when it reaches 0
    u32 dev_list_gen;        // device-list generation (starts at 1)
    int last_ifindex;        // the last interface index handed out
    list_head netns_link;    // in netns_list
    list_head exit_link;     // in a list of namespaces whose exit hooks run (or a walk's)
    llist_node free_link;    // awaiting the final free
    llist_node cleanup_link; // awaiting cleanup
    list_head ptype_all;     // taps for every protocol
    list_head ptype_specific; // protocol-specific receive handlers
    key_domain_tag *keys_tag; // the domain of keys bound to this namespace
    user_namespace *owner_user_ns; // the owner (a reference is held)
    ::vorel::ucounts *count_charge; // the per-user namespace-count charge
    idr peer_ids;            // id -> peer namespace (ids from 0)
    spinlock_t nsid_lock;    // guards peer_ids changes
    namespace_common ns;     // the active count, "net" operations, inode number, id
    u32 hash_salt;           // random, mixed into this namespace's hash tables (net_hash_mix)
    bool dying;              // set when cleanup begins
    // The core settings ("net/core" of the namespace).
    int somaxconn;
    int txq_reselection; // jiffies
    int optmem_max;
    u8 txrehash;
    u8 tstamp_allow_data;
    u8 bypass_prot_mem;
    unsigned long pfmemalloc_drops; // "PFMemallocDrop": reserve packets dropped by socks without the right
    // The local-socket family: its socket table, the datagram queue limit and "net/unix".
    struct {
        hlist_head *buckets;
        int sysctl_max_dgram_qlen;
        ctl_table_header *ctl;
    } unx;
    pernet_data *data_slots; // RCU-published
    u64 cookie;              // the namespace id
    mutex ra_mutex;          // guards the IPv4 router-alert socket list
    // IPv4: its settings, statistics and "net/ipv4" table.
    netns_ipv4 ipv4;
    // IPv6: its settings, statistics and routing state.
    netns_ipv6 ipv6;
    sysctl_set sysctls;      // this namespace's entries under /proc/sys/net
    ctl_table_header *core_hdr; // its "net/core" table
    proc_dir_entry *proc_net;      // the anchor of its /proc/net tree
    proc_dir_entry *proc_net_stat; // its /proc/net/stat
    sock *rtnl;                    // the routing netlink kernel socket
    netdev_ns *devices;            // its network devices (set up by the device core)
    struct net_device *loopback_dev; // its "lo", set once registered, cleared by its destructor
};

// The namespace's salt for the hash tables it shares with other namespaces.
inline u32 net_hash_mix(const net *n) { return n->hash_salt; }

extern net init_net;

// One subsystem's per-namespace hooks.  id and size are both set (a data slot of size bytes,
// zeroed before init, found with net_generic) or both unset.
struct pernet_operations {
    list_head list;
    int (*init)(net *net);
    void (*pre_exit)(net *net);
    void (*exit)(net *net);
    void (*exit_batch)(list_head *net_exit_list);
    void (*exit_rtnl)(net *n, list_head *dev_kill_list);
    unsigned int *id;
    size_t size;
};

// The list of live namespaces in creation order: changed under netns_list_lock (write), read
// under it or RCU.
extern list_head net_namespace_list;
extern rwsem net_rwsem;
#define for_each_net(VAR) for (::vorel::net * VAR : ::vorel::list_entries(&::vorel::net_namespace_list, &::vorel::net::netns_link))
// Held for writing by registrations, for reading by creation and cleanup.
extern rwsem pernet_ops_rwsem;
// The ordered "netns" work queue the cleanup runs on.
extern workqueue *netns_wq;

// Start-up: the cache, the "netns" queue, the initial namespace's set-up (panics on failure).
void net_ns_init();

// Registration: 0 or an error (-EINVAL for id without size or the reverse, -ENOMEM, a slot
// allocation's error, or the first init hook's error, after undoing the ones that ran).
int register_pernet_subsys(pernet_operations *ops);
void unregister_pernet_subsys(pernet_operations *ops);
int register_pernet_device(pernet_operations *ops);
void unregister_pernet_device(pernet_operations *ops);

// The caller's new namespace (CLONE_NEW_NET_NS in flags) owned by user_ns, or old with a
// reference: -ENOSPC (the user's count is exhausted), -ENOMEM, -EINTR, or an init hook's error.
net *copy_net_ns(u64 flags, user_namespace *user_ns, net *old);

void __put_net(net *net);
inline bool net_is_counted(const net *net) { return !is_initial_namespace(&net->ns); }
inline net *get_net(net *net)
{
    if (net_is_counted(net))
        refcount_inc(&net->ns.count);
    return net;
}
// A reference unless the count already reached 0 (null then).
inline net *maybe_get_net(net *net)
{
    if (net_is_counted(net) && !refcount_inc_not_zero(&net->ns.count))
        return nullptr;
    return net;
}
inline void put_net(net *net)
{
    if (net_is_counted(net) && refcount_dec_and_test(&net->ns.count))
        __put_net(net);
}
inline bool check_net(const net *net) { return !net_is_counted(net) || refcount_read(&net->ns.count) != 0; }
inline bool net_eq(const net *a, const net *b) { return a == b; }
inline net *to_net_ns(namespace_common *ns) { return container_of(ns, net, ns); }
// The namespace of a common part with a reference, or -EINVAL when its count is already 0.
net *get_net_ns(namespace_common *ns);
// Drops a passive reference: at 0 the data slots go and the record is freed by the cleanup.
void net_passive_dec(net *net);
inline void net_passive_inc(net *net) { refcount_inc(&net->passive_refs); }
void net_drop_ns(void *ns);

// A namespace with a reference: by namespace file descriptor (-EBADF, -EINVAL for a file that
// is no network namespace), by process (-ESRCH), by peer id in net (null for a negative id or
// one not in the table).
net *get_net_ns_by_fd(int fd);
net *get_net_ns_by_pid(int pid);
net *get_net_ns_by_id(const net *n, int id);

// A zeroed data array of the current slot count, or null.
pernet_data *net_alloc_generic();

// Peer ids: the id of peer in net, or -1; whether it has one; the id, allocated (lowest free
// from 0) when it has none; -1 when net is dying or peer is being freed.
int peernet2id(const net *n, net *peer);
bool peernet_has_id(const net *n, net *peer);
int peernet2id_alloc(net *n, net *peer, gfp_t gfp);

// The ids 0 maps to in the owning user namespace (each only when it maps), else global root.
void net_ns_get_ownership(const net *n, kuid_t *uid, kgid_t *gid);
// Waits until no registration or cleanup runs.
void net_ns_barrier();
// The task running the cleanup work, null when none runs.
extern task_struct *cleanup_net_task;

// The net kind's operations ("net").
extern const ns_operations netns_operations;

// ---- per-namespace sysctl tables (net/sysctl_net.cpp) -----------------------------------------

// The table in net's set at path (count entries).  Outside the initial namespace a writable
// entry whose data is global kernel or module data is made read-only (with a warning).
ctl_table_header *register_net_sysctl_sz(net *n, const char *path, ctl_table *table, size_t count);
void unregister_net_sysctl_table(ctl_table_header *header);
// Start-up: the "net" directory and the per-namespace sets' hooks.
int net_sysctl_init();

// ---- core settings (net/core/sysctl_net_core.cpp) -------------------------------------------

// Start-up: the global "net/core" table and the per-namespace one's hooks.
int sysctl_core_init();
// The receive and transmit weights "dev_weight" makes with its biases.
extern int dev_weight_base, dev_weight_rx_bias, dev_weight_tx_bias;
// The most page fragments a packet being built for sending takes ("max_skb_frags").
extern int sysctl_max_skb_frags;
extern int dev_rx_weight, dev_tx_weight;
// The most packets a locked qdisc's defer list holds ("qdisc_max_burst").
extern int sysctl_qdisc_max_burst;
extern int sysctl_wmem_max, sysctl_rmem_max, sysctl_wmem_default, sysctl_rmem_default;
extern int sysctl_fb_tunnels_only_for_init_net;
extern int sysctl_skb_defer_max;
// On when "skb_defer_max" is 0: deferred freeing of socket buffers is off.
extern bool skb_defer_disable;
proc_handler_t proc_do_dev_weight;
proc_handler_t proc_do_skb_defer_max;
proc_handler_t proc_do_rss_key;

} // namespace vorel

// Neighbour tables: what a protocol address on a device resolves to, and how fresh that
// knowledge is.  A table (one per resolving protocol, published in neigh_tables) hashes its
// entries by key and device; each entry runs the unreachability-detection state machine with
// its own timer and keeps the packets that wait for its address.  The output function of an
// entry is the resolving one until the address is confirmed, then the fast one that only
// builds the link header.  Entries are read under RCU and freed after a grace period.
#pragma once

#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/netdevice.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/seqlock.h>
#include <vorel/skbuff.h>
#include <vorel/spinlock.h>
#include <vorel/sysctl.h>
#include <vorel/timer.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>
#include <uapi/vorel/neighbour.h>

namespace vorel {

struct neigh_table;
struct neighbour;
struct net;
struct netlink_extack;
struct proc_dir_entry;
struct seq_file;

// ---- states and flags ----------------------------------------------------------------------

constexpr u8 NUD_IN_TIMER = NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE;   // 0x1b
constexpr u8 NUD_VALID = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY; // 0xde
constexpr u8 NUD_CONNECTED = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE; // 0xc2

// Entry flags: the message header's byte, then the extended flags shifted by 8.
constexpr u32 NTF_OLD_MASK = 0xff;
constexpr u32 NTF_EXT_SHIFT = 8;
constexpr u32 NTF_MANAGED = NTF_EXT_MANAGED << NTF_EXT_SHIFT;             // 0x100
constexpr u32 NTF_EXT_VALIDATED = NTF_EXT_EXT_VALIDATED << NTF_EXT_SHIFT; // 0x400

// Update flags (__neigh_update).
constexpr u32 NEIGH_UPDATE_F_OVERRIDE = 0x01;
constexpr u32 NEIGH_UPDATE_F_WEAK_OVERRIDE = 0x02;
constexpr u32 NEIGH_UPDATE_F_OVERRIDE_ISROUTER = 0x04;
constexpr u32 NEIGH_UPDATE_F_USE = 0x08;
constexpr u32 NEIGH_UPDATE_F_MANAGED = 0x10;
constexpr u32 NEIGH_UPDATE_F_EXT_LEARNED = 0x20;
constexpr u32 NEIGH_UPDATE_F_ISROUTER = 0x40;
constexpr u32 NEIGH_UPDATE_F_ADMIN = 0x80;
constexpr u32 NEIGH_UPDATE_F_EXT_VALIDATED = 0x100;

// Drop reasons of the neighbour layer.
constexpr drop_reason SKB_DROP_REASON_NEIGH_FAILED = 58, SKB_DROP_REASON_NEIGH_QUEUEFULL = 59,
                      SKB_DROP_REASON_NEIGH_DEAD = 60, SKB_DROP_REASON_NEIGH_HH_FILLFAIL = 61;

// ---- parameter sets ------------------------------------------------------------------------

// The parameters of a set (indexes of neigh_parms::data), then the further entries of the
// sysctl template (the packets view of the queue, the millisecond views, the table's gc).
enum {
    NEIGH_VAR_MCAST_PROBES,
    NEIGH_VAR_UCAST_PROBES,
    NEIGH_VAR_APP_PROBES,
    NEIGH_VAR_MCAST_REPROBES,
    NEIGH_VAR_RETRANS_TIME,
    NEIGH_VAR_BASE_REACHABLE_TIME,
    NEIGH_VAR_DELAY_PROBE_TIME,
    NEIGH_VAR_INTERVAL_PROBE_TIME_MS,
    NEIGH_VAR_GC_STALETIME,
    NEIGH_VAR_QUEUE_LEN_BYTES,
    NEIGH_VAR_PROXY_QLEN,
    NEIGH_VAR_ANYCAST_DELAY,
    NEIGH_VAR_PROXY_DELAY,
    NEIGH_VAR_LOCKTIME,
    NEIGH_VAR_DATA_MAX, // 14 stored parameters
    NEIGH_VAR_QUEUE_LEN = NEIGH_VAR_DATA_MAX,
    NEIGH_VAR_RETRANS_TIME_MS,
    NEIGH_VAR_BASE_REACHABLE_TIME_MS,
    NEIGH_VAR_GC_INTERVAL,
    NEIGH_VAR_GC_THRESH1,
    NEIGH_VAR_GC_THRESH2,
    NEIGH_VAR_GC_THRESH3,
    NEIGH_VAR_MAX, // 21 sysctl entries
};

// The bytes one queued packet is reckoned at when the queue length is given in packets.
constexpr int SKB_TRUESIZE_ETH_FRAME = 1962;

struct neigh_parms {
    struct net *net;
    net_device *dev;                       // none for the table's defaults
    list_head list;                        // in the table's parms_list
    int (*neigh_setup)(neighbour *n);      // the device's setup of new entries, or none
    neigh_table *tbl;
    void *sysctl_table;                    // the registered sysctl directory, or none
    int dead;
    refcount_t refcnt;
    struct rcu_head rcu_head;
    int reachable_time;                    // jiffies, randomised from the base
    u32 qlen;                              // packets of this device in the proxy queue
    int data[NEIGH_VAR_DATA_MAX];
    unsigned long data_state;              // one set-explicitly bit per parameter
};

inline int neigh_var(const neigh_parms *p, int attr) { return READ_ONCE(p->data[attr]); }
inline void neigh_var_set(neigh_parms *p, int attr, int val)
{
    p->data_state |= 1ul << attr;
    WRITE_ONCE(p->data[attr], val);
}
inline void neigh_parms_data_state_cleanall(neigh_parms *p) { p->data_state = 0; }
inline void neigh_parms_data_state_setall(neigh_parms *p) { p->data_state = (1ul << NEIGH_VAR_DATA_MAX) - 1; }

// ---- entries -------------------------------------------------------------------------------

struct neigh_ops {
    int family;
    void (*solicit)(neighbour *n, skbuff *skb);
    void (*error_report)(neighbour *n, skbuff *skb);
    int (*output)(neighbour *n, skbuff *skb);
    int (*connected_output)(neighbour *n, skbuff *skb);
};

struct neighbour {
    neighbour *next;                       // in its hash bucket (RCU)
    hlist_node dev_list;                   // in the device's list of this family (dev_neigh_list)
    neigh_table *tbl;
    neigh_parms *parms;                    // counted
    unsigned long confirmed;
    unsigned long updated;
    spinlock_t lock;
    refcount_t refcnt;
    unsigned int arp_queue_len_bytes;
    skbuff_queue arp_queue;                // packets waiting for the address
    timer_list timer;
    unsigned long used;
    atomic_t probes;
    u8 nud_state;
    u8 type;
    u8 dead;
    u8 protocol;
    u32 flags;
    seqlock_t ha_lock;
    u8 ha[MAX_ADDR_LEN];                   // the link-layer address (the device's addr_len bytes)
    hh_cache hh;                           // the cached link header
    int (*output)(neighbour *n, skbuff *skb); // consumes the packet
    const neigh_ops *ops;
    list_head gc_list;
    list_head managed_list;
    rcu_head rcu;
    net_device *dev;                       // counted
    u8 primary_key[];                      // the key, then the protocol's private part
};

// The control block of a packet in the proxy queue: when it is due, and whether it was queued
// here (a re-run answers at once).
struct neighbour_cb {
    unsigned long sched_next;
    unsigned int flags;
};
constexpr unsigned int LOCALLY_ENQUEUED = 0x1;
static_assert(sizeof(neighbour_cb) <= sizeof(skbuff::cb));
inline neighbour_cb *NEIGH_CB(skbuff *skb) { return reinterpret_cast<neighbour_cb *>(skb->cb); }

// The proxy entry of one proxied address.
struct pneigh_entry {
    pneigh_entry *next;
    struct net *net;
    net_device *dev;                       // none: any device
    rcu_head rcu;
    u32 flags;
    u8 protocol;
    u8 permanent;
    u8 key[];
};

// Per-processor counters (12 in this order).
struct neigh_statistics {
    unsigned long allocs;
    unsigned long destroys;
    unsigned long hash_grows;
    unsigned long res_failed;
    unsigned long lookups;
    unsigned long hits;
    unsigned long rcv_probes_mcast;
    unsigned long rcv_probes_ucast;
    unsigned long periodic_gc_runs;
    unsigned long forced_gc_runs;
    unsigned long unres_discards;
    unsigned long table_fulls;
};

// The hash of a table: 2^hash_shift buckets and four odd seeds.
constexpr int NEIGH_NUM_HASH_RND = 4;
struct neigh_hash_table {
    neighbour **hash_buckets;
    unsigned int hash_shift;
    u32 hash_rnd[NEIGH_NUM_HASH_RND];
    rcu_head rcu;
};

constexpr unsigned int PNEIGH_HASHMASK = 0xf;

struct neigh_table {
    int family;
    unsigned int entry_size;
    unsigned int key_len;
    be16 protocol;
    u32 (*hash)(const void *pkey, const net_device *dev, u32 *hash_rnd);
    bool (*key_eq)(const neighbour *n, const void *pkey);
    int (*constructor)(neighbour *n);
    int (*pconstructor)(pneigh_entry *n);
    void (*pdestructor)(pneigh_entry *n);
    void (*proxy_redo)(skbuff *skb);
    int (*is_multicast)(const void *pkey);
    bool (*allow_add)(const net_device *dev, netlink_extack *extack);
    const char *id;
    neigh_parms parms;                     // the defaults
    list_head parms_list;
    int gc_interval;
    int gc_thresh1, gc_thresh2, gc_thresh3;
    unsigned long last_flush;
    delayed_work gc_work;
    delayed_work managed_work;
    timer_list proxy_timer;
    skbuff_queue proxy_queue;
    atomic_t entries;
    atomic_t gc_entries;
    list_head gc_list;
    list_head managed_list;
    spinlock_t lock;
    unsigned long last_rand;
    neigh_statistics *stats;               // per processor
    neigh_hash_table *nht;                 // RCU
    mutex phash_lock;
    pneigh_entry **phash_buckets;          // PNEIGH_HASHMASK + 1 of them
    // Housekeeping: /proc/net/stat/<id>.
    proc_dir_entry *pde;
};

// The table indexes; NEIGH_LINK_TABLE means no table (only the link header is built).
enum { NEIGH_ARP_TABLE = 0, NEIGH_ND_TABLE = 1, NEIGH_NR_TABLES = 2, NEIGH_LINK_TABLE = NEIGH_NR_TABLES };

inline void *neighbour_priv(const neighbour *n) { return const_cast<u8 *>(n->primary_key) + n->tbl->key_len; }
inline int neigh_parms_family(const neigh_parms *p) { return p->tbl->family; }

#define NEIGH_CACHE_STAT_INC(tbl, field) ((tbl)->stats->field++)

// ---- tables (net/core/neighbour.cpp) -------------------------------------------------------

// The published tables (RCU).
extern neigh_table *neigh_tables[NEIGH_NR_TABLES];

void neigh_table_init(int index, neigh_table *tbl);
int neigh_table_clear(int index, neigh_table *tbl);
neigh_table *neigh_find_table(int family);

neighbour *neigh_lookup(neigh_table *tbl, const void *pkey, net_device *dev);
neighbour *___neigh_lookup_noref(neigh_table *tbl, bool (*key_eq)(const neighbour *n, const void *pkey),
                                 u32 (*hash)(const void *pkey, const net_device *dev, u32 *hash_rnd),
                                 const void *pkey, net_device *dev);
inline neighbour *__neigh_lookup_noref(neigh_table *tbl, const void *pkey, net_device *dev)
{
    return ___neigh_lookup_noref(tbl, tbl->key_eq, tbl->hash, pkey, dev);
}
neighbour *__neigh_create(neigh_table *tbl, const void *pkey, net_device *dev, bool want_ref);
neighbour *___neigh_create(neigh_table *tbl, const void *pkey, net_device *dev, u32 flags, bool exempt_from_gc,
                           bool want_ref);
inline neighbour *neigh_create(neigh_table *tbl, const void *pkey, net_device *dev)
{
    return __neigh_create(tbl, pkey, dev, true);
}

void neigh_destroy(neighbour *n);
inline void neigh_hold(neighbour *n) { refcount_inc(&n->refcnt); }
inline void neigh_release(neighbour *n)
{
    if (refcount_dec_and_test(&n->refcnt))
        neigh_destroy(n);
}
void neigh_mark_dead(neighbour *n);
bool neigh_remove_one(neighbour *n);
void neigh_cleanup_and_release(neighbour *n);
int neigh_blackhole(neighbour *n, skbuff *skb);

int neigh_ifdown(neigh_table *tbl, net_device *dev);
int neigh_carrier_down(neigh_table *tbl, net_device *dev);
void neigh_changeaddr(neigh_table *tbl, net_device *dev);
void neigh_for_each(neigh_table *tbl, void (*cb)(neighbour *n, void *cookie), void *cookie);
void __neigh_for_each_release(neigh_table *tbl, int (*cb)(neighbour *n));

neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl);
void neigh_parms_release(neigh_table *tbl, neigh_parms *parms);
void neigh_parms_put(neigh_parms *parms);
unsigned long neigh_rand_reach_time(unsigned long base);
void neigh_set_reach_time(neigh_parms *p);
neigh_parms *neigh_get_dev_parms_rcu(net_device *dev, int family);

void pneigh_enqueue(neigh_table *tbl, neigh_parms *p, skbuff *skb);
void neigh_proxy_process(timer_list *t);
void pneigh_queue_purge(skbuff_queue *list, net *net, int family);
pneigh_entry *pneigh_lookup(neigh_table *tbl, net *net, const void *key, net_device *dev);
int pneigh_create(neigh_table *tbl, net *net, const void *key, net_device *dev, u32 flags, u8 protocol,
                  bool permanent);
int pneigh_delete(neigh_table *tbl, net *net, const void *key, net_device *dev);
u32 pneigh_hash(const void *pkey, unsigned int key_len);

void neigh_periodic_work(work_item *work);
void neigh_managed_work(work_item *work);
// Forced gc: the number of entries removed.
int neigh_forced_gc(neigh_table *tbl);

// The device notifier of the tables and the registration of their routing-netlink rows.
int neigh_init();

// ---- the state machine and output (net/core/neighbour_nud.cpp) -----------------------------

void neigh_timer_handler(timer_list *t);
void neigh_add_timer(neighbour *n, unsigned long when);
int neigh_del_timer(neighbour *n);
void neigh_probe(neighbour *n);
int __neigh_event_send(neighbour *n, skbuff *skb, bool immediate_ok);
int neigh_event_send(neighbour *n, skbuff *skb);
int neigh_resolve_output(neighbour *n, skbuff *skb);
int neigh_connected_output(neighbour *n, skbuff *skb);
int neigh_direct_output(neighbour *n, skbuff *skb);
int neigh_hh_output(const hh_cache *hh, skbuff *skb);
int neigh_output(neighbour *n, skbuff *skb, bool skip_cache);
int neigh_xmit(int index, net_device *dev, const void *addr, skbuff *skb);
int __neigh_update(neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid,
                   netlink_extack *extack);
int neigh_update(neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid);
neighbour *neigh_event_ns(neigh_table *tbl, u8 *lladdr, void *saddr, net_device *dev);
void neigh_invalidate(neighbour *n);
// The largest number of solicitations of one attempt.
int neigh_max_probes(const neighbour *n);
// Flags the table lists from the entry's own flags after an update of them.
void neigh_update_gc_list(neighbour *n);
void neigh_update_managed_list(neighbour *n);

// ---- messages, sysctls and listings (net/core/neighbour_netlink.cpp) -----------------------

int __neigh_fill_info(skbuff *skb, neighbour *n, u32 pid, u32 seq, int type, unsigned int flags);
int pneigh_fill_info(skbuff *skb, pneigh_entry *pn, u32 pid, u32 seq, int type, unsigned int flags,
                     neigh_table *tbl);
void __neigh_notify(neighbour *n, int type, int flags, u32 pid);
void neigh_app_ns(neighbour *n);
void __neigh_set_probe_once(neighbour *n);
int neigh_add(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int neigh_delete(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int neigh_get(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int neigh_dump_info(skbuff *skb, netlink_callback *cb);
int neightbl_dump_info(skbuff *skb, netlink_callback *cb);
int neightbl_set(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int neightbl_fill_parms(skbuff *skb, neigh_parms *parms);
// Registers rows 28, 29, 30, 66 and 67 for every family.
void neigh_rtnl_init();

int neigh_sysctl_register(net_device *dev, neigh_parms *p, proc_handler_t *handler);
void neigh_sysctl_unregister(neigh_parms *p);
proc_handler_t neigh_proc_dointvec;
proc_handler_t neigh_proc_dointvec_jiffies;
proc_handler_t neigh_proc_dointvec_ms_jiffies;
proc_handler_t neigh_proc_dointvec_ms_jiffies_positive;
proc_handler_t neigh_proc_dointvec_userhz_jiffies;
proc_handler_t neigh_proc_dointvec_zero_intmax;
proc_handler_t neigh_proc_dointvec_unres_qlen;
proc_handler_t neigh_proc_base_reachable_time;

// The protocols' listings: flags 1 entries only, 2 now walking proxies, 4 skip no-resolution.
constexpr unsigned int NEIGH_SEQ_NEIGH_ONLY = 1, NEIGH_SEQ_IS_PNEIGH = 2, NEIGH_SEQ_SKIP_NOARP = 4;
struct neigh_seq_state {
    struct net *net;                       // the reader's namespace
    neigh_table *tbl;
    neigh_hash_table *nht;
    unsigned int flags;
    unsigned int bucket;
};
void *neigh_seq_start(seq_file *seq, loff_t *pos, neigh_table *tbl, unsigned int flags);
void *neigh_seq_next(seq_file *seq, void *v, loff_t *pos);
void neigh_seq_stop(seq_file *seq, void *v);
// /proc/net/stat/<table id>.
extern const struct seq_operations neigh_stat_seq_ops;

} // namespace vorel

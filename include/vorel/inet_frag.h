// The fragment-queue engine shared by the IP reassemblers (net/ipv4/inet_fragment.cpp): a
// protocol's record, a namespace's directory of reassembly queues with its limits, the queue
// head every protocol's queue starts with, and the tree of runs holding a queue's fragments.
#pragma once

#include <vorel/atomic.h>
#include <vorel/completion.h>
#include <vorel/llist.h>
#include <vorel/rbtree.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/rhashtable.h>
#include <vorel/skbuff.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

struct kmem_cache;
struct net;
struct ctl_table;
struct ctl_table_header;
struct fqdir;

// The IPv4 lookup key: compared as raw bytes, hashed as five words.
struct ipv4_frag_key {
    u32 saddr; // network order
    u32 daddr; // network order
    u32 user;
    u32 vif; // layer-3 master interface (always 0)
    be16 id;
    u16 protocol;
};
static_assert(sizeof(ipv4_frag_key) == 20);

// The IPv6 lookup key (four-word addresses).
struct ipv6_frag_key {
    u32 saddr[4];
    u32 daddr[4];
    u32 user;
    u32 id; // network order
    u32 iif;
};
static_assert(sizeof(ipv6_frag_key) == 44);

// Drop reasons of queued fragments.
constexpr drop_reason SKB_DROP_REASON_DUP_FRAG = 92, SKB_DROP_REASON_FRAG_REASM_TIMEOUT = 93,
                      SKB_DROP_REASON_FRAG_TOO_FAR = 94;

// Queue flags.
constexpr u8 INET_FRAG_FIRST_IN = 0x01, INET_FRAG_LAST_IN = 0x02, INET_FRAG_COMPLETE = 0x04,
             INET_FRAG_HASH_DEAD = 0x08, INET_FRAG_DROP = 0x10;

// Results of inet_frag_queue_insert.
constexpr int IPFRAG_OK = 0, IPFRAG_DUP = 1, IPFRAG_OVERLAP = 2;

// The common head of a protocol's reassembly queue.
struct inet_frag_queue {
    rhash_head node;
    union {
        ipv4_frag_key v4;
        ipv6_frag_key v6;
    } key;
    timer_list timer;
    spinlock_t lock;
    refcount_t refcnt;
    rbtree_root rb_fragments;
    skbuff *fragments_tail;
    skbuff *last_run_head;
    s64 stamp;
    u8 tstamp_type;
    u8 flags;
    u16 max_size; // largest fragment seen, header included
    int len;      // expected total payload length
    int meat;     // payload bytes received
    struct fqdir *fqdir;
    rcu_head rcu;
};

// One protocol's registration.
struct frag_engine_proto {
    unsigned int qsize; // bytes of the protocol's queue record, charged per queue
    void (*constructor)(inet_frag_queue *q, const void *arg);
    void (*destructor)(inet_frag_queue *q); // may be null
    void (*frag_expire)(timer_list *t);
    const char *frags_cache_name;
    rhashtable_params rhash_params;
    kmem_cache *frags_cachep;
    refcount_t refcnt; // 1 for the registration, one per live directory
    struct completion completion; // signalled when refcnt reaches 0
};

// One namespace's directory of one protocol's queues.
struct fqdir {
    long high_thresh; // bytes; 0: no new fragments (namespace exiting)
    long low_thresh;  // bytes; only the lower bound of the high threshold
    int timeout;      // jiffies
    int max_dist;
    frag_engine_proto *f;
    struct net *net;
    bool dead;
    struct rhashtable rhashtable;
    atomic_long_t mem; // bytes charged by queues and their fragments
    work_item destroy_work;
    llist_node free_list;
};

// Per-fragment data behind the protocol's control block in skb->cb.
struct ipfrag_skb_cb {
    union {
        u8 ipv4_cb[24]; // ip_skb_cb
        u8 ipv6_cb[24];
    };
    skbuff *next_frag; // next fragment of the run
    int frag_run_len;  // on run heads: bytes of the whole run
    int ip_defrag_offset;
};
static_assert(sizeof(ipfrag_skb_cb) <= sizeof(skbuff::cb));
inline ipfrag_skb_cb *FRAG_CB(skbuff *skb) { return reinterpret_cast<ipfrag_skb_cb *>(skb->cb); }

// Registration: 0 or -ENOMEM; the end waits for every directory of the protocol to be freed.
int inet_frags_init(frag_engine_proto *f);
void inet_frags_fini(frag_engine_proto *f);

// Directories: 0, -ENOMEM or the hash table's error.
int fqdir_init(fqdir **fqdirp, frag_engine_proto *f, net *net);
void fqdir_pre_exit(fqdir *fqdir);
void fqdir_exit(fqdir *fqdir);

// A namespace's reassembly settings under path (sysctl): tmpl's entries are the high threshold,
// the low threshold (each bounded by the other) and the timeout, and a fourth, when count is 4,
// the largest fragment distance; they point at fq's fields.  Namespaces other than the first
// register a private copy of the table.  0 with *hdrp set, or -ENOMEM.
int inet_frags_ns_ctl_register(net *n, const char *path, ctl_table *tmpl, size_t count, fqdir *fq,
                               ctl_table_header **hdrp);
// A namespace's end of reassembly (also the undo of a failed start): its settings as above, then
// its directory (when there is one), clearing *fqdirp.
void inet_frags_ns_exit(fqdir **fqdirp, ctl_table_header **hdrp, const ctl_table *tmpl);

// The queue of key, created when missing; null above the high threshold or without memory.
inet_frag_queue *inet_frag_find(fqdir *fqdir, const void *key);
// 0 inserted, IPFRAG_DUP inside a received run, IPFRAG_OVERLAP otherwise.
int inet_frag_queue_insert(inet_frag_queue *q, skbuff *skb, int offset, int end);
// Makes skb the head of the datagram: the cursor to append fragments at, or null without memory.
void *inet_frag_reasm_prepare(inet_frag_queue *q, skbuff *skb, skbuff *parent);
void inet_frag_reasm_finish(inet_frag_queue *q, skbuff *head, void *reasm_data, bool try_coalesce);
// The first fragment taken out of the queue, or null.
skbuff *inet_frag_pull_head(inet_frag_queue *q);

// Kills q (out of the table, timer stopped): returns refs plus the references the caller must drop.
int inet_frag_kill(inet_frag_queue *q, int refs);
void inet_frag_destroy(inet_frag_queue *q);
// Frees every fragment of q (reason 0: "FRAG_REASM_TIMEOUT") and uncharges them.
void inet_frag_queue_flush(inet_frag_queue *q, drop_reason reason);
// Frees every fragment of a tree: the bytes of truesize freed.
unsigned int inet_frag_rbtree_purge(rbtree_root *root, drop_reason reason);

inline void inet_frag_putn(inet_frag_queue *q, int refs)
{
    if (refs && refcount_sub_and_test(refs, &q->refcnt))
        inet_frag_destroy(q);
}

// The ECN summary bits and the table combining them: 0 keep, INET_ECN_CE set CE, 0xff invalid.
constexpr u8 IPFRAG_ECN_NOT_ECT = 0x01, IPFRAG_ECN_ECT_1 = 0x02, IPFRAG_ECN_ECT_0 = 0x04, IPFRAG_ECN_CE = 0x08;
extern const u8 ip_frag_ecn_table[16];
// The summary bit of one fragment's ECN field (the low two bits of its traffic class or TOS).
inline u8 ip_frag_ecn(u8 dsfield) { return u8(1u << (dsfield & 3)); }

// Null (no directory) reads as nothing queued.
long frag_mem_limit(const fqdir *fqdir);
unsigned int fqdir_nqueues(const fqdir *fqdir);

// The workqueue of directory destruction.
extern workqueue *inet_frag_wq;

// ---- IPv4 reassembly (net/ipv4/ip_fragment.cpp) ----

// The users of a queue (part of its key): local delivery, the router-alert chain, packet sockets.
constexpr u32 IP_DEFRAG_LOCAL_DELIVER = 0, IP_DEFRAG_CALL_RA_CHAIN = 1, IP_DEFRAG_AF_PACKET = 196613;

// 0: skb is now the whole datagram; -EINPROGRESS: queued; another error: dropped.  In every
// non-zero case the caller no longer owns skb.
int ip_defrag(net *net, skbuff *skb, u32 user);
// The packet to go on with (unchanged or reassembled), or null when it was queued or dropped.
skbuff *ip_check_defrag(net *net, skbuff *skb, u32 user);
// A queue's timer callback.
void ip_expire(timer_list *t);
// Start-up: the workqueue, the queue cache, the settings and the namespace operations.
void ipfrag_init();

} // namespace vorel

// Inet peers: long-lived records about remote addresses, one red-black tree per namespace and
// family.  Lookups walk the tree without locks under RCU and watch the base's sequence counter;
// any doubt (a writer was active, or nothing was found) sends them to the locked pass, which
// inserts a missing record and collects idle records it passed on the way.  Records are freed
// after a grace period, so a lock-free walker never touches freed memory.
#include <vorel/inetpeer.h>

#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/netns_ipv4.h>
#include <vorel/printk.h>
#include <vorel/slab.h>

namespace vorel {

static kmem_cache *peer_cachep;

// The most records one insertion path may collect.
constexpr int PEER_MAX_GC = 32;

void inet_peer_base_init(inet_peer_base *bp)
{
    bp->rb_root = {};
    seqlock_init(&bp->lock);
    bp->total = 0;
}

// Keys compare word by word as unsigned numbers; IPv4 keys have two words, IPv6 keys four.
static int inetpeer_addr_cmp(const inetpeer_addr *a, const inetpeer_addr *b)
{
    int n = a->family == 2 ? 2 : 4;
    for (int i = 0; i < n; i++) {
        if (a->key[i] == b->key[i])
            continue;
        return a->key[i] < b->key[i] ? -1 : 1;
    }
    return 0;
}

static void inetpeer_touch(inet_peer *p, u32 now)
{
    if (READ_ONCE(p->dtime) != now)
        WRITE_ONCE(p->dtime, now);
}

// One walk from the root.  Lock-free (gc_stack null): a changed sequence counter ends the walk
// without a result.  Locked: remembers the parent and link for an insertion and stacks the
// records passed without matching.
static inet_peer *lookup(const inetpeer_addr *daddr, inet_peer_base *base, unsigned seq, inet_peer **gc_stack,
                         int *gc_cnt, rbtree_node **parent_p, rbtree_node ***pp_p)
{
    rbtree_node **pp = &base->rb_root.node, *parent = nullptr, *next;
    while ((next = rcu_dereference(*pp)) != nullptr) {
        inet_peer *p = rb_entry(next, &inet_peer::rb_node);
        int cmp = inetpeer_addr_cmp(daddr, &p->daddr);
        if (cmp == 0) {
            inetpeer_touch(p, u32(jiffies));
            return p;
        }
        if (gc_stack) {
            if (*gc_cnt < PEER_MAX_GC)
                gc_stack[(*gc_cnt)++] = p;
        } else if (unlikely(read_seqretry(&base->lock, seq))) {
            break;
        }
        parent = next;
        pp = cmp < 0 ? &next->left : &next->right;
    }
    *parent_p = parent;
    *pp_p = pp;
    return nullptr;
}

static void inetpeer_free_rcu(rcu_head *head)
{
    kmem_cache_free(peer_cachep, container_of(head, inet_peer, rcu));
}

// The idle time after which records may go: none at or above the threshold, the maximum
// time to live when the tree is nearly empty, falling towards the minimum as it fills.
static int inet_peer_ttl(int total)
{
    int threshold = READ_ONCE(inet_peer_threshold);
    if (total >= threshold)
        return 0;
    int maxttl = READ_ONCE(inet_peer_maxttl), minttl = READ_ONCE(inet_peer_minttl);
    return maxttl - (maxttl - minttl) / int(HZ) * total / threshold * int(HZ);
}

// Collects the stacked records that are idle for at least the time to live and held by the
// tree alone.  The writer side of the base's lock is held.
static void inet_peer_gc(inet_peer_base *base, inet_peer **gc_stack, int gc_cnt)
{
    int ttl = inet_peer_ttl(base->total);
    u32 now = u32(jiffies);
    for (int i = 0; i < gc_cnt; i++) {
        inet_peer *p = gc_stack[i];
        u32 delta = now - READ_ONCE(p->dtime);
        if (delta < u32(ttl) || !refcount_dec_if_one(&p->refcnt))
            gc_stack[i] = nullptr;
    }
    for (int i = 0; i < gc_cnt; i++) {
        inet_peer *p = gc_stack[i];
        if (!p)
            continue;
        rb_erase(&p->rb_node, &base->rb_root);
        base->total--;
        call_rcu(&p->rcu, inetpeer_free_rcu);
    }
}

inet_peer *inet_getpeer(inet_peer_base *base, const inetpeer_addr *daddr)
{
    inet_peer *gc_stack[PEER_MAX_GC];
    rbtree_node **pp, *parent;
    int gc_cnt = 0;

    // The lock-free pass: a found record is the answer unless a writer was active meanwhile.
    unsigned seq = read_seqbegin(&base->lock);
    inet_peer *p = lookup(daddr, base, seq, nullptr, &gc_cnt, &parent, &pp);
    if (p && !read_seqretry(&base->lock, seq))
        return p;

    // The locked pass, with insertion and collection.
    write_seqlock_bh(&base->lock);
    p = lookup(daddr, base, 0, gc_stack, &gc_cnt, &parent, &pp);
    if (!p) {
        p = static_cast<inet_peer *>(kmem_cache_alloc(peer_cachep, GFP_ATOMIC));
        if (p) {
            u32 now = u32(jiffies);
            p->daddr = *daddr;
            p->dtime = now;
            refcount_set(&p->refcnt, 1);
            atomic_set(&p->rid, 0);
            for (u32 &m : p->metrics)
                m = 0;
            p->metrics[0] = INETPEER_METRICS_NEW;
            p->rate_tokens = 0;
            p->n_redirects = 0;
            // A full bucket at the first computation for any timeout up to ten seconds.
            p->rate_last = now - 60 * u32(HZ);
            rb_link_node(&p->rb_node, parent, pp);
            rb_insert_color(&p->rb_node, &base->rb_root);
            base->total++;
        }
    }
    if (gc_cnt)
        inet_peer_gc(base, gc_stack, gc_cnt);
    write_sequnlock_bh(&base->lock);
    return p;
}

void inet_putpeer(inet_peer *p)
{
    if (refcount_dec_and_test(&p->refcnt))
        call_rcu(&p->rcu, inetpeer_free_rcu);
}

// A burst of this many messages is allowed before the rate of one per timeout applies.
constexpr u32 XRLIM_BURST_FACTOR = 6;

bool inet_peer_xrlim_allow(inet_peer *peer, int timeout)
{
    if (!peer)
        return true;
    u32 token = READ_ONCE(peer->rate_tokens), otoken = token;
    u32 now = u32(jiffies);
    u32 last = READ_ONCE(peer->rate_last);
    if (now != last) {
        WRITE_ONCE(peer->rate_last, now);
        token += now - last;
        if (token > XRLIM_BURST_FACTOR * u32(timeout))
            token = XRLIM_BURST_FACTOR * u32(timeout);
    }
    bool rc = false;
    if (token >= u32(timeout)) {
        token -= u32(timeout);
        rc = true;
    }
    if (token != otoken)
        WRITE_ONCE(peer->rate_tokens, token);
    return rc;
}

void inetpeer_invalidate_tree(inet_peer_base *base)
{
    rbtree_node *p = rb_first(&base->rb_root);
    while (p) {
        inet_peer *peer = rb_entry(p, &inet_peer::rb_node);
        p = rb_next(p);
        rb_erase(&peer->rb_node, &base->rb_root);
        inet_putpeer(peer);
    }
    base->total = 0;
}

// ---- the IPv4 base of every namespace ----

int ipv4_inetpeer_init(net *n)
{
    auto *bp = static_cast<inet_peer_base *>(kmalloc(sizeof(inet_peer_base), GFP_KERNEL));
    if (!bp)
        return -ENOMEM;
    inet_peer_base_init(bp);
    n->ipv4.peers = bp;
    return 0;
}

void ipv4_inetpeer_exit(net *n)
{
    inet_peer_base *bp = n->ipv4.peers;
    n->ipv4.peers = nullptr;
    if (!bp)
        return;
    inetpeer_invalidate_tree(bp);
    kfree(bp);
}

// The record cache: start-up fails hard without it.
void inet_initpeers()
{
    if (!peer_cachep)
        peer_cachep = kmem_cache_create("inet_peer", sizeof(inet_peer), 0, SLABF_HWCACHE_ALIGN | SLABF_PANIC, nullptr);
}

} // namespace vorel

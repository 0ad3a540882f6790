// The IPv4 route trie: a level- and path-compressed trie keyed by the destination address.
// Internal nodes index 2^bits children by the key bits pos..pos+bits-1 and skip the bits they
// share; leaves hold every entry (prefix) that ends at their key, longest prefix first.  Each
// node records the largest suffix length below it so that a lookup backtracks only into
// subtrees where a shorter covering prefix can live.  Nodes are resized (inflated, halved,
// collapsed) bottom-up after every change to keep them dense.  Readers walk under RCU; every
// change runs under RTNL and frees what it unlinks after a grace period.
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/nexthop.h>
#include <vorel/nlattr.h>
#include <vorel/proc_fs.h>
#include <vorel/route.h>
#include <vorel/rtnetlink.h>
#include <vorel/seq_file.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>

#include "fib_lookup.h"

namespace vorel {

// Stores routes by prefix in a trie and answers longest-prefix lookups from it. Insert and delete
// find the leaf with fib_find_node, link or unlink a fib_alias, correct suffix_len up the parent
// chain, and rebalance when a leaf appears or vanishes. fib_table_lookup descends by key, then
// backs up through parent pointers to shorter prefixes. Flushing, copying, dumping, notifier
// replay and the route listing step through the leaves in key order. Two tables may share one trie
// through tb_data, so those walks compare tb_id on each entry. fib_trie_init creates the caches
// and must run before a table is filled.
constexpr unsigned KEYLENGTH = 32;

// Indexed by route type, so the order must follow the RTN_ numbering. A negative error ends a
// lookup with that value; zero lets the lookup go on to the entry's nexthop. The index is fa_type
// itself, so a stored type must not exceed RTN_MAX.
const fib_prop fib_props[RTN_MAX + 1] = {
    {0, RT_SCOPE_NOWHERE},        {0, RT_SCOPE_UNIVERSE},    {0, RT_SCOPE_HOST},       {0, RT_SCOPE_LINK},
    {0, RT_SCOPE_LINK},           {0, RT_SCOPE_UNIVERSE},    {-EINVAL, RT_SCOPE_UNIVERSE},
    {-EHOSTUNREACH, RT_SCOPE_UNIVERSE}, {-EACCES, RT_SCOPE_UNIVERSE}, {-EAGAIN, RT_SCOPE_UNIVERSE},
    {-EINVAL, RT_SCOPE_NOWHERE},  {-EINVAL, RT_SCOPE_NOWHERE},
};

// One record for internal nodes, leaves and the trie root.
struct trie_node {
    rcu_head rcu; // its link chains a resize's private free list
    // Empty slots and full children are kept up to date by put_child, so the resize tests need no
    // scan of the children.
    u32 null_child_count;
    u32 full_child_count;
    // Used by writers to climb during suffix updates and rebalancing, and by readers to backtrack,
    // so it is written with WRITE_ONCE where readers may see it.
    trie_node *parent;
    // Host byte order. In an internal node the bits below pos + bits are zero; a leaf holds its
    // complete key.
    u32 key;
    // Lowest key bit of the child index. A leaf has pos 0 and bits 0; the root has pos 32 and bits
    // 0, which is the only thing that tells the two apart.
    u8 pos;
    u8 bits;
    // In a leaf, the fa_slen of its last and shortest prefix. In an internal node it starts at
    // pos, and a value above pos tells a lookup that a shorter prefix may lie below.
    u8 suffix_len;
    union {
        hlist_head leaf;      // a leaf's entries
        trie_node *child0;    // an internal node's first child slot
    };
};
// The child array starts at child0 and runs past the end of the struct, so a node's size is this
// offset plus its slots, not sizeof(trie_node) plus its slots.
constexpr size_t TNODE_HEADER = offsetof(trie_node, child0);
// With 4-byte pointers the sizes must be 32 and 28, the same numbers that fib_triestat_seq_show
// prints.
static_assert(sizeof(void *) != 4 || (sizeof(trie_node) == 32 && TNODE_HEADER == 28));

static kmem_cache *fn_alias_kmem;
static kmem_cache *trie_leaf_kmem;

static inline trie_node **children(trie_node *n) { return &n->child0; }
static inline bool is_trie(const trie_node *n) { return n->pos >= KEYLENGTH; }
static inline bool is_leaf(const trie_node *n) { return n->bits == 0 && !is_trie(n); }
static inline unsigned long child_length(const trie_node *n) { return 1ul << n->bits; }
static inline trie_node *get_child(trie_node *n, unsigned long i) { return rcu_dereference(children(n)[i]); }
static inline fib_alias *fa_of(hlist_node *h) { return h ? container_of(h, fib_alias, fa_list) : nullptr; }

static inline unsigned long get_index(u32 key, const trie_node *n)
{
    // The root has a single slot, and shifting a 32-bit value by 32 would be undefined.
    if (n->pos >= KEYLENGTH)
        return 0;
    return (key ^ n->key) >> n->pos;
}

static inline trie_node *trie_root(fib_table *tb) { return reinterpret_cast<trie_node *>(tb->tb_data); }

// ---- node allocation ------------------------------------------------------------------------

static size_t tnode_size(unsigned bits) { return TNODE_HEADER + sizeof(trie_node *) * (size_t(1) << bits); }

// Leaves come from the slab cache and internal nodes from kzalloc or vzalloc. The choice is made
// from bits and pos after the grace period, so neither may be changed on a node that is waiting to
// be freed.
static void node_free_rcu(rcu_head *head)
{
    trie_node *n = container_of(head, trie_node, rcu);
    if (is_leaf(n))
        kmem_cache_free(trie_leaf_kmem, n);
    else
        kvfree(n);
}

// Frees a node after a grace period (callers know no reader can reach it anew).
static void node_free(trie_node *n) { call_rcu(&n->rcu, node_free_rcu); }

// Builds a leaf that already holds fa but is linked nowhere yet, so readers cannot see it half
// filled. On failure fa is untouched and stays with the caller.
static trie_node *leaf_new(u32 key, fib_alias *fa)
{
    auto *l = static_cast<trie_node *>(kmem_cache_zalloc(trie_leaf_kmem, GFP_KERNEL));
    if (!l)
        return nullptr;
    l->key = key;
    l->pos = 0;
    l->bits = 0;
    l->suffix_len = fa->fa_slen;
    INIT_HLIST_HEAD(&l->leaf);
    hlist_add_head(&fa->fa_list, &l->leaf);
    return l;
}

static trie_node *tnode_new(u32 key, int pos, int bits)
{
    // More than 29 index bits would not fit the allocator's size arithmetic.
    if (bits > 29 || bits < 1)
        return nullptr;
    // The smallest node, with bits 1 and 4-byte pointers, takes 28 + 2 * 4 = 36 bytes.
    size_t size = tnode_size(unsigned(bits));
    // Either allocator may have supplied the memory, so internal nodes must be released with
    // kvfree.
    void *p = size <= 4096 ? kzalloc(size, GFP_KERNEL) : vzalloc(size);
    if (!p)
        return nullptr;
    auto *n = static_cast<trie_node *>(p);
    unsigned shift = unsigned(pos + bits);
    n->key = shift < KEYLENGTH ? (key >> shift) << shift : 0;
    n->pos = u8(pos);
    n->bits = u8(bits);
    // Equal to pos means that no shorter prefix lies below; put_child raises it as children
    // arrive.
    n->suffix_len = u8(pos);
    n->null_child_count = u32(1) << bits;
    return n;
}

// ---- child bookkeeping ----------------------------------------------------------------------

// A full child: an internal node with no skipped bits below n.
static inline bool tnode_full(const trie_node *n, const trie_node *c)
{
    // Under a node with pos 12, a child with pos 8 and bits 4 is full. With bits 3 it would skip
    // one bit and not be full.
    return c && !is_leaf(c) && unsigned(c->pos) + c->bits == n->pos;
}

// Stores c in slot i and adjusts both counters and the suffix length. It leaves c->parent alone,
// so the caller has to set that. The replaced child is not freed.
static void put_child(trie_node *n, unsigned long i, trie_node *c)
{
    BUG_ON(i >= child_length(n));
    trie_node *old = children(n)[i];
    if (!c && old) {
        // A wrap of the empty count would carry into full_child_count, and the branch below
        // borrows it back. With at most 29 index bits the count stays far below that point.
        if (!++n->null_child_count)
            ++n->full_child_count;
    } else if (c && !old) {
        if (!n->null_child_count)
            --n->full_child_count;
        --n->null_child_count;
    }
    // Fullness depends on this node's pos, so the old and the new child are both judged against n.
    // Replacing one full child by another leaves the count as it was.
    bool was_full = tnode_full(n, old), is_full = tnode_full(n, c);
    if (was_full && !is_full)
        n->full_child_count--;
    else if (!was_full && is_full)
        n->full_child_count++;
    // This only raises the value. Removing a child never lowers it here; that is the work of
    // node_pull_suffix.
    if (c && n->suffix_len < c->suffix_len)
        n->suffix_len = c->suffix_len;
    // The ordered store comes last, so a reader that follows the pointer sees the child's fields
    // already filled in.
    rcu_assign_pointer(children(n)[i], c);
}

static inline void node_set_parent(trie_node *n, trie_node *p)
{
    if (n)
        WRITE_ONCE(n->parent, p);
}

static void put_child_root(trie_node *p, u32 key, trie_node *c)
{
    // The root keeps no child counts and its suffix_len is fixed at 32, so only the pointer is
    // stored there.
    if (is_trie(p))
        rcu_assign_pointer(children(p)[0], c);
    else
        put_child(p, get_index(key, p), c);
}

// ---- suffix maintenance ---------------------------------------------------------------------

static u8 update_suffix(trie_node *n)
{
    // Recomputes suffix_len from the children without visiting them all. It relies on a prefix
    // with suffix length s having zero key bits below s, so such a prefix can only sit in a slot
    // whose index is a multiple of 2^(s - pos). A stride of 2 therefore suffices to find anything
    // longer than pos.
    u8 slen = n->pos;
    unsigned long stride = 2;
    // Only child 0 can reach pos + bits or more, since any other slot has a set index bit. The old
    // value is a bound as well, because this runs when suffixes shrink. Reaching the smaller of
    // the two ends the scan.
    u8 limit = u8(min(unsigned(n->pos) + n->bits - 1, unsigned(n->suffix_len)));
    for (unsigned long i = 0; i < child_length(n); i += stride) {
        trie_node *c = children(n)[i];
        if (!c || c->suffix_len <= slen)
            continue;
        // With pos 8, finding suffix 10 in slot 4 widens the stride from 2 to 8. The index is
        // rounded down to 0, so the next slot read is 8, the next one that could hold a suffix
        // above 10.
        stride <<= (c->suffix_len - slen);
        slen = c->suffix_len;
        i &= ~(stride - 1);
        if (slen >= limit)
            break;
    }
    n->suffix_len = slen;
    return slen;
}

// Raises suffix_len from n upwards after a longer suffix has appeared below. It stops at the first
// ancestor that is already large enough, and the root's 32 guarantees that the loop ends before
// running off the top.
static void node_push_suffix(trie_node *n, u8 slen)
{
    while (n->suffix_len < slen) {
        n->suffix_len = slen;
        n = n->parent;
    }
}

// Lowers suffix_len from n upwards after a suffix has gone. Each step recomputes one node and goes
// on only if that node's value changed, since otherwise nothing changes for its parent. At the
// root suffix_len equals pos, which ends the loop.
static void node_pull_suffix(trie_node *n, u8 slen)
{
    u8 node_slen = n->suffix_len;
    while (node_slen > n->pos && node_slen > slen) {
        slen = update_suffix(n);
        if (node_slen == slen)
            break;
        n = n->parent;
        node_slen = n->suffix_len;
    }
}

// ---- resize ---------------------------------------------------------------------------------

// Bytes of internal nodes handed to RCU since the last wait.
static size_t tnode_free_size;

// Borrows the link inside rcu_head, which is free until call_rcu is given the node. A node can
// therefore be on one list at a time.
static void tnode_free_list_add(trie_node **list, trie_node *n)
{
    n->rcu.next = reinterpret_cast<rcu_head *>(*list);
    *list = n;
}

// Frees a resize's list of replaced nodes; waits for readers once enough memory is pending.
static void tnode_free(trie_node *list)
{
    while (list) {
        trie_node *n = list;
        // The link has to be read before node_free, because call_rcu takes the same field for its
        // own queue.
        list = reinterpret_cast<trie_node *>(n->rcu.next);
        tnode_free_size += is_leaf(n) ? sizeof(trie_node) : tnode_size(n->bits);
        node_free(n);
    }
    // call_rcu alone would let replaced nodes pile up during a long run of changes. Waiting here
    // bounds the pending memory; it also means that resizing can sleep.
    if (tnode_free_size >= READ_ONCE(sysctl_fib_sync_mem)) {
        tnode_free_size = 0;
        synchronize_net();
    }
}

// Frees nodes that were never published (a failed inflation or halving).
static void tnode_free_unpublished(trie_node *list)
{
    while (list) {
        trie_node *n = list;
        list = reinterpret_cast<trie_node *>(n->rcu.next);
        // No reader has seen these nodes, so they need no grace period.
        kvfree(n);
    }
}

static trie_node *resize(trie_node *n);

// Puts new in old's place and frees old with the nodes its list holds; then resizes the new
// node's full children.  Returns the parent.
static trie_node *replace(trie_node *old, trie_node *nn, trie_node **old_list)
{
    trie_node *p = old->parent;
    // The parent is set before nn becomes reachable, because a reader may enter nn and climb out
    // of it at once.
    WRITE_ONCE(nn->parent, p);
    put_child_root(p, nn->key, nn);
    // The children still name old, or a node on old_list, as their parent until this loop has run.
    // Those nodes may be handed to RCU only afterwards.
    for (unsigned long i = child_length(nn); i;) {
        trie_node *c = children(nn)[--i];
        if (c)
            node_set_parent(c, nn);
    }
    tnode_free_list_add(old_list, old);
    tnode_free(*old_list);
    for (unsigned long i = child_length(nn); i;) {
        trie_node *c = children(nn)[--i];
        if (tnode_full(nn, c))
            nn = resize(c);
    }
    return p;
}

// Doubles the child array by taking one more key bit from below. Leaves and children with skipped
// bits move to the slot their key selects, while full children are split in two. The old node's
// slots are only read until replace, so a null return leaves the trie as it was.
static trie_node *inflate(trie_node *old)
{
    trie_node *nn = tnode_new(old->key, old->pos - 1, old->bits + 1);
    if (!nn)
        return nullptr;
    trie_node *old_list = nullptr, *new_list = nullptr;
    // The key bit that moves up into nn. For an old pos of 8, nn->pos is 7 and m is 0x80, which is
    // also the highest index bit of every full child.
    u32 m = u32(1) << nn->pos;
    for (unsigned long i = child_length(old); i;) {
        trie_node *c = children(old)[--i];
        if (!c)
            continue;
        if (!tnode_full(old, c)) {
            put_child(nn, get_index(c->key, nn), c);
            continue;
        }
        // Only queued here; the node stays in use until replace succeeds, and the failure path
        // below does not free it.
        tnode_free_list_add(&old_list, c);
        // A full child with one index bit would split into two nodes of one slot each. Its two
        // children take slots 2i and 2i+1 directly instead, and a level disappears.
        if (c->bits == 1) {
            put_child(nn, 2 * i + 1, children(c)[1]);
            put_child(nn, 2 * i, children(c)[0]);
            continue;
        }
        // A full child with 3 index bits and eight slots becomes two nodes with 2 bits and four
        // slots. pos stays the same, because the bit given up is the highest one.
        trie_node *hi = tnode_new(c->key | m, c->pos, c->bits - 1);
        trie_node *lo = tnode_new(c->key, c->pos, c->bits - 1);
        if (!hi || !lo) {
            kvfree(hi);
            kvfree(lo);
            tnode_free_unpublished(new_list);
            kvfree(nn);
            return nullptr;
        }
        tnode_free_list_add(&new_list, hi);
        tnode_free_list_add(&new_list, lo);
        unsigned long half = child_length(c) / 2;
        // The lower half of the slots has the moved bit clear and goes to lo; the upper half has
        // it set and goes to hi.
        for (unsigned long j = 0; j < half; j++) {
            put_child(lo, j, children(c)[j]);
            put_child(hi, j, children(c)[j + half]);
        }
        put_child(nn, 2 * i + 1, hi);
        put_child(nn, 2 * i, lo);
    }
    // The split nodes are published now: their list links are no longer needed.
    while (new_list) {
        trie_node *t = new_list;
        new_list = reinterpret_cast<trie_node *>(t->rcu.next);
        t->rcu.next = nullptr;
        for (unsigned long j = child_length(t); j;) {
            trie_node *c = children(t)[--j];
            if (c)
                node_set_parent(c, t);
        }
        node_set_parent(t, nn);
    }
    // replace returns the parent, but resize wants the new node so that it can test it again.
    return replace(old, nn, &old_list), nn;
}

// The reverse of inflate: halves the array by giving the lowest index bit back to the children.
// Each pair of slots 2i and 2i+1 becomes slot i. As in inflate, a null return leaves the old node
// in place.
static trie_node *halve(trie_node *old)
{
    trie_node *nn = tnode_new(old->key, old->pos + 1, old->bits - 1);
    if (!nn)
        return nullptr;
    trie_node *new_list = nullptr;
    for (unsigned long i = child_length(old); i;) {
        trie_node *c1 = children(old)[--i];
        trie_node *c0 = children(old)[--i];
        // A lone child moves up as it is, since a node with a single child would only add a level.
        // If both slots are empty, storing null over null changes no counter.
        if (!c1 || !c0) {
            put_child(nn, i / 2, c1 ? c1 : c0);
            continue;
        }
        // This node tests just the bit that nn gave up, so its pos + bits equals nn->pos and it
        // counts as a full child.
        trie_node *b = tnode_new(c0->key, old->pos, 1);
        if (!b) {
            tnode_free_unpublished(new_list);
            kvfree(nn);
            return nullptr;
        }
        tnode_free_list_add(&new_list, b);
        put_child(b, 1, c1);
        put_child(b, 0, c0);
        put_child(nn, i / 2, b);
    }
    while (new_list) {
        trie_node *t = new_list;
        new_list = reinterpret_cast<trie_node *>(t->rcu.next);
        t->rcu.next = nullptr;
        node_set_parent(children(t)[0], t);
        node_set_parent(children(t)[1], t);
        node_set_parent(t, nn);
    }
    trie_node *old_list = nullptr;
    replace(old, nn, &old_list);
    return nn;
}

// Removes a node that has at most one child by hanging that child directly under the parent. If
// there is none, c stays null and the parent's slot is emptied. The bits that old tested become
// skipped bits, which the key comparison still checks.
static trie_node *collapse(trie_node *old)
{
    trie_node *c = nullptr;
    for (unsigned long i = child_length(old); !c && i;)
        c = children(old)[--i];
    trie_node *p = old->parent;
    put_child_root(p, old->key, c);
    node_set_parent(c, p);
    node_free(old);
    return p;
}

// A full child counts twice because inflating turns it into two occupied slots. With 8 slots the
// threshold is 400, so 6 children of which 2 are full give 8 * 50 = 400 and inflate, while 6
// without full ones give 300 and do not. Directly under the root the threshold is 240, so that
// node grows sooner.
static bool should_inflate(const trie_node *p, const trie_node *n)
{
    unsigned long used = child_length(n);
    unsigned long threshold = used;
    threshold *= is_trie(p) ? 30 : 50;
    used -= n->null_child_count;
    used += n->full_child_count;
    // With pos 0 there is no lower key bit left to take.
    return used > 1 && n->pos && (used * 50 >= threshold);
}

// With 16 slots the threshold is 400, so three children (300) cause a halving and four do not.
// Under the root it is 240, so only two do. The gap to the inflate threshold keeps a node from
// swinging between the two sizes. A single child is left to should_collapse.
static bool should_halve(const trie_node *p, const trie_node *n)
{
    unsigned long used = child_length(n);
    unsigned long threshold = used;
    threshold *= is_trie(p) ? 15 : 25;
    used -= n->null_child_count;
    return used > 1 && n->bits > 1 && (used * 100 < threshold);
}

static bool should_collapse(const trie_node *n)
{
    unsigned long used = child_length(n);
    used -= n->null_child_count;
    if (n->bits == KEYLENGTH && n->full_child_count)
        used -= KEYLENGTH;
    return used < 2;
}

// Upper bound on the replacements in one resize call, so a single route change cannot keep growing
// one node without limit.
constexpr int MAX_WORK = 10;

// Brings one node to a suitable size and returns its parent, the next node for trie_rebalance. The
// parent stays the same throughout, because every replacement goes into the same slot of p.
// Running out of memory is not an error: the node keeps its shape and the trie stays correct, only
// less dense.
static trie_node *resize(trie_node *n)
{
    trie_node *p = n->parent;
    unsigned long cindex = get_index(n->key, p);
    // n must really be the child its parent holds for that key; otherwise the replacement would
    // overwrite an unrelated subtree.
    BUG_ON(get_child(p, cindex) != n && !(is_trie(p) && children(p)[0] == n));

    int max_work = MAX_WORK;
    while (should_inflate(p, n) && max_work) {
        trie_node *nn = inflate(n);
        if (!nn)
            break;
        max_work--;
        n = nn;
    }
    // A node that has just been inflated is not considered for halving or collapsing in the same
    // call.
    if (max_work != MAX_WORK)
        return p;

    while (should_halve(p, n) && max_work) {
        trie_node *nn = halve(n);
        if (!nn)
            break;
        max_work--;
        n = nn;
    }
    if (should_collapse(n))
        return collapse(n);
    return p;
}

// Rebalances from n up to the root.
static void trie_rebalance(trie_node *n)
{
    // resize may free n, so the climb continues from the parent it returns and not from n->parent.
    // The root itself is never resized.
    while (!is_trie(n))
        n = resize(n);
}

// ---- finding ----------------------------------------------------------------------------------

// The leaf of key (or null) and the last internal node passed.
static trie_node *fib_find_node(fib_table *tb, trie_node **tp, u32 key)
{
    // When the key is absent, *tp is the node under which its leaf belongs, and the slot there is
    // either empty or holds a node whose bits differ from the key. fib_insert_node depends on
    // exactly this. In an empty trie *tp is the root.
    trie_node *p = trie_root(tb), *n = children(p)[0];
    unsigned long index = 0;
    while (n) {
        index = get_index(key, n);
        // For a leaf bits is 0, so only an index of 0, meaning an equal key, passes.
        if (index >= (1ul << n->bits)) {
            n = nullptr;
            break;
        }
        if (is_leaf(n))
            break;
        p = n;
        n = get_child(n, index);
    }
    *tp = p;
    return n;
}

// Relies on the order within a leaf: suffix length ascending, then table id descending, dscp
// descending, priority ascending. It returns the first entry at or after the place of the given
// values within their prefix and table, so the caller must still compare dscp and priority. With
// priorities 100 and 200 present, a search for 150 returns the 200 entry and a search for 300
// returns null.
static fib_alias *fib_find_alias(hlist_head *fah, u8 slen, u8 dscp, u32 prio, u32 tb_id, bool find_first)
{
    if (!fah)
        return nullptr;
    for (hlist_node *h = fah->first; h; h = h->next) {
        fib_alias *fa = fa_of(h);
        if (fa->fa_slen < slen)
            continue;
        if (fa->fa_slen != slen)
            break;
        if (fa->tb_id > tb_id)
            continue;
        if (fa->tb_id != tb_id)
            break;
        if (find_first)
            return fa;
        if (fa->fa_dscp > dscp)
            continue;
        // An entry with a smaller dscp comes after everything with the wanted one, so its priority
        // no longer matters.
        if (fa->fa_info->fib_priority >= prio || fa->fa_dscp < dscp)
            return fa;
    }
    return nullptr;
}

// ---- notifications ----------------------------------------------------------------------------

static int call_fib_entry_notifiers(net *n, unsigned long event, u32 dst, int dst_len, fib_alias *fa,
                                    netlink_extack *extack)
{
    fib_entry_notifier_info info = {};
    info.info.extack = extack;
    info.dst = dst;
    info.dst_len = dst_len;
    info.fi = fa->fa_info;
    info.dscp = fa->fa_dscp;
    info.type = fa->fa_type;
    info.tb_id = fa->tb_id;
    return call_fib4_notifiers(n, event, &info.info);
}

// Carries the same data as call_fib_entry_notifiers but to a single notifier block, as needed when
// the existing routes are replayed to it.
static int call_fib_entry_notifier(notifier_block *nb, unsigned long event, u32 dst, int dst_len, fib_alias *fa,
                                   netlink_extack *extack)
{
    fib_entry_notifier_info info = {};
    info.info.extack = extack;
    info.dst = dst;
    info.dst_len = dst_len;
    info.fi = fa->fa_info;
    info.dscp = fa->fa_dscp;
    info.type = fa->fa_type;
    info.tb_id = fa->tb_id;
    return call_fib4_notifier(nb, event, &info.info);
}

// The entry before fa in its leaf's list, or null at the head.
static fib_alias *fib_alias_prev(hlist_head *head, fib_alias *fa)
{
    fib_alias *prev = nullptr;
    for (hlist_node *h = head->first; h && fa_of(h) != fa; h = h->next)
        prev = fa_of(h);
    return prev;
}

// A group is the run of entries with the same suffix length and table. Notifiers hear only about
// the first entry of each group, so changes further back are not announced.
static bool fib_first_of_group(hlist_head *head, fib_alias *fa)
{
    fib_alias *prev = fib_alias_prev(head, fa);
    return !prev || prev->fa_slen != fa->fa_slen || prev->tb_id != fa->tb_id;
}

// Has to run while fa is still linked, because both its place in the group and its successor are
// read from the list. If the group has a second entry, that one is announced as a replacement;
// otherwise the prefix is reported as deleted.
static void fib_notify_alias_delete(net *n, u32 key, hlist_head *head, fib_alias *fa, netlink_extack *extack)
{
    if (!fib_first_of_group(head, fa))
        return;
    fib_alias *next = fa_of(fa->fa_list.next);
    if (next && next->fa_slen == fa->fa_slen && next->tb_id == fa->tb_id)
        call_fib_entry_notifiers(n, FIB_EVENT_ENTRY_REPLACE, key, KEYLENGTH - next->fa_slen, next, extack);
    else
        call_fib_entry_notifiers(n, FIB_EVENT_ENTRY_DEL, key, KEYLENGTH - fa->fa_slen, fa, extack);
}

// ---- linking and unlinking --------------------------------------------------------------------

static int fib_insert_node(trie_node *tp, fib_alias *fa, u32 key)
{
    // Adds a leaf for a key the trie does not have. tp must come from fib_find_node for the same
    // key. On failure fa ends up on no list and still belongs to the caller.
    trie_node *l = leaf_new(key, fa);
    if (!l)
        return -ENOMEM;
    trie_node *n = get_child(tp, get_index(key, tp));
    if (n) {
        // A new node at the highest bit where the keys differ, holding both.
        u32 diff = key ^ n->key;
        int pos = 31 - __builtin_clz(diff);
        trie_node *tn = tnode_new(key, pos, 1);
        if (!tn) {
            hlist_del(&fa->fa_list);
            kmem_cache_free(trie_leaf_kmem, l);
            return -ENOMEM;
        }
        WRITE_ONCE(tn->parent, tp);
        // Flipping the single index bit gives the slot that the new key does not use. n is placed
        // in tn before tn goes into tp, so a reader always finds a path to the old subtree.
        put_child(tn, get_index(key, tn) ^ 1, n);
        put_child_root(tp, key, tn);
        node_set_parent(n, tn);
        tp = tn;
    }
    // Raised before the leaf becomes reachable. Otherwise a lookup could judge from the old value
    // that no shorter prefix lies here and skip the new route.
    node_push_suffix(tp, l->suffix_len);
    WRITE_ONCE(l->parent, tp);
    put_child_root(tp, key, l);
    // May replace tp, so a caller that needs the leaf's parent has to look it up again.
    trie_rebalance(tp);
    return 0;
}

// Links nfa into leaf l, or creates the leaf if l is null. With fa given the entry goes right
// before it; without it the place is found from suffix length and table id. Only the path that
// creates a leaf can fail.
static int fib_insert_alias(trie_node *tp, trie_node *l, fib_alias *nfa, fib_alias *fa, u32 key)
{
    if (!l)
        return fib_insert_node(tp, nfa, key);
    if (fa) {
        hlist_add_before_rcu(&nfa->fa_list, &fa->fa_list);
    } else {
        fib_alias *last = nullptr;
        for (hlist_node *h = l->leaf.first; h; h = h->next) {
            fib_alias *e = fa_of(h);
            if (nfa->fa_slen < e->fa_slen)
                break;
            if (nfa->fa_slen == e->fa_slen && nfa->tb_id > e->tb_id)
                break;
            // Entries with equal suffix length and table are passed over, so the new one goes
            // behind them and repeated calls keep the order in which entries arrive.
            last = e;
        }
        if (last)
            hlist_add_behind_rcu(&nfa->fa_list, &last->fa_list);
        else
            hlist_add_head_rcu(&nfa->fa_list, &l->leaf);
    }
    // The list is sorted by suffix length, so the leaf's value changes only when the new entry is
    // longer than everything before it.
    if (l->suffix_len < nfa->fa_slen) {
        l->suffix_len = nfa->fa_slen;
        node_push_suffix(tp, nfa->fa_slen);
    }
    return 0;
}

// Unlinks old and, if the leaf is then empty, removes the leaf and rebalances. After that tp and l
// must not be used again by the caller. Freeing old and releasing its fib_info remain the caller's
// work.
static void fib_remove_alias(trie_node *tp, trie_node *l, fib_alias *old)
{
    // Both neighbours are taken from the entry before it is unlinked, since the deletion does not
    // preserve its back link.
    hlist_node **pprev = old->fa_list.prev_link;
    fib_alias *last = fa_of(old->fa_list.next) == nullptr ? old : nullptr;
    hlist_del_rcu(&old->fa_list);
    if (hlist_empty(&l->leaf)) {
        if (tp->suffix_len == l->suffix_len)
            node_pull_suffix(tp, tp->pos);
        put_child_root(tp, l->key, nullptr);
        node_free(l);
        trie_rebalance(tp);
        return;
    }
    // The shortest prefix is at the tail, so removing an entry further ahead cannot change the
    // leaf's suffix length.
    if (!last)
        return;
    // The removed entry was the last: the previous one (pprev is its next field) is now.
    fib_alias *prev = container_of(reinterpret_cast<hlist_node *>(pprev), fib_alias, fa_list);
    if (reinterpret_cast<hlist_head *>(pprev) == &l->leaf)
        return;
    l->suffix_len = prev->fa_slen;
    node_pull_suffix(tp, prev->fa_slen);
}

static void alias_free_rcu(rcu_head *head) { kmem_cache_free(fn_alias_kmem, container_of(head, fib_alias, rcu)); }
// Readers may still stand on the entry and follow its next pointer, so its memory is returned only
// after a grace period.
static void alias_free_mem_rcu(fib_alias *fa) { call_rcu(&fa->rcu, alias_free_rcu); }

// ---- insert and delete ------------------------------------------------------------------------

int fib_table_insert(net *n, fib_table *tb, fib_config *cfg, netlink_extack *extack)
{
    // Host order puts the first address byte in the high bits, which makes the trie order the
    // numeric address order.
    u32 key = fib_ntohl(cfg->fc_dst);
    // The trie works with the number of bits the prefix leaves open: a /24 has slen 8 and a
    // default route has slen 32.
    u8 plen = cfg->fc_dst_len, slen = u8(KEYLENGTH - plen), dscp = cfg->fc_dscp;
    if (plen > KEYLENGTH)
        return -EINVAL;

    // From here on this function holds a reference to fi. It either passes to the new entry or is
    // given back at out.
    fib_info *fi = fib_create_info(cfg, extack);
    if (IS_ERR(fi))
        return int(PTR_ERR(fi));

    trie_node *tp;
    trie_node *l = fib_find_node(tb, &tp, key);
    fib_alias *fa = l ? fib_find_alias(&l->leaf, slen, dscp, fi->fib_priority, tb->tb_id, false) : nullptr;
    fib_alias *new_fa;
    unsigned int nlflags = NLM_F_EXCL;
    int err;

    // fib_find_alias may return a later entry, so equality is tested here. On a match the group of
    // entries with the same prefix, table, dscp and priority starts at fa.
    if (fa && fa->fa_dscp == dscp && fa->fa_info->fib_priority == fi->fib_priority) {
        err = -EEXIST;
        if (cfg->fc_nlflags & NLM_F_EXCL)
            goto out;
        nlflags = 0;
        fib_alias *fa_first = fa, *fa_match = nullptr;
        // The scan looks for an identical route and also moves fa to the last entry of the group,
        // which is where an append has to continue.
        for (hlist_node *h = &fa->fa_list; h; h = h->next) {
            fib_alias *e = fa_of(h);
            if (e->fa_slen != slen || e->tb_id != tb->tb_id || e->fa_dscp != dscp)
                break;
            if (e->fa_info->fib_priority != fi->fib_priority)
                break;
            if (e->fa_type == cfg->fc_type && e->fa_info == fi) {
                fa_match = e;
                break;
            }
            fa = e;
        }
        if (cfg->fc_nlflags & NLM_F_REPLACE) {
            nlflags = NLM_F_REPLACE;
            fa = fa_first;
            // The identical route exists already. If it is the very one to be replaced there is
            // nothing to do and 0 is returned; if it stands further back, replacing the first
            // would create a duplicate, so -EEXIST remains.
            if (fa_match) {
                if (fa == fa_match)
                    err = 0;
                goto out;
            }
            err = -ENOBUFS;
            new_fa = static_cast<fib_alias *>(kmem_cache_zalloc(fn_alias_kmem, GFP_KERNEL));
            if (!new_fa)
                goto out;
            // The old entry's reference has to be dropped as well, but only after the replacement
            // has been accepted.
            fib_info *fi_drop = fa->fa_info;
            new_fa->fa_dscp = fa->fa_dscp;
            new_fa->fa_info = fi;
            new_fa->fa_type = cfg->fc_type;
            u8 state = fa->fa_state;
            // The new entry has not been used by a lookup yet; the saved state decides below
            // whether cached routes must be flushed.
            new_fa->fa_state = state & ~FA_S_ACCESSED;
            new_fa->fa_slen = fa->fa_slen;
            new_fa->tb_id = tb->tb_id;
            new_fa->fa_default = -1;
            // The new entry takes the old one's place in a single step, so a reader finds one or
            // the other. Suffix length is the same, so nothing else in the trie changes.
            hlist_replace_rcu(&fa->fa_list, &new_fa->fa_list);
            if (fib_first_of_group(&l->leaf, new_fa)) {
                err = call_fib_entry_notifiers(n, FIB_EVENT_ENTRY_REPLACE, key, plen, new_fa, extack);
                if (err) {
                    hlist_replace_rcu(&new_fa->fa_list, &fa->fa_list);
                    kmem_cache_free(fn_alias_kmem, new_fa);
                    goto out;
                }
            }
            rtmsg_fib(RTM_NEWROUTE, fib_htonl(key), new_fa, plen, tb->tb_id, &cfg->fc_nlinfo, NLM_F_REPLACE);
            alias_free_mem_rcu(fa);
            fib_release_info(fi_drop);
            if (state & FA_S_ACCESSED)
                rt_cache_flush(cfg->fc_nlinfo.nl_net);
            return 0;
        }
        // Error if we find a perfect match which uses the same scope, type and nexthop.
        if (fa_match)
            goto out;
        if (cfg->fc_nlflags & NLM_F_APPEND)
            nlflags |= NLM_F_APPEND;
        else
            fa = fa_first;
    }
    err = -ENOENT;
    // Without the create flag a request may only change an existing route, so a missing one is
    // reported as -ENOENT.
    if (!(cfg->fc_nlflags & NLM_F_CREATE))
        goto out;
    nlflags |= NLM_F_CREATE;
    err = -ENOBUFS;
    new_fa = static_cast<fib_alias *>(kmem_cache_zalloc(fn_alias_kmem, GFP_KERNEL));
    if (!new_fa)
        goto out;
    new_fa->fa_info = fi;
    new_fa->fa_dscp = dscp;
    new_fa->fa_type = cfg->fc_type;
    new_fa->fa_state = 0;
    new_fa->fa_slen = slen;
    new_fa->tb_id = tb->tb_id;
    new_fa->fa_default = -1;
    // With the append flag the entry goes after the scanned group: before the entry after it.
    {
        fib_alias *pos = fa;
        if (fa && (nlflags & NLM_F_APPEND))
            pos = fa_of(fa->fa_list.next);
        // There is no following entry to insert before, and passing null would make
        // fib_insert_alias search by table and suffix alone. fa has the same suffix length, so no
        // suffix needs raising.
        if (fa && (nlflags & NLM_F_APPEND) && !pos) {
            hlist_add_behind_rcu(&new_fa->fa_list, &fa->fa_list);
            err = 0;
        } else {
            err = fib_insert_alias(tp, l, new_fa, pos, key);
        }
    }
    if (err) {
        kmem_cache_free(fn_alias_kmem, new_fa);
        goto out;
    }
    // The leaf was created just now, and rebalancing may have given it a parent other than tp.
    // Both are needed for the notification and for undoing the insertion.
    if (!l)
        l = fib_find_node(tb, &tp, key);
    if (WARN_ON_ONCE(!l)) {
        err = -ENOENT;
        goto out;
    }
    if (fib_first_of_group(&l->leaf, new_fa)) {
        err = call_fib_entry_notifiers(n, FIB_EVENT_ENTRY_REPLACE, key, plen, new_fa, extack);
        if (err) {
            // A notifier refused the route. The default-route counter has not been touched yet, so
            // unlinking the entry is enough; it was visible to readers and is freed through RCU.
            fib_remove_alias(tp, l, new_fa);
            alias_free_mem_rcu(new_fa);
            goto out;
        }
    }
    if (!plen)
        tb->tb_num_default++;
    rt_cache_flush(cfg->fc_nlinfo.nl_net);
    rtmsg_fib(RTM_NEWROUTE, fib_htonl(key), new_fa, plen, new_fa->tb_id, &cfg->fc_nlinfo, nlflags);
    return 0;
out:
    // Gives back the reference from fib_create_info. The identical-replace case also passes here,
    // with err 0.
    fib_release_info(fi);
    return err;
}

// Deletes the first entry of the prefix and dscp that satisfies the request. Type, preferred
// source and protocol of zero, and scope RT_SCOPE_NOWHERE, match anything, so a sparse request
// removes whichever entry comes first.
int fib_table_delete(net *n, fib_table *tb, fib_config *cfg, netlink_extack *extack)
{
    u32 key = fib_ntohl(cfg->fc_dst);
    u8 plen = cfg->fc_dst_len, slen = u8(KEYLENGTH - plen), dscp = cfg->fc_dscp;
    if (plen > KEYLENGTH)
        return -EINVAL;
    trie_node *tp;
    trie_node *l = fib_find_node(tb, &tp, key);
    if (!l)
        return -ESRCH;
    // Priority 0 is not above any other, so the search yields the first entry with this dscp, or
    // one with a smaller dscp, which the loop below rejects.
    fib_alias *fa = fib_find_alias(&l->leaf, slen, dscp, 0, tb->tb_id, false);
    if (!fa)
        return -ESRCH;
    fib_alias *to_delete = nullptr;
    for (hlist_node *h = &fa->fa_list; h; h = h->next) {
        fib_alias *e = fa_of(h);
        fib_info *fi = e->fa_info;
        if (e->fa_slen != slen || e->tb_id != tb->tb_id || e->fa_dscp != dscp)
            break;
        if ((!cfg->fc_type || e->fa_type == cfg->fc_type) &&
            (cfg->fc_scope == RT_SCOPE_NOWHERE || e->fa_info->fib_scope == cfg->fc_scope) &&
            (!cfg->fc_prefsrc || fi->fib_prefsrc == cfg->fc_prefsrc) &&
            (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) && fib_nh_match(n, cfg, fi, extack) == 0 &&
            fib_metrics_match(cfg, fi)) {
            to_delete = e;
            break;
        }
    }
    if (!to_delete)
        return -ESRCH;
    // Both announcements come before the unlinking: the notifier call inspects the neighbours in
    // the list, and the message is built from the entry.
    fib_notify_alias_delete(n, key, &l->leaf, to_delete, extack);
    rtmsg_fib(RTM_DELROUTE, fib_htonl(key), to_delete, plen, tb->tb_id, &cfg->fc_nlinfo, 0);
    if (!plen)
        tb->tb_num_default--;
    fib_remove_alias(tp, l, to_delete);
    if (to_delete->fa_state & FA_S_ACCESSED)
        rt_cache_flush(cfg->fc_nlinfo.nl_net);
    // The entry's fields are still readable after fib_remove_alias, because its memory is handed
    // over for freeing only in the next step.
    fib_release_info(to_delete->fa_info);
    alias_free_mem_rcu(to_delete);
    return 0;
}

// ---- lookup -----------------------------------------------------------------------------------

static inline bool prefix_mismatch(u32 key, const trie_node *n)
{
    u32 prefix = n->key;
    return (key ^ prefix) & (prefix | (0u - prefix));
}

// Returns 0 with res filled in, the error of a rejecting route, or -EAGAIN if nothing matches. It
// first goes straight down by the key, then tries ever shorter prefixes by clearing index bits and
// climbing. pn and cindex mark the place from which the next shorter prefix is sought.
int fib_table_lookup(fib_table *tb, const flowi4 *flp, fib_result *res, int fib_flags)
{
    u32 key = fib_ntohl(flp->daddr);
    trie_node *pn = trie_root(tb);
    trie_node *n = get_child(pn, 0);
    unsigned long cindex = 0;
    if (!n)
        return -EAGAIN;

    // Descend while the key matches the skipped bits.
    for (;;) {
        unsigned long index = get_index(key, n);
        if (index >= (1ul << n->bits))
            break;
        if (is_leaf(n))
            goto found;
        // Only nodes with a suffix above pos can hold a shorter covering prefix, so others are not
        // remembered and backtracking passes over them without a visit.
        if (n->suffix_len > n->pos) {
            pn = n;
            cindex = index;
        }
        n = get_child(n, index);
        if (!n)
            goto backtrace;
    }

    for (;;) {
        // Prefix-match mode: only the zero child chain can hold a covering prefix.
        while (n) {
            // A suffix length equal to pos means that nothing below is shorter than the path
            // already tried. For a leaf it means only /32 entries, which cannot cover a different
            // key.
            if (prefix_mismatch(key, n) || n->suffix_len == n->pos)
                break;
            if (is_leaf(n))
                goto found;
            // A covering prefix has zeros in all bits beyond its length, so below this point it
            // can only lie in slot 0.
            n = get_child(n, 0);
            continue;
        }
    backtrace:
        // With index 0 there is no set bit left to clear in pn, so the search moves up. Reaching
        // the root means that every candidate has been tried.
        while (!cindex) {
            if (is_trie(pn))
                return -EAGAIN;
            // The index in the parent is worked out from the child's key, which leads back to the
            // slot the child hangs in.
            u32 pkey = pn->key;
            pn = READ_ONCE(pn->parent);
            cindex = get_index(pkey, pn);
        }
        // Clears the lowest set bit, which gives the next shorter prefix: from slot 6 (110) to 4
        // (100) and then to 0. An empty slot brings the loop straight back here.
        cindex &= cindex - 1;
        n = get_child(pn, cindex);
        continue;

    found: {
        u32 index = key ^ n->key;
        for (hlist_node *h = rcu_dereference(n->leaf.first); h; h = rcu_dereference(h->next)) {
            fib_alias *fa = fa_of(h);
            fib_info *fi = fa->fa_info;
            // The bits above the suffix must agree. With slen 8 a difference of 0x05 shifts to 0
            // and matches, while 0x105 leaves 1 and is skipped. A suffix of 32 matches every key
            // and is tested first, since that shift would be undefined.
            if (fa->fa_slen < KEYLENGTH && (index >> fa->fa_slen))
                continue;
            // An entry with dscp 0 serves all traffic; any other must match exactly. Larger dscp
            // values come first in the list, so the specific entry is met before the general one.
            if (fa->fa_dscp && fa->fa_dscp != (flp->flowi4_tos & IPTOS_RT_MASK))
                continue;
            if (READ_ONCE(fi->fib_dead))
                continue;
            // A larger scope value is a narrower one, so routes that reach wider than the flow
            // asks for are passed over.
            if (fi->fib_scope < flp->flowi4_scope)
                continue;
            // Written only the first time, so later lookups merely read the entry.
            if (!(fa->fa_state & FA_S_ACCESSED))
                fa->fa_state |= FA_S_ACCESSED;
            int err = fib_props[fa->fa_type].error;
            // A rejecting type ends the search, and no shorter prefix is tried. For the throw type
            // the value is -EAGAIN, the same as for no match at all.
            if (err < 0)
                return err;
            if (READ_ONCE(fi->fib_flags) & RTNH_F_DEAD)
                continue;
            fib_nh_common *nhc = nullptr;
            int sel = 0;
            if (fi->nh) {
                if (nexthop_is_blackhole(fi->nh))
                    return fib_props[RTN_BLACKHOLE].error;
                nhc = nexthop_lookup_nhc(fi->nh, flp, fib_flags, &sel);
                // The nexthop object offers nothing usable, so the remaining entries of this leaf
                // are left out and the search goes on with a shorter prefix.
                if (!nhc)
                    goto backtrace;
            } else {
                if (fib_nh_usable(&fi->nhs[0].nh_common, flp, fib_flags))
                    nhc = &fi->nhs[0].nh_common;
                if (!nhc)
                    continue;
            }
            // Without FIB_LOOKUP_NOREF the caller receives a counted reference and has to drop it.
            // With the flag, res->fi is not pinned by this call.
            if (!(fib_flags & FIB_LOOKUP_NOREF))
                refcount_inc(&fi->fib_clntref);
            res->prefix = fib_htonl(n->key);
            res->prefixlen = u8(KEYLENGTH - fa->fa_slen);
            res->nh_sel = u8(sel);
            res->nhc = nhc;
            res->type = fa->fa_type;
            res->scope = fi->fib_scope;
            res->dscp = fa->fa_dscp;
            res->fi = fi;
            res->table = tb;
            res->fa_head = &n->leaf;
            return 0;
        }
        goto backtrace;
    }
    }
}

// ---- tables -----------------------------------------------------------------------------------

fib_table *fib_trie_table(u32 id, fib_table *alias)
{
    // Without an alias the root node lives in the same allocation, right behind the table, and
    // tb_data points to it. With one, both tables use the alias's trie and no root is allocated,
    // so the alias has to outlive this table.
    size_t sz = sizeof(fib_table);
    if (!alias)
        sz += sizeof(trie_node);
    auto *tb = static_cast<fib_table *>(kzalloc(sz, GFP_KERNEL));
    if (!tb)
        return nullptr;
    tb->tb_id = id;
    tb->tb_num_default = 0;
    if (alias) {
        tb->tb_data = alias->tb_data;
    } else {
        tb->tb_data = tb->__data;
        trie_node *root = trie_root(tb);
        root->key = 0;
        // pos 32 marks the root for is_trie, and bits 0 gives it exactly one slot. The suffix
        // length of 32 is what stops node_push_suffix and node_pull_suffix here.
        root->pos = KEYLENGTH;
        root->bits = 0;
        root->suffix_len = KEYLENGTH;
        root->child0 = nullptr;
    }
    return tb;
}

static void fib_table_free_rcu(rcu_head *head) { kfree(container_of(head, fib_table, rcu)); }
// Releases only the table and the root inside it. Leaves, internal nodes and entries are not
// visited, so a table with its own trie has to be emptied first.
void fib_free_table(fib_table *tb) { call_rcu(&tb->rcu, fib_table_free_rcu); }

// The first leaf whose key is at least key, walking on from *tn (updated to the leaf's parent);
// null past the last leaf.
static trie_node *leaf_walk_rcu(trie_node **tn, u32 key)
{
    // Works in two stages: down towards the key, then forward from where that ended. Every slot
    // passed in the second stage lies after the key, so no further comparison is needed there.
    trie_node *pn = *tn, *n;
    unsigned long cindex;
    // Descend by the key while it lies inside the nodes passed.
    for (;;) {
        // A node whose key is at or above the wanted one lies wholly in range and is read from
        // slot 0. If the key lies beyond the node, the index is too large and the second stage
        // climbs out.
        cindex = key > pn->key ? get_index(key, pn) : 0;
        if (cindex >= child_length(pn))
            break;
        n = get_child(pn, cindex++);
        if (!n)
            break;
        if (is_leaf(n)) {
            if (n->key >= key)
                goto found;
            break;
        }
        pn = n;
    }
    // Then forward through the siblings, climbing when a node's slots are exhausted.
    for (;;) {
        if (cindex >= child_length(pn)) {
            if (is_trie(pn)) {
                *tn = pn;
                return nullptr;
            }
            trie_node *pp = READ_ONCE(pn->parent);
            // One past the slot that pn occupies in its parent, so the finished subtree is not
            // entered again.
            cindex = get_index(pn->key, pp) + 1;
            pn = pp;
            continue;
        }
        n = get_child(pn, cindex++);
        if (!n)
            continue;
        if (is_leaf(n))
            goto found;
        pn = n;
        cindex = 0;
    }
found:
    *tn = READ_ONCE(n->parent);
    return n;
}

// The leaves of the table in key order: the next after key (inclusive) or null.
static trie_node *trie_next_leaf(fib_table *tb, u32 key, bool first)
{
    if (!first && key == 0)
        return nullptr;
    trie_node *pn = trie_root(tb);
    // Starts from the root on every call, so the caller may remove leaves and cause rebalancing
    // between two calls.
    return leaf_walk_rcu(&pn, key);
}

// Removes the entries of the leaf l for which pick is true; returns the count.
using alias_pick = bool (*)(fib_table *tb, fib_alias *fa, bool flush_all);

// Selects entries of this table whose nexthops are dead. Rejecting routes such as blackhole and
// unreachable are taken only when everything is to be flushed. Entries of another table in the
// same trie stay.
static bool pick_dead(fib_table *tb, fib_alias *fa, bool flush_all)
{
    if (fa->tb_id != tb->tb_id)
        return false;
    fib_info *fi = fa->fa_info;
    if (fi && (fi->fib_flags & RTNH_F_DEAD))
        return true;
    return flush_all && fib_props[fa->fa_type].error < 0;
}


// Keeps only the key between leaves, never a node, because removing an entry can restructure the
// trie.
static int trie_flush_pick(net *n, fib_table *tb, alias_pick pick, bool flush_all, bool notify)
{
    int found = 0;
    u32 key = 0;
    bool first = true;
    for (;;) {
        trie_node *l = trie_next_leaf(tb, key, first);
        if (!l)
            break;
        first = false;
        u32 lkey = l->key;
        // Stays valid for the whole inner loop: only emptying the leaf starts a rebalance, and the
        // loop ends right then.
        trie_node *tp = l->parent;
        hlist_node *h = l->leaf.first;
        while (h) {
            fib_alias *fa = fa_of(h);
            // Read before the entry is removed and handed over for freeing.
            h = h->next;
            if (!pick(tb, fa, flush_all))
                continue;
            fib_info *fi = fa->fa_info;
            // Determined before the removal, since l itself is released once its last entry has
            // gone.
            bool last_leaf_entry = !l->leaf.first->next;
            if (notify) {
                fib_notify_alias_delete(n, lkey, &l->leaf, fa, nullptr);
                if (fi && fi->pfsrc_removed)
                    rtmsg_fib(RTM_DELROUTE, fib_htonl(lkey), fa, KEYLENGTH - fa->fa_slen, fa->tb_id, nullptr, 0);
            }
            if (KEYLENGTH - fa->fa_slen == 0 && fa->tb_id == tb->tb_id)
                tb->tb_num_default--;
            fib_remove_alias(tp, l, fa);
            if (notify || fi)
                fib_release_info(fi);
            alias_free_mem_rcu(fa);
            found++;
            if (last_leaf_entry)
                break; // the leaf is gone
        }
        key = lkey + 1;
        if (key == 0)
            break;
    }
    return found;
}

int fib_table_flush(net *n, fib_table *tb, bool flush_all) { return trie_flush_pick(n, tb, pick_dead, flush_all, true); }

// Leaves tb's trie with tb's own entries only, by removing those that a second table had placed in
// it.
void fib_table_flush_external(fib_table *tb)
{
    // The other table's entries stay referenced by its own copies: drop only the links.
    u32 key = 0;
    bool first = true;
    for (;;) {
        trie_node *l = trie_next_leaf(tb, key, first);
        if (!l)
            break;
        first = false;
        u32 lkey = l->key;
        hlist_node *h = l->leaf.first;
        while (h) {
            fib_alias *fa = fa_of(h);
            h = h->next;
            if (fa->tb_id == tb->tb_id)
                continue;
            bool last_leaf_entry = !l->leaf.first->next;
            fib_remove_alias(l->parent, l, fa);
            // No fib_release_info here: fib_trie_unmerge copied the pointer without taking a
            // reference, so the one reference now belongs to the copy.
            alias_free_mem_rcu(fa);
            if (last_leaf_entry)
                break;
        }
        key = lkey + 1;
        if (key == 0)
            break;
    }
}

// Gives a table that shares another's trie a trie of its own. A table that already has one is
// returned unchanged, so callers can tell by comparing pointers. The old table and the shared trie
// are left as they are, also on failure, which yields null.
fib_table *fib_trie_unmerge(fib_table *oldtb)
{
    if (oldtb->tb_data == oldtb->__data)
        return oldtb;
    fib_table *tb = fib_trie_table(oldtb->tb_id, nullptr);
    if (!tb)
        return nullptr;
    u32 key = 0;
    bool first = true;
    for (;;) {
        trie_node *l = trie_next_leaf(oldtb, key, first);
        if (!l)
            break;
        first = false;
        for (hlist_node *h = l->leaf.first; h; h = h->next) {
            fib_alias *fa = fa_of(h);
            if (fa->tb_id != tb->tb_id)
                continue;
            auto *nfa = static_cast<fib_alias *>(kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL));
            if (!nfa)
                goto out;
            // Copies the fib_info pointer without counting it. Until the originals are dropped by
            // fib_table_flush_external two entries share one reference, and only one of them may
            // ever release it.
            memcpy(nfa, fa, sizeof(*nfa));
            nfa->fa_list = {};
            trie_node *tp;
            trie_node *nl = fib_find_node(tb, &tp, l->key);
            // With no position given, an entry goes behind those of equal suffix length and table,
            // so the copies keep the source's order of dscp and priority.
            if (fib_insert_alias(tp, nl, nfa, nullptr, l->key)) {
                kmem_cache_free(fn_alias_kmem, nfa);
                goto out;
            }
        }
        key = l->key + 1;
        if (key == 0)
            break;
    }
    return tb;
out:
    // Everything copied belongs to tb alone: unlink it without touching the records.
    for (;;) {
        // Starting from key 0 each time is enough, because the leaf found last has been removed
        // completely.
        trie_node *l = trie_next_leaf(tb, 0, true);
        if (!l)
            break;
        while (l->leaf.first) {
            fib_alias *fa = fa_of(l->leaf.first);
            bool last_leaf_entry = !fa->fa_list.next;
            fib_remove_alias(l->parent, l, fa);
            alias_free_mem_rcu(fa);
            if (last_leaf_entry)
                break;
        }
    }
    fib_free_table(tb);
    return nullptr;
}

// ---- dump ------------------------------------------------------------------------------------

// The dump's resume words in the callback context (words 2-5 of the route dump's).
struct fib_dump_ctx {
    // Word 2 counts the finished leaves, word 3 is the key to go on with, word 4 the entry within
    // that leaf and word 5 the message within that entry.
    long words[6];
};
static_assert(sizeof(fib_dump_ctx) <= sizeof(netlink_callback::ctx));
static inline long *dump_words(netlink_callback *cb) { return reinterpret_cast<fib_dump_ctx *>(cb->ctx)->words; }

// Writes one leaf's entries and returns a negative value when the buffer is full. Words 4 and 5
// then name the message that did not fit, so the next call repeats nothing and omits nothing as
// long as the leaf is unchanged.
static int fn_trie_dump_leaf(trie_node *l, fib_table *tb, skbuff *skb, netlink_callback *cb, fib_dump_filter *filter)
{
    unsigned int flags = NLM_F_MULTI;
    u32 key = l->key;
    long *w = dump_words(cb);
    int i = 0, s_i = int(w[4]);
    // Tells the receiver that the dump does not contain everything.
    if (filter->filter_set || !filter->dump_exceptions || !filter->dump_routes)
        flags |= NLM_F_DUMP_FILTERED;
    // i counts skipped entries too, including those of other tables, so it means the same position
    // when the dump resumes.
    for (hlist_node *h = rcu_dereference(l->leaf.first); h; h = rcu_dereference(h->next), i++) {
        fib_alias *fa = fa_of(h);
        if (i < s_i)
            continue;
        if (tb->tb_id != fa->tb_id)
            continue;
        if (filter->filter_set) {
            if (filter->rt_type && fa->fa_type != filter->rt_type)
                continue;
            fib_info *fi = fa->fa_info;
            if ((filter->protocol && fi->fib_protocol != filter->protocol) ||
                (filter->dev && !fib_info_nh_uses_dev(fi, filter->dev)))
                continue;
        }
        // Messages of this entry: its route, then its nexthop exceptions; word 5 counts those a
        // resumed dump has sent already.
        int fa_index = 0, fa_start = int(w[5]);
        if (filter->dump_routes) {
            if (!fa_start) {
                fib_rt_info fri = {};
                fri.fi = fa->fa_info;
                fri.tb_id = tb->tb_id;
                fri.dst = fib_htonl(key);
                fri.dst_len = int(KEYLENGTH - fa->fa_slen);
                fri.dscp = fa->fa_dscp;
                fri.type = fa->fa_type;
                fri.offload = READ_ONCE(fa->offload);
                fri.trap = READ_ONCE(fa->trap);
                fri.offload_failed = READ_ONCE(fa->offload_failed);
                int err = fib_dump_info(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE, &fri, flags);
                if (err < 0) {
                    w[4] = i;
                    w[5] = fa_index;
                    return err;
                }
            }
            // Counted even when a resumed dump leaves the route out, so the exceptions that follow
            // keep their numbers.
            fa_index++;
        }
        if (filter->dump_exceptions) {
            int err = fib_dump_info_fnhe(skb, cb, tb->tb_id, fa->fa_info, &fa_index, fa_start, flags);
            if (err < 0) {
                w[4] = i;
                w[5] = fa_index;
                return err;
            }
        }
        // The resume point applies to the first entry handled only; later entries start with their
        // route.
        w[5] = 0;
    }
    w[4] = 0;
    w[5] = 0;
    return skb->len;
}

int fib_table_dump(fib_table *tb, skbuff *skb, netlink_callback *cb, fib_dump_filter *filter)
{
    long *w = dump_words(cb);
    long count = w[2];
    u32 key = u32(w[3]);
    // A zero key after at least one leaf means that the key wrapped and the table is finished. At
    // the very start the count is still 0, so the default route's key 0 is not mistaken for the
    // end.
    if (count && !key)
        return skb->len;
    trie_node *tp = trie_root(tb);
    trie_node *l;
    while ((l = leaf_walk_rcu(&tp, key)) != nullptr) {
        int err = fn_trie_dump_leaf(l, tb, skb, cb, filter);
        if (err < 0) {
            // key still lies at or below the unfinished leaf's key, so the next call finds that
            // leaf again and goes on inside it.
            w[3] = long(key);
            w[2] = count;
            return err;
        }
        ++count;
        key = l->key + 1;
        w[4] = 0;
        w[5] = 0;
        if (key < l->key)
            break; // the key wrapped: past the last leaf
    }
    w[3] = long(key);
    w[2] = count;
    return skb->len;
}

// ---- notifier replay and hardware flags -------------------------------------------------------

static int fib_leaf_notify(trie_node *l, fib_table *tb, notifier_block *nb, netlink_extack *extack)
{
    // No suffix length is negative, so the first entry is always reported.
    int last_slen = -1;
    for (hlist_node *h = l->leaf.first; h; h = h->next) {
        fib_alias *fa = fa_of(h);
        fib_info *fi = fa->fa_info;
        if (!fi || tb->tb_id != fa->tb_id)
            continue;
        // Several routes for the same prefix follow one another, and only the first is announced.
        // This matches the rule that live changes follow through fib_first_of_group.
        if (fa->fa_slen == last_slen)
            continue;
        last_slen = fa->fa_slen;
        int err = call_fib_entry_notifier(nb, FIB_EVENT_ENTRY_REPLACE, l->key, int(KEYLENGTH - fa->fa_slen), fa, extack);
        if (err)
            return err;
    }
    return 0;
}

// Replays all tables to one notifier block and stops at the first error it returns. For tables
// that share a trie, the table test in fib_leaf_notify prevents double reports.
int fib_notify(net *n, notifier_block *nb, netlink_extack *extack)
{
    fib_net *fn = fib_pernet(n);
    for (unsigned h = 0; h < FIB_TABLE_HASHSZ; h++) {
        for (fib_table *tb : hlist_entries(&fn->fib_table_hash[h], &fib_table::tb_hlist)) {
            u32 key = 0;
            bool first = true;
            for (;;) {
                trie_node *l = trie_next_leaf(tb, key, first);
                if (!l)
                    break;
                first = false;
                int err = fib_leaf_notify(l, tb, nb, extack);
                if (err)
                    return err;
                key = l->key + 1;
                if (!key)
                    break;
            }
        }
    }
    return 0;
}

// Sends a replace message for every route whose fib_info has nh_updated set. The flag is only read
// here; clearing it is left to the caller.
void fib_info_notify_update(net *n, nl_info *info)
{
    fib_net *fn = fib_pernet(n);
    for (unsigned h = 0; h < FIB_TABLE_HASHSZ; h++) {
        for (fib_table *tb : hlist_entries(&fn->fib_table_hash[h], &fib_table::tb_hlist)) {
            u32 key = 0;
            bool first = true;
            for (;;) {
                trie_node *l = trie_next_leaf(tb, key, first);
                if (!l)
                    break;
                first = false;
                for (hlist_node *e = l->leaf.first; e; e = e->next) {
                    fib_alias *fa = fa_of(e);
                    if (fa->tb_id != tb->tb_id || !fa->fa_info->nh_updated)
                        continue;
                    rtmsg_fib(RTM_NEWROUTE, fib_htonl(l->key), fa, int(KEYLENGTH - fa->fa_slen), tb->tb_id, info,
                              NLM_F_REPLACE);
                }
                key = l->key + 1;
                if (!key)
                    break;
            }
        }
    }
}

// Records what the hardware did with a route and, if the setting asks for it, tells listeners. The
// entry must agree in prefix, table, dscp, type and the fib_info pointer itself, so a route
// replaced in the meantime is not marked.
void fib_alias_hw_flags_set(net *n, const fib_rt_info *fri)
{
    fib_table *tb = fib_get_table(n, fri->tb_id);
    if (!tb)
        return;
    rcu_read_lock();
    trie_node *tp;
    trie_node *l = fib_find_node(tb, &tp, fib_ntohl(fri->dst));
    fib_alias *fa_match = nullptr;
    if (l) {
        for (hlist_node *h = l->leaf.first; h; h = h->next) {
            fib_alias *fa = fa_of(h);
            if (fa->fa_slen == KEYLENGTH - fri->dst_len && fa->tb_id == fri->tb_id && fa->fa_dscp == fri->dscp &&
                fa->fa_info == fri->fi && fa->fa_type == fri->type) {
                fa_match = fa;
                break;
            }
        }
    }
    if (fa_match && !(fa_match->offload == fri->offload && fa_match->trap == fri->trap &&
                      fa_match->offload_failed == fri->offload_failed)) {
        WRITE_ONCE(fa_match->offload, fri->offload);
        WRITE_ONCE(fa_match->trap, fri->trap);
        u8 mode = READ_ONCE(n->ipv4.sysctl_fib_notify_on_flag_change);
        // In mode 2 a message is sent only if offload_failed changed; mode 0 stores the flags and
        // sends none; any other value reports every change.
        if (!(mode == 2 && fa_match->offload_failed == fri->offload_failed)) {
            WRITE_ONCE(fa_match->offload_failed, fri->offload_failed);
            if (mode) {
                // Inside the RCU read section the allocation must not sleep.
                skbuff *skb = nlmsg_new(fib_nlmsg_size(fri->fi), GFP_ATOMIC);
                int err = -ENOBUFS;
                if (skb) {
                    err = fib_dump_info(skb, 0, 0, RTM_NEWROUTE, fri, 0);
                    if (err < 0) {
                        kfree_skb(skb);
                    } else {
                        rtnl_notify(skb, n, 0, RTNLGRP_IPV4_ROUTE, nullptr, GFP_ATOMIC);
                        err = 0;
                    }
                }
                // Listeners cannot be sent the message, so the error is set on their sockets to
                // let them know that they missed something.
                if (err)
                    rtnl_set_sk_err(n, RTNLGRP_IPV4_ROUTE, err);
            }
        }
    }
    rcu_read_unlock();
}

// ---- /proc files ------------------------------------------------------------------------------

static const char *const rtn_type_names[RTN_MAX + 1] = {
    "UNSPEC", "UNICAST", "LOCAL", "BROADCAST", "ANYCAST", "MULTICAST",
    "BLACKHOLE", "UNREACHABLE", "PROHIBIT", "THROW", "NAT", "XRESOLVE",
};

static void seq_indent(seq_file *seq, int n)
{
    while (n-- > 0)
        seq_puts(seq, "   ");
}

// buf is used only for scopes without a name, so the result is valid no longer than the caller's
// buffer.
static const char *rtn_scope(char *buf, size_t len, unsigned s)
{
    switch (s) {
    case RT_SCOPE_UNIVERSE: return "universe";
    case RT_SCOPE_SITE: return "site";
    case RT_SCOPE_LINK: return "link";
    case RT_SCOPE_HOST: return "host";
    case RT_SCOPE_NOWHERE: return "nowhere";
    default: snprintf(buf, len, "scope=%d", s); return buf;
    }
}

static void print_ip(seq_file *seq, u32 host_key)
{
    seq_printf(seq, "%u.%u.%u.%u", host_key >> 24, (host_key >> 16) & 0xff, (host_key >> 8) & 0xff, host_key & 0xff);
}

static void table_title(seq_file *seq, const fib_table *tb)
{
    if (tb->tb_id == RT_TABLE_LOCAL)
        seq_puts(seq, "Local:\n");
    else if (tb->tb_id == RT_TABLE_MAIN)
        seq_puts(seq, "Main:\n");
    else
        seq_printf(seq, "Id %d:\n", int(tb->tb_id));
}

// Depth-first walk in child order: calls visit on every node with its depth (1 under the root).
using node_visit = void (*)(trie_node *n, int depth, void *arg);
// Recursion is bounded: every internal node uses up at least one of the 32 key bits, so the depth
// is at most 33.
static void trie_walk(trie_node *n, int depth, node_visit visit, void *arg)
{
    if (!n)
        return;
    visit(n, depth, arg);
    if (is_leaf(n))
        return;
    for (unsigned long i = 0; i < child_length(n); i++)
        trie_walk(get_child(n, i), depth + 1, visit, arg);
}

struct trie_show_ctx {
    seq_file *seq;
    const fib_table *tb;
};

static void fib_trie_show_node(trie_node *n, int depth, void *arg)
{
    auto *c = static_cast<trie_show_ctx *>(arg);
    seq_file *seq = c->seq;
    // Only the top node has depth 1, so the title appears once per table and an empty table prints
    // nothing.
    if (depth == 1)
        table_title(seq, c->tb);
    if (!is_leaf(n)) {
        seq_indent(seq, depth - 1);
        seq_puts(seq, "  +-- ");
        print_ip(seq, n->key);
        // The length covers the bits above the node's index: pos 16 and bits 4 print as /12. Then
        // follow the index bits, the full children and the empty slots.
        seq_printf(seq, "/%zu %u %u %u\n", size_t(KEYLENGTH - n->pos - n->bits), unsigned(n->bits),
                   n->full_child_count, n->null_child_count);
        return;
    }
    seq_indent(seq, depth);
    seq_puts(seq, "  |-- ");
    print_ip(seq, n->key);
    seq_putc(seq, '\n');
    for (hlist_node *h = rcu_dereference(n->leaf.first); h; h = rcu_dereference(h->next)) {
        fib_alias *fa = fa_of(h);
        char buf[32];
        seq_indent(seq, depth + 1);
        seq_printf(seq, "  /%zu %s ", size_t(KEYLENGTH - fa->fa_slen),
                   rtn_scope(buf, sizeof(buf), fa->fa_info->fib_scope));
        if (fa->fa_type <= RTN_MAX)
            seq_puts(seq, rtn_type_names[fa->fa_type]);
        else
            seq_printf(seq, "type %u", unsigned(fa->fa_type));
        if (fa->fa_dscp)
            seq_printf(seq, " tos=%d", fa->fa_dscp);
        seq_putc(seq, '\n');
    }
}

static int fib_trie_seq_show(seq_file *seq, void *)
{
    net *n = static_cast<net *>(seq->private_);
    fib_net *fn = fib_pernet(n);
    rcu_read_lock();
    for (unsigned h = 0; h < FIB_TABLE_HASHSZ; h++) {
        for (fib_table *tb : hlist_entries(&fn->fib_table_hash[h], &fib_table::tb_hlist)) {
            trie_show_ctx c = {seq, tb};
            trie_walk(get_child(trie_root(tb), 0), 1, fib_trie_show_node, &c);
        }
    }
    rcu_read_unlock();
    return 0;
}

struct trie_stat {
    unsigned totdepth, maxdepth, tnodes, leaves, nullpointers, prefixes;
    unsigned nodesizes[KEYLENGTH + 1];
};

static void trie_stat_node(trie_node *n, int depth, void *arg)
{
    auto *s = static_cast<trie_stat *>(arg);
    if (is_leaf(n)) {
        s->leaves++;
        // Depth is summed over leaves only, which makes the average the path length of a lookup
        // that ends at a leaf.
        s->totdepth += unsigned(depth);
        if (unsigned(depth) > s->maxdepth)
            s->maxdepth = unsigned(depth);
        for (hlist_node *h = n->leaf.first; h; h = h->next)
            s->prefixes++;
        return;
    }
    s->tnodes++;
    if (n->bits <= KEYLENGTH)
        s->nodesizes[n->bits]++;
    s->nullpointers += n->null_child_count;
}

static int fib_triestat_seq_show(seq_file *seq, void *)
{
    net *n = static_cast<net *>(seq->private_);
    fib_net *fn = fib_pernet(n);
    seq_printf(seq, "Basic info: size of leaf: %zd bytes, size of tnode: %zd bytes.\n", size_t(32), size_t(28));
    rcu_read_lock();
    for (unsigned h = 0; h < FIB_TABLE_HASHSZ; h++) {
        for (fib_table *tb : hlist_entries(&fn->fib_table_hash[h], &fib_table::tb_hlist)) {
            trie_stat st = {};
            trie_walk(get_child(trie_root(tb), 0), 1, trie_stat_node, &st);
            table_title(seq, tb);
            // Kept in hundredths to avoid floating point: three leaves with depths 2, 2 and 3 give
            // 700 / 3 = 233, printed as 2.33. An empty table gives 0 and not a division by zero.
            unsigned avdepth = st.leaves ? st.totdepth * 100 / st.leaves : 0;
            seq_printf(seq, "\tAver depth:     %u.%02d\n", avdepth / 100, int(avdepth % 100));
            seq_printf(seq, "\tMax depth:      %u\n", st.maxdepth);
            seq_printf(seq, "\tLeaves:         %u\n", st.leaves);
            seq_printf(seq, "\tPrefixes:       %u\n", st.prefixes);
            seq_printf(seq, "\tInternal nodes: %u\n\t", st.tnodes);
            unsigned max = KEYLENGTH, pointers = 0;
            // Finds the largest node size in use, so the list below ends there.
            while (max > 0 && st.nodesizes[max] == 0)
                max--;
            for (unsigned i = 1; i <= max; i++) {
                if (st.nodesizes[i]) {
                    seq_printf(seq, "  %u: %u", i, st.nodesizes[i]);
                    // A node with i index bits has 2^i slots: three nodes of 2 bits add 12
                    // pointers.
                    pointers += (1u << i) * st.nodesizes[i];
                }
            }
            seq_putc(seq, '\n');
            seq_printf(seq, "\tPointers: %u\n", pointers);
            unsigned bytes = 4 * pointers + 28 * st.tnodes + 32 * st.leaves + 36 * st.prefixes;
            seq_printf(seq, "Null ptrs: %u\n", st.nullpointers);
            seq_printf(seq, "Total size: %u  kB\n", (bytes + 1023) / 1024);
        }
    }
    rcu_read_unlock();
    return 0;
}

// Expects the mask in host order, although all ones, the only value tested, looks the same in
// either order.
static unsigned fib_flag_trans(int type, u32 mask, fib_info *fi)
{
    unsigned flags = RTF_UP;
    if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
        flags = RTF_REJECT | RTF_UP;
    if (fi) {
        fib_nh_common *nhc = fib_info_nhc(fi, 0);
        if (nhc && nhc->nhc_gw.ipv4)
            flags |= RTF_GATEWAY;
    }
    if (mask == 0xffffffffu)
        flags |= RTF_HOST;
    return flags;
}

// One /proc/net/route line, padded to 127 columns.
static void fib_route_line(seq_file *seq, u32 key, fib_alias *fa)
{
    u32 prefix = fib_htonl(key);
    // A suffix of 8 gives 0xffffff00. A default route has suffix 32, for which the shift would be
    // undefined, so it is given 0 directly.
    u32 mask_host = fa->fa_slen >= 32 ? 0 : ~0u << fa->fa_slen;
    u32 mask = fib_htonl(mask_host);
    fib_info *fi = fa->fa_info;
    unsigned flags = fib_flag_trans(fa->fa_type, mask_host, fi);
    char line[160];
    int len;
    if (fi) {
        fib_nh_common *nhc = fib_info_nhc(fi, 0);
        u32 gw = 0;
        if (nhc && nhc->nhc_gw_family == 2)
            gw = nhc->nhc_gw.ipv4;
        u32 advmss = fib_info_metric(fi, RTAX_ADVMSS);
        len = snprintf(line, sizeof(line), "%s\t%08X\t%08X\t%04X\t%d\t%u\t%u\t%08X\t%d\t%u\t%u",
                       nhc && nhc->nhc_dev ? nhc->nhc_dev->name : "*", prefix, gw, flags, 0, 0u, fi->fib_priority,
                       mask, int(advmss ? advmss + 40 : 0), fib_info_metric(fi, RTAX_WINDOW),
                       fib_info_metric(fi, RTAX_RTT) >> 3);
    } else {
        len = snprintf(line, sizeof(line), "*\t%08X\t%08X\t%04X\t%d\t%u\t%u\t%08X\t%d\t%u\t%u", prefix, 0u, flags,
                       0, 0u, 0u, mask, 0, 0u, 0u);
    }
    // The empty string printed with the missing width fills the line with spaces. Longer lines are
    // printed without padding, and the maximum width is not enforced.
    seq_printf(seq, "%s%*s\n", line, len < 127 ? 127 - len : 0, "");
}

static int fib_route_seq_show(seq_file *seq, void *)
{
    net *n = static_cast<net *>(seq->private_);
    seq_printf(seq, "%-127s\n", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
    fib_table *tb = fib_get_table(n, RT_TABLE_MAIN);
    if (!tb)
        return 0;
    rcu_read_lock();
    u32 key = 0;
    bool first = true;
    for (;;) {
        trie_node *l = trie_next_leaf(tb, key, first);
        if (!l)
            break;
        first = false;
        for (hlist_node *h = rcu_dereference(l->leaf.first); h; h = rcu_dereference(h->next)) {
            fib_alias *fa = fa_of(h);
            if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST)
                continue;
            // The main table's trie may also hold another table's entries, which do not belong in
            // this listing.
            if (fa->tb_id != RT_TABLE_MAIN)
                continue;
            fib_route_line(seq, l->key, fa);
        }
        key = l->key + 1;
        if (!key)
            break;
    }
    rcu_read_unlock();
    return 0;
}

// Creates the three files or none: each failure label removes what was made before it, in reverse
// order.
int fib_proc_init(net *n)
{
    if (!proc_create_single_data("fib_trie", 0444, n->proc_net, fib_trie_seq_show, n))
        goto out1;
    if (!proc_create_single_data("fib_triestat", 0444, n->proc_net, fib_triestat_seq_show, n))
        goto out2;
    if (!proc_create_single_data("route", 0444, n->proc_net, fib_route_seq_show, n))
        goto out3;
    return 0;
out3:
    remove_proc_entry("fib_triestat", n->proc_net);
out2:
    remove_proc_entry("fib_trie", n->proc_net);
out1:
    return -ENOMEM;
}

void fib_proc_exit(net *n)
{
    remove_proc_entry("fib_trie", n->proc_net);
    remove_proc_entry("fib_triestat", n->proc_net);
    remove_proc_entry("route", n->proc_net);
}

void fib_trie_init()
{
    // SLABF_PANIC makes a failed creation fatal, so neither pointer is checked here or where the
    // caches are used.
    fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(fib_alias), 0, SLABF_PANIC, nullptr);
    trie_leaf_kmem = kmem_cache_create("ip_fib_trie", sizeof(trie_node), 0, SLABF_PANIC, nullptr);
}

} // namespace vorel

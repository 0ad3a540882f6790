// Trees and lists compiled for the console's processor: random inserts and erases checked for
// the red-black invariants, interval queries against brute force, timer-queue order and list
// splicing, all in big-endian 32-bit code built by the target compiler.
#include "ttest.h"

#include <vorel/interval_tree.h>
#include <vorel/list.h>
#include <vorel/rbtree_augmented.h>
#include <vorel/timerqueue.h>

using namespace vorel;

// Exercises interval trees, a timer queue and linked lists in three separate tests run by tt_main.
// The first two draw from one generator with a fixed seed, so every run repeats the same sequence,
// and adding or removing a draw changes all later data. The tree test recomputes structure and
// query answers independently after each change, while the other two compare traversal order with
// the order their insertions imply.
static u32 rng_state = 0x12345u;
// Drops the low 8 bits, which repeat with short periods in a generator modulo 2^32, and so yields
// 24-bit values.
static u32 rng() { return rng_state = rng_state * 1103515245u + 12345u, rng_state >> 8; }

// Black height of a valid subtree, or -1.
static int rb_valid(const rbtree_node *n, const rbtree_node *parent)
{
    // An empty subtree counts as height 1, so a lone black node yields 2 and -1 stays free to mean
    // invalid.
    if (!n)
        return 1;
    if (rb_parent(n) != parent || (rb_is_red(n) && parent && rb_is_red(parent)))
        return -1;
    int l = rb_valid(n->left, n), r = rb_valid(n->right, n);
    // A failed right side needs no test of its own: with l non-negative, r = -1 already makes them
    // unequal.
    if (l < 0 || l != r)
        return -1;
    return l + (rb_is_black(n) ? 1 : 0);
}

constexpr int N = 120;
static interval_tree_node inodes[N];
static bool in_tree[N];

// Recomputes the largest end point bottom-up and compares it with the value cached in each node.
// It only ever clears ok, so one flag can gather the results of many calls.
static u32 max_check(rbtree_node *rb, bool *ok)
{
    if (!rb)
        return 0;
    auto *n = rb_entry(rb, &interval_tree_node::rb);
    u32 m = max3(n->last, max_check(rb->left, ok), max_check(rb->right, ok));
    if (m != n->max_last)
        *ok = false;
    return m;
}

static void interval_trees()
{
    rbtree_root_cached root = RB_ROOT_CACHED;
    bool ok = true;
    int bad_queries = 0, bad_trees = 0;
    for (int step = 0; step < 1500; step++) {
        int i = int(rng() % N);
        // Each step flips one node's membership, so a linked node is never inserted again and its
        // end points change only while it is out of the tree.
        if (in_tree[i]) {
            interval_tree_remove(&inodes[i], &root);
            in_tree[i] = false;
        } else {
            inodes[i].start = rng() % 300;
            inodes[i].last = inodes[i].start + rng() % 20;
            interval_tree_insert(&inodes[i], &root);
            in_tree[i] = true;
        }
        // The root's colour is tested here because rb_valid accepts a red node that has no parent.
        if (rb_valid(root.root.node, nullptr) < 0 || (root.root.node && rb_is_red(root.root.node)))
            bad_trees++;
        max_check(root.root.node, &ok);
        u32 s = rng() % 320, l = s + rng() % 30;
        int want = 0, got = 0;
        u32 prev_start = 0;
        // Both ends are inclusive: [10, 12] meets the query [12, 20]. The count taken here exposes
        // matches the iterator misses or repeats.
        for (int k = 0; k < N; k++)
            if (in_tree[k] && inodes[k].start <= l && s <= inodes[k].last)
                want++;
        for (auto *n = interval_tree_iter_first(&root, s, l); n; n = interval_tree_iter_next(n, s, l)) {
            if (!(n->start <= l && s <= n->last) || n->start < prev_start)
                bad_queries++;
            prev_start = n->start;
            got++;
        }
        if (got != want)
            bad_queries++;
    }
    TT_EQ(bad_trees, 0);
    TT_EQ(bad_queries, 0);
    TT_CHECK(ok);
}

static void timer_queue()
{
    static timerqueue_entry t[64];
    timerqueue_head head;
    timerqueue_init_head(&head);
    for (auto &e : t) {
        timerqueue_init(&e);
        // Expiries run from -8 to 7, so ordering must be signed, and 64 entries over 16 values
        // guarantee ties.
        e.expires = ktime_t(rng() % 16) - 8;
        timerqueue_add(&head, &e);
    }
    // Expiry order, equal expiries in insertion (array) order.
    int bad = 0;
    timerqueue_entry *prev = nullptr;
    for (auto *e = timerqueue_getnext(&head); e; e = timerqueue_iterate_next(e)) {
        if (prev && (prev->expires > e->expires || (prev->expires == e->expires && prev > e)))
            bad++;
        prev = e;
    }
    TT_EQ(bad, 0);
    int left = 64;
    // The head is fetched afresh each time because the body removes it. left drops before the
    // check, so timerqueue_del must return false just for the last entry.
    while (auto *e = timerqueue_getnext(&head)) {
        left--;
        TT_EQ(timerqueue_del(&head, e), left > 0);
    }
    TT_EQ(left, 0);
}

struct item {
    int id;
    list_head link;
};

static void lists()
{
    LIST_HEAD(a);
    LIST_HEAD(b);
    item it[6];
    for (int i = 0; i < 6; i++) {
        it[i].id = i;
        list_add_tail(&it[i].link, i < 3 ? &a : &b);
    }
    // a becomes 0 to 5 and b is left empty for reuse. Rotating gives 1, 2, 3, 4, 5, 0, and the cut
    // moves everything up to and including 3 into b.
    list_splice_tail_init(&b, &a);
    list_rotate_left(&a);
    list_cut_position(&b, &a, &it[3].link);
    int want_a[] = {4, 5, 0}, want_b[] = {1, 2, 3};
    int k = 0;
    for (auto *x : list_entries(&a, &item::link))
        TT_EQ(x->id, want_a[k++]);
    TT_EQ(k, 3);
    k = 0;
    // The safe iteration is needed because the body unlinks the current entry.
    for (auto *x : list_entries_safe(&b, &item::link)) {
        TT_EQ(x->id, want_b[k++]);
        list_del(&x->link);
    }
    TT_CHECK(list_empty(&b));
    // list_del overwrites the removed entry's next pointer with this marker, so it no longer leads
    // to a neighbour.
    TT_EQ(reinterpret_cast<uintptr_t>(it[1].link.next), 0x100u);
}

extern "C" int tt_main()
{
    interval_trees();
    timer_queue();
    lists();
    return 0;
}

// Associative arrays over 256-bit keys with long shared prefixes: the shapes the Part's cases
// give (a shortcut to a pair of nodes, a shortcut split, collapses after deletes, replacement,
// a collection that keeps nothing), a random mix against std::map with the tree's invariants
// checked after each step, readers walking while edits are applied, and allocation failures.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include <vorel/assoc_array.h>
#include <vorel/err.h>
#include <vorel/errno.h>

#include "support.h"

using namespace vorel;

namespace {

// Bit 0 of a key is the lowest bit of w[0], and the tree reads upward from there in 4-bit
// segments. The memcmp order need not be numeric order, but std::map only needs a strict order
// that agrees with equality.
struct key256 {
    u32 w[8];
    bool operator<(const key256 &o) const { return memcmp(w, o.w, sizeof w) < 0; }
    bool operator==(const key256 &o) const { return !memcmp(w, o.w, sizeof w); }
};

// The objects live in the fixture's vector and free_object only counts, so a test can still read
// them after their release. A second release would show as a freed of 2.
struct aobj {
    key256 key;
    int id;
    int refs; // references the array holds: 1 while stored, +1 for each gc copy
    int freed;
};

// Returns the whole word that holds the bit at level: level 100 gives w[3], not shifted. From
// level 256 on it gives 0 instead of reading past the key, and a negative level becomes a huge
// unsigned one and gives 0 too.
unsigned long key_chunk(const key256 *k, int level) { return unsigned(level) / 32 < 8 ? k->w[level / 32] : 0; }

constexpr assoc_array_ops ops = {
    .get_key_chunk = [](const void *key, int level) { return key_chunk(static_cast<const key256 *>(key), level); },
    .get_object_key_chunk = [](const void *o, int level) { return key_chunk(&static_cast<const aobj *>(o)->key, level); },
    .compare_object = [](const void *o, const void *key) { return static_cast<const aobj *>(o)->key == *static_cast<const key256 *>(key); },
    .diff_objects =
        [](const void *o, const void *key) {
            // The result is the lowest differing bit, counted from bit 0 of w[0]. If only w[3]
            // differs, by 0x100, it is 3 * 32 + 8 = 104. Equal keys give -1.
            const key256 &a = static_cast<const aobj *>(o)->key, &b = *static_cast<const key256 *>(key);
            for (int i = 0; i < 8; i++)
                if (u32 x = a.w[i] ^ b.w[i])
                    return i * 32 + __builtin_ctz(x);
            return -1;
        },
    .free_object =
        [](void *o) {
            auto *a = static_cast<aobj *>(o);
            a->refs--;
            a->freed++;
        },
};

// Bit b of a key.
bool key_bit(const key256 &k, int b) { return (k.w[b / 32] >> (b % 32)) & 1; }
// The number of the slot that leads to a key's subtree at this level. Levels are multiples of 4,
// so the four bits never cross a word: w[3] = 0x120 gives 2 at level 100.
unsigned key_segment(const key256 &k, int level) { return (k.w[level / 32] >> (level % 32)) & 15; }

// The tree's invariants; collects its objects.  Every object below a slot of a node at level L
// has that slot's segment at L, a shortcut's key agrees with every object below it up to
// skip_to_level and is zero above it, back pointers and parent slots name the way down, and
// the counts hold.
struct checker {
    std::vector<aobj *> objects;
    std::string error;
    unsigned shortcuts = 0, nodes = 0;

    bool fail(const std::string &e)
    {
        if (error.empty())
            error = e;
        return false;
    }
    // The objects below ptr, checked against the bits of the path (prefix of len bits).
    bool walk(assoc_array_ptr *ptr, assoc_array_ptr *parent, int parent_slot, int level, unsigned long *count,
              std::vector<aobj *> *below)
    {
        if (assoc_array_ptr_is_shortcut(ptr)) {
            shortcuts++;
            assoc_array_shortcut *s = assoc_array_ptr_to_shortcut(ptr);
            if (s->back_pointer != parent || s->parent_slot != parent_slot)
                return fail("shortcut with a wrong back pointer or slot");
            if (s->skip_to_level <= level || s->skip_to_level % 4)
                return fail("shortcut skipping to " + std::to_string(s->skip_to_level));
            // Level 100 takes four words of key, and bits 4 to 31 of the fourth have to be zero.
            // At a multiple of 32 the last word is in full use, so the test is left out; shifting
            // by 0 would reject any nonzero word.
            int words = (s->skip_to_level + 31) / 32;
            if (s->skip_to_level % 32 && (s->index_key[words - 1] >> (s->skip_to_level % 32)))
                return fail("shortcut key bits above its level");
            std::vector<aobj *> sub;
            // What follows a shortcut records slot 0 as its place in the parent, and its level is
            // the one the shortcut ends at.
            if (!walk(s->next_node, ptr, 0, s->skip_to_level, count, &sub))
                return false;
            for (aobj *o : sub)
                for (int b = 0; b < s->skip_to_level; b++)
                    if (key_bit(o->key, b) != bool((s->index_key[b / 32] >> (b % 32)) & 1))
                        return fail("object " + std::to_string(o->id) + " below a shortcut it does not match");
            below->insert(below->end(), sub.begin(), sub.end());
            return true;
        }
        nodes++;
        assoc_array_node *n = assoc_array_ptr_to_node(ptr);
        if (n->back_pointer != parent || (parent && n->parent_slot != parent_slot))
            return fail("node with a wrong back pointer or slot");
        unsigned long here = 0;
        std::vector<aobj *> mine;
        for (int i = 0; i < 16; i++) {
            assoc_array_ptr *p = n->slots[i];
            if (!p)
                continue;
            // A leaf is accepted in whichever slot it stands. Only where a slot leads to a child
            // does its number have to match the keys below.
            if (assoc_array_ptr_is_leaf(p)) {
                mine.push_back(static_cast<aobj *>(assoc_array_ptr_to_leaf(p)));
                here++;
                continue;
            }
            std::vector<aobj *> sub;
            unsigned long c = 0;
            if (!walk(p, ptr, i, level + 4, &c, &sub))
                return false;
            for (aobj *o : sub)
                if (key_segment(o->key, level) != unsigned(i))
                    return fail("object " + std::to_string(o->id) + " below slot " + std::to_string(i) +
                                " of a node at level " + std::to_string(level));
            here += c;
            mine.insert(mine.end(), sub.begin(), sub.end());
        }
        if (n->nr_leaves_on_branch != here)
            return fail("node counts " + std::to_string(n->nr_leaves_on_branch) + ", holds " + std::to_string(here));
        *count += here;
        below->insert(below->end(), mine.begin(), mine.end());
        return true;
    }
    bool run(assoc_array *a)
    {
        // An array without objects has either no root, as after the last delete, or a root node
        // with empty slots, as after a collection that keeps nothing. Both have to count 0.
        if (!a->root)
            return a->nr_leaves_on_tree == 0 || fail("empty with a count");
        unsigned long count = 0;
        if (!walk(a->root, nullptr, 0, 0, &count, &objects))
            return false;
        if (count != a->nr_leaves_on_tree)
            return fail("tree counts " + std::to_string(a->nr_leaves_on_tree) + ", holds " + std::to_string(count));
        return true;
    }
};

// Returns an empty text if everything holds. Beyond the structure, a lookup by each object's key
// has to give that very object, not just one with an equal key. ids is filled only on success.
std::string check(assoc_array *a, std::set<int> *ids = nullptr)
{
    checker c;
    if (!c.run(a))
        return c.error;
    std::set<int> seen;
    for (aobj *o : c.objects) {
        if (!seen.insert(o->id).second)
            return "object " + std::to_string(o->id) + " twice";
        rcu_read_guard rcu;
        if (assoc_array_find(a, &ops, &o->key) != o)
            return "object " + std::to_string(o->id) + " not found by its key";
    }
    if (ids)
        *ids = seen;
    return "";
}

struct arrays : dstest::booted {
    assoc_array array;
    // Never resized, because the array and the tests keep pointers into it. An object's id is its
    // index here.
    std::vector<aobj> objs = std::vector<aobj>(4000);
    void SetUp() override
    {
        dstest::booted::SetUp();
        assoc_array_init(&array);
        for (size_t i = 0; i < objs.size(); i++)
            objs[i] = {{}, int(i), 0, 0};
    }
    // Shared prefix: words 0..2 are the same for every key, the rest from `tail`.
    aobj *make(int id, std::initializer_list<u32> tail)
    {
        aobj *o = &objs[id];
        o->key = {{0x11111111, 0x22222222, 0x33333333, 0, 0, 0, 0, 0}};
        int i = 3;
        for (u32 t : tail)
            o->key.w[i++] = t;
        return o;
    }
    void insert(aobj *o)
    {
        assoc_array_edit *e = assoc_array_insert(&array, &ops, &o->key, o);
        ASSERT_FALSE(IS_ERR_OR_NULL(e));
        assoc_array_apply_edit(e);
        // Stands for the reference the array now holds. free_object takes it back once the object
        // has been deleted, replaced or destroyed with the array.
        o->refs++;
    }
    void remove(aobj *o)
    {
        // refs is not lowered here: free_object does that after the grace period, since a reader
        // may still be using the object.
        assoc_array_edit *e = assoc_array_delete(&array, &ops, &o->key);
        ASSERT_FALSE(IS_ERR_OR_NULL(e));
        assoc_array_apply_edit(e);
    }
    aobj *find(const key256 &k)
    {
        rcu_read_guard rcu;
        return static_cast<aobj *>(assoc_array_find(&array, &ops, &k));
    }
    void destroy()
    {
        assoc_array_destroy(&array, &ops);
        // Earlier edits release their old nodes and objects only after a grace period, so blocks
        // and references cannot be counted before it.
        grace_period();
        EXPECT_LE(live_after_shrink(), 0);
        for (aobj &o : objs)
            ASSERT_EQ(o.refs, 0) << o.id;
    }
};

// Gives null for an empty slot, a leaf or a node. The meta test comes before the shortcut test
// because the kind of a pointer means something only once it is known not to be a leaf.
assoc_array_shortcut *as_shortcut(assoc_array_ptr *p)
{
    return p && assoc_array_ptr_is_meta(p) && assoc_array_ptr_is_shortcut(p) ? assoc_array_ptr_to_shortcut(p) : nullptr;
}
assoc_array_node *as_node(assoc_array_ptr *p)
{
    return p && assoc_array_ptr_is_meta(p) && assoc_array_ptr_is_node(p) ? assoc_array_ptr_to_node(p) : nullptr;
}

} // namespace

TEST_F(arrays, seventeen_keys_sharing_their_segments_make_a_shortcut_to_two_nodes)
{
    // Keys equal in bits 0..95 and in word 3 differing from bit 100 on (bits 96..99 are 0).
    for (int i = 0; i < 16; i++)
        insert(make(i, {u32(i) << 4}));
    ASSERT_NE(as_node(array.root), nullptr);
    EXPECT_EQ(array.nr_leaves_on_tree, 16u);
    // Key 16 has 0x100 in word 3. At bit 96 all 17 keys have segment 0, so a node there could not
    // tell them apart. At bit 100 the first 16 keys have segments 0 to 15, and this one has 0
    // again. The node at level 100 thus holds 15 leaves and a child with keys 0 and 16, which part
    // at bit 104.
    insert(make(16, {0x100u}));
    ASSERT_EQ(check(&array), "");
    assoc_array_shortcut *s = as_shortcut(array.root);
    ASSERT_NE(s, nullptr) << "the root became a shortcut";
    EXPECT_EQ(s->skip_to_level, 100) << "the first difference, bit 100 at the earliest";
    EXPECT_EQ(s->index_key[0], 0x11111111u);
    EXPECT_EQ(s->index_key[3], 0u);
    assoc_array_node *a = as_node(s->next_node), *b = nullptr;
    ASSERT_NE(a, nullptr);
    unsigned leaves_a = 0;
    for (assoc_array_ptr *p : a->slots) {
        if (as_node(p))
            b = as_node(p);
        else if (p)
            leaves_a++;
    }
    ASSERT_NE(b, nullptr) << "a pair of nodes";
    EXPECT_EQ(leaves_a + b->nr_leaves_on_branch, 17u);
    EXPECT_EQ(b->nr_leaves_on_branch, 2u) << "keys 0 and 16 share segment 0 at bit 100";
    for (int i = 0; i < 17; i++)
        EXPECT_EQ(find(objs[i].key), &objs[i]);
    destroy();
}

TEST_F(arrays, a_key_leaving_a_shortcut_splits_it)
{
    // before is the start of the 4-bit segment that holds bit: 50 gives 48 and 70 gives 68. For
    // bit 2 the segment starts at 0, so there is no room for a shortcut in front. For bit 101 the
    // new node is at level 100 and the next level is 104, where the old shortcut ended, so none is
    // left behind it.
    struct {
        int bit;      // the bit in which the new key leaves the shortcut's path
        int before;   // skip_to_level of the shortcut left in front, 0 for none
        bool after;   // a shortcut left behind the new node
    } cases[] = {{50, 48, true}, {2, 0, true}, {101, 100, false}, {70, 68, true}};
    for (auto &c : cases) {
        assoc_array_init(&array);
        for (int i = 0; i < 17; i++) {
            // The same objects serve every round, so their counts start again from 0.
            objs[i].refs = 0;
            insert(make(i, {u32(i) << 8})); // equal up to bit 104
        }
        assoc_array_shortcut *old = as_shortcut(array.root);
        ASSERT_NE(old, nullptr);
        ASSERT_EQ(old->skip_to_level, 104);
        // A copy of key 0 that then gets one bit flipped, so it follows the old shortcut up to
        // that bit and no further. For bit 101, word 3 becomes 0x20.
        aobj *o = make(100, {0});
        o->refs = 0;
        o->key.w[c.bit / 32] ^= 1u << (c.bit % 32);
        insert(o);
        ASSERT_EQ(check(&array), "") << c.bit;
        assoc_array_node *n;
        if (c.before) {
            assoc_array_shortcut *s0 = as_shortcut(array.root);
            ASSERT_NE(s0, nullptr) << c.bit;
            EXPECT_EQ(s0->skip_to_level, c.before);
            n = as_node(s0->next_node);
        } else {
            n = as_node(array.root);
        }
        ASSERT_NE(n, nullptr) << c.bit;
        int split_level = c.before;
        unsigned sc_slot = key_segment(objs[0].key, split_level);
        // The leaf is in the first slot the old path does not use, whatever its own segment. For
        // bit 50 the old keys have segment 2 at level 48 and the new key has 6, yet the object is
        // in slot 0. The slot holds the plain address of the object.
        EXPECT_EQ(n->slots[sc_slot == 0 ? 1 : 0], reinterpret_cast<assoc_array_ptr *>(o)) << c.bit;
        if (c.after) {
            assoc_array_shortcut *s1 = as_shortcut(n->slots[sc_slot]);
            ASSERT_NE(s1, nullptr) << c.bit;
            EXPECT_EQ(s1->skip_to_level, 104);
        } else {
            EXPECT_NE(as_node(n->slots[sc_slot]), nullptr) << c.bit;
        }
        EXPECT_EQ(array.nr_leaves_on_tree, 18u);
        assoc_array_destroy(&array, &ops);
    }
    grace_period();
    EXPECT_LE(live_after_shrink(), 0);
}

TEST_F(arrays, deletes_collapse_small_subtrees_and_the_last_one_empties_the_root)
{
    for (int i = 0; i < 17; i++)
        insert(make(i, {u32(i) << 4}));
    assoc_array_shortcut *s = as_shortcut(array.root);
    ASSERT_NE(s, nullptr);
    // 16 remain: everything below the shortcut collapses into one node.
    remove(&objs[16]);
    ASSERT_EQ(check(&array), "");
    // The child node is gone and key 0 has moved up from it, which fills all 16 slots. The
    // shortcut stays, as the remaining keys still share their first 100 bits.
    assoc_array_node *n = as_node(as_shortcut(array.root)->next_node);
    ASSERT_NE(n, nullptr);
    for (assoc_array_ptr *p : n->slots)
        EXPECT_TRUE(p && assoc_array_ptr_is_leaf(p));
    EXPECT_EQ(objs[16].freed, 0) << "freed only after the grace period";
    grace_period();
    EXPECT_EQ(objs[16].freed, 1);
    for (int i = 0; i < 15; i++)
        remove(&objs[i]);
    EXPECT_EQ(array.nr_leaves_on_tree, 1u);
    // Deleting the last object drops the root as well, whereas a collection that keeps nothing
    // leaves an empty node in place.
    remove(&objs[15]);
    EXPECT_EQ(array.root, nullptr);
    EXPECT_EQ(array.nr_leaves_on_tree, 0u);
    EXPECT_EQ(assoc_array_delete(&array, &ops, &objs[15].key), nullptr) << "absent";
    destroy();
}

TEST_F(arrays, an_existing_key_is_replaced_in_place)
{
    for (int i = 0; i < 30; i++)
        insert(make(i, {u32(i) * 0x01010101u, u32(i)}));
    aobj *twin = &objs[1000];
    twin->key = objs[7].key;
    assoc_array_edit *e = assoc_array_insert(&array, &ops, &twin->key, twin);
    ASSERT_FALSE(IS_ERR_OR_NULL(e));
    // The edit already names the leaf it will displace, but the array does not change until the
    // edit is applied.
    EXPECT_EQ(e->dead_leaf, reinterpret_cast<assoc_array_ptr *>(&objs[7]));
    assoc_array_apply_edit(e);
    twin->refs++;
    EXPECT_EQ(find(objs[7].key), twin);
    EXPECT_EQ(array.nr_leaves_on_tree, 30u) << "the count does not change";
    EXPECT_EQ(objs[7].freed, 0);
    grace_period();
    EXPECT_EQ(objs[7].freed, 1);
    std::set<int> ids;
    EXPECT_EQ(check(&array, &ids), "");
    EXPECT_TRUE(ids.count(1000) && !ids.count(7));
    // The object to store may still change before the edit is applied.
    aobj *late = &objs[1001];
    late->key = objs[3].key;
    // The key is passed apart from the object, so the edit can be prepared with objs[1002], whose
    // own key is different. That object never enters the array, and its refs stay 0, which destroy
    // checks.
    e = assoc_array_insert(&array, &ops, &late->key, &objs[1002]);
    assoc_array_insert_set_object(e, late);
    assoc_array_apply_edit(e);
    late->refs++;
    EXPECT_EQ(find(objs[3].key), late);
    destroy();
}

TEST_F(arrays, a_collection_that_keeps_nothing_leaves_an_empty_node)
{
    for (int i = 0; i < 200; i++)
        insert(make(i, {u32(i) * 2654435761u, u32(i) << 12}));
    ASSERT_EQ(check(&array), "");
    ASSERT_EQ(assoc_array_gc(&array, &ops, [](void *, void *) { return false; }, nullptr), 0);
    assoc_array_node *n = as_node(array.root);
    ASSERT_NE(n, nullptr);
    for (assoc_array_ptr *p : n->slots)
        EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n->nr_leaves_on_branch, 0u);
    EXPECT_EQ(array.nr_leaves_on_tree, 0u);
    EXPECT_EQ(objs[5].freed, 0) << "the old tree goes after the grace period";
    grace_period();
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(objs[i].freed, 1) << i;
    destroy();
}

namespace {

// Keeps the objects whose id is in the set, taking a reference on each as the owner does.
bool keep_listed(void *o, void *data)
{
    auto *a = static_cast<aobj *>(o);
    if (!static_cast<std::set<int> *>(data)->count(a->id))
        return false;
    // The new tree needs its own reference while the old one still holds one, so a kept object is
    // at 2 until the old tree is released. An object left out takes none and drops to 0 then.
    a->refs++;
    return true;
}

} // namespace

TEST_F(arrays, random_edits_and_collections_match_a_map)
{
    std::mt19937 rng(1234);
    // Keys from a few long prefixes, so that shortcuts form, split and go away again.
    std::vector<key256> prefixes;
    for (int p = 0; p < 6; p++) {
        key256 k;
        for (u32 &w : k.w)
            w = rng();
        prefixes.push_back(k);
    }
    std::vector<key256> keys;
    for (int i = 0; i < 1500; i++) {
        key256 k = prefixes[rng() % prefixes.size()];
        // With from at 200 the key shares at least 200 bits with its prefix: words 0 to 5 and the
        // low 8 bits of w[6]. Each later bit is flipped with a chance of one half.
        int from = int(rng() % 256); // the key differs from its prefix from this bit on
        for (int b = from; b < 256; b++)
            if (rng() & 1)
                k.w[b / 32] ^= 1u << (b % 32);
        keys.push_back(k);
    }
    std::map<key256, aobj *> model;
    int next_obj = 0;
    for (int step = 0; step < 6000; step++) {
        const key256 &k = keys[rng() % keys.size()];
        unsigned op = rng() % 100;
        if (op < 55) {
            // Objects are taken in a ring. One that is stored, or deleted but not yet released,
            // has refs above 0. Its key must not change while the tree or a pending release may
            // use it, so the step is skipped.
            aobj *o = &objs[next_obj++ % int(objs.size())];
            if (o->refs)
                continue; // still in the array
            o->key = k;
            insert(o); // a replaced object is released with the edit
            model[k] = o;
        } else if (op < 95) {
            assoc_array_edit *e = assoc_array_delete(&array, &ops, &k);
            ASSERT_EQ(e == nullptr, !model.count(k)) << step;
            if (e) {
                ASSERT_FALSE(IS_ERR(e));
                assoc_array_apply_edit(e);
                model.erase(k);
            }
        } else if (op < 98) {
            // count is asked first because model[k] would add an entry for an absent key.
            ASSERT_EQ(find(k), model.count(k) ? model[k] : nullptr) << step;
        } else {
            std::set<int> keep;
            for (auto it = model.begin(); it != model.end();) {
                if (rng() % 3) {
                    keep.insert(it->second->id);
                    ++it;
                } else {
                    it = model.erase(it);
                }
            }
            ASSERT_EQ(assoc_array_gc(&array, &ops, keep_listed, &keep), 0);
        }
        std::set<int> ids, want;
        ASSERT_EQ(check(&array, &ids), "") << "step " << step;
        for (auto &m : model)
            want.insert(m.second->id);
        ASSERT_EQ(ids, want) << "step " << step;
        // Releases pile up for many steps in between, so edits also run while old nodes and
        // objects are still waiting to be freed.
        if (step % 100 == 0)
            grace_period();
    }
    grace_period();
    // Each collection adds one reference and releases one, so a stored object is back at 1 however
    // many collections it has lived through.
    for (auto &m : model)
        EXPECT_EQ(m.second->refs, 1);
    // Clear: every object goes after the grace period.
    assoc_array_edit *e = assoc_array_clear(&array, &ops);
    ASSERT_FALSE(IS_ERR_OR_NULL(e));
    assoc_array_apply_edit(e);
    EXPECT_EQ(array.root, nullptr);
    EXPECT_EQ(assoc_array_clear(&array, &ops), nullptr) << "already empty";
    grace_period();
    EXPECT_LE(live_after_shrink(), 0);
    for (aobj &o : objs)
        ASSERT_EQ(o.refs, 0) << o.id;
}

namespace {

// A reader's walk during which the writer applies one edit per object visited.
struct racing_walk {
    arrays *t;
    std::vector<std::function<void()>> edits;
    std::set<int> seen;
    std::vector<key256> stable; // present before and after every edit
    // Holds the block count seen at the previous visit, not the lowest so far: the counts 100,
    // 103, 102 are reported as a drop.
    long live_low = 0;
    bool freed_early = false;
    std::string bad;
};

int racing_visit(const void *o, void *data)
{
    auto *w = static_cast<racing_walk *>(data);
    const aobj *a = static_cast<const aobj *>(o);
    if (a->freed || a->refs <= 0)
        w->bad = "the walk reached object " + std::to_string(a->id) + " after its release";
    w->seen.insert(a->id);
    // The edit runs on the reader's own thread, inside its section, between two steps of the walk.
    // It is erased only after it has returned, since erasing it first would destroy the closure
    // that is running.
    if (!w->edits.empty()) {
        w->edits.front()();
        w->edits.erase(w->edits.begin());
    }
    // Nothing is freed inside the section: the count of blocks never drops.
    long now = w->t->live();
    if (now < w->live_low)
        w->freed_early = true;
    w->live_low = now;
    for (const key256 &k : w->stable)
        if (!assoc_array_find(&w->t->array, &ops, &k))
            w->bad = "a stable key was not found mid-edit";
    return 0;
}

} // namespace

TEST_F(arrays, readers_walking_during_edits_see_old_or_new_and_nothing_is_freed_early)
{
    std::mt19937 rng(99);
    for (int i = 0; i < 300; i++)
        insert(make(i, {u32(i % 7) << 28 | u32(i), rng()}));
    racing_walk w;
    w.t = this;
    std::set<int> stable_ids;
    // Two of every three objects, 200 in all, are not touched by any edit, so the walk has to see
    // them whatever edits it overlaps with.
    for (int i = 0; i < 300; i++)
        if (i % 3) {
            w.stable.push_back(objs[i].key);
            stable_ids.insert(i);
        }
    // Deletes of every third object (collapses among them), inserts of new ones (splits and
    // shortcut changes), and replacements of stable keys' neighbours.
    for (int i = 0; i < 300; i += 3)
        w.edits.push_back([this, i] { remove(&objs[i]); });
    for (int i = 300; i < 500; i++)
        w.edits.push_back([this, i, &rng] { insert(make(i, {u32(i % 5) << 28 | u32(i), rng()})); });
    std::shuffle(w.edits.begin(), w.edits.end(), rng);
    unsigned edits = unsigned(w.edits.size());
    {
        // The section covers the walk and the checks after it. If it ended earlier, a release
        // could happen and freed could no longer be expected to be 0.
        rcu_read_guard rcu;
        w.live_low = live();
        ASSERT_EQ(assoc_array_iterate(&array, racing_visit, &w), 0);
        EXPECT_EQ(w.bad, "");
        EXPECT_FALSE(w.freed_early);
        for (int i = 0; i < 300; i += 3)
            EXPECT_EQ(objs[i].freed, 0) << "deleted but not yet released";
    }
    EXPECT_LT(w.edits.size(), edits) << "edits happened during the walk";
    // An added or deleted object may be seen or missed, depending on whether its edit came before
    // the reader reached its place. A stable one may not be missed.
    for (int id : stable_ids)
        EXPECT_TRUE(w.seen.count(id)) << "stable object " << id << " missed";
    for (int id : w.seen)
        EXPECT_TRUE(id < 500);
    // The edits the walk did not get to are applied now, so that every delete has happened before
    // the releases are counted.
    for (auto &e : w.edits)
        e();
    grace_period();
    for (int i = 0; i < 300; i += 3)
        EXPECT_EQ(objs[i].freed, 1);
    EXPECT_EQ(check(&array), "");
    destroy();
}

TEST_F(arrays, allocation_failures_change_nothing)
{
    for (int i = 0; i < 16; i++)
        insert(make(i, {u32(i) << 4}));
    // The 17th needs an edit, two nodes and a shortcut; each allocation fails in turn.
    for (int n = 1; n <= 4; n++) {
        // The nth allocation from here on fails. Nothing of the edit has reached the array by
        // then, so what it had allocated has to be given back at once, without a grace period, and
        // live is compared right after the call.
        hosted_alloc_faults.fail_kmalloc_after = n;
        long before = live();
        EXPECT_EQ(assoc_array_insert(&array, &ops, &make(16, {0x100})->key, &objs[16]), ERR_PTR<assoc_array_edit>(-ENOMEM))
            << n;
        EXPECT_EQ(live(), before) << n;
        EXPECT_EQ(check(&array), "");
    }
    hosted_alloc_faults = {};
    insert(&objs[16]);
    // These keys have segment 1 at bit 96 where the first 17 have 0, so the tree now parts there
    // and gets more nodes for the collection to copy.
    for (int i = 17; i < 120; i++)
        insert(make(i, {u32(i) << 4 | 1}));
    // A collection that runs out of memory part way leaves the array and the references as
    // they were.
    std::set<int> keep;
    for (int i = 0; i < 120; i += 2)
        keep.insert(i);
    std::set<int> before;
    ASSERT_EQ(check(&array, &before), "");
    // Counts nodes and shortcuts to know how many allocations a collection makes. The number holds
    // for every round, because a failed collection leaves the tree as it was.
    checker shape;
    ASSERT_TRUE(shape.run(&array));
    // The edit, then a copy of every node and shortcut.
    for (unsigned n = 1; n <= 1 + shape.nodes + shape.shortcuts; n++) {
        hosted_alloc_faults.fail_kmalloc_after = int(n);
        assoc_array_ptr *root = array.root;
        long blocks = live();
        EXPECT_EQ(assoc_array_gc(&array, &ops, keep_listed, &keep), -ENOMEM) << n;
        EXPECT_EQ(live(), blocks) << n;
        EXPECT_EQ(array.root, root);
        std::set<int> after;
        EXPECT_EQ(check(&array, &after), "");
        EXPECT_EQ(after, before);
        // keep_listed may already have taken references for the part that was copied. A failed
        // collection has to give them back through free_object, or objects with even ids would
        // stand at 2.
        for (int i = 0; i < 120; i++)
            ASSERT_EQ(objs[i].refs, 1) << "object " << i << " after failure " << n;
    }
    hosted_alloc_faults = {};
    destroy();
}

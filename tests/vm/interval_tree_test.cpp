// The interval trees of file areas and of anon_vma chain records against a brute-force model:
// random inserts, insertions after a given node, removals and queries, with the augmented
// values and the leftmost cache rechecked after every step; and the edge cases of one-page
// intervals, equal starts and the leftmost node.
#include <tests/shared/kernel_boot.h>
#include <asm/page.h>
#include <vorel/mm.h>
#include <vorel/rmap.h>

#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

using namespace vorel;

namespace {

// An area of pages [pgoff, pgoff + pages - 1] (its addresses only give the length).
std::unique_ptr<vm_area_struct> area(unsigned long pgoff, unsigned long pages)
{
    auto v = std::make_unique<vm_area_struct>();
    v->start = 0x10000000;
    v->end = 0x10000000 + pages * PAGE_SIZE;
    v->pgoff = pgoff;
    return v;
}

// The augmented value of every node is the largest last index of its subtree; the cache is the
// first node in order.  Returns the subtree's largest last index.
unsigned long check_subtree(rbtree_node *rb, bool *ok)
{
    if (!rb)
        return 0;
    vm_area_struct *v = container_of(rb, vm_area_struct, shared_node);
    unsigned long m = vma_last_pgoff(v);
    if (rb->left)
        m = std::max(m, check_subtree(rb->left, ok));
    if (rb->right)
        m = std::max(m, check_subtree(rb->right, ok));
    if (v->shared_last != m)
        *ok = false;
    return m;
}

// What the tree holds, in order.
std::vector<vm_area_struct *> in_order(rbtree_root_cached *root)
{
    std::vector<vm_area_struct *> out;
    for (rbtree_node *rb = rb_first(&root->root); rb; rb = rb_next(rb))
        out.push_back(container_of(rb, vm_area_struct, shared_node));
    return out;
}

TEST(vma_interval_tree, random_operations_agree_with_a_brute_force_list)
{
    test_kernel::boot();
    const unsigned seed = 1111;
    std::mt19937 rng(seed);
    rbtree_root_cached root{};
    std::vector<std::unique_ptr<vm_area_struct>> pool;
    // The model: nodes in tree order (start, then insertion; insert_after right behind prev).
    std::list<vm_area_struct *> model;
    for (int step = 0; step < 3000; step++) {
        unsigned op = rng() % 10;
        if (op < 5 || model.empty()) {
            auto v = area(rng() % 200, 1 + rng() % 20);
            auto it = std::find_if(model.begin(), model.end(), [&](vm_area_struct *m) { return m->pgoff > v->pgoff; });
            model.insert(it, v.get());
            vma_interval_tree_insert(v.get(), &root);
            pool.push_back(std::move(v));
        } else if (op < 7) {
            // A copy of a node's interval right after it (fork's placement).
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            auto v = area((*it)->pgoff, vma_pages(*it));
            vma_interval_tree_insert_after(v.get(), *it, &root);
            model.insert(std::next(it), v.get());
            pool.push_back(std::move(v));
        } else {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            vma_interval_tree_remove(*it, &root);
            model.erase(it);
        }
        bool ok = true;
        check_subtree(root.root.node, &ok);
        ASSERT_TRUE(ok) << "augmented values, seed " << seed << " step " << step;
        std::vector<vm_area_struct *> order = in_order(&root);
        ASSERT_EQ(order, std::vector<vm_area_struct *>(model.begin(), model.end())) << "step " << step;
        ASSERT_EQ(root.leftmost ? container_of(root.leftmost, vm_area_struct, shared_node) : nullptr,
                  model.empty() ? nullptr : model.front())
            << "step " << step;
        for (int q = 0; q < 4; q++) {
            unsigned long first = rng() % 230, last = first + rng() % 30;
            std::vector<vm_area_struct *> want, got;
            for (vm_area_struct *m : model)
                if (m->pgoff <= last && vma_last_pgoff(m) >= first)
                    want.push_back(m);
            vm_area_struct *v;
            vma_interval_tree_foreach(v, &root, first, last) got.push_back(v);
            ASSERT_EQ(got, want) << "query [" << first << ", " << last << "] step " << step;
        }
    }
}

TEST(vma_interval_tree, one_page_equal_starts_and_the_leftmost_node)
{
    rbtree_root_cached root{};
    auto p = area(50, 1);
    vma_interval_tree_insert(p.get(), &root);
    EXPECT_EQ(vma_interval_tree_iter_first(&root, 50, 50), p.get());
    EXPECT_EQ(vma_interval_tree_iter_first(&root, 51, 51), nullptr);
    EXPECT_EQ(vma_interval_tree_iter_first(&root, 49, 49), nullptr);
    EXPECT_EQ(vma_interval_tree_iter_first(&root, 0, 1000), p.get());
    // Equal starts come back in insertion order; insert_after puts a copy right behind its
    // original even among equal keys.
    auto a = area(10, 4), b = area(10, 4), c = area(10, 2), fork_of_a = area(10, 4);
    for (vm_area_struct *v : {a.get(), b.get(), c.get()})
        vma_interval_tree_insert(v, &root);
    vma_interval_tree_insert_after(fork_of_a.get(), a.get(), &root);
    std::vector<vm_area_struct *> got;
    vm_area_struct *v;
    vma_interval_tree_foreach(v, &root, 11, 11) got.push_back(v);
    EXPECT_EQ(got, (std::vector<vm_area_struct *>{a.get(), fork_of_a.get(), b.get(), c.get()}));
    EXPECT_EQ(root.leftmost, &a->shared_node);
    // Removing the leftmost moves the cache to its successor; a query ending before every
    // interval finds nothing.
    vma_interval_tree_remove(a.get(), &root);
    EXPECT_EQ(root.leftmost, &fork_of_a->shared_node);
    EXPECT_EQ(vma_interval_tree_iter_first(&root, 0, 9), nullptr);
    for (vm_area_struct *x : {fork_of_a.get(), b.get(), c.get()})
        vma_interval_tree_remove(x, &root);
    EXPECT_EQ(root.leftmost, &p->shared_node);
    vma_interval_tree_remove(p.get(), &root);
    EXPECT_EQ(root.root.node, nullptr);
    EXPECT_EQ(root.leftmost, nullptr);
    EXPECT_EQ(vma_interval_tree_iter_first(&root, 0, ~0ul), nullptr);
}

// The chain records' tree keys each record by its area's range.
TEST(anon_vma_interval_tree, records_are_found_by_their_areas_ranges)
{
    const unsigned seed = 2222;
    std::mt19937 rng(seed);
    rbtree_root_cached root{};
    std::vector<std::unique_ptr<vm_area_struct>> areas;
    std::vector<std::unique_ptr<anon_vma_chain>> chains;
    std::vector<anon_vma_chain *> live;
    for (int step = 0; step < 1000; step++) {
        if (rng() % 3 || live.empty()) {
            areas.push_back(area(rng() % 100, 1 + rng() % 10));
            auto c = std::make_unique<anon_vma_chain>();
            c->vma = areas.back().get();
            anon_vma_interval_tree_insert(c.get(), &root);
            live.push_back(c.get());
            chains.push_back(std::move(c));
        } else {
            size_t i = rng() % live.size();
            anon_vma_interval_tree_remove(live[i], &root);
            live.erase(live.begin() + long(i));
        }
        unsigned long first = rng() % 110, last = first + rng() % 10;
        std::vector<anon_vma_chain *> want, got;
        for (anon_vma_chain *c : live)
            if (c->vma->pgoff <= last && vma_last_pgoff(c->vma) >= first)
                want.push_back(c);
        for (anon_vma_chain *c = anon_vma_interval_tree_iter_first(&root, first, last); c;
             c = anon_vma_interval_tree_iter_next(c, first, last))
            got.push_back(c);
        // The model is by insertion; the tree by start, then insertion (a stable insertion sort).
        for (size_t i = 1; i < want.size(); i++)
            for (size_t j = i; j > 0 && want[j - 1]->vma->pgoff > want[j]->vma->pgoff; j--) {
                anon_vma_chain *t = want[j - 1];
                want[j - 1] = want[j];
                want[j] = t;
            }
        ASSERT_EQ(got, want) << "seed " << seed << " step " << step;
    }
}

} // namespace

// Checks shared by the tree tests: the red-black invariants of a whole tree, its in-order
// sequence in both directions, and a small text form of a tree's shape.
#pragma once

#include <functional>
#include <random>
#include <sstream>

#include <vorel/rbtree_augmented.h>

namespace rbcheck {

using namespace vorel;

struct result {
    std::string error; // empty when the tree is valid
    size_t count = 0;
};

// Black height of the subtree at n (NULL links count as one), or -1 with err set.
inline int black_height(const rbtree_node *n, const rbtree_node *parent, size_t *count, std::string *err)
{
    if (!n)
        return 1;
    std::ostringstream o;
    if (n->parent_colour & 2) {
        o << "node " << n << " has bit 1 set in its parent word";
    } else if (rb_parent(n) != parent) {
        o << "node " << n << " has parent " << rb_parent(n) << ", expected " << parent;
    } else if (rb_is_red(n) && parent && rb_is_red(parent)) {
        o << "red node " << n << " under red parent " << parent;
    } else if (RB_EMPTY_NODE(n)) {
        o << "node " << n << " in the tree is marked empty";
    }
    if (!o.str().empty()) {
        *err = o.str();
        return -1;
    }
    ++*count;
    int l = black_height(n->left, n, count, err);
    if (l < 0)
        return -1;
    int r = black_height(n->right, n, count, err);
    if (r < 0)
        return -1;
    if (l != r) {
        o << "black heights " << l << " and " << r << " under node " << n;
        *err = o.str();
        return -1;
    }
    return l + (rb_is_black(n) ? 1 : 0);
}

inline result check_tree(const rbtree_root *root)
{
    result res;
    if (root->node && !rb_is_black(root->node)) {
        res.error = "the root is red";
        return res;
    }
    black_height(root->node, nullptr, &res.count, &res.error);
    return res;
}

// The in-order sequence, checked against the reverse walk.
inline std::vector<rbtree_node *> inorder(const rbtree_root *root, std::string *err)
{
    std::vector<rbtree_node *> fwd, back;
    for (rbtree_node *n = rb_first(root); n; n = rb_next(n))
        fwd.push_back(n);
    for (rbtree_node *n = rb_last(root); n; n = rb_prev(n))
        back.push_back(n);
    std::vector<rbtree_node *> rev(back.rbegin(), back.rend());
    if (rev != fwd)
        *err = "rb_prev does not walk rb_next's order backwards";
    return fwd;
}

// Shape text: "2b(1r,3r)"; a missing child is "."; key gives a node's label.
inline std::string shape(const rbtree_node *n, const std::function<int(const rbtree_node *)> &key)
{
    if (!n)
        return ".";
    std::string s = std::to_string(key(n)) + (rb_is_black(n) ? "b" : "r");
    if (n->left || n->right)
        s += "(" + shape(n->left, key) + "," + shape(n->right, key) + ")";
    return s;
}

} // namespace rbcheck

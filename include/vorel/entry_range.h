// Typed iteration over a chain of intrusive nodes that ends at a null node (hash lists, tree
// walks): each step yields the record holding the node.  Next::step(node) gives the following
// node of a non-null node; Safe fetches it before the body runs, so the body may unlink or free
// the current record.
#pragma once

#include <vorel/kernel.h>

namespace vorel {

template <typename T, typename Node, typename Next, bool Safe> class null_ended_entry_range {
    static Node *step(Node *n) { return n ? Next::step(n) : nullptr; }

public:
    class iterator {
    public:
        iterator(Node *pos, Node T::*m) : pos_(pos), next_(Safe ? step(pos) : nullptr), m_(m) {}
        T *operator*() const { return container_of_member(pos_, m_); }
        iterator &operator++()
        {
            if constexpr (Safe) {
                pos_ = next_;
                next_ = step(pos_);
            } else {
                pos_ = step(pos_);
            }
            return *this;
        }
        bool operator!=(const iterator &o) const { return pos_ != o.pos_; }

    private:
        Node *pos_, *next_;
        Node T::*m_;
    };
    null_ended_entry_range(Node *first, Node T::*m) : first_(first), m_(m) {}
    iterator begin() const { return iterator(first_, m_); }
    iterator end() const { return iterator(nullptr, m_); }

private:
    Node *first_;
    Node T::*m_;
};

} // namespace vorel

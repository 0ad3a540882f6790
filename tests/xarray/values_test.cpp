// The values the xarray's description fixes: entry words, errors, tree shapes for given
// stores, cursor ends and the allocators' results, as one table.
#include <functional>

#include <gtest/gtest.h>
#include <tests/shared/warn_capture.h>

#include "support.h"

using namespace vorel;
using xatest::ptr;

namespace {

unsigned long word(const void *e) { return reinterpret_cast<unsigned long>(e); }

// One row of the table. Where a case checks several facts, its lambda packs them into one number
// with a weight for each, so a wrong result shows which fact failed.
struct value_case {
    const char *what;
    std::function<unsigned long long()> actual;
    unsigned long long expected;
};

// Each case runs on a fresh array of its own.
xarray xa;
xarray alloc_xa;

// Destroying first gives back the nodes of the previous case, and the init then resets the flags,
// such as the wrapped flag that the cyclic case can set.
void fresh()
{
    xa_destroy(&xa);
    xa_init(&xa);
    xa_destroy(&alloc_xa);
    xa_init_flags(&alloc_xa, XA_FLAGS_ALLOC);
}

// Null when the array is empty or keeps its only entry directly in the head.
radix_tree_node *top() { return xa_is_node(xa.head) ? xa_to_node(xa.head) : nullptr; }

const value_case value_cases[] = {
    {"sibling word of slot 62", [] { return word(xa_mk_sibling(62)); }, 250},
    {"word 250 is a sibling", [] { return (unsigned long)xa_is_sibling(xa_entry_of(250)); }, 1},
    {"word 254 is no sibling", [] { return (unsigned long)xa_is_sibling(xa_entry_of(254)); }, 0},
    {"retry word", [] { return word(XA_RETRY_ENTRY); }, 1026},
    {"zero word", [] { return word(XA_ZERO_ENTRY); }, 1030},
    {"retry is advanced, zero is not",
     [] { return (unsigned long)(xa_is_advanced(XA_RETRY_ENTRY) * 2 + xa_is_advanced(XA_ZERO_ENTRY)); }, 2},
    {"node words are above 4096", [] { return (unsigned long)(xa_is_node(xa_entry_of(4098)) * 2 + xa_is_node(xa_entry_of(4094))); }, 2},
    {"first error word", [] { return word(XA_ERROR(-MAX_ERRNO)); }, 0xffffc006},
    {"xa_err of 0xffffffd2", [] { return (unsigned long)xa_err(xa_entry_of(0xffffffd2)); }, (unsigned long)-12},
    {"xa_err of the retry word", [] { return (unsigned long)xa_err(XA_RETRY_ENTRY); }, 0},
    {"value entry of 5", [] { return word(xa_mk_value(5)); }, 11},
    {"the largest value reads back as stored", [] { return xa_to_value(xa_mk_value(0x7fffffff)); }, 0x7fffffff},
    {"2^30 reads back as stored", [] { return xa_to_value(xa_mk_value(0x40000000)); }, 0x40000000},
    {"a zero entry reads as NULL",
     [] {
         // Storing NULL by insert reserves the index with a zero entry. The plain load hides it
         // (0), while the raw exchange returns its word, 1030, and stores nothing because ptr(1)
         // does not match. The sum is 0 + 2 * 1030.
         __xa_insert(&xa, 3, nullptr, GFP_KERNEL);
         return word(xa_load(&xa, 3)) + 2 * word(__xa_cmpxchg_raw(&xa, 3, ptr(1), ptr(1), GFP_KERNEL));
     },
     2 * 1030},
    {"index 0 in the head, index 1 empty",
     [] {
         // Bits 1 and 4 are the two facts about index 0. The middle term is 0 only if index 1
         // reads as empty, so the sum is 5.
         xa_store(&xa, 0, ptr(7), GFP_KERNEL);
         return (unsigned long)(xa.head == ptr(7)) + 2 * word(xa_load(&xa, 1)) + 4 * (xa_load(&xa, 0) == ptr(7));
     },
     5},
    {"index 5: one leaf",
     [] {
         xa_store(&xa, 5, ptr(5), GFP_KERNEL);
         return (unsigned long)(top() && top()->shift == 0 && top()->count == 1);
     },
     1},
    {"index 64: top of shift 6",
     [] {
         // A leaf covers indices 0 to 63, so 64 needs a level above it, where it falls in slot 64
         // >> 6 = 1.
         xa_store(&xa, 64, ptr(64), GFP_KERNEL);
         return (unsigned long)top()->shift;
     },
     6},
    {"range over all 32 bits: a shift-30 top with a four-slot entry",
     [] {
         // Each slot of a shift-30 node spans 2^30 indices, so four slots cover the whole range:
         // one entry and three siblings, all counted. The result is 30 * 100 + 4, or 0 for any
         // other shape.
         EXPECT_EQ(xa_store_range(&xa, 0, 0xffffffff, ptr(9), GFP_KERNEL), nullptr);
         radix_tree_node *t = top();
         bool siblings = t && t->slots[0] == ptr(9) && t->slots[1] == xa_mk_sibling(0) &&
                         t->slots[2] == xa_mk_sibling(0) && t->slots[3] == xa_mk_sibling(0) && !t->slots[4];
         return siblings ? (unsigned long)(t->shift * 100 + t->count) : 0;
     },
     3004},
    {"xas_pause at 0xffffffff ends in bounds",
     [] {
         // Pausing moves the cursor past its entry, and beyond the last index that wraps to 0. The
         // result 1 is the bounds word in node plus 16 * 0.
         xa_store(&xa, 0xffffffff, ptr(1), GFP_KERNEL);
         XA_STATE(xas, &xa, 0xffffffff);
         rcu_read_guard rcu;
         xas_load(&xas);
         xas_pause(&xas);
         return word(xas.node) + 16 * xas.index;
     },
     1},
    {"xa_find_after at 0xffffffff",
     [] {
         // Nothing can follow the last index, so the search must return NULL and not wrap round.
         // The second term adds 1 if index was changed.
         xa_store(&xa, 0xffffffff, ptr(1), GFP_KERNEL);
         unsigned long index = 0xffffffff;
         return word(xa_find_after(&xa, &index, 0xffffffff, XA_PRESENT)) + (index != 0xffffffff);
     },
     0},
    {"order 2 at 8: order 2 at 8..11",
     [] {
         // One digit per index from 7 to 12: the order, plus 5 when the entry is found. Indices 8
         // to 11 give 2 + 5 = 7 and both neighbours give 0, so the digits are 077770.
         xatest::store_order(&xa, 8, 2, ptr(8));
         unsigned long r = 0;
         for (unsigned long i = 7; i <= 12; i++)
             r = r * 10 + unsigned(xa_get_order(&xa, i)) + (xa_load(&xa, i) == ptr(8) ? 5 : 0);
         return r;
     },
     77770},
    {"__xa_alloc {max 10, min 5}: 5, then -EBUSY once 5..10 are taken",
     [] {
         // Two digits per call: the ids 05 to 10, then 16 for EBUSY on the seventh call. The
         // number needs more than 32 bits, hence the wide type.
         u32 id = 0;
         unsigned long long r = 0;
         for (int i = 0; i < 7; i++) {
             int err = __xa_alloc(&alloc_xa, &id, ptr(1), XA_LIMIT(5, 10), GFP_KERNEL);
             r = r * 100 + (err ? unsigned(-err) : id);
         }
         return r;
     },
     5060708091016ull},
    {"cyclic from 0xffffffff: id 0xffffffff returns 0 with next 0, then 1",
     [] {
         // The first call returns 0 but leaves the wrapped flag set (100). The second takes id 0,
         // returns 1 to report the wrap (10) and clears the flag (0), which makes 110.
         u32 id = 0, next = 0xffffffff;
         int first = __xa_alloc_cyclic(&alloc_xa, &id, ptr(1), XA_LIMIT(0, 0xffffffff), &next, GFP_KERNEL);
         bool wrapped = alloc_xa.flags & XA_FLAGS_ALLOC_WRAPPED;
         EXPECT_EQ(id, 0xffffffffu);
         EXPECT_EQ(next, 0u);
         int second = __xa_alloc_cyclic(&alloc_xa, &id, ptr(2), XA_LIMIT(0, 0xffffffff), &next, GFP_KERNEL);
         EXPECT_EQ(id, 0u);
         return (unsigned long)(first * 1000 + wrapped * 100 + second * 10 + bool(alloc_xa.flags & XA_FLAGS_ALLOC_WRAPPED));
     },
     110},
    {"__xa_insert over a zero entry",
     [] {
         // The reserved index reads as NULL but is still occupied for an insert.
         __xa_insert(&xa, 4, nullptr, GFP_KERNEL);
         return (unsigned long)-__xa_insert(&xa, 4, ptr(4), GFP_KERNEL);
     },
     EBUSY},
    {"xas_split_alloc 12 orders above the cursor: a warning and -ENOMEM",
     [] {
         // The capture counts the expected warning: 1 * 100 plus 12 for ENOMEM.
         warn_capture w;
         XA_STATE_ORDER(xas, &xa, 0, 0);
         xas_split_alloc(&xas, ptr(1), 12, GFP_KERNEL);
         return (unsigned long)(w.traps * 100 - xas_error(&xas));
     },
     112},
    {"xas_split_alloc 11 orders above: 32 nodes, no error",
     [] {
         // An order-11 entry fills 2^(11 - 6) = 32 slots of a shift-6 node, and each needs its own
         // leaf. The spare nodes are chained through parent, and xas_destroy must free them
         // because no split uses them. The result is 32 * 10 + 0.
         XA_STATE_ORDER(xas, &xa, 0, 0);
         xas_split_alloc(&xas, ptr(1), 11, GFP_KERNEL);
         unsigned long n = 0;
         for (radix_tree_node *p = xas.prealloc; p; p = p->parent)
             n++;
         xas_destroy(&xas);
         return n * 10 + unsigned(-xas_error(&xas));
     },
     320},
    {"split order minimum", [] { return (unsigned long)(xas_try_split_min_order(8) * 100 + xas_try_split_min_order(12) * 1 + xas_try_split_min_order(0)); }, 611},
};

} // namespace

// Both arrays are checked after each case, so a case that returns the right number but leaves a
// malformed tree still fails.
TEST(xarray_values, the_described_values_hold)
{
    xatest::boot();
    for (auto &c : value_cases) {
        fresh();
        EXPECT_EQ(c.actual(), c.expected) << c.what;
        EXPECT_EQ(xatest::check_xarray(&xa).error, "") << c.what;
        EXPECT_EQ(xatest::check_xarray(&alloc_xa).error, "") << c.what;
    }
    // Frees the nodes left by the last case.
    fresh();
}

// Bad input to the xarray gets the described error or warning and changes nothing (the tree
// is compared before and after, and the node check runs after every refused call); and the
// two mended faults: a range store ending at the last index, and the cyclic allocator's
// retry after running out of memory.
#include <functional>

#include <gtest/gtest.h>
#include <tests/shared/warn_capture.h>

#include "support.h"

using namespace vorel;
using xatest::ptr;

namespace {

struct refusal {
    const char *what;
    std::function<long(xarray *plain, xarray *alloc)> call; // returns the errno seen
    long err;
    int warnings;
};

long errno_of(void *e) { return xa_err(e); }

const refusal refusals[] = {
    {"__xa_store of a sibling", [](xarray *x, xarray *) { return errno_of(__xa_store(x, 3, xa_mk_sibling(1), GFP_KERNEL)); }, -EINVAL, 1},
    {"xa_store of the retry entry", [](xarray *x, xarray *) { return errno_of(xa_store(x, 3, XA_RETRY_ENTRY, GFP_KERNEL)); }, -EINVAL, 1},
    {"__xa_cmpxchg to a sibling", [](xarray *x, xarray *) { return errno_of(__xa_cmpxchg(x, 3, ptr(3), xa_mk_sibling(0), GFP_KERNEL)); }, -EINVAL, 1},
    {"__xa_insert of the retry entry", [](xarray *x, xarray *) { return long(__xa_insert(x, 900, XA_RETRY_ENTRY, GFP_KERNEL)); }, -EINVAL, 1},
    {"xa_store_range of an internal entry", [](xarray *x, xarray *) { return errno_of(xa_store_range(x, 10, 20, XA_ZERO_ENTRY, GFP_KERNEL)); }, -EINVAL, 1},
    {"xa_store_range with last < first", [](xarray *x, xarray *) { return errno_of(xa_store_range(x, 20, 10, ptr(1), GFP_KERNEL)); }, -EINVAL, 0},
    {"__xa_insert over an entry", [](xarray *x, xarray *) { return long(__xa_insert(x, 3, ptr(9), GFP_KERNEL)); }, -EBUSY, 0},
    {"__xa_alloc of a sibling", [](xarray *, xarray *a) { u32 id; return long(__xa_alloc(a, &id, xa_mk_sibling(0), XA_LIMIT(0, 100), GFP_KERNEL)); }, -EINVAL, 1},
    {"__xa_alloc on an array that is not allocating", [](xarray *x, xarray *) { u32 id; return long(__xa_alloc(x, &id, ptr(1), XA_LIMIT(0, 100), GFP_KERNEL)); }, -EINVAL, 1},
    {"__xa_alloc with no free index in the limit", [](xarray *, xarray *a) { u32 id = 77; long e = __xa_alloc(a, &id, ptr(1), XA_LIMIT(3, 5), GFP_KERNEL); return id == 77 ? e : 0; }, -EBUSY, 0},
    {"__xa_alloc with min above max", [](xarray *, xarray *a) { u32 id; return long(__xa_alloc(a, &id, ptr(1), XA_LIMIT(9, 8), GFP_KERNEL)); }, -EBUSY, 0},
    {"__xa_alloc_cyclic with no free index", [](xarray *, xarray *a) { u32 id, next = 4; long e = __xa_alloc_cyclic(a, &id, ptr(1), XA_LIMIT(3, 5), &next, GFP_KERNEL); return next == 4 ? e : 0; }, -EBUSY, 0},
};

} // namespace

TEST(xarray_refusals, bad_input_is_refused_and_changes_nothing)
{
    xatest::boot();
    xarray plain, alloc;
    xa_init(&plain);
    xa_init_flags(&alloc, XA_FLAGS_ALLOC);
    for (unsigned long i : {0ul, 3ul, 64ul, 900ul, 70000ul})
        xa_store(&plain, i, ptr(i), GFP_KERNEL);
    u32 id;
    for (int i = 0; i < 6; i++)
        __xa_alloc(&alloc, &id, ptr(i), XA_LIMIT(0, 100), GFP_KERNEL);
    for (auto &r : refusals) {
        std::string before = xatest::dump_tree(&plain) + xatest::dump_tree(&alloc);
        warn_capture w;
        EXPECT_EQ(r.call(&plain, &alloc), r.err) << r.what;
        EXPECT_EQ(w.traps, r.warnings) << r.what;
        EXPECT_EQ(xatest::dump_tree(&plain) + xatest::dump_tree(&alloc), before) << r.what;
        EXPECT_EQ(xatest::check_xarray(&plain).error, "") << r.what;
        EXPECT_EQ(xatest::check_xarray(&alloc).error, "") << r.what;
    }
    xa_destroy(&plain);
    xa_destroy(&alloc);
}

// The range loop tests its end before advancing: the piece that reaches 0xffffffff is the last
// one, where advancing would wrap to index 0 and store over it.
TEST(xarray_faults, a_range_ending_at_the_last_index_stops_there)
{
    xatest::boot();
    struct range_case {
        unsigned long first;
    } cases[] = {{0xc0000000}, {0xfffff000}, {0xffffffff}, {0x80000001}, {1}};
    for (auto c : cases) {
        xarray xa;
        xa_init(&xa);
        xa_store(&xa, 0, ptr(1), GFP_KERNEL);
        EXPECT_EQ(xa_store_range(&xa, c.first, 0xffffffff, ptr(2), GFP_KERNEL), nullptr) << std::hex << c.first;
        EXPECT_EQ(xa_load(&xa, 0), ptr(1)) << "index 0 kept its entry, range from " << std::hex << c.first;
        EXPECT_EQ(xa_load(&xa, c.first), ptr(2));
        EXPECT_EQ(xa_load(&xa, 0xffffffff), ptr(2));
        EXPECT_EQ(xa_load(&xa, c.first - 1), c.first == 1 ? ptr(1) : nullptr);
        EXPECT_EQ(xatest::check_xarray(&xa).error, "");
        xa_destroy(&xa);
    }
}

// A cyclic allocation that runs out of memory above *next reports -ENOMEM and keeps *next; it
// does not fall back to a low free index and report it as wrapped.
TEST(xarray_faults, a_cyclic_allocation_without_memory_keeps_next)
{
    xatest::boot();
    xarray xa;
    xa_init_flags(&xa, XA_FLAGS_ALLOC);
    u32 id;
    for (int i = 0; i < 10; i++)
        __xa_alloc(&xa, &id, ptr(i), XA_LIMIT(0, 100000), GFP_KERNEL);
    u32 next = 50000; // a new leaf and its parent are needed there
    xatest::exhaust_memory();
    int ret = __xa_alloc_cyclic(&xa, &id, ptr(99), XA_LIMIT(0, 100000), &next, GFP_NOWAIT);
    xatest::release_memory();
    EXPECT_EQ(ret, -ENOMEM);
    EXPECT_EQ(next, 50000u);
    EXPECT_EQ(xa_load(&xa, 10), nullptr) << "nothing was stored at the low free index";
    EXPECT_FALSE(xa.flags & XA_FLAGS_ALLOC_WRAPPED);
    EXPECT_EQ(xatest::check_xarray(&xa).error, "");
    // With memory the same call succeeds where it should.
    EXPECT_EQ(__xa_alloc_cyclic(&xa, &id, ptr(99), XA_LIMIT(0, 100000), &next, GFP_KERNEL), 0);
    EXPECT_EQ(id, 50000u);
    EXPECT_EQ(next, 50001u);
    xa_destroy(&xa);
}

// The one-step split: one level down with one node, in place within a node, and refused
// (-EINVAL) across two levels or (-ENOMEM) without a node; a refused split changes nothing.
TEST(xarray_split, the_one_step_split_and_its_refusals)
{
    xatest::boot();
    xarray xa;
    xa_init(&xa);
    auto try_split = [&](unsigned long index, unsigned from, unsigned to, void *e) {
        XA_STATE_ORDER(xas, &xa, index, to);
        xa_lock(&xa);
        xas_try_split(&xas, e, from);
        xa_unlock(&xa);
        EXPECT_EQ(xas.prealloc, nullptr);
        return xas_error(&xas);
    };
    xatest::store_order(&xa, 0, 6, ptr(1));
    xa_set_mark(&xa, 0, XA_MARK_1);
    EXPECT_EQ(try_split(0, 6, 5, ptr(1)), 0);
    for (unsigned long i : {0ul, 31ul, 32ul, 63ul}) {
        EXPECT_EQ(xa_get_order(&xa, i), 5) << i;
        EXPECT_EQ(xa_load(&xa, i), ptr(1));
        EXPECT_TRUE(xa_get_mark(&xa, i, XA_MARK_1)) << "marks follow the pieces, at " << i;
    }
    EXPECT_EQ(xatest::check_xarray(&xa, false).error, "");

    xatest::store_order(&xa, 256, 8, ptr(2));
    EXPECT_EQ(try_split(256, 8, 7, ptr(2)), 0) << "within one node";
    EXPECT_EQ(xa_get_order(&xa, 256), 7);
    EXPECT_EQ(xa_get_order(&xa, 384), 7);
    EXPECT_EQ(xatest::check_xarray(&xa, false).error, "");

    xatest::store_order(&xa, 4096, 12, ptr(3));
    std::string before = xatest::dump_tree(&xa);
    EXPECT_EQ(try_split(4096, 12, 0, ptr(3)), -EINVAL) << "two levels at once";
    EXPECT_EQ(try_split(4096 + 128, 8 + 6, 7, ptr(3)), -EINVAL) << "several slots at once";
    xatest::exhaust_memory();
    EXPECT_EQ(try_split(4096, 12, 11, ptr(3)), -ENOMEM);
    xatest::release_memory();
    EXPECT_EQ(xatest::dump_tree(&xa), before);
    EXPECT_EQ(try_split(4096, 12, 11, ptr(3)), 0);
    EXPECT_EQ(xa_get_order(&xa, 4096 + 2048), 11);
    EXPECT_EQ(xatest::check_xarray(&xa, false).error, "");
    xa_destroy(&xa);
}
